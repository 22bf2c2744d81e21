// The EHCI and OHCI drivers' mechanisms on controllers whose register
// windows are plain memory: qTD chains and page crossing, interrupt-QH
// placement in the frame list and the microframe budget, the EHCI root
// hub's port handling, the OHCI TD chains, tree placement, done list and
// completion codes.
#include <drelm/cpp.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/platform_device.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

#include "../../../drivers/usb/host/ehci.h"
#include "../../../drivers/usb/host/ohci.h"
#include "../../../drivers/usb/host/qrnl-usb.h"

namespace {

constexpr dma_addr_t BUF = 0x00200000;  // a bus address nothing reads

platform_device* test_pdev(const char* name)
{
    static int id;
    platform_device* pdev = platform_device_alloc(name, id++);
    if (pdev && platform_device_add(pdev)) {
        platform_device_put(pdev);
        return nullptr;
    }
    return pdev;
}

// A device with endpoint 0, bulk IN 1 / OUT 2 and interrupt IN 3..15.
struct fake_udev {
    usb_device udev;
    usb_host_endpoint ep[16];
    usb_host_endpoint ep_out2;

    void init(int speed, unsigned bulk_maxp = 512, unsigned int_maxp = 64)
    {
        memset(this, 0, sizeof(*this));
        udev.speed = speed;
        udev.devnum = 5;
        udev.can_submit = 1;
        auto setup = [](usb_host_endpoint* e, u8 addr, u8 attr, u16 maxp) {
            e->desc.bLength = USB_DT_ENDPOINT_SIZE;
            e->desc.bDescriptorType = USB_DT_ENDPOINT;
            e->desc.bEndpointAddress = addr;
            e->desc.bmAttributes = attr;
            e->desc.wMaxPacketSize = maxp;
            e->desc.bInterval = 1;
            INIT_LIST_HEAD(&e->urb_list);
            e->enabled = 1;
        };
        setup(&ep[0], 0, USB_ENDPOINT_XFER_CONTROL, 64);
        udev.ep_in[0] = udev.ep_out[0] = &ep[0];
        setup(&ep[1], 0x81, USB_ENDPOINT_XFER_BULK, bulk_maxp);
        udev.ep_in[1] = &ep[1];
        setup(&ep_out2, 0x02, USB_ENDPOINT_XFER_BULK, bulk_maxp);
        udev.ep_out[2] = &ep_out2;
        for (int n = 3; n < 16; n++) {
            setup(&ep[n], 0x80 | n, USB_ENDPOINT_XFER_INT, int_maxp);
            udev.ep_in[n] = &ep[n];
        }
    }
};

// What a submission through the core does to an URB before the driver
// sees it: the give-back drops these again.
void as_submitted(urb* u)
{
    usb_get_urb(u);
    atomic_inc(&u->use_count);
}

urb* make_urb(fake_udev* f, unsigned pipe, u32 len, u32 flags, dma_addr_t buf = BUF)
{
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u)
        return nullptr;
    u->dev = &f->udev;
    u->pipe = pipe;
    unsigned epnum = usb_pipeendpoint(pipe);
    u->ep = usb_pipein(pipe) ? f->udev.ep_in[epnum] : f->udev.ep_out[epnum];
    u->transfer_buffer_length = len;
    u->transfer_dma = buf;
    u->setup_dma = 0x00300000;
    u->transfer_flags = flags | (usb_pipein(pipe) ? URB_DIR_IN : 0);
    u->interval = 1;
    return u;
}

unsigned pipe_of(int type, unsigned ep, bool in)
{
    return (unsigned)type << 30 | ep << 15 | 5u << 8 | (in ? USB_DIR_IN : 0);
}

// An EHCI controller whose registers are a memory buffer: capability
// block of 16 bytes, then the operational registers.
struct fake_ehci {
    u32 window[64];
    platform_device* pdev;
    usb_hcd* hcd;
    ehci_hcd* ehci;

    bool init(unsigned ports, bool ppc, u32 hccparams = 0)
    {
        memset(window, 0, sizeof(window));
        window[0] = 0x01000010;
        window[1] = ports | (ppc ? 0x10 : 0);
        window[2] = hccparams;
        pdev = test_pdev("ehci-kt");
        if (!pdev)
            return false;
        hcd = usb_create_hcd(&ehci_qrnl_hc_driver, &pdev->dev, "ehci-kt");
        if (!hcd)
            return false;
        hcd->regs = window;
        ehci = hcd_to_ehci(hcd);
        ehci->cap_regs = (u8*)window;
        ehci->op_regs = (u8*)window + 0x10;
        ehci->hcsparams_copy = window[1];
        return ehci_init(hcd) == 0;
    }
    u32& op(u32 off) { return window[(0x10 + off) / 4]; }
    u32& portsc(unsigned index) { return op(EHCI_PORTSC0 + 4 * index); }
    void done()
    {
        ehci_mem_cleanup(ehci);
        usb_put_hcd(hcd);
        platform_device_unregister(pdev);
    }
};

struct qtd_shape {
    u32 length;
    u32 pid;
    bool toggle;
};

struct transaction_case {
    const char* what;
    int type;
    bool in;
    u32 len;
    dma_addr_t buf;
    u32 flags;
    int nqtd;
    qtd_shape qtds[4];
    bool last_alt_terminates;
};

const transaction_case transaction_cases[] = {
    {"20480 bytes from a page start fill one qTD", PIPE_BULK, false, 20480, BUF, 0, 1, {{20480, PID_OUT, 0}}, true},
    {"one byte into a page the first qTD is cut to whole packets", PIPE_BULK, false, 20480, BUF + 1, 0, 2,
     {{19968, PID_OUT, 0}, {512, PID_OUT, 0}}, true},
    {"zero-length control: SETUP and an IN status stage", PIPE_CONTROL, false, 0, BUF, 0, 2,
     {{8, PID_SETUP, 0}, {0, PID_IN, 1}}, true},
    {"control IN: SETUP, data, OUT status with DATA1", PIPE_CONTROL, true, 18, BUF, 0, 3,
     {{8, PID_SETUP, 0}, {18, PID_IN, 1}, {0, PID_OUT, 1}}, true},
    {"zero-packet flag on a whole number of packets adds a qTD", PIPE_BULK, false, 1024, BUF, URB_ZERO_PACKET, 2,
     {{1024, PID_OUT, 0}, {0, PID_OUT, 1}}, true},
    {"zero-packet flag on an empty transfer adds nothing", PIPE_BULK, false, 0, BUF, URB_ZERO_PACKET, 1,
     {{0, PID_OUT, 0}}, true},
    {"short-not-ok IN stops the queue on a short read", PIPE_BULK, true, 100, BUF, URB_SHORT_NOT_OK, 1,
     {{100, PID_IN, 0}}, false},
};

} // namespace

