// Channels on AMP controllers: creating a channel on an AMP controller,
// moving a connected ERTM or streaming channel between BR/EDR and an AMP
// controller, and the confirmations through which the AMP layer reports
// physical and logical links.
#include <net/bluetooth/a2mp.h>
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>

#include <drelm/errno.h>

namespace {

// An AMP controller registered here and up, held for the caller.
hci_dev* amp_dev_get_up(u8 id)
{
    hci_dev* hdev = hci_dev_get(id);
    if (hdev && (hdev->dev_type != HCI_AMP || !test_bit(HCI_UP, &hdev->flags))) {
        hci_dev_put(hdev);
        hdev = nullptr;
    }
    return hdev;
}

void l2cap_send_move_chan_rsp(l2cap_chan* chan, u16 result)
{
    l2cap_move_chan_rsp rsp;
    rsp.icid = cpu_to_le16(chan->dcid);
    rsp.result = cpu_to_le16(result);
    l2cap_send_cmd(chan->conn, chan->ident, L2CAP_MOVE_CHAN_RSP, sizeof(rsp), &rsp);
}

void l2cap_send_move_chan_cfm_icid(l2cap_conn* conn, u16 icid)
{
    l2cap_move_chan_cfm cfm;
    cfm.icid = cpu_to_le16(icid);
    cfm.result = cpu_to_le16(L2CAP_MC_UNCONFIRMED);
    l2cap_send_cmd(conn, l2cap_get_ident(conn), L2CAP_MOVE_CHAN_CFM, sizeof(cfm), &cfm);
}

void l2cap_send_move_chan_cfm_rsp(l2cap_conn* conn, u8 ident, u16 icid)
{
    l2cap_move_chan_cfm_rsp rsp;
    rsp.icid = cpu_to_le16(icid);
    l2cap_send_cmd(conn, ident, L2CAP_MOVE_CHAN_CFM_RSP, sizeof(rsp), &rsp);
}

void l2cap_send_create_chan_req(l2cap_chan* chan, u8 amp_id)
{
    l2cap_create_chan_req req;
    req.psm = chan->psm;
    req.scid = cpu_to_le16(chan->scid);
    req.amp_id = amp_id;
    chan->ident = l2cap_get_ident(chan->conn);
    set_bit(CONF_CONNECT_PEND, &chan->conf_state);
    l2cap_send_cmd(chan->conn, chan->ident, L2CAP_CREATE_CHAN_REQ, sizeof(req), &req);
}

// The logical link itself belongs to its physical link, which deletes it.
void __release_logical_link(l2cap_chan* chan)
{
    chan->hs_hchan = nullptr;
    chan->hs_hcon = nullptr;
}

void l2cap_do_move_cancel(l2cap_chan* chan, int result)
{
    if (chan->move_role == L2CAP_MOVE_ROLE_RESPONDER)
        l2cap_send_move_chan_rsp(chan, result == -EINVAL ? L2CAP_MR_BAD_ID : L2CAP_MR_NOT_ALLOWED);
    // Once set up for the move, ERTM resumes only through the poll and
    // final exchange; left in its move state it would drop every frame.
    if (chan->mode == L2CAP_MODE_ERTM && chan->rx_state == L2CAP_RX_STATE_MOVE) {
        l2cap_move_done(chan);
        return;
    }
    chan->move_role = L2CAP_MOVE_ROLE_NONE;
    chan->move_state = L2CAP_MOVE_STABLE;
    if (chan->mode == L2CAP_MODE_ERTM)
        l2cap_ertm_send(chan);
}

void l2cap_do_move_initiate(l2cap_chan* chan, u8 local_amp_id, u8 remote_amp_id)
{
    l2cap_move_setup(chan);
    chan->move_id = local_amp_id;
    chan->move_state = L2CAP_MOVE_WAIT_RSP;
    l2cap_send_move_chan_req(chan, remote_amp_id);
}

// The AMP layer hands no logical link to a responding move: the move is
// refused, and both sides return to where they were.
void l2cap_do_move_respond(l2cap_chan* chan)
{
    l2cap_send_move_chan_rsp(chan, L2CAP_MR_NOT_ALLOWED);
    chan->move_id = chan->local_amp_id;
    l2cap_move_done(chan);
}

void l2cap_logical_fail(l2cap_chan* chan)
{
    if (chan->state != BT_CONNECTED) {
        l2cap_send_disconn_req(chan, ECONNRESET);
        return;
    }
    switch (chan->move_role) {
    case L2CAP_MOVE_ROLE_RESPONDER:
        l2cap_move_done(chan);
        l2cap_send_move_chan_rsp(chan, L2CAP_MR_NOT_SUPP);
        break;
    case L2CAP_MOVE_ROLE_INITIATOR:
        if (chan->move_state == L2CAP_MOVE_WAIT_LOGICAL_COMP || chan->move_state == L2CAP_MOVE_WAIT_LOGICAL_CFM)
            l2cap_move_done(chan);
        l2cap_send_move_chan_cfm(chan, L2CAP_MC_UNCONFIRMED);
        break;
    default:
        break;
    }
}

void l2cap_logical_finish_create(l2cap_chan* chan, hci_chan* hchan)
{
    chan->hs_hchan = hchan;
    if (chan->hs_hcon)
        l2cap_conn_attach_amp(chan->hs_hcon, chan->conn);
    l2cap_send_efs_conf_rsp(chan, chan->ident, 0);
    if (test_bit(CONF_INPUT_DONE, &chan->conf_state))
        l2cap_conf_complete(chan);
}

void l2cap_logical_finish_move(l2cap_chan* chan, hci_chan* hchan)
{
    // The data path needs the logical link as well as its physical link.
    chan->hs_hchan = hchan;
    chan->hs_hcon = hchan->conn;
    l2cap_conn_attach_amp(chan->hs_hcon, chan->conn);
    switch (chan->move_state) {
    case L2CAP_MOVE_WAIT_LOGICAL_COMP:
        chan->move_state = L2CAP_MOVE_WAIT_RSP_SUCCESS;
        break;
    case L2CAP_MOVE_WAIT_LOGICAL_CFM:
        if (test_bit(CONN_LOCAL_BUSY, &chan->conn_state)) {
            chan->move_state = L2CAP_MOVE_WAIT_LOCAL_BUSY;
        } else if (chan->move_role == L2CAP_MOVE_ROLE_INITIATOR) {
            chan->move_state = L2CAP_MOVE_WAIT_CONFIRM_RSP;
            l2cap_send_move_chan_cfm(chan, L2CAP_MC_CONFIRMED);
        } else if (chan->move_role == L2CAP_MOVE_ROLE_RESPONDER) {
            chan->move_state = L2CAP_MOVE_WAIT_CONFIRM;
            l2cap_send_move_chan_rsp(chan, L2CAP_MR_SUCCESS);
        }
        break;
    default:
        __release_logical_link(chan);
        chan->move_state = L2CAP_MOVE_STABLE;
        break;
    }
}

void l2cap_move_continue(l2cap_conn* conn, u16 icid, u16 result)
{
    l2cap_chan* chan = l2cap_get_chan_by_scid(conn, icid);
    if (!chan) {
        l2cap_send_move_chan_cfm_icid(conn, icid);
        return;
    }
    __clear_chan_timer(chan);
    if (result == L2CAP_MR_PEND)
        __set_chan_timer(chan, L2CAP_MOVE_ERTX_TIMEOUT);
    switch (chan->move_state) {
    case L2CAP_MOVE_WAIT_LOGICAL_COMP:
        // The confirmation goes out once the logical link is up.
        chan->move_state = L2CAP_MOVE_WAIT_LOGICAL_CFM;
        break;
    case L2CAP_MOVE_WAIT_RSP_SUCCESS:
        if (result == L2CAP_MR_PEND)
            break;
        if (test_bit(CONN_LOCAL_BUSY, &chan->conn_state)) {
            chan->move_state = L2CAP_MOVE_WAIT_LOCAL_BUSY;
        } else {
            chan->move_state = L2CAP_MOVE_WAIT_CONFIRM_RSP;
            l2cap_send_move_chan_cfm(chan, L2CAP_MC_CONFIRMED);
        }
        break;
    case L2CAP_MOVE_WAIT_RSP:
        // No logical link is at hand for the new controller.  Waiting for
        // one would leave both sides moving for good (the peer's answer
        // to the confirmation stops the timer): the move is given up and
        // the channel stays on BR/EDR, where it came from.
        l2cap_send_move_chan_cfm(chan, L2CAP_MC_UNCONFIRMED);
        __release_logical_link(chan);
        chan->local_amp_id = 0;
        chan->move_id = 0;
        l2cap_move_done(chan);
        break;
    default:
        chan->move_id = chan->local_amp_id;
        l2cap_move_done(chan);
        l2cap_send_move_chan_cfm(chan, L2CAP_MC_UNCONFIRMED);
        break;
    }
    l2cap_chan_unlock(chan);
}

void l2cap_move_fail(l2cap_conn* conn, u8 ident, u16 icid, u16 result)
{
    l2cap_chan* chan = l2cap_get_chan_by_ident(conn, ident);
    if (!chan) {
        l2cap_send_move_chan_cfm_icid(conn, icid);
        return;
    }
    __clear_chan_timer(chan);
    if (chan->move_role == L2CAP_MOVE_ROLE_INITIATOR) {
        if (result == L2CAP_MR_COLLISION) {
            chan->move_role = L2CAP_MOVE_ROLE_RESPONDER;
        } else {
            chan->move_id = chan->local_amp_id;
            l2cap_move_done(chan);
        }
    }
    l2cap_send_move_chan_cfm(chan, L2CAP_MC_UNCONFIRMED);
    l2cap_chan_unlock(chan);
}

} // namespace

