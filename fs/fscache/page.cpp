// The page interface of the cache layer: reads and block allocations run as
// retrievals in the caller's thread; writes go into the cookie's store tree
// and one storage operation per object writes them out page by page.
#include <drelm/fs.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/pagemap.h>
#include <drelm/pagevec.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

#include "internal.h"

static void fscache_wake_store_waiters(fscache_cookie* cookie)
{
    wake_up_bit(&cookie->flags, FSCACHE_COOKIE_STORE_WAIT);
}

extern "C" bool __fscache_check_page_write(fscache_cookie* cookie, page* page)
{
    rcu_read_guard rcu;
    return radix_tree_lookup(&cookie->stores, page->index) != nullptr;
}

extern "C" void __fscache_wait_on_page_write(fscache_cookie* cookie, page* page)
{
    wait_queue_head* wq = bit_waitqueue(&cookie->flags, FSCACHE_COOKIE_STORE_WAIT);
    wait_event(*wq, !__fscache_check_page_write(cookie, page));
}

extern "C" bool __fscache_maybe_release_page(fscache_cookie* cookie, page* page, gfp_t gfp)
{
    for (;;) {
        void* val = radix_tree_lookup(&cookie->stores, page->index);
        if (!val) {
            __fscache_uncache_page(cookie, page);
            return true;
        }
        bool busy = radix_tree_tag_get(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG);
        if (!busy) {
            spin_lock(&cookie->stores_lock);
            if (radix_tree_tag_get(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG)) {
                busy = true;
            } else {
                void* xpage = radix_tree_delete(&cookie->stores, page->index);
                spin_unlock(&cookie->stores_lock);
                if (xpage) {
                    ASSERTCMP((unsigned long)xpage, ==, (unsigned long)page);
                    fscache_wake_store_waiters(cookie);
                    page_cache_release((struct page*)xpage);
                }
                __fscache_uncache_page(cookie, page);
                return true;
            }
            spin_unlock(&cookie->stores_lock);
        }
        if (!(gfp & GFP_CAN_SLEEP))
            return false;
        __fscache_wait_on_page_write(cookie, page);
        gfp &= ~GFP_CAN_SLEEP;
    }
}

// Ends the store of one page: it leaves the tree unless it was dirtied
// again meanwhile.
static void fscache_end_page_write(fscache_object* object, page* page)
{
    fscache_cookie* cookie;
    struct page* xpage = nullptr;
    spin_lock(&object->lock);
    cookie = object->cookie;
    if (cookie) {
        spin_lock(&cookie->stores_lock);
        radix_tree_tag_clear(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG);
        if (!radix_tree_tag_get(&cookie->stores, page->index, FSCACHE_COOKIE_PENDING_TAG))
            xpage = (struct page*)radix_tree_delete(&cookie->stores, page->index);
        spin_unlock(&cookie->stores_lock);
        fscache_wake_store_waiters(cookie);
    }
    spin_unlock(&object->lock);
    if (xpage)
        page_cache_release(xpage);
}

// Takes every page tagged pending out of the store tree; the caller holds
// the store lock.  The page cache holds its own references, so dropping the
// tree's never frees a page under the lock in practice, and freeing pages is
// allowed there anyway.
static void fscache_discard_pending_locked(fscache_cookie* cookie)
{
    for (;;) {
        page* results[16];
        unsigned n = radix_tree_gang_lookup_tag(&cookie->stores, (void**)results, 0, 16,
                                                FSCACHE_COOKIE_PENDING_TAG);
        if (n == 0)
            return;
        for (unsigned i = 0; i < n; i++) {
            radix_tree_delete(&cookie->stores, results[i]->index);
            page_cache_release(results[i]);
        }
    }
}

