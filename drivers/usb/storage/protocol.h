// USB mass storage: the command-set handlers that adjust a command block
// before the transport carries it.
#pragma once

#include "usb.h"

extern "C" {
void usb_stor_transparent_scsi_command(scsi_cmnd* srb, us_data* us);
void usb_stor_pad12_command(scsi_cmnd* srb, us_data* us);
void usb_stor_ufi_command(scsi_cmnd* srb, us_data* us);
}
