// Ring buffers.  Only the producer writes `in` and only the consumer writes
// `out`; the barriers order the data against the counter updates, so one
// of each may run concurrently without a lock.
#include <drelm/kfifo.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

unsigned int kfifo_unused(__kfifo* fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

char* data_of(__kfifo* fifo) { return static_cast<char*>(fifo->data); }

// Byte position and lengths of the two parts of a transfer of len elements
// at counter off: up to the end of the buffer, then from its start.
struct ring_span {
    unsigned int off;    // bytes into the buffer
    unsigned int len;    // bytes in all
    unsigned int first;  // bytes in the first part
};

ring_span span_of(__kfifo* fifo, unsigned int len, unsigned int off)
{
    unsigned int size = (fifo->mask + 1) * fifo->esize;
    off = (off & fifo->mask) * fifo->esize;
    len *= fifo->esize;
    return {off, len, min(len, size - off)};
}

void kfifo_copy_in(__kfifo* fifo, const void* src, unsigned int len, unsigned int off)
{
    ring_span s = span_of(fifo, len, off);
    memcpy(data_of(fifo) + s.off, src, s.first);
    memcpy(data_of(fifo), static_cast<const char*>(src) + s.first, s.len - s.first);
    // The data must be visible before `in` moves.
    smp_wmb();
}

void kfifo_copy_out(__kfifo* fifo, void* dst, unsigned int len, unsigned int off)
{
    ring_span s = span_of(fifo, len, off);
    memcpy(dst, data_of(fifo) + s.off, s.first);
    memcpy(static_cast<char*>(dst) + s.first, data_of(fifo), s.len - s.first);
    // The data must be read before `out` moves.
    smp_wmb();
}

// Returns the elements not copied (a fault in the first part leaves the
// second unattempted); copied receives the bytes of the whole elements
// that were.
unsigned long kfifo_copy_from_user(__kfifo* fifo, const void* from, unsigned int len, unsigned int off,
                                   unsigned int* copied)
{
    ring_span s = span_of(fifo, len, off);
    unsigned long ret = copy_from_user(data_of(fifo) + s.off, from, s.first);
    if (unlikely(ret)) {
        ret = DIV_ROUND_UP(ret + s.len - s.first, fifo->esize);
    } else {
        ret = copy_from_user(data_of(fifo), static_cast<const char*>(from) + s.first, s.len - s.first);
        if (unlikely(ret))
            ret = DIV_ROUND_UP(ret, fifo->esize);
    }
    smp_wmb();
    *copied = (len - ret) * fifo->esize;
    return ret;
}

unsigned long kfifo_copy_to_user(__kfifo* fifo, void* to, unsigned int len, unsigned int off,
                                 unsigned int* copied)
{
    ring_span s = span_of(fifo, len, off);
    unsigned long ret = copy_to_user(to, data_of(fifo) + s.off, s.first);
    if (unlikely(ret)) {
        ret = DIV_ROUND_UP(ret + s.len - s.first, fifo->esize);
    } else {
        ret = copy_to_user(static_cast<char*>(to) + s.first, data_of(fifo), s.len - s.first);
        if (unlikely(ret))
            ret = DIV_ROUND_UP(ret, fifo->esize);
    }
    smp_wmb();
    *copied = (len - ret) * fifo->esize;
    return ret;
}

// Entries over one linear part, merging physically contiguous pages.
int setup_sgl_buf(scatterlist* sgl, char* buf, int nents, unsigned int len)
{
    if (!nents || !len)
        return 0;

    int n = 0;
    page* pg = virt_to_page(buf);
    unsigned int off = (unsigned long)buf & ~PAGE_MASK;
    unsigned int l = 0;

    while (len >= l + PAGE_SIZE - off) {
        l += PAGE_SIZE;
        buf += PAGE_SIZE;
        page* npage = virt_to_page(buf);
        if (page_to_phys(pg) != page_to_phys(npage) - l) {
            sg_set_page(sgl, pg, l - off, off);
            sgl = sg_next(sgl);
            if (++n == nents || !sgl)
                return n;
            pg = npage;
            len -= l - off;
            l = off = 0;
        }
    }
    sg_set_page(sgl, pg, len, off);
    return n + 1;
}

unsigned int setup_sgl(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, unsigned int off)
{
    ring_span s = span_of(fifo, len, off);
    unsigned int n = setup_sgl_buf(sgl, data_of(fifo) + s.off, nents, s.first);
    n += setup_sgl_buf(sgl + n, data_of(fifo), nents - n, s.len - s.first);
    return n;
}

// The record header: the length, low byte first, each byte at its own
// ring position.
unsigned int kfifo_peek_n(__kfifo* fifo, size_t recsize)
{
    const unsigned char* data = static_cast<unsigned char*>(fifo->data);
    unsigned int l = data[fifo->out & fifo->mask];
    if (recsize > 1)
        l |= data[(fifo->out + 1) & fifo->mask] << 8;
    return l;
}

void kfifo_poke_n(__kfifo* fifo, unsigned int n, size_t recsize)
{
    unsigned char* data = static_cast<unsigned char*>(fifo->data);
    data[fifo->in & fifo->mask] = (unsigned char)n;
    if (recsize > 1)
        data[(fifo->in + 1) & fifo->mask] = (unsigned char)(n >> 8);
}

unsigned int kfifo_out_copy_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize, unsigned int* n)
{
    *n = kfifo_peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out + recsize);
    return len;
}

}  // namespace

