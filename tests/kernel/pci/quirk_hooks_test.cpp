// The fixups for other makers' chipsets and devices, on functions kept in
// memory that present their ids: the registers they write, the fields they
// set, their messages and the flags they leave for drivers.
#include "../../../drivers/pci/pci.h"
#include "../klog.h"
#include "fakebus.h"

#include <drelm/errno.h>
#include <drelm/string.h>

using namespace fakepci;

namespace {

// One register of a fake function: where it lies, how many bytes it spans and its value. In a
// table row the braces may name fewer registers than the array holds. The rest are then
// zero-initialised, and a width of 0 tells the loops to skip them.
struct reg {
    u16 off;
    u8 width;  // 0: unused
    u32 val;
};

// One row of the table: the function to present, what to put in its registers, and what must hold
// afterwards. Members left off the end of a row, such as `prepare`, become null and are skipped.
struct quirk_case {
    const char* name;
    u16 vendor, device;
    u32 class_code;
    u8 rev;
    u16 ss_vendor, ss_device;
    // Presets are applied after the ids and the class, so one at 0x08 replaces the revision and
    // class code too. The value 0x01018500 gives revision 0 and class 0x010185, which must agree
    // with the row's own `rev` and `class_code`.
    reg preset[3];  // written before the scan and made writable
    // Only a header or resume-early value makes the table test run a phase by hand. A final value
    // merely records which phase the row is about, since the scan has already run it.
    int pass;       // a phase run after the scan (which runs early and header), or -1
    // The width may differ from the preset's. A class dword preset at 0x08 is checked bytewise at
    // 0x09 (programming interface) and 0x0a (subclass), so 0x01 and 0x06 there belong to class
    // 0x010601.
    reg expect[2];  // register contents afterwards
    // Must appear exactly once in the log. Null means the log is not looked at, not that the fixup
    // has to stay silent.
    const char* msg;
    // Judges the kernel's record of the function or the global flags, which `expect` cannot see.
    // It is null where the registers and the message say enough.
    bool (*check)(pci_dev* dev);
    // Runs before the scan, on the fake function rather than the kernel's record, so that whatever
    // it adds is there when the function is discovered.
    void (*setup)(fn* f);
    // Run after the scan, before `pass`: the platform clears every BAR as
    // it finds a function, so the addresses some fixups look at are put in
    // the records here.
    void (*prepare)(pci_dev* dev);
};

// The globals the hooks leave behind, put back after each case.
struct [[nodiscard]] saved_globals {
    // The member initialisers take the copies at the moment the object is declared, so it has to
    // be declared before a test changes any of these variables.
    int problems = pci_pci_problems, isa = isa_dma_bridge_buggy, asus = asus_hides_smbus;
    int lo = via_vlink_dev_lo, hi = via_vlink_dev_hi, bus_config = pcie_bus_config;
    unsigned int d3 = pci_pm_d3_delay;
    // Runs on every way out of the scope, including `continue`. Tests declare this object ahead of
    // their hosts, and since locals are destroyed in reverse order the hosts go first and the
    // globals are put back last.
    ~saved_globals()
    {
        pci_pci_problems = problems, isa_dma_bridge_buggy = isa, asus_hides_smbus = asus;
        via_vlink_dev_lo = lo, via_vlink_dev_hi = hi, pcie_bus_config = bus_config;
        pci_pm_d3_delay = d3;
    }
};

// Reads a register through the kernel's own accessors and widens it to u32, so that one comparison
// serves all widths. Any width other than 1 or 2 is read as a dword, so callers filter out unused
// entries of width 0 first.
u32 cfg(pci_dev* d, int off, int width)
{
    u32 v = 0;
    if (width == 1) {
        u8 b;
        pci_read_config_byte(d, off, &b);
        v = b;
    } else if (width == 2) {
        u16 w;
        pci_read_config_word(d, off, &w);
        v = w;
    } else {
        pci_read_config_dword(d, off, &v);
    }
    return v;
}

// Gives a register its starting value on the fake function and opens all its bits to configuration
// writes, so that a fixup's change can be read back. It has to be called before the scan, which
// already runs fixups that look at these values.
void preset(fn* f, const reg& r)
{
    if (r.width == 1)
        f->set8(r.off, r.val);
    else if (r.width == 2)
        f->set16(r.off, r.val);
    else
        f->set32(r.off, r.val);
    f->writable(r.off, 0xffffffff, r.width);
}

// BARs as firmware would have left them.
void set_bar0(pci_dev* d, resource_size_t start, resource_size_t len, unsigned long flags)
{
    d->resource[0].start = start;
    // The end of a resource is inclusive, hence the -1: a start of 0x60000080 and a length of 0x80
    // end at 0x600000ff.
    d->resource[0].end = start + len - 1;
    d->resource[0].flags = flags;
}
// The address has bit 7 set, which is the condition the PLX 9050 rows are about. Revision 1 must
// end up with 0 to 0xff, while revision 2 keeps its length of 0x80.
void bar0_mem128_bit7(pci_dev* d) { set_bar0(d, 0x60000080, 0x80, IORESOURCE_MEM); }
// Eight ports at 0x1008, an address with bit 3 set. The fixup is expected to ask for 16 ports
// instead, 0 to 0xf.
void bar0_io8_bit3(pci_dev* d) { set_bar0(d, 0x1008, 8, IORESOURCE_IO); }
// A 4 KB window, far from the 64 MB that the S3 row expects after the fixup.
void bar0_mem4k(pci_dev* d) { set_bar0(d, 0x60001000, 0x1000, IORESOURCE_MEM); }
void with_vpd(fn* f) { add_cap(f, PCI_CAP_ID_VPD, 8); }

// Names the case a failed expectation belongs to.
void note(bool ok, const char* name)
{
    // The expectation macros report an expression but not the row, so their result is passed
    // through here. Nothing is printed for a pass.
    if (!ok)
        printk(KERN_ERR "... in the case \"%s\"\n", name);
}

// A start of 0 with only the end set describes a size still to be given an address. The end is
// inclusive, so 7 means 8 bytes and 0x3ffffff means 64 MB.
bool bar0_covers(pci_dev* d, resource_size_t end) { return d->resource[0].start == 0 && d->resource[0].end == end; }

// Plain ints, so that `pass` can also hold -1, which stands for no phase at all.
constexpr int kNone = -1, kHeader = pci_fixup_header, kFinal = pci_fixup_final;
constexpr int kResumeEarly = pci_fixup_resume_early;

// Many rows come in pairs, one where the fixup must act and one where a different revision, board
// or register value must leave things alone. For the Netmos cards the subsystem id counts the
// ports: 0x0012 is one parallel and two serial, so the class changes, while 0x0002 has no parallel
// port and keeps it.
const quirk_case cases[] = {
    // Records and fields.
    {"cs5536 all-zero BAR 0", 0x1022, 0x2090, 0x060100, 0, 0, 0, {}, kNone, {},
     "CS5536 ISA bridge bug detected (incorrect header); workaround applied.",
     [](pci_dev* d) { return bar0_covers(d, 7); }, nullptr},
    {"netmos with a parallel port", 0x9710, 0x9845, 0x070002, 0, 0x1000, 0x0012, {}, kNone, {},
     "Netmos 9845 (1 parallel, 2 serial); changing class SERIAL to OTHER (use parport_serial)",
     [](pci_dev* d) { return d->class_ == 0x078002; }, nullptr},
    {"netmos 9835 of the serial-only board", 0x9710, 0x9835, 0x070002, 0, 0x1014, 0x0299, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->class_ == 0x070002; }, nullptr},
    {"netmos without parallel ports", 0x9710, 0x9845, 0x070002, 0, 0x1000, 0x0002, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->class_ == 0x070002; }, nullptr},
    {"plx 9050 rev 1", 0x10b5, 0x9050, 0x068000, 1, 0, 0, {}, kHeader, {},
     "Re-allocating PLX PCI 9050 BAR 0 to length 256 to avoid bit 7 bug",
     [](pci_dev* d) { return bar0_covers(d, 0xff); }, nullptr, bar0_mem128_bit7},
    {"plx 9050 rev 2", 0x10b5, 0x9050, 0x068000, 2, 0, 0, {}, kHeader, {}, nullptr,
     [](pci_dev* d) { return pci_resource_len(d, 0) == 0x80; }, nullptr, bar0_mem128_bit7},
    {"tc86c001 BAR 0 with bit 3", 0x102f, 0x0105, 0x010185, 0, 0, 0, {}, kHeader, {}, nullptr,
     [](pci_dev* d) { return bar0_covers(d, 0xf); }, nullptr, bar0_io8_bit3},
    {"s3 BAR 0 not 64 MB", 0x5333, 0x8880, 0x030000, 0, 0, 0, {}, kHeader, {}, nullptr,
     [](pci_dev* d) { return bar0_covers(d, 0x3ffffff); }, nullptr, bar0_mem4k},
    {"dunord BAR 1", 0x5544, 0x0001, 0x048000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->resource[1].start == 0 && d->resource[1].end == 0xffffff; }, nullptr},
    {"ti816x of class 0", 0x104c, 0xb800, 0x000000, 0, 0, 0, {}, kNone, {}, "Setting PCI class for 816x PCIe device",
     [](pci_dev* d) { return d->class_ == 0x040000; }, nullptr},
    {"ti816x of another class", 0x104c, 0xb800, 0x048000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->class_ == 0x048000; }, nullptr},
    {"ncr 53c810 rev 1", 0x1000, 0x0001, 0x000000, 1, 0, 0, {}, kNone, {}, "NCR 53c810 rev 1 detected; setting PCI class",
     [](pci_dev* d) { return d->class_ == 0x010000; }, nullptr},
    {"eisa bridge", 0x8086, 0x0482, 0x068000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->class_ == 0x060200; }, nullptr},
    {"citrine", 0x1014, 0x028c, 0x068000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->cfg_size == 160; }, nullptr},
    {"broken INTx masking", 0x1814, 0x0601, 0x028000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->broken_intx_masking == 1; }, nullptr},
    {"hotplug bridge", 0x3388, 0x0020, 0x068000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->is_hotplug_bridge == 1; }, nullptr},
    {"256-byte payload", 0x1924, 0x0710, 0x020000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->pcie_mpss == 1; }, nullptr},
    {"transparent bridge", 0x8086, 0x124b, 0x068000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->transparent == 1; }, nullptr},
    {"IDE without D3", 0x1166, 0x0211, 0x01018a, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return (d->dev_flags & PCI_DEV_FLAGS_NO_D3) != 0; }, nullptr},
    {"host bridge memory always on", 0x1e9c, 0x0600, 0x060000, 0, 0, 0, {}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->mmio_always_on == 1; }, nullptr},
    {"p64h2 1K I/O windows", 0x8086, 0x1460, 0x068000, 0, 0, 0, {{0x40, 2, 0x200}}, kNone, {},
     "Enable I/O Space to 1KB granularity", [](pci_dev* d) { return d->io_window_1k == 1; }, nullptr},
    {"mellanox parity", 0x15b3, 0x5a44, 0x0c0600, 0, 0, 0, {}, kFinal, {}, nullptr,
     [](pci_dev* d) { return d->broken_parity_status == 1; }, nullptr},
    {"mch overflow device", 0x8086, 0x2570, 0x060000, 0, 0, 0, {{0xf4, 1, 0x01}}, kNone, {{0xf4, 1, 0x03}},
     "Enabling MCH 'Overflow' Device", nullptr, nullptr},
    {"pcie mch without msi", 0x8086, 0x3590, 0x060000, 0, 0, 0, {}, kFinal, {}, nullptr,
     [](pci_dev* d) { return d->no_msi == 1; }, nullptr},
    {"intel pcie pm", 0x8086, 0x2601, 0x060000, 0, 0, 0, {}, kFinal, {}, nullptr,
     [](pci_dev* d) { return d->no_d1d2 == 1 && pci_pm_d3_delay == 120; }, nullptr},
    {"via acpi irq", 0x1106, 0x3040, 0x068000, 0, 0, 0, {{0x42, 1, 0x0b}}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->irq == 11; }, nullptr},
    {"via acpi irq 2 ignored", 0x1106, 0x3040, 0x068000, 0, 0, 0, {{0x42, 1, 0x02}}, kNone, {}, nullptr,
     [](pci_dev* d) { return d->irq != 2; }, nullptr},
    {"vpd of the SoC maker's controller", 0x1e9b, 0x5e00, 0x020000, 0, 0, 0, {}, kFinal, {}, nullptr,
     [](pci_dev* d) { return d->vpd && d->vpd->len == 128; }, with_vpd},
    {"vpd of a late revision kept", 0x1e9b, 0x5e04, 0x020000, 16, 0, 0, {}, kFinal, {}, nullptr,
     [](pci_dev* d) { return d->vpd && d->vpd->len > 128; }, with_vpd},
    {"vpd of the sixth controller kept", 0x1e9b, 0x5e05, 0x020000, 0, 0, 0, {}, kFinal, {}, nullptr,
     [](pci_dev* d) { return d->vpd && d->vpd->len > 128; }, with_vpd},

    // Configuration registers.
    {"amd ide to ahci", 0x1002, 0x4380, 0x010185, 0, 0, 0, {{0x08, 4, 0x01018500}, {0x40, 1, 0x00}}, kNone,
     {{0x09, 1, 0x01}, {0x0a, 1, 0x06}}, "set SATA to AHCI mode", [](pci_dev* d) { return d->class_ == 0x010601; },
     nullptr},
    {"ide modes differ", 0x8086, 0x248a, 0x010181, 0, 0, 0, {{0x08, 4, 0x01018100}}, kNone, {{0x09, 1, 0x80}},
     "IDE mode mismatch; forcing legacy mode", [](pci_dev* d) { return d->class_ == 0x010180; }, nullptr},
    {"csb5 ide native bits", 0x1166, 0x0212, 0x01018f, 0, 0, 0, {{0x08, 4, 0x01018f00}}, kNone, {{0x09, 1, 0x8a}},
     nullptr, [](pci_dev* d) { return d->class_ == 0x01018a; }, nullptr},
    {"jmicron jmb362", 0x197b, 0x2362, 0x010185, 0, 0, 0, {{0x40, 4, 0xffffffff}, {0x80, 4, 0x01000000}}, kNone,
     {{0x40, 4, 0xff32adfd}, {0x80, 4, 0}}, nullptr, nullptr, nullptr},
    {"jmicron jmb365", 0x197b, 0x2365, 0x010185, 0, 0, 0, {{0x40, 4, 0}, {0x80, 4, 0}}, kNone,
     {{0x40, 4, 0x00c2a1b3}, {0x80, 4, 0x01000000}}, nullptr, nullptr, nullptr},
    {"sis 96x smbus", 0x1039, 0x0961, 0x060100, 0, 0, 0, {{0x77, 1, 0x13}}, kNone, {{0x77, 1, 0x03}},
     "Enabling SiS 96x SMBus", nullptr, nullptr},
    // Firmware hides the SMBus again over a sleep; it is found again on resume.
    {"sis 96x smbus on resume", 0x1039, 0x0018, 0x060100, 0, 0, 0, {{0x77, 1, 0x00}}, kResumeEarly,
     {{0x77, 1, 0x02}}, "Enabling SiS 96x SMBus", nullptr, nullptr,
     [](pci_dev* d) { pci_write_config_byte(d, 0x77, 0x12); }},
    {"asus ac97", 0x1106, 0x3227, 0x060100, 0, 0x1043, 0x1234, {{0x50, 1, 0xc1}}, kNone, {{0x50, 1, 0x01}},
     "Enabled onboard AC97/MC97 devices", nullptr, nullptr},
    {"ac97 of another board", 0x1106, 0x3227, 0x060100, 0, 0x1458, 0x1234, {{0x50, 1, 0xc1}}, kNone,
     {{0x50, 1, 0xc1}}, nullptr, nullptr, nullptr},
    {"mediagx disconnect boundary", 0x1078, 0x0001, 0x060000, 0, 0, 0, {{0x41, 1, 0x12}}, kFinal, {{0x41, 1, 0x10}},
     "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x10)", nullptr, nullptr},
    {"amd ordering", 0x1022, 0x700c, 0x060000, 0, 0, 0, {{0x4c, 4, 0x01}, {0x84, 4, 0x00}}, kFinal,
     {{0x4c, 4, 0x07}, {0x84, 4, 1u << 23}}, "BIOS failed to enable PCI standards compliance; fixing this error",
     nullptr, nullptr},
    {"450nx c0 restreaming", 0x8086, 0x84cb, 0x060000, 4, 0, 0, {{0x40, 2, 0x0041}}, kFinal, {{0x40, 2, 0x0001}},
     "C0 revision 450NX. Disabling PCI restreaming", nullptr, nullptr},
    {"450nx other revision", 0x8086, 0x84cb, 0x060000, 3, 0, 0, {{0x40, 2, 0x0041}}, kFinal, {{0x40, 2, 0x0041}},
     nullptr, nullptr, nullptr},

    // Flags for drivers loaded later.
    {"triton", 0x8086, 0x7100, 0x060000, 0, 0, 0, {}, kFinal, {}, "Limiting direct PCI/PCI transfers",
     [](pci_dev*) { return pci_pci_problems == PCIPCI_TRITON; }, nullptr},
    {"ali magik", 0x10b9, 0x1651, 0x060000, 0, 0, 0, {}, kFinal, {}, "Limiting direct PCI/PCI transfers",
     [](pci_dev*) { return pci_pci_problems == (PCIPCI_ALIMAGIK | PCIPCI_TRITON); }, nullptr},
    {"sis no pci-pci", 0x1039, 0x0496, 0x060000, 0, 0, 0, {}, kFinal, {}, "Disabling direct PCI/PCI transfers",
     [](pci_dev*) { return pci_pci_problems == PCIPCI_FAIL; }, nullptr},
    {"amd 8151 rev 0x13", 0x1022, 0x7454, 0x060000, 0x13, 0, 0, {}, kFinal, {},
     "Chipset erratum: Disabling direct PCI/AGP transfers", [](pci_dev*) { return pci_pci_problems == PCIAGP_FAIL; },
     nullptr},
    {"amd 8151 rev 0x12", 0x1022, 0x7454, 0x060000, 0x12, 0, 0, {}, kFinal, {}, nullptr,
     [](pci_dev*) { return pci_pci_problems == 0; }, nullptr},
    {"isa dma hangs", 0x1106, 0x0586, 0x060100, 0, 0, 0, {}, kFinal, {}, "Activating ISA DMA hang workarounds",
     [](pci_dev*) { return isa_dma_bridge_buggy == 1; }, nullptr},

    // Decode ranges reported by south bridges.
    {"piix4 devres", 0x8086, 0x7113, 0x068000, 0, 0, 0, {{0x5c, 4, 1u << 29}, {0x68, 4, 0x00130a00}, {0x6c, 4, 0xd0000081}},
     kNone, {}, "PIIX4 devres E PIO at 0a00-0a03", nullptr, nullptr},
    {"piix4 devres memory", 0x8086, 0x7113, 0x068000, 0, 0, 0, {{0x5c, 4, 1u << 29}, {0x6c, 4, 0xd0000081}}, kNone,
     {}, "PIIX4 devres F MMIO at d0000000-d001ffff", nullptr, nullptr},
    {"ich6 acpi range claimed", 0x8086, 0x2640, 0x060100, 0, 0, 0, {{0x44, 1, 0x80}, {0x40, 4, 0x00002001}}, kNone, {},
     "quirk: [io  0x2000-0x207f] claimed by ICH6 ACPI/GPIO/TCO",
     [](pci_dev* d) { return d->resource[PCI_BRIDGE_RESOURCES].start == 0x2000 && d->resource[PCI_BRIDGE_RESOURCES].parent; },
     nullptr},
    {"ich6 acpi range off", 0x8086, 0x2640, 0x060100, 0, 0, 0, {{0x44, 1, 0x00}, {0x40, 4, 0x00002001}}, kNone, {},
     nullptr, [](pci_dev* d) { return d->resource[PCI_BRIDGE_RESOURCES].flags == 0; }, nullptr},
    {"ich7 generic decode", 0x8086, 0x27b8, 0x060100, 0, 0, 0, {{0x84, 4, 0x00fc0a01}}, kNone, {},
     "ICH7 LPC Generic IO decode 1 PIO at 0a00 (mask 00ff)", nullptr, nullptr},
    {"ich6 generic decode", 0x8086, 0x2640, 0x060100, 0, 0, 0, {{0x88, 4, 0x00000b05}}, kNone, {},
     "LPC Generic IO decode 2 PIO at 0b00-0b0f", nullptr, nullptr},
};

}  // namespace

