// EHCI isochronous transfers: one stream per endpoint, high-speed packets
// in iTDs (up to eight microframes each), split full-speed packets in
// siTDs; choosing the start slot, linking into the frame list, collecting
// the descriptors once their frame has passed, and freeing them later.
#include <drelm/bitops.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "ehci.h"

namespace {

// Start-split masks for full-speed OUT, indexed by the number of 188-byte pieces minus one: n
// pieces take n consecutive microframes from bit 0 up. A 400-byte packet needs (400 + 187) / 188 =
// 3 pieces and gets 0x07.
constexpr u16 smask_out[] = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f};
// Five whole frames between the start of the current frame and the earliest slot tried for an idle
// stream.
constexpr unsigned SCHEDULING_DELAY = 40;  // microframes

// Works out the endpoint values that stay the same from URB to URB. The interval counts
// microframes at high speed and frames at full speed, and must not be zero because both branches
// divide by it. The stream must arrive zeroed: a full-speed OUT leaves complete_usecs at 0, which
// sitd_slot_ok reads as "no complete-splits to budget".
void iso_stream_init(ehci_hcd* ehci, ehci_iso_stream* stream, usb_device* dev, int pipe, unsigned interval)
{
    unsigned epnum = usb_pipeendpoint(pipe);
    bool is_input = usb_pipein(pipe);
    unsigned maxp = usb_maxpacket(dev, pipe, !is_input);

    if (dev->speed == USB_SPEED_HIGH) {
        // Bits 11 and 12 of a high-speed packet size hold the extra transactions per microframe.
        // For 0x1400, multi is 3 and maxp 1024, so max_bytes is 3072 and start_usecs comes to 60.
        unsigned multi = 1 + ((maxp >> 11) & 3);
        maxp &= 0x07ff;
        stream->is_high_speed = 1;
        stream->itd_word0 = epnum << 8 | dev->devnum;
        stream->itd_word1 = (is_input ? 1u << 11 : 0) | maxp;
        stream->itd_word2 = multi;
        stream->max_bytes = maxp * multi;
        stream->start_usecs = iso_hs_usecs(stream->max_bytes);
        // Average bus time per frame of eight microframes: 60 usecs at an interval of 4 counts as
        // 120.
        stream->bandwidth = stream->start_usecs * 8 / interval;
    } else {
        u32 addr = (u32)dev->ttport << 24;
        if (dev->tt && dev->tt->hub && dev->tt->hub != ehci_to_hcd(ehci)->self.root_hub)
            addr |= (u32)dev->tt->hub->devnum << 16;
        addr |= epnum << 8 | dev->devnum;
        stream->start_usecs = iso_hs_usecs(maxp);
        unsigned think_time = dev->tt ? dev->tt->think_time : 0;
        stream->tt_time = (think_time + usb_calc_bus_time(USB_SPEED_FULL, is_input, 1, maxp) + 500) / 1000;
        unsigned hs_transfers = max(1u, (maxp + 187) / 188);
        if (is_input) {
            addr |= 1u << 31;
            stream->complete_usecs = stream->start_usecs;
            // For IN, the start-split carries no data and is costed as a single byte, while the
            // time for the data moves to complete_usecs. The two are checked against different
            // microframes.
            stream->start_usecs = iso_hs_usecs(1);
            // The low byte marks start-splits, the high byte complete-splits, beginning two
            // microframes after the start. With maxp 188 the result is 0x1c01: start in microframe
            // 0, complete in 2, 3 and 4. sitd_slot_ok shifts the whole pattern to the slot it
            // tries.
            stream->base_masks = 1 | (((1u << (hs_transfers + 2)) - 1) << 10);
        } else {
            stream->base_masks = smask_out[min(hs_transfers, 6u) - 1];
        }
        stream->bandwidth = (stream->start_usecs + stream->complete_usecs) / (interval * 8);
        stream->sitd_endpoint = addr;
        stream->max_bytes = maxp;
    }
    stream->bEndpointAddress = (is_input ? USB_DIR_IN : 0) | epnum;
    stream->interval = interval;
    stream->device = dev;
}

// The first URB for an endpoint creates its stream and fixes the interval; iso_submit turns away
// later URBs that ask for another one. A null result covers a missing endpoint, a failed
// allocation and an endpoint that has a QH, and iso_submit reports them all as -ENOMEM.
ehci_iso_stream* iso_stream_find(ehci_hcd* ehci, urb* urb)
{
    unsigned epnum = usb_pipeendpoint(urb->pipe);
    usb_host_endpoint* ep = usb_pipein(urb->pipe) ? urb->dev->ep_in[epnum] : urb->dev->ep_out[epnum];
    if (!ep)
        return nullptr;
    spin_lock_irqsave_guard guard(&ehci->lock);
    if (ep->hcpriv)
        return ehci_ep_iso_stream(ep);  // null when the endpoint has a QH
    // The spinlock is held with interrupts off, so this allocation must not sleep.
    auto* stream = (ehci_iso_stream*)kzalloc(sizeof(ehci_iso_stream), GFP_ATOMIC);
    if (!stream)
        return nullptr;
    stream->kind = ehci_ep_kind::iso_stream;
    INIT_LIST_HEAD(&stream->live_tds);
    INIT_LIST_HEAD(&stream->spare_tds);
    // A placeholder: iso_stream_schedule reads next_slot only while live_tds has entries, and by
    // then an earlier URB has set it.
    stream->next_slot = ~0u;
    ep->hcpriv = stream;
    stream->ep = ep;
    iso_stream_init(ehci, stream, urb->dev, urb->pipe, urb->interval);
    return stream;
}

