// The SCSI generic driver: a character device "sg<N>" for every SCSI
// logical unit, through which programs send any command and collect its
// status, sense data and data.  Commands are written as a legacy header
// or an sg_io_hdr followed by the CDB, run asynchronously as pass-through
// requests at the head of the device's queue, and read back later; the
// data goes through a per-open reserve buffer, pages of the command's
// own, or straight from user memory.
#define MODULE_PARAM_PREFIX "sg."
#include "sg_internal.h"
#include <drelm/bio.h>
#include <drelm/capability.h>
#include <drelm/cdev.h>
#include <drelm/cred.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/genhd.h>
#include <drelm/idr.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kdev_t.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/pid.h>
#include <drelm/sprintf.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <asm/uaccess.h>

extern "C" {
// The reserve size for new handles. init_sg and sg_add_sfp keep it equal to def_reserved_size, so
// a change to that parameter shows up here at the next open.
int sg_big_buff = SG_DEF_RESERVED_SIZE;
int sg_allow_dio = 0;
// Guards the index and the changes to a node's handle list and detached flag. Handles and nodes
// can lose their last reference from a command's completion, so it is taken with interrupts
// disabled.
DEFINE_RWLOCK(sg_index_lock);
}

namespace {

// Negative means not given: init_sg then fills it in from sg_big_buff.
int def_reserved_size = -1;
int scatter_elem_sz = SG_SCATTER_SZ;
// The element size last acted upon. sg_build_indirect compares it with scatter_elem_sz to notice
// that the parameter was changed while the driver runs.
int scatter_elem_sz_prev = SG_SCATTER_SZ;

DEFINE_IDR(sg_index_idr);
DEFINE_SPINLOCK(sg_open_exclusive_lock);
device_class* sg_sysfs_class;
bool sg_sysfs_valid;

unsigned int now_ms() { return jiffies_to_msecs(jiffies); }

// Whether the device can reach a user buffer directly.
bool user_buffer_aligned(request_queue* q, unsigned long addr, unsigned int len)
{
    return !(addr & queue_dma_alignment(q)) && !(len & q->dma_pad_mask);
}

// The top three bits of an opcode name its group, and the group fixes the length. 0x28 >> 5 is 1,
// the group of ten-byte commands; 0x88 >> 5 is 4, that of the sixteen-byte ones.
unsigned int command_size(unsigned char opcode) { return scsi_command_size_tbl[(opcode >> 5) & 7]; }

// The page blocks of a set, 4096 << order bytes each.
unsigned int block_bytes(const sg_page_set* schp) { return PAGE_SIZE << schp->page_order; }

// Runs when the last reference to a node goes. The index entry is removed before the memory is
// freed, so a lookup under sg_index_lock can't return a freed node, and the minor number stays
// taken until then.
void sg_node_release(kref* k)
{
    sg_node* sdp = container_of(k, sg_node, refs);
    unsigned long flags;

    write_lock_irqsave(&sg_index_lock, flags);
    idr_remove(&sg_index_idr, sdp->index);
    write_unlock_irqrestore(&sg_index_lock, flags);

    put_disk(sdp->disk);
    kfree(sdp);
}

// Waits for error recovery without O_NONBLOCK; whether the unit is usable.
int sg_wait_ready(sg_node* sdp, file* filp)
{
    if (!(filp->f_flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->lun))
        return -ENXIO;
    return 0;
}

// Whether two sets of credentials give the same rights: a child or a
// program its opener started keeps them, a set-id program does not.
bool same_rights(const cred* a, const cred* b)
{
    // Each set being a subset of the other means that they are equal.
    auto same_caps = [](kernel_cap_t x, kernel_cap_t y) { return cap_issubset(x, y) && cap_issubset(y, x); };
    return a == b ||
           (a->real_uid == b->real_uid && a->eff_uid == b->eff_uid && a->saved_uid == b->saved_uid &&
            a->fs_uid == b->fs_uid && a->real_gid == b->real_gid && a->eff_gid == b->eff_gid &&
            a->saved_gid == b->saved_gid && a->fs_gid == b->fs_gid && a->group_list == b->group_list &&
            a->user_ns_ref == b->user_ns_ref && same_caps(a->caps_effective, b->caps_effective) &&
            same_caps(a->caps_permitted, b->caps_permitted));
}

// A header with pointers (the cdb, the data, the sense buffer) has the
// kernel read and write the memory of the task that writes or reads it:
// only a task with the opener's rights may, so that a descriptor handed to
// a set-uid program aims nothing into its memory, and never the kernel's
// own copies (splice), under which the pointers would reach kernel memory.
int sg_check_file_access(file* filp)
{
    const char* why;
    if (!same_rights(filp->f_cred, current_real_cred()))
        why = "does not hold the opener's rights";
    else if (segment_eq(get_fs(), KERNEL_DS))
        why = "went through a kernel copy";
    else
        return 0;
    if (printk_ratelimit())
        printk(KERN_ERR "sg: process %d (%s) %s: its request is refused\n", task_tgid_vnr(current),
               current->exe_name, why);
    return -EACCES;
}

// Slots -------------------------------------------------------------------

sg_slot* sg_add_request(sg_handle* sfp)
{
    // Takes a free slot from the handle's fixed array and links it at the tail, so that the list
    // keeps the order of submission. Returns null when the array is full, or when cmd_queue is off
    // and one command is still outstanding.
    unsigned long iflags;
    sg_slot* resp = nullptr;

    write_lock_irqsave(&sfp->slot_lock, iflags);
    sg_slot* rp = sfp->slots_head;
    // An empty list means that every slot is free, so the first one is taken without a search.
    if (!rp) {
        resp = sfp->slots;
        sfp->slots_head = resp;
    } else if (sfp->cmd_queue) {
        for (int k = 0; k < SG_MAX_QUEUE; k++) {
            // A null handle marks a slot as free; sg_remove_request clears it when it unlinks the
            // slot.
            if (!sfp->slots[k].handle) {
                resp = &sfp->slots[k];
                break;
            }
        }
        if (resp) {
            while (rp->next)
                rp = rp->next;
            rp->next = resp;
        }
    }
    if (resp) {
        memset(resp, 0, sizeof(*resp));
        resp->handle = sfp;
        // Holds the start time for now. sg_common_write sets it again just before submission, and
        // sg_rq_end_io replaces it with the elapsed milliseconds.
        resp->header.duration = now_ms();
    }
    write_unlock_irqrestore(&sfp->slot_lock, iflags);
    return resp;
}

// Unlinks the slot and marks it free, but releases nothing it holds: request and pages must be
// gone already, as sg_finish_rem_req sees to. Returns false for a slot that isn't on the list.
bool sg_remove_request(sg_handle* sfp, sg_slot* srp)
{
    unsigned long iflags;
    bool res = false;

    if (!sfp || !srp || !sfp->slots_head)
        return false;
    write_lock_irqsave(&sfp->slot_lock, iflags);
    sg_slot* prev = sfp->slots_head;
    if (srp == prev) {
        sfp->slots_head = prev->next;
        prev->handle = nullptr;
        res = true;
    } else {
        for (sg_slot* rp = prev->next; rp; prev = rp, rp = rp->next) {
            if (srp == rp) {
                prev->next = rp->next;
                rp->handle = nullptr;
                res = true;
                break;
            }
        }
    }
    write_unlock_irqrestore(&sfp->slot_lock, iflags);
    return res;
}

// The first completed slot read() may take, marked as being read.
sg_slot* sg_get_rq_mark(sg_handle* sfp, int pack_id)
{
    unsigned long iflags;
    write_lock_irqsave(&sfp->slot_lock, iflags);
    sg_slot* resp;
    for (resp = sfp->slots_head; resp; resp = resp->next) {
        if (resp->done == 1 && !resp->sg_io_owned && (pack_id == -1 || resp->header.pack_id == pack_id)) {
            // Going from 1 to 2 under the lock gives the slot to one reader; a second reader, or
            // sg_poll, no longer sees it as ready. Slots with sg_io_owned set are passed over, and
            // a pack_id of -1 matches any.
            resp->done = 2;
            break;
        }
    }
    write_unlock_irqrestore(&sfp->slot_lock, iflags);
    return resp;
}

// Buffers -------------------------------------------------------------------

int sg_build_indirect(sg_page_set* schp, sg_handle* sfp, int buff_size, bool raw_pages_ok)
{
    int sg_tablesize = sfp->node->table_size;
    // Fills schp with page blocks of one common size, trying smaller blocks each time an
    // allocation fails. schp must be zeroed on entry. After an error the caller still has to call
    // sg_remove_scat, since the pointer array may be left behind.
    if (buff_size < 0)
        return -EFAULT;
    // Rounded up to 512 bytes the size must still be a size.
    if (buff_size > INT_MAX - 511)
        return -ENOMEM;

    int mx_sc_elems = sg_tablesize;
    schp->pages = static_cast<page**>(kzalloc(mx_sc_elems * sizeof(page*), GFP_ATOMIC));
    if (!schp->pages)
        return -ENOMEM;
    schp->sglist_len = mx_sc_elems * sizeof(page*);

    int blk_size = ALIGN(buff_size, 512);
    int num = scatter_elem_sz;
    if (unlikely(num != scatter_elem_sz_prev)) {
        if (num < (int)PAGE_SIZE) {
            scatter_elem_sz = PAGE_SIZE;
            scatter_elem_sz_prev = PAGE_SIZE;
        } else {
            scatter_elem_sz_prev = num;
        }
    }

    gfp_t gfp_mask = GFP_ATOMIC | GFP_COMPOUND | GFP_QUIET;
    if (sfp->low_dma)
        gfp_mask |= GFP_ZONE_DMA;
    // Pages that may hold another user's old data are zeroed unless the
    // caller may see raw device data anyway.
    if (!raw_pages_ok)
        gfp_mask |= GFP_ZEROED;

    // With 4096-byte pages an element size of 32768 gives order 3. If a block of that order can't
    // be had, the whole set is built again with order 2, then 1, then 0, because a set records
    // only one order for all its blocks.
    int order = get_order(num);
    int k, rem_sz = blk_size;
    for (;;) {
        int ret_sz = 1 << (PAGE_SHIFT + order);
        for (k = 0, rem_sz = blk_size; rem_sz > 0 && k < mx_sc_elems; k++, rem_sz -= ret_sz) {
            int num_sz = min_t(int, scatter_elem_sz, rem_sz);
            schp->pages[k] = alloc_pages(gfp_mask, order);
            if (!schp->pages[k])
                break;
            // The order rounds up to a power of two pages, so a block may be larger than the
            // element size asked for. The parameter is raised to what was really allocated: 20000
            // becomes 32768.
            if (num_sz == scatter_elem_sz_prev && unlikely(ret_sz > scatter_elem_sz_prev)) {
                scatter_elem_sz = ret_sz;
                scatter_elem_sz_prev = ret_sz;
            }
        }
        if (k < mx_sc_elems && rem_sz > 0 && !schp->pages[k]) {
            // A block could not be had: free this round, try smaller ones.
            for (int i = 0; i < k; i++)
                __free_pages(schp->pages[i], order);
            if (--order >= 0)
                continue;
            return -ENOMEM;
        }
        break;
    }

    // k_use_sg is set only after a round without a failed allocation. The blocks of a failed round
    // are freed already while their pointers remain in the array, and a count of 0 keeps
    // sg_remove_scat from freeing them twice.
    schp->page_order = order;
    schp->k_use_sg = k;
    schp->bufflen = blk_size;
    // The table ran out of entries before the size was covered. The blocks obtained stay in the
    // set and are counted, so the caller's sg_remove_scat frees them.
    if (rem_sz > 0)
        return -ENOMEM;
    return 0;
}

}  // namespace

