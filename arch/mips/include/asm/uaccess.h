// Access to user memory.  Every load or store of a user address carries an
// exception-table entry; a fault resumes at the fix-up, which reports the
// error instead of oopsing.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <asm/thread_info.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

extern "C" {
// One entry of the exception table: a faulting instruction and where to go
// on.
struct exception_table_entry {
    unsigned long insn;
    unsigned long nxt;
};
static_assert(sizeof(exception_table_entry) == 8);

unsigned long __copy_user(void* to, const void* from, unsigned long n);
unsigned long __copy_user_inatomic(void* to, const void* from, unsigned long n);
unsigned long __bzero(void* addr, int pattern, unsigned long n);
long __strncpy_from_user_asm(char* dst, const char* src, long count);
long __strncpy_from_user_nocheck_asm(char* dst, const char* src, long count);
long __strlen_user_asm(const char* s);
long __strlen_user_nocheck_asm(const char* s);
long __strnlen_user_asm(const char* s, long n);
long __strnlen_user_nocheck_asm(const char* s, long n);
}

#define KERNEL_DS ((mm_segment_t){0})
#define USER_DS ((mm_segment_t){0x80000000UL})
#define get_fs() (current_thread_info()->addr_limit)
#define set_fs(x) (current_thread_info()->addr_limit = (x))
#define get_ds() KERNEL_DS
#define segment_eq(a, b) ((a).seg == (b).seg)

// A range is acceptable when neither its first nor its last byte (nor the
// size itself) has a bit of the address limit set.
static inline bool __access_ok(unsigned long addr, unsigned long size)
{
    unsigned long mask = get_fs().seg;
    return (mask & (addr | (addr + size) | size)) == 0;
}
#define access_ok(type, addr, size) __access_ok((unsigned long)(addr), (unsigned long)(size))

#define __get_user_asm(insn, val, ptr, err)                                   \
    __asm__ __volatile__(                                                     \
        "1:\t" insn "\t%1, %2\n"                                              \
        "2:\n"                                                                \
        "\t.section .fixup, \"ax\"\n"                                         \
        "3:\tli\t%0, -14\n"                                                   \
        "\tmove\t%1, $0\n"                                                    \
        "\tj\t2b\n"                                                           \
        "\t.previous\n"                                                       \
        "\t.section __ex_table, \"a\"\n"                                      \
        "\t.word\t1b, 3b\n"                                                   \
        "\t.previous"                                                         \
        : "=r"(err), "=r"(val)                                                \
        : "m"(*(ptr)), "0"(0))

#define __put_user_asm(insn, val, ptr, err)                                   \
    __asm__ __volatile__(                                                     \
        "1:\t" insn "\t%z2, %1\n"                                             \
        "2:\n"                                                                \
        "\t.section .fixup, \"ax\"\n"                                         \
        "3:\tli\t%0, -14\n"                                                   \
        "\tj\t2b\n"                                                           \
        "\t.previous\n"                                                       \
        "\t.section __ex_table, \"a\"\n"                                      \
        "\t.word\t1b, 3b\n"                                                   \
        "\t.previous"                                                         \
        : "=r"(err), "=m"(*(ptr))                                             \
        : "Jr"(val), "0"(0))

// Unchecked single accesses of 1, 2 or 4 bytes; 0 or -14.
template <typename T>
static __always_inline int __get_user_fn(T& x, const T* ptr)
{
    int err;
    unsigned long v;
    if constexpr (sizeof(T) == 1 && __is_signed(T))
        __get_user_asm("lb", v, (const u8*)ptr, err);
    else if constexpr (sizeof(T) == 1)
        __get_user_asm("lbu", v, (const u8*)ptr, err);
    else if constexpr (sizeof(T) == 2 && __is_signed(T))
        __get_user_asm("lh", v, (const u16*)ptr, err);
    else if constexpr (sizeof(T) == 2)
        __get_user_asm("lhu", v, (const u16*)ptr, err);
    else {
        static_assert(sizeof(T) == 4, "user access of an unsupported size");
        __get_user_asm("lw", v, (const u32*)ptr, err);
    }
    x = (T)v;
    return err;
}

