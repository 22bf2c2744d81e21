// The AMP manager protocol: one manager per BR/EDR link, speaking over the
// fixed channel 3 in enhanced retransmission mode.  Malformed commands are
// answered with Command Reject and never take the channel down.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/hci_core.h>

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/socket.h>
#include <drelm/uio.h>

#include <asm/uaccess.h>

extern "C" {
LIST_HEAD(amp_mgr_list);
DEFINE_MUTEX(amp_mgr_list_lock);
}

namespace {

// Takes len bytes off the front of the frame, or nothing when fewer remain.
const u8* take(sk_buff* skb, unsigned int len)
{
    if (skb->len < len)
        return nullptr;
    const u8* p = skb->data;
    skb_pull(skb, len);
    return p;
}

// Removes the MTU and the chained extended-feature words of a discover
// command; EINVAL when they run past the command.
int skip_discover_header(sk_buff* skb, u16* len)
{
    const u8* p = take(skb, 4);
    *len -= 4;
    u16 feat = get_unaligned_le16(p + 2);
    while (feat & A2MP_FEAT_EXT) {
        if (*len < 2)
            return -EINVAL;
        feat = get_unaligned_le16(take(skb, 2));
        *len -= 2;
    }
    return 0;
}

int a2mp_command_rej(amp_mgr*, sk_buff* skb, const a2mp_cmd* hdr)
{
    if (le16_to_cpu(hdr->len) >= 2)
        skb_pull(skb, 2);
    return 0;
}

int a2mp_discover_req(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    u16 len = le16_to_cpu(hdr->len);
    if (len < sizeof(a2mp_discov_req))
        return -EINVAL;
    if (skip_discover_header(skb, &len))
        return -EINVAL;
    skb_pull(skb, len);

    read_lock(&hci_dev_list_lock);
    unsigned int n = 0;
    for (hci_dev* hdev : list_entries(&hci_dev_list, &hci_dev::list)) {
        (void)hdev;
        n++;
    }
    if (n == 0)
        n = 1;
    unsigned int size = sizeof(a2mp_discov_req) + n * sizeof(a2mp_cl);
    auto* rsp = static_cast<u8*>(kzalloc(size, GFP_ATOMIC));
    if (!rsp) {
        read_unlock(&hci_dev_list_lock);
        return -ENOMEM;
    }
    put_unaligned_le16(A2MP_DEFAULT_MTU, rsp);
    put_unaligned_le16(0, rsp + 2);
    auto* cl = reinterpret_cast<a2mp_cl*>(rsp + 4);
    cl[0] = {0, HCI_BREDR, 0x01};
    unsigned int i = 1;
    for (hci_dev* hdev : list_entries(&hci_dev_list, &hci_dev::list)) {
        if (i >= n)
            break;
        if (hdev->id == 0)
            continue;
        cl[i++] = {static_cast<u8>(hdev->id), hdev->amp_type, hdev->amp_status};
    }
    read_unlock(&hci_dev_list_lock);
    a2mp_send(mgr, A2MP_DISCOVER_RSP, hdr->ident, size, rsp);
    kfree(rsp);
    return 0;
}

// Without a remote AMP the channels waiting on this link go ahead over
// BR/EDR.
void fall_back_to_bredr(amp_mgr* mgr)
{
    l2cap_conn* conn = mgr->l2cap_conn;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list)) {
        if (chan == mgr->a2mp_chan)
            continue;
        l2cap_chan_lock(chan);
        if (chan->state == BT_CONNECT)
            l2cap_send_conn_req(chan);
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

int a2mp_discover_rsp(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    u16 len = le16_to_cpu(hdr->len);
    if (len < sizeof(a2mp_discov_req))
        return -EINVAL;
    if (skip_discover_header(skb, &len))
        return -EINVAL;
    bool found = false;
    while (len >= sizeof(a2mp_cl)) {
        const auto* cl = reinterpret_cast<const a2mp_cl*>(take(skb, sizeof(a2mp_cl)));
        len -= sizeof(a2mp_cl);
        if (cl->id != 0 && cl->type == HCI_AMP) {
            found = true;
            u8 id = cl->id;
            a2mp_send(mgr, A2MP_GETINFO_REQ, __next_ident(mgr), 1, &id);
        }
    }
    skb_pull(skb, len);
    if (!found)
        fall_back_to_bredr(mgr);
    return 0;
}

int a2mp_change_notify(amp_mgr*, sk_buff* skb, const a2mp_cmd* hdr)
{
    u16 len = le16_to_cpu(hdr->len);
    while (len >= sizeof(a2mp_cl)) {
        skb_pull(skb, sizeof(a2mp_cl));
        len -= sizeof(a2mp_cl);
    }
    return 0;
}

int a2mp_getinfo_req(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    if (le16_to_cpu(hdr->len) < 1)
        return -EINVAL;
    u8 id = *take(skb, 1);
    hci_dev* hdev = hci_dev_get(id);
    if (hdev && hdev->dev_type == HCI_AMP) {
        set_bit(READ_LOC_AMP_INFO, &mgr->state);
        hci_send_cmd(hdev, HCI_OP_READ_LOCAL_AMP_INFO, 0, nullptr);
    } else {
        a2mp_info_rsp rsp = {};
        rsp.id = id;
        rsp.status = A2MP_STATUS_INVALID_CTRL_ID;
        a2mp_send(mgr, A2MP_GETINFO_RSP, hdr->ident, sizeof(rsp), &rsp);
    }
    if (hdev)
        hci_dev_put(hdev);
    return 0;
}

int a2mp_getinfo_rsp(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    if (le16_to_cpu(hdr->len) < sizeof(a2mp_info_rsp))
        return -EINVAL;
    const auto* rsp = reinterpret_cast<const a2mp_info_rsp*>(skb->data);
    if (rsp->status)
        return -EINVAL;
    u8 id = rsp->id;
    // A peer repeating itself keeps one record per controller, not a list
    // that grows with every answer.
    if (amp_ctrl* known = amp_ctrl_lookup(mgr, id))
        amp_ctrl_put(known);
    else if (!amp_ctrl_add(mgr, id))
        return -ENOMEM;
    a2mp_send(mgr, A2MP_GETAMPASSOC_REQ, __next_ident(mgr), 1, &id);
    skb_pull(skb, sizeof(a2mp_info_rsp));
    return 0;
}

// Whether a manager already waits for our controller's ASSOC.  Only looked
// at: the waiting manager still gets its answer when the read completes.
bool loc_assoc_read_pending()
{
    bool pending = false;
    mutex_lock(&amp_mgr_list_lock);
    for (amp_mgr* mgr : list_entries(&amp_mgr_list, &amp_mgr::list)) {
        if (test_bit(READ_LOC_AMP_ASSOC, &mgr->state)) {
            pending = true;
            break;
        }
    }
    mutex_unlock(&amp_mgr_list_lock);
    return pending;
}

int a2mp_getampassoc_req(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    if (le16_to_cpu(hdr->len) < 1)
        return -EINVAL;
    u8 id = *take(skb, 1);
    hci_dev* hdev = hci_dev_get(id);
    bool collision = loc_assoc_read_pending();
    if (!hdev || hdev->amp_type == HCI_BREDR || collision) {
        a2mp_amp_assoc_rsp rsp = {id, static_cast<u8>(collision ? A2MP_STATUS_COLLISION_OCCURED : A2MP_STATUS_INVALID_CTRL_ID)};
        a2mp_send(mgr, A2MP_GETAMPASSOC_RSP, hdr->ident, sizeof(rsp), &rsp);
    } else {
        amp_read_loc_assoc(hdev, mgr);
    }
    if (hdev)
        hci_dev_put(hdev);
    return 0;
}

// Replaces a peer controller's ASSOC; false when there is no memory.
bool set_remote_assoc(amp_ctrl* ctrl, const u8* data, u16 len)
{
    auto* assoc = static_cast<u8*>(kmemdup(data, len, GFP_KERNEL));
    if (!assoc && len)
        return false;
    kfree(ctrl->assoc);
    ctrl->assoc = assoc;
    ctrl->assoc_len = ctrl->assoc_rem_len = len;
    ctrl->assoc_len_so_far = 0;
    return true;
}

int a2mp_getampassoc_rsp(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    u16 len = le16_to_cpu(hdr->len);
    if (len < sizeof(a2mp_amp_assoc_rsp))
        return -EINVAL;
    const auto* rsp = reinterpret_cast<const a2mp_amp_assoc_rsp*>(skb->data);
    if (rsp->status)
        return -EINVAL;
    u8 id = rsp->id;
    if (amp_ctrl* ctrl = amp_ctrl_lookup(mgr, id)) {
        bool ok = set_remote_assoc(ctrl, rsp->amp_assoc, len - sizeof(a2mp_amp_assoc_rsp));
        amp_ctrl_put(ctrl);
        if (!ok)
            return -ENOMEM;
    }
    skb_pull(skb, len);
    hci_dev* hdev = hci_dev_get(id);
    if (!hdev)
        return -EINVAL;
    if (hci_conn* hcon = phylink_add(hdev, mgr, id, true)) {
        if (mgr->bredr_chan)
            mgr->bredr_chan->remote_amp_id = id;
        amp_create_phylink(hdev, mgr, hcon);
    }
    hci_dev_put(hdev);
    return 0;
}

int a2mp_createphyslink_req(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    u16 len = le16_to_cpu(hdr->len);
    if (len < sizeof(a2mp_physlink_req))
        return -EINVAL;
    const auto* req = reinterpret_cast<const a2mp_physlink_req*>(skb->data);
    a2mp_physlink_rsp rsp = {req->remote_id, req->local_id, A2MP_STATUS_INVALID_CTRL_ID};
    hci_dev* hdev = hci_dev_get(req->remote_id);
    int err = 0;
    if (hdev && hdev->amp_type == HCI_AMP) {
        amp_ctrl* ctrl = amp_ctrl_lookup(mgr, req->local_id);
        if (!ctrl) {
            ctrl = amp_ctrl_add(mgr, req->local_id);
            if (ctrl)
                amp_ctrl_get(ctrl);
        }
        rsp.status = A2MP_STATUS_UNABLE_START_LINK_CREATION;
        if (ctrl) {
            bool ok = set_remote_assoc(ctrl, req->amp_assoc, len - sizeof(a2mp_physlink_req));
            amp_ctrl_put(ctrl);
            if (!ok) {
                err = -ENOMEM;
            } else if (hci_conn* hcon = phylink_add(hdev, mgr, req->local_id, false)) {
                // Without a key the link is gone at once and the peer is
                // told so now: no write of its ASSOC will ever answer.
                if (amp_accept_phylink(hdev, mgr, hcon))
                    rsp.status = A2MP_STATUS_SUCCESS;
            }
        }
    }
    if (hdev)
        hci_dev_put(hdev);
    skb_pull(skb, len);
    if (err)
        return err;
    if (rsp.status == A2MP_STATUS_SUCCESS) {
        // Answered once the peer's ASSOC is written to our controller.
        set_bit(WRITE_REMOTE_AMP_ASSOC, &mgr->state);
        mgr->ident = hdr->ident;
        return 0;
    }
    a2mp_send(mgr, A2MP_CREATEPHYSLINK_RSP, hdr->ident, sizeof(rsp), &rsp);
    return 0;
}

int a2mp_discphyslink_req(amp_mgr* mgr, sk_buff* skb, const a2mp_cmd* hdr)
{
    if (le16_to_cpu(hdr->len) < 2)
        return -EINVAL;
    const u8* req = take(skb, 2);
    a2mp_physlink_rsp rsp = {req[1], req[0], A2MP_STATUS_SUCCESS};
    hci_dev* hdev = hci_dev_get(req[1]);
    if (!hdev) {
        rsp.status = A2MP_STATUS_INVALID_CTRL_ID;
    } else {
        if (!hci_conn_find_by_addr(hdev, AMP_LINK, &mgr->l2cap_conn->hcon->dst)) {
            BT_ERR("No phys link exist\n");
            rsp.status = A2MP_STATUS_NO_PHYSICAL_LINK_EXISTS;
        }
        hci_dev_put(hdev);
    }
    a2mp_send(mgr, A2MP_DISCONNPHYSLINK_RSP, hdr->ident, sizeof(rsp), &rsp);
    return 0;
}

int a2mp_cmd_skip(amp_mgr*, sk_buff* skb, const a2mp_cmd* hdr)
{
    skb_pull(skb, le16_to_cpu(hdr->len));
    return 0;
}

int a2mp_chan_recv_cb(l2cap_chan* chan, sk_buff* skb)
{
    auto* mgr = static_cast<amp_mgr*>(chan->data);
    if (!mgr) {
        kfree_skb(skb);
        return 0;
    }
    amp_mgr_get(mgr);
    int err = 0;
    u8 ident = 0;
    while (skb->len >= sizeof(a2mp_cmd)) {
        a2mp_cmd hdr;
        memcpy(&hdr, take(skb, sizeof(hdr)), sizeof(hdr));
        u16 len = le16_to_cpu(hdr.len);
        ident = hdr.ident;
        if (len > skb->len || !hdr.ident) {
            err = -EINVAL;
            break;
        }
        mgr->ident = hdr.ident;
        bool stop = false;
        switch (hdr.code) {
        case A2MP_COMMAND_REJ:
            err = a2mp_command_rej(mgr, skb, &hdr);
            break;
        case A2MP_DISCOVER_REQ:
            err = a2mp_discover_req(mgr, skb, &hdr);
            break;
        case A2MP_DISCOVER_RSP:
            err = a2mp_discover_rsp(mgr, skb, &hdr);
            break;
        case A2MP_CHANGE_NOTIFY:
            err = a2mp_change_notify(mgr, skb, &hdr);
            stop = true;
            break;
        case A2MP_CHANGE_RSP:
        case A2MP_CREATEPHYSLINK_RSP:
        case A2MP_DISCONNPHYSLINK_RSP:
            err = a2mp_cmd_skip(mgr, skb, &hdr);
            break;
        case A2MP_GETINFO_REQ:
            err = a2mp_getinfo_req(mgr, skb, &hdr);
            break;
        case A2MP_GETINFO_RSP:
            err = a2mp_getinfo_rsp(mgr, skb, &hdr);
            break;
        case A2MP_GETAMPASSOC_REQ:
            err = a2mp_getampassoc_req(mgr, skb, &hdr);
            break;
        case A2MP_GETAMPASSOC_RSP:
            err = a2mp_getampassoc_rsp(mgr, skb, &hdr);
            break;
        case A2MP_CREATEPHYSLINK_REQ:
            err = a2mp_createphyslink_req(mgr, skb, &hdr);
            break;
        case A2MP_DISCONNPHYSLINK_REQ:
            err = a2mp_discphyslink_req(mgr, skb, &hdr);
            break;
        default:
            BT_ERR("Unknown A2MP sig cmd 0x%2.2x\n", hdr.code);
            err = -EINVAL;
            break;
        }
        // A handler that failed early may have left its data: the rest of
        // the frame cannot be parsed.
        if (stop || err)
            break;
    }
    if (err) {
        u8 reason[2] = {0, 0};
        a2mp_send(mgr, A2MP_COMMAND_REJ, ident, sizeof(reason), reason);
    }
    kfree_skb(skb);
    amp_mgr_put(mgr);
    return 0;
}

// The A2MP channel is gone (closed, or deleted with its link): the manager
// lets go of the channel and of the link, which may be freed next, and drops
// the channel's reference.  Physical links may keep the manager a while;
// whatever reaches it then finds nothing to send on.
// AMP links the manager made may carry channels of its BR/EDR link, and
// point at that link's L2CAP record, which goes with the link: data
// arriving on them later must not find it.
void forget_l2cap_on_amp_links(amp_mgr* mgr)
{
    if (!mgr->l2cap_conn)
        return;
    read_lock(&hci_dev_list_lock);
    rcu_read_lock();
    for (hci_dev* hdev : list_entries(&hci_dev_list, &hci_dev::list)) {
        if (hdev->dev_type != HCI_AMP)
            continue;
        for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list))
            if (c->type == AMP_LINK && c->amp_mgr == mgr && c->l2cap_data == mgr->l2cap_conn)
                c->l2cap_data = nullptr;
    }
    rcu_read_unlock();
    read_unlock(&hci_dev_list_lock);
}

