// CPU affinity reverse maps.  Distances: 0 the object's affinity includes
// the CPU; 1 a CPU of the same thread group and 2 of the same core group
// (on this processor the CPU itself); 3 the same memory node (all online
// CPUs).
#include <drelm/cpu_rmap.h>
#include <drelm/errno.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>

namespace {

// Links an interrupt's affinity notifications to one object of a map.
struct irq_glue {
    affinity_notifier notify;
    cpu_rmap* rmap;
    u16 index;
};

void cpu_rmap_release(kref* ref)
{
    cpu_rmap* rmap = container_of(ref, cpu_rmap, refcount);
    kfree(rmap);
}

// c takes the nearest object of the first CPU in mask that is within dist,
// if that is nearer than what c has.
bool cpu_rmap_copy_neigh(cpu_rmap* rmap, unsigned int cpu, const cpumask* mask, u16 dist)
{
    int neigh;
    for_each_cpu(neigh, mask) {
        if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
            rmap->near[cpu].index = rmap->near[neigh].index;
            rmap->near[cpu].dist = dist;
            return true;
        }
    }
    return false;
}

void irq_cpu_rmap_notify(affinity_notifier* notify, const cpumask* mask)
{
    irq_glue* glue = container_of(notify, irq_glue, notify);
    cpu_rmap_update(glue->rmap, glue->index, mask);
}

void irq_cpu_rmap_release(kref* ref)
{
    irq_glue* glue = container_of(ref, irq_glue, notify.kref);
    cpu_rmap_put(glue->rmap);
    kfree(glue);
}

}  // namespace

extern "C" {

// A map needs at least one object for its CPUs to point at; indices are
// 16 bits.
cpu_rmap* alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
    if (size == 0 || size > 0xffff)
        return nullptr;

    size_t obj_offset = ALIGN(offsetof(cpu_rmap, near) + nr_cpu_ids * sizeof(((cpu_rmap*)nullptr)->near[0]), sizeof(void*));
    cpu_rmap* rmap = static_cast<cpu_rmap*>(kzalloc(obj_offset + size * sizeof(void*), flags));
    if (!rmap)
        return nullptr;

    kref_init(&rmap->refcount);
    rmap->obj = reinterpret_cast<void**>(reinterpret_cast<char*>(rmap) + obj_offset);

    // Objects are assigned on a rota until their affinities are known.
    int cpu;
    for_each_possible_cpu(cpu) {
        rmap->near[cpu].index = cpu % size;
        rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
    }
    rmap->size = size;
    return rmap;
}

int cpu_rmap_put(cpu_rmap* rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

int cpu_rmap_add(cpu_rmap* rmap, void* obj)
{
    BUG_ON(rmap->used >= rmap->size);
    u16 index = rmap->used++;
    rmap->obj[index] = obj;
    return index;
}

int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity)
{
    cpumask update_mask = CPU_MASK_NONE;
    int cpu;

    // CPUs for which this object was the nearest must look again.
    for_each_online_cpu(cpu) {
        if (rmap->near[cpu].index == index) {
            rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
            cpumask_set_cpu(cpu, &update_mask);
        }
    }

    // The object's own CPUs are at distance 0; their node must look again.
    for_each_cpu(cpu, affinity) {
        rmap->near[cpu].index = index;
        rmap->near[cpu].dist = 0;
        cpumask_or(&update_mask, &update_mask, cpu_online_mask);
    }

    for_each_cpu(cpu, &update_mask) {
        if (cpu_rmap_copy_neigh(rmap, cpu, cpumask_of(cpu), 1))
            continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, cpumask_of(cpu), 2))
            continue;
        cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
    }
    return 0;
}

// A failed registration leaves no trace in the map: free_irq_cpu_rmap
// skips the cleared slot.
int irq_cpu_rmap_add(cpu_rmap* rmap, int irq)
{
    irq_glue* glue = static_cast<irq_glue*>(kzalloc(sizeof(*glue), GFP_KERNEL));
    if (!glue)
        return -ENOMEM;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->rmap = rmap;
    kref_get(&rmap->refcount);
    glue->index = cpu_rmap_add(rmap, glue);
    int rc = irq_set_affinity_notifier(irq, &glue->notify);
    if (rc) {
        cpu_rmap_put(glue->rmap);
        rmap->obj[glue->index] = nullptr;
        kfree(glue);
    }
    return rc;
}

// The interrupt layer releases each glue, which drops its map reference.
void free_irq_cpu_rmap(cpu_rmap* rmap)
{
    if (!rmap)
        return;
    for (u16 index = 0; index < rmap->used; index++) {
        irq_glue* glue = static_cast<irq_glue*>(rmap->obj[index]);
        if (glue)
            irq_set_affinity_notifier(glue->notify.irq, nullptr);
    }
    cpu_rmap_put(rmap);
}

}  // extern "C"
