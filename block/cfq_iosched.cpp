// The completely-fair-queuing I/O scheduler: one sector-sorted queue per
// process and direction kind, queues waiting on service trees ordered by a
// time key, slices sized by I/O priority.  This file holds the records'
// life, the tunables and the per-request hooks; choosing and serving the
// active queue is cfq_service.cpp.
#include "cfq.h"
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <asm/barrier.h>
#include <limits.h>
#include <asm/page.h>
#include <asm/traps.h>
#include "blk.h"

// Carries a request from arrival to the point where it can be dispatched. cfq_set_request binds it
// to a cfq_queue, cfq_insert_request files it in that queue's fifo and sector tree, puts a queue
// that had no work on the service, priority and group trees, and decides whether the newcomer
// takes the disk; cfq_put_request ends the binding. A queue lives by its reference count:
// requests, context slots, arranged merges and the shared async slots hold references, and the
// last cfq_put_queue frees it. QF_ON_RR, the tree links and the busy counters describe one state,
// so cfq_add_cfqq_rr and cfq_del_cfqq_rr change them together.
static kmem_cache* cfq_pool;

// Defaults of the tunables, in milliseconds where they are times.
static constexpr unsigned int cfq_quantum_default = 8;
// Indexed by the sync flag, as are the slices below: async requests expire after 250 ms, sync ones
// after 125 ms.
static constexpr unsigned int cfq_fifo_expire_default[2] = {250, 125};
// In KiB; cfq_choose_req doubles it to get 512-byte sectors, so the default allows 32768 sectors
// backwards.
static constexpr unsigned int cfq_back_max_default = 16 * 1024;
// A factor, not a time: a backward seek counts as this many times its length.
static constexpr unsigned int cfq_back_penalty_default = 2;
// Not constexpr, unlike its neighbours, because cfq_init may raise the async entry.
static unsigned int cfq_slice_default[2] = {40, 100};
static constexpr unsigned int cfq_slice_async_rq_default = 2;
static unsigned int cfq_slice_idle_default = 8;
// Zero turns idling on behalf of a group off; cfq_init sets it to zero again.
static unsigned int cfq_group_idle_default = 0;
static constexpr unsigned int cfq_target_latency_default = 300;

// ---------------------------------------------------------------------------
// Slices.

unsigned int cfq_prio_slice(cfq_state* cfqd, bool sync, unsigned short prio)
{
    // Priority 4 gets exactly the base slice. Each step above or below adds or removes base /
    // CFQ_SLICE_SCALE, so priority 0 gains four such steps and priority 7 loses three. The
    // division comes first and drops its remainder, so a base smaller than the scale gives the
    // same slice for all priorities.
    unsigned int base = cfqd->cfq_slice[sync];
    WARN_ON(prio >= IOPRIO_BE_NR);
    return base + (base / CFQ_SLICE_SCALE * (4 - (int)prio));
}

