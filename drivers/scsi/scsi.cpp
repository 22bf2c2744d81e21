// SCSI commands: their memory pools with one reserve command per host,
// hand-over to the host driver, the driver's completion callback and the
// final hand-back to the upper driver; and the small device services the
// rest of the midlayer shares: lookup and iteration with references,
// queue depths, VPD pages, supported operation codes and DMA mapping.
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/mutex.h>
#include <drelm/jiffies.h>
#include <asm/delay.h>
#include <drelm/module.h>
#include <drelm/async.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <asm/dma-mapping.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"

// The domain in which disk probes finish; removal waits for it.
ASYNC_DOMAIN(scsi_sd_probe_domain);

// A pair of slab caches, one for commands and one for sense buffers, shared by the hosts that want
// the same kind of memory. The caches exist only while users is above zero.
struct scsi_host_cmd_pool {
    kmem_cache* cmd_slab;
    kmem_cache* sense_slab;
    // Holders of the pool, counted under host_cmd_pool_mutex. The step from 0 to 1 creates the
    // caches and the step back to 0 destroys them.
    unsigned int users;
    const char* cmd_name;
    const char* sense_name;
    unsigned long slab_flags;
    // Added to the caller's flags for both caches, so that the DMA pool draws from the DMA zone
    // whatever the caller passes.
    gfp_t gfp_mask;
};

namespace {

scsi_host_cmd_pool scsi_cmd_pool = {
    .cmd_name = "scsi_cmd_cache",
    .sense_name = "scsi_sense_cache",
    .slab_flags = SLAB_HWCACHE_ALIGN,
};

// Chosen whenever the caller's mask contains GFP_ZONE_DMA, which is how the set-up code asks on
// behalf of hosts with unchecked_isa_dma.
scsi_host_cmd_pool scsi_cmd_dma_pool = {
    .cmd_name = "scsi_cmd_cache(DMA)",
    .sense_name = "scsi_sense_cache(DMA)",
    .slab_flags = SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA,
    .gfp_mask = GFP_ZONE_DMA,
};

// Guards the user counts and cache pointers of both pools. It is a mutex because creating and
// destroying a slab cache may sleep.
DEFINE_MUTEX(host_cmd_pool_mutex);

// Indexed by the peripheral device type, 0 to 18. The names are padded to 17 characters so that
// printed columns line up; a new one needs the same width.
constexpr const char* scsi_device_types[] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
    "Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
    "RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
    "Bridge controller", "Object storage   ", "Automation/Drive ",
};

// The pool must be the one the command was allocated from, as both buffers go back to its caches.
// The sense buffer and protection descriptor go first because their addresses are stored in the
// command.
void scsi_pool_free_command(scsi_host_cmd_pool* pool, scsi_cmnd* cmd)
{
    if (cmd->prot_sdb)
        kmem_cache_free(scsi_sdb_cache, cmd->prot_sdb);
    kmem_cache_free(pool->sense_slab, cmd->sense_buffer);
    kmem_cache_free(pool->cmd_slab, cmd);
}

scsi_cmnd* scsi_pool_alloc_command(scsi_host_cmd_pool* pool, gfp_t gfp_mask)
{
    // Zeroed memory leaves prot_sdb null, which is what lets scsi_pool_free_command tell whether
    // there is a protection descriptor to free.
    scsi_cmnd* cmd = static_cast<scsi_cmnd*>(kmem_cache_zalloc(pool->cmd_slab, gfp_mask | pool->gfp_mask));
    if (!cmd)
        return nullptr;
    cmd->sense_buffer = static_cast<unsigned char*>(kmem_cache_alloc(pool->sense_slab, gfp_mask | pool->gfp_mask));
    if (!cmd->sense_buffer) {
        kmem_cache_free(pool->cmd_slab, cmd);
        return nullptr;
    }
    return cmd;
}

