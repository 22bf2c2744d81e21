// Start-up and tear-down of the disk filesystems that are part of the
// image (FAT with its two flavours, and those that join them).
#pragma once

extern "C" {
int init_fat_fs(void);
void exit_fat_fs(void);
int init_vfat_fs(void);
void exit_vfat_fs(void);
int init_msdos_fs(void);
void exit_msdos_fs(void);
int init_hfsplus_fs(void);
void exit_hfsplus_fs(void);
int init_hfs_fs(void);
void exit_hfs_fs(void);
}
