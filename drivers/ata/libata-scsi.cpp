// ATA devices as SCSI devices: command translation, commands answered in
// software, and completion with sense data.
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

enum {
    ATA_SCSI_RBUF_SIZE = 4096,
    SCSI_RESULT_CHECK_SENSE = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION,
    ATA_16 = 0x85,
    ATA_12 = 0xa1,
    SEEK_6 = 0x0b,
    SEEK_10 = 0x2b,
    RW_RECOVERY_MPAGE = 0x01,
    CACHE_MPAGE = 0x08,
    CONTROL_MPAGE = 0x0a,
    ALL_MPAGES = 0x3f,
    ALL_SUB_MPAGES = 0xff,
};

static DEFINE_SPINLOCK(ata_scsi_rbuf_lock);
static u8 ata_scsi_rbuf[ATA_SCSI_RBUF_SIZE];

typedef unsigned int (*ata_xlat_func_t)(ata_queued_cmd* qc);

static void ata_qc_set_pc_nbytes(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    qc->extrabytes = scmd->request->extra_len;
    qc->nbytes = scsi_bufflen(scmd) + qc->extrabytes;
}

static unsigned int ata_qc_raw_nbytes(const ata_queued_cmd* qc) { return qc->nbytes - qc->extrabytes; }

static int command_size(u8 opcode) { return scsi_command_size_tbl[(opcode >> 5) & 7]; }

extern "C" ata_port* ata_shost_to_port(Scsi_Host* host) { return *(ata_port**)shost_priv(host); }

extern "C" int ata_scsi_host_can_queue(ata_port* ap) { return ap->scsi_host->can_queue; }

extern "C" void ata_scsi_host_put(ata_port* ap) { scsi_host_put(ap->scsi_host); }

extern "C" void ata_scsi_remove_host(ata_port* ap) { scsi_remove_host(ap->scsi_host); }

static void ata_scsi_set_sense(scsi_cmnd* cmd, u8 sk, u8 asc, u8 ascq)
{
    cmd->result = SCSI_RESULT_CHECK_SENSE;
    scsi_build_sense_buffer(0, cmd->sense_buffer, sk, asc, ascq);
}

static void ata_scsi_invalid_field(scsi_cmnd* cmd) { ata_scsi_set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x0); }

// ---- Sense data -----------------------------------------------------------------------

extern "C" void ata_to_sense_error(unsigned id, u8 drv_stat, u8 drv_err, u8* sk, u8* asc, u8* ascq, int verbose)
{
    static const unsigned char sense_table[][4] = {
        {0xd1, ABORTED_COMMAND, 0x00, 0x00}, {0xd0, ABORTED_COMMAND, 0x00, 0x00},
        {0x61, HARDWARE_ERROR, 0x00, 0x00},  {0x84, ABORTED_COMMAND, 0x47, 0x00},
        {0x37, NOT_READY, 0x04, 0x00},       {0x09, NOT_READY, 0x04, 0x00},
        {0x01, MEDIUM_ERROR, 0x13, 0x00},    {0x02, HARDWARE_ERROR, 0x00, 0x00},
        {0x04, ABORTED_COMMAND, 0x00, 0x00}, {0x08, NOT_READY, 0x04, 0x00},
        {0x10, ABORTED_COMMAND, 0x14, 0x00}, {0x40, MEDIUM_ERROR, 0x11, 0x04},
        {0x80, MEDIUM_ERROR, 0x11, 0x04},    {0xFF, 0xFF, 0xFF, 0xFF},
    };
    static const unsigned char stat_table[][4] = {
        {0x80, ABORTED_COMMAND, 0x47, 0x00}, {0x20, HARDWARE_ERROR, 0x00, 0x00},
        {0x08, ABORTED_COMMAND, 0x47, 0x00}, {0x04, RECOVERED_ERROR, 0x11, 0x00},
        {0xFF, 0xFF, 0xFF, 0xFF},
    };

    if (drv_stat & ATA_BUSY)
        drv_err = 0;
    if (drv_err) {
        for (int i = 0; sense_table[i][0] != 0xFF; i++) {
            if ((sense_table[i][0] & drv_err) == sense_table[i][0]) {
                *sk = sense_table[i][1];
                *asc = sense_table[i][2];
                *ascq = sense_table[i][3];
                goto translate_done;
            }
        }
        if (verbose)
            printk(KERN_WARNING "ata%u: no sense translation for error 0x%02x\n", id, drv_err);
    }
    for (int i = 0; stat_table[i][0] != 0xFF; i++) {
        if (stat_table[i][0] & drv_stat) {
            *sk = stat_table[i][1];
            *asc = stat_table[i][2];
            *ascq = stat_table[i][3];
            goto translate_done;
        }
    }
    if (verbose)
        printk(KERN_WARNING "ata%u: no sense translation for status: 0x%02x\n", id, drv_stat);
    *sk = ABORTED_COMMAND;
    *asc = 0x00;
    *ascq = 0x00;
translate_done:
    if (verbose)
        printk(KERN_ERR "ata%u: translated ATA stat/err 0x%02x/%02x to SCSI SK/ASC/ASCQ 0x%x/%02x/%02x\n", id,
               drv_stat, drv_err, *sk, *asc, *ascq);
}

extern "C" void ata_gen_passthru_sense(ata_queued_cmd* qc)
{
    scsi_cmnd* cmd = qc->scsicmd;
    ata_taskfile* tf = &qc->result_tf;
    unsigned char* sb = cmd->sense_buffer;
    unsigned char* desc = sb + 8;
    const int verbose = qc->ap->ops->error_handler == nullptr;

    memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
    cmd->result = SCSI_RESULT_CHECK_SENSE;
    if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_ERR | ATA_DRQ)) {
        ata_to_sense_error(qc->ap->print_id, tf->command, tf->feature, &sb[1], &sb[2], &sb[3], verbose);
        sb[1] &= 0x0f;
    } else {
        // ATA pass-through information available.
        sb[1] = RECOVERED_ERROR;
        sb[2] = 0;
        sb[3] = 0x1D;
    }
    sb[0] = 0x72;
    desc[0] = 0x09;
    sb[7] = 14;
    desc[1] = 12;
    desc[2] = 0x00;
    desc[3] = tf->feature;
    desc[5] = tf->nsect;
    desc[7] = tf->lbal;
    desc[9] = tf->lbam;
    desc[11] = tf->lbah;
    desc[12] = tf->device;
    desc[13] = tf->command;
    if (tf->flags & ATA_TFLAG_LBA48) {
        desc[2] |= 0x01;
        desc[4] = tf->hob_nsect;
        desc[6] = tf->hob_lbal;
        desc[8] = tf->hob_lbam;
        desc[10] = tf->hob_lbah;
    }
}

