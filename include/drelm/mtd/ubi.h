// The kernel interface of UBI: opening volumes, reading, writing, changing,
// mapping and unmapping their logical eraseblocks, device and volume
// snapshots, and the notifier chain of volume events.
#pragma once

#include <drelm/types.h>
#include <drelm/mtd/ubi-user.h>
#include <drelm/notifier.h>

extern "C" {

// Open modes.
enum {
    UBI_READONLY = 1,
    UBI_READWRITE = 2,
    UBI_EXCLUSIVE = 3,
};

struct ubi_volume;

// An open volume; one per ubi_open_volume*, freed by ubi_close_volume.
struct ubi_volume_desc {
    ubi_volume* vol;
    int mode;
};

struct ubi_volume_info {
    int ubi_num;
    int vol_id;
    int size;
    long long used_bytes;
    int vol_type;
    int corrupted;
    int upd_marker;
    int alignment;
    int usable_leb_size;
    int name_len;
    const char* name;
    dev_t cdev;
};

struct ubi_device_info {
    int ubi_num;
    int leb_size;
    int leb_start;
    int min_io_size;
    int max_write_size;
    int ro_mode;
    dev_t cdev;
};

// Volume events of the notifier chain.
enum {
    UBI_VOLUME_ADDED = 0,
    UBI_VOLUME_REMOVED = 1,
    UBI_VOLUME_RESIZED = 2,
    UBI_VOLUME_RENAMED = 3,
    UBI_VOLUME_UPDATED = 4,
};

struct ubi_notification {
    ubi_device_info di;
    ubi_volume_info vi;
};

ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode);
ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode);
ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode);
void ubi_close_volume(ubi_volume_desc* desc);

int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check);
int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len);
int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len);
int ubi_leb_erase(ubi_volume_desc* desc, int lnum);
int ubi_leb_unmap(ubi_volume_desc* desc, int lnum);
int ubi_leb_map(ubi_volume_desc* desc, int lnum);
int ubi_is_mapped(ubi_volume_desc* desc, int lnum);

int ubi_flush(int ubi_num, int vol_id, int lnum);
int ubi_sync(int ubi_num);

int ubi_get_device_info(int ubi_num, ubi_device_info* di);

// First boot from a blank flash: gives a UBI device without any volume a
// dynamic volume of the root name ("ubi:NAME" or "ubiX:NAME") over all its
// free space. A device with volumes is left alone (0).
int ubi_create_root_volume(const char* name);
void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi);

int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing);
int ubi_unregister_volume_notifier(notifier_block* nb);
}
