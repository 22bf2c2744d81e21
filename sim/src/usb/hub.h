// A USB 2.0 hub (high speed, one transaction translator) with its own
// downstream ports.  Its interrupt IN endpoint 0x81 reports a bitmap of the
// hub (bit 0) and the ports (bit n) with a pending change; it NAKs while
// nothing changed.  Ports are switched on with SET_FEATURE(PORT_POWER); a
// port reset takes 10 ms of emulated time and enables the port.
#pragma once

#include "device.h"

#include <vector>

namespace qsim::usb {

class Hub final : public UsbFunction {
public:
    explicit Hub(int ports);

    const char* kind() const override { return "usb-hub"; }
    Speed speed() const override { return Speed::High; }
    UsbDevice* route(uint8_t addr) override;

    int ports() const { return static_cast<int>(ports_.size()); }
    // Port numbers from 1.  attach places a device (not yet plugged in).
    void attach(int port, UsbDevice* dev);
    void set_present(int port, bool present);

protected:
    const Descriptors& descriptors() const override { return desc_; }
    bool class_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply) override;
    InResult data_in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake data_out(uint8_t, std::span<const uint8_t>) override { return Handshake::Stall; }
    void on_bus_reset() override;

private:
    struct Port {
        UsbDevice* dev = nullptr;
        bool present = false, power = false, enabled = false, suspended = false;
        Cycle reset_until = kNever;
        uint16_t change = 0;
        bool connected() const { return dev && present && power; }
    };
    uint32_t port_status(const Port& p) const;
    void finish_resets();

    Descriptors desc_;
    std::vector<Port> ports_;
};

}  // namespace qsim::usb
