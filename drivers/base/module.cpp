// The links between drivers and the modules that provide them: "module"
// in the driver's directory and "<bus>:<driver>" in the module's
// "drivers" directory.
#include "base.h"

#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>

static kobject* mk_kobj(module_kobject* mk) { return module_kobject_kobj(mk); }

static char* make_driver_name(device_driver* drv)
{
    return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

static void module_create_drivers_dir(module_kobject* mk)
{
    if (!mk || mk->drivers_dir)
        return;
    mk->drivers_dir = kobject_create_and_add("drivers", mk_kobj(mk));
}

// Link failures are not errors: the driver works, only the links are
// missing.
extern "C" void module_add_driver(module* mod, device_driver* drv)
{
    if (!drv)
        return;

    module_kobject* mk = nullptr;
    if (mod) {
        mk = &mod->mkobj;
    } else if (drv->mod_name && module_kset) {
        // A built-in driver finds its module directory by name.
        kobject* mkobj = kset_find_obj(module_kset, drv->mod_name);
        if (mkobj) {
            mk = to_module_kobject(mkobj);
            drv->p->mkobj = mk;
            kobject_put(mkobj);
        }
    }
    if (!mk)
        return;

    sysfs_create_link(&drv->p->kobj, mk_kobj(mk), "module");
    char* driver_name = make_driver_name(drv);
    if (driver_name) {
        module_create_drivers_dir(mk);
        if (mk->drivers_dir)
            sysfs_create_link(mk->drivers_dir, &drv->p->kobj, driver_name);
        kfree(driver_name);
    }
}

extern "C" void module_remove_driver(device_driver* drv)
{
    if (!drv)
        return;

    sysfs_remove_link(&drv->p->kobj, "module");

    module_kobject* mk = nullptr;
    if (drv->owner)
        mk = &drv->owner->mkobj;
    else if (drv->p->mkobj)
        mk = drv->p->mkobj;
    if (mk && mk->drivers_dir) {
        char* driver_name = make_driver_name(drv);
        if (driver_name) {
            sysfs_remove_link(mk->drivers_dir, driver_name);
            kfree(driver_name);
        }
    }
}
