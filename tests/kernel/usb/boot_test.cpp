// The SoC's USB controllers as the booted system has them: the EHCI
// controllers' sysfs files "companion" and "uframe_periodic_max" with their
// refusals, and the root hubs' ports.
#include <drelm/clk.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/platform_device.h>
#include <drelm/ktest.h>
#include <drelm/mount.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

#include "../../../drivers/usb/host/qrnl-usb.h"
#include "../fs/fs_test_util.h"

namespace {

// Checks what the USB drivers made of the controllers during boot, so it works on live hardware
// state and builds no bus of its own. Two tests mount sysfs for their own duration, write texts to
// an EHCI attribute and read back what it holds after each write. The other two walk the core's
// bus list under its lock and call the probe function directly with incomplete devices. Because
// the controllers stay in use afterwards, each attribute table ends with its starting value
// restored, and a failed probe must leave the clock count unchanged.
constexpr const char* SYS = "/kt-usb-sys";

struct [[nodiscard]] sysfs_mount {
    long err;
    // The result of the mkdir is ignored, since the directory is not removed afterwards and a
    // second test finds it already there. Only the mount decides `err`, which a test has to check
    // before it touches a file.
    sysfs_mount()
    {
        kernel_ds_guard ds;
        sys_mkdir(SYS, 0755);
        err = sys_mount("sysfs", SYS, "sysfs", 0, nullptr);
    }
    ~sysfs_mount()
    {
        kernel_ds_guard ds;
        if (!err)
            sys_umount(SYS, 0);
        fs_settle();
    }
};

// Returns the open error or else the result of the write itself, so a table can expect either a
// refusal or the byte count. The terminator is not sent: "-1\n" counts as 3.
long attr_write(const char* attr, const char* text)
{
    scratch_path path(SYS, attr);
    kernel_ds_guard ds;
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    fs_settle();
    return n;
}

long attr_read(const char* attr, char* buf, size_t size)
{
    scratch_path path(SYS, attr);
    kernel_ds_guard ds;
    return fs_read_file(path, buf, size);
}

} // namespace

KTEST_STAGE(KTEST_LATE, usb_boot, companion_file)
{
    sysfs_mount m;
    KASSERT_EQ(m.err, 0);
    const char* file = "devices/platform/ehci-qrnl.0/companion";
    // The rows run in order on one controller: "1" puts port 1 on the list and "-1\n" takes it off
    // again, which leaves the file empty as it was found. A refused row must leave the list alone.
    static const struct {
        const char* text;
        long result;
        const char* after;
    } cases[] = {
        {"0", -ENOENT, ""},       {"9", -ENOENT, ""},  {"abc", -EINVAL, ""},
        {"1", 1, "1\n"},          {"-1\n", 3, ""},
    };
    char buf[32];
    for (auto& c : cases) {
        KEXPECT_EQ(attr_write(file, c.text), c.result);
        KEXPECT_GE(attr_read(file, buf, sizeof(buf)), 0);
        KEXPECT_STREQ(buf, c.after);
    }
}

KTEST_STAGE(KTEST_LATE, usb_boot, uframe_periodic_max_file)
{
    sysfs_mount m;
    KASSERT_EQ(m.err, 0);
    const char* file = "devices/platform/ehci-qrnl.1/uframe_periodic_max";
    // 99 and 125 lie just outside the accepted range. 0x64 is 100, which shows that the
    // hexadecimal prefix is understood and also restores the value the next reader expects.
    static const struct {
        const char* text;
        long result;
        const char* after;
    } cases[] = {
        {"99", -EINVAL, "100\n"},  {"125", -EINVAL, "100\n"}, {"x", -EINVAL, "100\n"},
        {"110", 3, "110\n"},       {"0x64", 4, "100\n"},
    };
    char buf[32];
    KEXPECT_GE(attr_read(file, buf, sizeof(buf)), 0);
    KEXPECT_STREQ(buf, "100\n");
    for (auto& c : cases) {
        KEXPECT_EQ(attr_write(file, c.text), c.result);
        KEXPECT_GE(attr_read(file, buf, sizeof(buf)), 0);
        KEXPECT_STREQ(buf, c.after);
    }
}

// Four buses: two EHCI root hubs and two OHCI root hubs of one port each;
// the EHCI controllers registered first.
KTEST_STAGE(KTEST_LATE, usb_boot, root_hubs)
{
    // Buses may come and go at run time, so the lock is held for the whole walk.
    mutex_lock(&usb_bus_list_lock);
    int ehci = 0, ohci = 0;
    usb_bus* bus;
    list_for_each_entry(bus, &usb_bus_list, bus_list)
    {
        usb_hcd* hcd = bus_to_hcd(bus);
        KEXPECT_TRUE(bus->root_hub);
        if (bus->root_hub)
            KEXPECT_EQ(bus->root_hub->maxchild, 1);
        if (!strcmp(hcd->driver->description, "ehci_hcd")) {
            ehci++;
            KEXPECT_LE(bus->busnum, 2);
        } else if (!strcmp(hcd->driver->description, "ohci_hcd")) {
            ohci++;
            KEXPECT_GE(bus->busnum, 3);
        }
    }
    mutex_unlock(&usb_bus_list_lock);
    KEXPECT_EQ(ehci, 2);
    KEXPECT_EQ(ohci, 2);
}

// A probe that fails before the controller exists leaves the block's clock
// as it found it; the four controllers hold it on.
KTEST_STAGE(KTEST_LATE, usb_boot, probe_failures_and_clock)
{
    clk* usb = clk_get(nullptr, "usb");
    KASSERT_FALSE(IS_ERR(usb));
    // The count is taken after this test's own clk_get, so it includes that reference and stays
    // comparable until clk_put.
    int before = usb->refcnt;
    KEXPECT_GE(before, 4);

    platform_device* bare = platform_device_register_simple("ehci-kt-bare", -1, nullptr, 0);
    KASSERT_FALSE(IS_ERR(bare));
    // This device has no resources at all, while the second one has registers but no interrupt, so
    // the two calls fail at different steps of the probe.
    KEXPECT_EQ(qrnl_usb_probe(bare, "kt", &ehci_qrnl_hc_driver), -ENODEV);
    KEXPECT_EQ(usb->refcnt, before);
    platform_device_unregister(bare);

    resource mem = {.start = 0x1f000000, .end = 0x1f0000ff, .flags = IORESOURCE_MEM};
    platform_device* noirq = platform_device_register_simple("ehci-kt-noirq", -1, &mem, 1);
    KASSERT_FALSE(IS_ERR(noirq));
    KEXPECT_EQ(qrnl_usb_probe(noirq, "kt", &ehci_qrnl_hc_driver), -ENODEV);
    KEXPECT_EQ(usb->refcnt, before);
    platform_device_unregister(noirq);
    clk_put(usb);

    KEXPECT_TRUE(test_bit(USB_EHCI_LOADED, &usb_hcds_loaded));
    KEXPECT_TRUE(test_bit(USB_OHCI_LOADED, &usb_hcds_loaded));
    KEXPECT_FALSE(test_bit(USB_UHCI_LOADED, &usb_hcds_loaded));
}
