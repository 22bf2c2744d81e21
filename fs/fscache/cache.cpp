// Caches and their tags: back ends declare caches open, the layer picks one
// for each new object, and a back end that goes away withdraws its cache.
#include <drelm/kobject.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/traps.h>

#include "internal.h"

extern "C" {
DECLARE_RWSEM(fscache_addremove_sem);
LIST_HEAD(fscache_cache_list);
DECLARE_WAIT_QUEUE_HEAD(fscache_cache_cleared_wq);
}

static LIST_HEAD(fscache_cache_tag_list);

extern "C" void fscache_assert_failed(const char* what, unsigned long x, unsigned long y,
                                      const char* file, int line)
{
    printk(KERN_ERR "\n");
    printk(KERN_ERR "FS-Cache: Assertion failed\n");
    char text[96];
    snprintf(text, sizeof(text), what, x, y);
    printk(KERN_ERR "%s (%s:%d)\n", text, file, line);
    dump_stack();
}

static fscache_cache_tag* find_tag(const char* name)
{
    for (fscache_cache_tag* tag : list_entries(&fscache_cache_tag_list, &fscache_cache_tag::link))
        if (strcmp(tag->name, name) == 0)
            return tag;
    return nullptr;
}

extern "C" fscache_cache_tag* __fscache_lookup_cache_tag(const char* name)
{
    down_read(&fscache_addremove_sem);
    fscache_cache_tag* tag = find_tag(name);
    if (tag) {
        atomic_inc(&tag->usage);
        up_read(&fscache_addremove_sem);
        return tag;
    }
    up_read(&fscache_addremove_sem);

    size_t len = strlen(name);
    fscache_cache_tag* xtag = (fscache_cache_tag*)kzalloc(sizeof(*xtag) + len + 1, GFP_KERNEL);
    if (!xtag)
        return (fscache_cache_tag*)ERR_PTR(-ENOMEM);
    atomic_set(&xtag->usage, 1);
    memcpy(xtag->name, name, len + 1);

    down_write(&fscache_addremove_sem);
    tag = find_tag(name);
    if (tag) {
        atomic_inc(&tag->usage);
        up_write(&fscache_addremove_sem);
        kfree(xtag);
        return tag;
    }
    list_add_tail(&xtag->link, &fscache_cache_tag_list);
    up_write(&fscache_addremove_sem);
    return xtag;
}

extern "C" void __fscache_release_cache_tag(fscache_cache_tag* tag)
{
    if (IS_ERR_OR_NULL(tag))
        return;
    down_write(&fscache_addremove_sem);
    bool last = atomic_dec_and_test(&tag->usage);
    if (last)
        list_del_init(&tag->link);
    up_write(&fscache_addremove_sem);
    if (last)
        kfree(tag);
}

// Called with fscache_addremove_sem held for reading.
extern "C" fscache_cache* fscache_select_cache_for_object(fscache_cookie* cookie)
{
    if (list_empty(&fscache_cache_list))
        return nullptr;

    spin_lock(&cookie->lock);
    if (fscache_object* object = fscache_first_object(cookie)) {
        fscache_cache* cache = object->cache;
        bool usable = object->state < FSCACHE_OBJECT_DYING && !test_bit(FSCACHE_IOERROR, &cache->flags);
        spin_unlock(&cookie->lock);
        return usable ? cache : nullptr;
    }
    if (cookie->def->type != FSCACHE_COOKIE_TYPE_INDEX) {
        spin_unlock(&cookie->lock);
        return nullptr;
    }
    spin_unlock(&cookie->lock);

    if (cookie->def->select_cache) {
        fscache_cache_tag* tag = cookie->def->select_cache(cookie->parent->netfs_data, cookie->netfs_data);
        if (tag) {
            if (tag == ERR_PTR(-ENOMEM) || IS_ERR(tag) || !tag->cache)
                return nullptr;
            if (test_bit(FSCACHE_IOERROR, &tag->cache->flags))
                return nullptr;
            return tag->cache;
        }
    }
    return list_first_entry(&fscache_cache_list, fscache_cache, link);
}

extern "C" void fscache_init_cache(fscache_cache* cache, const fscache_cache_ops* ops,
                                   const char* idfmt, ...)
{
    memset(cache, 0, sizeof(*cache));
    cache->ops = ops;
    va_list va;
    va_start(va, idfmt);
    vsnprintf(cache->identifier, sizeof(cache->identifier), idfmt, va);
    va_end(va);
    INIT_WORK(&cache->op_gc, fscache_operation_gc);
    INIT_LIST_HEAD(&cache->link);
    INIT_LIST_HEAD(&cache->object_list);
    INIT_LIST_HEAD(&cache->op_gc_list);
    spin_lock_init(&cache->object_list_lock);
    spin_lock_init(&cache->op_gc_list_lock);
}

