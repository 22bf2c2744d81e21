// The SCSI host glue of ATA ports: configuring SCSI devices, the legacy
// disk ioctls, hosts, scanning and hot-plug, attributes, and ports that
// other SCSI transports own.
#include "libata.h"

#include <drelm/async.h>
#include <drelm/bug.h>
#include <drelm/kstrtox.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/unaligned.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_ioctl.h>

static constexpr u8 ATA_16 = 0x85;

// ---- Host glue ------------------------------------------------------------------------

extern "C" int atapi_drain_needed(request* rq)
{
    if (likely(!blk_rq_is_pc(rq)))
        return 0;
    if (!blk_rq_bytes(rq) || (rq->cmd_flags & REQ_WRITE))
        return 0;
    return atapi_cmd_type(rq->cmd[0]) == ATAPI_MISC;
}

static int ata_scsi_dev_config(scsi_device* sdev, ata_device* dev)
{
    request_queue* q = sdev->request_queue;
    if (!ata_id_has_unload(dev->id))
        dev->flags |= ATA_DFLAG_NO_UNLOAD;
    blk_queue_max_hw_sectors(q, dev->max_sectors);

    if (dev->class_ == ATA_DEV_ATAPI) {
        sdev->sector_size = ATA_SECT_SIZE;
        // ATAPI transfers are padded to 32 bits.
        blk_queue_update_dma_pad(q, 4 - 1);
        void* buf = kmalloc(ATAPI_MAX_DRAIN, q->bounce_gfp | GFP_KERNEL);
        if (!buf) {
            ata_dev_err(dev, "drain buffer allocation failed\n");
            return -ENOMEM;
        }
        blk_queue_dma_drain(q, atapi_drain_needed, buf, ATAPI_MAX_DRAIN);
    } else {
        sdev->sector_size = ata_id_logical_sector_size(dev->id);
        sdev->manage_start_stop = 1;
    }
    if (sdev->sector_size > PAGE_SIZE)
        ata_dev_warn(dev, "sector_size=%u > PAGE_SIZE, PIO may malfunction\n", sdev->sector_size);
    blk_queue_update_dma_alignment(q, sdev->sector_size - 1);

    if (dev->flags & ATA_DFLAG_AN)
        set_bit(SDEV_EVT_MEDIA_CHANGE, &sdev->supported_events);

    if (dev->flags & ATA_DFLAG_NCQ) {
        int depth = min(sdev->host->can_queue, (int)ata_id_queue_depth(dev->id));
        depth = min(ATA_MAX_QUEUE - 1, depth);
        scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, depth);
    }
    blk_queue_flush_queueable(q, false);
    dev->sdev = sdev;
    return 0;
}

static void ata_scsi_sdev_config(scsi_device* sdev)
{
    sdev->use_10_for_rw = 1;
    sdev->use_10_for_ms = 1;
    sdev->no_report_opcodes = 1;
    // WRITE SAME is translated only as a trim (with UNMAP): no ATA command
    // writes one block over a range, so zeroing writes the zeroes itself.
    sdev->write_same_unsupported = 1;
    // A device blocked once stays blocked until the port takes commands again.
    sdev->max_device_blocked = 1;
}

extern "C" int ata_scsi_slave_config(scsi_device* sdev)
{
    ata_port* ap = ata_shost_to_port(sdev->host);
    ata_device* dev = __ata_scsi_find_dev(ap, sdev);
    int rc = 0;
    ata_scsi_sdev_config(sdev);
    if (dev)
        rc = ata_scsi_dev_config(sdev, dev);
    return rc;
}

extern "C" void ata_scsi_slave_destroy(scsi_device* sdev)
{
    ata_port* ap = ata_shost_to_port(sdev->host);
    request_queue* q = sdev->request_queue;
    unsigned long flags;

    if (ap->ops->error_handler) {
        spin_lock_irqsave(ap->lock, flags);
        ata_device* dev = __ata_scsi_find_dev(ap, sdev);
        if (dev && dev->sdev) {
            dev->sdev = nullptr;
            dev->flags |= ATA_DFLAG_DETACH;
            ata_port_schedule_eh(ap);
        }
        spin_unlock_irqrestore(ap->lock, flags);
    }
    kfree(q->dma_drain_buffer);
    q->dma_drain_buffer = nullptr;
    q->dma_drain_size = 0;
}

