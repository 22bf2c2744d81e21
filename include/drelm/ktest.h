// In-kernel test cases.  A case is a function registered in a linker
// section; test images run them at fixed points of start-up and report each
// result on the console, closed by "N passed, N failed".
#pragma once

#include <drelm/compiler.h>
#include <drelm/types.h>

enum ktest_stage : int {
    KTEST_EARLY = 0,  // console up; no memory management (static buffers only)
    KTEST_CORE = 1,   // allocators, interrupts and timers up; boot CPU only
    KTEST_LATE = 2,   // process context after every initcall, both CPUs
    KTEST_NR_STAGES = 3,
};

struct ktest_ctx {
    const char* suite;
    const char* name;
    int failures;
};

struct ktest_case {
    const char* suite;
    const char* name;
    void (*fn)(ktest_ctx* t);
    int stage;
};

extern "C" {
void ktest_run_stage(int stage);
void ktest_finish(void);
__printf(4, 5) void ktest_fail(ktest_ctx* t, const char* file, int line, const char* fmt, ...);
}

#define KTEST_STAGE(stage_, suite_, name_)                                    \
    static void ktest_fn_##suite_##_##name_(ktest_ctx* __ktest);              \
    static const ktest_case ktest_case_##suite_##_##name_ __used              \
        __section(".ktest.cases") __aligned(4) = {                            \
            #suite_, #name_, ktest_fn_##suite_##_##name_, stage_};            \
    static void ktest_fn_##suite_##_##name_([[maybe_unused]] ktest_ctx* __ktest)

#define KTEST(suite_, name_) KTEST_STAGE(KTEST_EARLY, suite_, name_)

namespace ktest_detail {
template <typename T>
constexpr bool is_text = __is_same(T, const char*) || __is_same(T, char*);

template <typename A, typename B>
bool equal(const A& a, const B& b)
{
    if constexpr (is_text<A> && is_text<B>) {
        const char* x = a;
        const char* y = b;
        if (!x || !y)
            return x == y;
        while (*x && *x == *y)
            x++, y++;
        return *x == *y;
    } else if constexpr (__is_integral(A) && __is_integral(B) && __is_signed(A) != __is_signed(B)) {
        // Integers of different signedness are compared as values: -1 is
        // not 0xffffffff.
        if constexpr (__is_signed(A))
            return a >= 0 && (unsigned long long)a == (unsigned long long)b;
        else
            return b >= 0 && (unsigned long long)a == (unsigned long long)b;
    } else {
        return a == b;
    }
}

// Renders a value for a failure message into buf.
void render(char* buf, size_t size, long long v);
void render(char* buf, size_t size, unsigned long long v);
void render(char* buf, size_t size, const void* v);
void render(char* buf, size_t size, const char* v);
template <typename T>
void show(char* buf, size_t size, const T& v)
{
    if constexpr (is_text<T>)
        render(buf, size, (const char*)v);
    else if constexpr (__is_pointer(T) || __is_same(T, decltype(nullptr)))
        render(buf, size, (const void*)v);
    else if constexpr (T(-1) < T(0))
        render(buf, size, (long long)v);
    else
        render(buf, size, (unsigned long long)v);
}
void report(ktest_ctx* t, const char* file, int line, const char* what, const char* a, const char* b);
}  // namespace ktest_detail

#define KTEST_CMP_(pass, a, b, what)                                          \
    ({                                                                        \
        bool __ok = (pass);                                                   \
        if (!__ok) {                                                          \
            char __ba[96], __bb[96];                                          \
            ktest_detail::show(__ba, sizeof(__ba), (a));                      \
            ktest_detail::show(__bb, sizeof(__bb), (b));                      \
            ktest_detail::report(__ktest, __FILE__, __LINE__, what, __ba, __bb); \
        }                                                                     \
        __ok;                                                                 \
    })

#define KEXPECT_EQ(a, b) KTEST_CMP_(ktest_detail::equal((a), (b)), (a), (b), #a " == " #b)
#define KEXPECT_NE(a, b) KTEST_CMP_(!ktest_detail::equal((a), (b)), (a), (b), #a " != " #b)
#define KEXPECT_STREQ(a, b) KTEST_CMP_(ktest_detail::equal((const char*)(a), (const char*)(b)), (const char*)(a), (const char*)(b), #a " == " #b)
#define KEXPECT_LT(a, b) KTEST_CMP_((a) < (b), (a), (b), #a " < " #b)
#define KEXPECT_LE(a, b) KTEST_CMP_((a) <= (b), (a), (b), #a " <= " #b)
#define KEXPECT_GT(a, b) KTEST_CMP_((a) > (b), (a), (b), #a " > " #b)
#define KEXPECT_GE(a, b) KTEST_CMP_((a) >= (b), (a), (b), #a " >= " #b)
#define KEXPECT_TRUE(c) KTEST_CMP_(!!(c), (long long)!!(c), 1LL, #c)
#define KEXPECT_FALSE(c) KTEST_CMP_(!(c), (long long)!!(c), 0LL, "!(" #c ")")
#define KEXPECT_MEMEQ(a, b, n)                                                \
    ({                                                                        \
        bool __ok = __builtin_memcmp((a), (b), (n)) == 0;                     \
        if (!__ok)                                                            \
            ktest_fail(__ktest, __FILE__, __LINE__, "memory differs: %s vs %s (%u bytes)", #a, #b, (unsigned)(n)); \
        __ok;                                                                 \
    })

// The ASSERT forms end the case on failure.
#define KASSERT_EQ(a, b) do { if (!KEXPECT_EQ(a, b)) return; } while (0)
#define KASSERT_NE(a, b) do { if (!KEXPECT_NE(a, b)) return; } while (0)
#define KASSERT_TRUE(c) do { if (!KEXPECT_TRUE(c)) return; } while (0)
#define KASSERT_FALSE(c) do { if (!KEXPECT_FALSE(c)) return; } while (0)
