// The record of the sysinfo system call.
#pragma once

#include <drelm/types.h>

#define SI_LOAD_SHIFT 16

extern "C" {
struct sysinfo {
    long uptime;              // seconds since boot, time suspended included
    unsigned long loads[3];   // 1, 5 and 15 minute load averages, << SI_LOAD_SHIFT
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    unsigned short procs;     // threads in the system
    unsigned short pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;    // bytes per unit of the memory figures
    char _f[8];
};

int do_sysinfo(struct sysinfo* info);
long sys_sysinfo(struct sysinfo* info);
}

static_assert(sizeof(struct sysinfo) == 64);
static_assert(offsetof(struct sysinfo, procs) == 40 && offsetof(struct sysinfo, totalhigh) == 44 &&
              offsetof(struct sysinfo, mem_unit) == 52);
