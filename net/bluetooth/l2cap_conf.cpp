// Configuration negotiation of connection-oriented channels: our request,
// the peer's request and our answer, the answers to our request, and the
// settling of mode, MTUs, FCS, windows and flow parameters.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>

#include <drelm/errno.h>

namespace {

// Option reader: never reads past the end of the options.  Returns false
// when no whole option is left.
struct conf_opt_view {
    u8 type;
    u8 olen;
    unsigned long val;
    const u8* bytes;
};

bool l2cap_get_conf_opt(const u8*& ptr, int& left, conf_opt_view* o)
{
    if (left < L2CAP_CONF_OPT_SIZE)
        return false;
    o->type = ptr[0];
    o->olen = ptr[1];
    if (L2CAP_CONF_OPT_SIZE + o->olen > left) {
        left = 0;
        return false;
    }
    o->bytes = ptr + 2;
    switch (o->olen) {
    case 1:
        o->val = o->bytes[0];
        break;
    case 2:
        o->val = get_unaligned_le16(o->bytes);
        break;
    case 4:
        o->val = get_unaligned_le32(o->bytes);
        break;
    default:
        o->val = 0;
        break;
    }
    ptr += L2CAP_CONF_OPT_SIZE + o->olen;
    left -= L2CAP_CONF_OPT_SIZE + o->olen;
    return true;
}

// Option writer bounded by the end of the buffer it writes into; an option
// that does not fit marks the writer overflowed.
struct conf_writer {
    u8* ptr;
    u8* end;
    bool overflow;

