// Declarations shared by the files of the ATA library only.
#pragma once

#include <drelm/libata.h>

extern "C" {
// The ata_sff work queue and the libata start-up.
extern workqueue_struct* ata_sff_wq;

// Link initialisation of a freshly allocated port.
void __ata_qc_complete(ata_queued_cmd* qc);
void ata_qc_reinit(ata_queued_cmd* qc);
void ata_scsi_scan_host_async(ata_port* ap);
void ata_eh_fastdrain_timerfn(unsigned long arg);
int ata_scsi_host_can_queue(ata_port* ap);
void ata_scsi_host_put(ata_port* ap);
void ata_scsi_remove_host(ata_port* ap);
ata_device* ata_find_dev(ata_port* ap, int devno);
ata_device* __ata_scsi_find_dev(ata_port* ap, const scsi_device* scsidev);
int __ata_scsi_queuecmd(scsi_cmnd* scmd, ata_device* dev);
}

static inline bool ata_port_is_dummy(const ata_port* ap) { return ap->ops == &ata_dummy_port_ops; }

extern "C" {
void ata_ering_record(ata_ering* ering, unsigned int eflags, unsigned int err_mask);
ata_ering_entry* ata_ering_top(ata_ering* ering);
// The "ering" attribute's text: one line per recorded error, newest first.
ssize_t ata_ering_show(ata_ering* ering, char* buf);
void __ata_port_freeze(ata_port* ap);
void ata_eh_clear_action(ata_link* link, ata_device* dev, ata_eh_info* ehi, unsigned int action);
}

static inline unsigned int ata_eh_dev_action(ata_device* dev)
{
    ata_eh_context* ehc = &dev->link->eh_context;
    return ehc->i.action | ehc->i.dev_action[dev->devno];
}

enum {
    ATA_EH_SPDN_NCQ_OFF = 1 << 0,
    ATA_EH_SPDN_SPEED_DOWN = 1 << 1,
    ATA_EH_SPDN_FALLBACK_TO_PIO = 1 << 2,
    ATA_EH_SPDN_KEEP_ERRORS = 1 << 3,

    ATA_EFLAG_IS_IO = 1 << 0,
    ATA_EFLAG_DUBIOUS_XFER = 1 << 1,
    ATA_EFLAG_OLD_ER = 0x80000000u,

    ATA_ECAT_NONE = 0,
    ATA_ECAT_ATA_BUS = 1,
    ATA_ECAT_TOUT_HSM = 2,
    ATA_ECAT_UNK_DEV = 3,
    ATA_ECAT_DUBIOUS_NONE = 4,
    ATA_ECAT_DUBIOUS_ATA_BUS = 5,
    ATA_ECAT_DUBIOUS_TOUT_HSM = 6,
    ATA_ECAT_DUBIOUS_UNK_DEV = 7,
    ATA_ECAT_NR = 8,

    ATA_EH_CMD_DFL_TIMEOUT = 5000,
};
