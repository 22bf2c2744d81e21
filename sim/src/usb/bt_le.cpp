// The controller's low energy side: the LE commands of HCI, advertising
// and scanning on the air, LE links and their encryption (see bt_le.h).
// Without LE support (the default) none of it answers and the feature bits
// say so.
#include "bluetooth.h"

#include <algorithm>

namespace qsim::usb {

namespace {

using air::Kind;

using hci::op, hci::lo, hci::hi;

constexpr uint8_t EV_ENCRYPT_CHANGE = 0x08, EV_LE_META = 0x3e;
constexpr uint8_t LE_CONN_COMPLETE = 0x01, LE_ADV_REPORT = 0x02, LE_CONN_UPDATE_COMPLETE = 0x03,
                  LE_REMOTE_FEATURES = 0x04, LE_LTK_REQUEST = 0x05;
constexpr uint8_t ST_OK = 0x00, ST_UNKNOWN_COMMAND = 0x01, ST_UNKNOWN_CONN = 0x02, ST_KEY_MISSING = 0x06,
                  ST_DISALLOWED = 0x0c, ST_INVALID_PARAMS = 0x12, ST_LOCAL_HOST_TERM = 0x16, ST_MIC_FAILURE = 0x3d;
// Advertising types: connectable undirected and directed, scannable,
// non-connectable; the report's type 4 is a scan response.
constexpr uint8_t ADV_IND = 0x00, ADV_DIRECT_IND = 0x01, ADV_SCAN_RSP = 0x04;
// Link-manager feature bits: LE supported (controller), simultaneous LE
// and BR/EDR; host page: LE supported (host), simultaneous.
constexpr uint8_t LMP_LE = 0x40, LMP_SIMUL_LE_BR = 0x02, HOST_LE = 0x02, HOST_SIMUL = 0x04;

air::Addr addr_of(std::span<const uint8_t> p) {
    air::Addr a{};
    std::copy_n(p.begin(), 6, a.begin());
    return a;
}

// An advertising body: type, address type, RSSI, data and scan response.
std::vector<uint8_t> adv_body(uint8_t type, const std::vector<uint8_t>& data, const std::vector<uint8_t>& rsp) {
    std::vector<uint8_t> b{type, 0x00, static_cast<uint8_t>(-45), static_cast<uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    b.resize(4 + le::kAdvData, 0);
    b.push_back(static_cast<uint8_t>(rsp.size()));
    b.insert(b.end(), rsp.begin(), rsp.end());
    b.resize(5 + 2 * le::kAdvData, 0);
    return b;
}

}  // namespace

std::array<uint8_t, 8> BtController::features(int page) const {
    std::array<uint8_t, 8> f{};
    if (page == 0) {
        std::copy(std::begin(air::kFeatures), std::end(air::kFeatures), f.begin());
        if (le_.supported) {
            f[4] |= LMP_LE;
            f[6] |= LMP_SIMUL_LE_BR;
        }
    } else if (page == 1) {
        f[0] = static_cast<uint8_t>((ssp_ ? 1 : 0) | (le_.host ? HOST_LE : 0) | (le_.simul ? HOST_SIMUL : 0));
    }
    return f;
}

void BtController::le_meta(uint8_t subevent, std::vector<uint8_t> params) {
    params.insert(params.begin(), subevent);
    event(EV_LE_META, params);
}

void BtController::le_connected(const air::Addr& peer, uint8_t peer_type, bool master) {
    Link& l = add_link(peer, le::kLinkType, master);
    std::vector<uint8_t> e{ST_OK, lo(l.handle), hi(l.handle), static_cast<uint8_t>(master ? 0 : 1), peer_type};
    e.insert(e.end(), peer.begin(), peer.end());
    e.insert(e.end(), {0x28, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00});  // 50 ms interval, latency 0, 420 ms timeout
    le_meta(LE_CONN_COMPLETE, e);
}

bool BtController::le_command(uint16_t opcode, std::span<const uint8_t> p) {
    if (!le_.supported) return false;
    auto need = [&](size_t n, bool status_event) { return have_params(opcode, p, n, status_event); };
    auto handle_at = [&](size_t at) { return handle_in(p, at); };
    auto le_link = [&](uint16_t h) {
        Link* l = link_by_handle(h);
        return l && l->type == le::kLinkType ? l : nullptr;
    };
    switch (opcode) {
    case op(3, 0x6c):  // read LE host supported
        complete(opcode, {ST_OK, le_.host, le_.simul});
        return true;
    case op(3, 0x6d):  // write LE host supported
        if (!need(2, false)) return true;
        le_.host = p[0] ? 1 : 0;
        le_.simul = p[1] ? 1 : 0;
        complete(opcode, {ST_OK});
        return true;
    case op(8, 0x01):  // LE set event mask
        if (!need(8, false)) return true;
        std::copy_n(p.begin(), 8, le_.event_mask.begin());
        complete(opcode, {ST_OK});
        return true;
    case op(8, 0x02):  // LE read buffer size: 27 bytes x 8 packets of their own
        complete(opcode, {ST_OK, 27, 0, 8});
        return true;
    case op(8, 0x03):  // LE read local supported features: encryption
        complete(opcode, {ST_OK, 0x01, 0, 0, 0, 0, 0, 0, 0});
        return true;
    case op(8, 0x05):  // LE set random address
        if (!need(6, false)) return true;
        complete(opcode, {ST_OK});
        return true;
    case op(8, 0x06):  // LE set advertising parameters
        if (!need(15, false)) return true;
        if (le_.advertising || p[4] > 0x03) {
            complete(opcode, {static_cast<uint8_t>(le_.advertising ? ST_DISALLOWED : ST_INVALID_PARAMS)});
            return true;
        }
        le_.adv_type = p[4];
        complete(opcode, {ST_OK});
        return true;
    case op(8, 0x07):  // LE read advertising channel TX power: 0 dBm
        complete(opcode, {ST_OK, 0});
        return true;
    case op(8, 0x08):    // LE set advertising data
    case op(8, 0x09): {  // LE set scan response data
        if (!need(32, false)) return true;
        if (p[0] > le::kAdvData) {
            complete(opcode, {ST_INVALID_PARAMS});
            return true;
        }
        (opcode == op(8, 0x08) ? le_.adv_data : le_.scan_rsp).assign(p.begin() + 1, p.begin() + 1 + p[0]);
        complete(opcode, {ST_OK});
        return true;
    }
    case op(8, 0x0a):  // LE set advertise enable
        if (!need(1, false)) return true;
        if (p[0] > 1) {
            complete(opcode, {ST_INVALID_PARAMS});
            return true;
        }
        le_.advertising = p[0] != 0;
        complete(opcode, {ST_OK});
        // Scanners in range hear the first advertisement at once.
        if (le_.advertising) air_send({Kind::LeAdv, {}, air::kEverybody, adv_body(le_.adv_type, le_.adv_data, le_.scan_rsp)});
        return true;
    case op(8, 0x0b):  // LE set scan parameters
        if (!need(7, false)) return true;
        if (le_.scanning || p[0] > 1) {
            complete(opcode, {static_cast<uint8_t>(le_.scanning ? ST_DISALLOWED : ST_INVALID_PARAMS)});
            return true;
        }
        le_.active = p[0] == 1;
        complete(opcode, {ST_OK});
        return true;
    case op(8, 0x0c):  // LE set scan enable
        if (!need(2, false)) return true;
        if (p[0] > 1 || p[1] > 1) {
            complete(opcode, {ST_INVALID_PARAMS});
            return true;
        }
        le_.scanning = p[0] != 0;
        le_.filter_dup = p[1] != 0;
        le_.reported.clear();
        complete(opcode, {ST_OK});
        if (le_.scanning) air_send({Kind::LeScan, {}, air::kEverybody, {}});
        return true;
    case op(8, 0x0d): {  // LE create connection
        if (!need(25, true)) return true;
        const air::Addr a = addr_of(p.subspan(6));
        if (le_.connecting || link_to(a, le::kLinkType)) {
            status(opcode, le_.connecting ? ST_DISALLOWED : 0x0b);
            return true;
        }
        status(opcode, ST_OK);
        le_.connecting = a;
        le_.connect_params = {0x00, p[13], p[14], p[17], p[18], p[19], p[20]};
        // Nobody answering leaves it waiting, as on a real radio, for the
        // advertiser to be heard (below) or the host to cancel.
        air_send({Kind::LeConnect, {}, a, le_.connect_params});
        return true;
    }
    case op(8, 0x0e): {  // LE create connection cancel
        if (!le_.connecting) {
            complete(opcode, {ST_DISALLOWED});
            return true;
        }
        const air::Addr a = *le_.connecting;
        le_.connecting.reset();
        complete(opcode, {ST_OK});
        std::vector<uint8_t> e{ST_UNKNOWN_CONN, 0, 0, 0, 0};
        e.insert(e.end(), a.begin(), a.end());
        e.insert(e.end(), 7, 0);
        le_meta(LE_CONN_COMPLETE, e);
        return true;
    }
    case op(8, 0x0f):  // LE read white list size
        complete(opcode, {ST_OK, 8});
        return true;
    case op(8, 0x10):  // LE clear white list
    case op(8, 0x11):  // LE add device to white list
    case op(8, 0x12):  // LE remove device from white list
        complete(opcode, {ST_OK});
        return true;
    case op(8, 0x13): {  // LE connection update
        if (!need(14, true)) return true;
        const uint16_t h = handle_at(0);
        if (!le_link(h)) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        le_meta(LE_CONN_UPDATE_COMPLETE, {ST_OK, lo(h), hi(h), p[4], p[5], p[6], p[7], p[8], p[9]});
        return true;
    }
    case op(8, 0x16): {  // LE read remote used features
        if (!need(2, true)) return true;
        const uint16_t h = handle_at(0);
        if (!le_link(h)) {
            status(opcode, ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        le_meta(LE_REMOTE_FEATURES, {ST_OK, lo(h), hi(h), 0x01, 0, 0, 0, 0, 0, 0, 0});
        return true;
    }
    case op(8, 0x17): {  // LE encrypt
        if (!need(32, false)) return true;
        le::Block key, plain;
        std::reverse_copy(p.begin(), p.begin() + 16, key.begin());
        std::reverse_copy(p.begin() + 16, p.begin() + 32, plain.begin());
        const le::Block c = le::aes128(key, plain);
        std::vector<uint8_t> r{ST_OK};
        r.insert(r.end(), c.rbegin(), c.rend());
        complete(opcode, r);
        return true;
    }
    case op(8, 0x18): {  // LE rand
        std::vector<uint8_t> r{ST_OK};
        for (int i = 0; i < 8; ++i) r.push_back(static_cast<uint8_t>(rng_()));
        complete(opcode, r);
        return true;
    }
    case op(8, 0x19): {  // LE start encryption
        if (!need(28, true)) return true;
        const Link* l = le_link(handle_at(0));
        if (!l || l->out == false) {
            status(opcode, l ? ST_DISALLOWED : ST_UNKNOWN_CONN);
            return true;
        }
        status(opcode, ST_OK);
        air_send({Kind::LeEncrypt, {}, l->peer, std::vector<uint8_t>(p.begin() + 2, p.begin() + 28)});
        return true;
    }
    case op(8, 0x1a):    // LE long term key request reply
    case op(8, 0x1b): {  // LE long term key request negative reply
        const bool have = opcode == op(8, 0x1a);
        if (!need(have ? 18 : 2, false)) return true;
        const uint16_t h = handle_at(0);
        Link* l = le_link(h);
        const auto want = le_.key_to_prove.find(h);
        if (!l || want == le_.key_to_prove.end()) {
            complete(opcode, {static_cast<uint8_t>(l ? ST_DISALLOWED : ST_UNKNOWN_CONN), lo(h), hi(h)});
            return true;
        }
        const le::Block theirs = want->second;
        le_.key_to_prove.erase(want);
        complete(opcode, {ST_OK, lo(h), hi(h)});
        const air::Addr peer = l->peer;
        if (!have) {
            air_send({Kind::LeEncryptResult, {}, peer, {ST_KEY_MISSING, 0}});
            return true;
        }
        if (!std::equal(theirs.begin(), theirs.end(), p.begin() + 2)) {
            // Different keys on the two ends: nothing decrypts, the link dies.
            drop_link(h, ST_MIC_FAILURE);
            air_send({Kind::Detach, {}, peer, {le::kLinkType, ST_MIC_FAILURE}});
            return true;
        }
        event(EV_ENCRYPT_CHANGE, {ST_OK, lo(h), hi(h), 1});
        air_send({Kind::LeEncryptResult, {}, peer, {ST_OK, 1}});
        return true;
    }
    case op(8, 0x1c):  // LE read supported states: all of them
        complete(opcode, {ST_OK, 0xff, 0xff, 0xff, 0xff, 0xff, 0x03, 0, 0});
        return true;
    default:
        if ((opcode >> 10) != 8) return false;
        complete(opcode, {ST_UNKNOWN_COMMAND});
        return true;
    }
}

// LE events about the LE links that are up and the advertisers around:
// repeated connection completions, key requests, updates, encryption
// changes and reports whose counts and lengths disagree with their bytes.
bool BtController::le_hostile_event() {
    std::vector<uint16_t> handles;
    for (const auto& [h, l] : links_)
        if (l.type == le::kLinkType) handles.push_back(h);
    if (handles.empty()) return false;
    const uint16_t h = handles[rng_() % handles.size()];
    const air::Addr peer = links_[h].peer;
    const uint8_t st = rng_() % 4 ? ST_OK : static_cast<uint8_t>(rng_());
    std::vector<uint8_t> e;
    uint8_t code = EV_LE_META;
    switch (rng_() % 6) {
    case 0:
        e = {LE_CONN_COMPLETE, st, lo(h), hi(h), static_cast<uint8_t>(rng_() % 3), static_cast<uint8_t>(rng_() % 3)};
        e.insert(e.end(), peer.begin(), peer.end());
        break;
    case 1:
        e = {LE_LTK_REQUEST, lo(h), hi(h)};
        break;
    case 2:
        e = {LE_CONN_UPDATE_COMPLETE, st, lo(h), hi(h)};
        break;
    case 3:
        e = {LE_ADV_REPORT, static_cast<uint8_t>(1 + rng_() % 8), static_cast<uint8_t>(rng_() % 5), 0};
        e.insert(e.end(), peer.begin(), peer.end());
        e.push_back(static_cast<uint8_t>(rng_()));
        break;
    case 4:
        code = EV_ENCRYPT_CHANGE;
        e = {st, lo(h), hi(h), static_cast<uint8_t>(rng_() % 3)};
        break;
    default:
        code = 0x05;  // disconnection complete
        e = {st, lo(h), hi(h), static_cast<uint8_t>(rng_())};
        break;
    }
    const size_t tail = rng_() % 24;
    for (size_t i = 0; i < tail; ++i) e.push_back(static_cast<uint8_t>(rng_()));
    if (rng_() % 4 == 0) e.resize(rng_() % (e.size() + 1));
    event(code, e);
    return true;
}

bool BtController::le_air_receive(const air::Packet& p) {
    switch (p.kind) {
    case Kind::LeScan:
        if (le_.supported && le_.advertising)
            air_send({Kind::LeAdv, {}, p.from, adv_body(le_.adv_type, le_.adv_data, le_.scan_rsp)});
        return true;
    case Kind::LeAdv: {
        if (p.body.size() < 5 + 2 * le::kAdvData) return true;
        const bool connectable = p.body[0] == ADV_IND || p.body[0] == ADV_DIRECT_IND;
        if (le_.connecting == p.from && connectable) air_send({Kind::LeConnect, {}, p.from, le_.connect_params});
        if (!le_.scanning) return true;
        if (le_.filter_dup && !le_.reported.insert(p.from).second) return true;
        auto report = [&](uint8_t type, size_t at) {
            const uint8_t len = std::min<uint8_t>(p.body[at], le::kAdvData);
            std::vector<uint8_t> e{1, type, p.body[1]};
            e.insert(e.end(), p.from.begin(), p.from.end());
            e.push_back(len);
            e.insert(e.end(), p.body.begin() + static_cast<ptrdiff_t>(at + 1),
                     p.body.begin() + static_cast<ptrdiff_t>(at + 1 + len));
            e.push_back(p.body[2]);
            le_meta(LE_ADV_REPORT, e);
        };
        report(p.body[0], 3);
        const uint8_t type = p.body[0];
        if (le_.active && (type == ADV_IND || type == 0x02) && p.body[4 + le::kAdvData])
            report(ADV_SCAN_RSP, 4 + le::kAdvData);
        return true;
    }
    case Kind::LeConnect: {
        const bool connectable = le_.adv_type == ADV_IND || le_.adv_type == ADV_DIRECT_IND;
        if (!le_.supported || !le_.advertising || !connectable || link_to(p.from, le::kLinkType)) return true;
        le_.advertising = false;  // a slave stops advertising once connected
        le_connected(p.from, p.at(0), false);
        air_send({Kind::LeConnectAccept, {}, p.from, {0x00}});
        return true;
    }
    case Kind::LeConnectAccept:
        if (link_to(p.from, le::kLinkType)) return true;  // a repeat: the link stands
        if (le_.connecting != p.from) {
            // The initiator gave up meanwhile.
            air_send({Kind::Detach, {}, p.from, {le::kLinkType, ST_LOCAL_HOST_TERM}});
            return true;
        }
        le_.connecting.reset();
        le_connected(p.from, p.at(0), true);
        return true;
    case Kind::LeAcl:
        if (Link* l = link_to(p.from, le::kLinkType); l && !p.body.empty() && !lose_acl())
            acl_to_host(l->handle, p.body[0], {p.body.data() + 1, p.body.size() - 1});
        return true;
    case Kind::LeEncrypt: {
        Link* l = link_to(p.from, le::kLinkType);
        if (!l || l->out || p.body.size() < 26) return true;
        le::Block key;
        std::copy_n(p.body.begin() + 10, 16, key.begin());
        le_.key_to_prove[l->handle] = key;
        std::vector<uint8_t> e{lo(l->handle), hi(l->handle)};
        e.insert(e.end(), p.body.begin(), p.body.begin() + 10);  // random, diversifier
        le_meta(LE_LTK_REQUEST, e);
        return true;
    }
    case Kind::LeEncryptResult:
        if (Link* l = link_to(p.from, le::kLinkType))
            event(EV_ENCRYPT_CHANGE, {p.at(0), lo(l->handle), hi(l->handle), p.at(1)});
        return true;
    case Kind::Detach:
        if (p.at(0) != le::kLinkType) return false;
        if (Link* l = link_to(p.from, le::kLinkType)) {
            le_.key_to_prove.erase(l->handle);
            drop_link(l->handle, p.at(1));
        }
        return true;
    default:
        return false;
    }
}

}  // namespace qsim::usb
