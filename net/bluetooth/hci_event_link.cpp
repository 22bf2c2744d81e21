// The controller's events of link set-up, discovery and pairing that the
// main decoder's table hands here: remote extended features, synchronous
// links, inquiry results with RSSI and extended inquiry responses,
// passkey and keypress notifications, key changes and refreshes, clock
// offsets, packet types, page-scan modes and out-of-band data requests.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include "hci_internal.h"

#include <drelm/errno.h>

namespace {

// Feature page 1, byte 0: the peer's host uses simple pairing.
constexpr u8 LMP_HOST_SSP_BIT = 0x01;

// The fields of extended inquiry response data: length, type, data.  The
// walk stops at a zero length or at a field that would run past the end.
bool eir_has_complete_name(const u8* eir)
{
    size_t parsed = 0;
    // The bound stops one byte short of the block because a field needs a length byte and a type
    // byte; at the last byte there would be no type to read.
    while (parsed < HCI_MAX_EIR_LENGTH - 1) {
        u8 field_len = eir[0];
        if (field_len == 0 || parsed + field_len + 1 > HCI_MAX_EIR_LENGTH)
            break;
        // Type 0x09 marks the complete name. A device that sent only a shortened name falls
        // through to the next field and ends up as name not known.
        if (eir[1] == 0x09)
            return true;
        // The length byte does not count itself, so the step is one more than its value: a field
        // 02 01 06 takes three bytes and the next one starts at offset 3.
        parsed += field_len + 1;
        eir += field_len + 1;
    }
    return false;
}

// Counts the bytes in use by hopping from field to field until a zero length: data of 02 01 06 00
// gives 3, so the zero padding is not passed on to management. If a last field claims to run past
// the block, the loop ends and the full block size is returned, never more.
size_t eir_length(const u8* eir)
{
    size_t parsed = 0;
    while (parsed < HCI_MAX_EIR_LENGTH) {
        u8 field_len = eir[parsed];
        if (field_len == 0)
            return parsed;
        parsed += field_len + 1;
    }
    return HCI_MAX_EIR_LENGTH;
}

// Shared end of the three inquiry handlers. The cache is updated first because its answers,
// whether the name is known and whether the peer does simple pairing, go into the report;
// management gets the first one inverted, as a request to confirm the name. The controller lock
// must be held, and eir may be null when eir_len is 0.
void found(hci_dev* hdev, inquiry_data* data, bool name_known, const u8* eir, size_t eir_len)
{
    bool ssp;
    bool known = hci_inquiry_cache_update(hdev, data, name_known, &ssp);
    mgmt_device_found(hdev, &data->bdaddr, ACL_LINK, 0, data->dev_class, data->rssi, !known, ssp, eir,
                      static_cast<u16>(eir_len));
}

} // namespace

int hci_resolve_name(hci_dev* hdev, inquiry_entry* e)
{
    hci_cp_remote_name_req cp = {};
    bacpy(&cp.bdaddr, &e->data.bdaddr);
    cp.pscan_rep_mode = e->data.pscan_rep_mode;
    cp.pscan_mode = e->data.pscan_mode;
    // The cached clock offset is kept in the controller's byte order: the inquiry and clock offset
    // handlers store it as received and it goes back out here unconverted. Converting it in just
    // one of these places would break the others.
    cp.clock_offset = e->data.clock_offset;
    return hci_send_cmd(hdev, HCI_OP_REMOTE_NAME_REQ, sizeof(cp), &cp);
}

// Starts the request for the next cached entry marked NAME_NEEDED. False means that no request is
// under way, either because nothing is left or because the command could not be sent;
// hci_check_pending_name then ends discovery, so a failed send also drops the names still waiting.
bool hci_resolve_next_name(hci_dev* hdev)
{
    if (list_empty(&hdev->discovery.resolve))
        return false;
    inquiry_entry* e = hci_inquiry_cache_lookup_resolve(hdev, BDADDR_ANY, NAME_NEEDED);
    if (!e || hci_resolve_name(hdev, e) < 0)
        return false;
    // Marked only after the command was accepted. hci_check_pending_name looks for NAME_PENDING,
    // so an entry marked before a failed send would wait for an answer that never comes.
    e->name_state = NAME_PENDING;
    return true;
}

