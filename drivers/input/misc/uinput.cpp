// User-space input devices (/dev/uinput): a program declares capabilities,
// writes a device description, creates the device and writes events into
// it; output events come back through read, and force-feedback uploads
// and erases of other programs become requests the owner answers.
#include <drelm/errno.h>
#include <drelm/completion.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/input.h>
#include <drelm/miscdevice.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <asm/uaccess.h>

namespace {

constexpr int UINPUT_MINOR = 223;
constexpr int UINPUT_NAME_SIZE = 80;
constexpr int UINPUT_BUFFER_SIZE = 16;
constexpr int UINPUT_NUM_REQUESTS = 16;
constexpr unsigned int EV_UINPUT = 0x0101;
constexpr unsigned int UI_FF_UPLOAD = 1, UI_FF_ERASE = 2;

// Requests ('U').
constexpr unsigned int UI_DEV_CREATE = 0x20005501u;
constexpr unsigned int UI_DEV_DESTROY = 0x20005502u;
constexpr unsigned int UI_SET_EVBIT = 0x80045564u;
constexpr unsigned int UI_SET_KEYBIT = 0x80045565u;
constexpr unsigned int UI_SET_RELBIT = 0x80045566u;
constexpr unsigned int UI_SET_ABSBIT = 0x80045567u;
constexpr unsigned int UI_SET_MSCBIT = 0x80045568u;
constexpr unsigned int UI_SET_LEDBIT = 0x80045569u;
constexpr unsigned int UI_SET_SNDBIT = 0x8004556au;
constexpr unsigned int UI_SET_FFBIT = 0x8004556bu;
constexpr unsigned int UI_SET_PHYS = 0x8004556cu;
constexpr unsigned int UI_SET_SWBIT = 0x8004556du;
constexpr unsigned int UI_SET_PROPBIT = 0x8004556eu;
constexpr unsigned int UI_BEGIN_FF_UPLOAD = 0xc06055c8u;
constexpr unsigned int UI_END_FF_UPLOAD = 0x806055c9u;
constexpr unsigned int UI_BEGIN_FF_ERASE = 0xc00c55cau;
constexpr unsigned int UI_END_FF_ERASE = 0x800c55cbu;

struct uinput_user_dev {
    char name[UINPUT_NAME_SIZE];
    input_id id;
    u32 ff_effects_max;
    s32 absmax[ABS_CNT];
    s32 absmin[ABS_CNT];
    s32 absfuzz[ABS_CNT];
    s32 absflat[ABS_CNT];
};
static_assert(sizeof(uinput_user_dev) == 1116 && offsetof(uinput_user_dev, absmax) == 92);

struct uinput_ff_upload {
    u32 request_id;
    s32 retval;
    ff_effect effect;
    ff_effect old;
};
static_assert(sizeof(uinput_ff_upload) == 96);

struct uinput_ff_erase {
    u32 request_id;
    s32 retval;
    u32 effect_id;
};
static_assert(sizeof(uinput_ff_erase) == 12);

enum uinput_state { UIST_NEW_DEVICE, UIST_SETUP_COMPLETE, UIST_CREATED };

struct uinput_request {
    int id;
    int code;
    int retval;
    completion done;
    union {
        unsigned int effect_id;
        struct {
            ff_effect* effect;
            ff_effect* old;
        } upload;
    } u;
};

struct uinput_device {
    input_dev* dev;
    struct mutex mutex;
    uinput_state state;
    wait_queue_head_t waitq;
    u8 ready;
    u8 head;
    u8 tail;
    struct input_event buff[UINPUT_BUFFER_SIZE];
    unsigned int ff_effects_max;
    uinput_request* requests[UINPUT_NUM_REQUESTS];
    wait_queue_head_t requests_waitq;
    spinlock_t requests_lock;
};

int uinput_dev_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    uinput_device* udev = (uinput_device*)input_get_drvdata(dev);
    timeval tv;
    do_gettimeofday(&tv);
    struct input_event* ev = &udev->buff[udev->head];
    ev->sec = tv.tv_sec;
    ev->usec = tv.tv_usec;
    ev->type = type;
    ev->code = code;
    ev->value = value;
    udev->head = (udev->head + 1) % UINPUT_BUFFER_SIZE;
    wake_up_interruptible(&udev->waitq);
    return 0;
}