KTEST_STAGE(KTEST_LATE, ehci, qtd_chains)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    static fake_udev f;
    f.init(USB_SPEED_HIGH);

    for (const transaction_case& c : transaction_cases) {
        unsigned ep = c.type == PIPE_CONTROL ? 0 : (c.in ? 1 : 2);
        urb* u = make_urb(&f, pipe_of(c.type, ep, c.in), c.len, c.flags, c.buf);
        KASSERT_TRUE(u);
        LIST_HEAD(list);
        KEXPECT_TRUE(qh_urb_transaction(fe.ehci, u, &list, GFP_KERNEL) == &list);
        int n = 0;
        ehci_qtd* last = nullptr;
        ehci_qtd* qtd;
        list_for_each_entry(qtd, &list, qtd_list)
        {
            if (n < c.nqtd) {
                const qtd_shape& s = c.qtds[n];
                if (!KEXPECT_EQ(qtd->length, s.length) || !KEXPECT_EQ(QTD_PID(qtd->hw.hw_token), s.pid) ||
                    !KEXPECT_EQ(!!(qtd->hw.hw_token & QTD_TOGGLE), s.toggle))
                    ktest_fail(__ktest, __FILE__, __LINE__, "case: %s, qTD %d", c.what, n);
                // Only the last qTD interrupts.
                KEXPECT_EQ(!!(qtd->hw.hw_token & QTD_IOC), n == c.nqtd - 1);
            }
            if (last)
                KEXPECT_EQ(last->hw.hw_next, (u32)qtd->qtd_dma);
            last = qtd;
            n++;
        }
        if (!KEXPECT_EQ(n, c.nqtd))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
        if (last && c.type != PIPE_CONTROL)
            KEXPECT_EQ(last->hw.hw_alt_next == EHCI_LIST_END, c.last_alt_terminates);
        qtd_list_free(fe.ehci, &list);
        usb_free_urb(u);
    }
    fe.done();
}

// qtd_fill on its own: the page pointers it sets and how far it reaches.
KTEST_STAGE(KTEST_LATE, ehci, qtd_fill_pages)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    static const struct {
        dma_addr_t buf;
        size_t len;
        int maxpacket;
        int count;
        u32 last_page;  // buffer pointer 4, or 0 when unused
    } cases[] = {
        {0x10000, 100, 512, 100, 0},
        {0x10ff0, 0x20, 512, 0x20, 0},
        {0x10000, 30000, 512, 20480, 0x14000},
        {0x10200, 30000, 512, 19968, 0x14000},
        {0x10201, 30000, 64, 19904, 0x14000},
        {0x10000, 0, 512, 0, 0},
    };
    for (auto& c : cases) {
        ehci_qtd* qtd = ehci_qtd_alloc(fe.ehci, GFP_KERNEL);
        KASSERT_TRUE(qtd);
        KEXPECT_EQ(qtd_fill(fe.ehci, qtd, c.buf, c.len, QTD_STS_ACTIVE, c.maxpacket), c.count);
        KEXPECT_EQ(QTD_LENGTH(qtd->hw.hw_token), (u32)c.count);
        KEXPECT_EQ(qtd->hw.hw_buf[0], (u32)c.buf);
        KEXPECT_EQ(qtd->hw.hw_buf[4], c.last_page);
        ehci_qtd_free(fe.ehci, qtd);
    }
    fe.done();
}

namespace {

ehci_qh* intr_qh(fake_ehci* fe, fake_udev* f, unsigned ep, int interval, urb** keep)
{
    urb* u = make_urb(f, pipe_of(PIPE_INTERRUPT, ep, true), 8, 0);
    if (!u)
        return nullptr;
    u->interval = interval;
    LIST_HEAD(empty);
    ehci_qh* qh = qh_append_tds(fe->ehci, u, &empty, 0x80 | ep, &u->ep->hcpriv);
    *keep = u;
    return qh;
}

int frame_position(fake_ehci* fe, unsigned frame, ehci_qh* wanted)
{
    int pos = 0;
    for (ehci_qh* qh = (ehci_qh*)fe->ehci->frame_shadow[frame]; qh; qh = qh->sw_next, pos++)
        if (qh == wanted)
            return pos;
    return -1;
}

void retire_all(fake_ehci* fe, ehci_qh** qhs, urb** urbs, int n)
{
    for (int i = 0; i < n; i++) {
        if (!qhs[i])
            continue;
        if (qhs[i]->state == QH_STATE_LINKED)
            start_unlink_intr(fe->ehci, qhs[i]);
        urbs[i]->ep->hcpriv = nullptr;
        qh_destroy(fe->ehci, qhs[i]);
        usb_free_urb(urbs[i]);
    }
}

} // namespace

// A longer period comes first in a frame's list, so the shorter one is the
// shared tail of the frames in between.
KTEST_STAGE(KTEST_LATE, ehci, periodic_order_and_budget)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    static fake_udev f;
    f.init(USB_SPEED_HIGH);

    ehci_qh* qhs[2];
    urb* urbs[2];
    qhs[0] = intr_qh(&fe, &f, 3, 64, &urbs[0]);  // period 8 frames
    qhs[1] = intr_qh(&fe, &f, 4, 32, &urbs[1]);  // period 4 frames
    KASSERT_TRUE(qhs[0] && qhs[1]);
    KEXPECT_EQ(qhs[0]->period, 8);
    KEXPECT_EQ(qhs[1]->period, 4);
    KEXPECT_EQ(qh_schedule(fe.ehci, qhs[1]), 0);
    KEXPECT_EQ(qh_schedule(fe.ehci, qhs[0]), 0);
    int shared = 0;
    for (unsigned frame = 0; frame < fe.ehci->frame_list_size; frame++) {
        int p8 = frame_position(&fe, frame, qhs[0]);
        int p4 = frame_position(&fe, frame, qhs[1]);
        KEXPECT_EQ(p8 >= 0, frame % 8 == qhs[0]->sched_start);
        KEXPECT_EQ(p4 >= 0, frame % 4 == qhs[1]->sched_start);
        if (p8 >= 0 && p4 >= 0) {
            KEXPECT_LT(p8, p4);
            shared++;
        }
    }
    if (qhs[0]->sched_start % 4 == qhs[1]->sched_start)
        KEXPECT_GT(shared, 0);
    KEXPECT_EQ(fe.ehci->intr_users, 2u);
    retire_all(&fe, qhs, urbs, 2);
    KEXPECT_EQ(fe.ehci->intr_users, 0u);
    KEXPECT_EQ(ehci_to_hcd(fe.ehci)->self.bandwidth_allocated, 0);
    fe.done();
}

// Nine QHs of 61 microseconds each, every frame: one per microframe until
// all eight are taken, then no space.
KTEST_STAGE(KTEST_LATE, ehci, microframe_budget)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    static fake_udev f;
    f.init(USB_SPEED_HIGH, 512, 1024 | (2 << 11));

    ehci_qh* qhs[9] = {};
    urb* urbs[9] = {};
    u32 used = 0;
    for (int i = 0; i < 9; i++) {
        qhs[i] = intr_qh(&fe, &f, 3 + i, 8, &urbs[i]);
        KASSERT_TRUE(qhs[i]);
        KEXPECT_EQ(qhs[i]->start_usecs, 61);
        int rc = qh_schedule(fe.ehci, qhs[i]);
        if (i < 8) {
            KEXPECT_EQ(rc, 0);
            u32 smask = qhs[i]->hw->hw_info2 & QH_SMASK;
            KEXPECT_EQ(smask & used, 0u);
            used |= smask;
        } else {
            KEXPECT_EQ(rc, -ENOSPC);
        }
    }
    KEXPECT_EQ(used, 0xffu);
    KEXPECT_EQ(periodic_usecs(fe.ehci, 0, 3), 61u);
    retire_all(&fe, qhs, urbs, 9);
    fe.done();
}