extern "C" {

int l2cap_create_channel_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len != sizeof(l2cap_create_chan_req))
        return -EPROTO;
    if (!enable_hs)
        return -EINVAL;
    auto* req = reinterpret_cast<l2cap_create_chan_req*>(data);
    if (!req->amp_id) {
        if (l2cap_chan* chan = l2cap_connect(conn, cmd, data, L2CAP_CREATE_CHAN_RSP, 0))
            l2cap_chan_put(chan);
        return 0;
    }
    hci_dev* hdev = amp_dev_get_up(req->amp_id);
    if (!hdev) {
        l2cap_conn_rsp rsp;
        rsp.dcid = 0;
        rsp.scid = req->scid;
        rsp.result = cpu_to_le16(L2CAP_CR_BAD_AMP);
        rsp.status = cpu_to_le16(L2CAP_CS_NO_INFO);
        l2cap_send_cmd(conn, cmd->ident, L2CAP_CREATE_CHAN_RSP, sizeof(rsp), &rsp);
        return -EFAULT;
    }
    l2cap_chan* chan = l2cap_connect(conn, cmd, data, L2CAP_CREATE_CHAN_RSP, req->amp_id);
    int err = 0;
    if (chan) {
        hci_dev_lock(hdev);
        hci_conn* hs_hcon = hci_conn_find_by_addr(hdev, AMP_LINK, &conn->hcon->dst);
        hci_dev_unlock(hdev);
        if (!hs_hcon) {
            err = -EFAULT;
        } else {
            l2cap_chan_lock(chan);
            // Unless the listener's close took it down meanwhile.
            if (chan->conn == conn) {
                if (conn->hcon->amp_mgr)
                    amp_mgr_set_bredr_chan(conn->hcon->amp_mgr, chan);
                chan->fcs = L2CAP_FCS_NONE;
                l2cap_conn_set_mtu(conn, hdev->block_mtu);
                // A link still being made is taken by its confirmation, or
                // its failure reaches the channel through the manager.  One
                // already up confirmed before any channel waited: it is
                // given here, with what that confirmation would have set
                // (the extended flow options go into this side's
                // configuration request).
                if (hs_hcon->state == BT_CONNECTED) {
                    chan->hs_hcon = hs_hcon;
                    set_bit(FLAG_EFS_ENABLE, &chan->flags);
                    chan->remote_amp_id = hs_hcon->remote_id;
                    __l2cap_physical_cfm(chan, 0);
                }
            }
            l2cap_chan_unlock(chan);
        }
        l2cap_chan_put(chan);
    }
    hci_dev_put(hdev);
    return err;
}

