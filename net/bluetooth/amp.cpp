// Records of the peer's AMP controllers, one list per AMP manager; the
// physical links on our AMP controllers (key, ASSOC exchange, creation and
// acceptance) and the logical links that carry L2CAP channels over them.
#include <net/bluetooth/amp.h>

#include <crypto/hash.h>
#include <drelm/bug.h>
#include <drelm/compiler.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Key material does not stay behind on the stack.
void wipe(void* p, unsigned int len)
{
    memset(p, 0, len);
    barrier();
}

// HMAC-SHA-256 of a 4-byte key identifier, through the crypto service.
int hmac_sha256(const u8* key, unsigned int keylen, const char* id, u8* out)
{
    crypto_shash* tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
    if (IS_ERR(tfm))
        return PTR_ERR(tfm);
    int err = crypto_shash_setkey(tfm, key, keylen);
    if (!err) {
        unsigned int size = sizeof(shash_desc) + crypto_shash_descsize(tfm);
        auto* desc = static_cast<shash_desc*>(kzalloc(size, GFP_KERNEL));
        if (!desc) {
            err = -ENOMEM;
        } else {
            desc->tfm = tfm;
            err = crypto_shash_digest(desc, reinterpret_cast<const u8*>(id), 4, out);
            kzfree(desc);
        }
    }
    crypto_free_shash(tfm);
    return err;
}

// One fragment of the peer's ASSOC to our controller; true once all of it
// was written (the counters are then ready for a later write).
bool amp_write_rem_assoc_frag(hci_dev* hdev, hci_conn* hcon)
{
    amp_mgr* mgr = hcon->amp_mgr;
    if (!mgr)
        return false;
    amp_ctrl* ctrl = amp_ctrl_lookup(mgr, hcon->remote_id);
    if (!ctrl)
        return false;
    if (!ctrl->assoc_rem_len) {
        ctrl->assoc_rem_len = ctrl->assoc_len;
        ctrl->assoc_len_so_far = 0;
        amp_ctrl_put(ctrl);
        return true;
    }
    u16 frag_len = ctrl->assoc_rem_len < HCI_MAX_AMP_ASSOC_FRAG ? ctrl->assoc_rem_len : HCI_MAX_AMP_ASSOC_FRAG;
    unsigned int len = offsetof(hci_cp_write_remote_amp_assoc, frag) + frag_len;
    auto* cp = static_cast<hci_cp_write_remote_amp_assoc*>(kzalloc(len, GFP_KERNEL));
    if (!cp) {
        amp_ctrl_put(ctrl);
        return false;
    }
    cp->phy_handle = (u8)hcon->handle;
    cp->len_so_far = cpu_to_le16(ctrl->assoc_len_so_far);
    cp->rem_len = cpu_to_le16(ctrl->assoc_rem_len);
    memcpy(cp->frag, ctrl->assoc + ctrl->assoc_len_so_far, frag_len);
    ctrl->assoc_len_so_far += frag_len;
    ctrl->assoc_rem_len -= frag_len;
    amp_ctrl_put(ctrl);
    hci_send_cmd(hdev, HCI_OP_WRITE_REMOTE_AMP_ASSOC, len, cp);
    kfree(cp);
    return false;
}

// Create (initiator) or Accept (responder) Physical Link with the key of
// the manager's BR/EDR link.  Without a usable key nothing is sent and the
// link, which can never come up, goes: false.
bool send_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon, u16 opcode)
{
    hci_cp_create_phy_link cp = {};
    cp.phy_handle = (u8)hcon->handle;
    if (!mgr->l2cap_conn || phylink_gen_key(mgr->l2cap_conn->hcon, cp.key, &cp.key_len, &cp.key_type)) {
        wipe(&cp, sizeof(cp));
        hci_dev_lock(hdev);
        hci_conn_del(hcon);
        hci_dev_unlock(hdev);
        return false;
    }
    hci_send_cmd(hdev, opcode, sizeof(cp), &cp);
    wipe(&cp, sizeof(cp));
    return true;
}

// The L2CAP record of the BR/EDR link whose manager made the AMP link,
// where the channels running over it are; null once that link is gone.
l2cap_conn* carried_conn(hci_conn* hs_hcon)
{
    amp_mgr* mgr = hs_hcon->amp_mgr;
    return mgr ? mgr->l2cap_conn : nullptr;
}

