// The demux and DVR device nodes over a demultiplexer.
#pragma once

#include <drelm/dvb/demux.h>
#include <drelm/dvb/dvb_ringbuffer.h>
#include <drelm/dvb/dvbdev.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>

extern "C" {
#define DMX_FILTER_SIZE 16

enum dmx_output {
    DMX_OUT_DECODER = 0,
    DMX_OUT_TAP = 1,
    DMX_OUT_TS_TAP = 2,
    DMX_OUT_TSDEMUX_TAP = 3,
};

#define DMX_CHECK_CRC 1
#define DMX_ONESHOT 2
#define DMX_IMMEDIATE_START 4

struct dmx_filter {
    u8 filter[DMX_FILTER_SIZE];
    u8 mask[DMX_FILTER_SIZE];
    u8 mode[DMX_FILTER_SIZE];
};

struct dmx_sct_filter_params {
    u16 pid;
    dmx_filter filter;
    u32 timeout;
    u32 flags;
};
static_assert(sizeof(dmx_sct_filter_params) == 60 && __builtin_offsetof(dmx_sct_filter_params, timeout) == 52);

struct dmx_pes_filter_params {
    u16 pid;
    u32 input;
    u32 output;
    u32 pes_type;
    u32 flags;
};
static_assert(sizeof(dmx_pes_filter_params) == 20 && __builtin_offsetof(dmx_pes_filter_params, flags) == 16);

struct dmx_stc {
    unsigned int num;
    unsigned int base;
    u64 stc;
};
static_assert(sizeof(dmx_stc) == 16);

#define DMX_START 0x20006f29u
#define DMX_STOP 0x20006f2au
#define DMX_SET_FILTER 0x803c6f2bu
#define DMX_SET_PES_FILTER 0x80146f2cu
#define DMX_SET_BUFFER_SIZE 0x20006f2du
#define DMX_GET_PES_PIDS 0x400a6f2fu
#define DMX_GET_CAPS 0x40086f30u
#define DMX_SET_SOURCE 0x80046f31u
#define DMX_GET_STC 0xc0106f32u
#define DMX_ADD_PID 0x80026f33u
#define DMX_REMOVE_PID 0x80026f34u

enum dmxdev_type { DMXDEV_TYPE_NONE, DMXDEV_TYPE_SEC, DMXDEV_TYPE_PES };

enum dmxdev_state {
    DMXDEV_STATE_FREE,
    DMXDEV_STATE_ALLOCATED,
    DMXDEV_STATE_SET,
    DMXDEV_STATE_GO,
    DMXDEV_STATE_DONE,
    DMXDEV_STATE_TIMEDOUT,
};

struct dmxdev_feed {
    u16 pid;
    dmx_ts_feed* ts;
    list_head next;
};

struct dmxdev;

struct dmxdev_filter {
    union {
        dmx_section_filter* sec;
    } filter;
    union {
        list_head ts;
        dmx_section_feed* sec;
    } feed;
    union {
        dmx_sct_filter_params sec;
        dmx_pes_filter_params pes;
    } params;
    int type;
    int state;
    dmxdev* dev;
    dvb_ringbuffer buffer;
    mutex mutex;
    timer_list timer;
    int todo;
    u8 secheader[3];
};

#define DMXDEV_CAP_DUPLEX 1

struct dmxdev {
    dvb_device* dvbdev;
    dvb_device* dvr_dvbdev;
    dmxdev_filter* filter;
    dmx_demux* demux;
    int filternum;
    int capabilities;
    unsigned int exit : 1;
    dmx_frontend* dvr_orig_fe;
    dvb_ringbuffer dvr_buffer;
    mutex mutex;
    spinlock_t lock;
};

extern int dmxdev_debug;

int dvb_dmxdev_init(dmxdev* dmxdev, dvb_adapter* adap);
void dvb_dmxdev_release(dmxdev* dmxdev);
}
