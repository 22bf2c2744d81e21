// Configuration access: one lock around every cycle of the system, the
// accessors for user-space requests that wait while a reset owns the
// function, the PCI Express capability registers by port type, and vital
// product data through the VPD capability's flag handshake.
#include "pci.h"

#include <asm/delay.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sysfs.h>
#include <drelm/wait.h>
#include <drelm/export.h>

// Host-bridge methods need no lock of their own for index/data register
// pairs: no two configuration cycles of the system overlap.
DEFINE_SPINLOCK(pci_lock);

static DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

template <typename T>
static bool misaligned(int pos)
{
    return pos & (sizeof(T) - 1);
}

template <typename T>
static int bus_read(pci_bus* bus, unsigned int devfn, int pos, T* value)
{
    if (misaligned<T>(pos))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    u32 data = 0;
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    int res = bus->ops->read(bus, devfn, pos, sizeof(T), &data);
    *value = (T)data;
    spin_unlock_irqrestore(&pci_lock, flags);
    return res;
}

template <typename T>
static int bus_write(pci_bus* bus, unsigned int devfn, int pos, T value)
{
    if (misaligned<T>(pos))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    int res = bus->ops->write(bus, devfn, pos, sizeof(T), value);
    spin_unlock_irqrestore(&pci_lock, flags);
    return res;
}

extern "C" {
int pci_bus_read_config_byte(pci_bus* bus, unsigned int devfn, int pos, u8* v) { return bus_read(bus, devfn, pos, v); }
int pci_bus_read_config_word(pci_bus* bus, unsigned int devfn, int pos, u16* v) { return bus_read(bus, devfn, pos, v); }
int pci_bus_read_config_dword(pci_bus* bus, unsigned int devfn, int pos, u32* v) { return bus_read(bus, devfn, pos, v); }
int pci_bus_write_config_byte(pci_bus* bus, unsigned int devfn, int pos, u8 v) { return bus_write(bus, devfn, pos, v); }
int pci_bus_write_config_word(pci_bus* bus, unsigned int devfn, int pos, u16 v) { return bus_write(bus, devfn, pos, v); }
int pci_bus_write_config_dword(pci_bus* bus, unsigned int devfn, int pos, u32 v) { return bus_write(bus, devfn, pos, v); }

pci_ops* pci_bus_set_ops(pci_bus* bus, pci_ops* ops)
{
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    pci_ops* old = bus->ops;
    bus->ops = ops;
    spin_unlock_irqrestore(&pci_lock, flags);
    return old;
}
}

// Sleeps until the function is unblocked; called and returns with pci_lock
// held and interrupts off.
static void pci_wait_cfg(pci_dev* dev)
{
    DECLARE_WAITQUEUE(wait, current);
    __add_wait_queue(&pci_cfg_wait, &wait);
    do {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(&pci_lock);
        schedule();
        spin_lock_irq(&pci_lock);
    } while (dev->block_cfg_access);
    __remove_wait_queue(&pci_cfg_wait, &wait);
}

template <typename T>
static int user_read(pci_dev* dev, int pos, T* val)
{
    if (misaligned<T>(pos))
        return -EINVAL;
    u32 data = ~0u;  // a failed read yields all ones
    spin_lock_irq(&pci_lock);
    if (dev->block_cfg_access)
        pci_wait_cfg(dev);
    int ret = dev->bus->ops->read(dev->bus, dev->devfn, pos, sizeof(T), &data);
    spin_unlock_irq(&pci_lock);
    *val = (T)data;
    return ret > 0 ? -EINVAL : ret;
}

template <typename T>
static int user_write(pci_dev* dev, int pos, T val)
{
    if (misaligned<T>(pos))
        return -EINVAL;
    spin_lock_irq(&pci_lock);
    if (dev->block_cfg_access)
        pci_wait_cfg(dev);
    int ret = dev->bus->ops->write(dev->bus, dev->devfn, pos, sizeof(T), val);
    spin_unlock_irq(&pci_lock);
    return ret > 0 ? -EINVAL : ret;
}

extern "C" {
int pci_user_read_config_byte(pci_dev* dev, int pos, u8* val) { return user_read(dev, pos, val); }
int pci_user_read_config_word(pci_dev* dev, int pos, u16* val) { return user_read(dev, pos, val); }
int pci_user_read_config_dword(pci_dev* dev, int pos, u32* val) { return user_read(dev, pos, val); }
int pci_user_write_config_byte(pci_dev* dev, int pos, u8 val) { return user_write(dev, pos, val); }
int pci_user_write_config_word(pci_dev* dev, int pos, u16 val) { return user_write(dev, pos, val); }
int pci_user_write_config_dword(pci_dev* dev, int pos, u32 val) { return user_write(dev, pos, val); }

void pci_cfg_access_lock(pci_dev* dev)
{
    spin_lock_irq(&pci_lock);
    if (dev->block_cfg_access)
        pci_wait_cfg(dev);
    dev->block_cfg_access = 1;
    spin_unlock_irq(&pci_lock);
}

bool pci_cfg_access_trylock(pci_dev* dev)
{
    bool locked = true;
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    if (dev->block_cfg_access)
        locked = false;
    else
        dev->block_cfg_access = 1;
    spin_unlock_irqrestore(&pci_lock, flags);
    return locked;
}

void pci_cfg_access_unlock(pci_dev* dev)
{
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    WARN_ON(!dev->block_cfg_access);
    dev->block_cfg_access = 0;
    wake_up_all(&pci_cfg_wait);
    spin_unlock_irqrestore(&pci_lock, flags);
}
}

