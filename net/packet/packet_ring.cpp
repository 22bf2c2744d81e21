// Memory-mapped rings of packet sockets: set-up and tear-down, mapping,
// poll, the ring receive hook in the three formats with the block
// machinery of format 3, and ring transmission.
#include "internal.h"

#include <asm/cacheflush.h>
#include <asm/page.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/ethtool.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <net/rtnetlink.h>
#include <drelm/vmalloc.h>
#include <net/dst.h>

namespace {

constexpr u16 VLAN_TAG_PRESENT = 0x1000;
constexpr unsigned int BLK_HDR_LEN = sizeof(tpacket_block_desc);

unsigned int align8(unsigned int x) { return (x + 7) & ~7u; }

page* pgv_to_page(void* addr)
{
    if (is_vmalloc_addr(addr))
        return vmalloc_to_page(addr);
    return virt_to_page(addr);
}

void flush_frame_page(void* addr) { flush_dcache_page(pgv_to_page(addr)); }

void __packet_set_status(packet_sock* po, void* frame, int status)
{
    switch (po->tp_version) {
    case TPACKET_V1:
        static_cast<tpacket_hdr*>(frame)->tp_status = status;
        flush_frame_page(&static_cast<tpacket_hdr*>(frame)->tp_status);
        break;
    case TPACKET_V2:
        static_cast<tpacket2_hdr*>(frame)->tp_status = status;
        flush_frame_page(&static_cast<tpacket2_hdr*>(frame)->tp_status);
        break;
    default:
        WARN(1, "TPACKET version not supported.\n");
        return;
    }
    smp_wmb();
}

int __packet_get_status(packet_sock* po, void* frame)
{
    smp_rmb();
    switch (po->tp_version) {
    case TPACKET_V1:
        flush_frame_page(&static_cast<tpacket_hdr*>(frame)->tp_status);
        return static_cast<tpacket_hdr*>(frame)->tp_status;
    case TPACKET_V2:
        flush_frame_page(&static_cast<tpacket2_hdr*>(frame)->tp_status);
        return static_cast<tpacket2_hdr*>(frame)->tp_status;
    default:
        WARN(1, "TPACKET version not supported.\n");
        return 0;
    }
}

void* packet_lookup_frame(packet_sock* po, packet_ring* rb, unsigned int position, int status)
{
    unsigned int pg_vec_pos = position / rb->frames_per_block;
    unsigned int frame_offset = position % rb->frames_per_block;
    void* h = rb->pg_vec[pg_vec_pos] + frame_offset * rb->frame_size;
    if (status != __packet_get_status(po, h))
        return nullptr;
    return h;
}

void* packet_current_frame(packet_sock* po, packet_ring* rb, int status)
{
    return packet_lookup_frame(po, rb, rb->head, status);
}

void* packet_previous_frame(packet_sock* po, packet_ring* rb, int status)
{
    unsigned int previous = rb->head ? rb->head - 1 : rb->frame_max;
    return packet_lookup_frame(po, rb, previous, status);
}

void packet_increment_head(packet_ring* buff) { buff->head = buff->head != buff->frame_max ? buff->head + 1 : 0; }

// ---- format 3 blocks ----

tpacket_block_desc* block_desc(prb_core* pkc, unsigned int idx)
{
    return reinterpret_cast<tpacket_block_desc*>(pkc->pkbdq[idx]);
}

void prb_now(u32* sec, u32* nsec)
{
    timespec ts;
    getnstimeofday(&ts);
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
}

void prb_open_block(prb_core* pkc, tpacket_block_desc* pbd)
{
    smp_rmb();
    pbd->seq_num = pkc->knxt_seq_num++;
    pbd->num_pkts = 0;
    pbd->blk_len = BLK_HDR_LEN + align8(pkc->blk_sizeof_priv);
    prb_now(&pbd->ts_first_sec, &pbd->ts_first_nsec);
    pbd->ts_last_sec = pbd->ts_first_sec;
    pbd->ts_last_nsec = pbd->ts_first_nsec;
    pbd->offset_to_priv = BLK_HDR_LEN;
    pbd->offset_to_first_pkt = BLK_HDR_LEN + align8(pkc->blk_sizeof_priv);
    pbd->version = pkc->version;

    pkc->pkblk_start = reinterpret_cast<char*>(pbd);
    pkc->nxt_offset = pkc->pkblk_start + pbd->blk_len;
    pkc->prev = pkc->nxt_offset;
    pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
    pkc->reset_pending_on_curr_blk = 0;

    mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
    pkc->last_kactive_blk_num = pkc->kactive_blk_num;
    smp_wmb();
}

void prb_close_block(prb_core* pkc, tpacket_block_desc* pbd, packet_sock* po, unsigned int stat)
{
    u32 status = TP_STATUS_USER | stat;

    if (po->stats.tp_drops)
        status |= TP_STATUS_LOSING;

    if (pbd->num_pkts) {
        auto* last = reinterpret_cast<tpacket3_hdr*>(pkc->prev);
        last->tp_next_offset = 0;
        pbd->ts_last_sec = last->tp_sec;
        pbd->ts_last_nsec = last->tp_nsec;
    } else {
        prb_now(&pbd->ts_last_sec, &pbd->ts_last_nsec);
    }
    smp_wmb();

    // Every page but the first (which holds the status) is flushed first.
    char* start = reinterpret_cast<char*>(pbd) + PAGE_SIZE;
    char* end = reinterpret_cast<char*>(PAGE_ALIGN((unsigned long)pkc->pkblk_end));
    for (; start < end; start += PAGE_SIZE)
        flush_dcache_page(pgv_to_page(start));
    smp_wmb();

    pbd->block_status = status;
    flush_dcache_page(pgv_to_page(pbd));
    smp_wmb();

    pkc->kactive_blk_num = pkc->kactive_blk_num < pkc->knum_blocks - 1 ? pkc->kactive_blk_num + 1 : 0;
}

void prb_wait_for_fill(prb_core* pkc)
{
    while (atomic_read(&pkc->blk_fill_in_prog))
        cpu_relax();
}

void prb_retire_current_block(prb_core* pkc, packet_sock* po, unsigned int status)
{
    tpacket_block_desc* pbd = block_desc(pkc, pkc->kactive_blk_num);
    if (pbd->block_status & TP_STATUS_USER)
        return;
    if (!(status & TP_STATUS_BLK_TMO))
        prb_wait_for_fill(pkc);
    prb_close_block(pkc, pbd, po, status);
}

void prb_freeze_queue(prb_core* pkc, packet_sock* po)
{
    pkc->reset_pending_on_curr_blk = 1;
    po->stats_v3.tp_freeze_q_cnt++;
}

// Opens the next block after the active one was closed; none when the
// user still owns it (the ring freezes).
tpacket_block_desc* prb_dispatch_next_block(prb_core* pkc, packet_sock* po)
{
    tpacket_block_desc* pbd = block_desc(pkc, pkc->kactive_blk_num);
    smp_mb();
    if (pbd->block_status & TP_STATUS_USER) {
        prb_freeze_queue(pkc, po);
        return nullptr;
    }
    prb_open_block(pkc, pbd);
    return pbd;
}

bool prb_curr_blk_in_use(tpacket_block_desc* pbd) { return pbd->block_status & TP_STATUS_USER; }

void prb_fill_curr_block(char* curr, prb_core* pkc, tpacket_block_desc* pbd, unsigned int len, sk_buff* skb)
{
    auto* ppd = reinterpret_cast<tpacket3_hdr*>(curr);
    ppd->tp_next_offset = align8(len);
    pkc->prev = curr;
    pkc->nxt_offset += align8(len);
    pbd->blk_len += align8(len);
    pbd->num_pkts++;
    atomic_inc(&pkc->blk_fill_in_prog);
    if (skb->vlan_tci & VLAN_TAG_PRESENT) {
        ppd->tp_vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
        ppd->tp_status = TP_STATUS_VLAN_VALID;
    } else {
        ppd->tp_vlan_tci = 0;
        ppd->tp_status = 0;
    }
    ppd->tp_rxhash = (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb->rxhash : 0;
}

void* packet_current_rx_block(packet_sock* po, sk_buff* skb, unsigned int len)
{
    prb_core* pkc = &po->rx_ring.prb_bdqc;
    tpacket_block_desc* pbd = block_desc(pkc, pkc->kactive_blk_num);

    if (pkc->reset_pending_on_curr_blk) {
        if (prb_curr_blk_in_use(pbd))
            return nullptr;
        prb_open_block(pkc, pbd);
    }

    smp_mb();
    char* curr = pkc->nxt_offset;
    pkc->skb = skb;
    char* end = pkc->pkblk_start + pkc->kblk_size;

    if (curr + align8(len) < end) {
        prb_fill_curr_block(curr, pkc, pbd, len, skb);
        return curr;
    }

    prb_retire_current_block(pkc, po, 0);
    pbd = prb_dispatch_next_block(pkc, po);
    if (!pbd)
        return nullptr;
    curr = pkc->nxt_offset;
    // A record that does not fit even an empty block is dropped rather
    // than written past the block.
    if (curr + align8(len) >= pkc->pkblk_start + pkc->kblk_size)
        return nullptr;
    prb_fill_curr_block(curr, pkc, pbd, len, skb);
    return curr;
}

void prb_retire_rx_blk_timer_expired(unsigned long data)
{
    auto* po = reinterpret_cast<packet_sock*>(data);
    prb_core* pkc = &po->rx_ring.prb_bdqc;

    spin_lock(&po->sk.sk_receive_queue.lock);
    if (unlikely(pkc->delete_blk_timer)) {
        spin_unlock(&po->sk.sk_receive_queue.lock);
        return;
    }

    tpacket_block_desc* pbd = block_desc(pkc, pkc->kactive_blk_num);
    if (pbd->num_pkts)
        prb_wait_for_fill(pkc);

    if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
        if (!pkc->reset_pending_on_curr_blk) {
            prb_retire_current_block(pkc, po, TP_STATUS_BLK_TMO);
            // Opening the next block re-arms the timer.
            if (prb_dispatch_next_block(pkc, po)) {
                spin_unlock(&po->sk.sk_receive_queue.lock);
                return;
            }
        } else if (!prb_curr_blk_in_use(pbd)) {
            prb_open_block(pkc, pbd);
            spin_unlock(&po->sk.sk_receive_queue.lock);
            return;
        }
    }

    mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
    pkc->last_kactive_blk_num = pkc->kactive_blk_num;
    spin_unlock(&po->sk.sk_receive_queue.lock);
}

int prb_calc_retire_blk_tmo(packet_sock* po, int blk_size_in_bytes)
{
    unsigned int mbits = 0, msec = 1, div = 0;
    unsigned int tmo = 8;

    rtnl_lock();
    net_device* dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
    if (dev && dev->ethtool_ops && dev->ethtool_ops->get_settings) {
        ethtool_cmd ecmd;
        memset(&ecmd, 0, sizeof(ecmd));
        int err = dev->ethtool_ops->get_settings(dev, &ecmd);
        if (err) {
            // A device that cannot report its link settings.
            rtnl_unlock();
            return 0;
        }
        u32 speed = ethtool_cmd_speed(&ecmd);
        if (speed >= 1000 && speed != (u32)-1)
            div = speed / 1000;
    }
    rtnl_unlock();
    if (!div)
        return tmo;

    mbits = (blk_size_in_bytes * 8) / (1024 * 1024);
    tmo = mbits / div;
    return tmo + msec;
}

void init_prb_bdqc(packet_sock* po, packet_ring* rb, char** pg_vec, tpacket_req3* req)
{
    prb_core* p1 = &rb->prb_bdqc;
    tpacket_block_desc* pbd;

    // The timer is kept; only the bookkeeping is cleared.
    memset(p1, 0, __builtin_offsetof(prb_core, retire_blk_timer));
    p1->knxt_seq_num = 1;
    p1->pkbdq = pg_vec;
    pbd = reinterpret_cast<tpacket_block_desc*>(pg_vec[0]);
    p1->pkblk_start = pg_vec[0];
    p1->kblk_size = req->tp_block_size;
    p1->knum_blocks = req->tp_block_nr;
    p1->hdrlen = po->tp_hdrlen;
    p1->version = po->tp_version;
    p1->last_kactive_blk_num = 0;
    po->stats_v3.tp_freeze_q_cnt = 0;
    if (req->tp_retire_blk_tov)
        p1->retire_blk_tov = (unsigned short)req->tp_retire_blk_tov;
    else
        p1->retire_blk_tov = prb_calc_retire_blk_tmo(po, req->tp_block_size);
    p1->tov_in_jiffies = msecs_to_jiffies(p1->retire_blk_tov);
    p1->blk_sizeof_priv = (u16)req->tp_sizeof_priv;
    p1->feature_req_word = req->tp_feature_req_word;

    setup_timer(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, (unsigned long)po);
    prb_open_block(p1, pbd);
}

void prb_shutdown_retire_blk_timer(packet_sock* po, sk_buff_head* rb_queue)
{
    prb_core* pkc = &po->rx_ring.prb_bdqc;
    spin_lock_bh(&rb_queue->lock);
    pkc->delete_blk_timer = 1;
    spin_unlock_bh(&rb_queue->lock);
    del_timer_sync(&pkc->retire_blk_timer);
}

// ---- page vectors ----

void free_pg_vec(char** pg_vec, unsigned int order, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++) {
        if (likely(pg_vec[i])) {
            if (is_vmalloc_addr(pg_vec[i]))
                vfree(pg_vec[i]);
            else
                free_pages((unsigned long)pg_vec[i], order);
            pg_vec[i] = nullptr;
        }
    }
    kfree(pg_vec);
}

