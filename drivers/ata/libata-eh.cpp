// Error handling: scheduling and aborting, the EH run inside the SCSI host's
// error-handler thread, autopsy and reporting, speed-down, the recovery
// sequence and the link reset sequence.
#include "libata.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/pci.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/blkdev.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_dbg.h>



// Requests for recovery gather in each link's eh_info while the port is marked pending; the EH
// thread copies them into eh_context and works from that copy. ata_scsi_error drives a run in two
// steps: commands are first sorted into failed, timed out or already completed, then ports with an
// error_handler run it again while new requests arrive and tries remain. Finished commands collect
// on ap->eh_done_q and go back to the SCSI layer after the last pass. Freezing, aborting and the
// fast-drain timer make outstanding commands end so that a run can start. Small helpers build
// description text, choose time-outs and keep the error ring.
static const unsigned long ata_eh_identify_timeouts[] = {5000, 10000, 30000, ULONG_MAX};
// ULONG_MAX only marks the end of a list. ata_internal_cmd_timed_out stops one step short of it,
// so it is not handed out as a time-out.
static const unsigned long ata_eh_other_timeouts[] = {5000, 10000, ULONG_MAX};
static const unsigned long ata_eh_flush_timeouts[] = {15000, 15000, 30000, ULONG_MAX};

// Ties up to two commands to one escalation list. The third byte of commands must stay 0, because
// the lookup stops at the first zero.
struct ata_eh_cmd_timeout_ent {
    u8 commands[3];
    const unsigned long* timeouts;
};

// The row number is also the second index of cmd_timeout_idx, so commands in one row share their
// escalation state on a device.
static const ata_eh_cmd_timeout_ent ata_eh_cmd_timeout_table[ATA_EH_CMD_TIMEOUT_TABLE_SIZE] = {
    {{ATA_CMD_ID_ATA, ATA_CMD_ID_ATAPI}, ata_eh_identify_timeouts},
    {{ATA_CMD_READ_NATIVE_MAX, ATA_CMD_READ_NATIVE_MAX_EXT}, ata_eh_other_timeouts},
    {{ATA_CMD_SET_MAX, ATA_CMD_SET_MAX_EXT}, ata_eh_other_timeouts},
    {{ATA_CMD_SET_FEATURES}, ata_eh_other_timeouts},
    {{ATA_CMD_INIT_DEV_PARAMS}, ata_eh_other_timeouts},
    {{ATA_CMD_FLUSH, ATA_CMD_FLUSH_EXT}, ata_eh_flush_timeouts},
};

// ---- Descriptions ---------------------------------------------------------------------

static void __ata_ehi_pushv_desc(ata_eh_info* ehi, const char* fmt, va_list args)
{
    // vscnprintf returns the characters really stored, without the terminator. desc_len therefore
    // stays below sizeof(desc), the remaining size never reaches 0, and text that does not fit is
    // cut off.
    ehi->desc_len += vscnprintf(ehi->desc + ehi->desc_len, sizeof(ehi->desc) - ehi->desc_len, fmt, args);
}

extern "C" void __ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    __ata_ehi_pushv_desc(ehi, fmt, args);
    va_end(args);
}

// Starts a new item: pushing "a" and then "b" gives "a, b". Use __ata_ehi_push_desc to continue
// the current item without a separator.
extern "C" void ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...)
{
    if (ehi->desc_len)
        __ata_ehi_push_desc(ehi, ", ");
    va_list args;
    va_start(args, fmt);
    __ata_ehi_pushv_desc(ehi, fmt, args);
    va_end(args);
}

extern "C" void ata_ehi_clear_desc(ata_eh_info* ehi)
{
    ehi->desc[0] = '\0';
    ehi->desc_len = 0;
}

// Collects the port's description in the host link's eh_info, with items separated by spaces. It
// is meant for the initialization phase only and warns at other times.
extern "C" void ata_port_desc(ata_port* ap, const char* fmt, ...)
{
    WARN_ON(!(ap->pflags & ATA_PFLAG_INITIALIZING));
    if (ap->link.eh_info.desc_len)
        __ata_ehi_push_desc(&ap->link.eh_info, " ");
    va_list args;
    va_start(args, fmt);
    __ata_ehi_pushv_desc(&ap->link.eh_info, fmt, args);
    va_end(args);
}

