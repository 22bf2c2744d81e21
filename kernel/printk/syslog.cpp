// The syslog call: reading the kernel log (consuming through the one
// shared reader position, or whole from the clear position), clearing it,
// and the console's log level.  /proc/kmsg reads through it too.
#include "internal.h"
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/syslog.h>
#include <asm/uaccess.h>

extern "C" {
// When nonzero, reading the whole log and asking for its size need a capability as well. The other
// actions need one through sys_syslog whatever this holds.
int dmesg_restrict;
}

namespace {

// LOG_LINE_MAX is 992 here, since the assertion below pins the sum at 1024. Both readers format
// one record at a time into a buffer of this size.
constexpr size_t WORK_SIZE = LOG_LINE_MAX + 32;
static_assert(WORK_SIZE == 1024);

// Bytes of the record at syslog_seq already handed out by a short read.
size_t syslog_partial;
// The level to restore on SYSLOG_ACTION_CONSOLE_ON; -1 means that none is saved.
int saved_console_loglevel = -1;

bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    // Reading the whole log and its size are open to everyone.
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, bool from_file)
{
    // The opener of /proc/kmsg was checked at open.
    if (from_file && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (!syslog_action_restricted(type) && !from_file)
        return 0;
    if (capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                                "(deprecated).\n",
                   current->exe_name, task_pid_nr(current));
        }
        return 0;
    }
    return -EPERM;
}

// Moves a reader position the log has overtaken to its oldest record.
void catch_up_syslog_locked()
{
    // Sequence numbers are compared, not indexes, because an index is just a place in the buffer
    // and says nothing about age. The partial count belonged to the record that is gone; if kept,
    // it would cut the start off a different one.
    if (syslog_seq < log_first_seq) {
        syslog_seq = log_first_seq;
        syslog_idx = log_first_idx;
        syslog_prev = 0;
        syslog_partial = 0;
    }
}

