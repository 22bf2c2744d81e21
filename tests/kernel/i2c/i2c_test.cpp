// The I2C core on a test adapter: a register-file chip at 0x50 that
// answers plain messages (with a count byte first for block reads and a
// correct or corrupted PEC byte), adapters numbered and refused, client
// addresses checked, sysfs creation and deletion, drivers bound by name
// and by detection, retries and the bus lock in atomic context, and the
// SMBus protocols emulated or run natively.
#include <drelm/errno.h>
#include <drelm/i2c.h>
#include <drelm/irqflags.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// The chip: 256 registers, a register pointer set by the first byte of a
// write, reads from the pointer on.
u8 regs[256];
u8 pointer;
bool corrupt_pec;
int eagain_left;
int xfer_calls;
i2c_msg last_msgs[2];
int last_num;

u8 crc8(u8 crc, u8 data)
{
    crc ^= data;
    for (int i = 0; i < 8; i++)
        crc = crc & 0x80 ? (u8)((crc << 1) ^ 0x07) : (u8)(crc << 1);
    return crc;
}

int chip_xfer(i2c_adapter*, i2c_msg* msgs, int num)
{
    xfer_calls++;
    if (eagain_left) {
        eagain_left--;
        return -EAGAIN;
    }
    last_num = num;
    u8 pec = 0;
    for (int m = 0; m < num; m++) {
        i2c_msg* msg = &msgs[m];
        if (m < 2)
            last_msgs[m] = *msg;
        if (msg->addr != 0x50 && msg->addr != 0x51)
            return -ENXIO;
        pec = crc8(pec, (msg->addr << 1) | !!(msg->flags & I2C_M_RD));
        if (!(msg->flags & I2C_M_RD)) {
            for (int i = 0; i < msg->len; i++) {
                pec = crc8(pec, msg->buf[i]);
                if (i == 0)
                    pointer = msg->buf[0];
                else
                    regs[pointer++] = msg->buf[i];
            }
            continue;
        }
        int len = msg->len;
        int i = 0;
        if (msg->flags & I2C_M_RECV_LEN) {
            // The first byte read is a count, and the read grows by it.
            // A count above the block maximum is passed on without
            // extending the read, as a careless bus driver might.
            u8 count = regs[pointer++];
            msg->buf[i++] = count;
            pec = crc8(pec, count);
            if (count <= I2C_SMBUS_BLOCK_MAX) {
                len += count;
                msg->len = len;
            }
        }
        for (; i < len; i++) {
            msg->buf[i] = regs[pointer++];
            pec = crc8(pec, msg->buf[i]);
        }
    }
    return num;
}

// A PEC-aware variant: the last read byte is replaced by the PEC over the
// whole exchange.
int pec_chip_xfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    int ret = chip_xfer(adap, msgs, num);
    if (ret < 0)
        return ret;
    i2c_msg* last = &msgs[num - 1];
    u8 pec = 0;
    for (int m = 0; m < num; m++) {
        int len = msgs[m].len - (m == num - 1 ? 1 : 0);
        pec = crc8(pec, (msgs[m].addr << 1) | !!(msgs[m].flags & I2C_M_RD));
        for (int i = 0; i < len; i++)
            pec = crc8(pec, msgs[m].buf[i]);
    }
    last->buf[last->len - 1] = corrupt_pec ? pec ^ 1 : pec;
    return ret;
}

u32 chip_functionality(i2c_adapter*) { return I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE; }

const i2c_algorithm chip_algo = {.master_xfer = chip_xfer, .functionality = chip_functionality};
const i2c_algorithm pec_algo = {.master_xfer = pec_chip_xfer, .functionality = chip_functionality};

int native_calls;
int native_smbus(i2c_adapter*, u16, unsigned short, char, u8, int size, i2c_smbus_data* data)
{
    native_calls++;
    if (size == I2C_SMBUS_BYTE_DATA) {
        data->byte = 0x5a;
        return 0;
    }
    return -EOPNOTSUPP;
}
const i2c_algorithm native_with_fallback = {.master_xfer = chip_xfer, .smbus_xfer = native_smbus,
                                            .functionality = chip_functionality};
const i2c_algorithm native_only = {.smbus_xfer = native_smbus, .functionality = chip_functionality};

i2c_adapter* new_adapter(const char* name, const i2c_algorithm* algo, int nr)
{
    auto* adap = (i2c_adapter*)kzalloc(sizeof(i2c_adapter), GFP_KERNEL);
    strcpy(adap->name, name);
    adap->algo = algo;
    adap->nr = nr;
    adap->class_ = 1;
    return adap;
}