void a2mp_detach_mgr(l2cap_chan* chan)
{
    auto* mgr = static_cast<amp_mgr*>(chan->data);
    if (!mgr)
        return;
    chan->data = nullptr;
    forget_l2cap_on_amp_links(mgr);
    if (mgr->l2cap_conn && mgr->l2cap_conn->hcon->amp_mgr == mgr)
        mgr->l2cap_conn->hcon->amp_mgr = nullptr;
    mgr->a2mp_chan = nullptr;
    mgr->l2cap_conn = nullptr;
    mgr->bredr_chan = nullptr;
    amp_mgr_put(mgr);
}

void a2mp_chan_close_cb(l2cap_chan* chan)
{
    a2mp_detach_mgr(chan);
    l2cap_chan_put(chan);
}

void a2mp_chan_state_change_cb(l2cap_chan* chan, int state)
{
    if (!chan->data)
        return;
    chan->state = state;
    if (state == BT_CLOSED)
        a2mp_detach_mgr(chan);
}

sk_buff* a2mp_chan_alloc_skb_cb(l2cap_chan*, unsigned long len, int)
{
    sk_buff* skb = bt_skb_alloc(len, GFP_KERNEL);
    return skb ? skb : static_cast<sk_buff*>(ERR_PTR(-ENOMEM));
}