// Takes the outcome of a name request, with a null name for failure, and serves two users: a link
// whose report to management waited for the name, and the discovery that walks through unnamed
// devices. A single answer may serve both, so the link part comes first and does not depend on the
// discovery state.
void hci_check_pending_name(hci_dev* hdev, hci_conn* conn, const bdaddr_t* bdaddr, const u8* name, u8 name_len)
{
    // The flag is tested and set in one step so that a link is reported once, whether the name
    // arrives here first or hci_conn_features_done makes the report.
    if (conn && !test_and_set_bit(HCI_CONN_MGMT_CONNECTED, &conn->flags))
        mgmt_device_connected(hdev, bdaddr, ACL_LINK, 0x00, 0, name, name_len, conn->dev_class);
    discovery_state* discov = &hdev->discovery;
    if (discov->state == DISCOVERY_STOPPED)
        return;
    // Discovery was asked to stop while this request was outstanding. The answer completes the
    // stop, and no further name is requested.
    if (discov->state == DISCOVERY_STOPPING) {
        hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
        return;
    }
    if (discov->state != DISCOVERY_RESOLVING)
        return;
    // An answer for an address that is not pending belongs to somebody else's request. Returning
    // here leaves the chain alone; it moves on when the answer to its own request arrives.
    inquiry_entry* e = hci_inquiry_cache_lookup_resolve(hdev, bdaddr, NAME_PENDING);
    if (!e)
        return;
    // The entry leaves the resolve list whether or not a name came, so a device that does not
    // answer is not asked again in this round and the list is sure to shrink.
    list_del_init(&e->list);
    if (name) {
        e->name_state = NAME_KNOWN;
        mgmt_remote_name(hdev, bdaddr, ACL_LINK, 0x00, e->data.rssi, name, name_len);
    } else {
        e->name_state = NAME_NOT_KNOWN;
    }
    if (!hci_resolve_next_name(hdev))
        hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
}

void hci_conn_auth_if_needed(hci_dev* hdev, hci_conn* conn)
{
    // The need is checked before the bit is set, since a bit set without a request would never be
    // cleared by an answer. With the bit already set a request is under way, and a second call
    // sends nothing.
    if (hci_outgoing_auth_needed(hdev, conn) && !test_and_set_bit(HCI_CONN_AUTH_PEND, &conn->flags)) {
        hci_cp_auth_requested cp;
        cp.handle = cpu_to_le16(conn->handle);
        hci_send_cmd(hdev, HCI_OP_AUTH_REQUESTED, sizeof(cp), &cp);
    }
}

// Called when a link in BT_CONFIG has its feature answer, good or bad. A link that management has
// not heard of gets a name request first, and hci_check_pending_name reports it later. On failure,
// or when the link is already reported, there is no name to wait for, so report and authentication
// happen at once.
void hci_conn_features_done(hci_dev* hdev, hci_conn* conn, u8 status)
{
    if (!status && !test_bit(HCI_CONN_MGMT_CONNECTED, &conn->flags)) {
        // Authentication, when needed, follows the name.
        hci_cp_remote_name_req cp = {};
        bacpy(&cp.bdaddr, &conn->dst);
        cp.pscan_rep_mode = 0x02;
        hci_send_cmd(hdev, HCI_OP_REMOTE_NAME_REQ, sizeof(cp), &cp);
    } else {
        if (!test_and_set_bit(HCI_CONN_MGMT_CONNECTED, &conn->flags))
            mgmt_device_connected(hdev, &conn->dst, conn->type, conn->dst_type, 0, nullptr, 0, conn->dev_class);
        // No name of ours is coming to start it: a name that answered
        // someone else's request (discovery's, or one a link before this
        // one asked for) may already have reported the link.
        hci_conn_auth_if_needed(hdev, conn);
    }
    // Without a need to authenticate, the link is up now, even if the name request is still
    // running; the upper protocols are told and the use held for set-up is given back. Otherwise
    // the link stays in BT_CONFIG and a later event finishes it.
    if (!hci_outgoing_auth_needed(hdev, conn)) {
        conn->state = BT_CONNECTED;
        hci_proto_connect_cfm(conn, status);
        hci_conn_use_put(conn);
    }
}

