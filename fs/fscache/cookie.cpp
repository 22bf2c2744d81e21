// Cookies: the netfs's handles for its indexes and data files, and the
// objects each cache attaches to them.
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#include "internal.h"

extern "C" void fscache_cookie_init_once(void* data)
{
    fscache_cookie* cookie = (fscache_cookie*)data;
    memset(cookie, 0, sizeof(*cookie));
    spin_lock_init(&cookie->lock);
    spin_lock_init(&cookie->stores_lock);
    INIT_HLIST_HEAD(&cookie->backing_objects);
}

extern "C" int fscache_wait_bit(void* flags)
{
    (void)flags;
    schedule();
    return 0;
}

extern "C" int fscache_wait_bit_interruptible(void* flags)
{
    (void)flags;
    schedule();
    return signal_pending(current);
}

// Frees a cookie whose usage reached 0, then walks up the parents whose last
// usage it held.
extern "C" void __fscache_cookie_put(fscache_cookie* cookie)
{
    for (;;) {
        fscache_cookie* parent = cookie->parent;
        ASSERT(hlist_empty(&cookie->backing_objects));
        kmem_cache_free(fscache_cookie_jar, cookie);
        if (!parent)
            return;
        if (!ASSERTCMP(atomic_read(&parent->usage), >, 0))
            return;
        if (!atomic_dec_and_test(&parent->usage))
            return;
        cookie = parent;
    }
}

// Attaches an object to a cookie: the object's parent is the parent cookie's
// object in the same cache.  Without one the object is attached all the same
// and dies through its state machine, which withdraws an orphan at its
// first step.
extern "C" bool fscache_attach_object(fscache_cookie* cookie, fscache_object* object)
{
    fscache_cache* cache = object->cache;
    spin_lock(&cookie->lock);

    fscache_object* p;
    hlist_for_each_entry(p, &cookie->backing_objects, cookie_link) {
        if (p->cache == cache) {
            spin_unlock(&cookie->lock);
            return false;
        }
    }

    fscache_cookie* parent_cookie = cookie->parent;
    spin_lock(&parent_cookie->lock);
    hlist_for_each_entry(p, &parent_cookie->backing_objects, cookie_link) {
        if (p->cache == cache) {
            if (p->state >= FSCACHE_OBJECT_DYING) {
                spin_unlock(&parent_cookie->lock);
                spin_unlock(&cookie->lock);
                return false;
            }
            object->parent = p;
            spin_lock(&p->lock);
            p->n_children++;
            spin_unlock(&p->lock);
            break;
        }
    }
    spin_unlock(&parent_cookie->lock);

    spin_lock(&cache->object_list_lock);
    if (list_empty(&object->cache_link))
        list_add(&object->cache_link, &cache->object_list);
    spin_unlock(&cache->object_list_lock);

    object->cookie = cookie;
    atomic_inc(&cookie->usage);
    hlist_add_head(&object->cookie_link, &cookie->backing_objects);
    spin_unlock(&cookie->lock);
    return true;
}

static int fscache_alloc_object(fscache_cache* cache, fscache_cookie* cookie)
{
    spin_lock(&cookie->lock);
    fscache_object* object;
    hlist_for_each_entry(object, &cookie->backing_objects, cookie_link) {
        if (object->cache == cache) {
            int ret = object->state >= FSCACHE_OBJECT_DYING ? -ENOBUFS : 0;
            spin_unlock(&cookie->lock);
            return ret;
        }
    }
    spin_unlock(&cookie->lock);

    object = cache->ops->alloc_object(cache, cookie);
    if (IS_ERR_OR_NULL(object))
        return object ? PTR_ERR(object) : -ENOMEM;

    static atomic_t fscache_object_debug_id = ATOMIC_INIT(0);
    object->debug_id = atomic_inc_return(&fscache_object_debug_id);

    if (cookie->parent) {
        int ret = fscache_alloc_object(cache, cookie->parent);
        if (ret < 0) {
            cache->ops->put_object(object);
            return ret;
        }
    }
    if (!fscache_attach_object(cookie, object))
        cache->ops->put_object(object);
    return 0;
}

static bool fscache_acquire_non_index_cookie(fscache_cookie* cookie)
{
    set_bit(FSCACHE_COOKIE_UNAVAILABLE, &cookie->flags);

    down_read(&fscache_addremove_sem);
    if (list_empty(&fscache_cache_list)) {
        up_read(&fscache_addremove_sem);
        return true;
    }

    fscache_cache* cache = fscache_select_cache_for_object(cookie->parent);
    if (!cache) {
        up_read(&fscache_addremove_sem);
        return false;
    }

    cookie->flags = (1UL << FSCACHE_COOKIE_LOOKING_UP) | (1UL << FSCACHE_COOKIE_CREATING) |
                    (1UL << FSCACHE_COOKIE_NO_DATA_YET);

    if (fscache_alloc_object(cache, cookie) < 0) {
        up_read(&fscache_addremove_sem);
        return false;
    }

    uint64_t i_size = 0;
    if (cookie->def->get_attr)
        cookie->def->get_attr(cookie->netfs_data, &i_size);

    spin_lock(&cookie->lock);
    fscache_object* object = fscache_first_object(cookie);
    if (!object) {
        spin_unlock(&cookie->lock);
        up_read(&fscache_addremove_sem);
        return false;
    }
    object->store_limit_l = (loff_t)i_size;
    object->store_limit = (pgoff_t)(i_size >> PAGE_SHIFT);
    if (i_size & ~PAGE_MASK)
        object->store_limit++;
    fscache_enqueue_object(object);
    spin_unlock(&cookie->lock);
    up_read(&fscache_addremove_sem);

    if (!fscache_defer_lookup) {
        out_of_line_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_LOOKING_UP, fscache_wait_bit,
                                TASK_UNINTERRUPTIBLE);
        if (test_bit(FSCACHE_COOKIE_UNAVAILABLE, &cookie->flags))
            return false;
    }
    return true;
}

