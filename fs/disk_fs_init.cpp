// The disk filesystems start at the device level in a fixed order, each
// from its row below; a failed row is reported and the others still run,
// so that one filesystem missing leaves the rest usable.  Tear-down runs
// the rows in reverse.  A filesystem joins by adding its row.
#include <drelm/disk_fs.h>
#include <drelm/init.h>
#include <drelm/printk.h>

namespace {

struct disk_fs_startup {
    const char* name;
    int (*init)(void);
    void (*exit)(void);
};

constexpr disk_fs_startup disk_fs_rows[] = {
    {"fat", init_fat_fs, exit_fat_fs},
    {"vfat", init_vfat_fs, exit_vfat_fs},
    {"msdos", init_msdos_fs, exit_msdos_fs},
    {"hfsplus", init_hfsplus_fs, exit_hfsplus_fs},
    {"hfs", init_hfs_fs, exit_hfs_fs},
};

constexpr int NR_ROWS = sizeof(disk_fs_rows) / sizeof(disk_fs_rows[0]);
constinit bool started[NR_ROWS] = {};

}  // namespace

extern "C" int __init init_disk_filesystems(void)
{
    int first_err = 0;
    for (int k = 0; k < NR_ROWS; k++) {
        int err = disk_fs_rows[k].init();
        started[k] = !err;
        if (err) {
            printk(KERN_ERR "%s: start-up failed (%d)\n", disk_fs_rows[k].name, err);
            if (!first_err)
                first_err = err;
        }
    }
    return first_err;
}

extern "C" void exit_disk_filesystems(void)
{
    for (int k = NR_ROWS - 1; k >= 0; k--) {
        if (started[k])
            disk_fs_rows[k].exit();
        started[k] = false;
    }
}

device_initcall(init_disk_filesystems);
