// The EFI GUID partition table: a protective master boot record, a primary
// header at LBA 1 with its entry array, and an alternate copy at the end of
// the disk that can stand in for a damaged primary.
#include "check.h"
#include <drelm/crc32.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/ctype.h>
#include <drelm/printk.h>
#include <drelm/init.h>
#include <drelm/kernel.h>

namespace {

// With "gpt" the protective MBR is not required and a valid alternate at
// the last LBA may replace a bad primary.
bool force_gpt;

// Compared with the field as loaded by the CPU, without a byte swap. On a little-endian machine
// the value matches the bytes "EFI PART" on disk.
constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ull;
constexpr u64 GPT_PRIMARY_PARTITION_TABLE_LBA = 1;
constexpr u32 GPT_MIN_HEADER_SIZE = 92;
constexpr u32 GPT_ENTRY_SIZE = 128;

// Mirrors the on-disk header byte for byte, so a sector is read straight over it. It must stay
// packed; the assertion below pins the size at 92 and two of the offsets.
struct gpt_header {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 header_crc32;
    u32 reserved1;
    u64 my_lba;
    u64 alternate_lba;
    u64 first_usable_lba;
    u64 last_usable_lba;
    u8 disk_guid[16];
    u64 partition_entry_lba;
    u32 num_partition_entries;
    u32 sizeof_partition_entry;
    u32 partition_entry_array_crc32;
} __attribute__((packed));
static_assert(sizeof(gpt_header) == GPT_MIN_HEADER_SIZE && offsetof(gpt_header, disk_guid) == 56 &&
              offsetof(gpt_header, partition_entry_array_crc32) == 88);

// One slot of the entry array. Both LBAs are counted in logical blocks, and ending_lba is
// inclusive, so a one-block partition has equal values.
struct gpt_entry {
    u8 partition_type_guid[16];
    u8 unique_partition_guid[16];
    u64 starting_lba;
    u64 ending_lba;
    u64 attributes;
    u16 partition_name[36];
} __attribute__((packed));
static_assert(sizeof(gpt_entry) == GPT_ENTRY_SIZE && offsetof(gpt_entry, partition_name) == 56);

// The usual CRC-32 convention: all ones as seed and the result inverted. Without both steps no
// stored checksum would match.
u32 efi_crc32(const void* buf, size_t len)
{
    return crc32_le(~0u, static_cast<const unsigned char*>(buf), len) ^ ~0u;
}

unsigned int lblock_size(partition_scan_state* state) { return queue_logical_block_size(bdev_get_queue(state->bdev)); }

// Counted in logical blocks, not 512-byte sectors: 1 MiB with 4096-byte blocks has 256 blocks, and
// the result is 255.
u64 last_lba(partition_scan_state* state)
{
    return (u64)i_size_read(state->bdev->bd_inode) / lblock_size(state) - 1;
}

// Reads count bytes from an LBA on; stops at the first sector it cannot
// read and says how much it got.
size_t read_lba(partition_scan_state* state, u64 lba, u8* buffer, size_t count)
{
    // The bound covers the starting LBA alone. A read that runs off the end shows up as a short
    // count, which is_gpt_valid compares with the length it asked for.
    if (!buffer || lba > last_lba(state))
        return 0;
    // read_part_sector counts in 512-byte sectors. With 4096-byte blocks, LBA 1 starts at sector
    // 8.
    sector_t n = lba * (lblock_size(state) / 512);
    size_t total = 0;
    while (count) {
        dev_sector_handle sect;
        const unsigned char* data = read_part_sector(state, n++, &sect);
        if (!data)
            break;
        // The last piece may be shorter than a sector: 600 bytes are copied as 512 and then 88.
        size_t copied = count < 512 ? count : 512;
        memcpy(buffer, data, copied);
        put_dev_sector(sect);
        buffer += copied;
        total += copied;
        count -= copied;
    }
    return total;
}

// Accepts the sector when one of its four slots, at offsets 446, 462, 478 and 494, has type 0xee
// and starts at LBA 1. The slot's size is not looked at.
bool is_pmbr_valid(const u8* mbr)
{
    if (get_le16(mbr + 510) != 0xaa55)
        return false;
    for (int i = 0; i < 4; i++) {
        const u8* e = mbr + 446 + i * 16;
        if (e[4] == 0xee && get_le32(e + 8) == 1)
            return true;
    }
    return false;
}

// Validates the header at an LBA and reads its entry array; on success
// both stay allocated.
bool is_gpt_valid(partition_scan_state* state, u64 lba, gpt_header** gpt, gpt_entry** ptes)
{
    // The buffer is one logical block, which is why the header_size test below must come before
    // the checksum: a larger value would make the CRC read past the allocation.
    unsigned int ssz = lblock_size(state);
    *gpt = static_cast<gpt_header*>(kzalloc(ssz, GFP_KERNEL));
    *ptes = nullptr;
    if (!*gpt)
        return false;
    gpt_header* h = *gpt;
    if (read_lba(state, lba, reinterpret_cast<u8*>(h), ssz) < ssz)
        goto fail;
    if (h->signature != GPT_HEADER_SIGNATURE)
        goto fail;
    if (h->header_size > ssz || h->header_size < GPT_MIN_HEADER_SIZE)
        goto fail;
    {
        // The stored checksum was computed with its own field set to zero, so the field is cleared
        // for the calculation and then put back.
        u32 origcrc = h->header_crc32;
        h->header_crc32 = 0;
        u32 crc = efi_crc32(h, h->header_size);
        h->header_crc32 = origcrc;
        if (crc != origcrc)
            goto fail;
    }
    // The header must name the LBA it was read from, so a copy lying at another place is refused.
    // compare_gpts can rely on this for both headers.
    if (h->my_lba != lba)
        goto fail;
    if (h->first_usable_lba > last_lba(state) || h->last_usable_lba > last_lba(state))
        goto fail;
    if (h->sizeof_partition_entry != GPT_ENTRY_SIZE)
        goto fail;
    {
        // An entry count whose array size does not fit 32 bits would leave
        // the entries read past the array.
        u64 count = (u64)h->num_partition_entries * h->sizeof_partition_entry;
        // The usual 128 entries give 16384 bytes. 0x2000000 entries would give 2^32, whose low 32
        // bits are 0, and are refused, as is a table with no entries.
        if (!count || count != (u32)count)
            goto fail;
        *ptes = static_cast<gpt_entry*>(kzalloc(count, GFP_KERNEL));
        if (!*ptes || read_lba(state, h->partition_entry_lba, reinterpret_cast<u8*>(*ptes), count) < count)
            goto fail;
        if (efi_crc32(*ptes, count) != h->partition_entry_array_crc32)
            goto fail;
    }
    return true;

fail:
    // Reached with *ptes still null when the header itself was bad; kfree accepts that. Both
    // pointers are then cleared, which lets find_valid_gpt free or test them without knowing what
    // failed.
    kfree(*ptes);
    kfree(*gpt);
    *ptes = nullptr;
    *gpt = nullptr;
    return false;
}

void lba_values(u64 a, u64 b) { pr_warn("GPT:%lld != %lld\n", (long long)a, (long long)b); }

// Reports disagreements between two headers that have each passed is_gpt_valid. It changes
// nothing: the primary is used whatever is found here.
void compare_gpts(const gpt_header* pgpt, const gpt_header* agpt, u64 lastlba)
{
    int error_found = 0;
    if (pgpt->my_lba != agpt->alternate_lba) {
        pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
        lba_values(pgpt->my_lba, agpt->alternate_lba);
        error_found++;
    }
    // An alternate read through the primary's own pointer always agrees here, since my_lba was
    // checked against it. A mismatch means the alternate was found at the last LBA instead.
    if (pgpt->alternate_lba != agpt->my_lba) {
        pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
        lba_values(pgpt->alternate_lba, agpt->my_lba);
        error_found++;
    }
    if (pgpt->first_usable_lba != agpt->first_usable_lba) {
        pr_warn("GPT:first_usable_lbas don't match.\n");
        lba_values(pgpt->first_usable_lba, agpt->first_usable_lba);
        error_found++;
    }
    if (pgpt->last_usable_lba != agpt->last_usable_lba) {
        pr_warn("GPT:last_usable_lbas don't match.\n");
        lba_values(pgpt->last_usable_lba, agpt->last_usable_lba);
        error_found++;
    }
    if (memcmp(pgpt->disk_guid, agpt->disk_guid, sizeof(pgpt->disk_guid))) {
        pr_warn("GPT:disk_guids don't match.\n");
        error_found++;
    }
    if (pgpt->num_partition_entries != agpt->num_partition_entries) {
        pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt->num_partition_entries,
                agpt->num_partition_entries);
        error_found++;
    }
    if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
        pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n", pgpt->sizeof_partition_entry,
                agpt->sizeof_partition_entry);
        error_found++;
    }
    if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
        pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
                pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
        error_found++;
    }
    // This and the next test compare against the real end of the disk. If a table made for last
    // LBA 999 sits on a disk ending at 1999, the headers agree with each other and both tests
    // still warn.
    if (pgpt->alternate_lba != lastlba) {
        pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
        lba_values(pgpt->alternate_lba, lastlba);
        error_found++;
    }
    if (agpt->my_lba != lastlba) {
        pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
        lba_values(agpt->my_lba, lastlba);
        error_found++;
    }
    if (error_found)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// On success the caller owns the header and entry array handed back and must free both; on failure
