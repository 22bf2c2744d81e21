// The records and request numbers of the usbfs device files
// (/dev/bus/usb/BBB/DDD), as user programs pass them: processor byte order,
// 32-bit pointers.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

struct usbdevfs_ctrltransfer {
    u8 bRequestType;
    u8 bRequest;
    u16 wValue;
    u16 wIndex;
    u16 wLength;
    u32 timeout;  // milliseconds
    void* data;
};
static_assert(sizeof(usbdevfs_ctrltransfer) == 16);

struct usbdevfs_bulktransfer {
    unsigned int ep;
    unsigned int len;
    unsigned int timeout;  // milliseconds
    void* data;
};
static_assert(sizeof(usbdevfs_bulktransfer) == 16);

struct usbdevfs_setinterface {
    unsigned int interface;
    unsigned int altsetting;
};

struct usbdevfs_disconnectsignal {
    unsigned int signr;
    void* context;
};

#define USBDEVFS_MAXDRIVERNAME 255

struct usbdevfs_getdriver {
    unsigned int interface;
    char driver[USBDEVFS_MAXDRIVERNAME + 1];
};
static_assert(sizeof(usbdevfs_getdriver) == 260);

struct usbdevfs_connectinfo {
    unsigned int devnum;
    unsigned char slow;
};
static_assert(sizeof(usbdevfs_connectinfo) == 8);

#define USBDEVFS_URB_SHORT_NOT_OK 0x01
#define USBDEVFS_URB_ISO_ASAP 0x02
#define USBDEVFS_URB_BULK_CONTINUATION 0x04
#define USBDEVFS_URB_NO_FSBR 0x20
#define USBDEVFS_URB_ZERO_PACKET 0x40
#define USBDEVFS_URB_NO_INTERRUPT 0x80

#define USBDEVFS_URB_TYPE_ISO 0
#define USBDEVFS_URB_TYPE_INTERRUPT 1
#define USBDEVFS_URB_TYPE_CONTROL 2
#define USBDEVFS_URB_TYPE_BULK 3

struct usbdevfs_iso_packet_desc {
    unsigned int length;
    unsigned int actual_length;
    unsigned int status;
};
static_assert(sizeof(usbdevfs_iso_packet_desc) == 12);

struct usbdevfs_urb {
    unsigned char type;
    unsigned char endpoint;
    int status;
    unsigned int flags;
    void* buffer;
    int buffer_length;
    int actual_length;
    int start_frame;
    int number_of_packets;
    int error_count;
    unsigned int signr;
    void* usercontext;
    usbdevfs_iso_packet_desc iso_frame_desc[0];
};
static_assert(sizeof(usbdevfs_urb) == 44);

struct usbdevfs_ioctl {
    int ifno;
    int ioctl_code;
    void* data;
};
static_assert(sizeof(usbdevfs_ioctl) == 12);

#define USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER 0x01
#define USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER 0x02

struct usbdevfs_disconnect_claim {
    unsigned int interface;
    unsigned int flags;
    char driver[USBDEVFS_MAXDRIVERNAME + 1];
};
static_assert(sizeof(usbdevfs_disconnect_claim) == 264);

#define USBDEVFS_CAP_ZERO_PACKET 0x01
#define USBDEVFS_CAP_BULK_CONTINUATION 0x02
#define USBDEVFS_CAP_NO_PACKET_SIZE_LIM 0x04
#define USBDEVFS_CAP_BULK_SCATTER_GATHER 0x08

// Request numbers in the processor's ioctl encoding.
#define USBDEVFS_CONTROL 0xc0105500u
#define USBDEVFS_BULK 0xc0105502u
#define USBDEVFS_RESETEP 0x40045503u
#define USBDEVFS_SETINTERFACE 0x40085504u
#define USBDEVFS_SETCONFIGURATION 0x40045505u
#define USBDEVFS_GETDRIVER 0x81045508u
#define USBDEVFS_SUBMITURB 0x402c550au
#define USBDEVFS_DISCARDURB 0x2000550bu
#define USBDEVFS_REAPURB 0x8004550cu
#define USBDEVFS_REAPURBNDELAY 0x8004550du
#define USBDEVFS_DISCSIGNAL 0x4008550eu
#define USBDEVFS_CLAIMINTERFACE 0x4004550fu
#define USBDEVFS_RELEASEINTERFACE 0x40045510u
#define USBDEVFS_CONNECTINFO 0x80085511u
#define USBDEVFS_IOCTL 0xc00c5512u
#define USBDEVFS_HUB_PORTINFO 0x40805513u
#define USBDEVFS_RESET 0x20005514u
#define USBDEVFS_CLEAR_HALT 0x40045515u
#define USBDEVFS_DISCONNECT 0x20005516u
#define USBDEVFS_CONNECT 0x20005517u
#define USBDEVFS_CLAIM_PORT 0x40045518u
#define USBDEVFS_RELEASE_PORT 0x40045519u
#define USBDEVFS_GET_CAPABILITIES 0x4004551au
#define USBDEVFS_DISCONNECT_CLAIM 0x4108551bu
