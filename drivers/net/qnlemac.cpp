// The SoC's 10/100 Ethernet MACs: receive and transmit DMA rings in the
// block's own descriptor memory, a NAPI poll driven by the DMA interrupt,
// the management port to the PHY with a one-second link poll, the
// 8-entry perfect-match address filter and a raw transmit interface for
// modules that place buffers on the ring themselves.
#include <drelm/completion.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <drelm/dma-mapping.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/ethtool.h>
#include <drelm/export.h>
#include <drelm/if.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/mii.h>
#include <drelm/mutex.h>
#include <drelm/platform_device.h>
#include <drelm/qnlemac.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <asm/io.h>
#include <asm/qrnlstb_platform.h>

namespace {

// MAC registers.
constexpr u32 MAC_RXCFG = 0x00, MAC_RXMAXLEN = 0x04, MAC_TXMAXLEN = 0x08, MAC_MDIO_CFG = 0x10, MAC_MDIO = 0x14,
              MAC_IRMASK = 0x18, MAC_IR = 0x1c, MAC_CTL = 0x2c, MAC_TXCTL = 0x30, MAC_34 = 0x34, MAC_38 = 0x38,
              MAC_PM_LOW = 0x58, MAC_PM_HIGH = 0x5c;
constexpr u32 MAC_CTL_ENABLE = 1, MAC_CTL_DISABLE = 2, MAC_CTL_RESET = 4, MAC_CTL_EXTPHY = 8;
constexpr u32 RXCFG_ALLMCAST = 2, RXCFG_PROMISC = 8;
// DMA block.
constexpr u32 DMA_BASE = 0x2400, DMA_CFG = 0x00, DMA_04 = 0x04, DMA_08 = 0x08, DMA_0C = 0x0c, DMA_PHYROUTE = 0x14,
              DMA_IR = 0x20, DMA_IRMASK = 0x24, DMA_STATE_SEL = 0x28, DMA_STATE = 0x2c;
constexpr u32 DMA_RXCHAN = 0x2500, DMA_TXCHAN = 0x2580;
constexpr u32 CH_CFG = 0x00, CH_IR = 0x04, CH_IRMASK = 0x08, CH_0C = 0x0c, CH_RING = 0x10;
// The rings sit back to back: 104 receive descriptors of 8 bytes take 0x340 bytes, and 0x2800 +
// 0x340 is 0x2b40. A change to NR_RX_DESC or to the size of dma_desc moves this boundary.
constexpr u32 RX_RING = 0x2800, TX_RING = 0x2b40;
constexpr int NR_RX_DESC = 104, NR_TX_DESC = 152, RX_BUF_SIZE = 1538;
// Descriptor bits.
constexpr u32 DESC_OWN = 0x8000, DESC_EOP = 0x4000, DESC_SOP = 0x2000, DESC_WRAP = 0x1000, DESC_APPEND_CRC = 0x100;
constexpr u32 DESC_ERR_LEN = 0x10, DESC_ERR_FRAME = 0x08, DESC_ERR_CRC = 0x02, DESC_ERR_OV = 0x01;

// A hardware descriptor in the mapped device window, so it is reached through readl and writel.
// The upper half of w0 holds the length and the lower half the DESC_ bits; in the receive ring an
// addr of 0 marks a slot without a buffer.
struct dma_desc {
    u32 w0;
    u32 addr;
};

// Software record for a descriptor handed to the transmit engine. It moves between the free pool
// at free_head and the pending list at tx_head. Both are linked through next, so next has to be
// reset on a move.
struct tx_cb {
    // Null for buffers queued by qnlemac_xmit_fragment, which stay with the caller; reclaiming
    // frees just what is set here.
    sk_buff* skb;
    int nr_desc;
    volatile dma_desc* desc;
    dma_addr_t dma_addr;
    tx_cb* next;
};

struct rx_buf {
    sk_buff* skb;
    dma_addr_t dma_addr;
    int len;
};

// Shadow of one filter slot in the MAC. ref counts how often the address was asked for and decides
// which slot is given up when all eight are taken.
struct pm_entry {
    u8 valid;
    u32 ref;
    u8 addr[ETH_ALEN];
};

struct qnlemac_devctrl {
    net_device* dev;
    net_device* next_dev;
    napi_struct napi;
    mii_phy_if mii;
    completion mdio_done;
    mutex mdio_mutex;
    work_struct link_work;
    timer_list link_timer;
    // Guards the transmit lists and ring position, and the read-modify-write of DMA_IRMASK in the
    // interrupt handler, the poll and close.
    spinlock_t lock;
    atomic_t rxbufs_lock;
    u8 __iomem* mac;
    u8 __iomem* dma;
    u8 __iomem* txdma;
    tx_cb *tx_head, *tx_tail, *free_head, *free_tail;
    tx_cb* cbs;
    volatile dma_desc *tx_ring, *tx_last, *tx_first, *tx_next;
    int nr_txdesc;
    // Descriptors not in use, from 0 to NR_TX_DESC. Reclaiming adds back the nr_desc that queuing
    // took.
    int tx_free;
    u8 __iomem* rxdma;
    // rx_read is the next slot to check for a frame and rx_refill the next to be given a buffer;
    // both run from rx_first to rx_last and start over.
    volatile dma_desc *rx_ring, *rx_refill, *rx_read, *rx_last, *rx_first;
    rx_buf* rx_bufs;
    int nr_rxdesc;
    int rx_buf_size;
    int irq;
    pm_entry pm[8];
    u32 phy_type;
    u32 window_start;
    u32 window_size;
    platform_device* pdev;
    int phy_addr;
};

net_device* eth_root_dev;

u32 mac_r(qnlemac_devctrl* p, u32 off) { return readl(p->mac + off); }
void mac_w(qnlemac_devctrl* p, u32 off, u32 v) { writel(v, p->mac + off); }
u32 dma_r(qnlemac_devctrl* p, u32 off) { return readl(p->dma + off); }
void dma_w(qnlemac_devctrl* p, u32 off, u32 v) { writel(v, p->dma + off); }
u32 rxch_r(qnlemac_devctrl* p, u32 off) { return readl(p->rxdma + off); }
void rxch_w(qnlemac_devctrl* p, u32 off, u32 v) { writel(v, p->rxdma + off); }
void txch_w(qnlemac_devctrl* p, u32 off, u32 v) { writel(v, p->txdma + off); }
u32 txch_r(qnlemac_devctrl* p, u32 off) { return readl(p->txdma + off); }

u32 desc_w0(volatile dma_desc* d) { return readl(&d->w0); }
void set_desc(volatile dma_desc* d, u32 w0, u32 addr)
{
    // The address goes in before w0, because w0 may carry DESC_OWN, and from then on the engine
    // may use the descriptor.
    writel(addr, &d->addr);
    writel(w0, &d->w0);
}

// The window is mapped uncached; the engines see its physical address.
u32 desc_phys(qnlemac_devctrl* p, volatile dma_desc* d)
{
    // An offset inside the mapping equals the offset inside the window: the transmit ring at mac +
    // 0x2b40 is seen by the engine at window_start + 0x2b40.
    return p->window_start + u32((volatile u8*)d - (volatile u8*)p->mac);
}

// Management frames.
int qnlemac_mdio_read(net_device* dev, int phy, int reg)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    if (p->phy_addr == QRNL_PHY_NONE)
        return 0xffff;
    mutex_lock(&p->mdio_mutex);
    // PHY address and register are packed into one word: PHY 1, register 1 gives 0x60860000.
    mac_w(p, MAC_MDIO, 0x60020000u | u32(phy) << 23 | u32(reg) << 18);
    // Sleeps until qnlemac_net_isr sees bit 0 of MAC_IR. Callers need process context, an
    // installed interrupt handler and bit 0 set in MAC_IRMASK; without these the wait does not
    // end.
    wait_for_completion(&p->mdio_done);
    int v = mac_r(p, MAC_MDIO) & 0xffff;
    mutex_unlock(&p->mdio_mutex);
    return v;
}

