// 64-bit integer arithmetic in a program of one's own, built as the README
// builds hello.cpp (own_program_test.py): the compiler calls its helpers for
// these, which the runtime must carry.  own_program_test.py checks each
// printed result.
#include "ulib.h"

namespace {

constexpr long long MIN = -0x7fffffffffffffffLL - 1, MAX = 0x7fffffffffffffffLL;
constexpr unsigned long long UMAX = ~0ULL;

const long long sdiv[][2] = {
    {7, 2}, {-7, 2}, {7, -2}, {-7, -2}, {0, 5}, {MAX, 3}, {MIN, 7}, {MIN + 1, -1}, {MIN, MIN}, {-5, MIN},
    {-1000000000000LL, 999}, {123456789012345678LL, -1000000007}, {5, 123456789012LL},
};
const unsigned long long udiv[][2] = {
    {10, 3}, {UMAX, 1}, {UMAX, 0xffffffffULL}, {UMAX, 0x100000000ULL}, {0x8000000000000000ULL, 3},
    {12345, 0x100000000ULL}, {0xfedcba9876543210ULL, 0xfedcba98ULL}, {UMAX, UMAX - 1},
};
const int shifts[] = {0, 1, 31, 32, 33, 63};
const long long muls[][2] = {{0x123456789LL, 0x987654321LL}, {-3, MAX}, {MIN, -1}, {-100000, 100000}};

}  // namespace

int main(int, char**, char**)
{
    int cases = 0;
    for (const auto& c : sdiv) {
        volatile long long a = c[0], b = c[1];
        printf("div64: sdiv %lld %lld = %lld %lld\n", a, b, a / b, a % b);
        cases++;
    }
    for (const auto& c : udiv) {
        volatile unsigned long long a = c[0], b = c[1];
        printf("div64: udiv %llu %llu = %llu %llu\n", a, b, a / b, a % b);
        cases++;
    }
    for (int s : shifts) {
        volatile long long v = (long long)0x8123456789abcdefULL;
        volatile int n = s;
        printf("div64: shift %lld %d = %lld %lld %llu\n", v, n, (long long)((unsigned long long)v << n), v >> n,
               (unsigned long long)v >> n);
        cases++;
    }
    for (const auto& c : muls) {
        volatile long long a = c[0], b = c[1];
        printf("div64: mul %lld %lld = %lld\n", a, b, (long long)((unsigned long long)a * (unsigned long long)b));
        cases++;
    }
    printf("div64: %d cases\n", cases);
    return 0;
}
