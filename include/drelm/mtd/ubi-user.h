// The requests of the UBI character devices as 32-bit user programs see
// them: the control node attaches and detaches MTD devices, a UBI device
// node creates, removes, resizes and renames volumes, a volume node takes
// updates, atomic LEB changes and LEB requests. Records are in the
// processor's byte order. Needs nothing but the compiler's own headers, so
// user programs can include it too.
#pragma once

#include <stdint.h>

extern "C" {

constexpr int UBI_MAX_VOLUME_NAME = 127;
// A device or volume number the kernel picks: the lowest free one.
constexpr int UBI_DEV_NUM_AUTO = -1;
constexpr int UBI_VOL_NUM_AUTO = -1;
// The most entries of one rename request.
constexpr int UBI_MAX_RNVOL = 32;

// Volume types.
enum {
    UBI_DYNAMIC_VOLUME = 3,
    UBI_STATIC_VOLUME = 4,
};

// Volume properties of UBI_IOCSETVOLPROP.
enum {
    UBI_VOL_PROP_DIRECT_WRITE = 1,
};

struct ubi_attach_req {
    int32_t ubi_num;
    int32_t mtd_num;
    int32_t vid_hdr_offset;
    int16_t max_beb_per1024;
    int8_t padding[10];
};

struct __attribute__((packed)) ubi_mkvol_req {
    int32_t vol_id;
    int32_t alignment;
    int64_t bytes;
    int8_t vol_type;
    int8_t padding1;
    int16_t name_len;
    int8_t padding2[4];
    char name[UBI_MAX_VOLUME_NAME + 1];
};

struct __attribute__((packed)) ubi_rsvol_req {
    int64_t bytes;
    int32_t vol_id;
};

struct ubi_rnvol_req {
    int32_t count;
    int8_t padding1[12];
    struct {
        int32_t vol_id;
        int16_t name_len;
        int8_t padding2[2];
        char name[UBI_MAX_VOLUME_NAME + 1];
    } ents[UBI_MAX_RNVOL];
};

struct __attribute__((packed)) ubi_leb_change_req {
    int32_t lnum;
    int32_t bytes;
    int8_t dtype;
    int8_t padding[7];
};

struct __attribute__((packed)) ubi_map_req {
    int32_t lnum;
    int8_t dtype;
    int8_t padding[3];
};

struct __attribute__((packed)) ubi_set_vol_prop_req {
    uint8_t property;
    uint8_t padding[7];
    uint64_t value;
};

static_assert(sizeof(ubi_attach_req) == 24 && __builtin_offsetof(ubi_attach_req, max_beb_per1024) == 12);
static_assert(sizeof(ubi_mkvol_req) == 152 && __builtin_offsetof(ubi_mkvol_req, bytes) == 8 &&
              __builtin_offsetof(ubi_mkvol_req, vol_type) == 16 && __builtin_offsetof(ubi_mkvol_req, name_len) == 18 &&
              __builtin_offsetof(ubi_mkvol_req, name) == 24);
static_assert(sizeof(ubi_rsvol_req) == 12 && __builtin_offsetof(ubi_rsvol_req, vol_id) == 8);
static_assert(sizeof(ubi_rnvol_req) == 4368 && __builtin_offsetof(ubi_rnvol_req, ents) == 16 &&
              sizeof(ubi_rnvol_req::ents[0]) == 136 && __builtin_offsetof(ubi_rnvol_req, ents[0].name) == 24);
static_assert(sizeof(ubi_leb_change_req) == 16 && __builtin_offsetof(ubi_leb_change_req, dtype) == 8);
static_assert(sizeof(ubi_map_req) == 8 && __builtin_offsetof(ubi_map_req, dtype) == 4);
static_assert(sizeof(ubi_set_vol_prop_req) == 16 && __builtin_offsetof(ubi_set_vol_prop_req, value) == 8);

// Requests (MIPS encoding: 0x80000000 write, 0x40000000 read, argument
// size in bits 16-28, type letter, number).
// The control node, type 'o' from 0x40.
constexpr unsigned int UBI_IOCATT = 0x80186F40;
constexpr unsigned int UBI_IOCDET = 0x80046F41;
// A UBI device node, type 'o'.
constexpr unsigned int UBI_IOCMKVOL = 0x80986F00;
constexpr unsigned int UBI_IOCRMVOL = 0x80046F01;
constexpr unsigned int UBI_IOCRSVOL = 0x800C6F02;
constexpr unsigned int UBI_IOCRNVOL = 0x91106F03;
// A volume node, type 'O'. UBI_IOCEBCH's size field says 4 although it
// takes the 16-byte change request: the number is what programs use.
constexpr unsigned int UBI_IOCVOLUP = 0x80084F00;
constexpr unsigned int UBI_IOCEBER = 0x80044F01;
constexpr unsigned int UBI_IOCEBCH = 0x80044F02;
constexpr unsigned int UBI_IOCEBMAP = 0x80084F03;
constexpr unsigned int UBI_IOCEBUNMAP = 0x80044F04;
constexpr unsigned int UBI_IOCEBISMAP = 0x40044F05;
constexpr unsigned int UBI_IOCSETVOLPROP = 0x80104F06;

namespace ubi_ioc_check {
constexpr unsigned int size_of(unsigned int req) { return (req >> 16) & 0x1FFF; }
static_assert(size_of(UBI_IOCATT) == sizeof(ubi_attach_req) && size_of(UBI_IOCMKVOL) == sizeof(ubi_mkvol_req));
static_assert(size_of(UBI_IOCRSVOL) == sizeof(ubi_rsvol_req) && size_of(UBI_IOCRNVOL) == sizeof(ubi_rnvol_req));
static_assert(size_of(UBI_IOCEBMAP) == sizeof(ubi_map_req) && size_of(UBI_IOCSETVOLPROP) == sizeof(ubi_set_vol_prop_req));
}  // namespace ubi_ioc_check
}
