// Partition tables read from a RAM test disk: images made by sfdisk, sgdisk
// and parted (in /images of the built-in archive), damaged copies of them,
// and small tables written by the test, with the scan's messages, the
// partition records and their files.
#include "part_disk.h"
#include <drelm/genhd.h>
#include <drelm/crc32.h>
#include <drelm/kmsg_dump.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include "../../../kernel/printk/internal.h"

using namespace ktblk;

namespace {

// Writes an MBR entry.
void mbr_entry(char* sector, int i, unsigned char type, u32 start, u32 size, unsigned char boot = 0)
{
    char* e = sector + 446 + 16 * i;
    e[0] = boot;
    e[4] = type;
    put_le32(e + 8, start);
    put_le32(e + 12, size);
}

void mbr_signature(char* sector)
{
    sector[510] = 0x55;
    sector[511] = (char)0xaa;
}

// The GPT layout sgdisk gave the 4 MiB image: primary header at LBA 1 with
// 128 entries from LBA 2, alternate header at the last LBA with its entries
// in the 32 sectors before it.
constexpr sector_t GPT_LAST = 8191;

u32 gpt_crc(const char* p, size_t len)
{
    return crc32_le(~0u, reinterpret_cast<const unsigned char*>(p), len) ^ ~0u;
}

// Recomputes the entry array's and the header's checksums.
void gpt_fix(part_disk& d, sector_t header)
{
    char* h = d.at(header);
    u32 entries = get_le32(h + 80), esize = get_le32(h + 84);
    sector_t array = get_le32(h + 72);
    put_le32(h + 88, gpt_crc(d.at(array), entries * esize));
    put_le32(h + 16, 0);
    put_le32(h + 16, gpt_crc(h, get_le32(h + 12)));
}

}  // namespace

// ---------------------------------------------------------------------------
// MSDOS.

KTEST_STAGE(KTEST_LATE, partitions, msdos_from_sfdisk)
{
    part_disk d(32768, "/images/msdos.img");
    KASSERT_EQ(d.err, 0);
    u64 mark = log_mark();
    KEXPECT_EQ(d.rescan(), 0);
    // The extended partition shows as 2 sectors; logical ones follow
    // their boot records.
    const part_expect expect[] = {{1, 2048, 4096}, {2, 6144, 2}, {3, 26624, 2048},
                                  {5, 8192, 1024}, {6, 12288, 2048}, {7, 16384, 1536}};
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
    KEXPECT_TRUE(strstr(log_since(mark), " ktpart0: p1 p2 < p5 p6 p7 > p3\n") != nullptr);

    hd_struct* p5 = disk_get_part(d.rd.disk, 5);
    hd_struct* p2 = disk_get_part(d.rd.disk, 2);
    KASSERT_TRUE(p5 && p2);
    KASSERT_TRUE(p5->info != nullptr);
    KEXPECT_STREQ(p5->info->uuid, "1234abcd-05");
    KEXPECT_EQ(p5->info->volname[0], 0);
    KEXPECT_EQ(p2->info, nullptr);
    KEXPECT_STREQ(dev_name(part_to_dev(p5)), "ktpart0p5");
    KEXPECT_EQ(part_devt(p5), MKDEV(d.rd.disk->major, d.rd.disk->first_minor + 5));

    // The partition's files.
    static const char* const files[][2] = {
        {"partition", "5\n"}, {"start", "8192\n"}, {"size", "1024\n"}, {"ro", "0\n"},
        {"alignment_offset", "0\n"}, {"discard_alignment", "0\n"},
        {"stat", "       0        0        0        0        0        0        0        0        0        0        0\n"},
        {"inflight", "       0        0\n"},
    };
    char buf[200];
    for (const auto& f : files) {
        device_attribute* attr = nullptr;
        for (attribute** a = part_type.groups[0]->attrs; *a; a++)
            if (!strcmp((*a)->name, f[0]))
                attr = container_of(*a, device_attribute, attr);
        KASSERT_TRUE(attr != nullptr);
        memset(buf, 0, sizeof(buf));
        attr->show(part_to_dev(p5), attr, buf);
        KEXPECT_STREQ(buf, f[1]);
    }
    put_device(part_to_dev(p5));
    put_device(part_to_dev(p2));

    // Re-reading while a partition is open is refused and keeps them.
    d.rd.bdev.bd_part_count = 1;
    KEXPECT_EQ(d.rescan(), -EBUSY);
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
    d.rd.bdev.bd_part_count = 0;
}

