// Restarting the SoC through its reset registers.
#include <asm/io.h>
#include <drelm/kernel.h>

#define QRNL_RESET_CONTROL 0x10404008
#define QRNL_SOFTWARE_RESET 0x10404014

static void set_and_read_back(unsigned long phys, u32 bits)
{
    volatile u32* reg = (volatile u32*)KSEG1ADDR(phys);
    *reg = *reg | bits;
    (void)*reg;
}

extern "C" __noreturn void qrnl_machine_restart(char*)
{
    set_and_read_back(QRNL_RESET_CONTROL, 1u << 3);
    set_and_read_back(QRNL_SOFTWARE_RESET, 1u << 31);
    for (;;)
        ;
}

extern "C" __noreturn void machine_restart(char* command)
{
    qrnl_machine_restart(command);
}
