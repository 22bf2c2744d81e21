// Filesystems stored directly on a flash device mount through these.
#pragma once

struct dentry;
struct file_system_type;
struct super_block;

extern "C" {

// Resolves "mtd:<name>", "mtd<number>" or an mtdblock node's path, and
// mounts the device with one superblock per filesystem type and device.
dentry* mount_mtd(file_system_type* type, int flags, const char* dev_name, void* data,
                  int (*fill_super)(super_block* sb, void* data, int silent));
// The kill hook of such a filesystem: drops the superblock's device use.
void kill_mtd_super(super_block* sb);

}
