// What the extent tree's files share: node capacity, validation, journal
// access to a path level, the checksum of a modified node, and the
// search helpers that mapping and removal reuse.
#pragma once

#include "ext4_extents.h"
#include "ext4_jbd2.h"

// Entries of a tree block (not the root), at any depth.
static inline int ext4_ext_space_block(inode* i)
{
    return (int)((i->i_sb->s_blocksize - sizeof(ext4_extent_header)) / sizeof(ext4_extent));
}

int __ext4_ext_check(const char* function, unsigned int line, inode* i, ext4_extent_header* eh, int depth);
// Checks a tree block read into path[pos] (its parent at pos - 1) once:
// its header and entries, and that none of its entries maps a block of the
// tree itself.  0 or -EIO.
extern "C" int ext4_ext_check_node(const char* function, unsigned int line, inode* i, ext4_ext_path* path,
                                   int pos, buffer_head* bh, int depth);
int ext4_ext_get_access(handle_t* handle, inode* i, ext4_ext_path* path);
ext4_lblk_t ext4_ext_next_leaf_block(ext4_ext_path* path);
ext4_fsblk_t ext4_ext_new_meta_block(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* ex,
                                     int* err, unsigned int flags);
// Makes sure a removal's handle holds `needed` credits; -EAGAIN after a
// restart.
int ext4_ext_truncate_extend_restart(handle_t* handle, inode* i, int needed);

// Whether the block lies in [first, first + len).
static inline bool ext4_in_range(ext4_lblk_t b, ext4_lblk_t first, unsigned int len)
{
    return b >= first && b <= first + len - 1;
}

// Unwritten-extent handling of the mapping (extents_split.cpp).
int ext4_ext_handle_uninitialized_extents(handle_t* handle, inode* i, ext4_map_request* map,
                                          ext4_ext_path* path, int flags, unsigned int allocated,
                                          ext4_fsblk_t newblock);
