// The SCSI generic driver's records, shared by its command path (sg.cpp)
// and its control interface (sg_ioctl.cpp).
#pragma once

#include <drelm/blkdev.h>
#include <drelm/scsi/sg.h>
#include <drelm/fs.h>
#include <drelm/kref.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/sg.h>

constexpr int SG_MAJOR = 21;
constexpr int SG_MAX_DEVS = 32768;
constexpr int SG_MAX_QUEUE = 16;
constexpr int SG_MAX_CDB_SIZE = 16;
constexpr int SG_DEFAULT_TIMEOUT = 60 * 1000;  // ticks of 1 ms
constexpr int SG_DEFAULT_TIMEOUT_USER = 60 * 100;
constexpr int SG_DEF_RESERVED_SIZE = 32768;
constexpr int SG_SCATTER_SZ = 32768;
constexpr int SG_VERSION_NUM = 30534;
constexpr char SG_VERSION_STR[] = "3.5.34";
constexpr char SG_VERSION_DATE[] = "20061027";

// The header's flag bits and info bits.
constexpr unsigned int SG_FLAG_DIRECT_IO = 1;
constexpr unsigned int SG_FLAG_MMAP_IO = 4;
constexpr unsigned int SG_INFO_DIRECT_IO = 2;
constexpr unsigned int SG_INFO_INDIRECT_IO = 0;
constexpr unsigned int SG_INFO_MIXED_IO = 4;
constexpr unsigned int SG_INFO_DIRECT_IO_MASK = 6;

// The 36-byte header of the legacy read/write interface.
struct sg_legacy_header {
    int pack_len;
    int reply_len;
    int pack_id;
    int result;
    unsigned int twelve_byte : 1;
    unsigned int target_status : 5;
    unsigned int host_status : 8;
    unsigned int driver_status : 8;
    unsigned int other_flags : 10;
    unsigned char sense_buffer[16];
};
static_assert(sizeof(sg_legacy_header) == 36);

// Pages holding one command's data: count blocks of 4096 << order bytes.
struct sg_page_set {
    unsigned short k_use_sg;
    unsigned int sglist_len;
    unsigned int bufflen;
    page** pages;
    int page_order;
    char dio_in_use;
    unsigned char cmd_opcode;
};

struct sg_handle;
struct sg_node;

// One command of an open file.  done: 0 in flight, 1 completed and not
// read, 2 being read.
struct sg_slot {
    sg_slot* next;
    sg_handle* handle;
    sg_page_set data;
    sg_io_hdr header;
    unsigned char sense[SCSI_SENSE_BUFFERSIZE];
    char uses_reserve;
    char orphan;
    char sg_io_owned;
    volatile char done;
    request* rq;
    bio* bio;
    work_struct ew;
};

// One open file of a generic device.
struct sg_handle {
    list_head siblings;
    sg_node* node;
    wait_queue_head_t read_wait;
    rwlock_t slot_lock;
    int timeout;
    int timeout_user;
    sg_page_set reserve;
    unsigned int reserve_saved_len;
    sg_slot* slots_head;
    fasync_struct* async_queue;
    sg_slot slots[SG_MAX_QUEUE];
    char low_dma;
    char force_packid;
    char cmd_queue;
    unsigned char next_cdb_len;
    char keep_orphan;
    char mmap_called;
    kref refs;
    work_struct ew;
};

// One attached logical unit.
struct sg_node {
    scsi_device* lun;
    wait_queue_head_t excl_wait;
    int table_size;
    int index;
    list_head handles;
    volatile char detached;
    char exclusive;
    char debug;
    gendisk* disk;
    cdev* cdev;
    kref refs;
};

extern "C" {
extern rwlock_t sg_index_lock;
extern int sg_allow_dio;

// The command path, shared with SG_IO.
ssize_t sg_new_write(sg_handle* sfp, file* f, const char* buf, size_t count, int read_only, int sg_io_owned,
                     sg_slot** o_srp);
int sg_new_read(sg_handle* sfp, char* buf, size_t count, sg_slot* srp);
int sg_build_reserve(sg_handle* sfp, int req_size, bool raw_pages_ok);
// Whether new data pages may keep what they held: only when both the
// caller and the opener of filp may read raw device data anyway.
bool sg_raw_pages_ok(const file* filp);
void sg_remove_scat(sg_page_set* schp);
bool sg_res_in_use(sg_handle* sfp);
void sg_put_dev(sg_node* sdp);

// The node of an index, under sg_index_lock; null when none.
sg_node* sg_lookup_dev(int dev);
int sg_last_dev(void);

// The control interface and the /proc files.
long sg_ioctl(file* filp, unsigned int cmd_in, unsigned long arg);
int sg_proc_init(void);
void sg_proc_cleanup(void);
}

