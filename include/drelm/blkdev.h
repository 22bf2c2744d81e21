// Request queues, requests and their driver interface.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/mutex.h>
#include <drelm/wait.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <drelm/kobject.h>
#include <drelm/rbtree.h>
#include <drelm/rcupdate.h>
#include <drelm/smp.h>
#include <drelm/backing-dev.h>
#include <drelm/mempool.h>
#include <drelm/idr.h>
#include <drelm/blk_types.h>
#include <drelm/bio.h>
#include <drelm/genhd.h>
#include <drelm/blkpg.h>

// Ties block drivers to the code that sends them I/O: a queue holds the driver's callbacks, limits
// and lock, and a request carries a chain of bios through it. Submitted bios enter through the
// queue's make_request_fn; with blk_queue_bio they become requests or join existing ones, which
// the driver's request_fn takes off with the peek, fetch and start calls and finishes with the
// end-request calls. The queue's flags, counts and lists are shared state, guarded by the lock
// that queue_lock points at. The inline helpers at the end read sizes, flags and limits out of
// these records, mostly without checking for null pointers. Sectors here are 512 bytes whatever
// the device's block size, hence the shifts by 9.
struct elevator_queue;
struct io_cq;
struct kiocb;
struct iovec;
struct buffer_head;
struct address_space;
struct address_space_operations;
struct blk_queue_tag;
struct scatterlist;
struct request;
struct request_queue;

