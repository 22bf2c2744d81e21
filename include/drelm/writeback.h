// Writeback: the control record of one writeback pass, dirtying and
// writeback state of pages, inode writeback by the flusher threads and the
// dirty limits that throttle writers.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

struct backing_dev_info;
struct bdi_flusher;
struct inode;
struct super_block;
struct address_space;
struct file;
struct page;
struct completion;
struct zone;
struct ctl_table;

enum writeback_sync_modes {
    WB_SYNC_NONE = 0,
    WB_SYNC_ALL = 1,
};

// Why writeback was started; recorded only.
enum wb_reason {
    WB_REASON_BACKGROUND = 0,
    WB_REASON_TRY_TO_FREE_PAGES = 1,
    WB_REASON_SYNC = 2,
    WB_REASON_PERIODIC = 3,
    WB_REASON_LAPTOP_TIMER = 4,
    WB_REASON_FREE_MORE_MEM = 5,
    WB_REASON_FS_FREE_SPACE = 6,
    WB_REASON_FORKER_THREAD = 7,
    WB_REASON_MAX,
};

struct writeback_control {
    long nr_to_write;
    long pages_skipped;
    loff_t range_start;
    loff_t range_end;
    writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;
    unsigned for_background : 1;
    unsigned tagged_writepages : 1;
    unsigned for_reclaim : 1;
    unsigned range_cyclic : 1;
};

// One queued request to a flusher.
struct wb_writeback_work {
    long nr_pages;
    super_block* sb;
    unsigned long* older_than_this;
    writeback_sync_modes sync_mode;
    unsigned int tagged_writepages : 1;
    unsigned int for_kupdate : 1;
    unsigned int range_cyclic : 1;
    unsigned int for_background : 1;
    wb_reason reason;
    list_head list;
    completion* done;
};

typedef int (*writepage_t)(page* pg, writeback_control* wbc, void* data);

extern "C" {
// Dirty limits and throttling (dirty_limits.cpp).
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern int laptop_mode;
extern int block_dump;
extern unsigned long global_dirty_limit;
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);
bool zone_dirty_ok(zone* z);
unsigned long bdi_dirty_limit(backing_dev_info* bdi, unsigned long dirty);
void bdi_writeout_inc(backing_dev_info* bdi);
void __bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long start_time);
void balance_dirty_pages_ratelimited(address_space* mapping);
// A dirty page its filesystem keeps back, which nothing can write until the
// filesystem has room again (ext4's pages stored into through a pin on a
// full volume), counts against no writer's dirty limit, the flusher's
// background one included: the filesystem calls the first when it keeps
// the page and the second, once, when the page is no longer kept (written,
// dropped or truncated).  The count shows as nr_dirty_kept in /proc/vmstat.
void account_page_kept(page* pg);
void account_page_unkept(page* pg);
// The dirty and unstable pages that write-back can lower, of the whole
// system and of one device.
unsigned long global_writable_dirty(void);
s64 bdi_writable_reclaimable(backing_dev_info* bdi, bool exact);
void writeback_set_ratelimit(void);
void page_writeback_init(void);
void throttle_vm_writeout(gfp_t gfp_mask);
void laptop_io_completion(backing_dev_info* info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(unsigned long data);
// The handlers of the vm.dirty_* sysctl files and of the obsolete
// vm.nr_pdflush_threads.
struct ctl_table;
extern unsigned long dirty_bytes_min;
int dirty_background_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_background_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int dirty_writeback_centisecs_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int pdflush_proc_obsolete(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// Page dirtying and page writeback (page-writeback.cpp).  set_page_dirty
// gives 1 when the page became dirty, 0 when it was, and a negative error
// when its filesystem cannot take it dirty (no space to write it back).
int set_page_dirty(page* pg);
int __set_page_dirty_nobuffers(page* pg);
int __set_page_dirty_no_writeback(page* pg);
int set_page_dirty_lock(page* pg);
void set_page_dirty_balance(page* pg, int page_mkwrite);
void account_page_dirtied(page* pg, address_space* mapping);
void account_page_redirty(page* pg);
void account_page_writeback(page* pg);
int redirty_page_for_writepage(writeback_control* wbc, page* pg);
int clear_page_dirty_for_io(page* pg);
int test_set_page_writeback(page* pg);
int test_set_page_writeback_keep_towrite(page* pg);
int test_clear_page_writeback(page* pg);
void wait_for_stable_page(page* pg);
void tag_pages_for_writeback(address_space* mapping, pgoff_t start, pgoff_t end);
int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage, void* data);
int generic_writepages(address_space* mapping, writeback_control* wbc);
int do_writepages(address_space* mapping, writeback_control* wbc);
int write_one_page(page* pg, int wait);

// Inode writeback (fs/fs-writeback.cpp).
void bdi_start_writeback(backing_dev_info* bdi, long nr_pages, wb_reason reason);
void bdi_start_background_writeback(backing_dev_info* bdi);
void wakeup_flusher_threads(long nr_pages, wb_reason reason);
void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
void writeback_inodes_sb(super_block* sb, wb_reason reason);
int try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
int try_to_writeback_inodes_sb(super_block* sb, wb_reason reason);
void sync_inodes_sb(super_block* sb);
long writeback_inodes_wb(bdi_flusher* wb, long nr_pages, wb_reason reason);
int write_inode_now(inode* ino, int sync);
int sync_inode(inode* ino, writeback_control* wbc);
int sync_inode_metadata(inode* ino, int wait);
int sync_sb_inodes_metadata(super_block* sb);
void inode_wb_list_del(inode* ino);
void inode_wait_for_writeback(inode* ino);
int bdi_writeback_thread(void* data);
long wb_do_writeback(bdi_flusher* wb, int force_wait);
bool over_bground_thresh(backing_dev_info* bdi);
backing_dev_info* inode_to_bdi(inode* ino);

// Sync calls (fs/sync.cpp).
int sync_filesystem(super_block* sb);
int vfs_fsync_range(file* f, loff_t start, loff_t end, int datasync);
int vfs_fsync(file* f, int datasync);
int generic_write_sync(file* f, loff_t pos, loff_t count);
void emergency_sync(void);
}
