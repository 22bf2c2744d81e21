// A block-stored file for the page-I/O tests: one inode of a pseudo
// filesystem whose blocks live on a RAM test disk, mapped by a table that
// the test sets up (holes, runs, allocation on create, failures,
// boundaries).
#pragma once

#include "../block/ramdisk.h"
#include <drelm/buffer_head.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>

constexpr sector_t BLOCKFS_HOLE = ~(sector_t)0;
constexpr int BLOCKFS_MAX_BLOCKS = 256;

struct blockfs {
    ramdisk rd;
    block_device* bdev;
    inode* ino;
    // File block -> disk block (in file blocks of the disk), or a hole.
    sector_t map[BLOCKFS_MAX_BLOCKS];
    // Next disk block handed out when a hole is written.
    sector_t next_alloc;
    // The file block whose mapping fails, with the error.
    sector_t fail_block;
    int fail_err;
    // The file block whose mapping ends with the boundary state.
    sector_t boundary_block;
    // Mappings may return runs of contiguous blocks.
    bool extents;
    unsigned get_block_calls;
    // Bytes zeroed so far, advanced by allocations (for cont_write_begin).
    loff_t zeroed_to;
};

// A file of `size` bytes with blocks of 1 << blkbits on a disk of
// `disk_sectors`; the map starts with holes everywhere.
int blockfs_create(blockfs* fs, sector_t disk_sectors, unsigned blkbits, loff_t size, const char* name);
void blockfs_destroy(blockfs* fs);
int blockfs_get_block(inode* i, sector_t iblock, buffer_head* bh, int create);
// Maps file blocks [first, first + n) to disk blocks from `disk`.
void blockfs_map(blockfs* fs, sector_t first, unsigned n, sector_t disk);
// Fills the disk with a pattern of the byte offset.
void blockfs_fill_disk(blockfs* fs);
unsigned char blockfs_pattern(unsigned long offset);
// A locked, referenced page of the file, created if needed.
page* blockfs_page(blockfs* fs, pgoff_t index);
