// Sysfs symbolic links: a node that holds the target's directory node; the
// text a reader sees is built on demand as a relative path, so moves and
// renames never leave a stale text behind.
#include "sysfs.h"

#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/page.h>

static const void* kobj_tag(kobject* kobj)
{
    if (kobj->ktype && kobj->ktype->namespace_)
        return kobj->ktype->namespace_(kobj);
    return nullptr;
}

static int sysfs_do_create_link_sd(sysfs_dirent* parent_sd, kobject* target, const char* name,
                                   int warn)
{
    sysfs_dirent* target_sd = nullptr;
    sysfs_dirent* sd = nullptr;
    sysfs_addrm_cxt acxt;
    kobj_ns_type ns_type;
    int error;

    BUG_ON(!name || !parent_sd);

    // The target's directory link can be cleared by removal at any time;
    // take the node under the lock that removal also takes.
    spin_lock(&sysfs_assoc_lock);
    if (target->sd)
        target_sd = sysfs_get(target->sd);
    spin_unlock(&sysfs_assoc_lock);

    error = -ENOENT;
    if (!target_sd)
        goto out_put;

    error = -ENOMEM;
    sd = sysfs_new_dirent(name, S_IFLNK | S_IRWXUGO, SYSFS_KOBJ_LINK);
    if (!sd)
        goto out_put;

    ns_type = sysfs_ns_type(parent_sd);
    if (ns_type)
        sd->s_ns = kobj_tag(target);
    sd->s_symlink.target_sd = target_sd;
    target_sd = nullptr;

    sysfs_addrm_start(&acxt, parent_sd);
    // Links live only between directories of one namespace type.
    if (ns_type && sysfs_ns_type(sd->s_symlink.target_sd->s_parent) != ns_type) {
        WARN(1, "sysfs: symlink across ns_types %s/%s -> %s/%s\n", parent_sd->s_name,
             sd->s_name, sd->s_symlink.target_sd->s_parent->s_name,
             sd->s_symlink.target_sd->s_name);
        error = -EINVAL;
    } else if (warn) {
        error = sysfs_add_one(&acxt, sd);
    } else {
        error = __sysfs_add_one(&acxt, sd);
    }
    sysfs_addrm_finish(&acxt);

    if (error)
        goto out_put;
    return 0;

out_put:
    sysfs_put(target_sd);
    sysfs_put(sd);
    return error;
}

extern "C" int sysfs_create_link_sd(sysfs_dirent* sd, kobject* target, const char* name)
{
    return sysfs_do_create_link_sd(sd, target, name, 1);
}

static int sysfs_do_create_link(kobject* kobj, kobject* target, const char* name, int warn)
{
    sysfs_dirent* parent_sd = kobj ? kobj->sd : &sysfs_root;
    if (!parent_sd)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent_sd, target, name, warn);
}

extern "C" int sysfs_create_link(kobject* kobj, kobject* target, const char* name)
{
    return sysfs_do_create_link(kobj, target, name, 1);
}

extern "C" int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name)
{
    return sysfs_do_create_link(kobj, target, name, 0);
}

extern "C" void sysfs_delete_link(kobject* kobj, kobject* targ, const char* name)
{
    const void* ns = nullptr;
    spin_lock(&sysfs_assoc_lock);
    if (targ->sd && sysfs_ns_type(kobj->sd))
        ns = targ->sd->s_ns;
    spin_unlock(&sysfs_assoc_lock);
    sysfs_hash_and_remove(kobj->sd, ns, name);
}

extern "C" void sysfs_remove_link(kobject* kobj, const char* name)
{
    sysfs_dirent* parent_sd = kobj ? kobj->sd : &sysfs_root;
    sysfs_hash_and_remove(parent_sd, nullptr, name);
}

extern "C" int sysfs_rename_link(kobject* kobj, kobject* targ, const char* old, const char* new_name)
{
    sysfs_dirent* parent_sd = kobj ? kobj->sd : &sysfs_root;
    const void* old_ns = nullptr;
    const void* new_ns = nullptr;
    int result;

    if (targ->sd)
        old_ns = targ->sd->s_ns;

    result = -ENOENT;
    sysfs_dirent* sd = sysfs_get_dirent(parent_sd, old_ns, reinterpret_cast<const unsigned char*>(old));
    if (!sd)
        goto out;

    result = -EINVAL;
    if (sysfs_type(sd) != SYSFS_KOBJ_LINK)
        goto out;
    if (sd->s_symlink.target_sd->s_dir.kobj != targ)
        goto out;

    if (sysfs_ns_type(parent_sd))
        new_ns = kobj_tag(targ);

    result = sysfs_rename(sd, parent_sd, new_ns, new_name);
out:
    sysfs_put(sd);
    return result;
}

// Builds the relative path from a link's directory to its target into a
// page; the caller holds sysfs_mutex so the tree stays still.
static int sysfs_get_target_path(sysfs_dirent* parent_sd, sysfs_dirent* target_sd, char* path)
{
    sysfs_dirent* base = parent_sd;
    sysfs_dirent* sd;
    char* s = path;
    int len = 0;

    // Climb from the link's directory until reaching an ancestor of the
    // target, writing "../" for every step.
    while (base->s_parent) {
        sysfs_dirent* t = target_sd->s_parent;
        while (t && base != t)
            t = t->s_parent;
        if (t)
            break;
        strcpy(s, "../");
        s += 3;
        base = base->s_parent;
    }

    // The names from the target up to that ancestor.
    sd = target_sd;
    while (sd->s_parent && sd != base) {
        len += strlen(sd->s_name) + 1;
        sd = sd->s_parent;
    }

    if (len < 2)
        return -EINVAL;
    len--;
    if ((s - path) + len > (int)PATH_MAX)
        return -ENAMETOOLONG;

    // Fill them in from the right end.
    sd = target_sd;
    while (sd->s_parent && sd != base) {
        int slen = strlen(sd->s_name);
        len -= slen;
        strncpy(s + len, sd->s_name, slen);
        if (len)
            s[--len] = '/';
        sd = sd->s_parent;
    }
    return 0;
}

static int sysfs_getlink(dentry* d, char* path)
{
    auto* sd = static_cast<sysfs_dirent*>(d->d_private);
    sysfs_dirent* parent_sd = sd->s_parent;
    sysfs_dirent* target_sd = sd->s_symlink.target_sd;

    mutex_guard g(&sysfs_mutex);
    int error = sysfs_get_target_path(parent_sd, target_sd, path);
    return error;
}

static void* sysfs_follow_link(dentry* d, nameidata* nd)
{
    int error = -ENOMEM;
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (page) {
        error = sysfs_getlink(d, reinterpret_cast<char*>(page));
        if (error < 0)
            free_page(page);
    }
    nd_set_link(nd, error ? ERR_PTR(error) : reinterpret_cast<char*>(page));
    return nullptr;
}

static void sysfs_put_link(dentry*, nameidata* nd, void*)
{
    char* page = nd_get_link(nd);
    if (!IS_ERR(page))
        free_page(reinterpret_cast<unsigned long>(page));
}

extern "C" const inode_operations sysfs_symlink_inode_operations = {
    .follow_link = sysfs_follow_link,
    .permission = sysfs_permission,
    .readlink = generic_readlink,
    .put_link = sysfs_put_link,
    .setattr = sysfs_setattr,
    .getattr = sysfs_getattr,
    .setxattr = sysfs_setxattr,
};