extern "C" {

bool sg_raw_pages_ok(const file* filp)
{
    return file_writer_capable(filp, CAP_SYS_ADMIN) && file_writer_capable(filp, CAP_SYS_RAWIO);
}

// Frees the blocks and the array, then zeroes the set, so a second call does nothing. Not meant
// for a slot that borrows the reserve: its pointers belong to the handle, and sg_unlink_reserve
// drops them instead.
void sg_remove_scat(sg_page_set* schp)
{
    if (schp->pages && schp->sglist_len > 0) {
        if (!schp->dio_in_use) {
            for (int k = 0; k < schp->k_use_sg && schp->pages[k]; k++)
                __free_pages(schp->pages[k], schp->page_order);
            kfree(schp->pages);
        }
    }
    memset(schp, 0, sizeof(*schp));
}

// Halves the size until the buffer can be built, down to 4096 bytes.
int sg_build_reserve(sg_handle* sfp, int req_size, bool raw_pages_ok)
{
    sg_page_set* schp = &sfp->reserve;
    do {
        if (req_size < (int)PAGE_SIZE)
            req_size = PAGE_SIZE;
        if (sg_build_indirect(schp, sfp, req_size, raw_pages_ok) == 0)
            return 0;
        // A failed attempt can leave an array and some blocks behind, and sg_build_indirect
        // expects an empty set.
        sg_remove_scat(schp);
        req_size >>= 1;
    } while (req_size > (int)(PAGE_SIZE / 2));
    return -ENOMEM;
}

// The reserve serves one command at a time, and the slot using it is found by its uses_reserve
// mark. The answer holds only for the moment of the call, since the lock is dropped before
// returning.
bool sg_res_in_use(sg_handle* sfp)
{
    unsigned long iflags;
    read_lock_irqsave(&sfp->slot_lock, iflags);
    sg_slot* srp;
    for (srp = sfp->slots_head; srp; srp = srp->next)
        if (srp->uses_reserve)
            break;
    read_unlock_irqrestore(&sfp->slot_lock, iflags);
    return srp != nullptr;
}

}  // extern "C"

