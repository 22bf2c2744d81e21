// The hub driver: binds to every hub interface (root hubs included),
// reads the hub descriptor, budgets power, powers the ports, keeps the
// status-change URB running and queues the hub for the hub thread; also
// the hub and port requests the core uses, transaction-translator buffer
// clears, port indicators and port claims.
#define MODULE_PARAM_PREFIX "usbcore."
#include "hub.h"

#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>

extern "C" {
int highspeed_hubs;
bool blinkenlights;
DEFINE_SPINLOCK(device_state_lock);
DEFINE_SPINLOCK(hub_event_lock);
LIST_HEAD(hub_event_list);
DECLARE_WAIT_QUEUE_HEAD(khubd_wait);
}
module_param(blinkenlights, bool, 0444);

namespace {

constexpr int USB_STS_TIMEOUT = 1000;
constexpr int USB_STS_RETRIES = 5;

int get_hub_descriptor(usb_device* hdev, void* data)
{
    int i, ret, size;
    unsigned dtype;

    if (hub_is_superspeed(hdev)) {
        dtype = USB_DT_SS_HUB;
        size = USB_DT_SS_HUB_SIZE;
    } else {
        dtype = USB_DT_HUB;
        size = sizeof(usb_hub_descriptor);
    }
    for (i = 0; i < 3; i++) {
        ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_RT_HUB,
                              dtype << 8, 0, data, size, USB_CTRL_GET_TIMEOUT);
        if (ret >= (USB_DT_HUB_NONVAR_SIZE + 2))
            return ret;
    }
    return -EINVAL;
}

int clear_port_feature(usb_device* hdev, int port1, int feature)
{
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_PORT, feature, port1,
                           nullptr, 0, 1000);
}

int get_hub_status(usb_device* hdev, usb_hub_status* data)
{
    int i, status = -ETIMEDOUT;
    for (i = 0; i < USB_STS_RETRIES && (status == -ETIMEDOUT || status == -EPIPE); i++)
        status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_RT_HUB,
                                 0, 0, data, sizeof(*data), USB_STS_TIMEOUT);
    return status;
}

int get_port_status(usb_device* hdev, int port1, usb_port_status* data)
{
    int i, status = -ETIMEDOUT;
    for (i = 0; i < USB_STS_RETRIES && (status == -ETIMEDOUT || status == -EPIPE); i++)
        status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_RT_PORT,
                                 0, port1, data, sizeof(*data), USB_STS_TIMEOUT);
    return status;
}

void hub_irq(urb* u)
{
    auto* hub = (usb_hub*)u->context;
    int status = u->status;
    unsigned i;
    unsigned long bits;

    switch (status) {
    case -ENOENT:
    case -ECONNRESET:
    case -ESHUTDOWN:
        return;
    default:
        if ((++hub->nerrors < 10) || hub->error)
            goto resubmit;
        hub->error = status;
        [[fallthrough]];
    case 0:
        bits = 0;
        for (i = 0; i < u->actual_length; ++i)
            bits |= ((unsigned long)((u8*)u->transfer_buffer)[i]) << (i * 8);
        hub->event_bits = bits;
        break;
    }
    hub->nerrors = 0;
    kick_khubd(hub);

resubmit:
    if (hub->quiescing)
        return;
    status = usb_submit_urb(hub->urb, GFP_ATOMIC);
    if (status && status != -ENODEV && status != -EPERM)
        dev_err(hub->intfdev, "resubmit --> %d\n", status);
}

int hub_clear_tt_buffer(usb_device* hdev, u16 devinfo, u16 tt)
{
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT, devinfo, tt,
                           nullptr, 0, 1000);
}

