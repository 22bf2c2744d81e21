// The controller's link layer: the link commands of HCI turned into
// messages on the air (bt_air.h), and what comes back from the air turned
// into events and ACL data for the host.  With no uplink to other
// emulators every exchange is settled at once: a page or name request
// nobody answers times out before the command returns, and an inquiry
// ends as soon as the peers in range have answered.
#include "bluetooth.h"

#include "block.h"
#include "hid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qsim::usb {

namespace {

using air::Kind;

using hci::op, hci::lo, hci::hi, hci::le32;

constexpr uint8_t EV_INQUIRY_COMPLETE = 0x01, EV_INQUIRY_RESULT = 0x02, EV_CONN_COMPLETE = 0x03,
                  EV_CONN_REQUEST = 0x04, EV_DISCONN_COMPLETE = 0x05, EV_AUTH_COMPLETE = 0x06,
                  EV_REMOTE_NAME = 0x07, EV_ENCRYPT_CHANGE = 0x08, EV_CHANGE_KEY_COMPLETE = 0x09,
                  EV_REMOTE_FEATURES = 0x0b, EV_REMOTE_VERSION = 0x0c, EV_ROLE_CHANGE = 0x12,
                  EV_NUM_COMP_PKTS = 0x13, EV_MODE_CHANGE = 0x14, EV_PIN_CODE_REQ = 0x16, EV_LINK_KEY_REQ = 0x17,
                  EV_LINK_KEY_NOTIFY = 0x18, EV_CLOCK_OFFSET = 0x1c, EV_INQUIRY_RESULT_RSSI = 0x22,
                  EV_REMOTE_EXT_FEATURES = 0x23, EV_SYNC_CONN_COMPLETE = 0x2c, EV_EXT_INQUIRY_RESULT = 0x2f,
                  EV_IO_CAPA_REQUEST = 0x31, EV_IO_CAPA_REPLY = 0x32, EV_USER_CONFIRM_REQUEST = 0x33,
                  EV_USER_PASSKEY_REQUEST = 0x34, EV_SIMPLE_PAIR_COMPLETE = 0x36, EV_USER_PASSKEY_NOTIFY = 0x3b;

constexpr uint8_t ST_OK = 0x00, ST_UNKNOWN_CONN = 0x02, ST_PAGE_TIMEOUT = 0x04, ST_AUTH_FAILURE = 0x05,
                  ST_PIN_OR_KEY_MISSING = 0x06, ST_CONN_EXISTS = 0x0b, ST_DISALLOWED = 0x0c,
                  ST_ACCEPT_TIMEOUT = 0x10, ST_LOCAL_HOST_TERM = 0x16;

// The page timeout is the standard's default (0x2000 slots): with another
// emulator on the air, a board that the host's load holds back still answers.
constexpr uint64_t kPageTimeoutMs = 5120, kAcceptTimeoutMs = 5000, kInquiryUnitMs = 40;

// Keeps the byte order of the command, least significant byte first, which is also the order used
// on the air. The caller must have checked that six bytes are there.
air::Addr addr_of(std::span<const uint8_t> p) {
    air::Addr a{};
    std::copy_n(p.begin(), 6, a.begin());
    return a;
}

}  // namespace

// The pointer is good until that link is erased. Sending can deliver a Detach at once, so code
// that needs the link after air_send() looks it up again.
BtController::Link* BtController::link_by_handle(uint16_t h) {
    const auto it = links_.find(h);
    return it == links_.end() ? nullptr : &it->second;
}

BtController::Link* BtController::link_to(const air::Addr& a, uint8_t type) {
    // SCO and eSCO stand for each other; ACL and LE links only for themselves.
    auto sync = [](uint8_t t) { return t == 0 || t == 2; };
    for (auto& [h, l] : links_)
        if (l.peer == a && (l.type == type || (sync(type) && sync(l.type)))) return &l;
    return nullptr;
}

BtController::Link& BtController::add_link(const air::Addr& a, uint8_t type, bool out) {
    // Handles run from 1 to 0x0eff. The search skips those in use and wraps to 1: with 0x0eff just
    // given out, next_handle_ is 0x0f00 and the next link gets 1 if that is free.
    while (next_handle_ == 0 || next_handle_ > 0x0eff || links_.count(next_handle_))
        next_handle_ = static_cast<uint16_t>(next_handle_ >= 0x0eff ? 1 : next_handle_ + 1);
    Link& l = links_[next_handle_];
    // Counting on from the last handle, instead of taking the lowest free one, keeps a handle just
    // released from naming a new link straight away.
    l.handle = next_handle_++;
    l.peer = a;
    l.type = type;
    l.out = out;
    return l;
}

void BtController::event_addr(uint8_t code, const air::Addr& a, std::initializer_list<uint8_t> tail) {
    std::vector<uint8_t> e(a.begin(), a.end());
    e.insert(e.end(), tail);
    event(code, e);
}

void BtController::cmd_reply_addr(uint16_t opcode, uint8_t st, std::span<const uint8_t> addr) {
    std::vector<uint8_t> r{st};
    r.insert(r.end(), addr.begin(), addr.begin() + 6);
    complete(opcode, r);
}

// A failed attempt has no link: l is null and the event carries handle 0. The address and type
// still tell the host which attempt ended.
void BtController::connection_complete(uint8_t status, const Link* l, const air::Addr& a, uint8_t type) {
    const uint16_t h = l ? l->handle : 0;
    std::vector<uint8_t> e{status, lo(h), hi(h)};
    e.insert(e.end(), a.begin(), a.end());
    e.push_back(type);
    e.push_back(0);  // not encrypted
    event(EV_CONN_COMPLETE, e);
}

// Forgets the link and tells the host, but sends nothing on the air; a caller that hangs up by
// itself sends the Detach. An unknown handle does nothing. Pointers to the link are dead
// afterwards.
void BtController::drop_link(uint16_t handle, uint8_t reason) {
    Link* l = link_by_handle(handle);
    if (!l) return;
    // Peer and type are copied out because the erase destroys the link they are read from, and the
    // loop below still needs them.
    const air::Addr peer = l->peer;
    const bool acl = l->type == 1;
    links_.erase(handle);
    event(EV_DISCONN_COMPLETE, {ST_OK, lo(handle), hi(handle), reason});
    // Voice links ride on their ACL link and go down with it.
    if (acl)
        for (auto it = links_.begin(); it != links_.end();) {
            if (it->second.peer == peer && it->second.type != 1) {
                const uint16_t h = it->first;
                it = links_.erase(it);
                event(EV_DISCONN_COMPLETE, {ST_OK, lo(h), hi(h), reason});
            } else {
                ++it;
            }
        }
}

// With a loss of 25, draws of 0 to 24 out of 0 to 99 lose the packet; 100 loses each one. At 0 no
// number is drawn, so the random sequence does not advance while loss is off.
bool BtController::lose_acl() {
    if (!loss_ || loss_rng_() % 100 >= loss_) return false;
    ++acl_lost_;
    return true;
}

