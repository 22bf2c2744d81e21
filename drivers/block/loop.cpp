// Loop block devices: a block device whose data lives in a file (or in
// another block device).  Bios sent to a loop device are handed to its
// thread "loop%d", which reads and writes the backing file, optionally
// through a transfer function (plain copy or XOR with a key).  The devices
// are set up by ioctls on their nodes and created at start-up, on first
// open of their number and through "loop-control".
#define MODULE_PARAM_PREFIX "loop."

#include <drelm/blkdev.h>
#include <drelm/genhd.h>
#include <drelm/loop.h>
#include <drelm/fs.h>
#include <drelm/file.h>
#include <drelm/fcntl.h>
#include <drelm/stat.h>
#include <drelm/dcache.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/miscdevice.h>
#include <drelm/moduleparam.h>
#include <drelm/module.h>
#include <drelm/major.h>
#include <drelm/kdev_t.h>
#include <drelm/kthread.h>
#include <drelm/completion.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/idr.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/kstrtox.h>
#include <drelm/sched.h>
#include <drelm/err.h>
#include <drelm/printk.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>
#include <asm/cacheflush.h>

enum {
    Lo_unbound = 0,
    Lo_bound = 1,
    Lo_rundown = 2,
};

struct loop_unit {
    int lo_number;
    int lo_refcnt;
    loff_t lo_offset;
    loff_t lo_sizelimit;
    int lo_flags;
    loop_transfer_fn* transfer;
    char lo_file_name[LO_NAME_SIZE];
    char lo_crypt_name[LO_NAME_SIZE];
    char lo_encrypt_key[LO_KEY_SIZE];
    int lo_encrypt_key_size;
    loop_xfer* lo_encryption;
    u32 lo_init[2];
    uid_t lo_key_owner;
    int (*ioctl)(loop_unit* lo, int cmd, unsigned long arg);
    file* lo_backing_file;
    // Whoever bound (or last changed) the backing file: the thread writes
    // and discards with these rights, not its own.
    const cred* lo_binder_cred;
    block_device* lo_device;
    unsigned lo_blocksize;
    gfp_t old_gfp_mask;
    spinlock_t lo_lock;
    bio_list lo_bio_list;
    unsigned int lo_bio_count;
    int lo_state;
    // A status change is under way: bios wait at the queue's entry.
    bool lo_frozen;
    mutex lo_ctl_mutex;
    task_struct* lo_thread;
    wait_queue_head_t lo_event;
    wait_queue_head_t lo_req_wait;
    request_queue* lo_queue;
    gendisk* lo_disk;
};

// A request of the thread to switch to another backing file, or (without
// one) to signal once everything queued before it is done.
struct switch_request {
    file* file;
    const cred* binder;
    completion wait;
};

static DEFINE_IDR(loop_index_idr);
static DEFINE_MUTEX(loop_index_mutex);

static int max_part;
static int max_loop;
static int part_shift;

// ---------------------------------------------------------------------------
// Transfers.

static int transfer_none(loop_unit*, int cmd, page* raw_page, unsigned raw_off, page* loop_page, unsigned loop_off,
                         int size, sector_t)
{
    char* raw_buf = static_cast<char*>(page_address(raw_page)) + raw_off;
    char* loop_buf = static_cast<char*>(page_address(loop_page)) + loop_off;
    if (cmd == READ)
        memcpy(loop_buf, raw_buf, size);
    else
        memcpy(raw_buf, loop_buf, size);
    flush_dcache_page(cmd == READ ? loop_page : raw_page);
    return 0;
}

static int transfer_xor(loop_unit* lo, int cmd, page* raw_page, unsigned raw_off, page* loop_page, unsigned loop_off,
                        int size, sector_t)
{
    char* raw_buf = static_cast<char*>(page_address(raw_page)) + raw_off;
    char* loop_buf = static_cast<char*>(page_address(loop_page)) + loop_off;
    const char* in = cmd == READ ? raw_buf : loop_buf;
    char* out = cmd == READ ? loop_buf : raw_buf;
    const char* key = lo->lo_encrypt_key;
    int keysize = lo->lo_encrypt_key_size;
    for (int i = 0; i < size; i++)
        *out++ = *in++ ^ key[(i & 511) % keysize];
    flush_dcache_page(cmd == READ ? loop_page : raw_page);
    return 0;
}

static int xor_init(loop_unit*, const loop_info64* info)
{
    if (info->lo_encrypt_key_size <= 0)
        return -EINVAL;
    return 0;
}

static loop_xfer none_funcs = {LO_CRYPT_NONE, transfer_none, nullptr, nullptr, nullptr, nullptr};
static loop_xfer xor_funcs = {LO_CRYPT_XOR, transfer_xor, xor_init, nullptr, nullptr, nullptr};
static loop_xfer* xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

static int lo_do_transfer(loop_unit* lo, int cmd, page* rpage, unsigned roffs, page* lpage, unsigned loffs,
                          int size, sector_t rblock)
{
    // A status change whose transfer failed to start leaves none: the
    // device's I/O fails rather than pass pages on unfilled.
    if (unlikely(!lo->transfer))
        return -EIO;
    return lo->transfer(lo, cmd, rpage, roffs, lpage, loffs, size, rblock);
}

static int loop_release_xfer(loop_unit* lo)
{
    int err = 0;
    loop_xfer* xfer = lo->lo_encryption;
    if (xfer) {
        if (xfer->release)
            err = xfer->release(lo);
        lo->transfer = nullptr;
        lo->lo_encryption = nullptr;
        module_put(xfer->owner);
    }
    return err;
}

static int loop_init_xfer(loop_unit* lo, loop_xfer* xfer, const loop_info64* i)
{
    int err = 0;
    if (xfer) {
        module* owner = xfer->owner;
        if (!try_module_get(owner))
            return -EINVAL;
        if (xfer->init)
            err = xfer->init(lo, i);
        if (err)
            module_put(owner);
        else
            lo->lo_encryption = xfer;
    }
    return err;
}

// ---------------------------------------------------------------------------
// Sizes.

static loff_t get_size(loff_t offset, loff_t sizelimit, file* f)
{
    loff_t loopsize = i_size_read(f->f_mapping->a_host);
    if (offset > 0)
        loopsize -= offset;
    if (loopsize < 0)
        return 0;
    if (sizelimit > 0 && sizelimit < loopsize)
        loopsize = sizelimit;
    return loopsize >> 9;
}

static loff_t get_loop_size(loop_unit* lo, file* f)
{
    return get_size(lo->lo_offset, lo->lo_sizelimit, f);
}

static int figure_loop_size(loop_unit* lo, loff_t offset, loff_t sizelimit)
{
    loff_t size = get_size(offset, sizelimit, lo->lo_backing_file);
    block_device* bdev = lo->lo_device;

    lo->lo_offset = offset;
    lo->lo_sizelimit = sizelimit;
    set_capacity(lo->lo_disk, size);
    bd_set_size(bdev, (loff_t)get_capacity(lo->lo_disk) << 9);
    kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
    return 0;
}

