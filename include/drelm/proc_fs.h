// The /proc entry tree as other subsystems use it: files, directories and
// links published under /proc, the per-inode record every /proc inode
// carries, and the inode numbers /proc hands out to namespaces.
#pragma once

#include <drelm/types.h>
#include <drelm/kernel.h>
#include <drelm/fs.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/proc_ns.h>
#include <asm/atomic.h>

extern "C" {
struct proc_dir_entry;
struct file_operations;
struct inode_operations;
struct completion;
struct ctl_table_header;
struct ctl_table;
struct pid;
struct pid_namespace;
struct task_struct;
struct seq_file;
struct sigset_t;
struct net;
struct dentry;
struct path;
struct tty_driver;

// The legacy text interface: a read callback fills one page from a file
// offset, a write callback takes the user's bytes.
typedef int(read_proc_t)(char* page, char** start, off_t off, int count, int* eof, void* data);
typedef int(write_proc_t)(file* f, const char* buffer, unsigned long count, void* data);

// One node of the /proc tree; the name is stored right behind the record.
struct proc_dir_entry {
    unsigned int low_ino;
    umode_t mode;
    unsigned int nlink;
    uid_t uid;
    gid_t gid;
    loff_t size;
    const inode_operations* proc_iops;
    // Cleared when removal starts: the mark that the entry is going away.
    const file_operations* proc_fops;
    proc_dir_entry* next;
    proc_dir_entry* parent;
    proc_dir_entry* subdir;
    void* data;
    read_proc_t* read_proc;
    write_proc_t* write_proc;
    atomic_t count;
    int pde_users;
    completion* pde_unload_completion;
    list_head pde_openers;
    spinlock_t pde_unload_lock;
    u8 namelen;
    // The text lives in the same allocation, right behind the record.
    char* name;
};

// The per-file routine of a per-process entry.
union proc_op {
    int (*proc_get_link)(dentry* d, path* p);
    int (*proc_read)(task_struct* task, char* page);
    int (*proc_show)(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
};

// The record behind every /proc inode.
struct proc_inode {
    pid* pid_ref;
    int fd;
    proc_op op;
    proc_dir_entry* pde;
    ctl_table_header* sysctl;
    ctl_table* sysctl_entry;
    proc_ns ns;
    inode vfs_inode;
};

extern proc_dir_entry proc_root;

proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                 const file_operations* proc_fops, void* data);
proc_dir_entry* create_proc_entry(const char* name, umode_t mode, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, proc_dir_entry* parent);
proc_dir_entry* proc_net_mkdir(net* n, const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
void remove_proc_entry(const char* name, proc_dir_entry* parent);
int remove_proc_subtree(const char* name, proc_dir_entry* parent);

int proc_alloc_inum(unsigned int* inum);
void proc_free_inum(unsigned int inum);

void proc_root_init(void);
inode* proc_get_inode(super_block* sb, proc_dir_entry* de);
int pid_ns_prepare_proc(pid_namespace* ns);
void pid_ns_release_proc(pid_namespace* ns);
void proc_flush_task(task_struct* task);
task_struct* get_proc_task(inode* i);
// One line of a signal set in the hexadecimal form of the status files.
void render_sigset_t(seq_file* m, const char* header, const sigset_t* set);

// The /proc/tty entries of a terminal driver (kept by the /proc/tty code).
void proc_tty_register_driver(tty_driver* driver);
void proc_tty_unregister_driver(tty_driver* driver);
}

static inline proc_inode* PROC_I(const inode* i)
{
    return container_of(const_cast<inode*>(i), proc_inode, vfs_inode);
}

static inline proc_dir_entry* PDE(const inode* i) { return PROC_I(i)->pde; }

static inline void* PDE_DATA(const inode* i) { return PROC_I(i)->pde->data; }

static inline proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent,
                                          const file_operations* proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}