// Stamps the sender, hands the packet to the emulated peers and the uplink, then works off the
// replies. Unless a delivery is already running, answers have been handled by the time this
// returns, so links and pending_ may have changed under the caller.
void BtController::air_send(air::Packet p) {
    p.from = air_addr_;
    // A lost packet is dropped before peers and uplink alike, so no receiver sees it. Other packet
    // kinds, LE data included, pass here untouched.
    if (p.kind == Kind::Acl && lose_acl()) return;
    std::vector<air::Packet> replies;
    for (const auto& peer : peers_)
        if (p.to == peer->addr() || p.to == air::kEverybody) peer->receive(p, replies);
    for (air::Packet& r : replies) inbox_.push_back(std::move(r));
    if (uplink_) uplink_->transmit(p.encode());
    deliver();
}

void BtController::receive(std::span<const uint8_t> frame) {
    if (shared_) shared_->receive(frame);
    std::optional<air::Packet> p = air::Packet::decode(frame);
    // Takes what is addressed to this controller or to everybody. Its own packets coming back are
    // refused, or an inquiry it sent would be answered by itself.
    if (!p || (p->to != air_addr_ && p->to != air::kEverybody) || p->from == air_addr_) return;
    inbox_.push_back(std::move(*p));
    deliver();
}

void BtController::deliver() {
    // Replies may start further exchanges: they are worked off here in
    // order rather than by recursion.
    if (delivering_) return;
    // While this is set, an air_send() made from air_receive() merely queues its replies; the loop
    // below picks them up in turn, so one packet is finished before the next begins.
    delivering_ = true;
    while (!inbox_.empty()) {
        // Moved out and popped before handling, since the handler may append to the queue.
        const air::Packet p = std::move(inbox_.front());
        inbox_.pop_front();
        air_receive(p);
    }
    delivering_ = false;
}

// A page or name request that nobody answered.
void BtController::expire(const Pending& pd) {
    if (pd.what == Pending::What::Name) {
        std::vector<uint8_t> e{ST_PAGE_TIMEOUT};
        e.insert(e.end(), pd.peer.begin(), pd.peer.end());
        // The event has a fixed size: status, six address bytes and 248 bytes of name, 255 in all.
        // On failure the name is zeros.
        e.resize(1 + 6 + 248, 0);
        event(EV_REMOTE_NAME, e);
    } else if (pd.sync) {
        // The sync flag records which command asked. Setup synchronous connection gets this event;
        // add SCO, though also a voice request, gets the plain connection complete below.
        std::vector<uint8_t> e{ST_PAGE_TIMEOUT, 0, 0};
        e.insert(e.end(), pd.peer.begin(), pd.peer.end());
        e.insert(e.end(), {pd.type, 0, 0, 0, 0, 0, 0, 0});
        event(EV_SYNC_CONN_COMPLETE, e);
    } else {
        connection_complete(ST_PAGE_TIMEOUT, nullptr, pd.peer, pd.type);
    }
}

// Closes what a command left open. Without an uplink the peers have answered inside air_send(), so
// whatever is still pending gets no answer; it must therefore run after the send. With an uplink
// poll_radio() does this by the clock.
void BtController::settle() {
    if (uplink_) return;
    if (inquiry_end_) {
        inquiry_end_.reset();
        event(EV_INQUIRY_COMPLETE, {ST_OK});
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        // An incoming request waits for the local host and not for the air, so it stays.
        if (it->what == Pending::What::Incoming) {
            ++it;
            continue;
        }
        // Copied and taken off the list first, so that expire() works on a value that no longer
        // depends on the list.
        const Pending pd = *it;
        it = pending_.erase(it);
        expire(pd);
    }
}

void BtController::poll_radio() {
    if (!env_) return;
    const Cycle t = now();
    if (!peers_.empty() && scan_since_) {
        // Kept as long as peers_, index for index. Peers added since the last poll start out as
        // not having paged yet.
        paged_back_.resize(peers_.size(), false);
        const uint64_t ms = env_->hz() / 1000;
        for (size_t i = 0; i < peers_.size(); ++i) {
            const BtPeerConfig& c = peers_[i]->config();
            // A negative delay means the peer never pages by itself. Otherwise the delay counts
            // from the start of scanning: at 48 MHz, 200 ms is 200 times 48000, or 9600000 cycles
            // after scan_since_.
            if (c.page_after_ms < 0 || paged_back_[i] || t < *scan_since_ + ms * static_cast<uint64_t>(c.page_after_ms))
                continue;
            // Marked even if a link already exists, so a peer gets one turn and does not page
            // again when that link later drops.
            paged_back_[i] = true;
            if (!link_to(c.addr)) inbox_.push_back(peers_[i]->page(air_addr_));
        }
        deliver();
    }
    // From here on it is about timeouts, which matter with an uplink; without one settle() has
    // already closed the board's own requests.
    if (!uplink_) return;
    if (inquiry_end_ && t >= *inquiry_end_) {
        inquiry_end_.reset();
        event(EV_INQUIRY_COMPLETE, {ST_OK});
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (t < it->deadline) {
            ++it;
            continue;
        }
        const Pending pd = *it;
        it = pending_.erase(it);
        if (pd.what != Pending::What::Incoming) {
            expire(pd);
            continue;
        }
        // The host hears of the timeout here for ACL requests; the pager is told below for voice
        // requests as well.
        if (pd.type == 1) connection_complete(ST_ACCEPT_TIMEOUT, nullptr, pd.peer, pd.type);
        air_send({Kind::PageReject, {}, pd.peer, {pd.type, ST_ACCEPT_TIMEOUT}});
        it = pending_.begin();  // the send may have changed the list
    }
}

std::vector<uint8_t> BtController::eir_reply() const {
    // The layout that air_receive() reads back from an inquiry reply: class in bytes 0 to 2, clock
    // offset in 3 and 4, signal strength in 5, then the extended response data.
    std::vector<uint8_t> b{class_[0], class_[1], class_[2], 0x00, 0x00, static_cast<uint8_t>(-30)};
    b.insert(b.end(), eir_.begin(), eir_.end());
    return b;
}

void BtController::acl_to_host(uint16_t handle, uint8_t pb, std::span<const uint8_t> data) {
    // The handle fills 12 bits and the boundary flag sits in bits 4 and 5 of the second byte:
    // handle 0x002a with flag 2 becomes 2a 20, followed by the length, low byte first.
    std::vector<uint8_t> a{lo(handle), static_cast<uint8_t>(hi(handle) | (pb & 3) << 4), lo(static_cast<uint32_t>(data.size())),
                           hi(static_cast<uint32_t>(data.size()))};
    a.insert(a.end(), data.begin(), data.end());
    acl_in_.push(std::move(a), &events_);
}

