// Attaching bios to requests.
#include <drelm/blkdev.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/err.h>
#include <drelm/sched.h>
#include <asm/thread_info.h>
#include "blk.h"

// Builds requests around user memory, user vectors, kernel memory or a chain of ready bios. The
// entry points obtain a bio that maps or copies the buffer and mostly attach it through
// blk_rq_append_bio, which initialises an empty request with blk_rq_bio_prep and otherwise extends
// the tail if ll_back_merge_fn agrees. The vector path calls blk_rq_bio_prep directly, so it sets
// the request's bio list rather than adding to it. User mappings hold an extra bio reference,
// which blk_rq_unmap_user drops when it undoes them.
void blk_rq_bio_prep(request_queue* q, request* rq, bio* b)
{
    // The kind of transfer comes from the bio.
    rq->cmd_flags |= b->bi_rw & REQ_WRITE;
    if (bio_has_data(b)) {
        // Clearing BIO_SEG_VALID and recounting ignores any cached count. The recount covers this
        // bio alone, even if bi_next is set.
        rq->nr_phys_segments = b->bi_phys_segments = 0;
        rq->buffer = static_cast<char*>(bio_data(b));
        bio_clear_flag(b, BIO_SEG_VALID);
        blk_recount_segments(q, b);
        rq->nr_phys_segments = b->bi_phys_segments;
    }
    rq->__data_len = b->bi_size;
    rq->bio = rq->biotail = b;
    if (b->bi_bdev)
        rq->rq_disk = b->bi_bdev->bd_disk;
}

// On -EINVAL the bio has not been linked and is still the caller's to release.
int blk_rq_append_bio(request_queue* q, request* rq, bio* b)
{
    if (!rq->bio) {
        blk_rq_bio_prep(q, rq, b);
        return 0;
    }
    if (!ll_back_merge_fn(q, rq, b))
        return -EINVAL;
    rq->biotail->bi_next = b;
    rq->biotail = b;
    rq->__data_len += b->bi_size;
    return 0;
}

// Undoes one bio's mapping: unpins user pages or copies a bounce buffer
// back and frees it.
static int __blk_rq_unmap_user(bio* b)
{
    int ret = 0;
    if (b) {
        if (bio_flagged(b, BIO_USER_MAPPED))
            ret = bio_unmap_user(b);
        else
            ret = bio_uncopy_user(b);
    }
    return ret;
}

// Returns the number of bytes mapped or a negative errno; blk_rq_map_user advances by that number
// rather than by len.
static int __blk_rq_map_user(request_queue* q, request* rq, rq_map_data* map_data, void* ubuf,
                             unsigned int len, gfp_t gfp_mask)
{
    int reading = rq_data_dir(rq) == READ;
    unsigned long uaddr = (unsigned long)ubuf;
    bio* b;
    // Buffers the device can reach directly are pinned; others bounce.
    if (uaddr & queue_dma_alignment(q) || len & q->dma_pad_mask || map_data)
        b = bio_copy_user(q, map_data, uaddr, len, reading, gfp_mask);
    else
        b = bio_map_user(q, nullptr, uaddr, len, reading, gfp_mask);
    if (IS_ERR(b))
        return PTR_ERR(b);
    if (map_data && map_data->null_mapped)
        bio_set_flag(b, BIO_NULL_MAPPED);

    bio* orig_bio = b;
    // The caller keeps a reference until the request is unmapped.
    bio_get(b);
    int ret = blk_rq_append_bio(q, rq, b);
    if (!ret)
        return b->bi_size;

    bio_endio(b, 0);
    __blk_rq_unmap_user(orig_bio);
    bio_put(b);
    return ret;
}

