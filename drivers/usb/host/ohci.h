// OHCI host-controller driver: the controller record, the endpoint and
// transfer descriptors shared with the controller, and the routines the
// controller, root-hub, schedule and glue files call on each other.
#pragma once

#include <asm/io.h>
#include <drelm/dmapool.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

// Registers.
enum : u32 {
    OHCI_REVISION = 0x00,
    OHCI_CONTROL = 0x04,
    OHCI_CMDSTATUS = 0x08,
    OHCI_INTRSTATUS = 0x0c,
    OHCI_INTRENABLE = 0x10,
    OHCI_INTRDISABLE = 0x14,
    OHCI_HCCA = 0x18,
    OHCI_ED_CONTROLHEAD = 0x20,
    OHCI_ED_CONTROLCURRENT = 0x24,
    OHCI_ED_BULKHEAD = 0x28,
    OHCI_ED_BULKCURRENT = 0x2c,
    OHCI_FMINTERVAL = 0x34,
    OHCI_FMNUMBER = 0x3c,
    OHCI_PERIODICSTART = 0x40,
    OHCI_RH_A = 0x48,
    OHCI_RH_B = 0x4c,
    OHCI_RH_STATUS = 0x50,
    OHCI_RH_PORT0 = 0x54,
};

// HcControl.
enum : u32 {
    OHCI_CTRL_CBSR = 3u << 0,
    OHCI_CTRL_PLE = 1u << 2,
    OHCI_CTRL_IE = 1u << 3,
    OHCI_CTRL_CLE = 1u << 4,
    OHCI_CTRL_BLE = 1u << 5,
    OHCI_CTRL_HCFS = 3u << 6,
    OHCI_CTRL_IR = 1u << 8,
    OHCI_CTRL_RWC = 1u << 9,
    OHCI_USB_RESET = 0u << 6,
    OHCI_USB_RESUME = 1u << 6,
    OHCI_USB_OPER = 2u << 6,
    OHCI_USB_SUSPEND = 3u << 6,
};

// HcCommandStatus.
enum : u32 {
    OHCI_HCR = 1u << 0,
    OHCI_CLF = 1u << 1,
    OHCI_BLF = 1u << 2,
    OHCI_OCR = 1u << 3,
};

// Interrupt bits.
enum : u32 {
    OHCI_INTR_SO = 1u << 0,
    OHCI_INTR_WDH = 1u << 1,
    OHCI_INTR_SF = 1u << 2,
    OHCI_INTR_RD = 1u << 3,
    OHCI_INTR_UE = 1u << 4,
    OHCI_INTR_FNO = 1u << 5,
    OHCI_INTR_RHSC = 1u << 6,
    OHCI_INTR_OC = 1u << 30,
    OHCI_INTR_MIE = 1u << 31,
};

// Root hub.
enum : u32 {
    RH_A_NDP = 0xffu,
    RH_A_PSM = 1u << 8,
    RH_A_NPS = 1u << 9,
    RH_A_OCPM = 1u << 11,
    RH_A_NOCP = 1u << 12,
    RH_A_POTPGT = 0xffu << 24,
    RH_HS_LPS = 1u << 0,
    RH_HS_OCI = 1u << 1,
    RH_HS_DRWE = 1u << 15,
    RH_HS_LPSC = 1u << 16,
    RH_HS_OCIC = 1u << 17,
    RH_HS_CRWE = 1u << 31,
    RH_PS_CCS = 1u << 0,
    RH_PS_PES = 1u << 1,
    RH_PS_PSS = 1u << 2,
    RH_PS_POCI = 1u << 3,
    RH_PS_PRS = 1u << 4,
    RH_PS_PPS = 1u << 8,
    RH_PS_LSDA = 1u << 9,
    RH_PS_CSC = 1u << 16,
    RH_PS_PESC = 1u << 17,
    RH_PS_PSSC = 1u << 18,
    RH_PS_OCIC = 1u << 19,
    RH_PS_PRSC = 1u << 20,
};

// Quirk bits.
enum : u32 {
    OHCI_QUIRK_AMD756 = 0x01,
    OHCI_QUIRK_SUPERIO = 0x02,
    OHCI_QUIRK_INITRESET = 0x04,
    OHCI_QUIRK_HUB_POWER = 0x100,
};

struct ohci_hcca {
    __le32 int_table[32];
    __le16 frame_no;
    __le16 pad1;
    __le32 done_head;
    u8 reserved_for_hc[116];
    u8 what[4];
};
static_assert(sizeof(ohci_hcca) == 256 && offsetof(ohci_hcca, frame_no) == 0x80 &&
              offsetof(ohci_hcca, done_head) == 0x84);

// ED info bits.
enum : u32 {
    ED_DEQUEUE = 1u << 27,
    ED_ISO = 1u << 15,
    ED_SKIP = 1u << 14,
    ED_LOWSPEED = 1u << 13,
    ED_OUT = 1u << 11,
    ED_IN = 2u << 11,
    ED_C = 0x02,  // toggle carry in HeadP
    ED_H = 0x01,  // halted in HeadP
};
enum : u8 { ED_IDLE = 0, ED_UNLINK = 1, ED_OPER = 2 };

struct td;

struct ed {
    __le32 hwINFO;
    __le32 hwTailP;
    __le32 hwHeadP;
    __le32 hwNextED;
    // software part
    dma_addr_t dma;
    td* dummy;
    ed* list_next;  // on a list, or on the unlink list
    ed* list_prev;  // on the control or bulk list
    list_head queued_tds;
    u8 state;
    u8 type;
    u8 branch;
    u16 interval;
    u16 load;
    u16 last_iso_frame;
    u16 tick;
};
static_assert(sizeof(ed) <= 64);