// Split transactions never start in microframes 6 and 7; a period-0 QH
// claims every microframe.
KTEST_STAGE(KTEST_LATE, ehci, split_and_every_microframe)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    static fake_udev hs, fs;
    static usb_device hub;
    static usb_tt tt;
    memset(&hub, 0, sizeof(hub));
    memset(&tt, 0, sizeof(tt));
    hub.devnum = 2;
    tt.hub = &hub;
    tt.think_time = 666;
    hs.init(USB_SPEED_HIGH);
    fs.init(USB_SPEED_FULL, 64, 8);
    fs.udev.tt = &tt;
    fs.udev.ttport = 3;

    urb* u0;
    ehci_qh* every = intr_qh(&fe, &hs, 3, 1, &u0);
    KASSERT_TRUE(every);
    KEXPECT_EQ(every->period, 0);
    KEXPECT_EQ(qh_schedule(fe.ehci, every), 0);
    KEXPECT_EQ(every->hw->hw_info2 & QH_SMASK, 0xffu);

    urb* u1;
    ehci_qh* split = intr_qh(&fe, &fs, 3, 8, &u1);
    KASSERT_TRUE(split);
    KEXPECT_GT(split->complete_usecs, 0);
    u32 cmask;
    KEXPECT_EQ(check_intr_schedule(fe.ehci, 0, 6, split, &cmask), -ENOSPC);
    KEXPECT_EQ(check_intr_schedule(fe.ehci, 0, 7, split, &cmask), -ENOSPC);
    KEXPECT_EQ(qh_schedule(fe.ehci, split), 0);
    u32 info2 = split->hw->hw_info2;
    unsigned uframe = __builtin_ctz(info2 & QH_SMASK);
    KEXPECT_LT(uframe, 6u);
    KEXPECT_EQ((info2 & QH_CMASK) >> 8, 3u << (uframe + split->split_gap));
    KEXPECT_EQ((info2 >> 23) & 0x7f, 3u);  // hub port
    KEXPECT_EQ((info2 >> 16) & 0x7f, 2u);  // hub address

    // Retired and resubmitted, it keeps its frame and microframe.
    unsigned old_start = split->sched_start;
    start_unlink_intr(fe.ehci, split);
    KEXPECT_EQ(split->state, QH_STATE_IDLE);
    KEXPECT_EQ(qh_schedule(fe.ehci, split), 0);
    KEXPECT_EQ(split->sched_start, old_start);
    KEXPECT_EQ(split->hw->hw_info2, info2);

    ehci_qh* qhs[] = {every, split};
    urb* urbs[] = {u0, u1};
    retire_all(&fe, qhs, urbs, 2);
    fe.done();
}

KTEST_STAGE(KTEST_LATE, ehci, iso_bus_times)
{
    static const struct {
        unsigned bytes, usecs;
    } cases[] = {{1, 1}, {188, 4}, {512, 11}, {1024, 21}, {3072, 60}};
    for (auto& c : cases)
        KEXPECT_EQ(iso_hs_usecs(c.bytes), c.usecs);
}

KTEST_STAGE(KTEST_LATE, ehci_hub, descriptor_and_requests)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(2, true));
    u8 buf[16];
    memset(buf, 0xee, sizeof(buf));
    KEXPECT_EQ(ehci_hub_control(fe.hcd, GetHubDescriptor, 0x2900, 0, (char*)buf, sizeof(buf)), 0);
    static const u8 want[] = {0x09, 0x29, 0x02, 0x09, 0x00, 0x0a, 0x00, 0x00, 0xff};
    KEXPECT_MEMEQ(buf, want, sizeof(want));

    static const struct {
        u16 type, value, index;
        int result;
    } requests[] = {
        {GetPortStatus, 0, 0, -EPIPE},
        {GetPortStatus, 0, 3, -EPIPE},
        {SetHubFeature, C_HUB_OVER_CURRENT, 0, 0},
        {ClearHubFeature, 5, 0, -EPIPE},
        {ClearPortFeature, USB_PORT_FEAT_INDICATOR, 1, -EPIPE},
        {SetPortFeature, USB_PORT_FEAT_TEST, 1 | (6 << 8), -EPIPE},
        {0xa301, 0, 0, -EPIPE},
    };
    for (auto& r : requests)
        KEXPECT_EQ(ehci_hub_control(fe.hcd, r.type, r.value, r.index, (char*)buf, 4), r.result);
    // The SoC wrapper passes the bad port straight through.
    KEXPECT_EQ(ehci_qrnl_hub_control(fe.hcd, GetPortStatus, 0, 0, (char*)buf, 4), -EPIPE);
    fe.done();
}

namespace {

u32 port_status(fake_ehci* fe, unsigned port)
{
    u8 buf[4];
    if (ehci_hub_control(fe->hcd, GetPortStatus, 0, port, (char*)buf, 4))
        return ~0u;
    return buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24;
}

} // namespace

// A low-speed device goes to the companion without a reset; a full-speed
// one after a reset that leaves the port disabled; a high-speed one stays.
KTEST_STAGE(KTEST_LATE, ehci_hub, port_reset_and_handover)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(2, true));

    fe.portsc(0) = PORT_CONNECT | PORT_POWER | (1u << 10);
    KEXPECT_EQ(ehci_hub_control(fe.hcd, SetPortFeature, USB_PORT_FEAT_RESET, 1, nullptr, 0), 0);
    KEXPECT_EQ(fe.portsc(0) & (PORT_OWNER | PORT_RESET), (u32)PORT_OWNER);

    // Full speed: reset running at first, then handed over.
    fe.portsc(1) = PORT_CONNECT | PORT_POWER | PORT_CSC;
    KEXPECT_EQ(ehci_hub_control(fe.hcd, SetPortFeature, USB_PORT_FEAT_RESET, 2, nullptr, 0), 0);
    KEXPECT_EQ(fe.portsc(1) & (PORT_RESET | PORT_PE | PORT_CSC), (u32)PORT_RESET);
    u32 st = port_status(&fe, 2);
    KEXPECT_EQ(st & (USB_PORT_STAT_RESET | USB_PORT_STAT_C_RESET << 16), (u32)USB_PORT_STAT_RESET);
    fe.ehci->port_deadline[1] = jiffies - 1;
    st = port_status(&fe, 2);
    KEXPECT_TRUE(st & (USB_PORT_STAT_C_RESET << 16));
    KEXPECT_TRUE(fe.portsc(1) & PORT_OWNER);
    KEXPECT_FALSE(fe.portsc(1) & PORT_RESET);

    // High speed: the controller enables the port during the reset.
    fe.portsc(1) = PORT_CONNECT | PORT_POWER;
    KEXPECT_EQ(ehci_hub_control(fe.hcd, SetPortFeature, USB_PORT_FEAT_RESET, 2, nullptr, 0), 0);
    fe.portsc(1) |= PORT_PE;
    fe.ehci->port_deadline[1] = jiffies - 1;
    st = port_status(&fe, 2);
    KEXPECT_EQ(st, (u32)(USB_PORT_STAT_C_RESET << 16 | USB_PORT_STAT_CONNECTION | USB_PORT_STAT_HIGH_SPEED |
                         USB_PORT_STAT_ENABLE | USB_PORT_STAT_POWER));
    KEXPECT_FALSE(fe.portsc(1) & PORT_OWNER);

    // Requests on a companion's port succeed without touching it.
    fe.portsc(0) = PORT_OWNER | PORT_POWER;
    KEXPECT_EQ(ehci_hub_control(fe.hcd, SetPortFeature, USB_PORT_FEAT_SUSPEND, 1, nullptr, 0), 0);
    KEXPECT_EQ(fe.portsc(0), (u32)(PORT_OWNER | PORT_POWER));
    fe.done();
}

