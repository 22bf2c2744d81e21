// The isochronous loopback test device.
#include "iso_test.h"

#include <algorithm>
#include <cstring>

namespace qsim::usb {

// Queues the packets sent to endpoint 1 and hands them back, oldest first, on endpoint 2. The
// constructor fixes the speed and builds descriptors to match. A bus reset or a new configuration
// empties the queue, while the counters run on.
IsoLoopback::IsoLoopback(Speed speed) : speed_(speed) {
    const bool high = speed == Speed::High;
    desc_.device = device_descriptor(high ? 0x0200 : 0x0110, 0xff, 0, 0, 64, kVendor, kProduct, 0x0100, 1, 2, 0);
    constexpr uint8_t lo = kMaxPacket & 0xff, hi = kMaxPacket >> 8;
    // bInterval 1: every microframe at high speed, every frame at full.
    desc_.config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                    9, 4, 0, 0, 0, 0xff, 0, 0, 0,
                    9, 4, 0, 1, 2, 0xff, 0, 0, 0,
                    7, 5, 0x01, 0x01, lo, hi, 1,
                    7, 5, 0x82, 0x01, lo, hi, 1};
    // Filled in once the list is complete: 9 + 9 + 9 + 7 + 7 = 41, which fits the low byte.
    desc_.config[2] = static_cast<uint8_t>(desc_.config.size());
    desc_.strings = {"QSIM", "USB Isochronous Loopback"};
    if (high) desc_.qualifier = {10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 1, 0};
}

InResult IsoLoopback::data_in(uint8_t ep, std::span<uint8_t> buf) {
    if (ep != 2) return {Handshake::Stall};
    ++packets_in_;
    if (kept_.empty()) return {Handshake::Ack, 0};
    const std::vector<uint8_t>& p = kept_.front();
    // A packet longer than the host asked for overruns its buffer.
    if (p.size() > buf.size()) {
        // The oversized packet is discarded, so the next IN moves on to the one after it.
        kept_.pop_front();
        return {Handshake::Babble};
    }
    std::memcpy(buf.data(), p.data(), p.size());
    // The reference points into the queue, so size and bytes are taken before the pop.
    const auto n = static_cast<uint32_t>(p.size());
    kept_.pop_front();
    return {Handshake::Ack, n};
}

Handshake IsoLoopback::data_out(uint8_t ep, std::span<const uint8_t> data) {
    if (ep != 1) return Handshake::Stall;
    ++packets_out_;
    if (kept_.size() >= kKeep) {
        ++dropped_;
        return Handshake::Ack;
    }
    kept_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), kMaxPacket)));
    return Handshake::Ack;
}

}  // namespace qsim::usb
