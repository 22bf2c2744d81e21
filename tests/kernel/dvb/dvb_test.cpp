// The digital-TV core inside the kernel: rings in byte and packet mode,
// adapter and node numbering, the software demultiplexer fed with packets
// built here (resynchronisation, split input, TS feeds and their rules,
// 204-byte input), section reassembly with CRC and filter matching, and
// the frontend's events, zig-zag search and failure state driven through
// its node operations on a test frontend.
#include <drelm/dvb/dmxdev.h>
#include <drelm/dvb/dvb_ca_en50221.h>
#include <drelm/dvb/dvb_demux.h>
#include <drelm/dvb/dvb_ringbuffer.h>
#include <drelm/dvb/dvbdev.h>
#include <drelm/dvb/frontend.h>
#include <drelm/crc32.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <asm/uaccess.h>
#include "../../../drivers/media/dvb-core/dvb_frontend_private.h"

namespace {

// ---- Rings ----

KTEST_STAGE(KTEST_LATE, dvb, ring_bytes)
{
    u8 store[8], out[8];
    dvb_ringbuffer r;
    dvb_ringbuffer_init(&r, store, sizeof(store));
    const u8 seven[7] = {1, 2, 3, 4, 5, 6, 7};
    KEXPECT_EQ(dvb_ringbuffer_write(&r, seven, 7), 7);
    KEXPECT_EQ(dvb_ringbuffer_free(&r), 0);
    KEXPECT_EQ(dvb_ringbuffer_avail(&r), 7);
    dvb_ringbuffer_read(&r, out, 5);
    KEXPECT_MEMEQ(out, seven, 5);
    // A write across the end lands in two pieces.
    const u8 four[4] = {9, 10, 11, 12};
    KEXPECT_EQ(dvb_ringbuffer_write(&r, four, 4), 4);
    KEXPECT_EQ(r.pwrite, 3);
    dvb_ringbuffer_read(&r, out, 6);
    const u8 want[6] = {6, 7, 9, 10, 11, 12};
    KEXPECT_MEMEQ(out, want, 6);
    KEXPECT_TRUE(dvb_ringbuffer_empty(&r));
    // A write ending exactly at the end leaves pwrite at 0.
    dvb_ringbuffer_reset(&r);
    KEXPECT_EQ(r.pread, 0);
    dvb_ringbuffer_write(&r, seven, 7);
    dvb_ringbuffer_read(&r, out, 7);
    dvb_ringbuffer_write(&r, seven, 1);
    KEXPECT_EQ(r.pwrite, 0);
    r.error = -EOVERFLOW;
    dvb_ringbuffer_flush(&r);
    KEXPECT_EQ(r.error, 0);
    KEXPECT_TRUE(dvb_ringbuffer_empty(&r));
}

KTEST_STAGE(KTEST_LATE, dvb, ring_packets)
{
    u8 store[32], out[8];
    dvb_ringbuffer r;
    dvb_ringbuffer_init(&r, store, sizeof(store));
    const u8 a[4] = {1, 2, 3, 4}, b[5] = {5, 6, 7, 8, 9}, c[3] = {10, 11, 12};
    dvb_ringbuffer_pkt_write(&r, a, 4);
    dvb_ringbuffer_pkt_write(&r, b, 5);
    dvb_ringbuffer_pkt_write(&r, c, 3);
    size_t len = 0;
    ssize_t first = dvb_ringbuffer_pkt_next(&r, (size_t)-1, &len);
    KEXPECT_EQ(first, 0);
    KEXPECT_EQ(len, 4u);
    ssize_t second = dvb_ringbuffer_pkt_next(&r, first, &len);
    KEXPECT_EQ(second, 7);
    KEXPECT_EQ(len, 5u);
    KEXPECT_EQ(dvb_ringbuffer_pkt_read(&r, second, 3, out, 8), 2);
    KEXPECT_EQ(out[0], 8);
    KEXPECT_EQ(dvb_ringbuffer_pkt_read(&r, second, 5, out, 8), 0);
    KEXPECT_EQ(dvb_ringbuffer_pkt_read(&r, second, 6, out, 8), -EINVAL);
    // Disposing of a packet behind the head only marks it.
    dvb_ringbuffer_pkt_dispose(&r, second);
    KEXPECT_EQ(r.pread, 0);
    KEXPECT_EQ(dvb_ringbuffer_pkt_next(&r, first, &len), 15);
    dvb_ringbuffer_pkt_dispose(&r, first);
    KEXPECT_EQ(r.pread, 15);
    KEXPECT_EQ(dvb_ringbuffer_pkt_next(&r, (size_t)-1, &len), 15);
    KEXPECT_EQ(len, 3u);
    // A first packet that is disposed is passed over.
    dvb_ringbuffer_reset(&r);
    dvb_ringbuffer_pkt_write(&r, a, 4);
    dvb_ringbuffer_pkt_write(&r, b, 5);
    store[2] = DVB_RINGBUFFER_PKT_DISPOSED;
    KEXPECT_EQ(dvb_ringbuffer_pkt_next(&r, (size_t)-1, &len), 7);
}

// ---- Adapters and nodes ----

int noop_open(inode*, file*) { return 0; }
const file_operations noop_fops = {.open = noop_open};
const dvb_device noop_tmpl = {.fops = &noop_fops, .readers = 1, .writers = 1, .users = 1};

KTEST_STAGE(KTEST_LATE, dvb, adapter_numbers)
{
    static dvb_adapter adaps[9];
    const short three[8] = {3, -1, -1, -1, -1, -1, -1, -1};
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    const short fixed[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Each call is made once: a failed check prints its operands again.
    int num = dvb_register_adapter(&adaps[0], "ktest a", nullptr, nullptr, three);
    KEXPECT_EQ(num, 3);
    num = dvb_register_adapter(&adaps[1], "ktest b", nullptr, nullptr, three);
    KEXPECT_EQ(num, 0);
    constexpr int next_free[] = {1, 2, 4, 5, 6, 7};
    for (int i = 2; i < 8; i++) {
        num = dvb_register_adapter(&adaps[i], "ktest", nullptr, nullptr, any);
        KEXPECT_EQ(num, next_free[i - 2]);
    }
    num = dvb_register_adapter(&adaps[8], "ktest full", nullptr, nullptr, fixed);
    KEXPECT_EQ(num, -ENFILE);
    num = dvb_register_adapter(&adaps[8], "ktest full", nullptr, nullptr, any);
    KEXPECT_EQ(num, -ENFILE);

    // Ids per type and adapter; a freed id is used again.
    dvb_device *d0, *d1, *d2, *dvr;
    KASSERT_EQ(dvb_register_device(&adaps[0], &d0, &noop_tmpl, nullptr, DVB_DEVICE_DEMUX), 0);
    KASSERT_EQ(dvb_register_device(&adaps[0], &d1, &noop_tmpl, nullptr, DVB_DEVICE_DEMUX), 0);
    KASSERT_EQ(dvb_register_device(&adaps[0], &dvr, &noop_tmpl, nullptr, DVB_DEVICE_DVR), 0);
    KEXPECT_EQ(d0->id, 0u);
    KEXPECT_EQ(d1->id, 1u);
    KEXPECT_EQ(dvr->id, 0u);
    KEXPECT_EQ(d1->minor, d0->minor + 1);
    KEXPECT_TRUE(d0->fops != &noop_fops && d0->fops->open == noop_open);
    dvb_unregister_device(d0);
    KASSERT_EQ(dvb_register_device(&adaps[0], &d2, &noop_tmpl, nullptr, DVB_DEVICE_DEMUX), 0);
    KEXPECT_EQ(d2->id, 0u);

    // Counted opens: one reader at a time.
    file f = {};
    f.f_private = dvr;
    f.f_flags = O_RDONLY;
    KEXPECT_EQ(dvb_generic_open(nullptr, &f), 0);
    KEXPECT_EQ(dvb_generic_open(nullptr, &f), -EBUSY);
    KEXPECT_EQ(dvb_generic_release(nullptr, &f), 0);
    KEXPECT_EQ(dvb_generic_open(nullptr, &f), 0);
    dvb_generic_release(nullptr, &f);
    f.f_private = nullptr;
    KEXPECT_EQ(dvb_generic_open(nullptr, &f), -ENODEV);

    // Minors run out at 256 nodes.
    static dvb_device* many[256];
    int n = 0, err = 0;
    while (n < 256 && (err = dvb_register_device(&adaps[1], &many[n], &noop_tmpl, nullptr, DVB_DEVICE_NET)) == 0)
        n++;
    KEXPECT_EQ(err, -EINVAL);
    KEXPECT_EQ(n, 256 - 3);
    for (int i = 0; i < n; i++)
        dvb_unregister_device(many[i]);
    dvb_unregister_device(d1);
    dvb_unregister_device(d2);
    dvb_unregister_device(dvr);
    for (int i = 0; i < 8; i++)
        dvb_unregister_adapter(&adaps[i]);
}

// ---- Argument copies ----

u8 seen_arg[160];
const void* handler_arg;
int copy_handler(file*, unsigned int, void* arg)
{
    handler_arg = arg;
    memcpy(seen_arg, arg, 129);
    memset(arg, 0x5a, 4);
    return -ENOIOCTLCMD;
}

int value_handler(file*, unsigned int, void* arg)
{
    handler_arg = arg;
    return 0;
}

int write_back_handler(file*, unsigned int, void* arg)
{
    memset(arg, 0x77, 8);
    return 3;
}

KTEST_STAGE(KTEST_LATE, dvb, usercopy)
{
    static u8 user[160];
    for (int i = 0; i < 160; i++)
        user[i] = (u8)i;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    // A 129-byte read-direction record is copied in first, into a buffer
    // of its own; the handler's "no such request" becomes ENOTTY and
    // nothing is copied back.
    constexpr unsigned read129 = 0x40006f70u | 129u << 16;
    int r = dvb_usercopy(nullptr, read129, (unsigned long)user, copy_handler);
    KEXPECT_EQ(r, -ENOTTY);
    KEXPECT_TRUE(handler_arg != user);
    KEXPECT_EQ(seen_arg[128], 128);
    KEXPECT_EQ(user[0], 0);
    // A result copied back for both directions; none for write only.
    r = dvb_usercopy(nullptr, 0xc0086f71u, (unsigned long)user, write_back_handler);
    KEXPECT_EQ(r, 3);
    KEXPECT_EQ(user[7], 0x77);
    user[0] = 1;
    r = dvb_usercopy(nullptr, 0x80086f72u, (unsigned long)user, write_back_handler);
    KEXPECT_EQ(user[0], 1);
    set_fs(old_fs);
    // Without a direction the value itself is passed.
    dvb_usercopy(nullptr, 0x20006f73u, 0x1234, value_handler);
    KEXPECT_EQ((unsigned long)handler_arg, 0x1234ul);
    // A record that cannot be read fails before the handler runs.
    handler_arg = nullptr;
    r = dvb_usercopy(nullptr, 0x40086f74u, 0x10, value_handler);
    KEXPECT_EQ(r, -EFAULT);
    KEXPECT_TRUE(handler_arg == nullptr);
}

// ---- Packets ----

u8 cc_of[0x2000];

// One packet: PID, flags, payload (stuffed with 0xFF); an adaptation
// field of af bytes when af >= 0.
void make_packet(u8* p, u16 pid, bool pusi, const u8* payload, int len, int af = -1, bool tei = false)
{
    memset(p, 0xFF, 188);
    p[0] = 0x47;
    p[1] = (tei ? 0x80 : 0) | (pusi ? 0x40 : 0) | (pid >> 8 & 0x1f);
    p[2] = (u8)pid;
    int pos = 4;
    u8 afc = 0x10;
    if (af >= 0) {
        afc |= 0x20;
        p[4] = (u8)af;
        if (af > 0)
            p[5] = 0;
        pos = 5 + af;
    }
    p[3] = afc | (cc_of[pid] & 0x0f);
    cc_of[pid]++;
    if (len > 188 - pos)
        len = 188 - pos;
    if (len > 0)
        memcpy(p + pos, payload, len);
}

// A section with the syntax bit and a correct (or broken) CRC.
int make_section(u8* s, u8 table, u16 ext, u8 version, int body, bool bad_crc = false)
{
    int len = 5 + body + 4;
    s[0] = table;
    s[1] = 0xB0 | (len >> 8);
    s[2] = (u8)len;
    s[3] = ext >> 8;
    s[4] = (u8)ext;
    s[5] = 0xC1 | (version << 1);
    s[6] = s[7] = 0;
    for (int i = 0; i < body; i++)
        s[8 + i] = (u8)(i + ext);
    u32 crc = crc32_be(~0u, s, 3 + len - 4);
    if (bad_crc)
        crc ^= 1;
    u8* c = s + 3 + len - 4;
    c[0] = crc >> 24, c[1] = crc >> 16, c[2] = crc >> 8, c[3] = (u8)crc;
    return 3 + len;
}

struct collected {
    int calls;
    int bytes;
    u8 last[188];
};

int feed_hook(dvb_demux_feed*) { return 0; }

struct [[nodiscard]] test_demux {
    dvb_demux dmx = {};
    test_demux()
    {
        dmx.filternum = 16;
        dmx.feednum = 16;
        dmx.start_feed = feed_hook;
        dmx.stop_feed = feed_hook;
    }
    bool init() { return dvb_dmx_init(&dmx) == 0; }
    ~test_demux() { dvb_dmx_release(&dmx); }
};

int ts_cb(const u8* b1, size_t l1, const u8*, size_t, dmx_ts_feed* feed, int)
{
    auto* c = (collected*)feed->priv;
    c->calls++;
    c->bytes += (int)l1;
    memcpy(c->last, b1, l1 < 188 ? l1 : 188);
    return 0;
}

dmx_ts_feed* ts_feed(dvb_demux* d, collected* c, u16 pid, int type, int pes = DMX_PES_OTHER)
{
    dmx_ts_feed* f;
    if (d->dmx.allocate_ts_feed(&d->dmx, &f, ts_cb))
        return nullptr;
    f->priv = c;
    if (f->set(f, pid, type, pes, 32768, timespec{}) || f->start_filtering(f))
        return nullptr;
    return f;
}

u8 stream[188 * 12 + 16];

KTEST_STAGE(KTEST_LATE, dvb, resync_and_split_input)
{
    test_demux t;
    KASSERT_TRUE(t.init());
    collected c = {};
    KASSERT_TRUE(ts_feed(&t.dmx, &c, 0x100, TS_FEED_PACKETS | TS_FEED_DEMUX_DEVICE) != nullptr);
    u8 pay[184];
    memset(pay, 0x11, sizeof(pay));
    // Three bytes of garbage, then five packets.
    stream[0] = 1, stream[1] = 2, stream[2] = 3;
    for (int i = 0; i < 5; i++)
        make_packet(stream + 3 + i * 188, 0x100, false, pay, 184);
    size_t total = 3 + 5 * 188;
    dvb_dmx_swfilter(&t.dmx, stream, total);
    KEXPECT_EQ(c.calls, 5);

    // Split at every boundary of a small step: the same deliveries.
    constexpr size_t steps[] = {1, 7, 100, 187, 189};
    for (size_t step : steps) {
        c = {};
        for (size_t off = 0; off < total; off += step)
            dvb_dmx_swfilter(&t.dmx, stream + off, off + step > total ? total - off : step);
        KEXPECT_EQ(c.calls, 5);
    }
    // A byte lost inside the second packet: that packet goes out short of
    // it, the scan finds the next sync byte one packet after the third
    // packet's start, goes back to that start, and stays aligned.
    c = {};
    memmove(stream + 3 + 188 + 50, stream + 3 + 188 + 51, total - (3 + 188 + 51));
    dvb_dmx_swfilter(&t.dmx, stream, total - 1);
    KEXPECT_EQ(c.calls, 5);
    KEXPECT_EQ(c.last[0], 0x47);

    // Aligned input skips a packet without a sync byte.
    c = {};
    make_packet(stream, 0x100, false, pay, 184);
    make_packet(stream + 188, 0x100, false, pay, 184);
    stream[188] = 0x00;
    dvb_dmx_swfilter_packets(&t.dmx, stream, 2);
    KEXPECT_EQ(c.calls, 1);
}

KTEST_STAGE(KTEST_LATE, dvb, ts_feed_rules)
{
    test_demux t;
    KASSERT_TRUE(t.init());
    collected rec1 = {}, rec2 = {}, all = {}, payload = {};
    dmx_ts_feed* r1 = ts_feed(&t.dmx, &rec1, 0x200, TS_FEED_PACKETS);
    dmx_ts_feed* r2 = ts_feed(&t.dmx, &rec2, 0x200, TS_FEED_PACKETS);
    KASSERT_TRUE(r1 && r2);
    KASSERT_TRUE(ts_feed(&t.dmx, &all, 0x2000, TS_FEED_PACKETS | TS_FEED_DEMUX_DEVICE) != nullptr);
    KASSERT_TRUE(ts_feed(&t.dmx, &payload, 0x200, TS_FEED_PACKETS | TS_FEED_PAYLOAD | TS_FEED_DEMUX_DEVICE));
    u8 pay[184] = {};
    make_packet(stream, 0x200, false, pay, 184);
    make_packet(stream + 188, 0x1fff, false, pay, 0);
    make_packet(stream + 376, 0x200, false, pay, 0, 183);
    dvb_dmx_swfilter_packets(&t.dmx, stream, 3);
    // One recording feed per packet: the most recently set.
    KEXPECT_EQ(rec2.calls, 2);
    KEXPECT_EQ(rec1.calls, 0);
    KEXPECT_EQ(all.calls, 3);
    // No payload behind a 183-byte adaptation field.
    KEXPECT_EQ(payload.calls, 1);
    KEXPECT_EQ(payload.bytes, 184);

    // Errored packets: delivered by default, dropped when told.
    make_packet(stream, 0x200, false, pay, 184, -1, true);
    dvb_dmx_swfilter_packets(&t.dmx, stream, 1);
    KEXPECT_EQ(payload.calls, 2);
    dvb_demux_feed_err_pkts = 0;
    dvb_dmx_swfilter_packets(&t.dmx, stream, 1);
    dvb_demux_feed_err_pkts = 1;
    KEXPECT_EQ(payload.calls, 2);

    // Control errors.
    KEXPECT_EQ(r1->set(r1, 0x2001, TS_FEED_PACKETS, DMX_PES_OTHER, 0, timespec{}), -EINVAL);
    KEXPECT_EQ(r1->set(r1, 0x200, TS_FEED_DECODER, 20, 0, timespec{}), -EINVAL);
    KEXPECT_EQ(r1->stop_filtering(r1), 0);
    KEXPECT_EQ(r1->start_filtering(r1), -EINVAL);
    KEXPECT_EQ(t.dmx.dmx.release_ts_feed(&t.dmx.dmx, r1), 0);
    KEXPECT_EQ(t.dmx.dmx.release_ts_feed(&t.dmx.dmx, r1), -EINVAL);
    for (int i = 0; i < 10; i++)
        KEXPECT_EQ(t.dmx.dmx.open(&t.dmx.dmx), 0);
    KEXPECT_EQ(t.dmx.dmx.open(&t.dmx.dmx), -EUSERS);
    for (int i = 0; i < 10; i++)
        t.dmx.dmx.close(&t.dmx.dmx);
    KEXPECT_EQ(t.dmx.dmx.close(&t.dmx.dmx), -ENODEV);
    // Memory input only through a connected memory frontend.
    KEXPECT_EQ(t.dmx.dmx.write(&t.dmx.dmx, nullptr, 0), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, dvb, input_204)
{
    test_demux t;
    KASSERT_TRUE(t.init());
    collected c = {};
    KASSERT_TRUE(ts_feed(&t.dmx, &c, 0x300, TS_FEED_PACKETS | TS_FEED_DEMUX_DEVICE) != nullptr);
    u8 pay[184] = {};
    static u8 s204[204 * 3];
    memset(s204, 0x5a, sizeof(s204));
    for (int i = 0; i < 3; i++)
        make_packet(s204 + i * 204, 0x300, false, pay, 184);
    s204[204] = 0xB8;  // an inverted sync byte
    dvb_dmx_swfilter_204(&t.dmx, s204, 100);
    dvb_dmx_swfilter_204(&t.dmx, s204 + 100, sizeof(s204) - 100);
    KEXPECT_EQ(c.calls, 3);
    KEXPECT_EQ(c.last[0], 0x47);
}

// ---- Sections ----

struct sec_seen {
    int n;
    int len[8];
    u8 table[8];
    u16 ext[8];
    int stop;  // callback result
};

int sec_cb(const u8* b, size_t len, const u8*, size_t, dmx_section_filter* f, int)
{
    auto* s = (sec_seen*)f->priv;
    if (s->n < 8) {
        s->len[s->n] = (int)len;
        s->table[s->n] = b[0];
        s->ext[s->n] = b[3] << 8 | b[4];
    }
    s->n++;
    return s->stop;
}

dmx_section_filter* add_filter(dmx_section_feed* feed, sec_seen* s, u8 value0, u8 mask0, u8 mode0)
{
    dmx_section_filter* f;
    if (feed->allocate_filter(feed, &f))
        return nullptr;
    f->priv = s;
    memset(f->filter_value, 0, 18);
    memset(f->filter_mask, 0, 18);
    memset(f->filter_mode, 0xff, 18);
    f->filter_value[0] = value0;
    f->filter_mask[0] = mask0;
    f->filter_mode[0] = mode0;
    return f;
}

// Puts a buffer of section bytes into packets of a PID, the first with
// payload_unit_start and pointer_field 0; returns the packet count.
int packetise(u8* out, u16 pid, const u8* data, int len)
{
    static u8 tmp[4400];
    tmp[0] = 0;
    memcpy(tmp + 1, data, len);
    len++;
    int n = 0;
    for (int off = 0; off < len; off += 184, n++)
        make_packet(out + n * 188, pid, off == 0, tmp + off, len - off);
    return n;
}

KTEST_STAGE(KTEST_LATE, dvb, sections)
{
    test_demux t;
    KASSERT_TRUE(t.init());
    dmx_section_feed* feed;
    KASSERT_EQ(t.dmx.dmx.allocate_section_feed(&t.dmx.dmx, &feed, sec_cb), 0);
    KEXPECT_EQ(feed->set(feed, 0x2000, 4096, 1), -EINVAL);
    KASSERT_EQ(feed->set(feed, 0x40, 4096, 1), 0);
    KEXPECT_EQ(feed->start_filtering(feed), -EINVAL);  // no filter yet
    sec_seen all = {}, not42 = {};
    KASSERT_TRUE(add_filter(feed, &all, 0, 0, 0xff) != nullptr);
    KASSERT_TRUE(add_filter(feed, &not42, 0x42, 0xff, 0x00) != nullptr);
    KASSERT_EQ(feed->start_filtering(feed), 0);
    KEXPECT_EQ(feed->start_filtering(feed), -EBUSY);

    static u8 secs[4400];
    static u8 pkts[188 * 26];
    // Three short sections in one packet (the second with a bad CRC),
    // stuffing after them.
    int len = make_section(secs, 0x42, 1, 1, 10);
    len += make_section(secs + len, 0x46, 2, 1, 10, true);
    len += make_section(secs + len, 0x4a, 3, 1, 10);
    int n = packetise(pkts, 0x40, secs, len);
    KEXPECT_EQ(n, 1);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, n);
    KEXPECT_EQ(all.n, 2);
    KEXPECT_EQ(all.ext[0], 1);
    KEXPECT_EQ(all.ext[1], 3);
    KEXPECT_EQ(not42.n, 1);
    KEXPECT_EQ(not42.table[0], 0x4a);

    // A section of exactly 4096 bytes over 23 packets, delivered once.
    all = {};
    len = make_section(secs, 0x50, 4, 1, 4096 - 12);
    KEXPECT_EQ(len, 4096);
    n = packetise(pkts, 0x40, secs, len);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, n - 1);
    KEXPECT_EQ(all.n, 0);
    dvb_dmx_swfilter_packets(&t.dmx, pkts + (n - 1) * 188, 1);
    KEXPECT_EQ(all.n, 1);
    KEXPECT_EQ(all.len[0], 4096);

    // The length field 4094 is refused.
    all = {};
    secs[1] = (secs[1] & 0xf0) | 0x0f, secs[2] = 0xfe;
    n = packetise(pkts, 0x40, secs, 4097);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, n);
    KEXPECT_EQ(all.n, 0);

