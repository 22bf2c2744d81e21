// Callbacks queued on a task that run when it next returns to user mode.
#pragma once

#include <drelm/types.h>

struct task_struct;

extern "C" {
int task_work_add(task_struct* task, callback_head* work, bool notify);
callback_head* task_work_cancel(task_struct* task, void (*func)(callback_head*));
// Runs the current task's queued callbacks (on its way to user mode).
void task_work_run(void);
}
