// The kernel virtual range: what vmalloc and the per-CPU vmap blocks share.
#pragma once

#include <drelm/rbtree.h>
#include <drelm/spinlock.h>
#include <drelm/vmalloc.h>
#include <asm/atomic.h>

extern "C" {
extern spinlock_t vmap_area_lock;
extern rwlock_t vmlist_lock;
extern unsigned long vmap_area_pcpu_hole;
extern rb_root vmap_area_root;
extern list_head vmap_area_list;
extern bool vmap_initialized;
}

vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int node, gfp_t gfp_mask);
void __insert_vmap_area(vmap_area* va);
void __free_vmap_area(vmap_area* va);
vmap_area* find_vmap_area(unsigned long addr);
void free_vmap_area_noflush(vmap_area* va);
void free_unmap_vmap_area(vmap_area* va);
void __purge_vmap_area_lazy(unsigned long* start, unsigned long* end, int sync, int force_flush);
void purge_vmap_area_lazy(void);
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, page** pages);
void vunmap_page_range(unsigned long addr, unsigned long end);
void setup_vmalloc_vm(vm_area* vm, vmap_area* va, unsigned long flags, const void* caller);
void insert_vmalloc_vmlist(vm_area* vm);

// Per-CPU vmap blocks.
void vmap_block_queues_init(void);
void purge_fragmented_blocks_allcpus(void);

// /proc/vmallocinfo.
struct seq_operations;
extern "C" const seq_operations vmalloc_op;