extern "C" int __ata_change_queue_depth(ata_port* ap, scsi_device* sdev, int queue_depth, int reason)
{
    unsigned long flags;
    if (reason != SCSI_QDEPTH_DEFAULT)
        return -EOPNOTSUPP;
    if (queue_depth < 1 || queue_depth == sdev->queue_depth)
        return sdev->queue_depth;
    ata_device* dev = ata_scsi_find_dev(ap, sdev);
    if (!dev || !ata_dev_enabled(dev))
        return sdev->queue_depth;

    spin_lock_irqsave(ap->lock, flags);
    dev->flags &= ~ATA_DFLAG_NCQ_OFF;
    if (queue_depth == 1 || !ata_ncq_enabled(dev)) {
        dev->flags |= ATA_DFLAG_NCQ_OFF;
        queue_depth = 1;
    }
    spin_unlock_irqrestore(ap->lock, flags);

    queue_depth = min(queue_depth, sdev->host->can_queue);
    queue_depth = min(queue_depth, (int)ata_id_queue_depth(dev->id));
    queue_depth = min(queue_depth, ATA_MAX_QUEUE - 1);
    if (sdev->queue_depth == queue_depth)
        return -EINVAL;
    scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, queue_depth);
    return queue_depth;
}

extern "C" int ata_scsi_change_queue_depth(scsi_device* sdev, int queue_depth, int reason)
{
    ata_port* ap = ata_shost_to_port(sdev->host);
    return __ata_change_queue_depth(ap, sdev, queue_depth, reason);
}

extern "C" int ata_std_bios_param(scsi_device*, block_device*, sector_t capacity, int* geom)
{
    geom[0] = 255;
    geom[1] = 63;
    do_div(capacity, 255 * 63);
    geom[2] = capacity;
    return 0;
}

extern "C" void ata_scsi_unlock_native_capacity(scsi_device* sdev)
{
    ata_port* ap = ata_shost_to_port(sdev->host);
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    ata_device* dev = ata_scsi_find_dev(ap, sdev);
    if (dev && dev->n_sectors < dev->n_native_sectors) {
        dev->flags |= ATA_DFLAG_UNLOCK_HPA;
        dev->link->eh_info.action |= ATA_EH_RESET;
        ata_port_schedule_eh(ap);
    }
    spin_unlock_irqrestore(ap->lock, flags);
    ata_port_wait_eh(ap);
}

// ---- Legacy disk ioctls ---------------------------------------------------------------

static int ata_ioc32(ata_port* ap)
{
    if (ap->flags & ATA_FLAG_PIO_DMA)
        return 1;
    if (ap->pflags & ATA_PFLAG_PIO32)
        return 1;
    return 0;
}

