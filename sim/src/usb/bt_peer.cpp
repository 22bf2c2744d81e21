// The emulated peer's side of the air: see bt_peer.h.
#include "bt_peer.h"

#include "bluetooth.h"
#include "bt_peer_l2cap.h"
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

}  // namespace

using namespace peer_l2cap;

BtPeerConfig BtPeerConfig::parse(const std::string& desc) {
    BtPeerConfig c;
    bool have_addr = false, have_class = false, have_name = false;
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
            have_name = true;
        } else if (k == "class") {
            c.dev_class = static_cast<uint32_t>(number(k, v, 0xffffff));
            have_class = true;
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
        } else if (k == "ertm" && eq == std::string::npos) {
            c.ertm = true;
        } else if (k == "hid-keyboard" && eq == std::string::npos) {
            c.hid_keyboard = true;
        } else if (k == "fuzz") {
            c.fuzz_seed = number(k, v, UINT64_MAX);
        } else if (k == "fuzz-count") {
            c.fuzz_count = number(k, v, 1'000'000'000);
        } else {
            throw std::invalid_argument("--bt-peer: unknown setting \"" + k + "\"");
        }
    }
    if (!have_addr) throw std::invalid_argument("--bt-peer needs addr=BD_ADDR");
    if (c.hid_keyboard) {
        if (!have_class) c.dev_class = 0x002540;  // peripheral: keyboard
        if (!have_name) c.name = "qsim keyboard";
    }
    return c;
}

BtPeer::BtPeer(BtPeerConfig cfg) : cfg_(std::move(cfg)) {
    if (cfg_.fuzz_seed) {
        fuzz_rng_.seed(*cfg_.fuzz_seed);
        fuzz_left_ = cfg_.fuzz_count;
    }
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
    send_l2cap_to(to.from, cid, payload, out);
}

void BtPeer::send_l2cap_to(const air::Addr& board, uint16_t cid, std::span<const uint8_t> payload,
                           std::vector<air::Packet>& out) const {
    out.push_back({Kind::Acl, cfg_.addr, board, acl_frame(cid, payload)});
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
        if (cfg_.hid_keyboard) eir.insert(eir.end(), {3, 0x03, 0x24, 0x11});  // human interface device
        else eir.insert(eir.end(), {3, 0x03, 0x01, 0x11});                 // serial port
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
        // peer agrees at all) when the board shows it or, with keyboards
        // only, types its own.
        const bool mine = m == air::Method::InitiatorEnters || cfg_.confirm;
        const uint32_t passkey = static_cast<uint32_t>(p.at(1) | p.at(2) << 8 | p.at(3) << 16 | p.at(4) << 24);
        const bool passkey_mode = air::passkey_entry(m);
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
        if (it == links_.end()) return;
        l2cap_frame(it->second, p, out);
        if (fuzz_left_) fuzz(it->second, p.from, out);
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
    if (hid_channel(ch->second)) {
        hid_frame(l, ch->second, p.from, payload, out);
        return;
    }
    if (ch->second.mode != MODE_BASIC) {
        numbered_frame(ch->second, p.from, payload, out);
        return;
    }
    ++echoed_;
    send_l2cap(p, ch->second.remote_cid, payload, out);
}

// The service's own configuration request: none of its options for a
// basic channel; for a numbered one the board's mode, a PDU size within
// the board's, no FCS, and a receive MTU that takes whole echoed SDUs.
std::vector<uint8_t> BtPeer::own_conf_req(const Channel& ch) const {
    std::vector<uint8_t> c;
    put16(c, ch.remote_cid);
    put16(c, 0);
    if (ch.mode != MODE_BASIC) {
        c.insert(c.end(), {CONF_MTU, 2});
        put16(c, 4000);
        c.insert(c.end(), {CONF_RFC, 9, ch.mode, ch.mode == MODE_ERTM ? uint8_t{63} : uint8_t{0},
                           ch.mode == MODE_ERTM ? uint8_t{3} : uint8_t{0}});
        put16(c, ch.mode == MODE_ERTM ? 2000 : 0);
        put16(c, ch.mode == MODE_ERTM ? 12000 : 0);
        put16(c, ch.mps);
        c.insert(c.end(), {CONF_FCS, 1, 0});
    }
    return c;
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
            const bool served = psm == cfg_.psm || (cfg_.hid_keyboard && (psm == PSM_HID_CONTROL || psm == PSM_HID_INTERRUPT));
            if (served && scid >= 0x0040) {
                const uint16_t dcid = l.next_cid++;
                Channel& ch = l.channels[dcid];
                ch.remote_cid = scid;
                ch.psm = psm;
                if (hid_channel(ch) && psm == PSM_HID_CONTROL) l.hid = {};  // a new HID connection starts in report protocol
                put16(b, dcid);
                put16(b, scid);
                put16(b, 0);
                put16(b, 0);
                r = sig(SIG_CONN_RSP, ident, b);
                // A service that may run a numbered mode asks for its own
                // configuration once it knows the board's mode.
                if (!cfg_.ertm || hid_channel(ch)) {
                    ch.conf_sent = true;
                    const auto creq = sig(SIG_CONF_REQ, l.next_ident++, own_conf_req(ch));
                    r.insert(r.end(), creq.begin(), creq.end());
                }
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
            Channel& c = ch->second;
            put16(b, c.remote_cid);
            put16(b, 0);
            put16(b, 0);  // success
            if (cfg_.ertm && !hid_channel(c)) {
                // The board's mode, if it asks for a numbered one, with the
                // responder's timeouts.
                const std::optional<Rfc> rfc = find_rfc(d.size() > 4 ? d.subspan(4) : std::span<const uint8_t>{});
                if (rfc && (rfc->mode == MODE_ERTM || rfc->mode == MODE_STREAMING) && !c.conf_sent) {
                    c.mode = rfc->mode;
                    c.mps = std::min<uint16_t>(rfc->mps ? rfc->mps : 1000, 1000);
                    b.insert(b.end(), {CONF_RFC, 9, rfc->mode, rfc->txwin, rfc->max_tx});
                    put16(b, c.mode == MODE_ERTM ? 2000 : 0);
                    put16(b, c.mode == MODE_ERTM ? 12000 : 0);
                    put16(b, rfc->mps);
                }
            }
            r = sig(SIG_CONF_RSP, ident, b);
            if (!c.conf_sent) {
                c.conf_sent = true;
                const auto creq = sig(SIG_CONF_REQ, l.next_ident++, own_conf_req(c));
                r.insert(r.end(), creq.begin(), creq.end());
            }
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
            if (type == 0x0002) {  // extended features: none beyond basic mode, or the numbered modes
                put16(b, 0);
                b.insert(b.end(), {static_cast<uint8_t>(cfg_.ertm ? FEAT_ERTM | FEAT_STREAMING | FEAT_FCS : 0), 0, 0, 0});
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
