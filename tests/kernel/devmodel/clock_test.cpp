// The SoC's named clocks: lookup by prefix, counts along the parent chain,
// the wake-on-LAN flag bits, managed lookups and the bus notifier.
#include "devmodel_fixture.h"

#include <drelm/clk.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/platform_device.h>
#include <asm/qrnlstb.h>
#include <asm/qrnlstb_pm.h>

using namespace dmt;

KTEST_STAGE(KTEST_LATE, clk, lookup_by_prefix)
{
    // An id matches a clock whose name begins with it. "mo" begins both moca and moca_qenet and
    // must give moca, while "moca_" no longer fits moca. "net" gives network rather than enet, as
    // a match inside a name does not count.
    static const struct {
        const char* id;
        const char* found;
    } cases[] = {
        {"moca", "moca"},       {"mo", "moca"},         {"moca_", "moca_qenet"},
        {"enet-w", "enet-wol"}, {"net", "network"},     {"sata", "sata"},
    };
    for (auto& c : cases) {
        clk* k = clk_get(nullptr, c.id);
        if (IS_ERR(k) || strcmp(k->name, c.found))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: %s", c.id, IS_ERR(k) ? "error" : k->name);
    }
    KEXPECT_EQ(PTR_ERR(clk_get(nullptr, "nosuch")), -ENOENT);
    KEXPECT_EQ(PTR_ERR(clk_get(nullptr, nullptr)), -ENOENT);
    // A null clock and an error pointer are refused alike, so a failed lookup passed straight on
    // yields -EINVAL.
    KEXPECT_EQ(clk_enable(nullptr), -EINVAL);
    KEXPECT_EQ(clk_enable((clk*)ERR_PTR(-ENOENT)), -EINVAL);
    KEXPECT_EQ(clk_get_parent(nullptr), nullptr);
    clk_disable(nullptr);
    KEXPECT_EQ(clk_get_parent(clk_get(nullptr, "enet")), clk_get(nullptr, "network"));
}

KTEST_STAGE(KTEST_LATE, clk, parents_switch_with_their_children)
{
    // The flag is global, so its value is kept here and put back at the end.
    const int pm = qrnl_pm_enabled;
    qrnl_pm_enabled = 1;
    clk* enet = clk_get(nullptr, "enet");
    clk* net = clk_get(nullptr, "network");
    KEXPECT_EQ(clk_enable(enet), 0);
    // Only the first enable of enet reaches its parent: enet goes 0, 1, 2 while network stays at
    // 1. On the way down, 2 to 1 leaves network alone and 1 to 0 releases it. The exact counts
    // need both clocks unused at the start.
    KEXPECT_EQ(clk_enable(enet), 0);
    KEXPECT_EQ(enet->refcnt, 2);
    KEXPECT_EQ(net->refcnt, 1);
    clk_disable(enet);
    KEXPECT_EQ(net->refcnt, 1);
    clk_disable(enet);
    KEXPECT_EQ(enet->refcnt, 0);
    KEXPECT_EQ(net->refcnt, 0);

    // The wake-on-LAN clocks keep their state in flag bits.
    clk* wol = clk_get(nullptr, "enet-wol");
    clk_enable(wol);
    KEXPECT_TRUE(qrnl_pm_flags & QRNL_PM_ENET_WOL_FL);
    clk_disable(wol);
    KEXPECT_FALSE(qrnl_pm_flags & QRNL_PM_ENET_WOL_FL);

    // Without power management only the counts change.
    qrnl_pm_enabled = 0;
    clk_enable(wol);
    clk_enable(enet);
    KEXPECT_FALSE(qrnl_pm_flags & QRNL_PM_ENET_WOL_FL);
    KEXPECT_EQ(enet->refcnt, 1);
    KEXPECT_EQ(net->refcnt, 0);
    // Both disables run before the flag is restored, in the same mode as their enables: network
    // was not counted up here, so it must not be counted down.
    clk_disable(enet);
    clk_disable(wol);
    qrnl_pm_enabled = pm;
}

KTEST_STAGE(KTEST_LATE, clk, callbacks_and_divider)
{
    static int calls;
    // The lambda captures nothing, which lets it convert to a plain function pointer; it can still
    // reach calls because that is static.
    auto cb = [](int, void*) -> int { return ++calls; };
    KEXPECT_EQ(qrnl_pm_register_cb("sata", cb, nullptr), 0);
    KEXPECT_EQ(clk_get(nullptr, "sata")->cb, (int (*)(int, void*))cb);
    KEXPECT_EQ(qrnl_pm_unregister_cb("sata"), 0);
    KEXPECT_EQ(clk_get(nullptr, "sata")->cb, nullptr);
    KEXPECT_EQ(qrnl_pm_register_cb("nosuch", cb, nullptr), -ENOENT);
    KEXPECT_EQ(qrnl_pm_register_cb(nullptr, cb, nullptr), -ENOENT);
    KEXPECT_EQ(qrnl_pm_unregister_cb("nosuch"), -ENOENT);

    KEXPECT_EQ(qrnl_pm_set_cpu_div(3), -EINVAL);
    KEXPECT_EQ(qrnl_pm_set_cpu_div(0), -EINVAL);
    // Refused divisors leave the current one untouched, which the test takes to be 1 beforehand.
    KEXPECT_EQ(cpu_div, 1);
}

KTEST_STAGE(KTEST_LATE, clk, managed_lookups_and_the_bus_notifier)
{
    const int pm = qrnl_pm_enabled;
    qrnl_pm_enabled = 1;
    platform_device* pdev = platform_device_register_simple("dmt-clk", -1, nullptr, 0);
    KASSERT_FALSE(IS_ERR(pdev));
    clk* usb = devm_clk_get(&pdev->dev, "usb");
    KEXPECT_FALSE(IS_ERR(usb));
    KEXPECT_EQ(PTR_ERR(devm_clk_get(&pdev->dev, "nosuch")), -ENOENT);
    devm_clk_put(&pdev->dev, usb);
    // Nothing is left to release: the failed lookup added no record and the put took away the one
    // for usb.
    KEXPECT_EQ(devres_release_all(&pdev->dev), 0);

    // Binding a driver switches the named clocks on, unbinding off.
    static pm_clk_notifier_block nb = {{}, nullptr, {"usb", nullptr}};
    // The notifier has to be in place before the driver registers, because the device already
    // exists and binds during that call.
    pm_clk_add_notifier(&platform_bus_type, &nb);
    static platform_driver drv = {.driver = {.name = "dmt-clk"}};
    // The USB controllers hold the clock on already.
    const int held = usb->refcnt;
    KASSERT_EQ(platform_driver_register(&drv), 0);
    KEXPECT_EQ(usb->refcnt, held + 1);
    platform_driver_unregister(&drv);
    KEXPECT_EQ(usb->refcnt, held);
    // The notifier goes only after the unbinding, which it must see to switch the clock off again.
    bus_unregister_notifier(&platform_bus_type, &nb.nb);
    platform_device_unregister(pdev);
    qrnl_pm_enabled = pm;
}
