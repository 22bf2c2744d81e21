// L2CAP channels and the links that carry them: creation and reference
// counting, the global channel list with PSM and CID binding, attaching
// channels to links and detaching them, closing, the channel, information
// and security timers, outgoing connections and the security check, and
// the start of channels that waited for the link or the feature exchange.
#include <net/bluetooth/a2mp.h>
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/smp.h>

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>

extern "C" {
// Read at each use, so a change through the parameter takes effect at once. While it is true,
// l2cap_mode_supported reports neither ERTM nor streaming mode, and l2cap_chan_connect refuses
// both with -ENOTSUPP.
bool disable_ertm = false;
}
#undef MODULE_PARAM_PREFIX
// Set before module_param, which pastes the prefix in front of the name: the parameter is
// bluetooth.disable_ertm.
#define MODULE_PARAM_PREFIX "bluetooth."
module_param(disable_ertm, bool, 0644);

namespace {

// Holds channels from l2cap_chan_create until their last reference goes, whether bound, listening
// or attached. Membership therefore says nothing about a channel's use, and the lookups test
// state, PSM and addresses themselves.
constinit LIST_HEAD(chan_list);
// Taken for writing to link, unlink or bind a channel, and for reading by the global lookups.
// l2cap_add_psm keeps it across both the search and the claim, so two channels cannot bind the
// same port in between.
constinit rwlock_t chan_list_lock = __RW_LOCK_UNLOCKED(chan_list_lock);

// A channel without a socket counts as bound to BDADDR_ANY, so the lookups treat it as a wildcard.
// The result points into the socket, it is not a copy.
const bdaddr_t* chan_src(const l2cap_chan* chan) { return chan->sk ? &bt_sk(chan->sk)->src : BDADDR_ANY; }
const bdaddr_t* chan_dst(const l2cap_chan* chan) { return chan->sk ? &bt_sk(chan->sk)->dst : BDADDR_ANY; }

// The caller holds chan_list_lock. It compares sport, which l2cap_add_psm sets, and not psm, which
// l2cap_chan_connect also fills in, so an outgoing channel does not occupy the port it connects
// to. Addresses must be equal: a port bound on BDADDR_ANY stays free on a particular adapter
// address.
l2cap_chan* __l2cap_global_chan_by_addr(__le16 psm, const bdaddr_t* src)
{
    for (l2cap_chan* c : list_entries(&chan_list, &l2cap_chan::global_l))
        if (c->sport == psm && !bacmp(chan_src(c), src))
            return c;
    return nullptr;
}

// Takes the lowest free identifier of the dynamic range, or returns 0 when all are taken. The
// caller holds the link's chan_lock until the channel is on the list, otherwise a second caller
// could pick the same one.
u16 l2cap_alloc_cid(l2cap_conn* conn)
{
    for (u32 cid = L2CAP_CID_DYN_START; cid < L2CAP_CID_DYN_END; cid++)
        if (!__l2cap_get_chan_by_scid(conn, cid))
            return cid;
    return 0;
}

// Best match for a PSM or the LE data CID: exact addresses win at once,
// else the last channel whose addresses match with wildcards.
template <typename Match>
l2cap_chan* l2cap_global_chan_best(int state, const bdaddr_t* src, const bdaddr_t* dst, Match match)
{
    // A state of 0 accepts channels in any state. The wildcard combinations rank equally and a
    // later hit replaces an earlier one. For example, a listener on (adapter, any) and one on
    // (any, any) both land here, and the one further down the list is returned.
    l2cap_chan* c1 = nullptr;
    read_lock(&chan_list_lock);
    for (l2cap_chan* c : list_entries(&chan_list, &l2cap_chan::global_l)) {
        if (state && c->state != state)
            continue;
        if (!match(c))
            continue;
        bool src_match = !bacmp(chan_src(c), src), dst_match = !bacmp(chan_dst(c), dst);
        if (src_match && dst_match) {
            read_unlock(&chan_list_lock);
            return c;
        }
        bool src_any = !bacmp(chan_src(c), BDADDR_ANY), dst_any = !bacmp(chan_dst(c), BDADDR_ANY);
        if ((src_match && dst_any) || (src_any && dst_match) || (src_any && dst_any))
            c1 = c;
    }
    read_unlock(&chan_list_lock);
    return c1;
}

// A pending timer owns one reference on the channel. If the cancel removed a pending run, its
// reference passes to the new one; otherwise a fresh one is taken. A handler that is already
// running cannot be cancelled and drops its own reference at its end, so the count balances in
// that case too.
void l2cap_set_timer(l2cap_chan* chan, delayed_work* work, unsigned long msecs)
{
    if (!cancel_delayed_work(work))
        l2cap_chan_hold(chan);
    schedule_delayed_work(work, msecs_to_jiffies(msecs));
}

// Drops the timer's reference only if the run was really removed. When the handler has already
// started, it does that itself, and a put here would release the channel once too often.
bool l2cap_clear_timer(l2cap_chan* chan, delayed_work* work)
{
    bool pending = cancel_delayed_work(work);
    if (pending)
        l2cap_chan_put(chan);
    return pending;
}

// Some registered AMP controller is up.
bool hci_amp_capable()
{
    bool found = false;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* hdev : list_entries(&hci_dev_list, &hci_dev::list))
        if (hdev->dev_type == HCI_AMP && test_bit(HCI_UP, &hdev->flags))
            found = true;
    read_unlock(&hci_dev_list_lock);
    return found;
}

// The result is in jiffies, while __set_chan_timer takes milliseconds, hence the jiffies_to_msecs
// at its callers.
int chan_sndtimeo(const l2cap_chan* chan) { return chan->sk ? chan->sk->sk_sndtimeo : msecs_to_jiffies(L2CAP_CONN_TIMEOUT); }

// Locks go link first, then channel, but the link is known only through the channel.
// l2cap_chan_conn_get therefore locks the channel briefly to take a reference on the link record,
// and both locks are then taken in the proper order.
void l2cap_chan_timeout(work_struct* work)
{
    l2cap_chan* chan = container_of(to_delayed_work(work), l2cap_chan, chan_timer);
    l2cap_conn* conn = l2cap_chan_conn_get(chan);
    // The timer is armed only on attached channels: one detached since was
    // closed by whoever detached it, which could not cancel a running timer.
    if (!conn) {
        l2cap_chan_put(chan);
        return;
    }
    mutex_lock(&conn->chan_lock);
    l2cap_chan_lock(chan);
    // The channel was unlocked between finding the link and taking the locks, so it may have been
    // detached since. In that case there is nothing left to close.
    if (chan->conn != conn) {
        l2cap_chan_unlock(chan);
    } else {
        int reason;
        // A channel that had got as far as configuration, or was connecting with more than SDP
        // security, reports ECONNREFUSED. One connecting at BT_SECURITY_SDP, or already in
        // BT_DISCONN, reports ETIMEDOUT.
        if (chan->state == BT_CONNECTED || chan->state == BT_CONFIG)
            reason = ECONNREFUSED;
        else if (chan->state == BT_CONNECT && chan->sec_level != BT_SECURITY_SDP)
            reason = ECONNREFUSED;
        else
            reason = ETIMEDOUT;
        // For a connected channel on an ACL link the close arms this same timer again. That run
        // takes its own reference, so the put at the end of this function still drops just the one
        // that belongs to the current run.
        l2cap_chan_close(chan, reason);
        l2cap_chan_unlock(chan);
        chan->ops->close(chan);
    }
    // The mutex lives inside the link record, so it is released before the reference that may free
    // the record.
    mutex_unlock(&conn->chan_lock);
    l2cap_conn_put(conn);
    l2cap_chan_put(chan);
}

