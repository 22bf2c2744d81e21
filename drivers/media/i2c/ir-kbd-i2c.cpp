// Infra-red receiver microcontrollers on a TV card's I2C bus: polled every
// interval from the shared work queue, each key code they hand out goes to
// the remote-control core as a scancode.
#define MODULE_PARAM_PREFIX "ir_kbd_i2c."

#include <drelm/errno.h>
#include <drelm/i2c.h>
#include <drelm/init.h>
#include <drelm/input.h>
#include <drelm/jiffies.h>
#include <drelm/media/ir-kbd-i2c.h>
#include <drelm/media/rc-core.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

int debug;
module_param(debug, int, 0644);

#define dprintk(level, fmt, ...)                                            \
    do {                                                                    \
        if (debug >= (level))                                               \
            printk(KERN_DEBUG "ir-kbd-i2c: " fmt, ##__VA_ARGS__);          \
    } while (0)

// ---- Key readers ----

int get_key_haup_common(IR_i2c* ir, u32* ir_key, u32* ir_raw, int size, int offset)
{
    unsigned char buf[6];
    if (i2c_master_recv(ir->c, (char*)buf, size) != size)
        return -EIO;

    int start = (buf[offset] >> 7) & 1;
    int range = (buf[offset] >> 6) & 1;
    int toggle = (buf[offset] >> 5) & 1;
    int dev = buf[offset] & 0x1f;
    int code = (buf[offset + 1] >> 2) & 0x3f;

    // Without the start bit there is no key.
    if (!start)
        return 0;
    *ir_raw = 0x1000 | toggle << 11 | dev << 6 | code;
    if ((*ir_raw & 0x1fff) == 0x1fff)
        return 0;
    if (!range)
        code += 64;
    dprintk(1, "ir hauppauge (rc5): s%d r%d t%d dev=%d code=%d\n", start, range, toggle, dev, code);
    // The toggle bit is not passed on: the core tells presses apart by its
    // key-up delay.
    *ir_key = dev << 8 | code;
    return 1;
}

int get_key_haup(IR_i2c* ir, u32* ir_key, u32* ir_raw) { return get_key_haup_common(ir, ir_key, ir_raw, 3, 0); }

int get_key_haup_xvr(IR_i2c* ir, u32* ir_key, u32* ir_raw)
{
    unsigned char buf[1] = {0};
    int ret = i2c_master_send(ir->c, (const char*)buf, 1);
    if (ret != 1)
        return ret < 0 ? ret : -EINVAL;
    return get_key_haup_common(ir, ir_key, ir_raw, 6, 3);
}

int get_key_pixelview(IR_i2c* ir, u32* ir_key, u32* ir_raw)
{
    unsigned char b;
    if (i2c_master_recv(ir->c, (char*)&b, 1) != 1) {
        dprintk(1, "read error\n");
        return -EIO;
    }
    *ir_key = b;
    *ir_raw = b;
    return 1;
}

int get_key_fusionhdtv(IR_i2c* ir, u32* ir_key, u32* ir_raw)
{
    unsigned char buf[4];
    if (i2c_master_recv(ir->c, (char*)buf, 4) != 4) {
        dprintk(1, "read error\n");
        return -EIO;
    }
    if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0 || buf[3] != 0)
        dprintk(2, "%s: 0x%2x 0x%2x 0x%2x 0x%2x\n", __func__, buf[0], buf[1], buf[2], buf[3]);
    if (buf[0] != 0x1 || buf[1] != 0xfe)
        return 0;
    *ir_key = buf[2];
    *ir_raw = (buf[2] << 8) | buf[3];
    return 1;
}

int get_key_knc1(IR_i2c* ir, u32* ir_key, u32* ir_raw)
{
    unsigned char b;
    if (i2c_master_recv(ir->c, (char*)&b, 1) != 1) {
        dprintk(1, "read error\n");
        return -EIO;
    }
    dprintk(2, "key %02x\n", b);
    if (b == 0xff)
        return 0;
    // 0xfe: the last key is still held.
    if (b == 0xfe)
        return 1;
    *ir_key = b;
    *ir_raw = b;
    return 1;
}

