// The hub thread "khubd": every hub and port event of the system, port
// debouncing, resets and disabling, connection changes with enumeration
// of new devices, and the recursive disconnect of devices.
#define MODULE_PARAM_PREFIX "usbcore."
#include "hub.h"

#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/moduleparam.h>
#include <drelm/ratelimit.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/timer.h>

extern "C" {
bool use_both_schemes = true;
extern spinlock_t hub_event_lock;
extern list_head hub_event_list;
extern wait_queue_head_t khubd_wait;
}
module_param(use_both_schemes, bool, 0644);

namespace {

task_struct* khubd_task;

bool hub_is_root(usb_hub* hub) { return !hub->hdev->parent; }

bool port_ss_inactive_or_compliance(u16 portstatus)
{
    u16 ls = portstatus & USB_PORT_STAT_LINK_STATE;
    return ls == USB_SS_PORT_LS_SS_INACTIVE || ls == USB_SS_PORT_LS_COMP_MOD;
}

int hub_port_wait_reset(usb_hub* hub, int port1, usb_device* udev, unsigned int delay, bool warm)
{
    int delay_time, ret;
    u16 portstatus;
    u16 portchange;

    for (delay_time = 0; delay_time < HUB_RESET_TIMEOUT; delay_time += delay) {
        msleep(delay);
        ret = hub_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0)
            return ret;
        if (!(portstatus & USB_PORT_STAT_RESET))
            break;
        if (delay_time >= 2 * HUB_SHORT_RESET_TIME)
            delay = HUB_LONG_RESET_TIME;
    }
    if (portstatus & USB_PORT_STAT_RESET)
        return -EBUSY;

    if (hub_is_superspeed(hub->hdev) && port_ss_inactive_or_compliance(portstatus))
        return -ENOTCONN;
    if (!(portstatus & USB_PORT_STAT_CONNECTION))
        return -ENOTCONN;
    if (!hub_is_superspeed(hub->hdev) && (portchange & USB_PORT_STAT_C_CONNECTION))
        return -ENOTCONN;

    if (portstatus & USB_PORT_STAT_ENABLE) {
        if (!udev)
            return 0;
        if (hub_is_root(hub) && bus_to_hcd(hub->hdev->bus)->wireless)
            udev->speed = USB_SPEED_WIRELESS;
        else if (hub_is_superspeed(hub->hdev))
            udev->speed = USB_SPEED_SUPER;
        else if (portstatus & USB_PORT_STAT_HIGH_SPEED)
            udev->speed = USB_SPEED_HIGH;
        else if (portstatus & USB_PORT_STAT_LOW_SPEED)
            udev->speed = USB_SPEED_LOW;
        else
            udev->speed = USB_SPEED_FULL;
        return 0;
    }
    (void)warm;
    return -EBUSY;
}

void hub_port_finish_reset(usb_hub* hub, int port1, usb_device* udev, int* status)
{
    switch (*status) {
    case 0:
        msleep(10 + 40);
        if (udev) {
            usb_hcd* hcd = bus_to_hcd(udev->bus);
            if (!udev->wusb)
                udev->devnum = 0;
            if (hcd->driver->reset_device)
                hcd->driver->reset_device(hcd, udev);
        }
        [[fallthrough]];
    case -ENOTCONN:
    case -ENODEV:
        usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_RESET);
        if (hub_is_superspeed(hub->hdev)) {
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_PORT_LINK_STATE);
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        }
        if (udev)
            usb_set_device_state(udev, *status ? USB_STATE_NOTATTACHED : USB_STATE_DEFAULT);
        break;
    }
}

// The power drawn below a limited hub against its budget.
void hub_check_power_budget(usb_hub* hub)
{
    usb_device* hdev = hub->hdev;
    int remaining = hdev->bus_mA - hub->descriptor->bHubContrCurrent;
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_device* udev = hub->ports[port1 - 1] ? hub->ports[port1 - 1]->child : nullptr;
        if (!udev)
            continue;
        unsigned unit_load = udev->descriptor.bDeviceProtocol == 3 ? 150 : 100;
        int delta;
        if (udev->actconfig)
            delta = udev->actconfig->desc.bMaxPower * (udev->speed == USB_SPEED_SUPER ? 8 : 2);
        else if (port1 != udev->bus->otg_port || hdev->parent)
            delta = unit_load;
        else
            delta = 8;
        if (delta > (int)hub->mA_per_port)
            dev_warn(&udev->dev, "%dmA is over %umA budget for port %d!\n", delta, hub->mA_per_port, port1);
        remaining -= delta;
    }
    if (remaining < 0)
        dev_warn(hub->intfdev, "%dmA over power budget!\n", -remaining);
}

