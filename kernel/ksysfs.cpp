// /sys/kernel: a few global attributes of the running kernel, and the
// directory other subsystems hang their own directories below.
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/kstrtox.h>
#include <drelm/rcupdate.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <asm/page.h>
#include <drelm/export.h>

extern "C" {
// Publishes kernel tunables and state as text files in one sysfs directory, plus the raw note
// section as a binary file. ksysfs_init creates the directory, then the attribute group, then the
// notes file, and undoes those steps in reverse when one fails. Reads and writes then arrive at
// the show and store callbacks, which work directly on the kernel's global variables. The exported
// kernel_kobj is null until that init has run, and again after it fails.
kobject* kernel_kobj;

// The image's note section (one build-identifier note).
extern const char __start_notes[];
extern const char __stop_notes[];
}

namespace {

ssize_t uevent_seqnum_show(kobject*, kobj_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)uevent_seqnum);
}

ssize_t uevent_helper_show(kobject*, kobj_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%s\n", uevent_helper);
}

// An empty path turns the helper off.
ssize_t uevent_helper_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
    // The extra one keeps room for the terminator; a longer path is refused whole, not cut.
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    // Writing "/sbin/x\n" passes 8 bytes; the newline at index 7 becomes the terminator. A lone
    // newline leaves an empty path.
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return count;
}

ssize_t fscaps_show(kobject*, kobj_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", file_caps_enabled);
}

ssize_t rcu_expedited_show(kobject*, kobj_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", rcu_expedited);
}

ssize_t rcu_expedited_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
    // Base 0 takes the base from the prefix, so "0x10" stores 16.
    if (kstrtoint(buf, 0, &rcu_expedited))
        return -EINVAL;
    return count;
}

kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
kobj_attribute uevent_helper_attr = __ATTR(uevent_helper, 0644, uevent_helper_show, uevent_helper_store);
kobj_attribute fscaps_attr = __ATTR_RO(fscaps);
kobj_attribute rcu_expedited_attr = __ATTR(rcu_expedited, 0644, rcu_expedited_show, rcu_expedited_store);

ssize_t notes_read(file*, kobject*, bin_attribute*, char* buf, loff_t off, size_t count)
{
    // Requires off + count to stay within notes_attr.size.
    memcpy(buf, __start_notes + off, count);
    return count;
}

bin_attribute notes_attr = {
    .attr = {.name = "notes", .mode = 0444},
    .read = notes_read,
};

attribute* kernel_attrs[] = {
    &fscaps_attr.attr,
    &uevent_seqnum_attr.attr,
    &uevent_helper_attr.attr,
    &rcu_expedited_attr.attr,
    nullptr,
};

attribute_group kernel_attr_group = {
    .attrs = kernel_attrs,
};

int __init ksysfs_init(void)
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;

    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error)
        goto kset_exit;

    // The length is known only from the section's bounds, so it is filled in before registration;
    // an empty section gets no file.
    notes_attr.size = __stop_notes - __start_notes;
    if (notes_attr.size) {
        error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
        if (error)
            goto group_exit;
    }
    return 0;

group_exit:
    sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
    kobject_put(kernel_kobj);
    kernel_kobj = nullptr;
    return error;
}
core_initcall(ksysfs_init);

}  // namespace

EXPORT_SYMBOL(kernel_kobj);
