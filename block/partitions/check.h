// The state of one partition-table scan, shared by the table parsers.
#pragma once

#include <drelm/genhd.h>
#include <drelm/blkdev.h>
#include <drelm/fs.h>

struct page;

// One partition number's result.
struct partition_slot {
    sector_t from;
    sector_t size;
    bool has_info;
    partition_meta_info info;
};

struct partition_scan_state {
    block_device* bdev;
    char name[BDEVNAME_SIZE];
    partition_slot* parts;
    int next;
    int limit;
    bool access_beyond_eod;
    char* pp_buf;
};

// A sector read through the block device's page cache: the page stays
// held until put_dev_sector.
struct dev_sector_handle {
    page* v;
};

extern "C" {
unsigned char* read_dev_sector(block_device* bdev, sector_t n, dev_sector_handle* p);
void put_dev_sector(dev_sector_handle p);

// A scan's read: a sector at or past the capacity only marks the scan.
unsigned char* read_part_sector(partition_scan_state* state, sector_t n, dev_sector_handle* p);

// Appends to the scan's message.
void scan_msg(partition_scan_state* state, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Records partition n (below the scan's limit) and names it in the message.
void put_partition(partition_scan_state* state, int n, sector_t from, sector_t size);

partition_scan_state* check_partition(gendisk* hd, block_device* bdev);
void free_partitions(partition_scan_state* state);

// The parsers: 1 recognised, 0 not of their kind, negative on a read error.
int efi_partition(partition_scan_state* state);
int msdos_partition(partition_scan_state* state);
int mac_partition(partition_scan_state* state);
}

// The device's logical block in 512-byte sectors.
static inline unsigned int scan_sector_factor(partition_scan_state* state)
{
    unsigned int f = queue_logical_block_size(bdev_get_queue(state->bdev)) / 512;
    return f ? f : 1;
}

static inline u16 get_le16(const unsigned char* p) { return p[0] | p[1] << 8; }
static inline u32 get_le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static inline u64 get_le64(const unsigned char* p) { return get_le32(p) | (u64)get_le32(p + 4) << 32; }
static inline u16 get_be16(const unsigned char* p) { return p[0] << 8 | p[1]; }
static inline u32 get_be32(const unsigned char* p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