extern "C" fscache_cookie* __fscache_acquire_cookie(fscache_cookie* parent, const fscache_cookie_def* def,
                                                     void* netfs_data)
{
    if (!ASSERT(def) || !parent)
        return nullptr;
    if (!ASSERT(def->get_key) || !ASSERT(def->name[0]))
        return nullptr;
    if (!ASSERTIF(def->type == FSCACHE_COOKIE_TYPE_INDEX, parent->def->type, ==,
                  FSCACHE_COOKIE_TYPE_INDEX))
        return nullptr;

    fscache_cookie* cookie = (fscache_cookie*)kmem_cache_alloc(fscache_cookie_jar, GFP_KERNEL);
    if (!cookie)
        return nullptr;
    atomic_set(&cookie->usage, 1);
    atomic_set(&cookie->n_children, 0);
    atomic_inc(&parent->usage);
    atomic_inc(&parent->n_children);
    cookie->def = def;
    cookie->parent = parent;
    cookie->netfs_data = netfs_data;
    cookie->flags = 0;
    INIT_RADIX_TREE(&cookie->stores, GFP_NOWAIT);

    if (def->type == FSCACHE_COOKIE_TYPE_INDEX)
        return cookie;

    if (!fscache_acquire_non_index_cookie(cookie)) {
        // An object that was attached before the failure must be detached
        // before the cookie goes, or it would point at freed memory.
        if (hlist_empty(&cookie->backing_objects)) {
            atomic_dec(&parent->n_children);
            __fscache_cookie_put(cookie);
        } else {
            __fscache_relinquish_cookie(cookie, 0);
        }
        return nullptr;
    }
    return cookie;
}

extern "C" void __fscache_update_cookie(fscache_cookie* cookie)
{
    if (!cookie)
        return;
    if (!ASSERT(cookie->def->get_aux))
        return;
    spin_lock_guard g(&cookie->lock);
    fscache_object* object;
    hlist_for_each_entry(object, &cookie->backing_objects, cookie_link)
        fscache_raise_event(object, FSCACHE_OBJECT_EV_UPDATE);
}

extern "C" void __fscache_invalidate(fscache_cookie* cookie)
{
    if (!ASSERTCMP(cookie->def->type, ==, FSCACHE_COOKIE_TYPE_DATAFILE) || !ASSERT(cookie->def->get_aux))
        return;
    if (hlist_empty(&cookie->backing_objects))
        return;
    spin_lock_guard g(&cookie->lock);
    if (!hlist_empty(&cookie->backing_objects) &&
        !test_and_set_bit(FSCACHE_COOKIE_INVALIDATING, &cookie->flags)) {
        fscache_object* object = fscache_first_object(cookie);
        if (fscache_object_is_alive(object))
            fscache_raise_event(object, FSCACHE_OBJECT_EV_INVALIDATE);
    }
}

extern "C" void __fscache_wait_on_invalidate(fscache_cookie* cookie)
{
    out_of_line_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_INVALIDATING, fscache_wait_bit,
                            TASK_UNINTERRUPTIBLE);
}

extern "C" void __fscache_relinquish_cookie(fscache_cookie* cookie, int retire)
{
    if (!cookie)
        return;
    if (atomic_read(&cookie->n_children) != 0) {
        printk(KERN_ERR "FS-Cache: Cookie '%s' still has children\n", cookie->def->name);
        ASSERTCMP(atomic_read(&cookie->n_children), ==, 0);
        return;
    }

    out_of_line_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_CREATING, fscache_wait_bit,
                            TASK_UNINTERRUPTIBLE);
    unsigned event = retire ? FSCACHE_OBJECT_EV_RETIRE : FSCACHE_OBJECT_EV_RELEASE;

try_again:
    spin_lock(&cookie->lock);
    while (fscache_object* object = fscache_first_object(cookie)) {
        set_bit(FSCACHE_COOKIE_WAITING_ON_READS, &cookie->flags);
        int n_reads = atomic_read(&object->n_reads);
        if (n_reads) {
            int n_ops = object->n_ops, n_in_progress = object->n_in_progress;
            spin_unlock(&cookie->lock);
            printk(KERN_ERR "FS-Cache: Cookie '%s' still has %d outstanding reads (%d,%d)\n",
                   cookie->def->name, n_reads, n_ops, n_in_progress);
            out_of_line_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_WAITING_ON_READS, fscache_wait_bit,
                                    TASK_UNINTERRUPTIBLE);
            printk("Wait finished\n");
            goto try_again;
        }
        spin_lock(&object->lock);
        hlist_del_init(&object->cookie_link);
        object->cookie = nullptr;
        fscache_raise_event(object, event);
        spin_unlock(&object->lock);
        ASSERT(!atomic_dec_and_test(&cookie->usage));
    }

    // Nothing backs the cookie any more: discard what still waits to be stored.
    cookie->netfs_data = nullptr;
    cookie->def = nullptr;
    spin_unlock(&cookie->lock);
    fscache_invalidate_writes(cookie);

    if (cookie->parent) {
        ASSERTCMP(atomic_read(&cookie->parent->usage), >, 0);
        ASSERTCMP(atomic_read(&cookie->parent->n_children), >, 0);
        atomic_dec(&cookie->parent->n_children);
    }
    fscache_cookie_put(cookie);
}
