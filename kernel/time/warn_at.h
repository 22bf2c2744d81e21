// Warnings that name a fixed place: the time and timer code reports some of
// its warnings under a stable file name and line, independent of where the
// source happens to sit in the tree.
#pragma once

#include <drelm/bug.h>
#include <drelm/compiler.h>

#define WARN_AT(condition, file, line)                                        \
    ({                                                                        \
        int __ret_warn_at = !!(condition);                                    \
        if (unlikely(__ret_warn_at))                                          \
            warn_slowpath_null(file, line);                                   \
        unlikely(__ret_warn_at);                                              \
    })

#define WARN_ONCE_AT(condition, file, line)                                   \
    ({                                                                        \
        static bool __warned_at;                                              \
        int __ret_warn_at = !!(condition);                                    \
        if (unlikely(__ret_warn_at) && !__warned_at) {                        \
            __warned_at = true;                                               \
            warn_slowpath_null(file, line);                                   \
        }                                                                     \
        unlikely(__ret_warn_at);                                              \
    })

#define WARN_ONCE_AT_FMT(condition, file, line, ...)                          \
    ({                                                                        \
        static bool __warned_at;                                              \
        int __ret_warn_at = !!(condition);                                    \
        if (unlikely(__ret_warn_at) && !__warned_at) {                        \
            __warned_at = true;                                               \
            warn_slowpath_fmt(file, line, __VA_ARGS__);                       \
        }                                                                     \
        unlikely(__ret_warn_at);                                              \
    })
