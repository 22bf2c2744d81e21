// SCSI error handling: classification of completed commands, and the
// per-host thread "scsi_eh_%d" that, once the host is quiet, collects
// sense, aborts, starts units and resets logical units, targets, buses and
// the host, takes devices that stay unready offline, and retries or
// finishes every failed command.
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/completion.h>
#include <drelm/wait.h>
#include <drelm/timer.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_ioctl.h>
#include "scsi_priv.h"

namespace {

// In jiffies. Bounds REQUEST SENSE and TEST UNIT READY; scsi_eh_try_stu waits for the request
// queue's own timeout instead.
constexpr unsigned long SENSE_TIMEOUT = 10 * HZ;
// Seconds, unlike SENSE_TIMEOUT: the reset functions multiply by 1000 for msleep, so 10 becomes a
// sleep of 10000 ms unless the host template sets skip_settle_delay.
constexpr unsigned int BUS_RESET_SETTLE_TIME = 10;
constexpr unsigned int HOST_RESET_SETTLE_TIME = 10;

unsigned int scmd_id(scsi_cmnd* scmd) { return scmd->device->id; }
unsigned int scmd_channel(scsi_cmnd* scmd) { return scmd->device->channel; }

// The unused second parameter gives this the callback shape that __starget_for_each_device
// expects. expecting_cc_ua stays set until scsi_check_sense meets the condition the reset provokes
// and turns it into a retry.
void __scsi_report_device_reset(scsi_device* sdev, void*)
{
    sdev->was_reset = 1;
    sdev->expecting_cc_ua = 1;
}

// Raises the queue depth by one step after a good completion, for the units that share this
// device's channel and id. With a depth of 7 and a maximum of 8 it asks the driver for 8; at 8 it
// does nothing until a QUEUE_FULL has lowered the depth again.
void scsi_handle_queue_ramp_up(scsi_device* sdev)
{
    scsi_host_template* sht = sdev->host->hostt;
    if (!sht->change_queue_depth || sdev->queue_depth >= sdev->max_queue_depth)
        return;
    // Two quiet periods must both have passed, one since the last increase and one since the last
    // QUEUE_FULL. Otherwise a burst of good completions would push the depth straight back to the
    // level the device has just refused. time_before keeps the comparison right when jiffies
    // wraps.
    if (time_before(jiffies, sdev->last_queue_ramp_up + sdev->queue_ramp_up_period))
        return;
    if (time_before(jiffies, sdev->last_queue_full_time + sdev->queue_ramp_up_period))
        return;

    scsi_device* tmp_sdev;
    shost_for_each_device(tmp_sdev, sdev->host) {
        if (tmp_sdev->channel != sdev->channel || tmp_sdev->id != sdev->id ||
            tmp_sdev->queue_depth >= tmp_sdev->max_queue_depth)
            continue;
        sht->change_queue_depth(tmp_sdev, tmp_sdev->queue_depth + 1, SCSI_QDEPTH_RAMP_UP);
        // The stamp goes on the device whose command completed, not on the sibling that was
        // raised, so the period is measured separately for each completing device.
        sdev->last_queue_ramp_up = jiffies;
    }
}

// Counterpart of scsi_handle_queue_ramp_up. The siblings on the same channel and id are lowered
// along with the reporting unit, each from its own current depth.
void scsi_handle_queue_full(scsi_device* sdev)
{
    scsi_host_template* sht = sdev->host->hostt;
    if (!sht->change_queue_depth)
        return;
    scsi_device* tmp_sdev;
    shost_for_each_device(tmp_sdev, sdev->host) {
        if (tmp_sdev->channel != sdev->channel || tmp_sdev->id != sdev->id)
            continue;
        // How many commands the device held is unknown: step down by one.
        sht->change_queue_depth(tmp_sdev, tmp_sdev->queue_depth - 1, SCSI_QDEPTH_QFULL);
    }
}

// The classification of a command the handler sent itself.
int scsi_eh_completed_normally(scsi_cmnd* scmd)
{
    // After a reset the sense data decides. A command that carries none is FAILED, because
    // scsi_check_sense returns that when it cannot normalize the buffer.
    if (host_byte(scmd->result) == DID_RESET)
        return scsi_check_sense(scmd);
    if (host_byte(scmd->result) != DID_OK)
        return FAILED;
    if (msg_byte(scmd->result) != COMMAND_COMPLETE)
        return FAILED;

    switch (status_byte(scmd->result)) {
    case GOOD:
        scsi_handle_queue_ramp_up(scmd->device);
        [[fallthrough]];
    case COMMAND_TERMINATED:
        return SUCCESS;
    case CHECK_CONDITION:
        return scsi_check_sense(scmd);
    case CONDITION_GOOD:
    case INTERMEDIATE_GOOD:
    case INTERMEDIATE_C_GOOD:
        return SUCCESS;
    case RESERVATION_CONFLICT:
        // For a readiness test a reservation held elsewhere is good news: the unit answered. Any
        // other recovery command was refused and did not do its work.
        if (scmd->cmnd[0] == TEST_UNIT_READY)
            return SUCCESS;
        return FAILED;
    case QUEUE_FULL:
        scsi_handle_queue_full(scmd->device);
        [[fallthrough]];
    case BUSY:
        // There is no queue to put a handler command back on, so a busy unit is reported as
        // NEEDS_RETRY and the sender repeats the command itself, within its own small limit.
        return NEEDS_RETRY;
    default:
        return FAILED;
    }
}

// Widest step of the ladder. It sleeps while devices settle, so it needs process context and must
// be called without the host lock, which is taken only afterwards to mark the devices on the
// command's channel as reset.
int scsi_try_host_reset(scsi_cmnd* scmd)
{
    Scsi_Host* host = scmd->device->host;
    scsi_host_template* hostt = host->hostt;
    if (!hostt->eh_host_reset)
        return FAILED;
    int rtn = hostt->eh_host_reset(scmd);
    if (rtn == SUCCESS) {
        if (!hostt->skip_settle_delay)
            msleep(HOST_RESET_SETTLE_TIME * 1000);
        unsigned long flags;
        spin_lock_irqsave(host->host_lock, flags);
        scsi_report_bus_reset(host, scmd_channel(scmd));
        spin_unlock_irqrestore(host->host_lock, flags);
    }
    return rtn;
}

int scsi_try_bus_reset(scsi_cmnd* scmd)
{
    Scsi_Host* host = scmd->device->host;
    scsi_host_template* hostt = host->hostt;
    if (!hostt->eh_bus_reset)
        return FAILED;
    int rtn = hostt->eh_bus_reset(scmd);
    if (rtn == SUCCESS) {
        if (!hostt->skip_settle_delay)
            msleep(BUS_RESET_SETTLE_TIME * 1000);
        unsigned long flags;
        spin_lock_irqsave(host->host_lock, flags);
        scsi_report_bus_reset(host, scmd_channel(scmd));
        spin_unlock_irqrestore(host->host_lock, flags);
    }
    return rtn;
}

// Unlike the bus and host variants this one has no settle delay. The devices of the target are
// walked under host_lock, and each is marked so that its next unit attention leads to a retry.
int scsi_try_target_reset(scsi_cmnd* scmd)
{
    Scsi_Host* host = scmd->device->host;
    scsi_host_template* hostt = host->hostt;
    if (!hostt->eh_target_reset)
        return FAILED;
    int rtn = hostt->eh_target_reset(scmd);
    if (rtn == SUCCESS) {
        unsigned long flags;
        spin_lock_irqsave(host->host_lock, flags);
        __starget_for_each_device(scsi_target_of(scmd->device), nullptr, __scsi_report_device_reset);
        spin_unlock_irqrestore(host->host_lock, flags);
    }
    return rtn;
}

// Marks just the one device, so no list is walked and host_lock is not taken.
int scsi_try_bus_device_reset(scsi_cmnd* scmd)
{
    scsi_host_template* hostt = scmd->device->host->hostt;
    if (!hostt->eh_device_reset)
        return FAILED;
    int rtn = hostt->eh_device_reset(scmd);
    if (rtn == SUCCESS)
        __scsi_report_device_reset(scmd->device, nullptr);
    return rtn;
}

// A driver without an abort hook yields FAILED, which makes the callers go on to a reset.
int scsi_try_to_abort_cmd(scsi_host_template* hostt, scsi_cmnd* scmd)
{
    if (!hostt->eh_abort)
        return FAILED;
    return hostt->eh_abort(scmd);
}

// A recovery command that did not come back is aborted by every step in
// turn until one succeeds.
void scsi_abort_eh_cmnd(scsi_cmnd* scmd)
{
    if (scsi_try_to_abort_cmd(scmd->device->host->hostt, scmd) != SUCCESS)
        if (scsi_try_bus_device_reset(scmd) != SUCCESS)
            if (scsi_try_target_reset(scmd) != SUCCESS)
                if (scsi_try_bus_reset(scmd) != SUCCESS)
                    scsi_try_host_reset(scmd);
}

// Borrows the failed command to carry a recovery command, waits for it and puts the original
// contents back. The scmd is the only one used for this at a time, since host->eh_action has room
// for a single waiter. Returns SUCCESS, NEEDS_RETRY, FAILED or TARGET_ERROR, unless the upper
// driver's hook substitutes its own value.
int scsi_send_eh_cmnd(scsi_cmnd* scmd, unsigned char* cmnd, int cmnd_size, unsigned long timeout,
                      unsigned int sense_bytes)
{
    scsi_device* sdev = scmd->device;
    Scsi_Host* shost = sdev->host;
    DECLARE_COMPLETION_ONSTACK(done);
    scsi_eh_save ses;
    int rtn;

    scsi_eh_prep_cmnd(scmd, &ses, cmnd, cmnd_size, sense_bytes);
    // The waiter and the callback must both be in place before queuecommand, because the command
    // may complete before that call returns.
    shost->eh_action = &done;
    scmd->scsi_done = scsi_eh_done;
    shost->hostt->queuecommand(shost, scmd);

    unsigned long timeleft = wait_for_completion_timeout(&done, timeout);
    // The completion lives in this stack frame. Once the pointer is cleared, a completion that
    // arrives later finds nobody to signal in scsi_eh_done.
    shost->eh_action = nullptr;

    if (timeleft) {
        rtn = scsi_eh_completed_normally(scmd);
        switch (rtn) {
        case SUCCESS:
        case NEEDS_RETRY:
        case FAILED:
        case TARGET_ERROR:
            break;
        // scsi_check_sense gives this for a hardware error on a device with retry_hwerror.
        // Requeueing makes no sense for a handler command, so the caller is told to send it again.
        case ADD_TO_MLQUEUE:
            rtn = NEEDS_RETRY;
            break;
        default:
            rtn = FAILED;
            break;
        }
    } else {
        // The low-level driver may still hold the command, whose CDB and sense scatterlist sit in
        // ses on this stack. It therefore has to be withdrawn before the restore below and the
        // return.
        scsi_abort_eh_cmnd(scmd);
        rtn = FAILED;
    }

    // Must come before the upper driver's hook, which then sees the original command in scmd and
    // gets the recovery command through its arguments. For REQUEST SENSE those are a null pointer
    // and size 0.
    scsi_eh_restore_cmnd(scmd, &ses);

    if (scmd->request->cmd_type != REQ_TYPE_BLOCK_PC) {
        scsi_upper_driver* sdrv = scsi_cmd_to_driver(scmd);
        if (sdrv && sdrv->eh_action)
            rtn = sdrv->eh_action(scmd, cmnd, cmnd_size, rtn);
    }
    return rtn;
}

// The request for ~0u bytes is cut down to SCSI_SENSE_BUFFERSIZE in scsi_eh_prep_cmnd, so the
// whole sense buffer of the command is filled.
int scsi_request_sense(scsi_cmnd* scmd) { return scsi_send_eh_cmnd(scmd, nullptr, 0, SENSE_TIMEOUT, ~0u); }

// 0 when the unit says it is ready.
int scsi_eh_tur(scsi_cmnd* scmd)
{
    static unsigned char tur_command[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    // One repeat, so at most two tests are sent. If the second also ends in NEEDS_RETRY the unit
    // still counts as ready: it responds, and the failed commands may be tried on it again.
    int retry_cnt = 1;
retry_tur:
    int rtn = scsi_send_eh_cmnd(scmd, tur_command, 6, SENSE_TIMEOUT, 0);
    switch (rtn) {
    case NEEDS_RETRY:
        if (retry_cnt--)
            goto retry_tur;
        [[fallthrough]];
    case SUCCESS:
        return 0;
    default:
        return 1;
    }
}

// 0 when START STOP UNIT succeeded.
int scsi_eh_try_stu(scsi_cmnd* scmd)
{
    static unsigned char stu_command[6] = {START_STOP, 0, 0, 0, 1, 0};
    // Only devices that permit a restart are started; for others the result is 1 without anything
    // being sent. The loop sends at most two commands and repeats only on NEEDS_RETRY.
    if (scmd->device->allow_restart) {
        int rtn = NEEDS_RETRY;
        for (int i = 0; rtn == NEEDS_RETRY && i < 2; i++)
            rtn = scsi_send_eh_cmnd(scmd, stu_command, 6, scmd->device->request_queue->rq_timeout, 0);
        if (rtn == SUCCESS)
            return 0;
    }
    return 1;
}

// The successor is read before fn runs, so fn may move or unlink the entry it is given. It must
// not touch the following entry, or the walk would continue on another list.
template <typename Fn>
void for_each_eh_cmd(list_head* q, Fn fn)
{
    list_head* pos;
    list_head* tmp;
    list_for_each_safe(pos, tmp, q) fn(list_entry(pos, scsi_cmnd, eh_entry));
}

// Empties cmd_list device by device: one command of each device serves for the test, and the
// verdict applies to all commands of that device on the list. They go to done_q if the unit is
// ready or offline, otherwise back to work_q for the next, harsher step. Returns nonzero when
// work_q is empty, the signal used by the callers to stop escalating.
int scsi_eh_test_devices(list_head* cmd_list, list_head* work_q, list_head* done_q, bool try_stu)
{
    while (!list_empty(cmd_list)) {
        scsi_cmnd* first = list_entry(cmd_list->next, scsi_cmnd, eh_entry);
        scsi_device* sdev = first->device;
        // An offline device is finished without a test, as nothing more can be recovered on it.
        // With try_stu the unit is started first; if the start is refused or the test after it
        // fails, the last plain test still has the final say.
        bool finish_cmds = !scsi_device_online(sdev) || (try_stu && !scsi_eh_try_stu(first) && !scsi_eh_tur(first)) ||
                           !scsi_eh_tur(first);
        // The first command always matches sdev, so each pass removes at least one entry and the
        // outer loop ends.
        for_each_eh_cmd(cmd_list, [&](scsi_cmnd* scmd) {
            if (scmd->device != sdev)
                return;
            if (finish_cmds)
                scsi_eh_finish_cmd(scmd, done_q);
            else
                list_move_tail(&scmd->eh_entry, work_q);
        });
    }
    return list_empty(work_q);
}

// Works on timed-out commands only, those flagged SCSI_EH_CANCEL_CMD. The rest have already come
// back from the driver and stay on work_q, as do commands whose abort failed, which also keep
// their flag.
int scsi_eh_abort_cmds(list_head* work_q, list_head* done_q)
{
    LIST_HEAD(check_list);
    for_each_eh_cmd(work_q, [&](scsi_cmnd* scmd) {
        if (!(scmd->eh_eflags & SCSI_EH_CANCEL_CMD))
            return;
        Scsi_Host* shost = scmd->device->host;
        int rtn = scsi_try_to_abort_cmd(shost->hostt, scmd);
        if (rtn == SUCCESS || rtn == FAST_IO_FAIL) {
            scmd->eh_eflags &= ~SCSI_EH_CANCEL_CMD;
            // FAST_IO_FAIL means that waiting for the device is pointless, so the command is
            // finished without a readiness test. The reset steps treat this value in the same way.
            if (rtn == FAST_IO_FAIL)
                scsi_eh_finish_cmd(scmd, done_q);
            else
                list_move_tail(&scmd->eh_entry, &check_list);
        }
    });
    return scsi_eh_test_devices(&check_list, work_q, done_q, false);
}

// Handles units that are merely stopped. At most one START STOP UNIT sequence is run per device,
// and on success every command of that device is finished, not just the one whose sense asked for
// it.
int scsi_eh_stu(Scsi_Host* shost, list_head* work_q, list_head* done_q)
{
    scsi_device* sdev;
    shost_for_each_device(sdev, shost) {
        scsi_cmnd* stu_scmd = nullptr;
        // The buffer is checked for validity first because scsi_check_sense also returns FAILED
        // when there is no sense at all, which would start units that never asked for it.
        for (scsi_cmnd* scmd : list_entries(work_q, &scsi_cmnd::eh_entry))
            if (scmd->device == sdev && scsi_sense_buffer_valid(scmd) && scsi_check_sense(scmd) == FAILED) {
                stu_scmd = scmd;
                break;
            }
        if (!stu_scmd)
            continue;
        if (!scsi_eh_try_stu(stu_scmd)) {
            // A successful start is not enough: the unit must also pass a readiness test. If it
            // does not, its commands remain on work_q for the device reset.
            if (!scsi_device_online(sdev) || !scsi_eh_tur(stu_scmd))
                for_each_eh_cmd(work_q, [&](scsi_cmnd* scmd) {
                    if (scmd->device == sdev)
                        scsi_eh_finish_cmd(scmd, done_q);
                });
        }
    }
    return list_empty(work_q);
}

// Walks the host's devices rather than the commands, so a device with many failed commands is
// reset once. Devices without failed commands are left alone.
int scsi_eh_bus_device_reset(Scsi_Host* shost, list_head* work_q, list_head* done_q)
{
    scsi_device* sdev;
    shost_for_each_device(sdev, shost) {
        scsi_cmnd* bdr_scmd = nullptr;
        for (scsi_cmnd* scmd : list_entries(work_q, &scsi_cmnd::eh_entry))
            if (scmd->device == sdev) {
                bdr_scmd = scmd;
                break;
            }
        if (!bdr_scmd)
            continue;
        int rtn = scsi_try_bus_device_reset(bdr_scmd);
        if (rtn == SUCCESS || rtn == FAST_IO_FAIL) {
            // The test is skipped for an offline device and for FAST_IO_FAIL. A reset that worked
            // but left the unit unready changes nothing on work_q, and the target reset comes
            // next.
            if (!scsi_device_online(sdev) || rtn == FAST_IO_FAIL || !scsi_eh_tur(bdr_scmd))
                for_each_eh_cmd(work_q, [&](scsi_cmnd* scmd) {
                    if (scmd->device == sdev)
                        scsi_eh_finish_cmd(scmd, done_q);
                });
        }
    }
    return list_empty(work_q);
}

int scsi_eh_target_reset(list_head* work_q, list_head* done_q)
{
    LIST_HEAD(tmp_list);
    LIST_HEAD(check_list);
    // The commands are moved aside so that work_q can collect the failures. If the loop ran on
    // work_q itself, a command pushed back after a failed reset would be picked up again and the
    // loop would not end.
    list_splice_init(work_q, &tmp_list);
    while (!list_empty(&tmp_list)) {
        scsi_cmnd* first = list_entry(tmp_list.next, scsi_cmnd, eh_entry);
        unsigned int id = scmd_id(first);
        int rtn = scsi_try_target_reset(first);
        // One reset result is applied to the whole group: success sends the commands on to the
        // readiness test, FAST_IO_FAIL finishes them, and anything else returns them to work_q for
        // the bus reset.
        for_each_eh_cmd(&tmp_list, [&](scsi_cmnd* scmd) {
            if (scmd_id(scmd) != id)
                return;
            if (rtn == SUCCESS)
                list_move_tail(&scmd->eh_entry, &check_list);
            else if (rtn == FAST_IO_FAIL)
                scsi_eh_finish_cmd(scmd, done_q);
            else
                list_move(&scmd->eh_entry, work_q);
        });
    }
    return scsi_eh_test_devices(&check_list, work_q, done_q, false);
}

int scsi_eh_bus_reset(Scsi_Host* shost, list_head* work_q, list_head* done_q)
{
    LIST_HEAD(check_list);
    // max_channel is the highest channel number, not a count, hence the inclusive bound: a value
    // of 0 means one channel.
    for (unsigned int channel = 0; channel <= shost->max_channel; channel++) {
        scsi_cmnd* chan_scmd = nullptr;
        for (scsi_cmnd* scmd : list_entries(work_q, &scsi_cmnd::eh_entry))
            if (channel == scmd_channel(scmd)) {
                chan_scmd = scmd;
                break;
            }
        if (!chan_scmd)
            continue;
        int rtn = scsi_try_bus_reset(chan_scmd);
        // On failure nothing moves, and the commands stay on work_q for the host reset. Reset
        // channels are collected first and tested together after the loop, so testing starts when
        // all bus resets are over.
        if (rtn == SUCCESS || rtn == FAST_IO_FAIL)
            for_each_eh_cmd(work_q, [&](scsi_cmnd* scmd) {
                if (channel != scmd_channel(scmd))
                    return;
                if (rtn == FAST_IO_FAIL)
                    scsi_eh_finish_cmd(scmd, done_q);
                else
                    list_move_tail(&scmd->eh_entry, &check_list);
            });
    }
    return scsi_eh_test_devices(&check_list, work_q, done_q, false);
}

// A single command stands in for the whole host, and success moves everything to the test list. If
// the reset fails, check_list stays empty, the test does nothing, and the nonempty work_q makes
// scsi_eh_ready_devs take the devices offline.
int scsi_eh_host_reset(list_head* work_q, list_head* done_q)
{
    LIST_HEAD(check_list);
    if (!list_empty(work_q)) {
        scsi_cmnd* first = list_entry(work_q->next, scsi_cmnd, eh_entry);
        int rtn = scsi_try_host_reset(first);
        if (rtn == SUCCESS)
            list_splice_init(work_q, &check_list);
        else if (rtn == FAST_IO_FAIL)
            for_each_eh_cmd(work_q, [&](scsi_cmnd* scmd) { scsi_eh_finish_cmd(scmd, done_q); });
    }
    // This is the only step that asks for a start before the test, since units may need starting
    // again after a reset of the whole host.
    return scsi_eh_test_devices(&check_list, work_q, done_q, true);
}

void scsi_eh_offline_sdevs(list_head* work_q, list_head* done_q)
{
    for_each_eh_cmd(work_q, [&](scsi_cmnd* scmd) {
        sdev_printk(KERN_INFO, scmd->device, "Device offlined - not ready after error recovery\n");
        // The state must change before the done queue is flushed: scsi_eh_flush_done_q finishes
        // commands of offline devices and would otherwise try to requeue them.
        scsi_device_set_state(scmd->device, SDEV_OFFLINE);
        scsi_eh_finish_cmd(scmd, done_q);
    });
}

// Nobody waits for the relock request, so its completion has to release it. The result is ignored.
void eh_lock_door_done(request* req, int) { __blk_put_request(req->q, req); }

// Relocks the door of a device whose medium was locked before recovery;
// the request is inserted at the head and nobody waits for it.
void scsi_eh_lock_door(scsi_device* sdev)
{
    request* req = blk_get_request(sdev->request_queue, READ, GFP_KERNEL);
    // Without a request the door stays unlocked. Recovery goes on regardless, as this step is best
    // effort.
    if (!req)
        return;
    req->cmd[0] = ALLOW_MEDIUM_REMOVAL;
    req->cmd[1] = 0;
    req->cmd[2] = 0;
    req->cmd[3] = 0;
    req->cmd[4] = SCSI_REMOVAL_PREVENT;
    req->cmd[5] = 0;
    // The top three bits of the opcode are its command group and index the length table. ALLOW
    // MEDIUM REMOVAL, 0x1e, gives (0x1e >> 5) & 7 = 0.
    req->cmd_len = scsi_command_size_tbl[(req->cmd[0] >> 5) & 7];
    req->cmd_type = REQ_TYPE_BLOCK_PC;
    req->cmd_flags |= REQ_QUIET;
    req->timeout = 10 * HZ;
    req->retries = 5;
    blk_execute_rq_nowait(req->q, nullptr, req, 1, eh_lock_door_done);
}

// Ends a recovery round. The order matters: relock requests are queued first, then the state
// changes, and only then are sleepers woken and queues run, since both depend on the host no
// longer being in recovery.
void scsi_restart_operations(Scsi_Host* shost)
{
    scsi_device* sdev;
    shost_for_each_device(sdev, shost) {
        if (scsi_device_online(sdev) && sdev->locked)
            scsi_eh_lock_door(sdev);
    }

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // scsi_host_set_state returns nonzero for a transition it does not permit. A host whose
    // removal began during recovery cannot go back to running, so it continues to SHOST_CANCEL or,
    // failing that, to SHOST_DEL.
    if (scsi_host_set_state(shost, SHOST_RUNNING))
        if (scsi_host_set_state(shost, SHOST_CANCEL))
            BUG_ON(scsi_host_set_state(shost, SHOST_DEL));
    spin_unlock_irqrestore(shost->host_lock, flags);

    wake_up(&shost->host_wait);
    scsi_run_host_queues(shost);

    // Recovery asked for while this round ran gets a round of its own.
    spin_lock_irqsave(shost->host_lock, flags);
    if (shost->host_eh_scheduled)
        if (scsi_host_set_state(shost, SHOST_RECOVERY))
            WARN_ON(scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY));
    spin_unlock_irqrestore(shost->host_lock, flags);
}

// One default recovery round. Taking the whole queue under the lock gives the steps private lists
// that need no locking. Every command ends up on eh_done_q, either because a step finished it or
// because its device was taken offline, and the flush then retries or completes it.
void scsi_unjam_host(Scsi_Host* shost)
{
    LIST_HEAD(eh_work_q);
    LIST_HEAD(eh_done_q);
    unsigned long flags;

    spin_lock_irqsave(shost->host_lock, flags);
    list_splice_init(&shost->eh_cmd_q, &eh_work_q);
    // This round serves every request made so far; without the reset the
    // handler would run again at once, forever.
    shost->host_eh_scheduled = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);

