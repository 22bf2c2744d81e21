// The peer's fuzzing mode: once a link is up, after one ACL frame from the
// board in three it mixes one to three hostile frames among its answers,
// until the count given runs out.  They aim at the board's signalling
// parser (bad lengths, options, identifiers, commands past the frame end,
// responses to nothing, channel creation and moves), its A2MP channel, its
// frame demultiplexer (unknown channels, ACL fragments that disagree with
// the L2CAP length), the numbered modes (control fields out of sequence,
// broken segmentation) and the HID channels (reports of odd sizes).  One
// seed gives one run.
#include "bt_peer.h"
#include "bt_peer_l2cap.h"

namespace qsim::usb {

using namespace peer_l2cap;

namespace {

// A configuration option given a size or value its type does not allow.
struct BadOption {
    uint8_t type, len;
};
constexpr BadOption kBadOptions[] = {
    {CONF_MTU, 1},  {CONF_MTU, 0},  {CONF_MTU, 2},  {CONF_FLUSH_TO, 0}, {CONF_FLUSH_TO, 5}, {CONF_QOS, 3},
    {CONF_QOS, 22}, {CONF_RFC, 5},  {CONF_RFC, 9},  {CONF_RFC, 12},     {CONF_FCS, 0},      {CONF_FCS, 2},
    {CONF_EFS, 3},  {CONF_EFS, 16}, {CONF_EWS, 1},  {CONF_EWS, 2},      {0x20, 4},          {0x7f, 0},
    {0x85, 2},      {0xff, 1},
};

}  // namespace

void BtPeer::fuzz(Link& l, const air::Addr& board, std::vector<air::Packet>& out) {
    std::mt19937_64& rng = fuzz_rng_;
    if (rng() % 3) return;
    auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t& b : v) b = byte();
        return v;
    };
    auto ident = [&] { return pick(4) ? byte() : uint8_t{0}; };
    // One of the board's channels (its cid, mode and PSM), or a made-up one.
    auto channel = [&]() -> Channel {
        if (!l.channels.empty() && pick(4)) {
            auto it = l.channels.begin();
            std::advance(it, static_cast<ptrdiff_t>(pick(l.channels.size())));
            return it->second;
        }
        Channel c;
        c.remote_cid = static_cast<uint16_t>(0x0040 + pick(0x100));
        return c;
    };
    auto options = [&] {
        std::vector<uint8_t> o;
        for (size_t n = 1 + pick(3); n; --n) {
            const BadOption& b = kBadOptions[pick(std::size(kBadOptions))];
            o.push_back(b.type);
            // Now and then the option claims more than the command holds.
            o.push_back(pick(6) ? b.len : static_cast<uint8_t>(b.len + 1 + pick(200)));
            const auto v = bytes(b.len);
            o.insert(o.end(), v.begin(), v.end());
        }
        return o;
    };
    auto le16 = [](std::vector<uint8_t>& v, size_t n) { put16(v, static_cast<uint16_t>(n)); };

    for (size_t n = 1 + pick(3); n && fuzz_left_; --n, --fuzz_left_, ++fuzzed_) {
        std::vector<uint8_t> body;  // a whole ACL packet body unless set
        uint16_t cid = CID_SIGNALLING;
        std::vector<uint8_t> payload;
        const Channel ch = channel();
        switch (pick(13)) {
        case 0: {  // a command whose length disagrees with its data
            const auto d = bytes(pick(13));
            payload = {static_cast<uint8_t>(1 + pick(0x17)), ident()};
            le16(payload, pick(3) ? d.size() + 1 + pick(40) : (d.empty() ? 0 : pick(d.size())));
            payload.insert(payload.end(), d.begin(), d.end());
            break;
        }
        case 1: {  // a configuration request with bad options
            std::vector<uint8_t> d;
            put16(d, ch.remote_cid);
            put16(d, static_cast<uint16_t>(pick(2)));  // continuation now and then
            const auto o = options();
            d.insert(d.end(), o.begin(), o.end());
            payload = sig(SIG_CONF_REQ, ident(), d);
            break;
        }
        case 2: {  // a configuration response nobody asked for
            std::vector<uint8_t> d;
            put16(d, ch.remote_cid);
            put16(d, static_cast<uint16_t>(pick(2)));
            const uint16_t results[] = {0, 1, 2, 3, 4, 0xffff};
            put16(d, results[pick(std::size(results))]);
            const auto o = options();
            d.insert(d.end(), o.begin(), o.end());
            payload = sig(SIG_CONF_RSP, byte(), d);
            break;
        }
        case 3: {  // responses to nothing
            constexpr uint8_t codes[] = {SIG_CONN_RSP,        SIG_DISC_RSP,      SIG_ECHO_RSP,
                                         SIG_INFO_RSP,        SIG_CREATE_CHAN_RSP, SIG_MOVE_CHAN_RSP,
                                         SIG_MOVE_CHAN_CFM_RSP, SIG_REJECT};
            std::vector<uint8_t> d;
            put16(d, pick(2) ? ch.remote_cid : static_cast<uint16_t>(rng()));
            const auto tail = bytes(pick(10));
            d.insert(d.end(), tail.begin(), tail.end());
            payload = sig(codes[pick(std::size(codes))], byte(), d);
            break;
        }
        case 4: {  // echo and information requests of odd lengths
            if (pick(2)) {
                payload = sig(SIG_ECHO_REQ, ident(), bytes(pick(2) ? pick(3) : 200 + pick(200)));
            } else {
                std::vector<uint8_t> d;
                put16(d, static_cast<uint16_t>(pick(2) ? pick(5) : rng()));
                const auto tail = bytes(pick(4));
                d.insert(d.end(), tail.begin(), tail.end());
                d.resize(pick(4) ? d.size() : pick(2));
                payload = sig(SIG_INFO_REQ, ident(), d);
            }
            break;
        }
        case 5: {  // channel creation and moves
            std::vector<uint8_t> d;
            uint8_t code;
            switch (pick(3)) {
            case 0:
                code = SIG_CREATE_CHAN_REQ;
                put16(d, pick(2) ? cfg_.psm : static_cast<uint16_t>(rng()));
                put16(d, static_cast<uint16_t>(0x0040 + pick(0x40)));
                d.push_back(static_cast<uint8_t>(pick(4)));  // controller id
                break;
            case 1:
                code = SIG_MOVE_CHAN_REQ;
                put16(d, ch.remote_cid);
                d.push_back(static_cast<uint8_t>(pick(4)));
                break;
            default:
                code = SIG_MOVE_CHAN_CFM;
                put16(d, ch.remote_cid);
                put16(d, static_cast<uint16_t>(pick(3)));
                break;
            }
            d.resize(pick(4) ? d.size() : pick(d.size() + 3));
            payload = sig(code, ident(), d);
            break;
        }
        case 6: {  // disconnection of channels that are not
            std::vector<uint8_t> d;
            put16(d, static_cast<uint16_t>(pick(2) ? 0x0040 + pick(0x100) : rng()));
            put16(d, ch.remote_cid);
            payload = sig(SIG_DISC_REQ, ident(), d);
            break;
        }
        case 7: {  // a good command, then one running past the frame's end
            std::vector<uint8_t> d;
            put16(d, 0x0002);
            payload = sig(SIG_INFO_REQ, byte(), d);
            payload.insert(payload.end(), {SIG_ECHO_REQ, byte()});
            le16(payload, 8 + pick(100));
            const auto tail = bytes(pick(6));
            payload.insert(payload.end(), tail.begin(), tail.end());
            break;
        }
        case 8: {  // the AMP manager's channel: unknown codes, wrong sizes
            cid = CID_A2MP;
            const auto d = bytes(pick(20));
            std::vector<uint8_t> cmd{static_cast<uint8_t>(pick(4) ? pick(0x0e) : byte()), ident()};
            le16(cmd, pick(2) ? d.size() : pick(64));
            cmd.insert(cmd.end(), d.begin(), d.end());
            if (pick(8) == 0) cmd.resize(pick(4));
            if (pick(4) == 0) {
                payload = std::move(cmd);  // not even a numbered frame
                break;
            }
            // The manager's channel runs enhanced retransmission with a
            // CRC: the command rides in the I-frame the board expects next.
            Control c;
            c.txseq = l.a2mp_txseq;
            l.a2mp_txseq = (l.a2mp_txseq + 1) & 0x3f;
            std::vector<uint8_t> f;
            put16(f, static_cast<uint16_t>(2 + cmd.size() + 2));
            put16(f, CID_A2MP);
            put16(f, pack_control(c));
            f.insert(f.end(), cmd.begin(), cmd.end());
            put16(f, fcs16(f));
            body = {0x02};
            body.insert(body.end(), f.begin(), f.end());
            break;
        }
        case 9: {  // channels nobody opened
            constexpr uint16_t cids[] = {CID_CONNLESS, 0x0004, 0x0005, 0x0006, 0x0007, 0x003f, 0xffff};
            cid = pick(2) ? cids[pick(std::size(cids))] : static_cast<uint16_t>(0x0040 + pick(0x1000));
            if (l.channels.count(cid)) cid = 0x0041 + 0x1000;  // not one of the peer's own
            payload = bytes(pick(40));
            break;
        }
        case 10: {  // the numbered modes: control fields out of sequence, broken segmentation
            cid = ch.remote_cid;
            Control c;
            c.sframe = pick(2);
            c.txseq = static_cast<uint8_t>(ch.next_tx + 1 + pick(62));  // never the one the board waits for
            c.reqseq = static_cast<uint8_t>(pick(3) ? ch.expected_rx + pick(5) : pick(64));
            c.super = static_cast<uint8_t>(pick(4));
            c.poll = pick(2);
            c.final = pick(3) == 0;
            c.sar = static_cast<uint8_t>(pick(4));
            if (pick(6) == 0) {
                payload = bytes(pick(2));  // shorter than a control field
                break;
            }
            put16(payload, pack_control(c));
            if (!c.sframe && c.sar == 1) put16(payload, pick(2) ? 0xffff : static_cast<uint16_t>(pick(100)));
            const auto d = bytes(pick(30));
            payload.insert(payload.end(), d.begin(), d.end());
            break;
        }
        case 11: {  // HID frames of odd sizes and types
            const bool ctrl = pick(2);
            for (const auto& [own, c] : l.channels)
                if (c.psm == (ctrl ? PSM_HID_CONTROL : PSM_HID_INTERRUPT)) cid = c.remote_cid;
            if (cid == CID_SIGNALLING) cid = ch.remote_cid;
            const size_t len = pick(4) ? pick(4) : 10 + pick(60);
            payload = bytes(len);
            if (!payload.empty() && pick(2)) payload[0] = pick(2) ? 0xa1 : static_cast<uint8_t>(byte() & 0xf3);
            if (payload.size() > 1 && pick(2)) payload[1] = 0x01;
            // Input reports hold no modifier, in the modifier byte or among
            // the keys: the frames test the parser, and Ctrl or Alt with a
            // random key would ask the console for state dumps or a reboot.
            if (!payload.empty() && payload[0] == 0xa1) {
                for (size_t i = 1; i < payload.size(); ++i)
                    if (payload[i] >= 0xe0) payload[i] = 0;
                const size_t mod = payload.size() > 1 && payload[1] == 0x01 ? 2 : 1;
                if (mod < payload.size()) payload[mod] = 0;
            }
            break;
        }
        default: {  // ACL fragments that disagree with the L2CAP length
            switch (pick(4)) {
            case 0:  // a start that promises more than comes
                body = {0x02};
                put16(body, static_cast<uint16_t>(10 + pick(500)));
                put16(body, CID_SIGNALLING);
                break;
            case 1: {  // a frame with bytes past its length
                body = {0x02};
                put16(body, 4);
                put16(body, CID_SIGNALLING);
                const auto d = bytes(4 + 1 + pick(20));
                body.insert(body.end(), d.begin(), d.end());
                break;
            }
            case 2:  // a continuation of nothing
                body = {0x01};
                {
                    const auto d = bytes(1 + pick(20));
                    body.insert(body.end(), d.begin(), d.end());
                }
                break;
            default:  // a start too short for a header
                body = {0x02};
                {
                    const auto d = bytes(pick(4));
                    body.insert(body.end(), d.begin(), d.end());
                }
                break;
            }
            break;
        }
        }
        if (body.empty()) body = acl_frame(cid, payload);
        air::Packet p{air::Kind::Acl, cfg_.addr, board, std::move(body)};
        out.insert(out.begin() + static_cast<ptrdiff_t>(pick(out.size() + 1)), std::move(p));
    }
}

}  // namespace qsim::usb
