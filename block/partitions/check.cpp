// Reading a disk's partition table: the parsers are tried in a fixed
// order on one scan state, and the first that recognises the disk fills
// its slots.
#include "check.h"
#include <drelm/pagemap.h>
#include <drelm/mm.h>
#include <drelm/gfp.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/ctype.h>
#include <drelm/printk.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <stdarg.h>

// A disk's partition table is read through the page cache and turned into slots of start and size.
// check_partition allocates the scan state, runs the parsers on it and returns the filled state,
// null for no result, or an error pointer. Parsers fetch sectors with read_part_sector, release
// them with put_dev_sector and report finds through put_partition. A returned state belongs to the
// caller, who gives it to free_partitions.
unsigned char* read_dev_sector(block_device* bdev, sector_t n, dev_sector_handle* p)
{
    address_space* mapping = bdev->bd_inode->i_mapping;
    page* pg = read_mapping_page(mapping, (pgoff_t)(n >> (PAGE_SHIFT - 9)), nullptr);
    if (!IS_ERR(pg)) {
        if (!PageError(pg)) {
            p->v = pg;
            // A page holds several sectors, so the low bits of n select one: with 4096-byte pages,
            // sector 13 is in page 1 at offset 5 * 512 = 2560.
            return static_cast<unsigned char*>(page_address(pg)) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
        }
        put_page(pg);
    }
    // A null handle after a failure lets the caller pass it to put_dev_sector regardless.
    p->v = nullptr;
    return nullptr;
}

void put_dev_sector(dev_sector_handle p)
{
    if (p.v)
        put_page(p.v);
}

unsigned char* read_part_sector(partition_scan_state* state, sector_t n, dev_sector_handle* p)
{
    if (n >= get_capacity(state->bdev->bd_disk)) {
        state->access_beyond_eod = true;
        p->v = nullptr;
        return nullptr;
    }
    return read_dev_sector(state->bdev, n, p);
}

void scan_msg(partition_scan_state* state, const char* fmt, ...)
{
    size_t used = strlen(state->pp_buf);
    // Text that does not fit in the page is cut off. The length is found with strlen, which relies
    // on the page having been zeroed at allocation.
    if (used >= PAGE_SIZE - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(state->pp_buf + used, PAGE_SIZE - used, fmt, ap);
    va_end(ap);
}

void put_partition(partition_scan_state* state, int n, sector_t from, sector_t size)
{
    if (n < state->limit) {
        state->parts[n].from = from;
        state->parts[n].size = size;
        scan_msg(state, " %s%d", state->name, n);
    }
}

using parser_fn = int (*)(partition_scan_state*);
// The order matters: a GPT disk also carries a protective MBR, which the msdos parser could take
// for a real table if it ran first.
static constexpr parser_fn check_part[] = {efi_partition, msdos_partition, mac_partition, nullptr};

void free_partitions(partition_scan_state* state)
{
    if (!state)
        return;
    // Also cleans up a half-built state from allocate_partitions, where either buffer may be null.
    kfree(state->parts);
    if (state->pp_buf)
        free_page(reinterpret_cast<unsigned long>(state->pp_buf));
    kfree(state);
}

static partition_scan_state* allocate_partitions(gendisk* hd)
{
    partition_scan_state* state = static_cast<partition_scan_state*>(kzalloc(sizeof(*state), GFP_KERNEL));
    if (!state)
        return nullptr;
    state->limit = disk_max_parts(hd);
    state->parts = static_cast<partition_slot*>(kzalloc(state->limit * sizeof(partition_slot), GFP_KERNEL));
    state->pp_buf = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!state->parts || !state->pp_buf) {
        free_partitions(state);
        return nullptr;
    }
    return state;
}

partition_scan_state* check_partition(gendisk* hd, block_device* bdev)
{
    partition_scan_state* state = allocate_partitions(hd);
    if (!state)
        return nullptr;
    state->bdev = bdev;
    disk_name(hd, 0, state->name);
    scan_msg(state, " %s:", state->name);
    // Partitions of a disk whose name ends in a digit are named with a "p".
    if (isdigit(state->name[strlen(state->name) - 1]))
        strlcpy(state->name, "p", sizeof(state->name));

    int res = 0, err = 0;
    for (int i = 0; !res && check_part[i]; i++) {
        // A parser that gave up may have filled some slots, and these must not show up in the next
        // one's result.
        memset(state->parts, 0, state->limit * sizeof(partition_slot));
        res = check_part[i](state);
        if (res < 0) {
            // Another parser may still recognise the disk.
            err = res;
            res = 0;
        }
    }

    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        free_page(reinterpret_cast<unsigned long>(state->pp_buf));
        // The message has been printed and its page freed; the null keeps free_partitions from
        // freeing it again.
        state->pp_buf = nullptr;
        return state;
    }
    // Takes precedence over a parser's own error, because rescan_partitions reacts to -ENOSPC by
    // trying to unlock hidden capacity and scanning again.
    if (state->access_beyond_eod)
        err = -ENOSPC;
    scan_msg(state, err ? " unable to read partition table\n" : " unknown partition table\n");
    printk(KERN_INFO "%s", state->pp_buf);
    free_partitions(state);
    return err ? static_cast<partition_scan_state*>(ERR_PTR(err)) : nullptr;
}