i2c_client* client_at(i2c_adapter* adap, const char* type, unsigned short addr, unsigned short flags = 0)
{
    i2c_board_info info = {};
    strcpy(info.type, type);
    info.addr = addr;
    info.flags = flags;
    return i2c_new_device(adap, &info);
}

KTEST_STAGE(KTEST_LATE, i2c, adapters_and_addresses)
{
    i2c_adapter* a = new_adapter("ktest-bus", &chip_algo, 20);
    KASSERT_EQ(i2c_add_numbered_adapter(a), 0);
    KEXPECT_STREQ(dev_name(&a->dev), "i2c-20");
    KEXPECT_EQ(a->timeout, HZ);

    i2c_adapter* clash = new_adapter("ktest-clash", &chip_algo, 20);
    KEXPECT_EQ(i2c_add_numbered_adapter(clash), -EBUSY);
    i2c_adapter* nameless = new_adapter("", &chip_algo, 21);
    KEXPECT_EQ(i2c_add_numbered_adapter(nameless), -EINVAL);
    nameless->algo = nullptr;
    strcpy(nameless->name, "no-algo");
    KEXPECT_EQ(i2c_add_numbered_adapter(nameless), -EINVAL);
    // The refused adapters gave their number back.
    nameless->algo = &chip_algo;
    KEXPECT_EQ(i2c_add_numbered_adapter(nameless), 0);
    KEXPECT_TRUE(i2c_get_adapter(21) == nameless);
    i2c_put_adapter(nameless);

    struct {
        unsigned short addr, flags;
        const char* name;  // none: refused
    } const clients[] = {
        {0x00, 0, nullptr},           {0x80, 0, nullptr},           {0x50, 0, "20-0050"},
        {0x50, 0, nullptr},           {0x3ff, I2C_CLIENT_TEN, "20-a3ff"},
        {0x50, I2C_CLIENT_TEN, nullptr},  // the same number clashes whatever the width
        {0x7f, 0, "20-007f"},
    };
    i2c_client* made[8] = {};
    int n = 0;
    for (const auto& c : clients) {
        i2c_client* client = client_at(a, "ktest-chip", c.addr, c.flags);
        if (!c.name) {
            KEXPECT_TRUE(client == nullptr);
            continue;
        }
        KASSERT_TRUE(client);
        KEXPECT_STREQ(dev_name(&client->dev), c.name);
        made[n++] = client;
    }
    KEXPECT_TRUE(i2c_verify_client(&made[0]->dev) == made[0]);
    KEXPECT_TRUE(i2c_verify_adapter(&made[0]->dev) == nullptr);
    KEXPECT_TRUE(i2c_verify_adapter(&a->dev) == a);

    // Probing an address list: invalid addresses are skipped, busy ones
    // too, and the first answering address gets the client.
    i2c_board_info info = {};
    strcpy(info.type, "probed");
    const unsigned short list[] = {0x03, 0x50, 0x40, 0x51, I2C_CLIENT_END};
    i2c_client* probed = i2c_new_probed_device(a, &info, list, nullptr);
    KASSERT_TRUE(probed);
    KEXPECT_EQ(probed->addr, 0x51);
    const unsigned short none[] = {0x40, 0x41, I2C_CLIENT_END};
    KEXPECT_TRUE(i2c_new_probed_device(a, &info, none, nullptr) == nullptr);

    KEXPECT_EQ(i2c_del_adapter(a), 0);
    KEXPECT_EQ(i2c_del_adapter(a), -EINVAL);
    KEXPECT_TRUE(i2c_get_adapter(20) == nullptr);
    KEXPECT_EQ(i2c_del_adapter(nameless), 0);
    kfree(a);
    kfree(clash);
    kfree(nameless);
}

KTEST_STAGE(KTEST_LATE, i2c, board_info_and_dynamic_numbers)
{
    static const i2c_board_info board[] = {{"ktest-board", 0, 0x50, nullptr, nullptr, nullptr, 0}};
    KEXPECT_EQ(i2c_register_board_info(3, board, 1), 0);
    i2c_adapter* dyn = new_adapter("ktest-dynamic", &chip_algo, -1);
    KASSERT_EQ(i2c_add_adapter(dyn), 0);
    KEXPECT_GE(dyn->nr, 4);
    i2c_adapter* three = new_adapter("ktest-three", &chip_algo, 3);
    KASSERT_EQ(i2c_add_numbered_adapter(three), 0);
    device* child = bus_find_device_by_name(&i2c_bus_type, nullptr, "3-0050");
    KEXPECT_TRUE(child != nullptr);
    if (child) {
        KEXPECT_STREQ(to_i2c_client(child)->name, "ktest-board");
        put_device(child);
    }
    KEXPECT_EQ(i2c_del_adapter(three), 0);
    KEXPECT_EQ(i2c_del_adapter(dyn), 0);
    kfree(three);
    kfree(dyn);
}