static int ata_get_identity(ata_port* ap, scsi_device* sdev, void* arg)
{
    ata_device* dev = ata_scsi_find_dev(ap, sdev);
    u16* dst = (u16*)arg;
    char buf[40];
    if (!dev)
        return -ENOMSG;
    if (copy_to_user(dst, dev->id, ATA_ID_WORDS * sizeof(u16)))
        return -EFAULT;
    ata_id_string(dev->id, (unsigned char*)buf, ATA_ID_PROD, ATA_ID_PROD_LEN);
    if (copy_to_user(dst + ATA_ID_PROD, buf, ATA_ID_PROD_LEN))
        return -EFAULT;
    ata_id_string(dev->id, (unsigned char*)buf, ATA_ID_FW_REV, ATA_ID_FW_REV_LEN);
    if (copy_to_user(dst + ATA_ID_FW_REV, buf, ATA_ID_FW_REV_LEN))
        return -EFAULT;
    ata_id_string(dev->id, (unsigned char*)buf, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
    if (copy_to_user(dst + ATA_ID_SERNO, buf, ATA_ID_SERNO_LEN))
        return -EFAULT;
    return 0;
}

// Copies the ATA Status Return registers back when the device sent them.
static int ata_copy_status_return(const u8* sensebuf, u8* arg, const u8* idx, int n, int* cmd_result)
{
    scsi_sense_hdr sshdr;
    scsi_normalize_sense(sensebuf, SCSI_SENSE_BUFFERSIZE, &sshdr);
    if (sshdr.sense_key == RECOVERED_ERROR && sshdr.asc == 0 && sshdr.ascq == 0x1d)
        *cmd_result &= ~SAM_STAT_CHECK_CONDITION;
    const u8* desc = sensebuf + 8;
    if (sensebuf[0] == 0x72 && desc[0] == 0x09) {
        u8 vals[7];
        for (int i = 0; i < n; i++)
            vals[i] = desc[idx[i]];
        if (copy_to_user(arg, vals, n))
            return -EFAULT;
    }
    return 0;
}

extern "C" int ata_cmd_ioctl(scsi_device* scsidev, void* arg)
{
    int rc = 0;
    u8 scsi_cmd[16];
    u8 args[4], *argbuf = nullptr;
    int argsize = 0;
    int data_dir;
    int cmd_result;

    if (!arg)
        return -EINVAL;
    if (copy_from_user(args, arg, sizeof(args)))
        return -EFAULT;
    u8* sensebuf = (u8*)kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO);
    if (!sensebuf)
        return -ENOMEM;
    memset(scsi_cmd, 0, sizeof(scsi_cmd));

    if (args[3]) {
        argsize = ATA_SECT_SIZE * args[3];
        argbuf = (u8*)kmalloc(argsize, GFP_KERNEL);
        if (!argbuf) {
            rc = -ENOMEM;
            goto error;
        }
        scsi_cmd[1] = (4 << 1);
        scsi_cmd[2] = 0x0e;
        data_dir = DMA_FROM_DEVICE;
    } else {
        scsi_cmd[1] = (3 << 1);
        scsi_cmd[2] = 0x20;
        data_dir = DMA_NONE;
    }
    scsi_cmd[0] = ATA_16;
    scsi_cmd[4] = args[2];
    if (args[0] == ATA_CMD_SMART) {
        scsi_cmd[6] = args[3];
        scsi_cmd[8] = args[1];
        scsi_cmd[10] = 0x4f;
        scsi_cmd[12] = 0xc2;
    } else {
        scsi_cmd[6] = args[1];
    }
    scsi_cmd[14] = args[0];

    cmd_result = scsi_execute(scsidev, scsi_cmd, data_dir, argbuf, argsize, sensebuf, 10 * HZ, 5, 0, nullptr);
    if (driver_byte(cmd_result) == DRIVER_SENSE) {
        static const u8 idx[3] = {13, 3, 5};
        cmd_result &= ~(0xFF << 24);
        if (ata_copy_status_return(sensebuf, (u8*)arg, idx, 3, &cmd_result)) {
            rc = -EFAULT;
            goto error;
        }
    }
    if (cmd_result) {
        rc = -EIO;
        goto error;
    }
    if (argsize && copy_to_user((u8*)arg + sizeof(args), argbuf, argsize))
        rc = -EFAULT;
error:
    kfree(sensebuf);
    kfree(argbuf);
    return rc;
}

