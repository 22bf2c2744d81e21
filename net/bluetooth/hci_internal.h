// What the files of the controller core share among themselves.
#pragma once

#include <net/bluetooth/hci_core.h>

// The record at the head of an event, or null when the event is shorter.
template <typename T>
T* ev_data(sk_buff* skb)
{
    return skb->len >= sizeof(T) ? reinterpret_cast<T*>(skb->data) : nullptr;
}

// Events of the link set-up, discovery and pairing rows (hci_event_link.cpp).
void hci_remote_ext_features_evt(hci_dev* hdev, sk_buff* skb);
void hci_sync_conn_complete_evt(hci_dev* hdev, sk_buff* skb);
void hci_inquiry_result_evt(hci_dev* hdev, sk_buff* skb);
void hci_inquiry_result_with_rssi_evt(hci_dev* hdev, sk_buff* skb);
void hci_extended_inquiry_result_evt(hci_dev* hdev, sk_buff* skb);
void hci_user_passkey_notify_evt(hci_dev* hdev, sk_buff* skb);
void hci_keypress_notify_evt(hci_dev* hdev, sk_buff* skb);
void hci_change_link_key_complete_evt(hci_dev* hdev, sk_buff* skb);
void hci_key_refresh_complete_evt(hci_dev* hdev, sk_buff* skb);
void hci_clock_offset_evt(hci_dev* hdev, sk_buff* skb);
void hci_pkt_type_change_evt(hci_dev* hdev, sk_buff* skb);
void hci_pscan_rep_mode_evt(hci_dev* hdev, sk_buff* skb);
void hci_remote_oob_data_request_evt(hci_dev* hdev, sk_buff* skb);
void hci_remote_host_features_evt(hci_dev* hdev, sk_buff* skb);
// Name resolution during discovery: one name request at a time for the
// entries whose names are needed, strongest signal first.  Controller lock
// held.
int hci_resolve_name(hci_dev* hdev, inquiry_entry* e);
bool hci_resolve_next_name(hci_dev* hdev);
void hci_check_pending_name(hci_dev* hdev, hci_conn* conn, const bdaddr_t* bdaddr, const u8* name, u8 name_len);
// The end of a configuring link's feature discovery: the name request
// (the authentication the link needs follows the name) or the report to
// management with that authentication, then the link is up unless it must
// authenticate first.  Controller lock held.
void hci_conn_features_done(hci_dev* hdev, hci_conn* conn, u8 status);
// Asks for the authentication an outgoing link in set-up needs, once.
void hci_conn_auth_if_needed(hci_dev* hdev, hci_conn* conn);

// Answers and events of AMP controllers (hci_event_amp.cpp); rp is the
// parameter block of a completion (status first) and len its length.
void hci_cc_read_local_amp_info(hci_dev* hdev, u8* rp, unsigned len);
void hci_cc_read_local_amp_assoc(hci_dev* hdev, u8* rp, unsigned len);
void hci_cc_write_remote_amp_assoc(hci_dev* hdev, u8* rp, unsigned len);
void hci_cs_create_phylink(hci_dev* hdev, u8 status);
void hci_cs_accept_phylink(hci_dev* hdev, u8 status);
void hci_phy_link_complete_evt(hci_dev* hdev, sk_buff* skb);
void hci_chan_selected_evt(hci_dev* hdev, sk_buff* skb);
void hci_disconn_phylink_complete_evt(hci_dev* hdev, sk_buff* skb);
void hci_loglink_complete_evt(hci_dev* hdev, sk_buff* skb);
void hci_disconn_loglink_complete_evt(hci_dev* hdev, sk_buff* skb);

// The engine's work items and command timer.
void hci_rx_work(work_struct* work);
void hci_cmd_work(work_struct* work);
void hci_tx_work(work_struct* work);
void hci_cmd_timeout(unsigned long arg);
void hci_req_cancel(hci_dev* hdev, int err);

// The tables' LE scan work.
void le_scan_disable_work(work_struct* work);
void le_scan_work(work_struct* work);

// The management protocol's service-cache work.
void service_cache_off(work_struct* work);

// Callbacks registered by modules.
extern "C" {
void hci_cb_security(hci_conn* conn, u8 status, u8 encrypt);
void hci_cb_key_change(hci_conn* conn, u8 status);
void hci_cb_role_switch(hci_conn* conn, u8 status, u8 role);
}