char* alloc_one_pg_vec_page(unsigned long order)
{
    gfp_t gfp = GFP_KERNEL | GFP_COMPOUND | GFP_ZEROED | GFP_QUIET | GFP_NO_RETRY;
    auto* buffer = reinterpret_cast<char*>(__get_free_pages(gfp, order));
    if (buffer)
        return buffer;
    buffer = static_cast<char*>(vzalloc((1 << order) * PAGE_SIZE));
    if (buffer)
        return buffer;
    gfp &= ~GFP_NO_RETRY;
    return reinterpret_cast<char*>(__get_free_pages(gfp, order));
}

char** alloc_pg_vec(tpacket_req* req, int order)
{
    unsigned int block_nr = req->tp_block_nr;
    if (block_nr > 0x3fffffff)
        return nullptr;
    auto** pg_vec = static_cast<char**>(kcalloc(block_nr, sizeof(char*), GFP_KERNEL));
    if (unlikely(!pg_vec))
        return nullptr;
    for (unsigned int i = 0; i < block_nr; i++) {
        pg_vec[i] = alloc_one_pg_vec_page(order);
        if (unlikely(!pg_vec[i])) {
            free_pg_vec(pg_vec, order, block_nr);
            return nullptr;
        }
    }
    return pg_vec;
}

