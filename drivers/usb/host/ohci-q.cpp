// OHCI transfer schedule: EDs on the control and bulk lists and in the
// 32-slot interrupt tree, TD chains per URB, the done list, cancellation
// through the unlink list, and completion codes turned into URB status.
#include <drelm/bug.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "ohci.h"

// Turns URBs into transfer descriptors that the controller reads by DMA, and finished descriptors
// back into URB status. ohci_urb_enqueue finds or creates the endpoint's ED, links it if idle and
// has td_fill append TDs. ohci_work_done later retires them, and finish_urb gives the URB back. An
// ED that runs empty or has an URB cancelled moves to retiring_eds, where finish_unlinks waits for
// a new frame before editing it. ohci->lock guards all this, and finish_urb drops it around the
// completion call. The table is indexed by the 4-bit completion code.
extern "C" const int cc_to_error[16] = {
    0,           // no error
    -EILSEQ,     // CRC
    -EPROTO,     // bit stuffing
    -EILSEQ,     // data toggle mismatch
    -EPIPE,      // stall
    -ETIME,      // device not responding
    -EPROTO,     // PID check failure
    -EPROTO,     // unexpected PID
    -EOVERFLOW,  // data overrun
    -EREMOTEIO,  // data underrun
    -EIO,        // reserved
    -EIO,        // reserved
    -ECOMM,      // buffer overrun
    -ENOSR,      // buffer underrun
    -EALREADY,   // not accessed
    -EALREADY,   // not accessed
};

namespace {

// Covers the address bits that alignment leaves at zero. In hwHeadP they hold the halt and
// toggle-carry flags, so they must be masked off before an address is compared.
constexpr u32 TD_MASK = 0xfu;
constexpr u32 TD_T = 3u << 24;

// The result holds as long as the two frames are less than 32768 apart, roughly 32 seconds.
inline bool tick_before(u16 a, u16 b) { return (s16)(a - b) < 0; }

// The controller reports TDs by bus address, so the hash table filled by td_fill leads back to the
// driver's TD. An address that was never queued gives null.
td* dma_to_td(ohci_hcd* ohci, dma_addr_t td_dma)
{
    td_dma &= ~(dma_addr_t)TD_MASK;
    for (td* t = ohci->td_by_address[td_hash_bucket(td_dma)]; t; t = t->hash_next)
        if (t->td_dma == td_dma)
            return t;
    return nullptr;
}

// The TDs freed here are those that td_fill swapped into priv->td, so the ED's current dummy is
// not among them. queue_link must have been initialised even if the URB was never queued, because
// list_del runs regardless.
void urb_free_priv(ohci_hcd* ohci, ohci_urb_state* priv)
{
    for (int i = priv->td_count - 1; i >= 0; i--)
        if (priv->td[i])
            td_free(ohci, priv->td[i]);
    list_del(&priv->queue_link);
    kfree(priv);
}

// Enters the ED in each slot it repeats in: branch 3 with interval 8 uses slots 3, 11, 19 and 27.
// The software list and the controller's list are changed together, so that prev and prev_p point
// at the same position in both.
void periodic_link(ohci_hcd* ohci, ed* e)
{
    for (unsigned i = e->branch; i < NUM_INTS; i += e->interval) {
        ed** prev = &ohci->tree_heads[i];
        __le32* prev_p = &ohci->hcca_area->int_table[i];
        ed* here = *prev;
        // Longer periods first: shorter ones are shared tails.
        while (here && e != here) {
            if (e->interval > here->interval)
                break;
            prev = &here->list_next;
            prev_p = &here->hwNextED;
            here = *prev;
        }
        // If the walk ended on e itself, this slot already reaches it through a tail shared with
        // an earlier slot, and linking it again would make a loop.
        if (e != here) {
            e->list_next = here;
            if (here)
                e->hwNextED = *prev_p;
            // The ED's own next pointer must be in memory before the ED becomes reachable, because
            // the controller may be walking this slot now.
            wmb();
            *prev = e;
            *prev_p = (u32)e->dma;
            wmb();
        }
        ohci->slot_load[i] += e->load;
    }
    ohci_to_hcd(ohci)->self.bandwidth_allocated += e->load / e->interval;
}

// Mirrors periodic_link. A slot whose shared tail lost the ED in an earlier round simply does not
// find it, but its load is still reduced.
void periodic_unlink(ohci_hcd* ohci, ed* e)
{
    for (unsigned i = e->branch; i < NUM_INTS; i += e->interval) {
        ed** prev = &ohci->tree_heads[i];
        __le32* prev_p = &ohci->hcca_area->int_table[i];
        while (*prev && *prev != e) {
            prev_p = &(*prev)->hwNextED;
            prev = &(*prev)->list_next;
        }
        if (*prev) {
            *prev_p = e->hwNextED;
            *prev = e->list_next;
        }
        ohci->slot_load[i] -= e->load;
    }
    ohci_to_hcd(ohci)->self.bandwidth_allocated -= e->load / e->interval;
}

// Starts taking an ED away from the controller; finish_unlinks completes the job. ED_DEQUEUE keeps
// takeback_td from clearing the skip bit in the meantime.
void start_ed_unlink(ohci_hcd* ohci, ed* e)
{
    e->hwINFO |= ED_DEQUEUE;
    ed_deschedule(ohci, e);
    // list_next is reused for the retiring list, so this must come after ed_deschedule, which
    // still needs the old neighbours.
    e->list_next = ohci->retiring_eds;
    e->list_prev = nullptr;
    ohci->retiring_eds = e;
    // The start-of-frame interrupt tells when the controller has passed it.
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE);
    (void)ohci_readl(ohci, OHCI_CONTROL);
    // The controller may still be working on the ED in the current frame, so the ED is left alone
    // until the next one.
    e->tick = ohci_frame_no(ohci) + 1;
}

