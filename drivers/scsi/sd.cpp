// The SCSI disk driver: start-up, the probe that names and numbers a disk,
// the record's references and release, the block-device operations that
// user programs reach through the disk nodes, power transitions, removal
// and the "scsi_disk" class attributes.
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/errno.h>
#include <drelm/idr.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/capability.h>
#include <drelm/blkpg.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_ioctl.h>
#include "scsi_priv.h"
#include "sd.h"

namespace {

constexpr unsigned int SD_MAJORS = 16;
constexpr unsigned int SCSI_DISK0_MAJOR = 8;
constexpr unsigned int SCSI_DISK1_MAJOR = 65;
constexpr unsigned int SCSI_DISK8_MAJOR = 128;

DEFINE_IDA(sd_index_ida);
DEFINE_SPINLOCK(sd_index_lock);
DEFINE_MUTEX(sd_ref_mutex);
constinit kmem_cache* sd_cdb_cache = nullptr;

const char* const sd_cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};

scsi_disk* to_scsi_disk(device* dev) { return container_of(dev, scsi_disk, class_dev); }

void scsi_disk_release(device* dev)
{
    scsi_disk* sdkp = to_scsi_disk(dev);
    gendisk* disk = sdkp->gd;

    spin_lock(&sd_index_lock);
    ida_remove(&sd_index_ida, sdkp->disk_index);
    spin_unlock(&sd_index_lock);

    disk->private_data = nullptr;
    put_disk(disk);
    put_device(&sdkp->lun->sdev_gendev);
    kfree(sdkp);
}

extern device_attribute sd_disk_attrs[];

constinit device_class sd_disk_class = {
    .name = "scsi_disk",
    .dev_attrs = sd_disk_attrs,
    .dev_release = scsi_disk_release,
};

// The pair of references every user of a disk record holds: the SCSI
// device (which fails while it is being removed) and the record itself.
scsi_disk* __scsi_disk_get(gendisk* disk)
{
    if (!disk->private_data)
        return nullptr;
    scsi_disk* sdkp = scsi_disk_of(disk);
    if (scsi_device_get(sdkp->lun))
        return nullptr;
    get_device(&sdkp->class_dev);
    return sdkp;
}

scsi_disk* scsi_disk_get(gendisk* disk)
{
    mutex_lock(&sd_ref_mutex);
    scsi_disk* sdkp = __scsi_disk_get(disk);
    mutex_unlock(&sd_ref_mutex);
    return sdkp;
}

scsi_disk* scsi_disk_get_from_dev(device* dev)
{
    mutex_lock(&sd_ref_mutex);
    scsi_disk* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(dev));
    if (sdkp)
        sdkp = __scsi_disk_get(sdkp->gd);
    mutex_unlock(&sd_ref_mutex);
    return sdkp;
}

void scsi_disk_put(scsi_disk* sdkp)
{
    scsi_device* sdev = sdkp->lun;
    mutex_lock(&sd_ref_mutex);
    put_device(&sdkp->class_dev);
    scsi_device_put(sdev);
    mutex_unlock(&sd_ref_mutex);
}

void sd_unadded_release(device*) {}

// ---------------------------------------------------------------------------
// Block-device operations.

int sd_open(block_device* bdev, fmode_t mode)
{
    scsi_disk* sdkp = scsi_disk_get(bdev->bd_disk);
    if (!sdkp)
        return -ENXIO;
    scsi_device* sdev = sdkp->lun;
    int retval = -ENXIO;

    if (!scsi_block_when_processing_errors(sdev))
        goto error_out;

    if (sdev->removable || sdkp->write_protected)
        check_disk_change(bdev);

    retval = -ENOMEDIUM;
    if (sdev->removable && !sdkp->has_media && !(mode & FMODE_NDELAY))
        goto error_out;

    retval = -EROFS;
    if (sdkp->write_protected && (mode & FMODE_WRITE))
        goto error_out;

    retval = -ENXIO;
    if (!scsi_device_online(sdev))
        goto error_out;

    if (atomic_inc_return(&sdkp->open_count) == 1 && sdev->removable) {
        if (scsi_block_when_processing_errors(sdev))
            scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
    }
    return 0;

error_out:
    scsi_disk_put(sdkp);
    return retval;
}