// ---- PCI Express capability registers ---------------------------------------

static bool pcie_cap_has_lnkctl(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return pcie_cap_version(dev) > 1 || type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_ENDPOINT ||
           type == PCI_EXP_TYPE_LEG_END;
}

static bool pcie_cap_has_sltctl(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return pcie_cap_version(dev) > 1 || type == PCI_EXP_TYPE_ROOT_PORT ||
           (type == PCI_EXP_TYPE_DOWNSTREAM && (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT));
}

static bool pcie_cap_has_rtctl(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return pcie_cap_version(dev) > 1 || type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// A downstream port without a slot still reports a card present.
static bool pcie_fake_presence(const pci_dev* dev)
{
    return pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM;
}

extern "C" {
bool pcie_capability_reg_implemented(pci_dev* dev, int pos)
{
    if (!pci_is_pcie(dev))
        return false;
    switch (pos) {
    case PCI_EXP_FLAGS:
    case PCI_EXP_DEVCAP:
    case PCI_EXP_DEVCTL:
    case PCI_EXP_DEVSTA:
        return true;
    case PCI_EXP_LNKCAP:
    case PCI_EXP_LNKCTL:
    case PCI_EXP_LNKSTA:
        return pcie_cap_has_lnkctl(dev);
    case PCI_EXP_SLTCAP:
    case PCI_EXP_SLTCTL:
    case PCI_EXP_SLTSTA:
        return pcie_cap_has_sltctl(dev);
    case PCI_EXP_RTCTL:
    case PCI_EXP_RTCAP:
    case PCI_EXP_RTSTA:
        return pcie_cap_has_rtctl(dev);
    case PCI_EXP_DEVCAP2:
    case PCI_EXP_DEVCTL2:
    case PCI_EXP_LNKCAP2:
    case PCI_EXP_LNKCTL2:
    case PCI_EXP_LNKSTA2:
        return pcie_cap_version(dev) > 1;
    default:
        return false;
    }
}

int pcie_capability_read_word(pci_dev* dev, int pos, u16* val)
{
    *val = 0;
    if (pos & 1)
        return -EINVAL;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
        if (ret)
            *val = 0;
        return ret;
    }
    if (pos == PCI_EXP_SLTSTA && pcie_fake_presence(dev))
        *val = PCI_EXP_SLTSTA_PDS;
    return 0;
}

int pcie_capability_read_dword(pci_dev* dev, int pos, u32* val)
{
    *val = 0;
    if (pos & 3)
        return -EINVAL;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
        if (ret)
            *val = 0;
        return ret;
    }
    if (pos == PCI_EXP_SLTCTL && pcie_fake_presence(dev))
        *val = (u32)PCI_EXP_SLTSTA_PDS << 16;
    return 0;
}

