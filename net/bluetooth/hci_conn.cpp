// A controller's links and their logical channels: creation, the
// connection hash, reference counting with the delayed disconnect,
// outgoing connections of every link type, the security procedure, role
// switch, and the connection requests of HCI sockets.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/sco.h>
#include <net/bluetooth/smp.h>
#include "hci_internal.h"

#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/uaccess.h>

namespace {

// Keeps the records of a controller's links and sends the HCI commands that move them from setup
// to teardown. hci_connect finds or adds a record, takes a reference and starts the connection
// where needed; results reach L2CAP, SCO and other callbacks through the confirmation functions
// near the end. When the last reference goes, hci_conn_use_put arms disc_work, whose handler
// hci_conn_timeout cancels or disconnects the link; the record itself is freed by hci_conn_del.
// Pending bits in conn->flags keep a procedure from being requested twice. Lookups walk the list
// under RCU and return pointers without a reference.
u8 bdaddr_to_le(u8 bdaddr_type) { return bdaddr_type == BDADDR_LE_PUBLIC ? 0x00 : 0x01; }

void hci_acl_create_connection(hci_conn* conn)
{
    hci_dev* hdev = conn->hdev;
    // The record is already in BT_CONNECT when the command goes out, so the controller's answer
    // cannot find it in an older state.
    conn->state = BT_CONNECT;
    conn->out = true;
    conn->link_mode = HCI_LM_MASTER;
    conn->attempt++;
    conn->link_policy = hdev->link_policy;

    hci_cp_create_conn cp = {};
    bacpy(&cp.bdaddr, &conn->dst);
    cp.pscan_rep_mode = 0x02;
    if (inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &conn->dst)) {
        // Page scan and clock data go stale, so they count for 60 seconds only: an entry 45
        // seconds old supplies them, one 90 seconds old leaves the defaults. Device class and
        // simple pairing mode are taken at any age.
        if (time_before(jiffies, (unsigned long)ie->timestamp + msecs_to_jiffies(60000))) {
            cp.pscan_rep_mode = ie->data.pscan_rep_mode;
            cp.pscan_mode = ie->data.pscan_mode;
            // The top bit marks the clock offset as valid for the controller.
            cp.clock_offset = ie->data.clock_offset | cpu_to_le16(0x8000);
        }
        memcpy(conn->dev_class, ie->data.dev_class, 3);
        if (ie->data.ssp_mode > 0)
            set_bit(HCI_CONN_SSP_ENABLED, &conn->flags);
    }
    cp.pkt_type = cpu_to_le16(conn->pkt_type);
    // The peer may become master during setup only if this controller can switch roles and is not
    // set to insist on being master.
    cp.role_switch = (lmp_rswitch_capable(hdev) && !(hdev->link_mode & HCI_LM_MASTER)) ? 0x01 : 0x00;
    hci_send_cmd(hdev, HCI_OP_CREATE_CONN, sizeof(cp), &cp);
}

void hci_acl_create_connection_cancel(hci_conn* conn)
{
    // Create Connection Cancel came with Bluetooth 1.2, which is version 2 here; on older
    // controllers the attempt is left to run out.
    if (conn->hdev->hci_ver < 2)
        return;
    hci_cp_create_conn_cancel cp;
    bacpy(&cp.bdaddr, &conn->dst);
    hci_send_cmd(conn->hdev, HCI_OP_CREATE_CONN_CANCEL, sizeof(cp), &cp);
}

void hci_le_create_connection(hci_conn* conn)
{
    hci_dev* hdev = conn->hdev;
    conn->state = BT_CONNECT;
    conn->out = true;
    conn->link_mode |= HCI_LM_MASTER;
    conn->sec_level = BT_SECURITY_LOW;

    hci_cp_le_create_conn cp = {};
    cp.scan_interval = cpu_to_le16(0x0060);
    cp.scan_window = cpu_to_le16(0x0030);
    bacpy(&cp.peer_addr, &conn->dst);
    cp.peer_addr_type = conn->dst_type;
    // Intervals count in 1.25 ms: 0x28 is 40, so 50 ms, and 0x38 is 56, so 70 ms. The supervision
    // timeout counts in 10 ms, so 0x2a, or 42, is 420 ms.
    cp.conn_interval_min = cpu_to_le16(0x0028);
    cp.conn_interval_max = cpu_to_le16(0x0038);
    cp.supervision_timeout = cpu_to_le16(0x002a);
    hci_send_cmd(hdev, HCI_OP_LE_CREATE_CONN, sizeof(cp), &cp);
}

void hci_add_sco(hci_conn* conn, u16 handle)
{
    conn->state = BT_CONNECT;
    conn->out = true;
    conn->attempt++;
    hci_cp_add_sco cp;
    cp.handle = cpu_to_le16(handle);
    cp.pkt_type = cpu_to_le16(conn->pkt_type);
    hci_send_cmd(conn->hdev, HCI_OP_ADD_SCO, sizeof(cp), &cp);
}

