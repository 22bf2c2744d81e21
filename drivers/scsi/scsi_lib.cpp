// The request queue of each logical unit and the command machinery behind
// it: preparation of requests into commands, the request function that
// decides whether the device, its target and its host may take another
// command, and the completion that ends, retries, re-prepares or fails
// each request from the command's result and sense data.
#include <drelm/slab.h>
#include <drelm/mempool.h>
#include <drelm/string.h>
#include <drelm/jiffies.h>
#include <drelm/irqflags.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/dma-mapping.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"

// scsi_request_fn() peeks at a request, which makes the block layer prepare it and hang a command
// on req->special, then claims room in device_busy, target_busy and host_busy and dispatches it.
// Completions enter at scsi_softirq_done(), which finishes the command, requeues it or hands it to
// the error handler; scsi_io_completion() then ends the request's bytes or chooses a retry.
// Devices refused for lack of target or host room wait on the host's starved list, which
// scsi_run_queue() serves when commands end. device_busy belongs to the queue lock, the other two
// counters to the host lock. scsi_init_queue() must succeed before any of this runs.
kmem_cache* scsi_sdb_cache;

namespace {

// Delay before a deferred queue runs again, in milliseconds.
constexpr unsigned long SCSI_QUEUE_DELAY = 3;

// One size class of scatter lists, with up to size entries each. The pool takes its elements from
// slab, so it has to be destroyed before the slab.
struct scsi_host_sg_pool {
    size_t size;
    const char* name;
    kmem_cache* slab;
    mempool_t* pool;
};

// Keep this sorted by size, as scsi_sg_pool() takes the first entry that fits. The last one has to
// cover SCSI_MAX_SG_SEGMENTS, or a legal count would run into BUG().
scsi_host_sg_pool scsi_sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},     {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr},   {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};
constexpr int SG_MEMPOOL_NR = ARRAY_SIZE(scsi_sg_pools);
// Elements that each pool holds in reserve, so that I/O can still make progress when the slab
// cannot get memory.
constexpr int SG_MEMPOOL_SIZE = 2;

// Picks the smallest class that fits: 20 entries come from the pool of 32. Allocation and free
// both find the pool through nents, so a list must be freed with the count it was allocated with.
scsi_host_sg_pool* scsi_sg_pool(unsigned int nents)
{
    BUG_ON(nents > SCSI_MAX_SG_SEGMENTS);
    for (scsi_host_sg_pool& p : scsi_sg_pools)
        if (nents <= p.size)
            return &p;
    BUG();
    return nullptr;
}

scatterlist* scsi_sg_alloc(unsigned int nents, gfp_t gfp_mask)
{
    return static_cast<scatterlist*>(mempool_alloc(scsi_sg_pool(nents)->pool, gfp_mask));
}

void scsi_sg_free(scatterlist* sgl, unsigned int nents) { mempool_free(sgl, scsi_sg_pool(nents)->pool); }

// A table longer than SCSI_MAX_SG_SEGMENTS is chained from several pool elements. A failure can
// come after some of them were obtained, which is why the error path frees the table.
int scsi_alloc_sgtable(scsi_data_buffer* sdb, int nents, gfp_t gfp_mask)
{
    BUG_ON(!nents);
    int ret = __sg_alloc_table(&sdb->table, nents, SCSI_MAX_SG_SEGMENTS, gfp_mask, scsi_sg_alloc);
    if (unlikely(ret))
        __sg_free_table(&sdb->table, SCSI_MAX_SG_SEGMENTS, scsi_sg_free);
    return ret;
}

void scsi_free_sgtable(scsi_data_buffer* sdb) { __sg_free_table(&sdb->table, SCSI_MAX_SG_SEGMENTS, scsi_sg_free); }

// orig_nents is the allocated size and is nonzero while a table exists; the memset makes a second
// call skip it. Pass do_bidi_check as false once the request has been ended, because the check
// reads cmd->request.
void __scsi_release_buffers(scsi_cmnd* cmd, bool do_bidi_check)
{
    if (cmd->sdb.table.orig_nents)
        scsi_free_sgtable(&cmd->sdb);
    memset(&cmd->sdb, 0, sizeof(cmd->sdb));

    if (do_bidi_check && scsi_bidi_cmnd(cmd)) {
        scsi_data_buffer* bidi_sdb = static_cast<scsi_data_buffer*>(cmd->request->next_rq->special);
        scsi_free_sgtable(bidi_sdb);
        kmem_cache_free(scsi_sdb_cache, bidi_sdb);
        cmd->request->next_rq->special = nullptr;
    }
    if (scsi_prot_sg_count(cmd))
        scsi_free_sgtable(cmd->prot_sdb);
}

// The table is sized for the physical segments, then nents drops to the entries the mapping really
// filled. If 8 of 10 are used, nents becomes 8 while orig_nents stays 10 for the later free.
int scsi_init_sgtable(request* req, scsi_data_buffer* sdb, gfp_t gfp_mask)
{
    if (unlikely(scsi_alloc_sgtable(sdb, req->nr_phys_segments, gfp_mask)))
        return BLKPREP_DEFER;
    req->buffer = nullptr;
    int count = blk_rq_map_sg(req->q, req, sdb->table.sgl);
    BUG_ON(count > (int)sdb->table.nents);
    sdb->table.nents = count;
    sdb->length = blk_rq_bytes(req);
    return BLKPREP_OK;
}