    // A lost packet drops the section in progress.
    all = {};
    len = make_section(secs, 0x51, 5, 1, 300);
    n = packetise(pkts, 0x40, secs, len);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, 1);
    cc_of[0x40]++;
    make_packet(pkts + 188, 0x40, false, secs + 183, len - 183);
    dvb_dmx_swfilter_packets(&t.dmx, pkts + 188, 1);
    KEXPECT_EQ(all.n, 0);
    len = make_section(secs, 0x52, 6, 1, 20);
    n = packetise(pkts, 0x40, secs, len);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, n);
    KEXPECT_EQ(all.n, 1);

    // A packet without payload between two packets of a section: the
    // sections completed before it are not offered again.
    all = {};
    len = make_section(secs, 0x55, 9, 1, 10);
    len += make_section(secs + len, 0x56, 10, 1, 300);
    n = packetise(pkts, 0x40, secs, len);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, 1);
    KEXPECT_EQ(all.n, 1);
    static u8 af_only[188];
    make_packet(af_only, 0x40, false, nullptr, 0, 183);
    cc_of[0x40]--;  // no payload, no count
    dvb_dmx_swfilter_packets(&t.dmx, af_only, 1);
    dvb_dmx_swfilter_packets(&t.dmx, pkts + 188, n - 1);
    KEXPECT_EQ(all.n, 2);
    KEXPECT_EQ(all.ext[1], 10);

    // A negative callback result hides the section from older filters.
    all = {};
    not42 = {};
    not42.stop = -1;
    len = make_section(secs, 0x53, 7, 1, 20);
    n = packetise(pkts, 0x40, secs, len);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, n);
    KEXPECT_EQ(not42.n, 1);
    KEXPECT_EQ(all.n, 0);

    // Without the syntax bit the CRC is not looked at.
    all = {};
    not42.stop = 0;
    len = make_section(secs, 0x54, 8, 1, 20, true);
    secs[1] &= 0x7f;
    n = packetise(pkts, 0x40, secs, len);
    dvb_dmx_swfilter_packets(&t.dmx, pkts, n);
    KEXPECT_EQ(all.n, 1);

    KEXPECT_EQ(feed->stop_filtering(feed), 0);
    KEXPECT_EQ(feed->start_filtering(feed), 0);
    KEXPECT_EQ(t.dmx.dmx.release_section_feed(&t.dmx.dmx, feed), 0);
    KEXPECT_EQ(t.dmx.dmx.release_section_feed(&t.dmx.dmx, feed), -EINVAL);
}

