// Device-level ioctls shared by the upper drivers: the reset that may run
// while recovery is going on, the general set whose unknown commands go to
// the host driver, and the door lock through PREVENT ALLOW MEDIUM REMOVAL.
#include <drelm/capability.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/printk.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>
#include <scsi/scsi.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include "scsi_priv.h"
#include <drelm/export.h>

namespace {

// Serves ioctls that do not depend on the device type: they report its identity, send it short
// commands without data, or reset it. scsi_ioctl() waits for error recovery to end and then
// dispatches; its start, stop and door-lock cases run through ioctl_internal_command(), which
// reads the sense and updates the lockable and changed flags of the device.
// scsi_set_medium_removal() builds on the same helper and records the door state in sdev->locked.
// scsi_nonblockable_ioctl() stands apart and handles the reset request alone.
constexpr int IOCTL_NORMAL_TIMEOUT = 10 * HZ;
constexpr int START_STOP_TIMEOUT = 60 * HZ;
constexpr int NORMAL_RETRIES = 5;

// The answer of SCSI_IOCTL_GET_IDLUN.
struct scsi_idlun {
    int dev_id;
    unsigned int host_unique_id;
};
static_assert(sizeof(scsi_idlun) == 8);

// The first word of the user's buffer gives its size and is then overwritten by the string. For a
// 10-character name, a size of 100 copies 11 bytes including the terminator, and a size of 5
// copies 5 bytes without one. Success is 1, not 0.
int ioctl_probe(Scsi_Host* host, void* buffer)
{
    if (buffer) {
        unsigned int len;
        if (get_user(len, static_cast<unsigned int*>(buffer)))
            return -EFAULT;
        const char* string = host->hostt->info ? host->hostt->info(host) : host->hostt->name;
        if (string) {
            unsigned int slen = strlen(string);
            if (len > slen)
                len = slen + 1;
            if (copy_to_user(buffer, string, len))
                return -EFAULT;
        }
    }
    return 1;
}

// Returns the packed command result, not an errno. A unit attention on a removable device is noted
// in sdev->changed and turned into 0.
int ioctl_internal_command(scsi_device* sdev, unsigned char* cmd, int timeout, int retries)
{
    scsi_sense_hdr sshdr;
    int result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, &sshdr, timeout, retries, nullptr);

    if ((driver_byte(result) & DRIVER_SENSE) && scsi_sense_valid(&sshdr)) {
        switch (sshdr.sense_key) {
        case ILLEGAL_REQUEST:
            // A device that refuses the door lock is not asked again.
            if (cmd[0] == ALLOW_MEDIUM_REMOVAL)
                sdev->lockable = 0;
            else
                printk(KERN_INFO "%s: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n", __func__, sshdr.asc, sshdr.ascq);
            break;
        case NOT_READY:
            // An empty removable drive.
            if (sdev->removable)
                break;
            // A fixed device that is not ready falls through the next case too, as that also tests
            // removable, and ends in the log.
            [[fallthrough]];
        case UNIT_ATTENTION:
            if (sdev->removable) {
                sdev->changed = 1;
                result = 0;
                break;
            }
            [[fallthrough]];
        default:
            sdev_printk(KERN_INFO, sdev, "%s return code = %x\n", __func__, result);
            scsi_print_sense_hdr("   ", &sshdr);
            break;
        }
    }
    return result;
}

int scsi_ioctl_get_pci(scsi_device* sdev, void* arg)
{
    device* dev = sdev->host->shost_gendev.parent;
    if (!dev)
        return -ENXIO;
    const char* name = dev_name(dev);
    // The old interface copied at most 20 characters, unterminated.
    return copy_to_user(arg, name, min(strlen(name), (size_t)20)) ? -EFAULT : 0;
}

}  // namespace

extern "C" {

// Returns 0 without sending anything if the medium is fixed or the device has refused the lock
// before. sdev->locked changes after a zero result, so a failed command leaves the recorded state
// as it was.
int scsi_set_medium_removal(scsi_device* sdev, char state)
{
    if (!sdev->removable || !sdev->lockable)
        return 0;
    unsigned char scsi_cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, (unsigned char)state, 0};
    int ret = ioctl_internal_command(sdev, scsi_cmd, IOCTL_NORMAL_TIMEOUT, NORMAL_RETRIES);
    if (ret == 0)
        sdev->locked = state == SCSI_REMOVAL_PREVENT;
    return ret;
}

