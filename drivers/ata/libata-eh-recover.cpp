// The standard error-handling sequence: autopsy of failed commands, the
// exception report, speed-down from the error history, link resets and the
// recovery of devices.
#include "libata.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <drelm/export.h>

// Turns the failures collected on a port into recovery actions, then carries them out until the
// devices answer again or are given up. ata_std_error_handler picks the reset methods and
// ata_do_eh runs autopsy, report, recovery and finish in that order. The stages share
// link->eh_context: autopsy ORs bits into its error masks and actions, the report prints them, and
// recovery acts on them and clears them. Recovery loops over reset, identify, transfer mode and
// power management, and a per-device count of tries bounds the loop. Port flags and eh_info are
// changed under ap->lock.
static const unsigned long ata_eh_reset_timeouts[] = {10000, 10000, 35000, 5000, ULONG_MAX};

// ---- ATAPI helpers and logs -----------------------------------------------------------

extern "C" unsigned int ata_read_log_page(ata_device* dev, u8 log, u8 page, void* buf, unsigned int sectors)
{
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_READ_LOG_EXT;
    tf.lbal = log;
    tf.lbam = page;
    tf.nsect = sectors;
    // A sector count has 16 bits, split over two 8-bit registers: 1 gives nsect 1 and hob_nsect 0,
    // while 256 gives nsect 0 and hob_nsect 1. The buffer must hold sectors * ATA_SECT_SIZE bytes.
    tf.hob_nsect = sectors >> 8;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_LBA48 | ATA_TFLAG_DEVICE;
    tf.protocol = ATA_PROT_PIO;
    return ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE, buf, sectors * ATA_SECT_SIZE, 0);
}

// Returns the error mask of a TEST UNIT READY, 0 when the device is ready. *r_sense_key is written
// when the mask is exactly AC_ERR_DEV and stays untouched otherwise, so callers preset it.
extern "C" unsigned int atapi_eh_tur(ata_device* dev, u8* r_sense_key)
{
    u8 cdb[ATAPI_CDB_LEN] = {0x00 /* TEST UNIT READY */};
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.command = ATA_CMD_PACKET;
    tf.protocol = ATAPI_PROT_NODATA;
    const unsigned int err_mask = ata_exec_internal(dev, &tf, cdb, DMA_NONE, nullptr, 0, 0);
    // An ATAPI device reports its sense key in the high four bits of the error register: 0x60 >> 4
    // is 6, UNIT ATTENTION. With another error bit in the mask the register may not come from the
    // device, so it isn't read.
    if (err_mask == AC_ERR_DEV)
        *r_sense_key = tf.feature >> 4;
    return err_mask;
}

// Fetches sense data into sense_buf, which must have room for SCSI_SENSE_BUFFERSIZE bytes, and
// returns the error mask. The buffer is first filled with a minimal sense record built from
// dfl_sense_key.
extern "C" unsigned int atapi_eh_request_sense(ata_device* dev, u8* sense_buf, u8 dfl_sense_key)
{
    u8 cdb[ATAPI_CDB_LEN] = {0x03 /* REQUEST SENSE */, 0, 0, 0, SCSI_SENSE_BUFFERSIZE, 0};
    ata_port* ap = dev->link->ap;
    memset(sense_buf, 0, SCSI_SENSE_BUFFERSIZE);
    // Kept when the device transfers nothing.
    sense_buf[0] = 0x70;
    sense_buf[2] = dfl_sense_key;
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.command = ATA_CMD_PACKET;
    // With ATA_FLAG_PIO_DMA set, the data phase uses DMA and the feature bit tells the device so.
    // Under PIO the device needs a byte count limit instead, whose low byte goes in lbam and high
    // byte in lbah.
    if (ap->flags & ATA_FLAG_PIO_DMA) {
        tf.protocol = ATAPI_PROT_DMA;
        tf.feature |= ATAPI_PKT_DMA;
    } else {
        tf.protocol = ATAPI_PROT_PIO;
        tf.lbam = SCSI_SENSE_BUFFERSIZE;
        tf.lbah = 0;
    }
    return ata_exec_internal(dev, &tf, cdb, DMA_FROM_DEVICE, sense_buf, SCSI_SENSE_BUFFERSIZE, 0);
}

// ---- Autopsy --------------------------------------------------------------------------

static void ata_eh_analyze_serror(ata_link* link)
{
    // Maps the SError bits already gathered in ehc->i.serror to error classes and a reset. Results
    // are ORed in, so whatever the low-level driver recorded earlier is kept.
    ata_eh_context* ehc = &link->eh_context;
    const u32 serror = ehc->i.serror;
    unsigned int err_mask = 0, action = 0;
    if (serror & (SERR_PERSISTENT | SERR_DATA)) {
        err_mask |= AC_ERR_ATA_BUS;
        action |= ATA_EH_RESET;
    }
    if (serror & SERR_PROTOCOL) {
        err_mask |= AC_ERR_HSM;
        action |= ATA_EH_RESET;
    }
    if (serror & SERR_INTERNAL) {
        err_mask |= AC_ERR_SYSTEM;
        action |= ATA_EH_RESET;
    }
    u32 hotplug_mask = 0;
    // Under link power management the PHY goes up and down in normal use, so PHY changes can't
    // count as hotplug there. A disabled fan-out link still reacts to a PHY ready change but not
    // to a device exchange; the other links react to both.
    if (link->lpm_policy > ATA_LPM_MAX_POWER)
        hotplug_mask = 0;
    else if (!(link->flags & ATA_LFLAG_DISABLED) || ata_is_host_link(link))
        hotplug_mask = SERR_PHYRDY_CHG | SERR_DEV_XCHG;
    else
        hotplug_mask = SERR_PHYRDY_CHG;
    if (serror & hotplug_mask)
        ata_ehi_hotplugged(&ehc->i);
    ehc->i.err_mask |= err_mask;
    ehc->i.action |= action;
}

// Finds which queued command caused an NCQ device error. The drive aborts all outstanding commands
// when one fails, so the culprit has to be read from log page 10h. Its result registers go into
// that command, and the link-wide device error is taken back.
extern "C" void ata_eh_analyze_ncq_error(ata_link* link)
{
    ata_port* ap = link->ap;
    ata_eh_context* ehc = &link->eh_context;
    ata_device* dev = link->device;

    // The log read is itself a command, and a frozen port can't execute one.
    if (ap->pflags & ATA_PFLAG_FROZEN)
        return;
    // There is something to find only if NCQ commands were active and the link as a whole was
    // marked with a device error.
    if (!link->sactive || !(ehc->i.err_mask & AC_ERR_DEV))
        return;
    // A failed command that already has an error mask means the culprit is known, so the log isn't
    // read.
    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
        if (!(qc->flags & ATA_QCFLAG_FAILED))
            continue;
        if (qc->err_mask)
            return;
    }
    u8* buf = ap->sector_buf;
    const unsigned int err_mask = ata_read_log_page(dev, ATA_LOG_SATA_NCQ, 0, buf, 1);
    int rc;
    if (err_mask) {
        rc = -EIO;
        goto fail;
    }
    {
        // All 512 bytes of the page add up to 0 modulo 256 when it is intact. A bad sum is only
        // warned about and the contents are still used.
        u8 csum = 0;
        for (unsigned int i = 0; i < ATA_SECT_SIZE; i++)
            csum += buf[i];
        if (csum)
            ata_dev_warn(dev, "invalid checksum 0x%x on log page 10h\n", csum);
    }
    // Bit 7 set means that the logged error belongs to a non-queued command, so the tag bits hold
    // nothing useful: 0x05 names tag 5, whereas 0x85 ends in -ENOENT.
    if (buf[0] & 0x80) {
        rc = -ENOENT;
        goto fail;
    }
    {
        const unsigned int tag = buf[0] & 0x1f;
        // The drive supplies this tag, so it is matched against the active set before it is used
        // to pick a command to blame.
        if (!(link->sactive & (1u << tag))) {
            ata_link_err(link, "log page 10h reported inactive tag %d\n", tag);
            return;
        }
        ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
        ata_taskfile* tf = &qc->result_tf;
        // The page holds a copy of the registers at the time of failure. Storing them in result_tf
        // lets ata_eh_analyze_tf treat the command like a non-queued one that failed.
        tf->command = buf[2];
        tf->feature = buf[3];
        tf->lbal = buf[4];
        tf->lbam = buf[5];
        tf->lbah = buf[6];
        tf->device = buf[7];
        tf->hob_lbal = buf[8];
        tf->hob_lbam = buf[9];
        tf->hob_lbah = buf[10];
        tf->nsect = buf[12];
        tf->hob_nsect = buf[13];
        tf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
        qc->err_mask |= AC_ERR_DEV | AC_ERR_NCQ;
        // The error now belongs to one command. If the bit stayed on the link, ata_eh_link_autopsy
        // would OR it into every other failed command on the link as well.
        ehc->i.err_mask &= ~AC_ERR_DEV;
    }
    return;
fail:
    ata_link_err(link, "failed to read log page 10h (errno=%d)\n", rc);
}

// Refines qc->err_mask from the status and error registers, returned in command and feature of the
// result taskfile, and returns the reset action if one is needed. For a failed ATAPI command it
// also fetches sense data, which issues a further command to the device.
static unsigned int ata_eh_analyze_tf(ata_queued_cmd* qc, const ata_taskfile* tf)
{
    const u8 stat = tf->command, serr = tf->feature;
    unsigned int action = 0;
    // A finished command must leave the device ready, not busy and not asking for data. Status
    // 0x51 passes with DRDY alone among these bits; 0x58 also has DRQ set, so it counts as a
    // protocol violation and the error register is not consulted.
    if ((stat & (ATA_BUSY | ATA_DRQ | ATA_DRDY)) != ATA_DRDY) {
        qc->err_mask |= AC_ERR_HSM;
        return ATA_EH_RESET;
    }
    // Neither error nor device fault is set, so the device accepted the command and whatever went
    // wrong is already in err_mask.
    if (stat & (ATA_ERR | ATA_DF))
        qc->err_mask |= AC_ERR_DEV;
    else
        return 0;

    switch (qc->dev->class_) {
    case ATA_DEV_ATA:
        if (serr & ATA_ICRC)
            qc->err_mask |= AC_ERR_ATA_BUS;
        if (serr & ATA_UNC)
            qc->err_mask |= AC_ERR_MEDIA;
        if (serr & ATA_IDNF)
            qc->err_mask |= AC_ERR_INVALID;
        break;
    case ATA_DEV_ATAPI:
        // REQUEST SENSE needs a port that can run commands. Sense data that arrives marks the
        // command SENSE_VALID; a failed request adds its own error bits to the command instead.
        if (!(qc->ap->pflags & ATA_PFLAG_FROZEN)) {
            const unsigned int tmp =
                atapi_eh_request_sense(qc->dev, qc->scsicmd->sense_buffer, qc->result_tf.feature >> 4);
            if (!tmp)
                qc->flags |= ATA_QCFLAG_SENSE_VALID;
            else
                qc->err_mask |= tmp;
        }
        break;
    }
    // The test covers the whole mask, including bits set before this call, so a command that came
    // in as a timeout asks for a reset here too.
    if (qc->err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS))
        action |= ATA_EH_RESET;
    return action;
}

