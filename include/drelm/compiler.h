// Compiler attributes and the small helpers every file uses.
#pragma once

#include <drelm/types.h>

#define __section(s) __attribute__((__section__(s)))
#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#define __aligned(n) __attribute__((__aligned__(n)))
#define __packed __attribute__((__packed__))
#define __weak __attribute__((__weak__))
#define __noreturn __attribute__((__noreturn__))
#define __always_inline inline __attribute__((__always_inline__))
#define noinline __attribute__((__noinline__))
#define __cold __attribute__((__cold__))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#define __scanf(a, b) __attribute__((__format__(scanf, a, b)))
#define __must_check __attribute__((__warn_unused_result__))
#define __pure __attribute__((__pure__))
#define __visible __attribute__((__used__))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

#define __PASTE_1(a, b) a##b
#define __PASTE(a, b) __PASTE_1(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#define _THIS_IP_ ({ __label__ __here; __here: (unsigned long)&&__here; })

// Single loads and stores the compiler may neither tear, merge nor repeat.
template <typename T>
__always_inline T read_once(const T& x)
{
    return *const_cast<const volatile T*>(&x);
}
template <typename T, typename V>
__always_inline void write_once(T& x, V v)
{
    *const_cast<volatile T*>(&x) = static_cast<T>(v);
}
#define READ_ONCE(x) read_once(x)
#define WRITE_ONCE(x, v) write_once((x), (v))
#define ACCESS_ONCE(x) (*(volatile __typeof__(x)*)&(x))

// Recovers the record that embeds `member` from a pointer to that member;
// the pointer's type is checked against the member's.
#define container_of(ptr, type, member)                                      \
    ({                                                                       \
        const __typeof__(((type*)0)->member)* __mptr = (ptr);                \
        (type*)((char*)__mptr - offsetof(type, member));                     \
    })