void packet_mm_open(vm_area_struct* vma)
{
    auto* f = vma->vm_file;
    socket* sock = static_cast<socket*>(f->f_private);
    if (sock->sk)
        atomic_inc(&pkt_sk(sock->sk)->mapped);
}

void packet_mm_close(vm_area_struct* vma)
{
    auto* f = vma->vm_file;
    socket* sock = static_cast<socket*>(f->f_private);
    if (sock->sk)
        atomic_dec(&pkt_sk(sock->sk)->mapped);
}

const vm_operations_struct packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
};

// ---- ring transmission ----

void tpacket_destruct_skb(sk_buff* skb)
{
    packet_sock* po = pkt_sk(skb->sk);
    if (likely(po->tx_ring.pg_vec)) {
        void* ph = skb_shinfo(skb)->destructor_arg;
        BUG_ON(atomic_read(&po->tx_ring.pending) == 0);
        atomic_dec(&po->tx_ring.pending);
        __packet_set_status(po, ph, TP_STATUS_AVAILABLE);
    }
    sock_wfree(skb);
}

int tpacket_fill_skb(packet_sock* po, sk_buff* skb, void* frame, net_device* dev, int size_max, __be16 proto,
                     unsigned char* addr, int hlen)
{
    struct sock* sk = &po->sk;
    int tp_len, to_write;
    void* data;
    int err;

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    skb_shinfo(skb)->destructor_arg = frame;

    unsigned int off;
    switch (po->tp_version) {
    case TPACKET_V2: {
        auto* h = static_cast<tpacket2_hdr*>(frame);
        tp_len = h->tp_len;
        off = po->tp_tx_has_off ? (sk->sk_type == SOCK_DGRAM ? h->tp_net : h->tp_mac)
                                : po->tp_hdrlen - sizeof(packet_sockaddr);
        break;
    }
    default: {
        auto* h = static_cast<tpacket_hdr*>(frame);
        tp_len = h->tp_len;
        off = po->tp_tx_has_off ? (sk->sk_type == SOCK_DGRAM ? h->tp_net : h->tp_mac)
                                : po->tp_hdrlen - sizeof(packet_sockaddr);
        break;
    }
    }
    // The length comes from shared memory: a value with the top bit set
    // is far too long, not negative.
    if (unlikely((unsigned int)tp_len > (unsigned int)size_max)) {
        printk(KERN_ERR "packet size is too long (%d > %d)\n", tp_len, size_max);
        return -EMSGSIZE;
    }
    if (po->tp_tx_has_off) {
        unsigned int off_min = po->tp_hdrlen - sizeof(packet_sockaddr);
        unsigned int off_max = po->tx_ring.frame_size - tp_len;
        if (unlikely(off < off_min || off > off_max))
            return -EINVAL;
    }

    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    data = static_cast<char*>(frame) + off;
    to_write = tp_len;

    if (sk->sk_type == SOCK_DGRAM) {
        err = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, tp_len);
        if (unlikely(err < 0))
            return -EINVAL;
    } else if (dev->hard_header_len) {
        // A frame must hold at least the link-layer header.
        if (unlikely(tp_len <= dev->hard_header_len)) {
            printk(KERN_ERR "packet size is too short (%d < %d)\n", tp_len, dev->hard_header_len);
            return -EINVAL;
        }
        skb_push(skb, dev->hard_header_len);
        memcpy(skb->data, data, dev->hard_header_len);
        data = static_cast<char*>(data) + dev->hard_header_len;
        to_write -= dev->hard_header_len;
    }

    // The rest is attached as fragments of the ring's own pages.
    int offset = offset_in_page(data);
    int len_max = PAGE_SIZE - offset;
    int len = min_t(int, to_write, len_max);

    skb->data_len = to_write;
    skb->len += to_write;
    skb->truesize += to_write;
    atomic_add(to_write, &po->sk.sk_wmem_alloc);

    while (likely(to_write)) {
        int nr_frags = skb_shinfo(skb)->nr_frags;
        if (unlikely(nr_frags >= MAX_SKB_FRAGS)) {
            printk(KERN_ERR "Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
            return -EFAULT;
        }
        page* pg = pgv_to_page(data);
        data = static_cast<char*>(data) + len;
        flush_dcache_page(pg);
        get_page(pg);
        skb_fill_page_desc(skb, nr_frags, pg, offset, len);
        to_write -= len;
        offset = 0;
        len_max = PAGE_SIZE;
        len = min_t(int, to_write, len_max);
    }
    return tp_len;
}

}  // namespace

