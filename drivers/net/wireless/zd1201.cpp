// Driver "zd1201" for the USB 802.11b adapter: firmware upload at probe,
// a permanent receive transfer, commands and configuration records (RIDs)
// over bulk endpoints, and an Ethernet-like network device "wlan%d" whose
// frames travel in the adapter's own framing.
#include "zd1201.h"

#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/firmware.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/moduleparam.h>
#include <drelm/sched.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/iw_handler.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "zd1201."

namespace {

constinit int ap = 0;
module_param(ap, int, 0);

// A device that never answers must not hold its caller (and RTNL) forever.

constexpr usb_device_id zd1201_table[] = {
    {USB_DEVICE(0x0586, 0x3400)}, {USB_DEVICE(0x0ace, 0x1201)}, {USB_DEVICE(0x050d, 0x6051)},
    {USB_DEVICE(0x0db0, 0x6823)}, {USB_DEVICE(0x1044, 0x8004)}, {USB_DEVICE(0x1044, 0x8005)},
    {},
};

bool fatal_urb_status(int status)
{
    switch (status) {
    case -ENOENT:
    case -ENODEV:
    case -EPIPE:
    case -EOVERFLOW:
    case -ECONNRESET:
    case -ESHUTDOWN:
    case -EILSEQ:
        return true;
    default:
        return false;
    }
}

u16 le16(const u8* p) { return p[0] | p[1] << 8; }

sk_buff* alloc_skb_rx(unsigned int size) { return alloc_skb(size, GFP_ATOMIC); }

int zd1201_fw_upload(usb_device* dev, int apfw)
{
    const firmware* fw_entry;
    const char* fwfile = apfw ? "zd1201-ap.fw" : "zd1201.fw";
    int err = request_firmware(&fw_entry, fwfile, &dev->dev);
    if (err) {
        dev_err(&dev->dev, "Failed to load %s firmware file!\n", fwfile);
        dev_err(&dev->dev, "Make sure the hotplug firmware loader is installed.\n");
        dev_err(&dev->dev, "The adapter's firmware comes from the adapter's own project page.\n");
        return err;
    }

    const u8* data = fw_entry->data;
    int len = fw_entry->size;
    u8* buf = (u8*)kmalloc(1024, GFP_ATOMIC);
    if (!buf) {
        err = -ENOMEM;
        goto exit;
    }
    while (len > 0) {
        int translen = len > 1024 ? 1024 : len;
        memcpy(buf, data, translen);
        err = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 0, USB_DIR_OUT | 0x40, 0, 0, buf, translen, 1000);
        if (err < 0)
            goto exit;
        len -= translen;
        data += translen;
    }
    err = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 0x2, USB_DIR_OUT | 0x40, 0, 0, nullptr, 0, 1000);
    if (err < 0)
        goto exit;
    err = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), 0x4, USB_DIR_IN | 0x40, 0, 0, buf, sizeof(u8), 1000);
    if (err < 0)
        goto exit;
    if (buf[0] & 0x80) {
        err = -EIO;
        goto exit;
    }
    err = 0;
exit:
    kfree(buf);
    release_firmware(fw_entry);
    return err;
}

void zd1201_usbfree(urb* u)
{
    zd1201* zd = static_cast<zd1201*>(u->context);
    if (fatal_urb_status(u->status))
        dev_warn(&zd->usb->dev, "%s: urb failed: %d\n", zd->dev->name, u->status);
    kfree(u->transfer_buffer);
    usb_free_urb(u);
}

void wake_waiters(zd1201* zd)
{
    zd->rxdatas = 1;
    wake_up(&zd->rxdataq);
}

void deliver(zd1201* zd, sk_buff* skb)
{
    skb->protocol = eth_type_trans(skb, zd->dev);
    zd->dev->stats.rx_packets++;
    zd->dev->stats.rx_bytes += skb->len;
    netif_rx(skb);
}

