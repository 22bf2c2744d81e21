// EHCI asynchronous schedule: control and bulk URBs become qTD chains on
// their endpoint's QH, QHs are linked into the ring after the permanent
// head, finished qTDs give their URBs back, and QHs leave the ring through
// two doorbell (interrupt on async advance) cycles each.
#include <drelm/bug.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/scatterlist.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "ehci.h"

namespace {

void ehci_qtd_init(ehci_qtd* qtd, dma_addr_t dma)
{
    memset(qtd, 0, sizeof(*qtd));
    qtd->qtd_dma = dma;
    qtd->hw.hw_token = QTD_STS_HALT;
    qtd->hw.hw_next = EHCI_LIST_END;
    qtd->hw.hw_alt_next = EHCI_LIST_END;
    INIT_LIST_HEAD(&qtd->qtd_list);
}

inline bool is_short_read(u32 token) { return QTD_LENGTH(token) != 0 && QTD_PID(token) == PID_IN; }

// The status one finished qTD gives its URB (and the bytes it moved).
int qtd_copy_status(urb* urb, size_t length, u32 token)
{
    int status = -EINPROGRESS;
    if (QTD_PID(token) != PID_SETUP)
        urb->actual_length += length - QTD_LENGTH(token);
    if (urb->unlinked)
        return status;
    if (is_short_read(token))
        status = -EREMOTEIO;
    if (token & QTD_STS_HALT) {
        if (token & QTD_STS_BABBLE)
            status = -EOVERFLOW;
        else if (QTD_CERR(token))
            status = -EPIPE;
        else if (token & QTD_STS_MMF)
            status = -EPROTO;
        else if (token & QTD_STS_DBE)
            status = QTD_PID(token) == PID_IN ? -ENOSR : -ECOMM;
        else
            status = -EPROTO;
    }
    return status;
}

void ehci_clear_tt_buffer(ehci_hcd* ehci, ehci_qh* qh, urb* urb, u32 token)
{
    (void)ehci;
    (void)token;
    if (urb->dev->tt && !usb_pipeint(urb->pipe) && !qh->tt_clear_pending) {
        if (usb_hub_clear_tt_buffer(urb) == 0)
            qh->tt_clear_pending = 1;
    }
}

// Loads the overlay from a qTD; only an idle QH may be rewritten.
void qh_update(ehci_hcd* ehci, ehci_qh* qh, ehci_qtd* qtd)
{
    ehci_qh_hw* hw = qh->hw;
    if (qh->state != QH_STATE_IDLE) {
        dev_err(ehci_dev(ehci), "qh %p overlay rewritten in state %d\n", qh, qh->state);
        BUG();
    }
    hw->hw_qtd_next = (u32)qtd->qtd_dma;
    hw->hw_alt_next = EHCI_LIST_END;
    if (!(hw->hw_info1 & QH_TOGGLE_CTL)) {
        unsigned epnum = QH_ENDPOINT(hw->hw_info1);
        if (!usb_gettoggle(qh->dev, epnum, qh->out_dir)) {
            hw->hw_token &= ~QTD_TOGGLE;
            usb_settoggle(qh->dev, epnum, qh->out_dir, 1);
        }
    }
    hw->hw_token &= QTD_TOGGLE | QTD_STS_PING;
}

// An interrupt QH's share of the schedule: the microseconds of its start
// (and, through a transaction translator, complete) splits and its period,
// which also bounds the URB's interval.
void qh_interrupt_timing(ehci_hcd* ehci, ehci_qh* qh, urb* urb, unsigned maxp)
{
    usb_device* dev = urb->dev;
    bool is_input = usb_pipein(urb->pipe);
    unsigned mult = 1 + ((maxp >> 11) & 3);
    unsigned packet = maxp & 0x7ff;
    qh->start_usecs = (usb_calc_bus_time(USB_SPEED_HIGH, is_input, 0, mult * packet) + 500) / 1000;
    qh->sched_start = 0xffff;
    if (dev->speed == USB_SPEED_HIGH) {
        qh->split_gap = 0;
        qh->complete_usecs = 0;
        qh->period = urb->interval >> 3;
        if (qh->period == 0 && urb->interval != 1) {
            urb->interval = 1;
        } else if (qh->period > ehci->frame_list_size) {
            qh->period = ehci->frame_list_size;
            urb->interval = qh->period << 3;
        }
        return;
    }
    unsigned think_time = dev->tt ? dev->tt->think_time : 0;
    long bus_ns = usb_calc_bus_time(dev->speed, is_input, 0, maxp);
    qh->split_gap = 1 + bus_ns / 125000;
    if (is_input) {
        qh->complete_usecs = qh->start_usecs + 1;
        qh->start_usecs = 1;
    } else {
        qh->start_usecs += 1;
        qh->complete_usecs = 1;
    }
    qh->tt_time = (think_time + bus_ns + 500) / 1000;
    qh->period = urb->interval;
    if (qh->period > ehci->frame_list_size) {
        qh->period = ehci->frame_list_size;
        urb->interval = qh->period;
    }
}

// The QH's endpoint characteristics and capabilities words; false for a
// device speed the controller does not serve.
bool qh_endpoint_words(ehci_hcd* ehci, urb* urb, unsigned maxp, u32* info1_out, u32* info2_out)
{
    usb_device* dev = urb->dev;
    int type = usb_pipetype(urb->pipe);
    unsigned mult = 1 + ((maxp >> 11) & 3);
    unsigned packet = maxp & 0x7ff;
    u32 info1 = usb_pipedevice(urb->pipe) | qh_endpoint_field(usb_pipeendpoint(urb->pipe));
    u32 info2 = 0;
    switch (dev->speed) {
    case USB_SPEED_LOW:
        info1 |= QH_LOW_SPEED;
        [[fallthrough]];
    case USB_SPEED_FULL:
        if (type == PIPE_CONTROL)
            info1 |= QH_CONTROL_EP | QH_TOGGLE_CTL;
        info1 |= qh_maxpacket_field(maxp);
        info2 |= qh_mult_field(1);
        info2 |= qh_port_field(dev->ttport);
        if (dev->tt && dev->tt->hub && dev->tt->hub != ehci_to_hcd(ehci)->self.root_hub)
            info2 |= qh_hub_field(dev->tt->hub->devnum);
        break;
    case USB_SPEED_HIGH:
        info1 |= QH_HIGH_SPEED;
        if (type == PIPE_CONTROL) {
            info1 |= qh_nak_reload_field(EHCI_TUNE_RL_HS) | qh_maxpacket_field(64) | QH_TOGGLE_CTL;
            info2 |= qh_mult_field(EHCI_TUNE_MULT_HS);
        } else if (type == PIPE_BULK) {
            info1 |= qh_nak_reload_field(EHCI_TUNE_RL_HS) | qh_maxpacket_field(packet);
            info2 |= qh_mult_field(EHCI_TUNE_MULT_HS);
        } else {
            info1 |= qh_maxpacket_field(packet);
            info2 |= qh_mult_field(mult);
        }
        break;
    default:
        return false;
    }
    *info1_out = info1;
    *info2_out = info2;
    return true;
}

ehci_qh* qh_make(ehci_hcd* ehci, urb* urb, gfp_t flags)
{
    bool is_input = usb_pipein(urb->pipe);
    unsigned epnum = usb_pipeendpoint(urb->pipe);
    usb_device* dev = urb->dev;
    usb_host_endpoint* ep = is_input ? dev->ep_in[epnum] : dev->ep_out[epnum];
    unsigned maxp = ep ? usb_endpoint_maxp(&ep->desc) : 0;
    if ((maxp & 0x7ff) > 1024)
        return nullptr;
    ehci_qh* qh = ehci_qh_alloc(ehci, flags);
    if (!qh)
        return nullptr;
    if (usb_pipetype(urb->pipe) == PIPE_INTERRUPT)
        qh_interrupt_timing(ehci, qh, urb, maxp);
    u32 info1, info2;
    if (!qh_endpoint_words(ehci, urb, maxp, &info1, &info2)) {
        qh_destroy(ehci, qh);
        return nullptr;
    }
    qh->state = QH_STATE_IDLE;
    qh->hw->hw_info1 = info1;
    qh->hw->hw_info2 = info2;
    qh->out_dir = !is_input;
    qh->dev = dev;
    usb_settoggle(dev, epnum, !is_input, 1);
    qh_refresh(ehci, qh);
    return qh;
}

// Puts the URB's qTDs on its endpoint's QH, and the QH on the ring when it
// is idle, under the controller's lock.
int link_async_urb(ehci_hcd* ehci, urb* urb, list_head* qtd_list)
{
    usb_hcd* hcd = ehci_to_hcd(ehci);
    spin_lock_irqsave_guard guard(&ehci->lock);
    if (!HCD_HW_ACCESSIBLE(hcd))
        return -ESHUTDOWN;
    int rc = usb_hcd_link_urb_to_ep(hcd, urb);
    if (rc)
        return rc;
    ehci_qh* qh = qh_append_tds(ehci, urb, qtd_list, urb->ep->desc.bEndpointAddress, &urb->ep->hcpriv);
    if (!qh) {
        usb_hcd_unlink_urb_from_ep(hcd, urb);
        return -ENOMEM;
    }
    if (qh->state == QH_STATE_IDLE)
        qh_link_async(ehci, qh);
    return 0;
}

// The qTDs go back to their pool, outside the lock, when the URB could not
// be queued.
int submit_async(ehci_hcd* ehci, urb* urb, list_head* qtd_list)
{
    int rc = link_async_urb(ehci, urb, qtd_list);
    if (rc)
        qtd_list_free(ehci, qtd_list);
    return rc;
}

void start_iaa_cycle(ehci_hcd* ehci)
{
    ehci_qh* qh = ehci->async_retire_head;
    if (qh->state == QH_STATE_UNLINK_WAIT) {
        qh->state = QH_STATE_UNLINK;
    } else {
        ehci->async_retire_head = qh->retire_next;
        if (!ehci->async_retire_head)
            ehci->async_retire_tail = nullptr;
        qh->retire_next = nullptr;
        ehci->async_doorbell_list = qh;
    }
    wmb();
    ehci_writel(ehci, ehci->command_copy | CMD_IAAD, EHCI_USBCMD);
    ehci_flush(ehci);
    ehci_enable_event(ehci, EHCI_HRTIMER_IAA_WATCHDOG, true);
}

void move_all_to_doorbell(ehci_hcd* ehci)
{
    ehci->async_doorbell_list = ehci->async_retire_head;
    ehci->async_retire_head = ehci->async_retire_tail = nullptr;
}

// The qTDs of one URB while they are built, in the caller's list: they go
// back to their pool at the end of the scope unless kept, so the builder
// returns as soon as an allocation fails.
class [[nodiscard]] qtd_chain {
public:
    qtd_chain(ehci_hcd* ehci, urb* urb, list_head* head, gfp_t flags)
        : ehci_(ehci), urb_(urb), head_(head), flags_(flags)
    {
    }
    ~qtd_chain()
    {
        if (head_)
            qtd_list_free(ehci_, head_);
    }
    qtd_chain(const qtd_chain&) = delete;
    qtd_chain& operator=(const qtd_chain&) = delete;