ssize_t store(i2c_adapter* adap, int which, const char* text)
{
    attribute* attr = i2c_adapter_type.groups[0]->attrs[which];
    auto* dattr = container_of(attr, device_attribute, attr);
    return dattr->store(&adap->dev, dattr, text, strlen(text));
}

KTEST_STAGE(KTEST_LATE, i2c, sysfs_new_and_delete)
{
    i2c_adapter* a = new_adapter("ktest-sysfs", &chip_algo, 2);
    KASSERT_EQ(i2c_add_numbered_adapter(a), 0);
    constexpr int NEW = 1, DELETE = 2;
    struct {
        int which;
        const char* text;
        ssize_t result;
    } const writes[] = {
        {NEW, "eeprom 0x50\n", 12},
        {NEW, "eeprom", -EINVAL},
        {NEW, "a-name-of-twenty-chr 0x51", -EINVAL},
        {NEW, "eeprom zz", -EINVAL},
        {NEW, "eeprom 0x51 extra", -EINVAL},
        {NEW, "eeprom 0x51\n\n", -EINVAL},
        {NEW, "eeprom 0x50", -EINVAL},  // busy
        {NEW, "chip 065", 8},           // octal 0x35
        {DELETE, "0x52", -ENOENT},
        {DELETE, "0x50\n", 5},
        {DELETE, "0x50", -ENOENT},
        {DELETE, "53", 2},
    };
    for (const auto& w : writes) {
        if (!KEXPECT_EQ(store(a, w.which, w.text), w.result))
            ktest_fail(__ktest, __FILE__, __LINE__, "write of '%s'", w.text);
    }
    // A client not made through the file cannot be deleted through it.
    i2c_client* kernel_made = client_at(a, "kernel", 0x54);
    KASSERT_TRUE(kernel_made);
    KEXPECT_EQ(store(a, DELETE, "0x54"), -ENOENT);
    KEXPECT_EQ(i2c_del_adapter(a), 0);
    kfree(a);
}

int probes, removes;
i2c_client* probed_client;
int chip_probe(i2c_client* client, const i2c_device_id* id)
{
    probes++;
    probed_client = client;
    return id && !strcmp(id->name, "ktest-chip") ? 0 : -ENODEV;
}
int chip_remove(i2c_client*) { return removes++, 0; }
int chip_detect(i2c_client* client, i2c_board_info* info)
{
    if (client->addr != 0x50)
        return -ENODEV;
    strcpy(info->type, "ktest-chip");
    return 0;
}
const i2c_device_id chip_ids[] = {{"ktest-chip", 7}, {}};
const unsigned short chip_addresses[] = {0x48, 0x50, I2C_CLIENT_END};
i2c_driver chip_driver = {
    .class_ = 1,
    .probe = chip_probe,
    .remove = chip_remove,
    .driver = {.name = "ktest-chip"},
    .id_table = chip_ids,
    .detect = chip_detect,
    .address_list = chip_addresses,
};

KTEST_STAGE(KTEST_LATE, i2c, drivers_bind_and_detect)
{
    i2c_adapter* a = new_adapter("ktest-detect", &chip_algo, 30);
    KASSERT_EQ(i2c_add_numbered_adapter(a), 0);
    i2c_client* other = client_at(a, "something-else", 0x60);
    KASSERT_TRUE(other);
    probes = removes = 0;
    KASSERT_EQ(i2c_register_driver(nullptr, &chip_driver), 0);
    // Detection found the chip at 0x50 (0x48 does not answer) and the
    // driver bound it by name; the other client stays unbound.
    KEXPECT_EQ(probes, 1);
    KEXPECT_TRUE(probed_client && probed_client->addr == 0x50 && probed_client->driver == &chip_driver);
    KEXPECT_TRUE(other->driver == nullptr);
    // A client made later by name binds at once.
    i2c_client* named = client_at(a, "ktest-chip", 0x51);
    KASSERT_TRUE(named);
    KEXPECT_EQ(probes, 2);
    i2c_del_driver(&chip_driver);
    KEXPECT_EQ(removes, 2);
    KEXPECT_TRUE(named->driver == nullptr);
    KEXPECT_EQ(i2c_del_adapter(a), 0);
    kfree(a);
}

