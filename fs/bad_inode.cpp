// Bad inodes: what a filesystem turns an inode into when it cannot be read
// or has become unusable.  The inode stays valid for whoever holds it, but
// every operation on it, or on a file opened from it, fails with an I/O
// error; poll reports an error so that pollers wake instead of waiting.
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/poll.h>
#include <drelm/stat.h>
#include <drelm/time.h>

namespace {

loff_t bad_file_llseek(file*, loff_t, int) { return -EIO; }
ssize_t bad_file_read(file*, char*, size_t, loff_t*) { return -EIO; }
ssize_t bad_file_write(file*, const char*, size_t, loff_t*) { return -EIO; }
ssize_t bad_file_aio_read(kiocb*, const iovec*, unsigned long, loff_t) { return -EIO; }
ssize_t bad_file_aio_write(kiocb*, const iovec*, unsigned long, loff_t) { return -EIO; }
int bad_file_readdir(file*, void*, filldir_t) { return -EIO; }
unsigned int bad_file_poll(file*, poll_table*) { return POLLERR; }
long bad_file_unlocked_ioctl(file*, unsigned int, unsigned long) { return -EIO; }
long bad_file_compat_ioctl(file*, unsigned int, unsigned long) { return -EIO; }
int bad_file_mmap(file*, vm_area_struct*) { return -EIO; }
int bad_file_open(inode*, file*) { return -EIO; }
int bad_file_flush(file*, void*) { return -EIO; }
int bad_file_release(inode*, file*) { return -EIO; }
int bad_file_fsync(file*, loff_t, loff_t, int) { return -EIO; }
int bad_file_aio_fsync(kiocb*, int) { return -EIO; }
int bad_file_fasync(int, file*, int) { return -EIO; }
int bad_file_lock(file*, int, file_lock*) { return -EIO; }
ssize_t bad_file_sendpage(file*, page*, int, size_t, loff_t*, int) { return -EIO; }
unsigned long bad_file_get_unmapped_area(file*, unsigned long, unsigned long, unsigned long, unsigned long)
{
    return (unsigned long)-EIO;
}
int bad_file_check_flags(int) { return -EIO; }
int bad_file_flock(file*, int, file_lock*) { return -EIO; }
ssize_t bad_file_splice_write(pipe_inode_info*, file*, loff_t*, size_t, unsigned int) { return -EIO; }
ssize_t bad_file_splice_read(file*, loff_t*, pipe_inode_info*, size_t, unsigned int) { return -EIO; }

constexpr file_operations bad_file_ops = {
    .llseek = bad_file_llseek,
    .read = bad_file_read,
    .write = bad_file_write,
    .aio_read = bad_file_aio_read,
    .aio_write = bad_file_aio_write,
    .readdir = bad_file_readdir,
    .poll = bad_file_poll,
    .unlocked_ioctl = bad_file_unlocked_ioctl,
    .compat_ioctl = bad_file_compat_ioctl,
    .mmap = bad_file_mmap,
    .open = bad_file_open,
    .flush = bad_file_flush,
    .release = bad_file_release,
    .fsync = bad_file_fsync,
    .aio_fsync = bad_file_aio_fsync,
    .fasync = bad_file_fasync,
    .lock = bad_file_lock,
    .sendpage = bad_file_sendpage,
    .get_unmapped_area = bad_file_get_unmapped_area,
    .check_flags = bad_file_check_flags,
    .flock = bad_file_flock,
    .splice_write = bad_file_splice_write,
    .splice_read = bad_file_splice_read,
};

dentry* bad_inode_lookup(inode*, dentry*, unsigned int) { return ERR_PTR(-EIO); }
int bad_inode_permission(inode*, int) { return -EIO; }
int bad_inode_readlink(dentry*, char*, int) { return -EIO; }
int bad_inode_create(inode*, dentry*, umode_t, bool) { return -EIO; }
int bad_inode_link(dentry*, inode*, dentry*) { return -EIO; }
int bad_inode_unlink(inode*, dentry*) { return -EIO; }
int bad_inode_symlink(inode*, dentry*, const char*) { return -EIO; }
int bad_inode_mkdir(inode*, dentry*, umode_t) { return -EIO; }
int bad_inode_rmdir(inode*, dentry*) { return -EIO; }
int bad_inode_mknod(inode*, dentry*, umode_t, dev_t) { return -EIO; }
int bad_inode_rename(inode*, dentry*, inode*, dentry*) { return -EIO; }
int bad_inode_setattr(dentry*, iattr*) { return -EIO; }
int bad_inode_getattr(vfsmount*, dentry*, stat_result*) { return -EIO; }
int bad_inode_setxattr(dentry*, const char*, const void*, size_t, int) { return -EIO; }
ssize_t bad_inode_getxattr(dentry*, const char*, void*, size_t) { return -EIO; }
ssize_t bad_inode_listxattr(dentry*, char*, size_t) { return -EIO; }
int bad_inode_removexattr(dentry*, const char*) { return -EIO; }

constexpr inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .permission = bad_inode_permission,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .setxattr = bad_inode_setxattr,
    .getxattr = bad_inode_getxattr,
    .listxattr = bad_inode_listxattr,
    .removexattr = bad_inode_removexattr,
};

}  // namespace

extern "C" {

// References, size, mapping and the filesystem's data stay: only the
// operations, the mode and the times change, and no lookup finds it again.
void make_bad_inode(inode* i)
{
    __remove_inode_hash(i);
    i->i_mode = S_IFREG;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(i->i_sb);
    i->i_op = &bad_inode_ops;
    i->i_fop = &bad_file_ops;
}

int is_bad_inode(inode* i) { return i->i_op == &bad_inode_ops; }

void iget_failed(inode* i)
{
    make_bad_inode(i);
    unlock_new_inode(i);
    iput(i);
}

}  // extern "C"
