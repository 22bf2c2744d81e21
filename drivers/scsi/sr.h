// The SCSI CD-ROM driver's per-drive record and the interfaces between its
// files.
#pragma once

#include <drelm/cdrom.h>
#include <drelm/kref.h>
#include <drelm/genhd.h>
#include <drelm/workqueue.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>

extern "C" {

constexpr int SR_TIMEOUT = 30 * 1000;
constexpr int SR_RETRIES = 3;
constexpr int SR_MAX_DRIVES = 256;

struct scsi_cd {
    scsi_upper_driver* driver;  // the disk's private data points here
    unsigned int capacity;      // 512-byte sectors
    scsi_device* device;
    unsigned int vendor;
    // Reported as the last session's start sector. sr_is_xa probes 16 sectors beyond it, and a
    // value above zero makes sr_get_last_session report XA even when xa_flag is clear.
    unsigned long multisession_offset;
    unsigned in_use : 1;
    unsigned xa_flag : 1;
    // Chooses how sr_is_xa reads its raw sector: READ CD while set, READ(10) at a switched block
    // length once clear. sr_is_xa clears it when the drive rejects the READ CD opcode.
    unsigned readcd_known : 1;
    unsigned readcd_cdda : 1;
    unsigned media_present : 1;
    int tur_mismatch_count;
    bool tur_changed : 1;
    bool event_changed : 1;
    bool ignore_events : 1;
    cdrom_device_info cdi;
    kref refcount;
    gendisk* disk;
    work_struct blocklength_work;  // back to 2048-byte blocks, off the queue lock
};

extern int xa_test;

// sr_ioctl.cpp
int sr_do_ioctl(scsi_cd* cd, packet_command* cgc);
int sr_packet(cdrom_device_info* cdi, packet_command* cgc);
int sr_tray_move(cdrom_device_info* cdi, int pos);
int sr_lock_door(cdrom_device_info* cdi, int lock);
int sr_drive_status(cdrom_device_info* cdi, int slot);
int sr_disk_status(cdrom_device_info* cdi);
int sr_get_last_session(cdrom_device_info* cdi, cdrom_multisession* ms_info);
int sr_get_mcn(cdrom_device_info* cdi, cdrom_mcn* mcn);
int sr_reset(cdrom_device_info* cdi);
int sr_select_speed(cdrom_device_info* cdi, int speed);
int sr_audio_ioctl(cdrom_device_info* cdi, unsigned int cmd, void* arg);
int sr_is_xa(scsi_cd* cd);
int sr_set_blocklength(scsi_cd* cd, int blocklength);
}

// private_data holds the address of the driver member, not of the record, so container_of steps
// back by that member's offset. A direct cast to scsi_cd would work only while driver stays the
// first member.
static inline scsi_cd* scsi_cd_of(gendisk* disk)
{
    return container_of(static_cast<scsi_upper_driver**>(disk->private_data), scsi_cd, driver);
}

#define sr_printk(level, cd, fmt, ...) sdev_printk(level, (cd)->device, "[%s] " fmt, (cd)->cdi.name, ##__VA_ARGS__)