int l2cap_move_channel_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len != sizeof(l2cap_move_chan_req))
        return -EPROTO;
    if (!enable_hs)
        return -EINVAL;
    auto* req = reinterpret_cast<l2cap_move_chan_req*>(data);
    u16 icid = le16_to_cpu(req->icid);
    u8 dest = req->dest_amp_id;
    l2cap_chan* chan = l2cap_get_chan_by_dcid(conn, icid);
    if (!chan) {
        l2cap_move_chan_rsp rsp;
        rsp.icid = cpu_to_le16(icid);
        rsp.result = cpu_to_le16(L2CAP_MR_NOT_ALLOWED);
        l2cap_send_cmd(conn, cmd->ident, L2CAP_MOVE_CHAN_RSP, sizeof(rsp), &rsp);
        return 0;
    }
    chan->ident = cmd->ident;
    u16 result = [&]() -> u16 {
        // Only a connected channel has the enhanced-mode state a move
        // works on.
        // A channel kept to BR/EDR refuses moves to an AMP controller, not
        // the move back to BR/EDR itself.
        if (chan->state != BT_CONNECTED || chan->scid < L2CAP_CID_DYN_START ||
            (chan->chan_policy == BT_CHANNEL_POLICY_BREDR_ONLY && dest) ||
            (chan->mode != L2CAP_MODE_ERTM && chan->mode != L2CAP_MODE_STREAMING))
            return L2CAP_MR_NOT_ALLOWED;
        if (chan->local_amp_id == dest)
            return L2CAP_MR_SAME_ID;
        if (dest) {
            hci_dev* hdev = amp_dev_get_up(dest);
            if (!hdev)
                return L2CAP_MR_BAD_ID;
            hci_dev_put(hdev);
        }
        // Both sides started a move: the greater controller address keeps
        // its own, the other side gives way and answers as responder.
        if ((__chan_is_moving(chan) || chan->move_role != L2CAP_MOVE_ROLE_NONE) && bacmp(conn->src, conn->dst) > 0)
            return L2CAP_MR_COLLISION;
        chan->move_role = L2CAP_MOVE_ROLE_RESPONDER;
        l2cap_move_setup(chan);
        chan->move_id = dest;
        if (!dest) {
            if (test_bit(CONN_LOCAL_BUSY, &chan->conn_state)) {
                chan->move_state = L2CAP_MOVE_WAIT_LOCAL_BUSY;
                return L2CAP_MR_PEND;
            }
            chan->move_state = L2CAP_MOVE_WAIT_CONFIRM;
            return L2CAP_MR_SUCCESS;
        }
        chan->move_state = L2CAP_MOVE_WAIT_PREPARE;
        return L2CAP_MR_PEND;
    }();
    l2cap_send_move_chan_rsp(chan, result);
    l2cap_chan_unlock(chan);
    return 0;
}

