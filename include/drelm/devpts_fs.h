// devpts: the filesystem of pseudo-terminal slave nodes and the allocator
// of their indices.
#pragma once

#include <drelm/types.h>

extern "C" {
struct inode;
struct tty_struct;

int devpts_new_index(inode* ptmx_inode);
void devpts_kill_index(inode* ptmx_inode, int idx);
inode* devpts_pty_new(inode* ptmx_inode, dev_t device, int index, void* priv);
void* devpts_get_priv(inode* pts_inode);
void devpts_pty_kill(inode* pts_inode);
}