// Builds a host with a single function for each row, scans it, runs a further phase if the row
// asks for one, then checks registers, log and record in that order. A failed row is named and the
// loop goes on to the next.
KTEST_STAGE(KTEST_LATE, pci_quirk_hooks, table)
{
    int domain = 0x40;
    for (const quirk_case& c : cases) {
        // Made anew for each row, so flags set by one fixup do not reach the next row.
        saved_globals saved;
        // Has to be cleared before the scan, which may set it again. The rows compare the whole
        // value, and the functions fixed up at boot have already left PCIPCI_TRITON in it.
        pci_pci_problems = 0;
        // Without this a value of 1 left from earlier would let the ISA DMA row pass even if its
        // fixup did nothing.
        isa_dma_bridge_buggy = 0;
        host h(domain++);
        fn* f = make_fn(1, 0, c.vendor, c.device, c.class_code);
        f->set8(PCI_REVISION_ID, c.rev);
        f->set16(PCI_SUBSYSTEM_VENDOR_ID, c.ss_vendor);
        f->set16(PCI_SUBSYSTEM_ID, c.ss_device);
        if (c.setup)
            c.setup(f);
        // Comes after the ids so that a preset overlapping them wins, and before the function is
        // added and scanned.
        for (const reg& r : c.preset)
            if (r.width)
                preset(f, r);
        h.add(f);
        // Taken ahead of the scan because early, header and final fixups all print while it runs.
        const u64 mark = klog_mark();
        if (!h.scan(false)) {
            // The constant false records the failure and also makes `note` print the row's name.
            note(KEXPECT_TRUE(false), c.name);
            continue;
        }
        // Bus 0, slot 1, which is where `make_fn` placed the function.
        pci_dev* d = h.dev(0, 1);
        note(KEXPECT_TRUE(d), c.name);
        if (!d)
            continue;
        // Must precede the explicit phase, which is the first to see these values. The SiS resume
        // row depends on that: its register is 0 during the scan, is set to 0x12 here, and has bit
        // 4 cleared by the resume phase, giving 0x02.
        if (c.prepare)
            c.prepare(d);
        // The final phase ran when the scan added the function.
        if (c.pass != kNone && c.pass != kFinal)
            pci_fixup_device((pci_fixup_pass)c.pass, d);
        // Read back through configuration space, so a fixup that changed only the kernel's record
        // would fail here.
        for (const reg& r : c.expect)
            if (r.width)
                note(KEXPECT_EQ(cfg(d, r.off, r.width), r.val), c.name);
        // Counts from before the scan, so a message printed both there and in the explicit phase
        // would make two and fail.
        if (c.msg)
            note(KEXPECT_EQ(klog_count(mark, c.msg), 1), c.name);
        if (c.check && !KEXPECT_TRUE(c.check(d)))
            note(false, c.name);
    }
}

