// Partitions over a RAM-backed master: placement of appended, next-block
// and retained partitions, disabled and truncated ones, forced read-only
// partitions, parsers, run-time additions, and the forwarding operations
// with their offsets, erase addresses and counters.
#include "ramflash.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/module.h>
#include <drelm/mtd/partitions.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr u64 MiB = 1 << 20;

// 16 MiB of 128 KiB blocks.
constexpr ramflash_geometry master_geo = {.eb_size = 0x20000, .page_size = 2048, .oob_size = 64,
                                          .nr_blocks = 128, .ecc_strength = 4};

// Creates the master but registers nothing; each test does that itself. err covers the creation
// alone, and the destructor unregisters before freeing because partitions forward to the master's
// memory.
struct [[nodiscard]] master_flash {
    ramflash* rf;
    int err;
    explicit master_flash(const char* name = "kt-master")
    {
        rf = ramflash_new(master_geo, name);
        err = rf ? 0 : -ENOMEM;
    }
    ~master_flash()
    {
        if (!err)
            mtd_device_unregister(&rf->mtd);
        ramflash_free(rf);
    }
};

// Looks a device up by name, null if there is none. The use is dropped at once so that it does not
// count against a later removal; the pointer is therefore good only while the device stays
// registered.
mtd_info* slave(const char* name)
{
    mtd_info* m = get_mtd_device_nm(name);
    if (IS_ERR(m))
        return nullptr;
    put_mtd_device(m);
    return m;
}

erase_info* seen_erase;
// Copied during the callback, since the erase_info's own address may differ by the time the test
// looks at it.
u64 seen_addr;
void note_erase(erase_info* e)
{
    seen_erase = e;
    seen_addr = e->addr;
}

// The second entry has size 0, which takes all that is left: 15 of the 16 MiB after kt-p1.
mtd_partition parsed[2] = {{"kt-p1", MiB, 0, 0, nullptr}, {"kt-p2", 0, PART_OFFSET_APPEND, 0, nullptr}};
int parse_calls;
// Hands out an allocated copy, so the static table is not given away, and returns the number of
// entries in it.
int kt_parse(mtd_info*, mtd_partition** pparts, unsigned long)
{
    parse_calls++;
    *pparts = static_cast<mtd_partition*>(kmemdup(parsed, sizeof(parsed), GFP_KERNEL));
    return 2;
}
mtd_part_parser kt_parser = {{}, THIS_MODULE, "kt-parser", kt_parse};

}  // namespace

KTEST_STAGE(KTEST_LATE, mtd_part, placement_rules)
{
    master_flash m;
    KASSERT_EQ(m.err, 0);
    // Each entry gives name, size, offset and the flags to mask. For kt-c: kt-b runs from 0x20000
    // to 0x120000, and 0x1000000 - 0x120000 - 0x100000 leaves 0xde0000, which is the 14 MiB -
    // 0x20000 expected below.
    const mtd_partition table[] = {
        {"kt-a", 0x12345, 0, 0, nullptr},                             // ends off a block boundary
        {"kt-b", MiB, PART_OFFSET_NEXT_BLOCK, 0, nullptr},            // moved to 0x20000
        {"kt-c", 0x100000, PART_OFFSET_RETAIN, 0, nullptr},           // leaves 1 MiB free after it
        {"kt-d", 0, 16 * MiB, 0, nullptr},                            // out of reach
        {"kt-e", 0x80000, PART_OFFSET_APPEND, 0, nullptr},            // after a disabled one: at 0
        {"kt-f", 2 * MiB, 15 * MiB, 0, nullptr},                      // truncated to 1 MiB
        {"kt-g", 0x20000, 0x1000, 0, nullptr},                        // misaligned start
        {"kt-h", 0x1000, 0x20000, MTD_FLAG_WRITEABLE, nullptr},       // masked read-only
    };
    KASSERT_EQ(mtd_device_parse_register(&m.rf->mtd, nullptr, 0, table, 8), 0);
    // The master itself is not a device.
    KEXPECT_FALSE(device_is_registered(&m.rf->mtd.dev));

    // A disabled partition such as kt-d is still registered under its name, with size 0 and its
    // write flag kept.
    struct {
        const char* name;
        u64 size;
        bool writeable;
    } want[] = {
        {"kt-a", 0x12345, false}, {"kt-b", MiB, true},   {"kt-c", 14 * MiB - 0x20000, true},
        {"kt-d", 0, true},        {"kt-e", 0x80000, true}, {"kt-f", MiB, true},
        {"kt-g", 0x20000, false}, {"kt-h", 0x1000, false},
    };
    // Starts below any valid number, so that a first partition numbered 0 passes.
    int last_index = -1;
    for (auto& w : want) {
        mtd_info* s = slave(w.name);
        if (!KEXPECT_TRUE(s != nullptr))
            continue;
        KEXPECT_EQ(s->size, w.size);
        KEXPECT_EQ(!!(s->flags & MTD_FLAG_WRITEABLE), w.writeable);
        // Numbers follow the table.
        KEXPECT_GT(s->index, last_index);
        last_index = s->index;
        KEXPECT_TRUE(mtd_is_partition(s));
        // The size of the whole chip, not of the partition.
        KEXPECT_EQ(mtd_get_device_size(s), 16 * MiB);
    }
    // "kt-a" is 0x12345 long: read-only, as it does not end on a block.
    KEXPECT_EQ(slave("kt-d")->erasesize, 0u);
    KEXPECT_FALSE(mtd_is_partition(&m.rf->mtd));
    KEXPECT_EQ(mtd_get_device_size(&m.rf->mtd), 16 * MiB);
}

