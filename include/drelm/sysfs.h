// The /sys filesystem as kernel objects use it: attribute records (the name
// and mode of a file, and the typed records that begin with them),
// attribute groups, and the calls that publish directories, files, binary
// files and links of kernel objects.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

extern "C" {
struct kobject;
struct module;
struct file;
struct vm_area_struct;
struct sysfs_dirent;

// Head of every typed attribute record; the name is not copied.
struct attribute {
    const char* name;
    umode_t mode;
};

struct attribute_group {
    const char* name;
    // Mode bits added to the attribute's own, or 0 to leave it out.
    umode_t (*is_visible)(kobject* kobj, attribute* attr, int index);
    attribute** attrs;
};

struct bin_attribute {
    attribute attr;
    size_t size;
    void* priv;
    ssize_t (*read)(file* f, kobject* kobj, bin_attribute* attr, char* buf, loff_t off,
                    size_t count);
    ssize_t (*write)(file* f, kobject* kobj, bin_attribute* attr, char* buf, loff_t off,
                     size_t count);
    int (*mmap)(file* f, kobject* kobj, bin_attribute* attr, vm_area_struct* vma);
};

struct sysfs_ops {
    ssize_t (*show)(kobject* kobj, attribute* attr, char* page);
    ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
    const void* (*namespace_)(kobject* kobj, const attribute* attr);
};

int sysfs_schedule_callback(kobject* kobj, void (*func)(void*), void* data, module* owner);

int sysfs_create_dir(kobject* kobj);
void sysfs_remove_dir(kobject* kobj);
int sysfs_rename_dir(kobject* kobj, const char* new_name);
int sysfs_move_dir(kobject* kobj, kobject* new_parent_kobj);

int sysfs_create_file(kobject* kobj, const attribute* attr);
int sysfs_create_files(kobject* kobj, const attribute** attr);
int sysfs_chmod_file(kobject* kobj, const attribute* attr, umode_t mode);
void sysfs_remove_file(kobject* kobj, const attribute* attr);
void sysfs_remove_files(kobject* kobj, const attribute** attr);
int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group);
void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group);

int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr);
void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr);

int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
int sysfs_rename_link(kobject* kobj, kobject* target, const char* old_name, const char* new_name);
void sysfs_delete_link(kobject* dir, kobject* targ, const char* name);

int sysfs_create_group(kobject* kobj, const attribute_group* grp);
int sysfs_update_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);
int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target,
                            const char* link_name);
void sysfs_remove_link_from_group(kobject* kobj, const char* group_name, const char* link_name);
int sysfs_merge_group(kobject* kobj, const attribute_group* grp);
void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp);

void sysfs_notify(kobject* kobj, const char* dir, const char* attr);
void sysfs_notify_dirent(sysfs_dirent* sd);
sysfs_dirent* sysfs_get_dirent(sysfs_dirent* parent_sd, const void* ns, const unsigned char* name);
sysfs_dirent* sysfs_get(sysfs_dirent* sd);
void sysfs_put(sysfs_dirent* sd);

int sysfs_init(void);
}

#define __ATTR(_name, _mode, _show, _store)                                   \
    {                                                                         \
        {#_name, (_mode)}, (_show), (_store)                                  \
    }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_NULL {{nullptr, 0}, nullptr, nullptr}