static void fscache_write_op(fscache_operation* _op)
{
    fscache_storage* op = container_of(_op, fscache_storage, op);
    fscache_object* object = op->op.object;

    spin_lock(&object->lock);
    fscache_cookie* cookie = object->cookie;
    if (!fscache_object_is_active(object) || !cookie) {
        spin_unlock(&object->lock);
        fscache_op_complete(&op->op, false);
        return;
    }

    spin_lock(&cookie->stores_lock);
    page* results[1];
    unsigned n = radix_tree_gang_lookup_tag(&cookie->stores, (void**)results, 0, 1, FSCACHE_COOKIE_PENDING_TAG);
    if (n != 1 || results[0]->index > op->store_limit) {
        // Pages past the limit will never be stored: letting them wait in
        // the tree would leave anyone waiting for their store waiting for
        // good.  The lowest pending page is past it, so all the rest are.
        if (n == 1) {
            fscache_discard_pending_locked(cookie);
            fscache_wake_store_waiters(cookie);
        }
        spin_unlock(&cookie->stores_lock);
        clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
        spin_unlock(&object->lock);
        fscache_op_complete(&op->op, true);
        return;
    }
    page* page = results[0];
    radix_tree_tag_set(&cookie->stores, page->index, FSCACHE_COOKIE_STORING_TAG);
    radix_tree_tag_clear(&cookie->stores, page->index, FSCACHE_COOKIE_PENDING_TAG);
    spin_unlock(&cookie->stores_lock);
    spin_unlock(&object->lock);

    int ret = object->cache->ops->write_page(op, page);
    fscache_end_page_write(object, page);
    if (ret < 0) {
        fscache_abort_object(object);
        fscache_op_complete(&op->op, true);
    } else {
        fscache_enqueue_operation(&op->op);
    }
}

static void fscache_release_write_op(fscache_operation* op) { (void)op; }

extern "C" void fscache_invalidate_writes(fscache_cookie* cookie)
{
    for (;;) {
        page* results[16];
        spin_lock(&cookie->stores_lock);
        unsigned n = radix_tree_gang_lookup_tag(&cookie->stores, (void**)results, 0, 16,
                                                FSCACHE_COOKIE_PENDING_TAG);
        if (n == 0) {
            spin_unlock(&cookie->stores_lock);
            return;
        }
        for (unsigned i = 0; i < n; i++)
            radix_tree_delete(&cookie->stores, results[i]->index);
        spin_unlock(&cookie->stores_lock);
        for (unsigned i = 0; i < n; i++)
            page_cache_release(results[i]);
    }
}

extern "C" int __fscache_write_page(fscache_cookie* cookie, page* page, gfp_t gfp)
{
    if (!ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX) || !ASSERT(PageFsCache(page)))
        return -ENOBUFS;
    if (test_bit(FSCACHE_COOKIE_INVALIDATING, &cookie->flags))
        return -ENOBUFS;

    fscache_storage* op = (fscache_storage*)kzalloc(sizeof(*op), gfp | GFP_NO_RESERVE | GFP_NO_RETRY);
    if (!op)
        return -ENOMEM;
    fscache_operation_init(&op->op, fscache_write_op, fscache_release_write_op);
    op->op.flags = FSCACHE_OP_ASYNC | (1UL << FSCACHE_OP_WAITING);

    if (radix_tree_preload(gfp & ~GFP_ZONE_HIGH) < 0) {
        fscache_put_operation(&op->op);
        return -ENOMEM;
    }

    spin_lock(&cookie->lock);
    fscache_object* object = fscache_first_object(cookie);
    if (!object || test_bit(FSCACHE_IOERROR, &object->cache->flags)) {
        spin_unlock(&cookie->lock);
        radix_tree_preload_end();
        fscache_put_operation(&op->op);
        return -ENOBUFS;
    }

    spin_lock(&object->lock);
    spin_lock(&cookie->stores_lock);
    int ret = radix_tree_insert(&cookie->stores, page->index, page);
    if (ret < 0) {
        spin_unlock(&cookie->stores_lock);
        spin_unlock(&object->lock);
        spin_unlock(&cookie->lock);
        radix_tree_preload_end();
        fscache_put_operation(&op->op);
        // Already awaiting storage: the earlier request covers this one.
        return ret == -EEXIST ? 0 : -ENOBUFS;
    }
    radix_tree_tag_set(&cookie->stores, page->index, FSCACHE_COOKIE_PENDING_TAG);
    page_cache_get(page);

    if (test_and_set_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags)) {
        spin_unlock(&cookie->stores_lock);
        spin_unlock(&object->lock);
        spin_unlock(&cookie->lock);
        radix_tree_preload_end();
        fscache_put_operation(&op->op);
        return 0;
    }
    spin_unlock(&cookie->stores_lock);
    spin_unlock(&object->lock);

    op->op.debug_id = atomic_inc_return(&fscache_op_debug_id);
    op->store_limit = object->store_limit;
    ret = fscache_submit_op(object, &op->op);
    spin_unlock(&cookie->lock);
    radix_tree_preload_end();
    if (ret == 0) {
        fscache_put_operation(&op->op);
        return 0;
    }

    clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
    spin_lock(&cookie->stores_lock);
    radix_tree_delete(&cookie->stores, page->index);
    spin_unlock(&cookie->stores_lock);
    page_cache_release(page);
    fscache_put_operation(&op->op);
    return -ENOBUFS;
}