// nothing is left allocated.
bool find_valid_gpt(partition_scan_state* state, gpt_header** gpt, gpt_entry** ptes)
{
    gpt_header *pgpt = nullptr, *agpt = nullptr;
    gpt_entry *pptes = nullptr, *aptes = nullptr;
    u64 lastlba = last_lba(state);

    if (!force_gpt) {
        u8* mbr = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
        if (!mbr)
            return false;
        // The result need not be checked: the buffer starts zeroed, so after a failed read the
        // 0xaa55 signature is missing and the sector is rejected.
        read_lba(state, 0, mbr, 512);
        bool good_pmbr = is_pmbr_valid(mbr);
        kfree(mbr);
        if (!good_pmbr)
            return false;
    }

    bool good_pgpt = is_gpt_valid(state, GPT_PRIMARY_PARTITION_TABLE_LBA, &pgpt, &pptes);
    // The alternate is looked up through the primary, so good_pgpt has to be tested first; pgpt is
    // null otherwise. Without "gpt", a bad primary therefore ends the search.
    bool good_agpt = good_pgpt && is_gpt_valid(state, pgpt->alternate_lba, &agpt, &aptes);
    if (!good_agpt && force_gpt)
        good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
    if (!good_pgpt && !good_agpt)
        return false;
    if (good_pgpt && good_agpt)
        compare_gpts(pgpt, agpt, lastlba);

    // The primary wins whenever it is valid. The alternate's buffers are freed here, or are null
    // if it failed.
    if (good_pgpt) {
        *gpt = pgpt;
        *ptes = pptes;
        kfree(agpt);
        kfree(aptes);
        if (!good_agpt)
            pr_warn("Alternate GPT is invalid, using primary GPT.\n");
    } else {
        *gpt = agpt;
        *ptes = aptes;
        pr_warn("Primary GPT is invalid, using alternate GPT.\n");
    }
    return true;
}

