// Greatest common divisor and least common multiple.
#include <drelm/gcd.h>

extern "C" {

unsigned long gcd(unsigned long a, unsigned long b)
{
    if (a < b) {
        unsigned long t = a;
        a = b;
        b = t;
    }
    if (!b)
        return a;
    unsigned long r;
    while ((r = a % b) != 0) {
        a = b;
        b = r;
    }
    return b;
}

// The product is taken modulo 2^32, as callers with small operands expect.
unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a * b) / gcd(a, b);
    return b ? b : a;
}

}  // extern "C"