// ---------------------------------------------------------------------------
// Moving data between bios and the backing file.

// The thread writes with the credentials of whoever bound the file, for the
// life of a scope.
class [[nodiscard]] binder_creds_guard {
public:
    explicit binder_creds_guard(const loop_unit* lo) : saved_(override_creds(lo->lo_binder_cred)) {}
    ~binder_creds_guard() { revert_creds(saved_); }
    binder_creds_guard(const binder_creds_guard&) = delete;
    binder_creds_guard& operator=(const binder_creds_guard&) = delete;

private:
    const cred* saved_;
};

// Through the file's own write operation, so that the write drops set-id
// bits and file capabilities as any other would: the drop weighs the
// rights of whoever opened the bound file and of whoever bound it, whose
// credentials the thread writes with.
static int __do_lo_send_write(file* f, const char* buf, int len, loff_t pos)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t bw = f->f_op->write(f, buf, len, &pos);
    set_fs(old_fs);
    if (likely(bw == len))
        return 0;
    printk(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", (unsigned long long)pos, len);
    if (bw >= 0)
        bw = -EIO;
    return bw;
}

static int do_lo_send_direct_write(loop_unit* lo, bio_vec* bvec, loff_t pos, page*)
{
    const char* buf = static_cast<const char*>(page_address(bvec->bv_page)) + bvec->bv_offset;
    return __do_lo_send_write(lo->lo_backing_file, buf, bvec->bv_len, pos);
}

static int do_lo_send_write(loop_unit* lo, bio_vec* bvec, loff_t pos, page* pg)
{
    int ret = lo_do_transfer(lo, WRITE, pg, 0, bvec->bv_page, bvec->bv_offset, bvec->bv_len, pos >> 9);
    if (likely(!ret))
        return __do_lo_send_write(lo->lo_backing_file, static_cast<const char*>(page_address(pg)), bvec->bv_len,
                                  pos);
    printk(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n", (unsigned long long)pos,
           bvec->bv_len);
    if (ret > 0)
        ret = -EIO;
    return ret;
}

static int lo_send(loop_unit* lo, bio* b, loff_t pos)
{
    int (*do_lo_send)(loop_unit*, bio_vec*, loff_t, page*) = do_lo_send_direct_write;
    page* pg = nullptr;
    int ret = 0;

    // A transfer other than the plain copy needs a page to transform into.
    if (lo->transfer != transfer_none) {
        pg = alloc_page(GFP_NOIO);
        if (unlikely(!pg)) {
            printk(KERN_ERR "loop: Failed to allocate temporary page for write.\n");
            return -ENOMEM;
        }
        do_lo_send = do_lo_send_write;
    }
    for (unsigned i = b->bi_idx; i < b->bi_vcnt; i++) {
        bio_vec* bvec = &b->bi_io_vec[i];
        ret = do_lo_send(lo, bvec, pos, pg);
        if (ret < 0)
            break;
        pos += bvec->bv_len;
    }
    if (pg)
        __free_page(pg);
    return ret;
}

// Fills one segment from the backing file in pieces of at most the device
// block size, none crossing a page of the file; returns the bytes filled
// (fewer at the end of the file) or an error.
static int do_lo_receive(loop_unit* lo, bio_vec* bvec, unsigned bsize, loff_t pos, page* tmp)
{
    file* f = lo->lo_backing_file;
    unsigned done = 0;
    while (done < bvec->bv_len) {
        unsigned len = bvec->bv_len - done;
        unsigned in_page = PAGE_SIZE - (pos & (PAGE_SIZE - 1));
        if (len > bsize)
            len = bsize;
        if (len > in_page)
            len = in_page;

        char* dst = static_cast<char*>(page_address(bvec->bv_page)) + bvec->bv_offset + done;
        int got;
        if (lo->transfer == transfer_none) {
            got = kernel_read(f, pos, dst, len);
        } else {
            got = kernel_read(f, pos, static_cast<char*>(page_address(tmp)), len);
            if (got > 0 && lo_do_transfer(lo, READ, tmp, 0, bvec->bv_page, bvec->bv_offset + done, got, pos >> 9)) {
                printk(KERN_ERR "loop: transfer error block %ld\n", (long)(pos >> PAGE_SHIFT));
                got = -EINVAL;
            }
        }
        if (got < 0)
            return got;
        done += got;
        pos += got;
        if ((unsigned)got < len)
            break;
    }
    flush_dcache_page(bvec->bv_page);
    return done;
}

static int lo_receive(loop_unit* lo, bio* b, unsigned bsize, loff_t pos)
{
    page* tmp = nullptr;
    int ret = 0;
    if (lo->transfer != transfer_none) {
        tmp = alloc_page(GFP_NOIO);
        if (!tmp)
            return -ENOMEM;
    }
    for (unsigned i = b->bi_idx; i < b->bi_vcnt; i++) {
        bio_vec* bvec = &b->bi_io_vec[i];
        int s = do_lo_receive(lo, bvec, bsize, pos, tmp);
        if (s < 0) {
            ret = s;
            break;
        }
        // Beyond the end of the file: the read is all zeros.
        if ((unsigned)s != bvec->bv_len) {
            zero_fill_bio(b);
            break;
        }
        pos += bvec->bv_len;
    }
    if (tmp)
        __free_page(tmp);
    return ret;
}

static int do_bio_filebacked(loop_unit* lo, bio* b)
{
    loff_t pos = ((loff_t)b->bi_sector << 9) + lo->lo_offset;
    int ret;

    if (!(b->bi_rw & REQ_WRITE))
        return lo_receive(lo, b, lo->lo_blocksize, pos);

    file* f = lo->lo_backing_file;
    binder_creds_guard binder(lo);
    if (b->bi_rw & REQ_FLUSH) {
        ret = vfs_fsync(f, 0);
        if (unlikely(ret && ret != -EINVAL)) {
            // Writes this device completed are lost, and the backing file
            // tells one fsync only: the device keeps the loss for each of
            // its descriptors, whose flushes after this one find nothing
            // left to fail.  A flush with data fails as a write.
            if (!b->bi_size)
                mapping_set_error(lo->lo_device->bd_inode->i_mapping, -EIO);
            return -EIO;
        }
    }

    // A discard punches a hole and keeps the file's size; the punch drops
    // set-id bits as the write above does.
    if (b->bi_rw & REQ_DISCARD) {
        if (!f->f_op->fallocate || lo->lo_encrypt_key_size)
            return -EOPNOTSUPP;
        ret = f->f_op->fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos, b->bi_size);
        if (unlikely(ret && ret != -EINVAL && ret != -EOPNOTSUPP))
            ret = -EIO;
        return ret;
    }

    ret = lo_send(lo, b, pos);
    if ((b->bi_rw & REQ_FUA) && !ret) {
        ret = vfs_fsync(f, 0);
        if (unlikely(ret && ret != -EINVAL))
            ret = -EIO;
    }
    return ret;
}