int l2cap_move_channel_rsp(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len != sizeof(l2cap_move_chan_rsp))
        return -EPROTO;
    auto* rsp = reinterpret_cast<l2cap_move_chan_rsp*>(data);
    u16 icid = le16_to_cpu(rsp->icid), result = le16_to_cpu(rsp->result);
    if (result == L2CAP_MR_SUCCESS || result == L2CAP_MR_PEND)
        l2cap_move_continue(conn, icid, result);
    else
        l2cap_move_fail(conn, cmd->ident, icid, result);
    return 0;
}

int l2cap_move_channel_confirm(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data)
{
    if (cmd_len != sizeof(l2cap_move_chan_cfm))
        return -EPROTO;
    auto* cfm = reinterpret_cast<l2cap_move_chan_cfm*>(data);
    u16 icid = le16_to_cpu(cfm->icid), result = le16_to_cpu(cfm->result);
    l2cap_chan* chan = l2cap_get_chan_by_dcid(conn, icid);
    if (!chan) {
        // The peer ends its side of the move whatever we know of it.
        l2cap_send_move_chan_cfm_rsp(conn, cmd->ident, icid);
        return 0;
    }
    if (chan->move_state == L2CAP_MOVE_WAIT_CONFIRM) {
        if (result == L2CAP_MC_CONFIRMED) {
            chan->local_amp_id = chan->move_id;
            if (!chan->local_amp_id)
                __release_logical_link(chan);
        } else {
            chan->move_id = chan->local_amp_id;
        }
        l2cap_move_done(chan);
    } else if (result != L2CAP_MC_CONFIRMED && chan->move_role == L2CAP_MOVE_ROLE_RESPONDER) {
        // The initiator gave the move up before we were ready for its
        // confirmation: we stay where we are and resume with it.
        chan->move_id = chan->local_amp_id;
        l2cap_move_done(chan);
    }
    l2cap_send_move_chan_cfm_rsp(conn, cmd->ident, icid);
    l2cap_chan_unlock(chan);
    return 0;
}

