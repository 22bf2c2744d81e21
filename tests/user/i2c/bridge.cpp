// The driver of the emulator's test I2C bus (qsim --i2c-chip): an adapter
// whose messages go through the PCI function's registers, one interrupt
// line per chip fanned out from the function's INTA, and a gyroscope
// client made from the function's chip table with its line.
#include <drelm/errno.h>
#include <drelm/i2c.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irq.h>
#include <drelm/irqdesc.h>
#include <drelm/pci.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <asm/io.h>

namespace {

enum : u32 {
    REG_ID = 0x00,
    REG_ADDR = 0x04,
    REG_LEN = 0x08,
    REG_DATA = 0x0c,
    REG_CMD = 0x10,
    REG_STATUS = 0x14,
    REG_LINES = 0x18,
    REG_ENABLE = 0x1c,
    REG_CHIPS = 0x40,
};
enum : u32 { CMD_WRITE = 1, CMD_READ = 2, CMD_STOP = 3 };
constexpr u32 ADDR_TEN = 0x8000, STATUS_NAK = 1, CHIP_PRESENT = 0x8000, KIND_GYRO = 1;
constexpr int LINES = 8;

struct bridge {
    void __iomem* regs;
    i2c_adapter adap;
    int irq_base;
    spinlock_t lock;  // the enable register
    u32 enable;
};

void reg_write(bridge* b, u32 reg, u32 v) { iowrite32(v, (char*)b->regs + reg); }
u32 reg_read(bridge* b, u32 reg) { return ioread32((char*)b->regs + reg); }

int bridge_xfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    auto* b = (bridge*)i2c_get_adapdata(adap);
    int ret = num;
    for (int m = 0; m < num && ret == num; m++) {
        i2c_msg* msg = &msgs[m];
        if (msg->flags & I2C_M_RECV_LEN) {
            ret = -EOPNOTSUPP;
            break;
        }
        reg_write(b, REG_ADDR, msg->addr | (msg->flags & I2C_M_TEN ? ADDR_TEN : 0));
        if (msg->flags & I2C_M_RD) {
            reg_write(b, REG_LEN, msg->len);
            reg_write(b, REG_CMD, CMD_READ);
            if (reg_read(b, REG_STATUS) & STATUS_NAK) {
                ret = -ENXIO;
                break;
            }
            for (int i = 0; i < msg->len; i++)
                msg->buf[i] = (u8)reg_read(b, REG_DATA);
        } else {
            for (int i = 0; i < msg->len; i++)
                reg_write(b, REG_DATA, msg->buf[i]);
            reg_write(b, REG_CMD, CMD_WRITE);
            if (reg_read(b, REG_STATUS) & STATUS_NAK)
                ret = -ENXIO;
        }
    }
    reg_write(b, REG_CMD, CMD_STOP);
    return ret;
}

u32 bridge_functionality(i2c_adapter*) { return 0x00000001 | 0x0eff0008; }

const i2c_algorithm bridge_algo = {.master_xfer = bridge_xfer, .smbus_xfer = nullptr,
                                   .functionality = bridge_functionality};

// The chip lines: masking one clears its enable bit, so that a line held
// up while its threaded handler runs does not keep INTA asserted.
void line_update(irq_data* d, bool on)
{
    auto* b = (bridge*)irq_data_get_irq_chip_data(d);
    u32 bit = 1u << (d->irq - b->irq_base);
    unsigned long flags;
    spin_lock_irqsave(&b->lock, flags);
    b->enable = on ? b->enable | bit : b->enable & ~bit;
    reg_write(b, REG_ENABLE, b->enable);
    spin_unlock_irqrestore(&b->lock, flags);
}
void line_mask(irq_data* d) { line_update(d, false); }
void line_unmask(irq_data* d) { line_update(d, true); }

irq_chip line_chip = [] {
    irq_chip c = {};
    c.name = "i2c-bridge";
    c.mask = line_mask;
    c.unmask = line_unmask;
    return c;
}();

irqreturn_t bridge_interrupt(int, void* data)
{
    auto* b = (bridge*)data;
    u32 pending = reg_read(b, REG_LINES) & b->enable;
    if (!pending)
        return IRQ_NONE;
    for (int n = 0; n < LINES; n++)
        if (pending & (1u << n))
            generic_handle_irq(b->irq_base + n);
    return IRQ_HANDLED;
}

int bridge_probe(pci_dev* pdev, const pci_device_id*)
{
    int rc = pcim_enable_device(pdev);
    if (rc)
        return rc;
    auto* b = (bridge*)kzalloc(sizeof(bridge), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->regs = pci_iomap(pdev, 0, 0);
    if (!b->regs || reg_read(b, REG_ID) != 0x7e590001) {
        kfree(b);
        return -ENODEV;
    }
    spin_lock_init(&b->lock);
    reg_write(b, REG_ENABLE, 0);
    b->irq_base = irq_alloc_descs(-1, 64, LINES, 0);
    if (b->irq_base < 0) {
        kfree(b);
        return b->irq_base;
    }
    for (int n = 0; n < LINES; n++) {
        irq_set_chip_and_handler(b->irq_base + n, &line_chip, handle_level_irq);
        irq_set_chip_data(b->irq_base + n, b);
    }
    rc = request_irq(pdev->irq, bridge_interrupt, IRQ_REQ_SHARED, "i2c-bridge", b);
    if (rc)
        return rc;

    b->adap.algo = &bridge_algo;
    b->adap.dev.parent = &pdev->dev;
    strcpy(b->adap.name, "qsim i2c bridge");
    i2c_set_adapdata(&b->adap, b);
    rc = i2c_add_adapter(&b->adap);
    if (rc)
        return rc;
    pci_set_drvdata(pdev, b);

    // Gyroscopes are board devices with an interrupt line; the other chips
    // are made through "new_device".
    for (int n = 0; n < LINES; n++) {
        u32 chip = reg_read(b, REG_CHIPS + 4 * n);
        if (!(chip & CHIP_PRESENT) || (chip >> 16 & 0xff) != KIND_GYRO)
            continue;
        i2c_board_info info = {};
        strcpy(info.type, "mpu3050");
        info.addr = chip & 0x3ff;
        info.irq = b->irq_base + n;
        i2c_new_device(&b->adap, &info);
    }
    return 0;
}

const pci_device_id bridge_ids[] = {{0x1e9b, 0x7e59, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};

pci_driver bridge_driver = {
    .name = "qsim-i2c-bridge",
    .id_table = bridge_ids,
    .probe = bridge_probe,
};

int __init i2c_bridge_init(void) { return pci_register_driver(&bridge_driver); }
device_initcall(i2c_bridge_init);

}  // namespace