// Frontend helpers: a recording voltage hook, one property set through the
// node (under the frontend's semaphore, as user space does), a test rig.

int voltages[16];
int nvoltages;
int rec_set_voltage(dvb_frontend*, int v)
{
    if (nvoltages < 16)
        voltages[nvoltages] = v;
    nvoltages++;
    return 0;
}

int set_one(dvb_device* node, file* f, u32 cmd, u32 value)
{
    dtv_property p = {};
    p.cmd = cmd;
    p.u.data = value;
    dtv_properties list = {1, &p};
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    int r = node->kernel_ioctl(f, FE_SET_PROPERTY, &list);
    set_fs(old_fs);
    return r;
}

struct fe_rig {
    dvb_frontend fe = {};
    dvb_device* node = nullptr;
    file f = {};
    bool add(dvb_adapter* a, int id, u8 delsys)
    {
        strcpy(fe.ops.info.name, "ktest rig");
        fe.ops.delsys[0] = delsys;
        fe.ops.set_voltage = rec_set_voltage;
        fe.id = id;
        if (dvb_register_frontend(a, &fe))
            return false;
        for (dvb_device* d : list_entries(&a->device_list, &dvb_device::list_node))
            if (d->type == DVB_DEVICE_FRONTEND && d->priv == &fe)
                node = d;
        f.f_private = node;
        f.f_flags = O_RDWR | O_NONBLOCK;
        return node != nullptr;
    }
};