const l2cap_ops a2mp_chan_ops = {
    .name = "L2CAP A2MP channel",
    .new_connection = l2cap_chan_no_new_connection,
    .recv = a2mp_chan_recv_cb,
    .teardown = l2cap_chan_no_teardown,
    .close = a2mp_chan_close_cb,
    .state_change = a2mp_chan_state_change_cb,
    .ready = l2cap_chan_no_ready,
    .defer = l2cap_chan_no_defer,
    .alloc_skb = a2mp_chan_alloc_skb_cb,
};

l2cap_chan* a2mp_chan_open(l2cap_conn* conn, bool locked)
{
    l2cap_chan* chan = l2cap_chan_create();
    if (!chan)
        return nullptr;
    chan->chan_type = L2CAP_CHAN_CONN_FIX_A2MP;
    chan->flush_to = L2CAP_DEFAULT_FLUSH_TO;
    chan->ops = &a2mp_chan_ops;
    l2cap_chan_set_defaults(chan);
    chan->remote_max_tx = chan->max_tx;
    chan->remote_tx_win = chan->tx_win;
    chan->retrans_timeout = 2000;
    chan->monitor_timeout = 12000;
    skb_queue_head_init(&chan->tx_q);
    chan->mode = L2CAP_MODE_ERTM;
    if (l2cap_ertm_init(chan) < 0) {
        l2cap_chan_del(chan, 0);
        return nullptr;
    }
    chan->conf_state = 0;
    if (locked)
        __l2cap_chan_add(conn, chan);
    else
        l2cap_chan_add(conn, chan);
    chan->remote_mps = chan->omtu;
    chan->mps = chan->omtu;
    chan->state = BT_CONNECTED;
    return chan;
}