extern "C" int ata_task_ioctl(scsi_device* scsidev, void* arg)
{
    int rc = 0;
    u8 scsi_cmd[16];
    u8 args[7];
    int cmd_result;

    if (!arg)
        return -EINVAL;
    if (copy_from_user(args, arg, sizeof(args)))
        return -EFAULT;
    u8* sensebuf = (u8*)kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO);
    if (!sensebuf)
        return -ENOMEM;
    memset(scsi_cmd, 0, sizeof(scsi_cmd));
    scsi_cmd[0] = ATA_16;
    scsi_cmd[1] = (3 << 1);
    scsi_cmd[2] = 0x20;
    scsi_cmd[4] = args[1];
    scsi_cmd[6] = args[2];
    scsi_cmd[8] = args[3];
    scsi_cmd[10] = args[4];
    scsi_cmd[12] = args[5];
    scsi_cmd[13] = args[6] & 0x4f;
    scsi_cmd[14] = args[0];

    cmd_result = scsi_execute(scsidev, scsi_cmd, DMA_NONE, nullptr, 0, sensebuf, 10 * HZ, 5, 0, nullptr);
    if (driver_byte(cmd_result) == DRIVER_SENSE) {
        static const u8 idx[7] = {13, 3, 5, 7, 9, 11, 12};
        cmd_result &= ~(0xFF << 24);
        if (ata_copy_status_return(sensebuf, (u8*)arg, idx, 7, &cmd_result)) {
            rc = -EFAULT;
            goto error;
        }
    }
    if (cmd_result)
        rc = -EIO;
error:
    kfree(sensebuf);
    return rc;
}