// A request that still carries a command from an earlier preparation keeps it; otherwise a new one
// is taken without sleeping. cmnd points into the request, so the CDB lives no longer than the
// request does.
scsi_cmnd* scsi_get_cmd_from_req(scsi_device* sdev, request* req)
{
    scsi_cmnd* cmd;
    if (!req->special) {
        cmd = scsi_get_command(sdev, GFP_ATOMIC);
        if (unlikely(!cmd))
            return nullptr;
        req->special = cmd;
    } else {
        cmd = static_cast<scsi_cmnd*>(req->special);
    }
    cmd->tag = req->tag;
    cmd->request = req;
    cmd->cmnd = req->cmd;
    cmd->prot_op = SCSI_PROT_NORMAL;
    return cmd;
}

bool scsi_device_is_busy(scsi_device* sdev)
{
    return sdev->device_busy >= sdev->queue_depth || sdev->device_blocked;
}

bool scsi_target_is_busy(scsi_target* starget)
{
    return (starget->can_queue > 0 && starget->target_busy >= starget->can_queue) || starget->target_blocked;
}

// A can_queue of zero or less means no limit. host_blocked is counted down by
// scsi_host_queue_ready(), whereas host_self_blocked is a plain flag that this code leaves alone.
bool scsi_host_is_busy(Scsi_Host* shost)
{
    return (shost->can_queue > 0 && shost->host_busy >= (unsigned int)shost->can_queue) || shost->host_blocked ||
           shost->host_self_blocked;
}

// Called with the queue lock held.
bool scsi_dev_queue_ready(request_queue* q, scsi_device* sdev)
{
    // The count falls while nothing is outstanding. Starting from 3, two calls return false and
    // schedule another run, and the third reaches 0 and lets a command through. With commands
    // outstanding the count stands still, and their completion runs the queue again.
    if (sdev->device_busy == 0 && sdev->device_blocked) {
        if (--sdev->device_blocked != 0) {
            blk_delay_queue(q, SCSI_QUEUE_DELAY);
            return false;
        }
    }
    return !scsi_device_is_busy(sdev);
}

// Called with the host lock held.
bool scsi_target_queue_ready(Scsi_Host* shost, scsi_device* sdev)
{
    scsi_target* starget = scsi_target_of(sdev);
    // On such a target one logical unit is served at a time: the first device to get here owns the
    // target until scsi_single_lun_run() clears the owner.
    if (starget->single_lun) {
        if (starget->starget_sdev_user && starget->starget_sdev_user != sdev)
            return false;
        starget->starget_sdev_user = sdev;
    }
    // No delayed run is set up here, unlike for a blocked device; scsi_request_fn() does that at
    // out_delay if the device has nothing outstanding.
    if (starget->target_busy == 0 && starget->target_blocked) {
        if (--starget->target_blocked != 0)
            return false;
    }
    if (scsi_target_is_busy(starget)) {
        // Moving works whether or not the device is already listed, so it cannot end up on the
        // list twice.
        list_move_tail(&sdev->starved_entry, &shost->starved_list);
        return false;
    }
    return true;
}

// Called with the host lock held.
bool scsi_host_queue_ready(Scsi_Host* shost, scsi_device* sdev)
{
    if (scsi_host_in_recovery(shost))
        return false;
    if (shost->host_busy == 0 && shost->host_blocked) {
        if (--shost->host_blocked != 0)
            return false;
    }
    if (scsi_host_is_busy(shost)) {
        // A device that is already waiting keeps its place, so repeated refusals do not cost it
        // its turn.
        if (list_empty(&sdev->starved_entry))
            list_add_tail(&sdev->starved_entry, &shost->starved_list);
        return false;
    }
    // The command is about to be issued, so the device gives up its place among the starved ones.
    if (!list_empty(&sdev->starved_entry))
        list_del_init(&sdev->starved_entry);
    return true;
}

// Kills a request to an unusable device as if it had been issued: the
// counters rise here and fall again on completion.  Called with the queue
// lock held.
void scsi_kill_request(request* req, request_queue* q)
{
    scsi_cmnd* cmd = static_cast<scsi_cmnd*>(req->special);
    blk_start_request(req);
    scmd_printk(KERN_INFO, cmd, "killing request\n");

    scsi_device* sdev = cmd->device;
    scsi_target* starget = scsi_target_of(sdev);
    Scsi_Host* shost = sdev->host;
    scsi_init_cmd_errh(cmd);
    cmd->result = DID_NO_CONNECT << 16;
    atomic_inc(&cmd->device->iorequest_cnt);

    sdev->device_busy++;
    // The two locks are taken in turn, not nested, as elsewhere in this code. The plain variants
    // leave interrupts disabled throughout.
    spin_unlock(q->queue_lock);
    spin_lock(shost->host_lock);
    shost->host_busy++;
    starget->target_busy++;
    spin_unlock(shost->host_lock);
    spin_lock(q->queue_lock);

    // Completion is deferred to the softirq, where scsi_softirq_done() picks it up, so nothing
    // there tries to take the queue lock while it is held here.
    blk_complete_request(req);
}

// Hands on a target that serves one logical unit at a time. The owner is cleared and the current
// device's queue is run; if that claims the target again, the siblings keep waiting, otherwise
// their queues are run as well.
void scsi_single_lun_run(scsi_device* current_sdev)
{
    Scsi_Host* shost = current_sdev->host;
    scsi_target* starget = scsi_target_of(current_sdev);
    unsigned long flags;

    spin_lock_irqsave(shost->host_lock, flags);
    starget->starget_sdev_user = nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);

    // The device that just completed goes first.
    blk_run_queue(current_sdev->request_queue);

    spin_lock_irqsave(shost->host_lock, flags);
    if (starget->starget_sdev_user)
        goto out;
    {
        list_head* pos;
        list_head* tmp;
        list_for_each_safe(pos, tmp, &starget->devices) {
            scsi_device* sdev = list_entry(pos, scsi_device, same_target_siblings);
            if (sdev == current_sdev)
                continue;
            // The reference keeps the device in place while the host lock is dropped to run its
            // queue. A device that is going away refuses the reference and is passed over.
            if (scsi_device_get(sdev))
                continue;
            spin_unlock_irqrestore(shost->host_lock, flags);
            blk_run_queue(sdev->request_queue);
            spin_lock_irqsave(shost->host_lock, flags);
            scsi_device_put(sdev);
        }
    }