// host->dev must belong to a PCI device, since to_pci_dev converts it unconditionally.
extern "C" void ata_port_pbar_desc(ata_port* ap, int bar, long offset, const char* name)
{
    pci_dev* pdev = to_pci_dev(ap->host->dev);
    const char* type = "";
    if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
        type = "m";
    else if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
        type = "i";
    const unsigned long long start = (unsigned long long)pci_resource_start(pdev, bar);
    const unsigned long long len = (unsigned long long)pci_resource_len(pdev, bar);
    // A negative offset describes the whole BAR, otherwise one address inside it. For a memory BAR
    // of 8192 bytes at 0xf0000000, offset -1 prints "name m8192@0xf0000000" and offset 0x100
    // prints "name 0xf0000100".
    if (offset < 0)
        ata_port_desc(ap, "%s %s%llu@0x%llx", name, type, len, start);
    else
        ata_port_desc(ap, "%s 0x%llx", name, start + (unsigned long long)offset);
}

// ---- Internal-command time-outs -------------------------------------------------------

static int ata_lookup_timeout_table(u8 cmd)
{
    for (int i = 0; i < ATA_EH_CMD_TIMEOUT_TABLE_SIZE; i++)
        for (u8 cur : ata_eh_cmd_timeout_table[i].commands) {
            // Testing for the terminator before comparing also means that command 0 matches no row
            // and yields -1.
            if (!cur)
                break;
            if (cur == cmd)
                return i;
        }
    return -1;
}

// Reads the current step for this device and command row without advancing it. Commands outside
// the table get the fixed default. The step lives in eh_context, so it returns to 0 when a new EH
// pass clears the context.
extern "C" unsigned long ata_internal_cmd_timeout(ata_device* dev, u8 cmd)
{
    ata_eh_context* ehc = &dev->link->eh_context;
    const int ent = ata_lookup_timeout_table(cmd);
    if (ent < 0)
        return ATA_EH_CMD_DFL_TIMEOUT;
    const int idx = ehc->cmd_timeout_idx[dev->devno][ent];
    return ata_eh_cmd_timeout_table[ent].timeouts[idx];
}

extern "C" void ata_internal_cmd_timed_out(ata_device* dev, u8 cmd)
{
    ata_eh_context* ehc = &dev->link->eh_context;
    const int ent = ata_lookup_timeout_table(cmd);
    if (ent < 0)
        return;
    const int idx = ehc->cmd_timeout_idx[dev->devno][ent];
    // Advance only if the next entry is a real time-out. A flush goes 15000, 15000, 30000 and then
    // stays at 30000, because the entry after that is ULONG_MAX.
    if (ata_eh_cmd_timeout_table[ent].timeouts[idx + 1] != ULONG_MAX)
        ehc->cmd_timeout_idx[dev->devno][ent]++;
}

// ---- Error ring -----------------------------------------------------------------------

extern "C" void ata_ering_record(ata_ering* ering, unsigned int eflags, unsigned int err_mask)
{
    if (!err_mask)
        return;
    // The cursor moves before the write, so it always points at the newest entry. Once the ring is
    // full, the oldest entry is overwritten.
    ering->cursor++;
    ering->cursor %= ATA_ERING_SIZE;
    ata_ering_entry* ent = &ering->ring[ering->cursor];
    ent->eflags = eflags;
    ent->err_mask = err_mask;
    ent->timestamp = get_jiffies_64();
}

extern "C" ata_ering_entry* ata_ering_top(ata_ering* ering)
{
    ata_ering_entry* ent = &ering->ring[ering->cursor];
    // A zero err_mask marks an unused slot, which is why ata_ering_record refuses to store one.
    return ent->err_mask ? ent : nullptr;
}

// Walks from the newest entry to the oldest, stopping at an unused slot, after a full circle, or
// when map_fn returns nonzero. That value is returned; an empty ring gives 0.
extern "C" int ata_ering_map(ata_ering* ering, int (*map_fn)(ata_ering_entry*, void*), void* arg)
{
    int idx = ering->cursor, rc = 0;
    do {
        ata_ering_entry* ent = &ering->ring[idx];
        if (!ent->err_mask)
            break;
        rc = map_fn(ent, arg);
        if (rc)
            break;
        idx = (idx - 1 + ATA_ERING_SIZE) % ATA_ERING_SIZE;
    } while (idx != ering->cursor);
    return rc;
}

