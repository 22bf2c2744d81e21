// Moving HCI packets between the stack and a controller's transport:
// commands one at a time within the controller's credits, synchronous
// requests, reassembly of what the transport receives, dispatch of
// received packets, and credit-driven fair scheduling of outgoing data.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/sco.h>
#include "hci_internal.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

namespace {

enum { HCI_REQ_DONE = 0, HCI_REQ_PEND = 1, HCI_REQ_CANCELED = 2 };

constexpr unsigned int HCI_PRIO_MAX = 7;

int hci_reassembly(hci_dev* hdev, int type, const u8* data, int count, int index)
{
    if (type < HCI_ACLDATA_PKT || type > HCI_EVENT_PKT || index >= NUM_REASSEMBLY)
        return -EILSEQ;
    sk_buff* skb = hdev->reassembly[index];
    if (!skb) {
        int len, hlen;
        switch (type) {
        case HCI_ACLDATA_PKT:
            len = HCI_MAX_FRAME_SIZE;
            hlen = HCI_ACL_HDR_SIZE;
            break;
        case HCI_EVENT_PKT:
            len = HCI_MAX_EVENT_SIZE;
            hlen = HCI_EVENT_HDR_SIZE;
            break;
        default:
            len = HCI_MAX_SCO_SIZE;
            hlen = HCI_SCO_HDR_SIZE;
            break;
        }
        skb = bt_skb_alloc(len, GFP_ATOMIC);
        if (!skb)
            return -ENOMEM;
        bt_cb(skb)->expect = hlen;
        bt_cb(skb)->pkt_type = type;
        skb_set_hci_dev(skb, hdev);
        hdev->reassembly[index] = skb;
    }

    while (count) {
        int len = count < bt_cb(skb)->expect ? count : bt_cb(skb)->expect;
        memcpy(skb_put(skb, len), data, len);
        count -= len;
        data += len;
        bt_cb(skb)->expect -= len;

        unsigned int have = skb->len;
        if (type == HCI_EVENT_PKT && have == HCI_EVENT_HDR_SIZE)
            bt_cb(skb)->expect = hci_event_hdr_of(skb)->plen;
        else if (type == HCI_ACLDATA_PKT && have == HCI_ACL_HDR_SIZE)
            bt_cb(skb)->expect = le16_to_cpu(hci_acl_hdr_of(skb)->dlen);
        else if (type == HCI_SCODATA_PKT && have == HCI_SCO_HDR_SIZE)
            bt_cb(skb)->expect = hci_sco_hdr_of(skb)->dlen;
        if ((int)bt_cb(skb)->expect > skb_tailroom(skb)) {
            kfree_skb(skb);
            hdev->reassembly[index] = nullptr;
            return -ENOMEM;
        }

        if (bt_cb(skb)->expect == 0) {
            bt_cb(skb)->pkt_type = type;
            hci_recv_frame(skb);
            hdev->reassembly[index] = nullptr;
            return count;
        }
    }
    return count;
}

void hci_queue_acl(hci_chan* chan, sk_buff_head* queue, sk_buff* skb, u16 flags)
{
    hci_conn* conn = chan->conn;
    hci_dev* hdev = conn->hdev;
    skb->len = skb_headlen(skb);
    skb->data_len = 0;
    bt_cb(skb)->pkt_type = HCI_ACLDATA_PKT;

    auto add_header = [&](sk_buff* s, u16 f) {
        u16 len = s->len;
        auto* hdr = static_cast<hci_acl_hdr*>(skb_push(s, HCI_ACL_HDR_SIZE));
        u16 handle = hdev->dev_type == HCI_BREDR ? conn->handle : chan->handle;
        hdr->handle = cpu_to_le16(hci_handle_pack(handle, f));
        hdr->dlen = cpu_to_le16(len);
    };
    add_header(skb, flags);

    sk_buff* list = skb_shinfo(skb)->frag_list;
    if (!list) {
        skb_queue_tail(queue, skb);
        return;
    }
    skb_shinfo(skb)->frag_list = nullptr;
    unsigned long irqflags;
    spin_lock_irqsave(&queue->lock, irqflags);
    __skb_queue_tail(queue, skb);
    flags &= ~ACL_START;
    flags |= ACL_CONT;
    do {
        skb = list;
        list = list->next;
        skb->next = nullptr;
        skb_set_hci_dev(skb, hdev);
        bt_cb(skb)->pkt_type = HCI_ACLDATA_PKT;
        add_header(skb, flags);
        __skb_queue_tail(queue, skb);
    } while (list);
    spin_unlock_irqrestore(&queue->lock, irqflags);
}

hci_conn* hci_low_sent(hci_dev* hdev, u8 type, int* quote)
{
    hci_conn_hash* h = &hdev->conn_hash;
    hci_conn* conn = nullptr;
    unsigned int num = 0, min = ~0u;
    rcu_read_lock();
    for (hci_conn* c : list_entries(&h->list, &hci_conn::list)) {
        if (c->type != type || skb_queue_empty(&c->data_q))
            continue;
        if (c->state != BT_CONNECTED && c->state != BT_CONFIG)
            continue;
        num++;
        if (c->sent < min) {
            min = c->sent;
            conn = c;
        }
        if (hci_conn_num(hdev, type) == num)
            break;
    }
    rcu_read_unlock();
    if (conn) {
        int cnt;
        switch (conn->type) {
        case ACL_LINK:
            cnt = hdev->acl_cnt;
            break;
        case SCO_LINK:
        case ESCO_LINK:
            cnt = hdev->sco_cnt;
            break;
        case LE_LINK:
            cnt = hdev->le_mtu ? hdev->le_cnt : hdev->acl_cnt;
            break;
        default:
            cnt = 0;
            BT_ERR("Unknown link type\n");
        }
        int q = cnt / num;
        *quote = q ? q : 1;
    } else {
        *quote = 0;
    }
    return conn;
}

void hci_link_tx_to(hci_dev* hdev, u8 type)
{
    BT_ERR("%s link tx timeout\n", hdev->name);
    rcu_read_lock();
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        if (c->type == type && c->sent) {
            BT_ERR("%s killing stalled connection %pMR\n", hdev->name, &c->dst);
            hci_acl_disconn(c, HCI_ERROR_REMOTE_USER_TERM);
        }
    }
    rcu_read_unlock();
}

