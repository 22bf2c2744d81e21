// Emulated USB devices as a host controller sees them: a device answers
// single transactions (SETUP, IN, OUT) addressed to it on its port.  The
// controllers carry out their schedules by calling these; a transaction is
// instantaneous in emulated time.
//
// UsbFunction is the common core of a device: address and configuration
// state, the control pipe on endpoint 0 with the standard requests, and the
// data toggle and halt state of every endpoint.  Device kinds add their
// descriptors, class requests and what their other endpoints do.
#pragma once

#include "../device.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qsim::usb {

enum class Speed { Low, Full, High };

// What the host sees at the end of one transaction.  Timeout and Crc are
// both "no valid answer": the device's state did not move.
enum class Handshake { Ack, Nak, Stall, Timeout, Crc, Babble };

inline bool is_error(Handshake h) { return h == Handshake::Timeout || h == Handshake::Crc || h == Handshake::Babble; }

struct InResult {
    Handshake hs = Handshake::Nak;
    uint32_t len = 0;     // bytes placed in the buffer (Ack only)
    bool toggle = false;  // DATA0 or DATA1 of the data packet
};

struct Setup {
    uint8_t type, request;
    uint16_t value, index, length;
    static Setup parse(std::span<const uint8_t, 8> b) {
        return {b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8), static_cast<uint16_t>(b[4] | b[5] << 8),
                static_cast<uint16_t>(b[6] | b[7] << 8)};
    }
    bool in() const { return type & 0x80; }
};

// Time for devices whose state changes on its own (a hub's port reset).
class DeviceEnv {
public:
    virtual ~DeviceEnv() = default;
    virtual Cycle now() const = 0;
    virtual uint64_t hz() const = 0;
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual const char* kind() const = 0;
    virtual Speed speed() const = 0;
    // A bus reset on the device's port: back to the default state.
    virtual void bus_reset() = 0;

    virtual Handshake setup(std::span<const uint8_t, 8> packet) = 0;
    virtual InResult in(uint8_t ep, std::span<uint8_t> buf) = 0;
    virtual Handshake out(uint8_t ep, std::span<const uint8_t> data, bool toggle) = 0;

    // The device that answers to an address on this device's port: the device
    // itself or one behind it (hubs).  Address 0 reaches a device in its
    // default state.
    virtual UsbDevice* route(uint8_t addr) { return addr == address() ? this : nullptr; }
    virtual uint8_t address() const = 0;

    void set_env(DeviceEnv* env) { env_ = env; }
    // Halts an endpoint (with direction bit) as a device that stalls it.
    virtual void halt_endpoint(uint8_t ep) = 0;

    // Faults on the link to this device, counted in transactions.  A fault
    // with an endpoint counts only that endpoint's transactions (with its
    // direction bit; 0 for the control pipe).
    struct LinkFault {
        enum class Kind { Crc, Timeout, Nak, Stall } kind;
        int ep = -1;          // -1: every transaction
        uint64_t after = 1;   // the Nth matching transaction from now
        uint64_t count = 1;   // how many in a row
        uint64_t seen = 0;
    };
    void add_link_fault(LinkFault f) { link_faults_.push_back(f); }
    // The answer a fault gives in place of the device, if one hits.  A
    // SETUP packet is never NAKed or stalled, so those faults wait for the
    // control pipe's data or status stage.
    bool link_fault(uint8_t ep, Handshake& hs, bool setup = false);

protected:
    DeviceEnv* env_ = nullptr;

private:
    std::vector<LinkFault> link_faults_;
};

// A transaction on the bus below a port: the device with the address,
// link faults, and the speed the host controller uses for it (a device
// addressed at the wrong speed does not answer).
Handshake bus_setup(UsbDevice* root, uint8_t addr, Speed speed, std::span<const uint8_t, 8> packet);
InResult bus_in(UsbDevice* root, uint8_t addr, uint8_t ep, Speed speed, std::span<uint8_t> buf);
Handshake bus_out(UsbDevice* root, uint8_t addr, uint8_t ep, Speed speed, std::span<const uint8_t> data, bool toggle);

