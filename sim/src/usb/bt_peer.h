// An emulated Bluetooth device in range of the board's controller: it
// answers inquiries with its name, class and extended inquiry response,
// accepts pages, answers name and feature requests, pairs (simple pairing
// with its IO capability, or a fixed PIN), encrypts, and runs an L2CAP
// echo service at the ACL level: a connection on its PSM, configuration,
// echoed data, echo and information requests.  Voice data on a
// synchronous link comes straight back.  With `ertm` the echo service
// also runs enhanced retransmission and streaming channels; a peer made a
// HID keyboard (bt_peer_hid.cpp) serves the HID control and interrupt
// channels and types what the script gives it; with a fuzz seed it mixes
// hostile frames into its L2CAP traffic (bt_peer_fuzz.cpp).
#pragma once

#include "bt_air.h"
#include "bt_le.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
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
    bool ertm = false;                   // enhanced retransmission and streaming on the echo service
    bool hid_keyboard = false;           // HID control (0x11) and interrupt (0x13) channels
    std::optional<uint64_t> fuzz_seed;   // hostile L2CAP frames among its answers
    uint64_t fuzz_count = 300;
    // Parses "addr=AA:BB:CC:DD:EE:FF,name=...,class=0x240404,io=...,
    // pin=...,confirm=yes|no,hidden,unconnectable,psm=N,page-after=MS,
    // le,le-pairing=yes|no,passkey=N,ertm,hid-keyboard,fuzz=SEED,fuzz-count=N".
    // Throws std::invalid_argument.
    static BtPeerConfig parse(const std::string& desc);
};

class BtPeer {
public:
    explicit BtPeer(BtPeerConfig cfg);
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

    // A HID keyboard types `text` to `board`: a press and a release input
    // report per character on its interrupt channel.  False (nothing sent)
    // when it has no interrupt channel to the board.
    bool type(const air::Addr& board, const std::string& text, std::vector<air::Packet>& out);
    // The keyboard pulls its virtual cable: a virtual cable unplug on the
    // control channel, then it closes its interrupt and control channels
    // (the link and its key stay).  False when it has no control channel
    // to the board.
    bool hid_unplug(const air::Addr& board, std::vector<air::Packet>& out);
    // What the board last set: the keyboard's LEDs and protocol (0 boot,
    // 1 report); nullopt without a link.
    std::optional<uint8_t> hid_leds(const air::Addr& board) const;
    std::optional<uint8_t> hid_protocol(const air::Addr& board) const;
    // Hostile frames still to come, and how many were sent.
    uint64_t fuzz_left() const { return fuzz_left_; }
    uint64_t fuzzed() const { return fuzzed_; }

private:
    struct Channel {
        uint16_t remote_cid = 0;  // the board's end
        uint16_t psm = 0;
        uint8_t mode = 0;       // basic 0, enhanced retransmission 3, streaming 4
        uint8_t next_tx = 0;    // sequence numbers of the numbered modes
        uint8_t expected_rx = 0;
        uint8_t acked = 0;      // the oldest sequence number the board has not acknowledged
        uint16_t mps = 0;
        bool conf_sent = false;
        std::map<uint8_t, std::vector<uint8_t>> unacked;  // sent I-frames by sequence: control and payload
    };
    struct Hid {
        uint8_t protocol = 1;  // report protocol until the host asks for boot
        uint8_t leds = 0;
        uint8_t idle = 0;
        std::array<uint8_t, 8> keys{};  // the last input report
    };
    struct Link {
        std::vector<uint8_t> rx;  // an L2CAP frame being put together
        std::map<uint16_t, Channel> channels;  // by the peer's own channel id
        uint16_t next_cid = 0x0040;
        uint8_t next_ident = 1;
        uint8_t remote_io = 3;
        Hid hid;
        uint8_t a2mp_txseq = 0;  // of the A2MP I-frames the fuzzing mode sends
    };
    std::vector<uint8_t> features(int page) const;
    void l2cap_frame(Link& l, const air::Packet& p, std::vector<air::Packet>& out);
    void signalling(Link& l, const air::Packet& p, std::span<const uint8_t> cmds, std::vector<air::Packet>& out);
    air::Packet reply(const air::Packet& to, air::Kind kind, std::vector<uint8_t> body) const;
    void send_l2cap(const air::Packet& to, uint16_t cid, std::span<const uint8_t> payload,
                    std::vector<air::Packet>& out) const;
    void send_l2cap_to(const air::Addr& board, uint16_t cid, std::span<const uint8_t> payload,
                       std::vector<air::Packet>& out) const;
    std::vector<uint8_t> own_conf_req(const Channel& ch) const;
    // The numbered modes of the echo service.
    void numbered_frame(Channel& ch, const air::Addr& board, std::span<const uint8_t> payload,
                        std::vector<air::Packet>& out);
    void send_iframe(Channel& ch, const air::Addr& board, uint8_t sar, std::span<const uint8_t> payload,
                     std::vector<air::Packet>& out);
    // bt_peer_hid.cpp
    bool hid_channel(const Channel& ch) const;
    void hid_frame(Link& l, const Channel& ch, const air::Addr& board, std::span<const uint8_t> payload,
                   std::vector<air::Packet>& out);
    // bt_peer_fuzz.cpp
    void fuzz(Link& l, const air::Addr& board, std::vector<air::Packet>& out);

    BtPeerConfig cfg_;
    std::map<air::Addr, Link> links_;
    std::map<air::Addr, std::array<uint8_t, 16>> keys_;
    uint64_t echoed_ = 0;
    std::mt19937_64 fuzz_rng_;
    uint64_t fuzz_left_ = 0;
    uint64_t fuzzed_ = 0;
    // An LE device answers on the air in place of all of the above.
    std::unique_ptr<BtLePeer> le_ = cfg_.le ? std::make_unique<BtLePeer>(cfg_) : nullptr;
};

}  // namespace qsim::usb
