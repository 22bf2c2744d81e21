// The software transport-stream demultiplexer that drivers feed.
#pragma once

#include <drelm/dvb/demux.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>

extern "C" {
#define DMX_TYPE_TS 0
#define DMX_TYPE_SEC 1

#define FEED_SLOT_FREE 0
#define FEED_SLOT_ALLOCATED 1
#define FEED_SLOT_SET 2
#define FEED_SLOT_READY 3
#define FEED_SLOT_GO 4

#define DVB_DEMUX_MASK_MAX 18
#define MAX_PID 0x1fff

struct dvb_demux_feed;

struct dvb_demux_filter {
    dmx_section_filter filter;
    u8 maskandmode[DMX_MAX_FILTER_SIZE];
    u8 maskandnotmode[DMX_MAX_FILTER_SIZE];
    int doneq;
    dvb_demux_filter* next;
    dvb_demux_feed* feed;
    int index;
    int state;
    int type;
    u16 hw_handle;
};

struct dvb_demux;

struct dvb_demux_feed {
    union {
        dmx_ts_feed ts;
        dmx_section_feed sec;
    } feed;
    union {
        dmx_ts_cb ts;
        dmx_section_cb sec;
    } cb;
    dvb_demux* demux;
    void* priv;
    int type;
    int state;
    u16 pid;
    int buffer_size;
    timespec timeout;
    dvb_demux_filter* filter;
    int ts_type;
    int pes_type;
    int cc;
    int pusi_seen;
    u16 peslen;
    list_head list_node;
    unsigned int index;
};

struct dvb_demux {
    dmx_demux dmx;
    void* priv;
    int filternum;
    int feednum;
    int (*start_feed)(dvb_demux_feed* feed);
    int (*stop_feed)(dvb_demux_feed* feed);
    int (*write_to_decoder)(dvb_demux_feed* feed, const u8* buf, size_t len);
    u32 (*check_crc32)(dvb_demux_feed* feed, const u8* buf, size_t len);
    void (*memcopy)(dvb_demux_feed* feed, u8* dst, const u8* src, size_t len);
    int users;
    dvb_demux_filter* filter;
    dvb_demux_feed* feed;
    list_head frontend_list;
    dvb_demux_feed* pesfilter[DMX_PES_OTHER];
    u16 pids[DMX_PES_OTHER];
    list_head feed_list;
    u8 tsbuf[204];
    int tsbufp;
    mutex mutex;
    spinlock_t lock;
    u8* cnt_storage;
    timespec speed_last_time;
    u32 speed_pkts_cnt;
};

extern int dvb_demux_tscheck;
extern int dvb_demux_speedcheck;
extern int dvb_demux_feed_err_pkts;

int dvb_dmx_init(dvb_demux* dvbdemux);
void dvb_dmx_release(dvb_demux* dvbdemux);
void dvb_dmx_swfilter_packets(dvb_demux* dvbdmx, const u8* buf, size_t count);
void dvb_dmx_swfilter(dvb_demux* demux, const u8* buf, size_t count);
void dvb_dmx_swfilter_204(dvb_demux* demux, const u8* buf, size_t count);
void dvb_dmx_swfilter_raw(dvb_demux* demux, const u8* buf, size_t count);
u32 dvb_dmx_crc32(dvb_demux_feed* f, const u8* src, size_t len);
void dvb_dmx_memcopy(dvb_demux_feed* f, u8* d, const u8* s, size_t len);
}
