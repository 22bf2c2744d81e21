// The SCSI disk driver on the RAM test host: attaching and naming disks,
// capacity and block sizes, the CDB forms of reads and writes, partial
// completion at a bad block, medium-access timeouts, opens of removable
// drives and the class attributes.
#include "ramhost.h"
#include <drelm/kdev_t.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/sched.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/unaligned.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_devinfo.h>
#include "../../../drivers/scsi/sd.h"

namespace {

struct [[nodiscard]] host_guard {
    kt_host h = {};
    int err = -EINVAL;
    host_guard() = default;
    void add() { err = kt_host_add(&h); }
    ~host_guard() { kt_host_remove(&h); }
};

scsi_disk* sdkp_of(gendisk* gd) { return scsi_disk_of(gd); }

device_attribute* sd_attr(scsi_disk* sdkp, const char* name)
{
    for (device_attribute* a = sdkp->class_dev.dev_class->dev_attrs; a->attr.name; a++)
        if (strcmp(a->attr.name, name) == 0)
            return a;
    return nullptr;
}

ssize_t store(scsi_disk* sdkp, const char* name, const char* text)
{
    device_attribute* a = sd_attr(sdkp, name);
    return a ? a->store(&sdkp->class_dev, a, text, strlen(text)) : -ENOENT;
}

const char* show(scsi_disk* sdkp, const char* name, char* buf)
{
    device_attribute* a = sd_attr(sdkp, name);
    if (!a || a->show(&sdkp->class_dev, a, buf) < 0)
        return "";
    return buf;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, scsi_sd, names_and_numbers)
{
    struct {
        int index;
        const char* name;
    } const names[] = {{0, "sda"}, {25, "sdz"}, {26, "sdaa"}, {701, "sdzz"}, {702, "sdaaa"}};
    char buf[32];
    for (const auto& c : names) {
        memset(buf, 0, sizeof(buf));
        KEXPECT_EQ(sd_format_disk_name("sd", c.index, buf, sizeof(buf)), 0);
        KEXPECT_STREQ(buf, c.name);
    }
    // A name that does not fit the field is refused.
    KEXPECT_EQ(sd_format_disk_name("sd", 702, buf, 5), -EINVAL);

    struct {
        unsigned int index;
        int major;
        int first_minor;
    } const numbers[] = {{0, 8, 0}, {1, 8, 16}, {16, 65, 0}, {127, 71, 240}, {128, 128, 0}, {255, 135, 240},
                         {256, 8, 256}};
    for (const auto& c : numbers) {
        KEXPECT_EQ(sd_major(int((c.index & 0xf0) >> 4)), c.major);
        KEXPECT_EQ(int(((c.index & 0xf) << 4) | (c.index & 0xfff00)), c.first_minor);
    }
}

KTEST_STAGE(KTEST_LATE, scsi_sd, attach_sizes_and_types)
{
    host_guard g;
    g.h.unit[0] = kt_disk(2048);
    g.h.unit[1] = kt_disk(1000, 4096);
    g.h.unit[1].phys_exp = 0;
    g.h.unit[2] = kt_disk(64);
    g.h.unit[2].removable = true;
    g.h.unit[2].medium = false;
    g.h.unit[3] = kt_disk(64);
    g.h.unit[3].type = TYPE_ROM;
    g.h.unit[3].removable = true;
    g.add();
    KASSERT_EQ(g.err, 0);

    gendisk* a = kt_disk_of(&g.h, 0);
    gendisk* b = kt_disk_of(&g.h, 1);
    gendisk* c = kt_disk_of(&g.h, 2);
    KASSERT_TRUE(a && b && c);
    KEXPECT_STREQ(a->disk_name, "sda");
    KEXPECT_STREQ(b->disk_name, "sdb");
    KEXPECT_STREQ(c->disk_name, "sdc");
    KEXPECT_EQ(a->major, 8);
    KEXPECT_EQ(b->first_minor, 16);
    KEXPECT_EQ(get_capacity(a), sector_t(2048));
    // 1000 blocks of 4096 bytes are 8000 sectors.
    KEXPECT_EQ(get_capacity(b), sector_t(8000));
    KEXPECT_EQ(queue_logical_block_size(b->queue), 4096);
    // No medium: capacity 0 and a removable disk that reports media changes.
    KEXPECT_EQ(get_capacity(c), sector_t(0));
    KEXPECT_TRUE(c->flags & GENHD_FL_REMOVABLE);
    KEXPECT_FALSE(sdkp_of(c)->has_media);
    // The disk driver does not take a CD-ROM drive.
    KEXPECT_TRUE(kt_disk_of(&g.h, 3) == nullptr);
    scsi_device* rom = kt_sdev(&g.h, 3);
    KASSERT_TRUE(rom != nullptr);
    KEXPECT_EQ(rom->type, TYPE_ROM);
    scsi_device_put(rom);

    // Opening the empty drive waits for no medium only when asked not to.
    block_device* bdev = bdget_disk(c, 0);
    KASSERT_TRUE(bdev != nullptr);
    KEXPECT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), -ENOMEDIUM);
    bdev = bdget_disk(c, 0);
    KEXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_NDELAY, nullptr), 0);
    blkdev_put(bdev, FMODE_READ | FMODE_NDELAY);
}

