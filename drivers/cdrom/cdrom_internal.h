// What the CD-ROM layer's open/close half and its ioctl half share.
#pragma once

#include <drelm/cdrom.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>

extern "C" {
// CDROM_SET_DEBUG turns this on and off at run time, and cd_dbg reads it at each call.
extern bool cdrom_debug;
extern mutex cdrom_mutex;

int cdrom_get_disc_info(cdrom_device_info* cdi, u8* di, int len);
int cdrom_get_track_info(cdrom_device_info* cdi, u16 track, u8* ti, int len);
int cdrom_media_changed_path(cdrom_device_info* cdi, int path);
int cdrom_close_tray_if_open(cdrom_device_info* cdi, const char* cannot_close, const char* close_failed);
int cdrom_ioctl_packet_or_audio(cdrom_device_info* cdi, block_device* bdev, fmode_t mode, unsigned int cmd,
                                unsigned long arg);
}

// Usable: set in the driver's capability word and not switched off.
static inline bool cdrom_can(const cdrom_device_info* cdi, int bits) { return (cdi->ops->capability & ~cdi->mask & bits) != 0; }

// The do/while makes the macro one statement, so it can stand in an unbraced if. The arguments are
// evaluated only while cdrom_debug is set, so they must not have side effects.
#define cd_dbg(fmt, ...)                                                      \
    do {                                                                      \
        if (cdrom_debug)                                                      \
            printk(KERN_INFO "cdrom: " fmt, ##__VA_ARGS__);                   \
    } while (0)

#define cd_info(fmt, ...) printk(KERN_INFO "cdrom: " fmt, ##__VA_ARGS__)

// Stores the low 16 bits and drops the rest: 0x12345 is written as 0x23, 0x45.
static inline void put_be16p(u8* p, unsigned int v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
static inline void put_be32p(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
// The casts come before the shifts because a plain u8 is promoted to signed int, where a top byte
// of 0x80 or more would overflow.
static inline u32 get_be32p(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
static inline u16 get_be16p(const u8* p) { return u16(p[0] << 8 | p[1]); }
