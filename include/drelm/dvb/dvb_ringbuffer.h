// Byte rings shared by the demux, DVR and CA devices.
#pragma once

#include <drelm/types.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>

extern "C" {
struct dvb_ringbuffer {
    u8* data;
    ssize_t size;
    ssize_t pread;
    ssize_t pwrite;
    int error;
    wait_queue_head queue;
    spinlock_t lock;
    int waitable;
};

#define DVB_RINGBUFFER_PKTHDRSIZE 3
#define DVB_RINGBUFFER_PKT_READY 0
#define DVB_RINGBUFFER_PKT_DISPOSED 1

void dvb_ringbuffer_init(dvb_ringbuffer* rbuf, void* data, size_t len);
int dvb_ringbuffer_empty(dvb_ringbuffer* rbuf);
ssize_t dvb_ringbuffer_free(dvb_ringbuffer* rbuf);
ssize_t dvb_ringbuffer_avail(dvb_ringbuffer* rbuf);
void dvb_ringbuffer_reset(dvb_ringbuffer* rbuf);
void dvb_ringbuffer_flush(dvb_ringbuffer* rbuf);
void dvb_ringbuffer_flush_spinlock_wakeup(dvb_ringbuffer* rbuf);
ssize_t dvb_ringbuffer_read_user(dvb_ringbuffer* rbuf, u8* buf, size_t len);
void dvb_ringbuffer_read(dvb_ringbuffer* rbuf, u8* buf, size_t len);
ssize_t dvb_ringbuffer_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len);
ssize_t dvb_ringbuffer_pkt_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len);
ssize_t dvb_ringbuffer_pkt_read_user(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len);
ssize_t dvb_ringbuffer_pkt_read(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len);
void dvb_ringbuffer_pkt_dispose(dvb_ringbuffer* rbuf, size_t idx);
ssize_t dvb_ringbuffer_pkt_next(dvb_ringbuffer* rbuf, size_t idx, size_t* pktlen);
}