// One zeroed block holds the header and the packet array behind it. The zeroing matters because
// the init routines set crosses_page but never clear it.
ehci_iso_sched* iso_sched_alloc(unsigned packets, gfp_t flags)
{
    ehci_iso_sched* sched =
        (ehci_iso_sched*)kzalloc(sizeof(*sched) + packets * sizeof(ehci_iso_packet), flags);
    if (sched)
        INIT_LIST_HEAD(&sched->sched_tds);
    return sched;
}

// Descriptors still on the schedule go back to the stream's spares, so this serves both the error
// paths and the normal end of linking. The callers hold ehci->lock, which guards spare_tds.
void iso_sched_free(ehci_iso_stream* stream, ehci_iso_sched* sched)
{
    if (!sched)
        return;
    list_splice_tail_init(&sched->sched_tds, &stream->spare_tds);
    kfree(sched);
}

// Notes the current tail of each free queue and arms the timer event. While the event is armed the
// marks must not move: descriptors queued later have waited less and belong to the next round,
// which end_free_itds starts.
void start_free_itds(ehci_hcd* ehci)
{
    if (ehci->armed_events & (1u << EHCI_HRTIMER_FREE_ITDS))
        return;
    ehci->itd_free_mark =
        list_empty(&ehci->itd_free_queue) ? nullptr : list_last_entry(&ehci->itd_free_queue, ehci_itd, itd_list);
    ehci->sitd_free_mark = list_empty(&ehci->sitd_free_queue)
                               ? nullptr
                               : list_last_entry(&ehci->sitd_free_queue, ehci_sitd, sitd_list);
    ehci_enable_event(ehci, EHCI_HRTIMER_FREE_ITDS, true);
}

// Called once for each linked URB. The first periodic user also cancels a pending event to disable
// the periodic schedule, which would otherwise fire with work queued.
void iso_users_gained(ehci_hcd* ehci)
{
    ++ehci->isoc_users;
    if (ehci->periodic_users++ == 0) {
        ehci->armed_events &= ~(1u << EHCI_HRTIMER_DISABLE_PERIODIC);
        if (ehci->run_state == EHCI_RH_RUNNING)
            ehci_poll_PSS(ehci);
    }
    turn_on_io_watchdog(ehci);
}

// The URB's last packet finished: give it back and drop its users.
void iso_urb_finished(ehci_hcd* ehci, urb* urb, ehci_iso_stream* stream)
{
    usb_bus* bus = &ehci_to_hcd(ehci)->self;
    --ehci->isoc_users;
    if (--ehci->periodic_users == 0 && ehci->run_state == EHCI_RH_RUNNING)
        ehci_poll_PSS(ehci);
    bus->bandwidth_isoc_reqs--;
    if (list_is_singular(&stream->live_tds))
        bus->bandwidth_allocated -= stream->bandwidth;
    ehci_urb_done(ehci, urb, 0);
}

// Checks each repetition of the slot over the whole frame list, not just the first. With period 8,
// microframe 43 is reduced to 3, and then 3, 11, 19 and so on up to mod must all have room.
bool itd_slot_ok(ehci_hcd* ehci, unsigned mod, unsigned uframe, unsigned usecs, unsigned period)
{
    uframe %= period;
    do {
        // The comparison is signed so that a packet costing more than uframe_periodic_max gives a
        // negative limit and is refused, instead of wrapping to a huge one.
        if ((int)periodic_usecs(ehci, uframe >> 3, uframe & 7) > (int)ehci->uframe_periodic_max - (int)usecs)
            return false;
        uframe += period;
    } while (uframe < mod);
    return true;
}

// Tests one start microframe for a split stream. Success has a side effect: the shifted mask is
// kept in split_masks, and sitd_patch copies it into each descriptor.
bool sitd_slot_ok(ehci_hcd* ehci, unsigned mod, ehci_iso_stream* stream, unsigned uframe, unsigned period)
{
    u32 mask = (u32)stream->base_masks << (uframe & 7);
    // For IN, a bit above 15 would be a complete-split in the next frame. The mask 0x1c01 shifted
    // by 3 is 0xe008 and fits; shifted by 4 it is 0x1c010 and is refused.
    if (mask & ~0xffffu)
        return false;
    if ((period >> 3) == 0)
        return false;
    if (!tt_no_collision(ehci, period >> 3, stream->device, (uframe % period) >> 3, mask))
        return false;
    uframe %= period;
    do {
        unsigned frame = uframe >> 3;
        int max_used = (int)ehci->uframe_periodic_max - (int)stream->start_usecs;
        for (unsigned i = 0; i < 8; i++)
            if ((mask & (1u << i)) && (int)periodic_usecs(ehci, frame, i) > max_used)
                return false;
        // Bits 8 to 15 stand for microframes 0 to 7 again, this time tested against the cost of
        // the data.
        if (stream->complete_usecs) {
            max_used = (int)ehci->uframe_periodic_max - (int)stream->complete_usecs;
            for (unsigned i = 0; i < 8; i++)
                if ((mask & (1u << (8 + i))) && (int)periodic_usecs(ehci, frame, i) > max_used)
                    return false;
        }
        uframe += period;
    } while (uframe < mod);
    stream->split_masks = mask;
    return true;
}