KTEST_STAGE(KTEST_LATE, scsi_sd, data_round_trip_and_bounds)
{
    host_guard g;
    g.h.unit[0] = kt_disk(1024);
    g.h.unit[1] = kt_disk(256, 4096);
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* gd = kt_disk_of(&g.h, 0);
    gendisk* big = kt_disk_of(&g.h, 1);
    KASSERT_TRUE(gd && big);

    char* out = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    char* in = static_cast<char*>(kzalloc(8192, GFP_KERNEL));
    KASSERT_TRUE(out && in);
    for (int i = 0; i < 8192; i++)
        out[i] = char(i * 13 + 1);
    KEXPECT_EQ(kt_rw(gd, WRITE, 100, out, 8192), 0);
    KEXPECT_MEMEQ(g.h.data[0] + 100 * 512, out, 8192);
    KEXPECT_EQ(kt_rw(gd, READ, 100, in, 8192), 0);
    KEXPECT_MEMEQ(in, out, 8192);

    // A request that ends at the capacity is taken; one sector more is not.
    KEXPECT_EQ(kt_rw(gd, READ, 1024 - 16, in, 8192), 0);
    kt_clear_log(&g.h);
    KEXPECT_EQ(kt_rw(gd, READ, 1024 - 15, in, 8192), -EIO);
    KEXPECT_EQ(kt_find_cdb(&g.h, READ_10), -1);

    // On a 4096-byte disk, sector numbers must fall on block boundaries.
    KEXPECT_EQ(kt_rw(big, WRITE, 8, out, 8192), 0);
    KEXPECT_MEMEQ(g.h.data[1] + 4096, out, 8192);
    KEXPECT_EQ(kt_rw(big, READ, 4, in, 4096), -EIO);
    kfree(out);
    kfree(in);
}

KTEST_STAGE(KTEST_LATE, scsi_sd, cdb_forms)
{
    host_guard g;
    g.h.unit[0] = kt_disk(0x300000);
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* gd = kt_disk_of(&g.h, 0);
    KASSERT_TRUE(gd != nullptr);
    scsi_device* sdev = kt_sdev(&g.h, 0);
    KASSERT_TRUE(sdev != nullptr);
    // A device that allows the 6-byte forms.
    sdev->use_10_for_rw = 0;
    blk_queue_max_hw_sectors(gd->queue, 1024);

    // 128 KiB of directly mapped memory: five orders of pages.
    char* buf = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 5));
    KASSERT_TRUE(buf != nullptr);
    struct {
        sector_t lba;
        unsigned int blocks;
        u8 opcode;
    } const cases[] = {
        {0, 256, READ_10},         // more than 255 blocks
        {0x1fffff, 255, READ_6},   // the last LBA the 6-byte form reaches
        {0x200000, 255, READ_10},  // one past it
        {0, 8, READ_6},
    };
    for (const auto& c : cases) {
        kt_clear_log(&g.h);
        KEXPECT_EQ(kt_rw(gd, READ, c.lba, buf, c.blocks * 512), 0);
        int i = kt_find_cdb(&g.h, c.opcode);
        KEXPECT_GE(i, 0);
        if (i >= 0 && c.opcode == READ_6)
            KEXPECT_EQ(g.h.log[i].cdb[4], u8(c.blocks));
        if (i >= 0 && c.opcode == READ_10)
            KEXPECT_EQ(get_unaligned_be32(&g.h.log[i].cdb[2]), u32(c.lba));
    }
    free_pages(reinterpret_cast<unsigned long>(buf), 5);
    scsi_device_put(sdev);
}

