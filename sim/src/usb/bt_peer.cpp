// The emulated peer's side of the air: see bt_peer.h.
#include "bt_peer.h"

#include "bluetooth.h"
#include "device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qsim::usb {

namespace {

using air::Kind;

std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        const size_t c = s.find(',', at);
        out.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
    }
    return out;
}

uint64_t number(const std::string& key, const std::string& v, uint64_t max) {
    size_t used = 0;
    uint64_t n = 0;
    try {
        n = std::stoull(v, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != v.size() || v.empty() || n > max)
        throw std::invalid_argument("--bt-peer: " + key + "=" + v + " is not a number up to " + std::to_string(max));
    return n;
}

// L2CAP signalling codes and results the echo service uses.
constexpr uint8_t SIG_REJECT = 0x01, SIG_CONN_REQ = 0x02, SIG_CONN_RSP = 0x03, SIG_CONF_REQ = 0x04,
                  SIG_CONF_RSP = 0x05, SIG_DISC_REQ = 0x06, SIG_DISC_RSP = 0x07, SIG_ECHO_REQ = 0x08,
                  SIG_ECHO_RSP = 0x09, SIG_INFO_REQ = 0x0a, SIG_INFO_RSP = 0x0b;
constexpr uint16_t CID_SIGNALLING = 0x0001;
constexpr uint16_t RESULT_PSM_NOT_SUPPORTED = 0x0002;

uint16_t get16(std::span<const uint8_t> b, size_t at) {
    return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

std::vector<uint8_t> sig(uint8_t code, uint8_t ident, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> v{code, ident};
    put16(v, static_cast<uint16_t>(data.size()));
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

}  // namespace

BtPeerConfig BtPeerConfig::parse(const std::string& desc) {
    BtPeerConfig c;
    bool have_addr = false;
    for (const std::string& part : split_commas(desc)) {
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        const std::string k = part.substr(0, eq);
        const std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
        if (k == "addr") {
            BtController::Addr a{};
            if (!BtController::parse_addr(v, a))
                throw std::invalid_argument("--bt-peer: addr is a BD_ADDR such as 00:1A:3F:00:00:02");
            std::reverse_copy(a.begin(), a.end(), c.addr.begin());
            have_addr = true;
        } else if (k == "name") {
            if (v.size() > 248) throw std::invalid_argument("--bt-peer: a name holds at most 248 bytes");
            c.name = v;
        } else if (k == "class") {
            c.dev_class = static_cast<uint32_t>(number(k, v, 0xffffff));
        } else if (k == "io") {
            static constexpr const char* kIo[] = {"display", "yesno", "keyboard", "none"};
            const auto* it = std::find_if(std::begin(kIo), std::end(kIo), [&](const char* n) { return v == n; });
            if (it == std::end(kIo)) throw std::invalid_argument("--bt-peer: io is display, yesno, keyboard or none");
            c.io = static_cast<uint8_t>(it - std::begin(kIo));
        } else if (k == "pin") {
            if (v.empty() || v.size() > 16) throw std::invalid_argument("--bt-peer: a PIN holds 1 to 16 characters");
            c.pin = v;
        } else if (k == "confirm") {
            if (v != "yes" && v != "no") throw std::invalid_argument("--bt-peer: confirm is yes or no");
            c.confirm = v == "yes";
        } else if (k == "hidden" && eq == std::string::npos) {
            c.discoverable = false;
        } else if (k == "unconnectable" && eq == std::string::npos) {
            c.connectable = false;
        } else if (k == "psm") {
            c.psm = static_cast<uint16_t>(number(k, v, 0xffff));
            if (!(c.psm & 1)) throw std::invalid_argument("--bt-peer: a PSM is odd");
        } else if (k == "page-after") {
            c.page_after_ms = static_cast<int64_t>(number(k, v, 3'600'000));
        } else if (k == "le" && eq == std::string::npos) {
            c.le = true;
        } else if (k == "le-pairing") {
            if (v != "yes" && v != "no") throw std::invalid_argument("--bt-peer: le-pairing is yes or no");
            c.le_pairing = v == "yes";
        } else if (k == "passkey") {
            c.passkey = static_cast<uint32_t>(number(k, v, 999999));
        } else {
            throw std::invalid_argument("--bt-peer: unknown setting \"" + k + "\"");
        }
    }
    if (!have_addr) throw std::invalid_argument("--bt-peer needs addr=BD_ADDR");
    return c;
}

std::vector<uint8_t> BtPeer::features(int page) const {
    // Page 0: three- and five-slot packets, encryption, role switch, sniff,
    // RSSI and extended inquiry results, eSCO, simple pairing when it has
    // no fixed PIN.  Page 1: the host's simple pairing support.
    std::vector<uint8_t> f{0xff, 0xfe, 0x0d, 0xfe, 0x98, 0x19, 0x01, 0x83};
    const bool ssp = cfg_.pin.empty();
    if (page == 0) {
        if (ssp) f[6] |= 0x08;
        return f;
    }
    return {static_cast<uint8_t>(ssp ? 1 : 0), 0, 0, 0, 0, 0, 0, 0};
}

air::Packet BtPeer::reply(const air::Packet& to, Kind kind, std::vector<uint8_t> body) const {
    return {kind, cfg_.addr, to.from, std::move(body)};
}

air::Packet BtPeer::page(const air::Addr& board, bool voice) const {
    return {Kind::Page, cfg_.addr, board,
            {static_cast<uint8_t>(voice ? 0x02 : 0x01), static_cast<uint8_t>(cfg_.dev_class), static_cast<uint8_t>(cfg_.dev_class >> 8),
             static_cast<uint8_t>(cfg_.dev_class >> 16), static_cast<uint8_t>(cfg_.pin.empty())}};
}

void BtPeer::send_l2cap(const air::Packet& to, uint16_t cid, std::span<const uint8_t> payload,
                        std::vector<air::Packet>& out) const {
    std::vector<uint8_t> body{0x02};  // the first (and only) fragment
    put16(body, static_cast<uint16_t>(payload.size()));
    put16(body, cid);
    body.insert(body.end(), payload.begin(), payload.end());
    out.push_back(reply(to, Kind::Acl, std::move(body)));
}

void BtPeer::receive(const air::Packet& p, std::vector<air::Packet>& out) {
    if (le_) {
        le_->receive(p, out);
        return;
    }
    switch (p.kind) {
    case Kind::Inquiry: {
        if (!cfg_.discoverable) return;
        std::vector<uint8_t> b{static_cast<uint8_t>(cfg_.dev_class), static_cast<uint8_t>(cfg_.dev_class >> 8),
                               static_cast<uint8_t>(cfg_.dev_class >> 16), 0x34, 0x12,
                               static_cast<uint8_t>(-40)};
        // Extended inquiry response: the complete name, then the echo
        // service's PSM as a 16-bit service class.
        std::vector<uint8_t> eir;
        const size_t n = std::min<size_t>(cfg_.name.size(), 200);
        eir.push_back(static_cast<uint8_t>(n + 1));
        eir.push_back(0x09);
        eir.insert(eir.end(), cfg_.name.begin(), cfg_.name.begin() + static_cast<ptrdiff_t>(n));
        eir.insert(eir.end(), {3, 0x03, 0x01, 0x11});  // serial port
        eir.resize(240, 0);
        b.insert(b.end(), eir.begin(), eir.end());
        out.push_back(reply(p, Kind::InquiryReply, std::move(b)));
        return;
    }
    case Kind::Page: {
        const uint8_t type = p.at(0);
        if (!cfg_.connectable || (type != 0x01 && !links_.count(p.from))) {
            out.push_back(reply(p, Kind::PageReject, {type, 0x0d}));  // limited resources
            return;
        }
        if (type == 0x01) links_[p.from] = Link{};
        out.push_back(reply(p, Kind::PageAccept, {type, static_cast<uint8_t>(cfg_.pin.empty())}));
        return;
    }
    case Kind::PageAccept:
        if (p.at(0) == 0x01) links_[p.from] = Link{};
        return;
    case Kind::Detach:
        if (p.at(0) == 0x01) links_.erase(p.from);
        return;
    case Kind::NameRequest: {
        std::vector<uint8_t> name(248, 0);
        std::memcpy(name.data(), cfg_.name.data(), std::min<size_t>(cfg_.name.size(), 248));
        out.push_back(reply(p, Kind::NameReply, std::move(name)));
        return;
    }
    case Kind::FeaturesRequest: {
        std::vector<uint8_t> b = features(0);
        const auto f1 = features(1);
        b.insert(b.end(), f1.begin(), f1.end());
        out.push_back(reply(p, Kind::FeaturesReply, std::move(b)));
        return;
    }
    case Kind::AuthKey: {
        const auto it = keys_.find(p.from);
        uint8_t st = 0x06;  // PIN or key missing
        if (it != keys_.end())
            st = p.body.size() >= 16 && std::equal(it->second.begin(), it->second.end(), p.body.begin()) ? 0 : 0x05;
        out.push_back(reply(p, Kind::AuthResult, {st}));
        return;
    }
    case Kind::IoCapability: {
        if (!cfg_.pin.empty()) return;  // no simple pairing here
        auto it = links_.find(p.from);
        if (it == links_.end()) return;
        it->second.remote_io = p.at(0);
        out.push_back(reply(p, Kind::IoCapability, {cfg_.io, 0, static_cast<uint8_t>(cfg_.io == 3 ? 0x04 : 0x05)}));
        return;
    }
    case Kind::Confirm: {
        auto it = links_.find(p.from);
        if (it == links_.end()) return;
        const air::Method m = air::pairing_method(it->second.remote_io, cfg_.io);
        const uint32_t value = air::confirm_value(p.from, cfg_.addr);
        // Shown here when the board types it, typed here (right, if this
        // peer agrees at all) when the board shows it.
        const bool mine = m == air::Method::InitiatorEnters || cfg_.confirm;
        const uint32_t passkey = static_cast<uint32_t>(p.at(1) | p.at(2) << 8 | p.at(3) << 16 | p.at(4) << 24);
        const bool passkey_mode = m == air::Method::InitiatorEnters || m == air::Method::ResponderEnters;
        if (mine && p.at(0) && (!passkey_mode || passkey == value))
            keys_[p.from] = air::link_key(p.from, cfg_.addr, air::key_type_for(m));
        out.push_back(reply(p, Kind::Confirm,
                            {static_cast<uint8_t>(mine), static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}));
        return;
    }
    case Kind::Pin: {
        const size_t len = std::min<size_t>(p.at(0), 16);
        const bool ok = !cfg_.pin.empty() && p.body.size() >= 1 + len && len == cfg_.pin.size() &&
                        std::equal(cfg_.pin.begin(), cfg_.pin.end(), p.body.begin() + 1);
        if (ok) keys_[p.from] = air::link_key(p.from, cfg_.addr, 0x00);
        out.push_back(reply(p, Kind::PinResult, {static_cast<uint8_t>(ok ? 0 : 0x05)}));
        return;
    }
    case Kind::Encrypt:
        out.push_back(reply(p, Kind::EncryptResult, {0, p.at(0)}));
        return;
    case Kind::Acl: {
        auto it = links_.find(p.from);
        if (it != links_.end()) l2cap_frame(it->second, p, out);
        return;
    }
    case Kind::Sco:
        if (links_.count(p.from)) {
            ++echoed_;
            out.push_back(reply(p, Kind::Sco, p.body));
        }
        return;
    default:
        return;
    }
}

void BtPeer::l2cap_frame(Link& l, const air::Packet& p, std::vector<air::Packet>& out) {
    if (p.body.empty()) return;
    const uint8_t pb = p.body[0] & 3;
    if (pb != 0x01) l.rx.clear();          // a start ends whatever was half done
    else if (l.rx.empty()) return;         // a continuation of nothing
    l.rx.insert(l.rx.end(), p.body.begin() + 1, p.body.end());
    if (l.rx.size() < 4) return;
    const size_t len = get16(l.rx, 0);
    if (l.rx.size() < 4 + len) return;
    std::vector<uint8_t> frame(l.rx.begin(), l.rx.begin() + static_cast<ptrdiff_t>(4 + len));
    l.rx.clear();
    const uint16_t cid = get16(frame, 2);
    const std::span<const uint8_t> payload{frame.data() + 4, len};
    if (cid == CID_SIGNALLING) {
        signalling(l, p, payload, out);
        return;
    }
    const auto ch = l.channels.find(cid);
    if (ch == l.channels.end()) return;
    ++echoed_;
    send_l2cap(p, ch->second.remote_cid, payload, out);
}

void BtPeer::signalling(Link& l, const air::Packet& p, std::span<const uint8_t> cmds, std::vector<air::Packet>& out) {
    std::vector<uint8_t> rsp;
    while (cmds.size() >= 4) {
        const uint8_t code = cmds[0], ident = cmds[1];
        const size_t len = get16(cmds, 2);
        if (len > cmds.size() - 4) {
            const auto r = sig(SIG_REJECT, ident, {0x00, 0x00});
            rsp.insert(rsp.end(), r.begin(), r.end());
            break;
        }
        const std::span<const uint8_t> d = cmds.subspan(4, len);
        std::vector<uint8_t> r;
        switch (code) {
        case SIG_CONN_REQ: {
            const uint16_t psm = get16(d, 0), scid = get16(d, 2);
            std::vector<uint8_t> b;
            if (psm == cfg_.psm && scid >= 0x0040) {
                const uint16_t dcid = l.next_cid++;
                l.channels[dcid] = Channel{scid};
                put16(b, dcid);
                put16(b, scid);
                put16(b, 0);
                put16(b, 0);
                r = sig(SIG_CONN_RSP, ident, b);
                // The service's own configuration request: no options.
                std::vector<uint8_t> c;
                put16(c, scid);
                put16(c, 0);
                const auto creq = sig(SIG_CONF_REQ, l.next_ident++, c);
                r.insert(r.end(), creq.begin(), creq.end());
            } else {
                put16(b, 0);
                put16(b, scid);
                put16(b, RESULT_PSM_NOT_SUPPORTED);
                put16(b, 0);
                r = sig(SIG_CONN_RSP, ident, b);
            }
            break;
        }
        case SIG_CONF_REQ: {
            const auto ch = l.channels.find(get16(d, 0));
            std::vector<uint8_t> b;
            if (ch == l.channels.end()) {
                put16(b, 0x0002);  // invalid CID in request
                put16(b, 0);
                put16(b, get16(d, 0));
                r = sig(SIG_REJECT, ident, b);
                break;
            }
            put16(b, ch->second.remote_cid);
            put16(b, 0);
            put16(b, 0);  // success
            r = sig(SIG_CONF_RSP, ident, b);
            break;
        }
        case SIG_CONF_RSP:
        case SIG_ECHO_RSP:
        case SIG_INFO_RSP:
        case SIG_CONN_RSP:
        case SIG_DISC_RSP:
        case SIG_REJECT:
            break;
        case SIG_DISC_REQ: {
            const uint16_t dcid = get16(d, 0), scid = get16(d, 2);
            l.channels.erase(dcid);
            std::vector<uint8_t> b;
            put16(b, dcid);
            put16(b, scid);
            r = sig(SIG_DISC_RSP, ident, b);
            break;
        }
        case SIG_ECHO_REQ:
            r = sig(SIG_ECHO_RSP, ident, std::vector<uint8_t>(d.begin(), d.end()));
            break;
        case SIG_INFO_REQ: {
            const uint16_t type = get16(d, 0);
            std::vector<uint8_t> b;
            put16(b, type);
            if (type == 0x0002) {  // extended features: none beyond basic mode
                put16(b, 0);
                b.insert(b.end(), {0, 0, 0, 0});
            } else if (type == 0x0003) {  // fixed channels: signalling only
                put16(b, 0);
                b.insert(b.end(), {0x02, 0, 0, 0, 0, 0, 0, 0});
            } else {
                put16(b, 0x0001);  // not supported
            }
            r = sig(SIG_INFO_RSP, ident, b);
            break;
        }
        default:
            r = sig(SIG_REJECT, ident, {0x00, 0x00});  // command not understood
            break;
        }
        rsp.insert(rsp.end(), r.begin(), r.end());
        cmds = cmds.subspan(4 + len);
    }
    if (!rsp.empty()) send_l2cap(p, CID_SIGNALLING, rsp, out);
}

}  // namespace qsim::usb
