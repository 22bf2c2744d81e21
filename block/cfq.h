// The completely-fair-queuing scheduler's records, shared by its request
// hooks (cfq_iosched.cpp) and its service side (cfq_service.cpp).  All of
// it is guarded by the request queue's lock.
#pragma once

#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/iocontext.h>
#include <drelm/rbtree.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <drelm/jiffies.h>
#include <drelm/bitops.h>

constexpr unsigned long CFQ_IDLE_DELAY = 200;
constexpr int CFQ_SLICE_SCALE = 5;
constexpr unsigned int CFQ_MIN_TT = 2;
constexpr unsigned int CFQ_HW_QUEUE_MIN = 5;
constexpr unsigned int CFQ_SERVICE_SHIFT = 12;
constexpr sector_t CFQQ_SEEK_THR = 800;
constexpr unsigned int CFQQ_SECT_THR_NONROT = 64;
constexpr sector_t CFQQ_CLOSE_THR = 8192;
constexpr unsigned int CFQ_WEIGHT_ROOT = 1000;
constexpr int CFQ_PRIO_LISTS = IOPRIO_BE_NR;
constexpr unsigned int CFQ_IOPRIO_NORM = 4;

// Workload classes and types.
enum wl_class { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2, CFQ_PRIO_NR = 3 };
enum wl_type { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };

// Think time of a process or a service tree.
struct cfq_think_time {
    unsigned long last_end_request;
    unsigned long ttime_total;
    unsigned long ttime_samples;
    unsigned long ttime_mean;
};

// A time-ordered red-black tree with its leftmost node cached.
struct cfq_service_tree {
    rb_root rb;
    rb_node* left;
    unsigned int count;
    unsigned int total_weight;
    u64 min_vdisktime;
    cfq_think_time ttime;
};

// Queue flags.
enum : unsigned int {
    QF_ON_RR = 0x1,
    QF_WAIT_REQUEST = 0x2,
    QF_MUST_DISPATCH = 0x4,
    QF_MUST_ALLOC_SLICE = 0x8,
    QF_FIFO_EXPIRE = 0x10,
    QF_IDLE_WINDOW = 0x20,
    QF_PRIO_CHANGED = 0x40,
    QF_SLICE_NEW = 0x80,
    QF_SYNC = 0x100,
    QF_COOP = 0x200,
    QF_SPLIT_COOP = 0x400,
    QF_DEEP = 0x800,
    QF_WAIT_BUSY = 0x1000,
};

struct cfq_state;
struct cfq_group_state;

// One process's (or one shared asynchronous) queue of requests.
struct cfq_queue {
    int ref;
    unsigned int flags;
    cfq_state* cfqd;
    struct rb_node rb_node;
    unsigned long rb_key;
    struct rb_node p_node;
    rb_root* p_root;
    rb_root sort_list;
    request* next_rq;
    int queued[2];
    int allocated[2];
    list_head fifo;
    unsigned long dispatch_start;
    unsigned int allocated_slice;
    unsigned int slice_dispatch;
    unsigned long slice_start;
    unsigned long slice_end;
    long slice_resid;
    int prio_pending;
    int dispatched;
    unsigned short ioprio;
    unsigned short org_ioprio;
    unsigned short ioprio_class;
    int pid;
    u32 seek_history;
    sector_t last_request_pos;
    cfq_service_tree* service_tree;
    cfq_queue* new_cfqq;
    cfq_group_state* cfqg;
    unsigned long nr_sectors;
};

// The only group of this system: the root.
struct cfq_group_state {
    struct rb_node rb_node;
    u64 vdisktime;
    int nr_active;
    unsigned int children_weight;
    unsigned int vfraction;
    unsigned int weight;
    unsigned int new_weight;
    unsigned int leaf_weight;
    unsigned int new_leaf_weight;
    int nr_cfqq;
    unsigned int busy_queues_avg[CFQ_PRIO_NR];
    cfq_service_tree service_trees[2][3];
    cfq_service_tree service_tree_idle;
    unsigned long saved_wl_slice;
    int saved_wl_type;
    int saved_wl_class;
    int dispatched;
    cfq_think_time ttime;
};

