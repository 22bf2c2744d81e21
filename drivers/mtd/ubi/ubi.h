// UBI's own records and the calls its pieces make on each other: the
// attached device and its volumes, the result of the attach scan, the
// wear-levelling entries and works, and the messages every piece prints.
#pragma once

#include <drelm/cdev.h>
#include <drelm/crc32.h>
#include <drelm/device.h>
#include <drelm/list.h>
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/ubi-media.h>
#include <drelm/mtd/ubi.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/rbtree.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/spinlock.h>

// Only pointers to these two types are used below, so declaring the names is enough.
struct kmem_cache;
struct task_struct;

// Messages: notices, warnings and errors name the reporting routine.
#define ubi_msg(fmt, ...) printk(KERN_NOTICE "UBI: " fmt "\n", ##__VA_ARGS__)
// __func__ expands where the macro is used, so a message printed from a shared helper names the
// helper and not its caller. The ## drops the comma when there are no arguments.
#define ubi_warn(fmt, ...) printk(KERN_WARNING "UBI warning: %s: " fmt "\n", __func__, ##__VA_ARGS__)
#define ubi_err(fmt, ...) printk(KERN_ERR "UBI error: %s: " fmt "\n", __func__, ##__VA_ARGS__)

void ubi_assert_failed(const char* func, unsigned int line);
// The do-while makes the macro a single statement, usable in an unbraced if with an else. The
// expression is evaluated once, and the macro itself does not leave the calling function when it
// fails.
#define ubi_assert(expr)                                                      \
    do {                                                                      \
        if (unlikely(!(expr)))                                                \
            ubi_assert_failed(__func__, __LINE__);                            \
    } while (0)

// Device numbers run from 0 to 31.
constexpr int UBI_MAX_DEVICES = 32;
// Any volume, any LEB: the wildcard of the work queue's flush.
constexpr int UBI_ALL = -1;
// PEB numbers are never negative, so code may test an eba_tbl entry by its sign alone, as
// ubi_is_mapped does.
constexpr int UBI_LEB_UNMAPPED = -1;
// Adds one slot to the device's volumes array, beyond those for user volumes.
constexpr int UBI_INT_VOL_COUNT = 1;
constexpr int UBI_MAX_ERRONEOUS = 16;
constexpr int UBI_BEB_LIMIT_MAX = 768;
constexpr int UBI_IO_RETRIES = 3;
constexpr int UBI_PROT_QUEUE_LEN = 10;
constexpr int UBI_WL_THRESHOLD = 4096;
// Comes to 8192 and follows UBI_WL_THRESHOLD when that is changed.
constexpr int WL_FREE_MAX_DIFF = 2 * UBI_WL_THRESHOLD;
constexpr int WL_RESERVED_PEBS = 1;
constexpr int EBA_RESERVED_PEBS = 1;
constexpr int WL_MAX_FAILURES = 32;
// The highest device number gives "ubi31", 6 bytes with the terminator, so it fits.
constexpr int UBI_NAME_STR = 9;      // "ubi%d" with its terminator
constexpr int UBI_BGT_NAME_STR = 13;  // "ubi_bgt%dd" with its terminator

// Results of the header reads.
enum {
    // The results are positive, so they can share an int return with 0 and with negative error
    // codes; a caller that tests only for a negative value would miss them.
    UBI_READ_ALL_FF = 1,
    UBI_READ_ALL_FF_BITFLIPS = 2,
    UBI_READ_BAD_HDR = 3,
    UBI_READ_BAD_HDR_ECC = 4,
    UBI_READ_BITFLIPS = 5,
};

// Results of copying a LEB for wear-levelling.
enum {
    // Positive for the same reason. These values overlap those of the header reads, so a result
    // means nothing without knowing which call gave it.
    UBI_COPY_CANCELLED = 1,
    UBI_COPY_SOURCE_READ_ERR = 2,
    UBI_COPY_TARGET_READ_ERR = 3,
    UBI_COPY_TARGET_WRITE_ERR = 4,
    UBI_COPY_TARGET_BITFLIPS = 5,
    UBI_COPY_RETRY = 6,
};

