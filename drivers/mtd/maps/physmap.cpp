// The "physmap-flash" platform driver: NOR flash mapped directly into the
// processor's address space.  Each memory resource of the device is one
// bank; the banks are probed by chip driver, joined into one device when
// there are several, and registered with their partitions.
#include <drelm/mtd/concat.h>
#include <drelm/mtd/map.h>
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/partitions.h>
#include <drelm/mtd/physmap.h>

#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/spinlock.h>

namespace {

constexpr int MAX_RESOURCES = 4;

struct physmap_flash_info {
    mtd_info* mtd[MAX_RESOURCES];
    mtd_info* cmtd;
    map_info map[MAX_RESOURCES];
    spinlock_t vpp_lock;
    int vpp_refcnt;
};

const char* const rom_probe_types[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom", nullptr};
const char* const part_probe_types[] = {"cmdlinepart", "RedBoot", "afs", nullptr};

int physmap_flash_remove(platform_device* dev)
{
    auto* info = static_cast<physmap_flash_info*>(platform_get_drvdata(dev));
    if (!info)
        return 0;
    platform_set_drvdata(dev, nullptr);

    auto* physmap_data = static_cast<physmap_flash_data*>(dev_get_platdata(&dev->dev));

    if (info->cmtd) {
        mtd_device_unregister(info->cmtd);
        if (info->cmtd != info->mtd[0])
            mtd_concat_destroy(info->cmtd);
    }
    for (int i = 0; i < MAX_RESOURCES; i++)
        if (info->mtd[i])
            map_destroy(info->mtd[i]);

    if (physmap_data->exit)
        physmap_data->exit(dev);
    return 0;
}

// Programming voltage is counted: on with the first request, off with the
// last release, from the operations of any bank.
void physmap_set_vpp(map_info* map, int state)
{
    auto* pdev = reinterpret_cast<platform_device*>(map->map_priv_1);
    auto* physmap_data = static_cast<physmap_flash_data*>(dev_get_platdata(&pdev->dev));
    if (!physmap_data->set_vpp)
        return;

    auto* info = static_cast<physmap_flash_info*>(platform_get_drvdata(pdev));
    unsigned long flags;
    spin_lock_irqsave(&info->vpp_lock, flags);
    if (state) {
        if (++info->vpp_refcnt == 1)
            physmap_data->set_vpp(pdev, 1);
    } else {
        if (--info->vpp_refcnt == 0)
            physmap_data->set_vpp(pdev, 0);
    }
    spin_unlock_irqrestore(&info->vpp_lock, flags);
}

int physmap_flash_probe(platform_device* dev)
{
    auto* physmap_data = static_cast<physmap_flash_data*>(dev_get_platdata(&dev->dev));
    if (!physmap_data)
        return -ENODEV;

    auto* info = static_cast<physmap_flash_info*>(devm_kzalloc(&dev->dev, sizeof(physmap_flash_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;

    if (physmap_data->init) {
        int err = physmap_data->init(dev);
        if (err)
            return err;
    }

    platform_set_drvdata(dev, info);

    int err = 0;
    int devices_found = 0;
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource* res = &dev->resource[i];
        if (!(res->flags & IORESOURCE_MEM))
            continue;
        // The records hold four banks; the platform gives one.
        if (devices_found == MAX_RESOURCES) {
            dev_err(&dev->dev, "more than %d flash banks\n", MAX_RESOURCES);
            err = -EINVAL;
            goto err_out;
        }

        printk(KERN_NOTICE "physmap platform flash device: %.8llx at %.8llx\n",
               (unsigned long long)resource_size(res), (unsigned long long)res->start);

        if (!devm_request_mem_region(&dev->dev, res->start, resource_size(res), dev_name(&dev->dev))) {
            dev_err(&dev->dev, "Could not reserve memory region\n");
            err = -ENOMEM;
            goto err_out;
        }

        map_info* map = &info->map[devices_found];
        map->name = dev_name(&dev->dev);
        map->phys = (u32)res->start;
        map->size = (u32)resource_size(res);
        map->bankwidth = (int)physmap_data->width;
        map->set_vpp = physmap_set_vpp;
        map->pfow_base = physmap_data->pfow_base;
        map->map_priv_1 = (unsigned long)dev;

        map->virt = devm_ioremap(&dev->dev, map->phys, map->size);
        if (!map->virt) {
            dev_err(&dev->dev, "Failed to ioremap flash region\n");
            err = -EIO;
            goto err_out;
        }

        if (!map_bankwidth_supported(map->bankwidth)) {
            dev_err(&dev->dev, "bus width %d is not supported\n", map->bankwidth);
            err = -EINVAL;
            goto err_out;
        }

        if (physmap_data->probe_type) {
            info->mtd[devices_found] = do_map_probe(physmap_data->probe_type, map);
        } else {
            for (const char* const* probe_type = rom_probe_types; *probe_type && !info->mtd[devices_found];
                 probe_type++)
                info->mtd[devices_found] = do_map_probe(*probe_type, map);
        }
        if (!info->mtd[devices_found]) {
            dev_err(&dev->dev, "map_probe failed\n");
            err = -ENXIO;
            goto err_out;
        }
        info->mtd[devices_found]->owner = nullptr;
        info->mtd[devices_found]->dev.parent = &dev->dev;
        devices_found++;
    }

    // Without a bank there is nothing to register.
    if (!devices_found) {
        dev_err(&dev->dev, "no flash window\n");
        err = -ENODEV;
        goto err_out;
    }

    if (devices_found == 1) {
        info->cmtd = info->mtd[0];
    } else {
        info->cmtd = mtd_concat_create(info->mtd, devices_found, dev_name(&dev->dev));
        if (!info->cmtd) {
            err = -ENXIO;
            goto err_out;
        }
    }

    spin_lock_init(&info->vpp_lock);

    mtd_device_parse_register(info->cmtd,
                              physmap_data->part_probe_types ? physmap_data->part_probe_types : part_probe_types, 0,
                              physmap_data->parts, (int)physmap_data->nr_parts);
    return 0;

err_out:
    physmap_flash_remove(dev);
    return err;
}

platform_driver physmap_flash_driver = {
    .probe = physmap_flash_probe,
    .remove = physmap_flash_remove,
    .driver = {.name = "physmap-flash", .owner = THIS_MODULE},
};

int __init physmap_init(void) { return platform_driver_register(&physmap_flash_driver); }

void __exit physmap_exit(void) { platform_driver_unregister(&physmap_flash_driver); }

}  // namespace

module_init(physmap_init);
module_exit(physmap_exit);
