// Firmware images that drivers ask for by file name: from the images
// already held, from /lib/firmware and the other search directories, or
// written by a user-space helper into a device of the "firmware" class.
#pragma once

#include <drelm/types.h>
#include <drelm/gfp.h>

extern "C" {
struct device;
struct module;
struct page;
struct firmware_buf;

struct firmware {
    size_t size;
    const u8* data;
    page** pages;
    // The shared image that owns the bytes.
    void* priv;
};

int request_firmware(const firmware** fw, const char* name, device* dev);
int request_firmware_nowait(module* mod, bool uevent, const char* name, device* dev, gfp_t gfp, void* context,
                            void (*cont)(const firmware* fw, void* context));
void release_firmware(const firmware* fw);
int cache_firmware(const char* name);
int uncache_firmware(const char* name);

// Seconds a request waits for user space; 0 waits for good.
extern int loading_timeout;
}