// One good PEB known to wear-levelling.
struct ubi_wl_entry {
    // The two links share storage, so an entry can be in one tree or on one list at a time. It
    // must be removed from the one before it is added to the other, such as from a device tree to
    // a pq list.
    union {
        rb_node rb;
        list_head list;
    };
    int ec;
    int pnum;
};
// Holds for 4-byte pointers: the union takes the 12 bytes of rb_node, and the two ints add 8. A
// new field would trip this, and there is one entry for each good PEB, so growth costs memory
// across the whole flash.
static_assert(sizeof(ubi_wl_entry) == 20);

// The lock of one LEB, present while somebody holds or waits for it.
struct ubi_ltree_entry {
    rb_node rb;
    int vol_id;
    int lnum;
    // Waiters are counted as well as holders, so the entry must stay until this reaches zero.
    int users;
    // A read-write semaphore, so several readers can hold the same LEB together while a writer
    // holds it alone.
    rw_semaphore mutex;
};

struct ubi_device;

struct ubi_volume {
    // The embedded device carries the reference count that get_device and put_device work on; an
    // open descriptor holds one such reference.
    device dev;
    cdev cdev;
    ubi_device* ubi;
    int vol_id;
    // Counts open descriptors of any mode. It changes together with the three opener fields below,
    // under the device's volumes_lock.
    int ref_count;
    int readers;
    int writers;
    // Is 0 or 1, and while it is 1 both readers and writers are 0.
    int exclusive;

    // The size of the volume in LEBs; the upper bound for LEB numbers in write, change, map and
    // unmap.
    int reserved_pebs;
    int vol_type;
    // The bytes of a LEB that callers may use; offset plus length must stay within it.
    int usable_leb_size;
    // The bound for LEB numbers when reading, and so the one that matters for a static volume
    // holding less than it has reserved.
    int used_ebs;
    // The bytes of data in LEB used_ebs - 1; ubi_leb_read enforces it for static volumes only.
    int last_eb_bytes;
    long long used_bytes;
    int alignment;
    int data_pad;
    // The length without the terminator; lookup by name compares it with strnlen before comparing
    // the text.
    int name_len;
    char name[UBI_VOL_NAME_MAX + 1];

    int upd_ebs;
    int ch_lnum;
    long long upd_bytes;
    long long upd_received;
    void* upd_buf;

    // Indexed by LEB number; an entry is the PEB number, or negative when the LEB is unmapped.
    int* eba_tbl;
    // Set once the first open has run ubi_check_volume without a negative error, under
    // ckvol_mutex; later opens then skip the check.
    unsigned int checked : 1;
    unsigned int corrupted : 1;
    // While this is set, the LEB calls return -EBADF, reading included.
    unsigned int upd_marker : 1;
    unsigned int updating : 1;
    unsigned int changing_leb : 1;
    unsigned int direct_writes : 1;
};

struct ubi_device {
    cdev cdev;
    device dev;
    int ubi_num;
    char ubi_name[UBI_NAME_STR];
    int vol_count;
    // Indexed by vol_id2idx, not by volume ID. A null slot is a free number, so every walk over
    // the array has to test for it.
    ubi_volume* volumes[UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT];
    // Guards the volumes array and the opener counts. It is a spinlock, so nothing that sleeps,
    // such as a GFP_KERNEL allocation or flash I/O, may run under it.
    spinlock_t volumes_lock;
    int ref_count;
    int image_seq;

    int rsvd_pebs;
    int avail_pebs;
    int beb_rsvd_pebs;
    int beb_rsvd_level;
    int bad_peb_limit;

    int autoresize_vol_id;
    // The number of user volume slots: valid user IDs are 0 to vtbl_slots - 1, and the internal
    // volume follows directly after them.
    int vtbl_slots;
    int vtbl_size;
    ubi_vtbl_record* vtbl;
    mutex device_mutex;

