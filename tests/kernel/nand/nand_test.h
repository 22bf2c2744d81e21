// Helpers of the SoC NAND driver's tests: the driver's own records, and the
// device record of a probed chip select.
#pragma once

#include <drelm/ktest.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>

#include "../../../drivers/mtd/nand/qrnlnand/qrnlnand.h"

// The device record of platform device "qrnlnand.<id>", or nullptr.
static inline qrnlnand_info* nand_device(int id)
{
    char name[16] = "qrnlnand.0";
    name[9] = (char)('0' + id);
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
    if (!dev)
        return nullptr;
    auto* info = static_cast<qrnlnand_info*>(dev_get_drvdata(dev));
    put_device(dev);
    return info;
}

// Holds the controller for the driver routines that expect it held.
struct [[nodiscard]] nand_held {
    qrnlnand_ctrl* ctrl;
    nand_held(qrnlnand_info* info, int state) : ctrl(info->chip.ctrl) { qrnlnand_get_device(ctrl, state); }
    ~nand_held() { qrnlnand_release_device(ctrl); }
};
