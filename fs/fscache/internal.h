// Shared state of the cache layer's files.
#pragma once

#include <asm/page.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fscache.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/wait.h>

struct kmem_cache;
struct kobject;

extern "C" {
// main.cpp
extern unsigned fscache_defer_lookup;
extern unsigned fscache_defer_create;
extern unsigned fscache_debug;
extern unsigned fscache_object_max_active;
extern unsigned fscache_op_max_active;
extern workqueue_struct* fscache_object_wq;
extern workqueue_struct* fscache_op_wq;
extern kmem_cache* fscache_cookie_jar;
extern kobject* fscache_root;
wait_queue_head* fscache_object_cong_wait_of(unsigned cpu);
int fscache_proc_init(void);
void fscache_proc_cleanup(void);

// cache.cpp
extern rw_semaphore fscache_addremove_sem;
extern list_head fscache_cache_list;
extern wait_queue_head fscache_cache_cleared_wq;
fscache_cache_tag* __fscache_lookup_cache_tag(const char* name);
void __fscache_release_cache_tag(fscache_cache_tag* tag);
fscache_cache* fscache_select_cache_for_object(fscache_cookie* cookie);

// cookie.cpp
void fscache_cookie_init_once(void* data);
void __fscache_cookie_put(fscache_cookie* cookie);
bool fscache_attach_object(fscache_cookie* cookie, fscache_object* object);

// netfs.cpp
extern const fscache_cookie_def fscache_fsdef_netfs_def;

// object.cpp
extern const char fscache_object_states_short[FSCACHE_OBJECT__NSTATES][5];
void fscache_enqueue_object(fscache_object* object);
bool fscache_raise_event(fscache_object* object, unsigned event);
void fscache_object_destroy_accounting(fscache_object* object);

// operation.cpp
int fscache_submit_exclusive_op(fscache_object* object, fscache_operation* op);
int fscache_submit_op(fscache_object* object, fscache_operation* op);
int fscache_cancel_op(fscache_operation* op, void (*do_cancel)(fscache_operation*));
void fscache_cancel_all_ops(fscache_object* object);
void fscache_start_operations(fscache_object* object);
void fscache_operation_gc(work_struct* work);
void fscache_op_work_func(work_struct* work);

// page.cpp
void fscache_invalidate_writes(fscache_cookie* cookie);
void fscache_attr_changed_op(fscache_operation* op);

// Invariant checks.  A breach is a caller's or back end's contract broken:
// it is reported with the comparison and where it happened, and the caller
// refuses or carries on; the system keeps running.
void fscache_assert_failed(const char* what, unsigned long x, unsigned long y, const char* file,
                           int line);
}

#define FSC_CHECK_(x, op, y, text)                                            \
    ({                                                                        \
        unsigned long fsc_x_ = (unsigned long)(x), fsc_y_ = (unsigned long)(y); \
        bool fsc_ok_ = fsc_x_ op fsc_y_;                                      \
        if (unlikely(!fsc_ok_))                                               \
            fscache_assert_failed(text, fsc_x_, fsc_y_, __FILE__, __LINE__);  \
        fsc_ok_;                                                              \
    })
// ASSERTCMP(a, ==, b) reports "%lx == %lx is false"; it yields whether it held.
#define ASSERTCMP(x, op, y) FSC_CHECK_(x, op, y, "%lx " #op " %lx is false")
#define ASSERT(c) FSC_CHECK_(!!(c), ==, 1, "%lx == %lx is false")
#define ASSERTIF(c, x, op, y) ((c) ? ASSERTCMP(x, op, y) : true)

static inline bool fscache_object_is_alive(const fscache_object* object)
{
    return object->state < FSCACHE_OBJECT_DYING;
}

static inline bool fscache_cache_is_broken(const fscache_object* object)
{
    return test_bit(FSCACHE_IOERROR, &object->cache->flags);
}

static inline void fscache_get_retrieval(fscache_retrieval* op) { atomic_inc(&op->op.usage); }
static inline void fscache_put_retrieval(fscache_retrieval* op) { fscache_put_operation(&op->op); }

static inline void fscache_cookie_get(fscache_cookie* cookie) { atomic_inc(&cookie->usage); }
static inline void fscache_cookie_put(fscache_cookie* cookie)
{
    if (atomic_dec_and_test(&cookie->usage))
        __fscache_cookie_put(cookie);
}

// Clears a cookie flag bit and wakes whoever waits on it.
static inline void fscache_clear_and_wake(fscache_cookie* cookie, int bit)
{
    if (test_and_clear_bit(bit, &cookie->flags))
        wake_up_bit(&cookie->flags, bit);
}

static inline fscache_object* fscache_first_object(fscache_cookie* cookie)
{
    hlist_node* n = cookie->backing_objects.first;
    return n ? container_of(n, fscache_object, cookie_link) : nullptr;
}