    int max_ec;
    int mean_ec;

    // Eraseblock association.
    unsigned long long global_sqnum;
    spinlock_t ltree_lock;
    rb_root ltree;
    mutex alc_mutex;

    // Wear-levelling.
    rb_root used;
    // These are trees and use the rb half of an entry's union, whereas the pq lists use the list
    // half.
    rb_root erroneous;
    rb_root free;
    rb_root scrub;
    list_head pq[UBI_PROT_QUEUE_LEN];
    int pq_head;
    spinlock_t wl_lock;
    mutex move_mutex;
    rw_semaphore work_sem;
    int wl_scheduled;
    ubi_wl_entry** lookuptbl;
    ubi_wl_entry* move_from;
    ubi_wl_entry* move_to;
    int move_to_put;
    list_head works;
    int works_count;
    task_struct* bgt_thread;
    int thread_enabled;
    char bgt_name[UBI_BGT_NAME_STR];

    // Geometry of the flash.
    long long flash_size;
    int peb_count;
    int peb_size;
    int bad_peb_count;
    int good_peb_count;
    int corr_peb_count;
    int erroneous_peb_count;
    int max_erroneous;
    // Must be a power of two, because the alignment checks of ubi_leb_write and ubi_leb_change use
    // min_io_size - 1 as a mask.
    int min_io_size;
    int hdrs_min_io_size;
    int ro_mode;
    int leb_size;
    // Where the data area begins inside a PEB; the bytes before it are not reachable through LEB
    // offsets.
    int leb_start;
    int ec_hdr_alsize;
    int vid_hdr_alsize;
    int vid_hdr_offset;
    int vid_hdr_aloffset;
    int vid_hdr_shift;
    unsigned int bad_allowed : 1;
    unsigned int nor_flash : 1;
    int max_write_size;
    mtd_info* mtd;

    void* peb_buf;
    mutex buf_mutex;
    // Held by ubi_open_volume while it checks a volume. There is one for the whole device, so
    // first opens of two different volumes are checked one after the other.
    mutex ckvol_mutex;
};

// The attach scan's picture of one PEB.
struct ubi_ainf_peb {
    int ec;
    int pnum;
    int vol_id;
    int lnum;
    unsigned int scrub : 1;
    unsigned int copy_flag : 1;
    unsigned long long sqnum;
    // As with the wear-levelling entries, one record can be in a tree or on a list, not in both.
    union {
        rb_node rb;
        list_head list;
    };
};

// The attach scan's picture of one volume.
struct ubi_ainf_volume {
    int vol_id;
    int highest_lnum;
    int leb_count;
    int vol_type;
    int used_ebs;
    int last_data_size;
    int data_pad;
    int compat;
    // Links this volume into the volumes tree of ubi_attach_info, while root below heads the
    // volume's own tree of PEBs.
    rb_node rb;
    rb_root root;
};

struct ubi_attach_info {
    rb_root volumes;
    list_head corr;
    list_head free;
    list_head erase;
    list_head alien;
    int corr_peb_count;
    int empty_peb_count;
    int alien_peb_count;
    int bad_peb_count;
    int maybe_bad_peb_count;
    int vols_found;
    int highest_vol_id;
    int is_empty;
    int max_ec;
    unsigned long long max_sqnum;
    int mean_ec;
    // 64 bits wide because an int would overflow: 32768 PEBs erased 100000 times each add up to
    // 3276800000, more than 2147483647.
    u64 ec_sum;
    int ec_count;
    kmem_cache* aeb_slab_cache;
};

// Declared ahead because the function type takes a pointer to the struct, and the struct in turn
// holds a pointer to such a function.
struct ubi_work;
typedef int ubi_work_fn(ubi_device* ubi, ubi_work* wrk, int cancel);

