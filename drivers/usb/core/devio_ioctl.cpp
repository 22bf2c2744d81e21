// The request interface of usbfs device files: synchronous control and
// bulk transfers, asynchronous URBs with reaping, interface and port
// claims, configuration and alternate-setting changes, resets, driver
// detach and attach, and the memory account behind all of it.
#define MODULE_PARAM_PREFIX "usbcore."
#include "devio.h"

#include <drelm/fs.h>
#include <drelm/hexdump.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/scatterlist.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <drelm/uaccess.h>
#include <asm/page.h>

module_param(usbfs_snoop, bool, 0644);

namespace {

unsigned usbfs_memory_mb = 16;
module_param(usbfs_memory_mb, uint, 0644);

atomic_t usbfs_memory_usage;

constexpr unsigned USB_SG_SIZE = 16384;
constexpr unsigned MAX_USBFS_BUFFER_SIZE = 2146483647;

// What each kind of transfer is charged to the memory account, as fixed
// sizes so that the limit means the same on every build.
constexpr unsigned CHARGE_URB = 124;
constexpr unsigned CHARGE_SETUP = 8;
constexpr unsigned CHARGE_ASYNC = 180;  // the async record and its URB
constexpr unsigned CHARGE_SG_ENTRY = 16;
constexpr unsigned CHARGE_ISO_PACKET = 16;

const char* types[] = {"isoc", "int", "ctrl", "bulk"};
const char* dirs[] = {"out", "in"};

void snoop(device* dev, const char* fmt, const char* arg)
{
    if (usbfs_snoop)
        dev_info(dev, fmt, arg);
}

async* alloc_async(unsigned int numisoframes)
{
    auto* as = (async*)kzalloc(sizeof(async), GFP_KERNEL);
    if (!as)
        return nullptr;
    as->urb = usb_alloc_urb(numisoframes, GFP_KERNEL);
    if (!as->urb) {
        kfree(as);
        return nullptr;
    }
    return as;
}

void async_newpending(async* as)
{
    dev_state* ps = as->ps;
    spin_lock_irqsave_guard g(&ps->lock);
    list_add_tail(&as->asynclist, &ps->async_pending);
}

void async_removepending(async* as)
{
    dev_state* ps = as->ps;
    spin_lock_irqsave_guard g(&ps->lock);
    list_del_init(&as->asynclist);
}

async* async_getcompleted(dev_state* ps)
{
    async* as = nullptr;
    spin_lock_irqsave_guard g(&ps->lock);
    if (!list_empty(&ps->async_done)) {
        as = list_entry(ps->async_done.next, async, asynclist);
        list_del_init(&as->asynclist);
    }
    return as;
}

async* async_getpending(dev_state* ps, void* userurb)
{
    for (async* as : list_entries(&ps->async_pending, &async::asynclist))
        if (as->userurb == userurb) {
            list_del_init(&as->asynclist);
            return as;
        }
    return nullptr;
}

void snoop_urb_data(urb* u, unsigned len)
{
    if (!usbfs_snoop || len == 0)
        return;
    if (u->num_sgs == 0) {
        print_hex_dump(KERN_DEBUG, "data: ", DUMP_PREFIX_NONE, 32, 1, u->transfer_buffer, len, 1);
        return;
    }
    for (int i = 0; i < u->num_sgs && len; i++) {
        unsigned size = len > USB_SG_SIZE ? USB_SG_SIZE : len;
        print_hex_dump(KERN_DEBUG, "data: ", DUMP_PREFIX_NONE, 32, 1, sg_virt(&u->sg[i]), size, 1);
        len -= size;
    }
}

int copy_urb_data_to_user(u8* userbuffer, urb* u)
{
    unsigned len = u->actual_length;
    if (usb_pipeisoc(u->pipe) || usb_endpoint_xfer_isoc(&u->ep->desc))
        len = u->transfer_buffer_length;
    if (u->num_sgs == 0) {
        if (copy_to_user(userbuffer, u->transfer_buffer, len))
            return -EFAULT;
        return 0;
    }
    for (int i = 0; i < u->num_sgs && len; i++) {
        unsigned size = len > USB_SG_SIZE ? USB_SG_SIZE : len;
        if (copy_to_user(userbuffer, sg_virt(&u->sg[i]), size))
            return -EFAULT;
        userbuffer += size;
        len -= size;
    }
    return 0;
}

#define AS_CONTINUATION 1
#define AS_UNLINK 2

// After a real error on a bulk endpoint, the URBs queued behind it as
// continuations of the same transfer are unlinked, and if nothing but
// continuations followed, the endpoint refuses them until a new transfer.
void cancel_bulk_urbs(dev_state* ps, unsigned bulk_addr)
{
    bool new_transfer = false;
    for (async* as : list_entries(&ps->async_pending, &async::asynclist)) {
        if (as->bulk_addr != bulk_addr)
            continue;
        if (as->bulk_status != AS_CONTINUATION) {
            new_transfer = true;
            break;
        }
        as->bulk_status = AS_UNLINK;
        as->bulk_addr = 0;
    }
    if (!new_transfer)
        ps->disabled_bulk_eps |= (1 << bulk_addr);

rescan:
    for (async* as : list_entries(&ps->async_pending, &async::asynclist)) {
        if (as->bulk_status == AS_UNLINK) {
            as->bulk_status = 0;
            urb* u = as->urb;
            usb_get_urb(u);
            spin_unlock(&ps->lock);
            usb_unlink_urb(u);
            usb_put_urb(u);
            spin_lock(&ps->lock);
            goto rescan;
        }
    }
}

void async_completed(urb* u)
{
    auto* as = (async*)u->context;
    dev_state* ps = as->ps;
    siginfo sinfo;
    pid* p = nullptr;
    u32 secid = 0;
    const cred* c = nullptr;
    int signr;

    spin_lock(&ps->lock);
    list_move_tail(&as->asynclist, &ps->async_done);
    as->status = u->status;
    signr = as->signr;
    if (signr) {
        memset(&sinfo, 0, sizeof(sinfo));
        sinfo.si_signo = as->signr;
        sinfo.si_errno = as->status;
        sinfo.si_code = USBFS_SI_ASYNCIO;
        sinfo._sifields._sigfault._addr = as->userurb;
        p = get_pid(as->pid);
        c = get_cred(as->cred);
        secid = as->secid;
    }
    snoop(&u->dev->dev, "urb complete%s\n", "");
    snoop_urb(u->dev, as->userurb, u->pipe, u->actual_length, as->status, COMPLETE, nullptr, 0);
    if (as->status < 0 && as->bulk_addr && as->status != -ECONNRESET && as->status != -ENOENT)
        cancel_bulk_urbs(ps, as->bulk_addr);
    spin_unlock(&ps->lock);

    if (signr) {
        kill_pid_info_as_cred(sinfo.si_signo, &sinfo, p, c, secid);
        put_pid(p);
        put_cred(c);
    }
    wake_up(&ps->wait);
}

void touch_inode(file* f, bool modified)
{
    inode* ino = file_inode(f);
    timespec now = current_fs_time(ino->i_sb);
    if (modified)
        ino->i_mtime = now;
    ino->i_atime = now;
}

int proc_control(dev_state* ps, void* arg)
{
    usb_device* dev = ps->dev;
    usbdevfs_ctrltransfer ctrl;
    unsigned int tmo;
    unsigned char* tbuf;
    unsigned wLength;
    int i, pipe, ret;

    if (copy_from_user(&ctrl, arg, sizeof(ctrl)))
        return -EFAULT;
    ret = check_ctrlrecip(ps, ctrl.bRequestType, ctrl.bRequest, ctrl.wIndex);
    if (ret)
        return ret;
    wLength = ctrl.wLength;
    if (wLength > PAGE_SIZE)
        return -EINVAL;
    ret = usbfs_increase_memory_usage(PAGE_SIZE + CHARGE_URB + CHARGE_SETUP);
    if (ret)
        return ret;
    tbuf = (unsigned char*)__get_free_page(GFP_KERNEL);
    if (!tbuf) {
        ret = -ENOMEM;
        goto done;
    }
    tmo = ctrl.timeout;
    if (usbfs_snoop)
        dev_info(&dev->dev,
                 "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
                 ctrl.bRequestType, ctrl.bRequest, ctrl.wValue, ctrl.wIndex, ctrl.wLength);
    if (ctrl.bRequestType & 0x80) {
        if (ctrl.wLength && !access_ok(VERIFY_WRITE, ctrl.data, ctrl.wLength)) {
            ret = -EINVAL;
            goto done;
        }
        pipe = usb_rcvctrlpipe(dev, 0);
        snoop_urb(dev, nullptr, pipe, ctrl.wLength, tmo, SUBMIT, nullptr, 0);

        usb_unlock_device(dev);
        i = usb_control_msg(dev, pipe, ctrl.bRequest, ctrl.bRequestType, ctrl.wValue, ctrl.wIndex, tbuf,
                            ctrl.wLength, tmo);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, max(i, 0), min(i, 0), COMPLETE, tbuf, max(i, 0));
        if ((i > 0) && ctrl.wLength) {
            if (copy_to_user(ctrl.data, tbuf, i)) {
                ret = -EFAULT;
                goto done;
            }
        }
    } else {
        if (ctrl.wLength) {
            if (copy_from_user(tbuf, ctrl.data, ctrl.wLength)) {
                ret = -EFAULT;
                goto done;
            }
        }
        pipe = usb_sndctrlpipe(dev, 0);
        snoop_urb(dev, nullptr, pipe, ctrl.wLength, tmo, SUBMIT, tbuf, ctrl.wLength);

        usb_unlock_device(dev);
        i = usb_control_msg(dev, pipe, ctrl.bRequest, ctrl.bRequestType, ctrl.wValue, ctrl.wIndex, tbuf,
                            ctrl.wLength, tmo);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, max(i, 0), min(i, 0), COMPLETE, nullptr, 0);
    }
    if (i < 0 && i != -EPIPE)
        dev_printk(KERN_DEBUG, &dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n",
                   current->exe_name, ctrl.bRequestType, ctrl.bRequest, ctrl.wLength, i);
    ret = i;
