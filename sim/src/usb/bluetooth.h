// A full-speed USB Bluetooth controller speaking HCI over the USB transport:
// commands arrive as class requests on the control pipe, events leave on
// the interrupt IN endpoint 0x81 (an event spread over as many 16-byte
// packets as it needs) and ACL data moves on the bulk
// endpoints 0x82 and 0x02.  The controller has no peers in range: an
// inquiry finds nothing and a connection attempt times out on paging.
#pragma once

#include "device.h"

#include <array>
#include <deque>
#include <random>
#include <string>

namespace qsim::usb {

class BtController final : public UsbFunction {
public:
    using Addr = std::array<uint8_t, 6>;  // as written, most significant first

    explicit BtController(const Addr& addr);

    const char* kind() const override { return "usb-bt"; }
    Speed speed() const override { return Speed::Full; }

    // Parses "AA:BB:CC:DD:EE:FF".
    static bool parse_addr(const std::string& s, Addr& out);

    // Commands that go unanswered from now on, for the host's command
    // timeout.
    void set_mute(bool on) { mute_ = on; }
    // Answers `n` more commands, then falls silent.
    void mute_after(uint64_t n) { mute_after_ = n; }
    // Hostile events from then on, `count` of them, drawn from one seed:
    // after one answer in four and on one poll of an empty event queue in
    // sixteen.
    void set_fuzz(uint64_t seed, uint64_t count) {
        rng_.seed(seed);
        fuzz_left_ = count;
    }
    uint64_t fuzz_left() const { return fuzz_left_; }
    size_t events_pending() const { return events_.size(); }
    const std::string& local_name() const { return name_; }
    uint8_t scan_enable() const { return scan_; }

protected:
    const Descriptors& descriptors() const override { return desc_; }
    bool class_request(const Setup&, std::span<const uint8_t> data, std::vector<uint8_t>& reply) override;
    InResult data_in(uint8_t ep, std::span<uint8_t> buf) override;
    Handshake data_out(uint8_t ep, std::span<const uint8_t> data) override;
    void on_bus_reset() override;

private:
    void command(std::span<const uint8_t> pkt);
    void complete(uint16_t opcode, std::initializer_list<uint8_t> ret);
    void complete(uint16_t opcode, const std::vector<uint8_t>& ret);
    void status(uint16_t opcode, uint8_t st);
    void event(uint8_t code, const std::vector<uint8_t>& params);
    void reset_state();
    void hostile_event();

    Descriptors desc_;
    Addr addr_;
    std::deque<std::vector<uint8_t>> events_;
    size_t event_pos_ = 0;
    bool mute_ = false;
    uint64_t mute_after_ = UINT64_MAX;
    std::string name_;
    std::array<uint8_t, 3> class_{};
    uint8_t scan_ = 0;
    uint8_t ssp_ = 0;
    uint8_t eir_fec_ = 0;
    std::array<uint8_t, 240> eir_{};
    std::mt19937_64 rng_;
    uint64_t fuzz_left_ = 0;
};

}  // namespace qsim::usb
