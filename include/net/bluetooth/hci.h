// The host controller interface: packet kinds, opcodes, event codes and the
// wire layouts of the commands and events the stack exchanges with a
// controller, and the records of the HCI socket requests.
#pragma once

#include <net/bluetooth/bluetooth.h>

#define HCI_MAX_ACL_SIZE 1024
#define HCI_MAX_SCO_SIZE 255
#define HCI_MAX_EVENT_SIZE 260
// The extra 4 bytes are the ACL header, giving 1024 + 4 = 1028. That also covers a full SCO packet
// (3 + 255 = 258) and the largest event (2 + 255 = 257).
#define HCI_MAX_FRAME_SIZE (HCI_MAX_ACL_SIZE + 4)
#define HCI_MAX_AMP_ASSOC_SIZE 672
// Takes the top value of the signed 8-bit range used by the tx_power fields below, so it must be
// tested for before a power level is used as a number.
#define HCI_TX_POWER_INVALID 127

// Device events.
#define HCI_DEV_REG 1
#define HCI_DEV_UNREG 2
#define HCI_DEV_UP 3
#define HCI_DEV_DOWN 4
#define HCI_DEV_SUSPEND 5
#define HCI_DEV_RESUME 6

// Notifications to the driver.
#define HCI_NOTIFY_CONN_ADD 1
#define HCI_NOTIFY_CONN_DEL 2
#define HCI_NOTIFY_VOICE_SETTING 3

// Transports and controller types.
#define HCI_VIRTUAL 0
#define HCI_USB 1
#define HCI_PCCARD 2
#define HCI_UART 3
#define HCI_RS232 4
#define HCI_PCI 5
#define HCI_SDIO 6
#define HCI_BREDR 0x00
#define HCI_AMP 0x01

// Quirks.
#define HCI_QUIRK_RESET_ON_CLOSE 0
// The quirks count up from 0, so they serve as bit numbers. Used as a mask, the first one would
// match nothing.
#define HCI_QUIRK_RAW_DEVICE 1
#define HCI_QUIRK_FIXUP_BUFFER_SIZE 2

// Bits of hci_dev::flags.
enum {
    // Bit positions, running from HCI_UP = 0 to HCI_RESET = 9, so a mask is 1 << HCI_RESET =
    // 0x200. A new entry belongs at the end, since inserting one renumbers those after it.
    HCI_UP,
    HCI_INIT,
    HCI_RUNNING,
    HCI_PSCAN,
    HCI_ISCAN,
    HCI_AUTH,
    HCI_ENCRYPT,
    HCI_INQUIRY,
    HCI_RAW,
    HCI_RESET,
};

// Bits of hci_dev::dev_flags.
enum {
    // Numbering starts again at 0, so HCI_SETUP has the same value as HCI_UP. A bit from one enum
    // tested in the other word compiles without complaint and reads an unrelated flag. The last
    // entry, HCI_PERIODIC_INQ, is 17, so the word needs at least 18 bits.
    HCI_SETUP,
    HCI_AUTO_OFF,
    HCI_MGMT,
    HCI_PAIRABLE,
    HCI_SERVICE_CACHE,
    HCI_LINK_KEYS,
    HCI_DEBUG_KEYS,
    HCI_UNREGISTER,
    HCI_LE_SCAN,
    HCI_SSP_ENABLED,
    HCI_HS_ENABLED,
    HCI_LE_ENABLED,
    HCI_LE_PERIPHERAL,
    HCI_CONNECTABLE,
    HCI_DISCOVERABLE,
    HCI_LINK_SECURITY,
    HCI_PENDING_CLASS,
    HCI_PERIODIC_INQ,
};
#define HCI_DEV_NAMESIZE 8 // not used by the record, kept for user programs

// Timeouts, in milliseconds.
#define HCI_DISCONN_TIMEOUT 2000
#define HCI_PAIRING_TIMEOUT 60000
#define HCI_INIT_TIMEOUT 10000
#define HCI_CMD_TIMEOUT 2000
#define HCI_ACL_TX_TIMEOUT 45000
#define HCI_AUTO_OFF_TIMEOUT 2000
#define HCI_POWER_OFF_TIMEOUT 5000
#define HCI_LE_CONN_TIMEOUT 20000

// Packet kinds.
#define HCI_COMMAND_PKT 0x01
#define HCI_ACLDATA_PKT 0x02
#define HCI_SCODATA_PKT 0x03
#define HCI_EVENT_PKT 0x04
#define HCI_VENDOR_PKT 0xff

// Packet types of links.
#define HCI_DM1 0x0008
#define HCI_DM3 0x0400
#define HCI_DM5 0x4000
#define HCI_DH1 0x0010
#define HCI_DH3 0x0800
#define HCI_DH5 0x8000
#define HCI_HV1 0x0020
#define HCI_HV2 0x0040
#define HCI_HV3 0x0080
// Works out to 0x0020 | 0x0040 | 0x0080 = 0x00e0.
#define SCO_PTYPE_MASK (HCI_HV1 | HCI_HV2 | HCI_HV3)
// The complement is taken on an int, so all bits above 15 are set as well. Applied to a 16-bit
// packet type it acts as 0xff1f and leaves the DM and DH bits.
#define ACL_PTYPE_MASK (~SCO_PTYPE_MASK)
// The synchronous commands number their packet bits differently from the older HV constants:
// HCI_HV1 is 0x0020 and ESCO_HV1 is 0x0001. For the three HV types, a right shift by 5 converts
// one to the other (0x0080 >> 5 = 0x0004).
#define ESCO_HV1 0x0001
#define ESCO_HV2 0x0002
#define ESCO_HV3 0x0004
#define ESCO_EV3 0x0008
#define ESCO_EV4 0x0010
#define ESCO_EV5 0x0020
#define ESCO_2EV3 0x0040
#define ESCO_3EV3 0x0080
#define ESCO_2EV5 0x0100
#define ESCO_3EV5 0x0200
#define SCO_ESCO_MASK (ESCO_HV1 | ESCO_HV2 | ESCO_HV3)
// Works out to 0x03c0. In the packet type field of the synchronous connection commands these four
// bits have the opposite sense to the lower ones: a set bit forbids the packet type and a clear
// bit allows it.
#define EDR_ESCO_MASK (ESCO_2EV3 | ESCO_3EV3 | ESCO_2EV5 | ESCO_3EV5)

// Link modes and policy.
#define HCI_LM_ACCEPT 0x8000
#define HCI_LM_MASTER 0x0001
#define HCI_LM_AUTH 0x0002
#define HCI_LM_ENCRYPT 0x0004
#define HCI_LM_TRUSTED 0x0008
#define HCI_LM_RELIABLE 0x0010
#define HCI_LM_SECURE 0x0020
// Independent bits that may be combined; all four together are 0x000f. They fit the 16-bit policy
// fields of the link policy commands below.
#define HCI_LP_RSWITCH 0x0001
#define HCI_LP_HOLD 0x0002
#define HCI_LP_SNIFF 0x0004
#define HCI_LP_PARK 0x0008

// Link types.
#define SCO_LINK 0x00
#define ACL_LINK 0x01
#define ESCO_LINK 0x02
// SCO, ACL and eSCO carry the numbers a controller puts into link_type. The values from 0x80 up
// are the stack's own, so LE and AMP links can share one type field with them without a clash.
#define LE_LINK 0x80
#define AMP_LINK 0x81

