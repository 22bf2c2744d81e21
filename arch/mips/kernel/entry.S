/* The common return path of exceptions, interrupts and system calls, and
 * the first code of new threads. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>

    .set    noreorder
    .set    noat

/* Calls into other subsystems go through a register so that the return
 * path links even while the scheduler and the signal code are missing; it
 * only reaches them once they have set the thread flags that lead here. */
    .macro  CALL sym
    lui     t9, %hi(\sym)
    addiu   t9, t9, %lo(\sym)
    jalr    t9
    nop
    .endm

    .weak   schedule
    .weak   schedule_tail
    .weak   do_notify_resume
    .weak   syscall_trace_leave

    .text
    .align  5
NESTED(ret_from_exception, PT_SIZE, sp)
    LOCAL_IRQ_DISABLE
    b       __ret_from_irq
    nop
END(ret_from_exception)

NESTED(ret_from_irq, PT_SIZE, sp)
    sw      s0, TI_REGS($28)
FEXPORT(__ret_from_irq)
    lw      t0, PT_STATUS(sp)
    andi    t0, t0, KSU_USER
    beqz    t0, restore_all
    nop
FEXPORT(resume_userspace)
    LOCAL_IRQ_DISABLE
    lw      a2, TI_FLAGS($28)
    andi    t0, a2, _TIF_WORK_MASK
    bnez    t0, work_pending
    nop
    b       restore_all
    nop
END(ret_from_irq)

/* First code of a task created by fork or clone: a0 is the previous task. */
NESTED(ret_from_fork, PT_SIZE, sp)
    CALL    schedule_tail
    b       syscall_exit
    nop
END(ret_from_fork)

/* First code of a kernel thread: s0 is its function, s1 the argument.  A
 * kernel thread that has started a user program returns here and leaves
 * through the system-call exit. */
NESTED(ret_from_kernel_thread, PT_SIZE, sp)
    CALL    schedule_tail
    move    a0, s1
    jalr    s0
    nop
    b       syscall_exit
    nop
END(ret_from_kernel_thread)

NESTED(syscall_exit, PT_SIZE, sp)
    LOCAL_IRQ_DISABLE
    lw      a2, TI_FLAGS($28)
    li      t0, _TIF_ALLWORK_MASK
    and     t0, a2, t0
    bnez    t0, syscall_exit_work
    nop
FEXPORT(restore_all)
    RESTORE_TEMP
    RESTORE_AT
    RESTORE_STATIC
FEXPORT(restore_partial)
    RESTORE_SOME
    RESTORE_SP_AND_RET

/* Pending work on the way back to user mode: reschedule first, then
 * signals and notify-resume, sampling the flags with interrupts off each
 * time so that nothing set in between goes unnoticed. */
work_pending:
    andi    t0, a2, _TIF_NEED_RESCHED
    beqz    t0, work_notifysig
    nop
work_resched:
    CALL    schedule
    LOCAL_IRQ_DISABLE
    lw      a2, TI_FLAGS($28)
    andi    t0, a2, _TIF_WORK_MASK
    beqz    t0, restore_all
    nop
    andi    t0, a2, _TIF_NEED_RESCHED
    bnez    t0, work_resched
    nop
work_notifysig:
    move    a0, sp
    li      a1, 0
    CALL    do_notify_resume
    b       __ret_from_irq
    nop

/* The untraced system-call exit turns interrupts off with the return Status
 * itself: the saved Status of a system call has EXL set, which masks them as
 * well as a cleared IE, so with no work pending only the registers are left
 * to restore.  Four instructions that restore what either way out may
 * overwrite space the Status write from the flags read, as the hazard
 * barrier would.  With work it goes back to kernel mode, interrupts off, as
 * syscall_exit would have left it. */
#if _TIF_ALLWORK_MASK != 0x8000002e
#error "syscall_exit_partial tests the trace flag as the sign and the rest as the low half"
#endif
FEXPORT(syscall_exit_partial)
    mfc0    a0, $12
    lw      v0, PT_STATUS(sp)
    xor     v1, v0, a0
    andi    v1, v1, 0xff00
    xor     v0, v0, v1
    mtc0    v0, $12
    lw      v1, PT_EPC(sp)
    mtc0    v1, $14
    lw      $31, PT_R(31)(sp)
    lw      $25, PT_R(25)(sp)
    lw      a2, TI_FLAGS($28)
    andi    t0, a2, _TIF_ALLWORK_MASK & 0xffff
    bnez    t0, 1f
    lw      $7, PT_R(7)(sp)
    bltz    a2, 1f
    lw      $5, PT_R(5)(sp)
    lw      $6, PT_R(6)(sp)
    lw      $4, PT_R(4)(sp)
    lw      $3, PT_R(3)(sp)
    lw      $2, PT_R(2)(sp)
    lw      $28, PT_R(28)(sp)
    RESTORE_SP_AND_RET
1:  ori     a0, a0, 0x1f
    xori    a0, a0, 0x1f
    mtc0    a0, $12
    IRQ_HAZARD
    SAVE_STATIC
syscall_exit_work:
    lw      t0, PT_STATUS(sp)
    andi    t0, t0, KSU_USER
    beqz    t0, restore_all
    nop
    li      t0, _TIF_WORK_SYSCALL_EXIT
    and     t0, a2, t0
    beqz    t0, work_pending
    nop
    LOCAL_IRQ_ENABLE
    move    a0, sp
    CALL    syscall_trace_leave
    b       resume_userspace
    nop
END(syscall_exit)
