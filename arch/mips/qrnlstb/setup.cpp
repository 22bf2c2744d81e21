// Chip support: the compatibility check, the feature straps, RAM size, the
// core fix-up, the exception base of both hardware threads, MAC addresses
// and the platform's instruction emulation.
#include <asm/cpu-features.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/pci.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/vlb.h>
#include <drelm/init.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <asm/qrnlstb.h>
#include <drelm/errno.h>
#include <drelm/sched.h>
#include <asm/bitops.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/fpu.h>
#include <drelm/console.h>
#include <asm/bootinfo.h>

#define QRNL_CHIP_ID 0xb0404000
#define QRNL_MEMORY_STRAPS 0xb040401c
#define QRNL_PRODUCT_OPTIONS 0xb040402c

extern "C" {
int qrnl_enet_enabled, qrnl_pm_enabled, qrnl_sata_enabled, qrnl_pci_enabled;
int qrnl_smp_enabled, qrnl_enet1_enabled, qrnl_usb_enabled, qrnl_pcie_enabled, qrnl_moca_enabled;
char qrnl_system_type[64];
void (*qrnl_nmi_handler)(pt_regs*) = nmi_exception_handler;
int qrnl_rdhwr_count, qrnl_unaligned_fp_count;
extern u8 qrnl_primary_macaddr[6];

// The reset/NMI routine and the second thread's interrupt vector.
extern char qrnl_reset_nmi_vec[], qrnl_reset_nmi_vec_end[];
extern char qrnl_tp1_int_vec[], qrnl_tp1_int_vec_end[];
extern char _end[];
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
}

static u32 chip_id_reg(void) { return readl((void*)QRNL_CHIP_ID); }

static u32 chip_number(u32 id) { return id >= 0x10000000 ? id >> 16 : id >> 8; }

extern "C" u32 qrnl_chip_number(void) { return chip_number(chip_id_reg()); }
extern "C" u32 qrnl_chip_rev(void) { return chip_id_reg() & 0xff; }

extern "C" void __init qchip_check_compat(void)
{
    u32 chip = chip_number(chip_id_reg());
    u32 rev = chip_id_reg() & 0xff;

    if (chip == 0x3628)
        return;
    if (chip != 0x3620)
        vlb_die("PANIC: QNL%04x kernel cannot boot on QNL%04x chip.\n", 0x3620, chip);
    if ((rev >> 4) == 0)
        vlb_die("PANIC: This kernel requires QNL%04x rev >= %02X (P%02x)\n", 0x3620, 0xB0, 0x20);
}

extern "C" const char* get_system_type(void)
{
    u32 id = chip_id_reg();
    u32 family;
    if (id >= 0x10000000)
        family = id >> 24;
    else if (id >= 0x01000000)
        family = id >> 20;
    else
        family = id >> 16;
    // Two of the maker's families are not set-top boxes.
    const char* kind = family == 0x35 ? "DTV" : family == 0x63 ? "DVD" : "STB";
    snprintf(qrnl_system_type, sizeof(qrnl_system_type), "QNL%04x%02X %s platform", chip_number(id),
             (id & 0xff) + 0xa0, kind);
    return qrnl_system_type;
}

extern "C" qchip_features qchip_features_from_straps(u32 options)
{
    qchip_features f = {1, 1, 1, 1, 1, 1, 1};
    f.sata = !(options & (1u << 14));
    u32 v = options & 0xf;
    if (v == 3) {
        f.enet1 = 0;
        f.smp = 0;
    } else if (v & 0xc) {
        if ((v & 0xd) == 4)
            f.enet1 = 0;
    } else if (v == 1) {
        f.pci = 0;
        f.enet1 = 0;
    }
    return f;
}

extern "C" void __init qchip_set_features(void)
{
    qchip_features f = qchip_features_from_straps(readl((void*)QRNL_PRODUCT_OPTIONS));
    qrnl_enet_enabled = f.enet;
    qrnl_pm_enabled = f.pm;
    qrnl_sata_enabled = f.sata;
    qrnl_pci_enabled = f.pci;
    qrnl_smp_enabled = f.smp;
    qrnl_enet1_enabled = f.enet1;
    qrnl_usb_enabled = f.usb;
}

extern "C" unsigned long qchip_ram_size_from_straps(u32 straps)
{
    static constexpr unsigned long width_factor[] = {4, 2, 1, 0, 2, 1, 0, 0};
    static constexpr unsigned long device_mb[] = {32, 64, 128, 256};
    return width_factor[(straps >> 13) & 7] * device_mb[(straps >> 21) & 3];
}

