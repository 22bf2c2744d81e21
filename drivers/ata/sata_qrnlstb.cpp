// The SoC's SATA host controller: two SFF/BMDMA ports with SATA status and
// control registers behind the internal PCI bus, their PHYs and PLL, hot-plug
// events from SError, and powering the controller down and up.
#define MODULE_PARAM_PREFIX "sata_qrnlstb."
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/qrnlstb_pm.h>
#include <drelm/bug.h>
#include <drelm/clk.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/libata.h>
#include <drelm/moduleparam.h>
#include <drelm/mutex.h>
#include <drelm/pci.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <scsi/scsi_host.h>
#include "sata_qrnlstb.h"

#define DRV_NAME "sata_qrnlstb"
#define DRV_VERSION "4.0"

enum {
    ZOLT_SATA_PORTS = 2,
    ZOLT_PORT_WINDOW = 0x100,

    // Port window registers.
    ZOLT_BMDMA = 0x30,
    ZOLT_SCR = 0x40,
    ZOLT_PHY_CTRL1 = 0x80,
    ZOLT_PHY_CTRL2 = 0x84,
    ZOLT_RESET_CTRL = 0x88,
    ZOLT_PHY_CMD = 0x8c,
    ZOLT_QUEUE_CTRL = 0xb0,
    ZOLT_QUEUE_STATUS = 0xb8,
    ZOLT_PHY_CTRL3 = 0xe0,
    ZOLT_PHY_CTRL4 = 0xf0,

    ZOLT_HOTPLUG_BITS = SERR_PHYRDY_CHG | SERR_DEV_XCHG,
    ZOLT_HOTPLUG_INTERVAL = 2000,
};

// Driver flag bits of the port information.
constexpr unsigned long ZOLT_FLAG_SATA2 = 1ul << 25;
constexpr unsigned long ZOLT_FLAG_BAR3 = 1ul << 26;

struct zolt_host_priv {
    spinlock_t lock;
    // Keeps a power down and a power up of the controller from overlapping.
    mutex pm_mutex;
    int off;
    clk* clk;
    void __iomem* mmio;
    unsigned long next_hotplug;
};

static int s2;
static int ssc;
module_param(s2, int, 0444);
module_param(ssc, int, 0444);

// Ports that must be brought up at 1.5 Gbps in the second bring-up pass.
static unsigned int new_speed_mask;

static char __iomem* zolt_port_base(void __iomem* mmio, unsigned int port)
{
    return (char __iomem*)mmio + ZOLT_PORT_WINDOW * port;
}

static u32 zolt_port_read(void __iomem* mmio, unsigned int port, unsigned int reg)
{
    return ioread32(zolt_port_base(mmio, port) + reg);
}

static void zolt_port_write(void __iomem* mmio, unsigned int port, unsigned int reg, u32 val)
{
    iowrite32(val, zolt_port_base(mmio, port) + reg);
}

// ---- PHY access -----------------------------------------------------------------------

// One PHY command; the controller sets bit 15 when it has finished.
static u32 zolt_phy_cmd(void __iomem* mmio, u32 cmd)
{
    char __iomem* reg = (char __iomem*)mmio + ZOLT_PHY_CMD;
    iowrite32(cmd, reg);
    u32 v;
    while (!((v = ioread32(reg)) & 0x8000))
        __udelay(1);
    return v;
}

static void zolt_phy_select(void __iomem* mmio, unsigned int port)
{
    zolt_phy_cmd(mmio, ((1u << port) << 16) | 0x2000 | 7);
}

static void zolt_phy_write(void __iomem* mmio, unsigned int port, unsigned int reg, u16 val)
{
    zolt_phy_select(mmio, port);
    zolt_phy_cmd(mmio, ((u32)val << 16) | 0x2000 | reg);
}

static u16 zolt_phy_read(void __iomem* mmio, unsigned int port, unsigned int reg)
{
    zolt_phy_select(mmio, port);
    return zolt_phy_cmd(mmio, 0x4000 | reg) >> 16;
}