static void ata_gen_ata_sense(ata_queued_cmd* qc)
{
    ata_device* dev = qc->dev;
    scsi_cmnd* cmd = qc->scsicmd;
    ata_taskfile* tf = &qc->result_tf;
    unsigned char* sb = cmd->sense_buffer;
    unsigned char* desc = sb + 8;
    const int verbose = qc->ap->ops->error_handler == nullptr;

    memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
    cmd->result = SCSI_RESULT_CHECK_SENSE;
    sb[0] = 0x72;
    if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_ERR | ATA_DRQ)) {
        ata_to_sense_error(qc->ap->print_id, tf->command, tf->feature, &sb[1], &sb[2], &sb[3], verbose);
        sb[1] &= 0x0f;
    }
    const u64 block = ata_tf_read_block(&qc->result_tf, dev);
    sb[7] = 12;
    desc[0] = 0x00;
    desc[1] = 10;
    desc[2] |= 0x80;
    desc[6] = block >> 40;
    desc[7] = block >> 32;
    desc[8] = block >> 24;
    desc[9] = block >> 16;
    desc[10] = block >> 8;
    desc[11] = block;
}

static void ata_dump_status(unsigned id, ata_taskfile* tf)
{
    const u8 stat = tf->command, err = tf->feature;
    printk(KERN_WARNING "ata%u: status=0x%02x { ", id, stat);
    if (stat & ATA_BUSY) {
        printk(KERN_CONT "Busy }\n");
        return;
    }
    printk(KERN_CONT "%s%s%s%s%s%s%s}\n", stat & 0x40 ? "DriveReady " : "", stat & 0x20 ? "DeviceFault " : "",
           stat & 0x10 ? "SeekComplete " : "", stat & 0x08 ? "DataRequest " : "",
           stat & 0x04 ? "CorrectedError " : "", stat & 0x02 ? "Index " : "", stat & 0x01 ? "Error " : "");
    if (err) {
        printk(KERN_WARNING "ata%u: error=0x%02x { ", id, err);
        printk(KERN_CONT "%s%s%s%s%s%s}\n", err & 0x04 ? "DriveStatusError " : "",
               err & 0x80 ? ((err & 0x04) ? "BadCRC " : "Sector ") : "", err & 0x40 ? "UncorrectableError " : "",
               err & 0x10 ? "SectorIdNotFound " : "", err & 0x02 ? "TrackZeroNotFound " : "",
               err & 0x01 ? "AddrMarkNotFound " : "");
    }
}

static void ata_qc_done(ata_queued_cmd* qc)
{
    scsi_cmnd* cmd = qc->scsicmd;
    void (*done)(scsi_cmnd*) = qc->scsidone;
    ata_qc_free(qc);
    done(cmd);
}

static void ata_scsi_qc_complete(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    scsi_cmnd* cmd = qc->scsicmd;
    const u8* cdb = cmd->cmnd;
    const int need_sense = qc->err_mask != 0;

    if ((cdb[0] == ATA_16 || cdb[0] == ATA_12) && (cdb[2] & 0x20)) {
        ata_gen_passthru_sense(qc);
    } else if (!need_sense) {
        cmd->result = SAM_STAT_GOOD;
    } else if (cdb[0] == ATA_16 || cdb[0] == ATA_12) {
        ata_gen_passthru_sense(qc);
    } else {
        ata_gen_ata_sense(qc);
    }
    if (need_sense && !ap->ops->error_handler)
        ata_dump_status(ap->print_id, &qc->result_tf);
    ata_qc_done(qc);
}

static void atapi_sense_complete(ata_queued_cmd* qc)
{
    // Our own REQUEST SENSE failed for another reason than the device's.
    if (qc->err_mask && ((qc->err_mask & AC_ERR_DEV) == 0))
        ata_gen_passthru_sense(qc);
    ata_qc_done(qc);
}

static void atapi_request_sense(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    scsi_cmnd* cmd = qc->scsicmd;
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    if (ap->ops->sff_tf_read)
        ap->ops->sff_tf_read(ap, &qc->tf);
    cmd->sense_buffer[0] = 0x70;
    cmd->sense_buffer[2] = qc->tf.feature >> 4;

    ata_qc_reinit(qc);
    sg_init_one(&qc->sgent, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
    ata_sg_init(qc, &qc->sgent, 1);
    qc->dma_dir = DMA_FROM_DEVICE;
    memset(&qc->cdb, 0, qc->dev->cdb_len);
    qc->cdb[0] = REQUEST_SENSE;
    qc->cdb[4] = SCSI_SENSE_BUFFERSIZE;
    qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    qc->tf.command = ATA_CMD_PACKET;
    if (ap->flags & ATA_FLAG_PIO_DMA) {
        qc->tf.protocol = ATAPI_PROT_DMA;
        qc->tf.feature |= ATAPI_PKT_DMA;
    } else {
        qc->tf.protocol = ATAPI_PROT_PIO;
        qc->tf.lbam = SCSI_SENSE_BUFFERSIZE;
        qc->tf.lbah = 0;
    }
    qc->nbytes = SCSI_SENSE_BUFFERSIZE;
    qc->complete_fn = atapi_sense_complete;
    ata_qc_issue(qc);
}

static void atapi_qc_complete(ata_queued_cmd* qc)
{
    scsi_cmnd* cmd = qc->scsicmd;
    const unsigned int err_mask = qc->err_mask;

    if (unlikely(qc->ap->ops->error_handler && (err_mask || (qc->flags & ATA_QCFLAG_SENSE_VALID)))) {
        if (!(qc->flags & ATA_QCFLAG_SENSE_VALID))
            ata_gen_passthru_sense(qc);
        // A failed PREVENT ALLOW leaves the door state unknown.
        if (qc->cdb[0] == ALLOW_MEDIUM_REMOVAL && qc->dev->sdev)
            qc->dev->sdev->locked = 0;
        qc->scsicmd->result = SAM_STAT_CHECK_CONDITION;
        ata_qc_done(qc);
        return;
    }
    if (unlikely(err_mask & AC_ERR_DEV)) {
        cmd->result = SAM_STAT_CHECK_CONDITION;
        atapi_request_sense(qc);
        return;
    } else if (unlikely(err_mask)) {
        ata_gen_passthru_sense(qc);
    } else {
        if (cmd->cmnd[0] == INQUIRY && (cmd->cmnd[1] & 0x03) == 0) {
            unsigned long flags;
            spin_lock_irqsave(&ata_scsi_rbuf_lock, flags);
            memset(ata_scsi_rbuf, 0, ATA_SCSI_RBUF_SIZE);
            sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), ata_scsi_rbuf, ATA_SCSI_RBUF_SIZE);
            // Old drives claim no version; present them as SPC-3.
            if (ata_scsi_rbuf[2] == 0) {
                ata_scsi_rbuf[2] = 0x5;
                ata_scsi_rbuf[3] = 0x32;
            }
            sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), ata_scsi_rbuf, ATA_SCSI_RBUF_SIZE);
            spin_unlock_irqrestore(&ata_scsi_rbuf_lock, flags);
        }
        cmd->result = SAM_STAT_GOOD;
    }
    ata_qc_done(qc);
}

// ---- Translation ----------------------------------------------------------------------