int blk_rq_map_user(request_queue* q, request* rq, rq_map_data* map_data, void* ubuf, unsigned long len,
                    gfp_t gfp_mask)
{
    // The limit is in 512-byte sectors: 1024 sectors allow 524288 bytes.
    if (len > (queue_max_hw_sectors(q) << 9))
        return -EINVAL;
    if (!len)
        return -EINVAL;
    // A null buffer is accepted only when map_data says that it is meant.
    if (!ubuf && (!map_data || !map_data->null_mapped))
        return -EINVAL;

    unsigned long bytes_read = 0;
    bio* first = nullptr;
    int ret;
    while (bytes_read != len) {
        unsigned long uaddr = (unsigned long)ubuf;
        unsigned long map_len = min_t(size_t, len - bytes_read, BIO_MAX_SIZE);
        // With 4 KiB pages and a 256-page limit, 1 MiB starting 512 bytes into a page touches 257
        // pages; taking one page off the length brings it back to 256.
        unsigned long end = (uaddr + map_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long start = uaddr >> PAGE_SHIFT;
        // An unaligned start makes the piece span one page more.
        if (end - start > BIO_MAX_PAGES)
            map_len -= PAGE_SIZE;

        ret = __blk_rq_map_user(q, rq, map_data, ubuf, map_len, gfp_mask);
        if (ret < 0)
            goto unmap_rq;
        // The head is kept for the flag test and for unwinding, as later pieces are added behind
        // it.
        if (!first)
            first = rq->bio;
        bytes_read += ret;
        ubuf = static_cast<char*>(ubuf) + ret;
        if (map_data)
            map_data->offset += ret;
    }

    // blk_rq_map_sg pads the length only of requests that carry REQ_COPY_USER.
    if (!bio_flagged(first, BIO_USER_MAPPED))
        rq->cmd_flags |= REQ_COPY_USER;
    rq->buffer = nullptr;
    return 0;

unmap_rq:
    // If the very first piece failed, first is still null and the unmap does nothing; otherwise it
    // releases all the pieces attached so far.
    blk_rq_unmap_user(first);
    rq->bio = nullptr;
    return ret;
}

// A bio shorter than len is an error here, because unlike blk_rq_map_user the vector path has no
// loop to map the rest.
static int finish_map_iov(request_queue* q, request* rq, bio* b, unsigned int len)
{
    if (b->bi_size != len) {
        // Undo the mapping with a reference of our own, so that ending the
        // bio does not free it under us.
        bio_get(b);
        bio_endio(b, 0);
        __blk_rq_unmap_user(b);
        return -EINVAL;
    }
    if (!bio_flagged(b, BIO_USER_MAPPED))
        rq->cmd_flags |= REQ_COPY_USER;
    // This reference is the one that blk_rq_unmap_user puts.
    bio_get(b);
    blk_rq_bio_prep(q, rq, b);
    rq->buffer = nullptr;
    return 0;
}

static int map_iov_copy(request_queue* q, request* rq, rq_map_data* map_data, const sg_iovec* iov,
                             int iov_count, unsigned int len, gfp_t gfp_mask)
{
    bio* b = bio_copy_user_iov(q, map_data, iov, iov_count, rq_data_dir(rq) == READ, gfp_mask);
    if (IS_ERR(b))
        return PTR_ERR(b);
    return finish_map_iov(q, rq, b, len);
}

static int map_iov_pin(request_queue* q, request* rq, const sg_iovec* iov, int iov_count,
                            unsigned int len, gfp_t gfp_mask)
{
    bio* b = bio_map_user_iov(q, nullptr, iov, iov_count, rq_data_dir(rq) == READ, gfp_mask);
    if (IS_ERR(b))
        return PTR_ERR(b);
    return finish_map_iov(q, rq, b, len);
}

// An empty vector fails the whole call, and a single misaligned one sends the whole list down the
// copying path.
int blk_rq_map_user_iov(request_queue* q, request* rq, rq_map_data* map_data, const sg_iovec* iov,
                        int iov_count, unsigned int len, gfp_t gfp_mask)
{
    if (!iov || iov_count <= 0)
        return -EINVAL;

    bool unaligned = false;
    for (int i = 0; i < iov_count; i++) {
        unsigned long uaddr = (unsigned long)iov[i].iov_base;
        if (!iov[i].iov_len)
            return -EINVAL;
        // Every vector's address must suit the DMA alignment.
        if (uaddr & queue_dma_alignment(q))
            unaligned = true;
    }
    if (unaligned || (q->dma_pad_mask & len) || map_data)
        return map_iov_copy(q, rq, map_data, iov, iov_count, len, gfp_mask);
    return map_iov_pin(q, rq, iov, iov_count, len, gfp_mask);
}

// Walks from b along bi_next, so it must be given the head of the chain. An error does not stop
// the walk: the remaining bios are still released and the first error is returned.
int blk_rq_unmap_user(bio* b)
{
    int ret = 0;
    while (b) {
        bio* mapped_bio = b;
        // For a bounced bio the mapping to undo belongs to the bio in bi_private, while the link
        // and the reference to drop belong to the one in the chain.
        if (unlikely(bio_flagged(b, BIO_BOUNCED)))
            mapped_bio = static_cast<bio*>(b->bi_private);
        int ret2 = __blk_rq_unmap_user(mapped_bio);
        if (ret2 && !ret)
            ret = ret2;
        // bi_next is read before the put, which may free the bio.
        mapped_bio = b;
        b = b->bi_next;
        bio_put(mapped_bio);
    }
    return ret;
}

// Buffers on the caller's kernel stack are always copied: the stack may
// be freed or reused before a device is done with it.
static bool object_on_current_stack(const void* p, unsigned int len)
{
    unsigned long stack = (unsigned long)current_thread_info();
    unsigned long a = (unsigned long)p;
    // Tests for overlap, not just the start: with a stack at 0x8000, a buffer at 0x7ff0 of 0x20
    // bytes ends at 0x8010 and counts as on the stack.
    return a + len > stack && a < stack + THREAD_SIZE;
}

int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned int len, gfp_t gfp_mask)
{
    int reading = rq_data_dir(rq) == READ;
    if (len > (queue_max_hw_sectors(q) << 9))
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;

    unsigned long addr = (unsigned long)kbuf;
    bool do_copy = (addr & queue_dma_alignment(q)) || object_on_current_stack(kbuf, len);
    bio* b = do_copy ? bio_copy_kern(q, kbuf, len, gfp_mask, reading) : bio_map_kern(q, kbuf, len, gfp_mask);
    if (IS_ERR(b))
        return PTR_ERR(b);

    // The direction must be set before the append, since blk_rq_bio_prep copies REQ_WRITE from the
    // bio into the request.
    if (!reading)
        b->bi_rw |= REQ_WRITE;
    if (do_copy)
        rq->cmd_flags |= REQ_COPY_USER;

    int ret = blk_rq_append_bio(q, rq, b);
    if (unlikely(ret)) {
        bio_put(b);
        return ret;
    }
    rq->buffer = nullptr;
    return 0;
}

// Failures come back as ERR_PTR values, not null. The bios must already be chained through
// bi_next; appending them in that order writes the same links again, so the walk is not disturbed.
request* blk_make_request(request_queue* q, bio* b, gfp_t gfp_mask)
{
    request* rq = blk_get_request(q, bio_is_write(b) ? WRITE : READ, gfp_mask);
    if (unlikely(!rq))
        return (request*)ERR_PTR(-ENOMEM);
    for (; b; b = b->bi_next) {
        int ret = blk_rq_append_bio(q, rq, b);
        if (unlikely(ret)) {
            blk_put_request(rq);
            return (request*)ERR_PTR(ret);
        }
    }
    return rq;
}
