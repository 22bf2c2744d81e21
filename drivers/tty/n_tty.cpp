// The N_TTY line discipline: the read ring and its line state, the settings
// that choose the input path, reading whole lines or bytes under the
// VMIN/VTIME rules, poll and the discipline's ioctls.
#include "n_tty.h"

#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/bitops.h>
#include <drelm/export.h>

// Received bytes wait in a ring described by rx_head, rx_tail and rx_count, and the code here
// changes these under read_ring_lock. In canonical mode eol_map marks the slots that end a line
// and lines_ready counts them, so a read sleeps until a line is complete; otherwise byte counts
// and the VMIN/VTIME values decide. n_tty_open allocates this state and derives the input path
// through n_tty_set_termios. Whenever bytes are consumed or discarded, receive_room is recomputed,
// which also restarts delivery from the port's buffer if it had dropped to zero.
extern "C" void n_tty_set_room(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    int left;
    int old_left;

    if (I_PARMRK(tty)) {
        // Each byte may take three slots.
        left = N_TTY_BUF_SIZE - ldata->rx_count * 3 - 1;
    } else {
        // One slot is kept back, because a newline may still take the last one. With 10 bytes
        // queued this gives N_TTY_BUF_SIZE - 11, against N_TTY_BUF_SIZE - 31 under PARMRK.
        left = N_TTY_BUF_SIZE - ldata->rx_count - 1;
    }

    // Erase characters must still reach a full ring that holds no line.
    if (left <= 0)
        left = ldata->canon_mode && !ldata->lines_ready;
    old_left = tty->receive_room;
    tty->receive_room = left;

    // The port's work is queued only when the room goes from none to some; otherwise delivery was
    // not held up.
    if (left && !old_left) {
        if (!tty->port->itty) {
            static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
            WARN(__ratelimit(&rs), "scheduling with invalid itty\n");
        }
        schedule_work(&tty->port->buf.work);
    }
}

extern "C" void __put_read_byte(unsigned char c, n_tty_ldata* ldata)
{
    // A full ring drops the byte without telling the caller, so a caller that wants to beep must
    // test rx_count first.
    if (ldata->rx_count < N_TTY_BUF_SIZE) {
        ldata->rx_buf[ldata->rx_head] = c;
        ldata->rx_head = (ldata->rx_head + 1) & N_TTY_RING_MASK;
        ldata->rx_count++;
    }
}

extern "C" void put_read_byte(unsigned char c, n_tty_ldata* ldata)
{
    unsigned long flags;
    spin_lock_irqsave(&ldata->read_ring_lock, flags);
    __put_read_byte(c, ldata);
    spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
}

// Takes echo_lock, a mutex, so it may sleep and must not be called with a spinlock held.
extern "C" void reset_buffer_flags(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    unsigned long flags;

    spin_lock_irqsave(&ldata->read_ring_lock, flags);
    ldata->rx_head = ldata->rx_tail = ldata->rx_count = 0;
    spin_unlock_irqrestore(&ldata->read_ring_lock, flags);

    mutex_lock(&ldata->echo_lock);
    ldata->echo_start = ldata->echo_count = 0;
    mutex_unlock(&ldata->echo_lock);

    ldata->line_start = ldata->lines_ready = ldata->erase_open = 0;
    bitmap_zero(ldata->eol_map, N_TTY_BUF_SIZE);
    n_tty_set_room(tty);
}

extern "C" void n_tty_flush_buffer(tty_struct* tty)
{
    unsigned long flags;

    reset_buffer_flags(tty);
    if (!tty->link)
        return;

    // The flush is noted in this side's ctrl_status, which a packet-mode reader at the other end
    // fetches through its own link.
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    if (tty->link->packet) {
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        wake_up_interruptible(&tty->link->read_wait);
    }
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
}

// In canonical mode only finished lines count, up to line_start; the line still being edited is
// left out.
extern "C" ssize_t n_tty_chars_in_buffer(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    unsigned long flags;
    ssize_t n = 0;

    spin_lock_irqsave(&ldata->read_ring_lock, flags);
    if (!ldata->canon_mode) {
        n = ldata->rx_count;
    } else if (ldata->lines_ready) {
        // With rx_tail 10 and line_start 25 the result is 15; after a wrap, with rx_tail at
        // N_TTY_BUF_SIZE - 5 and line_start at 3, it is 8. Equal positions while a line is ready
        // mean a ring full of finished lines, so they give N_TTY_BUF_SIZE and not 0.
        if (ldata->line_start > ldata->rx_tail)
            n = ldata->line_start - ldata->rx_tail;
        else
            n = ldata->line_start + N_TTY_BUF_SIZE - ldata->rx_tail;
    }
    spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
    return n;
}