extern "C" int ata_sas_scsi_ioctl(ata_port* ap, scsi_device* scsidev, int cmd, void* arg)
{
    int val = -EINVAL, rc = -EINVAL;
    unsigned long flags;
    switch (cmd) {
    case HDIO_GET_32BIT: {
        spin_lock_irqsave(ap->lock, flags);
        val = ata_ioc32(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        const u8 v = val;
        if (copy_to_user(arg, &v, 1))
            return -EFAULT;
        return 0;
    }
    case HDIO_SET_32BIT:
        val = (unsigned long)arg;
        rc = 0;
        spin_lock_irqsave(ap->lock, flags);
        if (ap->pflags & ATA_PFLAG_PIO32CHANGE) {
            if (val)
                ap->pflags |= ATA_PFLAG_PIO32;
            else
                ap->pflags &= ~ATA_PFLAG_PIO32;
        } else {
            if (val != ata_ioc32(ap))
                rc = -EINVAL;
        }
        spin_unlock_irqrestore(ap->lock, flags);
        return rc;
    case HDIO_GET_IDENTITY:
        return ata_get_identity(ap, scsidev, arg);
    case HDIO_DRIVE_CMD:
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
            return -EACCES;
        return ata_cmd_ioctl(scsidev, arg);
    case HDIO_DRIVE_TASK:
        if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
            return -EACCES;
        return ata_task_ioctl(scsidev, arg);
    default:
        rc = -ENOTTY;
        break;
    }
    return rc;
}

extern "C" int ata_scsi_ioctl(scsi_device* scsidev, int cmd, void* arg)
{
    return ata_sas_scsi_ioctl(ata_shost_to_port(scsidev->host), scsidev, cmd, arg);
}

// ---- Hosts, scanning and hot-plug -----------------------------------------------------

extern "C" int ata_scsi_add_hosts(ata_host* host, scsi_host_template* sht)
{
    int i, rc;
    for (i = 0; i < (int)host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        rc = -ENOMEM;
        Scsi_Host* shost = scsi_host_alloc(sht, sizeof(ata_port*));
        if (!shost)
            goto err_alloc;
        shost->eh_noresume = 1;
        *(ata_port**)&shost->hostdata[0] = ap;
        ap->scsi_host = shost;
        shost->transportt = ata_scsi_transport_template;
        shost->unique_id = ap->print_id;
        shost->max_id = 16;
        shost->max_lun = 1;
        shost->max_channel = 1;
        shost->max_cmd_len = 16;
        // Every deferred command must be seen by qc_defer again.
        shost->max_host_blocked = 1;
        rc = scsi_add_host_with_dma(ap->scsi_host, &ap->tdev, ap->host->dev);
        if (rc)
            goto err_add;
    }
    return 0;
err_add:
    scsi_host_put(host->ports[i]->scsi_host);
err_alloc:
    while (--i >= 0) {
        Scsi_Host* shost = host->ports[i]->scsi_host;
        scsi_remove_host(shost);
        scsi_host_put(shost);
    }
    return rc;
}

extern "C" void ata_scsi_scan_host(ata_port* ap, int sync)
{
    int tries = 5;
    ata_device* last_failed_dev = nullptr;
    ata_link* link;
    ata_device* dev;

repeat:
    ata_for_each_link(link, ap, EDGE) {
        ata_for_each_dev(dev, link, ENABLED) {
            if (dev->sdev)
                continue;
            int channel = 0, id = 0;
            if (ata_is_host_link(link))
                id = dev->devno;
            else
                channel = link->pmp;
            scsi_device* sdev = __scsi_add_device(ap->scsi_host, channel, id, 0, nullptr);
            if (!IS_ERR(sdev)) {
                dev->sdev = sdev;
                scsi_device_put(sdev);
            } else {
                dev->sdev = nullptr;
            }
        }
    }

    // Any device left without a SCSI device?
    dev = nullptr;
    ata_for_each_link(link, ap, EDGE) {
        ata_device* d;
        ata_for_each_dev(d, link, ENABLED) {
            if (!d->sdev) {
                dev = d;
                goto exit_loop;
            }
        }
    }
exit_loop:
    if (!dev)
        return;

    if (sync) {
        if (dev != last_failed_dev) {
            msleep(100);
            last_failed_dev = dev;
            goto repeat;
        }
        if (--tries) {
            msleep(100);
            goto repeat;
        }
        ata_port_err(ap, "WARNING: synchronous SCSI scan failed without making any progress, switching to async\n");
    }
    queue_delayed_work(system_long_wq, &ap->hotplug_task, round_jiffies_relative(HZ));
}

extern "C" int ata_scsi_offline_dev(ata_device* dev)
{
    if (dev->sdev) {
        scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
        return 1;
    }
    return 0;
}

static void ata_scsi_remove_dev(ata_device* dev)
{
    ata_port* ap = dev->link->ap;
    scsi_device* sdev;
    unsigned long flags;

    mutex_lock(&ap->scsi_host->scan_mutex);
    spin_lock_irqsave(ap->lock, flags);
    sdev = dev->sdev;
    dev->sdev = nullptr;
    if (sdev) {
        if (scsi_device_get(sdev) == 0) {
            scsi_device_set_state(sdev, SDEV_OFFLINE);
        } else {
            WARN_ON(1);
            sdev = nullptr;
        }
    }
    spin_unlock_irqrestore(ap->lock, flags);
    mutex_unlock(&ap->scsi_host->scan_mutex);

    if (sdev) {
        ata_dev_info(dev, "detaching (SCSI %s)\n", dev_name(&sdev->sdev_gendev));
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
    }
}

static void ata_scsi_handle_link_detach(ata_link* link)
{
    ata_port* ap = link->ap;
    ata_device* dev;
    ata_for_each_dev(dev, link, ALL) {
        unsigned long flags;
        if (!(dev->flags & ATA_DFLAG_DETACHED))
            continue;
        spin_lock_irqsave(ap->lock, flags);
        dev->flags &= ~ATA_DFLAG_DETACHED;
        spin_unlock_irqrestore(ap->lock, flags);
        ata_scsi_remove_dev(dev);
    }
}

extern "C" void ata_scsi_media_change_notify(ata_device* dev)
{
    if (dev->sdev)
        sdev_evt_send_simple(dev->sdev, SDEV_EVT_MEDIA_CHANGE, GFP_ATOMIC);
}

extern "C" void ata_scsi_hotplug(work_struct* work)
{
    ata_port* ap = container_of(work, ata_port, hotplug_task.work);
    if (ap->pflags & ATA_PFLAG_UNLOADING)
        return;
    mutex_lock(&ap->scsi_scan_mutex);
    ata_scsi_handle_link_detach(&ap->link);
    if (ap->pmp_link)
        for (unsigned int i = 0; i < SATA_PMP_MAX_PORTS; i++)
            ata_scsi_handle_link_detach(&ap->pmp_link[i]);
    ata_scsi_scan_host(ap, 0);
    mutex_unlock(&ap->scsi_scan_mutex);
}

extern "C" int ata_scsi_user_scan(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun)
{
    ata_port* ap = ata_shost_to_port(shost);
    unsigned long flags;
    int devno, rc = 0;

    if (!ap->ops->error_handler)
        return -EOPNOTSUPP;
    if (lun != SCAN_WILD_CARD && lun)
        return -EINVAL;
    if (!sata_pmp_attached(ap)) {
        if (channel != SCAN_WILD_CARD && channel)
            return -EINVAL;
        devno = id;
    } else {
        if (id != SCAN_WILD_CARD && id)
            return -EINVAL;
        devno = channel;
    }

    spin_lock_irqsave(ap->lock, flags);
    if (devno == (int)SCAN_WILD_CARD) {
        ata_link* link;
        ata_for_each_link(link, ap, EDGE) {
            ata_eh_info* ehi = &link->eh_info;
            ehi->probe_mask |= ATA_ALL_DEVICES;
            ehi->action |= ATA_EH_RESET;
        }
    } else {
        ata_device* dev = ata_find_dev(ap, devno);
        if (dev) {
            ata_eh_info* ehi = &dev->link->eh_info;
            ehi->probe_mask |= 1u << dev->devno;
            ehi->action |= ATA_EH_RESET;
        } else {
            rc = -EINVAL;
        }
    }
    if (rc == 0) {
        ata_port_schedule_eh(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ata_port_wait_eh(ap);
    } else {
        spin_unlock_irqrestore(ap->lock, flags);
    }
    return rc;
}

extern "C" void ata_scsi_dev_rescan(work_struct* work)
{
    ata_port* ap = container_of(work, ata_port, scsi_rescan_task);
    ata_link* link;
    ata_device* dev;
    unsigned long flags;

    mutex_lock(&ap->scsi_scan_mutex);
    spin_lock_irqsave(ap->lock, flags);
    ata_for_each_link(link, ap, EDGE) {
        ata_for_each_dev(dev, link, ENABLED) {
            scsi_device* sdev = dev->sdev;
            if (!sdev)
                continue;
            if (scsi_device_get(sdev))
                continue;
            spin_unlock_irqrestore(ap->lock, flags);
            scsi_rescan_device(&sdev->sdev_gendev);
            scsi_device_put(sdev);
            spin_lock_irqsave(ap->lock, flags);
        }
    }
    spin_unlock_irqrestore(ap->lock, flags);
    mutex_unlock(&ap->scsi_scan_mutex);
}

// ---- Attributes -----------------------------------------------------------------------

static const char* const ata_lpm_policy_names[] = {
    "max_performance", "max_performance", "medium_power", "min_power",
};

static ssize_t ata_scsi_lpm_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    Scsi_Host* shost = class_to_shost(dev);
    ata_port* ap = ata_shost_to_port(shost);
    int policy;
    for (policy = ATA_LPM_MAX_POWER; policy < (int)ARRAY_SIZE(ata_lpm_policy_names); policy++) {
        const char* name = ata_lpm_policy_names[policy];
        if (strncmp(name, buf, strlen(name)) == 0)
            break;
    }
    if (policy == (int)ARRAY_SIZE(ata_lpm_policy_names))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    ap->target_lpm_policy = (ata_lpm_policy)policy;
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    return count;
}

static ssize_t ata_scsi_lpm_show(device* dev, device_attribute*, char* buf)
{
    Scsi_Host* shost = class_to_shost(dev);
    ata_port* ap = ata_shost_to_port(shost);
    if ((unsigned int)ap->target_lpm_policy >= ARRAY_SIZE(ata_lpm_policy_names))
        return -EINVAL;
    return snprintf(buf, PAGE_SIZE, "%s\n", ata_lpm_policy_names[ap->target_lpm_policy]);
}

static ssize_t ata_scsi_park_show(device* device, device_attribute*, char* buf)
{
    scsi_device* sdev = to_scsi_device(device);
    ata_port* ap = ata_shost_to_port(sdev->host);
    unsigned long flags, now;
    unsigned int msecs = 0;
    int rc = 0;

    spin_lock_irqsave(ap->lock, flags);
    ata_device* dev = ata_scsi_find_dev(ap, sdev);
    if (!dev) {
        rc = -ENODEV;
        goto unlock;
    }
    if (dev->flags & ATA_DFLAG_NO_UNLOAD) {
        rc = -EOPNOTSUPP;
        goto unlock;
    }
    now = jiffies;
    if ((ap->pflags & ATA_PFLAG_EH_IN_PROGRESS) &&
        (dev->link->eh_context.unloaded_mask & (1u << dev->devno)) && time_after(dev->unpark_deadline, now))
        msecs = jiffies_to_msecs(dev->unpark_deadline - now);
unlock:
    spin_unlock_irqrestore(ap->lock, flags);
    return rc ? rc : snprintf(buf, 20, "%u\n", msecs);
}

static ssize_t ata_scsi_park_store(device* device, device_attribute*, const char* buf, size_t len)
{
    scsi_device* sdev = to_scsi_device(device);
    ata_port* ap = ata_shost_to_port(sdev->host);
    long input;
    unsigned long flags;
    int rc = kstrtol(buf, 10, &input);
    if (rc)
        return rc;
    if (input < -2)
        return -EINVAL;
    if (input > ATA_TMOUT_MAX_PARK) {
        rc = -EOVERFLOW;
        input = ATA_TMOUT_MAX_PARK;
    }

    spin_lock_irqsave(ap->lock, flags);
    ata_device* dev = ata_scsi_find_dev(ap, sdev);
    if (unlikely(!dev)) {
        rc = -ENODEV;
        goto unlock;
    }
    if (dev->class_ != ATA_DEV_ATA) {
        rc = -EOPNOTSUPP;
        goto unlock;
    }
    if (input >= 0) {
        if (dev->flags & ATA_DFLAG_NO_UNLOAD) {
            rc = -EOPNOTSUPP;
            goto unlock;
        }
        dev->unpark_deadline = ata_deadline(jiffies, input);
        dev->link->eh_info.dev_action[dev->devno] |= ATA_EH_PARK;
        ata_port_schedule_eh(ap);
        complete(&ap->park_req_pending);
    } else {
        switch (input) {
        case -1:
            dev->flags &= ~ATA_DFLAG_NO_UNLOAD;
            break;
        case -2:
            dev->flags |= ATA_DFLAG_NO_UNLOAD;
            break;
        }
    }
unlock:
    spin_unlock_irqrestore(ap->lock, flags);
    return rc ? rc : len;
}

static ssize_t ata_scsi_em_message_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    ata_port* ap = ata_shost_to_port(class_to_shost(dev));
    if (ap->ops->em_store && (ap->flags & ATA_FLAG_EM))
        return ap->ops->em_store(ap, buf, count);
    return -EINVAL;
}

