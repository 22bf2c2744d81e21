// The FPU register file of a task: saved and restored by the context-switch
// code (switch.S) and copied to and from a user signal context.
#pragma once

extern "C" {
struct task_struct;
struct sigcontext;

void _save_fp(task_struct* tsk);
void _restore_fp(task_struct* tsk);
// A fresh FPU for the current CPU: CU1 on, FCSR and every register set.
void _init_fpu(void);
// 0, or -14 when the user context is not writable (readable).
int _save_fp_context(sigcontext* sc);
int _restore_fp_context(sigcontext* sc);
}