extern "C" {

constexpr unsigned int BLKDEV_MAX_RQ = 128;
constexpr unsigned int BLKDEV_MIN_RQ = 4;
constexpr unsigned int BLK_BATCH_REQ = 32;
constexpr unsigned int BLK_MAX_REQUEST_COUNT = 16;
// Counted in 512-byte sectors: 255 is 127.5 KiB, and the 1024 of BLK_DEF_MAX_SECTORS is 512 KiB.
// BLK_MAX_SEGMENT_SIZE, by contrast, is in bytes.
constexpr unsigned int BLK_SAFE_MAX_SECTORS = 255;
constexpr unsigned int BLK_DEF_MAX_SECTORS = 1024;
constexpr unsigned int BLK_MAX_SEGMENTS = 128;
constexpr unsigned int BLK_MAX_SEGMENT_SIZE = 65536;
// A mask of address bits: a segment may not cross a multiple of mask + 1, here 4 GiB.
constexpr unsigned long BLK_SEG_BOUNDARY_MASK = 0xffffffffUL;
constexpr unsigned long BLK_BOUNCE_ANY = ~0UL;
constexpr unsigned int BLK_PLUG_MAGIC = 0x91827364;

// Plain values to be compared with ==, despite the "bits" in the name. 5 and 1 share their lowest
// bit, so testing REQ_TYPE_PM_RESUME with & REQ_TYPE_FS would match wrongly.
enum rq_cmd_type_bits {
    REQ_TYPE_FS = 1,
    REQ_TYPE_BLOCK_PC = 2,
    REQ_TYPE_PM_RESUME = 5,
};

// The largest piece of a caller's buffer mapped into one bio.
constexpr unsigned long BIO_MAX_SIZE = BIO_MAX_PAGES * 4096UL;

// Prepare-function answers.
enum { BLKPREP_OK = 0, BLKPREP_KILL = 1, BLKPREP_DEFER = 2 };

// Timed-out function answers.
enum blk_eh_timer_return { BLK_EH_NOT_HANDLED = 0, BLK_EH_HANDLED = 1, BLK_EH_RESET_TIMER = 2 };

// Queue flag bits.
enum {
    // Bit numbers, not masks: they must be shifted before being combined, as blk_queue_flag and
    // queue_flag_set do.
    QUEUE_FLAG_QUEUED = 1,
    QUEUE_FLAG_STOPPED = 2,
    // Dying and dead are separate bits with separate tests; setting one does not imply the other.
    QUEUE_FLAG_DYING = 5,
    QUEUE_FLAG_BYPASS = 6,
    QUEUE_FLAG_NOMERGES = 8,
    QUEUE_FLAG_SAME_COMP = 9,
    QUEUE_FLAG_STACKABLE = 11,
    QUEUE_FLAG_NONROT = 12,
    QUEUE_FLAG_IO_STAT = 13,
    QUEUE_FLAG_DISCARD = 14,
    QUEUE_FLAG_NOXMERGES = 15,
    QUEUE_FLAG_ADD_RANDOM = 16,
    QUEUE_FLAG_SECDISCARD = 17,
    QUEUE_FLAG_SAME_FORCE = 18,
    QUEUE_FLAG_DEAD = 19,
};
// Bits 13, 11, 9 and 16 give 0x2000 + 0x800 + 0x200 + 0x10000 = 0x12a00. The assertion below
// breaks the build when a flag is renumbered or the default set changes, so both must be edited
// together.
constexpr unsigned long QUEUE_FLAG_DEFAULT = (1ul << QUEUE_FLAG_IO_STAT) | (1ul << QUEUE_FLAG_STACKABLE) |
                                             (1ul << QUEUE_FLAG_SAME_COMP) | (1ul << QUEUE_FLAG_ADD_RANDOM);
static_assert(QUEUE_FLAG_DEFAULT == 0x12a00);

// The request list flags: a class is full.
enum { BLK_RL_SYNCFULL = 0, BLK_RL_ASYNCFULL = 1 };

// These typedefs name function types, not pointers, so the fields and parameters that use them add
// the star themselves.
typedef void(request_fn_proc)(request_queue* q);
typedef void(make_request_fn)(request_queue* q, bio* b);
typedef int(prep_rq_fn)(request_queue*, request*);
typedef void(unprep_rq_fn)(request_queue*, request*);
// Describes a bio by device, start, size in bytes and flags rather than by pointer, so a
// merge_bvec_fn can be asked about a position and size that differ from those stored in the bio.
// The candidate fragment is passed separately.
struct bvec_merge_data {
    block_device* bi_bdev;
    sector_t bi_sector;
    unsigned int bi_size;
    unsigned long bi_rw;
};
typedef int(merge_bvec_fn)(request_queue*, bvec_merge_data*, bio_vec*);
typedef void(softirq_done_fn)(request*);
typedef int(dma_drain_needed_fn)(request*);
typedef int(lld_busy_fn)(request_queue* q);
typedef enum blk_eh_timer_return(rq_timed_out_fn)(request*);
typedef void(rq_end_io_fn)(request*, int);

// The paired arrays keep the two classes of requests, synchronous and asynchronous, apart, so that
// one class can be full and have sleepers while the other still allocates. The BLK_RL_ values are
// bit numbers within flags; SYNCFULL is 0 and would be useless as a mask.
struct request_list {
    request_queue* q;
    int count[2];
    int starved[2];
    mempool_t* rq_pool;
    wait_queue_head_t wait[2];
    unsigned int flags;
};

// Units differ from field to field: the names ending in sectors count 512-byte sectors, the sizes,
// offsets and granularities are in bytes, and the segment fields are counts.
struct queue_limits {
    // A page frame number, not an address: with 4096-byte pages, the byte address 0xffffffff lies
    // in frame 0xfffff. blk_queue_bounce_limit takes a byte mask instead, so the two must not be
    // mixed.
    unsigned long bounce_pfn;
    unsigned long seg_boundary_mask;
    unsigned int max_hw_sectors;
    unsigned int max_sectors;
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned int alignment_offset;
    unsigned int io_min;
    unsigned int io_opt;
    unsigned int max_discard_sectors;
    unsigned int max_write_same_sectors;
    unsigned int discard_granularity;
    unsigned int discard_alignment;
    // Sixteen bits wide, so 32768 is the largest power of two that fits; 65536 would be stored as
    // 0, which queue_logical_block_size reads as 512.
    unsigned short logical_block_size;
    unsigned short max_segments;
    unsigned short max_integrity_segments;
    unsigned char misaligned;
    unsigned char discard_misaligned;
    unsigned char cluster;
    unsigned char discard_zeroes_data;
};

// One unit of work for a driver, covering a contiguous run of sectors whose data is the bio chain
// from bio to biotail, linked by bi_next. It is embedded by value in request_queue as flush_rq, so
// its definition has to come first.
struct request {
    list_head queuelist;
    call_single_data csd;
    request_queue* q;
    unsigned int cmd_flags;
    int cmd_type;
    // Kept in a word apart from cmd_flags so that atomic bit operations, such as claiming
    // REQ_ATOM_COMPLETE, do not collide with plain updates of the command flags.
    unsigned long atomic_flags;
    int cpu;
    // Length in bytes, 32 bits wide, so a request must stay below 4 GiB. blk_queue_get_max_sectors
    // caps discards for this reason.
    unsigned int __data_len;
    sector_t __sector;
    struct bio* bio;
    // The struct keyword is needed here because the member declared just above hides the type name
    // bio inside this record.
    struct bio* biotail;
    hlist_node hash;
    // The two members share storage: storing completion_data overwrites the tree links, so the
    // request must be out of any rb-tree by then.
    union {
        rb_node rb_node;
        void* completion_data;
    };
    // Scheduler data and flush state overlay each other, so a request can use only one of them at
    // a time. On a 64-bit build, seq lies over icq and list over priv, and writing flush fields
    // destroys the scheduler's pointers.
    union {
        struct {
            io_cq* icq;
            void* priv[2];
        } elv;
        struct {
            unsigned int seq;
            list_head list;
            // Room for the request's own end_io while the flush sequence has its own callback
            // installed, so that the original can be put back.
            rq_end_io_fn* saved_end_io;
        } flush;
    };
    gendisk* rq_disk;
    hd_struct* part;
    unsigned long start_time;
    unsigned short nr_phys_segments;
    unsigned short ioprio;
    int ref_count;
    void* special;
    char* buffer;
    int tag;
    int errors;
    unsigned char __cmd[16];
    // A pointer rather than the array itself, so a command longer than the 16 bytes of __cmd can
    // live in another buffer. cmd_len gives its length.
    unsigned char* cmd;
    unsigned short cmd_len;
    unsigned int extra_len;
    unsigned int sense_len;
    unsigned int resid_len;
    void* sense;
    unsigned long deadline;
    list_head timeout_list;
    unsigned int timeout;
    int retries;
    rq_end_io_fn* end_io;
    void* end_io_data;
    request* next_rq;
};

// A tag map: the request under each busy tag.
struct blk_queue_tag {
    // Indexed by tag, so a driver that gets a tag back from the hardware can find its request
    // without a search.
    request** tag_index;
    unsigned long* tag_map;
    int busy;
    // The depth in use now, while real_max_depth is what the arrays have room for. A resize within
    // the room only has to change this one.
    int max_depth;
    int real_max_depth;
    // Counted because one map can serve several queues: blk_queue_init_tags accepts an existing
    // map.
    atomic_t refcnt;
};

// Bit of request::atomic_flags: completion claimed.
constexpr unsigned int REQ_ATOM_COMPLETE = 0;

// Everything the block layer keeps for one queue. Unless a field has its own protection, take the
// lock through queue_lock before changing it.
struct request_queue {
    list_head queue_head;
    request* last_merge;
    elevator_queue* elevator;
    int nr_rqs[2];
    int nr_rqs_elvpriv;
    request_list root_rl;
    request_fn_proc* request_fn;
    make_request_fn* make_request_fn;
    prep_rq_fn* prep_rq_fn;
    unprep_rq_fn* unprep_rq_fn;
    merge_bvec_fn* merge_bvec_fn;
    softirq_done_fn* softirq_done_fn;
    rq_timed_out_fn* rq_timed_out_fn;
    dma_drain_needed_fn* dma_drain_needed;
    lld_busy_fn* lld_busy_fn;
    sector_t end_sector;
    request* boundary_rq;
    delayed_work delay_work;
    backing_dev_info backing_dev_info;
    void* queuedata;
    // Changed by a plain read-modify-write in queue_flag_set and queue_flag_clear, so two unlocked
    // writers could lose each other's bits, even when they touch different flags.
    unsigned long queue_flags;
    int id;
    gfp_t bounce_gfp;
    spinlock_t __queue_lock;
    // Points either at the embedded __queue_lock or at a lock the driver passed to blk_init_queue,
    // which several queues may share. Always lock through this pointer; taking __queue_lock
    // directly may guard nothing.
    spinlock_t* queue_lock;
    kobject kobj;
    unsigned long nr_requests;
    // Separate on and off thresholds keep the congested state from flickering when the number of
    // requests hovers around a single value.
    unsigned int nr_congestion_on;
    unsigned int nr_congestion_off;
    unsigned int nr_batching;
    unsigned int dma_drain_size;
    void* dma_drain_buffer;
    unsigned int dma_pad_mask;
    // A mask, not a size: 511 asks for 512-byte alignment, and an address fits when address & mask
    // is 0.
    unsigned int dma_alignment;
    blk_queue_tag* queue_tags;
    list_head tag_busy_list;
    unsigned int nr_sorted;
    unsigned int in_flight[2];
    unsigned int request_fn_active;
    unsigned int rq_timeout;
    // One timer serves the whole queue; the requests it watches hang on the queue's timeout_list
    // through their own timeout_list links, each with its own deadline.
    timer_list timeout;
    list_head timeout_list;
    list_head icq_list;
    queue_limits limits;
    unsigned int sg_timeout;
    unsigned int sg_reserved_size;
    int node;
    unsigned int flush_flags;
    // These four bit-fields share one memory location, so writing one may rewrite its neighbours.
    // All writers need the same lock, even for different fields.
    unsigned int flush_not_queueable : 1;
    unsigned int flush_queue_delayed : 1;
    // One bit wide, as an index into flush_queue[2]: flipping it selects the other list. New
    // flushes gather on the pending list while those covered by the flush in progress wait on the
    // running one.
    unsigned int flush_pending_idx : 1;
    unsigned int flush_running_idx : 1;
    unsigned long flush_pending_since;
    list_head flush_queue[2];
    list_head flush_data_in_flight;
    // Embedded rather than allocated, so issuing a flush needs no memory. It also means only one
    // such flush can be under way per queue.
    request flush_rq;
    mutex sysfs_lock;
    // Counts nested blk_queue_bypass_start calls; each needs its blk_queue_bypass_end, and bypass
    // lasts until the outermost one ends.
    int bypass_depth;
    rcu_head rcu_head;
};

// Collects requests on list and callbacks on cb_list until blk_finish_plug or blk_flush_plug_list
// hands them on. Each blk_start_plug needs its blk_finish_plug, or the gathered requests may sit
// there unsubmitted.
struct blk_plug {
    unsigned long magic;
    list_head list;
    list_head cb_list;
};

struct blk_plug_cb;
// Already a pointer type, unlike the function typedefs above, so its users add no star. The bool
// tells the callback whether the flush comes from the scheduler.
typedef void (*blk_plug_cb_fn)(blk_plug_cb*, bool);
// Meant as the head of a larger record of the caller's: blk_check_plugged takes the full size, and
// the callback gets back a pointer to this part.
struct blk_plug_cb {
    list_head list;
    blk_plug_cb_fn callback;
    void* data;
};

extern workqueue_struct* kblockd_workqueue;
extern kmem_cache* request_cachep;
extern kmem_cache* blk_requestq_cachep;
extern ida blk_queue_ida;
extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;

// Start-up.
int blk_dev_init(void);

// Submission and plugging.
void submit_bio(int rw, bio* b);
void generic_make_request(bio* b);
void blk_queue_bio(request_queue* q, bio* b);
void blk_start_plug(blk_plug* plug);
void blk_finish_plug(blk_plug* plug);
void blk_flush_plug_list(blk_plug* plug, bool from_schedule);
blk_plug_cb* blk_check_plugged(blk_plug_cb_fn unplug, void* data, int size);

// Running and stopping.
void __blk_run_queue(request_queue* q);
void __blk_run_queue_uncond(request_queue* q);
void blk_run_queue(request_queue* q);
void blk_run_queue_async(request_queue* q);
void blk_delay_queue(request_queue* q, unsigned long msecs);
void blk_stop_queue(request_queue* q);
void blk_start_queue(request_queue* q);
void blk_sync_queue(request_queue* q);
int kblockd_schedule_work(request_queue* q, work_struct* work);
int kblockd_schedule_delayed_work(request_queue* q, delayed_work* dwork, unsigned long delay);

// Requests.
void blk_rq_init(request_queue* q, request* rq);
request* blk_get_request(request_queue* q, int rw, gfp_t gfp_mask);
void blk_put_request(request* rq);
// The leading underscores here and in the __blk_end_request family mean that the caller already
// holds the queue lock; the plain forms take it themselves, so calling those with the lock held
// would deadlock.
void __blk_put_request(request_queue* q, request* rq);
void blk_queue_congestion_threshold(request_queue* q);
void blk_rq_bio_prep(request_queue* q, request* rq, bio* b);

// Dispatch and completion.
request* blk_peek_request(request_queue* q);
request* blk_fetch_request(request_queue* q);
void blk_start_request(request* rq);
void blk_requeue_request(request_queue* q, request* rq);
void blk_unprep_request(request* rq);
int blk_lld_busy(request_queue* q);
// Returns true while data is left: ending 4096 bytes of an 8192-byte request gives true, and the
// request stays alive with 4096 bytes to go. Only after false may the request be finished.
bool blk_update_request(request* rq, int error, unsigned int nr_bytes);
bool blk_end_request(request* rq, int error, unsigned int nr_bytes);
void blk_end_request_all(request* rq, int error);
bool blk_end_request_cur(request* rq, int error);
bool blk_end_request_err(request* rq, int error);
bool __blk_end_request(request* rq, int error, unsigned int nr_bytes);
void __blk_end_request_all(request* rq, int error);
bool __blk_end_request_cur(request* rq, int error);
bool __blk_end_request_err(request* rq, int error);
unsigned int blk_rq_err_bytes(const request* rq);
void blk_complete_request(request* rq);
void __blk_complete_request(request* rq);
void blk_abort_request(request* rq);
void blk_add_timer(request* rq);
void blk_delete_timer(request* rq);
void blk_rq_timed_out_timer(unsigned long data);
struct bio_set;
int blk_rq_prep_clone(request* rq, request* rq_src, bio_set* bs, gfp_t gfp_mask,
                      int (*bio_ctr)(bio* clone, bio* src, void* data), void* data);
void blk_rq_unprep_clone(request* rq);
int blk_insert_cloned_request(request_queue* q, request* rq);
int blk_rq_check_limits(request_queue* q, request* rq);
void blk_add_request_payload(request* rq, page* pg, unsigned int len);
void blk_dump_rq_flags(request* rq, const char* msg);
void rq_flush_dcache_pages(request* rq);
void blk_finish_request(request* rq, int error);
int blk_softirq_init(void);

// Merging.
bool blk_rq_merge_ok(request* rq, bio* b);
int blk_try_merge(request* rq, bio* b);
int ll_back_merge_fn(request_queue* q, request* req, bio* b);
int ll_front_merge_fn(request_queue* q, request* req, bio* b);
int attempt_back_merge(request_queue* q, request* rq);
int attempt_front_merge(request_queue* q, request* rq);
int blk_attempt_req_merge(request_queue* q, request* rq, request* next);
void blk_rq_set_mixed_merge(request* rq);
void blk_recalc_rq_segments(request* rq);
void blk_recount_segments(request_queue* q, bio* b);

// Queue life cycle.
request_queue* blk_alloc_queue(gfp_t gfp_mask);
request_queue* blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
request_queue* blk_init_queue(request_fn_proc* rfn, spinlock_t* lock);
request_queue* blk_init_queue_node(request_fn_proc* rfn, spinlock_t* lock, int node_id);
request_queue* blk_init_allocated_queue(request_queue* q, request_fn_proc* rfn, spinlock_t* lock);
bool blk_get_queue(request_queue* q);
void blk_put_queue(request_queue* q);
void blk_cleanup_queue(request_queue* q);
void blk_queue_bypass_start(request_queue* q);
void blk_queue_bypass_end(request_queue* q);
void __blk_drain_queue(request_queue* q, bool drain_all);
backing_dev_info* blk_get_backing_dev_info(block_device* bdev);
extern kobj_type blk_queue_ktype;

// Limits and settings.
void blk_set_default_limits(queue_limits* lim);
void blk_set_stacking_limits(queue_limits* lim);
void blk_queue_make_request(request_queue* q, make_request_fn* mfn);
void blk_queue_bounce_limit(request_queue* q, u64 dma_mask);
void blk_limits_max_hw_sectors(queue_limits* limits, unsigned int max_hw_sectors);
void blk_queue_max_hw_sectors(request_queue* q, unsigned int max_hw_sectors);
void blk_queue_max_discard_sectors(request_queue* q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(request_queue* q, unsigned int max_write_same_sectors);
void blk_queue_max_segments(request_queue* q, unsigned short max_segments);
void blk_queue_max_segment_size(request_queue* q, unsigned int max_size);
void blk_queue_segment_boundary(request_queue* q, unsigned long mask);
void blk_queue_logical_block_size(request_queue* q, unsigned short size);
void blk_queue_physical_block_size(request_queue* q, unsigned int size);
void blk_queue_alignment_offset(request_queue* q, unsigned int offset);
void blk_limits_io_min(queue_limits* limits, unsigned int min);
void blk_queue_io_min(request_queue* q, unsigned int min);
void blk_limits_io_opt(queue_limits* limits, unsigned int opt);
void blk_queue_io_opt(request_queue* q, unsigned int opt);
void blk_queue_dma_pad(request_queue* q, unsigned int mask);
void blk_queue_update_dma_pad(request_queue* q, unsigned int mask);
void blk_queue_dma_alignment(request_queue* q, int mask);
void blk_queue_update_dma_alignment(request_queue* q, int mask);
int blk_queue_dma_drain(request_queue* q, dma_drain_needed_fn* dma_drain_needed, void* buf, unsigned int size);
void blk_queue_prep_rq(request_queue* q, prep_rq_fn* pfn);
void blk_queue_unprep_rq(request_queue* q, unprep_rq_fn* ufn);
void blk_queue_merge_bvec(request_queue* q, merge_bvec_fn* mbfn);
void blk_queue_softirq_done(request_queue* q, softirq_done_fn* fn);
void blk_queue_rq_timeout(request_queue* q, unsigned int timeout);
void blk_queue_rq_timed_out(request_queue* q, rq_timed_out_fn* fn);
void blk_queue_lld_busy(request_queue* q, lld_busy_fn* fn);
void blk_queue_flush(request_queue* q, unsigned int flush);
void blk_queue_flush_queueable(request_queue* q, bool queueable);
// Folds the limits of the lower device b into those of the upper device t. The start sector counts
// because alignment depends on where the data begins on the lower device.
int blk_stack_limits(queue_limits* t, queue_limits* b, sector_t start);
void blk_queue_stack_limits(request_queue* t, request_queue* b);
int bdev_stack_limits(queue_limits* t, block_device* bdev, sector_t start);
void disk_stack_limits(gendisk* disk, block_device* bdev, sector_t offset);

// Flush sequencing, owned by the flush machinery.
void blk_insert_flush(request* rq);
void blk_abort_flushes(request_queue* q);
int blkdev_issue_flush(block_device* bdev, gfp_t gfp_mask, sector_t* error_sector);

// Discarding, writing one block over a range and zeroing, split into bios
// within the queue's limits; each waits for all of its bios.
constexpr unsigned long BLKDEV_DISCARD_SECURE = 1 << 0;
int blkdev_issue_discard(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         unsigned long flags);
int blkdev_issue_write_same(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask, page* pg);
int blkdev_issue_zeroout(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);

// The generic ioctls of block devices, and the driver's own.
int blkdev_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
int __blkdev_driver_ioctl(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);


// Block-device records: lookup, references, opening, claims and holders
// (fs/block_dev.cpp).
struct super_block;
struct file;
extern super_block* blockdev_superblock;
void bdev_cache_init(void);
block_device* bdget(dev_t dev);
block_device* bdgrab(block_device* bdev);
void bdput(block_device* bdev);
block_device* I_BDEV(inode* i);
block_device* bd_acquire(inode* i);
void bd_forget(inode* i);
block_device* lookup_bdev(const char* pathname);
int blkdev_get(block_device* bdev, fmode_t mode, void* holder);
block_device* blkdev_get_by_path(const char* path, fmode_t mode, void* holder);
block_device* blkdev_get_by_dev(dev_t dev, fmode_t mode, void* holder);
int blkdev_put(block_device* bdev, fmode_t mode);
int bd_link_disk_holder(block_device* bdev, gendisk* disk);
void bd_unlink_disk_holder(block_device* bdev, gendisk* disk);
void bdev_inode_switch_bdi(inode* i, backing_dev_info* dst);
// Calls func for every device with pages in its cache (iterate_bdevs), or
// for every device, open or not (iterate_all_bdevs: a filesystem may keep
// nothing in its device's cache).
void iterate_bdevs(void (*func)(block_device*, void*), void* arg);
void iterate_all_bdevs(void (*func)(block_device*, void*), void* arg);
unsigned long nr_blockdev_pages(void);

// Sizes, media changes, syncing, freezing and the file operations of
// block-device files (fs/block_dev_file.cpp).
extern const address_space_operations def_blk_aops;
int set_blocksize(block_device* bdev, int size);
int sb_set_blocksize(super_block* sb, int size);
int sb_min_blocksize(super_block* sb, int size);
void bd_set_size(block_device* bdev, loff_t size);
void check_disk_size_change(gendisk* disk, block_device* bdev);
int revalidate_disk(gendisk* disk);
int check_disk_change(block_device* bdev);
void flush_disk(block_device* bdev, bool kill_dirty);
int sync_blockdev(block_device* bdev);
int __sync_blockdev(block_device* bdev, int wait);
// Flushes the device's write cache; a refusal is recorded as a failed
// write of the device and of `also`, if given, and returned.
int blkdev_flush_or_lose(block_device* bdev, address_space* also);
int fsync_bdev(block_device* bdev);
void kill_bdev(block_device* bdev);
void invalidate_bdev(block_device* bdev);
int __invalidate_device(block_device* bdev, bool kill_dirty);
// Freezes nest through bd_fsfreeze_count, so each successful call needs a matching thaw_bdev,
// which takes the super_block returned here.
super_block* freeze_bdev(block_device* bdev);
int thaw_bdev(block_device* bdev, super_block* sb);
int ioctl_by_bdev(block_device* bdev, unsigned cmd, unsigned long arg);
int blkdev_fsync(file* f, loff_t start, loff_t end, int datasync);
ssize_t blkdev_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);

// Direct I/O (fs/direct-io.cpp): transfers between user memory and disk
// without the page cache.
typedef void(dio_iodone_t)(kiocb* iocb, loff_t offset, ssize_t bytes, void* priv, int ret, bool is_async);
typedef void(dio_submit_t)(int rw, bio* b, inode* i, loff_t file_offset);
// Masks to be combined with |, unlike the queue flags, which are bit numbers.
enum {
    DIO_LOCKING = 0x01,
    DIO_SKIP_HOLES = 0x02,
};
// end_io and submit_io are written with function types, which as parameters turn into pointers, so
// callers pass a plain function name.
ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* i, block_device* bdev, const iovec* iov,
                             loff_t offset, unsigned long nr_segs,
                             int (*get_block)(inode*, sector_t, struct buffer_head*, int),
                             dio_iodone_t end_io, dio_submit_t submit_io, int flags);
