// The SoC Ethernet MAC's raw transmit interface, for modules that place
// their own buffers on the transmit ring.
#pragma once

#include <drelm/types.h>

extern "C" {
struct net_device;

net_device* qnlemac_get_device(void);
int qnlemac_get_free_txdesc(net_device* dev);
int qnlemac_xmit_check(net_device* dev);
int qnlemac_xmit_fragment(int reserved, unsigned char* buf, int len, u32 flags, net_device* dev);
int qnlemac_xmit_multibuf(int reserved, unsigned char* b1, int l1, unsigned char* b2, int l2, unsigned char* b3,
                          int l3, net_device* dev);
}
