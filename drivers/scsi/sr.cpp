// The SCSI CD-ROM driver: binds CD/DVD and write-once units as /dev/srN
// through the uniform CD-ROM layer, turns block requests into READ(10) and
// WRITE(10), completes them with partial success, follows media changes
// and reads capacity, block size and the multisession offset.
#define MODULE_PARAM_PREFIX "sr_mod."

#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/moduleparam.h>
#include <drelm/mutex.h>
#include <drelm/preempt.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/printk.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_ioctl.h>
#include "scsi_priv.h"
#include "sr.h"

module_param(xa_test, int, 0644);

namespace {

constexpr unsigned int SCSI_CDROM_MAJOR = 11;
constexpr int SR_CAPABILITIES = 0x3bfbff;

// Serializes open, release and ioctl. It is taken before sr_ref_mutex; the reverse order could
// deadlock.
DEFINE_MUTEX(sr_mutex);
// Guards the reference counts and the lookup through disk->private_data, so a lookup can't meet a
// record whose last reference is being dropped.
DEFINE_MUTEX(sr_ref_mutex);
DEFINE_SPINLOCK(sr_index_lock);
// One bit per minor number: sr_probe takes the lowest clear one, sr_kref_release gives it back.
unsigned long sr_index_bits[SR_MAX_DRIVES / BITS_PER_LONG];

// The callers of kref_put hold sr_ref_mutex, so private_data is cleared before another scsi_cd_get
// can look: it then finds null and not a freed record.
void sr_kref_release(kref* kref)
{
    scsi_cd* cd = container_of(kref, scsi_cd, refcount);
    gendisk* disk = cd->disk;

    // The work item lies inside cd and must end before the kfree. Since this waits for it with
    // sr_ref_mutex held, the work must not take that mutex.
    cancel_work_sync(&cd->blocklength_work);

    spin_lock(&sr_index_lock);
    clear_bit(disk->first_minor, sr_index_bits);
    spin_unlock(&sr_index_lock);

    unregister_cdrom(&cd->cdi);
    disk->private_data = nullptr;
    put_disk(disk);
    kfree(cd);
}

// Takes two references, on the record and on the SCSI device, or none: if the device is going
// away, the first is handed back and the result is null.
scsi_cd* scsi_cd_get(gendisk* disk)
{
    scsi_cd* cd = nullptr;
    mutex_lock(&sr_ref_mutex);
    if (disk->private_data) {
        cd = scsi_cd_of(disk);
        kref_get(&cd->refcount);
        if (scsi_device_get(cd->device)) {
            kref_put(&cd->refcount, sr_kref_release);
            cd = nullptr;
        }
    }
    mutex_unlock(&sr_ref_mutex);
    return cd;
}

void scsi_cd_put(scsi_cd* cd)
{
    scsi_device* sdev = cd->device;
    mutex_lock(&sr_ref_mutex);
    kref_put(&cd->refcount, sr_kref_release);
    scsi_device_put(sdev);
    mutex_unlock(&sr_ref_mutex);
}

// ---------------------------------------------------------------------------
// CD-ROM operations of the drive itself.

void sr_blocklength_work(work_struct* work)
{
    // Queued by sr_prep_fn, which can't sleep. The size is tested again, as it may have been
    // switched since.
    scsi_cd* cd = container_of(work, scsi_cd, blocklength_work);
    if (cd->device->sector_size > 2048)
        sr_set_blocklength(cd, 2048);
}

int sr_open(cdrom_device_info* cdi, int)
{
    scsi_cd* cd = static_cast<scsi_cd*>(cdi->handle);
    if (!scsi_block_when_processing_errors(cd->device))
        return -ENXIO;
    return 0;
}

// Brings a raw block length such as 2352 back to 2048 on close; sr_prep_fn refuses requests at
// anything larger.
void sr_release(cdrom_device_info* cdi)
{
    scsi_cd* cd = static_cast<scsi_cd*>(cdi->handle);
    if (cd->device->sector_size > 2048)
        sr_set_blocklength(cd, 2048);
}

unsigned int sr_get_events(scsi_device* sdev)
{
    u8 buf[8];
    // Byte 1 asks for an immediate answer, 1 << 4 selects class 4, media, and byte 8 gives the
    // reply size.
    unsigned char cmd[] = {GPCMD_GET_EVENT_STATUS_NOTIFICATION, 1, 0, 0, 1 << 4, 0, 0, 0, sizeof(buf), 0};
    scsi_sense_hdr sshdr;
    int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buf, sizeof(buf), &sshdr, SR_TIMEOUT, SR_RETRIES,
                                  nullptr);
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == UNIT_ATTENTION)
        return DISK_EVENT_MEDIA_CHANGE;
    // Four header bytes precede four event bytes. The length must cover the event, bit 0x80 says
    // that none is available, and the low three bits must name class 4.
    if (result || (buf[0] << 8 | buf[1]) < 4 || (buf[2] & 0x80) || (buf[2] & 7) != 4)
        return 0;
    switch (buf[4] & 0xf) {
    case 1:
        return DISK_EVENT_EJECT_REQUEST;
    case 2:
        return DISK_EVENT_MEDIA_CHANGE;
    default:
        return 0;
    }
}

