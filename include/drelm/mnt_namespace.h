// Mount namespaces.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/wait.h>
#include <asm/atomic.h>

extern "C" {
struct mount;
struct fs_struct;
struct user_namespace;
struct nsproxy;
struct ns_kind_operations;

struct mnt_namespace {
    atomic_t count;
    unsigned int proc_inum;
    mount* root;
    list_head list;
    user_namespace* user_ns;
    u64 seq;
    wait_queue_head poll;
    int event;
};

mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns,
                           fs_struct* new_fs);
void put_mnt_ns(mnt_namespace* ns);
extern const ns_kind_operations mntns_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
}

static inline void get_mnt_ns(mnt_namespace* ns) { atomic_inc(&ns->count); }