KTEST_STAGE(KTEST_LATE, ehci_hub, over_current_reporting)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(2, true));
    for (bool ignore : {false, true}) {
        ehci_ignore_oc = ignore;
        fe.portsc(1) = PORT_POWER | PORT_OCC;
        char bitmap[2] = {};
        KEXPECT_EQ(ehci_hub_status_data(fe.hcd, bitmap), ignore ? 0 : 1);
        KEXPECT_EQ(bitmap[0], ignore ? 0 : 0x04);
        u32 st = port_status(&fe, 2);
        KEXPECT_EQ(!!(st & (USB_PORT_STAT_C_OVERCURRENT << 16)), !ignore);
    }
    ehci_ignore_oc = false;
    fe.done();
}

// Suspend and a host-initiated resume through the SoC wrapper: the resume
// is still signalled before its deadline, and finishes on the first status
// read after it, even though this controller's FRINDEX never moves.
KTEST_STAGE(KTEST_LATE, ehci_hub, suspend_and_resume_through_wrapper)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(2, true));
    auto status = [&](unsigned port) {
        u8 buf[4];
        if (ehci_qrnl_hub_control(fe.hcd, GetPortStatus, 0, port, (char*)buf, 4))
            return ~0u;
        return (u32)(buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24);
    };

    // Neither a disabled port nor one in reset can be suspended.
    fe.portsc(0) = PORT_CONNECT | PORT_POWER;
    KEXPECT_EQ(ehci_hub_control(fe.hcd, SetPortFeature, USB_PORT_FEAT_SUSPEND, 1, nullptr, 0), -EPIPE);
    fe.portsc(0) = PORT_CONNECT | PORT_POWER | PORT_PE | PORT_RESET;
    KEXPECT_EQ(ehci_hub_control(fe.hcd, SetPortFeature, USB_PORT_FEAT_SUSPEND, 1, nullptr, 0), -EPIPE);

    fe.portsc(0) = PORT_CONNECT | PORT_POWER | PORT_PE | PORT_CSC;
    KEXPECT_EQ(ehci_hub_control(fe.hcd, SetPortFeature, USB_PORT_FEAT_SUSPEND, 1, nullptr, 0), 0);
    KEXPECT_EQ(fe.portsc(0) & (PORT_SUSPEND | PORT_WKCONN_E | PORT_WKDISC_E | PORT_WKOC_E | PORT_CSC),
               (u32)(PORT_SUSPEND | PORT_WKDISC_E | PORT_WKOC_E));
    KEXPECT_TRUE(test_bit(0, &fe.ehci->suspended_port_bits));
    KEXPECT_EQ(status(1) & (USB_PORT_STAT_SUSPEND | USB_PORT_STAT_C_SUSPEND << 16), (u32)USB_PORT_STAT_SUSPEND);

    KEXPECT_EQ(ehci_hub_control(fe.hcd, ClearPortFeature, USB_PORT_FEAT_SUSPEND, 1, nullptr, 0), 0);
    KEXPECT_EQ(fe.portsc(0) & (PORT_RESUME | PORT_WKDISC_E | PORT_WKOC_E), (u32)PORT_RESUME);
    KEXPECT_NE(fe.ehci->port_deadline[0], 0ul);
    KEXPECT_EQ(status(1) & (USB_PORT_STAT_SUSPEND | USB_PORT_STAT_C_SUSPEND << 16), (u32)USB_PORT_STAT_SUSPEND);

    fe.ehci->port_deadline[0] = jiffies - 1;
    u32 st = status(1);
    KEXPECT_EQ(st & (USB_PORT_STAT_SUSPEND | USB_PORT_STAT_C_SUSPEND << 16 | USB_PORT_STAT_ENABLE),
               (u32)(USB_PORT_STAT_C_SUSPEND << 16 | USB_PORT_STAT_ENABLE));
    KEXPECT_FALSE(fe.portsc(0) & (PORT_RESUME | PORT_SUSPEND));
    KEXPECT_EQ(fe.ehci->port_deadline[0], 0ul);
    KEXPECT_FALSE(test_bit(0, &fe.ehci->suspended_port_bits));

    KEXPECT_EQ(ehci_hub_control(fe.hcd, ClearPortFeature, USB_PORT_FEAT_C_SUSPEND, 1, nullptr, 0), 0);
    KEXPECT_FALSE(status(1) & (USB_PORT_STAT_C_SUSPEND << 16));
    fe.done();
}

// Interrupts that are not ours, and a controller that reads all ones.
KTEST_STAGE(KTEST_LATE, ehci, irq_ownership_and_death)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &fe.hcd->flags);
    fe.op(EHCI_USBSTS) = STS_HALT;
    fe.ehci->run_state = EHCI_RH_RUNNING;
    KEXPECT_EQ(ehci_irq(fe.hcd), IRQ_NONE);
    fe.op(EHCI_USBSTS) = STS_INT;
    fe.ehci->run_state = EHCI_RH_HALTED;
    KEXPECT_EQ(ehci_irq(fe.hcd), IRQ_NONE);

    fe.op(EHCI_USBSTS) = ~0u;
    fe.ehci->run_state = EHCI_RH_RUNNING;
    KEXPECT_EQ(ehci_irq(fe.hcd), IRQ_HANDLED);
    KEXPECT_TRUE(HCD_DEAD(fe.hcd));
    KEXPECT_EQ(fe.ehci->run_state, EHCI_RH_HALTED);
    KEXPECT_EQ(fe.op(EHCI_CONFIGFLAG), 0u);
    fe.done();
}

