// Byte rings with an optional packet mode (3-byte header: length high,
// length low, status).  The ring takes no lock: its users serialise.
#include <drelm/dvb/dvb_ringbuffer.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

// The ring keeps only the pointer to data, so the caller's buffer must outlive it. Of the len
// bytes, at most len - 1 can hold data at once.
extern "C" void dvb_ringbuffer_init(dvb_ringbuffer* rbuf, void* data, size_t len)
{
    rbuf->pread = rbuf->pwrite = 0;
    rbuf->data = (u8*)data;
    rbuf->size = (ssize_t)len;
    rbuf->error = 0;
    init_waitqueue_head(&rbuf->queue);
    spin_lock_init(&rbuf->lock);
    rbuf->waitable = 1;
}
EXPORT_SYMBOL(dvb_ringbuffer_init);

// Equal indices always mean empty, so a writer must never fill the last free byte: a full ring
// would look the same.
extern "C" int dvb_ringbuffer_empty(dvb_ringbuffer* rbuf) { return rbuf->pread == rbuf->pwrite; }
EXPORT_SYMBOL(dvb_ringbuffer_empty);

extern "C" ssize_t dvb_ringbuffer_free(dvb_ringbuffer* rbuf)
{
    ssize_t free = rbuf->pread - rbuf->pwrite;
    // Equal indices must take this branch too, so that an empty ring yields size - 1 rather than
    // -1. With size 10, pread 3 and pwrite 8, -5 becomes 5 and the result is 4.
    if (free <= 0)
        free += rbuf->size;
    return free - 1;
}
EXPORT_SYMBOL(dvb_ringbuffer_free);

extern "C" ssize_t dvb_ringbuffer_avail(dvb_ringbuffer* rbuf)
{
    ssize_t avail = rbuf->pwrite - rbuf->pread;
    // A negative difference means the unread data wraps past the end: size 10, pread 8 and pwrite
    // 3 give -5, hence 5 bytes.
    if (avail < 0)
        avail += rbuf->size;
    return avail;
}
EXPORT_SYMBOL(dvb_ringbuffer_avail);

extern "C" void dvb_ringbuffer_flush(dvb_ringbuffer* rbuf)
{
    // Unread data is dropped by moving the read index alone; reset instead puts both indices back
    // to 0.
    rbuf->pread = rbuf->pwrite;
    rbuf->error = 0;
}

extern "C" void dvb_ringbuffer_reset(dvb_ringbuffer* rbuf)
{
    rbuf->pread = rbuf->pwrite = 0;
    rbuf->error = 0;
}

extern "C" void dvb_ringbuffer_flush_spinlock_wakeup(dvb_ringbuffer* rbuf)
{
    unsigned long flags;
    spin_lock_irqsave(&rbuf->lock, flags);
    dvb_ringbuffer_flush(rbuf);
    spin_unlock_irqrestore(&rbuf->lock, flags);
    // Sleepers on the queue are woken after the lock is dropped, so they need not spin on it.
    wake_up(&rbuf->queue);
}
EXPORT_SYMBOL(dvb_ringbuffer_flush_spinlock_wakeup);

// Nothing here compares len with the fill level; callers check dvb_ringbuffer_avail first, or
// pread would run past pwrite.
extern "C" ssize_t dvb_ringbuffer_read_user(dvb_ringbuffer* rbuf, u8* buf, size_t len)
{
    size_t todo = len;
    // With size 10, pread 8 and len 5, 2 bytes come from the end and 3 from the start, leaving
    // pread at 3. A read ending exactly at size needs no split, as the modulo below brings pread
    // to 0.
    if (rbuf->pread + (ssize_t)len > rbuf->size) {
        size_t split = rbuf->size - rbuf->pread;
        if (copy_to_user(buf, rbuf->data + rbuf->pread, split))
            return -EFAULT;
        buf += split;
        todo -= split;
        rbuf->pread = 0;
    }
    if (copy_to_user(buf, rbuf->data + rbuf->pread, todo))
        return -EFAULT;
    rbuf->pread = (rbuf->pread + todo) % rbuf->size;
    return (ssize_t)len;
}
EXPORT_SYMBOL(dvb_ringbuffer_read_user);

extern "C" void dvb_ringbuffer_read(dvb_ringbuffer* rbuf, u8* buf, size_t len)
{
    size_t todo = len;
    if (rbuf->pread + (ssize_t)len > rbuf->size) {
        size_t split = rbuf->size - rbuf->pread;
        memcpy(buf, rbuf->data + rbuf->pread, split);
        buf += split;
        todo -= split;
        rbuf->pread = 0;
    }
    memcpy(buf, rbuf->data + rbuf->pread, todo);
    rbuf->pread = (rbuf->pread + todo) % rbuf->size;
}
EXPORT_SYMBOL(dvb_ringbuffer_read);

// The caller must ensure len is at most dvb_ringbuffer_free, since unread bytes would otherwise be
// overwritten.
extern "C" ssize_t dvb_ringbuffer_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len)
{
    size_t todo = len;
    if (rbuf->pwrite + (ssize_t)len > rbuf->size) {
        size_t split = rbuf->size - rbuf->pwrite;
        memcpy(rbuf->data + rbuf->pwrite, buf, split);
        buf += split;
        todo -= split;
        rbuf->pwrite = 0;
    }
    memcpy(rbuf->data + rbuf->pwrite, buf, todo);
    rbuf->pwrite = (rbuf->pwrite + todo) % rbuf->size;
    return (ssize_t)len;
}
EXPORT_SYMBOL(dvb_ringbuffer_write);