void hub_free_dev(usb_device* udev)
{
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->free_dev && udev->parent)
        hcd->driver->free_dev(hcd, udev);
}

void hub_events(void)
{
    while (1) {
        usb_hub* hub;
        usb_device* hdev;
        usb_interface* intf;
        device* hub_dev;
        u16 hubstatus, hubchange, portstatus, portchange;
        int i, ret;

        spin_lock_irq(&hub_event_lock);
        if (list_empty(&hub_event_list)) {
            spin_unlock_irq(&hub_event_lock);
            break;
        }
        list_head* tmp = hub_event_list.next;
        list_del_init(tmp);
        hub = list_entry(tmp, usb_hub, event_list);
        kref_get(&hub->kref);
        spin_unlock_irq(&hub_event_lock);

        hdev = hub->hdev;
        hub_dev = hub->intfdev;
        intf = to_usb_interface(hub_dev);

        usb_lock_device(hdev);
        if (unlikely(hub->disconnected))
            goto loop_disconnected;

        if (hdev->state == USB_STATE_NOTATTACHED) {
            hub->error = -ENODEV;
            hub_quiesce(hub);
            goto loop;
        }
        if (hub->quiescing)
            goto loop;

        if (hub->error) {
            ret = usb_reset_device(hdev);
            if (ret)
                goto loop;
            hub->nerrors = 0;
            hub->error = 0;
        }

        for (i = 1; i <= hdev->maxchild; i++) {
            int connect_change, wakeup_change;
            if (test_bit(i, &hub->busy_bits))
                continue;
            connect_change = test_bit(i, &hub->change_bits);
            wakeup_change = test_and_clear_bit(i, &hub->wakeup_bits);
            if (!test_and_clear_bit(i, &hub->event_bits) && !connect_change && !wakeup_change)
                continue;

            ret = hub_port_status(hub, i, &portstatus, &portchange);
            if (ret < 0)
                continue;

            if (portchange & USB_PORT_STAT_C_CONNECTION) {
                usb_clear_port_feature(hdev, i, USB_PORT_FEAT_C_CONNECTION);
                connect_change = 1;
            }
            if (portchange & USB_PORT_STAT_C_ENABLE) {
                usb_clear_port_feature(hdev, i, USB_PORT_FEAT_C_ENABLE);
                if (!(portstatus & USB_PORT_STAT_ENABLE) && !connect_change && hub->ports[i - 1] &&
                    hub->ports[i - 1]->child) {
                    dev_err(hub_dev, "port %i disabled by hub (EMI?), re-enabling...\n", i);
                    connect_change = 1;
                }
            }

            if (!hub_is_superspeed(hdev)) {
                if (portchange & USB_PORT_STAT_C_SUSPEND) {
                    usb_clear_port_feature(hdev, i, USB_PORT_FEAT_C_SUSPEND);
                    usb_device* udev = hub->ports[i - 1] ? hub->ports[i - 1]->child : nullptr;
                    if (udev) {
                        // Devices are never suspended here: the resume is
                        // only the settle time and a pass over the lock.
                        msleep(10);
                        usb_lock_device(udev);
                        usb_unlock_device(udev);
                    } else {
                        hub_port_disable(hub, i, 1);
                    }
                }
            } else if (wakeup_change) {
                usb_device* udev = hub->ports[i - 1] ? hub->ports[i - 1]->child : nullptr;
                if (udev && udev->state == USB_STATE_SUSPENDED &&
                    (portstatus & USB_PORT_STAT_LINK_STATE) == USB_SS_PORT_LS_U0)
                    msleep(10);
            }

            if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
                u16 status = 0, unused;
                usb_clear_port_feature(hdev, i, USB_PORT_FEAT_C_OVER_CURRENT);
                msleep(100);
                hub_power_on(hub, true);
                hub_port_status(hub, i, &status, &unused);
                if (status & USB_PORT_STAT_OVERCURRENT)
                    dev_err(hub_dev, "over-current condition on port %d\n", i);
            }
            if (portchange & USB_PORT_STAT_C_RESET)
                usb_clear_port_feature(hdev, i, USB_PORT_FEAT_C_RESET);
            if ((portchange & USB_PORT_STAT_C_BH_RESET) && hub_is_superspeed(hub->hdev))
                usb_clear_port_feature(hdev, i, USB_PORT_FEAT_C_BH_PORT_RESET);
            if (portchange & USB_PORT_STAT_C_LINK_STATE)
                usb_clear_port_feature(hub->hdev, i, USB_PORT_FEAT_C_PORT_LINK_STATE);
            if (portchange & USB_PORT_STAT_C_CONFIG_ERROR) {
                dev_warn(hub_dev, "config error on port %d\n", i);
                usb_clear_port_feature(hub->hdev, i, USB_PORT_FEAT_C_PORT_CONFIG_ERROR);
            }

            if (hub_is_superspeed(hub->hdev) && port_ss_inactive_or_compliance(portstatus)) {
                usb_device* udev = hub->ports[i - 1] ? hub->ports[i - 1]->child : nullptr;
                if (!udev) {
                    int status = hub_port_reset(hub, i, nullptr, HUB_BH_RESET_TIME, true);
                    if (status < 0)
                        hub_port_disable(hub, i, 1);
                } else {
                    usb_lock_device(udev);
                    usb_reset_device(udev);
                    usb_unlock_device(udev);
                    connect_change = 0;
                }
            }

            if (connect_change)
                hub_port_connect_change(hub, i, portstatus, portchange);
        }

        if (test_and_clear_bit(0, &hub->event_bits) == 0) {
            // no hub status change
        } else if (hub_hub_status(hub, &hubstatus, &hubchange) < 0) {
            dev_err(hub_dev, "get_hub_status failed\n");
        } else {
            if (hubchange & HUB_CHANGE_LOCAL_POWER) {
                clear_hub_feature(hdev, C_HUB_LOCAL_POWER);
                hub->limited_power = (hubstatus & HUB_STATUS_LOCAL_POWER) ? 1 : 0;
            }
            if (hubchange & HUB_CHANGE_OVERCURRENT) {
                u16 status = 0, unused;
                clear_hub_feature(hdev, C_HUB_OVER_CURRENT);
                msleep(500);
                hub_power_on(hub, true);
                hub_hub_status(hub, &status, &unused);
                if (status & HUB_STATUS_OVERCURRENT)
                    dev_err(hub_dev, "over-current condition\n");
            }
        }

    loop:
    loop_disconnected:
        usb_unlock_device(hdev);
        kref_put(&hub->kref, hub_release);
        (void)intf;
    }
}