int sd_release(gendisk* disk, fmode_t)
{
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* sdev = sdkp->lun;
    if (atomic_dec_return(&sdkp->open_count) == 0 && sdev->removable) {
        if (scsi_block_when_processing_errors(sdev))
            scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
    }
    scsi_disk_put(sdkp);
    return 0;
}

int sd_getgeo(block_device* bdev, hd_geometry* loc)
{
    scsi_disk* sdkp = scsi_disk_of(bdev->bd_disk);
    scsi_device* sdp = sdkp->lun;
    Scsi_Host* host = sdp->host;
    sector_t capacity = get_capacity(bdev->bd_disk);
    int diskinfo[4];

    diskinfo[0] = 0x40;
    diskinfo[1] = 0x20;
    diskinfo[2] = int(capacity >> 11);
    if (host->hostt->bios_param)
        host->hostt->bios_param(sdp, bdev, capacity, diskinfo);
    else
        scsicam_bios_param(bdev, capacity, diskinfo);

    loc->heads = diskinfo[0];
    loc->sectors = diskinfo[1];
    loc->cylinders = diskinfo[2];
    return 0;
}

int sd_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    gendisk* disk = bdev->bd_disk;
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* sdp = sdkp->lun;
    void* p = reinterpret_cast<void*>(arg);

    int error = scsi_verify_blk_ioctl(bdev, cmd);
    if (error < 0)
        return error;

    // Commands that must work while the device is in recovery or was
    // opened without waiting for it.
    error = scsi_nonblockable_ioctl(sdp, cmd, p, (mode & FMODE_NDELAY) != 0);
    if (!scsi_block_when_processing_errors(sdp) || !error)
        return error;

    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return scsi_ioctl(sdp, cmd, p);
    default:
        error = scsi_cmd_blk_ioctl(bdev, mode, cmd, p);
        if (error != -ENOTTY)
            return error;
    }
    return scsi_ioctl(sdp, cmd, p);
}

unsigned int sd_check_events(gendisk* disk, unsigned int)
{
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* sdp = sdkp->lun;
    scsi_sense_hdr sshdr;
    int retval;

    if (!scsi_device_online(sdp)) {
        sd_set_media_not_present(sdkp);
        goto out;
    }

    memset(&sshdr, 0, sizeof(sshdr));
    retval = -ENODEV;
    if (scsi_block_when_processing_errors(sdp))
        retval = scsi_test_unit_ready(sdp, SD_TIMEOUT, SD_MAX_RETRIES, &sshdr);

    // A transport failure or a negative answer both mean no medium.
    if (host_byte(retval)) {
        sd_set_media_not_present(sdkp);
        goto out;
    }
    if (scsi_sense_valid(&sshdr) && (sshdr.sense_key == NOT_READY || sshdr.sense_key == UNIT_ATTENTION) &&
        sshdr.asc == 0x3a) {
        sd_set_media_not_present(sdkp);
        goto out;
    }

    if (!sdkp->has_media)
        sdp->changed = 1;
    sdkp->has_media = 1;
out:
    retval = sdp->changed ? DISK_EVENT_MEDIA_CHANGE : 0;
    sdp->changed = 0;
    return retval;
}

void sd_unlock_native_capacity(gendisk* disk)
{
    scsi_device* sdev = scsi_disk_of(disk)->lun;
    if (sdev->host->hostt->unlock_native_capacity)
        sdev->host->hostt->unlock_native_capacity(sdev);
}

const block_device_operations sd_fops = {
    .open = sd_open,
    .release = sd_release,
    .ioctl = sd_ioctl,
    .check_events = sd_check_events,
    .unlock_native_capacity = sd_unlock_native_capacity,
    .revalidate_disk = sd_revalidate_disk,
    .getgeo = sd_getgeo,
};

