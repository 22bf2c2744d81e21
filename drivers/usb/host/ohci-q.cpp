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

constexpr u32 TD_MASK = 0xfu;
constexpr u32 TD_T = 3u << 24;

inline bool tick_before(u16 a, u16 b) { return (s16)(a - b) < 0; }

td* dma_to_td(ohci_hcd* ohci, dma_addr_t td_dma)
{
    td_dma &= ~(dma_addr_t)TD_MASK;
    for (td* t = ohci->td_hash[td_hash_bucket(td_dma)]; t; t = t->td_hash)
        if (t->td_dma == td_dma)
            return t;
    return nullptr;
}

void urb_free_priv(ohci_hcd* ohci, urb_priv* priv)
{
    for (int i = priv->length - 1; i >= 0; i--)
        if (priv->td[i])
            td_free(ohci, priv->td[i]);
    list_del(&priv->pending);
    kfree(priv);
}

void periodic_link(ohci_hcd* ohci, ed* e)
{
    for (unsigned i = e->branch; i < NUM_INTS; i += e->interval) {
        ed** prev = &ohci->periodic[i];
        __le32* prev_p = &ohci->hcca->int_table[i];
        ed* here = *prev;
        // Longer periods first: shorter ones are shared tails.
        while (here && e != here) {
            if (e->interval > here->interval)
                break;
            prev = &here->ed_next;
            prev_p = &here->hwNextED;
            here = *prev;
        }
        if (e != here) {
            e->ed_next = here;
            if (here)
                e->hwNextED = *prev_p;
            wmb();
            *prev = e;
            *prev_p = (u32)e->dma;
            wmb();
        }
        ohci->load[i] += e->load;
    }
    ohci_to_hcd(ohci)->self.bandwidth_allocated += e->load / e->interval;
}

void periodic_unlink(ohci_hcd* ohci, ed* e)
{
    for (unsigned i = e->branch; i < NUM_INTS; i += e->interval) {
        ed** prev = &ohci->periodic[i];
        __le32* prev_p = &ohci->hcca->int_table[i];
        while (*prev && *prev != e) {
            prev_p = &(*prev)->hwNextED;
            prev = &(*prev)->ed_next;
        }
        if (*prev) {
            *prev_p = e->hwNextED;
            *prev = e->ed_next;
        }
        ohci->load[i] -= e->load;
    }
    ohci_to_hcd(ohci)->self.bandwidth_allocated -= e->load / e->interval;
}

