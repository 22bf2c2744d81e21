// The extent status cache: per inode, a red-black tree of runs of logical
// blocks known to be written, unwritten, delayed or holes.  Runs that are
// not delayed can be read again from disk, so a shrinker frees them under
// memory pressure, least recently used inode first.
#pragma once

#include "ext4.h"

struct ext4_extent;

extern "C" {

struct extent_status {
    rb_node rb_node;
    ext4_lblk_t es_lblk;
    ext4_lblk_t es_len;
    // Bits 0-59: first physical block; bits 60-63: the status.
    ext4_fsblk_t es_pblk;
};

}  // extern "C"

constexpr ext4_fsblk_t EXTENT_STATUS_WRITTEN = 1ull << 63;
constexpr ext4_fsblk_t EXTENT_STATUS_UNWRITTEN = 1ull << 62;
constexpr ext4_fsblk_t EXTENT_STATUS_DELAYED = 1ull << 61;
constexpr ext4_fsblk_t EXTENT_STATUS_HOLE = 1ull << 60;
constexpr ext4_fsblk_t EXTENT_STATUS_FLAGS = 0xfull << 60;
constexpr ext4_fsblk_t ES_PBLK_MASK = ~EXTENT_STATUS_FLAGS;

static inline ext4_fsblk_t ext4_es_status(const extent_status* es) { return es->es_pblk & EXTENT_STATUS_FLAGS; }
static inline int ext4_es_is_written(const extent_status* es) { return (es->es_pblk & EXTENT_STATUS_WRITTEN) != 0; }
static inline int ext4_es_is_unwritten(const extent_status* es)
{
    return (es->es_pblk & EXTENT_STATUS_UNWRITTEN) != 0;
}
static inline int ext4_es_is_delayed(const extent_status* es) { return (es->es_pblk & EXTENT_STATUS_DELAYED) != 0; }
static inline int ext4_es_is_hole(const extent_status* es) { return (es->es_pblk & EXTENT_STATUS_HOLE) != 0; }
static inline ext4_fsblk_t ext4_es_pblock(const extent_status* es) { return es->es_pblk & ES_PBLK_MASK; }
static inline void ext4_es_store_pblock(extent_status* es, ext4_fsblk_t pb)
{
    es->es_pblk = (pb & ES_PBLK_MASK) | (es->es_pblk & EXTENT_STATUS_FLAGS);
}
static inline void ext4_es_store_status(extent_status* es, ext4_fsblk_t status)
{
    es->es_pblk = (status & EXTENT_STATUS_FLAGS) | (es->es_pblk & ES_PBLK_MASK);
}

extern "C" {

int ext4_init_es(void);
void ext4_exit_es(void);
void ext4_es_init_tree(ext4_es_tree* tree);
void ext4_es_register_shrinker(super_block* sb);
void ext4_es_unregister_shrinker(super_block* sb);
int ext4_es_insert_extent(inode* i, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                          unsigned long long status);
int ext4_es_remove_extent(inode* i, ext4_lblk_t lblk, ext4_lblk_t len);
int ext4_es_lookup_extent(inode* i, ext4_lblk_t lblk, extent_status* es);
void ext4_es_find_delayed_extent(inode* i, ext4_lblk_t lblk, extent_status* es);
int ext4_es_zeroout(inode* i, ext4_extent* ex);
// Caches [lblk, lblk + len) as a hole unless a delayed block lies in it.
int ext4_es_cache_hole(inode* i, ext4_lblk_t lblk, ext4_lblk_t len);
// Inserts [lblk, lblk + len) with status, except that its delayed blocks
// stay delayed, as unwritten.
int ext4_es_insert_keep_delayed(inode* i, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                                unsigned long long status);
void ext4_es_lru_add(inode* i);
void ext4_es_lru_del(inode* i);

}  // extern "C"