extern "C" unsigned long qchip_strap_ram_size(void)
{
    return qchip_ram_size_from_straps(readl((void*)QRNL_MEMORY_STRAPS));
}

static unsigned long __init probe_ram_size(void)
{
    volatile u32* base = (volatile u32*)KSEG1ADDR(0);
    unsigned long size = 256;
    irq_save_guard g;
    __asm__ __volatile__("cache 0x15, 0(%0)" ::"r"(KSEG0) : "memory");
    u32 saved = *base;
    for (unsigned long s = 4; s <= 128; s <<= 1) {
        volatile u32* alias = (volatile u32*)KSEG1ADDR(s << 20);
        *base = 0xdeadbeef;
        if (*alias != 0xdeadbeef)
            continue;
        *base = 0xfeedcafe;
        if (*alias == 0xfeedcafe) {
            size = s;
            break;
        }
    }
    *base = saved;
    __asm__ __volatile__("cache 0x15, 0(%0)" ::"r"(KSEG0) : "memory");
    return size;
}

extern "C" void __init board_get_ram_size(unsigned long* dram0_mb, unsigned long* dram1_mb)
{
    if (*dram0_mb) {
        // The straps describe the chips soldered on: the firmware's word
        // cannot make more of them.
        unsigned long strapped = qchip_strap_ram_size();
        if (strapped && *dram0_mb > strapped) {
            printk(KERN_WARNING "DRAM0_SIZE of %lu MB is more than the %lu MB the memory straps show; "
                                "using the straps\n", *dram0_mb, strapped);
            *dram0_mb = 0;
        }
    }
    if (*dram0_mb) {
        // The firmware loaded the image into this memory, so a size that ends
        // below the image is wrong; believed, it would have start-up fault
        // before the exception vectors exist, and the kernel's console may
        // not be up to say why.
        unsigned long image_end = __pa_symbol(_end);
        if (*dram0_mb < DIV_ROUND_UP(image_end, 1UL << 20))
            vlb_die("PANIC: DRAM0_SIZE of %lu MB ends below the kernel image, which ends at %lu kB", *dram0_mb,
                    DIV_ROUND_UP(image_end, 1024UL));
        printk(KERN_INFO "Using %lu MB + %lu MB RAM (from VLB)\n", *dram0_mb, *dram1_mb);
        return;
    }
    *dram0_mb = qchip_strap_ram_size();
    if (*dram0_mb) {
        printk(KERN_INFO "Using %lu MB RAM (from straps)\n", *dram0_mb);
        return;
    }
    printk(KERN_INFO "Probing system memory size... ");
    *dram0_mb = probe_ram_size();
    printk(KERN_CONT "found %u MB\n", (unsigned int)*dram0_mb);
}

extern "C" unsigned long qrnl_core_base(void) { return __read_32bit_c0_register(22, 6) & (0x7ffUL << 18); }

extern "C" void __init qchip_mips_setup(void)
{
    u32 prid = read_c0_prid();
    u32 rev = prid & 0xff;
    if ((prid & 0xffff00) == 0x02a000 && (rev == 0x40 || rev == 0x42 || rev == 0x44 || rev == 0x60)) {
        volatile u32* word = (volatile u32*)KSEG1ADDR(qrnl_core_base() + 0x0c);
        *word = *word & ~(7u << 24);
    }
    u32 cfg = __read_32bit_c0_register(22, 0) & ~(1u << 21);
    if (cpu_has_rixi)
        cfg |= 1u << 23;
    __write_32bit_c0_register(22, 0, cfg);
}

extern "C" void __init qchip_early_setup(void)
{
    if (qrnl_pcie_enabled) {
        qrnl_early_pcie_setup();
        qrnl_setup_pcie_bridge();
    }
}

extern "C" {
extern void (*_machine_restart)(char* command);
extern void (*_machine_halt)(void);
extern void (*pm_power_off)(void);
}

// "pci=off" turns the PCI buses and SATA off before they are set up.
static char* qrnlstb_pcibios_setup(char* option)
{
    if (!strcmp(option, "off")) {
        qrnl_pci_enabled = 0;
        qrnl_sata_enabled = 0;
        qrnl_pcie_enabled = 0;
        return nullptr;
    }
    return option;
}

extern "C" void __init plat_mem_setup(void)
{
    _machine_restart = qrnl_machine_restart;
    _machine_halt = qrnl_machine_halt;
    pm_power_off = qrnl_machine_halt;
    panic_timeout = 180;
    pcibios_plat_setup = qrnlstb_pcibios_setup;
    static char name[] = "ttyS", options[] = "115200";
    add_preferred_console(name, 0, options);
}

