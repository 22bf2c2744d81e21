// The external hub: hub class requests, port state and the status-change
// endpoint.
#include "hub.h"

#include <algorithm>
#include <cstring>

namespace qsim::usb {

namespace {

// Serves the hub's class requests, passes address lookups to the devices below and reports changed
// ports on the interrupt endpoint. The port vector is the shared state: plugging and port requests
// alter a port's flags and latch bits in its change word, which the host reads and then clears
// with CLEAR_FEATURE. A port reset has no event of its own. It stays pending in reset_until until
// finish_resets finds that its time has come, so the lookup, request and endpoint paths call that
// before they read port state.
enum : uint16_t {
    PS_CONNECTION = 0x1, PS_ENABLE = 0x2, PS_SUSPEND = 0x4, PS_RESET = 0x10, PS_POWER = 0x100,
    PS_LOW = 0x200, PS_HIGH = 0x400,
};

// A change selector less 16 is the bit position it clears: F_C_RESET is 20, and 20 - 16 = 4 is the
// bit of PS_RESET, 0x10.
enum Feature : uint16_t {
    F_ENABLE = 1, F_SUSPEND = 2, F_OVER_CURRENT = 3, F_RESET = 4, F_POWER = 8, F_LOW_SPEED = 9,
    F_C_CONNECTION = 16, F_C_ENABLE = 17, F_C_SUSPEND = 18, F_C_OVER_CURRENT = 19, F_C_RESET = 20,
    F_PORT_TEST = 21, F_PORT_INDICATOR = 22,
};

}  // namespace

Hub::Hub(int ports) : ports_(static_cast<size_t>(ports)) {
    desc_.device = device_descriptor(0x0200, 9, 0, 1, 64, 0x3f1a, 0x0101, 0x0100, 1, 2, 0);
    // The total length of 25 is 9 + 9 + 7 and must follow any change to the descriptors. The
    // endpoint's packet size of 1 byte holds the hub bit and seven port bits.
    desc_.config = {9, 2, 25, 0, 1, 1, 0, 0xE0, 0,
                    9, 4, 0, 0, 1, 9, 0, 0, 0,
                    7, 5, 0x81, 3, 1, 0, 12};
    desc_.strings = {"QSIM", "USB 2.0 Hub"};
    desc_.qualifier = {10, 6, 0x00, 0x02, 9, 0, 0, 64, 1, 0};
}

// Throws std::out_of_range for port 0 or a port past the last. The hub keeps a bare pointer and
// never frees it, so the device must outlive its use here.
void Hub::attach(int port, UsbDevice* dev) { ports_.at(static_cast<size_t>(port - 1)).dev = dev; }

void Hub::set_present(int port, bool present) {
    Port& p = ports_.at(static_cast<size_t>(port - 1));
    const bool was = p.connected();
    p.present = present;
    // A port without power does not count as connected, so plugging in there only stores present;
    // SET_FEATURE(F_POWER) latches the change later.
    if (was != p.connected()) {
        p.change |= PS_CONNECTION;
        if (!p.connected()) {
            if (p.enabled) p.change |= PS_ENABLE;
            p.enabled = p.suspended = false;
            // A reset left pending would enable the port by itself if a device were plugged in
            // again before the deadline.
            p.reset_until = kNever;
        }
    }
}

UsbDevice* Hub::route(uint8_t addr) {
    if (addr == address()) return this;
    // Devices below an unconfigured hub are not reachable.
    if (!configuration()) return nullptr;
    finish_resets();
    for (Port& p : ports_) {
        if (!p.connected() || !p.enabled || p.suspended) continue;
        if (UsbDevice* d = p.dev->route(addr)) return d;
    }
    return nullptr;
}

void Hub::on_bus_reset() {
    for (Port& p : ports_) {
        // Taken before power is cleared, because connected() depends on power; read afterwards it
        // would be false and the device below would miss the reset.
        const bool was = p.connected();
        p.power = p.enabled = p.suspended = false;
        p.reset_until = kNever;
        p.change = 0;
        if (was && p.dev) p.dev->bus_reset();
    }
}

void Hub::finish_resets() {
    if (!env_) return;
    const Cycle now = env_->now();
    for (Port& p : ports_) {
        if (p.reset_until == kNever || p.reset_until > now) continue;
        p.reset_until = kNever;
        if (p.connected()) {
            p.enabled = true;
            p.change |= PS_RESET;
        }
    }
}

uint32_t Hub::port_status(const Port& p) const {
    uint32_t s = 0;
    if (p.power) s |= PS_POWER;
    if (p.connected()) {
        s |= PS_CONNECTION;
        if (p.dev->speed() == Speed::Low) s |= PS_LOW;
        if (p.dev->speed() == Speed::High) s |= PS_HIGH;
    }
    if (p.enabled) s |= PS_ENABLE;
    if (p.suspended) s |= PS_SUSPEND;
    if (p.reset_until != kNever) s |= PS_RESET;
    // State sits in the low half and changes in the high half: an enabled high-speed device whose
    // reset just ended reads 0x00100503.
    return s | uint32_t{p.change} << 16;
}

bool Hub::class_request(const Setup& s, std::span<const uint8_t>, std::vector<uint8_t>& reply) {
    finish_resets();
    const uint8_t n = static_cast<uint8_t>(ports_.size());
    // Ports count from 1 in the request, so index 0 or one past n gives null and the port requests
    // return false.
    Port* port = s.index >= 1 && s.index <= n ? &ports_[s.index - 1u] : nullptr;
    const Cycle now = env_ ? env_->now() : 0;
    switch (s.type << 8 | s.request) {
    case 0xA006:  // GET_DESCRIPTOR (hub)
        if ((s.value >> 8) != 0x29) return false;
        reply = {9, 0x29, n, 0x09, 0x00, 50, 100, 0x00, 0xFF};
        return true;
    case 0xA000:  // GET_STATUS (hub)
        reply = {0, 0, 0, 0};
        return true;
    case 0x2001:  // CLEAR_FEATURE (hub)
    case 0x2003:  // SET_FEATURE (hub)
        return s.value <= 1;
    case 0xA300: {  // GET_STATUS (port)
        if (!port) return false;
        const uint32_t st = port_status(*port);
        reply = {static_cast<uint8_t>(st), static_cast<uint8_t>(st >> 8), static_cast<uint8_t>(st >> 16),
                 static_cast<uint8_t>(st >> 24)};
        return true;
    }
    case 0x2303:  // SET_FEATURE (port)
        if (!port) return false;
        switch (s.value & 0xFF) {
        case F_POWER: {
            const bool was = port->connected();
            port->power = true;
            if (!was && port->connected()) port->change |= PS_CONNECTION;
            return true;
        }
        case F_RESET:
            if (port->connected()) {
                port->dev->bus_reset();
                port->enabled = port->suspended = false;
                // The device is reset at once, but the port stays disabled until finish_resets
                // passes this deadline, hz / 100 cycles or 10 ms away.
                port->reset_until = now + (env_ ? env_->hz() / 100 : 0);
                if (!env_) finish_resets();
            }
            return true;
        case F_SUSPEND:
            if (port->enabled) port->suspended = true;
            return true;
        case F_PORT_TEST:
        case F_PORT_INDICATOR:
            return true;
        default:
            return false;
        }
    case 0x2301:  // CLEAR_FEATURE (port)
        if (!port) return false;
        switch (s.value) {
        case F_ENABLE: port->enabled = false; return true;
        case F_SUSPEND:
            if (port->suspended) {
                port->suspended = false;
                port->change |= PS_SUSPEND;
            }
            return true;
        case F_POWER: {
            const bool was = port->connected();
            port->power = port->enabled = port->suspended = false;
            if (was) port->change |= PS_CONNECTION;
            return true;
        }
        case F_C_CONNECTION: port->change &= ~PS_CONNECTION; return true;
        case F_C_ENABLE: port->change &= ~PS_ENABLE; return true;
        case F_C_SUSPEND: port->change &= ~PS_SUSPEND; return true;
        case F_C_OVER_CURRENT: port->change &= ~0x8; return true;
        case F_C_RESET: port->change &= ~PS_RESET; return true;
        case F_PORT_INDICATOR: return true;
        default: return false;
        }
    case 0x2308:  // CLEAR_TT_BUFFER
    case 0x2309:  // RESET_TT
    case 0x230B:  // STOP_TT
        return true;
    default:
        return false;
    }
}

InResult Hub::data_in(uint8_t ep, std::span<uint8_t> buf) {
    if (ep != 1 || buf.empty()) return {Handshake::Stall};
    finish_resets();
    // Reading clears nothing, so the same bitmap returns until the host clears the changes. A
    // change on port 3 alone gives 0x08.
    uint32_t bits = 0;
    for (size_t i = 0; i < ports_.size(); ++i)
        if (ports_[i].change) bits |= 1u << (i + 1);
    if (!bits) return {Handshake::Nak};
    // The hub bit plus one bit per port, rounded up to bytes: 7 ports give 15 / 8 = 1, 8 ports
    // give 2.
    const uint32_t len = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), static_cast<uint32_t>((ports_.size() + 8) / 8));
    for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(bits >> (8 * i));
    return {Handshake::Ack, len};
}

}  // namespace qsim::usb
