// Low energy in the emulated radio world: the controller's LE state (its
// commands live in bt_le.cpp), an emulated LE device with its Security
// Manager (bt_le_peer.cpp), and the pairing functions both need
// (bt_le_crypto.cpp).
//
// On the air an LE exchange is one message, as for BR/EDR (bt_air.h): a
// scanner asks everybody in range (LeScan) and each advertiser answers
// with its advertising data (LeAdv), which an advertiser also sends when
// it starts.  A connection request names the advertiser; it answers when
// it advertises connectably.  Starting encryption carries the initiator's
// key, which the responder's controller holds against the key its host
// gives for the LTK request: a different key ends the link with a MIC
// failure, as it would on a real link.
#pragma once

#include "bt_air.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qsim::usb {

struct BtPeerConfig;

namespace le {

inline constexpr uint8_t kLinkType = 0x80;  // the link type LE links have in this controller
inline constexpr uint16_t kCidSignalling = 0x0005, kCidSmp = 0x0006;
inline constexpr size_t kAdvData = 31;

// 128-bit values in wire order, least significant byte first.
using Block = std::array<uint8_t, 16>;
using Command = std::array<uint8_t, 7>;  // a pairing request or response: code and 6 parameters

// AES-128 of one block; key and block most significant byte first, as
// the cipher's own description writes them.
Block aes128(const Block& key, const Block& block);
// The Security Manager's e, c1 and s1 on wire-order values.
Block e(const Block& k, const Block& plain);
Block c1(const Block& k, const Block& r, const Command& preq, const Command& pres, uint8_t iat, const air::Addr& ia,
         uint8_t rat, const air::Addr& ra);
Block s1(const Block& k, const Block& r1, const Block& r2);

// A passkey as a temporary key.
inline Block tk_of(uint32_t passkey) {
    Block tk{};
    for (size_t i = 0; i < 4; ++i) tk[i] = static_cast<uint8_t>(passkey >> (8 * i));
    return tk;
}

// The method pairing uses, from one side's view: just works, the user
// types the passkey here, or the passkey is shown here.
enum class Method { JustWorks, Enter, Display };
Method method(uint8_t remote_io, uint8_t local_io, bool mitm, bool master);

}  // namespace le

// What the controller keeps for LE.
struct BtLeState {
    bool supported = false;  // the LE feature bits and commands
    uint8_t host = 0, simul = 0;
    std::array<uint8_t, 8> event_mask{0x1f};
    bool scanning = false, active = false, filter_dup = false;
    std::set<air::Addr> reported;
    bool advertising = false;
    uint8_t adv_type = 0;  // connectable undirected
    std::vector<uint8_t> adv_data, scan_rsp;
    std::optional<air::Addr> connecting;  // a create connection waiting for its advertiser
    std::vector<uint8_t> connect_params;  // what it asks the advertiser for
    std::map<uint16_t, le::Block> key_to_prove;  // by handle: the initiator's key for the LTK request

    // A controller reset keeps what the controller is.
    void reset() {
        const bool s = supported;
        *this = BtLeState{};
        supported = s;
    }
};

// An LE-only device in range: it advertises its name, accepts LE
// connections (and asks the master for connection parameters), pairs as the responder of LE legacy pairing (just works,
// or a passkey it shows or types), hands out a long-term key and proves it
// when the board encrypts with it later.
class BtLePeer {
public:
    explicit BtLePeer(const BtPeerConfig& cfg);
    void receive(const air::Packet& p, std::vector<air::Packet>& out);

    bool connected_to(const air::Addr& a) const { return links_.count(a) != 0; }
    bool has_key_for(const air::Addr& a) const { return keys_.count(a) != 0; }
    bool encrypted_with(const air::Addr& a) const {
        const auto it = links_.find(a);
        return it != links_.end() && it->second.encrypted;
    }
    uint64_t encryptions() const { return encryptions_; }
    // The master's answer to its connection parameter request: 0
    // accepted, 1 rejected; nullopt before one came.
    std::optional<uint16_t> params_answer(const air::Addr& a) const {
        const auto it = links_.find(a);
        return it == links_.end() ? std::nullopt : it->second.params_answer;
    }

private:
    struct Key {
        le::Block ltk{};
        uint16_t ediv = 0;
        std::array<uint8_t, 8> rand{};
    };
    struct Link {
        std::vector<uint8_t> rx;  // an L2CAP frame being put together
        uint8_t remote_type = 0;
        bool encrypted = false;
        bool asked_params = false;
        std::optional<uint16_t> params_answer;
        // Pairing, from the request on.
        bool pairing = false;
        le::Command preq{}, pres{};
        le::Block tk{}, mine{}, their_confirm{};
        bool have_confirm = false;
        uint8_t key_size = 16;
        bool distribute = false;
        std::optional<le::Block> stk;
    };
    air::Packet reply(const air::Packet& to, air::Kind kind, std::vector<uint8_t> body) const;
    void send_l2cap(const air::Packet& to, uint16_t cid, std::vector<uint8_t> payload,
                    std::vector<air::Packet>& out) const;
    void send_smp(const air::Packet& to, std::vector<uint8_t> pdu, std::vector<air::Packet>& out) const;
    void fail(Link& l, const air::Packet& to, uint8_t reason, std::vector<air::Packet>& out) const;
    void smp(Link& l, const air::Packet& p, std::span<const uint8_t> pdu, std::vector<air::Packet>& out);
    void encrypt(Link& l, const air::Packet& p, std::vector<air::Packet>& out);
    le::Block random_block();

    air::Addr addr_{};
    std::string name_;
    uint8_t io_ = 3;
    bool pairable_ = true;
    uint32_t passkey_ = 0;
    bool connectable_ = true;
    std::map<air::Addr, Link> links_;
    std::map<air::Addr, Key> keys_;  // the long-term keys handed out, by board
    uint64_t rng_;
    uint64_t encryptions_ = 0;
};

}  // namespace qsim::usb
