// Request blocks: allocation and references, the submission checks that
// let controller drivers trust what they get, cancelling (unlink, kill,
// poison, block) and anchors that group URBs for cancelling and waiting.
#include "usb.h"

#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/wait.h>

extern "C" {
DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);
}

namespace {

void urb_destroy(kref* kref)
{
    urb* u = container_of(kref, urb, kref);
    if (u->transfer_flags & URB_FREE_BUFFER)
        kfree(u->transfer_buffer);
    kfree(u);
}

// Under the anchor's lock.
void __usb_unanchor_urb(urb* u, usb_anchor* anchor)
{
    u->anchor = nullptr;
    list_del(&u->anchor_list);
    usb_free_urb(u);
    if (list_empty(&anchor->urb_list))
        wake_up(&anchor->wait);
}

// The interval of an interrupt or isochronous URB, checked and rounded
// down to a power of two within the speed's limit.
int check_interval(urb* u, int xfertype)
{
    usb_device* dev = u->dev;
    unsigned max;
    if (dev->speed == USB_SPEED_WIRELESS) {
        if (u->interval < 6 || u->interval > 16)
            return -EINVAL;
        return 0;
    }
    if (u->interval <= 0)
        return -EINVAL;
    switch (dev->speed) {
    case USB_SPEED_SUPER:
        if (u->interval > (1 << 15))
            return -EINVAL;
        max = 1 << 15;
        break;
    case USB_SPEED_HIGH:
        if (u->interval > (1 << 13))
            u->interval = 1 << 13;
        max = 1 << 13;
        break;
    case USB_SPEED_FULL:
    case USB_SPEED_LOW:
        if (xfertype == USB_ENDPOINT_XFER_INT) {
            if (u->interval > 255)
                return -EINVAL;
            max = 128;
        } else {
            if (u->interval > 1024)
                u->interval = 1024;
            max = 1024;
        }
        break;
    default:
        return -EINVAL;
    }
    u->interval = min(max, 1u << ilog2(u->interval));
    return 0;
}

bool warned_active;

} // namespace

extern "C" {

void usb_init_urb(urb* u)
{
    if (!u)
        return;
    memset(u, 0, sizeof(*u));
    kref_init(&u->kref);
    INIT_LIST_HEAD(&u->anchor_list);
}

urb* usb_alloc_urb(int iso_packets, gfp_t mem_flags)
{
    urb* u = (urb*)kmalloc(sizeof(urb) + iso_packets * sizeof(usb_iso_packet_descriptor), mem_flags);
    if (!u) {
        printk(KERN_ERR "alloc_urb: kmalloc failed\n");
        return nullptr;
    }
    usb_init_urb(u);
    return u;
}

void usb_free_urb(urb* u)
{
    if (u)
        kref_put(&u->kref, urb_destroy);
}

urb* usb_get_urb(urb* u)
{
    if (u) {
        WARN_ON(atomic_read(&u->kref.refcount) == 0);
        kref_get(&u->kref);
    }
    return u;
}

void usb_anchor_urb(urb* u, usb_anchor* anchor)
{
    spin_lock_irqsave_guard g(&anchor->lock);
    usb_get_urb(u);
    list_add_tail(&u->anchor_list, &anchor->urb_list);
    u->anchor = anchor;
    if (anchor->poisoned)
        atomic_inc(&u->reject);
}

void usb_unanchor_urb(urb* u)
{
    if (!u)
        return;
    usb_anchor* anchor = u->anchor;
    if (!anchor)
        return;
    spin_lock_irqsave_guard g(&anchor->lock);
    // A racing unanchor may have taken it off already.
    if (u->anchor == anchor)
        __usb_unanchor_urb(u, anchor);
}

int usb_submit_urb(urb* u, gfp_t mem_flags)
{
    if (!u || !u->complete)
        return -EINVAL;
    if (u->hcpriv) {
        if (!warned_active) {
            warned_active = true;
            WARN(1, "URB %p submitted while active\n", u);
        }
        return -EBUSY;
    }
    usb_device* dev = u->dev;
    if (!dev || dev->state < USB_STATE_UNAUTHENTICATED)
        return -ENODEV;

    usb_host_endpoint* ep = usb_pipe_endpoint(dev, u->pipe);
    if (!ep)
        return -ENOENT;

    u->ep = ep;
    u->status = -EINPROGRESS;
    u->actual_length = 0;

    int xfertype = usb_endpoint_type(&ep->desc);
    int is_out;
    if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
        auto* setup = (usb_ctrlrequest*)u->setup_packet;
        if (!setup)
            return -ENOEXEC;
        is_out = !(setup->bRequestType & USB_DIR_IN) || !setup->wLength;
    } else {
        is_out = usb_endpoint_dir_out(&ep->desc);
    }
    u->transfer_flags &= ~(URB_DIR_MASK | 0x007f0000);
    u->transfer_flags |= (is_out ? URB_DIR_OUT : URB_DIR_IN);

    if (xfertype != USB_ENDPOINT_XFER_CONTROL && dev->state < USB_STATE_CONFIGURED)
        return -ENODEV;

    int max = ep->desc.wMaxPacketSize;
    if (max <= 0)
        return -EMSGSIZE;

    if (xfertype == USB_ENDPOINT_XFER_ISOC) {
        if (dev->speed == USB_SPEED_SUPER) {
            int burst = 1 + ep->ss_ep_comp.bMaxBurst;
            int mult = 1 + (ep->ss_ep_comp.bmAttributes & 3);
            max *= burst * mult;
        } else if (dev->speed == USB_SPEED_HIGH) {
            int mult = 1 + ((max >> 11) & 0x03);
            max &= 0x07ff;
            max *= mult;
        }
        if (u->number_of_packets <= 0)
            return -EINVAL;
        for (int n = 0; n < u->number_of_packets; n++) {
            int len = u->iso_frame_desc[n].length;
            if (len < 0 || len > max)
                return -EMSGSIZE;
            u->iso_frame_desc[n].status = -EXDEV;
            u->iso_frame_desc[n].actual_length = 0;
        }
    }

    if (u->transfer_buffer_length > 0x7fffffffu)
        return -EMSGSIZE;

    if (xfertype == USB_ENDPOINT_XFER_ISOC || xfertype == USB_ENDPOINT_XFER_INT) {
        int err = check_interval(u, xfertype);
        if (err)
            return err;
    }
    return usb_hcd_submit_urb(u, mem_flags);
}