// Asks GET EVENT on every call for the current slot, but TEST UNIT READY only if the caller clears
// a media change or GET EVENT has lost its credit.
unsigned int sr_check_events(cdrom_device_info* cdi, unsigned int clearing, int slot)
{
    scsi_cd* cd = static_cast<scsi_cd*>(cdi->handle);
    scsi_sense_hdr sshdr;
    unsigned int events;
    bool last_present;

    if (slot != CDSL_CURRENT)
        return 0;

    events = sr_get_events(cd->device);
    cd->event_changed |= (events & DISK_EVENT_MEDIA_CHANGE) != 0;

    if (cd->ignore_events) {
        events &= ~DISK_EVENT_MEDIA_CHANGE;
        goto do_tur;
    }
    // A change noticed by a command (unit attention) is reported first.
    if (cd->device->changed) {
        events |= DISK_EVENT_MEDIA_CHANGE;
        cd->device->changed = 0;
        cd->tur_changed = true;
    }
    if (!(clearing & DISK_EVENT_MEDIA_CHANGE))
        return events;

do_tur:
    memset(&sshdr, 0, sizeof(sshdr));
    {
        int ret = scsi_test_unit_ready(cd->device, SR_TIMEOUT, SR_RETRIES, &sshdr);
        last_present = cd->media_present;
        // Sense code 0x3a means no medium. Any other valid sense, such as a drive still spinning
        // up, counts as a disc present; a failure without valid sense doesn't.
        cd->media_present = scsi_status_is_good(ret) || (scsi_sense_valid(&sshdr) && sshdr.asc != 0x3a);
    }
    if (last_present != bool(cd->media_present))
        cd->device->changed = 1;
    // Set by the comparison above or by an ordinary command that met a unit attention. Clearing it
    // lets sr_prep_fn accept requests again.
    if (cd->device->changed) {
        events |= DISK_EVENT_MEDIA_CHANGE;
        cd->device->changed = 0;
        cd->tur_changed = true;
    }
    if (cd->ignore_events)
        return events;

    // A drive whose GET EVENT keeps reporting changes that TEST UNIT
    // READY never confirms is believed only through the latter.
    if (!cd->tur_changed) {
        if (cd->event_changed) {
            // The old count is compared: nine mismatches find 0 to 8, the tenth finds 9 and sets
            // ignore_events. A round without a change from either source resets the count; a
            // confirmed change leaves it alone.
            if (cd->tur_mismatch_count++ > 8) {
                sdev_printk(KERN_WARNING, cd->device,
                            "GET_EVENT and TUR disagree continuously, suppress GET_EVENT events\n");
                cd->ignore_events = true;
            }
        } else {
            cd->tur_mismatch_count = 0;
        }
    }
    cd->tur_changed = false;
    cd->event_changed = false;
    return events;
}

