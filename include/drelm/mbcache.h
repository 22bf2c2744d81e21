// The metadata block cache: a 32-bit key remembered for blocks of a
// device, so that a filesystem can find the cached blocks that carry a key
// (candidates for sharing one block) and the entry of a given block.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

struct block_device;
struct kmem_cache;

extern "C" {

struct mb_cache {
    list_head c_cache_list;
    const char* c_name;
    atomic_t c_entry_count;
    int c_max_entries;
    int c_bucket_bits;
    kmem_cache* c_entry_cache;
    list_head* c_block_hash;
    list_head* c_index_hash;
};

struct mb_cache_entry {
    list_head e_lru_list;
    mb_cache* e_cache;
    unsigned short e_used;
    unsigned short e_queued;
    block_device* e_bdev;
    u64 e_block;
    list_head e_block_list;
    list_head e_index_list;
    unsigned int e_index_key;
};

mb_cache* mb_cache_create(const char* name, int bucket_bits);
void mb_cache_shrink(block_device* bdev);
void mb_cache_destroy(mb_cache* cache);

mb_cache_entry* mb_cache_entry_alloc(mb_cache* cache, gfp_t gfp_flags);
int mb_cache_entry_insert(mb_cache_entry* ce, block_device* bdev, u64 block, unsigned int key);
void mb_cache_entry_release(mb_cache_entry* ce);
void mb_cache_entry_free(mb_cache_entry* ce);
mb_cache_entry* mb_cache_entry_get(mb_cache* cache, block_device* bdev, u64 block);
mb_cache_entry* mb_cache_entry_find_first(mb_cache* cache, block_device* bdev, unsigned int key);
mb_cache_entry* mb_cache_entry_find_next(mb_cache_entry* prev, block_device* bdev, unsigned int key);

}  // extern "C"