// Expects the four header bytes to be present. The boundary flag travels as the first body byte,
// so that the receiver can put fragments together again.
void BtController::acl_from_host(std::span<const uint8_t> pkt) {
    const uint16_t handle = static_cast<uint16_t>((pkt[0] | pkt[1] << 8) & 0x0fff);
    const uint8_t pb = (pkt[1] >> 4) & 3;
    Link* l = link_by_handle(handle);
    if (!l || (l->type != 1 && l->type != le::kLinkType)) return;  // a handle of no link: dropped
    std::vector<uint8_t> body{pb};
    body.insert(body.end(), pkt.begin() + 4, pkt.end());
    const air::Addr to = l->peer;
    // The baseband has taken the packet: its buffer is free again.
    event(EV_NUM_COMP_PKTS, {1, lo(handle), hi(handle), 1, 0});
    // Sent after the buffer credit, so the host sees its buffer returned ahead of any answer. The
    // credit stands even if air_send() then loses the packet.
    air_send({l->type == 1 ? Kind::Acl : Kind::LeAcl, {}, to, std::move(body)});
}

void BtController::sco_from_host(std::span<const uint8_t> pkt) {
    const uint16_t handle = static_cast<uint16_t>((pkt[0] | pkt[1] << 8) & 0x0fff);
    const Link* l = link_by_handle(handle);
    if (!l || l->type == 1) return;  // not a voice link: dropped
    // The payload begins after three header bytes, two for the handle and one for the length.
    air_send({Kind::Sco, {}, l->peer, std::vector<uint8_t>(pkt.begin() + 3, pkt.end())});
}

// Begins pairing as the initiator. Answers left from an earlier round are cleared, or finish_ssp()
// could count them as answers to this one.
void BtController::start_pairing(Link& l) {
    l.pairing = true;
    l.responder = false;
    l.local_ok.reset();
    l.remote_confirm.reset();
    // Simple pairing needs both sides to support it; if either does not, the host is asked for a
    // PIN.
    if (ssp_ && l.remote_ssp) {
        l.legacy = false;
        event_addr(EV_IO_CAPA_REQUEST, l.peer);
    } else {
        l.legacy = true;
        event_addr(EV_PIN_CODE_REQ, l.peer);
    }
}

void BtController::confirm_phase(Link& l) {
    // pairing_method() takes the initiator's capability first, so a responder passes the remote
    // one first. Both ends then arrive at the same method.
    const air::Method m = l.responder ? air::pairing_method(l.remote_io, l.local_io)
                                      : air::pairing_method(l.local_io, l.remote_io);
    const uint32_t value = air::confirm_value(air_addr_, l.peer);
    // True on the side whose user types the passkey. If neither this nor a yes/no question
    // applies, this side shows the number.
    const bool enters = m == air::Method::BothEnter || (m == air::Method::InitiatorEnters && !l.responder) ||
                        (m == air::Method::ResponderEnters && l.responder);
    if (m == air::Method::JustWorks || m == air::Method::Numeric) {
        const auto v = le32(value);
        event_addr(EV_USER_CONFIRM_REQUEST, l.peer, {v[0], v[1], v[2], v[3]});
    } else if (enters) {
        event_addr(EV_USER_PASSKEY_REQUEST, l.peer);
    } else {
        const auto v = le32(value);
        event_addr(EV_USER_PASSKEY_NOTIFY, l.peer, {v[0], v[1], v[2], v[3]});
        // Showing the number needs no answer from the host, so this side counts as agreed at once
        // and sends its confirmation unasked.
        l.local_ok = true;
        l.local_passkey = value;
        const uint16_t h = l.handle;
        std::vector<uint8_t> b{1};
        b.insert(b.end(), v.begin(), v.end());
        air_send({Kind::Confirm, {}, l.peer, b});
        // The peer's answer may have come first and been stored; then this side's agreement was
        // the last thing missing. The handle is looked up anew because the send may have ended the
        // link.
        if (Link* again = link_by_handle(h); again && again->remote_confirm) finish_ssp(*again);
    }
}

// Called whenever either answer arrives and does nothing until both are in, so the order of the
// answers does not matter.
void BtController::finish_ssp(Link& l) {
    if (!l.local_ok || !l.remote_confirm) return;
    const air::Method m = l.responder ? air::pairing_method(l.remote_io, l.local_io)
                                      : air::pairing_method(l.local_io, l.remote_io);
    const bool passkey_mode = air::passkey_entry(m);
    // Both sides must agree. Where a passkey was typed the numbers must match too: 123456 against
    // 123457 fails though both sides said yes. For a yes/no comparison the values are not compared
    // here.
    const bool ok = *l.local_ok && l.remote_confirm->first &&
                    (!passkey_mode || l.local_passkey == l.remote_confirm->second);
    std::vector<uint8_t> spc{static_cast<uint8_t>(ok ? ST_OK : ST_AUTH_FAILURE)};
    spc.insert(spc.end(), l.peer.begin(), l.peer.end());
    event(EV_SIMPLE_PAIR_COMPLETE, spc);
    // The key event lies between the pairing result and the authentication result, so the host
    // holds the key before it learns that authentication is done.
    if (ok) {
        const uint8_t type = air::key_type_for(m);
        const auto key = air::link_key(air_addr_, l.peer, type);
        std::vector<uint8_t> e(l.peer.begin(), l.peer.end());
        e.insert(e.end(), key.begin(), key.end());
        e.push_back(type);
        event(EV_LINK_KEY_NOTIFY, e);
    }
    // The authentication result belongs to the host that requested it, so a responder gets none.
    if (!l.responder && l.authenticating)
        event(EV_AUTH_COMPLETE, {static_cast<uint8_t>(ok ? ST_OK : ST_AUTH_FAILURE), lo(l.handle), hi(l.handle)});
    l.pairing = l.authenticating = false;
    l.local_ok.reset();
    l.remote_confirm.reset();
}

// Ends PIN pairing on either side. Success hands the host a key of type 0x00, derived from the two
// addresses; failure gives no key. The stored PIN is dropped so that the next reply is not taken
// for a comparison.
void BtController::finish_pin(Link& l, uint8_t status) {
    if (status == ST_OK) {
        const auto key = air::link_key(air_addr_, l.peer, 0x00);
        std::vector<uint8_t> e(l.peer.begin(), l.peer.end());
        e.insert(e.end(), key.begin(), key.end());
        e.push_back(0x00);
        event(EV_LINK_KEY_NOTIFY, e);
    }
    if (!l.responder && l.authenticating) event(EV_AUTH_COMPLETE, {status, lo(l.handle), hi(l.handle)});
    l.pairing = l.authenticating = l.legacy = false;
    l.remote_pin.reset();
}