extern "C" void fscache_abort_object(fscache_object* object)
{
    fscache_raise_event(object, FSCACHE_OBJECT_EV_ERROR);
}

extern "C" void __fscache_uncache_page(fscache_cookie* cookie, page* page)
{
    if (!ASSERT(page) || !PageFsCache(page))
        return;
    spin_lock(&cookie->lock);
    fscache_object* object = fscache_first_object(cookie);
    if (!object) {
        ClearPageFsCache(page);
        spin_unlock(&cookie->lock);
        return;
    }
    clear_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
    if (TestClearPageFsCache(page) && object->cache->ops->uncache_page) {
        object->cache->ops->uncache_page(object, page);  // releases the cookie lock
        return;
    }
    spin_unlock(&cookie->lock);
}

extern "C" void __fscache_uncache_all_inode_pages(fscache_cookie* cookie, inode* inode)
{
    address_space* mapping = inode->i_mapping;
    if (!mapping || mapping->a_nrpages == 0)
        return;
    pagevec pvec;
    pagevec_init(&pvec, 0);
    pgoff_t next = 0;
    do {
        if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE))
            break;
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page* page = pvec.pages[i];
            next = page->index;
            if (PageFsCache(page)) {
                __fscache_wait_on_page_write(cookie, page);
                __fscache_uncache_page(cookie, page);
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    } while (++next);
}

extern "C" void fscache_mark_page_cached(fscache_retrieval* op, page* page)
{
    fscache_cookie* cookie = op->op.object->cookie;
    if (TestSetPageFsCache(page)) {
        static bool once_only;
        if (!once_only) {
            once_only = true;
            printk(KERN_WARNING "FS-Cache: Cookie type %s marked page %lx multiple times\n",
                   cookie ? cookie->def->name : "", page->index);
        }
    }
    if (cookie && cookie->def->mark_page_cached)
        cookie->def->mark_page_cached(cookie->netfs_data, op->mapping, page);
}

extern "C" void fscache_mark_pages_cached(fscache_retrieval* op, pagevec* pagevec)
{
    for (unsigned i = 0; i < pagevec_count(pagevec); i++)
        fscache_mark_page_cached(op, pagevec->pages[i]);
    pagevec_reinit(pagevec);
}

extern "C" void fscache_attr_changed_op(fscache_operation* op)
{
    fscache_object* object = op->object;
    if (fscache_object_is_active(object)) {
        if (object->cache->ops->attr_changed(object) < 0)
            fscache_abort_object(object);
    }
    fscache_op_complete(op, true);
}

extern "C" int __fscache_attr_changed(fscache_cookie* cookie)
{
    if (!ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX))
        return -ENOBUFS;
    fscache_operation* op = (fscache_operation*)kzalloc(sizeof(*op), GFP_KERNEL);
    if (!op)
        return -ENOMEM;
    fscache_operation_init(op, fscache_attr_changed_op, nullptr);
    op->flags = FSCACHE_OP_ASYNC | (1UL << FSCACHE_OP_EXCLUSIVE);

    spin_lock(&cookie->lock);
    fscache_object* object = fscache_first_object(cookie);
    if (!object || fscache_submit_exclusive_op(object, op) < 0) {
        spin_unlock(&cookie->lock);
        fscache_put_operation(op);
        return -ENOBUFS;
    }
    spin_unlock(&cookie->lock);
    fscache_put_operation(op);
    return 0;
}

// Retrievals.

static void fscache_release_retrieval_op(fscache_operation* _op)
{
    fscache_retrieval* op = container_of(_op, fscache_retrieval, op);
    ASSERTCMP(atomic_read(&op->n_pages), ==, 0);
    if (op->context) {
        fscache_cookie* cookie = op->op.object ? op->op.object->cookie : nullptr;
        if (cookie && cookie->def->put_context)
            cookie->def->put_context(cookie->netfs_data, op->context);
        op->context = nullptr;
    }
}