out:
    spin_unlock_irqrestore(shost->host_lock, flags);
}

// Besides choosing an errno, this resets the host byte in cmd->result for target and nexus
// failures. A copy of the result taken earlier still shows the old host byte, and
// scsi_io_completion() relies on its own copy afterwards.
int __scsi_error_from_host_byte(scsi_cmnd* cmd, int result)
{
    switch (host_byte(result)) {
    case DID_TRANSPORT_FAILFAST:
        return -ENOLINK;
    case DID_TARGET_FAILURE:
        set_host_byte(cmd, DID_OK);
        return -EREMOTEIO;
    case DID_NEXUS_FAILURE:
        set_host_byte(cmd, DID_OK);
        return -EBADE;
    default:
        return -EIO;
    }
}

// Ends the good bytes; returns the command when bytes remain that the
// caller has to deal with, none when the request is finished or requeued.
scsi_cmnd* scsi_end_request(scsi_cmnd* cmd, int error, int bytes, bool requeue)
{
    request_queue* q = cmd->device->request_queue;
    request* req = cmd->request;

    // True means that bytes are left: with 4096 good bytes out of 8192, the first half is
    // completed and the request goes on with the second.
    if (blk_end_request(req, error, bytes)) {
        if (error && scsi_noretry_cmd(cmd)) {
            blk_end_request_all(req, error);
        } else {
            if (requeue) {
                // The rest goes back to the head of the queue.
                scsi_release_buffers(cmd);
                scsi_requeue_command(q, cmd);
                cmd = nullptr;
            }
            return cmd;
        }
    }
    // The request has been completed and may already be gone, so the bidirectional check, which
    // would read it, is left out.
    __scsi_release_buffers(cmd, false);
    scsi_next_command(cmd);
    return nullptr;
}

}  // namespace

