// Namespace kinds as /proc shows them: each namespace subsystem provides
// one record, and a /proc namespace file's inode keeps the namespace it
// stands for together with that record.
#pragma once

#include <drelm/types.h>

extern "C" {
struct inode;
struct file;
struct nsproxy;
struct task_struct;

struct ns_kind_operations {
    const char* name;
    int type;  // the clone flag that asks for a new namespace of this kind
    void* (*get)(task_struct* task);
    void (*put)(void* ns);
    int (*install)(nsproxy* nsproxy, void* ns);
    unsigned int (*inum)(void* ns);
};

// What a namespace file's inode holds.
struct proc_ns {
    void* ns;
    const ns_kind_operations* ns_ops;
};

extern const ns_kind_operations mntns_operations;

bool proc_ns_inode(inode* i);
proc_ns* get_proc_ns(inode* i);
file* proc_ns_fget(int fd);
}
