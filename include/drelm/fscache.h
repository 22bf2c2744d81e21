// The filesystem cache layer: a network or other slow filesystem (a netfs)
// keeps copies of its files' data in a local cache run by a cache back end.
// Both sides are loadable code; this header is their whole interface.
#pragma once

#include <asm/atomic.h>
#include <drelm/bitops.h>
#include <drelm/compiler.h>
#include <drelm/list.h>
#include <drelm/radix-tree.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/workqueue.h>

struct page;
struct pagevec;
struct address_space;
struct inode;
struct kobject;

struct fscache_cache;
struct fscache_cache_ops;
struct fscache_object;
struct fscache_operation;
struct fscache_retrieval;
struct fscache_storage;
struct fscache_cookie;

enum fscache_checkaux {
    FSCACHE_CHECKAUX_OKAY = 0,
    FSCACHE_CHECKAUX_NEEDS_UPDATE = 1,
    FSCACHE_CHECKAUX_OBSOLETE = 2,
};

constexpr uint8_t FSCACHE_COOKIE_TYPE_INDEX = 0;
constexpr uint8_t FSCACHE_COOKIE_TYPE_DATAFILE = 1;

struct fscache_cache_tag {
    list_head link;
    fscache_cache* cache;  // none while no cache uses the tag
    unsigned long flags;
    atomic_t usage;
    char name[];
};
constexpr int FSCACHE_TAG_RESERVED = 0;

struct fscache_cache {
    const fscache_cache_ops* ops;
    fscache_cache_tag* tag;
    kobject* kobj;
    list_head link;
    size_t max_index_size;
    char identifier[36];
    work_struct op_gc;
    list_head object_list;
    list_head op_gc_list;
    spinlock_t object_list_lock;
    spinlock_t op_gc_list_lock;
    atomic_t object_count;
    fscache_object* fsdef;
    unsigned long flags;
};
constexpr int FSCACHE_IOERROR = 0;
constexpr int FSCACHE_CACHE_WITHDRAWN = 1;

// Completion called by the back end for each page of a retrieval.
typedef void (*fscache_rw_complete_t)(page* page, void* context, int error);

struct fscache_cache_ops {
    const char* name;
    fscache_object* (*alloc_object)(fscache_cache* cache, fscache_cookie* cookie);
    int (*lookup_object)(fscache_object* object);
    void (*lookup_complete)(fscache_object* object);
    fscache_object* (*grab_object)(fscache_object* object);
    int (*pin_object)(fscache_object* object);
    void (*unpin_object)(fscache_object* object);
    void (*update_object)(fscache_object* object);
    void (*invalidate_object)(fscache_operation* op);
    void (*drop_object)(fscache_object* object);
    void (*put_object)(fscache_object* object);
    void (*sync_cache)(fscache_cache* cache);
    int (*attr_changed)(fscache_object* object);
    int (*reserve_space)(fscache_object* object, loff_t size);
    int (*read_or_alloc_page)(fscache_retrieval* op, page* page, gfp_t gfp);
    int (*read_or_alloc_pages)(fscache_retrieval* op, list_head* pages, unsigned* nr_pages, gfp_t gfp);
    int (*allocate_page)(fscache_retrieval* op, page* page, gfp_t gfp);
    int (*allocate_pages)(fscache_retrieval* op, list_head* pages, unsigned* nr_pages, gfp_t gfp);
    int (*write_page)(fscache_storage* op, page* page);
    // Called with the cookie lock held; releases it.
    void (*uncache_page)(fscache_object* object, page* page);
    void (*dissociate_pages)(fscache_cache* cache);
};

struct fscache_cookie_def {
    char name[16];
    uint8_t type;
    fscache_cache_tag* (*select_cache)(const void* parent_netfs_data, const void* cookie_netfs_data);
    uint16_t (*get_key)(const void* cookie_netfs_data, void* buffer, uint16_t bufmax);
    void (*get_attr)(const void* cookie_netfs_data, uint64_t* size);
    uint16_t (*get_aux)(const void* cookie_netfs_data, void* buffer, uint16_t bufmax);
    fscache_checkaux (*check_aux)(void* cookie_netfs_data, const void* data, uint16_t datalen);
    void (*get_context)(void* cookie_netfs_data, void* context);
    void (*put_context)(void* cookie_netfs_data, void* context);
    void (*mark_page_cached)(void* cookie_netfs_data, address_space* mapping, page* page);
    void (*now_uncached)(void* cookie_netfs_data);
};

