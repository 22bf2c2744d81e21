// The SoC's named clocks. Their hardware hooks are empty on this chip, so
// switching a clock keeps the counts along the parent chain, traces and
// calls the hooks; the wake-on-LAN clocks record their state in flag bits.
#include <drelm/bug.h>
#include <drelm/clk.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <asm/qrnlstb.h>
#include <asm/qrnlstb_pm.h>

extern "C" {
DEFINE_SPINLOCK(qrnl_pm_clk_lock);
unsigned long qrnl_pm_flags;
}

namespace {

void no_hook(u32) {}

void enet_wol_disable(u32) { qrnl_pm_flags &= ~(unsigned long)QRNL_PM_ENET_WOL_FL; }
void enet_wol_enable(u32) { qrnl_pm_flags |= QRNL_PM_ENET_WOL_FL; }
void moca_wol_disable(u32) { qrnl_pm_flags &= ~(unsigned long)QRNL_PM_MOCA_WOL_FL; }
void moca_wol_enable(u32) { qrnl_pm_flags |= QRNL_PM_MOCA_WOL_FL; }

enum { CLK_SATA, CLK_ENET, CLK_MOCA, CLK_USB, CLK_MOCA_QENET, CLK_NETWORK, CLK_ENET_WOL, CLK_MOCA_WOL, NR_CLKS };

constexpr clk make_clk(const char* name, clk* parent, void (*disable)(u32), void (*enable)(u32))
{
    clk c{};
    for (int i = 0; name[i] && i < 15; i++)
        c.name[i] = name[i];
    c.parent = parent;
    c.disable = disable;
    c.enable = enable;
    return c;
}

// The table is searched in this order, so a prefix finds the first entry.
clk clk_table[NR_CLKS] = {
    make_clk("sata", nullptr, no_hook, no_hook),
    make_clk("enet", &clk_table[CLK_NETWORK], no_hook, no_hook),
    make_clk("moca", &clk_table[CLK_MOCA_QENET], no_hook, no_hook),
    make_clk("usb", nullptr, no_hook, no_hook),
    make_clk("moca_qenet", &clk_table[CLK_NETWORK], no_hook, no_hook),
    make_clk("network", nullptr, no_hook, no_hook),
    make_clk("enet-wol", nullptr, enet_wol_disable, enet_wol_enable),
    make_clk("moca-wol", nullptr, moca_wol_disable, moca_wol_enable),
};

// Clocks added at run time; none are in this system.
LIST_HEAD(clk_list);

bool bad_clk(const clk* c) { return !c || IS_ERR(c); }

void __clk_enable(clk* c, u32 flags)
{
    if (++c->refcnt != 1 || !qrnl_pm_enabled)
        return;
    if (c->parent)
        __clk_enable(c->parent, flags | c->flags);
    printk(KERN_DEBUG "%s: %s [%d]\n", __func__, c->name, c->refcnt);
    if (c->enable)
        c->enable(flags | c->flags);
}

void __clk_disable(clk* c, u32 flags)
{
    // An unbalanced disable would drive the count negative and switch the
    // parent off under another user: refuse it.
    if (WARN_ON(c->refcnt <= 0))
        return;
    if (--c->refcnt != 0 || !qrnl_pm_enabled)
        return;
    printk(KERN_DEBUG "%s: %s [%d]\n", __func__, c->name, 0);
    if (c->disable)
        c->disable(flags | c->flags);
    if (c->parent)
        __clk_disable(c->parent, flags | c->flags);
}

clk* find_clk(const char* id)
{
    size_t len = strlen(id);
    for (clk& c : clk_table)
        if (!strncmp(c.name, id, len))
            return &c;
    clk* c;
    list_for_each_entry(c, &clk_list, list)
        if (!strncmp(c->name, id, len))
            return c;
    return nullptr;
}

void devm_clk_release(device*, void* res) { clk_put(*(clk**)res); }

int devm_clk_match(device*, void* res, void* data)
{
    clk** c = (clk**)res;
    if (WARN_ON(!c || !*c))
        return 0;
    return *c == data;
}

} // namespace

extern "C" {

clk* clk_get(device*, const char* id)
{
    if (!id)
        return ERR_PTR(-ENOENT);
    clk* c = find_clk(id);
    return c ? c : (clk*)ERR_PTR(-ENOENT);
}

void clk_put(clk*) {}

int clk_enable(clk* c)
{
    if (bad_clk(c))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&qrnl_pm_clk_lock, flags);
    __clk_enable(c, 0);
    spin_unlock_irqrestore(&qrnl_pm_clk_lock, flags);
    return 0;
}

void clk_disable(clk* c)
{
    if (bad_clk(c))
        return;
    unsigned long flags;
    spin_lock_irqsave(&qrnl_pm_clk_lock, flags);
    __clk_disable(c, 0);
    spin_unlock_irqrestore(&qrnl_pm_clk_lock, flags);
}

int clk_set_parent(clk* c, clk* parent)
{
    if (bad_clk(c))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&qrnl_pm_clk_lock, flags);
    c->parent = parent;
    spin_unlock_irqrestore(&qrnl_pm_clk_lock, flags);
    return 0;
}

clk* clk_get_parent(clk* c)
{
    if (bad_clk(c))
        return nullptr;
    return c->parent;
}

int qrnl_pm_register_cb(const char* name, int (*fn)(int, void*), void* arg)
{
    if (!name)
        return -ENOENT;
    clk* c = find_clk(name);
    if (!c)
        return -ENOENT;
    unsigned long flags;
    spin_lock_irqsave(&qrnl_pm_clk_lock, flags);
    BUG_ON(c->cb);
    c->cb = fn;
    c->cb_arg = arg;
    spin_unlock_irqrestore(&qrnl_pm_clk_lock, flags);
    return 0;
}

int qrnl_pm_unregister_cb(const char* name)
{
    if (!name)
        return -ENOENT;
    clk* c = find_clk(name);
    if (!c)
        return -ENOENT;
    unsigned long flags;
    spin_lock_irqsave(&qrnl_pm_clk_lock, flags);
    c->cb = nullptr;
    c->cb_arg = nullptr;
    spin_unlock_irqrestore(&qrnl_pm_clk_lock, flags);
    return 0;
}

void qrnl_pm_sata3(int on)
{
    clk* c = &clk_table[CLK_SATA];
    unsigned long flags;
    spin_lock_irqsave(&qrnl_pm_clk_lock, flags);
    if (on)
        __clk_enable(c, 0);
    else
        __clk_disable(c, 0);
    spin_unlock_irqrestore(&qrnl_pm_clk_lock, flags);
}

clk* devm_clk_get(device* dev, const char* id)
{
    clk** ptr = (clk**)devres_alloc(devm_clk_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return ERR_PTR(-ENOMEM);
    clk* c = clk_get(dev, id);
    if (!IS_ERR(c)) {
        *ptr = c;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return c;
}

void devm_clk_put(device* dev, clk* c)
{
    WARN_ON(devres_release(dev, devm_clk_release, devm_clk_match, c));
}

} // extern "C"