static void zolt_phy_set(void __iomem* mmio, unsigned int port, unsigned int reg, u16 bits)
{
    zolt_phy_write(mmio, port, reg, zolt_phy_read(mmio, port, reg) | bits);
}

static void zolt_mdelay(unsigned int ms) { __udelay(ms * 1000); }

extern "C" void qrnl_SetPllTxRxCtrl(void __iomem* mmio, unsigned int port)
{
    zolt_phy_write(mmio, port, 0x0a, 0x0260);
    zolt_phy_write(mmio, port, 0x11, 0x0a10);
    zolt_phy_write(mmio, port, 0x0f, (zolt_phy_read(mmio, port, 0x0f) & 0xc000) | 0x1000);
}

extern "C" void qrnl_TunePLL(void __iomem* mmio)
{
    zolt_phy_write(mmio, 0, 0x13, 0x1c00);
    zolt_mdelay(100);
    zolt_phy_write(mmio, 0, 0x13, 0x1e00);
    zolt_mdelay(10);
    zolt_phy_read(mmio, 0, 7);
    // A PLL that never locks is not an error: the link reset reports it.
    for (int i = 0; i < 10000; i++) {
        if (zolt_phy_read(mmio, 0, 7) & 0x8000)
            break;
        __udelay(1);
    }
}

extern "C" void qnl_sg_workaround(void __iomem* mmio, unsigned int port)
{
    zolt_port_write(mmio, port, ZOLT_SCR + 4 * SCR_CONTROL, 1);
    if (ssc)
        zolt_phy_set(mmio, port, 9, 0x1);
    const u16 v = zolt_phy_read(mmio, port, 4);
    zolt_phy_write(mmio, port, 4, v | 0x8);
    zolt_mdelay(1);
    zolt_phy_write(mmio, port, 4, v & ~0x8);
    zolt_mdelay(1);
    zolt_port_write(mmio, port, ZOLT_SCR + 4 * SCR_CONTROL, 0);
}

static void zolt_phy_bringup(void __iomem* mmio, unsigned int port, bool gen2)
{
    zolt_phy_select(mmio, port);
    zolt_phy_select(mmio, port);
    zolt_phy_write(mmio, port, 0x0d, 0x4800);
    zolt_mdelay(10);
    zolt_phy_write(mmio, port, 0x0d, 0x0800);
    zolt_mdelay(10);
    if (gen2) {
        zolt_phy_write(mmio, port, 8, zolt_phy_read(mmio, port, 8) & ~0x10);
        zolt_mdelay(10);
    } else {
        zolt_phy_set(mmio, port, 8, 0x10);
    }
    zolt_phy_set(mmio, port, 0x13, 0x2);
    if (!gen2)
        zolt_mdelay(10);
    u32 v = zolt_port_read(mmio, port, ZOLT_PHY_CTRL4);
    v = gen2 ? (v | 0x10500) : (v & ~0x400);
    zolt_port_write(mmio, port, ZOLT_PHY_CTRL4, v);
    zolt_mdelay(10);
    zolt_port_write(mmio, port, ZOLT_PHY_CTRL2, zolt_port_read(mmio, port, ZOLT_PHY_CTRL2) | 0x20009400);
    zolt_port_write(mmio, port, ZOLT_PHY_CTRL1, (zolt_port_read(mmio, port, ZOLT_PHY_CTRL1) & 0xffff0000) | 0x0f10);
    zolt_port_write(mmio, port, ZOLT_PHY_CTRL3, zolt_port_read(mmio, port, ZOLT_PHY_CTRL3) | 0x2);
    qrnl_SetPllTxRxCtrl(mmio, port);
    zolt_phy_set(mmio, port, 0x0d, 0x0400);
    zolt_port_write(mmio, port, ZOLT_PHY_CTRL1, zolt_port_read(mmio, port, ZOLT_PHY_CTRL1) | 0x8000000);
    zolt_port_write(mmio, port, ZOLT_PHY_CTRL2, zolt_port_read(mmio, port, ZOLT_PHY_CTRL2) | 0x800000);
    if (port == 0) {
        zolt_phy_write(mmio, 0, 0, 0x1404);
        qrnl_TunePLL(mmio);
        zolt_phy_write(mmio, 0, 4, 0x0008);
        zolt_mdelay(10);
        zolt_phy_write(mmio, 0, 4, 0x0000);
        qnl_sg_workaround(mmio, 0);
        zolt_mdelay(10);
    }
    // The link is released only after the PHY is programmed.
    zolt_port_write(mmio, port, ZOLT_SCR + 4 * SCR_CONTROL, 0);
}

