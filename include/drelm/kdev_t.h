// Device numbers: 32 bits, major in the upper 12, minor in the lower 20,
// and their two encodings in records that user space reads.
#pragma once

#include <drelm/types.h>

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)

#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

// The 16-bit form major * 256 + minor holds only numbers whose major and
// minor are both below 256.
static inline bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
static inline u16 old_encode_dev(dev_t dev) { return (u16)((MAJOR(dev) << 8) | MINOR(dev)); }
static inline dev_t old_decode_dev(u16 val) { return MKDEV((val >> 8) & 255, val & 255); }

// The 32-bit form: minor bits 0-7 in bits 0-7, the major in bits 8-19 and
// minor bits 8-19 in bits 20-31.
static inline u32 new_encode_dev(dev_t dev)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
static inline dev_t new_decode_dev(u32 dev)
{
    unsigned int major = (dev & 0xfff00) >> 8;
    unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}
static inline bool new_valid_dev(dev_t) { return true; }