    if (!scsi_eh_get_sense(&eh_work_q, &eh_done_q))
        if (!scsi_eh_abort_cmds(&eh_work_q, &eh_done_q))
            scsi_eh_ready_devs(shost, &eh_work_q, &eh_done_q);
    scsi_eh_flush_done_q(&eh_done_q);
}

// Gives the command built by scsi_reset_provider a callable scsi_done. That command only names the
// device for the reset hooks, so there is nothing to complete.
void scsi_reset_provider_done_command(scsi_cmnd*) {}

}  // namespace

extern "C" {

// Requests a round without a failed command. Because host_failed may be 0, the wake-up then takes
// place only when host_busy is 0 too; otherwise the count in host_eh_scheduled keeps the request
// pending.
void scsi_schedule_eh(Scsi_Host* shost)
{
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    if (scsi_host_set_state(shost, SHOST_RECOVERY) == 0 || scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY) == 0) {
        shost->host_eh_scheduled++;
        scsi_eh_wakeup(shost);
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
}

// The thread may run only when every outstanding command has failed. With 3 busy and 2 failed it
// is left asleep; when the counts meet it is woken. The callers here hold host_lock, so both
// counters are read consistently.
void scsi_eh_wakeup(Scsi_Host* shost)
{
    if (shost->host_busy == shost->host_failed)
        wake_up_process(shost->ehandler);
}

// Returns 1 if the handler now owns the command and 0 if the caller must deal with it, which
// happens when there is no handler thread or the host state does not allow recovery. On 0 the
// command is unchanged and on no list.
int scsi_eh_scmd_add(scsi_cmnd* scmd, int eh_flag)
{
    Scsi_Host* shost = scmd->device->host;
    int ret = 0;
    if (!shost->ehandler)
        return 0;

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // Entering the recovery state and queueing the command happen under one hold of host_lock.
    // SHOST_CANCEL_RECOVERY is the variant for a host that is already being removed.
    if (scsi_host_set_state(shost, SHOST_RECOVERY))
        if (scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY))
            goto out_unlock;
    ret = 1;
    scmd->eh_eflags |= eh_flag;
    list_add_tail(&scmd->eh_entry, &shost->eh_cmd_q);
    shost->host_failed++;
    scsi_eh_wakeup(shost);
out_unlock:
    spin_unlock_irqrestore(shost->host_lock, flags);
    return ret;
}