// ---------------------------------------------------------------------------
// Cache flush, start/stop and power transitions.

int sd_sync_cache(scsi_disk* sdkp)
{
    scsi_device* sdp = sdkp->lun;
    scsi_sense_hdr sshdr;
    int res = 0;

    if (!scsi_device_online(sdp))
        return -ENODEV;

    for (int retries = 3; retries > 0; --retries) {
        unsigned char cmd[10] = {SYNCHRONIZE_CACHE};
        res = scsi_execute_req(sdp, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_FLUSH_TIMEOUT, SD_MAX_RETRIES,
                               nullptr);
        if (res == 0)
            break;
    }
    if (res) {
        sd_print_result(sdkp, res);
        if (driver_byte(res) & DRIVER_SENSE)
            sd_print_sense_hdr(sdkp, &sshdr);
        return -EIO;
    }
    return 0;
}

int sd_start_stop_device(scsi_disk* sdkp, int start)
{
    unsigned char cmd[6] = {START_STOP};
    scsi_sense_hdr sshdr;
    scsi_device* sdp = sdkp->lun;

    if (start)
        cmd[4] |= 1;
    if (sdp->start_stop_power_cond)
        cmd[4] |= start ? 1 << 4 : 3 << 4;
    if (!scsi_device_online(sdp))
        return -ENODEV;

    int res = scsi_execute_req(sdp, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
    if (res) {
        sd_printk(KERN_WARNING, sdkp, "START_STOP FAILED\n");
        sd_print_result(sdkp, res);
        if (driver_byte(res) & DRIVER_SENSE)
            sd_print_sense_hdr(sdkp, &sshdr);
    }
    return res;
}

void sd_shutdown(device* dev)
{
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (!sdkp)
        return;
    if (sdkp->write_cache_enabled) {
        sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
        sd_sync_cache(sdkp);
    }
    if (system_state != SYSTEM_RESTART && sdkp->lun->manage_start_stop) {
        sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
        sd_start_stop_device(sdkp, 0);
    }
    scsi_disk_put(sdkp);
}

int sd_suspend(device* dev)
{
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (!sdkp)
        return 0;
    int ret = 0;
    if (sdkp->write_cache_enabled) {
        sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
        ret = sd_sync_cache(sdkp);
        if (ret)
            goto done;
    }
    if (sdkp->lun->manage_start_stop) {
        sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
        ret = sd_start_stop_device(sdkp, 0);
    }
done:
    scsi_disk_put(sdkp);
    return ret;
}

int sd_resume(device* dev)
{
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (!sdkp)
        return 0;
    int ret = 0;
    if (sdkp->lun->manage_start_stop) {
        sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
        ret = sd_start_stop_device(sdkp, 1);
    }
    scsi_disk_put(sdkp);
    return ret;
}

void sd_rescan(device* dev)
{
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (sdkp) {
        revalidate_disk(sdkp->gd);
        scsi_disk_put(sdkp);
    }
}

const dev_pm_ops sd_pm_ops = {
    .suspend = sd_suspend,
    .resume = sd_resume,
    .poweroff = sd_suspend,
    .restore = sd_resume,
    .runtime_suspend = sd_suspend,
    .runtime_resume = sd_resume,
};

// ---------------------------------------------------------------------------
// Probe.

void sd_probe_async(void* data, async_cookie_t)
{
    scsi_disk* sdkp = static_cast<scsi_disk*>(data);
    scsi_device* sdp = sdkp->lun;
    gendisk* gd = sdkp->gd;
    u32 index = sdkp->disk_index;

    gd->major = sd_major((index & 0xf0) >> 4);
    gd->first_minor = ((index & 0xf) << 4) | (index & 0xfff00);
    gd->minors = SD_MINORS;
    gd->fops = &sd_fops;
    gd->private_data = &sdkp->upper_driver;
    gd->queue = sdkp->lun->request_queue;

    // Until revalidation has read the real size.
    blk_queue_logical_block_size(sdp->request_queue, 512);
    sdp->sector_size = 512;
    sdkp->capacity_sectors = 0;
    sdkp->has_media = 1;
    sdkp->write_protected = 0;
    sdkp->cache_type_temporary = 0;
    sdkp->write_cache_enabled = 0;
    sdkp->read_cache_disabled = 0;
    sdkp->app_tag_own = 0;
    sdkp->first_scan_pending = 1;
    sdkp->max_medium_access_timeouts = SD_MAX_MEDIUM_TIMEOUTS;

    sd_revalidate_disk(gd);

    blk_queue_prep_rq(sdp->request_queue, sd_prep_fn);
    blk_queue_unprep_rq(sdp->request_queue, sd_unprep_fn);

    gd->driverfs_dev = &sdp->sdev_gendev;
    gd->flags = GENHD_FL_EXT_DEVT;
    if (sdp->removable) {
        gd->flags |= GENHD_FL_REMOVABLE;
        gd->events |= DISK_EVENT_MEDIA_CHANGE;
    }

    add_disk(gd);
    sd_revalidate_disk(gd);

    sd_printk(KERN_NOTICE, sdkp, "Attached SCSI %sdisk\n", sdp->removable ? "removable " : "");
    put_device(&sdkp->class_dev);
}

}  // namespace

