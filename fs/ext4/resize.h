// Online growth of a mounted ext4 volume: the request records, the batch
// of new groups and the entry points of resize.cpp and resize_groups.cpp.
#pragma once

#include "ext4.h"

// A group the caller describes (the add-group request, 40 bytes).
struct ext4_new_group_input {
    u32 group;
    u32 pad;
    u64 block_bitmap;
    u64 inode_bitmap;
    u64 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    u16 unused;
};
static_assert(sizeof(ext4_new_group_input) == 40, "add-group request layout");

// One new group: where its bitmaps and table go and its free blocks.
struct ext4_new_group_rec {
    u32 group;
    u64 block_bitmap;
    u64 inode_bitmap;
    u64 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    u16 unused;
    u32 free_blocks_count;
};

// Groups added together: never more than one flex group.
struct ext4_flex_batch {
    unsigned int count;
    ext4_new_group_rec* groups;
    u16* bg_flags;
};

extern "C" {
// resize.cpp
unsigned long ext4_group_overhead_blocks(super_block* sb, ext4_group_t group);
int ext4_resize_begin(super_block* sb);
void ext4_resize_end(super_block* sb);
int ext4_group_add(super_block* sb, const ext4_new_group_input* in);
int ext4_group_extend_no_check(super_block* sb, ext4_fsblk_t o_blocks_count, ext4_grpblk_t add);
int ext4_group_extend(super_block* sb, ext4_disk_super* es, ext4_fsblk_t n_blocks_count);
int ext4_resize_fs(super_block* sb, ext4_fsblk_t n_blocks_count);

// resize_groups.cpp
int ext4_flex_group_add(super_block* sb, inode* resize_inode, ext4_flex_batch* batch);
void update_backups(super_block* sb, ext4_fsblk_t blk, char* data, int size, int meta_bg);
void ext4_publish_group_desc(super_block* sb, buffer_head** n_group_desc, unsigned long gdb_num, buffer_head* gdb_bh);
}
