// A full-speed USB Bluetooth controller speaking HCI over the USB transport:
// commands arrive as class requests on the control pipe, events leave on
// the interrupt IN endpoint 0x81 (an event spread over as many 16-byte
// packets as it needs), ACL data moves on the bulk endpoints 0x82 and
// 0x02, and SCO data on the isochronous endpoints 0x83 and 0x03 of
// interface 1, whose alternate settings 1 to 5 give them 9 to 49 bytes a
// frame.  Its radio reaches the emulated peers given to
// it and, through an uplink, the controllers of other emulators: inquiry,
// paging both ways, names and features, authentication with link keys,
// simple pairing and PINs, encryption, synchronous links, and ACL data
// carried to the peer with a completed-packets count back.
#pragma once

#include "../devices/emac.h"
#include "bt_air.h"
#include "bt_le.h"
#include "bt_peer.h"
#include "device.h"
#include "hci_usb.h"

#include <map>
#include <memory>
#include <optional>

#include <array>
#include <deque>
#include <random>
#include <string>

namespace qsim::usb {

class BtController final : public UsbFunction, public dev::FrameSink {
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

    // The radio world.  Peers are in range from the start; the uplink
    // carries the air to other emulators (frames come back through
    // receive()).
    void add_peer(const BtPeerConfig& cfg) { peers_.push_back(std::make_unique<BtPeer>(cfg)); }
    BtPeer* peer(size_t i) const { return i < peers_.size() ? peers_[i].get() : nullptr; }
    void attach(dev::EthernetPort* uplink) { uplink_ = uplink; }
    void receive(std::span<const uint8_t> frame) override;
    // Another device on the same uplink (an AMP controller) hears every
    // frame that comes in.
    void share_air(dev::FrameSink* other) { shared_ = other; }
    // ACL frames lost on the air, in percent, from one seed.
    void set_loss(unsigned percent, uint64_t seed) {
        loss_ = percent;
        loss_rng_.seed(seed);
    }
    uint64_t acl_lost() const { return acl_lost_; }
    // The script's "bt" actions: "peer DESCRIPTION" (a peer comes in range),
    // "gone BD_ADDR" (it leaves: its links end with a connection timeout),
    // "page BD_ADDR" (it pages the board now), "sco BD_ADDR" (it asks for
    // a voice link on its ACL link), "type BD_ADDR \"TEXT\"" (a keyboard
    // peer types), "unplug BD_ADDR" (a keyboard peer pulls its virtual
    // cable and closes its HID channels), "loss PERCENT".  Throws
    // std::invalid_argument; with dry set only checks.
    void action(const std::string& text, bool dry = false);
    size_t links() const { return links_.size(); }
    // Low energy: the feature bits, the LE commands and LE links (bt_le.cpp).
    void set_le(bool on) { le_.supported = on; }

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
    // Whether a command's parameters hold `n` bytes; when they fall short
    // the command is answered with invalid parameters, by a status event or
    // a complete.
    bool have_params(uint16_t opcode, std::span<const uint8_t> p, size_t n, bool status_event);
    // The 12-bit connection handle at `at`.
    static uint16_t handle_in(std::span<const uint8_t> p, size_t at) {
        return static_cast<uint16_t>((p[at] | p[at + 1] << 8) & 0x0fff);
    }
    void event(uint8_t code, const std::vector<uint8_t>& params);
    void reset_state();
    void hostile_event();
    void link_hostile_event();

