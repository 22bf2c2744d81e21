// The software host controller of the USB core's tests.
#include "softhcd.h"

#include <drelm/bitops.h>
#include <drelm/device.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>

namespace {

// Emulates a USB 2.0 host controller with a one-port root hub in memory, so the real USB core can
// enumerate and drive a device described by a kt_model. The core's URBs enter a FIFO under the
// private lock, and a work item takes them off one at a time, answers them from the model and
// gives them back. Root hub requests bypass that queue and act on the port bits in the same
// private state, which plugging and unplugging change before asking the core to poll. Tests steer
// it through the model's hold and stall fields and the global kt_hooks. A controller must be
// created before a model is plugged in, and destroying it waits for the work item before dropping
// the reference.
struct kt_priv {
    kt_hcd_state st;
    spinlock_t lock;
    list_head queue;  // URBs waiting for the work item
    work_struct work;
    usb_hcd* hcd;
};

struct kt_urb {
    list_head node;
    urb* u;
};

// The private area is allocated by the core behind the usb_hcd, sized by hcd_priv_size in the
// driver tables, so it lives exactly as long as the usb_hcd.
kt_priv* priv(usb_hcd* hcd) { return (kt_priv*)hcd->hcd_priv; }

const u8 hub_desc[] = {9, 0x29, 1, 0x09, 0x00, 1, 0, 0x00, 0xff};

// Index 0 is the language table: the model's own bytes if it has any, sent raw so that they may be
// malformed, otherwise a built four-byte one. Other indexes expand a C string to UTF-16 by adding
// a zero byte after each character. "ab" gives n = 6: two header bytes, then 'a', 0, 'b', 0.
int string_descriptor(kt_model* m, unsigned index, u8* buf, unsigned len)
{
    u8 d[256];
    unsigned n;
    if (index == 0) {
        if (m->string0) {
            n = min(m->string0_len, len);
            memcpy(buf, m->string0, n);
            return n;
        }
        d[0] = 4, d[1] = 3, d[2] = 0x09, d[3] = 0x04;
        n = 4;
    } else {
        if (index >= 8 || !m->strings[index])
            return -EPIPE;
        const char* s = m->strings[index];
        n = 2;
        // n starts at 2 and grows by 2, so it stops at 254 at most: 126 characters are kept, the
        // rest is cut, and the length still fits the one-byte header field.
        for (; *s && n < 254; s++) {
            d[n++] = *s;
            d[n++] = 0;
        }
        // With zero_header_strings the reply keeps its full length and text, but its length and
        // type bytes read 0.
        d[0] = m->zero_header_strings ? 0 : n;
        d[1] = m->zero_header_strings ? 0 : 3;
    }
    n = min(n, len);
    memcpy(buf, d, n);
    return n;
}

// Answers one control request of the model; the result is the byte count
// or a negative status.
int model_control(kt_model* m, usb_ctrlrequest* req, u8* data)
{
    unsigned len = req->wLength;
    m->control_requests++;
    // Request type and request are packed into one key: type 0x80 with request 6 becomes 0x8006.
    // Anything not listed stalls with -EPIPE.
    switch ((req->bRequestType << 8) | req->bRequest) {
    case 0x8006: {
        // The high byte of wValue is the descriptor type and the low byte its index, so 0x0302
        // asks for string 2.
        unsigned type = req->wValue >> 8, index = req->wValue & 0xff;
        if (type == USB_DT_DEVICE) {
            unsigned n = min(18u, len);
            memcpy(data, m->device_desc, n);
            return n;
        }
        if (type == USB_DT_CONFIG) {
            if (index >= m->nconfigs)
                return -EPIPE;
            // A short wLength truncates the reply instead of failing, which lets the core read the
            // 9-byte header first and then the whole configuration.
            unsigned n = min(m->config_len[index], len);
            memcpy(data, m->configs[index], n);
            return n;
        }
        if (type == USB_DT_STRING) {
            if (m->stall_strings)
                return -EPIPE;
            if (len == 255)
                m->string_requests_255++;
            return string_descriptor(m, index, data, len);
        }
        return -EPIPE;
    }
    case 0x0005:
        m->address = req->wValue;
        return 0;
    case 0x0009:
        m->configuration = req->wValue;
        return 0;
    case 0x010b:
        m->set_interface_count++;
        return 0;
    case 0x0201:
        m->clear_halt_count++;
        return 0;
    case 0x8000:
    case 0x8100:
    case 0x8200:
        data[0] = 1;
        data[1] = 0;
        return min(2u, len);
    case 0x8008:
        data[0] = m->configuration;
        return min(1u, len);
    default:
        return -EPIPE;
    }
}

// Moves n bytes between the model's buffer and the URB's data, which lies
// in its buffer or, for a scatter-gather URB, in its list's entries.
void copy_data(urb* u, u8* model, unsigned n, bool to_urb)
{
    // Without scatter-gather entries the data is one flat buffer.
    if (!u->num_sgs) {
        if (to_urb)
            memcpy(u->transfer_buffer, model, n);
        else
            memcpy(model, u->transfer_buffer, n);
        return;
    }
    scatterlist* s;
    int i;
    for_each_sg(u->sg, s, u->num_sgs, i) {
        // Each entry takes what is left up to its own length: 700 bytes over two 512-byte entries
        // go as 512 and 188. Once n is 0, further entries copy nothing.
        unsigned part = min(n, s->length);
        if (to_urb)
            memcpy(sg_virt(s), model, part);
        else
            memcpy(model, sg_virt(s), part);
        model += part;
        n -= part;
    }
}

bool held(kt_model* m, urb* u)
{
    // Without a model nothing is held, so queued URBs drain and fail in complete_one.
    if (!m)
        return false;
    if (usb_pipecontrol(u->pipe))
        return m->hold_control;
    return m->hold_bulk;
}

// Runs without the queue lock, because the giveback can lead to a completion handler that submits
// again and so re-enters kt_urb_enqueue, which takes that lock.
void complete_one(usb_hcd* hcd, urb* u)
{
    kt_priv* p = priv(hcd);
    kt_model* m = p->st.model;
    int status = 0;

    // No model means nobody answers on the bus, reported as a protocol error rather than a stall.
    if (!m) {
        status = -EPROTO;
    } else if (usb_pipecontrol(u->pipe)) {
        int r = model_control(m, (usb_ctrlrequest*)u->setup_packet, (u8*)u->transfer_buffer);
        if (r < 0)
            status = r;
        else
            u->actual_length = r;
    } else if (usb_pipebulk(u->pipe) || usb_pipeint(u->pipe)) {
        // The count is raised before the comparison, so stall_bulk_at is one-based: with a fresh
        // counter, 3 fails the third bulk or interrupt URB. The stalled URB reports stall_actual
        // bytes, capped at its buffer length, but no data is copied and the loopback contents stay
        // as they were.
        if (++m->bulk_urbs == m->stall_bulk_at) {
            status = -EPIPE;
            u->actual_length = min(m->stall_actual, u->transfer_buffer_length);
        } else if (usb_pipein(u->pipe)) {
            // Reading does not consume the data: bulk_len stays, so repeated IN transfers return
            // the last OUT data again.
            unsigned n = min(m->bulk_len, u->transfer_buffer_length);
            copy_data(u, m->bulk_data, n, true);
            u->actual_length = n;
        } else {
            unsigned n = min((unsigned)sizeof(m->bulk_data), u->transfer_buffer_length);
            copy_data(u, m->bulk_data, n, false);
            m->bulk_len = n;
            // The whole length counts as sent, even when only the first sizeof(bulk_data) bytes
            // were kept.
            u->actual_length = u->transfer_buffer_length;
        }
    } else {
        status = -EPIPE;
    }
    // The core requires the URB to be off its endpoint's list before it is given back.
    usb_hcd_unlink_urb_from_ep(hcd, u);
    usb_hcd_giveback_urb(hcd, u, status);
}

// Drains the queue in order. A held URB at the head stops the loop, so those behind it wait too,
// whatever their type; the work must be scheduled again once the hold is lifted.
void kt_work(work_struct* work)
{
    kt_priv* p = container_of(work, kt_priv, work);
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    while (!list_empty(&p->queue)) {
        kt_urb* k = list_entry(p->queue.next, kt_urb, node);
        urb* u = k->u;
        if (held(p->st.model, u))
            break;
        list_del(&k->node);
        // The entry is already off the list, so the lock can be dropped for the completion. The
        // loop then looks at the head afresh, since the queue may have changed meanwhile.
        spin_unlock_irqrestore(&p->lock, flags);
        kfree(k);
        complete_one(p->hcd, u);
        spin_lock_irqsave(&p->lock, flags);
    }
    spin_unlock_irqrestore(&p->lock, flags);
}

int kt_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags)
{
    kt_priv* p = priv(hcd);
    // Allocated before the spinlock is taken, since mem_flags may allow sleeping.
    auto* k = (kt_urb*)kmalloc(sizeof(kt_urb), mem_flags);
    if (!k)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    // Linking can be refused, for instance when the endpoint is being shut down; the URB then
    // never enters the queue and the entry is freed.
    int rc = usb_hcd_link_urb_to_ep(hcd, u);
    if (rc) {
        spin_unlock_irqrestore(&p->lock, flags);
        kfree(k);
        return rc;
    }
    u->hcpriv = k;
    k->u = u;
    list_add_tail(&k->node, &p->queue);
    spin_unlock_irqrestore(&p->lock, flags);
    // Scheduling work that is already pending does nothing, which is fine because one run takes
    // everything it finds queued.
    schedule_work(&p->work);
    return 0;
}