extern "C" {

const char* const lbp_mode[6] = {"full", "unmap", "writesame_16", "writesame_10", "writesame_zero", "disabled"};
mempool_t* sd_cdb_pool;

int sd_major(int major_idx)
{
    switch (major_idx) {
    case 0:
        return SCSI_DISK0_MAJOR;
    case 1 ... 7:
        return SCSI_DISK1_MAJOR + major_idx - 1;
    case 8 ... 15:
        return SCSI_DISK8_MAJOR + major_idx - 8;
    default:
        BUG();
        return 0;
    }
}

// "sd" followed by the bijective base-26 letters of the index: a..z, aa..zz,
// aaa..
int sd_format_disk_name(const char* prefix, int index, char* buf, int buflen)
{
    const int base = 'z' - 'a' + 1;
    char* begin = buf + strlen(prefix);
    char* end = buf + buflen;
    char* p = end - 1;
    *p = '\0';
    do {
        if (p == begin)
            return -EINVAL;
        *--p = char('a' + index % base);
        index = index / base - 1;
    } while (index >= 0);
    memmove(begin, p, size_t(end - p));
    memcpy(buf, prefix, strlen(prefix));
    return 0;
}

void sd_print_sense_hdr(scsi_disk* sdkp, scsi_sense_hdr* sshdr)
{
    sd_printk(KERN_INFO, sdkp, "  ");
    scsi_show_sense_hdr(sshdr);
    sd_printk(KERN_INFO, sdkp, "  ");
    scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

void sd_print_result(scsi_disk* sdkp, int result)
{
    sd_printk(KERN_INFO, sdkp, " ");
    scsi_show_result(result);
}

void sd_config_discard(scsi_disk* sdkp, unsigned int mode)
{
    request_queue* q = sdkp->gd->queue;
    unsigned int logical_block_size = sdkp->lun->sector_size;
    unsigned int max_blocks = 0;

    q->limits.discard_zeroes_data = sdkp->unmapped_reads_zero;
    q->limits.discard_alignment = sdkp->unmap_alignment_blocks * logical_block_size;
    q->limits.discard_granularity = max(sdkp->physical_block_bytes, sdkp->unmap_granularity_blocks * logical_block_size);
    sdkp->provisioning_mode = u8(mode);

    auto capped = [](u32 value, u32 cap) { return value == 0 || value > cap ? cap : value; };
    switch (mode) {
    case SD_LBP_DISABLE:
        blk_queue_max_discard_sectors(q, 0);
        queue_flag_clear_unlocked(QUEUE_FLAG_DISCARD, q);
        return;
    case SD_LBP_UNMAP:
        max_blocks = capped(sdkp->unmap_block_limit, SD_MAX_WS16_BLOCKS);
        break;
    case SD_LBP_WS16:
        max_blocks = capped(sdkp->max_write_same_blocks, SD_MAX_WS16_BLOCKS);
        break;
    case SD_LBP_WS10:
        max_blocks = capped(sdkp->max_write_same_blocks, SD_MAX_WS10_BLOCKS);
        break;
    case SD_LBP_ZERO:
        max_blocks = capped(sdkp->max_write_same_blocks, SD_MAX_WS10_BLOCKS);
        q->limits.discard_zeroes_data = 1;
        break;
    }
    blk_queue_max_discard_sectors(q, max_blocks * (logical_block_size >> 9));
    queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, q);
}

void sd_config_write_same(scsi_disk* sdkp)
{
    request_queue* q = sdkp->gd->queue;
    unsigned int logical_block_size = sdkp->lun->sector_size;
    unsigned int blocks = 0;

    if (sdkp->lun->write_same_unsupported) {
        sdkp->max_write_same_blocks = 0;
    } else {
        if (sdkp->max_write_same_blocks == 0)
            sdkp->max_write_same_blocks = SD_MAX_WS10_BLOCKS;
        if (sdkp->ws16_supported || sdkp->max_write_same_blocks > SD_MAX_WS10_BLOCKS)
            blocks = min(sdkp->max_write_same_blocks, SD_MAX_WS16_BLOCKS);
        else
            blocks = min(sdkp->max_write_same_blocks, SD_MAX_WS10_BLOCKS);
    }
    blk_queue_max_write_same_sectors(q, blocks * (logical_block_size >> 9));
}

int sd_probe(device* dev)
{
    scsi_device* sdp = to_scsi_device(dev);
    int error = -ENODEV;
    int index;

    if (sdp->type != TYPE_DISK && sdp->type != TYPE_MOD && sdp->type != TYPE_RBC)
        return error;

    error = -ENOMEM;
    scsi_disk* sdkp = static_cast<scsi_disk*>(kzalloc(sizeof(scsi_disk), GFP_KERNEL));
    if (!sdkp)
        return error;
    gendisk* gd = alloc_disk(SD_MINORS);
    if (!gd)
        goto out_free;

    do {
        if (!ida_pre_get(&sd_index_ida, GFP_KERNEL))
            goto out_put;
        spin_lock(&sd_index_lock);
        error = ida_get_new_above(&sd_index_ida, 0, &index);
        spin_unlock(&sd_index_lock);
    } while (error == -EAGAIN);
    if (error) {
        sdev_printk(KERN_WARNING, sdp, "%s: memory exhausted.\n", __func__);
        goto out_put;
    }

    error = sd_format_disk_name("sd", index, gd->disk_name, DISK_NAME_LEN);
    if (error) {
        sdev_printk(KERN_WARNING, sdp, "SCSI disk (sd) name length exceeded.\n");
        goto out_free_index;
    }

    sdkp->upper_driver = &sd_template;
    sdkp->lun = sdp;
    sdkp->gd = gd;
    sdkp->disk_index = u32(index);
    atomic_set(&sdkp->open_count, 0);
    atomic_set(&sdp->ioerr_cnt, 0);

    if (!sdp->request_queue->rq_timeout)
        blk_queue_rq_timeout(sdp->request_queue, sdp->type != TYPE_MOD ? SD_TIMEOUT : SD_MOD_TIMEOUT);

    device_initialize(&sdkp->class_dev);
    sdkp->class_dev.parent = dev;
    sdkp->class_dev.dev_class = &sd_disk_class;
    dev_set_name(&sdkp->class_dev, "%s", dev_name(dev));
    error = device_add(&sdkp->class_dev);
    if (error) {
        // The record is taken apart below, not by the class release.
        sdkp->class_dev.release = sd_unadded_release;
        put_device(&sdkp->class_dev);
        goto out_free_index;
    }

    get_device(&sdp->sdev_gendev);
    dev_set_drvdata(dev, sdkp);
    get_device(&sdkp->class_dev);
    async_schedule_domain(sd_probe_async, sdkp, &scsi_sd_probe_domain);
    return 0;

out_free_index:
    spin_lock(&sd_index_lock);
    ida_remove(&sd_index_ida, index);
    spin_unlock(&sd_index_lock);
out_put:
    put_disk(gd);
out_free:
    kfree(sdkp);
    return error;
}

int sd_remove(device* dev)
{
    scsi_disk* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(dev));
    scsi_device* sdp = to_scsi_device(dev);

    async_synchronize_full_domain(&scsi_sd_probe_domain);
    blk_queue_prep_rq(sdp->request_queue, scsi_prep_fn);
    blk_queue_unprep_rq(sdp->request_queue, nullptr);
    device_del(&sdkp->class_dev);
    del_gendisk(sdkp->gd);
    sd_shutdown(dev);

    mutex_lock(&sd_ref_mutex);
    dev_set_drvdata(dev, nullptr);
    put_device(&sdkp->class_dev);
    mutex_unlock(&sd_ref_mutex);
    return 0;
}

