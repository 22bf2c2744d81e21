// The root index and netfs registration: each netfs gets a primary index
// cookie under the root, keyed by its name and checked against its version.
#include <drelm/slab.h>
#include <drelm/string.h>

#include "internal.h"

// fscache_addremove_sem is held for writing around the duplicate search and around both changes to
// this list.
static LIST_HEAD(fscache_netfs_list);

static const fscache_cookie_def fscache_fsdef_index_def = {
    .name = ".FS-Cache",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
};

// Static storage, not memory from fscache_cookie_jar. The starting usage of 1 stands for the
// definition itself, so references that children take and drop in balance do not bring it to zero.
extern "C" fscache_cookie fscache_fsdef_index = {
    .usage = ATOMIC_INIT(1),
    .lock = __SPIN_LOCK_UNLOCKED(fscache_fsdef_index.lock),
    .stores_lock = __SPIN_LOCK_UNLOCKED(fscache_fsdef_index.stores_lock),
    .def = &fscache_fsdef_index_def,
};

// The key is the name without its closing null: "nfs" gives three bytes and returns 3. A name
// longer than bufmax gives 0 rather than a cut key, which could match another netfs.
static uint16_t fscache_fsdef_netfs_get_key(const void* cookie_netfs_data, void* buffer, uint16_t bufmax)
{
    const fscache_netfs* netfs = (const fscache_netfs*)cookie_netfs_data;
    size_t klen = strlen(netfs->name);
    if (klen > bufmax)
        return 0;
    memcpy(buffer, netfs->name, klen);
    return (uint16_t)klen;
}

static uint16_t fscache_fsdef_netfs_get_aux(const void* cookie_netfs_data, void* buffer, uint16_t bufmax)
{
    const fscache_netfs* netfs = (const fscache_netfs*)cookie_netfs_data;
    if (bufmax < sizeof(netfs->version))
        return 0;
    memcpy(buffer, &netfs->version, sizeof(netfs->version));
    return sizeof(netfs->version);
}

// Any difference makes the stored index obsolete, whether the version went up or down. The length
// is checked first so that the copy cannot read past the data.
static fscache_checkaux fscache_fsdef_netfs_check_aux(void* cookie_netfs_data, const void* data, uint16_t datalen)
{
    const fscache_netfs* netfs = (const fscache_netfs*)cookie_netfs_data;
    uint32_t version;
    if (datalen != sizeof(version))
        return FSCACHE_CHECKAUX_OBSOLETE;
    memcpy(&version, data, sizeof(version));
    return version == netfs->version ? FSCACHE_CHECKAUX_OKAY : FSCACHE_CHECKAUX_OBSOLETE;
}

extern "C" const fscache_cookie_def fscache_fsdef_netfs_def = {
    .name = "FSDEF.netfs",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
    .get_key = fscache_fsdef_netfs_get_key,
    .get_aux = fscache_fsdef_netfs_get_aux,
    .check_aux = fscache_fsdef_netfs_check_aux,
};

extern "C" int __fscache_register_netfs(fscache_netfs* netfs)
{
    INIT_LIST_HEAD(&netfs->link);

    // The slab does not zero this memory, so fields that a former user may have changed are set
    // again below.
    fscache_cookie* cookie = (fscache_cookie*)kmem_cache_alloc(fscache_cookie_jar, GFP_KERNEL);
    if (!cookie)
        return -ENOMEM;
    atomic_set(&cookie->usage, 1);
    atomic_set(&cookie->n_children, 0);
    cookie->def = &fscache_fsdef_netfs_def;
    cookie->parent = &fscache_fsdef_index;
    cookie->netfs_data = netfs;
    cookie->flags = 0;
    INIT_RADIX_TREE(&cookie->stores, GFP_NOWAIT);
    // The root gains a reference and a child before the name is checked, which is why the
    // duplicate path has to lower n_children again.
    atomic_inc(&cookie->parent->usage);
    atomic_inc(&cookie->parent->n_children);
    netfs->primary_index = cookie;

    // One write lock spans search and insertion; otherwise two registrations of the same name
    // could both find no match.
    down_write(&fscache_addremove_sem);
    for (fscache_netfs* ptr : list_entries(&fscache_netfs_list, &fscache_netfs::link)) {
        if (strcmp(ptr->name, netfs->name) == 0) {
            up_write(&fscache_addremove_sem);
            atomic_dec(&cookie->parent->n_children);
            // Cleared before the put, so the netfs is not left pointing at a cookie that may be
            // gone.
            netfs->primary_index = nullptr;
            fscache_cookie_put(cookie);
            return -EEXIST;
        }
    }
    list_add(&netfs->link, &fscache_netfs_list);
    up_write(&fscache_addremove_sem);
    printk(KERN_NOTICE "FS-Cache: Netfs '%s' registered for caching\n", netfs->name);
    return 0;
}

// The netfs must be registered, as its list link and primary index are both used. The pointer is
// cleared last because relinquishing still needs it.
extern "C" void __fscache_unregister_netfs(fscache_netfs* netfs)
{
    down_write(&fscache_addremove_sem);
    list_del(&netfs->link);
    __fscache_relinquish_cookie(netfs->primary_index, 0);
    up_write(&fscache_addremove_sem);
    netfs->primary_index = nullptr;
    printk(KERN_NOTICE "FS-Cache: Netfs '%s' unregistered from caching\n", netfs->name);
}