// Used isochronous descriptors are freed only after a whole event period
// on the free queue: when only siTDs were queued at arming time, iTDs
// queued later wait for the next period instead of going with them.
KTEST_STAGE(KTEST_LATE, ehci, iso_descriptors_wait_a_period_before_freeing)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    ehci_hcd* ehci = fe.ehci;
    dma_addr_t dma;
    auto* sitd = (ehci_sitd*)dma_pool_alloc(ehci->sitd_dma_pool, GFP_KERNEL, &dma);
    KASSERT_TRUE(sitd);
    sitd->sitd_dma = dma;
    auto* itd = (ehci_itd*)dma_pool_alloc(ehci->itd_dma_pool, GFP_KERNEL, &dma);
    KASSERT_TRUE(itd);
    itd->itd_dma = dma;

    spin_lock_irq(&ehci->lock);
    ehci->run_state = EHCI_RH_RUNNING;
    list_add_tail(&sitd->sitd_list, &ehci->sitd_free_queue);
    ehci->sitd_free_mark = sitd;
    ehci->itd_free_mark = nullptr;
    list_add_tail(&itd->itd_list, &ehci->itd_free_queue);
    end_free_itds(ehci);
    KEXPECT_TRUE(list_empty(&ehci->sitd_free_queue));
    KEXPECT_FALSE(list_empty(&ehci->itd_free_queue));
    KEXPECT_TRUE(ehci->itd_free_mark == itd);
    KEXPECT_TRUE(ehci->armed_events & (1u << EHCI_HRTIMER_FREE_ITDS));
    ehci->armed_events = 0;
    ehci->run_state = EHCI_RH_HALTED;
    spin_unlock_irq(&ehci->lock);
    hrtimer_cancel(&ehci->event_timer);

    spin_lock_irq(&ehci->lock);
    end_free_itds(ehci);
    KEXPECT_TRUE(list_empty(&ehci->itd_free_queue));
    spin_unlock_irq(&ehci->lock);
    fe.done();
}

namespace {

// An isochronous URB of `packets` packets of 64 bytes each on endpoint
// `ep`, its endpoint turned isochronous with the given maximum packet.
urb* iso_urb(fake_udev* f, unsigned ep, bool in, unsigned maxp, int interval, int packets, u32 flags)
{
    usb_host_endpoint* e = in ? &f->ep[ep] : &f->ep_out2;
    e->desc.bEndpointAddress = (in ? USB_DIR_IN : 0) | ep;
    e->desc.bmAttributes = USB_ENDPOINT_XFER_ISOC;
    e->desc.wMaxPacketSize = maxp;
    (in ? f->udev.ep_in : f->udev.ep_out)[ep] = e;
    urb* u = usb_alloc_urb(packets, GFP_KERNEL);
    if (!u)
        return nullptr;
    u->dev = &f->udev;
    u->ep = e;
    u->pipe = pipe_of(PIPE_ISOCHRONOUS, ep, in);
    u->transfer_flags = flags | (in ? URB_DIR_IN : 0);
    u->transfer_dma = BUF;
    u->interval = interval;
    u->number_of_packets = packets;
    for (int i = 0; i < packets; i++) {
        u->iso_frame_desc[i].offset = 64 * i;
        u->iso_frame_desc[i].length = 64;
    }
    u->transfer_buffer_length = 64 * packets;
    u->complete = [](urb*) {};
    as_submitted(u);
    return u;
}

// What the core and the submitter do with an URB the driver refused.
void iso_refused(urb* u)
{
    atomic_dec(&u->use_count);
    usb_free_urb(u);
    usb_free_urb(u);
}

int submit_iso(fake_ehci* fe, urb* u)
{
    return u->dev->speed == USB_SPEED_HIGH ? itd_submit(fe->ehci, u, GFP_KERNEL) : sitd_submit(fe->ehci, u, GFP_KERNEL);
}

void ehci_running(fake_ehci* fe)
{
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &fe->hcd->flags);
    set_bit(HCD_FLAG_RH_RUNNING, &fe->hcd->flags);
}

// One scan of the schedule as the controller sits at microframe `uframe`;
// with `live` false everything linked is collected.
void scan_at(fake_ehci* fe, unsigned uframe, bool live)
{
    fe->op(EHCI_FRINDEX) = uframe;
    spin_lock_irq(&fe->ehci->lock);
    fe->ehci->run_state = live ? EHCI_RH_RUNNING : EHCI_RH_HALTED;
    scan_isoc(fe->ehci);
    fe->ehci->run_state = EHCI_RH_HALTED;
    spin_unlock_irq(&fe->ehci->lock);
}

template <typename Td> int count_tds(list_head* head, list_head Td::*member)
{
    int n = 0;
    for (Td* td : list_entries(head, member)) {
        (void)td;
        n++;
    }
    return n;
}

// Collects every descriptor, drops the endpoint's stream and frees the
// used descriptors at once; the endpoint keeps no pointer to the stream.
bool drop_iso_endpoint(fake_ehci* fe, usb_host_endpoint* ep)
{
    scan_at(fe, 0, false);
    ehci_endpoint_disable(fe->hcd, ep);
    ehci_hcd* ehci = fe->ehci;
    spin_lock_irq(&ehci->lock);
    end_free_itds(ehci);
    ehci->armed_events = 0;
    ehci->next_event = EHCI_HRTIMER_NO_EVENT;
    spin_unlock_irq(&ehci->lock);
    hrtimer_cancel(&ehci->event_timer);
    return ep->hcpriv == nullptr;
}

} // namespace

// An idle high-speed stream starts 40 to 40 + period - 1 microframes after
// the current frame's start, wherever the controller is in the frame list;
// packets at intervals below a frame share iTDs, longer ones get one each.
KTEST_STAGE(KTEST_LATE, ehci, iso_idle_start_and_itd_count)
{
    static const struct {
        unsigned frindex;
        int interval, packets, itds;
    } cases[] = {
        {0, 1, 16, 3}, {13, 2, 8, 3}, {8 * 1023 + 5, 4, 8, 5}, {77, 8, 3, 3}, {8 * 512 + 1, 16, 2, 2},
    };
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    ehci_running(&fe);
    static fake_udev f;
    f.init(USB_SPEED_HIGH);
    const unsigned mod = fe.ehci->frame_list_size * 8;
    for (auto& c : cases) {
        fe.op(EHCI_FRINDEX) = c.frindex;
        urb* u = iso_urb(&f, 3, true, 512, c.interval, c.packets, 0);
        KASSERT_TRUE(u);
        bool ok = KEXPECT_EQ(submit_iso(&fe, u), 0);
        unsigned delay = (u->start_frame - (c.frindex & ~7u)) & (mod - 1);
        ok &= KEXPECT_GE(delay, 40u);
        ok &= KEXPECT_LE(delay, 40u + c.interval - 1);
        auto* stream = (ehci_iso_stream*)f.ep[3].hcpriv;
        ok &= KEXPECT_EQ(count_tds(&stream->live_tds, &ehci_itd::itd_list) +
                             count_tds(&stream->spare_tds, &ehci_itd::itd_list),
                         c.itds);
        ok &= KEXPECT_TRUE(drop_iso_endpoint(&fe, &f.ep[3]));
        KEXPECT_EQ(u->status, 0);
        usb_free_urb(u);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "frindex %u, interval %d", c.frindex, c.interval);
    }
    fe.done();
}

