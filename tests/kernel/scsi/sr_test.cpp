// The CD-ROM driver and the uniform CD-ROM layer on the RAM test host:
// attaching drives, capabilities, opening with and without a disc, reads
// in 2048-byte blocks, disc and drive status, and a read error near the
// end that shrinks the disc.
#include "cd_util.h"
#include <drelm/slab.h>
#include <drelm/string.h>
#include "../sysctl_util.h"

namespace {

using host_guard = kt_host_guard;
scsi_cd* cd_of(kt_host* h, int target) { return kt_cd_of(h, target); }
int open_cd(scsi_cd* cd, fmode_t mode) { return kt_open_cd(cd, mode); }
void close_cd(scsi_cd* cd, fmode_t mode) { kt_close_cd(cd, mode); }
int cd_ioctl(scsi_cd* cd, unsigned int cmd, unsigned long arg) { return kt_cd_ioctl(cd, cmd, arg); }

int noop_open(cdrom_device_info*, int) { return 0; }
void noop_release(cdrom_device_info*) {}

}  // namespace

KTEST_STAGE(KTEST_LATE, scsi_sr, registration_strips_missing_operations)
{
    cdrom_device_ops ops = {};
    ops.open = noop_open;
    ops.capability = 0x3bfbff;
    cdrom_device_info cdi = {};
    cdi.ops = &ops;
    strlcpy(cdi.name, "ktcd", sizeof(cdi.name));
    // Without a release operation nothing is registered.
    KEXPECT_EQ(register_cdrom(&cdi), -EINVAL);

    ops.release = noop_release;
    KASSERT_EQ(register_cdrom(&cdi), 0);
    // Every capability whose operation is missing is gone; audio play and
    // the writing capabilities stay.
    KEXPECT_EQ(ops.capability, 0x3bfbff & ~(0x800 | 0x80 | 0x10 | 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x40 | 0x200 | 0x1000));
    KEXPECT_EQ(cdi.options, unsigned(CDO_HONOR_NONBLOCK | CDO_LOCK));
    // Commands go to the failing placeholder.
    request_sense sense = {};
    packet_command cgc;
    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    cgc.sense = &sense;
    KEXPECT_EQ(ops.generic_packet(&cdi, &cgc), -EIO);
    KEXPECT_EQ(sense.sense_key, 5);
    KEXPECT_EQ(sense.asc, 0x20);
    unregister_cdrom(&cdi);
    KEXPECT_EQ(ops.minor_count, -1);
}

