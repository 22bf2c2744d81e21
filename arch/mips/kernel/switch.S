/* The register switch between two threads, and the FP register transfers
 * for processors with an FPU. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>

#define THREAD_REG16 0
#define THREAD_REG29 32
#define THREAD_REG30 36
#define THREAD_REG31 40
#define THREAD_STATUS 44
#define THREAD_FPU 48
#define THREAD_FCR31 (THREAD_FPU + 256)
#define USER_FRAME_STATUS (THREAD_SIZE - 32 - PT_SIZE + PT_STATUS)

    .set    noreorder
    .set    noat

/* t0 = the thread_struct of the task in \task. */
    .macro  THREAD_OF reg task
    lui     \reg, %hi(task_thread_offset)
    lw      \reg, %lo(task_thread_offset)(\reg)
    addu    \reg, \reg, \task
    .endm

    .macro  FPU_SAVE_EVEN thread tmp
    .set    push
    .set    hardfloat
    cfc1    \tmp, $31
    sdc1    $f0, THREAD_FPU + 0(\thread)
    sdc1    $f2, THREAD_FPU + 16(\thread)
    sdc1    $f4, THREAD_FPU + 32(\thread)
    sdc1    $f6, THREAD_FPU + 48(\thread)
    sdc1    $f8, THREAD_FPU + 64(\thread)
    sdc1    $f10, THREAD_FPU + 80(\thread)
    sdc1    $f12, THREAD_FPU + 96(\thread)
    sdc1    $f14, THREAD_FPU + 112(\thread)
    sdc1    $f16, THREAD_FPU + 128(\thread)
    sdc1    $f18, THREAD_FPU + 144(\thread)
    sdc1    $f20, THREAD_FPU + 160(\thread)
    sdc1    $f22, THREAD_FPU + 176(\thread)
    sdc1    $f24, THREAD_FPU + 192(\thread)
    sdc1    $f26, THREAD_FPU + 208(\thread)
    sdc1    $f28, THREAD_FPU + 224(\thread)
    sdc1    $f30, THREAD_FPU + 240(\thread)
    sw      \tmp, THREAD_FCR31(\thread)
    .set    pop
    .endm

    .macro  FPU_RESTORE_EVEN thread tmp
    .set    push
    .set    hardfloat
    lw      \tmp, THREAD_FCR31(\thread)
    ldc1    $f0, THREAD_FPU + 0(\thread)
    ldc1    $f2, THREAD_FPU + 16(\thread)
    ldc1    $f4, THREAD_FPU + 32(\thread)
    ldc1    $f6, THREAD_FPU + 48(\thread)
    ldc1    $f8, THREAD_FPU + 64(\thread)
    ldc1    $f10, THREAD_FPU + 80(\thread)
    ldc1    $f12, THREAD_FPU + 96(\thread)
    ldc1    $f14, THREAD_FPU + 112(\thread)
    ldc1    $f16, THREAD_FPU + 128(\thread)
    ldc1    $f18, THREAD_FPU + 144(\thread)
    ldc1    $f20, THREAD_FPU + 160(\thread)
    ldc1    $f22, THREAD_FPU + 176(\thread)
    ldc1    $f24, THREAD_FPU + 192(\thread)
    ldc1    $f26, THREAD_FPU + 208(\thread)
    ldc1    $f28, THREAD_FPU + 224(\thread)
    ldc1    $f30, THREAD_FPU + 240(\thread)
    ctc1    \tmp, $31
    .set    pop
    .endm

/* task_struct *resume(prev, next, next_thread_info, fpu_used)
 * Returns prev in v0 and leaves it in a0, which is where the first code of
 * a new thread (ret_from_fork) expects it. */
