// The lowest address a user mapping may start at.
#include <drelm/init.h>
#include <drelm/mm.h>

extern "C" {
unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr;
}

static void update_mmap_min_addr(void) { mmap_min_addr = dac_mmap_min_addr; }

static int __init init_mmap_min_addr(void)
{
    update_mmap_min_addr();
    return 0;
}
pure_initcall(init_mmap_min_addr);
