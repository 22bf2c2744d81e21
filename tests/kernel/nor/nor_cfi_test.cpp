// Command set 0001 set-up on chips whose query the emulator shapes: an
// extended table of an unknown version, one read again because its tail is
// longer than the first read, one too large to read, hardware partitions
// split into chip records (or refused when smaller than a block), the
// chip that reports 1.3 for a 1.1 table, typical times of 0, and the table
// of manufacturer 0x1F converted, without buffered writes.
#include "nor_util.h"
#include "../../../drivers/mtd/chips/cfi_cmdset_0001.h"

#include <drelm/init.h>
#include <drelm/string.h>

using intelext::cfi_intelext_write_words;
using intelext::extp_of;

namespace {

constexpr u32 KiB = 1024, MiB = 1024 * KiB;

// The command line names the layout: "norcfi=1" is the first image's.
bool first_layout() { return strstr(saved_command_line, "norcfi=1") != nullptr; }

// A chip the command set refused leaves only the map driver's last
// resort: its window as read-only memory.
bool refused(int n)
{
    nor_dev d(n);
    return !d.mtd || d.mtd->type == MTD_TYPE_ROM;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, nor_cfi, unknown_versions_and_fat_tables_give_no_device)
{
    // cs1 (physmap-flash.0): version 1.6, or 2.0 in the second layout;
    // cs2 of the second layout: a table needing more than 4096 bytes.
    KEXPECT_TRUE(refused(0));
    if (!first_layout())
        KEXPECT_TRUE(refused(1));
}

KTEST_STAGE(KTEST_LATE, nor_cfi, hardware_partitions)
{
    if (!first_layout()) {
        // 128 partitions of 64 KiB are smaller than the 128 KiB blocks.
        KEXPECT_TRUE(refused(2));
        return;
    }
    // Four partitions of 2 MiB on an 8 MiB chip of version 1.4: four chip
    // records sharing one engine, programming regions of 1 KiB.
    nor_dev d(1);
    KASSERT_TRUE(d.mtd != nullptr);
    cfi_private* cfi = d.cfi();
    KEXPECT_EQ(cfi->numchips, 4);
    KEXPECT_EQ(cfi->chipshift, 21u);
    for (int k = 0; k < 4; k++) {
        KEXPECT_EQ(cfi->chips[k].start, (u32)k * 2 * MiB);
        KEXPECT_TRUE(cfi->chips[k].priv != nullptr);
        KEXPECT_EQ(cfi->chips[k].priv, cfi->chips[0].priv);
    }
    KEXPECT_EQ(d.mtd->size, (u64)8 * MiB);
    KEXPECT_EQ(d.mtd->writesize, (u32)KiB);
    KEXPECT_FALSE(d.mtd->flags & MTD_FLAG_BIT_WRITEABLE);
    // Each partition programs and erases in turn.
    static u8 out[2048], in[2048];
    for (int k = 0; k < 4; k++) {
        u64 at = (u64)k * 2 * MiB + 128 * KiB;
        nor_pattern(out, sizeof out, k);
        KEXPECT_EQ(nor_erase(d.mtd, at, 128 * KiB), 0);
        KEXPECT_EQ(nor_write(d.mtd, at, sizeof out, out), 0);
        KEXPECT_EQ(nor_read(d.mtd, at, sizeof in, in), 0);
        KEXPECT_EQ(memcmp(in, out, sizeof in), 0);
    }

    // The chip that reports 1.3 for a table of 1.1 is not split, even with
    // the simultaneous-operation bit.
    nor_dev old(2);
    KASSERT_TRUE(old.mtd != nullptr);
    KEXPECT_EQ(old.cfi()->id, 0x881c);
    KEXPECT_EQ(old.cfi()->numchips, 1);
    KEXPECT_EQ(extp_of(old.cfi())->minor_version, '1');
    KEXPECT_EQ(old.mtd->writesize, (u32)1);
}

KTEST_STAGE(KTEST_LATE, nor_cfi, long_tails_and_zero_times)
{
    if (!first_layout())
        return;
    // cs4: 60 burst-read bytes make the tail longer than the first read;
    // its typical times are all 0 in the query.
    nor_dev d(3);
    KASSERT_TRUE(d.mtd != nullptr);
    cfi_pri_intelext* extp = extp_of(d.cfi());
    KASSERT_TRUE(extp != nullptr);
    KEXPECT_EQ(extp->extra[1], 60);
    // The region count comes after the burst bytes: read whole.
    KEXPECT_EQ(extp->extra[2 + 60], 1);
    flchip* chip = &d.cfi()->chips[0];
    KEXPECT_EQ(chip->word_write_time, 50000);
    KEXPECT_EQ(chip->erase_time, 2000000);
    KEXPECT_EQ(chip->word_write_time_max, 400000);
    KEXPECT_EQ(chip->erase_time_max, 16000000);
}

KTEST_STAGE(KTEST_LATE, nor_cfi, atmel_table_is_converted)
{
    if (!first_layout())
        return;
    // cs5: manufacturer 0x1F.  Features 0x67 in that maker's layout become
    // chip erase, both suspends, page-mode read and queued erase; the
    // buffer times are cleared before the write method is chosen.
    nor_dev d(4);
    KASSERT_TRUE(d.mtd != nullptr);
    KEXPECT_EQ(d.cfi()->mfr, 0x001f);
    KEXPECT_EQ(extp_of(d.cfi())->feature_support, 0x97u);
    KEXPECT_EQ(d.cfi()->cfiq->BufWriteTimeoutTyp, 0);
    KEXPECT_TRUE(d.mtd->write == cfi_intelext_write_words);
    KEXPECT_TRUE(d.mtd->writev == nullptr);
    KEXPECT_FALSE(d.mtd->flags & MTD_FLAG_POWERUP_LOCK);
}