KTEST_STAGE(KTEST_LATE, partitions, msdos_damaged)
{
    struct {
        const char* what;
        void (*damage)(part_disk&);
        const char* log;
        int nr_parts;
    } const cases[] = {
        {"no signature", [](part_disk& d) { d.at(0)[510] = 0; }, " ktpart0: unknown partition table\n", 0},
        {"bad boot indicator", [](part_disk& d) { d.at(0)[446] = 1; }, " ktpart0: unknown partition table\n", 0},
        {"FAT without a table",
         [](part_disk& d) {
             char* s = d.at(0);
             s[446] = 1;
             put_le16(s + 14, 1);
             s[16] = 2;
             s[21] = (char)0xf8;
         },
         " ktpart0:\n", 0},
        {"protective entry",
         [](part_disk& d) { mbr_entry(d.at(0), 3, 0xee, 1, 100); },
         " ktpart0: unknown partition table\n", 0},
        {"AIX label",
         [](part_disk& d) {
             char* s = d.at(0);
             memcpy(s, "\xc9\xc2\xd4\xc1", 4);
             for (int i = 0; i < 4; i++)
                 s[446 + 16 * i + 4] = 0x07;
             memcpy(d.at(7), "_LVM", 4);
         },
         " ktpart0: [AIX] unknown partition table\n", 0},
        {"entry past the end",
         [](part_disk& d) { mbr_entry(d.at(0), 2, 0x83, 26624, 8192); },
         "ktpart0: p3 size 8192 extends beyond EOD, truncated", 6},
        {"start past the end",
         [](part_disk& d) { mbr_entry(d.at(0), 0, 0x83, 40000, 100); },
         "ktpart0: p1 start 40000 is beyond EOD, truncated", 5},
        {"overlapping", [](part_disk& d) { mbr_entry(d.at(0), 2, 0x83, 4096, 4096); }, " p3\n", 6},
    };
    for (const auto& c : cases) {
        part_disk d(32768, "/images/msdos.img");
        KASSERT_EQ(d.err, 0);
        c.damage(d);
        u64 mark = log_mark();
        KEXPECT_EQ(d.rescan(), 0);
        const char* log = log_since(mark);
        if (!strstr(log, c.log))
            printk(KERN_INFO "ktest: %s: no \"%s\" in \"%s\"\n", c.what, c.log, log);
        KEXPECT_TRUE(strstr(log, c.log) != nullptr);
        KEXPECT_EQ(nr_partitions(d.rd.disk), c.nr_parts);
    }

    // The cut partition ends at the disk's end; overlapping ones are kept.
    part_disk d(32768, "/images/msdos.img");
    KASSERT_EQ(d.err, 0);
    mbr_entry(d.at(0), 2, 0x83, 26624, 8192);
    mbr_entry(d.at(0), 0, 0x83, 4096, 4096);
    KEXPECT_EQ(d.rescan(), 0);
    const part_expect expect[] = {{1, 4096, 4096}, {2, 6144, 2}, {3, 26624, 6144},
                                  {5, 8192, 1024}, {6, 12288, 2048}, {7, 16384, 1536}};
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
}

KTEST_STAGE(KTEST_LATE, partitions, msdos_extended_chains)
{
    // One extended partition at 2048 of 4096 sectors; its first record
    // holds a logical partition, garbage pointing outside and a link; the
    // second a logical partition and a link to a record that links to
    // itself.
    part_disk d(8192, nullptr, "ktpart1");
    KASSERT_EQ(d.err, 0);
    mbr_entry(d.at(0), 0, 0x05, 2048, 4096);
    mbr_signature(d.at(0));
    mbr_entry(d.at(2048), 0, 0x83, 1, 100);
    mbr_entry(d.at(2048), 1, 0x05, 1024, 1024);
    mbr_entry(d.at(2048), 2, 0x83, 100000, 10);
    mbr_signature(d.at(2048));
    mbr_entry(d.at(3072), 0, 0x83, 1, 200);
    mbr_entry(d.at(3072), 1, 0x05, 2048, 1024);
    mbr_signature(d.at(3072));
    mbr_entry(d.at(4096), 1, 0x05, 2048, 16);
    mbr_signature(d.at(4096));
    u64 mark = log_mark();
    KEXPECT_EQ(d.rescan(), 0);
    const part_expect expect[] = {{1, 2048, 2}, {5, 2049, 100}, {6, 3073, 200}};
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
    KEXPECT_TRUE(strstr(log_since(mark), " ktpart1: p1 < p5 p6 >\n") != nullptr);
}

