// EHCI host-controller driver: the controller record, the hardware
// descriptors it shares with the controller, and the routines the
// schedule, root-hub and glue files call on each other.
#pragma once

#include <asm/io.h>
#include <drelm/dmapool.h>
#include <drelm/hrtimer.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

// Capability registers.
enum : u32 {
    // The low byte of this word is the length of the capability bank, which is also the offset of
    // the operational bank below.
    EHCI_CAP_LENGTH = 0x00,
    EHCI_CAP_HCSPARAMS = 0x04,
    EHCI_CAP_HCCPARAMS = 0x08,
};

// Operational registers (from the capability base + CAPLENGTH).
enum : u32 {
    EHCI_USBCMD = 0x00,
    EHCI_USBSTS = 0x04,
    EHCI_USBINTR = 0x08,
    EHCI_FRINDEX = 0x0c,
    EHCI_CTRLDSSEGMENT = 0x10,
    EHCI_PERIODICLISTBASE = 0x14,
    EHCI_ASYNCLISTADDR = 0x18,
    EHCI_CONFIGFLAG = 0x40,
    // First of one 4-byte register per port: ehci_portsc_off(2), the third port, is 0x4c.
    EHCI_PORTSC0 = 0x44,
};

// USBCMD bits.
enum : u32 {
    CMD_RUN = 1u << 0,
    CMD_RESET = 1u << 1,
    // PSE and ASE only request a schedule on or off; STS_PSS and STS_ASS tell when the controller
    // has followed, so the pair must agree before the next switch.
    CMD_PSE = 1u << 4,
    CMD_ASE = 1u << 5,
    // Asks for an STS_IAA interrupt once the controller has let go of queue heads removed from the
    // async ring.
    CMD_IAAD = 1u << 6,
    CMD_LRESET = 1u << 7,
    CMD_PARK = 1u << 11,
    CMD_PPCEE = 1u << 15,
};

// USBSTS bits.
enum : u32 {
    STS_INT = 1u << 0,
    STS_ERR = 1u << 1,
    STS_PCD = 1u << 2,
    STS_FLR = 1u << 3,
    STS_FATAL = 1u << 4,
    STS_IAA = 1u << 5,
    // STS_HALT, STS_PSS and STS_ASS show the present state; bits 0 to 5 are events, cleared by
    // writing 1.
    STS_HALT = 1u << 12,
    STS_PSS = 1u << 14,
    STS_ASS = 1u << 15,
    // Of the six event bits only STS_FLR, the frame list rollover, is left out.
    INTR_MASK = STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT,  // 0x37
};

// PORTSC bits.
enum : u32 {
    PORT_CONNECT = 1u << 0,
    PORT_CSC = 1u << 1,
    PORT_PE = 1u << 2,
    PORT_PEC = 1u << 3,
    PORT_OC = 1u << 4,
    PORT_OCC = 1u << 5,
    PORT_RESUME = 1u << 6,
    PORT_SUSPEND = 1u << 7,
    PORT_RESET = 1u << 8,
    PORT_LINESTATUS = 3u << 10,
    PORT_POWER = 1u << 12,
    PORT_OWNER = 1u << 13,
    PORT_WKCONN_E = 1u << 20,
    PORT_WKDISC_E = 1u << 21,
    PORT_WKOC_E = 1u << 22,
    // Change bits that a write of 1 clears. A read-modify-write of PORTSC has to mask them out, or
    // a change just read as 1 is acknowledged by accident.
    PORT_RWC_BITS = PORT_CSC | PORT_PEC | PORT_OCC,  // 0x2a
};