scsi_upper_driver sd_template = {
    .gendrv =
        {
            .name = "sd",
            .probe = sd_probe,
            .remove = sd_remove,
            .shutdown = sd_shutdown,
            .pm = &sd_pm_ops,
        },
    .rescan = sd_rescan,
    .done = sd_done,
    .eh_action = sd_eh_action,
};

}  // extern "C"

// ---------------------------------------------------------------------------
// Class attributes.

namespace {

bool sd_store_allowed(device* dev, bool type0_only, ssize_t* err)
{
    if (!capable(CAP_SYS_ADMIN)) {
        *err = -EACCES;
        return false;
    }
    if (type0_only && to_scsi_disk(dev)->lun->type != TYPE_DISK) {
        *err = -EINVAL;
        return false;
    }
    return true;
}

ssize_t sd_show_cache_type(device* dev, device_attribute*, char* buf)
{
    scsi_disk* sdkp = to_scsi_disk(dev);
    int ct = sdkp->read_cache_disabled + 2 * sdkp->write_cache_enabled;
    return snprintf(buf, 40, "%s\n", sd_cache_types[ct]);
}

ssize_t sd_store_cache_type(device* dev, device_attribute*, const char* buf, size_t count)
{
    scsi_disk* sdkp = to_scsi_disk(dev);
    scsi_device* sdp = sdkp->lun;
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    static const char temp[] = "temporary ";
    unsigned char buffer[64];

    if (sdp->type != TYPE_DISK)
        return -EINVAL;

    if (strncmp(buf, temp, sizeof(temp) - 1) == 0) {
        buf += sizeof(temp) - 1;
        sdkp->cache_type_temporary = 1;
    } else {
        sdkp->cache_type_temporary = 0;
    }

    int ct = -1;
    for (int i = 0; i < int(ARRAY_SIZE(sd_cache_types)); i++) {
        size_t len = strlen(sd_cache_types[i]);
        if (strncmp(sd_cache_types[i], buf, len) == 0 && buf[len] == '\n') {
            ct = i;
            break;
        }
    }
    if (ct < 0)
        return -EINVAL;
    int rcd = ct & 0x01 ? 1 : 0;
    int wce = ct & 0x02 ? 1 : 0;

    if (sdkp->cache_type_temporary) {
        sdkp->write_cache_enabled = wce;
        sdkp->read_cache_disabled = rcd;
        return ssize_t(count);
    }

    if (scsi_mode_sense(sdp, 0x08, 8, buffer, sizeof(buffer), SD_TIMEOUT, SD_MAX_RETRIES, &data, nullptr))
        return -EINVAL;
    int offset = data.header_length + data.block_descriptor_length;
    if (offset >= int(sizeof(buffer)))
        return -EINVAL;
    int len = min(int(sizeof(buffer)) - offset, int(data.length) - offset);
    if (len < 3)
        return -EINVAL;
    unsigned char* page = buffer + offset;
    page[2] &= ~0x05;
    page[2] |= wce << 2 | rcd;
    int sp = page[0] & 0x80 ? 1 : 0;

    if (scsi_mode_select(sdp, 1, sp, 8, page, len, SD_TIMEOUT, SD_MAX_RETRIES, &data, &sshdr)) {
        if (scsi_sense_valid(&sshdr))
            sd_print_sense_hdr(sdkp, &sshdr);
        return -EINVAL;
    }
    revalidate_disk(sdkp->gd);
    return ssize_t(count);
}

ssize_t sd_show_fua(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->fua_supported);
}

