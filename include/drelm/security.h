// The security layer's hooks that the process and memory code call.  The
// capability rules behind them are the whole security policy here.
#pragma once

#include <drelm/types.h>

struct cred;
struct mm_struct;
struct task_struct;
struct user_namespace;

// Flags of cap_task_fix_setuid: which ids the call changed.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

extern "C" {
int cap_capable(const cred* c, user_namespace* ns, int cap, int audit);
int cap_mmap_addr(unsigned long addr);
int cap_vm_enough_memory(mm_struct* mm, long pages);
int cap_task_fix_setuid(cred* nw, const cred* old, int flags);
int cap_task_setnice(task_struct* p, int nice);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
}
