// The host-controller framework on software controllers: bus numbers
// running out and handed out again, the authorised-by-default setting and
// file, controllers without an interrupt and with one, controllers that die
// while they are added, and removal with a device still plugged.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/ktest.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/mount.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

#include "../fs/fs_test_util.h"
#include "../irq/irq_fixture.h"
#include "../klog.h"
#include "softhcd.h"

namespace {

constexpr const char* SYS = "/kt-hcd-sys";

struct [[nodiscard]] sysfs_mount {
    long err;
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

// The root hub's "authorized_default" file of a controller.
struct rh_file {
    char path[64];
    explicit rh_file(usb_hcd* h) { snprintf(path, sizeof(path), "devices/kt_usb/usb%d/authorized_default", h->self.busnum); }
};

constexpr const char* PARAM = "module/usbcore/parameters/authorized_default";

// A vendor device with one configuration of one interface and no
// endpoints.
const u8 plain_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x79, 0x56, 0x00, 0x01, 0, 0, 0, 1};
const u8 plain_config[18] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 0, 0, 0};

} // namespace

KTEST_STAGE(KTEST_LATE, usb_hcd, bus_numbers_run_out_and_are_reused)
{
    static usb_hcd* made[USB_MAXBUS];
    int n = 0, err = 0;
    u64 mark = klog_mark();
    while (n < USB_MAXBUS) {
        usb_hcd* h = kt_hcd_new();
        KASSERT_TRUE(h != nullptr);
        err = usb_add_hcd(h, 0, 0);
        if (err) {
            KEXPECT_EQ(h->self.busnum, -1);
            usb_put_hcd(h);
            break;
        }
        made[n++] = h;
    }
    KEXPECT_EQ(err, -E2BIG);
    KEXPECT_TRUE(klog_has(mark, "usbcore: too many buses"));
    // Numbers go lowest first: the last one made holds 63.
    KASSERT_TRUE(n > 2);
    KEXPECT_EQ(made[n - 1]->self.busnum, 63);

    // A number given back is the next one handed out.
    int freed = made[n / 2]->self.busnum;
    kt_hcd_destroy(made[n / 2]);
    made[n / 2] = kt_hcd_create();
    KASSERT_TRUE(made[n / 2] != nullptr);
    KEXPECT_EQ(made[n / 2]->self.busnum, freed);

    while (n > 0)
        kt_hcd_destroy(made[--n]);
}

KTEST_STAGE(KTEST_LATE, usb_hcd, authorized_default_setting_and_file)
{
    sysfs_mount sys;
    KASSERT_EQ(sys.err, 0);
    char buf[16];

    // Wired controllers added while the setting is 0 start their devices
    // unauthorised; 2, like the default -1, authorises them.
    KASSERT_EQ(attr_write(PARAM, "0"), 1);
    usb_hcd* h = kt_hcd_create();
    KASSERT_TRUE(h != nullptr);
    KEXPECT_EQ(h->authorized_default, 0u);
    rh_file f(h);
    KEXPECT_EQ(attr_read(f.path, buf, sizeof(buf)), 2);
    KEXPECT_STREQ(buf, "0\n");
    KEXPECT_EQ(attr_write(f.path, "5"), 1);
    KEXPECT_EQ(attr_read(f.path, buf, sizeof(buf)), 2);
    KEXPECT_STREQ(buf, "1\n");
    KEXPECT_EQ(attr_write(f.path, "no"), -EINVAL);
    KEXPECT_STREQ((attr_read(f.path, buf, sizeof(buf)), buf), "1\n");
    kt_hcd_destroy(h);

    KASSERT_EQ(attr_write(PARAM, "2"), 1);
    h = kt_hcd_create();
    KASSERT_TRUE(h != nullptr);
    KEXPECT_EQ(h->authorized_default, 1u);
    // No interrupt operation: no line is requested.
    KEXPECT_EQ(h->irq, 0u);
    kt_hcd_destroy(h);
    KEXPECT_EQ(attr_write(PARAM, "-1"), 2);
}