void hci_remote_ext_features_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_remote_ext_features>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (conn) {
        // Only page 1 carries the host's simple pairing bit. Other pages and failed reads change
        // neither cache nor flags, but still let a configuring link go on below.
        if (!ev->status && ev->page == 0x01) {
            if (inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &conn->dst))
                ie->data.ssp_mode = ev->features[0] & LMP_HOST_SSP_BIT;
            if (ev->features[0] & LMP_HOST_SSP_BIT)
                set_bit(HCI_CONN_SSP_ENABLED, &conn->flags);
        }
        // A feature answer may also arrive for a link past its set-up. Without this check such an
        // answer would run the connect confirmation again and give back a use that is no longer
        // held.
        if (conn->state == BT_CONFIG)
            hci_conn_features_done(hdev, conn, ev->status);
    }
    hci_dev_unlock(hdev);
}

void hci_sync_conn_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_sync_conn_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    // Looked up by address, not by handle, because the handle is first learnt from this very
    // event.
    hci_conn* conn = hci_conn_find_by_addr(hdev, ev->link_type, &ev->bdaddr);
    if (!conn && ev->link_type != ESCO_LINK) {
        // The controller fell back from eSCO to SCO.
        conn = hci_conn_find_by_addr(hdev, ESCO_LINK, &ev->bdaddr);
        if (conn)
            conn->type = SCO_LINK;
    }
    // A link already complete is not set up again by a repeated event.
    if (!conn || (!ev->status && device_is_registered(&conn->dev))) {
        hci_dev_unlock(hdev);
        return;
    }
    switch (ev->status) {
    case 0x00:
        // The handle is stored before the link is announced, since later events find the link by
        // it. Adding the device to sysfs also makes the check above recognise a repeated success
        // event.
        conn->handle = le16_to_cpu(ev->handle);
        conn->state = BT_CONNECTED;
        hci_conn_hold_device(conn);
        hci_conn_add_sysfs(conn);
        break;
    case 0x11: // unsupported feature or parameter value
    case 0x1a: // unsupported remote feature
    case 0x1c: // SCO interval rejected
    case 0x1f: // unspecified error
        // These refusals can be cured by asking for less. A link we started gets another try with
        // a reduced packet set as long as fewer than two attempts are counted and the ACL link
        // that carries it still exists. It returns without a confirmation, because the outcome is
        // still open.
        if (conn->out && conn->attempt < 2 && conn->link) {
            static_assert((SCO_ESCO_MASK | EDR_ESCO_MASK) == 0x03c7);
            // The mask 0x03c7 keeps bits 0 to 2 and 6 to 9 of what the controller supports; a full
            // 0xffff would become 0x03c7.
            conn->pkt_type = hdev->esco_type & (SCO_ESCO_MASK | EDR_ESCO_MASK);
            hci_setup_sync(conn, conn->link->handle);
            hci_dev_unlock(hdev);
            return;
        }
        conn->state = BT_CLOSED;
        break;
    default:
        conn->state = BT_CLOSED;
        break;
    }
    hci_proto_connect_cfm(conn, ev->status);
    // The confirmation comes first because it still uses the connection; a failed link is deleted
    // only afterwards and must not be touched again.
    if (ev->status)
        hci_conn_del(conn);
    hci_dev_unlock(hdev);
}