// With dry set, the text is checked and nothing is changed. Whether a peer is in range is left to
// the real run, since an earlier action may be the one that adds it.
void BtController::action(const std::string& text, bool dry) {
    const size_t sp = text.find(' ');
    const std::string verb = text.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : text.substr(sp + 1);
    auto peer_index = [&]() {
        Addr a{};
        if (!parse_addr(arg, a)) throw std::invalid_argument("bt " + verb + ": a BD_ADDR such as 00:1A:3F:00:00:02");
        air::Addr wire{};
        // Text has the most significant byte first and the air the least: 00:1A:3F:00:00:02
        // becomes 02 00 00 3f 1a 00.
        std::reverse_copy(a.begin(), a.end(), wire.begin());
        // This index is a placeholder; the callers return on a dry run before using it.
        if (dry) return size_t{0};
        for (size_t i = 0; i < peers_.size(); ++i)
            if (peers_[i]->addr() == wire) return i;
        throw std::invalid_argument("bt " + verb + ": no peer " + arg + " in range");
    };
    if (verb == "peer") {
        const BtPeerConfig c = BtPeerConfig::parse(arg);
        if (!dry) add_peer(c);
    } else if (verb == "gone") {
        const size_t i = peer_index();
        if (dry) return;
        // Copied before the erase, as drop_link() below needs the address after the peer object is
        // gone.
        const air::Addr gone = peers_[i]->addr();
        peers_.erase(peers_.begin() + static_cast<ptrdiff_t>(i));
        // Removes the same index to keep both lists in step. paged_back_ may be the shorter one,
        // because it grows only when the radio is polled.
        if (i < paged_back_.size()) paged_back_.erase(paged_back_.begin() + static_cast<ptrdiff_t>(i));
        // Voice links first: they go with their ACL link anyway.
        for (uint8_t type : {uint8_t{0}, uint8_t{1}, le::kLinkType})
            while (Link* l = link_to(gone, type)) drop_link(l->handle, 0x08);
    } else if (verb == "page" || verb == "sco") {
        const size_t i = peer_index();
        if (dry) return;
        if (peers_[i]->le()) throw std::invalid_argument("bt " + verb + ": an LE device does not page");
        // Queued as if it had come over the air. As no air_send() is involved, deliver() has to be
        // called by hand.
        inbox_.push_back(peers_[i]->page(air_addr_, verb == "sco"));
        deliver();
    } else if (verb == "type") {
        // "type BD_ADDR \"TEXT\"": the keyboard types to the board.
        const size_t sp2 = arg.find(' ');
        const std::string who = arg.substr(0, sp2);
        const std::string text = unquote_text(sp2 == std::string::npos ? "" : arg.substr(sp2 + 1), "bt type");
        // The whole text is checked first, in a dry run as well, so that a bad character does not
        // leave half of it typed.
        for (char c : text)
            if (!boot_key_for(c)) throw std::invalid_argument("bt type: the text has a character no key types");
        Addr a{};
        if (!parse_addr(who, a)) throw std::invalid_argument("bt type: a BD_ADDR such as 00:1A:3F:00:00:02");
        if (dry) return;
        air::Addr wire{};
        std::reverse_copy(a.begin(), a.end(), wire.begin());
        const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& pr) { return pr->addr() == wire; });
        if (it == peers_.end()) throw std::invalid_argument("bt type: no peer " + who + " in range");
        if (!(*it)->config().hid_keyboard) throw std::invalid_argument("bt type: " + who + " is no keyboard (hid-keyboard)");
        std::vector<air::Packet> out;
        // A keyboard with no interrupt channel to the board types into
        // nothing, as a real one would.
        if (!(*it)->type(air_addr_, text, out))
            std::fprintf(stderr, "qsim: bt type: %s has no HID interrupt channel to the board; keys lost\n", who.c_str());
        for (air::Packet& pk : out) inbox_.push_back(std::move(pk));
        deliver();
    } else if (verb == "unplug") {
        const size_t i = peer_index();
        if (dry) return;
        if (!peers_[i]->config().hid_keyboard) throw std::invalid_argument("bt unplug: " + arg + " is no keyboard (hid-keyboard)");
        std::vector<air::Packet> out;
        if (!peers_[i]->hid_unplug(air_addr_, out))
            std::fprintf(stderr, "qsim: bt unplug: %s has no HID control channel to the board\n", arg.c_str());
        for (air::Packet& pk : out) inbox_.push_back(std::move(pk));
        deliver();
    } else if (verb == "loss") {
        const unsigned pct = static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 10));
        if (arg.empty() || pct > 100) throw std::invalid_argument("bt loss: a percentage from 0 to 100");
        if (!dry) loss_ = pct;
    } else {
        throw std::invalid_argument("bt: no action \"" + verb + "\" (peer, gone, page, sco, type, unplug, loss)");
    }
}

