// Receive-only network interfaces fed from the demultiplexer: datagram
// sections (MPE) through a section feed, or SNDUs (ULE) reassembled from
// whole transport packets of a TS feed.
#define MODULE_PARAM_PREFIX "dvb_core."

#include <drelm/dvb/dvb_net.h>
#include <drelm/byteorder.h>
#include <drelm/capability.h>
#include <drelm/crc32.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <net/rtnetlink.h>

int dvb_net_debug;
module_param(dvb_net_debug, int, 0644);

#define netdprintk(...)                                                       \
    do {                                                                      \
        if (dvb_net_debug)                                                    \
            printk(__VA_ARGS__);                                              \
    } while (0)

namespace {

constexpr int DVB_NET_MULTICAST_MAX = 10;
constexpr int RX_MODE_UNI = 0, RX_MODE_MULTI = 1, RX_MODE_ALL_MULTI = 2, RX_MODE_PROMISC = 3;
constexpr u16 ETH_P_MIN = 1536;

struct dvb_net_priv {
    int in_use;
    u16 pid;
    net_device* net;
    dvb_net* host;
    dmx_demux* demux;
    dmx_section_feed* secfeed;
    dmx_section_filter* secfilter;
    dmx_ts_feed* tsfeed;
    int multi_num;
    dmx_section_filter* multi_secfilter[DVB_NET_MULTICAST_MAX];
    u8 multi_macs[DVB_NET_MULTICAST_MAX][6];
    int rx_mode;
    work_struct set_multicast_list_wq;
    work_struct restart_net_feed_wq;
    u8 feedtype;
    int need_pusi;
    u8 tscc;
    sk_buff* ule_skb;
    u8* ule_next_hdr;
    u16 ule_sndu_len;
    u16 ule_sndu_type;
    u8 ule_sndu_type_1;
    u8 ule_dbit;
    u8 ule_bridged;
    int ule_sndu_remain;
    unsigned long ts_count;
    mutex mutex;
};

void reset_ule(dvb_net_priv* p)
{
    p->ule_skb = nullptr;
    p->ule_next_hdr = nullptr;
    p->ule_sndu_len = 0;
    p->ule_sndu_type = 0;
    p->ule_sndu_type_1 = 0;
    p->ule_sndu_remain = 0;
    p->ule_dbit = 0xFF;
    p->ule_bridged = 0;
}

void deliver(net_device* dev, sk_buff* skb)
{
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    ethhdr* eth = eth_hdr(skb);
    if (eth->h_dest[0] & 1)
        skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
    u16 proto = (u16)(((u8*)&eth->h_proto)[0] << 8 | ((u8*)&eth->h_proto)[1]);
    if (proto >= ETH_P_MIN)
        skb->protocol = eth->h_proto;
    else if (skb->len >= 2 && skb->data[0] == 0xFF && skb->data[1] == 0xFF)
        skb->protocol = cpu_to_be16(ETH_P_802_3);
    else
        skb->protocol = cpu_to_be16(ETH_P_802_2);
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += skb->len + ETH_HLEN;
    netif_rx(skb);
}

// ---- MPE ----

void mpe_receive(net_device* dev, const u8* pkt, int pkt_len)
{
    int snap = 0;
    if (pkt_len < 16) {
        printk(KERN_WARNING "%s: IP/MPE packet length = %d too small.\n", dev->name, pkt_len);
        dev->stats.rx_errors++;
        dev->stats.rx_length_errors++;
        return;
    }
    if (pkt[5] & 0x3C) {
        dev->stats.rx_errors++;
        dev->stats.rx_crc_errors++;
        return;
    }
    if (pkt[5] & 0x02) {
        static const u8 llc_snap[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
        if (pkt_len < 24 || memcmp(&pkt[12], llc_snap, 6)) {
            dev->stats.rx_dropped++;
            return;
        }
        snap = 8;
    }
    if (pkt[7]) {
        dev->stats.rx_errors++;
        dev->stats.rx_frame_errors++;
        return;
    }
    sk_buff* skb = netdev_alloc_skb(dev, pkt_len - snap + 2);
    if (!skb) {
        dev->stats.rx_dropped++;
        return;
    }
    skb_reserve(skb, 2);
    u8* eth = (u8*)skb_put(skb, pkt_len - 2 - snap);
    memcpy(eth + 14, pkt + 12 + snap, pkt_len - 12 - 4 - snap);
    eth[0] = pkt[11];
    eth[1] = pkt[10];
    eth[2] = pkt[9];
    eth[3] = pkt[8];
    eth[4] = pkt[4];
    eth[5] = pkt[3];
    memset(eth + 6, 0, 6);
    if (snap) {
        eth[12] = pkt[18];
        eth[13] = pkt[19];
    } else if ((pkt[12] >> 4) == 6) {
        eth[12] = 0x86;
        eth[13] = 0xdd;
    } else {
        eth[12] = 0x08;
        eth[13] = 0x00;
    }
    deliver(dev, skb);
}

int mpe_callback(const u8* buffer1, size_t buffer1_len, const u8*, size_t, dmx_section_filter* filter, int)
{
    auto* dev = (net_device*)filter->priv;
    mpe_receive(dev, buffer1, (int)buffer1_len);
    return 0;
}

// ---- ULE ----

// Walks the extension headers from ule_next_hdr; returns their total
// length, or -1 when the frame is to be dropped.
int ule_ext_headers(dvb_net_priv* priv)
{
    sk_buff* skb = priv->ule_skb;
    u8* end = skb->data + skb->len;
    int total = 0;
    priv->ule_next_hdr = skb->data;
    while (priv->ule_sndu_type < ETH_P_MIN) {
        u8 htype = priv->ule_sndu_type & 0xFF;
        int hlen = (priv->ule_sndu_type >> 8) & 7;
        if (hlen == 0) {
            if (htype != 1)
                return -1;
            // A bridged frame: an Ethernet header follows and ends the chain.
            if (priv->ule_next_hdr + ETH_HLEN > end)
                return -1;
            u16 framelen = priv->ule_next_hdr[12] << 8 | priv->ule_next_hdr[13];
            if (framelen < ETH_P_MIN &&
                framelen != priv->ule_sndu_len - ((priv->ule_next_hdr + ETH_HLEN) - skb->data))
                return -1;
            priv->ule_bridged = 1;
            return total;
        }
        int bytes = 2 * hlen;
        if (priv->ule_next_hdr + bytes > end)
            return -1;
        priv->ule_sndu_type = priv->ule_next_hdr[bytes - 2] << 8 | priv->ule_next_hdr[bytes - 1];
        priv->ule_next_hdr += bytes;
        total += bytes;
    }
    return total;
}

void ule_frame_done(net_device* dev, dvb_net_priv* priv, int ts_remain, const u8* from_where)
{
    sk_buff* skb = priv->ule_skb;
    u8 hdr[4] = {(u8)((priv->ule_sndu_len >> 8) | (priv->ule_dbit ? 0x80 : 0)), (u8)priv->ule_sndu_len,
                 (u8)(priv->ule_sndu_type >> 8), (u8)priv->ule_sndu_type};
    u32 crc = crc32_be(~0u, hdr, 4);
    crc = crc32_be(crc, skb->data, skb->len - 4);
    const u8* t = skb->data + skb->len - 4;
    u32 expected = (u32)t[0] << 24 | t[1] << 16 | t[2] << 8 | t[3];
    if (crc != expected) {
        printk(KERN_WARNING "%lu: CRC32 check FAILED: %08x / %08x, SNDU len %d type %#x, ts_remain %d, next 2: %x.\n",
               priv->ts_count, crc, expected, priv->ule_sndu_len, priv->ule_sndu_type, ts_remain,
               ts_remain > 2 ? from_where[0] | from_where[1] << 8 : 0);
        dev->stats.rx_errors++;
        dev->stats.rx_crc_errors++;
        consume_skb(skb);
        reset_ule(priv);
        return;
    }
    skb_trim(skb, skb->len - 4);

    u8 dest_addr[ETH_ALEN] = {};
    if (!priv->ule_dbit) {
        if (skb->len < ETH_ALEN) {
            consume_skb(skb);
            reset_ule(priv);
            return;
        }
        const u8* d = skb->data;
        bool keep = true;
        if (priv->rx_mode != RX_MODE_PROMISC) {
            if (d[0] & 1) {
                if (!is_broadcast_ether_addr(d)) {
                    if (priv->rx_mode == RX_MODE_MULTI) {
                        keep = false;
                        for (int i = 0; i < priv->multi_num; i++)
                            if (ether_addr_equal(d, priv->multi_macs[i]))
                                keep = true;
                    } else if (priv->rx_mode != RX_MODE_ALL_MULTI) {
                        keep = false;
                    }
                }
            } else if (!ether_addr_equal(d, dev->dev_addr)) {
                keep = false;
            }
        }
        if (!keep) {
            consume_skb(skb);
            reset_ule(priv);
            return;
        }
        memcpy(dest_addr, d, ETH_ALEN);
        skb_pull(skb, ETH_ALEN);
    }
    if (priv->ule_sndu_type < ETH_P_MIN) {
        int l = ule_ext_headers(priv);
        if (l < 0) {
            consume_skb(skb);
            reset_ule(priv);
            return;
        }
        skb_pull(skb, l);
    }
    if (!priv->ule_bridged) {
        u8* eth = (u8*)skb_push(skb, ETH_HLEN);
        memcpy(eth, dest_addr, ETH_ALEN);
        memset(eth + ETH_ALEN, 0, ETH_ALEN);
        eth[12] = priv->ule_sndu_type >> 8;
        eth[13] = (u8)priv->ule_sndu_type;
    }
    deliver(dev, skb);
    reset_ule(priv);
}

void ule_drop_frame(net_device* dev, dvb_net_priv* priv)
{
    if (priv->ule_skb) {
        consume_skb(priv->ule_skb);
        dev->stats.rx_errors++;
        dev->stats.rx_frame_errors++;
    }
}

void ule_receive(net_device* dev, const u8* buf, size_t buf_len)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    const u8* ts = buf;
    const u8* ts_end = buf + buf_len;
    const u8* from_where = nullptr;
    int ts_remain = 0;
    bool new_ts = true;

    if (buf_len > 32768)
        printk(KERN_WARNING "length > 32k: %zu.\n", buf_len);

    while (ts + 188 <= ts_end) {
        if (new_ts) {
            if (ts[0] != 0x47 || (ts[1] & 0x80) || (ts[3] & 0xC0)) {
                printk(KERN_WARNING "%lu: Invalid TS cell: SYNC %#x, TEI %u, SC %#x.\n", priv->ts_count, ts[0],
                       (ts[1] & 0x80) >> 7, (ts[3] & 0xC0) >> 6);
                ule_drop_frame(dev, priv);
                reset_ule(priv);
                priv->need_pusi = 1;
                ts += 188;
                priv->ts_count++;
                continue;
            }
            ts_remain = 184;
            from_where = ts + 4;
        }
        if (priv->need_pusi) {
            if (!(ts[1] & 0x40)) {
                ts += 188;
                priv->ts_count++;
                new_ts = true;
                continue;
            }
            priv->tscc = ts[3] & 0x0F;
            if (ts[4] > ts_remain) {
                printk(KERN_ERR "%lu: Invalid ULE packet (pointer field %d)\n", priv->ts_count, ts[4]);
                ts += 188;
                priv->ts_count++;
                new_ts = true;
                continue;
            }
            from_where = &ts[5] + ts[4];
            ts_remain -= 1 + ts[4];
        }
        if (new_ts) {
            if ((ts[3] & 0x0F) == priv->tscc) {
                priv->tscc = (priv->tscc + 1) & 0x0F;
            } else {
                printk(KERN_WARNING "%lu: TS discontinuity: got %#x, expected %#x.\n", priv->ts_count,
                       ts[3] & 0x0F, priv->tscc);
                ule_drop_frame(dev, priv);
                reset_ule(priv);
                priv->need_pusi = 1;
                continue;
            }
            if (ts[1] & 0x40) {
                int pf = 0;
                if (!priv->need_pusi) {
                    pf = *from_where;
                    if (!(pf < ts_remain - 1) || pf != priv->ule_sndu_remain) {
                        printk(KERN_WARNING "%lu: Invalid pointer field: %u.\n", priv->ts_count, pf);
                        if (priv->ule_skb || priv->ule_sndu_remain) {
                            dev->stats.rx_errors++;
                            dev->stats.rx_frame_errors++;
                        }
                        if (priv->ule_skb)
                            consume_skb(priv->ule_skb);
                        reset_ule(priv);
                        priv->need_pusi = 1;
                        continue;
                    }
                    from_where++;
                    ts_remain--;
                } else {
                    priv->need_pusi = 0;
                }
                if (priv->ule_sndu_remain > 183) {
                    dev->stats.rx_errors++;
                    dev->stats.rx_length_errors++;
                    printk(KERN_WARNING "%lu: Expected %d more SNDU bytes, but got PUSI (pf %d, ts_remain %d).  "
                                        "Flushing incomplete payload.\n",
                           priv->ts_count, priv->ule_sndu_remain, pf, ts_remain);
                    if (priv->ule_skb)
                        consume_skb(priv->ule_skb);
                    reset_ule(priv);
                    from_where += pf;
                    ts_remain -= pf;
                }
            }
            new_ts = false;
        }

        if (!priv->ule_skb) {
            if (ts_remain < 2) {
                printk(KERN_WARNING "Invalid payload packing: only %d bytes left in TS.  Resyncing.\n", ts_remain);
                priv->ule_sndu_len = 0;
                priv->need_pusi = 1;
                ts += 188;
                priv->ts_count++;
                new_ts = true;
                continue;
            }
            if (!priv->ule_sndu_len) {
                priv->ule_sndu_len = from_where[0] << 8 | from_where[1];
                if (priv->ule_sndu_len & 0x8000) {
                    priv->ule_sndu_len &= 0x7FFF;
                    priv->ule_dbit = 1;
                } else {
                    priv->ule_dbit = 0;
                }
                if (priv->ule_sndu_len < 5) {
                    printk(KERN_WARNING "%lu: Invalid ULE SNDU length %u. Resyncing.\n", priv->ts_count,
                           priv->ule_sndu_len);
                    dev->stats.rx_errors++;
                    dev->stats.rx_length_errors++;
                    priv->ule_sndu_len = 0;
                    priv->need_pusi = 1;
                    new_ts = true;
                    ts += 188;
                    priv->ts_count++;
                    continue;
                }
                ts_remain -= 2;
                from_where += 2;
            }
            if (ts_remain == 0) {
                ts += 188;
                priv->ts_count++;
                new_ts = true;
                continue;
            }
            if (ts_remain == 1) {
                priv->ule_sndu_type = from_where[0] << 8;
                priv->ule_sndu_type_1 = 1;
                ts += 188;
                priv->ts_count++;
                new_ts = true;
                continue;
            }
            if (priv->ule_sndu_type_1) {
                priv->ule_sndu_type |= from_where[0];
                from_where += 1;
                ts_remain -= 1;
                priv->ule_sndu_type_1 = 0;
            } else {
                priv->ule_sndu_type = from_where[0] << 8 | from_where[1];
                from_where += 2;
                ts_remain -= 2;
            }
            priv->ule_skb = netdev_alloc_skb(dev, priv->ule_sndu_len + ETH_HLEN + ETH_ALEN);
            if (!priv->ule_skb) {
                printk(KERN_NOTICE "%s: Memory squeeze, dropping packet.\n", dev->name);
                dev->stats.rx_dropped++;
                return;
            }
            skb_reserve(priv->ule_skb, ETH_HLEN + ETH_ALEN);
            priv->ule_sndu_remain = priv->ule_sndu_len;
        }

        int how_much = priv->ule_sndu_remain < ts_remain ? priv->ule_sndu_remain : ts_remain;
        memcpy(skb_put(priv->ule_skb, how_much), from_where, how_much);
        priv->ule_sndu_remain -= how_much;
        ts_remain -= how_much;
        from_where += how_much;

        if (priv->ule_sndu_remain <= 0)
            ule_frame_done(dev, priv, ts_remain, from_where);

        if (ts_remain >= 2 && !(from_where[0] == 0xFF && from_where[1] == 0xFF)) {
            new_ts = false;
            priv->ule_skb = nullptr;
            priv->ule_sndu_type_1 = 0;
            priv->ule_sndu_len = 0;
        } else {
            new_ts = true;
            ts += 188;
            priv->ts_count++;
            if (!priv->ule_skb) {
                priv->need_pusi = 1;
                priv->ule_sndu_type_1 = 0;
                priv->ule_sndu_len = 0;
            }
        }
    }
}

int ule_callback(const u8* buffer1, size_t buffer1_len, const u8* buffer2, size_t, dmx_ts_feed* feed, int)
{
    auto* dev = (net_device*)feed->priv;
    if (buffer2)
        printk(KERN_WARNING "buffer2 not NULL: %p.\n", buffer2);
    ule_receive(dev, buffer1, buffer1_len);
    return 0;
}

// ---- Feeds ----

const u8 mask_normal[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 mask_allmulti[6] = {0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
const u8 mac_allmulti[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
const u8 mask_promisc[6] = {};

int filter_set(net_device* dev, dmx_section_filter** secfilter, const u8* mac, const u8* mac_mask)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    *secfilter = nullptr;
    int ret = priv->secfeed->allocate_filter(priv->secfeed, secfilter);
    if (ret < 0) {
        printk(KERN_ERR "%s: could not get filter\n", dev->name);
        return ret;
    }
    (*secfilter)->priv = dev;
    memset((*secfilter)->filter_value, 0x00, DMX_MAX_FILTER_SIZE);
    memset((*secfilter)->filter_mask, 0x00, DMX_MAX_FILTER_SIZE);
    memset((*secfilter)->filter_mode, 0xff, DMX_MAX_FILTER_SIZE);
    (*secfilter)->filter_value[0] = 0x3e;
    (*secfilter)->filter_value[3] = mac[5];
    (*secfilter)->filter_value[4] = mac[4];
    (*secfilter)->filter_value[8] = mac[3];
    (*secfilter)->filter_value[9] = mac[2];
    (*secfilter)->filter_value[10] = mac[1];
    (*secfilter)->filter_value[11] = mac[0];
    (*secfilter)->filter_mask[0] = 0xff;
    (*secfilter)->filter_mask[3] = mac_mask[5];
    (*secfilter)->filter_mask[4] = mac_mask[4];
    (*secfilter)->filter_mask[8] = mac_mask[3];
    (*secfilter)->filter_mask[9] = mac_mask[2];
    (*secfilter)->filter_mask[10] = mac_mask[1];
    (*secfilter)->filter_mask[11] = mac_mask[0];
    netdprintk("%s: filter mac=%pM\n", dev->name, mac);
    netdprintk("%s: filter mask=%pM\n", dev->name, mac_mask);
    return 0;
}

int feed_start(net_device* dev)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    dmx_demux* demux = priv->demux;
    int ret = 0;
    mutex_lock(&priv->mutex);
    netdprintk("%s: rx_mode %i\n", dev->name, priv->rx_mode);
    if (priv->tsfeed || priv->secfeed || priv->secfilter || priv->multi_secfilter[0])
        printk(KERN_ERR "%s: BUG %d\n", dev->name, __LINE__);
    priv->secfeed = nullptr;
    priv->secfilter = nullptr;
    priv->tsfeed = nullptr;

    if (priv->feedtype == DVB_NET_FEEDTYPE_MPE) {
        netdprintk("%s: alloc secfeed\n", dev->name);
        ret = demux->allocate_section_feed(demux, &priv->secfeed, mpe_callback);
        if (ret < 0) {
            printk(KERN_ERR "%s: could not allocate section feed\n", dev->name);
            goto out;
        }
        ret = priv->secfeed->set(priv->secfeed, priv->pid, 32768, 1);
        if (ret < 0) {
            printk(KERN_ERR "%s: could not set section feed\n", dev->name);
            demux->release_section_feed(demux, priv->secfeed);
            priv->secfeed = nullptr;
            goto out;
        }
        if (priv->rx_mode != RX_MODE_PROMISC) {
            netdprintk("%s: set secfilter\n", dev->name);
            filter_set(dev, &priv->secfilter, dev->dev_addr, mask_normal);
        }
        switch (priv->rx_mode) {
        case RX_MODE_MULTI:
            for (int i = 0; i < priv->multi_num; i++) {
                netdprintk("%s: set multi_secfilter[%d]\n", dev->name, i);
                filter_set(dev, &priv->multi_secfilter[i], priv->multi_macs[i], mask_normal);
            }
            break;
        case RX_MODE_ALL_MULTI:
            priv->multi_num = 1;
            netdprintk("%s: set multi_secfilter[0]\n", dev->name);
            filter_set(dev, &priv->multi_secfilter[0], mac_allmulti, mask_allmulti);
            break;
        case RX_MODE_PROMISC:
            priv->multi_num = 0;
            netdprintk("%s: set secfilter\n", dev->name);
            filter_set(dev, &priv->secfilter, dev->dev_addr, mask_promisc);
            break;
        }
        netdprintk("%s: start filtering\n", dev->name);
        priv->secfeed->start_filtering(priv->secfeed);
    } else if (priv->feedtype == DVB_NET_FEEDTYPE_ULE) {
        timespec timeout = {0, 10000000};
        netdprintk("%s: alloc tsfeed\n", dev->name);
        ret = demux->allocate_ts_feed(demux, &priv->tsfeed, ule_callback);
        if (ret < 0) {
            printk(KERN_ERR "%s: could not allocate ts feed\n", dev->name);
            goto out;
        }
        priv->tsfeed->priv = dev;
        ret = priv->tsfeed->set(priv->tsfeed, priv->pid, TS_FEED_PACKETS, DMX_PES_OTHER, 32768, timeout);
        if (ret < 0) {
            printk(KERN_ERR "%s: could not set ts feed\n", dev->name);
            demux->release_ts_feed(demux, priv->tsfeed);
            priv->tsfeed = nullptr;
            goto out;
        }
        netdprintk("%s: start filtering\n", dev->name);
        priv->tsfeed->start_filtering(priv->tsfeed);
    } else {
        ret = -EINVAL;
    }
out:
    mutex_unlock(&priv->mutex);
    return ret;
}

int feed_stop(net_device* dev)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    int ret = 0;
    mutex_lock(&priv->mutex);
    if (priv->feedtype == DVB_NET_FEEDTYPE_MPE) {
        if (priv->secfeed) {
            if (priv->secfeed->is_filtering) {
                netdprintk("%s: stop secfeed\n", dev->name);
                priv->secfeed->stop_filtering(priv->secfeed);
            }
            if (priv->secfilter) {
                netdprintk("%s: release secfilter\n", dev->name);
                priv->secfeed->release_filter(priv->secfeed, priv->secfilter);
                priv->secfilter = nullptr;
            }
            for (int i = 0; i < priv->multi_num; i++) {
                if (priv->multi_secfilter[i]) {
                    netdprintk("%s: release multi_filter[%d]\n", dev->name, i);
                    priv->secfeed->release_filter(priv->secfeed, priv->multi_secfilter[i]);
                    priv->multi_secfilter[i] = nullptr;
                }
            }
            priv->demux->release_section_feed(priv->demux, priv->secfeed);
            priv->secfeed = nullptr;
        } else {
            printk(KERN_ERR "%s: no feed to stop\n", dev->name);
        }
    } else if (priv->feedtype == DVB_NET_FEEDTYPE_ULE) {
        if (priv->tsfeed) {
            if (priv->tsfeed->is_filtering) {
                netdprintk("%s: stop tsfeed\n", dev->name);
                priv->tsfeed->stop_filtering(priv->tsfeed);
            }
            priv->demux->release_ts_feed(priv->demux, priv->tsfeed);
            priv->tsfeed = nullptr;
        } else {
            printk(KERN_ERR "%s: no ts feed to stop\n", dev->name);
        }
    } else {
        ret = -EINVAL;
    }
    mutex_unlock(&priv->mutex);
    return ret;
}

void wq_set_multicast_list(work_struct* work)
{
    dvb_net_priv* priv = container_of(work, dvb_net_priv, set_multicast_list_wq);
    net_device* dev = priv->net;
    feed_stop(dev);
    priv->rx_mode = RX_MODE_UNI;
    spin_lock_bh(&dev->addr_list_lock);
    if (dev->flags & IFLAG_PROMISC) {
        netdprintk("%s: promiscuous mode\n", dev->name);
        priv->rx_mode = RX_MODE_PROMISC;
    } else if (dev->flags & IFLAG_ALLMULTI) {
        netdprintk("%s: allmulti mode\n", dev->name);
        priv->rx_mode = RX_MODE_ALL_MULTI;
    } else if (!netdev_mc_empty(dev)) {
        netdprintk("%s: set_mc_list, %d entries\n", dev->name, netdev_mc_count(dev));
        priv->rx_mode = RX_MODE_MULTI;
        priv->multi_num = 0;
        for (netdev_hw_addr* ha : list_entries(&dev->mc.list, &netdev_hw_addr::list)) {
            if (priv->multi_num >= DVB_NET_MULTICAST_MAX)
                break;
            memcpy(priv->multi_macs[priv->multi_num], ha->addr, ETH_ALEN);
            priv->multi_num++;
        }
    }
    spin_unlock_bh(&dev->addr_list_lock);
    feed_start(dev);
}

void dvb_net_set_multicast_list(net_device* dev)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    schedule_work(&priv->set_multicast_list_wq);
}