// The cdrom layer grants an ability that is set in capability here and clear in cdi.mask, so
// get_capabilities can withdraw what a drive lacks.
cdrom_device_ops sr_dops = {
    .open = sr_open,
    .release = sr_release,
    .drive_status = sr_drive_status,
    .check_events = sr_check_events,
    .tray_move = sr_tray_move,
    .lock_door = sr_lock_door,
    .select_speed = sr_select_speed,
    .get_last_session = sr_get_last_session,
    .get_mcn = sr_get_mcn,
    .reset = sr_reset,
    .audio_ioctl = sr_audio_ioctl,
    .capability = SR_CAPABILITIES,
    .generic_packet = sr_packet,
};

// ---------------------------------------------------------------------------
// Requests.

int sr_prep_fn(request_queue* q, request* rq)
{
    scsi_device* sdev = static_cast<scsi_device*>(q->queuedata);
    int ret;

    // Ready-made commands skip the media checks below, so TEST UNIT READY still gets through while
    // a changed disc blocks file-system requests.
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
        ret = scsi_setup_blk_pc_cmnd(sdev, rq);
        goto out;
    }
    if (rq->cmd_type != REQ_TYPE_FS) {
        ret = BLKPREP_KILL;
        goto out;
    }
    ret = scsi_setup_fs_cmnd(sdev, rq);
    if (ret != BLKPREP_OK)
        goto out;
    {
        scsi_cmnd* cmd = static_cast<scsi_cmnd*>(rq->special);
        scsi_cd* cd = scsi_cd_of(rq->rq_disk);
        ret = BLKPREP_KILL;

        if (!cd->device || !scsi_device_online(cd->device))
            goto out;
        // Nothing goes to a changed disc until event polling has seen it.
        if (cd->device->changed)
            goto out;

        unsigned int s_size = cd->device->sector_size;
        if (s_size > 2048) {
            // The queue's lock is held here, and the switch sleeps.
            if (!in_interrupt())
                schedule_work(&cd->blocklength_work);
            else
                scmd_printk(KERN_INFO, cmd, "sr: can't switch blocksize: in interrupt\n");
        }
        // Sizes above 2048 end here too: this request fails, and only later ones profit from the
        // switch.
        if (s_size != 512 && s_size != 1024 && s_size != 2048) {
            scmd_printk(KERN_ERR, cmd, "bad sector size %d\n", s_size);
            goto out;
        }

        if (rq_data_dir(rq) == WRITE) {
            if (!cd->device->writeable)
                goto out;
            cmd->cmnd[0] = WRITE_10;
            cmd->sc_data_direction = DMA_TO_DEVICE;
            cd->cdi.media_dirty = 1;
        } else if (rq_data_dir(rq) == READ) {
            cmd->cmnd[0] = READ_10;
            cmd->sc_data_direction = DMA_FROM_DEVICE;
        } else {
            goto out;
        }

        {
            unsigned int size = 0;
            scatterlist* sg;
            int i;
            for_each_sg(scsi_sglist(cmd), sg, int(scsi_sg_count(cmd)), i)
                size += sg->length;
            if (size != scsi_bufflen(cmd)) {
                scmd_printk(KERN_ERR, cmd, "mismatch count %d, bytes %d\n", size, scsi_bufflen(cmd));
                // A shorter list cuts the length, so the drive isn't asked for more bytes than
                // there is memory for.
                if (scsi_bufflen(cmd) > size)
                    cmd->sdb.length = size;
            }
        }

        // The request counts 512-byte sectors, the drive blocks of s_size. With 2048 the mask is
        // 3, so sector 401 is refused and 400 passes.
        if ((blk_rq_pos(rq) & ((s_size >> 9) - 1)) || (scsi_bufflen(cmd) % s_size)) {
            scmd_printk(KERN_NOTICE, cmd, "unaligned transfer\n");
            goto out;
        }

        unsigned int this_count = scsi_bufflen(cmd) / s_size;
        // The count field of the command has 16 bits. The length is cut with it, to 134215680
        // bytes at 2048 per block, and the mid-layer issues the rest as a further command.
        if (this_count > 0xffff) {
            this_count = 0xffff;
            cmd->sdb.length = this_count * s_size;
        }
        // Big-endian, block in bytes 2 to 5 and count in 7 and 8. At 2048 bytes, sector 400 is
        // block 100 and 8192 bytes are 4 blocks: 00 00 00 64 and 00 04 in hex.
        u32 block = u32(blk_rq_pos(rq) / (s_size >> 9));
        cmd->cmnd[1] = 0;
        cmd->cmnd[2] = u8(block >> 24);
        cmd->cmnd[3] = u8(block >> 16);
        cmd->cmnd[4] = u8(block >> 8);
        cmd->cmnd[5] = u8(block);
        cmd->cmnd[6] = cmd->cmnd[9] = 0;
        cmd->cmnd[7] = u8(this_count >> 8);
        cmd->cmnd[8] = u8(this_count);
        cmd->cmd_len = 10;
        cmd->transfersize = s_size;
        cmd->underflow = this_count << 9;
        cmd->allowed = SR_RETRIES;
        ret = BLKPREP_OK;
    }