void qnlemac_mdio_write(net_device* dev, int phy, int reg, int val)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    if (p->phy_addr == QRNL_PHY_NONE)
        return;
    mutex_lock(&p->mdio_mutex);
    // The mask keeps a value wider than 16 bits out of the register and address fields. Writing
    // 0x8000 to register 0 of PHY 1 sends 0x50828000.
    mac_w(p, MAC_MDIO, 0x50020000u | u32(phy) << 23 | u32(reg) << 18 | (u32(val) & 0xffff));
    wait_for_completion(&p->mdio_done);
    mutex_unlock(&p->mdio_mutex);
}

// The perfect-match filter.
void perfectmatch_write(qnlemac_devctrl* p, int i, const u8* a, bool valid)
{
    // Bytes 2 to 5 go into the low word, bytes 0 and 1 with the valid bit into the high one. The
    // bytes 02 11 22 33 44 55 become 0x22334455 and 0x10211.
    mac_w(p, MAC_PM_LOW + 8 * i, u32(a[2]) << 24 | u32(a[3]) << 16 | u32(a[4]) << 8 | a[5]);
    mac_w(p, MAC_PM_HIGH + 8 * i, (valid ? 0x10000u : 0) | u32(a[0]) << 8 | a[1]);
}

// An address already present gains a reference and keeps its slot. Otherwise it gets the first
// free slot or, when none is free, replaces the entry with the lowest ref; the lower index wins a
// tie.
void perfectmatch_update(qnlemac_devctrl* p, const u8* addr)
{
    int slot = -1;
    for (int i = 0; i < 8; i++) {
        if (p->pm[i].valid && ether_addr_equal(p->pm[i].addr, addr)) {
            p->pm[i].ref++;
            return;
        }
    }
    for (int i = 0; i < 8 && slot < 0; i++)
        if (!p->pm[i].valid)
            slot = i;
    if (slot < 0) {
        slot = 0;
        for (int i = 1; i < 8; i++)
            if (p->pm[i].ref < p->pm[slot].ref)
                slot = i;
    }
    perfectmatch_write(p, slot, addr, true);
    p->pm[slot].valid = 1;
    p->pm[slot].ref = 1;
    memcpy(p->pm[slot].addr, addr, ETH_ALEN);
}

void perfectmatch_clean(qnlemac_devctrl* p, const u8* keep)
{
    for (int i = 0; i < 8; i++) {
        if (p->pm[i].valid && !ether_addr_equal(p->pm[i].addr, keep)) {
            mac_w(p, MAC_PM_HIGH + 8 * i, u32(keep[0]) << 8 | keep[1]);
            p->pm[i].valid = 0;
        }
    }
}

// The filter is changed with the MAC stopped: if it was enabled, it is disabled, waited for, and
// afterwards given back its earlier control value.
void write_mac_address(net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    u32 ctl = mac_r(p, MAC_CTL);
    if (ctl & MAC_CTL_ENABLE) {
        mac_w(p, MAC_CTL, (ctl & ~MAC_CTL_ENABLE) | MAC_CTL_DISABLE);
        while (mac_r(p, MAC_CTL) & MAC_CTL_DISABLE)
            cpu_relax();
    }
    perfectmatch_update(p, dev->dev_addr);
    if (ctl & MAC_CTL_ENABLE)
        mac_w(p, MAC_CTL, ctl);
}

int qnl_set_mac_addr(net_device* dev, void* addr)
{
    if (netif_running(dev))
        return -EBUSY;
    memcpy(dev->dev_addr, static_cast<sockaddr*>(addr)->sa_data, dev->addr_len);
    write_mac_address(dev);
    return 0;
}