// Returns the ED stored in ep->hcpriv, or builds one on first use; null means that memory ran out.
// The allocations use GFP_ATOMIC because the spinlock is held. The settings are fixed at creation,
// so a later URB with another interval does not change them.
ed* ed_get(ohci_hcd* ohci, usb_host_endpoint* ep, usb_device* udev, unsigned pipe, int interval)
{
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    ed* e = (ed*)ep->hcpriv;
    if (!e) {
        e = ed_alloc(ohci, GFP_ATOMIC);
        if (!e)
            goto done;
        td* dummy = td_alloc(ohci, GFP_ATOMIC);
        if (!dummy) {
            ed_free(ohci, e);
            e = nullptr;
            goto done;
        }
        e->dummy = dummy;
        // Equal head and tail mean an empty queue. The dummy TD marks the end, and the controller
        // stops there without executing it.
        e->hwTailP = (u32)dummy->td_dma;
        e->hwHeadP = e->hwTailP;
        e->state = ED_IDLE;

        bool is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
        e->type = usb_pipetype(pipe);
        u32 info = usb_pipedevice(pipe);
        info |= (ep->desc.bEndpointAddress & 0x0f) << 7;
        info |= (u32)usb_endpoint_maxp(&ep->desc) << 16;
        if (udev->speed == USB_SPEED_LOW)
            info |= ED_LOWSPEED;
        // A control ED has no fixed direction, because its setup, data and status stages differ.
        // Each TD gives its own.
        if (e->type != PIPE_CONTROL) {
            info |= is_out ? ED_OUT : ED_IN;
            if (e->type != PIPE_BULK) {
                if (e->type == PIPE_ISOCHRONOUS)
                    info |= ED_ISO;
                else if (interval > 32)
                    interval = 32;
                e->interval = interval;
                // usb_calc_bus_time returns nanoseconds, and the division gives the microseconds
                // that balance compares with its limit.
                e->load = usb_calc_bus_time(udev->speed, !is_out, e->type == PIPE_ISOCHRONOUS,
                                            usb_endpoint_maxp(&ep->desc)) /
                          1000;
            }
        }
        e->hwINFO = info;
        ep->hcpriv = e;
    }
done:
    spin_unlock_irqrestore(&ohci->lock, flags);
    return e;
}

