// /dev/rfkill: every open file gets an add event per switch present, then
// the add, delete and change events that follow; writing a change event
// sets the soft block of one switch or of every switch of a type.
#include "rfkill.h"

#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/miscdevice.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/wait.h>

namespace {

struct rfkill_int_event {
    list_head list;
    rfkill_user_event ev;
};

struct rfkill_data {
    list_head list;
    list_head events;
    mutex mtx;
    wait_queue_head read_wait;
    bool input_handler;
};

LIST_HEAD(rfkill_fds);

constexpr unsigned int RFKILL_IOCTL_NOINPUT = RFKILL_IOC_MAGIC << 8 | RFKILL_IOC_NOINPUT;

void free_events(rfkill_data* data)
{
    while (!list_empty(&data->events)) {
        rfkill_int_event* ev = list_first_entry(&data->events, rfkill_int_event, list);
        list_del(&ev->list);
        kfree(ev);
    }
}

int rfkill_fop_open(inode* i, file* f)
{
    rfkill_data* data = (rfkill_data*)kzalloc(sizeof(*data), GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    INIT_LIST_HEAD(&data->events);
    mutex_init(&data->mtx);
    init_waitqueue_head(&data->read_wait);

    mutex_guard g(&rfkill_global_mutex);
    {
        mutex_guard fg(&data->mtx);
        for (rfkill* r : list_entries(&rfkill_list, &rfkill::node)) {
            rfkill_int_event* ev = (rfkill_int_event*)kzalloc(sizeof(*ev), GFP_KERNEL);
            if (!ev) {
                free_events(data);
                kfree(data);
                return -ENOMEM;
            }
            rfkill_fill_event(&ev->ev, r, RFKILL_OP_ADD);
            list_add_tail(&ev->list, &data->events);
        }
    }
    list_add(&data->list, &rfkill_fds);
    f->f_private = data;
    return nonseekable_open(i, f);
}

unsigned int rfkill_fop_poll(file* f, poll_table* wait)
{
    rfkill_data* data = (rfkill_data*)f->f_private;
    poll_wait(f, &data->read_wait, wait);
    mutex_guard g(&data->mtx);
    if (!list_empty(&data->events))
        return POLLIN | POLLRDNORM;
    return POLLOUT | POLLWRNORM;
}

ssize_t rfkill_fop_read(file* f, char* buf, size_t count, loff_t*)
{
    rfkill_data* data = (rfkill_data*)f->f_private;
    mutex_lock(&data->mtx);
    while (list_empty(&data->events)) {
        if (f->f_flags & O_NONBLOCK) {
            mutex_unlock(&data->mtx);
            return -EAGAIN;
        }
        mutex_unlock(&data->mtx);
        int ret = wait_event_interruptible(data->read_wait, !list_empty(&data->events));
        if (ret)
            return -ERESTARTSYS;
        mutex_lock(&data->mtx);
    }

    rfkill_int_event* ev = list_first_entry(&data->events, rfkill_int_event, list);
    size_t sz = min(count, sizeof(ev->ev));
    ssize_t ret = copy_to_user(buf, &ev->ev, sz) ? -EFAULT : (ssize_t)sz;
    list_del(&ev->list);
    kfree(ev);
    mutex_unlock(&data->mtx);
    return ret;
}

ssize_t rfkill_fop_write(file*, const char* buf, size_t count, loff_t*)
{
    if (count < RFKILL_EVENT_SIZE_MIN)
        return -EINVAL;
    // Older writers send 7 bytes; the hard byte is never read.
    count = min(count, sizeof(rfkill_user_event));
    rfkill_user_event ev = {};
    if (copy_from_user(&ev, buf, count))
        return -EFAULT;
    if (ev.op != RFKILL_OP_CHANGE && ev.op != RFKILL_OP_CHANGE_ALL)
        return -EINVAL;
    if (ev.type >= NUM_RFKILL_TYPES)
        return -EINVAL;

    mutex_guard g(&rfkill_global_mutex);
    if (ev.op == RFKILL_OP_CHANGE_ALL) {
        if (ev.type == RFKILL_TYPE_ALL) {
            for (int i = 0; i < NUM_RFKILL_TYPES; i++)
                rfkill_global_set_sw((rfkill_type)i, ev.soft);
        } else {
            rfkill_global_set_sw((rfkill_type)ev.type, ev.soft);
        }
    }
    for (rfkill* r : list_entries(&rfkill_list, &rfkill::node)) {
        if (r->idx != ev.idx && ev.op != RFKILL_OP_CHANGE_ALL)
            continue;
        if (r->type != ev.type && ev.type != RFKILL_TYPE_ALL)
            continue;
        rfkill_set_block(r, ev.soft);
    }
    return count;
}

int rfkill_fop_release(inode*, file* f)
{
    rfkill_data* data = (rfkill_data*)f->f_private;
    {
        mutex_guard g(&rfkill_global_mutex);
        list_del(&data->list);
    }
    free_events(data);
    if (data->input_handler && atomic_dec_return(&rfkill_input_disabled) == 0)
        printk(KERN_DEBUG "rfkill: input handler enabled\n");
    kfree(data);
    return 0;
}

long rfkill_fop_ioctl(file* f, unsigned int cmd, unsigned long)
{
    rfkill_data* data = (rfkill_data*)f->f_private;
    if ((cmd & 0xffff) != RFKILL_IOCTL_NOINPUT)
        return -ENOSYS;
    mutex_guard g(&data->mtx);
    if (!data->input_handler) {
        if (atomic_inc_return(&rfkill_input_disabled) == 1)
            printk(KERN_DEBUG "rfkill: input handler disabled\n");
        data->input_handler = true;
    }
    return 0;
}

const file_operations rfkill_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = rfkill_fop_read,
    .write = rfkill_fop_write,
    .poll = rfkill_fop_poll,
    .unlocked_ioctl = rfkill_fop_ioctl,
    .compat_ioctl = rfkill_fop_ioctl,
    .open = rfkill_fop_open,
    .release = rfkill_fop_release,
};

miscdevice rfkill_miscdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "rfkill",
    .fops = &rfkill_fops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

}  // namespace

extern "C" {

void rfkill_send_events(rfkill* rfkill, rfkill_operation op)
{
    for (rfkill_data* data : list_entries(&rfkill_fds, &rfkill_data::list)) {
        rfkill_int_event* ev = (rfkill_int_event*)kzalloc(sizeof(*ev), GFP_KERNEL);
        if (!ev)
            continue;
        rfkill_fill_event(&ev->ev, rfkill, op);
        {
            mutex_guard g(&data->mtx);
            list_add_tail(&ev->list, &data->events);
        }
        wake_up_interruptible(&data->read_wait);
    }
}

int rfkill_dev_init(void) { return misc_register(&rfkill_miscdev); }

void rfkill_dev_exit(void) { misc_deregister(&rfkill_miscdev); }
}