// Chooses the first microframe for an URB whose schedule is in urb->hcpriv; iso_submit calls it
// with ehci->lock held. On success next_slot holds the start, and the link function carries on
// from there. On failure the schedule is already freed and hcpriv cleared, so the caller must not
// free it again.
int iso_stream_schedule(ehci_hcd* ehci, urb* urb, ehci_iso_stream* stream)
{
    ehci_iso_sched* sched = (ehci_iso_sched*)urb->hcpriv;
    unsigned mod = ehci->frame_list_size << 3;
    unsigned period = urb->interval;
    unsigned span = sched->span;
    unsigned start, base;
    int status;
    if (!stream->is_high_speed) {
        // Full-speed intervals are in frames, while everything below counts microframes.
        period <<= 3;
        span <<= 3;
    }
    unsigned now = ehci_readl(ehci, EHCI_FRINDEX) & (mod - 1);

    if (!list_empty(&stream->live_tds)) {
        base = ehci->scan_frame << 3;
        // Positions are measured from the oldest unscanned frame, so that they compare correctly
        // across the end of the frame list. With mod 8192, base 8184 and next_slot 16, start is
        // 24. The masking needs mod to be a power of two.
        start = (stream->next_slot - base) & (mod - 1);
        // Less than one period past the base means the stream's slots have gone right round the
        // list and caught up with frames not yet scanned.
        if (start < period) {
            status = -ENOSPC;
            goto fail;
        }
        // The earliest microframe that can still be used. Without a threshold it is a frame
        // boundary at least two microframes ahead: now = 13 gives 16, but now = 15 gives 24.
        unsigned next = ehci->isoc_threshold ? now + ehci->isoc_threshold : (now + 9) & ~7u;
        next = (next - base) & (mod - 1);
        if (start < next) {
            if (urb->transfer_flags & URB_ISO_ASAP) {
                // Skips whole periods so that the stream keeps its phase, and with it the
                // bandwidth checked earlier. With start 10, next 25 and period 8, start moves by
                // 16 to 26.
                start += (next - start + period - 1) / period * period;
            } else if (start + span - period < next) {
                status = -EXDEV;
                goto fail;
            }
        }
        start += base;
    } else {
        base = now & ~7u;
        bool done = false;
        // An idle stream tries each phase of one period, latest first. That leaves early
        // microframes free longest, which split IN streams need because their complete-splits must
        // fit before the frame ends.
        for (unsigned i = period; i-- > 0 && !done;) {
            start = base + SCHEDULING_DELAY + i;
            if (stream->is_high_speed) {
                done = itd_slot_ok(ehci, mod, start, stream->start_usecs, period);
            } else {
                if ((start & 7) >= 6)
                    continue;
                done = sitd_slot_ok(ehci, mod, stream, start, period);
            }
        }
        if (!done) {
            status = -ENOSPC;
            goto fail;
        }
    }
    // The last packet must lie less than one full turn of the frame list past the base, or the URB
    // would overlap its own earlier slots.
    if (start - base + span - period >= mod) {
        status = -EFBIG;
        goto fail;
    }
    stream->next_slot = start & (mod - 1);
    // Reported in microframes at high speed and in frames at full speed.
    urb->start_frame = stream->is_high_speed ? stream->next_slot : stream->next_slot >> 3;
    // With no isochronous URB linked, scan_frame may be far out of date. Moving it to the current
    // frame makes scan_isoc start where the new descriptors can be.
    if (ehci->isoc_users == 0)
        ehci->scan_frame = now >> 3;
    return 0;
fail:
    iso_sched_free(stream, sched);
    urb->hcpriv = nullptr;
    return status;
}

// High-speed descriptors.

