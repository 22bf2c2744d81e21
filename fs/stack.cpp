// Attribute copies for a filesystem layered over another: the upper inode
// takes the size and attributes of the lower one.
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/fs_stack.h>
#include <drelm/seqlock.h>

extern "C" {

// Size and block count are each read consistently, but not as one
// snapshot.
void fsstack_copy_inode_size(inode* dst, inode* src)
{
    loff_t i_size = i_size_read(src);

    spin_lock(&src->i_lock);
    blkcnt_t i_blocks = src->i_blocks;
    spin_unlock(&src->i_lock);

    spin_lock_guard g(&dst->i_lock);
    i_size_write(dst, i_size);
    dst->i_blocks = i_blocks;
}
EXPORT_SYMBOL_GPL(fsstack_copy_inode_size);

void fsstack_copy_attr_all(inode* dest, const inode* src)
{
    dest->i_mode = src->i_mode;
    dest->i_uid = src->i_uid;
    dest->i_gid = src->i_gid;
    dest->i_rdev = src->i_rdev;
    dest->i_atime = src->i_atime;
    dest->i_mtime = src->i_mtime;
    dest->i_ctime = src->i_ctime;
    dest->i_blkbits = src->i_blkbits;
    dest->i_flags = src->i_flags;
    set_nlink(dest, src->i_nlink);
}
EXPORT_SYMBOL_GPL(fsstack_copy_attr_all);

}  // extern "C"