unsigned int cfq_prio_to_slice(cfq_state* cfqd, cfq_queue* cfqq)
{
    // The idle class is stored with priority 7, so its queues get the shortest slice of their
    // kind.
    return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

// A running average of the busy queues of a class, quick to rise and slow
// to fall.
static unsigned int cfq_group_get_avg_queues(cfq_group_state* cfqg, bool rt)
{
    // The count covers the group's whole class, sync and async types together, not one service
    // tree.
    unsigned int busy = cfq_group_busy_queues_wl(rt ? RT_WORKLOAD : BE_WORKLOAD, cfqg);
    unsigned int& avg = cfqg->busy_queues_avg[rt];
    unsigned int min_q = avg < busy ? avg : busy;
    unsigned int max_q = avg < busy ? busy : avg;
    // The larger of old average and present count weighs three to one, and adding 2 rounds to
    // nearest. With an average of 1 and 5 busy queues the result is (15 + 1 + 2) / 4 = 4, nearly
    // there in one step; with an average of 5 and 1 busy queue it is also 4, only one step down.
    avg = (3 * max_q + min_q + 2) / 4;
    return avg;
}

static unsigned int cfq_group_slice(cfq_state* cfqd, cfq_group_state* cfqg)
{
    // vfraction is a fixed-point share with CFQ_SERVICE_SHIFT fraction bits, so 1 <<
    // CFQ_SERVICE_SHIFT yields the whole target latency. The product is formed in 64 bits because
    // it can exceed 32 bits before the shift.
    return (unsigned long long)cfqd->cfq_target_latency * cfqg->vfraction >> CFQ_SERVICE_SHIFT;
}

unsigned int cfq_scaled_cfqq_slice(cfq_state* cfqd, cfq_queue* cfqq)
{
    // Without cfq_latency the priority slice is returned as it stands. With it, four busy sync
    // queues of 100 ticks and a group slice of 300 expect 400 ticks; the slice becomes 100 * 300 /
    // 400 = 75, well above the floor of 2 * 8 * 100 / 100 = 16.
    unsigned int slice = cfq_prio_to_slice(cfqd, cfqq);
    if (cfqd->cfq_latency) {
        // Scale the slice down so that every busy queue of the class is
        // served within the latency target.
        unsigned int iq = cfq_group_get_avg_queues(cfqq->cfqg, cfq_class_rt(cfqq));
        unsigned int sync_slice = cfqd->cfq_slice[1];
        unsigned int expect_latency = sync_slice * iq;
        unsigned int group_slice = cfq_group_slice(cfqd, cfqq->cfqg);
        // Entering the branch proves expect_latency, and so sync_slice, to be nonzero; both are
        // divisors below.
        if (expect_latency > group_slice) {
            unsigned int base_low_slice = 2 * cfqd->cfq_slice_idle;
            // The floor follows the queue's own slice, so priorities stay apart when many queues
            // squeeze the slices. Capping it at the unscaled slice keeps this code from ever
            // lengthening a slice.
            unsigned int low_slice = base_low_slice * slice / sync_slice;
            if (low_slice > slice)
                low_slice = slice;
            unsigned int scaled = slice * group_slice / expect_latency;
            slice = scaled > low_slice ? scaled : low_slice;
        }
    }
    return slice;
}

bool cfq_slice_used(const cfq_queue* cfqq)
{
    // A new slice has no valid end yet: cfq_preempt_queue sets slice_end to 0 together with this
    // flag. Comparing it with jiffies would make a slice that has not begun look used up.
    if (cfqq_flag(cfqq, QF_SLICE_NEW))
        return false;
    return !time_before(jiffies, cfqq->slice_end);
}

bool cfq_io_thinktime_big(cfq_state* cfqd, cfq_think_time* tt, bool group_idle)
{
    // Until enough samples are in, the mean says little, and the process gets the benefit of the
    // doubt.
    if (!sample_valid(tt->ttime_samples))
        return false;
    unsigned long slice = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
    return tt->ttime_mean > slice;
}

bool cfq_should_idle(cfq_state* cfqd, cfq_queue* cfqq)
{
    cfq_service_tree* st = cfqq->service_tree;
    // A zero cfq_slice_idle turns this idling off altogether, and idle-class queues never hold the
    // disk waiting.
    if (!cfqd->cfq_slice_idle || cfqq_class(cfqq) == IDLE_WORKLOAD)
        return false;
    // A device that queues and does not seek gains nothing from waiting.
    if (cfqq_flag(cfqq, QF_IDLE_WINDOW) && !(blk_queue_flag(cfqd->queue, QUEUE_FLAG_NONROT) && cfqd->hw_tag == 1))
        return true;
    // The last queue of its tree idles so that its workload keeps the disk.
    return st && st->count == 1 && cfq_cfqq_sync(cfqq) && !cfq_io_thinktime_big(cfqd, &st->ttime, false);
}

// ---------------------------------------------------------------------------
// The group's place on the group tree.

static void cfq_rb_erase(rb_node* n, cfq_service_tree* root)
{
    // The cached leftmost node must not outlive its place in the tree. It is cleared rather than
    // moved to the successor. The count is lowered here, so the root passed in must be the tree
    // that really holds the node.
    if (root->left == n)
        root->left = nullptr;
    rb_erase(n, &root->rb);
    RB_CLEAR_NODE(n);
    --root->count;
}

// Keys are compared as signed distances from the tree's minimum, not as raw values, which keeps
// the order right when vdisktime wraps.
static s64 cfqg_key(cfq_service_tree* st, cfq_group_state* cfqg) { return cfqg->vdisktime - st->min_vdisktime; }

static void __cfq_group_service_tree_add(cfq_service_tree* st, cfq_group_state* cfqg)
{
    rb_node** p = &st->rb.rb_node;
    rb_node* parent = nullptr;
    s64 key = cfqg_key(st, cfqg);
    bool left = true;
    while (*p) {
        parent = *p;
        cfq_group_state* g = rb_entry(parent, cfq_group_state, rb_node);
        // Equal keys go right, so a group waits behind those that came earlier with the same key.
        if (key < cfqg_key(st, g)) {
            p = &parent->rb_left;
        } else {
            p = &parent->rb_right;
            left = false;
        }
    }
    // Having gone left at every step, or met an empty tree, means the new node is the leftmost
    // one.
    if (left)
        st->left = &cfqg->rb_node;
    rb_link_node(&cfqg->rb_node, parent, p);
    rb_insert_color(&cfqg->rb_node, &st->rb);
    st->count++;
}

void cfq_group_service_tree_add(cfq_service_tree* st, cfq_group_state* cfqg)
{
    // Must be called off the tree. Pending weights are taken over only here, before leaf_weight is
    // added to the sum, so that cfq_group_service_tree_del later subtracts the same number. A
    // pending weight of 0 means no change.
    BUG_ON(!RB_EMPTY_NODE(&cfqg->rb_node));
    cfqg->weight = cfqg->new_weight ? cfqg->new_weight : cfqg->weight;
    cfqg->leaf_weight = cfqg->new_leaf_weight ? cfqg->new_leaf_weight : cfqg->leaf_weight;
    cfqg->new_weight = cfqg->new_leaf_weight = 0;
    __cfq_group_service_tree_add(st, cfqg);

    // The group's share of the disk: its weight among the active ones.
    cfqg->nr_active++;
    cfqg->children_weight += cfqg->leaf_weight;
    // The weight has already been added to children_weight, so the quotient cannot exceed 1 <<
    // CFQ_SERVICE_SHIFT, the value reached when leaf_weight makes up the whole sum. A quotient
    // that rounds down to 0 is raised to 1, so an active group keeps a nonzero share.
    unsigned int vfr = (1u << CFQ_SERVICE_SHIFT) * cfqg->leaf_weight / cfqg->children_weight;
    cfqg->vfraction = vfr ? vfr : 1;
}

void cfq_group_service_tree_del(cfq_service_tree* st, cfq_group_state* cfqg)
{
    // The mirror of the add. The node may already be off the tree, hence the test before erasing;
    // weight and active count are undone in either case, so each add needs exactly one del.
    cfqg->children_weight -= cfqg->leaf_weight;
    if (!--cfqg->nr_active)
        cfqg->vfraction = 0;
    if (!RB_EMPTY_NODE(&cfqg->rb_node))
        cfq_rb_erase(&cfqg->rb_node, st);
}

static void cfq_group_notify_queue_add(cfq_state* cfqd, cfq_group_state* cfqg)
{
    cfq_service_tree* st = &cfqd->grp_service_tree;
    // Counts the group's queues; the group enters the tree with the first of them, and further
    // queues change nothing but the count.
    cfqg->nr_cfqq++;
    if (!RB_EMPTY_NODE(&cfqg->rb_node))
        return;
    // A group coming back waits behind the others.
    rb_node* n = rb_last(&st->rb);
    // Being placed after the last group denies a group credit for the time it was away. In an
    // empty tree it starts at the minimum, where its key is 0.
    if (n)
        cfqg->vdisktime = rb_entry(n, cfq_group_state, rb_node)->vdisktime + CFQ_IDLE_DELAY;
    else
        cfqg->vdisktime = st->min_vdisktime;
    cfq_group_service_tree_add(st, cfqg);
}

static void cfq_group_notify_queue_del(cfq_state* cfqd, cfq_group_state* cfqg)
{
    // Pairs with cfq_group_notify_queue_add. When the last queue goes, the group leaves the tree
    // and forgets the workload slice it had saved, so a later return does not resume it.
    BUG_ON(cfqg->nr_cfqq < 1);
    if (--cfqg->nr_cfqq)
        return;
    cfq_group_service_tree_del(&cfqd->grp_service_tree, cfqg);
    cfqg->saved_wl_slice = 0;
}

// ---------------------------------------------------------------------------
// Queues on their service and priority trees.

static unsigned long cfq_slice_offset(cfq_state* cfqd, cfq_queue* cfqq)
{
    // Lower priorities start further back, more so the more queues wait.
    return (unsigned long)((long)(cfqq->cfqg->nr_cfqq - 1) *
                           ((long)cfq_prio_slice(cfqd, true, 0) - (long)cfq_prio_to_slice(cfqd, cfqq)));
}

void cfq_service_tree_add(cfq_state* cfqd, cfq_queue* cfqq, bool add_front)
{
    // The tree follows from class and type, both of which can change while a queue waits, so the
    // target tree may differ from the one it is linked on.
    cfq_service_tree* st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
    unsigned long rb_key;
    bool new_cfqq = true;

    if (cfq_class_idle(cfqq)) {
        rb_key = CFQ_IDLE_DELAY;
        rb_node* last = rb_last(&st->rb);
        // Idle queues go CFQ_IDLE_DELAY behind the last one in the tree. A queue that is itself
        // last must not be measured against its own key, or each call would push it further out.
        if (last && last != &cfqq->rb_node)
            rb_key += rb_entry(last, cfq_queue, rb_node)->rb_key;
        else
            rb_key += jiffies;
    } else if (!add_front) {
        // What was left of the last slice moves the queue forward; an
        // overrun moves it back.
        rb_key = cfq_slice_offset(cfqd, cfqq) + jiffies;
        // At jiffies 5000 with no offset, 30 unused ticks give the key 4970 and an overrun of 20
        // gives 5020. The remainder is zeroed at once so that it counts one time only.
        rb_key -= cfqq->slice_resid;
        cfqq->slice_resid = 0;
    } else {
        // Unsigned wrap-around makes this a subtraction of 1000 from the first queue's key, or
        // from jiffies if the tree is empty, which puts the queue ahead of all others by
        // time_before.
        rb_key = (unsigned long)-1000;
        cfq_queue* first = cfq_rb_first(st);
        rb_key += first ? first->rb_key : jiffies;
    }

    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        new_cfqq = false;
        // Neither key nor tree has changed, so the queue already stands where it belongs and the
        // relinking is spared.
        if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
            return;
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }

    bool left = true;
    rb_node* parent = nullptr;
    rb_node** p = &st->rb.rb_node;
    cfqq->service_tree = st;
    while (*p) {
        parent = *p;
        cfq_queue* other = rb_entry(parent, cfq_queue, rb_node);
        // time_before compares by signed difference, so the order holds across a jiffies wrap.
        // Equal keys go right, behind earlier arrivals.
        if (time_before(rb_key, other->rb_key)) {
            p = &parent->rb_left;
        } else {
            p = &parent->rb_right;
            left = false;
        }
    }
    if (left)
        st->left = &cfqq->rb_node;
    cfqq->rb_key = rb_key;
    rb_link_node(&cfqq->rb_node, parent, p);
    rb_insert_color(&cfqq->rb_node, &st->rb);
    st->count++;
    // A queue that was merely moved is already in the group's count, and the front case is used by
    // cfq_preempt_queue on a queue already on the round-robin list. Counting either again would
    // keep nr_cfqq from returning to zero.
    if (add_front || !new_cfqq)
        return;
    cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

// Priorities beyond the last list share it, so the result is always a valid index.
static unsigned short prio_index(unsigned short prio) { return prio < CFQ_PRIO_LISTS ? prio : CFQ_PRIO_LISTS - 1; }

// Searches for the queue whose next request starts exactly at the sector. On a miss it returns
// null, and ret_parent and rb_link name the place where a new node would go. Each queue in the
// tree must have a next_rq, since its position is the key.
cfq_queue* cfq_prio_tree_lookup(rb_root* root, sector_t sector, rb_node** ret_parent, rb_node*** rb_link)
{
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    cfq_queue* cfqq = nullptr;
    while (*p) {
        parent = *p;
        cfqq = rb_entry(parent, cfq_queue, p_node);
        sector_t pos = blk_rq_pos(cfqq->next_rq);
        if (sector > pos) {
            p = &(*p)->rb_right;
        } else if (sector < pos) {
            p = &(*p)->rb_left;
        } else {
            break;
        }
        // Forgets the node just passed, so that running off the bottom returns null and not the
        // last queue seen.
        cfqq = nullptr;
    }
    *ret_parent = parent;
    if (rb_link)
        *rb_link = p;
    return cfqq;
}

void cfq_prio_tree_add(cfq_state* cfqd, cfq_queue* cfqq)
{
    // The root is remembered in p_root because org_ioprio may have changed since the insertion;
    // working it out again could name the wrong tree. A null p_root means the queue is in no
    // priority tree.
    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
    if (cfq_class_idle(cfqq) || !cfqq->next_rq)
        return;

    cfqq->p_root = &cfqd->prio_trees[prio_index(cfqq->org_ioprio)];
    rb_node* parent;
    rb_node** p;
    // A sector has room for one queue. A second queue whose next request starts at the same sector
    // stays out, with p_root null to show that there is nothing to erase.
    if (!cfq_prio_tree_lookup(cfqq->p_root, blk_rq_pos(cfqq->next_rq), &parent, &p)) {
        rb_link_node(&cfqq->p_node, parent, p);
        rb_insert_color(&cfqq->p_node, cfqq->p_root);
    } else {
        cfqq->p_root = nullptr;
    }
}

void cfq_resort_rr_list(cfq_state* cfqd, cfq_queue* cfqq)
{
    // Off the round-robin list there is nothing to sort, so callers need not check first.
    if (cfqq_flag(cfqq, QF_ON_RR)) {
        cfq_service_tree_add(cfqd, cfqq, false);
        cfq_prio_tree_add(cfqd, cfqq);
    }
}

static void cfq_add_cfqq_rr(cfq_state* cfqd, cfq_queue* cfqq)
{
    BUG_ON(cfqq_flag(cfqq, QF_ON_RR));
    // The flag has to be set before the resort, which ignores queues without it. The service-tree
    // insertion then also counts the queue in its group.
    cfqq_mark(cfqq, QF_ON_RR);
    cfqd->busy_queues++;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues++;
    cfq_resort_rr_list(cfqd, cfqq);
}

// Undoes cfq_add_cfqq_rr in full: flag, both trees, group count and busy counters. The caller must
// know that the queue is on the list, and either tree link may already be gone.
void cfq_del_cfqq_rr(cfq_state* cfqd, cfq_queue* cfqq)
{
    BUG_ON(!cfqq_flag(cfqq, QF_ON_RR));
    cfqq_clear(cfqq, QF_ON_RR);
    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }
    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
    cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
    BUG_ON(!cfqd->busy_queues);
    cfqd->busy_queues--;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues--;
}