out:
    return scsi_prep_return(q, rq, ret);
}

// The result is the number of good bytes from the start of the request; the mid-layer completes
// those and handles the remainder.
int sr_done(scsi_cmnd* cmd)
{
    int result = cmd->result;
    int this_count = int(scsi_bufflen(cmd));
    int good_bytes = result == 0 ? this_count : 0;
    request* rq = cmd->request;
    scsi_cd* cd = scsi_cd_of(rq->rq_disk);

    // Only current sense in fixed format, 0x70, has the key and address at the offsets used here.
    if (driver_byte(result) != 0 && (cmd->sense_buffer[0] & 0x7f) == 0x70) {
        switch (cmd->sense_buffer[2]) {
        case MEDIUM_ERROR:
        case VOLUME_OVERFLOW:
        case ILLEGAL_REQUEST: {
            // 64 bits: a reported block far beyond 2^31 sectors must not
            // wrap into this request or near the end of the disc.
            s64 error_sector = s64(u32(cmd->sense_buffer[3]) << 24 | u32(cmd->sense_buffer[4]) << 16 |
                                   u32(cmd->sense_buffer[5]) << 8 | cmd->sense_buffer[6]);
            // The error is rounded down to the size of the first bio, at least 4 sectors. Block
            // 1000 of 2048 bytes is sector 4000; with an 8-sector bio and a 16384-byte request
            // from sector 3992, 8 sectors or 4096 bytes are good.
            s64 block_sectors = 4;
            if (rq->bio && s64(rq->bio->bi_size >> 9) > block_sectors)
                block_sectors = s64(rq->bio->bi_size >> 9);
            if (cd->device->sector_size == 2048)
                error_sector <<= 2;
            error_sector &= ~(block_sectors - 1);
            s64 good = (error_sector - s64(blk_rq_pos(rq))) << 9;
            good_bytes = good < 0 || good >= this_count ? 0 : int(good);
            // A read error close to the end usually means the reported
            // capacity is too large: believe the error.
            if (error_sector < s64(get_capacity(cd->disk)) && s64(cd->capacity) - error_sector < 4 * 75)
                set_capacity(cd->disk, sector_t(error_sector));
            break;
        }
        case RECOVERED_ERROR:
            good_bytes = this_count;
            break;
        default:
            break;
        }
    }
    return good_bytes;
}

// ---------------------------------------------------------------------------
// Revalidation.