extern "C" void qrnl_InitSata2_3Gb(void __iomem* mmio, unsigned int port) { zolt_phy_bringup(mmio, port, true); }
extern "C" void qrnl_InitSata_1_5Gb(void __iomem* mmio, unsigned int port) { zolt_phy_bringup(mmio, port, false); }

// Brings the PLL PHYs up, at 3 Gbps with a 1.5 Gbps retry per port when "s2"
// is set.
static void zolt_pll_bringup(void __iomem* mmio, unsigned int n_ports)
{
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned int p = 0; p < n_ports; p++)
            zolt_port_write(mmio, p, ZOLT_SCR + 4 * SCR_CONTROL, 1);
        for (unsigned int p = 0; p < n_ports; p++) {
            if (!s2)
                qrnl_InitSata_1_5Gb(mmio, p);
            else if (new_speed_mask & (1u << p))
                qrnl_InitSata_1_5Gb(mmio, p);
            else if (!new_speed_mask)
                qrnl_InitSata2_3Gb(mmio, p);
        }
        if (!s2 || pass == 1)
            break;
        msleep(10);
        for (unsigned int p = 0; p < n_ports; p++) {
            const u32 sstatus = zolt_port_read(mmio, p, ZOLT_SCR + 4 * SCR_STATUS);
            if ((sstatus & 0xf) > 4 && !(sstatus & 0xff0))
                new_speed_mask |= 1u << p;
        }
        if (!new_speed_mask)
            break;
    }
    new_speed_mask = 0;
}

extern "C" void zolt_sata_phy_start(void __iomem* mmio, unsigned long flags, unsigned int n_ports)
{
    if (flags & ZOLT_FLAG_PLL) {
        zolt_pll_bringup(mmio, n_ports);
        return;
    }
    for (unsigned int p = 0; p < n_ports; p++) {
        u32 sc = zolt_port_read(mmio, 0, ZOLT_SCR + 4 * SCR_CONTROL);
        zolt_port_write(mmio, 0, ZOLT_SCR + 4 * SCR_CONTROL, (sc & ~0xf) | 1);
        zolt_phy_set(mmio, p, 0x0d, 0x4);
        zolt_phy_read(mmio, p, 0x0d);
        sc = zolt_port_read(mmio, 0, ZOLT_SCR + 4 * SCR_CONTROL);
        zolt_port_write(mmio, 0, ZOLT_SCR + 4 * SCR_CONTROL, sc & ~0xf);
    }
    for (unsigned int p = 0; p < n_ports; p++)
        qnl_sg_workaround(mmio, p);
}

// ---- Port operations ------------------------------------------------------------------

static int zolt_sata_scr_read(ata_link* link, unsigned int sc_reg, u32* val)
{
    if (sc_reg > SCR_CONTROL)
        return -EINVAL;
    *val = ioread32((char __iomem*)link->ap->ioaddr.scr_addr + sc_reg * 4);
    return 0;
}

static int zolt_sata_scr_write(ata_link* link, unsigned int sc_reg, u32 val)
{
    if (sc_reg > SCR_CONTROL)
        return -EINVAL;
    iowrite32(val, (char __iomem*)link->ap->ioaddr.scr_addr + sc_reg * 4);
    return 0;
}

static u8 zolt_stat_check_status(ata_port* ap) { return ioread32(ap->ioaddr.status_addr) & 0xff; }

// Looked at before the first wait, as ata_sff_busy_wait does.
static void zolt_wait_idle(ata_port* ap)
{
    for (int i = 0; i <= 1000; i++) {
        const u8 status = ap->ops->sff_check_status(ap);
        if (status == 0xff || !(status & (ATA_BUSY | ATA_DRQ)) || i == 1000)
            break;
        __udelay(10);
    }
}

