// The records and requests of the flash character devices as 32-bit user
// programs see them.
#pragma once

#include <drelm/types.h>

extern "C" {

struct mtd_user_info {
    u8 type;
    u8 pad[3];
    u32 flags;
    u32 size;
    u32 erasesize;
    u32 writesize;
    u32 oobsize;
    u64 padding;
};

struct mtd_user_erase {
    u32 start;
    u32 length;
};

struct mtd_user_erase64 {
    u64 start;
    u64 length;
};

struct mtd_user_oob_buf {
    u32 start;
    u32 length;
    u32 ptr;
};

struct mtd_user_oob_buf64 {
    u64 start;
    u32 pad;
    u32 length;
    u64 usr_ptr;
};

struct mtd_user_region_info {
    u32 offset;
    u32 erasesize;
    u32 numblocks;
    u32 regionindex;
};

struct mtd_user_oobinfo {
    u32 useecc;
    u32 eccbytes;
    u32 oobfree[8][2];
    u32 eccpos[32];
};

struct mtd_user_ecclayout {
    u32 eccbytes;
    u32 eccpos[64];
    u32 oobavail;
    struct {
        u32 offset;
        u32 length;
    } oobfree[8];
};

struct mtd_user_write_req {
    u64 start;
    u64 len;
    u64 ooblen;
    u64 usr_data;
    u64 usr_oob;
    u8 mode;
    u8 padding[7];
};

static_assert(sizeof(mtd_user_info) == 32 && __builtin_offsetof(mtd_user_info, padding) == 24);
static_assert(sizeof(mtd_user_erase) == 8 && sizeof(mtd_user_erase64) == 16);
static_assert(sizeof(mtd_user_oob_buf) == 12);
static_assert(sizeof(mtd_user_oob_buf64) == 24 && __builtin_offsetof(mtd_user_oob_buf64, length) == 12);
static_assert(sizeof(mtd_user_region_info) == 16);
static_assert(sizeof(mtd_user_oobinfo) == 200 && __builtin_offsetof(mtd_user_oobinfo, eccpos) == 72);
static_assert(sizeof(mtd_user_ecclayout) == 328 && __builtin_offsetof(mtd_user_ecclayout, oobfree) == 264);
static_assert(sizeof(mtd_user_write_req) == 48 && __builtin_offsetof(mtd_user_write_req, mode) == 40);

// Requests of type 'M' (MIPS encoding: 0x20000000 none, 0x40000000 read,
// 0x80000000 write, size in bits 16-28).
constexpr unsigned int MTDIOC_GET_INFO = 0x40204d01;
constexpr unsigned int MTDIOC_ERASE = 0x80084d02;
constexpr unsigned int MTDIOC_WRITE_OOB = 0xc00c4d03;
constexpr unsigned int MTDIOC_READ_OOB = 0xc00c4d04;
constexpr unsigned int MTDIOC_LOCK = 0x80084d05;
constexpr unsigned int MTDIOC_UNLOCK = 0x80084d06;
constexpr unsigned int MTDIOC_GET_REGION_COUNT = 0x40044d07;
constexpr unsigned int MTDIOC_GET_REGION_INFO = 0xc0104d08;
constexpr unsigned int MTDIOC_GET_OOB_SEL = 0x40c84d0a;
constexpr unsigned int MTDIOC_GET_BAD_BLOCK = 0x80084d0b;
constexpr unsigned int MTDIOC_SET_BAD_BLOCK = 0x80084d0c;
constexpr unsigned int MTDIOC_ECC_GET_LAYOUT = 0x41484d11;
constexpr unsigned int MTDIOC_ECC_GET_STATS = 0x40104d12;
constexpr unsigned int MTDIOC_FILE_MODE = 0x20004d13;
constexpr unsigned int MTDIOC_ERASE64 = 0x80104d14;
constexpr unsigned int MTDIOC_WRITE_OOB64 = 0xc0184d15;
constexpr unsigned int MTDIOC_READ_OOB64 = 0xc0184d16;
constexpr unsigned int MTDIOC_IS_LOCKED = 0x40084d17;
constexpr unsigned int MTDIOC_WRITE = 0xc0304d18;

// File modes of MTDIOC_FILE_MODE.
enum {
    MTDCHAR_MODE_NORMAL = 0,
    MTDCHAR_MODE_OTP_FACTORY = 1,
    MTDCHAR_MODE_OTP_USER = 2,
    MTDCHAR_MODE_RAW = 3,
};
}
