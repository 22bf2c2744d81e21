// The processor record: what identification and the cache/TLB probes found
// out about each CPU.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <asm/cpu.h>
#include <asm/thread_info.h>

#define NR_CPUS 2

extern "C" {
struct cache_desc {
    u32 way_size;  // bytes per way
    u16 sets;
    u8 ways;
    u8 line_size;  // bytes
    u8 way_bit;    // index bit that selects the way
    u8 flags;
};

#define MIPS_CACHE_NOT_PRESENT 0x00000001

struct cpuinfo_mips {
    u32 delay_loops;
    u32 asid_cache;
    u32 options;
    u32 extensions;
    u32 prid;
    u32 fir;
    u32 cpu_type;
    u32 isa_levels;
    s32 tlb_entries;
    cache_desc icache;
    cache_desc dcache;
    cache_desc scache;
    cache_desc tcache;
    s32 shadow_sets;
    s32 core;
    void* platform_data;
    u32 watch_count;
    u32 watch_usable;
    u16 watch_masks[4];
    u32 kscratch_mask;
} __aligned(128);

extern cpuinfo_mips cpu_data[NR_CPUS];
extern const char* __cpu_name[NR_CPUS];
extern const char* __elf_platform;
extern void (*cpu_wait)(void);
extern int nowait, mips_fpu_disabled, mips_dsp_disabled;

void cpu_probe(void);
void cpu_report(void);
// The type code and name the identification table gives a processor id
// (with the Config register that tells some legacy models apart).
u32 mips_cpu_type_of(u32 prid, u32 config0, const char** name);
void decode_configs(cpuinfo_mips* c);
void check_wait(void);
void check_bugs32(void);
void r4k_wait(void);
void r4k_wait_irqoff(void);
void rm7k_wait_irqoff(void);
void r39xx_wait(void);
void r3081_wait(void);
void au1k_wait(void);
void mips_probe_watch_registers(cpuinfo_mips* c);
void mips_install_watch_registers(void);
void mips_read_watch_registers(void);
void mips_clear_watch_registers(void);
}

static_assert(sizeof(cache_desc) == 12);
static_assert(sizeof(cpuinfo_mips) == 128);

#define current_cpu_data cpu_data[current_thread_info()->cpu]
#define boot_cpu_data cpu_data[0]
#define cpu_name_string() __cpu_name[current_thread_info()->cpu]