// Frames and answers of the adapter, in interrupt context.
void zd1201_usbrx(urb* u)
{
    zd1201* zd = static_cast<zd1201*>(u->context);
    int free = 0;
    unsigned char* data = static_cast<unsigned char*>(u->transfer_buffer);
    if (!zd)
        return;

    switch (u->status) {
    case -EILSEQ:
    case -ENODEV:
    case -ETIME:
    case -ENOENT:
    case -EPIPE:
    case -EOVERFLOW:
    case -ESHUTDOWN:
    case -ECONNRESET:
        dev_warn(&zd->usb->dev, "%s: rx urb failed: %d\n", zd->dev->name, u->status);
        free = 1;
        goto exit;
    default:
        break;
    }
    if (u->status != 0 || u->actual_length == 0)
        goto resubmit;

    {
        int type = data[0];
        if (type == ZD1201_PACKET_EVENTSTAT || type == ZD1201_PACKET_RESOURCE) {
            memcpy(zd->rxdata, data, u->actual_length);
            zd->rxlen = u->actual_length;
            zd->rxinfo = 0;
            wake_waiters(zd);
        }
        if (type == ZD1201_PACKET_INQUIRE) {
            if (u->actual_length < 8)
                goto resubmit;
            unsigned short infotype = le16(&data[6]);
            if (infotype == ZD1201_INF_LINKSTATUS) {
                short linkstatus = u->actual_length >= 10 ? le16(&data[8]) : 0;
                if (linkstatus == 1 || linkstatus == 4)
                    netif_carrier_on(zd->dev);
                else
                    netif_carrier_off(zd->dev);
                goto resubmit;
            }
            if (infotype == ZD1201_INF_ASSOCSTATUS) {
                if (u->actual_length < 16)
                    goto resubmit;
                short status = le16(&data[8]);
                iwreq_data wrqu;
                memset(&wrqu, 0, sizeof(wrqu));
                memcpy(wrqu.addr.sa_data, &data[10], ETH_ALEN);
                wrqu.addr.sa_family = 1;
                wireless_send_event(zd->dev, (status == 1 || status == 2) ? IWEVREGISTERED : IWEVEXPIRED, &wrqu,
                                    nullptr);
                goto resubmit;
            }
            if (infotype == ZD1201_INF_AUTHREQ) {
                if (u->actual_length < 14)
                    goto resubmit;
                iwreq_data wrqu;
                memset(&wrqu, 0, sizeof(wrqu));
                memcpy(wrqu.addr.sa_data, &data[8], ETH_ALEN);
                wrqu.addr.sa_family = 1;
                wireless_send_event(zd->dev, IWEVEXPIRED, &wrqu, nullptr);
                goto resubmit;
            }
            // Anything else (scan results) is assembled for a waiter from
            // 64-byte pieces.
            zd->rxlen = 0;
            unsigned int i = 0;
            while (i < u->actual_length) {
                if (i + 4 > u->actual_length)
                    break;
                int copylen = le16(&data[i + 2]);
                // A piece that runs past the transfer or the buffer ends
                // the answer here.
                if (copylen < 0 || i + 4 + copylen > u->actual_length || zd->rxlen + copylen > ZD1201_RXSIZE)
                    goto resubmit;
                memcpy(zd->rxdata + zd->rxlen, data + i + 4, copylen);
                zd->rxlen += copylen;
                i += 64;
            }
            if (i >= u->actual_length) {
                zd->rxinfo = 1;
                wake_waiters(zd);
            }
            goto resubmit;
        }
        // A data frame ends with a 1.
        if (data[u->actual_length - 1] != ZD1201_PACKET_RXDATA)
            goto resubmit;

        int datalen = u->actual_length - 1;
        if (datalen < 24 + 2)
            goto resubmit;
        unsigned short len = data[datalen - 2] << 8 | data[datalen - 1];
        if (len > datalen)
            len = datalen;
        unsigned short fc = le16(&data[datalen - 16]);
        unsigned short seq = le16(&data[datalen - 24]);

        if (zd->monitor) {
            if (datalen < 24)
                goto resubmit;
            sk_buff* skb = alloc_skb_rx(datalen + 24);
            if (!skb)
                goto resubmit;
            u8* p = static_cast<u8*>(skb_put(skb, 2));
            memcpy(p, &data[datalen - 16], 2);
            memcpy(skb_put(skb, 2), &data[datalen - 2], 2);
            memcpy(skb_put(skb, 6), &data[datalen - 14], 6);
            memcpy(skb_put(skb, 6), &data[datalen - 22], 6);
            memcpy(skb_put(skb, 6), &data[datalen - 8], 6);
            memcpy(skb_put(skb, 2), &data[datalen - 24], 2);
            memcpy(skb_put(skb, len), data, len);
            deliver(zd, skb);
            goto resubmit;
        }

        if ((seq & IEEE80211_SCTL_FRAG) || (fc & IEEE80211_FCTL_MOREFRAGS)) {
            if (datalen < 14)
                goto resubmit;
            // The payload fits between the header and the trailer.
            if (len + 8 > datalen)
                len = datalen > 8 ? datalen - 8 : 0;
            if ((seq & IEEE80211_SCTL_FRAG) == 0) {
                auto* f = (zd1201_frag*)kmalloc(sizeof(zd1201_frag), GFP_ATOMIC);
                if (!f)
                    goto resubmit;
                sk_buff* skb = alloc_skb_rx(IEEE80211_MAX_DATA_LEN + 14 + 2);
                if (!skb) {
                    kfree(f);
                    goto resubmit;
                }
                f->skb = skb;
                f->seq = seq & IEEE80211_SCTL_SEQ;
                skb_reserve(skb, 2);
                memcpy(skb_put(skb, 12), &data[datalen - 14], 12);
                memcpy(skb_put(skb, 2), &data[6], 2);
                if (len > IEEE80211_MAX_DATA_LEN) {
                    kfree_skb(skb);
                    kfree(f);
                    goto resubmit;
                }
                memcpy(skb_put(skb, len), data + 8, len);
                list_add(&f->fnode, &zd->fraglist);
                goto resubmit;
            }
            zd1201_frag* found = nullptr;
            for (zd1201_frag* f : list_entries(&zd->fraglist, &zd1201_frag::fnode))
                if (f->seq == (seq & IEEE80211_SCTL_SEQ)) {
                    found = f;
                    break;
                }
            if (!found)
                goto resubmit;
            sk_buff* skb = found->skb;
            // A reassembled frame larger than the biggest 802.11 frame is
            // dropped whole.
            if (skb_tailroom(skb) < len) {
                list_del(&found->fnode);
                kfree_skb(skb);
                kfree(found);
                goto resubmit;
            }
            memcpy(skb_put(skb, len), data + 8, len);
            if (fc & IEEE80211_FCTL_MOREFRAGS)
                goto resubmit;
            list_del(&found->fnode);
            kfree(found);
            deliver(zd, skb);
            goto resubmit;
        }

        if (datalen < 14)
            goto resubmit;
        if (len + 8 > datalen)
            len = datalen > 8 ? datalen - 8 : 0;
        sk_buff* skb = alloc_skb_rx(len + 14 + 2);
        if (!skb)
            goto resubmit;
        skb_reserve(skb, 2);
        memcpy(skb_put(skb, 12), &data[datalen - 14], 12);
        memcpy(skb_put(skb, 2), &data[6], 2);
        memcpy(skb_put(skb, len), data + 8, len);
        deliver(zd, skb);
    }

resubmit:
    memset(data, 0, ZD1201_RXSIZE);
    u->dev = zd->usb;
    if (usb_submit_urb(u, GFP_ATOMIC))
        free = 1;
exit:
    if (free) {
        zd->rxlen = 0;
        zd->rxdatas = 1;
        wake_up(&zd->rxdataq);
        kfree(u->transfer_buffer);
    }
}