    // A new qTD of the URB at the end of the chain, which the previous
    // qTD's hardware link now names; null when none could be allocated.
    ehci_qtd* append()
    {
        ehci_qtd* qtd = ehci_qtd_alloc(ehci_, flags_);
        if (!qtd)
            return nullptr;
        qtd->urb = urb_;
        if (last_)
            last_->hw.hw_next = (u32)qtd->qtd_dma;
        list_add_tail(&qtd->qtd_list, head_);
        last_ = qtd;
        return qtd;
    }
    // Hands the chain to the caller.
    [[nodiscard]] list_head* keep()
    {
        list_head* head = head_;
        head_ = nullptr;
        return head;
    }

private:
    ehci_hcd* ehci_;
    urb* urb_;
    list_head* head_;
    gfp_t flags_;
    ehci_qtd* last_ = nullptr;
};
static_assert(is_scope_holder_v<qtd_chain>);

// The data stage from qtd on: as many qTDs as the transfer buffer, or each
// piece of its scatter list, needs.  Returns the last qTD, or null when one
// could not be allocated.
ehci_qtd* qtd_fill_data(ehci_hcd* ehci, urb* urb, qtd_chain* chain, ehci_qtd* qtd, u32* token, int maxpacket)
{
    size_t len = urb->transfer_buffer_length;
    bool is_input = usb_pipein(urb->pipe);
    int pieces = urb->num_mapped_sgs;
    scatterlist* sg = nullptr;
    dma_addr_t buf;
    int this_sg_len;
    if (len > 0 && pieces > 0) {
        sg = urb->sg;
        buf = sg_dma_address(sg);
        this_sg_len = min_t(int, sg_dma_len(sg), len);
    } else {
        buf = urb->transfer_dma;
        this_sg_len = len;
    }
    for (;;) {
        int this_qtd_len = qtd_fill(ehci, qtd, buf, this_sg_len, *token, maxpacket);
        this_sg_len -= this_qtd_len;
        len -= this_qtd_len;
        buf += this_qtd_len;
        if (is_input)
            qtd->hw.hw_alt_next = ehci->async_head->hw->hw_alt_next;
        if ((maxpacket & (this_qtd_len + (maxpacket - 1))) == 0)
            *token ^= QTD_TOGGLE;
        if (this_sg_len <= 0) {
            if (--pieces <= 0 || len <= 0)
                return qtd;
            sg = sg_next(sg);
            buf = sg_dma_address(sg);
            this_sg_len = min_t(int, sg_dma_len(sg), len);
        }
        qtd = chain->append();
        if (!qtd)
            return nullptr;
    }
}

// A qTD the controller has finished: a transaction error whose counter ran
// out is tried again with a fresh counter, and the qTD is active once more
// (true); a halt, or a short read that leaves the URB's later qTDs unused,
// stops the queue.
bool qtd_retry_or_stop(ehci_qh* qh, ehci_qtd* qtd, urb* urb, u32* token, bool* stopped)
{
    if (*token & QTD_STS_HALT) {
        if ((*token & QTD_STS_XACT) && QTD_CERR(*token) == 0 && ++qh->xact_retries < 32 && !urb->unlinked) {
            *token &= ~QTD_STS_HALT;
            *token |= QTD_STS_ACTIVE | qtd_cerr_field(EHCI_TUNE_CERR);
            qtd->hw.hw_token = *token;
            wmb();
            qh->hw->hw_token = *token;
            return true;
        }
        *stopped = true;
    } else if (is_short_read(*token) && qtd->hw.hw_alt_next != EHCI_LIST_END) {
        *stopped = true;
    }
    return false;
}

// One pass over the QH's qTDs in order: each finished one is freed and
// each URB whose qTDs are all done is given back.  A qTD the controller
// still owns ends the pass while the queue runs; once the queue stopped,
// the qTDs of failed or unlinked URBs come off too.  Returns the number of
// URBs given back.
unsigned qh_scan_qtds(ehci_hcd* ehci, ehci_qh* qh, u8 state, bool* stopped)
{
    ehci_qh_hw* hw = qh->hw;
    unsigned count = 0;
    ehci_qtd* last = nullptr;
    int last_status = -EINPROGRESS;
    ehci_qtd *qtd, *tmp;
    list_for_each_entry_safe(qtd, tmp, &qh->qtd_queue, qtd_list)
    {
        urb* urb = qtd->urb;
        if (last) {
            if (last->urb != urb) {
                ehci_urb_done(ehci, last->urb, last_status);
                count++;
                last_status = -EINPROGRESS;
            }
            ehci_qtd_free(ehci, last);
            last = nullptr;
        }
        if (qtd == qh->spare_qtd)
            break;

        rmb();
        u32 token = qtd->hw.hw_token;
        bool active = token & QTD_STS_ACTIVE;
        if (!active)
            active = qtd_retry_or_stop(qh, qtd, urb, &token, stopped);
        if (active) {
            if (!*stopped && ehci->run_state >= EHCI_RH_RUNNING)
                break;
            *stopped = true;
            if (ehci->run_state < EHCI_RH_RUNNING)
                last_status = -ESHUTDOWN;
            else if (last_status == -EINPROGRESS && !urb->unlinked)
                continue;
            if (state == QH_STATE_IDLE && &qtd->qtd_list == qh->qtd_queue.next && (hw->hw_token & QTD_STS_ACTIVE)) {
                token = hw->hw_token;
                hw->hw_token &= ~QTD_STS_ACTIVE;
                ehci_clear_tt_buffer(ehci, qh, urb, token);
            }
        }

        if (last_status == -EINPROGRESS) {
            last_status = qtd_copy_status(urb, qtd->length, token);
            if (last_status == -EREMOTEIO && qtd->hw.hw_alt_next == EHCI_LIST_END)
                last_status = -EINPROGRESS;
            if (last_status != -EINPROGRESS && last_status != -EREMOTEIO && last_status != -EPIPE)
                ehci_clear_tt_buffer(ehci, qh, urb, token);
        }

        if (*stopped && qtd->qtd_list.prev != &qh->qtd_queue) {
            ehci_qtd* prev = list_entry(qtd->qtd_list.prev, ehci_qtd, qtd_list);
            prev->hw.hw_next = qtd->hw.hw_next;
        }
        list_del(&qtd->qtd_list);
        last = qtd;
        qh->xact_retries = 0;
    }
    if (last) {
        ehci_urb_done(ehci, last->urb, last_status);
        count++;
        ehci_qtd_free(ehci, last);
    }
    return count;
}

// A control transfer with data ends in a status stage the other way; an
// OUT transfer of whole packets that asks for it, in a zero-length packet.
bool urb_needs_closing_qtd(const urb* urb, int maxpacket)
{
    if (urb->transfer_buffer_length == 0)
        return false;
    if (usb_pipecontrol(urb->pipe))
        return true;
    return usb_pipeout(urb->pipe) && (urb->transfer_flags & URB_ZERO_PACKET) && maxpacket &&
           !(urb->transfer_buffer_length % maxpacket);
}

// What one look at an endpoint being disabled found: what it held is
// released, or the controller still uses it.
enum class ep_release { done, wait };

// An isochronous stream is freed once its descriptors have finished.
ep_release release_iso_stream(ehci_hcd* ehci, usb_host_endpoint* ep, ehci_iso_stream* stream)
{
    if (!list_empty(&stream->live_tds))
        return ep_release::wait;
    // Spares left by a failed submission go to the delayed free.
    if (!list_empty(&stream->spare_tds)) {
        if (stream->is_high_speed)
            list_splice_tail_init(&stream->spare_tds, &ehci->itd_free_queue);
        else
            list_splice_tail_init(&stream->spare_tds, &ehci->sitd_free_queue);
        if (!(ehci->armed_events & (1u << EHCI_HRTIMER_FREE_ITDS)))
            ehci_enable_event(ehci, EHCI_HRTIMER_FREE_ITDS, true);
    }
    // The endpoint outlives the stream: a later alternate setting must not
    // find the freed one.
    ep->hcpriv = nullptr;
    kfree(stream);
    return ep_release::done;
}

bool qh_on_async_ring(ehci_hcd* ehci, ehci_qh* qh)
{
    for (ehci_qh* t = ehci->async_head->sw_next; t; t = t->sw_next)
        if (t == qh)
            return true;
    return false;
}

// A QH still on a schedule is started on its way off it: unlinked when it
// is linked, asked to rescan when it is being completed.
void start_qh_release(ehci_hcd* ehci, usb_host_endpoint* ep, ehci_qh* qh)
{
    if (qh_on_async_ring(ehci, qh)) {
        if (qh->state == QH_STATE_LINKED)
            start_unlink_async(ehci, qh);
        else
            qh->rescan_pending = 1;
    } else if (qh->state == QH_STATE_LINKED && usb_endpoint_xfer_int(&ep->desc)) {
        start_unlink_intr(ehci, qh);
    }
}

// A QH is destroyed once it is idle, empty and clear of its translator
// buffer (a stopped controller idles it at once).  One that is idle but
// still has qTDs, or in no state of the schedule, is reported and left.
ep_release release_qh(ehci_hcd* ehci, usb_host_endpoint* ep, ehci_qh* qh)
{
    if (ehci->run_state < EHCI_RH_RUNNING)
        qh->state = QH_STATE_IDLE;
    switch (qh->state) {
    case QH_STATE_LINKED:
    case QH_STATE_COMPLETING:
        start_qh_release(ehci, ep, qh);
        return ep_release::wait;
    case QH_STATE_UNLINK:
    case QH_STATE_UNLINK_WAIT:
        return ep_release::wait;
    case QH_STATE_IDLE:
        if (qh->tt_clear_pending)
            return ep_release::wait;
        if (list_empty(&qh->qtd_queue)) {
            qh_destroy(ehci, qh);
            ep->hcpriv = nullptr;
            return ep_release::done;
        }
        break;
    default:
        break;
    }
    dev_err(ehci_dev(ehci), "qh %p (#%02x) state %d%s\n", qh, ep->desc.bEndpointAddress, qh->state,
            list_empty(&qh->qtd_queue) ? "" : "(has tds)");
    ep->hcpriv = nullptr;
    return ep_release::done;
}

// Releases what the endpoint holds if the controller is done with it.
ep_release endpoint_release_step(ehci_hcd* ehci, usb_host_endpoint* ep)
{
    spin_lock_irqsave_guard guard(&ehci->lock);
    if (ehci_iso_stream* stream = ehci_ep_iso_stream(ep))
        return release_iso_stream(ehci, ep, stream);
    if (ehci_qh* qh = ehci_ep_qh(ep))
        return release_qh(ehci, ep, qh);
    return ep_release::done;
}

} // namespace