struct fscache_cookie {
    atomic_t usage;
    atomic_t n_children;
    spinlock_t lock;
    spinlock_t stores_lock;
    hlist_head backing_objects;
    const fscache_cookie_def* def;
    fscache_cookie* parent;
    void* netfs_data;
    radix_tree_root stores;
    unsigned long flags;
};
// Cookie flag bits.  Bit 0 doubles as the wait channel of page-store waiters.
constexpr int FSCACHE_COOKIE_LOOKING_UP = 0;
constexpr int FSCACHE_COOKIE_CREATING = 1;
constexpr int FSCACHE_COOKIE_NO_DATA_YET = 2;
constexpr int FSCACHE_COOKIE_PENDING_FILL = 3;
constexpr int FSCACHE_COOKIE_UNAVAILABLE = 5;
constexpr int FSCACHE_COOKIE_WAITING_ON_READS = 6;
constexpr int FSCACHE_COOKIE_INVALIDATING = 7;
constexpr int FSCACHE_COOKIE_STORE_WAIT = 0;
constexpr unsigned FSCACHE_COOKIE_PENDING_TAG = 0;
constexpr unsigned FSCACHE_COOKIE_STORING_TAG = 1;

struct fscache_netfs {
    uint32_t version;
    const char* name;
    fscache_cookie* primary_index;
    list_head link;
};

enum fscache_object_state : unsigned {
    FSCACHE_OBJECT_INIT,
    FSCACHE_OBJECT_LOOKING_UP,
    FSCACHE_OBJECT_CREATING,
    FSCACHE_OBJECT_AVAILABLE,
    FSCACHE_OBJECT_ACTIVE,
    FSCACHE_OBJECT_INVALIDATING,
    FSCACHE_OBJECT_UPDATING,
    FSCACHE_OBJECT_DYING,
    FSCACHE_OBJECT_LC_DYING,
    FSCACHE_OBJECT_ABORT_INIT,
    FSCACHE_OBJECT_RELEASING,
    FSCACHE_OBJECT_RECYCLING,
    FSCACHE_OBJECT_WITHDRAWING,
    FSCACHE_OBJECT_DEAD,
    FSCACHE_OBJECT__NSTATES,
};

// Object events; the highest pending bit is handled first.
enum : unsigned {
    FSCACHE_OBJECT_EV_REQUEUE,
    FSCACHE_OBJECT_EV_UPDATE,
    FSCACHE_OBJECT_EV_INVALIDATE,
    FSCACHE_OBJECT_EV_CLEARED,
    FSCACHE_OBJECT_EV_ERROR,
    FSCACHE_OBJECT_EV_RELEASE,
    FSCACHE_OBJECT_EV_RETIRE,
    FSCACHE_OBJECT_EV_WITHDRAW,
    FSCACHE_OBJECT_EV__NEVENTS,
};
constexpr unsigned long FSCACHE_OBJECT_EVENTS_MASK = (1UL << FSCACHE_OBJECT_EV__NEVENTS) - 1;
constexpr int FSCACHE_OBJECT_PENDING_WRITE = 1;

struct fscache_object {
    fscache_object_state state;
    int debug_id;
    int n_children;
    int n_ops;
    int n_obj_ops;
    int n_in_progress;
    int n_exclusive;
    atomic_t n_reads;
    spinlock_t lock;
    unsigned long lookup_jif;
    unsigned long event_mask;
    unsigned long events;
    unsigned long flags;
    list_head cache_link;
    hlist_node cookie_link;
    fscache_cache* cache;
    fscache_cookie* cookie;
    fscache_object* parent;
    work_struct work;
    list_head dependents;
    list_head dep_link;
    list_head pending_ops;
    pgoff_t store_limit;
    loff_t store_limit_l;
};

extern "C" {
extern const char* const fscache_object_states[FSCACHE_OBJECT__NSTATES];
extern fscache_cookie fscache_fsdef_index;
}

// Operations.
enum : unsigned long {
    FSCACHE_OP_TYPE = 0xf,
    FSCACHE_OP_ASYNC = 1,   // processed on the operation queue
    FSCACHE_OP_MYTHREAD = 2,  // processed by the caller
};
constexpr int FSCACHE_OP_WAITING = 4;
constexpr int FSCACHE_OP_EXCLUSIVE = 5;
constexpr int FSCACHE_OP_DEC_READ_CNT = 6;

enum fscache_operation_state : uint8_t {
    FSCACHE_OP_ST_BLANK,
    FSCACHE_OP_ST_INITIALISED,
    FSCACHE_OP_ST_PENDING,
    FSCACHE_OP_ST_IN_PROGRESS,
    FSCACHE_OP_ST_COMPLETE,
    FSCACHE_OP_ST_CANCELLED,
    FSCACHE_OP_ST_DEAD,
};

typedef void (*fscache_operation_processor_t)(fscache_operation* op);
typedef void (*fscache_operation_release_t)(fscache_operation* op);