void qnl_set_multicast_list(net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    u32 cfg = mac_r(p, MAC_RXCFG);
    if (dev->flags & IFLAG_PROMISC)
        cfg |= RXCFG_PROMISC;
    else
        cfg &= ~RXCFG_PROMISC;
    // The eight slots must hold the device's own address too, so seven groups fit, and an eighth
    // switches to accepting all multicast.
    if ((dev->flags & IFLAG_ALLMULTI) || netdev_mc_count(dev) >= 8) {
        perfectmatch_clean(p, dev->dev_addr);
        cfg |= RXCFG_ALLMCAST;
    } else {
        cfg &= ~RXCFG_ALLMCAST;
        if (netdev_mc_count(dev)) {
            perfectmatch_clean(p, dev->dev_addr);
            for (netdev_hw_addr* ha : list_entries(&dev->mc.list, &netdev_hw_addr::list))
                perfectmatch_update(p, ha->addr);
        }
    }
    mac_w(p, MAC_RXCFG, cfg);
}

// Posts a buffer in every empty receive slot, then restarts the channel.
void assign_rx_buffers(net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    // Takes the count from 1 to 0 or, if another refill holds it, leaves at once, as that one is
    // already filling the empty slots.
    if (!atomic_add_unless(&p->rxbufs_lock, -1, 0))
        return;
    // Address 0 marks an empty slot; the poll writes it when it takes a frame. The loop ends at
    // the first slot that still has a buffer, so a full ring is left untouched.
    while (readl(&p->rx_refill->addr) == 0) {
        int i = p->rx_refill - p->rx_first;
        rx_buf* rb = &p->rx_bufs[i];
        rb->len = p->rx_buf_size;
        sk_buff* skb = netdev_alloc_skb(dev, p->rx_buf_size + 256);
        if (!skb)
            break;
        // Moves data up to a 256-byte boundary; the 256 extra bytes allocated pay for the at most
        // 255 skipped. Data ending in 0x40 is moved by 0xc0.
        skb_reserve(skb, (((unsigned long)skb->data + 255) & ~255ul) - (unsigned long)skb->data);
        rb->skb = skb;
        rb->dma_addr = dma_map_single(&p->pdev->dev, skb->data, p->rx_buf_size, DMA_FROM_DEVICE);
        // Done after mapping, so the engine still gets the aligned address while the stack's data
        // starts two bytes in. The IP header behind the 14-byte Ethernet header then falls on a
        // multiple of four.
        skb_reserve(skb, 2);
        u32 w0 = u32(p->rx_buf_size) << 16 | DESC_OWN;
        if (p->rx_refill == p->rx_last) {
            w0 |= DESC_WRAP;
            set_desc(p->rx_refill, w0, rb->dma_addr);
            p->rx_refill = p->rx_first;
        } else {
            set_desc(p->rx_refill, w0, rb->dma_addr);
            p->rx_refill++;
        }
    }
    rxch_w(p, CH_CFG, rxch_r(p, CH_CFG) | 1);
    atomic_inc(&p->rxbufs_lock);
}

// The caller holds p->lock. Sent buffers are freed from the head of the pending list, in ring
// order, up to the first descriptor the engine still owns. The result is the number of control
// blocks recovered, which qnlemac_enet_poll uses to decide whether to complete.
int xmit_check_locked(qnlemac_devctrl* p, net_device* dev)
{
    int reclaimed = 0;
    // Transmit stops on either a full ring or a used-up control-block
    // pool; both must restart it.
    bool was_full = p->tx_free == 0 || !p->free_head;
    while (p->tx_head && !(desc_w0(p->tx_head->desc) & DESC_OWN)) {
        tx_cb* cb = p->tx_head;
        p->tx_head = cb->next;
        // An emptied list must lose its tail too, or append_pending would link the next block
        // behind one already recycled.
        if (!p->tx_head)
            p->tx_tail = nullptr;
        p->tx_free += cb->nr_desc;
        if (cb->skb)
            dev_kfree_skb_any(cb->skb);
        cb->skb = nullptr;
        cb->next = nullptr;
        if (p->free_tail)
            p->free_tail->next = cb;
        else
            p->free_head = cb;
        p->free_tail = cb;
        reclaimed++;
    }
    if (was_full && p->tx_free && dev)
        netif_wake_queue(dev);
    return reclaimed;
}

tx_cb* take_free_cb(qnlemac_devctrl* p)
{
    tx_cb* cb = p->free_head;
    if (cb) {
        p->free_head = cb->next;
        if (!p->free_head)
            p->free_tail = nullptr;
        cb->next = nullptr;
    }
    return cb;
}

void put_free_cb(qnlemac_devctrl* p, tx_cb* cb)
{
    cb->next = nullptr;
    if (p->free_tail)
        p->free_tail->next = cb;
    else
        p->free_head = cb;
    p->free_tail = cb;
}

void append_pending(qnlemac_devctrl* p, tx_cb* cb)
{
    cb->next = nullptr;
    if (p->tx_tail)
        p->tx_tail->next = cb;
    else
        p->tx_head = cb;
    p->tx_tail = cb;
}

// Takes the next descriptor for a control block; returns its word 0 with
// the WRAP bit when it is the ring's last.
volatile dma_desc* take_desc(qnlemac_devctrl* p, u32* wrap)
{
    volatile dma_desc* d = p->tx_next;
    *wrap = 0;
    if (d == p->tx_last) {
        *wrap = DESC_WRAP;
        p->tx_next = p->tx_first;
    } else {
        p->tx_next++;
    }
    return d;
}