// One register read: the register number written, one byte read back.
bool read_register(IR_i2c* ir, u8 reg, u8* value)
{
    i2c_msg msg[2] = {
        {ir->c->addr, 0, 1, &reg},
        {ir->c->addr, I2C_M_RD, 1, value},
    };
    return i2c_transfer(ir->c->adapter, msg, 2) == 2;
}

int get_key_avermedia_cardbus(IR_i2c* ir, u32* ir_key, u32* ir_raw)
{
    u8 key, keygroup;
    if (!read_register(ir, 0x0d, &key)) {
        dprintk(1, "read error\n");
        return -EIO;
    }
    if (key == 0xff)
        return 0;
    if (!read_register(ir, 0x0b, &keygroup)) {
        dprintk(1, "read error\n");
        return -EIO;
    }
    if (keygroup == 0xff)
        return 0;
    dprintk(1, "read key 0x%02x/0x%02x\n", key, keygroup);
    if (keygroup < 2 || keygroup > 3)
        dprintk(1, "warning: invalid key group 0x%02x for key 0x%02x\n", keygroup, key);
    key |= (keygroup & 1) << 6;
    *ir_key = key;
    *ir_raw = key;
    return 1;
}

// ---- Polling ----

void ir_key_poll(IR_i2c* ir)
{
    dprintk(3, "%s\n", __func__);
    int rc = ir->get_key(ir, &ir->ir_key, &ir->ir_raw);
    if (rc < 0) {
        dprintk(2, "error\n");
        if (rc == -ENODEV) {
            // The chip went away: the receiver goes, polling stops.
            rc_unregister_device(ir->rc);
            ir->rc = nullptr;
        }
        return;
    }
    if (rc) {
        dprintk(1, "%s: keycode = 0x%04x\n", __func__, ir->ir_key);
        rc_keydown(ir->rc, ir->ir_key, 0);
    }
}

void ir_work(work_struct* work)
{
    IR_i2c* ir = container_of(work, IR_i2c, work.work);
    ir_key_poll(ir);
    if (ir->rc)
        schedule_delayed_work(&ir->work, msecs_to_jiffies(ir->polling_interval));
}

struct reader_row {
    unsigned short addr;
    const char* name;
    int (*get_key)(IR_i2c*, u32*, u32*);
    u64 protos;
    const char* keymap;
};

constexpr reader_row readers[] = {
    {0x64, "Pixelview", get_key_pixelview, RC_BIT_OTHER, "rc-empty"},
    {0x18, "Hauppauge", get_key_haup, RC_BIT_RC5, "rc-hauppauge"},
    {0x1a, "Hauppauge", get_key_haup, RC_BIT_RC5, "rc-hauppauge"},
    {0x1f, "Hauppauge", get_key_haup, RC_BIT_RC5, "rc-hauppauge"},
    {0x30, "KNC One", get_key_knc1, RC_BIT_OTHER, "rc-empty"},
    {0x6b, "FusionHDTV", get_key_fusionhdtv, RC_BIT_RC5, "rc-fusionhdtv-mce"},
    {0x40, "AVerMedia Cardbus remote", get_key_avermedia_cardbus, RC_BIT_OTHER, "rc-avermedia-cardbus"},
    {0x71, "Hauppauge/Zilog Z8", get_key_haup_xvr, RC_BIT_RC5, "rc-hauppauge"},
};

// Readers a bridge driver may pick by number.
constexpr int (*internal_readers[])(IR_i2c*, u32*, u32*) = {
    nullptr, get_key_pixelview, get_key_haup, get_key_knc1, get_key_fusionhdtv, get_key_haup_xvr,
    get_key_avermedia_cardbus,
};