// Handler of the timer that hci_conn_enter_active_mode re-arms on use; when it fires, the link has
// been quiet for idle_timeout and is asked to go into sniff mode. It runs as a timer callback and
// must not sleep.
void hci_conn_idle(unsigned long arg)
{
    auto* conn = reinterpret_cast<hci_conn*>(arg);
    hci_dev* hdev = conn->hdev;
    if (test_bit(HCI_RAW, &hdev->flags))
        return;
    // Both ends have to support sniff mode, the controller as well as the peer.
    if (!lmp_sniff_capable(hdev) || !lmp_sniff_capable(conn))
        return;
    if (conn->state != BT_CONNECTED || conn->mode != 0 /* active */)
        return;
    if (!(conn->link_policy & HCI_LP_SNIFF))
        return;
    if (lmp_sniffsubr_capable(hdev) && lmp_sniffsubr_capable(conn)) {
        hci_cp_sniff_subrate cp = {};
        cp.handle = cpu_to_le16(conn->handle);
        hci_send_cmd(hdev, HCI_OP_SNIFF_SUBRATE, sizeof(cp), &cp);
    }
    // One mode change at a time: while the bit is set, neither this handler nor
    // hci_conn_enter_active_mode sends another request.
    if (!test_and_set_bit(HCI_CONN_MODE_CHANGE_PEND, &conn->flags)) {
        hci_cp_sniff_mode cp;
        cp.handle = cpu_to_le16(conn->handle);
        cp.max_interval = cpu_to_le16(hdev->sniff_max_interval);
        cp.min_interval = cpu_to_le16(hdev->sniff_min_interval);
        cp.attempt = cpu_to_le16(4);
        cp.timeout = cpu_to_le16(1);
        hci_send_cmd(hdev, HCI_OP_SNIFF_MODE, sizeof(cp), &cp);
    }
}

void hci_conn_auto_accept(unsigned long arg)
{
    auto* conn = reinterpret_cast<hci_conn*>(arg);
    // The command's only parameter is the peer's address, so conn->dst serves as the whole
    // payload.
    hci_send_cmd(conn->hdev, HCI_OP_USER_CONFIRM_REPLY, sizeof(conn->dst), &conn->dst);
}

hci_conn* hci_connect_acl(hci_dev* hdev, const bdaddr_t* dst, u8 sec_level, u8 auth_type)
{
    hci_conn* acl = hci_conn_find_by_addr(hdev, ACL_LINK, dst);
    if (!acl) {
        acl = hci_conn_add(hdev, ACL_LINK, dst);
        if (!acl)
            return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
    }
    // The caller gets a reference whether the record is new or shared, and gives it back with
    // hci_conn_use_put.
    hci_conn_use_get(acl);
    // Only an idle record starts connecting. A link that is up or on its way keeps its security
    // settings, and sec_level and auth_type are then ignored; a higher level has to be asked for
    // with hci_conn_security.
    if (acl->state == BT_OPEN || acl->state == BT_CLOSED) {
        // The level in force starts low; the one asked for waits in pending_sec_level until
        // hci_encrypt_cfm takes it over.
        acl->sec_level = BT_SECURITY_LOW;
        acl->pending_sec_level = sec_level;
        acl->auth_type = auth_type;
        hci_acl_create_connection(acl);
    }
    return acl;
}

hci_conn* hci_connect_le(hci_dev* hdev, const bdaddr_t* dst, u8 dst_type, u8 sec_level, u8 auth_type)
{
    hci_conn* le = hci_conn_find_by_addr(hdev, LE_LINK, dst);
    if (!le) {
        // A controller handles one LE connection attempt at a time, so a second peer gets -EBUSY
        // while another is in BT_CONNECT. An existing record for the same peer is shared instead.
        if (hci_conn_find_by_state(hdev, LE_LINK, BT_CONNECT))
            return static_cast<hci_conn*>(ERR_PTR(-EBUSY));
        le = hci_conn_add(hdev, LE_LINK, dst);
        if (!le)
            return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
        // Has to be set first, because hci_le_create_connection copies dst_type into its command.
        le->dst_type = bdaddr_to_le(dst_type);
        hci_le_create_connection(le);
    }
    le->pending_sec_level = sec_level;
    le->auth_type = auth_type;
    hci_conn_use_get(le);
    return le;
}

// A synchronous link needs an ACL link to the same peer, so that one is found or started first. On
// success the ACL reference stays with the synchronous link until hci_conn_del gives it back.
hci_conn* hci_connect_sco(hci_dev* hdev, int type, const bdaddr_t* dst, u8 sec_level, u8 auth_type)
{
    hci_conn* acl = hci_connect_acl(hdev, dst, sec_level, auth_type);
    if (IS_ERR(acl))
        return acl;
    hci_conn* sco = hci_conn_find_by_addr(hdev, type, dst);
    if (!sco) {
        sco = hci_conn_add(hdev, type, dst);
        if (!sco) {
            hci_conn_use_put(acl);
            return static_cast<hci_conn*>(ERR_PTR(-ENOMEM));
        }
    }
    // Each record points at the other; hci_conn_del clears the partner's pointer, so neither is
    // left with a freed one.
    acl->link = sco;
    sco->link = acl;
    hci_conn_use_get(sco);
    // If the ACL link is not up yet, sco is returned as it stands, and setup has to follow through
    // hci_sco_setup once it is.
    if (acl->state == BT_CONNECTED && (sco->state == BT_OPEN || sco->state == BT_CLOSED)) {
        set_bit(HCI_CONN_POWER_SAVE, &acl->flags);
        hci_conn_enter_active_mode(acl, BT_POWER_FORCE_ACTIVE_ON);
        // Leaving sniff mode is still under way, so setup is put off and the flag records that it
        // is owed.
        if (test_bit(HCI_CONN_MODE_CHANGE_PEND, &acl->flags)) {
            set_bit(HCI_CONN_SCO_SETUP_PEND, &acl->flags);
            return sco;
        }
        hci_sco_setup(acl, 0x00);
    }
    return sco;
}

