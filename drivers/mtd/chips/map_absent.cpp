// The chip driver "map_absent": a map slot that holds no chip.  Every data
// operation fails with -ENODEV.
#include <drelm/mtd/map.h>
#include <drelm/mtd/mtd.h>

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <asm/page.h>

namespace {

// Declared ahead: map_absent_probe and map_absent_chipdrv refer to each other.
mtd_info* map_absent_probe(map_info* map);
void map_absent_destroy(mtd_info*) {}

constinit mtd_chip_driver map_absent_chipdrv = {
    .probe = map_absent_probe,
    .destroy = map_absent_destroy,
    .module = THIS_MODULE,
    .name = "map_absent",
    .list = {},
};

int map_absent_read(mtd_info*, u64, size_t, size_t*, u8*) { return -ENODEV; }

int map_absent_write(mtd_info*, u64, size_t, size_t*, const u8*) { return -ENODEV; }

int map_absent_erase(mtd_info*, erase_info*) { return -ENODEV; }

void map_absent_sync(mtd_info*) {}

mtd_info* map_absent_probe(map_info* map)
{
    mtd_info* mtd = static_cast<mtd_info*>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd)
        return nullptr;

    map->fldrv = &map_absent_chipdrv;
    mtd->priv = map;
    mtd->name = map->name;
    mtd->type = MTD_TYPE_ABSENT;
    mtd->size = map->size;
    mtd->erase = map_absent_erase;
    mtd->read = map_absent_read;
    mtd->write = map_absent_write;
    mtd->sync = map_absent_sync;
    mtd->flags = 0;
    mtd->erasesize = PAGE_SIZE;
    mtd->writesize = 1;

    __module_get(THIS_MODULE);
    return mtd;
}

int __init map_absent_init(void)
{
    register_mtd_chip_driver(&map_absent_chipdrv);
    return 0;
}

void __exit map_absent_exit(void) { unregister_mtd_chip_driver(&map_absent_chipdrv); }

}  // namespace

module_init(map_absent_init);
module_exit(map_absent_exit);