void itd_sched_init(ehci_iso_sched* sched, ehci_iso_stream* stream, urb* urb)
{
    dma_addr_t dma = urb->transfer_dma;
    sched->span = urb->number_of_packets * stream->interval;
    for (int i = 0; i < urb->number_of_packets; i++) {
        ehci_iso_packet* uframe = &sched->packet[i];
        unsigned length = urb->iso_frame_desc[i].length;
        dma_addr_t buf = dma + urb->iso_frame_desc[i].offset;
        // A template for the transaction word: page offset in the low 12 bits, length from bit 16.
        // The page number at bit 12 is left empty, since itd_patch knows it only once the packet
        // has its place in an iTD.
        u32 trans = EHCI_ISOC_ACTIVE | (buf & 0x0fff) | (length << 16);
        if (i + 1 == urb->number_of_packets && !(urb->transfer_flags & URB_NO_INTERRUPT))
            trans |= EHCI_ITD_IOC;
        uframe->status_word = trans;
        uframe->buffer = buf & ~(dma_addr_t)0x0fff;
        // A packet that ends exactly on a page boundary counts as crossing: offset 0xf00 plus
        // length 0x100 gives 0x1000. The following page is then already set up for a packet that
        // starts there.
        if (((buf & 0x0fff) + length) & ~0x0fffu)
            uframe->crosses_page = 1;
    }
}

// Takes a spare descriptor unless the controller may still be reading it:
// one linked in the frame it is working on.
ehci_itd* take_spare_itd(ehci_iso_stream* stream, unsigned current_frame)
{
    if (list_empty(&stream->spare_tds))
        return nullptr;
    ehci_itd* itd = list_first_entry(&stream->spare_tds, ehci_itd, itd_list);
    // Only the head is examined. If it was linked in the current frame the caller allocates a new
    // descriptor, even when later spares could be used.
    if (itd->linked_frame == current_frame)
        return nullptr;
    list_del(&itd->itd_list);
    return itd;
}

ehci_sitd* take_spare_sitd(ehci_iso_stream* stream, unsigned current_frame)
{
    if (list_empty(&stream->spare_tds))
        return nullptr;
    ehci_sitd* sitd = list_first_entry(&stream->spare_tds, ehci_sitd, sitd_list);
    if (sitd->linked_frame == current_frame)
        return nullptr;
    list_del(&sitd->sitd_list);
    return sitd;
}

