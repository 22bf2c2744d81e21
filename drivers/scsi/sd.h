// The SCSI disk driver's per-disk record and the interfaces between its
// files (driver and probe, I/O, revalidation).
#pragma once

#include <drelm/types.h>
#include <drelm/device.h>
#include <drelm/genhd.h>
#include <drelm/async.h>
#include <drelm/jiffies.h>
#include <drelm/mempool.h>
#include <asm/atomic.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>

struct scsi_sense_hdr;

extern "C" {

// Discard methods, the index into lbp_mode.
enum : u8 {
    SD_LBP_FULL = 0,
    SD_LBP_UNMAP = 1,
    SD_LBP_WS16 = 2,
    SD_LBP_WS10 = 3,
    SD_LBP_ZERO = 4,
    SD_LBP_DISABLE = 5,
};

constexpr int SD_TIMEOUT = 30 * HZ;
constexpr int SD_MOD_TIMEOUT = 75 * HZ;
constexpr int SD_FLUSH_TIMEOUT = 60 * HZ;
constexpr int SD_WRITE_SAME_TIMEOUT = 120 * HZ;
constexpr int SD_MAX_RETRIES = 5;
constexpr int SD_PASSTHROUGH_RETRIES = 1;
constexpr int SD_MAX_MEDIUM_TIMEOUTS = 2;
constexpr int SD_LAST_BUGGY_SECTORS = 8;
constexpr int SD_BUF_SIZE = 512;
constexpr int SD_MINORS = 16;
constexpr unsigned int SD_MAX_WS10_BLOCKS = 0xffff;
constexpr unsigned int SD_MAX_WS16_BLOCKS = 0x7fffff;

struct scsi_disk {
    scsi_upper_driver* upper_driver;  // the gendisk's private data points here
    scsi_device* lun;
    device class_dev;
    gendisk* gd;
    atomic_t open_count;
    u64 capacity_sectors;
    u32 max_write_same_blocks;
    u32 unmap_block_limit;
    u32 unmap_granularity_blocks;
    u32 unmap_alignment_blocks;
    u32 disk_index;
    u32 physical_block_bytes;
    u32 max_medium_access_timeouts;
    u32 medium_timeouts_seen;
    u8 has_media;
    u8 write_protected;
    u8 protection_type;
    u8 provisioning_mode;
    unsigned app_tag_own : 1;
    unsigned cache_type_temporary : 1;
    unsigned write_cache_enabled : 1;
    unsigned read_cache_disabled : 1;
    unsigned fua_supported : 1;
    unsigned first_scan_pending : 1;
    unsigned thin_provisioning : 1;
    unsigned unmapped_reads_zero : 1;
    unsigned unmap_supported : 1;
    unsigned ws16_unmap_supported : 1;
    unsigned ws10_unmap_supported : 1;
    unsigned lbp_page_read : 1;
    unsigned ws16_supported : 1;
};

extern scsi_upper_driver sd_template;
extern mempool_t* sd_cdb_pool;
extern const char* const lbp_mode[6];

// sd.cpp
int sd_major(int major_idx);
int sd_format_disk_name(const char* prefix, int index, char* buf, int buflen);
void sd_config_discard(scsi_disk* sdkp, unsigned int mode);
void sd_config_write_same(scsi_disk* sdkp);
void sd_print_sense_hdr(scsi_disk* sdkp, scsi_sense_hdr* sshdr);
void sd_print_result(scsi_disk* sdkp, int result);
int sd_probe(device* dev);
int sd_remove(device* dev);

// sd_rw.cpp
int sd_prep_fn(request_queue* q, request* rq);
void sd_unprep_fn(request_queue* q, request* rq);
int sd_done(scsi_cmnd* cmd);
int sd_eh_action(scsi_cmnd* cmd, unsigned char* eh_cmnd, int eh_cmnd_len, int eh_disp);

// sd_revalidate.cpp
int sd_revalidate_disk(gendisk* disk);
}

static inline scsi_disk* scsi_disk_of(gendisk* disk)
{
    return container_of(static_cast<scsi_upper_driver**>(disk->private_data), scsi_disk, upper_driver);
}

// The effect of a "medium not present" answer.
static inline void sd_set_media_not_present(scsi_disk* sdkp)
{
    if (sdkp->has_media)
        sdkp->lun->changed = 1;
    if (sdkp->lun->removable) {
        sdkp->has_media = 0;
        sdkp->capacity_sectors = 0;
    }
}

// Messages of the disk driver: the disk's name in brackets once it has one.
#define sd_printk(level, sdkp, fmt, ...)                                                   \
    ((sdkp)->gd ? sdev_printk(level, (sdkp)->lun, "[%s] " fmt, (sdkp)->gd->disk_name,    \
                              ##__VA_ARGS__)                                             \
                : sdev_printk(level, (sdkp)->lun, fmt, ##__VA_ARGS__))