extern "C" {

int tpacket_snd(packet_sock* po, msghdr* msg)
{
    sk_buff* skb;
    net_device* dev;
    __be16 proto;
    bool need_rls_dev = false;
    int err, reserve = 0;
    void* ph;
    auto* saddr = static_cast<packet_sockaddr*>(msg->msg_name);
    int tp_len, size_max;
    unsigned char* addr;
    int len_sum = 0;
    int status = TP_STATUS_AVAILABLE;
    int hlen, tlen;

    mutex_lock(&po->pg_vec_lock);

    if (saddr == nullptr) {
        dev = po->prot_hook.dev;
        proto = po->num;
        addr = nullptr;
    } else {
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(packet_sockaddr))
            goto out;
        if (msg->msg_namelen < (int)(saddr->sll_halen + __builtin_offsetof(packet_sockaddr, sll_addr)))
            goto out;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(&po->sk), saddr->sll_ifindex);
        need_rls_dev = true;
    }

    err = -ENXIO;
    if (unlikely(dev == nullptr))
        goto out;

    reserve = dev->hard_header_len;

    err = -ENETDOWN;
    if (unlikely(!(dev->flags & IFLAG_UP)))
        goto out_put;

    size_max = po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(packet_sockaddr));
    if (size_max > (int)(dev->mtu + reserve))
        size_max = dev->mtu + reserve;

    do {
        ph = packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST);
        if (unlikely(ph == nullptr)) {
            schedule();
            continue;
        }

        status = TP_STATUS_SEND_REQUEST;
        hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        tlen = dev->needed_tailroom;
        skb = sock_alloc_send_skb(&po->sk, hlen + tlen + sizeof(packet_sockaddr), 0, &err);
        if (unlikely(skb == nullptr))
            goto out_status;

        tp_len = tpacket_fill_skb(po, skb, ph, dev, size_max, proto, addr, hlen);

        if (unlikely(tp_len < 0)) {
            if (po->tp_loss) {
                __packet_set_status(po, ph, TP_STATUS_AVAILABLE);
                packet_increment_head(&po->tx_ring);
                kfree_skb(skb);
                continue;
            } else {
                status = TP_STATUS_WRONG_FORMAT;
                err = tp_len;
                goto out_status;
            }
        }

        skb->destructor = tpacket_destruct_skb;
        __packet_set_status(po, ph, TP_STATUS_SENDING);
        atomic_inc(&po->tx_ring.pending);

        status = TP_STATUS_SEND_REQUEST;
        err = dev_queue_xmit(skb);
        if (unlikely(err > 0)) {
            // A refusal whose frame is already back counts as not sent.
            if (err != NET_XMIT_CN && __packet_get_status(po, ph) == TP_STATUS_AVAILABLE) {
                skb = nullptr;
                err = -ENOBUFS;
                goto out_status;
            }
        }
        packet_increment_head(&po->tx_ring);
        len_sum += tp_len;
    } while (likely(ph != nullptr ||
                    (!(msg->msg_flags & MSG_DONTWAIT) && atomic_read(&po->tx_ring.pending))));

    err = len_sum;
    goto out_put;

