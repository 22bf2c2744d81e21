// Symbolic links: a short target lives in the inode's 60-byte block map
// and is followed in place; a longer one is the first page of the link's
// data and goes through the page cache.
#include <drelm/namei.h>
#include <drelm/xattr.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "xattr.h"

namespace {

void* ext4_follow_link(dentry* d, nameidata* nd)
{
    // Loading the inode terminated the text inside the area; no page is
    // held, so there is nothing to put back.
    nd_set_link(nd, (char*)EXT4_I(d->d_inode)->i_data);
    return nullptr;
}

}  // namespace

const inode_operations ext4_symlink_inode_operations = {
    .lookup = nullptr,
    .follow_link = page_follow_link_light,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = generic_readlink,
    .put_link = page_put_link,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .setattr = ext4_setattr,
    .getattr = nullptr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
};

const inode_operations ext4_fast_symlink_inode_operations = {
    .lookup = nullptr,
    .follow_link = ext4_follow_link,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = generic_readlink,
    .put_link = nullptr,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .setattr = ext4_setattr,
    .getattr = nullptr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
};
