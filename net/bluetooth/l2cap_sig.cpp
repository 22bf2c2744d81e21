// The signalling channel of a link: building and sending commands,
// identifiers, and the checks and answers for every received command on
// BR/EDR (CID 1) and LE (CID 5) links.
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/slab.h>

namespace {

// The fixed-channel map this side reports; the AMP manager bit follows
// enable_hs each time it is reported.
constinit u8 l2cap_fixed_chan[8] = {L2CAP_FC_L2CAP, 0, 0, 0, 0, 0, 0, 0};

// The header lengths cover the whole command even when it exceeds the link MTU: the first buffer
// takes both headers and what data fits, and the rest hangs off its fragment list without headers.
// With an MTU of 48 and 100 bytes of data, len is 108, the first buffer holds 8 header and 40 data
// bytes, and fragments of 48 and 12 follow. Returns null when an allocation fails.
sk_buff* l2cap_build_cmd(l2cap_conn* conn, u8 code, u8 ident, u16 dlen, const void* data)
{
    unsigned int len = L2CAP_HDR_SIZE + L2CAP_CMD_HDR_SIZE + dlen;
    unsigned int count = len < conn->mtu ? len : conn->mtu;
    sk_buff* skb = bt_skb_alloc(count, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    auto* lh = static_cast<l2cap_hdr*>(skb_put(skb, L2CAP_HDR_SIZE));
    lh->len = cpu_to_le16(L2CAP_CMD_HDR_SIZE + dlen);
    lh->cid = cpu_to_le16(conn->hcon->type == LE_LINK ? L2CAP_CID_LE_SIGNALING : L2CAP_CID_SIGNALING);
    auto* cmd = static_cast<l2cap_cmd_hdr*>(skb_put(skb, L2CAP_CMD_HDR_SIZE));
    cmd->code = code;
    cmd->ident = ident;
    cmd->len = cpu_to_le16(dlen);
    const u8* src = static_cast<const u8*>(data);
    // What the MTU leaves after the two headers, so the link MTU must be at least their 8 bytes
    // for this unsigned subtraction to hold.
    unsigned int room = count - L2CAP_HDR_SIZE - L2CAP_CMD_HDR_SIZE;
    unsigned int first = dlen < room ? dlen : room;
    if (first)
        memcpy(skb_put(skb, first), src, first);
    src += first;
    len -= count;
    sk_buff** frag = &skb_shinfo(skb)->frag_list;
    while (len) {
        count = len < conn->mtu ? len : conn->mtu;
        *frag = bt_skb_alloc(count, GFP_ATOMIC);
        if (!*frag) {
            // The fragments chained so far hang off the first buffer and are released with it.
            kfree_skb(skb);
            return nullptr;
        }
        memcpy(skb_put(*frag, count), src, count);
        len -= count;
        src += count;
        frag = &(*frag)->next;
    }
    return skb;
}

void l2cap_command_rej(l2cap_conn* conn, u8 ident, u16 reason)
{
    l2cap_cmd_rej_unk rej;
    rej.reason = cpu_to_le16(reason);
    l2cap_send_cmd(conn, ident, L2CAP_COMMAND_REJ, sizeof(rej), &rej);
}

// Ends the feature exchange however it went: answered, refused or rejected. Setting the done flag
// makes l2cap_information_rsp ignore late answers and lets l2cap_connect decide on new channels at
// once. Zero matches no received identifier, because l2cap_sig_channel discards commands carrying
// it. The flag must be set before the waiting channels are started again.
void l2cap_conn_info_done(l2cap_conn* conn)
{
    conn->info_state |= L2CAP_INFO_FEAT_MASK_REQ_DONE;
    conn->info_ident = 0;
    l2cap_conn_start(conn);
}

// Gives each raw channel its own clone of the signalling packet. The original stays with the
// caller, which still has to parse it and free it. A failed clone costs just that one channel its
// copy.
void l2cap_raw_recv(l2cap_conn* conn, sk_buff* skb)
{
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list)) {
        if (chan->chan_type != L2CAP_CHAN_RAW)
            continue;
        // A packet that came from this channel's own socket is not handed back to it.
        if (chan->sk && skb->sk == chan->sk)
            continue;
        sk_buff* nskb = skb_clone(skb, GFP_KERNEL);
        if (!nskb)
            continue;
        // A non-zero return means the channel did not take the clone, which is then still ours to
        // free.
        if (chan->ops->recv(chan, nskb))
            kfree_skb(nskb);
    }
    mutex_unlock(&conn->chan_lock);
}