// ---------------------------------------------------------------------------
// Requests inside a queue.

// The better of two requests to serve next from the head position: sync
// before async, priority before plain, then the shorter seek with backward
// seeks made dearer and long ones treated as a wrap-around.
request* cfq_choose_req(cfq_state* cfqd, request* rq1, request* rq2, sector_t last)
{
    constexpr unsigned int RQ1_WRAP = 1, RQ2_WRAP = 2;
    // Covers two nulls as well, since rq2 is then null and is returned.
    if (!rq1 || rq1 == rq2)
        return rq2;
    if (!rq2)
        return rq1;
    if (rq_is_sync(rq1) != rq_is_sync(rq2))
        return rq_is_sync(rq1) ? rq1 : rq2;
    if ((rq1->cmd_flags ^ rq2->cmd_flags) & REQ_PRIO)
        return (rq1->cmd_flags & REQ_PRIO) ? rq1 : rq2;

    sector_t s1 = blk_rq_pos(rq1), s2 = blk_rq_pos(rq2);
    // Converts KiB to sectors: 16384 KiB become 32768 sectors.
    sector_t back_max = (sector_t)cfqd->cfq_back_max * 2;
    sector_t d1 = 0, d2 = 0;
    unsigned int wrap = 0;

    // With the head at 1000 and a penalty of 2, a request at 1100 costs 100 and one at 960 costs
    // 40 * 2 = 80, so the backward one wins; at 940 it would cost 120 and lose.
    if (s1 >= last)
        d1 = s1 - last;
    else if (s1 + back_max >= last)
        d1 = (last - s1) * cfqd->cfq_back_penalty;
    else
        wrap |= RQ1_WRAP;

    if (s2 >= last)
        d2 = s2 - last;
    else if (s2 + back_max >= last)
        d2 = (last - s2) * cfqd->cfq_back_penalty;
    else
        wrap |= RQ2_WRAP;

    switch (wrap) {
    case 0:
        if (d1 < d2)
            return rq1;
        if (d2 < d1)
            return rq2;
        // At equal cost the higher sector wins, which keeps the head moving forward.
        return s1 >= s2 ? rq1 : rq2;
    case RQ2_WRAP:
        return rq1;
    case RQ1_WRAP:
        return rq2;
    default:
        // Both lie too far behind the head, so a long seek back is needed anyway; starting from
        // the lower sector lets one sweep take both.
        return s1 <= s2 ? rq1 : rq2;
    }
}