done:
    free_page((unsigned long)tbuf);
    usbfs_decrease_memory_usage(PAGE_SIZE + CHARGE_URB + CHARGE_SETUP);
    return ret;
}

int proc_bulk(dev_state* ps, void* arg)
{
    usb_device* dev = ps->dev;
    usbdevfs_bulktransfer bulk;
    unsigned int tmo, len1, pipe;
    int len2;
    unsigned char* tbuf;
    int i, ret;

    if (copy_from_user(&bulk, arg, sizeof(bulk)))
        return -EFAULT;
    ret = findintfep(ps->dev, bulk.ep);
    if (ret < 0)
        return ret;
    ret = checkintf(ps, ret);
    if (ret)
        return ret;
    if (bulk.ep & USB_DIR_IN)
        pipe = usb_rcvbulkpipe(dev, bulk.ep & 0x7f);
    else
        pipe = usb_sndbulkpipe(dev, bulk.ep & 0x7f);
    if (!usb_maxpacket(dev, pipe, !(bulk.ep & USB_DIR_IN)))
        return -EINVAL;
    len1 = bulk.len;
    if (len1 >= MAX_USBFS_BUFFER_SIZE)
        return -EINVAL;
    ret = usbfs_increase_memory_usage(len1 + CHARGE_URB);
    if (ret)
        return ret;
    tbuf = (unsigned char*)kmalloc(len1, GFP_KERNEL);
    if (!tbuf) {
        ret = -ENOMEM;
        goto done;
    }
    tmo = bulk.timeout;
    if (bulk.ep & 0x80) {
        if (len1 && !access_ok(VERIFY_WRITE, bulk.data, len1)) {
            ret = -EINVAL;
            goto done;
        }
        snoop_urb(dev, nullptr, pipe, len1, tmo, SUBMIT, nullptr, 0);

        usb_unlock_device(dev);
        i = usb_bulk_msg(dev, pipe, tbuf, len1, &len2, tmo);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, len2, i, COMPLETE, tbuf, len2);

        if (!i && len2) {
            if (copy_to_user(bulk.data, tbuf, len2)) {
                ret = -EFAULT;
                goto done;
            }
        }
    } else {
        if (len1) {
            if (copy_from_user(tbuf, bulk.data, len1)) {
                ret = -EFAULT;
                goto done;
            }
        }
        snoop_urb(dev, nullptr, pipe, len1, tmo, SUBMIT, tbuf, len1);

        usb_unlock_device(dev);
        i = usb_bulk_msg(dev, pipe, tbuf, len1, &len2, tmo);
        usb_lock_device(dev);
        snoop_urb(dev, nullptr, pipe, len2, i, COMPLETE, nullptr, 0);
    }
    ret = (i < 0 ? i : len2);
