// Declarations shared by the files of the file layer only.
#pragma once

#include <drelm/fs.h>
#include <drelm/namei.h>
#include <drelm/module.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/sysctl.h>

// The translated open request that the open by path consumes.
struct open_flags {
    int of_open_flag;
    umode_t of_mode;
    int of_acc_mode;
    int of_intent;
};

// The soft value of one of the current task's resource limits.
static inline unsigned long task_rlimit_cur(unsigned int limit)
{
    return READ_ONCE(current->sig_group->limits[limit].rlim_cur);
}

// The securebits bit that keeps root's capabilities from following the
// real uid in access checks.
#define SECBIT_NO_SETUID_FIXUP (1 << 2)

// Open by path (namei_open).
int build_open_flags(int flags, umode_t mode, open_flags* op);
file* do_filp_open(int dfd, filename* pathname, const open_flags* op, int flags);
file* do_file_open_root(dentry* d, vfsmount* mnt, const char* name, const open_flags* op,
                        int flags);

// Path walk (namei).
int filename_lookup(int dfd, filename* name, unsigned int flags, nameidata* nd);
dentry* __lookup_hash(qstr* name, dentry* base, unsigned int flags);
dentry* lookup_real(inode* dir, dentry* d, unsigned int flags);
dentry* lookup_dcache(qstr* name, dentry* dir, unsigned int flags, bool* need_lookup);
int path_init(int dfd, const char* name, unsigned int flags, nameidata* nd, file** fp);
int link_path_walk(const char* name, nameidata* nd);
int complete_walk(nameidata* nd);
void terminate_walk(nameidata* nd);
int unlazy_walk(nameidata* nd, dentry* d);
int lookup_fast(nameidata* nd, path* p, inode** inode_out);
int lookup_slow(nameidata* nd, path* p);
int walk_component(nameidata* nd, path* p, int follow);
int follow_managed(path* p, unsigned flags);
int follow_dotdot(nameidata* nd);
int follow_dotdot_rcu(nameidata* nd);
int follow_link(path* link, nameidata* nd, void** cookie);
void put_link(nameidata* nd, path* link, void* cookie);
int may_follow_link(path* link, nameidata* nd);
int may_open(path* p, int acc_mode, int flag);
int may_create(inode* dir, dentry* child);
int may_delete(inode* dir, dentry* victim, bool isdir);
filename* user_path_parent(int dfd, const char* path, nameidata* nd, unsigned int flags);
void path_put_conditional(path* p, nameidata* nd);
void path_to_nameidata(const path* p, nameidata* nd);
bool can_lookup(inode* i);
bool should_follow_link(inode* i, int follow);

// Open files.
static inline const file_operations* fops_get(const file_operations* fops)
{
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

static inline void fops_put(const file_operations* fops)
{
    if (fops)
        module_put(fops->owner);
}

extern struct kmem_cache* filp_cachep;
extern struct kmem_cache* names_cachep;
void file_free_rcu(rcu_head* head);
int __fd_install_check(void);

// The dentry cache.
int prepend_path(const path* p, const path* root, char** buffer, int* buflen);

// The inode cache.
extern spinlock_t inode_sb_list_lock;
extern spinlock_t inode_hash_lock;

// Superblocks.
extern spinlock_t sb_lock;
extern list_head super_blocks;
bool grab_super(super_block* s);
void destroy_super(super_block* s);

// Mounts.
vfsmount* do_kern_mount(const char* fstype, int flags, const char* name, void* data);

// Program loading.
extern "C" int do_execve_common(const char* filename, const char* const* argv,
                                const char* const* envp);

// Truncation used by open and truncate.
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
long do_sys_truncate(const char* pathname, loff_t length);
int handle_truncate(file* filp);

// The file-event reports the VFS sends at fixed places.
void fsnotify_d_instantiate(dentry* d, inode* i);
void fsnotify_report_open(file* f);
void fsnotify_report_close(file* f);
void fsnotify_report_access(file* f);
void fsnotify_report_modify(file* f);