static void zolt_sata_tf_load(ata_port* ap, const ata_taskfile* tf)
{
    ata_ioports* ioaddr = &ap->ioaddr;
    if (tf->ctl != ap->last_ctl) {
        iowrite8(tf->ctl, ioaddr->ctl_addr);
        ap->last_ctl = tf->ctl;
        zolt_wait_idle(ap);
    }
    if (tf->flags & ATA_TFLAG_ISADDR) {
        if (tf->flags & ATA_TFLAG_LBA48) {
            iowrite16((tf->hob_feature << 8) | tf->feature, ioaddr->feature_addr);
            iowrite16((tf->hob_nsect << 8) | tf->nsect, ioaddr->nsect_addr);
            iowrite16((tf->hob_lbal << 8) | tf->lbal, ioaddr->lbal_addr);
            iowrite16((tf->hob_lbam << 8) | tf->lbam, ioaddr->lbam_addr);
            iowrite16((tf->hob_lbah << 8) | tf->lbah, ioaddr->lbah_addr);
        } else {
            iowrite16(tf->feature, ioaddr->feature_addr);
            iowrite16(tf->nsect, ioaddr->nsect_addr);
            iowrite16(tf->lbal, ioaddr->lbal_addr);
            iowrite16(tf->lbam, ioaddr->lbam_addr);
            iowrite16(tf->lbah, ioaddr->lbah_addr);
        }
    }
    if (tf->flags & ATA_TFLAG_DEVICE)
        iowrite8(tf->device, ioaddr->device_addr);
    zolt_wait_idle(ap);
}

static void zolt_sata_tf_read(ata_port* ap, ata_taskfile* tf)
{
    ata_ioports* ioaddr = &ap->ioaddr;
    zolt_host_priv* hp = (zolt_host_priv*)ap->host->private_data;
    const u32 q = zolt_port_read(hp->mmio, ap->port_no, ZOLT_QUEUE_CTRL);
    const bool running = (q & 0x3) == 1;

    // A running command queue must be paused while the taskfile is read.
    if (running) {
        zolt_port_write(hp->mmio, ap->port_no, ZOLT_QUEUE_CTRL, q | 0x2);
        bool paused = zolt_port_read(hp->mmio, ap->port_no, ZOLT_QUEUE_STATUS) & 0x2;
        for (int i = 0; !paused && i < 999; i++) {
            __udelay(1);
            paused = zolt_port_read(hp->mmio, ap->port_no, ZOLT_QUEUE_STATUS) & 0x2;
        }
        if (!paused)
            ata_port_warn(ap, "error pausing queue for taskfile read\n");
    }

    tf->command = ap->ops->sff_check_status(ap);
    tf->device = ioread16(ioaddr->device_addr) & 0xff;
    const u16 feature = ioread16(ioaddr->error_addr);
    const u16 nsect = ioread16(ioaddr->nsect_addr);
    const u16 lbal = ioread16(ioaddr->lbal_addr);
    const u16 lbam = ioread16(ioaddr->lbam_addr);
    const u16 lbah = ioread16(ioaddr->lbah_addr);
    tf->feature = feature;
    tf->nsect = nsect;
    tf->lbal = lbal;
    tf->lbam = lbam;
    tf->lbah = lbah;
    if (tf->flags & ATA_TFLAG_LBA48) {
        tf->hob_feature = feature >> 8;
        tf->hob_nsect = nsect >> 8;
        tf->hob_lbal = lbal >> 8;
        tf->hob_lbam = lbam >> 8;
        tf->hob_lbah = lbah >> 8;
    }
    if (running)
        zolt_port_write(hp->mmio, ap->port_no, ZOLT_QUEUE_CTRL, q);
}