extern "C" void __init qchip_sata3_init(void) {}
extern "C" void __init board_pinmux_setup(void) {}
extern "C" void __init bus_error_init(void) {}

static void write_relocation_word(unsigned long offset, u32 value)
{
    volatile u32* word = (volatile u32*)KSEG1ADDR(qrnl_core_base() + offset);
    *word = value;
    (void)*word;
}

static void copy_vector(unsigned long dst, const char* start, const char* end)
{
    memcpy((void*)dst, start, end - start);
    // The cache operations exist once the cache set-up has run.
    if (_dma_cache_wback)
        _dma_cache_wback((unsigned long)start, end - start);
    if (local_flush_icache_range)
        local_flush_icache_range(dst, dst + (end - start));
}

extern "C" void qrnl_nmi_handler_setup(void)
{
    copy_vector(0x80000000, qrnl_reset_nmi_vec, qrnl_reset_nmi_vec_end);
    copy_vector(0x80000380, qrnl_tp1_int_vec, qrnl_tp1_int_vec_end);
}

extern "C" unsigned long __init qrnl_setup_ebase(void)
{
    write_relocation_word(0x30000, 0x80080800);
    write_relocation_word(0x38000, 0xa0080800);
    board_nmi_handler_setup = qrnl_nmi_handler_setup;
    return 0x80000400;
}

extern "C" void qrnl_set_nmi_handler(void (*fn)(pt_regs*)) { qrnl_nmi_handler = fn; }

extern "C" int qrnl_alloc_macaddr(u8* dst)
{
    memcpy(dst, qrnl_primary_macaddr, 6);
    qrnl_primary_macaddr[4]++;
    return 0;
}

extern "C" int qrnl_get_ocap_info(qrnl_ocap_info* info)
{
    info->ocap_part_start = qrnl_mtd_ocap_start;
    info->ocap_part_len = qrnl_mtd_ocap_len;
    info->docsis_platform = qrnl_docsis_platform;
    return 0;
}
EXPORT_SYMBOL(qrnl_get_ocap_info);

static void atomic_count(int* counter)
{
    irq_save_guard g;
    (*counter)++;
}

extern "C" int qrnl_simulate_opcode(pt_regs* regs, unsigned int insn)
{
    const unsigned int op = insn >> 26;
    const unsigned int rt = (insn >> 16) & 0x1f;

    if ((op == 0x1f || op == 0x3b) && (insn & 0xf83f) == 0xe83b) {
        regs->regs[rt] = current_thread_info()->tp_value;
        atomic_count(&qrnl_rdhwr_count);
        return 0;
    }
    if ((insn & 0xfc00ffff) == 0x40007800) {
        regs->regs[rt] = read_c0_prid();
        return 0;
    }
    return -1;
}

// Unaligned floating-point loads and stores move their bytes between user
// memory and the thread's saved floating-point registers.
extern "C" int qrnl_unaligned_fp(unsigned long addr, unsigned int* pc)
{
    unsigned int insn;
    if (__get_user(insn, pc))
        return -EFAULT;

    const unsigned int op = insn >> 26;
    unsigned int size;
    bool load;
    switch (op) {
    case 0x31: size = 4; load = true; break;
    case 0x39: size = 4; load = false; break;
    case 0x35: size = 8; load = true; break;
    case 0x3d: size = 8; load = false; break;
    default: return -EINVAL;
    }
    if (!__access_ok(addr, size))
        return -EINVAL;

    // With 32-bit FP registers the context keeps the pair f2n/f2n+1 in the
    // 64-bit slot 2n, the odd register in its upper half.
    const unsigned int reg = (insn >> 16) & 0x1f;
    u8* slot = (u8*)&current->thread.fpu.fpr[reg & ~1u];
    if (size == 4 && (reg & 1))
        slot += 4;
    const bool live = cpu_has_fpu && test_bit(TIF_USEDFPU, &current_thread_info()->flags);
    if (live)
        _save_fp(current);

    int err = 0;
    for (unsigned int i = 0; i < size && !err; i++)
        err = load ? __get_user(slot[i], (const u8*)(addr + i)) : __put_user(slot[i], (u8*)(addr + i));

    // The live registers come back from the saved ones also after a fault,
    // so that the bytes already moved are not lost.
    if (live)
        _restore_fp(current);
    if (err)
        return -EFAULT;
    atomic_count(&qrnl_unaligned_fp_count);
    return 0;
}

EXPORT_SYMBOL(qrnl_alloc_macaddr);
EXPORT_SYMBOL(qrnl_set_nmi_handler);
