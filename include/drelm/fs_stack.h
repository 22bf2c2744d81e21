// Attribute copies for layered filesystems.
#pragma once

extern "C" {
struct inode;
void fsstack_copy_inode_size(inode* dst, inode* src);
void fsstack_copy_attr_all(inode* dest, const inode* src);
}