void hci_inquiry_result_evt(hci_dev* hdev, sk_buff* skb)
{
    if (!skb->len)
        return;
    // The first byte counts the responses and the records follow it. Results of a periodic inquiry
    // are not entered in the cache or reported.
    unsigned num_rsp = skb->data[0];
    if (!num_rsp || test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags))
        return;
    // The count comes from the event, so it is checked against the real length before a record is
    // read: two records need 1 + 2 * sizeof(inquiry_info) bytes. An event that is too short is
    // dropped whole.
    if (skb->len < 1 + num_rsp * sizeof(inquiry_info))
        return;
    auto* info = reinterpret_cast<const inquiry_info*>(skb->data + 1);
    hci_dev_lock(hdev);
    for (; num_rsp; num_rsp--, info++) {
        inquiry_data data = {};
        bacpy(&data.bdaddr, &info->bdaddr);
        data.pscan_rep_mode = info->pscan_rep_mode;
        data.pscan_period_mode = info->pscan_period_mode;
        data.pscan_mode = info->pscan_mode;
        memcpy(data.dev_class, info->dev_class, 3);
        data.clock_offset = info->clock_offset;
        found(hdev, &data, false, nullptr, 0);
    }
    hci_dev_unlock(hdev);
}

void hci_inquiry_result_with_rssi_evt(hci_dev* hdev, sk_buff* skb)
{
    if (!skb->len)
        return;
    unsigned num_rsp = skb->data[0];
    if (!num_rsp || test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags))
        return;
    // Two record layouts share this event code, and only the size tells them apart. With records
    // of 14 and 15 bytes, two responses in 29 bytes give 28 / 2 = 14, the plain layout, and 31
    // bytes give 15, the one with a scan mode. Any other quotient also picks the longer layout,
    // and the length check below then rejects events too short for it. The division relies on the
    // zero count having been turned away above.
    bool with_mode = (skb->len - 1) / num_rsp != sizeof(inquiry_info_with_rssi);
    size_t each = with_mode ? sizeof(inquiry_info_with_rssi_and_pscan_mode) : sizeof(inquiry_info_with_rssi);
    if (skb->len < 1 + num_rsp * each)
        return;
    hci_dev_lock(hdev);
    for (unsigned i = 0; i < num_rsp; i++) {
        const u8* at = skb->data + 1 + i * each;
        inquiry_data data = {};
        if (with_mode) {
            auto* info = reinterpret_cast<const inquiry_info_with_rssi_and_pscan_mode*>(at);
            bacpy(&data.bdaddr, &info->bdaddr);
            data.pscan_rep_mode = info->pscan_rep_mode;
            data.pscan_period_mode = info->pscan_period_mode;
            data.pscan_mode = info->pscan_mode;
            memcpy(data.dev_class, info->dev_class, 3);
            data.clock_offset = info->clock_offset;
            data.rssi = info->rssi;
        } else {
            auto* info = reinterpret_cast<const inquiry_info_with_rssi*>(at);
            bacpy(&data.bdaddr, &info->bdaddr);
            data.pscan_rep_mode = info->pscan_rep_mode;
            data.pscan_period_mode = info->pscan_period_mode;
            memcpy(data.dev_class, info->dev_class, 3);
            data.clock_offset = info->clock_offset;
            data.rssi = info->rssi;
        }
        found(hdev, &data, false, nullptr, 0);
    }
    hci_dev_unlock(hdev);
}

void hci_extended_inquiry_result_evt(hci_dev* hdev, sk_buff* skb)
{
    if (!skb->len)
        return;
    unsigned num_rsp = skb->data[0];
    if (!num_rsp || test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags))
        return;
    if (skb->len < 1 + num_rsp * sizeof(extended_inquiry_info))
        return;
    auto* info = reinterpret_cast<const extended_inquiry_info*>(skb->data + 1);
    hci_dev_lock(hdev);
    for (; num_rsp; num_rsp--, info++) {
        inquiry_data data = {};
        bacpy(&data.bdaddr, &info->bdaddr);
        data.pscan_rep_mode = info->pscan_rep_mode;
        data.pscan_period_mode = info->pscan_period_mode;
        memcpy(data.dev_class, info->dev_class, 3);
        data.clock_offset = info->clock_offset;
        data.rssi = info->rssi;
        // An extended response is taken as proof that the peer does simple pairing, so the cache
        // learns it without a feature read.
        data.ssp_mode = 0x01;
        // Without management nobody would use a resolved name, so the name counts as known and the
        // entry is not queued for a request.
        bool name_known = test_bit(HCI_MGMT, &hdev->dev_flags) ? eir_has_complete_name(info->data) : true;
        found(hdev, &data, name_known, info->data, eir_length(info->data));
    }
    hci_dev_unlock(hdev);
}

