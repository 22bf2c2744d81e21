// A hostile peer on the board's segment: frames built from valid ARP,
// ICMP, IGMP, UDP and fragment templates, then cut short, bit-flipped or
// given impossible header fields, all from one seed so that a run repeats.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace qsim::net {

using MacAddr = std::array<uint8_t, 6>;

class FrameFuzzer {
public:
    // Addresses in host order.
    FrameFuzzer(uint64_t seed, MacAddr peer_mac, uint32_t peer_ip, uint32_t board_ip);

    void set_board_mac(const MacAddr& mac) { board_mac_ = mac; }
    // The next mutated frame.
    std::vector<uint8_t> next();
    // The well-formed frames the peer also sends: its ARP reply to a
    // request from the board, and a UDP datagram to the board.
    std::vector<uint8_t> arp_reply() const;
    std::vector<uint8_t> udp(uint16_t sport, uint16_t dport, std::span<const uint8_t> payload) const;

    enum class Kind {
        arp,
        icmp_echo,
        icmp_error,
        icmp_other,
        igmp,
        udp,
        fragment,
        ip_options,
        tcp,
        unknown_protocol,
        count
    };
    // A valid frame of one kind, before mutation.
    std::vector<uint8_t> build(Kind kind);

    static uint16_t checksum(std::span<const uint8_t> data, uint32_t sum = 0);

private:
    std::vector<uint8_t> eth(const MacAddr& dst, uint16_t type) const;
    void ipv4(std::vector<uint8_t>& f, uint8_t proto, std::span<const uint8_t> payload, uint16_t frag = 0,
              std::span<const uint8_t> options = {}) const;
    void mutate(std::vector<uint8_t>& f);
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    std::mt19937_64 rng_;
    MacAddr peer_mac_;
    MacAddr board_mac_{0x02, 0, 0, 0, 0, 0x01};
    uint32_t peer_ip_, board_ip_;
    uint16_t ident_ = 1;
};

}  // namespace qsim::net
