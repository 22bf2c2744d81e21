// USB mass storage: the transfer routines on the device's single URB and
// scatter-gather request, the Bulk-only and Control/Bulk(/Interrupt)
// transports, their resets and the invocation that adds automatic sense.
#pragma once

#include "usb.h"

struct scatterlist;

extern "C" {

// Bulk-only command and status wrappers.
struct bulk_cb_wrap {
    // Little-endian on the wire, like the other __le32 fields, so values pass through cpu_to_le32
    // or le32_to_cpu.
    __le32 Signature;
    // Chosen by the driver and returned by the device in the status wrapper, which ties a status
    // to its command.
    u32 Tag;
    __le32 DataTransferLength;
    u8 Flags;
    // Holds the target id in the upper four bits as well for devices with US_FL_SCM_MULT_TARG.
    u8 Lun;
    // Number of bytes of CDB that are in use; the rest are sent as 0.
    u8 Length;
    u8 CDB[16];
} __packed;
// The structure is sent as it lies in memory, so padding would shift the fields the device reads.
static_assert(sizeof(bulk_cb_wrap) == 31);

struct bulk_cs_wrap {
    __le32 Signature;
    u32 Tag;
    // Bytes of the requested length that the device did not process; usb_stor_Bulk_transport
    // limits it before use.
    __le32 Residue;
    u8 Status;
} __packed;
// The status is received straight into this layout and must be exactly 13 bytes long.
static_assert(sizeof(bulk_cs_wrap) == 13);

// Goes out little-endian as the bytes 55 53 42 43.
constexpr u32 US_BULK_CB_SIGN = 0x43425355;
constexpr unsigned US_BULK_CB_WRAP_LEN = 31;
constexpr u8 US_BULK_FLAG_IN = 0x80;
constexpr unsigned US_BULK_CS_WRAP_LEN = 13;
// Values above US_BULK_STAT_PHASE are rejected before the status is interpreted.
constexpr u8 US_BULK_STAT_OK = 0, US_BULK_STAT_FAIL = 1, US_BULK_STAT_PHASE = 2;
constexpr u8 US_BULK_RESET_REQUEST = 0xff;
constexpr u8 US_BULK_GET_MAX_LUN = 0xfe;
constexpr u8 US_CBI_ADSC = 0x00;

// Results of one transfer.
enum {
    // The order matters: usb_stor_CB_transport treats each value above USB_STOR_XFER_STALLED as an
    // error.
    USB_STOR_XFER_GOOD = 0,
    USB_STOR_XFER_SHORT = 1,
    // For bulk and interrupt pipes the halt has already been cleared when this is returned.
    USB_STOR_XFER_STALLED = 2,
    USB_STOR_XFER_LONG = 3,
    USB_STOR_XFER_ERROR = 4,
};

// Results of a transport.
enum {
    USB_STOR_TRANSPORT_GOOD = 0,
    // The device refused the command but the transport works, so sense is requested.
    USB_STOR_TRANSPORT_FAILED = 1,
    // The command failed and the transport filled the sense buffer itself.
    USB_STOR_TRANSPORT_NO_SENSE = 2,
    // The two sides may be out of step, so usb_stor_invoke_transport starts a reset.
    USB_STOR_TRANSPORT_ERROR = 3,
};

// Directions of usb_stor_access_xfer_buf.
enum xfer_buf_dir { TO_XFER_BUF = 0, FROM_XFER_BUF = 1 };

extern const unsigned char usb_stor_sense_invalidCDB[18];

int usb_stor_control_msg(us_data* us, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                         void* data, u16 size, int timeout);
int usb_stor_clear_halt(us_data* us, unsigned int pipe);
int usb_stor_ctrl_transfer(us_data* us, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                           void* data, u16 size);
int usb_stor_bulk_transfer_buf(us_data* us, unsigned int pipe, void* buf, unsigned int length,
                               unsigned int* act_len);
int usb_stor_bulk_transfer_sg(us_data* us, unsigned int pipe, void* buf, unsigned int length_left, int use_sg,
                              int* residual);
int usb_stor_bulk_srb(us_data* us, unsigned int pipe, scsi_cmnd* srb);
// Start with *sgptr null and *offset 0, then pass both back unchanged to continue where the last
// call stopped.
unsigned int usb_stor_access_xfer_buf(unsigned char* buffer, unsigned int buflen, scsi_cmnd* srb,
                                      scatterlist** sgptr, unsigned int* offset, xfer_buf_dir dir);
void usb_stor_set_xfer_buf(unsigned char* buffer, unsigned int buflen, scsi_cmnd* srb);

int usb_stor_CB_transport(scsi_cmnd* srb, us_data* us);
int usb_stor_CB_reset(us_data* us);
int usb_stor_Bulk_transport(scsi_cmnd* srb, us_data* us);
int usb_stor_Bulk_reset(us_data* us);
int usb_stor_Bulk_max_lun(us_data* us);
void usb_stor_invoke_transport(scsi_cmnd* srb, us_data* us);
// Set the aborting bit before calling this, or a transfer just being started can be missed.
void usb_stor_stop_transport(us_data* us);
int usb_stor_port_reset(us_data* us);
}
