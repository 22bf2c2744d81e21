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
    DEMUX_OUTPUT_DECODER = 0,
    DEMUX_OUTPUT_FILTER_BUFFER = 1,
    DEMUX_OUTPUT_DVR = 2,
    DEMUX_OUTPUT_TS_FILTER_BUFFER = 3,
};

#define DEMUX_FLAG_CHECK_CRC 1
#define DEMUX_FLAG_ONE_SHOT 2
#define DEMUX_FLAG_START_AT_ONCE 4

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

#define DEMUX_REQ_START 0x20006f29u
#define DEMUX_REQ_STOP 0x20006f2au
#define DEMUX_REQ_SET_SECTION_FILTER 0x803c6f2bu
#define DEMUX_REQ_SET_PES_FILTER 0x80146f2cu
#define DEMUX_REQ_SET_BUFFER_SIZE 0x20006f2du
#define DEMUX_REQ_GET_PES_PIDS 0x400a6f2fu
#define DEMUX_REQ_GET_CAPS 0x40086f30u
#define DEMUX_REQ_SET_SOURCE 0x80046f31u
#define DEMUX_REQ_GET_STC 0xc0106f32u
#define DEMUX_REQ_ADD_PID 0x80026f33u
#define DEMUX_REQ_REMOVE_PID 0x80026f34u

enum dmxdev_type { DMXDEV_TYPE_NONE, DMXDEV_TYPE_SEC, DMXDEV_TYPE_PES };

enum dmxdev_state {
    DEMUX_FILTER_FREE,
    DEMUX_FILTER_ALLOCATED,
    DEMUX_FILTER_SET,
    DEMUX_FILTER_GO,
    DEMUX_FILTER_DONE,
    DEMUX_FILTER_TIMED_OUT,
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

#define DEMUX_CAP_DUPLEX 1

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