hci_chan* hci_chan_sent(hci_dev* hdev, u8 type, int* quote)
{
    hci_conn_hash* h = &hdev->conn_hash;
    hci_chan* chan = nullptr;
    unsigned int num = 0, min = ~0u, cur_prio = 0, conn_num = 0;
    rcu_read_lock();
    for (hci_conn* conn : list_entries(&h->list, &hci_conn::list)) {
        if (conn->type != type)
            continue;
        if (conn->state != BT_CONNECTED && conn->state != BT_CONFIG)
            continue;
        conn_num++;
        for (hci_chan* tmp : list_entries(&conn->chan_list, &hci_chan::list)) {
            if (skb_queue_empty(&tmp->data_q))
                continue;
            sk_buff* skb = skb_peek(&tmp->data_q);
            if (skb->priority < cur_prio)
                continue;
            if (skb->priority > cur_prio) {
                num = 0;
                min = ~0u;
                cur_prio = skb->priority;
            }
            num++;
            if (conn->sent < min) {
                min = conn->sent;
                chan = tmp;
            }
        }
        if (hci_conn_num(hdev, type) == conn_num)
            break;
    }
    rcu_read_unlock();
    if (!chan)
        return nullptr;

    int cnt;
    switch (chan->conn->type) {
    case ACL_LINK:
        cnt = hdev->acl_cnt;
        break;
    case AMP_LINK:
        cnt = hdev->block_cnt;
        break;
    case SCO_LINK:
    case ESCO_LINK:
        cnt = hdev->sco_cnt;
        break;
    case LE_LINK:
        cnt = hdev->le_mtu ? hdev->le_cnt : hdev->acl_cnt;
        break;
    default:
        cnt = 0;
        BT_ERR("Unknown link type\n");
    }
    int q = cnt / num;
    *quote = q ? q : 1;
    return chan;
}

