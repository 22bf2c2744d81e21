// The USB block: devices from the command line placed on ports, faults
// and script actions, timed unplugs.
#include "../src/usb/block.h"
#include "../src/usb/bt_amp.h"
#include "../src/usb/hid.h"
#include "../src/usb/storage.h"
#include "dev_fakes.h"
#include "usb_support.h"

#include <gtest/gtest.h>

namespace qsim::usbtest {
namespace {

using devtest::FakeClock;
using devtest::FakeIrqs;
using devtest::FakeMemory;

class UsbBlockTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem{1 << 16};
    TempImage img{16};

    std::unique_ptr<UsbBlock> make(std::vector<UsbOptions::Dev> devs, std::vector<std::string> faults = {},
                                   bool snapshot = true) {
        UsbOptions o;
        o.devices = std::move(devs);
        o.faults = std::move(faults);
        o.snapshot = snapshot;
        return std::make_unique<UsbBlock>(o, clock, irqs, mem);
    }
};

TEST_F(UsbBlockTest, DevicesTakePortsInOrderAndHubsFirst) {
    auto b = make({{"storage", img.path}, {"keyboard", ""}, {"hub", "ports=2"}, {"storage", img.path + ",port=1.2"}});
    ASSERT_NE(b->device_at("1"), nullptr);
    EXPECT_STREQ(b->device_at("1")->kind(), "usb-hub") << "the hub goes first";
    EXPECT_STREQ(b->device_at("1.2")->kind(), "usb-storage");
    EXPECT_STREQ(b->device_at("2")->kind(), "usb-storage");
    EXPECT_STREQ(b->device_at("1.1")->kind(), "usb-keyboard") << "root ports full: behind the hub";
    // At power-on the ports belong to the companions.
    EXPECT_EQ(b->ohci(0).read(0x54, 4) & 1, 1u);
    EXPECT_EQ(b->ehci(0).read(0x54, 4) & 0x2001, 0x2000u);
}

TEST_F(UsbBlockTest, AnAmpControllerTakesItsAddressAndAssocLength) {
    auto b = make({{"bt", ""}, {"amp", "addr=00:1A:3F:00:01:0A,assoc=400"}});
    ASSERT_NE(b->amp(), nullptr);
    EXPECT_STREQ(b->device_at("2")->kind(), "usb-amp");
    const std::vector<uint8_t> a = b->amp()->local_assoc(false);
    EXPECT_EQ(a.size(), 400u);
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 3, a.begin() + 9), (std::vector<uint8_t>{0x00, 0x1a, 0x3f, 0x00, 0x01, 0x0a}));
}

