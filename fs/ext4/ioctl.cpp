// ioctl requests on ext4 files and directories: the inode flags and
// generation, conversion to extents, forcing out delayed allocations and
// trimming free space, online resize and moving extents between files.
#include <drelm/blkdev.h>
#include <drelm/capability.h>
#include <drelm/mount.h>
#include <asm/uaccess.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include "move_extent.h"
#include "resize.h"

namespace {

// Request numbers: direction, argument size, type letter and number.
constexpr unsigned int EXT4_IOC_GETFLAGS = 0x40046601;
constexpr unsigned int EXT4_IOC_SETFLAGS = 0x80046602;
constexpr unsigned int EXT4_IOC_GETVERSION = 0x40046603;
// The old pair differs from the current one only in its low two bytes: type 0x76 ('v') instead of
// 0x66 ('f'), and numbers 1 and 2 instead of 3 and 4. Both spellings reach the same code in
// ext4_ioctl.
constexpr unsigned int EXT4_IOC_GETVERSION_OLD = 0x40047601;
constexpr unsigned int EXT4_IOC_SETVERSION = 0x80046604;
constexpr unsigned int EXT4_IOC_SETVERSION_OLD = 0x80047602;
constexpr unsigned int EXT4_IOC_MIGRATE = 0x20006609;
constexpr unsigned int EXT4_IOC_ALLOC_DA_BLKS = 0x2000660C;
constexpr unsigned int EXT4_IOC_GROUP_EXTEND = 0x80046607;
// The size field is 0x28, so 40 bytes, and has to agree with the structure that
// ext4_ioctl_group_add copies in. Changing that structure's size would change the request number.
constexpr unsigned int EXT4_IOC_GROUP_ADD = 0x80286608;
constexpr unsigned int EXT4_IOC_MOVE_EXT = 0xC028660F;
constexpr unsigned int EXT4_IOC_RESIZE_FS = 0x80086610;
constexpr unsigned int FITRIM = 0xC0185879;

// What a flag word may hold for this kind of inode.
u32 ext4_mask_flags(umode_t mode, u32 flags)
{
    // Bits that don't suit the inode are dropped silently rather than refused. A regular file
    // asked for EXT4_DIRSYNC_FL | EXT4_NODUMP_FL gets just EXT4_NODUMP_FL, while a directory keeps
    // both.
    if (S_ISDIR(mode))
        return flags;
    if (S_ISREG(mode))
        return flags & ~(EXT4_DIRSYNC_FL | EXT4_TOPDIR_FL);
    return flags & (EXT4_NODUMP_FL | EXT4_NOATIME_FL);
}

// One journalled update of the inode: the change is made by `apply`
// between reserving the inode and marking it dirty.
template <typename Fn>
int ext4_update_inode(inode* i, Fn apply)
{
    // One block of credit is enough because the only metadata written under this handle is the
    // block holding the inode. An `apply` that touched other blocks would need more.
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 1);
    if (IS_ERR(handle))
        return PTR_ERR(handle);
    // A synchronous inode makes its handle synchronous too, so the stop below waits for the
    // commit.
    if (IS_SYNC(i))
        ext4_handle_sync(handle);
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, i, &iloc);
    if (!err) {
        // Runs only once write access to the inode's block is held, and has no way to report
        // failure, so callers do their checks beforehand.
        apply();
        i->i_ctime = ext4_current_time(i);
        err = ext4_mark_iloc_dirty(handle, i, &iloc);
    }
    // The handle is stopped on the failure path as well, or the transaction could never commit.
    // The earlier error wins over the one from stopping.
    int err2 = ext4_journal_stop(handle);
    return err ? err : err2;
}

