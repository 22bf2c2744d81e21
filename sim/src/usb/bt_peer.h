// An emulated Bluetooth device in range of the board's controller: it
// answers inquiries with its name, class and extended inquiry response,
// accepts pages, answers name and feature requests, pairs (simple pairing
// with its IO capability, or a fixed PIN), encrypts, and runs an L2CAP
// echo service at the ACL level: a connection on its PSM, configuration,
// echoed data, echo and information requests.  Voice data on a
// synchronous link comes straight back.
#pragma once

#include "bt_air.h"
#include "bt_le.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qsim::usb {

struct BtPeerConfig {
    air::Addr addr{};
    std::string name = "qsim peer";
    uint32_t dev_class = 0x240404;       // audio: headset
    uint8_t io = 3;                      // no input, no output
    std::string pin;                     // legacy pairing with this PIN (no simple pairing)
    bool confirm = true;                 // accepts a numeric comparison
    bool discoverable = true;
    bool connectable = true;
    uint16_t psm = 0x1001;               // the echo service
    int64_t page_after_ms = -1;          // pages the board this long after it starts scanning
    bool le = false;                     // an LE-only device (bt_le.h)
    bool le_pairing = true;              // answers LE pairing requests
    uint32_t passkey = 0;                // the passkey it shows or types in LE pairing
    // Parses "addr=AA:BB:CC:DD:EE:FF,name=...,class=0x240404,io=...,
    // pin=...,confirm=yes|no,hidden,unconnectable,psm=N,page-after=MS,
    // le,le-pairing=yes|no,passkey=N".
    // Throws std::invalid_argument.
    static BtPeerConfig parse(const std::string& desc);
};

class BtPeer {
public:
    explicit BtPeer(BtPeerConfig cfg) : cfg_(std::move(cfg)) {}
    const BtPeerConfig& config() const { return cfg_; }
    const air::Addr& addr() const { return cfg_.addr; }

    // A packet on the air addressed to this peer (or to everybody); what
    // the peer says back goes to `out`.
    void receive(const air::Packet& p, std::vector<air::Packet>& out);
    // The peer starts a link of its own to `board`: an ACL link, or with
    // voice set an eSCO link on top of the ACL link it has.
    air::Packet page(const air::Addr& board, bool voice = false) const;
    bool connected_to(const air::Addr& a) const { return links_.count(a) != 0; }
    bool has_key_for(const air::Addr& a) const { return keys_.count(a) != 0; }
    uint64_t echoed() const { return echoed_; }
    BtLePeer* le() const { return le_.get(); }

private:
    struct Channel {
        uint16_t remote_cid;  // the board's end
    };
    struct Link {
        std::vector<uint8_t> rx;  // an L2CAP frame being put together
        std::map<uint16_t, Channel> channels;  // by the peer's own channel id
        uint16_t next_cid = 0x0040;
        uint8_t next_ident = 1;
        uint8_t remote_io = 3;
    };
    std::vector<uint8_t> features(int page) const;
    void l2cap_frame(Link& l, const air::Packet& p, std::vector<air::Packet>& out);
    void signalling(Link& l, const air::Packet& p, std::span<const uint8_t> cmds, std::vector<air::Packet>& out);
    air::Packet reply(const air::Packet& to, air::Kind kind, std::vector<uint8_t> body) const;
    void send_l2cap(const air::Packet& to, uint16_t cid, std::span<const uint8_t> payload,
                    std::vector<air::Packet>& out) const;

    BtPeerConfig cfg_;
    std::map<air::Addr, Link> links_;
    std::map<air::Addr, std::array<uint8_t, 16>> keys_;
    uint64_t echoed_ = 0;
    // An LE device answers on the air in place of all of the above.
    std::unique_ptr<BtLePeer> le_ = cfg_.le ? std::make_unique<BtLePeer>(cfg_) : nullptr;
};

}  // namespace qsim::usb
