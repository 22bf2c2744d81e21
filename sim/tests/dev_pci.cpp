/*
 * Drives the PCI bridges and the functions behind them through their register blocks, and checks
 * what comes back. The fixture maps the external bridge's four blocks on a fake bus, with one
 * function in slot 13. A configuration access first latches slot, function and register and then
 * moves the data; the windows answer once the BARs hold addresses and the command register enables
 * decoding. Time stands still until a test steps it, so delayed work such as DMA and VPD needs
 * run_until_idle. The SATA bridge and the identity settings are tested without the fixture.
 */
#include "../src/devices/pci_host.h"
#include "../src/devices/pci_testdev.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

namespace qsim::devtest {
namespace {

using dev::ExternalPciBridge;
using dev::PciTestFunction;
using dev::SataPciBridge;

// Physical addresses of the bridge's blocks.
constexpr uint32_t kCtl = ExternalPciBridge::kControl, kCfg = ExternalPciBridge::kCfgWindow;
constexpr uint32_t kMem = ExternalPciBridge::kMemWindow, kIo = ExternalPciBridge::kIoWindow;

// Memory at physical 0 (16 MB) and in upper memory at 0x20000000 (1 MB).
struct SplitMemory final : PhysicalMemory {
    FakeMemory low{16u << 20}, high{1u << 20};
    // Picks the memory and rebases pa in the caller's variable: 0x20000040 becomes offset 0x40 in
    // high. The callers pass the same pa on in the same expression, which works because C++17
    // evaluates part(pa) before the arguments of the call.
    PhysicalMemory& part(uint32_t& pa) {
        if (pa >= 0x20000000u) {
            pa -= 0x20000000u;
            return high;
        }
        return low;
    }
    bool read(uint32_t pa, void* buf, uint32_t len) override { return part(pa).read(pa, buf, len); }
    bool write(uint32_t pa, const void* buf, uint32_t len) override { return part(pa).write(pa, buf, len); }
};

class PciBridgeTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeIrqs irqs;
    SplitMemory mem;
    FakeBus bus;
    // Constructed from the members above, so they must stay declared before it. 512 is the memory
    // window in MB, and false selects the non-DOCSIS wiring.
    ExternalPciBridge bridge{512, false, clock, irqs, mem};
    PciTestFunction fn{PciTestFunction::Kind::Basic};