void wq_restart_net_feed(work_struct* work)
{
    dvb_net_priv* priv = container_of(work, dvb_net_priv, restart_net_feed_wq);
    net_device* dev = priv->net;
    if (netif_running(dev)) {
        feed_stop(dev);
        feed_start(dev);
    }
}

int dvb_net_set_mac(net_device* dev, void* p)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    auto* addr = (sockaddr*)p;
    memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
    if (netif_running(dev))
        schedule_work(&priv->restart_net_feed_wq);
    return 0;
}

int dvb_net_open(net_device* dev)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    priv->in_use++;
    feed_start(dev);
    return 0;
}

int dvb_net_stop(net_device* dev)
{
    auto* priv = (dvb_net_priv*)netdev_priv(dev);
    priv->in_use--;
    return feed_stop(dev);
}

int dvb_net_tx(sk_buff* skb, net_device*)
{
    consume_skb(skb);
    return 0;
}

const header_ops dvb_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
};

const net_device_ops dvb_netdev_ops = {
    .ndo_open = dvb_net_open,
    .ndo_stop = dvb_net_stop,
    .ndo_start_xmit = dvb_net_tx,
    .ndo_set_rx_mode = dvb_net_set_multicast_list,
    .ndo_set_mac_address = dvb_net_set_mac,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
};

