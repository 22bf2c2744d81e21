// HFS+ ioctl requests on files and folders: the immutable, append-only
// and no-dump flags, and blessing a file as the volume's boot file.
#include "hfsplus_fs.h"
#include <drelm/capability.h>
#include <drelm/mount.h>
#include <asm/uaccess.h>

namespace {

int hfsplus_ioctl_bless(file* f)
{
    dentry* d = f->f_path.dentry;
    hfsplus_volume* sbi = HFSPLUS_SB(d->d_sb);
    u32 cnid = hfsplus_dentry_cnid(d);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;

    mutex_guard g(&sbi->vh_mutex);
    __be32 folder = cpu_to_be32((u32)d->d_parent->d_inode->i_ino);
    // The folder that holds the boot file (twice, as the format asks) and
    // the boot file's own entry, which for a hard link is the link record.
    for (hfsplus_vh* vh : {sbi->header, sbi->backup_header}) {
        vh->finder_info[0] = folder;
        vh->finder_info[1] = cpu_to_be32(cnid);
        vh->finder_info[5] = folder;
    }
    // The next sync writes the backup copy as well.
    set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
    return 0;
}

int hfsplus_ioctl_getflags(file* f, int* user_flags)
{
    inode* i = file_inode(f);
    unsigned int flags = 0;
    if (i->i_flags & S_IMMUTABLE)
        flags |= FS_IMMUTABLE_FL;
    if (i->i_flags & S_APPEND)
        flags |= FS_APPEND_FL;
    if (HFSPLUS_I(i)->userflags & HFSPLUS_FLG_NODUMP)
        flags |= FS_NODUMP_FL;
    return put_user((int)flags, user_flags) ? -EFAULT : 0;
}

int hfsplus_ioctl_setflags(file* f, int* user_flags)
{
    inode* i = file_inode(f);
    hfsplus_inode* hip = HFSPLUS_I(i);
    int err = mnt_want_write_file(f);
    if (err)
        return err;
    struct [[nodiscard]] write_release {
        file* f;
        explicit write_release(file* held) : f(held) {}
        ~write_release() { mnt_drop_write_file(f); }
        write_release(const write_release&) = delete;
        write_release& operator=(const write_release&) = delete;
    } release{f};

    if (!inode_owner_or_capable(i))
        return -EACCES;
    int value;
    if (get_user(value, user_flags))
        return -EFAULT;
    unsigned int flags = (unsigned int)value;

    mutex_guard g(&i->i_mutex);
    if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) || (i->i_flags & (S_IMMUTABLE | S_APPEND))) {
        if (!capable(CAP_DRELM_IMMUTABLE))
            return -EPERM;
    }
    if (flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL))
        return -EOPNOTSUPP;

    if (flags & FS_IMMUTABLE_FL)
        i->i_flags |= S_IMMUTABLE;
    else
        i->i_flags &= ~S_IMMUTABLE;
    if (flags & FS_APPEND_FL)
        i->i_flags |= S_APPEND;
    else
        i->i_flags &= ~S_APPEND;
    if (flags & FS_NODUMP_FL)
        hip->userflags |= HFSPLUS_FLG_NODUMP;
    else
        hip->userflags &= (u8)~HFSPLUS_FLG_NODUMP;
    i->i_ctime = hfsplus_now_sec();
    mark_inode_dirty(i);
    return 0;
}

}  // namespace

long hfsplus_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case HFSPLUS_IOC_EXT2_GETFLAGS:
        return hfsplus_ioctl_getflags(f, reinterpret_cast<int*>(arg));
    case HFSPLUS_IOC_EXT2_SETFLAGS:
        return hfsplus_ioctl_setflags(f, reinterpret_cast<int*>(arg));
    case HFSPLUS_IOC_BLESS:
        return hfsplus_ioctl_bless(f);
    default:
        return -ENOTTY;
    }
}