void start_ed_unlink(ohci_hcd* ohci, ed* e)
{
    e->hwINFO |= ED_DEQUEUE;
    ed_deschedule(ohci, e);
    e->ed_next = ohci->ed_rm_list;
    e->ed_prev = nullptr;
    ohci->ed_rm_list = e;
    // The start-of-frame interrupt tells when the controller has passed it.
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE);
    (void)ohci_readl(ohci, OHCI_CONTROL);
    e->tick = ohci_frame_no(ohci) + 1;
}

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
        if (e->type != PIPE_CONTROL) {
            info |= is_out ? ED_OUT : ED_IN;
            if (e->type != PIPE_BULK) {
                if (e->type == PIPE_ISOCHRONOUS)
                    info |= ED_ISO;
                else if (interval > 32)
                    interval = 32;
                e->interval = interval;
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

void td_submit_urb(ohci_hcd* ohci, urb* urb)
{
    urb_priv* priv = (urb_priv*)urb->hcpriv;
    ed* e = priv->ed;
    usb_bus* bus = &ohci_to_hcd(ohci)->self;
    dma_addr_t data = urb->transfer_buffer_length ? urb->transfer_dma : 0;
    int data_len = urb->transfer_buffer_length;
    bool is_out = usb_pipeout(urb->pipe);
    bool periodic = false;
    int cnt = 0;
    u32 info;

    if (!usb_gettoggle(urb->dev, usb_pipeendpoint(urb->pipe), is_out)) {
        usb_settoggle(urb->dev, usb_pipeendpoint(urb->pipe), is_out, 1);
        e->hwHeadP &= ~ED_C;
    }
    if (e->type != PIPE_ISOCHRONOUS)
        priv->td_cnt = 0;
    list_add(&priv->pending, &ohci->pending);

    switch (e->type) {
    case PIPE_INTERRUPT:
        periodic = bus->bandwidth_int_reqs++ == 0 && bus->bandwidth_isoc_reqs == 0;
        [[fallthrough]];
    case PIPE_BULK:
        info = TD_CC | TD_T_TOGGLE | (is_out ? TD_DP_OUT : TD_DP_IN);
        while (data_len > 4096) {
            td_fill(ohci, info, data, 4096, urb, cnt);
            data += 4096;
            data_len -= 4096;
            cnt++;
        }
        if (!(urb->transfer_flags & URB_SHORT_NOT_OK))
            info |= TD_R;
        td_fill(ohci, info, data, data_len, urb, cnt);
        cnt++;
        if ((urb->transfer_flags & URB_ZERO_PACKET) && cnt < priv->length) {
            td_fill(ohci, info, 0, 0, urb, cnt);
            cnt++;
        }
        if (e->type == PIPE_BULK) {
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
        info = (is_out || data_len == 0) ? TD_CC | TD_DP_IN | TD_T_DATA1 : TD_CC | TD_DP_OUT | TD_T_DATA1;
        td_fill(ohci, info, data, 0, urb, cnt++);
        wmb();
        ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
        break;
    case PIPE_ISOCHRONOUS:
        for (cnt = priv->td_cnt; cnt < urb->number_of_packets; cnt++) {
            u32 frame = (urb->start_frame + cnt * e->interval) & 0xffff;
            td_fill(ohci, TD_CC | TD_ISO | frame, data + urb->iso_frame_desc[cnt].offset,
                    urb->iso_frame_desc[cnt].length, urb, cnt);
        }
        periodic = bus->bandwidth_isoc_reqs++ == 0 && bus->bandwidth_int_reqs == 0;
        break;
    }
    if (periodic) {
        wmb();
        ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    }
}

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
    if (cc != TD_CC_NOERROR && cc < 0x0e)
        status = cc_to_error[cc];
    u32 tdBE = t->hwBE;
    if ((usb_pipetype(urb->pipe) != PIPE_CONTROL || t->index != 0) && tdBE != 0) {
        if (t->hwCBP == 0)
            urb->actual_length += tdBE - (u32)t->data_dma + 1;
        else
            urb->actual_length += t->hwCBP - (u32)t->data_dma;
    }
    return status;
}

void finish_urb(ohci_hcd* ohci, urb* urb, int status)
{
    usb_hcd* hcd = ohci_to_hcd(ohci);
    urb_free_priv(ohci, (urb_priv*)urb->hcpriv);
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
    if (hcd->self.bandwidth_isoc_reqs == 0 && hcd->self.bandwidth_int_reqs == 0 &&
        (ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE))) {
        ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
        ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    }
}

// A halted ED: the URB's later TDs are dropped and the ED skipped until
// the URB has been given back.
void ed_halted(ohci_hcd* ohci, td* t)
{
    (void)ohci;
    urb* urb = t->urb;
    urb_priv* priv = (urb_priv*)urb->hcpriv;
    ed* e = t->ed;
    u32 toggle = e->hwHeadP & ED_C;

    e->hwINFO |= ED_SKIP;
    wmb();
    e->hwHeadP &= ~ED_H;

    list_head* tmp = t->td_list.next;
    while (tmp != &e->td_list) {
        td* next = list_entry(tmp, td, td_list);
        tmp = next->td_list.next;
        if (next->urb != urb)
            break;
        list_del(&next->td_list);
        priv->td_cnt++;
        e->hwHeadP = next->hwNextTD | toggle;
    }
}

void takeback_td(ohci_hcd* ohci, td* t)
{
    ed* e = t->ed;
    urb* urb = t->urb;
    urb_priv* priv = (urb_priv*)urb->hcpriv;
    int status = td_done(ohci, urb, t);
    priv->td_cnt++;
    if (priv->td_cnt >= priv->length)
        finish_urb(ohci, urb, status);

    if (list_empty(&e->td_list)) {
        if (e->state == ED_OPER)
            start_ed_unlink(ohci, e);
    } else if ((e->hwINFO & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
        // A halted ED restarts once its failed URB is gone.
        td* first = list_first_entry(&e->td_list, td, td_list);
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
    td* t = (td*)dma_pool_alloc(ohci->td_cache, mem_flags, &dma);
    if (t) {
        memset(t, 0, sizeof(*t));
        t->hwNextTD = (u32)dma;
        t->td_dma = dma;
        INIT_LIST_HEAD(&t->td_list);
    }
    return t;
}

void td_free(ohci_hcd* ohci, td* t)
{
    td** prev = &ohci->td_hash[td_hash_bucket(t->td_dma)];
    while (*prev && *prev != t)
        prev = &(*prev)->td_hash;
    if (*prev)
        *prev = t->td_hash;
    dma_pool_free(ohci->td_cache, t, t->td_dma);
}

ed* ed_alloc(ohci_hcd* ohci, gfp_t mem_flags)
{
    dma_addr_t dma;
    ed* e = (ed*)dma_pool_alloc(ohci->ed_cache, mem_flags, &dma);
    if (e) {
        memset(e, 0, sizeof(*e));
        INIT_LIST_HEAD(&e->td_list);
        e->dma = dma;
    }
    return e;
}

void ed_free(ohci_hcd* ohci, ed* e) { dma_pool_free(ohci->ed_cache, e, e->dma); }

// The least-loaded tree slot whose every repetition stays within 900
// microseconds with this load; ties go to the lowest slot.
int balance(ohci_hcd* ohci, int interval, int load)
{
    int branch = -ENOSPC;
    if (interval > (int)NUM_INTS)
        interval = NUM_INTS;
    for (int i = 0; i < interval; i++) {
        if (branch < 0 || ohci->load[branch] > ohci->load[i]) {
            int j;
            for (j = i; j < (int)NUM_INTS; j += interval)
                if (ohci->load[j] + load > 900)
                    break;
            if (j < (int)NUM_INTS)
                continue;
            branch = i;
        }
    }
    return branch;
}

int ed_schedule(ohci_hcd* ohci, ed* e)
{
    e->ed_prev = nullptr;
    e->ed_next = nullptr;
    e->hwNextED = 0;
    wmb();

    switch (e->type) {
    case PIPE_CONTROL:
        if (!ohci->ed_controltail) {
            WARN_ON(ohci->hc_control & OHCI_CTRL_CLE);
            ohci_writel(ohci, (u32)e->dma, OHCI_ED_CONTROLHEAD);
        } else {
            ohci->ed_controltail->ed_next = e;
            ohci->ed_controltail->hwNextED = (u32)e->dma;
        }
        e->ed_prev = ohci->ed_controltail;
        if (!ohci->ed_controltail && !ohci->ed_rm_list) {
            wmb();
            ohci->hc_control |= OHCI_CTRL_CLE;
            ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        ohci->ed_controltail = e;
        break;
    case PIPE_BULK:
        if (!ohci->ed_bulktail) {
            WARN_ON(ohci->hc_control & OHCI_CTRL_BLE);
            ohci_writel(ohci, (u32)e->dma, OHCI_ED_BULKHEAD);
        } else {
            ohci->ed_bulktail->ed_next = e;
            ohci->ed_bulktail->hwNextED = (u32)e->dma;
        }
        e->ed_prev = ohci->ed_bulktail;
        if (!ohci->ed_bulktail && !ohci->ed_rm_list) {
            wmb();
            ohci->hc_control |= OHCI_CTRL_BLE;
            ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        ohci->ed_bulktail = e;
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

void ed_deschedule(ohci_hcd* ohci, ed* e)
{
    e->hwINFO |= ED_SKIP;
    wmb();
    e->state = ED_UNLINK;

    switch (e->type) {
    case PIPE_CONTROL:
    case PIPE_BULK: {
        bool control = e->type == PIPE_CONTROL;
        ed** tail = control ? &ohci->ed_controltail : &ohci->ed_bulktail;
        if (!e->ed_prev) {
            if (!e->hwNextED) {
                ohci->hc_control &= control ? ~OHCI_CTRL_CLE : ~OHCI_CTRL_BLE;
                ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
            } else {
                ohci_writel(ohci, e->hwNextED, control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
            }
        } else {
            e->ed_prev->ed_next = e->ed_next;
            e->ed_prev->hwNextED = e->hwNextED;
        }
        if (*tail == e) {
            *tail = e->ed_prev;
            if (*tail)
                (*tail)->ed_next = nullptr;
        } else if (e->ed_next) {
            e->ed_next->ed_prev = e->ed_prev;
        }
        break;
    }
    default:
        periodic_unlink(ohci, e);
        break;
    }
}

void td_fill(ohci_hcd* ohci, u32 info, dma_addr_t data, int len, urb* urb, int index)
{
    urb_priv* priv = (urb_priv*)urb->hcpriv;
    bool is_iso = info & TD_ISO;

    // The ED's dummy is filled; the URB's own TD becomes the new dummy.
    td* td_pt = priv->td[index];
    td* t = priv->td[index] = priv->ed->dummy;
    priv->ed->dummy = td_pt;

    t->ed = priv->ed;
    t->next_dl_td = nullptr;
    t->index = index;
    t->urb = urb;
    t->data_dma = data;
    if (!len)
        data = 0;
    if (index != priv->length - 1 || (urb->transfer_flags & URB_NO_INTERRUPT))
        info |= TD_DI_SET(6);
    t->hwINFO = info;
    if (is_iso) {
        t->hwCBP = (u32)data & 0xfffff000u;
        t->hwPSW[0] = (u16)((data & 0x0fff) | 0xe000);
        t->ed->last_iso = info & 0xffff;
    } else {
        t->hwCBP = (u32)data;
    }
    t->hwBE = data ? (u32)(data + len - 1) : 0;
    t->hwNextTD = (u32)td_pt->td_dma;
    list_add_tail(&t->td_list, &t->ed->td_list);

    unsigned bucket = td_hash_bucket(t->td_dma);
    t->td_hash = ohci->td_hash[bucket];
    ohci->td_hash[bucket] = t;

    wmb();
    t->ed->hwTailP = t->hwNextTD;
}

// Takes the done list from the HCCA and retires its TDs in completion
// order.
void ohci_work_done(ohci_hcd* ohci)
{
    u32 td_dma = ohci->hcca->done_head;
    ohci->hcca->done_head = 0;
    wmb();

    td* td_rev = nullptr;
    while (td_dma) {
        td* t = dma_to_td(ohci, td_dma);
        if (!t) {
            dev_err(ohci_dev(ohci), "bad entry %8x\n", td_dma);
            break;
        }
        t->hwINFO |= TD_DONE;
        int cc = TD_CC_GET(t->hwINFO);
        if (cc != TD_CC_NOERROR && (t->ed->hwHeadP & ED_H))
            ed_halted(ohci, t);
        t->next_dl_td = td_rev;
        td_rev = t;
        td_dma = t->hwNextTD;
    }

    while (td_rev) {
        td* t = td_rev;
        td_rev = t->next_dl_td;
        ed* e = t->ed;
        // TDs queued before this one are finished too, even unreported;
        // those still on the done list are retired when their turn comes.
        while (!list_empty(&e->td_list)) {
            td* first = list_first_entry(&e->td_list, td, td_list);
            if (first == t || (first->hwINFO & TD_DONE))
                break;
            takeback_td(ohci, first);
        }
        takeback_td(ohci, t);
    }
}

void finish_unlinks(ohci_hcd* ohci, u16 tick)
{
rescan_all:
    for (ed **last = &ohci->ed_rm_list, *e = *last; e; e = *last) {
        if (ohci->rh_state == OHCI_RH_RUNNING) {
            if (tick_before(tick, e->tick)) {
                last = &e->ed_next;
                continue;
            }
            if (!list_empty(&e->td_list)) {
                td* first = list_first_entry(&e->td_list, td, td_list);
                if ((u32)first->td_dma != (e->hwHeadP & ~TD_MASK)) {
                    last = &e->ed_next;
                    continue;
                }
            }
        }
        *last = e->ed_next;
        e->ed_next = nullptr;
        bool modified = false;

        bool completed;
        do {
            completed = false;
            __le32* prev = &e->hwHeadP;
            td *t, *tmp;
            list_for_each_entry_safe(t, tmp, &e->td_list, td_list)
            {
                urb* urb = t->urb;
                urb_priv* priv = (urb_priv*)urb->hcpriv;
                if (!urb->unlinked) {
                    prev = &t->hwNextTD;
                    continue;
                }
                u32 savebits = *prev & TD_MASK;
                *prev = t->hwNextTD | savebits;
                u32 tdINFO = t->hwINFO;
                if ((tdINFO & TD_T) == TD_T_DATA0)
                    e->hwHeadP &= ~ED_C;
                else if ((tdINFO & TD_T) == TD_T_DATA1)
                    e->hwHeadP |= ED_C;
                td_done(ohci, urb, t);
                priv->td_cnt++;
                if (priv->td_cnt >= priv->length) {
                    modified = completed = true;
                    finish_urb(ohci, urb, 0);
                    break;  // the list may have changed while the lock was dropped
                }
            }
        } while (completed && !list_empty(&e->td_list));

        e->state = ED_IDLE;
        e->hwHeadP &= ~ED_H;
        e->hwNextED = 0;
        wmb();
        e->hwINFO &= ~(ED_SKIP | ED_DEQUEUE);
        if (!list_empty(&e->td_list) && ohci->rh_state == OHCI_RH_RUNNING)
            ed_schedule(ohci, e);
        if (modified)
            goto rescan_all;
    }

    if (ohci->rh_state == OHCI_RH_RUNNING && !ohci->ed_rm_list) {
        u32 command = 0, control = 0;
        if (ohci->ed_controltail) {
            command |= OHCI_CLF;
            if (!(ohci->hc_control & OHCI_CTRL_CLE)) {
                control |= OHCI_CTRL_CLE;
                ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
            }
        }
        if (ohci->ed_bulktail) {
            command |= OHCI_BLF;
            if (!(ohci->hc_control & OHCI_CTRL_BLE)) {
                control |= OHCI_CTRL_BLE;
                ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
            }
        }
        if (control) {
            ohci->hc_control |= control;
            ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
        }
        if (command)
            ohci_writel(ohci, command, OHCI_CMDSTATUS);
    }
}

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
        unsigned maxp = usb_maxpacket(urb->dev, pipe, usb_pipeout(pipe));
        if (size == 0)
            size = 1;
        else if ((urb->transfer_flags & URB_ZERO_PACKET) && maxp &&
                 urb->transfer_buffer_length % maxp == 0)
            size++;
        break;
    }
    }

    urb_priv* priv = (urb_priv*)kzalloc(sizeof(*priv) + size * sizeof(td*), mem_flags);
    if (!priv)
        return -ENOMEM;
    INIT_LIST_HEAD(&priv->pending);
    priv->length = size;
    priv->ed = e;
    for (int i = 0; i < size; i++) {
        priv->td[i] = td_alloc(ohci, mem_flags);
        if (!priv->td[i]) {
            priv->length = i;
            urb_free_priv(ohci, priv);
            return -ENOMEM;
        }
    }

    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    int retval;
    if (!HCD_HW_ACCESSIBLE(hcd) || ohci->rh_state != OHCI_RH_RUNNING) {
        retval = -ENODEV;
        goto fail;
    }
    retval = usb_hcd_link_urb_to_ep(hcd, urb);
    if (retval)
        goto fail;

    if (e->state == ED_IDLE) {
        retval = ed_schedule(ohci, e);
        if (retval < 0) {
            usb_hcd_unlink_urb_from_ep(hcd, urb);
            goto fail;
        }
        if (e->type == PIPE_ISOCHRONOUS) {
            u16 frame = ohci_frame_no(ohci);
            frame += max_t(u16, 8, e->interval);
            frame &= ~(e->interval - 1);
            frame |= e->branch;
            urb->start_frame = frame;
        }
    } else if (e->type == PIPE_ISOCHRONOUS) {
        u16 next = ohci_frame_no(ohci) + 1;
        u16 frame = e->last_iso + e->interval;
        if (tick_before(frame, next)) {
            if (urb->transfer_flags & URB_ISO_ASAP) {
                frame += ((u16)(next - frame) + e->interval - 1) / e->interval * e->interval;
            } else {
                if (tick_before(frame + e->interval * (urb->number_of_packets - 1), next)) {
                    usb_hcd_unlink_urb_from_ep(hcd, urb);
                    retval = -EXDEV;
                    goto fail;
                }
                // The packets already in the past are not queued.
                priv->td_cnt = DIV_ROUND_UP((u16)(next - frame), e->interval);
            }
        }
        urb->start_frame = frame;
    }

    urb->hcpriv = priv;
    td_submit_urb(ohci, urb);
fail:
    if (retval)
        urb_free_priv(ohci, priv);
    spin_unlock_irqrestore(&ohci->lock, flags);
    return retval;
}

int ohci_urb_dequeue(usb_hcd* hcd, urb* urb, int status)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
    if (rc == 0) {
        urb_priv* priv = (urb_priv*)urb->hcpriv;
        if (ohci->rh_state == OHCI_RH_RUNNING) {
            // The URB finishes at a later start-of-frame, once the
            // controller no longer sees the ED.
            if (priv && priv->ed->state == ED_OPER)
                start_ed_unlink(ohci, priv->ed);
        } else if (priv) {
            finish_urb(ohci, urb, status);
        }
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
    return rc;
}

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
        bool sanitize = ohci->rh_state != OHCI_RH_RUNNING;
        if (!sanitize && e->state == ED_UNLINK) {
            if (limit-- == 0) {
                dev_warn(hcd->self.controller, "ED unlink timeout\n");
                sanitize = true;
            } else {
                spin_unlock_irqrestore(&ohci->lock, flags);
                schedule_timeout_uninterruptible(1);
                continue;
            }
        }
        if (sanitize) {
            e->state = ED_IDLE;
            finish_unlinks(ohci, 0);
            // After a timeout the ED may still wait for its start of frame.
            for (ed** p = &ohci->ed_rm_list; *p; p = &(*p)->ed_next)
                if (*p == e) {
                    *p = e->ed_next;
                    break;
                }
        }
        break;
    }
    if (e->state == ED_IDLE && list_empty(&e->td_list)) {
        td_free(ohci, e->dummy);
        ed_free(ohci, e);
    } else {
        dev_err(hcd->self.controller, "leak ed %p (#%02x) state %d%s\n", e, ep->desc.bEndpointAddress,
                e->state, list_empty(&e->td_list) ? "" : " (has tds)");
        td_free(ohci, e->dummy);
    }
    ep->hcpriv = nullptr;
    spin_unlock_irqrestore(&ohci->lock, flags);
}

} // extern "C"
