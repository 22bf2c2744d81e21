// The Apple partition map: a driver descriptor in sector 0 giving the
// map's block size, then one map entry per block from block 1 on.
#include "check.h"
#include <drelm/string.h>

namespace {

constexpr u16 MAC_DRIVER_MAGIC = 0x4552;     // "ER"
constexpr u16 MAC_PARTITION_MAGIC = 0x504d;  // "PM"
// The entry fields read here: signature, reserved, map count, start and
// block count.
constexpr unsigned int MAC_ENTRY_BYTES = 16;

// Copies the fields of the map entry at a byte position.  A block size
// that is not a multiple of 512 makes entries straddle two sectors, which
// may lie in different pages of the device's cache.
bool read_mac_entry(partition_scan_state* state, unsigned long pos, unsigned char* entry)
{
    for (unsigned int done = 0; done < MAC_ENTRY_BYTES;) {
        unsigned int off = (pos + done) % 512;
        unsigned int len = 512 - off < MAC_ENTRY_BYTES - done ? 512 - off : MAC_ENTRY_BYTES - done;
        dev_sector_handle sect;
        const unsigned char* data = read_part_sector(state, (pos + done) / 512, &sect);
        if (!data)
            return false;
        memcpy(entry + done, data + off, len);
        put_dev_sector(sect);
        done += len;
    }
    return true;
}

}  // namespace

int mac_partition(partition_scan_state* state)
{
    dev_sector_handle sect;
    const unsigned char* md = read_part_sector(state, 0, &sect);
    if (!md)
        return -1;
    if (get_be16(md) != MAC_DRIVER_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    unsigned int secsize = get_be16(md + 2);
    put_dev_sector(sect);

    unsigned char part[MAC_ENTRY_BYTES];
    if (!read_mac_entry(state, secsize, part))
        return -1;
    if (get_be16(part) != MAC_PARTITION_MAGIC)
        return 0;
    u32 blocks_in_map = get_be32(part + 4);
    if (blocks_in_map >= (u32)DISK_MAX_PARTS)
        return 0;
    if ((int)blocks_in_map >= state->limit)
        blocks_in_map = state->limit - 1;

    scan_msg(state, " [mac]");
    const sector_t factor = secsize / 512;
    for (u32 slot = 1; slot <= blocks_in_map; slot++) {
        if (!read_mac_entry(state, (unsigned long)slot * secsize, part))
            return -1;
        if (get_be16(part) != MAC_PARTITION_MAGIC)
            break;
        put_partition(state, slot, get_be32(part + 8) * factor, get_be32(part + 12) * factor);
    }
    scan_msg(state, "\n");
    return 1;
}
