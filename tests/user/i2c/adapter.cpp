// The I2C test adapter of the i2c test image: bus 0 with a register-file
// chip at 0x50 (also answering a ten-bit address, 0x150) and a client at
// 0x51 that a driver has bound, plus an adapter numbered 256, which is
// past the character device's minors.
#include <drelm/errno.h>
#include <drelm/i2c.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

u8 regs[256];
u8 pointer;

// Plain messages: the first byte written sets the register pointer, the
// rest are stored from it; reads go on from the pointer.  A receive-length
// read answers a count byte of 4 first.
int chip_xfer(i2c_adapter*, i2c_msg* msgs, int num)
{
    for (int m = 0; m < num; m++) {
        i2c_msg* msg = &msgs[m];
        bool ten = msg->flags & I2C_M_TEN;
        if (!(ten ? msg->addr == 0x150 : msg->addr == 0x50 || msg->addr == 0x51))
            return -ENXIO;
        if (!(msg->flags & I2C_M_RD)) {
            for (int i = 0; i < msg->len; i++) {
                if (i == 0)
                    pointer = msg->buf[0];
                else
                    regs[pointer++] = msg->buf[i];
            }
            continue;
        }
        int i = 0;
        int len = msg->len;
        if (msg->flags & I2C_M_RECV_LEN) {
            msg->buf[i++] = 4;
            len += 4;
            msg->len = len;
        }
        for (; i < len; i++)
            msg->buf[i] = regs[pointer++];
    }
    return num;
}

// Plain transfers, ten-bit addresses and the SMBus operations emulated
// over them.
u32 chip_functionality(i2c_adapter*) { return 0x00000001 | 0x00000002 | 0x0eff0008; }

const i2c_algorithm chip_algo = {.master_xfer = chip_xfer, .smbus_xfer = nullptr,
                                 .functionality = chip_functionality};

int bound_probe(i2c_client*, const i2c_device_id*) { return 0; }
int bound_remove(i2c_client*) { return 0; }
const i2c_device_id bound_ids[] = {{"i2ct-bound", 0}, {}};
i2c_driver bound_driver = {};

i2c_adapter bus0, far_bus;

int __init i2c_test_adapters(void)
{
    for (int i = 0; i < 256; i++)
        regs[i] = (u8)i;
    bus0.algo = &chip_algo;
    strcpy(bus0.name, "i2c test adapter");
    int err = i2c_add_adapter(&bus0);
    if (err)
        return err;

    bound_driver.driver.name = "i2ct-bound";
    bound_driver.probe = bound_probe;
    bound_driver.remove = bound_remove;
    bound_driver.id_table = bound_ids;
    err = i2c_register_driver(nullptr, &bound_driver);
    if (err)
        return err;
    i2c_board_info info = {};
    strcpy(info.type, "i2ct-bound");
    info.addr = 0x51;
    if (!i2c_new_device(&bus0, &info))
        return -ENODEV;

    far_bus.algo = &chip_algo;
    far_bus.nr = 256;
    strcpy(far_bus.name, "i2c far adapter");
    return i2c_add_numbered_adapter(&far_bus);
}
late_initcall(i2c_test_adapters);

}  // namespace