KTEST_STAGE(KTEST_LATE, usb_hcd, controllers_that_die_while_added)
{
    // Dead from start: the root hub cannot be read, the add fails and the
    // bus number is free again.
    u64 mark = klog_mark();
    kt_hooks.die_in_start = true;
    usb_hcd* h = kt_hcd_new();
    KASSERT_TRUE(h != nullptr);
    int err = usb_add_hcd(h, 0, 0);
    kt_hooks.die_in_start = false;
    KEXPECT_NE(err, 0);
    KEXPECT_TRUE(test_bit(HCD_FLAG_DEAD, &h->flags));
    usb_put_hcd(h);
    KEXPECT_EQ(klog_count(mark, "HC died; cleaning up"), 1);
    h = kt_hcd_create();
    KASSERT_TRUE(h != nullptr);
    int busnum = h->self.busnum;
    kt_hcd_destroy(h);

    // Dead while its root hub registers: the death is handled again once
    // the root hub is registered, which marks it gone.
    mark = klog_mark();
    kt_hooks.die_at_hub_descriptor = true;
    h = kt_hcd_create();
    KASSERT_TRUE(h != nullptr);
    KEXPECT_FALSE(kt_hooks.die_at_hub_descriptor);
    KEXPECT_EQ(h->self.busnum, busnum);
    KEXPECT_TRUE(test_bit(HCD_FLAG_DEAD, &h->flags));
    KEXPECT_FALSE(test_bit(HCD_FLAG_RH_RUNNING, &h->flags));
    KEXPECT_EQ(h->self.root_hub->state, USB_STATE_NOTATTACHED);
    KEXPECT_EQ(klog_count(mark, "HC died; cleaning up"), 2);
    kt_hcd_destroy(h);
}

KTEST_STAGE(KTEST_LATE, usb_hcd, removal_disconnects_children_before_stop)
{
    usb_hcd* h = kt_hcd_create();
    KASSERT_TRUE(h != nullptr);
    static kt_model m;
    m = {};
    m.device_desc = plain_desc;
    m.configs[0] = plain_config, m.config_len[0] = sizeof(plain_config), m.nconfigs = 1;
    kt_plug(h, &m);
    usb_device* udev = kt_wait_child(h, true, 5000);
    KASSERT_TRUE(udev != nullptr);
    usb_get_dev(udev);
    kt_hooks.watch = udev;
    kt_hooks.watch_state_at_stop = -1;
    int stops = kt_hooks.stops;
    kt_hcd_destroy(h);
    KEXPECT_EQ(kt_hooks.stops, stops + 1);
    KEXPECT_EQ(kt_hooks.watch_state_at_stop, (int)USB_STATE_NOTATTACHED);
    KEXPECT_FALSE(device_is_registered(&udev->dev));
    kt_hooks.watch = nullptr;
    usb_put_dev(udev);
}

// The interrupt line of a controller with an interrupt operation: asked
// for as given, except that a shared line never asks for interrupts
// disabled; freed again when the controller goes.
KTEST_STAGE(KTEST_LATE, usb_hcd, interrupt_request_flags)
{
    using namespace irqtest;
    static const struct {
        u32 given, requested;
    } cases[] = {
        {IRQ_REQ_SHARED | IRQ_REQ_DISABLED, IRQ_REQ_SHARED},
        {IRQ_REQ_SHARED, IRQ_REQ_SHARED},
        {IRQ_REQ_DISABLED, IRQ_REQ_DISABLED},
        {0, 0},
    };
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_simple_irq);
    for (auto& c : cases) {
        usb_hcd* h = kt_hcd_new_irq();
        KASSERT_TRUE(h != nullptr);
        int err = usb_add_hcd(h, LINE_A, c.given);
        if (!KEXPECT_EQ(err, 0)) {
            usb_put_hcd(h);
            continue;
        }
        KEXPECT_EQ(h->irq, LINE_A);
        irqaction* action = line.desc()->action;
        KASSERT_TRUE(action != nullptr);
        if (!KEXPECT_EQ(action->flags & (IRQ_REQ_SHARED | IRQ_REQ_DISABLED), c.requested))
            ktest_fail(__ktest, __FILE__, __LINE__, "flags %#x given", c.given);
        KEXPECT_TRUE(action->dev_id == h);
        kt_hcd_destroy(h);
        KEXPECT_TRUE(line.desc()->action == nullptr);
    }
}