// Gives the URB back in the caller's context with the status passed in, without waiting for the
// work item. u->hcpriv leads to the queue entry, so a URB on hold can be cancelled as well.
int kt_urb_dequeue(usb_hcd* hcd, urb* u, int status)
{
    kt_priv* p = priv(hcd);
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc) {
        spin_unlock_irqrestore(&p->lock, flags);
        return rc;
    }
    kt_urb* k = (kt_urb*)u->hcpriv;
    list_del(&k->node);
    spin_unlock_irqrestore(&p->lock, flags);
    kfree(k);
    usb_hcd_unlink_urb_from_ep(hcd, u);
    usb_hcd_giveback_urb(hcd, u, status);
    return 0;
}

int kt_hub_status_data(usb_hcd* hcd, char* buf)
{
    kt_priv* p = priv(hcd);
    if (!p->st.port_change)
        return 0;
    // In the hub status bitmap bit 0 stands for the hub itself and bit 1 for port 1; the return
    // value is the bitmap's length in bytes.
    buf[0] = 1 << 1;
    return 1;
}

int kt_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength)
{
    kt_priv* p = priv(hcd);
    kt_hcd_state* st = &p->st;
    switch (typeReq) {
    case GetHubDescriptor:
        // One-shot: the hook is cleared before the controller is declared dead, and the request
        // itself is still answered normally.
        if (kt_hooks.die_at_hub_descriptor) {
            kt_hooks.die_at_hub_descriptor = false;
            usb_hc_died(hcd);
        }
        memcpy(buf, hub_desc, min((unsigned)sizeof(hub_desc), (unsigned)wLength));
        return sizeof(hub_desc);
    case GetHubStatus:
        memset(buf, 0, 4);
        return 0;
    case GetPortStatus:
        if (wIndex != 1)
            return -EPIPE;
        // Status and change go out as two little-endian 16-bit words: a status of 0x0503 is stored
        // as 0x03, 0x05.
        buf[0] = st->port_status & 0xff;
        buf[1] = st->port_status >> 8;
        buf[2] = st->port_change & 0xff;
        buf[3] = st->port_change >> 8;
        return 0;
    case SetPortFeature:
        // Only the low byte names the port here; the high byte of wIndex can carry a selector for
        // some features.
        if ((wIndex & 0xff) != 1)
            return -EPIPE;
        switch (wValue) {
        case USB_PORT_FEAT_POWER:
            st->port_status |= USB_PORT_STAT_POWER;
            break;
        case USB_PORT_FEAT_RESET:
            // The reset ends at once: the port comes up enabled at the
            // model's speed.
            if (st->port_status & USB_PORT_STAT_CONNECTION) {
                st->port_status |= USB_PORT_STAT_ENABLE;
                // Full speed is the absence of both bits, so they are cleared first; otherwise a
                // speed from an earlier device would linger. A model speed of 0 counts as high
                // speed.
                st->port_status &= ~(USB_PORT_STAT_HIGH_SPEED | USB_PORT_STAT_LOW_SPEED);
                int speed = st->model && st->model->speed ? st->model->speed : USB_SPEED_HIGH;
                if (speed == USB_SPEED_HIGH)
                    st->port_status |= USB_PORT_STAT_HIGH_SPEED;
                else if (speed == USB_SPEED_LOW)
                    st->port_status |= USB_PORT_STAT_LOW_SPEED;
                st->port_change |= USB_PORT_STAT_C_RESET;
            }
            break;
        default:
            break;
        }
        return 0;
    case ClearPortFeature:
        if (wIndex != 1)
            return -EPIPE;
        switch (wValue) {
        case USB_PORT_FEAT_ENABLE:
            st->port_status &= ~USB_PORT_STAT_ENABLE;
            break;
        case USB_PORT_FEAT_POWER:
            st->port_status &= ~USB_PORT_STAT_POWER;
            break;
        // The change bits stay set until the hub driver acknowledges them here; while one is set,
        // kt_hub_status_data keeps reporting the port.
        case USB_PORT_FEAT_C_CONNECTION:
            st->port_change &= ~USB_PORT_STAT_C_CONNECTION;
            break;
        case USB_PORT_FEAT_C_ENABLE:
            st->port_change &= ~USB_PORT_STAT_C_ENABLE;
            break;
        case USB_PORT_FEAT_C_RESET:
            st->port_change &= ~USB_PORT_STAT_C_RESET;
            break;
        case USB_PORT_FEAT_C_SUSPEND:
            st->port_change &= ~USB_PORT_STAT_C_SUSPEND;
            break;
        case USB_PORT_FEAT_C_OVER_CURRENT:
            st->port_change &= ~USB_PORT_STAT_C_OVERCURRENT;
            break;
        default:
            break;
        }
        return 0;
    case ClearHubFeature:
    case SetHubFeature:
        return 0;
    default:
        return -EPIPE;
    }
}