// Stands in for an answer the peer did not give: the feature exchange counts as done with whatever
// feat_mask holds, which is 0 from l2cap_conn_add if nothing was received. The channels that
// l2cap_do_start left waiting are then started.
void l2cap_info_timeout(work_struct* work)
{
    l2cap_conn* conn = container_of(to_delayed_work(work), l2cap_conn, info_timer);
    conn->info_state |= L2CAP_INFO_FEAT_MASK_REQ_DONE;
    conn->info_ident = 0;
    l2cap_conn_start(conn);
}

// The pairing timer runs on the system work queue, beside the receive path
// that uses the record: it only hands the end of the pairing to the
// controller's queue.  l2cap_conn_del waits for it, so the link is there.
void security_timeout(work_struct* work)
{
    l2cap_conn* conn = container_of(to_delayed_work(work), l2cap_conn, security_timer);
    // The queued work needs both the record and the controller to outlive this handler, so it gets
    // a reference on each and l2cap_pairing_timeout drops them. If queue_work finds the work
    // already queued, the earlier queueing has brought its own pair and this one is given back.
    l2cap_conn_get(conn);
    hci_dev_hold(conn->hdev);
    if (!queue_work(conn->hdev->workqueue, &conn->pairing_timeout_work)) {
        hci_dev_put(conn->hdev);
        l2cap_conn_put(conn);
    }
}

void l2cap_pairing_timeout(work_struct* work)
{
    l2cap_conn* conn = container_of(work, l2cap_conn, pairing_timeout_work);
    // The controller is taken from the record and not from the link, because conn->hcon is null
    // once l2cap_conn_del has run.
    hci_dev* hdev = conn->hdev;
    hci_dev_lock(hdev);
    // A link that went down meanwhile took its record's state with it.
    if (conn->hcon && test_and_clear_bit(HCI_CONN_LE_SMP_PEND, &conn->hcon->flags)) {
        // Whoever clears HCI_CONN_LE_SMP_PEND ends the pairing. l2cap_conn_del tests the same bit,
        // finds it cleared here and does not destroy the pairing state a second time.
        smp_chan_destroy(conn);
        l2cap_conn_del(conn->hcon, ETIMEDOUT);
    }
    hci_dev_unlock(hdev);
    hci_dev_put(hdev);
    l2cap_conn_put(conn);
}

// Maps the channel's kind and level to an HCI authentication requirement: dedicated bonding for
// raw channels, none for PSM 0x0001, general bonding for the rest. It can also change the channel:
// on PSM 0x0001, BT_SECURITY_LOW becomes BT_SECURITY_SDP. Callers must therefore read sec_level
// after this call, not before.
u8 l2cap_auth_type(l2cap_chan* chan)
{
    if (chan->chan_type == L2CAP_CHAN_RAW) {
        switch (chan->sec_level) {
        case BT_SECURITY_HIGH:
            return HCI_AT_DEDICATED_BONDING_MITM;
        case BT_SECURITY_MEDIUM:
            return HCI_AT_DEDICATED_BONDING;
        default:
            return HCI_AT_NO_BONDING;
        }
    }
    if (chan->psm == cpu_to_le16(0x0001)) {
        if (chan->sec_level == BT_SECURITY_LOW)
            chan->sec_level = BT_SECURITY_SDP;
        return chan->sec_level == BT_SECURITY_HIGH ? HCI_AT_NO_BONDING_MITM : HCI_AT_NO_BONDING;
    }
    switch (chan->sec_level) {
    case BT_SECURITY_HIGH:
        return HCI_AT_GENERAL_BONDING_MITM;
    case BT_SECURITY_MEDIUM:
        return HCI_AT_GENERAL_BONDING;
    default:
        return HCI_AT_NO_BONDING;
    }
}

bool chan_defer_setup(const l2cap_chan* chan)
{
    return chan->sk && test_bit(BT_SK_DEFER_SETUP, &bt_sk(chan->sk)->flags);
}

// Answers a pending incoming connection from the link's start routine.
void l2cap_conn_start_responder(l2cap_conn* conn, l2cap_chan* chan)
{
    // A true result means the answer is left to the channel creation code, so no response may be
    // sent from here.
    if (l2cap_create_resume(chan))
        return;
    l2cap_conn_rsp rsp;
    // The identifiers are named from the requester's side: scid is the peer's own channel, our
    // dcid, and dcid is ours.
    rsp.scid = cpu_to_le16(chan->dcid);
    rsp.dcid = cpu_to_le16(chan->scid);
    if (l2cap_chan_check_security(chan)) {
        if (chan_defer_setup(chan)) {
            rsp.result = cpu_to_le16(L2CAP_CR_PEND);
            rsp.status = cpu_to_le16(L2CAP_CS_AUTHOR_PEND);
            // The channel stays in BT_CONNECT2 and the peer is told to wait, while the decision is
            // left to the channel's owner.
            chan->ops->defer(chan);
        } else {
            l2cap_state_change(chan, BT_CONFIG);
            rsp.result = cpu_to_le16(L2CAP_CR_SUCCESS);
            rsp.status = cpu_to_le16(L2CAP_CS_NO_INFO);
        }
    } else {
        rsp.result = cpu_to_le16(L2CAP_CR_PEND);
        rsp.status = cpu_to_le16(L2CAP_CS_AUTHEN_PEND);
    }
    l2cap_send_cmd(conn, chan->ident, L2CAP_CONN_RSP, sizeof(rsp), &rsp);
    // The configuration request follows the response, since the peer learns our channel identifier
    // from that response.
    if (rsp.result == cpu_to_le16(L2CAP_CR_SUCCESS))
        l2cap_send_conf_req_once(chan);
}