void zd1201_usbtx(urb* u)
{
    zd1201* zd = static_cast<zd1201*>(u->context);
    netif_wake_queue(zd->dev);
}

int zd1201_drvr_start(zd1201* zd)
{
    short max = 0;
    unsigned char* buffer = (unsigned char*)kzalloc(ZD1201_RXSIZE, GFP_KERNEL);
    if (!buffer)
        return -ENOMEM;
    usb_fill_bulk_urb(zd->rx_urb, zd->usb, usb_rcvbulkpipe(zd->usb, zd->endp_in), buffer, ZD1201_RXSIZE,
                      zd1201_usbrx, zd);
    int err = usb_submit_urb(zd->rx_urb, GFP_KERNEL);
    if (err) {
        kfree(buffer);
        return err;
    }
    err = zd1201_docmd(zd, ZD1201_CMDCODE_INIT, 0, 0, 0);
    if (err)
        goto err_urb;
    err = zd1201_getconfig16(zd, ZD1201_RID_NUMTXBUFFERS, &max);
    if (err)
        goto err_urb;
    for (int i = 0; i < max; i++) {
        err = zd1201_docmd(zd, ZD1201_CMDCODE_ALLOC, 1514, 0, 0);
        if (err)
            goto err_urb;
    }
    return 0;
err_urb:
    usb_kill_urb(zd->rx_urb);
    return err;
}