// LMP features (byte, mask).
#define LMP_3SLOT 0x01
#define LMP_5SLOT 0x02
#define LMP_ENCRYPT 0x04
#define LMP_SOFFSET 0x08
#define LMP_TACCURACY 0x10
#define LMP_RSWITCH 0x20
#define LMP_HOLD 0x40
#define LMP_SNIFF 0x80
// The masks start over at 0x01 here because this feature sits in the next byte. A constant holds
// the mask alone, and the user has to supply the byte index: 0x01 is LMP_3SLOT in byte 0, LMP_PARK
// in byte 1 and LMP_CVSD in byte 2. Testing the wrong byte therefore yields a believable but
// unrelated answer.
#define LMP_PARK 0x01
#define LMP_RSSI 0x02
#define LMP_QUALITY 0x04
#define LMP_SCO 0x08
#define LMP_HV2 0x10
#define LMP_HV3 0x20
#define LMP_ULAW 0x40
#define LMP_ALAW 0x80
#define LMP_CVSD 0x01
#define LMP_PSCHEME 0x02
#define LMP_PCONTROL 0x04
#define LMP_RSSI_INQ 0x40
#define LMP_ESCO 0x80
#define LMP_EV4 0x01
#define LMP_EV5 0x02
#define LMP_NO_BREDR 0x20
#define LMP_LE 0x40
#define LMP_SNIFF_SUBR 0x02
#define LMP_PAUSE_ENC 0x04
#define LMP_EDR_ESCO_2M 0x20
#define LMP_EDR_ESCO_3M 0x40
#define LMP_EDR_3S_ESCO 0x80
#define LMP_EXT_INQ 0x01
#define LMP_SIMUL_LE_BR 0x02
#define LMP_SIMPLE_PAIR 0x08
#define LMP_NO_FLUSH 0x40
#define LMP_LSTO 0x01
#define LMP_INQ_TX_PWR 0x02
// The last bit of the basic eight feature bytes. It says that the controller can be asked for the
// extended feature pages.
#define LMP_EXTFEATURES 0x80
// The LMP_HOST masks belong to byte 0 of extended page 1, which describes what the host has
// switched on. On the basic page the same bits mean something else, such as LMP_3SLOT for 0x01.
#define LMP_HOST_SSP 0x01
#define LMP_HOST_LE 0x02
#define LMP_HOST_LE_BREDR 0x04

// Authentication requirements and IO capabilities.
#define HCI_AT_NO_BONDING 0x00
// The requirements come in pairs whose lowest bit asks for protection against a man in the middle.
// So value & 0x01 tests for that protection, and value & ~0x01 gives the kind of bonding: 0x05
// splits into 0x04 and 1.
#define HCI_AT_NO_BONDING_MITM 0x01
#define HCI_AT_DEDICATED_BONDING 0x02
#define HCI_AT_DEDICATED_BONDING_MITM 0x03
#define HCI_AT_GENERAL_BONDING 0x04
#define HCI_AT_GENERAL_BONDING_MITM 0x05
#define HCI_IO_DISPLAY_ONLY 0x00
#define HCI_IO_DISPLAY_YESNO 0x01
#define HCI_IO_KEYBOARD_ONLY 0x02
#define HCI_IO_NO_INPUT_OUTPUT 0x03

// Link key types.
#define HCI_LK_COMBINATION 0x00
#define HCI_LK_LOCAL_UNIT 0x01
#define HCI_LK_REMOTE_UNIT 0x02
#define HCI_LK_DEBUG_COMBINATION 0x03
#define HCI_LK_UNAUTH_COMBINATION 0x04
#define HCI_LK_AUTH_COMBINATION 0x05
#define HCI_LK_CHANGED_COMBINATION 0x06
// Values with the top bit set are the stack's own names for LE keys. Those below 0x80 are the
// types a controller reports in hci_ev_link_key_notify, so the two sets can share one u8.
#define HCI_SMP_STK 0x80
#define HCI_SMP_STK_SLAVE 0x81
#define HCI_SMP_LTK 0x82
#define HCI_SMP_LTK_SLAVE 0x83

// Status codes the stack sends or looks at.
#define HCI_ERROR_AUTH_FAILURE 0x05
#define HCI_ERROR_MEMORY_EXCEEDED 0x07
#define HCI_ERROR_CONNECTION_TIMEOUT 0x08
#define HCI_ERROR_REJ_BAD_ADDR 0x0f
#define HCI_ERROR_REMOTE_USER_TERM 0x13
#define HCI_ERROR_REMOTE_LOW_RESOURCES 0x14
#define HCI_ERROR_REMOTE_POWER_OFF 0x15
#define HCI_ERROR_LOCAL_HOST_TERM 0x16
#define HCI_ERROR_PAIRING_NOT_ALLOWED 0x18
#define HCI_ERROR_UNSPECIFIED 0x1f

// Flow control modes.
#define HCI_FLOW_CTL_MODE_PACKET_BASED 0x00
// Decides what is counted as transmit credit. In packet mode the controller returns packets with
// HCI_EV_NUM_COMP_PKTS; in block mode it returns buffer blocks with HCI_EV_NUM_COMP_BLOCKS.
#define HCI_FLOW_CTL_MODE_BLOCK_BASED 0x01

// ACL packet boundary flags.
#define ACL_START_NO_FLUSH 0x00
// These flags travel in the top four bits of the ACL handle field. The low two of them hold the
// packet boundary and the next two the broadcast kind, so one value of each group can be combined.
#define ACL_CONT 0x01
#define ACL_START 0x02
#define ACL_COMPLETE 0x03
#define ACL_ACTIVE_BCAST 0x04
#define ACL_PICO_BCAST 0x08

// Baseband links.
#define SCO_LINK_MAX 3

// An opcode is a 6-bit group above a 10-bit command number. Group 0x01 with command 0x0005 gives
// (0x01 << 10) | 0x0005 = 0x0405, which is HCI_OP_CREATE_CONN.
#define hci_opcode_pack(ogf, ocf) ((u16)((ocf & 0x03ff) | (ogf << 10)))
// Takes the opcode in host byte order, so a __le16 from a packet has to be converted first. 0x0405
// >> 10 gives group 1.
#define hci_opcode_ogf(op) (op >> 10)
#define hci_opcode_ocf(op) (op & 0x03ff)
// The connection handle is 12 bits wide and the flags fill the 4 bits above it. Handle 0x02a with
// ACL_START gives 0x202a; a handle above 0x0fff would lose its upper bits.
#define hci_handle_pack(h, f) ((u16)((h & 0x0fff) | (f << 12)))
// Undoes the packing on a value in host byte order: 0x202a gives handle 0x02a here and flags 0x2
// through hci_flags(). The flags have to be masked off before a handle is compared or looked up.
#define hci_handle(h) (h & 0x0fff)
#define hci_flags(h) (h >> 12)

