// Exception entry and return: emulated unaligned accesses, register
// preservation across an exception, and system calls made from kernel mode.
#include <asm/branch.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include "trap_helpers.h"

static u8 unaligned_buf[16] __aligned(4);

KTEST_STAGE(KTEST_CORE, traps, registers_survive_an_exception)
{
    for (unsigned i = 0; i < sizeof(unaligned_buf); i++)
        unaligned_buf[i] = (u8)(0x10 + i);
    u32 out[26];
    test_regs_across_ade(out, unaligned_buf + 1);

    static const unsigned regs[] = {1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30};
    for (unsigned i = 0; i < ARRAY_SIZE(regs); i++) {
        if (regs[i] == 2)
            continue;
        u32 expect = (regs[i] << 24) | 0xa5a500 | regs[i];
        KEXPECT_EQ(out[i], expect);
    }
    KEXPECT_EQ(out[1], 0x14131211u);
    KEXPECT_EQ(out[24], 0x20a5a520u);
    KEXPECT_EQ(out[25], 0x21a5a521u);
}

KTEST_STAGE(KTEST_CORE, traps, unaligned_kernel_accesses_are_emulated)
{
    u8 buf[12] __aligned(4);
    memset(buf, 0, sizeof(buf));
    buf[1] = 0x34;
    buf[2] = 0x92;
    long s;
    unsigned long u;
    __asm__ __volatile__("lh %0, 0(%1)" : "=r"(s) : "r"(buf + 1) : "memory");
    KEXPECT_EQ(s, (long)(s16)0x9234);
    __asm__ __volatile__("lhu %0, 0(%1)" : "=r"(u) : "r"(buf + 1) : "memory");
    KEXPECT_EQ(u, 0x9234ul);

    __asm__ __volatile__("sw %0, 0(%1)" ::"r"(0xa1b2c3d4), "r"(buf + 5) : "memory");
    KEXPECT_EQ(buf[5], 0xd4);
    KEXPECT_EQ(buf[6], 0xc3);
    KEXPECT_EQ(buf[7], 0xb2);
    KEXPECT_EQ(buf[8], 0xa1);
    KEXPECT_EQ(buf[4], 0);
    KEXPECT_EQ(buf[9], 0);

    __asm__ __volatile__("sh %0, 0(%1)" ::"r"(0x5566), "r"(buf + 9) : "memory");
    KEXPECT_EQ(buf[9], 0x66);
    KEXPECT_EQ(buf[10], 0x55);
}

struct syscall_case {
    const char* what;
    long nr;
    long args[8];
    long value;
    long err;
};