// Sorts an error into a category for the error history, 0 meaning that it says nothing about
// transfer speed. *xfer_ok carries state between calls: once one entry without the dubious flag is
// seen it stays 1, and later entries use the plain categories.
static int ata_eh_categorize_error(unsigned int eflags, unsigned int err_mask, int* xfer_ok)
{
    int base = 0;
    // For entries flagged dubious, dubious, clear, dubious, the first two get the DUBIOUS
    // categories and the last two the plain ones: the third shows that the transfer mode had
    // worked by then.
    if (!(eflags & ATA_EFLAG_DUBIOUS_XFER))
        *xfer_ok = 1;
    if (!*xfer_ok)
        base = ATA_ECAT_DUBIOUS_NONE;
    if (err_mask & AC_ERR_ATA_BUS)
        return base + ATA_ECAT_ATA_BUS;
    if (err_mask & AC_ERR_TIMEOUT)
        return base + ATA_ECAT_TOUT_HSM;
    // HSM and unexplained device errors count for normal I/O only, since a special command may
    // fail just because the device doesn't support it. A device error with a media or invalid bit
    // has a known cause and isn't counted.
    if (eflags & ATA_EFLAG_IS_IO) {
        if (err_mask & AC_ERR_HSM)
            return base + ATA_ECAT_TOUT_HSM;
        if ((err_mask & (AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID)) == AC_ERR_DEV)
            return base + ATA_ECAT_UNK_DEV;
    }
    return 0;
}

// Carries the state of one walk over the error history. It must be zeroed before each walk,
// because both xfer_ok and the counters build up.
struct speed_down_verdict_arg {
    // Oldest timestamp, in 64-bit jiffies, that still counts.
    u64 since;
    // Set once the walk meets an entry whose transfer mode was known to work; see
    // ata_eh_categorize_error.
    int xfer_ok;
    // Number of errors per category, indexed by the ATA_ECAT_ values.
    int nr_errors[ATA_ECAT_NR];
};

// Callback for ata_ering_map: adds one history entry to the counters. A nonzero return ends the
// walk.
static int speed_down_verdict_cb(ata_ering_entry* ent, void* void_arg)
{
    auto* arg = (speed_down_verdict_arg*)void_arg;
    // Stopping here, rather than skipping, relies on the walk going from the newest entry to the
    // oldest: after the first one that is too old or marked as cleared, the rest are older still.
    if ((ent->eflags & ATA_EFLAG_OLD_ER) || ent->timestamp < arg->since)
        return -1;
    const int cat = ata_eh_categorize_error(ent->eflags, ent->err_mask, &arg->xfer_ok);
    arg->nr_errors[cat]++;
    return 0;
}

// Derives a set of ATA_EH_SPDN_ bits from the error history. It walks the history twice, with a 5
// minute and a 10 minute window; the verdicts of both are combined.
static unsigned int ata_eh_speed_down_verdict(ata_device* dev)
{
    const u64 j64 = get_jiffies_64();
    const u64 j5mins = msecs_to_jiffies(5 * 60 * 1000), j10mins = msecs_to_jiffies(10 * 60 * 1000);
    speed_down_verdict_arg arg;
    unsigned int verdict = 0;

    memset(&arg, 0, sizeof(arg));
    // The min keeps the unsigned subtraction from wrapping soon after boot: at jiffy 100 with a
    // window of 300000, since becomes 0 and not a huge value that would exclude every entry.
    arg.since = j64 - min(j64, j5mins);
    ata_ering_map(&dev->ering, speed_down_verdict_cb, &arg);
    // Two errors within 5 minutes are enough when the transfer mode has not yet proved itself,
    // whereas plain categories need more than 6 for the fallback to PIO. KEEP_ERRORS leaves the
    // history in place, so the next error can lead straight to a further step.
    if (arg.nr_errors[ATA_ECAT_DUBIOUS_ATA_BUS] + arg.nr_errors[ATA_ECAT_DUBIOUS_TOUT_HSM] > 1)
        verdict |= ATA_EH_SPDN_SPEED_DOWN | ATA_EH_SPDN_FALLBACK_TO_PIO | ATA_EH_SPDN_KEEP_ERRORS;
    if (arg.nr_errors[ATA_ECAT_DUBIOUS_TOUT_HSM] + arg.nr_errors[ATA_ECAT_DUBIOUS_UNK_DEV] > 1)
        verdict |= ATA_EH_SPDN_NCQ_OFF | ATA_EH_SPDN_KEEP_ERRORS;
    if (arg.nr_errors[ATA_ECAT_ATA_BUS] + arg.nr_errors[ATA_ECAT_TOUT_HSM] + arg.nr_errors[ATA_ECAT_UNK_DEV] > 6)
        verdict |= ATA_EH_SPDN_FALLBACK_TO_PIO;

    // Counters and xfer_ok from the first walk would otherwise be added to the second.
    memset(&arg, 0, sizeof(arg));
    arg.since = j64 - min(j64, j10mins);
    ata_ering_map(&dev->ering, speed_down_verdict_cb, &arg);
    if (arg.nr_errors[ATA_ECAT_TOUT_HSM] + arg.nr_errors[ATA_ECAT_UNK_DEV] > 3)
        verdict |= ATA_EH_SPDN_NCQ_OFF;
    // Four bus or timeout errors in 10 minutes justify a lower speed. Unexplained device errors
    // are weaker evidence and need seven.
    if (arg.nr_errors[ATA_ECAT_ATA_BUS] + arg.nr_errors[ATA_ECAT_TOUT_HSM] > 3 ||
        arg.nr_errors[ATA_ECAT_UNK_DEV] > 6)
        verdict |= ATA_EH_SPDN_SPEED_DOWN;
    return verdict;
}

// Records the error and takes at most one slowdown step: NCQ off, lower link speed, lower transfer
// mode, then PIO. Returns ATA_EH_RESET if the step needs a reset to take effect, otherwise 0.
static unsigned int ata_eh_speed_down(ata_device* dev, unsigned int eflags, unsigned int err_mask)
{
    ata_link* link = ata_dev_phys_link(dev);
    int xfer_ok = 0;
    unsigned int verdict, action = 0;

    // Category 0 errors are not recorded, so they can't push useful entries out of the history.
    if (!ata_eh_categorize_error(eflags, err_mask, &xfer_ok))
        return 0;
    ata_ering_record(&dev->ering, eflags, err_mask);
    verdict = ata_eh_speed_down_verdict(dev);

    // Turning NCQ off is tried first and needs no reset, so action stays 0. If the same verdict
    // comes up again, ata_ncq_enabled is false and the steps below get their turn.
    if ((verdict & ATA_EH_SPDN_NCQ_OFF) && ata_ncq_enabled(dev)) {
        dev->flags |= ATA_DFLAG_NCQ_OFF;
        ata_dev_warn(dev, "NCQ disabled due to excessive errors\n");
        goto done;
    }
    if (verdict & ATA_EH_SPDN_SPEED_DOWN) {
        // A return of 0 means that the limit was lowered; the reset then makes the link negotiate
        // again under it. A failure, such as already being at the lowest speed, falls through to
        // the transfer mode.
        if (sata_down_spd_limit(link, 0) == 0) {
            action |= ATA_EH_RESET;
            goto done;
        }
        // spdn_cnt indexes the two-entry tables, so this bound also protects the array access. For
        // a DMA device the first step is a lower DMA mode and the second the limit for 40-wire
        // cables. The count goes up even if the step fails.
        if (dev->spdn_cnt < 2) {
            static const int dma_dnxfer_sel[] = {ATA_DNXFER_DMA, ATA_DNXFER_40C};
            static const int pio_dnxfer_sel[] = {ATA_DNXFER_PIO, ATA_DNXFER_FORCE_PIO0};
            int sel;
            if (dev->xfer_shift != ATA_SHIFT_PIO)
                sel = dma_dnxfer_sel[dev->spdn_cnt];
            else
                sel = pio_dnxfer_sel[dev->spdn_cnt];
            dev->spdn_cnt++;
            if (ata_down_xfermask_limit(dev, sel) == 0) {
                action |= ATA_EH_RESET;
                goto done;
            }
        }
    }
    // PIO is the last resort, after both transfer mode steps are used up. For an ATA disk on SATA
    // it would gain nothing, so it is limited to other cable types and to ATAPI devices.
    if ((verdict & ATA_EH_SPDN_FALLBACK_TO_PIO) && dev->spdn_cnt >= 2 &&
        (link->ap->cbl != ATA_CBL_SATA || dev->class_ == ATA_DEV_ATAPI) && dev->xfer_shift != ATA_SHIFT_PIO) {
        if (ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO) == 0) {
            // Starts the count again so that the PIO table is used from its first entry if errors
            // go on.
            dev->spdn_cnt = 0;
            action |= ATA_EH_RESET;
            goto done;
        }
    }
    return 0;
done:
    // After a step the old errors were made under the old settings, so they are dropped and the
    // new setting starts clean. Only the first, dubious group of verdicts asks to keep them.
    if (!(verdict & ATA_EH_SPDN_KEEP_ERRORS))
        ata_ering_clear(&dev->ering);
    return action;
}

