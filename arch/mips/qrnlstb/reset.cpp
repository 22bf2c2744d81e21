// Restart, halt and power-off of the SoC.
#include <asm/delay.h>
#include <asm/io.h>
#include <drelm/kernel.h>
#include <asm/smp-ops.h>
#include <asm/qrnlstb.h>
#include <drelm/reboot.h>
#include <drelm/smp.h>

#define QRNL_RESET_CONTROL 0x10404008
#define QRNL_SOFTWARE_RESET 0x10404014

extern "C" {

// The platform's hooks, installed by plat_mem_setup.  They start out set
// as well, so that a restart requested before the platform set-up (a test
// image ending early) still resets the chip.
void (*_machine_restart)(char* command) = qrnl_machine_restart;
void (*_machine_halt)(void) = qrnl_machine_halt;
void (*pm_power_off)(void) = qrnl_machine_halt;
}

static void set_and_read_back(unsigned long phys, u32 bits)
{
    volatile u32* reg = (volatile u32*)KSEG1ADDR(phys);
    *reg = *reg | bits;
    (void)*reg;
}

extern "C" void qrnl_machine_restart(char*)
{
    smp_send_stop();
    __udelay(10);
    set_and_read_back(QRNL_RESET_CONTROL, 1u << 3);
    set_and_read_back(QRNL_SOFTWARE_RESET, 1u << 31);
    for (;;)
        ;
}

extern "C" void qrnl_machine_halt(void)
{
    for (;;)
        ;
}

extern "C" void machine_restart(char* command)
{
    if (_machine_restart)
        _machine_restart(command);
}

extern "C" void machine_halt(void)
{
    if (_machine_halt)
        _machine_halt();
}

extern "C" void machine_power_off(void)
{
    if (pm_power_off)
        pm_power_off();
}
