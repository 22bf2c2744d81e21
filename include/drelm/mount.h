// The public part of a mount and the per-mount flags.
#pragma once

#include <drelm/types.h>
#include <drelm/path.h>
#include <drelm/holder.h>

#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_SHARED_MASK MNT_UNBINDABLE
#define MNT_PROPAGATION_MASK (MNT_SHARED | MNT_UNBINDABLE)
#define MNT_INTERNAL 0x4000

// umount2(2) flags.
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define UMOUNT_NOFOLLOW 0x8
#define UMOUNT_UNUSED 0x80000000

extern "C" {
struct dentry;
struct super_block;
struct file_system_type;
struct file;
struct list_head;

struct vfsmount {
    struct dentry* mnt_root;
    super_block* mnt_sb;
    int mnt_flags;
};

vfsmount* mntget(vfsmount* mnt);
void mntput(vfsmount* mnt);
vfsmount* vfs_kern_mount(file_system_type* type, int flags, const char* name, void* data);
vfsmount* kern_mount_data(file_system_type* type, void* data);
void kern_unmount(vfsmount* mnt);
vfsmount* lookup_mnt(path* p);
void mnt_pin(vfsmount* mnt);
void mnt_unpin(vfsmount* mnt);
int mnt_want_write(vfsmount* mnt);
int __mnt_want_write(vfsmount* mnt);
void mnt_drop_write(vfsmount* mnt);
void __mnt_drop_write(vfsmount* mnt);
int mnt_clone_write(vfsmount* mnt);
int mnt_want_write_file(file* f);
int __mnt_want_write_file(file* f);
void mnt_drop_write_file(file* f);
void __mnt_drop_write_file(file* f);
int __mnt_is_readonly(vfsmount* mnt);
int path_is_under(path* p1, path* p2);
int may_umount_tree(vfsmount* mnt);
int may_umount(vfsmount* mnt);
void mnt_set_expiry(vfsmount* mnt, list_head* expiry_list);
void mark_mounts_for_expiry(list_head* mounts);
vfsmount* collect_mounts(path* p);
void drop_collected_mounts(vfsmount* mnt);
int iterate_mounts(int (*f)(vfsmount*, void*), void* arg, vfsmount* root);
int finish_automount(vfsmount* m, path* p);
dentry* mount_subtree(vfsmount* mnt, const char* name);
bool current_chrooted(void);
struct user_namespace;
void update_mnt_policy(user_namespace* userns);
void mnt_init(void);

long do_mount(const char* dev_name, const char* dir_name, const char* type_page,
              unsigned long flags, void* data_page);
long sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags,
               void* data);
long sys_umount(const char* name, int flags);
long sys_oldumount(const char* name);
long sys_pivot_root(const char* new_root, const char* put_old);
}

static inline vfsmount* kern_mount(file_system_type* type) { return kern_mount_data(type, nullptr); }

// Scope holders of write access (include/drelm/holder.h gives their shape).
using mnt_write_guard = checked_lock_guard<vfsmount, mnt_want_write, mnt_drop_write>;  // to a mount: check error()
using mnt_file_write_guard =  // ... to a file's mount: check error()
    checked_lock_guard<file, mnt_want_write_file, mnt_drop_write_file>;

static_assert(is_scope_holder_v<mnt_write_guard> && is_scope_holder_v<mnt_file_write_guard>);
