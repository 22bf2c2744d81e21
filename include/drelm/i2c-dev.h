// /dev/i2c-N: raw transfers and SMBus operations on any address of a bus
// from user space.
#pragma once

#include <drelm/i2c.h>
#include <drelm/types.h>

#define I2C_MAJOR 89

#define I2C_RETRIES 0x0701
#define I2C_TIMEOUT 0x0702
#define I2C_SLAVE 0x0703
#define I2C_TENBIT 0x0704
#define I2C_FUNCS 0x0705
#define I2C_SLAVE_FORCE 0x0706
#define I2C_RDWR 0x0707
#define I2C_PEC 0x0708
#define I2C_SMBUS 0x0720

#define I2C_RDRW_IOCTL_MAX_MSGS 42

extern "C" {

struct i2c_rdwr_ioctl_data {
    i2c_msg* msgs;
    u32 nmsgs;
};
static_assert(sizeof(i2c_rdwr_ioctl_data) == 8);

struct i2c_smbus_ioctl_data {
    u8 read_write;
    u8 command;
    u32 size;
    i2c_smbus_data* data;
};
static_assert(sizeof(i2c_smbus_ioctl_data) == 12 && __builtin_offsetof(i2c_smbus_ioctl_data, size) == 4);
}