int sr_cd_check(cdrom_device_info* cdi)
{
    // The mask bit is input and output: a drive found to lack multisession support gets it set at
    // the end, and later calls return here.
    scsi_cd* cd = static_cast<scsi_cd*>(cdi->handle);
    if (cdi->mask & CDC_MULTI_SESSION)
        return 0;

    u8* buffer = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;

    unsigned long sector = 0;
    bool no_multi = false;
    packet_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = GPCMD_READ_TOC_PMA_ATIP;
    cgc.cmd[8] = 12;
    cgc.cmd[9] = 0x40;
    cgc.buffer = buffer;
    cgc.buflen = 12;
    cgc.quiet = 1;
    cgc.data_direction = CGC_DATA_READ;
    cgc.timeout = SR_TIMEOUT;
    int rc = sr_do_ioctl(cd, &cgc);
    if (!rc) {
        // The length field doesn't count itself, so a full 12-byte reply says 10.
        if ((buffer[0] << 8) + buffer[1] < 0x0a) {
            printk(KERN_INFO "%s: Hmm, seems the drive doesn't support multisession CD's\n", cd->cdi.name);
            no_multi = true;
        } else {
            sector = u32(buffer[8]) << 24 | u32(buffer[9]) << 16 | u32(buffer[10]) << 8 | buffer[11];
            // Byte 6 is the first track of the last session; with track 1 there is a single
            // session and no offset.
            if (buffer[6] <= 1)
                sector = 0;
        }
    }
    // A failed command gets here too, with sector still 0, so no offset of an earlier disc
    // survives.
    cd->multisession_offset = sector;
    cd->xa_flag = 0;
    if (sr_disk_status(cdi) != CDS_AUDIO && sr_is_xa(cd) == 1)
        cd->xa_flag = 1;
    if (cd->device->sector_size != 2048)
        sr_set_blocklength(cd, 2048);
    if (no_multi)
        cdi->mask |= CDC_MULTI_SESSION;
    kfree(buffer);
    return rc;
}

void get_sectorsize(scsi_cd* cd)
{
    unsigned char cmd[10] = {READ_CAPACITY};
    u8* buffer = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    if (!buffer)
        return;

    int the_result = 0;
    for (int retries = 3; retries > 0; retries--) {
        memset(buffer, 0, 8);
        the_result = scsi_execute_req(cd->device, cmd, DMA_FROM_DEVICE, buffer, 8, nullptr, SR_TIMEOUT, SR_RETRIES,
                                      nullptr);
        if (!the_result)
            break;
    }

    request_queue* queue = cd->device->request_queue;
    if (the_result) {
        cd->capacity = 0x1fffff;
        blk_queue_logical_block_size(queue, 2048);
        kfree(buffer);
        return;
    }

    long last_written;
    // The reply names the last block, so 349999 means 350000 blocks. If the last written address
    // is larger, it wins.
    cd->capacity = 1 + (u32(buffer[0]) << 24 | u32(buffer[1]) << 16 | u32(buffer[2]) << 8 | buffer[3]);
    // A recorded disc may end before its reported capacity.
    if (!cdrom_get_last_written(&cd->cdi, &last_written))
        cd->capacity = unsigned(max(long(cd->capacity), last_written));

    int sector_size = int(u32(buffer[4]) << 24 | u32(buffer[5]) << 16 | u32(buffer[6]) << 8 | buffer[7]);
    // Falls through on purpose: 0, 2340 and 2352 are taken as 2048, and 2048 multiplies by 4 to
    // count 512-byte sectors, so 350000 blocks become 1400000.
    switch (sector_size) {
    case 0:
    case 2340:
    case 2352:
        sector_size = 2048;
        [[fallthrough]];
    case 2048:
        cd->capacity *= 4;
        [[fallthrough]];
    case 512:
        break;
    default:
        printk(KERN_INFO "%s: unsupported sector size %d.\n", cd->cdi.name, sector_size);
        cd->capacity = 0;
    }
    cd->device->sector_size = unsigned(sector_size);
    set_capacity(cd->disk, cd->capacity);
    // An unusable size (a drive may report 65536, or 3) must not become
    // the queue's: the block layer divides and shifts by it.
    blk_queue_logical_block_size(queue, cd->capacity ? (unsigned short)sector_size : 2048);
    kfree(buffer);
}

int sr_block_revalidate_disk(gendisk* disk)
{
    scsi_cd* cd = scsi_cd_of(disk);
    scsi_sense_hdr sshdr;
    if (!scsi_status_is_good(scsi_test_unit_ready(cd->device, SR_TIMEOUT, SR_RETRIES, &sshdr)))
        return 0;
    // Goes first, as it can bring the block length back to 2048 before the drive reports its size.
    sr_cd_check(&cd->cdi);
    get_sectorsize(cd);
    return 0;
}

