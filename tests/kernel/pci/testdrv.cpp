/*
 * Binds to the PCI test function and gives tests direct access to its registers and DMA engine. A
 * successful probe enters its fn in a small table, which bound() searches and remove clears.
 * dma_copy and the interrupt handler share that fn: one starts a transfer and sleeps, the other
 * gathers the status bits and wakes it. The fn is device-managed memory, so a pointer from bound()
 * must not be used after the device is unbound.
 */
#include "testdrv.h"

#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>

namespace pcitest {

// Counts probe calls, failed ones included.
int probes, removes;
static fn* fns[8];

fn* bound(int slot, int func)
{
    for (fn* f : fns)
        if (f && f->pdev->devfn == (unsigned)PCI_DEVFN(slot, func))
            return f;
    return nullptr;
}

static irqreturn_t interrupt(int, void* data)
{
    fn* f = (fn*)data;
    // Only enabled bits count: status 3 with enable 6 gives 2, so a doorbell bit is neither
    // acknowledged nor recorded.
    u32 status = ioread32((char*)f->regs + REG_STATUS) & ioread32((char*)f->regs + REG_ENABLE);
    if (!status)
        return IRQ_NONE;  // the line is shared
    iowrite32(status, (char*)f->regs + REG_STATUS);
    // Recorded before complete(), since the woken dma_copy returns it.
    f->seen |= status;
    complete(&f->irq_done);
    return IRQ_HANDLED;
}

u32 dma_copy(fn* f, dma_addr_t src, dma_addr_t dst, u32 len)
{
    char* r = (char*)f->regs;
    f->seen = 0;
    // Drops a completion left by an earlier interrupt, which would end the wait at once.
    reinit_completion(&f->irq_done);
    iowrite32(ST_DMA_DONE | ST_DMA_ERROR, r + REG_ENABLE);
    iowrite32(src, r + REG_DMA_SRC);
    iowrite32(dst, r + REG_DMA_DST);
    iowrite32(len, r + REG_DMA_LEN);
    iowrite32(1, r + REG_DMA_CMD);
    // If no interrupt comes within 200 ms, the result is 0.
    wait_for_completion_timeout(&f->irq_done, msecs_to_jiffies(200));
    iowrite32(0, r + REG_ENABLE);
    return f->seen;
}

static int probe(pci_dev* pdev, const pci_device_id*)
{
    probes++;
    int rc = pcim_enable_device(pdev);
    if (rc)
        return rc;
    rc = pci_request_regions(pdev, "pci-ktest");
    if (rc)
        return rc;
    auto* f = (fn*)devm_kzalloc(&pdev->dev, sizeof(fn), GFP_KERNEL);
    if (!f)
        return -ENOMEM;
    f->pdev = pdev;
    init_completion(&f->irq_done);
    f->regs = pci_iomap(pdev, 0, 0);
    f->ports = pci_iomap(pdev, 1, 0);
    if (!f->regs || !f->ports)
        return -ENOMEM;
    pci_set_master(pdev);
    f->coherent = dmam_alloc_coherent(&pdev->dev, COHERENT_SIZE, &f->coherent_dma, GFP_KERNEL);
    if (!f->coherent)
        return -ENOMEM;
    if (pdev->irq) {
        // The handler may run from here on, so regs and irq_done are ready before it.
        rc = request_irq(pdev->irq, interrupt, IRQ_REQ_SHARED, "pci-ktest", f);
        if (rc)
            return rc;
        f->irq_requested = true;
    }
    pci_set_drvdata(pdev, f);
    for (fn*& slot : fns)
        if (!slot) {
            slot = f;
            break;
        }
    return 0;
}

static void remove(pci_dev* pdev)
{
    removes++;
    fn* f = (fn*)pci_get_drvdata(pdev);
    // The handler reads regs, so it goes before the mapping does.
    if (f->irq_requested)
        free_irq(pdev->irq, f);
    pci_iounmap(pdev, f->regs);
    pci_iounmap(pdev, f->ports);
    for (fn*& slot : fns)
        if (slot == f)
            slot = nullptr;
}

static const pci_device_id ids[] = {
    {VENDOR, DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
    {},
};

pci_driver driver = {
    .name = "pci-ktest",
    .id_table = ids,
    .probe = probe,
    .remove = remove,
};

static int __init pcitest_init(void) { return pci_register_driver(&driver); }
device_initcall(pcitest_init);

}  // namespace pcitest
