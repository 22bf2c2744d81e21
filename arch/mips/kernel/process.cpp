// Thread context: a new thread's first frame and switch context, entry into
// a user program, the idle loop, core-dump register sets, and the stack
// unwinder that reads function prologues.
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/uaccess.h>
#include <asm/elfcore.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <asm/bitops.h>
#include <asm/smp.h>
#include <drelm/string.h>
#include <asm/fpu.h>
#include <drelm/extable.h>
#include <drelm/kallsyms.h>
#include <drelm/random.h>
#include <drelm/rcupdate.h>

extern "C" {
extern int randomize_va_space;
extern const struct mips_abi mips_abi;

extern char ret_from_fork[], ret_from_kernel_thread[], ret_from_irq[], ret_from_exception[];
extern char _stext[], _etext[], _sinittext[], _einittext[];

// Where thread_struct lies in task_struct, for the switch code.
extern const unsigned long task_thread_offset = offsetof(task_struct, thread);
}

#define THREAD_REG16 0
#define THREAD_REG29 32
#define THREAD_REG31 40
#define THREAD_STATUS 44
#define THREAD_FPU 48
static_assert(offsetof(thread_struct, reg16) == THREAD_REG16);
static_assert(offsetof(thread_struct, reg29) == THREAD_REG29);
static_assert(offsetof(thread_struct, reg31) == THREAD_REG31);
static_assert(offsetof(thread_struct, cp0_status) == THREAD_STATUS);
static_assert(offsetof(thread_struct, fpu) == THREAD_FPU);
// The copy routines' fault paths read the recorded fault address here.
static_assert(offsetof(thread_struct, cp0_baduaddr) == 368);
// The switch code reads the previous task's stack through this field.
static_assert(offsetof(task_struct, kstack) == 4);

static pt_regs* task_frame(task_struct* p)
{
    return (pt_regs*)((unsigned long)p->kstack + THREAD_SIZE - 32 - sizeof(pt_regs));
}

static bool kernel_text(unsigned long addr)
{
    return __kernel_text_address(addr);
}

// ---------------------------------------------------------------------------
// Thread creation and program entry.

#define CLONE_SETTLS 0x00080000

extern "C" int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p)
{
    thread_info* ti = (thread_info*)p->kstack;
    p->tid_set_addr = nullptr;
    p->tid_clear_addr = nullptr;

    if (cpu_has_fpu && test_bit(TIF_USEDFPU, &current_thread_info()->flags))
        _save_fp(p);

    pt_regs* childregs = task_frame(p);
    p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | (1u << 30));

    if (p->task_flags & TSKF_KTHREAD) {
        memset(childregs, 0, sizeof(*childregs));
        ti->addr_limit = KERNEL_DS;
        p->thread.reg16 = usp;
        p->thread.reg17 = arg;
        p->thread.reg29 = (unsigned long)childregs;
        p->thread.reg31 = (unsigned long)ret_from_kernel_thread;
        childregs->cp0_status = p->thread.cp0_status | ST0_EXL;
        return 0;
    }

    *childregs = *task_frame(current);
    childregs->regs[7] = 0;
    childregs->regs[2] = 0;
    if (usp)
        childregs->regs[29] = usp;
    ti->addr_limit = USER_DS;
    p->thread.reg29 = (unsigned long)childregs;
    p->thread.reg31 = (unsigned long)ret_from_fork;
    childregs->cp0_status &= ~(ST0_CU1 | (1u << 30));
    clear_bit(TIF_USEDFPU, &ti->flags);
    if (clone_flags & CLONE_SETTLS)
        ti->tp_value = task_frame(current)->regs[7];
    return 0;
}

extern "C" void start_thread(pt_regs* regs, unsigned long pc, unsigned long sp)
{
    unsigned long status = regs->cp0_status;
    status &= ~(ST0_KSU | (1u << 26) | ST0_CU0 | ST0_CU1);
    status |= KSU_USER;
    regs->cp0_status = status;
    current->task_flags &= ~TSKF_USED_MATH;
    clear_bit(TIF_USEDFPU, &current_thread_info()->flags);
    regs->cp0_epc = pc;
    regs->regs[29] = sp;
    // A new program gets the o32 signal conventions.
    current->thread.abi = &mips_abi;
}