// Starts authentication unless it already runs; 0 while pending.
int hci_conn_auth(hci_conn* conn, u8 sec_level, u8 auth_type)
{
    // Returns 1 if the link is already good enough and 0 if the caller must wait for the security
    // confirmation.
    if (test_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags))
        return 0;
    // A stronger request already waiting is not weakened: medium asked for while high is pending
    // still means high. Only if the result exceeds the present level is it recorded; otherwise an
    // authenticated link is done.
    u8 wanted = sec_level > conn->pending_sec_level ? sec_level : conn->pending_sec_level;
    if (wanted > conn->sec_level)
        conn->pending_sec_level = wanted;
    else if (conn->link_mode & HCI_LM_AUTH)
        return 1;
    // Bit 0 asks for protection against a man in the middle; once required on this link, it is
    // carried over into later requests.
    auth_type |= (conn->auth_type & 0x01);
    conn->auth_type = auth_type;
    if (!test_and_set_bit(HCI_CONN_AUTH_PEND, &conn->flags)) {
        hci_cp_auth_requested cp;
        // Encryption follows the authentication.
        set_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags);
        cp.handle = cpu_to_le16(conn->handle);
        hci_send_cmd(conn->hdev, HCI_OP_AUTH_REQUESTED, sizeof(cp), &cp);
        // hci_conn_add starts key_type at 0xff for no key, so any other value means that this link
        // has authenticated before.
        if (conn->key_type != 0xff)
            set_bit(HCI_CONN_REAUTH_PEND, &conn->flags);
    }
    return 0;
}

void hci_conn_encrypt(hci_conn* conn)
{
    // hci_conn_auth sets the same bit, so encryption is not requested here while its
    // authentication still has it to come.
    if (!test_and_set_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags)) {
        hci_cp_set_conn_encrypt cp;
        cp.handle = cpu_to_le16(conn->handle);
        cp.encrypt = 0x01;
        hci_send_cmd(conn->hdev, HCI_OP_SET_CONN_ENCRYPT, sizeof(cp), &cp);
    }
}

} // namespace

void hci_conn_timeout(work_struct* work)
{
    hci_conn* conn = container_of(work, hci_conn, disc_work.work);
    // Somebody may have taken a new reference after the work was queued; the link is in use again
    // and stays.
    if (atomic_read(&conn->refcnt))
        return;
    switch (conn->state) {
    case BT_CONNECT:
    case BT_CONNECT2:
        // Only an attempt this side started can be cancelled; an incoming one still in setup is
        // left as it is.
        if (conn->out) {
            if (conn->type == ACL_LINK)
                hci_acl_create_connection_cancel(conn);
            else if (conn->type == LE_LINK)
                hci_send_cmd(conn->hdev, HCI_OP_LE_CREATE_CONN_CANCEL, 0, nullptr);
        }
        break;
    case BT_CONFIG:
    case BT_CONNECTED:
        if (conn->type == AMP_LINK) {
            conn->state = BT_DISCONN;
            hci_cp_disconn_phy_link cp;
            cp.phy_handle = (u8)conn->handle;
            cp.reason = HCI_ERROR_REMOTE_USER_TERM;
            hci_send_cmd(conn->hdev, HCI_OP_DISCONN_PHY_LINK, sizeof(cp), &cp);
        } else {
            // For ACL and LE links L2CAP chooses the reason code; other types get
            // HCI_ERROR_REMOTE_USER_TERM.
            hci_acl_disconn(conn, (u8)hci_proto_disconn_ind(conn));
        }
        break;
    default:
        conn->state = BT_CLOSED;
        break;
    }
}

