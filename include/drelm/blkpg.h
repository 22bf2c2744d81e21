// The block layer's ioctl requests and partition records as user programs
// pass them (MIPS ioctl encoding).
#pragma once

#include <drelm/types.h>

extern "C" {

// Request numbers a program passes to ioctl on a block device, and the record layouts that go with
// some of them. A partition change is passed in two layers: a blkpg_ioctl_arg names the operation
// and points to a separate data record. Numbers and layouts are binary interface, so the
// assertions at the end pin the layouts.
constexpr unsigned int HDIO_GETGEO = 0x0301;
constexpr unsigned int BLKROSET = 0x2000125d;
constexpr unsigned int BLKROGET = 0x2000125e;
constexpr unsigned int BLKRRPART = 0x2000125f;
constexpr unsigned int BLKGETSIZE = 0x20001260;
constexpr unsigned int BLKFLSBUF = 0x20001261;
constexpr unsigned int BLKRASET = 0x20001262;
constexpr unsigned int BLKRAGET = 0x20001263;
constexpr unsigned int BLKFRASET = 0x20001264;
constexpr unsigned int BLKFRAGET = 0x20001265;
constexpr unsigned int BLKSECTGET = 0x20001267;
constexpr unsigned int BLKSSZGET = 0x20001268;
constexpr unsigned int BLKPG = 0x20001269;
// From here some numbers also encode a direction and an argument size: 0x40041270 is direction
// 0x40000000 (read), size 4, type 0x12 and number 0x70.
constexpr unsigned int BLKBSZGET = 0x40041270;
constexpr unsigned int BLKBSZSET = 0x80041271;
constexpr unsigned int BLKGETSIZE64 = 0x40041272;
constexpr unsigned int BLKTRACESETUP = 0xc0481273;
constexpr unsigned int BLKTRACESTART = 0x20001274;
constexpr unsigned int BLKTRACESTOP = 0x20001275;
constexpr unsigned int BLKTRACETEARDOWN = 0x20001276;
constexpr unsigned int BLKDISCARD = 0x20001277;
constexpr unsigned int BLKIOMIN = 0x20001278;
constexpr unsigned int BLKIOOPT = 0x20001279;
constexpr unsigned int BLKALIGNOFF = 0x2000127a;
constexpr unsigned int BLKPBSZGET = 0x2000127b;
constexpr unsigned int BLKDISCARDZEROES = 0x2000127c;
constexpr unsigned int BLKSECDISCARD = 0x2000127d;
constexpr unsigned int BLKROTATIONAL = 0x2000127e;
constexpr unsigned int BLKZEROOUT = 0x2000127f;

enum {
    BLKPG_ADD_PARTITION = 1,
    BLKPG_DEL_PARTITION = 2,
    BLKPG_RESIZE_PARTITION = 3,
};

constexpr int BLKPG_DEVNAMELTH = 64;
constexpr int BLKPG_VOLNAMELTH = 64;

struct blkpg_ioctl_arg {
    int op;
    int flags;
    int datalen;
    void* data;
};

struct blkpg_partition {
    long long start;
    long long length;
    int pno;
    char devname[BLKPG_DEVNAMELTH];
    char volname[BLKPG_VOLNAMELTH];
};

// The drive geometry of HDIO_GETGEO.
struct hd_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};

static_assert(sizeof(blkpg_ioctl_arg) == 16);
static_assert(sizeof(hd_geometry) == 8);
// The members end at 20 + 64 + 64 = 148 bytes; the 8-byte alignment of long long pads the record
// to 152.
static_assert(sizeof(blkpg_partition) == 152 && __builtin_offsetof(blkpg_partition, devname) == 20);
}
