// The software transport-stream demultiplexer: packet boundaries, the
// per-packet checks, TS feeds and section feeds with their filters.
#define MODULE_PARAM_PREFIX "dvb_core."

#include <drelm/dvb/dvb_demux.h>
#include <drelm/crc32.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/math64.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/vmalloc.h>
#include <asm/uaccess.h>

// Turns on the log lines for packets flagged with a transport error and for continuity counter
// mismatches. Mode 0644 lets root change it while the module is loaded, so the packet path reads
// it afresh for each packet.
int dvb_demux_tscheck;
module_param(dvb_demux_tscheck, int, 0644);
int dvb_demux_speedcheck;
module_param(dvb_demux_speedcheck, int, 0644);
// With the default of 1, packets whose transport error bit is set still reach the feeds; 0 drops
// them before any feed is looked at.
int dvb_demux_feed_err_pkts = 1;
module_param(dvb_demux_feed_err_pkts, int, 0644);

// One above the highest 13-bit PID, 0x1fff. A TS feed set to this value matches every packet;
// section feeds may not use it.
#define DMX_MAX_PID 0x2000

namespace {

// The PID is 13 bits wide: the low five bits of byte 1, then byte 2. Bytes 0x41 0x00 give 0x100,
// the 0x40 being the payload start flag and not part of the PID.
u16 ts_pid(const u8* buf) { return ((buf[1] & 0x1f) << 8) + buf[2]; }

// Returns the number of payload bytes at the end of a 188-byte packet, so the payload starts at
// 188 minus the result. 0 means there is nothing to read.
int payload(const u8* tsp)
{
    if (!(tsp[3] & 0x10))
        return 0;
    // An adaptation field sits between the 4-byte header and the payload, led by its own length
    // byte. With a length of 7 the payload is 176 bytes and starts at offset 12, which is 4 + 1 +
    // 7. A length above 183 cannot fit in the packet and counts as no payload.
    if (tsp[3] & 0x20) {
        if (tsp[4] > 183)
            return 0;
        return 183 - tsp[4];
    }
    return 184;
}

// These casts hold only while the public struct sits at offset zero of the private one, so the
// first members of dvb_demux and dvb_demux_feed must stay first.
dvb_demux* demux_of(dmx_demux* d) { return (dvb_demux*)d; }
dvb_demux_feed* feed_of(dmx_ts_feed* f) { return (dvb_demux_feed*)f; }
dvb_demux_feed* feed_of(dmx_section_feed* f) { return (dvb_demux_feed*)f; }

// ---- Packet path ----

int dvb_dmx_swfilter_payload(dvb_demux_feed* feed, const u8* buf)
{
    int count = payload(buf);
    if (count == 0)
        return -1;
    int p = 188 - count;
    feed->peslen += count;
    return feed->cb.ts(&buf[p], count, nullptr, 0, &feed->feed.ts, DMX_OK);
}

// Empties the section buffer. tsfeedp is the count of bytes collected, secbufp the offset of the
// first section not yet consumed, and secbuf the pointer that goes with secbufp; the three have to
// be reset together.
void reset_section(dvb_demux_feed* feed)
{
    dmx_section_feed* sec = &feed->feed.sec;
    sec->tsfeedp = 0;
    sec->secbuf = sec->secbuf_base;
    sec->secbufp = 0;
    sec->seclen = 0;
}

// Offers the complete section at secbuf to the feed's filters in chain order. The callback runs
// once for each filter that matches, so one section can be delivered several times. Runs under
// demux->lock, like the rest of the packet path.
void section_offer(dvb_demux_feed* feed)
{
    dvb_demux* demux = feed->demux;
    dmx_section_feed* sec = &feed->feed.sec;
    dvb_demux_filter* f = feed->filter;
    if (!feed->feed.sec.is_filtering || !f)
        return;
    // Bit 0x80 of byte 1 is the section syntax indicator. Sections without it are passed on
    // unchecked, since they need not end in a CRC. The check covers the section with its stored
    // CRC, which leaves 0 when the data is intact, so a nonzero result drops it.
    if (sec->check_crc && (sec->secbuf[1] & 0x80)) {
        if (demux->check_crc32(feed, sec->secbuf, sec->seclen))
            return;
    }
    do {
        u8 neq = 0;
        bool reject = false;
        for (int i = 0; i < DVB_DEMUX_MASK_MAX; i++) {
            u8 x = f->filter.filter_value[i] ^ sec->secbuf[i];
            // A difference in a bit that has to match rejects the filter at once. Differences in
            // the bits that have to differ are only gathered in neq, as one of them in any byte is
            // enough.
            if (f->maskandmode[i] & x) {
                reject = true;
                break;
            }
            neq |= f->maskandnotmode[i] & x;
        }
        // In a do-while loop, continue goes on to the loop condition, so this still steps to the
        // next filter.
        if (reject || (f->doneq && !neq))
            continue;
        // A negative result from the callback ends the delivery of this section, and the filters
        // further down the chain do not see it.
        if (feed->cb.sec(sec->secbuf, sec->seclen, nullptr, 0, &f->filter, DMX_OK) < 0)
            return;
    } while ((f = f->next) && sec->is_filtering);
    sec->seclen = 0;
}

// Appends payload bytes to the feed's buffer, then walks over every section that is now complete.
// An incomplete one stays at secbufp until later packets bring the rest.
void section_copy_dump(dvb_demux_feed* feed, const u8* buf, u8 len)
{
    dvb_demux* demux = feed->demux;
    dmx_section_feed* sec = &feed->feed.sec;
    u16 n = len;
    if (sec->tsfeedp >= DMX_MAX_SECFEED_SIZE)
        return;
    // Clips the copy to the room left in the buffer. n is wider than len so that the arithmetic is
    // not bound to eight bits.
    if (sec->tsfeedp + n > DMX_MAX_SECFEED_SIZE)
        n = DMX_MAX_SECFEED_SIZE - sec->tsfeedp;
    if (n == 0)
        return;
    demux->memcopy(feed, sec->secbuf_base + sec->tsfeedp, buf, n);
    sec->tsfeedp += n;

    sec->secbuf = sec->secbuf_base + sec->secbufp;
    // The length field ends at the third byte of a section, so at least three unread bytes are
    // needed before it can be decoded.
    while (sec->secbufp + 2 < sec->tsfeedp) {
        // The 12-bit length counts the bytes after itself, hence the extra 3. Bytes 0xb0 0x0d give
        // 13, so the whole section is 16 bytes.
        u16 seclen = 3 + (((sec->secbuf[1] & 0x0f) << 8) | sec->secbuf[2]);
        if (seclen > DMX_MAX_SECTION_SIZE || sec->secbufp + seclen > sec->tsfeedp)
            return;
        sec->seclen = seclen;
        // Seeds the CRC for this section. dvb_dmx_crc32 continues from crc_val, so without the
        // reset the result would carry over from the section before.
        sec->crc_val = ~0u;
        // Until a section start has been seen, the buffer may begin in the middle of a section and
        // the length just read may be payload. Such data is stepped over but not offered.
        if (feed->pusi_seen)
            section_offer(feed);
        sec->secbufp += seclen;
        sec->secbuf += seclen;
    }
}

// Feeds one packet's payload into section assembly, starting afresh whenever the continuity
// counter shows a gap.
void section_packet(dvb_demux_feed* feed, const u8* buf)
{
    int count = payload(buf);
    if (count == 0) {
        // Nothing to append.  The offset of the next section is kept: going
        // back to the start would offer the sections before it again.
        feed->feed.sec.seclen = 0;
        return;
    }
    int p = 188 - count;
    u8 cc = buf[3] & 0x0f;
    // The counter runs modulo 16, so 15 is followed by 0.
    bool ccok = ((feed->cc + 1) & 0x0f) == cc;
    feed->cc = cc;
    // The discontinuity flag is in the first byte after the adaptation field length, which exists
    // only when that length is above zero.
    bool dc_i = (buf[3] & 0x20) && buf[4] > 0 && (buf[5] & 0x80);
    // After a gap the half-built section can't be completed, so it is thrown away and nothing is
    // offered until the next section start. A new feed has cc at 0, so its first packet usually
    // comes through here too, with nothing collected yet to lose.
    if (!ccok || dc_i) {
        feed->pusi_seen = 0;
        reset_section(feed);
    }
    if (buf[1] & 0x40) {
        // With the payload start flag set, the first payload byte tells how many bytes still
        // belong to the previous section. For a count of 184 and a pointer of 10, 10 bytes finish
        // the old section and 173 begin the new one. A pointer that reaches past the payload makes
        // the whole packet be ignored.
        if (count > 1 && buf[p] < count) {
            const u8* before = &buf[p + 1];
            u8 before_len = buf[p];
            const u8* after = &before[before_len];
            u8 after_len = count - 1 - before_len;
            // The tail has to go in before the reset, as it may complete the section still in the
            // buffer. pusi_seen is raised only afterwards, so a tail whose beginning was missed is
            // not offered as a section.
            section_copy_dump(feed, before, before_len);
            feed->pusi_seen = 1;
            reset_section(feed);
            section_copy_dump(feed, after, after_len);
        }
    } else {
        section_copy_dump(feed, &buf[p], count);
    }
}

// Hands a packet to one feed whose PID matches. A TS feed can serve its callback and the hardware
// decoder from the same packet; a section feed goes through section assembly.
void ts_feed_packet(dvb_demux_feed* feed, const u8* buf)
{
    if (feed->type == DMX_TYPE_TS) {
        if (!feed->feed.ts.is_filtering)
            return;
        if (feed->ts_type & TS_FEED_PACKETS) {
            if (feed->ts_type & TS_FEED_PAYLOAD)
                dvb_dmx_swfilter_payload(feed, buf);
            else
                feed->cb.ts(buf, 188, nullptr, 0, &feed->feed.ts, DMX_OK);
        }
        if ((feed->ts_type & TS_FEED_DECODER) && feed->demux->write_to_decoder)
            feed->demux->write_to_decoder(feed, buf, 188);
    } else if (feed->type == DMX_TYPE_SEC) {
        if (feed->feed.sec.is_filtering)
            section_packet(feed, buf);
    }
}

// True for a running TS feed that wants packets but not on the demux device. The caller uses it to
// deliver a packet to one such feed only.
bool is_recording_feed(dvb_demux_feed* feed)
{
    return feed->type == DMX_TYPE_TS && feed->feed.ts.is_filtering &&
           (feed->ts_type & (TS_FEED_PACKETS | TS_FEED_DEMUX_DEVICE)) == TS_FEED_PACKETS;
}

void speed_check(dvb_demux* demux)
{
    // A report is due every 50000 packets. The count returns to zero after each, so it also serves
    // as the number of packets in the interval.
    if (++demux->speed_pkts_cnt % 50000 != 0)
        return;
    timespec now;
    ktime_get_ts(&now);
    // The first time round there is no earlier timestamp, so only the starting point is stored.
    if (demux->speed_last_time.tv_sec && demux->speed_last_time.tv_nsec) {
        timespec delta = timespec_sub(now, demux->speed_last_time);
        u64 ms = (u64)timespec_to_ns(&delta) / 1000000;
        // Two reports within one millisecond give no rate.
        if (ms) {
            // 50000 packets of 188 bytes are 75200000 bits, or 73437 Kbits after whole division by
            // 1024. Multiplied by 1000 and divided by 2000 ms, that reports 36718 Kbits/sec. The
            // multiplication comes before the division by ms to keep precision.
            u64 kbits = 1000 * div64_u64((u64)demux->speed_pkts_cnt * 188 * 8, 1024);
            printk(KERN_INFO "TS speed %llu Kbits/sec \n", div64_u64(kbits, ms));
        }
    }
    demux->speed_last_time = now;
    demux->speed_pkts_cnt = 0;
}

// Checks one aligned 188-byte packet and passes it to each feed that wants it. The caller holds
// demux->lock, which keeps the feed list, the filter chains and the section buffers stable
// meanwhile.
void dvb_dmx_swfilter_packet(dvb_demux* demux, const u8* buf)
{
    u16 pid = ts_pid(buf);
    if (dvb_demux_speedcheck)
        speed_check(demux);

    bool tei = buf[1] & 0x80;
    if (tei) {
        if (dvb_demux_tscheck && printk_ratelimit())
            printk("TEI detected. PID=0x%x data1=0x%x\n", pid, buf[1]);
        if (!dvb_demux_feed_err_pkts)
            return;
    } else if (demux->cnt_storage && dvb_demux_tscheck && pid != 0x1fff) {
        // The ratelimit is asked only after a real mismatch, so good packets do not use up its
        // budget.
        if ((buf[3] & 0xf) != demux->cnt_storage[pid] && printk_ratelimit())
            printk("TS packet counter mismatch. PID=0x%x expected 0x%x got 0x%x\n", pid,
                   demux->cnt_storage[pid], buf[3] & 0xf);
        // Stores the counter expected next, not the one just seen: after 0xf it holds 0. Taking it
        // from the packet itself means a single gap is reported once.
        demux->cnt_storage[pid] = ((buf[3] & 0xf) + 1) & 0xf;
    }

    bool dvr_done = false;
    for (dvb_demux_feed* feed : list_entries(&demux->feed_list, &dvb_demux_feed::list_node)) {
        if (feed->pid != pid && feed->pid != 0x2000)
            continue;
        // Several recording feeds may match one packet, for instance one on its PID and one on
        // 0x2000. Only the first in list order gets it, otherwise the recording would hold the
        // packet twice.
        if (is_recording_feed(feed)) {
            if (dvr_done)
                continue;
            dvr_done = true;
        }
        if (feed->pid == pid)
            ts_feed_packet(feed, buf);
        else if (feed->pid == 0x2000)
            feed->cb.ts(buf, 188, nullptr, 0, &feed->feed.ts, DMX_OK);
    }
}

// 204-byte streams may also start a packet with 0xB8, the inverted form of 0x47.
bool is_sync(u8 b, bool s204) { return b == 0x47 || (s204 && b == 0xB8); }

// Returns the offset of the next sync byte at or after pos, or count if there is none. The result
// can lie before pos: if the search starts at 188, finds 0x47 at 200, and byte 12 is also 0x47, it
// returns 12. The caller then handles 12 to 199 and goes on at 200.
int find_next_packet(const u8* buf, int pos, size_t count, int pktsize, bool s204)
{
    int start = pos;
    while (pos < (int)count) {
        if (is_sync(buf[pos], s204))
            break;
        pos++;
    }
    // After a skip, a sync byte one packet back means the resync was a false
    // alarm inside good data: go back to it.
    if (pos != start && pos - pktsize >= 0 && is_sync(buf[pos - pktsize], s204))
        return pos - pktsize;
    return pos;
}

void process_204(dvb_demux* demux, const u8* q)
{
    // The inverted sync byte is put right in a copy, because the input is const. tsbuf is free for
    // this: swfilter has used up its old contents by now and saves the new remainder only after
    // its loop.
    if (q[0] == 0xB8) {
        memcpy(demux->tsbuf, q, 188);
        demux->tsbuf[0] = 0x47;
        q = demux->tsbuf;
    }
    dvb_dmx_swfilter_packet(demux, q);
}

// Cuts a byte stream of any chunk size into packets. A packet split across calls waits in tsbuf,
// with tsbufp giving the bytes held, so one demux must be fed the same packet size from call to
// call while a remainder is held.
void swfilter(dvb_demux* demux, const u8* buf, size_t count, int pktsize)
{
    bool s204 = pktsize == 204;
    int p = 0;
    spin_lock(&demux->lock);
    if (demux->tsbufp) {
        int i = demux->tsbufp;
        int j = pktsize - i;
        // The chunk may still be too short to finish the packet. With 100 of 188 bytes held and 50
        // arriving, tsbufp becomes 150 and nothing is delivered.
        if ((int)count < j) {
            memcpy(&demux->tsbuf[i], buf, count);
            demux->tsbufp += count;
            goto bailout;
        }
        memcpy(&demux->tsbuf[i], buf, j);
        if (demux->tsbuf[0] == 0x47)
            dvb_dmx_swfilter_packet(demux, demux->tsbuf);
        demux->tsbufp = 0;
        p += j;
    }
    while (true) {
        p = find_next_packet(buf, p, count, pktsize, s204);
        if (p >= (int)count)
            break;
        // A sync byte with less than a packet behind it ends the loop with p on that byte, so the
        // part is saved below.
        if ((int)count - p < pktsize)
            break;
        if (s204)
            process_204(demux, &buf[p]);
        else
            dvb_dmx_swfilter_packet(demux, &buf[p]);
        p += pktsize;
    }
    {
        // What remains is shorter than one packet, since the loop would have consumed it
        // otherwise.
        int i = (int)count - p;
        if (i > 0) {
            memcpy(demux->tsbuf, &buf[p], i);
            demux->tsbufp = i;
            // Normalised here because the completed packet is accepted in the next call only if it
            // begins with 0x47.
            if (s204 && demux->tsbuf[0] == 0xB8)
                demux->tsbuf[0] = 0x47;
        }
    }
bailout:
    spin_unlock(&demux->lock);
}

// ---- Feed list ----

bool feed_in_list(dvb_demux_feed* feed)
{
    for (dvb_demux_feed* f : list_entries(&feed->demux->feed_list, &dvb_demux_feed::list_node))
        if (f == feed)
            return true;
    return false;
}

// Links the feed into the list the packet path walks. A feed already linked is logged and left
// alone, as a second list_add of the same node would corrupt the list.
void dvb_demux_feed_add(dvb_demux_feed* feed)
{
    spin_lock_irq(&feed->demux->lock);
    if (feed_in_list(feed)) {
        printk(KERN_ERR "%s: feed already in list (type=%x state=%x pid=%x)\n", __func__, feed->type, feed->state,
               feed->pid);
    } else {
        list_add(&feed->list_node, &feed->demux->feed_list);
    }
    spin_unlock_irq(&feed->demux->lock);
}

// Unlinks the feed under the lock, so no packet is being delivered to it while it leaves the list.
// One that was never set is not linked and is only logged.
void dvb_demux_feed_del(dvb_demux_feed* feed)
{
    spin_lock_irq(&feed->demux->lock);
    if (!feed_in_list(feed)) {
        printk(KERN_ERR "%s: feed not in list (type=%x state=%x pid=%x)\n", __func__, feed->type, feed->state,
               feed->pid);
    } else {
        list_del(&feed->list_node);
    }
    spin_unlock_irq(&feed->demux->lock);
}

// Claims the first free slot, or returns null when all are taken. Callers hold demux->mutex;
// without it two of them could claim the same slot.
dvb_demux_feed* dvb_dmx_feed_alloc(dvb_demux* demux)
{
    for (int i = 0; i < demux->feednum; i++)
        if (demux->feed[i].state == FEED_SLOT_FREE) {
            demux->feed[i].state = FEED_SLOT_ALLOCATED;
            return &demux->feed[i];
        }
    return nullptr;
}

dvb_demux_filter* dvb_dmx_filter_alloc(dvb_demux* demux)
{
    for (int i = 0; i < demux->filternum; i++)
        if (demux->filter[i].state == FEED_SLOT_FREE) {
            demux->filter[i].state = FEED_SLOT_ALLOCATED;
            return &demux->filter[i];
        }
    return nullptr;
}

// ---- TS feeds ----

int dmx_ts_feed_set(dmx_ts_feed* ts_feed, u16 pid, int ts_type, int pes_type, size_t circular_buffer_size,
                    timespec timeout)
{
    dvb_demux_feed* feed = feed_of(ts_feed);
    dvb_demux* demux = feed->demux;
    // Greater than, not greater or equal: 0x2000 is allowed here as the request for the full
    // stream.
    if (pid > DMX_MAX_PID)
        return -EINVAL;
    if (mutex_lock_interruptible(&demux->mutex))
        return -ERESTARTSYS;
    if (ts_type & TS_FEED_DECODER) {
        if (pes_type >= DMX_PES_OTHER || pes_type < 0) {
            mutex_unlock(&demux->mutex);
            return -EINVAL;
        }
        // Each decoder PES type belongs to one feed at a time. Setting the same feed again is
        // accepted.
        if (demux->pesfilter[pes_type] && demux->pesfilter[pes_type] != feed) {
            mutex_unlock(&demux->mutex);
            return -EINVAL;
        }
        demux->pesfilter[pes_type] = feed;
        demux->pids[pes_type] = pid;
    }
    dvb_demux_feed_add(feed);
    feed->pid = pid;
    feed->buffer_size = (int)circular_buffer_size;
    feed->timeout = timeout;
    feed->ts_type = ts_type;
    feed->pes_type = pes_type;
    feed->state = FEED_SLOT_READY;
    mutex_unlock(&demux->mutex);
    return 0;
}

// Needs a feed in the READY state, which set gives it. Stopping puts it back to ALLOCATED, so set
// has to be called again before another start.
int dmx_ts_feed_start_filtering(dmx_ts_feed* ts_feed)
{
    dvb_demux_feed* feed = feed_of(ts_feed);
    dvb_demux* demux = feed->demux;
    if (mutex_lock_interruptible(&demux->mutex))
        return -ERESTARTSYS;
    if (feed->state != FEED_SLOT_READY || feed->type != DMX_TYPE_TS) {
        mutex_unlock(&demux->mutex);
        return -EINVAL;
    }
    if (!demux->start_feed) {
        mutex_unlock(&demux->mutex);
        return -ENODEV;
    }
    int ret = demux->start_feed(feed);
    if (ret < 0) {
        mutex_unlock(&demux->mutex);
        return ret;
    }
    // The driver hook has run under the mutex alone. The two fields that open the feed to packets
    // change under the spinlock, so the packet path never sees one without the other.
    spin_lock_irq(&demux->lock);
    ts_feed->is_filtering = 1;
    feed->state = FEED_SLOT_GO;
    spin_unlock_irq(&demux->lock);
    mutex_unlock(&demux->mutex);
    return 0;
}

int dmx_ts_feed_stop_filtering(dmx_ts_feed* ts_feed)
{
    dvb_demux_feed* feed = feed_of(ts_feed);
    dvb_demux* demux = feed->demux;
    mutex_lock(&demux->mutex);
    // Relies on the order of the slot states: those before GO compare lower.
    if (feed->state < FEED_SLOT_GO) {
        mutex_unlock(&demux->mutex);
        return -EINVAL;
    }
    if (!demux->stop_feed) {
        mutex_unlock(&demux->mutex);
        return -ENODEV;
    }
    // The feed is marked stopped whatever the hook returns; its result is only passed on to the
    // caller.
    int ret = demux->stop_feed(feed);
    spin_lock_irq(&demux->lock);
    ts_feed->is_filtering = 0;
    feed->state = FEED_SLOT_ALLOCATED;
    spin_unlock_irq(&demux->lock);
    mutex_unlock(&demux->mutex);
    return ret;
}

int dvbdmx_allocate_ts_feed(dmx_demux* dmx, dmx_ts_feed** ts_feed, dmx_ts_cb callback)
{
    dvb_demux* demux = demux_of(dmx);
    if (mutex_lock_interruptible(&demux->mutex))
        return -ERESTARTSYS;
    dvb_demux_feed* feed = dvb_dmx_feed_alloc(demux);
    if (!feed) {
        mutex_unlock(&demux->mutex);
        return -EBUSY;
    }
    feed->type = DMX_TYPE_TS;
    feed->cb.ts = callback;
    feed->demux = demux;
    feed->pid = 0xffff;
    feed->peslen = 0xfffa;
    feed->buffer_size = 0;

    *ts_feed = &feed->feed.ts;
    (*ts_feed)->parent = dmx;
    (*ts_feed)->priv = nullptr;
    (*ts_feed)->is_filtering = 0;
    (*ts_feed)->start_filtering = dmx_ts_feed_start_filtering;
    (*ts_feed)->stop_filtering = dmx_ts_feed_stop_filtering;
    (*ts_feed)->set = dmx_ts_feed_set;

    // A TS feed takes a slot from the filter pool as well, so filternum limits TS feeds and
    // section filters together. If none is free, the feed slot claimed above is given back.
    feed->filter = dvb_dmx_filter_alloc(demux);
    if (!feed->filter) {
        feed->state = FEED_SLOT_FREE;
        mutex_unlock(&demux->mutex);
        return -EBUSY;
    }
    feed->filter->type = DMX_TYPE_TS;
    feed->filter->feed = feed;
    feed->filter->state = FEED_SLOT_READY;
    mutex_unlock(&demux->mutex);
    return 0;
}

int dvbdmx_release_ts_feed(dmx_demux* dmx, dmx_ts_feed* ts_feed)
{
    dvb_demux* demux = demux_of(dmx);
    dvb_demux_feed* feed = feed_of(ts_feed);
    mutex_lock(&demux->mutex);
    if (feed->state == FEED_SLOT_FREE) {
        mutex_unlock(&demux->mutex);
        return -EINVAL;
    }
    // The slot is marked free before it is unlinked, which works because allocation needs the
    // mutex held here.
    feed->state = FEED_SLOT_FREE;
    feed->filter->state = FEED_SLOT_FREE;
    dvb_demux_feed_del(feed);
    feed->pid = 0xffff;
    if ((feed->ts_type & TS_FEED_DECODER) && feed->pes_type < DMX_PES_OTHER && feed->pes_type >= 0)
        demux->pesfilter[feed->pes_type] = nullptr;
    mutex_unlock(&demux->mutex);
    return 0;
}

// ---- Section feeds ----

int dmx_section_feed_allocate_filter(dmx_section_feed* feed, dmx_section_filter** filter)
{
    dvb_demux_feed* dvbdmxfeed = feed_of(feed);
    dvb_demux* dvbdemux = dvbdmxfeed->demux;
    if (mutex_lock_interruptible(&dvbdemux->mutex))
        return -ERESTARTSYS;
    dvb_demux_filter* dvbdmxfilter = dvb_dmx_filter_alloc(dvbdemux);
    if (!dvbdmxfilter) {
        mutex_unlock(&dvbdemux->mutex);
        return -EBUSY;
    }
    // The packet path walks this chain under the spinlock, so the filter is filled in and then
    // linked at the head in one locked step.
    spin_lock_irq(&dvbdemux->lock);
    *filter = &dvbdmxfilter->filter;
    (*filter)->parent = feed;
    (*filter)->priv = nullptr;
    dvbdmxfilter->feed = dvbdmxfeed;
    dvbdmxfilter->type = DMX_TYPE_SEC;
    dvbdmxfilter->state = FEED_SLOT_READY;
    dvbdmxfilter->next = dvbdmxfeed->filter;
    dvbdmxfeed->filter = dvbdmxfilter;
    spin_unlock_irq(&dvbdemux->lock);
    mutex_unlock(&dvbdemux->mutex);
    return 0;
}

int dmx_section_feed_set(dmx_section_feed* feed, u16 pid, size_t circular_buffer_size, int check_crc)
{
    dvb_demux_feed* dvbdmxfeed = feed_of(feed);
    dvb_demux* dvbdmx = dvbdmxfeed->demux;
    // Stricter than for TS feeds: 0x2000 is refused, because full-stream delivery calls cb.ts,
    // which a section feed does not have.
    if (pid >= DMX_MAX_PID)
        return -EINVAL;
    if (mutex_lock_interruptible(&dvbdmx->mutex))
        return -ERESTARTSYS;
    dvb_demux_feed_add(dvbdmxfeed);
    dvbdmxfeed->pid = pid;
    dvbdmxfeed->buffer_size = (int)circular_buffer_size;
    dvbdmxfeed->feed.sec.check_crc = check_crc;
    dvbdmxfeed->state = FEED_SLOT_READY;
    mutex_unlock(&dvbdmx->mutex);
    return 0;
}

// Splits each mask into bits that must match (mode 1) and bits of which at least one must differ
// (mode 0). Mask 0xff with mode 0xf0 gives 0xf0 and 0x0f. These tables are built only when the
// feed starts, so later changes to a filter's values for mode or mask wait for the next start.
void prepare_secfilters(dvb_demux_feed* dvbdmxfeed)
{
    for (dvb_demux_filter* f = dvbdmxfeed->filter; f; f = f->next) {
        dmx_section_filter* sf = &f->filter;
        u8 doneq = 0;
        for (int i = 0; i < DVB_DEMUX_MASK_MAX; i++) {
            u8 mode = sf->filter_mode[i];
            u8 mask = sf->filter_mask[i];
            f->maskandmode[i] = mask & mode;
            doneq |= f->maskandnotmode[i] = mask & ~mode;
        }
        // Records whether any must-differ bit exists. Without this flag, a filter made only of
        // must-match bits would be refused for having found no difference.
        f->doneq = doneq ? 1 : 0;
    }
}

int dmx_section_feed_start_filtering(dmx_section_feed* feed)
{
    dvb_demux_feed* dvbdmxfeed = feed_of(feed);
    dvb_demux* dvbdmx = dvbdmxfeed->demux;
    if (mutex_lock_interruptible(&dvbdmx->mutex))
        return -ERESTARTSYS;
    if (feed->is_filtering) {
        mutex_unlock(&dvbdmx->mutex);
        return -EBUSY;
    }
    if (!dvbdmxfeed->filter) {
        mutex_unlock(&dvbdmx->mutex);
        return -EINVAL;
    }
    dvbdmxfeed->feed.sec.tsfeedp = 0;
    dvbdmxfeed->feed.sec.secbuf = dvbdmxfeed->feed.sec.secbuf_base;
    dvbdmxfeed->feed.sec.secbufp = 0;
    dvbdmxfeed->feed.sec.seclen = 0;
    if (!dvbdmx->start_feed) {
        mutex_unlock(&dvbdmx->mutex);
        return -ENODEV;
    }
    prepare_secfilters(dvbdmxfeed);
    int ret = dvbdmx->start_feed(dvbdmxfeed);
    if (ret < 0) {
        mutex_unlock(&dvbdmx->mutex);
        return ret;
    }
    spin_lock_irq(&dvbdmx->lock);
    feed->is_filtering = 1;
    dvbdmxfeed->state = FEED_SLOT_GO;
    spin_unlock_irq(&dvbdmx->lock);
    mutex_unlock(&dvbdmx->mutex);
    return 0;
}

// Expects demux->mutex to be held, so that release_filter, which already owns it, can stop the
// feed without locking twice. The feed goes back to READY, not ALLOCATED as a TS feed does.
int section_stop_locked(dvb_demux_feed* dvbdmxfeed)
{
    dvb_demux* dvbdmx = dvbdmxfeed->demux;
    if (!dvbdmx->stop_feed)
        return -ENODEV;
    int ret = dvbdmx->stop_feed(dvbdmxfeed);
    spin_lock_irq(&dvbdmx->lock);
    dvbdmxfeed->state = FEED_SLOT_READY;
    dvbdmxfeed->feed.sec.is_filtering = 0;
    spin_unlock_irq(&dvbdmx->lock);
    return ret;
}

int dmx_section_feed_stop_filtering(dmx_section_feed* feed)
{
    dvb_demux_feed* dvbdmxfeed = feed_of(feed);
    dvb_demux* dvbdmx = dvbdmxfeed->demux;
    mutex_lock(&dvbdmx->mutex);
    int ret = section_stop_locked(dvbdmxfeed);
    mutex_unlock(&dvbdmx->mutex);
    return ret;
}

int dmx_section_feed_release_filter(dmx_section_feed* feed, dmx_section_filter* filter)
{
    auto* dvbdmxfilter = (dvb_demux_filter*)filter;
    dvb_demux_feed* dvbdmxfeed = feed_of(feed);
    dvb_demux* dvbdmx = dvbdmxfeed->demux;
    mutex_lock(&dvbdmx->mutex);
    // Also guards the walk below, which has no end test and would run off the chain looking for
    // another feed's filter.
    if (dvbdmxfilter->feed != dvbdmxfeed) {
        mutex_unlock(&dvbdmx->mutex);
        return -EINVAL;
    }
    // A running feed is stopped as a whole before one of its filters goes, and it is not started
    // again here; the caller has to do that if other filters remain.
    if (feed->is_filtering)
        section_stop_locked(dvbdmxfeed);
    spin_lock_irq(&dvbdmx->lock);
    dvb_demux_filter* f = dvbdmxfeed->filter;
    if (f == dvbdmxfilter) {
        dvbdmxfeed->filter = dvbdmxfilter->next;
    } else {
        while (f->next != dvbdmxfilter)
            f = f->next;
        f->next = f->next->next;
    }
    dvbdmxfilter->state = FEED_SLOT_FREE;
    spin_unlock_irq(&dvbdmx->lock);
    mutex_unlock(&dvbdmx->mutex);
    return 0;
}

int dvbdmx_allocate_section_feed(dmx_demux* demux, dmx_section_feed** feed, dmx_section_cb callback)
{
    dvb_demux* dvbdmx = demux_of(demux);
    if (mutex_lock_interruptible(&dvbdmx->mutex))
        return -ERESTARTSYS;
    dvb_demux_feed* dvbdmxfeed = dvb_dmx_feed_alloc(dvbdmx);
    if (!dvbdmxfeed) {
        mutex_unlock(&dvbdmx->mutex);
        return -EBUSY;
    }
    dvbdmxfeed->type = DMX_TYPE_SEC;
    dvbdmxfeed->cb.sec = callback;
    dvbdmxfeed->demux = dvbdmx;
    dvbdmxfeed->pid = 0xffff;
    dvbdmxfeed->feed.sec.secbuf = dvbdmxfeed->feed.sec.secbuf_base;
    dvbdmxfeed->feed.sec.secbufp = dvbdmxfeed->feed.sec.seclen = 0;
    dvbdmxfeed->feed.sec.tsfeedp = 0;
    dvbdmxfeed->filter = nullptr;
    dvbdmxfeed->cc = 0;
    dvbdmxfeed->pusi_seen = 0;

    *feed = &dvbdmxfeed->feed.sec;
    (*feed)->is_filtering = 0;
    (*feed)->parent = demux;
    (*feed)->priv = nullptr;
    (*feed)->set = dmx_section_feed_set;
    (*feed)->allocate_filter = dmx_section_feed_allocate_filter;
    (*feed)->start_filtering = dmx_section_feed_start_filtering;
    (*feed)->stop_filtering = dmx_section_feed_stop_filtering;
    (*feed)->release_filter = dmx_section_feed_release_filter;
    mutex_unlock(&dvbdmx->mutex);
    return 0;
}

// Returns the feed slot only. Filters go back to their pool through release_filter, which should
// be called for each of them before this.
int dvbdmx_release_section_feed(dmx_demux* demux, dmx_section_feed* feed)
{
    dvb_demux_feed* dvbdmxfeed = feed_of(feed);
    dvb_demux* dvbdmx = demux_of(demux);
    mutex_lock(&dvbdmx->mutex);
    if (dvbdmxfeed->state == FEED_SLOT_FREE) {
        mutex_unlock(&dvbdmx->mutex);
        return -EINVAL;
    }
    dvbdmxfeed->state = FEED_SLOT_FREE;
    dvb_demux_feed_del(dvbdmxfeed);
    dvbdmxfeed->pid = 0xffff;
    mutex_unlock(&dvbdmx->mutex);
    return 0;
}

// ---- Demux operations ----

int dvbdmx_open(dmx_demux* demux)
{
    dvb_demux* dvbdemux = demux_of(demux);
    if (dvbdemux->users >= 10)
        return -EUSERS;
    dvbdemux->users++;
    return 0;
}

int dvbdmx_close(dmx_demux* demux)
{
    dvb_demux* dvbdemux = demux_of(demux);
    if (dvbdemux->users == 0)
        return -ENODEV;
    dvbdemux->users--;
    return 0;
}

int dvbdmx_write(dmx_demux* demux, const char* buf, size_t count)
{
    dvb_demux* dvbdemux = demux_of(demux);
    if (!demux->frontend || demux->frontend->source != DMX_MEMORY_FE)
        return -EINVAL;
    // Asks for at least one byte, so that an empty write does not depend on what a zero-sized
    // allocation returns.
    void* p = kmalloc(count ? count : 1, GFP_USER | GFP_QUIET);
    if (!p)
        return -ENOMEM;
    if (copy_from_user(p, buf, count)) {
        kfree(p);
        return -EFAULT;
    }
    // The user copy is made before the mutex is taken, so a slow page fault does not hold up other
    // users of the demux.
    if (mutex_lock_interruptible(&dvbdemux->mutex)) {
        kfree(p);
        return -ERESTARTSYS;
    }
    dvb_dmx_swfilter(dvbdemux, (const u8*)p, count);
    kfree(p);
    mutex_unlock(&dvbdemux->mutex);
    if (signal_pending(current))
        return -EINTR;
    return (int)count;
}

int dvbdmx_add_frontend(dmx_demux* demux, dmx_frontend* frontend)
{
    list_add(&frontend->connectivity_list, &demux_of(demux)->frontend_list);
    return 0;
}

int dvbdmx_remove_frontend(dmx_demux* demux, dmx_frontend* frontend)
{
    dvb_demux* dvbdemux = demux_of(demux);
    for (dmx_frontend* fe : list_entries(&dvbdemux->frontend_list, &dmx_frontend::connectivity_list))
        if (fe == frontend) {
            // Returning straight after the unlink means the loop never steps on from a removed
            // node.
            list_del(&fe->connectivity_list);
            return 0;
        }
    return -ENODEV;
}

list_head* dvbdmx_get_frontends(dmx_demux* demux)
{
    dvb_demux* dvbdemux = demux_of(demux);
    if (list_empty(&dvbdemux->frontend_list))
        return nullptr;
    return &dvbdemux->frontend_list;
}

int dvbdmx_connect_frontend(dmx_demux* demux, dmx_frontend* frontend)
{
    dvb_demux* dvbdemux = demux_of(demux);
    // Only one frontend can be connected; the current one has to be disconnected first.
    if (demux->frontend)
        return -EINVAL;
    mutex_lock(&dvbdemux->mutex);
    demux->frontend = frontend;
    mutex_unlock(&dvbdemux->mutex);
    return 0;
}

int dvbdmx_disconnect_frontend(dmx_demux* demux)
{
    dvb_demux* dvbdemux = demux_of(demux);
    mutex_lock(&dvbdemux->mutex);
    demux->frontend = nullptr;
    mutex_unlock(&dvbdemux->mutex);
    return 0;
}

int dvbdmx_get_pes_pids(dmx_demux* demux, u16* pids)
{
    // Copies the first five entries, so the caller's array needs room for five u16 values.
    memcpy(pids, demux_of(demux)->pids, 5 * sizeof(u16));
    return 0;
}

} // namespace