request* cfq_find_next_rq(cfq_state* cfqd, cfq_queue* cfqq, request* last)
{
    // The request must still be in the sort tree, because its neighbours are the candidates.
    BUG_ON(RB_EMPTY_NODE(&last->rb_node));
    rb_node* rbnext = rb_next(&last->rb_node);
    rb_node* rbprev = rb_prev(&last->rb_node);
    request* next = nullptr;
    request* prev = rbprev ? rb_entry_rq(rbprev) : nullptr;
    if (rbnext) {
        next = rb_entry_rq(rbnext);
    } else {
        // Past the highest sector the search wraps to the lowest one. If the request is alone,
        // both candidates stay null and the result is null, meaning that the queue has run empty.
        rbnext = rb_first(&cfqq->sort_list);
        if (rbnext && rbnext != &last->rb_node)
            next = rb_entry_rq(rbnext);
    }
    return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

static void cfq_add_rq_rb(request* rq)
{
    cfq_queue* cfqq = RQ_CFQQ(rq);
    cfq_state* cfqd = cfqq->cfqd;

    cfqq->queued[rq_is_sync(rq)]++;
    elv_rb_add(&cfqq->sort_list, rq);
    // Comes before next_rq is chosen, so for a queue that was empty the resort finds no next
    // request and skips the priority tree. The insertion further down makes up for it.
    if (!cfqq_flag(cfqq, QF_ON_RR))
        cfq_add_cfqq_rr(cfqd, cfqq);

    request* prev = cfqq->next_rq;
    cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
    // The priority tree is keyed by the position of next_rq, so a new choice requires relinking.
    if (prev != cfqq->next_rq)
        cfq_prio_tree_add(cfqd, cfqq);
    BUG_ON(!cfqq->next_rq);
}

static void cfq_del_rq_rb(request* rq)
{
    cfq_queue* cfqq = RQ_CFQQ(rq);
    const int sync = rq_is_sync(rq);
    BUG_ON(!cfqq->queued[sync]);
    cfqq->queued[sync]--;
    // An emptied queue keeps QF_ON_RR and its service-tree place for now; cfq_merged_requests
    // removes it explicitly when it is not the active one.
    elv_rb_del(&cfqq->sort_list, rq);
    // An emptied queue leaves the service tree only when it expires; it
    // has no next request to be found by in the priority tree.
    if (cfqq_flag(cfqq, QF_ON_RR) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
}

void cfq_remove_request(request* rq)
{
    cfq_queue* cfqq = RQ_CFQQ(rq);
    // The successor is looked up first, while the request is still linked in the sort tree; after
    // cfq_del_rq_rb its neighbours could not be found.
    if (cfqq->next_rq == rq)
        cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
    list_del_init(&rq->queuelist);
    cfq_del_rq_rb(rq);
    cfqq->cfqd->rq_queued--;
    if (rq->cmd_flags & REQ_PRIO) {
        // prio_pending mirrors the increment in cfq_rq_enqueued, and cfq_should_preempt reads it
        // to tell whether priority requests are waiting.
        WARN_ON(!cfqq->prio_pending);
        cfqq->prio_pending--;
    }
}

static void cfq_reposition_rq_rb(cfq_queue* cfqq, request* rq)
{
    // A front merge has changed the start sector, which is the sort key, so the request is taken
    // out and added again. The queued count is lowered first because cfq_add_rq_rb raises it.
    elv_rb_del(&cfqq->sort_list, rq);
    cfqq->queued[rq_is_sync(rq)]--;
    cfq_add_rq_rb(rq);
}

bool cfq_rq_close(cfq_state* cfqd, request* rq)
{
    sector_t pos = blk_rq_pos(rq);
    // Sectors are unsigned, so the smaller is taken from the larger; a plain difference would wrap
    // for requests behind the head.
    sector_t dist = pos >= cfqd->last_position ? pos - cfqd->last_position : cfqd->last_position - pos;
    return dist <= CFQQ_CLOSE_THR;
}

// ---------------------------------------------------------------------------
// Priorities.

static unsigned short task_nice_ioprio(task_struct* t) { return (task_nice(t) + 20) / 5; }

static unsigned short task_nice_ioclass(task_struct* t)
{
    if (t->policy == SCHED_IDLE)
        return IOPRIO_CLASS_IDLE;
    if (t->policy == SCHED_FIFO || t->policy == SCHED_RR)
        return IOPRIO_CLASS_RT;
    return IOPRIO_CLASS_BE;
}

static void cfq_init_prio_data(cfq_queue* cfqq, cfq_icq* cic)
{
    // Work is done only when the flag asks for it, so the function is cheap to call on each
    // insertion. The NONE case reads current, so the calling task's settings are the ones that
    // count.
    if (!cfqq_flag(cfqq, QF_PRIO_CHANGED))
        return;

    unsigned short value = cic->ioprio;
    int cls = ioprio_class(value);
    if (cls > IOPRIO_CLASS_IDLE) {
        printk(KERN_ERR "cfq: bad prio %x\n", cls);
        cls = IOPRIO_CLASS_NONE;
    }
    switch (cls) {
    case IOPRIO_CLASS_NONE:
        // No priority set: follow the CPU scheduling settings.
        cfqq->ioprio = task_nice_ioprio(current);
        cfqq->ioprio_class = task_nice_ioclass(current);
        break;
    case IOPRIO_CLASS_RT:
    case IOPRIO_CLASS_BE:
        cfqq->ioprio = ioprio_data(value);
        cfqq->ioprio_class = cls;
        break;
    case IOPRIO_CLASS_IDLE:
        cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        cfqq->ioprio = 7;
        // cfq_update_idle_window returns early for the idle class, so the flag has to be dropped
        // here.
        cfqq_clear(cfqq, QF_IDLE_WINDOW);
        break;
    }
    // Keeps the assigned priority apart from ioprio; the priority trees are chosen by this copy.
    cfqq->org_ioprio = cfqq->ioprio;
    cfqq_clear(cfqq, QF_PRIO_CHANGED);
}

// ---------------------------------------------------------------------------
// Queue references and release.

int cfqq_process_refs(const cfq_queue* cfqq)
{
    int io_refs = cfqq->allocated[READ] + cfqq->allocated[WRITE];
    int refs = cfqq->ref - io_refs;
    BUG_ON(refs < 0);
    return refs;
}

void cfq_put_queue(cfq_queue* cfqq)
{
    cfq_state* cfqd = cfqq->cfqd;
    BUG_ON(cfqq->ref <= 0);
    if (--cfqq->ref)
        return;
    BUG_ON(rb_first(&cfqq->sort_list));
    BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
    // The active queue can lose its last reference too. Its slice has to be ended before the
    // memory goes, or active_queue would point at freed memory, and another dispatch is scheduled
    // so that the disk does not stand still.
    if (unlikely(cfqd->active_queue == cfqq)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    BUG_ON(cfqq_flag(cfqq, QF_ON_RR));
    kmem_cache_free(cfq_pool, cfqq);
}

// Drops the references taken on the queues this one was to merge into.
static void cfq_put_cooperator(cfq_queue* cfqq)
{
    cfq_queue* q = cfqq->new_cfqq;
    while (q) {
        if (q == cfqq) {
            printk(KERN_WARNING "cfqq->new_cfqq loop detected\n");
            dump_stack();
            break;
        }
        // Read before the put, which may free q.
        cfq_queue* next = q->new_cfqq;
        cfq_put_queue(q);
        q = next;
    }
}

static void cfq_exit_cfqq(cfq_state* cfqd, cfq_queue* cfqq)
{
    // The process is going away, so nothing more will come from it; the slice ends now even if
    // other references keep the queue alive.
    if (unlikely(cfqq == cfqd->active_queue)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    // Walks the chain from cfqq->new_cfqq, so it has to run before the put that may free cfqq.
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
}

static void cfq_init_icq(io_cq* icq)
{
    // Starts the clock at creation, so that the first think time is not measured from zero.
    icq_to_cic(icq)->ttime.last_end_request = jiffies;
}

static void cfq_exit_icq(io_cq* icq)
{
    cfq_icq* cic = icq_to_cic(icq);
    cfq_state* cfqd = cic_to_cfqd(cic);
    for (int sync = 0; sync < 2; sync++) {
        if (cic->cfqq[sync]) {
            cfq_exit_cfqq(cfqd, cic->cfqq[sync]);
            // Clearing the slot leaves no pointer to a queue whose reference has been given up.
            cic->cfqq[sync] = nullptr;
        }
    }
}

static void cfq_init_cfqq(cfq_state* cfqd, cfq_queue* cfqq, int pid, bool is_sync)
{
    // Expects zeroed memory, since flags are added and not assigned. The cleared nodes let
    // RB_EMPTY_NODE tell an unlinked queue. The count starts at 0, so whoever hands the queue out
    // must take the first reference.
    RB_CLEAR_NODE(&cfqq->rb_node);
    RB_CLEAR_NODE(&cfqq->p_node);
    INIT_LIST_HEAD(&cfqq->fifo);
    cfqq->ref = 0;
    cfqq->cfqd = cfqd;
    // Makes the first cfq_init_prio_data do its work, as the class and priority are still unset.
    cfqq_mark(cfqq, QF_PRIO_CHANGED);
    if (is_sync) {
        if (!cfq_class_idle(cfqq))
            cfqq_mark(cfqq, QF_IDLE_WINDOW);
        cfqq_mark(cfqq, QF_SYNC);
    }
    cfqq->pid = pid;
}

// ---------------------------------------------------------------------------
// Finding a request's queue.

static cfq_queue** cfq_async_queue_prio(cfq_state* cfqd, int cls, int prio)
{
    switch (cls) {
    case IOPRIO_CLASS_RT:
        // Returns the slot and not the queue, so that cfq_get_queue can fill an empty one. Row 0
        // is realtime and row 1 best effort; a value without a class uses the normal best-effort
        // slot.
        return &cfqd->async_cfqq[0][prio_index(prio)];
    case IOPRIO_CLASS_IDLE:
        return &cfqd->async_idle_cfqq;
    case IOPRIO_CLASS_BE:
        return &cfqd->async_cfqq[1][prio_index(prio)];
    default:
        return &cfqd->async_cfqq[1][CFQ_IOPRIO_NORM];
    }
}

// Finds or makes the queue of a kind for the context's priority value and
// takes a reference on it.  Asynchronous queues are shared by everybody of
// one priority and pinned by the scheduler.  A sleeping allocation drops
// the queue lock; a failed one gives the fallback queue.
static cfq_queue* cfq_get_queue(cfq_state* cfqd, bool is_sync, cfq_icq* cic, unsigned short ioprio, gfp_t gfp)
{
    spinlock_t* lock = cfqd->queue->queue_lock;
    cfq_queue** async_slot = is_sync ? nullptr : cfq_async_queue_prio(cfqd, ioprio_class(ioprio), ioprio_data(ioprio));
    cfq_queue* cfqq = async_slot ? *async_slot : nullptr;

    if (!cfqq) {
        cfq_queue* fresh;
        if (gfp & GFP_CAN_SLEEP) {
            spin_unlock_irq(lock);
            fresh = static_cast<cfq_queue*>(kmem_cache_alloc_node(cfq_pool, gfp | GFP_ZEROED, cfqd->queue->node));
            spin_lock_irq(lock);
            // Another thread of the context may have set the queue up
            // while the lock was dropped.
            cfq_queue* now = async_slot ? *async_slot : cic->cfqq[1];
            // The fallback queue does not count as set up, so a fresh queue still replaces it. If
            // a real one has appeared, the fresh allocation is given back, which keeps two threads
            // from installing separate queues.
            if (now && now != &cfqd->oom_cfqq) {
                if (fresh)
                    kmem_cache_free(cfq_pool, fresh);
                fresh = nullptr;
                cfqq = now;
            }
        } else {
            fresh = static_cast<cfq_queue*>(kmem_cache_alloc_node(cfq_pool, gfp | GFP_ZEROED, cfqd->queue->node));
        }
        if (!cfqq && fresh) {
            cfqq = fresh;
            cfq_init_cfqq(cfqd, cfqq, current->tid, is_sync);
            cfq_init_prio_data(cfqq, cic);
            cfqq->cfqg = cfqd->root_group;
            if (async_slot) {
                // The slot's own reference keeps the shared queue alive without users;
                // cfq_exit_queue drops it. The reference taken below belongs to the caller.
                cfqq->ref++;
                *async_slot = cfqq;
            }
        } else if (!cfqq) {
            cfqq = &cfqd->oom_cfqq;
        }
    }
    cfqq->ref++;
    return cfqq;
}

static cfq_icq* cfq_cic_lookup(cfq_state* cfqd, io_context* ioc)
{
    if (!ioc)
        return nullptr;
    io_cq* icq = ioc_lookup_icq(ioc, cfqd->queue);
    return icq ? icq_to_cic(icq) : nullptr;
}

// Reads always count as sync, writes only when REQ_SYNC is set.
static bool cfq_bio_sync(bio* b) { return !(b->bi_rw & REQ_WRITE) || (b->bi_rw & REQ_SYNC); }

// The context's priority changed: writes go to the shared queue of the new
// priority, and the process's own queue re-reads it at its next insertion.
static void check_ioprio_changed(cfq_icq* cic)
{
    cfq_state* cfqd = cic_to_cfqd(cic);
    unsigned short ioprio = cic->icq.ioc->ioprio;
    if (unlikely(!cfqd) || likely(cic->ioprio == ioprio))
        return;

    cfq_queue* cfqq = cic->cfqq[0];
    if (cfqq) {
        // Atomic, because a sleeping allocation would drop the queue lock. If only the fallback
        // queue can be had, its reference is returned and the context keeps its old queue.
        cfq_queue* fresh = cfq_get_queue(cfqd, false, cic, ioprio, GFP_ATOMIC);
        if (fresh != &cfqd->oom_cfqq) {
            cic->cfqq[0] = fresh;
            cfq_put_queue(cfqq);
        } else {
            cfq_put_queue(fresh);
        }
    }
    cfqq = cic->cfqq[1];
    // The sync queue belongs to the process and may hold requests, so it is not exchanged; the
    // flag makes cfq_init_prio_data read the new value.
    if (cfqq)
        cfqq_mark(cfqq, QF_PRIO_CHANGED);
    cic->ioprio = ioprio;
}

// The only process left on a merged queue takes it back; otherwise the
// context leaves it and gets a queue of its own.
static cfq_queue* split_cfqq(cfq_icq* cic, cfq_queue* cfqq)
{
    // One process reference means that this context alone is left. Clearing both flags makes the
    // queue an ordinary one again.
    if (cfqq_process_refs(cfqq) == 1) {
        cfqq->pid = current->tid;
        cfqq_clear(cfqq, QF_COOP | QF_SPLIT_COOP);
        return cfqq;
    }
    // The empty slot makes the loop in cfq_set_request go round again and obtain a new queue.
    cic->cfqq[1] = nullptr;
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
    return nullptr;
}

static cfq_queue* cfq_merge_cfqqs(cfq_icq* cic, cfq_queue* cfqq)
{
    // The context inherits the reference taken on the target when the merge was arranged, so none
    // is added. The pointer is read before the put, which may free the old queue.
    cic->cfqq[1] = cfqq->new_cfqq;
    cfqq_mark(cfqq->new_cfqq, QF_COOP);
    cfq_put_queue(cfqq);
    return cic->cfqq[1];
}

static int cfq_set_request(request_queue* q, request* rq, bio*, gfp_t gfp_mask)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    cfq_icq* cic = RQ_CIC(rq);
    const int rw = rq_data_dir(rq);
    const bool is_sync = rq_is_sync(rq);
    // A nonzero return reports failure: without a context there is no slot to take a queue from.
    if (!cic)
        return 1;

    spin_lock_irq(q->queue_lock);
    check_ioprio_changed(cic);
    cfq_queue* cfqq;
    // Runs a second time only after a split has emptied the slot; the first branch then supplies a
    // queue and ends the loop.
    for (;;) {
        cfqq = cic->cfqq[is_sync];
        if (!cfqq || cfqq == &cfqd->oom_cfqq) {
            // The new reference is taken before the old one is dropped. The slot is read again
            // afterwards because the call may have released the lock, letting another thread fill
            // it.
            cfq_queue* got = cfq_get_queue(cfqd, is_sync, cic, cic->ioprio, gfp_mask);
            if (cic->cfqq[is_sync])
                cfq_put_queue(cic->cfqq[is_sync]);
            cic->cfqq[is_sync] = cfqq = got;
            break;
        }
        if (cfqq_flag(cfqq, QF_COOP) && cfqq_flag(cfqq, QF_SPLIT_COOP)) {
            cfqq = split_cfqq(cic, cfqq);
            if (!cfqq)
                continue;
        }
        // Queues of cooperating processes are merged here, in process
        // context; the reference on the target was taken when the merge
        // was arranged.
        if (cfqq->new_cfqq)
            cfqq = cfq_merge_cfqqs(cic, cfqq);
        break;
    }

    // allocated and ref rise together and cfq_put_request lowers them together; cfqq_process_refs
    // depends on this.
    cfqq->allocated[rw]++;
    cfqq->ref++;
    rq->elv.priv[0] = cfqq;
    rq->elv.priv[1] = cfqq->cfqg;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

static void cfq_put_request(request* rq)
{
    cfq_queue* cfqq = RQ_CFQQ(rq);
    if (!cfqq)
        return;
    const int rw = rq_data_dir(rq);
    BUG_ON(!cfqq->allocated[rw]);
    // Lowered before the put, since cfq_put_queue insists that no requests are allocated when the
    // last reference goes.
    cfqq->allocated[rw]--;
    rq->elv.priv[0] = nullptr;
    rq->elv.priv[1] = nullptr;
    cfq_put_queue(cfqq);
}

static int cfq_may_queue(request_queue* q, int rw)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    // Only an existing queue is looked at: asking does not mean a request
    // will be queued.
    cfq_icq* cic = cfq_cic_lookup(cfqd, current->io_ctx);
    if (!cic)
        return ELV_MQUEUE_MAY;
    cfq_queue* cfqq = cic->cfqq[rw_is_sync(rw)];
    if (!cfqq)
        return ELV_MQUEUE_MAY;
    cfq_init_prio_data(cfqq, cic);
    // The queue the disk idles for may always allocate once.
    if (cfqq_flag(cfqq, QF_WAIT_REQUEST) && !cfqq_flag(cfqq, QF_MUST_ALLOC_SLICE)) {
        // The flag is set when the privilege is granted, so later calls fall through to the
        // ordinary answer until it is cleared.
        cfqq_mark(cfqq, QF_MUST_ALLOC_SLICE);
        return ELV_MQUEUE_MUST;
    }
    return ELV_MQUEUE_MAY;
}

// ---------------------------------------------------------------------------
// Insertion.

static void __cfq_update_io_thinktime(cfq_think_time* tt, unsigned long slice_idle)
{
    unsigned long elapsed = jiffies - tt->last_end_request;
    // A pause beyond twice the idle time is cut to that, so one long absence does not spoil the
    // average for long.
    if (elapsed > 2 * slice_idle)
        elapsed = 2 * slice_idle;
    // Decaying sums in which 256 stands for one sample, each update keeping 7/8 of the old value.
    // With a steady 4 ticks the samples settle at 249 and the total at 1017, so the mean is (1017
    // + 128) / 249 = 4. The samples are at least 32 after an update, so the division is always
    // defined.
    tt->ttime_samples = (7 * tt->ttime_samples + 256) / 8;
    tt->ttime_total = (7 * tt->ttime_total + 256 * elapsed) / 8;
    tt->ttime_mean = (tt->ttime_total + 128) / tt->ttime_samples;
}

static void cfq_update_io_seektime(cfq_state* cfqd, cfq_queue* cfqq, request* rq)
{
    sector_t sdist = 0;
    // A zero last_request_pos means no earlier request, and the distance stays 0, so a first
    // request is not held to be a seek.
    if (cfqq->last_request_pos) {
        sector_t pos = blk_rq_pos(rq);
        sdist = cfqq->last_request_pos < pos ? pos - cfqq->last_request_pos : cfqq->last_request_pos - pos;
    }
    // One bit per request, the newest lowest. On a rotating disk a set bit means a long jump; on a
    // non-rotating one distance does not matter and a small request sets it instead.
    cfqq->seek_history <<= 1;
    if (blk_queue_flag(cfqd->queue, QUEUE_FLAG_NONROT))
        cfqq->seek_history |= blk_rq_sectors(rq) < CFQQ_SECT_THR_NONROT;
    else
        cfqq->seek_history |= sdist > CFQQ_SEEK_THR;
}

static void cfq_update_idle_window(cfq_state* cfqd, cfq_queue* cfqq, cfq_icq* cic)
{
    if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
        return;

    bool old_idle = cfqq_flag(cfqq, QF_IDLE_WINDOW);
    bool enable_idle = old_idle;
    // Four or more waiting requests mark the queue deep, which exempts it from the seek test
    // below.
    if (cfqq->queued[0] + cfqq->queued[1] >= 4)
        cfqq_mark(cfqq, QF_DEEP);

    // Any one of these conditions forbids idling: the next request says so, no task uses the
    // context any more, idling is off, or the queue seeks without being deep. Otherwise the
    // measured think time decides, and with too few samples the old setting stays.
    if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & REQ_NOIDLE))
        enable_idle = false;
    else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
             (!cfqq_flag(cfqq, QF_DEEP) && cfqq_seeky(cfqq)))
        enable_idle = false;
    else if (sample_valid(cic->ttime.ttime_samples))
        enable_idle = cic->ttime.ttime_mean <= cfqd->cfq_slice_idle;

    if (old_idle != enable_idle) {
        if (enable_idle)
            cfqq_mark(cfqq, QF_IDLE_WINDOW);
        else
            cfqq_clear(cfqq, QF_IDLE_WINDOW);
    }
}

