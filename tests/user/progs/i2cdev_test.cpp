// /dev/i2c-0 from user space on the image's test adapter (a register-file
// chip at 0x50 and at ten-bit 0x150, a driver-bound client at 0x51):
// addresses and their checks, plain reads and writes, combined transfers
// with their limits, SMBus operations and bad requests.  Run as /init; the
// exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned char u8;
typedef unsigned short u16;

constexpr long NR_IOCTL = 4054;
constexpr int EINVAL = 22, EBUSY = 16, ENOTTY = 25;
constexpr unsigned I2C_SLAVE = 0x0703, I2C_TENBIT = 0x0704, I2C_FUNCS = 0x0705, I2C_SLAVE_FORCE = 0x0706,
                   I2C_RDWR = 0x0707, I2C_PEC = 0x0708, I2C_SMBUS = 0x0720, I2C_RETRIES = 0x0701;
constexpr u16 M_RD = 0x0001, M_RECV_LEN = 0x0400;

// Passed to the kernel as it lies in memory: three u16, two bytes of padding and a 4-byte pointer
// make the 12 bytes asserted below.
struct i2c_msg {
    u16 addr, flags, len;
    u8* buf;
};
static_assert(sizeof(i2c_msg) == 12);
struct rdwr_data {
    i2c_msg* msgs;
    unsigned nmsgs;
};
struct smbus_data {
    u8 read_write, command;
    unsigned size;
    void* data;
};
static_assert(sizeof(smbus_data) == 12);

long ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }

// rw is 1 to read and 0 to write, and size picks the kind of transfer. Errors come back as
// negative numbers, which the cases compare directly.
int smbus(int fd, int rw, u8 cmd, unsigned size, void* data)
{
    smbus_data a = {(u8)rw, cmd, size, data};
    return ioctl(fd, I2C_SMBUS, (long)&a);
}

// The selected address and the ten-bit flag belong to the open handle, so every case starts
// without them. Register contents stay in the chip from case to case.
int open_bus()
{
    int fd = open("/dev/i2c-0", O_RDWR);
    return fd;
}

int case_node()
{
    char name[64] = {};
    CHECK(slurp("/sys/class/i2c-dev/i2c-0/name", name, sizeof(name)) > 0);
    CHECK(!strcmp(name, "i2c test adapter\n"));
    CHECK(open("/dev/i2c-1", O_RDWR) < 0);
    int fd = open_bus();
    CHECK(fd >= 0);
    unsigned funcs = 0;
    CHECK(ioctl(fd, I2C_FUNCS, (long)&funcs) == 0);
    // Bit 0 says the adapter can do plain I2C transfers, which read, write and I2C_RDWR rely on.
    CHECK(funcs & 1);
    // 4 is no valid user address, so copying the mask out must fail.
    CHECK(ioctl(fd, I2C_FUNCS, 4) < 0);
    CHECK(ioctl(fd, 0x0709, 0) == -ENOTTY);
    CHECK(ioctl(fd, I2C_RETRIES, 2) == 0);
    close(fd);
    return 0;
}

int case_addresses()
{
    int fd = open_bus();
    CHECK(fd >= 0);
    // One past the seven-bit limit of 0x7f; 0x400 is one past the ten-bit limit of 0x3ff and stays
    // refused with ten-bit mode on.
    CHECK(ioctl(fd, I2C_SLAVE, 0x80) == -EINVAL);
    CHECK(ioctl(fd, I2C_SLAVE, 0x400) == -EINVAL);
    CHECK(ioctl(fd, I2C_SLAVE, 0x51) == -EBUSY);
    CHECK(ioctl(fd, I2C_SLAVE_FORCE, 0x51) == 0);
    // Must come before 0x150 is selected, as the range check uses the mode in force.
    CHECK(ioctl(fd, I2C_TENBIT, 1) == 0);
    CHECK(ioctl(fd, I2C_SLAVE, 0x400) == -EINVAL);
    CHECK(ioctl(fd, I2C_SLAVE, 0x150) == 0);
    // The ten-bit chip answers like the seven-bit one.
    u8 reg = 0x20, got[2] = {};
    // A single byte sets the chip's register pointer; the read then runs on from there. An
    // unwritten register holds its own number, hence 0x20, 0x21.
    CHECK(write(fd, &reg, 1) == 1);
    CHECK(read(fd, got, 2) == 2);
    CHECK(got[0] == 0x20 && got[1] == 0x21);
    CHECK(ioctl(fd, I2C_TENBIT, 0) == 0);
    CHECK(ioctl(fd, I2C_PEC, 1) == 0 && ioctl(fd, I2C_PEC, 0) == 0);
    // No device at 0x52.
    CHECK(ioctl(fd, I2C_SLAVE, 0x52) == 0);
    // Selecting 0x52 checks just the range and whether a driver holds it, so the absence shows up
    // here.
    CHECK(write(fd, &reg, 1) < 0);
    close(fd);
    return 0;
}

int case_read_write()
{
    int fd = open_bus();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, I2C_SLAVE, 0x50) == 0);
    u8 out[4] = {0x40, 0xaa, 0xbb, 0xcc};
    // The first byte is the register, so 0xaa, 0xbb and 0xcc go to 0x40 to 0x42. The one-byte
    // write that follows moves the pointer back to 0x40 for the read.
    CHECK(write(fd, out, 4) == 4);
    CHECK(write(fd, out, 1) == 1);
    u8 in[3] = {};
    CHECK(read(fd, in, 3) == 3);
    CHECK(in[0] == 0xaa && in[1] == 0xbb && in[2] == 0xcc);
    // Counts above 8192 are cut.
    static u8 big[10000];
    CHECK(read(fd, big, sizeof(big)) == 8192);
    close(fd);
    return 0;
}

