// Loop block devices: the records and ioctl numbers that user programs and
// transfer modules see.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

struct page;
struct module;
struct loop_unit;

constexpr int LO_NAME_SIZE = 64;
constexpr int LO_KEY_SIZE = 32;
constexpr int MAX_LO_CRYPT = 20;

// Flags of a loop device.
enum {
    LO_FLAGS_READ_ONLY = 1,
    LO_FLAGS_AUTOCLEAR = 4,
    LO_FLAGS_PARTSCAN = 8,
};

// Transfer types.
enum {
    LO_CRYPT_NONE = 0,
    LO_CRYPT_XOR = 1,
    LO_CRYPT_CRYPTOAPI = 18,
};

// ioctls of a loop node and of "loop-control".
enum : unsigned {
    LOOP_SET_FD = 0x4C00,
    LOOP_CLR_FD = 0x4C01,
    LOOP_SET_STATUS = 0x4C02,
    LOOP_GET_STATUS = 0x4C03,
    LOOP_SET_STATUS64 = 0x4C04,
    LOOP_GET_STATUS64 = 0x4C05,
    LOOP_CHANGE_FD = 0x4C06,
    LOOP_SET_CAPACITY = 0x4C07,
    LOOP_CTL_ADD = 0x4C80,
    LOOP_CTL_REMOVE = 0x4C81,
    LOOP_CTL_GET_FREE = 0x4C82,
};

// The status record, 64-bit form.  Device numbers are in the user
// encoding of 32-bit device numbers.
struct loop_info64 {
    u64 lo_device;
    u64 lo_inode;
    u64 lo_rdevice;
    u64 lo_offset;
    u64 lo_sizelimit;
    u32 lo_number;
    u32 lo_encrypt_type;
    u32 lo_encrypt_key_size;
    u32 lo_flags;
    u8 lo_file_name[LO_NAME_SIZE];
    u8 lo_crypt_name[LO_NAME_SIZE];
    u8 lo_encrypt_key[LO_KEY_SIZE];
    u64 lo_init[2];
};
static_assert(sizeof(loop_info64) == 232 && offsetof(loop_info64, lo_number) == 40 &&
              offsetof(loop_info64, lo_file_name) == 56 && offsetof(loop_info64, lo_crypt_name) == 120 &&
              offsetof(loop_info64, lo_encrypt_key) == 184 && offsetof(loop_info64, lo_init) == 216);

// The status record, old form.
struct loop_info {
    int lo_number;
    u32 lo_device;
    u32 lo_inode;
    u32 lo_rdevice;
    int lo_offset;
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    char lo_name[LO_NAME_SIZE];
    unsigned char lo_encrypt_key[LO_KEY_SIZE];
    u32 lo_init[2];
    char reserved[4];
};
static_assert(sizeof(loop_info) == 140 && offsetof(loop_info, lo_offset) == 16 &&
              offsetof(loop_info, lo_name) == 32 && offsetof(loop_info, lo_encrypt_key) == 96 &&
              offsetof(loop_info, lo_init) == 128);

extern "C" {

// A transfer: (device, direction 0 read or 1 write, backing page and
// offset, loop page and offset, bytes, block number in 512-byte units)
// -> 0 or an error.
typedef int(loop_transfer_fn)(loop_unit* lo, int cmd, page* raw_page, unsigned raw_off, page* loop_page,
                              unsigned loop_off, int size, sector_t real_block);

// A transfer type that loop devices can be set to.
struct loop_xfer {
    int number;
    loop_transfer_fn* transfer;
    int (*init)(loop_unit* lo, const loop_info64* info);
    int (*release)(loop_unit* lo);
    int (*ioctl)(loop_unit* lo, int cmd, unsigned long arg);
    module* owner;
};

int loop_register_transfer(loop_xfer* funcs);
int loop_unregister_transfer(int number);
}
