// Calibrated busy-wait delays.
#include <drelm/kernel.h>

extern "C" {
unsigned long loops_per_jiffy = 4096;

void __delay(unsigned long loops)
{
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n"
        "1:\tbnez\t%0, 1b\n\t"
        " subu\t%0, 1\n\t"
        ".set pop"
        : "=r"(loops)
        : "0"(loops));
}

void __udelay(unsigned long us)
{
    unsigned long lpj = loops_per_jiffy;
    __delay((unsigned long)((((unsigned long long)us * lpj) * 0x418958ull) >> 32));
}

void __ndelay(unsigned long ns)
{
    unsigned long lpj = loops_per_jiffy;
    __delay((unsigned long)((((unsigned long long)ns * lpj) * 5ull) >> 32));
}
}