    // The link layer (bt_link.cpp).
    struct Link {
        uint16_t handle = 0;
        air::Addr peer{};
        uint8_t type = 1;          // ACL 1, SCO 0, eSCO 2
        bool out = false;
        bool remote_ssp = false;
        bool authenticating = false;  // this side asked for authentication
        bool pairing = false;
        bool legacy = false;
        uint8_t local_io = 3, remote_io = 3;
        bool responder = false;       // of the pairing
        std::optional<bool> local_ok;
        uint32_t local_passkey = 0;
        std::optional<std::pair<bool, uint32_t>> remote_confirm;
        std::optional<std::vector<uint8_t>> remote_pin;  // a PIN from the pager waiting for ours
        std::optional<std::array<uint8_t, 16>> remote_key;  // the pager's key waiting for ours
        bool want_features = false;
        int want_ext_page = -1;
    };
    struct Pending {
        enum class What { Page, Incoming, Name } what;
        air::Addr peer{};
        uint8_t type = 1;
        bool sync = false;  // a synchronous link asked for with Setup Synchronous Connection
        bool ssp = false;   // the pager pairs with simple pairing
        Cycle deadline = 0;
    };
    bool link_command(uint16_t opcode, std::span<const uint8_t> p);
    void air_send(air::Packet p);
    void air_receive(const air::Packet& p);
    void deliver();
    void poll_radio();
    void settle();
    void expire(const Pending& pd);
    void event_addr(uint8_t code, const air::Addr& a, std::initializer_list<uint8_t> tail = {});
    Cycle now() const { return env_ ? env_->now() : 0; }
    Cycle after_ms(uint64_t ms) const { return env_ ? env_->now() + env_->hz() / 1000 * ms : 0; }
    Link* link_by_handle(uint16_t h);
    Link* link_to(const air::Addr& a, uint8_t type = 1);
    Link& add_link(const air::Addr& a, uint8_t type, bool out);
    void drop_link(uint16_t handle, uint8_t reason);
    void connection_complete(uint8_t status, const Link* l, const air::Addr& a, uint8_t type);
    void cmd_reply_addr(uint16_t opcode, uint8_t st, std::span<const uint8_t> addr);
    void start_pairing(Link& l);
    void confirm_phase(Link& l);
    void finish_ssp(Link& l);
    void finish_pin(Link& l, uint8_t status);
    void acl_to_host(uint16_t handle, uint8_t pb, std::span<const uint8_t> data);
    void acl_from_host(std::span<const uint8_t> pkt);
    void sco_from_host(std::span<const uint8_t> pkt);
    bool lose_acl();
    std::vector<uint8_t> eir_reply() const;
    std::array<uint8_t, 8> features(int page) const;

    // LE (bt_le.cpp).
    bool le_command(uint16_t opcode, std::span<const uint8_t> p);
    bool le_air_receive(const air::Packet& p);
    void le_meta(uint8_t subevent, std::vector<uint8_t> params);
    void le_connected(const air::Addr& peer, uint8_t peer_type, bool master);
    bool le_hostile_event();

    Descriptors desc_;
    Addr addr_;
    hci::InQueue events_{hci::InQueue::End::ByLength, 16};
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

    air::Addr air_addr_{};  // addr_ in HCI order
    uint8_t inquiry_mode_ = 0;
    uint16_t voice_ = 0x0060;
    std::vector<std::unique_ptr<BtPeer>> peers_;
    dev::EthernetPort* uplink_ = nullptr;
    dev::FrameSink* shared_ = nullptr;
    std::deque<air::Packet> inbox_;
    bool delivering_ = false;
    std::map<uint16_t, Link> links_;
    uint16_t next_handle_ = 0x0001;
    std::vector<Pending> pending_;
    std::optional<Cycle> inquiry_end_;
    std::optional<Cycle> scan_since_;
    std::vector<bool> paged_back_;
    hci::InQueue acl_in_{hci::InQueue::End::ByShortPacket, 64};  // to the host
    hci::AclAssembler acl_out_;                                   // from the host
    std::vector<uint8_t> sco_in_;   // voice data to the host, a byte stream cut into frames
    std::vector<uint8_t> sco_out_;  // from the host, being put together
    unsigned loss_ = 0;
    std::mt19937_64 loss_rng_;
    uint64_t acl_lost_ = 0;
    BtLeState le_;
};

}  // namespace qsim::usb