done:
    kfree(tbuf);
    usbfs_decrease_memory_usage(len1 + CHARGE_URB);
    return ret;
}

int proc_resetep(dev_state* ps, void* arg)
{
    unsigned int ep;
    int ret;
    if (get_user(ep, (unsigned int*)arg))
        return -EFAULT;
    ret = findintfep(ps->dev, ep);
    if (ret < 0)
        return ret;
    ret = checkintf(ps, ret);
    if (ret)
        return ret;
    usb_reset_endpoint(ps->dev, ep);
    return 0;
}

int proc_clearhalt(dev_state* ps, void* arg)
{
    unsigned int ep;
    int pipe;
    int ret;
    if (get_user(ep, (unsigned int*)arg))
        return -EFAULT;
    ret = findintfep(ps->dev, ep);
    if (ret < 0)
        return ret;
    ret = checkintf(ps, ret);
    if (ret)
        return ret;
    if (ep & USB_DIR_IN)
        pipe = usb_rcvbulkpipe(ps->dev, ep & 0x7f);
    else
        pipe = usb_sndbulkpipe(ps->dev, ep & 0x7f);
    return usb_clear_halt(ps->dev, pipe);
}

int proc_getdriver(dev_state* ps, void* arg)
{
    usbdevfs_getdriver gd;
    usb_interface* intf;
    int ret;

    if (copy_from_user(&gd, arg, sizeof(gd)))
        return -EFAULT;
    intf = usb_ifnum_to_if(ps->dev, gd.interface);
    if (!intf || !intf->dev.driver) {
        ret = -ENODATA;
    } else {
        strlcpy(gd.driver, intf->dev.driver->name, sizeof(gd.driver));
        ret = (copy_to_user(arg, &gd, sizeof(gd)) ? -EFAULT : 0);
    }
    return ret;
}

int proc_connectinfo(dev_state* ps, void* arg)
{
    usbdevfs_connectinfo ci = {};
    ci.devnum = ps->dev->devnum;
    ci.slow = ps->dev->speed == USB_SPEED_LOW;
    if (copy_to_user(arg, &ci, sizeof(ci)))
        return -EFAULT;
    return 0;
}

int proc_resetdevice(dev_state* ps) { return usb_reset_device(ps->dev); }

int proc_setintf(dev_state* ps, void* arg)
{
    usbdevfs_setinterface setintf;
    int ret;
    if (copy_from_user(&setintf, arg, sizeof(setintf)))
        return -EFAULT;
    ret = checkintf(ps, setintf.interface);
    if (ret)
        return ret;
    return usb_set_interface(ps->dev, setintf.interface, setintf.altsetting);
}