static ssize_t ata_scsi_em_message_show(device* dev, device_attribute*, char* buf)
{
    ata_port* ap = ata_shost_to_port(class_to_shost(dev));
    if (ap->ops->em_show && (ap->flags & ATA_FLAG_EM))
        return ap->ops->em_show(ap, buf);
    return -EINVAL;
}

static ssize_t ata_scsi_em_message_type_show(device* dev, device_attribute*, char* buf)
{
    ata_port* ap = ata_shost_to_port(class_to_shost(dev));
    return snprintf(buf, 23, "%d\n", ap->em_message_type);
}

static ssize_t ata_scsi_activity_show(device* dev, device_attribute*, char* buf)
{
    scsi_device* sdev = to_scsi_device(dev);
    ata_port* ap = ata_shost_to_port(sdev->host);
    ata_device* atadev = ata_scsi_find_dev(ap, sdev);
    if (atadev && ap->ops->sw_activity_show && (ap->flags & ATA_FLAG_SW_ACTIVITY))
        return ap->ops->sw_activity_show(atadev, buf);
    return -EINVAL;
}

static ssize_t ata_scsi_activity_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    scsi_device* sdev = to_scsi_device(dev);
    ata_port* ap = ata_shost_to_port(sdev->host);
    ata_device* atadev = ata_scsi_find_dev(ap, sdev);
    if (atadev && ap->ops->sw_activity_store && (ap->flags & ATA_FLAG_SW_ACTIVITY)) {
        unsigned long val;
        const int rc = kstrtoul(buf, 0, &val);
        if (rc)
            return rc;
        if (val > 2)
            return -EINVAL;
        const ssize_t r = ap->ops->sw_activity_store(atadev, (int)val);
        if (!r)
            return count;
        return r;
    }
    return -EINVAL;
}

