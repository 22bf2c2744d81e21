// The out-of-memory killer as the page allocator, the fault path and
// /proc reach it.
#pragma once

#include <drelm/types.h>
#include <drelm/gfp.h>
#include <drelm/mmzone.h>

extern "C" {
struct task_struct;
struct notifier_block;

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern bool oom_killer_disabled;

void out_of_memory(zonelist* zonelist, gfp_t gfp_mask, int order, nodemask_t* nodemask, bool force_kill);
void pagefault_out_of_memory(void);
int try_set_zonelist_oom(zonelist* zonelist, gfp_t gfp_mask);
void clear_zonelist_oom(zonelist* zonelist, gfp_t gfp_mask);
void check_panic_on_oom(int constrained, gfp_t gfp_mask, int order);
unsigned long oom_badness(task_struct* p, unsigned long totalpages);
task_struct* find_lock_task_mm(task_struct* p);
int register_oom_notifier(notifier_block* nb);
int unregister_oom_notifier(notifier_block* nb);
}