ssize_t sd_show_allow_restart(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 40, "%d\n", to_scsi_disk(dev)->lun->allow_restart);
}

ssize_t sd_store_allow_restart(device* dev, device_attribute*, const char* buf, size_t count)
{
    ssize_t err;
    if (!sd_store_allowed(dev, true, &err))
        return err;
    to_scsi_disk(dev)->lun->allow_restart = simple_strtoul(buf, nullptr, 10) & 1;
    return ssize_t(count);
}

ssize_t sd_show_manage_start_stop(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->lun->manage_start_stop);
}

ssize_t sd_store_manage_start_stop(device* dev, device_attribute*, const char* buf, size_t count)
{
    ssize_t err;
    if (!sd_store_allowed(dev, false, &err))
        return err;
    to_scsi_disk(dev)->lun->manage_start_stop = simple_strtoul(buf, nullptr, 10) & 1;
    return ssize_t(count);
}

ssize_t sd_show_protection_type(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->protection_type);
}

ssize_t sd_store_protection_type(device* dev, device_attribute*, const char* buf, size_t count)
{
    ssize_t err;
    if (!sd_store_allowed(dev, false, &err))
        return err;
    unsigned int val;
    int e = kstrtouint(buf, 10, &val);
    if (e)
        return e;
    if (val <= 3)
        to_scsi_disk(dev)->protection_type = u8(val);
    return ssize_t(count);
}