// The transport's timeout hook takes precedence over the host template's, and only one of them is
// asked. Any answer other than BLK_EH_NOT_HANDLED goes back to the block layer unchanged.
blk_eh_timer_return scsi_times_out(request* req)
{
    scsi_cmnd* scmd = static_cast<scsi_cmnd*>(req->special);
    blk_eh_timer_return rtn = BLK_EH_NOT_HANDLED;
    Scsi_Host* host = scmd->device->host;

    if (host->transportt->eh_timed_out)
        rtn = host->transportt->eh_timed_out(scmd);
    else if (host->hostt->eh_timed_out)
        rtn = host->hostt->eh_timed_out(scmd);

    // Recorded before the command is queued, because the handler may start on it at once. The
    // nonzero result also keeps scsi_eh_flush_done_q from adding DRIVER_TIMEOUT.
    scmd->result |= DID_TIME_OUT << 16;

    // SCSI_EH_CANCEL_CMD marks a command that the driver has not returned and that needs an abort.
    // If the handler cannot take it, BLK_EH_HANDLED makes the block layer complete the request.
    if (unlikely(rtn == BLK_EH_NOT_HANDLED && !scsi_eh_scmd_add(scmd, SCSI_EH_CANCEL_CMD)))
        rtn = BLK_EH_HANDLED;
    return rtn;
}