static int ata_ering_clear_cb(ata_ering_entry* ent, void*)
{
    // Entries are only marked old, not erased. Their err_mask stays set, so ata_ering_top and
    // ata_ering_map still return them and callbacks must test this flag themselves.
    ent->eflags |= ATA_EFLAG_OLD_ER;
    return 0;
}

extern "C" void ata_ering_clear(ata_ering* ering) { ata_ering_map(ering, ata_ering_clear_cb, nullptr); }

// ---- Ownership and scheduling ---------------------------------------------------------

extern "C" void ata_eh_acquire(ata_port* ap)
{
    // The mutex belongs to the host, so ports of one host take turns in EH. The owner is set and
    // cleared only while it is held.
    mutex_lock(&ap->host->eh_mutex);
    WARN_ON_ONCE(ap->host->eh_owner);
    ap->host->eh_owner = current;
}

extern "C" void ata_eh_release(ata_port* ap)
{
    WARN_ON_ONCE(ap->host->eh_owner != current);
    ap->host->eh_owner = nullptr;
    mutex_unlock(&ap->host->eh_mutex);
}

static int ata_eh_nr_in_flight(ata_port* ap)
{
    int nr = 0;
    // The last tag is left out; libata reserves it for internal commands.
    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE - 1; tag++)
        if (ata_qc_from_tag(ap, tag))
            nr++;
    return nr;
}

// Checks once per interval whether commands are still finishing while EH is pending. If 4 were in
// flight and 2 remain, it re-arms with 2; if the next tick still finds 2, both are timed out. With
// none left it does not re-arm.
extern "C" void ata_eh_fastdrain_timerfn(unsigned long arg)
{
    ata_port* ap = (ata_port*)arg;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    const int cnt = ata_eh_nr_in_flight(ap);
    if (cnt) {
        if (cnt == (int)ap->fastdrain_cnt) {
            // No progress: time out whatever is left and freeze.
            for (unsigned int tag = 0; tag < ATA_MAX_QUEUE - 1; tag++) {
                ata_queued_cmd* qc = ata_qc_from_tag(ap, tag);
                if (qc)
                    qc->err_mask |= AC_ERR_TIMEOUT;
            }
            ata_port_freeze(ap);
        } else {
            ap->fastdrain_cnt = cnt;
            ap->fastdrain_timer.expires = ata_deadline(jiffies, ATA_EH_FASTDRAIN_INTERVAL);
            add_timer(&ap->fastdrain_timer);
        }
    }
    spin_unlock_irqrestore(ap->lock, flags);
}

static void ata_eh_set_pending(ata_port* ap, int fastdrain)
{
    // Only the first request has an effect. A later one neither restarts the timer nor adds fast
    // drain to a request made without it.
    if (ap->pflags & ATA_PFLAG_EH_PENDING)
        return;
    ap->pflags |= ATA_PFLAG_EH_PENDING;
    if (!fastdrain)
        return;
    const int cnt = ata_eh_nr_in_flight(ap);
    if (!cnt)
        return;
    ap->fastdrain_cnt = cnt;
    ap->fastdrain_timer.expires = ata_deadline(jiffies, ATA_EH_FASTDRAIN_INTERVAL);
    add_timer(&ap->fastdrain_timer);
}

