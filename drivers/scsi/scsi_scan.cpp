// Bus scanning: channels and target ids are walked, LUN 0 of each target
// is probed with INQUIRY, and the other LUNs are found with REPORT LUNS or
// one after another.  Every answering LUN becomes a scsi_device under its
// scsi_target.  Scans run synchronously or in boot's asynchronous domain,
// where devices are made visible in host registration order.
#define MODULE_PARAM_PREFIX "scsi_mod."

#include <drelm/async.h>
#include <drelm/completion.h>
#include <drelm/jiffies.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_devinfo.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"

// Exclusive upper bound for scsi_sequential_lun_scan, whose loop starts at LUN 1. With the value 1
// that scan probes nothing beyond LUN 0 unless a device flag raises the bound.
unsigned int max_scsi_luns = 1;
module_param_named(max_luns, max_scsi_luns, uint, 0644);

// Number of LUN entries that scsi_report_lun_scan makes room for. One more entry is added there
// for the header, so 511 gives 512 entries of 8 bytes, a 4096 byte buffer.
static unsigned int max_scsi_report_luns = 511;
module_param_named(max_report_luns, max_scsi_report_luns, uint, 0644);

unsigned int scsi_inq_timeout = 20;
module_param_named(inq_timeout, scsi_inq_timeout, uint, 0644);

// Six bytes hold "async" and its terminating NUL, the longest of the modes. "none" turns off the
// scans requested through the entry points below, and "sync" makes scsi_scan_host do its work in
// the caller's context.
static char scsi_scan_type[6] = "async";
module_param_string(scan, scsi_scan_type, sizeof(scsi_scan_type), 0444);