KTEST_STAGE(KTEST_LATE, scsi_sr, drives_discs_and_reads)
{
    host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.h.unit[1] = kt_cdrom(64);
    g.h.unit[1].mmc_caps = false;
    g.h.unit[1].cd_tracks = 2;
    g.h.unit[1].cd_audio_mask = 1;
    g.h.unit[2] = kt_cdrom(64);
    g.h.unit[2].medium = false;
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* cd = cd_of(&g.h, 0);
    scsi_cd* old = cd_of(&g.h, 1);
    scsi_cd* empty = cd_of(&g.h, 2);
    KASSERT_TRUE(cd && old && empty);
    KEXPECT_STREQ(cd->disk->disk_name, "sr0");
    KEXPECT_EQ(cd->disk->major, 11);
    KEXPECT_EQ(empty->disk->first_minor, 2);

    // A drive without the capabilities page can only read.
    int caps = cd_ioctl(old, CDROM_GET_CAPABILITY, 0);
    KEXPECT_EQ(caps & (CDC_CD_R | CDC_CD_RW | CDC_DVD | CDC_SELECT_SPEED | CDC_SELECT_DISC), 0);
    caps = cd_ioctl(cd, CDROM_GET_CAPABILITY, 0);
    KEXPECT_EQ(caps & (CDC_DVD | CDC_OPEN_TRAY | CDC_LOCK | CDC_SELECT_SPEED), CDC_DVD | CDC_OPEN_TRAY | CDC_LOCK | CDC_SELECT_SPEED);
    KEXPECT_EQ(caps & (CDC_CD_R | CDC_DVD_RAM | CDC_SELECT_DISC), 0);

    KEXPECT_EQ(cd_ioctl(cd, CDROM_DISC_STATUS, 0), CDS_DATA_1);
    KEXPECT_EQ(cd_ioctl(old, CDROM_DISC_STATUS, 0), CDS_MIXED);
    KEXPECT_EQ(cd_ioctl(empty, CDROM_DISC_STATUS, 0), CDS_NO_DISC);
    KEXPECT_EQ(cd_ioctl(cd, CDROM_DRIVE_STATUS, CDSL_CURRENT), CDS_DISC_OK);
    KEXPECT_EQ(cd_ioctl(empty, CDROM_DRIVE_STATUS, CDSL_CURRENT), CDS_NO_DISC);
    KEXPECT_EQ(cd_ioctl(cd, CDROM_CHANGER_NSLOTS, 0), 1);
    KEXPECT_EQ(cd_ioctl(cd, CDROM_SET_OPTIONS, 0), int(cd->cdi.options));
    KEXPECT_EQ(cd_ioctl(cd, 0x5318, 0), -ENOSYS);

    // An empty drive opens only without waiting for a disc.
    int err = open_cd(empty, FMODE_READ);
    KEXPECT_EQ(err, -ENOMEDIUM);
    KEXPECT_EQ(empty->cdi.use_count, 0);
    err = open_cd(empty, FMODE_READ | FMODE_NDELAY);
    KEXPECT_EQ(err, 0);
    if (!err)
        close_cd(empty, FMODE_READ | FMODE_NDELAY);

    // Nothing can write a CD-ROM.
    err = open_cd(cd, FMODE_READ | FMODE_WRITE);
    KEXPECT_EQ(err, -EROFS);
    KEXPECT_EQ(cd->cdi.use_count, 0);

    // The first open notices the disc and reads its size.
    for (int i = 0; i < 64 * 2048; i++)
        g.h.data[0][i] = u8(i / 2048 + 7);
    char* buf = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);
    err = kt_rw(cd->disk, READ, 4, buf, 4096);
    KEXPECT_EQ(err, 0);
    KEXPECT_MEMEQ(buf, g.h.data[0] + 2048, 4096);
    KEXPECT_EQ(get_capacity(cd->disk), sector_t(256));
    KEXPECT_EQ(queue_logical_block_size(cd->disk->queue), 2048);
    // Half a block is refused ("unaligned transfer" on the console).
    err = kt_rw(cd->disk, READ, 2, buf, 2048);
    KEXPECT_EQ(err, -EIO);

    // A medium error at block 60, within the last 300 sectors, makes the
    // disc end there; the blocks before it arrive.
    g.h.inject = {kt_fault::sense, READ_10, 1, MEDIUM_ERROR, 0x11, 0, true, 60, 0, 0};
    char* big = static_cast<char*>(kzalloc(4 * 2048, GFP_KERNEL));
    KASSERT_TRUE(big != nullptr);
    err = kt_rw(cd->disk, READ, 232, big, 4 * 2048);
    KEXPECT_NE(err, 0);
    KEXPECT_EQ(get_capacity(cd->disk), sector_t(240));
    kfree(big);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, scsi_sr, sysctl_info_and_settings)
{
    host_guard g;
    g.h.unit[0] = kt_cdrom(64);
    g.h.unit[1] = kt_cdrom(64);
    g.h.unit[1].mmc_caps = false;
    g.add();
    KASSERT_EQ(g.err, 0);
    scsi_cd* a = cd_of(&g.h, 0);
    scsi_cd* b = cd_of(&g.h, 1);
    KASSERT_TRUE(a && b);

    // Each row carries one value per drive, the newest first.
    static char buf[1024];
    KEXPECT_EQ(ksysctl::read("dev/cdrom/info", buf, sizeof(buf)), 0);
    KEXPECT_TRUE(strstr(buf, "CD-ROM information, Id: cdrom 3.20 2003/12/17\n") == buf);
    KEXPECT_TRUE(strstr(buf, "\ndrive name:\t\tsr1\tsr0\n") != nullptr);
    KEXPECT_TRUE(strstr(buf, "\ndrive speed:\t\t1\t24\n") != nullptr);
    KEXPECT_TRUE(strstr(buf, "\nCan read DVD:\t\t0\t1\n") != nullptr);
    KEXPECT_TRUE(strstr(buf, "\nCan write RAM:\t\t0\t1\n\n") != nullptr);

    // Any non-zero value turns door locking on; 0 turns it off on every
    // drive.
    KEXPECT_EQ(ksysctl::write("dev/cdrom/lock", "0"), 0);
    KEXPECT_FALSE(a->cdi.options & CDO_LOCK);
    KEXPECT_FALSE(b->cdi.options & CDO_LOCK);
    KEXPECT_EQ(ksysctl::write("dev/cdrom/lock", "5"), 0);
    KEXPECT_EQ(ksysctl::read("dev/cdrom/lock", buf, sizeof(buf)), 0);
    KEXPECT_STREQ(buf, "5\n");
    KEXPECT_TRUE(a->cdi.options & CDO_LOCK);
    KEXPECT_EQ(ksysctl::write("dev/cdrom/lock", "1"), 0);
}