    void add(u8 type, u8 len, unsigned long val)
    {
        if (ptr + L2CAP_CONF_OPT_SIZE + len > end) {
            overflow = true;
            return;
        }
        ptr[0] = type;
        ptr[1] = len;
        switch (len) {
        case 1:
            ptr[2] = (u8)val;
            break;
        case 2:
            put_unaligned_le16((u16)val, ptr + 2);
            break;
        case 4:
            put_unaligned_le32((u32)val, ptr + 2);
            break;
        default:
            memcpy(ptr + 2, reinterpret_cast<const void*>(val), len);
            break;
        }
        ptr += L2CAP_CONF_OPT_SIZE + len;
    }
    void add_bytes(u8 type, u8 len, const void* p) { add(type, len, reinterpret_cast<unsigned long>(p)); }
};

bool efs_usable(const l2cap_conn* conn) { return enable_hs && (conn->feat_mask & L2CAP_FEAT_EXT_FLOW); }
bool ews_usable(const l2cap_conn* conn) { return enable_hs && (conn->feat_mask & L2CAP_FEAT_EXT_WINDOW); }

u8 l2cap_select_mode(u8 mode, u32 remote_feat_mask)
{
    switch (mode) {
    case L2CAP_MODE_STREAMING:
    case L2CAP_MODE_ERTM:
        if (l2cap_mode_supported(mode, remote_feat_mask))
            return mode;
        [[fallthrough]];
    default:
        return L2CAP_MODE_BASIC;
    }
}

void __l2cap_set_ertm_timeouts(l2cap_chan* chan, l2cap_conf_rfc* rfc)
{
    if (chan->local_amp_id && chan->hs_hcon) {
        u64 ertm_to = chan->hs_hcon->hdev->amp_be_flush_to;
        ertm_to = (ertm_to + 999) / 1000;
        ertm_to = 3 * ertm_to + 500;
        if (ertm_to > 0xffff)
            ertm_to = 0xffff;
        rfc->retrans_timeout = cpu_to_le16((u16)ertm_to);
        rfc->monitor_timeout = rfc->retrans_timeout;
    } else {
        rfc->retrans_timeout = cpu_to_le16(L2CAP_DEFAULT_RETRANS_TO);
        rfc->monitor_timeout = cpu_to_le16(L2CAP_DEFAULT_MONITOR_TO);
    }
}

void l2cap_txwin_setup(l2cap_chan* chan)
{
    if (chan->tx_win > L2CAP_DEFAULT_TX_WINDOW && ews_usable(chan->conn)) {
        set_bit(FLAG_EXT_CTRL, &chan->flags);
        chan->tx_win_max = L2CAP_DEFAULT_EXT_WINDOW;
    } else {
        if (chan->tx_win > L2CAP_DEFAULT_TX_WINDOW)
            chan->tx_win = L2CAP_DEFAULT_TX_WINDOW;
        chan->tx_win_max = L2CAP_DEFAULT_TX_WINDOW;
    }
    chan->ack_win = chan->tx_win;
}

void l2cap_add_opt_efs(conf_writer& w, l2cap_chan* chan)
{
    l2cap_conf_efs efs;
    switch (chan->mode) {
    case L2CAP_MODE_ERTM:
        efs.id = chan->local.id;
        efs.stype = chan->local.stype;
        efs.msdu = cpu_to_le16(chan->local.msdu);
        efs.sdu_itime = cpu_to_le32(chan->local.sdu_itime);
        efs.acc_lat = cpu_to_le32(0xffffffff);
        efs.flush_to = cpu_to_le32(0xffffffff);
        break;
    case L2CAP_MODE_STREAMING:
        efs.id = 1;
        efs.stype = L2CAP_SERV_BESTEFFORT;
        efs.msdu = cpu_to_le16(chan->local.msdu);
        efs.sdu_itime = cpu_to_le32(chan->local.sdu_itime);
        efs.acc_lat = 0;
        efs.flush_to = 0;
        break;
    default:
        return;
    }
    w.add_bytes(L2CAP_CONF_EFS, sizeof(efs), &efs);
}

// The largest PDU payload a link carries with the largest header, SDU
// length field and FCS.
u16 max_pdu(const l2cap_chan* chan)
{
    return chan->conn->mtu - L2CAP_EXT_HDR_SIZE - L2CAP_SDULEN_SIZE - L2CAP_FCS_SIZE;
}

u16 our_max_pdu(const l2cap_chan* chan)
{
    u16 size = max_pdu(chan);
    return size < L2CAP_DEFAULT_MAX_PDU_SIZE ? size : L2CAP_DEFAULT_MAX_PDU_SIZE;
}

// The peer's request, accumulated in the channel's buffer, answered into
// data.  Returns the answer's length or -ECONNREFUSED.
int l2cap_parse_conf_req(l2cap_chan* chan, u8* data, int size)
{
    auto* rsp = reinterpret_cast<l2cap_conf_rsp*>(data);
    conf_writer w = {rsp->data, data + size, false};
    const u8* req = chan->conf_req;
    int len = chan->conf_len;
    l2cap_conf_rfc rfc = {L2CAP_MODE_BASIC, 0, 0, 0, 0, 0};
    l2cap_conf_efs efs = {};
    u8 remote_efs = 0;
    u16 mtu = L2CAP_DEFAULT_MTU;
    u16 result = L2CAP_CONF_SUCCESS;
    conf_opt_view o;
    while (l2cap_get_conf_opt(req, len, &o)) {
        bool hint = o.type & L2CAP_CONF_HINT;
        switch (o.type & L2CAP_CONF_MASK) {
        case L2CAP_CONF_MTU:
            mtu = (u16)o.val;
            break;
        case L2CAP_CONF_FLUSH_TO:
            chan->flush_to = (u16)o.val;
            break;
        case L2CAP_CONF_QOS:
            break;
        case L2CAP_CONF_RFC:
            if (o.olen == sizeof(rfc))
                memcpy(&rfc, o.bytes, sizeof(rfc));
            break;
        case L2CAP_CONF_FCS:
            if (o.val == L2CAP_FCS_NONE)
                set_bit(CONF_NO_FCS_RECV, &chan->conf_state);
            break;
        case L2CAP_CONF_EFS:
            remote_efs = 1;
            if (o.olen == sizeof(efs))
                memcpy(&efs, o.bytes, sizeof(efs));
            break;
        case L2CAP_CONF_EWS:
            if (!enable_hs)
                return -ECONNREFUSED;
            set_bit(FLAG_EXT_CTRL, &chan->flags);
            set_bit(CONF_EWS_RECV, &chan->conf_state);
            chan->tx_win_max = L2CAP_DEFAULT_EXT_WINDOW;
            chan->remote_tx_win = (u16)o.val;
            break;
        default:
            if (hint)
                break;
            result = L2CAP_CONF_UNKNOWN;
            if (w.ptr < w.end)
                *w.ptr++ = o.type;
            break;
        }
    }

    if (!chan->num_conf_rsp && chan->num_conf_req <= 1) {
        switch (chan->mode) {
        case L2CAP_MODE_STREAMING:
        case L2CAP_MODE_ERTM:
            if (!test_bit(CONF_STATE2_DEVICE, &chan->conf_state)) {
                chan->mode = l2cap_select_mode(rfc.mode, chan->conn->feat_mask);
                break;
            }
            if (remote_efs) {
                if (efs_usable(chan->conn))
                    set_bit(FLAG_EFS_ENABLE, &chan->flags);
                else
                    return -ECONNREFUSED;
            }
            if (chan->mode != rfc.mode)
                return -ECONNREFUSED;
            break;
        default:
            break;
        }
    }

    if (chan->mode != rfc.mode) {
        result = L2CAP_CONF_UNACCEPT;
        rfc.mode = chan->mode;
        if (chan->num_conf_rsp == 1)
            return -ECONNREFUSED;
        w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
    }

    if (result == L2CAP_CONF_SUCCESS) {
        if (mtu < L2CAP_DEFAULT_MIN_MTU) {
            result = L2CAP_CONF_UNACCEPT;
        } else {
            chan->omtu = mtu;
            set_bit(CONF_MTU_DONE, &chan->conf_state);
        }
        w.add(L2CAP_CONF_MTU, 2, chan->omtu);

        if (remote_efs) {
            if (chan->local.stype != L2CAP_SERV_NOTRAFIC && efs.stype != L2CAP_SERV_NOTRAFIC &&
                efs.stype != chan->local.stype) {
                result = L2CAP_CONF_UNACCEPT;
                if (chan->num_conf_req >= 1)
                    return -ECONNREFUSED;
                w.add_bytes(L2CAP_CONF_EFS, sizeof(efs), &efs);
            } else {
                result = L2CAP_CONF_PENDING;
                set_bit(CONF_LOC_CONF_PEND, &chan->conf_state);
            }
        }

        switch (rfc.mode) {
        case L2CAP_MODE_BASIC:
            chan->fcs = L2CAP_FCS_NONE;
            set_bit(CONF_MODE_DONE, &chan->conf_state);
            break;
        case L2CAP_MODE_ERTM: {
            if (!test_bit(CONF_EWS_RECV, &chan->conf_state))
                chan->remote_tx_win = rfc.txwin_size;
            else
                rfc.txwin_size = L2CAP_DEFAULT_TX_WINDOW;
            chan->remote_max_tx = rfc.max_transmit;
            u16 size = le16_to_cpu(rfc.max_pdu_size);
            if (size > max_pdu(chan))
                size = max_pdu(chan);
            rfc.max_pdu_size = cpu_to_le16(size);
            chan->remote_mps = size;
            __l2cap_set_ertm_timeouts(chan, &rfc);
            set_bit(CONF_MODE_DONE, &chan->conf_state);
            w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
            if (test_bit(FLAG_EFS_ENABLE, &chan->flags)) {
                chan->remote.id = efs.id;
                chan->remote.stype = efs.stype;
                chan->remote.msdu = le16_to_cpu(efs.msdu);
                chan->remote.flush_to = le32_to_cpu(efs.flush_to);
                chan->remote.acc_lat = le32_to_cpu(efs.acc_lat);
                chan->remote.sdu_itime = le32_to_cpu(efs.sdu_itime);
                w.add_bytes(L2CAP_CONF_EFS, sizeof(efs), &efs);
            }
            break;
        }
        case L2CAP_MODE_STREAMING: {
            u16 size = le16_to_cpu(rfc.max_pdu_size);
            if (size > max_pdu(chan))
                size = max_pdu(chan);
            rfc.max_pdu_size = cpu_to_le16(size);
            chan->remote_mps = size;
            set_bit(CONF_MODE_DONE, &chan->conf_state);
            w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
            break;
        }
        default:
            result = L2CAP_CONF_UNACCEPT;
            rfc = {};
            rfc.mode = chan->mode;
            w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
            break;
        }
        if (result == L2CAP_CONF_SUCCESS)
            set_bit(CONF_OUTPUT_DONE, &chan->conf_state);
    }
    if (w.overflow)
        return -ECONNREFUSED;
    rsp->scid = cpu_to_le16(chan->dcid);
    rsp->result = cpu_to_le16(result);
    rsp->flags = 0;
    return (int)(w.ptr - data);
}

// A response's options digested into a new request written into data (at
// most size bytes).  Returns its length or -ECONNREFUSED.
int l2cap_parse_conf_rsp(l2cap_chan* chan, const u8* rsp, int len, u8* data, int size, u16* result)
{
    auto* req = reinterpret_cast<l2cap_conf_req*>(data);
    conf_writer w = {req->data, data + size, false};
    l2cap_conf_rfc rfc = {L2CAP_MODE_BASIC, 0, 0, 0, 0, 0};
    l2cap_conf_efs efs = {};
    conf_opt_view o;
    while (l2cap_get_conf_opt(rsp, len, &o)) {
        switch (o.type) {
        case L2CAP_CONF_MTU:
            if (o.val < L2CAP_DEFAULT_MIN_MTU) {
                *result = L2CAP_CONF_UNACCEPT;
                chan->imtu = L2CAP_DEFAULT_MIN_MTU;
            } else {
                chan->imtu = (u16)o.val;
            }
            w.add(L2CAP_CONF_MTU, 2, chan->imtu);
            break;
        case L2CAP_CONF_FLUSH_TO:
            chan->flush_to = (u16)o.val;
            w.add(L2CAP_CONF_FLUSH_TO, 2, chan->flush_to);
            break;
        case L2CAP_CONF_RFC:
            if (o.olen == sizeof(rfc))
                memcpy(&rfc, o.bytes, sizeof(rfc));
            if (test_bit(CONF_STATE2_DEVICE, &chan->conf_state) && rfc.mode != chan->mode)
                return -ECONNREFUSED;
            chan->fcs = 0;
            w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
            break;
        case L2CAP_CONF_EWS:
            if (o.val < chan->ack_win)
                chan->ack_win = (u16)o.val;
            w.add(L2CAP_CONF_EWS, 2, chan->tx_win);
            break;
        case L2CAP_CONF_EFS:
            if (o.olen == sizeof(efs))
                memcpy(&efs, o.bytes, sizeof(efs));
            if (chan->local.stype != L2CAP_SERV_NOTRAFIC && efs.stype != L2CAP_SERV_NOTRAFIC &&
                efs.stype != chan->local.stype)
                return -ECONNREFUSED;
            w.add_bytes(L2CAP_CONF_EFS, sizeof(efs), &efs);
            break;
        case L2CAP_CONF_FCS:
            if (*result == L2CAP_CONF_PENDING && o.val == L2CAP_FCS_NONE)
                set_bit(CONF_NO_FCS_RECV, &chan->conf_state);
            break;
        default:
            break;
        }
    }
    if (chan->mode == L2CAP_MODE_BASIC && chan->mode != rfc.mode)
        return -ECONNREFUSED;
    chan->mode = rfc.mode;
    if (*result == L2CAP_CONF_SUCCESS || *result == L2CAP_CONF_PENDING) {
        switch (rfc.mode) {
        case L2CAP_MODE_ERTM:
            chan->retrans_timeout = le16_to_cpu(rfc.retrans_timeout);
            chan->monitor_timeout = le16_to_cpu(rfc.monitor_timeout);
            chan->mps = le16_to_cpu(rfc.max_pdu_size);
            if (!test_bit(FLAG_EXT_CTRL, &chan->flags) && rfc.txwin_size < chan->ack_win)
                chan->ack_win = rfc.txwin_size;
            if (test_bit(FLAG_EFS_ENABLE, &chan->flags)) {
                chan->local.msdu = le16_to_cpu(efs.msdu);
                chan->local.sdu_itime = le32_to_cpu(efs.sdu_itime);
                chan->local.acc_lat = le32_to_cpu(efs.acc_lat);
                chan->local.flush_to = le32_to_cpu(efs.flush_to);
            }
            break;
        case L2CAP_MODE_STREAMING:
            chan->mps = le16_to_cpu(rfc.max_pdu_size);
            break;
        default:
            break;
        }
    }
    if (w.overflow)
        return -ECONNREFUSED;
    req->dcid = cpu_to_le16(chan->dcid);
    req->flags = 0;
    return (int)(w.ptr - data);
}

// The settled parameters of a successful answer to our request.
void l2cap_conf_rfc_get(l2cap_chan* chan, const u8* rsp, int len)
{
    if (chan->mode != L2CAP_MODE_ERTM && chan->mode != L2CAP_MODE_STREAMING)
        return;
    l2cap_conf_rfc rfc;
    rfc.mode = chan->mode;
    rfc.retrans_timeout = cpu_to_le16(L2CAP_DEFAULT_RETRANS_TO);
    rfc.monitor_timeout = cpu_to_le16(L2CAP_DEFAULT_MONITOR_TO);
    rfc.max_pdu_size = cpu_to_le16(chan->imtu);
    rfc.txwin_size = chan->ack_win < L2CAP_DEFAULT_TX_WINDOW ? chan->ack_win : L2CAP_DEFAULT_TX_WINDOW;
    u16 txwin_ext = chan->ack_win;
    conf_opt_view o;
    while (l2cap_get_conf_opt(rsp, len, &o)) {
        if (o.type == L2CAP_CONF_RFC && o.olen == sizeof(rfc))
            memcpy(&rfc, o.bytes, sizeof(rfc));
        else if (o.type == L2CAP_CONF_EWS)
            txwin_ext = (u16)o.val;
    }
    if (chan->mode == L2CAP_MODE_ERTM) {
        chan->retrans_timeout = le16_to_cpu(rfc.retrans_timeout);
        chan->monitor_timeout = le16_to_cpu(rfc.monitor_timeout);
        chan->mps = le16_to_cpu(rfc.max_pdu_size);
        u16 win = test_bit(FLAG_EXT_CTRL, &chan->flags) ? txwin_ext : rfc.txwin_size;
        if (win < chan->ack_win)
            chan->ack_win = win;
    } else {
        chan->mps = le16_to_cpu(rfc.max_pdu_size);
    }
}

void l2cap_send_simple_conf_rsp(l2cap_chan* chan, u8 ident, u16 flags, u16 result)
{
    u8 data[sizeof(l2cap_conf_rsp)];
    auto* rsp = reinterpret_cast<l2cap_conf_rsp*>(data);
    rsp->scid = cpu_to_le16(chan->dcid);
    rsp->flags = cpu_to_le16(flags);
    rsp->result = cpu_to_le16(result);
    l2cap_send_cmd(chan->conn, ident, L2CAP_CONF_RSP, sizeof(data), data);
}

} // namespace

