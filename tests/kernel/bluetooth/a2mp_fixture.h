// A BR/EDR test link whose controller is listed as id 0, next to an AMP
// controller, with high speed enabled.  A2MP commands go in as ERTM
// I-frames on channel 3 and the manager's answers are read back from the
// link's queue.  The AMP controller is either a bare record in the
// controller list or a registered controller whose transport records the
// commands it is given, for the procedures that talk to it.
#pragma once

#include "cmd_recorder.h"
#include "link_fixture.h"

#include <net/bluetooth/a2mp.h>
#include <net/bluetooth/amp.h>
#include <net/bluetooth/hci_core.h>

#include <drelm/crc16.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

using amp_cmd = hci_cmd_rec;
constinit amp_cmd amp_sent[8] = {};
constinit int amp_nsent = 0;

inline int amp_rec_send(sk_buff* skb)
{
    hci_dev* hdev = skb_hci_dev(skb);
    hci_cmd_keep(skb, amp_sent, amp_nsent, 8);
    kfree_skb(skb);
    atomic_set(&hdev->cmd_cnt, 1);
    return 0;
}

struct amp_link {
    test_link* link;
    hci_dev* amp;
    bool registered;
    bool saved_hs;
    u8 txseq;

    bool up(bool with_controller = false)
    {
        saved_hs = enable_hs;
        enable_hs = true;
        txseq = 0;
        registered = with_controller;
        link = alloc_link();
        if (!link || !link->up())
            return false;
        link->features(L2CAP_FEAT_FIXED_CHAN | L2CAP_FEAT_ERTM | L2CAP_FEAT_FCS);
        link->hdev->id = 0;
        amp = hci_alloc_dev();
        if (!amp)
            return false;
        amp->dev_type = HCI_AMP;
        write_lock(&hci_dev_list_lock);
        list_add_tail(&link->hdev->list, &hci_dev_list);
        write_unlock(&hci_dev_list_lock);
        if (registered) {
            amp->bus = HCI_VIRTUAL;
            amp->open = rec_open;
            amp->close = rec_close;
            amp->send = amp_rec_send;
            if (hci_register_dev(amp) < 0)
                return false;
            flush_workqueue(amp->req_workqueue);  // the failed automatic power-on
            atomic_set(&amp->cmd_cnt, 1);
            amp_nsent = 0;
        } else {
            amp->id = 1;
            write_lock(&hci_dev_list_lock);
            list_add_tail(&amp->list, &hci_dev_list);
            write_unlock(&hci_dev_list_lock);
        }
        amp->amp_type = HCI_AMP;
        amp->amp_status = 0x03;
        amp->amp_assoc_size = HCI_MAX_AMP_ASSOC_SIZE;
        amp->block_mtu = 1492;
        return true;
    }

    void down()
    {
        if (registered) {
            hci_dev_lock(amp);
            list_head* head = &amp->conn_hash.list;
            while (!list_empty(head))
                hci_conn_del(list_entry(head->next, hci_conn, list));
            hci_dev_unlock(amp);
            hci_unregister_dev(amp);
        }
        write_lock(&hci_dev_list_lock);
        list_del(&link->hdev->list);
        if (!registered)
            list_del(&amp->list);
        write_unlock(&hci_dev_list_lock);
        hci_free_dev(amp);
        hci_link_keys_clear(link->hdev);
        link->down();
        kfree(link);
        enable_hs = saved_hs;
    }

    amp_mgr* mgr() const { return link->hcon->amp_mgr; }

    // One I-frame on channel 3 carrying raw A2MP bytes.
    void send(const u8* a2mp, int len)
    {
        static u8 buf[1100];
        put_unaligned_le16(2 + len + 2, buf);
        put_unaligned_le16(L2CAP_CID_A2MP, buf + 2);
        put_unaligned_le16(u16(txseq++ << 1), buf + 4);
        memcpy(buf + 6, a2mp, len);
        put_unaligned_le16(crc16(0, buf, 6 + len), buf + 6 + len);
        link->feed(buf, 8 + len);
    }

    // One A2MP command: header, then fixed bytes, then len bytes of tail.
    void command(u8 code, u8 ident, const u8* head, int head_len, const u8* tail = nullptr, int tail_len = 0)
    {
        static u8 buf[1000];
        buf[0] = code;
        buf[1] = ident;
        put_unaligned_le16(u16(head_len + tail_len), buf + 2);
        memcpy(buf + 4, head, head_len);
        if (tail_len)
            memcpy(buf + 4 + head_len, tail, tail_len);
        send(buf, 4 + head_len + tail_len);
    }

    // The next A2MP command the manager sent (S-frames are passed over);
    // its bytes start at out->data + 2.
    bool answer(sent_frame* out)
    {
        while (link->sent(out)) {
            if (out->cid == L2CAP_CID_A2MP && !(out->data[0] & 1))
                return true;
        }
        return false;
    }

    // The commands the AMP controller was given so far.
    int commands()
    {
        flush_workqueue(amp->workqueue);
        return amp_nsent;
    }

    // An event from the AMP controller.
    void event(u8 code, const u8* params, u8 len)
    {
        sk_buff* skb = bt_skb_alloc(2 + len, GFP_KERNEL);
        if (!skb)
            return;
        u8* p = static_cast<u8*>(skb_put(skb, 2 + len));
        p[0] = code;
        p[1] = len;
        memcpy(p + 2, params, len);
        hci_event_packet(amp, skb);
    }

    // Command Complete for opcode with the given return parameters.
    void complete(u16 opcode, const u8* rp, u8 len)
    {
        static u8 buf[255];
        buf[0] = 1;
        put_unaligned_le16(opcode, buf + 1);
        memcpy(buf + 3, rp, len);
        event(HCI_EV_CMD_COMPLETE, buf, u8(3 + len));
    }

    void status(u16 opcode, u8 st)
    {
        u8 buf[4] = {st, 1};
        put_unaligned_le16(opcode, buf + 2);
        event(HCI_EV_CMD_STATUS, buf, 4);
    }

    // The controller's physical and logical link events.
    void phy_complete(u8 st, u8 phy)
    {
        const u8 p[] = {st, phy};
        event(HCI_EV_PHY_LINK_COMPLETE, p, sizeof(p));
    }
    void phy_gone(u8 phy, u8 reason)
    {
        const u8 p[] = {0, phy, reason};
        event(HCI_EV_DISCONN_PHY_LINK_COMPLETE, p, sizeof(p));
    }
    void logical_complete(u8 st, u16 handle, u8 phy)
    {
        const u8 p[] = {st, u8(handle), u8(handle >> 8), phy, 1};
        event(HCI_EV_LOGICAL_LINK_COMPLETE, p, sizeof(p));
    }
    void logical_gone(u16 handle, u8 reason)
    {
        const u8 p[] = {0, u8(handle), u8(handle >> 8), reason};
        event(HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE, p, sizeof(p));
    }
};

struct a2mp_answer {
    u8 code;
    u8 ident;
    u16 len;
    const u8* data;
};

inline a2mp_answer parse(const sent_frame& f)
{
    const u8* p = f.data + 2;
    return {p[0], p[1], get_unaligned_le16(p + 2), p + 4};
}

} // namespace
