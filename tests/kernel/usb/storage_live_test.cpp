// usb-storage on the emulator's stick: commands for a LUN the device does
// not have end without touching the bus, and an abort of a command that is
// not the one in progress fails without effect.
#include <drelm/completion.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/usb.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

#include "../../../drivers/usb/storage/usb.h"

namespace {

completion done;

void cmd_done(scsi_cmnd*) { complete(&done); }

// The stick's disk once the delayed scan has configured it.
scsi_device* stick_disk(Scsi_Host** host)
{
    for (int k = 0; k < 200; k++) {
        *host = scsi_host_lookup(0);
        if (*host) {
            scsi_device* sdev = scsi_device_lookup(*host, 0, 0, 0);
            if (sdev && sdev->sdev_state == SDEV_RUNNING) {
                msleep(500);  // let the disk driver finish its set-up
                return sdev;
            }
            if (sdev)
                scsi_device_put(sdev);
            scsi_host_put(*host);
        }
        msleep(50);
    }
    return nullptr;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, usb_storage_live, absent_lun_and_foreign_abort)
{
    Scsi_Host* host;
    scsi_device* sdev = stick_disk(&host);
    KASSERT_TRUE(sdev != nullptr);
    us_data* us = host_to_us(host);
    KEXPECT_EQ(us->max_lun, 0);

    // A command for LUN 2 of the same target.
    scsi_device lun2;
    memcpy(&lun2, sdev, sizeof(lun2));
    lun2.lun = 2;
    unsigned char cdb[6] = {INQUIRY, 0, 0, 0, 36, 0};
    scsi_cmnd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.device = &lun2;
    cmd.cmnd = cdb;
    cmd.cmd_len = 6;
    cmd.sc_data_direction = DMA_NONE;
    cmd.scsi_done = cmd_done;
    init_completion(&done);
    const int urbs = atomic_read(&us->pusb_dev->urbnum);
    KEXPECT_EQ(host->hostt->queuecommand(host, &cmd), 0);
    KEXPECT_TRUE(wait_for_completion_timeout(&done, 5 * HZ) > 0);
    KEXPECT_EQ(cmd.result, DID_BAD_TARGET << 16);
    KEXPECT_EQ(atomic_read(&us->pusb_dev->urbnum), urbs);

    // Not the command in progress: nothing to abort.
    KEXPECT_EQ(host->hostt->eh_abort(&cmd), FAILED);
    KEXPECT_EQ(us->dflags & ((1ul << US_FLIDX_ABORTING) | (1ul << US_FLIDX_TIMED_OUT)), 0ul);

    // The disk still answers.
    unsigned char tur[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    KEXPECT_EQ(scsi_execute_req(sdev, tur, DMA_NONE, nullptr, 0, nullptr, 10 * HZ, 1, nullptr), 0);
    KEXPECT_GT(atomic_read(&us->pusb_dev->urbnum), urbs);
    scsi_device_put(sdev);
    scsi_host_put(host);
}

// The host's proc text in a buffer of every size: always whole lines from
// the start, never a later line after one that did not fit.
KTEST_STAGE(KTEST_LATE, usb_storage_live, proc_text_prefix)
{
    Scsi_Host* host;
    scsi_device* sdev = stick_disk(&host);
    KASSERT_TRUE(sdev != nullptr);
    static char full[512], part[512];
    char* start;
    const int n = host->hostt->proc_info(host, full, &start, 0, sizeof(full), 0);
    KASSERT_TRUE(n > 0 && n < (int)sizeof(full) - 1);
    KEXPECT_TRUE(start == full);
    KEXPECT_EQ(memcmp(full, "   Host scsi", 12), 0);
    KEXPECT_EQ(full[n - 1], '\n');
    for (int len = 0; len <= n; len++) {
        memset(part, 0x5a, sizeof(part));
        const int got = host->hostt->proc_info(host, part, &start, 0, len, 0);
        // The next line, with its terminating zero, would not have fitted.
        const int room = len - got - 1;
        if (got < 0 || got > len || memcmp(part, full, got) != 0 || (got > 0 && full[got - 1] != '\n') ||
            (room > 0 && memchr(full + got, '\n', room) != nullptr) || (len == 0 && part[0] != 0x5a)) {
            ktest_fail(__ktest, __FILE__, __LINE__, "buffer of %d: %d bytes", len, got);
            break;
        }
    }
    // A window past the end is empty; writes are ignored.
    KEXPECT_EQ(host->hostt->proc_info(host, part, &start, n + 1, sizeof(part), 0), 0);
    KEXPECT_EQ(host->hostt->proc_info(host, part, &start, 0, 7, 1), 7);
    scsi_device_put(sdev);
    scsi_host_put(host);
}
