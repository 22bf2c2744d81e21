// Backing devices: what a page cache sits on.  The record carries the
// device's readahead size, capabilities, congestion state, dirty-share
// settings and bandwidth estimates, and the flusher state that writes its
// dirty inodes back.
#pragma once

#include <drelm/irqflags.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/percpu_counter.h>
#include <drelm/proportions.h>
#include <drelm/fs.h>

struct device;
struct task_struct;
struct zone;

// Capability bits (caps).
constexpr unsigned int BDI_CAP_NO_ACCT_DIRTY = 0x1;
constexpr unsigned int BDI_CAP_NO_WRITEBACK = 0x2;
constexpr unsigned int BDI_CAP_MAP_COPY = 0x4;
constexpr unsigned int BDI_CAP_NO_ACCT_WB = 0x80;
constexpr unsigned int BDI_CAP_SWAP_BACKED = 0x100;
constexpr unsigned int BDI_CAP_STABLE_WRITES = 0x200;
constexpr unsigned int BDI_CAP_NO_ACCT_AND_WRITEBACK =
    BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB;

// Bits of state_bits.
enum bdi_state {
    BDI_pending = 0,
    BDI_wb_alloc = 1,
    BDI_async_congested = 2,
    BDI_sync_congested = 3,
    BDI_registered = 4,
    BDI_writeback_running = 5,
};

// The per-device page counters.
enum bdi_stat_item {
    BDI_RECLAIMABLE = 0,
    BDI_WRITEBACK = 1,
    BDI_DIRTIED = 2,
    BDI_WRITTEN = 3,
    BDI_KEPT = 4,  // of BDI_RECLAIMABLE, the pages their filesystem keeps back
    NR_BDI_STAT_ITEMS = 5,
};

// The per-CPU counters' batch: 8 x (1 + floor(log2 of the CPU ids)).
constexpr int BDI_STAT_BATCH = 16;

struct backing_dev_info;

// The flusher state of one device.
struct bdi_flusher {
    backing_dev_info* owner_bdi;
    unsigned long last_periodic;
    unsigned long last_busy;
    task_struct* thread;
    timer_list wake_timer;
    list_head dirty_inodes;
    list_head io_inodes;
    list_head more_io_inodes;
    spinlock_t lists_lock;
};

struct backing_dev_info {
    list_head all_devices_link;
    unsigned long readahead_pages;
    unsigned long state_bits;
    unsigned int caps;
    int (*congested_query)(void* ctx, int bdi_bits);
    void* congested_ctx;
    const char* dev_label;
    percpu_counter stats[NR_BDI_STAT_ITEMS];
    unsigned long bw_stamp;
    unsigned long dirtied_at_stamp;
    unsigned long written_at_stamp;
    unsigned long write_bw;
    unsigned long avg_write_bw;
    unsigned long dirty_rate_limit;
    unsigned long balanced_rate_limit;
    fprop_local_percpu writeout_share;
    unsigned int over_limit;
    unsigned int min_share_pct;
    unsigned int max_share_pct;
    unsigned int max_share_frac;
    bdi_flusher flusher;
    spinlock_t work_lock;
    list_head work_items;
    device* sysfs_dev;
    timer_list laptop_timer;
};

extern "C" {
extern backing_dev_info default_backing_dev_info;
extern backing_dev_info noop_backing_dev_info;
extern spinlock_t bdi_lock;
extern list_head bdi_list;

int bdi_init(backing_dev_info* bdi);
void bdi_destroy(backing_dev_info* bdi);
int bdi_register(backing_dev_info* bdi, device* parent, const char* fmt, ...);
int bdi_register_dev(backing_dev_info* bdi, dev_t dev);
void bdi_unregister(backing_dev_info* bdi);
int bdi_setup_and_register(backing_dev_info* bdi, const char* name, unsigned int cap);
void bdi_lock_two(bdi_flusher* wb1, bdi_flusher* wb2);
int bdi_has_dirty_io(backing_dev_info* bdi);
void bdi_wakeup_thread_delayed(backing_dev_info* bdi);
void bdi_clear_pending(backing_dev_info* bdi);
void set_bdi_congested(backing_dev_info* bdi, int sync);
void clear_bdi_congested(backing_dev_info* bdi, int sync);
// Which congestion a wait is for: asynchronous or synchronous writes.
enum { BLK_RW_ASYNC = 0, BLK_RW_SYNC = 1 };
long congestion_wait(int sync, long timeout);
long wait_iff_congested(zone* z, int sync, long timeout);
int bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio);
int bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio);
int writeback_in_progress(backing_dev_info* bdi);
}

static inline void __add_bdi_stat(backing_dev_info* bdi, bdi_stat_item item, s64 amount)
{
    __percpu_counter_add(&bdi->stats[item], amount, BDI_STAT_BATCH);
}
static inline void __inc_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, 1); }
static inline void __dec_bdi_stat(backing_dev_info* bdi, bdi_stat_item item) { __add_bdi_stat(bdi, item, -1); }
static inline s64 bdi_stat(backing_dev_info* bdi, bdi_stat_item item)
{
    return percpu_counter_read_positive(&bdi->stats[item]);
}
// The exact sum (the counter keeps interrupts off while it holds its lock,
// which a write-back completion's fold takes in interrupt context).
static inline s64 bdi_stat_sum(backing_dev_info* bdi, bdi_stat_item item)
{
    return percpu_counter_sum_positive(&bdi->stats[item]);
}

static inline int bdi_congested(backing_dev_info* bdi, int bdi_bits)
{
    if (bdi->congested_query)
        return bdi->congested_query(bdi->congested_ctx, bdi_bits);
    return (int)(bdi->state_bits & (unsigned long)bdi_bits);
}
static inline int bdi_read_congested(backing_dev_info* bdi)
{
    return bdi_congested(bdi, 1 << BDI_sync_congested);
}
static inline int bdi_write_congested(backing_dev_info* bdi)
{
    return bdi_congested(bdi, 1 << BDI_async_congested);
}

static inline bool bdi_cap_writeback_dirty(const backing_dev_info* bdi)
{
    return !(bdi->caps & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(const backing_dev_info* bdi)
{
    return !(bdi->caps & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(const backing_dev_info* bdi)
{
    return !(bdi->caps & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
static inline bool bdi_cap_stable_pages_required(const backing_dev_info* bdi)
{
    return bdi->caps & BDI_CAP_STABLE_WRITES;
}
static inline bool mapping_cap_writeback_dirty(const address_space* mapping)
{
    return bdi_cap_writeback_dirty(mapping->a_bdi);
}
static inline bool mapping_cap_account_dirty(const address_space* mapping)
{
    return bdi_cap_account_dirty(mapping->a_bdi);
}