int ext4_ioctl_setflags(file* f, unsigned long arg)
{
    inode* i = file_inode(f);
    ext4_incore_inode* ei = EXT4_I(i);

    if (!inode_owner_or_capable(i))
        return -EACCES;
    u32 flags;
    // Read before i_mutex is taken, so a page fault on the user's address is not served under the
    // lock.
    if (get_user(flags, (u32*)arg))
        return -EFAULT;
    // Declared before the mutex guard, so on return the mutex is released first and write access
    // to the mount last.
    mnt_file_write_guard mw(f);
    if (mw.error())
        return mw.error();
    flags = ext4_mask_flags(i->i_mode, flags);

    mutex_guard g(&i->i_mutex);
    // The flags of a quota file are the quota code's own.
    if (i->i_flags & S_NOQUOTA)
        return -EPERM;
    // Sampled under i_mutex, since the checks below compare old and new bits. Only a change needs
    // privilege: sending back an immutable bit that is already set gives an XOR of 0 and passes.
    u32 oldflags = (u32)ei->i_flags;

    // Immutable and append-only are the administrator's; data journalling
    // costs the whole volume, so it needs the resource privilege.
    if ((flags ^ oldflags) & (EXT4_APPEND_FL | EXT4_IMMUTABLE_FL))
        if (!capable(CAP_DRELM_IMMUTABLE))
            return -EPERM;
    bool jflag_changed = (flags ^ oldflags) & EXT4_JOURNAL_DATA_FL;
    if (jflag_changed && !capable(CAP_SYS_RESOURCE))
        return -EPERM;

    // The extent bit only ever turns on, and then by converting the file.
    bool migrate = false;
    // A caller must therefore send the extent bit back for a file that already has it; leaving it
    // out is refused, not ignored.
    if (oldflags & EXT4_EXTENTS_FL) {
        if (!(flags & EXT4_EXTENTS_FL))
            return -EOPNOTSUPP;
    } else if (flags & EXT4_EXTENTS_FL) {
        migrate = true;
        // Cleared so that the update below can't mark the file as extent-mapped while its blocks
        // are still mapped the old way. The conversion runs last.
        flags &= ~EXT4_EXTENTS_FL;
    }

    // This bit can be kept or cleared but not newly set. Clearing it goes through a truncate
    // first.
    if (flags & EXT4_EOFBLOCKS_FL) {
        if (!ext4_test_inode_flag(i, EXT4_INODE_EOFBLOCKS))
            return -EOPNOTSUPP;
    } else if (oldflags & EXT4_EOFBLOCKS_FL) {
        ext4_truncate(i);
    }

    int err = ext4_update_inode(i, [&] {
        // Visits all 32 bits and ends when the shift pushes the top bit out and leaves 0. Bits
        // outside the modifiable mask keep their current value, whatever the caller sent.
        for (u32 bit = 1; bit; bit <<= 1) {
            if (!(EXT4_FL_USER_MODIFIABLE & bit))
                continue;
            if (flags & bit)
                ei->i_flags |= bit;
            else
                ei->i_flags &= ~(unsigned long)bit;
        }
        // Carries the new bits over to the VFS inode's own i_flags, which generic code tests.
        ext4_set_inode_flags(i);
    });
    if (err)
        return err;
    // This and the migration run after the update's handle is stopped but still under i_mutex. If
    // either fails, the flag changes already made are not undone.
    if (jflag_changed)
        err = ext4_change_inode_journal_flag(i, flags & EXT4_JOURNAL_DATA_FL);
    if (!err && migrate)
        err = ext4_ext_migrate(i);
    return err;
}

int ext4_ioctl_setversion(file* f, unsigned long arg)
{
    inode* i = file_inode(f);
    super_block* sb = i->i_sb;

    if (!inode_owner_or_capable(i))
        return -EPERM;
    // With metadata checksums the generation is part of the seed for the inode's checksums, so
    // changing it alone would invalidate them.
    if (ext4_has_metadata_csum(sb)) {
        ext4_warning(sb, "Setting inode version is not supported with metadata_csum enabled.");
        return -ENOTTY;
    }
    mnt_file_write_guard mw(f);
    if (mw.error())
        return mw.error();
    u32 generation;
    if (get_user(generation, (u32*)arg))
        return -EFAULT;

    mutex_guard g(&i->i_mutex);
    return ext4_update_inode(i, [&] { i->i_generation = generation; });
}