#define HCS_N_PORTS(p) ((p) & 0xf)
// The single-bit macros give the masked bit, not 0 or 1: HCS_PPC yields 0x10 when set.
// HCC_ISOC_THRES shifts its field down, so 0x70 gives 7.
#define HCS_PPC(p) ((p) & (1u << 4))
#define HCC_64BIT_ADDR(p) ((p) & 1u)
#define HCC_PGM_FRAMELISTLEN(p) ((p) & (1u << 1))
#define HCC_CANPARK(p) ((p) & (1u << 2))
#define HCC_ISOC_CACHE(p) ((p) & (1u << 7))
#define HCC_ISOC_THRES(p) (((p) >> 4) & 7)
#define HCC_PER_PORT_CHANGE_EVENT(p) ((p) & (1u << 18))

// Link words.
enum : u32 {
    // Bit 0 set ends a list. The type bits above it then mean nothing, so the schedule walkers
    // test the software link for null first.
    EHCI_LIST_END = 1,
    Q_TYPE_ITD = 0 << 1,
    Q_TYPE_QH = 1 << 1,
    Q_TYPE_SITD = 2 << 1,
    Q_TYPE_FSTN = 3 << 1,
};
// Leaves the type in place instead of shifting it, so the result compares directly with the Q_TYPE
// values; 0x1234a002 gives Q_TYPE_QH.
#define Q_NEXT_TYPE(w) ((w) & (3u << 1))

// qTD token bits.
enum : u32 {
    QTD_TOGGLE = 1u << 31,
    QTD_IOC = 1u << 15,
    // While this is set the descriptor belongs to the controller.
    QTD_STS_ACTIVE = 1u << 7,
    QTD_STS_HALT = 1u << 6,
    QTD_STS_DBE = 1u << 5,
    QTD_STS_BABBLE = 1u << 4,
    QTD_STS_XACT = 1u << 3,
    QTD_STS_MMF = 1u << 2,
    QTD_STS_STS = 1u << 1,
    QTD_STS_PING = 1u << 0,
};
// Bytes still to transfer, which the controller counts down: a 512-byte qTD that ends at 112 has
// moved 400.
#define QTD_LENGTH(tok) (((tok) >> 16) & 0x7fff)
#define QTD_CERR(tok) (((tok) >> 10) & 3)
#define QTD_PID(tok) (((tok) >> 8) & 3)
enum : u32 { PID_OUT = 0, PID_IN = 1, PID_SETUP = 2 };
// The same token fields, built.
constexpr u32 qtd_length_field(u32 bytes) { return bytes << 16; }
// The builders do not mask their argument, so one that is too large spills into the neighbouring
// bits; a count of 4 here would set bit 12.
constexpr u32 qtd_cerr_field(u32 count) { return count << 10; }
constexpr u32 qtd_pid_field(u32 pid) { return pid << 8; }

// QH endpoint characteristics and capabilities.
enum : u32 {
    QH_CONTROL_EP = 1u << 27,
    QH_HEAD = 1u << 15,
    // Makes the data toggle come from each qTD instead of being carried on in the queue head.
    QH_TOGGLE_CTL = 1u << 14,
    QH_LOW_SPEED = 1u << 12,
    // Bits 12 and 13 form one speed field in which 0 means full speed, so the two speed values
    // must not be ORed together.
    QH_HIGH_SPEED = 2u << 12,
    // Bit n selects microframe n for the start, and bit 8 + n in QH_CMASK does so for a
    // complete-split: 0x0c01 starts in 0 and completes in 2 and 3.
    QH_SMASK = 0xffu,
    QH_CMASK = 0xff00u,
    QH_DEVICE_ADDR = 0x7fu,
};
#define QH_ENDPOINT(info1) (((info1) >> 8) & 0x0f)
// The characteristics word's fields (hw_info1), built ...
constexpr u32 qh_endpoint_field(u32 epnum) { return epnum << 8; }
constexpr u32 qh_maxpacket_field(u32 bytes) { return bytes << 16; }
constexpr u32 qh_nak_reload_field(u32 count) { return count << 28; }
// ... and the capabilities word's (hw_info2).
constexpr u32 qh_hub_field(u32 devnum) { return devnum << 16; }
// Together with qh_hub_field this names the translator for split transactions; port 3 becomes
// 0x01800000.
constexpr u32 qh_port_field(u32 port) { return port << 23; }
constexpr u32 qh_mult_field(u32 transactions) { return transactions << 30; }