void dvb_net_setup(net_device* dev)
{
    ether_setup(dev);
    dev->header_ops = &dvb_header_ops;
    dev->netdev_ops = &dvb_netdev_ops;
    dev->mtu = 4096;
    dev->flags |= IFLAG_NOARP;
}

int get_if(dvb_net* dvbnet)
{
    for (int i = 0; i < DVB_NET_DEVICES_MAX; i++)
        if (!dvbnet->state[i]) {
            dvbnet->state[i] = 1;
            return i;
        }
    return -1;
}

int dvb_net_add_if(dvb_net* dvbnet, u16 pid, u8 feedtype)
{
    if (feedtype != DVB_NET_FEEDTYPE_MPE && feedtype != DVB_NET_FEEDTYPE_ULE)
        return -EINVAL;
    int if_num = get_if(dvbnet);
    if (if_num < 0)
        return -EINVAL;
    net_device* net = alloc_netdev(sizeof(dvb_net_priv), "dvb", dvb_net_setup);
    if (!net) {
        dvbnet->state[if_num] = 0;
        return -ENOMEM;
    }
    if (dvbnet->dvbdev->id)
        snprintf(net->name, IFNAMSIZ, "dvb%d%u%d", dvbnet->dvbdev->adapter->num, dvbnet->dvbdev->id, if_num);
    else
        snprintf(net->name, IFNAMSIZ, "dvb%d_%d", dvbnet->dvbdev->adapter->num, if_num);
    net->addr_len = 6;
    memcpy(net->dev_addr, dvbnet->dvbdev->adapter->proposed_mac, 6);
    dvbnet->device[if_num] = net;

    auto* priv = (dvb_net_priv*)netdev_priv(net);
    priv->net = net;
    priv->host = dvbnet;
    priv->demux = dvbnet->demux;
    priv->pid = pid;
    priv->rx_mode = RX_MODE_UNI;
    priv->need_pusi = 1;
    priv->tscc = 0;
    priv->feedtype = feedtype;
    reset_ule(priv);
    INIT_WORK(&priv->set_multicast_list_wq, wq_set_multicast_list);
    INIT_WORK(&priv->restart_net_feed_wq, wq_restart_net_feed);
    mutex_init(&priv->mutex);
    net->base_addr = pid;

    int result = register_netdev(net);
    if (result < 0) {
        dvbnet->device[if_num] = nullptr;
        free_netdev(net);
        dvbnet->state[if_num] = 0;
        return result;
    }
    printk("dvb_net: created network interface %s\n", net->name);
    return if_num;
}