void dio_end_io(bio* b, int error);

// Tags.
blk_queue_tag* blk_init_tags(int depth);
int blk_queue_init_tags(request_queue* q, int depth, blk_queue_tag* tags);
int blk_queue_resize_tags(request_queue* q, int new_depth);
int blk_queue_start_tag(request_queue* q, request* rq);
void blk_queue_end_tag(request_queue* q, request* rq);
request* blk_queue_find_tag(request_queue* q, int tag);
void blk_queue_invalidate_tags(request_queue* q);
void blk_queue_free_tags(request_queue* q);
void __blk_queue_free_tags(request_queue* q);
void blk_free_tags(blk_queue_tag* bqt);

// Pass-through requests: caller buffers mapped into a request's bios, and
// execution with or without waiting.
struct sg_iovec;
struct rq_map_data;
int blk_rq_append_bio(request_queue* q, request* rq, bio* b);
int blk_rq_map_user(request_queue* q, request* rq, rq_map_data* map_data, void* ubuf, unsigned long len,
                    gfp_t gfp_mask);
int blk_rq_map_user_iov(request_queue* q, request* rq, rq_map_data* map_data, const sg_iovec* iov,
                        int iov_count, unsigned int len, gfp_t gfp_mask);
int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned int len, gfp_t gfp_mask);
// Takes the bio, not the request, because completion moves the request's bio pointer along the
// chain. The caller must save the first bio after mapping and pass that one here.
int blk_rq_unmap_user(bio* b);
request* blk_make_request(request_queue* q, bio* b, gfp_t gfp_mask);
void blk_execute_rq_nowait(request_queue* q, gendisk* bd_disk, request* rq, int at_head, rq_end_io_fn* done);
int blk_execute_rq(request_queue* q, gendisk* bd_disk, request* rq, int at_head);
// Has the rq_end_io_fn signature, so it can itself be given as the completion callback of a
// request someone waits for.
void blk_end_sync_rq(request* rq, int error);

