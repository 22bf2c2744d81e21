/* System-call entry for the o32 convention: call number in v0, arguments
 * in a0-a3 and, from the fifth on, on the user stack at sp + 16. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>

#define NR_O32_BASE 4000
#define NR_O32_CALLS 349

#if _TIF_WORK_SYSCALL_EXIT != 0x80000008
#error "handle_sys tests the trace flag as bit 31 and the audit flag as bit 3"
#endif

    .set    noreorder

/* Result convention: values from -1133 to -1 are errors, returned as the
 * positive number with a3 = 1; the call number goes to regs[0] so that the
 * signal code can tell an interrupted call.  Then on to the exit given. */
    .macro  SYSCALL_RESULT exit
    li      t0, -1134
    sltu    t0, t0, v0
    beqz    t0, 1f
    sw      t0, PT_R(7)(sp)
    lw      t1, PT_R(2)(sp)
    negu    v0, v0
    sw      t1, PT_R(0)(sp)
1:  j       \exit
    sw      v0, PT_R(2)(sp)
    .endm

    .align  5
NESTED(handle_sys, PT_SIZE, sp)
    .set    push
    .set    noat
    SAVE_SOME 4
    STI_NOHAZARD
    .set    pop

    addiu   t0, v0, -NR_O32_BASE
    sltiu   t1, t0, NR_O32_CALLS
    beqz    t1, illegal_syscall
    sll     t0, t0, 3
    lui     t1, %hi(sys_call_table)
    addu    t1, t1, t0
    lw      t2, %lo(sys_call_table)(t1)
    lw      t3, %lo(sys_call_table + 4)(t1)
    beqz    t2, illegal_syscall
    lw      t0, TI_FLAGS($28)
    bgez    t3, stackargs
    sll     t1, t0, 31 - 3

/* t0 = the thread flags, t1 = them shifted left by 28.  Trace (bit 31) or
 * audit (bit 3, in bit 31 of t1) takes the traced path.  Both ways store
 * a3 in regs[26]. */
flags_loaded:
    or      t1, t1, t0
    bltz    t1, syscall_trace_entry
    sw      a3, PT_R(26)(sp)

    jalr    t2
    nop
    SYSCALL_RESULT syscall_exit_partial

/* Traced: the tracer sees the complete frame and may rewrite a0-a3. */
syscall_trace_entry:
    SAVE_STATIC
    move    s0, t2
    move    a0, sp
    lui     t9, %hi(syscall_trace_enter)
    addiu   t9, t9, %lo(syscall_trace_enter)
    beqz    t9, 2f
    nop
    jalr    t9
    nop
2:  move    t2, s0
    RESTORE_STATIC
    lw      a0, PT_R(4)(sp)
    lw      a1, PT_R(5)(sp)
    lw      a2, PT_R(6)(sp)
    lw      a3, PT_R(7)(sp)
    jalr    t2
    nop
    SYSCALL_RESULT syscall_exit

/* Arguments 5 to 8 from the user stack into arg_save words 4 and 5 and
 * regs[0], regs[1], where a routine called with the frame as its stack
 * finds them.  Both ends of the 32 bytes must lie below the address limit;
 * kernel threads (limit 0) are not checked. */
stackargs:
    lw      t0, PT_R(29)(sp)
    lw      t5, TI_ADDR_LIMIT($28)
    addiu   t4, t0, 32
    or      t4, t4, t0
    and     t5, t5, t4
    bltz    t5, bad_stack
    nop
    lui     t1, %hi(4f)
    addiu   t1, t1, %lo(4f)
    sll     t3, t3, 1
    subu    t1, t1, t3
    jr      t1
    nop
1:  lw      t8, 28(t0)
    sw      t8, PT_R(1)(sp)
2:  lw      t8, 24(t0)
    sw      t8, PT_R(0)(sp)
3:  lw      t8, 20(t0)
    sw      t8, 20(sp)
4:  lw      t8, 16(t0)
    sw      t8, 16(sp)
    lw      t0, TI_FLAGS($28)
    b       flags_loaded
    sll     t1, t0, 31 - 3

    .section __ex_table, "a"
    .word   1b, bad_stack
    .word   2b, bad_stack
    .word   3b, bad_stack
    .word   4b, bad_stack
    .previous

bad_stack:
    li      v0, 14
    sw      v0, PT_R(2)(sp)
    li      t0, 1
    sw      t0, PT_R(7)(sp)
    j       syscall_exit_partial
    nop

illegal_syscall:
    li      v0, 89
    sw      v0, PT_R(2)(sp)
    li      t0, 1
    sw      t0, PT_R(7)(sp)
    j       syscall_exit_partial
    nop
END(handle_sys)

    .weak   syscall_trace_enter

/* syscall(number, ...): runs another call with the arguments shifted by
 * one.  The frame is the caller's stack, so words 4-7 of it are the
 * arguments after the fourth.  The number stays in regs[27] (k1, which no
 * return restores), from where a restart rebuilds the original call. */
LEAF(sys_syscall)
    addiu   t0, a0, -NR_O32_BASE
    sltiu   v0, t0, NR_O32_CALLS
    beqz    v0, einval
    nop
    beqz    t0, einval
    sll     t0, t0, 3
    lui     t1, %hi(sys_call_table)
    addu    t1, t1, t0
    lw      t2, %lo(sys_call_table)(t1)
    beqz    t2, einval
    nop
    sw      a0, PT_R(27)(sp)
    move    a0, a1
    move    a1, a2
    move    a2, a3
    lw      a3, 16(sp)
    lw      t4, 20(sp)
    lw      t5, 24(sp)
    lw      t6, 28(sp)
    sw      t4, 16(sp)
    sw      t5, 20(sp)
    sw      t6, 24(sp)
    sw      a0, PT_R(4)(sp)
    sw      a1, PT_R(5)(sp)
    sw      a2, PT_R(6)(sp)
    sw      a3, PT_R(7)(sp)
    jr      t2
    sw      a3, PT_R(26)(sp)
einval:
    jr      ra
    li      v0, -89
END(sys_syscall)

/* fork and clone copy the complete frame, so the caller's statics go into
 * it first; the frame is this routine's stack. */
LEAF(__sys_fork)
    SAVE_STATIC
    j       sys_fork
    nop
END(__sys_fork)

LEAF(__sys_clone)
    SAVE_STATIC
    j       sys_clone
    nop
END(__sys_clone)

/* sysmips saves the statics too: its atomic-set command leaves through the
 * full restore of syscall_exit, with the frame (this routine's stack) as
 * its fourth argument. */
LEAF(sys_sysmips)
    SAVE_STATIC
    j       mips_sysmips
    move    a3, sp
END(sys_sysmips)

/* Leaves a system call with the frame as it is, through the full exit. */
LEAF(mips_syscall_exit_frame)
    move    sp, a0
    j       syscall_exit
    nop
END(mips_syscall_exit_frame)
