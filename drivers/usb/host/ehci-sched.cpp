// EHCI periodic schedule: the frame list and its software mirror, the
// microsecond budget of every microframe, placing interrupt QHs (split
// transactions included), retiring them and collecting their completions.
#include <drelm/bitops.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include "ehci.h"

namespace {

// The software and hardware links that follow one frame-list element.
struct periodic_next {
    // sw points at the link in the shadow list and hw at the matching word the controller reads.
    // Both must change together, because the type of the element behind *sw is taken from *hw.
    void** sw;
    __le32* hw;
};

// The caller passes the type found in the link that led here; a wrong one would read the wrong
// structure. Other types, FSTN included, yield null links, and walkers stop there.
periodic_next next_of(void* here, u32 type)
{
    switch (type) {
    case Q_TYPE_QH: {
        ehci_qh* qh = (ehci_qh*)here;
        return {reinterpret_cast<void**>(&qh->sw_next), &qh->hw->hw_next};
    }
    case Q_TYPE_ITD: {
        ehci_itd* itd = (ehci_itd*)here;
        return {&itd->sw_next, &itd->hw_next};
    }
    case Q_TYPE_SITD: {
        ehci_sitd* sitd = (ehci_sitd*)here;
        return {&sitd->sw_next, &sitd->hw_next};
    }
    default:
        return {nullptr, nullptr};
    }
}

// Tells whether two devices compete for one transaction translator. A multi-TT hub has one per
// port, so there the ports must match as well.
bool same_tt(usb_device* dev1, usb_device* dev2)
{
    if (!dev1->tt || !dev2->tt)
        return false;
    if (dev1->tt != dev2->tt)
        return false;
    if (dev1->tt->multi)
        return dev1->ttport == dev2->ttport;
    return true;
}

// Every microframe the QH would use in its frames stays within budget.
bool check_period(ehci_hcd* ehci, unsigned frame, unsigned uframe, unsigned period, unsigned usecs)
{
    if (uframe >= 8)
        return false;
    // Signed on purpose: with a budget of 100, usecs of 30 allows up to 70 already claimed, while
    // usecs of 120 gives -20 and refuses even an empty microframe instead of wrapping.
    int allowed = (int)ehci->uframe_periodic_max - (int)usecs;
    if (period == 0) {
        for (unsigned f = 0; f < ehci->frame_list_size; f++)
            for (unsigned uf = 0; uf < 7; uf++)
                if ((int)periodic_usecs(ehci, f, uf) > allowed)
                    return false;
        return true;
    }
    // Frame 3 with period 8 checks frames 3, 11, 19 and so on to the end of the list.
    for (unsigned f = frame; f < ehci->frame_list_size; f += period)
        if ((int)periodic_usecs(ehci, f, uframe) > allowed)
            return false;
    return true;
}

// Walks both lists in step to the links that lead to ptr and points them past it; nothing changes
// if ptr is not in this frame. The element's own links stay, so a controller already on it can
// still continue down the frame.
void periodic_unlink(ehci_hcd* ehci, unsigned frame, void* ptr)
{
    void** prev_sw = &ehci->frame_shadow[frame];
    __le32* prev_hw = &ehci->frame_list[frame];
    void* here = *prev_sw;
    while (here && here != ptr) {
        periodic_next n = next_of(here, Q_NEXT_TYPE(*prev_hw));
        if (!n.sw)
            return;
        prev_sw = n.sw;
        prev_hw = n.hw;
        here = *prev_sw;
    }
    if (!here)
        return;
    periodic_next n = next_of(here, Q_NEXT_TYPE(*prev_hw));
    *prev_hw = *n.hw;
    *prev_sw = *n.sw;
}

// hw_next must already be EHCI_LIST_END, as qh_schedule leaves it, because it is written here only
// when another element follows.
void qh_link_periodic(ehci_hcd* ehci, ehci_qh* qh)
{
    unsigned period = qh->period ? qh->period : 1;
    for (unsigned i = qh->sched_start; i < ehci->frame_list_size; i += period) {
        void** prev_sw = &ehci->frame_shadow[i];
        __le32* prev_hw = &ehci->frame_list[i];
        void* here = *prev_sw;
        // Isochronous elements come first.
        while (here) {
            u32 type = Q_NEXT_TYPE(*prev_hw);
            if (type == Q_TYPE_QH)
                break;
            periodic_next n = next_of(here, type);
            if (!n.sw)
                break;
            prev_sw = n.sw;
            prev_hw = n.hw;
            here = *prev_sw;
        }
        // Longer periods first, so shorter ones are shared tails.
        while (here && here != qh) {
            ehci_qh* other = (ehci_qh*)here;
            // With periods 8 and 2 already there, a QH of period 4 passes the 8 and stops before
            // the 2. Equal periods go behind, and period 0 goes last.
            if (qh->period > other->period)
                break;
            prev_sw = reinterpret_cast<void**>(&other->sw_next);
            prev_hw = &other->hw->hw_next;
            here = *prev_sw;
        }
        // Frames share tails, so an earlier pass may already have made this QH reachable here;
        // linking it again would point sw_next at itself and close a loop.
        if (here != qh) {
            qh->sw_next = (ehci_qh*)here;
            if (here)
                qh->hw->hw_next = *prev_hw;
            // The controller may follow the new link at once, so the QH's own next link must reach
            // memory before anything points at it.
            wmb();
            *prev_sw = qh;
            *prev_hw = qh_link(qh);
        }
    }
    qh->state = QH_STATE_LINKED;
    qh->xact_retries = 0;
    usb_bus* bus = &ehci_to_hcd(ehci)->self;
    // Averaged over the period: 30 + 10 microseconds at period 8 adds 5. qh_unlink_periodic must
    // subtract by the same formula or the total drifts.
    if (qh->period)
        bus->bandwidth_allocated += (qh->start_usecs + qh->complete_usecs) / qh->period;
    else
        bus->bandwidth_allocated += qh->start_usecs * 8;
    list_add(&qh->intr_link, &ehci->intr_qhs);
    ++ehci->intr_users;
    // Only the first periodic user has to bring the schedule up. A pending disable event is
    // cancelled first so that it cannot turn the schedule off under the new QH.
    if (ehci->periodic_users++ == 0) {
        ehci->armed_events &= ~(1u << EHCI_HRTIMER_DISABLE_PERIODIC);
        if (ehci->run_state == EHCI_RH_RUNNING)
            ehci_poll_PSS(ehci);
        turn_on_io_watchdog(ehci);
    }
}

// Leaves intr_users and periodic_users alone: ehci_handle_intr_unlinks drops them when it retires
// the QH.
void qh_unlink_periodic(ehci_hcd* ehci, ehci_qh* qh)
{
    unsigned period = qh->period ? qh->period : 1;
    for (unsigned i = qh->sched_start; i < ehci->frame_list_size; i += period)
        periodic_unlink(ehci, i, qh);
    usb_bus* bus = &ehci_to_hcd(ehci)->self;
    if (qh->period)
        bus->bandwidth_allocated -= (qh->start_usecs + qh->complete_usecs) / qh->period;
    else
        bus->bandwidth_allocated -= qh->start_usecs * 8;
}

ehci_qh* next_intr_qh(ehci_hcd* ehci, ehci_qh* qh)
{
    if (qh->intr_link.next == &ehci->intr_qhs)
        return nullptr;
    return list_entry(qh->intr_link.next, ehci_qh, intr_link);
}

} // namespace