static fscache_retrieval* fscache_alloc_retrieval(address_space* mapping, fscache_rw_complete_t end_io_func,
                                                  void* context)
{
    fscache_retrieval* op = (fscache_retrieval*)kzalloc(sizeof(*op), GFP_NOIO);
    if (!op)
        return nullptr;
    fscache_operation_init(&op->op, nullptr, fscache_release_retrieval_op);
    op->op.flags = FSCACHE_OP_MYTHREAD | (1UL << FSCACHE_OP_WAITING);
    op->mapping = mapping;
    op->end_io_func = end_io_func;
    op->context = context;
    op->start_time = jiffies;
    INIT_LIST_HEAD(&op->to_do);
    return op;
}

static int fscache_wait_for_deferred_lookup(fscache_cookie* cookie)
{
    if (!test_bit(FSCACHE_COOKIE_LOOKING_UP, &cookie->flags))
        return 0;
    if (out_of_line_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_LOOKING_UP, fscache_wait_bit_interruptible,
                                TASK_INTERRUPTIBLE) != 0)
        return -ERESTARTSYS;
    ASSERT(!test_bit(FSCACHE_COOKIE_LOOKING_UP, &cookie->flags));
    return 0;
}

static void fscache_do_cancel_retrieval(fscache_operation* _op)
{
    fscache_retrieval* op = container_of(_op, fscache_retrieval, op);
    atomic_set(&op->n_pages, 0);
}

// Ends a retrieval that will not be processed: a pending one is cancelled;
// one the queue has already started is completed as cancelled, since nobody
// else would, and the object could never die with it in progress.
static void fscache_abandon_retrieval(fscache_retrieval* op)
{
    if (op->op.state == FSCACHE_OP_ST_PENDING && fscache_cancel_op(&op->op, fscache_do_cancel_retrieval) == 0)
        return;
    atomic_set(&op->n_pages, 0);
    if (op->op.state == FSCACHE_OP_ST_IN_PROGRESS)
        fscache_op_complete(&op->op, true);
}

static int fscache_wait_for_retrieval_activation(fscache_object* object, fscache_retrieval* op)
{
    if (test_bit(FSCACHE_OP_WAITING, &op->op.flags)) {
        if (out_of_line_wait_on_bit(&op->op.flags, FSCACHE_OP_WAITING, fscache_wait_bit_interruptible,
                                    TASK_INTERRUPTIBLE) != 0) {
            if (fscache_cancel_op(&op->op, fscache_do_cancel_retrieval) == 0)
                return -ERESTARTSYS;
            out_of_line_wait_on_bit(&op->op.flags, FSCACHE_OP_WAITING, fscache_wait_bit,
                                    TASK_UNINTERRUPTIBLE);
        }
    }
    if (op->op.state == FSCACHE_OP_ST_CANCELLED)
        return -ENOBUFS;
    if (unlikely(fscache_object_is_dead(object))) {
        printk(KERN_ERR "%s() = -ENOBUFS [obj dead %d]\n", __func__, op->op.state);
        fscache_abandon_retrieval(op);
        return -ENOBUFS;
    }
    return 0;
}

enum class retrieval_kind { one_page, many_pages, alloc_page };

// Admits a retrieval to the cookie's first object; the read count is held
// for reads so that relinquishment waits for them.
static int fscache_submit_retrieval(fscache_cookie* cookie, fscache_retrieval* op, retrieval_kind kind,
                                    fscache_object** objectp)
{
    spin_lock(&cookie->lock);
    fscache_object* object = fscache_first_object(cookie);
    if (!object) {
        spin_unlock(&cookie->lock);
        return -ENOBUFS;
    }
    if (kind == retrieval_kind::one_page && !ASSERTCMP(object->state, >, FSCACHE_OBJECT_LOOKING_UP)) {
        spin_unlock(&cookie->lock);
        return -ENOBUFS;
    }
    bool reads = kind != retrieval_kind::alloc_page;
    if (reads) {
        atomic_inc(&object->n_reads);
        set_bit(FSCACHE_OP_DEC_READ_CNT, &op->op.flags);
    }
    if (fscache_submit_op(object, &op->op) < 0) {
        if (reads) {
            clear_bit(FSCACHE_OP_DEC_READ_CNT, &op->op.flags);
            if (atomic_dec_and_test(&object->n_reads))
                fscache_clear_and_wake(cookie, FSCACHE_COOKIE_WAITING_ON_READS);
        }
        spin_unlock(&cookie->lock);
        return -ENOBUFS;
    }
    spin_unlock(&cookie->lock);
    *objectp = object;
    return 0;
}