// A channel of the link found under the link's channel lock, returned locked.
template <typename Key>
l2cap_chan* lookup_locked(l2cap_conn* conn, l2cap_chan* (*find)(l2cap_conn*, Key), Key key)
{
    // The channel is locked before the link's list is released, so it cannot be detached between
    // being found and being locked. The caller unlocks it; on a null result no lock is held.
    mutex_lock(&conn->chan_lock);
    l2cap_chan* c = find(conn, key);
    if (c)
        l2cap_chan_lock(c);
    mutex_unlock(&conn->chan_lock);
    return c;
}

// Whether a connect may start from the channel's state; if not, *err is
// its result (0: a connection already under way).
bool l2cap_connect_may_start(const l2cap_chan* chan, int* err)
{
    // When the answer is true, *err is left untouched. l2cap_chan_connect asks twice, before it
    // looks for a link and again after the channel was briefly unlocked.
    switch (chan->state) {
    case BT_OPEN:
    case BT_BOUND:
        return true;
    case BT_CONNECT:
    case BT_CONNECT2:
    case BT_CONFIG:
        *err = 0;
        return false;
    case BT_CONNECTED:
        *err = -EISCONN;
        return false;
    default:
        *err = -EBADFD;
        return false;
    }
}

} // namespace

extern "C" {

// Returns a channel in BT_OPEN with one reference that belongs to the caller, or null when memory
// is short. The allocation does not sleep. Protocol defaults are not set here but in
// l2cap_chan_set_defaults.
l2cap_chan* l2cap_chan_create(void)
{
    auto* chan = static_cast<l2cap_chan*>(kzalloc(sizeof(l2cap_chan), GFP_ATOMIC));
    if (!chan)
        return nullptr;
    mutex_init(&chan->lock);
    write_lock(&chan_list_lock);
    list_add(&chan->global_l, &chan_list);
    write_unlock(&chan_list_lock);
    INIT_DELAYED_WORK(&chan->chan_timer, l2cap_chan_timeout);
    skb_queue_head_init(&chan->tx_q);
    skb_queue_head_init(&chan->srej_q);
    chan->state = BT_OPEN;
    atomic_set(&chan->refcnt, 1);
    // Stays set until l2cap_chan_ready clears conf_state. While it is set, l2cap_chan_del leaves
    // the transmit queues and ERTM state alone.
    set_bit(CONF_NOT_COMPLETE, &chan->conf_state);
    return chan;
}

void l2cap_chan_hold(l2cap_chan* chan)
{
    // A count that rises to 1 was 0 before, so the channel had already been released. The warning
    // only reports this, it does not undo it.
    if (atomic_inc_return(&chan->refcnt) == 1)
        WARN(1, "%s on a released channel %p\n", __func__, chan);
}

// The last put takes chan_list_lock for writing to unlink the channel, so a caller that may hold
// the last reference must not hold that lock.
void l2cap_chan_put(l2cap_chan* chan)
{
    if (!atomic_dec_and_test(&chan->refcnt))
        return;
    write_lock(&chan_list_lock);
    list_del(&chan->global_l);
    write_unlock(&chan_list_lock);
    kfree(chan);
}

void l2cap_chan_set_defaults(l2cap_chan* chan)
{
    chan->fcs = L2CAP_FCS_CRC16;
    chan->max_tx = L2CAP_DEFAULT_MAX_TX;
    chan->tx_win = L2CAP_DEFAULT_TX_WINDOW;
    chan->tx_win_max = L2CAP_DEFAULT_TX_WINDOW;
    chan->ack_win = L2CAP_DEFAULT_TX_WINDOW;
    chan->sec_level = BT_SECURITY_LOW;
    set_bit(FLAG_FORCE_ACTIVE, &chan->flags);
}

// Binds the channel to a PSM given in little-endian order. A PSM already bound on the same source
// address gives -EADDRINUSE; a PSM of 0 asks for a free one.
int l2cap_add_psm(l2cap_chan* chan, const bdaddr_t* src, __le16 psm)
{
    int err = 0;
    write_lock(&chan_list_lock);
    if (psm && __l2cap_global_chan_by_addr(psm, src)) {
        err = -EADDRINUSE;
    } else if (psm) {
        chan->psm = psm;
        chan->sport = psm;
    } else {
        err = -EINVAL;
        // Tries the 128 odd values 0x1001, 0x1003 up to 0x10ff, and keeps -EINVAL if all are
        // taken. Stepping by 2 keeps the lowest bit set and bit 8 clear, the form that
        // l2cap_chan_connect demands: 0x10ff & 0x0101 is 0x0001.
        for (u16 p = 0x1001; p < 0x1100; p += 2) {
            if (!__l2cap_global_chan_by_addr(cpu_to_le16(p), src)) {
                chan->psm = cpu_to_le16(p);
                chan->sport = cpu_to_le16(p);
                err = 0;
                break;
            }
        }
    }
    write_unlock(&chan_list_lock);
    return err;
}

// Written under the list lock because l2cap_global_chan_by_scid reads it there. The identifier is
// not checked for duplicates, and the result is 0 in every case.
int l2cap_add_scid(l2cap_chan* chan, u16 scid)
{
    write_lock(&chan_list_lock);
    chan->scid = scid;
    write_unlock(&chan_list_lock);
    return 0;
}

l2cap_chan* l2cap_global_chan_by_psm(int state, __le16 psm, const bdaddr_t* src, const bdaddr_t* dst)
{
    return l2cap_global_chan_best(state, src, dst, [psm](l2cap_chan* c) { return c->psm == psm; });
}

l2cap_chan* l2cap_global_chan_by_scid(int state, u16 cid, const bdaddr_t* src, const bdaddr_t* dst)
{
    return l2cap_global_chan_best(state, src, dst, [cid](l2cap_chan* c) { return c->scid == cid; });
}

// The three lookups with leading underscores need the link's chan_lock held by the caller and
// return the channel unlocked. The variants without them take that lock and return the channel
// locked.
l2cap_chan* __l2cap_get_chan_by_scid(l2cap_conn* conn, u16 cid)
{
    for (l2cap_chan* c : list_entries(&conn->chan_l, &l2cap_chan::list))
        if (c->scid == cid)
            return c;
    return nullptr;
}

l2cap_chan* __l2cap_get_chan_by_dcid(l2cap_conn* conn, u16 cid)
{
    for (l2cap_chan* c : list_entries(&conn->chan_l, &l2cap_chan::list))
        if (c->dcid == cid)
            return c;
    return nullptr;
}

// Matches the command identifier last stored in the channel, such as the one l2cap_send_conn_req
// keeps so that the peer's answer can be matched to its request.
l2cap_chan* __l2cap_get_chan_by_ident(l2cap_conn* conn, u8 ident)
{
    for (l2cap_chan* c : list_entries(&conn->chan_l, &l2cap_chan::list))
        if (c->ident == ident)
            return c;
    return nullptr;
}

l2cap_chan* l2cap_get_chan_by_scid(l2cap_conn* conn, u16 cid)
{
    return lookup_locked(conn, __l2cap_get_chan_by_scid, cid);
}

l2cap_chan* l2cap_get_chan_by_dcid(l2cap_conn* conn, u16 cid)
{
    return lookup_locked(conn, __l2cap_get_chan_by_dcid, cid);
}

l2cap_chan* l2cap_get_chan_by_ident(l2cap_conn* conn, u8 ident)
{
    return lookup_locked(conn, __l2cap_get_chan_by_ident, ident);
}

void __set_chan_timer(l2cap_chan* chan, unsigned long msecs) { l2cap_set_timer(chan, &chan->chan_timer, msecs); }
void __clear_chan_timer(l2cap_chan* chan) { l2cap_clear_timer(chan, &chan->chan_timer); }

void l2cap_state_change(l2cap_chan* chan, int state)
{
    chan->state = state;
    chan->ops->state_change(chan, state);
}

// Takes the socket lock itself, so the caller must not already hold it. Channels without a socket
// have nowhere to keep the error and are skipped.
void l2cap_chan_set_err(l2cap_chan* chan, int err)
{
    if (!chan->sk)
        return;
    lock_sock(chan->sk);
    chan->sk->sk_err = err;
    release_sock(chan->sk);
}

// The caller holds the link's chan_lock. The list gets its own reference on the channel, but no
// use count is taken on the hci_conn, although l2cap_chan_del drops one for all but A2MP channels.
// The caller has to bring it: l2cap_chan_connect has it from hci_connect, l2cap_connect_cfm from
// hci_conn_use_get.
void __l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan)
{
    conn->disc_reason = HCI_ERROR_REMOTE_USER_TERM;
    chan->conn = conn;
    switch (chan->chan_type) {
    case L2CAP_CHAN_CONN_ORIENTED:
        // LE channels share one fixed identifier on both sides, which is why l2cap_chan_connect
        // admits a single channel per LE link. On other links our identifier is allocated and dcid
        // is not touched here.
        if (conn->hcon->type == LE_LINK) {
            chan->omtu = L2CAP_DEFAULT_MTU;
            chan->scid = L2CAP_CID_LE_DATA;
            chan->dcid = L2CAP_CID_LE_DATA;
        } else {
            chan->scid = l2cap_alloc_cid(conn);
            chan->omtu = L2CAP_DEFAULT_MTU;
        }
        break;
    case L2CAP_CHAN_CONN_LESS:
        chan->scid = L2CAP_CID_CONN_LESS;
        chan->dcid = L2CAP_CID_CONN_LESS;
        chan->omtu = L2CAP_DEFAULT_MTU;
        break;
    case L2CAP_CHAN_CONN_FIX_A2MP:
        chan->scid = L2CAP_CID_A2MP;
        chan->dcid = L2CAP_CID_A2MP;
        chan->omtu = 670;
        chan->imtu = 670;
        break;
    default:
        chan->scid = L2CAP_CID_SIGNALING;
        chan->dcid = L2CAP_CID_SIGNALING;
        chan->omtu = L2CAP_DEFAULT_MTU;
        break;
    }
    chan->local.id = 1;
    chan->local.stype = L2CAP_SERV_BESTEFFORT;
    chan->local.msdu = 0xffff;
    chan->local.sdu_itime = 0xffffffff;
    chan->local.acc_lat = 0xffffffff;
    chan->local.flush_to = 0xffffffff;
    l2cap_chan_hold(chan);
    list_add(&chan->list, &conn->chan_l);
}