KTEST_STAGE(KTEST_LATE, scsi_sd, medium_error_completes_good_part)
{
    host_guard g;
    g.h.unit[0] = kt_disk(1024);
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* gd = kt_disk_of(&g.h, 0);
    KASSERT_TRUE(gd != nullptr);
    char* buf = static_cast<char*>(kzalloc(64 * 512, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);
    for (int i = 0; i < 64 * 512; i++)
        g.h.data[0][i] = u8(i / 512 + 1);

    // A bad block at LBA 32 of a read of 0-63: the first 32 blocks complete,
    // the rest fails without a retry (the console names sector 32).
    g.h.inject = {kt_fault::sense, READ_10, 1, MEDIUM_ERROR, 0x11, 0, true, 32, 0, -1};
    kt_clear_log(&g.h);
    int err = kt_rw(gd, READ, 0, buf, 64 * 512);
    KEXPECT_EQ(err, -EREMOTEIO);
    KEXPECT_MEMEQ(buf, g.h.data[0], 32 * 512);
    int first = kt_find_cdb(&g.h, READ_10);
    KEXPECT_GE(first, 0);
    KEXPECT_EQ(kt_find_cdb(&g.h, READ_10, first + 1), -1);

    // A bad block reported outside the request gives no good bytes (the
    // console names sector 0).
    memset(buf, 0, 64 * 512);
    g.h.inject = {kt_fault::sense, READ_10, 1, MEDIUM_ERROR, 0x11, 0, true, 500, 0, -1};
    err = kt_rw(gd, READ, 0, buf, 64 * 512);
    KEXPECT_EQ(err, -EREMOTEIO);

    // A recovered error is a success.
    g.h.inject = {kt_fault::sense, READ_10, 1, RECOVERED_ERROR, 0x17, 0, false, 0, 0, -1};
    err = kt_rw(gd, READ, 0, buf, 64 * 512);
    KEXPECT_EQ(err, 0);
    KEXPECT_MEMEQ(buf, g.h.data[0], 64 * 512);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, scsi_sd, refused_cache_flush_fails)
{
    // A flush carries no data, so nothing but the command's result tells
    // its caller that the cache did not reach the medium.  Every flush of
    // a case fails the same way; the retries must stay within the
    // command's allowance.
    struct {
        kt_fault kind;
        u8 key, asc, host_byte;
        int want;
    } const cases[] = {
        {kt_fault::none, 0, 0, 0, 0},
        {kt_fault::sense, RECOVERED_ERROR, 0x17, 0, 0},
        {kt_fault::sense, NO_SENSE, 0, 0, 0},
        {kt_fault::sense, ABORTED_COMMAND, 0, 0, -EIO},
        {kt_fault::sense, MEDIUM_ERROR, 0x0c, 0, -EIO},
        {kt_fault::sense, HARDWARE_ERROR, 0x44, 0, -EIO},
        {kt_fault::host_error, 0, 0, DID_ERROR, -EIO},
    };
    host_guard g;
    g.h.unit[0] = kt_disk(128);
    g.h.unit[0].wce = true;
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* gd = kt_disk_of(&g.h, 0);
    KASSERT_TRUE(gd != nullptr);
    block_device* bdev = bdget_disk(gd, 0);
    KASSERT_TRUE(bdev != nullptr);
    KASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr), 0);
    for (const auto& c : cases) {
        g.h.inject = {c.kind, SYNCHRONIZE_CACHE, 100, c.key, c.asc, 0, false, 0, c.host_byte, -1};
        kt_clear_log(&g.h);
        KEXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), c.want);
        int flushes = 0;
        for (int i = 0; i < g.h.nr_log; i++)
            flushes += g.h.log[i].cdb[0] == SYNCHRONIZE_CACHE;
        KEXPECT_GE(flushes, 1);
        KEXPECT_LE(flushes, c.want ? SD_MAX_RETRIES + 1 : 1);
    }
    g.h.inject.count = 0;

    // Commands without data issued by the driver itself keep their own
    // results: a unit ready is ready, one not ready says why, once.
    scsi_device* sdev = kt_sdev(&g.h, 0);
    KASSERT_TRUE(sdev != nullptr);
    scsi_sense_hdr sshdr;
    KEXPECT_EQ(scsi_test_unit_ready(sdev, HZ, 1, &sshdr), 0);
    g.h.inject = {kt_fault::sense, TEST_UNIT_READY, 100, NOT_READY, 0x3a, 0, false, 0, 0, -1};
    kt_clear_log(&g.h);
    KEXPECT_NE(scsi_test_unit_ready(sdev, HZ, 1, &sshdr), 0);
    KEXPECT_EQ(sshdr.sense_key, NOT_READY);
    KEXPECT_EQ(g.h.nr_log, 1);
    // A unit attention on a fixed disk is retried for a filesystem's
    // request, but a pass-through caller sees it as it came.
    g.h.inject = {kt_fault::sense, TEST_UNIT_READY, 1, UNIT_ATTENTION, 0x29, 0, false, 0, 0, -1};
    kt_clear_log(&g.h);
    KEXPECT_NE(scsi_test_unit_ready(sdev, HZ, 1, &sshdr), 0);
    KEXPECT_EQ(sshdr.sense_key, UNIT_ATTENTION);
    KEXPECT_EQ(g.h.nr_log, 1);
    g.h.inject.count = 0;
    scsi_device_put(sdev);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

