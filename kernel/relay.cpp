// Relay channels.  Each CPU writes records into its own ring of sub-buffers
// without locks; readers take whole sub-buffers through the buffer's file.
// Writers may run in any context, even inside the scheduler, so they never
// wake a reader themselves: a timer does it one jiffy later.
#include <drelm/relay.h>

#include <drelm/bug.h>
#include <drelm/dcache.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/mutex.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/smp.h>
#include <drelm/splice.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/vmalloc.h>

namespace {

// Keeps a channel as a set of buffers, each a page-backed ring split into equal sub-buffers with
// counts of how many were produced and consumed. Writers advance through relay_switch_subbuf,
// which records the unused tail of the old sub-buffer as padding. Read and splice compare the two
// counts to find data, skip that padding and report progress through relay_subbufs_consumed. Each
// buffer holds a reference on its channel, and open files and pipe pages hold references on the
// buffer, so memory outlives relay_close while someone still uses it. The mutex guards the channel
// list and the opening, closing and late file setup.
LIST_HEAD(relay_channels);
DEFINE_MUTEX(relay_channels_mutex);

constexpr size_t max_subbufs = 0x3fffffff;

// ---- default callbacks ---------------------------------------------------

int subbuf_start_default_callback(rchan_buf* buf, void*, void*, size_t)
{
    // Returning 0 refuses the switch, so by default a full ring drops new records and keeps the
    // unread ones. A callback that returns 1 regardless gives an overwriting ring.
    return relay_buf_full(buf) ? 0 : 1;
}

void buf_mapped_default_callback(rchan_buf*, file*) {}
void buf_unmapped_default_callback(rchan_buf*, file*) {}

// relay_open_buf takes a null dentry as failure, so a channel opened with a base filename needs
// its own create_buf_file.
dentry* create_buf_file_default_callback(const char*, dentry*, umode_t, rchan_buf*, int*)
{
    return nullptr;
}

int remove_buf_file_default_callback(dentry*) { return -EINVAL; }

constinit rchan_callbacks default_channel_callbacks = {
    .subbuf_start = subbuf_start_default_callback,
    .buf_mapped = buf_mapped_default_callback,
    .buf_unmapped = buf_unmapped_default_callback,
    .create_buf_file = create_buf_file_default_callback,
    .remove_buf_file = remove_buf_file_default_callback,
};

// Fills gaps in the caller's own table and keeps a pointer to it, so that table must be writable
// and outlive the channel.
void setup_callbacks(rchan* chan, rchan_callbacks* cb)
{
    if (!cb) {
        chan->cb = &default_channel_callbacks;
        return;
    }
    if (!cb->subbuf_start)
        cb->subbuf_start = subbuf_start_default_callback;
    if (!cb->buf_mapped)
        cb->buf_mapped = buf_mapped_default_callback;
    if (!cb->buf_unmapped)
        cb->buf_unmapped = buf_unmapped_default_callback;
    if (!cb->create_buf_file)
        cb->create_buf_file = create_buf_file_default_callback;
    if (!cb->remove_buf_file)
        cb->remove_buf_file = remove_buf_file_default_callback;
    chan->cb = cb;
}

// ---- buffer memory ---------------------------------------------------------

void free_page_array(page** array, size_t bytes)
{
    // The size picks the allocator, so it must be the same size that alloc_page_array was given.
    // With 4096-byte pages and 8-byte pointers, arrays for more than 512 pages come from vmalloc.
    if (bytes > PAGE_SIZE)
        vfree(array);
    else
        kfree(array);
}

page** alloc_page_array(size_t bytes)
{
    if (bytes > PAGE_SIZE)
        return (page**)vzalloc(bytes);
    return (page**)kzalloc(bytes, GFP_KERNEL);
}

void* relay_alloc_buf(rchan_buf* buf, size_t* size)
{
    *size = PAGE_ALIGN(*size);
    unsigned int n_pages = (unsigned int)(*size >> PAGE_SHIFT);
    size_t array_bytes = n_pages * sizeof(page*);
    buf->page_array = alloc_page_array(array_bytes);
    if (!buf->page_array)
        return nullptr;
    unsigned int i;
    for (i = 0; i < n_pages; i++) {
        buf->page_array[i] = alloc_page(GFP_KERNEL);
        if (!buf->page_array[i])
            break;
        // Lets the splice callbacks, which are handed just a page, find the buffer it belongs to.
        set_page_private(buf->page_array[i], (unsigned long)buf);
    }
    if (i == n_pages) {
        void* mem = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
        if (mem) {
            // The pages come unzeroed and can be mapped by user space, so old kernel memory must
            // not remain in them.
            memset(mem, 0, *size);
            buf->page_count = n_pages;
            return mem;
        }
    }
    // i counts the pages obtained. If the loop stopped at page 5, pages 4 down to 0 are freed; if
    // vmap failed, all of them are.
    while (i--)
        __free_page(buf->page_array[i]);
    free_page_array(buf->page_array, array_bytes);
    buf->page_array = nullptr;
    return nullptr;
}

void relay_destroy_channel(struct kref* kref)
{
    kfree(container_of(kref, rchan, kref));
}

// The bound on n_subbufs is tested before the padding table's size is multiplied out. The table is
// left unfilled here, and __relay_reset clears it before use.
rchan_buf* relay_create_buf(rchan* chan)
{
    if (chan->n_subbufs > max_subbufs)
        return nullptr;
    rchan_buf* buf = (rchan_buf*)kzalloc(sizeof(rchan_buf), GFP_KERNEL);
    if (!buf)
        return nullptr;
    buf->padding = (size_t*)kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL);
    if (!buf->padding) {
        kfree(buf);
        return nullptr;
    }
    buf->start = relay_alloc_buf(buf, &chan->alloc_size);
    if (!buf->start) {
        kfree(buf->padding);
        kfree(buf);
        return nullptr;
    }
    buf->chan = chan;
    kref_get(&buf->chan->kref);
    return buf;
}