// Takes the link's chan_lock, which comes before a channel's lock, so it must not be called with
// that channel locked.
void l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan)
{
    mutex_lock(&conn->chan_lock);
    __l2cap_chan_add(conn, chan);
    mutex_unlock(&conn->chan_lock);
}

// Detaches the channel and tells its owner through teardown. The caller needs a reference of its
// own, since the timer's and the list's are dropped here while the channel is still in use below.
// A channel without a link skips the detaching and is only torn down.
void l2cap_chan_del(l2cap_chan* chan, int err)
{
    l2cap_conn* conn = chan->conn;
    __clear_chan_timer(chan);
    if (conn) {
        // Forgotten by the manager before the list's reference goes.
        if (amp_mgr* mgr = conn->hcon->amp_mgr)
            amp_mgr_drop_bredr_chan(mgr, chan);
        list_del(&chan->list);
        l2cap_chan_put(chan);
        chan->conn = nullptr;
        if (chan->chan_type != L2CAP_CHAN_CONN_FIX_A2MP)
            hci_conn_use_put(conn->hcon);
    }
    if (chan->hs_hchan) {
        hci_chan* hs_hchan = chan->hs_hchan;
        // The pointers are cleared before the logical link is disconnected, so the channel no
        // longer refers to it while it goes down.
        chan->hs_hchan = nullptr;
        chan->hs_hcon = nullptr;
        amp_disconnect_logical_link(hs_hchan);
    }
    chan->ops->teardown(chan, err);
    // A channel that never became ready has no transmission state to clean up. Afterwards the mode
    // decides: ERTM needs its own cleanup as well as the queue purge, streaming just the purge.
    if (test_bit(CONF_NOT_COMPLETE, &chan->conf_state))
        return;
    switch (chan->mode) {
    case L2CAP_MODE_ERTM:
        l2cap_ertm_cleanup(chan);
        skb_queue_purge(&chan->tx_q);
        break;
    case L2CAP_MODE_STREAMING:
        skb_queue_purge(&chan->tx_q);
        break;
    default:
        break;
    }
}

// How far the channel got decides the way out. An established channel on an ACL link asks the peer
// to disconnect and stays attached, a half-open one is detached at once, and one that is listening
// or not yet connecting is only torn down.
void l2cap_chan_close(l2cap_chan* chan, int reason)
{
    l2cap_conn* conn = chan->conn;
    switch (chan->state) {
    case BT_LISTEN:
        chan->ops->teardown(chan, 0);
        break;
    case BT_CONNECTED:
    case BT_CONFIG:
        if (chan->chan_type == L2CAP_CHAN_CONN_ORIENTED && conn && conn->hcon->type == ACL_LINK) {
            // Armed before the request goes out, so a peer that does not answer cannot keep the
            // channel for ever: l2cap_chan_timeout then closes it again.
            __set_chan_timer(chan, jiffies_to_msecs(chan_sndtimeo(chan)));
            l2cap_send_disconn_req(chan, reason);
        } else {
            l2cap_chan_del(chan, reason);
        }
        break;
    case BT_CONNECT2:
        if (chan->chan_type == L2CAP_CHAN_CONN_ORIENTED && conn && conn->hcon->type == ACL_LINK) {
            l2cap_conn_rsp rsp;
            // The peer still waits for an answer to its request. A channel whose acceptance was
            // deferred to its owner is refused for security reasons, any other as an unknown PSM.
            // The response is sent before l2cap_chan_del detaches the channel.
            u16 result = chan_defer_setup(chan) ? L2CAP_CR_SEC_BLOCK : L2CAP_CR_BAD_PSM;
            l2cap_state_change(chan, BT_DISCONN);
            rsp.scid = cpu_to_le16(chan->dcid);
            rsp.dcid = cpu_to_le16(chan->scid);
            rsp.result = cpu_to_le16(result);
            rsp.status = cpu_to_le16(L2CAP_CS_NO_INFO);
            l2cap_send_cmd(conn, chan->ident, L2CAP_CONN_RSP, sizeof(rsp), &rsp);
        }
        l2cap_chan_del(chan, reason);
        break;
    case BT_CONNECT:
    case BT_DISCONN:
        l2cap_chan_del(chan, reason);
        break;
    default:
        chan->ops->teardown(chan, 0);
        break;
    }
}