extern "C" ata_device* ata_find_dev(ata_port* ap, int devno)
{
    if (!sata_pmp_attached(ap)) {
        if (likely(devno >= 0 && devno < ata_link_max_devices(&ap->link)))
            return &ap->link.device[devno];
    } else {
        if (likely(devno >= 0 && devno < ap->nr_pmp_links))
            return &ap->pmp_link[devno].device[0];
    }
    return nullptr;
}

// The ATA device at a SCSI address, enabled or not.
extern "C" ata_device* __ata_scsi_find_dev(ata_port* ap, const scsi_device* scsidev)
{
    int devno;
    if (!sata_pmp_attached(ap)) {
        if (unlikely(scsidev->channel || scsidev->lun))
            return nullptr;
        devno = scsidev->id;
    } else {
        if (unlikely(scsidev->id || scsidev->lun))
            return nullptr;
        devno = scsidev->channel;
    }
    return ata_find_dev(ap, devno);
}

extern "C" ata_device* ata_scsi_find_dev(ata_port* ap, const scsi_device* scsidev)
{
    ata_device* dev = __ata_scsi_find_dev(ap, scsidev);
    if (unlikely(!dev || !ata_dev_enabled(dev)))
        return nullptr;
    return dev;
}

static inline u64 scsi_6_lba(const u8* cdb) { return ((u64)(cdb[1] & 0x1f) << 16) | (cdb[2] << 8) | cdb[3]; }

static void scsi_10_lba_len(const u8* cdb, u64* plba, u32* plen)
{
    *plba = get_unaligned_be32(&cdb[2]);
    *plen = get_unaligned_be16(&cdb[7]);
}

static void scsi_16_lba_len(const u8* cdb, u64* plba, u32* plen)
{
    *plba = get_unaligned_be64(&cdb[2]);
    *plen = get_unaligned_be32(&cdb[10]);
}

static unsigned int ata_scsi_rw_xlat(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    const u8* cdb = scmd->cmnd;
    unsigned int tf_flags = 0;
    u64 block;
    u32 n_block;
    int rc;

    if (cdb[0] == WRITE_10 || cdb[0] == WRITE_6 || cdb[0] == WRITE_16)
        tf_flags |= ATA_TFLAG_WRITE;

    switch (cdb[0]) {
    case READ_10:
    case WRITE_10:
        if (unlikely(scmd->cmd_len < 10))
            goto invalid_fld;
        scsi_10_lba_len(cdb, &block, &n_block);
        if (cdb[1] & (1 << 3))
            tf_flags |= ATA_TFLAG_FUA;
        break;
    case READ_6:
    case WRITE_6:
        if (unlikely(scmd->cmd_len < 6))
            goto invalid_fld;
        block = scsi_6_lba(cdb);
        n_block = cdb[4];
        // Length 0 means 256 blocks in the 6-byte form.
        if (!n_block)
            n_block = 256;
        break;
    case READ_16:
    case WRITE_16:
        if (unlikely(scmd->cmd_len < 16))
            goto invalid_fld;
        scsi_16_lba_len(cdb, &block, &n_block);
        if (cdb[1] & (1 << 3))
            tf_flags |= ATA_TFLAG_FUA;
        break;
    default:
        goto invalid_fld;
    }

    if (!n_block)
        goto nothing_to_do;

    qc->flags |= ATA_QCFLAG_IO;
    qc->nbytes = n_block * scmd->device->sector_size;
    rc = ata_build_rw_tf(&qc->tf, qc->dev, block, n_block, tf_flags, qc->tag);
    if (likely(rc == 0))
        return 0;
    if (rc == -ERANGE)
        goto out_of_range;
invalid_fld:
    ata_scsi_invalid_field(scmd);
    return 1;
out_of_range:
    ata_scsi_set_sense(scmd, ILLEGAL_REQUEST, 0x21, 0x0);
    return 1;
nothing_to_do:
    scmd->result = SAM_STAT_GOOD;
    return 1;
}

static unsigned int ata_scsi_verify_xlat(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    ata_taskfile* tf = &qc->tf;
    ata_device* dev = qc->dev;
    const u64 dev_sectors = qc->dev->n_sectors;
    const u8* cdb = scmd->cmnd;
    u64 block;
    u32 n_block;

    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf->protocol = ATA_PROT_NODATA;
    if (cdb[0] == VERIFY) {
        if (scmd->cmd_len < 10)
            goto invalid_fld;
        scsi_10_lba_len(cdb, &block, &n_block);
    } else if (cdb[0] == VERIFY_16) {
        if (scmd->cmd_len < 16)
            goto invalid_fld;
        scsi_16_lba_len(cdb, &block, &n_block);
    } else {
        goto invalid_fld;
    }
    if (!n_block)
        goto nothing_to_do;
    if (block >= dev_sectors)
        goto out_of_range;
    if ((block + n_block) > dev_sectors)
        goto out_of_range;

    if (dev->flags & ATA_DFLAG_LBA) {
        tf->flags |= ATA_TFLAG_LBA;
        if (lba_28_ok(block, n_block)) {
            tf->command = ATA_CMD_VERIFY;
            tf->device |= (block >> 24) & 0xf;
        } else if (lba_48_ok(block, n_block)) {
            if (!(dev->flags & ATA_DFLAG_LBA48))
                goto out_of_range;
            tf->flags |= ATA_TFLAG_LBA48;
            tf->command = ATA_CMD_VERIFY_EXT;
            tf->hob_nsect = (n_block >> 8) & 0xff;
            tf->hob_lbah = (block >> 40) & 0xff;
            tf->hob_lbam = (block >> 32) & 0xff;
            tf->hob_lbal = (block >> 24) & 0xff;
        } else {
            goto out_of_range;
        }
        tf->nsect = n_block & 0xff;
        tf->lbah = (block >> 16) & 0xff;
        tf->lbam = (block >> 8) & 0xff;
        tf->lbal = block & 0xff;
        tf->device |= ATA_LBA;
    } else {
        if (!lba_28_ok(block, n_block))
            goto out_of_range;
        const u32 sect32 = (u32)block;
        const u32 track = sect32 / dev->sectors;
        const u32 cyl = track / dev->heads;
        const u32 head = track % dev->heads;
        const u32 sect = sect32 % dev->sectors + 1;
        if ((cyl >> 16) || (head >> 4) || (sect >> 8) || !sect)
            goto out_of_range;
        tf->command = ATA_CMD_VERIFY;
        tf->nsect = n_block & 0xff;
        tf->lbal = sect;
        tf->lbam = cyl;
        tf->lbah = cyl >> 8;
        tf->device |= head;
    }
    return 0;
invalid_fld:
    ata_scsi_invalid_field(scmd);
    return 1;
out_of_range:
    ata_scsi_set_sense(scmd, ILLEGAL_REQUEST, 0x21, 0x0);
    return 1;
nothing_to_do:
    scmd->result = SAM_STAT_GOOD;
    return 1;
}