extern "C" void ata_qc_schedule_eh(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    request_queue* q = qc->scsicmd->device->request_queue;
    WARN_ON(!ap->ops->error_handler);
    // This flag tells ata_scsi_cmd_error_handler that the command failed by itself, so it is not
    // counted as a time-out although it arrives by that path.
    qc->flags |= ATA_QCFLAG_FAILED;
    ata_eh_set_pending(ap, 1);
    // The SCSI command enters EH through the time-out path at once.
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    blk_abort_request(qc->scsicmd->request);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

extern "C" void ata_std_sched_eh(ata_port* ap)
{
    WARN_ON(!ap->ops->error_handler);
    if (ap->pflags & ATA_PFLAG_INITIALIZING)
        return;
    ata_eh_set_pending(ap, 1);
    scsi_schedule_eh(ap->scsi_host);
}

extern "C" void ata_std_end_eh(ata_port* ap)
{
    Scsi_Host* host = ap->scsi_host;
    host->host_eh_scheduled = 0;
}

extern "C" void ata_port_schedule_eh(ata_port* ap) { ap->ops->sched_eh(ap); }

static int ata_do_link_abort(ata_port* ap, ata_link* link)
{
    int nr_aborted = 0;
    WARN_ON(!ap->ops->error_handler);
    // No fast drain is needed, since the matching commands are completed right below.
    ata_eh_set_pending(ap, 0);
    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        ata_queued_cmd* qc = ata_qc_from_tag(ap, tag);
        // A null link matches every command of the port.
        if (qc && (!link || qc->dev->link == link)) {
            qc->flags |= ATA_QCFLAG_FAILED;
            ata_qc_complete(qc);
            nr_aborted++;
        }
    }
    // With no command aborted, nothing would carry the port into EH, so it is scheduled directly.
    if (!nr_aborted)
        ata_port_schedule_eh(ap);
    return nr_aborted;
}

extern "C" int ata_link_abort(ata_link* link) { return ata_do_link_abort(link->ap, link); }
extern "C" int ata_port_abort(ata_port* ap) { return ata_do_link_abort(ap, nullptr); }

extern "C" void __ata_port_freeze(ata_port* ap)
{
    WARN_ON(!ap->ops->error_handler);
    if (ap->ops->freeze)
        ap->ops->freeze(ap);
    ap->pflags |= ATA_PFLAG_FROZEN;
}

extern "C" int ata_port_freeze(ata_port* ap)
{
    WARN_ON(!ap->ops->error_handler);
    // The port is frozen before its commands are aborted, so the driver's freeze hook has already
    // run when they complete. The return value is the number aborted.
    __ata_port_freeze(ap);
    return ata_port_abort(ap);
}

