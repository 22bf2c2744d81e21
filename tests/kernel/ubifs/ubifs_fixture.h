// The flash filesystem on a UBI volume of a RAM-backed test flash, mounted
// through mount(2) as a user would, with raw access to the volume's LEBs
// while it is unmounted and a look into the kernel log.
#pragma once

#include <drelm/ktest.h>

#include "../klog.h"
#include "../ubi/ubi_fixture.h"
#include "../../../fs/ubifs/ubifs.h"

struct ubifs_fix {
    ubi_fix u;
    u64 log_start;  // the kernel log's end when the fixture was made
    int lebs;
    char dev[32];  // "ubiN:kt"
    char dir[32];  // the mount point
};

// A flash of 64 blocks of 16 KiB with 512-byte pages (LEBs of 15360 bytes,
// the smallest the filesystem takes), UBI attached, an empty volume "kt" of
// `lebs` LEBs and a mount point; 0 or an error.
int ufix_create(ubifs_fix* f, int lebs, const char* dir = "/kt-ubifs");
// Unmounts and removes everything; false when the filesystem reported a
// failed assertion while the fixture lived.
bool ufix_destroy(ubifs_fix* f);

long ufix_mount(ubifs_fix* f, unsigned long flags = 0, const char* opts = nullptr);
long ufix_umount(ubifs_fix* f);
// The mounted filesystem's records; nullptr when nothing is mounted there.
super_block* ufix_sb(ubifs_fix* f);
ubifs_info* ufix_info(ubifs_fix* f);

// The volume opened for raw LEB access (only while unmounted); close it
// with ubi_close_volume.
ubi_volume_desc* ufix_open_raw(ubifs_fix* f);
// Reads len bytes of a LEB of the unmounted volume into buf; 0 or an error.
int ufix_read_leb(ubifs_fix* f, int lnum, void* buf, int offs, int len);
// Replaces a LEB of the unmounted volume by len bytes (0: unmaps it).
int ufix_change_leb(ubifs_fix* f, int lnum, const void* buf, int len);
// Reads the superblock node, lets edit() change it, fixes its CRC and
// writes it back; 0 or an error.
int ufix_edit_sb(ubifs_fix* f, void (*edit)(ubifs_sb_node* sup, void* arg), void* arg = nullptr);
// Recomputes the CRC of a node of len bytes.
void ufix_node_crc(void* node, int len);


// Writes a file of the given bytes (created or truncated); 0 or an error.
long ufix_write_file(const char* path, const void* data, size_t len);
// Reads up to len bytes of a file; the length read or an error.
long ufix_read_file(const char* path, void* data, size_t len);
// Writes len bytes at pos of an existing file; the length written or an
// error.
long ufix_pwrite(const char* path, const void* data, size_t len, loff_t pos);