// Works out what went wrong on one link and what to do about it. Causes come from SError, the NCQ
// log and each failed command; the outcome lands in ehc->i as error mask, link actions and
// per-device actions.
static void ata_eh_link_autopsy(ata_link* link)
{
    ata_port* ap = link->ap;
    ata_eh_context* ehc = &link->eh_context;
    ata_device* dev;
    unsigned int all_err_mask = 0, eflags = 0;
    u32 serror;
    int rc;

    if (ehc->i.flags & ATA_EHI_NO_AUTOPSY)
        return;

    rc = sata_scr_read(link, SCR_ERROR, &serror);
    if (rc == 0) {
        ehc->i.serror |= serror;
        ata_eh_analyze_serror(link);
    } else if (rc != -EOPNOTSUPP) {
        // SError exists but can't be read, so the state of the link is unknown: reset it and probe
        // all of its devices. A controller without the register returns -EOPNOTSUPP, which is no
        // error.
        ehc->i.probe_mask |= ATA_ALL_DEVICES;
        ehc->i.action |= ATA_EH_RESET;
        ehc->i.err_mask |= AC_ERR_OTHER;
    }

    // Must run before the loop below, which ORs the link's error mask into each failed command.
    // With tag 5 named by the log, the device error is gone from the link by then and an innocent
    // tag 9 doesn't inherit it.
    ata_eh_analyze_ncq_error(link);

    // AC_ERR_OTHER stands for an unknown cause, so it is dropped as soon as there is a specific
    // one. The loop does the same for each command.
    if (ehc->i.err_mask & ~AC_ERR_OTHER)
        ehc->i.err_mask &= ~AC_ERR_OTHER;
    all_err_mask |= ehc->i.err_mask;

    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
        if (!(qc->flags & ATA_QCFLAG_FAILED) || ata_dev_phys_link(qc->dev) != link)
            continue;
        qc->err_mask |= ehc->i.err_mask;
        ehc->i.action |= ata_eh_analyze_tf(qc, &qc->result_tf);

        // After a transmission error the device's own error bits can't be relied on, so they are
        // removed and the command isn't treated as a media or argument failure.
        if (qc->err_mask & AC_ERR_ATA_BUS)
            qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
        if (qc->err_mask & ~AC_ERR_OTHER)
            qc->err_mask &= ~AC_ERR_OTHER;
        // The sense data describes the failure better than the generic bits. This can leave
        // err_mask at 0, which ata_eh_link_report takes as nothing to report.
        if (qc->flags & ATA_QCFLAG_SENSE_VALID)
            qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_OTHER);

        // Media errors are never retried; I/O always is.
        if (qc->err_mask & AC_ERR_MEDIA) {
            qc->flags &= ~ATA_QCFLAG_RETRY;
        } else if ((qc->flags & ATA_QCFLAG_IO) ||
                   (!(qc->err_mask & AC_ERR_INVALID) && qc->err_mask != AC_ERR_DEV)) {
            qc->flags |= ATA_QCFLAG_RETRY;
        }
        // If commands of several devices failed, the one with the highest tag decides which device
        // gets the per-device actions and the speed-down below.
        ehc->i.dev = qc->dev;
        all_err_mask |= qc->err_mask;
        if (qc->flags & ATA_QCFLAG_IO)
            eflags |= ATA_EFLAG_IS_IO;
    }

    // A frozen port, protocol violation or timeout can only be cleared by a reset. A lesser error
    // asks for the device to be identified again, except when only special commands failed with a
    // plain device error, which is an ordinary refusal.
    if ((ap->pflags & ATA_PFLAG_FROZEN) || (all_err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT)))
        ehc->i.action |= ATA_EH_RESET;
    else if (((eflags & ATA_EFLAG_IS_IO) && all_err_mask) ||
             (!(eflags & ATA_EFLAG_IS_IO) && (all_err_mask & ~AC_ERR_DEV)))
        ehc->i.action |= ATA_EH_REVALIDATE;

    // Moves actions such as revalidation from the link to the offending device, so that its
    // neighbour on the same link is left alone. Without a known device they stay on the link and
    // apply to all of its devices.
    if (ehc->i.dev) {
        ehc->i.dev_action[ehc->i.dev->devno] |= ehc->i.action & ATA_EH_PERDEV_MASK;
        ehc->i.action &= ~ATA_EH_PERDEV_MASK;
    }

    // A timeout behind a port multiplier may have its cause in the host link, so it is noted there
    // too.
    if ((all_err_mask & AC_ERR_TIMEOUT) && !ata_is_host_link(link))
        ap->link.eh_context.i.err_mask |= AC_ERR_TIMEOUT;

    // Without a failed command, a link error can still be charged to a device if the link can hold
    // only one and it is enabled.
    dev = ehc->i.dev;
    if (!dev && (ata_link_max_devices(link) == 1 && ata_dev_enabled(link->device)))
        dev = link->device;
    if (dev) {
        // ata_set_mode sets this flag on a device whose mode differs from the saved one. Passing
        // it on makes ata_eh_speed_down react after fewer errors.
        if (dev->flags & ATA_DFLAG_DUBIOUS_XFER)
            eflags |= ATA_EFLAG_DUBIOUS_XFER;
        ehc->i.action |= ata_eh_speed_down(dev, eflags, all_err_mask);
    }
}

// Runs the autopsy on all links and merges the results of a slave link into the host link, which
// then stands for both during recovery.
extern "C" void ata_eh_autopsy(ata_port* ap)
{
    ata_link* link;
    ata_for_each_link(link, ap, EDGE)
        ata_eh_link_autopsy(link);

    if (ap->slave_link) {
        ata_eh_context* mehc = &ap->link.eh_context;
        ata_eh_context* sehc = &ap->slave_link->eh_context;
        // The slave's autopsy has to obey the same control flags as the master's, so they are
        // copied before it runs.
        sehc->i.flags |= mehc->i.flags & ATA_EHI_TO_SLAVE_MASK;
        ata_eh_link_autopsy(ap->slave_link);
        // The slave's actions move to the master, which carries them out for both. The copying
        // must come before ata_eh_done, which clears them on the slave.
        ata_eh_about_to_do(ap->slave_link, nullptr, ATA_EH_ALL_ACTIONS);
        mehc->i.action |= sehc->i.action;
        mehc->i.dev_action[1] |= sehc->i.dev_action[1];
        mehc->i.flags |= sehc->i.flags;
        ata_eh_done(ap->slave_link, nullptr, ATA_EH_ALL_ACTIONS);
    }
    // With a port multiplier the EDGE walk above covers the fan-out links and leaves out the host
    // link. It goes last so that timeouts passed up from the fan-out links are already in its
    // mask.
    if (sata_pmp_attached(ap))
        ata_eh_link_autopsy(&ap->link);
}

// ---- Reporting ------------------------------------------------------------------------

struct ata_cmd_name {
    u8 command;
    const char* text;
};

// Names for the report, searched linearly. If two constants had the same opcode, the earlier row
// would win.
static constexpr ata_cmd_name cmd_descr[] = {
    {ATA_CMD_DEV_RESET, "DEVICE RESET"},
    {ATA_CMD_CHK_POWER, "CHECK POWER MODE"},
    {ATA_CMD_STANDBY, "STANDBY"},
    {ATA_CMD_IDLE, "IDLE"},
    {ATA_CMD_EDD, "EXECUTE DEVICE DIAGNOSTIC"},
    {ATA_CMD_DOWNLOAD_MICRO, "DOWNLOAD MICROCODE"},
    {ATA_CMD_NOP, "NOP"},
    {ATA_CMD_FLUSH, "FLUSH CACHE"},
    {ATA_CMD_FLUSH_EXT, "FLUSH CACHE EXT"},
    {ATA_CMD_ID_ATA, "IDENTIFY DEVICE"},
    {ATA_CMD_ID_ATAPI, "IDENTIFY PACKET DEVICE"},
    {ATA_CMD_SERVICE, "SERVICE"},
    {ATA_CMD_READ, "READ DMA"},
    {ATA_CMD_READ_EXT, "READ DMA EXT"},
    {ATA_CMD_READ_QUEUED, "READ DMA QUEUED"},
    {ATA_CMD_READ_STREAM_EXT, "READ STREAM EXT"},
    {ATA_CMD_READ_STREAM_DMA_EXT, "READ STREAM DMA EXT"},
    {ATA_CMD_WRITE, "WRITE DMA"},
    {ATA_CMD_WRITE_EXT, "WRITE DMA EXT"},
    {ATA_CMD_WRITE_QUEUED, "WRITE DMA QUEUED EXT"},
    {ATA_CMD_WRITE_STREAM_EXT, "WRITE STREAM EXT"},
    {ATA_CMD_WRITE_STREAM_DMA_EXT, "WRITE STREAM DMA EXT"},
    {ATA_CMD_WRITE_FUA_EXT, "WRITE DMA FUA EXT"},
    {ATA_CMD_WRITE_QUEUED_FUA_EXT, "WRITE DMA QUEUED FUA EXT"},
    {ATA_CMD_FPDMA_READ, "READ FPDMA QUEUED"},
    {ATA_CMD_FPDMA_WRITE, "WRITE FPDMA QUEUED"},
    {ATA_CMD_PIO_READ, "READ SECTOR(S)"},
    {ATA_CMD_PIO_READ_EXT, "READ SECTOR(S) EXT"},
    {ATA_CMD_PIO_WRITE, "WRITE SECTOR(S)"},
    {ATA_CMD_PIO_WRITE_EXT, "WRITE SECTOR(S) EXT"},
    {ATA_CMD_READ_MULTI, "READ MULTIPLE"},
    {ATA_CMD_READ_MULTI_EXT, "READ MULTIPLE EXT"},
    {ATA_CMD_WRITE_MULTI, "WRITE MULTIPLE"},
    {ATA_CMD_WRITE_MULTI_EXT, "WRITE MULTIPLE EXT"},
    {ATA_CMD_WRITE_MULTI_FUA_EXT, "WRITE MULTIPLE FUA EXT"},
    {ATA_CMD_SET_FEATURES, "SET FEATURES"},
    {ATA_CMD_SET_MULTI, "SET MULTIPLE MODE"},
    {ATA_CMD_VERIFY, "READ VERIFY SECTOR(S)"},
    {ATA_CMD_VERIFY_EXT, "READ VERIFY SECTOR(S) EXT"},
    {ATA_CMD_WRITE_UNCORR_EXT, "WRITE UNCORRECTABLE EXT"},
    {ATA_CMD_STANDBYNOW1, "STANDBY IMMEDIATE"},
    {ATA_CMD_IDLEIMMEDIATE, "IDLE IMMEDIATE"},
    {ATA_CMD_SLEEP, "SLEEP"},
    {ATA_CMD_INIT_DEV_PARAMS, "INITIALIZE DEVICE PARAMETERS"},
    {ATA_CMD_READ_NATIVE_MAX, "READ NATIVE MAX ADDRESS"},
    {ATA_CMD_READ_NATIVE_MAX_EXT, "READ NATIVE MAX ADDRESS EXT"},
    {ATA_CMD_SET_MAX, "SET MAX ADDRESS"},
    {ATA_CMD_SET_MAX_EXT, "SET MAX ADDRESS EXT"},
    {ATA_CMD_READ_LOG_EXT, "READ LOG EXT"},
    {ATA_CMD_WRITE_LOG_EXT, "WRITE LOG EXT"},
    {ATA_CMD_READ_LOG_DMA_EXT, "READ LOG DMA EXT"},
    {ATA_CMD_WRITE_LOG_DMA_EXT, "WRITE LOG DMA EXT"},
    {ATA_CMD_TRUSTED_RCV, "TRUSTED RECEIVE"},
    {ATA_CMD_TRUSTED_RCV_DMA, "TRUSTED RECEIVE DMA"},
    {ATA_CMD_TRUSTED_SND, "TRUSTED SEND"},
    {ATA_CMD_TRUSTED_SND_DMA, "TRUSTED SEND DMA"},
    {ATA_CMD_PMP_READ, "READ BUFFER"},
    {ATA_CMD_PMP_WRITE, "WRITE BUFFER"},
    {ATA_CMD_CONF_OVERLAY, "DEVICE CONFIGURATION OVERLAY"},
    {ATA_CMD_SEC_SET_PASS, "SECURITY SET PASSWORD"},
    {ATA_CMD_SEC_UNLOCK, "SECURITY UNLOCK"},
    {ATA_CMD_SEC_ERASE_PREP, "SECURITY ERASE PREPARE"},
    {ATA_CMD_SEC_ERASE_UNIT, "SECURITY ERASE UNIT"},
    {ATA_CMD_SEC_FREEZE_LOCK, "SECURITY FREEZE LOCK"},
    {ATA_CMD_SEC_DISABLE_PASS, "SECURITY DISABLE PASSWORD"},
    {ATA_CMD_CONFIG_STREAM, "CONFIGURE STREAM"},
    {ATA_CMD_SMART, "SMART"},
    {ATA_CMD_MEDIA_LOCK, "DOOR LOCK"},
    {ATA_CMD_MEDIA_UNLOCK, "DOOR UNLOCK"},
    {ATA_CMD_DSM, "DATA SET MANAGEMENT"},
    {ATA_CMD_CHK_MED_CRD_TYP, "CHECK MEDIA CARD TYPE"},
    {ATA_CMD_CFA_REQ_EXT_ERR, "CFA REQUEST EXTENDED ERROR"},
    {ATA_CMD_CFA_WRITE_NE, "CFA WRITE SECTORS WITHOUT ERASE"},
    {ATA_CMD_CFA_TRANS_SECT, "CFA TRANSLATE SECTOR"},
    {ATA_CMD_CFA_ERASE, "CFA ERASE SECTORS"},
    {ATA_CMD_CFA_WRITE_MULT_NE, "CFA WRITE MULTIPLE WITHOUT ERASE"},
    {ATA_CMD_READ_LONG, "READ LONG (with retries)"},
    {ATA_CMD_READ_LONG_ONCE, "READ LONG (without retries)"},
    {ATA_CMD_WRITE_LONG, "WRITE LONG (with retries)"},
    {ATA_CMD_WRITE_LONG_ONCE, "WRITE LONG (without retries)"},
    {ATA_CMD_RESTORE, "RECALIBRATE"},
};
// Ties the table to a fixed number of rows, so a row added or lost stops the build until the count
// is updated on purpose.
static_assert(ARRAY_SIZE(cmd_descr) == 81);