// Reserves the lowest free request id, or reports that none is free.
bool uinput_request_alloc_id(uinput_device* udev, uinput_request* request)
{
    bool reserved = false;
    spin_lock(&udev->requests_lock);
    for (int id = 0; id < UINPUT_NUM_REQUESTS; id++) {
        if (!udev->requests[id]) {
            request->id = id;
            udev->requests[id] = request;
            reserved = true;
            break;
        }
    }
    spin_unlock(&udev->requests_lock);
    return reserved;
}

uinput_request* uinput_request_find(uinput_device* udev, unsigned int id)
{
    if (id >= UINPUT_NUM_REQUESTS)
        return nullptr;
    return udev->requests[id];
}

int uinput_request_reserve_slot(uinput_device* udev, uinput_request* request)
{
    return wait_event_interruptible(udev->requests_waitq, uinput_request_alloc_id(udev, request));
}

void uinput_request_release_slot(uinput_device* udev, unsigned int id)
{
    spin_lock(&udev->requests_lock);
    udev->requests[id] = nullptr;
    spin_unlock(&udev->requests_lock);
    wake_up(&udev->requests_waitq);
}

void uinput_request_done(uinput_device* udev, uinput_request* request)
{
    uinput_request_release_slot(udev, request->id);
    complete(&request->done);
}

int uinput_request_send(uinput_device* udev, uinput_request* request)
{
    int retval = mutex_lock_interruptible(&udev->mutex);
    if (retval)
        return retval;
    if (udev->state != UIST_CREATED) {
        retval = -ENODEV;
        goto out;
    }
    init_completion(&request->done);
    uinput_dev_event(udev->dev, EV_UINPUT, request->code, request->id);
out:
    mutex_unlock(&udev->mutex);
    return retval;
}

int uinput_request_submit(uinput_device* udev, uinput_request* request)
{
    int error = uinput_request_reserve_slot(udev, request);
    if (error)
        return error;
    error = uinput_request_send(udev, request);
    if (error) {
        uinput_request_release_slot(udev, request->id);
        return error;
    }
    wait_for_completion(&request->done);
    return request->retval;
}

// Fails every pending request: the device they were made for is gone.
void uinput_flush_requests(uinput_device* udev)
{
    spin_lock(&udev->requests_lock);
    for (int i = 0; i < UINPUT_NUM_REQUESTS; i++) {
        uinput_request* request = udev->requests[i];
        if (request) {
            request->retval = -ENODEV;
            udev->requests[i] = nullptr;
            complete(&request->done);
        }
    }
    spin_unlock(&udev->requests_lock);
    wake_up(&udev->requests_waitq);
}

void uinput_dev_set_gain(input_dev* dev, u16 gain) { uinput_dev_event(dev, EV_FF, FF_GAIN, gain); }
void uinput_dev_set_autocenter(input_dev* dev, u16 magnitude)
{
    uinput_dev_event(dev, EV_FF, FF_AUTOCENTER, magnitude);
}
int uinput_dev_playback(input_dev* dev, int effect_id, int value)
{
    return uinput_dev_event(dev, EV_FF, effect_id, value);
}

int uinput_dev_upload_effect(input_dev* dev, ff_effect* effect, ff_effect* old)
{
    uinput_device* udev = (uinput_device*)input_get_drvdata(dev);
    if (effect->type == FF_PERIODIC && effect->u.periodic.waveform == FF_CUSTOM)
        return -EINVAL;
    uinput_request request;
    request.code = UI_FF_UPLOAD;
    request.u.upload.effect = effect;
    request.u.upload.old = old;
    return uinput_request_submit(udev, &request);
}

int uinput_dev_erase_effect(input_dev* dev, int effect_id)
{
    uinput_device* udev = (uinput_device*)input_get_drvdata(dev);
    if (!test_bit(EV_FF, dev->evbit))
        return -ENOSYS;
    uinput_request request;
    request.code = UI_FF_ERASE;
    request.u.effect_id = effect_id;
    return uinput_request_submit(udev, &request);
}

void uinput_destroy_device(uinput_device* udev)
{
    input_dev* dev = udev->dev;
    uinput_state old_state = udev->state;
    udev->state = UIST_NEW_DEVICE;
    if (dev) {
        const char* name = dev->name;
        const char* phys = dev->phys;
        if (old_state == UIST_CREATED) {
            uinput_flush_requests(udev);
            input_unregister_device(dev);
        } else {
            input_free_device(dev);
        }
        kfree(name);
        kfree(phys);
        udev->dev = nullptr;
    }
}

