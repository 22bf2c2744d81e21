// The answers and events of AMP controllers: the controller's information
// and ASSOC, the physical links that carry a high-speed link to one peer,
// and the logical links on them.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include "hci_internal.h"

#include <drelm/errno.h>
#include <drelm/string.h>

void hci_cc_read_local_amp_info(hci_dev* hdev, u8* rp, unsigned len)
{
    u8 status = len ? rp[0] : 0;
    if (len >= sizeof(hci_rp_read_local_amp_info) && !status) {
        auto* r = reinterpret_cast<hci_rp_read_local_amp_info*>(rp);
        hdev->amp_status = r->amp_status;
        hdev->amp_total_bw = le32_to_cpu(r->total_bw);
        hdev->amp_max_bw = le32_to_cpu(r->max_bw);
        hdev->amp_min_latency = le32_to_cpu(r->min_latency);
        hdev->amp_max_pdu = le32_to_cpu(r->max_pdu);
        hdev->amp_type = r->amp_type;
        hdev->amp_pal_cap = le16_to_cpu(r->pal_cap);
        hdev->amp_assoc_size = le16_to_cpu(r->max_assoc_size);
        hdev->amp_max_flush_to = le32_to_cpu(r->max_flush_to);
        hdev->amp_be_flush_to = le32_to_cpu(r->be_flush_to);
    }
    a2mp_send_getinfo_rsp(hdev);
}

// The local ASSOC comes in fragments, each answer telling how much remains
// from its own start.
void hci_cc_read_local_amp_assoc(hci_dev* hdev, u8* rp, unsigned len)
{
    auto* r = reinterpret_cast<hci_rp_read_local_amp_assoc*>(rp);
    u8 status = len ? rp[0] : 0;
    if (!status && len < sizeof(hci_rp_read_local_amp_assoc))
        status = HCI_ERROR_UNSPECIFIED;
    if (!status) {
        auto& assoc = hdev->loc_assoc;
        unsigned frag_len = len - sizeof(hci_rp_read_local_amp_assoc);
        unsigned rem_len = le16_to_cpu(r->rem_len);
        if (rem_len > frag_len) {
            // A controller announcing more than the buffer holds, or
            // giving nothing towards it, gets no further read.
            if (!frag_len || assoc.offset + frag_len > sizeof(assoc.data)) {
                status = HCI_ERROR_UNSPECIFIED;
            } else {
                memcpy(assoc.data + assoc.offset, r->frag, frag_len);
                assoc.offset += frag_len;
                amp_read_loc_assoc_frag(hdev, r->phy_handle);
                return;
            }
        } else if (assoc.offset + rem_len > sizeof(assoc.data)) {
            status = HCI_ERROR_UNSPECIFIED;
        } else {
            memcpy(assoc.data + assoc.offset, r->frag, rem_len);
            assoc.len = assoc.offset + rem_len;
            assoc.offset = 0;
        }
    }
    // A failed read starts the next one from the beginning.
    if (status)
        hdev->loc_assoc.offset = 0;
    a2mp_send_getampassoc_rsp(hdev, status);
    a2mp_send_create_phy_link_req(hdev, status);
}

void hci_cc_write_remote_amp_assoc(hci_dev* hdev, u8* rp, unsigned len)
{
    if (len < sizeof(hci_rp_write_remote_amp_assoc) || rp[0])
        return;
    amp_write_rem_assoc_continue(hdev, reinterpret_cast<hci_rp_write_remote_amp_assoc*>(rp)->phy_handle);
}

namespace {

// The physical link with this handle; handles of other link types do not count.
hci_conn* phylink_find(hci_dev* hdev, u8 phy_handle)
{
    hci_conn* hcon = hci_conn_find_by_handle(hdev, phy_handle);
    return hcon && hcon->type == AMP_LINK ? hcon : nullptr;
}

// The status of a command that makes a physical link: taken, the remote
// ASSOC is written next; refused, no Physical Link Complete will follow
// and the link goes (letting go of its manager).  Whether it was taken.
bool phylink_cmd_status(hci_dev* hdev, u8 phy_handle, u8 status)
{
    if (!status) {
        amp_write_remote_assoc(hdev, phy_handle);
        return true;
    }
    hci_dev_lock(hdev);
    if (hci_conn* hcon = phylink_find(hdev, phy_handle))
        hci_conn_del(hcon);
    hci_dev_unlock(hdev);
    return false;
}

}  // namespace