// ---- Frontend ----

u32 tries[64];
int ntries;
bool tune_fails;

int zz_set_frontend(dvb_frontend* fe)
{
    if (ntries < 64)
        tries[ntries] = fe->dtv_property_cache.frequency;
    ntries++;
    return tune_fails ? -EIO : 0;
}

int zz_read_status(dvb_frontend*, u32* status)
{
    *status = 1;
    return 0;
}

dvb_device* node_of(dvb_adapter* a, int type)
{
    for (dvb_device* d : list_entries(&a->device_list, &dvb_device::list_node))
        if (d->type == type)
            return d;
    return nullptr;
}

KTEST_STAGE(KTEST_LATE, dvb, frontend)
{
    static dvb_adapter adap;
    static dvb_frontend fe;
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    KASSERT_TRUE(dvb_register_adapter(&adap, "ktest frontend", nullptr, nullptr, any) >= 0);
    strcpy(fe.ops.info.name, "ktest zigzag");
    fe.ops.info.frequency_min = 950000;
    fe.ops.info.frequency_max = 2150000;
    fe.ops.delsys[0] = SYS_DVBS;
    fe.ops.set_frontend = zz_set_frontend;
    fe.ops.read_status = zz_read_status;
    KASSERT_EQ(dvb_register_frontend(&adap, &fe), 0);
    dvb_device* node = node_of(&adap, DVB_DEVICE_FRONTEND);
    KASSERT_TRUE(node != nullptr);
    KEXPECT_EQ(fe.dtv_property_cache.delivery_system, (u32)SYS_DVBS);
    KEXPECT_EQ(fe.dtv_property_cache.rolloff, 0u);
    KEXPECT_EQ(fe.dtv_property_cache.stream_id, ~0u);

    file f = {};
    f.f_private = node;
    f.f_flags = O_RDWR | O_NONBLOCK;
    KASSERT_EQ(node->fops->open(nullptr, &f), 0);

    // The event ring keeps seven events; an overflow is reported once.
    for (u32 s = 1; s <= 9; s++)
        dvb_frontend_add_event(&fe, s);
    dvb_frontend_event ev;
    KEXPECT_EQ(node->kernel_ioctl(&f, FE_GET_EVENT, &ev), -EOVERFLOW);
    for (u32 s = 3; s <= 9; s++) {
        KEXPECT_EQ(node->kernel_ioctl(&f, FE_GET_EVENT, &ev), 0);
        KEXPECT_EQ(ev.status, s);
    }
    KEXPECT_EQ(node->kernel_ioctl(&f, FE_GET_EVENT, &ev), -EWOULDBLOCK);

    // Zig-zag around the wanted frequency in steps of SR/16000 up to SR/2000.
    dtv_frontend_properties* c = &fe.dtv_property_cache;
    c->frequency = 1500000;
    c->symbol_rate = 27500000;
    ntries = 0;
    KASSERT_EQ(set_one(node, &f, DTV_TUNE, 0), 0);
    msleep(1500);
    if (!KEXPECT_GE(ntries, 18))
        return;
    KEXPECT_EQ(tries[0], 1500000u);
    for (int k = 1; k <= 8; k++) {
        KEXPECT_EQ(tries[2 * k - 1], 1500000u + 1718 * k);
        KEXPECT_EQ(tries[2 * k], 1500000u - 1718 * k);
    }
    KEXPECT_EQ(tries[17], 1500000u);

    // A driver whose tuning fails: the error state reads as status 0.
    tune_fails = true;
    KASSERT_EQ(set_one(node, &f, DTV_TUNE, 0), 0);
    msleep(200);
    u32 status = 0xff;
    KEXPECT_EQ(node->kernel_ioctl(&f, FE_READ_STATUS, &status), 0);
    KEXPECT_EQ(status, 0u);
    tune_fails = false;

    // Cable: the bandwidth follows the symbol rate; limits are checked.
    c->delivery_system = SYS_DVBC_ANNEX_A;
    c->symbol_rate = 6900000;
    KEXPECT_EQ(set_one(node, &f, DTV_TUNE, 0), 0);
    KEXPECT_EQ(c->bandwidth_hz, 7935000u);
    KEXPECT_EQ(set_one(node, &f, DTV_FREQUENCY, 3000000), 0);
    KEXPECT_EQ(set_one(node, &f, DTV_TUNE, 0), -EINVAL);

    dvb_frontend_info info;
    KEXPECT_EQ(node->kernel_ioctl(&f, FE_GET_INFO, &info), 0);
    KEXPECT_EQ(info.type, 1u);
    KEXPECT_EQ(info.caps & FE_CAN_INVERSION_AUTO, (u32)FE_CAN_INVERSION_AUTO);

    node->fops->release(nullptr, &f);
    // The last writer gone, the thread ends by itself; unregistering
    // stops whatever is left of it.
    KEXPECT_EQ(dvb_unregister_frontend(&fe), 0);
    dvb_unregister_adapter(&adap);
}