extern "C" {

unsigned int scsi_command_size(const unsigned char* cmnd)
{
    // These commands carry their length inside the CDB, so the group table cannot supply it.
    if (cmnd[0] == VARIABLE_LENGTH_CMD)
        return scsi_varlen_cdb_length(cmnd);
    return scsi_command_size_tbl[(cmnd[0] >> 5) & 7];
}

void scsi_release_buffers(scsi_cmnd* cmd) { __scsi_release_buffers(cmd, true); }

// Maps the request's data, and that of its paired request if there is one. On failure the command
// is released and detached from the request, so a caller must not touch cmd after a nonzero
// return.
int scsi_init_io(scsi_cmnd* cmd, gfp_t gfp_mask)
{
    request* rq = cmd->request;
    int error = scsi_init_sgtable(rq, &cmd->sdb, gfp_mask);
    if (error)
        goto err_exit;

    // A paired request carries the opposite direction and keeps its data buffer in special, where
    // __scsi_release_buffers() looks for it.
    if (rq->next_rq) {
        scsi_data_buffer* bidi_sdb = static_cast<scsi_data_buffer*>(kmem_cache_zalloc(scsi_sdb_cache, GFP_ATOMIC));
        if (!bidi_sdb) {
            error = BLKPREP_DEFER;
            goto err_exit;
        }
        rq->next_rq->special = bidi_sdb;
        error = scsi_init_sgtable(rq->next_rq, bidi_sdb, GFP_ATOMIC);
        if (error)
            goto err_exit;
    }
    return BLKPREP_OK;

err_exit:
    scsi_release_buffers(cmd);
    cmd->request->special = nullptr;
    scsi_put_command(cmd);
    return error;
}

// Decides by device state alone: BLKPREP_DEFER leaves the request on the queue for later,
// BLKPREP_KILL fails it. An offline or deleted device rejects even preempt commands.
int scsi_prep_state_check(scsi_device* sdev, request* req)
{
    int ret = BLKPREP_OK;
    if (unlikely(sdev->sdev_state != SDEV_RUNNING)) {
        switch (sdev->sdev_state) {
        case SDEV_OFFLINE:
        case SDEV_TRANSPORT_OFFLINE:
            sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
            ret = BLKPREP_KILL;
            break;
        case SDEV_DEL:
            sdev_printk(KERN_ERR, sdev, "rejecting I/O to dead device\n");
            ret = BLKPREP_KILL;
            break;
        case SDEV_QUIESCE:
        case SDEV_BLOCK:
        case SDEV_CREATED_BLOCK:
            // Only commands marked preempt may pass a held device.
            if (!(req->cmd_flags & REQ_PREEMPT))
                ret = BLKPREP_DEFER;
            break;
        // In the remaining states ordinary requests fail instead of waiting, while preempt
        // commands still get through.
        default:
            if (!(req->cmd_flags & REQ_PREEMPT))
                ret = BLKPREP_KILL;
            break;
        }
    }
    return ret;
}

int scsi_setup_blk_pc_cmnd(scsi_device* sdev, request* req)
{
    int ret = scsi_prep_state_check(sdev, req);
    if (ret != BLKPREP_OK)
        return ret;
    scsi_cmnd* cmd = scsi_get_cmd_from_req(sdev, req);
    if (unlikely(!cmd))
        return BLKPREP_DEFER;

    // A pass-through request may come without data, as TEST UNIT READY does. The buffer is then
    // cleared, since a reused command could still describe an earlier transfer.
    if (req->bio) {
        ret = scsi_init_io(cmd, GFP_ATOMIC);
        if (unlikely(ret))
            return ret;
    } else {
        BUG_ON(blk_rq_bytes(req));
        memset(&cmd->sdb, 0, sizeof(cmd->sdb));
        req->buffer = nullptr;
    }

    cmd->cmd_len = req->cmd_len;
    if (!blk_rq_bytes(req))
        cmd->sc_data_direction = DMA_NONE;
    else if (rq_data_dir(req) == WRITE)
        cmd->sc_data_direction = DMA_TO_DEVICE;
    else
        cmd->sc_data_direction = DMA_FROM_DEVICE;
    cmd->transfersize = blk_rq_bytes(req);
    // The retry count also sets the overall time limit in scsi_softirq_done().
    cmd->allowed = req->retries;
    return BLKPREP_OK;
}

// Prepares everything but the CDB, which is left zeroed for the upper driver to build. State is
// checked first, so a refused request does not take a command.
int scsi_setup_fs_cmnd(scsi_device* sdev, request* req)
{
    int ret = scsi_prep_state_check(sdev, req);
    if (ret != BLKPREP_OK)
        return ret;
    // A file-system request always carries data.
    BUG_ON(!req->nr_phys_segments);
    scsi_cmnd* cmd = scsi_get_cmd_from_req(sdev, req);
    if (unlikely(!cmd))
        return BLKPREP_DEFER;
    // cmnd is the request's own array, and a request prepared for the second time would still hold
    // its previous CDB.
    memset(cmd->cmnd, 0, 16);
    return scsi_init_io(cmd, GFP_ATOMIC);
}

// Turns the outcome of preparation into request state; a prep function should pass its result
// through here, or a deferred request on an idle device might not be looked at again.
int scsi_prep_return(request_queue* q, request* req, int ret)
{
    scsi_device* sdev = static_cast<scsi_device*>(q->queuedata);
    switch (ret) {
    case BLKPREP_KILL:
        req->errors = DID_NO_CONNECT << 16;
        if (req->special) {
            scsi_cmnd* cmd = static_cast<scsi_cmnd*>(req->special);
            scsi_release_buffers(cmd);
            scsi_put_command(cmd);
            req->special = nullptr;
        }
        break;
    case BLKPREP_DEFER:
        // Nothing outstanding would run the queue again: do it later.
        if (sdev->device_busy == 0)
            blk_delay_queue(q, SCSI_QUEUE_DELAY);
        break;
    default:
        // The flag makes the block layer skip preparation when the request is requeued, so its
        // command and mapping are reused. scsi_requeue_command() undoes this when a fresh command
        // is needed.
        req->cmd_flags |= REQ_DONTPREP;
    }
    return ret;
}

// Knows pass-through requests, whose CDB comes from the caller. Other types are killed, because
// building their CDB takes an upper driver's own prep function.
int scsi_prep_fn(request_queue* q, request* req)
{
    scsi_device* sdev = static_cast<scsi_device*>(q->queuedata);
    int ret = BLKPREP_KILL;
    if (req->cmd_type == REQ_TYPE_BLOCK_PC)
        ret = scsi_setup_blk_pc_cmnd(sdev, req);
    return scsi_prep_return(q, req, ret);
}

// Runs before each dispatch, retries included; without it a command could report the residual or
// the sense of its previous attempt.
void scsi_init_cmd_errh(scsi_cmnd* cmd)
{
    cmd->serial_number = 0;
    scsi_set_resid(cmd, 0);
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    if (cmd->cmd_len == 0)
        cmd->cmd_len = scsi_command_size(cmd->cmnd);
}

// Tells a stacking driver whether to hold its requests back. A dying queue counts as not busy, so
// that requests come down and fail instead of being held above it for good.
int scsi_lld_busy(request_queue* q)
{
    if (blk_queue_dying(q))
        return 0;
    scsi_device* sdev = static_cast<scsi_device*>(q->queuedata);
    if (scsi_host_in_recovery(sdev->host) || scsi_device_is_busy(sdev))
        return 1;
    return 0;
}

// Entered and left with the queue lock held and interrupts off, but the lock is dropped for each
// dispatch, so queue state may differ after every turn. The device slot is claimed first, then the
// target and the host; a refusal by either of the last two gives the slot back and requeues the
// request.
void scsi_request_fn(request_queue* q)
{
    scsi_device* sdev = static_cast<scsi_device*>(q->queuedata);
    request* req;

    // A queue whose device is being torn down runs nothing.
    if (!get_device(&sdev->sdev_gendev))
        return;

    Scsi_Host* shost = sdev->host;
    for (;;) {
        req = blk_peek_request(q);
        if (!req || !scsi_dev_queue_ready(q, sdev))
            break;

        if (unlikely(!scsi_device_online(sdev))) {
            sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
            scsi_kill_request(req, q);
            continue;
        }

        // blk_queue_start_tag() starts the request itself if it finds a free tag. Otherwise the
        // request is started without one and turned away below, under the host lock that the
        // starved list needs.
        if (!(blk_queue_tagged(q) && !blk_queue_start_tag(q, req)))
            blk_start_request(req);
        // Counted before the lock is dropped, so that another CPU running this queue sees the slot
        // as taken.
        sdev->device_busy++;

        spin_unlock(q->queue_lock);
        scsi_cmnd* cmd = static_cast<scsi_cmnd*>(req->special);
        if (unlikely(!cmd)) {
            printk(KERN_CRIT "impossible request in %s.\nplease mail a stack trace to the kernel maintainers\n",
                   __func__);
            blk_dump_rq_flags(req, "foo");
            BUG();
        }
        spin_lock(shost->host_lock);

        // A host-wide tag map that ran out: wait for a tag like for room.
        if (blk_queue_tagged(q) && !blk_rq_tagged(req)) {
            if (list_empty(&sdev->starved_entry))
                list_add_tail(&sdev->starved_entry, &shost->starved_list);
            goto not_ready;
        }
        if (!scsi_target_queue_ready(shost, sdev))
            goto not_ready;
        // The host check comes last because passing it takes the device off the starved list; a
        // later refusal would leave it without a place there.
        if (!scsi_host_queue_ready(shost, sdev))
            goto not_ready;

        scsi_target_of(sdev)->target_busy++;
        shost->host_busy++;
        spin_unlock_irq(shost->host_lock);

        scsi_init_cmd_errh(cmd);
        int rtn = scsi_dispatch_cmd(cmd);
        spin_lock_irq(q->queue_lock);
        if (rtn)
            goto out_delay;
    }
    goto out;

not_ready:
    spin_unlock_irq(shost->host_lock);
    spin_lock_irq(q->queue_lock);
    blk_requeue_request(q, req);
    sdev->device_busy--;
out_delay:
    // With commands outstanding, the next completion runs the queue again. With none, nothing else
    // would, so a timer has to.
    if (sdev->device_busy == 0)
        blk_delay_queue(q, SCSI_QUEUE_DELAY);
out:
    // The device reference may be the last: drop it without the lock.
    spin_unlock_irq(q->queue_lock);
    put_device(&sdev->sdev_gendev);
    spin_lock_irq(q->queue_lock);
}

// Gives back the three slots that scsi_request_fn() or scsi_kill_request() claimed. Interrupts
// stay off across the change of locks, and the flags saved with the first are restored with the
// second.
void scsi_device_unbusy(scsi_device* sdev)
{
    Scsi_Host* shost = sdev->host;
    scsi_target* starget = scsi_target_of(sdev);
    unsigned long flags;

    spin_lock_irqsave(shost->host_lock, flags);
    shost->host_busy--;
    starget->target_busy--;
    // The error handler waits until the commands still outstanding have failed or finished, so a
    // falling host_busy may be just the event it needs.
    if (unlikely(scsi_host_in_recovery(shost) && (shost->host_failed || shost->host_eh_scheduled)))
        scsi_eh_wakeup(shost);
    spin_unlock(shost->host_lock);
    spin_lock(sdev->request_queue->queue_lock);
    sdev->device_busy--;
    spin_unlock_irqrestore(sdev->request_queue->queue_lock, flags);
}

// Puts a command back with its preparation intact, so the same CDB goes out again. The blocked
// count is set before the slots are released; the other way round, another CPU could see free room
// and dispatch straight into the busy condition.
void __scsi_queue_insert(scsi_cmnd* cmd, int reason, int unbusy)
{
    Scsi_Host* host = cmd->device->host;
    scsi_device* device = cmd->device;
    scsi_target* starget = scsi_target_of(device);
    request_queue* q = device->request_queue;

    // The device stays blocked for a few dispatch attempts.
    switch (reason) {
    case SCSI_MLQUEUE_HOST_BUSY:
        host->host_blocked = host->max_host_blocked;
        break;
    case SCSI_MLQUEUE_DEVICE_BUSY:
    case SCSI_MLQUEUE_EH_RETRY:
        device->device_blocked = device->max_device_blocked;
        break;
    case SCSI_MLQUEUE_TARGET_BUSY:
        starget->target_blocked = starget->max_target_blocked;
        break;
    }

    // scsi_io_completion() passes 0, because the slots of a command that got that far have already
    // been released, and a second release would upset the counters.
    if (unbusy)
        scsi_device_unbusy(device);

    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    blk_requeue_request(q, cmd->request);
    // The queue is run from a work item and not from here, so the caller's context does not matter
    // and dispatch cannot recurse into this path.
    kblockd_schedule_work(q, &device->requeue_work);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void scsi_queue_insert(scsi_cmnd* cmd, int reason) { __scsi_queue_insert(cmd, reason, 1); }

void scsi_run_queue(request_queue* q)
{
    scsi_device* sdev = static_cast<scsi_device*>(q->queuedata);
    Scsi_Host* shost = sdev->host;
    LIST_HEAD(starved_list);
    unsigned long flags;

    if (scsi_target_of(sdev)->single_lun)
        scsi_single_lun_run(sdev);

    spin_lock_irqsave(shost->host_lock, flags);
    // The round works on a private list. Devices that starve again during it go to the host's list
    // and are not visited twice, which keeps the loop finite.
    list_splice_init(&shost->starved_list, &starved_list);
    while (!list_empty(&starved_list)) {
        // A host that is full again stops the round; the rest waits.
        if (scsi_host_is_busy(shost))
            break;
        scsi_device* s = list_entry(starved_list.next, scsi_device, starved_entry);
        list_del_init(&s->starved_entry);
        if (scsi_target_is_busy(scsi_target_of(s))) {
            list_move_tail(&s->starved_entry, &shost->starved_list);
            continue;
        }
        // The host lock is released because the request function takes it itself; interrupts stay
        // off until the final restore.
        spin_unlock(shost->host_lock);
        spin_lock(s->request_queue->queue_lock);
        __blk_run_queue(s->request_queue);
        spin_unlock(s->request_queue->queue_lock);
        spin_lock(shost->host_lock);
    }
    // Devices not reached return to the front, ahead of those that starved during this round, so
    // the order of waiting is kept.
    list_splice(&starved_list, &shost->starved_list);
    spin_unlock_irqrestore(shost->host_lock, flags);

    blk_run_queue(q);
}

void scsi_requeue_run_queue(work_struct* work)
{
    scsi_device* sdev = container_of(work, scsi_device, requeue_work);
    scsi_run_queue(sdev->request_queue);
}

// Unlike __scsi_queue_insert(), this throws the command away and has the request prepared afresh.
// That is needed when part of the data is done or the CDB has to change, since the old command
// describes the old transfer.
void scsi_requeue_command(request_queue* q, scsi_cmnd* cmd)
{
    scsi_device* sdev = cmd->device;
    request* req = cmd->request;
    unsigned long flags;

    // The command's put may drop the last device reference otherwise.
    get_device(&sdev->sdev_gendev);
    spin_lock_irqsave(q->queue_lock, flags);
    // Clears the mark set by scsi_prep_return(); otherwise the request would skip preparation and
    // be dispatched with no command.
    blk_unprep_request(req);
    req->special = nullptr;
    scsi_put_command(cmd);
    blk_requeue_request(q, req);
    spin_unlock_irqrestore(q->queue_lock, flags);
    scsi_run_queue(q);
    put_device(&sdev->sdev_gendev);
}

// Frees a finished command and uses the room it leaves. The extra reference is needed because the
// command's put may drop the last one on the device while its queue is still to be run.
void scsi_next_command(scsi_cmnd* cmd)
{
    scsi_device* sdev = cmd->device;
    request_queue* q = sdev->request_queue;
    get_device(&sdev->sdev_gendev);
    scsi_put_command(cmd);
    scsi_run_queue(q);
    put_device(&sdev->sdev_gendev);
}

void scsi_run_host_queues(Scsi_Host* shost)
{
    scsi_device* sdev;
    shost_for_each_device(sdev, shost) scsi_run_queue(sdev->request_queue);
}

void scsi_softirq_done(request* rq)
{
    scsi_cmnd* cmd = static_cast<scsi_cmnd*>(rq->special);
    // Time for the first attempt and all allowed retries: with 5 retries and a timeout of 10
    // seconds, the limit is 60 seconds from the allocation of the command.
    unsigned long wait_for = (cmd->allowed + 1) * rq->timeout;

    INIT_LIST_HEAD(&cmd->eh_entry);
    atomic_inc(&cmd->device->iodone_cnt);
    if (cmd->result)
        atomic_inc(&cmd->device->ioerr_cnt);

    int disposition = scsi_decide_disposition(cmd);
    // A command past its limit is finished with the result it has, so that a device which keeps
    // asking for retries cannot hold a request forever.
    if (disposition != SUCCESS && time_before(cmd->jiffies_at_alloc + wait_for, jiffies)) {
        sdev_printk(KERN_ERR, cmd->device, "timing out command, waited %lus\n", wait_for / HZ);
        disposition = SUCCESS;
    }

    switch (disposition) {
    case SUCCESS:
        scsi_finish_command(cmd);
        break;
    case NEEDS_RETRY:
        scsi_queue_insert(cmd, SCSI_MLQUEUE_EH_RETRY);
        break;
    case ADD_TO_MLQUEUE:
        scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY);
        break;
    // What is left goes to the error handler; if that does not take the command, it is finished
    // here so that the request still ends.
    default:
        if (!scsi_eh_scmd_add(cmd, 0))
            scsi_finish_command(cmd);
    }
}

// Works in stages: a pass-through request first gets its result, sense and residual, then the good
// bytes are ended, and what remains is failed, prepared again or retried according to the sense.
// Each path gives the command away, so cmd must not be used after this returns.
void scsi_io_completion(scsi_cmnd* cmd, unsigned int good_bytes)
{
    int result = cmd->result;
    request_queue* q = cmd->device->request_queue;
    request* req = cmd->request;
    int error = 0;
    scsi_sense_hdr sshdr;
    bool sense_valid = false;
    bool sense_deferred = false;
    enum { ACTION_FAIL, ACTION_REPREP, ACTION_RETRY, ACTION_DELAYED_RETRY } action;
    const char* description = nullptr;

    if (result) {
        sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
        if (sense_valid)
            sense_deferred = scsi_sense_is_deferred(&sshdr);
    }

    if (req->cmd_type == REQ_TYPE_BLOCK_PC) {
        if (result) {
            if (sense_valid && req->sense) {
                // Byte 7 counts the sense bytes that follow the first eight: a value of 10 means
                // 18 bytes to copy. The device supplies it, so the sum is capped at the buffer
                // size.
                int len = 8 + cmd->sense_buffer[7];
                if (len > SCSI_SENSE_BUFFERSIZE)
                    len = SCSI_SENSE_BUFFERSIZE;
                memcpy(req->sense, cmd->sense_buffer, len);
                req->sense_len = len;
            }
            // Deferred sense reports trouble with an earlier command, so this one is not failed
            // for it.
            if (!sense_deferred)
                error = __scsi_error_from_host_byte(cmd, result);
        }
        // The host byte may have been reset above.
        req->errors = cmd->result;
        req->resid_len = scsi_get_resid(cmd);

        if (scsi_bidi_cmnd(cmd)) {
            // Both directions complete together.
            req->next_rq->resid_len = scsi_in(cmd)->resid;
            scsi_release_buffers(cmd);
            blk_end_request_all(req, 0);
            scsi_next_command(cmd);
            return;
        }
    }

    BUG_ON(req->next_rq);

    // Recovered errors are reported but count as success.
    if (sense_valid && sshdr.sense_key == RECOVERED_ERROR) {
        if (sshdr.asc == 0x0 && sshdr.ascq == 0x1d)
            ;
        else if (!(req->cmd_flags & REQ_QUIET))
            scsi_print_sense("", cmd);
        // With result at zero, scsi_end_request() is asked to requeue, so bytes that were not
        // transferred are sent again instead of failed.
        result = 0;
        error = 0;
    }

    // A request without data bytes (a cache flush) would count as complete
    // after ending none of them; when its command failed it takes the
    // error actions below, as the rest of a failed data request does.
    bool failed_without_data = result && blk_rq_bytes(req) == 0 && req->cmd_type != REQ_TYPE_BLOCK_PC;
    if (!failed_without_data && !scsi_end_request(cmd, error, good_bytes, result == 0))
        return;

    error = __scsi_error_from_host_byte(cmd, result);

    // The command was lost to a reset and not refused by the device, so the same one is sent
    // again.
    if (host_byte(result) == DID_RESET) {
        action = ACTION_RETRY;
    } else if (sense_valid && !sense_deferred) {
        switch (sshdr.sense_key) {
        case UNIT_ATTENTION:
            // On removable media a different medium may now be loaded, and repeating the command
            // could read or write the wrong one. A fixed device gets it again.
            if (cmd->device->removable) {
                cmd->device->changed = 1;
                description = "Media Changed";
                action = ACTION_FAIL;
            } else {
                action = ACTION_RETRY;
            }
            break;
        case ILLEGAL_REQUEST:
            // 0x20/0x00 is an unknown opcode. The CDB itself has to change, so the request is
            // prepared again; a plain retry would repeat the refused command.
            if (cmd->device->use_10_for_rw && sshdr.asc == 0x20 && sshdr.ascq == 0x00 &&
                (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
                // The disk driver builds a 6-byte command next time.
                cmd->device->use_10_for_rw = 0;
                action = ACTION_REPREP;
            } else if (sshdr.asc == 0x10) {
                description = "Host Data Integrity Failure";
                action = ACTION_FAIL;
                error = -EILSEQ;
            } else if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
                switch (cmd->cmnd[0]) {
                case UNMAP:
                    description = "Discard failure";
                    break;
                case WRITE_SAME:
                case WRITE_SAME_16:
                    // Bit 3 of byte 1 is the UNMAP bit, which turns a WRITE SAME into a discard.
                    description = (cmd->cmnd[1] & 0x8) ? "Discard failure" : "Write same failure";
                    break;
                default:
                    description = "Invalid command failure";
                    break;
                }
                action = ACTION_FAIL;
                // This code marks an error of the target itself, which sending the request down
                // another path would not cure.
                error = -EREMOTEIO;
            } else {
                action = ACTION_FAIL;
            }
            break;
        case ABORTED_COMMAND:
            action = ACTION_FAIL;
            if (sshdr.asc == 0x10) {
                description = "Target Data Integrity Failure";
                error = -EILSEQ;
            }
            break;
        case NOT_READY:
            if (sshdr.asc == 0x04) {
                switch (sshdr.ascq) {
                case 0x01:  // becoming ready
                case 0x04:  // format in progress
                case 0x05:  // rebuild in progress
                case 0x06:  // recalculation in progress
                case 0x07:  // operation in progress
                case 0x08:  // long write in progress
                case 0x09:  // self test in progress
                case 0x14:  // space allocation in progress
                    // These conditions pass by themselves. The delayed retry blocks the device for
                    // a few dispatch attempts, so the command is not repeated at once.
                    action = ACTION_DELAYED_RETRY;
                    break;
                default:
                    description = "Device not ready";
                    action = ACTION_FAIL;
                    break;
                }
            } else {
                description = "Device not ready";
                action = ACTION_FAIL;
            }
            break;
        case VOLUME_OVERFLOW:
            action = ACTION_FAIL;
            break;
        default:
            description = "Unhandled sense code";
            action = ACTION_FAIL;
            break;
        }
    } else {
        description = "Unhandled error code";
        action = ACTION_FAIL;
    }

    switch (action) {
    case ACTION_FAIL:
        scsi_release_buffers(cmd);
        if (!(req->cmd_flags & REQ_QUIET)) {
            if (description)
                scmd_printk(KERN_INFO, cmd, "%s\n", description);
            scsi_print_result(cmd);
            if (driver_byte(result) & DRIVER_SENSE)
                scsi_print_sense("", cmd);
            scsi_print_command(cmd);
        }
        // Fails the current part of the request. If more remains, the rest is requeued with a new
        // command, so one bad part does not fail it all.
        if (blk_end_request_err(req, error))
            scsi_requeue_command(q, cmd);
        else
            scsi_next_command(cmd);
        break;
    case ACTION_REPREP:
        scsi_release_buffers(cmd);
        scsi_requeue_command(q, cmd);
        break;
    case ACTION_RETRY:
        __scsi_queue_insert(cmd, SCSI_MLQUEUE_EH_RETRY, 0);
        break;
    case ACTION_DELAYED_RETRY:
        __scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY, 0);
        break;
    }
}