void hci_cs_create_phylink(hci_dev* hdev, u8 status)
{
    auto* cp = static_cast<hci_cp_create_phy_link*>(hci_sent_cmd_data(hdev, HCI_OP_CREATE_PHY_LINK));
    if (cp)
        phylink_cmd_status(hdev, cp->phy_handle, status);
}

void hci_cs_accept_phylink(hci_dev* hdev, u8 status)
{
    auto* cp = static_cast<hci_cp_accept_phy_link*>(hci_sent_cmd_data(hdev, HCI_OP_ACCEPT_PHY_LINK));
    // The peer, whose request waits for the ASSOC to be written, hears
    // that the link cannot be made.
    if (cp && !phylink_cmd_status(hdev, cp->phy_handle, status))
        a2mp_send_create_phy_link_rsp(hdev, A2MP_STATUS_UNABLE_START_LINK_CREATION);
}

void hci_phy_link_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_phy_link_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* hcon = phylink_find(hdev, ev->phy_handle);
    // Only a link being made completes: a repeated event would register
    // its device twice.
    if (!hcon || hcon->state != BT_CONNECT) {
        hci_dev_unlock(hdev);
        return;
    }
    // Without its manager the link has no BR/EDR side to serve.
    amp_mgr* mgr = hcon->amp_mgr;
    if (ev->status || !mgr || !mgr->l2cap_conn) {
        hci_conn_del(hcon);
        hci_dev_unlock(hdev);
        return;
    }
    hci_conn* bredr_hcon = mgr->l2cap_conn->hcon;
    hcon->state = BT_CONNECTED;
    bacpy(&hcon->dst, &bredr_hcon->dst);
    hci_conn_use_get(hcon);
    hcon->disc_timeout = HCI_DISCONN_TIMEOUT;
    hci_conn_use_put(hcon);
    hci_conn_hold_device(hcon);
    hci_conn_add_sysfs(hcon);
    amp_physical_cfm(bredr_hcon, hcon);
    hci_dev_unlock(hdev);
}

void hci_chan_selected_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_channel_selected>(skb);
    if (!ev)
        return;
    if (hci_conn* hcon = phylink_find(hdev, ev->phy_handle))
        amp_read_loc_assoc_final_data(hdev, hcon);
}

void hci_disconn_phylink_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    // Status and physical handle are all that is needed of it.
    if (skb->len < 2 || skb->data[0])
        return;
    u8 phy_handle = skb->data[1];
    // The L2CAP channels carried by the link let go of it as it is deleted.
    hci_dev_lock(hdev);
    if (hci_conn* hcon = phylink_find(hdev, phy_handle)) {
        hcon->state = BT_CLOSED;
        hci_conn_del(hcon);
    }
    hci_dev_unlock(hdev);
}

void hci_loglink_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_logical_link_complete>(skb);
    if (!ev)
        return;
    hci_conn* hcon = phylink_find(hdev, ev->phy_handle);
    if (!hcon)
        return;
    amp_mgr* mgr = hcon->amp_mgr;
    l2cap_chan* bredr_chan = mgr ? amp_mgr_bredr_chan(mgr) : nullptr;
    // A refused logical link gets no channel (its handle means nothing);
    // the channel that waited for it hears of the failure.
    hci_chan* hchan = nullptr;
    if (!ev->status) {
        hchan = hci_chan_create(hcon);
        if (!hchan) {
            if (bredr_chan)
                l2cap_chan_put(bredr_chan);
            return;
        }
        hchan->handle = le16_to_cpu(ev->handle);
        // Every logical channel holds its physical link: deleting the
        // channel lets go of it.
        hci_conn_use_get(hcon);
    }
    if (bredr_chan) {
        l2cap_chan_lock(bredr_chan);
        if (hchan && bredr_chan->conn)
            l2cap_conn_set_mtu(bredr_chan->conn, hdev->block_mtu);
        l2cap_logical_cfm(bredr_chan, hchan, ev->status);
        l2cap_chan_unlock(bredr_chan);
        l2cap_chan_put(bredr_chan);
    }
}

void hci_disconn_loglink_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_disconn_logical_link_complete>(skb);
    if (!ev || ev->status)
        return;
    // Not under the controller lock: the L2CAP channel using the logical
    // link is told, and its lock comes first.
    if (hci_chan* hchan = hci_chan_lookup_handle(hdev, le16_to_cpu(ev->handle)))
        amp_destroy_logical_link(hchan, ev->reason);
}
