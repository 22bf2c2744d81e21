// The emulated LE device: see bt_le.h.
#include "bt_le.h"

#include "bt_peer.h"
#include "bt_peer_l2cap.h"
#include "device.h"

#include <algorithm>

namespace qsim::usb {

namespace {

using air::Kind;
using peer_l2cap::get16;

// Security Manager codes and the failure reasons this responder gives.
constexpr uint8_t SMP_PAIRING_REQ = 0x01, SMP_PAIRING_RSP = 0x02, SMP_CONFIRM = 0x03, SMP_RANDOM = 0x04,
                  SMP_FAILED = 0x05, SMP_ENCRYPT_INFO = 0x06, SMP_MASTER_IDENT = 0x07;
constexpr uint8_t REASON_CONFIRM = 0x04, REASON_NOT_SUPPORTED = 0x05, REASON_KEY_SIZE = 0x06,
                  REASON_CMD_NOT_SUPPORTED = 0x07, REASON_UNSPECIFIED = 0x08;
constexpr uint8_t AUTH_BONDING = 0x01, AUTH_MITM = 0x04, DIST_ENC_KEY = 0x01;
constexpr uint8_t ST_KEY_MISSING = 0x06, ST_MIC_FAILURE = 0x3d;
// LE signalling: the connection parameter update, and what this device
// asks for: 30 to 50 ms, no latency, a 5 s supervision timeout.
constexpr uint8_t SIG_PARAM_UPDATE_REQ = 0x12, SIG_PARAM_UPDATE_RSP = 0x13;
// Intervals count in steps of 1.25 ms and the timeout in steps of 10 ms: 0x0018 is 24 steps or 30
// ms, 0x0028 is 40 steps or 50 ms, 0x01f4 is 500 steps or 5 s.
constexpr uint16_t kWantedParams[4] = {0x0018, 0x0028, 0x0000, 0x01f4};

// A range that does not fit yields a block of zeros instead of a read past the end, so callers
// test the length first: 17 bytes for a PDU with its code, 26 for an encryption request.
le::Block block_at(std::span<const uint8_t> b, size_t at) {
    le::Block v{};
    if (b.size() >= at + 16) std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 16, v.begin());
    return v;
}

}  // namespace

BtLePeer::BtLePeer(const BtPeerConfig& cfg)
    : addr_(cfg.addr), name_(cfg.name), io_(cfg.io), pairable_(cfg.le_pairing), passkey_(cfg.passkey),
      connectable_(cfg.connectable) {
    // Random values are drawn from the address, so that runs repeat.
    rng_ = 0x9e3779b97f4a7c15ull;
    for (uint8_t b : addr_) rng_ = (rng_ ^ b) * 0x100000001b3ull;
}

// One xorshift step per byte. The state runs on between calls, so the order in which blocks are
// drawn decides their values, and an added draw shifts the later ones.
le::Block BtLePeer::random_block() {
    le::Block b{};
    for (auto& x : b) {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        x = static_cast<uint8_t>(rng_ >> 24);
    }
    return b;
}

air::Packet BtLePeer::reply(const air::Packet& to, Kind kind, std::vector<uint8_t> body) const {
    return {kind, addr_, to.from, std::move(body)};
}

void BtLePeer::send_l2cap(const air::Packet& to, uint16_t cid, std::vector<uint8_t> payload,
                          std::vector<air::Packet>& out) const {
    out.push_back(reply(to, Kind::LeAcl, peer_l2cap::acl_frame(cid, payload)));
}

void BtLePeer::send_smp(const air::Packet& to, std::vector<uint8_t> pdu, std::vector<air::Packet>& out) const {
    send_l2cap(to, le::kCidSmp, std::move(pdu), out);
}

// Ends the pairing but keeps the link. With pairing cleared, a later confirm or random value is
// refused until a new pairing request arrives.
void BtLePeer::fail(Link& l, const air::Packet& to, uint8_t reason, std::vector<air::Packet>& out) const {
    send_smp(to, {SMP_FAILED, reason}, out);
    l.pairing = false;
    l.stk.reset();
}

