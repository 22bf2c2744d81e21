// The EHCI controller: registers, the root port and its hand-over to the
// companion, and the schedules walked in a small fake memory.
#include "../src/sata/image.h"
#include "../src/usb/ehci.h"
#include "../src/usb/hid.h"
#include "../src/usb/hub.h"
#include "../src/usb/ohci.h"
#include "../src/usb/storage.h"
#include "dev_fakes.h"
#include "usb_support.h"

#include <gtest/gtest.h>

namespace qsim::usbtest {
namespace {

using devtest::FakeClock;
using devtest::FakeIrqs;
using devtest::FakeMemory;

// Offsets count from the start of the register window. The operational registers begin at 0x10
// because that is the capability length in the low byte of register 0.
enum : uint32_t { USBCMD = 0x10, USBSTS = 0x14, USBINTR = 0x18, FRINDEX = 0x1C, PERIODIC = 0x24, ASYNC = 0x28,
                  CONFIGFLAG = 0x50, PORTSC = 0x54 };
// One millisecond is eight microframes, so kMs / 8 = 33,750 cycles is exactly one microframe.
constexpr uint32_t kMs = 270'000;  // cycles of the fake clock

class EhciTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem{1 << 20};
    RootPort port;
    // Both controllers share the clock, the memory and one RootPort, but raise different
    // interrupts: 63 here, 62 for EHCI. This member must stay ahead of ehci, whose constructor
    // takes its address.
    OhciController ohci{"ohci0", HostBus{clock, irqs, 63, mem}, port};
    EhciController ehci{"ehci0", HostBus{clock, irqs, 62, mem}, port, &ohci};
    std::unique_ptr<MassStorage> stick = std::make_unique<MassStorage>(sata::DiskImage::memory(64 * 512), Speed::High);

    // The link back can only be made here, since ohci is constructed before ehci exists.
    EhciTest() { ohci.set_owner(&ehci); }

    uint32_t r(uint32_t off) { return ehci.read(off, 4); }
    void w(uint32_t off, uint32_t v) { ehci.write(off, v, 4); }
    uint32_t get(uint32_t pa) {
        uint32_t v;
        std::memcpy(&v, &mem.ram[pa], 4);
        return v;
    }
    void put(uint32_t pa, uint32_t v) { std::memcpy(&mem.ram[pa], &v, 4); }

    // The device pointer and the present flag are set before port_changed() so that the controller
    // finds both in place. Tests that unplug clear only the flag, so the same device can come back
    // by setting it again.
    void plug(UsbDevice* d) {
        port.device = d;
        port.present = true;
        ehci.port_changed();
    }
    // Steps the clock from event to event, always to the earlier one of the two controllers, and
    // advances both to the same time. An event exactly at the end still runs; kNever leaves the
    // loop at once.
    void run_for(Cycle span) {
        const Cycle end = clock.t + span;
        for (;;) {
            const Cycle next = std::min(ehci.next_event(), ohci.next_event());
            if (next > end) break;
            // An event that is already due must not turn the clock back.
            clock.t = std::max(clock.t, next);
            ehci.advance(clock.t);
            ohci.advance(clock.t);
        }
        // The stretch after the last event still counts, for instance for FRINDEX when no events
        // are scheduled.
        clock.t = end;
        ehci.advance(clock.t);
        ohci.advance(clock.t);
    }
    // Running, ports routed here, the device reset and enabled.
    void start_with(UsbDevice* d) {
        plug(d);
        // Bit 0 is Run; the 8 in bits 16 to 23 is the default interrupt threshold of eight
        // microframes, repeated in each command write so that it is not set to zero.
        w(USBCMD, 0x00080001);
        // The port has to be routed here before the reset, because the companion owns it while
        // CONFIGFLAG is 0.
        w(CONFIGFLAG, 1);
        w(PORTSC, r(PORTSC) | 0x100);
        // Software ends the reset by clearing the bit; a high-speed device leaves it with the port
        // enabled.
        w(PORTSC, r(PORTSC) & ~0x100u);
        w(PORTSC, r(PORTSC));  // acknowledge the changes
        ASSERT_EQ(r(PORTSC) & 0x5, 0x5u);
    }