void hci_prio_recalculate(hci_dev* hdev, u8 type)
{
    hci_conn_hash* h = &hdev->conn_hash;
    unsigned int num = 0;
    rcu_read_lock();
    for (hci_conn* conn : list_entries(&h->list, &hci_conn::list)) {
        if (conn->type != type)
            continue;
        if (conn->state != BT_CONNECTED && conn->state != BT_CONFIG)
            continue;
        num++;
        for (hci_chan* chan : list_entries(&conn->chan_list, &hci_chan::list)) {
            if (chan->sent) {
                chan->sent = 0;
                continue;
            }
            if (skb_queue_empty(&chan->data_q))
                continue;
            sk_buff* skb = skb_peek(&chan->data_q);
            if (skb->priority >= HCI_PRIO_MAX - 1)
                continue;
            skb->priority = HCI_PRIO_MAX - 1;
        }
        if (hci_conn_num(hdev, type) == num)
            break;
    }
    rcu_read_unlock();
}

int __get_blocks(hci_dev* hdev, sk_buff* skb)
{
    // A controller that reported no block length takes no data.
    if (!hdev->block_len)
        return __INT_MAX__;
    return DIV_ROUND_UP(skb->len - HCI_ACL_HDR_SIZE, hdev->block_len);
}

void __check_timeout(hci_dev* hdev, unsigned int cnt)
{
    if (!test_bit(HCI_RAW, &hdev->flags)) {
        if (!cnt && time_after(jiffies, hdev->acl_last_tx + msecs_to_jiffies(HCI_ACL_TX_TIMEOUT)))
            hci_link_tx_to(hdev, ACL_LINK);
    }
}

void hci_sched_acl_pkt(hci_dev* hdev)
{
    unsigned int cnt = hdev->acl_cnt;
    __check_timeout(hdev, cnt);
    hci_chan* chan;
    int quote;
    while (hdev->acl_cnt && (chan = hci_chan_sent(hdev, ACL_LINK, &quote))) {
        u32 priority = skb_peek(&chan->data_q)->priority;
        sk_buff* skb;
        while (quote-- && (skb = skb_peek(&chan->data_q))) {
            if (skb->priority < priority)
                break;
            skb = skb_dequeue(&chan->data_q);
            hci_conn_enter_active_mode(chan->conn, bt_cb(skb)->force_active);
            hci_send_frame(skb);
            hdev->acl_last_tx = jiffies;
            hdev->acl_cnt--;
            chan->sent++;
            chan->conn->sent++;
        }
    }
    if (cnt != hdev->acl_cnt)
        hci_prio_recalculate(hdev, ACL_LINK);
}

void hci_sched_acl_blk(hci_dev* hdev)
{
    unsigned int cnt = hdev->block_cnt;
    u8 type = hdev->dev_type == HCI_AMP ? AMP_LINK : ACL_LINK;
    __check_timeout(hdev, cnt);
    hci_chan* chan;
    int quote;
    while (hdev->block_cnt > 0 && (chan = hci_chan_sent(hdev, type, &quote))) {
        u32 priority = skb_peek(&chan->data_q)->priority;
        sk_buff* skb;
        while (quote > 0 && (skb = skb_peek(&chan->data_q))) {
            if (skb->priority < priority)
                break;
            int blocks = __get_blocks(hdev, skb);
            if (blocks > hdev->block_cnt)
                return;
            hci_conn_enter_active_mode(chan->conn, bt_cb(skb)->force_active);
            skb = skb_dequeue(&chan->data_q);
            hci_send_frame(skb);
            hdev->acl_last_tx = jiffies;
            hdev->block_cnt -= blocks;
            quote -= blocks;
            chan->sent += blocks;
            chan->conn->sent += blocks;
        }
    }
    if (cnt != hdev->block_cnt)
        hci_prio_recalculate(hdev, type);
}

