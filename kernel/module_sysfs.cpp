// /sys/module/<name> of a loaded module: its attribute files, the holders
// directory with a link per module that uses it, its parameters, and the
// load addresses of its sections and the contents of its note sections.
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include "module_internal.h"

namespace {

ssize_t show_version(module_attribute*, module_kobject* mk, char* buf)
{
    return sprintf(buf, "%s\n", mk->mod->version);
}
void setup_version(module* mod, const char* s) { mod->version = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int version_exists(module* mod) { return mod->version != nullptr; }
void free_version(module* mod)
{
    kfree(mod->version);
    mod->version = nullptr;
}

ssize_t show_srcversion(module_attribute*, module_kobject* mk, char* buf)
{
    return sprintf(buf, "%s\n", mk->mod->srcversion);
}
void setup_srcversion(module* mod, const char* s) { mod->srcversion = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int srcversion_exists(module* mod) { return mod->srcversion != nullptr; }
void free_srcversion(module* mod)
{
    kfree(mod->srcversion);
    mod->srcversion = nullptr;
}

ssize_t show_initstate(module_attribute*, module_kobject* mk, char* buf)
{
    const char* state = "unknown";
    switch (mk->mod->state) {
    case MODULE_STATE_LIVE:
        state = "live";
        break;
    case MODULE_STATE_COMING:
        state = "coming";
        break;
    case MODULE_STATE_GOING:
        state = "going";
        break;
    default:
        break;
    }
    return sprintf(buf, "%s\n", state);
}

ssize_t show_coresize(module_attribute*, module_kobject* mk, char* buf)
{
    return sprintf(buf, "%u\n", mk->mod->core_size);
}

ssize_t show_initsize(module_attribute*, module_kobject* mk, char* buf)
{
    return sprintf(buf, "%u\n", mk->mod->init_size);
}

struct taint_letter {
    unsigned int bit;
    char letter;
};
constexpr taint_letter taint_letters[] = {{TAINT_OOT_MODULE, 'O'}, {TAINT_FORCED_MODULE, 'F'}, {TAINT_CRAP, 'C'}};

ssize_t show_taint(module_attribute*, module_kobject* mk, char* buf)
{
    int n = 0;
    for (const taint_letter& t : taint_letters)
        if (mk->mod->taints & (1u << t.bit))
            buf[n++] = t.letter;
    buf[n++] = '\n';
    return n;
}

ssize_t show_refcnt(module_attribute*, module_kobject* mk, char* buf)
{
    return sprintf(buf, "%lu\n", module_refcount(mk->mod));
}

module_attribute modinfo_version = {{"version", 0444}, show_version, nullptr, setup_version, version_exists, free_version};
module_attribute modinfo_srcversion = {{"srcversion", 0444}, show_srcversion, nullptr, setup_srcversion,
                                       srcversion_exists, free_srcversion};
module_attribute modinfo_initstate = {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_coresize = {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_initsize = {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_taint = {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_refcnt = {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr};

}  // namespace

module_attribute* const modinfo_attrs[] = {
    &module_uevent,     &modinfo_version,  &modinfo_srcversion, &modinfo_initstate,
    &modinfo_coresize,  &modinfo_initsize, &modinfo_taint,      &modinfo_refcnt,
    nullptr,
};

// The "sections" group: one file per loaded section with its address.
struct module_sect_attr {
    module_attribute mattr;
    char* name;
    unsigned long address;
};

struct module_sect_attrs {
    attribute_group grp;
    unsigned int nsections;
    module_sect_attr attrs[];
};

// The "notes" directory: the note sections' bytes as binary files.
struct module_notes_attrs {
    kobject* dir;
    unsigned int notes;
    bin_attribute attrs[];
};

namespace {

kobject* mod_kobj(module* mod) { return module_kobject_kobj(&mod->mkobj); }

ssize_t module_sect_show(module_attribute* mattr, module_kobject*, char* buf)
{
    auto* sattr = container_of(mattr, module_sect_attr, mattr);
    return sprintf(buf, "0x%pK\n", (void*)sattr->address);
}

void free_sect_attrs(module_sect_attrs* sect_attrs)
{
    for (unsigned int i = 0; i < sect_attrs->nsections; i++)
        kfree(sect_attrs->attrs[i].name);
    kfree(sect_attrs);
}

void add_sect_attrs(module* mod, const load_info* info)
{
    unsigned int nloaded = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_size)
            nloaded++;

    size_t size[2] = {ALIGN(sizeof(module_sect_attrs) + nloaded * sizeof(module_sect_attr), sizeof(void*)),
                      (nloaded + 1) * sizeof(attribute*)};
    auto* sect_attrs = static_cast<module_sect_attrs*>(kzalloc(size[0] + size[1], GFP_KERNEL));
    if (!sect_attrs)
        return;

    sect_attrs->grp.name = "sections";
    sect_attrs->grp.attrs = (attribute**)((char*)sect_attrs + size[0]);
    sect_attrs->nsections = 0;
    module_sect_attr* sattr = sect_attrs->attrs;
    attribute** gattr = sect_attrs->grp.attrs;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr* sec = &info->sechdrs[i];
        if (!(sec->sh_flags & SHF_ALLOC) || !sec->sh_size)
            continue;
        sattr->address = sec->sh_addr;
        sattr->name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL);
        if (!sattr->name)
            goto out;
        sect_attrs->nsections++;
        sattr->mattr.show = module_sect_show;
        sattr->mattr.attr.name = sattr->name;
        sattr->mattr.attr.mode = 0444;
        *gattr++ = &sattr++->mattr.attr;
    }
    *gattr = nullptr;
    if (sysfs_create_group(mod_kobj(mod), &sect_attrs->grp))
        goto out;
    mod->sect_attrs = sect_attrs;
    return;
out:
    free_sect_attrs(sect_attrs);
}

void remove_sect_attrs(module* mod)
{
    if (!mod->sect_attrs)
        return;
    sysfs_remove_group(mod_kobj(mod), &mod->sect_attrs->grp);
    free_sect_attrs(mod->sect_attrs);
    mod->sect_attrs = nullptr;
}

ssize_t module_notes_read(file*, kobject*, bin_attribute* bin_attr, char* buf, loff_t pos, size_t count)
{
    // The sysfs layer bounds pos and count by the file's size.
    memcpy(buf, (const char*)bin_attr->priv + pos, count);
    return count;
}

void free_notes_attrs(module_notes_attrs* notes_attrs, unsigned int i)
{
    if (notes_attrs->dir) {
        while (i-- > 0)
            sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[i]);
        kobject_put(notes_attrs->dir);
    }
    kfree(notes_attrs);
}

void add_notes_attrs(module* mod, const load_info* info)
{
    if (!mod->sect_attrs)
        return;
    unsigned int notes = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_size &&
            info->sechdrs[i].sh_type == SHT_NOTE)
            notes++;
    if (notes == 0)
        return;

    auto* notes_attrs = static_cast<module_notes_attrs*>(
        kzalloc(sizeof(module_notes_attrs) + notes * sizeof(bin_attribute), GFP_KERNEL));
    if (!notes_attrs)
        return;
    notes_attrs->notes = notes;
    bin_attribute* nattr = notes_attrs->attrs;
    unsigned int j = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr* sec = &info->sechdrs[i];
        if (!(sec->sh_flags & SHF_ALLOC) || !sec->sh_size)
            continue;
        if (sec->sh_type == SHT_NOTE) {
            nattr->attr.name = mod->sect_attrs->attrs[j].name;
            nattr->attr.mode = 0444;
            nattr->size = sec->sh_size;
            nattr->priv = (void*)sec->sh_addr;
            nattr->read = module_notes_read;
            nattr++;
        }
        j++;
    }

    notes_attrs->dir = kobject_create_and_add("notes", mod_kobj(mod));
    if (!notes_attrs->dir)
        goto out;
    for (unsigned int i = 0; i < notes; i++)
        if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
            free_notes_attrs(notes_attrs, i);
            return;
        }
    mod->notes_attrs = notes_attrs;
    return;
out:
    free_notes_attrs(notes_attrs, 0);
}

