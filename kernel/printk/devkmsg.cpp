// /dev/kmsg: one structured log record per read, and messages injected into
// the log by writes.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/syslog.h>
#include <drelm/uaccess.h>
#include <drelm/uio.h>
#include <drelm/aio.h>
#include <drelm/wait.h>

#include "internal.h"

namespace {

// Gives each reader its own position in the log: a read takes the record there, turns it into text
// in the reader's private buffer and moves the position on by one. Records are formatted under
// logbuf_lock, while the reader's mutex keeps two reads on one open file from sharing the buffer.
// A reader that has caught up sleeps on log_wait, the queue that poll watches too. Writes keep no
// state: they join the pieces, split off an optional priority and pass the rest to printk_emit.
constexpr size_t USER_LINE_MAX = 8192;

struct devkmsg_user {
    // seq numbers the next record to return and idx is its byte offset in the log, so the two must
    // change together.
    u64 seq;
    u32 idx;
    // Flags of the last record returned; they decide the continuation mark of the next one.
    u8 prev;
    mutex lock;
    // The text is built here first because copy_to_user may fault and sleep, which is not allowed
    // under logbuf_lock.
    char buf[USER_LINE_MAX];
};

// Appends text with bytes outside printable ASCII and the backslash as
// "\xNN", so that every record stays on one line.
size_t append_escaped(char* out, size_t pos, size_t size, const char* text, size_t len)
{
    for (size_t i = 0; i < len && pos < size; i++) {
        unsigned char c = (unsigned char)text[i];
        // The backslash is escaped too (as \x5c), so a literal "\x" in a message cannot be taken
        // for an escape. scnprintf returns what it really wrote, so pos never passes size.
        if (c < ' ' || c >= 127 || c == '\\')
            pos += scnprintf(out + pos, size - pos, "\\x%02x", c);
        else
            out[pos++] = (char)c;
    }
    return pos;
}

bool nonblocking(file* f) { return f->f_flags & O_NONBLOCK; }

int devkmsg_open(inode*, file* f)
{
    // Writers need no reader position.
    if ((f->f_flags & O_ACCMODE) == O_WRONLY)
        return 0;
    devkmsg_user* user = (devkmsg_user*)kmalloc(sizeof(devkmsg_user), GFP_KERNEL);
    if (!user)
        return -ENOMEM;
    mutex_init(&user->lock);
    // Number and offset are read under one hold of the lock, or a record stored in between could
    // leave them naming different records.
    raw_spin_lock_irq(&logbuf_lock);
    user->seq = log_first_seq;
    user->idx = log_first_idx;
    user->prev = 0;
    raw_spin_unlock_irq(&logbuf_lock);
    f->f_private = user;
    return 0;
}

int devkmsg_release(inode*, file* f)
{
    kfree(f->f_private);
    f->f_private = nullptr;
    return 0;
}

// Returns one record or an error. The position moves on before the size check and the copy, so
// after -EINVAL or -EFAULT the next read gets the following record.
ssize_t devkmsg_read(file* f, char* buf, size_t count, loff_t*)
{
    devkmsg_user* user = (devkmsg_user*)f->f_private;
    if (!user)
        return -EBADF;
    int ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;

    raw_spin_lock_irq(&logbuf_lock);
    // Equal numbers mean that nothing is unread. The lock is dropped to sleep, and the test is
    // repeated under it because the wait reads log_next_seq without the lock.
    while (user->seq == log_next_seq) {
        raw_spin_unlock_irq(&logbuf_lock);
        if (nonblocking(f)) {
            ret = -EAGAIN;
            goto out;
        }
        ret = wait_event_interruptible(log_wait, user->seq != log_next_seq);
        if (ret)
            goto out;
        raw_spin_lock_irq(&logbuf_lock);
    }

    // Once its record is overwritten, idx may point into the middle of newer data, so this test
    // must come before idx is used.
    if (user->seq < log_first_seq) {
        // Records were overwritten: say so once, then go on from the oldest.
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        raw_spin_unlock_irq(&logbuf_lock);
        ret = -EPIPE;
        goto out;
    }

    {
        log_record* msg = log_from_idx(user->idx);
        u8 flags = msg->flags();
        char cont = '-';
        // A line in three pieces is marked c, +, +: the last piece is no fragment itself, but it
        // follows one and has no prefix of its own.
        if (flags & LOG_CONT)
            cont = (user->prev & LOG_CONT) ? '+' : 'c';
        else if ((user->prev & LOG_CONT) && !(flags & LOG_PREFIX))
            cont = '+';

        // Facility 1 and level 6 give 1 << 3 | 6 = 14. The time is in microseconds.
        size_t len = scnprintf(user->buf, USER_LINE_MAX, "%u,%llu,%llu,%c;",
                               (unsigned)(msg->facility << 3 | msg->level()),
                               (unsigned long long)user->seq,
                               (unsigned long long)(msg->ts_nsec / 1000), cont);
        len = append_escaped(user->buf, len, USER_LINE_MAX - 1, msg->text(), msg->text_len);
        user->buf[len++] = '\n';

        // Each string of the dictionary on a line of its own, after a blank.
        const char* dict = msg->dict();
        // Zero bytes separate the strings. The bound puts the blank at index 8189 at the latest
        // and the newline at 8191, the last byte of the buffer.
        for (size_t i = 0; i < msg->dict_len && len < USER_LINE_MAX - 2;) {
            size_t end = i;
            while (end < msg->dict_len && dict[end])
                end++;
            user->buf[len++] = ' ';
            len = append_escaped(user->buf, len, USER_LINE_MAX - 1, dict + i, end - i);
            user->buf[len++] = '\n';
            i = end + 1;
        }

        user->prev = flags;
        user->idx = log_next(user->idx);
        user->seq++;
        raw_spin_unlock_irq(&logbuf_lock);

        if (len > count) {
            ret = -EINVAL;
            goto out;
        }
        if (copy_to_user(buf, user->buf, len)) {
            ret = -EFAULT;
            goto out;
        }
        ret = (int)len;
    }
out:
    mutex_unlock(&user->lock);
    return ret;
}

ssize_t devkmsg_writev(kiocb*, const iovec* iv, unsigned long count, loff_t)
{
    size_t len = 0;
    for (unsigned long i = 0; i < count; i++)
        len += iv[i].iov_len;
    if (len > LOG_LINE_MAX)
        return -EINVAL;
    // The pieces are joined before parsing, so a message spread over several vectors is still
    // logged by one call. The extra byte holds the closing zero.
    char* text = (char*)kmalloc(len + 1, GFP_KERNEL);
    if (!text)
        return -ENOMEM;

    char* line = text;
    for (unsigned long i = 0; i < count; i++) {
        if (copy_from_user(line, iv[i].iov_base, iv[i].iov_len)) {
            kfree(text);
            return -EFAULT;
        }
        line += iv[i].iov_len;
    }
    *line = '\0';

    int level = default_message_loglevel;
    int facility = 1;  // messages from user space
    line = text;
    if (line[0] == '<') {
        char* end = nullptr;
        unsigned long u = simple_strtoul(line + 1, &end, 10);
        // Without digits and a closing bracket the "<" is ordinary text. "<30>up" gives level 30 &
        // 7 = 6 and facility 30 >> 3 = 3, while "<6>up" keeps facility 1.
        if (end && end > line + 1 && *end == '>') {
            level = u & 7;
            if (u >> 3)
                facility = (u8)(u >> 3);
            line = end + 1;
        }
    }
    // The text is an argument and not the format, so percent signs in it are not interpreted.
    printk_emit(facility, level, nullptr, 0, "%s", line);
    kfree(text);
    return (ssize_t)len;
}

loff_t devkmsg_llseek(file* f, loff_t offset, int whence)
{
    devkmsg_user* user = (devkmsg_user*)f->f_private;
    if (!user)
        return -EBADF;
    // Positions are records, not bytes, so whence alone chooses the place.
    if (offset)
        return -ESPIPE;
    loff_t ret = 0;
    raw_spin_lock_irq(&logbuf_lock);
    switch (whence) {
    case SEEK_SET:
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        break;
    // Starts at the last clear. If that record has been overwritten since, the next read returns
    // -EPIPE and goes on from the oldest.
    case SEEK_DATA:
        user->idx = clear_idx;
        user->seq = clear_seq;
        break;
    case SEEK_END:
        user->idx = log_next_idx;
        user->seq = log_next_seq;
        break;
    default:
        ret = -EINVAL;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    return ret;
}

unsigned int devkmsg_poll(file* f, poll_table* wait)
{
    devkmsg_user* user = (devkmsg_user*)f->f_private;
    if (!user)
        return POLLERR | POLLNVAL;
    // Joining the queue comes before the test, so a record stored between the two still wakes the
    // poller.
    poll_wait(f, &log_wait, wait);
    unsigned int ret = 0;
    raw_spin_lock_irq(&logbuf_lock);
    if (user->seq < log_next_seq)
        ret = POLLIN | POLLRDNORM;
    raw_spin_unlock_irq(&logbuf_lock);
    return ret;
}

}  // namespace

extern "C" const file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .aio_write = devkmsg_writev,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};
