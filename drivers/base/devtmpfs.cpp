// The kernel-maintained device directory: a tmpfs instance in which every
// device with a number gets its node while it exists.  The kernel thread
// "kdevtmpfs" owns a private mount of it and makes and removes the nodes;
// the device core hands it requests and waits for each.
#include "base.h"

#include <drelm/completion.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/fs_struct.h>
#include <drelm/init.h>
#include <drelm/kthread.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/path.h>
#include <drelm/sched.h>
#include <drelm/shmem_fs.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/syscalls.h>

// A private copy of the mount namespace for the thread.
#define CLONE_NEWNS 0x00020000

// Null while the service is not running; its address marks the inodes the
// thread made.
static task_struct* thread;

static int mount_dev = 1;

static DEFINE_SPINLOCK(req_lock);

// A request lives on the requester's stack until the thread completes it.
struct devtmpfs_req {
    devtmpfs_req* next;
    completion done;
    int err;
    const char* name;
    umode_t mode;  // 0: remove the node
    device* dev;
};

static devtmpfs_req* requests;

static DECLARE_COMPLETION(setup_done);

static int __init mount_param(char* str)
{
    mount_dev = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

static dentry* dev_mount(file_system_type* fs_type, int flags, const char*, void* data)
{
    // One tree for the thread's mount and every /dev.
    return mount_single(fs_type, flags, data, shmem_fill_super);
}

static file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
};

static bool is_blockdev(device* dev) { return &block_class && dev->dev_class == &block_class; }

static int devtmpfs_submit(devtmpfs_req* req)
{
    init_completion(&req->done);
    spin_lock(&req_lock);
    req->next = requests;
    requests = req;
    spin_unlock(&req_lock);

    wake_up_process(thread);
    wait_for_completion(&req->done);
    return req->err;
}

extern "C" int devtmpfs_create_node(device* dev)
{
    if (!thread)
        return 0;

    devtmpfs_req req;
    const char* tmp = nullptr;
    req.mode = 0;
    req.name = device_get_devnode(dev, &req.mode, &tmp);
    if (!req.name)
        return -ENOMEM;
    if (req.mode == 0)
        req.mode = 0600;
    req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
    req.dev = dev;

    int err = devtmpfs_submit(&req);
    kfree(tmp);
    return err;
}

extern "C" int devtmpfs_delete_node(device* dev)
{
    if (!thread)
        return 0;

    devtmpfs_req req;
    const char* tmp = nullptr;
    req.name = device_get_devnode(dev, nullptr, &tmp);
    if (!req.name)
        return -ENOMEM;
    req.mode = 0;
    req.dev = dev;

    int err = devtmpfs_submit(&req);
    kfree(tmp);
    return err;
}

// Marks an inode as made by the thread.
static void mark_kernel_created(dentry* d) { d->d_inode->i_private = &thread; }
static bool kernel_created(inode* i) { return i->i_private == &thread; }

static int dev_mkdir(const char* name, umode_t mode)
{
    path p;
    dentry* d = kern_path_create(AT_FDCWD, name, &p, LOOKUP_DIRECTORY);
    if (IS_ERR(d))
        return PTR_ERR(d);
    int err = vfs_mkdir(p.dentry->d_inode, d, mode);
    if (!err)
        mark_kernel_created(d);
    done_path_create(&p, d);
    return err;
}

// Makes every missing directory of the path, left to right.
static int create_path(const char* nodepath)
{
    char* pathbuf = kstrdup(nodepath, GFP_KERNEL);
    if (!pathbuf)
        return -ENOMEM;
    int err = 0;
    for (char* s = pathbuf; (s = strchr(s, '/'));) {
        s[0] = '\0';
        err = dev_mkdir(pathbuf, 0755);
        if (err && err != -EEXIST)
            break;
        s[0] = '/';
        s++;
    }
    kfree(pathbuf);
    return err;
}

static int handle_create(const char* nodename, umode_t mode, device* dev)
{
    path p;
    dentry* d = kern_path_create(AT_FDCWD, nodename, &p, 0);
    if (d == ERR_PTR(-ENOENT)) {
        create_path(nodename);
        d = kern_path_create(AT_FDCWD, nodename, &p, 0);
    }
    if (IS_ERR(d))
        return PTR_ERR(d);

    int err = vfs_mknod(p.dentry->d_inode, d, mode, dev->devt);
    if (!err) {
        // Set again, so that no umask narrows it.
        iattr newattrs = {};
        newattrs.ia_mode = mode;
        newattrs.ia_valid = ATTR_MODE;
        mutex_lock(&d->d_inode->i_mutex);
        notify_change(d, &newattrs);
        mutex_unlock(&d->d_inode->i_mutex);
        mark_kernel_created(d);
    }
    done_path_create(&p, d);
    return err;
}

