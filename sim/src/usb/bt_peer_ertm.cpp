// The echo service's numbered modes: enhanced retransmission and streaming.
// Each I-frame that arrives in order goes back as an I-frame of the peer's
// own sequence with the same segmentation, so SDUs of several segments
// come back whole.  Under enhanced retransmission the peer acknowledges
// with every frame it sends, answers polls, and sends again what the
// board rejects.  No FCS is used: the peer asks for none.
#include "bt_peer.h"
#include "bt_peer_l2cap.h"

namespace qsim::usb {

using namespace peer_l2cap;

void BtPeer::send_iframe(Channel& ch, const air::Addr& board, uint8_t sar, std::span<const uint8_t> payload,
                         std::vector<air::Packet>& out) {
    Control c;
    c.txseq = ch.next_tx;
    c.reqseq = ch.expected_rx;
    c.sar = sar;
    std::vector<uint8_t> f;
    put16(f, pack_control(c));
    f.insert(f.end(), payload.begin(), payload.end());
    if (ch.mode == MODE_ERTM) {
        std::vector<uint8_t> keep{sar};
        keep.insert(keep.end(), payload.begin(), payload.end());
        ch.unacked[ch.next_tx] = std::move(keep);
    }
    ch.next_tx = (ch.next_tx + 1) & 0x3f;
    send_l2cap_to(board, ch.remote_cid, f, out);
}

void BtPeer::numbered_frame(Channel& ch, const air::Addr& board, std::span<const uint8_t> payload,
                            std::vector<air::Packet>& out) {
    if (payload.size() < 2) return;
    const Control c = unpack_control(get16(payload, 0));
    const std::span<const uint8_t> data = payload.subspan(2);
    if (ch.mode == MODE_STREAMING) {
        if (c.sframe) return;
        ch.expected_rx = (c.txseq + 1) & 0x3f;  // streaming takes what comes
        ++echoed_;
        send_iframe(ch, board, c.sar, data, out);
        return;
    }
    // Acknowledged frames: only a sequence number within what is
    // outstanding moves the window.
    auto acknowledge = [&](uint8_t reqseq) {
        if (((reqseq - ch.acked) & 0x3f) > ((ch.next_tx - ch.acked) & 0x3f)) return;
        while (ch.acked != reqseq) {
            ch.unacked.erase(ch.acked);
            ch.acked = (ch.acked + 1) & 0x3f;
        }
    };
    auto resend = [&](uint8_t seq, bool final) {
        const auto it = ch.unacked.find(seq);
        if (it == ch.unacked.end() || it->second.empty()) return;
        Control r;
        r.txseq = seq;
        r.reqseq = ch.expected_rx;
        r.sar = it->second[0];
        r.final = final;
        std::vector<uint8_t> f;
        put16(f, pack_control(r));
        f.insert(f.end(), it->second.begin() + 1, it->second.end());
        send_l2cap_to(board, ch.remote_cid, f, out);
    };
    auto supervise = [&](uint8_t super, bool final) {
        Control s;
        s.sframe = true;
        s.super = super;
        s.reqseq = ch.expected_rx;
        s.final = final;
        std::vector<uint8_t> f;
        put16(f, pack_control(s));
        send_l2cap_to(board, ch.remote_cid, f, out);
    };
    if (!c.sframe) {
        acknowledge(c.reqseq);
        if (c.txseq != ch.expected_rx) {
            supervise(SUPER_RR, false);  // a repeat: acknowledged again
            return;
        }
        ch.expected_rx = (ch.expected_rx + 1) & 0x3f;
        ++echoed_;
        send_iframe(ch, board, c.sar, data, out);
        return;
    }
    switch (c.super) {
    case SUPER_RR:
    case SUPER_RNR:
        acknowledge(c.reqseq);
        if (c.poll) supervise(SUPER_RR, true);
        break;
    case SUPER_REJ:
        acknowledge(c.reqseq);
        for (uint8_t seq = c.reqseq; seq != ch.next_tx; seq = (seq + 1) & 0x3f) resend(seq, c.poll && seq == c.reqseq);
        break;
    case SUPER_SREJ:
        resend(c.reqseq, c.poll);
        break;
    default:
        break;
    }
}

}  // namespace qsim::usb