void fill_flow_spec(hci_ext_fs* fs, const l2cap_flow_spec& spec)
{
    fs->id = spec.id;
    fs->stype = spec.stype;
    fs->msdu = cpu_to_le16(spec.msdu);
    fs->sdu_itime = cpu_to_le32(spec.sdu_itime);
    fs->acc_lat = cpu_to_le32(spec.acc_lat);
    fs->flush_to = cpu_to_le32(spec.flush_to);
}

} // namespace

extern "C" {

void amp_ctrl_get(amp_ctrl* ctrl)
{
    WARN_ON(atomic_read(&ctrl->refcount) == 0);
    atomic_inc(&ctrl->refcount);
}

int amp_ctrl_put(amp_ctrl* ctrl)
{
    if (!atomic_dec_and_test(&ctrl->refcount))
        return 0;
    kfree(ctrl->assoc);
    kfree(ctrl);
    return 1;
}

amp_ctrl* amp_ctrl_add(amp_mgr* mgr, u8 id)
{
    auto* ctrl = static_cast<amp_ctrl*>(kzalloc(sizeof(amp_ctrl), GFP_KERNEL));
    if (!ctrl)
        return nullptr;
    atomic_set(&ctrl->refcount, 1);
    ctrl->id = id;
    mutex_lock(&mgr->amp_ctrls_lock);
    list_add(&ctrl->list, &mgr->amp_ctrls);
    mutex_unlock(&mgr->amp_ctrls_lock);
    return ctrl;
}

amp_ctrl* amp_ctrl_lookup(amp_mgr* mgr, u8 id)
{
    amp_ctrl* found = nullptr;
    mutex_lock(&mgr->amp_ctrls_lock);
    for (amp_ctrl* c : list_entries(&mgr->amp_ctrls, &amp_ctrl::list)) {
        if (c->id == id) {
            amp_ctrl_get(c);
            found = c;
            break;
        }
    }
    mutex_unlock(&mgr->amp_ctrls_lock);
    return found;
}

void amp_ctrl_list_flush(amp_mgr* mgr)
{
    mutex_lock(&mgr->amp_ctrls_lock);
    while (!list_empty(&mgr->amp_ctrls)) {
        amp_ctrl* c = list_first_entry(&mgr->amp_ctrls, amp_ctrl, list);
        list_del(&c->list);
        amp_ctrl_put(c);
    }
    mutex_unlock(&mgr->amp_ctrls_lock);
}

// Physical links: handles are the manager's, 1 to 255 and round again.
hci_conn* phylink_add(hci_dev* hdev, amp_mgr* mgr, u8 remote_id, bool out)
{
    if (!mgr->l2cap_conn)
        return nullptr;
    hci_conn* bredr = mgr->l2cap_conn->hcon;
    hci_dev_lock(hdev);
    hci_conn* hcon = hci_conn_add(hdev, AMP_LINK, &bredr->dst);
    if (hcon) {
        hcon->state = BT_CONNECT;
        hcon->attempt++;
        if (++mgr->handle == 0)
            mgr->handle = 1;
        hcon->handle = mgr->handle;
        hcon->remote_id = remote_id;
        hcon->out = out;
        amp_mgr_get(mgr);
        hcon->amp_mgr = mgr;
    }
    hci_dev_unlock(hdev);
    return hcon;
}

int phylink_gen_key(hci_conn* conn, u8* data, u8* len, u8* type)
{
    hci_dev* hdev = conn->hdev;
    if (!hci_conn_check_link_mode(conn))
        return -EACCES;
    // Combination, local unit and remote unit keys come from legacy
    // pairing and are too weak for a high-speed link.
    if (conn->key_type < HCI_LK_DEBUG_COMBINATION) {
        BT_ERR("Legacy key type %d\n", conn->key_type);
        return -EACCES;
    }
    *type = conn->key_type;
    *len = HCI_AMP_LINK_KEY_SIZE;

    u8 keybuf[HCI_AMP_LINK_KEY_SIZE];
    hci_dev_lock(hdev);
    link_key* key = hci_find_link_key(hdev, &conn->dst);
    if (key) {
        memcpy(keybuf, key->val, 16);
        memcpy(keybuf + 16, key->val, 16);
    }
    hci_dev_unlock(hdev);
    if (!key)
        return -EACCES;

    u8 gamp_key[HCI_AMP_LINK_KEY_SIZE];
    int err = hmac_sha256(keybuf, sizeof(keybuf), "gamp", gamp_key);
    wipe(keybuf, sizeof(keybuf));
    if (err) {
        BT_ERR("Could not derive Generic AMP Key: err %d\n", err);
        return err;
    }
    if (conn->key_type == HCI_LK_DEBUG_COMBINATION) {
        memcpy(data, gamp_key, sizeof(gamp_key));
        wipe(gamp_key, sizeof(gamp_key));
        return 0;
    }
    err = hmac_sha256(gamp_key, sizeof(gamp_key), "802b", data);
    wipe(gamp_key, sizeof(gamp_key));
    return err;
}

// Reading our controller's ASSOC: the completions assemble it in
// hdev->loc_assoc and ask for the rest while fragments remain.
void amp_read_loc_assoc(hci_dev* hdev, amp_mgr* mgr)
{
    memset(&hdev->loc_assoc, 0, sizeof(hdev->loc_assoc));
    set_bit(READ_LOC_AMP_ASSOC, &mgr->state);
    hci_cp_read_local_amp_assoc cp = {};
    cp.phy_handle = 0;
    cp.len_so_far = 0;
    cp.max_len = cpu_to_le16(hdev->amp_assoc_size);
    hci_send_cmd(hdev, HCI_OP_READ_LOCAL_AMP_ASSOC, sizeof(cp), &cp);
}

void amp_read_loc_assoc_frag(hci_dev* hdev, u8 phy_handle)
{
    hci_cp_read_local_amp_assoc cp = {};
    cp.phy_handle = phy_handle;
    cp.len_so_far = cpu_to_le16(hdev->loc_assoc.offset);
    cp.max_len = cpu_to_le16(hdev->amp_assoc_size);
    hci_send_cmd(hdev, HCI_OP_READ_LOCAL_AMP_ASSOC, sizeof(cp), &cp);
}

void amp_read_loc_assoc_final_data(hci_dev* hdev, hci_conn* hcon)
{
    if (!hcon->amp_mgr)
        return;
    set_bit(READ_LOC_AMP_ASSOC_FINAL, &hcon->amp_mgr->state);
    hci_cp_read_local_amp_assoc cp = {};
    cp.phy_handle = (u8)hcon->handle;
    cp.len_so_far = 0;
    cp.max_len = cpu_to_le16(hdev->amp_assoc_size);
    hci_send_cmd(hdev, HCI_OP_READ_LOCAL_AMP_ASSOC, sizeof(cp), &cp);
}

void amp_write_remote_assoc(hci_dev* hdev, u8 handle)
{
    hci_dev_lock(hdev);
    hci_conn* hcon = hci_conn_find_by_handle(hdev, handle);
    if (hcon && hcon->type == AMP_LINK)
        amp_write_rem_assoc_frag(hdev, hcon);
    hci_dev_unlock(hdev);
}

void amp_write_rem_assoc_continue(hci_dev* hdev, u8 handle)
{
    hci_dev_lock(hdev);
    hci_conn* hcon = hci_conn_find_by_handle(hdev, handle);
    bool done = hcon && hcon->type == AMP_LINK && amp_write_rem_assoc_frag(hdev, hcon);
    hci_dev_unlock(hdev);
    if (done)
        a2mp_send_create_phy_link_rsp(hdev, 0);
}

bool amp_create_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon)
{
    return send_phylink(hdev, mgr, hcon, HCI_OP_CREATE_PHY_LINK);
}