// SCSI pass-through ioctls of block devices and the command filter.
extern const unsigned char scsi_command_size_tbl[8];
int blk_verify_command(const unsigned char* cmd, fmode_t has_write_perm);
int scsi_verify_blk_ioctl(block_device* bd, unsigned int cmd);
int scsi_cmd_ioctl(request_queue* q, gendisk* bd_disk, fmode_t mode, unsigned int cmd, void* arg);
int scsi_cmd_blk_ioctl(block_device* bd, fmode_t mode, unsigned int cmd, void* arg);
struct scsi_ioctl_command;
int sg_scsi_ioctl(request_queue* q, gendisk* bd_disk, fmode_t mode, scsi_ioctl_command* sic);

// Scatter lists for the device's DMA engine.
int blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sglist);
int blk_bio_map_sg(request_queue* q, bio* b, scatterlist* sglist);

}  // extern "C"

// Queue flag helpers.  The locked forms expect the queue lock held.
static inline bool blk_queue_flag(const request_queue* q, unsigned int flag)
{
    return (q->queue_flags & (1ul << flag)) != 0;
}
// Not atomic: the load, the OR and the store can interleave with another writer, hence the need
// for the lock.
static inline void queue_flag_set(unsigned int flag, request_queue* q) { q->queue_flags |= 1ul << flag; }
static inline void queue_flag_clear(unsigned int flag, request_queue* q) { q->queue_flags &= ~(1ul << flag); }
// Does exactly what queue_flag_set does; the name only records that the caller holds no lock and
// must make sure nobody else is changing the flags, as during set-up.
static inline void queue_flag_set_unlocked(unsigned int flag, request_queue* q) { queue_flag_set(flag, q); }
static inline void queue_flag_clear_unlocked(unsigned int flag, request_queue* q) { queue_flag_clear(flag, q); }
static inline bool blk_queue_stopped(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_STOPPED); }
static inline bool blk_queue_dying(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_DYING); }
static inline bool blk_queue_dead(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_DEAD); }
static inline bool blk_queue_bypass(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_BYPASS); }
static inline bool blk_queue_nomerges(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_NOMERGES); }
static inline bool blk_queue_noxmerges(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_NOXMERGES); }
// The QUEUED bit means that the queue uses tags, not that something is waiting in it; REQ_QUEUED
// likewise marks a request that holds a tag.
static inline bool blk_queue_tagged(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_QUEUED); }
static inline bool blk_queue_io_stat(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_IO_STAT); }
static inline bool blk_queue_discard(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_DISCARD); }
static inline bool blk_queue_secdiscard(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_SECDISCARD); }
static inline bool blk_queue_stackable(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_STACKABLE); }
static inline bool blk_queue_add_random(const request_queue* q) { return blk_queue_flag(q, QUEUE_FLAG_ADD_RANDOM); }