ssize_t sd_show_protection_mode(device* dev, device_attribute*, char* buf)
{
    scsi_disk* sdkp = to_scsi_disk(dev);
    unsigned int dif = scsi_host_dif_capable(sdkp->lun->host, sdkp->protection_type);
    if (dif)
        return snprintf(buf, 20, "dif%u\n", dif);
    return snprintf(buf, 20, "none\n");
}

ssize_t sd_show_app_tag_own(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->app_tag_own);
}

ssize_t sd_show_thin_provisioning(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->thin_provisioning);
}

ssize_t sd_show_provisioning_mode(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%s\n", lbp_mode[to_scsi_disk(dev)->provisioning_mode]);
}

ssize_t sd_store_provisioning_mode(device* dev, device_attribute*, const char* buf, size_t count)
{
    ssize_t err;
    if (!sd_store_allowed(dev, true, &err))
        return err;
    scsi_disk* sdkp = to_scsi_disk(dev);
    for (unsigned int mode = SD_LBP_UNMAP; mode <= SD_LBP_DISABLE; mode++) {
        if (strncmp(buf, lbp_mode[mode], 20) == 0) {
            sd_config_discard(sdkp, mode);
            return ssize_t(count);
        }
    }
    return -EINVAL;
}

ssize_t sd_show_write_same_blocks(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->max_write_same_blocks);
}

ssize_t sd_store_write_same_blocks(device* dev, device_attribute*, const char* buf, size_t count)
{
    ssize_t err;
    if (!sd_store_allowed(dev, true, &err))
        return err;
    scsi_disk* sdkp = to_scsi_disk(dev);
    unsigned long max;
    int e = kstrtoul(buf, 10, &max);
    if (e)
        return e;
    if (max == 0)
        sdkp->lun->write_same_unsupported = 1;
    else if (max <= SD_MAX_WS16_BLOCKS)
        sdkp->max_write_same_blocks = u32(max);
    sd_config_write_same(sdkp);
    return ssize_t(count);
}