void hub_tt_work(work_struct* work)
{
    usb_hub* hub = container_of(work, usb_hub, tt.clear_work);
    unsigned long flags;

    spin_lock_irqsave(&hub->tt.lock, flags);
    while (!list_empty(&hub->tt.clear_list)) {
        usb_tt_clear* clear = list_entry(hub->tt.clear_list.next, usb_tt_clear, clear_list);
        list_del(&clear->clear_list);
        spin_unlock_irqrestore(&hub->tt.lock, flags);

        usb_device* hdev = hub->hdev;
        int status = hub_clear_tt_buffer(hdev, clear->devinfo, clear->tt);
        if (status)
            dev_err(&hdev->dev, "clear tt %d (%04x) error %d\n", clear->tt, clear->devinfo, status);

        const hc_driver* drv = clear->hcd->driver;
        if (drv->clear_tt_buffer_complete)
            drv->clear_tt_buffer_complete(clear->hcd, clear->ep);
        kfree(clear);
        spin_lock_irqsave(&hub->tt.lock, flags);
    }
    spin_unlock_irqrestore(&hub->tt.lock, flags);
}

int hub_configure(usb_hub* hub, usb_endpoint_descriptor* endpoint)
{
    usb_hcd* hcd;
    usb_device* hdev = hub->hdev;
    device* hub_dev = hub->intfdev;
    u16 hubstatus, hubchange;
    u16 wHubCharacteristics;
    unsigned int pipe;
    int maxp, ret, i;
    const char* message = "out of memory";
    unsigned unit_load;
    unsigned full_load;

    hub->buffer = (u8*)kmalloc(8, GFP_KERNEL);
    if (!hub->buffer) {
        ret = -ENOMEM;
        goto fail;
    }
    hub->status = (usb_port_status*)kmalloc(sizeof(*hub->status), GFP_KERNEL);
    if (!hub->status) {
        ret = -ENOMEM;
        goto fail;
    }
    mutex_init(&hub->status_mutex);
    hub->descriptor = (usb_hub_descriptor*)kmalloc(sizeof(*hub->descriptor), GFP_KERNEL);
    if (!hub->descriptor) {
        ret = -ENOMEM;
        goto fail;
    }

    ret = get_hub_descriptor(hdev, hub->descriptor);
    if (ret < 0) {
        message = "can't read hub descriptor";
        goto fail;
    } else if (hub->descriptor->bNbrPorts > USB_MAXCHILDREN) {
        message = "hub has too many ports!";
        ret = -ENODEV;
        goto fail;
    }

    hdev->maxchild = hub->descriptor->bNbrPorts;
    dev_info(hub_dev, "%d port%s detected\n", hdev->maxchild, (hdev->maxchild == 1) ? "" : "s");

    hub->ports = (usb_port**)kzalloc(hdev->maxchild * sizeof(usb_port*), GFP_KERNEL);
    if (!hub->ports) {
        ret = -ENOMEM;
        goto fail;
    }

    wHubCharacteristics = hub->descriptor->wHubCharacteristics;
    if (hub_is_superspeed(hdev)) {
        unit_load = 150;
        full_load = 900;
    } else {
        unit_load = 100;
        full_load = 500;
    }

    spin_lock_init(&hub->tt.lock);
    INIT_LIST_HEAD(&hub->tt.clear_list);
    INIT_WORK(&hub->tt.clear_work, hub_tt_work);
    switch (hdev->descriptor.bDeviceProtocol) {
    case 0:
        break;
    case 1:
        hub->tt.hub = hdev;
        break;
    case 2:
        ret = usb_set_interface(hdev, 0, 1);
        if (ret == 0)
            hub->tt.multi = 1;
        else
            dev_err(hub_dev, "Using single TT (err %d)\n", ret);
        hub->tt.hub = hdev;
        break;
    default:
        break;
    }

    switch (wHubCharacteristics & HUB_CHAR_TTTT) {
    case 0x00:
        if (hdev->descriptor.bDeviceProtocol != 0)
            hub->tt.think_time = 666;
        break;
    case 0x20:
        hub->tt.think_time = 666 * 2;
        break;
    case 0x40:
        hub->tt.think_time = 666 * 3;
        break;
    case 0x60:
        hub->tt.think_time = 666 * 4;
        break;
    }
    if (wHubCharacteristics & HUB_CHAR_PORTIND)
        hub->has_indicators = 1;

    {
        u16 devstat;
        ret = usb_get_status(hdev, USB_RECIP_DEVICE, 0, &devstat);
        if (ret < 2) {
            message = "can't get hub status";
            goto fail;
        }

        hcd = bus_to_hcd(hdev->bus);
        if (hdev == hdev->bus->root_hub) {
            if (hcd->power_budget > 0)
                hdev->bus_mA = hcd->power_budget;
            else
                hdev->bus_mA = full_load * hdev->maxchild;
            if (hdev->bus_mA >= full_load) {
                hub->mA_per_port = full_load;
            } else {
                hub->mA_per_port = hdev->bus_mA;
                hub->limited_power = 1;
            }
        } else if ((devstat & (1 << USB_DEVICE_SELF_POWERED)) == 0) {
            int remaining = hdev->bus_mA - hub->descriptor->bHubContrCurrent;
            hub->limited_power = 1;
            if (remaining < hdev->maxchild * (int)unit_load)
                dev_warn(hub_dev, "insufficient power available to use all downstream ports\n");
            hub->mA_per_port = unit_load;
        } else {
            hub->mA_per_port = full_load;
        }
    }

    hcd = bus_to_hcd(hdev->bus);
    if (hcd->driver->update_hub_device) {
        ret = hcd->driver->update_hub_device(hcd, hdev, &hub->tt, GFP_KERNEL);
        if (ret < 0) {
            message = "can't update HCD hub info";
            goto fail;
        }
    }

    ret = hub_hub_status(hub, &hubstatus, &hubchange);
    if (ret < 0) {
        message = "can't get hub status";
        goto fail;
    }

    pipe = usb_rcvintpipe(hdev, endpoint->bEndpointAddress);
    maxp = usb_maxpacket(hdev, pipe, usb_pipeout(pipe));
    if (maxp > 8)
        maxp = 8;

    hub->urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!hub->urb) {
        ret = -ENOMEM;
        goto fail;
    }
    usb_fill_int_urb(hub->urb, hdev, pipe, hub->buffer, maxp, hub_irq, hub, endpoint->bInterval);

    if (hub->has_indicators && blinkenlights)
        hub->indicator[0] = INDICATOR_CYCLE;

    for (i = 0; i < hdev->maxchild; i++) {
        if (usb_hub_create_port_device(hub, i + 1) < 0) {
            dev_err(hub->intfdev, "couldn't create port%d device.\n", i + 1);
            // A port without a record cannot be served: every port's state
            // is read by the hub thread, enumeration and the port claims.
            if (!hub->ports[i]) {
                ret = -ENOMEM;
                goto fail;
            }
        }
    }

    usb_hub_adjust_deviceremovable(hdev, hub->descriptor);
    hub_activate(hub, HUB_INIT);
    return 0;

