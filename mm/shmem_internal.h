// What the two halves of tmpfs share: the file data side (shmem.cpp) and
// the filesystem side (shmem_fs.cpp).
#pragma once

#include <drelm/shmem_fs.h>
#include <drelm/mm.h>

// The reclaim-relevant bits of an allocation mask.
constexpr gfp_t GFP_RECLAIM_BITS = 0x13ef0;

extern "C" {
extern const file_operations shmem_file_operations;
extern const inode_operations shmem_inode_operations;
extern const address_space_operations shmem_aops;
extern const vm_operations_struct shmem_vm_ops;

void shmem_free_inode(super_block* sb);
void shmem_undo_range(inode* ino, loff_t lstart, loff_t lend, bool unfalloc);
}