int kt_start(usb_hcd* hcd)
{
    // Tells the core that this driver announces root hub changes itself, which kt_plug and
    // kt_unplug do through usb_hcd_poll_rh_status.
    hcd->uses_new_polling = 1;
    // The controller dies while start still returns success, so the core meets the death later in
    // its bring-up.
    if (kt_hooks.die_in_start)
        usb_hc_died(hcd);
    return 0;
}

void kt_stop(usb_hcd*)
{
    kt_hooks.stops++;
    // Records the watched device's state at the moment of the stop, so that a test can check the
    // order of teardown. The watched device must still exist then.
    if (kt_hooks.watch)
        kt_hooks.watch_state_at_stop = kt_hooks.watch->state;
}
int kt_get_frame_number(usb_hcd*) { return 0; }

const hc_driver kt_hc_driver = {
    .description = "kt_hcd",
    .product_desc = "KT Host Controller",
    .hcd_priv_size = sizeof(kt_priv),
    .flags = HCD_USB2 | HCD_MEMORY,
    .start = kt_start,
    .stop = kt_stop,
    .get_frame_number = kt_get_frame_number,
    .urb_enqueue = kt_urb_enqueue,
    .urb_dequeue = kt_urb_dequeue,
    .hub_status_data = kt_hub_status_data,
    .hub_control = kt_hub_control,
};