int l2cap_command_rej_rcv(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_cmd_rej_unk))
        return -EPROTO;
    auto* rej = reinterpret_cast<l2cap_cmd_rej_unk*>(data);
    if (le16_to_cpu(rej->reason) != L2CAP_REJ_NOT_UNDERSTOOD)
        return 0;
    // A peer that doesn't know information requests rejects them. That counts as the end of the
    // exchange, provided the identifier is that of our outstanding request; otherwise the channels
    // would wait until the timer runs out. Other rejections change nothing.
    if ((conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_SENT) && cmd->ident == conn->info_ident) {
        cancel_delayed_work(&conn->info_timer);
        l2cap_conn_info_done(conn);
    }
    return 0;
}

} // namespace

// Handles connection requests and AMP create requests alike, since both begin with PSM and source
// CID; the caller has checked the length. An answer under rsp_code goes out in every case, also
// when no channel is made. The returned channel carries a reference the caller must drop, and null
// means the request was refused. The channel list lock is taken before the listener's socket lock.
extern "C" l2cap_chan* l2cap_connect(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u8* data, u8 rsp_code, u8 amp_id)
{
    auto* req = reinterpret_cast<l2cap_conn_req*>(data);
    l2cap_conn_rsp rsp;
    l2cap_chan* chan = nullptr;
    u16 scid = le16_to_cpu(req->scid), dcid = 0;
    __le16 psm = req->psm;
    int result, status = L2CAP_CS_NO_INFO;

    l2cap_chan* pchan = l2cap_global_chan_by_psm(BT_LISTEN, psm, conn->src, conn->dst);
    if (!pchan) {
        result = L2CAP_CR_BAD_PSM;
    } else {
        mutex_lock(&conn->chan_lock);
        sock* parent = pchan->sk;
        if (parent)
            lock_sock(parent);
        [&] {
            // PSM 1, which is service discovery, gets through without the link mode check. For
            // others a failed check also records an authentication failure as the link's reason
            // for disconnecting.
            if (psm != cpu_to_le16(0x0001) && !hci_conn_check_link_mode(conn->hcon)) {
                conn->disc_reason = HCI_ERROR_AUTH_FAILURE;
                result = L2CAP_CR_SEC_BLOCK;
                return;
            }
            result = L2CAP_CR_NO_MEM;
            // The peer's source CID is our destination CID. One already in use on this link would
            // make later lookups ambiguous, so the request is refused with the same result as a
            // failed allocation.
            if (__l2cap_get_chan_by_dcid(conn, scid))
                return;
            chan = pchan->ops->new_connection(pchan);
            if (!chan)
                return;
            // Held for the caller: once the listener is released, its
            // close may take the new channel down.
            l2cap_chan_hold(chan);
            hci_conn_use_get(conn->hcon);
            if (chan->sk) {
                bacpy(&bt_sk(chan->sk)->src, conn->src);
                bacpy(&bt_sk(chan->sk)->dst, conn->dst);
            }
            chan->psm = psm;
            chan->dcid = scid;
            chan->local_amp_id = amp_id;
            __l2cap_chan_add(conn, chan);
            // Read only after the channel has joined the link, so that the answer carries the CID
            // it has there. On refusals dcid stays zero.
            dcid = chan->scid;
            __set_chan_timer(chan, chan->sk ? jiffies_to_msecs(chan->sk->sk_sndtimeo) : L2CAP_CONN_TIMEOUT);
            // A pending answer is followed later by a final one, from l2cap_do_create or
            // __l2cap_connect_rsp_defer for instance, which must carry the identifier of this
            // request.
            chan->ident = cmd->ident;
            // Only a channel with known peer features, settled security, no deferred setup and no
            // AMP controller goes straight to configuration. The others wait in BT_CONNECT2 with a
            // pending result, and the status tells the peer whether authorization or
            // authentication is awaited. No information as status covers both unknown features and
            // an AMP channel awaiting its physical link.
            if (conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_DONE) {
                if (l2cap_chan_check_security(chan)) {
                    if (chan->sk && test_bit(BT_SK_DEFER_SETUP, &bt_sk(chan->sk)->flags)) {
                        l2cap_state_change(chan, BT_CONNECT2);
                        result = L2CAP_CR_PEND;
                        status = L2CAP_CS_AUTHOR_PEND;
                        chan->ops->defer(chan);
                    } else if (amp_id) {
                        l2cap_state_change(chan, BT_CONNECT2);
                        result = L2CAP_CR_PEND;
                    } else {
                        l2cap_state_change(chan, BT_CONFIG);
                        result = L2CAP_CR_SUCCESS;
                    }
                } else {
                    l2cap_state_change(chan, BT_CONNECT2);
                    result = L2CAP_CR_PEND;
                    status = L2CAP_CS_AUTHEN_PEND;
                }
            } else {
                l2cap_state_change(chan, BT_CONNECT2);
                result = L2CAP_CR_PEND;
            }
        }();
        if (parent)
            release_sock(parent);
        mutex_unlock(&conn->chan_lock);
    }
    rsp.scid = cpu_to_le16(scid);
    rsp.dcid = cpu_to_le16(dcid);
    rsp.result = cpu_to_le16(result);
    rsp.status = cpu_to_le16(status);
    l2cap_send_cmd(conn, cmd->ident, rsp_code, sizeof(rsp), &rsp);
    // One feature exchange per link: a second request would only replace
    // the identifier the first answer is matched against.
    if (result == L2CAP_CR_PEND && status == L2CAP_CS_NO_INFO &&
        !(conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_SENT)) {
        conn->info_state |= L2CAP_INFO_FEAT_MASK_REQ_SENT;
        // The identifier has to be stored before the request is sent, as l2cap_send_info_req takes
        // it from the link and the answer is matched against it.
        conn->info_ident = l2cap_get_ident(conn);
        schedule_delayed_work(&conn->info_timer, msecs_to_jiffies(L2CAP_INFO_TIMEOUT));
        l2cap_send_info_req(conn, L2CAP_IT_FEAT_MASK);
    }
    // The configuration request must follow the success answer, which tells the peer the CID of
    // our end. A pending channel is configured later, once its final answer goes out.
    if (chan && result == L2CAP_CR_SUCCESS) {
        l2cap_chan_lock(chan);
        l2cap_send_conf_req_once(chan);
        l2cap_chan_unlock(chan);
    }
    return chan;
}

