// What a core file takes of a task's processor state: the general
// registers in the 45-word layout of the register note, and the
// floating-point registers as saved in the thread.
#pragma once

#include <drelm/types.h>

#define ELF_NGREG 45

extern "C" {
struct pt_regs;
struct task_struct;

void elf_dump_regs(u32* gp, const pt_regs* regs);
int dump_task_regs(task_struct* tsk, u32* regs);
int dump_task_fpu(task_struct* t, void* fpr);
}