fail:
    dev_err(hub_dev, "config failed, %s (err %d)\n", message, ret);
    return ret;
}

void hub_init_func2(work_struct* ws)
{
    usb_hub* hub = container_of(ws, usb_hub, init_work.work);
    hub_activate(hub, HUB_INIT2);
}

void hub_init_func3(work_struct* ws)
{
    usb_hub* hub = container_of(ws, usb_hub, init_work.work);
    hub_activate(hub, HUB_INIT3);
}

void hub_disconnect(usb_interface* intf)
{
    usb_hub* hub = (usb_hub*)usb_get_intfdata(intf);
    usb_device* hdev = interface_to_usbdev(intf);
    int i;

    spin_lock_irq(&hub_event_lock);
    if (!list_empty(&hub->event_list))
        list_del_init(&hub->event_list);
    hub->disconnected = 1;
    spin_unlock_irq(&hub_event_lock);

    hub->error = 0;
    hub_quiesce(hub);

    usb_set_intfdata(intf, nullptr);
    for (i = 0; hub->ports && i < hdev->maxchild; i++)
        usb_hub_remove_port_device(hub, i + 1);
    hub->hdev->maxchild = 0;

    if (hub->hdev->speed == USB_SPEED_HIGH)
        highspeed_hubs--;

    usb_free_urb(hub->urb);
    kfree(hub->ports);
    kfree(hub->descriptor);
    kfree(hub->status);
    kfree(hub->buffer);

    kref_put(&hub->kref, hub_release);
}