// Sleeps, so it needs process context. scsi_restart_operations wakes the waiters. The result is
// nonzero if the device survived recovery and is still online.
int scsi_block_when_processing_errors(scsi_device* sdev)
{
    wait_event(sdev->host->host_wait, !scsi_host_in_recovery(sdev->host));
    return scsi_device_online(sdev);
}

// Turns sense data into a disposition. SUCCESS does not mean that the command worked, only that
// neither a retry nor the handler is needed and the sense goes up to the issuer. Calling it can
// clear expecting_cc_ua, so a second call on the same sense may answer differently.
int scsi_check_sense(scsi_cmnd* scmd)
{
    scsi_device* sdev = scmd->device;
    scsi_sense_hdr sshdr;

    if (!scsi_command_normalize_sense(scmd, &sshdr))
        return FAILED;

    // A test issued by someone else reports its sense to the issuer.
    if (scmd->cmnd[0] == TEST_UNIT_READY && scmd->scsi_done != scsi_eh_done)
        return SUCCESS;

    // Deferred sense describes an earlier command, so the current one was not carried out and is
    // sent again.
    if (scsi_sense_is_deferred(&sshdr))
        return NEEDS_RETRY;

    if (sshdr.response_code == 0x70) {
        // Filemark, end of medium or incorrect length.
        if (scmd->sense_buffer[2] & 0xe0)
            return SUCCESS;
    } else {
        // A stream-commands descriptor carries the same three bits.
        if (sshdr.additional_length > 3 && scmd->sense_buffer[8] == 0x4 && (scmd->sense_buffer[11] & 0xe0))
            return SUCCESS;
    }

    switch (sshdr.sense_key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
        return SUCCESS;

    case NOT_READY:
    case UNIT_ATTENTION:
        // A reset announced itself; the next UNIT ATTENTION is expected,
        // but a media change is not swallowed.
        if (scmd->device->expecting_cc_ua) {
            // The flag is used up by one retry. Sense 29/00 clears it and returns NEEDS_RETRY,
            // while 28/00 leaves it set and reaches the SUCCESS at the end of this case, so the
            // upper driver learns of the new medium.
            if (sshdr.asc != 0x28 || sshdr.ascq != 0x00) {
                scmd->device->expecting_cc_ua = 0;
                return NEEDS_RETRY;
            }
        }
        if (sshdr.asc == 0x04 && sshdr.ascq == 0x01)
            return NEEDS_RETRY;
        // FAILED hands the command to the handler, where scsi_eh_stu finds the same sense and
        // starts the unit. Without allow_restart the condition is passed up instead.
        if (scmd->device->allow_restart && sshdr.asc == 0x04 && sshdr.ascq == 0x02)
            return FAILED;
        if (sshdr.asc == 0x3f && sshdr.ascq == 0x0e)
            scmd_printk(KERN_WARNING, scmd,
                        "Warning! Received an indication that the LUN assignments on this target have changed. "
                        "The Drelm SCSI layer does not automatically remap LUN assignments.\n");
        else if (sshdr.asc == 0x3f)
            scmd_printk(KERN_WARNING, scmd,
                        "Warning! Received an indication that the operating parameters on this target have "
                        "changed. The Drelm SCSI layer does not automatically adjust these parameters.\n");
        if (sshdr.asc == 0x38 && sshdr.ascq == 0x07)
            scmd_printk(KERN_WARNING, scmd,
                        "Warning! Received an indication that the LUN reached a thin provisioning soft "
                        "threshold.\n");
        return SUCCESS;

    case COPY_ABORTED:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
    case BLANK_CHECK:
    case DATA_PROTECT:
        return TARGET_ERROR;

    case MEDIUM_ERROR:
        if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14)
            return TARGET_ERROR;
        return NEEDS_RETRY;

    case HARDWARE_ERROR:
        // scsi_decide_disposition returns ADD_TO_MLQUEUE as it is, so these repeats do not pass
        // through maybe_retry and are not counted in retries.
        if (scmd->device->retry_hwerror)
            return ADD_TO_MLQUEUE;
        return TARGET_ERROR;

    case ILLEGAL_REQUEST:
        if (sshdr.asc == 0x20 || sshdr.asc == 0x21 || sshdr.asc == 0x24 || sshdr.asc == 0x26)
            return TARGET_ERROR;
        return SUCCESS;

    case ABORTED_COMMAND:
        if (sshdr.asc == 0x10)
            return SUCCESS;
        return NEEDS_RETRY;

    default:
        (void)sdev;
        return SUCCESS;
    }
}

