// SCSI hosts: the template a low-level driver describes itself with, the
// per-adapter host record, its states, and the transport template a
// transport class provides.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/mutex.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <drelm/device.h>
#include <drelm/blkdev.h>
#include <drelm/transport_class.h>
#include <scsi/scsi.h>

struct module;
struct scsi_cmnd;
struct scsi_device;
struct scsi_target;
struct Scsi_Host;
struct scsi_host_cmd_pool;
struct task_struct;
struct completion;
struct proc_dir_entry;
struct block_device;

extern "C" {

// Values of supported_mode and active_mode.
enum {
    MODE_UNKNOWN = 0x00,
    MODE_INITIATOR = 0x01,
    MODE_TARGET = 0x02,
};

// Reasons passed to change_queue_depth.
enum {
    SCSI_QDEPTH_DEFAULT = 0,
    SCSI_QDEPTH_QFULL = 1,
    SCSI_QDEPTH_RAMP_UP = 2,
};

// Kinds of the sysfs host reset.
enum {
    SCSI_ADAPTER_RESET = 1,
    SCSI_FIRMWARE_RESET = 2,
};

struct scsi_host_template {
    module* owner;
    const char* name;
    int (*detect)(scsi_host_template*);
    int (*release)(Scsi_Host*);
    const char* (*info)(Scsi_Host*);
    int (*ioctl)(scsi_device* dev, int cmd, void* arg);
    int (*queuecommand)(Scsi_Host*, scsi_cmnd*);
    int (*transfer_response)(scsi_cmnd*, void (*done)(scsi_cmnd*));
    int (*eh_abort)(scsi_cmnd*);
    int (*eh_device_reset)(scsi_cmnd*);
    int (*eh_target_reset)(scsi_cmnd*);
    int (*eh_bus_reset)(scsi_cmnd*);
    int (*eh_host_reset)(scsi_cmnd*);
    int (*slave_alloc)(scsi_device*);
    int (*slave_configure)(scsi_device*);
    void (*slave_destroy)(scsi_device*);
    int (*target_alloc)(scsi_target*);
    void (*target_destroy)(scsi_target*);
    int (*scan_finished)(Scsi_Host*, unsigned long);
    void (*scan_start)(Scsi_Host*);
    int (*change_queue_depth)(scsi_device*, int, int);
    int (*change_queue_type)(scsi_device*, int);
    int (*bios_param)(scsi_device*, block_device*, sector_t, int*);
    void (*unlock_native_capacity)(scsi_device*);
    int (*proc_info)(Scsi_Host*, char*, char**, off_t, int, int);
    blk_eh_timer_return (*eh_timed_out)(scsi_cmnd*);
    int (*host_reset)(Scsi_Host* shost, int reset_type);
    const char* proc_name;
    proc_dir_entry* proc_dir;
    int can_queue;
    int this_id;
    unsigned short sg_tablesize;
    unsigned short sg_prot_tablesize;
    unsigned short max_sectors;
    unsigned long dma_boundary;
    short cmd_per_lun;
    unsigned char present;
    unsigned supported_mode : 2;
    unsigned unchecked_isa_dma : 1;
    unsigned use_clustering : 1;
    unsigned emulated : 1;
    unsigned skip_settle_delay : 1;
    unsigned ordered_tag : 1;
    unsigned no_write_same : 1;
    unsigned int max_host_blocked;
    device_attribute** shost_attrs;
    device_attribute** sdev_attrs;
    list_head legacy_hosts;
    u64 vendor_id;
};

constexpr int DISABLE_CLUSTERING = 0;
constexpr int ENABLE_CLUSTERING = 1;

enum scsi_host_state {
    SHOST_CREATED = 1,
    SHOST_RUNNING = 2,
    SHOST_CANCEL = 3,
    SHOST_DEL = 4,
    SHOST_RECOVERY = 5,
    SHOST_CANCEL_RECOVERY = 6,
    SHOST_DEL_RECOVERY = 7,
};

struct scsi_transport_template {
    transport_container host_attrs;
    transport_container target_attrs;
    transport_container device_attrs;
    int (*user_scan)(Scsi_Host*, unsigned int, unsigned int, unsigned int);
    int device_size;
    int device_private_offset;
    int target_size;
    int target_private_offset;
    unsigned int host_size;
    unsigned create_work_queue : 1;
    void (*eh_strategy_handler)(Scsi_Host*);
    blk_eh_timer_return (*eh_timed_out)(scsi_cmnd*);
};

struct Scsi_Host {
    list_head devices;
    list_head targets;
    scsi_host_cmd_pool* cmd_pool;
    spinlock_t free_list_lock;
    list_head free_list;
    list_head starved_list;
    spinlock_t default_lock;
    spinlock_t* host_lock;
    mutex scan_mutex;
    list_head eh_cmd_q;
    task_struct* ehandler;
    completion* eh_action;
    wait_queue_head_t host_wait;
    scsi_host_template* hostt;
    scsi_transport_template* transportt;
    blk_queue_tag* bqt;
    unsigned int host_busy;
    unsigned int host_failed;
    unsigned int host_eh_scheduled;
    unsigned int host_no;
    int resetting;
    unsigned long last_reset;
    unsigned int max_id;
    unsigned int max_lun;
    unsigned int max_channel;
    unsigned int unique_id;
    unsigned short max_cmd_len;
    int this_id;
    int can_queue;
    short cmd_per_lun;
    unsigned short sg_tablesize;
    unsigned short sg_prot_tablesize;
    unsigned short max_sectors;
    unsigned long dma_boundary;
    unsigned long cmd_serial_number;
    unsigned active_mode : 2;
    unsigned unchecked_isa_dma : 1;
    unsigned use_clustering : 1;
    unsigned : 1;
    unsigned host_self_blocked : 1;
    unsigned reverse_ordering : 1;
    unsigned ordered_tag : 1;
    unsigned tmf_in_progress : 1;
    unsigned async_scan : 1;
    unsigned eh_noresume : 1;
    char work_q_name[20];
    workqueue_struct* work_q;
    unsigned int host_blocked;
    unsigned int max_host_blocked;
    unsigned int prot_capabilities;
    unsigned char prot_guard_type;
    request_queue* uspace_req_q;
    unsigned long base;
    unsigned long io_port;
    unsigned char n_io_port;
    unsigned char dma_channel;
    unsigned int irq;
    scsi_host_state shost_state;
    device shost_gendev;
    device shost_dev;
    list_head sht_legacy_list;
    void* shost_data;
    device* dma_dev;
    unsigned long hostdata[0] __aligned(sizeof(unsigned long));
};

// Protection capabilities; 8 and above travel in memory with the data.
enum {
    SHOST_DIF_TYPE1_PROTECTION = 1 << 0,
    SHOST_DIF_TYPE2_PROTECTION = 1 << 1,
    SHOST_DIF_TYPE3_PROTECTION = 1 << 2,
    SHOST_DIX_TYPE0_PROTECTION = 1 << 3,
};

extern scsi_transport_template blank_transport_template;
extern device_class shost_class;

Scsi_Host* scsi_host_alloc(scsi_host_template* sht, int privsize);
int scsi_add_host_with_dma(Scsi_Host* shost, device* dev, device* dma_dev);
void scsi_remove_host(Scsi_Host* shost);
Scsi_Host* scsi_host_get(Scsi_Host* shost);
void scsi_host_put(Scsi_Host* shost);
Scsi_Host* scsi_host_lookup(unsigned short hostnum);
int scsi_host_set_state(Scsi_Host* shost, scsi_host_state state);
const char* scsi_host_state_name(scsi_host_state state);
int scsi_is_host_device(const device* dev);
int scsi_queue_work(Scsi_Host* shost, work_struct* work);
void scsi_flush_work(Scsi_Host* shost);
Scsi_Host* scsi_register(scsi_host_template* sht, int privsize);
void scsi_unregister(Scsi_Host* shost);
void scsi_scan_host(Scsi_Host* shost);
int scsi_scan_host_selected(Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun,
                            int rescan);
void scsi_forget_host(Scsi_Host* shost);
scsi_device* scsi_get_host_dev(Scsi_Host* shost);
void scsi_free_host_dev(scsi_device* sdev);
void scsi_block_requests(Scsi_Host* shost);
void scsi_unblock_requests(Scsi_Host* shost);
void scsi_report_bus_reset(Scsi_Host* shost, int channel);
void scsi_report_device_reset(Scsi_Host* shost, int channel, int target);
void scsi_schedule_eh(Scsi_Host* shost);
void scsi_run_host_queues(Scsi_Host* shost);
}

