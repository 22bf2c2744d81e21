// Inode flags: the on-flash flag bits mirrored into the generic inode,
// and the requests that read and set them.
#include <drelm/capability.h>
#include <drelm/mount.h>
#include <drelm/writeback.h>
#include <asm/uaccess.h>

#include "ubifs.h"

// Translates inode flags between the on-flash bits in ui->flags, the generic i_flags and the bits
// that user space passes in a request. A get request converts ui->flags and copies the result out.
// A set request passes its checks, takes write access to the mount and calls setflags, which
// replaces ui->flags under ui_mutex and then refreshes i_flags from it. i_flags is derived here,
// so a change to ui->flags must be followed by ubifs_set_inode_flags.
void ubifs_set_inode_flags(inode* i)
{
    unsigned int flags = ubifs_inode(i)->flags;

    i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC);
    if (flags & UBIFS_SYNC_FL)
        i->i_flags |= S_SYNC;
    if (flags & UBIFS_APPEND_FL)
        i->i_flags |= S_APPEND;
    if (flags & UBIFS_IMMUTABLE_FL)
        i->i_flags |= S_IMMUTABLE;
    if (flags & UBIFS_DIRSYNC_FL)
        i->i_flags |= S_DIRSYNC;
}

namespace {

constexpr unsigned int FS_IOC_GETFLAGS = 0x40046601;
constexpr unsigned int FS_IOC_SETFLAGS = 0x80046602;

// The flag bits of the flags requests and the on-flash ones they stand for.
struct flag_map {
    u32 ioctl;
    int ubifs;
};
// Both converters walk this table, so a bit without a row is silently dropped: 0x31 becomes
// UBIFS_IMMUTABLE_FL | UBIFS_APPEND_FL, and the 0x1 is lost.
constexpr flag_map flag_table[] = {
    {0x4, UBIFS_COMPR_FL},  {0x8, UBIFS_SYNC_FL},       {0x10, UBIFS_IMMUTABLE_FL},
    {0x20, UBIFS_APPEND_FL}, {0x10000, UBIFS_DIRSYNC_FL},
};
constexpr u32 FS_APPEND_FL = 0x20, FS_IMMUTABLE_FL = 0x10, FS_DIRSYNC_FL = 0x10000;

u32 ubifs2ioctl(int flags)
{
    u32 out = 0;
    for (const flag_map& m : flag_table)
        if (flags & m.ubifs)
            out |= m.ioctl;
    return out;
}

int ioctl2ubifs(u32 flags)
{
    int out = 0;
    for (const flag_map& m : flag_table)
        if (flags & m.ioctl)
            out |= m.ubifs;
    return out;
}

int setflags(inode* i, u32 flags)
{
    ubifs_inode* ui = ubifs_inode(i);
    ubifs_info* c = static_cast<ubifs_info*>(i->i_sb->s_fs_info);
    ubifs_budget_req req = {};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = ui->data_len;
    // The budget is taken before ui_mutex; from here on it must be either released or left to the
    // inode that becomes dirty.
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    int oldflags;
    {
        mutex_guard g(&ui->ui_mutex);
        oldflags = ubifs2ioctl(ui->flags);
        // XOR leaves the changed bits, so clearing needs the capability as much as setting does:
        // 0x20 to 0x30 gives 0x10 and is checked, while 0x20 to 0x28 gives 0x8 and passes.
        if (((u32)oldflags ^ flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) {
            if (!capable(CAP_DRELM_IMMUTABLE)) {
                ubifs_err("can't modify inode %lu attributes", i->i_ino);
                ubifs_release_budget(c, &req);
                return -EPERM;
            }
        }
        // The whole set is replaced, so a mapped flag that the caller leaves out is cleared.
        ui->flags = ioctl2ubifs(flags);
        ubifs_set_inode_flags(i);
        i->i_ctime = ubifs_current_time(i);
        // Must be read before the inode is marked dirty: an inode that was already dirty holds a
        // budget of its own, which makes this one surplus.
        bool release = ui->dirty;
        mark_inode_dirty_sync(i);
        if (release)
            ubifs_release_budget(c, &req);
    }
    // i_flags is already refreshed, so a request that turns on the sync flag is itself written out
    // synchronously.
    if (IS_SYNC(i))
        err = write_inode_now(i, 1);
    return err;
}

}  // namespace

long ubifs_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    inode* i = file_inode(f);

    switch (cmd) {
    case FS_IOC_GETFLAGS: {
        u32 flags = ubifs2ioctl(ubifs_inode(i)->flags);
        return put_user(flags, (u32*)arg) ? -EFAULT : 0;
    }
    case FS_IOC_SETFLAGS: {
        if (IS_RDONLY(i))
            return -EROFS;
        if (!inode_owner_or_capable(i))
            return -EACCES;
        u32 flags;
        if (get_user(flags, (u32*)arg))
            return -EFAULT;
        // On anything but a directory the bit is ignored rather than refused: 0x10008 is applied
        // as 0x8.
        if (!S_ISDIR(i->i_mode))
            flags &= ~FS_DIRSYNC_FL;
        int err = mnt_want_write_file(f);
        if (err)
            return err;
        // The result is kept in err so that write access is dropped on failure too.
        err = setflags(i, flags);
        mnt_drop_write_file(f);
        return err;
    }
    }
    return -ENOTTY;
}