// ---------------------------------------------------------------------------
// Queue creation.

u64 scsi_calculate_bounce_limit(Scsi_Host* shost)
{
    // Such hosts reach just the first 16 MB of memory, so pages above 0xffffff have to be bounced.
    if (shost->unchecked_isa_dma)
        return 0xffffff;
    // Devices here see physical addresses, so the parent's mask decides.
    device* host_dev = shost->shost_gendev.parent;
    if (host_dev && host_dev->dma_mask)
        return *host_dev->dma_mask;
    return 0xffffffff;
}

// Passes the host template's limits on to the block layer, so that requests arrive already small
// enough for the adapter. The request function is a parameter, and the hooks of a device queue are
// added by scsi_alloc_queue().
request_queue* __scsi_alloc_queue(Scsi_Host* shost, request_fn_proc* request_fn)
{
    request_queue* q = blk_init_queue(request_fn, nullptr);
    if (!q)
        return nullptr;

    blk_queue_max_segments(q, (unsigned short)min((int)shost->sg_tablesize, SCSI_MAX_SG_SEGMENTS));
    if (scsi_host_prot_dma(shost)) {
        // Zero means that the host set no limit for protection segments. The limit may not be
        // below the one for data, since a data segment can need a protection segment of its own.
        if (!shost->sg_prot_tablesize)
            shost->sg_prot_tablesize = 65535;
        BUG_ON(shost->sg_prot_tablesize < shost->sg_tablesize);
    }
    blk_queue_max_hw_sectors(q, shost->max_sectors);
    blk_queue_bounce_limit(q, scsi_calculate_bounce_limit(shost));
    blk_queue_segment_boundary(q, shost->dma_boundary);
    // The DMA device's own parameters bound what the mapping may merge.
    device* dma_dev = shost->dma_dev;
    if (dma_dev)
        dma_set_seg_boundary(dma_dev, shost->dma_boundary);
    blk_queue_max_segment_size(q, dma_dev ? dma_get_max_seg_size(dma_dev) : 65536);
    if (!shost->use_clustering)
        q->limits.cluster = 0;
    // The value is a mask: buffers must start on a 4-byte boundary, or the block layer copies
    // them.
    blk_queue_dma_alignment(q, 0x03);
    return q;
}

