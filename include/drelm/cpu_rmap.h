// CPU affinity reverse maps: for each CPU, the nearest of a set of objects
// (typically receive queues and their interrupts), kept current by
// interrupt-affinity notifications.
#pragma once

#include <drelm/cpumask.h>
#include <drelm/gfp.h>
#include <drelm/kref.h>

extern "C" {
struct cpu_rmap {
    kref refcount;  // the creator's and one per interrupt glue
    u16 size;
    u16 used;
    void** obj;
    struct {
        u16 index;
        u16 dist;  // CPU_RMAP_DIST_INF: no known distance
    } near[];
};

#define CPU_RMAP_DIST_INF 0xffff

cpu_rmap* alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(cpu_rmap* rmap);
int cpu_rmap_add(cpu_rmap* rmap, void* obj);
int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity);

int irq_cpu_rmap_add(cpu_rmap* rmap, int irq);
void free_irq_cpu_rmap(cpu_rmap* rmap);
}

static inline u16 cpu_rmap_lookup_index(cpu_rmap* rmap, unsigned int cpu) { return rmap->near[cpu].index; }
static inline void* cpu_rmap_lookup_obj(cpu_rmap* rmap, unsigned int cpu)
{
    return rmap->obj[rmap->near[cpu].index];
}

static inline cpu_rmap* alloc_irq_cpu_rmap(unsigned int size) { return alloc_cpu_rmap(size, GFP_KERNEL); }
