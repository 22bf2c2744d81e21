// Cutting a PES stream into transport packets of one PID, and reading the
// header of an AC-3 audio frame.
#pragma once

#include <drelm/types.h>

extern "C" {

#define TS_SIZE 188
#define TS_HEADER_SIZE 4

typedef int (*dvb_filter_pes2ts_cb_t)(void* priv, unsigned char* data);

struct dvb_filter_pes2ts_state {
    unsigned char buf[TS_SIZE];
    unsigned char cc;
    dvb_filter_pes2ts_cb_t cb;
    void* priv;
};

struct dvb_audio_info {
    u32 layer;
    u32 bit_rate;
    u32 frequency;
    u32 mode;
    u32 mode_extension;
    u32 emphasis;
    u32 framesize;
    u32 off;
};
static_assert(sizeof(dvb_audio_info) == 32);

void dvb_filter_pes2ts_init(dvb_filter_pes2ts_state* p2ts, unsigned short pid,
                            dvb_filter_pes2ts_cb_t cb, void* priv);
int dvb_filter_pes2ts(dvb_filter_pes2ts_state* p2ts, unsigned char* pes, int len, int payload_start);
int dvb_filter_get_ac3info(u8* mbuf, int count, dvb_audio_info* ai, int pr);

}