namespace {

int l2cap_connect_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_conn_req))
        return -EPROTO;
    hci_dev* hdev = conn->hcon->hdev;
    hci_dev_lock(hdev);
    // The atomic test and set reports the device to the management interface once per connection,
    // however many channels the peer requests.
    if (test_bit(HCI_MGMT, &hdev->dev_flags) && !test_and_set_bit(HCI_CONN_MGMT_CONNECTED, &conn->hcon->flags))
        mgmt_device_connected(hdev, &conn->hcon->dst, conn->hcon->type, conn->hcon->dst_type, 0, nullptr, 0,
                              conn->hcon->dev_class);
    hci_dev_unlock(hdev);
    if (l2cap_chan* chan = l2cap_connect(conn, cmd, data, L2CAP_CONN_RSP, 0))
        l2cap_chan_put(chan);
    return 0;
}

// Serves both kinds of answer, as they share one layout. An unknown channel yields an error, which
// l2cap_sig_channel turns into a command reject.
int l2cap_connect_create_rsp(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_conn_rsp))
        return -EPROTO;
    auto* rsp = reinterpret_cast<l2cap_conn_rsp*>(data);
    u16 scid = le16_to_cpu(rsp->scid), dcid = le16_to_cpu(rsp->dcid), result = le16_to_cpu(rsp->result);
    mutex_lock(&conn->chan_lock);
    // An answer may come without our source CID; the identifier of the request then finds the
    // channel.
    l2cap_chan* chan = scid ? __l2cap_get_chan_by_scid(conn, scid) : __l2cap_get_chan_by_ident(conn, cmd->ident);
    if (!chan) {
        mutex_unlock(&conn->chan_lock);
        return -EFAULT;
    }
    l2cap_chan_lock(chan);
    switch (result) {
    case L2CAP_CR_SUCCESS:
        l2cap_state_change(chan, BT_CONFIG);
        // The connect exchange is over, so the channel must no longer be found by its identifier.
        // The peer's CID is stored before the configuration request, which is addressed to it.
        chan->ident = 0;
        chan->dcid = dcid;
        clear_bit(CONF_CONNECT_PEND, &chan->conf_state);
        l2cap_send_conf_req_once(chan);
        break;
    case L2CAP_CR_PEND:
        set_bit(CONF_CONNECT_PEND, &chan->conf_state);
        break;
    default:
        // Any result other than success or pending is final, and the channel is removed with a
        // refused connection as its error.
        l2cap_chan_del(chan, ECONNREFUSED);
        break;
    }
    l2cap_chan_unlock(chan);
    mutex_unlock(&conn->chan_lock);
    return 0;
}