void hci_sched_acl(hci_dev* hdev)
{
    if (!hci_conn_num(hdev, ACL_LINK) && hdev->dev_type == HCI_BREDR)
        return;
    if (!hci_conn_num(hdev, AMP_LINK) && hdev->dev_type == HCI_AMP)
        return;
    switch (hdev->flow_ctl_mode) {
    case HCI_FLOW_CTL_MODE_PACKET_BASED:
        hci_sched_acl_pkt(hdev);
        break;
    case HCI_FLOW_CTL_MODE_BLOCK_BASED:
        hci_sched_acl_blk(hdev);
        break;
    }
}

void hci_sched_sync(hci_dev* hdev, u8 type)
{
    if (!hci_conn_num(hdev, type))
        return;
    hci_conn* conn;
    int quote;
    while (hdev->sco_cnt && (conn = hci_low_sent(hdev, type, &quote))) {
        sk_buff* skb;
        while (quote-- && (skb = skb_dequeue(&conn->data_q))) {
            hci_send_frame(skb);
            conn->sent++;
            if (conn->sent == ~0u)
                conn->sent = 0;
        }
    }
}

void hci_sched_le(hci_dev* hdev)
{
    if (!hci_conn_num(hdev, LE_LINK))
        return;
    if (!test_bit(HCI_RAW, &hdev->flags)) {
        if (!hdev->le_cnt && hdev->le_pkts && time_after(jiffies, hdev->le_last_tx + HZ * 45))
            hci_link_tx_to(hdev, LE_LINK);
    }
    unsigned int cnt = hdev->le_pkts ? hdev->le_cnt : hdev->acl_cnt;
    unsigned int tmp = cnt;
    hci_chan* chan;
    int quote;
    while (cnt && (chan = hci_chan_sent(hdev, LE_LINK, &quote))) {
        u32 priority = skb_peek(&chan->data_q)->priority;
        sk_buff* skb;
        while (quote-- && (skb = skb_peek(&chan->data_q))) {
            if (skb->priority < priority)
                break;
            skb = skb_dequeue(&chan->data_q);
            hci_send_frame(skb);
            hdev->le_last_tx = jiffies;
            cnt--;
            chan->sent++;
            chan->conn->sent++;
        }
    }
    if (hdev->le_pkts)
        hdev->le_cnt = cnt;
    else
        hdev->acl_cnt = cnt;
    if (cnt != tmp)
        hci_prio_recalculate(hdev, LE_LINK);
}

void hci_acldata_packet(hci_dev* hdev, sk_buff* skb)
{
    if (skb->len < HCI_ACL_HDR_SIZE) {
        kfree_skb(skb);
        return;
    }
    auto* hdr = hci_acl_hdr_of(skb);
    u16 handle = le16_to_cpu(hdr->handle);
    skb_pull(skb, HCI_ACL_HDR_SIZE);
    u16 flags = hci_flags(handle);
    handle = hci_handle(handle);
    hdev->stat.acl_rx++;

    hci_dev_lock(hdev);
    hci_conn* conn = nullptr;
    // An AMP controller tags data with the handle of its logical link.
    if (hdev->dev_type == HCI_AMP)
        if (hci_chan* chan = hci_chan_lookup_handle(hdev, handle))
            conn = chan->conn;
    if (!conn)
        conn = hci_conn_find_by_handle(hdev, handle);
    hci_dev_unlock(hdev);
    if (conn) {
        hci_conn_enter_active_mode(conn, BT_POWER_FORCE_ACTIVE_OFF);
        l2cap_recv_acldata(conn, skb, flags);
        return;
    }
    BT_ERR("%s ACL packet for unknown connection handle %d\n", hdev->name, handle);
    kfree_skb(skb);
}