struct ubi_work {
    list_head list;
    ubi_work_fn* func;
    ubi_wl_entry* e;
    int vol_id;
    int lnum;
    int torture;
};

// One volume touched by a rename: a new name, or removal.
struct ubi_rename_entry {
    int new_name_len;
    // Has room for the longest allowed name and its terminator.
    char new_name[UBI_VOL_NAME_MAX + 1];
    int remove;
    ubi_volume_desc* desc;
    list_head list;
};

// Shared state of the UBI layer.
extern kmem_cache* ubi_wl_entry_slab;
extern const file_operations ubi_ctrl_cdev_operations;
extern const file_operations ubi_cdev_operations;
extern const file_operations ubi_vol_cdev_operations;
extern device_class* ubi_class;
// ubi_register_volume_notifier holds this while it enumerates, so the set of devices stays fixed
// during the walk.
extern mutex ubi_devices_mutex;
// A blocking chain: its callbacks run in process context and may sleep, so it must not be called
// with a spinlock held.
extern blocking_notifier_head ubi_notifiers;

static inline bool ubi_is_internal_vol(int vol_id) { return vol_id >= UBI_INTERNAL_VOL_START; }

// The index of a volume in the device's table.
static inline int vol_id2idx(const ubi_device* ubi, int vol_id)
{
    // With 128 slots, the first internal ID maps to index 128 and user ID 5 stays 5. The ID is not
    // range-checked here.
    if (vol_id >= UBI_INTERNAL_VOL_START)
        return vol_id - UBI_INTERNAL_VOL_START + ubi->vtbl_slots;
    return vol_id;
}

// The inverse of vol_id2idx: with 128 slots, index 128 gives UBI_INTERNAL_VOL_START back.
static inline int idx2vol_id(const ubi_device* ubi, int idx)
{
    if (idx >= ubi->vtbl_slots)
        return idx - ubi->vtbl_slots + UBI_INTERNAL_VOL_START;
    return idx;
}

// Header buffers: zero-filled, of the device's aligned sizes; the VID
// header sits at the device's shift inside its buffer.
ubi_ec_hdr* ubi_alloc_ec_hdr(const ubi_device* ubi, gfp_t gfp);
ubi_vid_hdr* ubi_zalloc_vid_hdr(const ubi_device* ubi, gfp_t gfp);
// Takes the device because the header pointer may lie vid_hdr_shift bytes into its allocation;
// passing that pointer straight to kfree would free the wrong address.
void ubi_free_vid_hdr(const ubi_device* ubi, ubi_vid_hdr* vid_hdr);

// Flash I/O.
int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len);
int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len);
int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture);
int ubi_io_is_bad(const ubi_device* ubi, int pnum);
int ubi_io_mark_bad(const ubi_device* ubi, int pnum);
int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose);
int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr);
int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr, int verbose);
int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_hdr* vid_hdr);

static inline int ubi_io_read_data(const ubi_device* ubi, void* buf, int pnum, int offset, int len)
{
    // Turns an offset in the LEB into one in the PEB: with leb_start 4096, offset 2048 becomes
    // 6144. Adding leb_start at the call site as well would shift the data twice.
    return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_start, len);
}

static inline int ubi_io_write_data(ubi_device* ubi, const void* buf, int pnum, int offset, int len)
{
    return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_start, len);
}

// Attach scan.
int ubi_attach(ubi_device* ubi, int force_scan);
int ubi_add_to_av(ubi_device* ubi, ubi_attach_info* ai, int pnum, int ec, const ubi_vid_hdr* vid_hdr,
                  int bitflips);
int ubi_compare_lebs(ubi_device* ubi, const ubi_ainf_peb* aeb, int pnum, const ubi_vid_hdr* vid_hdr);
ubi_ainf_volume* ubi_find_av(const ubi_attach_info* ai, int vol_id);
void ubi_remove_av(ubi_attach_info* ai, ubi_ainf_volume* av);
ubi_ainf_peb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_info* ai);
int ubi_add_to_list(ubi_attach_info* ai, int pnum, int vol_id, int lnum, int ec, int to_head,
                    list_head* list);

