// Small shared services of the crypto API: the bounded request queue with
// its backlog mark, the "crypto" workqueue, and the counter increment and
// exclusive-or that the mode templates use.
#include "internal.h"
#include <drelm/export.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/unaligned.h>
#include <drelm/workqueue.h>

extern "C" {

workqueue_struct* kcrypto_wq;

void crypto_init_queue(crypto_queue* queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}

// -EINPROGRESS when queued within the limit; beyond it -EBUSY, queued
// anyway only when the request allows backlogging.
int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* request)
{
    int err = -EINPROGRESS;

    if (unlikely(queue->qlen >= queue->max_qlen)) {
        err = -EBUSY;
        if (!(request->flags & TFMF_MAY_BACKLOG))
            return err;
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }

    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}

void* __crypto_dequeue_request(crypto_queue* queue, unsigned int offset)
{
    if (unlikely(!queue->qlen))
        return nullptr;

    queue->qlen--;
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;

    list_head* request = queue->list.next;
    list_del(request);
    return (char*)list_entry(request, crypto_async_request, list) - offset;
}

crypto_async_request* crypto_dequeue_request(crypto_queue* queue)
{
    return static_cast<crypto_async_request*>(__crypto_dequeue_request(queue, 0));
}

int crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm)
{
    for (crypto_async_request* req : list_entries(&queue->list, &crypto_async_request::list)) {
        if (req->tfm == tfm)
            return 1;
    }
    return 0;
}

// Adds 1 to the big-endian number of size bytes at a, a word at a time
// from the end while whole words remain.
void crypto_inc(u8* a, unsigned int size)
{
    u8* end = a + size;

    for (; size >= 4; size -= 4) {
        end -= 4;
        u32 c = get_unaligned_be32(end) + 1;
        put_unaligned_be32(c, end);
        if (c)
            return;
    }
    for (; size; size--) {
        if (++*--end)
            return;
    }
}

void crypto_xor(u8* dst, const u8* src, unsigned int size)
{
    for (; size >= 4; size -= 4, dst += 4, src += 4) {
        u32 a, b;
        memcpy(&a, dst, 4);
        memcpy(&b, src, 4);
        a ^= b;
        memcpy(dst, &a, 4);
    }
    while (size--)
        *dst++ ^= *src++;
}

}  // extern "C"

static int __init crypto_wq_init(void)
{
    kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
    if (unlikely(!kcrypto_wq))
        return -ENOMEM;
    return 0;
}
device_initcall(crypto_wq_init);

EXPORT_SYMBOL_GPL(kcrypto_wq);
EXPORT_SYMBOL_GPL(crypto_init_queue);
EXPORT_SYMBOL_GPL(crypto_enqueue_request);
EXPORT_SYMBOL_GPL(__crypto_dequeue_request);
EXPORT_SYMBOL_GPL(crypto_dequeue_request);
EXPORT_SYMBOL_GPL(crypto_tfm_in_queue);
EXPORT_SYMBOL_GPL(crypto_inc);
EXPORT_SYMBOL_GPL(crypto_xor);