// TD info bits.
enum : u32 {
    TD_CC = 0xfu << 28,
    TD_DI = 7u << 21,
    TD_DP = 3u << 19,
    TD_DP_SETUP = 0u << 19,
    TD_DP_OUT = 1u << 19,
    TD_DP_IN = 2u << 19,
    TD_R = 1u << 18,
    TD_DONE = 1u << 17,
    TD_ISO = 1u << 16,
    TD_T_DATA0 = 2u << 24,
    TD_T_DATA1 = 3u << 24,
    TD_T_TOGGLE = 0u << 24,
};
#define TD_CC_GET(x) (((x) >> 28) & 0x0f)
#define TD_DI_SET(x) (((x) & 0x07) << 21)
#define TD_CC_NOERROR 0
#define TD_DATAUNDERRUN 9
#define TD_NOTACCESSED 0x0f
#define IPSW_CC(x) (((x) >> 12) & 0x0f)

struct td {
    __le32 hwINFO;
    __le32 hwCBP;
    __le32 hwNextTD;
    __le32 hwBE;
    __le16 hwPSW[2];  // isochronous TDs carry more; only the first is used
    // software part
    u8 index;
    ed* ed;
    td* hash_next;
    td* done_next;
    urb* urb;
    dma_addr_t td_dma;
    dma_addr_t buffer_start;
    list_head td_list;
};
static_assert(sizeof(td) <= 64);

struct ohci_urb_state {
    ed* ed;
    u16 td_count;
    u16 tds_retired;  // TDs retired
    list_head queue_link;
    td* td[];
};

constexpr unsigned OHCI_PRIV_SIZE = 644;
constexpr unsigned TD_HASH_SIZE = 64;
constexpr unsigned NUM_INTS = 32;

enum ohci_rh_state : u32 { OHCI_RH_HALTED = 0, OHCI_RH_SUSPENDED = 1, OHCI_RH_RUNNING = 2 };

struct ohci_hcd {
    spinlock_t lock;
    u8 __iomem* regs;
    ohci_hcca* hcca_area;
    dma_addr_t hcca_bus;
    ed* retiring_eds;
    ed* bulk_tail;
    ed* control_tail;
    ed* tree_heads[NUM_INTS];
    dma_pool* td_dma_pool;
    dma_pool* ed_dma_pool;
    td* td_by_address[TD_HASH_SIZE];
    list_head queued_urbs;
    ohci_rh_state run_state;
    int port_count;
    int slot_load[NUM_INTS];
    u32 control_copy;
    unsigned long state_change_after;
    u32 frame_interval;
    unsigned auto_stop : 1;
    unsigned long flags;
};
static_assert(sizeof(ohci_hcd) <= OHCI_PRIV_SIZE);

static inline ohci_hcd* hcd_to_ohci(usb_hcd* hcd) { return (ohci_hcd*)hcd->hcd_priv; }
static inline usb_hcd* ohci_to_hcd(ohci_hcd* ohci)
{
    return (usb_hcd*)((char*)ohci - offsetof(usb_hcd, hcd_priv));
}
static inline device* ohci_dev(ohci_hcd* ohci) { return ohci_to_hcd(ohci)->self.controller; }
static inline u32 ohci_readl(ohci_hcd* ohci, u32 off) { return readl(ohci->regs + off); }
static inline void ohci_writel(ohci_hcd* ohci, u32 val, u32 off) { writel(val, ohci->regs + off); }
static inline u16 ohci_frame_no(ohci_hcd* ohci) { return ohci->hcca_area->frame_no; }
static inline unsigned td_hash_bucket(dma_addr_t dma) { return (dma ^ (dma >> 6)) % TD_HASH_SIZE; }

extern "C" {
extern bool ohci_distrust_firmware;
extern bool ohci_no_handshake;

// Controller.
int ohci_init(ohci_hcd* ohci);
int ohci_run(ohci_hcd* ohci);
int ohci_qrnl_start(usb_hcd* hcd);
void ohci_stop(usb_hcd* hcd);
irqreturn_t ohci_irq(usb_hcd* hcd);
int ohci_get_frame(usb_hcd* hcd);

// Root hub.
int ohci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
int ohci_hub_status_data(usb_hcd* hcd, char* buf);

// Transfer schedule.
extern const int cc_to_error[16];
int ohci_urb_enqueue(usb_hcd* hcd, urb* urb, gfp_t mem_flags);
int ohci_urb_dequeue(usb_hcd* hcd, urb* urb, int status);
void ohci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep);
void ohci_work_done(ohci_hcd* ohci);
void finish_unlinks(ohci_hcd* ohci, u16 tick);
int ed_schedule(ohci_hcd* ohci, ed* ed);
void ed_deschedule(ohci_hcd* ohci, ed* ed);
int balance(ohci_hcd* ohci, int interval, int load);
void td_fill(ohci_hcd* ohci, u32 info, dma_addr_t data, int len, urb* urb, int index);
td* td_alloc(ohci_hcd* ohci, gfp_t mem_flags);
void td_free(ohci_hcd* ohci, td* td);
ed* ed_alloc(ohci_hcd* ohci, gfp_t mem_flags);
void ed_free(ohci_hcd* ohci, ed* ed);
}
