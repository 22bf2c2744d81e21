// The bound SoC SATA controller powered down and up: system and run-time
// sleep through the driver's power-management table, the platform power
// callback, and the PHY start of controllers without a PLL. Booted with a
// disk on each port and spread-spectrum clocking on.
#include <asm/io.h>
#include <asm/qrnlstb_pm.h>
#include <drelm/async.h>
#include <drelm/clk.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/libata.h>
#include <drelm/pci.h>
#include <drelm/printk.h>
#include <drelm/timer.h>
#include "../../../drivers/ata/sata_qrnlstb.h"

namespace {

constexpr unsigned int kPhyCmd = 0x8c;

struct [[nodiscard]] controller {
    pci_dev* pdev = nullptr;
    ata_host* host = nullptr;
    char __iomem* mmio = nullptr;
    clk* sata_clk = nullptr;

    bool find()
    {
        async_synchronize_full();
        pdev = pci_get_device(0x1e9b, 0x7c3e, nullptr);
        if (!pdev)
            return false;
        host = (ata_host*)pci_get_drvdata(pdev);
        if (!host)
            return false;
        for (unsigned int i = 0; i < host->n_ports; i++)
            ata_port_wait_eh(host->ports[i]);
        mmio = (char __iomem*)host->iomap[5];
        sata_clk = clk_get(nullptr, "sata");
        return !IS_ERR(sata_clk);
    }
    ~controller()
    {
        if (pdev)
            pci_dev_put(pdev);
    }
    const dev_pm_ops* pm() const { return pdev->dev.driver->pm; }
    u32 scr(unsigned int port, int reg)
    {
        u32 v = 0xdeadbeef;
        sata_scr_read(&host->ports[port]->link, reg, &v);
        return v;
    }
    // Waits up to 200 ms for both links to come up; the SStatus of port p.
    u32 link_up(unsigned int port)
    {
        for (int i = 0; i < 20 && (scr(port, SCR_STATUS) & 0xf) != 3; i++)
            msleep(10);
        return scr(port, SCR_STATUS);
    }
    // PHY registers read and written the way the controller wants it, with
    // a bound on the completion poll so a broken PHY fails the test.
    u32 phy_cmd(u32 cmd)
    {
        iowrite32(cmd, mmio + kPhyCmd);
        for (int i = 0; i < 100000; i++) {
            const u32 v = ioread32(mmio + kPhyCmd);
            if (v & 0x8000)
                return v;
        }
        return 0xffffffff;
    }
    u16 phy_read(unsigned int port, unsigned int reg)
    {
        phy_cmd(((1u << port) << 16) | 0x2007);
        return phy_cmd(0x4000 | reg) >> 16;
    }
    void phy_write(unsigned int port, unsigned int reg, u16 v)
    {
        phy_cmd(((1u << port) << 16) | 0x2007);
        phy_cmd(((u32)v << 16) | 0x2000 | reg);
    }
};

}  // namespace

// Sleep takes the clock away and the links down; waking brings the PHYs up
// again and hard-resets every link. A second call of either changes nothing.
KTEST_STAGE(KTEST_LATE, sata_pm, suspend_and_resume)
{
    controller c;
    KASSERT_TRUE(c.find());
    static const struct {
        const char* what;
        int (*dev_pm_ops::*suspend)(device*);
        int (*dev_pm_ops::*resume)(device*);
    } pairs[] = {
        {"system sleep", &dev_pm_ops::suspend_noirq, &dev_pm_ops::resume_noirq},
        {"run-time", &dev_pm_ops::runtime_suspend, &dev_pm_ops::runtime_resume},
    };
    for (const auto& p : pairs) {
        printk(KERN_INFO "sata_pm: %s\n", p.what);
        KEXPECT_EQ(c.link_up(0), 0x113u);
        KEXPECT_EQ(c.sata_clk->refcnt, 1);
        for (int k = 0; k < 2; k++) {
            KEXPECT_EQ((c.pm()->*p.suspend)(&c.pdev->dev), 0);
            KEXPECT_EQ(c.sata_clk->refcnt, 0);
        }
        // A powered-down PHY shows no link.
        KEXPECT_EQ(c.scr(0, SCR_STATUS) & 0xf, 4u);
        KEXPECT_EQ(c.scr(1, SCR_STATUS) & 0xf, 4u);
        for (int k = 0; k < 2; k++) {
            KEXPECT_EQ((c.pm()->*p.resume)(&c.pdev->dev), 0);
            KEXPECT_EQ(c.sata_clk->refcnt, 1);
        }
        // The hard reset leaves SControl with the link resumed; the PHY
        // bring-up alone would have left 0 there.
        for (unsigned int port = 0; port < 2; port++) {
            KEXPECT_EQ(c.link_up(port), 0x113u);
            KEXPECT_EQ(c.scr(port, SCR_CONTROL), 0x300u);
        }
    }
    KEXPECT_EQ(c.pm()->runtime_idle(&c.pdev->dev), 0);
}