// Adds to a pool command the protection descriptor that hosts with protection DMA need. The result
// is complete or null, so a caller has no half-built command to undo.
scsi_cmnd* scsi_host_alloc_command(Scsi_Host* shost, gfp_t gfp_mask)
{
    scsi_cmnd* cmd = scsi_pool_alloc_command(shost->cmd_pool, gfp_mask);
    if (!cmd)
        return nullptr;
    if (scsi_host_prot_dma(shost)) {
        cmd->prot_sdb = static_cast<scsi_data_buffer*>(kmem_cache_zalloc(scsi_sdb_cache, gfp_mask));
        if (!cmd->prot_sdb) {
            scsi_pool_free_command(shost->cmd_pool, cmd);
            return nullptr;
        }
    }
    return cmd;
}

// Takes a user's share of the pool, creating its caches for the first user. The mutex is held
// throughout, so a second caller cannot see users at zero and create them again. Each success
// needs one scsi_put_host_cmd_pool with the same GFP_ZONE_DMA bit.
scsi_host_cmd_pool* scsi_get_host_cmd_pool(gfp_t gfp_mask)
{
    scsi_host_cmd_pool* pool = (gfp_mask & GFP_ZONE_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool;
    mutex_lock(&host_cmd_pool_mutex);
    if (!pool->users) {
        pool->cmd_slab = kmem_cache_create(pool->cmd_name, sizeof(scsi_cmnd), 0, pool->slab_flags, nullptr);
        if (!pool->cmd_slab)
            goto fail;
        pool->sense_slab = kmem_cache_create(pool->sense_name, SCSI_SENSE_BUFFERSIZE, 0, pool->slab_flags, nullptr);
        if (!pool->sense_slab) {
            // users is still 0 here, so the next caller starts afresh and creates both caches
            // again; the first one must not be left behind.
            kmem_cache_destroy(pool->cmd_slab);
            goto fail;
        }
    }
    pool->users++;
    mutex_unlock(&host_cmd_pool_mutex);
    return pool;
fail:
    mutex_unlock(&host_cmd_pool_mutex);
    return nullptr;
}

// The mask selects the pool again, so it must agree with the one given to scsi_get_host_cmd_pool.
// Commands must be back in their caches before the last user leaves, as the caches are destroyed
// at once.
void scsi_put_host_cmd_pool(gfp_t gfp_mask)
{
    scsi_host_cmd_pool* pool = (gfp_mask & GFP_ZONE_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool;
    mutex_lock(&host_cmd_pool_mutex);
    // Only a caller that took the pool may put it.
    BUG_ON(pool->users == 0);
    if (!--pool->users) {
        kmem_cache_destroy(pool->cmd_slab);
        kmem_cache_destroy(pool->sense_slab);
    }
    mutex_unlock(&host_cmd_pool_mutex);
}

// Operations set for the device itself win; a null device or one without its own uses the
// platform's default table.
dma_map_ops* dma_ops_of(device* dev)
{
    return dev && dev->archdata.dma_ops ? dev->archdata.dma_ops : mips_dma_map_ops;
}

}  // namespace

extern "C" {

// Returns a constant string that the caller must not free. 0x1e and 0x1f lie beyond the 19 names
// of the table and have to be tested before the range check, which would call them unknown.
const char* scsi_device_type(unsigned int type)
{
    if (type == 0x1e)
        return "Well-known LUN   ";
    if (type == 0x1f)
        return "No Device        ";
    if (type >= ARRAY_SIZE(scsi_device_types))
        return "Unknown          ";
    return scsi_device_types[type];
}

// ---------------------------------------------------------------------------
// Commands and their pools.

scsi_cmnd* __scsi_get_command(Scsi_Host* shost, gfp_t gfp_mask)
{
    // The slab is tried first and the host's reserve is touched only when that fails. Null
    // therefore means that memory is short and the reserve is already in use.
    scsi_cmnd* cmd = scsi_host_alloc_command(shost, gfp_mask);
    if (unlikely(!cmd)) {
        unsigned long flags;
        spin_lock_irqsave(&shost->free_list_lock, flags);
        if (likely(!list_empty(&shost->free_list))) {
            cmd = list_entry(shost->free_list.next, scsi_cmnd, list);
            list_del_init(&cmd->list);
        }
        spin_unlock_irqrestore(&shost->free_list_lock, flags);
        if (cmd) {
            unsigned char* buf = cmd->sense_buffer;
            scsi_data_buffer* prot = cmd->prot_sdb;
            // A command on the reserve list may have been used before, so it is cleared to look
            // like a fresh one. Its two attached buffers are still its own; without saving the
            // pointers the memset would lose them.
            memset(cmd, 0, sizeof(*cmd));
            cmd->sense_buffer = buf;
            cmd->prot_sdb = prot;
        }
    }
    return cmd;
}

// The command holds a reference on the device from here until __scsi_put_command drops it, so the
// device cannot vanish under a command in use. If no command can be had, the reference is given
// back at once.
scsi_cmnd* scsi_get_command(scsi_device* dev, gfp_t gfp_mask)
{
    if (!get_device(&dev->sdev_gendev))
        return nullptr;
    scsi_cmnd* cmd = __scsi_get_command(dev->host, gfp_mask);
    if (likely(cmd)) {
        cmd->device = dev;
        INIT_LIST_HEAD(&cmd->list);
        INIT_LIST_HEAD(&cmd->eh_entry);
        unsigned long flags;
        spin_lock_irqsave(&dev->list_lock, flags);
        // The device's list holds its outstanding commands, and scsi_put_command relies on finding
        // the command linked there.
        list_add_tail(&cmd->list, &dev->cmd_list);
        spin_unlock_irqrestore(&dev->list_lock, flags);
        cmd->jiffies_at_alloc = jiffies;
    } else {
        put_device(&dev->sdev_gendev);
    }
    return cmd;
}

// Refills the reserve before giving anything back to the slab. The command that was taken from the
// reserve need not be the one that returns to it; whichever is freed first while the list is empty
// takes its place.
void __scsi_put_command(Scsi_Host* shost, scsi_cmnd* cmd, device* dev)
{
    unsigned long flags;
    spin_lock_irqsave(&shost->free_list_lock, flags);
    if (unlikely(list_empty(&shost->free_list))) {
        list_add(&cmd->list, &shost->free_list);
        // Null marks the command as kept by the reserve, so that it is not freed below as well.
        cmd = nullptr;
    }
    spin_unlock_irqrestore(&shost->free_list_lock, flags);
    if (likely(cmd))
        scsi_pool_free_command(shost->cmd_pool, cmd);
    // Last, because this may be the final reference to the device.
    put_device(dev);
}

// Undoes scsi_get_command: unlinks the command from its device, then passes on the command and the
// device reference it held.
void scsi_put_command(scsi_cmnd* cmd)
{
    scsi_device* sdev = cmd->device;
    unsigned long flags;
    spin_lock_irqsave(&sdev->list_lock, flags);
    // list_del_init leaves an unlinked command pointing at itself, so an empty link here means it
    // was already put or was not obtained through scsi_get_command.
    BUG_ON(list_empty(&cmd->list));
    list_del_init(&cmd->list);
    spin_unlock_irqrestore(&sdev->list_lock, flags);
    __scsi_put_command(sdev->host, cmd, &sdev->sdev_gendev);
}

// Gives a command that belongs to no host or device. It holds a share of the pool as well, so the
// caches stay alive until scsi_free_command is called with the same mask.
scsi_cmnd* scsi_allocate_command(gfp_t gfp_mask)
{
    scsi_host_cmd_pool* pool = scsi_get_host_cmd_pool(gfp_mask);
    if (!pool)
        return nullptr;
    scsi_cmnd* cmd = scsi_pool_alloc_command(pool, gfp_mask);
    if (!cmd)
        scsi_put_host_cmd_pool(gfp_mask);
    return cmd;
}

void scsi_free_command(gfp_t gfp_mask, scsi_cmnd* cmd)
{
    scsi_host_cmd_pool* pool = (gfp_mask & GFP_ZONE_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool;
    scsi_pool_free_command(pool, cmd);
    scsi_put_host_cmd_pool(gfp_mask);
}

// Must succeed before the host's commands are allocated, since it sets cmd_pool, the list and its
// lock. On failure cmd_pool is null, which scsi_destroy_command_freelist takes as nothing to undo.
int scsi_setup_command_freelist(Scsi_Host* shost)
{
    const gfp_t gfp_mask = shost->unchecked_isa_dma ? GFP_ZONE_DMA : GFP_KERNEL;

    spin_lock_init(&shost->free_list_lock);
    INIT_LIST_HEAD(&shost->free_list);

    shost->cmd_pool = scsi_get_host_cmd_pool(gfp_mask);
    if (!shost->cmd_pool)
        return -ENOMEM;

    // The reserve that keeps the host going when memory runs out.
    scsi_cmnd* cmd = scsi_host_alloc_command(shost, gfp_mask);
    if (!cmd) {
        scsi_put_host_cmd_pool(gfp_mask);
        shost->cmd_pool = nullptr;
        return -ENOMEM;
    }
    list_add(&cmd->list, &shost->free_list);
    return 0;
}

// Commands must have been returned by now, since __scsi_put_command needs cmd_pool.
// unchecked_isa_dma must still have its value from set-up, or the wrong pool would lose a user.
void scsi_destroy_command_freelist(Scsi_Host* shost)
{
    // A host whose set-up failed has no pool.
    if (!shost->cmd_pool)
        return;
    while (!list_empty(&shost->free_list)) {
        scsi_cmnd* cmd = list_entry(shost->free_list.next, scsi_cmnd, list);
        list_del_init(&cmd->list);
        scsi_pool_free_command(shost->cmd_pool, cmd);
    }
    shost->cmd_pool = nullptr;
    scsi_put_host_cmd_pool(shost->unchecked_isa_dma ? GFP_ZONE_DMA : GFP_KERNEL);
}

void scsi_cmd_get_serial(Scsi_Host* host, scsi_cmnd* cmd)
{
    cmd->serial_number = host->cmd_serial_number++;
    // Zero is skipped when the counter wraps around, so a command that has been given a number has
    // a nonzero one.
    if (cmd->serial_number == 0)
        cmd->serial_number = host->cmd_serial_number++;
}

// ---------------------------------------------------------------------------
// Dispatch and completion.

int scsi_dispatch_cmd(scsi_cmnd* cmd)
{
    Scsi_Host* host = cmd->device->host;
    int rtn = 0;

    atomic_inc(&cmd->device->iorequest_cnt);

    if (unlikely(cmd->device->sdev_state == SDEV_DEL)) {
        // The host byte of the result is bits 16 to 23, hence the shift. The command ends through
        // scsi_done just as if the driver had completed it.
        cmd->result = DID_NO_CONNECT << 16;
        scsi_done(cmd);
        return 0;
    }

    if (unlikely(scsi_device_blocked(cmd->device))) {
        // The device is blocked: back onto the queue, as if it were busy.
        scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY);
        return 0;
    }

    // SCSI-2 and older devices find the LUN in the command.
    if (cmd->device->scsi_level <= SCSI_2 && cmd->device->scsi_level != SCSI_UNKNOWN)
        cmd->cmnd[1] = (cmd->cmnd[1] & 0x1f) | (cmd->device->lun << 5 & 0xe0);

    // Holds commands back until 2000 ticks after a reset. With last_reset at 10000 and jiffies at
    // 11500 the loop runs 500 times, a millisecond each. It spins rather than sleeps, and clearing
    // resetting spares later commands the wait.
    if (host->resetting && time_before(jiffies, host->last_reset + 2000)) {
        unsigned long ticks = host->last_reset + 2000 - jiffies;
        while (ticks--)
            udelay(1000);
        host->resetting = 0;
    }

    // A command longer than the host can take would not fit its driver, so it is ended here
    // without being sent.
    if (cmd->cmd_len > cmd->device->host->max_cmd_len) {
        cmd->result = DID_ABORT << 16;
        scsi_done(cmd);
        return 0;
    }

    if (unlikely(host->shost_state == SHOST_DEL)) {
        cmd->result = DID_NO_CONNECT << 16;
        scsi_done(cmd);
        return 0;
    }

    // Set before the hand-over, because the driver may complete the command before queuecommand
    // has even returned.
    cmd->scsi_done = scsi_done;
    rtn = host->hostt->queuecommand(host, cmd);
    if (rtn) {
        // Device and target busy keep their meaning; other nonzero codes are turned into host
        // busy, so scsi_queue_insert gets a reason it knows.
        if (rtn != SCSI_MLQUEUE_DEVICE_BUSY && rtn != SCSI_MLQUEUE_TARGET_BUSY)
            rtn = SCSI_MLQUEUE_HOST_BUSY;
        scsi_queue_insert(cmd, rtn);
    }
    return rtn;
}

// May be called from the driver's interrupt handler: it just passes the request to the block
// layer, which finishes it later in softirq context.
void scsi_done(scsi_cmnd* cmd) { blk_complete_request(cmd->request); }

// Ends a command in the midlayer: releases its slot, settles how many bytes count as transferred
// and hands both to scsi_io_completion, after which the command must not be touched here.
void scsi_finish_command(scsi_cmnd* cmd)
{
    scsi_device* sdev = cmd->device;
    scsi_target* starget = scsi_target_of(sdev);
    Scsi_Host* shost = sdev->host;

    scsi_device_unbusy(sdev);
    // A command got through: nothing is blocked any more.
    shost->host_blocked = 0;
    starget->target_blocked = 0;
    sdev->device_blocked = 0;

    // Response codes 0x70 to 0x7f mark sense data as present. The mask ignores the top bit, so
    // 0xf0 passes just like 0x70.
    if ((cmd->sense_buffer[0] & 0x70) == 0x70)
        cmd->result |= DRIVER_SENSE << 24;

    unsigned int good_bytes = scsi_bufflen(cmd);
    if (cmd->request->cmd_type != REQ_TYPE_BLOCK_PC) {
        unsigned int old_good_bytes = good_bytes;
        scsi_upper_driver* drv = scsi_cmd_to_driver(cmd);
        if (drv && drv->done)
            good_bytes = drv->done(cmd);
        // An upper driver that returns the length unchanged has not accounted for the residue, so
        // it is taken off here. Of 4096 bytes with 512 left over, 3584 count. Pass-through
        // requests skip this and keep the full length.
        if (good_bytes == old_good_bytes)
            good_bytes -= scsi_get_resid(cmd);
    }
    scsi_io_completion(cmd, good_bytes);
}

// Returns the number of mapped segments, 0 for a command without data or -ENOMEM. The number may
// be smaller than the scatter list, since mapping can merge entries, so the driver must use the
// returned one.
int scsi_dma_map(scsi_cmnd* cmd)
{
    int nseg = 0;
    if (scsi_sg_count(cmd)) {
        int dir = cmd->sc_data_direction;
        // A command with data must have a real direction; DMA_NONE together with a scatter list is
        // a caller's bug.
        BUG_ON(dir != DMA_BIDIRECTIONAL && dir != DMA_TO_DEVICE && dir != DMA_FROM_DEVICE);
        device* dev = cmd->device->host->dma_dev;
        dma_map_ops* ops = dma_ops_of(dev);
        if (!ops->map_sg) {
            printk(KERN_ERR "%s: no scatter-list mapping for %s\n", __func__, dev ? dev_name(dev) : "?");
            return -ENOMEM;
        }
        nseg = ops->map_sg(dev, scsi_sglist(cmd), scsi_sg_count(cmd), dir, 0);
        if (unlikely(!nseg))
            return -ENOMEM;
    }
    return nseg;
}

void scsi_dma_unmap(scsi_cmnd* cmd)
{
    if (scsi_sg_count(cmd)) {
        device* dev = cmd->device->host->dma_dev;
        dma_map_ops* ops = dma_ops_of(dev);
        if (ops->unmap_sg)
            ops->unmap_sg(dev, scsi_sglist(cmd), scsi_sg_count(cmd), cmd->sc_data_direction, 0);
    }
}

// ---------------------------------------------------------------------------
// Queue depths.

void scsi_adjust_queue_depth(scsi_device* sdev, int tagged, int tags)
{
    if (tags <= 0)
        return;
    request_queue* q = sdev->request_queue;
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);

    // A host-wide tag map is sized by its host, not per device.
    if (!sdev->host->bqt && blk_queue_tagged(q) && blk_queue_resize_tags(q, tags) != 0)
        goto out;

    sdev->queue_depth = tags;
    switch (tagged) {
    case MSG_ORDERED_TAG:
        sdev->ordered_tags = 1;
        sdev->simple_tags = 1;
        break;
    case MSG_SIMPLE_TAG:
        sdev->ordered_tags = 0;
        sdev->simple_tags = 1;
        break;
    default:
        sdev_printk(KERN_WARNING, sdev, "%s, bad queue type, disabled\n", __func__);
        [[fallthrough]];
    case 0:
        sdev->ordered_tags = sdev->simple_tags = 0;
        break;
    }
out:
    spin_unlock_irqrestore(q->queue_lock, flags);
}

// For drivers whose device reports a full queue. Returns 0 for no change, -1 when tagging was
// switched off, or the new depth. The same depth must be reported in 11 separate windows in a row
// before anything changes; another depth starts the count again at 1.
int scsi_track_queue_full(scsi_device* sdev, int depth)
{
    // One event per window of 16 ticks.
    if ((jiffies >> 4) == (sdev->last_queue_full_time >> 4))
        return 0;
    sdev->last_queue_full_time = jiffies;
    if (sdev->last_queue_full_depth != depth) {
        sdev->last_queue_full_count = 1;
        sdev->last_queue_full_depth = depth;
    } else {
        sdev->last_queue_full_count++;
    }
    if (sdev->last_queue_full_count <= 10)
        return 0;
    // Below 8 tagging is given up altogether and the depth returns to the host's cmd_per_lun.
    if (sdev->last_queue_full_depth < 8) {
        scsi_adjust_queue_depth(sdev, 0, sdev->host->cmd_per_lun);
        return -1;
    }
    if (sdev->ordered_tags)
        scsi_adjust_queue_depth(sdev, MSG_ORDERED_TAG, depth);
    else
        scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, depth);
    return depth;
}

