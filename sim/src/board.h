// The contract between the machine (processor, bus, run loop, command line)
// and the SoC model (device blocks, firmware, consoles).  Both sides may add
// fields; keep defaults equal to the documented default board.
#pragma once

#include "device.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qsim {

namespace dev {
class SerialSink;
class HostInput;
}

struct ScriptStep {
    enum class Kind { AtCycle, WhenSeen } kind = Kind::WhenSeen;
    Cycle at = 0;            // AtCycle: emulated time of the feed
    std::string expect;      // WhenSeen: text that must have appeared on UART 0
    std::string bytes;       // bytes fed to UART 0's receiver
    std::string device{};    // or, when set, an action for this device
    std::string action{};    // (a fault for "nand")
};

// The NAND chips on the flash controller's chip selects.  A chip select
// with neither an image nor a chip kind has no chip, except chip select 0,
// which then carries a blank default chip.
struct NandOptions {
    struct Slot {
        std::string image;  // image file (its description beside it)
        std::string chip;   // chip kind of a blank chip in memory
    };
    std::array<Slot, 8> cs;
    bool snapshot = false;            // keep image changes in memory only
    std::vector<std::string> faults;  // armed at the start of the run
    std::string latency;              // "read=25us,program=200us,erase=2ms"
};

// A raw NAND chip on its own latches and data port (--raw-nand), for the
// kernel's generic NAND layer.
struct RawNandOptions {
    bool present = false;
    std::string image;                // image file ("-": a blank chip in memory)
    std::string settings;             // chip=KIND,onfi=1,... (see --help)
    bool snapshot = false;            // keep image changes in memory only
    std::vector<std::string> faults;  // armed at the start of the run
};

// A test function on the external PCI bus (--pci-test-device).
struct PciTestDevice {
    int slot = 13;
    std::string kind = "basic";
    std::string identity;  // ",id=...,cfg=..." settings after the kind
};

// A PCI serial card on the external bus, its line's host ends.
struct PciSerialOptions {
    bool present = false;
    int slot = 14;
    std::string kind = "quickmanage";
    std::string out = "-";  // transmitted bytes ("-" = nowhere)
    std::string in;         // file read as received bytes
};

// The NOR flash banks on the external bus's chip selects 1 to 5.  Chip
// select 1 carries a blank bank of the default chip kind unless it is
// given an image or another chip description ("none" leaves it empty).
struct NorOptions {
    struct Slot {
        std::string image;  // raw image of the bank
        std::string chip;   // KIND[,key=value]... (see --help)
    };
    std::array<Slot, 6> cs;
    bool snapshot = false;            // keep image changes in memory only
    std::vector<std::string> faults;  // armed at the start of the run
    std::string latency;              // "program=16us,erase=16ms"
};

// The drives on the SATA controller's two ports.
struct SataOptions {
    struct Slot {
        std::string image;     // raw disk image, or an ISO image for a CD-ROM
        bool cdrom = false;
        std::string settings;  // "key=value,..." of --sata-drive
    };
    std::array<Slot, 2> port;
    bool snapshot = false;            // keep image changes in memory only
    std::vector<std::string> faults;  // armed at the start of the run
};

// The two Ethernet MACs' segments (--net, --pcap, --net-fault).
struct NetOptions {
    struct Mac {
        std::string backend;              // "user,...", "socket,path=..." or "" (nothing attached)
        std::string pcap;                 // file recording every frame of the segment
        std::vector<std::string> faults;  // fault lists armed at the start
    };
    std::array<Mac, 2> mac;
    Mac wifi;            // behind the USB wireless adapter's access points
    bool wire = false;   // EMAC0 and EMAC1 on one cable
    bool pace = false;   // a host program or emulator is at the other end
};

// Emulated USB devices (--usb-storage, --usb-keyboard, --usb-hub, --usb-wifi) and
// faults (--usb-fault), in the order given.
struct UsbOptions {
    struct Dev {
        std::string kind;  // "storage", "keyboard", "hub", "bt", "wifi" or "iso-test"
        std::string args;  // the option's value: FILE[,key=value]... or key=value,...
    };
    std::vector<Dev> devices;
    std::vector<std::string> faults;
    bool snapshot = false;
    bool boot_ioc = true;  // the boot loader set the control block's IOC bit
};

