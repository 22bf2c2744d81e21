// Atomic operations on user futex words, with page faults disabled by the
// caller: a fault on the load-linked or store-conditional is sent by the
// exception table past the loop with -EFAULT instead of sleeping.
#pragma once

#include <drelm/errno.h>
#include <drelm/uaccess.h>
#include <asm/barrier.h>
#include <asm/cpu-features.h>

enum futex_wake_opcode : int {
    FUTEX_OP_SET = 0,
    FUTEX_OP_ADD = 1,
    FUTEX_OP_OR = 2,
    FUTEX_OP_ANDN = 3,
    FUTEX_OP_XOR = 4,
};

enum futex_wake_cmp : int {
    FUTEX_OP_CMP_EQ = 0,
    FUTEX_OP_CMP_NE = 1,
    FUTEX_OP_CMP_LT = 2,
    FUTEX_OP_CMP_LE = 3,
    FUTEX_OP_CMP_GT = 4,
    FUTEX_OP_CMP_GE = 5,
};

constexpr int FUTEX_OP_OPARG_SHIFT = 8;

// One ll/sc loop: "insn" computes $1 from the old value %1 and oparg %z5.
#define __futex_atomic_op(insn, ret, oldval, uaddr, oparg)                    \
    __asm__ __volatile__(                                                     \
        ".set push\n\t.set noat\n\t.set noreorder\n"                          \
        "1:\tll\t%1, %4\n\t"                                                  \
        insn "\n"                                                             \
        "2:\tsc\t$1, %2\n\t"                                                  \
        "beqz\t$1, 1b\n\t"                                                    \
        " nop\n\t"                                                            \
        "li\t%0, 0\n"                                                         \
        "3:\n\t"                                                              \
        ".section .fixup, \"ax\"\n"                                           \
        "4:\tli\t%0, %6\n\t"                                                  \
        "j\t3b\n\t"                                                           \
        " nop\n\t"                                                            \
        ".previous\n\t"                                                       \
        ".section __ex_table, \"a\"\n\t"                                      \
        ".word\t1b, 4b\n\t"                                                   \
        ".word\t2b, 4b\n\t"                                                   \
        ".previous\n\t"                                                       \
        ".set pop"                                                            \
        : "=r"(ret), "=&r"(oldval), "=R"(*uaddr)                              \
        : "0"(0), "R"(*uaddr), "Jr"(oparg), "i"(-EFAULT)                      \
        : "memory")

// Applies a wake-op operation to the word at uaddr; 0 with the old value in
// *oldval, -EFAULT or -ENOSYS.
static inline int futex_atomic_op_inuser_word(int op, int oparg, u32* uaddr, int* oldval)
{
    if (!cpu_has_llsc)
        return -ENOSYS;
    int ret = 0, old = 0;
    smp_mb__before_llsc();
    switch (op) {
    case FUTEX_OP_SET:
        __futex_atomic_op("move\t$1, %z5", ret, old, uaddr, oparg);
        break;
    case FUTEX_OP_ADD:
        __futex_atomic_op("addu\t$1, %1, %z5", ret, old, uaddr, oparg);
        break;
    case FUTEX_OP_OR:
        __futex_atomic_op("or\t$1, %1, %z5", ret, old, uaddr, oparg);
        break;
    case FUTEX_OP_ANDN:
        __futex_atomic_op("and\t$1, %1, %z5", ret, old, uaddr, ~oparg);
        break;
    case FUTEX_OP_XOR:
        __futex_atomic_op("xor\t$1, %1, %z5", ret, old, uaddr, oparg);
        break;
    default:
        return -ENOSYS;
    }
    smp_llsc_mb();
    *oldval = old;
    return ret;
}

// Stores newval at uaddr when it holds oldval; the value found goes to
// *uval either way.  0, -EFAULT or -ENOSYS.
static inline int futex_atomic_cmpxchg_inatomic(u32* uval, u32* uaddr, u32 oldval, u32 newval)
{
    if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
        return -EFAULT;
    if (!cpu_has_llsc)
        return -ENOSYS;
    int ret = 0;
    u32 val = 0;
    smp_mb__before_llsc();
    __asm__ __volatile__(
        ".set push\n\t.set noat\n\t.set noreorder\n"
        "1:\tll\t%1, %3\n\t"
        "bne\t%1, %z4, 3f\n\t"
        " move\t$1, %z5\n"
        "2:\tsc\t$1, %2\n\t"
        "beqz\t$1, 1b\n\t"
        " nop\n"
        "3:\n\t"
        ".section .fixup, \"ax\"\n"
        "4:\tli\t%0, %6\n\t"
        "j\t3b\n\t"
        " nop\n\t"
        ".previous\n\t"
        ".section __ex_table, \"a\"\n\t"
        ".word\t1b, 4b\n\t"
        ".word\t2b, 4b\n\t"
        ".previous\n\t"
        ".set pop"
        : "+r"(ret), "=&r"(val), "=R"(*uaddr)
        : "R"(*uaddr), "Jr"(oldval), "Jr"(newval), "i"(-EFAULT)
        : "memory");
    smp_llsc_mb();
    *uval = val;
    return ret;
}
