// Event devices: /dev/input/eventN for every input device, through which
// programs read time-stamped events, write events back, query and change
// the device, grab it and upload force-feedback effects.
#include <drelm/cdev.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/input.h>
#include <drelm/jiffies.h>
#include <drelm/kdev_t.h>
#include <drelm/ktime.h>
#include <drelm/log2.h>
#include <drelm/poll.h>
#include <drelm/ratelimit.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <asm/uaccess.h>

namespace {

constexpr int EVDEV_MINOR_BASE = 64;
constexpr int EVDEV_MINORS = 32;
constexpr unsigned int EVDEV_MIN_BUFFER_SIZE = 64;
constexpr int EV_CLK_REAL = 0, EV_CLK_MONO = 1;

struct evdev_client;

struct evdev {
    int open;
    input_handle handle;
    wait_queue_head_t wait;
    evdev_client* grab;
    list_head client_list;
    spinlock_t client_lock;
    struct mutex mutex;
    device dev;
    cdev cdev;
    bool exist;
};

struct evdev_client {
    unsigned int head;
    unsigned int tail;
    unsigned int packet_head;
    spinlock_t buffer_lock;
    fasync_struct* fasync;
    evdev* evdev;
    list_head node;
    int clkid;
    unsigned int bufsize;
    struct input_event buffer[];
};

void stamp(struct input_event* ev, ktime_t t)
{
    timespec ts = ktime_to_timespec(t);
    ev->sec = ts.tv_sec;
    ev->usec = ts.tv_nsec / 1000;
}

void __pass_event(evdev_client* client, const struct input_event* event)
{
    client->buffer[client->head++] = *event;
    client->head &= client->bufsize - 1;

    if (client->head == client->tail) {
        // Overflow: keep the newest event behind a dropped-events record
        // and make nothing readable until the next report.
        client->tail = (client->head - 2) & (client->bufsize - 1);
        struct input_event* drop = &client->buffer[client->tail];
        drop->sec = event->sec;
        drop->usec = event->usec;
        drop->type = EV_SYN;
        drop->code = SYN_DROPPED;
        drop->value = 0;
        client->packet_head = client->tail;
    }
    if (event->type == EV_SYN && event->code == SYN_REPORT) {
        client->packet_head = client->head;
        kill_fasync(&client->fasync, SIGIO, POLL_IN);
    }
}

void evdev_pass_values(evdev_client* client, const input_value* vals, unsigned int count,
                       ktime_t mono, ktime_t real)
{
    struct input_event event;
    stamp(&event, client->clkid == EV_CLK_MONO ? mono : real);

    bool wakeup = false;
    spin_lock(&client->buffer_lock);
    for (const input_value* v = vals; v != vals + count; v++) {
        event.type = v->type;
        event.code = v->code;
        event.value = v->value;
        __pass_event(client, &event);
        if (v->type == EV_SYN && v->code == SYN_REPORT)
            wakeup = true;
    }
    spin_unlock(&client->buffer_lock);
    if (wakeup)
        wake_up_interruptible(&client->evdev->wait);
}

void evdev_events(input_handle* handle, const input_value* vals, unsigned int count)
{
    evdev* ev = (evdev*)handle->private_;
    ktime_t mono = ktime_get();
    ktime_t real = ktime_sub(mono, ktime_get_monotonic_offset());

    rcu_read_lock();
    evdev_client* client = rcu_dereference(ev->grab);
    if (client) {
        evdev_pass_values(client, vals, count, mono, real);
    } else {
        list_for_each_entry_rcu(client, &ev->client_list, node)
            evdev_pass_values(client, vals, count, mono, real);
    }
    rcu_read_unlock();
}

void evdev_event(input_handle* handle, unsigned int type, unsigned int code, int value)
{
    input_value vals[] = {{(u16)type, (u16)code, value}};
    evdev_events(handle, vals, 1);
}

int evdev_fasync(int fd, file* f, int on)
{
    evdev_client* client = (evdev_client*)f->f_private;
    return fasync_helper(fd, f, on, &client->fasync);
}

int evdev_flush(file* f, void*)
{
    evdev_client* client = (evdev_client*)f->f_private;
    evdev* ev = client->evdev;
    int retval = mutex_lock_interruptible(&ev->mutex);
    if (retval)
        return retval;
    if (!ev->exist)
        retval = -ENODEV;
    else
        retval = input_flush_device(&ev->handle, f);
    mutex_unlock(&ev->mutex);
    return retval;
}

void evdev_free(device* d)
{
    evdev* ev = container_of(d, evdev, dev);
    put_device(&ev->handle.dev->dev);
    kfree(ev);
}

int evdev_grab(evdev* ev, evdev_client* client)
{
    if (ev->grab)
        return -EBUSY;
    int error = input_grab_device(&ev->handle);
    if (error)
        return error;
    rcu_assign_pointer(ev->grab, client);
    return 0;
}

int evdev_ungrab(evdev* ev, evdev_client* client)
{
    if (ev->grab != client)
        return -EINVAL;
    rcu_assign_pointer(ev->grab, (evdev_client*)nullptr);
    synchronize_rcu();
    input_release_device(&ev->handle);
    return 0;
}

void evdev_attach_client(evdev* ev, evdev_client* client)
{
    spin_lock(&ev->client_lock);
    list_add_tail_rcu(&client->node, &ev->client_list);
    spin_unlock(&ev->client_lock);
}

void evdev_detach_client(evdev* ev, evdev_client* client)
{
    spin_lock(&ev->client_lock);
    list_del_rcu(&client->node);
    spin_unlock(&ev->client_lock);
    synchronize_rcu();
}

int evdev_open_device(evdev* ev)
{
    int retval = mutex_lock_interruptible(&ev->mutex);
    if (retval)
        return retval;
    if (!ev->exist) {
        retval = -ENODEV;
    } else if (!ev->open++) {
        retval = input_open_device(&ev->handle);
        if (retval)
            ev->open--;
    }
    mutex_unlock(&ev->mutex);
    return retval;
}

void evdev_close_device(evdev* ev)
{
    mutex_lock(&ev->mutex);
    if (ev->exist && !--ev->open)
        input_close_device(&ev->handle);
    mutex_unlock(&ev->mutex);
}

void evdev_hangup(evdev* ev)
{
    spin_lock(&ev->client_lock);
    for (evdev_client* client : list_entries(&ev->client_list, &evdev_client::node))
        kill_fasync(&client->fasync, SIGIO, POLL_HUP);
    spin_unlock(&ev->client_lock);
    wake_up_interruptible(&ev->wait);
}

int evdev_release(inode*, file* f)
{
    evdev_client* client = (evdev_client*)f->f_private;
    evdev* ev = client->evdev;

    mutex_lock(&ev->mutex);
    evdev_ungrab(ev, client);
    mutex_unlock(&ev->mutex);

    evdev_detach_client(ev, client);
    kfree(client);
    evdev_close_device(ev);
    return 0;
}

unsigned int evdev_compute_buffer_size(input_dev* dev)
{
    unsigned int n = dev->hint_events_per_packet * 8;
    if (n < EVDEV_MIN_BUFFER_SIZE)
        n = EVDEV_MIN_BUFFER_SIZE;
    return roundup_pow_of_two(n);
}

int evdev_open(inode* i, file* f)
{
    evdev* ev = container_of(i->i_cdev, evdev, cdev);
    unsigned int bufsize = evdev_compute_buffer_size(ev->handle.dev);

    evdev_client* client =
        (evdev_client*)kzalloc(sizeof(evdev_client) + bufsize * sizeof(struct input_event), GFP_KERNEL);
    if (!client)
        return -ENOMEM;
    client->bufsize = bufsize;
    spin_lock_init(&client->buffer_lock);
    client->evdev = ev;
    evdev_attach_client(ev, client);

    int error = evdev_open_device(ev);
    if (error) {
        evdev_detach_client(ev, client);
        kfree(client);
        return error;
    }
    f->f_private = client;
    nonseekable_open(i, f);
    return 0;
}

ssize_t evdev_write(file* f, const char* buffer, size_t count, loff_t*)
{
    evdev_client* client = (evdev_client*)f->f_private;
    evdev* ev = client->evdev;

    if (count != 0 && count < sizeof(struct input_event))
        return -EINVAL;
    int retval = mutex_lock_interruptible(&ev->mutex);
    if (retval)
        return retval;
    if (!ev->exist) {
        retval = -ENODEV;
        goto out;
    }
    while ((size_t)retval + sizeof(struct input_event) <= count) {
        struct input_event event;
        if (input_event_from_user(buffer + retval, &event)) {
            retval = -EFAULT;
            goto out;
        }
        retval += sizeof(struct input_event);
        input_inject_event(&ev->handle, event.type, event.code, event.value);
    }
out:
    mutex_unlock(&ev->mutex);
    return retval;
}

bool evdev_fetch_next_event(evdev_client* client, struct input_event* event)
{
    spin_lock_irq(&client->buffer_lock);
    bool have_event = client->packet_head != client->tail;
    if (have_event) {
        *event = client->buffer[client->tail++];
        client->tail &= client->bufsize - 1;
    }
    spin_unlock_irq(&client->buffer_lock);
    return have_event;
}

ssize_t evdev_read(file* f, char* buffer, size_t count, loff_t*)
{
    evdev_client* client = (evdev_client*)f->f_private;
    evdev* ev = client->evdev;

    if (count != 0 && count < sizeof(struct input_event))
        return -EINVAL;

    for (;;) {
        if (!ev->exist)
            return -ENODEV;
        if (client->packet_head == client->tail && (f->f_flags & O_NONBLOCK))
            return -EAGAIN;
        if (count == 0)
            return 0;

        size_t read = 0;
        struct input_event event;
        while (read + sizeof(struct input_event) <= count && evdev_fetch_next_event(client, &event)) {
            if (input_event_to_user(buffer + read, &event))
                return -EFAULT;
            read += sizeof(struct input_event);
        }
        if (read)
            return read;
        if (!(f->f_flags & O_NONBLOCK)) {
            int error = wait_event_interruptible(ev->wait, client->packet_head != client->tail || !ev->exist);
            if (error)
                return error;
        }
    }
}

unsigned int evdev_poll(file* f, poll_table* wait)
{
    evdev_client* client = (evdev_client*)f->f_private;
    evdev* ev = client->evdev;
    poll_wait(f, &ev->wait, wait);
    unsigned int mask = ev->exist ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (client->packet_head != client->tail)
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

// Copies a bitmap of max + 1 bits, whole 32-bit words, to user space.
int bits_to_user(const unsigned long* bits, unsigned int maxbit, unsigned int maxlen, void* p)
{
    int len = BITS_TO_LONGS(maxbit + 1) * sizeof(long);
    if (len > (int)maxlen)
        len = maxlen;
    return copy_to_user(p, bits, len) ? -EFAULT : len;
}

int str_to_user(const char* str, unsigned int maxlen, void* p)
{
    if (!str)
        return -ENOENT;
    int len = strlen(str) + 1;
    if (len > (int)maxlen)
        len = maxlen;
    return copy_to_user(p, str, len) ? -EFAULT : len;
}

DEFINE_RATELIMIT_STATE(evdev_bits_ratelimit, 10 * HZ, 1);

int handle_eviocgbit(input_dev* dev, unsigned int type, unsigned int size, void* p)
{
    const unsigned long* bits;
    unsigned int len;
    switch (type) {
    case 0:
        bits = dev->evbit;
        len = EV_MAX;
        break;
    case EV_KEY:
        bits = dev->keybit;
        len = KEY_MAX;
        break;
    case EV_REL:
        bits = dev->relbit;
        len = REL_MAX;
        break;
    case EV_ABS:
        bits = dev->absbit;
        len = ABS_MAX;
        break;
    case EV_MSC:
        bits = dev->mscbit;
        len = MSC_MAX;
        break;
    case EV_LED:
        bits = dev->ledbit;
        len = LED_MAX;
        break;
    case EV_SND:
        bits = dev->sndbit;
        len = SND_MAX;
        break;
    case EV_FF:
        bits = dev->ffbit;
        len = FF_MAX;
        break;
    case EV_SW:
        bits = dev->swbit;
        len = SW_MAX;
        break;
    default:
        return -EINVAL;
    }
    // Old programs ask for the key bits with a buffer one byte short of
    // 512; they get what fits the old key range.
    if (type == EV_KEY && size == 511) {
        size_t limit = 64;
        if (__ratelimit(&evdev_bits_ratelimit))
            pr_warn("evdev: (EVIOCGBIT): Suspicious buffer size %u, limiting output to %zu bytes.\n",
                    size, limit);
        size = limit;
    }
    return bits_to_user(bits, len, size, p);
}

int evdev_handle_get_keycode(input_dev* dev, void* p)
{
    input_keymap_entry ke = {};
    ke.len = sizeof(unsigned int);
    unsigned int* ip = (unsigned int*)p;
    if (copy_from_user(ke.scancode, p, sizeof(unsigned int)))
        return -EFAULT;
    int error = input_get_keycode(dev, &ke);
    if (error)
        return error;
    if (put_user(ke.keycode, ip + 1))
        return -EFAULT;
    return 0;
}

int evdev_handle_get_keycode_v2(input_dev* dev, void* p)
{
    input_keymap_entry ke;
    if (copy_from_user(&ke, p, sizeof(ke)))
        return -EFAULT;
    int error = input_get_keycode(dev, &ke);
    if (error)
        return error;
    if (copy_to_user(p, &ke, sizeof(ke)))
        return -EFAULT;
    return 0;
}

int evdev_handle_set_keycode(input_dev* dev, void* p)
{
    input_keymap_entry ke = {};
    ke.len = sizeof(unsigned int);
    unsigned int* ip = (unsigned int*)p;
    if (copy_from_user(ke.scancode, p, sizeof(unsigned int)))
        return -EFAULT;
    if (get_user(ke.keycode, ip + 1))
        return -EFAULT;
    return input_set_keycode(dev, &ke);
}

int evdev_handle_set_keycode_v2(input_dev* dev, void* p)
{
    input_keymap_entry ke;
    if (copy_from_user(&ke, p, sizeof(ke)))
        return -EFAULT;
    if (ke.len > sizeof(ke.scancode))
        return -EINVAL;
    return input_set_keycode(dev, &ke);
}

int evdev_handle_mt_request(input_dev* dev, unsigned int size, int* ip)
{
    const input_mt* mt = dev->mt;
    int code;
    if (get_user(code, &ip[0]))
        return -EFAULT;
    if (!mt || !input_is_mt_value(code))
        return -EINVAL;
    int max_slots = (size - sizeof(u32)) / sizeof(s32);
    if (size < sizeof(u32))
        max_slots = 0;
    for (int i = 0; i < mt->num_slots && i < max_slots; i++) {
        int value = mt->slots[i].abs[code - ABS_MT_FIRST];
        if (put_user(value, &ip[1 + i]))
            return -EFAULT;
    }
    return 0;
}

constexpr unsigned int IOC_NRMASK = 0xff, IOC_TYPEMASK = 0xff00, IOC_SIZESHIFT = 16, IOC_SIZEMASK = 0x1fff;
constexpr unsigned int IOC_DIRMASK = 0xe0000000u, IOC_READ = 0x40000000u, IOC_WRITE = 0x80000000u;

long evdev_do_ioctl(file* f, unsigned int cmd, void* p, evdev_client* client)
{
    evdev* ev = client->evdev;
    input_dev* dev = ev->handle.dev;
    int* ip = (int*)p;

    switch (cmd) {
    case EVIOCGVERSION:
        return put_user(EV_VERSION, ip) ? -EFAULT : 0;
    case EVIOCGID:
        return copy_to_user(p, &dev->id, sizeof(input_id)) ? -EFAULT : 0;
    case EVIOCGREP:
        if (!test_bit(EV_REP, dev->evbit))
            return -ENOSYS;
        if (put_user(dev->rep[REP_DELAY], ip) || put_user(dev->rep[REP_PERIOD], ip + 1))
            return -EFAULT;
        return 0;
    case EVIOCSREP: {
        if (!test_bit(EV_REP, dev->evbit))
            return -ENOSYS;
        int u;
        if (get_user(u, ip))
            return -EFAULT;
        input_inject_event(&ev->handle, EV_REP, REP_DELAY, u);
        if (get_user(u, ip + 1))
            return -EFAULT;
        input_inject_event(&ev->handle, EV_REP, REP_PERIOD, u);
        return 0;
    }
    case EVIOCRMFF:
        return input_ff_erase(dev, (int)(unsigned long)p, f);
    case EVIOCGEFFECTS: {
        int i = test_bit(EV_FF, dev->evbit) && dev->ff ? dev->ff->max_effects : 0;
        return put_user(i, ip) ? -EFAULT : 0;
    }
    case EVIOCGRAB:
        return p ? evdev_grab(ev, client) : evdev_ungrab(ev, client);
    case EVIOCSCLOCKID: {
        int i;
        if (copy_from_user(&i, p, sizeof(unsigned int)))
            return -EFAULT;
        if (i != EV_CLK_REAL && i != EV_CLK_MONO)
            return -EINVAL;
        client->clkid = i;
        return 0;
    }
    case EVIOCGKEYCODE:
        return evdev_handle_get_keycode(dev, p);
    case EVIOCSKEYCODE:
        return evdev_handle_set_keycode(dev, p);
    case EVIOCGKEYCODE_V2:
        return evdev_handle_get_keycode_v2(dev, p);
    case EVIOCSKEYCODE_V2:
        return evdev_handle_set_keycode_v2(dev, p);
    }

    unsigned int size = (cmd >> IOC_SIZESHIFT) & IOC_SIZEMASK;
    unsigned int varcmd = cmd & ~(IOC_SIZEMASK << IOC_SIZESHIFT);
    switch (varcmd) {
    case 0x40004509u:  // properties
        return bits_to_user(dev->propbit, INPUT_PROP_MAX, size, p);
    case 0x4000450au:  // multi-touch slot values
        return evdev_handle_mt_request(dev, size, ip);
    case 0x40004518u:
        return bits_to_user(dev->key, KEY_MAX, size, p);
    case 0x40004519u:
        return bits_to_user(dev->led, LED_MAX, size, p);
    case 0x4000451au:
        return bits_to_user(dev->snd, SND_MAX, size, p);
    case 0x4000451bu:
        return bits_to_user(dev->sw, SW_MAX, size, p);
    case 0x40004506u:
        return str_to_user(dev->name, size, p);
    case 0x40004507u:
        return str_to_user(dev->phys, size, p);
    case 0x40004508u:
        return str_to_user(dev->uniq, size, p);
    case EVIOCSFF & ~(IOC_SIZEMASK << IOC_SIZESHIFT): {
        ff_effect effect;
        if (input_ff_effect_from_user((const char*)p, size, &effect))
            return -EFAULT;
        int error = input_ff_upload(dev, &effect, f);
        if (put_user(effect.id, &((ff_effect*)p)->id))
            return -EFAULT;
        return error;
    }
    }

    if ((cmd & IOC_TYPEMASK) != ('E' << 8))
        return -EINVAL;
    unsigned int nr = cmd & IOC_NRMASK;
    if ((cmd & IOC_DIRMASK) == IOC_READ) {
        if ((nr & ~EV_MAX) == 0x20)
            return handle_eviocgbit(dev, nr & EV_MAX, size, p);
        if ((nr & ~ABS_MAX) == 0x40) {
            if (!dev->absinfo)
                return -EINVAL;
            unsigned int t = nr & ABS_MAX;
            input_absinfo abs = dev->absinfo[t];
            if (copy_to_user(p, &abs, size < sizeof(abs) ? size : sizeof(abs)))
                return -EFAULT;
            return 0;
        }
    }
    if ((cmd & IOC_DIRMASK) == IOC_WRITE && (nr & ~ABS_MAX) == 0xc0) {
        if (!dev->absinfo)
            return -EINVAL;
        unsigned int t = nr & ABS_MAX;
        input_absinfo abs = dev->absinfo[t];
        if (copy_from_user(&abs, p, size < sizeof(abs) ? size : sizeof(abs)))
            return -EFAULT;
        if (size < sizeof(abs))
            abs.resolution = 0;
        if (t == ABS_MT_SLOT)
            return -EINVAL;
        spin_lock_irq(&dev->event_lock);
        dev->absinfo[t] = abs;
        spin_unlock_irq(&dev->event_lock);
        return 0;
    }
    return -EINVAL;
}

long evdev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    evdev_client* client = (evdev_client*)f->f_private;
    evdev* ev = client->evdev;
    int retval = mutex_lock_interruptible(&ev->mutex);
    if (retval)
        return retval;
    if (!ev->exist)
        retval = -ENODEV;
    else
        retval = evdev_do_ioctl(f, cmd, (void*)arg, client);
    mutex_unlock(&ev->mutex);
    return retval;
}

const file_operations evdev_fops = {
    .llseek = no_llseek,
    .read = evdev_read,
    .write = evdev_write,
    .poll = evdev_poll,
    .unlocked_ioctl = evdev_ioctl,
    .open = evdev_open,
    .flush = evdev_flush,
    .release = evdev_release,
    .fasync = evdev_fasync,
};

void evdev_mark_dead(evdev* ev)
{
    mutex_lock(&ev->mutex);
    ev->exist = false;
    mutex_unlock(&ev->mutex);
}

void evdev_cleanup(evdev* ev)
{
    input_handle* handle = &ev->handle;
    evdev_mark_dead(ev);
    evdev_hangup(ev);
    cdev_del(&ev->cdev);
    // The device is going away: flush and close it now, since the
    // remaining files can no longer reach it.
    if (ev->open) {
        input_flush_device(handle, nullptr);
        input_close_device(handle);
    }
}

int evdev_connect(input_handler* handler, input_dev* dev, const input_device_id*)
{
    int minor = input_get_new_minor(EVDEV_MINOR_BASE, EVDEV_MINORS, true);
    if (minor < 0) {
        pr_err("evdev: failed to reserve new minor: %d\n", minor);
        return minor;
    }

    evdev* ev = (evdev*)kzalloc(sizeof(evdev), GFP_KERNEL);
    int error;
    if (!ev) {
        error = -ENOMEM;
        goto err_free_minor;
    }
    INIT_LIST_HEAD(&ev->client_list);
    spin_lock_init(&ev->client_lock);
    mutex_init(&ev->mutex);
    init_waitqueue_head(&ev->wait);
    ev->exist = true;

    {
        int dev_no = minor;
        if (dev_no < EVDEV_MINOR_BASE + EVDEV_MINORS)
            dev_no -= EVDEV_MINOR_BASE;
        dev_set_name(&ev->dev, "event%d", dev_no);
    }

    ev->handle.dev = dev;
    get_device(&dev->dev);
    ev->handle.name = dev_name(&ev->dev);
    ev->handle.handler = handler;
    ev->handle.private_ = ev;

    ev->dev.devt = MKDEV(INPUT_MAJOR, minor);
    ev->dev.dev_class = &input_class;
    ev->dev.parent = &dev->dev;
    ev->dev.release = evdev_free;
    device_initialize(&ev->dev);

    error = input_register_handle(&ev->handle);
    if (error)
        goto err_free_evdev;

    cdev_init(&ev->cdev, &evdev_fops);
    // Open files keep the node's record alive through the character device.
    ev->cdev.cdev_kobj.parent = &ev->dev.kobj;
    error = cdev_add(&ev->cdev, ev->dev.devt, 1);
    if (error)
        goto err_unregister_handle;

    error = device_add(&ev->dev);
    if (error)
        goto err_cleanup_evdev;
    return 0;

err_cleanup_evdev:
    evdev_cleanup(ev);
err_unregister_handle:
    input_unregister_handle(&ev->handle);
err_free_evdev:
    put_device(&ev->dev);
err_free_minor:
    input_free_minor(minor);
    return error;
}

void evdev_disconnect(input_handle* handle)
{
    evdev* ev = (evdev*)handle->private_;
    device_del(&ev->dev);
    evdev_cleanup(ev);
    input_free_minor(MINOR(ev->dev.devt));
    input_unregister_handle(handle);
    put_device(&ev->dev);
}

const input_device_id evdev_ids[] = {
    {.driver_info = 1},
    {},
};

input_handler evdev_handler = {
    .event = evdev_event,
    .events = evdev_events,
    .connect = evdev_connect,
    .disconnect = evdev_disconnect,
    .legacy_minors = true,
    .minor = EVDEV_MINOR_BASE,
    .name = "evdev",
    .id_table = evdev_ids,
};

int __init evdev_init(void) { return input_register_handler(&evdev_handler); }
device_initcall(evdev_init);

}  // namespace
