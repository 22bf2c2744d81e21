// The records UBI keeps on flash: the erase-counter header at the start of
// every good physical eraseblock, the volume-identifier header of every
// mapped one, and the records of the volume table.  Integers are
// big-endian; every CRC is crc32_le seeded with UBI_CRC32_INIT.
#pragma once

#include <drelm/types.h>
#include <drelm/byteorder.h>

extern "C" {

constexpr u32 UBI_CRC32_INIT = 0xFFFFFFFFu;
constexpr u32 UBI_EC_HDR_MAGIC = 0x55424923;   // "UBI#"
constexpr u32 UBI_VID_HDR_MAGIC = 0x55424921;  // "UBI!"
constexpr int UBI_VERSION = 1;
constexpr long long UBI_MAX_ERASECOUNTER = 0x7FFFFFFF;

// Volume types and compatibility codes as stored in VID headers.
enum { UBI_VID_DYNAMIC = 1, UBI_VID_STATIC = 2 };
enum { UBI_COMPAT_DELETE = 1, UBI_COMPAT_RO = 2, UBI_COMPAT_PRESERVE = 4, UBI_COMPAT_REJECT = 5 };

// Volume-table record flags.
enum { UBI_VTBL_AUTORESIZE_FLG = 0x01 };

constexpr int UBI_MAX_VOLUMES = 128;
constexpr int UBI_INTERNAL_VOL_START = 0x7FFFFFFF - 4096;
constexpr int UBI_LAYOUT_VOLUME_ID = UBI_INTERNAL_VOL_START;
constexpr int UBI_LAYOUT_VOLUME_TYPE = UBI_VID_DYNAMIC;
constexpr int UBI_LAYOUT_VOLUME_ALIGN = 1;
constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
constexpr const char* UBI_LAYOUT_VOLUME_NAME = "layout volume";
constexpr int UBI_LAYOUT_VOLUME_COMPAT = UBI_COMPAT_REJECT;
constexpr int UBI_VOL_NAME_MAX = 127;

constexpr int UBI_EC_HDR_SIZE = 64;
constexpr int UBI_VID_HDR_SIZE = 64;
constexpr int UBI_EC_HDR_SIZE_CRC = UBI_EC_HDR_SIZE - 4;
constexpr int UBI_VID_HDR_SIZE_CRC = UBI_VID_HDR_SIZE - 4;

struct ubi_ec_hdr {
    __be32 magic;
    u8 version;
    u8 padding1[3];
    __be64 ec;
    __be32 vid_hdr_offset;
    __be32 data_offset;
    __be32 image_seq;
    u8 padding2[32];
    __be32 hdr_crc;
};

struct ubi_vid_hdr {
    __be32 magic;
    u8 version;
    u8 vol_type;
    u8 copy_flag;
    u8 compat;
    __be32 vol_id;
    __be32 lnum;
    u8 padding1[4];
    __be32 data_size;
    __be32 used_ebs;
    __be32 data_pad;
    __be32 data_crc;
    u8 padding2[4];
    __be64 sqnum;
    u8 padding3[12];
    __be32 hdr_crc;
};

struct ubi_vtbl_record {
    __be32 reserved_pebs;
    __be32 alignment;
    __be32 data_pad;
    u8 vol_type;
    u8 upd_marker;
    __be16 name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    u8 flags;
    u8 padding[23];
    __be32 crc;
};

constexpr int UBI_VTBL_RECORD_SIZE = 172;
constexpr int UBI_VTBL_RECORD_SIZE_CRC = UBI_VTBL_RECORD_SIZE - 4;

static_assert(sizeof(ubi_ec_hdr) == UBI_EC_HDR_SIZE);
static_assert(__builtin_offsetof(ubi_ec_hdr, ec) == 8);
static_assert(__builtin_offsetof(ubi_ec_hdr, vid_hdr_offset) == 16);
static_assert(__builtin_offsetof(ubi_ec_hdr, data_offset) == 20);
static_assert(__builtin_offsetof(ubi_ec_hdr, image_seq) == 24);
static_assert(__builtin_offsetof(ubi_ec_hdr, hdr_crc) == 60);

static_assert(sizeof(ubi_vid_hdr) == UBI_VID_HDR_SIZE);
static_assert(__builtin_offsetof(ubi_vid_hdr, vol_type) == 5);
static_assert(__builtin_offsetof(ubi_vid_hdr, compat) == 7);
static_assert(__builtin_offsetof(ubi_vid_hdr, vol_id) == 8);
static_assert(__builtin_offsetof(ubi_vid_hdr, lnum) == 12);
static_assert(__builtin_offsetof(ubi_vid_hdr, data_size) == 20);
static_assert(__builtin_offsetof(ubi_vid_hdr, used_ebs) == 24);
static_assert(__builtin_offsetof(ubi_vid_hdr, data_pad) == 28);
static_assert(__builtin_offsetof(ubi_vid_hdr, data_crc) == 32);
static_assert(__builtin_offsetof(ubi_vid_hdr, sqnum) == 40);
static_assert(__builtin_offsetof(ubi_vid_hdr, hdr_crc) == 60);

static_assert(sizeof(ubi_vtbl_record) == UBI_VTBL_RECORD_SIZE);
static_assert(__builtin_offsetof(ubi_vtbl_record, vol_type) == 12);
static_assert(__builtin_offsetof(ubi_vtbl_record, upd_marker) == 13);
static_assert(__builtin_offsetof(ubi_vtbl_record, name_len) == 14);
static_assert(__builtin_offsetof(ubi_vtbl_record, name) == 16);
static_assert(__builtin_offsetof(ubi_vtbl_record, flags) == 144);
static_assert(__builtin_offsetof(ubi_vtbl_record, crc) == 168);
}