// Read completion coalescing is left alone while payload tuning is off, and
// turned off, with one report per boot, once it is on.
KTEST_STAGE(KTEST_LATE, pci_quirk_hooks, intel_mc_errata_follows_bus_tuning)
{
    saved_globals saved;
    host h(0x70);
    fn* f = make_fn(1, 0, 0x8086, 0x25d0, 0x060000);
    // Bit 10 is the one expected to go: 0x0401 becomes 0x0001 here, and 0x0400 on the second
    // function becomes 0.
    preset(f, {0x48, 2, 0x0401});
    fn* g = make_fn(2, 0, 0x8086, 0x65c0, 0x060000);
    preset(g, {0x48, 2, 0x0400});
    h.add(f);
    h.add(g);
    // Set before the scan because the scan runs the header phase, which must leave the register
    // untouched under this setting.
    pcie_bus_config = PCIE_BUS_TUNE_OFF;
    KASSERT_TRUE(h.scan(false));
    pci_dev* d = h.dev(0, 1);
    pci_dev* e = h.dev(0, 2);
    KEXPECT_EQ(cfg(d, 0x48, 2), 0x0401u);

    const u64 mark = klog_mark();
    // The same header phase is now run by hand on both functions, with only the setting changed.
    pcie_bus_config = PCIE_BUS_SAFE;
    pci_fixup_device(pci_fixup_header, d);
    pci_fixup_device(pci_fixup_header, e);
    KEXPECT_EQ(cfg(d, 0x48, 2), 0x0001u);
    KEXPECT_EQ(cfg(e, 0x48, 2), 0u);
    // Two functions were corrected, yet at most one report may appear. None is accepted too, since
    // the single report of this boot may have been used up before the mark.
    KEXPECT_LE(klog_count(mark, "Read completion coalescing disabled due to hardware errata relating to 256B MPS."),
               1);
}