extern "C" void ata_eh_freeze_port(ata_port* ap)
{
    if (!ap->ops->error_handler)
        return;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    __ata_port_freeze(ap);
    spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_eh_thaw_port(ata_port* ap)
{
    if (!ap->ops->error_handler)
        return;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    ap->pflags &= ~ATA_PFLAG_FROZEN;
    if (ap->ops->thaw)
        ap->ops->thaw(ap);
    spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" int sata_async_notification(ata_port* ap)
{
    u32 sntf;
    if (!(ap->flags & ATA_FLAG_AN))
        return 0;
    int rc = sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf);
    // Writing the value just read clears exactly those notification bits, because the register is
    // write-one-to-clear. Bits that arrive in between are kept.
    if (rc == 0)
        sata_scr_write(&ap->link, SCR_NOTIFICATION, sntf);
    // Without a port multiplier the only possible source is the device on the host link, so sntf
    // is not needed. With one attached but sntf unreadable, the source is unknown and EH has to
    // find out. Below this block sntf is valid.
    if (!sata_pmp_attached(ap) || rc) {
        if (!sata_pmp_attached(ap)) {
            ata_device* dev = ap->link.device;
            if (dev->class_ == ATA_DEV_ATAPI && (dev->flags & ATA_DFLAG_AN))
                ata_scsi_media_change_notify(dev);
            return 0;
        }
        ata_port_schedule_eh(ap);
        return 1;
    }
    ata_link* link;
    ata_for_each_link(link, ap, EDGE) {
        // Bit n stands for the link with pmp number n, so link 3 is tested with 0x8.
        if (!(sntf & (1u << link->pmp)))
            continue;
        if (link->device->class_ == ATA_DEV_ATAPI && (link->device->flags & ATA_DFLAG_AN))
            ata_scsi_media_change_notify(link->device);
    }
    // The multiplier's own control port raised the event, which needs EH. The return value is 1
    // only when EH was scheduled.
    if (sntf & (1u << SATA_PMP_CTRL_PORT)) {
        ata_port_schedule_eh(ap);
        return 1;
    }
    return 0;
}

extern "C" blk_eh_timer_return ata_scsi_timed_out(scsi_cmnd* cmd)
{
    Scsi_Host* host = cmd->device->host;
    ata_port* ap = ata_shost_to_port(host);
    // Ports with an error_handler leave the sorting to the EH thread, which matches commands to
    // tags under the port lock.
    if (ap->ops->error_handler)
        return BLK_EH_NOT_HANDLED;
    blk_eh_timer_return ret = BLK_EH_HANDLED;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    ata_queued_cmd* qc = ata_qc_from_tag(ap, ap->link.active_tag);
    // If no command is active any more, it completed before the lock was taken, and BLK_EH_HANDLED
    // stands.
    if (qc) {
        WARN_ON(qc->scsicmd != cmd);
        qc->flags |= ATA_QCFLAG_EH_SCHEDULED;
        qc->err_mask |= AC_ERR_TIMEOUT;
        ret = BLK_EH_NOT_HANDLED;
    }
    spin_unlock_irqrestore(ap->lock, flags);
    return ret;
}

// ---- Finishing commands ---------------------------------------------------------------

static void ata_eh_scsidone(scsi_cmnd*) {}

static void __ata_eh_qc_complete(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    scsi_cmnd* scmd = qc->scsicmd;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    // The empty callback keeps __ata_qc_complete from finishing the SCSI command. It goes onto
    // eh_done_q instead and is handed back when the run ends. scmd was fetched beforehand because
    // the qc gives up its tag here.
    qc->scsidone = ata_eh_scsidone;
    __ata_qc_complete(qc);
    WARN_ON(ata_tag_valid(qc->tag));
    spin_unlock_irqrestore(ap->lock, flags);
    scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
}

extern "C" void ata_eh_qc_complete(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    // Uses up the retries, so scsi_eh_flush_done_q finishes the command instead of queuing it
    // again.
    scmd->retries = scmd->allowed;
    __ata_eh_qc_complete(qc);
}

extern "C" void ata_eh_qc_retry(ata_queued_cmd* qc)
{
    scsi_cmnd* scmd = qc->scsicmd;
    // A command without an error of its own was only caught up in EH and should not pay for it.
    // The flush adds one to retries, so 2 becomes 1 here and 2 again there.
    if (!qc->err_mask && scmd->retries)
        scmd->retries--;
    __ata_eh_qc_complete(qc);
}

extern "C" void ata_eh_clear_action(ata_link* link, ata_device* dev, ata_eh_info* ehi, unsigned int action)
{
    if (!dev) {
        ehi->action &= ~action;
        ata_device* tdev;
        ata_for_each_dev(tdev, link, ALL)
            ehi->dev_action[tdev->devno] &= ~action;
    } else {
        // Only actions that can be done per device may be cleared for a single device. If a
        // link-wide action is cleared for device 0 of two, it stays set in dev_action for device
        // 1.
        WARN_ON(!(action & ATA_EH_PERDEV_MASK));
        // Split a link-wide request into per-device ones first.
        if (ehi->action & action) {
            ata_device* tdev;
            ata_for_each_dev(tdev, link, ALL)
                ehi->dev_action[tdev->devno] |= ehi->action & action;
            ehi->action &= ~action;
        }
        ehi->dev_action[dev->devno] &= ~action;
    }
}

// Call this before starting an action. It drops the same request from eh_info, so one that arrives
// later is a new event and survives for another pass. The lock is needed because eh_info is also
// filled outside the EH thread.
extern "C" void ata_eh_about_to_do(ata_link* link, ata_device* dev, unsigned int action)
{
    ata_port* ap = link->ap;
    ata_eh_info* ehi = &link->eh_info;
    ata_eh_context* ehc = &link->eh_context;
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    ata_eh_clear_action(link, dev, ehi, action);
    if (!(ehc->i.flags & ATA_EHI_QUIET) && link != ap->slave_link)
        ap->pflags |= ATA_PFLAG_RECOVERED;
    spin_unlock_irqrestore(ap->lock, flags);
}

// Counterpart of ata_eh_about_to_do for after the action. It clears the EH thread's own copy in
// eh_context, hence no lock.
extern "C" void ata_eh_done(ata_link* link, ata_device* dev, unsigned int action)
{
    ata_eh_clear_action(link, dev, &link->eh_context.i, action);
}

extern "C" void ata_eh_finish(ata_port* ap)
{
    for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
        // The raw lookup is needed because ata_qc_from_tag hides commands that are marked failed.
        ata_queued_cmd* qc = __ata_qc_from_tag(ap, tag);
        if (!(qc->flags & ATA_QCFLAG_FAILED))
            continue;
        if (qc->err_mask) {
            if (qc->flags & ATA_QCFLAG_RETRY)
                ata_eh_qc_retry(qc);
            else
                ata_eh_qc_complete(qc);
        } else {
            // Valid sense data is itself the answer for the SCSI layer, so the command completes.
            // Otherwise it is an innocent bystander: its stale result is wiped and it is retried
            // free of charge.
            if (qc->flags & ATA_QCFLAG_SENSE_VALID) {
                ata_eh_qc_complete(qc);
            } else {
                memset(&qc->result_tf, 0, sizeof(qc->result_tf));
                ata_eh_qc_retry(qc);
            }
        }
    }
    WARN_ON(ap->nr_active_links);
    ap->nr_active_links = 0;
}

