// Helpers of the file-layer tests: they run in process 1 on rootfs, each
// in a scratch directory of its own, calling the system-call routines with
// kernel strings.
#pragma once

#include <drelm/dcache.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

// Before its first program, process 1 counts as a kernel thread: the final
// release of the files it closes waits for a worker.  The tests run it at
// once so that closed files stop holding write access to their mounts.
static inline void fs_settle(void) { flush_delayed_fput(); }

// Kernel buffers pass the user-access checks while a guard lives.
struct [[nodiscard]] kernel_ds_guard {
    mm_segment_t old;
    kernel_ds_guard() : old(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds_guard() { set_fs(old); }
};

// A path below a scratch directory, built into a static buffer slot.
struct scratch_path {
    char buf[256];
    scratch_path(const char* dir, const char* rest)
    {
        snprintf(buf, sizeof(buf), "%s%s%s", dir, *rest ? "/" : "", rest);
    }
    operator const char*() const { return buf; }
};

// The inode of a path, held, or null.
static inline inode* fs_grab_inode(const char* name)
{
    path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    inode* i = igrab(p.dentry->d_inode);
    path_put(&p);
    return i;
}

// The superblock mounted at a directory, or null.
static inline super_block* fs_mounted_sb(const char* dir)
{
    path p;
    if (kern_path(dir, 0, &p))
        return nullptr;
    super_block* sb = p.mnt->mnt_sb;
    path_put(&p);
    return sb;
}

// Holds an inode marked as leaving, as eviction has it, for the life of a
// scope, its volume's unused dentries gone: a look-up meanwhile reads the
// file in again (a filesystem that finds its inodes itself skips one
// leaving).
class [[nodiscard]] leaving_inode {
public:
    leaving_inode(super_block* sb, inode* i) : i_(i)
    {
        spin_lock(&i->i_lock);
        i->i_state |= I_WILL_FREE;
        spin_unlock(&i->i_lock);
        shrink_dcache_sb(sb);
        d_prune_aliases(i);
    }
    ~leaving_inode()
    {
        spin_lock(&i_->i_lock);
        i_->i_state &= ~I_WILL_FREE;
        spin_unlock(&i_->i_lock);
    }
    leaving_inode(const leaving_inode&) = delete;
    leaving_inode& operator=(const leaving_inode&) = delete;

private:
    inode* i_;
};

// Creates a regular file with the given contents; 0 or an error.
static inline long fs_make_file(const char* name, const char* contents, umode_t mode = 0644)
{
    long fd = sys_open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return fd;
    long n = contents ? sys_write(fd, contents, strlen(contents)) : 0;
    sys_close(fd);
    fs_settle();
    return n < 0 ? n : 0;
}

// Reads a whole small file into buf (NUL-terminated); the length or an
// error.
static inline long fs_read_file(const char* name, char* buf, size_t size)
{
    long fd = sys_open(name, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_read(fd, buf, size - 1);
    sys_close(fd);
    fs_settle();
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

static inline stat_result fs_lstat(const char* name, long* err)
{
    stat_result st = {};
    *err = vfs_lstat(name, &st);
    return st;
}