// Splits the URB into TDs and wakes the list they are on. The number of td_fill calls must match
// the td_count set by ohci_urb_enqueue, since the URB finishes when that many TDs are retired.
// Called with the lock held and urb->hcpriv set.
void td_submit_urb(ohci_hcd* ohci, urb* urb)
{
    ohci_urb_state* priv = (ohci_urb_state*)urb->hcpriv;
    ed* e = priv->ed;
    usb_bus* bus = &ohci_to_hcd(ohci)->self;
    dma_addr_t data = urb->transfer_buffer_length ? urb->transfer_dma : 0;
    int data_len = urb->transfer_buffer_length;
    bool is_out = usb_pipeout(urb->pipe);
    bool periodic = false;
    int cnt = 0;
    u32 info;

    // A cleared toggle in the USB core means that the endpoint was reset, so the ED must restart
    // at DATA0. The core's bit is then set just as a marker, because the controller tracks the
    // real toggle in ED_C.
    if (!usb_gettoggle(urb->dev, usb_pipeendpoint(urb->pipe), is_out)) {
        usb_settoggle(urb->dev, usb_pipeendpoint(urb->pipe), is_out, 1);
        e->hwHeadP &= ~ED_C;
    }
    // For isochronous URBs this count may already include late packets that ohci_urb_enqueue
    // decided to skip.
    if (e->type != PIPE_ISOCHRONOUS)
        priv->tds_retired = 0;
    list_add(&priv->queue_link, &ohci->queued_urbs);

    switch (e->type) {
    case PIPE_INTERRUPT:
        // True just for the first periodic URB, when the periodic list still has to be switched
        // on. The counters go down again in finish_urb.
        periodic = bus->bandwidth_int_reqs++ == 0 && bus->bandwidth_isoc_reqs == 0;
        [[fallthrough]];
    case PIPE_BULK:
        info = TD_CC | TD_T_TOGGLE | (is_out ? TD_DP_OUT : TD_DP_IN);
        // A TD can cross one page boundary, so 4096 bytes fit at any start offset. A transfer of
        // 10000 bytes becomes 4096, 4096 and 1808.
        while (data_len > 4096) {
            td_fill(ohci, info, data, 4096, urb, cnt);
            data += 4096;
            data_len -= 4096;
            cnt++;
        }
        // Only the last TD accepts a short packet quietly. A short packet in an earlier one halts
        // the ED, so that the controller does not run on into the URB's remaining TDs.
        if (!(urb->transfer_flags & URB_SHORT_NOT_OK))
            info |= TD_R;
        td_fill(ohci, info, data, data_len, urb, cnt);
        cnt++;
        if ((urb->transfer_flags & URB_ZERO_PACKET) && cnt < priv->td_count) {
            td_fill(ohci, info, 0, 0, urb, cnt);
            cnt++;
        }
        if (e->type == PIPE_BULK) {
            // The TDs must be visible in memory before the controller is told that the list has
            // work.
            wmb();
            ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
        }
        break;
    case PIPE_CONTROL:
        info = TD_CC | TD_DP_SETUP | TD_T_DATA0;
        td_fill(ohci, info, urb->setup_dma, 8, urb, cnt++);
        if (data_len > 0) {
            info = TD_CC | TD_R | TD_T_DATA1 | (is_out ? TD_DP_OUT : TD_DP_IN);
            td_fill(ohci, info, data, data_len, urb, cnt++);
        }
        // The status stage runs opposite to the data stage and uses DATA1. Without a data stage it
        // is IN.
        info = (is_out || data_len == 0) ? TD_CC | TD_DP_IN | TD_T_DATA1 : TD_CC | TD_DP_OUT | TD_T_DATA1;
        td_fill(ohci, info, data, 0, urb, cnt++);
        wmb();
        ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
        break;
    case PIPE_ISOCHRONOUS:
        // Starts after the skipped late packets, while cnt still counts from the URB's first
        // packet so that each frame number stays right.
        for (cnt = priv->tds_retired; cnt < urb->number_of_packets; cnt++) {
            u32 frame = (urb->start_frame + cnt * e->interval) & 0xffff;
            td_fill(ohci, TD_CC | TD_ISO | frame, data + urb->iso_frame_desc[cnt].offset,
                    urb->iso_frame_desc[cnt].length, urb, cnt);
        }
        periodic = bus->bandwidth_isoc_reqs++ == 0 && bus->bandwidth_int_reqs == 0;
        break;
    }
    if (periodic) {
        wmb();
        ohci->control_copy |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
        ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
    }
}

// Takes the TD off its queue and adds its byte count to the URB. -EINPROGRESS stands for no error,
// and finish_urb turns it into 0. Isochronous errors go into the packet's own descriptor instead.
int td_done(ohci_hcd* ohci, urb* urb, td* t)
{
    (void)ohci;
    u32 tdINFO = t->hwINFO;
    int status = -EINPROGRESS;
    list_del(&t->td_list);

    if (tdINFO & TD_ISO) {
        // The controller never touched a TD whose own code is not 0.
        if (TD_CC_GET(tdINFO) != 0)
            return status;
        u16 tdPSW = t->hwPSW[0];
        int cc = IPSW_CC(tdPSW);
        unsigned dlen;
        if (usb_pipeout(urb->pipe)) {
            dlen = urb->iso_frame_desc[t->index].length;
        } else {
            // A short isochronous read is normal. The packet's actual length already tells the
            // driver about it.
            if (cc == TD_DATAUNDERRUN)
                cc = TD_CC_NOERROR;
            dlen = tdPSW & 0x3ff;
        }
        urb->actual_length += dlen;
        urb->iso_frame_desc[t->index].actual_length = dlen;
        urb->iso_frame_desc[t->index].status = cc_to_error[cc];
        return status;
    }

    int cc = TD_CC_GET(tdINFO);
    if (cc == TD_DATAUNDERRUN && !(urb->transfer_flags & URB_SHORT_NOT_OK))
        cc = TD_CC_NOERROR;
    // Codes 0x0e and 0x0f mean that the controller never processed the TD, as with a cancelled
    // one, so they are not reported as errors.
    if (cc != TD_CC_NOERROR && cc < 0x0e)
        status = cc_to_error[cc];
    u32 tdBE = t->hwBE;
    // The setup packet of a control URB does not count as data, and hwBE is 0 for a TD without a
    // buffer.
    if ((usb_pipetype(urb->pipe) != PIPE_CONTROL || t->index != 0) && tdBE != 0) {
        // The controller zeroes hwCBP when the whole buffer is done. With a start of 0x1000 and an
        // end of 0x1fff, zero means 4096 bytes, while a hwCBP of 0x1200 means 512.
        if (t->hwCBP == 0)
            urb->actual_length += tdBE - (u32)t->buffer_start + 1;
        else
            urb->actual_length += t->hwCBP - (u32)t->buffer_start;
    }
    return status;
}