extern "C" int fscache_add_cache(fscache_cache* cache, fscache_object* ifsdef, const char* tagname)
{
    if (!ASSERT(cache->ops) || !ASSERT(ifsdef))
        return -EINVAL;

    cache->flags = 0;
    ifsdef->event_mask = FSCACHE_OBJECT_EVENTS_MASK & ~(1UL << FSCACHE_OBJECT_EV_CLEARED);
    ifsdef->state = FSCACHE_OBJECT_ACTIVE;

    if (!tagname)
        tagname = cache->identifier;
    if (!ASSERT(tagname[0]))
        return -EINVAL;

    fscache_cache_tag* tag = __fscache_lookup_cache_tag(tagname);
    if (IS_ERR(tag))
        return -ENOMEM;
    if (test_and_set_bit(FSCACHE_TAG_RESERVED, &tag->flags)) {
        printk(KERN_ERR "FS-Cache: Cache tag '%s' already in use\n", tagname);
        __fscache_release_cache_tag(tag);
        return -EEXIST;
    }

    cache->kobj = kobject_create_and_add(tagname, fscache_root);
    if (!cache->kobj) {
        clear_bit(FSCACHE_TAG_RESERVED, &tag->flags);
        __fscache_release_cache_tag(tag);
        return -EINVAL;
    }

    ifsdef->cookie = &fscache_fsdef_index;
    ifsdef->cache = cache;
    cache->fsdef = ifsdef;

    down_write(&fscache_addremove_sem);
    tag->cache = cache;
    cache->tag = tag;
    list_add(&cache->link, &fscache_cache_list);

    spin_lock(&cache->object_list_lock);
    if (list_empty(&ifsdef->cache_link))
        list_add_tail(&ifsdef->cache_link, &cache->object_list);
    spin_unlock(&cache->object_list_lock);

    spin_lock(&fscache_fsdef_index.lock);
    hlist_add_head(&ifsdef->cookie_link, &fscache_fsdef_index.backing_objects);
    atomic_inc(&fscache_fsdef_index.usage);
    spin_unlock(&fscache_fsdef_index.lock);
    up_write(&fscache_addremove_sem);

    printk(KERN_NOTICE "FS-Cache: Cache \"%s\" added (type %s)\n", cache->tag->name, cache->ops->name);
    kobject_uevent(cache->kobj, KOBJ_ADD);
    return 0;
}

extern "C" void fscache_io_error(fscache_cache* cache)
{
    if (!test_and_set_bit(FSCACHE_IOERROR, &cache->flags))
        printk(KERN_ERR "FS-Cache: Cache '%s' stopped due to I/O error\n", cache->ops->name);
}

extern "C" void fscache_withdrawing_object(fscache_cache* cache, fscache_object* object)
{
    (void)cache;
    spin_lock(&object->lock);
    bool move = object->state < FSCACHE_OBJECT_WITHDRAWING;
    if (move)
        object->state = FSCACHE_OBJECT_WITHDRAWING;
    spin_unlock(&object->lock);
    if (move)
        fscache_enqueue_object(object);
}

extern "C" void fscache_withdraw_cache(fscache_cache* cache)
{
    printk(KERN_NOTICE "FS-Cache: Withdrawing cache \"%s\"\n", cache->tag ? cache->tag->name : "");

    // A second withdrawal would unlink the cache twice: refuse it.
    if (!ASSERTCMP(test_and_set_bit(FSCACHE_CACHE_WITHDRAWN, &cache->flags), ==, 0))
        return;

    down_write(&fscache_addremove_sem);
    list_del_init(&cache->link);
    cache->tag->cache = nullptr;
    up_write(&fscache_addremove_sem);

    cache->ops->sync_cache(cache);
    cache->ops->dissociate_pages(cache);

    LIST_HEAD(dying_objects);
    spin_lock(&cache->object_list_lock);
    while (!list_empty(&cache->object_list)) {
        fscache_object* object = list_first_entry(&cache->object_list, fscache_object, cache_link);
        list_move_tail(&object->cache_link, &dying_objects);
        spin_lock(&object->lock);
        spin_unlock(&cache->object_list_lock);
        fscache_raise_event(object, FSCACHE_OBJECT_EV_WITHDRAW);
        spin_unlock(&object->lock);
        cond_resched();
        spin_lock(&cache->object_list_lock);
    }
    spin_unlock(&cache->object_list_lock);

    wait_event(fscache_cache_cleared_wq, atomic_read(&cache->object_count) == 0);
    wait_event(fscache_cache_cleared_wq, list_empty(&cache->object_list));
    // Each dropped object took itself off the dying list; a leftover is a
    // back end that leaked it.  Cut it loose rather than leave it pointing
    // into our stack frame.
    if (!ASSERT(list_empty(&dying_objects))) {
        spin_lock(&cache->object_list_lock);
        while (!list_empty(&dying_objects))
            list_del_init(dying_objects.next);
        spin_unlock(&cache->object_list_lock);
    }

    kobject_put(cache->kobj);
    clear_bit(FSCACHE_TAG_RESERVED, &cache->tag->flags);
    __fscache_release_cache_tag(cache->tag);
    cache->tag = nullptr;
}