DEVICE_ATTR(link_power_management_policy, 0644, ata_scsi_lpm_show, ata_scsi_lpm_store);
DEVICE_ATTR(unload_heads, 0644, ata_scsi_park_show, ata_scsi_park_store);
DEVICE_ATTR(em_message, 0644, ata_scsi_em_message_show, ata_scsi_em_message_store);
DEVICE_ATTR(em_message_type, 0444, ata_scsi_em_message_type_show, nullptr);
DEVICE_ATTR(sw_activity, 0644, ata_scsi_activity_show, ata_scsi_activity_store);

extern "C" device_attribute* ata_common_sdev_attrs[] = {&dev_attr_unload_heads, nullptr};

// ---- Ports owned by other SCSI transports ---------------------------------------------

extern "C" ata_port* ata_sas_port_alloc(ata_host* host, ata_port_info* port_info, Scsi_Host* shost)
{
    ata_port* ap = ata_port_alloc(host);
    if (!ap)
        return nullptr;
    ap->port_no = 0;
    ap->lock = &host->lock;
    ap->pio_mask = port_info->pio_mask;
    ap->mwdma_mask = port_info->mwdma_mask;
    ap->udma_mask = port_info->udma_mask;
    ap->flags |= port_info->flags;
    ap->ops = port_info->port_ops;
    ap->cbl = ATA_CBL_SATA;
    ap->scsi_host = shost;
    return ap;
}

