// The PES packetiser's packet layout and continuity counter, the AC-3
// header reader and the fixed-point logarithms.
#include <drelm/dvb/dvb_filter.h>
#include <drelm/dvb/dvb_math.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

namespace {

struct packets {
    u8 pkt[4][TS_SIZE];
    int n;
    int fail_at;  // callback number that answers an error, or -1
};

int collect(void* priv, unsigned char* data)
{
    auto* p = (packets*)priv;
    if (p->n == p->fail_at)
        return -5;
    if (p->n < 4)
        memcpy(p->pkt[p->n], data, TS_SIZE);
    p->n++;
    return 0;
}

KTEST(dvb_filter, pes2ts_layout)
{
    static u8 pes[400];
    for (int i = 0; i < 400; i++)
        pes[i] = (u8)i;
    // Length, packets made, adaptation-field length of the last (-1: none).
    struct row { int len; int packets; int afl; };
    constexpr row rows[] = {{184, 1, -1}, {183, 1, 0}, {1, 1, 182}, {368, 2, -1}, {369, 3, 182}, {0, 0, -1}};
    for (const row& r : rows) {
        static packets got;
        got = {};
        got.fail_at = -1;
        dvb_filter_pes2ts_state st;
        dvb_filter_pes2ts_init(&st, 0x1abc & 0x1fff, collect, &got);
        KEXPECT_EQ(dvb_filter_pes2ts(&st, pes, r.len, 1), 0);
        KEXPECT_EQ(got.n, r.packets);
        if (!r.packets)
            continue;
        KEXPECT_EQ(got.pkt[0][0], 0x47);
        KEXPECT_EQ(got.pkt[0][1], 0x40 | 0x1a);  // payload start set on the first only
        KEXPECT_EQ(got.pkt[0][2], 0xbc);
        const u8* last = got.pkt[r.packets - 1];
        if (r.packets > 1)
            KEXPECT_EQ(last[1], 0x1a);
        int tail = r.len % 184;
        if (r.afl < 0) {
            KEXPECT_EQ(last[3], 0x10 | (r.packets - 1));
            KEXPECT_MEMEQ(last + 4, pes + (r.packets - 1) * 184, 184);
        } else {
            KEXPECT_EQ(last[3], 0x30 | (r.packets - 1));
            KEXPECT_EQ(last[4], r.afl);
            if (r.afl > 0) {
                KEXPECT_EQ(last[5], 0);
                for (int i = 6; i < 5 + r.afl; i++)
                    KEXPECT_EQ(last[i], 0xff);
            }
            KEXPECT_MEMEQ(last + 5 + r.afl, pes + r.len - tail, tail);
        }
    }
}

KTEST(dvb_filter, pes2ts_counter_and_errors)
{
    static u8 pes[184];
    static packets got;
    got = {};
    got.fail_at = -1;
    dvb_filter_pes2ts_state st;
    dvb_filter_pes2ts_init(&st, 0x100, collect, &got);
    for (int i = 0; i < 17; i++)
        dvb_filter_pes2ts(&st, pes, 184, 0);
    KEXPECT_EQ(st.buf[3], 0x10 | 0);  // the seventeenth packet wrapped to 0
    KEXPECT_EQ(got.n, 17);

    // The first non-zero callback answer stops the stream and is returned.
    static u8 big[184 * 3];
    got = {};
    got.fail_at = 1;
    dvb_filter_pes2ts_init(&st, 0x100, collect, &got);
    KEXPECT_EQ(dvb_filter_pes2ts(&st, big, sizeof(big), 1), -5);
    KEXPECT_EQ(got.n, 1);
}

KTEST(dvb_filter, ac3_header)
{
    dvb_audio_info ai = {};
    // Sync word at 2; rate code 1 (44.1 kHz), frame-size code 0x0b (odd).
    u8 frame[] = {0, 0, 0x0b, 0x77, 0, 0, 0x40 | 0x0b, 0};
    KEXPECT_EQ(dvb_filter_get_ac3info(frame, sizeof(frame), &ai, 0), 0);
    KEXPECT_EQ(ai.off, 2u);
    KEXPECT_EQ(ai.layer, 0u);
    KEXPECT_EQ(ai.bit_rate, 80000u);
    KEXPECT_EQ(ai.frequency, 44100u);
    KEXPECT_EQ(ai.framesize, (174u + 1) * 2);

    u8 k48[] = {0x0b, 0x77, 0, 0, 0x24, 0};  // 48 kHz, frame-size code 36: the top rate
    KEXPECT_EQ(dvb_filter_get_ac3info(k48, sizeof(k48), &ai, 1), 0);
    KEXPECT_EQ(ai.bit_rate, 640000u);
    KEXPECT_EQ(ai.framesize, 2560u);

    // A reserved rate code has no frame-size row: no frame size, no overrun.
    u8 reserved[] = {0x0b, 0x77, 0, 0, 0xc0 | 0x02, 0};
    KEXPECT_EQ(dvb_filter_get_ac3info(reserved, sizeof(reserved), &ai, 0), 0);
    KEXPECT_EQ(ai.frequency, 0u);
    KEXPECT_EQ(ai.framesize, 0u);

    // Sync word five bytes or less before the end: -1 with the offset set.
    ai = {};
    u8 shortbuf[] = {9, 9, 9, 0x0b, 0x77, 0, 0, 0};
    KEXPECT_EQ(dvb_filter_get_ac3info(shortbuf, sizeof(shortbuf), &ai, 0), -1);
    KEXPECT_EQ(ai.off, 3u);
    // No sync word, or one cut at the very end.
    u8 none[] = {0, 0x77, 0x0b};
    KEXPECT_EQ(dvb_filter_get_ac3info(none, sizeof(none), &ai, 0), -1);
}

KTEST(dvb_math, logarithms)
{
    struct row { u32 v; u32 log2; u32 log10; };
    constexpr row rows[] = {
        {1, 0, 0},
        {2, 0x01000000, 5050445},
        {3, 26591232, 8004758},
        {10, 55732736, 16777225},
        {1000, 167198208, 50331675},
        {0x80000000, 0x1f000000, 156563802},
        {0xffffffff, 0x1fffffff, 161614247},
    };
    for (const row& r : rows) {
        KEXPECT_EQ(intlog2(r.v), r.log2);
        KEXPECT_EQ(intlog10(r.v), r.log10);
    }
}

}  // namespace
