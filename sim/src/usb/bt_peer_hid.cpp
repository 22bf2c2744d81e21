// The emulated peer as a Bluetooth HID keyboard: the HID control channel
// (PSM 0x11) answers the host's transactions as a boot keyboard does, the
// interrupt channel (PSM 0x13) takes the host's LED output reports and
// carries the input reports of what the script types.  The keyboard starts
// in report protocol (8-byte reports, no report id, the standard boot
// keyboard descriptor) and speaks the boot protocol (report id 1 before
// the 8 bytes) once the host asks for it.
#include "bt_peer.h"
#include "bt_peer_l2cap.h"
#include "hid.h"

namespace qsim::usb {

using namespace peer_l2cap;

namespace {

// Transaction types (high nibble of the header) and their parameters.
constexpr uint8_t TRANS_HANDSHAKE = 0x0, TRANS_HID_CONTROL = 0x1, TRANS_GET_REPORT = 0x4, TRANS_SET_REPORT = 0x5,
                  TRANS_GET_PROTOCOL = 0x6, TRANS_SET_PROTOCOL = 0x7, TRANS_GET_IDLE = 0x8, TRANS_SET_IDLE = 0x9,
                  TRANS_DATA = 0xa;
constexpr uint8_t HSHK_SUCCESSFUL = 0x0, HSHK_INVALID_REPORT_ID = 0x2, HSHK_UNSUPPORTED = 0x3,
                  HSHK_INVALID_PARAMETER = 0x4;
constexpr uint8_t CTRL_HARD_RESET = 0x1, CTRL_SOFT_RESET = 0x2, CTRL_VIRTUAL_CABLE_UNPLUG = 0x5;
constexpr uint8_t RTYPE_OTHER = 0x0, RTYPE_INPUT = 0x1, RTYPE_OUTPUT = 0x2;
constexpr uint8_t PROTO_BOOT = 0, KEYBOARD_REPORT_ID = 1;

constexpr uint8_t hdr(uint8_t trans, uint8_t param) { return static_cast<uint8_t>(trans << 4 | (param & 0x0f)); }

}  // namespace

bool BtPeer::hid_channel(const Channel& ch) const {
    return cfg_.hid_keyboard && (ch.psm == PSM_HID_CONTROL || ch.psm == PSM_HID_INTERRUPT);
}

std::optional<uint8_t> BtPeer::hid_leds(const air::Addr& board) const {
    const auto it = links_.find(board);
    if (it == links_.end()) return std::nullopt;
    return it->second.hid.leds;
}

std::optional<uint8_t> BtPeer::hid_protocol(const air::Addr& board) const {
    const auto it = links_.find(board);
    if (it == links_.end()) return std::nullopt;
    return it->second.hid.protocol;
}

void BtPeer::hid_frame(Link& l, const Channel& ch, const air::Addr& board, std::span<const uint8_t> payload,
                       std::vector<air::Packet>& out) {
    if (payload.empty()) return;
    Hid& h = l.hid;
    const uint8_t trans = payload[0] >> 4, param = payload[0] & 0x0f;
    std::span<const uint8_t> data = payload.subspan(1);
    const bool boot = h.protocol == PROTO_BOOT;

    if (ch.psm == PSM_HID_INTERRUPT) {
        // Output reports (the LEDs); the keyboard sends nothing back here.
        if (trans == TRANS_DATA && param == RTYPE_OUTPUT) {
            if (boot && !data.empty() && data[0] == KEYBOARD_REPORT_ID) data = data.subspan(1);
            if (!data.empty()) h.leds = data[0];
        }
        return;
    }

    auto answer = [&](std::vector<uint8_t> frame) { send_l2cap_to(board, ch.remote_cid, frame, out); };
    auto handshake = [&](uint8_t result) { answer({hdr(TRANS_HANDSHAKE, result)}); };
    switch (trans) {
    case TRANS_HANDSHAKE:
        return;
    case TRANS_HID_CONTROL:
        if (param == CTRL_HARD_RESET || param == CTRL_SOFT_RESET) {
            h.protocol = 1;
            h.keys = {};
        } else if (param == CTRL_VIRTUAL_CABLE_UNPLUG) {
            keys_.erase(board);  // the bond goes with the cable
        }
        return;  // no handshake for a control operation
    case TRANS_GET_REPORT: {
        const uint8_t rtype = param & 3;
        const bool sized = param & 0x08;
        const size_t need = (boot ? 1 : 0) + (sized ? 2 : 0);
        if (data.size() < need || (rtype != RTYPE_INPUT && rtype != RTYPE_OUTPUT)) {
            handshake(rtype == RTYPE_OTHER || data.size() < need ? HSHK_INVALID_PARAMETER : HSHK_INVALID_REPORT_ID);
            return;
        }
        if (boot && data[0] != KEYBOARD_REPORT_ID) {
            handshake(HSHK_INVALID_REPORT_ID);
            return;
        }
        std::vector<uint8_t> report;
        if (boot) report.push_back(KEYBOARD_REPORT_ID);
        if (rtype == RTYPE_INPUT) report.insert(report.end(), h.keys.begin(), h.keys.end());
        else report.push_back(h.leds);
        // The buffer size bounds the report the host gets back.
        if (sized) report.resize(std::min<size_t>(report.size(), get16(data, boot ? 1 : 0)));
        report.insert(report.begin(), hdr(TRANS_DATA, rtype));
        answer(std::move(report));
        return;
    }
    case TRANS_SET_REPORT: {
        const uint8_t rtype = param & 3;
        if (rtype != RTYPE_OUTPUT) {
            handshake(rtype == RTYPE_OTHER ? HSHK_INVALID_PARAMETER : HSHK_INVALID_REPORT_ID);
            return;
        }
        if (boot && !data.empty() && data[0] == KEYBOARD_REPORT_ID) data = data.subspan(1);
        if (data.empty()) {
            handshake(HSHK_INVALID_PARAMETER);
            return;
        }
        h.leds = data[0];
        handshake(HSHK_SUCCESSFUL);
        return;
    }
    case TRANS_GET_PROTOCOL:
        answer({hdr(TRANS_DATA, RTYPE_OTHER), h.protocol});
        return;
    case TRANS_SET_PROTOCOL:
        h.protocol = param & 1;
        handshake(HSHK_SUCCESSFUL);
        return;
    case TRANS_GET_IDLE:
        answer({hdr(TRANS_DATA, RTYPE_OTHER), h.idle});
        return;
    case TRANS_SET_IDLE:
        if (data.empty()) {
            handshake(HSHK_INVALID_PARAMETER);
            return;
        }
        h.idle = data[0];
        handshake(HSHK_SUCCESSFUL);
        return;
    default:
        handshake(HSHK_UNSUPPORTED);
        return;
    }
}

bool BtPeer::type(const air::Addr& board, const std::string& text, std::vector<air::Packet>& out) {
    const auto it = links_.find(board);
    if (it == links_.end() || !cfg_.hid_keyboard) return false;
    Link& l = it->second;
    const Channel* intr = nullptr;
    for (const auto& [cid, ch] : l.channels)
        if (ch.psm == PSM_HID_INTERRUPT) intr = &ch;
    if (!intr) return false;
    auto send = [&](const std::array<uint8_t, 8>& keys) {
        l.hid.keys = keys;
        std::vector<uint8_t> f{hdr(TRANS_DATA, RTYPE_INPUT)};
        if (l.hid.protocol == PROTO_BOOT) f.push_back(KEYBOARD_REPORT_ID);
        f.insert(f.end(), keys.begin(), keys.end());
        send_l2cap_to(board, intr->remote_cid, f, out);
    };
    for (char c : text) {
        const std::optional<BootKey> k = boot_key_for(c);
        if (!k) continue;
        send({k->mod, 0, k->usage, 0, 0, 0, 0, 0});
        send({});
    }
    return true;
}

bool BtPeer::hid_unplug(const air::Addr& board, std::vector<air::Packet>& out) {
    const auto it = links_.find(board);
    if (it == links_.end() || !cfg_.hid_keyboard) return false;
    Link& l = it->second;
    auto find = [&](uint16_t psm) {
        for (auto c = l.channels.begin(); c != l.channels.end(); ++c)
            if (c->second.psm == psm) return c;
        return l.channels.end();
    };
    const auto ctrl = find(PSM_HID_CONTROL);
    if (ctrl == l.channels.end()) return false;
    const uint8_t unplug[] = {hdr(TRANS_HID_CONTROL, CTRL_VIRTUAL_CABLE_UNPLUG)};
    send_l2cap_to(board, ctrl->second.remote_cid, unplug, out);
    std::vector<uint8_t> cmds;
    for (uint16_t psm : {PSM_HID_INTERRUPT, PSM_HID_CONTROL}) {
        const auto c = find(psm);
        if (c == l.channels.end()) continue;
        std::vector<uint8_t> d;
        put16(d, c->second.remote_cid);
        put16(d, c->first);
        const auto req = sig(SIG_DISC_REQ, l.next_ident++, d);
        cmds.insert(cmds.end(), req.begin(), req.end());
        l.channels.erase(c);
    }
    send_l2cap_to(board, CID_SIGNALLING, cmds, out);
    return true;
}

}  // namespace qsim::usb
