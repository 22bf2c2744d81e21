// A low-speed USB keyboard speaking the HID boot protocol: 8-byte reports
// (modifiers, reserved, six key usages) on the interrupt IN endpoint 0x81,
// polled every 10 ms; the endpoint NAKs while no key changed.  Text typed
// into it becomes a press and a release report per character.
#pragma once

#include "device.h"

#include <array>
#include <deque>
#include <optional>
#include <string>

namespace qsim::usb {

// The key that types an ASCII character on a boot keyboard: its modifier
// bits (Ctrl 0x01, Shift 0x02) and usage.  Control characters are typed
// with Ctrl, \n and \r as Enter, \e as Escape, \b as Backspace.
struct BootKey {
    uint8_t mod, usage;
};
std::optional<BootKey> boot_key_for(char c);

class Keyboard final : public UsbFunction {
public:
    using Report = std::array<uint8_t, 8>;

    Keyboard();

    const char* kind() const override { return "usb-keyboard"; }
    Speed speed() const override { return Speed::Low; }

    // Queues the key presses that type `text` (ASCII; control characters
    // are typed with Ctrl, \n and \r as Enter, \e as Escape).  Returns false
    // (and types nothing) when a character has no key.
    bool type(const std::string& text);
    void queue(const Report& r) { reports_.push_back(r); }
    size_t pending() const { return reports_.size(); }
    uint8_t leds() const { return leds_; }

protected:
    const Descriptors& descriptors() const override { return desc_; }
    bool class_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply) override;
    InResult data_in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake data_out(uint8_t, std::span<const uint8_t>) override { return Handshake::Stall; }

private:
    Descriptors desc_;
    std::deque<Report> reports_;
    Report current_{};
    uint8_t leds_ = 0, idle_ = 0, protocol_ = 1;
};

}  // namespace qsim::usb