int qnlemac_net_xmit(sk_buff* skb, net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    // The MAC sends what the descriptor describes, and short frames are
    // described as 60 bytes: the bytes after the data would go on the wire
    // as they are (old heap contents, data not yet sent), so they are
    // zeroed first.  skb_pad frees a buffer it cannot pad.
    if (skb->len < ETH_ZLEN && skb_pad(skb, ETH_ZLEN - skb->len)) {
        dev->stats.tx_dropped++;
        return NETDEV_TX_OK;
    }
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    tx_cb* cb = take_free_cb(p);
    if (!cb) {
        netif_stop_queue(dev);
        spin_unlock_irqrestore(&p->lock, flags);
        return NETDEV_TX_BUSY;
    }
    cb->nr_desc = 1;
    cb->skb = skb;
    if (p->tx_free == 0) {
        cb->skb = nullptr;
        put_free_cb(p, cb);
        netif_stop_queue(dev);
        spin_unlock_irqrestore(&p->lock, flags);
        return NETDEV_TX_BUSY;
    }
    u32 wrap;
    cb->desc = take_desc(p, &wrap);
    // skb_pad zeroes the bytes after the data without raising skb->len, so the length put in the
    // descriptor is raised here.
    unsigned int len = skb->len < ETH_ZLEN ? ETH_ZLEN : skb->len;
    cb->dma_addr = dma_map_single(&p->pdev->dev, skb->data, len, DMA_TO_DEVICE);
    writel(cb->dma_addr, &cb->desc->addr);
    // The word goes in without DESC_OWN first; the engine may take the descriptor from the second
    // write on, when address, length and wrap are in place. A 60-byte frame gives 0x003c0000, then
    // 0x003ce100, or 0x003cf100 in the ring's last descriptor.
    writel(len << 16 | wrap, &cb->desc->w0);
    writel(len << 16 | wrap | DESC_OWN | DESC_EOP | DESC_SOP | DESC_APPEND_CRC, &cb->desc->w0);
    p->tx_free--;
    // Stopping when the last descriptor or block is taken spares the next packet a NETDEV_TX_BUSY.
    // xmit_check_locked wakes the queue again.
    if (p->tx_free == 0 || !p->free_head)
        netif_stop_queue(dev);
    append_pending(p, cb);
    txch_w(p, CH_CFG, txch_r(p, CH_CFG) | 1);
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += len + 4;
    dev->trans_start = jiffies;
    spin_unlock_irqrestore(&p->lock, flags);
    return NETDEV_TX_OK;
}

void qnlemac_net_timeout(net_device* dev)
{
    dev->trans_start = jiffies;
    netif_wake_queue(dev);
}

irqreturn_t qnlemac_net_isr(int, void* dev_id)
{
    auto* p = static_cast<qnlemac_devctrl*>(dev_id);
    if (dma_r(p, DMA_IR) & 2) {
        spin_lock(&p->lock);
        // The ring interrupt stays masked while polling is due; qnlemac_enet_poll unmasks it when
        // it completes. A plain spin_lock is enough in the handler because the other places that
        // take this lock turn interrupts off.
        dma_w(p, DMA_IRMASK, dma_r(p, DMA_IRMASK) & ~2u);
        spin_unlock(&p->lock);
        if (!napi_disable_pending(&p->napi))
            napi_schedule(&p->napi);
    }
    if (mac_r(p, MAC_IR) & 1) {
        // Cleared before the waiter is woken, since the woken thread may start the next
        // transaction at once and its event must not be wiped out.
        mac_w(p, MAC_IR, 1);
        complete(&p->mdio_done);
    }
    return IRQ_HANDLED;
}

int qnlemac_enet_poll(napi_struct* napi, int budget)
{
    auto* p = container_of(napi, qnlemac_devctrl, napi);
    net_device* dev = p->dev;
    int work = 0;
    // The events are acknowledged before the ring is read, so a frame that lands during the loop
    // raises a new one instead of going unnoticed.
    rxch_w(p, CH_IR, 2);
    txch_w(p, CH_IR, 2);
    while (work < budget) {
        volatile dma_desc* d = p->rx_read;
        u32 w0 = desc_w0(d);
        // A slot that was emptied but not yet refilled also has DESC_OWN clear, so the address
        // test is needed to keep it from being taken twice.
        if ((w0 & DESC_OWN) || readl(&d->addr) == 0)
            break;
        if (!(w0 & DESC_EOP))
            printk(KERN_WARNING "qnlemac: fragments not supported\n");
        writel(0, &d->addr);
        int i = d - p->rx_first;
        p->rx_read = d == p->rx_last ? p->rx_first : d + 1;
        rx_buf* rb = &p->rx_bufs[i];
        dma_unmap_single(&p->pdev->dev, rb->dma_addr, rb->len, DMA_FROM_DEVICE);
        unsigned int len = (w0 >> 16) & 0xfff;
        dev->stats.rx_packets++;
        dev->stats.rx_bytes += len;
        sk_buff* skb = rb->skb;
        rb->skb = nullptr;
        if (w0 & 0x1f) {
            if (w0 & DESC_ERR_CRC)
                dev->stats.rx_crc_errors++;
            if (w0 & DESC_ERR_FRAME)
                dev->stats.rx_frame_errors++;
            if (w0 & DESC_ERR_LEN)
                dev->stats.rx_length_errors++;
            if (w0 & DESC_ERR_OV)
                dev->stats.rx_over_errors++;
            dev->stats.rx_errors++;
            dev->stats.rx_dropped++;
            dev_kfree_skb_any(skb);
        } else if (len < 6 + ETH_HLEN) {
            // A length the frame cannot have: dropped, not trusted.
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
            dev->stats.rx_dropped++;
            dev_kfree_skb_any(skb);
        } else {
            // Six bytes are not meant for the stack: the two skipped ahead of data and four at the
            // end. A length of 66 hands up 60 bytes, and the check above leaves at least the full
            // Ethernet header that eth_type_trans needs.
            skb_put(skb, len);
            skb_trim(skb, len - 6);
            skb->protocol = eth_type_trans(skb, dev);
            netif_receive_skb(skb);
        }
        work++;
    }
    assign_rx_buffers(dev);
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    int reclaimed = xmit_check_locked(p, dev);
    spin_unlock_irqrestore(&p->lock, flags);
    // With the budget used up more frames may be waiting; NAPI calls again, so the interrupt stays
    // masked.
    if (work >= budget)
        return budget;
    if (!reclaimed) {
        // Completed before the interrupt is unmasked. In the reverse order, an interrupt in
        // between would mask itself again while its napi_schedule had no effect, and reception
        // would stall.
        napi_complete(napi);
        spin_lock_irqsave(&p->lock, flags);
        dma_w(p, DMA_IRMASK, dma_r(p, DMA_IRMASK) | 2);
        spin_unlock_irqrestore(&p->lock, flags);
    }
    return work;
}