int pcie_capability_write_word(pci_dev* dev, int pos, u16 val)
{
    if (pos & 1)
        return -EINVAL;
    if (!pcie_capability_reg_implemented(dev, pos))
        return 0;
    return pci_write_config_word(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_write_dword(pci_dev* dev, int pos, u32 val)
{
    if (pos & 3)
        return -EINVAL;
    if (!pcie_capability_reg_implemented(dev, pos))
        return 0;
    return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_clear_and_set_word(pci_dev* dev, int pos, u16 clear, u16 set)
{
    u16 val;
    int ret = pcie_capability_read_word(dev, pos, &val);
    if (!ret)
        ret = pcie_capability_write_word(dev, pos, (u16)((val & ~clear) | set));
    return ret;
}

int pcie_capability_clear_and_set_dword(pci_dev* dev, int pos, u32 clear, u32 set)
{
    u32 val;
    int ret = pcie_capability_read_dword(dev, pos, &val);
    if (!ret)
        ret = pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
    return ret;
}
}

// ---- Vital product data -------------------------------------------------------

namespace {

constexpr unsigned int kVpdSize = PCI_VPD_ADDR_MASK + 1;

struct pci_vpd_pci22 {
    pci_vpd base;
    mutex lock;
    u16 flag;   // the value F must reach for the operation in flight to be complete
    bool busy;  // an operation was started and its completion not yet seen
    u8 cap;
};

pci_vpd_pci22* to_vpd22(pci_dev* dev) { return container_of(dev->vpd, pci_vpd_pci22, base); }

// Waits for the operation in flight, if any, to complete.  An operation
// whose completion was never seen is waited for by the next one.
int pci_vpd_pci22_wait(pci_dev* dev)
{
    pci_vpd_pci22* vpd = to_vpd22(dev);
    if (!vpd->busy)
        return 0;
    unsigned long timeout = jiffies + 50 + 2;
    for (;;) {
        u16 status;
        int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
        if (ret < 0)
            return ret;
        if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
            vpd->busy = false;
            return 0;
        }
        if (time_after(jiffies, timeout)) {
            dev_printk(KERN_DEBUG, &dev->dev,
                       "vpd r/w failed.  This is likely a firmware bug on this device.  Contact the card "
                       "vendor for a firmware update.\n");
            return -ETIMEDOUT;
        }
        if (fatal_signal_pending(current))
            return -EINTR;
        if (!_cond_resched())
            udelay(10);
    }
}

ssize_t pci_vpd_pci22_read(pci_dev* dev, loff_t pos, size_t count, void* arg)
{
    pci_vpd_pci22* vpd = to_vpd22(dev);
    loff_t end = pos + (loff_t)count;
    u8* buf = (u8*)arg;
    if (pos < 0 || pos > vpd->base.len || end > vpd->base.len)
        return -EINVAL;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    int ret = pci_vpd_pci22_wait(dev);
    while (ret == 0 && pos < end) {
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = PCI_VPD_ADDR_F;
        ret = pci_vpd_pci22_wait(dev);
        if (ret < 0)
            break;
        u32 val;
        ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
        if (ret < 0)
            break;
        unsigned int skip = pos & 3;
        for (unsigned int i = 0; i < 4; i++) {
            if (i >= skip) {
                *buf++ = (u8)val;
                if (++pos == end)
                    break;
            }
            val >>= 8;
        }
    }
    mutex_unlock(&vpd->lock);
    return ret ? ret : (ssize_t)count;
}

ssize_t pci_vpd_pci22_write(pci_dev* dev, loff_t pos, size_t count, const void* arg)
{
    pci_vpd_pci22* vpd = to_vpd22(dev);
    const u8* buf = (const u8*)arg;
    loff_t end = pos + (loff_t)count;
    if (pos < 0 || (pos & 3) || (count & 3) || end > vpd->base.len)
        return -EINVAL;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    int ret = pci_vpd_pci22_wait(dev);
    while (ret == 0 && pos < end) {
        u32 val = (u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;
        buf += 4;
        ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
        if (ret < 0)
            break;
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = 0;
        ret = pci_vpd_pci22_wait(dev);
        pos += 4;
    }
    mutex_unlock(&vpd->lock);
    return ret ? ret : (ssize_t)count;
}

constexpr pci_vpd_ops pci_vpd_pci22_ops = {pci_vpd_pci22_read, pci_vpd_pci22_write, pci_vpd_pci22_release};

}  // namespace

extern "C" {
void pci_vpd_pci22_release(pci_dev* dev) { kfree(to_vpd22(dev)); }

int pci_vpd_pci22_init(pci_dev* dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
    if (!cap)
        return -ENODEV;
    auto* vpd = (pci_vpd_pci22*)kzalloc(sizeof(pci_vpd_pci22), GFP_ATOMIC);
    if (!vpd)
        return -ENOMEM;
    vpd->base.len = kVpdSize;
    vpd->base.ops = &pci_vpd_pci22_ops;
    mutex_init(&vpd->lock);
    vpd->cap = (u8)cap;
    vpd->busy = false;
    dev->vpd = &vpd->base;
    return 0;
}

ssize_t pci_read_vpd(pci_dev* dev, loff_t pos, size_t count, void* buf)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(pci_dev* dev, loff_t pos, size_t count, const void* buf)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->write(dev, pos, count, buf);
}

int pci_vpd_truncate(pci_dev* dev, size_t size)
{
    if (!dev->vpd || size > dev->vpd->len)
        return -EINVAL;
    dev->vpd->len = (unsigned int)size;
    if (dev->vpd->attr)
        dev->vpd->attr->size = size;
    return 0;
}

int pci_vpd_find_tag(const u8* buf, unsigned int off, unsigned int len, u8 rdt)
{
    unsigned int i = off;
    while (i < len) {
        u8 val = buf[i];
        if (val & 0x80) {  // a large resource: tag, 16-bit length, data
            if (i + 3 > len)
                break;
            if (val == rdt)
                return (int)i;
            i += 3 + ((unsigned int)buf[i + 1] | (unsigned int)buf[i + 2] << 8);
        } else {  // a small one: tag and length in one byte
            u8 tag = val & ~7;
            if (tag == rdt)
                return (int)i;
            if (tag == 0x78)  // the end tag
                break;
            i += 1 + (val & 7);
        }
    }
    return -ENOENT;
}

int pci_vpd_find_info_keyword(const u8* buf, unsigned int off, unsigned int len, const char* kw)
{
    for (unsigned int i = off; i + 3 <= off + len;) {
        if (buf[i] == (u8)kw[0] && buf[i + 1] == (u8)kw[1])
            return (int)i;
        i += 3 + buf[i + 2];
    }
    return -ENOENT;
}
}

EXPORT_SYMBOL(pci_vpd_truncate);