extern "C" void exit_thread(void) {}
extern "C" void flush_thread(void) {}

extern "C" unsigned long arch_align_stack(unsigned long sp)
{
    if (!(current->persona & 0x40000) && randomize_va_space)
        sp -= get_random_int() & 0xfff;
    return sp & ~7UL;
}

// ---------------------------------------------------------------------------
// Core-dump register sets.

extern "C" void elf_dump_regs(u32* gp, const pt_regs* regs)
{
    memset(gp, 0, 45 * sizeof(u32));
    for (int i = 1; i < 32; i++)
        gp[6 + i] = regs->regs[i];
    gp[32] = 0;
    gp[33] = 0;
    gp[38] = regs->lo;
    gp[39] = regs->hi;
    gp[40] = regs->cp0_epc;
    gp[41] = regs->cp0_badvaddr;
    gp[42] = regs->cp0_status;
    gp[43] = regs->cp0_cause;
}

extern "C" int dump_task_regs(task_struct* tsk, u32* regs)
{
    elf_dump_regs(regs, task_frame(tsk));
    return 1;
}

extern "C" int dump_task_fpu(task_struct* t, void* fpr)
{
    // The live registers of the running task may still be in the unit.
    if (t == current && cpu_has_fpu && test_bit(TIF_USEDFPU, &current_thread_info()->flags))
        _save_fp(t);
    memcpy(fpr, &t->thread.fpu, sizeof(t->thread.fpu));
    return 1;
}

extern "C" int dump_fpu(pt_regs*, void* fpr) { return dump_task_fpu(current, fpr); }

// ---------------------------------------------------------------------------
// The idle loop.

extern "C" __noreturn void cpu_idle(void)
{
    for (;;) {
        rcu_idle_enter();
        while (!test_bit(TIF_NEED_RESCHED, &current_thread_info()->flags) &&
               mips_cpu_is_online(current_thread_info()->cpu)) {
            void (*wait)(void) = READ_ONCE(cpu_wait);
            if (wait)
                wait();
        }
        rcu_idle_exit();
        schedule_preempt_disabled();
    }
}

// ---------------------------------------------------------------------------
// Prologue analysis and unwinding.

struct mips_frame_info {
    void* func;
    unsigned long func_size;
    int frame_size;
    int pc_offset;
};

static bool is_ra_save_ins(unsigned int insn)
{
    unsigned int op = insn >> 26, rs = (insn >> 21) & 0x1f, rt = (insn >> 16) & 0x1f;
    return (op == 43 || op == 63) && rs == 29 && rt == 31;
}

static bool is_jump_ins(unsigned int insn)
{
    unsigned int op = insn >> 26;
    if (op == 3)
        return true;
    return op == 0 && ((insn & 0x3f) == 8 || (insn & 0x3f) == 9);
}

static bool is_sp_move_ins(unsigned int insn)
{
    unsigned int op = insn >> 26, rs = (insn >> 21) & 0x1f, rt = (insn >> 16) & 0x1f;
    return (op == 9 || op == 25) && rs == 29 && rt == 29;
}

// 0 nested (return address saved on the stack), 1 leaf, -1 error.
static int get_frame_info(mips_frame_info* info)
{
    unsigned int* ip = (unsigned int*)info->func;
    unsigned int max_insns = info->func_size / sizeof(unsigned int);

    info->pc_offset = -1;
    info->frame_size = 0;
    if (!ip)
        return -1;
    if (max_insns == 0)
        max_insns = 128;
    max_insns = min(128u, max_insns);

    for (unsigned int i = 0; i < max_insns; i++, ip++) {
        unsigned int insn = *ip;
        if (is_jump_ins(insn))
            break;
        if (!info->frame_size) {
            if (is_sp_move_ins(insn))
                info->frame_size = -(s16)(insn & 0xffff);
            continue;
        }
        if (is_ra_save_ins(insn)) {
            info->pc_offset = ((unsigned long)(s16)(insn & 0xffff)) >> 2;
            return 0;
        }
    }
    return 1;
}