void hci_scodata_packet(hci_dev* hdev, sk_buff* skb)
{
    if (skb->len < HCI_SCO_HDR_SIZE) {
        kfree_skb(skb);
        return;
    }
    u16 handle = le16_to_cpu(hci_sco_hdr_of(skb)->handle);
    skb_pull(skb, HCI_SCO_HDR_SIZE);
    hdev->stat.sco_rx++;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, handle);
    hci_dev_unlock(hdev);
    if (conn) {
        sco_recv_scodata(conn, skb);
        return;
    }
    BT_ERR("%s SCO packet for unknown connection handle %d\n", hdev->name, handle);
    kfree_skb(skb);
}

} // namespace

void hci_cmd_timeout(unsigned long arg)
{
    auto* hdev = reinterpret_cast<hci_dev*>(arg);
    if (hdev->sent_cmd) {
        auto* sent = reinterpret_cast<hci_command_hdr*>(hdev->sent_cmd->data);
        BT_ERR("%s command 0x%4.4x tx timeout\n", hdev->name, le16_to_cpu(sent->opcode));
    } else {
        BT_ERR("%s command tx timeout\n", hdev->name);
    }
    atomic_set(&hdev->cmd_cnt, 1);
    queue_work(hdev->workqueue, &hdev->cmd_work);
}

void hci_cmd_work(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, cmd_work);
    if (!atomic_read(&hdev->cmd_cnt))
        return;
    sk_buff* skb = skb_dequeue(&hdev->cmd_q);
    if (!skb)
        return;
    kfree_skb(hdev->sent_cmd);
    hdev->sent_cmd = skb_clone(skb, GFP_ATOMIC);
    if (hdev->sent_cmd) {
        atomic_dec(&hdev->cmd_cnt);
        hci_send_frame(skb);
        if (test_bit(HCI_RESET, &hdev->flags))
            del_timer(&hdev->cmd_timer);
        else
            mod_timer(&hdev->cmd_timer, jiffies + msecs_to_jiffies(HCI_CMD_TIMEOUT));
    } else {
        skb_queue_head(&hdev->cmd_q, skb);
        queue_work(hdev->workqueue, &hdev->cmd_work);
    }
}

void hci_rx_work(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, rx_work);
    while (sk_buff* skb = skb_dequeue(&hdev->rx_q)) {
        hci_send_to_monitor(hdev, skb);
        if (atomic_read(&hdev->promisc))
            hci_send_to_sock(hdev, skb);

        if (test_bit(HCI_RAW, &hdev->flags)) {
            kfree_skb(skb);
            continue;
        }
        if (test_bit(HCI_INIT, &hdev->flags)) {
            switch (bt_cb(skb)->pkt_type) {
            case HCI_ACLDATA_PKT:
            case HCI_SCODATA_PKT:
                kfree_skb(skb);
                continue;
            }
        }
        switch (bt_cb(skb)->pkt_type) {
        case HCI_EVENT_PKT:
            hci_event_packet(hdev, skb);
            break;
        case HCI_ACLDATA_PKT:
            hci_acldata_packet(hdev, skb);
            break;
        case HCI_SCODATA_PKT:
            hci_scodata_packet(hdev, skb);
            break;
        default:
            kfree_skb(skb);
            break;
        }
    }
}

void hci_tx_work(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, tx_work);
    hci_sched_acl(hdev);
    hci_sched_sync(hdev, SCO_LINK);
    hci_sched_sync(hdev, ESCO_LINK);
    hci_sched_le(hdev);
    while (sk_buff* skb = skb_dequeue(&hdev->raw_q))
        hci_send_frame(skb);
}