namespace {

// Results of probing one LUN.
enum {
    // The middle value matters to __scsi_scan_target: a target that answers without having a unit
    // at LUN 0 may still have other LUNs, so the search goes on, while no response ends it.
    SCSI_SCAN_NO_RESPONSE = 0,
    SCSI_SCAN_TARGET_PRESENT = 1,
    SCSI_SCAN_LUN_PRESENT = 2,
};

// Stands in for the identification strings until scsi_add_lun has INQUIRY data. Its 16 characters
// fill the widest field, the model, which is printed and compared without relying on a terminating
// NUL.
constexpr const char* scsi_null_device_strs = "nullnullnullnull";
constexpr unsigned long SCSI_DEFAULT_RAMP_UP_PERIOD = 120 * HZ;
constexpr const char* ALLOC_FAILURE_MSG =
    KERN_ERR "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n";

// One place in the queue of asynchronous scans. prev_finished is completed when the entry reaches
// the head, so its owner may then go on. shost is null in entries that scsi_complete_async_scans
// queues merely to wait for its turn.
struct async_scan_data {
    list_head list;
    Scsi_Host* shost;
    completion prev_finished;
};

// Queue of scans in the order of their registration. The head entry is the one whose turn it is;
// whoever leaves the queue completes prev_finished of the new head. Additions and removals are
// made under async_scan_lock.
LIST_HEAD(scanning_hosts);
DEFINE_SPINLOCK(async_scan_lock);

// Comparing four characters is enough to tell "none", "sync" and "async" apart; anything after the
// fourth character is ignored.
bool scan_mode_is(const char* mode) { return strncmp(scsi_scan_type, mode, 4) == 0; }

// Well-known logical units have 0xc1 in the upper byte of the 16 bit LUN, so 0xc101 matches and
// 0x0001 does not.
bool scsi_is_wlun(unsigned int lun) { return (lun & 0xff00) == 0xc100; }

// Runs when the last reference to the target's device is dropped. The reference on the parent was
// taken in scsi_alloc_target.
void scsi_target_dev_release(device* dev)
{
    // The device is embedded in the target, so the parent pointer has to be read before the memory
    // is freed.
    device* parent = dev->parent;
    kfree(to_scsi_target(dev));
    put_device(parent);
}

// Sends MODE SENSE for page 0x2e; reading that page is what unlocks the drive, and the answer is
// not looked at. The 0x2a bytes overwrite the INQUIRY data in result, so the caller must be
// finished with it.
void scsi_unlock_floptical(scsi_device* sdev, unsigned char* result)
{
    unsigned char scsi_cmd[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
    printk(KERN_NOTICE "scsi: unlocking floptical drive\n");
    scsi_execute_req(sdev, scsi_cmd, DMA_FROM_DEVICE, result, 0x2a, nullptr, 2 * HZ, 3, nullptr);
}

// Makes a device in state SDEV_CREATED that is linked to its target but not yet visible in sysfs.
// Returns null on failure, with everything undone. INQUIRY has not been sent at this point, so
// type, strings and flags hold placeholders that scsi_add_lun replaces.
scsi_device* scsi_alloc_sdev(scsi_target* starget, unsigned int lun, void* hostdata)
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    bool display_failure_msg = true;

    // The transport class keeps its private data behind the structure, hence the extra device_size
    // bytes. Zeroing lets the flags that are not set below start as 0.
    scsi_device* sdev =
        static_cast<scsi_device*>(kzalloc(sizeof(*sdev) + shost->transportt->device_size, GFP_ATOMIC));
    if (!sdev)
        goto out;

    sdev->vendor = scsi_null_device_strs;
    sdev->model = scsi_null_device_strs;
    sdev->rev = scsi_null_device_strs;
    sdev->host = shost;
    sdev->queue_ramp_up_period = SCSI_DEFAULT_RAMP_UP_PERIOD;
    sdev->id = starget->id;
    sdev->lun = lun;
    sdev->channel = starget->channel;
    sdev->sdev_state = SDEV_CREATED;
    INIT_LIST_HEAD(&sdev->siblings);
    INIT_LIST_HEAD(&sdev->same_target_siblings);
    INIT_LIST_HEAD(&sdev->cmd_list);
    INIT_LIST_HEAD(&sdev->starved_entry);
    INIT_LIST_HEAD(&sdev->event_list);
    spin_lock_init(&sdev->list_lock);
    INIT_WORK(&sdev->event_work, scsi_evt_thread);
    INIT_WORK(&sdev->requeue_work, scsi_requeue_run_queue);

    // The device holds a reference on its target, so the target outlives it. The failure path for
    // the queue below has to give this reference back.
    sdev->sdev_gendev.parent = get_device(&starget->dev);
    sdev->sdev_target = starget;
    sdev->hostdata = hostdata;
    sdev->max_device_blocked = 3;
    sdev->type = -1;
    // Handshake problems are assumed until INQUIRY says otherwise.
    sdev->broken = 1;

    sdev->request_queue = scsi_alloc_queue(sdev);
    if (!sdev->request_queue) {
        // The release is not set up yet: undo by hand.
        put_device(&starget->dev);
        kfree(sdev);
        sdev = nullptr;
        goto out;
    }
    // A second reference on the queue is taken for the device, besides the one that came with the
    // allocation.
    WARN_ON_ONCE(!blk_get_queue(sdev->request_queue));
    sdev->request_queue->queuedata = sdev;
    scsi_adjust_queue_depth(sdev, 0, sdev->host->cmd_per_lun);

    // From here on the device has its release and its place in the lists, so later failures are
    // undone with __scsi_remove_device instead of a plain kfree.
    scsi_sysfs_device_initialize(sdev);

    // The driver gets to attach its own data before the first command is sent to the device. A
    // nonzero return refuses the LUN.
    if (shost->hostt->slave_alloc) {
        int ret = shost->hostt->slave_alloc(sdev);
        if (ret) {
            // A unit the driver says is not there goes quietly.
            if (ret == -ENXIO)
                display_failure_msg = false;
            __scsi_remove_device(sdev);
            sdev = nullptr;
            goto out;
        }
    }
    return sdev;

// Shared by all failures. The message stays silent just for -ENXIO from slave_alloc, since
// scanning absent units would otherwise fill the log.
out:
    if (display_failure_msg)
        printk(ALLOC_FAILURE_MSG, __func__);
    return nullptr;
}

// Walks the host's target list, so the caller must hold host_lock. No reference is taken;
// scsi_alloc_target takes one before it lets go of the lock.
scsi_target* __scsi_find_target(device* parent, int channel, unsigned int id)
{
    Scsi_Host* shost = dev_to_shost(parent);
    for (scsi_target* starget : list_entries(&shost->targets, &scsi_target::siblings))
        if (starget->id == id && starget->channel == (unsigned int)channel)
            return starget;
    return nullptr;
}

// Last step of a target's life, reached from scsi_target_reap, its deferred work or a failed
// target_alloc. It drops the initial reference; the memory goes when other holders have dropped
// theirs.
void scsi_target_destroy(scsi_target* starget)
{
    device* dev = &starget->dev;
    Scsi_Host* shost = dev_to_shost(dev->parent);
    unsigned long flags;

    transport_destroy_device(dev);
    // The driver's hook and the unlinking share one hold of host_lock, so no lookup finds a target
    // whose driver data is already gone. The hook therefore runs with interrupts off and must not
    // sleep.
    spin_lock_irqsave(shost->host_lock, flags);
    if (shost->hostt->target_destroy)
        shost->hostt->target_destroy(starget);
    list_del_init(&starget->siblings);
    spin_unlock_irqrestore(shost->host_lock, flags);
    put_device(dev);
}

// Finds the target for channel and id or makes a new one. Either way the caller gets a device
// reference, to be dropped with put_device, and a count in reap_ref, to be dropped with
// scsi_target_reap. Returns null when memory is short or the driver refuses.
scsi_target* scsi_alloc_target(device* parent, int channel, unsigned int id)
{
    Scsi_Host* shost = dev_to_shost(parent);
    const int size = sizeof(scsi_target) + shost->transportt->target_size;
    // Allocated before the lookup because GFP_KERNEL may sleep, which is forbidden under
    // host_lock. If the target turns out to exist, the new one is thrown away.
    scsi_target* starget = static_cast<scsi_target*>(kzalloc(size, GFP_KERNEL));
    if (!starget) {
        printk(KERN_ERR "%s: allocation failure\n", __func__);
        return nullptr;
    }
    device* dev = &starget->dev;
    // The device starts with one reference, which belongs to the target itself and is dropped in
    // scsi_target_destroy. After this call the structure must be freed through put_device, not
    // kfree.
    device_initialize(dev);
    starget->reap_ref = 1;
    dev->parent = get_device(parent);
    dev_set_name(dev, "target%d:%d:%d", shost->host_no, channel, id);
    dev->bus = &scsi_bus_type;
    dev->type = &scsi_target_type;
    starget->id = id;
    starget->channel = channel;
    starget->can_queue = 0;
    INIT_LIST_HEAD(&starget->siblings);
    INIT_LIST_HEAD(&starget->devices);
    starget->state = STARGET_CREATED;
    // A starting assumption; scsi_probe_lun overwrites it with the level the device reports.
    starget->scsi_level = SCSI_2;
    starget->max_target_blocked = 3;

    unsigned long flags;
    // Leaves the loop with host_lock held, so that no other caller can add the same channel and id
    // between the failed lookup and the list_add_tail below.
    for (;;) {
        spin_lock_irqsave(shost->host_lock, flags);
        scsi_target* found_target = __scsi_find_target(parent, channel, id);
        if (!found_target)
            break;
        // Both counts are raised under the lock, so a concurrent scsi_target_reap either sees the
        // new count or has already marked the target STARGET_DEL, which is tested next.
        get_device(&found_target->dev);
        found_target->reap_ref++;
        spin_unlock_irqrestore(shost->host_lock, flags);
        if (found_target->state != STARGET_DEL) {
            // The unused new target is released through its device type, which also gives back the
            // reference on the parent.
            put_device(dev);
            return found_target;
        }
        // A dying target: wait until it is gone, then make a new one.
        put_device(&found_target->dev);
        // Targets are torn down from a work item in some cases, so flushing the shared queue lets
        // that work finish before the next lookup.
        flush_scheduled_work();
    }

    list_add_tail(&starget->siblings, &shost->targets);
    spin_unlock_irqrestore(shost->host_lock, flags);

    transport_setup_device(dev);
    if (shost->hostt->target_alloc) {
        int error = shost->hostt->target_alloc(starget);
        if (error) {
            dev_printk(KERN_ERR, dev, "target allocation failed, error %d\n", error);
            scsi_target_destroy(starget);
            return nullptr;
        }
    }
    // The caller's own reference, on top of the initial one. This matches the path where an
    // existing target is returned.
    get_device(dev);
    return starget;
}

// Process context half of scsi_target_reap, for targets that got past STARGET_CREATED. Such a
// target has to be taken out of the transport class and the device tree before it is destroyed.
void scsi_target_reap_usercontext(work_struct* work)
{
    scsi_target* starget = container_of(work, scsi_target, ew.work);
    transport_remove_device(&starget->dev);
    device_del(&starget->dev);
    scsi_target_destroy(starget);
}

// Makes a fixed width INQUIRY field printable in place. Bytes outside 0x20 to 0x7e become spaces,
// and so does everything from the first NUL on: "AB", NUL, "CD" turns into "AB" and three spaces.
// The result is padded, not terminated.
void sanitize_inquiry_string(unsigned char* s, int len)
{
    bool terminated = false;
    for (; len > 0; --len, ++s) {
        if (*s == 0)
            terminated = true;
        if (terminated || *s < 0x20 || *s > 0x7e)
            *s = ' ';
    }
}

// Sends INQUIRY in up to three passes. Pass 1 asks for a short length, pass 2 for the full length
// if the device has more, and pass 3 goes back to the short length if pass 2 failed. Returns 0
// with inquiry_len and scsi_level set, or -EIO. inq_result must have room for 255 bytes.
int scsi_probe_lun(scsi_device* sdev, unsigned char* inq_result, int, int* bflags)
{
    unsigned char scsi_cmd[16];
    int response_len = 0;
    int result = 0;
    scsi_sense_hdr sshdr;

    *bflags = 0;
    // 36 bytes is the standard minimum and holds vendor, model and revision. A length already set
    // in the device is used in its place.
    const int first_inquiry_len = sdev->inquiry_len ? sdev->inquiry_len : 36;
    int try_inquiry_len = first_inquiry_len;
    int pass = 1;

next_pass:
    // Each pass may pass over a few UNIT ATTENTIONs.
    for (int count = 0; count < 3; ++count) {
        int resid = 0;
        memset(scsi_cmd, 0, 6);
        scsi_cmd[0] = INQUIRY;
        // The length field of the six byte command is a single byte, which is why no pass may ask
        // for more than 255 bytes.
        scsi_cmd[4] = (unsigned char)try_inquiry_len;
        // Cleared on each try, so bytes that the device does not send read as 0 and not as
        // leftovers from an earlier answer.
        memset(inq_result, 0, try_inquiry_len);

        result = scsi_execute_req(sdev, scsi_cmd, DMA_FROM_DEVICE, inq_result, try_inquiry_len, &sshdr,
                                  HZ / 2 + HZ * scsi_inq_timeout, 3, &resid);
        if (result) {
            // Codes 0x28 and 0x29 report a medium change and a reset. They are delivered once and
            // then cleared, so repeating the command is expected to succeed. Other errors end the
            // loop.
            if ((driver_byte(result) & DRIVER_SENSE) && scsi_sense_valid(&sshdr) &&
                sshdr.sense_key == UNIT_ATTENTION && (sshdr.asc == 0x28 || sshdr.asc == 0x29) && sshdr.ascq == 0)
                continue;
        } else if (resid == try_inquiry_len) {
            // Nothing came back: try again.
            continue;
        }
        break;
    }

    if (result == 0) {
        // Done before the flags are looked up, so the device table is compared with padded,
        // printable strings.
        sanitize_inquiry_string(&inq_result[8], 8);
        sanitize_inquiry_string(&inq_result[16], 16);
        sanitize_inquiry_string(&inq_result[32], 4);

        // Byte 4 counts the bytes that follow it, so 5 is added for bytes 0 to 4. A value of 91
        // gives 96 in all, and 31 gives 36. A value of 251 gives 256, which does not fit the
        // length byte, so the first length is used.
        response_len = inq_result[4] + 5;
        if (response_len > 255)
            response_len = first_inquiry_len;

        *bflags = scsi_get_device_flags(sdev, &inq_result[8], &inq_result[16]);

        // The first answer tells whether more is there to be read.
        if (pass == 1) {
            // Device flags take precedence over what the device claims, since some devices hang or
            // fail when asked for more than they support. Next comes a length set beforehand, then
            // the length from the answer.
            int next_inquiry_len;
            if (BLIST_INQUIRY_36 & *bflags)
                next_inquiry_len = 36;
            else if (BLIST_INQUIRY_58 & *bflags)
                next_inquiry_len = 58;
            else if (sdev->inquiry_len)
                next_inquiry_len = sdev->inquiry_len;
            else
                next_inquiry_len = response_len;
            // With 36 asked for and 96 announced, pass 2 asks for 96. With 36 announced the first
            // answer is complete and no second command is sent.
            if (next_inquiry_len > try_inquiry_len) {
                try_inquiry_len = next_inquiry_len;
                pass = 2;
                goto next_pass;
            }
        }
    } else if (pass == 2) {
        printk(KERN_INFO "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n",
               try_inquiry_len);
        // The device answered the short request before, so this falls back to it. A success in
        // pass 3 does not start another long request, because that is decided in pass 1, and a
        // failure in pass 3 ends the probe.
        try_inquiry_len = first_inquiry_len;
        pass = 3;
        goto next_pass;
    }

    if (result)
        return -EIO;

    // The smaller of what was asked for and what the device has, so later readers of the INQUIRY
    // data do not go past valid bytes.
    sdev->inquiry_len = min(try_inquiry_len, response_len);
    // Vendor, model and revision need the first 36 bytes, whatever the
    // device says is valid.
    if (sdev->inquiry_len < 36) {
        printk(KERN_INFO "scsi scan: INQUIRY result too short (%d), using 36\n", sdev->inquiry_len);
        sdev->inquiry_len = 36;
    }

    // The stored level leaves room for a step between SCSI-1 and SCSI-2. ANSI 0 stays 0 and plain
    // ANSI 1 stays 1, ANSI 1 with response format 1 (CCS) becomes 2, ANSI 2 becomes 3 and ANSI 5
    // becomes 6.
    sdev->scsi_level = inq_result[2] & 0x07;
    if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (inq_result[3] & 0x0f) == 1))
        sdev->scsi_level++;
    // The target takes the level of the LUN probed last; the choice between REPORT LUNS and the
    // sequential scan is based on it.
    sdev->sdev_target->scsi_level = sdev->scsi_level;
    return 0;
}