// Returns a static string, or nullptr for an unlisted opcode, so callers must check before
// printing.
extern "C" const char* ata_get_cmd_descript(u8 command)
{
    for (const ata_cmd_name& c : cmd_descr)
        if (c.command == command)
            return c.text;
    return nullptr;
}

// Names one cause for a mask that may hold several bits. The order of the tests is the priority: a
// mask with both AC_ERR_HSM and AC_ERR_DEV reads as "HSM violation", since the device error is
// probably a consequence.
static const char* ata_err_string(unsigned int err_mask)
{
    if (err_mask & AC_ERR_HOST_BUS)
        return "host bus error";
    if (err_mask & AC_ERR_ATA_BUS)
        return "ATA bus error";
    if (err_mask & AC_ERR_TIMEOUT)
        return "timeout";
    if (err_mask & AC_ERR_HSM)
        return "HSM violation";
    if (err_mask & AC_ERR_SYSTEM)
        return "internal error";
    if (err_mask & AC_ERR_MEDIA)
        return "media error";
    if (err_mask & AC_ERR_INVALID)
        return "invalid argument";
    if (err_mask & AC_ERR_DEV)
        return "device error";
    return "unknown error";
}

// Prints the exception of one link in two passes: the first decides whether there is anything
// worth printing, the second prints each failed command with the registers sent and returned.
static void ata_eh_link_report(ata_link* link)
{
    ata_port* ap = link->ap;
    ata_eh_context* ehc = &link->eh_context;
    const char* frozen;
    // Room for a space, the letter t and three digits; snprintf cuts off anything longer.
    char tries_buf[6] = "";
    int nr_failed = 0;

    if (ehc->i.flags & ATA_EHI_QUIET)
        return;
    const char* desc = ehc->i.desc_len ? ehc->i.desc : nullptr;

    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
        // A quiet command stays silent only if a device error is all that happened. Any further
        // bit, such as a timeout, makes it count after all.
        if (!(qc->flags & ATA_QCFLAG_FAILED) || ata_dev_phys_link(qc->dev) != link ||
            ((qc->flags & ATA_QCFLAG_QUIET) && qc->err_mask == AC_ERR_DEV))
            continue;
        // The sense data explains this failure fully and goes up with the SCSI command, so a
        // kernel message would add nothing.
        if ((qc->flags & ATA_QCFLAG_SENSE_VALID) && !qc->err_mask)
            continue;
        nr_failed++;
    }
    if (!nr_failed && !ehc->i.err_mask)
        return;

    frozen = "";
    if (ap->pflags & ATA_PFLAG_FROZEN)
        frozen = " frozen";
    // The suffix shows up once at least one try has been used; with 4 tries left it reads " t4".
    if (ap->eh_tries < ATA_EH_MAX_TRIES)
        snprintf(tries_buf, sizeof(tries_buf), " t%d", ap->eh_tries);

    if (ehc->i.dev) {
        ata_dev_err(ehc->i.dev, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ehc->i.err_mask,
                    link->sactive, ehc->i.serror, ehc->i.action, frozen, tries_buf);
        if (desc)
            ata_dev_err(ehc->i.dev, "%s\n", desc);
    } else {
        ata_link_err(link, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ehc->i.err_mask,
                     link->sactive, ehc->i.serror, ehc->i.action, frozen, tries_buf);
        if (desc)
            ata_link_err(link, "%s\n", desc);
    }

    if (ehc->i.serror) {
        const u32 s = ehc->i.serror;
        ata_link_err(link, "SError: { %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s}\n",
                     s & SERR_DATA_RECOVERED ? "RecovData " : "", s & SERR_COMM_RECOVERED ? "RecovComm " : "",
                     s & SERR_DATA ? "UnrecovData " : "", s & SERR_PERSISTENT ? "Persist " : "",
                     s & SERR_PROTOCOL ? "Proto " : "", s & SERR_INTERNAL ? "HostInt " : "",
                     s & SERR_PHYRDY_CHG ? "PHYRdyChg " : "", s & SERR_PHY_INT_ERR ? "PHYInt " : "",
                     s & SERR_COMM_WAKE ? "CommWake " : "", s & SERR_10B_8B_ERR ? "10B8B " : "",
                     s & SERR_DISPARITY ? "Dispar " : "", s & SERR_CRC ? "BadCRC " : "",
                     s & SERR_HANDSHAKE ? "Handshk " : "", s & SERR_LINK_SEQ_ERR ? "LinkSeq " : "",
                     s & SERR_TRANS_ST_ERROR ? "TrStaTrns " : "", s & SERR_UNRECOG_FIS ? "UnrecFIS " : "",
                     s & SERR_DEV_XCHG ? "DevExch " : "");
    }

    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
        ata_taskfile* cmd = &qc->tf;
        ata_taskfile* res = &qc->result_tf;
        char data_buf[20] = "";
        char cdb_buf[70] = "";
        if (!(qc->flags & ATA_QCFLAG_FAILED) || ata_dev_phys_link(qc->dev) != link || !qc->err_mask)
            continue;
        if (qc->dma_dir != DMA_NONE) {
            static const char* const dma_str[] = {"bidi", "out", "in"};
            // Indexed by the protocol constant, and dma_str by the transfer direction, so both
            // depend on the order of those enums. Entry 0 is a null pointer for an unknown
            // protocol, and DMA_NONE, which lies outside dma_str, is filtered out above.
            static const char* const prot_str[] = {nullptr, "", "pio", "dma", "ncq", "", "pio", "dma"};
            snprintf(data_buf, sizeof(data_buf), " %s %u %s", prot_str[qc->tf.protocol], qc->nbytes,
                     dma_str[qc->dma_dir]);
        }
        if (ata_is_atapi(qc->tf.protocol)) {
            if (qc->scsicmd)
                scsi_print_command(qc->scsicmd);
            else
                snprintf(cdb_buf, sizeof(cdb_buf),
                         "cdb %02x %02x %02x %02x %02x %02x %02x %02x  "
                         "%02x %02x %02x %02x %02x %02x %02x %02x\n         ",
                         qc->cdb[0], qc->cdb[1], qc->cdb[2], qc->cdb[3], qc->cdb[4], qc->cdb[5], qc->cdb[6],
                         qc->cdb[7], qc->cdb[8], qc->cdb[9], qc->cdb[10], qc->cdb[11], qc->cdb[12],
                         qc->cdb[13], qc->cdb[14], qc->cdb[15]);
        } else {
            const char* descr = ata_get_cmd_descript(cmd->command);
            if (descr)
                ata_dev_err(qc->dev, "failed command: %s\n", descr);
        }
        ata_dev_err(qc->dev,
                    "cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d%s\n         %s"
                    "res %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)%s\n",
                    cmd->command, cmd->feature, cmd->nsect, cmd->lbal, cmd->lbam, cmd->lbah, cmd->hob_feature,
                    cmd->hob_nsect, cmd->hob_lbal, cmd->hob_lbam, cmd->hob_lbah, cmd->device, qc->tag, data_buf,
                    cdb_buf, res->command, res->feature, res->nsect, res->lbal, res->lbam, res->lbah,
                    res->hob_feature, res->hob_nsect, res->hob_lbal, res->hob_lbam, res->hob_lbah, res->device,
                    qc->err_mask, ata_err_string(qc->err_mask), qc->err_mask & AC_ERR_NCQ ? " <F>" : "");
        // While the device is busy the other status bits have no meaning, so Busy is printed
        // alone.
        if (res->command & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)) {
            if (res->command & ATA_BUSY)
                ata_dev_err(qc->dev, "status: { Busy }\n");
            else
                ata_dev_err(qc->dev, "status: { %s%s%s%s}\n", res->command & ATA_DRDY ? "DRDY " : "",
                            res->command & ATA_DF ? "DF " : "", res->command & ATA_DRQ ? "DRQ " : "",
                            res->command & ATA_ERR ? "ERR " : "");
        }
        // For packet commands the error register holds the sense key in its upper bits, so naming
        // them as ATA error bits would mislead.
        if (cmd->command != ATA_CMD_PACKET &&
            (res->feature & (ATA_ICRC | ATA_UNC | ATA_IDNF | ATA_ABORTED)))
            ata_dev_err(qc->dev, "error: { %s%s%s%s}\n", res->feature & ATA_ICRC ? "ICRC " : "",
                        res->feature & ATA_UNC ? "UNC " : "", res->feature & ATA_IDNF ? "IDNF " : "",
                        res->feature & ATA_ABORTED ? "ABRT " : "");
    }
}

// Prints the host link before the fan-out links, since a problem there often explains the ones
// behind it.
extern "C" void ata_eh_report(ata_port* ap)
{
    ata_link* link;
    ata_for_each_link(link, ap, HOST_FIRST)
        ata_eh_link_report(link);
}

// ---- Link reset -----------------------------------------------------------------------

static int ata_do_reset(ata_link* link, ata_reset_fn_t reset, unsigned int* classes, unsigned long deadline,
                        bool clear_classes)
{
    // The caller passes false for the slave link: it shares the classes array with the master,
    // whose result from the reset just done must survive.
    if (clear_classes) {
        ata_device* dev;
        ata_for_each_dev(dev, link, ALL)
            classes[dev->devno] = ATA_DEV_UNKNOWN;
    }
    return reset(link, classes, deadline);
}

// Tells whether a hard reset must be followed by a soft reset to classify the device. That is so
// if the hard reset returned -EAGAIN, or on a host link that may have a port multiplier behind it.
static bool ata_eh_followup_srst_needed(ata_link* link, int rc)
{
    if ((link->flags & ATA_LFLAG_NO_SRST) || ata_link_offline(link))
        return false;
    if (rc == -EAGAIN)
        return true;
    if (sata_pmp_supported(link->ap) && ata_is_host_link(link))
        return true;
    return false;
}