// An URB queued behind an active stream that the controller has passed:
// with the ASAP flag it moves to the first slot ahead; without it, it is
// refused with -EXDEV once its last packet would already be behind, and
// kept where it is when some of it still lies ahead.
KTEST_STAGE(KTEST_LATE, ehci, iso_late_urbs)
{
    static const struct {
        u32 flags;
        int packets;
        int rc;
        unsigned start;  // microframe, relative to the first URB's start
    } cases[] = {
        // The first URB ends at 47; the controller is at 80 and its
        // isochronous threshold is 2 microframes: the next slot is 82.
        {URB_ISO_ASAP, 8, 0, 42},
        {0, 8, -EXDEV, 0},
        {0, 35, 0, 8},  // the last packet lands on 82
        {0, 34, -EXDEV, 0},
    };
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    ehci_running(&fe);
    static fake_udev f;
    f.init(USB_SPEED_HIGH);
    for (auto& c : cases) {
        fe.op(EHCI_FRINDEX) = 0;
        urb* first = iso_urb(&f, 3, true, 512, 1, 8, URB_ISO_ASAP);
        KASSERT_TRUE(first);
        KASSERT_EQ(submit_iso(&fe, first), 0);
        KEXPECT_EQ(first->start_frame, 40);
        fe.op(EHCI_FRINDEX) = 80;
        urb* late = iso_urb(&f, 3, true, 512, 1, c.packets, c.flags);
        KASSERT_TRUE(late);
        int rc = submit_iso(&fe, late);
        bool ok = KEXPECT_EQ(rc, c.rc);
        if (rc == 0)
            ok &= KEXPECT_EQ((unsigned)late->start_frame, 40 + c.start);
        else
            iso_refused(late);
        KEXPECT_TRUE(drop_iso_endpoint(&fe, &f.ep[3]));
        usb_free_urb(first);
        if (rc == 0)
            usb_free_urb(late);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "%d packets, flags %#x", c.packets, c.flags);
    }
    fe.done();
}

// Split isochronous streams through a hub's transaction translator: the
// start- and complete-split masks by direction and packet size, shifted to
// the chosen start microframe of an idle stream.
KTEST_STAGE(KTEST_LATE, ehci, iso_split_masks)
{
    static const struct {
        bool in;
        unsigned maxp;
        u16 base_masks;
    } cases[] = {
        {true, 188, 0x1c01},  // one start split, complete splits in microframes 2-4
        {true, 189, 0x3c01},
        {true, 1, 0x1c01},
        {false, 188, 0x01},
        {false, 189, 0x03},
    };
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    ehci_running(&fe);
    static fake_udev f;
    static usb_device hub;
    static usb_tt tt;
    memset(&hub, 0, sizeof(hub));
    memset(&tt, 0, sizeof(tt));
    hub.devnum = 2;
    tt.hub = &hub;
    tt.think_time = 666;
    for (auto& c : cases) {
        f.init(USB_SPEED_FULL);
        f.udev.tt = &tt;
        f.udev.ttport = 3;
        fe.op(EHCI_FRINDEX) = 0;
        const unsigned ep = c.in ? 3 : 2;
        urb* u = iso_urb(&f, ep, c.in, c.maxp, 1, 2, URB_ISO_ASAP);
        KASSERT_TRUE(u);
        bool ok = KEXPECT_EQ(submit_iso(&fe, u), 0);
        usb_host_endpoint* e = c.in ? &f.ep[3] : &f.ep_out2;
        auto* stream = (ehci_iso_stream*)e->hcpriv;
        ok &= KEXPECT_EQ(stream->base_masks, c.base_masks);
        unsigned shift = __builtin_ctz(stream->split_masks & 0xff);
        ok &= KEXPECT_EQ(stream->split_masks, (u32)c.base_masks << shift);
        ok &= KEXPECT_LT(shift, 6u);
        ok &= KEXPECT_LE(stream->split_masks, 0xffffu);
        for (ehci_sitd* sitd : list_entries(&stream->live_tds, &ehci_sitd::sitd_list)) {
            ok &= KEXPECT_EQ(sitd->hw_uframe, stream->split_masks);
            ok &= KEXPECT_EQ(sitd->hw_fullspeed_ep >> 31, (u32)c.in);
            ok &= KEXPECT_EQ((sitd->hw_fullspeed_ep >> 24) & 0x7f, 3u);
            ok &= KEXPECT_EQ((sitd->hw_fullspeed_ep >> 16) & 0x7f, 2u);
        }
        KEXPECT_EQ(count_tds(&stream->live_tds, &ehci_sitd::sitd_list), 2);
        KEXPECT_TRUE(drop_iso_endpoint(&fe, e));
        usb_free_urb(u);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s maxp %u", c.in ? "IN" : "OUT", c.maxp);
    }
    fe.done();
}

// A finished iTD waits on the stream's spare list; it is not taken again
// while it is linked in the frame the controller is in, and is after that.
KTEST_STAGE(KTEST_LATE, ehci, iso_itd_reuse_waits_for_its_frame)
{
    fake_ehci fe;
    KASSERT_TRUE(fe.init(1, false));
    ehci_running(&fe);
    static fake_udev f;
    f.init(USB_SPEED_HIGH);
    usb_host_endpoint* ep = &f.ep[3];

    // One packet a frame (interval 8): one iTD per URB, A in frame 5 and
    // B in frame 6.
    fe.op(EHCI_FRINDEX) = 0;
    urb* a = iso_urb(&f, 3, true, 512, 8, 1, URB_ISO_ASAP);
    urb* b = iso_urb(&f, 3, true, 512, 8, 1, URB_ISO_ASAP);
    KASSERT_TRUE(a && b);
    KASSERT_EQ(submit_iso(&fe, a), 0);
    KASSERT_EQ(submit_iso(&fe, b), 0);
    auto* stream = (ehci_iso_stream*)ep->hcpriv;
    ehci_itd* itd_a = list_first_entry(&stream->live_tds, ehci_itd, itd_list);
    KEXPECT_EQ(itd_a->linked_frame, 5u);
    KEXPECT_TRUE(list_empty(&stream->spare_tds));

    // The controller finishes A within frame 5: the scan collects it there.
    for (u32& t : itd_a->hw_transaction)
        t &= ~EHCI_ISOC_ACTIVE;
    scan_at(&fe, 5 * 8 + 7, true);
    KEXPECT_EQ(a->status, 0);
    usb_free_urb(a);
    KASSERT_FALSE(list_empty(&stream->spare_tds));
    KEXPECT_TRUE(list_first_entry(&stream->spare_tds, ehci_itd, itd_list) == itd_a);

    urb* c = iso_urb(&f, 3, true, 512, 8, 1, URB_ISO_ASAP);
    KASSERT_TRUE(c);
    KASSERT_EQ(submit_iso(&fe, c), 0);
    ehci_itd* itd_c = list_last_entry(&stream->live_tds, ehci_itd, itd_list);
    KEXPECT_TRUE(itd_c != itd_a);
    KEXPECT_TRUE(list_first_entry(&stream->spare_tds, ehci_itd, itd_list) == itd_a);

    // One frame on, the same iTD is taken again.
    scan_at(&fe, 6 * 8, true);
    urb* d = iso_urb(&f, 3, true, 512, 8, 1, URB_ISO_ASAP);
    KASSERT_TRUE(d);
    KASSERT_EQ(submit_iso(&fe, d), 0);
    KEXPECT_TRUE(list_last_entry(&stream->live_tds, ehci_itd, itd_list) == itd_a);
    KEXPECT_TRUE(itd_a->urb == d);

    KEXPECT_TRUE(drop_iso_endpoint(&fe, ep));
    for (urb* u : {b, c, d})
        usb_free_urb(u);
    fe.done();
}