KTEST_STAGE(KTEST_LATE, mtd_part, retain_without_room_is_disabled)
{
    master_flash m;
    KASSERT_EQ(m.err, 0);
    // kt-big leaves 0x80000 bytes, less than the 0x100000 that kt-keep must leave free after
    // itself.
    const mtd_partition table[] = {
        {"kt-big", 15 * MiB + 0x80000, 0, 0, nullptr},
        {"kt-keep", 0x100000, PART_OFFSET_RETAIN, 0, nullptr},
    };
    KASSERT_EQ(add_mtd_partitions(&m.rf->mtd, table, 2), 0);
    KEXPECT_EQ(slave("kt-keep")->size, 0u);
}

KTEST_STAGE(KTEST_LATE, mtd_part, parsers_and_no_table)
{
    // Without parsers and table the master is registered itself.
    master_flash whole("kt-whole");
    KASSERT_EQ(whole.err, 0);
    KASSERT_EQ(mtd_device_parse_register(&whole.rf->mtd, nullptr, 0, nullptr, 0), 0);
    KEXPECT_TRUE(slave("kt-whole") == &whole.rf->mtd);

    master_flash m;
    KASSERT_EQ(m.err, 0);
    register_mtd_parser(&kt_parser);
    // A list of parser names, ended by a null pointer.
    const char* const types[] = {"kt-parser", nullptr};
    // Passed along with the parser; as the parser finds partitions, this table must be ignored.
    const mtd_partition fallback[] = {{"kt-fallback", 0, 0, 0, nullptr}};
    parse_calls = 0;
    KEXPECT_EQ(mtd_device_parse_register(&m.rf->mtd, types, 0, fallback, 1), 0);
    KEXPECT_EQ(parse_calls, 1);
    KEXPECT_TRUE(slave("kt-p2") != nullptr);
    KEXPECT_TRUE(slave("kt-fallback") == nullptr);
    KEXPECT_EQ(slave("kt-p2")->size, 15 * MiB);
    deregister_mtd_parser(&kt_parser);
}

KTEST_STAGE(KTEST_LATE, mtd_part, runtime_add_and_delete)
{
    master_flash m;
    KASSERT_EQ(m.err, 0);
    // Covers 4 to 6 MiB; the ranges below are tried against it.
    const mtd_partition table[] = {{"kt-base", 2 * MiB, 4 * MiB, 0, nullptr}};
    KASSERT_EQ(add_mtd_partitions(&m.rf->mtd, table, 1), 0);

    struct {
        long long ofs, len;
        int want;
    } cases[] = {
        {5 * MiB, MiB, -EINVAL},        // starts inside
        {3 * MiB, 2 * MiB, -EINVAL},    // ends inside
        {3 * MiB, 4 * MiB, -EINVAL},    // encloses
        {-1, MiB, -EINVAL},             // append is meaningless here
        {-2, MiB, -EINVAL},
        {-3, MiB, -EINVAL},
        {16 * MiB, 0, -EINVAL},         // nothing left
        {2 * MiB, 2 * MiB, 0},          // ends where the base begins
    };
    // The same name serves every case. The refused ones must leave nothing behind, so the lookup
    // below finds the partition of the last case, 2 to 4 MiB.
    for (auto& c : cases)
        KEXPECT_EQ(mtd_add_partition(&m.rf->mtd, "kt-run", c.ofs, c.len), c.want);

    mtd_info* run = slave("kt-run");
    KASSERT_TRUE(run != nullptr);
    KEXPECT_EQ(mtd_del_partition(&m.rf->mtd, run->index + 1000), -EINVAL);
    master_flash other("kt-other");
    // The number is valid but belongs to another master's partition, so it must not be deleted
    // through this one.
    KEXPECT_EQ(mtd_del_partition(&other.rf->mtd, run->index), -EINVAL);
    // run must not be used after this call.
    KEXPECT_EQ(mtd_del_partition(&m.rf->mtd, run->index), 0);
    KEXPECT_TRUE(slave("kt-run") == nullptr);
}

