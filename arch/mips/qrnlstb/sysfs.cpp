// The platform device "qrnlstb" and its attribute files: the chip's
// identity and counters, cache settings, the reserved-memory regions and
// the power-management controls.  The SATA power switch hands the change
// to whatever driver registered a callback on the "sata" clock.
#include <drelm/bug.h>
#include <drelm/clk.h>
#include <drelm/ctype.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/sprintf.h>
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/qmem.h>
#include <asm/qrnlstb.h>
#include <asm/qrnlstb_pm.h>

namespace {

template <typename... Args>
ssize_t show(char* buf, const char* fmt, Args... args)
{
    return snprintf(buf, PAGE_SIZE, fmt, args...);
}

ssize_t show_unaligned_fp_count(device*, device_attribute*, char* buf)
{
    return show(buf, "%d\n", qrnl_unaligned_fp_count);
}

ssize_t show_rdhwr_count(device*, device_attribute*, char* buf) { return show(buf, "%d\n", qrnl_rdhwr_count); }

ssize_t show_chip_id(device*, device_attribute*, char* buf) { return show(buf, "%04x\n", qrnl_chip_number()); }

ssize_t show_chip_rev(device*, device_attribute*, char* buf)
{
    return show(buf, "%02X\n", qrnl_chip_rev() + 0xa0);
}

ssize_t show_cpu_name(device*, device_attribute*, char* buf) { return show(buf, "%s\n", __cpu_name[0]); }

ssize_t show_cpu_khz(device*, device_attribute*, char* buf) { return show(buf, "%ld\n", (long)qrnl_adj_cpu_khz); }

ssize_t show_cp0_config_regs(device*, device_attribute*, char* buf)
{
    return show(buf, "0x%08x 0x%08x 0x%08x\n", read_c0_config(), read_c0_config1(), read_c0_config7());
}

ssize_t show_ocap_partition(device*, device_attribute*, char* buf)
{
    return show(buf, "0x%08lx 0x%08lx\n", qrnl_mtd_ocap_start, qrnl_mtd_ocap_len);
}

ssize_t show_vlb_boardname(device*, device_attribute*, char* buf) { return show(buf, "%s\n", qrnl_vlb_boardname); }

qrnl_cache_info cache_info()
{
    qrnl_cache_info info;
    qrnl_get_cache_info(&info);
    return info;
}

ssize_t show_cache_max_writeback(device*, device_attribute*, char* buf)
{
    return show(buf, "%d\n", (int)cache_info().max_writeback);
}

ssize_t show_cache_max_writethrough(device*, device_attribute*, char* buf)
{
    return show(buf, "%d\n", (int)cache_info().max_writethrough);
}

ssize_t show_cache_prefetch_enabled(device*, device_attribute*, char* buf)
{
    return show(buf, "%d\n", (int)cache_info().prefetch_enabled);
}

ssize_t show_cp0_qrnl_regs(device*, device_attribute*, char* buf)
{
    return show(buf, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n",
                __read_32bit_c0_register(22, 0), __read_32bit_c0_register(22, 1),
                __read_32bit_c0_register(22, 2), __read_32bit_c0_register(22, 3),
                __read_32bit_c0_register(22, 4), __read_32bit_c0_register(22, 5),
                __read_32bit_c0_register(22, 6), __read_32bit_c0_register(22, 7));
}

constexpr unsigned long core_reg_offsets[] = {
    0x0, 0x4, 0x8, 0xc, 0x1c, 0x20, 0x20000, 0x20004, 0x20008, 0x20010, 0x20014, 0x20018, 0x2001c,
    0x30000, 0x38000,
};

ssize_t show_core_regs(device*, device_attribute*, char* buf)
{
    unsigned long base = qrnl_core_base();
    ssize_t len = 0;
    for (unsigned long off : core_reg_offsets) {
        u32 v = *(volatile u32*)KSEG1ADDR(base + off);
        len += snprintf(buf + len, PAGE_SIZE - len, "0x%08lx ", (unsigned long)v);
    }
    buf[len - 1] = '\n';
    return len;
}

ssize_t show_cpu_div(device*, device_attribute*, char* buf) { return show(buf, "%d\n", cpu_div); }

ssize_t qrnl_pm_store_cpu_div(device*, device_attribute*, const char* buf, size_t count)
{
    int div;
    if (sscanf(buf, "%d", &div) != 1)
        return -EINVAL;
    if (div != 1 && div != 2 && div != 4 && div != 8)
        return -EINVAL;
    int rc = qrnl_pm_set_cpu_div(div);
    return rc ? rc : (ssize_t)count;
}

ssize_t show_sata_power(device*, device_attribute*, char* buf)
{
    clk* c = clk_get(nullptr, "sata");
    return show(buf, "%d\n", !IS_ERR(c) && c->refcnt > 0 ? 1 : 0);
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

ssize_t show_ddr_timeout(device*, device_attribute*, char* buf) { return show(buf, "%d\n", qrnl_pm_ddr_timeout); }

ssize_t store_ddr_timeout(device*, device_attribute*, const char* buf, size_t count)
{
    int v;
    if (sscanf(buf, "%d", &v) != 1)
        return -EINVAL;
    qrnl_pm_ddr_timeout = v;
    return count;
}

ssize_t show_standby_flags(device*, device_attribute*, char* buf)
{
    return show(buf, "0x%lx\n", qrnl_pm_standby_flags);
}

ssize_t store_standby_flags(device*, device_attribute*, const char* buf, size_t count)
{
    unsigned long v;
    if (sscanf(buf, "%lx", &v) != 1)
        return -EINVAL;
    qrnl_pm_standby_flags = v;
    return count;
}

ssize_t show_standby_timeout(device*, device_attribute*, char* buf)
{
    return show(buf, "%lu\n", qrnl_pm_standby_timeout);
}

ssize_t store_standby_timeout(device*, device_attribute*, const char* buf, size_t count)
{
    unsigned long v;
    if (sscanf(buf, "%lu", &v) != 1)
        return -EINVAL;
    qrnl_pm_standby_timeout = v;
    return count;
}

ssize_t show_time_at_wakeup(device*, device_attribute*, char* buf) { return show(buf, "0x%x 0x%x\n", 0, 0); }

ssize_t show_halt_mode(device*, device_attribute*, char* buf) { return show(buf, "%d\n", qrnl_pm_halt_mode); }

ssize_t store_halt_mode(device*, device_attribute*, const char* buf, size_t count)
{
    int v;
    if (sscanf(buf, "%d", &v) != 1)
        return -EINVAL;
    qrnl_pm_halt_mode = !!v;
    return count;
}

// The region index is the number in the file's own name ("qmem.N").
ssize_t show_qmem(device*, device_attribute* attr, char* buf)
{
    const char* p = attr->attr.name;
    while (*p && !isdigit(*p))
        p++;
    int index = (int)simple_strtoul(p, nullptr, 10);
    unsigned long start = 0, size = 0;
    if (qmem_region_info(index, &start, &size))
        start = size = 0;
    return show(buf, "0x%08lx 0x%08lx\n", start, size);
}

constinit device_attribute qrnlstb_attr_list[] = {
    {{"unaligned_fp_count", 0444}, show_unaligned_fp_count, nullptr},
    {{"rdhwr_count", 0444}, show_rdhwr_count, nullptr},
    {{"chip_id", 0444}, show_chip_id, nullptr},
    {{"chip_rev", 0444}, show_chip_rev, nullptr},
    {{"cpu_name", 0444}, show_cpu_name, nullptr},
    {{"cpu_khz", 0444}, show_cpu_khz, nullptr},
    {{"cp0_config_regs", 0444}, show_cp0_config_regs, nullptr},
    {{"ocap_partition", 0444}, show_ocap_partition, nullptr},
    {{"vlb_boardname", 0444}, show_vlb_boardname, nullptr},
    {{"cache_max_writeback", 0444}, show_cache_max_writeback, nullptr},
    {{"cache_max_writethrough", 0444}, show_cache_max_writethrough, nullptr},
    {{"cache_prefetch_enabled", 0444}, show_cache_prefetch_enabled, nullptr},
    {{"cp0_qrnl_regs", 0444}, show_cp0_qrnl_regs, nullptr},
    {{"qmips1300_core_regs", 0444}, show_core_regs, nullptr},
    {{"cpu_div", 0644}, show_cpu_div, qrnl_pm_store_cpu_div},
    {{"sata_power", 0644}, show_sata_power, store_sata_power},
    {{"ddr_timeout", 0644}, show_ddr_timeout, store_ddr_timeout},
    {{"standby_flags", 0644}, show_standby_flags, store_standby_flags},
    {{"standby_timeout", 0644}, show_standby_timeout, store_standby_timeout},
    {{"time_at_wakeup", 0444}, show_time_at_wakeup, nullptr},
    {{"halt_mode", 0644}, show_halt_mode, store_halt_mode},
};
static_assert(sizeof(qrnlstb_attr_list) / sizeof(qrnlstb_attr_list[0]) == 21);

void create_file(platform_device* pdev, device_attribute* a)
{
    if (device_create_file(&pdev->dev, a))
        WARN(1, "Can't create sysfs file\n");
}

int __init qrnl_pdev_init(void)
{
    platform_device* pdev = platform_device_alloc("qrnlstb", -1);
    if (!pdev) {
        printk(KERN_WARNING "%s: can't allocate device\n", __func__);
        return -ENODEV;
    }
    if (platform_device_add(pdev)) {
        platform_device_put(pdev);
        printk(KERN_WARNING "%s: can't allocate device\n", __func__);
        return -ENODEV;
    }
    for (device_attribute& a : qrnlstb_attr_list)
        create_file(pdev, &a);

    unsigned long start, size;
    for (int i = 0; qmem_region_info(i, &start, &size) == 0; i++) {
        auto* attr = (device_attribute*)kzalloc(sizeof(device_attribute), GFP_KERNEL);
        char* name = (char*)kmalloc(16, GFP_KERNEL);
        if (!attr || !name) {
            kfree(attr);
            kfree(name);
            break;
        }
        snprintf(name, 16, "qmem.%d", i);
        attr->attr.name = name;
        attr->attr.mode = 0444;
        attr->show = show_qmem;
        create_file(pdev, attr);
    }
    return 0;
}

}  // namespace

arch_initcall(qrnl_pdev_init);