int proc_setconfig(dev_state* ps, void* arg)
{
    int u;
    int status = 0;
    usb_host_config* actconfig;

    if (get_user(u, (int*)arg))
        return -EFAULT;

    actconfig = ps->dev->actconfig;
    if (actconfig) {
        for (int i = 0; i < actconfig->desc.bNumInterfaces; ++i) {
            if (usb_interface_claimed(actconfig->interface[i])) {
                dev_warn(&ps->dev->dev, "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
                         actconfig->interface[i]->cur_altsetting->desc.bInterfaceNumber,
                         actconfig->interface[i]->dev.driver->name, current->exe_name, u);
                status = -EBUSY;
                break;
            }
        }
    }
    if (status == 0) {
        if (actconfig && actconfig->desc.bConfigurationValue == u)
            status = usb_reset_configuration(ps->dev);
        else
            status = usb_set_configuration(ps->dev, u);
    }
    return status;
}

int proc_do_submiturb(dev_state* ps, usbdevfs_urb* uurb, usbdevfs_iso_packet_desc* iso_frame_desc, void* arg)
{
    usbdevfs_iso_packet_desc* isopkt = nullptr;
    usb_host_endpoint* ep;
    async* as = nullptr;
    usb_ctrlrequest* dr = nullptr;
    unsigned int u, totlen, isofrmlen;
    int i, ret, is_in, num_sgs = 0, ifnum = -1;
    void* buf;

    if (uurb->flags & ~(USBDEVFS_URB_ISO_ASAP | USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_BULK_CONTINUATION |
                        USBDEVFS_URB_NO_FSBR | USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT))
        return -EINVAL;
    if (uurb->buffer_length > 0 && !uurb->buffer)
        return -EINVAL;
    if (!(uurb->type == USBDEVFS_URB_TYPE_CONTROL && (uurb->endpoint & ~USB_ENDPOINT_DIR_MASK) == 0)) {
        ifnum = findintfep(ps->dev, uurb->endpoint);
        if (ifnum < 0)
            return ifnum;
        ret = checkintf(ps, ifnum);
        if (ret)
            return ret;
    }
    if ((uurb->endpoint & USB_ENDPOINT_DIR_MASK) != 0) {
        is_in = 1;
        ep = ps->dev->ep_in[uurb->endpoint & USB_ENDPOINT_NUMBER_MASK];
    } else {
        is_in = 0;
        ep = ps->dev->ep_out[uurb->endpoint & USB_ENDPOINT_NUMBER_MASK];
    }
    if (!ep)
        return -ENOENT;

    u = 0;
    switch (uurb->type) {
    case USBDEVFS_URB_TYPE_CONTROL:
        if (!usb_endpoint_xfer_control(&ep->desc))
            return -EINVAL;
        if (uurb->buffer_length < 8)
            return -EINVAL;
        dr = (usb_ctrlrequest*)kmalloc(sizeof(usb_ctrlrequest), GFP_KERNEL);
        if (!dr)
            return -ENOMEM;
        if (copy_from_user(dr, uurb->buffer, 8)) {
            ret = -EFAULT;
            goto error;
        }
        if (uurb->buffer_length < dr->wLength + 8) {
            ret = -EINVAL;
            goto error;
        }
        ret = check_ctrlrecip(ps, dr->bRequestType, dr->bRequest, dr->wIndex);
        if (ret)
            goto error;
        uurb->number_of_packets = 0;
        uurb->buffer_length = dr->wLength;
        uurb->buffer = (u8*)uurb->buffer + 8;
        if ((dr->bRequestType & USB_DIR_IN) && uurb->buffer_length) {
            is_in = 1;
            uurb->endpoint |= USB_DIR_IN;
        } else {
            is_in = 0;
            uurb->endpoint &= ~USB_DIR_IN;
        }
        if (usbfs_snoop)
            dev_info(&ps->dev->dev,
                     "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
                     dr->bRequestType, dr->bRequest, dr->wValue, dr->wIndex, dr->wLength);
        u = CHARGE_SETUP;
        break;

    case USBDEVFS_URB_TYPE_BULK:
        switch (usb_endpoint_type(&ep->desc)) {
        case USB_ENDPOINT_XFER_CONTROL:
        case USB_ENDPOINT_XFER_ISOC:
            return -EINVAL;
        case USB_ENDPOINT_XFER_INT:
            uurb->type = USBDEVFS_URB_TYPE_INTERRUPT;
            goto interrupt_urb;
        }
        uurb->number_of_packets = 0;
        num_sgs = (uurb->buffer_length + USB_SG_SIZE - 1) / USB_SG_SIZE;
        if (num_sgs == 1 || num_sgs > (int)ps->dev->bus->sg_tablesize)
            num_sgs = 0;
        break;

    case USBDEVFS_URB_TYPE_INTERRUPT:
        if (!usb_endpoint_xfer_int(&ep->desc))
            return -EINVAL;
    interrupt_urb:
        uurb->number_of_packets = 0;
        break;

    case USBDEVFS_URB_TYPE_ISO:
        if (uurb->number_of_packets < 1 || uurb->number_of_packets > 128)
            return -EINVAL;
        if (!usb_endpoint_xfer_isoc(&ep->desc))
            return -EINVAL;
        isofrmlen = sizeof(usbdevfs_iso_packet_desc) * uurb->number_of_packets;
        isopkt = (usbdevfs_iso_packet_desc*)kmalloc(isofrmlen, GFP_KERNEL);
        if (!isopkt)
            return -ENOMEM;
        if (copy_from_user(isopkt, iso_frame_desc, isofrmlen)) {
            ret = -EFAULT;
            goto error;
        }
        for (totlen = u = 0; u < (unsigned)uurb->number_of_packets; u++) {
            if (isopkt[u].length > 8192) {
                ret = -EINVAL;
                goto error;
            }
            totlen += isopkt[u].length;
        }
        u *= CHARGE_ISO_PACKET;
        uurb->buffer_length = totlen;
        break;

    default:
        return -EINVAL;
    }

    if ((unsigned)uurb->buffer_length >= MAX_USBFS_BUFFER_SIZE) {
        ret = -EINVAL;
        goto error;
    }
    if (uurb->buffer_length > 0 &&
        !access_ok(is_in ? VERIFY_WRITE : VERIFY_READ, uurb->buffer, uurb->buffer_length)) {
        ret = -EFAULT;
        goto error;
    }
    as = alloc_async(uurb->number_of_packets);
    if (!as) {
        ret = -ENOMEM;
        goto error;
    }

    u += CHARGE_ASYNC + uurb->buffer_length + num_sgs * CHARGE_SG_ENTRY;
    ret = usbfs_increase_memory_usage(u);
    if (ret)
        goto error;
    as->mem_usage = u;

    if (num_sgs) {
        as->urb->sg = (scatterlist*)kmalloc(num_sgs * sizeof(scatterlist), GFP_KERNEL);
        if (!as->urb->sg) {
            ret = -ENOMEM;
            goto error;
        }
        as->urb->num_sgs = num_sgs;
        sg_init_table(as->urb->sg, as->urb->num_sgs);

        totlen = uurb->buffer_length;
        for (i = 0; i < as->urb->num_sgs; i++) {
            u = (totlen > USB_SG_SIZE) ? USB_SG_SIZE : totlen;
            buf = kmalloc(u, GFP_KERNEL);
            if (!buf) {
                ret = -ENOMEM;
                goto error;
            }
            sg_set_buf(&as->urb->sg[i], buf, u);
            if (!is_in) {
                if (copy_from_user(buf, uurb->buffer, u)) {
                    ret = -EFAULT;
                    goto error;
                }
                uurb->buffer = (u8*)uurb->buffer + u;
            }
            totlen -= u;
        }
    } else if (uurb->buffer_length > 0) {
        as->urb->transfer_buffer = kmalloc(uurb->buffer_length, GFP_KERNEL);
        if (!as->urb->transfer_buffer) {
            ret = -ENOMEM;
            goto error;
        }
        if (!is_in) {
            if (copy_from_user(as->urb->transfer_buffer, uurb->buffer, uurb->buffer_length)) {
                ret = -EFAULT;
                goto error;
            }
        } else if (uurb->type == USBDEVFS_URB_TYPE_ISO) {
            memset(as->urb->transfer_buffer, 0, uurb->buffer_length);
        }
    }
    as->urb->dev = ps->dev;
    as->urb->pipe = (uurb->type << 30) | __create_pipe(ps->dev, uurb->endpoint & 0xf) | (uurb->endpoint & USB_DIR_IN);

    u = (is_in ? URB_DIR_IN : URB_DIR_OUT);
    if (uurb->flags & USBDEVFS_URB_ISO_ASAP)
        u |= URB_ISO_ASAP;
    if (uurb->flags & USBDEVFS_URB_SHORT_NOT_OK)
        u |= URB_SHORT_NOT_OK;
    if (uurb->flags & USBDEVFS_URB_NO_FSBR)
        u |= URB_NO_FSBR;
    if (uurb->flags & USBDEVFS_URB_ZERO_PACKET)
        u |= URB_ZERO_PACKET;
    if (uurb->flags & USBDEVFS_URB_NO_INTERRUPT)
        u |= URB_NO_INTERRUPT;
    as->urb->transfer_flags = u;

    as->urb->transfer_buffer_length = uurb->buffer_length;
    as->urb->setup_packet = (unsigned char*)dr;
    dr = nullptr;
    as->urb->start_frame = uurb->start_frame;
    as->urb->number_of_packets = uurb->number_of_packets;
    // Control and bulk endpoints may carry bInterval 0, which has no
    // exponent form; their interval is never used.
    if (uurb->type == USBDEVFS_URB_TYPE_ISO || ps->dev->speed == USB_SPEED_HIGH)
        as->urb->interval = 1 << min(15, max(1, (int)ep->desc.bInterval) - 1);
    else
        as->urb->interval = ep->desc.bInterval;
    as->urb->context = as;
    as->urb->complete = async_completed;
    for (totlen = u = 0; u < (unsigned)uurb->number_of_packets; u++) {
        as->urb->iso_frame_desc[u].offset = totlen;
        as->urb->iso_frame_desc[u].length = isopkt[u].length;
        totlen += isopkt[u].length;
    }
    kfree(isopkt);
    isopkt = nullptr;
    as->ps = ps;
    as->userurb = arg;
    if (is_in && uurb->buffer_length > 0)
        as->userbuffer = uurb->buffer;
    else
        as->userbuffer = nullptr;
    as->signr = uurb->signr;
    as->ifnum = ifnum;
    as->pid = get_pid(task_pid(current));
    as->cred = get_cred(current_cred());
    as->secid = 0;
    snoop_urb(ps->dev, as->userurb, as->urb->pipe, as->urb->transfer_buffer_length, 0, SUBMIT, nullptr, 0);
    if (!is_in)
        snoop_urb_data(as->urb, as->urb->transfer_buffer_length);

    async_newpending(as);

    if (usb_endpoint_xfer_bulk(&ep->desc)) {
        spin_lock_irq(&ps->lock);
        as->bulk_addr = usb_endpoint_num(&ep->desc) | ((ep->desc.bEndpointAddress & USB_ENDPOINT_DIR_MASK) >> 3);
        if (uurb->flags & USBDEVFS_URB_BULK_CONTINUATION)
            as->bulk_status = AS_CONTINUATION;
        else
            ps->disabled_bulk_eps &= ~(1 << as->bulk_addr);
        if (ps->disabled_bulk_eps & (1 << as->bulk_addr))
            ret = -EREMOTEIO;
        else
            ret = usb_submit_urb(as->urb, GFP_ATOMIC);
        spin_unlock_irq(&ps->lock);
    } else {
        ret = usb_submit_urb(as->urb, GFP_KERNEL);
    }

    if (ret) {
        dev_printk(KERN_DEBUG, &ps->dev->dev, "usbfs: usb_submit_urb returned %d\n", ret);
        snoop_urb(ps->dev, as->userurb, as->urb->pipe, 0, ret, COMPLETE, nullptr, 0);
        async_removepending(as);
        goto error;
    }
    return 0;

error:
    kfree(isopkt);
    kfree(dr);
    if (as)
        free_async(as);
    return ret;
}