int usb_unlink_urb(urb* u)
{
    if (!u)
        return -EINVAL;
    if (!u->dev)
        return -ENODEV;
    if (!u->ep)
        return -EIDRM;
    return usb_hcd_unlink_urb(u, -ECONNRESET);
}

void usb_kill_urb(urb* u)
{
    might_sleep();
    if (!(u && u->dev && u->ep))
        return;
    atomic_inc(&u->reject);
    usb_hcd_unlink_urb(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
    atomic_dec(&u->reject);
}

void usb_poison_urb(urb* u)
{
    might_sleep();
    if (!(u && u->dev && u->ep))
        return;
    atomic_inc(&u->reject);
    usb_hcd_unlink_urb(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
}

void usb_unpoison_urb(urb* u)
{
    if (!u)
        return;
    atomic_dec(&u->reject);
}

void usb_block_urb(urb* u)
{
    if (!u)
        return;
    atomic_inc(&u->reject);
}

void usb_kill_anchored_urbs(usb_anchor* anchor)
{
    spin_lock_irq(&anchor->lock);
    while (!list_empty(&anchor->urb_list)) {
        urb* victim = list_entry(anchor->urb_list.prev, urb, anchor_list);
        usb_get_urb(victim);
        spin_unlock_irq(&anchor->lock);
        usb_kill_urb(victim);
        usb_free_urb(victim);
        spin_lock_irq(&anchor->lock);
    }
    spin_unlock_irq(&anchor->lock);
}

void usb_poison_anchored_urbs(usb_anchor* anchor)
{
    spin_lock_irq(&anchor->lock);
    anchor->poisoned = 1;
    while (!list_empty(&anchor->urb_list)) {
        urb* victim = list_entry(anchor->urb_list.prev, urb, anchor_list);
        usb_get_urb(victim);
        spin_unlock_irq(&anchor->lock);
        usb_poison_urb(victim);
        usb_free_urb(victim);
        spin_lock_irq(&anchor->lock);
    }
    spin_unlock_irq(&anchor->lock);
}

void usb_unpoison_anchored_urbs(usb_anchor* anchor)
{
    spin_lock_irqsave_guard g(&anchor->lock);
    for (urb* lazarus : list_entries(&anchor->urb_list, &urb::anchor_list))
        usb_unpoison_urb(lazarus);
    anchor->poisoned = 0;
}

void usb_unlink_anchored_urbs(usb_anchor* anchor)
{
    urb* victim;
    while ((victim = usb_get_from_anchor(anchor)) != nullptr) {
        usb_unlink_urb(victim);
        usb_free_urb(victim);
    }
}

int usb_wait_anchor_empty_timeout(usb_anchor* anchor, unsigned int timeout)
{
    return wait_event_timeout(anchor->wait, list_empty(&anchor->urb_list), msecs_to_jiffies(timeout));
}

urb* usb_get_from_anchor(usb_anchor* anchor)
{
    urb* victim = nullptr;
    spin_lock_irqsave_guard g(&anchor->lock);
    if (!list_empty(&anchor->urb_list)) {
        victim = list_entry(anchor->urb_list.next, urb, anchor_list);
        usb_get_urb(victim);
        __usb_unanchor_urb(victim, anchor);
    }
    return victim;
}

void usb_scuttle_anchored_urbs(usb_anchor* anchor)
{
    spin_lock_irqsave_guard g(&anchor->lock);
    while (!list_empty(&anchor->urb_list)) {
        urb* victim = list_entry(anchor->urb_list.prev, urb, anchor_list);
        __usb_unanchor_urb(victim, anchor);
    }
}

int usb_anchor_empty(usb_anchor* anchor) { return list_empty(&anchor->urb_list); }

} // extern "C"