// The destination CID in the request is the peer's view, so it is looked up among our source CIDs.
// A request for an unknown channel is dropped without an answer or a reject.
int l2cap_disconnect_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_disconn_req))
        return -EPROTO;
    auto* req = reinterpret_cast<l2cap_disconn_req*>(data);
    u16 dcid = le16_to_cpu(req->dcid);
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_scid(conn, dcid);
    if (!chan) {
        mutex_unlock(&conn->chan_lock);
        return 0;
    }
    l2cap_chan_lock(chan);
    l2cap_disconn_rsp rsp;
    // The answer repeats the CIDs as the peer sent them, and is built while the channel still has
    // them.
    rsp.dcid = cpu_to_le16(chan->scid);
    rsp.scid = cpu_to_le16(chan->dcid);
    l2cap_send_cmd(conn, cmd->ident, L2CAP_DISCONN_RSP, sizeof(rsp), &rsp);
    if (chan->sk) {
        lock_sock(chan->sk);
        chan->sk->sk_shutdown = SHUTDOWN_MASK;
        release_sock(chan->sk);
    }
    // Deletion takes the channel off the link, so an extra reference keeps it alive until close
    // has run. Close is called with the channel lock released.
    l2cap_chan_hold(chan);
    l2cap_chan_del(chan, ECONNRESET);
    l2cap_chan_unlock(chan);
    chan->ops->close(chan);
    l2cap_chan_put(chan);
    mutex_unlock(&conn->chan_lock);
    return 0;
}

// Completes a disconnect begun by l2cap_send_disconn_req. The source CID in the answer is ours.
// The channel is deleted with error 0, because this close was asked for on our side, whereas
// l2cap_disconnect_req reports a reset.
int l2cap_disconnect_rsp(l2cap_conn* conn, l2cap_cmd_hdr*, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_disconn_rsp))
        return -EPROTO;
    auto* rsp = reinterpret_cast<l2cap_disconn_rsp*>(data);
    u16 scid = le16_to_cpu(rsp->scid);
    mutex_lock(&conn->chan_lock);
    l2cap_chan* chan = __l2cap_get_chan_by_scid(conn, scid);
    if (!chan) {
        mutex_unlock(&conn->chan_lock);
        return 0;
    }
    l2cap_chan_hold(chan);
    l2cap_chan_lock(chan);
    l2cap_chan_del(chan, 0);
    l2cap_chan_unlock(chan);
    chan->ops->close(chan);
    l2cap_chan_put(chan);
    mutex_unlock(&conn->chan_lock);
    return 0;
}