// Gathers packet data and enough descriptors before the start slot is known. The schedule is
// stored in urb->hcpriv only on success; a failed allocation returns what was gathered to the
// spares.
int itd_urb_transaction(ehci_iso_stream* stream, ehci_hcd* ehci, urb* urb, gfp_t mem_flags)
{
    ehci_iso_sched* sched = iso_sched_alloc(urb->number_of_packets, mem_flags);
    if (!sched)
        return -ENOMEM;
    itd_sched_init(sched, stream, urb);
    // Below an interval of 8 the count allows for a start in mid-frame: a span of 8 microframes
    // can touch two frames, and 1 + 15 / 8 gives 2. From 8 upwards no two packets share a frame,
    // so each needs its own iTD.
    unsigned num_itds = urb->interval < 8 ? 1 + (sched->span + 7) / 8 : urb->number_of_packets;

    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    for (unsigned i = 0; i < num_itds; i++) {
        ehci_itd* itd = take_spare_itd(stream, ehci->current_frame);
        dma_addr_t dma;
        if (itd) {
            dma = itd->itd_dma;
        } else {
            // The pool allocation may sleep, depending on mem_flags, so the lock is dropped around
            // it. The spare list can change meanwhile and is looked at afresh on each pass.
            spin_unlock_irqrestore(&ehci->lock, flags);
            itd = (ehci_itd*)dma_pool_alloc(ehci->itd_dma_pool, mem_flags, &dma);
            spin_lock_irqsave(&ehci->lock, flags);
            if (!itd) {
                iso_sched_free(stream, sched);
                spin_unlock_irqrestore(&ehci->lock, flags);
                return -ENOMEM;
            }
        }
        memset(itd, 0, sizeof(*itd));
        // The memset has just wiped the descriptor's own bus address, which dma_pool_free needs
        // later.
        itd->itd_dma = dma;
        // Lies outside the frame list, so a descriptor that was never linked is not mistaken for
        // one in the current frame.
        itd->linked_frame = 9999;
        list_add(&itd->itd_list, &sched->sched_tds);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    urb->hcpriv = sched;
    urb->error_count = 0;
    return 0;
}

void itd_init(ehci_iso_stream* stream, ehci_itd* itd)
{
    itd->hw_next = EHCI_LIST_END;
    itd->hw_bufp[0] = stream->itd_word0;
    itd->hw_bufp[1] = stream->itd_word1;
    itd->hw_bufp[2] = stream->itd_word2;
    // Marks a microframe as unused for itd_complete. The zero left by memset would mean packet 0.
    for (int& p : itd->packet_of)
        p = -1;
}

void itd_patch(ehci_itd* itd, ehci_iso_sched* sched, unsigned index, unsigned uframe)
{
    ehci_iso_packet* uf = &sched->packet[index];
    unsigned pg = itd->page_slot;
    itd->packet_of[uframe] = index;
    itd->hw_transaction[uframe] = uf->status_word | (pg << 12);
    // ORed in because the low bits of the first three pointers already carry the endpoint fields
    // from itd_init. The buffer address is page aligned, so the two do not collide, and packets in
    // the same page OR in the same value again.
    itd->hw_bufp[pg] |= (u32)uf->buffer;
    itd->hw_bufp_hi[pg] |= (u32)(uf->buffer >> 32);
    if (uf->crosses_page) {
        u64 bufp = uf->buffer + 4096;
        // The second page stays current for the next packet, so packets must lie in the buffer in
        // ascending order.
        itd->page_slot = ++pg;
        itd->hw_bufp[pg] |= (u32)bufp;
        itd->hw_bufp_hi[pg] |= (u32)(bufp >> 32);
    }
}

// Spreads the packets from next_slot onwards, one iTD per frame touched. At interval 2, starting
// in microframe 5, the first iTD takes packets at 5 and 7 and the next one at 1, 3, 5 and 7.
void itd_link_urb(ehci_hcd* ehci, urb* urb, unsigned mod, ehci_iso_stream* stream)
{
    ehci_iso_sched* sched = (ehci_iso_sched*)urb->hcpriv;
    usb_bus* bus = &ehci_to_hcd(ehci)->self;
    unsigned next_uframe = stream->next_slot;
    // The stream's bandwidth is charged when it goes from idle to live, not per URB, so this test
    // must come before the first descriptor moves to live_tds.
    if (list_empty(&stream->live_tds))
        bus->bandwidth_allocated += stream->bandwidth;
    bus->bandwidth_isoc_reqs++;

    ehci_itd* itd = nullptr;
    unsigned frame = 0;
    for (int packet = 0; packet < urb->number_of_packets;) {
        if (!itd) {
            itd = list_first_entry(&sched->sched_tds, ehci_itd, itd_list);
            list_move_tail(&itd->itd_list, &stream->live_tds);
            itd->stream = stream;
            itd->urb = urb;
            itd_init(stream, itd);
            frame = next_uframe >> 3;
        }
        itd_patch(itd, sched, packet, next_uframe & 7);
        next_uframe = (next_uframe + stream->interval) & (mod - 1);
        packet++;
        // An iTD is linked only after its last packet has been patched in, so the controller does
        // not meet a half-filled one.
        if ((next_uframe >> 3) != frame || packet == urb->number_of_packets) {
            unsigned f = frame & (ehci->frame_list_size - 1);
            itd->linked_frame = f;
            periodic_link(ehci, f, itd, Q_TYPE_ITD);
            itd = nullptr;
        }
    }
    stream->next_slot = next_uframe;
    // The iTD count was a worst case, so descriptors may be left over; they return to the spares
    // here.
    iso_sched_free(stream, sched);
    // From here on hcpriv points to the stream and no longer to the schedule, which has just been
    // freed.
    urb->hcpriv = stream;
    iso_users_gained(ehci);
}

// Takes an iTD that scan_isoc has already unlinked, copies each packet's result into the URB and
// recycles the descriptor. Returns true if this gave the URB back, which tells the scan to start
// the frame again.
bool itd_complete(ehci_hcd* ehci, ehci_itd* itd)
{
    urb* urb = itd->urb;
    ehci_iso_stream* stream = itd->stream;
    int urb_index = -1;
    bool retval = false;

    for (unsigned uframe = 0; uframe < 8; uframe++) {
        if (itd->packet_of[uframe] == -1)
            continue;
        urb_index = itd->packet_of[uframe];
        usb_iso_packet_descriptor* desc = &urb->iso_frame_desc[urb_index];
        u32 t = itd->hw_transaction[uframe];
        itd->hw_transaction[uframe] = 0;
        if (t & (EHCI_ISOC_BUF_ERR | EHCI_ISOC_BABBLE | EHCI_ISOC_XACTERR)) {
            urb->error_count++;
            if (t & EHCI_ISOC_BUF_ERR)
                desc->status = usb_pipein(urb->pipe) ? -ENOSR : -ECOMM;
            else if (t & EHCI_ISOC_BABBLE)
                desc->status = -EOVERFLOW;
            else
                desc->status = -EPROTO;
            // After babble the length field is not used, and actual_length stays as it was.
            if (!(t & EHCI_ISOC_BABBLE)) {
                desc->actual_length = EHCI_ITD_LENGTH(t);
                urb->actual_length += desc->actual_length;
            }
        } else if (!(t & EHCI_ISOC_ACTIVE)) {
            desc->status = 0;
            desc->actual_length = EHCI_ITD_LENGTH(t);
            urb->actual_length += desc->actual_length;
        } else {
            // The frame passed without the controller seeing the packet.
            urb->error_count++;
        }
    }

    // urb_index is now the last packet in this iTD. If it is also the URB's last, the URB is given
    // back and must not be touched afterwards.
    if (urb_index + 1 == urb->number_of_packets) {
        iso_urb_finished(ehci, urb, stream);
        retval = true;
    }
    itd->urb = nullptr;
    list_move_tail(&itd->itd_list, &stream->spare_tds);
    // An idle stream keeps no spares. They wait on the controller-wide queue and are not freed at
    // once, because the controller may still hold a pointer to one just unlinked.
    if (list_empty(&stream->live_tds)) {
        list_splice_tail_init(&stream->spare_tds, &ehci->itd_free_queue);
        start_free_itds(ehci);
    }
    return retval;
}

// Full-speed (split) descriptors.

void sitd_sched_init(ehci_iso_sched* sched, ehci_iso_stream* stream, urb* urb)
{
    dma_addr_t dma = urb->transfer_dma;
    sched->span = urb->number_of_packets * stream->interval;
    for (int i = 0; i < urb->number_of_packets; i++) {
        ehci_iso_packet* packet = &sched->packet[i];
        unsigned length = urb->iso_frame_desc[i].length & 0x03ff;
        dma_addr_t buf = dma + urb->iso_frame_desc[i].offset;
        u32 trans = SITD_STS_ACTIVE;
        if (i + 1 == urb->number_of_packets && !(urb->transfer_flags & URB_NO_INTERRUPT))
            trans |= SITD_IOC;
        trans |= length << 16;
        packet->status_word = trans;
        packet->buffer = buf;
        // The page in which the packet ends. Its low 12 bits are free, and OUT packets keep their
        // start-split count there.
        packet->second_page = (u32)((buf + length) & ~(dma_addr_t)0x0fff);
        if (packet->second_page != (u32)(buf & ~(dma_addr_t)0x0fff))
            packet->crosses_page = 1;
        if (!(stream->bEndpointAddress & USB_DIR_IN)) {
            // Number of 188-byte start-splits, with bit 3 set when there is more than one: 100
            // bytes give 1, 400 bytes give 3 | 8 = 0xb.
            u32 n = (length + 187) / 188;
            if (n > 1)
                n |= 1u << 3;
            packet->second_page |= n;
        }
    }
}

// Follows itd_urb_transaction, but the count is exact: a full-speed interval is at least one
// frame, so each packet has its own siTD.
int sitd_urb_transaction(ehci_iso_stream* stream, ehci_hcd* ehci, urb* urb, gfp_t mem_flags)
{
    ehci_iso_sched* sched = iso_sched_alloc(urb->number_of_packets, mem_flags);
    if (!sched)
        return -ENOMEM;
    sitd_sched_init(sched, stream, urb);

    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    for (int i = 0; i < urb->number_of_packets; i++) {
        ehci_sitd* sitd = take_spare_sitd(stream, ehci->current_frame);
        dma_addr_t dma;
        if (sitd) {
            dma = sitd->sitd_dma;
        } else {
            spin_unlock_irqrestore(&ehci->lock, flags);
            sitd = (ehci_sitd*)dma_pool_alloc(ehci->sitd_dma_pool, mem_flags, &dma);
            spin_lock_irqsave(&ehci->lock, flags);
            if (!sitd) {
                iso_sched_free(stream, sched);
                spin_unlock_irqrestore(&ehci->lock, flags);
                return -ENOMEM;
            }
        }
        memset(sitd, 0, sizeof(*sitd));
        sitd->sitd_dma = dma;
        sitd->linked_frame = 9999;
        list_add(&sitd->sitd_list, &sched->sched_tds);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    urb->hcpriv = sched;
    urb->error_count = 0;
    return 0;
}

void sitd_patch(ehci_iso_stream* stream, ehci_sitd* sitd, ehci_iso_sched* sched, unsigned index)
{
    ehci_iso_packet* uf = &sched->packet[index];
    u64 bufp = uf->buffer;
    sitd->hw_next = EHCI_LIST_END;
    sitd->hw_fullspeed_ep = stream->sitd_endpoint;
    sitd->hw_uframe = stream->split_masks;
    sitd->hw_results = uf->status_word;
    sitd->hw_backpointer = EHCI_LIST_END;
    sitd->hw_buf[0] = (u32)bufp;
    sitd->hw_buf_hi[0] = (u32)(bufp >> 32);
    sitd->hw_buf[1] = uf->second_page;
    // The high word changes only if the second page lies beyond a 4 GB boundary. A low word of
    // 0xfffff800 plus 4096 wraps to 0x800, which is smaller, so the carry is added.
    if (uf->crosses_page && (u32)(bufp + 4096) < (u32)bufp)
        bufp += 1ull << 32;
    sitd->hw_buf_hi[1] = (u32)(bufp >> 32);
    sitd->packet_of = index;
}

void sitd_link_urb(ehci_hcd* ehci, urb* urb, unsigned mod, ehci_iso_stream* stream)
{
    ehci_iso_sched* sched = (ehci_iso_sched*)urb->hcpriv;
    usb_bus* bus = &ehci_to_hcd(ehci)->self;
    unsigned next_uframe = stream->next_slot;
    if (list_empty(&stream->live_tds))
        bus->bandwidth_allocated += stream->bandwidth;
    bus->bandwidth_isoc_reqs++;

    for (int packet = 0; packet < urb->number_of_packets; packet++) {
        ehci_sitd* sitd = list_first_entry(&sched->sched_tds, ehci_sitd, sitd_list);
        list_move_tail(&sitd->sitd_list, &stream->live_tds);
        sitd->stream = stream;
        sitd->urb = urb;
        sitd_patch(stream, sitd, sched, packet);
        // next_uframe runs on past the end of the list inside this loop. The frame is masked at
        // each use, and next_slot is reduced once after the loop.
        unsigned f = (next_uframe >> 3) & (ehci->frame_list_size - 1);
        sitd->linked_frame = f;
        periodic_link(ehci, f, sitd, Q_TYPE_SITD);
        next_uframe += stream->interval << 3;
    }
    stream->next_slot = next_uframe & (mod - 1);
    iso_sched_free(stream, sched);
    urb->hcpriv = stream;
    iso_users_gained(ehci);
}

// The split counterpart of itd_complete, with one packet per descriptor and the same return value.
bool sitd_complete(ehci_hcd* ehci, ehci_sitd* sitd)
{
    urb* urb = sitd->urb;
    ehci_iso_stream* stream = sitd->stream;
    int urb_index = sitd->packet_of;
    usb_iso_packet_descriptor* desc = &urb->iso_frame_desc[urb_index];
    u32 t = sitd->hw_results;
    bool retval = false;

    if (t & (SITD_STS_ERR | SITD_STS_DBE | SITD_STS_BABBLE | SITD_STS_XACT | SITD_STS_MMF)) {
        urb->error_count++;
        if (t & SITD_STS_DBE)
            desc->status = usb_pipein(urb->pipe) ? -ENOSR : -ECOMM;
        else if (t & SITD_STS_BABBLE)
            desc->status = -EOVERFLOW;
        else
            desc->status = -EPROTO;
    } else if (t & SITD_STS_ACTIVE) {
        // Still active although its time has passed: counted as an error, with the packet's status
        // and length left untouched.
        urb->error_count++;
    } else {
        desc->status = 0;
        // The siTD reports bytes left over, unlike the iTD, which reports bytes moved. A 192-byte
        // packet with 12 remaining yields 180.
        desc->actual_length = desc->length - SITD_LENGTH(t);
        urb->actual_length += desc->actual_length;
    }

    if (urb_index + 1 == urb->number_of_packets) {
        iso_urb_finished(ehci, urb, stream);
        retval = true;
    }
    sitd->urb = nullptr;
    list_move_tail(&sitd->sitd_list, &stream->spare_tds);
    if (list_empty(&stream->live_tds)) {
        list_splice_tail_init(&stream->spare_tds, &ehci->sitd_free_queue);
        start_free_itds(ehci);
    }
    return retval;
}

// The submit path for both speeds: find the stream, prepare descriptors, then under the lock join
// the endpoint's queue, pick a slot and link. The transaction step runs before the lock is taken
// because it may sleep and takes that lock itself.
template <typename TransactionFn, typename LinkFn>
int iso_submit(ehci_hcd* ehci, urb* urb, gfp_t mem_flags, TransactionFn transaction, LinkFn link)
{
    ehci_iso_stream* stream = iso_stream_find(ehci, urb);
    if (!stream)
        return -ENOMEM;
    // Slot and bandwidth were worked out for the stream's own interval, so another one cannot be
    // mixed in.
    if (urb->interval != stream->interval)
        return -EINVAL;
    int status = transaction(stream, ehci, urb, mem_flags);
    if (status < 0)
        return status;

    usb_hcd* hcd = ehci_to_hcd(ehci);
    spin_lock_irqsave_guard g(&ehci->lock);
    if (!HCD_HW_ACCESSIBLE(hcd)) {
        status = -ESHUTDOWN;
    } else {
        status = usb_hcd_link_urb_to_ep(hcd, urb);
        if (status == 0) {
            status = iso_stream_schedule(ehci, urb, stream);
            if (status == 0)
                link(ehci, urb, ehci->frame_list_size << 3, stream);
            else
                usb_hcd_unlink_urb_from_ep(hcd, urb);
            return status;
        }
    }
    // Reached only if the URB never joined the endpoint's queue. When scheduling fails,
    // iso_stream_schedule has already freed the schedule.
    iso_sched_free(stream, (ehci_iso_sched*)urb->hcpriv);
    urb->hcpriv = nullptr;
    return status;
}

} // namespace

extern "C" {

// Bus time of a high-speed isochronous transaction in whole microseconds. The factor 56 / 6 is
// eight bits per byte with worst-case bit stuffing, and 2083 is the bit time in picoseconds at 480
// Mbit/s. One byte gives 1 and 1024 bytes give 21.
unsigned iso_hs_usecs(unsigned bytes)
{
    return ((2083u * (56u * bytes / 6) + 639481u) / 1000 + 505) / 1000;
}

int itd_submit(ehci_hcd* ehci, urb* urb, gfp_t mem_flags)
{
    return iso_submit(ehci, urb, mem_flags, itd_urb_transaction, itd_link_urb);
}

int sitd_submit(ehci_hcd* ehci, urb* urb, gfp_t mem_flags)
{
    return iso_submit(ehci, urb, mem_flags, sitd_urb_transaction, sitd_link_urb);
}

// Walks the frame list from scan_frame to the current frame, unlinks finished descriptors and
// passes them to itd_complete or sitd_complete. The software chain and the hardware chain are
// followed in step, because the type of each entry is held in the hardware link that points to it.
void scan_isoc(ehci_hcd* ehci)
{
    unsigned fmask = ehci->frame_list_size - 1;
    bool live;
    if (ehci->run_state == EHCI_RH_RUNNING) {
        ehci->current_frame = (ehci_readl(ehci, EHCI_FRINDEX) >> 3) & fmask;
        live = true;
    } else {
        // Placing the end one frame before the start makes the loop cover the whole list. With
        // live false, descriptors still marked active are collected as well.
        ehci->current_frame = (ehci->scan_frame - 1) & fmask;
        live = false;
    }
    unsigned now_frame = ehci->current_frame;
    unsigned frame = ehci->scan_frame;

    for (;;) {
    restart:
        void** prev_sw = &ehci->frame_shadow[frame];
        __le32* prev_hw = &ehci->frame_list[frame];
        void* here = *prev_sw;
        u32 type = Q_NEXT_TYPE(*prev_hw);
        while (here) {
            if (type == Q_TYPE_ITD) {
                ehci_itd* itd = (ehci_itd*)here;
                // Only the current frame can hold an iTD left for later. In an earlier frame an
                // active bit means a missed packet, which itd_complete counts as an error.
                if (frame == now_frame && live) {
                    bool active = false;
                    for (u32 t : itd->hw_transaction)
                        if (t & EHCI_ISOC_ACTIVE)
                            active = true;
                    if (active) {
                        prev_sw = &itd->sw_next;
                        prev_hw = &itd->hw_next;
                        type = Q_NEXT_TYPE(itd->hw_next);
                        here = itd->sw_next;
                        continue;
                    }
                }
                *prev_sw = itd->sw_next;
                *prev_hw = itd->hw_next;
                type = Q_NEXT_TYPE(itd->hw_next);
                // The new links must reach memory before the descriptor is recycled and
                // overwritten.
                wmb();
                here = itd->sw_next;
                // Once an URB has been given back, the walk begins again at the head of the frame
                // instead of relying on the saved position. Entries already unlinked are not met
                // twice.
                if (itd_complete(ehci, itd) && ehci->isoc_users > 0)
                    goto restart;
            } else if (type == Q_TYPE_SITD) {
                ehci_sitd* sitd = (ehci_sitd*)here;
                // A split transfer may still be active one frame after its own, so the frame
                // before the current one is tested too.
                if ((frame == now_frame || ((frame + 1) & fmask) == now_frame) && live &&
                    (sitd->hw_results & SITD_STS_ACTIVE)) {
                    prev_sw = &sitd->sw_next;
                    prev_hw = &sitd->hw_next;
                    type = Q_NEXT_TYPE(sitd->hw_next);
                    here = sitd->sw_next;
                    continue;
                }
                *prev_sw = sitd->sw_next;
                *prev_hw = sitd->hw_next;
                type = Q_NEXT_TYPE(sitd->hw_next);
                wmb();
                here = sitd->sw_next;
                if (sitd_complete(ehci, sitd) && ehci->isoc_users > 0)
                    goto restart;
            } else {
                break;  // QHs end the isochronous part of the frame
            }
        }
        if (frame == now_frame)
            break;
        // Set only for frames before the current one, so the next scan visits the last of them
        // again and finds siTDs left active there. Scanning from 10 with the current frame at 13
        // leaves scan_frame at 12.
        ehci->scan_frame = frame;
        frame = (frame + 1) & fmask;
    }
}

void end_free_itds(ehci_hcd* ehci)
{
    // While the controller runs only what was queued when the event was
    // armed (up to the mark) has waited a whole period; with no mark the
    // queue was empty then and everything in it is newer.
    bool all = ehci->run_state < EHCI_RH_RUNNING;
    if (all || ehci->itd_free_mark) {
        ehci_itd *itd, *n;
        list_for_each_entry_safe(itd, n, &ehci->itd_free_queue, itd_list)
        {
            list_del(&itd->itd_list);
            dma_pool_free(ehci->itd_dma_pool, itd, itd->itd_dma);
            // The queue is in order of arrival, so everything up to the mark goes and the rest
            // stays. Only the pointer value is compared; the descriptor has already been freed.
            if (!all && itd == ehci->itd_free_mark)
                break;
        }
    }
    if (all || ehci->sitd_free_mark) {
        ehci_sitd *sitd, *sn;
        list_for_each_entry_safe(sitd, sn, &ehci->sitd_free_queue, sitd_list)
        {
            list_del(&sitd->sitd_list);
            dma_pool_free(ehci->sitd_dma_pool, sitd, sitd->sitd_dma);
            if (!all && sitd == ehci->sitd_free_mark)
                break;
        }
    }
    ehci->itd_free_mark = nullptr;
    ehci->sitd_free_mark = nullptr;
    // What is left arrived after the marks were set, so it gets new marks and a full wait of its
    // own.
    if (!list_empty(&ehci->itd_free_queue) || !list_empty(&ehci->sitd_free_queue))
        start_free_itds(ehci);
}

} // extern "C"