// ---------------------------------------------------------------------------
// VPD pages and supported operation codes.

int scsi_vpd_inquiry(scsi_device* sdev, unsigned char* buffer, u8 page, unsigned int len)
{
    unsigned char cmd[16] = {INQUIRY, 1, page, (unsigned char)(len >> 8), (unsigned char)(len & 0xff), 0};
    int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, nullptr, 30 * HZ, 3, nullptr);
    if (result)
        return result;
    // The device must answer with the page that was asked for.
    if (buffer[1] != page)
        return -EIO;
    return 0;
}

// Asks for page 0 first, the list of supported pages, and for the wanted one only if it is listed.
// The list is read into the caller's own buffer, whose contents are thus overwritten even when the
// call fails.
int scsi_get_vpd_page(scsi_device* sdev, u8 page, unsigned char* buf, int buf_len)
{
    if (scsi_vpd_inquiry(sdev, buf, 0, buf_len))
        return -EINVAL;
    if (page == 0)
        return 0;

    int i;
    for (i = 0; i < min((int)buf[3], buf_len - 4); i++)
        if (buf[i + 4] == page)
            goto found;
    // The list goes on beyond the buffer: ask for the page anyway.
    if (i < buf[3] && i >= buf_len - 4)
        goto found;
    return -EINVAL;
found:
    if (scsi_vpd_inquiry(sdev, buf, page, buf_len))
        return -EINVAL;
    return 0;
}