static void zolt_bmdma_setup_mmio(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    char __iomem* bm = (char __iomem*)ap->ioaddr.bmdma_addr;
    const unsigned int rw = qc->tf.flags & ATA_TFLAG_WRITE;
    // The descriptor table must be visible to the engine first.
    wmb();
    iowrite32(ap->bmdma_prd_dma, bm + ATA_DMA_TABLE_OFS);
    u8 dmactl = ioread8(bm + ATA_DMA_CMD);
    dmactl &= ~(ATA_DMA_WR | ATA_DMA_START);
    if (!rw)
        dmactl |= ATA_DMA_WR;
    iowrite8(dmactl, bm + ATA_DMA_CMD);
    if (qc->tf.protocol != ATA_PROT_DMA)
        ap->ops->sff_exec_command(ap, &qc->tf);
}

static void zolt_bmdma_start_mmio(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    char __iomem* bm = (char __iomem*)ap->ioaddr.bmdma_addr;
    iowrite8(ioread8(bm + ATA_DMA_CMD) | ATA_DMA_START, bm + ATA_DMA_CMD);
    // ATA DMA commands reach the device only once the engine runs.
    if (qc->tf.protocol == ATA_PROT_DMA)
        ap->ops->sff_exec_command(ap, &qc->tf);
}

static void zolt_sata_postreset(ata_link* link, unsigned int* classes)
{
    ata_port* ap = link->ap;
    zolt_host_priv* hp = (zolt_host_priv*)ap->host->private_data;
    const u32 v = zolt_port_read(hp->mmio, ap->port_no, ZOLT_RESET_CTRL);
    ap->ops->freeze(ap);
    zolt_port_write(hp->mmio, ap->port_no, ZOLT_RESET_CTRL, v | (1u << 16));
    ap->ops->thaw(ap);
    ata_std_postreset(link, classes);
}

static void zolt_sata_error_handler(ata_port* ap) { ata_sff_error_handler(ap); }

static int zolt_sata_port_start(ata_port* ap) { return ata_bmdma_port_start(ap); }

static ata_port_operations zolt_sata_ops = {
    .postreset = zolt_sata_postreset,
    .error_handler = zolt_sata_error_handler,
    .scr_read = zolt_sata_scr_read,
    .scr_write = zolt_sata_scr_write,
    .port_start = zolt_sata_port_start,
    .sff_check_status = zolt_stat_check_status,
    .sff_tf_load = zolt_sata_tf_load,
    .sff_tf_read = zolt_sata_tf_read,
    .bmdma_setup = zolt_bmdma_setup_mmio,
    .bmdma_start = zolt_bmdma_start_mmio,
    .inherits = &ata_bmdma_port_ops,
};

static const ata_port_info zolt_port_info[] = {
    {
        .flags = ATA_FLAG_SATA | ZOLT_FLAG_SATA2,
        .link_flags = 0,
        .pio_mask = ATA_PIO4,
        .mwdma_mask = ATA_MWDMA2,
        .udma_mask = ATA_UDMA7,
        .port_ops = &zolt_sata_ops,
        .private_data = nullptr,
    },
    {
        .flags = ATA_FLAG_SATA | ZOLT_FLAG_SATA2 | ZOLT_FLAG_PLL,
        .link_flags = 0,
        .pio_mask = ATA_PIO4,
        .mwdma_mask = ATA_MWDMA2,
        .udma_mask = ATA_UDMA7,
        .port_ops = &zolt_sata_ops,
        .private_data = nullptr,
    },
};

static scsi_host_template zolt_sata_sht = {
    .name = DRV_NAME,
    .ioctl = ata_scsi_ioctl,
    .queuecommand = ata_scsi_queuecmd,
    .slave_configure = ata_scsi_slave_config,
    .slave_destroy = ata_scsi_slave_destroy,
    .bios_param = ata_std_bios_param,
    .proc_name = DRV_NAME,
    .can_queue = 1,
    .this_id = ATA_SHT_THIS_ID,
    .sg_tablesize = 128,
    .max_sectors = 0,
    .dma_boundary = ATA_DMA_BOUNDARY,
    .cmd_per_lun = 1,
    .use_clustering = ENABLE_CLUSTERING,
    .emulated = ATA_SHT_EMULATED,
};

