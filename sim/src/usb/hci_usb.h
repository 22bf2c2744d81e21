// What the emulator's USB HCI controllers (BR/EDR and AMP) share of the
// USB transport: the descriptors of interface 0, events built and handed
// out on the interrupt pipe, ACL packets handed out and put together on
// the bulk pipes.
#pragma once

#include "device.h"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qsim::usb::hci {

// A command's opcode from its group and command fields.
constexpr uint16_t op(uint16_t ogf, uint16_t ocf) { return static_cast<uint16_t>(ogf << 10 | ocf); }
// Little-endian bytes of a field.
constexpr uint8_t lo(uint32_t v) { return static_cast<uint8_t>(v); }
constexpr uint8_t hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
inline std::vector<uint8_t> le32(uint32_t v) { return {lo(v), hi(v), lo(v >> 16), lo(v >> 24)}; }

// A configuration descriptor of `interfaces` interfaces that starts with
// interface 0 (class 0xe0, subclass 0x01, `protocol`): events on the
// interrupt endpoint 0x81, ACL data on the bulk endpoints 0x82 and 0x02.
// Its total length is filled in for what is there; more interfaces go
// after it with finish_config().
std::vector<uint8_t> config_with_interface0(uint8_t interfaces, uint8_t protocol);
void finish_config(std::vector<uint8_t>& config);

// An event packet: code, parameter length, parameters.
std::vector<uint8_t> event_packet(uint8_t code, std::span<const uint8_t> params);
// Command Complete parameters (one command may be sent next) and Command
// Status parameters.
std::vector<uint8_t> complete_params(uint16_t opcode, std::span<const uint8_t> ret);
std::vector<uint8_t> status_params(uint16_t opcode, uint8_t status);

// Packets to the host on an IN endpoint, each in pieces of at most
// `max_packet` bytes.
class InQueue {
public:
    // How the host knows where a packet ends: by its length field (events),
    // or by a short or empty packet closing the transfer (bulk data).
    enum class End { ByLength, ByShortPacket };

    InQueue(End end, size_t max_packet) : end_(end), max_packet_(max_packet) {}

    // A packet pushed with `after` goes to the host only once every packet
    // pushed on `after` before it has been taken.
    void push(std::vector<uint8_t> packet, const InQueue* after = nullptr) {
        queue_.push_back({std::move(packet), after ? after->pushed_ : 0});
        ++pushed_;
    }
    void clear();
    bool empty() const { return queue_.empty(); }
    size_t size() const { return queue_.size(); }
    // The next piece into buf, or Nak with nothing to send; `after` is the
    // queue the packets were pushed after.
    InResult next(std::span<uint8_t> buf, const InQueue* after = nullptr);

private:
    struct Packet {
        std::vector<uint8_t> bytes;
        uint64_t after;  // packets of the other queue to be taken first
    };
    End end_;
    size_t max_packet_;
    std::deque<Packet> queue_;
    size_t pos_ = 0;
    bool zlp_ = false;
    uint64_t pushed_ = 0, taken_ = 0;
};

// ACL packets from the host, which may span several bulk packets: the
// header's length says where each ends.
class AclAssembler {
public:
    template <class Each> void feed(std::span<const uint8_t> data, Each&& each) {
        buf_.insert(buf_.end(), data.begin(), data.end());
        while (buf_.size() >= 4) {
            const size_t len = static_cast<size_t>(buf_[2] | buf_[3] << 8);
            if (buf_.size() < 4 + len) break;
            each(std::span<const uint8_t>(buf_.data(), 4 + len));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(4 + len));
        }
    }
    void clear() { buf_.clear(); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace qsim::usb::hci