int ir_probe(i2c_client* client, const i2c_device_id*)
{
    auto* ir = (IR_i2c*)kzalloc(sizeof(IR_i2c), GFP_KERNEL);
    if (!ir)
        return -ENOMEM;
    ir->c = client;
    ir->polling_interval = 100;
    i2c_set_clientdata(client, ir);

    const char* name = nullptr;
    u64 rc_type = RC_BIT_UNKNOWN;
    const char* ir_codes = nullptr;
    for (const reader_row& r : readers) {
        if (r.addr == client->addr) {
            name = r.name;
            ir->get_key = r.get_key;
            rc_type = r.protos;
            ir_codes = r.keymap;
        }
    }

    rc_dev* rc = nullptr;
    if (auto* init_data = (IR_i2c_init_data*)client->dev.platform_data) {
        ir_codes = init_data->ir_codes;
        rc = init_data->rc_dev;
        name = init_data->name;
        if (init_data->type)
            rc_type = init_data->type;
        if (init_data->polling_interval)
            ir->polling_interval = init_data->polling_interval;
        if (init_data->internal_get_key_func == IR_KBD_GET_KEY_CUSTOM)
            ir->get_key = init_data->get_key;
        else if ((unsigned)init_data->internal_get_key_func < sizeof(internal_readers) / sizeof(internal_readers[0]))
            ir->get_key = internal_readers[init_data->internal_get_key_func];
    }

    if (!rc) {
        rc = rc_allocate_device();
        if (!rc) {
            kfree(ir);
            return -ENOMEM;
        }
    }
    ir->rc = rc;

    int err = 0;
    if (!name || !ir->get_key || !ir_codes) {
        dprintk(1, ": Unsupported device at address 0x%02x\n", client->addr);
        err = -ENODEV;
    } else {
        ir->ir_codes = ir_codes;
        snprintf(ir->name, sizeof(ir->name), "i2c IR (%s)", name);
        snprintf(ir->phys, sizeof(ir->phys), "%s/%s/ir0", dev_name(&client->adapter->dev), dev_name(&client->dev));
        rc->input_id.bustype = BUS_I2C;
        rc->input_phys = ir->phys;
        rc->input_name = ir->name;
        rc->map_name = ir->ir_codes;
        rc->allowed_protos = rc_type;
        if (!rc->driver_name)
            rc->driver_name = "ir-kbd-i2c";
        err = rc_register_device(rc);
    }
    if (err) {
        rc_free_device(rc);
        kfree(ir);
        return err;
    }

    printk(KERN_INFO "ir-kbd-i2c: %s detected at %s [%s]\n", ir->name, ir->phys, client->adapter->name);
    INIT_DELAYED_WORK(&ir->work, ir_work);
    schedule_delayed_work(&ir->work, 0);
    return 0;
}

int ir_remove(i2c_client* client)
{
    auto* ir = (IR_i2c*)i2c_get_clientdata(client);
    cancel_delayed_work_sync(&ir->work);
    if (ir->rc)
        rc_unregister_device(ir->rc);
    kfree(ir);
    return 0;
}

const i2c_device_id ir_kbd_id[] = {
    {"ir_video", 0},
    {"ir_rx_z8f0811_haup", 0},
    {"ir_rx_z8f0811_hdpvr", 0},
    {},
};

i2c_driver ir_kbd_driver = {
    .probe = ir_probe,
    .remove = ir_remove,
    .driver = {.name = "ir-kbd-i2c"},
    .id_table = ir_kbd_id,
};

int ir_kbd_driver_init(void) { return i2c_register_driver(nullptr, &ir_kbd_driver); }
device_initcall(ir_kbd_driver_init);

void ir_kbd_driver_exit(void) { i2c_del_driver(&ir_kbd_driver); }
module_exit(ir_kbd_driver_exit);

}  // namespace