struct ehci_qtd_hw {
    __le32 hw_next;
    __le32 hw_alt_next;
    __le32 hw_token;
    // Five pages of 4 KiB, of which only the first may begin at an offset: an aligned buffer can
    // reach 20480 bytes, one starting at 0x100 only 20224.
    __le32 hw_buf[5];
    __le32 hw_buf_hi[5];
};
// The controller dictates this layout, so an added or padded field must fail the build: 3 + 5 + 5
// words of 4 bytes are 52.
static_assert(sizeof(ehci_qtd_hw) == 52);

// One queue element transfer descriptor; the hardware words come first
// and the whole record is one 32-byte aligned pool object.
struct ehci_qtd {
    ehci_qtd_hw hw;
    dma_addr_t qtd_dma;
    list_head qtd_list;
    urb* urb;
    size_t length;
};
static_assert(sizeof(ehci_qtd) <= 96);

struct ehci_qh_hw {
    __le32 hw_next;
    __le32 hw_info1;
    __le32 hw_info2;
    __le32 hw_current;
    // From here on the words match ehci_qtd_hw: the controller copies the running qTD into this
    // area and keeps its progress here.
    __le32 hw_qtd_next;
    __le32 hw_alt_next;
    __le32 hw_token;
    __le32 hw_buf[5];
    __le32 hw_buf_hi[5];
};
static_assert(sizeof(ehci_qh_hw) == 68);

// What an endpoint's private pointer (usb_host_endpoint::hcpriv) holds: the
// queue head of a control, bulk or interrupt endpoint, or the stream of an
// isochronous one.  Both records begin with this tag, set when they are
// made, and ehci_ep_qh() and ehci_ep_iso_stream() below read it.
enum class ehci_ep_kind : u8 { queue_head = 1, iso_stream = 2 };

// LINKED is in a schedule, UNLINK is out of it but perhaps still held by the controller, and IDLE
// may be scheduled again. COMPLETING marks a completion pass, during which start_unlink_intr only
// sets rescan_pending.
enum : u8 {
    QH_STATE_LINKED = 1,
    QH_STATE_UNLINK = 2,
    QH_STATE_IDLE = 3,
    QH_STATE_UNLINK_WAIT = 4,
    QH_STATE_COMPLETING = 5,
};

struct ehci_qh {
    ehci_ep_kind kind;  // always queue_head
    ehci_qh_hw* hw;
    dma_addr_t qh_dma;
    ehci_qh* sw_next;  // async ring, or the next QH of a frame's list
    list_head qtd_queue;
    list_head intr_link;
    ehci_qtd* spare_qtd;  // the inactive qTD that ends the hardware chain
    ehci_qh* retire_next;
    unsigned idle_stamp;
    u8 rescan_pending;
    u8 state;
    u8 xact_retries;
    // Microseconds charged to a start microframe. complete_usecs is the same for complete-splits,
    // and 0 there marks a QH that check_intr_schedule treats as needing none.
    u8 start_usecs;
    // Microframes from the start-split to the first complete-split.
    u8 split_gap;
    u8 complete_usecs;
    u16 tt_time;
    // In frames; 0 stands for a QH that runs in each microframe.
    u16 period;
    // First frame used. A value at or above period means there is no earlier place for qh_schedule
    // to try.
    u16 sched_start;
    usb_device* dev;
    unsigned out_dir : 1;
    unsigned tt_clear_pending : 1;
};

// Isochronous descriptors (high-speed iTD, split full-speed siTD).
struct ehci_iso_stream;