// Runs as work and not in the timer itself, because the MDIO reads sleep.
void qnlemac_link_status(work_struct* work)
{
    auto* p = container_of(work, qnlemac_devctrl, link_work);
    net_device* dev = p->dev;
    // Without a managed PHY there is nothing to ask, so the link is taken as up at 100 full and
    // reported when the carrier was off, and bit 0 of MAC_TXCTL is set for full duplex.
    if (p->phy_addr == QRNL_PHY_NONE) {
        if (!netif_carrier_ok(dev)) {
            printk(KERN_INFO "qnlemac: %s NIC Link is Up %s Mbps %s Duplex\n", dev->name, "100", "Full");
            netif_carrier_on(dev);
        }
        mac_w(p, MAC_TXCTL, mac_r(p, MAC_TXCTL) | 1);
        return;
    }
    ethtool_cmd cmd = {};
    mii_ethtool_gset(&p->mii, &cmd);
    int link = mii_link_ok(&p->mii);
    if (link && !netif_carrier_ok(dev)) {
        printk(KERN_INFO "qnlemac: %s NIC Link is Up %s Mbps %s Duplex\n", dev->name,
               ethtool_cmd_speed(&cmd) == SPEED_100 ? "100" : "10", cmd.duplex == DUPLEX_FULL ? "Full" : "Half");
        netif_carrier_on(dev);
    } else if (!link && netif_carrier_ok(dev)) {
        printk(KERN_INFO "qnlemac: %s NIC Link is Down\n", dev->name);
        netif_carrier_off(dev);
    }
    u32 txctl = mac_r(p, MAC_TXCTL);
    mac_w(p, MAC_TXCTL, cmd.duplex == DUPLEX_FULL ? (txctl | 1) : (txctl & ~1u));
}

void qnlemac_link_timer(unsigned long data)
{
    auto* p = reinterpret_cast<qnlemac_devctrl*>(data);
    schedule_work(&p->link_work);
    // Arms itself again, giving one run a second until qnlemac_net_close deletes the timer.
    mod_timer(&p->link_timer, jiffies + HZ);
}

void read_dma_state(qnlemac_devctrl* p, u32* rx, u32* tx)
{
    // Two 8-bit ring positions are cut out of the state word: 0x000a0006 yields receive 3 and
    // transmit 5.
    dma_w(p, DMA_STATE_SEL, 0x100);
    u32 st = dma_r(p, DMA_STATE);
    *rx = (st >> 1) & 0xff;
    *tx = (st >> 17) & 0xff;
}

int qnlemac_net_open(net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    mac_w(p, MAC_CTL, mac_r(p, MAC_CTL) | MAC_CTL_DISABLE);
    while (mac_r(p, MAC_CTL) & MAC_CTL_DISABLE)
        cpu_relax();
    mac_w(p, MAC_CTL, mac_r(p, MAC_CTL) | MAC_CTL_ENABLE);
    dma_w(p, DMA_CFG, dma_r(p, DMA_CFG) | 1);
    u32 rx, tx;
    read_dma_state(p, &rx, &tx);
    txch_w(p, CH_RING, desc_phys(p, p->tx_first));
    // Software has to fill the descriptor the engine will look at next, so the position comes from
    // the hardware: 5 means tx_first + 5.
    p->tx_next = p->tx_first + tx;
    // 0x460 contains neither RXCFG_PROMISC nor RXCFG_ALLMCAST, so opening drops both until
    // qnl_set_multicast_list sets them again.
    mac_w(p, MAC_RXCFG, 0x460);
    rxch_w(p, CH_CFG, rxch_r(p, CH_CFG) | 1);
    dma_w(p, DMA_IRMASK, dma_r(p, DMA_IRMASK) | 2);
    mod_timer(&p->link_timer, jiffies);
    netif_start_queue(dev);
    napi_enable(&p->napi);
    return 0;
}

int qnlemac_net_close(net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    // From here on qnlemac_net_isr no longer schedules the poll, and a running one has ended, so
    // receive slots are not consumed during the shutdown.
    napi_disable(&p->napi);
    netif_stop_queue(dev);
    rxch_w(p, CH_CFG, rxch_r(p, CH_CFG) & ~1u);
    mac_w(p, MAC_CTL, mac_r(p, MAC_CTL) | MAC_CTL_DISABLE);
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    dma_w(p, DMA_IRMASK, dma_r(p, DMA_IRMASK) & ~2u);
    spin_unlock_irqrestore(&p->lock, flags);
    // The timer goes first because it queues the work; the other way round, a late tick could
    // queue it again after the cancel. Waiting for the work can sleep, so p->lock is not held
    // here.
    del_timer_sync(&p->link_timer);
    cancel_work_sync(&p->link_work);
    spin_lock_irqsave(&p->lock, flags);
    // Buffers are freed whether or not they were sent. Their blocks and descriptor counts go back
    // to the pool, which brings tx_free back to NR_TX_DESC.
    while (p->tx_head) {
        tx_cb* cb = p->tx_head;
        p->tx_head = cb->next;
        p->tx_free += cb->nr_desc;
        if (cb->skb)
            dev_kfree_skb_any(cb->skb);
        cb->skb = nullptr;
        put_free_cb(p, cb);
    }
    p->tx_tail = nullptr;
    p->tx_first = p->tx_next = p->tx_ring;
    spin_unlock_irqrestore(&p->lock, flags);
    return 0;
}

int qnlemac_enet_ioctl(net_device* dev, ifreq* rq, int cmd)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    return generic_mii_ioctl(&p->mii, if_mii(rq), cmd, nullptr);
}

int qnlemac_get_settings(net_device* dev, ethtool_cmd* cmd)
{
    return mii_ethtool_gset(&static_cast<qnlemac_devctrl*>(netdev_priv(dev))->mii, cmd);
}

void qnlemac_get_drvinfo(net_device*, ethtool_drvinfo* info)
{
    strlcpy(info->driver, "qnlemac", sizeof(info->driver));
    strlcpy(info->version, "3.0", sizeof(info->version));
    strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
    strlcpy(info->bus_info, "platform", sizeof(info->bus_info));
}

int qnlemac_nway_reset(net_device* dev)
{
    return mii_nway_restart(&static_cast<qnlemac_devctrl*>(netdev_priv(dev))->mii);
}

