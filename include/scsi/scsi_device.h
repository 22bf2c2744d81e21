// SCSI logical units and targets: their records, states and events, and
// the services the midlayer offers on them.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>
#include <drelm/device.h>
#include <drelm/blkdev.h>
#include <asm/atomic.h>
#include <scsi/scsi.h>

struct Scsi_Host;
struct scsi_cmnd;
struct scsi_sense_hdr;
struct scsi_mode_data;
struct scsi_target;

extern "C" {

enum scsi_device_state {
    SDEV_CREATED = 1,
    SDEV_RUNNING = 2,
    SDEV_CANCEL = 3,
    SDEV_DEL = 4,
    SDEV_QUIESCE = 5,
    SDEV_OFFLINE = 6,
    SDEV_TRANSPORT_OFFLINE = 7,
    SDEV_BLOCK = 8,
    SDEV_CREATED_BLOCK = 9,
};

enum scsi_device_event {
    SDEV_EVT_MEDIA_CHANGE = 1,
    SDEV_EVT_LAST = SDEV_EVT_MEDIA_CHANGE,
    SDEV_EVT_MAXBITS = SDEV_EVT_LAST + 1,
};

struct scsi_event {
    scsi_device_event evt_type;
    list_head node;
};

struct scsi_device {
    Scsi_Host* host;
    request_queue* request_queue;
    list_head siblings;
    list_head same_target_siblings;
    unsigned int device_busy;
    spinlock_t list_lock;
    list_head cmd_list;
    list_head starved_entry;
    unsigned short queue_depth;
    unsigned short max_queue_depth;
    unsigned short last_queue_full_depth;
    unsigned short last_queue_full_count;
    unsigned long last_queue_full_time;
    unsigned long queue_ramp_up_period;
    unsigned long last_queue_ramp_up;
    unsigned int id, lun, channel;
    void* hostdata;
    signed char type;
    signed char scsi_level;
    unsigned char inq_periph_qual;
    unsigned char inquiry_len;
    unsigned char* inquiry;
    const char* vendor;
    const char* model;
    const char* rev;
    scsi_target* sdev_target;
    unsigned int sector_size;

    // Flag word 1.
    unsigned writeable : 1;
    unsigned removable : 1;
    unsigned changed : 1;
    unsigned : 1;
    unsigned lockable : 1;
    unsigned locked : 1;
    unsigned broken : 1;
    unsigned : 1;
    unsigned soft_reset : 1;
    unsigned sdtr : 1;
    unsigned wdtr : 1;
    unsigned ppr : 1;
    unsigned tagged_supported : 1;
    unsigned simple_tags : 1;
    unsigned ordered_tags : 1;
    unsigned was_reset : 1;
    unsigned expecting_cc_ua : 1;
    unsigned use_10_for_rw : 1;
    unsigned use_10_for_ms : 1;
    unsigned no_report_opcodes : 1;
    unsigned write_same_unsupported : 1;
    unsigned use_16_byte_rw : 1;
    unsigned skip_ms_page_8 : 1;
    unsigned skip_ms_page_3f : 1;
    unsigned skip_vpd : 1;
    unsigned use_192_bytes_for_3f : 1;
    unsigned no_start_on_add : 1;
    unsigned allow_restart : 1;
    unsigned manage_start_stop : 1;
    unsigned start_stop_power_cond : 1;
    unsigned no_uld_attach : 1;
    unsigned select_no_atn : 1;

    // Flag word 2.
    unsigned capacity_off_by_one : 1;
    unsigned capacity_maybe_odd : 1;
    unsigned retry_hwerror : 1;
    unsigned last_sectors_buggy : 1;
    unsigned no_read_disc_info : 1;
    unsigned no_rc16 : 1;
    unsigned rc10_first : 1;
    unsigned visible : 1;
    unsigned write_cache_default_on : 1;
    unsigned no_dif : 1;
    unsigned : 22;

    // Quirk flags a host or transport sets before scanning, used when the
    // quirk table has no entry for the device.
    unsigned int sdev_bflags;
    // Events the device reports (bit per event type).
    unsigned long supported_events;
    atomic_t disk_events_disable_depth;
    list_head event_list;
    work_struct event_work;

    unsigned int device_blocked;
    unsigned int max_device_blocked;
    atomic_t iorequest_cnt;
    atomic_t iodone_cnt;
    atomic_t ioerr_cnt;

    device sdev_gendev;
    device sdev_dev;
    execute_work ew;
    work_struct requeue_work;
    void* scsi_dh_data;
    scsi_device_state sdev_state;
    unsigned long sdev_data[0];
};

// A target's states.
enum scsi_target_state {
    STARGET_CREATED = 1,
    STARGET_RUNNING = 2,
    STARGET_DEL = 3,
};

struct scsi_target {
    scsi_device* starget_sdev_user;
    list_head siblings;
    list_head devices;
    device dev;
    unsigned int reap_ref;
    unsigned int channel;
    unsigned int id;
    unsigned int : 1;
    unsigned int single_lun : 1;
    unsigned int pdt_1f_for_no_lun : 1;
    unsigned int no_report_luns : 1;
    unsigned int target_busy;
    unsigned int can_queue;
    unsigned int target_blocked;
    unsigned int max_target_blocked;
    signed char scsi_level;
    execute_work ew;
    scsi_target_state state;
    void* hostdata;
    unsigned long starget_data[0];
};

// The mode-data record of MODE SENSE and MODE SELECT.
struct scsi_mode_data {
    u32 length;
    u16 block_descriptor_length;
    u8 medium_type;
    u8 device_specific;
    u8 header_length;
    u8 longlba : 1;
};

// Device lookup, references and iteration.
int scsi_device_get(scsi_device* sdev);
void scsi_device_put(scsi_device* sdev);
scsi_device* scsi_device_lookup(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun);
scsi_device* __scsi_device_lookup(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun);
scsi_device* scsi_device_lookup_by_target(scsi_target* starget, unsigned int lun);
scsi_device* __scsi_device_lookup_by_target(scsi_target* starget, unsigned int lun);
scsi_device* __scsi_iterate_devices(Scsi_Host* shost, scsi_device* prev);
void starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*));
void __starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*));
void scsi_adjust_queue_depth(scsi_device* sdev, int tagged, int tags);
int scsi_track_queue_full(scsi_device* sdev, int depth);
int scsi_vpd_inquiry(scsi_device* sdev, unsigned char* buffer, u8 page, unsigned int len);
int scsi_get_vpd_page(scsi_device* sdev, u8 page, unsigned char* buf, int buf_len);
int scsi_report_opcode(scsi_device* sdev, unsigned char* buffer, unsigned int len, unsigned char opcode);