// Fills in the device from its INQUIRY data and the device flags, lets the driver configure it
// and, in a synchronous scan, makes it visible. Any return other than SCSI_SCAN_LUN_PRESENT makes
// the caller remove the device, so nothing is undone here.
int scsi_add_lun(scsi_device* sdev, unsigned char* inq_result, int* bflags, int async)
{
    // The caller frees its buffer after the probe, so the device keeps a copy. At least 36 bytes
    // are copied because the three strings below point into it.
    sdev->inquiry = static_cast<unsigned char*>(kmemdup(inq_result, max_t(size_t, sdev->inquiry_len, 36), GFP_ATOMIC));
    if (!sdev->inquiry)
        return SCSI_SCAN_NO_RESPONSE;

    // These point into the copy and are not NUL terminated. They must be read with their widths of
    // 8, 16 and 4, as the printk below does.
    sdev->vendor = reinterpret_cast<char*>(sdev->inquiry + 8);
    sdev->model = reinterpret_cast<char*>(sdev->inquiry + 16);
    sdev->rev = reinterpret_cast<char*>(sdev->inquiry + 32);

    // Disks behind the SATA translation may report NOT READY in standby.
    if (strncmp(sdev->vendor, "ATA     ", 8) == 0)
        sdev->allow_restart = 1;

    // Some CD-ROM drives report another type, so this flag overrides both the type and the
    // removable bit from INQUIRY.
    if (*bflags & BLIST_ISROM) {
        sdev->type = TYPE_ROM;
        sdev->removable = 1;
    } else {
        // The low five bits of byte 0 are the device type and the top three the qualifier: 0x05 is
        // type 5, a CD-ROM, with qualifier 0.
        sdev->type = inq_result[0] & 0x1f;
        sdev->removable = (inq_result[1] & 0x80) >> 7;
    }

    switch (sdev->type) {
    case TYPE_RBC:
    case TYPE_TAPE:
    case TYPE_DISK:
    case TYPE_PRINTER:
    case TYPE_MOD:
    case TYPE_PROCESSOR:
    case TYPE_SCANNER:
    case TYPE_MEDIUM_CHANGER:
    case TYPE_ENCLOSURE:
    case TYPE_COMM:
    case TYPE_RAID:
    case TYPE_OSD:
        sdev->writeable = 1;
        break;
    case TYPE_ROM:
    case TYPE_WORM:
        sdev->writeable = 0;
        break;
    // An unknown type is logged but not refused. writeable is left as it was, which is 0 for a
    // freshly allocated device.
    default:
        printk(KERN_INFO "scsi: unknown device type %d\n", sdev->type);
    }

    // Optical and RBC devices claim SCSI-3 without always supporting
    // REPORT LUNS.
    if (sdev->type == TYPE_RBC || sdev->type == TYPE_ROM) {
        if ((*bflags & BLIST_REPORTLUN2) == 0)
            *bflags |= BLIST_NOREPORTLUN;
    }

    sdev->inq_periph_qual = (inq_result[0] >> 5) & 7;
    // A first guess that a drive with removable media can lock it. BLIST_NOT_LOCKABLE takes it
    // back below, as does BLIST_KEY in scsi_probe_and_add_lun.
    sdev->lockable = sdev->removable;
    sdev->soft_reset = (inq_result[7] & 1) && ((inq_result[3] & 7) == 2);
    // Byte 56 is looked at just when more than 56 bytes are valid; a shorter answer says nothing
    // about parallel protocol requests.
    if (sdev->scsi_level >= SCSI_3 || (sdev->inquiry_len > 56 && inq_result[56] & 0x04))
        sdev->ppr = 1;
    // Bits 0x60 announce 32 and 16 bit wide transfers, and 0x10 below announces synchronous
    // transfers.
    if (inq_result[7] & 0x60)
        sdev->wdtr = 1;
    if (inq_result[7] & 0x10)
        sdev->sdtr = 1;

    sdev_printk(KERN_NOTICE, sdev, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", scsi_device_type(sdev->type),
                sdev->vendor, sdev->model, sdev->rev, sdev->inq_periph_qual, inq_result[2] & 0x07,
                (inq_result[3] & 0x0f) == 1 ? " CCS" : "");

    // Three conditions must hold: level SCSI-2 or later, the command queueing bit in byte 7, and
    // no flag saying that the device gets tagged queueing wrong.
    if (sdev->scsi_level >= SCSI_2 && (inq_result[7] & 2) && !(*bflags & BLIST_NOTQ))
        sdev->tagged_supported = 1;
    // Lifts the assumption made in scsi_alloc_sdev, now that the device has answered and is not
    // known to be faulty.
    if ((*bflags & BLIST_BROKEN) == 0)
        sdev->broken = 0;
    if (*bflags & BLIST_NO_ULD_ATTACH)
        sdev->no_uld_attach = 1;
    if (*bflags & BLIST_SELECT_NO_ATN)
        sdev->select_no_atn = 1;
    if (*bflags & BLIST_MAX_512)
        blk_queue_max_hw_sectors(sdev->request_queue, 512);
    if (*bflags & BLIST_NOSTARTONADD)
        sdev->no_start_on_add = 1;
    // Set on the target, not on the device, because the restriction to one active LUN at a time
    // concerns all of its units.
    if (*bflags & BLIST_SINGLELUN)
        scsi_target_of(sdev)->single_lun = 1;
    sdev->use_10_for_rw = 1;
    if (*bflags & BLIST_MS_SKIP_PAGE_08)
        sdev->skip_ms_page_8 = 1;
    if (*bflags & BLIST_MS_SKIP_PAGE_3F)
        sdev->skip_ms_page_3f = 1;
    if (*bflags & BLIST_USE_10_BYTE_MS)
        sdev->use_10_for_ms = 1;

    // Running now, so that the driver's configuration may send commands.
    if (scsi_device_set_state(sdev, SDEV_RUNNING) && scsi_device_set_state(sdev, SDEV_BLOCK)) {
        // Reached when both transitions were refused. SDEV_BLOCK is the fallback for a device that
        // was blocked while it was being scanned.
        sdev_printk(KERN_ERR, sdev, "in wrong state %s to complete scan\n",
                    scsi_device_state_name(sdev->sdev_state));
        return SCSI_SCAN_NO_RESPONSE;
    }

    if (*bflags & BLIST_MS_192_BYTES_FOR_3F)
        sdev->use_192_bytes_for_3f = 1;
    if (*bflags & BLIST_NOT_LOCKABLE)
        sdev->lockable = 0;
    if (*bflags & BLIST_RETRY_HWERROR)
        sdev->retry_hwerror = 1;
    if (*bflags & BLIST_NO_DIF)
        sdev->no_dif = 1;

    transport_configure_device(&sdev->sdev_gendev);

    // The driver sees the device with its flags already applied and may change them or the queue
    // depth. -ENXIO rejects the device without a message, other errors are logged.
    if (sdev->host->hostt->slave_configure) {
        int ret = sdev->host->hostt->slave_configure(sdev);
        if (ret) {
            if (ret != -ENXIO)
                sdev_printk(KERN_ERR, sdev, "failed to configure device\n");
            return SCSI_SCAN_NO_RESPONSE;
        }
    }

    // Taken after slave_configure, since the driver may have changed the depth there.
    sdev->max_queue_depth = sdev->queue_depth;

    // In an asynchronous scan the device stays out of sysfs for now; scsi_finish_async_scan adds
    // it when the host's turn comes.
    if (!async && scsi_sysfs_add_sdev(sdev) != 0)
        return SCSI_SCAN_NO_RESPONSE;
    return SCSI_SCAN_LUN_PRESENT;
}