bool amp_accept_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon)
{
    return send_phylink(hdev, mgr, hcon, HCI_OP_ACCEPT_PHY_LINK);
}

void amp_physical_cfm(hci_conn* bredr_hcon, hci_conn* hs_hcon)
{
    hci_dev* bredr_hdev = hci_dev_hold(bredr_hcon->hdev);
    amp_mgr* mgr = hs_hcon->amp_mgr;
    l2cap_chan* chan = mgr ? amp_mgr_bredr_chan(mgr) : nullptr;
    if (chan) {
        l2cap_chan_lock(chan);
        // Unless the channel left its link meanwhile.
        if (chan->conn) {
            set_bit(FLAG_EFS_ENABLE, &chan->flags);
            chan->remote_amp_id = hs_hcon->remote_id;
            chan->local_amp_id = hs_hcon->hdev->id;
            chan->hs_hcon = hs_hcon;
            l2cap_conn_set_mtu(chan->conn, hs_hcon->hdev->block_mtu);
            __l2cap_physical_cfm(chan, 0);
        }
        l2cap_chan_unlock(chan);
        l2cap_chan_put(chan);
    }
    hci_dev_put(bredr_hdev);
}

void amp_phylink_failed(hci_conn* hs_hcon)
{
    amp_mgr* mgr = hs_hcon->amp_mgr;
    l2cap_chan* chan = mgr ? amp_mgr_bredr_chan(mgr) : nullptr;
    if (!chan)
        return;
    l2cap_chan_lock(chan);
    // Only the side that asked for a link waits for the one it made; a
    // link made for the peer's request is the peer's to wait for.
    bool ours = chan->state == BT_CONNECT || chan->move_role == L2CAP_MOVE_ROLE_INITIATOR;
    if (ours == hs_hcon->out)
        l2cap_physical_gone(chan, hs_hcon);
    l2cap_chan_unlock(chan);
    l2cap_chan_put(chan);
}