void BtLePeer::receive(const air::Packet& p, std::vector<air::Packet>& out) {
    switch (p.kind) {
    case Kind::LeScan: {
        // Flags (LE general discoverable, no BR/EDR) and the complete name.
        std::vector<uint8_t> data{2, 0x01, 0x06};
        // Flags take three bytes and the name's length and type two, hence the five. A name
        // "Mouse" gives a length byte of 6, as the type counts too, and ten bytes of data.
        const size_t n = std::min(name_.size(), le::kAdvData - 5);
        data.push_back(static_cast<uint8_t>(n + 1));
        data.push_back(0x09);
        data.insert(data.end(), name_.begin(), name_.begin() + static_cast<ptrdiff_t>(n));
        std::vector<uint8_t> b{static_cast<uint8_t>(connectable_ ? 0x00 : 0x03), 0x00, static_cast<uint8_t>(-50),
                               static_cast<uint8_t>(data.size())};
        data.resize(le::kAdvData, 0);
        b.insert(b.end(), data.begin(), data.end());
        b.push_back(0);
        b.insert(b.end(), le::kAdvData, 0);
        out.push_back(reply(p, Kind::LeAdv, std::move(b)));
        return;
    }
    case Kind::LeConnect: {
        if (!connectable_ || links_.count(p.from)) return;
        links_[p.from] = Link{};
        links_[p.from].remote_type = p.at(0);
        out.push_back(reply(p, Kind::LeConnectAccept, {0x00}));
        return;
    }
    case Kind::Detach:
        if (p.at(0) == le::kLinkType) links_.erase(p.from);
        return;
    case Kind::LeEncrypt: {
        auto it = links_.find(p.from);
        if (it != links_.end()) encrypt(it->second, p, out);
        return;
    }
    case Kind::LeAcl: {
        auto it = links_.find(p.from);
        if (it == links_.end() || p.body.empty()) return;
        Link& l = it->second;
        // The low two bits are the packet boundary flag. 1 continues a frame; other values start
        // one and discard what was half received. A continuation with nothing begun is dropped,
        // since its header was never seen.
        if ((p.body[0] & 3) != 0x01) l.rx.clear();
        else if (l.rx.empty()) return;
        l.rx.insert(l.rx.end(), p.body.begin() + 1, p.body.end());
        // Waits until the four header bytes and the payload length they announce are in: a 7-byte
        // pairing request needs 11 bytes, however many fragments carry them.
        if (l.rx.size() < 4 || l.rx.size() < 4u + get16(l.rx, 0)) return;
        const std::vector<uint8_t> frame(l.rx.begin(), l.rx.begin() + 4 + get16(l.rx, 0));
        l.rx.clear();
        // The Security Manager listens, and the signalling channel for the
        // answer to its parameter request; attribute frames go unanswered.
        const uint16_t cid = get16(frame, 2);
        if (cid == le::kCidSmp && frame.size() > 4) smp(l, p, std::span<const uint8_t>(frame).subspan(4), out);
        if (cid == le::kCidSignalling && frame.size() >= 10 && frame[4] == SIG_PARAM_UPDATE_RSP)
            l.params_answer = get16(frame, 8);
        // Like many peripherals it asks the master for connection
        // parameters of its own choosing, once the master has spoken (and
        // so knows the link).
        if (!l.asked_params) {
            l.asked_params = true;
            std::vector<uint8_t> params;
            for (uint16_t v : kWantedParams) put16(params, v);
            send_l2cap(p, le::kCidSignalling, peer_l2cap::sig(SIG_PARAM_UPDATE_REQ, 1, params), out);
        }
        return;
    }
    default:
        return;
    }
}

// The responder's side of legacy pairing: request, confirm and random are each answered in kind,
// and the board then encrypts with the short-term key, which encrypt() picks up. The caller passes
// a PDU of at least one byte.
void BtLePeer::smp(Link& l, const air::Packet& p, std::span<const uint8_t> pdu, std::vector<air::Packet>& out) {
    const uint8_t code = pdu[0];
    switch (code) {
    case SMP_PAIRING_REQ: {
        if (pdu.size() < 7) return fail(l, p, REASON_UNSPECIFIED, out);
        if (!pairable_) return fail(l, p, REASON_NOT_SUPPORTED, out);
        const uint8_t their_io = pdu[1], their_auth = pdu[3], max_key = pdu[4];
        if (std::min<uint8_t>(max_key, 16) < 7) return fail(l, p, REASON_KEY_SIZE, out);
        // A new request restarts pairing from a blank Link, so that no confirm value or key of an
        // earlier attempt lingers; what belongs to the connection itself is carried over.
        Link fresh;
        fresh.remote_type = l.remote_type;
        fresh.encrypted = l.encrypted;
        fresh.params_answer = l.params_answer;
        fresh.asked_params = l.asked_params;
        l = std::move(fresh);
        l.pairing = true;
        l.key_size = std::min<uint8_t>(max_key, 16);
        // Both PDUs are kept byte for byte, since c1 mixes them into the confirm values and a
        // changed byte would make the check fail.
        std::copy_n(pdu.begin(), 7, l.preq.begin());
        const uint8_t auth = static_cast<uint8_t>(AUTH_BONDING | (io_ != 3 ? AUTH_MITM : 0));
        l.pres = {SMP_PAIRING_RSP, io_, 0, auth, 16, 0, static_cast<uint8_t>(pdu[6] & DIST_ENC_KEY)};
        l.distribute = l.pres[6] & DIST_ENC_KEY;
        const bool mitm = (auth | their_auth) & AUTH_MITM;
        // The passkey it shows or types is its configured one; the
        // board's user must enter it, or it must match what the board shows.
        l.tk = le::method(their_io, io_, mitm, false) == le::Method::JustWorks ? le::Block{} : le::tk_of(passkey_);
        l.mine = random_block();
        send_smp(p, std::vector<uint8_t>(l.pres.begin(), l.pres.end()), out);
        return;
    }
    case SMP_CONFIRM: {
        if (!l.pairing || pdu.size() < 17) return fail(l, p, REASON_UNSPECIFIED, out);
        l.their_confirm = block_at(pdu, 1);
        l.have_confirm = true;
        // The confirm value commits to l.mine before it is revealed. l.mine, drawn with the
        // pairing response, must stay the same until SMP_RANDOM sends it.
        const le::Block c = le::c1(l.tk, l.mine, l.preq, l.pres, l.remote_type, p.from, 0, addr_);
        std::vector<uint8_t> b{SMP_CONFIRM};
        b.insert(b.end(), c.begin(), c.end());
        send_smp(p, std::move(b), out);
        return;
    }
    case SMP_RANDOM: {
        if (!l.pairing || !l.have_confirm || pdu.size() < 17) return fail(l, p, REASON_UNSPECIFIED, out);
        const le::Block theirs = block_at(pdu, 1);
        // Recomputes the board's confirm value from the random number now revealed. Another
        // temporary key, such as a mistyped passkey, gives another value, and pairing fails before
        // this side's random number goes out.
        if (le::c1(l.tk, theirs, l.preq, l.pres, l.remote_type, p.from, 0, addr_) != l.their_confirm)
            return fail(l, p, REASON_CONFIRM, out);
        std::vector<uint8_t> b{SMP_RANDOM};
        b.insert(b.end(), l.mine.begin(), l.mine.end());
        send_smp(p, std::move(b), out);
        le::Block stk = le::s1(l.tk, l.mine, theirs);
        // Shortens the key to the negotiated size: with 7, bytes 7 to 15 become zero. The board
        // must do the same, or encrypt() finds the keys different.
        std::fill(stk.begin() + l.key_size, stk.end(), 0);
        l.stk = stk;
        return;
    }
    case SMP_FAILED:
        l.pairing = false;
        l.stk.reset();
        return;
    case SMP_ENCRYPT_INFO:
    case SMP_MASTER_IDENT:
    case 0x08:
    case 0x09:
    case 0x0a:
        return;  // the board's own keys: not asked for
    default:
        // Unlike fail(), this leaves a running pairing as it was.
        send_smp(p, {SMP_FAILED, REASON_CMD_NOT_SUPPORTED}, out);
        return;
    }
}

