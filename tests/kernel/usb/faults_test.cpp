// Controllers dying under the running system: a host system error on the
// first EHCI controller and an unrecoverable error on the second OHCI
// controller each take down only their own bus.
#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

namespace {

usb_hcd* find_hcd(const char* controller)
{
    usb_hcd* found = nullptr;
    mutex_lock(&usb_bus_list_lock);
    usb_bus* bus;
    list_for_each_entry(bus, &usb_bus_list, bus_list)
    {
        if (!strcmp(dev_name(bus->controller), controller))
            found = bus_to_hcd(bus);
    }
    mutex_unlock(&usb_bus_list_lock);
    return found;
}

bool wait_dead(usb_hcd* hcd)
{
    for (int waited = 0; waited < 3000; waited += 10) {
        if (HCD_DEAD(hcd))
            return true;
        msleep(10);
    }
    return false;
}

} // namespace

KTEST_STAGE(KTEST_LATE, usb_faults, controller_death)
{
    usb_hcd* ehci0 = find_hcd("ehci-qrnl.0");
    usb_hcd* ehci1 = find_hcd("ehci-qrnl.1");
    usb_hcd* ohci0 = find_hcd("ohci-qrnl.0");
    usb_hcd* ohci1 = find_hcd("ohci-qrnl.1");
    KASSERT_TRUE(ehci0 && ehci1 && ohci0 && ohci1);

    printk(KERN_INFO "usb-kt: break ehci0\n");
    KEXPECT_TRUE(wait_dead(ehci0));
    printk(KERN_INFO "usb-kt: break ohci1\n");
    KEXPECT_TRUE(wait_dead(ohci1));
    KEXPECT_FALSE(HCD_DEAD(ehci1));
    KEXPECT_FALSE(HCD_DEAD(ohci0));
    // Dead controllers refuse the frame number like any stopped one.
    KEXPECT_FALSE(HCD_RH_RUNNING(ehci0));
}
