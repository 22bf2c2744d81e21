// Wireless-extensions handler sets of drivers, the event stream helpers
// that build scan results, and the address spy.
#pragma once

#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <drelm/wireless.h>

extern "C" {

struct iw_request_info {
    u16 cmd;
    u16 flags;
};

typedef int (*iw_handler)(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra);

struct iw_handler_def {
    const iw_handler* standard;
    u16 num_standard;
    u16 num_private;
    u16 num_private_args;
    const iw_handler* private_;
    const iw_priv_args* private_args;
    iw_statistics* (*get_wireless_stats)(net_device* dev);
};

// Header types of the request and event descriptions.
enum {
    IW_HEADER_TYPE_NULL = 0,
    IW_HEADER_TYPE_CHAR = 2,
    IW_HEADER_TYPE_UINT = 4,
    IW_HEADER_TYPE_FREQ = 5,
    IW_HEADER_TYPE_ADDR = 6,
    IW_HEADER_TYPE_POINT = 8,
    IW_HEADER_TYPE_PARAM = 9,
    IW_HEADER_TYPE_QUAL = 10,
};

#define IW_DESCR_FLAG_DUMP 0x0001
#define IW_DESCR_FLAG_EVENT 0x0002
#define IW_DESCR_FLAG_RESTRICT 0x0004
#define IW_DESCR_FLAG_NOMAX 0x0008

struct iw_ioctl_description {
    u8 header_type;
    u8 token_type;
    u16 token_size;
    u16 min_tokens;
    u16 max_tokens;
    u32 flags;
};

// Spy data reachable from the network device's wireless data.
struct iw_spy_data {
    int spy_number;
    u8 spy_address[IW_MAX_SPY][6];
    iw_quality spy_stat[IW_MAX_SPY];
    iw_quality spy_thr_low;
    iw_quality spy_thr_high;
    u8 spy_thr_under[IW_MAX_SPY];
};

struct iw_public_data {
    iw_spy_data* spy_data;
};

int wext_handle_ioctl(net* net, void* ifr, unsigned int cmd, void* arg);
void wireless_send_event(net_device* dev, unsigned int cmd, union iwreq_data* wrqu, const char* extra);
iw_statistics* get_wireless_stats(net_device* dev);
int wext_proc_init(net* net);
void wext_proc_exit(net* net);

int iw_handler_set_spy(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra);
int iw_handler_get_spy(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra);
int iw_handler_set_thrspy(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra);
int iw_handler_get_thrspy(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra);
void wireless_spy_update(net_device* dev, unsigned char* address, iw_quality* wstats);
}

// Event stream builders: each writes at `stream` when the event ends
// strictly before `ends`, and returns the position after what it wrote.
static inline char* iwe_stream_add_event(iw_request_info*, char* stream, char* ends, iw_event* iwe, int event_len)
{
    if (stream + event_len < ends) {
        iwe->len = event_len;
        memcpy(stream, iwe, event_len);
        stream += event_len;
    }
    return stream;
}

static inline char* iwe_stream_add_point(iw_request_info*, char* stream, char* ends, iw_event* iwe, const char* extra)
{
    int event_len = IW_EV_POINT_LEN + iwe->u.data.length;
    if (stream + event_len < ends) {
        iwe->len = event_len;
        memcpy(stream, iwe, IW_EV_LCP_LEN);
        memcpy(stream + IW_EV_LCP_LEN, (char*)&iwe->u.data + IW_EV_POINT_OFF, IW_EV_POINT_LEN - IW_EV_LCP_LEN);
        if (iwe->u.data.length && extra)
            memcpy(stream + IW_EV_POINT_LEN, extra, iwe->u.data.length);
        stream += event_len;
    }
    return stream;
}

// A value of a parameter list; `value` is where the next one goes.
static inline char* iwe_stream_add_value(iw_request_info*, char* event, char* value, char* ends, iw_event* iwe,
                                         int event_len)
{
    event_len -= IW_EV_LCP_LEN;
    if (value + event_len < ends) {
        memcpy(value, &iwe->u, event_len);
        value += event_len;
        iwe->len = value - event;
        memcpy(event, iwe, IW_EV_LCP_LEN);
    }
    return value;
}

static inline int iwe_stream_lcp_len(iw_request_info*) { return IW_EV_LCP_LEN; }