int hub_probe(usb_interface* intf, const usb_device_id* id)
{
    usb_host_interface* desc;
    usb_endpoint_descriptor* endpoint;
    usb_device* hdev;
    usb_hub* hub;

    desc = intf->cur_altsetting;
    hdev = interface_to_usbdev(intf);

    if (hdev->level == 6) {
        dev_err(&intf->dev, "Unsupported bus topology: hub nested too deep\n");
        return -E2BIG;
    }

    if ((desc->desc.bInterfaceSubClass != 0) && (desc->desc.bInterfaceSubClass != 1)) {
    descriptor_error:
        dev_err(&intf->dev, "bad descriptor, ignoring hub\n");
        return -EIO;
    }
    if (desc->desc.bNumEndpoints != 1)
        goto descriptor_error;
    endpoint = &desc->endpoint[0].desc;
    if (!usb_endpoint_is_int_in(endpoint))
        goto descriptor_error;

    dev_info(&intf->dev, "USB hub found\n");

    hub = (usb_hub*)kzalloc(sizeof(*hub), GFP_KERNEL);
    if (!hub)
        return -ENOMEM;

    kref_init(&hub->kref);
    INIT_LIST_HEAD(&hub->event_list);
    hub->intfdev = &intf->dev;
    hub->hdev = hdev;
    INIT_DELAYED_WORK(&hub->leds, hub_led_work);
    INIT_DELAYED_WORK(&hub->init_work, nullptr);
    usb_get_intf(intf);

    usb_set_intfdata(intf, hub);
    intf->needs_remote_wakeup = 1;

    if (hdev->speed == USB_SPEED_HIGH)
        highspeed_hubs++;
    if (id->driver_info & 1)
        hub->quirk_check_port_auto_suspend = 1;

    if (hub_configure(hub, endpoint) >= 0)
        return 0;

    hub_disconnect(intf);
    return -ENODEV;
}

int hub_ioctl(usb_interface* intf, unsigned int code, void* user_data)
{
    usb_device* hdev = interface_to_usbdev(intf);
    usb_hub* hub = usb_hub_to_struct_hub(hdev);

    switch (code) {
    case 0x40805513: {
        auto* info = (u8*)user_data;
        int i;
        spin_lock_irq(&device_state_lock);
        if (hdev->devnum <= 0) {
            info[0] = 0;
        } else {
            info[0] = hdev->maxchild;
            for (i = 0; i < info[0]; i++) {
                usb_device* child = hub ? hub->ports[i]->child : nullptr;
                info[i + 1] = child ? child->devnum : 0;
            }
        }
        spin_unlock_irq(&device_state_lock);
        return info[0] + 1;
    }
    default:
        return -ENOSYS;
    }
}

int hub_pre_reset(usb_interface* intf)
{
    usb_hub* hub = (usb_hub*)usb_get_intfdata(intf);
    hub_quiesce(hub);
    return 0;
}

int hub_post_reset(usb_interface* intf)
{
    usb_hub* hub = (usb_hub*)usb_get_intfdata(intf);
    hub_activate(hub, HUB_POST_RESET);
    return 0;
}

