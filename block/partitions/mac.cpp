// The Apple partition map: a driver descriptor in sector 0 giving the
// map's block size, then one map entry per block from block 1 on.
#include "check.h"

namespace {

constexpr u16 MAC_DRIVER_MAGIC = 0x4552;     // "ER"
constexpr u16 MAC_PARTITION_MAGIC = 0x504d;  // "PM"
// The entry fields read here: signature, reserved, map count, start and
// block count.
constexpr unsigned int MAC_ENTRY_BYTES = 16;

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

    // An entry straddling two sectors cannot be read from one.
    if (secsize % 512 + MAC_ENTRY_BYTES > 512)
        return 0;
    const unsigned char* data = read_part_sector(state, secsize / 512, &sect);
    if (!data)
        return -1;
    const unsigned char* part = data + secsize % 512;
    if (get_be16(part) != MAC_PARTITION_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 blocks_in_map = get_be32(part + 4);
    if (blocks_in_map >= (u32)DISK_MAX_PARTS) {
        put_dev_sector(sect);
        return 0;
    }
    if ((int)blocks_in_map >= state->limit)
        blocks_in_map = state->limit - 1;

    scan_msg(state, " [mac]");
    const sector_t factor = secsize / 512;
    for (u32 slot = 1; slot <= blocks_in_map; slot++) {
        unsigned long pos = slot * secsize;
        put_dev_sector(sect);
        data = read_part_sector(state, pos / 512, &sect);
        if (!data)
            return -1;
        part = data + pos % 512;
        if (get_be16(part) != MAC_PARTITION_MAGIC)
            break;
        put_partition(state, slot, get_be32(part + 8) * factor, get_be32(part + 12) * factor);
    }
    put_dev_sector(sect);
    scan_msg(state, "\n");
    return 1;
}
