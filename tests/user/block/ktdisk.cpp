// RAM test disks for the user tests of the block layer, built into their
// image: at the end of start-up each partitioned image of /images becomes
// a disk with its partition table read (ktdisk0 from msdos.img, ktdisk1
// from gpt.img, ktdisk2 from mac.img), ktev0 is a small disk whose drive
// reports media changes and ktempty one without capacity.
#include "../../kernel/block/part_disk.h"
#include <drelm/init.h>

namespace {

struct image_disk {
    const char* image;
    const char* name;
    sector_t sectors;
};

constexpr image_disk image_disks[] = {
    {"/images/msdos.img", "ktdisk0", 32768},
    {"/images/gpt.img", "ktdisk1", 8192},
    {"/images/mac.img", "ktdisk2", 4096},
};

ramdisk disks[ARRAY_SIZE(image_disks) + 2];

unsigned int media_events(gendisk*, unsigned int) { return DISK_EVENT_MEDIA_CHANGE; }

int __init ktdisk_init(void)
{
    for (unsigned int i = 0; i < ARRAY_SIZE(image_disks); i++) {
        ramdisk* rd = &disks[i];
        const image_disk& d = image_disks[i];
        if (ramdisk_create(rd, d.sectors, false, d.name, "cfq") || ktblk::load_image(rd, d.image)) {
            printk(KERN_ERR "ktdisk: cannot make %s\n", d.name);
            continue;
        }
        ramdisk_register(rd);
        // Registration reads the table once block-device files exist.
        hd_struct* p1 = disk_get_part(rd->disk, 1);
        if (p1) {
            put_device(part_to_dev(p1));
            continue;
        }
        mutex_lock(&rd->bdev.bd_mutex);
        rescan_partitions(rd->disk, &rd->bdev);
        mutex_unlock(&rd->bdev.bd_mutex);
    }

    ramdisk* ev = &disks[ARRAY_SIZE(image_disks)];
    if (!ramdisk_create(ev, 64, false, "ktev0", "noop")) {
        ev->fops.check_events = media_events;
        ev->disk->events = DISK_EVENT_MEDIA_CHANGE;
        ramdisk_register(ev);
    }

    ramdisk* empty = &disks[ARRAY_SIZE(image_disks) + 1];
    if (!ramdisk_create(empty, 8, false, "ktempty", "noop")) {
        set_capacity(empty->disk, 0);
        ramdisk_register(empty);
    }
    return 0;
}
late_initcall(ktdisk_init);

}  // namespace