// Commands.
#define HCI_OP_NOP 0x0000
#define HCI_OP_INQUIRY 0x0401
#define HCI_OP_INQUIRY_CANCEL 0x0402
#define HCI_OP_PERIODIC_INQ 0x0403
#define HCI_OP_EXIT_PERIODIC_INQ 0x0404
#define HCI_OP_CREATE_CONN 0x0405
#define HCI_OP_DISCONNECT 0x0406
#define HCI_OP_ADD_SCO 0x0407
#define HCI_OP_CREATE_CONN_CANCEL 0x0408
#define HCI_OP_ACCEPT_CONN_REQ 0x0409
#define HCI_OP_REJECT_CONN_REQ 0x040a
#define HCI_OP_LINK_KEY_REPLY 0x040b
#define HCI_OP_LINK_KEY_NEG_REPLY 0x040c
#define HCI_OP_PIN_CODE_REPLY 0x040d
#define HCI_OP_PIN_CODE_NEG_REPLY 0x040e
#define HCI_OP_CHANGE_CONN_PTYPE 0x040f
#define HCI_OP_AUTH_REQUESTED 0x0411
#define HCI_OP_SET_CONN_ENCRYPT 0x0413
#define HCI_OP_CHANGE_CONN_LINK_KEY 0x0415
#define HCI_OP_REMOTE_NAME_REQ 0x0419
#define HCI_OP_REMOTE_NAME_REQ_CANCEL 0x041a
#define HCI_OP_READ_REMOTE_FEATURES 0x041b
#define HCI_OP_READ_REMOTE_EXT_FEATURES 0x041c
#define HCI_OP_READ_REMOTE_VERSION 0x041d
#define HCI_OP_SETUP_SYNC_CONN 0x0428
#define HCI_OP_ACCEPT_SYNC_CONN_REQ 0x0429
#define HCI_OP_REJECT_SYNC_CONN_REQ 0x042a
#define HCI_OP_IO_CAPABILITY_REPLY 0x042b
#define HCI_OP_USER_CONFIRM_REPLY 0x042c
#define HCI_OP_USER_CONFIRM_NEG_REPLY 0x042d
#define HCI_OP_USER_PASSKEY_REPLY 0x042e
#define HCI_OP_USER_PASSKEY_NEG_REPLY 0x042f
#define HCI_OP_REMOTE_OOB_DATA_REPLY 0x0430
#define HCI_OP_REMOTE_OOB_DATA_NEG_REPLY 0x0433
#define HCI_OP_IO_CAPABILITY_NEG_REPLY 0x0434
#define HCI_OP_CREATE_PHY_LINK 0x0435
#define HCI_OP_ACCEPT_PHY_LINK 0x0436
#define HCI_OP_DISCONN_PHY_LINK 0x0437
#define HCI_OP_CREATE_LOGICAL_LINK 0x0438
#define HCI_OP_ACCEPT_LOGICAL_LINK 0x0439
#define HCI_OP_DISCONN_LOGICAL_LINK 0x043a
#define HCI_OP_LOGICAL_LINK_CANCEL 0x043b
// The group changes to 2 here, as 0x0803 >> 10 shows. Each group spans 0x400 opcodes, so the next
// ones start at 0x0c00, 0x1000 and 0x1400.
#define HCI_OP_SNIFF_MODE 0x0803
#define HCI_OP_EXIT_SNIFF_MODE 0x0804
#define HCI_OP_ROLE_DISCOVERY 0x0809
#define HCI_OP_SWITCH_ROLE 0x080b
#define HCI_OP_READ_LINK_POLICY 0x080c
#define HCI_OP_WRITE_LINK_POLICY 0x080d
#define HCI_OP_READ_DEF_LINK_POLICY 0x080e
#define HCI_OP_WRITE_DEF_LINK_POLICY 0x080f
#define HCI_OP_SNIFF_SUBRATE 0x0811
#define HCI_OP_SET_EVENT_MASK 0x0c01
#define HCI_OP_RESET 0x0c03
#define HCI_OP_SET_EVENT_FLT 0x0c05
#define HCI_OP_DELETE_STORED_LINK_KEY 0x0c12
#define HCI_OP_WRITE_LOCAL_NAME 0x0c13
#define HCI_OP_READ_LOCAL_NAME 0x0c14
#define HCI_OP_WRITE_CA_TIMEOUT 0x0c16
#define HCI_OP_WRITE_PG_TIMEOUT 0x0c18
#define HCI_OP_WRITE_SCAN_ENABLE 0x0c1a
#define HCI_OP_WRITE_PAGE_SCAN_ACTIVITY 0x0c1c
#define HCI_OP_WRITE_PAGE_SCAN_TYPE 0x0c47
// This value and the next are parameters of the page scan type command above, not opcodes.
#define PAGE_SCAN_TYPE_STANDARD 0x00
#define PAGE_SCAN_TYPE_INTERLACED 0x01
#define HCI_OP_READ_AUTH_ENABLE 0x0c1f
#define HCI_OP_WRITE_AUTH_ENABLE 0x0c20
#define HCI_OP_READ_ENCRYPT_MODE 0x0c21
#define HCI_OP_WRITE_ENCRYPT_MODE 0x0c22
#define HCI_OP_READ_CLASS_OF_DEV 0x0c23
#define HCI_OP_WRITE_CLASS_OF_DEV 0x0c24
#define HCI_OP_READ_VOICE_SETTING 0x0c25
#define HCI_OP_WRITE_VOICE_SETTING 0x0c26
#define HCI_OP_HOST_BUFFER_SIZE 0x0c33
#define HCI_OP_WRITE_INQUIRY_MODE 0x0c45
#define HCI_OP_READ_INQ_RSP_TX_POWER 0x0c58
#define HCI_OP_WRITE_EIR 0x0c52
#define HCI_OP_READ_SSP_MODE 0x0c55
#define HCI_OP_WRITE_SSP_MODE 0x0c56
#define HCI_OP_READ_LOCAL_OOB_DATA 0x0c57
#define HCI_OP_READ_FLOW_CONTROL_MODE 0x0c66
#define HCI_OP_WRITE_LE_HOST_SUPPORTED 0x0c6d
#define HCI_OP_READ_LOCAL_VERSION 0x1001
#define HCI_OP_READ_LOCAL_COMMANDS 0x1002
#define HCI_OP_READ_LOCAL_FEATURES 0x1003
#define HCI_OP_READ_LOCAL_EXT_FEATURES 0x1004
#define HCI_OP_READ_BUFFER_SIZE 0x1005
#define HCI_OP_READ_BD_ADDR 0x1009
#define HCI_OP_READ_DATA_BLOCK_SIZE 0x100a
#define HCI_OP_READ_LOCAL_AMP_INFO 0x1409
#define HCI_OP_READ_LOCAL_AMP_ASSOC 0x140a
#define HCI_OP_WRITE_REMOTE_AMP_ASSOC 0x140b
// LE commands form group 8: 0x2001 >> 10 = 8.
#define HCI_OP_LE_SET_EVENT_MASK 0x2001
#define HCI_OP_LE_READ_BUFFER_SIZE 0x2002
#define HCI_OP_LE_READ_LOCAL_FEATURES 0x2003
#define HCI_OP_LE_READ_ADV_TX_POWER 0x2007
#define HCI_OP_LE_SET_ADV_DATA 0x2008
#define HCI_OP_LE_SET_ADV_ENABLE 0x200a
#define HCI_OP_LE_SET_SCAN_PARAM 0x200b
#define HCI_OP_LE_SET_SCAN_ENABLE 0x200c
#define HCI_OP_LE_CREATE_CONN 0x200d
#define HCI_OP_LE_CREATE_CONN_CANCEL 0x200e
#define HCI_OP_LE_READ_WHITE_LIST_SIZE 0x200f
#define HCI_OP_LE_CONN_UPDATE 0x2013
#define HCI_OP_LE_START_ENC 0x2019
#define HCI_OP_LE_LTK_REPLY 0x201a
#define HCI_OP_LE_LTK_NEG_REPLY 0x201b
#define HCI_OP_LE_READ_SUPPORTED_STATES 0x201c

