// Extended attributes of ext4 inodes (in the inode's extra space and in one
// shareable block), their name-space handlers, and the inline data and
// inline directories kept in the inode's block area and its "data"
// attribute.
#pragma once

#include "ext4.h"
#include <drelm/xattr.h>

struct fiemap_extent_info;
struct dir_context;

extern "C" {

// Name indexes on disk.
#define EXT4_XATTR_INDEX_USER 1
#define EXT4_XATTR_INDEX_POSIX_ACL_ACCESS 2
#define EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT 3
#define EXT4_XATTR_INDEX_TRUSTED 4
#define EXT4_XATTR_INDEX_LUSTRE 5
#define EXT4_XATTR_INDEX_SECURITY 6
#define EXT4_XATTR_INDEX_SYSTEM 7

// Header of an attribute block.
struct ext4_xattr_header {
    __le32 h_magic;
    __le32 h_refcount;
    __le32 h_blocks;
    __le32 h_hash;
    __le32 h_checksum;
    u32 h_reserved[3];
};
static_assert(sizeof(ext4_xattr_header) == 32);

// Header of the in-inode attribute area.
struct ext4_xattr_ibody_header {
    __le32 h_magic;
};

// One entry; the name follows.
struct ext4_xattr_entry {
    u8 e_name_len;
    u8 e_name_index;
    __le16 e_value_offs;
    __le32 e_value_block;
    __le32 e_value_size;
    __le32 e_hash;
    char e_name[];
};
static_assert(sizeof(ext4_xattr_entry) == 16);

#define EXT4_XATTR_PAD_BITS 2
#define EXT4_XATTR_PAD (1 << EXT4_XATTR_PAD_BITS)
#define EXT4_XATTR_ROUND (EXT4_XATTR_PAD - 1)
#define EXT4_XATTR_LEN(name_len) \
    (((name_len) + EXT4_XATTR_ROUND + sizeof(ext4_xattr_entry)) & ~EXT4_XATTR_ROUND)
#define EXT4_XATTR_NEXT(entry) ((ext4_xattr_entry*)((char*)(entry) + EXT4_XATTR_LEN((entry)->e_name_len)))
#define EXT4_XATTR_SIZE(size) (((size) + EXT4_XATTR_ROUND) & ~EXT4_XATTR_ROUND)
#define IS_LAST_ENTRY(entry) (*(u32*)(entry) == 0)
#define EXT4_XATTR_REFCOUNT_MAX 1024

#define IHDR(inode, raw_inode) \
    ((ext4_xattr_ibody_header*)((char*)(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(inode)->i_extra_isize))
#define IFIRST(hdr) ((ext4_xattr_entry*)((hdr) + 1))
#define BHDR(bh) ((ext4_xattr_header*)((bh)->b_data))
#define BFIRST(bh) ((ext4_xattr_entry*)(BHDR(bh) + 1))
#define ENTRY(ptr) ((ext4_xattr_entry*)(ptr))

// The inline-data attribute: index 7, name "data".
#define EXT4_XATTR_SYSTEM_DATA "data"
#define EXT4_MIN_INLINE_DATA_SIZE ((int)(sizeof(__le32) * EXT4_N_BLOCKS))
#define EXT4_INLINE_DOTDOT_OFFSET 2
#define EXT4_INLINE_DOTDOT_SIZE 4

// A value pointer meaning "this many zero bytes".
extern const char ext4_zero_value[];
#define EXT4_ZERO_XATTR_VALUE ((void*)ext4_zero_value)

// One attribute change or lookup.
struct ext4_xattr_info {
    int name_index;
    const char* name;
    const void* value;
    size_t value_len;
};

// Where a search stands in a list.
struct ext4_xattr_search {
    ext4_xattr_entry* first;
    void* base;
    void* end;
    ext4_xattr_entry* here;
    int not_found;
};

struct ext4_xattr_ibody_search {
    ext4_xattr_search s;
    ext4_iloc iloc;
};

extern const xattr_handler ext4_xattr_user_handler;
extern const xattr_handler ext4_xattr_trusted_handler;
extern const xattr_handler* ext4_xattr_handlers[];
// Handlers by on-disk name index, for listing (indexes 0 to 4).
#define EXT4_XATTR_HANDLER_MAP_SIZE 5
extern const xattr_handler* const ext4_xattr_handler_map[EXT4_XATTR_HANDLER_MAP_SIZE];

// Attributes.
int ext4_xattr_get(inode* i, int name_index, const char* name, void* buffer, size_t buffer_size);
ssize_t ext4_listxattr(dentry* d, char* buffer, size_t size);
int ext4_xattr_set(inode* i, int name_index, const char* name, const void* value, size_t value_len, int flags);
int ext4_xattr_set_handle(handle_t* handle, inode* i, int name_index, const char* name, const void* value,
                          size_t value_len, int flags);
void ext4_xattr_delete_inode(handle_t* handle, inode* i);
void ext4_xattr_put_super(super_block* sb);
int ext4_expand_extra_isize_ea(inode* i, int new_extra_isize, ext4_disk_inode* raw_inode, handle_t* handle);
int ext4_init_xattr(void);
void ext4_exit_xattr(void);
int ext4_xattr_ibody_find(inode* i, ext4_xattr_info* xi, ext4_xattr_ibody_search* is);
int ext4_xattr_ibody_get(inode* i, int name_index, const char* name, void* buffer, size_t buffer_size);
int ext4_xattr_ibody_inline_set(handle_t* handle, inode* i, ext4_xattr_info* xi, ext4_xattr_ibody_search* is);
int ext4_xattr_find_entry(ext4_xattr_entry** pentry, int name_index, const char* name, size_t size,
                          int sorted);
int ext4_xattr_set_entry(ext4_xattr_info* xi, ext4_xattr_search* s);

// Inline data.
int ext4_has_inline_data(inode* i);
bool ext4_may_have_inline_data(inode* i);
int ext4_get_inline_size(inode* i);
int ext4_get_max_inline_size(inode* i);
int ext4_find_inline_data_nolock(inode* i);
int ext4_read_inline_data(inode* i, void* buffer, unsigned int len, ext4_iloc* iloc);
void ext4_write_inline_data(inode* i, ext4_iloc* iloc, void* buffer, loff_t pos, unsigned int len);
int ext4_prepare_inline_data(handle_t* handle, inode* i, unsigned int len);
int ext4_readpage_inline(inode* i, page* pg);
int ext4_try_to_write_inline_data(address_space* mapping, inode* i, loff_t pos, unsigned len, unsigned flags,
                                  page** pagep);
int ext4_write_inline_data_end(inode* i, loff_t pos, unsigned len, unsigned copied, page* pg);
buffer_head* ext4_journalled_write_inline_data(inode* i, unsigned len, page* pg);
int ext4_da_write_inline_data_begin(address_space* mapping, inode* i, loff_t pos, unsigned len,
                                    unsigned flags, page** pagep, void** fsdata);
int ext4_da_write_inline_data_end(inode* i, loff_t pos, unsigned len, unsigned copied, page* pg);
int ext4_destroy_inline_data(handle_t* handle, inode* i);
// Puts inline bytes that writeback took out of the inode back from page 0
// (locked), its delayed block left as it is, when block 0 could not be had.
int ext4_da_restore_inline_data(handle_t* handle, inode* i, page* pg, int inline_size);
int ext4_try_to_evict_inline_data(handle_t* handle, inode* i, int needed);
int ext4_convert_inline_data(inode* i);
void ext4_inline_data_truncate(inode* i, int* has_inline);
int ext4_inline_data_fiemap(inode* i, fiemap_extent_info* fieinfo, int* has_inline);

// Inline directories.
int ext4_try_create_inline_dir(handle_t* handle, inode* parent, inode* i);
buffer_head* ext4_find_inline_entry(inode* dir, const qstr* d_name, ext4_dir_entry_2** res_dir,
                                    int* has_inline_data);
int ext4_try_add_inline_entry(handle_t* handle, dentry* d, inode* i);
int ext4_delete_inline_entry(handle_t* handle, inode* dir, ext4_dir_entry_2* de_del, buffer_head* bh,
                             int* has_inline_data);
int ext4_read_inline_dir(file* filp, void* dirent, filldir_t filldir, int* has_inline_data);
int empty_inline_dir(inode* dir, int* has_inline_data);
buffer_head* ext4_get_first_inline_block(inode* i, ext4_dir_entry_2** parent_de, int* retval);

}  // extern "C"