// ---- Frontend requests ----

KTEST_STAGE(KTEST_LATE, dvb, frontend_requests)
{
    static dvb_adapter adap;
    static fe_rig isdbt, s2;
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    KASSERT_TRUE(dvb_register_adapter(&adap, "ktest requests", nullptr, nullptr, any) >= 0);
    KASSERT_TRUE(isdbt.add(&adap, 0, SYS_ISDBT));
    KASSERT_TRUE(s2.add(&adap, 1, SYS_DVBS2));
    KASSERT_EQ(isdbt.node->fops->open(nullptr, &isdbt.f), 0);
    KASSERT_EQ(s2.node->fops->open(nullptr, &s2.f), 0);

    // DVB-T asked of an ISDB-T-only frontend selects ISDB-T with 6 MHz and
    // fresh layers.
    dtv_frontend_properties* c = &isdbt.fe.dtv_property_cache;
    KEXPECT_EQ(set_one(isdbt.node, &isdbt.f, 23, 3), 0);
    KEXPECT_EQ(c->layer[0].fec, 3u);
    c->bandwidth_hz = 0;
    KEXPECT_EQ(set_one(isdbt.node, &isdbt.f, 17, SYS_DVBT), 0);
    KEXPECT_EQ(c->delivery_system, (u32)SYS_ISDBT);
    KEXPECT_EQ(c->bandwidth_hz, 6000000u);
    KEXPECT_EQ(c->layer[0].fec, 9u);
    KEXPECT_EQ(set_one(isdbt.node, &isdbt.f, 17, SYS_DVBS), -EINVAL);
    KEXPECT_EQ(set_one(isdbt.node, &isdbt.f, 47, 1), -EINVAL);
    KEXPECT_EQ(set_one(isdbt.node, &isdbt.f, 46, 0x1234), 0);
    KEXPECT_EQ(c->settings[1], 0x34);

    // The legacy request cannot describe DVB-S2 alone: the system becomes
    // undefined and the conversion refuses it.
    dvb_frontend_parameters legacy = {1500000, 0, {}};
    KEXPECT_EQ(s2.node->kernel_ioctl(&s2.f, FE_SET_FRONTEND, &legacy), -EINVAL);
    KEXPECT_EQ(s2.fe.dtv_property_cache.delivery_system, (u32)SYS_UNDEFINED);

    // The legacy switch command 0x00: voltage 18 V, then 13 V for the
    // start bit, held for the eight zero bits.
    nvoltages = 0;
    KEXPECT_EQ(s2.node->kernel_ioctl(&s2.f, FE_DISHNETWORK_SEND_LEGACY_CMD, (void*)0), 0);
    KEXPECT_EQ(nvoltages, 2);
    KEXPECT_EQ(voltages[0], 1);
    KEXPECT_EQ(voltages[1], 0);
    nvoltages = 0;
    KEXPECT_EQ(s2.node->kernel_ioctl(&s2.f, FE_DISHNETWORK_SEND_LEGACY_CMD, (void*)0xff), 0);
    KEXPECT_EQ(nvoltages, 3);  // 18 V, start bit, the ones

    // One writer at a time; a read-only open may not send requests that
    // change anything.
    file second = isdbt.f;
    KEXPECT_EQ(isdbt.node->fops->open(nullptr, &second), -EBUSY);
    file ro = isdbt.f;
    ro.f_flags = O_RDONLY;
    KEXPECT_EQ(isdbt.node->fops->open(nullptr, &ro), 0);
    KEXPECT_EQ(isdbt.node->kernel_ioctl(&ro, FE_SET_VOLTAGE, (void*)1), -EPERM);
    u32 status;
    KEXPECT_EQ(isdbt.node->kernel_ioctl(&ro, FE_READ_BER, &status), -EOPNOTSUPP);
    isdbt.node->fops->release(nullptr, &ro);

    isdbt.node->fops->release(nullptr, &isdbt.f);
    s2.node->fops->release(nullptr, &s2.f);
    KEXPECT_EQ(dvb_unregister_frontend(&isdbt.fe), 0);
    KEXPECT_EQ(dvb_unregister_frontend(&s2.fe), 0);
    dvb_unregister_adapter(&adap);
}