KTEST_STAGE(KTEST_LATE, partitions, msdos_4k_logical_blocks)
{
    part_disk d(8192, nullptr, "ktpart0");
    KASSERT_EQ(d.err, 0);
    blk_queue_logical_block_size(d.rd.q, 4096);
    mbr_entry(d.at(0), 0, 0x83, 256, 256);
    mbr_entry(d.at(0), 1, 0x05, 512, 256);
    mbr_signature(d.at(0));
    mbr_entry(d.at(4096), 0, 0x83, 1, 16);
    mbr_signature(d.at(4096));
    KEXPECT_EQ(d.rescan(), 0);
    const part_expect expect[] = {{1, 2048, 2048}, {2, 4096, 8}, {5, 4104, 128}};
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
}

// ---------------------------------------------------------------------------
// EFI GUID partition tables.

KTEST_STAGE(KTEST_LATE, partitions, gpt_from_sgdisk)
{
    part_disk d(8192, "/images/gpt.img");
    KASSERT_EQ(d.err, 0);
    u64 mark = log_mark();
    KEXPECT_EQ(d.rescan(), 0);
    const part_expect expect[] = {{1, 2048, 2048}, {2, 4096, 1024}, {4, 6144, 512}};
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
    KEXPECT_TRUE(strstr(log_since(mark), " ktpart0: p1 p2 p4\n") != nullptr);

    struct {
        int partno;
        const char* uuid;
        const char* volname;
    } const meta[] = {
        {1, "0fc63daf-8483-4772-8e79-3d69d8477de4", "root"},
        {2, "01234567-89ab-cdef-0123-456789abcdef", "swap space"},
        // Only the low byte of each code unit: L-stroke 0x141 gives 'A'.
        {4, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "A\xf3" "dz\xc4"},
    };
    for (const auto& m : meta) {
        hd_struct* p = disk_get_part(d.rd.disk, m.partno);
        KASSERT_TRUE(p && p->info);
        KEXPECT_STREQ(p->info->uuid, m.uuid);
        KEXPECT_STREQ(reinterpret_cast<const char*>(p->info->volname), m.volname);
        put_device(part_to_dev(p));
    }
}

KTEST_STAGE(KTEST_LATE, partitions, gpt_damaged)
{
    const bool forced = forced_gpt();
    const part_expect all[] = {{1, 2048, 2048}, {2, 4096, 1024}, {4, 6144, 512}};
    struct {
        const char* what;
        sector_t sectors;
        void (*damage)(part_disk&);
        // Results without and with the "gpt" option.
        const char* log[2];
        bool parts[2];
    } const cases[] = {
        {"header checksum", 8192, [](part_disk& d) { d.at(1)[20] ^= 1; },
         {" ktpart0: unknown partition table\n", "Primary GPT is invalid, using alternate GPT."},
         {false, true}},
        {"protective entry at LBA 2", 8192, [](part_disk& d) { put_le32(d.at(0) + 446 + 8, 2); },
         {" ktpart0: unknown partition table\n", " ktpart0: p1 p2 p4\n"}, {false, true}},
        {"header size 91", 8192,
         [](part_disk& d) {
             put_le32(d.at(1) + 12, 91);
             gpt_fix(d, 1);
         },
         {" ktpart0: unknown partition table\n", "Primary GPT is invalid, using alternate GPT."},
         {false, true}},
        {"header size 513", 8192,
         [](part_disk& d) {
             put_le32(d.at(1) + 12, 513);
             put_le32(d.at(1) + 16, 0);
             put_le32(d.at(1) + 16, gpt_crc(d.at(1), 512));
         },
         {" ktpart0: unknown partition table\n", "Primary GPT is invalid, using alternate GPT."},
         {false, true}},
        {"entry size 256", 8192,
         [](part_disk& d) {
             put_le32(d.at(1) + 84, 256);
             gpt_fix(d, 1);
         },
         {" ktpart0: unknown partition table\n", "Primary GPT is invalid, using alternate GPT."},
         {false, true}},
        {"alternate checksum", 8192, [](part_disk& d) { d.at(GPT_LAST)[20] ^= 1; },
         {"Alternate GPT is invalid, using primary GPT.", "Alternate GPT is invalid, using primary GPT."},
         {true, true}},
        {"disk grown after partitioning", 9216, [](part_disk&) {},
         {"GPT:Alternate GPT header not at the end of the disk.", "GPT: Use GNU Parted to correct GPT errors."},
         {true, true}},
    };
    for (const auto& c : cases) {
        part_disk d(c.sectors, "/images/gpt.img");
        KASSERT_EQ(d.err, 0);
        c.damage(d);
        u64 mark = log_mark();
        KEXPECT_EQ(d.rescan(), 0);
        const char* log = log_since(mark);
        if (!strstr(log, c.log[forced]))
            printk(KERN_INFO "ktest: %s: no \"%s\" in \"%s\"\n", c.what, c.log[forced], log);
        KEXPECT_TRUE(strstr(log, c.log[forced]) != nullptr);
        if (c.parts[forced])
            KEXPECT_TRUE(has_partitions(d.rd.disk, all, ARRAY_SIZE(all)));
        else
            KEXPECT_EQ(nr_partitions(d.rd.disk), 0);
    }
}

