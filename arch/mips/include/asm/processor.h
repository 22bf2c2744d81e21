// Processor-wide helpers.
#pragma once

#include <asm/barrier.h>

#define cpu_relax() barrier()

#ifndef __ASSEMBLER__
#include <drelm/types.h>

extern "C" {
struct mips_abi;

// Floating-point register image: 32 64-bit registers, FCSR and one spare word.
struct mips_fpu_struct {
    u64 fpr[32];
    u32 fcr31;
    u32 pad;
};

struct mips_dsp_state {
    u32 dspr[6];
    u32 dspcontrol;
};

struct mips3264_watch_reg_state {
    u32 watchlo[4];
    u16 watchhi[4];
};

// The per-thread processor state saved at a switch away.
struct thread_struct {
    u32 reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
    u32 reg29, reg30, reg31;
    u32 cp0_status;
    mips_fpu_struct fpu;
    mips_dsp_state dsp;
    mips3264_watch_reg_state watch;
    u32 cp0_badvaddr;
    u32 cp0_baduaddr;
    u32 error_code;
    const struct mips_abi* abi;
};
static_assert(sizeof(mips_fpu_struct) == 264);

struct pt_regs;
struct task_struct;

// The architecture's part of a thread's life (process.cpp).
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p);
void start_thread(pt_regs* regs, unsigned long pc, unsigned long sp);
void exit_thread(void);
void flush_thread(void);
unsigned long arch_align_stack(unsigned long sp);
int dump_fpu(pt_regs* regs, void* fpr);
__attribute__((noreturn)) void cpu_idle(void);
unsigned long thread_saved_pc(task_struct* tsk);
unsigned long get_wchan(task_struct* task);
struct thread_info;
// The register switch (switch.S); returns the task that ran before.
task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti, u32 fpu_used);
}
#endif