out_status:
    __packet_set_status(po, ph, status);
    kfree_skb(skb);
out_put:
    if (need_rls_dev)
        dev_put(dev);
out:
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

int tpacket_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    auto* sk = static_cast<struct sock*>(pt->af_packet_priv);
    packet_sock* po = pkt_sk(sk);
    u8* skb_head = skb->data;
    int skb_len = skb->len;
    unsigned int snaplen, res;
    unsigned long status = TP_STATUS_USER;
    unsigned short macoff, netoff, hdrlen;
    sk_buff* copy_skb = nullptr;
    void* h;
    packet_sockaddr* sll;
    timespec ts;

    if (skb->pkt_type == PACKET_LOOPBACK)
        goto drop;

    if (dev->header_ops && dev->header_ops->create) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, skb->data - skb_mac_header(skb));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, skb_network_offset(skb));
    }

    if (skb->ip_summed == CHECKSUM_PARTIAL)
        status |= TP_STATUS_CSUMNOTREADY;

    snaplen = skb->len;
    res = run_filter(skb, sk, snaplen);
    if (!res)
        goto drop_n_restore;
    if (snaplen > res)
        snaplen = res;

    if (sk->sk_type == SOCK_DGRAM) {
        macoff = netoff = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
    } else {
        unsigned int maclen = skb_network_offset(skb);
        netoff = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
        macoff = netoff - maclen;
    }

    if (po->tp_version <= TPACKET_V2) {
        if (macoff + snaplen > po->rx_ring.frame_size) {
            if (po->copy_thresh && atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf) {
                if (skb_shared(skb))
                    copy_skb = skb_clone(skb, GFP_ATOMIC);
                else
                    copy_skb = skb_get(skb);
                if (copy_skb)
                    skb_set_owner_r(copy_skb, sk);
            }
            snaplen = po->rx_ring.frame_size - macoff;
            if ((int)snaplen < 0)
                snaplen = 0;
        }
    }

    spin_lock(&sk->sk_receive_queue.lock);
    if (po->tp_version <= TPACKET_V2)
        h = packet_current_frame(po, &po->rx_ring, TP_STATUS_KERNEL);
    else
        h = packet_current_rx_block(po, skb, macoff + snaplen);
    if (!h)
        goto ring_is_full;
    if (po->tp_version <= TPACKET_V2) {
        packet_increment_head(&po->rx_ring);
        // Frames filled after a drop carry the loss mark until the
        // statistics are read.
        if (po->stats.tp_drops)
            status |= TP_STATUS_LOSING;
    }
    po->stats.tp_packets++;
    if (copy_skb) {
        status |= TP_STATUS_COPY;
        __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
    }
    spin_unlock(&sk->sk_receive_queue.lock);

    skb_copy_bits(skb, 0, static_cast<char*>(h) + macoff, snaplen);

    {
        skb_shared_hwtstamps* shhwtstamps = skb_hwtstamps(skb);
        if ((po->tp_tstamp & SOF_TIMESTAMPING_SYS_HARDWARE) && shhwtstamps->syststamp.tv64)
            ts = ktime_to_timespec(shhwtstamps->syststamp);
        else if ((po->tp_tstamp & SOF_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp.tv64)
            ts = ktime_to_timespec(shhwtstamps->hwtstamp);
        else if (skb->tstamp.tv64)
            ts = ktime_to_timespec(skb->tstamp);
        else
            getnstimeofday(&ts);
    }

    switch (po->tp_version) {
    case TPACKET_V1: {
        auto* h1 = static_cast<tpacket_hdr*>(h);
        h1->tp_len = skb->len;
        h1->tp_snaplen = snaplen;
        h1->tp_mac = macoff;
        h1->tp_net = netoff;
        h1->tp_sec = ts.tv_sec;
        h1->tp_usec = ts.tv_nsec / 1000;
        hdrlen = sizeof(*h1);
        break;
    }
    case TPACKET_V2: {
        auto* h2 = static_cast<tpacket2_hdr*>(h);
        h2->tp_len = skb->len;
        h2->tp_snaplen = snaplen;
        h2->tp_mac = macoff;
        h2->tp_net = netoff;
        h2->tp_sec = ts.tv_sec;
        h2->tp_nsec = ts.tv_nsec;
        if (skb->vlan_tci & VLAN_TAG_PRESENT) {
            h2->tp_vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
            status |= TP_STATUS_VLAN_VALID;
        } else {
            h2->tp_vlan_tci = 0;
        }
        h2->tp_padding = 0;
        hdrlen = sizeof(*h2);
        break;
    }
    default: {
        auto* h3 = static_cast<tpacket3_hdr*>(h);
        // The block machinery set the VLAN part of the status.
        h3->tp_status |= status;
        h3->tp_len = skb->len;
        h3->tp_snaplen = snaplen;
        h3->tp_mac = macoff;
        h3->tp_net = netoff;
        h3->tp_sec = ts.tv_sec;
        h3->tp_nsec = ts.tv_nsec;
        hdrlen = sizeof(*h3);
        break;
    }
    }

    sll = reinterpret_cast<packet_sockaddr*>(static_cast<char*>(h) + TPACKET_ALIGN(hdrlen));
    sll->sll_halen = 0;
    if (dev->header_ops && dev->header_ops->parse)
        sll->sll_halen = dev->header_ops->parse(skb, sll->sll_addr);
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->pkt_type;
    sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;

    smp_mb();
    if (po->tp_version <= TPACKET_V2) {
        // The user may read the frame only after all of it is visible.
        char* start = static_cast<char*>(h);
        char* end = reinterpret_cast<char*>(PAGE_ALIGN((unsigned long)h + macoff + snaplen));
        for (; start < end; start += PAGE_SIZE)
            flush_dcache_page(pgv_to_page(start));
        smp_wmb();
        __packet_set_status(po, h, status);
    } else {
        smp_wmb();
        atomic_dec(&po->rx_ring.prb_bdqc.blk_fill_in_prog);
    }

    sk->sk_data_ready(sk, 0);

drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    kfree_skb(skb);
    return 0;

ring_is_full:
    po->stats.tp_drops++;
    spin_unlock(&sk->sk_receive_queue.lock);
    sk->sk_data_ready(sk, 0);
    kfree_skb(copy_skb);
    goto drop_n_restore;
}

