// The interface request record of the socket ioctls.
#pragma once

#include <drelm/netdevice.h>
#include <drelm/socket.h>

extern "C" {
struct ifreq {
    char ifr_name[IFNAMSIZ];
    union {
        sockaddr ifr_addr;
        short ifr_flags;
        int ifr_ivalue;
        int ifr_mtu;
        struct {
            u32 mem_start, mem_end;
            u16 base_addr;
            u8 irq, dma, port;
        } ifr_map;
        char ifr_newname[IFNAMSIZ];
        void* ifr_data;
    };
};
static_assert(sizeof(ifreq) == 32);

struct ifconf {
    int ifc_len;
    char* ifc_buf;
};

struct mii_ioctl_data {
    u16 phy_id;
    u16 reg_num;
    u16 val_in;
    u16 val_out;
};

typedef int gifconf_func_t(net_device* dev, char* bufptr, int len);
int register_gifconf(unsigned int family, gifconf_func_t* gifconf);
static inline mii_ioctl_data* if_mii(ifreq* rq) { return reinterpret_cast<mii_ioctl_data*>(&rq->ifr_ivalue); }
}