// Probes one LUN and keeps the device if a unit is there. With sdevp set, success hands the caller
// a reference that it must drop with scsi_device_put; on failure *sdevp is left untouched. bflagsp
// receives the device flags when the LUN is known or answered INQUIRY.
int scsi_probe_and_add_lun(scsi_target* starget, unsigned int lun, int* bflagsp, scsi_device** sdevp, int rescan,
                           void* hostdata)
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    int bflags = 0, res = SCSI_SCAN_NO_RESPONSE;
    const int result_len = 256;
    unsigned char* result;

    // The lookup returns the device with a reference, which is either passed on through sdevp or
    // dropped.
    scsi_device* sdev = scsi_device_lookup_by_target(starget, lun);
    if (sdev) {
        // A device already set up is reported as present without sending a command. One still in
        // SDEV_CREATED is probed like a new one, as happens when scsi_report_lun_scan made LUN 0
        // to send its command and then finds LUN 0 in the list.
        if (rescan || !scsi_device_created(sdev)) {
            if (sdevp)
                *sdevp = sdev;
            else
                scsi_device_put(sdev);
            if (bflagsp)
                *bflagsp = scsi_get_device_flags(sdev, (const unsigned char*)sdev->vendor,
                                                 (const unsigned char*)sdev->model);
            return SCSI_SCAN_LUN_PRESENT;
        }
        scsi_device_put(sdev);
    } else {
        sdev = scsi_alloc_sdev(starget, lun, hostdata);
    }
    if (!sdev)
        return SCSI_SCAN_NO_RESPONSE;

    // 256 bytes cover the longest INQUIRY answer, 255 bytes. Adapters limited to ISA DMA need the
    // buffer in low memory.
    result = static_cast<unsigned char*>(kmalloc(result_len, GFP_ATOMIC | (shost->unchecked_isa_dma ? GFP_ZONE_DMA : 0)));
    if (!result)
        goto out_free_sdev;

    if (scsi_probe_lun(sdev, result, result_len, &bflags))
        goto out_free_result;

    if (bflagsp)
        *bflagsp = bflags;

    // Qualifier 3: no unit here, but the target answered.
    if ((result[0] >> 5) == 3 && !(bflags & BLIST_ATTACH_PQ3)) {
        // For example, a first byte of 0x7f gives 0x7f >> 5 = 3. Reporting the target as present
        // lets the caller look for other LUNs.
        res = SCSI_SCAN_TARGET_PRESENT;
        goto out_free_result;
    }
    // Some targets say "no LUN" with qualifier 1 or with type 0x1f.
    if (((result[0] >> 5) == 1 || starget->pdt_1f_for_no_lun) && (result[0] & 0x1f) == 0x1f && !scsi_is_wlun(lun)) {
        // A first byte of 0x3f has qualifier 1 and type 0x1f. Well-known units are exempt, because
        // they may legitimately answer in this way.
        res = SCSI_SCAN_TARGET_PRESENT;
        goto out_free_result;
    }

    res = scsi_add_lun(sdev, result, &bflags, shost->async_scan);
    // The unlock command reuses the result buffer, so it has to come after scsi_add_lun has made
    // its copy.
    if (res == SCSI_SCAN_LUN_PRESENT && (bflags & BLIST_KEY)) {
        sdev->lockable = 0;
        scsi_unlock_floptical(sdev, result);
    }