int proc_submiturb(dev_state* ps, void* arg)
{
    usbdevfs_urb uurb;
    if (copy_from_user(&uurb, arg, sizeof(uurb)))
        return -EFAULT;
    return proc_do_submiturb(ps, &uurb, ((usbdevfs_urb*)arg)->iso_frame_desc, arg);
}

int proc_unlinkurb(dev_state* ps, void* arg)
{
    urb* u;
    async* as;
    unsigned long flags;

    spin_lock_irqsave(&ps->lock, flags);
    as = async_getpending(ps, arg);
    if (!as) {
        spin_unlock_irqrestore(&ps->lock, flags);
        return -EINVAL;
    }
    u = as->urb;
    usb_get_urb(u);
    spin_unlock_irqrestore(&ps->lock, flags);

    usb_kill_urb(u);
    usb_put_urb(u);
    return 0;
}

int processcompl(async* as, void** arg)
{
    urb* u = as->urb;
    auto* userurb = (usbdevfs_urb*)as->userurb;
    void* addr = as->userurb;
    unsigned int i;

    if (as->userbuffer && u->actual_length) {
        if (copy_urb_data_to_user((u8*)as->userbuffer, u))
            goto err_out;
    }
    if (put_user(as->status, &userurb->status))
        goto err_out;
    if (put_user((int)u->actual_length, &userurb->actual_length))
        goto err_out;
    if (put_user(u->error_count, &userurb->error_count))
        goto err_out;

    if (usb_endpoint_xfer_isoc(&u->ep->desc)) {
        for (i = 0; i < (unsigned)u->number_of_packets; i++) {
            if (put_user(u->iso_frame_desc[i].actual_length, &userurb->iso_frame_desc[i].actual_length))
                goto err_out;
            if (put_user((unsigned)u->iso_frame_desc[i].status, &userurb->iso_frame_desc[i].status))
                goto err_out;
        }
    }
    if (put_user(addr, (void**)arg))
        return -EFAULT;
    return 0;

err_out:
    return -EFAULT;
}