struct ehci_itd {
    __le32 hw_next;
    __le32 hw_transaction[8];
    __le32 hw_bufp[7];
    __le32 hw_bufp_hi[7];
    // software part
    dma_addr_t itd_dma;
    void* sw_next;  // next element of the frame; its type is in hw_next
    urb* urb;
    ehci_iso_stream* stream;
    list_head itd_list;
    unsigned linked_frame;
    unsigned page_slot;
    int packet_of[8];
};
static_assert(sizeof(ehci_itd) <= 160);

enum : u32 {
    EHCI_ISOC_ACTIVE = 1u << 31,
    EHCI_ISOC_BUF_ERR = 1u << 30,
    EHCI_ISOC_BABBLE = 1u << 29,
    EHCI_ISOC_XACTERR = 1u << 28,
    EHCI_ITD_IOC = 1u << 15,
};
#define EHCI_ITD_LENGTH(tok) (((tok) >> 16) & 0x0fff)

struct ehci_sitd {
    __le32 hw_next;
    __le32 hw_fullspeed_ep;
    __le32 hw_uframe;
    __le32 hw_results;
    __le32 hw_buf[2];
    __le32 hw_backpointer;
    __le32 hw_buf_hi[2];
    // software part
    dma_addr_t sitd_dma;
    void* sw_next;  // next element of the frame; its type is in hw_next
    urb* urb;
    ehci_iso_stream* stream;
    list_head sitd_list;
    unsigned linked_frame;
    int packet_of;
};
static_assert(sizeof(ehci_sitd) <= 96);

enum : u32 {
    SITD_IOC = 1u << 31,
    SITD_STS_ACTIVE = 1u << 7,
    SITD_STS_ERR = 1u << 6,
    SITD_STS_DBE = 1u << 5,
    SITD_STS_BABBLE = 1u << 4,
    SITD_STS_XACT = 1u << 3,
    SITD_STS_MMF = 1u << 2,
};
#define SITD_LENGTH(x) (((x) >> 16) & 0x3ff)

struct ehci_iso_stream {
    ehci_ep_kind kind;  // always iso_stream
    u8 bEndpointAddress;
    u8 is_high_speed;
    list_head live_tds;
    list_head spare_tds;
    usb_device* device;
    usb_host_endpoint* ep;
    u32 next_slot;
    u32 split_masks;
    u8 start_usecs;
    u8 complete_usecs;
    u16 interval;
    u16 tt_time;
    u16 max_bytes;
    u16 base_masks;
    u32 bandwidth;
    __le32 itd_word0, itd_word1, itd_word2;
    __le32 sitd_endpoint;
};

// The tag can be read through hcpriv before the record's type is known, because standard layout
// puts the first member at the address of the record itself.
static_assert(offsetof(ehci_qh, kind) == 0 && offsetof(ehci_iso_stream, kind) == 0 && __is_standard_layout(ehci_qh) &&
              __is_standard_layout(ehci_iso_stream));

// The endpoint's queue head, or null when it holds none (nothing, or an
// isochronous stream).
static inline ehci_qh* ehci_ep_qh(const usb_host_endpoint* ep)
{
    auto* kind = static_cast<ehci_ep_kind*>(ep->hcpriv);
    return kind && *kind == ehci_ep_kind::queue_head ? static_cast<ehci_qh*>(ep->hcpriv) : nullptr;
}

// The endpoint's isochronous stream, or null when it holds none.
static inline ehci_iso_stream* ehci_ep_iso_stream(const usb_host_endpoint* ep)
{
    auto* kind = static_cast<ehci_ep_kind*>(ep->hcpriv);
    return kind && *kind == ehci_ep_kind::iso_stream ? static_cast<ehci_iso_stream*>(ep->hcpriv) : nullptr;
}

struct ehci_iso_packet {
    u64 buffer;
    u32 status_word;
    u8 crosses_page;
    u32 second_page;
};

struct ehci_iso_sched {
    list_head sched_tds;
    unsigned span;
    ehci_iso_packet packet[];
};