// Resets a link and its slave, with retries, and fills ehc->classes with the device types found.
// Returns 0 on success or if there is nothing to reset, -ERESTART if the multiplier above must be
// reset, or another negative errno. A nonzero classify makes an online but unidentified device a
// reason to retry.
extern "C" int ata_eh_reset(ata_link* link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                            ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
    ata_port* ap = link->ap;
    ata_link* slave = ap->slave_link;
    ata_eh_context* ehc = &link->eh_context;
    ata_eh_context* sehc = slave ? &slave->eh_context : nullptr;
    unsigned int* classes = ehc->classes;
    const unsigned int lflags = link->flags;
    const int verbose = !(ehc->i.flags & ATA_EHI_QUIET);
    int max_tries = 0, try_ = 0;
    ata_link* failed_link;
    ata_device* dev;
    unsigned long deadline, now;
    ata_reset_fn_t reset;
    unsigned long flags;
    u32 sstatus;
    int nr_unknown, rc;

    // The table gives the timeout of each attempt in milliseconds and ends with ULONG_MAX, so four
    // entries make max_tries 4. The sentinel is never used as a timeout, because the fail path
    // leaves once try_ reaches max_tries.
    while (ata_eh_reset_timeouts[max_tries] != ULONG_MAX)
        max_tries++;
    if (link->flags & ATA_LFLAG_RST_ONCE)
        max_tries = 1;
    if (link->flags & ATA_LFLAG_NO_HRST)
        hardreset = nullptr;
    if (link->flags & ATA_LFLAG_NO_SRST)
        softreset = nullptr;

    // If this recovery has already reset the link, the device gets the cool-down time first; a
    // reset right after the last would hit it while it is still starting up.
    if (ehc->i.flags & ATA_EHI_DID_RESET) {
        now = jiffies;
        WARN_ON(time_after(ehc->last_reset, now));
        deadline = ata_deadline(ehc->last_reset, ATA_EH_RESET_COOL_DOWN);
        if (time_before(now, deadline))
            schedule_timeout_uninterruptible(deadline - now);
    }

    spin_lock_irqsave(ap->lock, flags);
    ap->pflags |= ATA_PFLAG_RESETTING;
    spin_unlock_irqrestore(ap->lock, flags);

    ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);

    // The reset can put devices back to their slowest mode, so the controller timing is lowered to
    // match before anything talks to them. ata_set_mode raises it again later.
    ata_for_each_dev(dev, link, ALL) {
        dev->pio_mode = XFER_PIO_0;
        dev->dma_mode = 0xff;
        if (ap->ops->set_piomode)
            ap->ops->set_piomode(ap, dev);
    }

    reset = nullptr;
    ehc->i.action &= ~ATA_EH_RESET;
    // Hard reset is preferred when both methods exist. With neither, reset stays null and the code
    // below only assumes a device type.
    if (hardreset) {
        reset = hardreset;
        ehc->i.action |= ATA_EH_HARDRESET;
    } else if (softreset) {
        reset = softreset;
        ehc->i.action |= ATA_EH_SOFTRESET;
    }

    if (prereset) {
        deadline = ata_deadline(jiffies, ATA_EH_PRERESET_TIMEOUT);
        // prereset may change the action in its link's context, for instance to cancel the reset.
        // The slave therefore starts with the master's action and its result is merged back
        // afterwards.
        if (slave) {
            sehc->i.action &= ~ATA_EH_RESET;
            sehc->i.action |= ehc->i.action;
        }
        rc = prereset(link, deadline);
        // -ENOENT means that the port side is disabled. The pair counts as disabled only if both
        // say so: with -ENOENT from the master and 0 from the slave, rc becomes 0 and the reset
        // goes on.
        if (slave && (rc == 0 || rc == -ENOENT)) {
            const int tmp = prereset(slave, deadline);
            if (tmp != -ENOENT)
                rc = tmp;
            ehc->i.action |= sehc->i.action;
        }
        if (rc) {
            if (rc == -ENOENT) {
                ata_link_dbg(link, "port disabled--ignoring\n");
                ehc->i.action &= ~ATA_EH_RESET;
                ata_for_each_dev(dev, link, ALL)
                    classes[dev->devno] = ATA_DEV_NONE;
                rc = 0;
            } else {
                ata_link_err(link, "prereset failed (errno=%d)\n", rc);
            }
            goto out;
        }
        // prereset cleared the reset request, so there is nothing to do. The port must still be
        // thawed, or it would stay frozen with no reset coming to release it.
        if (reset && !(ehc->i.action & ATA_EH_RESET)) {
            ata_for_each_dev(dev, link, ALL)
                classes[dev->devno] = ATA_DEV_NONE;
            if ((ap->pflags & ATA_PFLAG_FROZEN) && ata_is_host_link(link))
                ata_eh_thaw_port(ap);
            rc = 0;
            goto out;
        }
    }

retry:
    // Keeps interrupts caused by the reset from being taken for new errors. Only the host link
    // controls the port, so resetting a fan-out link leaves the port running for its siblings.
    if (ata_is_host_link(link))
        ata_eh_freeze_port(ap);
    // The index moves on at once, so from here on try_ is the number of attempts started,
    // including this one.
    deadline = ata_deadline(jiffies, ata_eh_reset_timeouts[try_++]);

    if (reset) {
        if (verbose)
            ata_link_info(link, "%s resetting link\n", reset == softreset ? "soft" : "hard");
        ehc->last_reset = jiffies;
        if (reset == hardreset)
            ehc->i.flags |= ATA_EHI_DID_HARDRESET;
        else
            ehc->i.flags |= ATA_EHI_DID_SOFTRESET;

        rc = ata_do_reset(link, reset, classes, deadline, true);
        // -EAGAIN isn't a failure: the reset worked, but a soft reset must follow to classify the
        // device.
        if (rc && rc != -EAGAIN) {
            failed_link = link;
            goto fail;
        }
        if (slave && reset == hardreset) {
            if (verbose)
                ata_link_info(slave, "hard resetting link\n");
            ata_eh_about_to_do(slave, nullptr, ATA_EH_RESET);
            // Shares the deadline and classes of the master. An -EAGAIN from either link leads to
            // the one follow-up soft reset, which is issued through the master.
            const int tmp = ata_do_reset(slave, reset, classes, deadline, false);
            switch (tmp) {
            case -EAGAIN:
                rc = -EAGAIN;
                break;
            case 0:
                break;
            default:
                failed_link = slave;
                rc = tmp;
                goto fail;
            }
        }
        if (reset == hardreset && ata_eh_followup_srst_needed(link, rc)) {
            reset = softreset;
            if (!reset) {
                ata_link_err(link, "follow-up softreset required but no softreset available\n");
                failed_link = link;
                rc = -EINVAL;
                goto fail;
            }
            ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
            rc = ata_do_reset(link, reset, classes, deadline, true);
            if (rc) {
                failed_link = link;
                goto fail;
            }
        }
    } else {
        if (verbose)
            ata_link_info(link, "no reset method available, skipping reset\n");
        // Without a reset there is no signature to classify by, so an ATA disk is assumed unless
        // the link flags already name a class.
        if (!(lflags & ATA_LFLAG_ASSUME_CLASS))
            link->flags |= ATA_LFLAG_ASSUME_ATA;
    }

    ata_for_each_dev(dev, link, ALL) {
        dev->pio_mode = XFER_PIO_0;
        // A reset wakes a sleeping device, so the flag must go or later commands would treat it as
        // still asleep. This is done even for an offline link.
        dev->flags &= ~ATA_DFLAG_SLEEPING;
        if (ata_phys_link_offline(ata_dev_phys_link(dev)))
            continue;
        if (link->flags & ATA_LFLAG_ASSUME_ATA)
            classes[dev->devno] = ATA_DEV_ATA;
        else if (link->flags & ATA_LFLAG_ASSUME_SEMB)
            classes[dev->devno] = ATA_DEV_SEMB_UNSUP;
    }

    // Bits 4 to 7 of SStatus hold the negotiated speed: 0x123 gives 2, the second generation at 3
    // Gbps.
    if (sata_scr_read(link, SCR_STATUS, &sstatus) == 0)
        link->sata_spd = (sstatus >> 4) & 0xf;
    if (slave && sata_scr_read(slave, SCR_STATUS, &sstatus) == 0)
        slave->sata_spd = (sstatus >> 4) & 0xf;

    // Thawed before postreset, so that postreset finds a port that can work normally again.
    if (ata_is_host_link(link))
        ata_eh_thaw_port(ap);

    if (postreset) {
        postreset(link, classes);
        if (slave)
            postreset(slave, classes);
    }

    // Errors recorded while the reset was running are most likely caused by it and are dropped,
    // together with the pending flag. A device plugged or pulled in that time isn't missed,
    // because the loop below compares link state with the classes afterwards.
    spin_lock_irqsave(link->ap->lock, flags);
    memset(&link->eh_info, 0, sizeof(link->eh_info));
    if (slave)
        memset(&slave->eh_info, 0, sizeof(link->eh_info));
    ap->pflags &= ~ATA_PFLAG_EH_PENDING;
    spin_unlock_irqrestore(link->ap->lock, flags);

    if (ap->pflags & ATA_PFLAG_FROZEN)
        ata_eh_thaw_port(ap);

    // Settles every class that doesn't fit the link state to NONE, so that no UNKNOWN reaches the
    // identify step. Only a device that is online yet unidentified counts for a retry; one whose
    // link status can't be read may simply be absent.
    nr_unknown = 0;
    ata_for_each_dev(dev, link, ALL) {
        if (ata_phys_link_online(ata_dev_phys_link(dev))) {
            if (classes[dev->devno] == ATA_DEV_UNKNOWN) {
                ata_dev_dbg(dev, "link online but device misclassified\n");
                classes[dev->devno] = ATA_DEV_NONE;
                nr_unknown++;
            }
        } else if (ata_phys_link_offline(ata_dev_phys_link(dev))) {
            if (ata_class_enabled(classes[dev->devno]))
                ata_dev_dbg(dev, "link offline, clearing class %d to NONE\n", classes[dev->devno]);
            classes[dev->devno] = ATA_DEV_NONE;
        } else if (classes[dev->devno] == ATA_DEV_UNKNOWN) {
            ata_dev_dbg(dev, "link status unknown, clearing UNKNOWN to NONE\n");
            classes[dev->devno] = ATA_DEV_NONE;
        }
    }
    if (classify && nr_unknown) {
        // The last attempt accepts the result with a warning instead of failing the whole link
        // over one unclear device.
        if (try_ < max_tries) {
            ata_link_warn(link, "link online but %d devices misclassified, retrying\n", nr_unknown);
            failed_link = link;
            rc = -EAGAIN;
            goto fail;
        }
        ata_link_warn(link, "link online but %d devices misclassified, device detection might fail\n",
                      nr_unknown);
    }

    ata_eh_done(link, nullptr, ATA_EH_RESET);
    if (slave)
        ata_eh_done(slave, nullptr, ATA_EH_RESET);
    ehc->last_reset = jiffies;
    // Whatever answers now may be another device, or the same one with its settings lost, so it
    // has to be identified again.
    ehc->i.action |= ATA_EH_REVALIDATE;
    // The reset undoes the power management setup. UNKNOWN makes ata_eh_recover see a difference
    // from target_lpm_policy and apply the policy again.
    link->lpm_policy = ATA_LPM_UNKNOWN;
    rc = 0;