extern "C" {

// Adds up the microseconds already claimed in one microframe of one frame. In hw_info2 and
// hw_uframe, bits 0-7 mark start microframes and bits 8-15 complete-split ones.
unsigned periodic_usecs(ehci_hcd* ehci, unsigned frame, unsigned uframe)
{
    unsigned usecs = 0;
    void* here = ehci->frame_shadow[frame];
    u32 type = Q_NEXT_TYPE(ehci->frame_list[frame]);
    while (here) {
        periodic_next n = next_of(here, type);
        if (!n.sw)
            break;
        switch (type) {
        case Q_TYPE_QH: {
            ehci_qh* qh = (ehci_qh*)here;
            u32 info2 = qh->hw->hw_info2;
            if (info2 & (1u << uframe))
                usecs += qh->start_usecs;
            if (info2 & (1u << (8 + uframe)))
                usecs += qh->complete_usecs;
            break;
        }
        case Q_TYPE_ITD: {
            ehci_itd* itd = (ehci_itd*)here;
            if (itd->hw_transaction[uframe])
                usecs += itd->stream->start_usecs;
            break;
        }
        case Q_TYPE_SITD: {
            ehci_sitd* sitd = (ehci_sitd*)here;
            if (sitd->hw_uframe & (1u << uframe))
                usecs += (sitd->stream->bEndpointAddress & USB_DIR_IN) ? sitd->stream->start_usecs : 4;
            if (sitd->hw_uframe & (1u << (8 + uframe)))
                usecs += sitd->stream->complete_usecs;
            break;
        }
        }
        type = Q_NEXT_TYPE(*n.hw);
        here = *n.sw;
    }
    return usecs;
}

// A split transaction may not share microframes with another one through
// the same transaction translator.
bool tt_no_collision(ehci_hcd* ehci, unsigned period, usb_device* dev, unsigned frame, u32 uf_mask)
{
    // A step of 0 would keep the loop below on one frame for ever.
    if (period == 0)
        return false;
    for (; frame < ehci->frame_list_size; frame += period) {
        void* here = ehci->frame_shadow[frame];
        u32 type = Q_NEXT_TYPE(ehci->frame_list[frame]);
        while (here) {
            periodic_next n = next_of(here, type);
            if (!n.sw)
                return false;
            if (type == Q_TYPE_QH) {
                ehci_qh* qh = (ehci_qh*)here;
                if (same_tt(dev, qh->dev)) {
                    u32 mask = qh->hw->hw_info2;
                    // Folds the complete-split bits onto the start bits: 0x1c01 becomes 0x1d in
                    // the low byte, so microframes 0, 2, 3 and 4 are taken. The bits above do not
                    // matter while uf_mask stays within 0xff.
                    mask |= mask >> 8;
                    if (mask & uf_mask)
                        return false;
                }
            } else if (type == Q_TYPE_SITD) {
                ehci_sitd* sitd = (ehci_sitd*)here;
                if (same_tt(dev, sitd->stream->device)) {
                    u32 mask = sitd->hw_uframe & 0xffff;
                    mask |= mask >> 8;
                    if (mask & uf_mask)
                        return false;
                }
            }
            type = Q_NEXT_TYPE(*n.hw);
            here = *n.sw;
        }
    }
    return true;
}

// Tests one place without claiming it. *c_maskp is the complete-split mask ready for hw_info2, to
// be used only when 0 is returned.
int check_intr_schedule(ehci_hcd* ehci, unsigned frame, unsigned uframe, ehci_qh* qh, u32* c_maskp)
{
    if (qh->complete_usecs && uframe >= 6)
        return -ENOSPC;
    // Also catches the wrapped value qh_schedule gets from an empty start mask, where ffs returns
    // 0 and the subtraction makes uframe huge.
    if (uframe >= 8)
        return -ENOSPC;
    if (!check_period(ehci, frame, uframe, qh->period, qh->start_usecs))
        return -ENOSPC;
    if (!qh->complete_usecs) {
        *c_maskp = 0;
        return 0;
    }
    // Two complete-splits follow the start. For uframe 1 and split_gap 1 the mask is 0x0c,
    // *c_maskp is 0x0c00, and the translator must be free in 0x0e, microframes 1 to 3.
    u32 mask = 0x03u << (uframe + qh->split_gap);
    *c_maskp = (mask << 8) & 0xffff;
    if (qh->period == 0)
        return -ENOSPC;
    if (!tt_no_collision(ehci, qh->period, qh->dev, frame, (mask | (1u << uframe)) & 0xff))
        return -ENOSPC;
    unsigned cs = uframe + qh->split_gap;
    // Both complete-splits must fall inside the frame: from uframe 5, a gap of 1 ends in
    // microframe 7 and passes, while a gap of 2 would need microframe 8.
    if (cs + 1 >= 8 || !check_period(ehci, frame, cs + 1, qh->period, qh->complete_usecs) ||
        !check_period(ehci, frame, cs, qh->period, qh->complete_usecs))
        return -ENOSPC;
    return 0;
}

int qh_schedule(ehci_hcd* ehci, ehci_qh* qh)
{
    ehci_qh_hw* hw = qh->hw;
    unsigned frame = qh->sched_start;
    unsigned uframe = 0;
    u32 c_mask = 0;
    int status = -ENOSPC;

    qh_refresh(ehci, qh);
    hw->hw_next = EHCI_LIST_END;

    // A QH scheduled before tries its old place first.
    if (frame < qh->period) {
        // ffs counts from 1, so a start mask of 0x04 gives microframe 2. On success the masks in
        // hw_info2 stay as they are, since the place is unchanged.
        uframe = ffs(hw->hw_info2 & QH_SMASK) - 1;
        status = check_intr_schedule(ehci, frame, uframe, qh, &c_mask);
        if (status == 0) {
            qh_link_periodic(ehci, qh);
            return 0;
        }
    }

    if (qh->period) {
        // Goes once round the frames of the period, starting after the last one tried so that QHs
        // spread out; with spread_counter 9 and period 4 the order is 2, 3, 0, 1.
        for (unsigned i = qh->period; status && i > 0; --i) {
            frame = ++ehci->spread_counter % qh->period;
            for (uframe = 0; uframe < 8; uframe++) {
                status = check_intr_schedule(ehci, frame, uframe, qh, &c_mask);
                if (status == 0)
                    break;
            }
        }
    } else {
        frame = 0;
        uframe = 0;
        status = check_intr_schedule(ehci, 0, 0, qh, &c_mask);
    }
    if (status)
        return status;
    qh->sched_start = frame;
    hw->hw_info2 &= ~(QH_CMASK | QH_SMASK);
    hw->hw_info2 |= qh->period ? (1u << uframe) : QH_SMASK;
    hw->hw_info2 |= c_mask;
    qh_link_periodic(ehci, qh);
    return 0;
}

int intr_submit(ehci_hcd* ehci, urb* urb, list_head* qtd_list, gfp_t)
{
    usb_hcd* hcd = ehci_to_hcd(ehci);
    int epnum = urb->ep->desc.bEndpointAddress;
    unsigned long flags;
    int status;

    spin_lock_irqsave(&ehci->lock, flags);
    if (!HCD_HW_ACCESSIBLE(hcd)) {
        status = -ESHUTDOWN;
        goto done;
    }
    status = usb_hcd_link_urb_to_ep(hcd, urb);
    if (status)
        goto done;
    {
        LIST_HEAD(empty);
        // The empty list only obtains the queue head, so a lack of bandwidth shows up before the
        // urb's qTDs are queued and qtd_list can still be freed whole.
        ehci_qh* qh = qh_append_tds(ehci, urb, &empty, epnum, &urb->ep->hcpriv);
        if (!qh) {
            status = -ENOMEM;
            goto done_not_linked;
        }
        if (qh->state == QH_STATE_IDLE) {
            status = qh_schedule(ehci, qh);
            if (status)
                goto done_not_linked;
        }
        qh_append_tds(ehci, urb, qtd_list, epnum, &urb->ep->hcpriv);
        hcd->self.bandwidth_int_reqs++;
    }
done_not_linked:
    if (status)
        usb_hcd_unlink_urb_from_ep(hcd, urb);
done:
    spin_unlock_irqrestore(&ehci->lock, flags);
    if (status)
        qtd_list_free(ehci, qtd_list);
    return status;
}

// Takes a linked QH out of the schedule and queues it for ehci_handle_intr_unlinks. During a QH's
// completion pass it only sets rescan_pending, which scan_intr acts on afterwards.
void start_unlink_intr(ehci_hcd* ehci, ehci_qh* qh)
{
    if (qh->state == QH_STATE_COMPLETING) {
        qh->rescan_pending = 1;
        return;
    }
    if (qh->state != QH_STATE_LINKED)
        return;
    qh_unlink_periodic(ehci, qh);
    qh->state = QH_STATE_UNLINK;
    qh->sw_next = nullptr;
    // scan_intr may hold this QH as its next stop; move it on while intr_link still leads
    // somewhere.
    if (ehci->scan_cursor == qh)
        ehci->scan_cursor = next_intr_qh(ehci, qh);
    list_del_init(&qh->intr_link);
    wmb();

    // Records the round of the unlink. The controller may still be using the QH, so while it runs
    // the QH is retired only in a later round.
    qh->idle_stamp = ehci->intr_retire_stamp;
    qh->retire_next = nullptr;
    if (ehci->intr_retire_tail)
        ehci->intr_retire_tail->retire_next = qh;
    else
        ehci->intr_retire_head = qh;
    ehci->intr_retire_tail = qh;

    // The running ehci_handle_intr_unlinks deals with the new tail itself; calling it from here
    // would recurse.
    if (ehci->intr_retiring)
        return;
    if (ehci->run_state < EHCI_RH_RUNNING) {
        ehci_handle_intr_unlinks(ehci);
    } else if (ehci->intr_retire_head == qh) {
        // Raising the stamp opens a new round: a QH stamped 5 is ripe when the event finds the
        // stamp at 6, while one added meanwhile is stamped 6 and waits.
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ++ehci->intr_retire_stamp;
    }
}

void ehci_handle_intr_unlinks(ehci_hcd* ehci)
{
    bool running = ehci->run_state == EHCI_RH_RUNNING;
    ehci->intr_retiring = 1;
    while (ehci_qh* qh = ehci->intr_retire_head) {
        if (running && qh->idle_stamp == ehci->intr_retire_stamp)
            break;
        ehci->intr_retire_head = qh->retire_next;
        if (!ehci->intr_retire_head)
            ehci->intr_retire_tail = nullptr;
        qh->retire_next = nullptr;
        qh->state = QH_STATE_IDLE;
        // The hardware link is cut only now; until this point a controller still on the QH could
        // follow it to the rest of the frame.
        qh->hw->hw_next = EHCI_LIST_END;
        qh_completions(ehci, qh);
        if (!list_empty(&qh->qtd_queue) && ehci->run_state == EHCI_RH_RUNNING) {
            int rc = qh_schedule(ehci, qh);
            if (rc != 0)
                dev_err(ehci_dev(ehci), "can't reschedule qh %p, err %d\n", qh, rc);
        }
        // Dropped after the possible reschedule, which counts the QH anew, so the number does not
        // touch zero in between and the schedule is not switched off needlessly.
        --ehci->intr_users;
        if (--ehci->periodic_users == 0 && ehci->run_state == EHCI_RH_RUNNING)
            ehci_poll_PSS(ehci);
    }
    if (ehci->intr_retire_head) {
        ehci_enable_event(ehci, EHCI_HRTIMER_UNLINK_INTR, true);
        ++ehci->intr_retire_stamp;
    }
    ehci->intr_retiring = 0;
}

void scan_intr(ehci_hcd* ehci)
{
    if (list_empty(&ehci->intr_qhs))
        return;
    ehci_qh* qh = list_first_entry(&ehci->intr_qhs, ehci_qh, intr_link);
    while (qh) {
        // Saved before completions run, since QHs may be unlinked meanwhile; start_unlink_intr
        // moves the cursor if the saved one goes away.
        ehci->scan_cursor = next_intr_qh(ehci, qh);
        while (!list_empty(&qh->qtd_queue)) {
            unsigned n = qh_completions(ehci, qh);
            if (qh->rescan_pending || (list_empty(&qh->qtd_queue) && qh->state == QH_STATE_LINKED)) {
                start_unlink_intr(ehci, qh);
                break;
            }
            if (n == 0)
                break;
        }
        qh = ehci->scan_cursor;
    }
}

int ehci_get_frame(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    // FRINDEX counts microframes, 8 to a frame: 4660 is frame 582, slot 70 of a 512-entry list.
    return (ehci_readl(ehci, EHCI_FRINDEX) >> 3) % ehci->frame_list_size;
}

// Links an isochronous element at a frame: siTDs at the head, iTDs after
// the isochronous elements already there, always before the QHs.
void periodic_link(ehci_hcd* ehci, unsigned frame, void* elem, u32 type)
{
    void** prev_sw = &ehci->frame_shadow[frame];
    __le32* prev_hw = &ehci->frame_list[frame];
    if (type == Q_TYPE_ITD) {
        void* here = *prev_sw;
        while (here) {
            u32 t = Q_NEXT_TYPE(*prev_hw);
            if (t == Q_TYPE_QH)
                break;
            periodic_next n = next_of(here, t);
            if (!n.sw)
                break;
            prev_sw = n.sw;
            prev_hw = n.hw;
            here = *prev_sw;
        }
    }
    // The old link is copied with its type bits, so the element that now follows is still read as
    // what it is.
    periodic_next e = next_of(elem, type);
    *e.sw = *prev_sw;
    *e.hw = *prev_hw;
    wmb();
    *prev_sw = elem;
    *prev_hw = (u32)(type == Q_TYPE_ITD ? ((ehci_itd*)elem)->itd_dma : ((ehci_sitd*)elem)->sitd_dma) | type;
}

} // extern "C"
