// The block layer's partition requests as user programs pass them.
#pragma once

#include <drelm/types.h>

extern "C" {

constexpr unsigned int BLKRRPART = 0x2000125f;
constexpr unsigned int BLKFLSBUF = 0x20001261;
constexpr unsigned int BLKPG = 0x20001269;

enum {
    BLKPG_ADD_PARTITION = 1,
    BLKPG_DEL_PARTITION = 2,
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

static_assert(sizeof(blkpg_ioctl_arg) == 16);
static_assert(sizeof(blkpg_partition) == 152 && __builtin_offsetof(blkpg_partition, devname) == 20);
}
