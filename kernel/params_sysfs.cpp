// /sys/module: a directory per module of built-in code that has visible
// parameters or a version, and per loaded module; each with its
// "parameters" group, whose files read and set the parameters under the
// parameter lock.
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

extern "C" {
extern const kernel_param __start___param[], __stop___param[];
extern const module_version_attribute __start___modver[], __stop___modver[];
}

struct param_attribute {
    module_attribute mattr;
    const kernel_param* param;
};

// The "parameters" group of one module: the attribute records follow the
// header, and the group's pointer list is a separate allocation.
struct module_param_attrs {
    unsigned int num;
    attribute_group grp;
    param_attribute attrs[];
};

namespace {

param_attribute* to_param_attr(module_attribute* mattr)
{
    return container_of(mattr, param_attribute, mattr);
}

module_attribute* to_module_attr(attribute* attr) { return container_of(attr, module_attribute, attr); }

ssize_t param_attr_show(module_attribute* mattr, module_kobject*, char* buf)
{
    const kernel_param* kp = to_param_attr(mattr)->param;
    if (!kp->ops->get)
        return -EPERM;

    __kernel_param_lock();
    int count = kp->ops->get(buf, kp);
    __kernel_param_unlock();
    if (count > 0)
        buf[count++] = '\n';
    return count;
}

ssize_t param_attr_store(module_attribute* mattr, module_kobject*, const char* buf, size_t len)
{
    const kernel_param* kp = to_param_attr(mattr)->param;
    if (!kp->ops->set)
        return -EPERM;

    __kernel_param_lock();
    int err = kp->ops->set(buf, kp);
    __kernel_param_unlock();
    return err ? err : (ssize_t)len;
}

// Adds one file to the module's parameter set.  Both allocations grow, so
// every attribute pointer of the group is rebuilt; on failure the set is
// gone.
int add_sysfs_param(module_kobject* mk, const kernel_param* kp, const char* name)
{
    BUG_ON(!kp->perm);

    unsigned int num = mk->mp ? mk->mp->num : 0;
    attribute** attrs = mk->mp ? mk->mp->grp.attrs : nullptr;

    auto* grown = static_cast<module_param_attrs*>(
        krealloc(mk->mp, sizeof(module_param_attrs) + sizeof(param_attribute) * (num + 1), GFP_KERNEL));
    if (!grown) {
        kfree(attrs);
        kfree(mk->mp);
        mk->mp = nullptr;
        return -ENOMEM;
    }
    auto* new_attrs = static_cast<attribute**>(krealloc(attrs, sizeof(attribute*) * (num + 2), GFP_KERNEL));
    if (!new_attrs) {
        // The old list is still allocated; the set goes as a whole.
        kfree(attrs);
        kfree(grown);
        mk->mp = nullptr;
        return -ENOMEM;
    }

    grown->grp = {};
    grown->grp.name = "parameters";
    grown->grp.attrs = new_attrs;
    param_attribute* pa = &grown->attrs[num];
    *pa = {};
    pa->param = kp;
    pa->mattr.show = param_attr_show;
    pa->mattr.store = param_attr_store;
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->perm;
    grown->num = num + 1;

    for (unsigned int i = 0; i < grown->num; i++)
        new_attrs[i] = &grown->attrs[i].mattr.attr;
    new_attrs[grown->num] = nullptr;
    mk->mp = grown;
    return 0;
}

void free_module_param_attrs(module_kobject* mk)
{
    kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
    mk->mp = nullptr;
}

// The directory of a module of built-in code, made on first use; the
// result holds a reference.
module_kobject* __init locate_module_kobject(const char* name)
{
    kobject* kobj = kset_find_obj(module_kset, name);
    if (kobj)
        return to_module_kobject(kobj);

    auto* mk = static_cast<module_kobject*>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
    BUG_ON(!mk);
    mk->mod = THIS_MODULE;
    kobj = module_kobject_kobj(mk);
    kobj->kset = module_kset;
    int err = kobject_init_and_add(kobj, &module_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(kobj, &module_uevent.attr);
    if (err) {
        kobject_put(kobj);
        printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n",
               name, err);
        return nullptr;
    }
    kobject_get(kobj);
    return mk;
}

void __init kernel_add_sysfs_param(const char* name, const kernel_param* kp, unsigned int name_skip)
{
    module_kobject* mk = locate_module_kobject(name);
    if (!mk)
        return;
    kobject* kobj = module_kobject_kobj(mk);

    // The group is made again with the new file in it.
    if (mk->mp)
        sysfs_remove_group(kobj, &mk->mp->grp);
    // Only an exhausted memory at boot fails these.
    BUG_ON(add_sysfs_param(mk, kp, kp->name + name_skip));
    BUG_ON(sysfs_create_group(kobj, &mk->mp->grp));
    kobject_uevent(kobj, KOBJ_ADD);
    kobject_put(kobj);
}

// Core parameters have no module name and live under "kernel"; the others
// under the name before their first point.
void __init param_sysfs_builtin(void)
{
    char modname[MODULE_NAME_LEN];

    for (const kernel_param* kp = __start___param; kp < __stop___param; kp++) {
        if (kp->perm == 0)
            continue;
        const char* dot = strchr(kp->name, '.');
        unsigned int name_len;
        if (!dot) {
            strcpy(modname, "kernel");
            name_len = 0;
        } else {
            name_len = dot - kp->name + 1;
            strlcpy(modname, kp->name, min((size_t)name_len, sizeof(modname)));
        }
        kernel_add_sysfs_param(modname, kp, name_len);
    }
}

void __init version_sysfs_builtin(void)
{
    for (const module_version_attribute* vattr = __start___modver; vattr < __stop___modver; vattr++) {
        module_kobject* mk = locate_module_kobject(vattr->module_name);
        if (!mk)
            continue;
        kobject* kobj = module_kobject_kobj(mk);
        sysfs_create_file(kobj, &vattr->mattr.attr);
        kobject_uevent(kobj, KOBJ_ADD);
        kobject_put(kobj);
    }
}

ssize_t module_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    module_attribute* mattr = to_module_attr(attr);
    if (!mattr->show)
        return -EIO;
    return mattr->show(mattr, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len)
{
    module_attribute* mattr = to_module_attr(attr);
    if (!mattr->store)
        return -EIO;
    return mattr->store(mattr, to_module_kobject(kobj), buf, len);
}

const sysfs_ops module_sysfs_ops = {
    .show = module_attr_show,
    .store = module_attr_store,
    .namespace_ = nullptr,
};

// Only module directories announce themselves through this set.
int uevent_filter(kset*, kobject* kobj) { return get_ktype(kobj) == &module_ktype; }

const kset_uevent_ops module_uevent_ops = {
    .filter = uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
};

// Built-in directories live for good, and a loaded module's record is
// freed with the module itself.
void module_kobj_release(kobject*) {}

}  // namespace