async* reap_as(dev_state* ps)
{
    async* as = nullptr;
    usb_device* dev = ps->dev;
    wait_queue_t wait;

    init_waitqueue_entry(&wait, current);
    add_wait_queue(&ps->wait, &wait);
    for (;;) {
        __set_current_state(TASK_INTERRUPTIBLE);
        as = async_getcompleted(ps);
        if (as)
            break;
        if (signal_pending(current))
            break;
        // A device that went away will complete nothing more: the reaper
        // would otherwise sleep until a signal that may never come.
        if (!connected(ps))
            break;
        usb_unlock_device(dev);
        schedule();
        usb_lock_device(dev);
    }
    remove_wait_queue(&ps->wait, &wait);
    set_current_state(TASK_RUNNING);
    return as;
}

int proc_reapurb(dev_state* ps, void* arg)
{
    async* as = reap_as(ps);
    if (as) {
        int retval = processcompl(as, (void**)arg);
        free_async(as);
        return retval;
    }
    if (signal_pending(current))
        return -EINTR;
    return -EIO;
}

int proc_reapurbnonblock(dev_state* ps, void* arg)
{
    int retval;
    async* as = async_getcompleted(ps);
    retval = -EAGAIN;
    if (as) {
        retval = processcompl(as, (void**)arg);
        free_async(as);
    }
    return retval;
}

int proc_disconnectsignal(dev_state* ps, void* arg)
{
    usbdevfs_disconnectsignal ds;
    if (copy_from_user(&ds, arg, sizeof(ds)))
        return -EFAULT;
    ps->discsignr = ds.signr;
    ps->disccontext = ds.context;
    return 0;
}

int proc_claiminterface(dev_state* ps, void* arg)
{
    unsigned int ifnum;
    if (get_user(ifnum, (unsigned int*)arg))
        return -EFAULT;
    return claimintf(ps, ifnum);
}

