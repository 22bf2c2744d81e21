// The demultiplexer interface that clients (demux and DVR devices, network
// interfaces) call, whatever implements it.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/time.h>

extern "C" {
#define DMX_MAX_FILTER_SIZE 18
#define DMX_MAX_SECTION_SIZE 4096
#define DMX_MAX_SECFEED_SIZE (DMX_MAX_SECTION_SIZE + 188)

enum dmx_success { DMX_OK = 0 };

#define TS_FEED_PACKETS 1
#define TS_FEED_PAYLOAD 2
#define TS_FEED_DECODER 4
#define TS_FEED_DEMUX_DEVICE 8

#define DMX_PES_OTHER 20

struct dmx_demux;

struct dmx_ts_feed {
    int is_filtering;
    dmx_demux* parent;
    void* priv;
    int (*set)(dmx_ts_feed* feed, u16 pid, int type, int pes_type, size_t circular_buffer_size,
               timespec timeout);
    int (*start_filtering)(dmx_ts_feed* feed);
    int (*stop_filtering)(dmx_ts_feed* feed);
};

struct dmx_section_feed;

struct dmx_section_filter {
    u8 filter_value[DMX_MAX_FILTER_SIZE];
    u8 filter_mask[DMX_MAX_FILTER_SIZE];
    u8 filter_mode[DMX_MAX_FILTER_SIZE];
    dmx_section_feed* parent;
    void* priv;
};

struct dmx_section_feed {
    int is_filtering;
    dmx_demux* parent;
    void* priv;
    int check_crc;
    u32 crc_val;
    u8* secbuf;
    u8 secbuf_base[DMX_MAX_SECFEED_SIZE];
    u16 secbufp, seclen, tsfeedp;
    int (*set)(dmx_section_feed* feed, u16 pid, size_t circular_buffer_size, int check_crc);
    int (*allocate_filter)(dmx_section_feed* feed, dmx_section_filter** filter);
    int (*release_filter)(dmx_section_feed* feed, dmx_section_filter* filter);
    int (*start_filtering)(dmx_section_feed* feed);
    int (*stop_filtering)(dmx_section_feed* feed);
};

typedef int (*dmx_ts_cb)(const u8* buffer1, size_t buffer1_length, const u8* buffer2,
                         size_t buffer2_length, dmx_ts_feed* source, int success);
typedef int (*dmx_section_cb)(const u8* buffer1, size_t buffer1_len, const u8* buffer2,
                              size_t buffer2_len, dmx_section_filter* source, int success);

#define DMX_MEMORY_FE 0

struct dmx_frontend {
    list_head connectivity_list;
    u32 source;
};

struct dmx_demux {
    u32 capabilities;
    dmx_frontend* frontend;
    void* priv;
    int (*open)(dmx_demux* demux);
    int (*close)(dmx_demux* demux);
    int (*write)(dmx_demux* demux, const char* buf, size_t count);
    int (*allocate_ts_feed)(dmx_demux* demux, dmx_ts_feed** feed, dmx_ts_cb callback);
    int (*release_ts_feed)(dmx_demux* demux, dmx_ts_feed* feed);
    int (*allocate_section_feed)(dmx_demux* demux, dmx_section_feed** feed, dmx_section_cb callback);
    int (*release_section_feed)(dmx_demux* demux, dmx_section_feed* feed);
    int (*add_frontend)(dmx_demux* demux, dmx_frontend* frontend);
    int (*remove_frontend)(dmx_demux* demux, dmx_frontend* frontend);
    list_head* (*get_frontends)(dmx_demux* demux);
    int (*connect_frontend)(dmx_demux* demux, dmx_frontend* frontend);
    int (*disconnect_frontend)(dmx_demux* demux);
    int (*get_pes_pids)(dmx_demux* demux, u16* pids);
    int (*get_caps)(dmx_demux* demux, void* caps);
    int (*set_source)(dmx_demux* demux, const void* src);
    int (*get_stc)(dmx_demux* demux, unsigned int num, u64* stc, unsigned int* base);
};
}