// Returns nonzero if the command must not be retried. Each host byte is matched with its own
// fail-fast flag, so a request that fails fast on transport errors can still be retried after a
// parity error. Host bytes without a case fall through to the status check.
int scsi_noretry_cmd(scsi_cmnd* scmd)
{
    switch (host_byte(scmd->result)) {
    case DID_OK:
        break;
    case DID_BUS_BUSY:
        return (scmd->request->cmd_flags & REQ_FAILFAST_TRANSPORT) != 0;
    case DID_PARITY:
        return (scmd->request->cmd_flags & REQ_FAILFAST_DEV) != 0;
    case DID_ERROR:
        if (msg_byte(scmd->result) == COMMAND_COMPLETE && status_byte(scmd->result) == RESERVATION_CONFLICT)
            return 0;
        [[fallthrough]];
    case DID_SOFT_ERROR:
        return (scmd->request->cmd_flags & REQ_FAILFAST_DRIVER) != 0;
    }

    if (status_byte(scmd->result) == CHECK_CONDITION) {
        // The caller found the condition retryable; pass-through and
        // fail-fast requests are not retried all the same.
        if ((scmd->request->cmd_flags & REQ_FAILFAST_DEV) || scmd->request->cmd_type == REQ_TYPE_BLOCK_PC)
            return 1;
    }
    return 0;
}