int packet_set_ring(struct sock* sk, void* reqp, int closing, int tx_ring)
{
    auto* req_u = static_cast<tpacket_req3*>(reqp);
    auto* req = reinterpret_cast<tpacket_req*>(req_u);
    packet_sock* po = pkt_sk(sk);
    char** pg_vec = nullptr;
    int was_running, order = 0;
    packet_ring* rb;
    sk_buff_head* rb_queue;
    __be16 num;
    int err = -EINVAL;

    if (!closing && tx_ring && po->tp_version > TPACKET_V2) {
        // Any user can ask for this: a rate-limited line, not a trace.
        if (net_ratelimit())
            printk(KERN_WARNING "Tx-ring is not supported.\n");
        goto out;
    }

    rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;

    err = -EBUSY;
    if (!closing) {
        if (atomic_read(&po->mapped))
            goto out;
        if (atomic_read(&rb->pending))
            goto out;
    }

    if (req->tp_block_nr) {
        err = -EBUSY;
        if (unlikely(rb->pg_vec))
            goto out;

        switch (po->tp_version) {
        case TPACKET_V1:
            po->tp_hdrlen = TPACKET_ALIGN(sizeof(tpacket_hdr)) + sizeof(packet_sockaddr);
            break;
        case TPACKET_V2:
            po->tp_hdrlen = TPACKET_ALIGN(sizeof(tpacket2_hdr)) + sizeof(packet_sockaddr);
            break;
        case TPACKET_V3:
            po->tp_hdrlen = TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(packet_sockaddr);
            break;
        }

        err = -EINVAL;
        if (unlikely((int)req->tp_block_size <= 0))
            goto out;
        if (unlikely(req->tp_block_size & (PAGE_SIZE - 1)))
            goto out;
        if (unlikely(req->tp_frame_size < (u64)po->tp_hdrlen + po->tp_reserve))
            goto out;
        if (unlikely(req->tp_frame_size & (TPACKET_ALIGNMENT - 1)))
            goto out;

        rb->frames_per_block = req->tp_block_size / req->tp_frame_size;
        if (unlikely(rb->frames_per_block <= 0))
            goto out;
        if (unlikely((u64)rb->frames_per_block * req->tp_block_nr != req->tp_frame_nr))
            goto out;

        err = -ENOMEM;
        order = get_order(req->tp_block_size);
        pg_vec = alloc_pg_vec(req, order);
        if (unlikely(!pg_vec))
            goto out;
        if (po->tp_version == TPACKET_V3 && !tx_ring)
            init_prb_bdqc(po, rb, pg_vec, req_u);
    } else {
        err = -EINVAL;
        if (unlikely(req->tp_frame_nr))
            goto out;
    }

    lock_sock(sk);

    // Detach the hook while the ring changes.
    spin_lock(&po->bind_lock);
    was_running = po->running;
    num = po->num;
    if (was_running) {
        po->num = 0;
        __unregister_prot_hook(sk, false);
    }
    spin_unlock(&po->bind_lock);

    synchronize_net();

    err = -EBUSY;
    mutex_lock(&po->pg_vec_lock);
    if (closing || atomic_read(&po->mapped) == 0) {
        err = 0;
        spin_lock_bh(&rb_queue->lock);
        swap(rb->pg_vec, pg_vec);
        rb->frame_max = req->tp_frame_nr - 1;
        rb->head = 0;
        rb->frame_size = req->tp_frame_size;
        spin_unlock_bh(&rb_queue->lock);

        swap(rb->pg_vec_order, *reinterpret_cast<unsigned int*>(&order));
        swap(rb->pg_vec_len, req->tp_block_nr);

        rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
        po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
        skb_queue_purge(rb_queue);
        if (atomic_read(&po->mapped))
            printk(KERN_ERR "packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
    }
    mutex_unlock(&po->pg_vec_lock);

    spin_lock(&po->bind_lock);
    if (was_running) {
        po->num = num;
        register_prot_hook(sk);
    }
    spin_unlock(&po->bind_lock);

    // The timer of a format-3 ring reads the vector that is freed below:
    // the removed ring's, or a new one that could not be installed.
    if (pg_vec && po->tp_version == TPACKET_V3 && !tx_ring)
        prb_shutdown_retire_blk_timer(po, rb_queue);
    release_sock(sk);

    if (pg_vec)
        free_pg_vec(pg_vec, order, req->tp_block_nr);
out:
    return err;
}

int packet_mmap(file*, socket* sock, vm_area_struct* vma)
{
    struct sock* sk = sock->sk;
    packet_sock* po = pkt_sk(sk);
    unsigned long size, expected_size;
    packet_ring* rb;
    unsigned long start;
    int err = -EINVAL;

    if (vma->pgoff)
        return -EINVAL;

    mutex_lock(&po->pg_vec_lock);

    expected_size = 0;
    for (rb = &po->rx_ring; rb <= &po->tx_ring; rb++)
        if (rb->pg_vec)
            expected_size += rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;

    if (expected_size == 0)
        goto out;

    size = vma->end - vma->start;
    if (size != expected_size)
        goto out;

    start = vma->start;
    for (rb = &po->rx_ring; rb <= &po->tx_ring; rb++) {
        if (rb->pg_vec == nullptr)
            continue;
        for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
            char* kaddr = rb->pg_vec[i];
            for (unsigned int pg_num = 0; pg_num < rb->pg_vec_pages; pg_num++) {
                page* pg = pgv_to_page(kaddr);
                err = vm_insert_page(vma, start, pg);
                if (unlikely(err))
                    goto out;
                start += PAGE_SIZE;
                kaddr += PAGE_SIZE;
            }
        }
    }

    atomic_inc(&po->mapped);
    vma->vm_ops = &packet_mmap_ops;
    err = 0;

out:
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

unsigned int packet_poll(file* f, socket* sock, poll_table_struct* wait)
{
    struct sock* sk = sock->sk;
    packet_sock* po = pkt_sk(sk);
    unsigned int mask = datagram_poll(f, sock, wait);

    spin_lock_bh(&sk->sk_receive_queue.lock);
    if (po->rx_ring.pg_vec) {
        if (po->tp_version <= TPACKET_V2) {
            if (!packet_previous_frame(po, &po->rx_ring, TP_STATUS_KERNEL))
                mask |= POLLIN | POLLRDNORM;
        } else {
            prb_core* pkc = &po->rx_ring.prb_bdqc;
            unsigned int prev = pkc->kactive_blk_num ? pkc->kactive_blk_num - 1 : pkc->knum_blocks - 1;
            if (block_desc(pkc, prev)->block_status != TP_STATUS_KERNEL)
                mask |= POLLIN | POLLRDNORM;
        }
    }
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    spin_lock_bh(&sk->sk_write_queue.lock);
    if (po->tx_ring.pg_vec) {
        if (packet_current_frame(po, &po->tx_ring, TP_STATUS_AVAILABLE))
            mask |= POLLOUT | POLLWRNORM;
    }
    spin_unlock_bh(&sk->sk_write_queue.lock);
    return mask;
}

}  // extern "C"
