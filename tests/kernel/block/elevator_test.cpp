// The scheduler framework: the "scheduler" text, switching by name, the
// one-way elevator order of the dispatch list and queue bypass.
#include "ramdisk.h"
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/mm.h>

namespace {

// A constructor cannot return the result of ramdisk_create, so it is kept in err, and each test
// checks it before using rd.q.
struct [[nodiscard]] ramdisk_guard {
    ramdisk rd;
    int err;
    explicit ramdisk_guard(sector_t sectors) { err = ramdisk_create(&rd, sectors, false); }
    ~ramdisk_guard() { ramdisk_destroy(&rd); }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_elevator, scheduler_text_and_switching)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    char* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));

    KEXPECT_STREQ(q->elevator->type->elevator_name, "noop");
    // The returned length counts the space after the last name and the line end: 12 characters
    // here.
    KEXPECT_EQ(elv_iosched_show(q, page), (ssize_t)strlen("[noop] cfq \n"));
    KEXPECT_STREQ(page, "[noop] cfq \n");

    // The current name with a line end changes nothing.
    elevator_queue* before = q->elevator;
    KEXPECT_EQ(elv_iosched_store(q, "noop\n", 5), (ssize_t)5);
    // Comparing the pointer, not the name, shows that the attached elevator_queue was kept and not
    // replaced by another noop one.
    KEXPECT_TRUE(q->elevator == before);
    KEXPECT_EQ(elv_iosched_store(q, "deadline", 8), (ssize_t)-EINVAL);
    KEXPECT_TRUE(q->elevator == before);

    // The text depends on this flag too: with it cleared the answer is "none", although the
    // scheduler is still attached. The flag is set again before the disk is destroyed.
    queue_flag_clear_unlocked(QUEUE_FLAG_STACKABLE, q);
    elv_iosched_show(q, page);
    KEXPECT_STREQ(page, "none\n");
    queue_flag_set_unlocked(QUEUE_FLAG_STACKABLE, q);

    // A type can be registered once.
    static elevator_type dup;
    // Only the name is filled in, so the refusal must come from the name and not from registering
    // the same object twice.
    strlcpy(dup.elevator_name, "noop", sizeof(dup.elevator_name));
    KEXPECT_EQ(elv_register(&dup), -EBUSY);
    kfree(page);
}

namespace {

// A sector of 0 ends the list, so a case may hold fewer than four requests but none at sector 0.
struct sort_case {
    sector_t sectors[4];
    sector_t expect[4];
};

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_elevator, dispatch_sort_is_one_way)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;

    static const sort_case cases[] = {
        // Requests at or past the boundary ascend first, then the rest.
        {{1200, 900, 1100, 0}, {1100, 1200, 900, 0}},
        {{500, 1500, 999, 1000}, {1000, 1500, 500, 999}},
    };
    for (const sort_case& c : cases) {
        request rqs[4];
        // The requests live on the stack, so the lock is held from the first insertion until the
        // list is emptied, and nobody else can take one from the queue.
        spin_lock_irq(q->queue_lock);
        // In the second case 1000 itself counts as past the boundary: 500 goes in first, 1500
        // before it, 999 after 500, and 1000 in front of 1500.
        q->end_sector = 1000;
        int n = 0;
        for (int i = 0; i < 4 && c.sectors[i]; i++, n++) {
            blk_rq_init(q, &rqs[i]);
            rqs[i].cmd_type = REQ_TYPE_FS;
            rqs[i].__sector = c.sectors[i];
            rqs[i].__data_len = 512;
            // The requests bypass the scheduler's own insertion, so the test counts them as sorted
            // by hand.
            q->nr_sorted++;
            elv_dispatch_sort(q, &rqs[i]);
        }
        int i = 0;
        for (request* rq : list_entries(&q->queue_head, &request::queuelist)) {
            // The walk goes on past four entries without reading expect, so a list that is too
            // long shows up in the count below.
            if (i < 4)
                KEXPECT_EQ(blk_rq_pos(rq), c.expect[i]);
            i++;
        }
        KEXPECT_EQ(i, n);
        // Resetting the head forgets the requests without completing them, before their stack
        // storage goes away.
        INIT_LIST_HEAD(&q->queue_head);
        spin_unlock_irq(q->queue_lock);
    }

    // A barrier stops later requests from passing it.
    request rqs[3];
    static const sector_t s[] = {100, 50, 10};
    spin_lock_irq(q->queue_lock);
    // With the boundary at 0 every sector is past it, so plain sorting would give 10, 50, 100. The
    // barrier keeps 100 in front, and only 50 and 10 are ordered behind it.
    q->end_sector = 0;
    for (int i = 0; i < 3; i++) {
        blk_rq_init(q, &rqs[i]);
        rqs[i].cmd_type = REQ_TYPE_FS;
        rqs[i].__sector = s[i];
        rqs[i].__data_len = 512;
        if (i == 0)
            rqs[i].cmd_flags |= REQ_SOFTBARRIER;
        q->nr_sorted++;
        elv_dispatch_sort(q, &rqs[i]);
    }
    static const sector_t expect[] = {100, 10, 50};
    int i = 0;
    for (request* rq : list_entries(&q->queue_head, &request::queuelist))
        KEXPECT_EQ(blk_rq_pos(rq), expect[i++]);
    INIT_LIST_HEAD(&q->queue_head);
    spin_unlock_irq(q->queue_lock);
}

KTEST_STAGE(KTEST_LATE, blk_elevator, nested_bypass)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    KEXPECT_FALSE(blk_queue_bypass(q));
    blk_queue_bypass_start(q);
    blk_queue_bypass_start(q);
    KEXPECT_EQ(q->bypass_depth, 2);
    blk_queue_bypass_end(q);
    // One of the two starts is still open, so a single end must not leave bypass.
    KEXPECT_TRUE(blk_queue_bypass(q));
    blk_queue_bypass_end(q);
    KEXPECT_FALSE(blk_queue_bypass(q));

    // In bypass a request carries no scheduler data.
    blk_queue_bypass_start(q);
    request* rq = blk_get_request(q, READ, GFP_KERNEL);
    KASSERT_TRUE(rq != nullptr);
    KEXPECT_FALSE(rq->cmd_flags & REQ_ELVPRIV);
    blk_put_request(rq);
    blk_queue_bypass_end(q);
    // The same call after bypass has ended now gets scheduler data, so the choice is made for each
    // allocation.
    rq = blk_get_request(q, READ, GFP_KERNEL);
    KASSERT_TRUE(rq != nullptr);
    KEXPECT_TRUE(rq->cmd_flags & REQ_ELVPRIV);
    blk_put_request(rq);
}