void remove_notes_attrs(module* mod)
{
    if (mod->notes_attrs) {
        free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
        mod->notes_attrs = nullptr;
    }
}

int mod_sysfs_init(module* mod)
{
    if (!module_sysfs_initialized) {
        printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    kobject* kobj = kset_find_obj(module_kset, mod->name);
    if (kobj) {
        printk(KERN_ERR "%s: module is already loaded\n", mod->name);
        kobject_put(kobj);
        return -EINVAL;
    }
    memset(&mod->mkobj, 0, sizeof(mod->mkobj));
    mod->mkobj.mod = mod;
    kobj = mod_kobj(mod);
    kobj->kset = module_kset;
    int err = kobject_init_and_add(kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err)
        kobject_put(kobj);
    return err;
}

int module_add_modinfo_attrs(module* mod)
{
    unsigned int n = 0;
    while (modinfo_attrs[n])
        n++;
    mod->modinfo_attrs = static_cast<module_attribute*>(kzalloc((n + 1) * sizeof(module_attribute), GFP_KERNEL));
    if (!mod->modinfo_attrs)
        return -ENOMEM;
    module_attribute* temp = mod->modinfo_attrs;
    for (unsigned int i = 0; i < n; i++) {
        module_attribute* attr = modinfo_attrs[i];
        if (attr->test && !attr->test(mod))
            continue;
        *temp = *attr;
        int err = sysfs_create_file(mod_kobj(mod), &temp->attr);
        if (err)
            return err;
        temp++;
    }
    return 0;
}

void module_remove_modinfo_attrs(module* mod)
{
    if (!mod->modinfo_attrs)
        return;
    for (module_attribute* attr = mod->modinfo_attrs; attr->attr.name; attr++) {
        sysfs_remove_file(mod_kobj(mod), &attr->attr);
        if (attr->free)
            attr->free(mod);
    }
    kfree(mod->modinfo_attrs);
    mod->modinfo_attrs = nullptr;
}

}  // namespace