out:
    ehc->i.flags &= ~ATA_EHI_HOTPLUGGED;
    if (slave)
        sehc->i.flags &= ~ATA_EHI_HOTPLUGGED;
    spin_lock_irqsave(ap->lock, flags);
    ap->pflags &= ~ATA_PFLAG_RESETTING;
    spin_unlock_irqrestore(ap->lock, flags);
    return rc;

fail:
    // A fan-out link whose SStatus is unreadable needs its multiplier reset.
    if (!ata_is_host_link(link) && sata_scr_read(link, SCR_STATUS, &sstatus))
        rc = -ERESTART;
    // Out of attempts. The port is thawed before leaving so that it isn't left frozen for good.
    if (try_ >= max_tries) {
        if (ata_is_host_link(link))
            ata_eh_thaw_port(ap);
        goto out;
    }
    now = jiffies;
    // Waits out the rest of this attempt's time, as the device may need it to settle; 4200 ms left
    // is shown as 5 secs. EH ownership is released for the sleep so that other ports of the host
    // can recover meanwhile.
    if (time_before(now, deadline)) {
        const unsigned long delta = deadline - now;
        ata_link_warn(failed_link, "reset failed (errno=%d), retrying in %u secs\n", rc,
                      DIV_ROUND_UP(jiffies_to_msecs(delta), 1000));
        ata_eh_release(ap);
        schedule_timeout_uninterruptible(delta);
        ata_eh_acquire(ap);
    }
    // Retrying this link can't help while the multiplier above it doesn't answer, so the error
    // goes back to the caller.
    if (rc == -ERESTART) {
        if (ata_is_host_link(link))
            ata_eh_thaw_port(ap);
        goto out;
    }
    // With four attempts this is true after the third has failed, so the last one runs at a lower
    // speed on both links. -EPIPE from the reset method asks for that sooner, on the failing link
    // alone.
    if (try_ == max_tries - 1) {
        sata_down_spd_limit(link, 0);
        if (slave)
            sata_down_spd_limit(slave, 0);
    } else if (rc == -EPIPE) {
        sata_down_spd_limit(failed_link, 0);
    }
    // A follow-up may have left reset pointing to softreset; a new attempt begins with the hard
    // reset again.
    if (hardreset)
        reset = hardreset;
    goto retry;
}

// ---- Recovery -------------------------------------------------------------------------

extern "C" int ata_link_nr_enabled(ata_link* link)
{
    int cnt = 0;
    ata_device* dev;
    ata_for_each_dev(dev, link, ENABLED)
        cnt++;
    return cnt;
}

// Counts the slots with no known device. ata_eh_recover passes the result as classify, so a reset
// insists on identification only if there is something new to find.
static int ata_link_nr_vacant(ata_link* link)
{
    int cnt = 0;
    ata_device* dev;
    ata_for_each_dev(dev, link, ALL)
        if (dev->class_ == ATA_DEV_UNKNOWN)
            cnt++;
    return cnt;
}

// Decides whether the link needs no recovery at all. A frozen port, an enabled device, a reset
// still to be done, or a newly classified device in an empty slot each call for it.
static bool ata_eh_skip_recovery(ata_link* link)
{
    ata_port* ap = link->ap;
    ata_eh_context* ehc = &link->eh_context;
    ata_device* dev;
    if (link->flags & ATA_LFLAG_DISABLED)
        return true;
    if (ehc->i.flags & ATA_EHI_NO_RECOVERY)
        return true;
    if ((ap->pflags & ATA_PFLAG_FROZEN) || ata_link_nr_enabled(link))
        return false;
    if ((ehc->i.action & ATA_EH_RESET) && !(ehc->i.flags & ATA_EHI_DID_RESET))
        return false;
    ata_for_each_dev(dev, link, ALL) {
        if (dev->class_ == ATA_DEV_UNKNOWN && ehc->classes[dev->devno] != ATA_DEV_NONE)
            return false;
    }
    return true;
}

// Counts the history entries within the probe interval. As in speed_down_verdict_cb, the walk ends
// at the first entry that is too old, and min keeps the subtraction from wrapping shortly after
// boot.
static int ata_count_probe_trials_cb(ata_ering_entry* ent, void* void_arg)
{
    u64 interval = msecs_to_jiffies(ATA_EH_PROBE_TRIAL_INTERVAL);
    u64 now = get_jiffies_64();
    int* trials = (int*)void_arg;
    if ((ent->eflags & ATA_EFLAG_OLD_ER) || ent->timestamp < now - min(now, interval))
        return -1;
    (*trials)++;
    return 0;
}

// Takes a device out of use. Does nothing if it is already disabled, which matters because the
// class is incremented below.
extern "C" void ata_dev_disable(ata_device* dev)
{
    if (!ata_dev_enabled(dev))
        return;
    if (ata_msg_drv(dev->link->ap))
        ata_dev_warn(dev, "disabled\n");
    ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO0 | ATA_DNXFER_QUIET);
    // Each enabled class is directly followed by its unsupported counterpart, so ATA_DEV_ATA
    // becomes ATA_DEV_ATA_UNSUP. A second increment would turn it into a different, enabled class,
    // hence the test at the top.
    dev->class_++;
    // Errors of the old device must not count against a new one.
    ata_ering_clear(&dev->ering);
}

// Disables the device and has its SCSI device removed by the hotplug work. Pending actions and
// saved modes go too, so that a later device in the same slot doesn't inherit them.
extern "C" void ata_eh_detach_dev(ata_device* dev)
{
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    ata_eh_context* ehc = &link->eh_context;
    unsigned long flags;

    ata_dev_disable(dev);
    spin_lock_irqsave(ap->lock, flags);
    dev->flags &= ~ATA_DFLAG_DETACH;
    if (ata_scsi_offline_dev(dev)) {
        dev->flags |= ATA_DFLAG_DETACHED;
        ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
    }
    // Cleared both in eh_info, where new requests arrive, and in the context being worked on; a
    // request left in either would be carried out on a device that is gone.
    ata_eh_clear_action(link, dev, &link->eh_info, ATA_EH_PERDEV_MASK);
    ata_eh_clear_action(link, dev, &link->eh_context.i, ATA_EH_PERDEV_MASK);
    ehc->saved_xfer_mode[dev->devno] = 0;
    ehc->saved_ncq_enabled &= ~(1u << dev->devno);
    spin_unlock_irqrestore(ap->lock, flags);
}

// Empties the slot and requests a reset to look for a device in it. Returns 1 if a probe was
// scheduled, 0 if none was asked for or the slot was already probed in this recovery.
static int ata_eh_schedule_probe(ata_device* dev)
{
    ata_eh_context* ehc = &dev->link->eh_context;
    ata_link* link = ata_dev_phys_link(dev);
    int trials = 0;

    if (!(ehc->i.probe_mask & (1u << dev->devno)) || (ehc->did_probe_mask & (1u << dev->devno)))
        return 0;

    ata_eh_detach_dev(dev);
    ata_dev_init(dev);
    // Remembering the probe limits it to one per slot and recovery. Without that, a device that
    // keeps failing would be detached and probed without end.
    ehc->did_probe_mask |= 1u << dev->devno;
    ehc->i.action |= ATA_EH_RESET;
    ehc->saved_xfer_mode[dev->devno] = 0;
    ehc->saved_ncq_enabled &= ~(1u << dev->devno);

    // A link in a low power state may not notice a device, so power management is turned down to
    // full power before probing.
    if (link->lpm_policy > ATA_LPM_MAX_POWER) {
        if (ata_is_host_link(link) && link->ap->ops->set_lpm)
            link->ap->ops->set_lpm(link, ATA_LPM_MAX_POWER, ATA_LPM_EMPTY);
        link->lpm_policy = ATA_LPM_MAX_POWER;
    }

    // Repeated probing of a link that keeps failing drops it to 1.5 Gbps.
    ata_ering_record(&dev->ering, 0, AC_ERR_OTHER);
    ata_ering_map(&dev->ering, ata_count_probe_trials_cb, &trials);
    if (trials > ATA_EH_PROBE_TRIALS)
        sata_down_spd_limit(link, 1);
    return 1;
}

// Charges a failed recovery step to a device and decides how to go on. Returns 1 if the device was
// disabled, 0 if it gets another try after a reset.
static int ata_eh_handle_dev_fail(ata_device* dev, int err)
{
    ata_eh_context* ehc = &dev->link->eh_context;
    // -EAGAIN asks for a repeat and costs no try.
    if (err != -EAGAIN)
        ehc->tries[dev->devno]--;
    // The cases fall through from severe to mild. With 3 tries, -ENODEV lowers the count to 2, the
    // min cuts it to 1, and the -EIO part then slows the device down for its last chance. A plain
    // -EIO would leave 2 and change nothing yet.
    switch (err) {
    case -ENODEV:
        ehc->i.probe_mask |= 1u << dev->devno;
        [[fallthrough]];
    case -EINVAL:
        ehc->tries[dev->devno] = min(ehc->tries[dev->devno], 1);
        [[fallthrough]];
    case -EIO:
        if (ehc->tries[dev->devno] == 1) {
            sata_down_spd_limit(ata_dev_phys_link(dev), 0);
            if (dev->pio_mode > XFER_PIO_0)
                ata_down_xfermask_limit(dev, ATA_DNXFER_PIO);
        }
    }
    if (ata_dev_enabled(dev) && !ehc->tries[dev->devno]) {
        ata_dev_disable(dev);
        if (ata_phys_link_offline(ata_dev_phys_link(dev)))
            ata_eh_detach_dev(dev);
        // A fresh probe may find a different device, so the slot gets its full tries and its
        // shortest command timeouts back.
        if (ata_eh_schedule_probe(dev)) {
            ehc->tries[dev->devno] = ATA_EH_DEV_TRIES;
            memset(ehc->cmd_timeout_idx[dev->devno], 0, sizeof(ehc->cmd_timeout_idx[dev->devno]));
        }
        return 1;
    }
    ehc->i.action |= ATA_EH_RESET;
    return 0;
}