// ---------------------------------------------------------------------------
// The queue and the thread.

static void loop_make_request(request_queue* q, bio* old_bio)
{
    loop_unit* lo = static_cast<loop_unit*>(q->queuedata);
    bool write = old_bio->bi_rw & REQ_WRITE;
    // A switch request carries no data; a status change waits for one to
    // drain the queue, so it passes a freeze.
    bool data = old_bio->bi_bdev != nullptr;
    bool congested = false;

    spin_lock_irq(&lo->lo_lock);
    for (;;) {
        if (lo->lo_state != Lo_bound || (write && (lo->lo_flags & LO_FLAGS_READ_ONLY))) {
            spin_unlock_irq(&lo->lo_lock);
            bio_endio(old_bio, -EIO);
            return;
        }
        // Too many bios queued: the submitter waits until the thread
        // catches up, or until the device is detached, which the thread
        // would not see.  During a status change it waits for its end.
        if (lo->lo_bio_count >= q->nr_congestion_on)
            congested = true;
        if (!(data && lo->lo_frozen) && !(congested && lo->lo_bio_count >= q->nr_congestion_off))
            break;
        DEFINE_WAIT(wait);
        prepare_to_wait(&lo->lo_req_wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(&lo->lo_lock);
        io_schedule();
        finish_wait(&lo->lo_req_wait, &wait);
        spin_lock_irq(&lo->lo_lock);
    }
    // Checked against the device's size before it waited here, the bio
    // may no longer fit the window a status change made meanwhile.
    if (data && bio_end_sector(old_bio) > get_capacity(lo->lo_disk)) {
        spin_unlock_irq(&lo->lo_lock);
        bio_endio(old_bio, -EIO);
        return;
    }
    lo->lo_bio_count++;
    bio_list_add(&lo->lo_bio_list, old_bio);
    wake_up(&lo->lo_event);
    spin_unlock_irq(&lo->lo_lock);
}

static void do_loop_switch(loop_unit* lo, switch_request* p)
{
    file* f = p->file;
    if (f) {
        file* old_file = lo->lo_backing_file;
        address_space* mapping = f->f_mapping;
        mapping_set_gfp_mask(old_file->f_mapping, lo->old_gfp_mask);
        lo->lo_backing_file = f;
        put_cred(lo->lo_binder_cred);
        lo->lo_binder_cred = get_cred(p->binder);
        inode* host = mapping->a_host;
        lo->lo_blocksize = S_ISBLK(host->i_mode) ? host->i_bdev->bd_block_size : PAGE_SIZE;
        lo->old_gfp_mask = mapping_gfp_mask(mapping);
        mapping_set_gfp_mask(mapping, lo->old_gfp_mask & ~(GFP_CAN_IO | GFP_CAN_FS));
    }
    complete(&p->wait);
}

static void loop_handle_bio(loop_unit* lo, bio* b)
{
    if (unlikely(!b->bi_bdev)) {
        do_loop_switch(lo, static_cast<switch_request*>(b->bi_private));
        bio_put(b);
    } else {
        bio_endio(b, do_bio_filebacked(lo, b));
    }
}

// A thread stopped before it first ran leaves what was queued to it: each
// bio fails, so that no reader or writer waits for it for ever.
static void loop_fail_pending(loop_unit* lo)
{
    for (;;) {
        spin_lock_irq(&lo->lo_lock);
        bio* b = bio_list_pop(&lo->lo_bio_list);
        if (b)
            lo->lo_bio_count--;
        spin_unlock_irq(&lo->lo_lock);
        if (!b)
            break;
        if (b->bi_bdev) {
            bio_endio(b, -EIO);
        } else {
            complete(&static_cast<switch_request*>(b->bi_private)->wait);
            bio_put(b);
        }
    }
    wake_up(&lo->lo_req_wait);
}

static int loop_thread(void* data)
{
    loop_unit* lo = static_cast<loop_unit*>(data);
    set_user_nice(current, -20);

    // Bios queued before the stop are finished first.
    while (!kthread_should_stop() || !bio_list_empty(&lo->lo_bio_list)) {
        wait_event_interruptible(lo->lo_event, !bio_list_empty(&lo->lo_bio_list) || kthread_should_stop());
        if (bio_list_empty(&lo->lo_bio_list))
            continue;
        spin_lock_irq(&lo->lo_lock);
        bio* b = bio_list_pop(&lo->lo_bio_list);
        if (b)
            lo->lo_bio_count--;
        if (lo->lo_bio_count < lo->lo_queue->nr_congestion_off)
            wake_up(&lo->lo_req_wait);
        spin_unlock_irq(&lo->lo_lock);
        BUG_ON(!b);
        loop_handle_bio(lo, b);
    }
    return 0;
}

// Queues a switch request behind everything queued so far and waits for
// the thread to reach it.
static int loop_switch(loop_unit* lo, file* f)
{
    bio* b = bio_alloc(GFP_KERNEL, 0);
    if (!b)
        return -ENOMEM;
    switch_request w;
    init_completion(&w.wait);
    w.file = f;
    w.binder = current_cred();
    b->bi_private = &w;
    b->bi_bdev = nullptr;
    loop_make_request(lo->lo_queue, b);
    wait_for_completion(&w.wait);
    return 0;
}

static int loop_flush(loop_unit* lo)
{
    if (!lo->lo_thread)
        return 0;
    return loop_switch(lo, nullptr);
}

// For the life of a scope, no bio is queued to the thread or in its hands:
// every bio queued before is done, and new ones wait at the queue's entry.
// What the thread reads per bio (the window in the file, the transfer and
// its key) may then change without a bio meeting half of a change.  Taken
// with lo_ctl_mutex held on a bound device; reports a failed drain.
class [[nodiscard]] loop_freeze {
public:
    explicit loop_freeze(loop_unit* lo) : lo_(lo)
    {
        spin_lock_irq(&lo->lo_lock);
        lo->lo_frozen = true;
        spin_unlock_irq(&lo->lo_lock);
        error_ = loop_flush(lo);
    }
    ~loop_freeze()
    {
        spin_lock_irq(&lo_->lo_lock);
        lo_->lo_frozen = false;
        spin_unlock_irq(&lo_->lo_lock);
        wake_up(&lo_->lo_req_wait);
    }
    loop_freeze(const loop_freeze&) = delete;
    loop_freeze& operator=(const loop_freeze&) = delete;
    int error() const { return error_; }

private:
    loop_unit* lo_;
    int error_;
};

int loop_register_transfer(loop_xfer* funcs)
{
    unsigned n = funcs->number;
    if (n >= MAX_LO_CRYPT || xfer_funcs[n])
        return -EINVAL;
    xfer_funcs[n] = funcs;
    return 0;
}

static int unregister_transfer_cb(int, void* ptr, void* data)
{
    loop_unit* lo = static_cast<loop_unit*>(ptr);
    loop_xfer* xfer = static_cast<loop_xfer*>(data);
    mutex_lock(&lo->lo_ctl_mutex);
    if (lo->lo_encryption == xfer) {
        loop_freeze frozen(lo);
        loop_release_xfer(lo);
    }
    mutex_unlock(&lo->lo_ctl_mutex);
    return 0;
}

int loop_unregister_transfer(int number)
{
    unsigned n = number;
    loop_xfer* xfer;
    if (n == 0 || n >= MAX_LO_CRYPT || (xfer = xfer_funcs[n]) == nullptr)
        return -EINVAL;
    xfer_funcs[n] = nullptr;
    idr_for_each(&loop_index_idr, unregister_transfer_cb, xfer);
    return 0;
}


// ---------------------------------------------------------------------------
// Attributes in sysfs.

static loop_unit* dev_to_loop(device* dev)
{
    return static_cast<loop_unit*>(dev_to_disk(dev)->private_data);
}

static ssize_t loop_attr_backing_file_show(device* dev, device_attribute*, char* buf)
{
    loop_unit* lo = dev_to_loop(dev);
    file* f = nullptr;
    spin_lock_irq(&lo->lo_lock);
    if (lo->lo_backing_file)
        f = get_file(lo->lo_backing_file);
    spin_unlock_irq(&lo->lo_lock);
    if (!f)
        return 0;

    char* p = d_path(&f->f_path, buf, PAGE_SIZE - 1);
    ssize_t ret;
    if (IS_ERR(p)) {
        ret = PTR_ERR(p);
    } else {
        ret = strlen(p);
        memmove(buf, p, ret);
        buf[ret++] = '\n';
        buf[ret] = 0;
    }
    fput(f);
    return ret;
}

static ssize_t loop_attr_offset_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_loop(dev)->lo_offset);
}