// The per-(process, queue) link record.
struct cfq_icq {
    io_cq icq;
    cfq_queue* cfqq[2];
    cfq_think_time ttime;
    int ioprio;
};

struct cfq_state {
    request_queue* queue;
    cfq_service_tree grp_service_tree;
    cfq_group_state* root_group;
    int serving_wl_class;
    int serving_wl_type;
    unsigned long workload_expires;
    cfq_group_state* serving_group;
    rb_root prio_trees[CFQ_PRIO_LISTS];
    unsigned int busy_queues;
    unsigned int busy_sync_queues;
    int rq_in_driver;
    int rq_in_flight[2];
    int rq_queued;
    int hw_tag;
    int hw_tag_est_depth;
    unsigned int hw_tag_samples;
    timer_list idle_slice_timer;
    work_struct unplug_work;
    cfq_queue* active_queue;
    cfq_icq* active_cic;
    cfq_queue* async_cfqq[2][IOPRIO_BE_NR];
    cfq_queue* async_idle_cfqq;
    sector_t last_position;
    // Tunables, times in jiffies.
    unsigned int cfq_quantum;
    unsigned int cfq_fifo_expire[2];
    unsigned int cfq_back_max;
    unsigned int cfq_back_penalty;
    unsigned int cfq_slice[2];
    unsigned int cfq_slice_async_rq;
    unsigned int cfq_slice_idle;
    unsigned int cfq_group_idle;
    unsigned int cfq_latency;
    unsigned int cfq_target_latency;
    cfq_queue oom_cfqq;
    unsigned long last_delayed_sync;
};

// ---------------------------------------------------------------------------
// Small predicates and accessors.

static inline bool cfqq_flag(const cfq_queue* q, unsigned int f) { return (q->flags & f) != 0; }
static inline void cfqq_mark(cfq_queue* q, unsigned int f) { q->flags |= f; }
static inline void cfqq_clear(cfq_queue* q, unsigned int f) { q->flags &= ~f; }

static inline bool cfq_class_idle(const cfq_queue* q) { return q->ioprio_class == IOPRIO_CLASS_IDLE; }
static inline bool cfq_class_rt(const cfq_queue* q) { return q->ioprio_class == IOPRIO_CLASS_RT; }
static inline bool cfq_cfqq_sync(const cfq_queue* q) { return cfqq_flag(q, QF_SYNC); }

static inline int cfqq_class(const cfq_queue* q)
{
    if (cfq_class_idle(q))
        return IDLE_WORKLOAD;
    if (cfq_class_rt(q))
        return RT_WORKLOAD;
    return BE_WORKLOAD;
}

static inline int cfqq_type(const cfq_queue* q)
{
    if (!cfq_cfqq_sync(q))
        return ASYNC_WORKLOAD;
    if (!cfqq_flag(q, QF_IDLE_WINDOW))
        return SYNC_NOIDLE_WORKLOAD;
    return SYNC_WORKLOAD;
}

static inline cfq_service_tree* st_for(cfq_group_state* g, int wl_class, int wl_type)
{
    if (!g)
        return nullptr;
    if (wl_class == IDLE_WORKLOAD)
        return &g->service_tree_idle;
    return &g->service_trees[wl_class][wl_type];
}

static inline unsigned int cfq_group_busy_queues_wl(int wl_class, cfq_group_state* g)
{
    if (wl_class == IDLE_WORKLOAD)
        return g->service_tree_idle.count;
    return g->service_trees[wl_class][ASYNC_WORKLOAD].count + g->service_trees[wl_class][SYNC_NOIDLE_WORKLOAD].count +
           g->service_trees[wl_class][SYNC_WORKLOAD].count;
}

static inline unsigned int cfqg_busy_async_queues(cfq_group_state* g)
{
    return g->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count + g->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count;
}