void hci_user_passkey_notify_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_user_passkey_notify>(skb);
    if (!ev)
        return;
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr);
    if (!conn)
        return;
    // The passkey is kept on the link because keypress events do not carry it;
    // hci_keypress_notify_evt repeats it with each progress report. The entered count starts again
    // from zero.
    conn->passkey_notify = get_unaligned_le32(&ev->passkey);
    conn->passkey_entered = 0;
    if (test_bit(HCI_MGMT, &hdev->dev_flags))
        mgmt_user_passkey_notify(hdev, &conn->dst, conn->type, conn->dst_type, conn->passkey_notify, 0);
}

void hci_keypress_notify_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_keypress_notify>(skb);
    if (!ev)
        return;
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr);
    if (!conn)
        return;
    switch (ev->type) {
    // Start and completion return without a report: the passkey notification has already shown a
    // count of zero, and completion changes no digit. An unknown type falls through and reports
    // the unchanged count.
    case 0: // entry started
        conn->passkey_entered = 0;
        return;
    case 1: // digit entered
        conn->passkey_entered++;
        break;
    case 2: // digit erased
        conn->passkey_entered--;
        break;
    case 3: // cleared
        conn->passkey_entered = 0;
        break;
    case 4: // entry completed
        return;
    default:
        break;
    }
    if (test_bit(HCI_MGMT, &hdev->dev_flags))
        mgmt_user_passkey_notify(hdev, &conn->dst, conn->type, conn->dst_type, conn->passkey_notify,
                                 conn->passkey_entered);
}

void hci_change_link_key_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_change_link_key_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    if (hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle))) {
        if (!ev->status)
            conn->link_mode |= HCI_LM_SECURE;
        // The pending bit goes on failure too; otherwise hci_conn_auth_if_needed would take the
        // request as still running and never send another one.
        clear_bit(HCI_CONN_AUTH_PEND, &conn->flags);
        hci_key_change_cfm(conn, ev->status);
    }
    hci_dev_unlock(hdev);
}

// Ends a key refresh in one of three ways. A failure on a connected link takes the link down, a
// link in BT_CONFIG is confirmed with its result, and in the remaining states the waiting
// protocols just get the authentication result.
void hci_key_refresh_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_key_refresh_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (conn) {
        // The level asked for becomes the level in force only on success; after a failure the link
        // keeps its former one. This precedes the confirmations, whose receivers may look at the
        // level.
        if (!ev->status)
            conn->sec_level = conn->pending_sec_level;
        clear_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags);
        if (ev->status && conn->state == BT_CONNECTED) {
            hci_acl_disconn(conn, HCI_ERROR_AUTH_FAILURE);
            hci_conn_use_put(conn);
        } else if (conn->state == BT_CONFIG) {
            if (!ev->status)
                conn->state = BT_CONNECTED;
            hci_proto_connect_cfm(conn, ev->status);
            hci_conn_use_put(conn);
        } else {
            hci_auth_cfm(conn, ev->status);
            // The get and put balance, so this branch, unlike the two above, gives up no use held
            // from before. The new timeout is set between them, so it is in place when the use is
            // given back.
            hci_conn_use_get(conn);
            conn->disc_timeout = HCI_DISCONN_TIMEOUT;
            hci_conn_use_put(conn);
        }
    }
    hci_dev_unlock(hdev);
}