static unsigned int ata_scsi_flush_xlat(ata_queued_cmd* qc)
{
    ata_taskfile* tf = &qc->tf;
    tf->flags |= ATA_TFLAG_DEVICE;
    tf->protocol = ATA_PROT_NODATA;
    if (qc->dev->flags & ATA_DFLAG_FLUSH_EXT)
        tf->command = ATA_CMD_FLUSH_EXT;
    else
        tf->command = ATA_CMD_FLUSH;
    // A flush counts as I/O so that its failure is retried.
    qc->flags |= ATA_QCFLAG_IO;
    return 0;
}

static unsigned int ata_scsi_start_stop_xlat(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    ata_taskfile* tf = &qc->tf;
    const u8* cdb = scmd->cmnd;

    if (scmd->cmd_len < 5)
        goto invalid_fld;
    tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
    tf->protocol = ATA_PROT_NODATA;
    if (cdb[4] & 0x2)
        goto invalid_fld;
    if (((cdb[4] >> 4) & 0xf) != 0)
        goto invalid_fld;
    if (cdb[4] & 0x1) {
        tf->nsect = 1;
        if (qc->dev->flags & ATA_DFLAG_LBA) {
            tf->flags |= ATA_TFLAG_LBA;
            tf->lbah = 0x0;
            tf->lbam = 0x0;
            tf->lbal = 0x0;
            tf->device |= ATA_LBA;
        } else {
            tf->lbal = 0x1;
            tf->lbam = 0x0;
            tf->lbah = 0x0;
        }
        tf->command = ATA_CMD_VERIFY;
    } else {
        if ((qc->ap->flags & ATA_FLAG_NO_POWEROFF_SPINDOWN) && system_state == SYSTEM_POWER_OFF)
            goto skip;
        tf->command = ATA_CMD_STANDBYNOW1;
    }
    return 0;
invalid_fld:
    ata_scsi_invalid_field(scmd);
    return 1;
skip:
    scmd->result = SAM_STAT_GOOD;
    return 1;
}

static u8 ata_scsi_map_proto(u8 byte1)
{
    switch ((byte1 & 0x1e) >> 1) {
    case 3:
        return ATA_PROT_NODATA;
    case 6:
    case 10:
    case 11:
        return ATA_PROT_DMA;
    case 4:
    case 5:
        return ATA_PROT_PIO;
    default:
        return ATA_PROT_UNKNOWN;
    }
}

static unsigned int ata_scsi_pass_thru(ata_queued_cmd* qc)
{
    ata_taskfile* tf = &qc->tf;
    scsi_cmnd* scmd = qc->scsicmd;
    ata_device* dev = qc->dev;
    const u8* cdb = scmd->cmnd;

    if ((tf->protocol = ata_scsi_map_proto(cdb[1])) == ATA_PROT_UNKNOWN)
        goto invalid_fld;

    if (cdb[0] == ATA_16) {
        if (cdb[1] & 0x01) {
            tf->hob_feature = cdb[3];
            tf->hob_nsect = cdb[5];
            tf->hob_lbal = cdb[7];
            tf->hob_lbam = cdb[9];
            tf->hob_lbah = cdb[11];
            tf->flags |= ATA_TFLAG_LBA48;
        } else {
            tf->flags &= ~ATA_TFLAG_LBA48;
        }
        tf->feature = cdb[4];
        tf->nsect = cdb[6];
        tf->lbal = cdb[8];
        tf->lbam = cdb[10];
        tf->lbah = cdb[12];
        tf->device = cdb[13];
        tf->command = cdb[14];
    } else {
        tf->flags &= ~ATA_TFLAG_LBA48;
        tf->feature = cdb[3];
        tf->nsect = cdb[4];
        tf->lbal = cdb[5];
        tf->lbam = cdb[6];
        tf->lbah = cdb[7];
        tf->device = cdb[8];
        tf->command = cdb[9];
    }
    // The device bit follows the addressed device.
    tf->device = dev->devno ? tf->device | ATA_DEV1 : tf->device & ~ATA_DEV1;

    switch (tf->command) {
    case ATA_CMD_READ_LONG:
    case ATA_CMD_READ_LONG_ONCE:
    case ATA_CMD_WRITE_LONG:
    case ATA_CMD_WRITE_LONG_ONCE:
        if (tf->protocol != ATA_PROT_PIO || tf->nsect != 1)
            goto invalid_fld;
        qc->sect_size = scsi_bufflen(scmd);
        break;
    case ATA_CMD_CFA_WRITE_NE:
    case ATA_CMD_CFA_TRANS_SECT:
    case ATA_CMD_CFA_WRITE_MULT_NE:
    case ATA_CMD_READ:
    case ATA_CMD_READ_EXT:
    case ATA_CMD_READ_QUEUED:
    case ATA_CMD_FPDMA_READ:
    case ATA_CMD_READ_MULTI:
    case ATA_CMD_READ_MULTI_EXT:
    case ATA_CMD_PIO_READ:
    case ATA_CMD_PIO_READ_EXT:
    case ATA_CMD_READ_STREAM_DMA_EXT:
    case ATA_CMD_READ_STREAM_EXT:
    case ATA_CMD_VERIFY:
    case ATA_CMD_VERIFY_EXT:
    case ATA_CMD_WRITE:
    case ATA_CMD_WRITE_EXT:
    case ATA_CMD_WRITE_FUA_EXT:
    case ATA_CMD_WRITE_QUEUED:
    case ATA_CMD_WRITE_QUEUED_FUA_EXT:
    case ATA_CMD_FPDMA_WRITE:
    case ATA_CMD_WRITE_MULTI:
    case ATA_CMD_WRITE_MULTI_EXT:
    case ATA_CMD_WRITE_MULTI_FUA_EXT:
    case ATA_CMD_PIO_WRITE:
    case ATA_CMD_PIO_WRITE_EXT:
    case ATA_CMD_WRITE_STREAM_DMA_EXT:
    case ATA_CMD_WRITE_STREAM_EXT:
        qc->sect_size = scmd->device->sector_size;
        break;
    default:
        qc->sect_size = ATA_SECT_SIZE;
    }

    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    if (scmd->sc_data_direction == DMA_TO_DEVICE)
        tf->flags |= ATA_TFLAG_WRITE;
    qc->flags |= ATA_QCFLAG_RESULT_TF | ATA_QCFLAG_QUIET;
    ata_qc_set_pc_nbytes(qc);

    if (tf->protocol == ATA_PROT_DMA && dev->dma_mode == 0xff)
        goto invalid_fld;

    if (cdb[1] & 0xe0) {
        switch (tf->command) {
        case ATA_CMD_READ_MULTI:
        case ATA_CMD_WRITE_MULTI:
        case ATA_CMD_READ_MULTI_EXT:
        case ATA_CMD_WRITE_MULTI_EXT:
        case ATA_CMD_WRITE_MULTI_FUA_EXT: {
            const unsigned int multi_count = 1u << (cdb[1] >> 5);
            if (multi_count != dev->multi_count)
                ata_dev_warn(dev, "invalid multi_count %u ignored\n", multi_count);
            break;
        }
        default:
            goto invalid_fld;
        }
    }
    if (tf->command == ATA_CMD_SET_FEATURES && tf->feature == SETFEATURES_XFER)
        goto invalid_fld;
    if (tf->command >= 0x5C && tf->command <= 0x5F && !libata_allow_tpm)
        goto invalid_fld;
    return 0;
invalid_fld:
    ata_scsi_invalid_field(scmd);
    return 1;
}

