// The registry of filesystem types: one list in registration order,
// searched by name when a mount names a type.
#include "internal.h"
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>
#include <asm/uaccess.h>

static file_system_type* file_systems;
static DEFINE_RWLOCK(file_systems_lock);

extern "C" void get_filesystem(file_system_type* fs) { __module_get(fs->owner); }

extern "C" void put_filesystem(file_system_type* fs) { module_put(fs->owner); }

// The link that points at the type named by the first len bytes of name,
// or the terminating link when there is none.
static file_system_type** find_filesystem(const char* name, unsigned len)
{
    file_system_type** p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
            break;
    return p;
}

extern "C" int register_filesystem(file_system_type* fs)
{
    int res = 0;
    file_system_type** p;

    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    write_lock_guard g(&file_systems_lock);
    p = find_filesystem(fs->name, strlen(fs->name));
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    return res;
}

extern "C" int unregister_filesystem(file_system_type* fs)
{
    file_system_type** tmp;

    write_lock(&file_systems_lock);
    tmp = &file_systems;
    while (*tmp) {
        if (fs == *tmp) {
            *tmp = fs->next;
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            // No reader that found the type without the lock may still be
            // using it when the caller lets its module go.
            synchronize_sched();
            return 0;
        }
        tmp = &(*tmp)->next;
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

static int fs_index(const char* name)
{
    file_system_type* tmp;
    filename* n = getname(name);
    int err, index;

    err = PTR_ERR(n);
    if (IS_ERR(n))
        return err;

    err = -EINVAL;
    read_lock(&file_systems_lock);
    for (tmp = file_systems, index = 0; tmp; tmp = tmp->next, index++) {
        if (strcmp(tmp->name, n->fn_name) == 0) {
            err = index;
            break;
        }
    }
    read_unlock(&file_systems_lock);
    putname(n);
    return err;
}

static int fs_name(unsigned int index, char* buf)
{
    file_system_type* tmp;
    int len, res;

    read_lock(&file_systems_lock);
    for (tmp = file_systems; tmp; tmp = tmp->next, index--) {
        if (index == 0) {
            // A type whose module is going away ends the search.
            if (!try_module_get(tmp->owner))
                tmp = nullptr;
            break;
        }
    }
    read_unlock(&file_systems_lock);
    if (!tmp)
        return -EINVAL;

    len = strlen(tmp->name) + 1;
    res = copy_to_user(buf, tmp->name, len) ? -EFAULT : 0;
    put_filesystem(tmp);
    return res;
}

static int fs_maxindex(void)
{
    file_system_type* tmp;
    int index;

    read_lock_guard g(&file_systems_lock);
    for (tmp = file_systems, index = 0; tmp; tmp = tmp->next, index++)
        ;
    return index;
}

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
    switch (option) {
    case 1:
        return fs_index(reinterpret_cast<const char*>(arg1));
    case 2:
        return fs_name(arg1, reinterpret_cast<char*>(arg2));
    case 3:
        return fs_maxindex();
    default:
        return -EINVAL;
    }
}

extern "C" int __init get_filesystem_list(char* buf)
{
    int len = 0;
    file_system_type* tmp;

    read_lock_guard g(&file_systems_lock);
    tmp = file_systems;
    while (tmp && len < (int)PAGE_SIZE - 80) {
        len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev",
                       tmp->name);
        tmp = tmp->next;
    }
    return len;
}

static int filesystems_proc_show(seq_file* m, void*)
{
    file_system_type* tmp;

    read_lock_guard g(&file_systems_lock);
    tmp = file_systems;
    while (tmp) {
        seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
        tmp = tmp->next;
    }
    return 0;
}

static int filesystems_proc_open(inode*, file* f)
{
    return single_open(f, filesystems_proc_show, nullptr);
}

static const file_operations filesystems_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = filesystems_proc_open,
    .release = single_release,
};

static int __init proc_filesystems_init(void)
{
    proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
    return 0;
}
module_init(proc_filesystems_init);

static file_system_type* __get_fs_type(const char* name, int len)
{
    file_system_type* fs;

    read_lock_guard g(&file_systems_lock);
    fs = *(find_filesystem(name, len));
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    return fs;
}

extern "C" file_system_type* get_fs_type(const char* name)
{
    file_system_type* fs;
    const char* dot = strchr(name, '.');
    int len = dot ? dot - name : strlen(name);

    fs = __get_fs_type(name, len);
    if (!fs && request_module("fs-%.*s", len, name) == 0)
        fs = __get_fs_type(name, len);

    // A name with a subtype is only good for types that accept one.
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}
