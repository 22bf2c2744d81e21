// USB mass storage: each bound interface as a SCSI host adapter.
#pragma once

#include "usb.h"

struct scsi_host_template;

extern "C" {
extern scsi_host_template usb_stor_host_template;
void usb_stor_report_device_reset(us_data* us);
void usb_stor_report_bus_reset(us_data* us);
// The "Quirks:" line of the host's proc text for a set of flags.
int usb_stor_show_quirks(char* buf, int size, u32 fflags);
}