out_free_result:
    kfree(result);
out_free_sdev:
    // Every path ends here once a device exists. Without a usable unit the device is removed, no
    // matter whether it was made above or found half set up.
    if (res == SCSI_SCAN_LUN_PRESENT) {
        if (sdevp) {
            // This reference is for the caller. If it cannot be had, the device is already going
            // away and counts as absent.
            if (scsi_device_get(sdev) == 0) {
                *sdevp = sdev;
            } else {
                __scsi_remove_device(sdev);
                res = SCSI_SCAN_NO_RESPONSE;
            }
        }
    } else {
        __scsi_remove_device(sdev);
    }
    return res;
}

// Probes LUN 1 upwards after LUN 0 has been handled, and stops at the first LUN that is not
// present unless the device is known to have gaps.
void scsi_sequential_lun_scan(scsi_target* starget, int bflags, int scsi_level, int rescan)
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    unsigned int max_dev_lun = min(max_scsi_luns, shost->max_lun);
    bool sparse_lun = false;

    // These flags are applied in order. Sparse and forced scanning raise the limit to what the
    // host supports, whatever max_scsi_luns says; the two limits after them can lower it again.
    // BLIST_MAX5LUN leaves LUNs 1 to 4.
    if (bflags & BLIST_SPARSELUN) {
        max_dev_lun = shost->max_lun;
        sparse_lun = true;
    }
    if (bflags & BLIST_FORCELUN)
        max_dev_lun = shost->max_lun;
    if (bflags & BLIST_MAX5LUN)
        max_dev_lun = min(5U, max_dev_lun);
    // SCSI-2 and older devices are not scanned past LUN 7.
    if (scsi_level < SCSI_3 && !(bflags & BLIST_LARGELUN))
        max_dev_lun = min(8U, max_dev_lun);

    for (unsigned int lun = 1; lun < max_dev_lun; ++lun)
        if (scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr) != SCSI_SCAN_LUN_PRESENT &&
            !sparse_lun)
            return;
}

