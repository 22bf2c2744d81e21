// The master boot record: four primary entries and a chain of extended
// boot records holding the logical partitions, numbered from 5.
#include "check.h"
#include <drelm/string.h>
#include <drelm/sprintf.h>

namespace {

constexpr unsigned int MBR_TABLE = 446;
constexpr unsigned int MBR_DISKSIG = 440;
constexpr unsigned int ENTRY_SIZE = 16;

enum : unsigned char {
    DOS_EXTENDED = 0x05,
    WIN98_EXTENDED = 0x0f,
    DM6_PARTITION = 0x54,
    EZD_PARTITION = 0x55,
    DRELM_SWAP = 0x82,
    DRELM_DATA = 0x83,
    DRELM_LVM = 0x8e,
    DRELM_RAID = 0xfd,
    EFI_PMBR_OSTYPE = 0xee,
};

// One 16-byte entry of a boot record.
struct mbr_entry {
    const unsigned char* raw;
    unsigned char boot_ind() const { return raw[0]; }
    unsigned char type() const { return raw[4]; }
    u32 start() const { return get_le32(raw + 8); }
    u32 size() const { return get_le32(raw + 12); }
};

mbr_entry entry(const unsigned char* sector, int i) { return {sector + MBR_TABLE + i * ENTRY_SIZE}; }

bool is_extended(unsigned char type) { return (type & 0x7f) == DOS_EXTENDED || type == WIN98_EXTENDED; }

bool magic_present(const unsigned char* sector) { return sector[510] == 0x55 && sector[511] == 0xaa; }

// An AIX disk carries its own label and no table of ours, unless one of
// our types shows that the label is stale.
bool aix_magic_present(partition_scan_state* state, const unsigned char* p)
{
    if (!(p[0] == 0xc9 && p[1] == 0xc2 && p[2] == 0xd4 && p[3] == 0xc1))
        return false;
    for (int i = 0; i < 4; i++) {
        unsigned char t = entry(p, i).type();
        if (t == DRELM_SWAP || t == DRELM_RAID || t == DRELM_DATA || t == DRELM_LVM || is_extended(t))
            return false;
    }
    bool ret = false;
    dev_sector_handle sect;
    if (const unsigned char* d = read_part_sector(state, 7, &sect)) {
        ret = d[0] == '_' && d[1] == 'L' && d[2] == 'V' && d[3] == 'M';
        put_dev_sector(sect);
    }
    return ret;
}

bool fat_valid_media(unsigned char media) { return media >= 0xf8 || media == 0xf0; }

void set_info(partition_scan_state* state, int slot, u32 disksig)
{
    if (slot >= state->limit)
        return;
    partition_meta_info* info = &state->parts[slot].info;
    snprintf(info->uuid, sizeof(info->uuid), "%08x-%02x", disksig, slot);
    info->volname[0] = 0;
    state->parts[slot].has_info = true;
}

// Walks the extended boot records of one extended partition; a read error
// ends the chain and keeps what was found.
void parse_extended(partition_scan_state* state, sector_t first_sector, sector_t first_size, u32 disksig)
{
    const sector_t factor = scan_sector_factor(state);
    sector_t this_sector = first_sector;
    sector_t this_size = first_size;
    int loopct = 0;

    for (;;) {
        // A chain that loops back on itself ends after 100 empty links.
        if (++loopct > 100 || state->next >= state->limit)
            return;
        dev_sector_handle sect;
        const unsigned char* data = read_part_sector(state, this_sector, &sect);
        if (!data)
            return;
        if (!magic_present(data)) {
            put_dev_sector(sect);
            return;
        }

        // The data partitions first; the third and fourth entries are only
        // believed when they lie inside the extended partition.
        for (int i = 0; i < 4; i++) {
            mbr_entry p = entry(data, i);
            if (!p.size() || is_extended(p.type()))
                continue;
            sector_t offs = (sector_t)p.start() * factor;
            sector_t size = (sector_t)p.size() * factor;
            sector_t next = this_sector + offs;
            // Differences rather than sums: nothing here can wrap.
            if (i >= 2) {
                if (offs > this_size || size > this_size - offs || next < first_sector ||
                    next - first_sector > first_size || size > first_size - (next - first_sector))
                    continue;
            }
            put_partition(state, state->next, next, size);
            set_info(state, state->next, disksig);
            loopct = 0;
            if (++state->next >= state->limit) {
                put_dev_sector(sect);
                return;
            }
        }

        // Then the link to the next extended boot record.
        int i;
        for (i = 0; i < 4; i++)
            if (entry(data, i).size() && is_extended(entry(data, i).type()))
                break;
        if (i == 4) {
            put_dev_sector(sect);
            return;
        }
        this_sector = first_sector + (sector_t)entry(data, i).start() * factor;
        this_size = (sector_t)entry(data, i).size() * factor;
        put_dev_sector(sect);
    }
}

}  // namespace

int msdos_partition(partition_scan_state* state)
{
    const sector_t factor = scan_sector_factor(state);
    dev_sector_handle sect;
    const unsigned char* data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;

    if (aix_magic_present(state, data)) {
        put_dev_sector(sect);
        scan_msg(state, " [AIX]");
        return 0;
    }
    if (!magic_present(data)) {
        put_dev_sector(sect);
        return 0;
    }

    // Boot indicators other than 0 and 0x80 mean no table, though a FAT
    // filesystem may fill the disk without one.
    for (int i = 0; i < 4; i++) {
        unsigned char boot = entry(data, i).boot_ind();
        if (boot == 0 || boot == 0x80)
            continue;
        bool fat = i == 0 && get_le16(data + 14) && data[16] && fat_valid_media(data[21]);
        put_dev_sector(sect);
        if (fat) {
            scan_msg(state, "\n");
            return 1;
        }
        return 0;
    }

    // A protective entry leaves the disk to the GPT parser.
    for (int i = 0; i < 4; i++) {
        if (entry(data, i).type() == EFI_PMBR_OSTYPE) {
            put_dev_sector(sect);
            return 0;
        }
    }

    u32 disksig = get_le32(data + MBR_DISKSIG);
    state->next = 5;
    for (int slot = 1; slot <= 4; slot++) {
        mbr_entry p = entry(data, slot - 1);
        sector_t start = (sector_t)p.start() * factor;
        sector_t size = (sector_t)p.size() * factor;
        if (!size)
            continue;
        if (is_extended(p.type())) {
            // Visible, but too small to be used whole by mistake.
            sector_t n = factor > 2 ? factor : 2;
            put_partition(state, slot, start, size < n ? size : n);
            scan_msg(state, " <");
            parse_extended(state, start, size, disksig);
            scan_msg(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_info(state, slot, disksig);
        if (p.type() == DM6_PARTITION)
            scan_msg(state, "[DM]");
        if (p.type() == EZD_PARTITION)
            scan_msg(state, "[EZD]");
    }
    scan_msg(state, "\n");
    put_dev_sector(sect);
    return 1;
}
