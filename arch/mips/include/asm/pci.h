// The processor's PCI glue: host controllers, their registration and
// scanning, and the hooks the PCI core calls for address allocation,
// enabling and mapping.
#pragma once

#include <asm/io.h>
#include <drelm/ioport.h>
#include <drelm/types.h>

struct pci_bus;
struct pci_dev;
struct pci_ops;
struct vm_area_struct;

extern "C" {
// One host bridge.
struct pci_controller {
    pci_controller* next;
    pci_bus* bus;           // root bus once scanned
    void* of_node;          // always null here
    ::pci_ops* pci_ops;
    resource* mem_resource;
    unsigned long mem_offset;  // CPU minus bus address of the memory window
    resource* io_resource;
    unsigned long io_offset;
    unsigned long io_map_base;  // virtual address of port 0
    unsigned int index;         // PCI domain
    unsigned int need_domain_info;
    int iommu;
    int (*get_busno)(void);
    void (*set_busno)(int busno);
};

// mmap kinds of pci_mmap_page_range.
enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };

extern unsigned long PCIBIOS_MIN_IO;
extern unsigned long PCIBIOS_MIN_MEM;
extern int PCI_DMA_BUS_IS_PHYS;
// The platform's handler of "pci=" words; returns what it did not consume.
extern char* (*pcibios_plat_setup)(char* str);

void register_pci_controller(pci_controller* hose);
int pcibios_map_irq(const pci_dev* dev, u8 slot, u8 pin);
int pcibios_plat_dev_init(pci_dev* dev);
int pci_mmap_page_range(pci_dev* dev, vm_area_struct* vma, enum pci_mmap_state mmap_state, int write_combine);
void __iomem* __pci_ioport_map(pci_dev* dev, unsigned long port, unsigned int nr);
}
