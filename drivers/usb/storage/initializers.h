// USB mass storage: requests some devices need before they work as
// storage, and the switches that take modem sticks out of their installer
// mode.
#pragma once

#include "usb.h"

extern "C" {

// The answer of the Sierra information request.
struct swoc_info {
    u8 rev;
    u8 reserved[8];
    u16 sku;
    u16 version;
    u8 reserved2[47];
} __packed;
static_assert(sizeof(swoc_info) == 60);

int usb_stor_euscsi_init(us_data* us);
int usb_stor_ucr61s2b_init(us_data* us);
int usb_stor_huawei_e220_init(us_data* us);
int sierra_ms_init(us_data* us);
int option_ms_init(us_data* us);

extern unsigned int swi_tru_install;
extern unsigned int option_zero_cd;
}