// The V-Link fixup rewrites interrupt lines only in the device range a VIA
// bridge set, and nothing before any bridge was seen.
KTEST_STAGE(KTEST_LATE, pci_quirk_hooks, via_vlink_interrupt_lines)
{
    saved_globals saved;
    host h(0x71);
    // Slot 17 will lie inside the range the bridge sets and slot 20 outside it; otherwise the two
    // are set up alike.
    h.add(make_fn(17, 0, 0x1106, 0x1234, 0x0c0300));
    h.add(make_fn(20, 0, 0x1106, 0x1235, 0x0c0300));
    KASSERT_TRUE(h.scan(false));
    pci_dev* d = h.dev(0, 17);
    pci_dev* e = h.dev(0, 20);
    // The record says 5 while the register says 11, so a rewrite shows as 11 turning into 5.
    d->irq = e->irq = 5;
    pci_write_config_byte(d, PCI_INTERRUPT_LINE, 11);
    pci_write_config_byte(e, PCI_INTERRUPT_LINE, 11);

    // Returns to the state before any bridge was seen. The boot-time functions include a south
    // bridge that has already set this to 15.
    via_vlink_dev_lo = -1;
    pci_fixup_device(pci_fixup_enable, d);
    KEXPECT_EQ(cfg(d, PCI_INTERRUPT_LINE, 1), 11u);

    // A VT8233 south bridge: devices 17 to 18 are routed through V-Link.
    fn* sb = make_fn(3, 0, 0x1106, 0x3074, 0x060100);
    // A second host, so that the first stays alive and `d` and `e` remain valid. The range is held
    // in global variables, so a bridge in domain 0x72 also governs the devices in domain 0x71.
    host h2(0x72);
    h2.add(sb);
    KASSERT_TRUE(h2.scan(false));
    KEXPECT_EQ(via_vlink_dev_lo, 17);
    const u64 mark = klog_mark();
    // The same call as before the bridge appeared; only the range has changed, so slot 17 now gets
    // its line rewritten.
    pci_fixup_device(pci_fixup_enable, d);
    pci_fixup_device(pci_fixup_enable, e);
    KEXPECT_EQ(cfg(d, PCI_INTERRUPT_LINE, 1), 5u);
    KEXPECT_EQ(cfg(e, PCI_INTERRUPT_LINE, 1), 11u);
    KEXPECT_TRUE(klog_has(mark, "VIA VLink IRQ fixup, from 11 to 5"));
}

