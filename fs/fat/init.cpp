// The FAT code's own objects: the cluster-run cache and the inode cache,
// made before "vfat" and "msdos" are registered.
#include <drelm/errno.h>

#include "fat.h"

extern "C" int init_fat_fs(void)
{
    int err = fat_cache_init();
    if (err)
        return err;
    err = fat_init_inodecache();
    if (err)
        fat_cache_destroy();
    return err;
}

extern "C" void exit_fat_fs(void)
{
    fat_cache_destroy();
    fat_destroy_inodecache();
}