extern "C" {

void l2cap_send_efs_conf_rsp(l2cap_chan* chan, u8 ident, u16 flags)
{
    u8 data[sizeof(l2cap_conf_rsp)];
    auto* rsp = reinterpret_cast<l2cap_conf_rsp*>(data);
    clear_bit(CONF_LOC_CONF_PEND, &chan->conf_state);
    set_bit(CONF_OUTPUT_DONE, &chan->conf_state);
    rsp->scid = cpu_to_le16(chan->dcid);
    rsp->flags = cpu_to_le16(flags);
    rsp->result = cpu_to_le16(L2CAP_CONF_SUCCESS);
    l2cap_send_cmd(chan->conn, ident, L2CAP_CONF_RSP, sizeof(data), data);
}

// Both directions are settled: the channel becomes ready.
int l2cap_conf_complete(l2cap_chan* chan)
{
    if (chan->mode != L2CAP_MODE_ERTM && chan->mode != L2CAP_MODE_STREAMING)
        chan->fcs = L2CAP_FCS_NONE;
    else if (!test_bit(CONF_NO_FCS_RECV, &chan->conf_state))
        chan->fcs = L2CAP_FCS_CRC16;
    else
        chan->fcs = L2CAP_FCS_NONE;
    if (chan->mode == L2CAP_MODE_ERTM || chan->mode == L2CAP_MODE_STREAMING) {
        int err = l2cap_ertm_init(chan);
        if (err < 0) {
            l2cap_send_disconn_req(chan, -err);
            return err;
        }
    }
    l2cap_chan_ready(chan);
    return 0;
}

int l2cap_build_conf_req(l2cap_chan* chan, void* data)
{
    auto* req = static_cast<l2cap_conf_req*>(data);
    conf_writer w = {req->data, static_cast<u8*>(data) + L2CAP_CONF_BUF, false};
    l2cap_conf_rfc rfc = {chan->mode, 0, 0, 0, 0, 0};
    l2cap_conn* conn = chan->conn;

    if (!chan->num_conf_req && !chan->num_conf_rsp) {
        bool keep = (chan->mode == L2CAP_MODE_ERTM || chan->mode == L2CAP_MODE_STREAMING) &&
                    test_bit(CONF_STATE2_DEVICE, &chan->conf_state);
        if (!keep) {
            if ((chan->mode == L2CAP_MODE_ERTM || chan->mode == L2CAP_MODE_STREAMING) && efs_usable(conn))
                set_bit(FLAG_EFS_ENABLE, &chan->flags);
            chan->mode = l2cap_select_mode(chan->mode, conn->feat_mask);
        }
    }
    if (chan->imtu != L2CAP_DEFAULT_MTU)
        w.add(L2CAP_CONF_MTU, 2, chan->imtu);

    auto fcs_rule = [&] {
        if (!(conn->feat_mask & L2CAP_FEAT_FCS))
            return;
        if (chan->fcs == L2CAP_FCS_NONE || test_bit(CONF_NO_FCS_RECV, &chan->conf_state)) {
            chan->fcs = L2CAP_FCS_NONE;
            w.add(L2CAP_CONF_FCS, 1, chan->fcs);
        }
    };
    switch (chan->mode) {
    case L2CAP_MODE_BASIC:
        if (!(conn->feat_mask & L2CAP_FEAT_ERTM) && !(conn->feat_mask & L2CAP_FEAT_STREAMING))
            break;
        rfc = {L2CAP_MODE_BASIC, 0, 0, 0, 0, 0};
        w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
        break;
    case L2CAP_MODE_ERTM:
        rfc.mode = L2CAP_MODE_ERTM;
        rfc.max_transmit = chan->max_tx;
        __l2cap_set_ertm_timeouts(chan, &rfc);
        rfc.max_pdu_size = cpu_to_le16(our_max_pdu(chan));
        l2cap_txwin_setup(chan);
        rfc.txwin_size = chan->tx_win < L2CAP_DEFAULT_TX_WINDOW ? chan->tx_win : L2CAP_DEFAULT_TX_WINDOW;
        w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
        if (test_bit(FLAG_EFS_ENABLE, &chan->flags))
            l2cap_add_opt_efs(w, chan);
        if (test_bit(FLAG_EXT_CTRL, &chan->flags))
            w.add(L2CAP_CONF_EWS, 2, chan->tx_win);
        fcs_rule();
        break;
    case L2CAP_MODE_STREAMING: {
        l2cap_txwin_setup(chan);
        rfc = {L2CAP_MODE_STREAMING, 0, 0, 0, 0, 0};
        rfc.max_pdu_size = cpu_to_le16(our_max_pdu(chan));
        w.add_bytes(L2CAP_CONF_RFC, sizeof(rfc), &rfc);
        if (test_bit(FLAG_EFS_ENABLE, &chan->flags))
            l2cap_add_opt_efs(w, chan);
        fcs_rule();
        break;
    }
    default:
        break;
    }
    req->dcid = cpu_to_le16(chan->dcid);
    req->flags = 0;
    return (int)(w.ptr - static_cast<u8*>(data));
}

int l2cap_config_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_conf_req))
        return -EPROTO;
    auto* req = reinterpret_cast<l2cap_conf_req*>(data);
    u16 dcid = le16_to_cpu(req->dcid), flags = le16_to_cpu(req->flags);
    l2cap_chan* chan = l2cap_get_chan_by_scid(conn, dcid);
    if (!chan)
        return -ENOENT;
    int err = 0;
    [&] {
        if (chan->state != BT_CONFIG && chan->state != BT_CONNECT2) {
            l2cap_cmd_rej_cid rej;
            rej.reason = cpu_to_le16(L2CAP_REJ_INVALID_CID);
            rej.scid = cpu_to_le16(chan->scid);
            rej.dcid = cpu_to_le16(chan->dcid);
            l2cap_send_cmd(conn, cmd->ident, L2CAP_COMMAND_REJ, sizeof(rej), &rej);
            return;
        }
        int len = cmd_len - sizeof(*req);
        if (len < 0 || chan->conf_len + len > L2CAP_CONF_BUF) {
            l2cap_send_simple_conf_rsp(chan, cmd->ident, flags, L2CAP_CONF_REJECT);
            return;
        }
        memcpy(chan->conf_req + chan->conf_len, req->data, len);
        chan->conf_len += len;
        if (flags & L2CAP_CONF_FLAG_CONTINUATION) {
            l2cap_send_simple_conf_rsp(chan, cmd->ident, flags, L2CAP_CONF_SUCCESS);
            return;
        }
        u8 rsp[L2CAP_CONF_BUF];
        len = l2cap_parse_conf_req(chan, rsp, sizeof(rsp));
        if (len < 0) {
            l2cap_send_disconn_req(chan, ECONNRESET);
            return;
        }
        chan->ident = cmd->ident;
        l2cap_send_cmd(conn, cmd->ident, L2CAP_CONF_RSP, len, rsp);
        chan->num_conf_rsp++;
        chan->conf_len = 0;
        if (!test_bit(CONF_OUTPUT_DONE, &chan->conf_state))
            return;
        if (test_bit(CONF_INPUT_DONE, &chan->conf_state)) {
            err = l2cap_conf_complete(chan);
            return;
        }
        l2cap_send_conf_req_once(chan);
        if (test_bit(CONF_REM_CONF_PEND, &chan->conf_state) && test_bit(CONF_LOC_CONF_PEND, &chan->conf_state)) {
            if (!chan->hs_hcon)
                l2cap_send_efs_conf_rsp(chan, cmd->ident, flags);
            else
                chan->ident = cmd->ident;
        }
    }();
    l2cap_chan_unlock(chan);
    return err;
}

