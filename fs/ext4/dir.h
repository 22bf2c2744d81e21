// What the directory files of ext4 share among themselves: reading
// directory blocks by kind, the hashed index's records, and the name
// records of hash-order directory reading.
#pragma once

#include "ext4.h"

extern "C" {

// What a caller of __ext4_read_dirblock expects the block to be.
enum dirblock_type_t {
    EITHER,  // any kind
    INDEX,   // an index block (the root or a node)
    DIRENT,  // a leaf block of entries
};

buffer_head* __ext4_read_dirblock(inode* dir, ext4_lblk_t block, dirblock_type_t type, unsigned int line);
#define ext4_read_dirblock(dir, block, type) __ext4_read_dirblock((dir), (block), (type), __LINE__)

// Whether names of the directory are looked up through its index.
static inline int is_dx(inode* dir)
{
    return EXT4_HAS_COMPAT_FEATURE(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) &&
           ext4_test_inode_flag(dir, EXT4_INODE_INDEX);
}

// Without the feature the flag means nothing and is dropped.
static inline void ext4_update_dx_flag(inode* dir)
{
    if (!EXT4_HAS_COMPAT_FEATURE(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX))
        ext4_clear_inode_flag(dir, EXT4_INODE_INDEX);
}

static inline int ext4_match(int len, const char* name, ext4_dir_entry_2* de)
{
    if (len != de->name_len)
        return 0;
    if (!de->inode)
        return 0;
    return !memcmp(name, de->name, len);
}

int search_dirblock(buffer_head* bh, inode* dir, const qstr* d_name, unsigned int offset,
                    ext4_dir_entry_2** res_dir);
buffer_head* ext4_append(handle_t* handle, inode* dir, ext4_lblk_t* block);
buffer_head* ext4_find_entry(inode* dir, const qstr* d_name, ext4_dir_entry_2** res_dir, int* inlined);
int add_dirent_to_buf(handle_t* handle, dentry* d, inode* i, ext4_dir_entry_2* de, buffer_head* bh);
int ext4_delete_entry(handle_t* handle, inode* dir, ext4_dir_entry_2* de_del, buffer_head* bh);
void ext4_set_de_type(super_block* sb, ext4_dir_entry_2* de, umode_t mode);

// The hashed index (dx.cpp).
int ext4_dx_csum_verify(inode* dir, ext4_dir_entry_2* dirent);
int ext4_handle_dirty_dx_node(handle_t* handle, inode* dir, buffer_head* bh);
buffer_head* ext4_dx_find_entry(inode* dir, const qstr* d_name, ext4_dir_entry_2** res_dir, int* err);
int ext4_dx_add_entry(handle_t* handle, dentry* d, inode* i);
int make_indexed_dir(handle_t* handle, dentry* d, inode* i, buffer_head* bh);

// One name collected for hash-order reading.
struct fname {
    u32 hash;
    u32 minor_hash;
    rb_node rb_hash;
    fname* next;
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[0];
};

}  // extern "C"
