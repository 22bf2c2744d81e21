// Helpers of the /proc tests: a private mount of "proc", reading whole
// files and links, and directory listings collected through the
// directory's own listing operation.
#pragma once

#include <drelm/ktest.h>
#include <drelm/mount.h>
#include <drelm/proc_fs.h>
#include <drelm/stat.h>
#include "../fs/fs_test_util.h"

// Mounts proc at the given directory for the life of the guard.
struct [[nodiscard]] proc_mount_guard {
    const char* dir;
    long err;
    explicit proc_mount_guard(const char* d, const char* options = nullptr) : dir(d)
    {
        kernel_ds_guard ds;
        sys_mkdir(dir, 0755);
        err = sys_mount("proc", dir, "proc", 0, const_cast<char*>(options));
    }
    ~proc_mount_guard()
    {
        kernel_ds_guard ds;
        if (!err)
            sys_umount(dir, 0);
        fs_settle();
    }
};

static inline long proc_read(const char* path, char* buf, size_t size)
{
    kernel_ds_guard ds;
    return fs_read_file(path, buf, size);
}

static inline long proc_readlink(const char* path, char* buf, int size)
{
    kernel_ds_guard ds;
    long n = sys_readlink(path, buf, size - 1);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

static inline long proc_write(const char* path, const char* text, size_t len)
{
    kernel_ds_guard ds;
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, len);
    sys_close(fd);
    fs_settle();
    return n;
}

// Whether a text holds a line that starts with the prefix.
static inline bool has_line(const char* text, const char* prefix)
{
    size_t n = strlen(prefix);
    const char* p = text;
    while (p && *p) {
        if (!strncmp(p, prefix, n))
            return true;
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    return false;
}

// Entries collected from a directory; listing stops when the slots are
// full, the way a small user buffer stops it.
struct dir_listing {
    static constexpr int MAX = 96;
    char names[MAX][24];
    u64 ino[MAX];
    unsigned type[MAX];
    int n;
    int limit;

    int index_of(const char* name) const
    {
        for (int i = 0; i < n; i++)
            if (!strcmp(names[i], name))
                return i;
        return -1;
    }
};

static inline int dir_collect(void* ctx, const char* name, int len, loff_t, u64 ino, unsigned type)
{
    auto* l = static_cast<dir_listing*>(ctx);
    if (l->n >= l->limit || l->n >= dir_listing::MAX)
        return -EINVAL;
    int copy = len < 23 ? len : 23;
    memcpy(l->names[l->n], name, copy);
    l->names[l->n][copy] = '\0';
    l->ino[l->n] = ino;
    l->type[l->n] = type;
    l->n++;
    return 0;
}

// One listing call on an open directory with room for `limit` names.
static inline int dir_list_step(file* f, dir_listing* out, int limit)
{
    out->limit = out->n + limit;
    return f->f_op->readdir(f, out, dir_collect);
}

static inline file* dir_open(const char* path)
{
    kernel_ds_guard ds;
    return filp_open(path, O_RDONLY | O_DIRECTORY, 0);
}

static inline void dir_close(file* f)
{
    filp_close(f, nullptr);
    fs_settle();
}

// Lists a whole directory, calling the listing until it adds nothing.
static inline int dir_list_all(const char* path, dir_listing* out)
{
    out->n = 0;
    file* f = dir_open(path);
    if (IS_ERR(f))
        return PTR_ERR(f);
    for (;;) {
        int before = out->n;
        int r = dir_list_step(f, out, dir_listing::MAX);
        if (r < 0 || out->n == before)
            break;
    }
    dir_close(f);
    return 0;
}