u32 qnlemac_get_link(net_device* dev)
{
    return mii_link_ok(&static_cast<qnlemac_devctrl*>(netdev_priv(dev))->mii);
}

const ethtool_ops qnlemac_ethtool_ops = {
    .get_settings = qnlemac_get_settings,
    .get_drvinfo = qnlemac_get_drvinfo,
    .nway_reset = qnlemac_nway_reset,
    .get_link = qnlemac_get_link,
};

const net_device_ops qnlemac_netdev_ops = {
    .ndo_open = qnlemac_net_open,
    .ndo_stop = qnlemac_net_close,
    .ndo_start_xmit = qnlemac_net_xmit,
    .ndo_set_rx_mode = qnl_set_multicast_list,
    .ndo_set_mac_address = qnl_set_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = qnlemac_enet_ioctl,
    // The MAC's 10/100 frames carry 1500 bytes (its receive length register
    // is set for them, the descriptor's length field has 16 bits).
    .ndo_change_mtu = eth_change_mtu,
    .ndo_tx_timeout = qnlemac_net_timeout,
};

// Shared by failed probes and removal, and called with no interrupt handler installed. The
// channels are stopped before the buffers are freed, so that the engine does not write into memory
// already given back.
void qnlemac_uninit_dev(qnlemac_devctrl* p)
{
    txch_w(p, CH_CFG, 0);
    rxch_w(p, CH_CFG, 0);
    dma_w(p, DMA_IRMASK, 0);
    if (p->cbs) {
        while (p->tx_head) {
            tx_cb* cb = p->tx_head;
            p->tx_head = cb->next;
            if (cb->skb)
                dev_kfree_skb_any(cb->skb);
        }
    }
    if (p->rx_bufs)
        for (int i = 0; i < p->nr_rxdesc; i++)
            if (p->rx_bufs[i].skb)
                dev_kfree_skb_any(p->rx_bufs[i].skb);
    p->tx_head = p->tx_tail = p->free_head = p->free_tail = nullptr;
    p->tx_ring = p->tx_first = p->tx_last = p->tx_next = nullptr;
    p->rx_ring = p->rx_first = p->rx_last = p->rx_read = p->rx_refill = nullptr;
    kfree(p->cbs);
    p->cbs = nullptr;
    kfree(p->rx_bufs);
    p->rx_bufs = nullptr;
}

