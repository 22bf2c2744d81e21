// A task's namespace set: the host-name, IPC, mount, pid and network
// namespaces it lives in, shared by every task that was not given a new
// one.
#pragma once

#include <asm/atomic.h>

extern "C" {
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;

struct nsproxy {
    atomic_t ns_count;
    uts_namespace* uts_ns;
    ipc_namespace* ipc_ns;
    mnt_namespace* mnt_ns;
    pid_namespace* pid_ns;
    net* net_ns;
};

extern nsproxy init_nsproxy;

struct task_struct;
struct fs_struct;

int copy_namespaces(unsigned long flags, task_struct* tsk);
void exit_task_namespaces(task_struct* p);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy** new_nsp, fs_struct* new_fs);
void switch_task_namespaces(task_struct* p, nsproxy* nw);
void nsproxy_cache_init(void);
}
