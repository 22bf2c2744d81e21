// Managed BAR mappings: a table of mapped BARs per function, unmapped when
// its driver detaches.
#include <asm/io.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/pci.h>

struct pcim_iomap_devres {
    void __iomem* table[PCI_ROM_RESOURCE];
};

static void pcim_iomap_release(device* gendev, void* res)
{
    pci_dev* dev = to_pci_dev(gendev);
    auto* this_ = (pcim_iomap_devres*)res;
    for (int i = 0; i < PCI_ROM_RESOURCE; i++)
        if (this_->table[i])
            pci_iounmap(dev, this_->table[i]);
}

extern "C" {
void __iomem* const* pcim_iomap_table(pci_dev* pdev)
{
    auto* dr = (pcim_iomap_devres*)devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr);
    if (dr)
        return dr->table;
    auto* new_dr = (pcim_iomap_devres*)devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL);
    if (!new_dr)
        return nullptr;
    dr = (pcim_iomap_devres*)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
    return dr->table;
}

void __iomem* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen)
{
    void __iomem** tbl = (void __iomem**)pcim_iomap_table(pdev);
    if (!tbl || tbl[bar])
        return nullptr;
    tbl[bar] = pci_iomap(pdev, bar, maxlen);
    return tbl[bar];
}

void pcim_iounmap(pci_dev* pdev, void __iomem* addr)
{
    void __iomem** tbl = (void __iomem**)pcim_iomap_table(pdev);
    if (!tbl)
        return;
    pci_iounmap(pdev, addr);
    for (int i = 0; i < PCI_ROM_RESOURCE; i++)
        if (tbl[i] == addr) {
            tbl[i] = nullptr;
            return;
        }
}

int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name)
{
    int i, rc;
    for (i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
        if (!(mask & (1 << i)))
            continue;
        rc = -EINVAL;
        if (!pci_resource_len(pdev, i))
            goto err_inval;
        rc = pci_request_region(pdev, i, name);
        if (rc)
            goto err_inval;
        rc = -ENOMEM;
        if (!pcim_iomap(pdev, i, 0))
            goto err_region;
    }
    return 0;
err_region:
    pci_release_region(pdev, i);
err_inval:
    while (--i >= 0) {
        if (!(mask & (1 << i)))
            continue;
        pcim_iounmap(pdev, pcim_iomap_table(pdev)[i]);
        pci_release_region(pdev, i);
    }
    return rc;
}
}