int l2cap_information_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_info_req))
        return -EPROTO;
    u16 type = le16_to_cpu(reinterpret_cast<l2cap_info_req*>(data)->type);
    // Large enough for the longest answer: 2 bytes of type, 2 of result and the 8-byte channel map
    // make 12. The feature mask takes 4 bytes, hence 8 in all, and an unsupported type sends just
    // the first 4.
    u8 buf[12];
    auto* rsp = reinterpret_cast<l2cap_info_rsp*>(buf);
    rsp->type = cpu_to_le16(type);
    rsp->result = cpu_to_le16(L2CAP_IR_SUCCESS);
    if (type == L2CAP_IT_FEAT_MASK) {
        u32 feat_mask = L2CAP_FEAT_FIXED_CHAN;
        if (!disable_ertm)
            feat_mask |= L2CAP_FEAT_ERTM | L2CAP_FEAT_STREAMING | L2CAP_FEAT_FCS;
        if (enable_hs)
            feat_mask |= L2CAP_FEAT_EXT_FLOW | L2CAP_FEAT_EXT_WINDOW;
        put_unaligned_le32(feat_mask, rsp->data);
        l2cap_send_cmd(conn, cmd->ident, L2CAP_INFO_RSP, 8, buf);
    } else if (type == L2CAP_IT_FIXED_CHAN) {
        if (enable_hs)
            l2cap_fixed_chan[0] |= L2CAP_FC_A2MP;
        else
            l2cap_fixed_chan[0] &= ~L2CAP_FC_A2MP;
        memcpy(rsp->data, l2cap_fixed_chan, sizeof(l2cap_fixed_chan));
        l2cap_send_cmd(conn, cmd->ident, L2CAP_INFO_RSP, 12, buf);
    } else {
        rsp->result = cpu_to_le16(L2CAP_IR_NOTSUPP);
        l2cap_send_cmd(conn, cmd->ident, L2CAP_INFO_RSP, 4, buf);
    }
    return 0;
}

// Walks the exchange that l2cap_connect starts: the feature mask first, then the fixed-channel map
// if the mask announces one. Stale, unrequested or late answers are dropped here without an error.
int l2cap_information_rsp(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len < sizeof(l2cap_info_rsp))
        return -EPROTO;
    auto* rsp = reinterpret_cast<l2cap_info_rsp*>(data);
    u16 type = le16_to_cpu(rsp->type), result = le16_to_cpu(rsp->result);
    if (cmd->ident != conn->info_ident || (conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_DONE))
        return 0;
    // A successful answer has 4 bytes of type and result before its data: the mask needs 4 more,
    // and of the channel map only the first byte is used.
    if ((type == L2CAP_IT_FEAT_MASK && !result && cmd_len < 8) ||
        (type == L2CAP_IT_FIXED_CHAN && !result && cmd_len < 5))
        return -EPROTO;
    // The information timer stays the backstop of every step: a lost
    // fixed-channel answer, or an answer of the wrong type, must not leave
    // the link's channels waiting for good.
    if (result) {
        cancel_delayed_work(&conn->info_timer);
        l2cap_conn_info_done(conn);
        return 0;
    }
    if (type == L2CAP_IT_FEAT_MASK) {
        conn->feat_mask = get_unaligned_le32(rsp->data);
        if (conn->feat_mask & L2CAP_FEAT_FIXED_CHAN) {
            // The second step gets an identifier of its own, so a repeated answer to the first no
            // longer matches, and the timer starts over with its full time.
            conn->info_ident = l2cap_get_ident(conn);
            mod_delayed_work(system_wq, &conn->info_timer, msecs_to_jiffies(L2CAP_INFO_TIMEOUT));
            l2cap_send_info_req(conn, L2CAP_IT_FIXED_CHAN);
        } else {
            cancel_delayed_work(&conn->info_timer);
            l2cap_conn_info_done(conn);
        }
    } else if (type == L2CAP_IT_FIXED_CHAN) {
        cancel_delayed_work(&conn->info_timer);
        conn->fixed_chan_mask = rsp->data[0];
        l2cap_conn_info_done(conn);
    }
    return 0;
}

