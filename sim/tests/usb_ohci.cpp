// The OHCI controller: registers, the root port, the frame counter in the
// HCCA, ED and TD lists and the done queue.
#include "../src/usb/hid.h"
#include "../src/usb/ohci.h"
#include "dev_fakes.h"
#include "usb_support.h"

#include <gtest/gtest.h>

namespace qsim::usbtest {
namespace {

using devtest::FakeClock;
using devtest::FakeIrqs;
using devtest::FakeMemory;

// Drives the controller through 32-bit register accesses and through ED and TD lists that the
// tests write into fake RAM, then checks the registers, the interrupt line and what was written
// back to that RAM. Time moves only in run_for(), which hands the controller one event after
// another. Tests that need traffic call start() first to get an operational controller with an
// enabled port, then build lists with make_td() and make_ed() and switch the matching list on in
// CONTROL.
enum : uint32_t { CONTROL = 0x04, CMDSTS = 0x08, INTSTS = 0x0C, INTEN = 0x10, INTDIS = 0x14, HCCA = 0x18,
                  CTRLHEAD = 0x20, BULKHEAD = 0x28, FMINTERVAL = 0x34, FMNUMBER = 0x3C, PERSTART = 0x40,
                  RHDESCA = 0x48, RHSTATUS = 0x50, PORT = 0x54 };
// Clock cycles in a millisecond, which is also one USB frame: running for 5 * kMs moves FMNUMBER
// on by five.
constexpr uint32_t kMs = 270'000;
constexpr uint32_t kHcca = 0x1000;

class OhciTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem{1 << 20};
    RootPort port;
    OhciController ohci{"ohci0", HostBus{clock, irqs, 63, mem}, port};
    Keyboard kbd;

