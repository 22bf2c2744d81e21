// Sysfs attribute groups: a set of attribute files created and removed in
// one call, in a kobject's directory or in a subdirectory named after the
// group.
#include "sysfs.h"

#include <drelm/kernel.h>
#include <drelm/printk.h>

static void remove_files(sysfs_dirent* dir_sd, kobject*, const attribute_group* grp)
{
    for (attribute* const* attr = grp->attrs; *attr; attr++)
        sysfs_hash_and_remove(dir_sd, nullptr, (*attr)->name);
}

static int create_files(sysfs_dirent* dir_sd, kobject* kobj, const attribute_group* grp, int update)
{
    int error = 0;
    int i = 0;
    for (attribute* const* attr = grp->attrs; *attr && !error; i++, attr++) {
        umode_t mode = 0;
        // In update mode the file is removed first so that a changed
        // visibility or mode takes effect.
        if (update)
            sysfs_hash_and_remove(dir_sd, nullptr, (*attr)->name);
        if (grp->is_visible) {
            mode = grp->is_visible(kobj, *attr, i);
            if (!mode)
                continue;
        }
        error = sysfs_add_file_mode(dir_sd, *attr, SYSFS_KOBJ_ATTR, (*attr)->mode | mode);
        if (unlikely(error))
            break;
    }
    if (error)
        remove_files(dir_sd, kobj, grp);
    return error;
}

static int internal_create_group(kobject* kobj, int update, const attribute_group* grp)
{
    sysfs_dirent* sd;
    int error;

    BUG_ON(!kobj || (!update && !kobj->sd));

    // An update of a kobject without a directory has nothing to update.
    if (unlikely(update && !kobj->sd))
        return -EINVAL;
    if (!grp->attrs) {
        WARN(1, "sysfs: attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
             grp->name ? grp->name : "");
        return -EINVAL;
    }
    // An update of a named group works in the subdirectory it made before;
    // creating that again would only fail with -EEXIST.
    if (grp->name && update) {
        sd = sysfs_get_dirent(kobj->sd, nullptr, (const unsigned char*)grp->name);
        if (!sd)
            return -ENOENT;
    } else if (grp->name) {
        error = sysfs_create_subdir(kobj, grp->name, &sd);
        if (error)
            return error;
        sysfs_get(sd);
    } else {
        sd = sysfs_get(kobj->sd);
    }
    error = create_files(sd, kobj, grp, update);
    if (error) {
        if (grp->name)
            sysfs_remove_subdir(sd);
    }
    sysfs_put(sd);
    return error;
}

extern "C" int sysfs_create_group(kobject* kobj, const attribute_group* grp)
{
    return internal_create_group(kobj, 0, grp);
}

extern "C" int sysfs_update_group(kobject* kobj, const attribute_group* grp)
{
    return internal_create_group(kobj, 1, grp);
}

extern "C" void sysfs_remove_group(kobject* kobj, const attribute_group* grp)
{
    sysfs_dirent* dir_sd = kobj->sd;
    sysfs_dirent* sd;

    if (grp->name) {
        sd = sysfs_get_dirent(dir_sd, nullptr, reinterpret_cast<const unsigned char*>(grp->name));
        if (!sd) {
            WARN(!sd, "sysfs group %p not found for kobject '%s'\n", (const void*)grp,
                 kobject_name(kobj));
            return;
        }
    } else {
        sd = sysfs_get(dir_sd);
    }

    remove_files(sd, kobj, grp);
    if (grp->name)
        sysfs_remove_subdir(sd);
    sysfs_put(sd);
}

extern "C" int sysfs_merge_group(kobject* kobj, const attribute_group* grp)
{
    sysfs_dirent* dir_sd =
        sysfs_get_dirent(kobj->sd, nullptr, reinterpret_cast<const unsigned char*>(grp->name));
    if (!dir_sd)
        return -ENOENT;

    int error = 0;
    attribute* const* attr;
    int i;
    for (i = 0, attr = grp->attrs; *attr && !error; (++i, ++attr))
        error = sysfs_add_file(dir_sd, *attr, SYSFS_KOBJ_ATTR);
    if (error) {
        // The failing attribute was not created; undo the ones before it.
        for (i -= 2; i >= 0; i--)
            sysfs_hash_and_remove(dir_sd, nullptr, grp->attrs[i]->name);
    }
    sysfs_put(dir_sd);
    return error;
}

extern "C" void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp)
{
    sysfs_dirent* dir_sd =
        sysfs_get_dirent(kobj->sd, nullptr, reinterpret_cast<const unsigned char*>(grp->name));
    if (dir_sd) {
        for (attribute* const* attr = grp->attrs; *attr; ++attr)
            sysfs_hash_and_remove(dir_sd, nullptr, (*attr)->name);
        sysfs_put(dir_sd);
    }
}

extern "C" int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target,
                                       const char* link_name)
{
    sysfs_dirent* dir_sd =
        sysfs_get_dirent(kobj->sd, nullptr, reinterpret_cast<const unsigned char*>(group_name));
    if (!dir_sd)
        return -ENOENT;
    int error = sysfs_create_link_sd(dir_sd, target, link_name);
    sysfs_put(dir_sd);
    return error;
}

extern "C" void sysfs_remove_link_from_group(kobject* kobj, const char* group_name,
                                             const char* link_name)
{
    sysfs_dirent* dir_sd =
        sysfs_get_dirent(kobj->sd, nullptr, reinterpret_cast<const unsigned char*>(group_name));
    if (dir_sd) {
        sysfs_hash_and_remove(dir_sd, nullptr, link_name);
        sysfs_put(dir_sd);
    }
}
