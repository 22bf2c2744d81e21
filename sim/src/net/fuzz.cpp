#include "fuzz.h"

#include <algorithm>

namespace qsim::net {

namespace {

void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

void append16(std::vector<uint8_t>& f, uint16_t v) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
}

void append32(std::vector<uint8_t>& f, uint32_t v) {
    append16(f, static_cast<uint16_t>(v >> 16));
    append16(f, static_cast<uint16_t>(v));
}

constexpr size_t kEth = 14;

}  // namespace

FrameFuzzer::FrameFuzzer(uint64_t seed, MacAddr peer_mac, uint32_t peer_ip, uint32_t board_ip)
    : rng_(seed), peer_mac_(peer_mac), peer_ip_(peer_ip), board_ip_(board_ip) {}

uint16_t FrameFuzzer::checksum(std::span<const uint8_t> data, uint32_t sum) {
    for (size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (data.size() & 1) sum += static_cast<uint32_t>(data.back() << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> FrameFuzzer::eth(const MacAddr& dst, uint16_t type) const {
    std::vector<uint8_t> f(dst.begin(), dst.end());
    f.insert(f.end(), peer_mac_.begin(), peer_mac_.end());
    append16(f, type);
    return f;
}

void FrameFuzzer::ipv4(std::vector<uint8_t>& f, uint8_t proto, std::span<const uint8_t> payload, uint16_t frag,
                       std::span<const uint8_t> options) const {
    const size_t at = f.size();
    const size_t hlen = 20 + ((options.size() + 3) & ~size_t{3});
    f.push_back(static_cast<uint8_t>(0x40 | hlen / 4));
    f.push_back(0);
    append16(f, static_cast<uint16_t>(hlen + payload.size()));
    append16(f, ident_);
    append16(f, frag);
    f.push_back(64);
    f.push_back(proto);
    append16(f, 0);
    append32(f, peer_ip_);
    append32(f, board_ip_);
    f.insert(f.end(), options.begin(), options.end());
    while (f.size() < at + hlen) f.push_back(0);
    put16(f, at + 10, checksum({f.data() + at, hlen}));
    f.insert(f.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> FrameFuzzer::arp_reply() const {
    std::vector<uint8_t> f = eth(board_mac_, 0x0806);
    append16(f, 1);
    append16(f, 0x0800);
    f.push_back(6);
    f.push_back(4);
    append16(f, 2);
    f.insert(f.end(), peer_mac_.begin(), peer_mac_.end());
    append32(f, peer_ip_);
    f.insert(f.end(), board_mac_.begin(), board_mac_.end());
    append32(f, board_ip_);
    return f;
}

std::vector<uint8_t> FrameFuzzer::udp(uint16_t sport, uint16_t dport, std::span<const uint8_t> payload) const {
    std::vector<uint8_t> u;
    append16(u, sport);
    append16(u, dport);
    append16(u, static_cast<uint16_t>(8 + payload.size()));
    append16(u, 0);
    u.insert(u.end(), payload.begin(), payload.end());
    std::vector<uint8_t> pseudo;
    append32(pseudo, peer_ip_);
    append32(pseudo, board_ip_);
    append16(pseudo, 17);
    append16(pseudo, static_cast<uint16_t>(u.size()));
    pseudo.insert(pseudo.end(), u.begin(), u.end());
    uint16_t sum = checksum(pseudo);
    put16(u, 6, sum ? sum : 0xFFFF);
    std::vector<uint8_t> f = eth(board_mac_, 0x0800);
    ipv4(f, 17, u);
    return f;
}

std::vector<uint8_t> FrameFuzzer::build(Kind kind) {
    ++ident_;
    std::vector<uint8_t> payload(below(64) + 8);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng_());
    switch (kind) {
    case Kind::arp: {
        std::vector<uint8_t> f = eth(below(2) ? board_mac_ : MacAddr{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806);
        append16(f, 1);
        append16(f, 0x0800);
        f.push_back(6);
        f.push_back(4);
        append16(f, static_cast<uint16_t>(1 + below(2)));
        f.insert(f.end(), peer_mac_.begin(), peer_mac_.end());
        append32(f, below(4) ? peer_ip_ : static_cast<uint32_t>(rng_()));
        f.insert(f.end(), 6, 0);
        append32(f, below(4) ? board_ip_ : static_cast<uint32_t>(rng_()));
        return f;
    }
    case Kind::icmp_echo:
    case Kind::icmp_other:
    case Kind::icmp_error: {
        std::vector<uint8_t> m;
        if (kind == Kind::icmp_echo) {
            m = {8, 0, 0, 0, 0x12, 0x34, 0, static_cast<uint8_t>(ident_)};
            m.insert(m.end(), payload.begin(), payload.end());
        } else if (kind == Kind::icmp_error) {
            // Unreachable, time exceeded, parameter problem, source quench
            // or redirect, quoting a datagram the board might have sent.
            static constexpr uint8_t kTypes[] = {3, 11, 12, 4, 5};
            m = {kTypes[below(5)], static_cast<uint8_t>(below(16)), 0, 0, 0, 0, 0x05, 0xDC};
            std::vector<uint8_t> quoted = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0};
            append32(quoted, board_ip_);
            append32(quoted, below(2) ? peer_ip_ : static_cast<uint32_t>(rng_()));
            put16(quoted, 10, checksum(quoted));
            append16(quoted, static_cast<uint16_t>(rng_()));
            append16(quoted, static_cast<uint16_t>(below(2) ? 9999 : rng_()));
            append16(quoted, 8);
            append16(quoted, 0);
            quoted.resize(quoted.size() - below(12));
            m.insert(m.end(), quoted.begin(), quoted.end());
        } else {
            m = {static_cast<uint8_t>(below(44)), static_cast<uint8_t>(below(4)), 0, 0};
            m.insert(m.end(), payload.begin(), payload.end());
        }
        put16(m, 2, checksum(m));
        std::vector<uint8_t> f = eth(board_mac_, 0x0800);
        ipv4(f, 1, m);
        return f;
    }
    case Kind::igmp: {
        // A query (general or for a group) or a report of any version.
        static constexpr uint8_t kTypes[] = {0x11, 0x12, 0x16, 0x17, 0x22};
        std::vector<uint8_t> m = {kTypes[below(5)], static_cast<uint8_t>(below(256)), 0, 0};
        append32(m, below(2) ? 0 : 0xE0000000u | static_cast<uint32_t>(below(0x1000000)));
        if (below(2)) {
            // IGMPv3 fields: flags, interval, source count and sources.
            const uint16_t n = static_cast<uint16_t>(below(6));
            m.push_back(static_cast<uint8_t>(below(16)));
            m.push_back(static_cast<uint8_t>(below(256)));
            append16(m, below(8) ? n : static_cast<uint16_t>(rng_()));
            for (uint16_t i = 0; i < n; ++i) append32(m, static_cast<uint32_t>(rng_()));
        }
        put16(m, 2, checksum(m));
        std::vector<uint8_t> f = eth(MacAddr{0x01, 0x00, 0x5e, 0, 0, 1}, 0x0800);
        static constexpr uint8_t kRouterAlert[] = {0x94, 0x04, 0, 0};
        ipv4(f, 2, m, 0, kRouterAlert);
        return f;
    }
    case Kind::udp: {
        static constexpr uint16_t kPorts[] = {7, 9, 53, 137, 5000, 33434};
        return udp(static_cast<uint16_t>(rng_()), kPorts[below(6)], payload);
    }
    case Kind::fragment: {
        // Pieces of datagrams that overlap, leave holes or end past 64 KiB.
        payload.resize(8 * (1 + below(24)));
        uint16_t offset = static_cast<uint16_t>(below(4) ? below(64) : 8100 + below(92));
        const uint16_t more = below(3) ? 0x2000 : 0;
        ident_ = static_cast<uint16_t>(0x4000 + below(4));
        std::vector<uint8_t> f = eth(board_mac_, 0x0800);
        ipv4(f, below(2) ? 17 : 1, payload, static_cast<uint16_t>(more | offset));
        return f;
    }
    case Kind::ip_options: {
        // Record route, timestamps and source routes with pointers and
        // lengths anywhere, end-of-list and no-op padding.
        static constexpr uint8_t kOptions[] = {0x07, 0x44, 0x83, 0x89, 0x94, 0x01, 0x00, 0x82};
        std::vector<uint8_t> opt;
        const size_t len = 4 * (1 + below(10));
        while (opt.size() < len) {
            const uint8_t type = kOptions[below(8)];
            opt.push_back(type);
            if (type > 1) {
                const uint8_t olen = static_cast<uint8_t>(below(3) ? 3 + 4 * below(5) : below(48));
                opt.push_back(olen);
                opt.push_back(static_cast<uint8_t>(below(3) ? 4 + 4 * below(4) : below(256)));
                if (type == 0x44) opt.push_back(static_cast<uint8_t>(below(256)));
            }
        }
        opt.resize(len);
        std::vector<uint8_t> u = {0x13, 0x88, 0x00, 0x07, 0, static_cast<uint8_t>(8 + payload.size()), 0, 0};
        u.insert(u.end(), payload.begin(), payload.end());
        std::vector<uint8_t> f = eth(board_mac_, 0x0800);
        ipv4(f, below(2) ? 17 : 1, u, 0, opt);
        return f;
    }
    case Kind::tcp: {
        // A segment for the board's listener (port 80), an echo port or
        // anywhere: any flags, sequence numbers near zero or anywhere,
        // options of every kind with lengths that lie (huge MSS values,
        // window scales past 14, SACK blocks, timestamps, cookies), data
        // offsets that are short or run past the segment, bad checksums.
        static constexpr uint16_t kPorts[] = {80, 80, 80, 7};
        static constexpr uint8_t kFlags[] = {0x02, 0x02, 0x10, 0x12, 0x04, 0x14, 0x11, 0x18, 0x20, 0x03, 0xC2};
        std::vector<uint8_t> t;
        append16(t, static_cast<uint16_t>(below(4) ? 40000 + below(8) : rng_()));
        append16(t, below(8) ? kPorts[below(4)] : static_cast<uint16_t>(rng_()));
        append32(t, below(2) ? static_cast<uint32_t>(below(4096)) : static_cast<uint32_t>(rng_()));
        append32(t, below(2) ? static_cast<uint32_t>(below(4096)) : static_cast<uint32_t>(rng_()));
        t.push_back(0);
        t.push_back(below(4) ? kFlags[below(11)] : static_cast<uint8_t>(rng_()));
        append16(t, static_cast<uint16_t>(below(4) ? 0 : rng_()));
        append16(t, 0);
        append16(t, static_cast<uint16_t>(below(4) ? 0 : rng_()));
        std::vector<uint8_t> opt;
        const size_t room = 4 * below(11);
        while (opt.size() < room) {
            switch (below(10)) {
            case 0: opt.insert(opt.end(), {2, 4, 0xFF, 0xFF}); break;
            case 1: opt.insert(opt.end(), {2, 4, 0, static_cast<uint8_t>(below(2))}); break;
            case 2: opt.insert(opt.end(), {3, 3, static_cast<uint8_t>(below(2) ? 14 + below(3) : rng_())}); break;
            case 3: opt.insert(opt.end(), {4, 2}); break;
            case 4: {
                const uint8_t n = static_cast<uint8_t>(below(5));
                opt.insert(opt.end(), {5, static_cast<uint8_t>(2 + 8 * n)});
                for (unsigned i = 0; i < 2u * n; ++i) append32(opt, static_cast<uint32_t>(below(2) ? below(8192) : rng_()));
                break;
            }
            case 5:
                opt.insert(opt.end(), {8, 10});
                append32(opt, static_cast<uint32_t>(rng_()));
                append32(opt, static_cast<uint32_t>(below(2) ? 0 : rng_()));
                break;
            case 6: {
                // Fast Open cookie or cookie extension, any length.
                const uint8_t len = static_cast<uint8_t>(below(3) ? 4 + 2 * below(8) : below(40));
                opt.insert(opt.end(), {static_cast<uint8_t>(below(2) ? 254 : 253), len, 0xF9, 0x89});
                for (int i = 4; i < len; ++i) opt.push_back(static_cast<uint8_t>(rng_()));
                break;
            }
            case 7: opt.push_back(1); break;
            case 8: opt.push_back(0); break;
            default: opt.insert(opt.end(), {static_cast<uint8_t>(rng_()), static_cast<uint8_t>(below(64))}); break;
            }
        }
        opt.resize(room);
        t.insert(t.end(), opt.begin(), opt.end());
        t[12] = static_cast<uint8_t>((below(8) ? t.size() / 4 : below(16)) << 4);
        if (below(2)) t.insert(t.end(), payload.begin(), payload.end());
        std::vector<uint8_t> pseudo;
        append32(pseudo, peer_ip_);
        append32(pseudo, board_ip_);
        append16(pseudo, 6);
        append16(pseudo, static_cast<uint16_t>(t.size()));
        pseudo.insert(pseudo.end(), t.begin(), t.end());
        put16(t, 16, static_cast<uint16_t>(checksum(pseudo) ^ (below(8) ? 0 : 1 + below(0xFFFF))));
        std::vector<uint8_t> f = eth(board_mac_, 0x0800);
        ipv4(f, 6, t);
        return f;
    }
    case Kind::unknown_protocol:
    case Kind::count:
        break;
    }
    std::vector<uint8_t> f = eth(board_mac_, 0x0800);
    ipv4(f, static_cast<uint8_t>(below(256)), payload);
    return f;
}

void FrameFuzzer::mutate(std::vector<uint8_t>& f) {
    const size_t ip = kEth;
    const bool is_ip = f.size() >= kEth + 20 && f[12] == 0x08 && f[13] == 0x00;
    const unsigned rounds = below(4);
    for (unsigned r = 0; r < rounds; ++r) {
        switch (below(7)) {
        case 0:  // cut short
            f.resize(kEth + below(static_cast<uint32_t>(f.size() - kEth + 1)));
            break;
        case 1:  // flip bytes
            for (unsigned i = 0, n = 1 + below(4); i < n && f.size() > kEth; ++i)
                f[kEth + below(static_cast<uint32_t>(f.size() - kEth))] ^= static_cast<uint8_t>(1 + below(255));
            break;
        case 2:  // header length
            if (is_ip && f.size() > ip) f[ip] = static_cast<uint8_t>((below(4) ? 0x40 : below(16) << 4) | below(16));
            break;
        case 3:  // total length
            if (is_ip && f.size() > ip + 3) put16(f, ip + 2, static_cast<uint16_t>(below(2) ? below(80) : rng_()));
            break;
        case 4:  // fragment field
            if (is_ip && f.size() > ip + 7) put16(f, ip + 6, static_cast<uint16_t>(rng_()));
            break;
        case 5:  // junk behind
            for (unsigned i = 0, n = 1 + below(64); i < n; ++i) f.push_back(static_cast<uint8_t>(rng_()));
            break;
        default:  // addressed to the wrong host, or to everyone
            if (is_ip && f.size() >= ip + 20) {
                f[ip + 16] = below(2) ? 0xFF : static_cast<uint8_t>(rng_());
                if (below(2)) f[ip + 19] = 0xFF;
            }
            break;
        }
    }
    // Mostly keep the header checksum right, so the mutation reaches the
    // layers above the header check.
    if (is_ip && f.size() >= ip + 20 && below(4)) {
        const size_t hlen = std::min<size_t>(static_cast<size_t>(f[ip] & 0x0F) * 4, f.size() - ip);
        if (hlen >= 12) {
            put16(f, ip + 10, 0);
            put16(f, ip + 10, checksum({f.data() + ip, hlen}));
        }
    }
}

std::vector<uint8_t> FrameFuzzer::next() {
    std::vector<uint8_t> f = build(static_cast<Kind>(below(static_cast<uint32_t>(Kind::count))));
    mutate(f);
    if (f.size() > 1600) f.resize(1600);
    return f;
}

}  // namespace qsim::net
