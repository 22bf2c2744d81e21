// The MIDI sequencer's records as user programs and kernel clients see
// them: the 28-byte event, addresses, and the ioctl records of the "seq"
// node.  All little-endian, pinned below.
#pragma once

#include <drelm/types.h>
#include <sound/timer.h>

extern "C" {

constexpr int SNDRV_SEQ_VERSION = 0x10001;

// Event types the sequencer itself interprets.
enum : u8 {
    SNDRV_SEQ_EVENT_NOTE = 5,
    SNDRV_SEQ_EVENT_NOTEON = 6,
    SNDRV_SEQ_EVENT_NOTEOFF = 7,
    SNDRV_SEQ_EVENT_KEYPRESS = 8,
    SNDRV_SEQ_EVENT_CONTROLLER = 10,
    SNDRV_SEQ_EVENT_PGMCHANGE = 11,
    SNDRV_SEQ_EVENT_PITCHBEND = 13,
    SNDRV_SEQ_EVENT_START = 30,
    SNDRV_SEQ_EVENT_CONTINUE = 31,
    SNDRV_SEQ_EVENT_STOP = 32,
    SNDRV_SEQ_EVENT_SETPOS_TICK = 33,
    SNDRV_SEQ_EVENT_SETPOS_TIME = 34,
    SNDRV_SEQ_EVENT_TEMPO = 35,
    SNDRV_SEQ_EVENT_QUEUE_SKEW = 38,
    SNDRV_SEQ_EVENT_ECHO = 50,
    SNDRV_SEQ_EVENT_CLIENT_START = 60,
    SNDRV_SEQ_EVENT_CLIENT_EXIT = 61,
    SNDRV_SEQ_EVENT_CLIENT_CHANGE = 62,
    SNDRV_SEQ_EVENT_PORT_START = 63,
    SNDRV_SEQ_EVENT_PORT_EXIT = 64,
    SNDRV_SEQ_EVENT_PORT_CHANGE = 65,
    SNDRV_SEQ_EVENT_PORT_SUBSCRIBED = 66,
    SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED = 67,
    SNDRV_SEQ_EVENT_SYSEX = 130,
    SNDRV_SEQ_EVENT_USR_VAR4 = 139,
    SNDRV_SEQ_EVENT_KERNEL_ERROR = 150,
    SNDRV_SEQ_EVENT_NONE = 255,
};

constexpr bool snd_seq_ev_is_channel_type(int t) { return t >= 5 && t <= 19; }
constexpr bool snd_seq_ev_is_variable_type(int t) { return t >= 130 && t <= 139; }
constexpr bool snd_seq_ev_is_reserved_type(int t) { return t >= 150 && t <= 254; }

// Event flags.
constexpr u8 SNDRV_SEQ_TIME_STAMP_TICK = 0, SNDRV_SEQ_TIME_STAMP_REAL = 1, SNDRV_SEQ_TIME_STAMP_MASK = 1;
constexpr u8 SNDRV_SEQ_TIME_MODE_ABS = 0, SNDRV_SEQ_TIME_MODE_REL = 2, SNDRV_SEQ_TIME_MODE_MASK = 2;
constexpr u8 SNDRV_SEQ_EVENT_LENGTH_FIXED = 0, SNDRV_SEQ_EVENT_LENGTH_VARIABLE = 4, SNDRV_SEQ_EVENT_LENGTH_VARUSR = 8,
             SNDRV_SEQ_EVENT_LENGTH_MASK = 12;
constexpr u8 SNDRV_SEQ_PRIORITY_HIGH = 16;

// Length word of variable data.
constexpr u32 SNDRV_SEQ_EXT_USRPTR = 0x80000000u, SNDRV_SEQ_EXT_CHAINED = 0x40000000u, SNDRV_SEQ_EXT_MASK = 0xc0000000u;

// Special queue and client numbers.
constexpr int SNDRV_SEQ_QUEUE_DIRECT = 253;
constexpr int SNDRV_SEQ_ADDRESS_UNKNOWN = 253, SNDRV_SEQ_ADDRESS_SUBSCRIBERS = 254, SNDRV_SEQ_ADDRESS_BROADCAST = 255;
constexpr int SNDRV_SEQ_CLIENT_SYSTEM = 0;
constexpr int SNDRV_SEQ_PORT_SYSTEM_TIMER = 0, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE = 1;

struct snd_seq_addr {
    u8 client;
    u8 port;
};

struct snd_seq_connect {
    snd_seq_addr sender;
    snd_seq_addr dest;
};

struct snd_seq_real_time {
    u32 tv_sec;
    u32 tv_nsec;
};

union snd_seq_timestamp {
    u32 tick;
    snd_seq_real_time time;
};

struct snd_seq_ev_note {
    u8 channel, note, velocity, off_velocity;
    u32 duration;
};

struct snd_seq_ev_ext {
    u32 len;
    void* ptr;
};

struct snd_seq_ev_queue_control {
    u8 queue;
    u8 pad[3];
    union {
        s32 value;
        snd_seq_timestamp time;
        u32 position;
        struct {
            u32 value, base;
        } skew;
    } param;
};

struct snd_seq_event;
struct snd_seq_ev_quote {
    snd_seq_addr origin;
    u16 value;
    snd_seq_event* event;
};

union snd_seq_event_data {
    snd_seq_ev_note note;
    snd_seq_ev_ext ext;
    snd_seq_ev_queue_control queue;
    snd_seq_addr addr;
    snd_seq_connect connect;
    snd_seq_ev_quote quote;
    u8 raw8[12];
    u32 raw32[3];
};

struct snd_seq_event {
    u8 type;
    u8 flags;
    s8 tag;
    u8 queue;
    snd_seq_timestamp time;
    snd_seq_addr source;
    snd_seq_addr dest;
    snd_seq_event_data data;
};
static_assert(sizeof(snd_seq_event) == 28 && __builtin_offsetof(snd_seq_event, time) == 4 &&
              __builtin_offsetof(snd_seq_event, source) == 12 && __builtin_offsetof(snd_seq_event, data) == 16);
static_assert(__builtin_offsetof(snd_seq_ev_quote, value) == 2 && __builtin_offsetof(snd_seq_ev_quote, event) == 4);

static inline bool snd_seq_ev_is_real(const snd_seq_event* ev) { return ev->flags & SNDRV_SEQ_TIME_STAMP_REAL; }
static inline bool snd_seq_ev_is_relative(const snd_seq_event* ev) { return ev->flags & SNDRV_SEQ_TIME_MODE_REL; }
static inline bool snd_seq_ev_is_prior(const snd_seq_event* ev) { return ev->flags & SNDRV_SEQ_PRIORITY_HIGH; }
static inline int snd_seq_ev_length_type(const snd_seq_event* ev) { return ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK; }
static inline bool snd_seq_ev_is_variable(const snd_seq_event* ev)
{
    return snd_seq_ev_length_type(ev) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
}
static inline bool snd_seq_ev_is_direct(const snd_seq_event* ev) { return ev->queue == SNDRV_SEQ_QUEUE_DIRECT; }

// Port capabilities and the port-info flags.
constexpr u32 SNDRV_SEQ_PORT_CAP_READ = 1, SNDRV_SEQ_PORT_CAP_WRITE = 2, SNDRV_SEQ_PORT_CAP_SYNC_READ = 4,
              SNDRV_SEQ_PORT_CAP_SYNC_WRITE = 8, SNDRV_SEQ_PORT_CAP_DUPLEX = 16, SNDRV_SEQ_PORT_CAP_SUBS_READ = 32,
              SNDRV_SEQ_PORT_CAP_SUBS_WRITE = 64, SNDRV_SEQ_PORT_CAP_NO_EXPORT = 128;
constexpr u32 SNDRV_SEQ_PORT_FLG_GIVEN_PORT = 1, SNDRV_SEQ_PORT_FLG_TIMESTAMP = 2, SNDRV_SEQ_PORT_FLG_TIME_REAL = 4;
constexpr u32 SNDRV_SEQ_PORT_SUBS_EXCLUSIVE = 1, SNDRV_SEQ_PORT_SUBS_TIMESTAMP = 2, SNDRV_SEQ_PORT_SUBS_TIME_REAL = 4;

// Client filter word.
constexpr u32 SNDRV_SEQ_FILTER_BROADCAST = 1u << 0, SNDRV_SEQ_FILTER_MULTICAST = 1u << 1,
              SNDRV_SEQ_FILTER_BOUNCE = 1u << 2, SNDRV_SEQ_FILTER_USE_EVENT = 1u << 31;

// Removal modes.
constexpr u32 SNDRV_SEQ_REMOVE_INPUT = 1 << 0, SNDRV_SEQ_REMOVE_OUTPUT = 1 << 1, SNDRV_SEQ_REMOVE_DEST = 1 << 2,
              SNDRV_SEQ_REMOVE_DEST_CHANNEL = 1 << 3, SNDRV_SEQ_REMOVE_TIME_BEFORE = 1 << 4,
              SNDRV_SEQ_REMOVE_TIME_AFTER = 1 << 5, SNDRV_SEQ_REMOVE_TIME_TICK = 1 << 6,
              SNDRV_SEQ_REMOVE_EVENT_TYPE = 1 << 7, SNDRV_SEQ_REMOVE_IGNORE_OFF = 1 << 8,
              SNDRV_SEQ_REMOVE_TAG_MATCH = 1 << 9;

constexpr int SNDRV_SEQ_CLIENT_NONE = 0, SNDRV_SEQ_CLIENT_USER = 1, SNDRV_SEQ_CLIENT_KERNEL = 2;

struct snd_seq_system_info {
    int queues, clients, ports, channels, cur_clients, cur_queues;
    u8 reserved[24];
};
static_assert(sizeof(snd_seq_system_info) == 48);

struct snd_seq_running_info {
    u8 client, big_endian, cpu_mode, pad;
    u8 reserved[12];
};
static_assert(sizeof(snd_seq_running_info) == 16);

struct snd_seq_client_info {
    int client;
    int type;
    char name[64];
    u32 filter;
    u8 multicast_filter[8];
    u8 event_filter[32];
    int num_ports;
    int event_lost;
    u8 reserved[64];
};
static_assert(sizeof(snd_seq_client_info) == 188 && __builtin_offsetof(snd_seq_client_info, event_filter) == 84);

struct snd_seq_port_callback;
struct snd_seq_port_info {
    snd_seq_addr addr;
    char name[64];
    u32 capability;
    u32 type;
    int midi_channels, midi_voices, synth_voices;
    int read_use, write_use;
    snd_seq_port_callback* kernel;
    u32 flags;
    u8 time_queue;
    u8 reserved[59];
};
static_assert(sizeof(snd_seq_port_info) == 164 && __builtin_offsetof(snd_seq_port_info, capability) == 68 &&
              __builtin_offsetof(snd_seq_port_info, kernel) == 96 &&
              __builtin_offsetof(snd_seq_port_info, time_queue) == 104);

struct snd_seq_port_subscribe {
    snd_seq_addr sender;
    snd_seq_addr dest;
    u32 voices;
    u32 flags;
    u8 queue;
    u8 pad[3];
    u8 reserved[64];
};
static_assert(sizeof(snd_seq_port_subscribe) == 80 && __builtin_offsetof(snd_seq_port_subscribe, queue) == 12);

struct snd_seq_queue_info {
    int queue;
    int owner;
    u8 locked;
    char name[64];
    u8 pad[3];
    u32 flags;
    u8 reserved[60];
};
static_assert(sizeof(snd_seq_queue_info) == 140 && __builtin_offsetof(snd_seq_queue_info, name) == 9 &&
              __builtin_offsetof(snd_seq_queue_info, flags) == 76);

struct snd_seq_queue_status {
    int queue;
    int events;
    u32 tick;
    snd_seq_real_time time;
    int running;
    int flags;
    u8 reserved[64];
};
static_assert(sizeof(snd_seq_queue_status) == 92);

struct snd_seq_queue_tempo {
    int queue;
    u32 tempo;
    int ppq;
    u32 skew_value;
    u32 skew_base;
    u8 reserved[24];
};
static_assert(sizeof(snd_seq_queue_tempo) == 44);

constexpr int SNDRV_SEQ_TIMER_SOUND_CORE = 0;
struct snd_seq_queue_timer {
    int queue;
    int type;
    snd_timer_id id;
    u32 resolution;
    u8 reserved[64];
};
static_assert(sizeof(snd_seq_queue_timer) == 96 && __builtin_offsetof(snd_seq_queue_timer, resolution) == 28);

struct snd_seq_queue_client {
    int queue;
    int client;
    int used;
    u8 reserved[64];
};
static_assert(sizeof(snd_seq_queue_client) == 76);

struct snd_seq_client_pool {
    int client;
    u32 output_pool, input_pool, output_room, output_free, input_free;
    u8 reserved[64];
};
static_assert(sizeof(snd_seq_client_pool) == 88);

struct snd_seq_remove_events {
    u32 remove_mode;
    snd_seq_timestamp time;
    u8 queue;
    snd_seq_addr dest;
    u8 channel;
    int type;
    s8 tag;
    u8 pad[3];
    u8 reserved[40];
};
static_assert(sizeof(snd_seq_remove_events) == 64 && __builtin_offsetof(snd_seq_remove_events, dest) == 13 &&
              __builtin_offsetof(snd_seq_remove_events, type) == 16 &&
              __builtin_offsetof(snd_seq_remove_events, tag) == 20);

constexpr int SNDRV_SEQ_QUERY_SUBS_READ = 0, SNDRV_SEQ_QUERY_SUBS_WRITE = 1;
struct snd_seq_query_subs {
    snd_seq_addr root;
    u8 pad0[2];
    int type;
    int index;
    int num_subs;
    snd_seq_addr addr;
    u8 queue;
    u8 pad1;
    u32 flags;
    u8 reserved[64];
};
static_assert(sizeof(snd_seq_query_subs) == 88 && __builtin_offsetof(snd_seq_query_subs, flags) == 20);

// Request numbers of the "seq" node (type letter 'S').
constexpr unsigned SNDRV_SEQ_IOCTL_PVERSION = 0x40045300, SNDRV_SEQ_IOCTL_CLIENT_ID = 0x40045301,
                   SNDRV_SEQ_IOCTL_SYSTEM_INFO = 0xc0305302, SNDRV_SEQ_IOCTL_RUNNING_MODE = 0xc0105303,
                   SNDRV_SEQ_IOCTL_GET_CLIENT_INFO = 0xc0bc5310, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO = 0x80bc5311,
                   SNDRV_SEQ_IOCTL_CREATE_PORT = 0xc0a45320, SNDRV_SEQ_IOCTL_DELETE_PORT = 0x80a45321,
                   SNDRV_SEQ_IOCTL_GET_PORT_INFO = 0xc0a45322, SNDRV_SEQ_IOCTL_SET_PORT_INFO = 0x80a45323,
                   SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT = 0x80505330, SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT = 0x80505331,
                   SNDRV_SEQ_IOCTL_CREATE_QUEUE = 0xc08c5332, SNDRV_SEQ_IOCTL_DELETE_QUEUE = 0x808c5333,
                   SNDRV_SEQ_IOCTL_GET_QUEUE_INFO = 0xc08c5334, SNDRV_SEQ_IOCTL_SET_QUEUE_INFO = 0xc08c5335,
                   SNDRV_SEQ_IOCTL_GET_NAMED_QUEUE = 0xc08c5336, SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS = 0xc05c5340,
                   SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO = 0xc02c5341, SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO = 0x802c5342,
                   SNDRV_SEQ_IOCTL_GET_QUEUE_TIMER = 0xc0605345, SNDRV_SEQ_IOCTL_SET_QUEUE_TIMER = 0x80605346,
                   SNDRV_SEQ_IOCTL_GET_QUEUE_CLIENT = 0xc04c5349, SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT = 0x804c534a,
                   SNDRV_SEQ_IOCTL_GET_CLIENT_POOL = 0xc058534b, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL = 0x8058534c,
                   SNDRV_SEQ_IOCTL_REMOVE_EVENTS = 0x8040534e, SNDRV_SEQ_IOCTL_QUERY_SUBS = 0xc058534f,
                   SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION = 0xc0505350, SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT = 0xc0bc5351,
                   SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT = 0xc0a45352;

}  // extern "C"