// Only the master sets an LE link's parameters, so in the other role the request ends in a command
// reject. Values out of range get a proper answer saying rejected. Accepted ones are answered
// first and then applied.
int l2cap_conn_param_update(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    hci_conn* hcon = conn->hcon;
    if (!(hcon->link_mode & HCI_LM_MASTER))
        return -EINVAL;
    if (cmd_len != sizeof(l2cap_conn_param_update_req))
        return -EPROTO;
    auto* req = reinterpret_cast<l2cap_conn_param_update_req*>(data);
    u16 min = le16_to_cpu(req->min), max = le16_to_cpu(req->max), latency = le16_to_cpu(req->latency),
        to_multiplier = le16_to_cpu(req->to_multiplier);
    // Intervals count in 1.25 ms and the timeout in 10 ms, so multiplying the timeout by 8 brings
    // both to one unit. The longest interval must stay below the timeout.
    bool bad = min > max || min < 6 || max > 3200 || to_multiplier < 10 || to_multiplier > 3200 ||
               max >= to_multiplier * 8 || latency > 499;
    if (!bad) {
        // Reached only with max at least 6, so the division is sound. The latency may skip only as
        // many events as fit into the timeout: an interval of 40 (50 ms) and a timeout of 100 (1
        // s) give 800 / 40 - 1 = 19, so a latency of 19 passes and 20 is rejected.
        u16 max_latency = (to_multiplier * 8 / max) - 1;
        bad = latency > max_latency;
    }
    l2cap_conn_param_update_rsp rsp;
    rsp.result = cpu_to_le16(bad ? L2CAP_CONN_PARAM_REJECTED : L2CAP_CONN_PARAM_ACCEPTED);
    l2cap_send_cmd(conn, cmd->ident, L2CAP_CONN_PARAM_UPDATE_RSP, sizeof(rsp), &rsp);
    if (!bad)
        hci_le_conn_update(hcon, min, max, latency, to_multiplier);
    return 0;
}

// A non-zero return from here or from a handler makes l2cap_sig_channel send a command reject.
// Handlers therefore return 0 both when they have answered themselves and when a command is to be
// ignored.
int l2cap_bredr_sig_cmd(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    switch (cmd->code) {
    case L2CAP_COMMAND_REJ:
        return l2cap_command_rej_rcv(conn, cmd, cmd_len, data);
    case L2CAP_CONN_REQ:
        return l2cap_connect_req(conn, cmd, cmd_len, data);
    case L2CAP_CONN_RSP:
    case L2CAP_CREATE_CHAN_RSP:
        return l2cap_connect_create_rsp(conn, cmd, cmd_len, data);
    case L2CAP_CONF_REQ:
        return l2cap_config_req(conn, cmd, cmd_len, data);
    case L2CAP_CONF_RSP:
        return l2cap_config_rsp(conn, cmd, cmd_len, data);
    case L2CAP_DISCONN_REQ:
        return l2cap_disconnect_req(conn, cmd, cmd_len, data);
    case L2CAP_DISCONN_RSP:
        return l2cap_disconnect_rsp(conn, cmd, cmd_len, data);
    case L2CAP_ECHO_REQ:
        // The peer's data goes back unchanged under the same identifier.
        l2cap_send_cmd(conn, cmd->ident, L2CAP_ECHO_RSP, cmd_len, data);
        return 0;
    case L2CAP_ECHO_RSP:
        return 0;
    case L2CAP_INFO_REQ:
        return l2cap_information_req(conn, cmd, cmd_len, data);
    case L2CAP_INFO_RSP:
        return l2cap_information_rsp(conn, cmd, cmd_len, data);
    case L2CAP_CREATE_CHAN_REQ:
        return l2cap_create_channel_req(conn, cmd, cmd_len, data);
    case L2CAP_MOVE_CHAN_REQ:
        return l2cap_move_channel_req(conn, cmd, cmd_len, data);
    case L2CAP_MOVE_CHAN_RSP:
        return l2cap_move_channel_rsp(conn, cmd, cmd_len, data);
    case L2CAP_MOVE_CHAN_CFM:
        return l2cap_move_channel_confirm(conn, cmd, cmd_len, data);
    case L2CAP_MOVE_CHAN_CFM_RSP:
        return l2cap_move_channel_confirm_rsp(conn, cmd, cmd_len, data);
    default:
        BT_ERR("Unknown BR/EDR signaling command 0x%2.2x\n", cmd->code);
        return -EINVAL;
    }
}

