// What the files of the management protocol share: pending commands,
// replies and events, and the pairing commands' handlers.
#pragma once

#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>

// A command waiting for the controller; user_data is the pairing's link
// for pair device.
struct pending_cmd {
    list_head list;
    u16 opcode;
    int index;
    void* param;
    sock* sk;
    void* user_data;
};

bool hdev_powered(hci_dev* hdev);
u8 mgmt_status(u8 hci_status);
u8 link_to_bdaddr(u8 link_type, u8 addr_type);
int mgmt_event(u16 event, hci_dev* hdev, const void* data, u16 data_len, sock* skip_sk);
// An event of an address (derived type) and one status byte.
int addr_status_event(u16 event, hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status);
int cmd_status(sock* sk, u16 index, u16 cmd, u8 status);
int cmd_complete(sock* sk, u16 index, u16 cmd, u8 status, const void* rp, size_t rp_len);
pending_cmd* mgmt_pending_add(sock* sk, u16 opcode, hci_dev* hdev, const void* data, u16 len);
void mgmt_pending_free(pending_cmd* cmd);
void mgmt_pending_remove(pending_cmd* cmd);
pending_cmd* mgmt_pending_find(u16 opcode, hci_dev* hdev);

// Every pending command of an opcode (0: of any), newest first; fn may
// remove the one it is given.
template <typename F>
void mgmt_pending_foreach(u16 opcode, hci_dev* hdev, F fn)
{
    for (pending_cmd* cmd : list_entries(&hdev->mgmt_pending, &pending_cmd::list))
        if (opcode == 0 || cmd->opcode == opcode)
            fn(cmd);
}

// Pairing and keys (mgmt_pair.cpp).
int load_link_keys(sock* sk, hci_dev* hdev, void* data, u16 len);
int load_long_term_keys(sock* sk, hci_dev* hdev, void* data, u16 len);
int pin_code_reply(sock* sk, hci_dev* hdev, void* data, u16 len);
int pin_code_neg_reply(sock* sk, hci_dev* hdev, void* data, u16 len);
int set_io_capability(sock* sk, hci_dev* hdev, void* data, u16 len);
int pair_device(sock* sk, hci_dev* hdev, void* data, u16 len);
int cancel_pair_device(sock* sk, hci_dev* hdev, void* data, u16 len);
int unpair_device(sock* sk, hci_dev* hdev, void* data, u16 len);
int user_confirm_reply(sock* sk, hci_dev* hdev, void* data, u16 len);
int user_confirm_neg_reply(sock* sk, hci_dev* hdev, void* data, u16 len);
int user_passkey_reply(sock* sk, hci_dev* hdev, void* data, u16 len);
int user_passkey_neg_reply(sock* sk, hci_dev* hdev, void* data, u16 len);
int read_local_oob_data(sock* sk, hci_dev* hdev, void* data, u16 len);
int add_remote_oob_data(sock* sk, hci_dev* hdev, void* data, u16 len);
int remove_remote_oob_data(sock* sk, hci_dev* hdev, void* data, u16 len);
// Answers every pending unpair device once its link is gone.
void unpair_device_complete_all(hci_dev* hdev);
// Ends every pending pairing with a status (power-off, removal).
void pairing_flush(hci_dev* hdev, u8 status);
