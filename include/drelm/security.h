// The security layer's hooks that the rest of the kernel calls.  The
// capability rules behind them are the whole security policy here.
#pragma once

#include <drelm/types.h>
#include <drelm/capability.h>

struct cred;
struct dentry;
struct binprm;
struct mm_struct;
struct task_struct;
struct user_namespace;
struct timespec;
struct timezone;
struct sock;
struct sk_buff;
struct ctl_table;

// Flags of cap_task_fix_setuid: which ids the call changed.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

// A file's capabilities as stored in its "security.capability" attribute.
struct cpu_vfs_cap_data {
    u32 magic_etc;
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
};

extern "C" {
int cap_capable(const cred* c, user_namespace* ns, int cap, int audit);
int cap_settime(const timespec* ts, const timezone* tz);
int cap_ptrace_access_check(task_struct* child, unsigned int mode);
int cap_ptrace_traceme(task_struct* parent);
int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable, kernel_cap_t* permitted);
int cap_capset(cred* nw, const cred* old, const kernel_cap_t* effective, const kernel_cap_t* inheritable,
               const kernel_cap_t* permitted);
int cap_inode_need_killpriv(dentry* d);
int cap_inode_killpriv(dentry* d);
int get_vfs_caps_from_disk(dentry* d, cpu_vfs_cap_data* cpu_caps);
int cap_bprm_set_creds(binprm* bprm);
int cap_bprm_secureexec(binprm* bprm);
int cap_inode_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int cap_inode_removexattr(dentry* d, const char* name);
int cap_task_fix_setuid(cred* nw, const cred* old, int flags);
int cap_task_setscheduler(task_struct* p);
int cap_task_setioprio(task_struct* p, int ioprio);
int cap_task_setnice(task_struct* p, int nice);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
int cap_vm_enough_memory(mm_struct* mm, long pages);
int cap_mmap_addr(unsigned long addr);
int cap_netlink_send(sock* sk, sk_buff* skb);
int mmap_min_addr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
}