// LE links know just the parameter update here. Rejects and update answers need no action, and
// every other code, channel requests included, is rejected.
int l2cap_le_sig_cmd(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    switch (cmd->code) {
    case L2CAP_COMMAND_REJ:
    case L2CAP_CONN_PARAM_UPDATE_RSP:
        return 0;
    case L2CAP_CONN_PARAM_UPDATE_REQ:
        return l2cap_conn_param_update(conn, cmd, cmd_len, data);
    default:
        BT_ERR("Unknown LE signaling command 0x%2.2x\n", cmd->code);
        return -EINVAL;
    }
}

} // namespace

extern "C" {

// Hands out 1 to 128 and then starts again at 1. Zero is left out because it is no valid
// identifier on receipt and marks the absence of a pending exchange. The lock keeps two concurrent
// senders from getting the same number.
u8 l2cap_get_ident(l2cap_conn* conn)
{
    spin_lock(&conn->lock);
    if (++conn->tx_ident > 128)
        conn->tx_ident = 1;
    u8 id = conn->tx_ident;
    spin_unlock(&conn->lock);
    return id;
}

// Callers learn nothing of a failed allocation: the command is simply not sent, and a lost request
// is left to whatever timer its sender set.
void l2cap_send_cmd(l2cap_conn* conn, u8 ident, u8 code, u16 len, const void* data)
{
    sk_buff* skb = l2cap_build_cmd(conn, code, ident, len, data);
    if (!skb)
        return;
    // Signalling is marked as not to be flushed where the controller supports that, since a
    // discarded command would stall its exchange.
    u16 flags = lmp_no_flush_capable(conn->hcon->hdev) ? ACL_START_NO_FLUSH : ACL_START;
    bt_cb(skb)->force_active = BT_POWER_FORCE_ACTIVE_ON;
    skb->priority = 7;
    hci_send_acl(conn->hchan, skb, flags);
}

void l2cap_send_info_req(l2cap_conn* conn, u16 type)
{
    l2cap_info_req req;
    req.type = cpu_to_le16(type);
    l2cap_send_cmd(conn, conn->info_ident, L2CAP_INFO_REQ, sizeof(req), &req);
}

// Starts the disconnect and leaves the channel in BT_DISCONN; the peer's answer removes it in
// l2cap_disconnect_rsp. A channel without a link is left untouched.
void l2cap_send_disconn_req(l2cap_chan* chan, int err)
{
    l2cap_conn* conn = chan->conn;
    if (!conn)
        return;
    if (chan->mode == L2CAP_MODE_ERTM && chan->state == BT_CONNECTED)
        l2cap_ertm_stop_timers(chan);
    // The AMP manager's channel is fixed and was never connected by command, so there is nothing
    // to ask of the peer and only the state changes.
    if (chan->chan_type == L2CAP_CHAN_CONN_FIX_A2MP) {
        l2cap_state_change(chan, BT_DISCONN);
        return;
    }
    l2cap_disconn_req req;
    req.dcid = cpu_to_le16(chan->dcid);
    req.scid = cpu_to_le16(chan->scid);
    l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_DISCONN_REQ, sizeof(req), &req);
    if (chan->sk)
        lock_sock(chan->sk);
    // State and error change under one hold of the socket lock, so that whoever takes that lock
    // sees both.
    l2cap_state_change(chan, BT_DISCONN);
    if (chan->sk) {
        chan->sk->sk_err = err;
        release_sock(chan->sk);
    }
}

