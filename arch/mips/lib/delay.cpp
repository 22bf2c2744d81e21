// Calibrated busy-wait delays on the local CPU.
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <drelm/kernel.h>

extern "C" {
unsigned long loops_per_jiffy = 4096;

// Two instructions per iteration, which is what the calibration measures;
// it runs loops + 1 times.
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

// Until the calibration has filled the CPU record, the boot value of the
// loops per tick stands in, so that early delays are not zero.
static unsigned long delay_loops(void)
{
    unsigned long lpj = current_cpu_data.delay_loops;
    return lpj ? lpj : loops_per_jiffy;
}

void __udelay(unsigned long us) { __delay(mips_udelay_loops(us, delay_loops())); }

void __ndelay(unsigned long ns) { __delay(mips_ndelay_loops(ns, delay_loops())); }
}
