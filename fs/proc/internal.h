// Shared state of the /proc implementation files.
#pragma once

#include <drelm/proc_fs.h>
#include <drelm/fs.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/signal.h>

extern "C" {
struct seq_file;

extern const file_operations proc_reg_file_ops;
extern const dentry_operations proc_dentry_operations;
extern const file_operations proc_dir_operations;
extern const inode_operations proc_dir_inode_operations;
extern const inode_operations proc_link_inode_operations;
extern const file_operations proc_file_operations;
extern const inode_operations proc_file_inode_operations;

dentry* proc_lookup(inode* dir, dentry* d, unsigned int flags);
dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d);
int proc_readdir(file* f, void* ctx, filldir_t filldir);
int proc_readdir_de(proc_dir_entry* de, file* f, void* ctx, filldir_t filldir);
int proc_notify_change(dentry* d, iattr* attr);
int proc_getattr(vfsmount* mnt, dentry* d, stat_result* st);
void pde_put(proc_dir_entry* pde);
int proc_remount(super_block* sb, int* flags, char* data);

// The per-process directories.
dentry* proc_pid_lookup(inode* dir, dentry* d, unsigned int flags);
int proc_pid_readdir(file* f, void* ctx, filldir_t filldir);
int proc_setattr(dentry* d, iattr* attr);
inode* proc_pid_make_inode(super_block* sb, task_struct* task);
int pid_revalidate(dentry* d, unsigned int flags);
int pid_delete_dentry(const dentry* d);
int pid_getattr(vfsmount* mnt, dentry* d, stat_result* st);
int proc_pid_permission(inode* i, int mask);
bool has_pid_permissions(pid_namespace* pid, task_struct* task, int hide_pid_min);
int proc_fill_cache(file* f, void* ctx, filldir_t filldir, const char* name, int len,
                    dentry* (*instantiate)(inode*, dentry*, task_struct*, const void*),
                    task_struct* task, const void* ptr);
void task_dump_owner(task_struct* task, uid_t* ruid, gid_t* rgid);
extern const dentry_operations pid_dentry_operations;
extern const inode_operations proc_pid_link_inode_operations;
extern const inode_operations proc_def_inode_operations;

// Per-process files defined in their own source files.
// The address-space views (task_mmu.cpp).
extern "C" {
extern const file_operations proc_pid_maps_operations;
extern const file_operations proc_tid_maps_operations;
extern const file_operations proc_pid_smaps_operations;
extern const file_operations proc_tid_smaps_operations;
extern const file_operations proc_clear_refs_operations;
extern const file_operations proc_pagemap_operations;
}

int proc_pid_status(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_tgid_stat(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_tid_stat(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_pid_statm(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_pid_cmdline(task_struct* task, char* buffer);
int proc_pid_auxv(task_struct* task, char* buffer);
int proc_pid_limits(task_struct* task, char* buffer);
int proc_pid_wchan(task_struct* task, char* buffer);
int proc_oom_score(task_struct* task, char* buffer);
int proc_pid_personality(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_cwd_link(dentry* d, path* p);
int proc_root_link(dentry* d, path* p);
int proc_exe_link(dentry* d, path* p);
int proc_pid_readlink(dentry* d, char* buffer, int buflen);
void* proc_pid_follow_link(dentry* d, nameidata* nd);
loff_t mem_lseek(file* f, loff_t offset, int orig);
int mem_release(inode* i, file* f);
extern const file_operations proc_environ_operations;
extern const file_operations proc_mem_operations;
extern const file_operations proc_oom_adj_operations;
extern const file_operations proc_oom_score_adj_operations;
extern const file_operations proc_coredump_filter_operations;
extern const file_operations proc_pid_set_comm_operations;
extern const file_operations proc_info_file_operations;
extern const file_operations proc_single_file_operations;

// Descriptors, namespaces and "self".
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fdinfo_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_ns_dir_operations;
extern const inode_operations proc_ns_dir_inode_operations;
void proc_self_init(void);

// The network entries of /proc and the sysctl tree come with their own
// subsystems; /proc/TGID/net shows the task's network namespace.
int proc_net_init(void);
extern const inode_operations proc_net_inode_operations;
extern const file_operations proc_net_operations;
void proc_tty_init(void);

// The root directory.
extern const file_operations proc_root_operations;
extern const inode_operations proc_root_inode_operations;
int proc_fill_super(super_block* s);
void proc_init_inodecache(void);
extern const super_operations proc_sops;
}

// The pid number of a name, or ~0U when it is not one.
static inline unsigned int proc_name_to_number(const unsigned char* name, unsigned int len)
{
    unsigned int n = 0;
    if (len > 1 && *name == '0')
        return ~0U;
    if (!len)
        return ~0U;
    for (unsigned int i = 0; i < len; i++) {
        unsigned c = name[i] - '0';
        if (c > 9)
            return ~0U;
        if (n >= (~0U - 9) / 10)
            return ~0U;
        n = n * 10 + c;
    }
    return n;
}

// Trace access levels; the tracing code answers.
#include <drelm/ptrace.h>
bool proc_may_trace(task_struct* task, unsigned int mode);

static inline bool same_thread_group(const task_struct* a, const task_struct* b)
{
    return a->sig_group == b->sig_group;
}

static inline task_struct* next_thread(const task_struct* p)
{
    return list_entry(p->group_threads.next, task_struct, group_threads);
}

static inline int get_nr_threads(const task_struct* t) { return t->sig_group->thread_count; }

static inline pid_t task_pid_nr_ns(task_struct* t, pid_namespace* ns)
{
    return __task_pid_nr_ns(t, PIDTYPE_PID, ns);
}

static inline void unlock_task_sighand(task_struct* t, unsigned long* flags)
{
    spin_unlock_irqrestore(&t->sig_handlers->siglock, *flags);
}

static inline pid* proc_pid(const inode* i) { return PROC_I(i)->pid_ref; }

static inline task_struct* get_proc_task_of(const inode* i)
{
    return get_pid_task(proc_pid(i), PIDTYPE_PID);
}

static inline void pde_get(proc_dir_entry* pde) { atomic_inc(&pde->count); }

static inline bool pde_is_dir(const proc_dir_entry* de) { return S_ISDIR(de->mode); }
