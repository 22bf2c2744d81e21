// What test controllers whose transport only records commands share: the
// record of one command and the transport's open and close.
#pragma once

#include <net/bluetooth/hci_core.h>

#include <drelm/errno.h>
#include <drelm/string.h>

namespace {

struct hci_cmd_rec {
    u16 opcode;
    u8 plen;
    u8 param[255];
};

// Keeps a command packet in log[n] while there is room for it.
inline void hci_cmd_keep(sk_buff* skb, hci_cmd_rec* log, int& n, int room)
{
    if (bt_cb(skb)->pkt_type != HCI_COMMAND_PKT || skb->len < 3 || n >= room)
        return;
    hci_cmd_rec& c = log[n++];
    c.opcode = u16(skb->data[0] | skb->data[1] << 8);
    c.plen = skb->data[2];
    memcpy(c.param, skb->data + 3, c.plen);
}

inline int rec_open(hci_dev*) { return -ENODEV; }  // stays down: no set-up to answer
inline int rec_close(hci_dev*) { return 0; }

}  // namespace
