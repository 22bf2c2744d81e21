// The automounter's kernel half: the records of a mount and of its
// entries, shared by the filesystem, the daemon protocol, expiry and the
// control device.
#pragma once

#include <drelm/auto_fs.h>
#include <drelm/completion.h>
#include <drelm/dcache.h>
#include <drelm/fs.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>

constexpr u32 AUTOFS_SBI_MAGIC = 0x6d4a556d;
constexpr unsigned long AUTOFS_SUPER_MAGIC = 0x0187;

// Entry flags.
constexpr int AUTOFS_INF_EXPIRING = 1 << 0;
constexpr int AUTOFS_INF_PENDING = 1 << 2;

struct autofs_wq;

struct autofs_sbi {
    u32 magic;
    int pipefd;
    file* pipe;
    pid_t oz_pgrp;
    int catatonic;
    int version;
    int sub_version;
    int min_proto;
    int max_proto;
    unsigned long exp_timeout;
    unsigned int type;
    super_block* sb;
    mutex wq_mutex;
    mutex pipe_mutex;
    spinlock_t fs_lock;
    autofs_wq* queues;
    spinlock_t lookup_lock;
    list_head active_list;
    list_head expiring_list;
};

struct autofs_ino {
    dentry* d;
    inode* ino;
    int flags;
    completion expire_complete;
    list_head active;
    int active_count;
    list_head expiring;
    autofs_sbi* sbi;
    unsigned long last_used;
    atomic_t count;
    uid_t uid;
    gid_t gid;
};

struct autofs_wq {
    wait_queue_head_t queue;
    autofs_wq* next;
    u32 wait_queue_token;
    qstr name;
    u32 dev;
    u64 ino;
    uid_t uid;
    gid_t gid;
    pid_t pid;
    pid_t tgid;
    int status;
    unsigned int wait_ctr;
};

inline autofs_sbi* autofs4_sbi(super_block* sb) { return (autofs_sbi*)sb->s_fs_info; }
inline autofs_ino* autofs4_dentry_ino(dentry* d) { return (autofs_ino*)d->d_private; }
inline bool autofs_type_indirect(unsigned int type) { return type == AUTOFS_TYPE_INDIRECT; }
inline bool autofs_type_trigger(unsigned int type)
{
    return type == AUTOFS_TYPE_DIRECT || type == AUTOFS_TYPE_OFFSET;
}
// A positive, hashed dentry.
inline bool simple_positive(dentry* d) { return d->d_inode && !d_unhashed(d); }

extern "C" {
extern const dentry_operations autofs4_dentry_operations;
extern const inode_operations autofs4_dir_inode_operations;
extern const inode_operations autofs4_symlink_inode_operations;
extern const file_operations autofs4_root_operations;
extern const file_operations autofs4_dir_operations;

// The daemon (or anyone, while there is none) sees plain directories.
bool autofs4_oz_mode(autofs_sbi* sbi);
// The caller's process group number.
pid_t autofs4_current_pgrp(void);
// The device number of a superblock as packets carry it.
u32 autofs4_encode_dev(dev_t dev);

// Superblock and inodes (inode.cpp).
autofs_ino* autofs4_new_ino(autofs_sbi* sbi);
void autofs4_clean_ino(autofs_ino* ino);
void autofs4_free_ino(autofs_ino* ino);
inode* autofs4_get_inode(super_block* sb, umode_t mode);
int autofs4_fill_super(super_block* s, void* data, int silent);
void autofs4_kill_sb(super_block* sb);
bool autofs4_is_pipe(file* f);

// The daemon protocol (waitq.cpp).
int autofs4_wait(autofs_sbi* sbi, dentry* d, enum autofs_notify notify);
int autofs4_wait_release(autofs_sbi* sbi, u32 wait_queue_token, int status);
void autofs4_catatonic_mode(autofs_sbi* sbi);
long autofs4_root_ioctl(file* filp, unsigned int cmd, unsigned long arg);

// Expiry (expire.cpp).
int autofs4_expire_wait(dentry* d);
int do_expire_wait(dentry* d);
dentry* autofs4_expire_direct(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how);
dentry* autofs4_expire_indirect(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how);
int autofs4_do_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int when);
int autofs4_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int* arg);
int autofs4_expire_run(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, autofs_packet_expire* pkt_p);
void autofs4_del_expiring(dentry* d);

// The control device (dev-ioctl.cpp).
int autofs_dev_ioctl_init(void);
void autofs_dev_ioctl_exit(void);
}