static int dev_rmdir(const char* name)
{
    path parent;
    dentry* d = kern_path_locked(name, &parent);
    if (IS_ERR(d))
        return PTR_ERR(d);
    int err;
    if (d->d_inode)
        err = kernel_created(d->d_inode) ? vfs_rmdir(parent.dentry->d_inode, d) : -EPERM;
    else
        err = -ENOENT;
    dput(d);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);
    return err;
}

// Removes the kernel-made directories of the path that are empty now,
// innermost first.
static int delete_path(const char* nodepath)
{
    char* pathbuf = kstrdup(nodepath, GFP_KERNEL);
    if (!pathbuf)
        return -ENOMEM;
    int err = 0;
    for (;;) {
        char* base = strrchr(pathbuf, '/');
        if (!base)
            break;
        base[0] = '\0';
        err = dev_rmdir(pathbuf);
        if (err)
            break;
    }
    kfree(pathbuf);
    return err;
}

// Only the node the thread made for this device is removed; one user
// space put in its place stays.
static bool dev_mynode(device* dev, inode* i, stat_result* st)
{
    if (!kernel_created(i))
        return false;
    if (is_blockdev(dev) ? !S_ISBLK(st->sr_mode) : !S_ISCHR(st->sr_mode))
        return false;
    return st->sr_rdev == dev->devt;
}

static int handle_remove(const char* nodename, device* dev)
{
    path parent;
    dentry* d = kern_path_locked(nodename, &parent);
    if (IS_ERR(d))
        return PTR_ERR(d);

    int err;
    if (d->d_inode) {
        stat_result st;
        path p = {parent.mnt, d};
        err = vfs_getattr(&p, &st);
        if (!err && dev_mynode(dev, d->d_inode, &st)) {
            // Other hard links to it become useless.
            iattr newattrs = {};
            newattrs.ia_uid = 0;
            newattrs.ia_gid = 0;
            newattrs.ia_mode = st.sr_mode & ~0777;
            newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
            mutex_lock(&d->d_inode->i_mutex);
            notify_change(d, &newattrs);
            mutex_unlock(&d->d_inode->i_mutex);
            err = vfs_unlink(parent.dentry->d_inode, d);
        }
    } else {
        err = -ENOENT;
    }
    dput(d);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);

    if (strchr(nodename, '/'))
        delete_path(nodename);
    return err;
}

static int handle(const char* name, umode_t mode, device* dev)
{
    return mode ? handle_create(name, mode, dev) : handle_remove(name, dev);
}

static int devtmpfsd(void* p)
{
    char options[] = "mode=0755";
    int* err = static_cast<int*>(p);

    *err = sys_unshare(CLONE_NEWNS);
    if (*err)
        goto out;
    *err = sys_mount("devtmpfs", "/", "devtmpfs", MS_SILENT, options);
    if (*err)
        goto out;
    // From here on every node path is relative to the devtmpfs root.
    sys_chdir("/..");
    sys_chroot(".");
    complete(&setup_done);

    for (;;) {
        spin_lock(&req_lock);
        while (requests) {
            devtmpfs_req* req = requests;
            requests = nullptr;
            spin_unlock(&req_lock);
            while (req) {
                devtmpfs_req* next = req->next;
                req->err = handle(req->name, req->mode, req->dev);
                complete(&req->done);
                req = next;
            }
            spin_lock(&req_lock);
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&req_lock);
        schedule();
    }
    return 0;
out:
    complete(&setup_done);
    return *err;
}

extern "C" int devtmpfs_mount(const char* mntdir)
{
    if (!mount_dev || !thread)
        return 0;
    int err = sys_mount("devtmpfs", mntdir, "devtmpfs", MS_SILENT, nullptr);
    if (err)
        printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
    else
        printk(KERN_INFO "devtmpfs: mounted\n");
    return err;
}

extern "C" int __init devtmpfs_init(void)
{
    int err = register_filesystem(&dev_fs_type);
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
        return err;
    }

    task_struct* t = kthread_run(devtmpfsd, &err, "kdevtmpfs");
    if (!IS_ERR(t))
        wait_for_completion(&setup_done);
    else
        err = PTR_ERR(t);

    if (err) {
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
        unregister_filesystem(&dev_fs_type);
        return err;
    }
    thread = t;
    printk(KERN_INFO "devtmpfs: initialized\n");
    return 0;
}