// Gives the final success for a request l2cap_connect left pending. It reuses the stored
// identifier, and an AMP channel is answered as a create request, the others as a connection
// request.
void __l2cap_connect_rsp_defer(l2cap_chan* chan)
{
    l2cap_conn* conn = chan->conn;
    l2cap_conn_rsp rsp;
    rsp.scid = cpu_to_le16(chan->dcid);
    rsp.dcid = cpu_to_le16(chan->scid);
    rsp.result = cpu_to_le16(L2CAP_CR_SUCCESS);
    rsp.status = cpu_to_le16(L2CAP_CS_NO_INFO);
    l2cap_send_cmd(conn, chan->ident, chan->local_amp_id ? L2CAP_CREATE_CHAN_RSP : L2CAP_CONN_RSP, sizeof(rsp), &rsp);
    l2cap_send_conf_req_once(chan);
}

// Several paths lead to configuration, among them l2cap_connect, the peer's connect answer and the
// deferred accept. The atomic flag lets only the first of them send the opening request.
void l2cap_send_conf_req_once(l2cap_chan* chan)
{
    if (test_and_set_bit(CONF_REQ_SENT, &chan->conf_state))
        return;
    u8 buf[128];
    int len = l2cap_build_conf_req(chan, buf);
    l2cap_send_cmd(chan->conn, l2cap_get_ident(chan->conn), L2CAP_CONF_REQ, len, buf);
    chan->num_conf_req++;
}

// Takes over the buffer and frees it at the end. Raw channels see the packet whole before it is
// taken apart. One packet can carry several commands: of 20 bytes, a command with 8 bytes of data
// uses 12, and one with 4 uses the remaining 8.
void l2cap_sig_channel(l2cap_conn* conn, sk_buff* skb)
{
    l2cap_raw_recv(conn, skb);
    u8* data = skb->data;
    unsigned int len = skb->len;
    bool le = conn->hcon->type == LE_LINK;
    while (len >= L2CAP_CMD_HDR_SIZE) {
        l2cap_cmd_hdr cmd;
        // Commands follow each other at any byte offset, so the header is copied out instead of
        // being read in place.
        memcpy(&cmd, data, L2CAP_CMD_HDR_SIZE);
        data += L2CAP_CMD_HDR_SIZE;
        len -= L2CAP_CMD_HDR_SIZE;
        u16 cmd_len = le16_to_cpu(cmd.len);
        // A length beyond the remaining bytes leaves no way to find the next command, so the rest
        // of the packet is dropped. The handlers rely on this check: cmd_len bytes are present at
        // data.
        if (cmd_len > len || !cmd.ident)
            break;
        int err = le ? l2cap_le_sig_cmd(conn, &cmd, cmd_len, data) : l2cap_bredr_sig_cmd(conn, &cmd, cmd_len, data);
        // Whatever error a handler returns, the peer gets the same reason, not understood. The
        // loop then steps over the command and goes on, so one bad command doesn't cost those
        // behind it.
        if (err) {
            BT_ERR("Wrong link type (%d)\n", err);
            l2cap_command_rej(conn, cmd.ident, L2CAP_REJ_NOT_UNDERSTOOD);
        }
        data += cmd_len;
        len -= cmd_len;
    }
    kfree_skb(skb);
}

} // extern "C"
