// Terminals and their files: creation, reuse and release of the terminal
// record of a line, the file operations of every terminal node (open,
// read, write, poll, asynchronous notification, release), the console
// redirect and the fixed nodes /dev/tty and /dev/console.
#include "tty_internal.h"

#include <drelm/capability.h>
#include <drelm/cdev.h>
#include <drelm/console.h>
#include <drelm/device.h>
#include <drelm/file.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/major.h>
#include <drelm/module.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/ratelimit.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>
#include <asm/bitops.h>
#include <drelm/tty_driver.h>

// Keeps one terminal record for each line in use and connects files to it. An open finds the
// driver, reuses the line's record or builds one, and links the file into its list; reads, writes
// and polls go from the file to the record and on to its discipline, held by a reference. The last
// close wakes sleepers, bars new opens and calls release_tty, while the memory is freed later from
// a work queue. tty_mutex, taken before the terminal lock, covers lookup, open counts and
// teardown.
DEFINE_SPINLOCK(tty_files_lock);

// The console redirect of TIOCCONS: every write to /dev/console goes to
// this file while it is set.
file* redirect;
// Covers the pointer and the taking of a reference to the file, not the write that follows, which
// may sleep.
DEFINE_SPINLOCK(redirect_lock);

// Returns 1 for a null or invalid record, and callers then give up with an error of their own.
// Release overwrites magic, with 0 and then with 0xDEADDEAD, so a stale pointer can be noticed
// here.
extern "C" int tty_paranoia_check(tty_struct* tty, inode* i, const char* routine)
{
    if (!tty) {
        printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", imajor(i), iminor(i), routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", imajor(i),
               iminor(i), routine);
        return 1;
    }
    return 0;
}

extern "C" char* tty_name(tty_struct* tty, char* buf)
{
    if (!tty)
        strcpy(buf, "NULL tty");
    else
        strcpy(buf, tty->name);
    return buf;
}

// Compares the open count with the files on the list. A mismatch is logged and the counted number
// returned, but nothing is corrected; 0 means they agree.
extern "C" int check_tty_count(tty_struct* tty, const char* routine)
{
    int count = 0;

    spin_lock(&tty_files_lock);
    for (auto* priv : list_entries(&tty->tty_files, &tty_file_private::list)) {
        (void)priv;
        count++;
    }
    spin_unlock(&tty_files_lock);
    // An open master raises the slave's count without putting a file on the slave's list. With two
    // files on the slave and its master open, the expected count is 3.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE &&
        tty->link && tty->link->count)
        count++;
    if (tty->count != count) {
        printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name,
               tty->count, count, routine);
        return count;
    }
    return 0;
}

// A hung-up file is known by its operations table, which the hangup has exchanged.
extern "C" int tty_hung_up_p(file* filp) { return filp->f_op == &hung_up_tty_fops; }

extern "C" tty_struct* tty_pair_get_tty(tty_struct* tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        tty = tty->link;
    return tty;
}

extern "C" tty_struct* tty_pair_get_pty(tty_struct* tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return tty;
    return tty->link;
}

// The open-file list.