static ssize_t loop_attr_sizelimit_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_loop(dev)->lo_sizelimit);
}

static ssize_t loop_attr_autoclear_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", (dev_to_loop(dev)->lo_flags & LO_FLAGS_AUTOCLEAR) ? "1" : "0");
}

static ssize_t loop_attr_partscan_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", (dev_to_loop(dev)->lo_flags & LO_FLAGS_PARTSCAN) ? "1" : "0");
}

static device_attribute loop_attr_backing_file = {{"backing_file", 0444}, loop_attr_backing_file_show, nullptr};
static device_attribute loop_attr_offset = {{"offset", 0444}, loop_attr_offset_show, nullptr};
static device_attribute loop_attr_sizelimit = {{"sizelimit", 0444}, loop_attr_sizelimit_show, nullptr};
static device_attribute loop_attr_autoclear = {{"autoclear", 0444}, loop_attr_autoclear_show, nullptr};
static device_attribute loop_attr_partscan = {{"partscan", 0444}, loop_attr_partscan_show, nullptr};

static attribute* loop_attrs[] = {
    &loop_attr_backing_file.attr, &loop_attr_offset.attr, &loop_attr_sizelimit.attr,
    &loop_attr_autoclear.attr,    &loop_attr_partscan.attr, nullptr,
};

static const attribute_group loop_attribute_group = {"loop", nullptr, loop_attrs};

static int loop_sysfs_init(loop_unit* lo)
{
    return sysfs_create_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}

static void loop_sysfs_exit(loop_unit* lo)
{
    sysfs_remove_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}

// ---------------------------------------------------------------------------
// Attaching, switching and detaching the backing file.

// The loop device a file is the node of, or of one of its partitions
// (whose numbers may be outside the loop major); null for any other file.
static loop_unit* loop_of_file(file* f)
{
    inode* i = f->f_mapping->a_host;
    if (!i || !S_ISBLK(i->i_mode) || !i->i_bdev)
        return nullptr;
    gendisk* disk = i->i_bdev->bd_disk;
    return disk && disk->major == LOOP_MAJOR ? static_cast<loop_unit*>(disk->private_data) : nullptr;
}

// A file that is bdev's own node or a partition of it, or a loop device
// chained over either, would have the thread wait on its own pages:
// leads_back is returned for it.  A chain that ends in an unbound device
// gives -EINVAL.
static int loop_check_chain(file* f, block_device* bdev, int leads_back)
{
    for (loop_unit* l; (l = loop_of_file(f));) {
        if (l->lo_disk == bdev->bd_disk)
            return leads_back;
        if (l->lo_state == Lo_unbound)
            return -EINVAL;
        f = l->lo_backing_file;
    }
    return 0;
}

// A binding's write errors are its own: a descriptor opened for the next
// binding does not hear them (one open when they happened still does).
static void loop_forget_write_errors(block_device* bdev)
{
    errseq_t cursor = 0;
    (void)errseq_check_and_advance(&bdev->bd_inode->i_mapping->wb_err, &cursor);
}

// A regular file or a block device, read and written through its cache.
// The thread moves data through kernel buffers, which a file opened for
// direct I/O cannot take: such a descriptor is refused rather than
// switched to cached I/O behind its opener's back.
static bool loop_can_use(file* f)
{
    inode* host = f->f_mapping->a_host;
    return (S_ISREG(host->i_mode) || S_ISBLK(host->i_mode)) && !(f->f_flags & O_DIRECT);
}

static void loop_reread_partitions(block_device* bdev)
{
    ioctl_by_bdev(bdev, BLKRRPART, 0);
}

