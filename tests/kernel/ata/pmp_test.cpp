// Port multipliers on the test host of pmp_host.h: attach with fan-out
// disks that read and write, the chip quirks, multipliers that answer
// garbage, a fan-out link that keeps failing, a multiplier replaced by
// another model, and command switching between fan-out links.
#include "../klog.h"
#include "pmp_host.h"

#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>

using namespace pmptest;

namespace {

constexpr u16 kVendor = 0x1e9b, kDevice = 0x7c3f;

void schedule_eh(ata_port* ap)
{
    unsigned long flags;
    spin_lock_irqsave(ap->lock, flags);
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    ata_port_wait_eh(ap);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ata_pmp, fanout_disks_attach_read_and_write)
{
    host* h = make_host();
    KASSERT_TRUE(h);
    h->pmp.make(kVendor, kDevice, 3);
    h->pmp.add_disk(0);
    h->pmp.add_disk(2);
    const u64 mark = klog_mark();
    KASSERT_TRUE(h->start("kt-pmp-disks"));

    KEXPECT_EQ(h->ap->nr_pmp_links, 3);
    KEXPECT_EQ(h->ap->link.pmp, (int)SATA_PMP_CTRL_PORT);
    KEXPECT_EQ(h->ap->link.device->class_, (unsigned)ATA_DEV_PMP);
    KEXPECT_EQ(h->link(0)->device->class_, (unsigned)ATA_DEV_ATA);
    KEXPECT_FALSE(ata_dev_enabled(h->link(1)->device));
    KEXPECT_EQ(h->link(2)->device->class_, (unsigned)ATA_DEV_ATA);
    KEXPECT_EQ(h->pmp.gscr[33], 0x10000u);  // PHY-ready changes reported
    KEXPECT_TRUE(klog_has(mark, "Port Multiplier 1.2, 0x1e9b:0x7c3f r1, 3 ports, feat 0x0/0x0"));
    KEXPECT_TRUE(klog_has(mark, "Asynchronous notification not supported, hotplug won't work on fan-out ports. "
                                "Use warm-plug instead."));
    KEXPECT_EQ(h->link(0)->flags & ATA_LFLAG_NO_LPM, 0u);

    // The disk behind port 2 reads and writes through the SCSI disk layer;
    // the one behind port 0 is not touched.
    ata_device* d2 = h->link(2)->device;
    KASSERT_TRUE(d2->sdev && h->link(0)->device->sdev);
    u8* buf = (u8*)kmalloc(2048, GFP_KERNEL);
    KASSERT_TRUE(buf);
    for (int i = 0; i < 1024; i++)
        buf[i] = (u8)(i * 7 + 3);
    KEXPECT_EQ(disk_rw(d2, true, 5, buf, 2), 0);
    KEXPECT_MEMEQ(h->pmp.disks[2].data + 5 * 512, buf, 1024);
    int nonzero = 0;
    for (unsigned int i = 0; i < kDiskSectors * 512; i++)
        nonzero += h->pmp.disks[0].data[i] != 0;
    KEXPECT_EQ(nonzero, 0);
    memset(buf + 1024, 0, 1024);
    KEXPECT_EQ(disk_rw(d2, false, 5, buf + 1024, 2), 0);
    KEXPECT_MEMEQ(buf + 1024, buf, 1024);
    // Beyond the end of the disk: an error, not data.
    KEXPECT_NE(disk_rw(d2, false, kDiskSectors - 1, buf, 2), 0);
    kfree(buf);

    // The host goes away with its multiplier and disks.
    ata_host_detach(h->ah);
    KEXPECT_FALSE(ata_dev_enabled(h->link(0)->device));
    KEXPECT_FALSE(ata_dev_enabled(h->link(2)->device));
    KEXPECT_TRUE(h->link(2)->device->sdev == nullptr);
    platform_device_unregister(h->pdev);
}

// Each chip's fan-out links get its flags; every quirk but the last-port
// one also keeps link power management off.
KTEST_STAGE(KTEST_LATE, ata_pmp, chip_quirks)
{
    constexpr unsigned int ATA = ATA_LFLAG_ASSUME_ATA, SEMB = ATA_LFLAG_ASSUME_SEMB, NOSRST = ATA_LFLAG_NO_SRST;
    constexpr unsigned int NOLPM = ATA_LFLAG_NO_LPM, NORETRY = ATA_LFLAG_NO_RETRY;
    constexpr unsigned int kMask = ATA | SEMB | NOSRST | NOLPM | NORETRY;
    struct quirk_case {
        u16 vendor, device;
        int ports;
        unsigned int first, rest;  // flags of links below `split`, and from it on
        int split;
    };
    constexpr quirk_case cases[] = {
        {0x1095, 0x3726, 6, ATA | NOLPM, NOSRST | SEMB | NOLPM, 5},
        {0x1095, 0x4723, 3, ATA | NOLPM, NOSRST | ATA | NOLPM, 2},
        {0x1095, 0x4726, 7, NOSRST | ATA | NOLPM, NOSRST | SEMB | NOLPM, 6},
        {0x1095, 0x5744, 2, 0, NORETRY, 1},
        {0x197b, 0x2352, 4, NOSRST | ATA | NOLPM, NOSRST | ATA | NOLPM, 4},
        {kVendor, kDevice, 2, 0, 0, 2},
    };
    for (const quirk_case& c : cases) {
        host* h = make_host();
        KASSERT_TRUE(h);
        h->pmp.make(c.vendor, c.device, c.ports);
        h->pmp.gscr[129] = 0x3;
        for (int i = 0; i < c.ports; i++)
            h->pmp.add_disk(i, false);
        KASSERT_TRUE(h->start("kt-pmp-quirk"));
        KEXPECT_EQ(h->ap->nr_pmp_links, c.ports);
        for (int i = 0; i < c.ports; i++) {
            if (!KEXPECT_EQ(h->link(i)->flags & kMask, i < c.split ? c.first : c.rest))
                printk(KERN_ERR "... link %d of %04x:%04x\n", i, c.vendor, c.device);
        }
        // The early R_OK bit of the one chip that has it is cleared.
        KEXPECT_EQ(h->pmp.gscr[129], c.device == 0x3726 ? 0x2u : 0x3u);
        ata_host_detach(h->ah);
        platform_device_unregister(h->pdev);
    }
}

// A multiplier that reports no ports, or whose registers cannot be read,
// is refused with its reason; the host link keeps its number.
KTEST_STAGE(KTEST_LATE, ata_pmp, garbage_multipliers)
{
    {
        host* h = make_host();
        KASSERT_TRUE(h);
        h->pmp.make(kVendor, kDevice, 0);
        const u64 mark = klog_mark();
        KASSERT_TRUE(h->start("kt-pmp-noports"));
        KEXPECT_TRUE(klog_has(mark, "failed to configure Port Multiplier (invalid nr_ports, Emask=0x0)"));
        KEXPECT_EQ(h->ap->nr_pmp_links, 0);
        KEXPECT_EQ(h->ap->link.pmp, 0);
        KEXPECT_FALSE(ata_dev_enabled(h->ap->link.device));
    }
    {
        host* h = make_host();
        KASSERT_TRUE(h);
        h->pmp.make(kVendor, kDevice, 2);
        h->pmp.add_disk(0, false);
        h->pmp.fail_reads = true;
        const u64 mark = klog_mark();
        KASSERT_TRUE(h->start("kt-pmp-noread"));
        KEXPECT_TRUE(klog_has(mark, "failed to read PMP GSCR[0] (Emask=0x1)"));
        KEXPECT_EQ(h->ap->nr_pmp_links, 0);
        KEXPECT_EQ(h->ap->link.pmp, 0);
        KEXPECT_FALSE(ata_dev_enabled(h->ap->link.device));
    }
}

// A fan-out link whose PHY-change bit never clears is probed again twice,
// then disabled; the other link keeps its disk.
KTEST_STAGE(KTEST_LATE, ata_pmp, failing_link_disabled)
{
    host* h = make_host();
    KASSERT_TRUE(h);
    h->pmp.make(kVendor, kDevice, 2);
    h->pmp.add_disk(0, false);
    h->pmp.add_disk(1, false);
    h->pmp.sticky_error = 1u << 1;
    const u64 mark = klog_mark();
    KASSERT_TRUE(h->start("kt-pmp-flaky"));
    KEXPECT_EQ(klog_count(mark, "PMP SError.N set for some ports, repeating recovery"), 2);
    KEXPECT_EQ(klog_count(mark, "failed to recover link after 3 tries, disabling"), 1);
    KEXPECT_TRUE(klog_has(mark, "PHY status changed but maxed out on retries, giving up"));
    KEXPECT_TRUE(klog_has(mark, "Manually issue scan to resume this link"));
    KEXPECT_TRUE(h->link(1)->flags & ATA_LFLAG_DISABLED);
    KEXPECT_FALSE(ata_dev_enabled(h->link(1)->device));
    KEXPECT_EQ(h->link(0)->device->class_, (unsigned)ATA_DEV_ATA);
}

// With asynchronous notification, a disk plugged into a fan-out port is
// found and one pulled out is let go, each by the PHY change it causes.
KTEST_STAGE(KTEST_LATE, ata_pmp, hotplug_on_fanout_ports)
{
    host* h = make_host();
    KASSERT_TRUE(h);
    h->pmp.make(kVendor, kDevice, 2);
    h->pmp.gscr[64] = 1 << 3;  // notification of PHY events
    h->pmp.add_disk(0, false);
    const u64 mark = klog_mark();
    KASSERT_TRUE(h->start("kt-pmp-hotplug", ATA_FLAG_AN));
    KEXPECT_TRUE(h->ap->link.device->flags & ATA_DFLAG_AN);
    KEXPECT_FALSE(klog_has(mark, "Asynchronous notification not supported"));
    KEXPECT_EQ(h->pmp.gscr[96], 1u << 3);  // back on after recovery
    KEXPECT_FALSE(ata_dev_enabled(h->link(1)->device));

    h->pmp.add_disk(1, false);
    const u64 mark2 = klog_mark();
    h->phy_event(1);
    KEXPECT_TRUE(klog_has(mark2, "SError: { PHYRdyChg }"));
    KEXPECT_EQ(h->link(1)->device->class_, (unsigned)ATA_DEV_ATA);
    KEXPECT_TRUE(h->link(1)->device->sdev != nullptr);
    KEXPECT_EQ(h->pmp.gscr[96], 1u << 3);

    h->pmp.disks[0].present = false;
    h->phy_event(0);
    KEXPECT_FALSE(ata_dev_enabled(h->link(0)->device));
    KEXPECT_TRUE(h->link(0)->device->sdev == nullptr);
    KEXPECT_EQ(h->link(1)->device->class_, (unsigned)ATA_DEV_ATA);
}

// Another model in its place fails revalidation, is detached and is then
// found as a new multiplier with its disks.
KTEST_STAGE(KTEST_LATE, ata_pmp, multiplier_replaced)
{
    host* h = make_host();
    KASSERT_TRUE(h);
    h->pmp.make(kVendor, kDevice, 2);
    h->pmp.add_disk(0, false);
    KASSERT_TRUE(h->start("kt-pmp-swap"));
    KASSERT_EQ(h->ap->nr_pmp_links, 2);

    h->pmp.gscr[0] = (u32)(kDevice + 1) << 16 | kVendor;
    h->pmp.gscr[2] = 3;
    h->pmp.add_disk(2, false);
    const u64 mark = klog_mark();
    schedule_eh(h->ap);
    KEXPECT_TRUE(klog_has(mark, "PMP product ID mismatch"));
    KEXPECT_TRUE(klog_has(mark, "Port Multiplier device ID mismatch '0x7c3f' != '0x7c40'"));
    KEXPECT_TRUE(klog_has(mark, "PMP revalidation failed (errno=-19)"));
    KEXPECT_TRUE(klog_has(mark, "Port Multiplier detaching"));
    KEXPECT_TRUE(klog_has(mark, "Port Multiplier 1.2, 0x1e9b:0x7c40 r1, 3 ports"));
    KEXPECT_EQ(h->ap->nr_pmp_links, 3);
    KEXPECT_EQ(h->ap->link.device->gscr[0], h->pmp.gscr[0]);
    KEXPECT_EQ(h->link(0)->device->class_, (unsigned)ATA_DEV_ATA);
    KEXPECT_EQ(h->link(2)->device->class_, (unsigned)ATA_DEV_ATA);
}

// A multiplier marked for detaching goes at once, with its fan-out disks;
// the rest of the recovery does not address the gone multiplier.
KTEST_STAGE(KTEST_LATE, ata_pmp, multiplier_marked_for_detach)
{
    host* h = make_host();
    KASSERT_TRUE(h);
    h->pmp.make(kVendor, kDevice, 2);
    h->pmp.add_disk(0, false);
    KASSERT_TRUE(h->start("kt-pmp-detach"));
    KASSERT_EQ(h->ap->nr_pmp_links, 2);

    const u64 mark = klog_mark();
    unsigned long flags;
    spin_lock_irqsave(h->ap->lock, flags);
    h->ap->link.device->flags |= ATA_DFLAG_DETACH;
    spin_unlock_irqrestore(h->ap->lock, flags);
    schedule_eh(h->ap);
    KEXPECT_TRUE(klog_has(mark, "Port Multiplier detaching"));
    KEXPECT_EQ(h->ap->nr_pmp_links, 0);
    KEXPECT_EQ(h->ap->link.pmp, 0);
    KEXPECT_FALSE(ata_dev_enabled(h->ap->link.device));
    // The disks' SCSI devices go in the hot-plug work that recovery
    // queues as it ends.
    flush_delayed_work(&h->ap->hotplug_task);
    KEXPECT_TRUE(h->link(0)->device->sdev == nullptr);
    KEXPECT_FALSE(klog_has(mark, "failed"));
}

// A command for another fan-out link than the busy one takes the port
// for its link once the port drains; until then every link waits.
KTEST_STAGE(KTEST_LATE, ata_pmp, command_switching)
{
    auto* ap = (ata_port*)kzalloc(sizeof(ata_port), GFP_KERNEL);
    auto* links = (ata_link*)kzalloc(sizeof(ata_link) * SATA_PMP_MAX_PORTS, GFP_KERNEL);
    KASSERT_TRUE(ap && links);
    ap->pmp_link = links;
    ap->nr_pmp_links = 5;
    for (int i = 0; i < 5; i++) {
        links[i].ap = ap;
        links[i].pmp = i;
        links[i].active_tag = ATA_TAG_POISON;
        links[i].device[0].link = &links[i];
    }
    ata_queued_cmd* on2 = &ap->qcmd[1];
    ata_queued_cmd* on4 = &ap->qcmd[2];
    ata_queued_cmd* more4 = &ap->qcmd[3];
    on2->dev = &links[2].device[0];
    on4->dev = &links[4].device[0];
    more4->dev = &links[4].device[0];
    on2->tf.protocol = on4->tf.protocol = more4->tf.protocol = ATA_PROT_DMA;

    // Link 2 has a command in flight.
    links[2].active_tag = 0;
    ap->nr_active_links = 1;
    KEXPECT_EQ(sata_pmp_qc_defer_cmd_switch(on4), (int)ATA_DEFER_PORT);
    KEXPECT_TRUE(ap->excl_link == &links[4]);
    KEXPECT_EQ(sata_pmp_qc_defer_cmd_switch(on2), (int)ATA_DEFER_PORT);

    // Drained: link 4 goes, and clears its claim when its command ends.
    links[2].active_tag = ATA_TAG_POISON;
    ap->nr_active_links = 0;
    KEXPECT_EQ(sata_pmp_qc_defer_cmd_switch(on4), 0);
    KEXPECT_TRUE(on4->flags & ATA_QCFLAG_CLEAR_EXCL);
    links[4].active_tag = 2;
    ap->nr_active_links = 1;
    KEXPECT_EQ(sata_pmp_qc_defer_cmd_switch(more4), (int)ATA_DEFER_LINK);
    KEXPECT_EQ(sata_pmp_qc_defer_cmd_switch(on2), (int)ATA_DEFER_PORT);
    kfree(links);
    kfree(ap);
}