// Scanning and removal.
scsi_device* __scsi_add_device(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun,
                               void* hostdata);
int scsi_add_device(Scsi_Host* host, unsigned int channel, unsigned int target, unsigned int lun);
void scsi_remove_device(scsi_device* sdev);
void __scsi_remove_device(scsi_device* sdev);
void scsi_remove_target(device* dev);
void scsi_rescan_device(device* dev);
void scsi_scan_target(device* parent, unsigned int channel, unsigned int id, unsigned int lun, int rescan);
void scsi_target_reap(scsi_target* starget);
void scsi_complete_async_scans(void);
int scsi_is_sdev_device(const device* dev);
int scsi_is_target_device(const device* dev);

// States, blocking, quiescing and events.
int scsi_device_set_state(scsi_device* sdev, scsi_device_state state);
const char* scsi_device_state_name(scsi_device_state state);
int scsi_device_quiesce(scsi_device* sdev);
void scsi_device_resume(scsi_device* sdev);
void scsi_target_quiesce(scsi_target* starget);
void scsi_target_resume(scsi_target* starget);
int scsi_internal_device_block(scsi_device* sdev);
int scsi_internal_device_unblock(scsi_device* sdev, scsi_device_state new_state);
void scsi_target_block(device* dev);
void scsi_target_unblock(device* dev, scsi_device_state new_state);
scsi_event* sdev_evt_alloc(scsi_device_event evt_type, gfp_t gfpflags);
void sdev_evt_send(scsi_device* sdev, scsi_event* evt);
void sdev_evt_send_simple(scsi_device* sdev, scsi_device_event evt_type, gfp_t gfpflags);
void sdev_disable_disk_events(scsi_device* sdev);
void sdev_enable_disk_events(scsi_device* sdev);

