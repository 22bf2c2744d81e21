// The SoC's USB host side as the board has it: two physical root ports,
// each served by an EHCI controller and its OHCI companion, and the
// emulated devices named on the command line, plugged into root ports or
// into the ports of emulated hubs.  Faults and script actions reach the
// devices and controllers through inject(); timed plugs and unplugs are
// this block's own events.
#pragma once

#include "../board.h"
#include "ehci.h"
#include "hub.h"
#include "ohci.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace qsim::usb {

class BtController;
class AmpController;
class Keyboard;
class MassStorage;
class WifiAdapter;

class UsbBlock final : public Device, private DeviceEnv {
public:
    static constexpr uint32_t kEhciBase[2] = {0x10480300, 0x10480500};
    static constexpr uint32_t kOhciBase[2] = {0x10480400, 0x10480600};
    static constexpr int kEhciIrq[2] = {62, 57};
    static constexpr int kOhciIrq[2] = {63, 64};

    // Throws std::invalid_argument or std::runtime_error with a message for
    // the user (a bad option, an image that cannot be opened).
    UsbBlock(const UsbOptions& opts, Clock& clock, IrqSink& irqs, PhysicalMemory& mem);
    ~UsbBlock() override;

    const char* name() const override { return "usb"; }
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t, uint32_t, unsigned) override {}
    Cycle next_event() const override;
    void advance(Cycle now) override;

    EhciController& ehci(int i) { return *ehci_[static_cast<size_t>(i)]; }
    OhciController& ohci(int i) { return *ohci_[static_cast<size_t>(i)]; }

    // A fault or action (see fault_help()); throws std::invalid_argument.
    void inject(const std::string& text);
    void validate(const std::string& text);
    // The script's "usbkey" action: a quoted text typed on a keyboard.
    void type_keys(const std::string& action, bool dry = false);
    static std::string fault_help();
    static std::string device_help();
    void flush();

    // The first wireless adapter, or null.
    WifiAdapter* wifi() const;
    // The first Bluetooth controller, or null.
    BtController* bt() const;
    AmpController* amp() const;
    // The device at a port path such as "1" or "1.3", or null.
    UsbDevice* device_at(const std::string& path) const;

private:
    struct Slot;
    struct Timed {
        Cycle at;
        std::string path;
        bool present;
        std::string ssid;  // an access point of a wireless adapter, not the device
    };
    Cycle now() const override { return clock_.now(); }
    uint64_t hz() const override { return clock_.hz(); }
    void place(Slot& s);
    Slot* slot_at(const std::string& path) const;
    void set_present(Slot& s, bool present);
    void apply(const std::string& text, bool dry);

    Clock& clock_;
    std::array<RootPort, 2> roots_{};
    std::array<std::unique_ptr<OhciController>, 2> ohci_;
    std::array<std::unique_ptr<EhciController>, 2> ehci_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Timed> timed_;
};

}  // namespace qsim::usb