// 0 when the REPORT LUNS scan is done, 1 when it declines and the
// sequential scan must run.
int scsi_report_lun_scan(scsi_target* starget, int bflags, int rescan)
{
    Scsi_Host* shost = dev_to_shost(&starget->dev);
    char devname[64];
    unsigned char scsi_cmd[16];
    scsi_sense_hdr sshdr;
    scsi_lun* lun_data;
    unsigned int length, num_luns;
    int result = 0;
    int ret = 0;

    // The order of these tests matters. Those that return 1 leave the work to the sequential scan,
    // while BLIST_NOLUN returns 0 so that neither scan looks past LUN 0.
    if (bflags & BLIST_NOREPORTLUN)
        return 1;
    if (starget->scsi_level < SCSI_2 && starget->scsi_level != SCSI_UNKNOWN)
        return 1;
    // Older targets are asked when a flag says they know the command and the host supports more
    // than 8 LUNs; up to that number a sequential scan does as well.
    if (starget->scsi_level < SCSI_3 && (!(bflags & BLIST_REPORTLUN2) || shost->max_lun <= 8))
        return 1;
    if (bflags & BLIST_NOLUN)
        return 0;
    if (starget->no_report_luns)
        return 1;

    // REPORT LUNS is sent to LUN 0, which has no device if the target said there is no unit there.
    // One is then made just to carry the command.
    scsi_device* sdev = scsi_device_lookup_by_target(starget, 0);
    if (!sdev) {
        sdev = scsi_alloc_sdev(starget, 0, nullptr);
        if (!sdev)
            return 0;
        // Matches the reference that the lookup gives, so a single scsi_device_put at the end
        // serves both cases.
        if (scsi_device_get(sdev)) {
            __scsi_remove_device(sdev);
            return 0;
        }
    }

    snprintf(devname, sizeof(devname), "host %d channel %d id %d", shost->host_no, sdev->channel, sdev->id);

    // The list is preceded by an 8 byte header, the size of one entry. The default of 511 gives
    // 512 * 8 = 4096 bytes.
    length = (max_scsi_report_luns + 1) * sizeof(scsi_lun);
    lun_data = static_cast<scsi_lun*>(kmalloc(length, GFP_ATOMIC | (sdev->host->unchecked_isa_dma ? GFP_ZONE_DMA : 0)));
    if (!lun_data) {
        printk(ALLOC_FAILURE_MSG, __func__);
        goto out;
    }

    memset(scsi_cmd, 0, sizeof(scsi_cmd));
    scsi_cmd[0] = REPORT_LUNS;
    // The allocation length goes out with the high byte first: 4096 is sent as 0, 0, 0x10, 0.
    scsi_cmd[6] = (length >> 24) & 0xff;
    scsi_cmd[7] = (length >> 16) & 0xff;
    scsi_cmd[8] = (length >> 8) & 0xff;
    scsi_cmd[9] = length & 0xff;

    // Power-on and reset UNIT ATTENTIONs are passed over; any other
    // failure means the device does not know the command.
    for (int retries = 0; retries < 3; retries++) {
        result = scsi_execute_req(sdev, scsi_cmd, DMA_FROM_DEVICE, lun_data, length, &sshdr, 6 * HZ, 3, nullptr);
        if (result == 0)
            break;
        if (scsi_sense_valid(&sshdr) && sshdr.sense_key != UNIT_ATTENTION)
            break;
    }
    // Returning 1 makes __scsi_scan_target fall back to the sequential scan.
    if (result) {
        ret = 1;
        goto out_err;
    }

    {
        u8* data = lun_data->scsi_lun;
        // The header starts with the length of the list in bytes, high byte first, without the
        // header itself. A value of 24 means 3 LUNs, found in entries 1 to 3.
        length = ((u32)data[0] << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
        num_luns = length / sizeof(scsi_lun);
        // The target reports how many LUNs it has, not how many fit. Without this limit the loop
        // below would read beyond the buffer.
        if (num_luns > max_scsi_report_luns) {
            printk(KERN_WARNING
                   "scsi: On %s only %d (max_scsi_report_luns) of %d luns reported, try increasing "
                   "max_scsi_report_luns.\n",
                   devname, max_scsi_report_luns, num_luns);
            num_luns = max_scsi_report_luns;
        }

        // The first entry is the header.
        for (scsi_lun* lunp = &lun_data[1]; lunp <= &lun_data[num_luns]; lunp++) {
            unsigned int lun = scsilun_to_int(lunp);
            // scsilun_to_int converts just the first four bytes. A LUN with anything in the other
            // four would be mistaken for a different one, so it is skipped.
            if (memcmp(&lunp->scsi_lun[4], "\0\0\0\0", 4)) {
                printk(KERN_WARNING "scsi: %s lun 0x", devname);
                for (int i = 0; i < (int)sizeof(scsi_lun); i++)
                    printk(KERN_CONT "%02x", lunp->scsi_lun[i]);
                printk(KERN_CONT " has a LUN larger than currently supported.\n");
            } else if (lun > sdev->host->max_lun) {
                printk(KERN_WARNING "scsi: %s lun%d has a LUN larger than allowed by the host adapter\n", devname,
                       lun);
            } else {
                int res = scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr);
                // A listed LUN was expected to answer, so the rest of the list is given up. ret
                // stays 0 and no sequential scan follows. A LUN that answers without a unit does
                // not stop the loop.
                if (res == SCSI_SCAN_NO_RESPONSE) {
                    sdev_printk(KERN_ERR, sdev, "Unexpected response from lun %d while scanning, scan aborted\n",
                                lun);
                    break;
                }
            }
        }
    }

out_err:
    kfree(lun_data);
out:
    // Ends the use of LUN 0 for the command. If it was successfully probed from the list,
    // scsi_add_lun has moved it out of SDEV_CREATED, and the test below leaves it alone.
    scsi_device_put(sdev);
    // LUN 0 was not in the list.
    if (scsi_device_created(sdev))
        __scsi_remove_device(sdev);
    return ret;
}

// Scans one target, for a single LUN or for all with SCAN_WILD_CARD. The public callers hold
// scan_mutex and have checked that the host may be scanned.
void __scsi_scan_target(device* parent, unsigned int channel, unsigned int id, unsigned int lun, int rescan)
{
    Scsi_Host* shost = dev_to_shost(parent);
    int bflags = 0;

    // The adapter itself is not scanned.
    if (shost->this_id == (int)id)
        return;

    scsi_target* starget = scsi_alloc_target(parent, channel, id);
    if (!starget)
        return;

    // A request for one LUN goes straight to it, without probing LUN 0 first.
    if (lun != SCAN_WILD_CARD) {
        scsi_probe_and_add_lun(starget, lun, nullptr, nullptr, rescan, nullptr);
    } else {
        // LUN 0 comes first because its flags and level decide how the others are found.
        int res = scsi_probe_and_add_lun(starget, 0, &bflags, nullptr, rescan, nullptr);
        if (res == SCSI_SCAN_LUN_PRESENT || res == SCSI_SCAN_TARGET_PRESENT) {
            if (scsi_report_lun_scan(starget, bflags, rescan) != 0)
                scsi_sequential_lun_scan(starget, bflags, starget->scsi_level, rescan);
        }
    }

    // A target with no unit left goes away here.
    scsi_target_reap(starget);
    // The device reference from scsi_alloc_target. It is dropped after the reap, which still uses
    // the target.
    put_device(&starget->dev);
}

void scsi_scan_channel(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun, int rescan)
{
    if (id != SCAN_WILD_CARD) {
        __scsi_scan_target(&shost->shost_gendev, channel, id, lun, rescan);
        return;
    }
    for (id = 0; id < shost->max_id; ++id) {
        // With max_id 8 and reverse ordering, ids are visited from 7 down to 0. The loop counter
        // itself keeps counting up.
        unsigned int order_id = shost->reverse_ordering ? shost->max_id - id - 1 : id;
        __scsi_scan_target(&shost->shost_gendev, channel, order_id, lun, rescan);
    }
}

// Makes visible what scsi_add_lun left out of sysfs during an asynchronous scan. Devices that
// cannot be added, or whose host may no longer be scanned, are removed.
void scsi_sysfs_add_devices(Scsi_Host* shost)
{
    scsi_device* sdev;
    shost_for_each_device(sdev, shost) {
        // The target went away before the device could be added.
        if (sdev->sdev_state == SDEV_DEL)
            continue;
        if (!scsi_host_scan_allowed(shost) || scsi_sysfs_add_sdev(sdev) != 0)
            __scsi_remove_device(sdev);
    }
}

