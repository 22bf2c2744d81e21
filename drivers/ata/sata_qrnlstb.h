// The SoC SATA controller's PHY programming and power switching, for the
// driver and for tests that drive the PHYs of a bound controller.
#pragma once

#include <drelm/compiler.h>
#include <drelm/types.h>

extern "C" {
struct ata_host;

// Driver flag of the port information: the PHYs have a PLL to program.
constexpr unsigned long ZOLT_FLAG_PLL = 1ul << 27;

void qrnl_InitSata2_3Gb(void __iomem* mmio, unsigned int port);
void qrnl_InitSata_1_5Gb(void __iomem* mmio, unsigned int port);
void qrnl_TunePLL(void __iomem* mmio);
void qrnl_SetPllTxRxCtrl(void __iomem* mmio, unsigned int port);
void qnl_sg_workaround(void __iomem* mmio, unsigned int port);

// The PHY start of the probe for a port-information row's flags.
void zolt_sata_phy_start(void __iomem* mmio, unsigned long flags, unsigned int n_ports);
void zolt_power_on(ata_host* host);
}
