// Character devices: the registry of device-number regions that drivers
// own (listed in /proc/devices), and the map from device numbers to the
// cdev objects whose file operations an opened device node takes over.
#include "internal.h"
#include <drelm/backing-dev.h>
#include <drelm/cdev.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kmod.h>
#include <drelm/kobj_map.h>
#include <drelm/kobject.h>
#include <drelm/mutex.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>

// Memory devices that may be mapped directly use this backing device: no
// dirty accounting and no writeback.
extern "C" {
backing_dev_info directly_mappable_cdev_bdi = {};
}

static kobj_map_table* cdev_map;

static DEFINE_MUTEX(chrdevs_lock);

struct chrdev_region {
    chrdev_region* cr_next;
    unsigned int cr_major;
    unsigned int cr_baseminor;
    int cr_minorct;
    char cr_name[64];
    cdev* cr_cdev;
};

static chrdev_region* chrdevs[CHRDEV_MAJOR_HASH_SIZE];

static inline int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

extern "C" void chrdev_show(seq_file* f, loff_t offset)
{
    if (offset < CHRDEV_MAJOR_HASH_SIZE) {
        mutex_lock(&chrdevs_lock);
        for (chrdev_region* cd = chrdevs[offset]; cd; cd = cd->cr_next)
            seq_printf(f, "%3d %s\n", cd->cr_major, cd->cr_name);
        mutex_unlock(&chrdevs_lock);
    }
}

// Registers a range of minors of one major; major 0 asks for a free major,
// taken from the top of the hash downwards.
static chrdev_region* __register_chrdev_region(unsigned int major, unsigned int baseminor,
                                               int minorct, const char* name)
{
    chrdev_region* cd = static_cast<chrdev_region*>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
    if (!cd)
        return ERR_PTR(-ENOMEM);

    mutex_lock(&chrdevs_lock);

    int ret = 0;
    if (major == 0) {
        int i;
        for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
            if (chrdevs[i] == nullptr)
                break;
        if (i == 0) {
            ret = -EBUSY;
            goto out;
        }
        major = i;
        ret = major;
    }

    cd->cr_major = major;
    cd->cr_baseminor = baseminor;
    cd->cr_minorct = minorct;
    strlcpy(cd->cr_name, name, sizeof(cd->cr_name));

    {
        int i = major_to_index(major);
        chrdev_region** cp;
        for (cp = &chrdevs[i]; *cp; cp = &(*cp)->cr_next)
            if ((*cp)->cr_major > major ||
                ((*cp)->cr_major == major &&
                 (((*cp)->cr_baseminor >= baseminor) ||
                  ((*cp)->cr_baseminor + (*cp)->cr_minorct > baseminor))))
                break;

        // The region found may overlap the new one.
        if (*cp && (*cp)->cr_major == major) {
            unsigned int old_min = (*cp)->cr_baseminor;
            unsigned int old_max = (*cp)->cr_baseminor + (*cp)->cr_minorct - 1;
            unsigned int new_min = baseminor;
            unsigned int new_max = baseminor + minorct - 1;

            if (new_min <= old_max && new_max >= old_min) {
                ret = -EBUSY;
                goto out;
            }
        }

        cd->cr_next = *cp;
        *cp = cd;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return ERR_PTR(ret);
}

static chrdev_region* __unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    chrdev_region* cd = nullptr;
    int i = major_to_index(major);

    mutex_guard g(&chrdevs_lock);
    chrdev_region** cp;
    for (cp = &chrdevs[i]; *cp; cp = &(*cp)->cr_next)
        if ((*cp)->cr_major == major && (*cp)->cr_baseminor == baseminor &&
            (*cp)->cr_minorct == minorct)
            break;
    if (*cp) {
        cd = *cp;
        *cp = cd->cr_next;
    }
    return cd;
}

extern "C" {

// A range may cross majors; it is registered as one region per major.
int register_chrdev_region(dev_t from, unsigned count, const char* name)
{
    dev_t to = from + count;
    dev_t n, next;
    chrdev_region* cd;

    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
        if (IS_ERR(cd))
            goto fail;
    }
    return 0;
fail:
    to = n;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
    }
    return PTR_ERR(cd);
}

int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name)
{
    chrdev_region* cd = __register_chrdev_region(0, baseminor, count, name);
    if (IS_ERR(cd))
        return PTR_ERR(cd);
    *dev = MKDEV(cd->cr_major, cd->cr_baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    dev_t to = from + count;
    dev_t n, next;

    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const file_operations* fops)
{
    chrdev_region* cd = __register_chrdev_region(major, baseminor, count, name);
    if (IS_ERR(cd))
        return PTR_ERR(cd);

    int err = -ENOMEM;
    cdev* c = cdev_alloc();
    if (!c)
        goto out2;

    c->cdev_owner = fops->owner;
    c->cdev_ops = fops;
    kobject_set_name(&c->cdev_kobj, "%s", name);

    err = cdev_add(c, MKDEV(cd->cr_major, baseminor), count);
    if (err)
        goto out;

    cd->cr_cdev = c;
    return major ? 0 : cd->cr_major;
out:
    kobject_put(&c->cdev_kobj);
out2:
    kfree(__unregister_chrdev_region(cd->cr_major, baseminor, count));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char* name)
{
    (void)name;
    chrdev_region* cd = __unregister_chrdev_region(major, baseminor, count);
    if (cd && cd->cr_cdev)
        cdev_del(cd->cr_cdev);
    kfree(cd);
}

}  // extern "C"