static mips_frame_info schedule_mfi;

static int __init frame_info_init(void)
{
    unsigned long size = 0, ofs;
    kallsyms_lookup_size_offset((unsigned long)schedule, &size, &ofs);
    schedule_mfi.func = (void*)schedule;
    schedule_mfi.func_size = size;
    get_frame_info(&schedule_mfi);
    if (schedule_mfi.pc_offset < 0)
        printk("Can't analyze schedule() prologue at %p\n", (void*)schedule);
    return 0;
}
arch_initcall(frame_info_init);

// A thread that is switched out stopped in the function that called
// resume: its saved return address lies in that function and its saved
// stack pointer is that function's.  One unwinding step from there gives
// the place in the caller (and the caller's stack pointer) whatever
// function the compiler made the switch in.
static unsigned long switched_out_pc(task_struct* tsk, unsigned long* sp)
{
    thread_struct* t = &tsk->thread;
    *sp = t->reg29;
    if (t->reg31 == (unsigned long)ret_from_fork)
        return t->reg31;
    unsigned long ra = 0;
    return unwind_stack_by_address((unsigned long)tsk->kstack, sp, t->reg31, &ra);
}

extern "C" unsigned long thread_saved_pc(task_struct* tsk)
{
    unsigned long sp;
    return switched_out_pc(tsk, &sp);
}

extern "C" unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long* sp,
                                                 unsigned long pc, unsigned long* ra)
{
    mips_frame_info info;
    unsigned long size, ofs;

    if (!stack_page)
        return 0;
    const unsigned long low = stack_page;
    const unsigned long high = stack_page + THREAD_SIZE - 32;

    if (pc == (unsigned long)ret_from_irq || pc == (unsigned long)ret_from_exception) {
        if (*sp < low || *sp + sizeof(pt_regs) > high)
            return 0;
        const pt_regs* regs = (const pt_regs*)*sp;
        pc = regs->cp0_epc;
        if (!kernel_text(pc))
            return 0;
        *sp = regs->regs[29];
        *ra = regs->regs[31];
        return pc;
    }

    if (!kallsyms_lookup_size_offset(pc, &size, &ofs))
        return 0;
    if (!ofs) {
        // A fault at a function's first instruction: the caller is in ra.
        pc = *ra;
        *ra = 0;
        return pc;
    }

    info.func = (void*)(pc - ofs);
    info.func_size = ofs;
    int leaf = get_frame_info(&info);
    if (leaf < 0)
        return 0;
    if (*sp < low || *sp + info.frame_size > high)
        return 0;

    if (leaf) {
        // A misjudged nested function must not repeat forever.
        pc = pc != *ra ? *ra : 0;
    } else {
        pc = ((unsigned long*)(*sp))[info.pc_offset];
    }
    *sp += info.frame_size;
    *ra = 0;
    return kernel_text(pc) ? pc : 0;
}

extern "C" unsigned long unwind_stack(task_struct* task, unsigned long* sp, unsigned long pc,
                                      unsigned long* ra)
{
    unsigned long stack_page = task ? (unsigned long)task->kstack : 0;
    if (!stack_page)
        stack_page = *sp & ~(THREAD_SIZE - 1);
    return unwind_stack_by_address(stack_page, sp, pc, ra);
}

extern "C" unsigned long get_wchan(task_struct* task)
{
    if (!task || task == current || task->run_state == TASK_RUNNING || !task->kstack)
        return 0;

    unsigned long stack_page = (unsigned long)task->kstack;
    unsigned long sp;
    unsigned long pc = switched_out_pc(task, &sp);
    unsigned long ra = 0;
    while (in_sched_functions(pc))
        pc = unwind_stack_by_address(stack_page, &sp, pc, &ra);
    return pc;
}