// The platform switch powers down only after giving attached disks about
// 10 s to go, and powers up without resetting the links.
KTEST_STAGE(KTEST_LATE, sata_pm, power_callback)
{
    controller c;
    KASSERT_TRUE(c.find());
    KASSERT_TRUE(c.sata_clk->cb != nullptr);
    KASSERT_TRUE(c.host->ports[0]->link.device[0].sdev != nullptr);
    const unsigned long start = jiffies;
    KEXPECT_EQ(c.sata_clk->cb(QRNL_PM_EVENT_SUSPEND, c.sata_clk->cb_arg), 0);
    const unsigned long waited = jiffies_to_msecs(jiffies - start);
    KEXPECT_GE(waited, 10000ul);
    KEXPECT_LT(waited, 11000ul);
    KEXPECT_EQ(c.sata_clk->refcnt, 0);
    KEXPECT_EQ(c.scr(0, SCR_STATUS) & 0xf, 4u);
    // Already off: no wait.
    const unsigned long again = jiffies;
    KEXPECT_EQ(c.sata_clk->cb(QRNL_PM_EVENT_SUSPEND, c.sata_clk->cb_arg), 0);
    KEXPECT_LT(jiffies_to_msecs(jiffies - again), 100u);
    KEXPECT_EQ(c.sata_clk->cb(QRNL_PM_EVENT_RESUME, c.sata_clk->cb_arg), 0);
    KEXPECT_EQ(c.sata_clk->refcnt, 1);
    for (unsigned int port = 0; port < 2; port++) {
        KEXPECT_EQ(c.link_up(port), 0x113u);
        KEXPECT_EQ(c.scr(port, SCR_CONTROL), 0u);
    }
    for (int event : {0, 1, 3, 17})
        KEXPECT_EQ(c.sata_clk->cb(event, c.sata_clk->cb_arg), -EINVAL);
}

// Controllers without a PLL only nudge each PHY and run the signal
// workaround; both links must come back afterwards.
KTEST_STAGE(KTEST_LATE, sata_pm, phy_start_without_pll)
{
    controller c;
    KASSERT_TRUE(c.find());
    for (unsigned int port = 0; port < 2; port++) {
        c.phy_write(port, 0x0d, c.phy_read(port, 0x0d) & ~0x4);
        c.phy_write(port, 9, 0);
        c.phy_write(port, 4, 0x0008);
    }
    zolt_sata_phy_start(c.mmio, 0, 2);
    for (unsigned int port = 0; port < 2; port++) {
        KEXPECT_EQ(c.phy_read(port, 0x0d) & 0x4, 0x4);
        KEXPECT_EQ(c.phy_read(port, 9) & 0x1, 0x1);
        KEXPECT_EQ(c.phy_read(port, 4) & 0x8, 0);
        KEXPECT_EQ(c.scr(port, SCR_CONTROL), 0u);
        KEXPECT_EQ(c.link_up(port), 0x113u);
    }
}