int l2cap_chan_check_security(l2cap_chan* chan)
{
    // Computed first because it may lower chan->sec_level to BT_SECURITY_SDP, and the next line
    // must pass the lowered level. A zero result means the security is not there yet;
    // l2cap_security_cfm carries the channel on later.
    u8 auth_type = l2cap_auth_type(chan);
    return hci_conn_security(chan->conn->hcon, chan->sec_level, auth_type);
}

// A mode counts only if both sides have it. With a feat_mask of just L2CAP_FEAT_STREAMING, ERTM
// gives 0 and false. Basic mode also gives false, so callers test for it first, as
// l2cap_conn_start does.
bool l2cap_mode_supported(u8 mode, u32 feat_mask)
{
    u32 local = disable_ertm ? 0 : (L2CAP_FEAT_ERTM | L2CAP_FEAT_STREAMING);
    switch (mode) {
    case L2CAP_MODE_ERTM:
    case L2CAP_MODE_STREAMING:
        return (feat_mask & local & (mode == L2CAP_MODE_ERTM ? L2CAP_FEAT_ERTM : L2CAP_FEAT_STREAMING)) != 0;
    default:
        return false;
    }
}

void l2cap_chan_ready(l2cap_chan* chan)
{
    // Clears CONF_NOT_COMPLETE along with the other configuration bits, so from here on
    // l2cap_chan_del also cleans up the queues.
    chan->conf_state = 0;
    __clear_chan_timer(chan);
    chan->state = BT_CONNECTED;
    chan->ops->ready(chan);
}

void l2cap_send_conn_req(l2cap_chan* chan)
{
    l2cap_conn* conn = chan->conn;
    l2cap_conn_req req;
    req.scid = cpu_to_le16(chan->scid);
    req.psm = chan->psm;
    chan->ident = l2cap_get_ident(conn);
    // Marks the request as under way before it is sent. l2cap_do_start, l2cap_conn_start and
    // l2cap_security_cfm pass over channels with this bit, which keeps them from sending a second
    // request.
    set_bit(CONF_CONNECT_PEND, &chan->conf_state);
    l2cap_send_cmd(conn, chan->ident, L2CAP_CONN_REQ, sizeof(req), &req);
}

void l2cap_start_connection(l2cap_chan* chan)
{
    // The AMP route needs all four: high speed enabled, a channel that prefers it, a peer with the
    // A2MP fixed channel and a local AMP controller that is up. Discovery then comes first and no
    // connection request is sent from here.
    if (enable_hs && chan->chan_policy == BT_CHANNEL_POLICY_AMP_PREFERRED &&
        (chan->conn->fixed_chan_mask & L2CAP_FC_A2MP) && hci_amp_capable()) {
        a2mp_discover_amp(chan);
        return;
    }
    l2cap_send_conn_req(chan);
}

// An LE channel is ready at once. On other links the first channel triggers the feature request
// and waits. A second one finds REQ_SENT without REQ_DONE and simply returns. Once the exchange is
// done, l2cap_conn_start starts both, and later channels go straight to the security check.
void l2cap_do_start(l2cap_chan* chan)
{
    l2cap_conn* conn = chan->conn;
    if (conn->hcon->type == LE_LINK) {
        l2cap_chan_ready(chan);
        return;
    }
    if (conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_SENT) {
        if (!(conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_DONE))
            return;
        if (l2cap_chan_check_security(chan) && !test_bit(CONF_CONNECT_PEND, &chan->conf_state))
            l2cap_start_connection(chan);
        return;
    }
    conn->info_state |= L2CAP_INFO_FEAT_MASK_REQ_SENT;
    conn->info_ident = l2cap_get_ident(conn);
    schedule_delayed_work(&conn->info_timer, msecs_to_jiffies(L2CAP_INFO_TIMEOUT));
    l2cap_send_info_req(conn, L2CAP_IT_FEAT_MASK);
}