int dvb_net_remove_if(dvb_net* dvbnet, unsigned long num)
{
    if (!dvbnet->state[num])
        return -EINVAL;
    net_device* net = dvbnet->device[num];
    auto* priv = (dvb_net_priv*)netdev_priv(net);
    if (priv->in_use)
        return -EBUSY;
    dvb_net_stop(net);
    flush_work(&priv->set_multicast_list_wq);
    flush_work(&priv->restart_net_feed_wq);
    printk("dvb_net: removed network interface %s\n", net->name);
    unregister_netdev(net);
    dvbnet->state[num] = 0;
    dvbnet->device[num] = nullptr;
    free_netdev(net);
    return 0;
}

int dvb_net_do_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dvbnet = (dvb_net*)dvbdev->priv;
    int ret = 0;

    if ((f->f_flags & O_ACCMODE) == O_RDONLY)
        return -EPERM;
    if (mutex_lock_interruptible(&dvbnet->ioctl_mutex))
        return -ERESTARTSYS;

    switch (cmd) {
    case NET_REQ_ADD_INTERFACE:
    case NET_REQ_ADD_INTERFACE_SHORT: {
        auto* dvbnetif = (dvb_net_if*)parg;
        u8 feedtype = cmd == NET_REQ_ADD_INTERFACE ? dvbnetif->feedtype : DVB_NET_FEEDTYPE_MPE;
        if (!capable(CAP_SYS_ADMIN) || !try_module_get(dvbdev->adapter->module)) {
            ret = -EPERM;
            break;
        }
        ret = dvb_net_add_if(dvbnet, dvbnetif->pid, feedtype);
        if (ret < 0) {
            module_put(dvbdev->adapter->module);
            break;
        }
        dvbnetif->if_num = ret;
        ret = 0;
        break;
    }
    case NET_REQ_GET_INTERFACE:
    case NET_REQ_GET_INTERFACE_SHORT: {
        auto* dvbnetif = (dvb_net_if*)parg;
        if (dvbnetif->if_num >= DVB_NET_DEVICES_MAX || !dvbnet->state[dvbnetif->if_num]) {
            ret = -EINVAL;
            break;
        }
        auto* priv = (dvb_net_priv*)netdev_priv(dvbnet->device[dvbnetif->if_num]);
        dvbnetif->pid = priv->pid;
        if (cmd == NET_REQ_GET_INTERFACE)
            dvbnetif->feedtype = priv->feedtype;
        break;
    }
    case NET_REQ_REMOVE_INTERFACE:
        if (!capable(CAP_SYS_ADMIN)) {
            ret = -EPERM;
            break;
        }
        if ((unsigned long)parg >= DVB_NET_DEVICES_MAX) {
            ret = -EINVAL;
            break;
        }
        ret = dvb_net_remove_if(dvbnet, (unsigned long)parg);
        if (!ret)
            module_put(dvbdev->adapter->module);
        break;
    default:
        ret = -ENOTTY;
        break;
    }
    mutex_unlock(&dvbnet->ioctl_mutex);
    return ret;
}