// The order counts: start_unlink_intr takes values below EHCI_RH_RUNNING to mean that it can
// retire a QH at once, without the timer.
enum ehci_rh_state : u32 {
    EHCI_RH_HALTED = 0,
    EHCI_RH_SUSPENDED = 1,
    EHCI_RH_RUNNING = 2,
    EHCI_RH_STOPPING = 3,
};

// Each value indexes event_deadline and is a bit number in armed_events, so
// EHCI_HRTIMER_DISABLE_PERIODIC is bit 7, 0x80. New events go before EHCI_HRTIMER_NUM_EVENTS,
// which sizes the array.
enum ehci_event : unsigned {
    EHCI_HRTIMER_POLL_ASS = 0,
    EHCI_HRTIMER_POLL_PSS,
    EHCI_HRTIMER_POLL_DEAD,
    EHCI_HRTIMER_UNLINK_INTR,
    EHCI_HRTIMER_FREE_ITDS,
    EHCI_HRTIMER_ASYNC_UNLINKS,
    EHCI_HRTIMER_IAA_WATCHDOG,
    EHCI_HRTIMER_DISABLE_PERIODIC,
    EHCI_HRTIMER_DISABLE_ASYNC,
    EHCI_HRTIMER_IO_WATCHDOG,
    EHCI_HRTIMER_NUM_EVENTS,
};
constexpr unsigned EHCI_HRTIMER_NO_EVENT = 99;
constexpr unsigned EHCI_MAX_ROOT_PORTS = 15;
// The space hc_driver reserves behind usb_hcd. Growing ehci_hcd past it fails the static_assert
// below instead of overrunning that space, and then this number has to be raised.
constexpr unsigned EHCI_PRIV_SIZE = 432;
constexpr unsigned EHCI_TUNE_CERR = 3;
constexpr unsigned EHCI_TUNE_RL_HS = 4;
constexpr unsigned EHCI_TUNE_MULT_HS = 1;
constexpr unsigned EHCI_TUNE_FLS = 1;  // 512-entry frame list when programmable

struct ehci_hcd {
    unsigned next_event;
    u32 armed_events;
    ktime_t event_deadline[EHCI_HRTIMER_NUM_EVENTS];
    hrtimer event_timer;
    int periodic_poll_tries, async_poll_tries, death_poll_tries;

    u8 __iomem* cap_regs;
    u8 __iomem* op_regs;
    u32 hcsparams_copy;

    spinlock_t lock;
    ehci_rh_state run_state;
    unsigned scan_active : 1;
    unsigned rescan_needed : 1;
    unsigned intr_retiring : 1;
    unsigned async_retiring : 1;
    unsigned shutting_down : 1;

    // Next interrupt QH for scan_intr. It is a member and not a local so that start_unlink_intr
    // can move it on when that QH is unlinked.
    ehci_qh* scan_cursor;
    ehci_qh* async_head;
    ehci_qh* async_retire_head;
    ehci_qh* async_retire_tail;
    ehci_qh* async_doorbell_list;
    unsigned async_idle_stamp;
    unsigned async_users;

    unsigned frame_list_size;
    __le32* frame_list;
    dma_addr_t frame_list_dma;
    list_head intr_qhs;
    unsigned isoc_threshold;
    void** frame_shadow;  // first element of each frame; its type is in the frame list
    ehci_qh* intr_retire_head;
    ehci_qh* intr_retire_tail;
    unsigned intr_retire_stamp;
    unsigned current_frame;
    unsigned scan_frame;
    unsigned intr_users;
    unsigned isoc_users;
    // Interrupt QHs count here as well as in intr_users. Going from 0 to 1 brings the schedule up,
    // and the drop back to 0 calls ehci_poll_PSS again.
    unsigned periodic_users;
    unsigned uframe_periodic_max;
    unsigned spread_counter;

