// USB mass storage: the per-interface record, the quirk flags and the
// probe steps other storage drivers can build on.
#pragma once

#include <drelm/completion.h>
#include <drelm/mutex.h>
#include <drelm/types.h>
#include <drelm/usb.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>

struct Scsi_Host;
struct scsi_cmnd;
struct task_struct;

extern "C" {

struct us_data;

// Command sets (interface subclasses) and transports (interface protocols).
enum : u8 {
    USB_SC_RBC = 0x01,
    USB_SC_8020 = 0x02,
    USB_SC_QIC = 0x03,
    USB_SC_UFI = 0x04,
    USB_SC_8070 = 0x05,
    USB_SC_SCSI = 0x06,
    USB_SC_CYP_ATACB = 0xf1,
    USB_SC_DEVICE = 0xff,
};
enum : u8 {
    USB_PR_CBI = 0x00,
    USB_PR_CB = 0x01,
    USB_PR_BULK = 0x50,
    USB_PR_BULK_AUTOSENSE = 0xf0,
    USB_PR_DEVICE = 0xff,
};

// Quirk flags (fflags).
enum : u32 {
    US_FL_SINGLE_LUN = 0x1,
    US_FL_NEED_OVERRIDE = 0x2,
    US_FL_SCM_MULT_TARG = 0x4,
    US_FL_FIX_INQUIRY = 0x8,
    US_FL_FIX_CAPACITY = 0x10,
    US_FL_IGNORE_RESIDUE = 0x20,
    US_FL_BULK32 = 0x40,
    US_FL_NOT_LOCKABLE = 0x80,
    US_FL_GO_SLOW = 0x100,
    US_FL_NO_WP_DETECT = 0x200,
    US_FL_MAX_SECTORS_64 = 0x400,
    US_FL_IGNORE_DEVICE = 0x800,
    US_FL_CAPACITY_HEURISTICS = 0x1000,
    US_FL_MAX_SECTORS_MIN = 0x2000,
    US_FL_BULK_IGNORE_TAG = 0x4000,
    US_FL_SANE_SENSE = 0x8000,
    US_FL_CAPACITY_OK = 0x10000,
    US_FL_BAD_SENSE = 0x20000,
    US_FL_NO_READ_DISC_INFO = 0x40000,
    US_FL_NO_READ_CAPACITY_16 = 0x80000,
    US_FL_INITIAL_READ10 = 0x100000,
    US_FL_WRITE_CACHE = 0x200000,
};
// The flags "usb_storage.quirks" can set or clear.
constexpr u32 US_FL_PARAM_MASK = 0x3f9eb1;

// Bits of dflags.
enum {
    US_FLIDX_URB_ACTIVE = 0,
    US_FLIDX_SG_ACTIVE = 1,
    US_FLIDX_ABORTING = 2,
    US_FLIDX_DISCONNECTING = 3,
    US_FLIDX_RESETTING = 4,
    US_FLIDX_TIMED_OUT = 5,
    US_FLIDX_SCAN_PENDING = 6,
    US_FLIDX_REDO_READ10 = 7,
    US_FLIDX_READ10_WORKED = 8,
};

typedef int (*trans_cmnd)(scsi_cmnd*, us_data*);
typedef int (*trans_reset)(us_data*);
typedef void (*proto_cmnd)(scsi_cmnd*, us_data*);
typedef void (*extra_data_destructor)(void*);

// One row of the unusual-device table.
struct us_unusual_dev {
    const char* vendorName;
    const char* productName;
    u8 useProtocol;
    u8 useTransport;
    int (*initFunction)(us_data*);
};
static_assert(sizeof(void*) != 4 || sizeof(us_unusual_dev) == 16);

struct us_data {
    mutex dev_mutex;
    usb_device* pusb_dev;
    usb_interface* pusb_intf;
    const us_unusual_dev* unusual_dev;
    u32 fflags;
    unsigned long dflags;
    unsigned int send_bulk_pipe;
    unsigned int recv_bulk_pipe;
    unsigned int send_ctrl_pipe;
    unsigned int recv_ctrl_pipe;
    unsigned int recv_intr_pipe;
    const char* transport_name;
    const char* protocol_name;
    u32 bcs_signature;
    u8 subclass;
    u8 protocol;
    u8 max_lun;
    u8 ifnum;
    u8 ep_bInterval;
    trans_cmnd transport;
    trans_reset transport_reset;
    proto_cmnd proto_handler;
    scsi_cmnd* srb;
    unsigned int tag;
    char scsi_name[32];
    urb* current_urb;
    usb_ctrlrequest* cr;
    usb_sg_request current_sg;
    unsigned char* iobuf;
    dma_addr_t iobuf_dma;
    task_struct* ctl_thread;
    completion cmnd_ready;
    completion notify;
    wait_queue_head_t delay_wait;
    delayed_work scan_dwork;
    void* extra;
    extra_data_destructor extra_destructor;
    int use_last_sector_hacks;
    int last_sector_retries;
};

Scsi_Host* us_to_host(us_data* us);
us_data* host_to_us(Scsi_Host* host);

int usb_stor_probe1(us_data** pus, usb_interface* intf, const usb_device_id* id, const us_unusual_dev* unusual_dev);
int usb_stor_probe2(us_data* us);
void usb_stor_disconnect(usb_interface* intf);
int usb_stor_pre_reset(usb_interface* intf);
int usb_stor_post_reset(usb_interface* intf);
void fill_inquiry_response(us_data* us, unsigned char* data, unsigned int data_len);
int usb_usual_ignore_device(usb_interface* intf);

// The quirk flags an entry of "usb_storage.quirks" gives the device, merged
// into fflags (exposed for the tests).
u32 usb_stor_adjust_quirks_for(const char* quirks, u16 vid, u16 pid, u32 fflags);

extern usb_driver usb_storage_driver;
// The id table and the unusual-device rows, row for row (299 each).
extern usb_device_id usb_storage_usb_ids[];
extern const us_unusual_dev us_unusual_dev_list[];
extern unsigned int usb_stor_delay_use;
extern char usb_stor_quirks[128];
}

// The host record is allocated around the us_data.
static inline bool us_flag(const us_data* us, int bit) { return (us->dflags >> bit) & 1; }
