// /dev/autofs: a privileged daemon manages its autofs mounts through one
// ioctl without holding a file open on each mount's root, in particular
// to take over mounts that outlived an earlier daemon.
#include "autofs_i.h"

#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/jiffies.h>
#include <drelm/kdev_t.h>
#include <drelm/miscdevice.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

constexpr int AUTOFS_MINOR = 235;
constexpr unsigned CMD_VERSION = 0x71, CMD_OPENMOUNT = 0x74, CMD_CLOSEMOUNT = 0x75, CMD_CATATONIC = 0x79,
                   CMD_ISMOUNTPOINT = 0x7e, CMD_LAST_NUMBER = 0x85;

#define AUTOFS_WARN(fmt, ...) \
    printk(KERN_WARNING "pid %d: %s: " fmt "\n", task_pid_nr(current), __func__, ##__VA_ARGS__)

typedef int (*ioctl_fn)(file*, autofs_sbi*, autofs_dev_ioctl*);

int check_dev_ioctl_version(unsigned cmd, autofs_dev_ioctl* param)
{
    int err = 0;
    if (param->ver_major != AUTOFS_DEV_IOCTL_VERSION_MAJOR || param->ver_minor != AUTOFS_DEV_IOCTL_VERSION_MINOR) {
        AUTOFS_WARN("ioctl control interface version mismatch: kernel(%u.%u), user(%u.%u), cmd(%d)",
                    AUTOFS_DEV_IOCTL_VERSION_MAJOR, AUTOFS_DEV_IOCTL_VERSION_MINOR, param->ver_major,
                    param->ver_minor, cmd);
        err = -EINVAL;
    }
    param->ver_major = AUTOFS_DEV_IOCTL_VERSION_MAJOR;
    param->ver_minor = AUTOFS_DEV_IOCTL_VERSION_MINOR;
    return err;
}

int validate_dev_ioctl(unsigned cmd, autofs_dev_ioctl* param)
{
    int err = check_dev_ioctl_version(cmd, param);
    if (err) {
        AUTOFS_WARN("invalid device control module version supplied for cmd(0x%08x)", cmd);
        return err;
    }
    if (param->size > AUTOFS_DEV_IOCTL_SIZE) {
        size_t len = param->size - AUTOFS_DEV_IOCTL_SIZE;
        if (!memchr(param->path, 0, len)) {
            AUTOFS_WARN("path string terminator missing for cmd(0x%08x)", cmd);
            return -EINVAL;
        }
        if (!strchr(param->path, '/')) {
            AUTOFS_WARN("invalid path supplied for cmd(0x%08x)", cmd);
            return -EINVAL;
        }
    }
    return 0;
}

// The record in kernel memory, or an error pointer.  A record longer than
// a header and a path can be is refused before anything is allocated.
autofs_dev_ioctl* copy_dev_ioctl(autofs_dev_ioctl* in)
{
    autofs_dev_ioctl tmp;
    if (copy_from_user(&tmp, in, sizeof(tmp)))
        return (autofs_dev_ioctl*)ERR_PTR(-EFAULT);
    if (tmp.size < AUTOFS_DEV_IOCTL_SIZE)
        return (autofs_dev_ioctl*)ERR_PTR(-EINVAL);
    if (tmp.size > PATH_MAX + AUTOFS_DEV_IOCTL_SIZE)
        return (autofs_dev_ioctl*)ERR_PTR(-ENAMETOOLONG);
    auto* p = (autofs_dev_ioctl*)kmalloc(tmp.size, GFP_KERNEL);
    if (!p)
        return (autofs_dev_ioctl*)ERR_PTR(-ENOMEM);
    if (copy_from_user(p, in, tmp.size)) {
        kfree(p);
        return (autofs_dev_ioctl*)ERR_PTR(-EFAULT);
    }
    // The size is the one that was checked, whatever the second copy saw.
    p->size = tmp.size;
    return p;
}

bool test_by_dev(const path* p, void* data) { return p->dentry->d_sb->s_dev == *(dev_t*)data; }

bool test_by_type(const path* p, void* data)
{
    autofs_ino* ino = autofs4_dentry_ino(p->dentry);
    return ino && (ino->sbi->type & *(unsigned*)data);
}

// The outermost autofs mount stacked at the path that passes the test.
int find_autofs_mount(const char* pathname, path* res, bool (*test)(const path*, void*), void* data)
{
    path p;
    int err = kern_path(pathname, 0, &p);
    if (err)
        return err;
    err = -ENOENT;
    while (p.dentry == p.mnt->mnt_root) {
        if (p.dentry->d_sb->s_magic == AUTOFS_SUPER_MAGIC && test(&p, data)) {
            if (!err)
                path_put(res);
            path_get(&p);
            *res = p;
            err = 0;
        }
        if (!follow_up(&p))
            break;
    }
    path_put(&p);
    return err;
}

int autofs_dev_ioctl_protover(file*, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    param->protover.version = sbi->version;
    return 0;
}

int autofs_dev_ioctl_protosubver(file*, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    param->protosubver.sub_version = sbi->sub_version;
    return 0;
}

int autofs_dev_ioctl_openmount(file*, autofs_sbi*, autofs_dev_ioctl* param)
{
    if (!param->openmount.devid)
        return -EINVAL;
    param->ioctlfd = -1;
    dev_t devid = new_decode_dev(param->openmount.devid);
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    path p;
    int err = find_autofs_mount(param->path, &p, test_by_dev, &devid);
    if (err) {
        put_unused_fd(fd);
        return err;
    }
    file* filp = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    if (IS_ERR(filp)) {
        put_unused_fd(fd);
        return PTR_ERR(filp);
    }
    fd_install(fd, filp);
    param->ioctlfd = fd;
    return 0;
}

int autofs_dev_ioctl_closemount(file*, autofs_sbi*, autofs_dev_ioctl* param)
{
    return sys_close(param->ioctlfd);
}

int autofs_dev_ioctl_ready(file*, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    return autofs4_wait_release(sbi, param->ready.token, 0);
}

int autofs_dev_ioctl_fail(file*, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    int status = param->fail.status ? param->fail.status : -ENOENT;
    return autofs4_wait_release(sbi, param->fail.token, status);
}

int autofs_dev_ioctl_setpipefd(file*, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    int pipefd = param->setpipefd.pipefd;
    if (pipefd == -1)
        return -EINVAL;
    mutex_guard g(&sbi->wq_mutex);
    int err = 0;
    if (!sbi->catatonic) {
        err = -EBUSY;
    } else if (file* pipe = fget(pipefd); !pipe) {
        err = -EBADF;
    } else if (!autofs4_is_pipe(pipe)) {
        fput(pipe);
        err = -EPIPE;
    } else {
        pipe->f_flags |= O_DIRECT;
        sbi->oz_pgrp = autofs4_current_pgrp();
        sbi->pipefd = pipefd;
        sbi->pipe = pipe;
        sbi->catatonic = 0;
    }
    return err;
}

int autofs_dev_ioctl_catatonic(file*, autofs_sbi* sbi, autofs_dev_ioctl*)
{
    autofs4_catatonic_mode(sbi);
    return 0;
}

int autofs_dev_ioctl_timeout(file*, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    unsigned long timeout = (unsigned long)param->timeout.timeout;
    param->timeout.timeout = sbi->exp_timeout / HZ;
    sbi->exp_timeout = timeout * HZ;
    return 0;
}

int autofs_dev_ioctl_requester(file*, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    if (param->size <= AUTOFS_DEV_IOCTL_SIZE)
        return -EINVAL;
    dev_t devid = sbi->sb->s_dev;
    param->requester.uid = param->requester.gid = (u32)-1;
    path p;
    int err = find_autofs_mount(param->path, &p, test_by_dev, &devid);
    if (err)
        return err;
    if (autofs_ino* ino = autofs4_dentry_ino(p.dentry)) {
        autofs4_expire_wait(p.dentry);
        spin_lock(&sbi->fs_lock);
        param->requester.uid = ino->uid;
        param->requester.gid = ino->gid;
        spin_unlock(&sbi->fs_lock);
    }
    path_put(&p);
    return 0;
}

int autofs_dev_ioctl_expire(file* fp, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    return autofs4_do_expire_multi(sbi->sb, fp->f_path.mnt, sbi, param->expire.how);
}

int autofs_dev_ioctl_askumount(file* fp, autofs_sbi*, autofs_dev_ioctl* param)
{
    param->askumount.may_umount = may_umount(fp->f_path.mnt) ? 1 : 0;
    return 0;
}

int autofs_dev_ioctl_ismountpoint(file* fp, autofs_sbi* sbi, autofs_dev_ioctl* param)
{
    if (param->size <= AUTOFS_DEV_IOCTL_SIZE)
        return -EINVAL;
    unsigned int type = param->in.type;
    param->out.devid = 0;
    param->out.magic = 0;
    u32 devid = 0, magic = 0;
    path p;
    int err;
    if (!fp || param->ioctlfd == -1) {
        err = type == 0 ? kern_path(param->path, LOOKUP_FOLLOW, &p)
                        : find_autofs_mount(param->path, &p, test_by_type, &type);
        if (err)
            return err;
        devid = autofs4_encode_dev(p.dentry->d_sb->s_dev);
        err = 0;
        if (p.mnt->mnt_root == p.dentry) {
            err = 1;
            magic = p.dentry->d_sb->s_magic;
        }
    } else {
        dev_t dev = sbi->sb->s_dev;
        err = find_autofs_mount(param->path, &p, test_by_dev, &dev);
        if (err)
            return err;
        devid = autofs4_encode_dev(dev);
        err = have_submounts(p.dentry);
        if (follow_down_one(&p))
            magic = p.dentry->d_sb->s_magic;
    }
    param->out.devid = devid;
    param->out.magic = magic;
    path_put(&p);
    return err;
}

constexpr ioctl_fn _ioctls[AUTOFS_DEV_IOCTL_IOC_COUNT] = {
    nullptr,
    autofs_dev_ioctl_protover,
    autofs_dev_ioctl_protosubver,
    autofs_dev_ioctl_openmount,
    autofs_dev_ioctl_closemount,
    autofs_dev_ioctl_ready,
    autofs_dev_ioctl_fail,
    autofs_dev_ioctl_setpipefd,
    autofs_dev_ioctl_catatonic,
    autofs_dev_ioctl_timeout,
    autofs_dev_ioctl_requester,
    autofs_dev_ioctl_expire,
    autofs_dev_ioctl_askumount,
    autofs_dev_ioctl_ismountpoint,
};

ioctl_fn lookup_dev_ioctl(unsigned cmd)
{
    unsigned idx = cmd - AUTOFS_DEV_IOCTL_IOC_FIRST;
    return idx < AUTOFS_DEV_IOCTL_IOC_COUNT ? _ioctls[idx] : nullptr;
}

// The autofs mount a file lies on, or none.
autofs_sbi* autofs_dev_ioctl_sbi(file* f)
{
    super_block* sb = file_inode(f)->i_sb;
    return sb->s_magic == AUTOFS_SUPER_MAGIC ? autofs4_sbi(sb) : nullptr;
}

long _autofs_dev_ioctl(unsigned int command, autofs_dev_ioctl* user)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned cmd = command & 0xff;
    if (((command >> 8) & 0xff) != 0x93 || cmd < CMD_VERSION || cmd > CMD_LAST_NUMBER)
        return -ENOTTY;

    autofs_dev_ioctl* param = copy_dev_ioctl(user);
    if (IS_ERR(param))
        return PTR_ERR(param);

    long err = validate_dev_ioctl(command, param);
    file* fp = nullptr;
    if (err) {
        // The caller learns the versions this kernel speaks.
        if (copy_to_user(user, param, 2 * sizeof(u32)))
            err = -EFAULT;
        kfree(param);
        return err;
    }
    if (cmd != CMD_VERSION) {
        ioctl_fn fn = lookup_dev_ioctl(cmd);
        if (!fn) {
            AUTOFS_WARN("unknown command 0x%08x", command);
            kfree(param);
            return -ENOTTY;
        }
        autofs_sbi* sbi = nullptr;
        if (cmd != CMD_OPENMOUNT && cmd != CMD_CLOSEMOUNT) {
            fp = fget(param->ioctlfd);
            if (!fp) {
                if (cmd != CMD_ISMOUNTPOINT)
                    err = -EBADF;
            } else if (!fp->f_op) {
                err = -ENOTTY;
            } else if (!(sbi = autofs_dev_ioctl_sbi(fp)) || sbi->magic != AUTOFS_SBI_MAGIC) {
                err = -EINVAL;
            } else if (!autofs4_oz_mode(sbi) && cmd != CMD_CATATONIC) {
                // Anyone privileged may make a mount catatonic, to take it over.
                err = -EACCES;
            }
        }
        if (!err)
            err = fn(fp, sbi, param);
        if (fp)
            fput(fp);
    }
    if (err >= 0 && copy_to_user(user, param, AUTOFS_DEV_IOCTL_SIZE))
        err = -EFAULT;
    kfree(param);
    return err;
}

long autofs_dev_ioctl_entry(file*, unsigned int command, unsigned long u)
{
    return _autofs_dev_ioctl(command, (struct autofs_dev_ioctl*)u);
}

const file_operations _dev_ioctl_fops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = autofs_dev_ioctl_entry,
};

miscdevice _autofs_dev_ioctl_misc = {
    .minor = AUTOFS_MINOR,
    .name = "autofs",
    .fops = &_dev_ioctl_fops,
    .nodename = "autofs",
};

}  // namespace

extern "C" {

int autofs_dev_ioctl_init(void)
{
    int r = misc_register(&_autofs_dev_ioctl_misc);
    if (r)
        printk(KERN_ERR "pid %d: %s: misc_register failed for control device\n", task_pid_nr(current), __func__);
    return r;
}

void autofs_dev_ioctl_exit(void) { misc_deregister(&_autofs_dev_ioctl_misc); }

}  // extern "C"