int ext4_ioctl_trim(file* f, unsigned long arg)
{
    super_block* sb = file_inode(f)->i_sb;
    request_queue* q = bdev_get_queue(sb->s_bdev);

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!blk_queue_discard(q))
        return -EOPNOTSUPP;
    fstrim_range range;
    if (copy_from_user(&range, (void*)arg, sizeof(range)))
        return -EFAULT;
    // The device can't discard less than its granularity, so smaller extents aren't worth trying:
    // a minlen of 512 on a device with 4096 becomes 4096.
    if (range.minlen < q->limits.discard_granularity)
        range.minlen = q->limits.discard_granularity;
    int ret = ext4_trim_fs(sb, &range);
    if (ret < 0)
        return ret;
    // The caller gets the range back as it now stands, including a raised minlen.
    if (copy_to_user((void*)arg, &range, sizeof(range)))
        return -EFAULT;
    return 0;
}

bool ext4_bigalloc(super_block* sb)
{
    return EXT4_HAS_RO_COMPAT_FEATURE(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC);
}

// Makes the new geometry durable before the request returns.
int ext4_resize_flush(super_block* sb, int err)
{
    // A volume without a journal has nothing to flush, and `err` passes through unchanged.
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    if (journal) {
        // Holding off new handles lets the flush empty the journal. It runs even when the resize
        // failed, but its own error is reported only if there was none before.
        jbd2_journal_lock_updates(journal);
        int err2 = jbd2_journal_flush(journal);
        jbd2_journal_unlock_updates(journal);
        if (!err)
            err = err2;
    }
    return err;
}

// New groups whose inode tables were left to be zeroed later get them
// zeroed in the background, as at mount.
int ext4_resize_lazy_init(super_block* sb, ext4_group_t first)
{
    if (!ext4_has_group_desc_csum(sb) || !test_opt(sb, INIT_INODE_TABLE))
        return 0;
    return ext4_register_li_request(sb, first);
}

// Holds the volume's resize for as long as it lives.
using resize_guard = checked_lock_guard<super_block, ext4_resize_begin, ext4_resize_end>;
// The guard must be a named local whose error() is checked, as the resize functions below do,
// because taking it can fail.
static_assert(is_scope_holder_v<resize_guard>);

int ext4_ioctl_group_extend(file* f, unsigned long arg)
{
    super_block* sb = file_inode(f)->i_sb;
    resize_guard rg(sb);
    if (rg.error())
        return rg.error();
    u32 n_blocks_count;
    if (get_user(n_blocks_count, (u32*)arg))
        return -EFAULT;
    if (ext4_bigalloc(sb)) {
        ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
        return -EOPNOTSUPP;
    }
    mnt_file_write_guard mw(f);
    if (mw.error())
        return mw.error();
    int err = ext4_group_extend(sb, EXT4_SB(sb)->s_es, n_blocks_count);
    return ext4_resize_flush(sb, err);
}

int ext4_ioctl_group_add(file* f, unsigned long arg)
{
    super_block* sb = file_inode(f)->i_sb;
    resize_guard rg(sb);
    if (rg.error())
        return rg.error();
    ext4_new_group_input input;
    if (copy_from_user(&input, (void*)arg, sizeof(input)))
        return -EFAULT;
    if (ext4_bigalloc(sb)) {
        ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
        return -EOPNOTSUPP;
    }
    int err;
    {
        // The inner scope gives up write access to the mount before the lazy initialisation is
        // registered, while the resize guard stays held to the end.
        mnt_file_write_guard mw(f);
        if (mw.error())
            return mw.error();
        err = ext4_resize_flush(sb, ext4_group_add(sb, &input));
    }
    if (!err)
        err = ext4_resize_lazy_init(sb, input.group);
    return err;
}