extern "C" {

ehci_qtd* ehci_qtd_alloc(ehci_hcd* ehci, gfp_t flags)
{
    dma_addr_t dma;
    ehci_qtd* qtd = (ehci_qtd*)dma_pool_alloc(ehci->qtd_dma_pool, flags, &dma);
    if (qtd)
        ehci_qtd_init(qtd, dma);
    return qtd;
}

void ehci_qtd_free(ehci_hcd* ehci, ehci_qtd* qtd) { dma_pool_free(ehci->qtd_dma_pool, qtd, qtd->qtd_dma); }

ehci_qh* ehci_qh_alloc(ehci_hcd* ehci, gfp_t flags)
{
    kmalloc_ptr<ehci_qh> qh(kzalloc(sizeof(ehci_qh), flags));
    if (!qh)
        return nullptr;
    qh->kind = ehci_ep_kind::queue_head;
    dma_addr_t dma;
    qh->hw = (ehci_qh_hw*)dma_pool_alloc(ehci->qh_dma_pool, flags, &dma);
    if (!qh->hw)
        return nullptr;
    memset(qh->hw, 0, sizeof(*qh->hw));
    qh->qh_dma = dma;
    INIT_LIST_HEAD(&qh->qtd_queue);
    INIT_LIST_HEAD(&qh->intr_link);
    qh->spare_qtd = ehci_qtd_alloc(ehci, flags);
    if (!qh->spare_qtd) {
        dma_pool_free(ehci->qh_dma_pool, qh->hw, qh->qh_dma);
        return nullptr;
    }
    return qh.release();
}

void qh_destroy(ehci_hcd* ehci, ehci_qh* qh)
{
    if (!list_empty(&qh->qtd_queue) || qh->sw_next) {
        dev_err(ehci_dev(ehci), "unused qh not empty!\n");
        BUG();
    }
    if (qh->spare_qtd)
        ehci_qtd_free(ehci, qh->spare_qtd);
    dma_pool_free(ehci->qh_dma_pool, qh->hw, qh->qh_dma);
    kfree(qh);
}

void qtd_list_free(ehci_hcd* ehci, list_head* qtd_list)
{
    ehci_qtd *qtd, *tmp;
    list_for_each_entry_safe(qtd, tmp, qtd_list, qtd_list)
    {
        list_del(&qtd->qtd_list);
        ehci_qtd_free(ehci, qtd);
    }
}

// Fills one qTD with as much of the buffer as its five page pointers
// reach; only a transfer's last qTD may end on a short packet.
int qtd_fill(ehci_hcd*, ehci_qtd* qtd, dma_addr_t buf, size_t len, int token, int maxpacket)
{
    qtd->hw.hw_buf[0] = (u32)buf;
    qtd->hw.hw_buf_hi[0] = 0;
    size_t count = 0x1000 - (buf & 0x0fff);
    if (len <= count) {
        count = len;
    } else {
        buf += 0x1000;
        buf &= ~(dma_addr_t)0x0fff;
        for (int i = 1; count < len && i < 5; i++) {
            qtd->hw.hw_buf[i] = (u32)buf;
            qtd->hw.hw_buf_hi[i] = 0;
            buf += 0x1000;
            if (count + 0x1000 < len)
                count += 0x1000;
            else
                count = len;
        }
        if (count != len)
            count -= count % maxpacket;
    }
    qtd->hw.hw_token = qtd_length_field((u32)count) | (u32)token;
    qtd->length = count;
    return (int)count;
}

list_head* qh_urb_transaction(ehci_hcd* ehci, urb* urb, list_head* head, gfp_t flags)
{
    qtd_chain chain(ehci, urb, head, flags);
    u32 token = QTD_STS_ACTIVE | qtd_cerr_field(EHCI_TUNE_CERR);
    ehci_qtd* qtd = chain.append();
    if (!qtd)
        return nullptr;
    if (usb_pipecontrol(urb->pipe)) {
        qtd_fill(ehci, qtd, urb->setup_dma, 8, token | qtd_pid_field(PID_SETUP), 8);
        token ^= QTD_TOGGLE;
        qtd = chain.append();
        if (!qtd)
            return nullptr;
        if (urb->transfer_buffer_length == 0)
            token |= qtd_pid_field(PID_IN);
    }
    bool is_input = usb_pipein(urb->pipe);
    if (is_input)
        token |= qtd_pid_field(PID_IN);
    int maxpacket = usb_maxpacket(urb->dev, urb->pipe, !is_input) & 0x7ff;
    qtd = qtd_fill_data(ehci, urb, &chain, qtd, &token, maxpacket);
    if (!qtd)
        return nullptr;

    if (!(urb->transfer_flags & URB_SHORT_NOT_OK) || usb_pipecontrol(urb->pipe))
        qtd->hw.hw_alt_next = EHCI_LIST_END;
    if (urb_needs_closing_qtd(urb, maxpacket)) {
        if (usb_pipecontrol(urb->pipe)) {
            token ^= qtd_pid_field(PID_IN);  // the status stage runs the other way
            token |= QTD_TOGGLE;
        }
        qtd = chain.append();
        if (!qtd)
            return nullptr;
        qtd_fill(ehci, qtd, 0, 0, token, 0);
    }
    if (!(urb->transfer_flags & URB_NO_INTERRUPT))
        qtd->hw.hw_token |= QTD_IOC;
    return chain.keep();
}

void qh_refresh(ehci_hcd* ehci, ehci_qh* qh)
{
    ehci_qtd* qtd;
    if (list_empty(&qh->qtd_queue))
        qtd = qh->spare_qtd;
    else
        qtd = list_first_entry(&qh->qtd_queue, ehci_qtd, qtd_list);
    // While the controller still owns the overlay only its next pointer
    // may change.
    if (qh->hw->hw_token & QTD_STS_ACTIVE)
        qh->hw->hw_qtd_next = qtd->hw.hw_next;
    else
        qh_update(ehci, qh, qtd);
}

ehci_qh* qh_append_tds(ehci_hcd* ehci, urb* urb, list_head* qtd_list, int epnum, void** ptr)
{
    ehci_qh* qh = (ehci_qh*)*ptr;
    if (!qh) {
        qh = qh_make(ehci, urb, GFP_ATOMIC);
        *ptr = qh;
    }
    if (!qh)
        return nullptr;

    // During a reset the device answers at address 0.
    if (epnum == 0 && usb_pipedevice(urb->pipe) == 0)
        qh->hw->hw_info1 &= ~QH_DEVICE_ADDR;

    if (!list_empty(qtd_list)) {
        ehci_qtd* qtd = list_first_entry(qtd_list, ehci_qtd, qtd_list);
        u32 token = qtd->hw.hw_token;
        qtd->hw.hw_token = QTD_STS_HALT;

        // The old dummy becomes the first new qTD in place; the first
        // new qTD's memory becomes the new dummy.
        ehci_qtd* dummy = qh->spare_qtd;
        dma_addr_t dma = dummy->qtd_dma;
        *dummy = *qtd;
        dummy->qtd_dma = dma;
        list_del(&qtd->qtd_list);
        list_add(&dummy->qtd_list, qtd_list);
        list_splice_tail(qtd_list, &qh->qtd_queue);

        ehci_qtd_init(qtd, qtd->qtd_dma);
        qh->spare_qtd = qtd;

        ehci_qtd* last = list_last_entry(&qh->qtd_queue, ehci_qtd, qtd_list);
        last->hw.hw_next = (u32)qtd->qtd_dma;

        wmb();
        dummy->hw.hw_token = token;
        urb->hcpriv = qh;
    }
    return qh;
}

unsigned qh_completions(ehci_hcd* ehci, ehci_qh* qh)
{
    if (list_empty(&qh->qtd_queue))
        return 0;
    u8 state = qh->state;
    qh->state = QH_STATE_COMPLETING;
    bool stopped = state == QH_STATE_IDLE;
    unsigned count = 0;
    // A request that came during the scan (rescan_pending: an unlink, or
    // the endpoint's reset or teardown) has an idle QH scanned again at
    // once; a linked QH keeps it for its caller, any other drops it.
    do {
        qh->rescan_pending = 0;
        count += qh_scan_qtds(ehci, qh, state, &stopped);
    } while (qh->rescan_pending && state == QH_STATE_IDLE);
    if (qh->rescan_pending && state != QH_STATE_LINKED)
        qh->rescan_pending = 0;

    qh->state = state;
    if (stopped || qh->hw->hw_qtd_next == EHCI_LIST_END) {
        if (state == QH_STATE_IDLE)
            qh_refresh(ehci, qh);
        else if (state == QH_STATE_LINKED)
            qh->rescan_pending = 1;
    }
    return count;
}

void qh_link_async(ehci_hcd* ehci, ehci_qh* qh)
{
    if (qh->tt_clear_pending)
        return;
    WARN_ON(qh->state != QH_STATE_IDLE);
    qh_refresh(ehci, qh);

    ehci_qh* head = ehci->async_head;
    qh->sw_next = head->sw_next;
    qh->hw->hw_next = head->hw->hw_next;
    wmb();
    head->sw_next = qh;
    head->hw->hw_next = qh_link(qh);

    qh->xact_retries = 0;
    qh->state = QH_STATE_LINKED;
    if (ehci->async_users++ == 0) {
        ehci->armed_events &= ~(1u << EHCI_HRTIMER_DISABLE_ASYNC);
        if (ehci->run_state == EHCI_RH_RUNNING)
            ehci_poll_ASS(ehci);
        turn_on_io_watchdog(ehci);
    }
}

void start_unlink_async(ehci_hcd* ehci, ehci_qh* qh)
{
    if (qh->state != QH_STATE_LINKED)
        return;
    qh->state = QH_STATE_UNLINK_WAIT;
    qh->retire_next = nullptr;
    if (ehci->async_retire_tail)
        ehci->async_retire_tail->retire_next = qh;
    else
        ehci->async_retire_head = qh;
    ehci->async_retire_tail = qh;

    ehci_qh* prev = ehci->async_head;
    while (prev->sw_next != qh)
        prev = prev->sw_next;
    prev->hw->hw_next = qh->hw->hw_next;
    prev->sw_next = qh->sw_next;
    if (ehci->scan_cursor == qh)
        ehci->scan_cursor = qh->sw_next;

    if (ehci->async_doorbell_list || ehci->async_retiring)
        return;
    if (ehci->run_state < EHCI_RH_RUNNING) {
        move_all_to_doorbell(ehci);
        end_unlink_async(ehci);
    } else if (ehci->run_state == EHCI_RH_RUNNING) {
        start_iaa_cycle(ehci);
    }
}

void end_unlink_async(ehci_hcd* ehci)
{
    for (;;) {
        ehci->async_retiring = 1;
        while (ehci_qh* qh = ehci->async_doorbell_list) {
            ehci->async_doorbell_list = qh->retire_next;
            qh->retire_next = nullptr;
            qh->state = QH_STATE_IDLE;
            qh->sw_next = nullptr;
            qh_completions(ehci, qh);
            if (!list_empty(&qh->qtd_queue) && ehci->run_state == EHCI_RH_RUNNING)
                qh_link_async(ehci, qh);
            if (--ehci->async_users == 0) {
                WARN_ON(ehci->async_head->sw_next || ehci->async_retire_head);
                if (ehci->run_state == EHCI_RH_RUNNING)
                    ehci_poll_ASS(ehci);
            }
        }
        ehci->async_retiring = 0;
        if (!ehci->async_retire_head)
            return;
        if (ehci->run_state < EHCI_RH_RUNNING) {
            move_all_to_doorbell(ehci);
            continue;
        }
        if (ehci->run_state == EHCI_RH_RUNNING)
            start_iaa_cycle(ehci);
        if (ehci->run_state >= EHCI_RH_RUNNING)
            return;
    }
}

void scan_async(ehci_hcd* ehci)
{
    bool idle_seen = false;
    ehci->scan_cursor = ehci->async_head->sw_next;
    while (ehci_qh* qh = ehci->scan_cursor) {
        ehci->scan_cursor = qh->sw_next;
        while (!list_empty(&qh->qtd_queue)) {
            unsigned n = qh_completions(ehci, qh);
            if (qh->rescan_pending) {
                if (qh->state == QH_STATE_LINKED)
                    start_unlink_async(ehci, qh);
                break;
            }
            if (list_empty(&qh->qtd_queue) && qh->state == QH_STATE_LINKED) {
                qh->idle_stamp = ehci->async_idle_stamp;
                idle_seen = true;
                break;
            }
            if (n == 0)
                break;
        }
    }
    if (idle_seen && ehci->run_state == EHCI_RH_RUNNING &&
        !(ehci->armed_events & (1u << EHCI_HRTIMER_ASYNC_UNLINKS))) {
        ehci_enable_event(ehci, EHCI_HRTIMER_ASYNC_UNLINKS, true);
        ++ehci->async_idle_stamp;
    }
}

void unlink_empty_async(ehci_hcd* ehci)
{
    int count = 0;
    ehci_qh* candidate = nullptr;
    for (ehci_qh* qh = ehci->async_head->sw_next; qh; qh = qh->sw_next) {
        if (list_empty(&qh->qtd_queue) && qh->state == QH_STATE_LINKED) {
            ++count;
            if (qh->idle_stamp != ehci->async_idle_stamp)
                candidate = qh;
        }
    }
    if (!ehci->async_doorbell_list && !ehci->async_retire_head && candidate) {
        start_unlink_async(ehci, candidate);
        --count;
    }
    if (count > 0) {
        ehci_enable_event(ehci, EHCI_HRTIMER_ASYNC_UNLINKS, true);
        ++ehci->async_idle_stamp;
    }
}

int ehci_urb_enqueue(usb_hcd* hcd, urb* urb, gfp_t mem_flags)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    LIST_HEAD(qtd_list);
    switch (usb_pipetype(urb->pipe)) {
    case PIPE_CONTROL:
        if (urb->transfer_buffer_length > 16384)
            return -EMSGSIZE;
        [[fallthrough]];
    default:
        if (!qh_urb_transaction(ehci, urb, &qtd_list, mem_flags))
            return -ENOMEM;
        return submit_async(ehci, urb, &qtd_list);
    case PIPE_INTERRUPT:
        if (!qh_urb_transaction(ehci, urb, &qtd_list, mem_flags))
            return -ENOMEM;
        return intr_submit(ehci, urb, &qtd_list, mem_flags);
    case PIPE_ISOCHRONOUS:
        if (urb->dev->speed == USB_SPEED_HIGH)
            return itd_submit(ehci, urb, mem_flags);
        return sitd_submit(ehci, urb, mem_flags);
    }
}