    // Queue heads at 0x10000 + 0x100 * n, qTDs at 0x20000 + 0x40 * n,
    // buffers at 0x40000 + 0x1000 * n.
    static constexpr uint32_t qh(int n) { return 0x10000 + 0x100 * static_cast<uint32_t>(n); }
    // A spacing of 0x40 keeps the 32-byte alignment that link pointers need, as their low five
    // bits carry flags.
    static constexpr uint32_t td(int n) { return 0x20000 + 0x40 * static_cast<uint32_t>(n); }
    static constexpr uint32_t buf(int n) { return 0x40000 + 0x1000 * static_cast<uint32_t>(n); }

    // Builds a QH with an idle overlay: the token has neither Active nor Halted set, so the
    // controller fetches first_td by itself. The alternate pointer is 1, the terminate bit. The
    // toggle argument matters only when bit 14 of chars is clear; otherwise the toggle comes from
    // each qTD.
    void make_qh(int n, uint32_t link, uint32_t chars, uint32_t caps, uint32_t first_td, bool toggle = false) {
        const uint32_t a = qh(n);
        for (uint32_t i = 0; i < 12; ++i) put(a + 4 * i, 0);
        put(a, link);
        put(a + 4, chars);
        put(a + 8, caps);
        put(a + 16, first_td);
        put(a + 20, 1);
        put(a + 24, toggle ? 0x80000000u : 0);
    }
    // pid 0 OUT, 1 IN, 2 SETUP
    void make_td(int n, uint32_t next, uint32_t alt, unsigned pid, uint32_t len, uint32_t data, bool toggle, bool ioc = true) {
        const uint32_t a = td(n);
        put(a, next);
        put(a + 4, alt);
        // The error counter starts at 3 and the qTD is active. A 512-byte IN with toggle 0 and ioc
        // gives 0x02008D80.
        put(a + 8, (toggle ? 0x80000000u : 0) | len << 16 | (ioc ? 1u << 15 : 0) | 3u << 10 | pid << 8 | 0x80);
        // Only the first pointer carries an offset; the others name the following pages. Data at
        // 0x40FC0 gives 0x40FC0, 0x41000, 0x42000, 0x43000 and 0x44000.
        for (uint32_t i = 0; i < 5; ++i) put(a + 12 + 4 * i, i == 0 ? data : (data & ~0xFFFu) + 0x1000 * i);
    }
    uint32_t token(int n) { return get(td(n) + 8); }
    // An asynchronous ring of the given QHs behind the reclamation head.
    void async_ring(std::initializer_list<int> qhs) {
        uint32_t prev = qh(0);
        // Bit 15 marks the head of the reclamation list. The Halted bit written next to its
        // overlay keeps the controller from running any transfer on it.
        make_qh(0, 0, 1u << 15, 0, 1);
        put(qh(0) + 24, 0x40);
        for (int n : qhs) {
            // The 2 is the type field for a queue head. Only the link word changes, so QHs built
            // earlier keep the rest of their contents.
            put(prev, qh(n) | 2);
            prev = qh(n);
        }
        // Closes the ring. With an empty list the head points to itself.
        put(prev, qh(0) | 2);
        w(ASYNC, qh(0));
    }
};

TEST_F(EhciTest, CapabilitiesResetAndRunState) {
    EXPECT_EQ(r(0x00), 0x01000010u);
    EXPECT_EQ(r(0x04), 0x00001101u);
    EXPECT_EQ(r(0x08), 0x00000010u);
    EXPECT_EQ(ehci.read(0x02, 2), 0x0100u) << "HCIVERSION as a halfword";
    EXPECT_EQ(r(USBSTS), 0x1000u) << "halted";
    w(0x94, 0x00800040);
    w(0x9C, 1);
    EXPECT_EQ(r(0x94), 0x00800040u);
    EXPECT_EQ(r(0x9C), 1u);
    w(USBCMD, 0x00080001);
    EXPECT_EQ(r(USBSTS) & 0x1000, 0u);
    run_for(kMs);
    EXPECT_EQ(r(FRINDEX), 8u) << "eight microframes per millisecond";
    // This write also clears Run, and the reset bit already reads as 0 on the next access.
    w(USBCMD, 2);
    EXPECT_EQ(r(USBCMD), 0x00080000u) << "reset ends at once, back to defaults";
    EXPECT_EQ(r(USBSTS), 0x1000u);
    EXPECT_EQ(r(FRINDEX), 0u);
}

TEST_F(EhciTest, SchedulesStatusFollowsItsEnableAtTheNextMicroframe) {
    async_ring({});
    w(USBCMD, 0x00080001 | 0x20);
    EXPECT_EQ(r(USBSTS) & 0x8000, 0u);
    run_for(kMs / 8);
    EXPECT_EQ(r(USBSTS) & 0x8000, 0x8000u);
    w(USBCMD, 0x00080001);
    run_for(kMs / 8);
    EXPECT_EQ(r(USBSTS) & 0xC000, 0u);
    // Earlier FRINDEX was seen counting with both schedules off, so the count must not rely on an
    // event per microframe.
    EXPECT_EQ(ehci.next_event(), kNever) << "idle: no microframe events";
}

TEST_F(EhciTest, PortRoutingFollowsConfigFlagAndPortOwner) {
    plug(stick.get());
    EXPECT_EQ(r(PORTSC) & 0x2001, 0x2000u) << "CONFIGFLAG 0: companion owns the port";
    EXPECT_EQ(ohci.read(0x54, 4) & 1, 1u);
    w(USBCMD, 0x00080001);
    // Enables transfer, error, port change, host system error and async advance interrupts; frame
    // list rollover (bit 3) stays off.
    w(USBINTR, 0x37);
    w(CONFIGFLAG, 1);
    EXPECT_EQ(r(PORTSC) & 0x2003, 0x0003u) << "connected here with a connect change";
    EXPECT_EQ(r(USBSTS) & 4, 4u) << "port change detect";
    EXPECT_TRUE(irqs.level[62]);
    EXPECT_EQ(ohci.read(0x54, 4) & 0x10001, 0x10000u) << "the companion lost it";
    EXPECT_EQ((r(PORTSC) >> 10) & 3, 2u) << "J state before reset";
    // Status bits are cleared by writing 1. No other enabled source is pending, so the line drops.
    w(USBSTS, 4);
    EXPECT_FALSE(irqs.level[62]);
    // Writing back the value just read also acknowledges the connect change, which is why the
    // disconnect below can be seen as a new one.
    w(PORTSC, r(PORTSC) | 0x100);
    EXPECT_EQ(r(PORTSC) & 0x104, 0x100u) << "in reset, disabled";
    w(PORTSC, r(PORTSC) & ~0x100u);
    EXPECT_EQ(r(PORTSC) & 0x104, 0x004u) << "a high-speed device is enabled by the reset";
    w(PORTSC, r(PORTSC) | 0x2000);
    EXPECT_EQ(r(PORTSC) & 0x2000, 0u) << "Port Owner only changes on a disabled port";
    port.present = false;
    ehci.port_changed();
    EXPECT_EQ(r(PORTSC) & 0x7, 0x2u) << "disconnect: change, not enabled";
}

TEST_F(EhciTest, SlowDevicesAreHandedToTheCompanion) {
    struct Case {
        const char* what;
        Speed speed;
        uint32_t line;
    } cases[] = {{"full speed: J", Speed::Full, 2}, {"low speed: K", Speed::Low, 1}};
    for (const Case& c : cases) {
        MassStorage full(sata::DiskImage::memory(512), Speed::Full);
        Keyboard kbd;
        // The cast gives both arms of the conditional a common type, as Keyboard and MassStorage
        // pointers do not convert to each other.
        plug(c.speed == Speed::Low ? static_cast<UsbDevice*>(&kbd) : &full);
        w(USBCMD, 0x00080001);
        w(CONFIGFLAG, 1);
        EXPECT_EQ((r(PORTSC) >> 10) & 3, c.line) << c.what;
        w(PORTSC, r(PORTSC) | 0x100);
        w(PORTSC, r(PORTSC) & ~0x100u);
        EXPECT_EQ(r(PORTSC) & 0x5, 0x1u) << c.what << ": the reset leaves the port disabled";
        // The hand-over works here because the reset left the port disabled.
        w(PORTSC, r(PORTSC) | 0x2000);
        EXPECT_EQ(r(PORTSC) & 0x2001, 0x2000u) << c.what;
        const uint32_t ps = ohci.read(0x54, 4);
        EXPECT_EQ(ps & 0x10001, 0x10001u) << c.what << ": the companion gains it with a connect change";
        EXPECT_EQ((ps >> 9) & 1, c.speed == Speed::Low ? 1u : 0u) << c.what;
        // Pulled out, the port goes back to the EHCI controller.
        port.present = false;
        ehci.port_changed();
        EXPECT_EQ(r(PORTSC) & 0x2000, 0u) << c.what;
        EXPECT_EQ(ohci.read(0x54, 4) & 1, 0u) << c.what;
        // Puts the routing back to the companion and resets the controller, so the second case
        // starts like the first.
        w(CONFIGFLAG, 0);
        w(USBCMD, 2);
    }
}

TEST_F(EhciTest, ControlTransferThroughTheAsyncSchedule) {
    start_with(stick.get());
    // GET_DESCRIPTOR for the device descriptor, asking for 64 bytes. The stick returns 18, so 46
    // remain in the qTD's length.
    const uint8_t get_desc[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
    std::memcpy(&mem.ram[buf(0)], get_desc, 8);
    // The three stages carry their own toggles: SETUP 0, then data and status 1. Bit 14 in the QH
    // below makes the controller take them from the qTDs.
    make_td(0, td(1), 1, 2, 8, buf(0), false, false);
    make_td(1, td(2), 1, 1, 64, buf(1), true, false);
    make_td(2, td(3), 1, 0, 0, 0, true, true);
    make_td(3, 1, 1, 0, 0, 0, false, false);
    // make_td sets Active, so it is cleared again. The queue stops in front of this qTD and its
    // overlay keeps pointing at td(2).
    put(td(3) + 8, 0);  // the inactive dummy at the end
    make_qh(1, 0, 64u << 16 | 2u << 12 | 1u << 14, 0x40000000u, td(0));
    async_ring({1});
    w(USBINTR, 0x37);
    w(USBCMD, 0x00080001 | 0x20);
    run_for(kMs);
    EXPECT_EQ(token(0) & 0xC0, 0u);
    EXPECT_EQ(token(1) & 0xC0, 0u);
    EXPECT_EQ(token(1) >> 16 & 0x7FFF, 64u - 18) << "short read leaves the rest";
    EXPECT_EQ(token(2) & 0xC0, 0u);
    EXPECT_EQ(mem.ram[buf(1)], 18);
    EXPECT_EQ(mem.ram[buf(1) + 1], 1);
    EXPECT_EQ(r(USBSTS) & 3, 1u);
    EXPECT_TRUE(irqs.level[62]);
    EXPECT_EQ(get(qh(1) + 12), td(2)) << "the overlay stays at the last qTD";
}

TEST_F(EhciTest, ErrorsHaltTheQueue) {
    start_with(stick.get());
    enumerate(stick.get(), 1, Speed::High, 64);
    async_ring({1});
    w(USBINTR, 0x37);
    w(USBCMD, 0x00080001 | 0x20);
    // A read from the stick with no command: NAKs keep the qTD active.
    make_td(0, 1, 1, 1, 512, buf(0), false);
    // Reads as packet size 512, high speed, endpoint 1, device address 1; the caps word allows one
    // transaction per microframe.
    make_qh(1, 0, 512u << 16 | 2u << 12 | 1u << 8 | 1, 0x40000000u, td(0));
    async_ring({1});
    run_for(kMs);
    EXPECT_EQ(token(0) & 0xC0, 0x80u) << "NAKed: still active";
    // Three transaction errors use up the error counter.
    stick->add_link_fault({UsbDevice::LinkFault::Kind::Crc, -1, 1, 3});
    run_for(kMs);
    // The mask covers Active (0x80), Halted (0x40) and XactErr (0x08).
    EXPECT_EQ(token(0) & 0xC8, 0x48u) << "halted with XactErr";
    EXPECT_EQ(token(0) >> 10 & 3, 0u);
    EXPECT_EQ(r(USBSTS) & 2, 2u) << "USBERRINT";
    // A stalled endpoint halts the queue with the error counter kept.
    stick->halt_endpoint(0x81);
    make_td(1, 1, 1, 1, 512, buf(0), false);
    make_qh(1, 0, 512u << 16 | 2u << 12 | 1u << 8 | 1, 0x40000000u, td(1));
    run_for(kMs);
    EXPECT_EQ(token(1) & 0xC0, 0x40u);
    EXPECT_EQ(token(1) >> 10 & 3, 3u);
}

TEST_F(EhciTest, ShortReadFollowsTheAlternateNext) {
    start_with(stick.get());
    enumerate(stick.get(), 1, Speed::High, 64);
    // INQUIRY asking for 512 bytes; the stick has 36.
    const uint8_t cbw[31] = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 0, 2, 0, 0, 0x80, 0, 6, 0x12, 0, 0, 0, 36, 0};
    std::memcpy(&mem.ram[buf(0)], cbw, 31);
    make_td(0, 1, 1, 0, 31, buf(0), false);
    make_qh(1, 0, 512u << 16 | 2u << 12 | 2u << 8 | 1, 0x40000000u, td(0));
    // 36 bytes in a 512-byte qTD are a short packet, so the queue goes on at td(3) instead of
    // td(2).
    make_td(1, td(2), td(3), 1, 512, buf(1), false);  // data, alternate: the status read
    make_td(2, 1, 1, 1, 13, buf(2), false);           // never reached
    make_td(3, 1, 1, 1, 13, buf(3), false);
    make_qh(2, 0, 512u << 16 | 2u << 12 | 1u << 8 | 1, 0x40000000u, td(1));
    async_ring({1, 2});
    w(USBCMD, 0x00080001 | 0x20);
    run_for(kMs);
    EXPECT_EQ(token(1) & 0xC0, 0u);
    EXPECT_EQ(token(1) >> 16 & 0x7FFF, 512u - 36);
    EXPECT_EQ(token(2) & 0x80, 0x80u) << "skipped after the short packet";
    EXPECT_EQ(token(3) & 0xC0, 0u);
    EXPECT_EQ(std::string(&mem.ram[buf(3)], &mem.ram[buf(3)] + 4), "USBS");
    EXPECT_EQ(mem.ram[buf(3) + 8] | mem.ram[buf(3) + 9] << 8, 512 - 36) << "residue";
}

TEST_F(EhciTest, BuffersPastTheirPagesAreBufferErrors) {
    IsoSource src(Speed::High);  // answers every IN with 100 bytes
    start_with(&src);
    enumerate(&src, 1, Speed::High, 64);
    // Current page 4, 64 bytes before its end, and 512 bytes to read.
    make_td(0, 1, 1, 1, 512, buf(0) + 0xFC0, false);
    // Bits 12 to 14 select the current page. Page 4 is the last, so the 100 bytes that arrive have
    // room for only 64.
    put(td(0) + 8, get(td(0) + 8) | 4u << 12);
    // And a page index no qTD has.
    make_td(1, 1, 1, 1, 16, buf(0), false);
    put(td(1) + 8, get(td(1) + 8) | 6u << 12);
    make_qh(1, 0, 512u << 16 | 2u << 12 | 1u << 8 | 1, 0x40000000u, td(0));
    make_qh(2, 0, 512u << 16 | 2u << 12 | 1u << 8 | 1, 0x40000000u, td(1));
    async_ring({1, 2});
    // The pattern would reveal a write that went through a missing page pointer to address 0.
    std::fill(mem.ram.begin(), mem.ram.begin() + 0x1000, 0xA5);
    w(USBCMD, 0x00080001 | 0x20);
    run_for(kMs);
    for (int n : {0, 1}) {
        EXPECT_EQ(token(n) & 0xE0, 0x60u) << n << ": halted with a data buffer error";
    }
    EXPECT_EQ(r(USBSTS) & 2, 2u);
    EXPECT_EQ(std::count(mem.ram.begin(), mem.ram.begin() + 0x1000, 0xA5), 0x1000) << "low memory untouched";
}

TEST_F(EhciTest, DoorbellAndHostSystemError) {
    async_ring({});
    w(USBINTR, 0x37);
    w(USBCMD, 0x00080001 | 0x20 | 0x40);
    run_for(kMs / 8);
    EXPECT_EQ(r(USBSTS) & 0x20, 0x20u);
    EXPECT_EQ(r(USBCMD) & 0x40, 0u) << "doorbell answered";
    w(USBSTS, 0x20);
    w(ASYNC, 0x7FFFF000);  // beyond memory
    run_for(kMs / 8);
    EXPECT_EQ(r(USBSTS) & 0x1010, 0x1010u) << "host system error, halted";
    // The controller clears Run itself after the failed fetch.
    EXPECT_EQ(r(USBCMD) & 1, 0u);
    EXPECT_TRUE(irqs.level[62]);
}

TEST_F(EhciTest, VanishedControllerReadsAllOnes) {
    ehci.inject("vanish");
    EXPECT_EQ(r(USBSTS), 0xFFFFFFFFu);
    EXPECT_EQ(ehci.read(0, 1), 0xFFu);
}

TEST_F(EhciTest, InterruptQhPolledOnItsMicroframes) {
    ClockEnv env{clock};
    Hub hub(2);
    hub.set_env(&env);
    start_with(&hub);
    enumerate(&hub, 1, Speed::High, 64);
    // All 1024 frames point to the same QH, so it is visited every millisecond. The 0x04 in its
    // caps then limits the poll to microframe 2.
    for (uint32_t i = 0; i < 1024; ++i) put(0x8000 + 4 * i, qh(1) | 2);
    w(PERIODIC, 0x8000);
    make_td(0, 1, 1, 1, 1, buf(0), false);
    make_qh(1, 1, 64u << 16 | 2u << 12 | 1u << 8 | 1, 0x40000000u | 0x04, td(0));
    w(USBINTR, 0x37);
    w(USBCMD, 0x00080001 | 0x10);
    run_for(kMs);
    EXPECT_EQ(token(0) & 0x80, 0x80u) << "nothing changed: NAKs";
    std::vector<uint8_t> none;
    ASSERT_TRUE(control(&hub, 1, Speed::High, setup_packet(0x23, 3, 8, 2, 0), none, 64));  // power port 2
    hub.attach(2, stick.get());
    hub.set_present(2, true);
    run_for(kMs);
    EXPECT_EQ(token(0) & 0xC0, 0u);
    // In a hub's change bitmap bit 0 is the hub itself and bit n is port n, so port 2 gives 4.
    EXPECT_EQ(mem.ram[buf(0)], 1u << 2) << "port 2 changed";
    EXPECT_EQ(r(USBSTS) & 1, 1u);
}

TEST_F(EhciTest, IsochronousTransfersInItds) {
    IsoSource iso(Speed::High);
    start_with(&iso);
    enumerate(&iso, 3, Speed::High, 64);
    const uint32_t itd = 0x30000;
    for (uint32_t i = 0; i < 16; ++i) put(itd + 4 * i, 0);
    put(itd, 1);
    // Microframes 0 and 2 read 1024 and 50 bytes; microframe 1 is idle.
    put(itd + 4, 0x80000000u | 1024u << 16 | 0x000);
    // Each microframe has its own word with length, ioc and buffer offset; this packet lands 0x400
    // into the page.
    put(itd + 12, 0x80000000u | 50u << 16 | 1u << 15 | 0x400);
    // The low bits of the first three buffer pointers hold the endpoint and address (1 and 3),
    // then direction IN with packet size 1024, then one transaction per microframe.
    put(itd + 0x24, buf(4) | 1u << 8 | 3);
    put(itd + 0x28, 1u << 11 | 1024);
    put(itd + 0x2C, 1);
    for (uint32_t i = 0; i < 1024; ++i) put(0x8000 + 4 * i, 1);
    put(0x8000, itd);  // type 0: iTD
    w(PERIODIC, 0x8000);
    w(USBCMD, 0x00080001 | 0x10);
    run_for(kMs);
    // The length field now holds the bytes received: 1024 became 100.
    EXPECT_EQ(get(itd + 4), 100u << 16) << "inactive, 100 bytes came";
    EXPECT_EQ(get(itd + 12), 50u << 16 | 1u << 15 | 0x400);
    EXPECT_EQ(mem.ram[buf(4)], 1);
    EXPECT_EQ(mem.ram[buf(4) + 0x400], 2);
    EXPECT_EQ(r(USBSTS) & 1, 1u);
}

TEST_F(EhciTest, SplitIsochronousThroughAHubInSitds) {
    ClockEnv env{clock};
    Hub hub(2);
    hub.set_env(&env);
    IsoSource iso(Speed::Full);
    start_with(&hub);
    enumerate(&hub, 1, Speed::High, 64);
    std::vector<uint8_t> none;
    ASSERT_TRUE(control(&hub, 1, Speed::High, setup_packet(0x23, 3, 8, 1, 0), none, 64));
    hub.attach(1, &iso);
    hub.set_present(1, true);
    ASSERT_TRUE(control(&hub, 1, Speed::High, setup_packet(0x23, 3, 4, 1, 0), none, 64));
    // Gives the hub time to finish the reset of port 1 before the device behind it is enumerated.
    run_for(11 * kMs);
    enumerate(&hub, 4, Speed::Full, 64);
    const uint32_t sitd = 0x30000;
    put(sitd, 1);
    // IN, hub port 1, hub address 1, endpoint 1, device address 4.
    put(sitd + 4, 1u << 31 | 1u << 24 | 1u << 16 | 1u << 8 | 4);
    // The start split goes out in microframe 0 and the complete splits in 2, 3 and 4.
    put(sitd + 8, 0x1C01);
    put(sitd + 12, 1u << 31 | 200u << 16 | 0x80);
    put(sitd + 16, buf(5) + 0xFC0);  // the packet crosses into the second page
    put(sitd + 20, buf(6));
    for (uint32_t i = 0; i < 1024; ++i) put(0x8000 + 4 * i, 1);
    // Addition binds tighter than &, so this is the next frame, wrapped at 1024: FRINDEX 88 gives
    // entry 12. The current frame may already be past microframe 0. The 4 is the siTD type.
    put(0x8000 + 4 * ((r(FRINDEX) >> 3) + 1 & 1023), sitd | 4);
    w(PERIODIC, 0x8000);
    w(USBCMD, r(USBCMD) | 0x10);
    run_for(2 * kMs);
    EXPECT_EQ(get(sitd + 12), 1u << 31 | 100u << 16) << "done, 100 of 200 bytes left";
    EXPECT_EQ(mem.ram[buf(5) + 0xFC0], 1);
    // 64 of the 100 bytes fit in the first page, so the last of the other 36 is at offset 35.
    EXPECT_EQ(mem.ram[buf(6) + 35], 1);
    EXPECT_EQ(mem.ram[buf(6) + 36], 0);
    EXPECT_EQ(r(USBSTS) & 1, 1u);
}

TEST_F(EhciTest, UnplugDuringATransferHaltsItAndReplugStartsOver) {
    start_with(stick.get());
    enumerate(stick.get(), 1, Speed::High, 64);
    make_td(0, 1, 1, 1, 512, buf(0), false);
    make_qh(1, 0, 512u << 16 | 2u << 12 | 1u << 8 | 1, 0x40000000u, td(0));
    async_ring({1});
    w(USBINTR, 0x37);
    w(USBCMD, 0x00080001 | 0x20);
    run_for(kMs);
    // The unplug only tests an interrupted transfer if the qTD is still active here.
    ASSERT_EQ(token(0) & 0x80, 0x80u);
    port.present = false;
    ehci.port_changed();
    EXPECT_EQ(r(PORTSC) & 0x7, 0x2u);
    run_for(kMs);
    EXPECT_EQ(token(0) & 0xC8, 0x48u) << "no answer: halted with XactErr";
    port.present = true;
    ehci.port_changed();
    EXPECT_EQ(r(PORTSC) & 0x3, 0x3u);
    w(PORTSC, r(PORTSC) | 0x100);
    w(PORTSC, r(PORTSC) & ~0x100u);
    EXPECT_EQ(stick->address(), 0) << "the reset put the stick back to its default state";
}

TEST_F(EhciTest, OverCurrentDisablesThePort) {
    start_with(stick.get());
    w(USBINTR, 0x37);
    ehci.inject("overcurrent");
    EXPECT_EQ(r(PORTSC) & 0x3C, 0x38u) << "over-current and its change, enable change, disabled";
    EXPECT_TRUE(irqs.level[62]);
    // Clears the change bits only; the over-current condition itself lasts until the next inject,
    // whose end sets the change bit again.
    w(PORTSC, r(PORTSC));
    ehci.inject("overcurrent-end");
    EXPECT_EQ(r(PORTSC) & 0x30, 0x20u);
}

}  // namespace
}  // namespace qsim::usbtest