static unsigned int ata_scsi_write_same_xlat(ata_queued_cmd* qc)
{
    ata_taskfile* tf = &qc->tf;
    scsi_cmnd* scmd = qc->scsicmd;
    ata_device* dev = qc->dev;
    const u8* cdb = scmd->cmnd;
    u64 block;
    u32 n_block;

    if (unlikely(dev->dma_mode == 0xff))
        goto invalid_fld;
    if (unlikely(scmd->cmd_len < 16))
        goto invalid_fld;
    scsi_16_lba_len(cdb, &block, &n_block);
    if (unlikely(!(cdb[1] & 0x8)))
        goto invalid_fld;
    if (unlikely(!scsi_sg_count(scmd)))
        goto invalid_fld;
    {
        __le64* buf = (__le64*)page_address(sg_page(scsi_sglist(scmd)));
        unsigned int i = 0;
        while (i < 512 / 8) {
            if (!n_block)
                break;
            const u64 count = min(n_block, 0xffffu);
            buf[i++] = cpu_to_le64(block | (count << 48));
            n_block -= count;
            block += count;
        }
        memset(buf + i, 0, 512 - i * 8);
    }
    tf->protocol = ATA_PROT_DMA;
    tf->hob_feature = 0;
    tf->feature = ATA_DSM_TRIM;
    tf->hob_nsect = 0;
    tf->nsect = 1;
    tf->command = ATA_CMD_DSM;
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48 | ATA_TFLAG_WRITE;
    ata_qc_set_pc_nbytes(qc);
    return 0;
invalid_fld:
    ata_scsi_invalid_field(scmd);
    return 1;
}

// ---- Mode pages -----------------------------------------------------------------------

