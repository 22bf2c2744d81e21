// What test controllers whose transport only records commands share: the
// record of one command, the transport's open and close, the controller's
// registration and the events fed to it.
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

// A registered controller that stays down and gives its commands to send.
inline hci_dev* rec_register(int (*send)(sk_buff*))
{
    hci_dev* hdev = hci_alloc_dev();
    if (!hdev)
        return nullptr;
    hdev->bus = HCI_VIRTUAL;
    hdev->open = rec_open;
    hdev->close = rec_close;
    hdev->send = send;
    if (hci_register_dev(hdev) < 0) {
        hci_free_dev(hdev);
        return nullptr;
    }
    flush_workqueue(hdev->req_workqueue);  // the failed automatic power-on
    atomic_set(&hdev->cmd_cnt, 1);
    return hdev;
}

// An event from the controller, handled in the caller.
inline void feed(hci_dev* hdev, const u8* ev, unsigned len)
{
    sk_buff* skb = bt_skb_alloc(len, GFP_KERNEL);
    if (!skb)
        return;
    memcpy(skb_put(skb, len), ev, len);
    hci_event_packet(hdev, skb);
}

}  // namespace