int zd1201_net_open(net_device* dev)
{
    zd1201* zd = static_cast<zd1201*>(netdev_priv(dev));
    // Start MAC with the wildcard SSID unless one was set.
    if (!zd->mac_enabled)
        zd1201_join(zd, zd->essid, zd->essidlen);
    netif_start_queue(dev);
    return 0;
}

int zd1201_net_stop(net_device* dev)
{
    netif_stop_queue(dev);
    return 0;
}

int zd1201_hard_start_xmit(sk_buff* skb, net_device* dev)
{
    zd1201* zd = static_cast<zd1201*>(netdev_priv(dev));
    unsigned char* txbuf = zd->txdata;
    int txbuflen, pad = 0, err;
    urb* u = zd->tx_urb;

    if (!zd->mac_enabled || zd->monitor || skb->len < 14 || skb->len + 10 > ZD1201_RXSIZE) {
        dev->stats.tx_dropped++;
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    netif_stop_queue(dev);

    txbuflen = skb->len + 8 + 1;
    if (txbuflen % 64 == 0) {
        pad = 1;
        txbuflen++;
    }
    txbuf[0] = 0xAA;
    txbuf[1] = 0xAA;
    txbuf[2] = 0x03;
    txbuf[3] = 0x00;
    txbuf[4] = 0x00;
    txbuf[5] = 0x00;
    skb_copy_bits(skb, 12, txbuf + 6, skb->len - 12);
    if (pad)
        txbuf[skb->len - 12 + 6] = 0;
    skb_copy_bits(skb, 0, txbuf + skb->len - 12 + 6 + pad, 12);
    txbuf[txbuflen - 3] = (skb->len - 6) >> 8;
    txbuf[txbuflen - 2] = (skb->len - 6) & 0xff;
    txbuf[txbuflen - 1] = 0;

    usb_fill_bulk_urb(u, zd->usb, usb_sndbulkpipe(zd->usb, zd->endp_out), txbuf, txbuflen, zd1201_usbtx, zd);
    err = usb_submit_urb(zd->tx_urb, GFP_ATOMIC);
    if (err) {
        dev->stats.tx_errors++;
        netif_start_queue(dev);
    } else {
        dev->stats.tx_packets++;
        dev->stats.tx_bytes += skb->len;
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

void zd1201_tx_timeout(net_device* dev)
{
    zd1201* zd = static_cast<zd1201*>(netdev_priv(dev));
    if (!zd)
        return;
    dev_warn(&zd->usb->dev, "%s: TX timeout, shooting down urb\n", dev->name);
    usb_unlink_urb(zd->tx_urb);
    dev->stats.tx_errors++;
    dev->trans_start = jiffies;
}

int zd1201_set_mac_address(net_device* dev, void* p)
{
    auto* addr = static_cast<sockaddr*>(p);
    zd1201* zd = static_cast<zd1201*>(netdev_priv(dev));
    if (!zd)
        return -ENODEV;
    int err = zd1201_setconfig(zd, ZD1201_RID_CNFOWNMACADDR, addr->sa_data, dev->addr_len, 1);
    if (err)
        return err;
    memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
    if (zd->mac_enabled) {
        zd1201_disable(zd);
        return zd1201_enable(zd);
    }
    return 0;
}

void zd1201_set_multicast(net_device* dev)
{
    zd1201* zd = static_cast<zd1201*>(netdev_priv(dev));
    unsigned char reqbuf[ETH_ALEN * ZD1201_MAXMULTI];
    int i = 0;
    if (netdev_mc_count(dev) > ZD1201_MAXMULTI)
        return;
    for (netdev_hw_addr* ha : list_entries(&dev->mc.list, &netdev_hw_addr::list)) {
        if (i >= ZD1201_MAXMULTI)
            break;
        memcpy(reqbuf + i++ * ETH_ALEN, ha->addr, ETH_ALEN);
    }
    zd1201_setconfig(zd, ZD1201_RID_CNFGROUPADDRESS, reqbuf, netdev_mc_count(dev) * ETH_ALEN, 0);
}

const net_device_ops zd1201_netdev_ops = [] {
    net_device_ops o = {};
    o.ndo_open = zd1201_net_open;
    o.ndo_stop = zd1201_net_stop;
    o.ndo_start_xmit = zd1201_hard_start_xmit;
    o.ndo_tx_timeout = zd1201_tx_timeout;
    o.ndo_set_rx_mode = zd1201_set_multicast;
    o.ndo_set_mac_address = zd1201_set_mac_address;
    o.ndo_change_mtu = eth_change_mtu;
    o.ndo_validate_addr = eth_validate_addr;
    return o;
}();

int zd1201_probe(usb_interface* interface, const usb_device_id*)
{
    usb_device* usb = interface_to_usbdev(interface);
    net_device* dev = alloc_etherdev(sizeof(zd1201));
    if (!dev)
        return -ENOMEM;
    zd1201* zd = static_cast<zd1201*>(netdev_priv(dev));
    zd->dev = dev;
    zd->ap = ap;
    zd->usb = usb;
    zd->mac_enabled = 0;
    INIT_LIST_HEAD(&zd->fraglist);
    init_waitqueue_head(&zd->rxdataq);

    int err = zd1201_fw_upload(usb, zd->ap);
    if (err) {
        dev_err(&usb->dev, "zd1201 firmware upload failed: %d\n", err);
        free_netdev(dev);
        return err;
    }

    zd->endp_in = 1;
    zd->endp_out = 1;
    zd->endp_out2 = 2;
    zd->rx_urb = usb_alloc_urb(0, GFP_KERNEL);
    zd->tx_urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!zd->rx_urb || !zd->tx_urb) {
        err = -ENOMEM;
        goto err_zd;
    }

    msleep(100);
    err = zd1201_drvr_start(zd);
    if (err)
        goto err_zd;

    err = zd1201_setconfig16(zd, ZD1201_RID_CNFMAXDATALEN, 2312);
    if (err)
        goto err_start;
    err = zd1201_setconfig16(zd, ZD1201_RID_TXRATECNTL, ZD1201_RATEB1 | ZD1201_RATEB2 | ZD1201_RATEB5 | ZD1201_RATEB11);
    if (err)
        goto err_start;

    dev->netdev_ops = &zd1201_netdev_ops;
    dev->wireless_handlers = &zd1201_iw_handlers;
    dev->watchdog_timeo = 2000;
    strcpy(dev->name, "wlan%d");

    err = zd1201_getconfig(zd, ZD1201_RID_CNFOWNMACADDR, dev->dev_addr, dev->addr_len);
    if (err)
        goto err_start;

    {
        // Desired SSID: none, so that the adapter does not join yet.
        u8 buf[IW_ESSID_MAX_SIZE + 2] = {};
        zd1201_setconfig(zd, ZD1201_RID_CNFDESIREDSSID, buf, IW_ESSID_MAX_SIZE + 2, 1);
    }
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFPORTTYPE, zd->ap ? ZD1201_PORTTYPE_HOSTAP : ZD1201_PORTTYPE_BSS);
    if (err)
        goto err_start;

    SET_NETDEV_DEV(dev, &usb->dev);
    err = register_netdev(dev);
    if (err)
        goto err_start;
    _dev_info(&usb->dev, "%s: ZD1201 USB Wireless interface\n", dev->name);

    usb_set_intfdata(interface, zd);
    zd1201_enable(zd);
    zd1201_disable(zd);
    return 0;

err_start:
    // Leave the adapter in reset.
    zd1201_docmd(zd, ZD1201_CMDCODE_INIT, 0, 0, 0);
    usb_kill_urb(zd->rx_urb);
err_zd:
    usb_free_urb(zd->tx_urb);
    usb_free_urb(zd->rx_urb);
    free_netdev(dev);
    return err;
}

void zd1201_disconnect(usb_interface* interface)
{
    zd1201* zd = static_cast<zd1201*>(usb_get_intfdata(interface));
    if (!zd)
        return;
    usb_set_intfdata(interface, nullptr);

    while (!list_empty(&zd->fraglist)) {
        zd1201_frag* frag = list_first_entry(&zd->fraglist, zd1201_frag, fnode);
        list_del(&frag->fnode);
        kfree_skb(frag->skb);
        kfree(frag);
    }
    if (zd->tx_urb) {
        usb_kill_urb(zd->tx_urb);
        usb_free_urb(zd->tx_urb);
    }
    if (zd->rx_urb) {
        usb_kill_urb(zd->rx_urb);
        usb_free_urb(zd->rx_urb);
    }
    // Callers waiting for an answer see the adapter gone.
    zd->rxlen = 0;
    zd->rxdatas = 1;
    wake_up(&zd->rxdataq);
    if (zd->dev) {
        unregister_netdev(zd->dev);
        free_netdev(zd->dev);
    }
}

usb_driver zd1201_usb = {
    .name = "zd1201",
    .probe = zd1201_probe,
    .disconnect = zd1201_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reset_resume = nullptr,
    .pre_reset = nullptr,
    .post_reset = nullptr,
    .id_table = zd1201_table,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 0,
    .disable_hub_initiated_lpm = 1,
    .soft_unbind = 0,
};

}  // namespace