int mod_sysfs_setup(module* mod, const load_info* info, kernel_param* kparam, unsigned int num_params)
{
    int err = mod_sysfs_init(mod);
    if (err)
        return err;

    mod->holders_dir = kobject_create_and_add("holders", mod_kobj(mod));
    if (!mod->holders_dir) {
        err = -ENOMEM;
        goto out_unreg;
    }
    err = module_param_sysfs_setup(mod, kparam, num_params);
    if (err)
        goto out_unreg_holders;
    err = module_add_modinfo_attrs(mod);
    if (err)
        goto out_unreg_param;

    mutex_lock(&module_mutex);
    for (module_use* use : list_entries(&mod->uses_list, &module_use::uses_node))
        sysfs_create_link(use->used->holders_dir, mod_kobj(mod), mod->name);
    mutex_unlock(&module_mutex);

    add_sect_attrs(mod, info);
    add_notes_attrs(mod, info);
    kobject_uevent(mod_kobj(mod), KOBJ_ADD);
    return 0;

out_unreg_param:
    module_remove_modinfo_attrs(mod);
    module_param_sysfs_remove(mod);
out_unreg_holders:
    kobject_put(mod->holders_dir);
    mod->holders_dir = nullptr;
out_unreg:
    kobject_put(mod_kobj(mod));
    return err;
}

void mod_sysfs_teardown(module* mod)
{
    mutex_lock(&module_mutex);
    for (module_use* use : list_entries(&mod->uses_list, &module_use::uses_node))
        sysfs_remove_link(use->used->holders_dir, mod->name);
    mutex_unlock(&module_mutex);

    module_remove_modinfo_attrs(mod);
    module_param_sysfs_remove(mod);
    kobject_put(mod->mkobj.drivers_dir);
    kobject_put(mod->holders_dir);
    remove_notes_attrs(mod);
    remove_sect_attrs(mod);
    kobject_put(mod_kobj(mod));
}