namespace {

// An OHCI controller on a memory window, taken to the running state by
// hand.
struct fake_ohci {
    u32 window[64];
    platform_device* pdev;
    usb_hcd* hcd;
    ohci_hcd* ohci;

    bool init(unsigned ports)
    {
        memset(window, 0, sizeof(window));
        window[OHCI_RH_A / 4] = 0x01000200 | ports;
        pdev = test_pdev("ohci-kt");
        if (!pdev)
            return false;
        hcd = usb_create_hcd(&ohci_qrnl_hc_driver, &pdev->dev, "ohci-kt");
        if (!hcd)
            return false;
        hcd->regs = window;
        ohci = hcd_to_ohci(hcd);
        spin_lock_init(&ohci->lock);
        INIT_LIST_HEAD(&ohci->queued_urbs);
        if (ohci_init(ohci))
            return false;
        ohci->run_state = OHCI_RH_RUNNING;
        set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
        set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
        return true;
    }
    u32& reg(u32 off) { return window[off / 4]; }
    void done()
    {
        clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
        ohci_stop(hcd);
        usb_put_hcd(hcd);
        platform_device_unregister(pdev);
    }
};

struct completion_record {
    int calls;
    int status;
    u32 actual;
};

void record_completion(urb* u)
{
    completion_record* r = (completion_record*)u->context;
    r->calls++;
    r->status = u->status;
    r->actual = u->actual_length;
}

// Plays the controller: retires the ED's first n TDs with the given
// completion code and bytes left in the last one, onto the done list.
void controller_retires(fake_ohci* fo, ed* e, int n, int cc, u32 left_in_last)
{
    u32 done = 0;
    td* t;
    int i = 0;
    list_for_each_entry(t, &e->queued_tds, td_list)
    {
        if (i == n)
            break;
        bool last = ++i == n;
        t->hwINFO = (t->hwINFO & ~TD_CC) | (u32)(last ? cc : 0) << 28;
        t->hwCBP = (last && left_in_last) ? t->hwBE + 1 - left_in_last : 0;
        t->hwNextTD = done;
        done = (u32)t->td_dma;
        if (last && cc)
            e->hwHeadP |= ED_H;
    }
    fo->ohci->hcca_area->done_head = done;
}

void process_done(fake_ohci* fo)
{
    spin_lock_irq(&fo->ohci->lock);
    ohci_work_done(fo->ohci);
    spin_unlock_irq(&fo->ohci->lock);
}

// Lets the unlinked ED go idle and frees it.
void drop_endpoint(fake_ohci* fo, usb_host_endpoint* ep)
{
    ed* e = (ed*)ep->hcpriv;
    if (!e)
        return;
    spin_lock_irq(&fo->ohci->lock);
    finish_unlinks(fo->ohci, (u16)(e->tick + 1));
    spin_unlock_irq(&fo->ohci->lock);
    ohci_endpoint_disable(fo->hcd, ep);
}

int td_count(ed* e)
{
    int n = 0;
    td* t;
    list_for_each_entry(t, &e->queued_tds, td_list) n++;
    return n;
}

} // namespace

// Bulk URBs are cut into 4096-byte TDs; the done list gives them back
// with the completion code's status and the bytes moved.
KTEST_STAGE(KTEST_LATE, ohci, bulk_chains_and_completion_codes)
{
    fake_ohci fo;
    KASSERT_TRUE(fo.init(2));
    static fake_udev f;
    f.init(USB_SPEED_FULL, 64);

    static const struct {
        const char* what;
        bool in;
        u32 len;
        u32 flags;
        int tds;
        int cc;
        u32 left;
        int status;
        u32 actual;
    } cases[] = {
        {"two full TDs", false, 8192, 0, 2, 0, 0, 0, 8192},
        {"a third TD of one byte", false, 8193, 0, 3, 0, 0, 0, 8193},
        {"zero packet after whole packets", false, 128, URB_ZERO_PACKET, 2, 0, 0, 0, 128},
        {"underrun without short-not-ok is no error", true, 64, 0, 1, TD_DATAUNDERRUN, 54, 0, 10},
        {"underrun with short-not-ok", true, 64, URB_SHORT_NOT_OK, 1, TD_DATAUNDERRUN, 54, -EREMOTEIO, 10},
        {"stall", true, 8192, 0, 2, 4, 4096, -EPIPE, 0},
        {"device not responding", false, 64, 0, 1, 5, 64, -ETIME, 0},
        {"CRC error", true, 64, 0, 1, 1, 64, -EILSEQ, 0},
    };
    for (auto& c : cases) {
        completion_record rec = {};
        urb* u = make_urb(&f, pipe_of(PIPE_BULK, c.in ? 1 : 2, c.in), c.len, c.flags);
        KASSERT_TRUE(u);
        u->complete = record_completion;
        u->context = &rec;
        as_submitted(u);
        KEXPECT_EQ(ohci_urb_enqueue(fo.hcd, u, GFP_KERNEL), 0);
        ed* e = (ed*)u->ep->hcpriv;
        KASSERT_TRUE(e);
        KEXPECT_EQ(e->state, ED_OPER);
        if (!KEXPECT_EQ(td_count(e), c.tds))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
        KEXPECT_TRUE(fo.reg(OHCI_CMDSTATUS) & OHCI_BLF);
        // The last byte of every TD but the last is 4096 on.
        td* t;
        u32 total = 0;
        list_for_each_entry(t, &e->queued_tds, td_list) total += t->hwBE ? t->hwBE - t->hwCBP + 1 : 0;
        KEXPECT_EQ(total, c.len);

        // A stall ends the URB early: its other TDs are dropped.
        controller_retires(&fo, e, c.cc == 4 ? 1 : c.tds, c.cc, c.left);
        process_done(&fo);
        if (!KEXPECT_EQ(rec.calls, 1) || !KEXPECT_EQ(rec.status, c.status) || !KEXPECT_EQ(rec.actual, c.actual))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
        KEXPECT_EQ(td_count(e), 0);
        KEXPECT_EQ(e->state, ED_UNLINK);
        drop_endpoint(&fo, u->ep);
        KEXPECT_TRUE(u->ep->hcpriv == nullptr);
        usb_free_urb(u);
    }
    fo.done();
}