int qnlemac_drv_probe(platform_device* pdev)
{
    auto* pd = static_cast<qnlemac_platform_data*>(pdev->dev.platform_data);
    resource* res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!pd) {
        printk(KERN_WARNING "qnlemac: missing platform_data\n");
        return -ENODEV;
    }
    if (!res) {
        printk(KERN_WARNING "qnlemac: bad resource configuration\n");
        return -ENODEV;
    }
    u32 size = res->end + 1 - res->start;
    if (!request_mem_region(res->start, size, "qnlemac")) {
        printk(KERN_WARNING "qnlemac: can't request memory\n");
        return -ENODEV;
    }
    net_device* dev = alloc_etherdev(sizeof(qnlemac_devctrl));
    if (!dev) {
        printk(KERN_WARNING "qnlemac: can't alloc etherdev\n");
        release_mem_region(res->start, size);
        return -ENODEV;
    }
    SET_NETDEV_DEV(dev, &pdev->dev);
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    platform_set_drvdata(pdev, p);
    p->dev = dev;
    p->pdev = pdev;
    p->irq = platform_get_irq(pdev, 0);
    dev->irq = p->irq;
    p->phy_type = pd->phy_type;
    p->phy_addr = pd->phy_id;
    p->mii.phy_id = pd->phy_id;
    p->mii.phy_id_mask = 0x1f;
    p->mii.reg_num_mask = 0x1f;
    p->mii.dev = dev;
    p->mii.mdio_read = qnlemac_mdio_read;
    p->mii.mdio_write = qnlemac_mdio_write;
    p->window_start = res->start;
    p->window_size = size;
    p->mac = static_cast<u8 __iomem*>(ioremap_nocache(res->start, size));
    dev->base_addr = (unsigned long)p->mac;
    memcpy(dev->dev_addr, pd->macaddr, ETH_ALEN);
    p->rx_buf_size = RX_BUF_SIZE;
    p->nr_rxdesc = NR_RX_DESC;
    p->nr_txdesc = NR_TX_DESC;
    p->dma = p->mac + DMA_BASE;
    p->rxdma = p->mac + DMA_RXCHAN;
    p->txdma = p->mac + DMA_TXCHAN;

    p->cbs = static_cast<tx_cb*>(kcalloc(NR_TX_DESC, sizeof(tx_cb), GFP_KERNEL));
    p->rx_bufs = static_cast<rx_buf*>(kcalloc(NR_RX_DESC, sizeof(rx_buf), GFP_KERNEL));
    if (!p->cbs || !p->rx_bufs) {
        kfree(p->cbs);
        kfree(p->rx_bufs);
        iounmap(p->mac);
        free_netdev(dev);
        release_mem_region(res->start, size);
        return -ENODEV;
    }

    p->rx_ring = reinterpret_cast<volatile dma_desc*>(p->mac + RX_RING);
    // Address 0 in each slot tells assign_rx_buffers to fill it. The last descriptor carries
    // DESC_WRAP so that the engine returns to the start of the ring.
    for (int i = 0; i < NR_RX_DESC; i++)
        set_desc(&p->rx_ring[i], u32(RX_BUF_SIZE) << 16 | (i == NR_RX_DESC - 1 ? DESC_WRAP : 0), 0);
    p->rx_refill = p->rx_read = p->rx_first = p->rx_ring;
    p->rx_last = p->rx_ring + NR_RX_DESC - 1;
    p->tx_ring = reinterpret_cast<volatile dma_desc*>(p->mac + TX_RING);
    for (int i = 0; i < NR_TX_DESC; i++)
        set_desc(&p->tx_ring[i], i == NR_TX_DESC - 1 ? DESC_WRAP : 0, 0);
    p->tx_first = p->tx_next = p->tx_ring;
    p->tx_last = p->tx_ring + NR_TX_DESC - 1;
    p->tx_free = NR_TX_DESC;
    // Must be 1 before the first refill, which would otherwise return without posting a buffer.
    atomic_set(&p->rxbufs_lock, 1);

    assign_rx_buffers(dev);
    dma_w(p, DMA_0C, 0x80000068);
    for (int i = 0; i < NR_TX_DESC; i++)
        put_free_cb(p, &p->cbs[i]);

    dma_w(p, DMA_CFG, 0);
    dma_w(p, DMA_04, 5);
    dma_w(p, DMA_08, 0x34);
    for (u8 __iomem* ch : {p->txdma, p->rxdma}) {
        // Takes back the start made by assign_rx_buffers; qnlemac_net_open starts the receive
        // channel again.
        writel(0, ch + CH_CFG);
        writel(0x40, ch + CH_0C);
        writel(0, ch + CH_IRMASK);
        writel(7, ch + CH_IR);
        writel(2, ch + CH_IRMASK);
    }
    txch_w(p, CH_RING, desc_phys(p, p->tx_ring));
    rxch_w(p, CH_RING, desc_phys(p, p->rx_ring));

    u32 ctl;
    if (p->phy_type == 1) {
        dma_w(p, DMA_PHYROUTE, dma_r(p, DMA_PHYROUTE) & ~0x3000u);
        ctl = 0;
    } else {
        dma_w(p, DMA_PHYROUTE, (dma_r(p, DMA_PHYROUTE) & ~0x2000u) | 0x1000);
        ctl = MAC_CTL_EXTPHY;
    }
    for (int i = 0; i < 24; i++)
        mac_w(p, 0x200 + 4 * i, 0);
    for (int i = 0; i < 23; i++)
        mac_w(p, 0x280 + 4 * i, 0);
    mac_w(p, MAC_CTL, MAC_CTL_DISABLE);
    while (mac_r(p, MAC_CTL) & MAC_CTL_DISABLE)
        cpu_relax();
    mac_w(p, MAC_CTL, MAC_CTL_RESET);
    while (mac_r(p, MAC_CTL) & MAC_CTL_RESET)
        cpu_relax();
    mac_w(p, MAC_CTL, ctl);
    mac_w(p, MAC_RXCFG, 0x460);
    // 0x602 is 1538, the same as RX_BUF_SIZE; the receive limit and the buffer size have to move
    // together.
    mac_w(p, MAC_RXMAXLEN, 0x602);
    mac_w(p, MAC_TXMAXLEN, 0x600);
    mac_w(p, MAC_34, 0x180);
    mac_w(p, MAC_38, 1);
    mac_w(p, MAC_IRMASK, 0);
    mac_w(p, MAC_IR, 7);
    mac_w(p, MAC_TXCTL, 1);
    u32 rx, tx;
    read_dma_state(p, &rx, &tx);
    p->tx_next = p->tx_ring + tx;
    p->rx_refill = p->rx_read = p->rx_ring + rx;
    dma_w(p, DMA_IRMASK, 4);
    mac_w(p, MAC_IR, 1);
    mac_w(p, MAC_IRMASK, 1);

    int err;
    // The locks, the completion and the work are set up before request_irq, as the handler can run
    // as soon as it is installed.
    spin_lock_init(&p->lock);
    mutex_init(&p->mdio_mutex);
    init_completion(&p->mdio_done);
    INIT_WORK(&p->link_work, qnlemac_link_status);
    setup_timer(&p->link_timer, qnlemac_link_timer, (unsigned long)p);
    if (request_irq(p->irq, qnlemac_net_isr, 0, dev->name, p)) {
        printk(KERN_ERR "qnlemac: can't request IRQ\n");
        err = -ENODEV;
        goto out_uninit;
    }
    mac_w(p, MAC_MDIO_CFG, 0x9f);

    if (p->phy_addr == QRNL_PHY_PROBE) {
        int found = -1;
        // Tries addresses 1 to 31 and then 0, since 32 & 0x1f is 0.
        for (int i = 1; i <= 32 && found < 0; i++) {
            int addr = i & 0x1f;
            int v = qnlemac_mdio_read(dev, addr, MII_BMSR);
            if (v != 0 && v != 0xffff)
                found = addr;
        }
        if (found < 0) {
            printk(KERN_INFO "qnlemac: not registering interface #%d at 0x%08lx (no PHY detected)\n", pdev->id,
                   (unsigned long)p->window_start);
            err = -ENODEV;
            goto out_irq;
        }
        // Both copies are set: the MDIO functions test phy_addr, while the MII helpers address the
        // PHY by mii.phy_id.
        p->phy_addr = p->mii.phy_id = found;
    }
    if (p->phy_addr != QRNL_PHY_NONE) {
        qnlemac_mdio_write(dev, p->phy_addr, MII_BMCR, BMCR_RESET);
        udelay(1000);
        qnlemac_mdio_write(dev, p->phy_addr, MII_BMCR, 0x3200);
    } else {
        udelay(1000);
    }

    dev->netdev_ops = &qnlemac_netdev_ops;
    dev->ethtool_ops = &qnlemac_ethtool_ops;
    dev->watchdog_timeo = 2 * HZ;
    netif_napi_add(dev, &p->napi, qnlemac_enet_poll, 16);
    write_mac_address(dev);
    netdev_boot_setup_check(dev);
    // The link is unknown until the first link run reads the PHY.
    netif_carrier_off(dev);
    err = register_netdev(dev);
    if (err) {
        printk(KERN_ERR "qnlemac: can't register netdev\n");
        free_irq(p->irq, p);
        qnlemac_uninit_dev(p);
        iounmap(p->mac);
        free_netdev(dev);
        release_mem_region(res->start, size);
        return err;
    }
    printk(KERN_INFO "qnlemac: registered interface #%d at 0x%08lx as '%s' (%pM)\n", pdev->id,
           (unsigned long)p->window_start, dev->name, dev->dev_addr);
    // Linked in after registration succeeded, so qnlemac_get_device does not return a device whose
    // probe failed.
    p->next_dev = eth_root_dev;
    eth_root_dev = dev;
    return 0;