// An event reader woken by a signal while another party holds the
// frontend's semaphore must not leave the semaphore counted twice.
struct sem_holder {
    semaphore* sem;
    task_struct* reader;
    volatile bool done;
};

int hold_and_signal(void* data)
{
    auto* h = (sem_holder*)data;
    msleep(30);
    down(h->sem);
    set_tsk_thread_flag(h->reader, TIF_SIGPENDING);
    wake_up_process(h->reader);
    msleep(50);
    up(h->sem);
    h->done = true;
    return 0;
}

KTEST_STAGE(KTEST_LATE, dvb, event_wait_interrupted)
{
    static dvb_adapter adap;
    static fe_rig rig;
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    KASSERT_TRUE(dvb_register_adapter(&adap, "ktest events", nullptr, nullptr, any) >= 0);
    KASSERT_TRUE(rig.add(&adap, 0, SYS_DVBS));
    // No open: no thread competes for the semaphore.
    rig.f.f_flags = O_RDWR;
    semaphore* sem = &((dvbfe::dvb_frontend_private*)rig.fe.frontend_priv)->sem;
    static sem_holder h;
    h = {sem, current, false};
    KASSERT_FALSE(IS_ERR(kthread_run(hold_and_signal, &h, "kt-fe-holder")));
    dvb_frontend_event ev;
    KEXPECT_EQ(rig.node->kernel_ioctl(&rig.f, FE_GET_EVENT, &ev), -ERESTARTSYS);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    while (!h.done)
        msleep(10);
    KEXPECT_EQ(sem->count, 1u);
    KEXPECT_EQ(dvb_unregister_frontend(&rig.fe), 0);
    dvb_unregister_adapter(&adap);
}