// Guards every inode's i_cdev and i_devices and every cdev's cdev_list.
static DEFINE_SPINLOCK(cdev_lock);

static kobject* cdev_get(cdev* p)
{
    module* owner = p->cdev_owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    kobject* kobj = kobject_get(&p->cdev_kobj);
    if (!kobj)
        module_put(owner);
    return kobj;
}

extern "C" void cdev_put(cdev* p)
{
    if (p) {
        module* owner = p->cdev_owner;
        kobject_put(&p->cdev_kobj);
        module_put(owner);
    }
}

// Open of a character-device node: bind the inode to the driver's cdev on
// first use, then hand the file over to the driver's operations.
static int chrdev_open(inode* i, file* filp)
{
    cdev* p;
    cdev* nw = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = i->i_cdev;
    if (!p) {
        kobject* kobj;
        int idx;
        spin_unlock(&cdev_lock);
        kobj = kobj_lookup(cdev_map, i->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        nw = container_of(kobj, cdev, cdev_kobj);
        spin_lock(&cdev_lock);
        // Another open may have bound the inode meanwhile.
        p = i->i_cdev;
        if (!p) {
            i->i_cdev = p = nw;
            list_add(&i->i_devices, &p->cdev_list);
            nw = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_put(nw);
    if (ret)
        return ret;

    ret = -ENXIO;
    filp->f_op = fops_get(p->cdev_ops);
    if (!filp->f_op)
        goto out_cdev_put;

    if (filp->f_op->open) {
        ret = filp->f_op->open(i, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;

out_cdev_put:
    cdev_put(p);
    return ret;
}

extern "C" void cd_forget(inode* i)
{
    spin_lock_guard g(&cdev_lock);
    list_del_init(&i->i_devices);
    i->i_cdev = nullptr;
}

static void cdev_purge(cdev* c)
{
    spin_lock_guard g(&cdev_lock);
    while (!list_empty(&c->cdev_list)) {
        inode* i = container_of(c->cdev_list.next, inode, i_devices);
        list_del_init(&i->i_devices);
        i->i_cdev = nullptr;
    }
}

extern "C" {

// Every character-device inode starts with these operations; the open
// replaces them by the driver's.
const file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

}

static kobject* exact_match(dev_t dev, int* part, void* data)
{
    (void)dev, (void)part;
    cdev* p = static_cast<cdev*>(data);
    return &p->cdev_kobj;
}

static int exact_lock(dev_t dev, void* data)
{
    (void)dev;
    cdev* p = static_cast<cdev*>(data);
    return cdev_get(p) ? 0 : -1;
}

extern "C" int cdev_add(cdev* p, dev_t dev, unsigned count)
{
    p->cdev_dev = dev;
    p->cdev_count = count;

    int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error)
        return error;

    kobject_get(p->cdev_kobj.parent);
    return 0;
}

static void cdev_unmap(dev_t dev, unsigned count) { kobj_unmap(cdev_map, dev, count); }

extern "C" void cdev_del(cdev* p)
{
    cdev_unmap(p->cdev_dev, p->cdev_count);
    kobject_put(&p->cdev_kobj);
}

static void cdev_default_release(kobject* kobj)
{
    cdev* p = container_of(kobj, cdev, cdev_kobj);
    kobject* parent = kobj->parent;

    cdev_purge(p);
    kobject_put(parent);
}

static void cdev_dynamic_release(kobject* kobj)
{
    cdev* p = container_of(kobj, cdev, cdev_kobj);
    kobject* parent = kobj->parent;

    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

static kobj_type ktype_cdev_default = {
    .release = cdev_default_release,
};

static kobj_type ktype_cdev_dynamic = {
    .release = cdev_dynamic_release,
};

extern "C" cdev* cdev_alloc(void)
{
    cdev* p = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->cdev_list);
        kobject_init(&p->cdev_kobj, &ktype_cdev_dynamic);
    }
    return p;
}

extern "C" void cdev_init(cdev* c, const file_operations* fops)
{
    memset(c, 0, sizeof(*c));
    INIT_LIST_HEAD(&c->cdev_list);
    kobject_init(&c->cdev_kobj, &ktype_cdev_default);
    c->cdev_ops = fops;
}

// Numbers nobody registered: ask the module loader for a driver, then let
// the map continue its lookup, which finds what the module registered.
static kobject* base_probe(dev_t dev, int* part, void* data)
{
    (void)part, (void)data;
    if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        request_module("char-major-%d", MAJOR(dev));
    return nullptr;
}

extern "C" void __init chrdev_init(void)
{
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
    directly_mappable_cdev_bdi.dev_label = "char";
    directly_mappable_cdev_bdi.caps = BDI_CAP_MAP_COPY | BDI_CAP_NO_ACCT_AND_WRITEBACK;
    bdi_init(&directly_mappable_cdev_bdi);
}