extern "C" {

// The counters must match hci_conn_hash_del, so a record's type may not change while it is listed.
// SCO and eSCO share one counter.
void hci_conn_hash_add(hci_dev* hdev, hci_conn* c)
{
    list_add_rcu(&c->list, &hdev->conn_hash.list);
    switch (c->type) {
    case ACL_LINK:
        hdev->conn_hash.acl_num++;
        break;
    case AMP_LINK:
        hdev->conn_hash.amp_num++;
        break;
    case LE_LINK:
        hdev->conn_hash.le_num++;
        break;
    case SCO_LINK:
    case ESCO_LINK:
        hdev->conn_hash.sco_num++;
        break;
    }
}

void hci_conn_hash_del(hci_dev* hdev, hci_conn* c)
{
    list_del_rcu(&c->list);
    // Waits until lookups that may still see the record are finished, after which the caller can
    // free it. This sleeps, so neither this function nor hci_conn_del may be called in atomic
    // context.
    synchronize_rcu();
    switch (c->type) {
    case ACL_LINK:
        hdev->conn_hash.acl_num--;
        break;
    case AMP_LINK:
        hdev->conn_hash.amp_num--;
        break;
    case LE_LINK:
        hdev->conn_hash.le_num--;
        break;
    case SCO_LINK:
    case ESCO_LINK:
        hdev->conn_hash.sco_num--;
        break;
    }
}

unsigned int hci_conn_num(hci_dev* hdev, u8 type)
{
    switch (type) {
    case ACL_LINK:
        return hdev->conn_hash.acl_num;
    case AMP_LINK:
        return hdev->conn_hash.amp_num;
    case LE_LINK:
        return hdev->conn_hash.le_num;
    case SCO_LINK:
    case ESCO_LINK:
        return hdev->conn_hash.sco_num;
    default:
        return 0;
    }
}

// Takes no reference, and the RCU section ends before the return. The caller must keep the link
// from being deleted while it uses the result, as hci_conn_check_pending does with the device
// lock.
hci_conn* hci_conn_find_by_handle(hci_dev* hdev, u16 handle)
{
    hci_conn* found = nullptr;
    rcu_read_lock();
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        if (c->handle == handle) {
            found = c;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

hci_conn* hci_conn_find_by_addr(hci_dev* hdev, u8 type, const bdaddr_t* ba)
{
    hci_conn* found = nullptr;
    rcu_read_lock();
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        if (c->type == type && !bacmp(&c->dst, ba)) {
            found = c;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

hci_conn* hci_conn_find_by_state(hci_dev* hdev, u8 type, u16 state)
{
    hci_conn* found = nullptr;
    rcu_read_lock();
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        if (c->type == type && c->state == state) {
            found = c;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Never frees the record. The last put starts a grace period, and a new user who takes a reference
// before it ends keeps the link up.
void hci_conn_use_put(hci_conn* conn)
{
    if (!atomic_dec_and_test(&conn->refcnt))
        return;
    unsigned long timeo;
    switch (conn->type) {
    case ACL_LINK:
    case LE_LINK:
        del_timer(&conn->idle_timer);
        if (conn->state == BT_CONNECTED) {
            // A link the peer opened gets twice the time: with disc_timeout at 2000, 2 seconds for
            // an outgoing link and 4 for an incoming one. ACL and LE links that are not connected
            // get 10 ms.
            timeo = msecs_to_jiffies(conn->disc_timeout);
            if (!conn->out)
                timeo *= 2;
        } else {
            timeo = msecs_to_jiffies(10);
        }
        break;
    case AMP_LINK:
        timeo = msecs_to_jiffies(conn->disc_timeout);
        break;
    default:
        timeo = msecs_to_jiffies(10);
        break;
    }
    // An older deadline is dropped first, so the time runs from this put.
    cancel_delayed_work(&conn->disc_work);
    queue_delayed_work(conn->hdev->workqueue, &conn->disc_work, timeo);
}

void hci_acl_disconn(hci_conn* conn, u8 reason)
{
    conn->state = BT_DISCONN;
    hci_cp_disconnect cp;
    cp.handle = cpu_to_le16(conn->handle);
    cp.reason = reason;
    hci_send_cmd(conn->hdev, HCI_OP_DISCONNECT, sizeof(cp), &cp);
}

void hci_setup_sync(hci_conn* conn, u16 handle)
{
    hci_dev* hdev = conn->hdev;
    conn->state = BT_CONNECT;
    conn->out = true;
    conn->attempt++;
    hci_cp_setup_sync_conn cp;
    cp.handle = cpu_to_le16(handle);
    cp.pkt_type = cpu_to_le16(conn->pkt_type);
    // 0x1f40 is 8000 bytes per second in each direction, the 64 kbit/s of a voice channel. The
    // all-ones latency and retransmission values leave the choice to the controller.
    cp.tx_bandwidth = cpu_to_le32(0x00001f40);
    cp.rx_bandwidth = cpu_to_le32(0x00001f40);
    cp.max_latency = cpu_to_le16(0xffff);
    cp.voice_setting = cpu_to_le16(hdev->voice_setting);
    cp.retrans_effort = 0xff;
    hci_send_cmd(hdev, HCI_OP_SETUP_SYNC_CONN, sizeof(cp), &cp);
}

// Takes the ACL link, not the synchronous one, and does nothing if no such link is attached. A
// nonzero status means the ACL link failed: the upper layer is told first, then the waiting record
// is deleted.
void hci_sco_setup(hci_conn* conn, u8 status)
{
    hci_conn* sco = conn->link;
    if (!sco)
        return;
    if (!status) {
        if (lmp_esco_capable(conn->hdev))
            hci_setup_sync(sco, conn->handle);
        else
            hci_add_sco(sco, conn->handle);
    } else {
        hci_proto_connect_cfm(sco, status);
        hci_conn_del(sco);
    }
}

void hci_le_conn_update(hci_conn* conn, u16 min, u16 max, u16 latency, u16 to_multiplier)
{
    hci_cp_le_conn_update cp = {};
    cp.handle = cpu_to_le16(conn->handle);
    cp.conn_interval_min = cpu_to_le16(min);
    cp.conn_interval_max = cpu_to_le16(max);
    cp.conn_latency = cpu_to_le16(latency);
    cp.supervision_timeout = cpu_to_le16(to_multiplier);
    cp.min_ce_len = cpu_to_le16(0x0001);
    cp.max_ce_len = cpu_to_le16(0x0001);
    hci_send_cmd(conn->hdev, HCI_OP_LE_CONN_UPDATE, sizeof(cp), &cp);
}

void hci_le_start_enc(hci_conn* conn, __le16 ediv, const u8 rand[8], const u8 ltk[16])
{
    hci_cp_le_start_enc cp = {};
    cp.handle = cpu_to_le16(conn->handle);
    memcpy(&cp.ltk, ltk, sizeof(cp.ltk));
    // ediv is already in little-endian order and goes in unconverted, unlike the handle.
    cp.ediv = ediv;
    memcpy(&cp.rand, rand, sizeof(cp.rand));
    hci_send_cmd(conn->hdev, HCI_OP_LE_START_ENC, sizeof(cp), &cp);
}

// The new record has a reference count of 0 and no disconnect armed, so it stays until somebody
// takes and drops a reference or calls hci_conn_del.
hci_conn* hci_conn_add(hci_dev* hdev, int type, const bdaddr_t* dst)
{
    auto* conn = static_cast<hci_conn*>(kzalloc(sizeof(hci_conn), GFP_KERNEL));
    if (!conn)
        return nullptr;
    bacpy(&conn->dst, dst);
    conn->hdev = hdev;
    conn->type = type;
    conn->mode = 0;
    conn->state = BT_OPEN;
    conn->auth_type = HCI_AT_GENERAL_BONDING;
    conn->io_capability = hdev->io_capability;
    // 0xff means not known yet, for the peer's requirements and for the key type; hci_conn_auth
    // tests the latter.
    conn->remote_auth = 0xff;
    conn->key_type = 0xff;
    set_bit(HCI_CONN_POWER_SAVE, &conn->flags);
    conn->disc_timeout = HCI_DISCONN_TIMEOUT;

    switch (type) {
    case ACL_LINK:
        conn->pkt_type = hdev->pkt_type & ACL_PTYPE_MASK;
        break;
    case SCO_LINK:
        // Where the controller can do eSCO, the link is set up with Setup Synchronous Connection,
        // which takes eSCO packet bits; otherwise the older SCO bits are used.
        if (lmp_esco_capable(hdev))
            conn->pkt_type = (hdev->esco_type & SCO_ESCO_MASK) | (hdev->esco_type & EDR_ESCO_MASK);
        else
            conn->pkt_type = hdev->pkt_type & SCO_PTYPE_MASK;
        break;
    case ESCO_LINK:
        conn->pkt_type = hdev->esco_type & ~EDR_ESCO_MASK;
        break;
    }

    skb_queue_head_init(&conn->data_q);
    INIT_LIST_HEAD(&conn->chan_list);
    INIT_DELAYED_WORK(&conn->disc_work, hci_conn_timeout);
    setup_timer(&conn->idle_timer, hci_conn_idle, (unsigned long)conn);
    setup_timer(&conn->auto_accept_timer, hci_conn_auto_accept, (unsigned long)conn);
    atomic_set(&conn->refcnt, 0);

    hci_dev_hold(hdev);
    // Listed only after queues, timers and work are initialised, since lookups can find the record
    // from here on.
    hci_conn_hash_add(hdev, conn);
    if (hdev->notify)
        hdev->notify(hdev, HCI_NOTIFY_CONN_ADD);
    hci_conn_init_sysfs(conn);
    return conn;
}

// The caller must not touch conn afterwards. It waits for a running hci_conn_timeout, so it must
// never be called from that handler, which would wait for itself.
int hci_conn_del(hci_conn* conn)
{
    hci_dev* hdev = conn->hdev;
    del_timer(&conn->idle_timer);
    cancel_delayed_work_sync(&conn->disc_work);
    del_timer(&conn->auto_accept_timer);

    if (conn->type == ACL_LINK) {
        if (hci_conn* sco = conn->link)
            sco->link = nullptr;
        // Packets sent but not yet reported complete still occupy controller credits. They are
        // given back here, to the LE pool if there is one and otherwise to the ACL pool; without
        // that the other links would run short.
        hdev->acl_cnt += conn->sent;
    } else if (conn->type == LE_LINK) {
        if (hdev->le_pkts)
            hdev->le_cnt += conn->sent;
        else
            hdev->acl_cnt += conn->sent;
    } else {
        // Drops the ACL reference taken in hci_connect_sco, which may start the ACL link's own
        // disconnect delay.
        if (hci_conn* acl = conn->link) {
            acl->link = nullptr;
            hci_conn_use_put(acl);
        }
    }

    // A physical link that came up may carry L2CAP channels: they let go
    // of it first.  One still being set up carries none, and may be
    // deleted under the AMP manager's channel lock.
    if (conn->type == AMP_LINK && conn->state != BT_CONNECT)
        amp_forget_phylink(conn);
    hci_chan_list_flush(conn);
    // Each channel let go of its hold on the link, which may have armed the
    // disconnect again for a record about to be freed.
    cancel_delayed_work_sync(&conn->disc_work);
    // A physical link holds its AMP manager; the BR/EDR link only points
    // at it.
    if (conn->type == AMP_LINK && conn->amp_mgr) {
        amp_mgr_put(conn->amp_mgr);
        conn->amp_mgr = nullptr;
    }
    // After this no lookup can return the record, so its queue and memory can go.
    hci_conn_hash_del(hdev, conn);
    if (hdev->notify)
        hdev->notify(hdev, HCI_NOTIFY_CONN_DEL);
    skb_queue_purge(&conn->data_q);
    // A link that got a handle lives on in its sysfs device until that is
    // released; one that never got one goes now.
    if (atomic_read(&conn->devref))
        hci_conn_put_device(conn);
    else
        kfree(conn);
    // Balances the hold from hci_conn_add; it comes last because hdev is used up to this point.
    hci_dev_put(hdev);
    return 0;
}

// With a source address, the adapter must have exactly that one; without, the first usable adapter
// that is not the destination itself is taken. Adapters that are down, raw or not BR/EDR are
// passed over.
hci_dev* hci_get_route(const bdaddr_t* dst, const bdaddr_t* src)
{
    int use_src = bacmp(src, BDADDR_ANY);
    hci_dev* hdev = nullptr;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* d : list_entries(&hci_dev_list, &hci_dev::list)) {
        if (!test_bit(HCI_UP, &d->flags) || test_bit(HCI_RAW, &d->flags) || d->dev_type != HCI_BREDR)
            continue;
        if (use_src) {
            if (!bacmp(&d->bdaddr, src)) {
                hdev = d;
                break;
            }
        } else if (bacmp(&d->bdaddr, dst)) {
            hdev = d;
            break;
        }
    }
    // The hold is taken while the list lock still keeps the adapter listed; the caller must
    // release it with hci_dev_put.
    if (hdev)
        hci_dev_hold(hdev);
    read_unlock(&hci_dev_list_lock);
    return hdev;
}

hci_conn* hci_connect(hci_dev* hdev, int type, const bdaddr_t* dst, u8 dst_type, u8 sec_level, u8 auth_type)
{
    switch (type) {
    case LE_LINK:
        return hci_connect_le(hdev, dst, dst_type, sec_level, auth_type);
    case ACL_LINK:
        return hci_connect_acl(hdev, dst, sec_level, auth_type);
    case SCO_LINK:
    case ESCO_LINK:
        return hci_connect_sco(hdev, type, dst, sec_level, auth_type);
    }
    return static_cast<hci_conn*>(ERR_PTR(-EINVAL));
}

// Returns 0 only where both sides use simple pairing and the link is not encrypted;
// phylink_gen_key refuses such a link.
int hci_conn_check_link_mode(hci_conn* conn)
{
    if (test_bit(HCI_SSP_ENABLED, &conn->hdev->dev_flags) && test_bit(HCI_CONN_SSP_ENABLED, &conn->flags) &&
        !(conn->link_mode & HCI_LM_ENCRYPT))
        return 0;
    return 1;
}

// Returns 1 if the level is met now, and 0 if authentication or encryption was requested or is
// already pending, in which case the caller goes on from the security confirmation.
int hci_conn_security(hci_conn* conn, u8 sec_level, u8 auth_type)
{
    if (conn->type == LE_LINK)
        return smp_conn_security(conn, sec_level);

    // Security level sdp is always good enough; low needs nothing where
    // simple pairing is not in use on both sides.
    if (sec_level == BT_SECURITY_SDP)
        return 1;
    if (sec_level == BT_SECURITY_LOW &&
        (!test_bit(HCI_SSP_ENABLED, &conn->hdev->dev_flags) || !test_bit(HCI_CONN_SSP_ENABLED, &conn->flags)))
        return 1;

    // A key in use that is strong enough for the level needs no new
    // authentication: an authenticated key for any level, an
    // unauthenticated or legacy combination key below high (a legacy one
    // for high too when its PIN had 16 digits); unit keys never.
    bool key_ok = false;
    if (conn->link_mode & HCI_LM_AUTH) {
        switch (conn->key_type) {
        case HCI_LK_AUTH_COMBINATION:
            key_ok = true;
            break;
        case HCI_LK_UNAUTH_COMBINATION:
            key_ok = sec_level != BT_SECURITY_HIGH;
            break;
        case HCI_LK_COMBINATION:
            key_ok = sec_level != BT_SECURITY_HIGH || conn->pin_length == 16;
            break;
        }
    }
    // An unauthenticated key is enough for medium, so that request goes straight to the encryption
    // test; for high it fails and hci_conn_auth runs. A return of 0 there ends this call, since
    // encryption follows authentication.
    if (!key_ok && !hci_conn_auth(conn, sec_level, auth_type))
        return 0;

    if (conn->link_mode & HCI_LM_ENCRYPT)
        return 1;
    hci_conn_encrypt(conn);
    return 0;
}

int hci_conn_check_secure(hci_conn* conn, u8 sec_level)
{
    if (sec_level != BT_SECURITY_HIGH)
        return 1;
    if (conn->sec_level == BT_SECURITY_HIGH)
        return 1;
    return 0;
}

// Shares the pending bit with hci_conn_auth, so a key change and an authentication request do not
// overlap.
int hci_conn_change_link_key(hci_conn* conn)
{
    if (!test_and_set_bit(HCI_CONN_AUTH_PEND, &conn->flags)) {
        hci_cp_change_conn_link_key cp;
        cp.handle = cpu_to_le16(conn->handle);
        hci_send_cmd(conn->hdev, HCI_OP_CHANGE_CONN_LINK_KEY, sizeof(cp), &cp);
    }
    return 0;
}

// Role 0 is master. Returns 1 if that is asked for and already true, 0 if a switch was requested
// or is still pending.
int hci_conn_switch_role(hci_conn* conn, u8 role)
{
    if (!role && (conn->link_mode & HCI_LM_MASTER))
        return 1;
    if (!test_and_set_bit(HCI_CONN_RSWITCH_PEND, &conn->flags)) {
        hci_cp_switch_role cp;
        bacpy(&cp.bdaddr, &conn->dst);
        cp.role = role;
        hci_send_cmd(conn->hdev, HCI_OP_SWITCH_ROLE, sizeof(cp), &cp);
    }
    return 0;
}

void hci_conn_enter_active_mode(hci_conn* conn, u8 force_active)
{
    hci_dev* hdev = conn->hdev;
    if (test_bit(HCI_RAW, &hdev->flags))
        return;
    // force_active wakes the link even when power saving is off for it, as hci_connect_sco needs
    // before synchronous setup.
    if (conn->mode == 2 /* sniff */ && (test_bit(HCI_CONN_POWER_SAVE, &conn->flags) || force_active)) {
        if (!test_and_set_bit(HCI_CONN_MODE_CHANGE_PEND, &conn->flags)) {
            hci_cp_exit_sniff_mode cp;
            cp.handle = cpu_to_le16(conn->handle);
            hci_send_cmd(hdev, HCI_OP_EXIT_SNIFF_MODE, sizeof(cp), &cp);
        }
    }
    // Each call pushes the idle deadline back, so hci_conn_idle fires only after a full quiet
    // period. An idle_timeout of 0 leaves the timer alone.
    if (hdev->idle_timeout > 0)
        mod_timer(&conn->idle_timer, jiffies + msecs_to_jiffies(hdev->idle_timeout));
}

void hci_conn_hash_flush(hci_dev* hdev)
{
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        // An AMP link still in setup leaves BT_CONNECT here, so hci_conn_del also makes L2CAP
        // channels forget it. The upper layers are told while the record still exists.
        c->state = BT_CLOSED;
        hci_proto_disconn_cfm(c, HCI_ERROR_LOCAL_HOST_TERM);
        hci_conn_del(c);
    }
}

void hci_conn_check_pending(hci_dev* hdev)
{
    hci_dev_lock(hdev);
    // Starts at most one waiting ACL link per call; moving it to BT_CONNECT keeps the next call
    // from picking it again.
    if (hci_conn* conn = hci_conn_find_by_state(hdev, ACL_LINK, BT_CONNECT2))
        hci_acl_create_connection(conn);
    hci_dev_unlock(hdev);
}

// Takes no reference on the link although hci_chan_del drops one, so the creator must own a
// reference and leave it to the channel.
hci_chan* hci_chan_create(hci_conn* conn)
{
    auto* chan = static_cast<hci_chan*>(kzalloc(sizeof(hci_chan), GFP_KERNEL));
    if (!chan)
        return nullptr;
    chan->conn = conn;
    skb_queue_head_init(&chan->data_q);
    chan->state = BT_CONNECTED;
    list_add_rcu(&chan->list, &conn->chan_list);
    return chan;
}

void hci_chan_del(hci_chan* chan)
{
    hci_conn* conn = chan->conn;
    list_del_rcu(&chan->list);
    synchronize_rcu();
    // Safe to use conn up to here because the put only arms the delayed disconnect and does not
    // free the link.
    hci_conn_use_put(conn);
    skb_queue_purge(&chan->data_q);
    kfree(chan);
}

void hci_chan_list_flush(hci_conn* conn)
{
    for (hci_chan* chan : list_entries(&conn->chan_list, &hci_chan::list))
        hci_chan_del(chan);
}

// Searches the channels of every link on the adapter. As with the link lookups, the result carries
// no reference.
hci_chan* hci_chan_lookup_handle(hci_dev* hdev, u16 handle)
{
    hci_chan* found = nullptr;
    rcu_read_lock();
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        for (hci_chan* chan : list_entries(&c->chan_list, &hci_chan::list)) {
            if (chan->handle == handle) {
                found = chan;
                break;
            }
        }
        if (found)
            break;
    }
    rcu_read_unlock();
    return found;
}

int hci_get_conn_list(void* arg)
{
    hci_conn_list_req req;
    if (copy_from_user(&req, arg, sizeof(req)))
        return -EFAULT;
    // Limits the entries to 8192 bytes in total, which bounds the allocation and keeps the
    // multiplication below from overflowing. Zero entries are refused.
    if (!req.conn_num || req.conn_num > (4096 * 2) / sizeof(hci_conn_info))
        return -EINVAL;
    size_t size = sizeof(req) + req.conn_num * sizeof(hci_conn_info);
    auto* cl = static_cast<hci_conn_list_req*>(kmalloc(size, GFP_KERNEL));
    if (!cl)
        return -ENOMEM;
    hci_dev* hdev = hci_dev_get(req.dev_id);
    if (!hdev) {
        kfree(cl);
        return -ENODEV;
    }
    hci_conn_info* ci = cl->conn_info;
    int n = 0;
    hci_dev_lock(hdev);
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        bacpy(&(ci + n)->bdaddr, &c->dst);
        (ci + n)->handle = c->handle;
        (ci + n)->type = c->type;
        (ci + n)->out = c->out;
        (ci + n)->state = c->state;
        (ci + n)->link_mode = c->link_mode;
        // Stops when the caller's array is full, so further links are left out without an error.
        if (++n >= req.conn_num)
            break;
    }
    hci_dev_unlock(hdev);
    cl->dev_id = hdev->id;
    cl->conn_num = n;
    // Copies only the entries filled in: room for 10 with 3 links present returns the header and 3
    // entries. The copy can fault and sleep, so it waits until the device lock is released.
    size = sizeof(req) + n * sizeof(hci_conn_info);
    hci_dev_put(hdev);
    int err = copy_to_user(arg, cl, size);
    kfree(cl);
    return err ? -EFAULT : 0;
}

int hci_get_conn_info(hci_dev* hdev, void* arg)
{
    hci_conn_info_req req;
    if (copy_from_user(&req, arg, sizeof(req)))
        return -EFAULT;
    hci_conn_info ci;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_addr(hdev, req.type, &req.bdaddr);
    // The fields are copied out under the device lock because the record may be deleted as soon as
    // it is released; from then on conn is only compared with null.
    if (conn) {
        bacpy(&ci.bdaddr, &conn->dst);
        ci.handle = conn->handle;
        ci.type = conn->type;
        ci.out = conn->out;
        ci.state = conn->state;
        ci.link_mode = conn->link_mode;
    }
    hci_dev_unlock(hdev);
    if (!conn)
        return -ENOENT;
    // The answer goes right behind the request in the user's buffer, which must have room for
    // both.
    return copy_to_user(static_cast<u8*>(arg) + sizeof(req), &ci, sizeof(ci)) ? -EFAULT : 0;
}

int hci_get_auth_info(hci_dev* hdev, void* arg)
{
    hci_auth_info_req req;
    if (copy_from_user(&req, arg, sizeof(req)))
        return -EFAULT;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &req.bdaddr);
    // The request's type field carries the answer back, and the whole request is written over the
    // caller's copy.
    if (conn)
        req.type = conn->auth_type;
    hci_dev_unlock(hdev);
    if (!conn)
        return -ENOENT;
    return copy_to_user(arg, &req, sizeof(req)) ? -EFAULT : 0;
}

// What the protocols above are told.
void hci_proto_connect_cfm(hci_conn* conn, u8 status)
{
    switch (conn->type) {
    case ACL_LINK:
    case LE_LINK:
        l2cap_connect_cfm(conn, status);
        break;
    case SCO_LINK:
    case ESCO_LINK:
        sco_connect_cfm(conn, status);
        break;
    default:
        BT_ERR("unknown link type %d\n", conn->type);
        break;
    }
    // A callback set on this one link runs after the protocol has been told, whatever the status.
    if (conn->connect_cfm_cb)
        conn->connect_cfm_cb(conn, status);
}

int hci_proto_disconn_ind(hci_conn* conn)
{
    // Only L2CAP has a say in the reason, so links it does not run on directly get a fixed one.
    if (conn->type != ACL_LINK && conn->type != LE_LINK)
        return HCI_ERROR_REMOTE_USER_TERM;
    return l2cap_disconn_ind(conn);
}

void hci_proto_disconn_cfm(hci_conn* conn, u8 reason)
{
    switch (conn->type) {
    case ACL_LINK:
    case LE_LINK:
        l2cap_disconn_cfm(conn, reason);
        break;
    case SCO_LINK:
    case ESCO_LINK:
        sco_disconn_cfm(conn, reason);
        break;
    // Nothing to pass on for an AMP link here; hci_conn_del detaches its channels through
    // amp_forget_phylink.
    case AMP_LINK:
        break;
    default:
        BT_ERR("unknown link type %d\n", conn->type);
        break;
    }
    if (conn->disconn_cfm_cb)
        conn->disconn_cfm_cb(conn, reason);
}

// The return value is the protocol's answer to an incoming connection; an unknown link type gives
// 0. flags is filled in only on the SCO path.
int hci_proto_connect_ind(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type, u8* flags)
{
    switch (type) {
    case ACL_LINK:
        return l2cap_connect_ind(hdev, bdaddr);
    case SCO_LINK:
    case ESCO_LINK:
        return sco_connect_ind(hdev, bdaddr, flags);
    default:
        BT_ERR("unknown link type %d\n", type);
        return 0;
    }
}

void hci_auth_cfm(hci_conn* conn, u8 status)
{
    clear_bit(HCI_CONN_AUTH_PEND, &conn->flags);
    // With encryption still to come, the upper layers hear of security
    // once, when it is done.
    if (test_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags))
        return;
    if (conn->type == ACL_LINK || conn->type == LE_LINK)
        l2cap_security_cfm(conn, status, (conn->link_mode & HCI_LM_ENCRYPT) ? 1 : 0);
    hci_cb_security(conn, status, (conn->link_mode & HCI_LM_ENCRYPT) ? 1 : 0);
    if (conn->security_cfm_cb)
        conn->security_cfm_cb(conn, status);
}

// Reports the end of the procedure to L2CAP first, then to the registered callbacks and last to
// the link's own callback, the same order as hci_auth_cfm.
void hci_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt)
{
    if (conn->sec_level == BT_SECURITY_SDP)
        conn->sec_level = BT_SECURITY_LOW;
    if (conn->pending_sec_level > conn->sec_level)
        conn->sec_level = conn->pending_sec_level;
    if (conn->type == ACL_LINK || conn->type == LE_LINK)
        l2cap_security_cfm(conn, status, encrypt);
    hci_cb_security(conn, status, encrypt);
    if (conn->security_cfm_cb)
        conn->security_cfm_cb(conn, status);
}

void hci_key_change_cfm(hci_conn* conn, u8 status) { hci_cb_key_change(conn, status); }

void hci_role_switch_cfm(hci_conn* conn, u8 status, u8 role) { hci_cb_role_switch(conn, status, role); }

} // extern "C"
