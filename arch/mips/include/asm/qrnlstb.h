// The SoC platform: chip features, the platform's emulation hooks and its
// interfaces to the drivers.
#pragma once

#include <drelm/types.h>
#include <asm/ptrace.h>

// The SoC's register window in the physical address space: never RAM.
constexpr u32 QRNL_REGISTERS_START = 0x10000000;
constexpr u32 QRNL_REGISTERS_END = 0x20000000;

extern "C" {
// Feature flags derived from the product-option straps.
struct qchip_features {
    int enet, pm, sata, pci, smp, enet1, usb;
};

extern int qrnl_enet_enabled, qrnl_pm_enabled, qrnl_sata_enabled, qrnl_pci_enabled;
extern int qrnl_smp_enabled, qrnl_enet1_enabled, qrnl_usb_enabled, qrnl_pcie_enabled, qrnl_moca_enabled;
extern int qrnl_rdhwr_count, qrnl_unaligned_fp_count;
extern char qrnl_system_type[64];
extern u8 qrnl_primary_macaddr[6];
// Settings read from the firmware's environment (prom.cpp).
extern int qrnl_docsis_platform;
extern unsigned long qrnl_dram0_size_mb;
extern unsigned long qrnl_mtd_ocap_start, qrnl_mtd_ocap_len;

qchip_features qchip_features_from_straps(u32 options);
unsigned long qchip_ram_size_from_straps(u32 straps);
unsigned long qchip_strap_ram_size(void);
void qchip_check_compat(void);
void qchip_set_features(void);
void qchip_mips_setup(void);
void qchip_early_setup(void);
// Early set-up of the PCI Express bridge (the PCI host bridge code).
void qrnl_early_pcie_setup(void);
void qrnl_setup_pcie_bridge(void);
void board_pinmux_setup(void);
void board_get_ram_size(unsigned long* dram0_mb, unsigned long* dram1_mb);
const char* get_system_type(void);
// The chip number and revision byte of the chip-id register, and the
// physical base of the processor core's register block.
u32 qrnl_chip_number(void);
u32 qrnl_chip_rev(void);
unsigned long qrnl_core_base(void);
// The board name the firmware reported.
extern char qrnl_vlb_boardname[64];
unsigned long qrnl_setup_ebase(void);
void qrnl_nmi_handler_setup(void);
void qrnl_set_nmi_handler(void (*fn)(pt_regs*));
int qrnl_alloc_macaddr(u8* dst);
// Clears bits of this CPU's Cause register under the cross-CPU message
// lock, so that a message the other CPU raises meanwhile is kept.
void qrnlstb_clear_cause_bits(u32 bits);

// Where the firmware's OCAP partition lies, and whether the board is a
// cable-modem platform.
struct qrnl_ocap_info {
    unsigned long ocap_part_start;
    unsigned long ocap_part_len;
    int docsis_platform;
};
int qrnl_get_ocap_info(qrnl_ocap_info* info);
// The platform's hook for instructions it emulates itself (0: emulated).
int qrnl_simulate_opcode(pt_regs* regs, unsigned int insn);
int qrnl_unaligned_fp(unsigned long addr, unsigned int* pc);
// A firmware environment digit's value, or -1.
int hex(char ch);

// Board hooks that this SoC leaves empty.
void qchip_sata3_init(void);
void bus_error_init(void);
void qrnlstb_start_cpu_cores(void);
void qrnlstb_enable_xks01(void);
void plat_wired_tlb_setup(void);

// Reset (reset.cpp).
void qrnl_machine_restart(char* command);
void qrnl_machine_halt(void);
}