namespace {

// The slot takes as many reserve blocks as cover size.
void sg_link_reserve(sg_handle* sfp, sg_slot* srp, int size)
{
    sg_page_set* req_schp = &srp->data;
    sg_page_set* rsv_schp = &sfp->reserve;

    // The slot shares the reserve's page array and doesn't own it. With 32768-byte blocks, 70000
    // bytes leave 37232 after the first block and 4464 after the second, so the third one ends the
    // loop and k_use_sg becomes 3. The size must not exceed the reserve, or the slot would be
    // marked without getting pages.
    srp->uses_reserve = 1;
    int rem = size;
    int num = block_bytes(rsv_schp);
    int k;
    for (k = 0; k < rsv_schp->k_use_sg; k++) {
        if (rem <= num) {
            req_schp->k_use_sg = k + 1;
            req_schp->sglist_len = rsv_schp->sglist_len;
            req_schp->pages = rsv_schp->pages;
            req_schp->bufflen = size;
            req_schp->page_order = rsv_schp->page_order;
            break;
        }
        rem -= num;
    }
}

// Clears the borrowed pointers without freeing a page; the reserve is then open to the next
// command.
void sg_unlink_reserve(sg_handle* sfp, sg_slot* srp)
{
    sg_page_set* req_schp = &srp->data;
    req_schp->k_use_sg = 0;
    req_schp->bufflen = 0;
    req_schp->pages = nullptr;
    req_schp->page_order = 0;
    req_schp->sglist_len = 0;
    sfp->reserve_saved_len = 0;
    srp->uses_reserve = 0;
}

// Copies count bytes of the slot's pages to user memory, block by block.
int sg_read_oxfer(sg_slot* srp, char* outp, int num_read_xfer)
{
    sg_page_set* schp = &srp->data;
    if (!num_read_xfer || !outp)
        return 0;
    int num = block_bytes(schp);
    for (int k = 0; k < schp->k_use_sg && schp->pages[k]; k++) {
        // The last block may be needed only in part, so the rest of the count is copied and not
        // the full block. A count beyond the pages ends with them and is no error.
        if (num > num_read_xfer) {
            if (copy_to_user(outp, page_address(schp->pages[k]), num_read_xfer))
                return -EFAULT;
            break;
        }
        if (copy_to_user(outp, page_address(schp->pages[k]), num))
            return -EFAULT;
        num_read_xfer -= num;
        if (num_read_xfer <= 0)
            break;
        outp += num;
    }
    return 0;
}

// Ends a command's life: its user data unmapped (copied back for reads),
// its request freed and its pages given back.
int sg_finish_rem_req(sg_slot* srp)
{
    int ret = 0;
    sg_handle* sfp = srp->handle;
    sg_page_set* req_schp = &srp->data;

    if (srp->rq) {
        // The user mapping goes first, while the pages behind it still exist: for a read this is
        // where the data reaches the caller. Its error is returned, but the remaining steps run
        // all the same.
        if (srp->bio)
            ret = blk_rq_unmap_user(srp->bio);
        blk_put_request(srp->rq);
    }
    if (srp->uses_reserve)
        sg_unlink_reserve(sfp, srp);
    else
        sg_remove_scat(req_schp);
    // Must come last, because the slot can be handed out again as soon as it is off the list.
    sg_remove_request(sfp, srp);
    return ret;
}

// Finishes a command nobody will read, in a worker: its data is not
// copied back, since the worker's address space is not its caller's and
// its kernel segment would let any address through.
void sg_finish_unread(sg_slot* srp)
{
    for (bio* b = srp->bio; b; b = b->bi_next)
        bio_set_flag(b, BIO_NULL_MAPPED);
    sg_finish_rem_req(srp);
}

void sg_remove_sfp_usercontext(work_struct* work)
{
    sg_handle* sfp = container_of(work, sg_handle, ew);
    sg_node* sdp = sfp->node;

    // Every command has completed: nothing refers to the slots any more,
    // and the last close left the unread ones to nobody.
    while (sfp->slots_head)
        sg_finish_unread(sfp->slots_head);

    if (sfp->reserve.bufflen > 0)
        sg_remove_scat(&sfp->reserve);

    // The handle's references to the device and the node go after the handle itself. sdp was read
    // beforehand, and sdp->lun must be read before sg_put_dev, which may free the node.
    kfree(sfp);
    scsi_device_put(sdp->lun);
    sg_put_dev(sdp);
}

// Runs when the last reference to a handle goes, at the close or later at the end of a command
// that outlived it. That can be in interrupt context, so only the unlinking is done here and the
// rest is left to a worker.
void sg_remove_sfp(kref* k)
{
    sg_handle* sfp = container_of(k, sg_handle, refs);
    sg_node* sdp = sfp->node;
    unsigned long iflags;

    write_lock_irqsave(&sg_index_lock, iflags);
    list_del(&sfp->siblings);
    write_unlock_irqrestore(&sg_index_lock, iflags);
    // An O_EXCL opener waits for the handle list to become empty. That happens here, perhaps long
    // after the wake-up in sg_release, so it has to be woken again.
    wake_up_interruptible(&sdp->excl_wait);

    INIT_WORK(&sfp->ew, sg_remove_sfp_usercontext);
    schedule_work(&sfp->ew);
}

void sg_put_handle(sg_handle* sfp) { kref_put(&sfp->refs, sg_remove_sfp); }

// An orphaned command is finished here, where sleeping is allowed.  Its
// caller is gone, so nothing is copied to the user memory it named.
void sg_rq_end_io_usercontext(work_struct* work)
{
    sg_slot* srp = container_of(work, sg_slot, ew);
    sg_handle* sfp = srp->handle;

    sg_finish_unread(srp);
    // Drops the reference that sg_common_write took for the command; it was kept until now so that
    // the handle outlives the slot's clean-up.
    sg_put_handle(sfp);
}

// Completion of a command: stores the outcome in the slot's header and then either offers it to
// readers or hands an orphan to a worker. Each started command ends in exactly one of the two, and
// each of them drops the handle reference taken at submission.
void sg_rq_end_io(request* rq, int)
{
    sg_slot* srp = static_cast<sg_slot*>(rq->end_io_data);
    if (WARN_ON(srp->done != 0))
        return;

    sg_handle* sfp = srp->handle;
    if (WARN_ON(sfp == nullptr))
        return;

    sg_node* sdp = sfp->node;
    if (unlikely(sdp->detached))
        printk(KERN_INFO "%s: device detached\n", __func__);

    char* sense = rq->sense ? static_cast<char*>(rq->sense) : nullptr;
    int result = rq->errors;
    int resid = rq->resid_len;

    srp->header.resid = resid;
    unsigned int ms = now_ms();
    // Until here the field held the start time. If the millisecond counter wrapped meanwhile, the
    // difference would be meaningless, so 0 is stored.
    srp->header.duration = ms > srp->header.duration ? ms - srp->header.duration : 0;
    if (result != 0) {
        // The result packs four bytes, which are taken apart here. For a status byte of 2, CHECK
        // CONDITION, status is 2 while masked_status is 1, since that form leaves out the lowest
        // bit.
        srp->header.status = 0xff & result;
        srp->header.masked_status = status_byte(result);
        srp->header.msg_status = msg_byte(result);
        srp->header.host_status = host_byte(result);
        srp->header.driver_status = driver_byte(result);
        if (sdp->debug > 0 && (srp->header.masked_status == CHECK_CONDITION ||
                               srp->header.masked_status == COMMAND_TERMINATED))
            __scsi_print_sense("sg_cmd_done", reinterpret_cast<const unsigned char*>(sense),
                               SCSI_SENSE_BUFFERSIZE);

        // A removable medium that was changed is marked so.
        if (driver_byte(result) != 0) {
            scsi_sense_hdr sshdr;
            if (scsi_normalize_sense(reinterpret_cast<const u8*>(sense), SCSI_SENSE_BUFFERSIZE, &sshdr) &&
                !scsi_sense_is_deferred(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sdp->lun->removable)
                sdp->lun->changed = 1;
        }
    }

    unsigned long iflags;
    bool done = true;
    write_lock_irqsave(&sfp->slot_lock, iflags);
    // Decided under slot_lock together with done. An orphan is either turned into an ordinary
    // reply that read() may collect, or kept invisible with done at 0 until the worker removes it.
    if (unlikely(srp->orphan)) {
        if (sfp->keep_orphan)
            srp->sg_io_owned = 0;
        else
            done = false;
    }
    srp->done = done;
    write_unlock_irqrestore(&sfp->slot_lock, iflags);

    if (likely(done)) {
        // Once done is 1 and the lock is free, a reader may finish and reuse the slot, so srp must
        // not be touched from here on. The handle is still held by this command's reference, which
        // therefore goes last.
        wake_up_interruptible(&sfp->read_wait);
        kill_fasync(&sfp->async_queue, SIGPOLL, POLL_IN);
        sg_put_handle(sfp);
    } else {
        INIT_WORK(&srp->ew, sg_rq_end_io_usercontext);
        schedule_work(&srp->ew);
    }
}

// Starts the slot's request: data through user pages, the reserve or the
// slot's own pages.
int sg_start_req(sg_slot* srp, unsigned char* cmd, bool raw_pages_ok)
{
    // On an error the request and any pages stay attached to the slot, and sg_common_write
    // releases them through sg_finish_rem_req. That is why srp->rq is set before anything further
    // can fail.
    sg_handle* sfp = srp->handle;
    sg_io_hdr* hp = &srp->header;
    int dxfer_len = (int)hp->dxfer_len;
    int dxfer_dir = hp->dxfer_direction;
    unsigned int iov_count = hp->iovec_count;
    sg_page_set* req_schp = &srp->data;
    sg_page_set* rsv_schp = &sfp->reserve;
    request_queue* q = sfp->node->lun->request_queue;

    int rw = hp->dxfer_direction == SG_DXFER_TO_DEV ? WRITE : READ;
    request* rq = blk_get_request(q, rw, GFP_ATOMIC);
    if (!rq)
        return -ENOMEM;

    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    memcpy(rq->cmd, cmd, hp->cmd_len);
    rq->cmd_len = hp->cmd_len;
    srp->rq = rq;
    rq->end_io_data = srp;
    rq->sense = srp->sense;
    rq->sense_len = 0;
    rq->retries = 0;

    // A command without data needs neither pages nor a mapping.
    if (dxfer_len <= 0 || dxfer_dir == SG_DXFER_NONE)
        return 0;

    rq_map_data map_data = {};
    rq_map_data* md = nullptr;
    if (sg_allow_dio && (hp->flags & SG_FLAG_DIRECT_IO) && dxfer_dir != SG_DXFER_UNKNOWN && !iov_count &&
        !sfp->node->lun->host->unchecked_isa_dma && user_buffer_aligned(q, (unsigned long)hp->dxferp, dxfer_len)) {
        // Straight to and from user memory.
    } else {
        md = &map_data;
        // The reserve is preferred when it is free and large enough, as this needs no allocation.
        // Otherwise the slot gets pages of its own, which end with the command.
        if (!sg_res_in_use(sfp) && dxfer_len <= (int)rsv_schp->bufflen) {
            sg_link_reserve(sfp, srp, dxfer_len);
        } else {
            int res = sg_build_indirect(req_schp, sfp, dxfer_len, raw_pages_ok);
            if (res)
                return res;
        }
        md->pages = req_schp->pages;
        md->page_order = req_schp->page_order;
        md->nr_entries = req_schp->k_use_sg;
        md->offset = 0;
        // Without a user pointer the data stays in the kernel's pages. For a legacy command
        // sg_read_legacy copies it out later, into the buffer given to read().
        md->null_mapped = hp->dxferp ? 0 : 1;
        // Data to send both ways comes from the caller's buffer; a legacy
        // command has none to copy from.
        md->from_user = dxfer_dir == SG_DXFER_TO_FROM_DEV && hp->dxferp ? 1 : 0;
    }

    int res;
    if (iov_count) {
        size_t size = sizeof(sg_iovec) * iov_count;
        void* copied = memdup_user(hp->dxferp, size);
        if (IS_ERR(copied))
            return PTR_ERR(copied);
        kmalloc_ptr<sg_iovec> iov(copied);

        // Entries past the transfer length are cut away; those left must
        // lie in user space, as a single data pointer must (below).
        size_t total = 0;
        unsigned int n = 0;
        for (; n < iov_count && total < (size_t)dxfer_len; n++) {
            // With a transfer length of 1000 and entries of 600, 600 and 50 bytes, the second is
            // cut to 400 and the loop ends with n at 2 and total at 1000; the third is neither
            // checked nor mapped.
            if (iov[n].iov_len > dxfer_len - total)
                iov[n].iov_len = dxfer_len - total;
            if (!access_ok(VERIFY_WRITE, iov[n].iov_base, iov[n].iov_len))
                return -EFAULT;
            total += iov[n].iov_len;
        }
        res = blk_rq_map_user_iov(q, rq, md, iov.get(), n, total, GFP_ATOMIC);
    } else {
        // The data is copied back only when the command is finished, which
        // the last close leaves to a worker whose segment lets any address
        // through: an address the caller may not reach is refused here.
        if (!access_ok(VERIFY_WRITE, hp->dxferp, dxfer_len))
            return -EFAULT;
        res = blk_rq_map_user(q, rq, md, hp->dxferp, dxfer_len, GFP_ATOMIC);
    }

    if (!res) {
        srp->bio = rq->bio;
        // No map data means that the user's own pages were mapped. The mark tells sg_remove_scat
        // that there are none to free, and the info bit tells the program that direct I/O took
        // place.
        if (!md) {
            req_schp->dio_in_use = 1;
            hp->info |= SG_INFO_DIRECT_IO;
        }
    }
    return res;
}

// Submits a filled slot and takes over responsibility for it: on failure the slot has been
// finished already, so callers must not remove it again.
int sg_common_write(sg_handle* sfp, sg_slot* srp, unsigned char* cmnd, int timeout, bool raw_pages_ok)
{
    sg_node* sdp = sfp->node;
    sg_io_hdr* hp = &srp->header;

    srp->data.cmd_opcode = cmnd[0];
    hp->status = 0;
    hp->masked_status = 0;
    hp->msg_status = 0;
    // Has to be cleared before sg_start_req, which may set the direct I/O bit in it.
    hp->info = 0;
    hp->host_status = 0;
    hp->driver_status = 0;
    hp->resid = 0;

    int k = sg_start_req(srp, cmnd, raw_pages_ok);
    if (k) {
        sg_finish_rem_req(srp);
        return k;
    }
    if (sdp->detached) {
        if (srp->bio)
            blk_end_request_all(srp->rq, -EIO);
        sg_finish_rem_req(srp);
        return -ENODEV;
    }

    hp->duration = now_ms();
    srp->rq->timeout = timeout;
    // The command holds its own reference to the handle, so a close while it runs doesn't free the
    // slot under sg_rq_end_io. It must be taken before submission, since the command may complete
    // before the next call returns.
    kref_get(&sfp->refs);
    blk_execute_rq_nowait(sdp->lun->request_queue, sdp->disk, srp->rq, 1, sg_rq_end_io);
    return 0;
}

// A command a file opened read-only may send; scanners take any.
bool sg_allow_access(file* filp, unsigned char* cmd)
{
    sg_handle* sfp = static_cast<sg_handle*>(filp->f_private);
    // Scanners are exempt from the command filter; for other types the outcome depends on whether
    // the file was opened for writing.
    if (sfp->node->lun->type == TYPE_SCANNER)
        return true;
    return blk_verify_command(cmd, filp->f_mode & FMODE_WRITE) == 0;
}

// Handles ---------------------------------------------------------------------

sg_handle* sg_add_sfp(sg_node* sdp, file* filp)
{
    // Creates the state for one open file and links it to the node. It takes a node reference of
    // its own, so sg_open can drop the one it got from sg_get_dev; the device reference taken by
    // sg_open passes to the handle.
    sg_handle* sfp = static_cast<sg_handle*>(kzalloc(sizeof(*sfp), GFP_ATOMIC | GFP_QUIET));
    if (!sfp)
        return nullptr;

    init_waitqueue_head(&sfp->read_wait);
    rwlock_init(&sfp->slot_lock);
    kref_init(&sfp->refs);
    sfp->timeout = SG_DEFAULT_TIMEOUT;
    sfp->timeout_user = SG_DEFAULT_TIMEOUT_USER;
    sfp->force_packid = 0;
    sfp->cmd_queue = 0;
    sfp->low_dma = sdp->lun->host->unchecked_isa_dma ? 1 : 0;
    sfp->keep_orphan = 0;
    sfp->node = sdp;

    unsigned long iflags;
    write_lock_irqsave(&sg_index_lock, iflags);
    list_add_tail(&sfp->siblings, &sdp->handles);
    write_unlock_irqrestore(&sg_index_lock, iflags);

    if (unlikely(sg_big_buff != def_reserved_size))
        sg_big_buff = def_reserved_size;

    int bufflen = min_t(int, sg_big_buff, queue_max_sectors(sdp->lun->request_queue) * 512);
    // The result is not needed. If no reserve could be built, it is left empty with a length of 0,
    // and sg_start_req gives each command pages of its own.
    sg_build_reserve(sfp, bufflen, sg_raw_pages_ok(filp));

    kref_get(&sdp->refs);
    return sfp;
}

// Looks up a node and takes a reference under the same lock, so it can't be freed in between.
// sg_remove sets detached before it drops the initial reference, so a node not yet detached still
// has a live count. Returns an error pointer, never null.
sg_node* sg_get_dev(int dev)
{
    unsigned long flags;
    read_lock_irqsave(&sg_index_lock, flags);
    sg_node* sdp = sg_lookup_dev(dev);
    if (!sdp)
        sdp = static_cast<sg_node*>(ERR_PTR(-ENXIO));
    else if (sdp->detached)
        sdp = static_cast<sg_node*>(ERR_PTR(-ENODEV));
    else
        kref_get(&sdp->refs);
    read_unlock_irqrestore(&sg_index_lock, flags);
    return sdp;
}

// A wait condition with a side effect: when it finds the node idle it also claims it, in the same
// critical section. It turns true once and ends the wait, and the caller then owns the claim and
// has to clear it if the open fails.
bool node_idle(sg_node* sdp)
{
    spin_lock(&sg_open_exclusive_lock);
    bool idle = list_empty(&sdp->handles) && !sdp->exclusive;
    if (idle)
        sdp->exclusive = 1;
    spin_unlock(&sg_open_exclusive_lock);
    return idle;
}

bool node_not_exclusive(sg_node* sdp)
{
    spin_lock(&sg_open_exclusive_lock);
    bool free = !sdp->exclusive;
    spin_unlock(&sg_open_exclusive_lock);
    return free;
}

void set_exclusive(sg_node* sdp, char value)
{
    spin_lock(&sg_open_exclusive_lock);
    sdp->exclusive = value;
    spin_unlock(&sg_open_exclusive_lock);
}

// Waits on excl_wait; -ERESTARTSYS when a signal came first.
int sg_open_wait(sg_node* sdp, int flags)
{
    if (flags & O_EXCL) {
        spin_lock(&sg_open_exclusive_lock);
        bool busy = !list_empty(&sdp->handles) || sdp->exclusive;
        // Test and claim happen under one hold of the lock, so two O_EXCL openers can't both find
        // the flag clear.
        if (!busy)
            sdp->exclusive = 1;
        spin_unlock(&sg_open_exclusive_lock);
        if (!busy)
            return 0;
        if (flags & O_NONBLOCK)
            return -EBUSY;
        return wait_event_interruptible(sdp->excl_wait, node_idle(sdp)) ? -ERESTARTSYS : 0;
    }
    if (node_not_exclusive(sdp))
        return 0;
    if (flags & O_NONBLOCK)
        return -EBUSY;
    return wait_event_interruptible(sdp->excl_wait, node_not_exclusive(sdp)) ? -ERESTARTSYS : 0;
}

// Gathers a node reference, a device reference and, for O_EXCL, the exclusive claim, in that
// order; the labels at the end undo them in reverse. On success the device reference stays until
// the handle is destroyed.
int sg_open(inode* ino, file* filp)
{
    int dev = iminor(ino);
    int flags = filp->f_flags;

    nonseekable_open(ino, filp);
    sg_node* sdp = sg_get_dev(dev);
    if (IS_ERR(sdp))
        return PTR_ERR(sdp);

    int retval = scsi_device_get(sdp->lun);
    if (retval) {
        sg_put_dev(sdp);
        return retval;
    }

    bool set_excl = false;
    sg_handle* sfp = nullptr;
    if (!(flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->lun)) {
        retval = -ENXIO;
        goto error_out;
    }
    if ((flags & O_EXCL) && (O_RDONLY == (flags & O_ACCMODE))) {
        retval = -EPERM;
        goto error_out;
    }
    retval = sg_open_wait(sdp, flags);
    if (retval)
        goto error_out;
    // From here on a failure has to give the claim back, which is what separates excl_out from
    // error_out.
    set_excl = flags & O_EXCL;

    if (sdp->detached) {
        retval = -ENODEV;
        goto excl_out;
    }
    // The first handle takes the segment limit from the queue again, as it may have changed since
    // the node was created.
    if (list_empty(&sdp->handles)) {
        sdp->debug = 0;
        sdp->table_size = queue_max_segments(sdp->lun->request_queue);
    }
    sfp = sg_add_sfp(sdp, filp);
    if (!sfp) {
        retval = -ENOMEM;
        goto excl_out;
    }
    filp->f_private = sfp;
    sg_put_dev(sdp);
    return 0;

excl_out:
    if (set_excl) {
        set_exclusive(sdp, 0);
        // Others may have gone to sleep because of this claim, so they are told that it has gone.
        wake_up_interruptible(&sdp->excl_wait);
    }
error_out:
    scsi_device_put(sdp->lun);
    sg_put_dev(sdp);
    return retval;
}

int sg_release(inode*, file* filp)
{
    sg_handle* sfp = static_cast<sg_handle*>(filp->f_private);
    if (!sfp || !sfp->node)
        return -ENXIO;
    sg_node* sdp = sfp->node;

    set_exclusive(sdp, 0);
    wake_up_interruptible(&sdp->excl_wait);
    // Comes last, because the handle holds the reference that keeps sdp valid. Commands still
    // running keep the handle beyond this point.
    sg_put_handle(sfp);
    return 0;
}

// The data direction and lengths the legacy header implies.
ssize_t sg_write(file* filp, const char* buf, size_t count, loff_t*)
{
    // Accepts both formats: a negative reply_len marks an sg_io_hdr, which goes on to
    // sg_new_write. A legacy header is translated into an sg_io_hdr in the slot, so both kinds
    // take the same path from sg_common_write on.
    sg_handle* sfp = static_cast<sg_handle*>(filp->f_private);
    if (!sfp || !sfp->node)
        return -ENXIO;
    sg_node* sdp = sfp->node;
    if (sdp->detached)
        return -ENODEV;
    if (int err = sg_wait_ready(sdp, filp))
        return err;
    if (!access_ok(VERIFY_READ, buf, count))
        return -EFAULT;
    if (count < sizeof(sg_legacy_header))
        return -EIO;

    sg_legacy_header old_hdr;
    if (__copy_from_user(&old_hdr, buf, sizeof(old_hdr)))
        return -EFAULT;
    if (old_hdr.reply_len < 0) {
        if (int err = sg_check_file_access(filp))
            return err;
        return sg_new_write(sfp, filp, buf, count, 0, 0, nullptr);
    }
    // Six bytes are the shortest CDB, so at least the opcode can be read; whether the whole
    // command is present is checked once its length is known.
    if (count < sizeof(sg_legacy_header) + 6)
        return -EIO;

    sg_slot* srp = sg_add_request(sfp);
    if (!srp)
        return -EDOM;

    buf += sizeof(sg_legacy_header);
    unsigned char opcode;
    __get_user(opcode, reinterpret_cast<const unsigned char*>(buf));
    int cmd_size;
    // A length set for the next command overrides the one derived from the opcode. It is reset
    // whether or not it is valid, so it never applies twice.
    if (sfp->next_cdb_len > 0) {
        if (sfp->next_cdb_len > SG_MAX_CDB_SIZE) {
            sfp->next_cdb_len = 0;
            sg_remove_request(sfp, srp);
            return -EIO;
        }
        cmd_size = sfp->next_cdb_len;
        sfp->next_cdb_len = 0;
    } else {
        cmd_size = command_size(opcode);
        if (opcode >= 0xc0 && old_hdr.twelve_byte)
            cmd_size = 12;
    }

    int input_size = (int)count - cmd_size;
    // With H for the header size and a 10-byte CDB: writing H + 10 + 512 bytes with a reply_len of
    // H gives 512 for both input_size and mxsize, data to the device. Writing H + 10 bytes with a
    // reply_len of H + 512 gives 0 and 512, data from the device.
    int mxsize = max(input_size, old_hdr.reply_len);
    mxsize -= sizeof(sg_legacy_header);
    input_size -= sizeof(sg_legacy_header);
    // Also proves that the written bytes contain the whole CDB, which the unchecked copy further
    // down relies on.
    if (input_size < 0) {
        sg_remove_request(sfp, srp);
        return -EIO;
    }

    sg_io_hdr* hp = &srp->header;
    hp->interface_id = '\0';
    hp->cmd_len = (unsigned char)cmd_size;
    hp->iovec_count = 0;
    hp->mx_sb_len = 0;
    if (input_size > 0)
        hp->dxfer_direction = old_hdr.reply_len > (int)sizeof(sg_legacy_header) ? SG_DXFER_TO_FROM_DEV
                                                                                : SG_DXFER_TO_DEV;
    else
        hp->dxfer_direction = mxsize > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    hp->dxfer_len = mxsize;
    // Data to send lies right behind the CDB in the written buffer. In the other directions there
    // is no user address yet, since the reader names one only when it calls read().
    if (hp->dxfer_direction == SG_DXFER_TO_DEV)
        hp->dxferp = const_cast<char*>(buf) + cmd_size;
    else
        hp->dxferp = nullptr;
    hp->sbp = nullptr;
    // Not a timeout: a legacy command uses the field to keep reply_len for sg_read_legacy. The
    // real timeout is the handle's and is passed to sg_common_write separately.
    hp->timeout = old_hdr.reply_len;
    hp->flags = input_size;
    hp->pack_id = old_hdr.pack_id;
    hp->usr_ptr = nullptr;

    unsigned char cmnd[SG_MAX_CDB_SIZE];
    if (__copy_from_user(cmnd, buf, cmd_size)) {
        sg_remove_request(sfp, srp);
        return -EFAULT;
    }

    if (hp->dxfer_direction == SG_DXFER_TO_FROM_DEV) {
        // Remembers the program last seen here, so one that keeps sending such headers is named at
        // most once in a row.
        static char cmd[sizeof(current->exe_name)];
        if (strcmp(current->exe_name, cmd)) {
            if (printk_ratelimit())
                printk(KERN_WARNING "%s: data in/out %d/%d bytes for SCSI command 0x%x-- guessing data in;\n"
                                    "   program %s not setting count and/or reply_len properly\n",
                       __func__, old_hdr.reply_len - (int)sizeof(sg_legacy_header), input_size, (unsigned int)cmnd[0],
                       current->exe_name);
            strcpy(cmd, current->exe_name);
        }
    }
    int k = sg_common_write(sfp, srp, cmnd, sfp->timeout, sg_raw_pages_ok(filp));
    return k < 0 ? k : (ssize_t)count;
}

// Rebuilds the legacy header from the slot and copies it out, followed by the data. Each return
// finishes the slot, so a failed copy loses the reply. The unchecked header copy relies on the
// access_ok in sg_read.
int sg_read_legacy(sg_slot* srp, char* buf, size_t count)
{
    sg_io_hdr* hp = &srp->header;
    sg_legacy_header old_hdr = {};

    old_hdr.reply_len = (int)hp->timeout;
    old_hdr.pack_len = old_hdr.reply_len;
    old_hdr.pack_id = hp->pack_id;
    old_hdr.twelve_byte = (srp->data.cmd_opcode >= 0xc0) && (hp->cmd_len == 12);
    old_hdr.target_status = hp->masked_status;
    old_hdr.host_status = hp->host_status;
    old_hdr.driver_status = hp->driver_status;
    if ((hp->masked_status & CHECK_CONDITION) || (hp->driver_status & DRIVER_SENSE))
        memcpy(old_hdr.sense_buffer, srp->sense, sizeof(old_hdr.sense_buffer));
    // Folds the host status into an errno value for old programs: 0 where the command reached the
    // device, EBUSY where trying again may help, EIO for the rest. DID_ERROR counts as success if
    // neither sense data nor the status shows a fault.
    switch (hp->host_status) {
    case DID_OK:
    case DID_PASSTHROUGH:
    case DID_SOFT_ERROR:
        old_hdr.result = 0;
        break;
    case DID_NO_CONNECT:
    case DID_BUS_BUSY:
    case DID_TIME_OUT:
        old_hdr.result = EBUSY;
        break;
    case DID_BAD_TARGET:
    case DID_ABORT:
    case DID_PARITY:
    case DID_RESET:
    case DID_BAD_INTR:
        old_hdr.result = EIO;
        break;
    case DID_ERROR:
        old_hdr.result = (srp->sense[0] == 0 && hp->masked_status == GOOD) ? 0 : EIO;
        break;
    default:
        old_hdr.result = EIO;
        break;
    }

    int retval;
    if (count >= sizeof(sg_legacy_header)) {
        if (__copy_to_user(buf, &old_hdr, sizeof(sg_legacy_header))) {
            sg_finish_rem_req(srp);
            return -EFAULT;
        }
        buf += sizeof(sg_legacy_header);
        if (count > (size_t)old_hdr.reply_len)
            count = old_hdr.reply_len;
        if (count > sizeof(sg_legacy_header)) {
            if (sg_read_oxfer(srp, buf, count - sizeof(sg_legacy_header))) {
                sg_finish_rem_req(srp);
                return -EFAULT;
            }
        }
        retval = count;
    } else {
        // There is no room for the header, so the outcome can only be told through the return
        // value.
        retval = old_hdr.result == 0 ? 0 : -EIO;
    }
    sg_finish_rem_req(srp);
    return retval;
}

// A wait condition that also claims: once it finds a slot, that slot is marked as being read. It
// is also true after a detach, with *srp null, so that readers don't sleep forever.
bool slot_ready_or_detached(sg_handle* sfp, int req_pack_id, sg_slot** srp)
{
    *srp = sg_get_rq_mark(sfp, req_pack_id);
    return *srp || sfp->node->detached;
}

ssize_t sg_read(file* filp, char* buf, size_t count, loff_t*)
{
    sg_handle* sfp = static_cast<sg_handle*>(filp->f_private);
    if (!sfp || !sfp->node)
        return -ENXIO;
    sg_node* sdp = sfp->node;
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;

    // By default any completed reply will do. With force_packid the buffer is input as well: the
    // caller puts the wanted pack_id in a header there, and a negative reply_len again tells the
    // newer format from the legacy one.
    int req_pack_id = -1;
    if (sfp->force_packid && count >= sizeof(sg_legacy_header)) {
        sg_legacy_header old_hdr;
        if (__copy_from_user(&old_hdr, buf, sizeof(old_hdr)))
            return -EFAULT;
        if (old_hdr.reply_len < 0) {
            if (count >= sizeof(sg_io_hdr)) {
                sg_io_hdr new_hdr;
                if (__copy_from_user(&new_hdr, buf, sizeof(new_hdr)))
                    return -EFAULT;
                req_pack_id = new_hdr.pack_id;
            }
        } else {
            req_pack_id = old_hdr.pack_id;
        }
    }

    sg_slot* srp = sg_get_rq_mark(sfp, req_pack_id);
    if (!srp) {
        // Checked only when no reply is ready, so those that have completed can still be collected
        // after the device has gone.
        if (sdp->detached)
            return -ENODEV;
        if (filp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // An interrupted wait leaves no slot marked, because the condition had found none; the
        // call can be restarted without losing a reply.
        if (wait_event_interruptible(sfp->read_wait, slot_ready_or_detached(sfp, req_pack_id, &srp)))
            return -ERESTARTSYS;
        if (sdp->detached && !srp)
            return -ENODEV;
        if (!srp)
            return -ENODEV;
    }
    if (srp->header.interface_id != '\0') {
        // Its data and sense go where the header's pointers say: the
        // reply waits for a reader with the opener's rights.
        if (int err = sg_check_file_access(filp)) {
            unsigned long iflags;
            write_lock_irqsave(&sfp->slot_lock, iflags);
            // Back from 2 to 1, so that the reply can be taken again. Readers that slept while it
            // was marked have to be woken, as no completion will do it for them.
            srp->done = 1;
            write_unlock_irqrestore(&sfp->slot_lock, iflags);
            wake_up_interruptible(&sfp->read_wait);
            return err;
        }
        return sg_new_read(sfp, buf, count, srp);
    }
    return sg_read_legacy(srp, buf, count);
}

// Readable means that a completed slot is there for read() to take. Writable follows the rule in
// sg_add_request: without queueing only when no slot is in use, with it while fewer than
// SG_MAX_QUEUE are.
unsigned int sg_poll(file* filp, poll_table* wait)
{
    sg_handle* sfp = static_cast<sg_handle*>(filp->f_private);
    if (!sfp || !sfp->node)
        return POLLERR;
    sg_node* sdp = sfp->node;
    poll_wait(filp, &sfp->read_wait, wait);

    unsigned int res = 0;
    int count = 0;
    unsigned long iflags;
    read_lock_irqsave(&sfp->slot_lock, iflags);
    for (sg_slot* srp = sfp->slots_head; srp; srp = srp->next) {
        if (!res && srp->done == 1 && !srp->sg_io_owned)
            res = POLLIN | POLLRDNORM;
        count++;
    }
    read_unlock_irqrestore(&sfp->slot_lock, iflags);

    if (sdp->detached)
        res |= POLLHUP;
    else if (!sfp->cmd_queue) {
        if (count == 0)
            res |= POLLOUT | POLLWRNORM;
    } else if (count < SG_MAX_QUEUE) {
        res |= POLLOUT | POLLWRNORM;
    }
    return res;
}

int sg_fasync(int fd, file* filp, int mode)
{
    sg_handle* sfp = static_cast<sg_handle*>(filp->f_private);
    if (!sfp || !sfp->node)
        return -ENXIO;
    return fasync_helper(fd, filp, mode, &sfp->async_queue);
}

int sg_vma_fault(vm_area_struct* vma, vm_fault* vmf)
{
    sg_handle* sfp = static_cast<sg_handle*>(vma->private_data);
    if (!sfp)
        return FAULT_RES_SIGBUS;

    sg_page_set* rsv_schp = &sfp->reserve;
    unsigned long offset = vmf->pgoff << PAGE_SHIFT;
    if (offset >= rsv_schp->bufflen)
        return FAULT_RES_SIGBUS;

    unsigned long sa = vma->start;
    unsigned int length = block_bytes(rsv_schp);
    // The reserve's blocks appear one after another in the mapping, so whole blocks are subtracted
    // until the offset falls into one. With 4096-byte pages and 32768-byte blocks, page 10 is
    // offset 40960; taking off one block leaves 8192, which is page 2 of the second block.
    for (int k = 0; k < rsv_schp->k_use_sg && sa < vma->end; k++) {
        unsigned int len = vma->end - sa;
        len = len < length ? len : length;
        if (offset < len) {
            page* pg = rsv_schp->pages[k] + (offset >> PAGE_SHIFT);
            // The mapping needs a reference of its own to the page, which is dropped when the page
            // is unmapped.
            get_page(pg);
            vmf->page = pg;
            return 0;
        }
        sa += len;
        offset -= len;
    }
    return FAULT_RES_SIGBUS;
}

const vm_operations_struct sg_mmap_vm_ops = {
    .fault = sg_vma_fault,
};

int sg_mmap(file* filp, vm_area_struct* vma)
{
    sg_handle* sfp = static_cast<sg_handle*>(filp->f_private);
    if (!sfp || !vma)
        return -ENXIO;
    unsigned long req_sz = vma->end - vma->start;
    // A mapping has to begin at the start of the reserve and may not be longer than it. No page is
    // mapped yet; sg_vma_fault supplies them as they are touched.
    if (vma->pgoff)
        return -EINVAL;
    sg_page_set* rsv_schp = &sfp->reserve;
    if (req_sz > rsv_schp->bufflen)
        return -ENOMEM;

    sfp->mmap_called = 1;
    vma->vm_flags |= VMA_DONT_EXPAND | VMA_DONT_DUMP;
    vma->private_data = sfp;
    vma->vm_ops = &sg_mmap_vm_ops;
    return 0;
}

const file_operations sg_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = sg_read,
    .write = sg_write,
    .poll = sg_poll,
    .unlocked_ioctl = sg_ioctl,
    .compat_ioctl = sg_ioctl,
    .mmap = sg_mmap,
    .open = sg_open,
    .release = sg_release,
    .fasync = sg_fasync,
};

// Attach and detach -------------------------------------------------------------

sg_node* sg_alloc(gendisk* disk, scsi_device* scsidp)
{
    request_queue* q = scsidp->request_queue;
    sg_node* sdp = static_cast<sg_node*>(kzalloc(sizeof(*sdp), GFP_KERNEL));
    if (!sdp) {
        sdev_printk(KERN_WARNING, scsidp, "kmalloc Sg_device failure\n");
        return static_cast<sg_node*>(ERR_PTR(-ENOMEM));
    }

    unsigned long iflags;
    write_lock_irqsave(&sg_index_lock, iflags);
    // The index doubles as the minor number, hence the upper limit. The allocation happens under
    // the lock and therefore may not sleep.
    int k = idr_alloc(&sg_index_idr, sdp, 0, SG_MAX_DEVS, GFP_ATOMIC);
    write_unlock_irqrestore(&sg_index_lock, iflags);
    if (k < 0) {
        int error = k;
        if (k == -ENOSPC) {
            sdev_printk(KERN_WARNING, scsidp, "Unable to attach sg device type=%d, minor number exceeds %d\n",
                        scsidp->type, SG_MAX_DEVS - 1);
            // Having no free minor is reported as a missing device rather than as lack of space.
            error = -ENODEV;
        } else {
            printk(KERN_WARNING "idr allocation Sg_device failure: %d\n", k);
        }
        kfree(sdp);
        return static_cast<sg_node*>(ERR_PTR(error));
    }

    snprintf(disk->disk_name, sizeof(disk->disk_name), "sg%d", k);
    disk->first_minor = k;
    sdp->disk = disk;
    sdp->lun = scsidp;
    INIT_LIST_HEAD(&sdp->handles);
    init_waitqueue_head(&sdp->excl_wait);
    sdp->table_size = queue_max_segments(q);
    sdp->index = k;
    kref_init(&sdp->refs);
    return sdp;
}

int sg_add(device* cl_dev, class_interface*)
{
    // Makes the node, the character device and the sysfs entries for one logical unit. Failing to
    // make the "generic" link is only logged, as the device works without it; a failure before
    // that undoes everything.
    scsi_device* scsidp = to_scsi_device(cl_dev->parent);
    int error;

    gendisk* disk = alloc_disk(1);
    if (!disk) {
        printk(KERN_WARNING "alloc_disk failed\n");
        return -ENOMEM;
    }
    disk->major = SG_MAJOR;

    cdev* cd = cdev_alloc();
    if (!cd) {
        printk(KERN_WARNING "cdev_alloc failed\n");
        put_disk(disk);
        return -ENOMEM;
    }
    cd->cdev_owner = THIS_MODULE;
    cd->cdev_ops = &sg_fops;

    sg_node* sdp = sg_alloc(disk, scsidp);
    if (IS_ERR(sdp)) {
        printk(KERN_WARNING "sg_alloc failed\n");
        error = PTR_ERR(sdp);
        goto out;
    }

    error = cdev_add(cd, MKDEV(SG_MAJOR, sdp->index), 1);
    if (error)
        goto cdev_add_err;

    sdp->cdev = cd;
    if (sg_sysfs_valid) {
        device* sg_class_member = device_create(sg_sysfs_class, cl_dev->parent, MKDEV(SG_MAJOR, sdp->index), sdp,
                                                "%s", disk->disk_name);
        if (IS_ERR(sg_class_member)) {
            printk(KERN_ERR "%s: device_create failed\n", __func__);
            error = PTR_ERR(sg_class_member);
            goto cdev_add_err;
        }
        error = sysfs_create_link(&scsidp->sdev_gendev.kobj, &sg_class_member->kobj, "generic");
        if (error)
            printk(KERN_ERR "%s: unable to make symlink 'generic' back to sg%d\n", __func__, sdp->index);
    } else {
        printk(KERN_WARNING "%s: sg_sys Invalid\n", __func__);
    }

    sdev_printk(KERN_NOTICE, scsidp, "Attached scsi generic sg%d type %d\n", sdp->index, scsidp->type);
    dev_set_drvdata(cl_dev, sdp);
    return 0;

// Takes the node apart by hand and not through sg_put_dev, whose release would also drop the disk
// that is dropped again under out.
cdev_add_err : {
    unsigned long iflags;
    write_lock_irqsave(&sg_index_lock, iflags);
    idr_remove(&sg_index_idr, sdp->index);
    write_unlock_irqrestore(&sg_index_lock, iflags);
    kfree(sdp);
}
out:
    put_disk(disk);
    cdev_del(cd);
    return error;
}

// Detaches the node while files may still be open on it. New opens are refused, sleepers are
// woken, and the node itself lives on until the last handle has gone.
void sg_remove(device* cl_dev, class_interface*)
{
    scsi_device* scsidp = to_scsi_device(cl_dev->parent);
    sg_node* sdp = static_cast<sg_node*>(dev_get_drvdata(cl_dev));
    if (!sdp || sdp->detached)
        return;

    unsigned long iflags;
    write_lock_irqsave(&sg_index_lock, iflags);
    // Set under the write lock, so sg_get_dev either took its reference before this or sees the
    // flag. It has to precede the wake-ups, or readers would find their condition unchanged and
    // sleep again.
    sdp->detached = 1;
    for (sg_handle* sfp : list_entries(&sdp->handles, &sg_handle::siblings)) {
        wake_up_interruptible(&sfp->read_wait);
        kill_fasync(&sfp->async_queue, SIGPOLL, POLL_HUP);
    }
    wake_up_interruptible(&sdp->excl_wait);
    write_unlock_irqrestore(&sg_index_lock, iflags);

    sysfs_remove_link(&scsidp->sdev_gendev.kobj, "generic");
    device_destroy(sg_sysfs_class, MKDEV(SG_MAJOR, sdp->index));
    cdev_del(sdp->cdev);
    sdp->cdev = nullptr;
    dev_set_drvdata(cl_dev, nullptr);
    // Drops the reference from sg_alloc. The node may be freed here, so this has to be the last
    // use of sdp.
    sg_put_dev(sdp);
}

class_interface sg_interface = {
    .add_dev = sg_add,
    .remove_dev = sg_remove,
};

// Registering the interface can call sg_add at once for units already present, so the minor range,
// the class and sg_sysfs_valid have to be ready before it. A failure undoes the earlier steps in
// reverse.
int __init init_sg(void)
{
    if (scatter_elem_sz < (int)PAGE_SIZE) {
        scatter_elem_sz = PAGE_SIZE;
        scatter_elem_sz_prev = scatter_elem_sz;
    }
    if (def_reserved_size >= 0)
        sg_big_buff = def_reserved_size;
    else
        def_reserved_size = sg_big_buff;

    int rc = register_chrdev_region(MKDEV(SG_MAJOR, 0), SG_MAX_DEVS, "sg");
    if (rc)
        return rc;
    sg_sysfs_class = class_create(THIS_MODULE, "scsi_generic");
    if (IS_ERR(sg_sysfs_class)) {
        rc = PTR_ERR(sg_sysfs_class);
        goto err_out;
    }
    sg_sysfs_valid = true;
    rc = scsi_register_interface(&sg_interface);
    if (rc == 0) {
        sg_proc_init();
        return 0;
    }
    class_destroy(sg_sysfs_class);
    sg_sysfs_valid = false;
err_out:
    unregister_chrdev_region(MKDEV(SG_MAJOR, 0), SG_MAX_DEVS);
    return rc;
}

// The interface goes first, so that sg_remove still finds the class and the minor numbers it uses;
// the index is destroyed when nothing adds to it any more.
void __exit exit_sg(void)
{
    sg_proc_cleanup();
    scsi_unregister_interface(&sg_interface);
    class_destroy(sg_sysfs_class);
    sg_sysfs_valid = false;
    unregister_chrdev_region(MKDEV(SG_MAJOR, 0), SG_MAX_DEVS);
    idr_destroy(&sg_index_idr);
}

}  // namespace

extern "C" {

// Takes neither lock nor reference. The caller has to hold sg_index_lock for as long as it uses
// the pointer, or take a reference under it, as sg_get_dev does.
sg_node* sg_lookup_dev(int dev) { return static_cast<sg_node*>(idr_find(&sg_index_idr, dev)); }

// The highest index in use plus one.
int sg_last_dev(void)
{
    // With indexes 0 and 5 in use the answer is 6; with none it is 0. It is a bound for loops, not
    // a count of devices, since there may be gaps.
    int k = -1;
    sg_node* sdp;
    int id;
    idr_for_each_entry(&sg_index_idr, sdp, id)
        k = id;
    return k + 1;
}

// May free the node, so the caller must not use sdp afterwards unless it holds another reference.
void sg_put_dev(sg_node* sdp) { kref_put(&sdp->refs, sg_node_release); }

// Checks an sg_io_hdr, copies its CDB and submits the command. Each failure before sg_common_write
// removes the slot here, which is enough because nothing is attached to it yet. On success the
// return value is count, and o_srp, if given, receives the slot.
ssize_t sg_new_write(sg_handle* sfp, file* f, const char* buf, size_t count, int read_only, int sg_io_owned,
                     sg_slot** o_srp)
{
    if (count < sizeof(sg_io_hdr))
        return -EINVAL;
    if (!access_ok(VERIFY_READ, buf, count))
        return -EFAULT;

    // Using this header once turns queueing on for the handle, so later commands, legacy ones
    // included, may be sent while others are outstanding.
    sfp->cmd_queue = 1;
    sg_slot* srp = sg_add_request(sfp);
    if (!srp)
        return -EDOM;
    // Set before submission, so that a completed slot owned by the caller is never handed to
    // read(), which skips such slots.
    srp->sg_io_owned = sg_io_owned;
    sg_io_hdr* hp = &srp->header;
    if (__copy_from_user(hp, buf, sizeof(sg_io_hdr))) {
        sg_remove_request(sfp, srp);
        return -EFAULT;
    }
    if (hp->interface_id != 'S') {
        sg_remove_request(sfp, srp);
        return -ENOSYS;
    }
    // The sense buffer, like the data (sg_start_req), must lie in user
    // space; the command is copied in below.
    if (hp->mx_sb_len && !access_ok(VERIFY_WRITE, hp->sbp, hp->mx_sb_len)) {
        sg_remove_request(sfp, srp);
        return -EFAULT;
    }
    // Only the five directions the header defines.
    if (hp->dxfer_direction < SG_DXFER_UNKNOWN || hp->dxfer_direction > SG_DXFER_NONE) {
        sg_remove_request(sfp, srp);
        return -EINVAL;
    }
    if (hp->flags & SG_FLAG_MMAP_IO) {
        // The data of such a command lives in the reserve that the program has mapped, so it must
        // fit there, can't be direct I/O as well, and has to wait until no other slot uses the
        // reserve.
        if (hp->dxfer_len > sfp->reserve.bufflen) {
            sg_remove_request(sfp, srp);
            return -ENOMEM;
        }
        if (hp->flags & SG_FLAG_DIRECT_IO) {
            sg_remove_request(sfp, srp);
            return -EINVAL;
        }
        if (sg_res_in_use(sfp)) {
            sg_remove_request(sfp, srp);
            return -EBUSY;
        }
    }
    int ul_timeout = msecs_to_jiffies(hp->timeout);
    int timeout = ul_timeout < 0 || ul_timeout > 0x7fffffff ? 0x7fffffff : ul_timeout;
    if (!hp->cmdp || hp->cmd_len < 6 || hp->cmd_len > SG_MAX_CDB_SIZE) {
        sg_remove_request(sfp, srp);
        return -EMSGSIZE;
    }
    unsigned char cmnd[SG_MAX_CDB_SIZE];
    // cmdp is a separate pointer that the access_ok on buf says nothing about, so the checking
    // copy is used.
    if (copy_from_user(cmnd, hp->cmdp, hp->cmd_len)) {
        sg_remove_request(sfp, srp);
        return -EFAULT;
    }
    // The filter looks at the kernel's copy, which is also what gets sent, so a program that
    // changes its buffer meanwhile changes nothing.
    if (read_only && !sg_allow_access(f, cmnd)) {
        sg_remove_request(sfp, srp);
        return -EPERM;
    }
    int k = sg_common_write(sfp, srp, cmnd, timeout, sg_raw_pages_ok(f));
    // The slot has already been finished by sg_common_write and must not be removed a second time.
    if (k < 0)
        return k;
    if (o_srp)
        *o_srp = srp;
    return count;
}

// Copies out the sense data and then the header, and lets sg_finish_rem_req bring back the data.
// The slot is finished on every path, even if the buffer was too small, so a failed read uses up
// the reply.
int sg_new_read(sg_handle* sfp, char* buf, size_t count, sg_slot* srp)
{
    sg_io_hdr* hp = &srp->header;
    int err = 0;

    if (count < sizeof(sg_io_hdr)) {
        err = -EINVAL;
        goto err_out;
    }
    hp->sb_len_wr = 0;
    if (hp->mx_sb_len > 0 && hp->sbp) {
        if ((hp->masked_status & CHECK_CONDITION) || (hp->driver_status & DRIVER_SENSE)) {
            int sb_len = SCSI_SENSE_BUFFERSIZE;
            sb_len = min_t(int, hp->mx_sb_len, sb_len);
            // Byte 7 of the sense data gives the number of bytes after the first 8. With 10 there
            // the length is 18, and a caller offering 16 gets 16; sb_len_wr reports what was
            // really copied.
            int len = 8 + (int)srp->sense[7];
            len = min_t(int, len, sb_len);
            if (copy_to_user(hp->sbp, srp->sense, len)) {
                err = -EFAULT;
                goto err_out;
            }
            hp->sb_len_wr = len;
        }
    }
    if (hp->masked_status || hp->host_status || hp->driver_status)
        hp->info |= SG_INFO_CHECK;
    if (copy_to_user(buf, hp, sizeof(sg_io_hdr))) {
        err = -EFAULT;
        goto err_out;
    }
err_out : {
    // Success arrives here too. Unmapping the user data can fail on its own, and that error is
    // returned only if no earlier one is pending.
    int err2 = sg_finish_rem_req(srp);
    if (err)
        return err;
    if (err2)
        return err2;
    (void)sfp;
    return count;
}
}

}  // extern "C"

// All three can be changed while the driver runs. This one takes effect at the next buffer that is
// built, def_reserved_size at the next open, and allow_dio at the next command.
module_param_named(scatter_elem_sz, scatter_elem_sz, int, 0644);
module_param_named(def_reserved_size, def_reserved_size, int, 0644);
module_param_named(allow_dio, sg_allow_dio, int, 0644);

device_initcall(init_sg);
module_exit(exit_sg);