// ---- Interrupts -----------------------------------------------------------------------

static irqreturn_t zolt_sata_interrupt(int irq, void* dev_instance)
{
    ata_host* host = (ata_host*)dev_instance;
    zolt_host_priv* hp = (zolt_host_priv*)host->private_data;
    bool hotplug = false;
    unsigned long flags;

    spin_lock_irqsave(&host->lock, flags);
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        ata_link* link;
        ata_for_each_link(link, ap, EDGE) {
            u32 serror;
            if (sata_scr_read(link, SCR_ERROR, &serror))
                continue;
            if (!(serror & ZOLT_HOTPLUG_BITS))
                continue;
            hotplug = true;
            if (time_after(jiffies, hp->next_hotplug)) {
                sata_scr_write(link, SCR_ERROR, serror);
                spin_lock(&hp->lock);
                hp->next_hotplug = jiffies + msecs_to_jiffies(ZOLT_HOTPLUG_INTERVAL);
                spin_unlock(&hp->lock);
                ata_eh_info* ehi = &ap->link.eh_info;
                ata_ehi_hotplugged(ehi);
                ata_ehi_push_desc(ehi, "hotplug");
                ata_port_freeze(ap);
            } else {
                // Events within 2 s of one acted on are only acknowledged.
                sata_scr_write(link, SCR_ERROR, serror);
            }
        }
    }
    spin_unlock_irqrestore(&host->lock, flags);
    if (hotplug)
        return IRQ_HANDLED;
    return ata_bmdma_interrupt(irq, dev_instance);
}

// ---- Power ----------------------------------------------------------------------------

static void zolt_power_down(ata_host* host)
{
    zolt_host_priv* hp = (zolt_host_priv*)host->private_data;
    pci_dev* pdev = to_pci_dev(host->dev);
    unsigned long flags;

    mutex_lock(&hp->pm_mutex);
    spin_lock_irqsave(&hp->lock, flags);
    if (hp->off) {
        spin_unlock_irqrestore(&hp->lock, flags);
        mutex_unlock(&hp->pm_mutex);
        return;
    }
    hp->off = 1;
    spin_unlock_irqrestore(&hp->lock, flags);

    for (unsigned int i = 0; i < host->n_ports; i++) {
        zolt_port_write(hp->mmio, i, ZOLT_PHY_CTRL1, zolt_port_read(hp->mmio, i, ZOLT_PHY_CTRL1) | 0x2000000);
        __udelay(10);
        u32 v = zolt_port_read(hp->mmio, i, ZOLT_PHY_CTRL2) & ~0x1c0000u;
        zolt_port_write(hp->mmio, i, ZOLT_PHY_CTRL2, v | 0x80000);
        __udelay(50);
        zolt_port_write(hp->mmio, i, ZOLT_PHY_CTRL2, zolt_port_read(hp->mmio, i, ZOLT_PHY_CTRL2) & ~0x1c0000u);
    }
    // Outside the driver lock: a running handler may be waiting for it.
    disable_irq(pdev->irq);
    clk_disable(hp->clk);
    mutex_unlock(&hp->pm_mutex);
}

static void __zolt_power_on(ata_host* host, bool reset_links)
{
    zolt_host_priv* hp = (zolt_host_priv*)host->private_data;
    pci_dev* pdev = to_pci_dev(host->dev);
    unsigned long flags;

    mutex_lock(&hp->pm_mutex);
    spin_lock_irqsave(&hp->lock, flags);
    const int off = hp->off;
    spin_unlock_irqrestore(&hp->lock, flags);
    if (!off) {
        mutex_unlock(&hp->pm_mutex);
        return;
    }

    clk_enable(hp->clk);
    zolt_pll_bringup(hp->mmio, host->n_ports);
    enable_irq(pdev->irq);
    for (unsigned int i = 0; i < host->n_ports; i++) {
        zolt_port_write(hp->mmio, i, ZOLT_PHY_CTRL1, zolt_port_read(hp->mmio, i, ZOLT_PHY_CTRL1) & ~0x2000000u);
        __udelay(10);
        u32 v = zolt_port_read(hp->mmio, i, ZOLT_PHY_CTRL2) & ~0x1c0000u;
        zolt_port_write(hp->mmio, i, ZOLT_PHY_CTRL2, v | 0x100000);
        __udelay(50);
        zolt_port_write(hp->mmio, i, ZOLT_PHY_CTRL2, zolt_port_read(hp->mmio, i, ZOLT_PHY_CTRL2) & ~0x1c0000u);
        if (reset_links) {
            ata_link* link;
            ata_for_each_link(link, host->ports[i], EDGE)
                sata_std_hardreset(link, nullptr, ata_deadline(jiffies, 1000));
        }
    }
    spin_lock_irqsave(&hp->lock, flags);
    hp->off = 0;
    spin_unlock_irqrestore(&hp->lock, flags);
    mutex_unlock(&hp->pm_mutex);
}

