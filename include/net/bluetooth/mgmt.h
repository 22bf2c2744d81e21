// The management protocol on the HCI control channel: its frame header,
// opcodes, events, status codes and settings bits, and what the controller
// core and the event decoder tell it.
#pragma once

#include <net/bluetooth/hci_core.h>

#define MGMT_INDEX_NONE 0xffff

#define MGMT_STATUS_SUCCESS 0x00
#define MGMT_STATUS_UNKNOWN_COMMAND 0x01
#define MGMT_STATUS_NOT_CONNECTED 0x02
#define MGMT_STATUS_FAILED 0x03
#define MGMT_STATUS_CONNECT_FAILED 0x04
#define MGMT_STATUS_AUTH_FAILED 0x05
#define MGMT_STATUS_NOT_PAIRED 0x06
#define MGMT_STATUS_NO_RESOURCES 0x07
#define MGMT_STATUS_TIMEOUT 0x08
#define MGMT_STATUS_ALREADY_CONNECTED 0x09
#define MGMT_STATUS_BUSY 0x0a
#define MGMT_STATUS_REJECTED 0x0b
#define MGMT_STATUS_NOT_SUPPORTED 0x0c
#define MGMT_STATUS_INVALID_PARAMS 0x0d
#define MGMT_STATUS_DISCONNECTED 0x0e
#define MGMT_STATUS_NOT_POWERED 0x0f
#define MGMT_STATUS_CANCELLED 0x10
#define MGMT_STATUS_INVALID_INDEX 0x11

extern "C" {
struct mgmt_hdr {
    __le16 opcode;
    __le16 index;
    __le16 len;
} __attribute__((packed));
static_assert(sizeof(mgmt_hdr) == 6);
#define MGMT_HDR_SIZE 6

struct mgmt_addr_info {
    bdaddr_t bdaddr;
    u8 type;
} __attribute__((packed));

// Settings bits.
#define MGMT_SETTING_POWERED 0x00000001
#define MGMT_SETTING_CONNECTABLE 0x00000002
#define MGMT_SETTING_FAST_CONNECTABLE 0x00000004
#define MGMT_SETTING_DISCOVERABLE 0x00000008
#define MGMT_SETTING_PAIRABLE 0x00000010
#define MGMT_SETTING_LINK_SECURITY 0x00000020
#define MGMT_SETTING_SSP 0x00000040
#define MGMT_SETTING_BREDR 0x00000080
#define MGMT_SETTING_HS 0x00000100
#define MGMT_SETTING_LE 0x00000200

// Commands.
#define MGMT_OP_READ_VERSION 0x0001
#define MGMT_OP_READ_COMMANDS 0x0002
#define MGMT_OP_READ_INDEX_LIST 0x0003
#define MGMT_OP_READ_INFO 0x0004
#define MGMT_OP_SET_POWERED 0x0005
#define MGMT_OP_SET_DISCOVERABLE 0x0006
#define MGMT_OP_SET_CONNECTABLE 0x0007
#define MGMT_OP_SET_FAST_CONNECTABLE 0x0008
#define MGMT_OP_SET_PAIRABLE 0x0009
#define MGMT_OP_SET_LINK_SECURITY 0x000a
#define MGMT_OP_SET_SSP 0x000b
#define MGMT_OP_SET_HS 0x000c
#define MGMT_OP_SET_LE 0x000d
#define MGMT_OP_SET_DEV_CLASS 0x000e
#define MGMT_OP_SET_LOCAL_NAME 0x000f
#define MGMT_OP_ADD_UUID 0x0010
#define MGMT_OP_REMOVE_UUID 0x0011
#define MGMT_OP_LOAD_LINK_KEYS 0x0012
#define MGMT_OP_LOAD_LONG_TERM_KEYS 0x0013
#define MGMT_OP_DISCONNECT 0x0014
#define MGMT_OP_GET_CONNECTIONS 0x0015
#define MGMT_OP_PIN_CODE_REPLY 0x0016
#define MGMT_OP_PIN_CODE_NEG_REPLY 0x0017
#define MGMT_OP_SET_IO_CAPABILITY 0x0018
#define MGMT_OP_PAIR_DEVICE 0x0019
#define MGMT_OP_CANCEL_PAIR_DEVICE 0x001a
#define MGMT_OP_UNPAIR_DEVICE 0x001b
#define MGMT_OP_USER_CONFIRM_REPLY 0x001c
#define MGMT_OP_USER_CONFIRM_NEG_REPLY 0x001d
#define MGMT_OP_USER_PASSKEY_REPLY 0x001e
#define MGMT_OP_USER_PASSKEY_NEG_REPLY 0x001f
#define MGMT_OP_READ_LOCAL_OOB_DATA 0x0020
#define MGMT_OP_ADD_REMOTE_OOB_DATA 0x0021
#define MGMT_OP_REMOVE_REMOTE_OOB_DATA 0x0022
#define MGMT_OP_START_DISCOVERY 0x0023
#define MGMT_OP_STOP_DISCOVERY 0x0024
#define MGMT_OP_CONFIRM_NAME 0x0025
#define MGMT_OP_BLOCK_DEVICE 0x0026
#define MGMT_OP_UNBLOCK_DEVICE 0x0027
#define MGMT_OP_SET_DEVICE_ID 0x0028

// Discovery: the kinds of address looked for, and how long each phase runs
// (inquiry in units of 1.28 s, LE scan in ms, interval and window in 0.625 ms).
#define DISCOV_TYPE_BREDR 0x01
#define DISCOV_TYPE_LE 0x06
#define DISCOV_TYPE_INTERLEAVED 0x07
#define INQUIRY_LEN_BREDR 0x08
#define INQUIRY_LEN_BREDR_LE 0x04
#define LE_SCAN_ACTIVE 0x01
#define LE_SCAN_INT 0x12
#define LE_SCAN_WIN 0x12
#define LE_SCAN_TIMEOUT_LE_ONLY 10240
#define LE_SCAN_TIMEOUT_BREDR_LE 5120

// Events.
#define MGMT_EV_CMD_COMPLETE 0x0001
#define MGMT_EV_CMD_STATUS 0x0002
#define MGMT_EV_CONTROLLER_ERROR 0x0003
#define MGMT_EV_INDEX_ADDED 0x0004
#define MGMT_EV_INDEX_REMOVED 0x0005
#define MGMT_EV_NEW_SETTINGS 0x0006
#define MGMT_EV_CLASS_OF_DEV_CHANGED 0x0007
#define MGMT_EV_LOCAL_NAME_CHANGED 0x0008
#define MGMT_EV_NEW_LINK_KEY 0x0009
#define MGMT_EV_NEW_LONG_TERM_KEY 0x000a
#define MGMT_EV_DEVICE_CONNECTED 0x000b
#define MGMT_EV_DEVICE_DISCONNECTED 0x000c
#define MGMT_EV_CONNECT_FAILED 0x000d
#define MGMT_EV_PIN_CODE_REQUEST 0x000e
#define MGMT_EV_USER_CONFIRM_REQUEST 0x000f
#define MGMT_EV_USER_PASSKEY_REQUEST 0x0010
#define MGMT_EV_AUTH_FAILED 0x0011
#define MGMT_EV_DEVICE_FOUND 0x0012
#define MGMT_EV_DISCOVERING 0x0013
#define MGMT_EV_DEVICE_BLOCKED 0x0014
#define MGMT_EV_DEVICE_UNBLOCKED 0x0015
#define MGMT_EV_DEVICE_UNPAIRED 0x0016
#define MGMT_EV_PASSKEY_NOTIFY 0x0017

// What the rest of the stack tells the management protocol.
int mgmt_control(sock* sk, msghdr* msg, size_t len);
bool mgmt_valid_hdev(hci_dev* hdev);
int mgmt_index_added(hci_dev* hdev);
int mgmt_index_removed(hci_dev* hdev);
// Answers every command still waiting on a controller that goes away with
// "invalid index".
void mgmt_cancel_pending(hci_dev* hdev);
int mgmt_powered(hci_dev* hdev, u8 powered);
// A power-on that failed answers the set powered (on) waiting for it with
// the failure; it may be asked again.
void mgmt_power_on_failed(hci_dev* hdev);
// A power work that left the controller as it was answers the set powered
// that asked for that state.
void mgmt_power_settled(hci_dev* hdev);
int mgmt_discoverable(hci_dev* hdev, u8 discoverable);
int mgmt_connectable(hci_dev* hdev, u8 connectable);
int mgmt_write_scan_failed(hci_dev* hdev, u8 scan, u8 status);
int mgmt_new_link_key(hci_dev* hdev, link_key* key, bool persistent);
int mgmt_device_connected(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 flags,
                          const u8* name, u8 name_len, const u8* dev_class);
int mgmt_device_disconnected(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 reason);
int mgmt_disconnect_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status);
int mgmt_connect_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status);
int mgmt_pin_code_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 secure);
int mgmt_pin_code_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 status);
int mgmt_pin_code_neg_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 status);
int mgmt_user_confirm_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, __le32 value,
                              u8 confirm_hint);