KTEST_STAGE(KTEST_LATE, scsi_sd, medium_access_timeouts_take_disk_offline)
{
    host_guard g;
    g.h.unit[0] = kt_disk(256);
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* gd = kt_disk_of(&g.h, 0);
    KASSERT_TRUE(gd != nullptr);
    scsi_device* sdev = kt_sdev(&g.h, 0);
    KASSERT_TRUE(sdev != nullptr);
    blk_queue_rq_timeout(gd->queue, HZ);
    char* buf = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);

    // Reads that never complete while TEST UNIT READY answers: after the
    // second timeout the disk goes offline and the read fails.
    g.h.inject = {kt_fault::hang, READ_10, 2, 0, 0, 0, false, 0, 0, -1};
    int err = kt_rw(gd, READ, 0, buf, 4096);
    KEXPECT_EQ(err, -EIO);
    KEXPECT_EQ(g.h.aborts, 2);
    KEXPECT_EQ(sdev->sdev_state, SDEV_OFFLINE);
    KEXPECT_EQ(sdkp_of(gd)->medium_timeouts_seen, 2u);
    // An offline disk cannot be opened, and nothing reaches the device.
    kt_clear_log(&g.h);
    err = kt_rw(gd, READ, 0, buf, 4096);
    KEXPECT_EQ(err, -ENXIO);
    KEXPECT_EQ(g.h.nr_log, 0);
    scsi_device_set_state(sdev, SDEV_RUNNING);
    kfree(buf);
    scsi_device_put(sdev);
}