static const u8 def_rw_recovery_mpage[] = {0x01, 10, 1 << 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static const u8 def_cache_mpage[] = {0x08, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static const u8 def_control_mpage[] = {0x0a, 10, 2, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 30};

static unsigned int ata_msense_rw_recovery(u8* buf, bool changeable)
{
    memcpy(buf, def_rw_recovery_mpage, sizeof(def_rw_recovery_mpage));
    if (changeable)
        memset(buf + 2, 0, sizeof(def_rw_recovery_mpage) - 2);
    return sizeof(def_rw_recovery_mpage);
}

extern "C" unsigned int ata_msense_caching(const u16* id, u8* buf, bool changeable)
{
    memcpy(buf, def_cache_mpage, sizeof(def_cache_mpage));
    if (changeable) {
        buf[2] |= 1 << 2;
    } else {
        buf[2] |= ata_id_wcache_enabled(id) << 2;
        buf[12] |= !ata_id_rahead_enabled(id) << 5;
    }
    return sizeof(def_cache_mpage);
}

static unsigned int ata_msense_ctl_mode(u8* buf, bool changeable)
{
    memcpy(buf, def_control_mpage, sizeof(def_control_mpage));
    if (changeable)
        memset(buf + 2, 0, sizeof(def_control_mpage) - 2);
    return sizeof(def_control_mpage);
}

static unsigned int ata_scsi_mode_select_xlat(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    ata_taskfile* tf = &qc->tf;
    const u8* cdb = scmd->cmnd;
    // Only the caching page is accepted; this runs on a small kernel stack
    // under the port lock.
    u8 mpage[sizeof(def_cache_mpage)];
    const u8* p;
    unsigned int six_byte, pg, spg, len, bd_len;

    six_byte = (cdb[0] == MODE_SELECT);
    if (six_byte) {
        if (scmd->cmd_len < 5)
            goto invalid_fld;
        len = cdb[4];
    } else {
        if (scmd->cmd_len < 9)
            goto invalid_fld;
        len = (cdb[7] << 8) + cdb[8];
    }
    if ((cdb[1] & 0x11) != 0x10)
        goto invalid_fld;
    if (!scsi_sg_count(scmd) || scsi_sglist(scmd)->length < len)
        goto invalid_param_len;
    p = (const u8*)page_address(sg_page(scsi_sglist(scmd))) + scsi_sglist(scmd)->offset;
    if (len < (six_byte ? 4u : 8u))
        goto invalid_param_len;
    if (six_byte)
        bd_len = p[3];
    else
        bd_len = (p[6] << 8) + p[7];
    len -= six_byte ? 4 : 8;
    p += six_byte ? 4 : 8;
    if (bd_len > len)
        goto invalid_param_len;
    if (bd_len != 0 && bd_len != 8)
        goto invalid_param;
    len -= bd_len;
    p += bd_len;
    if (len == 0)
        goto skip;

    pg = p[0] & 0x3f;
    if (p[0] & 0x40) {
        if (len < 4)
            goto invalid_param_len;
        spg = p[1];
        const unsigned int pg_len = (p[2] << 8) | p[3];
        p += 4;
        len -= 4;
        if (spg && spg != ALL_SUB_MPAGES)
            goto invalid_param;
        if (pg_len > len)
            goto invalid_param_len;
        if (pg != CACHE_MPAGE || pg_len != 18)
            goto invalid_param;
        len -= pg_len;
    } else {
        if (len < 2)
            goto invalid_param_len;
        const unsigned int pg_len = p[1];
        p += 2;
        len -= 2;
        if (pg_len > len)
            goto invalid_param_len;
        if (pg != CACHE_MPAGE || pg_len != 18)
            goto invalid_param;
        len -= pg_len;
    }
    {
        ata_msense_caching(qc->dev->id, mpage, false);
        const bool wce = p[0] & (1 << 2);
        mpage[2] &= ~(1 << 2);
        mpage[2] |= wce << 2;
        if (memcmp(mpage + 2, p, 18) != 0)
            goto invalid_param;
        if (len > 0)
            goto invalid_param;
        tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
        tf->protocol = ATA_PROT_NODATA;
        tf->nsect = 0;
        tf->command = ATA_CMD_SET_FEATURES;
        tf->feature = wce ? SETFEATURES_WC_ON : SETFEATURES_WC_OFF;
    }
    return 0;
invalid_fld:
    ata_scsi_invalid_field(scmd);
    return 1;
invalid_param:
    ata_scsi_set_sense(scmd, ILLEGAL_REQUEST, 0x26, 0x0);
    return 1;
invalid_param_len:
    ata_scsi_set_sense(scmd, ILLEGAL_REQUEST, 0x1a, 0x0);
    return 1;
skip:
    scmd->result = SAM_STAT_GOOD;
    return 1;
}

static unsigned int atapi_xlat(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    ata_device* dev = qc->dev;
    const int nodata = (scmd->sc_data_direction == DMA_NONE);
    const int using_pio = !nodata && (dev->flags & ATA_DFLAG_PIO);

    memset(qc->cdb, 0, dev->cdb_len);
    memcpy(qc->cdb, scmd->cmnd, scmd->cmd_len);
    qc->complete_fn = atapi_qc_complete;
    qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    if (scmd->sc_data_direction == DMA_TO_DEVICE)
        qc->tf.flags |= ATA_TFLAG_WRITE;
    qc->tf.command = ATA_CMD_PACKET;
    ata_qc_set_pc_nbytes(qc);

    if (!nodata && !using_pio && atapi_check_dma(qc))
        goto pio;
    if (nodata) {
        qc->tf.protocol = ATAPI_PROT_NODATA;
    } else if (using_pio) {
    pio:
        qc->tf.protocol = ATAPI_PROT_PIO;
    } else {
        qc->tf.protocol = ATAPI_PROT_DMA;
        qc->tf.feature |= ATAPI_PKT_DMA;
        if ((dev->flags & ATA_DFLAG_DMADIR) && scmd->sc_data_direction != DMA_TO_DEVICE)
            qc->tf.feature |= ATAPI_DMADIR;
    }
    {
        unsigned int nbytes = min(ata_qc_raw_nbytes(qc), (unsigned int)(63 * 1024));
        if (nbytes & 0x1)
            nbytes++;
        qc->tf.lbam = nbytes & 0xFF;
        qc->tf.lbah = nbytes >> 8;
    }
    return 0;
}

static int ata_scsi_translate(ata_device* dev, scsi_cmnd* cmd, ata_xlat_func_t xlat_func)
{
    ata_port* ap = dev->link->ap;
    int rc;

    ata_queued_cmd* qc = ata_qc_new_init(dev);
    if (!qc) {
        cmd->result = (DID_OK << 16) | (COMMAND_COMPLETE << 8) | QUEUE_FULL;
        cmd->scsi_done(cmd);
        return 0;
    }
    qc->scsicmd = cmd;
    qc->scsidone = cmd->scsi_done;
    qc->sg = scsi_sglist(cmd);
    qc->n_elem = scsi_sg_count(cmd);

    if (cmd->sc_data_direction == DMA_FROM_DEVICE || cmd->sc_data_direction == DMA_TO_DEVICE) {
        if (unlikely(scsi_bufflen(cmd) < 1)) {
            ata_dev_warn(dev, "WARNING: zero len r/w req\n");
            goto err_did;
        }
        ata_sg_init(qc, scsi_sglist(cmd), scsi_sg_count(cmd));
        qc->dma_dir = cmd->sc_data_direction;
    }
    qc->complete_fn = ata_scsi_qc_complete;
    if (xlat_func(qc))
        goto early_finish;

    if (ap->ops->qc_defer) {
        if ((rc = ap->ops->qc_defer(qc)))
            goto defer;
    }
    ata_qc_issue(qc);
    return 0;

early_finish:
    ata_qc_free(qc);
    cmd->scsi_done(cmd);
    return 0;
err_did:
    ata_qc_free(qc);
    cmd->result = (DID_ERROR << 16);
    cmd->scsi_done(cmd);
    return 0;
defer:
    ata_qc_free(qc);
    if (rc == ATA_DEFER_LINK)
        return SCSI_MLQUEUE_DEVICE_BUSY;
    return SCSI_MLQUEUE_HOST_BUSY;
}

static bool ata_try_flush_cache(const ata_device* dev)
{
    const u16* id = dev->id;
    // Word 87 valid and write cache enabled, or flush commands supported.
    if (ata_id_wcache_enabled(id))
        return true;
    return ata_id_has_flush(id) || ata_id_has_flush_ext(id);
}

static ata_xlat_func_t ata_get_xlat_func(ata_device* dev, u8 cmd)
{
    switch (cmd) {
    case READ_6:
    case READ_10:
    case READ_16:
    case WRITE_6:
    case WRITE_10:
    case WRITE_16:
        return ata_scsi_rw_xlat;
    case WRITE_SAME_16:
        return ata_scsi_write_same_xlat;
    case SYNCHRONIZE_CACHE:
        if (ata_try_flush_cache(dev))
            return ata_scsi_flush_xlat;
        break;
    case VERIFY:
    case VERIFY_16:
        return ata_scsi_verify_xlat;
    case ATA_12:
    case ATA_16:
        return ata_scsi_pass_thru;
    case MODE_SELECT:
    case MODE_SELECT_10:
        return ata_scsi_mode_select_xlat;
    case START_STOP:
        return ata_scsi_start_stop_xlat;
    }
    return nullptr;
}

extern "C" int __ata_scsi_queuecmd(scsi_cmnd* scmd, ata_device* dev)
{
    const u8 scsi_op = scmd->cmnd[0];
    ata_xlat_func_t xlat_func;

    if (dev->class_ == ATA_DEV_ATA) {
        if (unlikely(!scmd->cmd_len || scmd->cmd_len > dev->cdb_len))
            goto bad_cdb_len;
        xlat_func = ata_get_xlat_func(dev, scsi_op);
    } else {
        if (unlikely(!scmd->cmd_len))
            goto bad_cdb_len;
        xlat_func = nullptr;
        if (likely((scsi_op != ATA_16) || !atapi_passthru16)) {
            const int len = command_size(scsi_op);
            if (unlikely(len > scmd->cmd_len || len > (int)dev->cdb_len))
                goto bad_cdb_len;
            xlat_func = atapi_xlat;
        } else {
            if (unlikely(scmd->cmd_len > 16))
                goto bad_cdb_len;
            xlat_func = ata_get_xlat_func(dev, scsi_op);
        }
    }
    if (xlat_func)
        return ata_scsi_translate(dev, scmd, xlat_func);
    ata_scsi_simulate(dev, scmd);
    return 0;

bad_cdb_len:
    scmd->result = DID_ERROR << 16;
    scmd->scsi_done(scmd);
    return 0;
}

extern "C" int ata_scsi_queuecmd(Scsi_Host* shost, scsi_cmnd* cmd)
{
    ata_port* ap = ata_shost_to_port(shost);
    scsi_device* scsidev = cmd->device;
    int rc = 0;
    unsigned long irq_flags;

    spin_lock_irqsave(ap->lock, irq_flags);
    ata_device* dev = ata_scsi_find_dev(ap, scsidev);
    if (likely(dev)) {
        rc = __ata_scsi_queuecmd(cmd, dev);
    } else {
        cmd->result = (DID_BAD_TARGET << 16);
        cmd->scsi_done(cmd);
    }
    spin_unlock_irqrestore(ap->lock, irq_flags);
    return rc;
}

// ---- Commands answered in software ----------------------------------------------------

struct ata_scsi_args {
    ata_device* dev;
    u16* id;
    scsi_cmnd* cmd;
};

static void ata_scsi_rbuf_fill(ata_scsi_args* args, unsigned int (*actor)(ata_scsi_args* args, u8* rbuf))
{
    scsi_cmnd* cmd = args->cmd;
    unsigned long flags;
    spin_lock_irqsave(&ata_scsi_rbuf_lock, flags);
    memset(ata_scsi_rbuf, 0, ATA_SCSI_RBUF_SIZE);
    const unsigned int rc = actor(args, ata_scsi_rbuf);
    if (rc == 0) {
        sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), ata_scsi_rbuf, ATA_SCSI_RBUF_SIZE);
        cmd->result = SAM_STAT_GOOD;
    }
    spin_unlock_irqrestore(&ata_scsi_rbuf_lock, flags);
}

