// A volume image mke2fs made, copied from the test archive onto a RAM
// disk, with a device node and a mount point of its own.
#pragma once

#include "../block/ramdisk.h"
#include "../fs/fs_test_util.h"
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/syscalls.h>

struct ext4_ram_volume {
    ramdisk rd;
    bool made = false;

    int make(const char* image, sector_t sectors, const char* name, const char* dev, const char* dir)
    {
        if (int err = ramdisk_create(&rd, sectors, false, name))
            return err;
        made = true;
        file* f = filp_open(image, O_RDONLY, 0);
        if (IS_ERR(f))
            return PTR_ERR(f);
        int n = kernel_read(f, 0, rd.data, sectors << 9);
        filp_close(f, nullptr);
        if (n != (int)(sectors << 9))
            return -EIO;
        ramdisk_register(&rd);
        // A node left by an earlier volume names another disk.
        sys_unlink(dev);
        sys_mknod(dev, S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk)));
        sys_mkdir(dir, 0755);
        return 0;
    }
    ~ext4_ram_volume()
    {
        if (made)
            ramdisk_destroy(&rd);
    }
};