// Volume table.
int ubi_read_volume_table(ubi_device* ubi, ubi_attach_info* ai);
int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec);
int ubi_vtbl_rename_volumes(ubi_device* ubi, list_head* rename_list);
extern ubi_vtbl_record empty_vtbl_record;

// Volumes. Creation, removal, resizing and renaming run under the
// device's device_mutex.
int ubi_create_volume(ubi_device* ubi, ubi_mkvol_req* req);
int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl);
int ubi_resize_volume(ubi_volume_desc* desc, int reserved_pebs);
int ubi_rename_volumes(ubi_device* ubi, list_head* rename_list);
int ubi_add_volume(ubi_device* ubi, ubi_volume* vol);
void ubi_free_volume(ubi_device* ubi, ubi_volume* vol);

// Whole-volume updates and atomic LEB changes fed through a volume node.
int ubi_start_update(ubi_device* ubi, ubi_volume* vol, long long bytes);
int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const char* buf, int count);
int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_leb_change_req* req);
int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const char* buf, int count);
// Forgets an update or LEB change whose writer went away.
void ubi_drop_update(ubi_volume* vol);

// Eraseblock association.
int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum);
int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len,
                     int check);
// A null buffer with length 0 is a valid call; ubi_leb_map uses it to map a LEB without data.
int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len);
int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len,
                         int used_ebs);
int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len);
int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, ubi_vid_hdr* vid_hdr);
int ubi_eba_init(ubi_device* ubi, ubi_attach_info* ai);
unsigned long long ubi_next_sqnum(ubi_device* ubi);
int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length);
int ubi_check_pattern(const void* buf, u8 patt, int size);
// A negative result is a failure to check, and 1 means that the data are corrupted;
// ubi_open_volume treats the two differently.
int ubi_check_volume(ubi_device* ubi, int vol_id);
void ubi_update_reserved(ubi_device* ubi);
void ubi_calculate_reserved(ubi_device* ubi);
void ubi_ro_mode(ubi_device* ubi);

// Wear-levelling.
int ubi_wl_get_peb(ubi_device* ubi);
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture);
// Either number may be UBI_ALL to match any volume or any LEB.
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum);
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum);
int ubi_wl_init(ubi_device* ubi, ubi_attach_info* ai);
void ubi_wl_close(ubi_device* ubi);
int ubi_thread(void* u);

// Devices.
ubi_device* ubi_get_device(int ubi_num);
void ubi_put_device(ubi_device* ubi);
ubi_device* ubi_get_by_major(int major);
// Gives a negative number when no device has this major.
int ubi_major2num(int major);
int ubi_attach_mtd_dev(mtd_info* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024);
int ubi_detach_mtd_dev(int ubi_num, int anyway);
int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, int ntype);
int ubi_notify_all(ubi_device* ubi, int ntype, notifier_block* nb);
int ubi_enumerate_volumes(notifier_block* nb);
void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di);
// Like the device variant it takes no reference, so both the volume and the device must be held by
// the caller.
void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi);
void ubi_free_internal_volumes(ubi_device* ubi);

// Diagnostic dumps.
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len);
void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr);
void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr);
void ubi_dump_vol_info(const ubi_volume* vol);
void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx);
void ubi_dump_av(const ubi_ainf_volume* av);
void ubi_dump_aeb(const ubi_ainf_peb* aeb, int type);
void ubi_dump_mkvol_req(const ubi_mkvol_req* req);

// The UBI CRC: crc32_le seeded with all ones, never inverted.
static inline u32 ubi_crc32(const void* buf, size_t len)
{
    // Data of zero length give the seed back unchanged. The usual CRC-32 inverts the final value,
    // so its results do not match these.
    return crc32_le(UBI_CRC32_INIT, static_cast<const unsigned char*>(buf), len);
}