const usb_device_id hub_id_table[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS,
     .idVendor = 0x05e3,
     .bInterfaceClass = USB_CLASS_HUB,
     .driver_info = 1},
    {.match_flags = USB_DEVICE_ID_MATCH_DEV_CLASS, .bDeviceClass = USB_CLASS_HUB},
    {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HUB},
    {},
};

int find_port_owner(usb_device* hdev, unsigned port1, dev_state*** ppowner)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (hdev->state == USB_STATE_NOTATTACHED)
        return -ENODEV;
    if (port1 == 0 || port1 > (unsigned)hdev->maxchild)
        return -EINVAL;
    *ppowner = &(hub->ports[port1 - 1]->port_owner);
    return 0;
}

} // namespace

extern "C" {

usb_driver hub_driver = {
    .name = "hub",
    .probe = hub_probe,
    .disconnect = hub_disconnect,
    .unlocked_ioctl = hub_ioctl,
    .pre_reset = hub_pre_reset,
    .post_reset = hub_post_reset,
    .id_table = hub_id_table,
    .supports_autosuspend = 1,
};

usb_hub* usb_hub_to_struct_hub(usb_device* hdev)
{
    if (!hdev || !hdev->actconfig || !hdev->maxchild)
        return nullptr;
    // A hub interface claimed through usbfs carries usbfs's record.
    usb_interface* intf = hdev->actconfig->interface[0];
    if (intf->dev.driver != &hub_driver.drvwrap.driver)
        return nullptr;
    return (usb_hub*)usb_get_intfdata(intf);
}

void hub_release(kref* kref)
{
    usb_hub* hub = container_of(kref, usb_hub, kref);
    usb_put_intf(to_usb_interface(hub->intfdev));
    kfree(hub);
}

void kick_khubd(usb_hub* hub)
{
    spin_lock_irqsave_guard g(&hub_event_lock);
    if (!hub->disconnected && list_empty(&hub->event_list)) {
        list_add_tail(&hub->event_list, &hub_event_list);
        wake_up(&khubd_wait);
    }
}

void usb_kick_khubd(usb_device* hdev)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (hub)
        kick_khubd(hub);
}

void usb_wakeup_notification(usb_device* hdev, unsigned int portnum)
{
    if (!hdev)
        return;
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (hub) {
        set_bit(portnum, &hub->wakeup_bits);
        kick_khubd(hub);
    }
}

int usb_clear_port_feature(usb_device* hdev, int port1, int feature)
{
    return clear_port_feature(hdev, port1, feature);
}

int set_port_feature(usb_device* hdev, int port1, int feature)
{
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT, feature, port1,
                           nullptr, 0, 1000);
}

int clear_hub_feature(usb_device* hdev, int feature)
{
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_HUB, feature, 0,
                           nullptr, 0, 1000);
}

int usb_hub_set_port_power(usb_device* hdev, int port1, bool set)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    usb_port* port_dev = hub->ports[port1 - 1];
    int ret;
    if (set)
        ret = set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
    else
        ret = usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
    if (!ret)
        port_dev->power_is_on = set;
    return ret;
}

void set_port_led(usb_hub* hub, int port1, int selector)
{
    int status = set_port_feature(hub->hdev, (selector << 8) | port1, USB_PORT_FEAT_INDICATOR);
    if (status < 0)
        dev_dbg(hub->intfdev, "port %d indicator %s status %d\n", port1, "?", status);
}

