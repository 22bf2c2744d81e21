// The AMP side of high speed: the peer's AMP controllers as an AMP manager
// knows them, the physical links on our AMP controllers with their keys and
// ASSOC exchange, and the logical links that carry L2CAP channels.
#pragma once

#include <net/bluetooth/a2mp.h>
#include <net/bluetooth/hci_core.h>

struct amp_ctrl {
    list_head list;
    atomic_t refcount;
    u8 id;
    u16 assoc_len_so_far;
    u16 assoc_rem_len;
    u16 assoc_len;
    u8* assoc;
};

extern "C" {

amp_ctrl* amp_ctrl_add(amp_mgr* mgr, u8 id);
amp_ctrl* amp_ctrl_lookup(amp_mgr* mgr, u8 id);
void amp_ctrl_get(amp_ctrl* ctrl);
int amp_ctrl_put(amp_ctrl* ctrl);
void amp_ctrl_list_flush(amp_mgr* mgr);

// A new physical link on hdev to the manager's peer controller remote_id,
// in state connect, holding the manager; null when it cannot be added.
hci_conn* phylink_add(hci_dev* hdev, amp_mgr* mgr, u8 remote_id, bool out);
// The AMP link key of a BR/EDR link: 32 bytes into data.
int phylink_gen_key(hci_conn* conn, u8* data, u8* len, u8* type);

void amp_read_loc_assoc(hci_dev* hdev, amp_mgr* mgr);
void amp_read_loc_assoc_frag(hci_dev* hdev, u8 phy_handle);
void amp_read_loc_assoc_final_data(hci_dev* hdev, hci_conn* hcon);
void amp_write_remote_assoc(hci_dev* hdev, u8 handle);
void amp_write_rem_assoc_continue(hci_dev* hdev, u8 handle);

// False when the link has no key: nothing was sent and the link is gone.
bool amp_create_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon);
bool amp_accept_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon);
// The physical link hs_hcon is up: the BR/EDR channel waiting for it
// moves on.
void amp_physical_cfm(hci_conn* bredr_hcon, hci_conn* hs_hcon);

void amp_create_logical_link(l2cap_chan* chan);
void amp_disconnect_logical_link(hci_chan* hchan);
void amp_destroy_logical_link(hci_chan* hchan, u8 reason);
// The L2CAP channels running over a physical link that is being deleted
// let go of it and of its logical links.  Called with the AMP controller
// locked, never with the manager's A2MP channel locked.
void amp_forget_phylink(hci_conn* hs_hcon);

} // extern "C"