ssize_t sd_show_max_medium_access_timeouts(device* dev, device_attribute*, char* buf)
{
    return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->max_medium_access_timeouts);
}

ssize_t sd_store_max_medium_access_timeouts(device* dev, device_attribute*, const char* buf, size_t count)
{
    ssize_t err;
    if (!sd_store_allowed(dev, false, &err))
        return err;
    int e = kstrtouint(buf, 10, &to_scsi_disk(dev)->max_medium_access_timeouts);
    return e ? e : ssize_t(count);
}

device_attribute sd_disk_attrs[] = {
    __ATTR(cache_type, 0644, sd_show_cache_type, sd_store_cache_type),
    __ATTR(FUA, 0444, sd_show_fua, nullptr),
    __ATTR(allow_restart, 0644, sd_show_allow_restart, sd_store_allow_restart),
    __ATTR(manage_start_stop, 0644, sd_show_manage_start_stop, sd_store_manage_start_stop),
    __ATTR(protection_type, 0644, sd_show_protection_type, sd_store_protection_type),
    __ATTR(protection_mode, 0444, sd_show_protection_mode, nullptr),
    __ATTR(app_tag_own, 0444, sd_show_app_tag_own, nullptr),
    __ATTR(thin_provisioning, 0444, sd_show_thin_provisioning, nullptr),
    __ATTR(provisioning_mode, 0644, sd_show_provisioning_mode, sd_store_provisioning_mode),
    __ATTR(max_write_same_blocks, 0644, sd_show_write_same_blocks, sd_store_write_same_blocks),
    __ATTR(max_medium_access_timeouts, 0644, sd_show_max_medium_access_timeouts,
           sd_store_max_medium_access_timeouts),
    __ATTR_NULL,
};

// ---------------------------------------------------------------------------
// Start-up.

int __init init_sd(void)
{
    int majors = 0;
    for (unsigned int i = 0; i < SD_MAJORS; i++)
        if (register_blkdev(sd_major(int(i)), "sd") == 0)
            majors++;
    if (!majors)
        return -ENODEV;

    int err = class_register(&sd_disk_class);
    if (err)
        goto err_out;

    sd_cdb_cache = kmem_cache_create("sd_ext_cdb", 32, 0, 0, nullptr);
    if (!sd_cdb_cache) {
        printk(KERN_ERR "sd: can't init extended cdb cache\n");
        err = -ENOMEM;
        goto err_out_class;
    }
    sd_cdb_pool = mempool_create_slab_pool(2, sd_cdb_cache);
    if (!sd_cdb_pool) {
        printk(KERN_ERR "sd: can't init extended cdb pool\n");
        err = -ENOMEM;
        goto err_out_cache;
    }

    err = scsi_register_driver(&sd_template.gendrv);
    if (err)
        goto err_out_driver;
    return 0;

err_out_driver:
    mempool_destroy(sd_cdb_pool);
err_out_cache:
    kmem_cache_destroy(sd_cdb_cache);
err_out_class:
    class_unregister(&sd_disk_class);
err_out:
    for (unsigned int i = 0; i < SD_MAJORS; i++)
        unregister_blkdev(sd_major(int(i)), "sd");
    return err;
}

void __exit exit_sd(void)
{
    scsi_unregister_driver(&sd_template.gendrv);
    mempool_destroy(sd_cdb_pool);
    kmem_cache_destroy(sd_cdb_cache);
    class_unregister(&sd_disk_class);
    for (unsigned int i = 0; i < SD_MAJORS; i++)
        unregister_blkdev(sd_major(int(i)), "sd");
}

}  // namespace

device_initcall(init_sd);
module_exit(exit_sd);