KTEST_STAGE(KTEST_LATE, i2c, transfers_retries_and_lock)
{
    i2c_adapter* a = new_adapter("ktest-xfer", &chip_algo, 40);
    a->retries = 2;
    KASSERT_EQ(i2c_add_numbered_adapter(a), 0);
    i2c_client* c = client_at(a, "raw", 0x50);
    KASSERT_TRUE(c);

    char out[3] = {0x10, 0x11, 0x22};
    KEXPECT_EQ(i2c_master_send(c, out, 3), 3);
    KEXPECT_EQ(regs[0x10], 0x11);
    char ptr = 0x10, in[2] = {};
    KEXPECT_EQ(i2c_master_send(c, &ptr, 1), 1);
    KEXPECT_EQ(i2c_master_recv(c, in, 2), 2);
    KEXPECT_EQ(in[0], 0x11);
    KEXPECT_EQ(in[1], 0x22);

    // Lost arbitration is retried, at most retries + 1 calls in all.
    xfer_calls = 0;
    eagain_left = 2;
    KEXPECT_EQ(i2c_master_send(c, out, 1), 1);
    KEXPECT_EQ(xfer_calls, 3);
    xfer_calls = 0;
    eagain_left = 5;
    KEXPECT_EQ(i2c_master_send(c, out, 1), -EAGAIN);
    KEXPECT_EQ(xfer_calls, 3);
    eagain_left = 0;

    // With interrupts off a busy bus is not waited for.
    i2c_lock_adapter(a);
    local_irq_disable();
    int busy = i2c_master_send(c, out, 1);
    local_irq_enable();
    i2c_unlock_adapter(a);
    KEXPECT_EQ(busy, -EAGAIN);

    i2c_adapter* smbus_only = new_adapter("ktest-smbus-only", &native_only, 41);
    KASSERT_EQ(i2c_add_numbered_adapter(smbus_only), 0);
    i2c_msg msg = {0x50, 0, 1, (u8*)out};
    KEXPECT_EQ(i2c_transfer(smbus_only, &msg, 1), -EOPNOTSUPP);
    KEXPECT_EQ(i2c_del_adapter(smbus_only), 0);
    KEXPECT_EQ(i2c_del_adapter(a), 0);
    kfree(smbus_only);
    kfree(a);
}