void hub_led_work(work_struct* work)
{
    usb_hub* hub = container_of(work, usb_hub, leds.work);
    usb_device* hdev = hub->hdev;
    unsigned i;
    unsigned changed = 0;
    int cursor = -1;

    if (hdev->state != USB_STATE_CONFIGURED || hub->quiescing)
        return;

    for (i = 0; i < hub->descriptor->bNbrPorts; i++) {
        unsigned selector, mode;
        switch (hub->indicator[i]) {
        case INDICATOR_CYCLE:
            cursor = i;
            selector = HUB_LED_AUTO;
            mode = INDICATOR_AUTO;
            break;
        case INDICATOR_GREEN_BLINK:
            selector = HUB_LED_GREEN;
            mode = INDICATOR_GREEN_BLINK_OFF;
            break;
        case INDICATOR_GREEN_BLINK_OFF:
            selector = HUB_LED_OFF;
            mode = INDICATOR_GREEN_BLINK;
            break;
        case INDICATOR_AMBER_BLINK:
            selector = HUB_LED_AMBER;
            mode = INDICATOR_AMBER_BLINK_OFF;
            break;
        case INDICATOR_AMBER_BLINK_OFF:
            selector = HUB_LED_OFF;
            mode = INDICATOR_AMBER_BLINK;
            break;
        case INDICATOR_ALT_BLINK:
            selector = HUB_LED_GREEN;
            mode = INDICATOR_ALT_BLINK_OFF;
            break;
        case INDICATOR_ALT_BLINK_OFF:
            selector = HUB_LED_AMBER;
            mode = INDICATOR_ALT_BLINK;
            break;
        default:
            continue;
        }
        if (selector != HUB_LED_AUTO)
            changed = 1;
        set_port_led(hub, i + 1, selector);
        hub->indicator[i] = mode;
    }
    if (!changed && blinkenlights && hub->descriptor->bNbrPorts) {
        cursor++;
        cursor %= hub->descriptor->bNbrPorts;
        set_port_led(hub, cursor + 1, HUB_LED_GREEN);
        hub->indicator[cursor] = INDICATOR_CYCLE;
        changed++;
    }
    if (changed)
        schedule_delayed_work(&hub->leds, LED_CYCLE_PERIOD);
}

int hub_hub_status(usb_hub* hub, u16* status, u16* change)
{
    int ret;
    mutex_guard g(&hub->status_mutex);
    ret = get_hub_status(hub->hdev, (usb_hub_status*)hub->status);
    if (ret < 0) {
        if (ret != -ENODEV)
            dev_err(hub->intfdev, "%s failed (err = %d)\n", __func__, ret);
    } else {
        auto* hs = (usb_hub_status*)hub->status;
        *status = hs->wHubStatus;
        *change = hs->wHubChange;
        ret = 0;
    }
    return ret;
}

int hub_port_status(usb_hub* hub, int port1, u16* status, u16* change)
{
    int ret;
    mutex_guard g(&hub->status_mutex);
    ret = get_port_status(hub->hdev, port1, hub->status);
    if (ret < 4) {
        if (ret != -ENODEV)
            dev_err(hub->intfdev, "%s failed (err = %d)\n", __func__, ret);
        if (ret >= 0)
            ret = -EIO;
    } else {
        *status = hub->status->wPortStatus;
        *change = hub->status->wPortChange;
        ret = 0;
    }
    return ret;
}

unsigned hub_power_on(usb_hub* hub, bool do_delay)
{
    unsigned pgood_delay = hub->descriptor->bPwrOn2PwrGood * 2;
    for (int port1 = 1; port1 <= hub->descriptor->bNbrPorts; port1++) {
        if (hub->ports[port1 - 1] && hub->ports[port1 - 1]->power_is_on)
            set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
        else
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
    }
    if (pgood_delay < 100)
        pgood_delay = 100;
    if (do_delay)
        msleep(pgood_delay);
    return pgood_delay;
}

void hub_quiesce(usb_hub* hub)
{
    usb_device* hdev = hub->hdev;
    cancel_delayed_work_sync(&hub->init_work);
    hub->quiescing = 1;
    for (int i = 0; hub->ports && i < hdev->maxchild; ++i) {
        if (hub->ports[i] && hub->ports[i]->child)
            usb_disconnect(&hub->ports[i]->child);
    }
    usb_kill_urb(hub->urb);
    if (hub->has_indicators)
        cancel_delayed_work_sync(&hub->leds);
    if (hub->tt.hub)
        flush_work(&hub->tt.clear_work);
}

