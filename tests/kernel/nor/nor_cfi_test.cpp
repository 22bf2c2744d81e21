// Command set 0001 set-up on chips whose query the emulator shapes: an
// extended table of an unknown version, one read again because its tail is
// longer than the first read, one too large to read, hardware partitions
// split into chip records (or refused when smaller than a block), the
// chip that reports 1.3 for a 1.1 table, typical times of 0, the table
// of manufacturer 0x1F converted, without buffered writes, a firmware hub
// found through the JEDEC table, and two chips side by side.
#include "nor_util.h"
#include "../../../drivers/mtd/chips/cfi_cmdset_0001.h"

#include <drelm/init.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/completion.h>
#include <drelm/timer.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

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

// A partition waiting for the engine tries the holder's chip mutex again
// and again. When a release hands that mutex to a sleeper on the trying
// task's CPU, the sleeper runs only if the trier lets it.
namespace {

struct engine_contest {
    flchip* mine;
    flchip* holder;
    map_info* map;
    bool stalled, trying;
    int ret;
    completion waiter_done, trier_done;
};

int hand_over_waiter(void* arg)
{
    auto* c = static_cast<engine_contest*>(arg);
    mutex_lock(&c->holder->mutex);
    mutex_unlock(&c->holder->mutex);
    complete(&c->waiter_done);
    return 0;
}

// Keeps the waiter's CPU until the holder has released and retaken the
// mutex, so the woken waiter loses its turn once.
int cpu_staller(void* arg)
{
    auto* c = static_cast<engine_contest*>(arg);
    while (!READ_ONCE(c->stalled))
        cpu_relax();
    return 0;
}

int engine_trier(void* arg)
{
    auto* c = static_cast<engine_contest*>(arg);
    mutex_lock(&c->mine->mutex);
    WRITE_ONCE(c->trying, true);
    c->ret = intelext::get_chip(c->map, c->mine, c->mine->start, FL_WRITING);
    if (!c->ret)
        intelext::put_chip(c->map, c->mine, c->mine->start);
    mutex_unlock(&c->mine->mutex);
    complete(&c->trier_done);
    return 0;
}

bool waiting_on(mutex* m)
{
    spin_lock(&m->wait_lock);
    bool any = !list_empty(&m->wait_list);
    spin_unlock(&m->wait_lock);
    return any;
}

void start_on(int (*fn)(void*), engine_contest* c, unsigned cpu, const char* name)
{
    task_struct* t = kthread_create(fn, c, "%s", name);
    kthread_bind(t, cpu);
    wake_up_process(t);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, nor_cfi, engine_wait_lets_a_handed_chip_mutex_go)
{
    if (!first_layout() || num_online_cpus() < 2)
        return;
    KEXPECT_EQ(set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
    nor_dev d(1);
    KASSERT_TRUE(d.mtd != nullptr);
    cfi_private* cfi = d.cfi();
    auto* shared = static_cast<intelext::shared_chip*>(cfi->chips[0].priv);
    static engine_contest c;
    c = {};
    c.mine = &cfi->chips[0];
    c.holder = &cfi->chips[1];
    c.map = d.map();
    init_completion(&c.waiter_done);
    init_completion(&c.trier_done);

    mutex_lock(&c.holder->mutex);
    mutex_lock(&shared->lock);
    shared->write_owner = c.holder;
    mutex_unlock(&shared->lock);
    start_on(hand_over_waiter, &c, 1, "kt-nor-waiter");
    while (!waiting_on(&c.holder->mutex))
        msleep(1);
    start_on(cpu_staller, &c, 1, "kt-nor-staller");
    msleep(5);
    mutex_unlock(&c.holder->mutex);
    mutex_lock(&c.holder->mutex);
    WRITE_ONCE(c.stalled, true);
    msleep(20);
    start_on(engine_trier, &c, 1, "kt-nor-trier");
    while (!READ_ONCE(c.trying))
        msleep(1);
    msleep(5);
    mutex_unlock(&c.holder->mutex);
    KEXPECT_NE(wait_for_completion_timeout(&c.waiter_done, 2000), 0ul);
    KEXPECT_NE(wait_for_completion_timeout(&c.trier_done, 2000), 0ul);
    KEXPECT_EQ(c.ret, 0);
    KEXPECT_TRUE(shared->write_owner == nullptr);
    KEXPECT_EQ(set_cpus_allowed_ptr(current, cpu_online_mask), 0);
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

namespace {

// A chip as the JEDEC probe leaves it for the command set: Intel 0x00AD
// (a firmware hub of eight 64 KiB blocks, 8 bits wide), no query, no
// extended table.  Its map is plain memory.
struct [[nodiscard]] jedec_fwh {
    static constexpr u32 SIZE = 512 * KiB;
    map_info map = {};
    mtd_info* mtd = nullptr;
    u8* cells = nullptr;

    bool setup()
    {
        cells = static_cast<u8*>(vmalloc(SIZE));
        auto* cfi = static_cast<cfi_private*>(kzalloc(sizeof(cfi_private) + sizeof(flchip), GFP_KERNEL));
        auto* q = static_cast<cfi_ident*>(kzalloc(sizeof(cfi_ident) + 4, GFP_KERNEL));
        if (!cells || !cfi || !q) {
            vfree(cells);
            kfree(cfi);
            kfree(q);
            return false;
        }
        memset(cells, 0xff, SIZE);
        q->DevSize = 19;
        q->NumEraseRegions = 1;
        q->EraseRegionInfo[0] = (64 * KiB / 256) << 16 | (8 - 1);
        cfi->cfi_mode = CFI_MODE_JEDEC;
        cfi->interleave = 1;
        cfi->device_type = CFI_DEVICETYPE_X8;
        cfi->mfr = 0x0089;
        cfi->id = 0x00ad;
        cfi->numchips = 1;
        cfi->chipshift = 19;
        cfi->cfiq = q;
        init_waitqueue_head(&cfi->chips[0].wq);
        mutex_init(&cfi->chips[0].mutex);
        map.name = "kt-fwh";
        map.size = SIZE;
        map.virt = cells;
        map.bankwidth = 1;
        map.fldrv_priv = cfi;
        mtd = cfi_cmdset_0001(&map, 1);
        return mtd != nullptr;
    }
    ~jedec_fwh()
    {
        if (mtd) {
            intelext::cfi_intelext_destroy(mtd);
            kfree(mtd);
        }
        vfree(cells);
    }
};

}  // namespace

// Intel 0x00AD identified from the JEDEC table: firmware-hub lock and
// unlock, the window mapped for point, and no extended table (so nothing
// that needs one, such as erase suspension).
KTEST_STAGE(KTEST_LATE, nor_cfi, jedec_firmware_hub)
{
    if (!first_layout())
        return;
    jedec_fwh f;
    KASSERT_TRUE(f.setup());
    KEXPECT_TRUE(f.mtd->lock == intelext::fwh_lock_varsize);
    KEXPECT_TRUE(f.mtd->unlock == intelext::fwh_unlock_varsize);
    KEXPECT_TRUE(f.mtd->point == intelext::cfi_intelext_point);
    KEXPECT_TRUE(f.mtd->write == cfi_intelext_write_words);
    KEXPECT_TRUE(extp_of(static_cast<cfi_private*>(f.map.fldrv_priv)) == nullptr);
    KEXPECT_EQ(f.mtd->size, (u64)512 * KiB);
    KEXPECT_EQ(f.mtd->erasesize, 64 * KiB);
    KEXPECT_FALSE(f.mtd->flags & MTD_FLAG_POWERUP_LOCK);
}

// Two command-set-0001 chips side by side (bottom boot: eight blocks of
// 16 KiB, then 63 of 128 KiB each): one 16 MiB device whose blocks are
// twice a chip's, with regions at 0 and 256 KiB.
KTEST_STAGE(KTEST_LATE, nor_cfi, two_interleaved_chips)
{
    if (first_layout())
        return;
    nor_dev d(3);
    KASSERT_TRUE(d.mtd != nullptr);
    cfi_private* cfi = d.cfi();
    KEXPECT_EQ(cfi->interleave, 2);
    KEXPECT_EQ(d.mtd->size, (u64)16 * MiB);
    KEXPECT_EQ(d.mtd->erasesize, 256 * KiB);
    KEXPECT_EQ(d.mtd->writebufsize, 2u * 32);
    KASSERT_EQ(d.mtd->numeraseregions, 2);
    KEXPECT_EQ(d.mtd->eraseregions[0].offset, (u64)0);
    KEXPECT_EQ(d.mtd->eraseregions[0].erasesize, 32 * KiB);
    KEXPECT_EQ(d.mtd->eraseregions[0].numblocks, 8u);
    KEXPECT_EQ(d.mtd->eraseregions[1].offset, (u64)256 * KiB);
    KEXPECT_EQ(d.mtd->eraseregions[1].erasesize, 256 * KiB);
    KEXPECT_EQ(d.mtd->eraseregions[1].numblocks, 63u);
    // Both chips of a bus word take a program and an erase.
    static u8 out[1024], in[1024];
    const u64 at = 4 * MiB;
    nor_pattern(out, sizeof out, 7);
    KEXPECT_EQ(d.mtd->unlock(d.mtd, at, 256 * KiB), 0);
    KEXPECT_EQ(nor_erase(d.mtd, at, 256 * KiB), 0);
    KEXPECT_EQ(nor_write(d.mtd, at, sizeof out, out), 0);
    KEXPECT_EQ(nor_read(d.mtd, at, sizeof in, in), 0);
    KEXPECT_EQ(memcmp(in, out, sizeof in), 0);
}