int uinput_create_device(uinput_device* udev)
{
    input_dev* dev = udev->dev;
    if (udev->state != UIST_SETUP_COMPLETE) {
        pr_debug("%s: write device info first\n", "uinput");
        return -EINVAL;
    }
    int error;
    if (udev->ff_effects_max) {
        error = input_ff_create(dev, udev->ff_effects_max);
        if (error)
            goto fail1;
        dev->ff->upload = uinput_dev_upload_effect;
        dev->ff->erase = uinput_dev_erase_effect;
        dev->ff->playback = uinput_dev_playback;
        dev->ff->set_gain = uinput_dev_set_gain;
        dev->ff->set_autocenter = uinput_dev_set_autocenter;
    }
    error = input_register_device(udev->dev);
    if (error)
        goto fail2;
    udev->state = UIST_CREATED;
    return 0;
fail2:
    input_ff_destroy(dev);
fail1:
    uinput_destroy_device(udev);
    return error;
}

int uinput_open(inode* i, file* f)
{
    uinput_device* newdev = (uinput_device*)kzalloc(sizeof(uinput_device), GFP_KERNEL);
    if (!newdev)
        return -ENOMEM;
    mutex_init(&newdev->mutex);
    spin_lock_init(&newdev->requests_lock);
    init_waitqueue_head(&newdev->requests_waitq);
    init_waitqueue_head(&newdev->waitq);
    newdev->state = UIST_NEW_DEVICE;
    f->f_private = newdev;
    nonseekable_open(i, f);
    return 0;
}

int uinput_allocate_device(uinput_device* udev)
{
    udev->dev = input_allocate_device();
    if (!udev->dev)
        return -ENOMEM;
    udev->dev->event = uinput_dev_event;
    input_set_drvdata(udev->dev, udev);
    return 0;
}

int uinput_validate_absbits(input_dev* dev)
{
    if (!test_bit(EV_ABS, dev->evbit))
        return 0;
    for (unsigned int cnt = 0; cnt < ABS_CNT; cnt++) {
        if (!test_bit(cnt, dev->absbit))
            continue;
        int min = input_abs_get_min(dev, cnt);
        int max = input_abs_get_max(dev, cnt);
        if ((min != 0 || max != 0) && max <= min) {
            pr_debug("%s: invalid abs[%02x] min:%d max:%d\n", "uinput", cnt, min, max);
            return -EINVAL;
        }
        // The span is computed wide so that absurd ranges cannot wrap.
        long long span = (long long)max - min;
        if (dev->absinfo[cnt].flat > span) {
            pr_debug("%s: abs_flat #%02x out of range: %d (min:%d/max:%d)\n", "uinput", cnt,
                     dev->absinfo[cnt].flat, min, max);
            return -EINVAL;
        }
    }
    return 0;
}

int uinput_setup_device(uinput_device* udev, const char* buffer, size_t count)
{
    if (count != sizeof(uinput_user_dev))
        return -EINVAL;
    if (!udev->dev) {
        int retval = uinput_allocate_device(udev);
        if (retval)
            return retval;
    }
    input_dev* dev = udev->dev;

    uinput_user_dev* user_dev = (uinput_user_dev*)memdup_user(buffer, sizeof(uinput_user_dev));
    if (IS_ERR(user_dev))
        return PTR_ERR(user_dev);

    int retval;
    udev->ff_effects_max = user_dev->ff_effects_max;
    if (!strnlen(user_dev->name, UINPUT_NAME_SIZE)) {
        retval = -EINVAL;
        goto exit;
    }
    kfree(dev->name);
    dev->name = kstrndup(user_dev->name, UINPUT_NAME_SIZE, GFP_KERNEL);
    if (!dev->name) {
        retval = -ENOMEM;
        goto exit;
    }
    dev->id = user_dev->id;
    for (int i = 0; i < ABS_CNT; i++) {
        input_abs_set_max(dev, i, user_dev->absmax[i]);
        input_abs_set_min(dev, i, user_dev->absmin[i]);
        input_abs_set_fuzz(dev, i, user_dev->absfuzz[i]);
        input_abs_set_flat(dev, i, user_dev->absflat[i]);
    }
    if (!dev->absinfo) {
        retval = -ENOMEM;
        goto exit;
    }

    if (test_bit(EV_ABS, dev->evbit)) {
        retval = uinput_validate_absbits(dev);
        if (retval < 0)
            goto exit;
        if (test_bit(ABS_MT_SLOT, dev->absbit)) {
            int nslot = input_abs_get_max(dev, ABS_MT_SLOT) + 1;
            input_mt_init_slots(dev, nslot, 0);
        } else if (test_bit(ABS_MT_POSITION_X, dev->absbit)) {
            dev->hint_events_per_packet = 60;
        }
    }
    udev->state = UIST_SETUP_COMPLETE;
    retval = count;
exit:
    kfree(user_dev);
    return retval;
}