void hub_activate(usb_hub* hub, int type)
{
    usb_device* hdev = hub->hdev;
    int port1;
    int status;
    bool need_debounce_delay = false;
    unsigned delay;

    if (type == HUB_INIT2)
        goto init2;
    if (type == HUB_INIT3)
        goto init3;

    if (type == HUB_INIT || type == HUB_POST_RESET) {
        if (hub_is_superspeed(hdev) && hdev->parent) {
            int ret = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_SET_DEPTH, USB_RT_HUB,
                                      hdev->level - 1, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
            if (ret < 0)
                dev_err(hub->intfdev, "set hub depth failed\n");
        }
        if (type == HUB_INIT) {
            delay = hub_power_on(hub, false);
            INIT_DELAYED_WORK(&hub->init_work, hub_init_func2);
            schedule_delayed_work(&hub->init_work, msecs_to_jiffies(delay));
            return;
        }
        hub_power_on(hub, true);
    }
init2:
    for (port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_port* port = hub->ports[port1 - 1];
        usb_device* udev = port ? port->child : nullptr;
        u16 portstatus, portchange;

        portstatus = portchange = 0;
        status = hub_port_status(hub, port1, &portstatus, &portchange);

        if (portstatus & USB_PORT_STAT_ENABLE) {
            if (!hub_is_superspeed(hdev))
                usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
            portstatus &= ~USB_PORT_STAT_ENABLE;
        }
        if (portchange & USB_PORT_STAT_C_CONNECTION) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        }
        if (portchange & USB_PORT_STAT_C_ENABLE) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        }
        if ((portchange & USB_PORT_STAT_C_BH_RESET) && hub_is_superspeed(hub->hdev)) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
        }
        if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
            clear_bit(port1, &hub->removed_bits);

        if (!udev || udev->state == USB_STATE_NOTATTACHED) {
            if (udev || (portstatus & USB_PORT_STAT_CONNECTION))
                set_bit(port1, &hub->change_bits);
        } else if (udev->persist_enabled) {
            if (port && port->power_is_on)
                set_bit(port1, &hub->change_bits);
        } else {
            usb_set_device_state(udev, USB_STATE_NOTATTACHED);
            set_bit(port1, &hub->change_bits);
        }
    }

    if (need_debounce_delay) {
        delay = HUB_DEBOUNCE_STABLE;
        if (type == HUB_INIT2) {
            INIT_DELAYED_WORK(&hub->init_work, hub_init_func3);
            schedule_delayed_work(&hub->init_work, msecs_to_jiffies(delay));
            return;
        }
        msleep(delay);
    }
init3:
    hub->quiescing = 0;
    status = usb_submit_urb(hub->urb, GFP_NOIO);
    if (status < 0)
        dev_err(hub->intfdev, "activate --> %d\n", status);
    if (hub->has_indicators && blinkenlights)
        schedule_delayed_work(&hub->leds, LED_CYCLE_PERIOD);
    kick_khubd(hub);
}

int usb_hub_clear_tt_buffer(urb* u)
{
    usb_device* udev = u->dev;
    int pipe = u->pipe;
    usb_tt* tt = udev->tt;

    auto* clear = (usb_tt_clear*)kmalloc(sizeof(usb_tt_clear), GFP_ATOMIC);
    if (clear == nullptr) {
        dev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
        return -ENOMEM;
    }
    clear->tt = tt->multi ? udev->ttport : 1;
    clear->devinfo = usb_pipeendpoint(pipe);
    clear->devinfo |= udev->devnum << 4;
    clear->devinfo |= usb_pipecontrol(pipe) ? (USB_ENDPOINT_XFER_CONTROL << 11) : (USB_ENDPOINT_XFER_BULK << 11);
    if (usb_pipein(pipe))
        clear->devinfo |= 1 << 15;
    clear->hcd = bus_to_hcd(udev->bus);
    clear->ep = u->ep;

    spin_lock_irqsave_guard g(&tt->lock);
    list_add_tail(&clear->clear_list, &tt->clear_list);
    schedule_work(&tt->clear_work);
    return 0;
}