// Frees the URB's TDs and returns it to its driver. The lock is dropped during the completion call
// because the driver may submit or cancel URBs there, so callers must not trust list positions
// they held before.
void finish_urb(ohci_hcd* ohci, urb* urb, int status)
{
    usb_hcd* hcd = ohci_to_hcd(ohci);
    urb_free_priv(ohci, (ohci_urb_state*)urb->hcpriv);
    urb->hcpriv = nullptr;
    if (status == -EINPROGRESS)
        status = 0;
    switch (usb_pipetype(urb->pipe)) {
    case PIPE_ISOCHRONOUS:
        hcd->self.bandwidth_isoc_reqs--;
        break;
    case PIPE_INTERRUPT:
        hcd->self.bandwidth_int_reqs--;
        break;
    }
    usb_hcd_unlink_urb_from_ep(hcd, urb);
    spin_unlock(&ohci->lock);
    usb_hcd_giveback_urb(hcd, urb, status);
    spin_lock(&ohci->lock);
    // Tested after the lock is taken again, since the completion call may have queued new periodic
    // URBs that need the list to stay on.
    if (hcd->self.bandwidth_isoc_reqs == 0 && hcd->self.bandwidth_int_reqs == 0 &&
        (ohci->control_copy & (OHCI_CTRL_PLE | OHCI_CTRL_IE))) {
        ohci->control_copy &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
        ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
    }
}

// A halted ED: the URB's later TDs are dropped and the ED skipped until
// the URB has been given back.
void ed_halted(ohci_hcd* ohci, td* t)
{
    (void)ohci;
    urb* urb = t->urb;
    ohci_urb_state* priv = (ohci_urb_state*)urb->hcpriv;
    ed* e = t->ed;
    // Rewriting hwHeadP below would lose the data toggle, so it is saved to be merged back in.
    u32 toggle = e->hwHeadP & ED_C;

    // The skip bit must reach memory before the halt bit is cleared, or the controller could
    // resume the queue while it is being edited.
    e->hwINFO |= ED_SKIP;
    wmb();
    e->hwHeadP &= ~ED_H;

    list_head* tmp = t->td_list.next;
    while (tmp != &e->queued_tds) {
        td* next = list_entry(tmp, td, td_list);
        // The successor is read before list_del, which spoils the links of the removed entry.
        tmp = next->td_list.next;
        if (next->urb != urb)
            break;
        list_del(&next->td_list);
        // The dropped TDs count as retired, so the failed TD becomes the last one and takeback_td
        // finishes the URB with its error. Their memory is released through priv->td.
        priv->tds_retired++;
        e->hwHeadP = next->hwNextTD | toggle;
    }
}

// Retires one TD and finishes the URB when it was the last. The status passed on is that of this
// TD alone, which works because an error drops the TDs after it.
void takeback_td(ohci_hcd* ohci, td* t)
{
    ed* e = t->ed;
    urb* urb = t->urb;
    ohci_urb_state* priv = (ohci_urb_state*)urb->hcpriv;
    int status = td_done(ohci, urb, t);
    priv->tds_retired++;
    if (priv->tds_retired >= priv->td_count)
        finish_urb(ohci, urb, status);

    if (list_empty(&e->queued_tds)) {
        // An ED with nothing queued leaves the schedule, so that the controller does not keep
        // visiting it. One that is already being unlinked is not started again.
        if (e->state == ED_OPER)
            start_ed_unlink(ohci, e);
    } else if ((e->hwINFO & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
        // A halted ED restarts once its failed URB is gone.
        td* first = list_first_entry(&e->queued_tds, td, td_list);
        // If the next TD is already marked done, it is still to be retired from the done list, and
        // the restart is left to a later call.
        if (!(first->hwINFO & TD_DONE)) {
            e->hwINFO &= ~ED_SKIP;
            if (e->type == PIPE_CONTROL)
                ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
            else if (e->type == PIPE_BULK)
                ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
        }
    }
}

} // namespace

