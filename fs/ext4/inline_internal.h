// What inline data and inline directories share besides the public calls
// of xattr.h.
#pragma once

#include "xattr.h"

extern "C" {

// The largest value the "data" attribute could take in the inode now.
int ext4_get_max_inline_value_size(inode* i, ext4_iloc* iloc);
// Where the attribute-value run of inline data lies in the inode's buffer.
void* ext4_get_inline_xattr_pos(inode* i, ext4_iloc* iloc);
// Grows the inline capacity to len bytes (attribute semaphore held).
int ext4_update_inline_data(handle_t* handle, inode* i, unsigned int len);
// Moves inline data to a block of its own (attribute semaphore held).
int ext4_convert_inline_data_nolock(handle_t* handle, inode* i, ext4_iloc* iloc);
// Builds the first block of a directory converted from inline storage.
int ext4_finish_convert_inline_dir(handle_t* handle, inode* i, buffer_head* dir_block, void* buf,
                                   int inline_size);

}  // extern "C"