// The common device core (chapter 9 of the bus's protocol).
class UsbFunction : public UsbDevice {
public:
    Handshake setup(std::span<const uint8_t, 8> packet) override;
    InResult in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake out(uint8_t ep, std::span<const uint8_t> data, bool toggle) override;
    void bus_reset() override;
    uint8_t address() const override { return address_; }
    uint8_t configuration() const { return config_; }

    // Endpoint halts, for tests and faults.  ep carries the direction bit.
    bool halted(uint8_t ep) const { return state(ep).halted; }
    void halt_endpoint(uint8_t ep) override { set_halt(ep, true); }
    void set_halt(uint8_t ep, bool on) {
        state(ep).halted = on;
        if (!on) state(ep).toggle = false;
    }

protected:
    struct Descriptors {
        std::vector<uint8_t> device;  // 18 bytes
        std::vector<uint8_t> config;  // configuration with its interfaces and endpoints
        std::vector<std::string> strings;  // string 1, 2, 3 ...
        std::vector<uint8_t> qualifier;    // high-speed devices: device qualifier
    };
    virtual const Descriptors& descriptors() const = 0;

    // A request the core does not serve (class, vendor, interface-specific
    // descriptors).  For IN requests fill `reply`; OUT data is in `data`.
    // Returns false to stall.
    virtual bool class_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply) = 0;
    // Non-control endpoints.  ep is the endpoint number (1..15).
    virtual InResult data_in(uint8_t ep, std::span<uint8_t> buf) = 0;
    virtual Handshake data_out(uint8_t ep, std::span<const uint8_t> data) = 0;
    // After SET_CONFIGURATION or SET_INTERFACE.
    virtual void configured() {}
    virtual void on_bus_reset() {}
    // Whether an endpoint (with direction bit) exists in the configuration.
    bool has_endpoint(uint8_t ep) const;
    // Whether that endpoint is isochronous (no handshakes, no toggles).
    bool isochronous(uint8_t ep) const;

    uint8_t ep0_max() const { return descriptors().device.size() > 7 ? descriptors().device[7] : 8; }
    // The alternate setting an interface is in.
    uint8_t alt_setting(uint8_t iface) const { return alt_[iface & 15]; }

private:
    struct EpState {
        bool halted = false;
        bool toggle = false;
    };
    EpState& state(uint8_t ep) { return (ep & 0x80 ? in_ : out_)[ep & 15]; }
    const EpState& state(uint8_t ep) const { return (ep & 0x80 ? in_ : out_)[ep & 15]; }
    bool standard_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply);
    bool finish_out_request();
    void reset_toggles();

    enum class Stage { Idle, DataIn, DataOut, StatusIn, StatusOut, Stalled };
    Stage stage_ = Stage::Idle;
    Setup req_{};
    std::vector<uint8_t> buf_;  // reply being sent, or OUT data being collected
    size_t pos_ = 0;
    bool ctl_toggle_ = false;
    uint8_t address_ = 0;
    int pending_address_ = -1;
    uint8_t config_ = 0;
    std::array<uint8_t, 16> alt_{};
    std::array<EpState, 16> in_{}, out_{};
};

// Descriptor building helpers.
std::vector<uint8_t> device_descriptor(uint16_t bcd_usb, uint8_t cls, uint8_t subclass, uint8_t protocol,
                                       uint8_t ep0_max, uint16_t vendor, uint16_t product, uint16_t bcd_device,
                                       uint8_t manufacturer, uint8_t product_str, uint8_t serial);
std::vector<uint8_t> string_descriptor(const std::string& ascii);
void put16(std::vector<uint8_t>& v, uint16_t x);

}  // namespace qsim::usb
