// Credentials: a task's user and group ids, groups, capabilities and key
// rings.  Published records are immutable; a change is made on a copy.
#pragma once

#include <drelm/types.h>
#include <drelm/capability.h>
#include <asm/atomic.h>

#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK 1024
#define NGROUPS_MAX 65536
#define INVALID_UID ((uid_t)-1)
#define INVALID_GID ((gid_t)-1)
#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)

extern "C" {
struct key;
struct task_struct;
struct inode;
struct user_namespace;

struct group_info {
    atomic_t usage;
    int ngroups;
    int page_blocks;
    gid_t small_block[NGROUPS_SMALL];
    gid_t* blocks[1];
};

struct user_struct {
    atomic_t user_refs;
    atomic_t process_count;
    atomic_t open_files;
    atomic_t pending_signals;
    atomic_t inotify_watches;
    atomic_t inotify_devs;
    atomic_long_t epoll_watches;
    unsigned long locked_shm_pages;
    key* uid_keyring_ref;
    key* default_session_keyring_ref;
    hlist_node uid_hash_link;
    uid_t user_id;
};

struct cred {
    atomic_t usage_count;
    uid_t real_uid;
    gid_t real_gid;
    uid_t saved_uid;
    gid_t saved_gid;
    uid_t eff_uid;
    gid_t eff_gid;
    uid_t fs_uid;
    gid_t fs_gid;
    unsigned secure_bits;
    kernel_cap_t caps_inheritable;
    kernel_cap_t caps_permitted;
    kernel_cap_t caps_effective;
    kernel_cap_t caps_bounding;
    unsigned char default_keyring;
    key* session_keyring_ref;
    key* process_keyring_ref;
    key* thread_keyring_ref;
    key* request_auth_key;
    user_struct* user_rec;
    user_namespace* user_ns_ref;
    group_info* group_list;
    rcu_head cred_rcu;
};

extern cred init_cred;
extern group_info init_groups;
extern user_struct root_user;

cred* prepare_creds(void);
cred* prepare_exec_creds(void);
cred* prepare_kernel_cred(task_struct* daemon);
cred* cred_alloc_blank(void);
int commit_creds(cred* nw);
void abort_creds(cred* nw);
const cred* override_creds(const cred* nw);
void revert_creds(const cred* old);
int copy_creds(task_struct* p, unsigned long clone_flags);
void exit_creds(task_struct* tsk);
const cred* get_task_cred(task_struct* task);
void __put_cred(cred* c);
int set_security_override(cred* nw, u32 secid);
int set_security_override_from_ctx(cred* nw, const char* secctx);
int set_create_files_as(cred* nw, inode* inode);
void cred_init(void);

group_info* groups_alloc(int gidsetsize);
void groups_free(group_info* group_info);
int groups_search(const group_info* group_info, gid_t grp);
int set_groups(cred* nw, group_info* group_info);
int set_current_groups(group_info* group_info);
int in_group_p(gid_t grp);
int in_egroup_p(gid_t grp);
long sys_getgroups(int gidsetsize, gid_t* grouplist);
long sys_setgroups(int gidsetsize, gid_t* grouplist);

user_struct* alloc_uid(uid_t uid);
user_struct* find_user(uid_t uid);
void free_uid(user_struct* up);
}

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

static inline cred* get_new_cred(cred* c)
{
    atomic_inc(&c->usage_count);
    return c;
}
static inline const cred* get_cred(const cred* c) { return get_new_cred(const_cast<cred*>(c)); }
static inline void put_cred(const cred* c)
{
    cred* cr = const_cast<cred*>(c);
    if (atomic_dec_and_test(&cr->usage_count))
        __put_cred(cr);
}
static inline group_info* get_group_info(group_info* gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
static inline void put_group_info(group_info* gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}
static inline user_struct* get_uid(user_struct* u)
{
    atomic_inc(&u->user_refs);
    return u;
}

#define current_cred() (current->subject_cred)
#define current_real_cred() (current->object_cred)
#define current_uid() (current_cred()->real_uid)
#define current_gid() (current_cred()->real_gid)
#define current_euid() (current_cred()->eff_uid)
#define current_egid() (current_cred()->eff_gid)
#define current_fsuid() (current_cred()->fs_uid)
#define current_fsgid() (current_cred()->fs_gid)
#define current_user() (current_cred()->user_rec)
