// /proc/devices: the character majors, then the block majors, by hash slot.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/seq_file.h>
#include <drelm/genhd.h>
#include <drelm/cdev.h>

// 255 character slots, then 255 block slots.
static constexpr loff_t DEVINFO_SLOTS = CHRDEV_MAJOR_HASH_SIZE + 255;

static int devinfo_show(seq_file* f, void* v)
{
    loff_t i = *static_cast<loff_t*>(v);

    if (i < CHRDEV_MAJOR_HASH_SIZE) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, i);
    } else {
        i -= CHRDEV_MAJOR_HASH_SIZE;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        blkdev_show(f, i);
    }
    return 0;
}

static void* devinfo_start(seq_file*, loff_t* pos)
{
    if (*pos < DEVINFO_SLOTS)
        return pos;
    return nullptr;
}

static void* devinfo_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    if (*pos >= DEVINFO_SLOTS)
        return nullptr;
    return pos;
}

static void devinfo_stop(seq_file*, void*) {}

static const seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

static int devinfo_open(inode*, file* f) { return seq_open(f, &devinfo_ops); }

static const file_operations proc_devinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = devinfo_open,
    .release = seq_release,
};

static int __init proc_devices_init(void)
{
    proc_create("devices", 0, nullptr, &proc_devinfo_operations);
    return 0;
}
device_initcall(proc_devices_init);