// Default CRC hook. It continues from crc_val and stores the result there, so a section may be
// summed in pieces; section_copy_dump sets the seed.
extern "C" u32 dvb_dmx_crc32(dvb_demux_feed* f, const u8* src, size_t len)
{
    return (f->feed.sec.crc_val = crc32_be(f->feed.sec.crc_val, src, len));
}

extern "C" void dvb_dmx_memcopy(dvb_demux_feed*, u8* d, const u8* s, size_t len) { memcpy(d, s, len); }

// Here count is in packets, not bytes, and buf must be aligned to a packet. There is no search for
// sync: a packet not starting with 0x47 is skipped and the next is expected 188 bytes on.
extern "C" void dvb_dmx_swfilter_packets(dvb_demux* demux, const u8* buf, size_t count)
{
    spin_lock(&demux->lock);
    while (count--) {
        if (buf[0] == 0x47)
            dvb_dmx_swfilter_packet(demux, buf);
        buf += 188;
    }
    spin_unlock(&demux->lock);
}
EXPORT_SYMBOL(dvb_dmx_swfilter_packets);

extern "C" void dvb_dmx_swfilter(dvb_demux* demux, const u8* buf, size_t count) { swfilter(demux, buf, count, 188); }
EXPORT_SYMBOL(dvb_dmx_swfilter);