// Sorts a completed command: SUCCESS passes it up, good or bad, NEEDS_RETRY reissues it,
// ADD_TO_MLQUEUE requeues it, and FAILED calls for the error handler. The host byte is judged
// first, then the message byte, then the status, and a later one counts only if the earlier ones
// raised no objection.
int scsi_decide_disposition(scsi_cmnd* scmd)
{
    // Commands of unusable devices are passed up as they are.
    if (!scsi_device_online(scmd->device))
        return SUCCESS;

    switch (host_byte(scmd->result)) {
    case DID_PASSTHROUGH:
        // Clears bits 16 to 23, the host byte, so the issuer sees only the other fields:
        // 0x000a0002 becomes 0x00000002.
        scmd->result &= 0xff00ffff;
        return SUCCESS;
    case DID_OK:
        break;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
    case DID_ABORT:
    case DID_RESET:
    case DID_TRANSPORT_FAILFAST:
        return SUCCESS;
    case DID_SOFT_ERROR:
    case DID_TRANSPORT_DISRUPTED:
        goto maybe_retry;
    case DID_IMM_RETRY:
        return NEEDS_RETRY;
    case DID_REQUEUE:
        return ADD_TO_MLQUEUE;
    case DID_ERROR:
        // Leaves the switch so that the status check below handles the conflict and sets
        // DID_NEXUS_FAILURE. A retry would only meet the same reservation.
        if (msg_byte(scmd->result) == COMMAND_COMPLETE && status_byte(scmd->result) == RESERVATION_CONFLICT)
            break;
        [[fallthrough]];
    case DID_BUS_BUSY:
    case DID_PARITY:
        goto maybe_retry;
    case DID_TIME_OUT:
        // A scan sees the failure of its own test and INQUIRY.
        if (scmd->cmnd[0] == TEST_UNIT_READY || scmd->cmnd[0] == INQUIRY)
            return SUCCESS;
        return FAILED;
    default:
        return FAILED;
    }

    if (msg_byte(scmd->result) != COMMAND_COMPLETE)
        return FAILED;

    switch (status_byte(scmd->result)) {
    case QUEUE_FULL:
        scsi_handle_queue_full(scmd->device);
        [[fallthrough]];
    case BUSY:
        // Requeued without touching retries, so a device that is merely busy does not use up the
        // command's allowance.
        return ADD_TO_MLQUEUE;
    case GOOD:
        scsi_handle_queue_ramp_up(scmd->device);
        [[fallthrough]];
    case COMMAND_TERMINATED:
        return SUCCESS;
    case TASK_ABORTED:
        goto maybe_retry;
    case CHECK_CONDITION: {
        int rtn = scsi_check_sense(scmd);
        if (rtn == NEEDS_RETRY)
            goto maybe_retry;
        if (rtn == TARGET_ERROR) {
            // A permanent failure of the target: no retry, the host byte
            // tells the completion.
            set_host_byte(scmd, DID_TARGET_FAILURE);
            rtn = SUCCESS;
        }
        return rtn;
    }
    case CONDITION_GOOD:
    case INTERMEDIATE_GOOD:
    case INTERMEDIATE_C_GOOD:
    case ACA_ACTIVE:
        return SUCCESS;
    case RESERVATION_CONFLICT:
        sdev_printk(KERN_INFO, scmd->device, "reservation conflict\n");
        set_host_byte(scmd, DID_NEXUS_FAILURE);
        return SUCCESS;
    default:
        return FAILED;
    }

maybe_retry:
    // With allowed at 5 and retries starting at 0, the first five visits return NEEDS_RETRY and
    // the sixth gives 6 > 5, so the error goes up as SUCCESS. The count rises even when a
    // fail-fast flag then forbids the retry.
    if ((++scmd->retries) <= scmd->allowed && !scsi_noretry_cmd(scmd))
        return NEEDS_RETRY;
    return SUCCESS;
}