void relay_destroy_buf(rchan_buf* buf)
{
    rchan* chan = buf->chan;
    if (buf->start) {
        vunmap(buf->start);
        for (unsigned int i = 0; i < buf->page_count; i++)
            __free_page(buf->page_array[i]);
        free_page_array(buf->page_array, buf->page_count * sizeof(page*));
    }
    // Empties the slot so that the loops over chan->buf no longer find the buffer.
    chan->buf[buf->cpu] = nullptr;
    kfree(buf->padding);
    kfree(buf);
    // Last, because this may free the channel, which the lines above still use.
    kref_put(&chan->kref, relay_destroy_channel);
}

// The last reference of a buffer: its file is gone or was never made.
void relay_remove_buf(struct kref* kref)
{
    rchan_buf* buf = container_of(kref, rchan_buf, kref);
    buf->chan->cb->remove_buf_file(buf->dentry);
    relay_destroy_buf(buf);
}

void wakeup_readers(unsigned long data)
{
    rchan_buf* buf = (rchan_buf*)data;
    wake_up_interruptible(&buf->read_wait);
}

// With init true it also builds the wait queue, the reference count and the timer, so it must run
// once that way before relay_close_buf may be used on the buffer. Otherwise it stops a pending
// wake-up before clearing the counters. Nothing here holds off writers or readers: the caller must
// see to it that the channel is quiet.
void __relay_reset(rchan_buf* buf, bool init)
{
    if (init) {
        init_waitqueue_head(&buf->read_wait);
        kref_init(&buf->kref);
        setup_timer(&buf->timer, wakeup_readers, (unsigned long)buf);
    } else {
        del_timer_sync(&buf->timer);
    }
    buf->subbufs_produced = 0;
    buf->subbufs_consumed = 0;
    buf->bytes_consumed = 0;
    buf->finalized = 0;
    buf->data = buf->start;
    buf->offset = 0;
    for (size_t i = 0; i < buf->chan->n_subbufs; i++)
        buf->padding[i] = 0;
    // Announces the first sub-buffer with a null predecessor. The answer is ignored because there
    // is nothing yet to overwrite.
    buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

dentry* relay_create_buf_file(rchan* chan, rchan_buf* buf, unsigned int cpu, int* is_global)
{
    char tmpname[256] = {};
    snprintf(tmpname, 255, "%s%d", chan->base_filename, cpu);
    return chan->cb->create_buf_file(tmpname, chan->parent, S_IRUSR, buf, is_global);
}

rchan_buf* relay_open_buf(rchan* chan, unsigned int cpu)
{
    // Once a shared buffer exists, later CPUs get the same pointer with no extra reference. That
    // is why the closing paths close slot 0 once and stop.
    if (chan->is_global)
        return chan->buf[0];
    rchan_buf* buf = relay_create_buf(chan);
    if (!buf)
        return nullptr;
    // Set before the file exists, so that a failed creation clears this
    // CPU's slot and not buffer 0's.
    buf->cpu = cpu;
    if (chan->has_base_filename) {
        dentry* d = relay_create_buf_file(chan, buf, cpu, &chan->is_global);
        if (!d) {
            // Destroyed directly: the reference count is not set up until __relay_reset, and there
            // is no file for remove_buf_file to remove.
            relay_destroy_buf(buf);
            return nullptr;
        }
        buf->dentry = d;
    }
    __relay_reset(buf, true);
    if (chan->is_global) {
        chan->buf[0] = buf;
        buf->cpu = 0;
    }
    return buf;
}

void relay_close_buf(rchan_buf* buf)
{
    // From here on relay_file_poll returns POLLERR. Readers that still have the file open keep the
    // buffer through their own reference.
    buf->finalized = 1;
    del_timer_sync(&buf->timer);
    kref_put(&buf->kref, relay_remove_buf);
}

struct relay_file_attach {
    rchan_buf* buf;
    dentry* d;
};

// Runs on the CPU that writes the buffer, so relay_switch_subbuf there cannot add to early_bytes
// between the two assignments. Three full 4096-byte sub-buffers written before the file existed
// give it a starting size of 12288.
void __relay_set_buf_dentry(void* info)
{
    relay_file_attach* p = (relay_file_attach*)info;
    p->buf->dentry = p->d;
    p->buf->dentry->d_inode->i_size = p->buf->early_bytes;
}

// ---- reading -------------------------------------------------------------

// Counts n bytes as read from the sub-buffer holding read_pos.
void relay_file_read_consume(rchan_buf* buf, size_t read_pos, size_t n)
{
    rchan* chan = buf->chan;
    size_t subbuf_size = chan->subbuf_size;
    size_t n_subbufs = chan->n_subbufs;
    // Nothing is unread: the reader stands exactly where the writer does.
    if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
        return;
    // These bytes do not fit in the current sub-buffer, so the reader has moved past it. It is
    // counted as consumed and the byte count starts afresh.
    if (buf->bytes_consumed + n > subbuf_size) {
        relay_subbufs_consumed(chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += n;
    // Position 0 means that no position is stored, so the consumed count names the sub-buffer.
    size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
    if (read_subbuf >= n_subbufs)
        return;
    // Data plus padding fill the sub-buffer, so it is finished. With a size of 4096 and a padding
    // of 96, that happens at 4000 bytes.
    if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
        // The writer has filled this sub-buffer but not switched away yet. It is not counted as
        // produced, so it cannot be counted as consumed either.
        if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
            return;
        relay_subbufs_consumed(chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
}

// Consuming 0 bytes first settles a sub-buffer that was read to its end earlier, so the counts
// compared below are up to date.
bool relay_file_read_avail(rchan_buf* buf, size_t read_pos)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    relay_file_read_consume(buf, read_pos, 0);
    size_t produced = buf->subbufs_produced;
    size_t consumed = buf->subbufs_consumed;
    // An offset past the end is the mark of a refused switch. The writer has not entered the
    // oldest sub-buffer, so this must be tested before the overrun case, which would skip unread
    // data.
    if (buf->offset > subbuf_size)
        return produced != consumed;
    if (produced - consumed >= n_subbufs) {
        // Overrun: skip to the oldest sub-buffer the writer left intact.
        consumed = produced - n_subbufs + 1;
        // With 4 sub-buffers, 10 produced and 3 consumed, the reader jumps to 7. Numbers 7, 8 and
        // 9 are whole, and the writer is filling the slot that held 6.
        buf->subbufs_consumed = consumed;
        buf->bytes_consumed = 0;
    }
    size_t write_pos = (produced % n_subbufs) * subbuf_size + buf->offset;
    size_t read_at = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    // The writer has wrapped round to a lower address than the reader, so its position is moved
    // one ring ahead for the comparison.
    if (read_at > write_pos)
        write_pos += subbuf_size * n_subbufs;
    // Equal positions mean either an empty or a full ring. With 4 sub-buffers of 4096, 5 produced,
    // 2 consumed and an offset of 4096, both positions are 8192 and the whole ring is unread.
    if (read_at == write_pos)
        return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
    return true;
}

size_t relay_file_read_start_pos(size_t read_pos, rchan_buf* buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    // The file position is only ever one we stored, but a ring resized
    // under it must not index past the padding table.
    if (read_pos >= subbuf_size * n_subbufs)
        read_pos = 0;
    if (!read_pos)
        read_pos = (buf->subbufs_consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    size_t read_subbuf = read_pos / subbuf_size;
    // A position inside the padding has no data left, so reading goes on at the next sub-buffer.
    // With a size of 4096 and a padding of 96, position 4000 becomes 4096; after the last
    // sub-buffer it wraps to 0.
    if (read_pos % subbuf_size + buf->padding[read_subbuf] >= subbuf_size)
        read_pos = ((read_subbuf + 1) % n_subbufs) * subbuf_size;
    return read_pos;
}

size_t relay_file_read_subbuf_avail(size_t read_pos, rchan_buf* buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t write_subbuf = ((char*)buf->data - (char*)buf->start) / subbuf_size;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t read_offset = read_pos % subbuf_size;
    size_t used = read_offset + buf->padding[read_subbuf];
    if (read_subbuf == write_subbuf) {
        // The offset can be one past the size after a refused switch, so it is capped before it
        // serves as a count of written bytes.
        size_t written = min(buf->offset, subbuf_size);
        return used < written ? written - used : 0;
    }
    return used < subbuf_size ? subbuf_size - used : 0;
}

// Skips the padding when the data of a sub-buffer is used up. The end of the ring becomes 0, which
// relay_file_read_start_pos takes as a request to work out the position from the counters.
size_t relay_file_read_end_pos(rchan_buf* buf, size_t read_pos, size_t count)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t end_pos;
    if (read_pos % subbuf_size + count + buf->padding[read_subbuf] >= subbuf_size)
        end_pos = (read_subbuf + 1) * subbuf_size;
    else
        end_pos = read_pos + count;
    if (end_pos >= subbuf_size * n_subbufs)
        end_pos = 0;
    return end_pos;
}

int relay_file_open(inode* ino, file* filp)
{
    rchan_buf* buf = (rchan_buf*)ino->i_private;
    if (!buf)
        return -ENODEV;
    // Keeps the buffer alive until relay_file_release, even if the channel is closed meanwhile.
    kref_get(&buf->kref);
    filp->f_private = buf;
    return nonseekable_open(ino, filp);
}

int relay_file_release(inode*, file* filp)
{
    rchan_buf* buf = (rchan_buf*)filp->f_private;
    kref_put(&buf->kref, relay_remove_buf);
    return 0;
}

ssize_t relay_file_read(file* filp, char* buffer, size_t count, loff_t* ppos)
{
    rchan_buf* buf = (rchan_buf*)filp->f_private;
    if (!count)
        return 0;
    inode* ino = file_inode(filp);
    // Serialises readers of the same file, as the consumed counters have no lock of their own.
    mutex_guard guard(&ino->i_mutex);
    size_t written = 0;
    size_t copied;
    do {
        size_t pos = (size_t)*ppos;
        if (!relay_file_read_avail(buf, pos))
            break;
        size_t read_start = relay_file_read_start_pos(pos, buf);
        size_t avail = relay_file_read_subbuf_avail(read_start, buf);
        if (!avail)
            break;
        // Each pass copies from one sub-buffer at most, so the padding between two of them never
        // reaches the user.
        copied = min(count, avail);
        if (copy_to_user(buffer, (char*)buf->start + read_start, copied))
            break;
        buffer += copied;
        written += copied;
        count -= copied;
        relay_file_read_consume(buf, read_start, copied);
        *ppos = relay_file_read_end_pos(buf, read_start, copied);
    } while (count && copied);
    return written;
}

unsigned int relay_file_poll(file* filp, poll_table* wait)
{
    rchan_buf* buf = (rchan_buf*)filp->f_private;
    if (buf->finalized)
        return POLLERR;
    unsigned int mask = 0;
    if (filp->f_mode & FMODE_READ) {
        poll_wait(filp, &buf->read_wait, wait);
        // Counts whole sub-buffers. Data in one still being filled does not make the file readable
        // here, though relay_file_read would return it.
        if (buf->subbufs_produced != buf->subbufs_consumed)
            mask |= POLLIN | POLLRDNORM;
    }
    return mask;
}

// ---- mapping -------------------------------------------------------------

void relay_file_mmap_close(vm_area_struct* vma)
{
    rchan_buf* buf = (rchan_buf*)vma->private_data;
    buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

int relay_buf_fault(vm_area_struct* vma, vm_fault* vmf)
{
    rchan_buf* buf = (rchan_buf*)vma->private_data;
    if (!buf)
        return FAULT_RES_OOM;
    if (vmf->pgoff >= buf->page_count)
        return FAULT_RES_SIGBUS;
    page* pg = buf->page_array[vmf->pgoff];
    if (!pg)
        return FAULT_RES_SIGBUS;
    // The mapping needs its own page reference, which is dropped when the page is unmapped.
    get_page(pg);
    vmf->page = pg;
    return 0;
}

constinit const vm_operations_struct relay_file_mmap_ops = {
    .close = relay_file_mmap_close,
    .fault = relay_buf_fault,
};

int relay_file_mmap(file* filp, vm_area_struct* vma)
{
    rchan_buf* buf = (rchan_buf*)filp->f_private;
    if (!buf)
        return -EBADF;
    // The whole ring must be mapped, rounded up to pages. With 4096-byte pages, 3 sub-buffers of
    // 3000 bytes need a mapping of 12288, not 9000.
    if (vma->end - vma->start != buf->chan->alloc_size)
        return -EINVAL;
    vma->vm_ops = &relay_file_mmap_ops;
    // Keeps mremap from growing the area past the buffer's pages.
    vma->vm_flags |= VMA_DONT_EXPAND;
    vma->private_data = buf;
    buf->chan->cb->buf_mapped(buf, filp);
    return 0;
}

// ---- splicing --------------------------------------------------------------

void relay_consume_bytes(rchan_buf* rbuf, size_t bytes_consumed)
{
    // Reaching the sub-buffer size hands one sub-buffer back to the writer and keeps the
    // remainder: 3000 bytes and then 1096 of 4096 leave 0.
    rbuf->bytes_consumed += bytes_consumed;
    if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
        relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
        rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
    }
}

// A pipe buffer holds its page and the relay buffer, so a channel closed
// while its pages sit in a pipe is freed only when the pipe lets go.
void relay_pipe_buf_release(pipe_inode_info*, pipe_buffer* buf)
{
    rchan_buf* rbuf = (rchan_buf*)page_private(buf->page);
    // private_ includes the padding for the last piece of a sub-buffer, so the sub-buffer is
    // completed only when the pipe has finished with its pages.
    relay_consume_bytes(rbuf, buf->private_);
    put_page(buf->page);
    kref_put(&rbuf->kref, relay_remove_buf);
}

void relay_pipe_buf_get(pipe_inode_info*, pipe_buffer* buf)
{
    rchan_buf* rbuf = (rchan_buf*)page_private(buf->page);
    get_page(buf->page);
    kref_get(&rbuf->kref);
}

// A nonzero result refuses the steal. The page stays part of the ring and will be written again,
// so no one else may take it over.
int relay_pipe_buf_steal(pipe_inode_info*, pipe_buffer*) { return 1; }

constinit const pipe_buf_operations relay_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = relay_pipe_buf_release,
    .steal = relay_pipe_buf_steal,
    .get = relay_pipe_buf_get,
};

// Drops the references of pages that did not get into the pipe. Nothing is counted as consumed, so
// their data can still be read.
void relay_page_release(splice_pipe_desc* spd, unsigned int i)
{
    rchan_buf* rbuf = (rchan_buf*)page_private(spd->pages[i]);
    put_page(spd->pages[i]);
    kref_put(&rbuf->kref, relay_remove_buf);
}

// Hands over pages from one sub-buffer at most. The return value includes the padding once the
// data is finished, as that is how far the file position must move; nonpad_ret receives the bytes
// that really went into the pipe.
ssize_t subbuf_splice_actor(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags,
                            int* nonpad_ret)
{
    rchan_buf* rbuf = (rchan_buf*)in->f_private;
    size_t subbuf_size = rbuf->chan->subbuf_size;
    size_t ring_size = subbuf_size * rbuf->chan->n_subbufs;
    if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
        return 0;
    stack_spd s(flags, &relay_pipe_buf_ops);
    s.spd.spd_release = relay_page_release;
    if (splice_grow_spd(pipe, &s.spd))
        return -ENOMEM;

    // Positions beyond the sub-buffers (the page rounding of the ring)
    // hold no data and have no padding entry.
    size_t read_start = (size_t)((u64)*ppos % ring_size);
    size_t read_subbuf = read_start / subbuf_size;
    size_t padding = rbuf->padding[read_subbuf];
    // For sub-buffer 1 with a size of 4096 and a padding of 96, the data ends at 8096.
    size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
    // A position in the padding (a sub-buffer flushed empty, say) has
    // nothing to hand over: move on to the next sub-buffer, consuming the
    // padding as a pipe buffer's release would have.
    if (read_start >= nonpad_end) {
        size_t skipped = (read_subbuf + 1) * subbuf_size - read_start;
        relay_consume_bytes(rbuf, skipped);
        return (ssize_t)skipped;
    }
    unsigned int subbuf_pages = rbuf->page_count;
    unsigned int pidx = (unsigned int)(read_start / PAGE_SIZE) % subbuf_pages;
    unsigned int poff = read_start & ~PAGE_MASK;
    unsigned int nr_pages = min(subbuf_pages, s.spd.nr_pages_max);
    // Stops at the end of this sub-buffer; the caller comes back for the next one.
    len = min(len, subbuf_size - read_start % subbuf_size);

    size_t total_len = 0;
    for (; (unsigned int)s.spd.nr_pages < nr_pages; s.spd.nr_pages++) {
        if (!len)
            break;
        size_t cur_pos = read_start + total_len;
        size_t this_len = min(len, (size_t)(PAGE_SIZE - poff));
        size_t this_end = cur_pos + this_len;
        size_t priv = this_len;
        bool last = this_end >= nonpad_end;
        if (last) {
            // The piece is cut where the data ends, but its private value also carries the
            // padding, so that releasing it accounts for the whole sub-buffer.
            this_len = nonpad_end - cur_pos;
            priv = this_len + padding;
        }
        page* pg = rbuf->page_array[pidx];
        // Each page in the descriptor holds one reference on itself and one on the buffer.
        // relay_pipe_buf_release or relay_page_release gives both back.
        get_page(pg);
        kref_get(&rbuf->kref);
        s.spd.pages[s.spd.nr_pages] = pg;
        s.spd.partial[s.spd.nr_pages] = {poff, (unsigned int)this_len, priv};
        len -= min(len, this_len);
        total_len += this_len;
        poff = 0;
        pidx = (pidx + 1) % subbuf_pages;
        if (last) {
            s.spd.nr_pages++;
            break;
        }
    }
    if (!s.spd.nr_pages)
        return 0;
    ssize_t ret = splice_to_pipe(pipe, &s.spd);
    *nonpad_ret = (int)ret;
    // The pipe took less than was offered, so data remains before the padding and the position
    // must not skip it.
    if (ret < 0 || (size_t)ret < total_len)
        return ret;
    if (read_start + ret == nonpad_end)
        ret += padding;
    return ret;
}

ssize_t relay_file_splice_read(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags)
{
    ssize_t spliced = 0;
    ssize_t ret = 0;
    // Goes on until some data has moved. A sub-buffer that is all padding advances the position
    // but leaves spliced at 0, so the next one is tried.
    while (len && !spliced) {
        int nonpad_ret = 0;
        ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
        if (ret < 0)
            break;
        if (!ret) {
            if (flags & SPLICE_F_NONBLOCK)
                ret = -EAGAIN;
            break;
        }
        *ppos += ret;
        // Padding can make ret larger than len, and the unsigned subtraction would wrap.
        if ((size_t)ret > len)
            len = 0;
        else
            len -= ret;
        spliced += nonpad_ret;
        nonpad_ret = 0;
    }
    return spliced ? spliced : ret;
}

int relay_init() { return 0; }
early_initcall(relay_init);

}  // namespace

extern "C" {

constinit const file_operations relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL_GPL(relay_file_operations);

int relay_buf_full(rchan_buf* buf)
{
    // The unsigned difference stays right when the counters wrap.
    return buf->subbufs_produced - buf->subbufs_consumed >= buf->chan->n_subbufs;
}
EXPORT_SYMBOL_GPL(relay_buf_full);

rchan* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                  rchan_callbacks* cb, void* private_data)
{
    if (!subbuf_size || !n_subbufs)
        return nullptr;
    // Dividing first tests that the total fits an unsigned int without computing a product that
    // could overflow.
    if (subbuf_size > UINT_MAX / n_subbufs)
        return nullptr;
    rchan* chan = (rchan*)kzalloc(sizeof(rchan), GFP_KERNEL);
    if (!chan)
        return nullptr;
    chan->version = RELAYFS_CHANNEL_VERSION;
    chan->n_subbufs = n_subbufs;
    chan->subbuf_size = subbuf_size;
    chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_filename) {
        chan->has_base_filename = 1;
        strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
    }
    setup_callbacks(chan, cb);
    kref_init(&chan->kref);

    mutex_lock(&relay_channels_mutex);
    int i;
    bool ok = true;
    for_each_online_cpu(i) {
        chan->buf[i] = relay_open_buf(chan, i);
        if (!chan->buf[i]) {
            ok = false;
            break;
        }
    }
    if (ok) {
        list_add(&chan->list, &relay_channels);
        mutex_unlock(&relay_channels_mutex);
        return chan;
    }
    for_each_possible_cpu(i) {
        // Closes the buffers opened before the failure, each of which drops its reference on the
        // channel. For a shared buffer all filled slots hold the same pointer, so the loop ends
        // after the first.
        if (chan->buf[i])
            relay_close_buf(chan->buf[i]);
        if (chan->is_global)
            break;
    }
    // Gives back the reference from kref_init. The channel is freed here unless a buffer still
    // holds on to it.
    kref_put(&chan->kref, relay_destroy_channel);
    mutex_unlock(&relay_channels_mutex);
    return nullptr;
}
EXPORT_SYMBOL_GPL(relay_open);