int l2cap_move_channel_confirm_rsp(l2cap_conn* conn, l2cap_cmd_hdr*, u16 cmd_len, u8* data)
{
    if (cmd_len != sizeof(l2cap_move_chan_cfm_rsp))
        return -EPROTO;
    u16 icid = le16_to_cpu(reinterpret_cast<l2cap_move_chan_cfm_rsp*>(data)->icid);
    l2cap_chan* chan = l2cap_get_chan_by_scid(conn, icid);
    if (!chan)
        return 0;
    __clear_chan_timer(chan);
    if (chan->move_state == L2CAP_MOVE_WAIT_CONFIRM_RSP) {
        chan->local_amp_id = chan->move_id;
        if (!chan->local_amp_id && chan->hs_hchan)
            __release_logical_link(chan);
        l2cap_move_done(chan);
    }
    l2cap_chan_unlock(chan);
    return 0;
}

void l2cap_send_move_chan_req(l2cap_chan* chan, u8 dest_amp_id)
{
    l2cap_move_chan_req req;
    chan->ident = l2cap_get_ident(chan->conn);
    req.icid = cpu_to_le16(chan->scid);
    req.dest_amp_id = dest_amp_id;
    l2cap_send_cmd(chan->conn, chan->ident, L2CAP_MOVE_CHAN_REQ, sizeof(req), &req);
    __set_chan_timer(chan, L2CAP_MOVE_TIMEOUT);
}

void l2cap_send_move_chan_cfm(l2cap_chan* chan, u16 result)
{
    l2cap_move_chan_cfm cfm;
    chan->ident = l2cap_get_ident(chan->conn);
    cfm.icid = cpu_to_le16(chan->scid);
    cfm.result = cpu_to_le16(result);
    l2cap_send_cmd(chan->conn, chan->ident, L2CAP_MOVE_CHAN_CFM, sizeof(cfm), &cfm);
    __set_chan_timer(chan, L2CAP_MOVE_TIMEOUT);
}

void l2cap_move_start(l2cap_chan* chan)
{
    if (!chan->local_amp_id) {
        if (chan->chan_policy != BT_CHANNEL_POLICY_AMP_PREFERRED)
            return;
        // The AMP layer builds the physical link; its confirmation
        // continues the move.
        chan->move_role = L2CAP_MOVE_ROLE_INITIATOR;
        chan->move_state = L2CAP_MOVE_WAIT_PREPARE;
        return;
    }
    chan->move_role = L2CAP_MOVE_ROLE_INITIATOR;
    chan->move_state = L2CAP_MOVE_WAIT_RSP_SUCCESS;
    chan->move_id = 0;
    l2cap_move_setup(chan);
    l2cap_send_move_chan_req(chan, 0);
}