usb_device* usb_hub_find_child(usb_device* hdev, int port1)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (port1 < 1 || port1 > hdev->maxchild || !hub)
        return nullptr;
    return hub->ports[port1 - 1] ? hub->ports[port1 - 1]->child : nullptr;
}

int usb_hub_claim_port(usb_device* hdev, unsigned port1, dev_state* owner)
{
    dev_state** powner;
    int rc = find_port_owner(hdev, port1, &powner);
    if (rc)
        return rc;
    if (*powner)
        return -EBUSY;
    *powner = owner;
    return rc;
}

int usb_hub_release_port(usb_device* hdev, unsigned port1, dev_state* owner)
{
    dev_state** powner;
    int rc = find_port_owner(hdev, port1, &powner);
    if (rc)
        return rc;
    if (*powner != owner)
        return -ENOENT;
    *powner = nullptr;
    return rc;
}

void usb_hub_release_all_ports(usb_device* hdev, dev_state* owner)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (!hub)
        return;
    for (int n = 0; n < hdev->maxchild; n++) {
        if (hub->ports[n] && hub->ports[n]->port_owner == owner)
            hub->ports[n]->port_owner = nullptr;
    }
}

bool usb_device_is_owned(usb_device* udev)
{
    if (udev->state == USB_STATE_NOTATTACHED || !udev->parent)
        return false;
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    return hub && hub->ports[udev->portnum - 1] && hub->ports[udev->portnum - 1]->port_owner != nullptr;
}

void usb_hub_adjust_deviceremovable(usb_device* hdev, usb_hub_descriptor* desc)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (!hub)
        return;
    for (int i = 1; i <= hdev->maxchild; i++) {
        usb_port* port_dev = hub->ports[i - 1];
        if (!port_dev || port_dev->connect_type != USB_PORT_CONNECT_TYPE_HARD_WIRED)
            continue;
        if (hub_is_superspeed(hdev)) {
            u16 port_mask = 1 << i;
            desc->u.ss.DeviceRemovable |= port_mask;
        } else {
            u8 port_mask = 1 << (i % 8);
            desc->u.hs.DeviceRemovable[i / 8] |= port_mask;
        }
    }
}

void usb_set_hub_port_connect_type(usb_device* hdev, int port1, int type)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (hub && hub->ports[port1 - 1])
        hub->ports[port1 - 1]->connect_type = type;
}

int usb_get_hub_port_connect_type(usb_device* hdev, int port1)
{
    usb_hub* hub = usb_hub_to_struct_hub(hdev);
    if (!hub || !hub->ports[port1 - 1])
        return USB_PORT_CONNECT_TYPE_UNKNOWN;
    return hub->ports[port1 - 1]->connect_type;
}

// Link power management has no effect on the controllers of this system.
int usb_disable_lpm(usb_device*) { return 0; }
void usb_enable_lpm(usb_device*) {}
int usb_unlocked_disable_lpm(usb_device*) { return 0; }
void usb_unlocked_enable_lpm(usb_device*) {}
int usb_disable_ltm(usb_device*) { return 0; }
void usb_enable_ltm(usb_device*) {}

int usb_hub_init(void)
{
    if (usb_register_driver(&hub_driver, nullptr, usbcore_name) < 0) {
        printk(KERN_ERR "%s: can't register hub driver\n", usbcore_name);
        return -1;
    }
    if (hub_thread_start() == 0)
        return 0;
    usb_deregister(&hub_driver);
    printk(KERN_ERR "%s: can't start khubd\n", usbcore_name);
    return -1;
}

void usb_hub_cleanup(void)
{
    hub_thread_stop();
    usb_deregister(&hub_driver);
}

} // extern "C"