    list_head itd_free_queue;
    ehci_itd* itd_free_mark;
    list_head sitd_free_queue;
    ehci_sitd* sitd_free_mark;

    // In jiffies, indexed by port number minus 1; 0 means no deadline. HCS_N_PORTS yields at most
    // 15, so the array covers each possible port.
    unsigned long port_deadline[EHCI_MAX_ROOT_PORTS];
    unsigned long companion_port_bits;
    unsigned long suspend_change_ports;
    unsigned long suspended_port_bits;
    unsigned long resuming_port_bits;

    dma_pool* qh_dma_pool;
    dma_pool* qtd_dma_pool;
    dma_pool* itd_dma_pool;
    dma_pool* sitd_dma_pool;

    unsigned long state_change_after;
    ktime_t periodic_started_at;
    u32 command_copy;
    unsigned io_watchdog_wanted : 1;
    unsigned per_port_change : 1;
    unsigned clear_halt_warned : 1;
    u8 release_number;
};
static_assert(sizeof(ehci_hcd) <= EHCI_PRIV_SIZE);

static inline ehci_hcd* hcd_to_ehci(usb_hcd* hcd) { return (ehci_hcd*)hcd->hcd_priv; }
// Steps back from hcd_priv to the enclosing usb_hcd, so it works only for an ehci_hcd that lives
// in that private area.
static inline usb_hcd* ehci_to_hcd(ehci_hcd* ehci)
{
    return (usb_hcd*)((char*)ehci - offsetof(usb_hcd, hcd_priv));
}
static inline device* ehci_dev(ehci_hcd* ehci) { return ehci_to_hcd(ehci)->self.controller; }

static inline u32 ehci_readl(ehci_hcd* ehci, u32 off) { return readl(ehci->op_regs + off); }
static inline void ehci_writel(ehci_hcd* ehci, u32 val, u32 off) { writel(val, ehci->op_regs + off); }
static inline u32 ehci_cap_readl(ehci_hcd* ehci, u32 off) { return readl(ehci->cap_regs + off); }
static inline u32 ehci_portsc_off(unsigned index) { return EHCI_PORTSC0 + 4 * index; }
// A read of USBCMD makes the preceding writes reach the controller.
static inline void ehci_flush(ehci_hcd* ehci) { (void)ehci_readl(ehci, EHCI_USBCMD); }

// The cast keeps the low 32 bits of the address, and ORing in the type relies on the QH being
// aligned so that the link bits are 0.
static inline u32 qh_link(ehci_qh* qh) { return (u32)qh->qh_dma | Q_TYPE_QH; }