extern "C" {

// The size in elements is rounded up to a power of two.  Sizes that cannot
// be rounded (0, 1, above 2^31) and elements of size 0 are refused; a
// buffer whose byte size would not fit 32 bits cannot be allocated.
int __kfifo_alloc(__kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->data = nullptr;
    fifo->mask = 0;

    if (size < 2 || size > 0x80000000u || esize == 0)
        return -EINVAL;
    if (!is_power_of_2(size))
        size = roundup_pow_of_two(size);
    if ((u64)size * esize > 0xffffffffull)
        return -ENOMEM;

    fifo->data = kmalloc(size * esize, gfp_mask);
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(__kfifo* fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

// The capacity never exceeds the caller's buffer: a size that is not a
// power of two is rounded down.
int __kfifo_init(__kfifo* fifo, void* buffer, unsigned int size, size_t esize)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->data = buffer;
    fifo->mask = 0;

    if (esize == 0) {
        fifo->data = nullptr;
        return -EINVAL;
    }
    size /= esize;
    if (size < 2) {
        fifo->data = nullptr;
        return -EINVAL;
    }
    if (!is_power_of_2(size))
        size = rounddown_pow_of_two(size);
    fifo->mask = size - 1;
    return 0;
}

unsigned int __kfifo_in(__kfifo* fifo, const void* buf, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    kfifo_copy_in(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

unsigned int __kfifo_out_peek(__kfifo* fifo, void* buf, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(__kfifo* fifo, void* buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

int __kfifo_from_user(__kfifo* fifo, const void* from, unsigned long len, unsigned int* copied)
{
    len /= fifo->esize;
    unsigned int l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    unsigned long ret = kfifo_copy_from_user(fifo, from, len, fifo->in, copied);
    int err = 0;
    if (unlikely(ret)) {
        len -= ret;
        err = -EFAULT;
    }
    fifo->in += len;
    return err;
}

int __kfifo_to_user(__kfifo* fifo, void* to, unsigned long len, unsigned int* copied)
{
    len /= fifo->esize;
    unsigned int l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    unsigned long ret = kfifo_copy_to_user(fifo, to, len, fifo->out, copied);
    int err = 0;
    if (unlikely(ret)) {
        len -= ret;
        err = -EFAULT;
    }
    fifo->out += len;
    return err;
}

unsigned int __kfifo_dma_in_prepare(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len)
{
    unsigned int l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len)
{
    unsigned int l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = (1 << (recsize << 3)) - 1;
    return len > max ? max : len;
}

unsigned int __kfifo_len_r(__kfifo* fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

void __kfifo_skip_r(__kfifo* fifo, size_t recsize)
{
    unsigned int n = kfifo_peek_n(fifo, recsize);
    fifo->out += n + recsize;
}

// Header and data are written before `in` moves, so a reader never sees a
// partial record.
unsigned int __kfifo_in_r(__kfifo* fifo, const void* buf, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + recsize);
    fifo->in += len + recsize;
    return len;
}

unsigned int __kfifo_out_peek_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

// The part of the record that does not fit the caller's buffer is dropped.
unsigned int __kfifo_out_r(__kfifo* fifo, void* buf, unsigned int len, size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    fifo->out += n + recsize;
    return len;
}

int __kfifo_from_user_r(__kfifo* fifo, const void* from, unsigned long len, unsigned int* copied,
                        size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo)) {
        *copied = 0;
        return 0;
    }
    kfifo_poke_n(fifo, len, recsize);
    if (unlikely(kfifo_copy_from_user(fifo, from, len, fifo->in + recsize, copied))) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->in += len + recsize;
    return 0;
}

int __kfifo_to_user_r(__kfifo* fifo, void* to, unsigned long len, unsigned int* copied, size_t recsize)
{
    if (fifo->in == fifo->out) {
        *copied = 0;
        return 0;
    }
    unsigned int n = kfifo_peek_n(fifo, recsize);
    if (len > n)
        len = n;
    if (unlikely(kfifo_copy_to_user(fifo, to, len, fifo->out + recsize, copied))) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->out += n + recsize;
    return 0;
}

unsigned int __kfifo_dma_in_prepare_r(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                      size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in + recsize);
}

void __kfifo_dma_in_finish_r(__kfifo* fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    kfifo_poke_n(fifo, len, recsize);
    fifo->in += len + recsize;
}

unsigned int __kfifo_dma_out_prepare_r(__kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in - fifo->out)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out + recsize);
}

void __kfifo_dma_out_finish_r(__kfifo* fifo, size_t recsize)
{
    unsigned int len = kfifo_peek_n(fifo, recsize);
    fifo->out += len + recsize;
}

}  // extern "C"