// Events.
#define HCI_EV_INQUIRY_COMPLETE 0x01
#define HCI_EV_INQUIRY_RESULT 0x02
#define HCI_EV_CONN_COMPLETE 0x03
#define HCI_EV_CONN_REQUEST 0x04
#define HCI_EV_DISCONN_COMPLETE 0x05
#define HCI_EV_AUTH_COMPLETE 0x06
#define HCI_EV_REMOTE_NAME 0x07
#define HCI_EV_ENCRYPT_CHANGE 0x08
#define HCI_EV_CHANGE_LINK_KEY_COMPLETE 0x09
#define HCI_EV_REMOTE_FEATURES 0x0b
#define HCI_EV_REMOTE_VERSION 0x0c
#define HCI_EV_QOS_SETUP_COMPLETE 0x0d
#define HCI_EV_CMD_COMPLETE 0x0e
#define HCI_EV_CMD_STATUS 0x0f
#define HCI_EV_ROLE_CHANGE 0x12
#define HCI_EV_NUM_COMP_PKTS 0x13
#define HCI_EV_MODE_CHANGE 0x14
#define HCI_EV_PIN_CODE_REQ 0x16
#define HCI_EV_LINK_KEY_REQ 0x17
#define HCI_EV_LINK_KEY_NOTIFY 0x18
#define HCI_EV_CLOCK_OFFSET 0x1c
#define HCI_EV_PKT_TYPE_CHANGE 0x1d
#define HCI_EV_PSCAN_REP_MODE 0x20
#define HCI_EV_INQUIRY_RESULT_WITH_RSSI 0x22
#define HCI_EV_REMOTE_EXT_FEATURES 0x23
#define HCI_EV_SYNC_CONN_COMPLETE 0x2c
#define HCI_EV_SYNC_CONN_CHANGED 0x2d
#define HCI_EV_SNIFF_SUBRATE 0x2e
#define HCI_EV_EXTENDED_INQUIRY_RESULT 0x2f
#define HCI_EV_KEY_REFRESH_COMPLETE 0x30
#define HCI_EV_IO_CAPA_REQUEST 0x31
#define HCI_EV_IO_CAPA_REPLY 0x32
#define HCI_EV_USER_CONFIRM_REQUEST 0x33
#define HCI_EV_USER_PASSKEY_REQUEST 0x34
#define HCI_EV_REMOTE_OOB_DATA_REQUEST 0x35
#define HCI_EV_SIMPLE_PAIR_COMPLETE 0x36
#define HCI_EV_USER_PASSKEY_NOTIFY 0x3b
#define HCI_EV_KEYPRESS_NOTIFY 0x3c
#define HCI_EV_REMOTE_HOST_FEATURES 0x3d
// All LE events arrive under this one code. The real kind is in the first parameter byte, see
// hci_ev_le_meta.
#define HCI_EV_LE_META 0x3e
#define HCI_EV_PHY_LINK_COMPLETE 0x40
#define HCI_EV_CHANNEL_SELECTED 0x41
#define HCI_EV_DISCONN_PHY_LINK_COMPLETE 0x42
#define HCI_EV_LOGICAL_LINK_COMPLETE 0x45
#define HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE 0x46
#define HCI_EV_NUM_COMP_BLOCKS 0x48
// Marks an event that the stack makes up itself, not one received from a controller. Its body is
// hci_ev_stack_internal, and HCI_EV_SI_DEVICE is a value for the type in there.
#define HCI_EV_STACK_INTERNAL 0xfd
#define HCI_EV_SI_DEVICE 0x01

// LE subevent codes, to be compared with hci_ev_le_meta::subevent only. They overlap the plain
// event codes: 0x01 is also HCI_EV_INQUIRY_COMPLETE.
#define HCI_EV_LE_CONN_COMPLETE 0x01
#define HCI_EV_LE_ADVERTISING_REPORT 0x02
#define HCI_EV_LE_LTK_REQ 0x05

// Scan enable bits.
#define SCAN_DISABLED 0x00
// Inquiry scan lets others discover the device and page scan lets them connect. The bits are
// independent, so a device that is both uses 0x03.
#define SCAN_INQUIRY 0x01
#define SCAN_PAGE 0x02

// Size of the fixed name field on the wire. A shorter name ends with a zero byte, but one of the
// full 248 bytes has no terminator, so a copy used as a C string needs one byte more.
#define HCI_MAX_NAME_LENGTH 248
#define HCI_MAX_SHORT_NAME_LENGTH 10
#define HCI_MAX_EIR_LENGTH 240

// Extended inquiry response field types.
#define EIR_FLAGS 0x01
// Each field is a length byte, a type byte and the data, where the length counts the type but not
// itself. Two 16-bit UUIDs thus have length 1 + 4 = 5 and take 6 bytes. The SOME types announce a
// partial list and the ALL types a complete one.
#define EIR_UUID16_SOME 0x02
#define EIR_UUID16_ALL 0x03
#define EIR_UUID32_SOME 0x04
#define EIR_UUID32_ALL 0x05
#define EIR_UUID128_SOME 0x06
#define EIR_UUID128_ALL 0x07
#define EIR_NAME_SHORT 0x08
#define EIR_NAME_COMPLETE 0x09
#define EIR_TX_POWER 0x0a
#define EIR_DEVICE_ID 0x10
// Limit of the whole advertising payload, including the length and type byte of each field in it.
#define HCI_MAX_AD_LENGTH 31

// These sizes repeat those of the packed structs below. The assertion after the structs checks
// against plain numbers, so a change to a header has to be made in all three places.
#define HCI_COMMAND_HDR_SIZE 3
#define HCI_EVENT_HDR_SIZE 2
#define HCI_ACL_HDR_SIZE 4
#define HCI_SCO_HDR_SIZE 3