static int loop_set_fd(loop_unit* lo, fmode_t mode, block_device* bdev, unsigned int arg)
{
    int lo_flags = 0;
    int error;

    file* f = fget(arg);
    if (!f)
        return -EBADF;

    error = -EBUSY;
    if (lo->lo_state != Lo_unbound)
        goto out_putf;

    error = loop_check_chain(f, bdev, -EBUSY);
    if (error)
        goto out_putf;

    {
        address_space* mapping = f->f_mapping;
        inode* host = mapping->a_host;
        error = -EINVAL;
        if (!loop_can_use(f))
            goto out_putf;

        if (!(f->f_mode & FMODE_WRITE) || !(mode & FMODE_WRITE) || !f->f_op->write)
            lo_flags |= LO_FLAGS_READ_ONLY;
        unsigned lo_blocksize = S_ISBLK(host->i_mode) ? host->i_bdev->bd_block_size : PAGE_SIZE;
        loff_t size = get_loop_size(lo, f);

        set_device_ro(bdev, (lo_flags & LO_FLAGS_READ_ONLY) != 0);
        lo->lo_blocksize = lo_blocksize;
        lo->lo_device = bdev;
        lo->lo_flags = lo_flags;
        lo->lo_backing_file = f;
        lo->lo_binder_cred = get_cred(current_cred());
        lo->transfer = transfer_none;
        lo->ioctl = nullptr;
        lo->lo_sizelimit = 0;
        lo->lo_bio_count = 0;
        // The backing file's cache must not recurse into I/O or the
        // filesystem while the thread allocates for it.
        lo->old_gfp_mask = mapping_gfp_mask(mapping);
        mapping_set_gfp_mask(mapping, lo->old_gfp_mask & ~(GFP_CAN_IO | GFP_CAN_FS));
        bio_list_init(&lo->lo_bio_list);

        blk_queue_make_request(lo->lo_queue, loop_make_request);
        lo->lo_queue->queuedata = lo;
        // Writes stay in the backing file's cache until a flush writes it
        // out; a read-only binding keeps nothing.
        blk_queue_flush(lo->lo_queue, !(lo_flags & LO_FLAGS_READ_ONLY) && f->f_op->fsync ? REQ_FLUSH : 0);

        set_capacity(lo->lo_disk, size);
        bd_set_size(bdev, size << 9);
        loop_forget_write_errors(bdev);
        loop_sysfs_init(lo);
        kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
        set_blocksize(bdev, lo_blocksize);

        lo->lo_thread = kthread_create(loop_thread, lo, "loop%d", lo->lo_number);
        if (IS_ERR(lo->lo_thread)) {
            error = PTR_ERR(lo->lo_thread);
            loop_sysfs_exit(lo);
            lo->lo_thread = nullptr;
            lo->lo_device = nullptr;
            lo->lo_backing_file = nullptr;
            put_cred(lo->lo_binder_cred);
            lo->lo_binder_cred = nullptr;
            lo->lo_flags = 0;
            set_capacity(lo->lo_disk, 0);
            invalidate_bdev(bdev);
            bd_set_size(bdev, 0);
            kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
            mapping_set_gfp_mask(mapping, lo->old_gfp_mask);
            lo->lo_state = Lo_unbound;
            goto out_putf;
        }
        // Held until the detach has stopped it, whenever it ends.
        get_task_struct(lo->lo_thread);
        lo->lo_state = Lo_bound;
        wake_up_process(lo->lo_thread);
        if (part_shift)
            lo->lo_flags |= LO_FLAGS_PARTSCAN;
        if (lo->lo_flags & LO_FLAGS_PARTSCAN)
            loop_reread_partitions(bdev);
        // The bound device keeps its node's record.
        bdgrab(bdev);
        return 0;
    }

out_putf:
    fput(f);
    return error;
}

static int loop_change_fd(loop_unit* lo, block_device* bdev, unsigned int arg)
{
    if (lo->lo_state != Lo_bound)
        return -ENXIO;
    // Only a read-only device may change its data under its users.
    if (!(lo->lo_flags & LO_FLAGS_READ_ONLY))
        return -EINVAL;

    file* f = fget(arg);
    if (!f)
        return -EBADF;
    file* old_file = lo->lo_backing_file;
    int error = loop_check_chain(f, bdev, -EINVAL);
    if (error)
        goto out_putf;
    error = -EINVAL;
    if (!loop_can_use(f))
        goto out_putf;
    if (get_loop_size(lo, f) != get_loop_size(lo, old_file))
        goto out_putf;

    error = loop_switch(lo, f);
    if (error)
        goto out_putf;
    fput(old_file);
    if (lo->lo_flags & LO_FLAGS_PARTSCAN)
        loop_reread_partitions(bdev);
    return 0;

out_putf:
    fput(f);
    return error;
}

// Detaches the backing file.  Called with lo_ctl_mutex held; on success the
// mutex is released here, before the file's last reference goes.  The last
// close calls it with the whole disk's open mutex held (in_release), where
// the re-read ioctl would find that mutex taken and leave the partitions.
static int loop_clr_fd(loop_unit* lo, bool in_release)
{
    file* filp = lo->lo_backing_file;
    gfp_t gfp = lo->old_gfp_mask;
    block_device* bdev = lo->lo_device;

    if (lo->lo_state != Lo_bound)
        return -ENXIO;

    // Still open elsewhere: the device goes at its last close.
    if (lo->lo_refcnt > 1) {
        lo->lo_flags |= LO_FLAGS_AUTOCLEAR;
        mutex_unlock(&lo->lo_ctl_mutex);
        return 0;
    }
    if (!filp)
        return -EINVAL;

    spin_lock_irq(&lo->lo_lock);
    lo->lo_state = Lo_rundown;
    spin_unlock_irq(&lo->lo_lock);

    kthread_stop(lo->lo_thread);
    put_task_struct(lo->lo_thread);
    loop_fail_pending(lo);

    spin_lock_irq(&lo->lo_lock);
    lo->lo_backing_file = nullptr;
    spin_unlock_irq(&lo->lo_lock);
    put_cred(lo->lo_binder_cred);
    lo->lo_binder_cred = nullptr;

    loop_release_xfer(lo);
    lo->transfer = nullptr;
    lo->ioctl = nullptr;
    lo->lo_device = nullptr;
    lo->lo_encryption = nullptr;
    lo->lo_offset = 0;
    lo->lo_sizelimit = 0;
    lo->lo_encrypt_key_size = 0;
    lo->lo_thread = nullptr;
    memset(lo->lo_encrypt_key, 0, LO_KEY_SIZE);
    memset(lo->lo_crypt_name, 0, LO_NAME_SIZE);
    memset(lo->lo_file_name, 0, LO_NAME_SIZE);
    if (bdev) {
        bdput(bdev);
        invalidate_bdev(bdev);
        loop_forget_write_errors(bdev);
    }
    set_capacity(lo->lo_disk, 0);
    loop_sysfs_exit(lo);
    if (bdev) {
        bd_set_size(bdev, 0);
        kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
    }
    mapping_set_gfp_mask(filp->f_mapping, gfp);
    // An unbound device holds nothing: its flush (sync(2)'s, of every
    // open device) succeeds at once.
    blk_queue_flush(lo->lo_queue, 0);
    lo->lo_state = Lo_unbound;
    if ((lo->lo_flags & LO_FLAGS_PARTSCAN) && bdev) {
        if (in_release)
            rescan_partitions(lo->lo_disk, bdev);
        else
            loop_reread_partitions(bdev);
    }
    lo->lo_flags = 0;
    if (!part_shift)
        lo->lo_disk->flags |= GENHD_FL_NO_PART_SCAN;
    mutex_unlock(&lo->lo_ctl_mutex);
    fput(filp);
    return 0;
}

// ---------------------------------------------------------------------------
// Status records.