TEST_F(UsbBlockTest, BadDeviceOptionsAreRefused) {
    struct Case {
        std::vector<UsbOptions::Dev> devs;
        const char* message;
    } cases[] = {
        {{{"storage", ""}}, "needs an image file"},
        {{{"storage", "/nonexistent/disk.img"}}, "/nonexistent/disk.img"},
        {{{"storage", img.path + ",port=3"}}, "does not exist"},
        {{{"storage", img.path + ",port=1..2"}}, "is not a port"},
        {{{"keyboard", "port=1.1"}}, "no hub at USB port 1"},
        {{{"hub", "ports=9"}}, "ports is 1 to 7"},
        {{{"hub", "port=2"}, {"keyboard", "port=2.5"}}, "has ports 1 to 4"},
        {{{"keyboard", "port=1"}, {"storage", img.path + ",port=1"}}, "already has a device"},
        {{{"keyboard", ""}, {"keyboard", ""}, {"keyboard", ""}}, "every USB port is taken"},
        {{{"storage", img.path + ",speed=super"}}, "speed is high or full"},
        {{{"storage", img.path + ",transport=usb"}}, "transport is bulk, cb or cbi"},
        {{{"storage", img.path + ",cmdset=ata"}}, "cmdset is scsi or ufi"},
        {{{"storage", img.path + ",id=12d1"}}, "id is VVVV:PPPP[:BBBB]"},
        {{{"storage", img.path + ",id=12d1:1001:0000x"}}, "id is VVVV:PPPP[:BBBB]"},
        {{{"keyboard", "colour=red"}}, "unknown setting"},
        {{{"amp", "addr=00:1A:3F"}}, "addr is an address"},
        {{{"amp", "assoc=673"}}, "assoc is 0 or"},
        {{{"amp", "fuzz=1"}}, "unknown setting"},
    };
    for (const Case& c : cases) {
        try {
            make(c.devs);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(UsbBlockTest, FaultTextsAreCheckedBeforeTheRun) {
    auto b = make({{"storage", img.path}, {"keyboard", ""}});
    const char* good[] = {"unplug,port=1,at=2s,for=500ms", "crc,port=2,ep=0x81,after=3,count=2", "nak,count=100",
                          "stall,ep=2", "medium,lba=7", "phase,after=2", "hse,ctrl=ehci1", "firmware,ctrl=ohci0",
                          "vanish,ctrl=ohci1", "overcurrent"};
    for (const char* g : good) EXPECT_NO_THROW(b->validate(g)) << g;
    const char* bad[] = {"melt", "unplug,port=7", "unplug,at=2", "crc,after=0", "stall", "medium,port=2,lba=1",
                         "hse,ctrl=ohci0", "ue,ctrl=ehci0", "crc,ep=0x99", "nak,colour=red"};
    for (const char* t : bad) EXPECT_ANY_THROW(b->inject(t)) << t;
    EXPECT_ANY_THROW(b->type_keys("no quotes"));
    EXPECT_ANY_THROW(b->type_keys("\"\\q\""));
    EXPECT_NO_THROW(b->type_keys("\"root\\n\""));
    auto* k = dynamic_cast<Keyboard*>(b->device_at("2"));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->pending(), 10u);
    auto none = make({{"storage", img.path}});
    EXPECT_ANY_THROW(none->type_keys("\"x\"")) << "no keyboard";
}

TEST_F(UsbBlockTest, TimedUnplugAndReplug) {
    auto b = make({{"storage", img.path}}, {"unplug,at=1s,for=200ms"});
    EhciController& e = b->ehci(0);
    e.write(0x10, 1, 4);
    e.write(0x50, 1, 4);
    e.write(0x54, 0x2, 4);
    EXPECT_EQ(e.read(0x54, 4) & 3, 1u);
    EXPECT_EQ(b->next_event(), clock.hz());
    clock.t = clock.hz();
    b->advance(clock.t);
    EXPECT_EQ(e.read(0x54, 4) & 3, 2u) << "gone, with a connect change";
    e.write(0x54, 0x2, 4);
    clock.t += clock.hz() / 5;
    b->advance(clock.t);
    EXPECT_EQ(e.read(0x54, 4) & 3, 3u) << "back";
    EXPECT_EQ(b->next_event(), kNever);
}

TEST_F(UsbBlockTest, StickWritesReachTheFileUnlessSnapshot) {
    for (bool snapshot : {true, false}) {
        {
            auto b = make({{"storage", img.path}}, {}, snapshot);
            auto* ms = dynamic_cast<MassStorage*>(b->device_at("1"));
            ASSERT_NE(ms, nullptr);
            EXPECT_EQ(ms->image().bytes(), 16u * 512);
            const std::vector<uint8_t> sector(512, snapshot ? 0xAA : 0xBB);
            ms->image().write(3 * 512, sector.data(), 512, true);
            b->flush();
        }
        FILE* f = std::fopen(img.path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 3 * 512, SEEK_SET);
        const int c = std::fgetc(f);
        std::fclose(f);
        EXPECT_EQ(c, snapshot ? static_cast<int>(static_cast<uint8_t>(3 * 7)) : 0xBB) << "snapshot " << snapshot;
    }
}

}  // namespace
}  // namespace qsim::usbtest
