// Chip support: strap decoding, the system type, MAC addresses, the
// platform's instruction emulation, I/O accessors and delay loop counts.
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/qrnlstb.h>
#include <asm/traps.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

KTEST(platform, features_from_straps)
{
    const struct {
        u32 straps;
        qchip_features f;  // enet, pm, sata, pci, smp, enet1, usb
    } cases[] = {
        {0x00004001, {1, 1, 0, 0, 1, 0, 1}},
        {0x00000000, {1, 1, 1, 1, 1, 1, 1}},
        {0x00000003, {1, 1, 1, 1, 0, 0, 1}},
        {0x00000004, {1, 1, 1, 1, 1, 0, 1}},
        {0x00000006, {1, 1, 1, 1, 1, 0, 1}},
        {0x00000005, {1, 1, 1, 1, 1, 1, 1}},
        {0x00000008, {1, 1, 1, 1, 1, 1, 1}},
        {0x00004000, {1, 1, 0, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        qchip_features f = qchip_features_from_straps(c.straps);
        if (memcmp(&f, &c.f, sizeof(f)))
            ktest_fail(__ktest, __FILE__, __LINE__, "straps %08x: sata %d pci %d smp %d enet1 %d", c.straps,
                       f.sata, f.pci, f.smp, f.enet1);
    }
    // The emulated board: no SATA, no PCI, no second MAC.
    KEXPECT_EQ(qrnl_sata_enabled, 0);
    KEXPECT_EQ(qrnl_pci_enabled, 0);
    KEXPECT_EQ(qrnl_enet1_enabled, 0);
    KEXPECT_EQ(qrnl_smp_enabled, 1);
}

KTEST(platform, ram_size_from_straps)
{
    const struct {
        u32 straps;
        unsigned long mb;
    } cases[] = {
        {0x00402000, 256}, {0x00602000, 512}, {0x00000000, 128}, {0x00200000, 256},
        {0x00006000, 0},   {0x00608000, 512}, {0x0040c000, 0},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(qchip_ram_size_from_straps(c.straps), c.mb);
}

KTEST(platform, system_type_and_mac_addresses)
{
    KEXPECT_STREQ(get_system_type(), "QNL3620B0 STB platform");

    u8 saved[6], first[6], second[6];
    memcpy(saved, qrnl_primary_macaddr, 6);
    qrnl_alloc_macaddr(first);
    qrnl_alloc_macaddr(second);
    KEXPECT_MEMEQ(first, saved, 6);
    KEXPECT_EQ(second[4], (u8)(first[4] + 1));
    KEXPECT_EQ(second[5], first[5]);
    memcpy(qrnl_primary_macaddr, saved, 6);
}

KTEST(platform, emulated_opcodes)
{
    pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    unsigned long saved_tp = current_thread_info()->tp_value;
    current_thread_info()->tp_value = 0xabcd0000;
    int before = qrnl_rdhwr_count;

    KEXPECT_EQ(qrnl_simulate_opcode(&regs, 0x7c03e83b), 0);  // rdhwr $3, $29
    KEXPECT_EQ(regs.regs[3], 0xabcd0000ul);
    KEXPECT_EQ(qrnl_rdhwr_count, before + 1);
    KEXPECT_EQ(qrnl_simulate_opcode(&regs, 0x40027800), 0);  // mfc0 $2, $15
    KEXPECT_EQ(regs.regs[2], (unsigned long)read_c0_prid());
    KEXPECT_EQ(qrnl_simulate_opcode(&regs, 0x00000000), -1);

    // The general rdhwr emulation behind the platform's.
    KEXPECT_EQ(simulate_rdhwr(&regs, 0x7c05003b), 0);  // rdhwr $5, $0: the CPU number
    KEXPECT_EQ(regs.regs[5], 0ul);
    KEXPECT_EQ(simulate_rdhwr(&regs, 0x7c0518bb), 0);  // $3: count resolution
    KEXPECT_EQ(regs.regs[5], 2ul);
    KEXPECT_EQ(simulate_rdhwr(&regs, 0x7c05203b), -1);  // $4 does not exist
    KEXPECT_EQ(simulate_rdhwr(&regs, 0x0000000c), -1);  // not an rdhwr
    current_thread_info()->tp_value = saved_tp;
}

KTEST(io, accessors_and_port_map)
{
    u32 word __aligned(4) = 0;
    u16 half __aligned(2) = 0x1234;
    KEXPECT_EQ(ioread16be(&half), (u16)0x3412);
    KEXPECT_EQ(ioread16(&half), (u16)0x1234);
    iowrite32be(0x11223344, &word);
    KEXPECT_EQ(word, 0x44332211u);
    KEXPECT_EQ(ioread32be(&word), 0x11223344u);

    u32 src[3] = {1, 2, 3}, dst[3] = {0, 0, 0};
    __iowrite32_copy(dst, src, 3);
    KEXPECT_MEMEQ(dst, src, sizeof(src));
    u16 out[2] = {7, 7};
    ioread16_rep(&half, out, 0);
    KEXPECT_EQ(out[0], (u16)7);
    ioread16_rep(&half, out, 2);
    KEXPECT_EQ(out[1], (u16)0x1234);

    KEXPECT_EQ((unsigned long)ioport_map(0xffff, 1), mips_io_port_base + 0xffff);
    KEXPECT_EQ(ioport_map(0x10000, 1), (void*)nullptr);
}

KTEST(delay, loop_counts)
{
    const struct {
        unsigned long t, lpj, udelay_loops, ndelay_loops;
    } cases[] = {
        {1000, 1000000, 1000007, 1164},
        {0, 1000000, 0, 0},
        {1, 135000, 135, 0},
        {20, 1350000, 27000, 31},
    };
    for (const auto& c : cases) {
        KEXPECT_EQ(mips_udelay_loops(c.t, c.lpj), c.udelay_loops);
        KEXPECT_EQ(mips_ndelay_loops(c.t, c.lpj), c.ndelay_loops);
    }
}
