// /proc/self: a link that always resolves to the reader's own process
// directory.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>

static pid_t self_tgid(dentry* d)
{
    auto* ns = static_cast<pid_namespace*>(d->d_sb->s_fs_info);
    return task_tgid_nr_ns(current, ns);
}

static int proc_self_readlink(dentry* d, char* buffer, int buflen)
{
    char tmp[12];
    pid_t tgid = self_tgid(d);
    if (!tgid)
        return -ENOENT;
    sprintf(tmp, "%d", tgid);
    return vfs_readlink(d, buffer, buflen, tmp);
}

static void* proc_self_follow_link(dentry* d, nameidata* nd)
{
    pid_t tgid = self_tgid(d);
    char* name = static_cast<char*>(ERR_PTR(-ENOENT));
    if (tgid) {
        name = static_cast<char*>(kmalloc(12, GFP_KERNEL));
        if (!name)
            name = static_cast<char*>(ERR_PTR(-ENOMEM));
        else
            sprintf(name, "%d", tgid);
    }
    nd_set_link(nd, name);
    return nullptr;
}

static void proc_self_put_link(dentry*, nameidata* nd, void*)
{
    char* s = nd_get_link(nd);
    if (!IS_ERR(s))
        kfree(s);
}

static const inode_operations proc_self_inode_operations = {
    .follow_link = proc_self_follow_link,
    .readlink = proc_self_readlink,
    .put_link = proc_self_put_link,
};

extern "C" void __init proc_self_init(void)
{
    proc_dir_entry* self = create_proc_entry("self", S_IFLNK | S_IRWXUGO, nullptr);
    if (self)
        self->proc_iops = &proc_self_inode_operations;
}