void hci_clock_offset_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_clock_offset>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (conn && !ev->status) {
        if (inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &conn->dst)) {
            // Stored without byte swapping, as hci_resolve_name sends it back unchanged. The
            // timestamp marks the entry as fresh.
            ie->data.clock_offset = ev->clock_offset;
            ie->timestamp = jiffies;
        }
    }
    hci_dev_unlock(hdev);
}

void hci_pkt_type_change_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_pkt_type_change>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (conn && !ev->status)
        conn->pkt_type = le16_to_cpu(ev->pkt_type);
    hci_dev_unlock(hdev);
}

void hci_pscan_rep_mode_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_pscan_rep_mode>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    if (inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &ev->bdaddr)) {
        ie->data.pscan_rep_mode = ev->pscan_rep_mode;
        ie->timestamp = jiffies;
    }
    hci_dev_unlock(hdev);
}

void hci_remote_oob_data_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_remote_oob_data_request>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    // Both answers name the peer by the address in the event. With stored data the hash and the
    // randomizer are sent; without it the negative reply tells the controller so, and pairing need
    // not wait for data that is not there.
    if (test_bit(HCI_MGMT, &hdev->dev_flags)) {
        if (oob_data* data = hci_find_remote_oob_data(hdev, &ev->bdaddr)) {
            hci_cp_remote_oob_data_reply cp;
            bacpy(&cp.bdaddr, &ev->bdaddr);
            memcpy(cp.hash, data->hash, sizeof(cp.hash));
            memcpy(cp.randomizer, data->randomizer, sizeof(cp.randomizer));
            hci_send_cmd(hdev, HCI_OP_REMOTE_OOB_DATA_REPLY, sizeof(cp), &cp);
        } else {
            hci_send_cmd(hdev, HCI_OP_REMOTE_OOB_DATA_NEG_REPLY, sizeof(ev->bdaddr), &ev->bdaddr);
        }
    }
    hci_dev_unlock(hdev);
}

void hci_remote_host_features_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_remote_host_features>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    // Uses the same feature bit as the extended features event but touches only the cache, since
    // this event names an address and not a link handle.
    if (inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &ev->bdaddr))
        ie->data.ssp_mode = ev->features[0] & LMP_HOST_SSP_BIT;
    hci_dev_unlock(hdev);
}

void hci_conn_accept(hci_conn* conn, int mask)
{
    hci_dev* hdev = conn->hdev;
    // The state changes before the command goes out, so the completion event finds the link
    // already in set-up.
    conn->state = BT_CONFIG;
    // ACL links (from the connection request) are always accepted plainly.
    if (conn->type == ACL_LINK || !lmp_esco_capable(hdev)) {
        hci_cp_accept_conn_req cp;
        bacpy(&cp.bdaddr, &conn->dst);
        // Role 0x00 asks to become master and 0x01 to stay slave. Mastership is requested only if
        // the mask wants it and the controller can switch roles.
        cp.role = (lmp_rswitch_capable(hdev) && (mask & HCI_LM_MASTER)) ? 0x00 : 0x01;
        hci_send_cmd(hdev, HCI_OP_ACCEPT_CONN_REQ, sizeof(cp), &cp);
        return;
    }
    hci_cp_accept_sync_conn_req cp;
    bacpy(&cp.bdaddr, &conn->dst);
    cp.pkt_type = cpu_to_le16(conn->pkt_type);
    // Both directions ask for the same rate; 0x1f40 is 8000.
    cp.tx_bandwidth = cpu_to_le32(0x00001f40);
    cp.rx_bandwidth = cpu_to_le32(0x00001f40);
    cp.max_latency = cpu_to_le16(0xffff);
    cp.content_format = cpu_to_le16(hdev->voice_setting);
    cp.retrans_effort = 0xff;
    hci_send_cmd(hdev, HCI_OP_ACCEPT_SYNC_CONN_REQ, sizeof(cp), &cp);
}