// The Bluetooth controller's radio world (--bt, --bt-peer, --bt-loss).
struct BtOptions {
    std::string backend;              // "socket,path=SOCK" or "" (emulated peers only)
    std::vector<std::string> peers;   // --bt-peer descriptions
    unsigned loss = 0;                // ACL frames lost on the air, percent
    uint64_t loss_seed = 1;
};

struct BoardConfig {
    // Processor.
    uint64_t cpu_hz = 270'000'000;
    uint32_t prid = 0x0002A044;
    uint32_t config0 = 0x80000083;
    uint32_t config1 = 0xBEA95480;   // no watch registers
    bool r2_user = false;            // execute MIPS32 R2 user instructions
    // Memory and straps.
    uint32_t dram0_mb = 512;
    uint32_t chip_id = 0x36200010;
    uint32_t product_straps = 0x00004001;
    uint32_t memory_straps = 0x00602000;
    bool strict = true;              // unassigned physical access ends the run
    // Firmware.
    uint32_t fw_handle = 0x00000001;
    uint32_t fw_entry = 0xBFC01000;
    uint32_t fw_seal = 0x564C4231;
    std::map<std::string, std::string> env = {
        {"ETH0_HWADDR", "02:00:00:00:00:01"},
        {"DRAM0_SIZE", "512"},
        {"VLB_BOARDNAME", "QSIM3620"},
        {"BOOT_FLAGS", "console=ttyS0,115200"},
    };
    // Consoles.  Empty path: UART 0 on stdio; "-" for UARTs 1/2 means nothing.
    std::string uart0_out;           // file for UART 0 output ("" = stdout)
    std::string uart0_in;            // file read as UART 0 input ("" = stdin when interactive)
    bool interactive = false;        // stdin is a terminal: raw mode, restored on exit
    std::string uart1_out = "-";
    std::string uart2_out = "-";
    std::string fwcon_out;           // firmware console ("" = stderr)
    std::vector<ScriptStep> script;  // scripted UART 0 input
    // Run endings.
    bool stop_at_panic = false;      // "Kernel panic - not syncing" on UART 0
    bool stop_at_fw_panic = false;   // "PANIC:" on the firmware console
    // Flash.
    NandOptions nand;
    RawNandOptions raw_nand;
    NorOptions nor;
    SataOptions sata;
    NetOptions net;
    UsbOptions usb;
    BtOptions bt;
    // External PCI: test functions, and the size of the window through which
    // its bus masters reach SDRAM (0: DRAM0 rounded up to a power of two).
    std::vector<PciTestDevice> pci_test_devices;
    PciSerialOptions pci_serial;
    uint32_t pci_window_mb = 0;
    // Chips on the test I2C bus in slot 14 of the external PCI bus
    // (--i2c-chip): "mpu3050[,addr=A][,id=N]" or "ir[,addr=A]".
    std::vector<std::string> i2c_chips;
};

// Level of the level-2 controller output that drives each hardware thread:
// block 0 drives thread 0's IP2, block 1 drives thread 1's IP3.
class InterruptOutputs {
public:
    virtual ~InterruptOutputs() = default;
    virtual bool output(int block) const = 0;
};

class Bus {
public:
    virtual ~Bus() = default;
    virtual void map(uint32_t base, uint32_t size, Device& dev) = 0;
};

// The SoC's device blocks and the firmware, built from the board description.
class Soc {
public:
    virtual ~Soc() = default;
    virtual void map_on(Bus& bus) = 0;
    virtual InterruptOutputs& interrupts() = 0;
    virtual FirmwareHandler& firmware() = 0;
    virtual std::vector<Device*> devices() = 0;       // for next_event/advance
    virtual std::string last_console_line() const = 0; // UART 0, for the halt heuristic
    virtual void add_console_tap(dev::SerialSink& tap) = 0;  // another reader of UART 0
    virtual void flush() = 0;                          // before the process exits
    virtual dev::HostInput* host_input() { return nullptr; }  // what types into UART 0, if the host does
};

std::unique_ptr<Soc> make_soc(const BoardConfig& cfg, Clock& clock, RunControl& run,
                              PhysicalMemory& mem);

}  // namespace qsim