// ---------------------------------------------------------------------------
// Capabilities.

void get_capabilities(scsi_cd* cd)
{
    static const char* const loadmech[] = {"caddy", "tray", "pop-up", "", "changer", "cartridge changer", "", ""};
    u8* buffer = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
    if (!buffer) {
        printk(KERN_ERR "sr: out of memory.\n");
        return;
    }
    scsi_sense_hdr sshdr;
    // The result goes unused: the call consumes a pending unit attention that could fail the mode
    // sense.
    scsi_test_unit_ready(cd->device, SR_TIMEOUT, SR_RETRIES, &sshdr);

    scsi_mode_data data;
    int rc = scsi_mode_sense(cd->device, 0, 0x2a, buffer, 128, SR_TIMEOUT, SR_RETRIES, &data, nullptr);
    if (!scsi_status_is_good(rc)) {
        cd->cdi.speed = 1;
        cd->cdi.mask |= CDC_CD_R | CDC_CD_RW | CDC_DVD_R | CDC_DVD | CDC_DVD_RAM | CDC_SELECT_DISC |
                        CDC_SELECT_SPEED | CDC_MRW | CDC_MRW_W | CDC_RAM;
        kfree(buffer);
        printk(KERN_INFO "%s: scsi-1 drive\n", cd->cdi.name);
        return;
    }

    // The drive states where the page starts. Bytes up to p[15] are read, so the start is held to
    // 112 within the 128 bytes requested.
    unsigned int n = data.header_length + data.block_descriptor_length;
    if (n + 16 > 128)
        n = 128 - 16;
    const u8* p = buffer + n;
    // 176 kB/s is single speed, so 8448 gives 48.
    cd->cdi.speed = ((p[8] << 8) + p[9]) / 176;
    cd->readcd_known = 1;
    cd->readcd_cdda = p[5] & 1;
    printk(KERN_INFO "%s: scsi3-mmc drive: %dx/%dx %s%s%s%s%s%s\n", cd->cdi.name, ((p[14] << 8) + p[15]) / 176,
              cd->cdi.speed, p[3] & 1 ? "writer " : "", p[3] & 0x20 ? "dvd-ram " : "", p[2] & 0x2 ? "cd/rw " : "",
              p[4] & 0x20 ? "xa/form2 " : "", p[5] & 1 ? "cdda " : "", loadmech[p[6] >> 5]);
    // A set mask bit takes an ability away, so the tests look for what is absent. Type 0, a caddy,
    // has no tray to close.
    if ((p[6] >> 5) == 0)
        cd->cdi.mask |= CDC_CLOSE_TRAY;
    if (!(p[2] & 0x8))
        cd->cdi.mask |= CDC_DVD;
    if (!(p[3] & 0x20))
        cd->cdi.mask |= CDC_DVD_RAM;
    if (!(p[3] & 0x10))
        cd->cdi.mask |= CDC_DVD_R;
    if (!(p[3] & 0x2))
        cd->cdi.mask |= CDC_CD_RW;
    if (!(p[3] & 0x1))
        cd->cdi.mask |= CDC_CD_R;
    if (!(p[6] & 0x8))
        cd->cdi.mask |= CDC_OPEN_TRAY;
    // Types 4 and 5 are changers. Here capacity counts discs; others keep the 1 from sr_probe and
    // lose disc selection.
    if ((p[6] >> 5) == 4 || (p[6] >> 5) == 5)
        cd->cdi.capacity = cdrom_number_of_slots(&cd->cdi);
    if (cd->cdi.capacity <= 1)
        cd->cdi.mask |= CDC_SELECT_DISC;

    if ((cd->cdi.mask & (CDC_DVD_RAM | CDC_MRW_W | CDC_RAM | CDC_CD_RW)) !=
        (CDC_DVD_RAM | CDC_MRW_W | CDC_RAM | CDC_CD_RW))
        cd->device->writeable = 1;
    kfree(buffer);
}

