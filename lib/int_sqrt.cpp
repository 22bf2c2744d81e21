// Integer square root.
#include <drelm/math.h>

extern "C" unsigned long int_sqrt(unsigned long x)
{
    if (x <= 1)
        return x;
    unsigned long y = 0;
    for (unsigned long m = 1UL << 30; m != 0; m >>= 2) {
        unsigned long b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
    }
    return y;
}