static inline bool cfqq_seeky(const cfq_queue* q) { return hweight32(q->seek_history) > 32 / 8; }
static inline bool sample_valid(unsigned long samples) { return samples > 80; }

static inline cfq_queue* RQ_CFQQ(const request* rq) { return static_cast<cfq_queue*>(rq->elv.priv[0]); }
static inline cfq_group_state* RQ_CFQG(const request* rq) { return static_cast<cfq_group_state*>(rq->elv.priv[1]); }
static inline cfq_icq* icq_to_cic(io_cq* icq) { return reinterpret_cast<cfq_icq*>(icq); }
static inline cfq_icq* RQ_CIC(const request* rq) { return icq_to_cic(rq->elv.icq); }
static inline cfq_state* cic_to_cfqd(cfq_icq* cic) { return static_cast<cfq_state*>(cic->icq.q->elevator->elevator_data); }

// A request's FIFO deadline lives in its cross-CPU call record while it
// sits in the scheduler.
static inline unsigned long rq_fifo_time(const request* rq)
{
    return reinterpret_cast<unsigned long>(rq->csd.list.next);
}
static inline void rq_set_fifo_time(request* rq, unsigned long t)
{
    rq->csd.list.next = reinterpret_cast<list_head*>(t);
}

static inline cfq_queue* cfq_rb_first(cfq_service_tree* root)
{
    if (!root->left)
        root->left = rb_first(&root->rb);
    return root->left ? rb_entry(root->left, cfq_queue, rb_node) : nullptr;
}

// ---------------------------------------------------------------------------
// Shared between the two halves.

bool cfq_slice_used(const cfq_queue* cfqq);
bool cfq_should_idle(cfq_state* cfqd, cfq_queue* cfqq);
bool cfq_io_thinktime_big(cfq_state* cfqd, cfq_think_time* tt, bool group_idle);
unsigned int cfq_prio_slice(cfq_state* cfqd, bool sync, unsigned short prio);
unsigned int cfq_prio_to_slice(cfq_state* cfqd, cfq_queue* cfqq);
unsigned int cfq_scaled_cfqq_slice(cfq_state* cfqd, cfq_queue* cfqq);
void cfq_service_tree_add(cfq_state* cfqd, cfq_queue* cfqq, bool add_front);
void cfq_prio_tree_add(cfq_state* cfqd, cfq_queue* cfqq);
void cfq_group_service_tree_add(cfq_service_tree* st, cfq_group_state* cfqg);
void cfq_group_service_tree_del(cfq_service_tree* st, cfq_group_state* cfqg);
cfq_queue* cfq_prio_tree_lookup(rb_root* root, sector_t sector, rb_node** ret_parent, rb_node*** rb_link);
void cfq_resort_rr_list(cfq_state* cfqd, cfq_queue* cfqq);
void cfq_del_cfqq_rr(cfq_state* cfqd, cfq_queue* cfqq);
void cfq_remove_request(request* rq);
request* cfq_find_next_rq(cfq_state* cfqd, cfq_queue* cfqq, request* last);
request* cfq_choose_req(cfq_state* cfqd, request* rq1, request* rq2, sector_t last);
void cfq_put_queue(cfq_queue* cfqq);
bool cfq_rq_close(cfq_state* cfqd, request* rq);

void cfq_schedule_dispatch(cfq_state* cfqd);
void cfq_kick_queue(work_struct* work);
void cfq_idle_slice_timer(unsigned long data);
void cfq_slice_expired(cfq_state* cfqd, bool timed_out);
void __cfq_slice_expired(cfq_state* cfqd, cfq_queue* cfqq, bool timed_out);
cfq_queue* cfq_close_cooperator(cfq_state* cfqd, cfq_queue* cur);
void cfq_setup_merge(cfq_queue* cfqq, cfq_queue* new_cfqq);
int cfqq_process_refs(const cfq_queue* cfqq);

extern "C" {
int cfq_dispatch_requests(request_queue* q, int force);
void cfq_completed_request(request_queue* q, request* rq);
}