amp_mgr* amp_mgr_create(l2cap_conn* conn, bool locked)
{
    auto* mgr = static_cast<amp_mgr*>(kzalloc(sizeof(amp_mgr), GFP_KERNEL));
    if (!mgr)
        return nullptr;
    mgr->l2cap_conn = conn;
    l2cap_chan* chan = a2mp_chan_open(conn, locked);
    if (!chan) {
        kfree(mgr);
        return nullptr;
    }
    mgr->a2mp_chan = chan;
    chan->data = mgr;
    conn->hcon->amp_mgr = mgr;
    atomic_set(&mgr->refcount, 1);
    INIT_LIST_HEAD(&mgr->amp_ctrls);
    mutex_init(&mgr->amp_ctrls_lock);
    mutex_lock(&amp_mgr_list_lock);
    list_add(&mgr->list, &amp_mgr_list);
    mutex_unlock(&amp_mgr_list_lock);
    return mgr;
}

} // namespace

extern "C" {

u8 __next_ident(amp_mgr* mgr)
{
    if (++mgr->ident == 0)
        mgr->ident = 1;
    return mgr->ident;
}

void a2mp_send(amp_mgr* mgr, u8 code, u8 ident, u16 len, const void* data)
{
    l2cap_chan* chan = mgr->a2mp_chan;
    if (!chan)
        return;
    u16 total = sizeof(a2mp_cmd) + len;
    auto* cmd = static_cast<a2mp_cmd*>(kzalloc(total, GFP_KERNEL));
    if (!cmd)
        return;
    cmd->code = code;
    cmd->ident = ident;
    cmd->len = cpu_to_le16(len);
    if (len)
        memcpy(cmd->data, data, len);
    iovec iv = {cmd, total};
    msghdr msg = {};
    msg.msg_iov = &iv;
    msg.msg_iovlen = 1;
    // The frame is built in kernel memory.
    mm_segment_t oldfs = get_fs();
    set_fs(get_ds());
    l2cap_chan_send(chan, &msg, total, 0);
    set_fs(oldfs);
    kfree(cmd);
}

void amp_mgr_get(amp_mgr* mgr)
{
    WARN_ON(atomic_read(&mgr->refcount) == 0);
    atomic_inc(&mgr->refcount);
}

int amp_mgr_put(amp_mgr* mgr)
{
    if (!atomic_dec_and_test(&mgr->refcount))
        return 0;
    mutex_lock(&amp_mgr_list_lock);
    list_del(&mgr->list);
    mutex_unlock(&amp_mgr_list_lock);
    amp_ctrl_list_flush(mgr);
    kfree(mgr);
    return 1;
}

amp_mgr* amp_mgr_lookup_by_state(u8 state)
{
    amp_mgr* found = nullptr;
    mutex_lock(&amp_mgr_list_lock);
    for (amp_mgr* mgr : list_entries(&amp_mgr_list, &amp_mgr::list)) {
        if (test_and_clear_bit(state, &mgr->state)) {
            amp_mgr_get(mgr);
            found = mgr;
            break;
        }
    }
    mutex_unlock(&amp_mgr_list_lock);
    return found;
}

l2cap_chan* a2mp_channel_create(l2cap_conn* conn, sk_buff*)
{
    amp_mgr* mgr = amp_mgr_create(conn, false);
    if (!mgr) {
        BT_ERR("Could not create AMP manager\n");
        return nullptr;
    }
    return mgr->a2mp_chan;
}

void a2mp_discover_amp(l2cap_chan* chan)
{
    l2cap_conn* conn = chan->conn;
    amp_mgr* mgr = conn->hcon->amp_mgr;
    if (!mgr)
        mgr = amp_mgr_create(conn, true);
    if (!mgr)
        return;
    mgr->bredr_chan = chan;
    a2mp_discov_req req = {cpu_to_le16(A2MP_DEFAULT_MTU), 0};
    mgr->ident = 1;
    a2mp_send(mgr, A2MP_DISCOVER_REQ, 1, sizeof(req), &req);
}

void a2mp_send_getinfo_rsp(hci_dev* hdev)
{
    amp_mgr* mgr = amp_mgr_lookup_by_state(READ_LOC_AMP_INFO);
    if (!mgr)
        return;
    a2mp_info_rsp rsp = {};
    rsp.id = hdev->id;
    rsp.status = A2MP_STATUS_INVALID_CTRL_ID;
    if (hdev->dev_type == HCI_AMP) {
        rsp.status = A2MP_STATUS_SUCCESS;
        rsp.total_bw = cpu_to_le32(hdev->amp_total_bw);
        rsp.max_bw = cpu_to_le32(hdev->amp_max_bw);
        rsp.min_latency = cpu_to_le32(hdev->amp_min_latency);
        rsp.pal_cap = cpu_to_le16(hdev->amp_pal_cap);
        rsp.assoc_size = cpu_to_le16(hdev->amp_assoc_size);
    }
    a2mp_send(mgr, A2MP_GETINFO_RSP, mgr->ident, sizeof(rsp), &rsp);
    amp_mgr_put(mgr);
}

void a2mp_send_getampassoc_rsp(hci_dev* hdev, u8 status)
{
    amp_mgr* mgr = amp_mgr_lookup_by_state(READ_LOC_AMP_ASSOC);
    if (!mgr)
        return;
    u16 assoc_len = status ? 0 : hdev->loc_assoc.len;
    auto* rsp = static_cast<a2mp_amp_assoc_rsp*>(kzalloc(sizeof(a2mp_amp_assoc_rsp) + assoc_len, GFP_KERNEL));
    if (rsp) {
        rsp->id = hdev->id;
        rsp->status = status ? A2MP_STATUS_INVALID_CTRL_ID : A2MP_STATUS_SUCCESS;
        memcpy(rsp->amp_assoc, hdev->loc_assoc.data, assoc_len);
        a2mp_send(mgr, A2MP_GETAMPASSOC_RSP, mgr->ident, sizeof(a2mp_amp_assoc_rsp) + assoc_len, rsp);
        kfree(rsp);
    }
    amp_mgr_put(mgr);
}

void a2mp_send_create_phy_link_req(hci_dev* hdev, u8 status)
{
    amp_mgr* mgr = amp_mgr_lookup_by_state(READ_LOC_AMP_ASSOC_FINAL);
    if (!mgr)
        return;
    // Without our final ASSOC the peer could not reach our controller.
    l2cap_chan* bredr = status ? nullptr : mgr->bredr_chan;
    if (bredr) {
        u16 assoc_len = hdev->loc_assoc.len;
        auto* req = static_cast<a2mp_physlink_req*>(kzalloc(sizeof(a2mp_physlink_req) + assoc_len, GFP_KERNEL));
        if (req) {
            req->local_id = hdev->id;
            req->remote_id = bredr->remote_amp_id;
            memcpy(req->amp_assoc, hdev->loc_assoc.data, assoc_len);
            a2mp_send(mgr, A2MP_CREATEPHYSLINK_REQ, __next_ident(mgr), sizeof(a2mp_physlink_req) + assoc_len, req);
            kfree(req);
        }
    }
    amp_mgr_put(mgr);
}

void a2mp_send_create_phy_link_rsp(hci_dev* hdev, u8 status)
{
    amp_mgr* mgr = amp_mgr_lookup_by_state(WRITE_REMOTE_AMP_ASSOC);
    if (!mgr)
        return;
    a2mp_physlink_rsp rsp = {static_cast<u8>(hdev->id), 0, A2MP_STATUS_UNABLE_START_LINK_CREATION};
    hci_dev_lock(hdev);
    if (hci_conn* hcon = hci_conn_find_by_state(hdev, AMP_LINK, BT_CONNECT)) {
        rsp.remote_id = hcon->remote_id;
        rsp.status = status;
    }
    hci_dev_unlock(hdev);
    a2mp_send(mgr, A2MP_CREATEPHYSLINK_RSP, mgr->ident, sizeof(rsp), &rsp);
    amp_mgr_put(mgr);
}

} // extern "C"