extern "C" void dvb_dmx_swfilter_204(dvb_demux* demux, const u8* buf, size_t count)
{
    swfilter(demux, buf, count, 204);
}
EXPORT_SYMBOL(dvb_dmx_swfilter_204);

// Passes the buffer unchanged to the feed in slot 0, without looking at sync bytes or PIDs and
// without splitting it into packets.
extern "C" void dvb_dmx_swfilter_raw(dvb_demux* demux, const u8* buf, size_t count)
{
    spin_lock(&demux->lock);
    dvb_demux_feed* feed = &demux->feed[0];
    // A slot that holds no TS feed has no callback of the TS kind to call.
    if (feed->state != FEED_SLOT_FREE && feed->type == DMX_TYPE_TS && feed->cb.ts)
        feed->cb.ts(buf, count, nullptr, 0, &feed->feed.ts, DMX_OK);
    spin_unlock(&demux->lock);
}
EXPORT_SYMBOL(dvb_dmx_swfilter_raw);

// The caller sets filternum, feednum and the driver hooks beforehand, since the pools are sized
// from the first two. Returns -ENOMEM if either pool cannot be allocated.
extern "C" int dvb_dmx_init(dvb_demux* dvbdemux)
{
    dmx_demux* dmx = &dvbdemux->dmx;
    dvbdemux->cnt_storage = nullptr;
    dvbdemux->users = 0;
    dvbdemux->filter = (dvb_demux_filter*)vmalloc(dvbdemux->filternum * sizeof(dvb_demux_filter));
    if (!dvbdemux->filter)
        return -ENOMEM;
    dvbdemux->feed = (dvb_demux_feed*)vmalloc(dvbdemux->feednum * sizeof(dvb_demux_feed));
    if (!dvbdemux->feed) {
        vfree(dvbdemux->filter);
        dvbdemux->filter = nullptr;
        return -ENOMEM;
    }
    for (int i = 0; i < dvbdemux->filternum; i++) {
        memset(&dvbdemux->filter[i], 0, sizeof(dvb_demux_filter));
        dvbdemux->filter[i].state = FEED_SLOT_FREE;
        dvbdemux->filter[i].index = i;
    }
    for (int i = 0; i < dvbdemux->feednum; i++) {
        memset(&dvbdemux->feed[i], 0, sizeof(dvb_demux_feed));
        dvbdemux->feed[i].state = FEED_SLOT_FREE;
        dvbdemux->feed[i].index = i;
    }
    // One counter byte per PID. Failure is not fatal: the pointer stays null and the packet path
    // then leaves out the counter check.
    dvbdemux->cnt_storage = (u8*)vmalloc(MAX_PID + 1);
    if (!dvbdemux->cnt_storage)
        printk(KERN_WARNING "Couldn't allocate memory for TS/TEI check. Disabling it\n");
    else
        memset(dvbdemux->cnt_storage, 0, MAX_PID + 1);

    INIT_LIST_HEAD(&dvbdemux->frontend_list);
    for (int i = 0; i < DMX_PES_OTHER; i++) {
        dvbdemux->pesfilter[i] = nullptr;
        // 0xffff lies outside the 13-bit range and so marks a type with no PID set.
        dvbdemux->pids[i] = 0xffff;
    }
    INIT_LIST_HEAD(&dvbdemux->feed_list);
    dvbdemux->tsbufp = 0;
    // Defaults go in only where the driver has not supplied its own hook, for instance one that
    // uses hardware.
    if (!dvbdemux->check_crc32)
        dvbdemux->check_crc32 = dvb_dmx_crc32;
    if (!dvbdemux->memcopy)
        dvbdemux->memcopy = dvb_dmx_memcopy;

    dmx->frontend = nullptr;
    dmx->priv = dvbdemux;
    dmx->open = dvbdmx_open;
    dmx->close = dvbdmx_close;
    dmx->write = dvbdmx_write;
    dmx->allocate_ts_feed = dvbdmx_allocate_ts_feed;
    dmx->release_ts_feed = dvbdmx_release_ts_feed;
    dmx->allocate_section_feed = dvbdmx_allocate_section_feed;
    dmx->release_section_feed = dvbdmx_release_section_feed;
    dmx->add_frontend = dvbdmx_add_frontend;
    dmx->remove_frontend = dvbdmx_remove_frontend;
    dmx->get_frontends = dvbdmx_get_frontends;
    dmx->connect_frontend = dvbdmx_connect_frontend;
    dmx->disconnect_frontend = dvbdmx_disconnect_frontend;
    dmx->get_pes_pids = dvbdmx_get_pes_pids;
    mutex_init(&dvbdemux->mutex);
    spin_lock_init(&dvbdemux->lock);
    return 0;
}
EXPORT_SYMBOL(dvb_dmx_init);

// Frees the pools that all feed and filter pointers refer to, so no feed may be in use and no data
// may arrive any more. vfree accepts null, which covers a missing counter table.
extern "C" void dvb_dmx_release(dvb_demux* dvbdemux)
{
    vfree(dvbdemux->cnt_storage);
    vfree(dvbdemux->filter);
    vfree(dvbdemux->feed);
    dvbdemux->cnt_storage = nullptr;
    dvbdemux->filter = nullptr;
    dvbdemux->feed = nullptr;
}
EXPORT_SYMBOL(dvb_dmx_release);