extern "C" {
// The records from here to the monitor frames are packed because they overlay bytes on the wire;
// unpacked, this one would grow from 3 to 4 bytes. Multi-byte fields are little-endian and need
// converting at every access: opcode 0x0405 is sent as 05 04.
struct hci_command_hdr {
    __le16 opcode;
    // Counts the parameter bytes after the header, so one command carries at most 255 of them.
    u8 plen;
} __attribute__((packed));
struct hci_event_hdr {
    u8 evt;
    u8 plen;
} __attribute__((packed));
struct hci_acl_hdr {
    // Holds the 12-bit handle and the 4 flag bits together. Convert to host order first, then
    // split it with hci_handle() and hci_flags().
    __le16 handle;
    __le16 dlen;
} __attribute__((packed));
struct hci_sco_hdr {
    __le16 handle;
    // One byte, unlike the 16-bit length of ACL data, which is why HCI_MAX_SCO_SIZE is 255.
    u8 dlen;
} __attribute__((packed));
static_assert(sizeof(hci_command_hdr) == 3 && sizeof(hci_event_hdr) == 2 && sizeof(hci_acl_hdr) == 4 &&
              sizeof(hci_sco_hdr) == 3);

// The three accessors just view the bytes at skb->data as a header. The caller must know that the
// whole header is present and must call them before the header is pulled off, or data already
// points at the payload. The result points into the buffer and lives no longer than it, and fields
// stay little-endian.
static inline hci_event_hdr* hci_event_hdr_of(const sk_buff* skb) { return (hci_event_hdr*)skb->data; }
static inline hci_acl_hdr* hci_acl_hdr_of(const sk_buff* skb) { return (hci_acl_hdr*)skb->data; }
static inline hci_sco_hdr* hci_sco_hdr_of(const sk_buff* skb) { return (hci_sco_hdr*)skb->data; }

// Command parameters.
struct hci_cp_inquiry {
    // The access code is sent lowest byte first: the general inquiry code 0x9e8b33 becomes 33 8b
    // 9e.
    u8 lap[3];
    // In units of 1.28 seconds, so 8 means 10.24 seconds.
    u8 length;
    // Zero sets no limit on the number of responses.
    u8 num_rsp;
} __attribute__((packed));
struct hci_cp_create_conn {
    bdaddr_t bdaddr;
    __le16 pkt_type;
    // This mode and the clock offset are what an inquiry response reported for the device. Passing
    // them on lets the controller find the peer faster.
    u8 pscan_rep_mode;
    u8 pscan_mode;
    // Bit 15 has to be set for the controller to use the offset; the lower 15 bits are the value.
    __le16 clock_offset;
    u8 role_switch;
} __attribute__((packed));
struct hci_cp_disconnect {
    __le16 handle;
    u8 reason;
} __attribute__((packed));
struct hci_cp_add_sco {
    __le16 handle;
    __le16 pkt_type;
} __attribute__((packed));
struct hci_cp_create_conn_cancel {
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_cp_accept_conn_req {
    bdaddr_t bdaddr;
    // 0 asks to become master of the new link and 1 to stay slave.
    u8 role;
} __attribute__((packed));
struct hci_cp_reject_conn_req {
    bdaddr_t bdaddr;
    u8 reason;
} __attribute__((packed));
struct hci_cp_link_key_reply {
    bdaddr_t bdaddr;
    u8 link_key[16];
} __attribute__((packed));
struct hci_cp_pin_code_reply {
    bdaddr_t bdaddr;
    // Tells how many bytes of pin_code count, from 1 to 16. The field itself is always sent in
    // full, so the parameters are 6 + 1 + 16 = 23 bytes for any PIN.
    u8 pin_len;
    u8 pin_code[16];
} __attribute__((packed));
struct hci_cp_auth_requested {
    __le16 handle;
} __attribute__((packed));
struct hci_cp_set_conn_encrypt {
    __le16 handle;
    u8 encrypt;
} __attribute__((packed));
struct hci_cp_remote_name_req {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_mode;
    __le16 clock_offset;
} __attribute__((packed));
struct hci_cp_read_remote_features {
    __le16 handle;
} __attribute__((packed));
struct hci_cp_read_remote_ext_features {
    __le16 handle;
    u8 page;
} __attribute__((packed));
// The handle is that of the existing ACL link to the peer. Bandwidths are in bytes per second, so
// 64 kbit/s voice is 8000. Packing puts tx_bandwidth at offset 2, where normal alignment would
// move it to 4.
struct hci_cp_setup_sync_conn {
    __le16 handle;
    __le32 tx_bandwidth;
    __le32 rx_bandwidth;
    __le16 max_latency;
    __le16 voice_setting;
    u8 retrans_effort;
    __le16 pkt_type;
} __attribute__((packed));
// Names the peer by address, since a requested link has no handle yet. After that it mirrors
// hci_cp_setup_sync_conn, with content_format in the place of voice_setting.
struct hci_cp_accept_sync_conn_req {
    bdaddr_t bdaddr;
    __le32 tx_bandwidth;
    __le32 rx_bandwidth;
    __le16 max_latency;
    __le16 content_format;
    u8 retrans_effort;
    __le16 pkt_type;
} __attribute__((packed));
struct hci_cp_reject_sync_conn_req {
    bdaddr_t bdaddr;
    u8 reason;
} __attribute__((packed));
struct hci_cp_io_capability_reply {
    bdaddr_t bdaddr;
    // Takes an HCI_IO_ value, and authentication an HCI_AT_ value. Together with the answers of
    // the peer they decide which pairing method is used.
    u8 capability;
    u8 oob_data;
    u8 authentication;
} __attribute__((packed));
// Carries no yes or no: the answer lies in the opcode, 0x042c to confirm and 0x042d to refuse.
struct hci_cp_user_confirm_reply {
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_cp_user_passkey_reply {
    bdaddr_t bdaddr;
    // A number from 0 to 999999, not text. Shown to a user it needs leading zeros up to six
    // digits, so 42 is 000042.
    __le32 passkey;
} __attribute__((packed));
struct hci_cp_io_capability_neg_reply {
    bdaddr_t bdaddr;
    u8 reason;
} __attribute__((packed));
struct hci_cp_write_local_name {
    u8 name[HCI_MAX_NAME_LENGTH];
} __attribute__((packed));
// The data field has a fixed size, and unused bytes after the last field are to be zero. With fec
// the parameters come to 241 bytes.
struct hci_cp_write_eir {
    u8 fec;
    u8 data[HCI_MAX_EIR_LENGTH];
} __attribute__((packed));
struct hci_cp_delete_stored_link_key {
    bdaddr_t bdaddr;
    // 0 removes the key of bdaddr alone; 1 removes all stored keys and the address is ignored.
    u8 delete_all;
} __attribute__((packed));
struct hci_cp_write_def_link_policy {
    __le16 policy;
} __attribute__((packed));
struct hci_cp_read_local_ext_features {
    u8 page;
} __attribute__((packed));
// Both values are in units of 0.625 ms, so an interval of 0x0800 is 1.28 seconds. The window may
// not exceed the interval.
struct hci_cp_write_page_scan_activity {
    __le16 interval;
    __le16 window;
} __attribute__((packed));
struct hci_cp_write_le_host_supported {
    u8 le;
    u8 simul;
} __attribute__((packed));
// Type 0 only listens and type 1 also asks advertisers for their scan response. Interval and
// window are in units of 0.625 ms, so 0x0010 is 10 ms, and the window may not exceed the interval.
struct hci_cp_le_set_scan_param {
    u8 type;
    __le16 interval;
    __le16 window;
    u8 own_address_type;
    u8 filter_policy;
} __attribute__((packed));
struct hci_cp_le_set_scan_enable {
    u8 enable;
    u8 filter_dup;
} __attribute__((packed));
struct hci_cp_le_create_conn {
    __le16 scan_interval;
    __le16 scan_window;
    u8 filter_policy;
    u8 peer_addr_type;
    bdaddr_t peer_addr;
    u8 own_address_type;
    // Connection intervals are in units of 1.25 ms, so 0x0028 is 50 ms.
    __le16 conn_interval_min;
    __le16 conn_interval_max;
    __le16 conn_latency;
    // In units of 10 ms, unlike the intervals: 0x002a is 420 ms. It must be longer than twice (1 +
    // latency) times the largest interval. With latency 0 and 50 ms that means more than 100 ms.
    __le16 supervision_timeout;
    __le16 min_ce_len;
    __le16 max_ce_len;
} __attribute__((packed));
struct hci_cp_le_conn_update {
    __le16 handle;
    __le16 conn_interval_min;
    __le16 conn_interval_max;
    __le16 conn_latency;
    __le16 supervision_timeout;
    __le16 min_ce_len;
    __le16 max_ce_len;
} __attribute__((packed));
// Starts encryption from the master side. The peer's host is shown rand and ediv in
// hci_ev_le_ltk_req and uses them to find the matching key, so they must be the pair that was
// stored along with ltk.
struct hci_cp_le_start_enc {
    __le16 handle;
    __le64 rand;
    __le16 ediv;
    u8 ltk[16];
} __attribute__((packed));
struct hci_cp_le_ltk_reply {
    __le16 handle;
    u8 ltk[16];
} __attribute__((packed));
struct hci_cp_le_ltk_neg_reply {
    __le16 handle;
} __attribute__((packed));
struct hci_cp_le_set_adv_data {
    // Number of bytes of data that count. The command still sends all 31, so its parameters are 32
    // bytes.
    u8 length;
    u8 data[HCI_MAX_AD_LENGTH];
} __attribute__((packed));

struct hci_cp_sniff_mode {
    __le16 handle;
    // The maximum comes before the minimum here, the reverse of the LE connection commands. Both
    // are in slots of 0.625 ms.
    __le16 max_interval;
    __le16 min_interval;
    __le16 attempt;
    __le16 timeout;
} __attribute__((packed));
struct hci_cp_sniff_subrate {
    __le16 handle;
    __le16 max_latency;
    __le16 min_remote_timeout;
    __le16 min_local_timeout;
} __attribute__((packed));
static_assert(sizeof(hci_cp_sniff_subrate) == 8);
struct hci_cp_exit_sniff_mode {
    __le16 handle;
} __attribute__((packed));
struct hci_cp_disconn_phy_link {
    u8 phy_handle;
    u8 reason;
} __attribute__((packed));
// AMP physical and logical links and the ASSOC exchange with the
// controller.
#define HCI_AMP_LINK_KEY_SIZE 32
struct hci_cp_create_phy_link {
    u8 phy_handle;
    // Tells how much of the fixed 32-byte key field is used; the command is 35 bytes in any case.
    u8 key_len;
    u8 key_type;
    u8 key[HCI_AMP_LINK_KEY_SIZE];
} __attribute__((packed));
static_assert(sizeof(hci_cp_create_phy_link) == 35);
struct hci_cp_accept_phy_link {
    u8 phy_handle;
    u8 key_len;
    u8 key_type;
    u8 key[HCI_AMP_LINK_KEY_SIZE];
} __attribute__((packed));
static_assert(sizeof(hci_cp_accept_phy_link) == 35);
// One direction of a flow: 1 + 1 + 2 + 3 * 4 = 16 bytes. The logical link command below holds two
// of them behind a one-byte handle, hence its 33 bytes.
struct hci_ext_fs {
    u8 id;
    u8 stype;
    __le16 msdu;
    __le32 sdu_itime;
    __le32 acc_lat;
    __le32 flush_to;
} __attribute__((packed));
static_assert(sizeof(hci_ext_fs) == 16);
struct hci_cp_create_accept_logical_link {
    u8 phy_handle;
    hci_ext_fs tx_flow_spec;
    hci_ext_fs rx_flow_spec;
} __attribute__((packed));
static_assert(sizeof(hci_cp_create_accept_logical_link) == 33);
struct hci_cp_disconn_logical_link {
    __le16 log_handle;
} __attribute__((packed));
// The ASSOC can be larger than one event, so it is read piece by piece. len_so_far says how many
// bytes have been received already and is 0 in the first request.
struct hci_cp_read_local_amp_assoc {
    u8 phy_handle;
    __le16 len_so_far;
    __le16 max_len;
} __attribute__((packed));
static_assert(sizeof(hci_cp_read_local_amp_assoc) == 5);
struct hci_rp_read_local_amp_assoc {
    u8 status;
    u8 phy_handle;
    __le16 rem_len;
    // Has no length of its own: it is what remains of the event parameters after the 4 bytes of
    // this struct. If rem_len is larger than that, another read has to follow.
    u8 frag[];
} __attribute__((packed));
#define HCI_MAX_AMP_ASSOC_FRAG 248
// Writes the peer's ASSOC in pieces of up to 248 bytes, where rem_len still includes the piece
// being sent. For 672 bytes, len_so_far runs 0, 248, 496 and rem_len runs 672, 424, 176. A full
// command is 5 + 248 = 253 bytes, within the limit of 255.
struct hci_cp_write_remote_amp_assoc {
    u8 phy_handle;
    __le16 len_so_far;
    __le16 rem_len;
    u8 frag[HCI_MAX_AMP_ASSOC_FRAG];
} __attribute__((packed));
struct hci_rp_write_remote_amp_assoc {
    u8 status;
    u8 phy_handle;
} __attribute__((packed));
struct hci_ev_phy_link_complete {
    u8 status;
    u8 phy_handle;
} __attribute__((packed));
struct hci_ev_channel_selected {
    u8 phy_handle;
} __attribute__((packed));
struct hci_ev_disconn_phy_link_complete {
    u8 status;
    u8 phy_handle;
    u8 reason;
} __attribute__((packed));
struct hci_ev_logical_link_complete {
    u8 status;
    __le16 handle;
    u8 phy_handle;
    u8 flow_spec_id;
} __attribute__((packed));
static_assert(sizeof(hci_ev_logical_link_complete) == 5);
struct hci_ev_disconn_logical_link_complete {
    u8 status;
    __le16 handle;
    u8 reason;
} __attribute__((packed));
struct hci_cp_change_conn_link_key {
    __le16 handle;
} __attribute__((packed));
struct hci_cp_switch_role {
    bdaddr_t bdaddr;
    u8 role;
} __attribute__((packed));
struct hci_cp_change_conn_ptype {
    __le16 handle;
    __le16 pkt_type;
} __attribute__((packed));
struct hci_cp_write_class_of_dev {
    // Lowest byte first: class 0x5a020c is stored as 0c 02 5a.
    u8 dev_class[3];
} __attribute__((packed));

// Command return parameters.
struct hci_rp_read_local_version {
    // The return records all start with the status, where 0 is success. Check it before using the
    // other fields, which may hold nothing useful after a failure. The record follows
    // hci_ev_cmd_complete in the event.
    u8 status;
    u8 hci_ver;
    __le16 hci_rev;
    u8 lmp_ver;
    __le16 manufacturer;
    __le16 lmp_subver;
} __attribute__((packed));
struct hci_rp_read_local_commands {
    u8 status;
    // A bitmap with one bit for each command, 64 * 8 = 512 in all, telling which commands the
    // controller supports.
    u8 commands[64];
} __attribute__((packed));
struct hci_rp_read_local_features {
    u8 status;
    u8 features[8];
} __attribute__((packed));
struct hci_rp_read_local_ext_features {
    u8 status;
    u8 page;
    // Highest page that can be asked for, so a reader of all pages stops here.
    u8 max_page;
    u8 features[8];
} __attribute__((packed));
struct hci_rp_read_buffer_size {
    u8 status;
    // Counts payload only, without the 4-byte ACL header. acl_max_pkt is the number of such
    // packets the controller can hold, which is the starting credit for sending.
    __le16 acl_mtu;
    u8 sco_mtu;
    __le16 acl_max_pkt;
    __le16 sco_max_pkt;
} __attribute__((packed));
struct hci_rp_read_bd_addr {
    u8 status;
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_rp_read_local_name {
    u8 status;
    u8 name[HCI_MAX_NAME_LENGTH];
} __attribute__((packed));
struct hci_rp_read_class_of_dev {
    u8 status;
    u8 dev_class[3];
} __attribute__((packed));
struct hci_rp_read_voice_setting {
    u8 status;
    __le16 voice_setting;
} __attribute__((packed));
struct hci_rp_read_ssp_mode {
    u8 status;
    u8 mode;
} __attribute__((packed));
struct hci_rp_read_inq_rsp_tx_power {
    u8 status;
    s8 tx_power;
} __attribute__((packed));
struct hci_rp_read_flow_control_mode {
    u8 status;
    u8 mode;
} __attribute__((packed));
struct hci_rp_read_data_block_size {
    u8 status;
    __le16 max_acl_len;
    // A packet uses whole blocks, so its length is divided by this and rounded up: with 256-byte
    // blocks, 1000 bytes take 4 of the num_blocks available.
    __le16 block_len;
    __le16 num_blocks;
} __attribute__((packed));
struct hci_rp_read_local_amp_info {
    u8 status;
    u8 amp_status;
    __le32 total_bw;
    __le32 max_bw;
    __le32 min_latency;
    __le32 max_pdu;
    u8 amp_type;
    __le16 pal_cap;
    __le16 max_assoc_size;
    __le32 max_flush_to;
    __le32 be_flush_to;
} __attribute__((packed));
struct hci_rp_le_read_buffer_size {
    u8 status;
    // Zero means that the controller has no separate LE buffers, and LE data then shares the ACL
    // buffers of hci_rp_read_buffer_size.
    __le16 le_mtu;
    u8 le_max_pkt;
} __attribute__((packed));
struct hci_rp_le_read_local_features {
    u8 status;
    u8 features[8];
} __attribute__((packed));
struct hci_rp_le_read_adv_tx_power {
    u8 status;
    s8 tx_power;
} __attribute__((packed));
struct hci_rp_le_read_white_list_size {
    u8 status;
    u8 size;
} __attribute__((packed));
struct hci_rp_le_read_supported_states {
    u8 status;
    u8 le_states[8];
} __attribute__((packed));
struct hci_rp_role_discovery {
    u8 status;
    __le16 handle;
    u8 role;
} __attribute__((packed));
struct hci_rp_read_link_policy {
    u8 status;
    __le16 handle;
    __le16 policy;
} __attribute__((packed));
struct hci_rp_read_def_link_policy {
    u8 status;
    __le16 policy;
} __attribute__((packed));
struct hci_rp_user_confirm_reply {
    u8 status;
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_rp_pin_code_reply {
    u8 status;
    bdaddr_t bdaddr;
} __attribute__((packed));
// Values to hand to the peer over another channel. The peer's host gives them to its own
// controller in hci_cp_remote_oob_data_reply.
struct hci_rp_read_local_oob_data {
    u8 status;
    u8 hash[16];
    u8 randomizer[16];
} __attribute__((packed));

// Events.
struct hci_ev_status {
    u8 status;
} __attribute__((packed));
struct inquiry_info {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 pscan_mode;
    u8 dev_class[3];
    __le16 clock_offset;
} __attribute__((packed));
// Drops pscan_mode and adds rssi, so it is 14 bytes just like inquiry_info. Only the event code
// tells the two apart, and dev_class sits one byte earlier here.
struct inquiry_info_with_rssi {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 dev_class[3];
    __le16 clock_offset;
    s8 rssi;
} __attribute__((packed));
// A second layout found under the same event code as the previous record. It is 15 bytes, so the
// parameter length decides: after the count byte, two responses take 28 bytes in the short form
// and 30 in this one.
struct inquiry_info_with_rssi_and_pscan_mode {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 pscan_mode;
    u8 dev_class[3];
    __le16 clock_offset;
    s8 rssi;
} __attribute__((packed));
struct extended_inquiry_info {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 dev_class[3];
    __le16 clock_offset;
    s8 rssi;
    // Filled with length, type and data fields, see EIR_FLAGS. The record of 254 bytes and the
    // count byte before it make 255, the most an event can carry, so there is one response per
    // event.
    u8 data[240];
} __attribute__((packed));
static_assert(sizeof(inquiry_info) == 14 && sizeof(inquiry_info_with_rssi) == 14 &&
              sizeof(extended_inquiry_info) == 254);
struct hci_ev_conn_complete {
    u8 status;
    // Means something only if status is 0. A failed attempt has to be matched to its request by
    // bdaddr.
    __le16 handle;
    bdaddr_t bdaddr;
    u8 link_type;
    u8 encr_mode;
} __attribute__((packed));
// The link has no handle at this point, so the accept or reject command names it by the same
// bdaddr.
struct hci_ev_conn_request {
    bdaddr_t bdaddr;
    u8 dev_class[3];
    u8 link_type;
} __attribute__((packed));
struct hci_ev_disconn_complete {
    u8 status;
    __le16 handle;
    // Why the link ended, while status tells whether the disconnection itself worked. Look at
    // status first.
    u8 reason;
} __attribute__((packed));
struct hci_ev_auth_complete {
    u8 status;
    __le16 handle;
} __attribute__((packed));
struct hci_ev_remote_name {
    u8 status;
    bdaddr_t bdaddr;
    u8 name[HCI_MAX_NAME_LENGTH];
} __attribute__((packed));
struct hci_ev_encrypt_change {
    u8 status;
    __le16 handle;
    u8 encrypt;
} __attribute__((packed));
struct hci_ev_change_link_key_complete {
    u8 status;
    __le16 handle;
} __attribute__((packed));
struct hci_ev_remote_features {
    u8 status;
    __le16 handle;
    u8 features[8];
} __attribute__((packed));
struct hci_ev_remote_version {
    u8 status;
    __le16 handle;
    u8 lmp_ver;
    __le16 manufacturer;
    __le16 lmp_subver;
} __attribute__((packed));
struct hci_ev_cmd_complete {
    // How many commands the controller will take now; 0 means wait. An event with HCI_OP_NOP as
    // opcode answers no command and just updates this number. The return parameters start after
    // these 3 bytes, with a layout that depends on the opcode.
    u8 ncmd;
    __le16 opcode;
} __attribute__((packed));
// Here status comes before ncmd, so the credit sits at offset 1 and not 0. A status of 0 says only
// that the command was started; its outcome arrives later in another event.
struct hci_ev_cmd_status {
    u8 status;
    u8 ncmd;
    __le16 opcode;
} __attribute__((packed));
struct hci_ev_role_change {
    u8 status;
    bdaddr_t bdaddr;
    u8 role;
} __attribute__((packed));
struct hci_ev_num_comp_pkts {
    // Number of hci_comp_pkts_info records that follow, 4 bytes each. Compare 1 + 4 * num_hndl
    // with the event length before walking them; at most 63 fit into 255 bytes.
    u8 num_hndl;
} __attribute__((packed));
struct hci_comp_pkts_info {
    __le16 handle;
    // Packets finished since the last report for this handle, not a running total. They are added
    // back to the credit for sending.
    __le16 count;
} __attribute__((packed));
struct hci_comp_blocks_info {
    __le16 handle;
    __le16 pkts;
    __le16 blocks;
} __attribute__((packed));
struct hci_ev_mode_change {
    u8 status;
    __le16 handle;
    u8 mode;
    __le16 interval;
} __attribute__((packed));
struct hci_ev_pin_code_req {
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_ev_link_key_req {
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_ev_link_key_notify {
    bdaddr_t bdaddr;
    u8 link_key[16];
    // One of the HCI_LK_ values below 0x80. It tells whether the key came from an authenticated
    // pairing, which matters when the key is used again.
    u8 key_type;
} __attribute__((packed));
struct hci_ev_clock_offset {
    u8 status;
    __le16 handle;
    __le16 clock_offset;
} __attribute__((packed));
struct hci_ev_pkt_type_change {
    u8 status;
    __le16 handle;
    __le16 pkt_type;
} __attribute__((packed));
struct hci_ev_pscan_rep_mode {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
} __attribute__((packed));
struct hci_ev_remote_ext_features {
    u8 status;
    __le16 handle;
    u8 page;
    u8 max_page;
    u8 features[8];
} __attribute__((packed));
struct hci_ev_sync_conn_complete {
    u8 status;
    __le16 handle;
    bdaddr_t bdaddr;
    u8 link_type;
    u8 tx_interval;
    u8 retrans_window;
    __le16 rx_pkt_len;
    __le16 tx_pkt_len;
    u8 air_mode;
} __attribute__((packed));
struct hci_ev_io_capa_request {
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_ev_io_capa_reply {
    bdaddr_t bdaddr;
    u8 capability;
    u8 oob_data;
    u8 authentication;
} __attribute__((packed));
struct hci_ev_user_confirm_req {
    bdaddr_t bdaddr;
    // The number both devices show for the user to compare, with the same range and leading zeros
    // as in a passkey reply.
    __le32 passkey;
} __attribute__((packed));
struct hci_ev_user_passkey_req {
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_ev_remote_oob_data_request {
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_ev_simple_pair_complete {
    u8 status;
    bdaddr_t bdaddr;
} __attribute__((packed));
struct hci_ev_user_passkey_notify {
    bdaddr_t bdaddr;
    __le32 passkey;
} __attribute__((packed));
struct hci_ev_keypress_notify {
    bdaddr_t bdaddr;
    u8 type;
} __attribute__((packed));
struct hci_ev_key_refresh_complete {
    u8 status;
    __le16 handle;
} __attribute__((packed));
struct hci_cp_remote_oob_data_reply {
    bdaddr_t bdaddr;
    u8 hash[16];
    u8 randomizer[16];
} __attribute__((packed));
static_assert(sizeof(hci_cp_remote_oob_data_reply) == 38);
struct hci_ev_remote_host_features {
    bdaddr_t bdaddr;
    u8 features[8];
} __attribute__((packed));
struct hci_ev_le_meta {
    // Selects the record that follows at the next byte, such as hci_ev_le_conn_complete for 0x01.
    u8 subevent;
} __attribute__((packed));
struct hci_ev_le_conn_complete {
    u8 status;
    __le16 handle;
    u8 role;
    u8 bdaddr_type;
    bdaddr_t bdaddr;
    __le16 interval;
    __le16 latency;
    __le16 supervision_timeout;
    u8 clk_accurancy;
} __attribute__((packed));
// The controller waits for an answer: hci_cp_le_ltk_reply if a key matches random and ediv, or
// else hci_cp_le_ltk_neg_reply.
struct hci_ev_le_ltk_req {
    __le16 handle;
    __le64 random;
    __le16 ediv;
} __attribute__((packed));
struct hci_ev_le_advertising_info {
    u8 evt_type;
    u8 bdaddr_type;
    bdaddr_t bdaddr;
    u8 length;
    // Takes no room in the struct, whose size is 9. After length bytes of data comes one more byte
    // with the signal strength, so the next report starts at 9 + length + 1; for length 20 that is
    // 30 bytes on. Check length against what is left of the event before moving on.
    u8 data[0];
} __attribute__((packed));
struct hci_ev_si_device {
    // The device events at the top, from HCI_DEV_REG on, are the values meant for this field.
    __le16 event;
    __le16 dev_id;
} __attribute__((packed));
struct hci_ev_stack_internal {
    __le16 type;
    u8 data[0];
} __attribute__((packed));

// HCI socket addresses, filters and requests.
#define HCI_DEV_NONE 0xffff
#define HCI_CHANNEL_RAW 0
#define HCI_CHANNEL_MONITOR 2
#define HCI_CHANNEL_CONTROL 3

// Passed by user programs in host byte order. The three u16 fields leave no gaps, so no packing is
// needed to hold the size at 6.
struct sockaddr_hci {
    u16 hci_family;
    u16 hci_dev;
    u16 hci_channel;
};
static_assert(sizeof(sockaddr_hci) == 6);

#define HCI_DATA_DIR 1
#define HCI_FILTER 2
#define HCI_TIME_STAMP 3
// Single bits that can be combined in one mask, whereas the three numbers above are option names:
// HCI_TIME_STAMP is 3 but its bit is 0x0002.
#define HCI_CMSG_DIR 0x0001
#define HCI_CMSG_TSTAMP 0x0002

// Uses unsigned long and so changes size with the platform: with 8-byte longs it is 32 bytes
// against the 16 of hci_ufilter. The two have to be converted field by field, not copied as a
// block.
struct hci_filter {
    unsigned long type_mask;
    unsigned long event_mask[2];
    __le16 opcode;
};
// The form exchanged with user programs, with fixed-width masks so that 32-bit and 64-bit programs
// agree. The fields take 14 bytes and 2 bytes of padding follow, so clear the whole record before
// filling it for user space.
struct hci_ufilter {
    u32 type_mask;
    u32 event_mask[2];
    __le16 opcode;
};
static_assert(sizeof(hci_ufilter) == 16);

// Each limit is a power of two less one and works as a mask that keeps a bit number inside its
// bitmap. Numbers past the limit wrap around: event 0xfd & 63 = 61, the same bit as event 0x3d.
#define HCI_FLT_TYPE_BITS 31
#define HCI_FLT_EVENT_BITS 63
#define HCI_FLT_OGF_BITS 63
#define HCI_FLT_OCF_BITS 127

// Monitor frames.
struct hci_mon_hdr {
    // One of the HCI_MON_ numbers below, not a command opcode. index names the controller, and len
    // counts the bytes after this 6-byte header.
    __le16 opcode;
    __le16 index;
    __le16 len;
} __attribute__((packed));
static_assert(sizeof(hci_mon_hdr) == 6);
#define HCI_MON_HDR_SIZE 6
#define HCI_MON_NEW_INDEX 0
#define HCI_MON_DEL_INDEX 1
#define HCI_MON_COMMAND_PKT 2
#define HCI_MON_EVENT_PKT 3
#define HCI_MON_ACL_TX_PKT 4
#define HCI_MON_ACL_RX_PKT 5
#define HCI_MON_SCO_TX_PKT 6
#define HCI_MON_SCO_RX_PKT 7
struct hci_mon_new_index {
    u8 type;
    u8 bus;
    bdaddr_t bdaddr;
    char name[8];
} __attribute__((packed));
static_assert(sizeof(hci_mon_new_index) == 16);
#define HCI_MON_NEW_INDEX_SIZE 16

// Requests of HCI sockets ('H').
#define HCIDEVUP 0x800448c9u
// The low 16 bits hold 0x48, the letter H, and the request number: 0xc9 is 201. The size part is 4
// in all of these, so it does not tell how large a record a request works on. User programs have
// the values built in, so they must not change.
#define HCIDEVDOWN 0x800448cau
#define HCIDEVRESET 0x800448cbu
#define HCIDEVRESTAT 0x800448ccu
#define HCIGETDEVLIST 0x400448d2u
#define HCIGETDEVINFO 0x400448d3u
#define HCIGETCONNLIST 0x400448d4u
#define HCIGETCONNINFO 0x400448d5u
#define HCIGETAUTHINFO 0x400448d7u
#define HCISETRAW 0x800448dcu
#define HCISETSCAN 0x800448ddu
#define HCISETAUTH 0x800448deu
#define HCISETENCRYPT 0x800448dfu
#define HCISETPTYPE 0x800448e0u
#define HCISETLINKPOL 0x800448e1u
#define HCISETLINKMODE 0x800448e2u
#define HCISETACLMTU 0x800448e3u
#define HCISETSCOMTU 0x800448e4u
#define HCIBLOCKADDR 0x800448e6u
#define HCIUNBLOCKADDR 0x800448e7u
#define HCIINQUIRY 0x400448f0u

// Ten 32-bit counters, 40 bytes in all. They wrap around to 0, the byte counters after 4 GiB, so a
// rate should be taken from unsigned differences.
struct hci_dev_stats {
    u32 err_rx;
    u32 err_tx;
    u32 cmd_tx;
    u32 evt_rx;
    u32 acl_tx;
    u32 acl_rx;
    u32 sco_tx;
    u32 sco_rx;
    u32 byte_rx;
    u32 byte_tx;
};

// Laid out by normal alignment, which the assertion below pins down for user programs. The first
// three fields fill 16 bytes exactly. After features, which ends at 29, 3 padding bytes bring
// pkt_type to 32; stat starts at 52 and ends at 92.
struct hci_dev_info {
    u16 dev_id;
    char name[8];
    bdaddr_t bdaddr;
    u32 flags;
    u8 type;
    u8 features[8];
    u32 pkt_type;
    u32 link_policy;
    u32 link_mode;
    u16 acl_mtu;
    u16 acl_pkts;
    u16 sco_mtu;
    u16 sco_pkts;
    hci_dev_stats stat;
};
static_assert(sizeof(hci_dev_info) == 92 && __builtin_offsetof(hci_dev_info, flags) == 16);

// The field order leaves no gaps: state lands at offset 10 and link_mode at 12. Reordering would
// add padding and shift the array elements in the list requests below.
struct hci_conn_info {
    u16 handle;
    bdaddr_t bdaddr;
    u8 type;
    u8 out;
    u16 state;
    u32 link_mode;
};
static_assert(sizeof(hci_conn_info) == 16);

struct hci_dev_req {
    u16 dev_id;
    // Starts at offset 4 after 2 padding bytes, which makes the record 8 bytes. What it holds
    // depends on the request.
    u32 dev_opt;
};
struct hci_dev_list_req {
    u16 dev_num;
    // The elements need 4-byte alignment, so they start at offset 4 although dev_num ends at 2. A
    // buffer for 16 devices takes 4 + 16 * 8 = 132 bytes.
    hci_dev_req dev_req[0];
};
struct hci_conn_list_req {
    u16 dev_id;
    u16 conn_num;
    // Starts right after the two counts, at offset 4; room for 10 connections is 4 + 10 * 16 = 164
    // bytes.
    hci_conn_info conn_info[0];
};
struct hci_conn_info_req {
    bdaddr_t bdaddr;
    u8 type;
    // Starts at offset 8, one padding byte after type.
    hci_conn_info conn_info[0];
};
struct hci_auth_info_req {
    bdaddr_t bdaddr;
    u8 type;
};
// The fields take 9 bytes and one padding byte rounds the record up to 10. lap, length and num_rsp
// have the same meaning as in hci_cp_inquiry.
struct hci_inquiry_req {
    u16 dev_id;
    u16 flags;
    u8 lap[3];
    u8 length;
    u8 num_rsp;
};
static_assert(sizeof(hci_inquiry_req) == 10);
// A bit for hci_inquiry_req::flags.
#define IREQ_CACHE_FLUSH 0x0001
}