// Whether a request of a new queue takes the disk from the active queue.
static bool cfq_should_preempt(cfq_state* cfqd, cfq_queue* new_cfqq, request* rq)
{
    cfq_queue* cfqq = cfqd->active_queue;
    if (!cfqq)
        return false;
    // The order of the tests matters, as the first that applies decides. The class rules come
    // first: an idle-class queue takes the disk from nobody and yields to any other class.
    if (cfq_class_idle(new_cfqq))
        return false;
    if (cfq_class_idle(cfqq))
        return true;
    if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
        return false;
    if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq))
        return true;
    // Apart from the rules above, a queue does not cut short the slice of another group.
    if (new_cfqq->cfqg != cfqq->cfqg)
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    // Both queues belong to the no-idle sync workload, the newcomer's tree holds just two queues,
    // and the active one has nothing left to send, so waiting for it would waste the disk.
    if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD &&
        new_cfqq->service_tree->count == 2 && RB_EMPTY_ROOT(&cfqq->sort_list))
        return true;
    if ((rq->cmd_flags & REQ_PRIO) && !cfqq->prio_pending)
        return true;
    if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
        return true;
    if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
        return true;
    // What is left is the case where the disk is waiting for the active process; without such a
    // wait the active queue keeps its slice.
    if (!cfqd->active_cic || !cfqq_flag(cfqq, QF_WAIT_REQUEST))
        return false;
    // A request as near as the one the active process would send.
    return cfq_rq_close(cfqd, rq);
}

