// Extent maps of files for user space (FS_IOC_FIEMAP): the request and
// extent records as user space lays them out, the flags, and the helpers
// filesystems answer the request with.
#pragma once

#include <drelm/types.h>
#include <drelm/buffer_head.h>

struct inode;

extern "C" {

// The request header; the extent array follows it.
struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
};
static_assert(sizeof(fiemap) == 32);

struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56 && __builtin_offsetof(fiemap_extent, fe_flags) == 40);

// The largest extent count whose array still fits in 32 bits.
#define FIEMAP_MAX_EXTENTS (0xFFFFFFFFU / sizeof(fiemap_extent))

// Request flags.
#define FIEMAP_FLAG_SYNC 0x00000001
#define FIEMAP_FLAG_XATTR 0x00000002
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

// Extent flags.
#define FIEMAP_EXTENT_LAST 0x00000001
#define FIEMAP_EXTENT_UNKNOWN 0x00000002
#define FIEMAP_EXTENT_DELALLOC 0x00000004
#define FIEMAP_EXTENT_ENCODED 0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED 0x00000100
#define FIEMAP_EXTENT_DATA_INLINE 0x00000200
#define FIEMAP_EXTENT_DATA_TAIL 0x00000400
#define FIEMAP_EXTENT_UNWRITTEN 0x00000800
#define FIEMAP_EXTENT_MERGED 0x00001000

#define FS_IOC_FIEMAP 0xc020660bU

// What a filesystem's fiemap operation fills.
struct fiemap_extent_info {
    unsigned int fi_flags;
    unsigned int fi_extents_mapped;
    unsigned int fi_extents_max;
    fiemap_extent* fi_extents_start;  // user memory
};

int fiemap_check_flags(fiemap_extent_info* fieinfo, u32 fs_flags);
int fiemap_fill_next_extent(fiemap_extent_info* fieinfo, u64 logical, u64 phys, u64 len, u32 flags);
int __generic_block_fiemap(inode* i, fiemap_extent_info* fieinfo, loff_t start, loff_t len,
                           get_block_t* get_block);
int generic_block_fiemap(inode* i, fiemap_extent_info* fieinfo, u64 start, u64 len, get_block_t* get_block);

}  // extern "C"
