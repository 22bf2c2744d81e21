// Managed BAR mappings: a table of mapped BARs per function, unmapped when
// its driver detaches.
#include <asm/io.h>
#include <drelm/bug.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/pci.h>

struct pcim_iomap_devres {
    void __iomem* table[PCI_ROM_RESOURCE];
};

// The BARs a mask may name: the table holds BARs 0 to 5 only.
constexpr int PCIM_BAR_MASK = (1 << PCI_ROM_RESOURCE) - 1;

static void pcim_iomap_release(device* gendev, void* res)
{
    pci_dev* dev = to_pci_dev(gendev);
    auto* this_ = (pcim_iomap_devres*)res;
    for (int i = 0; i < PCI_ROM_RESOURCE; i++)
        if (this_->table[i])
            pci_iounmap(dev, this_->table[i]);
}

static bool pcim_mask_valid(int mask, const char* caller)
{
    if (mask & ~PCIM_BAR_MASK) {
        WARN(1, "%s: BAR mask %#x names BARs outside the table\n", caller, mask);
        return false;
    }
    return true;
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
    BUG_ON(bar < 0 || bar >= PCI_ROM_RESOURCE);
    void __iomem** tbl = (void __iomem**)pcim_iomap_table(pdev);
    if (!tbl || tbl[bar])
        return nullptr;
    tbl[bar] = pci_iomap(pdev, bar, maxlen);
    return tbl[bar];
}

void pcim_iounmap(pci_dev* pdev, void __iomem* addr)
{
    void __iomem** tbl = (void __iomem**)pcim_iomap_table(pdev);
    pci_iounmap(pdev, addr);
    if (tbl)
        for (int i = 0; i < PCI_ROM_RESOURCE; i++)
            if (tbl[i] == addr) {
                tbl[i] = nullptr;
                return;
            }
    WARN_ON(1);
}

int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name)
{
    if (!pcim_mask_valid(mask, __func__))
        return -EINVAL;
    void __iomem* const* tbl = pcim_iomap_table(pdev);
    if (!tbl)
        return -ENOMEM;

    // On a failure the BARs already done are unmapped and released, the
    // highest first.
    auto undo_below = [&](int bar) {
        while (--bar >= 0)
            if (mask & (1 << bar)) {
                pcim_iounmap(pdev, tbl[bar]);
                pci_release_region(pdev, bar);
            }
    };
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        if (!(mask & (1 << i)))
            continue;
        if (!pci_resource_len(pdev, i)) {
            undo_below(i);
            return -EINVAL;
        }
        int rc = pci_request_region(pdev, i, name);
        if (rc) {
            undo_below(i);
            return rc;
        }
        if (!pcim_iomap(pdev, i, 0)) {
            pci_release_region(pdev, i);
            undo_below(i);
            return -ENOMEM;
        }
    }
    return 0;
}

int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name)
{
    if (!pcim_mask_valid(mask, __func__))
        return -EINVAL;
    int request_mask = PCIM_BAR_MASK & ~mask;
    int rc = pci_request_selected_regions(pdev, request_mask, name);
    if (rc)
        return rc;
    rc = pcim_iomap_regions(pdev, mask, name);
    if (rc)
        pci_release_selected_regions(pdev, request_mask);
    return rc;
}

void pcim_iounmap_regions(pci_dev* pdev, int mask)
{
    if (!pcim_mask_valid(mask, __func__))
        return;
    void __iomem* const* tbl = pcim_iomap_table(pdev);
    if (!tbl)
        return;
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        if (!(mask & (1 << i)) || !tbl[i])
            continue;
        pcim_iounmap(pdev, tbl[i]);
        pci_release_region(pdev, i);
    }
}
}
