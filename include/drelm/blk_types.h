// The records every block-I/O user shares: the bio with its page vectors,
// the request flag bits, and the block-device record a bio is aimed at.
#pragma once

#include <drelm/types.h>
#include <drelm/mutex.h>
#include <drelm/list.h>
#include <asm/atomic.h>

struct page;
struct bio;
struct bio_set;
struct inode;
struct gendisk;
struct hd_struct;
struct block_device;

extern "C" {

typedef void(bio_end_io_t)(bio*, int);

struct bio_vec {
    page* bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

// One block I/O: a start sector, page fragments and a completion callback.
// The inline vectors follow the record.
struct bio {
    sector_t bi_sector;
    bio* bi_next;
    block_device* bi_bdev;
    unsigned long bi_flags;
    unsigned long bi_rw;
    unsigned short bi_vcnt;
    unsigned short bi_idx;
    unsigned int bi_phys_segments;
    unsigned int bi_size;
    unsigned int bi_seg_front_size;
    unsigned int bi_seg_back_size;
    bio_end_io_t* bi_end_io;
    void* bi_private;
    unsigned int bi_max_vecs;
    atomic_t bi_cnt;
    bio_vec* bi_io_vec;
    bio_set* bi_pool;
    bio_vec bi_inline_vecs[0];
};

// Bits of bi_flags.
enum {
    BIO_UPTODATE = 0,
    BIO_EOF = 2,
    BIO_SEG_VALID = 3,
    BIO_CLONED = 4,
    BIO_BOUNCED = 5,
    BIO_USER_MAPPED = 6,
    BIO_EOPNOTSUPP = 7,
    BIO_NULL_MAPPED = 8,
    BIO_QUIET = 10,
};
// The top four bits of bi_flags hold the vector pool index; 15 = no pool.
constexpr unsigned BIO_POOL_OFFSET = 28;
constexpr unsigned long BIO_POOL_NONE = 15;

// Request flag bits shared by bios (low 13 bits) and requests.
enum rq_flag_bits {
    __REQ_WRITE = 0,
    __REQ_FAILFAST_DEV = 1,
    __REQ_FAILFAST_TRANSPORT = 2,
    __REQ_FAILFAST_DRIVER = 3,
    __REQ_SYNC = 4,
    __REQ_PRIO = 6,
    __REQ_DISCARD = 7,
    __REQ_SECURE = 8,
    __REQ_WRITE_SAME = 9,
    __REQ_NOIDLE = 10,
    __REQ_FUA = 11,
    __REQ_FLUSH = 12,
    __REQ_RAHEAD = 13,
    __REQ_SORTED = 15,
    __REQ_SOFTBARRIER = 16,
    __REQ_NOMERGE = 17,
    __REQ_STARTED = 18,
    __REQ_DONTPREP = 19,
    __REQ_QUEUED = 20,
    __REQ_ELVPRIV = 21,
    __REQ_QUIET = 23,
    __REQ_PREEMPT = 24,
    __REQ_ALLOCED = 25,
    __REQ_COPY_USER = 26,
    __REQ_FLUSH_SEQ = 27,
    __REQ_IO_STAT = 28,
    __REQ_MIXED_MERGE = 29,
};

constexpr unsigned int REQ_WRITE = 1u << __REQ_WRITE;
constexpr unsigned int REQ_FAILFAST_DEV = 1u << __REQ_FAILFAST_DEV;
constexpr unsigned int REQ_FAILFAST_TRANSPORT = 1u << __REQ_FAILFAST_TRANSPORT;
constexpr unsigned int REQ_FAILFAST_DRIVER = 1u << __REQ_FAILFAST_DRIVER;
constexpr unsigned int REQ_SYNC = 1u << __REQ_SYNC;
constexpr unsigned int REQ_PRIO = 1u << __REQ_PRIO;
constexpr unsigned int REQ_DISCARD = 1u << __REQ_DISCARD;
constexpr unsigned int REQ_SECURE = 1u << __REQ_SECURE;
constexpr unsigned int REQ_WRITE_SAME = 1u << __REQ_WRITE_SAME;
constexpr unsigned int REQ_NOIDLE = 1u << __REQ_NOIDLE;
constexpr unsigned int REQ_FUA = 1u << __REQ_FUA;
constexpr unsigned int REQ_FLUSH = 1u << __REQ_FLUSH;
constexpr unsigned int REQ_RAHEAD = 1u << __REQ_RAHEAD;
constexpr unsigned int REQ_SORTED = 1u << __REQ_SORTED;
constexpr unsigned int REQ_SOFTBARRIER = 1u << __REQ_SOFTBARRIER;
constexpr unsigned int REQ_NOMERGE = 1u << __REQ_NOMERGE;
constexpr unsigned int REQ_STARTED = 1u << __REQ_STARTED;
constexpr unsigned int REQ_DONTPREP = 1u << __REQ_DONTPREP;
constexpr unsigned int REQ_QUEUED = 1u << __REQ_QUEUED;
constexpr unsigned int REQ_ELVPRIV = 1u << __REQ_ELVPRIV;
constexpr unsigned int REQ_QUIET = 1u << __REQ_QUIET;
constexpr unsigned int REQ_PREEMPT = 1u << __REQ_PREEMPT;
constexpr unsigned int REQ_ALLOCED = 1u << __REQ_ALLOCED;
constexpr unsigned int REQ_COPY_USER = 1u << __REQ_COPY_USER;
constexpr unsigned int REQ_FLUSH_SEQ = 1u << __REQ_FLUSH_SEQ;
constexpr unsigned int REQ_IO_STAT = 1u << __REQ_IO_STAT;
constexpr unsigned int REQ_MIXED_MERGE = 1u << __REQ_MIXED_MERGE;

constexpr unsigned int REQ_FAILFAST_MASK = REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;
// The bits a bio carries into its request.
constexpr unsigned int REQ_COMMON_MASK = 0x1fff;
// A request carrying any of these takes no merges.
constexpr unsigned int REQ_NOMERGE_FLAGS = REQ_NOMERGE | REQ_STARTED | REQ_SOFTBARRIER | REQ_FLUSH | REQ_FUA;
static_assert(REQ_NOMERGE_FLAGS == 0x71800);

constexpr int READ = 0;
constexpr int WRITE = 1;
// A synchronous write that the scheduler need not idle for.
constexpr int WRITE_SYNC = WRITE | REQ_SYNC | REQ_NOIDLE;
constexpr int READ_SYNC = READ | REQ_SYNC;
constexpr int WRITE_FLUSH = WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH;
static_assert(WRITE_SYNC == 0x411 && WRITE_FLUSH == 0x1411);

// One block device: a whole disk or one partition of it, paired with the
// inode of the "bdev" pseudo-filesystem whose page cache holds its data.
struct super_block;
struct request_queue;

struct block_device {
    dev_t bd_dev;
    int bd_openers;
    inode* bd_inode;
    // The filesystem mounted from the device.
    super_block* bd_super;
    mutex bd_mutex;
    // Device special files of other filesystems linked to this record.
    list_head bd_inodes;
    // Holder of a claim in progress on this whole disk.
    void* bd_claiming;
    void* bd_holder;
    int bd_holders;
    bool bd_write_holder;
    list_head bd_holder_disks;
    block_device* bd_contains;
    unsigned int bd_block_size;
    hd_struct* bd_part;
    // Opens of this whole disk made for one of its partitions.
    unsigned int bd_part_count;
    int bd_invalidated;
    gendisk* bd_disk;
    request_queue* bd_queue;
    list_head bd_list;
    unsigned long bd_private;
    int bd_fsfreeze_count;
    mutex bd_fsfreeze_mutex;
};

}  // extern "C"