void hci_req_cancel(hci_dev* hdev, int err)
{
    if (hdev->req_status == HCI_REQ_PEND) {
        hdev->req_result = err;
        hdev->req_status = HCI_REQ_CANCELED;
        wake_up_interruptible(&hdev->req_wait_q);
    }
}

extern "C" {

int hci_send_cmd(hci_dev* hdev, u16 opcode, u32 plen, const void* param)
{
    int len = HCI_COMMAND_HDR_SIZE + plen;
    sk_buff* skb = bt_skb_alloc(len, GFP_ATOMIC);
    if (!skb) {
        BT_ERR("%s no memory for command\n", hdev->name);
        return -ENOMEM;
    }
    auto* hdr = static_cast<hci_command_hdr*>(skb_put(skb, HCI_COMMAND_HDR_SIZE));
    hdr->opcode = cpu_to_le16(opcode);
    hdr->plen = plen;
    if (plen)
        memcpy(skb_put(skb, plen), param, plen);
    bt_cb(skb)->pkt_type = HCI_COMMAND_PKT;
    skb_set_hci_dev(skb, hdev);
    if (test_bit(HCI_INIT, &hdev->flags))
        hdev->init_last_cmd = opcode;
    skb_queue_tail(&hdev->cmd_q, skb);
    queue_work(hdev->workqueue, &hdev->cmd_work);
    return 0;
}

void* hci_sent_cmd_data(hci_dev* hdev, u16 opcode)
{
    if (!hdev->sent_cmd)
        return nullptr;
    auto* hdr = reinterpret_cast<hci_command_hdr*>(hdev->sent_cmd->data);
    if (hdr->opcode != cpu_to_le16(opcode))
        return nullptr;
    return hdev->sent_cmd->data + HCI_COMMAND_HDR_SIZE;
}

int __hci_request(hci_dev* hdev, void (*req)(hci_dev* hdev, unsigned long opt), unsigned long opt, u32 timeout)
{
    DECLARE_WAITQUEUE(wait, current);
    hdev->req_status = HCI_REQ_PEND;
    add_wait_queue(&hdev->req_wait_q, &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    // An unplug cancels only a request already pending: one that was about
    // to start (its caller holding the request lock) is not sent to a
    // controller that is going away, nor waited for.  Either this sees the
    // unplug's mark or the unplug's cancel sees the request pending.
    if (test_bit(HCI_UNREGISTER, &hdev->dev_flags)) {
        hdev->req_result = ENODEV;
        hdev->req_status = HCI_REQ_CANCELED;
    } else {
        req(hdev, opt);
        if (hdev->req_status == HCI_REQ_PEND)
            schedule_timeout(msecs_to_jiffies(timeout));
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&hdev->req_wait_q, &wait);
    if (signal_pending(current))
        return -EINTR;

    int err;
    switch (hdev->req_status) {
    case HCI_REQ_DONE:
        err = -bt_to_errno(hdev->req_result);
        break;
    case HCI_REQ_CANCELED:
        err = -hdev->req_result;
        break;
    default:
        err = -ETIMEDOUT;
        break;
    }
    hdev->req_status = hdev->req_result = 0;
    return err;
}

int hci_request(hci_dev* hdev, void (*req)(hci_dev* hdev, unsigned long opt), unsigned long opt, u32 timeout)
{
    if (!test_bit(HCI_UP, &hdev->flags))
        return -ENETDOWN;
    // Only system calls come here, and another request may hold the lock
    // for its whole time-out.
    if (mutex_lock_killable(&hdev->req_lock))
        return -EINTR;
    int ret = __hci_request(hdev, req, opt, timeout);
    mutex_unlock(&hdev->req_lock);
    return ret;
}

void hci_req_complete(hci_dev* hdev, u16 cmd, int result)
{
    if (test_bit(HCI_INIT, &hdev->flags) && hdev->init_last_cmd != cmd) {
        // A spontaneous reset completion while a set-up command is out: that
        // command was lost in the reset, so it goes out again.
        if (cmd == HCI_OP_RESET && hdev->sent_cmd) {
            auto* sent = reinterpret_cast<hci_command_hdr*>(hdev->sent_cmd->data);
            if (le16_to_cpu(sent->opcode) != HCI_OP_RESET) {
                if (sk_buff* skb = skb_clone(hdev->sent_cmd, GFP_ATOMIC)) {
                    skb_queue_head(&hdev->cmd_q, skb);
                    queue_work(hdev->workqueue, &hdev->cmd_work);
                }
            }
        }
        return;
    }
    if (hdev->req_status == HCI_REQ_PEND) {
        hdev->req_result = result;
        hdev->req_status = HCI_REQ_DONE;
        wake_up_interruptible(&hdev->req_wait_q);
    }
}

int hci_recv_frame(sk_buff* skb)
{
    hci_dev* hdev = skb_hci_dev(skb);
    if (!hdev || (!test_bit(HCI_UP, &hdev->flags) && !test_bit(HCI_INIT, &hdev->flags))) {
        kfree_skb(skb);
        return -ENXIO;
    }
    bt_cb(skb)->incoming = 1;
    __net_timestamp(skb);
    skb_queue_tail(&hdev->rx_q, skb);
    queue_work(hdev->workqueue, &hdev->rx_work);
    return 0;
}

int hci_recv_fragment(hci_dev* hdev, int type, void* data, int count)
{
    if (type < HCI_ACLDATA_PKT || type > HCI_EVENT_PKT)
        return -EILSEQ;
    auto* p = static_cast<const u8*>(data);
    while (count) {
        int rem = hci_reassembly(hdev, type, p, count, type - 1);
        if (rem < 0)
            return rem;
        p += count - rem;
        count = rem;
    }
    return count;
}

int hci_recv_stream_fragment(hci_dev* hdev, void* data, int count)
{
    auto* p = static_cast<const u8*>(data);
    while (count) {
        sk_buff* skb = hdev->reassembly[0];
        int type;
        if (!skb) {
            type = *p;
            p++;
            count--;
        } else {
            type = bt_cb(skb)->pkt_type;
        }
        int rem = hci_reassembly(hdev, type, p, count, 0);
        if (rem < 0)
            return rem;
        p += count - rem;
        count = rem;
    }
    return count;
}

int hci_send_frame(sk_buff* skb)
{
    hci_dev* hdev = skb_hci_dev(skb);
    if (!hdev) {
        kfree_skb(skb);
        return -ENODEV;
    }
    __net_timestamp(skb);
    hci_send_to_monitor(hdev, skb);
    if (atomic_read(&hdev->promisc))
        hci_send_to_sock(hdev, skb);
    skb_orphan(skb);
    return hdev->send(skb);
}

void hci_send_acl(hci_chan* chan, sk_buff* skb, u16 flags)
{
    hci_dev* hdev = chan->conn->hdev;
    skb_set_hci_dev(skb, hdev);
    hci_queue_acl(chan, &chan->data_q, skb, flags);
    queue_work(hdev->workqueue, &hdev->tx_work);
}

void hci_send_sco(hci_conn* conn, sk_buff* skb)
{
    hci_dev* hdev = conn->hdev;
    u8 len = skb->len;
    auto* hdr = static_cast<hci_sco_hdr*>(skb_push(skb, HCI_SCO_HDR_SIZE));
    hdr->handle = cpu_to_le16(conn->handle);
    hdr->dlen = len;
    skb_set_hci_dev(skb, hdev);
    bt_cb(skb)->pkt_type = HCI_SCODATA_PKT;
    skb_queue_tail(&conn->data_q, skb);
    queue_work(hdev->workqueue, &hdev->tx_work);
}

} // extern "C"