// Waits for the adapter's answer; false when none came in time.
bool zd1201_wait_answer(zd1201* zd)
{
    long r = wait_event_interruptible_timeout(zd->rxdataq, zd->rxdatas, msecs_to_jiffies(ZD1201_ANSWER_MS));
    return r > 0;
}

namespace {

// Sends one 16-byte request on the command endpoint; the buffer and the
// URB are freed when the transfer completes.
int zd1201_send_request(zd1201* zd, const unsigned char (&req)[16], gfp_t gfp_mask)
{
    unsigned char* buf = (unsigned char*)kmalloc(16, gfp_mask);
    if (!buf)
        return -ENOMEM;
    urb* u = usb_alloc_urb(0, gfp_mask);
    if (!u) {
        kfree(buf);
        return -ENOMEM;
    }
    memcpy(buf, req, 16);
    usb_fill_bulk_urb(u, zd->usb, usb_sndbulkpipe(zd->usb, zd->endp_out2), buf, 16, zd1201_usbfree, zd);
    int err = usb_submit_urb(u, gfp_mask);
    if (err) {
        kfree(buf);
        usb_free_urb(u);
    }
    return err;
}

}  // namespace

int zd1201_docmd(zd1201* zd, int cmd, int parm0, int parm1, int parm2)
{
    unsigned char command[16] = {};
    command[0] = ZD1201_USB_CMDREQ;
    command[4] = cmd & 0xff;
    command[5] = (cmd >> 8) & 0xff;
    command[6] = parm0 & 0xff;
    command[7] = (parm0 >> 8) & 0xff;
    command[8] = parm1 & 0xff;
    command[9] = (parm1 >> 8) & 0xff;
    command[10] = parm2 & 0xff;
    command[11] = (parm2 >> 8) & 0xff;
    return zd1201_send_request(zd, command, GFP_ATOMIC);
}