// ---------------------------------------------------------------------------
// Block-device operations.

int sr_block_open(block_device* bdev, fmode_t mode)
{
    mutex_lock(&sr_mutex);
    // The references stay with the open file until sr_block_release; only a failed cdrom_open
    // returns them here.
    scsi_cd* cd = scsi_cd_get(bdev->bd_disk);
    int ret = -ENXIO;
    if (cd) {
        ret = cdrom_open(&cd->cdi, bdev, mode);
        if (ret)
            scsi_cd_put(cd);
    }
    mutex_unlock(&sr_mutex);
    return ret;
}

int sr_block_release(gendisk* disk, fmode_t mode)
{
    scsi_cd* cd = scsi_cd_of(disk);
    mutex_lock(&sr_mutex);
    cdrom_release(&cd->cdi, mode);
    // May free cd if the drive was removed while open, so nothing uses it afterwards.
    scsi_cd_put(cd);
    mutex_unlock(&sr_mutex);
    return 0;
}

int sr_block_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    scsi_cd* cd = scsi_cd_of(bdev->bd_disk);
    scsi_device* sdev = cd->device;
    void* argp = reinterpret_cast<void*>(arg);
    int ret;

    mutex_lock(&sr_mutex);
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        ret = scsi_ioctl(sdev, int(cmd), argp);
        goto out;
    }
    ret = cdrom_ioctl(&cd->cdi, bdev, mode, cmd, arg);
    // The handlers are tried in turn: ENOSYS from the first and ENODEV from the second pass the
    // command on, any other result is final.
    if (ret != -ENOSYS)
        goto out;
    ret = scsi_nonblockable_ioctl(sdev, int(cmd), argp, (mode & FMODE_NDELAY) != 0);
    if (ret != -ENODEV)
        goto out;
    ret = scsi_ioctl(sdev, int(cmd), argp);
out:
    mutex_unlock(&sr_mutex);
    return ret;
}

unsigned int sr_block_check_events(gendisk* disk, unsigned int clearing)
{
    scsi_cd* cd = scsi_cd_of(disk);
    if (atomic_read(&cd->device->disk_events_disable_depth))
        return 0;
    return cdrom_check_events(&cd->cdi, clearing);
}

const block_device_operations sr_bdops = {
    .open = sr_block_open,
    .release = sr_block_release,
    .ioctl = sr_block_ioctl,
    .check_events = sr_block_check_events,
    .revalidate_disk = sr_block_revalidate_disk,
};

int sr_runtime_suspend(device* dev)
{
    scsi_cd* cd = static_cast<scsi_cd*>(dev_get_drvdata(dev));
    if (cd && cd->media_present)
        return -EBUSY;
    return 0;
}

// ---------------------------------------------------------------------------
// Probe and removal.

int sr_remove(device* dev)
{
    scsi_cd* cd = static_cast<scsi_cd*>(dev_get_drvdata(dev));
    // Done before the work is cancelled, so that new requests no longer reach sr_prep_fn and queue
    // it again.
    blk_queue_prep_rq(cd->device->request_queue, scsi_prep_fn);
    cancel_work_sync(&cd->blocklength_work);
    del_gendisk(cd->disk);
    mutex_lock(&sr_ref_mutex);
    // Drops the reference from sr_probe. Open files hold their own, so the record then lives until
    // the last close.
    kref_put(&cd->refcount, sr_kref_release);
    mutex_unlock(&sr_ref_mutex);
    return 0;
}

// The probe hands each new disc the driver record, which names the probe.
extern scsi_upper_driver sr_template;