bool guid_is_null(const u8* g)
{
    for (int i = 0; i < 16; i++)
        if (g[i])
            return false;
    return true;
}

}  // namespace

// Returns 1 when a table was used and 0 when none was accepted, read and allocation failures
// included.
int efi_partition(partition_scan_state* state)
{
    gpt_header* gpt = nullptr;
    gpt_entry* ptes = nullptr;
    if (!find_valid_gpt(state, &gpt, &ptes))
        return 0;

    const unsigned int factor = scan_sector_factor(state);
    const u64 lastlba = last_lba(state);
    // Entry i becomes partition i + 1, and skipped entries leave gaps in the numbering. With a
    // limit of 256 the last i is 254, which fills slot 255.
    for (u32 i = 0; i < gpt->num_partition_entries && (int)i < state->limit - 1; i++) {
        const gpt_entry* e = &ptes[i];
        // An entry ending before it starts has no size at all; its
        // difference would wrap to a size of almost 2^64 sectors.
        if (guid_is_null(e->partition_type_guid) || e->starting_lba > lastlba || e->ending_lba > lastlba ||
            e->ending_lba < e->starting_lba)
            continue;
        // The + 1 is there because the end is inclusive. With 4096-byte blocks, LBAs 256 to 511
        // become start 2048 and size 2048 in 512-byte sectors.
        put_partition(state, i + 1, e->starting_lba * factor, (e->ending_lba - e->starting_lba + 1) * factor);

        partition_meta_info* info = &state->parts[i + 1].info;
        snprintf(info->uuid, sizeof(info->uuid), "%pUl", e->unique_partition_guid);
        // The low byte of each UTF-16 code unit; a zero unit ends the name.
        constexpr unsigned int label_max = ARRAY_SIZE(e->partition_name);
        // The 36 name units and the terminator written after the loop must fit into volname.
        static_assert(label_max < sizeof(info->volname));
        for (unsigned int n = 0; n < label_max; n++) {
            // Dropping the high byte can change a character: unit 0x0141 is stored as 'A'. A tab,
            // 0x09, is not printable and turns into '!'.
            u8 c = e->partition_name[n] & 0xff;
            if (c && !isprint(c))
                c = '!';
            info->volname[n] = c;
        }
        info->volname[label_max] = 0;
        state->parts[i + 1].has_info = true;
    }
    kfree(ptes);
    kfree(gpt);
    scan_msg(state, "\n");
    return 1;
}

static int __init force_gpt_fn(char*)
{
    force_gpt = true;
    return 1;
}
__setup("gpt", force_gpt_fn);