KTEST_STAGE(KTEST_LATE, dvb, shared_tuner)
{
    static dvb_adapter adap;
    static fe_rig a, b;
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    KASSERT_TRUE(dvb_register_adapter(&adap, "ktest shared", nullptr, nullptr, any) >= 0);
    adap.mfe_shared = 1;
    KASSERT_TRUE(a.add(&adap, 0, SYS_DVBT));
    KASSERT_TRUE(b.add(&adap, 1, SYS_DVBC_ANNEX_A));
    int saved = dvb_mfe_wait_time;
    dvb_mfe_wait_time = 1;
    KASSERT_EQ(a.node->fops->open(nullptr, &a.f), 0);
    // The other frontend waits for the tuner, then gives up.
    KEXPECT_EQ(b.node->fops->open(nullptr, &b.f), -EBUSY);
    a.node->fops->release(nullptr, &a.f);
    // Once the first is closed and its thread gone, the second takes over.
    KEXPECT_EQ(b.node->fops->open(nullptr, &b.f), 0);
    KEXPECT_TRUE(adap.mfe_dvbdev == b.node);
    b.node->fops->release(nullptr, &b.f);
    dvb_mfe_wait_time = saved;
    KEXPECT_EQ(dvb_unregister_frontend(&a.fe), 0);
    KEXPECT_EQ(dvb_unregister_frontend(&b.fe), 0);
    dvb_unregister_adapter(&adap);
}

// ---- Driver-run tuning and the thread's end ----

int hw_tunes, hw_retunes, sleeps;
int hw_algo(dvb_frontend*) { return DVBFE_ALGO_HW; }
int hw_tune(dvb_frontend*, bool retune, unsigned int, unsigned int* delay, u32* status)
{
    hw_tunes++;
    if (retune)
        hw_retunes++;
    *delay = 20;
    *status = hw_tunes >= 3 ? 0x1f : 0x03;
    return 0;
}
int count_sleep(dvb_frontend*) { return ++sleeps, 0; }

