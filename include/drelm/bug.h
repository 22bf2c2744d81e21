// Consistency assertions and warnings.  A failed assertion traps with code
// 12, which the trap handler reports as "Kernel bug detected".
#pragma once

#include <drelm/compiler.h>

// Stops the processor on a broken invariant, or reports it and carries on. BUG and BUG_ON trap
// with the same code, 12, so one handler case serves both. The WARN family calls the warn_slowpath
// functions and then yields the tested condition, so a caller can warn and take its error path in
// one expression.
#define BUG()                                                                 \
    do {                                                                      \
        __asm__ __volatile__("break 12");                                     \
        __builtin_unreachable();                                              \
    } while (0)

// A condition known at compile time costs nothing when false and becomes a plain BUG when true.
// Otherwise a single conditional trap instruction is used, with no branch around it. The double
// negation reduces the value to 0 or 1 before the cast, so a 64-bit value such as 0x100000000 is
// not cut to zero in a 32-bit register.
#define BUG_ON(cond)                                                          \
    do {                                                                      \
        if (__builtin_constant_p(cond)) {                                     \
            if (cond)                                                         \
                BUG();                                                        \
        } else {                                                              \
            __asm__ __volatile__("tne %0, $0, 12" ::"r"((long)!!(cond)));     \
        }                                                                     \
    } while (0)

// The condition must be a constant expression, and the build stops when it is true, the reverse of
// static_assert. Its source text becomes the error message.
#define BUILD_BUG_ON(cond) static_assert(!(cond), #cond)

extern "C" {
__printf(3, 4) void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...);
// The extra taint argument moves the format string to position 4 and its first value to 5, and the
// attribute must follow for the compiler to check the right arguments.
__printf(4, 5) void warn_slowpath_fmt_taint(const char* file, int line, unsigned taint,
                                            const char* fmt, ...);
void warn_slowpath_null(const char* file, int line);
}

// Has to be a macro, so that file and line are those of the place that warns.
#define __WARN() warn_slowpath_null(__FILE__, __LINE__)
#define __WARN_printf(...) warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__)

// The condition is evaluated once and kept in a local, so one with side effects is fine. The
// result is 0 or 1, as in: if (WARN_ON(p == nullptr)) return.
#define WARN_ON(condition)                                                    \
    ({                                                                        \
        int __ret_warn_on = !!(condition);                                    \
        if (unlikely(__ret_warn_on))                                          \
            __WARN();                                                         \
        unlikely(__ret_warn_on);                                              \
    })

#define WARN(condition, ...)                                                  \
    ({                                                                        \
        int __ret_warn_on = !!(condition);                                    \
        if (unlikely(__ret_warn_on))                                          \
            __WARN_printf(__VA_ARGS__);                                       \
        unlikely(__ret_warn_on);                                              \
    })

// Each expansion has its own static flag, so silencing one place leaves the others able to warn.
// The flag is set before the report, so reaching the same place again while reporting does not
// recurse. The result follows the condition on every pass, even when nothing is printed.
#define WARN_ON_ONCE(condition)                                               \
    ({                                                                        \
        static bool __warned;                                                 \
        int __ret_warn_once = !!(condition);                                  \
        if (unlikely(__ret_warn_once) && !__warned) {                         \
            __warned = true;                                                  \
            __WARN();                                                         \
        }                                                                     \
        unlikely(__ret_warn_once);                                            \
    })

// The format arguments are evaluated only on a pass that prints, so they must not do work the
// caller depends on.
#define WARN_ONCE(condition, ...)                                             \
    ({                                                                        \
        static bool __warned;                                                 \
        int __ret_warn_once = !!(condition);                                  \
        if (unlikely(__ret_warn_once) && !__warned) {                         \
            __warned = true;                                                  \
            __WARN_printf(__VA_ARGS__);                                       \
        }                                                                     \
        unlikely(__ret_warn_once);                                            \
    })
