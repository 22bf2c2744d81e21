// The record of the sysinfo system call.
#pragma once

#include <drelm/types.h>

#define SI_LOAD_SHIFT 16

extern "C" {
struct sysinfo {
    s32 uptime;           // seconds since boot, time suspended included
    u32 loads[3];         // 1, 5 and 15 minute load averages, << SI_LOAD_SHIFT
    u32 totalram;
    u32 freeram;
    u32 sharedram;
    u32 bufferram;
    u32 totalswap;
    u32 freeswap;
    u16 procs;            // threads in the system
    u16 pad;
    u32 totalhigh;
    u32 freehigh;
    u32 mem_unit;         // bytes per unit of the memory figures
    char _f[8];
};

int do_sysinfo(struct sysinfo* info);
long sys_sysinfo(struct sysinfo* info);
}

static_assert(sizeof(struct sysinfo) == 64);
static_assert(offsetof(struct sysinfo, procs) == 40 && offsetof(struct sysinfo, totalhigh) == 44 &&
              offsetof(struct sysinfo, mem_unit) == 52);
