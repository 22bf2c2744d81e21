// Static per-CPU variables.  A variable is defined once in the image's
// per-CPU section; each CPU's copy lies at the variable's address plus that
// CPU's offset (__per_cpu_offset), set when the per-CPU areas are built.
// Until then every offset is 0 and all CPUs share the section itself.
#pragma once

#include <drelm/compiler.h>

// Marks a pointer that must go through per_cpu_ptr before use.
#define __percpu

#define PER_CPU_BASE_SECTION ".data..percpu"

#define DEFINE_PER_CPU_SECTION(type, name, sec)                               \
    __section(PER_CPU_BASE_SECTION sec) __typeof__(type) name
#define DECLARE_PER_CPU_SECTION(type, name, sec)                              \
    extern __section(PER_CPU_BASE_SECTION sec) __typeof__(type) name

#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DECLARE_PER_CPU(type, name) DECLARE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name)                             \
    DEFINE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(32)
#define DECLARE_PER_CPU_SHARED_ALIGNED(type, name)                            \
    DECLARE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(32)
#define DEFINE_PER_CPU_ALIGNED(type, name) DEFINE_PER_CPU_SHARED_ALIGNED(type, name)
#define DECLARE_PER_CPU_ALIGNED(type, name) DECLARE_PER_CPU_SHARED_ALIGNED(type, name)
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)                               \
    DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name)                              \
    DECLARE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) DECLARE_PER_CPU_SECTION(type, name, "..read_mostly")

extern "C" {
extern unsigned long __per_cpu_offset[];
extern char __per_cpu_start[], __per_cpu_end[];
}

// A CPU's copy of the object behind a per-CPU pointer.
#define per_cpu_ptr(ptr, cpu)                                                 \
    ((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[(cpu)]))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