KTEST_STAGE(KTEST_LATE, partitions, gpt_entries_beyond_the_minors)
{
    // Entry 15 (partition 16) beside the others: a disk of 16 minors reads
    // entries 0-14 only; with extended numbers the partition gets one of
    // the extended major.
    for (bool ext : {false, true}) {
        part_disk d(8192, "/images/gpt.img");
        KASSERT_EQ(d.err, 0);
        if (ext)
            d.rd.disk->flags |= GENHD_FL_EXT_DEVT;
        char* e15 = d.at(2) + 15 * 128;
        memcpy(e15, d.at(2), 128);
        put_le32(e15 + 32, 7000);
        put_le32(e15 + 40, 7099);
        e15[16] ^= 1;
        gpt_fix(d, 1);
        KEXPECT_EQ(d.rescan(), 0);
        hd_struct* p16 = disk_get_part(d.rd.disk, 16);
        KEXPECT_EQ(p16 != nullptr, ext);
        if (p16) {
            KEXPECT_EQ(p16->start_sect, (sector_t)7000);
            KEXPECT_EQ(MAJOR(part_devt(p16)), BLOCK_EXT_MAJOR);
            put_device(part_to_dev(p16));
        }
        KEXPECT_EQ(nr_partitions(d.rd.disk), ext ? 4 : 3);
    }
}

KTEST_STAGE(KTEST_LATE, partitions, gpt_entry_ending_before_its_start)
{
    // Entry 2 (partition 3) ends 1000 sectors before it starts: no size
    // wraps past the end-of-disk check, the entry is skipped.
    part_disk d(8192, "/images/gpt.img");
    KASSERT_EQ(d.err, 0);
    char* e2 = d.at(2) + 2 * 128;
    memcpy(e2, d.at(2), 128);
    put_le32(e2 + 32, 7000);
    put_le32(e2 + 40, 6000);
    e2[16] ^= 1;
    gpt_fix(d, 1);
    u64 mark = log_mark();
    KEXPECT_EQ(d.rescan(), 0);
    const part_expect expect[] = {{1, 2048, 2048}, {2, 4096, 1024}, {4, 6144, 512}};
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
    KEXPECT_EQ(nr_partitions(d.rd.disk), 3);
    KEXPECT_TRUE(strstr(log_since(mark), " ktpart0: p1 p2 p4\n") != nullptr);
}

// ---------------------------------------------------------------------------
// Apple partition maps.

KTEST_STAGE(KTEST_LATE, partitions, mac_from_parted)
{
    part_disk d(4096, "/images/mac.img");
    KASSERT_EQ(d.err, 0);
    u64 mark = log_mark();
    KEXPECT_EQ(d.rescan(), 0);
    // The map describes itself and the free space at the end as well.
    const part_expect expect[] = {{1, 1, 63}, {2, 64, 960}, {3, 1024, 1977}, {4, 3001, 1095}};
    KEXPECT_TRUE(has_partitions(d.rd.disk, expect, ARRAY_SIZE(expect)));
    KEXPECT_TRUE(strstr(log_since(mark), " ktpart0: [mac] p1 p2 p3 p4\n") != nullptr);
}