// Identifies known devices again and brings new ones into use, in two passes: the first reads the
// IDs, the second configures the new devices. On failure it returns the error and stores the
// culprit in *r_failed_dev.
static int ata_eh_revalidate_and_attach(ata_link* link, ata_device** r_failed_dev)
{
    ata_port* ap = link->ap;
    ata_eh_context* ehc = &link->eh_context;
    ata_device* dev;
    unsigned int new_mask = 0;
    unsigned long flags;
    int rc = 0;

    unsigned int readid_flags = 0;
    if (ehc->i.flags & ATA_EHI_DID_RESET)
        readid_flags |= ATA_READID_POSTRESET;

    // Goes from slave to master, because on a parallel cable the slave has to be identified before
    // the cable type can be detected reliably. That is also why configuration waits for a second
    // pass.
    ata_for_each_dev(dev, link, ALL_REVERSE) {
        const unsigned int action = ata_eh_dev_action(dev);
        if ((action & ATA_EH_REVALIDATE) && ata_dev_enabled(dev)) {
            if (ata_phys_link_offline(ata_dev_phys_link(dev))) {
                rc = -EIO;
                goto err;
            }
            ata_eh_about_to_do(link, dev, ATA_EH_REVALIDATE);
            rc = ata_dev_revalidate(dev, ehc->classes[dev->devno], readid_flags);
            if (rc)
                goto err;
            ata_eh_done(link, dev, ATA_EH_REVALIDATE);
            ehc->i.flags |= ATA_EHI_SETMODE;
            schedule_work(&ap->scsi_rescan_task);
        } else if (dev->class_ == ATA_DEV_UNKNOWN && ehc->tries[dev->devno] &&
                   ata_class_enabled(ehc->classes[dev->devno])) {
            // The ID read needs the class set, but the device must not look enabled before it is
            // configured. The class as refined by the read is therefore parked in ehc->classes and
            // the device goes back to UNKNOWN until the second pass.
            dev->class_ = ehc->classes[dev->devno];
            if (dev->class_ == ATA_DEV_PMP)
                rc = sata_pmp_attach(dev);
            else
                rc = ata_dev_read_id(dev, &dev->class_, readid_flags, dev->id);
            ehc->classes[dev->devno] = dev->class_;
            dev->class_ = ATA_DEV_UNKNOWN;
            switch (rc) {
            case 0:
                ata_ering_clear(&dev->ering);
                new_mask |= 1u << dev->devno;
                break;
            // Nothing answered the identify command, so the slot is ignored rather than charged
            // with an error. The failed command may have frozen the port, which has to be thawed
            // for the other devices.
            case -ENOENT:
                ata_eh_thaw_port(ap);
                break;
            default:
                goto err;
            }
        }
    }

    if ((ehc->i.flags & ATA_EHI_DID_RESET) && ata_is_host_link(link)) {
        if (ap->ops->cable_detect)
            ap->cbl = ap->ops->cable_detect(ap);
        ata_force_cbl(ap);
    }

    ata_for_each_dev(dev, link, ALL) {
        if (!(new_mask & (1u << dev->devno)))
            continue;
        dev->class_ = ehc->classes[dev->devno];
        if (dev->class_ == ATA_DEV_PMP)
            continue;
        ehc->i.flags |= ATA_EHI_PRINTINFO;
        // The class is already set here, so a failed configuration has to put it back to UNKNOWN;
        // otherwise the device would stay enabled half set up.
        rc = ata_dev_configure(dev);
        ehc->i.flags &= ~ATA_EHI_PRINTINFO;
        if (rc) {
            dev->class_ = ATA_DEV_UNKNOWN;
            goto err;
        }
        spin_lock_irqsave(ap->lock, flags);
        ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
        spin_unlock_irqrestore(ap->lock, flags);
        ehc->i.flags |= ATA_EHI_SETMODE;
    }
    return 0;
err:
    *r_failed_dev = dev;
    return rc;
}

// Sets the transfer modes of all enabled devices through the driver's hook or the default. Around
// that it keeps track of which modes have proved themselves, which ata_eh_speed_down builds on.
extern "C" int ata_set_mode(ata_link* link, ata_device** r_failed_dev)
{
    ata_port* ap = link->ap;
    ata_device* dev;
    int rc;

    // A device that has lost its dubious flag has since completed a transfer, so its latest
    // history entry is no longer held against an untested mode.
    ata_for_each_dev(dev, link, ENABLED) {
        if (!(dev->flags & ATA_DFLAG_DUBIOUS_XFER)) {
            ata_ering_entry* ent = ata_ering_top(&dev->ering);
            if (ent)
                ent->eflags &= ~ATA_EFLAG_DUBIOUS_XFER;
        }
    }
    if (ap->ops->set_mode)
        rc = ap->ops->set_mode(link, r_failed_dev);
    else
        rc = ata_do_set_mode(link, r_failed_dev);

    ata_for_each_dev(dev, link, ENABLED) {
        ata_eh_context* ehc = &link->eh_context;
        const u8 saved_xfer_mode = ehc->saved_xfer_mode[dev->devno];
        const u8 saved_ncq = !!(ehc->saved_ncq_enabled & (1u << dev->devno));
        // A mode or NCQ state that differs from the saved one is untested, so errors under it
        // count as dubious.
        if (dev->xfer_mode != saved_xfer_mode || ata_ncq_enabled(dev) != saved_ncq)
            dev->flags |= ATA_DFLAG_DUBIOUS_XFER;
    }
    return rc;
}

// Clears the UNIT ATTENTION that an ATAPI device raises after a reset, which would otherwise make
// the next normal command fail. Each round tests the device and reads the sense data if needed,
// since reading it is what clears the condition.
static int atapi_eh_clear_ua(ata_device* dev)
{
    for (int i = 0; i < ATA_EH_UA_TRIES; i++) {
        u8* sense_buffer = dev->link->ap->sector_buf;
        u8 sense_key = 0;
        unsigned int err_mask = atapi_eh_tur(dev, &sense_key);
        if (err_mask != 0 && err_mask != AC_ERR_DEV) {
            ata_dev_warn(dev, "TEST_UNIT_READY failed (err_mask=0x%x)\n", err_mask);
            return -EIO;
        }
        // Ready, or not ready for another reason such as a missing disc: neither is something to
        // clear here.
        if (!err_mask || sense_key != UNIT_ATTENTION)
            return 0;
        err_mask = atapi_eh_request_sense(dev, sense_buffer, sense_key);
        if (err_mask) {
            ata_dev_warn(dev, "failed to clear UNIT ATTENTION (err_mask=0x%x)\n", err_mask);
            return -EIO;
        }
    }
    // A persistent condition isn't treated as a failure; the device stays in use and the upper
    // layers deal with it.
    ata_dev_warn(dev, "UNIT ATTENTION persists after %d tries\n", ATA_EH_UA_TRIES);
    return 0;
}

// Repeats a cache flush that failed for a reason other than the device itself, since data still in
// the write cache would otherwise be at risk. Returns 0 if nothing more is needed, or -EIO to have
// the device recovered again.
static int ata_eh_maybe_retry_flush(ata_device* dev)
{
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    if (!ata_tag_valid(link->active_tag))
        return 0;
    ata_queued_cmd* qc = __ata_qc_from_tag(ap, link->active_tag);
    if (qc->dev != dev || (qc->tf.command != ATA_CMD_FLUSH_EXT && qc->tf.command != ATA_CMD_FLUSH))
        return 0;
    // The device itself rejected the flush, so sending it again wouldn't tell anything new.
    if (qc->err_mask & AC_ERR_DEV)
        return 0;

    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.command = qc->tf.command;
    tf.flags |= ATA_TFLAG_DEVICE;
    tf.protocol = ATA_PROT_NODATA;
    ata_dev_warn(dev, "retrying FLUSH 0x%x Emask 0x%x\n", tf.command, qc->err_mask);
    const unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    int rc = 0;
    if (!err_mask) {
        // The SCSI command gets at least one more try.
        qc->scsicmd->allowed = max(qc->scsicmd->allowed, 1);
    } else {
        ata_dev_warn(dev, "FLUSH failed Emask 0x%x\n", err_mask);
        rc = -EIO;
        // The device has now given a verdict of its own. Its registers go into the original
        // command so that the failure is passed up as a device error, and with the port still
        // usable recovery can go on.
        if (err_mask & AC_ERR_DEV) {
            qc->err_mask |= AC_ERR_DEV;
            qc->result_tf = tf;
            if (!(ap->pflags & ATA_PFLAG_FROZEN))
                rc = 0;
        }
    }
    return rc;
}

// Switches a link, and its slave if there is one, to a power management policy. Device-initiated
// transitions are turned off before the link changes and on after it, so a device doesn't start
// any while the link isn't ready for them.
static int ata_eh_set_lpm(ata_link* link, ata_lpm_policy policy, ata_device** r_failed_dev)
{
    ata_port* ap = ata_is_host_link(link) ? link->ap : nullptr;
    ata_eh_context* ehc = &link->eh_context;
    ata_device *dev, *link_dev = nullptr, *lpm_dev = nullptr;
    const ata_lpm_policy old_policy = link->lpm_policy;
    const bool no_dipm = link->ap->flags & ATA_FLAG_NO_DIPM;
    // Starts with the best case and loses bits in the loop: EMPTY goes with the first enabled
    // device, HIPM with the first that lacks support.
    unsigned int hints = ATA_LPM_EMPTY | ATA_LPM_HIPM;
    unsigned int err_mask;
    int rc;

    if ((link->flags & ATA_LFLAG_NO_LPM) || (ap && !ap->ops->set_lpm))
        return 0;

    ata_for_each_dev(dev, link, ENABLED) {
        const bool hipm = ata_id_has_hipm(dev->id);
        const bool dipm = ata_id_has_dipm(dev->id) && !no_dipm;
        if (!link_dev)
            link_dev = dev;
        if (!lpm_dev && (hipm || dipm))
            lpm_dev = dev;
        hints &= ~ATA_LPM_EMPTY;
        if (!hipm)
            hints &= ~ATA_LPM_HIPM;
        if (policy != ATA_LPM_MIN_POWER && dipm) {
            err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_DISABLE, SATA_DIPM);
            // A plain device error means that the device refuses the feature, which is tolerated
            // here and when enabling it below. Other errors point to a real problem and abort the
            // change.
            if (err_mask && err_mask != AC_ERR_DEV) {
                ata_dev_warn(dev, "failed to disable DIPM, Emask 0x%x\n", err_mask);
                rc = -EIO;
                goto fail;
            }
        }
    }

    if (ap) {
        rc = ap->ops->set_lpm(link, policy, hints);
        if (!rc && ap->slave_link)
            rc = ap->ops->set_lpm(ap->slave_link, policy, hints);
    } else {
        rc = sata_pmp_set_lpm(link, policy, hints);
    }
    // The link can't do power management at all, so the flag makes later calls return early and
    // the result counts as success.
    if (rc == -EOPNOTSUPP) {
        link->flags |= ATA_LFLAG_NO_LPM;
        return 0;
    }
    if (rc) {
        // A link failure has no device of its own. It is charged to the first one capable of power
        // management, or else the first enabled one, so that the count of tries can end the
        // retries.
        dev = lpm_dev ? lpm_dev : link_dev;
        goto fail;
    }
    link->lpm_policy = policy;
    if (ap && ap->slave_link)
        ap->slave_link->lpm_policy = policy;

    if (policy == ATA_LPM_MIN_POWER && !no_dipm) {
        ata_for_each_dev(dev, link, ENABLED) {
            if (ata_id_has_dipm(dev->id)) {
                err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_DIPM);
                if (err_mask && err_mask != AC_ERR_DEV) {
                    ata_dev_warn(dev, "failed to enable DIPM, Emask 0x%x\n", err_mask);
                    rc = -EIO;
                    goto fail;
                }
            }
        }
    }
    return 0;