static int fscache_retrieve(fscache_cookie* cookie, address_space* mapping, page* page, list_head* pages,
                            unsigned* nr_pages, fscache_rw_complete_t end_io_func, void* context, gfp_t gfp,
                            retrieval_kind kind)
{
    if (!ASSERTCMP(cookie->def->type, ==, FSCACHE_COOKIE_TYPE_DATAFILE))
        return -ENOBUFS;
    if (hlist_empty(&cookie->backing_objects) || test_bit(FSCACHE_COOKIE_INVALIDATING, &cookie->flags))
        return -ENOBUFS;
    if (kind == retrieval_kind::many_pages) {
        if (!ASSERTCMP(*nr_pages, >, 0) || !ASSERT(!list_empty(pages)))
            return -ENOBUFS;
    } else if (!ASSERT(page)) {
        return -ENOBUFS;
    }

    if (fscache_wait_for_deferred_lookup(cookie) < 0)
        return -ERESTARTSYS;

    fscache_retrieval* op = fscache_alloc_retrieval(kind == retrieval_kind::many_pages ? mapping : page->mapping,
                                                    end_io_func, context);
    if (!op)
        return -ENOMEM;
    bool with_context = kind != retrieval_kind::alloc_page;
    if (!with_context) {
        op->end_io_func = nullptr;
        op->context = nullptr;
    }
    atomic_set(&op->n_pages, kind == retrieval_kind::many_pages ? (int)*nr_pages : 1);
    // The context is pinned only once the op holds an object to unpin it by.
    void* ctx = op->context;
    op->context = nullptr;

    fscache_object* object = nullptr;
    int ret = fscache_submit_retrieval(cookie, op, kind, &object);
    if (ret < 0) {
        atomic_set(&op->n_pages, 0);
        fscache_put_retrieval(op);
        return ret;
    }

    // The back end hands the context to the completion function whether or
    // not the netfs pins it.
    if (ctx && cookie->def->get_context)
        cookie->def->get_context(cookie->netfs_data, ctx);
    op->context = ctx;

    ret = fscache_wait_for_retrieval_activation(object, op);
    if (ret == 0) {
        const fscache_cache_ops* ops = object->cache->ops;
        bool no_data = test_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
        switch (kind) {
        case retrieval_kind::one_page:
            if (no_data) {
                ret = ops->allocate_page(op, page, gfp);
                if (ret == 0)
                    ret = -ENODATA;
            } else {
                ret = ops->read_or_alloc_page(op, page, gfp);
            }
            break;
        case retrieval_kind::many_pages:
            ret = no_data ? ops->allocate_pages(op, pages, nr_pages, gfp)
                          : ops->read_or_alloc_pages(op, pages, nr_pages, gfp);
            break;
        case retrieval_kind::alloc_page:
            ret = ops->allocate_page(op, page, gfp);
            break;
        }
        // A back end that failed without finishing its pages would leave
        // the object with an operation in progress for good.
        if (ret < 0 && ret != -ENODATA && op->op.state == FSCACHE_OP_ST_IN_PROGRESS &&
            atomic_read(&op->n_pages) > 0)
            fscache_retrieval_complete(op, atomic_read(&op->n_pages));
    } else {
        fscache_abandon_retrieval(op);
    }
    fscache_put_retrieval(op);
    return ret;
}

extern "C" int __fscache_read_or_alloc_page(fscache_cookie* cookie, page* page, fscache_rw_complete_t end_io_func,
                                            void* context, gfp_t gfp)
{
    return fscache_retrieve(cookie, nullptr, page, nullptr, nullptr, end_io_func, context, gfp,
                            retrieval_kind::one_page);
}

extern "C" int __fscache_read_or_alloc_pages(fscache_cookie* cookie, address_space* mapping, list_head* pages,
                                             unsigned* nr_pages, fscache_rw_complete_t end_io_func, void* context,
                                             gfp_t gfp)
{
    return fscache_retrieve(cookie, mapping, nullptr, pages, nr_pages, end_io_func, context, gfp,
                            retrieval_kind::many_pages);
}

extern "C" int __fscache_alloc_page(fscache_cookie* cookie, page* page, gfp_t gfp)
{
    return fscache_retrieve(cookie, nullptr, page, nullptr, nullptr, nullptr, nullptr, gfp,
                            retrieval_kind::alloc_page);
}