// The body holds an 8-byte random number, a 2-byte diversifier and the 16-byte key the board means
// to use, 26 bytes in all. Whether encryption starts is decided by comparing that key with the one
// held here.
void BtLePeer::encrypt(Link& l, const air::Packet& p, std::vector<air::Packet>& out) {
    if (p.body.size() < 26) return;
    std::array<uint8_t, 8> rand{};
    std::copy_n(p.body.begin(), 8, rand.begin());
    const uint16_t ediv = get16(p.body, 8);
    const le::Block theirs = block_at(p.body, 10);
    // The short-term key of a pairing goes with a zero diversifier and
    // random number; a long-term key with the ones handed out with it.
    std::optional<le::Block> key;
    const bool with_stk = ediv == 0 && rand == std::array<uint8_t, 8>{} && l.stk;
    if (with_stk) key = l.stk;
    else if (auto k = keys_.find(p.from); k != keys_.end() && k->second.ediv == ediv && k->second.rand == rand)
        key = k->second.ltk;
    if (!key) {
        out.push_back(reply(p, Kind::LeEncryptResult, {ST_KEY_MISSING, 0}));
        return;
    }
    if (*key != theirs) {
        // The erase destroys the Link that l refers to, so nothing after it may use l. A missing
        // key, by contrast, leaves the link up.
        links_.erase(p.from);
        out.push_back(reply(p, Kind::Detach, {le::kLinkType, ST_MIC_FAILURE}));
        return;
    }
    l.encrypted = true;
    ++encryptions_;
    out.push_back(reply(p, Kind::LeEncryptResult, {0, 1}));
    if (!with_stk) return;
    l.stk.reset();
    l.pairing = false;
    if (!l.distribute) return;
    Key k;
    k.ltk = random_block();
    const le::Block r = random_block();
    k.ediv = static_cast<uint16_t>(r[0] | r[1] << 8);
    std::copy_n(r.begin() + 2, 8, k.rand.begin());
    std::fill(k.ltk.begin() + l.key_size, k.ltk.end(), 0);
    // Filed by address and not in the Link, so the key outlives a disconnect and serves the next
    // connection; a new pairing replaces it.
    keys_[p.from] = k;
    std::vector<uint8_t> info{SMP_ENCRYPT_INFO};
    info.insert(info.end(), k.ltk.begin(), k.ltk.end());
    send_smp(p, std::move(info), out);
    std::vector<uint8_t> ident{SMP_MASTER_IDENT, static_cast<uint8_t>(k.ediv), static_cast<uint8_t>(k.ediv >> 8)};
    ident.insert(ident.end(), k.rand.begin(), k.rand.end());
    send_smp(p, std::move(ident), out);
}

}  // namespace qsim::usb