static inline int scsi_add_host(Scsi_Host* host, device* dev) { return scsi_add_host_with_dma(host, dev, dev); }
static inline void* shost_priv(Scsi_Host* shost) { return (void*)shost->hostdata; }
static inline Scsi_Host* dev_to_shost(device* dev)
{
    while (!scsi_is_host_device(dev)) {
        if (!dev->parent)
            return nullptr;
        dev = dev->parent;
    }
    return container_of(dev, Scsi_Host, shost_gendev);
}
static inline Scsi_Host* class_to_shost(device* dev) { return container_of(dev, Scsi_Host, shost_dev); }
static inline int scsi_host_in_recovery(const Scsi_Host* shost)
{
    return shost->shost_state == SHOST_RECOVERY || shost->shost_state == SHOST_CANCEL_RECOVERY ||
           shost->shost_state == SHOST_DEL_RECOVERY || shost->tmf_in_progress;
}
static inline int scsi_host_scan_allowed(const Scsi_Host* shost)
{
    return shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY;
}
static inline unsigned int scsi_host_get_prot(const Scsi_Host* shost) { return shost->prot_capabilities; }
static inline int scsi_host_prot_dma(const Scsi_Host* shost)
{
    return shost->prot_capabilities >= SHOST_DIX_TYPE0_PROTECTION;
}
static inline unsigned int scsi_host_dif_capable(const Scsi_Host* shost, unsigned int target_type)
{
    static const unsigned char cap[] = {0, SHOST_DIF_TYPE1_PROTECTION, SHOST_DIF_TYPE2_PROTECTION,
                                        SHOST_DIF_TYPE3_PROTECTION};
    if (target_type > 3)
        return 0;
    return shost->prot_capabilities & cap[target_type] ? target_type : 0;
}

#define shost_printk(level, shost, fmt, ...) dev_printk(level, &(shost)->shost_gendev, fmt, ##__VA_ARGS__)