// Adds preparation, completion, timeout and busy hooks to a bare queue. Completion is set to the
// softirq handler, on which scsi_kill_request() relies too.
request_queue* scsi_alloc_queue(scsi_device* sdev)
{
    request_queue* q = __scsi_alloc_queue(sdev->host, scsi_request_fn);
    if (!q)
        return nullptr;
    blk_queue_prep_rq(q, scsi_prep_fn);
    blk_queue_softirq_done(q, scsi_softirq_done);
    blk_queue_rq_timed_out(q, scsi_times_out);
    blk_queue_lld_busy(q, scsi_lld_busy);
    return q;
}

// ---------------------------------------------------------------------------
// Mapping the pages of a scatter list.

void* scsi_kmap_atomic_sg(scatterlist* sgl, int sg_count, size_t* offset, size_t* len)
{
    WARN_ON(!irqs_disabled());
    size_t sg_len = 0, len_complete = 0;
    scatterlist* sg = sgl;
    int i;
    // Finds the entry that holds *offset; len_complete is the total before it. With two entries of
    // 4096 bytes and an offset of 5000, it stops at the second with len_complete 4096, leaving 904
    // within that entry.
    for (i = 0; i < sg_count; i++, sg = sg_next(sg)) {
        len_complete = sg_len;
        sg_len += sg->length;
        if (sg_len > *offset)
            break;
    }
    if (unlikely(i == sg_count)) {
        printk(KERN_ERR "%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", __func__, sg_len, *offset,
               sg_count);
        WARN_ON(1);
        return nullptr;
    }
    // Offset within the entry, then within its page.
    *offset = *offset - len_complete + sg->offset;
    page* pg = sg_page(sg) + (*offset >> PAGE_SHIFT);
    *offset &= ~PAGE_MASK;
    // One call covers one page at most: with 4096-byte pages and 904 as the offset, *len is cut to
    // 3192. A caller that wants more has to advance and call again.
    size_t sg_len_left = PAGE_SIZE - *offset;
    if (*len > sg_len_left)
        *len = sg_len_left;
    return (char*)page_address(pg) + *offset;
}