int relay_late_setup_files(rchan* chan, const char* base_filename, dentry* parent)
{
    if (!chan || !base_filename)
        return -EINVAL;
    mutex_guard guard(&relay_channels_mutex);
    if (chan->has_base_filename)
        return -EEXIST;
    strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
    chan->has_base_filename = 1;
    chan->parent = parent;
    int i;
    int err = 0;
    for_each_online_cpu(i) {
        if (unlikely(!chan->buf[i])) {
            WARN_ONCE(1, KERN_ERR "CPU has no buffer!\n");
            err = -EINVAL;
            break;
        }
        // The buffers were made one per CPU when the channel opened: a file
        // asking for a shared one now can no longer make it so, and every
        // buffer needs its own file.
        int late_global = 0;
        dentry* d = relay_create_buf_file(chan, chan->buf[i], i, &late_global);
        if (unlikely(!d)) {
            err = -EINVAL;
            break;
        }
        // The buffer's CPU attaches the file: the cross-call runs it here,
        // interrupts masked, when that is the CPU the caller is on.
        relay_file_attach attach = {chan->buf[i], d};
        // The final 1 waits for the call to finish, which it must because attach lives on this
        // stack.
        err = smp_call_function_single(i, __relay_set_buf_dentry, &attach, 1);
        if (unlikely(err))
            break;
    }
    return err;
}
EXPORT_SYMBOL_GPL(relay_late_setup_files);

