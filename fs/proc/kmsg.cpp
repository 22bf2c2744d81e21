// /proc/kmsg: the kernel log read as a file, consuming records through the
// log's one shared reader position.
#include "internal.h"
#include <drelm/init.h>
#include <drelm/poll.h>
#include <drelm/syslog.h>
#include <drelm/wait.h>

namespace {

int kmsg_open(inode*, file*)
{
    return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_FILE);
}

int kmsg_release(inode*, file*)
{
    do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_FILE);
    return 0;
}

ssize_t kmsg_read(file* f, char* buf, size_t count, loff_t*)
{
    if ((f->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_FILE))
        return -EAGAIN;
    return do_syslog(SYSLOG_ACTION_READ, buf, count, SYSLOG_FROM_FILE);
}

unsigned int kmsg_poll(file* f, poll_table* wait)
{
    poll_wait(f, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_FILE))
        return POLLIN | POLLRDNORM;
    return 0;
}

constinit const file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

int __init proc_kmsg_init(void)
{
    proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
    return 0;
}
device_initcall(proc_kmsg_init);

}  // namespace