// Synchronous commands.
int scsi_execute(scsi_device* sdev, const unsigned char* cmd, int data_direction, void* buffer,
                 unsigned int bufflen, unsigned char* sense, int timeout, int retries, int flags, int* resid);
int scsi_execute_req(scsi_device* sdev, const unsigned char* cmd, int data_direction, void* buffer,
                     unsigned int bufflen, scsi_sense_hdr* sshdr, int timeout, int retries, int* resid);
int scsi_mode_sense(scsi_device* sdev, int dbd, int modepage, unsigned char* buffer, int len, int timeout,
                    int retries, scsi_mode_data* data, scsi_sense_hdr* sshdr);
int scsi_mode_select(scsi_device* sdev, int pf, int sp, int modepage, unsigned char* buffer, int len,
                     int timeout, int retries, scsi_mode_data* data, scsi_sense_hdr* sshdr);
int scsi_test_unit_ready(scsi_device* sdev, int timeout, int retries, scsi_sense_hdr* sshdr);
}

static inline scsi_device* to_scsi_device(device* d) { return container_of(d, scsi_device, sdev_gendev); }
static inline scsi_device* class_to_sdev(device* d) { return container_of(d, scsi_device, sdev_dev); }
static inline scsi_target* to_scsi_target(device* d) { return container_of(d, scsi_target, dev); }
static inline scsi_target* scsi_target_of(scsi_device* sdev) { return sdev->sdev_target; }

static inline bool scsi_device_online(const scsi_device* sdev)
{
    return sdev->sdev_state != SDEV_OFFLINE && sdev->sdev_state != SDEV_TRANSPORT_OFFLINE &&
           sdev->sdev_state != SDEV_DEL;
}
static inline bool scsi_device_blocked(const scsi_device* sdev)
{
    return sdev->sdev_state == SDEV_BLOCK || sdev->sdev_state == SDEV_CREATED_BLOCK;
}
static inline bool scsi_device_created(const scsi_device* sdev)
{
    return sdev->sdev_state == SDEV_CREATED || sdev->sdev_state == SDEV_CREATED_BLOCK;
}
// Protection information: SCSI-3 or later devices that announce it.
static inline bool scsi_device_protection(const scsi_device* sdev)
{
    if (sdev->no_dif)
        return false;
    return sdev->scsi_level > SCSI_2 && sdev->inquiry[5] & (1 << 0);
}
static inline bool scsi_device_enclosure(const scsi_device* sdev)
{
    return sdev->inquiry ? (sdev->inquiry[6] & (1 << 6)) : true;
}

// Device messages: the device-model prefix of the logical unit.
#define sdev_printk(level, sdev, fmt, ...) dev_printk(level, &(sdev)->sdev_gendev, fmt, ##__VA_ARGS__)
#define starget_printk(level, starget, fmt, ...) dev_printk(level, &(starget)->dev, fmt, ##__VA_ARGS__)

// Host-wide loop over every device with a reference held; a loop that
// stops early must put the device it holds.
#define shost_for_each_device(sdev, shost)                                    \
    for ((sdev) = __scsi_iterate_devices((shost), nullptr); (sdev);          \
         (sdev) = __scsi_iterate_devices((shost), (sdev)))