// Called when a record does not fit, or with length 0 by relay_flush. Returns length if the record
// may be written at the new position and 0 if it is dropped.
size_t relay_switch_subbuf(rchan_buf* buf, size_t length)
{
    rchan* chan = buf->chan;
    if (unlikely(length > chan->subbuf_size)) {
        chan->last_toobig = length;
        return 0;
    }
    // An offset of size plus one means that an earlier switch was refused. The old sub-buffer has
    // been closed and counted already, so the retry goes straight to asking the callback again.
    if (buf->offset != chan->subbuf_size + 1) {
        buf->prev_padding = chan->subbuf_size - buf->offset;
        size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
        buf->padding[old_subbuf] = buf->prev_padding;
        buf->subbufs_produced++;
        // With a size of 4096 and an offset of 4000, the padding is 96 and the file grows by 4000.
        // Before a file exists, the bytes gather in early_bytes for __relay_set_buf_dentry.
        size_t done = chan->subbuf_size - buf->padding[old_subbuf];
        if (buf->dentry)
            buf->dentry->d_inode->i_size += done;
        else
            buf->early_bytes += done;
        // The new count must be visible before the wait queue is checked. Otherwise a reader that
        // has just queued itself could miss the count while this CPU misses the reader, and no
        // wake-up would follow.
        smp_mb();
        if (waitqueue_active(&buf->read_wait))
            mod_timer(&buf->timer, jiffies + 1);
    }
    void* old = buf->data;
    size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
    void* next = (char*)buf->start + new_subbuf * chan->subbuf_size;
    buf->offset = 0;
    if (!chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
        // Leaves the refusal mark. data still points at the old sub-buffer, and the offset leaves
        // no room, so the next record tries the switch again.
        buf->offset = chan->subbuf_size + 1;
        return 0;
    }
    buf->data = next;
    buf->padding[new_subbuf] = 0;
    // The callback may have moved the offset for a header of its own, so the fit is tested again.
    if (unlikely(length + buf->offset > chan->subbuf_size)) {
        chan->last_toobig = length;
        return 0;
    }
    return length;
}
EXPORT_SYMBOL_GPL(relay_switch_subbuf);