int scsi_ioctl(scsi_device* sdev, int cmd, void* arg)
{
    if (!sdev)
        return -ENXIO;
    // Nobody else uses a device in recovery; an offlined one is gone.
    if (!scsi_block_when_processing_errors(sdev))
        return -ENODEV;

    switch (cmd) {
    case SCSI_IOCTL_SEND_COMMAND:
    case SCSI_IOCTL_TEST_UNIT_READY:
    case SCSI_IOCTL_BENCHMARK_COMMAND:
    case SCSI_IOCTL_SYNC:
    case SCSI_IOCTL_START_UNIT:
    case SCSI_IOCTL_STOP_UNIT:
        // This switch just warns; the command is still handled below. The benchmark and sync
        // commands have no case there and go to the host driver or end at -EINVAL.
        printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
               current->exe_name);
        break;
    default:
        break;
    }

    unsigned char scsi_cmd[6] = {};
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN: {
        scsi_idlun* idlun = static_cast<scsi_idlun*>(arg);
        // __put_user() leaves out the range check, so it is done once here for both fields.
        if (!access_ok(VERIFY_WRITE, arg, sizeof(scsi_idlun)))
            return -EFAULT;
        // Packs four numbers into one byte each: host 2, channel 0, lun 1, id 3 gives 0x02000103.
        // Larger numbers keep just their low byte.
        int dev_id = (sdev->id & 0xff) + ((sdev->lun & 0xff) << 8) + ((sdev->channel & 0xff) << 16) +
                     ((sdev->host->host_no & 0xff) << 24);
        if (__put_user(dev_id, &idlun->dev_id) || __put_user(sdev->host->unique_id, &idlun->host_unique_id))
            return -EFAULT;
        return 0;
    }
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return put_user((int)sdev->host->host_no, static_cast<int*>(arg));
    case SCSI_IOCTL_PROBE_HOST:
        return ioctl_probe(sdev->host, arg);
    case SCSI_IOCTL_SEND_COMMAND:
        // The caller supplies the raw command, so both capabilities are demanded before it is
        // passed on.
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
            return -EACCES;
        return sg_scsi_ioctl(sdev->request_queue, nullptr, 0, static_cast<scsi_ioctl_command*>(arg));
    case SCSI_IOCTL_DOORLOCK:
        return scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
    case SCSI_IOCTL_DOORUNLOCK:
        return scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
    case SCSI_IOCTL_TEST_UNIT_READY:
        return scsi_test_unit_ready(sdev, IOCTL_NORMAL_TIMEOUT, NORMAL_RETRIES, nullptr);
    case SCSI_IOCTL_START_UNIT:
        scsi_cmd[0] = START_STOP;
        // Bit 0 of byte 4 is the START bit: 1 starts the unit, 0 stops it. Spinning up can be
        // slow, hence the longer timeout.
        scsi_cmd[4] = 1;
        return ioctl_internal_command(sdev, scsi_cmd, START_STOP_TIMEOUT, NORMAL_RETRIES);
    case SCSI_IOCTL_STOP_UNIT:
        scsi_cmd[0] = START_STOP;
        scsi_cmd[4] = 0;
        return ioctl_internal_command(sdev, scsi_cmd, START_STOP_TIMEOUT, NORMAL_RETRIES);
    case SCSI_IOCTL_GET_PCI:
        return scsi_ioctl_get_pci(sdev, arg);
    default:
        if (sdev->host->hostt->ioctl)
            return sdev->host->hostt->ioctl(sdev, cmd, arg);
    }
    return -EINVAL;
}

// With ndelay a host in recovery is refused at once; without it the call sleeps until recovery is
// over. A command other than SG_SCSI_RESET gets -ENODEV, the same code as an unusable device.
int scsi_nonblockable_ioctl(scsi_device* sdev, int cmd, void* arg, int ndelay)
{
    // A non-blocking open may reset even during recovery elsewhere.
    if (ndelay) {
        if (scsi_host_in_recovery(sdev->host))
            return -ENODEV;
    } else if (!scsi_block_when_processing_errors(sdev)) {
        return -ENODEV;
    }

    if (cmd != (int)SG_SCSI_RESET)
        return -ENODEV;

    int val;
    int result = get_user(val, static_cast<int*>(arg));
    if (result)
        return result;
    // This answer comes before the capability check, so without ndelay an unprivileged caller can
    // use it to wait for recovery to finish.
    if (val == SG_SCSI_RESET_NOTHING)
        return 0;
    switch (val) {
    case SG_SCSI_RESET_DEVICE:
        val = SCSI_TRY_RESET_DEVICE;
        break;
    case SG_SCSI_RESET_TARGET:
        val = SCSI_TRY_RESET_TARGET;
        break;
    case SG_SCSI_RESET_BUS:
        val = SCSI_TRY_RESET_BUS;
        break;
    case SG_SCSI_RESET_HOST:
        val = SCSI_TRY_RESET_HOST;
        break;
    default:
        return -EINVAL;
    }
    // A bus or host reset also disturbs other devices, so both capabilities are needed even for a
    // caller that has this one open.
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
        return -EACCES;
    return scsi_reset_provider(sdev, val) == SUCCESS ? 0 : -EIO;
}

}  // extern "C"

EXPORT_SYMBOL(scsi_ioctl);
EXPORT_SYMBOL(scsi_nonblockable_ioctl);
EXPORT_SYMBOL(scsi_set_medium_removal);
