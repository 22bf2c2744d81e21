// Scheduling policy changes made by kernel code: handler threads and
// helpers that put themselves into a real-time class.
#pragma once

#include <drelm/types.h>

struct task_struct;

extern "C" {
struct sched_param {
    int sched_priority;
};

int sched_setscheduler(task_struct* p, int policy, const sched_param* param);
// Whether p may have the given nice value (RLIMIT_NICE or CAP_SYS_NICE).
bool can_nice(const task_struct* p, const int nice);
struct cpumask;
long sched_setaffinity(pid_t pid, const cpumask* in_mask);
long sched_getaffinity(pid_t pid, cpumask* mask);
int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param);
}