int zd1201_getconfig(zd1201* zd, int rid, void* riddata, unsigned int riddatalen)
{
    zd->rxdatas = 0;
    int err = zd1201_docmd(zd, ZD1201_CMDCODE_ACCESS, rid, 0, 0);
    if (err)
        return err;
    if (!zd1201_wait_answer(zd) || !zd->rxlen)
        return -EIO;
    if (zd->rxlen < 10)
        return -EINVAL;

    int code = le16(&zd->rxdata[4]);
    int rid_fid = le16(&zd->rxdata[6]);
    int length = le16(&zd->rxdata[8]);
    if (length > zd->rxlen)
        length = zd->rxlen - 6;
    if (!(code & ZD1201_ACCESSBIT) || rid_fid != rid)
        return -EINVAL;
    // The record holds its length and RID in 4 bytes besides the data.
    if (length < 4 || (unsigned int)(length - 4) != riddatalen)
        return -ENODATA;

    zd->rxdatas = 0;
    err = zd1201_docmd(zd, ZD1201_CMDCODE_SETRXRID, rid, 0, length);
    if (err)
        return err;
    if (!zd1201_wait_answer(zd) || !zd->rxlen)
        return -EIO;
    if (zd->rxdata[zd->rxlen - 1] != ZD1201_PACKET_RESOURCE)
        return -EINVAL;

    // Pieces of 64 bytes: 4 header bytes, and in the first one the record's
    // length and RID besides.
    unsigned char* pdata = zd->rxdata;
    int rxlen = zd->rxlen;
    unsigned char* out = static_cast<unsigned char*>(riddata);
    unsigned int copied = 0;
    bool first = true;
    while (rxlen > 0 && copied < riddatalen) {
        if (pdata[0] != ZD1201_PACKET_RESOURCE)
            return -EINVAL;
        int skip = first ? 8 : 4;
        int piece = rxlen > 64 ? 64 : rxlen;
        // The last piece of an answer shorter than 64 bytes carries one
        // extra kind byte.
        int datalen = piece - skip - (rxlen < 64 ? 1 : 0);
        if (datalen < 0)
            return -EINVAL;
        unsigned int n = min((unsigned int)datalen, riddatalen - copied);
        memcpy(out + copied, pdata + skip, n);
        copied += n;
        pdata += 64;
        rxlen -= 64;
        first = false;
    }
    if (copied < riddatalen)
        return -EINVAL;
    return 0;
}