// Returns false for a command this layer does not know.
bool BtController::link_command(uint16_t opcode, std::span<const uint8_t> p) {
    // True when at least n parameter bytes are there. The flag tells how the command is answered:
    // true for a command status, false for a command complete. A command that is too short still
    // counts as known, hence the return true after each failed check.
    auto need = [&](size_t n, bool status_event) { return have_params(opcode, p, n, status_event); };
    auto handle_at = [&](size_t at) { return handle_in(p, at); };
    switch (opcode) {
    case op(1, 0x01): {  // inquiry
        if (!need(5, true)) return true;
        if (inquiry_end_) {
            status(opcode, ST_DISALLOWED);
            return true;
        }
        status(opcode, ST_OK);
        // Must be set before the send, because air_receive() drops inquiry replies while no
        // inquiry is open. A length of 8 gives 8 times 40, or 320 ms; a length of 0 counts as 1.
        inquiry_end_ = after_ms(kInquiryUnitMs * std::max<uint8_t>(p[3], 1));
        air_send({Kind::Inquiry, {}, air::kEverybody, {}});
        settle();
        return true;
    }
    case op(1, 0x02):  // inquiry cancel
        // With the end time gone, replies still to come are ignored and no inquiry complete event
        // follows.
        inquiry_end_.reset();
        complete(opcode, {ST_OK});
        return true;
    case op(1, 0x05): {  // create connection
        if (!need(13, true)) return true;
        const air::Addr a = addr_of(p);
        if (link_to(a)) {
            status(opcode, ST_CONN_EXISTS);
            return true;
        }
        status(opcode, ST_OK);
        // Entered before the page goes out: the accept may be handled inside air_send(), and it is
        // matched against this list.
        pending_.push_back({Pending::What::Page, a, 1, false, false, after_ms(kPageTimeoutMs)});
        air_send({Kind::Page, {}, a, {1, class_[0], class_[1], class_[2], ssp_}});
        settle();
        return true;
    }
    case op(1, 0x06): {  // disconnect
        if (!need(3, true)) return true;
        Link* l = link_by_handle(handle_at(0));
        if (!l) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        // Copied out since drop_link() destroys the link and the Detach still has to be addressed.
        const air::Addr to = l->peer;
        const uint8_t type = l->type;
        // The host is told that it ended the link itself, while the peer receives the reason the
        // host gave in p[2].
        drop_link(l->handle, ST_LOCAL_HOST_TERM);
        air_send({Kind::Detach, {}, to, {type, p[2]}});
        return true;
    }
    case op(1, 0x07):    // add SCO connection
    case op(1, 0x28): {  // setup synchronous connection
        const bool sync = opcode == op(1, 0x28);
        if (!need(sync ? 17 : 4, true)) return true;
        Link* acl = link_by_handle(handle_at(0));
        if (!acl || acl->type != 1) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        // The packet types are the last two bytes of either command: bytes 15 and 16 of the long
        // form, 2 and 3 of the short one.
        const uint16_t pkt = sync ? static_cast<uint16_t>(p[15] | p[16] << 8) : static_cast<uint16_t>(p[2] | p[3] << 8);
        // The mask covers the bits for EV3, EV4 and EV5. 0x0008 asks for an eSCO link, type 2,
        // while 0x0007, the three HV types, gives plain SCO, type 0.
        const uint8_t type = sync && (pkt & 0x0038) ? 2 : 0;
        status(opcode, ST_OK);
        const air::Addr a = acl->peer;
        pending_.push_back({Pending::What::Page, a, type, sync, false, after_ms(kPageTimeoutMs)});
        air_send({Kind::Page, {}, a, {type, class_[0], class_[1], class_[2], ssp_}});
        settle();
        return true;
    }
    case op(1, 0x08): {  // create connection cancel
        if (!need(6, false)) return true;
        const air::Addr a = addr_of(p);
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pd) {
            return pd.what == Pending::What::Page && pd.type == 1 && pd.peer == a;
        });
        // Without an uplink a page is settled before its command returns, so a cancel finds
        // nothing here and reports whether the link came up.
        if (it == pending_.end()) {
            cmd_reply_addr(opcode, link_to(a) ? ST_CONN_EXISTS : ST_UNKNOWN_CONN, p);
            return true;
        }
        pending_.erase(it);
        cmd_reply_addr(opcode, ST_OK, p);
        // The cancelled attempt still gets its connection complete event, after the answer to the
        // cancel itself.
        connection_complete(ST_UNKNOWN_CONN, nullptr, a, 1);
        return true;
    }
    case op(1, 0x09):    // accept connection request
    case op(1, 0x29):    // accept synchronous connection request
    case op(1, 0x0a):    // reject connection request
    case op(1, 0x2a): {  // reject synchronous connection request
        if (!need(7, true)) return true;
        const air::Addr a = addr_of(p);
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pd) {
            return pd.what == Pending::What::Incoming && pd.peer == a;
        });
        if (it == pending_.end()) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        // Taken by value and removed before anything is sent, so the request is answered once and
        // a new page from the same peer is not refused as busy.
        const Pending pd = *it;
        pending_.erase(it);
        status(opcode, ST_OK);
        const bool accept = opcode == op(1, 0x09) || opcode == op(1, 0x29);
        if (!accept) {
            // A reason of 0 would read as success in the events, so 0x0f takes its place.
            const uint8_t reason = p[6] ? p[6] : 0x0f;
            if (pd.type == 1 || opcode == op(1, 0x0a)) connection_complete(reason, nullptr, a, pd.type);
            else {
                std::vector<uint8_t> e{reason, 0, 0};
                e.insert(e.end(), a.begin(), a.end());
                e.insert(e.end(), {pd.type, 0, 0, 0, 0, 0, 0, 0});
                event(EV_SYNC_CONN_COMPLETE, e);
            }
            air_send({Kind::PageReject, {}, a, {pd.type, reason}});
            return true;
        }
        Link& l = add_link(a, pd.type, false);
        // What the pager said about simple pairing was kept with the request; start_pairing()
        // reads it from the link later.
        l.remote_ssp = pd.ssp;
        if (opcode == op(1, 0x29)) {
            std::vector<uint8_t> e{ST_OK, lo(l.handle), hi(l.handle)};
            e.insert(e.end(), a.begin(), a.end());
            // Link type, an interval of 6 slots, a retransmission window of 4, packets of 60 bytes
            // each way as 16-bit values, and air mode 2, which is CVSD.
            e.insert(e.end(), {pd.type, 6, 4, 60, 0, 60, 0, 0x02});
            event(EV_SYNC_CONN_COMPLETE, e);
        } else {
            connection_complete(ST_OK, &l, a, pd.type);
        }
        // Sent last, so the host knows the new handle before the peer's first traffic on it
        // arrives.
        air_send({Kind::PageAccept, {}, a, {pd.type, ssp_}});
        return true;
    }
    case op(1, 0x0b):    // link key request reply
    case op(1, 0x0c): {  // link key request negative reply
        const bool have = opcode == op(1, 0x0b);
        if (!need(have ? 22 : 6, false)) return true;
        const air::Addr a = addr_of(p);
        Link* l = link_to(a);
        cmd_reply_addr(opcode, l ? ST_OK : ST_UNKNOWN_CONN, p);
        if (!l) return true;
        // The same command serves two roles. A stored remote key means the peer is authenticating
        // and its key is judged against the host's; otherwise the host's own authentication
        // request goes on below.
        if (l->remote_key) {  // we are asked to prove the pager's key
            const bool same = have && std::equal(l->remote_key->begin(), l->remote_key->end(), p.begin() + 6);
            l->remote_key.reset();
            air_send({Kind::AuthResult, {}, a, {static_cast<uint8_t>(!have ? ST_PIN_OR_KEY_MISSING : same ? ST_OK : ST_AUTH_FAILURE)}});
            return true;
        }
        if (!l->authenticating) return true;
        // A known key is sent for the peer to judge, and its AuthResult ends the matter. With no
        // key the two sides have to pair first.
        if (have) air_send({Kind::AuthKey, {}, a, std::vector<uint8_t>(p.begin() + 6, p.begin() + 22)});
        else start_pairing(*l);
        return true;
    }
    case op(1, 0x0d):    // PIN code request reply
    case op(1, 0x0e): {  // PIN code request negative reply
        const bool have = opcode == op(1, 0x0d);
        if (!need(have ? 23 : 6, false)) return true;
        const air::Addr a = addr_of(p);
        Link* l = link_to(a);
        cmd_reply_addr(opcode, l ? ST_OK : ST_UNKNOWN_CONN, p);
        if (!l || !l->legacy) return true;
        // The field for the PIN is 16 bytes wide, so a larger length is cut to 16 and the copies
        // below stay within the 23 bytes checked above.
        const uint8_t len = have ? std::min<uint8_t>(p[6], 16) : 0;
        if (l->remote_pin) {  // the pager's PIN against ours
            const std::vector<uint8_t>& theirs = *l->remote_pin;
            // The peer's PIN comes with its length in front: "0000" is 4, 30, 30, 30, 30 in hex.
            // The size is tested before the comparison, so a body shorter than its claim fails and
            // is not overrun.
            const bool same = have && theirs.size() >= 1u + len && theirs[0] == len &&
                              std::equal(p.begin() + 7, p.begin() + 7 + len, theirs.begin() + 1);
            const uint8_t st = !have ? ST_PIN_OR_KEY_MISSING : same ? ST_OK : ST_AUTH_FAILURE;
            air_send({Kind::PinResult, {}, a, {st}});
            // finish_pin() needs a live link, and the send may have ended this one, hence the new
            // lookup.
            if (Link* again = link_to(a)) finish_pin(*again, st);
            return true;
        }
        if (!have) {
            finish_pin(*l, ST_PIN_OR_KEY_MISSING);
            return true;
        }
        std::vector<uint8_t> b{len};
        b.insert(b.end(), p.begin() + 7, p.begin() + 7 + len);
        air_send({Kind::Pin, {}, a, b});
        return true;
    }
    case op(1, 0x11): {  // authentication requested
        if (!need(2, true)) return true;
        Link* l = link_by_handle(handle_at(0));
        if (!l || l->type != 1) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        // Authentication starts by asking the host for a stored key. The flag carries the request
        // through key check or pairing, until the authentication complete event clears it.
        l->authenticating = true;
        event_addr(EV_LINK_KEY_REQ, l->peer);
        return true;
    }
    case op(1, 0x13): {  // set connection encryption
        if (!need(3, true)) return true;
        Link* l = link_by_handle(handle_at(0));
        if (!l || l->type != 1) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        // No event yet: the host hears of the change when the peer's EncryptResult comes back.
        air_send({Kind::Encrypt, {}, l->peer, {p[2]}});
        return true;
    }
    case op(1, 0x15): {  // change connection link key
        if (!need(2, true)) return true;
        Link* l = link_by_handle(handle_at(0));
        status(opcode, l ? ST_OK : ST_UNKNOWN_CONN);
        if (l) event(EV_CHANGE_KEY_COMPLETE, {ST_OK, lo(l->handle), hi(l->handle)});
        return true;
    }
    case op(1, 0x19): {  // remote name request
        if (!need(10, true)) return true;
        const air::Addr a = addr_of(p);
        status(opcode, ST_OK);
        // A name request needs no link. Like a page it is listed before the send, so that the
        // reply finds it.
        pending_.push_back({Pending::What::Name, a, 1, false, false, after_ms(kPageTimeoutMs)});
        air_send({Kind::NameRequest, {}, a, {}});
        settle();
        return true;
    }
    case op(1, 0x1a):  // remote name request cancel
        if (!need(6, false)) return true;
        cmd_reply_addr(opcode, ST_OK, p);
        return true;
    case op(1, 0x1b):    // read remote supported features
    case op(1, 0x1c): {  // read remote extended features
        const bool ext = opcode == op(1, 0x1c);
        if (!need(ext ? 3 : 2, true)) return true;
        Link* l = link_by_handle(handle_at(0));
        if (!l || l->type != 1) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        // One reply from the peer serves both commands, so the link notes which event is owed. A
        // page number of -1 means that no extended page is wanted.
        if (ext) l->want_ext_page = p[2];
        else l->want_features = true;
        air_send({Kind::FeaturesRequest, {}, l->peer, {}});
        return true;
    }
    case op(1, 0x1d): {  // read remote version
        if (!need(2, true)) return true;
        const uint16_t h = handle_at(0);
        status(opcode, link_by_handle(h) ? ST_OK : ST_UNKNOWN_CONN);
        // Answered from constants without asking the peer, so the host sees the same version
        // whoever is at the other end.
        if (link_by_handle(h)) event(EV_REMOTE_VERSION, {ST_OK, lo(h), hi(h), 4, 0x3f, 0x00, 0x01, 0x00});
        return true;
    }
    case op(1, 0x1f): {  // read clock offset
        if (!need(2, true)) return true;
        const uint16_t h = handle_at(0);
        status(opcode, link_by_handle(h) ? ST_OK : ST_UNKNOWN_CONN);
        if (link_by_handle(h)) event(EV_CLOCK_OFFSET, {ST_OK, lo(h), hi(h), 0x34, 0x12});
        return true;
    }
    case op(1, 0x2b): {  // IO capability request reply
        if (!need(9, false)) return true;
        const air::Addr a = addr_of(p);
        Link* l = link_to(a);
        cmd_reply_addr(opcode, l && l->pairing ? ST_OK : ST_UNKNOWN_CONN, p);
        if (!l || !l->pairing) return true;
        // Stored before the send, because the peer's answer may be handled inside it and
        // confirm_phase() then needs both capabilities.
        l->local_io = p[6];
        air_send({Kind::IoCapability, {}, a, {p[6], p[7], p[8]}});
        // A responder already has the peer's capability and can go on now. The initiator goes on
        // when the peer's IoCapability arrives.
        if (Link* again = link_to(a); again && again->responder) confirm_phase(*again);
        return true;
    }
    case op(1, 0x34): {  // IO capability request negative reply
        if (!need(7, false)) return true;
        const air::Addr a = addr_of(p);
        Link* l = link_to(a);
        cmd_reply_addr(opcode, l ? ST_OK : ST_UNKNOWN_CONN, p);
        if (!l || !l->pairing) return true;
        // A zero reason would look like success, so 0x18 stands in, the code for pairing not
        // allowed.
        const uint8_t reason = p[6] ? p[6] : 0x18;
        // A responder tells the peer, whose host is waiting for the result. An initiator reports
        // both failures to its own host and sends nothing.
        if (l->responder) {
            air_send({Kind::AuthResult, {}, a, {reason}});
            l->pairing = false;
        } else {
            std::vector<uint8_t> e{reason};
            e.insert(e.end(), a.begin(), a.end());
            event(EV_SIMPLE_PAIR_COMPLETE, e);
            event(EV_AUTH_COMPLETE, {reason, lo(l->handle), hi(l->handle)});
            l->pairing = l->authenticating = false;
        }
        return true;
    }
    case op(1, 0x2c):    // user confirmation request reply
    case op(1, 0x2d):    // user confirmation request negative reply
    case op(1, 0x2e):    // user passkey request reply
    case op(1, 0x2f): {  // user passkey request negative reply
        const bool passkey = opcode == op(1, 0x2e);
        if (!need(passkey ? 10 : 6, false)) return true;
        const air::Addr a = addr_of(p);
        Link* l = link_to(a);
        cmd_reply_addr(opcode, l && l->pairing ? ST_OK : ST_UNKNOWN_CONN, p);
        // Once local_ok is set a further answer is acknowledged but changes nothing, so the peer
        // gets a single Confirm per round.
        if (!l || !l->pairing || l->local_ok) return true;
        const bool ok = opcode == op(1, 0x2c) || passkey;
        l->local_ok = ok;
        // The typed passkey arrives low byte first: 123456 is 0x0001e240 and comes as 40 e2 01 00.
        // For a yes/no answer the value is derived from the addresses.
        l->local_passkey = passkey ? static_cast<uint32_t>(p[6] | p[7] << 8 | p[8] << 16 | p[9] << 24)
                                   : air::confirm_value(air_addr_, a);
        const auto v = le32(l->local_passkey);
        std::vector<uint8_t> b{static_cast<uint8_t>(ok)};
        b.insert(b.end(), v.begin(), v.end());
        air_send({Kind::Confirm, {}, a, b});
        if (Link* again = link_to(a); again && again->remote_confirm) finish_ssp(*again);
        return true;
    }
    case op(2, 0x03):    // sniff mode
    case op(2, 0x04): {  // exit sniff mode
        const bool sniff = opcode == op(2, 0x03);
        if (!need(sniff ? 10 : 2, true)) return true;
        const uint16_t h = handle_at(0);
        status(opcode, link_by_handle(h) ? ST_OK : ST_UNKNOWN_CONN);
        if (link_by_handle(h))
            event(EV_MODE_CHANGE, {ST_OK, lo(h), hi(h), static_cast<uint8_t>(sniff ? 2 : 0),
                                   static_cast<uint8_t>(sniff ? p[2] : 0), static_cast<uint8_t>(sniff ? p[3] : 0)});
        return true;
    }
    case op(2, 0x09): {  // role discovery
        if (!need(2, false)) return true;
        const uint16_t h = handle_at(0);
        const Link* l = link_by_handle(h);
        // Role 0 is master and 1 is slave. The side that opened the link is the master, so an
        // outgoing link reports 0. An unknown handle also gives 0, but with an error status.
        complete(opcode, {static_cast<uint8_t>(l ? ST_OK : ST_UNKNOWN_CONN), lo(h), hi(h), static_cast<uint8_t>(l && !l->out)});
        return true;
    }
    case op(2, 0x0b): {  // switch role
        if (!need(7, true)) return true;
        const air::Addr a = addr_of(p);
        if (!link_to(a)) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        event(EV_ROLE_CHANGE, {ST_OK, a[0], a[1], a[2], a[3], a[4], a[5], p[6]});
        // The peer receives this side's new role and reports the opposite to its own host.
        air_send({Kind::Role, {}, a, {p[6]}});
        return true;
    }
    case op(2, 0x0c):    // read link policy settings
    case op(2, 0x0d): {  // write link policy settings
        if (!need(opcode == op(2, 0x0d) ? 4 : 2, false)) return true;
        const uint16_t h = handle_at(0);
        std::vector<uint8_t> r{static_cast<uint8_t>(link_by_handle(h) ? ST_OK : ST_UNKNOWN_CONN), lo(h), hi(h)};
        // Reading gives a fixed 0x000f, the four policy bits set; a written value is acknowledged
        // but not stored here.
        if (opcode == op(2, 0x0c)) r.insert(r.end(), {0x0f, 0x00});
        complete(opcode, r);
        return true;
    }
    case op(2, 0x11): {  // sniff subrating
        if (!need(2, false)) return true;
        const uint16_t h = handle_at(0);
        complete(opcode, {static_cast<uint8_t>(link_by_handle(h) ? ST_OK : ST_UNKNOWN_CONN), lo(h), hi(h)});
        return true;
    }
    default:
        return false;
    }
}