KTEST_STAGE(KTEST_LATE, scsi_sd, capacity_answers)
{
    host_guard g;
    // READ CAPACITY(10) says "too big" and READ CAPACITY(16) is refused.
    g.h.unit[0] = kt_disk(64);
    g.h.unit[0].version = 4;
    g.h.unit[0].rc10_last_lba = 0xffffffff;
    g.h.unit[0].no_rc16 = true;
    // Protection type 4 is not supported: the disk gets capacity 0.
    g.h.unit[1] = kt_disk(64);
    g.h.unit[1].inq_byte5 = 1;
    g.h.unit[1].protect_byte12 = (3 << 1) | 1;
    // Thin provisioning with the provisioning page: discard by UNMAP.
    g.h.unit[2] = kt_disk(64);
    g.h.unit[2].thin = true;
    g.h.unit[2].lbprz = true;
    g.h.unit[2].max_unmap_blocks = 0x10000000;
    g.add();
    KASSERT_EQ(g.err, 0);

    gendisk* huge = kt_disk_of(&g.h, 0);
    gendisk* prot = kt_disk_of(&g.h, 1);
    gendisk* thin = kt_disk_of(&g.h, 2);
    KASSERT_TRUE(huge && prot && thin);
    KEXPECT_EQ(get_capacity(huge), sector_t(0x100000000ULL));
    KEXPECT_EQ(get_capacity(prot), sector_t(0));
    KEXPECT_EQ(sdkp_of(prot)->protection_type, 4);

    scsi_disk* t = sdkp_of(thin);
    KEXPECT_TRUE(t->thin_provisioning);
    KEXPECT_TRUE(t->unmapped_reads_zero);
    KEXPECT_EQ(t->provisioning_mode, SD_LBP_UNMAP);
    KEXPECT_EQ(thin->queue->limits.max_discard_sectors, 0x7fffffu);
    KEXPECT_TRUE(blk_queue_discard(thin->queue));

    // Discard limits by mode.
    t->max_write_same_blocks = 0;
    sd_config_discard(t, SD_LBP_WS10);
    KEXPECT_EQ(thin->queue->limits.max_discard_sectors, 0xffffu);
    sd_config_discard(t, SD_LBP_DISABLE);
    KEXPECT_EQ(thin->queue->limits.max_discard_sectors, 0u);
    KEXPECT_FALSE(blk_queue_discard(thin->queue));
}

KTEST_STAGE(KTEST_LATE, scsi_sd, class_attributes)
{
    host_guard g;
    g.h.unit[0] = kt_disk(128);
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* gd = kt_disk_of(&g.h, 0);
    KASSERT_TRUE(gd != nullptr);
    scsi_disk* sdkp = sdkp_of(gd);
    char buf[64];

    KEXPECT_STREQ(show(sdkp, "cache_type", buf), "write through\n");
    // Without the newline the text is not a cache type.
    KEXPECT_EQ(store(sdkp, "cache_type", "write back"), -EINVAL);
    kt_clear_log(&g.h);
    KEXPECT_EQ(store(sdkp, "cache_type", "write back\n"), ssize_t(11));
    KEXPECT_GE(kt_find_cdb(&g.h, MODE_SELECT_10) >= 0 || kt_find_cdb(&g.h, MODE_SELECT) >= 0, 1);
    KEXPECT_TRUE(g.h.unit[0].wce);
    KEXPECT_STREQ(show(sdkp, "cache_type", buf), "write back\n");
    KEXPECT_EQ(gd->queue->flush_flags & REQ_FLUSH, REQ_FLUSH);
    // A temporary setting changes only what is shown.
    kt_clear_log(&g.h);
    KEXPECT_EQ(store(sdkp, "cache_type", "temporary write through\n"), ssize_t(24));
    KEXPECT_EQ(g.h.nr_log, 0);
    KEXPECT_STREQ(show(sdkp, "cache_type", buf), "write through\n");
    KEXPECT_TRUE(g.h.unit[0].wce);

    KEXPECT_EQ(store(sdkp, "provisioning_mode", "unmap\n"), -EINVAL);
    KEXPECT_EQ(store(sdkp, "provisioning_mode", "unmap"), ssize_t(5));
    KEXPECT_STREQ(show(sdkp, "provisioning_mode", buf), "unmap\n");

    KEXPECT_EQ(store(sdkp, "max_write_same_blocks", "8388608"), ssize_t(7));
    KEXPECT_STREQ(show(sdkp, "max_write_same_blocks", buf), "65535\n");
    KEXPECT_EQ(store(sdkp, "max_write_same_blocks", "0"), ssize_t(1));
    KEXPECT_EQ(gd->queue->limits.max_write_same_sectors, 0u);
    KEXPECT_TRUE(sdkp->lun->write_same_unsupported);

    KEXPECT_EQ(store(sdkp, "protection_type", "7"), ssize_t(1));
    KEXPECT_STREQ(show(sdkp, "protection_type", buf), "0\n");
    KEXPECT_STREQ(show(sdkp, "protection_mode", buf), "none\n");
    KEXPECT_EQ(store(sdkp, "max_medium_access_timeouts", "x"), -EINVAL);
    KEXPECT_STREQ(show(sdkp, "FUA", buf), "0\n");
}

