// Reopening FAT files and directories by handle: inodes are found only
// while they are in memory, and a directory's parent through its ".."
// entry and the table of directories by first cluster (option nfs).
#include <drelm/dcache.h>
#include <drelm/exportfs.h>
#include <drelm/kernel.h>

#include "fat.h"

namespace {

inode* fat_nfs_get_inode(super_block* sb, u64 ino, u32 generation)
{
    if (ino < MSDOS_ROOT_INO || ino == MSDOS_FSINFO_INO)
        return nullptr;
    inode* i = ilookup(sb, (unsigned long)ino);
    if (i && generation && i->i_generation != generation) {
        iput(i);
        i = nullptr;
    }
    return i;
}

dentry* fat_fh_to_dentry(super_block* sb, fid* f, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, f, fh_len, fh_type, fat_nfs_get_inode);
}

dentry* fat_fh_to_parent(super_block* sb, fid* f, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, f, fh_len, fh_type, fat_nfs_get_inode);
}

// The directory inode whose first cluster is first_cluster, with a new
// reference; nullptr when none is in memory.
inode* fat_dget(super_block* sb, int first_cluster)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    hlist_head* head = sbi->dir_hashtable + fat_hash(first_cluster);
    inode* found = nullptr;
    spin_lock_guard guard(&sbi->dir_hash_lock);
    hlist_node* n;
    hlist_for_each(n, head)
    {
        fat_inode_info* fi = hlist_entry(n, fat_inode_info, dir_hash_link);
        if (fi->logical_start == first_cluster) {
            found = igrab(&fi->vfs_inode);
            if (found)
                break;
        }
    }
    return found;
}

// The parent of a directory, found through its ".." entry.
dentry* fat_get_parent(dentry* child_dir)
{
    super_block* sb = child_dir->d_sb;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    inode* parent_inode = nullptr;

    if (!fat_get_dotdot_entry(child_dir->d_inode, &bh, &de)) {
        int parent_logstart = fat_get_start(MSDOS_SB(sb), de);
        parent_inode = fat_dget(sb, parent_logstart);
    }
    brelse(bh);
    return d_obtain_alias(parent_inode);
}

}  // namespace

const export_operations fat_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = fat_fh_to_dentry,
    .fh_to_parent = fat_fh_to_parent,
    .unused3 = nullptr,
    .get_parent = fat_get_parent,
    .unused5 = nullptr,
};