// Interrupt EDs in the 32-slot tree: long intervals are capped, longer
// periods come first, and a full slot is avoided or refused.
KTEST_STAGE(KTEST_LATE, ohci, interrupt_tree)
{
    fake_ohci fo;
    KASSERT_TRUE(fo.init(2));
    static fake_udev f;
    f.init(USB_SPEED_FULL, 64, 8);

    struct {
        int interval;
        urb* u;
        ed* e;
        completion_record rec;
    } eps[] = {{64, nullptr, nullptr, {}}, {8, nullptr, nullptr, {}}, {2, nullptr, nullptr, {}}};
    int n = 3;
    for (auto& ep : eps) {
        ep.u = make_urb(&f, pipe_of(PIPE_INTERRUPT, n++, true), 8, 0);
        KASSERT_TRUE(ep.u);
        ep.u->interval = ep.interval;
        ep.u->complete = record_completion;
        ep.u->context = &ep.rec;
        as_submitted(ep.u);
        KEXPECT_EQ(ohci_urb_enqueue(fo.hcd, ep.u, GFP_KERNEL), 0);
        ep.e = (ed*)ep.u->ep->hcpriv;
    }
    KEXPECT_EQ(eps[0].e->interval, 32);
    KEXPECT_TRUE(fo.ohci->control_copy & OHCI_CTRL_PLE);
    // In every slot the interval-8 ED carries, it comes before the interval-2 one.
    for (unsigned slot = eps[1].e->branch; slot < NUM_INTS; slot += 8) {
        int pos8 = -1, pos2 = -1, pos = 0;
        for (ed* e = fo.ohci->tree_heads[slot]; e; e = e->list_next, pos++) {
            if (e == eps[1].e)
                pos8 = pos;
            if (e == eps[2].e)
                pos2 = pos;
        }
        KEXPECT_GE(pos8, 0);
        if (pos2 >= 0)
            KEXPECT_LT(pos8, pos2);
    }

    // A slot at 900 microseconds is passed over; with every slot full
    // there is no place.
    int saved[NUM_INTS];
    memcpy(saved, fo.ohci->slot_load, sizeof(saved));
    for (int& l : fo.ohci->slot_load)
        l = 0;
    fo.ohci->slot_load[0] = 900;
    KEXPECT_EQ(balance(fo.ohci, 4, 10), 1);
    for (int& l : fo.ohci->slot_load)
        l = 895;
    KEXPECT_EQ(balance(fo.ohci, 4, 10), -ENOSPC);
    memcpy(fo.ohci->slot_load, saved, sizeof(saved));

    for (auto& ep : eps) {
        KEXPECT_EQ(ohci_urb_dequeue(fo.hcd, ep.u, -ECONNRESET), 0);
        KEXPECT_EQ(ep.e->state, ED_UNLINK);
        spin_lock_irq(&fo.ohci->lock);
        finish_unlinks(fo.ohci, (u16)(ep.e->tick + 1));
        spin_unlock_irq(&fo.ohci->lock);
        KEXPECT_EQ(ep.rec.calls, 1);
        KEXPECT_EQ(ep.rec.status, -ECONNRESET);
        ohci_endpoint_disable(fo.hcd, ep.u->ep);
        usb_free_urb(ep.u);
    }
    KEXPECT_FALSE(fo.ohci->control_copy & OHCI_CTRL_PLE);
    KEXPECT_EQ(ohci_to_hcd(fo.ohci)->self.bandwidth_allocated, 0);
    fo.done();
}

KTEST_STAGE(KTEST_LATE, ohci_hub, port_requests)
{
    fake_ohci fo;
    KASSERT_TRUE(fo.init(2));
    static const struct {
        u16 type, feature;
        u32 written;
    } writes[] = {
        {ClearPortFeature, USB_PORT_FEAT_SUSPEND, 0x8},
        {ClearPortFeature, USB_PORT_FEAT_C_SUSPEND, 0x40000},
        {ClearPortFeature, USB_PORT_FEAT_ENABLE, 0x1},
        {ClearPortFeature, USB_PORT_FEAT_POWER, 0x200},
        {ClearPortFeature, USB_PORT_FEAT_C_RESET, 0x100000},
        {SetPortFeature, USB_PORT_FEAT_SUSPEND, 0x4},
        {SetPortFeature, USB_PORT_FEAT_POWER, 0x100},
    };
    for (auto& w : writes) {
        fo.reg(OHCI_RH_PORT0 + 4) = 0;
        KEXPECT_EQ(ohci_hub_control(fo.hcd, w.type, w.feature, 2, nullptr, 0), 0);
        KEXPECT_EQ(fo.reg(OHCI_RH_PORT0 + 4), w.written);
    }
    KEXPECT_EQ(ohci_hub_control(fo.hcd, SetPortFeature, USB_PORT_FEAT_TEST, 1, nullptr, 0), -EPIPE);
    KEXPECT_EQ(ohci_hub_control(fo.hcd, GetPortStatus, 0, 3, nullptr, 0), -EPIPE);

    // Resetting a port with nothing connected writes no pulse.
    fo.reg(OHCI_RH_PORT0) = RH_PS_PPS;
    KEXPECT_EQ(ohci_hub_control(fo.hcd, SetPortFeature, USB_PORT_FEAT_RESET, 1, nullptr, 0), 0);
    KEXPECT_EQ(fo.reg(OHCI_RH_PORT0), (u32)RH_PS_PPS);

    // A connect change on port 2 gives bitmap 0x04; with RHSC disabled and
    // nothing changing any more, the interrupt is turned back on.
    fo.reg(OHCI_RH_PORT0 + 4) = RH_PS_CCS | RH_PS_CSC;
    char bitmap[2] = {};
    KEXPECT_EQ(ohci_hub_status_data(fo.hcd, bitmap), 1);
    KEXPECT_EQ(bitmap[0], 0x04);
    KEXPECT_TRUE(HCD_POLL_RH(fo.hcd));
    // While the status-change interrupt is on, it reports instead.
    fo.reg(OHCI_INTRENABLE) = OHCI_INTR_RHSC;
    KEXPECT_EQ(ohci_hub_status_data(fo.hcd, bitmap), 1);
    KEXPECT_FALSE(HCD_POLL_RH(fo.hcd));

    u8 desc[16];
    KEXPECT_EQ(ohci_hub_control(fo.hcd, GetHubDescriptor, 0x2900, 0, (char*)desc, sizeof(desc)), 0);
    static const u8 want[] = {0x09, 0x29, 0x02, 0x02, 0x00, 0x01, 0x00, 0x00, 0xff};
    KEXPECT_MEMEQ(desc, want, sizeof(want));

    // Not ours: nothing enabled is pending.
    fo.reg(OHCI_INTRSTATUS) = OHCI_INTR_SF;
    fo.reg(OHCI_INTRENABLE) = OHCI_INTR_WDH;
    KEXPECT_EQ(ohci_irq(fo.hcd), IRQ_NONE);
    fo.done();
}
