// The L2CAP fields the emulated peer reads and writes: signalling codes,
// configuration options, the enhanced control field of the numbered modes
// and the HID profile's PSMs.  Shared by the peer's echo service, its HID
// keyboard and its fuzzing mode.
#pragma once

#include "device.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qsim::usb::peer_l2cap {

constexpr uint8_t SIG_REJECT = 0x01, SIG_CONN_REQ = 0x02, SIG_CONN_RSP = 0x03, SIG_CONF_REQ = 0x04,
                  SIG_CONF_RSP = 0x05, SIG_DISC_REQ = 0x06, SIG_DISC_RSP = 0x07, SIG_ECHO_REQ = 0x08,
                  SIG_ECHO_RSP = 0x09, SIG_INFO_REQ = 0x0a, SIG_INFO_RSP = 0x0b, SIG_CREATE_CHAN_REQ = 0x0c,
                  SIG_CREATE_CHAN_RSP = 0x0d, SIG_MOVE_CHAN_REQ = 0x0e, SIG_MOVE_CHAN_RSP = 0x0f,
                  SIG_MOVE_CHAN_CFM = 0x10, SIG_MOVE_CHAN_CFM_RSP = 0x11;
constexpr uint16_t CID_SIGNALLING = 0x0001, CID_CONNLESS = 0x0002, CID_A2MP = 0x0003;
constexpr uint16_t RESULT_PSM_NOT_SUPPORTED = 0x0002;
constexpr uint16_t PSM_HID_CONTROL = 0x0011, PSM_HID_INTERRUPT = 0x0013;

constexpr uint8_t CONF_MTU = 0x01, CONF_FLUSH_TO = 0x02, CONF_QOS = 0x03, CONF_RFC = 0x04, CONF_FCS = 0x05,
                  CONF_EFS = 0x06, CONF_EWS = 0x07;
constexpr uint8_t MODE_BASIC = 0, MODE_ERTM = 3, MODE_STREAMING = 4;
constexpr uint8_t FEAT_ERTM = 0x08, FEAT_STREAMING = 0x10, FEAT_FCS = 0x20;

inline uint16_t get16(std::span<const uint8_t> b, size_t at) {
    return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// One signalling command.
inline std::vector<uint8_t> sig(uint8_t code, uint8_t ident, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> v{code, ident};
    put16(v, static_cast<uint16_t>(data.size()));
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// The body of an ACL packet on the air that carries one whole L2CAP frame.
inline std::vector<uint8_t> acl_frame(uint16_t cid, std::span<const uint8_t> payload) {
    std::vector<uint8_t> body{0x02};  // the first (and only) fragment
    put16(body, static_cast<uint16_t>(payload.size()));
    put16(body, cid);
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

// The retransmission and flow control option.
struct Rfc {
    uint8_t mode = 0, txwin = 0, max_tx = 0;
    uint16_t mps = 0;
};
inline std::optional<Rfc> find_rfc(std::span<const uint8_t> opts) {
    while (opts.size() >= 2) {
        const uint8_t type = opts[0] & 0x7f, len = opts[1];
        if (opts.size() < 2u + len) break;
        if (type == CONF_RFC && len == 9) return Rfc{opts[2], opts[3], opts[4], get16(opts, 9)};
        opts = opts.subspan(2u + len);
    }
    return std::nullopt;
}

// The enhanced control field: I-frames carry their own sequence number
// and segmentation, S-frames a supervisory function and the poll bit;
// both carry the acknowledged sequence number and the final bit.
struct Control {
    bool sframe = false;
    uint8_t txseq = 0, reqseq = 0, sar = 0, super = 0;
    bool poll = false, final = false;
};
inline uint16_t pack_control(const Control& c) {
    uint16_t v = static_cast<uint16_t>((c.reqseq & 0x3f) << 8 | (c.final ? 0x80 : 0));
    if (c.sframe) return static_cast<uint16_t>(v | 1 | (c.super & 3) << 2 | (c.poll ? 0x10 : 0));
    return static_cast<uint16_t>(v | (c.txseq & 0x3f) << 1 | (c.sar & 3) << 14);
}
inline Control unpack_control(uint16_t v) {
    Control c;
    c.sframe = v & 1;
    c.reqseq = (v >> 8) & 0x3f;
    c.final = (v >> 7) & 1;
    if (c.sframe) {
        c.super = (v >> 2) & 3;
        c.poll = (v >> 4) & 1;
    } else {
        c.txseq = (v >> 1) & 0x3f;
        c.sar = (v >> 14) & 3;
    }
    return c;
}
constexpr uint8_t SUPER_RR = 0, SUPER_REJ = 1, SUPER_RNR = 2, SUPER_SREJ = 3;

// The frame check sequence of the numbered modes: CRC-16 (x^16 + x^15 +
// x^2 + 1, least significant bit first, starting from 0) over the basic
// header, the control field and the payload.
inline uint16_t fcs16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1);
    }
    return crc;
}

}  // namespace qsim::usb::peer_l2cap
