// Exception set-up and the trap handlers shared by the entry code, the
// platform and the fault paths.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <asm/ptrace.h>

#define NOTIFY_STOP_HANDLED 0x8001

// Events offered to the die notifier chain.
enum die_val {
    DIE_OOPS = 1,
    DIE_FP = 2,
    DIE_TRAP = 3,
    DIE_RI = 4,
    DIE_PAGE_FAULT = 5,
    DIE_BREAK = 6,
    DIE_SSTEPBP = 7,
};

// Break and trap codes.
#define BRK_OVERFLOW 6
#define BRK_DIVZERO 7
#define BRK_BUG 12
#define BRK_MEMU 514
#define BRK_KPROBE_BP 515
#define BRK_KPROBE_SSTEPBP 516

extern "C" {
extern unsigned long exception_handlers[32];
extern unsigned long ebase;
extern unsigned long kernelsp[];
extern unsigned long vced_count, vcei_count;
extern int rdhwr_noopt, noulri, l1parity, l2parity, raw_show_trace;
extern unsigned long ll_bit;
extern struct task_struct* ll_task;

extern void (*board_be_init)(void);
extern int (*board_be_handler)(pt_regs* regs, int is_fixup);
extern void (*board_nmi_handler_setup)(void);
extern void (*board_ejtag_handler_setup)(void);
extern void (*board_ebase_setup)(void);
extern void (*board_cache_error_setup)(void);

void trap_init(void);
void per_cpu_trap_init(bool is_boot_cpu);
void* set_except_vector(int n, void* addr);
void set_handler(unsigned long offset, void* addr, unsigned long size);
void set_uncached_handler(unsigned long offset, void* addr, unsigned long size);
void set_vi_handler(int n, void* addr);

__noreturn void die(const char* str, pt_regs* regs);
static inline void die_if_kernel(const char* str, pt_regs* regs)
{
    if (!user_mode(regs))
        die(str, regs);
}
void show_regs(pt_regs* regs);
void __show_regs(const pt_regs* regs);
void show_registers(pt_regs* regs);
void show_stack(struct task_struct* task, unsigned long* sp);
void show_code(unsigned int* pc);

void do_bp(pt_regs* regs);
void do_tr(pt_regs* regs);
void do_trap_or_bp(pt_regs* regs, unsigned int code, const char* str);
void do_ri(pt_regs* regs);
void do_cpu(pt_regs* regs);
void do_ov(pt_regs* regs);
void do_be(pt_regs* regs);
void do_fpe(pt_regs* regs, unsigned long fcr31);
void do_mdmx(pt_regs* regs);
void do_mt(pt_regs* regs);
void do_dsp(pt_regs* regs);
void do_mcheck(pt_regs* regs);
void do_reserved(pt_regs* regs);
void do_ade(pt_regs* regs);
void do_watch(pt_regs* regs);
__noreturn void nmi_exception_handler(pt_regs* regs);
void ejtag_exception_handler(pt_regs* regs);
__noreturn void cache_parity_error(void);
int simulate_llsc(pt_regs* regs, unsigned int opcode);
int simulate_rdhwr(pt_regs* regs, unsigned int opcode);
int process_fpemu_return(int sig, void* fault_addr);
int default_cu2_call(struct notifier_block* nb, unsigned long action, void* data);
// Coprocessor 2 and NMI notifier chains.
int register_cu2_notifier(struct notifier_block* nb);
int cu2_notifier_call_chain(unsigned long action, void* data);
int register_nmi_notifier(struct notifier_block* nb);
}