static void cfq_preempt_queue(cfq_state* cfqd, cfq_queue* cfqq)
{
    // Read before the expiry, which ends the active queue's turn.
    int old_type = cfqq_type(cfqd->active_queue);
    cfq_slice_expired(cfqd, true);
    // A workload of another type must not come back with its old slice.
    if (old_type != cfqq_type(cfqq))
        cfqq->cfqg->saved_wl_slice = 0;
    // The front insertion does not count the queue in its group, so it has to be on the list
    // already.
    BUG_ON(!cfqq_flag(cfqq, QF_ON_RR));
    cfq_service_tree_add(cfqd, cfqq, true);
    cfqq->slice_end = 0;
    cfqq_mark(cfqq, QF_SLICE_NEW);
}

static void cfq_rq_enqueued(cfq_state* cfqd, cfq_queue* cfqq, request* rq)
{
    cfq_icq* cic = RQ_CIC(rq);

    cfqd->rq_queued++;
    if (rq->cmd_flags & REQ_PRIO)
        cfqq->prio_pending++;

    if (cfq_cfqq_sync(cfqq)) {
        __cfq_update_io_thinktime(&cic->ttime, cfqd->cfq_slice_idle);
        // Needs the queue on a service tree, so cfq_add_rq_rb must have run before;
        // cfq_insert_request keeps that order.
        __cfq_update_io_thinktime(&cfqq->service_tree->ttime, cfqd->cfq_slice_idle);
    }
    cfq_update_io_seektime(cfqd, cfqq, rq);
    cfq_update_idle_window(cfqd, cfqq, cic);
    // Stored after the seek distance has been taken from the old value. It is the end of the
    // request, so a strictly sequential successor has distance 0.
    cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);

    if (cfqq == cfqd->active_queue) {
        // The disk idles for this queue.  A small request waits for more
        // to be merged into it unless others wait for the disk.
        if (cfqq_flag(cfqq, QF_WAIT_REQUEST)) {
            if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
                del_timer(&cfqd->idle_slice_timer);
                // The wait is over: timer and flag go before the queue is run, so that dispatch
                // does not find it still waiting.
                cfqq_clear(cfqq, QF_WAIT_REQUEST);
                __blk_run_queue(cfqd->queue);
            } else {
                cfqq_mark(cfqq, QF_MUST_DISPATCH);
            }
        }
    } else if (cfq_should_preempt(cfqd, cfqq, rq)) {
        cfq_preempt_queue(cfqd, cfqq);
        __blk_run_queue(cfqd->queue);
    }
}

