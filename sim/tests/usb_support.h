// Helpers for the USB tests: control and bulk transfers driven straight
// into a device tree (as a host controller would), and a small image file.
#pragma once

#include "../src/usb/device.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace qsim::usbtest {

using namespace qsim::usb;

// Device time from a clock.
struct ClockEnv final : DeviceEnv {
    explicit ClockEnv(const Clock& c) : clock(c) {}
    const Clock& clock;
    Cycle now() const override { return clock.now(); }
    uint64_t hz() const override { return clock.hz(); }
};

// Runs a whole control transfer; returns false on a stall anywhere.
inline bool control(UsbDevice* root, uint8_t addr, Speed speed, const std::vector<uint8_t>& setup,
                    std::vector<uint8_t>& data, uint16_t max = 8) {
    if (bus_setup(root, addr, speed, std::span<const uint8_t, 8>(setup.data(), 8)) != Handshake::Ack) return false;
    const uint16_t len = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    bool toggle = true;
    if (setup[0] & 0x80) {
        data.clear();
        std::vector<uint8_t> buf(max);
        while (data.size() < len) {
            const InResult r = bus_in(root, addr, 0, speed, buf);
            if (r.hs != Handshake::Ack) return false;
            EXPECT_EQ(r.toggle, toggle);
            toggle = !toggle;
            data.insert(data.end(), buf.begin(), buf.begin() + r.len);
            if (r.len < max) break;
        }
        return bus_out(root, addr, 0, speed, {}, true) == Handshake::Ack;
    }
    for (size_t at = 0; at < data.size(); at += max) {
        const size_t n = std::min<size_t>(max, data.size() - at);
        if (bus_out(root, addr, 0, speed, {data.data() + at, n}, toggle) != Handshake::Ack) return false;
        toggle = !toggle;
    }
    const InResult r = bus_in(root, addr, 0, speed, {});
    return r.hs == Handshake::Ack && r.len == 0;
}

inline std::vector<uint8_t> setup_packet(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length) {
    return {type, req, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

// Address and configure a device at address 0.
inline void enumerate(UsbDevice* root, uint8_t addr, Speed speed, uint16_t max) {
    std::vector<uint8_t> none;
    ASSERT_TRUE(control(root, 0, speed, setup_packet(0x00, 5, addr, 0, 0), none, max));
    ASSERT_TRUE(control(root, addr, speed, setup_packet(0x00, 9, 1, 0, 0), none, max));
}

// A device with isochronous endpoints: IN 0x81 sends its packet count in
// every byte, OUT 0x02 keeps what it got.
class IsoSource final : public UsbFunction {
public:
    explicit IsoSource(Speed speed) : speed_(speed) {
        d_.device = device_descriptor(0x0200, 0xFF, 0, 0, 64, 1, 2, 0, 0, 0, 0);
        d_.config = {9, 2, 32, 0, 1, 1, 0, 0x80, 0, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                     7, 5, 0x81, 1, 0x00, 0x04, 1, 7, 5, 0x02, 1, 0x00, 0x04, 1};
    }
    const char* kind() const override { return "iso"; }
    Speed speed() const override { return speed_; }
    std::vector<uint8_t> got;
    int sent = 0;

protected:
    const Descriptors& descriptors() const override { return d_; }
    bool class_request(const Setup&, std::span<const uint8_t>, std::vector<uint8_t>&) override { return false; }
    InResult data_in(uint8_t, std::span<uint8_t> buf) override {
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), 100);
        std::fill_n(buf.begin(), n, static_cast<uint8_t>(++sent));
        return {Handshake::Ack, n};
    }
    Handshake data_out(uint8_t, std::span<const uint8_t> data) override {
        got.insert(got.end(), data.begin(), data.end());
        return Handshake::Ack;
    }

private:
    Speed speed_;
    Descriptors d_;
};

// A temporary image file of the given sectors, filled with a pattern.
struct TempImage {
    std::string path;
    explicit TempImage(uint64_t sectors) {
        char name[] = "/tmp/qsim-usb-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        std::vector<uint8_t> sector(512);
        for (uint64_t s = 0; s < sectors; ++s) {
            for (size_t i = 0; i < 512; ++i) sector[i] = static_cast<uint8_t>(s * 7 + i);
            if (write(fd, sector.data(), 512) != 512) break;
        }
        close(fd);
    }
    ~TempImage() { unlink(path.c_str()); }
};

}  // namespace qsim::usbtest