// Nothing to undo, as the address came from page_address() and no temporary mapping was made.
void scsi_kunmap_atomic_sg(void*) {}

// ---------------------------------------------------------------------------
// Start-up and shut-down of the pools.

int __init scsi_init_queue(void)
{
    scsi_sdb_cache = kmem_cache_create("scsi_data_buffer", sizeof(scsi_data_buffer), 0, 0, nullptr);
    if (!scsi_sdb_cache) {
        printk(KERN_ERR "SCSI: can't init scsi sdb cache\n");
        return -ENOMEM;
    }

    for (int i = 0; i < SG_MEMPOOL_NR; i++) {
        scsi_host_sg_pool* sgp = scsi_sg_pools + i;
        int size = sgp->size * sizeof(scatterlist);
        sgp->slab = kmem_cache_create(sgp->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!sgp->slab) {
            printk(KERN_ERR "SCSI: can't init sg slab %s\n", sgp->name);
            goto cleanup_sdb;
        }
        // The pool draws on the slab just created, so this order is fixed, and the teardown goes
        // the opposite way.
        sgp->pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp->slab);
        if (!sgp->pool) {
            printk(KERN_ERR "SCSI: can't init sg mempool %s\n", sgp->name);
            goto cleanup_sdb;
        }
    }
    return 0;

// Size classes not reached still hold the null pointers from the table's initializer, which the
// tests skip. Resetting the pointers leaves no trace of the failed attempt.
cleanup_sdb:
    for (scsi_host_sg_pool& p : scsi_sg_pools) {
        if (p.pool)
            mempool_destroy(p.pool);
        if (p.slab)
            kmem_cache_destroy(p.slab);
        p.pool = nullptr;
        p.slab = nullptr;
    }
    kmem_cache_destroy(scsi_sdb_cache);
    scsi_sdb_cache = nullptr;
    return -ENOMEM;
}

// Expects a completed scsi_init_queue(), since the pools are not tested here, and no command may
// still hold a scatter list.
void scsi_exit_queue(void)
{
    kmem_cache_destroy(scsi_sdb_cache);
    for (scsi_host_sg_pool& p : scsi_sg_pools) {
        mempool_destroy(p.pool);
        kmem_cache_destroy(p.slab);
    }
}

}  // extern "C"