// Fixups that look at other functions: the SMBus a board's host bridge
// hides, the VIA latency erratum, PIIX3 passive release, a bridge's
// subordinate bus and the devices behind it.
KTEST_STAGE(KTEST_LATE, pci_quirk_hooks, fixups_across_functions)
{
    saved_globals saved;
    // A board's host bridge (by its subsystem ids) and the LPC bridge that
    // hides the SMBus behind bit 3 of register 0xf2.
    struct board_case {
        int domain;
        u16 ss_device;
        // The expected value of `asus_hides_smbus` after the scan, which also decides whether the
        // log must hold the message.
        int hides;
        u32 f2_after;
    };
    // The two boards differ only in the subsystem device id. The first is recognised and has bit 3
    // cleared, 0x0009 to 0x0001; the second is not, and the register keeps 0x0009.
    constexpr board_case boards[] = {{0x73, 0x80f2, 1, 0x0001}, {0x74, 0x80f3, 0, 0x0009}};
    for (const board_case& b : boards) {
        // Cleared for each board, or the flag set by the first would unhide the SMBus on the
        // second as well.
        asus_hides_smbus = 0;
        host h(b.domain);
        fn* hb = make_fn(0, 0, 0x8086, 0x2570, 0x060000);
        hb->set16(PCI_SUBSYSTEM_VENDOR_ID, 0x1043);
        hb->set16(PCI_SUBSYSTEM_ID, b.ss_device);
        fn* lpc = make_fn(31, 0, 0x8086, 0x24d0, 0x060100);
        preset(lpc, {0xf2, 2, 0x0009});
        h.add(hb);
        h.add(lpc);
        const u64 mark = klog_mark();
        KASSERT_TRUE(h.scan(false));
        KEXPECT_EQ(asus_hides_smbus, b.hides);
        KEXPECT_EQ(cfg(h.dev(0, 31), 0xf2, 2), b.f2_after);
        // Checked both ways: the message must be present for the recognised board and absent for
        // the other.
        KEXPECT_EQ(klog_has(mark, "Enabled i801 SMBus device"), b.hides == 1);
    }
    {
        // A VIA north bridge next to a south bridge of a revision with the
        // latency erratum; one of another revision leaves it alone.
        struct sb_case {
            int domain;
            u8 rev;
            u32 reg76;
        };
        // Register 0x76 starts at 0x20 in both cases. Beside revision 0x40 bit 5 is cleared and
        // bit 4 set, giving 0x10; beside revision 0x43 it stays 0x20.
        constexpr sb_case sbs[] = {{0x78, 0x40, 0x10}, {0x79, 0x43, 0x20}};
        for (const sb_case& c : sbs) {
            host h(c.domain);
            fn* nb = make_fn(0, 0, 0x1106, 0x3112, 0x060000);
            preset(nb, {0x76, 1, 0x20});
            fn* sb = make_fn(7, 0, 0x1106, 0x0686, 0x060100);
            sb->set8(PCI_REVISION_ID, c.rev);
            h.add(nb);
            h.add(sb);
            KASSERT_TRUE(h.scan(false));
            const u64 mark = klog_mark();
            // Run by hand with both functions known to be present, since the outcome for the north
            // bridge depends on the revision of the south bridge. The mark just above limits the
            // log check to this run.
            pci_fixup_device(pci_fixup_final, h.dev(0, 0));
            KEXPECT_EQ(cfg(h.dev(0, 0), 0x76, 1), c.reg76);
            // An expected value of 0x10 doubles as the sign that the workaround applies, so the
            // message is required in that case and forbidden in the other.
            KEXPECT_EQ(klog_has(mark, "Applying VIA southbridge workaround"), c.reg76 == 0x10);
        }
    }
    {
        // An ICH6 whose register block base points into memory: the SMBus
        // stays hidden rather than the kernel's pages being written.
        asus_hides_smbus = 1;
        host h(0x77);
        fn* lpc = make_fn(31, 0, 0x8086, 0x2641, 0x060100);
        // Bit 0 is not part of the address: the log is expected to name 0x4000 as the base.
        lpc->set32(0xf0, 0x00004001);
        h.add(lpc);
        const u64 mark = klog_mark();
        KASSERT_TRUE(h.scan(false));
        KEXPECT_TRUE(klog_has(mark, "RCBA at 0x4000 lies in system memory; not mapped"));
        KEXPECT_FALSE(klog_has(mark, "Enabled ICH6/i801 SMBus device"));
        // A null pointer shows that no mapping of the register block was kept.
        KEXPECT_TRUE(asus_rcba_base == nullptr);
    }
    {
        // The check at the end of this block compares the whole value, so flags from the earlier
        // scans must not be left in it.
        pci_pci_problems = 0;
        host h(0x75);
        fn* piix3 = make_fn(7, 0, 0x8086, 0x7000, 0x060100);
        // Passive release is bit 1, so 0x01 is expected to become 0x03 with bit 0 preserved.
        preset(piix3, {0x82, 1, 0x01});
        fn* nb = make_fn(0, 0, 0x8086, 0x1237, 0x060000);
        h.add(nb);
        h.add(piix3);
        // The final phase runs as the scan adds the functions.
        const u64 mark = klog_mark();
        KASSERT_TRUE(h.scan(false));
        KEXPECT_EQ(cfg(h.dev(0, 7), 0x82, 1), 0x03u);
        KEXPECT_TRUE(klog_has(mark, "PIIX3: Enabling Passive Release"));
        KEXPECT_EQ(pci_pci_problems, (int)PCIPCI_NATOMA);
    }
    {
        host h(0x76);
        fn* amd = make_bridge(1);
        // `make_bridge` supplies a bridge with a bus behind it; only the ids and revision are
        // replaced so that the fixup matches. The revision appears in the message in hexadecimal,
        // 0x12 as "rev 12".
        amd->set16(PCI_VENDOR_ID, 0x1022);
        amd->set16(PCI_DEVICE_ID, 0x7450);
        amd->set8(PCI_REVISION_ID, 0x12);
        fn* xio = make_bridge(2);
        xio->set16(PCI_VENDOR_ID, 0x104c);
        xio->set16(PCI_DEVICE_ID, 0x8231);
        fn* child = make_fn(0, 0, 0x1e9c, 0x0300, 0x0b4000);
        // The mask includes bit 9, fast back-to-back enable, and bit 1, memory decoding. If bit 9
        // were not writable, the value stored further down would not stick and the fixup would
        // have nothing to clear.
        child->writable(PCI_COMMAND, 0x0757, 2);
        // Done before the scan, so the child is discovered on the bridge's secondary bus.
        attach(xio, child);
        h.add(amd);
        h.add(xio);
        const u64 mark = klog_mark();
        KASSERT_TRUE(h.scan(false));
        pci_dev* a = h.dev(0, 1);
        pci_dev* x = h.dev(0, 2);
        // Both subordinate buses are dereferenced below, so the test stops here if either bridge
        // or its bus was not found.
        KASSERT_TRUE(a && a->subordinate && x && x->subordinate);
        KEXPECT_TRUE(a->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MMRBC);
        KEXPECT_TRUE(klog_has(mark, "AMD8131 rev 12 detected; disabling PCI-X MMRBC"));
        // Fast back-to-back transfers turned on behind the bridge go off.
        pci_dev* c = list_first_entry(&x->subordinate->devices, pci_dev, bus_list);
        // Turns on bit 9 together with bit 1, so the check can tell a fixup that clears one bit
        // from one that clears the whole register.
        pci_write_config_word(c, PCI_COMMAND, 0x0202);
        const u64 mark2 = klog_mark();
        // The scan's own final phase came before bit 9 was set, so the phase is run again on the
        // bridge, and a second mark keeps the scan's messages out of the check.
        pci_fixup_device(pci_fixup_final, x);
        KEXPECT_TRUE(klog_has(mark2, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled"));
        // 0x0202 without bit 9 is 0x0002: memory decoding on the child has to survive.
        KEXPECT_EQ(cfg(c, PCI_COMMAND, 2), 0x0002u);
    }
}