int zd1201_setconfig(zd1201* zd, int rid, const void* buf, int len, int wait)
{
    const unsigned char* data = static_cast<const unsigned char*>(buf);
    gfp_t gfp_mask = wait ? GFP_NOIO : GFP_ATOMIC;
    int seq = 0;

    len += 4;
    zd->rxdatas = 0;
    zd->rxlen = 0;
    for (; len > 0; seq++) {
        unsigned char request[16] = {};
        int reqlen = len > 12 ? 12 : len;
        request[0] = ZD1201_USB_RESREQ;
        request[1] = seq;
        request[2] = 0;
        request[3] = 0;
        if (request[1] == 0) {
            // The first piece carries the length in words and the RID.
            int words = (len - 1) / 2;
            request[4] = words & 0xff;
            request[5] = (words >> 8) & 0xff;
            request[6] = rid & 0xff;
            request[7] = (rid >> 8) & 0xff;
            reqlen -= 4;
            len -= 4;
            memcpy(request + 8, data, reqlen);
        } else {
            memcpy(request + 4, data, reqlen);
        }
        len -= reqlen;
        data += reqlen;
        int err = zd1201_send_request(zd, request, gfp_mask);
        if (err)
            return err;
    }

    unsigned char request[16] = {};
    request[0] = ZD1201_USB_CMDREQ;
    request[4] = (ZD1201_CMDCODE_ACCESS | ZD1201_ACCESSBIT) & 0xff;
    request[5] = (ZD1201_CMDCODE_ACCESS | ZD1201_ACCESSBIT) >> 8;
    request[6] = rid & 0xff;
    request[7] = (rid >> 8) & 0xff;
    int err = zd1201_send_request(zd, request, gfp_mask);
    if (err)
        return err;
    if (wait)
        zd1201_wait_answer(zd);
    return 0;
}

int zd1201_enable(zd1201* zd)
{
    if (zd->mac_enabled)
        return 0;
    int err = zd1201_docmd(zd, ZD1201_CMDCODE_ENABLE, 0, 0, 0);
    if (!err)
        zd->mac_enabled = 1;
    if (zd->monitor)
        err = zd1201_setconfig16(zd, ZD1201_RID_PROMISCUOUSMODE, 1);
    return err;
}

int zd1201_disable(zd1201* zd)
{
    if (!zd->mac_enabled)
        return 0;
    if (zd->monitor) {
        int err = zd1201_setconfig16(zd, ZD1201_RID_PROMISCUOUSMODE, 0);
        if (err)
            return err;
    }
    int err = zd1201_docmd(zd, ZD1201_CMDCODE_DISABLE, 0, 0, 0);
    if (!err)
        zd->mac_enabled = 0;
    return err;
}

int zd1201_join(zd1201* zd, const char* essid, int essidlen)
{
    u8 buf[IW_ESSID_MAX_SIZE + 2];
    int err = zd1201_disable(zd);
    if (err)
        return err;
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFAUTHENTICATION, ZD1201_CNFAUTHENTICATION_LEAP);
    if (err)
        return err;
    if (essidlen > IW_ESSID_MAX_SIZE)
        essidlen = IW_ESSID_MAX_SIZE;
    memset(buf, 0, sizeof(buf));
    buf[0] = essidlen & 0xff;
    buf[1] = (essidlen >> 8) & 0xff;
    memcpy(buf + 2, essid, essidlen);
    err = zd1201_setconfig(zd, zd->ap ? ZD1201_RID_CNFOWNSSID : ZD1201_RID_CNFDESIREDSSID, buf, IW_ESSID_MAX_SIZE + 2,
                           1);
    if (err)
        return err;
    err = zd1201_setconfig(zd, ZD1201_RID_CNFOWNMACADDR, zd->dev->dev_addr, zd->dev->addr_len, 1);
    if (err)
        return err;
    err = zd1201_enable(zd);
    if (err)
        return err;
    msleep(100);
    return 0;
}

namespace {

int __init zd1201_usb_init(void) { return usb_register(&zd1201_usb); }
device_initcall(zd1201_usb_init);

}  // namespace