// Returns 1 if the device says that it supports the opcode, otherwise 0, which also covers devices
// that cannot be asked. The buffer must hold at least 2 bytes, as the answer is in the second.
int scsi_report_opcode(scsi_device* sdev, unsigned char* buffer, unsigned int len, unsigned char opcode)
{
    if (sdev->no_report_opcodes || sdev->scsi_level < SCSI_SPC_3)
        return 0;

    unsigned char cmd[16] = {};
    cmd[0] = MAINTENANCE_IN;
    cmd[1] = MI_REPORT_SUPPORTED_OPERATION_CODES;
    cmd[2] = 1;
    cmd[3] = opcode;
    cmd[6] = len >> 24;
    cmd[7] = len >> 16;
    cmd[8] = len >> 8;
    cmd[9] = len;
    // Clearing first means that a command which fails without transferring data reads as not
    // supported.
    memset(buffer, 0, len);

    scsi_sense_hdr sshdr;
    int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, &sshdr, 30 * HZ, 3, nullptr);
    if (result && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
        (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0x00)
        return 0;
    return (buffer[1] & 3) == 3 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Device references, lookup and iteration.

int scsi_device_get(scsi_device* sdev)
{
    if (sdev->sdev_state == SDEV_DEL)
        return -ENXIO;
    if (!get_device(&sdev->sdev_gendev))
        return -ENXIO;
    // A module that is unloading may still flush its caches.
    try_module_get(sdev->host->hostt->owner);
    return 0;
}

void scsi_device_put(scsi_device* sdev)
{
    // Read before put_device, which may free sdev. The count is tested because scsi_device_get
    // does not insist on the module reference, so there may be none to drop.
    module* mod = sdev->host->hostt->owner;
    if (mod && module_refcount(mod) != 0)
        module_put(mod);
    put_device(&sdev->sdev_gendev);
}

// The step behind shost_for_each_device: returns the next device with a reference and drops the
// one on prev. A caller that leaves its loop early still holds the current device and must put it.
scsi_device* __scsi_iterate_devices(Scsi_Host* shost, scsi_device* prev)
{
    list_head* list = prev ? &prev->siblings : &shost->devices;
    scsi_device* next = nullptr;
    unsigned long flags;

    spin_lock_irqsave(shost->host_lock, flags);
    while (list->next != &shost->devices) {
        next = list_entry(list->next, scsi_device, siblings);
        // Zero means that the reference was obtained. A device that refuses it is on its way out
        // and is passed over.
        if (!scsi_device_get(next))
            break;
        next = nullptr;
        list = list->next;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);

    // Not before the walk, which starts from prev's link and needs prev to stay on the list.
    if (prev)
        scsi_device_put(prev);
    return next;
}

// Each device is referenced during its call and the host lock is not held, so fn may sleep.
void starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*))
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    scsi_device* sdev;
    shost_for_each_device(sdev, shost) {
        if (sdev->channel == starget->channel && sdev->id == starget->id)
            fn(sdev, data);
    }
}