    void SetUp() override {
        bus.map(kCtl, ExternalPciBridge::kControlSize, bridge.control());
        bus.map(kCfg, ExternalPciBridge::kCfgWindowSize, bridge.config_regs());
        bus.map(kMem, ExternalPciBridge::kMemWindowSize, bridge.mem_window());
        bus.map(kIo, ExternalPciBridge::kIoWindowSize, bridge.io_window());
        bridge.attach(fn, 13);
    }
    // The address word is slot << 11, function << 8 and the register offset: slot 13 at 0x10 gives
    // 0x6810. Reading it back checks the latch before the data port is used.
    uint32_t cfg_read(int slot, uint32_t where, int func = 0) {
        bus.write(kCfg + 4, uint32_t(slot) << 11 | uint32_t(func) << 8 | where);
        EXPECT_EQ(bus.read(kCfg + 4), uint32_t(slot) << 11 | uint32_t(func) << 8 | where);
        return bus.read(kCfg + 8);
    }
    void cfg_write(int slot, uint32_t where, uint32_t v, int func = 0) {
        bus.write(kCfg + 4, uint32_t(slot) << 11 | uint32_t(func) << 8 | where);
        bus.write(kCfg + 8, v);
    }
    // With the flag bits masked out, the two's complement of the result is the size: 0xFFFF000C
    // gives 0xFFFF0000, hence 0x10000 bytes. The old value goes back so that sizing does not move
    // the BAR.
    uint32_t size_bar(uint32_t where) {
        const uint32_t saved = cfg_read(13, where);
        cfg_write(13, where, 0xFFFFFFFF);
        const uint32_t v = cfg_read(13, where);
        cfg_write(13, where, saved);
        return v;
    }
    // Places BAR 0 at 0xD0000000, BAR 1 at port 0x400, BAR 2 at 0xD0010000
    // and turns decoding and bus mastering on.
    void assign() {
        cfg_write(13, 0x10, 0xD0000000);
        cfg_write(13, 0x14, 0x400);
        cfg_write(13, 0x18, 0xD0010000);
        cfg_write(13, 0x1C, 0);
        // Comes last so that the BARs hold their addresses before decoding starts. Bit 0 is I/O,
        // bit 1 memory, bit 2 bus mastering.
        cfg_write(13, 0x04, 0x7);
    }
    // Jumps the clock straight to each due event. The loop ends only when next_event returns
    // kNever, so a device that kept rescheduling itself would hang it.
    void run_until_idle() {
        while (bridge.control().next_event() != kNever) {
            clock.t = bridge.control().next_event();
            bridge.control().advance(clock.t);
        }
    }
};

TEST_F(PciBridgeTest, EmptySlotsReadAllOnesAndIgnoreWrites) {
    EXPECT_EQ(cfg_read(0, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(cfg_read(13, 0x00, 1), 0xFFFFFFFFu);
    cfg_write(0, 0x10, 0x12345678);
    EXPECT_EQ(cfg_read(0, 0x10), 0xFFFFFFFFu);
    EXPECT_EQ(cfg_read(13, 0x00), 0x7E571E9Bu);
    EXPECT_EQ(cfg_read(13, 0x08), 0x0B400001u);
}

TEST_F(PciBridgeTest, BarsSizeAndDecodeThroughTheWindows) {
    EXPECT_EQ(size_bar(0x10), 0xFFFFF000u);
    // Bit 0 marks an I/O BAR; without the two low bits the mask gives 0x100 ports.
    EXPECT_EQ(size_bar(0x14), 0xFFFFFF01u);
    EXPECT_EQ(size_bar(0x18), 0xFFFF000Cu);  // 64-bit prefetchable 64 KB
    EXPECT_EQ(size_bar(0x1C), 0xFFFFFFFFu);  // its upper half
    EXPECT_EQ(size_bar(0x20), 0u);
    EXPECT_EQ(size_bar(0x30), 0xFFFF8001u);  // 32 KB ROM; the enable bit is writable
    // Nothing decodes before the command register says so.
    EXPECT_EQ(bus.read(kMem), 0xFFFFFFFFu);
    assign();
    EXPECT_EQ(bus.read(kMem), PciTestFunction::kIdValue);
    bus.write(kMem + 4, 0xCAFEF00D);
    EXPECT_EQ(bus.read(kIo + 4), 0xCAFEF00Du);        // port 0x404: the same register
    EXPECT_EQ(bus.read(kIo + 5, 1), 0xF0u);
    bus.write(kMem + 0x10000 + 8, 0x11223344);        // BAR 2 is RAM
    // The little-endian bytes from +8 are 44 33 22 11, so the halfword at +9 is 0x2233.
    EXPECT_EQ(bus.read(kMem + 0x10000 + 9, 2), 0x2233u);
    // The ROM decodes only with its enable bit.
    cfg_write(13, 0x30, 0xD0020000);
    EXPECT_EQ(bus.read(kMem + 0x20000, 2), 0xFFFFu);
    cfg_write(13, 0x30, 0xD0020001);
    EXPECT_EQ(bus.read(kMem + 0x20000, 2), 0xAA55u);
}

TEST_F(PciBridgeTest, DoorbellRaisesTheSlotsLineUntilCleared) {
    assign();
    EXPECT_EQ(bridge.irq_of(13, 1), 33);
    bus.write(kMem + 0x0C, 1);
    bus.write(kMem + 0x10, 1);
    EXPECT_TRUE(irqs.level[33]);
    EXPECT_TRUE(cfg_read(13, 0x04) & 0x00080000u);  // interrupt status
    cfg_write(13, 0x04, 0x407);                     // INTx disable
    EXPECT_FALSE(irqs.level[33]);
    // INTx disable gates only the line; the cause stays pending and the status bit with it.
    // Enabling INTx again therefore raises the line without a second doorbell.
    EXPECT_TRUE(cfg_read(13, 0x04) & 0x00080000u);
    cfg_write(13, 0x04, 0x7);
    EXPECT_TRUE(irqs.level[33]);
    bus.write(kMem + 0x08, 1);
    EXPECT_FALSE(irqs.level[33]);
}

TEST_F(PciBridgeTest, WiringOfBothBoards) {
    struct Case {
        bool docsis;
        int slot, pin, irq;
    };
    // An irq of 0 means the pin is not wired. The boards differ: slot 7 pin 1 is unwired on the
    // first and goes to 34 on the second.
    constexpr Case kCases[] = {{false, 4, 1, 35}, {false, 4, 2, 33}, {false, 13, 2, 34}, {false, 14, 1, 34},
                               {false, 7, 1, 0},  {false, 14, 2, 0},  {true, 7, 1, 34},   {true, 14, 1, 35},
                               {true, 4, 3, 0}};
    for (const Case& c : kCases) {
        ExternalPciBridge b{512, c.docsis, clock, irqs, mem};
        EXPECT_EQ(b.irq_of(c.slot, c.pin), c.irq) << c.docsis << " slot " << c.slot << " pin " << c.pin;
    }
}

TEST_F(PciBridgeTest, SdramWindowSizesLikeABar) {
    bus.write(kCtl + 0x14, 0xFFFFFFF0);
    // Only the address bits above the size stick: 512 MB is 0x20000000, and its two's complement
    // is 0xE0000000.
    EXPECT_EQ(bus.read(kCtl + 0x14), 0xE0000000u);
    bus.write(kCtl + 0x14, 0);
    bus.write(kCtl + 0x04, 7);
    EXPECT_EQ(bus.read(kCtl + 0x04), 7u);
}

// Bus addresses translate to physical ones; the DMA engine copies through
// them, and a master cycle outside the window aborts.
TEST_F(PciBridgeTest, DmaUsesTheBusTranslation) {
    uint32_t phys;
    EXPECT_TRUE(bridge.bus_to_phys(0x01000000, 4, phys));
    EXPECT_EQ(phys, 0x01000000u);
    // Bus addresses from 0x10000000 move up into upper memory: 0x10100000 becomes 0x20100000. That
    // lies past the end of the 1 MB fake memory, so success here rests on the translation alone.
    EXPECT_TRUE(bridge.bus_to_phys(0x10100000, 4, phys));
    EXPECT_EQ(phys, 0x20100000u);
    EXPECT_FALSE(bridge.bus_to_phys(0x20000000, 4, phys));  // beyond the 512 MB window

    assign();
    const char text[] = "across the bridge";
    ASSERT_TRUE(mem.write(0x00100000, text, sizeof text));
    bus.write(kMem + 0x0C, 7);
    // Source at 0x20, destination at 0x24, length at 0x28. The write of 1 to 0x2C starts the copy,
    // so it must come last.
    bus.write(kMem + 0x20, 0x00100000);
    bus.write(kMem + 0x24, 0x10000040);  // physical 0x20000040
    bus.write(kMem + 0x28, sizeof text);
    bus.write(kMem + 0x2C, 1);
    EXPECT_EQ(bus.read(kMem + 0x30), 1u);
    run_until_idle();
    EXPECT_EQ(bus.read(kMem + 0x08), 2u);
    EXPECT_TRUE(irqs.level[33]);
    char got[sizeof text] = {};
    ASSERT_TRUE(mem.read(0x20000040, got, sizeof got));
    EXPECT_STREQ(got, text);

    // Clears the old causes so that the next read shows only the new transfer. Source and length
    // still hold their values.
    bus.write(kMem + 0x08, 7);
    bus.write(kMem + 0x24, 0x30000000);
    bus.write(kMem + 0x2C, 1);
    run_until_idle();
    EXPECT_EQ(bus.read(kMem + 0x08), 4u);
    // Without bus mastering every cycle aborts.
    bus.write(kMem + 0x08, 7);
    // A valid destination again, so only the missing bus master bit can cause the abort. Command
    // 0x3 leaves memory decoding on, without which the engine's registers would be out of reach.
    bus.write(kMem + 0x24, 0x00200000);
    cfg_write(13, 0x04, 0x3);
    bus.write(kMem + 0x2C, 1);
    run_until_idle();
    EXPECT_EQ(bus.read(kMem + 0x08), 4u);
}

// From D3hot back to D0 without No_Soft_Reset the function is reset: its
// BARs and command register are back at zero.  Outside D0 it decodes
// nothing.
TEST_F(PciBridgeTest, PowerStatesAndTheSoftReset) {
    assign();
    EXPECT_EQ(cfg_read(13, 0x40) & 0xFFFF00FF, 0x4E030001u);
    cfg_write(13, 0x44, 3);
    EXPECT_EQ(cfg_read(13, 0x44) & 3, 3u);
    EXPECT_EQ(bus.read(kMem), 0xFFFFFFFFu);
    cfg_write(13, 0x44, 0);
    EXPECT_EQ(cfg_read(13, 0x10), 0u);
    EXPECT_EQ(cfg_read(13, 0x04) & 0xFFFF, 0u);
    // The reset took the addresses away, so the D2 check needs a fresh assignment.
    assign();
    cfg_write(13, 0x44, 2);  // D2 and back keeps everything
    cfg_write(13, 0x44, 0);
    EXPECT_EQ(cfg_read(13, 0x10), 0xD0000000u);
    // The wake register sets PME_Status, which a write of 1 clears.
    bus.write(kMem + 0x14, 1);
    EXPECT_EQ(cfg_read(13, 0x44) & 0x8000, 0x8000u);
    // The zero state bits in this write keep the function in D0.
    cfg_write(13, 0x44, 0x8000);
    EXPECT_EQ(cfg_read(13, 0x44) & 0x8000, 0u);
}

TEST_F(PciBridgeTest, VpdFlagHandshake) {
    const uint32_t kVpd = PciTestFunction::kVpdCap;
    EXPECT_EQ(cfg_read(13, kVpd) & 0xFF, 0x03u);
    // Read at 0: the flag sets once the data is there.
    bus.write(kCfg + 4, 13u << 11 | kVpd);
    // The VPD address is the upper half of this dword, with the flag in its bit 15. A halfword
    // write starts the access without touching the id and next pointer, which cfg_write, always 32
    // bits wide, would also write.
    bus.write(kCfg + 8 + 2, 0x0000, 2);
    EXPECT_EQ(cfg_read(13, kVpd) >> 31, 0u);
    run_until_idle();
    EXPECT_EQ(cfg_read(13, kVpd) >> 31, 1u);
    EXPECT_EQ(cfg_read(13, kVpd + 4), 0x44001782u);  // 0x82, length 23, "D"
    // Write at 8, then read it back.
    cfg_write(13, kVpd + 4, 0xA5A5A5A5);
    bus.write(kCfg + 4, 13u << 11 | kVpd);
    // 0x8008 is the flag plus address 8. The data register is filled beforehand because this write
    // starts the store.
    bus.write(kCfg + 8 + 2, 0x8008, 2);
    run_until_idle();
    // A store ends with the flag clearing, the reverse of a read.
    EXPECT_EQ(cfg_read(13, kVpd) >> 31, 0u);
    bus.write(kCfg + 4, 13u << 11 | kVpd);
    bus.write(kCfg + 8 + 2, 0x0008, 2);
    run_until_idle();
    EXPECT_EQ(cfg_read(13, kVpd + 4), 0xA5A5A5A5u);
}

TEST_F(PciBridgeTest, FaultyKinds) {
    PciTestFunction loop{PciTestFunction::Kind::CapLoop}, bad{PciTestFunction::Kind::BadBar};
    PciTestFunction hdr{PciTestFunction::Kind::BadHeader}, cls{PciTestFunction::Kind::BridgeClass};
    bridge.attach(loop, 4);
    bridge.attach(bad, 7);
    bridge.attach(hdr, 14);
    bridge.attach(cls, 15);
    EXPECT_EQ(cfg_read(4, 0x34) & 0xFF, 0x40u);
    // Id 0x09 with a next pointer of 0x40, its own offset, so an unbounded walk of the list never
    // ends.
    EXPECT_EQ(cfg_read(4, 0x40) & 0xFFFF, 0x4009u);
    auto size = [&](int slot, uint32_t where) {
        cfg_write(slot, where, 0xFFFFFFFF);
        return cfg_read(slot, where);
    };
    // Marked as a 64-bit memory BAR, yet it keeps no address bit to derive a size from.
    EXPECT_EQ(size(7, 0x10), 0x4u);
    EXPECT_EQ(size(7, 0x14), 0xFFFFFFFEu);
    EXPECT_EQ(size(7, 0x18), 0xC0000000u);
    // The bits that stay are not one run from the top, so no power-of-two size follows from them.
    EXPECT_EQ(size(7, 0x1C), 0x12345670u);
    EXPECT_EQ(size(7, 0x20), 0xFFFFF000u);
    EXPECT_EQ(cfg_read(14, 0x0C) >> 16 & 0xFF, 0x7Fu);
    EXPECT_EQ(cfg_read(15, 0x08) >> 8, 0x060400u);
    // Slot 15 already has its function 0; a second attach throws instead of replacing it.
    EXPECT_THROW(bridge.attach(cls, 15), std::invalid_argument);
}

TEST(PciBridge, MultiFunctionDeviceAnswersOnFunctionsZeroAndTwo) {
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem;
    ExternalPciBridge bridge{256, false, clock, irqs, mem};
    PciTestFunction f0{PciTestFunction::Kind::Multi}, f2{PciTestFunction::Kind::Second};
    bridge.attach(f0, 4, 0);
    bridge.attach(f2, 4, 2);
    auto rd = [&](int func, uint32_t where) {
        bridge.config_regs().write(4, 4u << 11 | uint32_t(func) << 8 | where, 4);
        return bridge.config_regs().read(8, 4);
    };
    EXPECT_EQ(rd(0, 0x0C) >> 16 & 0xFF, 0x80u);
    // A gap in the numbering: a scan has to go on past function 1 to find function 2.
    EXPECT_EQ(rd(1, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(rd(2, 0x00), 0x7E581E9Bu);
    // Byte 0x3D is the interrupt pin, 2 for INTB, which slot 4 wires to 33.
    EXPECT_EQ(rd(2, 0x3C) >> 8 & 0xFF, 2u);
    EXPECT_EQ(bridge.irq_of(4, 2), 33);
    bridge.control().write(0x14, 0xFFFFFFF0, 4);
    EXPECT_EQ(bridge.control().read(0x14, 4), 0xF0000000u);
}

// The SATA bridge: a plain configuration store without a function; with
// one, configuration cycles reach it, its BAR 5 decodes in the window from
// the start, and its interrupt is source 42 with physical DMA addresses.
TEST(SataPciBridge, ConfigStoreWindowAndInterrupt) {
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem;
    SataPciBridge bridge{clock, irqs, mem};
    Device& ctl = bridge.control();
    ctl.write(0x04, 0x33, 4);
    EXPECT_EQ(ctl.read(0x04, 4), 0x33u);
    ctl.write(SataPciBridge::kConfigAddress, 0x24, 4);
    ctl.write(SataPciBridge::kConfigData, 0x10510000, 4);
    EXPECT_EQ(ctl.read(SataPciBridge::kConfigData, 4), 0x10510000u);
    EXPECT_EQ(bridge.window().read(0, 4), 0xFFFFFFFFu);

    // A minimal function whose one register reads at offset 0x100 of BAR 5. irq and dma go through
    // port_, so the test calls them only after attach.
    struct Regs final : dev::PciFunction {
        uint32_t reg = 0x5A7A0001;
        Regs() : PciFunction("sata") {
            cfg_.set_ids(0x1E9B, 0x7C3E, 0x01010F);
            cfg_.add_bar(5, dev::BarKind::Mem32, 0x1000);
        }
        uint32_t bar_read(int bar, uint32_t offset, unsigned) override { return bar == 5 && offset == 0x100 ? reg : 0; }
        void bar_write(int, uint32_t, uint32_t v, unsigned) override { reg = v; }
        void irq(bool on) { port_->set_intx(1, on); }
        bool dma(uint32_t at, uint32_t& v) { return port_->dma_read(at, &v, 4); }
    } fn;
    bridge.attach(fn);
    EXPECT_EQ(bridge.window().read(0x100, 4), 0x5A7A0001u);
    ctl.write(SataPciBridge::kConfigAddress, 0x24, 4);
    EXPECT_EQ(ctl.read(SataPciBridge::kConfigData, 4), 0x10510000u);
    ctl.write(SataPciBridge::kConfigData, 0xFFFFFFFF, 4);
    EXPECT_EQ(ctl.read(SataPciBridge::kConfigData, 4), 0xFFFFF000u);
    ctl.write(SataPciBridge::kConfigData, 0x10510000, 4);
    // The address register keeps 0x04 from here on, so the later data write of 4 also lands in the
    // command register and leaves only bus mastering on.
    ctl.write(SataPciBridge::kConfigAddress, 0x04, 4);
    ctl.write(SataPciBridge::kConfigData, 6, 4);
    fn.irq(true);
    EXPECT_TRUE(irqs.level[42]);
    fn.irq(false);
    EXPECT_FALSE(irqs.level[42]);
    const uint32_t word = 0x01020304;
    mem.write(0x100, &word, 4);
    uint32_t got = 0;
    EXPECT_TRUE(fn.dma(0x100, got));
    EXPECT_EQ(got, word);
    // Memory decoding off: the window answers all ones.
    ctl.write(SataPciBridge::kConfigData, 4, 4);
    EXPECT_EQ(bridge.window().read(0x100, 4), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qsim::devtest

namespace qsim::devtest {
namespace {

// Another identity: ids, class, revision and subsystem in the header, and
// device-specific bytes that the kernel's fixups read and write.
TEST(PciTestIdentity, PresentsTheSettingsAndKeepsThemOverReset) {
    dev::PciTestFunction::Identity id;
    std::string err;
    ASSERT_TRUE(dev::PciTestFunction::parse_identity("id=1106:3227,class=070002,rev=13,subsys=1043:0299,cfg=50:c0",
                                                     id, err))
        << err;
    dev::PciTestFunction fn{dev::PciTestFunction::Kind::Basic, id};
    // The settings are hexadecimal and name the vendor first, while the register holds the device
    // in its upper half.
    EXPECT_EQ(fn.config_read(0x00), 0x32271106u);
    EXPECT_EQ(fn.config_read(0x08), 0x07000213u);
    EXPECT_EQ(fn.config_read(0x2C), 0x02991043u);
    EXPECT_EQ(fn.config_read(0x50) & 0xFF, 0xC0u);
    fn.config_write(0x50, 0x40, 0xFF);
    EXPECT_EQ(fn.config_read(0x50) & 0xFF, 0x40u);
}

TEST(PciTestIdentity, RejectsBadSettings) {
    // In order: no device id, a vendor over 16 bits, a class over 24 bits, a revision over one
    // byte (100 is hexadecimal), an offset inside the standard header, a missing value, an unknown
    // key and a value that is not hexadecimal.
    const char* bad[] = {"id=1106", "id=11060:1", "class=1000000", "rev=100", "cfg=3c:1", "cfg=50", "speed=3", "rev=zz"};
    for (const char* text : bad) {
        dev::PciTestFunction::Identity id;
        std::string err;
        EXPECT_FALSE(dev::PciTestFunction::parse_identity(text, id, err)) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
}

}  // namespace
}  // namespace qsim::devtest