int case_combined()
{
    int fd = open_bus();
    CHECK(fd >= 0);
    u8 reg = 0x10, in[4] = {};
    i2c_msg two[2] = {{0x50, 0, 1, &reg}, {0x50, M_RD, 4, in}};
    rdwr_data d = {two, 2};
    // Success returns the number of messages, not bytes.
    CHECK(ioctl(fd, I2C_RDWR, (long)&d) == 2);
    CHECK(in[0] == 0x10 && in[3] == 0x13);

    // 43 is one over the limit. The same array goes through with a count of 42, so the count alone
    // causes the refusal.
    static i2c_msg many[43];
    static u8 regs[43];
    for (int i = 0; i < 43; i++)
        many[i] = {0x50, 0, 1, &regs[i]};
    d = {many, 43};
    CHECK(ioctl(fd, I2C_RDWR, (long)&d) == -EINVAL);
    d = {many, 42};
    CHECK(ioctl(fd, I2C_RDWR, (long)&d) == 42);

    // One byte over 8192: a combined transfer is refused where a plain read is shortened.
    static u8 huge[8193];
    i2c_msg too_long = {0x50, M_RD, 8193, huge};
    d = {&too_long, 1};
    CHECK(ioctl(fd, I2C_RDWR, (long)&d) == -EINVAL);

    // Receive-length reads: the chip sends a count of 4 and four bytes.
    u8 block[40] = {1};
    // On entry block[0] says how many bytes come besides the data, here the count byte. The length
    // must cover that plus a full block of 32, and 40 >= 1 + 32. Afterwards block holds 4, 0x10,
    // 0x11, 0x12, 0x13.
    i2c_msg recv[2] = {{0x50, 0, 1, &reg}, {0x50, M_RD | M_RECV_LEN, 40, block}};
    d = {recv, 2};
    CHECK(ioctl(fd, I2C_RDWR, (long)&d) == 2);
    CHECK(block[0] == 4 && block[1] == 0x10 && block[4] == 0x13);
    // Each row breaks one rule: no read flag, a first byte of zero, a length of 32 where 33 is
    // needed, and a length of zero.
    struct { u16 flags, len; u8 first; } bad[] = {
        {M_RECV_LEN, 40, 1}, {M_RD | M_RECV_LEN, 40, 0}, {M_RD | M_RECV_LEN, 32, 1}, {M_RD | M_RECV_LEN, 0, 1}};
    for (auto& b : bad) {
        block[0] = b.first;
        i2c_msg m = {0x50, b.flags, b.len, block};
        d = {&m, 1};
        CHECK(ioctl(fd, I2C_RDWR, (long)&d) == -EINVAL);
    }
    // A bad buffer address fails the copy.
    i2c_msg wild = {0x50, 0, 4, (u8*)16};
    d = {&wild, 1};
    CHECK(ioctl(fd, I2C_RDWR, (long)&d) < 0);
    // Here the message array itself is unreadable, not a buffer it points to.
    d = {(i2c_msg*)16, 1};
    CHECK(ioctl(fd, I2C_RDWR, (long)&d) < 0);
    close(fd);
    return 0;
}

int case_smbus()
{
    int fd = open_bus();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, I2C_SLAVE, 0x50) == 0);
    u8 data[34] = {};
    data[0] = 0x5c;
    CHECK(smbus(fd, 0, 0x60, 2, data) == 0);       // write byte data
    // Cleared so that 0x5c can only come from the chip.
    data[0] = 0;
    CHECK(smbus(fd, 1, 0x60, 2, data) == 0);       // read byte data
    CHECK(data[0] == 0x5c);
    CHECK(smbus(fd, 1, 0x61, 3, data) == 0);       // read word data
    // Low byte first: register 0x61, then 0x62.
    CHECK(data[0] == 0x61 && data[1] == 0x62);
    CHECK(smbus(fd, 0, 0, 0, nullptr) == 0);       // quick
    // data[0] still holds 0x61 from the word read, but this form takes no length from the caller.
    // The count 32 comes first, then registers 0x70 to 0x8f.
    CHECK(smbus(fd, 1, 0x70, 6, data) == 0);       // old I2C block read: 32 bytes
    CHECK(data[0] == 32 && data[1] == 0x70 && data[32] == 0x8f);
    CHECK(smbus(fd, 1, 0x60, 9, data) == -EINVAL);
    CHECK(smbus(fd, 2, 0x60, 2, data) == -EINVAL);
    // Quick passes with a null pointer as it carries no data; byte data needs a buffer.
    CHECK(smbus(fd, 1, 0x60, 2, nullptr) == -EINVAL);
    CHECK(smbus(fd, 1, 0x60, 2, (void*)16) < 0);
    // The argument structure itself cannot be read, whereas the call before fails on its data
    // pointer.
    CHECK(ioctl(fd, I2C_SMBUS, 16) < 0);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"node", case_node},
    {"addresses", case_addresses},
    {"read and write", case_read_write},
    {"combined transfers", case_combined},
    {"smbus", case_smbus},
};

} // namespace

int main(int, char**, char**)
{
    // case_node reads the adapter's name from /sys, so this comes before the cases.
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("i2c-dev", cases);
}