int mgmt_user_confirm_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status);
int mgmt_user_confirm_neg_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type,
                                         u8 status);
int mgmt_user_passkey_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type);
int mgmt_user_passkey_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status);
int mgmt_user_passkey_neg_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type,
                                         u8 status);
int mgmt_user_passkey_notify(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 passkey,
                             u8 entered);
int mgmt_auth_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status);
int mgmt_auth_enable_complete(hci_dev* hdev, u8 status);
int mgmt_ssp_enable_complete(hci_dev* hdev, u8 enable, u8 status);
int mgmt_set_class_of_dev_complete(hci_dev* hdev, const u8* dev_class, u8 status);
int mgmt_set_local_name_complete(hci_dev* hdev, const u8* name, u8 status);
int mgmt_read_local_oob_data_reply_complete(hci_dev* hdev, const u8* hash, const u8* randomizer, u8 status);
int mgmt_le_enable_complete(hci_dev* hdev, u8 enable, u8 status);
int mgmt_device_found(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, const u8* dev_class,
                      s8 rssi, u8 cfm_name, u8 ssp, const u8* eir, u16 eir_len);
int mgmt_remote_name(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, s8 rssi, const u8* name,
                     u8 name_len);
int mgmt_interleaved_discovery(hci_dev* hdev);
int mgmt_start_discovery_failed(hci_dev* hdev, u8 status);
int mgmt_stop_discovery_failed(hci_dev* hdev, u8 status);
int mgmt_discovering(hci_dev* hdev, u8 discovering);
int mgmt_device_blocked(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type);
int mgmt_device_unblocked(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type);
int mgmt_new_ltk(hci_dev* hdev, smp_ltk* key, u8 persistent);
void mgmt_reenable_advertising(hci_dev* hdev);
}