// Completion callback of the handler's own commands. Its address also serves as a mark:
// scsi_check_sense compares scsi_done with it to tell the handler's TEST UNIT READY from one
// issued by someone else.
void scsi_eh_done(scsi_cmnd* scmd)
{
    completion* eh_action = scmd->device->host->eh_action;
    if (eh_action)
        complete(eh_action);
}

// Saves the fields a recovery command overwrites and builds that command in their place. A nonzero
// sense_bytes selects REQUEST SENSE and cmnd is ignored; otherwise cmnd is copied and no data is
// transferred. ses holds the new CDB and scatterlist, so it must outlive the command, and
// scsi_eh_restore_cmnd must follow.
void scsi_eh_prep_cmnd(scsi_cmnd* scmd, scsi_eh_save* ses, unsigned char* cmnd, int cmnd_size, unsigned sense_bytes)
{
    scsi_device* sdev = scmd->device;

    ses->cmd_len = scmd->cmd_len;
    ses->cmnd = scmd->cmnd;
    ses->data_direction = scmd->sc_data_direction;
    ses->sdb = scmd->sdb;
    ses->next_rq = scmd->request->next_rq;
    ses->result = scmd->result;
    ses->underflow = scmd->underflow;
    ses->prot_op = scmd->prot_op;

    scmd->prot_op = SCSI_PROT_NORMAL;
    // The CDB is built in ses rather than in place, because the original is needed unchanged for a
    // later retry.
    scmd->cmnd = ses->eh_cmnd;
    memset(scmd->cmnd, 0, sizeof(ses->eh_cmnd));
    memset(&scmd->sdb, 0, sizeof(scmd->sdb));
    // Hides the second half of a bidirectional request, so that the driver does not transfer data
    // for it with the recovery command.
    scmd->request->next_rq = nullptr;

    if (sense_bytes) {
        scmd->sdb.length = min_t(u32, SCSI_SENSE_BUFFERSIZE, sense_bytes);
        sg_init_one(&ses->sense_sgl, scmd->sense_buffer, scmd->sdb.length);
        scmd->sdb.table.sgl = &ses->sense_sgl;
        scmd->sc_data_direction = DMA_FROM_DEVICE;
        scmd->sdb.table.nents = 1;
        scmd->cmnd[0] = REQUEST_SENSE;
        scmd->cmnd[4] = scmd->sdb.length;
        scmd->cmd_len = scsi_command_size_tbl[(scmd->cmnd[0] >> 5) & 7];
    } else {
        scmd->sc_data_direction = DMA_NONE;
        if (cmnd) {
            BUG_ON(cmnd_size > (int)sizeof(ses->eh_cmnd));
            memcpy(scmd->cmnd, cmnd, cmnd_size);
            scmd->cmd_len = scsi_command_size_tbl[(scmd->cmnd[0] >> 5) & 7];
        }
    }

    scmd->underflow = 0;
    if (sdev->scsi_level <= SCSI_2 && sdev->scsi_level != SCSI_UNKNOWN)
        scmd->cmnd[1] = (scmd->cmnd[1] & 0x1f) | (sdev->lun << 5 & 0xe0);

    // Sense data that never arrives reads as zero.
    memset(scmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

// Exact reverse of the saves in scsi_eh_prep_cmnd; a field added there needs a line here. The
// sense buffer is deliberately not part of it, since scsi_eh_get_sense reads the newly fetched
// sense after this has run.
void scsi_eh_restore_cmnd(scsi_cmnd* scmd, scsi_eh_save* ses)
{
    scmd->cmd_len = ses->cmd_len;
    scmd->cmnd = ses->cmnd;
    scmd->sc_data_direction = ses->data_direction;
    scmd->sdb = ses->sdb;
    scmd->request->next_rq = ses->next_rq;
    scmd->result = ses->result;
    scmd->underflow = ses->underflow;
    scmd->prot_op = ses->prot_op;
}

// Does not complete the command but parks it on done_q until scsi_eh_flush_done_q, so nothing is
// reissued while recovery is still going on. It undoes the count made in scsi_eh_scmd_add and must
// run once per command.
void scsi_eh_finish_cmd(scsi_cmnd* scmd, list_head* done_q)
{
    scmd->device->host->host_failed--;
    scmd->eh_eflags = 0;
    list_move_tail(&scmd->eh_entry, done_q);
}

// Fetches missing sense, which may settle a command without any reset. Timed-out commands are
// skipped because the driver still has them, and those with valid sense because there is nothing
// to fetch.
int scsi_eh_get_sense(list_head* work_q, list_head* done_q)
{
    for_each_eh_cmd(work_q, [&](scsi_cmnd* scmd) {
        if ((scmd->eh_eflags & SCSI_EH_CANCEL_CMD) || scsi_sense_buffer_valid(scmd))
            return;
        int rtn = scsi_request_sense(scmd);
        if (rtn != SUCCESS)
            return;
        // The original result is back in place by now, so the status that caused the failure is
        // judged together with the fresh sense.
        rtn = scsi_decide_disposition(scmd);
        // Sense that says "done" needs no reissue.
        if (rtn == SUCCESS)
            scmd->retries = scmd->allowed;
        else if (rtn != NEEDS_RETRY)
            return;
        scsi_eh_finish_cmd(scmd, done_q);
    });
    return list_empty(work_q);
}

// Escalates from the mildest step to the widest, and each step runs only if the one before left
// commands on work_q. Reordering would disturb more devices than necessary. Going offline is the
// last resort and always empties work_q.
void scsi_eh_ready_devs(Scsi_Host* shost, list_head* work_q, list_head* done_q)
{
    if (!scsi_eh_stu(shost, work_q, done_q))
        if (!scsi_eh_bus_device_reset(shost, work_q, done_q))
            if (!scsi_eh_target_reset(work_q, done_q))
                if (!scsi_eh_bus_reset(shost, work_q, done_q))
                    if (!scsi_eh_host_reset(work_q, done_q))
                        scsi_eh_offline_sdevs(work_q, done_q);
}

void scsi_eh_flush_done_q(list_head* done_q)
{
    for_each_eh_cmd(done_q, [&](scsi_cmnd* scmd) {
        // Unlinked before it is handed on, because after the requeue or the completion the command
        // no longer belongs to the handler and its list entry may be reused.
        list_del_init(&scmd->eh_entry);
        if (scsi_device_online(scmd->device) && !scsi_noretry_cmd(scmd) && (++scmd->retries <= scmd->allowed)) {
            scsi_queue_insert(scmd, SCSI_MLQUEUE_EH_RETRY);
        } else {
            // A result of 0 would look like success to the issuer although the command was given
            // up. An existing error is left as it is, since it says more.
            if (!scmd->result)
                scmd->result |= DRIVER_TIMEOUT << 24;
            scsi_finish_command(scmd);
        }
    });
}

// Body of the host's handler thread. It sleeps until there is something to recover and every busy
// command has failed, runs one round and then lets the host go on.
int scsi_error_handler(void* data)
{
    Scsi_Host* shost = static_cast<Scsi_Host*>(data);

    while (!kthread_should_stop()) {
        // Set before the counters are read. If scsi_eh_wakeup comes between the test and
        // schedule(), the thread is made runnable again and schedule() does not sleep through the
        // event.
        set_current_state(TASK_INTERRUPTIBLE);
        if ((shost->host_failed == 0 && shost->host_eh_scheduled == 0) || shost->host_failed != shost->host_busy) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);

        // A transport's strategy replaces scsi_unjam_host completely, including its emptying of
        // eh_cmd_q and its reset of host_eh_scheduled. The restart below runs in both cases.
        if (shost->transportt->eh_strategy_handler)
            shost->transportt->eh_strategy_handler(shost);
        else
            scsi_unjam_host(shost);
        scsi_restart_operations(shost);
    }
    __set_current_state(TASK_RUNNING);
    // From here on scsi_eh_scmd_add returns 0, so callers finish their failed commands themselves.
    shost->ehandler = nullptr;
    return 0;
}

// Takes no lock while it walks the host's device list; the reset functions here call it with
// host_lock held.
void scsi_report_bus_reset(Scsi_Host* shost, int channel)
{
    for (scsi_device* sdev : list_entries(&shost->devices, &scsi_device::siblings))
        if (channel == (int)sdev->channel)
            __scsi_report_device_reset(sdev, nullptr);
}

// Narrower form of scsi_report_bus_reset for one target. All its logical units are marked, and
// here too the list is walked without taking a lock.
void scsi_report_device_reset(Scsi_Host* shost, int channel, int target)
{
    for (scsi_device* sdev : list_entries(&shost->devices, &scsi_device::siblings))
        if (channel == (int)sdev->channel && target == (int)sdev->id)
            __scsi_report_device_reset(sdev, nullptr);
}

// Performs a reset on request, outside the handler thread. flag selects the first step; any result
// but SUCCESS falls through to the next wider one, so asking for a device reset can end in a host
// reset. An unknown flag returns FAILED with nothing reset. May sleep.
int scsi_reset_provider(scsi_device* dev, int flag)
{
    Scsi_Host* shost = dev->host;
    // Every step needs a command record to name the device and channel;
    // without memory (and with the host's reserve in use) nothing can be
    // reset.
    scsi_cmnd* scmd = scsi_get_command(dev, GFP_KERNEL);
    if (!scmd)
        return FAILED;

    // The request lives on the stack and is never queued. It only provides the fields that code
    // handling a command expects to find, including the CDB storage that cmnd points to.
    request req;
    blk_rq_init(nullptr, &req);
    scmd->request = &req;
    scmd->cmnd = req.cmd;
    scmd->scsi_done = scsi_reset_provider_done_command;
    memset(&scmd->sdb, 0, sizeof(scmd->sdb));
    scmd->cmd_len = 0;
    scmd->sc_data_direction = DMA_BIDIRECTIONAL;

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    shost->tmf_in_progress = 1;
    spin_unlock_irqrestore(shost->host_lock, flags);

    int rtn;
    switch (flag) {
    case SCSI_TRY_RESET_DEVICE:
        rtn = scsi_try_bus_device_reset(scmd);
        if (rtn == SUCCESS)
            break;
        [[fallthrough]];
    case SCSI_TRY_RESET_TARGET:
        rtn = scsi_try_target_reset(scmd);
        if (rtn == SUCCESS)
            break;
        [[fallthrough]];
    case SCSI_TRY_RESET_BUS:
        rtn = scsi_try_bus_reset(scmd);
        if (rtn == SUCCESS)
            break;
        [[fallthrough]];
    case SCSI_TRY_RESET_HOST:
        rtn = scsi_try_host_reset(scmd);
        break;
    default:
        rtn = FAILED;
    }

    spin_lock_irqsave(shost->host_lock, flags);
    // Cleared under the lock before the wake-up and the queue run, so that whoever they set going
    // finds the reset finished.
    shost->tmf_in_progress = 0;
    spin_unlock_irqrestore(shost->host_lock, flags);

    // Whoever waited for the reset may go on now.
    wake_up(&shost->host_wait);
    scsi_run_host_queues(shost);
    // Gives up the command obtained above, so scmd must not be used after this.
    scsi_next_command(scmd);
    return rtn;
}

}  // extern "C"