ssize_t uinput_inject_event(uinput_device* udev, const char* buffer, size_t count)
{
    if (count < sizeof(struct input_event))
        return -EINVAL;
    struct input_event ev;
    if (input_event_from_user(buffer, &ev))
        return -EFAULT;
    input_event(udev->dev, ev.type, ev.code, ev.value);
    return sizeof(struct input_event);
}

ssize_t uinput_write(file* f, const char* buffer, size_t count, loff_t*)
{
    uinput_device* udev = (uinput_device*)f->f_private;
    if (count == 0)
        return 0;
    int retval = mutex_lock_interruptible(&udev->mutex);
    if (retval)
        return retval;
    retval = udev->state == UIST_CREATED ? uinput_inject_event(udev, buffer, count)
                                         : uinput_setup_device(udev, buffer, count);
    mutex_unlock(&udev->mutex);
    return retval;
}

bool uinput_fetch_next_event(uinput_device* udev, struct input_event* event)
{
    spin_lock_irq(&udev->dev->event_lock);
    bool have_event = udev->head != udev->tail;
    if (have_event) {
        *event = udev->buff[udev->tail];
        udev->tail = (udev->tail + 1) % UINPUT_BUFFER_SIZE;
    }
    spin_unlock_irq(&udev->dev->event_lock);
    return have_event;
}

ssize_t uinput_events_to_user(uinput_device* udev, char* buffer, size_t count)
{
    size_t read = 0;
    struct input_event event;
    while (read + sizeof(struct input_event) <= count && uinput_fetch_next_event(udev, &event)) {
        if (input_event_to_user(buffer + read, &event))
            return -EFAULT;
        read += sizeof(struct input_event);
    }
    return read;
}

ssize_t uinput_read(file* f, char* buffer, size_t count, loff_t*)
{
    uinput_device* udev = (uinput_device*)f->f_private;
    if (count != 0 && count < sizeof(struct input_event))
        return -EINVAL;

    ssize_t retval;
    do {
        retval = mutex_lock_interruptible(&udev->mutex);
        if (retval)
            return retval;
        if (udev->state != UIST_CREATED)
            retval = -ENODEV;
        else if (udev->head == udev->tail && (f->f_flags & O_NONBLOCK))
            retval = -EAGAIN;
        else
            retval = uinput_events_to_user(udev, buffer, count);
        mutex_unlock(&udev->mutex);

        if (retval || count == 0)
            break;
        if (!(f->f_flags & O_NONBLOCK))
            retval = wait_event_interruptible(udev->waitq,
                                              udev->head != udev->tail || udev->state != UIST_CREATED);
    } while (retval == 0);
    return retval;
}

unsigned int uinput_poll(file* f, poll_table* wait)
{
    uinput_device* udev = (uinput_device*)f->f_private;
    poll_wait(f, &udev->waitq, wait);
    if (udev->head != udev->tail)
        return POLLIN | POLLRDNORM;
    return 0;
}

int uinput_release(inode*, file* f)
{
    uinput_device* udev = (uinput_device*)f->f_private;
    uinput_destroy_device(udev);
    kfree(udev);
    return 0;
}

long uinput_set_bit(uinput_device* udev, unsigned long arg, unsigned long* bits, unsigned int max)
{
    if (udev->state == UIST_CREATED)
        return -EINVAL;
    if (arg > max)
        return -EINVAL;
    set_bit(arg, bits);
    return 0;
}