struct fscache_operation {
    work_struct work;
    list_head pend_link;
    fscache_object* object;
    unsigned long flags;
    fscache_operation_state state;
    atomic_t usage;
    unsigned debug_id;
    fscache_operation_processor_t processor;
    fscache_operation_release_t release;
};

struct fscache_retrieval {
    fscache_operation op;
    address_space* mapping;
    fscache_rw_complete_t end_io_func;
    void* context;
    list_head to_do;
    unsigned long start_time;
    atomic_t n_pages;
};

struct fscache_storage {
    fscache_operation op;
    pgoff_t store_limit;
};

extern "C" {
extern atomic_t fscache_op_debug_id;

// Back-end side.
__printf(3, 4) void fscache_init_cache(fscache_cache* cache, const fscache_cache_ops* ops,
                                       const char* idfmt, ...);
int fscache_add_cache(fscache_cache* cache, fscache_object* fsdef, const char* tagname);
void fscache_withdraw_cache(fscache_cache* cache);
void fscache_io_error(fscache_cache* cache);
void fscache_withdrawing_object(fscache_cache* cache, fscache_object* object);
void fscache_object_init(fscache_object* object, fscache_cookie* cookie, fscache_cache* cache);
// Back ends call this after freeing an object record (its last put).
void fscache_object_destroyed(fscache_cache* cache);
void fscache_object_lookup_negative(fscache_object* object);
void fscache_obtained_object(fscache_object* object);
fscache_checkaux fscache_check_aux(fscache_object* object, const void* data, uint16_t datalen);
bool fscache_object_sleep_till_congested(long* timeoutp);
void fscache_object_work_func(work_struct* work);
void fscache_abort_object(fscache_object* object);
void fscache_enqueue_operation(fscache_operation* op);
void fscache_op_complete(fscache_operation* op, bool cancelled);
void fscache_put_operation(fscache_operation* op);
void fscache_operation_init(fscache_operation* op, fscache_operation_processor_t processor,
                            fscache_operation_release_t release);
void fscache_mark_page_cached(fscache_retrieval* op, page* page);
void fscache_mark_pages_cached(fscache_retrieval* op, pagevec* pagevec);

// Netfs side.
int __fscache_register_netfs(fscache_netfs* netfs);
void __fscache_unregister_netfs(fscache_netfs* netfs);
fscache_cookie* __fscache_acquire_cookie(fscache_cookie* parent, const fscache_cookie_def* def,
                                         void* netfs_data);
void __fscache_relinquish_cookie(fscache_cookie* cookie, int retire);
void __fscache_update_cookie(fscache_cookie* cookie);
void __fscache_invalidate(fscache_cookie* cookie);
void __fscache_wait_on_invalidate(fscache_cookie* cookie);
int __fscache_attr_changed(fscache_cookie* cookie);
int __fscache_read_or_alloc_page(fscache_cookie* cookie, page* page, fscache_rw_complete_t end_io_func,
                                 void* context, gfp_t gfp);
int __fscache_read_or_alloc_pages(fscache_cookie* cookie, address_space* mapping, list_head* pages,
                                  unsigned* nr_pages, fscache_rw_complete_t end_io_func, void* context,
                                  gfp_t gfp);
int __fscache_alloc_page(fscache_cookie* cookie, page* page, gfp_t gfp);
int __fscache_write_page(fscache_cookie* cookie, page* page, gfp_t gfp);
bool __fscache_check_page_write(fscache_cookie* cookie, page* page);
void __fscache_wait_on_page_write(fscache_cookie* cookie, page* page);
bool __fscache_maybe_release_page(fscache_cookie* cookie, page* page, gfp_t gfp);
void __fscache_uncache_page(fscache_cookie* cookie, page* page);
void __fscache_uncache_all_inode_pages(fscache_cookie* cookie, inode* inode);
int fscache_wait_bit(void* flags);
int fscache_wait_bit_interruptible(void* flags);

// Start-up and tear-down of the layer.
int fscache_init(void);
void fscache_exit(void);
}

static inline bool fscache_object_is_active(const fscache_object* object)
{
    return object->state >= FSCACHE_OBJECT_AVAILABLE && object->state < FSCACHE_OBJECT_DYING &&
           !test_bit(FSCACHE_IOERROR, &object->cache->flags);
}

static inline bool fscache_object_is_dead(const fscache_object* object)
{
    return object->state >= FSCACHE_OBJECT_DYING && test_bit(FSCACHE_IOERROR, &object->cache->flags);
}

// A back end calls this once per page it has finished with.
static inline void fscache_retrieval_complete(fscache_retrieval* op, int n_pages)
{
    if (atomic_sub_return(n_pages, &op->n_pages) <= 0)
        fscache_op_complete(&op->op, true);
}
