// Completion of requests in the block softirq, on the CPU that submitted them
// or one sharing its cache.
#include <drelm/blkdev.h>
#include <drelm/interrupt.h>
#include <drelm/softirq.h>
#include <drelm/percpu.h>
#include <drelm/cpumask.h>
#include <drelm/irqflags.h>
#include <drelm/init.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"
#include <drelm/sched.h>

static DEFINE_PER_CPU(list_head, blk_cpu_done);

static void blk_done_softirq(softirq_action*)
{
    LIST_HEAD(local_list);
    local_irq_disable();
    list_head* cpu_list = this_cpu_ptr(&blk_cpu_done);
    list_replace_init(cpu_list, &local_list);
    local_irq_enable();

    while (!list_empty(&local_list)) {
        request* rq = list_entry(local_list.next, request, csd.list);
        list_del_init(&rq->csd.list);
        rq->q->softirq_done_fn(rq);
    }
}

// Runs on the target CPU by the cross-CPU call.
static void trigger_softirq(void* data)
{
    request* rq = static_cast<request*>(data);
    unsigned long flags;
    local_irq_save(flags);
    list_head* list = this_cpu_ptr(&blk_cpu_done);
    list_add_tail(&rq->csd.list, list);
    if (list->next == &rq->csd.list)
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
    local_irq_restore(flags);
}

static bool raise_blk_irq(int cpu, request* rq)
{
    if (cpu_online(cpu)) {
        call_single_data* data = &rq->csd;
        data->func = trigger_softirq;
        data->info = rq;
        data->flags = 0;
        __smp_call_function_single(cpu, data, 0);
        return false;
    }
    return true;
}

void __blk_complete_request(request* req)
{
    request_queue* q = req->q;
    BUG_ON(!q->softirq_done_fn);

    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    int ccpu = cpu;
    bool shared = false;
    if (req->cpu != -1) {
        ccpu = req->cpu;
        if (!blk_queue_flag(q, QUEUE_FLAG_SAME_FORCE))
            shared = cpus_share_cache(cpu, ccpu);
    }

    if (ccpu == cpu || shared || raise_blk_irq(ccpu, req)) {
        list_head* list = this_cpu_ptr(&blk_cpu_done);
        list_add_tail(&req->csd.list, list);
        if (list->next == &req->csd.list)
            raise_softirq_irqoff(BLOCK_SOFTIRQ);
    }
    local_irq_restore(flags);
}

void blk_complete_request(request* req)
{
    if (!blk_mark_rq_complete(req))
        __blk_complete_request(req);
}

int __init blk_softirq_init(void)
{
    int i;
    for_each_possible_cpu(i) INIT_LIST_HEAD(&per_cpu(blk_cpu_done, i));
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    return 0;
}
subsys_initcall(blk_softirq_init);
