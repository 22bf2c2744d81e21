// The extent tree of an ext4 file: its on-disk nodes (root in the inode's
// 60-byte block area, other nodes in whole blocks), the path record that
// every walk fills, and the operations that search, insert, map, split,
// convert and remove extents.
#pragma once

#include "ext4.h"
#include <drelm/fcntl.h>

struct fiemap_extent_info;

extern "C" {

// The tail of a tree block: the node checksum right after the last slot.
struct ext4_extent_tail {
    __le32 et_checksum;
};

// A leaf entry.
struct ext4_extent {
    __le32 ee_block;
    __le16 ee_len;
    __le16 ee_start_hi;
    __le32 ee_start_lo;
};
static_assert(sizeof(ext4_extent) == 12);

// An interior entry.
struct ext4_extent_idx {
    __le32 ei_block;
    __le32 ei_leaf_lo;
    __le16 ei_leaf_hi;
    u16 ei_unused;
};
static_assert(sizeof(ext4_extent_idx) == 12);

// The header of every node.
struct ext4_extent_header {
    __le16 eh_magic;
    __le16 eh_entries;
    __le16 eh_max;
    __le16 eh_depth;
    __le32 eh_generation;
};
static_assert(sizeof(ext4_extent_header) == 12);

#define EXT4_EXT_MAGIC 0xf30a

// One level of a walk from the root (element 0) to the leaf.
struct ext4_ext_path {
    ext4_fsblk_t p_block;
    u16 p_depth;
    ext4_extent* p_ext;
    ext4_extent_idx* p_idx;
    ext4_extent_header* p_hdr;
    buffer_head* p_bh;
};

}  // extern "C"

// Length encoding: up to 32768 written blocks; above that an unwritten
// extent of ee_len - 32768 blocks.
constexpr unsigned EXT_INIT_MAX_LEN = 1u << 15;
constexpr unsigned EXT_UNINIT_MAX_LEN = EXT_INIT_MAX_LEN - 1;
constexpr ext4_lblk_t EXT_MAX_BLOCKS = 0xffffffffu;
// End of the tree when removing up to the end of the file.
constexpr ext4_lblk_t EXT_TRUNCATE_END = EXT_MAX_BLOCKS - 1;

// Split flags of the unwritten-extent code.
#define EXT4_EXT_MAY_ZEROOUT 0x1
#define EXT4_EXT_MARK_UNINIT1 0x2
#define EXT4_EXT_MARK_UNINIT2 0x4
#define EXT4_EXT_DATA_VALID1 0x8
#define EXT4_EXT_DATA_VALID2 0x10

#define EXT_FIRST_EXTENT(hdr) ((ext4_extent*)(((char*)(hdr)) + sizeof(ext4_extent_header)))
#define EXT_FIRST_INDEX(hdr) ((ext4_extent_idx*)(((char*)(hdr)) + sizeof(ext4_extent_header)))
#define EXT_HAS_FREE_INDEX(path) (le16_to_cpu((path)->p_hdr->eh_entries) < le16_to_cpu((path)->p_hdr->eh_max))
#define EXT_LAST_EXTENT(hdr) (EXT_FIRST_EXTENT(hdr) + le16_to_cpu((hdr)->eh_entries) - 1)
#define EXT_LAST_INDEX(hdr) (EXT_FIRST_INDEX(hdr) + le16_to_cpu((hdr)->eh_entries) - 1)
#define EXT_MAX_EXTENT(hdr) (EXT_FIRST_EXTENT(hdr) + le16_to_cpu((hdr)->eh_max) - 1)
#define EXT_MAX_INDEX(hdr) (EXT_FIRST_INDEX(hdr) + le16_to_cpu((hdr)->eh_max) - 1)

// Entries of the root, which fills the inode's block area after its header.
constexpr int EXT4_EXT_ROOT_ENTRIES =
    (int)((sizeof(ext4_incore_inode::i_data) - sizeof(ext4_extent_header)) / sizeof(ext4_extent));
static_assert(EXT4_EXT_ROOT_ENTRIES == 4);

static inline ext4_extent_header* ext_inode_hdr(inode* i) { return (ext4_extent_header*)EXT4_I(i)->i_data; }
static inline ext4_extent_header* ext_block_hdr(buffer_head* bh) { return (ext4_extent_header*)bh->b_data; }
static inline u16 ext_depth(inode* i) { return le16_to_cpu(ext_inode_hdr(i)->eh_depth); }

static inline ext4_extent_tail* find_ext4_extent_tail(ext4_extent_header* eh)
{
    return (ext4_extent_tail*)(((char*)eh) + sizeof(ext4_extent_header) +
                               sizeof(ext4_extent) * le16_to_cpu(eh->eh_max));
}

static inline void ext4_ext_mark_uninitialized(ext4_extent* ext)
{
    ext->ee_len = cpu_to_le16(le16_to_cpu(ext->ee_len) | EXT_INIT_MAX_LEN);
}
static inline int ext4_ext_is_uninitialized(const ext4_extent* ext)
{
    return le16_to_cpu(ext->ee_len) > EXT_INIT_MAX_LEN;
}
static inline int ext4_ext_get_actual_len(const ext4_extent* ext)
{
    unsigned len = le16_to_cpu(ext->ee_len);
    return len <= EXT_INIT_MAX_LEN ? (int)len : (int)(len - EXT_INIT_MAX_LEN);
}
static inline void ext4_ext_mark_initialized(ext4_extent* ext)
{
    ext->ee_len = cpu_to_le16(ext4_ext_get_actual_len(ext));
}