// Takes neither lock nor references, so the caller must keep the device list unchanged throughout,
// fn included.
void __starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*))
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    for (scsi_device* sdev : list_entries(&shost->devices, &scsi_device::siblings))
        if (sdev->channel == starget->channel && sdev->id == starget->id)
            fn(sdev, data);
}

scsi_device* __scsi_device_lookup_by_target(scsi_target* starget, unsigned int lun)
{
    for (scsi_device* sdev : list_entries(&starget->devices, &scsi_device::same_target_siblings)) {
        // A device being deleted can still be linked; skipping it lets a newer one with the same
        // LUN be found.
        if (sdev->sdev_state == SDEV_DEL)
            continue;
        if (sdev->lun == lun)
            return sdev;
    }
    return nullptr;
}

// Finding the device and taking the reference happen under one hold of the host lock, so it cannot
// leave the list in between. The caller must put the result.
scsi_device* scsi_device_lookup_by_target(scsi_target* starget, unsigned int lun)
{
    Scsi_Host* shost = dev_to_shost(starget->dev.parent);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    scsi_device* sdev = __scsi_device_lookup_by_target(starget, lun);
    if (sdev && scsi_device_get(sdev))
        sdev = nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);
    return sdev;
}

// Returns the device without a reference; it stays valid only while the caller holds the host lock
// or otherwise keeps it from going.
scsi_device* __scsi_device_lookup(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun)
{
    for (scsi_device* sdev : list_entries(&shost->devices, &scsi_device::siblings))
        if (sdev->channel == channel && sdev->id == id && sdev->lun == lun)
            return sdev;
    return nullptr;
}

// Like scsi_device_lookup_by_target, but searches the whole host by address. Null also covers a
// device that was found but no longer gives out references.
scsi_device* scsi_device_lookup(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun)
{
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    scsi_device* sdev = __scsi_device_lookup(shost, channel, id, lun);
    if (sdev && scsi_device_get(sdev))
        sdev = nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);
    return sdev;
}

}  // extern "C"