void relay_subbufs_consumed(rchan* chan, unsigned int cpu, size_t subbufs_consumed)
{
    if (!chan || cpu >= NR_CPUS || !chan->buf[cpu] || subbufs_consumed > chan->n_subbufs)
        return;
    rchan_buf* buf = chan->buf[cpu];
    // The reader can never get ahead of the writer: with 5 produced and 4 consumed, handing back 3
    // gives 5 and not 7.
    if (buf->subbufs_consumed + subbufs_consumed > buf->subbufs_produced)
        buf->subbufs_consumed = buf->subbufs_produced;
    else
        buf->subbufs_consumed += subbufs_consumed;
}
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);

void relay_close(rchan* chan)
{
    if (!chan)
        return;
    mutex_guard guard(&relay_channels_mutex);
    // A shared buffer sits in several slots but has one reference from opening, so it is closed
    // once through slot 0.
    if (chan->is_global && chan->buf[0]) {
        relay_close_buf(chan->buf[0]);
    } else {
        int i;
        for_each_possible_cpu(i) {
            if (chan->buf[i])
                relay_close_buf(chan->buf[i]);
        }
    }
    if (chan->last_toobig)
        printk(KERN_WARNING "relay: one or more items not logged "
                            "[item size (%zu) > sub-buffer size (%zu)]\n",
               chan->last_toobig, chan->subbuf_size);
    list_del(&chan->list);
    // The channel's own reference has kept it valid through the closing above. Buffers still in
    // use by readers or pipes hold it beyond this point.
    kref_put(&chan->kref, relay_destroy_channel);
}
EXPORT_SYMBOL_GPL(relay_close);

// Closes the current sub-buffers early so that readers get what they hold. One with no data is
// closed too, with padding equal to its whole size, which the read and splice paths step over.
void relay_flush(rchan* chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        relay_switch_subbuf(chan->buf[0], 0);
        return;
    }
    mutex_guard guard(&relay_channels_mutex);
    int i;
    for_each_possible_cpu(i) {
        if (chan->buf[i])
            relay_switch_subbuf(chan->buf[i], 0);
    }
}
EXPORT_SYMBOL_GPL(relay_flush);

// Throws away unread data and starts each ring again from its first sub-buffer. References and
// open files stay as they are.
void relay_reset(rchan* chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        __relay_reset(chan->buf[0], false);
        return;
    }
    mutex_guard guard(&relay_channels_mutex);
    int i;
    for_each_possible_cpu(i) {
        if (chan->buf[i])
            __relay_reset(chan->buf[i], false);
    }
}
EXPORT_SYMBOL_GPL(relay_reset);

}  // extern "C"
