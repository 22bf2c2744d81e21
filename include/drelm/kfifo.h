// Lock-free single-producer, single-consumer ring buffers of fixed-size
// elements.  The capacity is a power of two, so the free-running in and out
// counters wrap at 2^32 and are reduced by a mask.  Record mode (byte
// elements) puts a 1- or 2-byte length header before each record.
#pragma once

#include <drelm/gfp.h>
#include <drelm/scatterlist.h>
#include <drelm/spinlock.h>

extern "C" {
struct __kfifo {
    unsigned int in;
    unsigned int out;
    unsigned int mask;   // capacity - 1; 0 without a buffer
    unsigned int esize;  // element size in bytes
    void* data;
};

int __kfifo_alloc(__kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(__kfifo* fifo);
int __kfifo_init(__kfifo* fifo, void* buffer, unsigned int size, size_t esize);
unsigned int __kfifo_in(__kfifo* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(__kfifo* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_peek(__kfifo* fifo, void* buf, unsigned int len);
int __kfifo_from_user(__kfifo* fifo, const void* from, unsigned long len, unsigned int* copied);
int __kfifo_to_user(__kfifo* fifo, void* to, unsigned long len, unsigned int* copied);
unsigned int __kfifo_dma_in_prepare(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(__kfifo* fifo, const void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(__kfifo* fifo, size_t recsize);
void __kfifo_skip_r(__kfifo* fifo, size_t recsize);
int __kfifo_from_user_r(__kfifo* fifo, const void* from, unsigned long len, unsigned int* copied,
                        size_t recsize);
int __kfifo_to_user_r(__kfifo* fifo, void* to, unsigned long len, unsigned int* copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                      size_t recsize);
void __kfifo_dma_in_finish_r(__kfifo* fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t recsize);
void __kfifo_dma_out_finish_r(__kfifo* fifo, size_t recsize);
}

// A byte fifo; other element sizes use the __kfifo routines directly.
typedef __kfifo kfifo;

static inline unsigned int kfifo_size(const __kfifo* fifo) { return fifo->mask + 1; }
static inline unsigned int kfifo_len(const __kfifo* fifo) { return fifo->in - fifo->out; }
static inline unsigned int kfifo_avail(const __kfifo* fifo) { return kfifo_size(fifo) - kfifo_len(fifo); }
static inline bool kfifo_is_empty(const __kfifo* fifo) { return fifo->in == fifo->out; }
static inline bool kfifo_is_full(const __kfifo* fifo) { return kfifo_len(fifo) > fifo->mask; }
static inline bool kfifo_initialized(const __kfifo* fifo) { return fifo->mask != 0; }
static inline void kfifo_reset(__kfifo* fifo) { fifo->in = fifo->out = 0; }
// Only safe with no producer running.
static inline void kfifo_reset_out(__kfifo* fifo) { fifo->out = fifo->in; }

static inline int kfifo_alloc(__kfifo* fifo, unsigned int size, gfp_t gfp_mask)
{
    return __kfifo_alloc(fifo, size, 1, gfp_mask);
}
static inline int kfifo_init(__kfifo* fifo, void* buffer, unsigned int size) { return __kfifo_init(fifo, buffer, size, 1); }
static inline void kfifo_free(__kfifo* fifo) { __kfifo_free(fifo); }
static inline unsigned int kfifo_in(__kfifo* fifo, const void* buf, unsigned int n) { return __kfifo_in(fifo, buf, n); }
static inline unsigned int kfifo_out(__kfifo* fifo, void* buf, unsigned int n) { return __kfifo_out(fifo, buf, n); }
static inline unsigned int kfifo_out_peek(__kfifo* fifo, void* buf, unsigned int n)
{
    return __kfifo_out_peek(fifo, buf, n);
}

// After a DMA transfer into or out of the prepared space.
static inline void kfifo_dma_in_finish(__kfifo* fifo, unsigned int len) { fifo->in += len; }
static inline void kfifo_dma_out_finish(__kfifo* fifo, unsigned int len) { fifo->out += len; }

// Several producers or consumers need the caller's lock.
static inline unsigned int kfifo_in_spinlocked(__kfifo* fifo, const void* buf, unsigned int n, spinlock_t* lock)
{
    spin_lock_irqsave_guard g(lock);
    return __kfifo_in(fifo, buf, n);
}
static inline unsigned int kfifo_out_spinlocked(__kfifo* fifo, void* buf, unsigned int n, spinlock_t* lock)
{
    spin_lock_irqsave_guard g(lock);
    return __kfifo_out(fifo, buf, n);
}