int hub_thread(void*)
{
    do {
        hub_events();
        wait_event_interruptible(khubd_wait, !list_empty(&hub_event_list) || kthread_should_stop());
    } while (!kthread_should_stop() || !list_empty(&hub_event_list));
    return 0;
}

} // namespace

extern "C" {

int hub_thread_start(void)
{
    khubd_task = kthread_run(hub_thread, nullptr, "khubd");
    if (IS_ERR(khubd_task)) {
        khubd_task = nullptr;
        return -1;
    }
    return 0;
}

void hub_thread_stop(void)
{
    if (khubd_task)
        kthread_stop(khubd_task);
    khubd_task = nullptr;
}

void recursively_mark_NOTATTACHED(usb_device* udev)
{
    usb_hub* hub = usb_hub_to_struct_hub(udev);
    if (hub) {
        for (int i = 0; i < udev->maxchild; ++i) {
            if (hub->ports[i] && hub->ports[i]->child)
                recursively_mark_NOTATTACHED(hub->ports[i]->child);
        }
    }
    udev->state = USB_STATE_NOTATTACHED;
}

int hub_port_debounce(usb_hub* hub, int port1, bool must_be_connected)
{
    int ret;
    int total_time, stable_time = 0;
    u16 portchange, portstatus;
    unsigned connection = 0xffff;

    for (total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
        ret = hub_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0)
            return ret;

        if (!(portchange & USB_PORT_STAT_C_CONNECTION) &&
            (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
            if (!must_be_connected || (connection == USB_PORT_STAT_CONNECTION)) {
                stable_time += HUB_DEBOUNCE_STEP;
                if (stable_time >= HUB_DEBOUNCE_STABLE)
                    break;
            }
        } else {
            stable_time = 0;
            connection = portstatus & USB_PORT_STAT_CONNECTION;
        }
        if (portchange & USB_PORT_STAT_C_CONNECTION)
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        if (total_time >= HUB_DEBOUNCE_TIMEOUT)
            break;
        msleep(HUB_DEBOUNCE_STEP);
    }
    if (stable_time < HUB_DEBOUNCE_STABLE)
        return -ETIMEDOUT;
    return portstatus;
}

int hub_port_reset(usb_hub* hub, int port1, usb_device* udev, unsigned int delay, bool warm)
{
    int i, status;
    u16 portchange, portstatus;

    if (!hub_is_superspeed(hub->hdev)) {
        if (warm) {
            dev_err(hub->intfdev, "only USB3 hub support warm reset\n");
            return -EINVAL;
        }
        down_read(&ehci_cf_port_reset_rwsem);
    } else if (!warm) {
        if (hub_port_status(hub, port1, &portstatus, &portchange) < 0)
            return -EIO;
        if (port_ss_inactive_or_compliance(portstatus))
            warm = true;
    }

    for (i = 0; i < PORT_RESET_TRIES; i++) {
        status = set_port_feature(hub->hdev, port1, (warm ? USB_PORT_FEAT_BH_PORT_RESET : USB_PORT_FEAT_RESET));
        if (status) {
            dev_err(hub->intfdev, "cannot %sreset port %d (err = %d)\n", warm ? "warm " : "", port1, status);
        } else {
            status = hub_port_wait_reset(hub, port1, udev, delay, warm);
            if (status && status != -ENOTCONN && status != -ENODEV)
                dev_dbg(hub->intfdev, "port_wait_reset: err = %d\n", status);
        }

        if (status == 0 || status == -ENOTCONN || status == -ENODEV) {
            hub_port_finish_reset(hub, port1, udev, &status);
            if (!hub_is_superspeed(hub->hdev))
                goto done;
            if (hub_port_status(hub, port1, &portstatus, &portchange) < 0)
                goto done;
            if (!port_ss_inactive_or_compliance(portstatus))
                goto done;
            warm = true;
        }
        delay = HUB_LONG_RESET_TIME;
    }
    dev_err(hub->intfdev, "Cannot enable port %i.  Maybe the USB cable is bad?\n", port1);

done:
    if (!hub_is_superspeed(hub->hdev))
        up_read(&ehci_cf_port_reset_rwsem);
    return status;
}

int hub_port_disable(usb_hub* hub, int port1, int set_state)
{
    usb_port* port_dev = hub->ports[port1 - 1];
    usb_device* hdev = hub->hdev;
    int ret = 0;

    if (set_state && port_dev && port_dev->child)
        usb_set_device_state(port_dev->child, USB_STATE_NOTATTACHED);
    if (!hub->error) {
        if (hub_is_superspeed(hub->hdev)) {
            ret = set_port_feature(hdev, port1 | (USB_SS_PORT_LS_SS_DISABLED << 3), USB_PORT_FEAT_LINK_STATE);
            if (!ret) {
                int total_time;
                u16 portstatus, portchange;
                for (total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
                    ret = hub_port_status(hub, port1, &portstatus, &portchange);
                    if (ret < 0)
                        break;
                    if ((portstatus & USB_PORT_STAT_LINK_STATE) == USB_SS_PORT_LS_SS_DISABLED)
                        break;
                    if (total_time >= HUB_DEBOUNCE_TIMEOUT) {
                        dev_warn(hub->intfdev, "Could not disable port %d after %d ms\n", port1,
                                 HUB_DEBOUNCE_TIMEOUT);
                        break;
                    }
                    msleep(HUB_DEBOUNCE_STEP);
                }
                if (ret >= 0)
                    ret = set_port_feature(hdev, port1 | (USB_SS_PORT_LS_RX_DETECT << 3),
                                           USB_PORT_FEAT_LINK_STATE);
            }
        } else {
            ret = usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
        }
    }
    if (ret && ret != -ENODEV)
        dev_err(hub->intfdev, "cannot disable port %d (err = %d)\n", port1, ret);
    return ret;
}

void hub_port_logical_disconnect(usb_hub* hub, int port1)
{
    hub_port_disable(hub, port1, 1);
    set_bit(port1, &hub->change_bits);
    kick_khubd(hub);
}

int usb_remove_device(usb_device* udev)
{
    if (!udev->parent)
        return -EINVAL;
    usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
    if (!hub)
        return -EINVAL;
    set_bit(udev->portnum, &hub->removed_bits);
    hub_port_logical_disconnect(hub, udev->portnum);
    return 0;
}

void usb_disconnect(usb_device** pdev)
{
    usb_device* udev = *pdev;
    usb_hub* hub = usb_hub_to_struct_hub(udev);
    int i;

    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->devnum);

    usb_lock_device(udev);
    if (hub) {
        for (i = 0; i < udev->maxchild; i++) {
            if (hub->ports[i] && hub->ports[i]->child)
                usb_disconnect(&hub->ports[i]->child);
        }
    }

    usb_disable_device(udev, 0);
    usb_hcd_synchronize_unlinks(udev);

    if (udev->parent) {
        usb_hub* phub = usb_hub_to_struct_hub(udev->parent);
        usb_port* port_dev = phub ? phub->ports[udev->portnum - 1] : nullptr;
        sysfs_remove_link(&udev->dev.kobj, "port");
        if (port_dev) {
            sysfs_remove_link(&port_dev->dev.kobj, "device");
            port_dev->did_runtime_put = 0;
        }
    }

    usb_remove_ep_devs(&udev->ep0);
    usb_unlock_device(udev);

    device_del(&udev->dev);
    usbfs_conn_disc_event();

    release_devnum(udev);

    spin_lock_irq(&device_state_lock);
    *pdev = nullptr;
    spin_unlock_irq(&device_state_lock);

    hub_free_dev(udev);
    put_device(&udev->dev);
}