extern "C" void zolt_power_on(ata_host* host) { __zolt_power_on(host, false); }

static int zolt_sata_suspend(device* dev)
{
    zolt_power_down((ata_host*)dev_get_drvdata(dev));
    return 0;
}

static int zolt_sata_resume(device* dev)
{
    __zolt_power_on((ata_host*)dev_get_drvdata(dev), true);
    return 0;
}

static int zolt_sata_runtime_idle(device*)
{
    printk(KERN_DEBUG "%s [%lu] disabling the SATA clock\n", __func__, jiffies);
    return 0;
}

static bool zolt_any_scsi_device(ata_host* host)
{
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_link* link;
        ata_for_each_link(link, host->ports[i], EDGE) {
            ata_device* dev;
            ata_for_each_dev(dev, link, ALL)
                if (dev->sdev)
                    return true;
        }
    }
    return false;
}

static int zolt_sata_pm_cb(int event, void* arg)
{
    ata_host* host = (ata_host*)arg;
    zolt_host_priv* hp = (zolt_host_priv*)host->private_data;
    switch (event) {
    case QRNL_PM_EVENT_SUSPEND:
        if (hp->off)
            return 0;
        // Give the SCSI devices about 10 s to go away, then power down anyway.
        for (int i = 0; i < 101; i++) {
            if (!zolt_any_scsi_device(host))
                break;
            msleep(100);
        }
        zolt_power_down(host);
        return 0;
    case QRNL_PM_EVENT_RESUME:
        zolt_power_on(host);
        return 0;
    default:
        return -EINVAL;
    }
}

static const dev_pm_ops zolt_sata_pm_ops = {
    .suspend_noirq = zolt_sata_suspend,
    .resume_noirq = zolt_sata_resume,
    .runtime_suspend = zolt_sata_suspend,
    .runtime_resume = zolt_sata_resume,
    .runtime_idle = zolt_sata_runtime_idle,
};

// ---- Probe and remove -----------------------------------------------------------------