namespace {
// The modulo lets callers pass idx + 1 or idx + 2 even when a header straddles the end of the
// buffer.
u8 ring_byte(dvb_ringbuffer* rbuf, size_t idx) { return rbuf->data[idx % rbuf->size]; }
}

// Needs len + 3 free bytes and a len that fits in 16 bits; 300 is stored as 1, 44. The return
// value counts the payload without the header.
extern "C" ssize_t dvb_ringbuffer_pkt_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len)
{
    const u8 hdr[3] = {(u8)(len >> 8), (u8)len, DVB_RINGBUFFER_PKT_READY};
    for (u8 b : hdr) {
        rbuf->data[rbuf->pwrite] = b;
        rbuf->pwrite = (rbuf->pwrite + 1) % rbuf->size;
    }
    return dvb_ringbuffer_write(rbuf, buf, len);
}

// Copies part of the packet at idx; to_user selects the kind of destination.
static ssize_t pkt_copy(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len, bool to_user)
{
    size_t pktlen = (size_t)ring_byte(rbuf, idx) << 8 | ring_byte(rbuf, idx + 1);
    // The cast turns a negative offset into a huge value, so it is rejected here as well. An
    // offset equal to pktlen passes and copies 0 bytes.
    if ((size_t)offset > pktlen)
        return -EINVAL;
    // Reads are cut at the packet's end: pktlen 100, offset 90 and len 20 copy 10 bytes. pread
    // never moves here, so a packet can be read repeatedly until it is disposed.
    if (offset + len > pktlen)
        len = pktlen - offset;
    idx = (idx + DVB_RINGBUFFER_PKTHDRSIZE + offset) % rbuf->size;
    size_t todo = len;
    size_t split = (ssize_t)(idx + len) > rbuf->size ? rbuf->size - idx : 0;
    if (split > 0) {
        if (to_user) {
            if (copy_to_user(buf, rbuf->data + idx, split))
                return -EFAULT;
        } else {
            memcpy(buf, rbuf->data + idx, split);
        }
        buf += split;
        todo -= split;
        idx = 0;
    }
    if (to_user) {
        if (copy_to_user(buf, rbuf->data + idx, todo))
            return -EFAULT;
    } else {
        memcpy(buf, rbuf->data + idx, todo);
    }
    return (ssize_t)len;
}

extern "C" ssize_t dvb_ringbuffer_pkt_read_user(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len)
{
    return pkt_copy(rbuf, idx, offset, buf, len, true);
}

extern "C" ssize_t dvb_ringbuffer_pkt_read(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len)
{
    return pkt_copy(rbuf, idx, offset, buf, len, false);
}

// Packets may be disposed in any order, but space is reclaimed only from the oldest onwards. If B
// follows A and B is disposed first, pread stays at A; disposing A then skips both.
extern "C" void dvb_ringbuffer_pkt_dispose(dvb_ringbuffer* rbuf, size_t idx)
{
    rbuf->data[(idx + 2) % rbuf->size] = DVB_RINGBUFFER_PKT_DISPOSED;
    while (dvb_ringbuffer_avail(rbuf) > DVB_RINGBUFFER_PKTHDRSIZE) {
        if (ring_byte(rbuf, rbuf->pread + 2) != DVB_RINGBUFFER_PKT_DISPOSED)
            break;
        size_t pktlen = (size_t)ring_byte(rbuf, rbuf->pread) << 8 | ring_byte(rbuf, rbuf->pread + 1);
        rbuf->pread = (rbuf->pread + pktlen + DVB_RINGBUFFER_PKTHDRSIZE) % rbuf->size;
    }
}

// Pass -1 to start at the oldest packet, then the index last returned to continue. Disposed
// packets are skipped, and -1 comes back when no ready one is found, with *pktlen left unset.
extern "C" ssize_t dvb_ringbuffer_pkt_next(dvb_ringbuffer* rbuf, size_t idx, size_t* pktlen)
{
    ssize_t consumed;
    size_t curpktlen;
    if (idx == (size_t)-1) {
        idx = rbuf->pread;
        consumed = 0;
    } else {
        curpktlen = (size_t)ring_byte(rbuf, idx) << 8 | ring_byte(rbuf, idx + 1);
        idx = (idx + curpktlen + DVB_RINGBUFFER_PKTHDRSIZE) % rbuf->size;
        // consumed is the distance from pread to idx and keeps the walk below from passing pwrite.
        // With size 100, pread 90 and idx 5, -85 becomes 15.
        consumed = (ssize_t)idx - rbuf->pread;
        if (consumed < 0)
            consumed += rbuf->size;
    }
    while (dvb_ringbuffer_avail(rbuf) - consumed > DVB_RINGBUFFER_PKTHDRSIZE) {
        curpktlen = (size_t)ring_byte(rbuf, idx) << 8 | ring_byte(rbuf, idx + 1);
        if (ring_byte(rbuf, idx + 2) == DVB_RINGBUFFER_PKT_READY) {
            *pktlen = curpktlen;
            return (ssize_t)idx;
        }
        consumed += curpktlen + DVB_RINGBUFFER_PKTHDRSIZE;
        idx = (idx + curpktlen + DVB_RINGBUFFER_PKTHDRSIZE) % rbuf->size;
    }
    return -1;
}