int proc_releaseinterface(dev_state* ps, void* arg)
{
    unsigned int ifnum;
    int ret;
    if (get_user(ifnum, (unsigned int*)arg))
        return -EFAULT;
    ret = releaseintf(ps, ifnum);
    if (ret < 0)
        return ret;
    destroy_async_on_interface(ps, ifnum);
    return 0;
}

int proc_ioctl(dev_state* ps, usbdevfs_ioctl* ctl)
{
    int size;
    void* buf = nullptr;
    int retval = 0;
    usb_interface* intf = nullptr;
    usb_driver* driver = nullptr;

    size = (ctl->ioctl_code >> 16) & 0x1fff;
    if (size > 0) {
        buf = kmalloc(size, GFP_KERNEL);
        if (buf == nullptr)
            return -ENOMEM;
        if ((unsigned)ctl->ioctl_code & 0x80000000u) {
            if (copy_from_user(buf, ctl->data, size)) {
                kfree(buf);
                return -EFAULT;
            }
        } else {
            memset(buf, 0, size);
        }
    }

    if (!connected(ps)) {
        kfree(buf);
        return -ENODEV;
    }
    if (ps->dev->state != USB_STATE_CONFIGURED) {
        retval = -EHOSTUNREACH;
    } else if (!(intf = usb_ifnum_to_if(ps->dev, ctl->ifno))) {
        retval = -EINVAL;
    } else {
        switch ((unsigned)ctl->ioctl_code) {
        case USBDEVFS_DISCONNECT:
            if (intf->dev.driver) {
                driver = to_usb_driver(intf->dev.driver);
                dev_printk(KERN_DEBUG, &intf->dev, "disconnect by usbfs\n");
                usb_driver_release_interface(driver, intf);
            } else {
                retval = -ENODATA;
            }
            break;
        case USBDEVFS_CONNECT:
            if (!intf->dev.driver)
                retval = device_attach(&intf->dev);
            else
                retval = -EBUSY;
            break;
        default:
            if (intf->dev.driver)
                driver = to_usb_driver(intf->dev.driver);
            if (driver == nullptr || driver->unlocked_ioctl == nullptr) {
                retval = -ENOTTY;
            } else {
                retval = driver->unlocked_ioctl(intf, ctl->ioctl_code, buf);
                if (retval == -ENOIOCTLCMD)
                    retval = -ENOTTY;
            }
        }
    }

    if (retval >= 0 && ((unsigned)ctl->ioctl_code & 0x40000000u) != 0 && size > 0 &&
        copy_to_user(ctl->data, buf, size) != 0)
        retval = -EFAULT;
    kfree(buf);
    return retval;
}

int proc_ioctl_default(dev_state* ps, void* arg)
{
    usbdevfs_ioctl ctrl;
    if (copy_from_user(&ctrl, arg, sizeof(ctrl)))
        return -EFAULT;
    return proc_ioctl(ps, &ctrl);
}

int proc_claim_port(dev_state* ps, void* arg)
{
    unsigned portnum;
    int rc;
    if (get_user(portnum, (unsigned*)arg))
        return -EFAULT;
    rc = usb_hub_claim_port(ps->dev, portnum, ps);
    if (rc == 0 && usbfs_snoop)
        dev_info(&ps->dev->dev, "port %d claimed by process %d: %s\n", portnum, task_pid_nr(current),
                 current->exe_name);
    return rc;
}

int proc_release_port(dev_state* ps, void* arg)
{
    unsigned portnum;
    if (get_user(portnum, (unsigned*)arg))
        return -EFAULT;
    return usb_hub_release_port(ps->dev, portnum, ps);
}

int proc_get_capabilities(dev_state* ps, void* arg)
{
    u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    if (!ps->dev->bus->no_stop_on_short)
        caps |= USBDEVFS_CAP_BULK_CONTINUATION;
    if (ps->dev->bus->sg_tablesize)
        caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
    if (put_user(caps, (u32*)arg))
        return -EFAULT;
    return 0;
}

int proc_disconnect_claim(dev_state* ps, void* arg)
{
    usbdevfs_disconnect_claim dc;
    usb_interface* intf;

    if (copy_from_user(&dc, arg, sizeof(dc)))
        return -EFAULT;
    intf = usb_ifnum_to_if(ps->dev, dc.interface);
    if (!intf)
        return -EINVAL;
    if (intf->dev.driver) {
        usb_driver* driver = to_usb_driver(intf->dev.driver);
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) &&
            strncmp(dc.driver, intf->dev.driver->name, sizeof(dc.driver)) != 0)
            return -EBUSY;
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) &&
            strncmp(dc.driver, intf->dev.driver->name, sizeof(dc.driver)) == 0)
            return -EBUSY;
        dev_printk(KERN_DEBUG, &intf->dev, "disconnect by usbfs\n");
        usb_driver_release_interface(driver, intf);
    }
    return claimintf(ps, dc.interface);
}

struct ioctl_entry {
    unsigned cmd;
    const char* tag;  // snooped name; null for requests that are not snooped
    int (*fn)(dev_state* ps, void* arg);
    bool modifies;  // sets the modification time on success
};

int proc_resetdevice_arg(dev_state* ps, void*) { return proc_resetdevice(ps); }