// A null old, as n_tty_open passes it, counts as a change of canonical mode, so the line state
// starts afresh.
static void n_tty_set_termios(tty_struct* tty, ktermios* old)
{
    n_tty_ldata* ldata = ldata_of(tty);
    int canon_change = 1;

    if (old)
        canon_change = (old->c_lflag ^ tty->termios.c_lflag) & ICANON;
    if (canon_change) {
        bitmap_zero(ldata->eol_map, N_TTY_BUF_SIZE);
        // Queued bytes survive the switch. Entering canonical mode, they become an unfinished line
        // that can still be edited and is not ready to read; leaving it, they are readable at
        // once, hence the wake-up.
        ldata->line_start = ldata->rx_tail;
        ldata->lines_ready = 0;
        ldata->erase_open = 0;
        if (!L_ICANON(tty) && ldata->rx_count)
            wake_up_interruptible(&tty->read_wait);
    }

    // The comparison matters: canon_mode is one bit wide and would keep only the lowest bit of the
    // masked flag.
    ldata->canon_mode = (L_ICANON(tty) != 0);
    if (test_bit(TTY_HW_COOK_IN, &tty->flags)) {
        ldata->raw_input = 1;
        ldata->bulk_raw = 1;
        n_tty_set_room(tty);
        return;
    }
    if (I_ISTRIP(tty) || I_IUCLC(tty) || I_IGNCR(tty) || I_ICRNL(tty) || I_INLCR(tty) ||
        L_ICANON(tty) || I_IXON(tty) || L_ISIG(tty) || L_ECHO(tty) || I_PARMRK(tty)) {
        // A set bit sends that byte value through the full checks of n_tty_receive_char, a clear
        // bit through its fast path. Starting from zero removes the characters of the former
        // settings.
        bitmap_zero(ldata->special_map, 256);

        if (I_IGNCR(tty) || I_ICRNL(tty))
            __set_bit('\r', ldata->special_map);
        if (I_INLCR(tty))
            __set_bit('\n', ldata->special_map);

        if (L_ICANON(tty)) {
            __set_bit(ERASE_CHAR(tty), ldata->special_map);
            __set_bit(KILL_CHAR(tty), ldata->special_map);
            __set_bit(EOF_CHAR(tty), ldata->special_map);
            __set_bit('\n', ldata->special_map);
            __set_bit(EOL_CHAR(tty), ldata->special_map);
            if (L_IEXTEN(tty)) {
                __set_bit(WERASE_CHAR(tty), ldata->special_map);
                __set_bit(LNEXT_CHAR(tty), ldata->special_map);
                __set_bit(EOL2_CHAR(tty), ldata->special_map);
                if (L_ECHO(tty))
                    __set_bit(REPRINT_CHAR(tty), ldata->special_map);
            }
        }
        if (I_IXON(tty)) {
            __set_bit(START_CHAR(tty), ldata->special_map);
            __set_bit(STOP_CHAR(tty), ldata->special_map);
        }
        if (L_ISIG(tty)) {
            __set_bit(INTR_CHAR(tty), ldata->special_map);
            __set_bit(QUIT_CHAR(tty), ldata->special_map);
            __set_bit(SUSP_CHAR(tty), ldata->special_map);
        }
        // A control character set to 0 is disabled.
        __clear_bit(__DISABLED_CHAR, ldata->special_map);
        ldata->raw_input = 0;
        ldata->bulk_raw = 0;
    } else {
        ldata->raw_input = 1;
        // bulk_raw lets n_tty_receive_buf copy whole blocks without reading the per-byte flags.
        // That is possible only if breaks and parity errors need no treatment here and the driver
        // declares TTY_DRIVER_REAL_RAW; otherwise raw input still goes byte by byte.
        if ((I_IGNBRK(tty) || (!I_BRKINT(tty) && !I_PARMRK(tty))) &&
            (I_IGNPAR(tty) || !I_INPCK(tty)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW))
            ldata->bulk_raw = 1;
        else
            ldata->bulk_raw = 0;
    }
    n_tty_set_room(tty);

    // Turning IXON off restarts output that it had stopped.
    if (!I_IXON(tty) && old && (old->c_iflag & IXON) && !tty->flow_stopped)
        start_tty(tty);

    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

static void n_tty_close(tty_struct* tty)
{
    n_tty_ldata* ldata = ldata_of(tty);
    // Must come before the frees, as the flush still reaches the ring and its locks through
    // disc_data.
    n_tty_flush_buffer(tty);
    kfree(ldata->rx_buf);
    kfree(ldata->echo_ring);
    kfree(ldata);
    tty->disc_data = nullptr;
}

static int n_tty_open(tty_struct* tty)
{
    auto* ldata = static_cast<n_tty_ldata*>(kzalloc(sizeof(n_tty_ldata), GFP_KERNEL));
    if (!ldata)
        return -ENOMEM;

    ldata->overrun_stamp = jiffies;
    mutex_init(&ldata->atomic_read_lock);
    mutex_init(&ldata->output_lock);
    mutex_init(&ldata->echo_lock);
    spin_lock_init(&ldata->read_ring_lock);

    ldata->rx_buf = static_cast<unsigned char*>(kzalloc(N_TTY_BUF_SIZE, GFP_KERNEL));
    ldata->echo_ring = static_cast<unsigned char*>(kzalloc(N_TTY_BUF_SIZE, GFP_KERNEL));
    // kfree accepts null, so one branch undoes either failed allocation.
    if (!ldata->rx_buf || !ldata->echo_ring) {
        kfree(ldata->rx_buf);
        kfree(ldata->echo_ring);
        kfree(ldata);
        return -ENOMEM;
    }

    // Must precede the calls below, since reset_buffer_flags and n_tty_set_termios find the state
    // through ldata_of.
    tty->disc_data = ldata;
    reset_buffer_flags(tty);
    tty_unthrottle(tty);
    ldata->out_column = 0;
    n_tty_set_termios(tty, nullptr);
    tty->minimum_to_wake = 1;
    tty->closing = 0;
    return 0;
}

static int input_available_p(tty_struct* tty, int amt)
{
    n_tty_ldata* ldata = ldata_of(tty);

    // Input still on its way to the discipline is pushed in first, so that the tests below count
    // it. amt has no effect on canonical line reading, and 0 stands for one byte.
    tty_flush_to_ldisc(tty);
    if (ldata->canon_mode && !L_EXTPROC(tty)) {
        if (ldata->lines_ready)
            return 1;
    } else if (ldata->rx_count >= (amt ? amt : 1)) {
        return 1;
    }
    return 0;
}

// Copies one stretch of the ring without wrapping; the second call takes
// the part after the wrap.
static int copy_from_read_buf(tty_struct* tty, unsigned char** b, size_t* nr)
{
    n_tty_ldata* ldata = ldata_of(tty);
    unsigned long flags;
    int retval;
    size_t n;
    bool is_eof;

    retval = 0;
    spin_lock_irqsave(&ldata->read_ring_lock, flags);
    // With rx_tail at N_TTY_BUF_SIZE - 4 and 10 bytes queued, the first call takes at most 4 bytes
    // and the second the other 6 from slot 0.
    n = min(ldata->rx_count, N_TTY_BUF_SIZE - ldata->rx_tail);
    n = min(*nr, n);
    spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
    if (n) {
        // The copy may sleep, so the spinlock is not held across it. The slots cannot be refilled
        // meanwhile, because rx_count drops only afterwards. The result is the number of bytes not
        // copied, and those stay in the ring.
        retval = copy_to_user(*b, &ldata->rx_buf[ldata->rx_tail], n);
        n -= retval;
        is_eof = n == 1 && ldata->rx_buf[ldata->rx_tail] == EOF_CHAR(tty);
        spin_lock_irqsave(&ldata->read_ring_lock, flags);
        ldata->rx_tail = (ldata->rx_tail + n) & N_TTY_RING_MASK;
        ldata->rx_count -= n;
        // With EXTPROC a lone end-of-file byte becomes an empty read.
        if (L_EXTPROC(tty) && ldata->canon_mode && is_eof && !ldata->rx_count)
            n = 0;
        spin_unlock_irqrestore(&ldata->read_ring_lock, flags);
        *b += n;
        *nr -= n;
    }
    return retval;
}

static int job_control(tty_struct* tty, file* f)
{
    // Console writes and reads are not job controlled.
    if (f->f_op->write == redirected_tty_write || current->sig_group->ctty != tty)
        return 0;

    if (!tty->pgrp) {
        printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
        return 0;
    }
    // A background reader is stopped by SIGTTIN and its read restarts once it is continued. If the
    // signal is ignored or the group is orphaned, stopping would not work or nobody would continue
    // it, so the read fails with -EIO instead.
    if (task_pgrp(current) != tty->pgrp) {
        if (is_ignored(SIGTTIN) || is_current_pgrp_orphaned())
            return -EIO;
        kill_pgrp(task_pgrp(current), SIGTTIN, 1);
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTSYS;
    }
    return 0;
}

// Once bytes have been stored their count is returned, even if an error ended the loop; the error
// shows only when nothing was stored.
static ssize_t n_tty_read(tty_struct* tty, file* f, unsigned char* buf, size_t nr)
{
    n_tty_ldata* ldata = ldata_of(tty);
    unsigned char* b = buf;
    wait_queue wait;
    int c;
    int minimum, time;
    ssize_t retval = 0;
    ssize_t size;
    long timeout;
    unsigned long flags;
    int packet;

do_it_again:
    c = job_control(tty, f);
    if (c < 0)
        return c;

    minimum = time = 0;
    timeout = MAX_SCHEDULE_TIMEOUT;
    if (!ldata->canon_mode) {
        // VTIME counts tenths of a second: with HZ at 1000 and VTIME 5, time is 500 ticks. When
        // VMIN is also set, the first wait has no limit and this one starts after data has
        // arrived.
        time = (HZ / 10) * TIME_CHAR(tty);
        minimum = MIN_CHAR(tty);
        if (minimum) {
            if (time)
                tty->minimum_to_wake = 1;
            else if (!waitqueue_active(&tty->read_wait) || (tty->minimum_to_wake > minimum))
                tty->minimum_to_wake = minimum;
        } else {
            // With VMIN 0 the read ends at the first data. VTIME then limits the wait for it, and
            // clearing time keeps the limit from being rearmed; with VTIME 0 too, the timeout of 0
            // makes the read return at once.
            timeout = 0;
            if (time) {
                timeout = time;
                time = 0;
            }
            tty->minimum_to_wake = minimum = 1;
        }
    }

    // Only one reader consumes at a time, so a line is never split.
    if (f->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&ldata->atomic_read_lock))
            return -EAGAIN;
    } else {
        if (mutex_lock_interruptible(&ldata->atomic_read_lock))
            return -ERESTARTSYS;
    }
    packet = tty->packet;

    init_waitqueue_entry(&wait, current);
    add_wait_queue(&tty->read_wait, &wait);
    while (nr) {
        // A packet-mode master first reads the pending control status.
        if (packet && tty->link->ctrl_status) {
            unsigned char cs;
            // Status and data never share a read: bytes already stored are returned first and the
            // status waits for the next call.
            if (b != buf)
                break;
            spin_lock_irqsave(&tty->link->ctrl_lock, flags);
            cs = tty->link->ctrl_status;
            tty->link->ctrl_status = 0;
            spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
            if (put_user(cs, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
            break;
        }
        // The state is set before the test for input, so that a wake-up arriving between the test
        // and schedule_timeout is not lost.
        set_current_state(TASK_INTERRUPTIBLE);

        // With VMIN 10 and 4 bytes already stored, 6 more are enough, so the wake-up threshold
        // falls to 6.
        if (((minimum - (b - buf)) < tty->minimum_to_wake) && ((minimum - (b - buf)) >= 1))
            tty->minimum_to_wake = (minimum - (b - buf));

        if (!input_available_p(tty, 0)) {
            if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
                retval = -EIO;
                break;
            }
            // A reader through /dev/console keeps its file across a hangup
            // of the line; it must still leave, as the hangup waits for
            // every user of the discipline.
            if (tty_hung_up_p(f) || test_bit(TTY_HUPPING, &tty->flags))
                break;
            if (!timeout)
                break;
            if (f->f_flags & O_NONBLOCK) {
                retval = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                retval = -ERESTARTSYS;
                break;
            }
            n_tty_set_room(tty);
            timeout = schedule_timeout(timeout);
            continue;
        }
        __set_current_state(TASK_RUNNING);

        if (packet && b == buf) {
            if (put_user(TIOCPKT_DATA, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
        }

        if (ldata->canon_mode && !L_EXTPROC(tty)) {
            // At most one line per read.
            while (nr && ldata->rx_count) {
                spin_lock_irqsave(&ldata->read_ring_lock, flags);
                int eol = test_and_clear_bit(ldata->rx_tail, ldata->eol_map);
                c = ldata->rx_buf[ldata->rx_tail];
                ldata->rx_tail = ((ldata->rx_tail + 1) & N_TTY_RING_MASK);
                ldata->rx_count--;
                if (eol) {
                    if (--ldata->lines_ready < 0)
                        ldata->lines_ready = 0;
                }
                spin_unlock_irqrestore(&ldata->read_ring_lock, flags);

                // The end-of-file marker of a line is not handed out.
                if (!eol || (c != __DISABLED_CHAR)) {
                    if (put_user(c, b)) {
                        retval = -EFAULT;
                        break;
                    }
                    b++;
                    nr--;
                }
                if (eol)
                    break;
            }
            if (retval)
                break;
        } else {
            int uncopied;
            uncopied = copy_from_read_buf(tty, &b, &nr);
            uncopied += copy_from_read_buf(tty, &b, &nr);
            if (uncopied) {
                retval = -EFAULT;
                break;
            }
        }

        if (n_tty_chars_in_buffer(tty) <= TTY_THRESHOLD_UNTHROTTLE) {
            n_tty_set_room(tty);
            if (tty->count)
                tty_unthrottle(tty);
        }

        // In canonical mode minimum is 0, so a single pass, and thus one line, ends the read.
        if (b - buf >= minimum)
            break;
        if (time)
            timeout = time;
    }
    mutex_unlock(&ldata->atomic_read_lock);
    remove_wait_queue(&tty->read_wait, &wait);
    __set_current_state(TASK_RUNNING);

    if (!waitqueue_active(&tty->read_wait))
        tty->minimum_to_wake = minimum;

    size = b - buf;
    if (size) {
        retval = size;
        // TTY_PUSH is set when end-of-file closes a line that has text. Take "abc" plus the
        // marker, read with nr 3: the buffer fills, nr is 0 and the flag stays. The next read
        // finds only the marker and stores nothing, which would look like end of file, so it
        // clears the flag and starts over. A read with space left has consumed the marker itself
        // and drops the flag.
        if (nr)
            clear_bit(TTY_PUSH, &tty->flags);
    } else if (test_and_clear_bit(TTY_PUSH, &tty->flags)) {
        goto do_it_again;
    }

    n_tty_set_room(tty);
    return retval;
}

static unsigned int n_tty_poll(tty_struct* tty, file* f, poll_table* wait)
{
    unsigned int mask = 0;

    poll_wait(f, &tty->read_wait, wait);
    poll_wait(f, &tty->write_wait, wait);
    // Without VTIME the terminal is readable only once VMIN bytes are queued; with it, one byte is
    // enough.
    if (input_available_p(tty, TIME_CHAR(tty) ? 0 : MIN_CHAR(tty)))
        mask |= POLLIN | POLLRDNORM;
    if (tty->packet && tty->link->ctrl_status)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
        mask |= POLLHUP;
    if (tty_hung_up_p(f))
        mask |= POLLHUP;
    if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
        if (MIN_CHAR(tty) && !TIME_CHAR(tty))
            tty->minimum_to_wake = MIN_CHAR(tty);
        else
            tty->minimum_to_wake = 1;
    }
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
        tty_chars_in_buffer(tty) < 256 && tty_write_room(tty) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

static unsigned long inq_canon(n_tty_ldata* ldata)
{
    int nr, head, tail;

    if (!ldata->lines_ready)
        return 0;
    head = ldata->line_start;
    tail = ldata->rx_tail;
    // The mask also handles a wrap. With rx_tail 5 and line_start 12 this is 7, and one
    // end-of-file marker among those slots lowers it to 6.
    nr = (head - tail) & N_TTY_RING_MASK;
    // End-of-file markers are not data.
    while (head != tail) {
        if (test_bit(tail, ldata->eol_map) && ldata->rx_buf[tail] == __DISABLED_CHAR)
            nr--;
        tail = (tail + 1) & N_TTY_RING_MASK;
    }
    return nr;
}

static int n_tty_ioctl(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg)
{
    n_tty_ldata* ldata = ldata_of(tty);
    int retval;

    switch (cmd) {
    case TIOCOUTQ:
        return put_user(tty_chars_in_buffer(tty), reinterpret_cast<int*>(arg));
    case TIOCINQ:
        retval = ldata->rx_count;
        if (L_ICANON(tty))
            retval = inq_canon(ldata);
        return put_user(retval, reinterpret_cast<unsigned int*>(arg));
    default:
        return n_tty_ioctl_helper(tty, f, cmd, arg);
    }
}

extern "C" tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .owner = nullptr,
    .refcount = 0,
};

extern "C" void n_tty_inherit_ops(tty_ldisc_ops* ops)
{
    *ops = tty_ldisc_N_TTY;
    ops->owner = nullptr;
    ops->refcount = ops->flags = 0;
}

EXPORT_SYMBOL(n_tty_inherit_ops);