int ehci_urb_dequeue(usb_hcd* hcd, urb* urb, int status)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    spin_lock_irqsave_guard guard(&ehci->lock);
    int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
    if (rc || usb_pipeisoc(urb->pipe))
        return rc;
    ehci_qh* qh = (ehci_qh*)urb->hcpriv;
    if (!qh)
        return 0;
    switch (qh->state) {
    case QH_STATE_LINKED:
        if (usb_pipeint(urb->pipe))
            start_unlink_intr(ehci, qh);
        else
            start_unlink_async(ehci, qh);
        break;
    case QH_STATE_COMPLETING:
        qh->rescan_pending = 1;
        break;
    case QH_STATE_IDLE:
        qh_completions(ehci, qh);
        break;
    default:
        break;
    }
    return 0;
}

// Waits, a tick at a time, until the controller is done with what the
// endpoint holds, and frees it.
void ehci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    while (endpoint_release_step(ehci, ep) == ep_release::wait)
        schedule_timeout_uninterruptible(1);
}

void ehci_endpoint_reset(usb_hcd* hcd, usb_host_endpoint* ep)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    int eptype = usb_endpoint_type(&ep->desc);
    int epnum = usb_endpoint_num(&ep->desc);
    int is_out = usb_endpoint_dir_out(&ep->desc);
    if (eptype != USB_ENDPOINT_XFER_BULK && eptype != USB_ENDPOINT_XFER_INT)
        return;
    spin_lock_irqsave_guard guard(&ehci->lock);
    ehci_qh* qh = ehci_ep_qh(ep);
    if (!qh)
        return;
    usb_settoggle(qh->dev, epnum, is_out, 0);
    if (!list_empty(&qh->qtd_queue)) {
        if (!ehci->clear_halt_warned) {
            ehci->clear_halt_warned = 1;
            WARN(1, "clear_halt for a busy endpoint\n");
        }
    } else if (qh->state == QH_STATE_LINKED) {
        // Relinking reloads the toggle through qh_refresh.
        if (eptype == USB_ENDPOINT_XFER_BULK)
            start_unlink_async(ehci, qh);
        else
            start_unlink_intr(ehci, qh);
    } else if (qh->state == QH_STATE_COMPLETING) {
        qh->rescan_pending = 1;
    }
}

void ehci_clear_tt_buffer_complete(usb_hcd* hcd, usb_host_endpoint* ep)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    spin_lock_irqsave_guard guard(&ehci->lock);
    ehci_qh* qh = ehci_ep_qh(ep);
    if (!qh)
        return;
    qh->tt_clear_pending = 0;
    if (qh->state == QH_STATE_IDLE && !list_empty(&qh->qtd_queue) && ehci->run_state == EHCI_RH_RUNNING)
        qh_link_async(ehci, qh);
}

} // extern "C"