long dvb_net_ioctl(file* f, unsigned int cmd, unsigned long arg) { return dvb_usercopy(f, cmd, arg, dvb_net_do_ioctl); }

int dvb_net_close(inode* ino, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* dvbnet = (dvb_net*)dvbdev->priv;
    dvb_generic_release(ino, f);
    if (dvbdev->users == 1 && dvbnet->exit == 1) {
        dvb_detach_fops(f);
        wake_up(&dvbdev->wait_queue);
    }
    return 0;
}

loff_t net_noop_llseek(file*, loff_t, int) { return 0; }

const file_operations dvb_net_fops = {
    .owner = THIS_MODULE,
    .llseek = net_noop_llseek,
    .unlocked_ioctl = dvb_net_ioctl,
    .open = dvb_generic_open,
    .release = dvb_net_close,
};

const dvb_device dvbdev_net = {
    .fops = &dvb_net_fops,
    .readers = 0,
    .writers = 1,
    .users = 1,
};

} // namespace

extern "C" void dvb_net_release(dvb_net* dvbnet)
{
    dvbnet->exit = 1;
    if (dvbnet->dvbdev->users < 1)
        wait_event(dvbnet->dvbdev->wait_queue, dvbnet->dvbdev->users == 1);
    dvb_unregister_device(dvbnet->dvbdev);
    for (int i = 0; i < DVB_NET_DEVICES_MAX; i++) {
        if (!dvbnet->state[i])
            continue;
        // An interface still up must not outlive the demultiplexer: take it down.
        auto* priv = (dvb_net_priv*)netdev_priv(dvbnet->device[i]);
        if (priv->in_use) {
            rtnl_lock();
            dev_close(dvbnet->device[i]);
            rtnl_unlock();
        }
        dvb_net_remove_if(dvbnet, i);
    }
}
EXPORT_SYMBOL(dvb_net_release);

extern "C" int dvb_net_init(dvb_adapter* adap, dvb_net* dvbnet, dmx_demux* dmx)
{
    mutex_init(&dvbnet->ioctl_mutex);
    dvbnet->demux = dmx;
    for (int i = 0; i < DVB_NET_DEVICES_MAX; i++)
        dvbnet->state[i] = 0;
    return dvb_register_device(adap, &dvbnet->dvbdev, &dvbdev_net, dvbnet, DVB_DEVICE_NET);
}
EXPORT_SYMBOL(dvb_net_init);