long uinput_ioctl_handler(file* f, unsigned int cmd, unsigned long arg)
{
    uinput_device* udev = (uinput_device*)f->f_private;
    void* p = (void*)arg;

    int retval = mutex_lock_interruptible(&udev->mutex);
    if (retval)
        return retval;
    if (!udev->dev) {
        retval = uinput_allocate_device(udev);
        if (retval)
            goto out;
    }

    switch (cmd) {
    case UI_DEV_CREATE:
        retval = uinput_create_device(udev);
        break;
    case UI_DEV_DESTROY:
        uinput_destroy_device(udev);
        break;
    case UI_SET_EVBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->evbit, EV_MAX);
        break;
    case UI_SET_KEYBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->keybit, KEY_MAX);
        break;
    case UI_SET_RELBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->relbit, REL_MAX);
        break;
    case UI_SET_ABSBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->absbit, ABS_MAX);
        break;
    case UI_SET_MSCBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->mscbit, MSC_MAX);
        break;
    case UI_SET_LEDBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->ledbit, LED_MAX);
        break;
    case UI_SET_SNDBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->sndbit, SND_MAX);
        break;
    case UI_SET_FFBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->ffbit, FF_MAX);
        break;
    case UI_SET_SWBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->swbit, SW_MAX);
        break;
    case UI_SET_PROPBIT:
        retval = uinput_set_bit(udev, arg, udev->dev->propbit, INPUT_PROP_MAX);
        break;
    case UI_SET_PHYS: {
        if (udev->state == UIST_CREATED) {
            retval = -EINVAL;
            break;
        }
        char* phys = strndup_user((const char*)p, 1024);
        if (IS_ERR(phys)) {
            retval = PTR_ERR(phys);
            break;
        }
        kfree(udev->dev->phys);
        udev->dev->phys = phys;
        break;
    }
    case UI_BEGIN_FF_UPLOAD: {
        uinput_ff_upload ff_up;
        if (copy_from_user(&ff_up, p, sizeof(ff_up))) {
            retval = -EFAULT;
            break;
        }
        uinput_request* req = uinput_request_find(udev, ff_up.request_id);
        if (!req || req->code != UI_FF_UPLOAD || !req->u.upload.effect) {
            retval = -EINVAL;
            break;
        }
        ff_up.retval = 0;
        ff_up.effect = *req->u.upload.effect;
        if (req->u.upload.old)
            ff_up.old = *req->u.upload.old;
        else
            memset(&ff_up.old, 0, sizeof(ff_effect));
        if (copy_to_user(p, &ff_up, sizeof(ff_up)))
            retval = -EFAULT;
        break;
    }
    case UI_BEGIN_FF_ERASE: {
        uinput_ff_erase ff_erase;
        if (copy_from_user(&ff_erase, p, sizeof(ff_erase))) {
            retval = -EFAULT;
            break;
        }
        uinput_request* req = uinput_request_find(udev, ff_erase.request_id);
        if (!req || req->code != UI_FF_ERASE) {
            retval = -EINVAL;
            break;
        }
        ff_erase.retval = 0;
        ff_erase.effect_id = req->u.effect_id;
        if (copy_to_user(p, &ff_erase, sizeof(ff_erase)))
            retval = -EFAULT;
        break;
    }
    case UI_END_FF_UPLOAD: {
        uinput_ff_upload ff_up;
        if (copy_from_user(&ff_up, p, sizeof(ff_up))) {
            retval = -EFAULT;
            break;
        }
        uinput_request* req = uinput_request_find(udev, ff_up.request_id);
        if (!req || req->code != UI_FF_UPLOAD || !req->u.upload.effect) {
            retval = -EINVAL;
            break;
        }
        req->retval = ff_up.retval;
        uinput_request_done(udev, req);
        break;
    }
    case UI_END_FF_ERASE: {
        uinput_ff_erase ff_erase;
        if (copy_from_user(&ff_erase, p, sizeof(ff_erase))) {
            retval = -EFAULT;
            break;
        }
        uinput_request* req = uinput_request_find(udev, ff_erase.request_id);
        if (!req || req->code != UI_FF_ERASE) {
            retval = -EINVAL;
            break;
        }
        req->retval = ff_erase.retval;
        uinput_request_done(udev, req);
        break;
    }
    default:
        retval = -EINVAL;
    }
out:
    mutex_unlock(&udev->mutex);
    return retval;
}

const file_operations uinput_fops = {
    .llseek = no_llseek,
    .read = uinput_read,
    .write = uinput_write,
    .poll = uinput_poll,
    .unlocked_ioctl = uinput_ioctl_handler,
    .open = uinput_open,
    .release = uinput_release,
};

miscdevice uinput_misc = {
    .minor = UINPUT_MINOR,
    .name = "uinput",
    .fops = &uinput_fops,
};

int __init uinput_init(void) { return misc_register(&uinput_misc); }
device_initcall(uinput_init);

}  // namespace