namespace {

// A map of count entries with the given block size; entry n starts at
// block 10n and is n blocks long.
void write_mac_map(part_disk& d, unsigned int bsize, u32 count, u32 written)
{
    char* s = d.at(0);
    put_be16(s, 0x4552);
    put_be16(s + 2, bsize);
    for (u32 n = 1; n <= written; n++) {
        char* e = d.rd.data + n * bsize;
        put_be16(e, 0x504d);
        put_be32(e + 4, count);
        put_be32(e + 8, 10 * n);
        put_be32(e + 12, n);
    }
}

}  // namespace

KTEST_STAGE(KTEST_LATE, partitions, mac_maps)
{
    struct {
        unsigned int bsize, minors;
        u32 count, written;
        int nr_parts;
        sector_t factor;
        const char* log;
    } const cases[] = {
        {2048, 16, 3, 3, 3, 4, " ktpart0: [mac] p1 p2 p3\n"},
        {512, 16, 300, 3, 0, 1, " ktpart0: unknown partition table\n"},
        {512, 16, 3, 2, 2, 1, " ktpart0: [mac] p1 p2\n"},
        {512, 8, 10, 10, 7, 1, " ktpart0: [mac] p1 p2 p3 p4 p5 p6 p7\n"},
        // Entry 6 begins 4 bytes before the end of the first cache page.
        {682, 16, 6, 6, 6, 1, " ktpart0: [mac] p1 p2 p3 p4 p5 p6\n"},
    };
    for (const auto& c : cases) {
        part_disk d(4096, nullptr, "ktpart0", c.minors);
        KASSERT_EQ(d.err, 0);
        write_mac_map(d, c.bsize, c.count, c.written);
        u64 mark = log_mark();
        KEXPECT_EQ(d.rescan(), 0);
        KEXPECT_TRUE(strstr(log_since(mark), c.log) != nullptr);
        KEXPECT_EQ(nr_partitions(d.rd.disk), c.nr_parts);
        if (c.nr_parts) {
            hd_struct* p = disk_get_part(d.rd.disk, c.nr_parts);
            KASSERT_TRUE(p != nullptr);
            KEXPECT_EQ(p->start_sect, 10 * c.nr_parts * c.factor);
            KEXPECT_EQ(part_nr_sects_read(p), c.nr_parts * c.factor);
            put_device(part_to_dev(p));
        }
    }
}

// ---------------------------------------------------------------------------
// Tables past the reported capacity, names and empty disks.

namespace {

sector_t native_capacity;

void unlock_native(gendisk* disk) { set_capacity(disk, native_capacity); }

}  // namespace

KTEST_STAGE(KTEST_LATE, partitions, tables_beyond_the_capacity)
{
    for (bool unlock : {false, true}) {
        // The device's size follows the capacity the disk reports, so the
        // table lies past it where the scan reads sectors itself: the Apple
        // map's entries after sector 0.
        part_disk d(4096, "/images/mac.img");
        KASSERT_EQ(d.err, 0);
        // The disk says it has a single sector.
        set_capacity(d.rd.disk, 1);
        native_capacity = 4096;
        if (unlock)
            d.rd.fops.unlock_native_capacity = unlock_native;
        u64 mark = log_mark();
        int ret = d.rescan();
        const char* log = log_since(mark);
        KEXPECT_TRUE(strstr(log, "ktpart0: partition table beyond EOD, ") != nullptr);
        KEXPECT_TRUE(strstr(log, unlock ? "enabling native capacity" : "truncated") != nullptr);
        KEXPECT_TRUE(strstr(log, " ktpart0: unable to read partition table\n") != nullptr);
        if (unlock) {
            KEXPECT_EQ(ret, 0);
            KEXPECT_EQ(nr_partitions(d.rd.disk), 4);
            KEXPECT_TRUE(d.rd.disk->flags & GENHD_FL_NATIVE_CAPACITY);
        } else {
            KEXPECT_EQ(ret, -EIO);
            KEXPECT_EQ(nr_partitions(d.rd.disk), 0);
        }
    }

    // A disk whose name does not end in a digit, without a table.
    part_disk d(64, nullptr, "ktsdb");
    KASSERT_EQ(d.err, 0);
    u64 mark = log_mark();
    KEXPECT_EQ(d.rescan(), 0);
    KEXPECT_TRUE(strstr(log_since(mark), " ktsdb: unknown partition table\n") != nullptr);

    // Capacity 0: nothing is read.
    set_capacity(d.rd.disk, 0);
    mark = log_mark();
    KEXPECT_EQ(d.rescan(), 0);
    KEXPECT_TRUE(strstr(log_since(mark), "partition table") == nullptr);
}
