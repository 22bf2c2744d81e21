// The PES packetiser for drivers that feed a hardware decoder with
// transport packets, and the AC-3 header reader.
#include <drelm/dvb/dvb_filter.h>
#include <drelm/export.h>
#include <drelm/printk.h>
#include <drelm/string.h>

namespace {

constexpr u8 kPayloadStart = 0x40;   // in buf[1]
constexpr u8 kPayloadOnly = 0x10;    // in buf[3]
constexpr u8 kAdaptationAndPayload = 0x30;
constexpr int kTsPayload = TS_SIZE - TS_HEADER_SIZE;

// Bit rate in kbit/s by frame-size code / 2.
constexpr u32 ac3_bitrates[32] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160, 192,
                                  224, 256, 320, 384, 448, 512, 576, 640};
// Sample rate / 100 by rate code.
constexpr u32 ac3_freq[4] = {480, 441, 320, 0};
// Frame size in 16-bit words by rate code and frame-size code / 2 (even codes).
constexpr u32 ac3_frames[3][32] = {
    {64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 640, 768, 896, 1024, 1152, 1280},
    {69, 87, 104, 121, 139, 174, 208, 243, 278, 348, 417, 487, 557, 696, 835, 975, 1114, 1253, 1393},
    {96, 120, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672, 768, 960, 1152, 1344, 1536, 1728, 1920},
};

}  // namespace

extern "C" {

void dvb_filter_pes2ts_init(dvb_filter_pes2ts_state* p2ts, unsigned short pid,
                            dvb_filter_pes2ts_cb_t cb, void* priv)
{
    unsigned char* buf = p2ts->buf;
    buf[0] = 0x47;
    buf[1] = (pid >> 8);
    buf[2] = pid & 0xff;
    p2ts->cc = 0;
    p2ts->cb = cb;
    p2ts->priv = priv;
}
EXPORT_SYMBOL(dvb_filter_pes2ts_init);

int dvb_filter_pes2ts(dvb_filter_pes2ts_state* p2ts, unsigned char* pes, int len, int payload_start)
{
    unsigned char* buf = p2ts->buf;
    if (payload_start)
        buf[1] |= kPayloadStart;
    else
        buf[1] &= ~kPayloadStart;

    while (len >= kTsPayload) {
        buf[3] = kPayloadOnly | (p2ts->cc++ & 0x0f);
        memcpy(buf + TS_HEADER_SIZE, pes, kTsPayload);
        if (int ret = p2ts->cb(p2ts->priv, buf))
            return ret;
        len -= kTsPayload;
        pes += kTsPayload;
        buf[1] &= ~kPayloadStart;
    }
    if (len <= 0)
        return 0;

    // The short last packet is padded in front by an adaptation field.
    buf[3] = kAdaptationAndPayload | (p2ts->cc++ & 0x0f);
    int rest = kTsPayload - 1 - len;
    buf[4] = rest;
    if (rest > 0) {
        buf[5] = 0x00;
        memset(buf + 6, 0xff, rest - 1);
    }
    memcpy(buf + 5 + rest, pes, len);
    return p2ts->cb(p2ts->priv, buf);
}
EXPORT_SYMBOL(dvb_filter_pes2ts);

int dvb_filter_get_ac3info(u8* mbuf, int count, dvb_audio_info* ai, int pr)
{
    int c = 0;
    while (c < count - 1 && !(mbuf[c] == 0x0b && mbuf[c + 1] == 0x77))
        c++;
    if (c >= count - 1)
        return -1;
    if (pr)
        printk(KERN_DEFAULT "Audiostream: AC3");
    ai->off = c;
    if (c + 5 >= count)
        return -1;

    ai->layer = 0;
    u8 header = mbuf[c + 4];
    u32 fsize = header & 0x3f;
    u32 rate = header >> 6;

    ai->bit_rate = ac3_bitrates[fsize >> 1] * 1000;
    if (pr)
        printk(KERN_CONT "  BRate: %d kb/s", (int)(ai->bit_rate / 1000));
    ai->frequency = ac3_freq[rate] * 100;
    if (pr)
        printk(KERN_CONT "  Freq: %d Hz\n", (int)ai->frequency);
    // Rate code 3 is reserved: it has no row and gives no frame size.
    u32 words = rate < 3 ? ac3_frames[rate][fsize >> 1] : 0;
    if ((fsize & 1) && rate == 1)
        words++;
    ai->framesize = words << 1;
    if (pr)
        printk(KERN_DEFAULT "  Framesize %d\n", (int)ai->framesize);
    return 0;
}
EXPORT_SYMBOL(dvb_filter_get_ac3info);

}