extern "C" int ata_sas_port_start(ata_port* ap)
{
    // Without an error handler the port would never be thawed.
    if (!ap->ops->error_handler)
        ap->pflags &= ~ATA_PFLAG_FROZEN;
    return 0;
}

extern "C" void ata_sas_port_stop(ata_port*) {}

extern "C" int ata_sas_port_init(ata_port* ap)
{
    int rc = ap->ops->port_start ? ap->ops->port_start(ap) : 0;
    if (!rc)
        ap->print_id = atomic_inc_return(&ata_print_id);
    return rc;
}

extern "C" void ata_sas_port_destroy(ata_port* ap)
{
    if (ap->ops->port_stop)
        ap->ops->port_stop(ap);
    kfree(ap);
}

extern "C" int ata_sas_slave_configure(scsi_device* sdev, ata_port* ap)
{
    ata_scsi_sdev_config(sdev);
    ata_scsi_dev_config(sdev, ap->link.device);
    return 0;
}

extern "C" int ata_sas_queuecmd(scsi_cmnd* cmd, ata_port* ap)
{
    int rc = 0;
    if (likely(ata_dev_enabled(ap->link.device))) {
        rc = __ata_scsi_queuecmd(cmd, ap->link.device);
    } else {
        cmd->result = (DID_BAD_TARGET << 16);
        cmd->scsi_done(cmd);
    }
    return rc;
}

static void ata_sas_async_probe_fn(void* data, async_cookie_t)
{
    ata_port* ap = (ata_port*)data;
    ata_port_probe(ap);
    ata_scsi_scan_host(ap, 1);
}

extern "C" void ata_sas_async_probe(ata_port* ap) { async_schedule(ata_sas_async_probe_fn, ap); }

extern "C" int ata_sas_sync_probe(ata_port* ap) { return ata_port_probe(ap); }
