// Files of the memory filesystem: everything lives in the page cache and
// nothing is ever written back.
#include <drelm/fs.h>
#include <drelm/splice.h>
#include <drelm/pagemap.h>
#include <drelm/ramfs.h>
#include <drelm/writeback.h>

extern "C" {

const address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = generic_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

}