int sr_probe(device* dev)
{
    scsi_device* sdev = to_scsi_device(dev);
    int error = -ENODEV;
    if (sdev->type != TYPE_ROM && sdev->type != TYPE_WORM)
        return error;

    error = -ENOMEM;
    scsi_cd* cd = static_cast<scsi_cd*>(kzalloc(sizeof(scsi_cd), GFP_KERNEL));
    if (!cd)
        return error;
    kref_init(&cd->refcount);
    INIT_WORK(&cd->blocklength_work, sr_blocklength_work);
    gendisk* disk = alloc_disk(1);
    if (!disk) {
        kfree(cd);
        return error;
    }

    spin_lock(&sr_index_lock);
    // Search and set share one hold of the lock, or two probes could pick the same number. With
    // bits 0 and 1 taken, the drive becomes sr2.
    unsigned int minor = unsigned(find_first_zero_bit(sr_index_bits, SR_MAX_DRIVES));
    if (minor == SR_MAX_DRIVES) {
        spin_unlock(&sr_index_lock);
        put_disk(disk);
        kfree(cd);
        return -EBUSY;
    }
    __set_bit(minor, sr_index_bits);
    spin_unlock(&sr_index_lock);

    disk->major = SCSI_CDROM_MAJOR;
    disk->first_minor = int(minor);
    snprintf(disk->disk_name, sizeof(disk->disk_name), "sr%d", minor);
    disk->fops = &sr_bdops;
    disk->flags = GENHD_FL_CD | GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE;
    disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    blk_queue_rq_timeout(sdev->request_queue, SR_TIMEOUT);

    cd->device = sdev;
    cd->disk = disk;
    cd->driver = &sr_template;
    cd->capacity = 0x1fffff;
    // Makes the first event check report a new disc; until then sr_prep_fn refuses file-system
    // requests.
    sdev->changed = 1;
    cd->media_present = 1;
    cd->readcd_known = 0;
    cd->readcd_cdda = 0;
    cd->in_use = 1;

    cd->cdi.ops = &sr_dops;
    cd->cdi.handle = cd;
    cd->cdi.mask = 0;
    cd->cdi.capacity = 1;
    snprintf(cd->cdi.name, sizeof(cd->cdi.name), "sr%d", minor);
    sdev->sector_size = 2048;

    get_capabilities(cd);
    blk_queue_prep_rq(sdev->request_queue, sr_prep_fn);
    cd->vendor = 1;

    disk->driverfs_dev = &sdev->sdev_gendev;
    set_capacity(disk, cd->capacity);
    // Points at the field inside cd, through which the mid-layer finds the driver; scsi_cd_of gets
    // from it to the record.
    disk->private_data = &cd->driver;
    disk->queue = sdev->request_queue;
    cd->cdi.disk = disk;

    if (register_cdrom(&cd->cdi)) {
        spin_lock(&sr_index_lock);
        clear_bit(minor, sr_index_bits);
        spin_unlock(&sr_index_lock);
        put_disk(disk);
        kfree(cd);
        return -ENOMEM;
    }

    dev_set_drvdata(dev, cd);
    disk->flags |= GENHD_FL_REMOVABLE;
    // Comes after the set-up, because the disk may be opened from here on and everything above
    // must be in place.
    add_disk(disk);
    sdev_printk(KERN_DEBUG, sdev, "Attached scsi CD-ROM %s\n", cd->cdi.name);
    return 0;
}

const dev_pm_ops sr_pm_ops = {
    .runtime_suspend = sr_runtime_suspend,
};

scsi_upper_driver sr_template = {
    .gendrv =
        {
            .name = "sr",
            .probe = sr_probe,
            .remove = sr_remove,
            .pm = &sr_pm_ops,
        },
    .done = sr_done,
};

int __init init_sr(void)
{
    int rc = register_blkdev(SCSI_CDROM_MAJOR, "sr");
    if (rc)
        return rc;
    // Probing may start at once and the disks need the major number, so that is registered first.
    rc = scsi_register_driver(&sr_template.gendrv);
    if (rc)
        unregister_blkdev(SCSI_CDROM_MAJOR, "sr");
    return rc;
}

void __exit exit_sr(void)
{
    scsi_unregister_driver(&sr_template.gendrv);
    unregister_blkdev(SCSI_CDROM_MAJOR, "sr");
}

}  // namespace

device_initcall(init_sr);
module_exit(exit_sr);
