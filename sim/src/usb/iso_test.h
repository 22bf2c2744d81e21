// A test device with isochronous endpoints, for exercising the host
// controllers' isochronous schedules.  Interface 0 has no endpoints in
// setting 0 (no bandwidth) and, in setting 1, an isochronous OUT endpoint
// 0x01 and an isochronous IN endpoint 0x82, both of kMaxPacket bytes every
// (micro)frame.  Packets sent to 0x01 are kept in order, up to kKeep of
// them; each IN transaction on 0x82 returns the oldest one kept, or a
// zero-length packet when none is, as an isochronous endpoint without data
// does.  There are no handshakes and no data toggles on these endpoints.
#pragma once

#include "device.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace qsim::usb {

class IsoLoopback final : public UsbFunction {
public:
    static constexpr uint16_t kVendor = 0x3f1a, kProduct = 0x0401;
    static constexpr uint16_t kMaxPacket = 256;
    static constexpr size_t kKeep = 64;

    explicit IsoLoopback(Speed speed);

    const char* kind() const override { return "usb-iso-test"; }
    Speed speed() const override { return speed_; }

    size_t kept() const { return kept_.size(); }
    uint64_t packets_out() const { return packets_out_; }
    uint64_t packets_in() const { return packets_in_; }
    // Packets that arrived while kKeep were kept and were dropped.
    uint64_t dropped() const { return dropped_; }

protected:
    const Descriptors& descriptors() const override { return desc_; }
    bool class_request(const Setup&, std::span<const uint8_t>, std::vector<uint8_t>&) override { return false; }
    InResult data_in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake data_out(uint8_t ep, std::span<const uint8_t> data) override;
    void configured() override { kept_.clear(); }
    void on_bus_reset() override { kept_.clear(); }

private:
    Speed speed_;
    Descriptors desc_;
    std::deque<std::vector<uint8_t>> kept_;
    uint64_t packets_out_ = 0, packets_in_ = 0, dropped_ = 0;
};

}  // namespace qsim::usb