LEAF(resume)
    THREAD_OF t0, a0
    mfc0    t1, $12
    sw      t1, THREAD_STATUS(t0)
    sw      s0, THREAD_REG16 + 0(t0)
    sw      s1, THREAD_REG16 + 4(t0)
    sw      s2, THREAD_REG16 + 8(t0)
    sw      s3, THREAD_REG16 + 12(t0)
    sw      s4, THREAD_REG16 + 16(t0)
    sw      s5, THREAD_REG16 + 20(t0)
    sw      s6, THREAD_REG16 + 24(t0)
    sw      s7, THREAD_REG16 + 28(t0)
    sw      sp, THREAD_REG29(t0)
    sw      fp, THREAD_REG30(t0)
    sw      ra, THREAD_REG31(t0)

    /* The previous task gives up the FPU: no CU1 when it returns to user
     * mode, and its registers go to its FP context. */
    beqz    a3, 1f
    nop
    lw      t2, 4(a0)               /* prev->kstack */
    li      t3, USER_FRAME_STATUS
    addu    t2, t2, t3
    lw      t3, 0(t2)
    li      t4, ~ST0_CU1
    and     t3, t3, t4
    sw      t3, 0(t2)
    FPU_SAVE_EVEN t0, t3
1:
    move    $28, a2
    THREAD_OF t0, a1
    lw      s0, THREAD_REG16 + 0(t0)
    lw      s1, THREAD_REG16 + 4(t0)
    lw      s2, THREAD_REG16 + 8(t0)
    lw      s3, THREAD_REG16 + 12(t0)
    lw      s4, THREAD_REG16 + 16(t0)
    lw      s5, THREAD_REG16 + 20(t0)
    lw      s6, THREAD_REG16 + 24(t0)
    lw      s7, THREAD_REG16 + 28(t0)
    lw      sp, THREAD_REG29(t0)
    lw      fp, THREAD_REG30(t0)
    lw      ra, THREAD_REG31(t0)

    /* This CPU's kernel stack for entries from user mode. */
    addiu   t1, $28, THREAD_SIZE - 32
    mfc0    t2, $4
    srl     t2, t2, 23
    lui     t3, %hi(kernelsp)
    addu    t3, t3, t2
    sw      t1, %lo(kernelsp)(t3)

    /* Status from the next thread, but IE and the interrupt mask stay. */
    mfc0    t1, $12
    li      t2, 0xff01
    and     t1, t1, t2
    lw      t3, THREAD_STATUS(t0)
    nor     t2, $0, t2
    and     t3, t3, t2
    or      t1, t1, t3
    mtc0    t1, $12
    IRQ_HAZARD
    jr      ra
    move    v0, a0
END(resume)

/* FP registers of a task (a0) to and from its FP context. */
LEAF(_save_fp)
    THREAD_OF t0, a0
    FPU_SAVE_EVEN t0, t1
    jr      ra
    nop
END(_save_fp)

LEAF(_restore_fp)
    THREAD_OF t0, a0
    FPU_RESTORE_EVEN t0, t1
    jr      ra
    nop
END(_restore_fp)

/* A fresh FPU: CU1 on, FCSR 0 and every single register all ones. */
LEAF(_init_fpu)
    .set    push
    .set    hardfloat
    mfc0    t0, $12
    li      t1, ST0_CU1
    or      t0, t0, t1
    mtc0    t0, $12
    IRQ_HAZARD
    ctc1    zero, $31
    li      t1, -1
    .irp    r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    mtc1    t1, $f\r
    .endr
    jr      ra
    nop
    .set    pop
END(_init_fpu)

/* FP registers to and from a user signal context; every user access has
 * an exception-table entry whose fix-up returns -14. */
#define SC_FPREGS 0x110
#define SC_FPC_CSR 0x214

#define EXC_FAULT(...)              \
9:  __VA_ARGS__;                    \
    .section __ex_table, "a";       \
    .word   9b, .Lfp_fault;         \
    .previous

LEAF(_save_fp_context)
    .set    push
    .set    hardfloat
    cfc1    t1, $31
    .irp    r, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
EXC_FAULT(sdc1    $f\r, SC_FPREGS + \r * 8(a0))
    .endr
EXC_FAULT(sw      t1, SC_FPC_CSR(a0))
    .set    pop
    jr      ra
    move    v0, zero
END(_save_fp_context)

LEAF(_restore_fp_context)
    .set    push
    .set    hardfloat
EXC_FAULT(lw      t1, SC_FPC_CSR(a0))
    .irp    r, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
EXC_FAULT(ldc1    $f\r, SC_FPREGS + \r * 8(a0))
    .endr
    ctc1    t1, $31
    .set    pop
    jr      ra
    move    v0, zero
.Lfp_fault:
    jr      ra
    li      v0, -14
END(_restore_fp_context)
