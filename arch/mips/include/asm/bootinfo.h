// The boot memory map: the physical ranges the firmware and the boot
// options describe, before the allocators take over.
#pragma once

#include <drelm/types.h>

#define BOOT_MEM_MAP_MAX 32
#define BOOT_MEM_RAM 1
#define BOOT_MEM_ROM_DATA 2
#define BOOT_MEM_RESERVED 3
#define BOOT_MEM_INIT_RAM 4

extern "C" {
struct boot_mem_map_entry {
    phys_addr_t addr;
    phys_addr_t size;
    long type;
};

struct boot_mem_map {
    int nr_map;
    boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

extern struct boot_mem_map boot_mem_map;

void add_memory_region(phys_addr_t start, phys_addr_t size, long type);
void arch_mem_addpart(phys_addr_t start, phys_addr_t end, int type);
void print_memory_map(void);

// The platform's part of the boot memory set-up: frees a usable RAM range
// to the boot allocator, keeping the reserved (qmem) regions out of it.
void qrnl_free_bootmem(unsigned long start, unsigned long size);
// Maps upper memory (physical 0x20000000) through a wired TLB entry.
void qrnl_upper_tlb_setup(void);

// The platform's part of start-up (arch/mips/qrnlstb): the firmware and
// its environment, the early console, the memory map and the hooks.
void prom_init(void);
void prom_free_prom_memory(void);
void setup_early_printk(void);
void plat_mem_setup(void);

extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
}
