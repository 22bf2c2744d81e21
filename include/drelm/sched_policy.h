// Scheduling policy changes made by kernel code: handler threads and
// helpers that put themselves into a real-time class.
#pragma once

struct task_struct;

extern "C" {
struct sched_param {
    int sched_priority;
};

int sched_setscheduler(task_struct* p, int policy, const sched_param* param);
int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param);
}