extern "C" void ata_port_wait_eh(ata_port* ap)
{
retry:
    wait_event(ap->eh_wait_q, !(READ_ONCE(ap->pflags) & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
    // The port flags are cleared before the SCSI host leaves recovery, so both must be checked,
    // and the flags again after each sleep. The caller must be able to sleep.
    if (scsi_host_in_recovery(ap->scsi_host)) {
        msleep(10);
        goto retry;
    }
}

// ---- The EH run -----------------------------------------------------------------------

extern "C" void ata_scsi_cmd_error_handler(Scsi_Host*, ata_port* ap, list_head* eh_work_q)
{
    unsigned long flags;
    ata_sff_flush_pio_task(ap);
    if (ap->ops->error_handler) {
        int nr_timedout = 0;
        spin_lock_irqsave(ap->lock, flags);
        // Lets the driver pick up a completion whose interrupt was lost before commands are
        // declared timed out below.
        if (ap->ops->lost_interrupt)
            ap->ops->lost_interrupt(ap);
        scsi_cmnd *scmd, *tmp;
        // The _safe form is required because scsi_eh_finish_cmd moves the entry to another list.
        list_for_each_entry_safe(scmd, tmp, eh_work_q, eh_entry) {
            ata_queued_cmd* qc = nullptr;
            for (unsigned int i = 0; i < ATA_MAX_QUEUE; i++) {
                qc = __ata_qc_from_tag(ap, i);
                if ((qc->flags & ATA_QCFLAG_ACTIVE) && qc->scsicmd == scmd)
                    break;
                qc = nullptr;
            }
            if (qc) {
                if (!(qc->flags & ATA_QCFLAG_FAILED)) {
                    qc->err_mask |= AC_ERR_TIMEOUT;
                    qc->flags |= ATA_QCFLAG_FAILED;
                    nr_timedout++;
                }
            } else {
                // It completed normally after the time-out.
                scmd->retries = scmd->allowed;
                scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
            }
        }
        // A timed-out command may still be active in the hardware, so the port is frozen. The
        // variant without abort suffices, as the commands are already marked failed.
        if (nr_timedout)
            __ata_port_freeze(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ap->eh_tries = ATA_EH_MAX_TRIES;
    } else {
        // Let a running interrupt handler finish.
        spin_lock_irqsave(ap->lock, flags);
        spin_unlock_irqrestore(ap->lock, flags);
    }
}

static void ata_eh_unload(ata_port* ap)
{
    ata_link* link;
    ata_for_each_link(link, ap, PMP_FIRST) {
        // The mask clears the low four bits, the SControl DET field, so the link is left without a
        // forced reset or disable: 0x301 becomes 0x300.
        sata_scr_write(link, SCR_CONTROL, link->saved_scontrol & 0xff0);
        ata_device* dev;
        ata_for_each_dev(dev, link, ALL)
            ata_dev_disable(dev);
    }
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    __ata_port_freeze(ap);
    // Without this the caller would see a pending request and start another pass. The port stays
    // frozen, and UNLOADED keeps this function from running twice.
    ap->pflags &= ~ATA_PFLAG_EH_PENDING;
    ap->pflags |= ATA_PFLAG_UNLOADED;
    spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_scsi_port_error_handler(Scsi_Host*, ata_port* ap)
{
    unsigned long flags;
    if (ap->ops->error_handler) {
        ata_eh_acquire(ap);
    repeat:
        // Must be called without ap->lock: the timer function takes that lock, and del_timer_sync
        // waits for it to finish.
        del_timer_sync(&ap->fastdrain_timer);
        spin_lock_irqsave(ap->lock, flags);
        ata_link* link;
        ata_for_each_link(link, ap, HOST_FIRST) {
            ata_eh_context* ehc = &link->eh_context;
            memset(&link->eh_context, 0, sizeof(link->eh_context));
            // Takes over all requests so far and empties eh_info under the lock. Whatever arrives
            // later lands in the empty eh_info and sets PENDING again.
            link->eh_context.i = link->eh_info;
            memset(&link->eh_info, 0, sizeof(link->eh_info));
            ata_device* dev;
            ata_for_each_dev(dev, link, ENABLED) {
                const int devno = dev->devno;
                // Keeps the state from before this pass, since recovery may change the transfer
                // mode or NCQ.
                ehc->saved_xfer_mode[devno] = dev->xfer_mode;
                if (ata_ncq_enabled(dev))
                    ehc->saved_ncq_enabled |= 1 << devno;
            }
        }
        ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
        ap->pflags &= ~ATA_PFLAG_EH_PENDING;
        ap->excl_link = nullptr;
        spin_unlock_irqrestore(ap->lock, flags);

        if (!(ap->pflags & (ATA_PFLAG_UNLOADING | ATA_PFLAG_SUSPENDED))) {
            ap->ops->error_handler(ap);
        } else {
            if ((ap->pflags & ATA_PFLAG_UNLOADING) && !(ap->pflags & ATA_PFLAG_UNLOADED))
                ata_eh_unload(ap);
            ata_eh_finish(ap);
        }

        spin_lock_irqsave(ap->lock, flags);
        if (ap->pflags & ATA_PFLAG_EH_PENDING) {
            // With eh_tries at 5 there are at most five passes: the fifth decrement gives 0 and
            // the run gives up.
            if (--ap->eh_tries) {
                spin_unlock_irqrestore(ap->lock, flags);
                goto repeat;
            }
            ata_port_err(ap, "EH pending after %d tries, giving up\n", ATA_EH_MAX_TRIES);
            ap->pflags &= ~ATA_PFLAG_EH_PENDING;
        }
        ata_for_each_link(link, ap, HOST_FIRST)
            memset(&link->eh_info, 0, sizeof(link->eh_info));
        // Runs under the same lock hold as the PENDING test, so no request can slip in between and
        // have its scheduling wiped out.
        ap->ops->end_eh(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ata_eh_release(ap);
    } else {
        WARN_ON(ata_qc_from_tag(ap, ap->link.active_tag) == nullptr);
        ap->ops->eng_timeout(ap);
    }

    // Only now do the commands return to the SCSI layer, to be retried or finished, after all
    // passes are over.
    scsi_eh_flush_done_q(&ap->eh_done_q);

    spin_lock_irqsave(ap->lock, flags);
    if (ap->pflags & ATA_PFLAG_LOADING)
        ap->pflags &= ~ATA_PFLAG_LOADING;
    else if (ap->pflags & ATA_PFLAG_SCSI_HOTPLUG)
        schedule_delayed_work(&ap->hotplug_task, 0);
    if (ap->pflags & ATA_PFLAG_RECOVERED)
        ata_port_info(ap, "EH complete\n");
    ap->pflags &= ~(ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_RECOVERED);
    // Clearing the flag and waking under the lock releases the waiters in ata_port_wait_eh.
    ap->pflags &= ~ATA_PFLAG_EH_IN_PROGRESS;
    wake_up_all(&ap->eh_wait_q);
    spin_unlock_irqrestore(ap->lock, flags);
}

extern "C" void ata_scsi_error(Scsi_Host* host)
{
    ata_port* ap = ata_shost_to_port(host);
    LIST_HEAD(eh_work_q);
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    // Moves the failed commands to a private list in one step, so host_lock is not held during the
    // run. The first phase must come first: it sets eh_tries and the failed flags on which the
    // second relies.
    list_splice_init(&host->eh_cmd_q, &eh_work_q);
    spin_unlock_irqrestore(host->host_lock, flags);
    ata_scsi_cmd_error_handler(host, ap, &eh_work_q);
    ata_scsi_port_error_handler(host, ap);
    WARN_ON(host->host_failed || !list_empty(&eh_work_q));
}