// Enters the host into the queue of asynchronous scans. Null means that the caller should scan
// synchronously: because of the mode, a scan already under way, or a lack of memory or of a host
// reference.
async_scan_data* scsi_prep_async_scan(Scsi_Host* shost)
{
    if (scan_mode_is("sync"))
        return nullptr;
    if (shost->async_scan) {
        printk("%s called twice for host %d", __func__, shost->host_no);
        dump_stack();
        return nullptr;
    }

    async_scan_data* data = static_cast<async_scan_data*>(kmalloc(sizeof(*data), GFP_KERNEL));
    if (!data)
        return nullptr;
    // Keeps the host alive until scsi_finish_async_scan, since the scan outlives the call that
    // started it.
    data->shost = scsi_host_get(shost);
    if (!data->shost) {
        kfree(data);
        return nullptr;
    }
    init_completion(&data->prev_finished);

    unsigned long flags;
    mutex_lock(&shost->scan_mutex);
    spin_lock_irqsave(shost->host_lock, flags);
    // Tells scsi_add_lun to hold back from sysfs, and the scan entry points not to wait for the
    // queue. It is written under both locks, so holding either is enough to read it.
    shost->async_scan = 1;
    spin_unlock_irqrestore(shost->host_lock, flags);
    mutex_unlock(&shost->scan_mutex);

    // The test and the insertion must be one step under the lock. An empty queue means there is no
    // predecessor to complete prev_finished, so the entry does it for itself.
    spin_lock(&async_scan_lock);
    if (list_empty(&scanning_hosts))
        complete(&data->prev_finished);
    list_add_tail(&data->list, &scanning_hosts);
    spin_unlock(&async_scan_lock);
    return data;
}

// Waits for the host's turn, publishes its devices, passes the turn on and frees data. Scans of
// different hosts may overlap; just this last part runs in order.
void scsi_finish_async_scan(async_scan_data* data)
{
    if (!data)
        return;
    Scsi_Host* shost = data->shost;

    // Held until the devices are added and async_scan is cleared, so another scan of this host
    // cannot start in between.
    mutex_lock(&shost->scan_mutex);
    if (!shost->async_scan) {
        printk("%s called twice for host %d", __func__, shost->host_no);
        dump_stack();
        mutex_unlock(&shost->scan_mutex);
        return;
    }

    // Devices appear in the order in which hosts were registered.
    wait_for_completion(&data->prev_finished);
    scsi_sysfs_add_devices(shost);

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    shost->async_scan = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);
    mutex_unlock(&shost->scan_mutex);

    spin_lock(&async_scan_lock);
    // This entry was the head, otherwise its wait would not have ended. After its removal the new
    // head is the next in order and may go on.
    list_del(&data->list);
    if (!list_empty(&scanning_hosts)) {
        async_scan_data* next = list_entry(scanning_hosts.next, async_scan_data, list);
        complete(&next->prev_finished);
    }
    spin_unlock(&async_scan_lock);

    scsi_host_put(shost);
    kfree(data);
}

// Drivers that discover devices themselves supply scan_finished, which is polled about every 10 ms
// with the jiffies elapsed since the start. For the others all channels, ids and LUNs are walked
// here.
void do_scsi_scan_host(Scsi_Host* shost)
{
    if (shost->hostt->scan_finished) {
        unsigned long start = jiffies;
        if (shost->hostt->scan_start)
            shost->hostt->scan_start(shost);
        while (!shost->hostt->scan_finished(shost, jiffies - start))
            msleep(10);
    } else {
        scsi_scan_host_selected(shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD, 0);
    }
}

void do_scan_async(void* _data, async_cookie_t)
{
    async_scan_data* data = static_cast<async_scan_data*>(_data);
    do_scsi_scan_host(data->shost);
    scsi_finish_async_scan(data);
}

}  // namespace

// Besides supplying the release, the address of this object identifies targets:
// scsi_is_target_device compares against it.
const device_type scsi_target_type = {
    .name = "scsi_target",
    .release = scsi_target_dev_release,
};

extern "C" {

int scsi_is_target_device(const device* dev) { return dev->type == &scsi_target_type; }

// Gives back one count from scsi_alloc_target or scsi_target_reap_ref_get. When the last one goes
// and no devices are left, the target is marked STARGET_DEL and destroyed.
void scsi_target_reap(scsi_target* starget)
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    unsigned long flags;
    bool empty = false;

    spin_lock_irqsave(shost->host_lock, flags);
    // The old state is saved before it is overwritten, because it decides below how the target is
    // torn down.
    scsi_target_state state = starget->state;
    if (--starget->reap_ref == 0 && list_empty(&starget->devices)) {
        empty = true;
        starget->state = STARGET_DEL;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);

    if (!empty)
        return;
    // A target may be torn down just once. One still in STARGET_CREATED was not made visible and
    // can be destroyed directly; otherwise device_del is needed, which may sleep and so is moved
    // to process context.
    BUG_ON(state == STARGET_DEL);
    if (state == STARGET_CREATED)
        scsi_target_destroy(starget);
    else
        execute_in_process_context(scsi_target_reap_usercontext, &starget->ew);
}

// Each call must be matched by a scsi_target_reap, which will not destroy the target while counts
// remain.
void scsi_target_reap_ref_get(scsi_target* starget) { starget->reap_ref++; }

// Packs the first four bytes of the LUN into an integer, two at a time. Each pair has its high
// byte first, and the first pair lands in the low half: 0b 03 0d 04 becomes 0x0d040b03. The usual
// 00 05 00 00 is simply 5.
int scsilun_to_int(const scsi_lun* scsilun)
{
    unsigned int lun = 0;
    for (unsigned int i = 0; i < sizeof(lun); i += 2)
        lun = lun | (((scsilun->scsi_lun[i] << 8) | scsilun->scsi_lun[i + 1]) << (i * 8));
    return lun;
}

// Inverse of scsilun_to_int: 0x0d040b03 gives 0b 03 0d 04. The last four bytes are always 0.
void int_to_scsilun(unsigned int lun, scsi_lun* scsilun)
{
    memset(scsilun->scsi_lun, 0, sizeof(scsilun->scsi_lun));
    for (unsigned int i = 0; i < sizeof(lun); i += 2) {
        scsilun->scsi_lun[i] = (lun >> 8) & 0xff;
        scsilun->scsi_lun[i + 1] = lun & 0xff;
        lun = lun >> 16;
    }
}

// Waits for the asynchronous scans that are queued at this moment by joining the queue with an
// entry of its own. Hosts that queue up later are not waited for. It may sleep.
void scsi_complete_async_scans(void)
{
    async_scan_data* data;
    do {
        if (list_empty(&scanning_hosts))
            return;
        // Without memory now, a little sleep; the scans end anyway.
        data = static_cast<async_scan_data*>(kmalloc(sizeof(*data), GFP_KERNEL));
        if (!data)
            msleep(1);
    } while (!data);

    data->shost = nullptr;
    init_completion(&data->prev_finished);

    spin_lock(&async_scan_lock);
    // Tested again under the lock, since the last scan may have ended during the allocation. No
    // one would then be left to complete prev_finished, and the wait would not end.
    if (list_empty(&scanning_hosts))
        goto done;
    list_add_tail(&data->list, &scanning_hosts);
    spin_unlock(&async_scan_lock);

    printk(KERN_INFO "scsi: waiting for bus probes to complete ...\n");
    wait_for_completion(&data->prev_finished);

    // At the head now, this entry leaves the queue just as a host does. Without passing the turn
    // on, the scans behind it would stay blocked.
    spin_lock(&async_scan_lock);
    list_del(&data->list);
    if (!list_empty(&scanning_hosts)) {
        async_scan_data* next = list_entry(scanning_hosts.next, async_scan_data, list);
        complete(&next->prev_finished);
    }
done:
    spin_unlock(&async_scan_lock);
    kfree(data);
}