KTEST_STAGE(KTEST_LATE, dvb, driver_tuning)
{
    static dvb_adapter adap;
    static fe_rig hw;
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    KASSERT_TRUE(dvb_register_adapter(&adap, "ktest hw", nullptr, nullptr, any) >= 0);
    hw.fe.ops.get_frontend_algo = hw_algo;
    hw.fe.ops.tune = hw_tune;
    hw.fe.ops.sleep = count_sleep;
    KASSERT_TRUE(hw.add(&adap, 0, SYS_DVBC_ANNEX_A));
    KASSERT_EQ(hw.node->fops->open(nullptr, &hw.f), 0);

    // The driver's own loop: one retune, then rounds at the delay it asks
    // for; status changes become events.
    KASSERT_EQ(set_one(hw.node, &hw.f, DTV_FREQUENCY, 400000000), 0);
    KASSERT_EQ(set_one(hw.node, &hw.f, DTV_TUNE, 0), 0);
    msleep(200);
    KEXPECT_EQ(hw_retunes, 1);
    KEXPECT_GE(hw_tunes, 5);
    dvb_frontend_event ev;
    u32 statuses[4] = {};
    int n = 0;
    while (n < 4 && hw.node->kernel_ioctl(&hw.f, FE_GET_EVENT, &ev) == 0)
        statuses[n++] = ev.status;
    KEXPECT_EQ(n, 3);
    KEXPECT_EQ(statuses[0], 0u);
    KEXPECT_EQ(statuses[1], 0x03u);
    KEXPECT_EQ(statuses[2], 0x1fu);

    // With a shutdown time-out the thread outlives the last writer by it,
    // then powers the frontend down.
    int saved = dvb_shutdown_timeout;
    dvb_shutdown_timeout = 1;
    sleeps = 0;
    hw.node->fops->release(nullptr, &hw.f);
    msleep(500);
    KEXPECT_EQ(sleeps, 0);
    msleep(1000);
    KEXPECT_EQ(sleeps, 1);
    dvb_shutdown_timeout = saved;
    KEXPECT_EQ(dvb_unregister_frontend(&hw.fe), 0);
    dvb_unregister_adapter(&adap);
}

// Continuity and error reports of the packet path.
KTEST_STAGE(KTEST_LATE, dvb, packet_checks)
{
    test_demux t;
    KASSERT_TRUE(t.init());
    u8 pay[184] = {};
    dvb_demux_tscheck = 1;
    cc_of[0x123] = 0;
    make_packet(stream, 0x123, false, pay, 184);
    cc_of[0x123] = 5;
    make_packet(stream + 188, 0x123, false, pay, 184);
    make_packet(stream + 376, 0x123, false, pay, 184, -1, true);
    dvb_dmx_swfilter_packets(&t.dmx, stream, 3);
    dvb_demux_tscheck = 0;
}

// ---- A card torn down, and a module that is not a CAM ----

int bad_attr(dvb_ca_en50221*, int, int) { return 0x00; }
int bad_write_attr(dvb_ca_en50221*, int, int, u8) { return 0; }
int bad_ctrl(dvb_ca_en50221*, int, u8) { return 0; }
int bad_write_ctrl(dvb_ca_en50221*, int, u8, u8) { return 0; }
int slot_op(dvb_ca_en50221*, int) { return 0; }
int present(dvb_ca_en50221*, int, int) { return 1 | 4; }

KTEST_STAGE(KTEST_LATE, dvb, teardown_and_bad_module)
{
    static dvb_adapter adap;
    test_demux t;
    static dmxdev dev;
    static dvb_ca_en50221 ca;
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    KASSERT_TRUE(dvb_register_adapter(&adap, "ktest teardown", nullptr, nullptr, any) >= 0);
    KASSERT_TRUE(t.init());
    dev.filternum = 4;
    dev.demux = &t.dmx.dmx;
    KASSERT_EQ(dvb_dmxdev_init(&dev, &adap), 0);
    int demux_minor = dev.dvbdev->minor;
    ca.read_attribute_mem = bad_attr;
    ca.write_attribute_mem = bad_write_attr;
    ca.read_cam_control = bad_ctrl;
    ca.write_cam_control = bad_write_ctrl;
    ca.slot_reset = slot_op;
    ca.slot_shutdown = slot_op;
    ca.slot_ts_enable = slot_op;
    ca.poll_slot_status = present;
    KEXPECT_EQ(dvb_ca_en50221_init(&adap, &ca, 0, 0), -EINVAL);
    KASSERT_EQ(dvb_ca_en50221_init(&adap, &ca, 0, 2), 0);
    dvb_device* canode = node_of(&adap, DVB_DEVICE_CA);
    KASSERT_TRUE(canode != nullptr);

    // A demux filter opened and closed through the node's operations.
    file f = {};
    f.f_private = dev.dvbdev;
    f.f_flags = O_RDWR;
    KEXPECT_EQ(dev.dvbdev->fops->open(nullptr, &f), 0);
    KEXPECT_EQ(dev.dvbdev->users, 2);
    dev.dvbdev->fops->release(nullptr, &f);
    KEXPECT_EQ(dev.dvbdev->users, 1);

    // The module's card information is empty: the slot is found, judged
    // invalid and parked.
    msleep(6000);
    ca_slot_info info = {0, 0, 0xff};
    file cf = {};
    cf.f_private = canode;
    cf.f_flags = O_RDWR;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    long r = canode->fops->unlocked_ioctl(&cf, CA_REQ_GET_SLOT_INFO, (unsigned long)&info);
    set_fs(old_fs);
    KEXPECT_EQ(r, 0L);
    KEXPECT_EQ(info.type, 2);
    KEXPECT_EQ(info.flags, 0u);

    // Everything goes; the minors are free for the next card.
    dvb_ca_en50221_release(&ca);
    KEXPECT_TRUE(ca.priv == nullptr);
    dvb_dmxdev_release(&dev);
    KEXPECT_TRUE(dev.filter == nullptr);
    dvb_device* again;
    KASSERT_EQ(dvb_register_device(&adap, &again, &noop_tmpl, nullptr, DVB_DEVICE_DEMUX), 0);
    KEXPECT_EQ(again->minor, demux_minor);
    KEXPECT_EQ(again->id, 0u);
    dvb_unregister_device(again);
    dvb_unregister_adapter(&adap);
}

KTEST_STAGE(KTEST_LATE, dvb, time_differences)
{
    struct row {
        timeval a, b;
        s32 diff;
    };
    constexpr row rows[] = {
        {{0, 999000}, {1, 500}, 1500},
        {{1, 0}, {3, 100}, 100},
        {{5, 10}, {5, 10}, 0},
    };
    for (const row& r : rows)
        KEXPECT_EQ(timeval_usec_diff(r.a, r.b), r.diff);
}

} // namespace
