// The driver of the emulator's PCI test function (qsim --pci-test-device):
// managed enable, its regions, both register BARs mapped, bus mastering,
// its interrupt, and a coherent buffer for the function's DMA engine.
#pragma once

#include <drelm/completion.h>
#include <drelm/dma-mapping.h>
#include <drelm/pci.h>

namespace pcitest {

// Registers of the test function (BAR 0 and BAR 1).
enum : u32 {
    REG_ID = 0x00,
    REG_SCRATCH = 0x04,
    REG_STATUS = 0x08,
    REG_ENABLE = 0x0c,
    REG_DOORBELL = 0x10,
    REG_WAKE = 0x14,
    REG_DMA_SRC = 0x20,
    REG_DMA_DST = 0x24,
    REG_DMA_LEN = 0x28,
    REG_DMA_CMD = 0x2c,
    REG_DMA_BUSY = 0x30,
    REG_DMA_COUNT = 0x34,
};
enum : u32 { ST_DOORBELL = 1, ST_DMA_DONE = 2, ST_DMA_ERROR = 4 };
constexpr u32 ID_VALUE = 0x7e570001;
constexpr u16 VENDOR = 0x1e9b, DEVICE = 0x7e57, DEVICE2 = 0x7e58;
constexpr size_t COHERENT_SIZE = 8192;

struct fn {
    pci_dev* pdev;
    void __iomem* regs;   // BAR 0
    void __iomem* ports;  // BAR 1
    void* coherent;
    dma_addr_t coherent_dma;
    bool irq_requested;
    completion irq_done;
    u32 seen;  // status bits the interrupt handler acknowledged
};

extern pci_driver driver;
extern int probes, removes;

// The bound function at this slot and function, or null.
fn* bound(int slot, int func = 0);

// Runs the DMA engine and waits for its interrupt; the status bits seen.
u32 dma_copy(fn* f, dma_addr_t src, dma_addr_t dst, u32 len);

}  // namespace pcitest