void l2cap_conn_start(l2cap_conn* conn)
{
    mutex_lock(&conn->chan_lock);
    list_head *p, *n;
    // Closing a channel in BT_CONNECT unlinks it from this list, so the next entry is fetched
    // beforehand.
    list_for_each_safe(p, n, &conn->chan_l) {
        l2cap_chan* chan = list_entry(p, l2cap_chan, list);
        l2cap_chan_lock(chan);
        if (chan->chan_type != L2CAP_CHAN_CONN_ORIENTED) {
            l2cap_chan_unlock(chan);
            continue;
        }
        if (chan->state == BT_CONNECT) {
            if (!l2cap_chan_check_security(chan) || test_bit(CONF_CONNECT_PEND, &chan->conf_state)) {
                l2cap_chan_unlock(chan);
                continue;
            }
            // A channel with CONF_STATE2_DEVICE set is closed when its mode is not available on
            // both sides. Without that bit the connection is still started.
            if (chan->mode != L2CAP_MODE_BASIC && !l2cap_mode_supported(chan->mode, conn->feat_mask) &&
                test_bit(CONF_STATE2_DEVICE, &chan->conf_state)) {
                l2cap_chan_close(chan, ECONNRESET);
                l2cap_chan_unlock(chan);
                continue;
            }
            l2cap_start_connection(chan);
        } else if (chan->state == BT_CONNECT2) {
            l2cap_conn_start_responder(conn, chan);
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

// Returns the link's record, creating it on first use, so both l2cap_chan_connect and
// l2cap_connect_cfm may call it in either order. Null means that the link's MTU is too small or
// that an allocation failed, and l2cap_hcon_mtu tells the two apart.
l2cap_conn* l2cap_conn_add(hci_conn* hcon)
{
    auto* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (conn)
        return conn;
    hci_dev* hdev = hcon->hdev;
    unsigned int mtu = l2cap_hcon_mtu(hcon);
    if (mtu < L2CAP_MIN_LINK_MTU)
        return nullptr;
    hci_chan* hchan = hci_chan_create(hcon);
    if (!hchan)
        return nullptr;
    conn = static_cast<l2cap_conn*>(kzalloc(sizeof(l2cap_conn), GFP_KERNEL));
    if (!conn) {
        hci_chan_del(hchan);
        return nullptr;
    }
    hcon->l2cap_data = conn;
    conn->hcon = hcon;
    conn->hchan = hchan;
    conn->mtu = mtu;
    conn->hdev = hdev;
    conn->src = &hdev->bdaddr;
    conn->dst = &hcon->dst;
    conn->feat_mask = 0;
    spin_lock_init(&conn->lock);
    mutex_init(&conn->chan_lock);
    INIT_LIST_HEAD(&conn->chan_l);
    INIT_WORK(&conn->pairing_timeout_work, l2cap_pairing_timeout);
    // Just one of the two timers is set up, depending on the link type, so the other must not be
    // armed or cancelled. l2cap_conn_del and l2cap_security_cfm test the type first.
    if (hcon->type == LE_LINK)
        INIT_DELAYED_WORK(&conn->security_timer, security_timeout);
    else
        INIT_DELAYED_WORK(&conn->info_timer, l2cap_info_timeout);
    conn->disc_reason = HCI_ERROR_REMOTE_USER_TERM;
    // This first reference belongs to hcon->l2cap_data and is dropped at the end of
    // l2cap_conn_del.
    atomic_set(&conn->ref, 1);
    return conn;
}

void l2cap_conn_del(hci_conn* hcon, int err)
{
    auto* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!conn)
        return;
    // An AMP link carries channels of its BR/EDR link's record: only their
    // references to it go.  The manager's own channel never runs over one.
    if (conn->hcon != hcon) {
        mutex_lock(&conn->chan_lock);
        for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list)) {
            if (chan->chan_type == L2CAP_CHAN_CONN_FIX_A2MP)
                continue;
            l2cap_chan_lock(chan);
            if (chan->hs_hcon == hcon) {
                chan->hs_hchan = nullptr;
                chan->hs_hcon = nullptr;
            }
            l2cap_chan_unlock(chan);
        }
        mutex_unlock(&conn->chan_lock);
        l2cap_conn_detach_amp(hcon);
        return;
    }
    kfree_skb(conn->rx_skb);
    conn->rx_skb = nullptr;
    mutex_lock(&conn->chan_lock);
    list_head *p, *n;
    list_for_each_safe(p, n, &conn->chan_l) {
        l2cap_chan* chan = list_entry(p, l2cap_chan, list);
        // l2cap_chan_del drops the list's reference, and close is called after that with the
        // channel unlocked. This reference keeps the channel alive until both are done.
        l2cap_chan_hold(chan);
        l2cap_chan_lock(chan);
        l2cap_chan_del(chan, err);
        l2cap_chan_unlock(chan);
        chan->ops->close(chan);
        l2cap_chan_put(chan);
    }
    // Released before the timers are waited for: l2cap_info_timeout takes this lock in
    // l2cap_conn_start, and waiting for it with the lock held would deadlock.
    mutex_unlock(&conn->chan_lock);
    hci_chan_del(conn->hchan);
    if (hcon->type != LE_LINK && (conn->info_state & L2CAP_INFO_FEAT_MASK_REQ_SENT))
        cancel_delayed_work_sync(&conn->info_timer);
    if (hcon->type == LE_LINK) {
        // A timer still pending would find no link once it fired.
        cancel_delayed_work_sync(&conn->security_timer);
        if (test_and_clear_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags))
            smp_chan_destroy(conn);
    }
    hcon->l2cap_data = nullptr;
    // AMP links may still point here: what reaches the record through them
    // finds no link and no channel.
    conn->hcon = nullptr;
    // Drops the link's own reference. A timer handler, a queued work or an AMP link may still hold
    // another, so the record can outlive the link with a null hcon.
    l2cap_conn_put(conn);
}

// Attached from the BR/EDR link's work, detached from the AMP controller's:
// the pointer is swapped whole, and whoever takes a record off it drops the
// reference that came with it.
void l2cap_conn_attach_amp(hci_conn* hs_hcon, l2cap_conn* conn)
{
    // Taken before the pointer is published, so a detach that comes right after the swap finds a
    // reference to drop.
    l2cap_conn_get(conn);
    if (void* old = xchg(&hs_hcon->l2cap_data, static_cast<void*>(conn)))
        l2cap_conn_put(static_cast<l2cap_conn*>(old));
}

void l2cap_conn_detach_amp(hci_conn* hs_hcon)
{
    // Of two detaches racing here, one gets the record and the other null, so the reference is
    // dropped once.
    if (void* conn = xchg(&hs_hcon->l2cap_data, static_cast<void*>(nullptr)))
        l2cap_conn_put(static_cast<l2cap_conn*>(conn));
}

void l2cap_conn_get(l2cap_conn* conn) { atomic_inc(&conn->ref); }

// Gives the link record with a reference for the caller, or null if the channel is detached. It
// locks the channel, so the caller must not hold that lock.
l2cap_conn* l2cap_chan_conn_get(l2cap_chan* chan)
{
    // While the channel is attached, l2cap_conn_del has not reached it and
    // the record lives.
    l2cap_chan_lock(chan);
    l2cap_conn* conn = chan->conn;
    if (conn)
        l2cap_conn_get(conn);
    l2cap_chan_unlock(chan);
    return conn;
}

void l2cap_conn_put(l2cap_conn* conn)
{
    if (atomic_dec_and_test(&conn->ref))
        kfree(conn);
}

// Only reports the error on the sockets of channels that demand reliability; the channels stay
// open.
void l2cap_conn_unreliable(l2cap_conn* conn, int err)
{
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list))
        if (test_bit(FLAG_FORCE_RELIABLE, &chan->flags))
            l2cap_chan_set_err(chan, err);
    mutex_unlock(&conn->chan_lock);
}