static unsigned int ata_scsiop_inq_std(ata_scsi_args* args, u8* rbuf)
{
    static const u8 versions[] = {0x00, 0x60, 0x03, 0x20, 0x02, 0x60};
    u8 hdr[] = {TYPE_DISK, 0, 0x5, 2, 95 - 4};
    if (ata_id_removable(args->id))
        hdr[1] |= (1 << 7);
    memcpy(rbuf, hdr, sizeof(hdr));
    memcpy(&rbuf[8], "ATA     ", 8);
    ata_id_string(args->id, &rbuf[16], ATA_ID_PROD, 16);
    ata_id_string(args->id, &rbuf[32], ATA_ID_FW_REV, 4);
    if (rbuf[32] == 0 || rbuf[32] == ' ')
        memcpy(&rbuf[32], "n/a ", 4);
    memcpy(rbuf + 58, versions, sizeof(versions));
    return 0;
}

static unsigned int ata_scsiop_inq_00(ata_scsi_args*, u8* rbuf)
{
    static const u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xb0, 0xb1, 0xb2};
    rbuf[3] = sizeof(pages);
    memcpy(rbuf + 4, pages, sizeof(pages));
    return 0;
}

static unsigned int ata_scsiop_inq_80(ata_scsi_args* args, u8* rbuf)
{
    static const u8 hdr[] = {0, 0x80, 0, ATA_ID_SERNO_LEN};
    memcpy(rbuf, hdr, sizeof(hdr));
    ata_id_string(args->id, (unsigned char*)&rbuf[4], ATA_ID_SERNO, ATA_ID_SERNO_LEN);
    return 0;
}