KTEST_STAGE(KTEST_LATE, scsi_eh, recovery_ladder)
{
    // A read that never completes, with recovery steps that fail in turn:
    // the first step that works ends the ladder and the read is retried;
    // when none works the device goes offline.
    struct {
        int abort, device, bus, host;
        int want_device, want_bus, want_host;
        int want_err;
    } const cases[] = {
        {SUCCESS, SUCCESS, SUCCESS, SUCCESS, 0, 0, 0, 0},
        {FAILED, SUCCESS, SUCCESS, SUCCESS, 1, 0, 0, 0},
        {FAILED, FAILED, SUCCESS, SUCCESS, 1, 1, 0, 0},
        {FAILED, FAILED, FAILED, SUCCESS, 1, 1, 1, 0},
        {FAILED, FAILED, FAILED, FAILED, 1, 1, 1, -EIO},
    };
    for (const auto& c : cases) {
        host_guard g;
        g.h.unit[0] = kt_disk(256);
        g.add();
        KASSERT_EQ(g.err, 0);
        gendisk* gd = kt_disk_of(&g.h, 0);
        KASSERT_TRUE(gd != nullptr);
        // One recovery thread per host, named after it.
        char name[16];
        snprintf(name, sizeof(name), "scsi_eh_%u", g.h.shost->host_no);
        KEXPECT_STREQ(g.h.shost->ehandler->exe_name, name);

        blk_queue_rq_timeout(gd->queue, HZ);
        g.h.abort_answer = c.abort;
        g.h.device_reset_answer = c.device;
        g.h.bus_reset_answer = c.bus;
        g.h.host_reset_answer = c.host;
        char* buf = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
        KASSERT_TRUE(buf != nullptr);
        g.h.inject = {kt_fault::hang, READ_10, 1, 0, 0, 0, false, 0, 0, -1};
        int err = kt_rw(gd, READ, 0, buf, 4096);
        KEXPECT_EQ(err, c.want_err);
        KEXPECT_EQ(g.h.aborts, 1);
        KEXPECT_EQ(g.h.device_resets, c.want_device);
        KEXPECT_EQ(g.h.bus_resets, c.want_bus);
        KEXPECT_EQ(g.h.host_resets, c.want_host);
        scsi_device* sdev = kt_sdev(&g.h, 0);
        KASSERT_TRUE(sdev != nullptr);
        KEXPECT_EQ(sdev->sdev_state, c.want_err ? SDEV_OFFLINE : SDEV_RUNNING);
        scsi_device_set_state(sdev, SDEV_RUNNING);
        scsi_device_put(sdev);
        kfree(buf);
    }
}

KTEST_STAGE(KTEST_LATE, scsi_sd, suspend_and_resume)
{
    host_guard g;
    g.h.unit[0] = kt_disk(128);
    g.h.unit[0].wce = true;
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_device* sdev = kt_sdev(&g.h, 0);
    KASSERT_TRUE(sdev != nullptr);
    sdev->manage_start_stop = 1;
    device* dev = &sdev->sdev_gendev;
    const dev_pm_ops* pm = dev->driver->pm;
    KASSERT_TRUE(pm && pm->suspend && pm->resume);

    // The cache is flushed, then the unit stopped; resume starts it.
    kt_clear_log(&g.h);
    KEXPECT_EQ(pm->suspend(dev), 0);
    int sync = kt_find_cdb(&g.h, SYNCHRONIZE_CACHE);
    int stop = kt_find_cdb(&g.h, START_STOP);
    KEXPECT_TRUE(sync >= 0 && stop > sync);
    if (stop >= 0)
        KEXPECT_EQ(g.h.log[stop].cdb[4], 0);
    kt_clear_log(&g.h);
    KEXPECT_EQ(pm->resume(dev), 0);
    int start = kt_find_cdb(&g.h, START_STOP);
    KEXPECT_GE(start, 0);
    if (start >= 0)
        KEXPECT_EQ(g.h.log[start].cdb[4], 1);

    // A flush that keeps failing fails the suspend and leaves the unit
    // running.
    g.h.inject = {kt_fault::sense, SYNCHRONIZE_CACHE, 100, MEDIUM_ERROR, 0x0c, 0, false, 0, 0, -1};
    kt_clear_log(&g.h);
    KEXPECT_EQ(pm->suspend(dev), -EIO);
    KEXPECT_EQ(kt_find_cdb(&g.h, START_STOP), -1);
    int flushes = 0;
    for (int i = 0; i < g.h.nr_log; i++)
        flushes += g.h.log[i].cdb[0] == SYNCHRONIZE_CACHE;
    KEXPECT_EQ(flushes, 3);
    g.h.inject.count = 0;
    scsi_device_put(sdev);
}

