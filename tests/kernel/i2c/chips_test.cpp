// I2C chip drivers on a test adapter with chips modelled here: the
// gyroscope (identity check, configuration written at probe, interrupts
// enabled at first open, axes read per data-ready interrupt on a software
// interrupt line, and a client made through the adapter's "new_device"
// file without an interrupt line), and the infra-red receivers polled for
// key codes (Hauppauge, KNC One, FusionHDTV and AVerMedia chips answering
// queued replies).
#include <drelm/errno.h>
#include <drelm/i2c.h>
#include <drelm/input.h>
#include <drelm/irq.h>
#include <drelm/irqdesc.h>
#include <drelm/irqflags.h>
#include <drelm/ktest.h>
#include <drelm/media/rc-core.h>
#include <drelm/mount.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/syscalls.h>
#include <drelm/timer.h>
#include "../fs/fs_test_util.h"
#include "../klog.h"

namespace {

// ---- The gyroscope chip at 0x68 ----
u8 gyro_regs[256];
u8 gyro_ptr;
bool gyro_fail_reads;
int gyro_xyz_reads;

// ---- Infra-red receivers: each read takes the next queued reply ----
struct ir_chip {
    u16 addr;
    u8 replies[8][6];
    int count, next;
    u8 regs[16];  // register-style chips
    u8 reg;
};
ir_chip ir_chips[4];

ir_chip* find_ir(u16 addr)
{
    for (ir_chip& c : ir_chips)
        if (c.addr && c.addr == addr)
            return &c;
    return nullptr;
}

int ir_xfer(ir_chip* chip, i2c_msg* msg)
{
    if (!(msg->flags & I2C_M_RD)) {
        if (msg->len)
            chip->reg = msg->buf[0];
        return 0;
    }
    if (chip->addr == 0x40) {
        memset(msg->buf, chip->regs[chip->reg & 15], msg->len);
        return 0;
    }
    // Nothing queued: the chip has no key.
    const u8 idle[6] = {0xff, 0xff, 0, 0, 0, 0};
    const u8* r = chip->next < chip->count ? chip->replies[chip->next++] : idle;
    memcpy(msg->buf, r, msg->len < 6 ? msg->len : 6);
    return 0;
}

int bus_xfer(i2c_adapter*, i2c_msg* msgs, int num)
{
    for (int m = 0; m < num; m++) {
        i2c_msg* msg = &msgs[m];
        if (ir_chip* chip = find_ir(msg->addr)) {
            ir_xfer(chip, msg);
            continue;
        }
        if (msg->addr != 0x68)
            return -ENXIO;
        if (!(msg->flags & I2C_M_RD)) {
            for (int i = 0; i < msg->len; i++) {
                if (i == 0)
                    gyro_ptr = msg->buf[0];
                else
                    gyro_regs[gyro_ptr++] = msg->buf[i];
            }
            // A reset leaves the clock source at 0.
            if (gyro_regs[0x3e] & 0x80)
                gyro_regs[0x3e] = 0;
            continue;
        }
        if (gyro_fail_reads)
            return -EIO;
        if (gyro_ptr == 0x1d && msg->len == 6)
            gyro_xyz_reads++;
        for (int i = 0; i < msg->len; i++)
            msg->buf[i] = gyro_regs[gyro_ptr++];
    }
    return num;
}

u32 bus_functionality(i2c_adapter*) { return 0x00000001 | 0x0eff0008; }
const i2c_algorithm bus_algo = {.master_xfer = bus_xfer, .smbus_xfer = nullptr, .functionality = bus_functionality};

i2c_adapter bus;
bool bus_added;
int soft_irq = -1;

bool setup()
{
    if (!bus_added) {
        bus.algo = &bus_algo;
        strcpy(bus.name, "ktest chip bus");
        bus_added = i2c_add_adapter(&bus) == 0;
        soft_irq = irq_alloc_descs(-1, 64, 1, 0);
        if (soft_irq >= 0)
            irq_set_chip_and_handler(soft_irq, &dummy_irq_chip, handle_simple_irq);
    }
    return bus_added && soft_irq >= 0;
}

void gyro_reset(u8 id)
{
    memset(gyro_regs, 0, sizeof(gyro_regs));
    gyro_regs[0x00] = id;
    gyro_regs[0x3e] = 0x40;  // asleep after power-up
    gyro_fail_reads = false;
    gyro_xyz_reads = 0;
}

void set_axes(u8 xh, u8 xl, u8 yh, u8 yl, u8 zh, u8 zl)
{
    const u8 v[6] = {xh, xl, yh, yl, zh, zl};
    memcpy(&gyro_regs[0x1d], v, 6);
}

// A data-ready pulse, as the chip's interrupt line would give it; the
// threaded handler has run when this returns.
void data_ready()
{
    int before = gyro_xyz_reads + (gyro_fail_reads ? 1 : 0);
    unsigned long flags;
    local_irq_save(flags);
    generic_handle_irq(soft_irq);
    local_irq_restore(flags);
    for (int i = 0; i < 100 && gyro_xyz_reads < before + 1 && !gyro_fail_reads; i++)
        msleep(1);
    msleep(5);
}

// Input values of the chips' devices seen by a capturing handler.
struct seen_value {
    u16 type, code;
    int value;
    input_dev* dev;
};
seen_value seen[64];
int nseen;

void capture(input_handle* handle, const input_value* vals, unsigned int count)
{
    for (unsigned i = 0; i < count && nseen < 64; i++)
        seen[nseen++] = {vals[i].type, vals[i].code, vals[i].value, handle->dev};
}

int capture_connect(input_handler* handler, input_dev* dev, const input_device_id*)
{
    if (!dev->name || (strcmp(dev->name, "MPU3050") && strncmp(dev->name, "i2c IR (", 8)))
        return -ENODEV;
    auto* handle = (input_handle*)kzalloc(sizeof(input_handle), GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "ktest-gyro";
    input_register_handle(handle);
    input_open_device(handle);
    return 0;
}

void capture_disconnect(input_handle* handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

const input_device_id capture_ids[] = {{.driver_info = 1}, {}};
input_handler capture_handler = {
    .events = capture,
    .connect = capture_connect,
    .disconnect = capture_disconnect,
    .name = "ktest-gyro",
    .id_table = capture_ids,
};

i2c_client* new_gyro(int irq)
{
    i2c_board_info info = {};
    strcpy(info.type, "mpu3050");
    info.addr = 0x68;
    info.irq = irq;
    return i2c_new_device(&bus, &info);
}

KTEST_STAGE(KTEST_LATE, mpu3050, reports_axes_per_interrupt)
{
    KASSERT_TRUE(setup());
    gyro_reset(0x69);
    KASSERT_EQ(input_register_handler(&capture_handler), 0);
    i2c_client* c = new_gyro(soft_irq);
    KASSERT_TRUE(c);
    KASSERT_TRUE(c->dev.driver != nullptr);
    // Woken, reset, clock from the Z gyro, divider and filter written.
    KEXPECT_EQ(gyro_regs[0x3e], 0x03);
    KEXPECT_EQ(gyro_regs[0x15], 199);
    KEXPECT_EQ(gyro_regs[0x16], 0x1b);
    // The capturing handler opened the device: interrupts enabled.
    KEXPECT_EQ(gyro_regs[0x17], 0x07);

    set_axes(0x80, 0x00, 0x7f, 0xff, 0x00, 0x10);
    nseen = 0;
    data_ready();
    const seen_value want[] = {{EV_ABS, ABS_X, -32768, nullptr}, {EV_ABS, ABS_Y, 32767, nullptr},
                               {EV_ABS, ABS_Z, 16, nullptr}, {EV_SYN, SYN_REPORT, 0, nullptr}};
    KASSERT_EQ(nseen, 4);
    for (int i = 0; i < 4; i++)
        if (seen[i].type != want[i].type || seen[i].code != want[i].code || seen[i].value != want[i].value)
            ktest_fail(__ktest, __FILE__, __LINE__, "value %d: %u %u %d", i, seen[i].type, seen[i].code,
                       seen[i].value);

    // Only a changed axis is passed on; nothing changed, nothing delivered.
    set_axes(0x80, 0x00, 0x7f, 0xff, 0x00, 0x11);
    nseen = 0;
    data_ready();
    KEXPECT_EQ(nseen, 2);
    KEXPECT_EQ(seen[0].code, ABS_Z);
    nseen = 0;
    data_ready();
    KEXPECT_EQ(nseen, 0);

    // A failed read of the axes is dropped.
    gyro_fail_reads = true;
    set_axes(1, 2, 3, 4, 5, 6);
    nseen = 0;
    data_ready();
    KEXPECT_EQ(nseen, 0);
    gyro_fail_reads = false;

    i2c_unregister_device(c);
    input_unregister_handler(&capture_handler);
}

KTEST_STAGE(KTEST_LATE, mpu3050, refused_chips)
{
    KASSERT_TRUE(setup());
    u64 mark = klog_mark();
    gyro_reset(0x68);
    i2c_client* c = new_gyro(soft_irq);
    KASSERT_TRUE(c);
    KEXPECT_TRUE(c->dev.driver == nullptr);
    KEXPECT_TRUE(klog_has(mark, "unsupported chip id"));
    i2c_unregister_device(c);

    // Made through "new_device", the client has no interrupt line: probe
    // fails with the interrupt's error and leaves no input device.
    kernel_ds_guard ds;
    sys_mkdir("/kt-i2csys", 0755);
    KASSERT_EQ(sys_mount("sysfs", "/kt-i2csys", "sysfs", 0, nullptr), 0);
    char path[96];
    snprintf(path, sizeof(path), "/kt-i2csys/bus/i2c/devices/i2c-%d/new_device", bus.nr);
    gyro_reset(0x69);
    mark = klog_mark();
    long fd = sys_open(path, O_WRONLY, 0);
    KASSERT_TRUE(fd >= 0);
    const char line[] = "mpu3050 0x68\n";
    KEXPECT_EQ(sys_write(fd, line, sizeof(line) - 1), (long)sizeof(line) - 1);
    sys_close(fd);
    fs_settle();
    KEXPECT_TRUE(klog_has(mark, "can't get IRQ 0, error"));
    KEXPECT_FALSE(klog_has(mark, "input: MPU3050"));
    snprintf(path, sizeof(path), "/kt-i2csys/bus/i2c/devices/i2c-%d/delete_device", bus.nr);
    fd = sys_open(path, O_WRONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_write(fd, "0x68\n", 5), 5);
    sys_close(fd);
    fs_settle();
}

// ---- Infra-red receivers ----

i2c_client* new_ir(u16 addr, const char* type = "ir_video")
{
    i2c_board_info info = {};
    strcpy(info.type, type);
    info.addr = addr;
    return i2c_new_device(&bus, &info);
}

// The scancodes reported by the receiver named name, in order.
int scancodes(const char* name, u32* out, int max)
{
    int n = 0;
    for (int i = 0; i < nseen && n < max; i++)
        if (seen[i].type == EV_MSC && seen[i].code == MSC_SCAN && !strcmp(seen[i].dev->name, name))
            out[n++] = seen[i].value;
    return n;
}

KTEST_STAGE(KTEST_LATE, ir_kbd_i2c, polled_key_codes)
{
    KASSERT_TRUE(setup());
    KASSERT_EQ(input_register_handler(&capture_handler), 0);
    memset(ir_chips, 0, sizeof(ir_chips));
    // Hauppauge at 0x18: start 1, range 0, toggle 0, device 5, code 13 (+64),
    // then the all-ones code that means no key.
    ir_chips[0] = {.addr = 0x18, .replies = {{0x85, 0x34, 0}, {0xff, 0xff, 0}}, .count = 2};
    // KNC One: a key, held twice, released.
    ir_chips[1] = {.addr = 0x30, .replies = {{0x12}, {0xfe}, {0xfe}, {0xff}}, .count = 4};
    // FusionHDTV: one valid reply, one with the wrong second byte.
    ir_chips[2] = {.addr = 0x6b, .replies = {{0x01, 0xfe, 0x42, 0x00}, {0x01, 0xfd, 0x43, 0x00}}, .count = 2};
    // AVerMedia: key 0x05 in group 3.
    ir_chips[3] = {.addr = 0x40};
    ir_chips[3].regs[0x0d] = 0x05;
    ir_chips[3].regs[0x0b] = 0x03;

    nseen = 0;
    u64 mark = klog_mark();
    i2c_client* c[4];
    for (int i = 0; i < 4; i++) {
        c[i] = new_ir(ir_chips[i].addr);
        KASSERT_TRUE(c[i]);
        KEXPECT_TRUE(c[i]->dev.driver != nullptr);
    }
    KEXPECT_TRUE(klog_has(mark, "ir-kbd-i2c: i2c IR (Hauppauge) detected at i2c-"));
    msleep(650);
    u32 codes[16];
    int n = scancodes("i2c IR (Hauppauge)", codes, 16);
    KEXPECT_EQ(n, 1);
    KEXPECT_EQ(codes[0], 0x054du);
    n = scancodes("i2c IR (KNC One)", codes, 16);
    KEXPECT_EQ(n, 3);
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(codes[i], 0x12u);
    n = scancodes("i2c IR (FusionHDTV)", codes, 16);
    KEXPECT_EQ(n, 1);
    KEXPECT_EQ(codes[0], 0x42u);
    // Names are cut to 31 characters.
    n = scancodes("i2c IR (AVerMedia Cardbus remot", codes, 16);
    KEXPECT_GE(n, 5);
    KEXPECT_EQ(codes[0], 0x45u);
    // Key group 2 leaves the key as it is.
    ir_chips[3].regs[0x0b] = 0x02;
    nseen = 0;
    msleep(250);
    n = scancodes("i2c IR (AVerMedia Cardbus remot", codes, 16);
    KEXPECT_GE(n, 1);
    KEXPECT_EQ(codes[n - 1], 0x05u);

    for (i2c_client* cl : c)
        i2c_unregister_device(cl);
    input_unregister_handler(&capture_handler);
}

KTEST_STAGE(KTEST_LATE, ir_kbd_i2c, unsupported_address)
{
    KASSERT_TRUE(setup());
    memset(ir_chips, 0, sizeof(ir_chips));
    ir_chips[0] = {.addr = 0x50};
    i2c_client* c = new_ir(0x50);
    KASSERT_TRUE(c);
    KEXPECT_TRUE(c->dev.driver == nullptr);
    i2c_unregister_device(c);
}

}  // namespace
