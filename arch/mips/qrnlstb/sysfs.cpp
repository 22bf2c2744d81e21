// The platform device "qrnlstb" and its attribute files: the SATA power
// switch, which hands the change to whatever driver registered a callback
// on the "sata" clock.
#include <drelm/bug.h>
#include <drelm/clk.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/spinlock.h>
#include <drelm/sprintf.h>
#include <asm/page.h>
#include <asm/qrnlstb_pm.h>

namespace {

ssize_t show_sata_power(device*, device_attribute*, char* buf)
{
    clk* c = clk_get(nullptr, "sata");
    return snprintf(buf, PAGE_SIZE, "%d\n", !IS_ERR(c) && c->refcnt > 0 ? 1 : 0);
}

ssize_t store_sata_power(device*, device_attribute*, const char* buf, size_t count)
{
    int on;
    if (sscanf(buf, "%d", &on) != 1)
        return -EINVAL;
    clk* c = clk_get(nullptr, "sata");
    if (IS_ERR(c))
        return -EINVAL;
    int (*cb)(int, void*);
    void* arg;
    unsigned long flags;
    spin_lock_irqsave(&qrnl_pm_clk_lock, flags);
    cb = c->cb;
    arg = c->cb_arg;
    spin_unlock_irqrestore(&qrnl_pm_clk_lock, flags);
    if (!cb)
        return -EINVAL;
    // The callback may sleep for seconds while disks go away.
    const int rc = cb(on ? QRNL_PM_EVENT_RESUME : QRNL_PM_EVENT_SUSPEND, arg);
    return rc ? rc : (ssize_t)count;
}

constinit device_attribute qrnlstb_attr_list[] = {
    {{"sata_power", 0644}, show_sata_power, store_sata_power},
};

int __init qrnl_pdev_init(void)
{
    platform_device* pdev = platform_device_alloc("qrnlstb", -1);
    if (!pdev) {
        printk(KERN_WARNING "%s: can't allocate device\n", "qrnl_pdev_init");
        return -ENODEV;
    }
    if (platform_device_add(pdev)) {
        platform_device_put(pdev);
        printk(KERN_WARNING "%s: can't allocate device\n", "qrnl_pdev_init");
        return -ENODEV;
    }
    for (device_attribute& a : qrnlstb_attr_list)
        if (device_create_file(&pdev->dev, &a))
            WARN(1, "Can't create sysfs file\n");
    return 0;
}

}  // namespace

arch_initcall(qrnl_pdev_init);