KTEST_STAGE(KTEST_LATE, scsi_devinfo, quirk_keeps_upper_drivers_away)
{
    // A quirk entry for the test disk's vendor and model: the unit is
    // scanned, but no upper driver binds it.
    KASSERT_EQ(scsi_dev_info_list_add_keyed(0, "KTEST", "RAM DISK", nullptr, BLIST_NO_ULD_ATTACH,
                                            SCSI_DEVINFO_GLOBAL), 0);
    {
        host_guard g;
        g.h.unit[0] = kt_disk(64);
        g.add();
        KASSERT_EQ(g.err, 0);
        scsi_device* sdev = kt_sdev(&g.h, 0);
        KEXPECT_TRUE(sdev != nullptr);
        if (sdev) {
            KEXPECT_TRUE(sdev->no_uld_attach);
            KEXPECT_TRUE(sdev->sdev_gendev.driver == nullptr);
            scsi_device_put(sdev);
        }
        KEXPECT_TRUE(kt_disk_of(&g.h, 0) == nullptr);
    }
    // Deletion matches as INQUIRY does: against the blank-padded fields.
    KEXPECT_EQ(scsi_dev_info_list_del_keyed("KTEST", "RAM DISK", SCSI_DEVINFO_GLOBAL), -ENOENT);
    KEXPECT_EQ(scsi_dev_info_list_del_keyed("KTEST   ", "RAM DISK        ", SCSI_DEVINFO_GLOBAL), 0);
}

KTEST_STAGE(KTEST_LATE, scsi_sd, removable_media_changes)
{
    host_guard g;
    g.h.unit[0] = kt_disk(64);
    g.h.unit[0].removable = true;
    g.h.unit[0].medium = false;
    g.add();
    KASSERT_EQ(g.err, 0);
    gendisk* gd = kt_disk_of(&g.h, 0);
    KASSERT_TRUE(gd != nullptr);
    scsi_disk* sdkp = sdkp_of(gd);
    KEXPECT_EQ(get_capacity(gd), sector_t(0));
    KEXPECT_EQ(gd->fops->check_events(gd, DISK_EVENT_MEDIA_CHANGE), 0u);

    // A medium arrives: one change event, and the next open reads its size.
    g.h.unit[0].medium = true;
    KEXPECT_EQ(gd->fops->check_events(gd, DISK_EVENT_MEDIA_CHANGE), unsigned(DISK_EVENT_MEDIA_CHANGE));
    KEXPECT_EQ(gd->fops->check_events(gd, DISK_EVENT_MEDIA_CHANGE), 0u);
    KEXPECT_TRUE(sdkp->has_media);
    char* buf = static_cast<char*>(kzalloc(512, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);
    int err = kt_rw(gd, READ, 63, buf, 512);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(get_capacity(gd), sector_t(64));
    // The medium is locked while the disk is open.
    kt_clear_log(&g.h);
    block_device* bdev = bdget_disk(gd, 0);
    KASSERT_TRUE(bdev != nullptr);
    KEXPECT_EQ(blkdev_get(bdev, FMODE_READ, nullptr), 0);
    int lock = kt_find_cdb(&g.h, ALLOW_MEDIUM_REMOVAL);
    KEXPECT_GE(lock, 0);
    if (lock >= 0)
        KEXPECT_EQ(g.h.log[lock].cdb[4], 1);
    blkdev_put(bdev, FMODE_READ);

    // It goes away: another event, and no medium.
    g.h.unit[0].medium = false;
    KEXPECT_EQ(gd->fops->check_events(gd, DISK_EVENT_MEDIA_CHANGE), unsigned(DISK_EVENT_MEDIA_CHANGE));
    KEXPECT_FALSE(sdkp->has_media);
    KEXPECT_EQ(sdkp->capacity_sectors, 0u);
    kfree(buf);
}