fail:
    link->lpm_policy = old_policy;
    if (ap && ap->slave_link)
        ap->slave_link->lpm_policy = old_policy;
    // Power management is optional and must not cost the device: with at most two tries left it is
    // switched off for good on this link, and the next round of recovery can succeed without it.
    if (!dev || ehc->tries[dev->devno] <= 2) {
        ata_link_warn(link, "disabling LPM on the link\n");
        link->flags |= ATA_LFLAG_NO_LPM;
    }
    if (r_failed_dev)
        *r_failed_dev = dev;
    return rc;
}

// Moves head parking requests from eh_info into the contexts being worked on. The completion is
// rearmed under the same lock, so a request that arrives afterwards wakes the wait in
// ata_eh_recover instead of being lost.
static void ata_eh_pull_park_action(ata_port* ap)
{
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    reinit_completion(&ap->park_req_pending);
    ata_link* link;
    ata_for_each_link(link, ap, EDGE) {
        ata_device* dev;
        ata_for_each_dev(dev, link, ALL) {
            ata_eh_info* ehi = &link->eh_info;
            link->eh_context.i.dev_action[dev->devno] |= ehi->dev_action[dev->devno] & ATA_EH_PARK;
            ata_eh_clear_action(link, dev, ehi, ATA_EH_PARK);
        }
    }
    spin_unlock_irqrestore(ap->lock, flags);
}

// Parks the heads of a disk or wakes it up again, and keeps unloaded_mask in step so that a parked
// disk isn't sent the command twice.
static void ata_eh_park_issue_cmd(ata_device* dev, int park)
{
    ata_eh_context* ehc = &dev->link->eh_context;
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    if (park) {
        ehc->unloaded_mask |= 1u << dev->devno;
        tf.command = ATA_CMD_IDLEIMMEDIATE;
        tf.feature = 0x44;
        tf.lbal = 0x4c;
        tf.lbam = 0x4e;
        tf.lbah = 0x55;
    } else {
        ehc->unloaded_mask &= ~(1u << dev->devno);
        tf.command = ATA_CMD_CHK_POWER;
    }
    tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
    tf.protocol = ATA_PROT_NODATA;
    const unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    // Success needs both a clean completion and the expected value in the returned lbal, since a
    // drive may accept the command without unloading. The bit is taken back on failure, so no
    // wake-up command is sent later.
    if (park && (err_mask || tf.lbal != 0xc4)) {
        ata_dev_err(dev, "head unload failed!\n");
        ehc->unloaded_mask &= ~(1u << dev->devno);
    }
}

// Carries out the actions gathered by the autopsy and repeats the whole sequence until all links
// pass. On failure it returns a negative errno and, if r_failed_link isn't null, the link that
// failed. Each failure uses up tries of a device, which in the end gets disabled, so the loop
// comes to an end.
extern "C" int ata_eh_recover(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                              ata_reset_fn_t hardreset, ata_postreset_fn_t postreset, ata_link** r_failed_link)
{
    ata_link* link;
    ata_device* dev;
    int rc, nr_fails;
    unsigned long flags, deadline;

    ata_for_each_link(link, ap, EDGE) {
        ata_eh_context* ehc = &link->eh_context;
        if (ehc->i.action & ATA_EH_ENABLE_LINK) {
            ata_eh_about_to_do(link, nullptr, ATA_EH_ENABLE_LINK);
            spin_lock_irqsave(ap->lock, flags);
            link->flags &= ~ATA_LFLAG_DISABLED;
            spin_unlock_irqrestore(ap->lock, flags);
            ata_eh_done(link, nullptr, ATA_EH_ENABLE_LINK);
        }
        ata_for_each_dev(dev, link, ALL) {
            if (link->flags & ATA_LFLAG_NO_RETRY)
                ehc->tries[dev->devno] = 1;
            else
                ehc->tries[dev->devno] = ATA_EH_DEV_TRIES;
            // Actions that concern the whole link are moved from the device to the link, because
            // the stages below look for a reset there.
            ehc->i.action |= ehc->i.dev_action[dev->devno] & ~ATA_EH_PERDEV_MASK;
            ehc->i.dev_action[dev->devno] &= ATA_EH_PERDEV_MASK;
            if (dev->flags & ATA_DFLAG_DETACH)
                ata_eh_detach_dev(dev);
            if (!ata_dev_enabled(dev))
                ata_eh_schedule_probe(dev);
        }
    }

retry:
    rc = 0;
    // The driver is being removed, so each new round is cut short and reported as success.
    if (ap->pflags & ATA_PFLAG_UNLOADING)
        goto out;

    // Classes are cleared for all links before the first reset, so that a class from an earlier
    // round isn't mistaken for a device just found.
    ata_for_each_link(link, ap, EDGE) {
        ata_eh_context* ehc = &link->eh_context;
        if (ata_eh_skip_recovery(link))
            ehc->i.action = 0;
        ata_for_each_dev(dev, link, ALL)
            ehc->classes[dev->devno] = ATA_DEV_UNKNOWN;
    }

    ata_for_each_link(link, ap, EDGE) {
        ata_eh_context* ehc = &link->eh_context;
        if (!(ehc->i.action & ATA_EH_RESET))
            continue;
        rc = ata_eh_reset(link, ata_link_nr_vacant(link), prereset, softreset, hardreset, postreset);
        if (rc) {
            ata_link_err(link, "reset failed, giving up\n");
            goto out;
        }
    }

    // Holds the port while disks have their heads parked. Each round collects new requests, parks
    // what isn't parked yet, and sleeps until the latest deadline or until another request comes
    // in. A timeout makes the wait return 0, which ends the loop.
    do {
        unsigned long now;
        ata_eh_pull_park_action(ap);
        deadline = jiffies;
        ata_for_each_link(link, ap, EDGE) {
            ata_for_each_dev(dev, link, ALL) {
                ata_eh_context* ehc = &link->eh_context;
                if (dev->class_ != ATA_DEV_ATA)
                    continue;
                if (!(ehc->i.dev_action[dev->devno] & ATA_EH_PARK))
                    continue;
                unsigned long tmp = dev->unpark_deadline;
                // At jiffy 1000 with disks parked until 1500 and 1200, the first raises deadline
                // to 1500; the second leaves it there but is still parked, because 1200 hasn't
                // passed. Only a request that has already expired is skipped.
                if (time_before(deadline, tmp))
                    deadline = tmp;
                else if (time_before_eq(tmp, jiffies))
                    continue;
                if (ehc->unloaded_mask & (1u << dev->devno))
                    continue;
                ata_eh_park_issue_cmd(dev, 1);
            }
        }
        now = jiffies;
        if (time_before_eq(deadline, now))
            break;
        ata_eh_release(ap);
        deadline = wait_for_completion_timeout(&ap->park_req_pending, deadline - now);
        ata_eh_acquire(ap);
    } while (deadline);
    // All deadlines have passed. Each parked disk is sent a command that makes it load its heads,
    // before normal commands are resumed.
    ata_for_each_link(link, ap, EDGE) {
        ata_for_each_dev(dev, link, ALL) {
            if (!(link->eh_context.unloaded_mask & (1u << dev->devno)))
                continue;
            ata_eh_park_issue_cmd(dev, 0);
            ata_eh_done(link, dev, ATA_EH_PARK);
        }
    }

    nr_fails = 0;
    ata_for_each_link(link, ap, PMP_FIRST) {
        ata_eh_context* ehc = &link->eh_context;
        // The host link of a port multiplier has its devices on the fan-out links, so only its
        // power management remains to be set.
        if (sata_pmp_attached(ap) && ata_is_host_link(link))
            goto config_lpm;
        rc = ata_eh_revalidate_and_attach(link, &dev);
        if (rc)
            goto rest_fail;
        // A port multiplier was just attached. The function returns at once, leaving out mode
        // setting, flush retry and power management for this link and the rest of the walk.
        if (link->device->class_ == ATA_DEV_PMP) {
            ehc->i.action = 0;
            return 0;
        }
        if (ehc->i.flags & ATA_EHI_SETMODE) {
            rc = ata_set_mode(link, &dev);
            if (rc)
                goto rest_fail;
            ehc->i.flags &= ~ATA_EHI_SETMODE;
        }
        if (ehc->i.flags & ATA_EHI_DID_RESET) {
            ata_for_each_dev(dev, link, ALL) {
                if (dev->class_ != ATA_DEV_ATAPI)
                    continue;
                rc = atapi_eh_clear_ua(dev);
                if (rc)
                    goto rest_fail;
            }
        }
        ata_for_each_dev(dev, link, ALL) {
            if (dev->class_ != ATA_DEV_ATA)
                continue;
            rc = ata_eh_maybe_retry_flush(dev);
            if (rc)
                goto rest_fail;
        }
    config_lpm:
        if (link->lpm_policy != ap->target_lpm_policy) {
            rc = ata_eh_set_lpm(link, ap->target_lpm_policy, &dev);
            if (rc)
                goto rest_fail;
        }
        // This link is done. If another link forces a new round, the cleared flags keep this one
        // from being treated as freshly reset again.
        ehc->i.flags = 0;
        continue;
    rest_fail:
        nr_fails++;
        if (dev)
            ata_eh_handle_dev_fail(dev, rc);
        // No more commands can be run on a frozen port, so the walk over the links ends. A new
        // round starts with the resets, except behind a port multiplier, whose recovery has to be
        // restarted by the caller.
        if (ap->pflags & ATA_PFLAG_FROZEN) {
            if (sata_pmp_attached(ap))
                goto out;
            break;
        }
    }
    if (nr_fails)
        goto retry;

out:
    if (rc && r_failed_link)
        *r_failed_link = link;
    return rc;
}

// Runs the stages in their fixed order: the report needs the autopsy's findings and must print
// them before recovery clears them.
extern "C" void ata_do_eh(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                          ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
    ata_eh_autopsy(ap);
    ata_eh_report(ap);
    const int rc = ata_eh_recover(ap, prereset, softreset, hardreset, postreset, nullptr);
    // Recovery has given up, so the host link's devices are taken out of use. ata_eh_finish still
    // runs, since the failed commands have to be completed or retried in either case.
    if (rc) {
        ata_device* dev;
        ata_for_each_dev(dev, &ap->link, ALL)
            ata_dev_disable(dev);
    }
    ata_eh_finish(ap);
}

// Default error handler, built from the reset methods in the port's operations table.
extern "C" void ata_std_error_handler(ata_port* ap)
{
    ata_port_operations* ops = ap->ops;
    ata_reset_fn_t hardreset = ops->hardreset;
    // The standard hard reset works through the SATA control registers, so without access to them
    // it is left out and the soft reset is used. A driver's own hardreset is kept, as it may work
    // in another way.
    if (hardreset == sata_std_hardreset && !sata_scr_valid(&ap->link))
        hardreset = nullptr;
    ata_do_eh(ap, ops->prereset, ops->softreset, hardreset, ops->postreset);
}

EXPORT_SYMBOL(ata_eh_analyze_ncq_error);
EXPORT_SYMBOL(ata_eh_recover);
EXPORT_SYMBOL(ata_eh_reset);
EXPORT_SYMBOL(ata_get_cmd_descript);
