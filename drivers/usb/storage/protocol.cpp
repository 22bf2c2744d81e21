// USB mass storage: command-set handlers.  ATAPI-style command sets want
// 12-byte command blocks; floppy drives also want fixed allocation lengths.
#include "protocol.h"
#include "transport.h"

#include <drelm/string.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>

void usb_stor_pad12_command(scsi_cmnd* srb, us_data* us)
{
    for (; srb->cmd_len < 12; srb->cmd_len++)
        srb->cmnd[srb->cmd_len] = 0;
    usb_stor_invoke_transport(srb, us);
}

void usb_stor_ufi_command(scsi_cmnd* srb, us_data* us)
{
    for (; srb->cmd_len < 12; srb->cmd_len++)
        srb->cmnd[srb->cmd_len] = 0;
    srb->cmd_len = 12;
    switch (srb->cmnd[0]) {
    case INQUIRY:
        srb->cmnd[4] = 36;
        break;
    case MODE_SENSE_10:
        srb->cmnd[7] = 0;
        srb->cmnd[8] = 8;
        break;
    case REQUEST_SENSE:
        srb->cmnd[4] = 18;
        break;
    }
    usb_stor_invoke_transport(srb, us);
}

void usb_stor_transparent_scsi_command(scsi_cmnd* srb, us_data* us) { usb_stor_invoke_transport(srb, us); }