constexpr ioctl_entry ioctl_table[] = {
    {USBDEVFS_CONTROL, "CONTROL", proc_control, true},
    {USBDEVFS_BULK, "BULK", proc_bulk, true},
    {USBDEVFS_RESETEP, "RESETEP", proc_resetep, true},
    {USBDEVFS_RESET, "RESET", proc_resetdevice_arg, false},
    {USBDEVFS_CLEAR_HALT, "CLEAR_HALT", proc_clearhalt, true},
    {USBDEVFS_GETDRIVER, "GETDRIVER", proc_getdriver, false},
    {USBDEVFS_CONNECTINFO, "CONNECTINFO", proc_connectinfo, false},
    {USBDEVFS_SETINTERFACE, "SETINTERFACE", proc_setintf, false},
    {USBDEVFS_SETCONFIGURATION, "SETCONFIGURATION", proc_setconfig, false},
    {USBDEVFS_SUBMITURB, "SUBMITURB", proc_submiturb, true},
    {USBDEVFS_DISCARDURB, "DISCARDURB", proc_unlinkurb, false},
    {USBDEVFS_REAPURB, "REAPURB", proc_reapurb, false},
    {USBDEVFS_REAPURBNDELAY, "REAPURBNDELAY", proc_reapurbnonblock, false},
    {USBDEVFS_DISCSIGNAL, "DISCSIGNAL", proc_disconnectsignal, false},
    {USBDEVFS_CLAIMINTERFACE, "CLAIMINTERFACE", proc_claiminterface, false},
    {USBDEVFS_RELEASEINTERFACE, "RELEASEINTERFACE", proc_releaseinterface, false},
    {USBDEVFS_IOCTL, "IOCTL", proc_ioctl_default, false},
    {USBDEVFS_CLAIM_PORT, "CLAIM_PORT", proc_claim_port, false},
    {USBDEVFS_RELEASE_PORT, "RELEASE_PORT", proc_release_port, false},
    {USBDEVFS_GET_CAPABILITIES, nullptr, proc_get_capabilities, false},
    {USBDEVFS_DISCONNECT_CLAIM, nullptr, proc_disconnect_claim, false},
};

} // namespace

extern "C" {

void snoop_urb(usb_device* udev, void* userurb, int pipe, unsigned length, int timeout_or_status, snoop_when when,
               unsigned char* data, unsigned datalen)
{
    if (!usbfs_snoop)
        return;
    int ep = usb_pipeendpoint(pipe);
    const char* t = types[usb_pipetype(pipe)];
    const char* d = dirs[!!usb_pipein(pipe)];

    if (userurb) {
        if (when == SUBMIT)
            dev_info(&udev->dev, "userurb %p, ep%d %s-%s, length %u\n", userurb, ep, t, d, length);
        else
            dev_info(&udev->dev, "userurb %p, ep%d %s-%s, actual_length %u status %d\n", userurb, ep, t, d,
                     length, timeout_or_status);
    } else {
        if (when == SUBMIT)
            dev_info(&udev->dev, "ep%d %s-%s, length %u, timeout %d\n", ep, t, d, length, timeout_or_status);
        else
            dev_info(&udev->dev, "ep%d %s-%s, actual_length %u, status %d\n", ep, t, d, length,
                     timeout_or_status);
    }
    if (data && datalen > 0)
        print_hex_dump(KERN_DEBUG, "data: ", DUMP_PREFIX_NONE, 32, 1, data, datalen, 1);
}

int usbfs_increase_memory_usage(unsigned amount)
{
    unsigned lim = usbfs_memory_mb;
    unsigned long limit;
    if (lim == 0 || lim >= 2048)
        limit = MAX_USBFS_BUFFER_SIZE;
    else
        limit = (unsigned long)lim << 20;
    if ((unsigned long)atomic_add_return(amount, &usbfs_memory_usage) > limit) {
        atomic_sub(amount, &usbfs_memory_usage);
        return -ENOMEM;
    }
    return 0;
}

void usbfs_decrease_memory_usage(unsigned amount) { atomic_sub(amount, &usbfs_memory_usage); }

void free_async(async* as)
{
    put_pid(as->pid);
    if (as->cred)
        put_cred(as->cred);
    for (int i = 0; i < as->urb->num_sgs; i++) {
        if (sg_page(&as->urb->sg[i]))
            kfree(sg_virt(&as->urb->sg[i]));
    }
    kfree(as->urb->sg);
    kfree(as->urb->transfer_buffer);
    kfree(as->urb->setup_packet);
    usb_free_urb(as->urb);
    usbfs_decrease_memory_usage(as->mem_usage);
    kfree(as);
}

long usbdev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* ps = (dev_state*)f->f_private;
    usb_device* dev = ps->dev;
    void* p = (void*)arg;
    int ret = -ENOTTY;

    if (!(f->f_mode & FMODE_WRITE))
        return -EPERM;

    usb_device_lock_guard g(dev);
    if (!connected(ps))
        return -ENODEV;

    for (const ioctl_entry& e : ioctl_table) {
        if (e.cmd != cmd)
            continue;
        if (e.tag && usbfs_snoop)
            dev_info(&dev->dev, "%s: %s\n", "usbdev_do_ioctl", e.tag);
        ret = e.fn(ps, p);
        if (ret >= 0)
            touch_inode(f, e.modifies);
        break;
    }
    return ret;
}

} // extern "C"
