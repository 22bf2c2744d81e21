// USB mass storage: the devices that need quirks, overrides or an
// initialiser, and the interface classes the driver binds.  Row i of the
// id table belongs to row i of the unusual-device list.
#include "usb.h"
#include "initializers.h"

#include <drelm/mod_devicetable.h>

// Device rows (vendor, product, bcdDevice range, names, command set,
// transport, initialiser, quirk flags), in vendor and product order; no two
// rows overlap.
#define US_DEVICE_ROWS(DEV) \
    DEV(0x03eb, 0x2002, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x03ee, 0x6906, 0x0003, 0x0003, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x03f0, 0x0107, 0x0200, 0x0200, nullptr, nullptr, USB_SC_8070, USB_PR_CB, nullptr, 0) \
    DEV(0x03f0, 0x070c, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SANE_SENSE) \
    DEV(0x03f0, 0x4002, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x0409, 0x0040, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x040d, 0x6205, 0x0003, 0x0003, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0411, 0x001c, 0x0113, 0x0113, "Buffalo", "DUB-P40G HDD", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0419, 0x0100, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0419, 0xaace, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0419, 0xaaf5, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE|US_FL_NOT_LOCKABLE) \
    DEV(0x0419, 0xaaf6, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0420, 0x0001, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0421, 0x0019, 0x0592, 0x0610, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x0421, 0x042e, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0421, 0x0433, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0421, 0x0434, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0421, 0x0444, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0421, 0x0446, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0421, 0x044e, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0421, 0x047c, 0x0370, 0x0610, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x0421, 0x0492, 0x0452, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x0421, 0x0495, 0x0370, 0x0370, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x0436, 0x0005, 0x0100, 0x0100, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x0451, 0x5416, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_BULK, nullptr, US_FL_NEED_OVERRIDE) \
    DEV(0x0457, 0x0150, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE) \
    DEV(0x0457, 0x0151, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE) \
    DEV(0x045e, 0xffff, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x046b, 0xff40, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NO_WP_DETECT) \
    DEV(0x0482, 0x0100, 0x0100, 0x0100, "Kyocera", "Finecam S3x", USB_SC_8070, USB_PR_CB, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0482, 0x0101, 0x0100, 0x0100, "Kyocera", "Finecam S4", USB_SC_8070, USB_PR_CB, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0482, 0x0103, 0x0100, 0x0100, "Kyocera", "Finecam S5", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0482, 0x0107, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_NOT_LOCKABLE) \
    DEV(0x04a4, 0x0004, 0x0001, 0x0001, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x04a5, 0x3010, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x04b0, 0x0301, 0x0010, 0x0010, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE) \
    DEV(0x04b3, 0x4001, 0x0110, 0x0110, nullptr, nullptr, USB_SC_DEVICE, USB_PR_CB, nullptr, US_FL_MAX_SECTORS_MIN) \
    DEV(0x04b8, 0x0601, 0x0100, 0x0100, "Epson", "875DC Storage", USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x04b8, 0x0602, 0x0110, 0x0110, nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x04cb, 0x0100, 0x0000, 0x2210, "Fujifilm", "FinePix 1400Zoom", USB_SC_UFI, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN|US_FL_FIX_INQUIRY) \
    DEV(0x04ce, 0x0002, 0x026c, 0x026c, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x04da, 0x0901, 0x0100, 0x0200, nullptr, nullptr, USB_SC_UFI, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x04da, 0x0d05, 0x0000, 0x0000, nullptr, nullptr, USB_SC_8070, USB_PR_CB, nullptr, 0) \
    DEV(0x04da, 0x2372, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_NOT_LOCKABLE) \
    DEV(0x04da, 0x2373, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_NOT_LOCKABLE) \
    DEV(0x04e6, 0x0001, 0x0200, 0x0200, nullptr, nullptr, USB_SC_8020, USB_PR_CB, nullptr, 0) \
    DEV(0x04e6, 0x0002, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
    DEV(0x04e6, 0x0005, 0x0100, 0x0208, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x04e6, 0x0006, 0x0100, 0x0100, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x04e6, 0x0006, 0x0205, 0x0205, nullptr, nullptr, USB_SC_SCSI, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x04e6, 0x0007, 0x0100, 0x0200, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x04e6, 0x0009, 0x0200, 0x0200, nullptr, nullptr, USB_SC_8020, USB_PR_CB, nullptr, 0) \
    DEV(0x04e6, 0x000a, 0x0200, 0x0200, nullptr, nullptr, USB_SC_8020, USB_PR_CB, nullptr, 0) \
    DEV(0x04e6, 0x000b, 0x0100, 0x0100, nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
    DEV(0x04e6, 0x000c, 0x0100, 0x0100, nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
    DEV(0x04e6, 0x0101, 0x0200, 0x0200, nullptr, nullptr, USB_SC_8020, USB_PR_CB, nullptr, 0) \
    DEV(0x04e8, 0x507c, 0x0220, 0x0220, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x04e8, 0x5122, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64|US_FL_BULK_IGNORE_TAG) \
    DEV(0x04e8, 0x5136, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x04fc, 0x80c2, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_BULK32) \
    DEV(0x050d, 0x0115, 0x0133, 0x0133, nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
    DEV(0x0525, 0xa140, 0x0100, 0x0100, "Iomega", "USB Clik! 40", USB_SC_8070, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0525, 0xa4a5, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_CAPACITY_OK) \
    DEV(0x052b, 0x1801, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x052b, 0x1804, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x052b, 0x1807, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x052b, 0x1905, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x052b, 0x1911, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x054c, 0x0010, 0x0106, 0x0450, nullptr, nullptr, USB_SC_SCSI, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN|US_FL_NOT_LOCKABLE|US_FL_NO_WP_DETECT) \
    DEV(0x054c, 0x0010, 0x0500, 0x0610, nullptr, nullptr, USB_SC_8070, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x0025, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x002c, 0x0501, 0x2000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x002d, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x002e, 0x0106, 0x0310, nullptr, nullptr, USB_SC_SCSI, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x002e, 0x0500, 0x0500, nullptr, nullptr, USB_SC_UFI, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x0032, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x0058, 0x0000, 0x9999, "Sony", "PEG N760c Memorystick", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x054c, 0x0069, 0x0000, 0x9999, nullptr, nullptr, USB_SC_UFI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x054c, 0x006d, 0x0000, 0x9999, "Sony", "PEG Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x054c, 0x0099, 0x0000, 0x9999, "Sony", "PEG Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x054c, 0x016a, 0x0000, 0x9999, "Sony", "PEG Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x055d, 0x2020, 0x0000, 0x0210, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x057b, 0x0000, 0x0000, 0x0299, nullptr, nullptr, USB_SC_DEVICE, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x057b, 0x0022, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x058f, 0x6387, 0x0141, 0x0141, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x0595, 0x4343, 0x0000, 0x2210, nullptr, nullptr, USB_SC_8070, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x059b, 0x0001, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x059f, 0x0643, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_GO_SLOW) \
    DEV(0x05ab, 0x0060, 0x1104, 0x1110, nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr, US_FL_NEED_OVERRIDE) \
    DEV(0x05ac, 0x1202, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x05ac, 0x1203, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x05ac, 0x1204, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_NOT_LOCKABLE) \
    DEV(0x05ac, 0x1205, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x05ac, 0x120a, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x05c6, 0x1000, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, option_ms_init, 0) \
    DEV(0x05dc, 0xb002, 0x0000, 0x0113, "Lexar", "USB CF Reader", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x05e3, 0x0701, 0x0000, 0xffff, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE|US_FL_GO_SLOW|US_FL_MAX_SECTORS_64) \
    DEV(0x05e3, 0x0702, 0x0000, 0xffff, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE|US_FL_GO_SLOW|US_FL_MAX_SECTORS_64) \
    DEV(0x05e3, 0x0723, 0x9451, 0x9451, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SANE_SENSE) \
    DEV(0x0636, 0x0003, 0x0000, 0x9999, "Vivitar", "Vivicam 35Xx", USB_SC_SCSI, USB_PR_BULK, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0644, 0x0000, 0x0100, 0x0100, nullptr, nullptr, USB_SC_UFI, USB_PR_CB, nullptr, 0) \
    DEV(0x066f, 0x8000, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x067b, 0x1063, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_BAD_SENSE) \
    DEV(0x067b, 0x2317, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE) \
    DEV(0x067b, 0x2507, 0x0001, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_GO_SLOW) \
    DEV(0x067b, 0x3507, 0x0001, 0x0101, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_GO_SLOW) \
    DEV(0x0686, 0x4011, 0x0001, 0x0001, nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr, 0) \
    DEV(0x0686, 0x4017, 0x0001, 0x0001, nullptr, nullptr, USB_SC_SCSI, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0693, 0x0005, 0x0100, 0x0100, nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr, 0) \
    DEV(0x069b, 0x3004, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x071b, 0x3203, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NO_WP_DETECT|US_FL_MAX_SECTORS_64|US_FL_NO_READ_CAPACITY_16) \
    DEV(0x071b, 0x3203, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x071b, 0x32bb, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NO_WP_DETECT|US_FL_MAX_SECTORS_64) \
    DEV(0x0727, 0x0306, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0781, 0x0001, 0x0200, 0x0200, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x0781, 0x0002, 0x0009, 0x0009, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x0781, 0x0100, 0x0100, 0x0100, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x07ab, 0xfccd, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x07af, 0x0004, 0x0100, 0x0133, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
    DEV(0x07af, 0x0005, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
    DEV(0x07af, 0x0006, 0x0100, 0x0100, nullptr, nullptr, USB_SC_SCSI, USB_PR_CB, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x07c4, 0xa400, 0x0000, 0xffff, "Datafab", "KECF-USB", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY|US_FL_FIX_CAPACITY) \
    DEV(0x07c4, 0xa4a5, 0x0000, 0xffff, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE|US_FL_MAX_SECTORS_64) \
    DEV(0x07cf, 0x1001, 0x1000, 0x9999, "Casio", "QV DigitalCamera", USB_SC_8070, USB_PR_CB, nullptr, US_FL_NEED_OVERRIDE|US_FL_FIX_INQUIRY) \
    DEV(0x07cf, 0x1167, 0x0100, 0x0100, nullptr, nullptr, USB_SC_8070, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0839, 0x000a, 0x0001, 0x0001, "Samsung", "Digimax 410", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0840, 0x0082, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x0840, 0x0084, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x0840, 0x0085, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x084d, 0x0011, 0x0110, 0x0110, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_BULK32) \
    DEV(0x0851, 0x1542, 0x0002, 0x0002, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0851, 0x1543, 0x0200, 0x0200, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE) \
    DEV(0x08bd, 0x1100, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x08ca, 0x3103, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x090a, 0x1001, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_BULK, nullptr, US_FL_NEED_OVERRIDE) \
    DEV(0x090a, 0x1050, 0x0100, 0x0100, nullptr, nullptr, USB_SC_UFI, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x090a, 0x1200, 0x0000, 0x9999, nullptr, nullptr, USB_SC_RBC, USB_PR_BULK, nullptr, 0) \
    DEV(0x090c, 0x1132, 0x0000, 0xffff, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x090c, 0x6000, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_INITIAL_READ10) \
    DEV(0x0a17, 0x0004, 0x1000, 0x1000, "Pentax", "Optio 2/3/400", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0ace, 0x2011, 0x0101, 0x0101, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_DEVICE) \
    DEV(0x0ace, 0x20ff, 0x0101, 0x0101, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_DEVICE) \
    DEV(0x0af0, 0x6971, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, option_ms_init, 0) \
    DEV(0x0af0, 0x7401, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x7501, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x7701, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x7706, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x7901, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x7a01, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x7a05, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x8300, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x8302, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0x8304, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0xc100, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0xd057, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0xd058, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0xd157, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0xd257, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0af0, 0xd357, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x0bc2, 0x2300, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_WRITE_CACHE) \
    DEV(0x0bc2, 0x3010, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SANE_SENSE) \
    DEV(0x0c45, 0x1060, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SINGLE_LUN) \
    DEV(0x0d49, 0x7310, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SANE_SENSE) \
    DEV(0x0d96, 0x410a, 0x0001, 0xffff, "Medion", "MD 7425", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0d96, 0x5200, 0x0001, 0x0200, "Jenoptik", "JD 5200 z3", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0dc4, 0x0073, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x0dd8, 0x1060, 0x0000, 0xffff, "Netac", "USB-CF-Card", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0dd8, 0xd202, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0dda, 0x0001, 0x0012, 0x0012, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0dda, 0x0301, 0x0012, 0x0012, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0e21, 0x0520, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_BULK, nullptr, US_FL_NEED_OVERRIDE) \
    DEV(0x0ea0, 0x2168, 0x0110, 0x0110, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0ea0, 0x6828, 0x0110, 0x0110, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0ed1, 0x6660, 0x0100, 0x0300, "USB", "Solid state disk", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY) \
    DEV(0x0ed1, 0x7636, 0x0103, 0x0103, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE|US_FL_GO_SLOW|US_FL_MAX_SECTORS_64) \
    DEV(0x0f19, 0x0103, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0f19, 0x0105, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x0f88, 0x042e, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x0fce, 0xd008, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NO_WP_DETECT) \
    DEV(0x0fce, 0xd0e1, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_DEVICE) \
    DEV(0x0fce, 0xe030, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0fce, 0xe031, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x0fce, 0xe092, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x1019, 0x0c55, 0x0000, 0x0110, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_ucr61s2b_init, 0) \
    DEV(0x1058, 0x0704, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_SANE_SENSE) \
    DEV(0x1058, 0x070a, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_WRITE_CACHE) \
    DEV(0x10d6, 0x2200, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x1186, 0x3e04, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, option_ms_init, US_FL_IGNORE_DEVICE) \
    DEV(0x1199, 0x0fff, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, sierra_ms_init, 0) \
    DEV(0x1210, 0x0003, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x12d1, 0x1001, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1003, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1004, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1401, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1402, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1403, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1404, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1405, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1406, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1407, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1408, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1409, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x140a, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x140b, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x140c, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x140d, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x140e, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x140f, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1410, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1411, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1412, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1413, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1414, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1415, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1416, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1417, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1418, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1419, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x141a, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x141b, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x141c, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x141d, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x141e, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x141f, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1420, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1421, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1422, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1423, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1424, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1425, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1426, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1427, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1428, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1429, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x142a, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x142b, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x142c, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x142d, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x142e, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x142f, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1430, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1431, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1432, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1433, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1434, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1435, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1436, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1437, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1438, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x1439, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x143a, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x143b, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x143c, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x143d, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x143e, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x12d1, 0x143f, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
    DEV(0x132b, 0x000b, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, 0) \
    DEV(0x1370, 0x6828, 0x0110, 0x0110, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x13fe, 0x3600, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_BULK_IGNORE_TAG) \
    DEV(0x14cd, 0x6600, 0x0201, 0x0201, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x152d, 0x2329, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE|US_FL_SANE_SENSE) \
    DEV(0x1652, 0x6600, 0x0201, 0x0201, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x177f, 0x0400, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64|US_FL_BULK_IGNORE_TAG) \
    DEV(0x1908, 0x1315, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_BAD_SENSE) \
    DEV(0x1908, 0x1320, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_BAD_SENSE) \
    DEV(0x1908, 0x3335, 0x0200, 0x0200, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NO_READ_DISC_INFO) \
    DEV(0x1b1c, 0x1ab5, 0x0200, 0x0200, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_INITIAL_READ10) \
    DEV(0x1e68, 0x001b, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE|US_FL_SANE_SENSE) \
    DEV(0x1e74, 0x4621, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64|US_FL_BULK_IGNORE_TAG) \
    DEV(0x2116, 0x0320, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY) \
    DEV(0x22b8, 0x3010, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_CAPACITY|US_FL_IGNORE_RESIDUE) \
    DEV(0x22b8, 0x6426, 0x0101, 0x0101, "Motorola", "MSnc.", USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_FIX_INQUIRY|US_FL_FIX_CAPACITY|US_FL_BULK_IGNORE_TAG) \
    DEV(0x2735, 0x100b, 0x0000, 0x9999, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_GO_SLOW) \
    DEV(0x3340, 0xffff, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x4102, 0x1020, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_IGNORE_RESIDUE) \
    DEV(0x4102, 0x1059, 0x0000, 0x0000, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_MAX_SECTORS_64) \
    DEV(0x4146, 0xba01, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE) \
    DEV(0xc251, 0x4003, 0x0100, 0x0100, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE) \
    DEV(0xed06, 0x4500, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_CAPACITY_HEURISTICS) \
    DEV(0xed10, 0x7636, 0x0001, 0x0001, nullptr, nullptr, USB_SC_DEVICE, USB_PR_DEVICE, nullptr, US_FL_NOT_LOCKABLE)

// Interface-class rows: every command set with every transport.
#define US_CLASS_ROWS(CLS) \
    CLS(USB_SC_RBC, USB_PR_CB) CLS(USB_SC_8020, USB_PR_CB) CLS(USB_SC_QIC, USB_PR_CB) \
    CLS(USB_SC_UFI, USB_PR_CB) CLS(USB_SC_8070, USB_PR_CB) CLS(USB_SC_SCSI, USB_PR_CB) \
    CLS(USB_SC_RBC, USB_PR_CBI) CLS(USB_SC_8020, USB_PR_CBI) CLS(USB_SC_QIC, USB_PR_CBI) \
    CLS(USB_SC_UFI, USB_PR_CBI) CLS(USB_SC_8070, USB_PR_CBI) CLS(USB_SC_SCSI, USB_PR_CBI) \
    CLS(USB_SC_RBC, USB_PR_BULK) CLS(USB_SC_8020, USB_PR_BULK) CLS(USB_SC_QIC, USB_PR_BULK) \
    CLS(USB_SC_UFI, USB_PR_BULK) CLS(USB_SC_8070, USB_PR_BULK) CLS(USB_SC_SCSI, USB_PR_BULK)

// Makes the matching half of a device row for usb_storage_usb_ids. It keeps the ids, the inclusive
// bcdDevice range and the flags, which travel in driver_info, and drops the names, command set,
// transport and initialiser. Those go into the other list through UD_DEV, so a row is written once
// and split in two. For example, the row for 0x03eb, 0x2002 matches revision 0x0100 alone and
// carries US_FL_IGNORE_RESIDUE in driver_info.
#define ID_DEV(vid, pid, lo, hi, vn, pn, sc, pr, init, fl) \
    {.match_flags = USB_DEVICE_ID_MATCH_DEVICE_AND_VERSION, .idVendor = (vid), .idProduct = (pid), \
     .bcdDevice_lo = (lo), .bcdDevice_hi = (hi), .driver_info = (fl)},
// Makes a matching row from the interface descriptor instead of the device ids. Class 8 is USB
// mass storage, and the subclass and protocol must match as well. driver_info is not named and is
// therefore 0, so a device found through such a row starts without quirk flags from this table.
#define ID_CLS(sc, pr) \
    {.match_flags = USB_DEVICE_ID_MATCH_INT_INFO, .bInterfaceClass = 8, .bInterfaceSubClass = (sc), \
     .bInterfaceProtocol = (pr)},
// Makes the other half of a device row, with the values that have no place in a usb_device_id. It
// takes the same ten parameters as ID_DEV so that both can be handed to US_DEVICE_ROWS. The values
// are positional, so their order must follow the members of us_unusual_dev; swapping the command
// set and the transport here would affect each device row at once.
#define UD_DEV(vid, pid, lo, hi, vn, pn, sc, pr, init, fl) {(vn), (pn), (sc), (pr), (init)},
// Class rows need an entry here too, or the two arrays would differ in length and the shared index
// would break. Names and initialiser are null, and the command set and transport repeat what the
// interface was matched on: the row for USB_SC_SCSI and USB_PR_BULK gives exactly those two
// values.
#define UD_CLS(sc, pr) {nullptr, nullptr, (sc), (pr), nullptr},

extern "C" {

// The USB core takes the first row that matches, so the device rows stand before the class rows: a
// listed device gets its own flags even when its interface would fit a class row as well. One
// product may have several rows with separate revision ranges. 0x04e6, 0x0006 is listed for 0x0100
// and for 0x0205; revision 0x0200 fits neither and can match through its interface class alone.
// The empty row at the end stops the search and must stay last.
constinit usb_device_id usb_storage_usb_ids[] = {
    US_DEVICE_ROWS(ID_DEV)
    US_CLASS_ROWS(ID_CLS)
    {}
};

// Parallel to usb_storage_usb_ids: the position of a matched id row is the index of its entry
// here. Both arrays expand the same two row lists in the same order and end with an empty entry,
// which keeps the indexes equal. A new device therefore belongs in US_DEVICE_ROWS; a row added
// directly to one array would shift the entries after it and give those devices another device's
// command set, transport and initialiser.
constinit const us_unusual_dev us_unusual_dev_list[] = {
    US_DEVICE_ROWS(UD_DEV)
    US_CLASS_ROWS(UD_CLS)
    {}
};

}

// 299 is 18 class rows, the empty row at the end and 280 device rows. Adding or removing a row
// means changing this number and the one below together, so a row lost or doubled by accident
// stops the build.
static_assert(sizeof(usb_storage_usb_ids) / sizeof(usb_storage_usb_ids[0]) == 299);
// The same number as above, because the lists are used with a common index. The check compares
// lengths and not order, so the order still depends on both arrays expanding the same macros in
// the same sequence.
static_assert(sizeof(us_unusual_dev_list) / sizeof(us_unusual_dev_list[0]) == 299);