static inline ext4_fsblk_t ext4_ext_pblock(const ext4_extent* ex)
{
    return le32_to_cpu(ex->ee_start_lo) | ((ext4_fsblk_t)le16_to_cpu(ex->ee_start_hi) << 32);
}
static inline ext4_fsblk_t ext4_idx_pblock(const ext4_extent_idx* ix)
{
    return le32_to_cpu(ix->ei_leaf_lo) | ((ext4_fsblk_t)le16_to_cpu(ix->ei_leaf_hi) << 32);
}
static inline void ext4_ext_store_pblock(ext4_extent* ex, ext4_fsblk_t pb)
{
    ex->ee_start_lo = cpu_to_le32((u32)pb);
    ex->ee_start_hi = cpu_to_le16((u16)(pb >> 32));
}
static inline void ext4_idx_store_pblock(ext4_extent_idx* ix, ext4_fsblk_t pb)
{
    ix->ei_leaf_lo = cpu_to_le32((u32)pb);
    ix->ei_leaf_hi = cpu_to_le16((u16)(pb >> 32));
}

extern "C" {

// Format, validation and checksum.
int ext4_ext_tree_init(handle_t* handle, inode* i);
int ext4_ext_check_inode(inode* i);
int __ext4_ext_check_block(const char* function, unsigned int line, inode* i, ext4_extent_header* eh,
                           int depth, buffer_head* bh);
u32 ext4_extent_block_csum(inode* i, ext4_extent_header* eh);
int __ext4_ext_dirty(const char* where, unsigned int line, handle_t* handle, inode* i, ext4_ext_path* path);

// Search, insertion and merging.
ext4_ext_path* ext4_ext_find_extent(inode* i, ext4_lblk_t block, ext4_ext_path* path);
void ext4_ext_drop_refs(ext4_ext_path* path);
int ext4_ext_insert_extent(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* newext, int flag);
ext4_lblk_t ext4_ext_next_allocated_block(ext4_ext_path* path);
ext4_fsblk_t ext4_ext_find_goal(inode* i, ext4_ext_path* path, ext4_lblk_t block);
int ext4_can_extents_be_merged(inode* i, ext4_extent* ex1, ext4_extent* ex2);
void ext4_ext_try_to_merge(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* ex);
int ext4_ext_correct_indexes(handle_t* handle, inode* i, ext4_ext_path* path);
int ext4_ext_calc_metadata_amount(inode* i, ext4_lblk_t lblock);
int ext4_ext_calc_credits_for_single_extent(inode* i, int nrblocks, ext4_ext_path* path);
int ext4_ext_index_trans_blocks(inode* i, int nrblocks, int chunk);
void ext4_ext_init(super_block* sb);
void ext4_ext_release(super_block* sb);

// Block mapping.
int ext4_ext_map_blocks(handle_t* handle, inode* i, ext4_map_request* map, int flags);
int check_eofblocks_fl(handle_t* handle, inode* i, ext4_lblk_t lblk, ext4_ext_path* path, unsigned int len);
int ext4_find_delalloc_range(inode* i, ext4_lblk_t lblk_start, ext4_lblk_t lblk_end);
int ext4_find_delalloc_cluster(inode* i, ext4_lblk_t lblk);
// The clusters of a mapped range whose delayed reservation it consumed.
unsigned int get_reserved_cluster_alloc(inode* i, ext4_lblk_t lblk_start, unsigned int num_blks);

// Removal: truncate and hole punching.
int ext4_ext_remove_space(inode* i, ext4_lblk_t start, ext4_lblk_t end);
// failed_write: only the written blocks past the size go.
void ext4_ext_truncate(inode* i, bool failed_write);
int ext4_ext_punch_hole(file* f, loff_t offset, loff_t length);

// Preallocation, unwritten conversion and extent reports.
long ext4_fallocate(file* f, int mode, loff_t offset, loff_t len);
int ext4_convert_unwritten_extents(inode* i, loff_t offset, ssize_t len);
int ext4_fiemap(inode* i, fiemap_extent_info* fieinfo, u64 start, u64 len);

// Splitting and converting unwritten extents.
int ext4_split_extent_at(handle_t* handle, inode* i, ext4_ext_path* path, ext4_lblk_t split, int split_flag,
                         int flags);
int ext4_ext_zeroout(inode* i, ext4_extent* ex);

}  // extern "C"

#define ext4_ext_dirty(handle, inode, path) __ext4_ext_dirty(__func__, __LINE__, (handle), (inode), (path))

// Frees a path built by ext4_ext_find_extent, with its buffers.
void ext4_ext_free_path(ext4_ext_path* path);

// Owns a path of ext4_ext_find_extent (or its error): the buffers and the
// array go at the end of the scope unless handed on with release().
struct ext4_ext_free_path_fn {
    void operator()(ext4_ext_path* path) const { ext4_ext_free_path(path); }
};
using ext4_ext_path_ref = unique_holder<ext4_ext_path, ext4_ext_free_path_fn>;
static_assert(is_scope_holder_v<ext4_ext_path_ref> && sizeof(ext4_ext_path_ref) == sizeof(void*));