// Returns 0 when the connection has been started or was already under way; the outcome arrives
// later through the channel's callbacks. Locks are taken in the order controller, link's channel
// list, channel.
int l2cap_chan_connect(l2cap_chan* chan, __le16 psm, u16 cid, const bdaddr_t* dst, u8 dst_type)
{
    hci_dev* hdev = hci_get_route(dst, chan_src(chan));
    if (!hdev)
        return -EHOSTUNREACH;
    // The controller lock may be held across a slow exchange: a killed
    // caller does not wait for it.
    if (mutex_lock_killable(&hdev->lock)) {
        hci_dev_put(hdev);
        return -EINTR;
    }
    l2cap_chan_lock(chan);
    int err = 0;
    // The body is a lambda so that an early return still passes through the unlocking below. Each
    // return inside must therefore leave the channel locked and the link's chan_lock released.
    [&] {
        u16 p = le16_to_cpu(psm);
        // A PSM must have its lowest bit set and bit 8 clear. 0x0003 gives 0x0001 and passes,
        // 0x0002 gives 0x0000 and 0x0101 gives 0x0101, and both are refused. A fixed CID or a raw
        // channel needs no PSM.
        if ((p & 0x0101) != 0x0001 && !cid && chan->chan_type != L2CAP_CHAN_RAW) {
            err = -EINVAL;
            return;
        }
        switch (chan->mode) {
        case L2CAP_MODE_BASIC:
            break;
        case L2CAP_MODE_ERTM:
        case L2CAP_MODE_STREAMING:
            if (!disable_ertm)
                break;
            [[fallthrough]];
        default:
            err = -ENOTSUPP;
            return;
        }
        if (!l2cap_connect_may_start(chan, &err))
            return;
        if (chan->sk) {
            lock_sock(chan->sk);
            bacpy(&bt_sk(chan->sk)->dst, dst);
            release_sock(chan->sk);
        }
        chan->psm = psm;
        chan->dcid = cid;
        u8 auth_type = l2cap_auth_type(chan);
        // The destination CID picks the transport. The link comes back with a use count: each
        // failure below has to return it, while an attached channel keeps it until l2cap_chan_del.
        hci_conn* hcon = hci_connect(hdev, chan->dcid == L2CAP_CID_LE_DATA ? LE_LINK : ACL_LINK, dst, dst_type,
                                     chan->sec_level, auth_type);
        if (IS_ERR(hcon)) {
            err = PTR_ERR(hcon);
            return;
        }
        l2cap_conn* conn = l2cap_conn_add(hcon);
        if (!conn) {
            // A controller set to an MTU that holds no frame reaches nobody.
            err = l2cap_hcon_mtu(hcon) < L2CAP_MIN_LINK_MTU ? -EHOSTUNREACH : -ENOMEM;
            hci_conn_use_put(hcon);
            return;
        }
        if (hcon->type == LE_LINK) {
            mutex_lock(&conn->chan_lock);
            bool busy = !list_empty(&conn->chan_l);
            mutex_unlock(&conn->chan_lock);
            if (busy) {
                hci_conn_use_put(hcon);
                err = -EBUSY;
                return;
            }
        }
        if (chan->sk)
            bacpy(&bt_sk(chan->sk)->src, conn->src);
        // The link's channel list is locked before the channel, which is
        // let go meanwhile: its state is looked at again.  One closed
        // meanwhile (its socket shut down) stays off the link, and one
        // another connect attached is on its way.  Attached and connecting
        // in one step, it is never on the link in a state a close leaves
        // alone.
        l2cap_chan_unlock(chan);
        mutex_lock(&conn->chan_lock);
        l2cap_chan_lock(chan);
        if (!l2cap_connect_may_start(chan, &err)) {
            mutex_unlock(&conn->chan_lock);
            hci_conn_use_put(hcon);
            return;
        }
        __l2cap_chan_add(conn, chan);
        if (chan->sk)
            lock_sock(chan->sk);
        l2cap_state_change(chan, BT_CONNECT);
        if (chan->sk)
            release_sock(chan->sk);
        mutex_unlock(&conn->chan_lock);
        // Armed only now that the channel is attached, since l2cap_chan_timeout treats a channel
        // without a link as already closed.
        __set_chan_timer(chan, jiffies_to_msecs(chan_sndtimeo(chan)));
        // If the link is still coming up, l2cap_connect_cfm continues from here once it is
        // connected.
        if (hcon->state == BT_CONNECTED) {
            if (chan->chan_type != L2CAP_CHAN_CONN_ORIENTED) {
                __clear_chan_timer(chan);
                if (l2cap_chan_check_security(chan))
                    l2cap_state_change(chan, BT_CONNECTED);
            } else {
                // Starting may add the AMP manager's channel to the link:
                // the link's channel list is locked first.  The controller
                // lock keeps the link while the channel is let go.
                l2cap_chan_unlock(chan);
                mutex_lock(&conn->chan_lock);
                l2cap_chan_lock(chan);
                // The channel was unlocked for a moment and may have been closed or moved on, so
                // it is started only if it is still connecting on this link.
                if (chan->conn == conn && chan->state == BT_CONNECT)
                    l2cap_do_start(chan);
                mutex_unlock(&conn->chan_lock);
            }
        }
    }();
    l2cap_chan_unlock(chan);
    hci_dev_unlock(hdev);
    hci_dev_put(hdev);
    return err;
}

// The link layer's questions and news.
int l2cap_connect_ind(hci_dev* hdev, const bdaddr_t*)
{
    // Listeners on this adapter's own address outrank wildcard ones. With one exact listener
    // without role switch and a wildcard one with it, exact is 1 and the result is HCI_LM_ACCEPT
    // alone. With no listener at all the result is 0.
    int exact = 0, lm1 = 0, lm2 = 0;
    read_lock(&chan_list_lock);
    for (l2cap_chan* c : list_entries(&chan_list, &l2cap_chan::global_l)) {
        if (c->state != BT_LISTEN)
            continue;
        int lm = HCI_LM_ACCEPT | (test_bit(FLAG_ROLE_SWITCH, &c->flags) ? HCI_LM_MASTER : 0);
        if (!bacmp(chan_src(c), &hdev->bdaddr)) {
            lm1 |= lm;
            exact++;
        } else if (!bacmp(chan_src(c), BDADDR_ANY)) {
            lm2 |= lm;
        }
    }
    read_unlock(&chan_list_lock);
    return exact ? lm1 : lm2;
}

