#include "hci_usb.h"

#include <algorithm>
#include <cstring>

namespace qsim::usb::hci {

std::vector<uint8_t> config_with_interface0(uint8_t interfaces, uint8_t protocol) {
    std::vector<uint8_t> c = {9, 2, 0, 0, interfaces, 1, 0, 0xE0, 50,
                              9, 4, 0, 0, 3, 0xe0, 0x01, protocol, 0,
                              7, 5, 0x81, 3, 16, 0, 1,
                              7, 5, 0x82, 2, 64, 0, 0,
                              7, 5, 0x02, 2, 64, 0, 0};
    finish_config(c);
    return c;
}

void finish_config(std::vector<uint8_t>& config) {
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
}

std::vector<uint8_t> event_packet(uint8_t code, std::span<const uint8_t> params) {
    std::vector<uint8_t> e{code, static_cast<uint8_t>(params.size())};
    e.insert(e.end(), params.begin(), params.end());
    return e;
}

std::vector<uint8_t> complete_params(uint16_t opcode, std::span<const uint8_t> ret) {
    std::vector<uint8_t> p{1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    p.insert(p.end(), ret.begin(), ret.end());
    return p;
}

std::vector<uint8_t> status_params(uint16_t opcode, uint8_t status) {
    return {status, 1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
}

void InQueue::clear() {
    queue_.clear();
    pos_ = 0;
    zlp_ = false;
    taken_ = pushed_;  // nothing waits for what was dropped
}

InResult InQueue::next(std::span<uint8_t> buf, const InQueue* after) {
    const bool ready = !queue_.empty() && (pos_ > 0 || !after || after->taken_ >= queue_.front().after);
    if (end_ == End::ByLength) {
        if (!ready || buf.empty()) return {Handshake::Nak};
    } else {
        if (!ready && !zlp_) return {Handshake::Nak};
        if (!ready || buf.empty()) {  // ends a transfer of whole packets
            zlp_ = false;
            return {Handshake::Ack, 0};
        }
    }
    const std::vector<uint8_t>& p = queue_.front().bytes;
    const size_t n = std::min({p.size() - pos_, buf.size(), max_packet_});
    std::memcpy(buf.data(), p.data() + pos_, n);
    pos_ += n;
    if (pos_ == p.size()) {
        queue_.pop_front();
        pos_ = 0;
        ++taken_;
        zlp_ = end_ == End::ByShortPacket && n == max_packet_;
    }
    return {Handshake::Ack, static_cast<uint32_t>(n)};
}

}  // namespace qsim::usb::hci
