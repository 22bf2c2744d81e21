// usbfs device files: one character device per USB device (major 189),
// opened by device number; reading the descriptors, polling for completed
// URBs, claiming interfaces, and tearing everything down when the device
// goes away.
#include "devio.h"

#include <drelm/cdev.h>
#include <drelm/fs.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

#define USB_DEVICE_MAX (USB_MAXBUS * 128)

extern "C" {
DEFINE_MUTEX(usbfs_mutex);
}

namespace {

cdev usb_device_cdev;

loff_t usbdev_lseek(file* f, loff_t offset, int orig)
{
    loff_t ret;
    inode* ino = file_inode(f);
    mutex_guard g(&ino->i_mutex);
    switch (orig) {
    case 0:
        f->f_pos = offset;
        ret = f->f_pos;
        break;
    case 1:
        f->f_pos += offset;
        ret = f->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    return ret;
}

ssize_t usbdev_read(file* f, char* buf, size_t nbytes, loff_t* ppos)
{
    auto* ps = (dev_state*)f->f_private;
    usb_device* dev = ps->dev;
    ssize_t ret = 0;
    unsigned len;
    loff_t pos;
    int i;

    pos = *ppos;
    usb_lock_device(dev);
    if (!connected(ps)) {
        ret = -ENODEV;
        goto err;
    } else if (pos < 0) {
        ret = -EINVAL;
        goto err;
    }

    if (pos < (loff_t)sizeof(usb_device_descriptor)) {
        usb_device_descriptor temp_desc = dev->descriptor;
        len = sizeof(usb_device_descriptor) - pos;
        if (len > nbytes)
            len = nbytes;
        if (copy_to_user(buf, ((char*)&temp_desc) + pos, len)) {
            ret = -EFAULT;
            goto err;
        }
        *ppos += len;
        buf += len;
        nbytes -= len;
        ret += len;
    }

    pos = sizeof(usb_device_descriptor);
    for (i = 0; nbytes && i < dev->descriptor.bNumConfigurations; i++) {
        auto* config = (usb_config_descriptor*)dev->rawdescriptors[i];
        unsigned int length = config->wTotalLength;

        if (*ppos < pos + length) {
            // The stored buffer may be shorter than the device claims.
            unsigned alloclen = dev->config[i].desc.wTotalLength;
            len = length - (*ppos - pos);
            if (len > nbytes)
                len = nbytes;
            if (alloclen > (*ppos - pos)) {
                alloclen -= (*ppos - pos);
                if (copy_to_user(buf, dev->rawdescriptors[i] + (*ppos - pos), min(len, alloclen))) {
                    ret = -EFAULT;
                    goto err;
                }
            }
            *ppos += len;
            buf += len;
            nbytes -= len;
            ret += len;
        }
        pos += length;
    }

err:
    usb_unlock_device(dev);
    return ret;
}

int match_devt(device* dev, void* data) { return dev->devt == (dev_t)(unsigned long)data; }

usb_device* usbdev_lookup_by_devt(dev_t devt)
{
    device* dev = bus_find_device(&usb_bus_type, nullptr, (void*)(unsigned long)devt, match_devt);
    if (!dev)
        return nullptr;
    return container_of(dev, usb_device, dev);
}

int usbdev_open(inode* ino, file* f)
{
    usb_device* dev = nullptr;
    dev_state* ps;
    int ret;

    ret = -ENOMEM;
    ps = (dev_state*)kmalloc(sizeof(dev_state), GFP_KERNEL);
    if (!ps)
        goto out_free_ps;

    ret = -ENODEV;
    mutex_lock(&usbfs_mutex);
    if (imajor(ino) == USB_DEVICE_MAJOR)
        dev = usbdev_lookup_by_devt(ino->i_rdev);
    mutex_unlock(&usbfs_mutex);
    if (!dev)
        goto out_free_ps;

    usb_lock_device(dev);
    if (dev->state == USB_STATE_NOTATTACHED)
        goto out_unlock_device;

    ret = 0;
    ps->dev = dev;
    ps->file = f;
    spin_lock_init(&ps->lock);
    INIT_LIST_HEAD(&ps->list);
    INIT_LIST_HEAD(&ps->async_pending);
    INIT_LIST_HEAD(&ps->async_done);
    init_waitqueue_head(&ps->wait);
    ps->discsignr = 0;
    ps->disc_pid = get_pid(task_pid(current));
    ps->cred = get_cred(current_cred());
    ps->disccontext = nullptr;
    ps->ifclaimed = 0;
    ps->secid = 0;
    ps->disabled_bulk_eps = 0;
    smp_wmb();
    list_add_tail(&ps->list, &dev->filelist);
    f->f_private = ps;
    usb_unlock_device(dev);
    if (usbfs_snoop)
        dev_info(&dev->dev, "opened by process %d: %s\n", task_pid_nr(current), current->exe_name);
    return ret;

out_unlock_device:
    usb_unlock_device(dev);
    usb_put_dev(dev);
out_free_ps:
    kfree(ps);
    return ret;
}

int usbdev_release(inode*, file* f)
{
    auto* ps = (dev_state*)f->f_private;
    usb_device* dev = ps->dev;
    unsigned int ifnum;
    async* as;

    usb_lock_device(dev);
    usb_hub_release_all_ports(dev, ps);
    list_del_init(&ps->list);

    for (ifnum = 0; ps->ifclaimed && ifnum < 8 * sizeof(ps->ifclaimed); ifnum++) {
        if (test_bit(ifnum, &ps->ifclaimed))
            releaseintf(ps, ifnum);
    }
    destroy_async(ps, &ps->async_pending);
    usb_unlock_device(dev);
    usb_put_dev(dev);
    put_pid(ps->disc_pid);
    put_cred(ps->cred);

    spin_lock_irq(&ps->lock);
    while (!list_empty(&ps->async_done)) {
        as = list_entry(ps->async_done.next, async, asynclist);
        list_del_init(&as->asynclist);
        spin_unlock_irq(&ps->lock);
        free_async(as);
        spin_lock_irq(&ps->lock);
    }
    spin_unlock_irq(&ps->lock);
    kfree(ps);
    return 0;
}

unsigned int usbdev_poll(file* f, poll_table* wait)
{
    auto* ps = (dev_state*)f->f_private;
    unsigned int mask = 0;

    poll_wait(f, &ps->wait, wait);
    if ((f->f_mode & FMODE_WRITE) && !list_empty(&ps->async_done))
        mask |= POLLOUT | POLLWRNORM;
    if (!connected(ps))
        mask |= POLLERR | POLLHUP;
    return mask;
}

void driver_disconnect(usb_interface* intf)
{
    auto* ps = (dev_state*)usb_get_intfdata(intf);
    unsigned int ifnum = intf->altsetting->desc.bInterfaceNumber;

    if (!ps)
        return;
    if (likely(ifnum < 8 * sizeof(ps->ifclaimed)))
        clear_bit(ifnum, &ps->ifclaimed);
    else
        dev_warn(&intf->dev, "interface number %u out of range\n", ifnum);

    usb_set_intfdata(intf, nullptr);
    destroy_async_on_interface(ps, ifnum);
}

int driver_probe(usb_interface*, const usb_device_id*) { return -ENODEV; }
int driver_suspend(usb_interface*, pm_message_t) { return 0; }
int driver_resume(usb_interface*) { return 0; }

void usbdev_remove(usb_device* udev)
{
    while (!list_empty(&udev->filelist)) {
        dev_state* ps = list_entry(udev->filelist.next, dev_state, list);
        destroy_async(ps, &ps->async_pending);
        wake_up_all(&ps->wait);
        list_del_init(&ps->list);
        if (ps->discsignr) {
            siginfo sinfo;
            memset(&sinfo, 0, sizeof(sinfo));
            sinfo.si_signo = ps->discsignr;
            sinfo.si_errno = EPIPE;
            sinfo.si_code = USBFS_SI_ASYNCIO;
            sinfo._sifields._sigfault._addr = ps->disccontext;
            kill_pid_info_as_cred(ps->discsignr, &sinfo, ps->disc_pid, ps->cred, ps->secid);
        }
    }
}

int usbdev_notify(notifier_block*, unsigned long action, void* dev)
{
    switch (action) {
    case USB_DEVICE_ADD:
        break;
    case USB_DEVICE_REMOVE:
        usbdev_remove((usb_device*)dev);
        break;
    }
    return NOTIFY_OK;
}

notifier_block usbdev_nb = {.notifier_call = usbdev_notify};

} // namespace

extern "C" {

bool usbfs_snoop;

usb_driver usbfs_driver = {
    .name = "usbfs",
    .probe = driver_probe,
    .disconnect = driver_disconnect,
    .suspend = driver_suspend,
    .resume = driver_resume,
};

const file_operations usbdev_file_operations = {
    .llseek = usbdev_lseek,
    .read = usbdev_read,
    .poll = usbdev_poll,
    .unlocked_ioctl = usbdev_ioctl,
    .open = usbdev_open,
    .release = usbdev_release,
};

int claimintf(dev_state* ps, unsigned int ifnum)
{
    usb_device* dev = ps->dev;
    usb_interface* intf;
    int err;

    if (ifnum >= 8 * sizeof(ps->ifclaimed))
        return -EINVAL;
    if (test_bit(ifnum, &ps->ifclaimed))
        return 0;
    intf = usb_ifnum_to_if(dev, ifnum);
    if (!intf)
        err = -ENOENT;
    else
        err = usb_driver_claim_interface(&usbfs_driver, intf, ps);
    if (err == 0)
        set_bit(ifnum, &ps->ifclaimed);
    return err;
}

int releaseintf(dev_state* ps, unsigned int ifnum)
{
    usb_device* dev;
    usb_interface* intf;
    int err;

    err = -EINVAL;
    if (ifnum >= 8 * sizeof(ps->ifclaimed))
        return err;
    dev = ps->dev;
    intf = usb_ifnum_to_if(dev, ifnum);
    if (!intf) {
        err = -ENOENT;
    } else if (test_and_clear_bit(ifnum, &ps->ifclaimed)) {
        usb_driver_release_interface(&usbfs_driver, intf);
        err = 0;
    }
    return err;
}

int checkintf(dev_state* ps, unsigned int ifnum)
{
    if (ps->dev->state != USB_STATE_CONFIGURED)
        return -EHOSTUNREACH;
    if (ifnum >= 8 * sizeof(ps->ifclaimed))
        return -EINVAL;
    if (test_bit(ifnum, &ps->ifclaimed))
        return 0;
    dev_warn(&ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
             task_pid_nr(current), current->exe_name, ifnum);
    return claimintf(ps, ifnum);
}

int findintfep(usb_device* dev, unsigned int ep)
{
    unsigned int i, j, e;
    usb_interface* intf;
    usb_host_interface* alts;
    usb_endpoint_descriptor* endpt;

    if (ep & ~(USB_DIR_IN | 0xf))
        return -EINVAL;
    if (!dev->actconfig)
        return -ESRCH;
    for (i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
        intf = dev->actconfig->interface[i];
        for (j = 0; j < intf->num_altsetting; j++) {
            alts = &intf->altsetting[j];
            for (e = 0; e < alts->desc.bNumEndpoints; e++) {
                endpt = &alts->endpoint[e].desc;
                if (endpt->bEndpointAddress == ep)
                    return alts->desc.bInterfaceNumber;
            }
        }
    }
    return -ENOENT;
}

int check_ctrlrecip(dev_state* ps, unsigned int requesttype, unsigned int request, unsigned int index)
{
    int ret = 0;
    usb_host_interface* alt_setting;

    if (ps->dev->state != USB_STATE_UNAUTHENTICATED && ps->dev->state != USB_STATE_ADDRESS &&
        ps->dev->state != USB_STATE_CONFIGURED)
        return -EHOSTUNREACH;
    if (USB_TYPE_VENDOR == (USB_TYPE_MASK & requesttype))
        return 0;

    // Printer-class GET_DEVICE_ID puts the interface in the high byte.
    if (requesttype == 0xa1 && request == 0) {
        alt_setting = usb_find_alt_setting(ps->dev->actconfig, index >> 8, index & 0xff);
        if (alt_setting && alt_setting->desc.bInterfaceClass == USB_CLASS_PRINTER)
            index >>= 8;
    }

    index &= 0xff;
    switch (requesttype & USB_RECIP_MASK) {
    case USB_RECIP_ENDPOINT:
        if ((index & ~USB_DIR_IN) == 0)
            return 0;
        ret = findintfep(ps->dev, index);
        if (ret >= 0)
            ret = checkintf(ps, ret);
        break;
    case USB_RECIP_INTERFACE:
        ret = checkintf(ps, index);
        break;
    }
    return ret;
}

void destroy_async(dev_state* ps, list_head* list)
{
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    while (!list_empty(list)) {
        async* as = list_entry(list->next, async, asynclist);
        list_del_init(&as->asynclist);
        urb* u = as->urb;
        usb_get_urb(u);
        spin_unlock_irqrestore(&ps->lock, flags);
        usb_kill_urb(u);
        usb_put_urb(u);
        spin_lock_irqsave(&ps->lock, flags);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
}

void destroy_async_on_interface(dev_state* ps, unsigned int ifnum)
{
    LIST_HEAD(hitlist);
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    list_head* p = ps->async_pending.next;
    while (p != &ps->async_pending) {
        list_head* q = p->next;
        async* as = list_entry(p, async, asynclist);
        if (as->ifnum == ifnum)
            list_move_tail(p, &hitlist);
        p = q;
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    destroy_async(ps, &hitlist);
}

int usb_devio_init(void)
{
    int retval;

    retval = register_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX, "usb_device");
    if (retval) {
        printk(KERN_ERR "Unable to register minors for usb_device\n");
        goto out;
    }
    cdev_init(&usb_device_cdev, &usbdev_file_operations);
    retval = cdev_add(&usb_device_cdev, MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
    if (retval) {
        printk(KERN_ERR "Unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
        goto error_cdev;
    }
    usb_register_notify(&usbdev_nb);
out:
    return retval;

error_cdev:
    unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
    goto out;
}

void usb_devio_cleanup(void)
{
    usb_unregister_notify(&usbdev_nb);
    cdev_del(&usb_device_cdev);
    unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
}

} // extern "C"
