// File handles: the operations a filesystem offers to encode inodes as
// handles and to find them again.
#pragma once

#include <drelm/types.h>

#define FILEID_ROOT 0
#define FILEID_INO32_GEN 1
#define FILEID_INO32_GEN_PARENT 2
#define FILEID_INVALID 255

extern "C" {
struct inode;
struct dentry;
struct super_block;

// The 32-bit file identifier the generic decoders read.
struct fid {
    u32 ino;
    u32 gen;
    u32 parent_ino;
    u32 parent_gen;
};

struct export_operations {
    int (*encode_fh)(inode* i, u32* fh, int* max_len, inode* parent);
    dentry* (*fh_to_dentry)(super_block* sb, fid* f, int fh_len, int fh_type);
    dentry* (*fh_to_parent)(super_block* sb, fid* f, int fh_len, int fh_type);
    void* unused3;
    dentry* (*get_parent)(dentry* child);
    void* unused5;
};
static_assert(sizeof(export_operations) == 24);

dentry* generic_fh_to_dentry(super_block* sb, fid* f, int fh_len, int fh_type,
                             inode* (*get_inode)(super_block* sb, u64 ino, u32 gen));
dentry* generic_fh_to_parent(super_block* sb, fid* f, int fh_len, int fh_type,
                             inode* (*get_inode)(super_block* sb, u64 ino, u32 gen));
}