irqreturn_t kt_irq(usb_hcd*) { return IRQ_NONE; }

// The same controller with an interrupt operation, for tests that give it
// a line.
constexpr hc_driver with_irq(hc_driver d)
{
    // d is a by-value copy, so kt_hc_driver itself keeps no interrupt operation.
    d.irq = kt_irq;
    return d;
}
const hc_driver kt_hc_driver_irq = with_irq(kt_hc_driver);

device* kt_controller;

usb_hcd* new_hcd(const hc_driver* driver)
{
    // The parent device is made on first use and shared by the controllers created afterwards.
    if (!kt_controller)
        kt_controller = __root_device_register("kt_usb", nullptr);
    usb_hcd* hcd = usb_create_hcd(driver, kt_controller, "kt_usb");
    if (!hcd)
        return nullptr;
    // The core hands out the private area zeroed, so the port starts unpowered, empty and without
    // a model. Lock, list and work must be ready before usb_add_hcd, which starts sending
    // requests.
    kt_priv* p = priv(hcd);
    spin_lock_init(&p->lock);
    INIT_LIST_HEAD(&p->queue);
    INIT_WORK(&p->work, kt_work);
    p->hcd = hcd;
    return hcd;
}

} // namespace

extern "C" {

kt_hcd_hooks kt_hooks;

kt_hcd_state* kt_state(usb_hcd* hcd) { return &priv(hcd)->st; }

usb_hcd* kt_hcd_new(void) { return new_hcd(&kt_hc_driver); }

usb_hcd* kt_hcd_new_irq(void) { return new_hcd(&kt_hc_driver_irq); }

// Clearing the flag alone would not restart anything, as the work item has already returned at the
// held URB; hence the explicit schedule.
void kt_release_bulk(usb_hcd* hcd)
{
    kt_model* m = priv(hcd)->st.model;
    if (m)
        m->hold_bulk = false;
    schedule_work(&priv(hcd)->work);
}

usb_hcd* kt_hcd_create(void)
{
    usb_hcd* hcd = kt_hcd_new();
    if (!hcd)
        return nullptr;
    if (usb_add_hcd(hcd, 0, 0)) {
        usb_put_hcd(hcd);
        return nullptr;
    }
    return hcd;
}

void kt_hcd_destroy(usb_hcd* hcd)
{
    // The order matters: removal disconnects the devices and stops new URBs, the flush waits for a
    // work item that may still be using the private area, and only then may the last reference
    // free it.
    usb_remove_hcd(hcd);
    flush_work(&priv(hcd)->work);
    usb_put_hcd(hcd);
}

// The model is kept by pointer, so it must outlive its use by the controller. The port bits are
// set before the poll, because the poll reads them to decide whether there is anything to report.
void kt_plug(usb_hcd* hcd, kt_model* model)
{
    kt_priv* p = priv(hcd);
    p->st.model = model;
    p->st.port_status |= USB_PORT_STAT_CONNECTION;
    p->st.port_change |= USB_PORT_STAT_C_CONNECTION;
    usb_hcd_poll_rh_status(hcd);
}

// st.model stays in place, so URBs that arrive before the core has noticed the disconnection are
// still answered by the model.
void kt_unplug(usb_hcd* hcd)
{
    kt_priv* p = priv(hcd);
    p->st.port_status &= ~(USB_PORT_STAT_CONNECTION | USB_PORT_STAT_ENABLE);
    p->st.port_change |= USB_PORT_STAT_C_CONNECTION;
    usb_hcd_poll_rh_status(hcd);
}

// The root hub's port table is read under its device lock, which its
// driver holds while it sets the table up or tears it down.
static usb_device* root_child(usb_hcd* hcd)
{
    usb_lock_device(hcd->self.root_hub);
    usb_device* child = usb_hub_find_child(hcd->self.root_hub, 1);
    usb_unlock_device(hcd->self.root_hub);
    return child;
}

// Polls every 10 ms, both ends included: 5000 gives up to 501 looks. With want set, a child counts
// only once configured, and nullptr means a timeout. Without it, nullptr is the success and a
// pointer is the child that failed to go away.
usb_device* kt_wait_child(usb_hcd* hcd, bool want, unsigned ms)
{
    for (unsigned t = 0; t <= ms; t += 10) {
        usb_device* child = root_child(hcd);
        if (want && child && child->state == USB_STATE_CONFIGURED)
            return child;
        if (!want && !child)
            return nullptr;
        msleep(10);
    }
    return want ? nullptr : root_child(hcd);
}

// Builds a device by hand, without hub enumeration: the port bits are untouched, so the hub driver
// never sees it. Address, state and endpoint 0 size are filled in so that control transfers can
// reach the model. device_desc must hold at least 18 bytes. Release the result with
// kt_drop_bare_device.
usb_device* kt_bare_device(usb_hcd* hcd, kt_model* model)
{
    priv(hcd)->st.model = model;
    usb_device* udev = usb_alloc_dev(hcd->self.root_hub, &hcd->self, 1);
    if (!udev)
        return nullptr;
    udev->level = 1;
    udev->speed = model->speed ? model->speed : USB_SPEED_HIGH;
    udev->devnum = 100;
    udev->state = USB_STATE_ADDRESS;
    udev->ep0.desc.wMaxPacketSize = 64;
    memcpy(&udev->descriptor, model->device_desc, 18);
    return udev;
}

void kt_drop_bare_device(usb_device* udev) { usb_put_dev(udev); }

} // extern "C"