// Returns the bytes copied, or 0 when nothing is unread. The lock is taken anew for each record,
// so the position is checked again every round.
int syslog_print(char* buf, int size)
{
    char* text = static_cast<char*>(kmalloc(WORK_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    int len = 0;
    while (size > 0) {
        raw_spin_lock_irq(&logbuf_lock);
        catch_up_syslog_locked();
        if (syslog_seq == log_next_seq) {
            raw_spin_unlock_irq(&logbuf_lock);
            break;
        }
        log_record* msg = log_from_idx(syslog_idx);
        size_t skip = syslog_partial;
        // The whole record is formatted again even if part of it was handed out before; skip finds
        // the place to go on from.
        size_t n = msg_print_text(msg, syslog_prev, true, text, WORK_SIZE);
        // A 100-byte record read with size 30 takes the short-buffer branch: 30 bytes go out and
        // syslog_partial becomes 30. A next call with size 80 finds 100 - 30 = 70 bytes left,
        // which fit, so it copies from text + 30 and moves on to the next record.
        if (n - syslog_partial <= static_cast<size_t>(size)) {
            // The rest of the record fits: consume it.
            syslog_idx = log_next(syslog_idx);
            syslog_seq++;
            syslog_prev = msg->flags();
            n -= syslog_partial;
            syslog_partial = 0;
        } else if (!len) {
            // A short buffer takes what fits; the next call goes on.
            n = size;
            syslog_partial += n;
        } else {
            // Something was already copied, so a record that does not fit is left whole for the
            // next call.
            n = 0;
        }
        raw_spin_unlock_irq(&logbuf_lock);
        if (!n)
            break;
        // Copying to user space can fault and sleep, so it happens after the spinlock is dropped,
        // from the private copy in text.
        if (copy_to_user(buf, text + skip, n)) {
            // Bytes delivered in earlier rounds are reported in place of the error.
            if (!len)
                len = -EFAULT;
            break;
        }
        len += n;
        size -= n;
        buf += n;
    }
    kfree(text);
    return len;
}

// A null buf skips the copying and leaves just the clear step.
int syslog_print_all(char* buf, int size, bool clear)
{
    char* text = static_cast<char*>(kmalloc(WORK_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    int len = 0;

    raw_spin_lock_irq(&logbuf_lock);
    if (buf) {
        if (clear_seq < log_first_seq) {
            clear_seq = log_first_seq;
            clear_idx = log_first_idx;
        }
        // The newest records that fit.
        u64 seq = clear_seq;
        u32 idx = clear_idx;
        u8 prev = 0;
        // With no output buffer, msg_print_text just reports the length, so this pass adds up the
        // text since the clear position.
        while (seq < log_next_seq) {
            log_record* msg = log_from_idx(idx);
            len += msg_print_text(msg, prev, true, nullptr, 0);
            prev = msg->flags();
            idx = log_next(idx);
            seq++;
        }
        seq = clear_seq;
        idx = clear_idx;
        prev = 0;
        // Drops the oldest records until the rest fits. With records of 40, 50 and 60 bytes and
        // size 120, the sum 150 falls to 110 after one step, and copying starts at the second
        // record.
        while (len > size && seq < log_next_seq) {
            log_record* msg = log_from_idx(idx);
            len -= msg_print_text(msg, prev, true, nullptr, 0);
            prev = msg->flags();
            idx = log_next(idx);
            seq++;
        }

        // The end is fixed before the lock is first dropped, so records logged during the copy
        // cannot prolong the loop.
        u64 next_seq = log_next_seq;
        len = 0;
        prev = 0;
        while (len >= 0 && seq < next_seq) {
            log_record* msg = log_from_idx(idx);
            int textlen = msg_print_text(msg, prev, true, text, WORK_SIZE);
            // The position and flags are taken before unlocking, because msg points into the log
            // buffer and its record may be overwritten afterwards.
            idx = log_next(idx);
            seq++;
            prev = msg->flags();

            raw_spin_unlock_irq(&logbuf_lock);
            if (copy_to_user(buf + len, text, textlen))
                len = -EFAULT;
            else
                len += textlen;
            raw_spin_lock_irq(&logbuf_lock);

            if (seq < log_first_seq) {
                // The log overtook the copy.
                seq = log_first_seq;
                idx = log_first_idx;
                prev = 0;
            }
        }
    }
    if (clear) {
        // Clearing erases nothing: it moves the start for later whole reads and leaves syslog_seq
        // alone.
        clear_seq = log_next_seq;
        clear_idx = log_next_idx;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    kfree(text);
    return len;
}

}  // namespace

extern "C" {

int do_syslog(int type, char* buf, int len, bool from_file)
{
    int error = check_syslog_permissions(type, from_file);
    if (error)
        return error;

    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(VERIFY_WRITE, buf, len))
            return -EFAULT;
        // This test runs without logbuf_lock. Another reader may take the records first, in which
        // case syslog_print finds none and returns 0.
        error = wait_event_interruptible(log_wait, READ_ONCE(syslog_seq) != READ_ONCE(log_next_seq));
        if (error)
            return error;
        return syslog_print(buf, len);
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(VERIFY_WRITE, buf, len))
            return -EFAULT;
        return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
        syslog_print_all(nullptr, 0, true);
        return 0;
    case SYSLOG_ACTION_CONSOLE_OFF:
        // A second OFF must not save the lowered level. With level 7 and minimum 1, OFF saves 7
        // and sets 1, another OFF keeps the 7, and ON brings it back.
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        // len carries the level here, not a length. Setting it also drops a saved level, so a
        // later ON changes nothing.
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        saved_console_loglevel = -1;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
        raw_spin_lock_irq(&logbuf_lock);
        catch_up_syslog_locked();
        if (from_file) {
            // A byte distance in the buffer: callers only test it
            // against zero.
            error = log_next_idx - syslog_idx;
        } else {
            u64 seq = syslog_seq;
            u32 idx = syslog_idx;
            u8 prev = syslog_prev;
            error = 0;
            while (seq < log_next_seq) {
                log_record* msg = log_from_idx(idx);
                error += msg_print_text(msg, prev, true, nullptr, 0);
                idx = log_next(idx);
                seq++;
                prev = msg->flags();
            }
            // The loop counted the first record in full, so the part already handed out comes off:
            // 300 bytes with 30 handed out give 270.
            error -= syslog_partial;
        }
        raw_spin_unlock_irq(&logbuf_lock);
        return error;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
        return log_buf_len;
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, char* buf, int len)
{
    return do_syslog(type, buf, len, false);
}

}  // extern "C"
