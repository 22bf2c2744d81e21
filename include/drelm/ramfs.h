// The memory filesystem: its inode factory and the two types.
#pragma once

#include <drelm/types.h>

extern "C" {
struct inode;
struct super_block;
struct dentry;
struct file_system_type;

inode* ramfs_get_inode(super_block* sb, const inode* dir, umode_t mode, dev_t dev);
dentry* ramfs_mount(file_system_type* fs_type, int flags, const char* dev_name, void* data);
int ramfs_fill_super(super_block* sb, void* data, int silent);
void ramfs_kill_sb(super_block* sb);
int init_rootfs(void);

extern const struct file_operations ramfs_file_operations;
extern const struct address_space_operations ramfs_aops;
extern const struct inode_operations ramfs_file_inode_operations;
}
