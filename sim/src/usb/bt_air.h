// What Bluetooth controllers and emulated peers say to each other on the
// air.  The baseband and link manager are not modelled bit for bit: each
// exchange that ends in an HCI event on one side or the other is one
// message here.  The same bytes travel between emulators over --bt socket.
//
// Wire form: kind (1), sender address (6), receiver address (6, all ones
// for everybody in range), then the kind's body.  Addresses are in HCI
// order, least significant byte first.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qsim::usb::air {

using Addr = std::array<uint8_t, 6>;  // least significant byte first
inline constexpr Addr kEverybody{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

enum class Kind : uint8_t {
    Inquiry = 1,       // (empty)
    InquiryReply,      // class (3), clock offset (2), rssi (1), eir (240)
    Page,              // link type (1), class of the pager (3), simple pairing (1)
    PageAccept,        // link type (1), simple pairing (1)
    PageReject,        // link type (1), reason (1)
    Detach,            // link type (1), reason (1)
    Acl,               // packet boundary flags (1), data
    Sco,               // data
    NameRequest,       // (empty)
    NameReply,         // name (248)
    FeaturesRequest,   // (empty)
    FeaturesReply,     // page 0 (8), page 1 (8)
    AuthKey,           // link key (16): the pager proves it holds the key
    AuthResult,        // status (1): 0, or 0x06 when the receiver has no key, 0x05 wrong key
    IoCapability,      // capability (1), oob (1), authentication requirement (1)
    Confirm,           // accepted (1), passkey (4)
    Pin,               // length (1), pin (16)
    PinResult,         // status (1)
    Encrypt,           // on (1)
    EncryptResult,     // status (1), on (1)
    Role,              // new role of the sender (1)
    // LE (bt_le.h): the advertising channels and LE links.
    LeScan = 0x40,     // (empty): advertisers in range answer with LeAdv
    LeAdv,             // advertising type (1), address type (1), rssi (1), data length (1), data (31),
                       // scan response length (1), scan response (31)
    LeConnect,         // initiator's address type (1), interval (2), latency (2), supervision timeout (2)
    LeConnectAccept,   // advertiser's address type (1)
    LeAcl,             // packet boundary flags (1), data
    LeEncrypt,         // random (8), diversifier (2), the initiator's key (16)
    LeEncryptResult,   // status (1), on (1)
};

inline constexpr bool known_kind(uint8_t k) {
    return (k >= static_cast<uint8_t>(Kind::Inquiry) && k <= static_cast<uint8_t>(Kind::Role)) ||
           (k >= static_cast<uint8_t>(Kind::LeScan) && k <= static_cast<uint8_t>(Kind::LeEncryptResult));
}

// The link-manager features of every controller here, page 0: three- and
// five-slot packets, encryption, role switch, hold, sniff, RSSI with
// inquiry results, eSCO, extended inquiry response, secure simple pairing
// and extended features; no LE.
inline constexpr uint8_t kFeatures[8] = {0xff, 0xfe, 0x0d, 0xfe, 0x98, 0x19, 0x09, 0x83};

struct Packet {
    Kind kind{};
    Addr from{};
    Addr to{};
    std::vector<uint8_t> body;

    std::vector<uint8_t> encode() const {
        std::vector<uint8_t> v{static_cast<uint8_t>(kind)};
        v.insert(v.end(), from.begin(), from.end());
        v.insert(v.end(), to.begin(), to.end());
        v.insert(v.end(), body.begin(), body.end());
        return v;
    }
    static std::optional<Packet> decode(std::span<const uint8_t> b) {
        if (b.size() < 13 || !known_kind(b[0])) return std::nullopt;
        Packet p;
        p.kind = static_cast<Kind>(b[0]);
        std::copy_n(b.begin() + 1, 6, p.from.begin());
        std::copy_n(b.begin() + 7, 6, p.to.begin());
        p.body.assign(b.begin() + 13, b.end());
        return p;
    }
    // A body byte, or 0 past the end: a short body from another emulator
    // must not read outside the packet.
    uint8_t at(size_t i) const { return i < body.size() ? body[i] : 0; }
};

// The key two devices agree on when they pair: both sides derive the same
// bytes from the two addresses, in either order, and the pairing method.
inline std::array<uint8_t, 16> link_key(const Addr& a, const Addr& b, uint8_t type) {
    const Addr& lo = a < b ? a : b;
    const Addr& hi = a < b ? b : a;
    std::array<uint8_t, 16> k{};
    uint32_t h = 2166136261u ^ type;
    for (size_t i = 0; i < 16; ++i) {
        h = (h ^ (i < 6 ? lo[i] : i < 12 ? hi[i - 6] : static_cast<uint8_t>(i))) * 16777619u;
        k[i] = static_cast<uint8_t>(h >> 8);
    }
    return k;
}

// How two IO capabilities (display only 0, display with yes/no 1, keyboard
// only 2, neither 3) pair. With a keyboard on each side and no display, the
// user types one passkey of his choice on both.
enum class Method { JustWorks, Numeric, InitiatorEnters, ResponderEnters, BothEnter };
inline Method pairing_method(uint8_t initiator_io, uint8_t responder_io) {
    if (initiator_io >= 3 || responder_io >= 3) return Method::JustWorks;
    if (initiator_io == 2 && responder_io == 2) return Method::BothEnter;
    if (initiator_io == 2) return Method::InitiatorEnters;
    if (responder_io == 2) return Method::ResponderEnters;
    return initiator_io == 1 && responder_io == 1 ? Method::Numeric : Method::JustWorks;
}
inline bool passkey_entry(Method m) {
    return m == Method::InitiatorEnters || m == Method::ResponderEnters || m == Method::BothEnter;
}
// Unauthenticated keys come out of pairing without a person in the loop.
inline uint8_t key_type_for(Method m) { return m == Method::JustWorks ? 0x04 : 0x05; }

// The six-digit number both sides show for numeric comparison.
inline uint32_t confirm_value(const Addr& a, const Addr& b) {
    const auto k = link_key(a, b, 0xcc);
    return (static_cast<uint32_t>(k[0]) | k[1] << 8 | k[2] << 16) % 1000000;
}

}  // namespace qsim::usb::air