extern "C" {
// Controller core.
extern int ehci_log2_irq_thresh;
extern unsigned ehci_park;
extern bool ehci_ignore_oc;

int ehci_setup(usb_hcd* hcd);
int ehci_init(usb_hcd* hcd);
int ehci_run(usb_hcd* hcd);
void ehci_stop(usb_hcd* hcd);
void ehci_shutdown(usb_hcd* hcd);
irqreturn_t ehci_irq(usb_hcd* hcd);
int ehci_halt(ehci_hcd* ehci);
int ehci_reset(ehci_hcd* ehci);
void ehci_work(ehci_hcd* ehci);
void ehci_enable_event(ehci_hcd* ehci, unsigned event, bool resched);
void ehci_urb_done(ehci_hcd* ehci, urb* urb, int status);
void ehci_poll_ASS(ehci_hcd* ehci);
void ehci_poll_PSS(ehci_hcd* ehci);
void turn_on_io_watchdog(ehci_hcd* ehci);
void ehci_quiesce(ehci_hcd* ehci);
int ehci_handshake(ehci_hcd* ehci, u32 off, u32 mask, u32 done, unsigned usec);
void ehci_mem_cleanup(ehci_hcd* ehci);

struct ehci_driver_overrides {
    size_t extra_priv_size;
    int (*reset)(usb_hcd* hcd);
};
void ehci_init_driver(hc_driver* drv, const ehci_driver_overrides* over);

// Asynchronous schedule.
int ehci_urb_enqueue(usb_hcd* hcd, urb* urb, gfp_t mem_flags);
int ehci_urb_dequeue(usb_hcd* hcd, urb* urb, int status);
void ehci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep);
void ehci_endpoint_reset(usb_hcd* hcd, usb_host_endpoint* ep);
void ehci_clear_tt_buffer_complete(usb_hcd* hcd, usb_host_endpoint* ep);
ehci_qtd* ehci_qtd_alloc(ehci_hcd* ehci, gfp_t flags);
void ehci_qtd_free(ehci_hcd* ehci, ehci_qtd* qtd);
ehci_qh* ehci_qh_alloc(ehci_hcd* ehci, gfp_t flags);
void qh_destroy(ehci_hcd* ehci, ehci_qh* qh);
list_head* qh_urb_transaction(ehci_hcd* ehci, urb* urb, list_head* head, gfp_t flags);
void qtd_list_free(ehci_hcd* ehci, list_head* qtd_list);
int qtd_fill(ehci_hcd* ehci, ehci_qtd* qtd, dma_addr_t buf, size_t len, int token, int maxpacket);
// May be given an empty list, as intr_submit does to obtain the queue head alone.
ehci_qh* qh_append_tds(ehci_hcd* ehci, urb* urb, list_head* qtd_list, int epnum, void** ptr);
unsigned qh_completions(ehci_hcd* ehci, ehci_qh* qh);
void qh_refresh(ehci_hcd* ehci, ehci_qh* qh);
void qh_link_async(ehci_hcd* ehci, ehci_qh* qh);
void start_unlink_async(ehci_hcd* ehci, ehci_qh* qh);
void end_unlink_async(ehci_hcd* ehci);
void unlink_empty_async(ehci_hcd* ehci);
void scan_async(ehci_hcd* ehci);
void ehci_disable_ASE(ehci_hcd* ehci);

// Periodic schedule and interrupt transfers.
int intr_submit(ehci_hcd* ehci, urb* urb, list_head* qtd_list, gfp_t mem_flags);
// Returns 0 once the QH is linked, or -ENOSPC with nothing linked when no place fits.
int qh_schedule(ehci_hcd* ehci, ehci_qh* qh);
int check_intr_schedule(ehci_hcd* ehci, unsigned frame, unsigned uframe, ehci_qh* qh, u32* c_maskp);
bool tt_no_collision(ehci_hcd* ehci, unsigned period, usb_device* dev, unsigned frame, u32 uf_mask);
unsigned periodic_usecs(ehci_hcd* ehci, unsigned frame, unsigned uframe);
void start_unlink_intr(ehci_hcd* ehci, ehci_qh* qh);
void ehci_handle_intr_unlinks(ehci_hcd* ehci);
void scan_intr(ehci_hcd* ehci);
int ehci_get_frame(usb_hcd* hcd);
void ehci_disable_PSE(ehci_hcd* ehci);
void periodic_link(ehci_hcd* ehci, unsigned frame, void* elem, u32 type);

// Isochronous transfers.
int itd_submit(ehci_hcd* ehci, urb* urb, gfp_t mem_flags);
int sitd_submit(ehci_hcd* ehci, urb* urb, gfp_t mem_flags);
unsigned iso_hs_usecs(unsigned bytes);
void scan_isoc(ehci_hcd* ehci);
void end_free_itds(ehci_hcd* ehci);

// Root hub.
int ehci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
int ehci_hub_status_data(usb_hcd* hcd, char* buf);
void ehci_relinquish_port(usb_hcd* hcd, int portnum);
int ehci_port_handed_over(usb_hcd* hcd, int portnum);
void set_owner(ehci_hcd* ehci, int portnum, int new_owner);
}