static void cfq_insert_request(request_queue* q, request* rq)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    cfq_queue* cfqq = RQ_CFQQ(rq);

    // The order counts: the priority must be settled before cfq_add_rq_rb picks the trees, and the
    // request must be filed before cfq_rq_enqueued judges preemption.
    cfq_init_prio_data(cfqq, RQ_CIC(rq));
    rq_set_fifo_time(rq, jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)]);
    list_add_tail(&rq->queuelist, &cfqq->fifo);
    cfq_add_rq_rb(rq);
    cfq_rq_enqueued(cfqd, cfqq, rq);
}

static void cfq_activate_request(request_queue* q, request* rq)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    cfqd->rq_in_driver++;
    // The head is taken to stand at the end of the request handed to the driver; cfq_choose_req
    // and cfq_rq_close measure from here.
    cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

static void cfq_deactivate_request(request_queue* q, request*)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    WARN_ON(!cfqd->rq_in_driver);
    cfqd->rq_in_driver--;
}

// ---------------------------------------------------------------------------
// Merging.

static int cfq_merge(request_queue* q, request** req, bio* b)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    cfq_icq* cic = cfq_cic_lookup(cfqd, current->io_ctx);
    if (!cic)
        return ELEVATOR_NO_MERGE;
    cfq_queue* cfqq = cic->cfqq[cfq_bio_sync(b)];
    if (!cfqq)
        return ELEVATOR_NO_MERGE;
    // Looks for a request that starts where the bio ends, so only front merges are found here, and
    // only in the queue of the current context.
    request* rq = elv_rb_find(&cfqq->sort_list, bio_end_sector(b));
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELEVATOR_FRONT_MERGE;
    }
    return ELEVATOR_NO_MERGE;
}

static void cfq_merged_request(request_queue*, request* req, int type)
{
    // Only a front merge moves the start sector; after a back merge the sort key still holds.
    if (type == ELEVATOR_FRONT_MERGE)
        cfq_reposition_rq_rb(RQ_CFQQ(req), req);
}

static void cfq_merged_requests(request_queue* q, request* rq, request* next)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    cfq_queue* cfqq = RQ_CFQQ(rq);

    // The merged request keeps the earlier of the two deadlines.
    if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
        time_before(rq_fifo_time(next), rq_fifo_time(rq)) && cfqq == RQ_CFQQ(next)) {
        // The fifo is kept in order of expiry, so taking over the earlier deadline also means
        // moving to the other request's place. That makes sense only within one queue, as the
        // fifos are separate.
        list_move(&rq->queuelist, &next->queuelist);
        rq_set_fifo_time(rq, rq_fifo_time(next));
    }
    // Done before the removal, so that cfq_remove_request does not search for a successor when the
    // merged request is the natural one.
    if (cfqq->next_rq == next)
        cfqq->next_rq = rq;
    cfq_remove_request(next);

    cfqq = RQ_CFQQ(next);
    // The removal may have emptied the queue of the absorbed request. If it is not active, no
    // slice expiry will take it off the list, so it is done here.
    if (cfqq_flag(cfqq, QF_ON_RR) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq != cfqd->active_queue)
        cfq_del_cfqq_rr(cfqd, cfqq);
}

static int cfq_allow_merge(request_queue* q, request* rq, bio* b)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    // A sync bio inside an async request would have to wait as long as that request does; an async
    // bio may join a sync one.
    if (cfq_bio_sync(b) && !rq_is_sync(rq))
        return false;
    cfq_icq* cic = cfq_cic_lookup(cfqd, current->io_ctx);
    if (!cic)
        return false;
    // Requests of other queues are refused, so that a process's I/O is charged to its own queue.
    return cic->cfqq[cfq_bio_sync(b)] == RQ_CFQQ(rq);
}

static void cfq_bio_merged(request_queue*, request*, bio*) {}

// ---------------------------------------------------------------------------
// Instances.

static void cfq_init_service_tree(cfq_service_tree* st)
{
    st->rb = RB_ROOT;
    st->left = nullptr;
    st->count = 0;
    st->total_weight = 0;
    st->min_vdisktime = 0;
    st->ttime = {jiffies, 0, 0, 0};
}

static int cfq_init_queue(request_queue* q)
{
    // Zeroed memory: the async slots, the active queue and the counters start out empty without
    // being set below.
    cfq_state* cfqd = static_cast<cfq_state*>(kzalloc_node(sizeof(cfq_state), GFP_KERNEL, q->node));
    if (!cfqd)
        return -ENOMEM;
    cfq_group_state* cfqg = static_cast<cfq_group_state*>(kzalloc_node(sizeof(cfq_group_state), GFP_KERNEL, q->node));
    if (!cfqg) {
        kfree(cfqd);
        return -ENOMEM;
    }
    cfqd->root_group = cfqg;
    cfq_init_service_tree(&cfqd->grp_service_tree);

    for (auto& row : cfqg->service_trees)
        for (cfq_service_tree& st : row)
            cfq_init_service_tree(&st);
    cfq_init_service_tree(&cfqg->service_tree_idle);
    RB_CLEAR_NODE(&cfqg->rb_node);
    cfqg->ttime.last_end_request = jiffies;
    cfqg->weight = cfqg->leaf_weight = CFQ_WEIGHT_ROOT;

    for (rb_root& r : cfqd->prio_trees)
        r = RB_ROOT;

    // The fallback queue for failed allocations is never freed.
    cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
    // This reference is never dropped, so the count cannot reach 0 and cfq_put_queue cannot hand
    // this embedded queue to the slab cache.
    cfqd->oom_cfqq.ref++;
    cfqd->oom_cfqq.cfqg = cfqg;

    cfqd->queue = q;

    setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, reinterpret_cast<unsigned long>(cfqd));
    INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);

    cfqd->cfq_quantum = cfq_quantum_default;
    cfqd->cfq_fifo_expire[0] = msecs_to_jiffies(cfq_fifo_expire_default[0]);
    cfqd->cfq_fifo_expire[1] = msecs_to_jiffies(cfq_fifo_expire_default[1]);
    cfqd->cfq_back_max = cfq_back_max_default;
    cfqd->cfq_back_penalty = cfq_back_penalty_default;
    cfqd->cfq_slice[0] = msecs_to_jiffies(cfq_slice_default[0]);
    cfqd->cfq_slice[1] = msecs_to_jiffies(cfq_slice_default[1]);
    cfqd->cfq_target_latency = msecs_to_jiffies(cfq_target_latency_default);
    cfqd->cfq_slice_async_rq = cfq_slice_async_rq_default;
    cfqd->cfq_slice_idle = msecs_to_jiffies(cfq_slice_idle_default);
    cfqd->cfq_group_idle = msecs_to_jiffies(cfq_group_idle_default);
    cfqd->cfq_latency = 1;
    cfqd->hw_tag = -1;
    // Set one second back, so that the last delayed sync request does not look recent on a new
    // instance.
    cfqd->last_delayed_sync = jiffies - HZ;
    // A drain on another CPU may find the data as soon as it is stored.
    smp_wmb();
    q->elevator->elevator_data = cfqd;
    return 0;
}

static void cfq_shutdown_timer_wq(cfq_state* cfqd)
{
    // Both calls wait for a running handler to finish, so neither can still be using the instance
    // afterwards.
    del_timer_sync(&cfqd->idle_slice_timer);
    cancel_work_sync(&cfqd->unplug_work);
}