template <typename T, typename V>
static __always_inline int __put_user_fn(V val, T* ptr)
{
    int err;
    unsigned long v = (unsigned long)(T)val;
    if constexpr (sizeof(T) == 1)
        __put_user_asm("sb", v, (u8*)ptr, err);
    else if constexpr (sizeof(T) == 2)
        __put_user_asm("sh", v, (u16*)ptr, err);
    else {
        static_assert(sizeof(T) == 4, "user access of an unsupported size");
        __put_user_asm("sw", v, (u32*)ptr, err);
    }
    return err;
}

// Runs of word accesses that share one error word, for frames of many
// words: a fault sets err to -14 (a load also reads 0) and the run goes
// on, so the caller tests once at the end.
static __always_inline void __put_user_word_err(u32 val, u32* ptr, int& err)
{
    __asm__ __volatile__(
        "1:\tsw\t%z2, %1\n"
        "2:\n"
        "\t.section .fixup, \"ax\"\n"
        "3:\tli\t%0, -14\n"
        "\tj\t2b\n"
        "\t.previous\n"
        "\t.section __ex_table, \"a\"\n"
        "\t.word\t1b, 3b\n"
        "\t.previous"
        : "+r"(err), "=m"(*ptr)
        : "Jr"(val));
}

static __always_inline u32 __get_user_word_err(const u32* ptr, int& err)
{
    u32 v;
    __asm__ __volatile__(
        "1:\tlw\t%1, %2\n"
        "2:\n"
        "\t.section .fixup, \"ax\"\n"
        "3:\tli\t%0, -14\n"
        "\tmove\t%1, $0\n"
        "\tj\t2b\n"
        "\t.previous\n"
        "\t.section __ex_table, \"a\"\n"
        "\t.word\t1b, 3b\n"
        "\t.previous"
        : "+r"(err), "=r"(v)
        : "m"(*ptr));
    return v;
}

#define __get_user(x, ptr) __get_user_fn((x), (ptr))
#define __put_user(x, ptr) __put_user_fn((x), (ptr))

// Checked single accesses.  The pointer is evaluated once, so callers may
// write get_user(c, p++).
template <typename T>
static __always_inline int __get_user_checked(T& x, const T* ptr)
{
    if (!__access_ok((unsigned long)ptr, sizeof(T))) {
        x = 0;
        return -14;
    }
    return __get_user_fn(x, ptr);
}

template <typename T, typename V>
static __always_inline int __put_user_checked(V val, T* ptr)
{
    if (!__access_ok((unsigned long)ptr, sizeof(T)))
        return -14;
    return __put_user_fn<T>(val, ptr);
}

#define get_user(x, ptr) __get_user_checked((x), (ptr))
#define put_user(x, ptr) __put_user_checked((x), (ptr))

static inline unsigned long __copy_from_user(void* to, const void* from, unsigned long n)
{
    return __copy_user(to, from, n);
}
static inline unsigned long __copy_to_user(void* to, const void* from, unsigned long n)
{
    return __copy_user(to, from, n);
}
static inline unsigned long __copy_from_user_inatomic(void* to, const void* from,
                                                      unsigned long n)
{
    return __copy_user_inatomic(to, from, n);
}
#define __copy_to_user_inatomic __copy_to_user

// A refused source counts as nothing copied and the destination is zeroed,
// so no stale kernel data is ever left behind for the caller.
static inline unsigned long copy_from_user(void* to, const void* from, unsigned long n)
{
    if (access_ok(VERIFY_READ, from, n))
        return __copy_user(to, from, n);
    __bzero(to, 0, n);
    return n;
}
static inline unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
    if (access_ok(VERIFY_WRITE, to, n))
        return __copy_user(to, from, n);
    return n;
}
static inline unsigned long __clear_user(void* addr, unsigned long n) { return __bzero(addr, 0, n); }
static inline unsigned long clear_user(void* addr, unsigned long n)
{
    return access_ok(VERIFY_WRITE, addr, n) ? __bzero(addr, 0, n) : n;
}
static inline long strncpy_from_user(char* dst, const char* src, long count)
{
    return __strncpy_from_user_asm(dst, src, count);
}
static inline long __strncpy_from_user(char* dst, const char* src, long count)
{
    return __strncpy_from_user_nocheck_asm(dst, src, count);
}
static inline long strlen_user(const char* s) { return __strlen_user_asm(s); }
static inline long strnlen_user(const char* s, long n) { return __strnlen_user_asm(s, n); }