int ext4_ioctl_resize_fs(file* f, unsigned long arg)
{
    super_block* sb = file_inode(f)->i_sb;
    u64 n_blocks_count;
    if (copy_from_user(&n_blocks_count, (void*)arg, sizeof(n_blocks_count)))
        return -EFAULT;
    if (ext4_bigalloc(sb)) {
        ext4_msg(sb, KERN_ERR, "Online resizing not (yet) supported with bigalloc");
        return -EOPNOTSUPP;
    }
    // Remembers the group count before growth, to find the first new group later.
    ext4_group_t o_group = EXT4_SB(sb)->s_groups_count;
    resize_guard rg(sb);
    if (rg.error())
        return rg.error();
    int err;
    {
        mnt_file_write_guard mw(f);
        if (mw.error())
            return mw.error();
        err = ext4_resize_flush(sb, ext4_resize_fs(sb, n_blocks_count));
    }
    // Growing from 8 groups to 10 registers from group 8. Growth that only fills out the last
    // group leaves the count alone and registers nothing.
    if (!err && o_group < EXT4_SB(sb)->s_groups_count)
        err = ext4_resize_lazy_init(sb, o_group);
    return err;
}

int ext4_ioctl_move_ext(file* f, unsigned long arg)
{
    super_block* sb = file_inode(f)->i_sb;
    if (!(f->f_mode & FMODE_READ) || !(f->f_mode & FMODE_WRITE))
        return -EBADF;
    move_extent me;
    if (copy_from_user(&me, (void*)arg, sizeof(me)))
        return -EFAULT;
    // Whatever count the caller passed in is discarded, so a move that fails early reports 0.
    me.moved_len = 0;
    // Takes a reference on the donor. From here errors go through `err` instead of returning, so
    // that every path reaches fput.
    file* donor = fget(me.donor_fd);
    if (!donor)
        return -EBADF;
    int err = 0;
    if (!(donor->f_mode & FMODE_WRITE)) {
        err = -EBADF;
    } else if (ext4_bigalloc(sb)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
        err = -EOPNOTSUPP;
    } else {
        mnt_file_write_guard mw(f);
        err = mw.error();
        if (!err)
            err = ext4_move_extents(f, donor, me.orig_start, me.donor_start, me.len, &me.moved_len);
        // Copied back even when the move failed, so the caller still sees the count in moved_len.
        if (copy_to_user((void*)arg, &me, sizeof(me)))
            err = -EFAULT;
    }
    fput(donor);
    return err;
}

}  // namespace

extern "C" long ext4_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    inode* i = file_inode(f);

    switch (cmd) {
    case EXT4_IOC_GETFLAGS:
        // Brings the ext4 flag word up to date with the VFS inode's flags before it is read.
        ext4_get_inode_flags(EXT4_I(i));
        return put_user((u32)(EXT4_I(i)->i_flags & EXT4_FL_USER_VISIBLE), (u32*)arg) ? -EFAULT : 0;
    case EXT4_IOC_SETFLAGS:
        return ext4_ioctl_setflags(f, arg);
    case EXT4_IOC_GETVERSION:
    case EXT4_IOC_GETVERSION_OLD:
        return put_user((u32)i->i_generation, (u32*)arg) ? -EFAULT : 0;
    case EXT4_IOC_SETVERSION:
    case EXT4_IOC_SETVERSION_OLD:
        return ext4_ioctl_setversion(f, arg);
    case EXT4_IOC_MIGRATE: {
        if (!inode_owner_or_capable(i))
            return -EACCES;
        mnt_file_write_guard mw(f);
        if (mw.error())
            return mw.error();
        // ext4_ext_migrate is entered with i_mutex held here, just as it is from the flag-setting
        // path.
        mutex_guard g(&i->i_mutex);
        return ext4_ext_migrate(i);
    }
    case EXT4_IOC_ALLOC_DA_BLKS: {
        if (!inode_owner_or_capable(i))
            return -EACCES;
        mnt_file_write_guard mw(f);
        if (mw.error())
            return mw.error();
        return ext4_alloc_da_blocks(i);
    }
    case FITRIM:
        return ext4_ioctl_trim(f, arg);
    case EXT4_IOC_GROUP_EXTEND:
        return ext4_ioctl_group_extend(f, arg);
    case EXT4_IOC_GROUP_ADD:
        return ext4_ioctl_group_add(f, arg);
    case EXT4_IOC_RESIZE_FS:
        return ext4_ioctl_resize_fs(f, arg);
    case EXT4_IOC_MOVE_EXT:
        return ext4_ioctl_move_ext(f, arg);
    }
    return -ENOTTY;
}