void amp_create_logical_link(l2cap_chan* chan)
{
    hci_conn* hs_hcon = chan->hs_hcon;
    if (!hs_hcon)
        return;
    hci_dev* hdev = hci_dev_hold(hs_hcon->hdev);
    hci_cp_create_accept_logical_link cp = {};
    cp.phy_handle = (u8)hs_hcon->handle;
    fill_flow_spec(&cp.tx_flow_spec, chan->local);
    fill_flow_spec(&cp.rx_flow_spec, chan->remote);
    hci_send_cmd(hdev, hs_hcon->out ? HCI_OP_CREATE_LOGICAL_LINK : HCI_OP_ACCEPT_LOGICAL_LINK, sizeof(cp), &cp);
    hci_dev_put(hdev);
}

void amp_disconnect_logical_link(hci_chan* hchan)
{
    hci_conn* hcon = hchan->conn;
    if (!hcon || hcon->state != BT_CONNECTED)
        return;
    hci_cp_disconn_logical_link cp;
    cp.log_handle = cpu_to_le16(hchan->handle);
    hci_send_cmd(hcon->hdev, HCI_OP_DISCONN_LOGICAL_LINK, sizeof(cp), &cp);
}

void amp_destroy_logical_link(hci_chan* hchan, u8)
{
    // A channel still pointing at the logical link forgets it before it is
    // freed.  The manager's own channel never runs over an AMP link and is
    // left alone: its lock comes before the AMP controller's.
    if (l2cap_conn* conn = carried_conn(hchan->conn)) {
        mutex_lock(&conn->chan_lock);
        for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list)) {
            if (chan->chan_type == L2CAP_CHAN_CONN_FIX_A2MP)
                continue;
            l2cap_chan_lock(chan);
            if (chan->hs_hchan == hchan)
                chan->hs_hchan = nullptr;
            l2cap_chan_unlock(chan);
        }
        mutex_unlock(&conn->chan_lock);
    }
    hci_chan_del(hchan);
}

void amp_forget_phylink(hci_conn* hs_hcon)
{
    // Channels learn of the link from Physical Link Complete on, before any
    // logical link names their L2CAP record: go by the manager's.
    l2cap_conn* conn = carried_conn(hs_hcon);
    l2cap_conn_detach_amp(hs_hcon);
    if (!conn)
        return;
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list)) {
        if (chan->chan_type == L2CAP_CHAN_CONN_FIX_A2MP)
            continue;
        l2cap_chan_lock(chan);
        if (chan->hs_hcon == hs_hcon) {
            chan->hs_hchan = nullptr;
            chan->hs_hcon = nullptr;
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

} // extern "C"