int l2cap_config_rsp(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_conf_rsp))
        return -EPROTO;
    auto* rsp = reinterpret_cast<l2cap_conf_rsp*>(data);
    u16 scid = le16_to_cpu(rsp->scid), flags = le16_to_cpu(rsp->flags), result = le16_to_cpu(rsp->result);
    int len = cmd_len - sizeof(*rsp);
    l2cap_chan* chan = l2cap_get_chan_by_scid(conn, scid);
    if (!chan)
        return 0;
    int err = 0;
    auto disconnect = [&] {
        l2cap_chan_set_err(chan, ECONNRESET);
        __set_chan_timer(chan, L2CAP_DISC_REJ_TIMEOUT);
        l2cap_send_disconn_req(chan, ECONNRESET);
    };
    [&] {
        switch (result) {
        case L2CAP_CONF_SUCCESS:
            l2cap_conf_rfc_get(chan, rsp->data, len);
            clear_bit(CONF_REM_CONF_PEND, &chan->conf_state);
            break;
        case L2CAP_CONF_PENDING: {
            set_bit(CONF_REM_CONF_PEND, &chan->conf_state);
            if (test_bit(CONF_LOC_CONF_PEND, &chan->conf_state)) {
                u8 buf[L2CAP_CONF_BUF];
                int r = l2cap_parse_conf_rsp(chan, rsp->data, len, buf, sizeof(buf), &result);
                if (r < 0) {
                    l2cap_send_disconn_req(chan, ECONNRESET);
                    return;
                }
                if (!chan->hs_hcon) {
                    l2cap_send_efs_conf_rsp(chan, cmd->ident, 0);
                } else {
                    amp_create_logical_link(chan);
                    chan->ident = cmd->ident;
                }
            }
            return;
        }
        case L2CAP_CONF_UNACCEPT:
            if (chan->num_conf_rsp <= L2CAP_MAX_CONF_RSP) {
                if (len > L2CAP_CONF_BUF - (int)sizeof(l2cap_conf_req)) {
                    l2cap_send_disconn_req(chan, ECONNRESET);
                    return;
                }
                u8 req[L2CAP_CONF_BUF];
                result = L2CAP_CONF_SUCCESS;
                int r = l2cap_parse_conf_rsp(chan, rsp->data, len, req, sizeof(req), &result);
                if (r < 0) {
                    l2cap_send_disconn_req(chan, ECONNRESET);
                    return;
                }
                l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_CONF_REQ, r, req);
                chan->num_conf_req++;
                if (result != L2CAP_CONF_SUCCESS)
                    return;
                break;
            }
            disconnect();
            return;
        default:
            disconnect();
            return;
        }
        if (flags & L2CAP_CONF_FLAG_CONTINUATION)
            return;
        set_bit(CONF_INPUT_DONE, &chan->conf_state);
        if (test_bit(CONF_OUTPUT_DONE, &chan->conf_state))
            err = l2cap_conf_complete(chan);
    }();
    l2cap_chan_unlock(chan);
    return err;
}

} // extern "C"
