// The midlayer's internal interfaces between its own files.
#pragma once

#include <drelm/async.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/bug.h>
#include <asm/traps.h>
#include <drelm/device.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>


extern "C" {

// hosts.cpp
int scsi_init_hosts(void);
void scsi_exit_hosts(void);

// scsi.cpp
int scsi_setup_command_freelist(Scsi_Host* shost);
void scsi_destroy_command_freelist(Scsi_Host* shost);
int scsi_dispatch_cmd(scsi_cmnd* cmd);
void scsi_done(scsi_cmnd* cmd);
extern async_domain scsi_sd_probe_domain;
extern kmem_cache* scsi_sdb_cache;

// scsi_lib.cpp
int scsi_init_queue(void);
void scsi_exit_queue(void);
request_queue* scsi_alloc_queue(scsi_device* sdev);
request_queue* __scsi_alloc_queue(Scsi_Host* shost, request_fn_proc* request_fn);
u64 scsi_calculate_bounce_limit(Scsi_Host* shost);
int scsi_prep_fn(request_queue* q, request* req);
int scsi_prep_state_check(scsi_device* sdev, request* req);
int scsi_setup_fs_cmnd(scsi_device* sdev, request* req);
int scsi_setup_blk_pc_cmnd(scsi_device* sdev, request* req);
int scsi_prep_return(request_queue* q, request* req, int ret);
void scsi_request_fn(request_queue* q);
void scsi_init_cmd_errh(scsi_cmnd* cmd);
int scsi_lld_busy(request_queue* q);
void scsi_softirq_done(request* rq);
void scsi_io_completion(scsi_cmnd* cmd, unsigned int good_bytes);
void scsi_queue_insert(scsi_cmnd* cmd, int reason);
void __scsi_queue_insert(scsi_cmnd* cmd, int reason, int unbusy);
void scsi_device_unbusy(scsi_device* sdev);
void scsi_requeue_command(request_queue* q, scsi_cmnd* cmd);
void scsi_next_command(scsi_cmnd* cmd);
void scsi_run_queue(request_queue* q);
void scsi_requeue_run_queue(work_struct* work);
void scsi_evt_thread(work_struct* work);

// scsi_error.cpp
int scsi_eh_get_sense(list_head* work_q, list_head* done_q);
void scsi_eh_ready_devs(Scsi_Host* shost, list_head* work_q, list_head* done_q);

// scsi_scan.cpp
extern unsigned int max_scsi_luns;
extern unsigned int scsi_inq_timeout;
void scsi_target_reap_ref_get(scsi_target* starget);

// scsi_sysctl.cpp
int scsi_init_sysctl(void);
void scsi_exit_sysctl(void);
extern int scsi_logging_level;

// scsi_sysfs.cpp
int scsi_sysfs_register(void);
void scsi_sysfs_unregister(void);
void scsi_sysfs_device_initialize(scsi_device* sdev);
int scsi_sysfs_add_sdev(scsi_device* sdev);
int scsi_sysfs_add_host(Scsi_Host* shost);
int scsi_sysfs_target_initialize(scsi_device* sdev);
extern const attribute_group* scsi_sysfs_shost_attr_groups[];
extern const device_type scsi_target_type;
extern device_class sdev_class;

// scsi_devinfo.cpp
int scsi_init_devinfo(void);
void scsi_exit_devinfo(void);

// scsi_proc.cpp
int scsi_init_procfs(void);
void scsi_exit_procfs(void);
void scsi_proc_hostdir_add(scsi_host_template* sht);
void scsi_proc_hostdir_rm(scsi_host_template* sht);
void scsi_proc_host_add(Scsi_Host* shost);
void scsi_proc_host_rm(Scsi_Host* shost);
}

// The upper driver of a command's disk: the first word of the record that
// the disk's private data points at.
struct scsi_upper_driver;
static inline scsi_upper_driver* scsi_cmd_to_driver(scsi_cmnd* cmd)
{
    gendisk* disk = cmd->request ? cmd->request->rq_disk : nullptr;
    if (!disk || !disk->private_data)
        return nullptr;
    return *static_cast<scsi_upper_driver**>(disk->private_data);
}

// Sense data are valid when bits 4-6 of the first byte are all set.
static inline bool scsi_sense_buffer_valid(const scsi_cmnd* cmd) { return (cmd->sense_buffer[0] & 0x70) == 0x70; }