void hub_port_connect_change(usb_hub* hub, int port1, u16 portstatus, u16 portchange)
{
    usb_device* hdev = hub->hdev;
    device* hub_dev = hub->intfdev;
    usb_hcd* hcd = bus_to_hcd(hdev->bus);
    unsigned wHubCharacteristics = hub->descriptor->wHubCharacteristics;
    usb_port* port_dev = hub->ports[port1 - 1];
    usb_device* udev = port_dev ? port_dev->child : nullptr;
    int status = -ENODEV, i;
    unsigned unit_load;
    int tries = use_both_schemes ? 4 : 2;

    if (hub->has_indicators) {
        set_port_led(hub, port1, HUB_LED_AUTO);
        hub->indicator[port1 - 1] = INDICATOR_AUTO;
    }

    if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED) {
        usb_lock_device(udev);
        if (portstatus & USB_PORT_STAT_ENABLE) {
            status = 0;
        } else {
            status = -ENODEV;
        }
        usb_unlock_device(udev);
        if (status == 0) {
            clear_bit(port1, &hub->change_bits);
            return;
        }
    }

    if (udev) {
        usb_disconnect(&port_dev->child);
    }
    clear_bit(port1, &hub->change_bits);

    if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
        clear_bit(port1, &hub->removed_bits);

    if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
        status = hub_port_debounce(hub, port1, false);
        if (status < 0) {
            static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
            if (__ratelimit(&rs))
                dev_err(hub_dev, "connect-debounce failed, port %d disabled\n", port1);
            portstatus &= ~USB_PORT_STAT_CONNECTION;
        } else {
            portstatus = status;
        }
    }

    if (!(portstatus & USB_PORT_STAT_CONNECTION) || test_bit(port1, &hub->removed_bits)) {
        if ((wHubCharacteristics & HUB_CHAR_LPSM) < 2 &&
            !(portstatus & (hub_is_superspeed(hdev) ? USB_SS_PORT_STAT_POWER : USB_PORT_STAT_POWER)))
            set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
        if (portstatus & USB_PORT_STAT_ENABLE)
            goto done;
        return;
    }

    unit_load = hub_is_superspeed(hub->hdev) ? 150 : 100;

    status = 0;
    for (i = 0; i < tries; i++) {
        udev = usb_alloc_dev(hdev, hdev->bus, port1);
        if (!udev) {
            dev_err(hub_dev, "couldn't allocate port %d usb_device\n", port1);
            goto done;
        }

        usb_set_device_state(udev, USB_STATE_POWERED);
        udev->bus_mA = hub->mA_per_port;
        udev->level = hdev->level + 1;
        udev->wusb = hub_is_root(hub) ? hcd->wireless : 0;
        if (hub_is_superspeed(hub->hdev))
            udev->speed = USB_SPEED_SUPER;
        else
            udev->speed = USB_SPEED_UNKNOWN;

        choose_devnum(udev);
        if (udev->devnum <= 0) {
            status = -ENOTCONN;
            goto loop;
        }

        status = hub_port_init(hub, udev, port1, i);
        if (status < 0)
            goto loop;

        usb_detect_quirks(udev);
        if (udev->quirks & USB_QUIRK_DELAY_INIT)
            msleep(1000);

        if (udev->descriptor.bDeviceClass == USB_CLASS_HUB && udev->bus_mA <= unit_load) {
            u16 devstat;
            status = usb_get_status(udev, USB_RECIP_DEVICE, 0, &devstat);
            if (status < 2) {
                goto loop_disable;
            }
            if ((devstat & (1 << USB_DEVICE_SELF_POWERED)) == 0) {
                dev_err(&udev->dev, "can't connect bus-powered hub to this port\n");
                if (hub->has_indicators) {
                    hub->indicator[port1 - 1] = INDICATOR_AMBER_BLINK;
                    schedule_delayed_work(&hub->leds, 0);
                }
                status = -ENOTCONN;
                goto loop_disable;
            }
        }

        if (udev->descriptor.bcdUSB >= 0x0200 && udev->speed == USB_SPEED_FULL && highspeed_hubs != 0) {
            auto* qual = (usb_qualifier_descriptor*)kmalloc(sizeof(usb_qualifier_descriptor), GFP_KERNEL);
            if (qual) {
                int r = usb_get_descriptor(udev, USB_DT_DEVICE_QUALIFIER, 0, qual, sizeof(*qual));
                if (r == (int)sizeof(*qual)) {
                    dev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
                    if (hub->has_indicators) {
                        hub->indicator[port1 - 1] = INDICATOR_GREEN_BLINK;
                        schedule_delayed_work(&hub->leds, 0);
                    }
                }
                kfree(qual);
            }
        }

        status = 0;
        spin_lock_irq(&device_state_lock);
        if (hdev->state == USB_STATE_NOTATTACHED)
            status = -ENOTCONN;
        else
            port_dev->child = udev;
        spin_unlock_irq(&device_state_lock);

        if (!status) {
            status = usb_new_device(udev);
            if (status) {
                spin_lock_irq(&device_state_lock);
                port_dev->child = nullptr;
                spin_unlock_irq(&device_state_lock);
            }
        }
        if (status)
            goto loop_disable;

        if (hub->limited_power)
            hub_check_power_budget(hub);
        return;

    loop_disable:
        hub_port_disable(hub, port1, 1);
    loop:
        usb_ep0_reinit(udev);
        release_devnum(udev);
        hub_free_dev(udev);
        usb_put_dev(udev);
        if ((status == -ENOTCONN) || (status == -ENOTSUPP))
            break;
    }
    if (hub->hdev->parent || !hcd->driver->port_handed_over || !(hcd->driver->port_handed_over)(hcd, port1))
        dev_err(hub_dev, "unable to enumerate USB device on port %d\n", port1);

done:
    hub_port_disable(hub, port1, 1);
    if (hcd->driver->relinquish_port && !hub->hdev->parent)
        hcd->driver->relinquish_port(hcd, port1);
}

} // extern "C"