out_irq:
    free_irq(p->irq, p);
out_uninit:
    qnlemac_uninit_dev(p);
    iounmap(p->mac);
    free_netdev(dev);
    release_mem_region(res->start, size);
    return err;
}

int qnlemac_drv_remove(platform_device* pdev)
{
    auto* p = static_cast<qnlemac_devctrl*>(platform_get_drvdata(pdev));
    net_device* dev = p->dev;
    // A removed instance is never handed out again.
    for (net_device** pp = &eth_root_dev; *pp;) {
        auto* q = static_cast<qnlemac_devctrl*>(netdev_priv(*pp));
        if (*pp == dev) {
            *pp = q->next_dev;
            break;
        }
        pp = &q->next_dev;
    }
    // This closes a running interface, which waits for the link work. That work may itself be
    // waiting for an MDIO interrupt, so the handler is freed afterwards.
    unregister_netdev(dev);
    free_irq(p->irq, p);
    qnlemac_uninit_dev(p);
    iounmap(p->mac);
    release_mem_region(p->window_start, p->window_size);
    // Comes last because p lives inside dev and the calls above still read it.
    free_netdev(dev);
    return 0;
}

platform_driver qnlemac_driver = {
    .probe = qnlemac_drv_probe,
    .remove = qnlemac_drv_remove,
    .driver = {.name = "qnlemac"},
};

int __init net_olddevs_init(void)
{
    // No boot-time probes of old-style Ethernet units exist in this system;
    // units with a boot setting but no device stay unprobed.
    for (int num = 0; num < 8; num++)
        (void)netdev_boot_base("eth", num);
    return 0;
}
device_initcall(net_olddevs_init);

int __init qnlemac_module_init(void)
{
    printk(KERN_INFO "qnlemac: Quarnell STB 10/100 EMAC driver v3.0\n");
    return platform_driver_register(&qnlemac_driver);
}
device_initcall(qnlemac_module_init);

}  // namespace

extern "C" {

net_device* qnlemac_get_device(void) { return eth_root_dev; }
EXPORT_SYMBOL(qnlemac_get_device);

int qnlemac_get_free_txdesc(net_device* dev) { return static_cast<qnlemac_devctrl*>(netdev_priv(dev))->tx_free; }
EXPORT_SYMBOL(qnlemac_get_free_txdesc);

// Takes p->lock, so code already holding it has to call xmit_check_locked instead.
int qnlemac_xmit_check(net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    int n = xmit_check_locked(p, dev);
    spin_unlock_irqrestore(&p->lock, flags);
    return n;
}
EXPORT_SYMBOL(qnlemac_xmit_check);

// Takes no lock itself; qnlemac_xmit_multibuf calls it with p->lock held. It returns 1 without
// queuing when blocks or descriptors are used up, else 0. The buffer stays the caller's and must
// remain in place until it has been sent.
int qnlemac_xmit_fragment(int, unsigned char* buf, int len, u32 flags, net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    tx_cb* cb = take_free_cb(p);
    if (!cb)
        return 1;
    cb->nr_desc = 1;
    cb->skb = nullptr;
    if (p->tx_free == 0) {
        put_free_cb(p, cb);
        return 1;
    }
    u32 wrap;
    cb->desc = take_desc(p, &wrap);
    cb->dma_addr = dma_map_single(&p->pdev->dev, buf, len, DMA_TO_DEVICE);
    writel(cb->dma_addr, &cb->desc->addr);
    u32 w0 = (u32(len) << 16 | wrap) & ~(DESC_SOP | DESC_EOP | DESC_APPEND_CRC);
    writel(w0, &cb->desc->w0);
    // The caller's flags are cut down to SOP and EOP, so they cannot set other descriptor bits.
    // Ownership passes with this second write, as in qnlemac_net_xmit.
    writel(w0 | (flags & (DESC_SOP | DESC_EOP)) | DESC_OWN | DESC_APPEND_CRC, &cb->desc->w0);
    p->tx_free--;
    append_pending(p, cb);
    txch_w(p, CH_CFG, txch_r(p, CH_CFG) | 1);
    dev->stats.tx_bytes += len + 4;
    return 0;
}
EXPORT_SYMBOL(qnlemac_xmit_fragment);

int qnlemac_xmit_multibuf(int notused, unsigned char* b1, int l1, unsigned char* b2, int l2, unsigned char* b3, int l3,
                          net_device* dev)
{
    auto* p = static_cast<qnlemac_devctrl*>(netdev_priv(dev));
    // Reclaims until a pass finds nothing more, so finished descriptors are available before the
    // frame is queued.
    while (qnlemac_xmit_check(dev))
        ;
    unsigned long flags;
    // Held over the whole frame, so that qnlemac_net_xmit cannot put a packet between the SOP and
    // EOP descriptors.
    spin_lock_irqsave(&p->lock, flags);
    auto queue = [&](unsigned char* b, int l, u32 f) {
        // With the ring full, this spins with interrupts off, reclaiming sent descriptors until a
        // place opens up.
        while (qnlemac_xmit_fragment(notused, b, l, f, dev))
            xmit_check_locked(p, dev);
    };
    // The first missing buffer ends the frame: with b2 absent, b1 carries both SOP and EOP, and b3
    // is ignored. Without b1 nothing is sent and the result is still 0.
    if (l1 > 0 && b1) {
        if (l2 <= 0 || !b2) {
            queue(b1, l1, DESC_SOP | DESC_EOP);
        } else if (l3 <= 0 || !b3) {
            queue(b1, l1, DESC_SOP);
            queue(b2, l2, DESC_EOP);
        } else {
            queue(b1, l1, DESC_SOP);
            queue(b2, l2, 0);
            queue(b3, l3, DESC_EOP);
        }
    }
    spin_unlock_irqrestore(&p->lock, flags);
    return 0;
}
EXPORT_SYMBOL(qnlemac_xmit_multibuf);

}  // extern "C"
