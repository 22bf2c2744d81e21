// What the automount daemon and the kernel exchange: the packets written
// into the daemon's pipe, the ioctls of an autofs root directory and the
// record of the control device /dev/autofs.
#pragma once

#include <drelm/types.h>

constexpr int AUTOFS_MIN_PROTO_VERSION = 3;
constexpr int AUTOFS_MAX_PROTO_VERSION = 5;
constexpr int AUTOFS_PROTO_SUBVERSION = 2;
constexpr int NAME_MAX_AUTOFS = 255;

// Packet types.
enum : int {
    autofs_ptype_missing = 0,
    autofs_ptype_expire = 1,
    autofs_ptype_expire_multi = 2,
    autofs_ptype_missing_indirect = 3,
    autofs_ptype_expire_indirect = 4,
    autofs_ptype_missing_direct = 5,
    autofs_ptype_expire_direct = 6,
};

// Which kind of wait a request is.
enum autofs_notify {
    NFY_NONE,
    NFY_MOUNT,
    NFY_EXPIRE,
};

struct autofs_packet_hdr {
    int proto_version;
    int type;
};

// Mount and expire requests of protocol versions below 5.
struct autofs_packet_missing {
    autofs_packet_hdr hdr;
    u32 wait_queue_token;
    int len;
    char name[NAME_MAX_AUTOFS + 1];
};
static_assert(sizeof(autofs_packet_missing) == 272);

// The answer of the single-expire ioctl.
struct autofs_packet_expire {
    autofs_packet_hdr hdr;
    int len;
    char name[NAME_MAX_AUTOFS + 1];
};
static_assert(sizeof(autofs_packet_expire) == 268);

// Requests of protocol version 5.
struct autofs_v5_packet {
    autofs_packet_hdr hdr;
    u32 wait_queue_token;
    u32 dev;
    u64 ino;
    u32 uid;
    u32 gid;
    u32 pid;
    u32 tgid;
    u32 len;
    char name[NAME_MAX_AUTOFS + 1];
};
static_assert(sizeof(autofs_v5_packet) == 304 && offsetof(autofs_v5_packet, ino) == 16 &&
              offsetof(autofs_v5_packet, len) == 40 && offsetof(autofs_v5_packet, name) == 44);

union autofs_packet_union {
    autofs_packet_hdr hdr;
    autofs_packet_missing missing;
    autofs_packet_expire expire;
    autofs_v5_packet v5_packet;
};

// Root directory ioctls.
constexpr unsigned AUTOFS_IOC_READY = 0x20009360;
constexpr unsigned AUTOFS_IOC_FAIL = 0x20009361;
constexpr unsigned AUTOFS_IOC_CATATONIC = 0x20009362;
constexpr unsigned AUTOFS_IOC_PROTOVER = 0x40049363;
constexpr unsigned AUTOFS_IOC_SETTIMEOUT = 0xc0049364;
constexpr unsigned AUTOFS_IOC_EXPIRE = 0x410c9365;
constexpr unsigned AUTOFS_IOC_EXPIRE_MULTI = 0x80049366;
constexpr unsigned AUTOFS_IOC_PROTOSUBVER = 0x40049367;
constexpr unsigned AUTOFS_IOC_ASKUMOUNT = 0x40049370;

// Expire modes.
constexpr int AUTOFS_EXP_IMMEDIATE = 1;
constexpr int AUTOFS_EXP_LEAVES = 2;

// Mount types.
constexpr unsigned AUTOFS_TYPE_INDIRECT = 1;
constexpr unsigned AUTOFS_TYPE_DIRECT = 2;
constexpr unsigned AUTOFS_TYPE_OFFSET = 4;

// The control device's record: a header and, when size says so, a path.
constexpr u32 AUTOFS_DEV_IOCTL_VERSION_MAJOR = 1;
constexpr u32 AUTOFS_DEV_IOCTL_VERSION_MINOR = 0;
constexpr unsigned AUTOFS_DEV_IOCTL_IOC_FIRST = 0x71;
constexpr unsigned AUTOFS_DEV_IOCTL_IOC_COUNT = 14;

struct autofs_dev_ioctl {
    u32 ver_major;
    u32 ver_minor;
    u32 size;
    s32 ioctlfd;
    union {
        struct { u32 devid; } openmount;
        struct { u32 token; } ready;
        struct { u32 token; s32 status; } fail;
        struct { s32 pipefd; } setpipefd;
        struct { u64 timeout; } timeout;
        struct { u32 uid; u32 gid; } requester;
        struct { u32 how; } expire;
        struct { u32 may_umount; } askumount;
        struct { u32 type; } in;
        struct { u32 devid; u32 magic; } out;
        struct { u32 version; } protover;
        struct { u32 sub_version; } protosubver;
    };
    char path[0];
};
static_assert(sizeof(autofs_dev_ioctl) == 24 && offsetof(autofs_dev_ioctl, openmount) == 16);

constexpr unsigned AUTOFS_DEV_IOCTL_SIZE = sizeof(autofs_dev_ioctl);
constexpr unsigned AUTOFS_DEV_IOCTL_VERSION = 0xc0189371;
