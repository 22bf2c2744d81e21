// The host side of an emulated USB HCI controller, as the tests drive it:
// commands on the control pipe, events from the interrupt endpoint, ACL
// packets on the bulk endpoints.  The device is enumerated at address 3.
#pragma once

#include "usb_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace qsim::usbtest {

struct HciPipes {
    using Bytes = std::vector<uint8_t>;

    UsbDevice* dev;
    bool toggle = false;  // of the bulk OUT endpoint
    std::deque<Bytes> early;  // events read before the data behind them

    explicit HciPipes(UsbDevice* d) : dev(d) {}

    void send(uint16_t opcode, Bytes params = {}) {
        Bytes cmd{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(params.size())};
        cmd.insert(cmd.end(), params.begin(), params.end());
        ASSERT_TRUE(control(dev, 3, Speed::Full, setup_packet(0x20, 0, 0, 0, static_cast<uint16_t>(cmd.size())), cmd, 64));
    }
    // One event, put together from interrupt packets; empty without one.
    Bytes event() {
        if (!early.empty()) {
            Bytes e = std::move(early.front());
            early.pop_front();
            return e;
        }
        return read_event();
    }
    Bytes read_event() {
        Bytes e, buf(16);
        while (e.size() < 2 || e.size() < 2u + e[1]) {
            const InResult r = bus_in(dev, 3, 1, Speed::Full, buf);
            if (r.hs != Handshake::Ack) return e;
            e.insert(e.end(), buf.begin(), buf.begin() + r.len);
        }
        return e;
    }
    // One ACL packet from the bulk IN endpoint.
    Bytes acl() {
        Bytes a, buf(64);
        while (a.size() < 4 || a.size() < 4u + (a[2] | a[3] << 8)) {
            const InResult r = bus_in(dev, 3, 2, Speed::Full, buf);
            if (r.hs != Handshake::Ack) {
                // Data waits for the events the controller queued before
                // it: they are read, and kept for event().
                Bytes e = a.empty() ? read_event() : Bytes{};
                if (e.empty()) return a;
                early.push_back(std::move(e));
                continue;
            }
            a.insert(a.end(), buf.begin(), buf.begin() + r.len);
        }
        return a;
    }
    // An ACL packet (first fragment, not flushable) in bulk packets of 64.
    void send_acl(uint16_t handle, const Bytes& payload) {
        Bytes a{static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8 | 0x20),
                static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
        a.insert(a.end(), payload.begin(), payload.end());
        for (size_t at = 0; at < a.size(); at += 64) {
            ASSERT_EQ(bus_out(dev, 3, 2, Speed::Full, {a.data() + at, std::min<size_t>(64, a.size() - at)}, toggle),
                      Handshake::Ack);
            toggle = !toggle;
        }
    }
};

}  // namespace qsim::usbtest