KTEST_STAGE(KTEST_LATE, mtd_part, forwarding_with_offsets)
{
    master_flash m;
    KASSERT_EQ(m.err, 0);
    // With eight blocks to the MiB, kt-lo covers master blocks 0 to 7 and kt-hi 8 to 15. Master
    // block 9 is thus kt-hi's block at 0x20000.
    const mtd_partition table[] = {{"kt-lo", MiB, 0, 0, nullptr}, {"kt-hi", MiB, PART_OFFSET_APPEND, 0, nullptr}};
    // Marked before the partitions are added, so that kt-hi's bad block count starts at 1.
    ramflash_set_bad(m.rf, 9);
    KASSERT_EQ(add_mtd_partitions(&m.rf->mtd, table, 2), 0);
    mtd_info* hi = slave("kt-hi");
    KASSERT_TRUE(hi != nullptr);
    KEXPECT_EQ(hi->ecc_stats.badblocks, 1u);
    KEXPECT_EQ(mtd_block_isbad(hi, 0x20000), 1);

    u8* buf = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    memset(buf, 0x3c, 2048);
    size_t retlen;
    // Offset 0x800 of kt-hi is 0x100800 on the master, the second page of block 8.
    KEXPECT_EQ(mtd_write(hi, 0x800, 2048, &retlen, buf), 0);
    KEXPECT_EQ(ramflash_block(m.rf, 8)[0x800], 0x3c);

    // Counters grow on the partition that read.
    ramflash_add_fault(m.rf, ramflash_fault::READ_FLIPS, (u32)((MiB + 0x800) / 2048), 1, 4);
    // Faults are set by master page: 0x100800 / 2048 is 513. Four flips are within the ECC
    // strength of 4, so the data is corrected and the read still reports -EUCLEAN.
    KEXPECT_EQ(mtd_read(hi, 0x800, 2048, &retlen, buf), -EUCLEAN);
    KEXPECT_EQ(hi->ecc_stats.corrected, 4u);
    ramflash_add_fault(m.rf, ramflash_fault::READ_ECC, (u32)((MiB + 0x800) / 2048), 1);
    KEXPECT_EQ(mtd_read(hi, 0x800, 2048, &retlen, buf), -EBADMSG);
    KEXPECT_EQ(hi->ecc_stats.failed, 1u);

    // Erase addresses stay in the partition's space, also on failure.
    erase_info ei = {};
    ei.mtd = hi;
    ei.addr = 0x40000;
    ei.len = 0x20000;
    ei.callback = note_erase;
    KEXPECT_EQ(mtd_erase(hi, &ei), 0);
    // The callback gets the caller's own request, with the address already turned back from the
    // master's 0x140000 to 0x40000.
    KEXPECT_TRUE(seen_erase == &ei);
    KEXPECT_EQ(seen_addr, 0x40000ull);
    KEXPECT_EQ(ei.state, ERASE_STATE_DONE);
    // Master block 11 is kt-hi's block at 0x60000, the second of the two erased next.
    ramflash_add_fault(m.rf, ramflash_fault::ERASE_FAIL, 11, 1);
    ei.addr = 0x40000;
    ei.len = 0x40000;
    // The call itself returns 0 even though a block fails; the failure shows in state and
    // fail_addr.
    KEXPECT_EQ(mtd_erase(hi, &ei), 0);
    KEXPECT_EQ(ei.state, ERASE_STATE_FAILED);
    KEXPECT_EQ(ei.fail_addr, 0x60000ull);

    // Out-of-band reads must fit into the partition's remaining pages.
    mtd_oob_ops ops = {};
    ops.mode = OOB_MODE_AUTO;
    // One byte more than the single page left at the read's offset can supply.
    ops.ooblen = hi->oobavail + 1;
    ops.oobbuf = buf;
    KEXPECT_EQ(mtd_read_oob(hi, hi->size - 2048, &ops), -EINVAL);
    ops.ooblen = hi->oobavail;
    KEXPECT_EQ(mtd_read_oob(hi, hi->size - 2048, &ops), 0);
    KEXPECT_EQ(ops.oobretlen, hi->oobavail);
    KEXPECT_EQ(mtd_read_oob(hi, hi->size, &ops), -EINVAL);

    // kt-hi's block 3 is master block 11. The count goes from 1 to 2, as block 9 was already in
    // it.
    KEXPECT_EQ(mtd_block_markbad(hi, 0x60000), 0);
    KEXPECT_EQ(hi->ecc_stats.badblocks, 2u);
    KEXPECT_EQ(m.rf->bad[11], 1);
    kfree(buf);
}
