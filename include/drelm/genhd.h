// Disks and their partitions: the gendisk record, the per-partition record
// with its statistics, the block-driver operation table and the registry of
// block major numbers.
#pragma once

#include <drelm/types.h>
#include <drelm/device.h>
#include <drelm/kdev_t.h>
#include <drelm/percpu.h>
#include <drelm/rcupdate.h>
#include <drelm/seqlock.h>
#include <drelm/workqueue.h>
#include <drelm/blk_types.h>
#include <asm/atomic.h>

struct module;
struct request_queue;
struct timing_state;
struct disk_event_state;
struct hd_geometry;
struct seq_file;
struct kobj_map_table;

extern "C" {

constexpr unsigned int BLOCK_EXT_MAJOR = 259;
constexpr int DISK_MAX_PARTS = 256;
constexpr int DISK_NAME_LEN = 32;
constexpr int BDEVNAME_SIZE = 32;
// A number of hash buckets, not a limit on majors: BLOCK_EXT_MAJOR, 259, is already above it.
constexpr int BLKDEV_MAJOR_HASH_SIZE = 255;

// Disk flags, all visible through the "capability" attribute.
enum {
    GENHD_FL_REMOVABLE = 0x001,
    GENHD_FL_CD = 0x008,
    GENHD_FL_UP = 0x010,
    GENHD_FL_SUPPRESS_PARTITION_INFO = 0x020,
    // Makes disk_max_parts answer DISK_MAX_PARTS whatever minors says.
    GENHD_FL_EXT_DEVT = 0x040,
    GENHD_FL_NATIVE_CAPACITY = 0x080,
    GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100,
    GENHD_FL_NO_PART_SCAN = 0x200,
};

// Per-CPU I/O statistics of one partition; index 0 reads, 1 writes.
struct part_stats {
    // The index is the rw argument of the in-flight helpers as well. The counters are 32 bits wide
    // and wrap, so users should work with unsigned differences.
    unsigned int sectors[2];
    unsigned int ios[2];
    unsigned int merges[2];
    unsigned int ticks[2];
    unsigned int io_ticks;
    unsigned int time_in_queue;
};
static_assert(sizeof(part_stats) == 40);

// uuid has room for the 36 characters of a textual UUID and its NUL. Both members are byte arrays,
// so the size is exactly 37 + 64 = 101.
struct partition_meta_info {
    char uuid[37];
    unsigned char volname[64];
};
static_assert(sizeof(partition_meta_info) == 101);

// Describes a partition or, with partno 0, the whole disk as gendisk's part0, so code for sizes
// and statistics serves both.
struct hd_struct {
    sector_t start_sect;
    sector_t nr_sects;
    // Guards nr_sects, whose 64 bits a 32-bit processor cannot load in one step; see
    // part_nr_sects_read.
    seqcount_t nr_sects_seq;
    s64 alignment_offset;
    unsigned int discard_alignment;
    // Embedded, not pointed to, because dev_to_part gets from it to the partition by address. For
    // a real partition its parent must be the disk's device, on which part_to_disk relies.
    device __dev;
    kobject* holder_dir;
    int policy;
    int partno;
    partition_meta_info* info;
    unsigned long stamp;
    // Shared atomics, unlike dkstats, so an increment and its decrement may happen on different
    // CPUs and a reader sees a usable count from two loads.
    atomic_t in_flight[2];
    part_stats __percpu* dkstats;
    atomic_t ref;
    rcu_head rcu_head;
    work_struct release_work;
};

// The array is allocated with the table, so growth means a new, longer table; the RCU head lets
// the old one live on until its lockless readers have finished. An index must be checked against
// len before use.
struct disk_part_tbl {
    rcu_head rcu_head;
    int len;
    hd_struct* last_lookup;
    hd_struct* part[];
};

struct block_device_operations {
    int (*open)(block_device* bdev, fmode_t mode);
    int (*release)(gendisk* disk, fmode_t mode);
    int (*ioctl)(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(block_device* bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
    int (*direct_access)(block_device* bdev, sector_t sector, void** kaddr, unsigned long* pfn);
    unsigned int (*check_events)(gendisk* disk, unsigned int clearing);
    int (*media_changed)(gendisk* disk);
    void (*unlock_native_capacity)(gendisk* disk);
    int (*revalidate_disk)(gendisk* disk);
    int (*getgeo)(block_device* bdev, hd_geometry* geo);
    void (*swap_slot_free_notify)(block_device* bdev, unsigned long offset);
    module* owner;
};

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    char* (*devnode)(gendisk* gd, umode_t* mode);
    unsigned int events;
    unsigned int async_events;
    disk_part_tbl* part_tbl;
    // The whole disk's own partition record. It must stay embedded: part_to_disk and dev_to_disk
    // subtract its offset to find the gendisk.
    hd_struct part0;
    const block_device_operations* fops;
    request_queue* queue;
    void* private_data;
    int flags;
    device* driverfs_dev;
    kobject* slave_dir;
    timing_state* random;
    disk_event_state* ev;
    int node_id;
};

// Media events a driver reports through its check-events operation.
enum {
    DISK_EVENT_MEDIA_CHANGE = 0x1,
    DISK_EVENT_EJECT_REQUEST = 0x2,
};

// Partition iteration flags.
enum {
    DISK_PITER_REVERSE = 0x1,
    DISK_PITER_INCL_EMPTY = 0x2,
    DISK_PITER_INCL_PART0 = 0x4,
    DISK_PITER_INCL_EMPTY_PART0 = 0x8,
};

// State of one walk over the partitions: set up by disk_part_iter_init, moved on by
// disk_part_iter_next, closed by disk_part_iter_exit. A loop left early still needs the exit call,
// so that the partition held in part is let go.
struct disk_part_iter {
    gendisk* disk;
    hd_struct* part;
    int idx;
    unsigned int flags;
};

extern device_class block_class;
extern const device_type disk_type;
extern const device_type part_type;

int register_blkdev(unsigned int major, const char* name);
void unregister_blkdev(unsigned int major, const char* name);
void blkdev_show(seq_file* seqf, loff_t offset);
void blk_register_region(dev_t devt, unsigned long range, module* owner,
                         kobject* (*probe)(dev_t, int*, void*), int (*lock)(dev_t, void*), void* data);
void blk_unregister_region(dev_t devt, unsigned long range);

int blk_alloc_devt(hd_struct* part, dev_t* devt);
void blk_free_devt(dev_t devt);

gendisk* alloc_disk_node(int minors, int node_id);
gendisk* alloc_disk(int minors);
void add_disk(gendisk* disk);
void del_gendisk(gendisk* disk);
kobject* get_disk(gendisk* disk);
void put_disk(gendisk* disk);
gendisk* get_gendisk(dev_t dev, int* partno);
dev_t blk_lookup_devt(const char* name, int partno);
void printk_all_partitions(void);
hd_struct* disk_get_part(gendisk* disk, int partno);
block_device* bdget_disk(gendisk* disk, int partno);
// The result is good only inside the caller's RCU read section; to keep it longer, take a
// reference with hd_struct_try_get and be ready for that to fail.
hd_struct* disk_map_sector_rcu(gendisk* disk, sector_t sector);
int disk_expand_part_tbl(gendisk* disk, int partno);
void disk_part_iter_init(disk_part_iter* piter, gendisk* disk, unsigned int flags);
hd_struct* disk_part_iter_next(disk_part_iter* piter);
void disk_part_iter_exit(disk_part_iter* piter);
void set_device_ro(block_device* bdev, int flag);
int bdev_read_only(block_device* bdev);
void set_disk_ro(gendisk* disk, int flag);
int invalidate_partition(gendisk* disk, int partno);

// Partitions and their table.
hd_struct* add_partition(gendisk* disk, int partno, sector_t start, sector_t len, partition_meta_info* info);
void delete_partition(gendisk* disk, int partno);
int rescan_partitions(gendisk* disk, block_device* bdev);
int invalidate_partitions(gendisk* disk, block_device* bdev);
bool disk_unlock_native_capacity(gendisk* disk);
ssize_t part_stat_show(device* dev, device_attribute* attr, char* buf);
ssize_t part_inflight_show(device* dev, device_attribute* attr, char* buf);

// Media events.
void disk_block_events(gendisk* disk);
void disk_unblock_events(gendisk* disk);
void disk_flush_events(gendisk* disk, unsigned int mask);
unsigned int disk_clear_events(gendisk* disk, unsigned int mask);
// No length is passed for buf, so the caller must supply BDEVNAME_SIZE bytes; the same goes for
// bdevname and __bdevname.
char* disk_name(gendisk* hd, int partno, char* buf);
const char* bdevname(block_device* bdev, char* buf);
const char* __bdevname(dev_t dev, char* buf);
void part_round_stats(int cpu, hd_struct* part);

}  // extern "C"

// Partition 0 lies inside its gendisk, so its own address leads there; its device's parent need
// not be a disk, so that route would give a wrong pointer. Other partitions are separate records
// and go through the parent device, which must therefore be set before the statistics macros are
// used on them. Null gives null.
static inline gendisk* part_to_disk(hd_struct* part)
{
    if (!part)
        return nullptr;
    if (!part->partno)
        return container_of(part, gendisk, part0);
    return container_of(part->__dev.parent, gendisk, part0.__dev);
}
static inline device* disk_to_dev(gendisk* disk) { return &disk->part0.__dev; }
static inline device* part_to_dev(hd_struct* part) { return &part->__dev; }
// Right only for a disk's device, which is part0.__dev. A partition's device would yield a bad
// pointer with no error, so the caller must know which kind it has; dev_to_part accepts either.
static inline gendisk* dev_to_disk(device* dev) { return container_of(dev, gendisk, part0.__dev); }
static inline hd_struct* dev_to_part(device* dev) { return container_of(dev, hd_struct, __dev); }
static inline dev_t disk_devt(gendisk* disk) { return disk_to_dev(disk)->devt; }
static inline dev_t part_devt(hd_struct* part) { return part_to_dev(part)->devt; }
// Counts the whole disk as well, so 1 means no room for partitions. With minors 16 the answer is
// 16, or 256 if GENHD_FL_EXT_DEVT is set.
static inline int disk_max_parts(gendisk* disk)
{
    return (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
static inline bool disk_part_scan_enabled(gendisk* disk)
{
    return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}

// The 64-bit sizes are read and written through their sequence counters.
static inline sector_t part_nr_sects_read(hd_struct* part)
{
    sector_t n;
    unsigned seq;
    // Repeats if a writer was active meanwhile. Without this, a size going from 0xffffffff to
    // 0x100000000 could be read as 0x1ffffffff, half old and half new.
    do {
        seq = read_seqcount_begin(&part->nr_sects_seq);
        n = part->nr_sects;
    } while (read_seqcount_retry(&part->nr_sects_seq, seq));
    return n;
}
static inline void part_nr_sects_write(hd_struct* part, sector_t size)
{
    // The counter warns readers but does not keep out a second writer, so callers must serialize
    // their updates.
    write_seqcount_begin(&part->nr_sects_seq);
    part->nr_sects = size;
    write_seqcount_end(&part->nr_sects_seq);
}
static inline sector_t get_capacity(gendisk* disk) { return disk->part0.nr_sects; }
static inline void set_capacity(gendisk* disk, sector_t size) { disk->part0.nr_sects = size; }

// Statistics: updated on the current CPU's copy, summed by readers.
#define part_stat_add(cpu, part, field, addnd)                                \
    do {                                                                      \
        per_cpu_ptr((part)->dkstats, (cpu))->field += (addnd);                \
        if ((part)->partno)                                                   \
            per_cpu_ptr(part_to_disk(part)->part0.dkstats, (cpu))->field += (addnd); \
    } while (0)
#define part_stat_inc(cpu, part, field) part_stat_add(cpu, part, field, 1)
// Leaves out the addition to part0 that part_stat_add makes for a real partition, for callers that
// handle the whole disk themselves.
#define __part_stat_add(cpu, part, field, addnd) (per_cpu_ptr((part)->dkstats, (cpu))->field += (addnd))
// Adds up the copies of the possible CPUs, not just those online, so counts made on a CPU since
// taken offline are kept. Copies of 5, 0 and 7 give 12. No lock is held, so updates made during
// the loop may be missed.
#define part_stat_read(part, field)                                           \
    ({                                                                        \
        __typeof__((part)->dkstats->field) res_ = 0;                            \
        int c_;                                                               \
        for_each_possible_cpu(c_) res_ += per_cpu_ptr((part)->dkstats, c_)->field; \
        res_;                                                                 \
    })

// A request on a partition is counted there and on part0, so part0 shows the load of the whole
// disk. On part0 itself, partno 0 prevents counting twice. The matching part_dec_in_flight must
// get the same part and rw, or the counts stay off.
static inline void part_inc_in_flight(hd_struct* part, int rw)
{
    atomic_inc(&part->in_flight[rw]);
    if (part->partno)
        atomic_inc(&part_to_disk(part)->part0.in_flight[rw]);
}
static inline void part_dec_in_flight(hd_struct* part, int rw)
{
    atomic_dec(&part->in_flight[rw]);
    if (part->partno)
        atomic_dec(&part_to_disk(part)->part0.in_flight[rw]);
}
// The two loads are separate, so with requests starting and ending the sum is a close estimate,
// not a snapshot.
static inline int part_in_flight(hd_struct* part)
{
    return atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]);
}

// A partition reference: the last drop deletes the partition record.
void __delete_partition(hd_struct* part);
// The starting 1 is the creator's own reference, so the record stays until that is dropped as
// well.
static inline void hd_ref_init(hd_struct* part) { atomic_set(&part->ref, 1); }
// For a partition found without holding a reference. A count of 0 means deletion has begun, and a
// plain increment would revive a dying record, hence false. If ref was read as 1 and another
// thread made it 2, the exchange returns 2 and stores nothing; the loop then tries 2 to 3.
static inline bool hd_struct_try_get(hd_struct* part)
{
    int ref = atomic_read(&part->ref);
    while (ref > 0) {
        int old = atomic_cmpxchg(&part->ref, ref, ref + 1);
        if (old == ref)
            return true;
        ref = old;
    }
    return false;
}
// The caller must not touch part afterwards, since another thread may drop the last reference at
// once.
static inline void hd_struct_put(hd_struct* part)
{
    if (atomic_dec_and_test(&part->ref))
        __delete_partition(part);
}