// Request helpers.
static inline sector_t blk_rq_pos(const request* rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const request* rq) { return rq->__data_len; }
// Rounds down: 4096 bytes give 8 sectors, but 1023 bytes give 1.
static inline unsigned int blk_rq_sectors(const request* rq) { return blk_rq_bytes(rq) >> 9; }
static inline unsigned int blk_rq_cur_bytes(const request* rq)
{
    // A request without data has no bio, so its current part counts as 0 bytes.
    return rq->bio ? bio_cur_bytes(rq->bio) : 0;
}
static inline unsigned int blk_rq_cur_sectors(const request* rq) { return blk_rq_cur_bytes(rq) >> 9; }
static inline int rq_data_dir(const request* rq) { return (rq->cmd_flags & REQ_WRITE) ? 1 : 0; }
// Only an asynchronous write is asynchronous.
static inline bool rw_is_sync(unsigned int rw_flags) { return !(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC); }
// A read (flags 0) and WRITE_SYNC (0x411, which has bit 4 set) both give true; a bare WRITE (1)
// gives false.
static inline bool rq_is_sync(const request* rq) { return rw_is_sync(rq->cmd_flags); }
static inline bool blk_rq_is_fs(const request* rq) { return rq->cmd_type == REQ_TYPE_FS; }
static inline bool blk_rq_accounted(const request* rq)
{
    // Looks at the request's own REQ_IO_STAT bit rather than the queue's flag, so switching
    // statistics on the queue does not change the answer for a request already in flight.
    return rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) && rq->cmd_type == REQ_TYPE_FS;
}
static inline bool rq_mergeable(const request* rq)
{
    // Once a driver has started a request, REQ_STARTED (0x40000, part of the 0x71800 mask) makes
    // this false, so the request cannot grow while the hardware works on it.
    return rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_NOMERGE_FLAGS);
}
static inline bool blk_rq_started(const request* rq) { return (rq->cmd_flags & REQ_STARTED) != 0; }
// The first sector after the request: position 2048 with 4096 bytes gives 2056, which is where a
// bio must start to be joined at the back.
static inline sector_t rq_end_sector(const request* rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
static inline bool blk_rq_is_pc(const request* rq) { return rq->cmd_type == REQ_TYPE_BLOCK_PC; }
static inline bool blk_rq_tagged(const request* rq) { return (rq->cmd_flags & REQ_QUEUED) != 0; }

// Needs bd_disk to be set, since it is followed without a check; bdev_logical_block_size has a
// fallback for a record without a disk.
static inline request_queue* bdev_get_queue(block_device* bdev) { return bdev->bd_disk->queue; }
static inline unsigned int block_size(block_device* bdev) { return bdev->bd_block_size; }
static inline unsigned short queue_logical_block_size(request_queue* q)
{
    // Accepts a null queue and a limit of 0, so callers always get a nonzero size to divide by.
    return (q && q->limits.logical_block_size) ? q->limits.logical_block_size : 512;
}
// The logical block size of a device's queue; 512 without a queue.
static inline unsigned short bdev_logical_block_size(block_device* bdev)
{
    // Without a disk the queue remembered in bd_queue is used; if that is null too, the call below
    // answers 512.
    request_queue* q = bdev->bd_disk ? bdev->bd_disk->queue : bdev->bd_queue;
    return queue_logical_block_size(q);
}
static inline unsigned int queue_max_hw_sectors(request_queue* q) { return q->limits.max_hw_sectors; }
// Tolerates a null queue, unlike the limit readers around it; the fallback mask 511 asks for
// 512-byte alignment.
static inline unsigned int queue_dma_alignment(request_queue* q) { return q ? q->dma_alignment : 511; }
static inline unsigned int queue_max_sectors(request_queue* q) { return q->limits.max_sectors; }
static inline unsigned short queue_max_segments(request_queue* q) { return q->limits.max_segments; }
static inline unsigned int queue_max_segment_size(request_queue* q) { return q->limits.max_segment_size; }
static inline unsigned long queue_segment_boundary(request_queue* q) { return q->limits.seg_boundary_mask; }
static inline unsigned long queue_bounce_pfn(request_queue* q) { return q->limits.bounce_pfn; }

// The sector limit a request may grow to by merging.
static inline unsigned int blk_queue_get_max_sectors(request_queue* q, unsigned int cmd_flags)
{
    // The cap keeps the byte count within the 32-bit __data_len: 0x7fffff sectors are 4294966784
    // bytes, and one sector more would be 2^32 and wrap to 0.
    if (cmd_flags & REQ_DISCARD)
        return q->limits.max_discard_sectors < 0x7fffffu ? q->limits.max_discard_sectors : 0x7fffffu;
    // Reached only without REQ_DISCARD, so a request carrying both flags gets the discard limit.
    if (cmd_flags & REQ_WRITE_SAME)
        return q->limits.max_write_same_sectors;
    return q->limits.max_sectors;
}

// Steps back from the embedded queuelist link to its request. The list's own head is not inside a
// request, so check for an empty list before converting its next pointer.
static inline request* rq_entry(list_head* l) { return list_entry(l, request, queuelist); }

// The queue lock held with interrupts off for a scope.
struct [[nodiscard]] queue_lock_irq_guard {
    // spin_lock_irq does not save the interrupt state, and the destructor turns interrupts on
    // regardless. Use the guard only where interrupts are enabled, never in an interrupt handler
    // or inside another such guard.
    explicit queue_lock_irq_guard(request_queue* q) : q_(q) { spin_lock_irq(q_->queue_lock); }
    // Reads queue_lock again rather than a saved copy, so the queue must outlive the guard and its
    // lock pointer must not change within the scope.
    ~queue_lock_irq_guard() { spin_unlock_irq(q_->queue_lock); }
    // A copy would release the same lock a second time when destroyed.
    queue_lock_irq_guard(const queue_lock_irq_guard&) = delete;
    queue_lock_irq_guard& operator=(const queue_lock_irq_guard&) = delete;

private:
    // Borrowed: the guard takes no reference, so the caller must keep the queue alive.
    request_queue* q_;
};