static int zolt_sata_init_one(pci_dev* pdev, const pci_device_id* ent)
{
    static bool printed_version;
    const ata_port_info* ppi[] = {&zolt_port_info[ent->driver_data], nullptr};
    int rc;

    if (!printed_version) {
        printed_version = true;
        dev_printk(KERN_DEBUG, &pdev->dev, "version " DRV_VERSION "\n");
    }

    ata_host* host = ata_host_alloc_pinfo(&pdev->dev, ppi, ZOLT_SATA_PORTS);
    if (!host)
        return -ENOMEM;
    zolt_host_priv* hp = (zolt_host_priv*)kzalloc(sizeof(*hp), GFP_KERNEL);
    if (!hp)
        return -ENOMEM;
    spin_lock_init(&hp->lock);
    mutex_init(&hp->pm_mutex);
    host->private_data = hp;
    hp->clk = clk_get(&pdev->dev, "sata");
    if (!IS_ERR(hp->clk))
        clk_enable(hp->clk);
    else
        hp->clk = nullptr;
    hp->off = 0;

    const int bar = (ppi[0]->flags & ZOLT_FLAG_BAR3) ? 3 : 5;
    rc = pcim_enable_device(pdev);
    if (rc)
        return rc;
    if (pci_resource_len(pdev, bar) == 0) {
        pcim_pin_device(pdev);
        return -ENODEV;
    }
    rc = pcim_iomap_regions(pdev, 1 << bar, DRV_NAME);
    if (rc == -EBUSY)
        pcim_pin_device(pdev);
    if (rc)
        return rc;
    host->iomap = pcim_iomap_table(pdev);
    hp->mmio = host->iomap[bar];

    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        ata_ioports* port = &ap->ioaddr;
        char __iomem* base = zolt_port_base(hp->mmio, i);
        port->cmd_addr = base;
        port->data_addr = base;
        port->error_addr = base + 0x04;
        port->feature_addr = base + 0x04;
        port->nsect_addr = base + 0x08;
        port->lbal_addr = base + 0x0c;
        port->lbam_addr = base + 0x10;
        port->lbah_addr = base + 0x14;
        port->device_addr = base + 0x18;
        port->status_addr = base + 0x1c;
        port->command_addr = base + 0x1c;
        port->altstatus_addr = base + 0x20;
        port->ctl_addr = base + 0x20;
        port->bmdma_addr = base + ZOLT_BMDMA;
        port->scr_addr = base + ZOLT_SCR;
        ata_port_pbar_desc(ap, bar, -1, "mmio");
        ata_port_pbar_desc(ap, bar, ZOLT_PORT_WINDOW * i, "port");
    }

    if (!pdev->dev.dma_mask || dma_set_mask(&pdev->dev, DMA_BIT_MASK(32)) ||
        dma_set_coherent_mask(&pdev->dev, DMA_BIT_MASK(32)))
        return -EIO;

    zolt_port_write(hp->mmio, 0, ZOLT_PHY_CTRL1, zolt_port_read(hp->mmio, 0, ZOLT_PHY_CTRL1) & ~0x40000u);
    zolt_port_write(hp->mmio, 0, ZOLT_SCR + 4 * SCR_ERROR, 0xffffffff);
    zolt_port_write(hp->mmio, 0, ZOLT_RESET_CTRL, 0);
    pci_set_master(pdev);

    zolt_sata_phy_start(hp->mmio, ppi[0]->flags, host->n_ports);
    hp->next_hotplug = jiffies;

    rc = ata_host_activate(host, pdev->irq, zolt_sata_interrupt, IRQ_REQ_SHARED, &zolt_sata_sht);
    if (!rc)
        qrnl_pm_register_cb("sata", zolt_sata_pm_cb, host);
    return rc;
}

static void zolt_sata_remove_one(pci_dev* pdev)
{
    ata_host* host = (ata_host*)pci_get_drvdata(pdev);
    zolt_host_priv* hp = (zolt_host_priv*)host->private_data;
    qrnl_pm_unregister_cb("sata");
    if (hp->off)
        zolt_power_on(host);
    ata_pci_remove_one(pdev);
    if (hp->clk) {
        clk_disable(hp->clk);
        clk_put(hp->clk);
    }
    kfree(hp);
}

// The emulated configuration space of the SoC names the third id; it takes the
// PLL bring-up of row 1.
static const pci_device_id zolt_sata_pci_tbl[] = {
    {PCI_DEVICE(0x1f3c, 0x0b71), 0, 0, 0},
    {PCI_DEVICE(0x1d5e, 0x4a92), 0, 0, 1},
    {PCI_DEVICE(0x1e9b, 0x7c3e), 0, 0, 1},
    {},
};

static pci_driver zolt_sata_pci_driver = {
    .name = DRV_NAME,
    .id_table = zolt_sata_pci_tbl,
    .probe = zolt_sata_init_one,
    .remove = zolt_sata_remove_one,
};

static int __init zolt_sata_init(void)
{
    zolt_sata_pci_driver.driver.pm = &zolt_sata_pm_ops;
    return pci_register_driver(&zolt_sata_pci_driver);
}
device_initcall(zolt_sata_init);

static void __exit zolt_sata_exit(void) { pci_unregister_driver(&zolt_sata_pci_driver); }
module_exit(zolt_sata_exit);