KTEST_STAGE(KTEST_LATE, i2c, smbus_protocols)
{
    i2c_adapter* a = new_adapter("ktest-smbus", &chip_algo, 50);
    KASSERT_EQ(i2c_add_numbered_adapter(a), 0);
    i2c_client* c = client_at(a, "regs", 0x50);
    KASSERT_TRUE(c);
    memset(regs, 0, sizeof(regs));

    KEXPECT_EQ(i2c_smbus_write_byte_data(c, 0x20, 0xab), 0);
    KEXPECT_EQ(regs[0x20], 0xab);
    KEXPECT_EQ(i2c_smbus_read_byte_data(c, 0x20), 0xab);
    KEXPECT_EQ(i2c_smbus_write_word_data(c, 0x30, 0x1234), 0);
    KEXPECT_EQ(regs[0x30], 0x34);
    KEXPECT_EQ(regs[0x31], 0x12);
    KEXPECT_EQ(i2c_smbus_read_word_data(c, 0x30), 0x1234);
    KEXPECT_EQ(i2c_smbus_write_byte(c, 0x20), 0);
    KEXPECT_EQ(i2c_smbus_read_byte(c), 0xab);

    // Block writes: 33 bytes through the core are refused, through the
    // client helper cut to 32.
    u8 block[40];
    for (int i = 0; i < 40; i++)
        block[i] = i + 1;
    i2c_smbus_data data;
    data.block[0] = 33;
    KEXPECT_EQ(i2c_smbus_xfer(a, 0x50, 0, I2C_SMBUS_WRITE, 0x40, I2C_SMBUS_BLOCK_DATA, &data), -EINVAL);
    KEXPECT_EQ(i2c_smbus_write_block_data(c, 0x40, 33, block), 0);
    KEXPECT_EQ(regs[0x40], 32);
    KEXPECT_EQ(regs[0x41 + 31], 32);
    u8 back[40] = {};
    KEXPECT_EQ(i2c_smbus_read_block_data(c, 0x40, back), 32);
    KEXPECT_EQ(back[0], 1);
    KEXPECT_EQ(back[31], 32);

    // I2C block transfers carry no count byte.
    KEXPECT_EQ(i2c_smbus_write_i2c_block_data(c, 0x80, 4, block), 0);
    KEXPECT_EQ(regs[0x80], 1);
    KEXPECT_EQ(i2c_smbus_read_i2c_block_data(c, 0x80, 4, back), 4);
    KEXPECT_EQ(back[3], 4);
    data.block[0] = 40;
    KEXPECT_EQ(i2c_smbus_xfer(a, 0x50, 0, I2C_SMBUS_READ, 0x80, I2C_SMBUS_I2C_BLOCK_DATA, &data), -EINVAL);
    KEXPECT_EQ(i2c_smbus_xfer(a, 0x50, 0, I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_I2C_BLOCK_DATA, &data), -EINVAL);

    // A quick write is the address alone with the write bit.
    KEXPECT_EQ(i2c_smbus_xfer(a, 0x50, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
    KEXPECT_EQ(last_num, 1);
    KEXPECT_EQ(last_msgs[0].len, 0);
    KEXPECT_EQ(last_msgs[0].flags & I2C_M_RD, 0);
    KEXPECT_EQ(i2c_probe_func_quick_read(a, 0x50), 1);
    KEXPECT_EQ(i2c_probe_func_quick_read(a, 0x48), 0);

    KEXPECT_EQ(i2c_smbus_xfer(a, 0x50, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_BROKEN, &data), -EOPNOTSUPP);
    KEXPECT_EQ(i2c_smbus_xfer(a, 0x50, 0, I2C_SMBUS_READ, 0, 9, &data), -EOPNOTSUPP);

    // A chip claiming a block longer than the maximum is refused, not
    // copied past the caller's block.
    regs[0x90] = 200;
    KEXPECT_LT(i2c_smbus_read_block_data(c, 0x90, back), 0);

    // Process calls write then read in one exchange.
    regs[0xa0] = 0;
    data.word = 0x0201;
    KEXPECT_EQ(i2c_smbus_xfer(a, 0x50, 0, I2C_SMBUS_WRITE, 0xa0, I2C_SMBUS_PROC_CALL, &data), 0);
    KEXPECT_EQ(last_num, 2);
    KEXPECT_EQ(last_msgs[0].len, 3);
    KEXPECT_EQ(last_msgs[1].len, 2);
    KEXPECT_EQ(i2c_del_adapter(a), 0);
    kfree(a);

    // Packet error checking: a byte-data read takes two bytes on the wire
    // and the second must be the CRC-8 of the exchange.
    i2c_adapter* p = new_adapter("ktest-pec", &pec_algo, 51);
    KASSERT_EQ(i2c_add_numbered_adapter(p), 0);
    i2c_client* pc = client_at(p, "pec", 0x50, I2C_CLIENT_PEC);
    KASSERT_TRUE(pc);
    regs[0x20] = 0x77;
    corrupt_pec = false;
    KEXPECT_EQ(i2c_smbus_read_byte_data(pc, 0x20), 0x77);
    KEXPECT_EQ(last_msgs[1].len, 2);
    corrupt_pec = true;
    KEXPECT_EQ(i2c_smbus_read_byte_data(pc, 0x20), -EBADMSG);
    corrupt_pec = false;
    KEXPECT_EQ(i2c_del_adapter(p), 0);
    kfree(p);

    // A native operation that refuses a protocol falls back to emulation
    // when plain transfers exist; without them the refusal stands.
    i2c_adapter* n = new_adapter("ktest-native", &native_with_fallback, 52);
    KASSERT_EQ(i2c_add_numbered_adapter(n), 0);
    i2c_client* nc = client_at(n, "native", 0x50);
    KASSERT_TRUE(nc);
    native_calls = 0;
    KEXPECT_EQ(i2c_smbus_read_byte_data(nc, 0x20), 0x5a);
    KEXPECT_EQ(i2c_smbus_read_word_data(nc, 0x30), 0x1234);
    KEXPECT_EQ(native_calls, 2);
    // A native operation in atomic context does not wait for a busy bus
    // either.
    native_calls = 0;
    i2c_lock_adapter(n);
    local_irq_disable();
    int busy = i2c_smbus_read_byte_data(nc, 0x20);
    local_irq_enable();
    i2c_unlock_adapter(n);
    KEXPECT_EQ(busy, -EAGAIN);
    KEXPECT_EQ(native_calls, 0);
    KEXPECT_EQ(i2c_del_adapter(n), 0);
    kfree(n);
    i2c_adapter* o = new_adapter("ktest-native-only", &native_only, 53);
    KASSERT_EQ(i2c_add_numbered_adapter(o), 0);
    KEXPECT_EQ(i2c_smbus_xfer(o, 0x50, 0, I2C_SMBUS_READ, 0x30, I2C_SMBUS_WORD_DATA, &data), -EOPNOTSUPP);
    KEXPECT_EQ(i2c_del_adapter(o), 0);
    kfree(o);
}

}  // namespace