static unsigned int ata_scsiop_inq_83(ata_scsi_args* args, u8* rbuf)
{
    const int sat_model_serial_desc_len = 68;
    int num = 4;
    rbuf[1] = 0x83;
    rbuf[num + 0] = 2;
    rbuf[num + 3] = ATA_ID_SERNO_LEN;
    num += 4;
    ata_id_string(args->id, (unsigned char*)rbuf + num, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
    num += ATA_ID_SERNO_LEN;
    rbuf[num + 0] = 2;
    rbuf[num + 1] = 1;
    rbuf[num + 3] = sat_model_serial_desc_len;
    num += 4;
    memcpy(rbuf + num, "ATA     ", 8);
    num += 8;
    ata_id_string(args->id, (unsigned char*)rbuf + num, ATA_ID_PROD, ATA_ID_PROD_LEN);
    num += ATA_ID_PROD_LEN;
    ata_id_string(args->id, (unsigned char*)rbuf + num, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
    num += ATA_ID_SERNO_LEN;
    if (ata_id_has_wwn(args->id)) {
        rbuf[num + 0] = 1;
        rbuf[num + 1] = 3;
        rbuf[num + 3] = ATA_ID_WWN_LEN;
        num += 4;
        ata_id_string(args->id, (unsigned char*)rbuf + num, ATA_ID_WWN, ATA_ID_WWN_LEN);
        num += ATA_ID_WWN_LEN;
    }
    rbuf[3] = num - 4;
    return 0;
}

static unsigned int ata_scsiop_inq_89(ata_scsi_args* args, u8* rbuf)
{
    ata_taskfile tf;
    memset(&tf, 0, sizeof(tf));
    rbuf[1] = 0x89;
    rbuf[2] = (0x238 >> 8);
    rbuf[3] = (0x238 & 0xff);
    memcpy(&rbuf[8], "drelm   ", 8);
    memcpy(&rbuf[16], "libata          ", 16);
    memcpy(&rbuf[32], "    ", 4);
    ata_id_string(args->id, &rbuf[32], ATA_ID_FW_REV, 4);
    tf.command = ATA_DRDY;
    tf.lbal = 0x1;
    tf.nsect = 0x1;
    ata_tf_to_fis(&tf, 0, 1, &rbuf[36]);
    rbuf[36] = 0x34;
    rbuf[56] = ATA_CMD_ID_ATA;
    memcpy(&rbuf[60], &args->id[0], 512);
    return 0;
}

static unsigned int ata_scsiop_inq_b0(ata_scsi_args* args, u8* rbuf)
{
    u16 min_io_sectors;
    rbuf[1] = 0xb0;
    rbuf[3] = 0x3c;
    min_io_sectors = 1 << ata_id_log2_per_physical_sector(args->id);
    put_unaligned_be16(min_io_sectors, &rbuf[6]);
    if (ata_id_has_trim(args->id)) {
        put_unaligned_be64(65535 * 512 / 8, &rbuf[36]);
        put_unaligned_be32(1, &rbuf[28]);
    }
    return 0;
}

static unsigned int ata_scsiop_inq_b1(ata_scsi_args* args, u8* rbuf)
{
    const int form_factor = ata_id_form_factor(args->id);
    const int media_rotation_rate = ata_id_rotation_rate(args->id);
    rbuf[1] = 0xb1;
    rbuf[3] = 0x3c;
    rbuf[4] = media_rotation_rate >> 8;
    rbuf[5] = media_rotation_rate;
    rbuf[7] = form_factor;
    return 0;
}

static unsigned int ata_scsiop_inq_b2(ata_scsi_args*, u8* rbuf)
{
    rbuf[1] = 0xb2;
    rbuf[3] = 0x4;
    rbuf[5] = 1 << 6;
    return 0;
}

static unsigned int ata_scsiop_noop(ata_scsi_args*, u8*) { return 0; }

static bool ata_dev_supports_fua(const u16* id)
{
    unsigned char model[ATA_ID_PROD_LEN + 1], fw[ATA_ID_FW_REV_LEN + 1];
    if (!libata_fua)
        return false;
    if (!ata_id_has_fua(id))
        return false;
    ata_id_c_string(id, model, ATA_ID_PROD, sizeof(model));
    ata_id_c_string(id, fw, ATA_ID_FW_REV, sizeof(fw));
    if (strcmp((char*)model, "Maxtor"))
        return true;
    if (strcmp((char*)fw, "BANC1G10"))
        return true;
    return false;
}

static unsigned int ata_scsiop_mode_sense(ata_scsi_args* args, u8* rbuf)
{
    ata_device* dev = args->dev;
    const u8* scsicmd = args->cmd->cmnd;
    u8* p = rbuf;
    static const u8 sat_blk_desc[] = {0, 0, 0, 0, 0, 0, 0x2, 0x0};
    u8 pg, spg;
    unsigned int ebd, page_control, six_byte;
    u8 dpofua;

    six_byte = (scsicmd[0] == MODE_SENSE);
    ebd = !(scsicmd[1] & 0x8);
    page_control = scsicmd[2] >> 6;
    switch (page_control) {
    case 0:
    case 1:
    case 2:
        break;
    case 3:
        goto saving_not_supp;
    default:
        goto invalid_fld;
    }
    if (six_byte)
        p += 4 + (ebd ? 8 : 0);
    else
        p += 8 + (ebd ? 8 : 0);

    pg = scsicmd[2] & 0x3f;
    spg = scsicmd[3];
    if (spg && (spg != ALL_SUB_MPAGES))
        goto invalid_fld;

    switch (pg) {
    case RW_RECOVERY_MPAGE:
        p += ata_msense_rw_recovery(p, page_control == 1);
        break;
    case CACHE_MPAGE:
        p += ata_msense_caching(args->id, p, page_control == 1);
        break;
    case CONTROL_MPAGE:
        p += ata_msense_ctl_mode(p, page_control == 1);
        break;
    case ALL_MPAGES:
        p += ata_msense_rw_recovery(p, page_control == 1);
        p += ata_msense_caching(args->id, p, page_control == 1);
        p += ata_msense_ctl_mode(p, page_control == 1);
        break;
    default:
        goto invalid_fld;
    }

    dpofua = 0;
    if (ata_dev_supports_fua(args->id) && (dev->flags & ATA_DFLAG_LBA48) &&
        (!(dev->flags & ATA_DFLAG_PIO) || dev->multi_count))
        dpofua = 1 << 4;

    if (six_byte) {
        rbuf[0] = p - rbuf - 1;
        rbuf[2] |= dpofua;
        if (ebd) {
            rbuf[3] = sizeof(sat_blk_desc);
            memcpy(rbuf + 4, sat_blk_desc, sizeof(sat_blk_desc));
        }
    } else {
        const unsigned int output_len = p - rbuf - 2;
        rbuf[0] = output_len >> 8;
        rbuf[1] = output_len;
        rbuf[3] |= dpofua;
        if (ebd) {
            rbuf[7] = sizeof(sat_blk_desc);
            memcpy(rbuf + 8, sat_blk_desc, sizeof(sat_blk_desc));
        }
    }
    return 0;
invalid_fld:
    ata_scsi_invalid_field(args->cmd);
    return 1;
saving_not_supp:
    ata_scsi_set_sense(args->cmd, ILLEGAL_REQUEST, 0x39, 0x0);
    return 1;
}

static unsigned int ata_scsiop_read_cap(ata_scsi_args* args, u8* rbuf)
{
    ata_device* dev = args->dev;
    const u64 last_lba = dev->n_sectors - 1;
    const u32 sector_size = ata_id_logical_sector_size(dev->id);
    const u8 log2_per_phys = ata_id_log2_per_physical_sector(dev->id);
    const u16 lowest_aligned = ata_id_logical_sector_offset(dev->id, log2_per_phys);

    if (args->cmd->cmnd[0] == READ_CAPACITY) {
        if (last_lba >= 0xffffffffULL)
            put_unaligned_be32(0xffffffff, &rbuf[0]);
        else
            put_unaligned_be32((u32)last_lba, &rbuf[0]);
        put_unaligned_be32(sector_size, &rbuf[4]);
    } else {
        put_unaligned_be64(last_lba, &rbuf[0]);
        put_unaligned_be32(sector_size, &rbuf[8]);
        rbuf[12] = 0;
        rbuf[13] = log2_per_phys;
        rbuf[14] = (lowest_aligned >> 8) & 0x3f;
        rbuf[15] = lowest_aligned;
        if (ata_id_has_trim(args->id)) {
            rbuf[14] |= 0x80;
            if (ata_id_has_zero_after_trim(args->id))
                rbuf[14] |= 0x40;
        }
    }
    return 0;
}

static unsigned int ata_scsiop_report_luns(ata_scsi_args*, u8* rbuf)
{
    rbuf[3] = 8;
    return 0;
}

extern "C" void ata_scsi_simulate(ata_device* dev, scsi_cmnd* cmd)
{
    ata_scsi_args args;
    const u8* scsicmd = cmd->cmnd;
    u8 tmp8;

    args.dev = dev;
    args.id = dev->id;
    args.cmd = cmd;

    switch (scsicmd[0]) {
    case INQUIRY:
        if (scsicmd[1] & 2)
            ata_scsi_invalid_field(cmd);
        else if ((scsicmd[1] & 1) == 0)
            ata_scsi_rbuf_fill(&args, ata_scsiop_inq_std);
        else
            switch (scsicmd[2]) {
            case 0x00: ata_scsi_rbuf_fill(&args, ata_scsiop_inq_00); break;
            case 0x80: ata_scsi_rbuf_fill(&args, ata_scsiop_inq_80); break;
            case 0x83: ata_scsi_rbuf_fill(&args, ata_scsiop_inq_83); break;
            case 0x89: ata_scsi_rbuf_fill(&args, ata_scsiop_inq_89); break;
            case 0xb0: ata_scsi_rbuf_fill(&args, ata_scsiop_inq_b0); break;
            case 0xb1: ata_scsi_rbuf_fill(&args, ata_scsiop_inq_b1); break;
            case 0xb2: ata_scsi_rbuf_fill(&args, ata_scsiop_inq_b2); break;
            default: ata_scsi_invalid_field(cmd); break;
            }
        break;
    case MODE_SENSE:
    case MODE_SENSE_10:
        ata_scsi_rbuf_fill(&args, ata_scsiop_mode_sense);
        break;
    case READ_CAPACITY:
        ata_scsi_rbuf_fill(&args, ata_scsiop_read_cap);
        break;
    case SERVICE_ACTION_IN:
        if ((scsicmd[1] & 0x1f) == SAI_READ_CAPACITY_16)
            ata_scsi_rbuf_fill(&args, ata_scsiop_read_cap);
        else
            ata_scsi_invalid_field(cmd);
        break;
    case REPORT_LUNS:
        ata_scsi_rbuf_fill(&args, ata_scsiop_report_luns);
        break;
    case REQUEST_SENSE:
        ata_scsi_set_sense(cmd, 0, 0, 0);
        cmd->result = (DRIVER_SENSE << 24);
        break;
    case SYNCHRONIZE_CACHE:
    case REZERO_UNIT:
    case SEEK_6:
    case SEEK_10:
    case TEST_UNIT_READY:
        ata_scsi_rbuf_fill(&args, ata_scsiop_noop);
        break;
    case SEND_DIAGNOSTIC:
        tmp8 = scsicmd[1] & ~(1 << 3);
        if ((tmp8 == 0x4) && (!scsicmd[3]) && (!scsicmd[4]))
            ata_scsi_rbuf_fill(&args, ata_scsiop_noop);
        else
            ata_scsi_invalid_field(cmd);
        break;
    case FORMAT_UNIT:
        ata_scsi_invalid_field(cmd);
        break;
    default:
        ata_scsi_set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x0);
        break;
    }
    cmd->scsi_done(cmd);
}