static void cfq_exit_queue(elevator_queue* e)
{
    cfq_state* cfqd = static_cast<cfq_state*>(e->elevator_data);
    request_queue* q = cfqd->queue;

    cfq_shutdown_timer_wq(cfqd);
    spin_lock_irq(q->queue_lock);
    // The slice ends before the pins are dropped, so no queue is still active when its last
    // reference goes.
    if (cfqd->active_queue)
        __cfq_slice_expired(cfqd, cfqd->active_queue, false);
    for (int i = 0; i < IOPRIO_BE_NR; i++) {
        for (int c = 0; c < 2; c++) {
            if (cfqd->async_cfqq[c][i])
                cfq_put_queue(cfqd->async_cfqq[c][i]);
            cfqd->async_cfqq[c][i] = nullptr;
        }
    }
    if (cfqd->async_idle_cfqq)
        cfq_put_queue(cfqd->async_idle_cfqq);
    cfqd->async_idle_cfqq = nullptr;
    spin_unlock_irq(q->queue_lock);
    // Releasing the queues may have kicked the dispatch again.
    cfq_shutdown_timer_wq(cfqd);

    kfree(cfqd->root_group);
    kfree(cfqd);
}

// ---------------------------------------------------------------------------
// Tunables in the queue's "iosched" directory.

struct cfq_tunable {
    // Returns the address of the field within an instance, so one table serves all queues.
    unsigned int* (*var)(cfq_state*);
    // Both bounds apply to the number as written, before any conversion to ticks.
    unsigned int min;
    unsigned int max;
    // The field is stored in ticks but read and written in milliseconds.
    bool msecs;
};

// The position in this table is the number given to CFQ_ATTR below. For the fifo and slice
// entries, index 1 of the field is the sync value and comes first.
static constexpr cfq_tunable cfq_tunables[] = {
    {[](cfq_state* d) { return &d->cfq_quantum; }, 1, UINT_MAX, false},
    {[](cfq_state* d) { return &d->cfq_fifo_expire[1]; }, 1, UINT_MAX, true},
    {[](cfq_state* d) { return &d->cfq_fifo_expire[0]; }, 1, UINT_MAX, true},
    {[](cfq_state* d) { return &d->cfq_back_max; }, 0, UINT_MAX, false},
    {[](cfq_state* d) { return &d->cfq_back_penalty; }, 1, UINT_MAX, false},
    {[](cfq_state* d) { return &d->cfq_slice[1]; }, 1, UINT_MAX, true},
    {[](cfq_state* d) { return &d->cfq_slice[0]; }, 1, UINT_MAX, true},
    {[](cfq_state* d) { return &d->cfq_slice_async_rq; }, 1, UINT_MAX, false},
    {[](cfq_state* d) { return &d->cfq_slice_idle; }, 0, UINT_MAX, true},
    {[](cfq_state* d) { return &d->cfq_group_idle; }, 0, UINT_MAX, true},
    {[](cfq_state* d) { return &d->cfq_latency; }, 0, 1, false},
    {[](cfq_state* d) { return &d->cfq_target_latency; }, 1, UINT_MAX, true},
};

template <int I>
static ssize_t cfq_tunable_show(elevator_queue* e, char* page)
{
    const cfq_tunable& t = cfq_tunables[I];
    unsigned int v = *t.var(static_cast<cfq_state*>(e->elevator_data));
    // Ticks are converted back to milliseconds, so a time that is no multiple of a tick may read
    // back differently from what was written.
    return sprintf(page, "%d\n", t.msecs ? (int)jiffies_to_msecs(v) : (int)v);
}

// Text after the number is ignored, and the whole write is always taken.
template <int I>
static ssize_t cfq_tunable_store(elevator_queue* e, const char* page, size_t count)
{
    const cfq_tunable& t = cfq_tunables[I];
    // Text without a leading number parses as 0 and is then raised to the minimum. Writing 0 to
    // quantum thus stores 1, and writing 5 to low_latency stores its maximum, 1.
    unsigned long v = simple_strtoul(page, nullptr, 10);
    if (v < t.min)
        v = t.min;
    else if (v > t.max)
        v = t.max;
    *t.var(static_cast<cfq_state*>(e->elevator_data)) = t.msecs ? msecs_to_jiffies(v) : v;
    return count;
}

// Mode 0644 lets everybody read and the owner write. The index selects the template instance and
// so the table row.
#define CFQ_ATTR(i_, name_) {{name_, 0644}, cfq_tunable_show<i_>, cfq_tunable_store<i_>}
static elv_fs_entry cfq_attrs[] = {
    CFQ_ATTR(0, "quantum"),
    CFQ_ATTR(1, "fifo_expire_sync"),
    CFQ_ATTR(2, "fifo_expire_async"),
    CFQ_ATTR(3, "back_seek_max"),
    CFQ_ATTR(4, "back_seek_penalty"),
    CFQ_ATTR(5, "slice_sync"),
    CFQ_ATTR(6, "slice_async"),
    CFQ_ATTR(7, "slice_async_rq"),
    CFQ_ATTR(8, "slice_idle"),
    CFQ_ATTR(9, "group_idle"),
    CFQ_ATTR(10, "low_latency"),
    CFQ_ATTR(11, "target_latency"),
    {{nullptr, 0}, nullptr, nullptr},
};
// Catches a row added to one table only, the extra entry being the terminator. It compares lengths
// and not order, so the indices must still be matched by hand.
static_assert(ARRAY_SIZE(cfq_attrs) == ARRAY_SIZE(cfq_tunables) + 1);

static elevator_type iosched_cfq = {
    .icq_cache = nullptr,
    .ops =
        {
            .elevator_merge_fn = cfq_merge,
            .elevator_merged_fn = cfq_merged_request,
            .elevator_merge_req_fn = cfq_merged_requests,
            .elevator_allow_merge_fn = cfq_allow_merge,
            .elevator_bio_merged_fn = cfq_bio_merged,
            .elevator_dispatch_fn = cfq_dispatch_requests,
            .elevator_add_req_fn = cfq_insert_request,
            .elevator_activate_req_fn = cfq_activate_request,
            .elevator_deactivate_req_fn = cfq_deactivate_request,
            .elevator_completed_req_fn = cfq_completed_request,
            .elevator_former_req_fn = elv_rb_former_request,
            .elevator_latter_req_fn = elv_rb_latter_request,
            .elevator_init_icq_fn = cfq_init_icq,
            .elevator_exit_icq_fn = cfq_exit_icq,
            .elevator_set_req_fn = cfq_set_request,
            .elevator_put_req_fn = cfq_put_request,
            .elevator_may_queue_fn = cfq_may_queue,
            .elevator_init_fn = cfq_init_queue,
            .elevator_exit_fn = cfq_exit_queue,
        },
    .icq_size = sizeof(cfq_icq),
    .icq_align = alignof(cfq_icq),
    .elevator_attrs = cfq_attrs,
    .elevator_name = "cfq",
    .elevator_owner = nullptr,
    .icq_cache_name = "",
    .list = {nullptr, nullptr},
};

static int __init cfq_init(void)
{
    // Times shorter than a tick would never idle or slice at all.
    if (!cfq_slice_default[0])
        cfq_slice_default[0] = 1;
    if (!cfq_slice_idle_default)
        cfq_slice_idle_default = 1;
    cfq_group_idle_default = 0;

    // The cache must exist before the scheduler is registered, since a disk may use it, and so
    // allocate queues, from then on. If registration fails the cache is destroyed again.
    cfq_pool = kmem_cache_create("cfq_queue", sizeof(cfq_queue), 8, 0, nullptr);
    if (!cfq_pool)
        return -ENOMEM;
    int ret = elv_register(&iosched_cfq);
    if (ret) {
        kmem_cache_destroy(cfq_pool);
        return ret;
    }
    return 0;
}

[[maybe_unused]] static void cfq_exit(void)
{
    // The reverse of cfq_init: no new instance can appear once the type is unregistered, and then
    // the cache goes.
    elv_unregister(&iosched_cfq);
    kmem_cache_destroy(cfq_pool);
}

device_initcall(cfq_init);