extern "C" {

td* td_alloc(ohci_hcd* ohci, gfp_t mem_flags)
{
    dma_addr_t dma;
    td* t = (td*)dma_pool_alloc(ohci->td_dma_pool, mem_flags, &dma);
    if (t) {
        memset(t, 0, sizeof(*t));
        // Until td_fill links it, the TD points at itself, so a dummy has no stray next address.
        t->hwNextTD = (u32)dma;
        t->td_dma = dma;
        INIT_LIST_HEAD(&t->td_list);
    }
    return t;
}

// A TD that was allocated but never filled is not in the hash table. The walk then ends at null
// and only the memory is released.
void td_free(ohci_hcd* ohci, td* t)
{
    td** prev = &ohci->td_by_address[td_hash_bucket(t->td_dma)];
    while (*prev && *prev != t)
        prev = &(*prev)->hash_next;
    if (*prev)
        *prev = t->hash_next;
    dma_pool_free(ohci->td_dma_pool, t, t->td_dma);
}

ed* ed_alloc(ohci_hcd* ohci, gfp_t mem_flags)
{
    dma_addr_t dma;
    ed* e = (ed*)dma_pool_alloc(ohci->ed_dma_pool, mem_flags, &dma);
    if (e) {
        memset(e, 0, sizeof(*e));
        INIT_LIST_HEAD(&e->queued_tds);
        e->dma = dma;
    }
    return e;
}

void ed_free(ohci_hcd* ohci, ed* e) { dma_pool_free(ohci->ed_dma_pool, e, e->dma); }

// The least-loaded tree slot whose every repetition stays within 900
// microseconds with this load; ties go to the lowest slot.
int balance(ohci_hcd* ohci, int interval, int load)
{
    int branch = -ENOSPC;
    // The tree has NUM_INTS slots, so a longer period is placed as if it repeated once per round.
    if (interval > (int)NUM_INTS)
        interval = NUM_INTS;
    for (int i = 0; i < interval; i++) {
        if (branch < 0 || ohci->slot_load[branch] > ohci->slot_load[i]) {
            int j;
            // With interval 8, candidate 3 is checked in slots 3, 11, 19 and 27, and one overfull
            // slot rules it out. If no candidate passes, the result stays -ENOSPC.
            for (j = i; j < (int)NUM_INTS; j += interval)
                if (ohci->slot_load[j] + load > 900)
                    break;
            if (j < (int)NUM_INTS)
                continue;
            branch = i;
        }
    }
    return branch;
}

// Links an idle ED into the list for its type. Control and bulk EDs go to the tail; periodic ones
// need bandwidth and can be refused with a negative error, in which case nothing has been linked.
int ed_schedule(ohci_hcd* ohci, ed* e)
{
    e->list_prev = nullptr;
    e->list_next = nullptr;
    e->hwNextED = 0;
    wmb();

    switch (e->type) {
    case PIPE_CONTROL:
        if (!ohci->control_tail) {
            WARN_ON(ohci->control_copy & OHCI_CTRL_CLE);
            ohci_writel(ohci, (u32)e->dma, OHCI_ED_CONTROLHEAD);
        } else {
            ohci->control_tail->list_next = e;
            ohci->control_tail->hwNextED = (u32)e->dma;
        }
        e->list_prev = ohci->control_tail;
        // While EDs are retiring, the list is not switched on here, because the controller may
        // still hold one of them as its current ED. finish_unlinks enables it when none is left.
        if (!ohci->control_tail && !ohci->retiring_eds) {
            wmb();
            ohci->control_copy |= OHCI_CTRL_CLE;
            // Zero makes the controller start from the list head instead of continuing at an ED it
            // remembers.
            ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
            ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
        }
        ohci->control_tail = e;
        break;
    case PIPE_BULK:
        if (!ohci->bulk_tail) {
            WARN_ON(ohci->control_copy & OHCI_CTRL_BLE);
            ohci_writel(ohci, (u32)e->dma, OHCI_ED_BULKHEAD);
        } else {
            ohci->bulk_tail->list_next = e;
            ohci->bulk_tail->hwNextED = (u32)e->dma;
        }
        e->list_prev = ohci->bulk_tail;
        if (!ohci->bulk_tail && !ohci->retiring_eds) {
            wmb();
            ohci->control_copy |= OHCI_CTRL_BLE;
            ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
            ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
        }
        ohci->bulk_tail = e;
        break;
    default: {
        int branch = balance(ohci, e->interval, e->load);
        if (branch < 0)
            return branch;
        e->branch = branch;
        periodic_link(ohci, e);
        break;
    }
    }
    // Only an ED that made it into a list is operational; a refused one
    // stays idle so that the next URB tries again.
    e->state = ED_OPER;
    return 0;
}

// Cuts the ED out of its list but leaves its own hwNextED intact, so a controller that is on it
// now can still move on. finish_unlinks clears that pointer once the frame has passed.
void ed_deschedule(ohci_hcd* ohci, ed* e)
{
    e->hwINFO |= ED_SKIP;
    wmb();
    e->state = ED_UNLINK;

    switch (e->type) {
    case PIPE_CONTROL:
    case PIPE_BULK: {
        bool control = e->type == PIPE_CONTROL;
        ed** tail = control ? &ohci->control_tail : &ohci->bulk_tail;
        if (!e->list_prev) {
            // First and last at once means that the list becomes empty, so its processing is
            // turned off instead of giving it a null head.
            if (!e->hwNextED) {
                ohci->control_copy &= control ? ~OHCI_CTRL_CLE : ~OHCI_CTRL_BLE;
                ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
            } else {
                ohci_writel(ohci, e->hwNextED, control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
            }
        } else {
            e->list_prev->list_next = e->list_next;
            e->list_prev->hwNextED = e->hwNextED;
        }
        if (*tail == e) {
            *tail = e->list_prev;
            if (*tail)
                (*tail)->list_next = nullptr;
        } else if (e->list_next) {
            e->list_next->list_prev = e->list_prev;
        }
        break;
    }
    default:
        periodic_unlink(ohci, e);
        break;
    }
}

// Appends one TD to the ED's queue. The controller stops at hwTailP, so everything can be filled
// in before the tail is moved, and that last write hands over the TD. The caller holds the lock.
void td_fill(ohci_hcd* ohci, u32 info, dma_addr_t data, int len, urb* urb, int index)
{
    ohci_urb_state* priv = (ohci_urb_state*)urb->hcpriv;
    bool is_iso = info & TD_ISO;

    // The ED's dummy is filled; the URB's own TD becomes the new dummy.
    td* td_pt = priv->td[index];
    td* t = priv->td[index] = priv->ed->dummy;
    priv->ed->dummy = td_pt;

    t->ed = priv->ed;
    t->done_next = nullptr;
    t->index = index;
    t->urb = urb;
    t->buffer_start = data;
    if (!len)
        data = 0;
    // Only the final TD asks for a prompt interrupt. The value 6 lets the controller wait up to
    // six frames before it reports the others, which saves interrupts.
    if (index != priv->td_count - 1 || (urb->transfer_flags & URB_NO_INTERRUPT))
        info |= TD_DI_SET(6);
    t->hwINFO = info;
    if (is_iso) {
        t->hwCBP = (u32)data & 0xfffff000u;
        // An isochronous TD splits the address into a page and an offset: 0x12345678 gives a hwCBP
        // of 0x12345000 and a hwPSW of 0xe678. The top bits mark the packet as not accessed.
        t->hwPSW[0] = (u16)((data & 0x0fff) | 0xe000);
        t->ed->last_iso_frame = info & 0xffff;
    } else {
        t->hwCBP = (u32)data;
    }
    // hwBE is the address of the last byte, not the one after it, hence the minus one.
    t->hwBE = data ? (u32)(data + len - 1) : 0;
    t->hwNextTD = (u32)td_pt->td_dma;
    list_add_tail(&t->td_list, &t->ed->queued_tds);

    unsigned bucket = td_hash_bucket(t->td_dma);
    t->hash_next = ohci->td_by_address[bucket];
    ohci->td_by_address[bucket] = t;

    // Without this barrier the controller could see the new tail and fetch a half-written TD.
    wmb();
    t->ed->hwTailP = t->hwNextTD;
}

// Takes the done list from the HCCA and retires its TDs in completion
// order.
void ohci_work_done(ohci_hcd* ohci)
{
    u32 td_dma = ohci->hcca_area->done_head;
    // Emptied before the handler clears the interrupt bit, so a new list from the controller
    // cannot be overwritten.
    ohci->hcca_area->done_head = 0;
    wmb();

    td* td_rev = nullptr;
    while (td_dma) {
        td* t = dma_to_td(ohci, td_dma);
        // Following an unknown entry would mean reading a bad address, so the walk stops. The TDs
        // collected up to then are still retired.
        if (!t) {
            dev_err(ohci_dev(ohci), "bad entry %8x\n", td_dma);
            break;
        }
        t->hwINFO |= TD_DONE;
        int cc = TD_CC_GET(t->hwINFO);
        // Later TDs of the failed URB are removed now, during the first pass, so the second pass
        // does not take them for unfinished work.
        if (cc != TD_CC_NOERROR && (t->ed->hwHeadP & ED_H))
            ed_halted(ohci, t);
        // The controller puts each finished TD at the front, so the list arrives newest first.
        // Pushing each one in front again restores the order of completion.
        t->done_next = td_rev;
        td_rev = t;
        td_dma = t->hwNextTD;
    }

    while (td_rev) {
        td* t = td_rev;
        td_rev = t->done_next;
        ed* e = t->ed;
        // TDs queued before this one are finished too, even unreported;
        // those still on the done list are retired when their turn comes.
        while (!list_empty(&e->queued_tds)) {
            td* first = list_first_entry(&e->queued_tds, td, td_list);
            if (first == t || (first->hwINFO & TD_DONE))
                break;
            takeback_td(ohci, first);
        }
        takeback_td(ohci, t);
    }
}

// Completes the removal of EDs whose waiting frame has passed: unlinked URBs are finished, and an
// ED that still has TDs goes back on the schedule. If the controller is not running, it does not
// wait for frames. finish_urb drops the lock here, so both levels start again after a completion.
void finish_unlinks(ohci_hcd* ohci, u16 tick)
{
rescan_all:
    for (ed **last = &ohci->retiring_eds, *e = *last; e; e = *last) {
        if (ohci->run_state == OHCI_RH_RUNNING) {
            if (tick_before(tick, e->tick)) {
                last = &e->list_next;
                continue;
            }
            if (!list_empty(&e->queued_tds)) {
                td* first = list_first_entry(&e->queued_tds, td, td_list);
                // A mismatch means that the controller has finished TDs which ohci_work_done has
                // not retired yet. The ED must wait, or those TDs would be handled in the wrong
                // order.
                if ((u32)first->td_dma != (e->hwHeadP & ~TD_MASK)) {
                    last = &e->list_next;
                    continue;
                }
            }
        }
        *last = e->list_next;
        e->list_next = nullptr;
        bool modified = false;

        bool completed;
        do {
            completed = false;
            // prev follows the hardware pointer that leads to the current TD, so a cancelled TD
            // can be bypassed while TDs of other URBs stay linked.
            __le32* prev = &e->hwHeadP;
            td *t, *tmp;
            list_for_each_entry_safe(t, tmp, &e->queued_tds, td_list)
            {
                urb* urb = t->urb;
                ohci_urb_state* priv = (ohci_urb_state*)urb->hcpriv;
                if (!urb->unlinked) {
                    prev = &t->hwNextTD;
                    continue;
                }
                // When prev is hwHeadP, its low bits hold the halt and toggle flags, which must
                // survive the new address.
                u32 savebits = *prev & TD_MASK;
                *prev = t->hwNextTD | savebits;
                u32 tdINFO = t->hwINFO;
                // A TD that names its toggle overrides the carry bit, which is set to match. TDs
                // that take their toggle from the ED leave it as it is.
                if ((tdINFO & TD_T) == TD_T_DATA0)
                    e->hwHeadP &= ~ED_C;
                else if ((tdINFO & TD_T) == TD_T_DATA1)
                    e->hwHeadP |= ED_C;
                td_done(ohci, urb, t);
                priv->tds_retired++;
                if (priv->tds_retired >= priv->td_count) {
                    modified = completed = true;
                    finish_urb(ohci, urb, 0);
                    break;  // the list may have changed while the lock was dropped
                }
            }
        } while (completed && !list_empty(&e->queued_tds));

        e->state = ED_IDLE;
        e->hwHeadP &= ~ED_H;
        e->hwNextED = 0;
        wmb();
        // The skip bit is cleared last, after the barrier, so that the controller cannot use the
        // ED with its old halt bit or next pointer.
        e->hwINFO &= ~(ED_SKIP | ED_DEQUEUE);
        if (!list_empty(&e->queued_tds) && ohci->run_state == OHCI_RH_RUNNING)
            ed_schedule(ohci, e);
        // A completion call may have put more EDs on the list or removed some, so last may be
        // stale and the scan starts over.
        if (modified)
            goto rescan_all;
    }

    // With nothing retiring, lists that ed_schedule left off can be enabled now. The filled flags
    // are set as well, since the controller may have stopped looking at a list it had found empty.
    if (ohci->run_state == OHCI_RH_RUNNING && !ohci->retiring_eds) {
        u32 command = 0, control = 0;
        if (ohci->control_tail) {
            command |= OHCI_CLF;
            if (!(ohci->control_copy & OHCI_CTRL_CLE)) {
                control |= OHCI_CTRL_CLE;
                ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
            }
        }
        if (ohci->bulk_tail) {
            command |= OHCI_BLF;
            if (!(ohci->control_copy & OHCI_CTRL_BLE)) {
                control |= OHCI_CTRL_BLE;
                ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
            }
        }
        if (control) {
            ohci->control_copy |= control;
            ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
        }
        if (command)
            ohci_writel(ohci, command, OHCI_CMDSTATUS);
    }
}

// Allocates what it can before taking the lock, then checks again that the controller is running.
// A failure returns the error and frees the URB's private data, but the ED stays with the endpoint
// for later URBs.
int ohci_urb_enqueue(usb_hcd* hcd, urb* urb, gfp_t mem_flags)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    unsigned pipe = urb->pipe;
    ed* e = ed_get(ohci, urb->ep, urb->dev, pipe, urb->interval);
    if (!e)
        return -ENOMEM;

    int size = 0;
    switch (e->type) {
    case PIPE_CONTROL:
        // The data stage of a control transfer uses a single TD, which limits it to 4096 bytes.
        if (urb->transfer_buffer_length > 4096)
            return -EMSGSIZE;
        size = 2 + (urb->transfer_buffer_length > 0);
        break;
    case PIPE_ISOCHRONOUS:
        size = urb->number_of_packets;
        break;
    default: {
        size = urb->transfer_buffer_length / 4096;
        if (urb->transfer_buffer_length % 4096)
            size++;
        // A length that is a multiple of the packet size needs an extra empty TD if
        // URB_ZERO_PACKET is set. 4096 bytes with 64-byte packets take two TDs, while an empty
        // transfer takes one either way.
        unsigned maxp = usb_maxpacket(urb->dev, pipe, usb_pipeout(pipe));
        if (size == 0)
            size = 1;
        else if ((urb->transfer_flags & URB_ZERO_PACKET) && maxp &&
                 urb->transfer_buffer_length % maxp == 0)
            size++;
        break;
    }
    }

    ohci_urb_state* priv = (ohci_urb_state*)kzalloc(sizeof(*priv) + size * sizeof(td*), mem_flags);
    if (!priv)
        return -ENOMEM;
    INIT_LIST_HEAD(&priv->queue_link);
    priv->td_count = size;
    priv->ed = e;
    for (int i = 0; i < size; i++) {
        priv->td[i] = td_alloc(ohci, mem_flags);
        if (!priv->td[i]) {
            // Only the first i entries were filled, so the count is cut to match before they are
            // freed.
            priv->td_count = i;
            urb_free_priv(ohci, priv);
            return -ENOMEM;
        }
    }

    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    int retval;
    if (!HCD_HW_ACCESSIBLE(hcd) || ohci->run_state != OHCI_RH_RUNNING) {
        retval = -ENODEV;
        goto fail;
    }
    retval = usb_hcd_link_urb_to_ep(hcd, urb);
    if (retval)
        goto fail;

    // An ED in ED_UNLINK is not linked here. The new TDs are just added to its queue, and
    // finish_unlinks puts the ED back when it sees them.
    if (e->state == ED_IDLE) {
        retval = ed_schedule(ohci, e);
        if (retval < 0) {
            usb_hcd_unlink_urb_from_ep(hcd, urb);
            goto fail;
        }
        if (e->type == PIPE_ISOCHRONOUS) {
            u16 frame = ohci_frame_no(ohci);
            // Starts at least 8 frames ahead, rounded to the ED's slot. Frame 1000 with interval 8
            // and branch 3 gives 1008 and then 1011. The masking needs an interval that is a power
            // of two.
            frame += max_t(u16, 8, e->interval);
            frame &= ~(e->interval - 1);
            frame |= e->branch;
            urb->start_frame = frame;
        }
    } else if (e->type == PIPE_ISOCHRONOUS) {
        // A busy stream goes on one interval after its last queued packet. next is the earliest
        // frame that can still be met.
        u16 next = ohci_frame_no(ohci) + 1;
        u16 frame = e->last_iso_frame + e->interval;
        if (tick_before(frame, next)) {
            if (urb->transfer_flags & URB_ISO_ASAP) {
                // Moves forward by whole intervals, so the stream stays in its slot. With frame
                // 100, next 109 and interval 8, (9 + 7) / 8 * 8 = 16 gives frame 116.
                frame += ((u16)(next - frame) + e->interval - 1) / e->interval * e->interval;
            } else {
                // If even the last packet is too late, nothing could be sent and the URB is
                // refused with -EXDEV.
                if (tick_before(frame + e->interval * (urb->number_of_packets - 1), next)) {
                    usb_hcd_unlink_urb_from_ep(hcd, urb);
                    retval = -EXDEV;
                    goto fail;
                }
                // The packets already in the past are not queued.
                priv->tds_retired = DIV_ROUND_UP((u16)(next - frame), e->interval);
            }
        }
        urb->start_frame = frame;
    }

    urb->hcpriv = priv;
    td_submit_urb(ohci, urb);
// The success path comes through here too, with retval 0, and keeps priv.
fail:
    if (retval)
        urb_free_priv(ohci, priv);
    spin_unlock_irqrestore(&ohci->lock, flags);
    return retval;
}

// Marks the URB as unlinked and returns the error from the check if it cannot be cancelled. On a
// running controller a return of 0 means that cancellation has begun; the URB itself comes back
// later through finish_unlinks.
int ohci_urb_dequeue(usb_hcd* hcd, urb* urb, int status)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    spin_lock_irqsave_guard g(&ohci->lock);
    int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
    if (rc == 0) {
        ohci_urb_state* priv = (ohci_urb_state*)urb->hcpriv;
        if (ohci->run_state == OHCI_RH_RUNNING) {
            // The URB finishes at a later start-of-frame, once the
            // controller no longer sees the ED.
            if (priv && priv->ed->state == ED_OPER)
                start_ed_unlink(ohci, priv->ed);
        } else if (priv) {
            finish_urb(ohci, urb, status);
        }
    }
    return rc;
}