extern "C" int tty_alloc_file(file* f)
{
    // Allocated before tty_open takes its locks, so that tty_add_file later has no step that can
    // fail. The fields hold nothing valid until then.
    auto* priv = static_cast<tty_file_private*>(kmalloc(sizeof(tty_file_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    f->f_private = priv;
    return 0;
}

extern "C" void tty_add_file(tty_struct* tty, file* f)
{
    auto* priv = static_cast<tty_file_private*>(f->f_private);
    priv->tty = tty;
    priv->file = f;
    spin_lock(&tty_files_lock);
    list_add(&priv->list, &tty->tty_files);
    spin_unlock(&tty_files_lock);
}

extern "C" void tty_free_file(file* f)
{
    // For a file that isn't on a terminal's list; a listed one must go through tty_del_file, which
    // unlinks it first.
    kfree(f->f_private);
    f->f_private = nullptr;
}

static void tty_del_file(file* f)
{
    auto* priv = static_cast<tty_file_private*>(f->f_private);
    spin_lock(&tty_files_lock);
    list_del(&priv->list);
    spin_unlock(&tty_files_lock);
    tty_free_file(f);
}

// Operations for drivers and disciplines.

extern "C" int tty_put_char(tty_struct* tty, unsigned char ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

extern "C" void tty_wakeup(tty_struct* tty)
{
    // The discipline is told just when this bit is set. tty_ldisc_ref doesn't wait, so ld can be
    // null while disciplines are exchanged; sleepers on write_wait are woken in either case.
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    tty_wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

extern "C" void stop_tty(tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    // A second stop returns here, so the driver's stop isn't called again before a start.
    if (tty->stopped) {
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        return;
    }
    tty->stopped = 1;
    // A partner in packet mode learns of the change through ctrl_status. START and STOP replace
    // each other, so a reader that comes late sees the latest state and not both.
    if (tty->link && tty->link->packet) {
        tty->ctrl_status &= ~TIOCPKT_START;
        tty->ctrl_status |= TIOCPKT_STOP;
        tty_wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
    }
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

extern "C" void start_tty(tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    // While flow_stopped is set the terminal stays stopped, even if a start is asked for.
    if (!tty->stopped || tty->flow_stopped) {
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        return;
    }
    tty->stopped = 0;
    if (tty->link && tty->link->packet) {
        tty->ctrl_status &= ~TIOCPKT_STOP;
        tty->ctrl_status |= TIOCPKT_START;
        tty_wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
    }
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (tty->ops->start)
        tty->ops->start(tty);
    // Output can move again, so the discipline and waiting writers get their chance to continue.
    tty_wakeup(tty);
}

extern "C" void tty_write_message(tty_struct* tty, char* msg)
{
    if (!tty)
        return;
    // Keeps the message from landing in the middle of another write. The terminal lock covers just
    // the check for a closing terminal and is given up before the driver's write.
    mutex_lock(&tty->atomic_write_lock);
    tty_lock(tty);
    if (tty->ops->write && !test_bit(TTY_CLOSING, &tty->flags)) {
        tty_unlock(tty);
        tty->ops->write(tty, reinterpret_cast<unsigned char*>(msg), strlen(msg));
    } else {
        tty_unlock(tty);
    }
    mutex_unlock(&tty->atomic_write_lock);
    tty_wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// Terminal records.

extern "C" tty_struct* alloc_tty_struct(void)
{
    return static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
}

extern "C" void free_tty_struct(tty_struct* tty)
{
    if (!tty)
        return;
    if (tty->dev)
        put_device(tty->dev);
    kfree(tty->write_buf);
    tty->magic = 0xDEADDEAD;
    kfree(tty);
}

static int tty_device_match_devt(device* dev, const void* data)
{
    return dev->devt == *static_cast<const dev_t*>(data);
}

static device* tty_get_device(tty_struct* tty)
{
    dev_t devt = tty_devnum(tty);
    // The device found comes with a reference, which free_tty_struct drops. The result is null for
    // a line without a node.
    return class_find_device(tty_class, nullptr, &devt, tty_device_match_devt);
}

// Sets the record up with one reference. Until the record is installed, it is undone with
// deinitialize_tty_struct and then free_tty_struct, as tty_init_dev does.
extern "C" void initialize_tty_struct(tty_struct* tty, tty_driver* driver, int idx)
{
    memset(tty, 0, sizeof(tty_struct));
    atomic_set(&tty->kref, 1);
    tty->magic = TTY_MAGIC;
    tty_ldisc_init(tty);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->termios_mutex);
    mutex_init(&tty->ldisc_mutex);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->ctrl_lock);
    INIT_LIST_HEAD(&tty->tty_files);
    INIT_WORK(&tty->SAK_work, do_SAK_work);

    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    // Comes after driver and index are set, because the device number is computed from them.
    tty->dev = tty_get_device(tty);
}

extern "C" void deinitialize_tty_struct(tty_struct* tty) { tty_ldisc_deinit(tty); }

extern "C" int tty_init_termios(tty_struct* tty)
{
    int idx = tty->index;
    ktermios* tp;

    // A line keeps its settings between uses: tty_free_termios stores them in the driver's table
    // and the next record starts from that copy. A first use, or a driver with this flag, starts
    // from init_termios.
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        tty->termios = tty->driver->init_termios;
    else {
        tp = tty->driver->termios[idx];
        if (tp != nullptr)
            tty->termios = *tp;
        else
            tty->termios = tty->driver->init_termios;
    }
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    return 0;
}

// The one step that can fail comes first, so a failure leaves nothing to undo. Then come the
// driver reference, dropped in release_one_tty, the count for the opening file and the table slot
// by which later opens find the record.
extern "C" int tty_standard_install(tty_driver* driver, tty_struct* tty)
{
    int ret = tty_init_termios(tty);
    if (ret)
        return ret;
    tty_driver_kref_get(driver);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

static int tty_driver_install_tty(tty_driver* driver, tty_struct* tty)
{
    return driver->ops->install ? driver->ops->install(driver, tty)
                                : tty_standard_install(driver, tty);
}

extern "C" void tty_driver_remove_tty(tty_driver* driver, tty_struct* tty)
{
    // With the slot empty, the next open of the line builds a new record.
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else
        driver->ttys[tty->index] = nullptr;
}

extern "C" void tty_free_termios(tty_struct* tty)
{
    ktermios* tp;
    int idx = tty->index;

    // The settings of a driver that resets them are not kept.
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        return;

    tp = tty->driver->termios[idx];
    if (tp == nullptr) {
        tp = static_cast<ktermios*>(kmalloc(sizeof(ktermios), GFP_KERNEL));
        // Without memory the settings are lost, and the next open starts from the driver's
        // defaults.
        if (tp == nullptr) {
            printk(KERN_WARNING "tty: no memory to save termios state.\n");
            return;
        }
        tty->driver->termios[idx] = tp;
    }
    *tp = tty->termios;
}

static void release_one_tty(work_struct* work)
{
    // tty_kref_put queued the record's own hangup_work for this, so the terminal is found from the
    // work item.
    tty_struct* tty = container_of(work, tty_struct, hangup_work);
    tty_driver* driver = tty->driver;

    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);

    tty->magic = 0;
    tty_driver_kref_put(driver);
    module_put(driver->owner);

    spin_lock(&tty_files_lock);
    list_del_init(&tty->tty_files);
    spin_unlock(&tty_files_lock);

    // The record holds references to its process group and session, and they end with it.
    put_pid(tty->pgrp);
    put_pid(tty->session);
    free_tty_struct(tty);
}

extern "C" void tty_kref_put(tty_struct* tty)
{
    if (tty && atomic_dec_and_test(&tty->kref)) {
        // The final free may sleep; it runs from the work queue, on the
        // hangup work that is idle by now.
        INIT_WORK(&tty->hangup_work, release_one_tty);
        schedule_work(&tty->hangup_work);
    }
}

// The caller holds tty_mutex, so no open can pick up the record while its slot is being emptied.
// The partner's reference is dropped too, which makes one call enough for both sides of a pair.
extern "C" void release_tty(tty_struct* tty, int idx)
{
    WARN_ON(tty->index != idx);
    WARN_ON(!mutex_is_locked(&tty_mutex));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_free_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    if (tty->port)
        tty->port->itty = nullptr;

    if (tty->link)
        tty_kref_put(tty->link);
    tty_kref_put(tty);
}

// Returns the new record with its terminal lock held, or an ERR_PTR with the lock free. The caller
// holds tty_mutex, which release_tty insists on in the error path.
extern "C" tty_struct* tty_init_dev(tty_driver* driver, int idx)
{
    tty_struct* tty;
    int retval;

    // The module stays loaded as long as the record exists; release_one_tty gives this reference
    // back.
    if (!try_module_get(driver->owner))
        return static_cast<tty_struct*>(ERR_PTR(-ENODEV));

    tty = alloc_tty_struct();
    if (!tty) {
        retval = -ENOMEM;
        goto err_module_put;
    }
    initialize_tty_struct(tty, driver, idx);

    tty_lock(tty);
    retval = tty_driver_install_tty(driver, tty);
    if (retval < 0)
        goto err_deinit;

    if (!tty->port)
        tty->port = driver->ports[idx];

    if (!tty->port) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        WARN(__ratelimit(&rs),
             "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the "
             "driver!\n",
             __func__, driver->name);
    } else {
        tty->port->itty = tty;
    }

    retval = tty_ldisc_setup(tty, tty->link);
    if (retval)
        goto err_release_tty;
    // The caller unlocks.
    return tty;

err_deinit:
    tty_unlock(tty);
    deinitialize_tty_struct(tty);
    free_tty_struct(tty);
err_module_put:
    module_put(driver->owner);
    return static_cast<tty_struct*>(ERR_PTR(retval));

// The record is installed by now, with a slot, a driver reference and perhaps a partner, so it
// must go through release_tty. That path also returns the module reference, so err_module_put is
// not used here.
err_release_tty:
    tty_unlock(tty);
    {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            printk(KERN_INFO "%s: ldisc open failed, clearing slot %d\n", __func__, idx);
    }
    release_tty(tty, idx);
    return static_cast<tty_struct*>(ERR_PTR(retval));
}

// Reading and writing.

static void tty_update_time(timespec* time)
{
    unsigned long sec = get_seconds();
    // Node times move in steps of 8 seconds.
    sec -= sec % 8;
    // The signed difference keeps the time from moving backwards. At second 1003 sec becomes 1000,
    // and activity up to second 1007 then changes nothing.
    if ((long)(sec - time->tv_sec) > 0)
        time->tv_sec = sec;
}

extern "C" ssize_t tty_read(file* f, char* buf, size_t count, loff_t*)
{
    int i;
    inode* in = file_inode(f);
    tty_struct* tty = file_tty(f);

    if (tty_paranoia_check(tty, in, __func__))
        return -EIO;
    if (!tty || (test_bit(TTY_IO_ERROR, &tty->flags)))
        return -EIO;

    // Waits out a change of discipline. The reference then keeps this one in place during a read
    // that may sleep for long.
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (ld->ops->read)
        i = ld->ops->read(tty, f, reinterpret_cast<unsigned char*>(buf), count);
    else
        i = -EIO;
    tty_ldisc_deref(ld);

    if (i > 0)
        tty_update_time(&in->i_atime);
    return i;
}

// Unlocks before the wake-up, so that a woken writer can take the lock at once.
static void tty_write_unlock(tty_struct* tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    tty_wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// Returns 0 with the lock held. A non-blocking writer gets -EAGAIN when another write is under
// way, and a signal during the wait gives -ERESTARTSYS, which lets the call be restarted.
static int tty_write_lock(tty_struct* tty, int ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

static ssize_t do_tty_write(ssize_t (*write)(tty_struct*, file*, const unsigned char*, size_t),
                            tty_struct* tty, file* f, const char* buf, size_t count)
{
    ssize_t ret, written = 0;
    unsigned int chunk;

    ret = tty_write_lock(tty, f->f_flags & O_NDELAY);
    if (ret < 0)
        return ret;

    // Writes go to the discipline in chunks through one per-terminal
    // buffer that only grows.
    chunk = 2048;
    if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
        chunk = 65536;
    // A write of 5000 bytes goes out as 2048, 2048 and 904.
    if (count < chunk)
        chunk = count;

    // atomic_write_lock protects write_buf and write_cnt. A first write of 100 bytes allocates
    // 1024, so later writes up to that size need no allocation. The old buffer is freed after the
    // new one exists, so a failure leaves the terminal with what it had.
    if ((int)chunk > tty->write_cnt) {
        unsigned char* buf_chunk;
        if (chunk < 1024)
            chunk = 1024;
        buf_chunk = static_cast<unsigned char*>(kmalloc(chunk, GFP_KERNEL));
        if (!buf_chunk) {
            ret = -ENOMEM;
            goto out;
        }
        kfree(tty->write_buf);
        tty->write_cnt = chunk;
        tty->write_buf = buf_chunk;
    }

    for (;;) {
        size_t size = count;
        if (size > chunk)
            size = chunk;
        ret = -EFAULT;
        if (copy_from_user(tty->write_buf, buf, size))
            break;
        ret = write(tty, f, tty->write_buf, size);
        // An error or a discipline that takes nothing ends the loop; a write of 0 bytes ends here
        // too, after one call.
        if (ret <= 0)
            break;
        // The discipline may take less than it was offered. The next round copies again from the
        // first byte it left.
        written += ret;
        buf += ret;
        count -= ret;
        if (!count)
            break;
        // Set ahead for the exit on a signal. If something was already written, the count replaces
        // this and any other error below, so a partial write is reported as its length.
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    if (written) {
        tty_update_time(&file_inode(f)->i_mtime);
        ret = written;
    }
out:
    tty_write_unlock(tty);
    return ret;
}

extern "C" ssize_t tty_write(file* f, const char* buf, size_t count, loff_t*)
{
    tty_struct* tty = file_tty(f);
    ssize_t ret;

    if (tty_paranoia_check(tty, file_inode(f), __func__))
        return -EIO;
    if (!tty || !tty->ops->write || (test_bit(TTY_IO_ERROR, &tty->flags)))
        return -EIO;
    // A missing write_room is logged, but the write goes on.
    if (tty->ops->write_room == nullptr)
        printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tty->driver->name);
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld->ops->write)
        ret = -EIO;
    else
        ret = do_tty_write(ld->ops->write, tty, f, buf, count);
    tty_ldisc_deref(ld);
    return ret;
}

extern "C" ssize_t redirected_tty_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    file* p = nullptr;

    spin_lock(&redirect_lock);
    if (redirect)
        p = get_file(redirect);
    spin_unlock(&redirect_lock);

    // The reference lets this write finish even if the redirect is ended meanwhile. The target's
    // own file position is used, not the console's.
    if (p) {
        ssize_t res = vfs_write(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return tty_write(f, buf, count, ppos);
}

// Opening.

// /dev/tty reopens the caller's controlling terminal.
static tty_struct* tty_open_current_tty(dev_t device, file* filp)
{
    // Null means another device, for which tty_open goes on to look up a driver; an ERR_PTR means
    // /dev/tty without a controlling terminal.
    if (device != MKDEV(TTYAUX_MAJOR, 0))
        return nullptr;

    tty_struct* tty = get_current_tty();
    if (!tty)
        return static_cast<tty_struct*>(ERR_PTR(-ENXIO));

    // Applies to the driver's open; tty_open puts the saved flags back afterwards.
    filp->f_flags |= O_NONBLOCK;
    // The terminal stays alive under tty_mutex.
    tty_kref_put(tty);
    return tty;
}

static tty_driver* get_tty_driver(dev_t device, int* index)
{
    for (tty_driver* p : list_entries(&tty_drivers, &tty_driver::tty_drivers)) {
        dev_t base = MKDEV(p->major, p->minor_start);
        // With minor_start 64 and num 4, minors 64 to 67 of the driver's major match, and minor 66
        // gives index 2.
        if (device < base || device >= base + p->num)
            continue;
        *index = device - base;
        return tty_driver_kref_get(p);
    }
    return nullptr;
}

// The driver comes back with a reference, which tty_open drops once the terminal is found or made.
// The two console nodes also set noctty, so opening them doesn't give the caller a controlling
// terminal.
static tty_driver* tty_lookup_driver(dev_t device, file* filp, int* noctty, int* index)
{
    tty_driver* driver;

    switch (device) {
    case MKDEV(TTY_MAJOR, 0): {
        if (!console_driver)
            return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
        driver = tty_driver_kref_get(console_driver);
        *index = fg_console;
        *noctty = 1;
        break;
    }
    case MKDEV(TTYAUX_MAJOR, 1): {
        tty_driver* console_drv = console_device(index);
        if (console_drv) {
            driver = tty_driver_kref_get(console_drv);
            if (driver) {
                // Don't let /dev/console block.
                filp->f_flags |= O_NONBLOCK;
                *noctty = 1;
                break;
            }
        }
        return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
    }
    default:
        driver = get_tty_driver(device, index);
        if (!driver)
            return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
        break;
    }
    return driver;
}

static tty_struct* tty_driver_lookup_tty(tty_driver* driver, inode* in, int idx)
{
    if (driver->ops->lookup)
        return driver->ops->lookup(driver, in, idx);
    // Null means that the line has no record yet, and tty_open then builds one.
    return driver->ttys[idx];
}

static int tty_reopen(tty_struct* tty)
{
    tty_driver* driver = tty->driver;

    // A terminal that is closing, being hung up or changing its discipline can't be joined.
    if (test_bit(TTY_CLOSING, &tty->flags) || test_bit(TTY_HUPPING, &tty->flags) ||
        test_bit(TTY_LDISC_CHANGING, &tty->flags))
        return -EIO;

    if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) {
        // A master cannot be opened twice.
        if (tty->count)
            return -EIO;
        // The master counts as one opener of its slave; tty_release takes this off again when the
        // master closes.
        tty->link->count++;
    }
    tty->count++;

    WARN_ON(!test_bit(TTY_LDISC, &tty->flags));
    return 0;
}

static int tty_open(inode* in, file* filp)
{
    tty_struct* tty;
    int noctty, retval;
    tty_driver* driver = nullptr;
    int index;
    dev_t device = in->i_rdev;
    unsigned saved_flags = filp->f_flags;

    nonseekable_open(in, filp);

retry_open:
    retval = tty_alloc_file(filp);
    if (retval)
        return -ENOMEM;

    noctty = filp->f_flags & O_NOCTTY;
    index = -1;
    retval = 0;

    // Held from the lookup until the open is counted. Otherwise two opens could both build a
    // record for one line, or a last close could release the record just found.
    mutex_lock(&tty_mutex);
    tty = tty_open_current_tty(device, filp);
    if (IS_ERR(tty)) {
        retval = PTR_ERR(tty);
        goto err_unlock;
    } else if (!tty) {
        driver = tty_lookup_driver(device, filp, &noctty, &index);
        if (IS_ERR(driver)) {
            retval = PTR_ERR(driver);
            driver = nullptr;
            goto err_unlock;
        }
        tty = tty_driver_lookup_tty(driver, in, index);
        if (IS_ERR(tty)) {
            retval = PTR_ERR(tty);
            goto err_unlock;
        }
    }

    if (tty) {
        tty_lock(tty);
        retval = tty_reopen(tty);
        if (retval < 0) {
            tty_unlock(tty);
            tty = static_cast<tty_struct*>(ERR_PTR(retval));
        }
    } else {
        tty = tty_init_dev(driver, index);
    }

    mutex_unlock(&tty_mutex);
    // The lookup's reference is no longer needed; an installed record keeps its driver alive with
    // its own.
    if (driver)
        tty_driver_kref_put(driver);
    if (IS_ERR(tty)) {
        retval = PTR_ERR(tty);
        goto err_file;
    }

    tty_add_file(tty, filp);
    check_tty_count(tty, __func__);
    // Opening a master doesn't make it the caller's controlling terminal.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        noctty = 1;

    // The file is listed and counted by now, so a failure from here on is undone by a full
    // tty_release.
    if (tty->ops->open)
        retval = tty->ops->open(tty, filp);
    else
        retval = -ENODEV;
    filp->f_flags = saved_flags;

    if (!retval && test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
        retval = -EBUSY;

    if (retval) {
        // tty_release takes the terminal lock itself, so it must be free before the call.
        tty_unlock(tty);
        tty_release(in, filp);
        // -ERESTARTSYS without a pending signal leads to another attempt. tty_release has freed
        // the file's private record, so the retry begins with allocating it.
        if (retval != -ERESTARTSYS)
            return retval;
        if (signal_pending(current))
            return retval;
        schedule();
        // A hangup replaced the operations; the new attempt gets real ones.
        if (filp->f_op == &hung_up_tty_fops)
            filp->f_op = &tty_fops;
        goto retry_open;
    }
    tty_unlock(tty);

    // tty_mutex comes before the terminal lock, which is why that lock was given up above and is
    // taken again here.
    mutex_lock(&tty_mutex);
    tty_lock(tty);
    spin_lock_irq(&current->sig_handlers->siglock);
    // The terminal becomes the controlling one for a session leader that has none, provided no
    // other session owns it and the open didn't decline it. siglock keeps the test and the
    // assignment together.
    if (!noctty && current->sig_group->session_leader && !current->sig_group->ctty &&
        tty->session == nullptr)
        __proc_set_tty(current, tty);
    spin_unlock_irq(&current->sig_handlers->siglock);
    tty_unlock(tty);
    mutex_unlock(&tty_mutex);
    return 0;

err_unlock:
    mutex_unlock(&tty_mutex);
    if (driver)
        tty_driver_kref_put(driver);
err_file:
    tty_free_file(filp);
    return retval;
}

// Closing.

static int tty_release_checks(tty_struct* tty, tty_struct* o_tty, int idx)
{
    if (idx < 0 || idx >= (int)tty->driver->num) {
        printk(KERN_DEBUG "%s: bad idx when trying to free (%s)\n", __func__, tty->name);
        return -1;
    }
    // These terminals aren't in the ttys table, so there is nothing to compare.
    if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
        return 0;
    if (tty != tty->driver->ttys[idx]) {
        printk(KERN_DEBUG "%s: driver.table[%d] not tty for (%s)\n", __func__, idx, tty->name);
        return -1;
    }
    if (tty->driver->other) {
        if (o_tty != tty->driver->other->ttys[idx]) {
            printk(KERN_DEBUG "%s: other->table[%d] not o_tty for (%s)\n", __func__, idx,
                   tty->name);
            return -1;
        }
        if (o_tty->link != tty) {
            printk(KERN_DEBUG "%s: bad pty pointers\n", __func__);
            return -1;
        }
    }
    return 0;
}

// Undoes one open: the driver's close, then the counts and the file list, and with the last file
// the record itself. tty_open also uses it to back out of a failed open.
extern "C" int tty_release(inode* in, file* filp)
{
    tty_struct* tty = file_tty(filp);
    tty_struct* o_tty;
    int pty_master, tty_closing, o_tty_closing, do_sleep;
    int idx;
    char buf[64];

    if (tty_paranoia_check(tty, in, __func__))
        return 0;

    tty_lock(tty);
    check_tty_count(tty, __func__);

    __tty_fasync(-1, filp, 0);

    idx = tty->index;
    pty_master = (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
    o_tty = tty->link;

    if (tty_release_checks(tty, o_tty, idx)) {
        tty_unlock(tty);
        return 0;
    }

    if (tty->ops->close)
        tty->ops->close(tty, filp);

    tty_unlock(tty);

    // Sleepers in read or write of a side that is closing are woken and
    // must leave before the terminal goes.
    while (1) {
        mutex_lock(&tty_mutex);
        tty_lock_pair(tty, o_tty);
        // The count still includes this file, so 1 means the last one. A slave's count also
        // includes its master: if the master closes while one file has the slave open, that count
        // is 2 and the slave isn't closing.
        tty_closing = tty->count <= 1;
        o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
        do_sleep = 0;

        if (tty_closing) {
            if (waitqueue_active(&tty->read_wait)) {
                tty_wake_up_poll(&tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&tty->write_wait)) {
                tty_wake_up_poll(&tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (o_tty_closing) {
            if (waitqueue_active(&o_tty->read_wait)) {
                tty_wake_up_poll(&o_tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&o_tty->write_wait)) {
                tty_wake_up_poll(&o_tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (!do_sleep)
            break;

        printk(KERN_WARNING "%s: %s: read/write wait queue active!\n", __func__, tty_name(tty, buf));
        // The locks are dropped so that the woken sleepers can leave, and everything is tested
        // again afterwards, since the counts may have changed.
        tty_unlock_pair(tty, o_tty);
        mutex_unlock(&tty_mutex);
        schedule();
    }

    if (pty_master) {
        if (--o_tty->count < 0) {
            printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", __func__, o_tty->count,
                   tty_name(o_tty, buf));
            o_tty->count = 0;
        }
    }
    if (--tty->count < 0) {
        printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", __func__, tty->count,
               tty_name(tty, buf));
        tty->count = 0;
    }

    tty_del_file(filp);

    // Set under the same hold of tty_mutex as the test above, so no open can slip in between;
    // tty_reopen refuses the terminal from here on.
    if (tty_closing)
        set_bit(TTY_CLOSING, &tty->flags);
    if (o_tty_closing)
        set_bit(TTY_CLOSING, &o_tty->flags);

    // Processes of the sessions must lose their controlling terminal before it can go, or /dev/tty
    // would still lead to it.
    if (tty_closing || o_tty_closing) {
        read_lock(&tasklist_lock);
        session_clear_tty(tty->session);
        if (o_tty)
            session_clear_tty(o_tty->session);
        read_unlock(&tasklist_lock);
    }

    mutex_unlock(&tty_mutex);
    tty_unlock_pair(tty, o_tty);

    // A pair is released as a whole. If the slave closes first, the open master keeps both sides,
    // and the master's close later finds both closing.
    if (!tty_closing || (o_tty && !o_tty_closing))
        return 0;

    // The final release: no file can reach the terminal any more.
    tty_ldisc_release(tty, o_tty);
    mutex_lock(&tty_mutex);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
    return 0;
}

// Polling and asynchronous notification.

static unsigned int tty_poll(file* filp, poll_table* wait)
{
    tty_struct* tty = file_tty(filp);
    int ret = 0;

    if (tty_paranoia_check(tty, file_inode(filp), __func__))
        return 0;

    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (ld->ops->poll)
        ret = ld->ops->poll(tty, filp, wait);
    tty_ldisc_deref(ld);
    return ret;
}

extern "C" int __tty_fasync(int fd, file* filp, int on)
{
    tty_struct* tty = file_tty(filp);
    unsigned long flags;
    int retval = 0;

    if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
        goto out;

    // A negative result is an error and 0 means that nothing changed; the rest is needed just when
    // the file was added or removed.
    retval = fasync_helper(fd, filp, on, &tty->fasync);
    if (retval <= 0)
        goto out;

    if (on) {
        pid_type type;
        pid* p;
        if (!waitqueue_active(&tty->read_wait))
            tty->minimum_to_wake = 1;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        // The signal goes to the terminal's process group or, without one, to the caller. get_pid
        // keeps the chosen pid valid once ctrl_lock is released.
        if (tty->pgrp) {
            p = tty->pgrp;
            type = PIDTYPE_PGID;
        } else {
            p = task_pid(current);
            type = PIDTYPE_PID;
        }
        get_pid(p);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        retval = __f_setown(filp, p, type, 0);
        put_pid(p);
        if (retval)
            goto out;
    } else {
        // With no file left to notify and no reader asleep, the threshold for a wake-up goes back
        // up from the 1 set above.
        if (!tty->fasync && !waitqueue_active(&tty->read_wait))
            tty->minimum_to_wake = N_TTY_BUF_SIZE;
    }
    retval = 0;
out:
    return retval;
}

static int tty_fasync(int fd, file* filp, int on)
{
    tty_struct* tty = file_tty(filp);
    tty_lock(tty);
    int retval = __tty_fasync(fd, filp, on);
    tty_unlock(tty);
    return retval;
}

extern "C" const file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Differs from tty_fops in the write operation, which follows the redirect. tioccons recognizes a
// console file by that same function.
extern "C" const file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

extern "C" void tty_default_fops(file_operations* fops) { *fops = tty_fops; }

// The nodes /dev/tty and /dev/console, and the console's "active" file.

static cdev tty_cdev;
static cdev console_cdev;
static device* consdev;

static ssize_t show_cons_active(device*, device_attribute*, char* buf)
{
    console* cs[16];
    int i = 0;
    ssize_t count = 0;

    console_lock();
    for (console* c = console_drivers; c; c = c->next) {
        if (!c->device)
            continue;
        if (!c->write)
            continue;
        if ((c->flags & CON_ENABLED) == 0)
            continue;
        // At most 16 consoles are collected, which bounds both the array and the text.
        cs[i++] = c;
        if (i >= (int)ARRAY_SIZE(cs))
            break;
    }
    // Prints from the last collected to the first: tty0 followed by ttyS0 in the list gives "ttyS0
    // tty0". The newline comes where i reaches 0; with no console the text is empty.
    while (i--)
        count += sprintf(buf + count, "%s%d%c", cs[i]->name, cs[i]->index, i ? ' ' : '\n');
    console_unlock();
    return count;
}

static device_attribute dev_attr_active = {{"active", S_IRUGO}, show_cons_active, nullptr};

extern "C" void console_sysfs_notify(void)
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

extern "C" int __init tty_init(void)
{
    cdev_init(&tty_cdev, &tty_fops);
    // The system can't go on without this node, so a failure stops the boot.
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    consdev = device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");
    // Here a missing device is tolerated, and null tells console_sysfs_notify that there is
    // nothing to notify.
    if (IS_ERR(consdev))
        consdev = nullptr;
    else
        WARN_ON(device_create_file(consdev, &dev_attr_active) < 0);

    vty_init(&console_fops);
    return 0;
}
