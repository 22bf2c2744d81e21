// Generic request tags: a map from small numbers to the requests a
// queueing device holds, possibly shared by the queues of one adapter.
#include <drelm/blkdev.h>
#include <drelm/slab.h>
#include <drelm/bitops.h>
#include <drelm/string.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <asm/bitops.h>
#include "blk.h"

static unsigned int tag_map_words(int depth) { return BITS_TO_LONGS(depth); }

request* blk_queue_find_tag(request_queue* q, int tag)
{
    blk_queue_tag* bqt = q->queue_tags;
    if (unlikely(!bqt || tag < 0 || tag >= bqt->real_max_depth))
        return nullptr;
    return bqt->tag_index[tag];
}

static bool __blk_free_tags(blk_queue_tag* bqt)
{
    if (!atomic_dec_and_test(&bqt->refcnt))
        return false;
    BUG_ON(find_first_bit(bqt->tag_map, bqt->max_depth) < (unsigned long)bqt->max_depth);
    kfree(bqt->tag_index);
    kfree(bqt->tag_map);
    kfree(bqt);
    return true;
}

void __blk_queue_free_tags(request_queue* q)
{
    blk_queue_tag* bqt = q->queue_tags;
    if (!bqt)
        return;
    __blk_free_tags(bqt);
    q->queue_tags = nullptr;
    queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q);
}

void blk_free_tags(blk_queue_tag* bqt)
{
    if (unlikely(!__blk_free_tags(bqt)))
        BUG();
}

void blk_queue_free_tags(request_queue* q)
{
    queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q);
}

// Allocates the index and bitmap for a depth; nothing changes on failure.
static int init_tag_map(request_queue* q, blk_queue_tag* tags, int depth)
{
    if (q && depth > (int)q->nr_requests * 2) {
        depth = q->nr_requests * 2;
        printk(KERN_ERR "%s: adjusted depth to %d\n", __func__, depth);
    }
    request** tag_index = static_cast<request**>(kzalloc(depth * sizeof(request*), GFP_ATOMIC));
    unsigned long* tag_map =
        static_cast<unsigned long*>(kzalloc(tag_map_words(depth) * sizeof(unsigned long), GFP_ATOMIC));
    if (!tag_index || !tag_map) {
        kfree(tag_index);
        kfree(tag_map);
        return -ENOMEM;
    }
    tags->real_max_depth = depth;
    tags->max_depth = depth;
    tags->tag_index = tag_index;
    tags->tag_map = tag_map;
    return 0;
}

static blk_queue_tag* __blk_queue_init_tags(request_queue* q, int depth)
{
    blk_queue_tag* tags = static_cast<blk_queue_tag*>(kzalloc(sizeof(blk_queue_tag), GFP_ATOMIC));
    if (!tags)
        return nullptr;
    if (init_tag_map(q, tags, depth)) {
        kfree(tags);
        return nullptr;
    }
    atomic_set(&tags->refcnt, 1);
    return tags;
}

blk_queue_tag* blk_init_tags(int depth)
{
    return __blk_queue_init_tags(nullptr, depth);
}

int blk_queue_resize_tags(request_queue* q, int new_depth)
{
    blk_queue_tag* bqt = q->queue_tags;
    if (!bqt)
        return -ENXIO;

    // The arrays stay when they are large enough.  A depth cut back to
    // twice the request limit may fall below what is allocated: then the
    // old arrays stay too, so that no busy tag is lost by shrinking them.
    int target = new_depth;
    if (target > (int)q->nr_requests * 2 && (int)q->nr_requests * 2 <= bqt->real_max_depth) {
        target = q->nr_requests * 2;
        printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", target);
    }
    if (target <= bqt->real_max_depth) {
        bqt->max_depth = target;
        return 0;
    }
    if (atomic_read(&bqt->refcnt) != 1)
        return -EBUSY;

    request** tag_index = bqt->tag_index;
    unsigned long* tag_map = bqt->tag_map;
    int max_depth = bqt->real_max_depth;
    if (init_tag_map(q, bqt, new_depth))
        return -ENOMEM;
    memcpy(bqt->tag_index, tag_index, max_depth * sizeof(request*));
    memcpy(bqt->tag_map, tag_map, tag_map_words(max_depth) * sizeof(unsigned long));
    kfree(tag_index);
    kfree(tag_map);
    return 0;
}

int blk_queue_init_tags(request_queue* q, int depth, blk_queue_tag* tags)
{
    BUG_ON(tags && q->queue_tags && tags != q->queue_tags);

    if (!tags && !q->queue_tags) {
        tags = __blk_queue_init_tags(q, depth);
        if (!tags)
            return -ENOMEM;
    } else if (q->queue_tags) {
        int rc = blk_queue_resize_tags(q, depth);
        if (rc)
            return rc;
        queue_flag_set(QUEUE_FLAG_QUEUED, q);
        return 0;
    } else {
        atomic_inc(&tags->refcnt);
    }

    q->queue_tags = tags;
    queue_flag_set_unlocked(QUEUE_FLAG_QUEUED, q);
    INIT_LIST_HEAD(&q->tag_busy_list);
    return 0;
}

void blk_queue_end_tag(request_queue* q, request* rq)
{
    blk_queue_tag* bqt = q->queue_tags;
    int tag = rq->tag;

    BUG_ON(tag < 0 || tag >= bqt->real_max_depth);

    list_del_init(&rq->queuelist);
    rq->cmd_flags &= ~REQ_QUEUED;
    rq->tag = -1;

    if (unlikely(bqt->tag_index[tag] == nullptr))
        printk(KERN_ERR "%s: tag %d is missing\n", __func__, tag);
    bqt->tag_index[tag] = nullptr;

    if (unlikely(!test_bit(tag, bqt->tag_map))) {
        printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", __func__, tag);
        return;
    }
    // Orders the index entry's clearing before the tag is free again.
    clear_bit_unlock(tag, bqt->tag_map);
}

int blk_queue_start_tag(request_queue* q, request* rq)
{
    blk_queue_tag* bqt = q->queue_tags;

    if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
        printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", __func__, rq,
               rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
        BUG();
    }

    // Two tags stay for synchronous I/O so that writes cannot starve reads.
    int max_depth = bqt->max_depth;
    if (!rq_is_sync(rq) && max_depth > 1) {
        max_depth -= 2;
        if (!max_depth)
            max_depth = 1;
        if ((int)q->in_flight[0] > max_depth)
            return 1;
    }

    unsigned long tag;
    do {
        tag = find_first_zero_bit(bqt->tag_map, max_depth);
        if (tag >= (unsigned long)max_depth)
            return 1;
    } while (test_and_set_bit_lock(tag, bqt->tag_map));

    rq->cmd_flags |= REQ_QUEUED;
    rq->tag = tag;
    bqt->tag_index[tag] = rq;
    blk_start_request(rq);
    list_add(&rq->queuelist, &q->tag_busy_list);
    return 0;
}

void blk_queue_invalidate_tags(request_queue* q)
{
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &q->tag_busy_list) blk_requeue_request(q, rq_entry(pos));
}
