// Helpers used all over the kernel.
#pragma once

#include <limits.h>
#include <drelm/compiler.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/printk.h>
#include <drelm/cpp.h>
#include <drelm/irqflags.h>
#include <asm/processor.h>

#define U8_MAX ((u8)~0U)
#define S8_MAX ((s8)(U8_MAX >> 1))
#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define DIV_ROUND_CLOSEST(x, d) (((x) + ((d) / 2)) / (d))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))
#define round_up(x, y) ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y) - 1)))

#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)(n))

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T>
constexpr T clamp(T v, T lo, T hi) { return min(max(v, lo), hi); }
#define min_t(type, a, b) min<type>((type)(a), (type)(b))
#define max_t(type, a, b) max<type>((type)(a), (type)(b))
#define clamp_t(type, v, lo, hi) clamp<type>((type)(v), (type)(lo), (type)(hi))
#define swap(a, b) std::swap(a, b)

#define abs(x)                                                                \
    ({                                                                        \
        __typeof__(x) __x = (x);                                              \
        __x < 0 ? -__x : __x;                                                 \
    })

#define might_sleep() do { } while (0)

extern "C" {
__noreturn __printf(1, 2) __cold void panic(const char* fmt, ...);
extern int oops_in_progress;
extern int panic_timeout;
extern int panic_on_oops;
extern int pause_on_oops;
extern unsigned long tainted_mask;
void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char* print_tainted(void);
void oops_enter(void);
void oops_exit(void);
int oops_may_print(void);
void print_oops_end_marker(void);
extern unsigned long loops_per_jiffy;

enum system_states {
    SYSTEM_BOOTING,
    SYSTEM_RUNNING,
    SYSTEM_HALT,
    SYSTEM_POWER_OFF,
    SYSTEM_RESTART,
};
extern enum system_states system_state;
}
