// SCSI device ioctls shared by the upper drivers, and the record of the
// older send-command interface.
#pragma once

#include <drelm/types.h>

struct scsi_device;
struct block_device;
struct hd_geometry;

extern "C" {

constexpr unsigned int SCSI_IOCTL_SEND_COMMAND = 1;
constexpr unsigned int SCSI_IOCTL_TEST_UNIT_READY = 2;
constexpr unsigned int SCSI_IOCTL_BENCHMARK_COMMAND = 3;
constexpr unsigned int SCSI_IOCTL_SYNC = 4;
constexpr unsigned int SCSI_IOCTL_START_UNIT = 5;
constexpr unsigned int SCSI_IOCTL_STOP_UNIT = 6;
constexpr unsigned int SCSI_IOCTL_DOORLOCK = 0x5380;
constexpr unsigned int SCSI_IOCTL_DOORUNLOCK = 0x5381;
constexpr unsigned int SCSI_IOCTL_GET_IDLUN = 0x5382;
constexpr unsigned int SCSI_IOCTL_PROBE_HOST = 0x5385;
constexpr unsigned int SCSI_IOCTL_GET_BUS_NUMBER = 0x5386;
constexpr unsigned int SCSI_IOCTL_GET_PCI = 0x5387;

constexpr int SCSI_REMOVAL_PREVENT = 1;
constexpr int SCSI_REMOVAL_ALLOW = 0;

// Input and output lengths, then the command bytes followed by the input
// data; the output (or the sense data) comes back in the data area.
struct scsi_ioctl_command {
    unsigned int inlen;
    unsigned int outlen;
    unsigned char data[0];
};

int scsi_ioctl(scsi_device* sdev, int cmd, void* arg);
int scsi_nonblockable_ioctl(scsi_device* sdev, int cmd, void* arg, int ndelay);
int scsi_set_medium_removal(scsi_device* sdev, char state);
unsigned char* scsi_bios_ptable(block_device* bdev);
int scsi_partsize(unsigned char* buf, sector_t capacity, unsigned int* cyls, unsigned int* hds,
                  unsigned int* secs);
int scsicam_bios_param(block_device* bdev, sector_t capacity, int* ip);
}