KTEST_STAGE(KTEST_CORE, syscall, numbers_and_result_convention)
{
    const syscall_case cases[] = {
        {"not implemented row", 4017, {}, 89, 1},
        {"below the table", 3999, {}, 89, 1},
        {"above the table", 4349, {}, 89, 1},
        {"syscall of syscall", 4000, {4000}, 89, 1},
        {"syscall out of range", 4000, {5000}, 89, 1},
        {"sysmips bad fixade mode", 4149, {7, 4}, 22, 1},
        {"sysmips unknown command", 4149, {99}, 22, 1},
        {"sysmips flush cache", 4149, {3}, 0, 0},
        {"cachectl", 4148, {}, 89, 1},
        // The sixth argument comes from the caller's stack.
        {"mmap with unaligned offset", 4090, {0, 4096, 3, 0x22, -1, 4095}, 22, 1},
    };
    for (const auto& c : cases) {
        long err = -1;
        long v = test_do_syscall(c.args, c.nr, &err);
        if (!KEXPECT_EQ(v, c.value) || !KEXPECT_EQ(err, c.err))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

KTEST_STAGE(KTEST_CORE, syscall, thread_area_direct_and_indirect)
{
    unsigned long saved = current_thread_info()->tp_value;
    long err = -1;
    long args[8] = {0x1234};
    KEXPECT_EQ(test_do_syscall(args, 4283, &err), 0);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(current_thread_info()->tp_value, 0x1234ul);

    long indirect[8] = {4283, 0x5678};
    KEXPECT_EQ(test_do_syscall(indirect, 4000, &err), 0);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(current_thread_info()->tp_value, 0x5678ul);
    current_thread_info()->tp_value = saved;
}

KTEST_STAGE(KTEST_CORE, syscall, sysmips_fixade_flags)
{
    unsigned long* flags = &current_thread_info()->flags;
    const unsigned long saved = *flags;
    long err = -1;

    long set_both[8] = {7, 3};
    KEXPECT_EQ(test_do_syscall(set_both, 4149, &err), 0);
    KEXPECT_EQ(*flags & ((1ul << TIF_FIXADE) | (1ul << TIF_LOGADE)), (1ul << TIF_FIXADE) | (1ul << TIF_LOGADE));

    long log_only[8] = {7, 2};
    KEXPECT_EQ(test_do_syscall(log_only, 4149, &err), 0);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(*flags & ((1ul << TIF_FIXADE) | (1ul << TIF_LOGADE)), 1ul << TIF_LOGADE);
    *flags = saved;
}

// The atomic set returns the old word as it is, even one that looks like an
// error number.
KTEST_STAGE(KTEST_CORE, syscall, sysmips_atomic_set)
{
    static u32 word __aligned(4) = 0xfffffff0;
    long err = -1;
    long args[8] = {2001, (long)&word, 0x1234};
    KEXPECT_EQ(test_do_syscall(args, 4149, &err), (long)0xfffffff0);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(word, 0x1234u);

    long misaligned[8] = {2001, (long)&word + 2, 1};
    KEXPECT_EQ(test_do_syscall(misaligned, 4149, &err), 22);
    KEXPECT_EQ(err, 1);
}

// A caller whose stack lies outside its address limit gets error 14 for a
// call with stack arguments, and the call is not made.
KTEST_STAGE(KTEST_CORE, syscall, stack_arguments_checked_against_limit)
{
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    long err = -1;
    long args[8] = {0, 4096, 3, 0x22, -1, 4095};
    long v = test_do_syscall(args, 4090, &err);
    set_fs(old);
    KEXPECT_EQ(v, 14);
    KEXPECT_EQ(err, 1);
}

// Branch completion for faults in delay slots.
KTEST(branch, continuation_and_link)
{
    const unsigned long epc = 0x80100000;
    const struct {
        const char* what;
        u32 insn;
        long rs_value;  // in $4
        long rt_value;  // in $5
        unsigned long new_epc;
        unsigned long ra;  // expected $31 (0: untouched)
    } cases[] = {
        {"beq taken", 0x10850004, 7, 7, epc + 4 + 16, 0},
        {"beq not taken", 0x10850004, 7, 8, epc + 8, 0},
        {"bne backwards", 0x1485fffc, 1, 2, epc + 4 - 16, 0},
        {"blez zero", 0x18800003, 0, 0, epc + 4 + 12, 0},
        {"bgtz negative", 0x1c800003, -1, 0, epc + 8, 0},
        {"bltz negative", 0x04800002, -5, 0, epc + 4 + 8, 0},
        {"bgez negative", 0x04810002, -5, 0, epc + 8, 0},
        {"bgezal links even when not taken", 0x04910002, -1, 0, epc + 8, epc + 8},
        {"bltzal links and branches", 0x04900002, -1, 0, epc + 4 + 8, epc + 8},
        {"j", 0x08040010, 0, 0, 0x80100040, 0},
        {"jal", 0x0c040010, 0, 0, 0x80100040, epc + 8},
        {"jr", 0x00800008, (long)0x80200000, 0, 0x80200000, 0},
    };
    for (const auto& c : cases) {
        pt_regs regs;
        memset(&regs, 0, sizeof(regs));
        regs.cp0_epc = epc;
        regs.regs[4] = c.rs_value;
        regs.regs[5] = c.rt_value;
        KEXPECT_GE(__compute_return_epc_for_insn(&regs, c.insn), 0);
        if (!KEXPECT_EQ(regs.cp0_epc, c.new_epc) || !KEXPECT_EQ(regs.regs[31], c.ra))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }

    pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.cp0_epc = epc;
    regs.regs[4] = 0x80300000;
    __compute_return_epc_for_insn(&regs, 0x00803809);  // jalr $7, $4
    KEXPECT_EQ(regs.cp0_epc, 0x80300000ul);
    KEXPECT_EQ(regs.regs[7], epc + 8);
}
