// What the block allocator's files share: bit helpers over the in-core
// bitmap and buddy blocks, the statistics caches, and the operations one
// part of the allocator calls in another.
#pragma once

#include "mballoc.h"
#include "ext4_jbd2.h"
#include <drelm/bitops.h>
#include <drelm/pagemap.h>
#include <drelm/swap.h>

struct kmem_cache;

extern "C" {
extern kmem_cache* ext4_pspace_cachep;
extern kmem_cache* ext4_ac_cachep;
extern kmem_cache* ext4_free_data_cachep;
}

// Bits of the in-core bitmap and buddy blocks: bit n is bit n % 32 of
// word n / 32, little-endian as on disk.
static inline int mb_test_bit(int bit, const void* addr)
{
    return test_bit(bit, static_cast<const unsigned long*>(addr));
}
static inline void mb_set_bit(int bit, void* addr) { __set_bit(bit, static_cast<unsigned long*>(addr)); }
static inline void mb_clear_bit(int bit, void* addr) { __clear_bit(bit, static_cast<unsigned long*>(addr)); }
static inline int mb_find_next_zero_bit(const void* addr, int max, int start)
{
    return (int)find_next_zero_bit(static_cast<const unsigned long*>(addr), max, start);
}
static inline int mb_find_next_bit(const void* addr, int max, int start)
{
    return (int)find_next_bit(static_cast<const unsigned long*>(addr), max, start);
}

// The first physical block of a cluster offset in a group.
static inline ext4_fsblk_t ext4_grp_offs_to_block(super_block* sb, const ext4_group_extent* fex)
{
    return ext4_group_first_block_no(sb, fex->fe_group) + ((ext4_fsblk_t)fex->fe_start << EXT4_SB(sb)->s_cluster_bits);
}

static inline ext4_group_t ext4_get_groups_count(super_block* sb)
{
    ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;
    smp_rmb();
    return ngroups;
}

extern "C" {

// Buddy data (mballoc_buddy.cpp).
void* mb_find_buddy(ext4_loaded_buddy* e4b, int order, int* max);
int mb_find_order_for_block(ext4_loaded_buddy* e4b, int block);
int mb_find_extent(ext4_loaded_buddy* e4b, int block, int needed, ext4_group_extent* ex);
int mb_mark_used(ext4_loaded_buddy* e4b, ext4_group_extent* ex);
void mb_free_blocks(inode* i, ext4_loaded_buddy* e4b, int first, int count);
void ext4_mb_generate_buddy(super_block* sb, void* buddy, void* bitmap, ext4_group_t group);
void ext4_mb_generate_from_pa(super_block* sb, void* bitmap, ext4_group_t group);
int ext4_mb_init_cache(page* pg, char* incore);
kmem_cache* ext4_groupinfo_cache(int blocksize_bits);
int ext4_groupinfo_create_slab(size_t size);
void ext4_groupinfo_destroy_slabs(void);

// Requests and search (mballoc.cpp, mballoc_search.cpp).
int ext4_mb_regular_allocator(ext4_allocation_context* ac);
void ext4_mb_normalize_request(ext4_allocation_context* ac, ext4_alloc_request* ar);
void ext4_mb_use_best_found(ext4_allocation_context* ac, ext4_loaded_buddy* e4b);

// Preallocations (mballoc_pa.cpp).
int ext4_mb_use_preallocated(ext4_allocation_context* ac);
void ext4_mb_new_preallocation(ext4_allocation_context* ac);
void ext4_mb_put_pa(ext4_allocation_context* ac, super_block* sb, ext4_prealloc_space* pa);
void ext4_mb_release_context_pa(ext4_allocation_context* ac);
int ext4_mb_discard_group_preallocations(super_block* sb, ext4_group_t group, int needed);

// Freeing (mballoc_free.cpp).
void ext4_free_data_callback(super_block* sb, ext4_journal_cb_entry* jce, int rc);

}  // extern "C"
