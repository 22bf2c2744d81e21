// IP over transport-stream network interfaces of an adapter.
#pragma once

#include <drelm/dvb/dvbdev.h>
#include <drelm/dvb/demux.h>
#include <drelm/mutex.h>

extern "C" {
struct net_device;

#define DVB_NET_DEVICES_MAX 10

struct dvb_net_if {
    u16 pid;
    u16 if_num;
    u8 feedtype;
};
static_assert(sizeof(dvb_net_if) == 6);

#define DVB_NET_FEEDTYPE_MPE 0
#define DVB_NET_FEEDTYPE_ULE 1

#define NET_REQ_ADD_INTERFACE 0xc0066f34u
#define NET_REQ_ADD_INTERFACE_SHORT 0xc0046f34u
#define NET_REQ_REMOVE_INTERFACE 0x20006f35u
#define NET_REQ_GET_INTERFACE 0xc0066f36u
#define NET_REQ_GET_INTERFACE_SHORT 0xc0046f36u

struct dvb_net {
    dvb_device* dvbdev;
    net_device* device[DVB_NET_DEVICES_MAX];
    int state[DVB_NET_DEVICES_MAX];
    unsigned int exit : 1;
    dmx_demux* demux;
    mutex ioctl_mutex;
};

extern int dvb_net_debug;

int dvb_net_init(dvb_adapter* adap, dvb_net* dvbnet, dmx_demux* dmx);
void dvb_net_release(dvb_net* dvbnet);
}