static void loop_config_discard(loop_unit* lo)
{
    file* f = lo->lo_backing_file;
    inode* host = f->f_mapping->a_host;
    request_queue* q = lo->lo_queue;

    // Holes are punched only in files that can, and never under a key:
    // the zeros would not read back as zeros.
    if (!f->f_op->fallocate || lo->lo_encrypt_key_size) {
        q->limits.discard_granularity = 0;
        q->limits.discard_alignment = 0;
        q->limits.max_discard_sectors = 0;
        q->limits.discard_zeroes_data = 0;
        queue_flag_clear_unlocked(QUEUE_FLAG_DISCARD, q);
        return;
    }
    q->limits.discard_granularity = host->i_sb->s_blocksize;
    q->limits.discard_alignment = 0;
    q->limits.max_discard_sectors = 0x7FFFFF;
    q->limits.discard_zeroes_data = 1;
    queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, q);
}

static int loop_set_status(loop_unit* lo, const loop_info64* info)
{
    uid_t uid = current_uid();

    if (lo->lo_encrypt_key_size && lo->lo_key_owner != uid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (lo->lo_state != Lo_bound)
        return -ENXIO;
    if (info->lo_encrypt_key_size > LO_KEY_SIZE)
        return -EINVAL;
    // Past the end of the file every bio would miss it. An offset kept as
    // it is stays allowed, even once the file shrank below it.
    if ((loff_t)info->lo_offset != lo->lo_offset &&
        info->lo_offset > (u64)i_size_read(lo->lo_backing_file->f_mapping->a_host))
        return -EINVAL;

    // A request the device refuses leaves it as it was.
    loop_xfer* xfer = nullptr;
    if (info->lo_encrypt_type) {
        unsigned type = info->lo_encrypt_type;
        if (type >= MAX_LO_CRYPT)
            return -EINVAL;
        xfer = xfer_funcs[type];
        if (!xfer)
            return -EINVAL;
    }

    bool scan = false;
    {
        // The transfer, its key and the window change together, between
        // bios.
        loop_freeze frozen(lo);
        if (frozen.error())
            return frozen.error();
        int err = loop_release_xfer(lo);
        if (err)
            return err;
        err = loop_init_xfer(lo, xfer, info);
        if (err)
            return err;

        if ((loff_t)info->lo_offset != lo->lo_offset || (loff_t)info->lo_sizelimit != lo->lo_sizelimit)
            if (figure_loop_size(lo, info->lo_offset, info->lo_sizelimit))
                return -EFBIG;

        loop_config_discard(lo);

        memcpy(lo->lo_file_name, info->lo_file_name, LO_NAME_SIZE);
        memcpy(lo->lo_crypt_name, info->lo_crypt_name, LO_NAME_SIZE);
        lo->lo_file_name[LO_NAME_SIZE - 1] = 0;
        lo->lo_crypt_name[LO_NAME_SIZE - 1] = 0;

        if ((lo->lo_flags & LO_FLAGS_AUTOCLEAR) != (info->lo_flags & LO_FLAGS_AUTOCLEAR))
            lo->lo_flags ^= LO_FLAGS_AUTOCLEAR;

        // Partition scanning can be turned on, never off.
        if ((info->lo_flags & LO_FLAGS_PARTSCAN) && !(lo->lo_flags & LO_FLAGS_PARTSCAN)) {
            lo->lo_flags |= LO_FLAGS_PARTSCAN;
            lo->lo_disk->flags &= ~GENHD_FL_NO_PART_SCAN;
            scan = true;
        }

        lo->lo_encrypt_key_size = info->lo_encrypt_key_size;
        lo->lo_init[0] = (u32)info->lo_init[0];
        lo->lo_init[1] = (u32)info->lo_init[1];
        if (info->lo_encrypt_key_size) {
            memcpy(lo->lo_encrypt_key, info->lo_encrypt_key, info->lo_encrypt_key_size);
            lo->lo_key_owner = uid;
        }

        if (!xfer)
            xfer = &none_funcs;
        lo->transfer = xfer->transfer;
        lo->ioctl = xfer->ioctl;
    }
    // The scan reads through the thread, with the new transfer whole.
    if (scan)
        loop_reread_partitions(lo->lo_device);
    return 0;
}

static int loop_get_status(loop_unit* lo, loop_info64* info)
{
    if (lo->lo_state != Lo_bound)
        return -ENXIO;

    file* f = lo->lo_backing_file;
    stat_result st;
    int error = vfs_getattr(&f->f_path, &st);
    if (error)
        return error;

    memset(info, 0, sizeof(*info));
    info->lo_number = lo->lo_number;
    info->lo_device = new_encode_dev(st.sr_dev);
    info->lo_inode = st.sr_ino;
    info->lo_rdevice = new_encode_dev(st.sr_rdev);
    info->lo_offset = lo->lo_offset;
    info->lo_sizelimit = lo->lo_sizelimit;
    info->lo_flags = lo->lo_flags;
    memcpy(info->lo_file_name, lo->lo_file_name, LO_NAME_SIZE);
    memcpy(info->lo_crypt_name, lo->lo_crypt_name, LO_NAME_SIZE);
    info->lo_encrypt_type = lo->lo_encryption ? lo->lo_encryption->number : 0;
    // The key is shown to the administrator only.
    if (lo->lo_encrypt_key_size && capable(CAP_SYS_ADMIN)) {
        info->lo_encrypt_key_size = lo->lo_encrypt_key_size;
        memcpy(info->lo_encrypt_key, lo->lo_encrypt_key, lo->lo_encrypt_key_size);
    }
    return 0;
}

static void loop_info64_from_old(const loop_info* info, loop_info64* info64)
{
    memset(info64, 0, sizeof(*info64));
    info64->lo_number = info->lo_number;
    info64->lo_device = info->lo_device;
    info64->lo_inode = info->lo_inode;
    info64->lo_rdevice = info->lo_rdevice;
    info64->lo_offset = (s64)info->lo_offset;
    info64->lo_sizelimit = 0;
    info64->lo_encrypt_type = info->lo_encrypt_type;
    info64->lo_encrypt_key_size = info->lo_encrypt_key_size;
    info64->lo_flags = info->lo_flags;
    info64->lo_init[0] = info->lo_init[0];
    info64->lo_init[1] = info->lo_init[1];
    if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
        memcpy(info64->lo_crypt_name, info->lo_name, LO_NAME_SIZE);
    else
        memcpy(info64->lo_file_name, info->lo_name, LO_NAME_SIZE);
    memcpy(info64->lo_encrypt_key, info->lo_encrypt_key, LO_KEY_SIZE);
}

static int loop_info64_to_old(const loop_info64* info64, loop_info* info)
{
    memset(info, 0, sizeof(*info));
    info->lo_number = info64->lo_number;
    info->lo_device = info64->lo_device;
    info->lo_inode = info64->lo_inode;
    info->lo_rdevice = info64->lo_rdevice;
    info->lo_offset = info64->lo_offset;
    info->lo_encrypt_type = info64->lo_encrypt_type;
    info->lo_encrypt_key_size = info64->lo_encrypt_key_size;
    info->lo_flags = info64->lo_flags;
    if (info64->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
        memcpy(info->lo_name, info64->lo_crypt_name, LO_NAME_SIZE);
    else
        memcpy(info->lo_name, info64->lo_file_name, LO_NAME_SIZE);
    memcpy(info->lo_encrypt_key, info64->lo_encrypt_key, LO_KEY_SIZE);

    // What does not fit the old record's fields is refused.
    if (info->lo_device != info64->lo_device || info->lo_rdevice != info64->lo_rdevice ||
        info->lo_inode != info64->lo_inode || (u64)(s64)info->lo_offset != info64->lo_offset)
        return -EOVERFLOW;
    return 0;
}

static int loop_set_status_old(loop_unit* lo, unsigned long arg)
{
    loop_info info;
    loop_info64 info64;
    if (copy_from_user(&info, reinterpret_cast<const void*>(arg), sizeof(info)))
        return -EFAULT;
    loop_info64_from_old(&info, &info64);
    return loop_set_status(lo, &info64);
}

static int loop_set_status64(loop_unit* lo, unsigned long arg)
{
    loop_info64 info64;
    if (copy_from_user(&info64, reinterpret_cast<const void*>(arg), sizeof(info64)))
        return -EFAULT;
    return loop_set_status(lo, &info64);
}

static int loop_get_status_old(loop_unit* lo, unsigned long arg)
{
    if (!arg)
        return -EINVAL;
    loop_info info;
    loop_info64 info64;
    int err = loop_get_status(lo, &info64);
    if (!err)
        err = loop_info64_to_old(&info64, &info);
    if (!err && copy_to_user(reinterpret_cast<void*>(arg), &info, sizeof(info)))
        err = -EFAULT;
    return err;
}

static int loop_get_status64(loop_unit* lo, unsigned long arg)
{
    if (!arg)
        return -EINVAL;
    loop_info64 info64;
    int err = loop_get_status(lo, &info64);
    if (!err && copy_to_user(reinterpret_cast<void*>(arg), &info64, sizeof(info64)))
        err = -EFAULT;
    return err;
}

static int loop_set_capacity(loop_unit* lo)
{
    if (unlikely(lo->lo_state != Lo_bound))
        return -ENXIO;
    return figure_loop_size(lo, lo->lo_offset, lo->lo_sizelimit);
}

// ---------------------------------------------------------------------------
// Block-device operations.

static int lo_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    loop_unit* lo = static_cast<loop_unit*>(bdev->bd_disk->private_data);
    int err;

    mutex_lock(&lo->lo_ctl_mutex);
    switch (cmd) {
    case LOOP_SET_FD:
        err = loop_set_fd(lo, mode, bdev, arg);
        break;
    case LOOP_CHANGE_FD:
        err = loop_change_fd(lo, bdev, arg);
        break;
    case LOOP_CLR_FD:
        // The detach releases the mutex itself when it succeeds.
        err = loop_clr_fd(lo, false);
        if (!err)
            return err;
        break;
    case LOOP_SET_STATUS:
        err = -EPERM;
        if ((mode & FMODE_WRITE) || capable(CAP_SYS_ADMIN))
            err = loop_set_status_old(lo, arg);
        break;
    case LOOP_GET_STATUS:
        err = loop_get_status_old(lo, arg);
        break;
    case LOOP_SET_STATUS64:
        err = -EPERM;
        if ((mode & FMODE_WRITE) || capable(CAP_SYS_ADMIN))
            err = loop_set_status64(lo, arg);
        break;
    case LOOP_GET_STATUS64:
        err = loop_get_status64(lo, arg);
        break;
    case LOOP_SET_CAPACITY:
        err = -EPERM;
        if ((mode & FMODE_WRITE) || capable(CAP_SYS_ADMIN))
            err = loop_set_capacity(lo);
        break;
    default:
        err = lo->ioctl ? lo->ioctl(lo, cmd, arg) : -EINVAL;
    }
    mutex_unlock(&lo->lo_ctl_mutex);
    return err;
}

static int lo_open(block_device* bdev, fmode_t)
{
    int err = 0;
    mutex_lock(&loop_index_mutex);
    loop_unit* lo = static_cast<loop_unit*>(bdev->bd_disk->private_data);
    if (!lo) {
        err = -ENXIO;
    } else {
        mutex_lock(&lo->lo_ctl_mutex);
        lo->lo_refcnt++;
        mutex_unlock(&lo->lo_ctl_mutex);
    }
    mutex_unlock(&loop_index_mutex);
    return err;
}

static int lo_release(gendisk* disk, fmode_t)
{
    loop_unit* lo = static_cast<loop_unit*>(disk->private_data);

    mutex_lock(&lo->lo_ctl_mutex);
    if (--lo->lo_refcnt == 0) {
        if (lo->lo_flags & LO_FLAGS_AUTOCLEAR) {
            // A detach that succeeds releases the mutex itself.
            if (!loop_clr_fd(lo, true))
                return 0;
        } else {
            // Everything queued is done before the last close returns.
            loop_flush(lo);
        }
    }
    mutex_unlock(&lo->lo_ctl_mutex);
    return 0;
}

static const block_device_operations lo_fops = {
    .open = lo_open,
    .release = lo_release,
    .ioctl = lo_ioctl,
    .compat_ioctl = nullptr,
    .direct_access = nullptr,
    .check_events = nullptr,
    .media_changed = nullptr,
    .unlock_native_capacity = nullptr,
    .revalidate_disk = nullptr,
    .getgeo = nullptr,
    .swap_slot_free_notify = nullptr,
    .owner = nullptr,
};

// ---------------------------------------------------------------------------
// The set of devices.

static int loop_add(loop_unit** l, int i)
{
    int err = -ENOMEM;
    loop_unit* lo = static_cast<loop_unit*>(kzalloc(sizeof(*lo), GFP_KERNEL));
    if (!lo)
        return err;

    if (i >= 0) {
        err = idr_alloc(&loop_index_idr, lo, i, i + 1, GFP_KERNEL);
        if (err == -ENOSPC)
            err = -EEXIST;
    } else {
        err = idr_alloc(&loop_index_idr, lo, 0, 0, GFP_KERNEL);
    }
    if (err < 0)
        goto out_free_dev;
    i = err;

    err = -ENOMEM;
    lo->lo_queue = blk_alloc_queue(GFP_KERNEL);
    if (!lo->lo_queue)
        goto out_free_idr;
    // Bios reach the device through its thread only; until a file is
    // attached they fail.
    blk_queue_make_request(lo->lo_queue, loop_make_request);
    lo->lo_queue->queuedata = lo;

    {
        gendisk* disk = lo->lo_disk = alloc_disk(1 << part_shift);
        if (!disk)
            goto out_free_queue;
        disk->flags |= GENHD_FL_EXT_DEVT;
        if (!part_shift)
            disk->flags |= GENHD_FL_NO_PART_SCAN;
        mutex_init(&lo->lo_ctl_mutex);
        lo->lo_number = i;
        lo->lo_thread = nullptr;
        init_waitqueue_head(&lo->lo_event);
        init_waitqueue_head(&lo->lo_req_wait);
        spin_lock_init(&lo->lo_lock);
        bio_list_init(&lo->lo_bio_list);
        disk->major = LOOP_MAJOR;
        disk->first_minor = i << part_shift;
        disk->fops = &lo_fops;
        disk->private_data = lo;
        disk->queue = lo->lo_queue;
        snprintf(disk->disk_name, sizeof(disk->disk_name), "loop%d", i);
        add_disk(disk);
    }
    *l = lo;
    return lo->lo_number;

out_free_queue:
    blk_cleanup_queue(lo->lo_queue);
out_free_idr:
    idr_remove(&loop_index_idr, i);
out_free_dev:
    kfree(lo);
    return err;
}

static void loop_remove(loop_unit* lo)
{
    del_gendisk(lo->lo_disk);
    blk_cleanup_queue(lo->lo_queue);
    put_disk(lo->lo_disk);
    kfree(lo);
}

static int find_free_cb(int, void* ptr, void* data)
{
    loop_unit* lo = static_cast<loop_unit*>(ptr);
    if (lo->lo_state == Lo_unbound) {
        *static_cast<loop_unit**>(data) = lo;
        return 1;
    }
    return 0;
}

static int loop_lookup(loop_unit** l, int i)
{
    loop_unit* lo = nullptr;
    if (i < 0) {
        if (idr_for_each(&loop_index_idr, find_free_cb, &lo) == 1) {
            *l = lo;
            return lo->lo_number;
        }
        return -ENODEV;
    }
    lo = static_cast<loop_unit*>(idr_find(&loop_index_idr, i));
    if (!lo)
        return -ENODEV;
    *l = lo;
    return lo->lo_number;
}

// Opening the node of a loop number without a device creates it.
static kobject* loop_probe(dev_t dev, int* part, void*)
{
    loop_unit* lo = nullptr;
    kobject* kobj;

    mutex_lock(&loop_index_mutex);
    int err = loop_lookup(&lo, MINOR(dev) >> part_shift);
    if (err < 0)
        err = loop_add(&lo, MINOR(dev) >> part_shift);
    kobj = err < 0 ? nullptr : get_disk(lo->lo_disk);
    mutex_unlock(&loop_index_mutex);
    *part = 0;
    return kobj;
}

static long loop_control_ioctl(file*, unsigned int cmd, unsigned long parm)
{
    loop_unit* lo = nullptr;
    int ret = -ENOSYS;
    int number = (int)parm;

    mutex_lock(&loop_index_mutex);
    switch (cmd) {
    case LOOP_CTL_ADD:
        ret = loop_lookup(&lo, number);
        if (ret >= 0) {
            ret = -EEXIST;
            break;
        }
        ret = loop_add(&lo, number);
        break;
    case LOOP_CTL_REMOVE:
        ret = loop_lookup(&lo, number);
        if (ret < 0)
            break;
        mutex_lock(&lo->lo_ctl_mutex);
        if (lo->lo_state != Lo_unbound || lo->lo_refcnt > 0) {
            ret = -EBUSY;
            mutex_unlock(&lo->lo_ctl_mutex);
            break;
        }
        lo->lo_disk->private_data = nullptr;
        mutex_unlock(&lo->lo_ctl_mutex);
        idr_remove(&loop_index_idr, lo->lo_number);
        loop_remove(lo);
        break;
    case LOOP_CTL_GET_FREE:
        ret = loop_lookup(&lo, -1);
        if (ret >= 0)
            break;
        ret = loop_add(&lo, -1);
        break;
    }
    mutex_unlock(&loop_index_mutex);
    return ret;
}

static const file_operations loop_ctl_fops = {
    .owner = nullptr,
    .llseek = noop_llseek,
    .read = nullptr,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = loop_control_ioctl,
    .compat_ioctl = loop_control_ioctl,
    .mmap = nullptr,
    .open = nonseekable_open,
};

static miscdevice loop_misc = {
    .minor = 237,
    .name = "loop-control",
    .fops = &loop_ctl_fops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .nodename = "loop-control",
    .mode = 0600,
};

module_param(max_loop, int, 0444);
module_param(max_part, int, 0444);

static int __init max_loop_setup(char* str)
{
    long v;
    if (!kstrtol(str, 0, &v))
        max_loop = v;
    return 1;
}
__setup("max_loop=", max_loop_setup);

static int __init loop_init(void)
{
    unsigned long range;
    int nr;
    loop_unit* lo;

    int err = misc_register(&loop_misc);
    if (err < 0)
        return err;

    part_shift = 0;
    if (max_part > 0) {
        part_shift = fls(max_part);
        // Every device gets a power of two of minors, the whole disk's
        // included.
        max_part = (1ul << part_shift) - 1;
    }
    if ((1ul << part_shift) > DISK_MAX_PARTS || (unsigned long)max_loop > 1ul << (MINORBITS - part_shift)) {
        err = -EINVAL;
        goto misc_out;
    }

    if (max_loop) {
        nr = max_loop;
        range = (unsigned long)max_loop << part_shift;
    } else {
        nr = 8;
        range = 1ul << MINORBITS;
    }

    if (register_blkdev(LOOP_MAJOR, "loop")) {
        err = -EIO;
        goto misc_out;
    }
    blk_register_region(MKDEV(LOOP_MAJOR, 0), range, nullptr, loop_probe, nullptr, nullptr);

    mutex_lock(&loop_index_mutex);
    for (int i = 0; i < nr; i++)
        loop_add(&lo, i);
    mutex_unlock(&loop_index_mutex);

    printk(KERN_INFO "loop: module loaded\n");
    return 0;

misc_out:
    misc_deregister(&loop_misc);
    return err;
}
device_initcall(loop_init);

static int loop_exit_cb(int, void* ptr, void*)
{
    loop_remove(static_cast<loop_unit*>(ptr));
    return 0;
}

static void __exit loop_exit(void)
{
    unsigned long range = max_loop ? (unsigned long)max_loop << part_shift : 1ul << MINORBITS;

    idr_for_each(&loop_index_idr, loop_exit_cb, nullptr);
    idr_destroy(&loop_index_idr);
    blk_unregister_region(MKDEV(LOOP_MAJOR, 0), range);
    unregister_blkdev(LOOP_MAJOR, "loop");
    misc_deregister(&loop_misc);
}
module_exit(loop_exit);