void BtController::air_receive(const air::Packet& p) {
    // LE traffic is offered first and goes no further if it is taken there.
    if (le_air_receive(p)) return;
    Link* l = p.kind == Kind::Sco ? link_to(p.from, 0) : link_to(p.from);
    switch (p.kind) {
    case Kind::Inquiry:
        // Bit 0 of scan_ makes the board answer inquiries and bit 1 makes it answer pages. With
        // bit 0 clear it stays silent.
        if (scan_ & 1) air_send({Kind::InquiryReply, {}, p.from, eir_reply()});
        return;
    case Kind::InquiryReply: {
        // A reply after the inquiry has ended is dropped. Six bytes are the fixed part that the
        // events below read.
        if (!inquiry_end_ || p.body.size() < 6) return;
        std::vector<uint8_t> e{1};
        e.insert(e.end(), p.from.begin(), p.from.end());
        e.push_back(0x01);  // page scan repetition mode R1
        // The plain result has two reserved bytes here and the others one. The signal strength
        // fills the gap later, so both short forms come to 15 bytes; the extended one adds 240 for
        // 255.
        if (inquiry_mode_ == 0) e.insert(e.end(), {0, 0});
        else e.push_back(0);
        e.insert(e.end(), p.body.begin(), p.body.begin() + 5);  // class, clock offset
        if (inquiry_mode_ == 0) {
            event(EV_INQUIRY_RESULT, e);
            return;
        }
        e.push_back(p.body[5]);  // RSSI
        if (inquiry_mode_ == 1) {
            event(EV_INQUIRY_RESULT_RSSI, e);
            return;
        }
        std::vector<uint8_t> eir(p.body.begin() + 6, p.body.end());
        eir.resize(240, 0);
        e.insert(e.end(), eir.begin(), eir.end());
        event(EV_EXT_INQUIRY_RESULT, e);
        return;
    }
    case Kind::Page: {
        const uint8_t type = p.at(0);
        // An ACL page must find no ACL link, a voice page must find one to ride on.
        const bool have = type == 1 ? l != nullptr : link_to(p.from, 1) != nullptr;
        const bool busy = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& pd) {
            return pd.what == Pending::What::Incoming && pd.peer == p.from;
        });
        // With page scan off the peer is refused with a page timeout, as if nobody had heard it.
        if (!(scan_ & 2) && type == 1) {
            air_send({Kind::PageReject, {}, p.from, {type, ST_PAGE_TIMEOUT}});
            return;
        }
        // The equality covers both wrong cases: an ACL page with a link already there, and a voice
        // page without one. A second page while the host is still deciding is refused too.
        if ((type == 1) == have || busy || type > 2) {
            air_send({Kind::PageReject, {}, p.from, {type, ST_CONN_EXISTS}});
            return;
        }
        // No link exists yet; it is made when the host accepts. Until then the request holds the
        // pager's simple pairing flag.
        pending_.push_back({Pending::What::Incoming, p.from, type, false, p.at(4) != 0, after_ms(kAcceptTimeoutMs)});
        event_addr(EV_CONN_REQUEST, p.from, {p.at(1), p.at(2), p.at(3), type});
        return;
    }
    case Kind::PageAccept:
    case Kind::PageReject: {
        const uint8_t type = p.at(0);
        // The type is compared as well, since an ACL page and a voice page to the same peer are
        // separate entries.
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pd) {
            return pd.what == Pending::What::Page && pd.peer == p.from && pd.type == type;
        });
        if (it == pending_.end()) {
            // An accept nobody waits for any more: the pager gave up.
            if (p.kind == Kind::PageAccept) air_send({Kind::Detach, {}, p.from, {type, ST_LOCAL_HOST_TERM}});
            return;
        }
        const Pending pd = *it;
        pending_.erase(it);
        // A reject that carries reason 0 is turned into a page timeout, as 0 would otherwise open
        // a link.
        const uint8_t st = p.kind == Kind::PageAccept ? ST_OK : (p.at(1) ? p.at(1) : ST_PAGE_TIMEOUT);
        Link* nl = nullptr;
        if (st == ST_OK) {
            // Marked as outgoing, which is what role discovery later reads as master.
            nl = &add_link(p.from, type, true);
            if (type == 1) nl->remote_ssp = p.at(1) != 0;
        }
        if (pd.sync) {
            std::vector<uint8_t> e{st, lo(nl ? nl->handle : 0), hi(nl ? nl->handle : 0)};
            e.insert(e.end(), p.from.begin(), p.from.end());
            e.insert(e.end(), {type, 6, 4, 60, 0, 60, 0, 0x02});
            event(EV_SYNC_CONN_COMPLETE, e);
        } else {
            connection_complete(st, nl, p.from, type);
        }
        return;
    }
    case Kind::Detach:
        // Losing the ACL link takes the voice links along in drop_link(). The other branch ends a
        // single voice link and leaves the ACL link up.
        if (p.at(0) == 1) {
            if (l) drop_link(l->handle, p.at(1));
        } else if (Link* v = link_to(p.from, 0)) {
            drop_link(v->handle, p.at(1));
        }
        return;
    case Kind::NameRequest: {
        // A name is given if the board can be paged or is already linked to the asker; otherwise
        // the request runs into the asker's timeout.
        if (!(scan_ & 2) && !l) return;
        std::vector<uint8_t> name(248, 0);
        std::memcpy(name.data(), name_.data(), std::min<size_t>(name_.size(), 248));
        air_send({Kind::NameReply, {}, p.from, name});
        return;
    }
    case Kind::NameReply: {
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pd) {
            return pd.what == Pending::What::Name && pd.peer == p.from;
        });
        // The request may have expired or been answered already; its host has had its event, so a
        // late name is dropped.
        if (it == pending_.end()) return;
        pending_.erase(it);
        std::vector<uint8_t> e{ST_OK};
        e.insert(e.end(), p.from.begin(), p.from.end());
        std::vector<uint8_t> name(p.body.begin(), p.body.begin() + static_cast<ptrdiff_t>(std::min<size_t>(p.body.size(), 248)));
        name.resize(248, 0);
        e.insert(e.end(), name.begin(), name.end());
        event(EV_REMOTE_NAME, e);
        return;
    }
    case Kind::FeaturesRequest: {
        // Pages 0 and 1 of eight bytes each travel together, so the asker can serve either kind of
        // feature command from one reply.
        const auto f0 = features(0), f1 = features(1);
        std::vector<uint8_t> b(f0.begin(), f0.end());
        b.insert(b.end(), f1.begin(), f1.end());
        air_send({Kind::FeaturesReply, {}, p.from, b});
        return;
    }
    case Kind::FeaturesReply: {
        if (!l) return;
        std::vector<uint8_t> f = p.body;
        // Pads a short reply with zeros, so the reads up to byte 15 below stay inside the vector.
        f.resize(16, 0);
        // Bit 0 of byte 8, the start of page 1, is the host's support for simple pairing. It
        // replaces what was learned when the link was made.
        l->remote_ssp = f[8] & 1;
        if (l->want_features) {
            l->want_features = false;
            std::vector<uint8_t> e{ST_OK, lo(l->handle), hi(l->handle)};
            e.insert(e.end(), f.begin(), f.begin() + 8);
            event(EV_REMOTE_FEATURES, e);
        }
        if (l->want_ext_page >= 0) {
            const uint8_t page = static_cast<uint8_t>(l->want_ext_page);
            l->want_ext_page = -1;
            std::vector<uint8_t> e{ST_OK, lo(l->handle), hi(l->handle), page, 1};
            // Page 0 is bytes 0 to 7 and page 1 bytes 8 to 15; a higher page reads as zeros. The
            // byte before the data gives 1 as the highest page.
            if (page <= 1) e.insert(e.end(), f.begin() + page * 8, f.begin() + page * 8 + 8);
            else e.insert(e.end(), 8, 0);
            event(EV_REMOTE_EXT_FEATURES, e);
        }
        return;
    }
    case Kind::AuthKey:
        if (!l || p.body.size() < 16) return;
        // Held until the host supplies its own key for this peer. The link key reply command then
        // compares the two and sends the verdict.
        l->remote_key.emplace();
        std::copy_n(p.body.begin(), 16, l->remote_key->begin());
        event_addr(EV_LINK_KEY_REQ, p.from);
        return;
    case Kind::AuthResult: {
        if (!l || !l->authenticating) return;
        const uint8_t st = p.at(0);
        // A result during simple pairing means the peer broke it off, so the host is told that
        // pairing ended before it hears the same of authentication.
        if (l->pairing && !l->legacy) {
            std::vector<uint8_t> e{st};
            e.insert(e.end(), p.from.begin(), p.from.end());
            event(EV_SIMPLE_PAIR_COMPLETE, e);
        }
        event(EV_AUTH_COMPLETE, {st, lo(l->handle), hi(l->handle)});
        l->authenticating = l->pairing = false;
        return;
    }
    case Kind::IoCapability:
        if (!l) return;
        l->remote_io = p.at(0);
        event_addr(EV_IO_CAPA_REPLY, p.from, {p.at(0), p.at(1), p.at(2)});
        // As initiator this is the peer's answer and both capabilities are known. Otherwise the
        // peer has begun pairing: this side becomes the responder, clears old answers and asks its
        // host.
        if (l->pairing && !l->responder) {
            confirm_phase(*l);
        } else {
            l->pairing = true;
            l->responder = true;
            l->legacy = false;
            l->local_ok.reset();
            l->remote_confirm.reset();
            event_addr(EV_IO_CAPA_REQUEST, p.from);
        }
        return;
    case Kind::Confirm:
        if (!l || !l->pairing) return;
        // Kept even if the local host has not answered yet; finish_ssp() then returns and the
        // command with the host's answer calls it again.
        l->remote_confirm = std::pair<bool, uint32_t>{p.at(0) != 0, static_cast<uint32_t>(p.at(1) | p.at(2) << 8 |
                                                                                          p.at(3) << 16 | p.at(4) << 24)};
        finish_ssp(*l);
        return;
    case Kind::Pin:
        if (!l) return;
        // The peer's PIN makes this side the responder. It is not judged yet: the host enters its
        // own first, and the PIN reply command compares them.
        l->pairing = l->legacy = l->responder = true;
        l->remote_pin = p.body;
        event_addr(EV_PIN_CODE_REQ, p.from);
        return;
    case Kind::PinResult:
        // The verdict counts only for the side that sent its PIN; the responder finished when it
        // gave the verdict.
        if (l && l->legacy && !l->responder) finish_pin(*l, p.at(0));
        return;
    case Kind::Encrypt:
        if (!l) return;
        // Each host gets its own event: this one now, the requesting one when the result sent back
        // reaches it.
        event(EV_ENCRYPT_CHANGE, {ST_OK, lo(l->handle), hi(l->handle), p.at(0)});
        air_send({Kind::EncryptResult, {}, p.from, {ST_OK, p.at(0)}});
        return;
    case Kind::EncryptResult:
        if (l) event(EV_ENCRYPT_CHANGE, {p.at(0), lo(l->handle), hi(l->handle), p.at(1)});
        return;
    case Kind::Acl:
        // The first body byte is the boundary flag and the rest is data. Loss is drawn here for
        // arriving packets, as air_send() does for departing ones, so each direction suffers it.
        if (l && !p.body.empty() && !lose_acl()) acl_to_host(l->handle, p.body[0], {p.body.data() + 1, p.body.size() - 1});
        return;
    case Kind::Role:
        // The packet carries the sender's new role and this side takes the other: 0 from a new
        // master makes this side 1, the slave.
        if (l) event(EV_ROLE_CHANGE, {ST_OK, p.from[0], p.from[1], p.from[2], p.from[3], p.from[4], p.from[5],
                                      static_cast<uint8_t>(p.at(0) ? 0 : 1)});
        return;
    case Kind::Sco:
        if (l && !p.body.empty() && p.body.size() <= 255) {
            // Voice data is queued as a plain run of bytes with a three-byte header before each
            // packet. Its length field is one byte, hence the limit of 255.
            sco_in_.insert(sco_in_.end(), {lo(l->handle), hi(l->handle), static_cast<uint8_t>(p.body.size())});
            sco_in_.insert(sco_in_.end(), p.body.begin(), p.body.end());
        }
        return;
    default:
        return;
    }
}

}  // namespace qsim::usb