extern "C" {

kset* module_kset;
int module_sysfs_initialized;

kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

ssize_t __modver_version_show(module_attribute* mattr, module_kobject*, char* buf)
{
    auto* vattr = container_of(mattr, module_version_attribute, mattr);
    return sprintf(buf, "%s\n", vattr->version);
}

int module_param_sysfs_setup(module* mod, const kernel_param* kparam, unsigned int num_params)
{
    bool params = false;
    for (unsigned int i = 0; i < num_params; i++) {
        if (kparam[i].perm == 0)
            continue;
        int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
        if (err)
            return err;
        params = true;
    }
    if (!params)
        return 0;

    int err = sysfs_create_group(module_kobject_kobj(&mod->mkobj), &mod->mkobj.mp->grp);
    if (err)
        free_module_param_attrs(&mod->mkobj);
    return err;
}

void module_param_sysfs_remove(module* mod)
{
    if (mod->mkobj.mp) {
        sysfs_remove_group(module_kobject_kobj(&mod->mkobj), &mod->mkobj.mp->grp);
        free_module_param_attrs(&mod->mkobj);
    }
}

}  // extern "C"

static int __init param_sysfs_init(void)
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    module_sysfs_initialized = 1;

    version_sysfs_builtin();
    param_sysfs_builtin();
    return 0;
}
subsys_initcall(param_sysfs_init);
