// The generic part of ioctl: the commands the file layer answers itself
// before a file's own handler sees the request.
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/spinlock.h>
#include <drelm/stat.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned int FIOCLEX = 0x6601;
constexpr unsigned int FIONCLEX = 0x6602;
constexpr unsigned int FIOASYNC = 0x667d;
constexpr unsigned int FIONBIO = 0x667e;
constexpr unsigned int FIONREAD = 0x467f;
constexpr unsigned int FIGETBSZ = 0x20000002;
constexpr unsigned int FIFREEZE = 0xc0045877;
constexpr unsigned int FITHAW = 0xc0045878;

long vfs_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op || !filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}

int ioctl_fionbio(file* filp, int* argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    spin_lock(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    spin_unlock(&filp->f_lock);
    return 0;
}

int ioctl_fioasync(unsigned int fd, file* filp, int* argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    unsigned int flag = on ? FASYNC : 0;
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (!filp->f_op || !filp->f_op->fasync)
            return -ENOTTY;
        int error = filp->f_op->fasync(fd, filp, on);
        return error < 0 ? error : 0;
    }
    return 0;
}

// The commands that only regular files answer here; other files take them
// to their own handler.
long file_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    inode* ino = file_inode(filp);
    int* p = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case FIONREAD:
        return put_user(static_cast<int>(i_size_read(ino) - filp->f_pos), p);
    }
    return vfs_ioctl(filp, cmd, arg);
}

// Freezing needs the filesystem's own freeze operation: the generic
// protocol alone would stop writers but leave its state unsettled.
int ioctl_fsfreeze(file* filp)
{
    super_block* sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!sb->s_op->freeze_fs)
        return -EOPNOTSUPP;
    return freeze_super(sb);
}

int ioctl_fsthaw(file* filp)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return thaw_super(file_inode(filp)->i_sb);
}

}  // namespace

// FIOQSIZE, FS_IOC_FIEMAP, FIBMAP and the preallocation requests are
// answered here as their file-system helpers arrive.
extern "C" int do_vfs_ioctl(file* filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int* argp = reinterpret_cast<int*>(arg);
    inode* ino = file_inode(filp);
    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, argp);
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FIGETBSZ:
        return put_user(static_cast<int>(ino->i_sb->s_blocksize), argp);
    default:
        if (S_ISREG(ino->i_mode))
            return file_ioctl(filp, cmd, arg);
        return vfs_ioctl(filp, cmd, arg);
    }
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int fput_needed;
    file* filp = fget_light(fd, &fput_needed);
    if (!filp)
        return -EBADF;
    long error = do_vfs_ioctl(filp, fd, cmd, arg);
    fput_light(filp, fput_needed);
    return error;
}