void l2cap_do_create(l2cap_chan* chan, int result, u8 local_amp_id, u8 remote_amp_id)
{
    chan->fcs = L2CAP_FCS_NONE;
    if (chan->state == BT_CONNECT) {
        if (result == L2CAP_CR_SUCCESS) {
            chan->local_amp_id = local_amp_id;
            l2cap_send_create_chan_req(chan, remote_amp_id);
        } else {
            l2cap_send_conn_req(chan);
        }
        return;
    }
    // Answered once: the physical link is confirmed to a channel that is
    // still waiting for it.
    if (chan->state != BT_CONNECT2 || test_bit(CONF_CONNECT_PEND, &chan->conf_state))
        return;
    // Configuring before the peer's features are known, or before the
    // link's security is settled, would leave out the options both sides
    // must agree on: the end of either resumes the answer
    // (l2cap_create_resume).
    if (result == L2CAP_CR_SUCCESS &&
        (!(chan->conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_DONE) || !l2cap_chan_check_security(chan)))
        return;
    l2cap_conn_rsp rsp;
    rsp.scid = cpu_to_le16(chan->dcid);
    rsp.dcid = cpu_to_le16(chan->scid);
    rsp.result = cpu_to_le16(result == L2CAP_CR_SUCCESS ? L2CAP_CR_SUCCESS : L2CAP_CR_NO_MEM);
    rsp.status = cpu_to_le16(L2CAP_CS_NO_INFO);
    l2cap_send_cmd(chan->conn, chan->ident, L2CAP_CREATE_CHAN_RSP, sizeof(rsp), &rsp);
    if (result == L2CAP_CR_SUCCESS) {
        l2cap_state_change(chan, BT_CONFIG);
        l2cap_send_conf_req_once(chan);
    }
}

bool l2cap_create_resume(l2cap_chan* chan)
{
    if (!chan->local_amp_id)
        return false;
    // Without its physical link yet, the link's confirmation answers.
    if (chan->hs_hcon && chan->hs_hcon->state == BT_CONNECTED)
        __l2cap_physical_cfm(chan, 0);
    return true;
}

void __l2cap_physical_cfm(l2cap_chan* chan, int result)
{
    // A channel taken off its link meanwhile has nothing left to create
    // or move.
    if (chan->state == BT_DISCONN || chan->state == BT_CLOSED || !chan->conn)
        return;
    // From now on the channel keeps the physical link: its going away must
    // reach the channel even before a logical link is up.
    if (chan->hs_hcon && chan->conn)
        l2cap_conn_attach_amp(chan->hs_hcon, chan->conn);
    if (chan->state != BT_CONNECTED) {
        l2cap_do_create(chan, result, chan->local_amp_id, chan->remote_amp_id);
        return;
    }
    if (result) {
        l2cap_do_move_cancel(chan, result);
        return;
    }
    switch (chan->move_role) {
    case L2CAP_MOVE_ROLE_INITIATOR:
        l2cap_do_move_initiate(chan, chan->local_amp_id, chan->remote_amp_id);
        break;
    case L2CAP_MOVE_ROLE_RESPONDER:
        l2cap_do_move_respond(chan);
        break;
    default:
        l2cap_do_move_cancel(chan, result);
        break;
    }
}

void l2cap_physical_gone(l2cap_chan* chan, hci_conn* hs_hcon)
{
    // A channel waiting for another link, or off its link, has nothing to
    // hear.
    if ((chan->hs_hcon && chan->hs_hcon != hs_hcon) || !chan->conn)
        return;
    __release_logical_link(chan);
    switch (chan->state) {
    case BT_CONNECT:
        // Ours to connect goes over BR/EDR, unless it already asked.
        if (!test_bit(CONF_CONNECT_PEND, &chan->conf_state))
            __l2cap_physical_cfm(chan, -EIO);
        break;
    case BT_CONNECTED:
        // A move is given up.
        if (chan->move_role != L2CAP_MOVE_ROLE_NONE)
            __l2cap_physical_cfm(chan, -EIO);
        break;
    case BT_CONNECT2:
    case BT_CONFIG:
        // Created on the AMP controller at the peer's request: it cannot
        // come up, as when its logical link fails.  One on BR/EDR goes on.
        if (chan->local_amp_id)
            l2cap_send_disconn_req(chan, ECONNRESET);
        break;
    default:
        break;
    }
}

void l2cap_logical_cfm(l2cap_chan* chan, hci_chan* hchan, u8 status)
{
    if (!chan->conn)
        return;
    if (status) {
        // What follows goes over BR/EDR, not over the link that failed.
        __release_logical_link(chan);
        l2cap_logical_fail(chan);
        return;
    }
    if (chan->state != BT_CONNECTED) {
        if (chan->local_amp_id)
            l2cap_logical_finish_create(chan, hchan);
    } else {
        l2cap_logical_finish_move(chan, hchan);
    }
}

} // extern "C"
