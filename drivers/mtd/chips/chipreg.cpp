// The registry of chip drivers: named probes that turn a flash map into a
// flash device, looked up by name (loading a module of that name when none
// is registered), and the teardown of a probed map.
#include <drelm/mtd/map.h>
#include <drelm/mtd/mtd.h>

#include <drelm/export.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>

namespace {

DEFINE_SPINLOCK(chip_drvs_lock);
constinit list_head chip_drvs_list = LIST_HEAD_INIT(chip_drvs_list);

mtd_chip_driver* get_mtd_chip_driver(const char* name)
{
    mtd_chip_driver* ret = nullptr;
    spin_lock(&chip_drvs_lock);
    for (mtd_chip_driver* this_drv : list_entries(&chip_drvs_list, &mtd_chip_driver::list)) {
        if (!strcmp(this_drv->name, name)) {
            ret = this_drv;
            break;
        }
    }
    if (ret && !try_module_get(ret->module))
        ret = nullptr;
    spin_unlock(&chip_drvs_lock);
    return ret;
}

}  // namespace

extern "C" {

// No duplicate check: the driver registered last wins a lookup.
void register_mtd_chip_driver(mtd_chip_driver* drv)
{
    spin_lock(&chip_drvs_lock);
    list_add(&drv->list, &chip_drvs_list);
    spin_unlock(&chip_drvs_lock);
}

void unregister_mtd_chip_driver(mtd_chip_driver* drv)
{
    spin_lock(&chip_drvs_lock);
    list_del(&drv->list);
    spin_unlock(&chip_drvs_lock);
}

mtd_info* do_map_probe(const char* name, map_info* map)
{
    mtd_chip_driver* drv = get_mtd_chip_driver(name);
    if (!drv && !request_module("%s", name))
        drv = get_mtd_chip_driver(name);
    if (!drv)
        return nullptr;

    mtd_info* ret = drv->probe(map);
    // The device holds its own reference on the driver's code.
    module_put(drv->module);
    return ret;
}

void map_destroy(mtd_info* mtd)
{
    map_info* map = static_cast<map_info*>(mtd->priv);
    if (map->fldrv->destroy)
        map->fldrv->destroy(mtd);
    module_put(map->fldrv->module);
    kfree(mtd);
}

}  // extern "C"

EXPORT_SYMBOL(register_mtd_chip_driver);
EXPORT_SYMBOL(unregister_mtd_chip_driver);
EXPORT_SYMBOL(do_map_probe);
EXPORT_SYMBOL(map_destroy);