    uint32_t r(uint32_t off) { return ohci.read(off, 4); }
    void w(uint32_t off, uint32_t v) { ohci.write(off, v, 4); }
    uint32_t get(uint32_t pa) {
        // Copied with memcpy because the RAM is a byte array. The value takes the host's byte
        // order, so the checks assume a little-endian host.
        uint32_t v;
        std::memcpy(&v, &mem.ram[pa], 4);
        return v;
    }
    void put(uint32_t pa, uint32_t v) { std::memcpy(&mem.ram[pa], &v, 4); }
    void run_for(Cycle span) {
        const Cycle end = clock.t + span;
        // Stops at each event instead of jumping to the end, so that work due in one frame is done
        // before the next begins. The loop ends only when next_event() lies beyond end, so each
        // advance() has to move it on.
        while (ohci.next_event() <= end) {
            // An event that is already overdue must not turn the clock back.
            clock.t = std::max(clock.t, ohci.next_event());
            ohci.advance(clock.t);
        }
        clock.t = end;
        ohci.advance(clock.t);
    }
    // Operational, with the keyboard reset and enabled on the port.
    void start(UsbDevice* dev = nullptr) {
        port.device = dev ? dev : &kbd;
        port.present = true;
        ohci.port_changed();
        w(HCCA, kHcca);
        w(FMINTERVAL, 0x27782EDF);
        w(PERSTART, 0x2A2F);
        w(CONTROL, 0x83);
        // Drops the status left by the connect before any interrupt is enabled.
        w(INTSTS, ~0u);
        w(INTEN, 0x8000005A);
        w(PORT, 0x10);
        // Comes to 11 ms, one more than the 10 ms the port reset lasts.
        run_for(11 * kMs / 10 * 10);
        ASSERT_EQ(r(PORT) & 0x3, 0x3u);
        // Writing ones clears the five change bits, 16 to 20. INTSTS is cleared after them, so a
        // test starts with no old root hub event pending.
        w(PORT, 0x1F0000);
        w(INTSTS, ~0u);
    }
    // EDs at 0x2000 + 0x20 n, TDs at 0x3000 + 0x20 n, buffers at 0x8000 + 0x1000 n.
    static constexpr uint32_t ed(int n) { return 0x2000 + 0x20 * static_cast<uint32_t>(n); }
    static constexpr uint32_t td(int n) { return 0x3000 + 0x20 * static_cast<uint32_t>(n); }
    static constexpr uint32_t buf(int n) { return 0x8000 + 0x1000 * static_cast<uint32_t>(n); }
    // The tail is stored before the head, the reverse of the parameter order. Head equal to tail
    // means an empty list, so the tail TD is never run. Bits 0 and 1 of the head word later hold
    // the halt flag and the toggle carry.
    void make_ed(int n, uint32_t flags, uint32_t head, uint32_t tail, uint32_t next = 0) {
        put(ed(n), flags);
        put(ed(n) + 4, tail);
        put(ed(n) + 8, head);
        put(ed(n) + 12, next);
    }
    // dp: 0 SETUP, 1 OUT, 2 IN; toggle: -1 from the ED, else DATA0/1.
    void make_td(int n, unsigned dp, int toggle, uint32_t data, uint32_t len, uint32_t next, unsigned di = 0) {
        // The condition code starts at 0xF, not accessed, so a test can tell an untouched TD from
        // one that finished with 0. Bit 18 accepts short packets, and bit 25 makes the TD use its
        // own toggle in bit 24.
        put(td(n), 0xF0000000u | 1u << 18 | di << 21 | dp << 19 | (toggle < 0 ? 0 : 2u << 24 | uint32_t(toggle) << 24));
        put(td(n) + 4, len ? data : 0);
        put(td(n) + 8, next);
        // The buffer end is the address of the last byte: 8 bytes at 0x8000 end at 0x8007. An
        // empty packet has 0 in both pointers.
        put(td(n) + 12, len ? data + len - 1 : 0);
    }
    unsigned cc(int n) { return get(td(n)) >> 28; }
};

TEST_F(OhciTest, ResetValuesAndFrameRegisters) {
    EXPECT_EQ(r(0x00), 0x10u);
    EXPECT_EQ(r(CONTROL) & 0x100, 0u) << "no firmware owns it";
    EXPECT_EQ(r(RHDESCA), 0x01001201u);
    w(FMINTERVAL, 0xA7782EDF);
    w(PERSTART, 0x2A2F);
    EXPECT_EQ(r(FMINTERVAL), 0xA7782EDFu);
    EXPECT_EQ(r(PERSTART), 0x2A2Fu);
    w(CMDSTS, 1);
    EXPECT_EQ(r(CMDSTS) & 1, 0u) << "reset done at once";
    EXPECT_EQ(r(CONTROL), 0xC0u) << "UsbSuspend";
    // The controller reset keeps only the default frame length; the upper half written above is
    // gone.
    EXPECT_EQ(r(FMINTERVAL), 0x2EDFu);
    EXPECT_EQ(r(PERSTART), 0u);
    EXPECT_EQ(r(PORT) & 0x100, 0x100u) << "no power switching: always powered";
}

TEST_F(OhciTest, FrameNumberReachesTheHccaEveryMillisecond) {
    w(HCCA, kHcca);
    w(INTEN, 0x80000004);
    w(CONTROL, 0x80);
    run_for(5 * kMs);
    EXPECT_EQ(r(FMNUMBER), 5u);
    EXPECT_EQ(mem.ram[kHcca + 0x80], 5);
    EXPECT_EQ(r(INTSTS) & 4, 4u) << "start of frame";
    EXPECT_TRUE(irqs.level[63]);
    // Only the master bit is turned off, so the line drops although start of frame stays enabled.
    w(INTDIS, 0x80000000);
    EXPECT_FALSE(irqs.level[63]) << "master enable off";
    w(CONTROL, 0xC0);
    run_for(5 * kMs);
    EXPECT_EQ(r(FMNUMBER), 5u) << "suspended: no frames";
}

TEST_F(OhciTest, PortResetTakesTenMilliseconds) {
    port.device = &kbd;
    port.present = true;
    ohci.port_changed();
    EXPECT_EQ(r(PORT), 0x00010301u) << "connected, powered, low speed, connect change";
    w(INTEN, 0x80000040);
    // Clears the connect change and then its interrupt status, so that the level checked after the
    // reset can only come from the reset change.
    w(PORT, 0x10000);
    w(INTSTS, 0x40);
    w(PORT, 0x10);
    EXPECT_EQ(r(PORT) & 0x13, 0x11u);
    run_for(9 * kMs);
    EXPECT_EQ(r(PORT) & 0x100000, 0u);
    run_for(kMs);
    EXPECT_EQ(r(PORT), 0x00100303u) << "enabled, reset change";
    EXPECT_TRUE(irqs.level[63]) << "root hub status change";
    port.present = false;
    ohci.port_changed();
    EXPECT_EQ(r(PORT) & 0x10003, 0x10000u);
    w(PORT, 0x10);
    EXPECT_EQ(r(PORT) & 0x10, 0u) << "nothing to reset";
}

TEST_F(OhciTest, ControlTransferGoesToTheDoneQueue) {
    start();
    const uint8_t get_desc[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    std::memcpy(&mem.ram[buf(0)], get_desc, 8);
    make_td(0, 0, 0, buf(0), 8, td(1));
    // Starts at 0x9FF8, so 8 of the 18 bytes fit before the page ends and 10 go to 0xA000. With
    // 8-byte packets it takes three: 8, 8 and 2.
    make_td(1, 2, 1, buf(1) + 0xFF8, 18, td(2));  // crosses a page
    make_td(2, 1, 1, 0, 0, td(3));
    make_ed(0, 8u << 16 | 1u << 13, td(0), td(3));
    w(CTRLHEAD, ed(0));
    // Bit 1 tells the controller that the control list has work; bit 4 of CONTROL below lets it
    // process the list.
    w(CMDSTS, 2);
    w(CONTROL, 0x83 | 0x10);
    run_for(2 * kMs);
    EXPECT_EQ(cc(0), 0u);
    EXPECT_EQ(cc(1), 0u);
    EXPECT_EQ(cc(2), 0u);
    EXPECT_EQ(mem.ram[buf(1) + 0xFF8], 18);
    EXPECT_EQ(mem.ram[buf(1) + 0xFF8 + 7], 8) << "ep0 max packet";
    EXPECT_EQ(get(ed(0) + 8) & ~0xFu, td(3)) << "the ED's head moved to the tail";
    EXPECT_EQ(get(kHcca + 0x84), td(2)) << "the last TD retired heads the done queue";
    // Retired TDs are linked through their next field, newest first, so the queue reads 2, 1, 0.
    EXPECT_EQ(get(td(2) + 8), td(1));
    EXPECT_EQ(get(td(1) + 8), td(0));
    EXPECT_EQ(r(INTSTS) & 2, 2u);
    EXPECT_TRUE(irqs.level[63]);
}

TEST_F(OhciTest, StallHaltsTheEdAndInterruptEdsPollThroughTheHcca) {
    start();
    // Talks to the keyboard directly, bypassing the controller, so no list or frame is used for
    // the address and configuration.
    enumerate(&kbd, 2, Speed::Low, 8);
    // Interrupt ED in every slot of the HCCA's table.
    for (uint32_t i = 0; i < 32; ++i) put(kHcca + 4 * i, ed(1));
    make_td(4, 2, -1, buf(2), 8, td(5));
    // Address 2, endpoint 1, IN, low speed, 8-byte packets. The toggle comes from the ED, as the
    // TD was built with -1.
    make_ed(1, 8u << 16 | 2u << 11 | 1u << 13 | 1u << 7 | 2, td(4), td(5));
    w(CONTROL, 0x83 | 0x04);
    run_for(3 * kMs);
    EXPECT_EQ(cc(4), 0xFu) << "no key: NAKs";
    kbd.type("q");
    run_for(2 * kMs);
    EXPECT_EQ(cc(4), 0u);
    EXPECT_EQ(mem.ram[buf(2) + 2], 20) << "usage of q";
    EXPECT_EQ(get(ed(1) + 8) & 2, 2u) << "toggle carried into the ED";
    // A stalled endpoint: STALL code and the ED halted.
    kbd.halt_endpoint(0x81);
    // TD 5 was the empty tail until now. It is filled in before the tail moves to TD 6, so the
    // controller can't meet it half built.
    make_td(5, 2, -1, buf(2), 8, td(6));
    put(ed(1) + 4, td(6));
    run_for(2 * kMs);
    EXPECT_EQ(cc(5), 4u);
    EXPECT_EQ(get(ed(1) + 8) & 1, 1u);
}

TEST_F(OhciTest, TransactionErrorsCountToThree) {
    start();
    enumerate(&kbd, 2, Speed::Low, 8);
    kbd.add_link_fault({UsbDevice::LinkFault::Kind::Timeout, -1, 1, 3});
    const uint8_t get_cfg[8] = {0x80, 8, 0, 0, 0, 0, 1, 0};
    std::memcpy(&mem.ram[buf(0)], get_cfg, 8);
    make_td(0, 0, 0, buf(0), 8, td(1));
    make_ed(0, 8u << 16 | 1u << 13 | 2, td(0), td(1));
    w(CTRLHEAD, ed(0));
    w(CMDSTS, 2);
    w(CONTROL, 0x83 | 0x10);
    // One failed try does not retire the TD: its error count starts at 0 and must reach three,
    // which also halts the ED.
    run_for(5 * kMs);
    EXPECT_EQ(cc(0), 5u) << "device not responding";
    EXPECT_EQ(get(ed(0) + 8) & 1, 1u);
}

TEST_F(OhciTest, FirmwareOwnershipHandOver) {
    ohci.inject("firmware");
    EXPECT_EQ(r(CONTROL) & 0x100, 0x100u);
    w(INTEN, 0x40000000);
    w(CMDSTS, 8);
    EXPECT_EQ(r(CONTROL) & 0x100, 0u);
    EXPECT_EQ(r(INTSTS) & 0x40000000, 0x40000000u);
    ohci.inject("firmware-stuck");
    w(CMDSTS, 8);
    EXPECT_EQ(r(CONTROL) & 0x100, 0x100u) << "the firmware never lets go";
}

TEST_F(OhciTest, IsochronousTdsServeOneFrameEach) {
    IsoSource iso(Speed::Full);
    start(&iso);
    enumerate(&iso, 5, Speed::Full, 64);
    for (uint32_t i = 0; i < 32; ++i) put(kHcca + 4 * i, ed(2));
    // The next frame, as the current one has already begun. Frame numbers are 16 bits and wrap.
    const uint32_t sf = (r(FMNUMBER) + 1) & 0xFFFF;
    // The frame count field holds one less than the number of frames, so 1 means two.
    put(td(8), 0xF0000000u | 1u << 24 | sf);  // two frames from sf
    put(td(8) + 4, buf(3));
    put(td(8) + 8, td(9));
    put(td(8) + 12, buf(3) + 299);
    // One 16-bit entry for each frame: a not-accessed code and the offset of its data, 0 and 150
    // in a 300-byte buffer.
    put(td(8) + 16, 0xE000u | (0xE000u | 150) << 16);
    make_ed(2, 1023u << 16 | 1u << 15 | 2u << 11 | 1u << 7 | 5, td(8), td(9));
    // Isochronous EDs hang on the periodic list, so both enable bits are needed.
    w(CONTROL, 0x83 | 0x04 | 0x08);
    run_for(3 * kMs);
    // Each entry now holds code 9, data underrun, and the 100 bytes received. The TD's own code
    // stays 0.
    EXPECT_EQ(get(td(8) + 16), (0x9000u | 100) | (0x9000u | 100) << 16) << "each frame: 100 of 150 bytes";
    EXPECT_EQ(cc(8), 0u);
    EXPECT_EQ(mem.ram[buf(3)], 1);
    // The source numbers its packets from 1, so a 2 here shows that the second packet went to its
    // own offset and not straight after the first.
    EXPECT_EQ(mem.ram[buf(3) + 150], 2);
    EXPECT_EQ(get(ed(2) + 8) & 1, 0u) << "not halted";
    // Bit 0 of the done head is a flag for other pending interrupt causes, not part of the
    // address.
    EXPECT_EQ(get(kHcca + 0x84) & ~1u, td(8));
}

}  // namespace
}  // namespace qsim::usbtest