// Adds one device and returns it with a reference that the caller must drop with scsi_device_put.
// Errors come back as an ERR_PTR, not as null. A device that already exists is returned too,
// because the probe is called with rescan set.
scsi_device* __scsi_add_device(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun,
                               void* hostdata)
{
    // Remains the result when the host may not be scanned or no unit is found, since the probe
    // writes sdev just on success.
    scsi_device* sdev = (scsi_device*)ERR_PTR(-ENODEV);
    device* parent = &shost->shost_gendev;

    if (scan_mode_is("none"))
        return (scsi_device*)ERR_PTR(-ENODEV);

    scsi_target* starget = scsi_alloc_target(parent, channel, id);
    if (!starget)
        return (scsi_device*)ERR_PTR(-ENOMEM);

    mutex_lock(&shost->scan_mutex);
    if (!shost->async_scan)
        scsi_complete_async_scans();
    if (scsi_host_scan_allowed(shost))
        scsi_probe_and_add_lun(starget, lun, nullptr, &sdev, 1, hostdata);
    mutex_unlock(&shost->scan_mutex);

    // Paired with the allocation: the target goes unless a device of it
    // became visible.
    scsi_target_reap(starget);
    put_device(&starget->dev);
    return sdev;
}

// For callers that do not need the device itself; the reference from __scsi_add_device is dropped
// at once.
int scsi_add_device(Scsi_Host* host, unsigned int channel, unsigned int target, unsigned int lun)
{
    scsi_device* sdev = __scsi_add_device(host, channel, target, lun, nullptr);
    if (IS_ERR(sdev))
        return PTR_ERR(sdev);
    scsi_device_put(sdev);
    return 0;
}

// Lets the upper level driver bound to the device look at it again, for example after a change of
// capacity. Nothing is done without a driver or a rescan hook. The module reference keeps the
// driver loaded during the call.
void scsi_rescan_device(device* dev)
{
    if (!dev->driver)
        return;
    scsi_upper_driver* drv = to_scsi_driver(dev->driver);
    if (try_module_get(drv->owner)) {
        if (drv->rescan)
            drv->rescan(dev);
        module_put(drv->owner);
    }
}

// Locked entry point for scanning one target below any parent device, such as a transport's remote
// port. Results are not reported.
void scsi_scan_target(device* parent, unsigned int channel, unsigned int id, unsigned int lun, int rescan)
{
    Scsi_Host* shost = dev_to_shost(parent);
    if (scan_mode_is("none"))
        return;
    mutex_lock(&shost->scan_mutex);
    if (!shost->async_scan)
        scsi_complete_async_scans();
    if (scsi_host_scan_allowed(shost))
        __scsi_scan_target(parent, channel, id, lun, rescan);
    mutex_unlock(&shost->scan_mutex);
}

// Scans a host over the given channel, id and LUN, each of which may be SCAN_WILD_CARD. Returns
// -EINVAL for values out of range and otherwise 0, even when nothing is found. max_channel and
// max_lun are accepted as values, max_id is not.
int scsi_scan_host_selected(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun, int rescan)
{
    if ((channel != SCAN_WILD_CARD && channel > shost->max_channel) ||
        (id != SCAN_WILD_CARD && id >= shost->max_id) || (lun != SCAN_WILD_CARD && lun > shost->max_lun))
        return -EINVAL;

    mutex_lock(&shost->scan_mutex);
    // Earlier asynchronous scans go first, to keep the device order. A host in its own
    // asynchronous scan must skip this: its entry is in the queue until the scan ends, so it would
    // wait for itself.
    if (!shost->async_scan)
        scsi_complete_async_scans();
    if (scsi_host_scan_allowed(shost)) {
        if (channel == SCAN_WILD_CARD)
            for (channel = 0; channel <= shost->max_channel; channel++)
                scsi_scan_channel(shost, channel, id, lun, rescan);
        else
            scsi_scan_channel(shost, channel, id, lun, rescan);
    }
    mutex_unlock(&shost->scan_mutex);
    return 0;
}

void scsi_scan_host(Scsi_Host* shost)
{
    if (scan_mode_is("none"))
        return;
    async_scan_data* data = scsi_prep_async_scan(shost);
    if (!data) {
        do_scsi_scan_host(shost);
        return;
    }
    // In the default domain, so that waiting for device probes waits
    // for the scan too.
    async_schedule(do_scan_async, data);
}

// Removes all devices of the host. The removal runs without host_lock, so the list may have
// changed meanwhile and the walk starts over after each device.
void scsi_forget_host(Scsi_Host* shost)
{
    unsigned long flags;
restart:
    spin_lock_irqsave(shost->host_lock, flags);
    for (scsi_device* sdev : list_entries(&shost->devices, &scsi_device::siblings)) {
        // A removed device may stay in the list while someone holds a reference. Without this test
        // the restart would find it again and again.
        if (sdev->sdev_state == SDEV_DEL)
            continue;
        spin_unlock_irqrestore(shost->host_lock, flags);
        __scsi_remove_device(sdev);
        goto restart;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
}

// Makes a device for the adapter itself, at LUN 0 of its own id, which ordinary scans skip. It is
// not probed and not added to sysfs. Returns null on failure; the result is given back with
// scsi_free_host_dev.
scsi_device* scsi_get_host_dev(Scsi_Host* shost)
{
    scsi_device* sdev = nullptr;
    mutex_lock(&shost->scan_mutex);
    if (scsi_host_scan_allowed(shost)) {
        scsi_target* starget = scsi_alloc_target(&shost->shost_gendev, 0, shost->this_id);
        if (starget) {
            sdev = scsi_alloc_sdev(starget, 0, nullptr);
            // No INQUIRY is sent that would clear broken, so it is done here. Without a device the
            // count from scsi_alloc_target has to be returned at once.
            if (sdev)
                sdev->broken = 0;
            else
                scsi_target_reap(starget);
            put_device(&starget->dev);
        }
    }
    mutex_unlock(&shost->scan_mutex);
    return sdev;
}

// Accepts just devices from scsi_get_host_dev, recognised by the adapter's own id; any other is a
// caller's error and stops the kernel.
void scsi_free_host_dev(scsi_device* sdev)
{
    BUG_ON(sdev->id != (unsigned int)sdev->host->this_id);
    __scsi_remove_device(sdev);
}

}  // extern "C"
