// A hard-float program: the processor has no floating-point unit, so every
// instruction below is carried out by the kernel's emulator.  The results
// are IEEE 754 single and double values with the processor's legacy NaN
// convention (default NaN 0x7FBFFFFF / 0x7FF7FFFFFFFFFFFF), and the FCSR
// holds the rounding mode, cause, flag and enable bits.
//
// Run as /init: each case runs in a child of its own and reports through
// its exit status; init exits with 0 when every case passed, otherwise
// with the failing line (or 200 + the signal that killed the case).
#include "../rt/ulib.h"

namespace {

typedef unsigned char u8;

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

bool killed_by(int status, int sig) { return wifsignaled(status) && wtermsig(status) == sig; }

// FCSR fields.
constexpr u32 RN = 0, RZ = 1, RP = 2, RM = 3;
constexpr u32 X_I = 0x01, X_U = 0x02, X_O = 0x04, X_Z = 0x08, X_V = 0x10;
constexpr u32 flags_of(u32 csr) { return (csr >> 2) & 0x1f; }
constexpr u32 cause_of(u32 csr) { return (csr >> 12) & 0x3f; }
constexpr u32 enables(u32 x) { return x << 7; }
constexpr u32 FCC0 = 1u << 23;

u32 get_fcsr()
{
    u32 v;
    __asm__ __volatile__("cfc1 %0, $31" : "=r"(v)::"memory");
    return v;
}

void set_fcsr(u32 v) { __asm__ __volatile__("ctc1 %0, $31" ::"r"(v) : "memory"); }

double d_of(u64 b)
{
    double d;
    memcpy(&d, &b, 8);
    return d;
}

u64 bits_of(double d)
{
    u64 b;
    memcpy(&b, &d, 8);
    return b;
}

float s_of(u32 b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

u32 bits_of(float f)
{
    u32 b;
    memcpy(&b, &f, 4);
    return b;
}

enum op : u8 { ADD, SUB, MUL, DIV, SQRT, NEG, ABS };

// One instruction on register operands, so that neither the compiler nor
// the order of evaluation stands between the FCSR set-up and the result.
double run_d(op o, double a, double b)
{
    double r;
    switch (o) {
    case ADD: __asm__ __volatile__("add.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case SUB: __asm__ __volatile__("sub.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case MUL: __asm__ __volatile__("mul.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case DIV: __asm__ __volatile__("div.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case SQRT: __asm__ __volatile__("sqrt.d %0, %1" : "=f"(r) : "f"(a)); break;
    case NEG: __asm__ __volatile__("neg.d %0, %1" : "=f"(r) : "f"(a)); break;
    case ABS: __asm__ __volatile__("abs.d %0, %1" : "=f"(r) : "f"(a)); break;
    }
    return r;
}

float run_s(op o, float a, float b)
{
    float r;
    switch (o) {
    case ADD: __asm__ __volatile__("add.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case SUB: __asm__ __volatile__("sub.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case MUL: __asm__ __volatile__("mul.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case DIV: __asm__ __volatile__("div.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b)); break;
    case SQRT: __asm__ __volatile__("sqrt.s %0, %1" : "=f"(r) : "f"(a)); break;
    case NEG: __asm__ __volatile__("neg.s %0, %1" : "=f"(r) : "f"(a)); break;
    case ABS: __asm__ __volatile__("abs.s %0, %1" : "=f"(r) : "f"(a)); break;
    }
    return r;
}

struct d_case {
    op o;
    u32 rm;
    u64 a, b, result;
    u32 cause;
};

constexpr u64 D_ONE = 0x3FF0000000000000, D_TWO = 0x4000000000000000, D_THREE = 0x4008000000000000,
              D_ZERO = 0, D_INF = 0x7FF0000000000000, D_DNAN = 0x7FF7FFFFFFFFFFFF,
              D_MAX = 0x7FEFFFFFFFFFFFFF, D_MINNORM = 0x0010000000000000;

constexpr d_case d_cases[] = {
    {ADD, RN, D_ONE, D_TWO, D_THREE, 0},
    {ADD, RN, 0x3FB999999999999A, 0x3FC999999999999A, 0x3FD3333333333334, X_I},  // 0.1 + 0.2
    {DIV, RN, D_ONE, D_THREE, 0x3FD5555555555555, X_I},
    {DIV, RZ, D_ONE, D_THREE, 0x3FD5555555555555, X_I},
    {DIV, RP, D_ONE, D_THREE, 0x3FD5555555555556, X_I},
    {DIV, RM, D_ONE, D_THREE, 0x3FD5555555555555, X_I},
    {DIV, RM, 0xBFF0000000000000, D_THREE, 0xBFD5555555555556, X_I},
    {DIV, RP, 0xBFF0000000000000, D_THREE, 0xBFD5555555555555, X_I},
    {DIV, RN, D_TWO, D_THREE, 0x3FE5555555555555, X_I},
    {DIV, RP, D_TWO, D_THREE, 0x3FE5555555555556, X_I},
    {DIV, RN, D_ONE, D_ZERO, D_INF, X_Z},
    {DIV, RN, 0xBFF0000000000000, D_ZERO, 0xFFF0000000000000, X_Z},
    {DIV, RN, D_ZERO, D_ZERO, D_DNAN, X_V},
    {SQRT, RN, 0xBFF0000000000000, 0, D_DNAN, X_V},
    {SQRT, RN, D_TWO, 0, 0x3FF6A09E667F3BCD, X_I},
    {SQRT, RN, 0x4010000000000000, 0, D_TWO, 0},
    {MUL, RN, 0x7FE1CCF385EBC8A0, 0x4024000000000000, D_INF, X_O | X_I},  // 1e308 * 10
    {MUL, RZ, 0x7FE1CCF385EBC8A0, 0x4024000000000000, D_MAX, X_O | X_I},
    {MUL, RM, 0xFFE1CCF385EBC8A0, 0x4024000000000000, 0xFFF0000000000000, X_O | X_I},
    // Halving the smallest normal is exact; one ulp more is not, and the
    // denormal result is tiny and inexact.
    {MUL, RN, D_MINNORM, 0x3FE0000000000000, 0x0008000000000000, 0},
    {MUL, RN, D_MINNORM + 1, 0x3FE0000000000000, 0x0008000000000000, X_U | X_I},
    {MUL, RP, D_MINNORM + 1, 0x3FE0000000000000, 0x0008000000000001, X_U | X_I},
    // Infinity minus infinity, and NaN operands: a quiet one (top fraction
    // bit clear on this processor) passes through, a signalling one gives
    // the default NaN.
    {SUB, RN, D_INF, D_INF, D_DNAN, X_V},
    {ADD, RN, 0x7FF0000000000001, D_ONE, 0x7FF0000000000001, 0},
    {ADD, RN, 0x7FF8000000000000, D_ONE, D_DNAN, X_V},
    {NEG, RN, D_THREE, 0, 0xC008000000000000, 0},
    {ABS, RN, 0xC008000000000000, 0, D_THREE, 0},
    // Round to nearest breaks ties to even.
    {ADD, RN, 0x4340000000000000, D_ONE, 0x4340000000000000, X_I},  // 2^53 + 1
    {ADD, RN, 0x4340000000000001, D_ONE, 0x4340000000000002, X_I},  // 2^53 + 2 + 1
};

struct s_case {
    op o;
    u32 rm;
    u32 a, b, result;
    u32 cause;
};

constexpr u32 S_ONE = 0x3F800000, S_TWO = 0x40000000, S_THREE = 0x40400000, S_DNAN = 0x7FBFFFFF;

constexpr s_case s_cases[] = {
    {ADD, RN, S_ONE, S_TWO, S_THREE, 0},
    {DIV, RN, S_ONE, S_THREE, 0x3EAAAAAB, X_I},
    {DIV, RZ, S_ONE, S_THREE, 0x3EAAAAAA, X_I},
    {DIV, RP, S_ONE, S_THREE, 0x3EAAAAAB, X_I},
    {DIV, RM, S_ONE, S_THREE, 0x3EAAAAAA, X_I},
    {DIV, RM, 0xC0000000, S_THREE, 0xBF2AAAAB, X_I},
    {DIV, RN, 0, 0, S_DNAN, X_V},
    {DIV, RN, S_ONE, 0, 0x7F800000, X_Z},
    {SQRT, RN, S_TWO, 0, 0x3FB504F3, X_I},
    {SQRT, RN, 0xBF800000, 0, S_DNAN, X_V},
    {MUL, RN, 0x7F000000, S_TWO, 0x7F800000, X_O | X_I},
    {MUL, RZ, 0x7F000000, S_TWO, 0x7F7FFFFF, X_O | X_I},
    {MUL, RN, 0x00800001, 0x3F000000, 0x00400000, X_U | X_I},
    {ADD, RN, 0x7FC00000, S_ONE, S_DNAN, X_V},
    {ADD, RN, 0x7F800001, S_ONE, 0x7F800001, 0},
};

int test_double_arithmetic()
{
    for (const d_case& c : d_cases) {
        set_fcsr(c.rm);
        u64 r = bits_of(run_d(c.o, d_of(c.a), d_of(c.b)));
        u32 csr = get_fcsr();
        if (r != c.result || cause_of(csr) != c.cause || flags_of(csr) != c.cause || (csr & 3) != c.rm) {
            printf("    double op %d rm %u: %08x%08x cause %x, expected %08x%08x cause %x\n", c.o, c.rm,
                   (u32)(r >> 32), (u32)r, cause_of(csr), (u32)(c.result >> 32), (u32)c.result, c.cause);
            return 1;
        }
    }
    return 0;
}

int test_single_arithmetic()
{
    for (const s_case& c : s_cases) {
        set_fcsr(c.rm);
        u32 r = bits_of(run_s(c.o, s_of(c.a), s_of(c.b)));
        u32 csr = get_fcsr();
        if (r != c.result || cause_of(csr) != c.cause || flags_of(csr) != c.cause) {
            printf("    single op %d rm %u: %08x cause %x, expected %08x cause %x\n", c.o, c.rm, r,
                   cause_of(csr), c.result, c.cause);
            return 1;
        }
    }
    return 0;
}

int test_flags_accumulate()
{
    set_fcsr(RN);
    run_d(DIV, d_of(D_ONE), d_of(D_THREE));
    run_d(DIV, d_of(D_ONE), d_of(D_ZERO));
    run_d(ADD, d_of(D_ONE), d_of(D_ONE));
    u32 csr = get_fcsr();
    // Cause describes the last instruction only; the flags keep every
    // exception since they were last cleared.
    CHECK(cause_of(csr) == 0);
    CHECK(flags_of(csr) == (X_I | X_Z));
    // The condition bit and the flush-to-zero bit are kept as written.
    set_fcsr(FCC0 | (1u << 24) | RP);
    CHECK(get_fcsr() == (FCC0 | (1u << 24) | RP));
    return 0;
}

int to_word(int kind, double d)
{
    int r;
    float t;
    switch (kind) {
    case 0: __asm__ __volatile__("cvt.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(d)); break;
    case 1: __asm__ __volatile__("trunc.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(d)); break;
    case 2: __asm__ __volatile__("round.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(d)); break;
    case 3: __asm__ __volatile__("floor.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(d)); break;
    default: __asm__ __volatile__("ceil.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(d)); break;
    }
    return r;
}

int test_conversions()
{
    struct {
        int kind;
        u32 rm;
        double in;
        int out;
        u32 cause;
    } const rows[] = {
        {0, RN, 2.5, 2, X_I},  {0, RN, 3.5, 4, X_I},   {0, RP, 2.5, 3, X_I},  {0, RM, -2.5, -3, X_I},
        {0, RZ, -2.5, -2, X_I}, {0, RN, 7.0, 7, 0},    {1, RN, -7.9, -7, X_I}, {2, RZ, 3.5, 4, X_I},
        {3, RN, -0.5, -1, X_I}, {4, RN, 0.2, 1, X_I},  {1, RN, 1e10, 0x7fffffff, X_V},
    };
    for (const auto& row : rows) {
        set_fcsr(row.rm);
        int r = to_word(row.kind, row.in);
        u32 csr = get_fcsr();
        if (r != row.out || cause_of(csr) != row.cause) {
            printf("    conversion %d of %d/10: %d cause %x\n", row.kind, (int)(row.in * 10), r, cause_of(csr));
            return 1;
        }
    }

    set_fcsr(RN);
    volatile double third = 1.0 / d_of(D_THREE);
    volatile float narrowed = (float)third;
    CHECK(bits_of((float)narrowed) == 0x3EAAAAAB);
    volatile int seven = -7;
    CHECK(bits_of((double)seven) == 0xC01C000000000000);
    volatile float f = 1.5f;
    CHECK(bits_of((double)f) == 0x3FF8000000000000);
    return 0;
}

// A compare sets a condition code; a branch on it decides.
int cmp_branch(double a, double b)
{
    int r;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "li %0, 0\n\t"
                         "c.lt.d $fcc3, %1, %2\n\t"
                         "bc1f $fcc3, 1f\n\t"
                         " nop\n\t"
                         "li %0, 1\n"
                         "1:\n\t.set pop"
                         : "=&r"(r)
                         : "f"(a), "f"(b));
    return r;
}

int test_compares_and_branches()
{
    set_fcsr(RN);
    volatile double one = 1.0, two = 2.0, nan = d_of(0x7FF0000000000001);
    CHECK(one < two);
    CHECK(!(two < one));
    CHECK(one <= one && one == one && !(one != one));
    // A NaN is unordered with everything, itself included.
    CHECK(!(nan == nan) && !(nan < one) && !(nan > one) && nan != nan);
    CHECK(cmp_branch(1.0, 2.0) == 1);
    CHECK(cmp_branch(2.0, 1.0) == 0);
    // Condition code 3 is FCSR bit 27 (bit 23 is code 0, 25-31 codes 1-7).
    cmp_branch(1.0, 2.0);
    CHECK(get_fcsr() & (1u << 27));
    cmp_branch(2.0, 1.0);
    CHECK(!(get_fcsr() & (1u << 27)));
    // The signalling compare on a NaN raises invalid; the quiet one doesn't.
    set_fcsr(RN);
    int r;
    __asm__ __volatile__("c.lt.d %1, %2\n\tcfc1 %0, $31" : "=r"(r) : "f"((double)nan), "f"(1.0));
    CHECK(cause_of(r) == X_V);
    set_fcsr(RN);
    __asm__ __volatile__("c.olt.d %1, %2\n\tcfc1 %0, $31" : "=r"(r) : "f"((double)nan), "f"(1.0));
    CHECK(cause_of(r) == 0 && !(r & FCC0));
    return 0;
}

// A non-FP instruction in the delay slot of a taken and of an untaken FP
// branch: the kernel runs it on its own before it goes on.
int test_delay_slots()
{
    set_fcsr(RN);
    int taken = 0, count = 0;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "c.eq.d %2, %2\n\t"
                         "bc1t 1f\n\t"
                         " addiu %1, %1, 5\n\t"
                         "b 2f\n\t"
                         " nop\n"
                         "1:\tli %0, 1\n"
                         "2:\n\t.set pop"
                         : "+r"(taken), "+r"(count)
                         : "f"(1.0));
    CHECK(taken == 1 && count == 5);
    taken = 0;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "c.eq.d %2, %3\n\t"
                         "bc1t 1f\n\t"
                         " addiu %1, %1, 7\n\t"
                         "b 2f\n\t"
                         " nop\n"
                         "1:\tli %0, 1\n"
                         "2:\n\t.set pop"
                         : "+r"(taken), "+r"(count)
                         : "f"(1.0), "f"(2.0));
    CHECK(taken == 0 && count == 12);
    // An FP instruction in the delay slot of an ordinary branch.
    double r = 0;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "beq $0, $0, 1f\n\t"
                         " add.d %0, %1, %1\n\t"
                         "nop\n"
                         "1:\n\t.set pop"
                         : "=&f"(r)
                         : "f"(1.5));
    CHECK(bits_of(r) == 0x4008000000000000);
    return 0;
}

int test_enabled_exceptions_raise_sigfpe()
{
    // Invalid enabled: 0/0 ends in SIGFPE.
    int status = in_child([] {
        set_fcsr(enables(X_V));
        volatile double z = 0.0;
        volatile double r = z / z;
        (void)r;
        return 1;
    });
    CHECK(killed_by(status, SIGFPE));
    // Divide by zero enabled.
    status = in_child([] {
        set_fcsr(enables(X_Z));
        volatile double z = 0.0, one = 1.0;
        volatile double r = one / z;
        (void)r;
        return 1;
    });
    CHECK(killed_by(status, SIGFPE));
    // Enables that the operation does not meet change nothing.
    status = in_child([] {
        set_fcsr(enables(X_Z | X_V | X_O));
        volatile double a = 1.0, b = 3.0;
        volatile double r = a / b;
        return bits_of((double)r) == 0x3FD5555555555555 && cause_of(get_fcsr()) == X_I ? 0 : 1;
    });
    CHECK(status == 0);
    return 0;
}

// FP registers and FCSR of a program survive a signal handler that uses
// them, and a child starts with its parent's.
volatile int handler_calls;
volatile u32 handler_saw_used_math;

void clobbering_handler(int, void*, void* sc)
{
    handler_calls = handler_calls + 1;
    handler_saw_used_math = *(volatile u32*)((unsigned long)sc + 0x21c);
    set_fcsr(RM | enables(X_O));
    __asm__ __volatile__("mtc1 $0, $f20\n\tmtc1 $0, $f21\n\tmtc1 $0, $f24" ::: "$f20", "$f21", "$f24");
}

// Leaves invalid enabled and pending in the saved FCSR: the kernel clears
// it on return and sends SIGFPE instead of trapping later.
void pending_handler(int, void*, void* sc)
{
    volatile u32* fcsr = (volatile u32*)((unsigned long)sc + 0x214);
    *fcsr = *fcsr | enables(X_V) | (X_V << 12);
}

int install(int sig, void (*h)(int, void*, void*))
{
    k_sigaction sa;
    sa.sa_flags = 0;
    sa.sa_handler = (void*)h;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

int test_context_across_signals_and_fork()
{
    CHECK(install(SIGUSR1, clobbering_handler) == 0);
    set_fcsr(RP);
    u32 lo = 0, hi = 0, w = 0;
    __asm__ __volatile__("li $8, 0x11223344\n\tmtc1 $8, $f20\n\tli $8, 0x55667788\n\tmtc1 $8, $f21\n\t"
                         "li $8, 0x0badcafe\n\tmtc1 $8, $f24" ::: "$8", "$f20", "$f21", "$f24");
    kill(getpid(), SIGUSR1);
    __asm__ __volatile__("mfc1 %0, $f20\n\tmfc1 %1, $f21\n\tmfc1 %2, $f24" : "=r"(lo), "=r"(hi), "=r"(w));
    CHECK(handler_calls == 1);
    CHECK(handler_saw_used_math == 1);
    CHECK(lo == 0x11223344 && hi == 0x55667788 && w == 0x0badcafe);
    CHECK((get_fcsr() & 0xfff) == RP);

    int status = in_child([] {
        u32 v;
        __asm__ __volatile__("mfc1 %0, $f24" : "=r"(v));
        return v == 0x0badcafe && (get_fcsr() & 3) == RP ? 0 : 1;
    });
    CHECK(status == 0);

    status = in_child([] {
        install(SIGUSR2, pending_handler);
        set_fcsr(RN);
        kill(getpid(), SIGUSR2);
        return 1;
    });
    CHECK(killed_by(status, SIGFPE));
    return 0;
}

struct test_case {
    const char* name;
    int (*fn)();
};

const test_case cases[] = {
    {"double arithmetic", test_double_arithmetic},
    {"single arithmetic", test_single_arithmetic},
    {"flags accumulate", test_flags_accumulate},
    {"conversions", test_conversions},
    {"compares and branches", test_compares_and_branches},
    {"delay slots", test_delay_slots},
    {"enabled exceptions raise SIGFPE", test_enabled_exceptions_raise_sigfpe},
    {"context across signals and fork", test_context_across_signals_and_fork},
};

}  // namespace

int main(int, char**, char**)
{
    int first_failure = 0, failed = 0;
    for (const test_case& c : cases) {
        int status = in_child(c.fn);
        if (status == 0) {
            printf("fp: %s ok\n", c.name);
            continue;
        }
        printf("fp: %s FAILED (status 0x%x)\n", c.name, status);
        failed++;
        if (!first_failure)
            first_failure = wifsignaled(status) ? 200 + wtermsig(status) : wexitstatus(status);
    }
    printf("fp tests: %d failed\n", failed);
    return first_failure;
}
