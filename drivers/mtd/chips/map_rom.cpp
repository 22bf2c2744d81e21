// The chip driver "map_rom": a window read as plain memory, for flash that
// answers no identification or for real read-only memory.
#include <drelm/mtd/map.h>
#include <drelm/mtd/mtd.h>

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/slab.h>

namespace {

// Declared ahead: map_rom_probe and maprom_chipdrv refer to each other.
mtd_info* map_rom_probe(map_info* map);

constinit mtd_chip_driver maprom_chipdrv = {
    .probe = map_rom_probe,
    .destroy = nullptr,
    .module = THIS_MODULE,
    .name = "map_rom",
    .list = {},
};

int maprom_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    map_copy_from(static_cast<map_info*>(mtd->priv), buf, (unsigned long)from, len);
    *retlen = len;
    return 0;
}

int maprom_write(mtd_info*, u64, size_t, size_t*, const u8*) { return -EROFS; }

int maprom_erase(mtd_info*, erase_info*) { return -EROFS; }

void maprom_nop(mtd_info*) {}

unsigned long maprom_unmapped_area(mtd_info* mtd, unsigned long, unsigned long offset, unsigned long)
{
    return (unsigned long)static_cast<map_info*>(mtd->priv)->virt + offset;
}

mtd_info* map_rom_probe(map_info* map)
{
    mtd_info* mtd = static_cast<mtd_info*>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd)
        return nullptr;

    map->fldrv = &maprom_chipdrv;
    mtd->priv = map;
    mtd->name = map->name;
    mtd->type = MTD_TYPE_ROM;
    mtd->size = map->size;
    mtd->get_unmapped_area = maprom_unmapped_area;
    mtd->read = maprom_read;
    mtd->write = maprom_write;
    mtd->sync = maprom_nop;
    mtd->erase = maprom_erase;
    mtd->flags = 0;
    mtd->erasesize = map->size;
    mtd->writesize = 1;

    __module_get(THIS_MODULE);
    return mtd;
}

int __init map_rom_init(void)
{
    register_mtd_chip_driver(&maprom_chipdrv);
    return 0;
}

void __exit map_rom_exit(void) { unregister_mtd_chip_driver(&maprom_chipdrv); }

}  // namespace

module_init(map_rom_init);
module_exit(map_rom_exit);