// Waits until the endpoint's ED has left the schedule, then frees it. The wait sleeps with the
// lock released, so it must be called from a context that can sleep.
void ohci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    ed* e = (ed*)ep->hcpriv;
    if (!e)
        return;
    unsigned limit = 1000;
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&ohci->lock, flags);
        bool sanitize = ohci->run_state != OHCI_RH_RUNNING;
        if (!sanitize && e->state == ED_UNLINK) {
            // Up to 1000 waits of one tick each are allowed before the ED is taken off by force.
            if (limit-- == 0) {
                dev_warn(hcd->self.controller, "ED unlink timeout\n");
                sanitize = true;
            } else {
                spin_unlock_irqrestore(&ohci->lock, flags);
                schedule_timeout_uninterruptible(1);
                continue;
            }
        }
        // Used when no start-of-frame can be expected to finish the unlink, so finish_unlinks is
        // called from here instead of from the interrupt handler.
        if (sanitize) {
            e->state = ED_IDLE;
            finish_unlinks(ohci, 0);
            // After a timeout the ED may still wait for its start of frame.
            for (ed** p = &ohci->retiring_eds; *p; p = &(*p)->list_next)
                if (*p == e) {
                    *p = e->list_next;
                    break;
                }
        }
        break;
    }
    // Freeing is allowed only when no list and no TD refers to the ED any longer. The dummy
    // belongs to the ED and not to an URB, so it must be freed separately.
    if (e->state == ED_IDLE && list_empty(&e->queued_tds)) {
        td_free(ohci, e->dummy);
        ed_free(ohci, e);
    } else {
        dev_err(hcd->self.controller, "leak ed %p (#%02x) state %d%s\n", e, ep->desc.bEndpointAddress,
                e->state, list_empty(&e->queued_tds) ? "" : " (has tds)");
        td_free(ohci, e->dummy);
    }
    ep->hcpriv = nullptr;
    spin_unlock_irqrestore(&ohci->lock, flags);
}

} // extern "C"
