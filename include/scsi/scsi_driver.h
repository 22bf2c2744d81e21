// Upper drivers of the SCSI bus (disk, CD-ROM): their registration record.
#pragma once

#include <drelm/device.h>

struct module;
struct scsi_cmnd;
struct scsi_device;

extern "C" {

struct scsi_upper_driver {
    module* owner;
    device_driver gendrv;
    void (*rescan)(device*);
    int (*done)(scsi_cmnd*);
    int (*eh_action)(scsi_cmnd*, unsigned char*, int, int);
};

extern bus_type scsi_bus_type;

int scsi_register_driver(device_driver* drv);
int scsi_register_interface(class_interface* intf);
}

static inline scsi_upper_driver* to_scsi_driver(device_driver* drv)
{
    return container_of(drv, scsi_upper_driver, gendrv);
}

#define scsi_unregister_driver(drv) driver_unregister(drv)
#define scsi_unregister_interface(intf) class_interface_unregister(intf)
