// The SCSI pass-through header of the SG_IO interface, as user space lays
// it out on this 32-bit system, and the ioctl numbers of that family.
#pragma once

#include <drelm/types.h>

extern "C" {

struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count;
    unsigned int dxfer_len;
    void* dxferp;
    unsigned char* cmdp;
    void* sbp;
    unsigned int timeout;
    unsigned int flags;
    int pack_id;
    void* usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short host_status;
    unsigned short driver_status;
    int resid;
    unsigned int duration;
    unsigned int info;
};
static_assert(sizeof(sg_io_hdr) == 64 && __builtin_offsetof(sg_io_hdr, status) == 44 &&
              __builtin_offsetof(sg_io_hdr, info) == 60);

constexpr int SG_DXFER_NONE = -1;
constexpr int SG_DXFER_TO_DEV = -2;
constexpr int SG_DXFER_FROM_DEV = -3;
constexpr int SG_DXFER_TO_FROM_DEV = -4;
constexpr int SG_DXFER_UNKNOWN = -5;

constexpr unsigned int SG_INFO_OK_MASK = 0x1;
constexpr unsigned int SG_INFO_CHECK = 0x1;

constexpr unsigned int SG_SET_TIMEOUT = 0x2201;
constexpr unsigned int SG_GET_TIMEOUT = 0x2202;
constexpr unsigned int SG_EMULATED_HOST = 0x2203;
constexpr unsigned int SG_GET_RESERVED_SIZE = 0x2272;
constexpr unsigned int SG_SET_RESERVED_SIZE = 0x2275;
constexpr unsigned int SG_GET_VERSION_NUM = 0x2282;
constexpr unsigned int SG_SCSI_RESET = 0x2284;
constexpr unsigned int SG_IO = 0x2285;

// Kinds of SG_SCSI_RESET.
constexpr int SG_SCSI_RESET_NOTHING = 0;
constexpr int SG_SCSI_RESET_DEVICE = 1;
constexpr int SG_SCSI_RESET_BUS = 2;
constexpr int SG_SCSI_RESET_HOST = 3;
constexpr int SG_SCSI_RESET_TARGET = 4;
}