// Called when a link comes up or fails to. A failure removes the record with its channels; a
// success moves on the channels that were attached while the link was being set up.
void l2cap_connect_cfm(hci_conn* hcon, u8 status)
{
    if (status) {
        l2cap_conn_del(hcon, bt_to_errno(status));
        return;
    }
    l2cap_conn* conn = l2cap_conn_add(hcon);
    if (!conn)
        return;
    // An incoming LE link has no channel of ours yet. If someone listens on the LE data CID, a new
    // channel is made from that listener and attached.
    if (hcon->type == LE_LINK && !hcon->out) {
        l2cap_chan* pchan = l2cap_global_chan_by_scid(BT_LISTEN, L2CAP_CID_LE_DATA, conn->src, conn->dst);
        if (pchan) {
            sock* parent = pchan->sk;
            if (parent)
                lock_sock(parent);
            l2cap_chan* chan = pchan->ops->new_connection(pchan);
            if (chan) {
                chan->dcid = L2CAP_CID_LE_DATA;
                // Balances the hci_conn_use_put in l2cap_chan_del, as __l2cap_chan_add takes no
                // use count.
                hci_conn_use_get(hcon);
                hcon->disc_timeout = 2000;
                if (chan->sk) {
                    bacpy(&bt_sk(chan->sk)->src, conn->src);
                    bacpy(&bt_sk(chan->sk)->dst, conn->dst);
                }
                l2cap_chan_add(conn, chan);
                l2cap_chan_ready(chan);
            }
            if (parent)
                release_sock(parent);
        }
    }
    if (hcon->out && hcon->type == LE_LINK)
        smp_conn_security(hcon, hcon->pending_sec_level);
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list)) {
        l2cap_chan_lock(chan);
        if (chan->chan_type == L2CAP_CHAN_CONN_FIX_A2MP) {
            l2cap_chan_unlock(chan);
            continue;
        }
        if (hcon->type == LE_LINK) {
            // If the security is not there yet, the channel waits, and l2cap_security_cfm makes it
            // ready once the link is encrypted.
            if (smp_conn_security(hcon, chan->sec_level))
                l2cap_chan_ready(chan);
        } else if (chan->chan_type != L2CAP_CHAN_CONN_ORIENTED) {
            // Raw and connectionless channels have no connection handshake, so the link being up
            // is all they wait for.
            __clear_chan_timer(chan);
            if (chan->sk) {
                lock_sock(chan->sk);
                chan->sk->sk_state = BT_CONNECTED;
                chan->sk->sk_state_change(chan->sk);
                release_sock(chan->sk);
            }
            chan->state = BT_CONNECTED;
        } else if (chan->state == BT_CONNECT) {
            l2cap_do_start(chan);
        }
        l2cap_chan_unlock(chan);
    }
    mutex_unlock(&conn->chan_lock);
}

// Without a record the answer is the same reason that l2cap_conn_add starts with.
int l2cap_disconn_ind(hci_conn* hcon)
{
    auto* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    return conn ? conn->disc_reason : HCI_ERROR_REMOTE_USER_TERM;
}

void l2cap_disconn_cfm(hci_conn* hcon, u8 reason) { l2cap_conn_del(hcon, bt_to_errno(reason)); }

// Resumes the channels that waited for authentication or encryption, and applies an encryption
// change to the open ones. A nonzero status means that the security procedure failed.
int l2cap_security_cfm(hci_conn* hcon, u8 status, u8 encrypt)
{
    auto* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!conn)
        return 0;
    if (hcon->type == LE_LINK) {
        if (!status && encrypt)
            smp_distribute_keys(conn, 0);
        cancel_delayed_work(&conn->security_timer);
    }
    mutex_lock(&conn->chan_lock);
    for (l2cap_chan* chan : list_entries(&conn->chan_l, &l2cap_chan::list)) {
        l2cap_chan_lock(chan);
        auto done = [&] { l2cap_chan_unlock(chan); };
        if (chan->chan_type == L2CAP_CHAN_CONN_FIX_A2MP) {
            done();
            continue;
        }
        if (chan->scid == L2CAP_CID_LE_DATA) {
            if (!status && encrypt) {
                chan->sec_level = hcon->sec_level;
                l2cap_chan_ready(chan);
            }
            done();
            continue;
        }
        // The connection request is already out, so the peer's answer moves this channel on, not
        // the security result.
        if (test_bit(CONF_CONNECT_PEND, &chan->conf_state)) {
            done();
            continue;
        }
        if (!status && (chan->state == BT_CONNECTED || chan->state == BT_CONFIG)) {
            if (chan->sk) {
                lock_sock(chan->sk);
                clear_bit(BT_SK_SUSPEND, &bt_sk(chan->sk)->flags);
                chan->sk->sk_state_change(chan->sk);
                release_sock(chan->sk);
            }
            if (chan->chan_type == L2CAP_CHAN_CONN_ORIENTED) {
                // Encryption was switched off under an open channel. At BT_SECURITY_MEDIUM it has
                // L2CAP_ENC_TIMEOUT to come back: the branch below then clears the timer,
                // otherwise l2cap_chan_timeout closes the channel. At BT_SECURITY_HIGH it is
                // closed at once. Lower levels carry on.
                if (!encrypt) {
                    if (chan->sec_level == BT_SECURITY_MEDIUM)
                        __set_chan_timer(chan, L2CAP_ENC_TIMEOUT);
                    else if (chan->sec_level == BT_SECURITY_HIGH)
                        l2cap_chan_close(chan, ECONNREFUSED);
                } else if (chan->sec_level == BT_SECURITY_MEDIUM) {
                    __clear_chan_timer(chan);
                }
            }
            done();
            continue;
        }
        if (chan->state == BT_CONNECT) {
            // After a failure the channel is not closed on the spot; the short timer leaves that
            // to l2cap_chan_timeout.
            if (!status)
                l2cap_start_connection(chan);
            else
                __set_chan_timer(chan, L2CAP_DISC_TIMEOUT);
        } else if (chan->state == BT_CONNECT2 && !status && l2cap_create_resume(chan)) {
            // Answered as a created channel, once its physical link is up.
        } else if (chan->state == BT_CONNECT2) {
            l2cap_conn_rsp rsp;
            u16 res, stat;
            if (chan->sk)
                lock_sock(chan->sk);
            // The peer's pending request is answered in one of three ways: wait while the owner
            // decides, success, or refused for security. A refused channel goes to BT_DISCONN and
            // the timer removes it after the response has been sent.
            if (!status) {
                if (chan_defer_setup(chan)) {
                    res = L2CAP_CR_PEND;
                    stat = L2CAP_CS_AUTHOR_PEND;
                    chan->ops->defer(chan);
                } else {
                    l2cap_state_change(chan, BT_CONFIG);
                    res = L2CAP_CR_SUCCESS;
                    stat = L2CAP_CS_NO_INFO;
                }
            } else {
                l2cap_state_change(chan, BT_DISCONN);
                __set_chan_timer(chan, L2CAP_DISC_TIMEOUT);
                res = L2CAP_CR_SEC_BLOCK;
                stat = L2CAP_CS_NO_INFO;
            }
            if (chan->sk)
                release_sock(chan->sk);
            rsp.scid = cpu_to_le16(chan->dcid);
            rsp.dcid = cpu_to_le16(chan->scid);
            rsp.result = cpu_to_le16(res);
            rsp.status = cpu_to_le16(stat);
            l2cap_send_cmd(conn, chan->ident, L2CAP_CONN_RSP, sizeof(rsp), &rsp);
            if (res == L2CAP_CR_SUCCESS)
                l2cap_send_conf_req_once(chan);
        }
        done();
    }
    mutex_unlock(&conn->chan_lock);
    return 0;
}

int l2cap_init(void) { return l2cap_init_sockets(); }
void l2cap_exit(void) { l2cap_cleanup_sockets(); }

} // extern "C"
