// The filesystem cache layer driven by a cache back end and a netfs of the
// test's own: cookie acquisition and release, object lookup outcomes, page
// reads, allocations, stores and uncaching, invalidation, exclusive
// operations, cache withdrawal with cookies live and racing I/O on the other
// CPU, and back ends that fail.
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fscache.h>
#include <drelm/gfp.h>
#include <drelm/jiffies.h>
#include <drelm/kobject.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include "../../../fs/fscache/internal.h"
#include "../../../kernel/workqueue_internal.h"
#include "../fs/ktestfs.h"
#include "../sysctl_util.h"

namespace {

// The back end: objects are counted so that a test sees them all freed.
// creating: the object is found missing and stays in creation.
enum class lookup_mode { found, negative, timeout_once, error, creating };

// The tests' control panel for the back end: a test sets the modes, errors and flags, the tb_
// callbacks read them, and the counters report what the callbacks did. The counters are atomic and
// the flags volatile because callbacks run on other threads while the test polls.
struct test_backend {
    lookup_mode mode;
    bool fail_alloc;
    int write_error;
    int read_error;
    int attr_error;
    // Raised in tb_alloc_object and lowered in tb_put_object once the memory is freed. It includes
    // each cache's root object, so a test with one cache up and nothing else sees 1, not 0.
    atomic_t live_objects;
    atomic_t lookups;
    atomic_t updates;
    atomic_t invalidates;
    atomic_t writes;
    atomic_t attr_changes;
    atomic_t syncs;
    atomic_t dissociates;
    atomic_t uncaches;
    pgoff_t last_write;
    // Lets a test hold a store in the back end's hands.
    volatile bool hold_writes;
    // Set by tb_write_page before it starts to hold. The back end does not clear it, so a test
    // that wants to wait for another store has to reset it first.
    volatile bool write_entered;
    // Lets a test keep a read in progress: the back end finishes it later.
    volatile bool defer_reads;
    // The retrieval kept back while defer_reads is set. The back end owns one reference to it,
    // which finish_held_read() drops.
    fscache_retrieval* held_read;
    // The context the last read or allocation was handed.
    void* seen_context;
    // Refuse this grab (counted from 1) of a data-file object.
    int refuse_data_grab;
    // Counts only while refuse_data_grab is non-zero, so setting that field to 2 lets the first
    // data-file grab through and refuses the second. Later grabs succeed again.
    atomic_t data_grabs;
};

// One instance serves all the tests, so a setting left behind reaches the next test unless that
// test calls tb_reset(). All zeroes means lookup_mode::found with no failures.
constinit test_backend tb = {};

// The layer handles only the embedded fo; to_tobj() gets back from it to the whole record, which
// is what is allocated and freed. usage starts at 1 for whoever asked for the object, and the put
// that takes it to 0 frees the record.
struct test_object {
    fscache_object fo;
    atomic_t usage;
};

test_object* to_tobj(fscache_object* o) { return container_of(o, test_object, fo); }

// Failure is reported as an ERR_PTR, not as null, whether it is forced by the test or a real lack
// of memory. Neither failure raises live_objects, so the count needs no correction by the caller.
fscache_object* tb_alloc_object(fscache_cache* cache, fscache_cookie* cookie)
{
    if (tb.fail_alloc)
        return (fscache_object*)ERR_PTR(-ENOMEM);
    test_object* o = (test_object*)kzalloc(sizeof(*o), GFP_KERNEL);
    if (!o)
        return (fscache_object*)ERR_PTR(-ENOMEM);
    fscache_object_init(&o->fo, cookie, cache);
    atomic_set(&o->usage, 1);
    atomic_inc(&tb.live_objects);
    return &o->fo;
}

// Indexes are always found; data files follow the test's mode.
int tb_lookup_object(fscache_object* object)
{
    // Indexes leave before the counter and the mode are looked at. A test can therefore make
    // data-file lookups fail while their parents still come up, and tb.lookups counts data files
    // alone.
    if (object->cookie->def->type == FSCACHE_COOKIE_TYPE_INDEX) {
        fscache_obtained_object(object);
        return 0;
    }
    // Counted before the mode is applied, because timeout_once depends on the number: the first
    // attempt gets n == 1 and -ETIMEDOUT, the retry gets n == 2 and finds the object. That is why
    // the timeout case in lookup_outcomes expects two lookups.
    int n = atomic_inc_return(&tb.lookups);
    switch (tb.mode) {
    case lookup_mode::found:
        fscache_obtained_object(object);
        return 0;
    case lookup_mode::negative:
        // Both calls are made, in this order: the first records that there is no data to read yet,
        // the second that the object exists now and can take I/O. The cookie ends up active with
        // NO_DATA_YET set.
        fscache_object_lookup_negative(object);
        fscache_obtained_object(object);
        return 0;
    case lookup_mode::timeout_once:
        if (n == 1)
            return -ETIMEDOUT;
        fscache_obtained_object(object);
        return 0;
    case lookup_mode::error:
        fscache_abort_object(object);
        return -EIO;
    case lookup_mode::creating:
        // Without the fscache_obtained_object() call that the negative case makes, the object
        // stays in FSCACHE_OBJECT_CREATING, and a read on its cookie has to wait.
        // object_dies_under_a_waiting_read needs just that.
        fscache_object_lookup_negative(object);
        return 0;
    }
    return 0;
}

void tb_lookup_complete(fscache_object*) {}

fscache_object* tb_grab_object(fscache_object* object)
{
    // The order of the tests matters: the increment is last, so grabs of indexes, of objects
    // without a cookie, or with the refusal switched off do not use up a number. A refused grab
    // returns null and leaves usage as it was.
    if (tb.refuse_data_grab && object->cookie && object->cookie->def->type == FSCACHE_COOKIE_TYPE_DATAFILE &&
        atomic_inc_return(&tb.data_grabs) == tb.refuse_data_grab)
        return nullptr;
    atomic_inc(&to_tobj(object)->usage);
    return object;
}

void tb_put_object(fscache_object* object)
{
    test_object* o = to_tobj(object);
    if (atomic_dec_and_test(&o->usage)) {
        // The cache pointer is copied out first, since it lives in the record that kfree() is
        // about to release.
        fscache_cache* cache = object->cache;
        kfree(o);
        // Lowered before the cache is told that the object has gone. A withdrawal waiting for its
        // objects can return as soon as it is told, and tests compare live_objects with 0 right
        // after it without polling.
        atomic_dec(&tb.live_objects);
        fscache_object_destroyed(cache);
    }
}

void tb_update_object(fscache_object*) { atomic_inc(&tb.updates); }

// Completes the operation inside the callback, so an invalidation takes no time in the back end;
// any wait a test sees comes from operations ahead of it.
void tb_invalidate_object(fscache_operation* op)
{
    atomic_inc(&tb.invalidates);
    fscache_op_complete(op, false);
}

void tb_drop_object(fscache_object*) {}
void tb_sync_cache(fscache_cache*) { atomic_inc(&tb.syncs); }
void tb_dissociate_pages(fscache_cache*) { atomic_inc(&tb.dissociates); }

int tb_attr_changed(fscache_object*)
{
    atomic_inc(&tb.attr_changes);
    return tb.attr_error;
}

int tb_read_or_alloc_page(fscache_retrieval* op, page* page, gfp_t)
{
    tb.seen_context = op->context;
    // The context is recorded before this return but the page is neither marked nor completed,
    // which leaves the unfinished operation for the caching layer to clean up.
    if (tb.read_error)
        return tb.read_error;  // without finishing the page: a careless back end
    fscache_mark_page_cached(op, page);
    if (tb.defer_reads) {
        // The extra reference keeps the operation alive after this call returns and the layer
        // drops its own. Without it held_read could point at freed memory by the time
        // finish_held_read() uses it.
        fscache_get_retrieval(op);
        tb.held_read = op;
        return 0;
    }
    fscache_retrieval_complete(op, 1);
    return 0;
}

int tb_allocate_page(fscache_retrieval* op, page* page, gfp_t)
{
    tb.seen_context = op->context;
    fscache_mark_page_cached(op, page);
    fscache_retrieval_complete(op, 1);
    return 0;
}

// Serves both the read and the allocate entry for page lists. Each page is unlinked, marked and
// completed on its own, so a list of 3 gives three completions of 1, takes nr_pages from 3 to 0
// and leaves the list empty.
int tb_pages(fscache_retrieval* op, list_head* pages, unsigned* nr_pages, gfp_t)
{
    while (!list_empty(pages)) {
        page* p = list_first_entry(pages, page, lru);
        list_del_init(&p->lru);
        fscache_mark_page_cached(op, p);
        fscache_retrieval_complete(op, 1);
        (*nr_pages)--;
    }
    return 0;
}

int tb_write_page(fscache_storage*, page* page)
{
    // Raised before the hold loop, so a test that sees it knows the store is inside the back end.
    // last_write, writes and write_error are dealt with only after the hold ends, so a held store
    // is not yet counted.
    tb.write_entered = true;
    while (tb.hold_writes)
        schedule_timeout_uninterruptible(1);
    tb.last_write = page->index;
    atomic_inc(&tb.writes);
    return tb.write_error;
}

// Entered with the cookie's lock held and must return with it released. A return path without the
// unlock would leave the next user of the cookie spinning.
void tb_uncache_page(fscache_object* object, page*)
{
    atomic_inc(&tb.uncaches);
    spin_unlock(&object->cookie->lock);
}

constexpr fscache_cache_ops tb_ops = {
    .name = "ktcache",
    .alloc_object = tb_alloc_object,
    .lookup_object = tb_lookup_object,
    .lookup_complete = tb_lookup_complete,
    .grab_object = tb_grab_object,
    .update_object = tb_update_object,
    .invalidate_object = tb_invalidate_object,
    .drop_object = tb_drop_object,
    .put_object = tb_put_object,
    .sync_cache = tb_sync_cache,
    .attr_changed = tb_attr_changed,
    .read_or_alloc_page = tb_read_or_alloc_page,
    .read_or_alloc_pages = tb_pages,
    .allocate_page = tb_allocate_page,
    .allocate_pages = tb_pages,
    .write_page = tb_write_page,
    .uncache_page = tb_uncache_page,
    .dissociate_pages = tb_dissociate_pages,
};

// Clears every setting and counter but carries live_objects over. Objects of an earlier test may
// still be waiting for their last put, and a count restarted at 0 would go negative when they are
// freed.
void tb_reset()
{
    int live = atomic_read(&tb.live_objects);
    memset(&tb, 0, sizeof(tb));
    atomic_set(&tb.live_objects, live);
}

// The netfs: one index and data files whose size the test sets.
struct test_file {
    uint64_t size;
    // Gets minus puts. A test expects 0 once its reads have ended, which shows that each context
    // pinned for a read was let go again.
    int contexts;
};

// Gives every index and file the same one-byte key, whatever its data, since this back end does
// not look objects up by key. A buffer without room yields length 0.
uint16_t tn_get_key(const void*, void* buffer, uint16_t bufmax)
{
    if (bufmax < 1)
        return 0;
    *(char*)buffer = 'k';
    return 1;
}

uint16_t tn_get_aux(const void*, void*, uint16_t) { return 0; }

// The size becomes the object's store limit in whole pages, rounded up: 3 * PAGE_SIZE + 1 gives 4.
// Stores of pages at or past that index are dropped.
void tn_get_attr(const void* data, uint64_t* size) { *size = ((const test_file*)data)->size; }
void tn_get_context(void* data, void*) { ((test_file*)data)->contexts++; }
void tn_put_context(void* data, void*) { ((test_file*)data)->contexts--; }

const fscache_cookie_def tn_index_def = {
    .name = "kt.index",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
    .get_key = tn_get_key,
};

const fscache_cookie_def tn_file_def = {
    .name = "kt.file",
    .type = FSCACHE_COOKIE_TYPE_DATAFILE,
    .get_key = tn_get_key,
    .get_attr = tn_get_attr,
    .get_aux = tn_get_aux,
    .get_context = tn_get_context,
    .put_context = tn_put_context,
};

// A netfs that does not pin its contexts.
const fscache_cookie_def tn_plain_file_def = {
    .name = "kt.plain",
    .type = FSCACHE_COOKIE_TYPE_DATAFILE,
    .get_key = tn_get_key,
    .get_attr = tn_get_attr,
    .get_aux = tn_get_aux,
};

// Registration fills in primary_index, and netfs_fixture uses that field to tell whether there is
// something to unregister. The version, 7, is what netfs_registration_and_root_index checks
// auxiliary data against.
constinit fscache_netfs tn_netfs = {.version = 7, .name = "ktnfs"};

// Polls for a condition the object queue brings about; two seconds of
// emulated time is far beyond any step here.
template <typename F>
bool settle(F cond)
{
    for (int i = 0; i < 200; i++) {
        if (cond())
            return true;
        // Each round sleeps HZ / 100 ticks, and 200 rounds make 2 * HZ. With HZ below 100 the
        // division gives 0, so one tick is used instead to keep the loop from polling without
        // sleeping.
        schedule_timeout_uninterruptible(HZ / 100 ? HZ / 100 : 1);
    }
    // Looks once more after the last sleep, so a condition that came true during it still counts.
    return cond();
}

// Owns a cache for the length of a scope. A refused add() can be repeated on the same fixture,
// because each call initialises the cache afresh and makes a new root object.
struct [[nodiscard]] cache_fixture {
    fscache_cache cache;
    bool added = false;

    int add(const char* tag)
    {
        fscache_init_cache(&cache, &tb_ops, "kt%d", 0);
        // The root object comes from the same allocator as the others, so tb.fail_alloc has to be
        // off here. Its reference passes to the cache if the add succeeds; otherwise add() drops
        // it itself, or live_objects would stay one too high.
        fscache_object* fsdef = tb_alloc_object(&cache, &fscache_fsdef_index);
        int ret = fscache_add_cache(&cache, fsdef, tag);
        if (ret == 0)
            added = true;
        else
            tb_put_object(fsdef);
        return ret;
    }

    void withdraw()
    {
        if (added)
            fscache_withdraw_cache(&cache);
        // Makes a second call harmless, so a test can withdraw in its middle and still let the
        // destructor run.
        added = false;
    }
    ~cache_fixture() { withdraw(); }
};

struct [[nodiscard]] netfs_fixture {
    fscache_cookie* index = nullptr;
    // A failed registration leaves index null, which the tests check before going on. No cache is
    // needed at this point: an index cookie can be acquired first and a cache added later, as
    // io_fixture does.
    netfs_fixture()
    {
        if (__fscache_register_netfs(&tn_netfs) == 0)
            index = __fscache_acquire_cookie(tn_netfs.primary_index, &tn_index_def, nullptr);
    }
    ~netfs_fixture()
    {
        // The index is a child of the primary index, so it is given up before the netfs is
        // unregistered.
        __fscache_relinquish_cookie(index, 0);
        if (tn_netfs.primary_index)
            __fscache_unregister_netfs(&tn_netfs);
    }
};

fscache_object* first(fscache_cookie* c) { return fscache_first_object(c); }

// Takes the cookie's lock because the state machine may detach and free the object at any moment.
// No object at all counts as not being in the state.
bool object_state_is(fscache_cookie* c, fscache_object_state s)
{
    spin_lock(&c->lock);
    fscache_object* o = first(c);
    bool ok = o && o->state == s;
    spin_unlock(&c->lock);
    return ok;
}

// The page belongs to no page cache, so its index is set by hand; the store limit and
// tb.last_write both go by it. May return null.
page* new_page(pgoff_t index)
{
    page* p = alloc_page(GFP_KERNEL);
    if (p)
        p->index = index;
    return p;
}

KTEST_STAGE(KTEST_LATE, fscache, start_up_sizes_the_queues)
{
    KEXPECT_EQ(fscache_object_max_active, 4u);
    KEXPECT_EQ(fscache_op_max_active, 2u);
    KEXPECT_NE(fscache_object_wq, nullptr);
    KEXPECT_NE(fscache_root, nullptr);

    // An idle object queue is not congested: a back end sleeps its time out
    // in the state it chose, and does not sleep at all if it stayed running.
    long timeout = 2;
    // The sleep happens in the state set here, uses up both ticks and ends with the task running
    // again. The second call below skips this step, so it comes back at once with nearly all of HZ
    // left; HZ / 2 leaves room for delays.
    set_current_state(TASK_UNINTERRUPTIBLE);
    KEXPECT_FALSE(fscache_object_sleep_till_congested(&timeout));
    KEXPECT_EQ(timeout, 0);
    KEXPECT_EQ(current->run_state, TASK_RUNNING);
    timeout = HZ;
    KEXPECT_FALSE(fscache_object_sleep_till_congested(&timeout));
    KEXPECT_GT(timeout, HZ / 2);
}

KTEST_STAGE(KTEST_LATE, fscache, max_active_sysctls_set_the_queues)
{
    char buf[16];
    KEXPECT_EQ(ksysctl::read("fscache/operation_max_active", buf, sizeof(buf)), 0);
    KEXPECT_STREQ(buf, "2\n");
    // A write has to change two things, the variable and the limit of the live workqueue, so both
    // are checked.
    KEXPECT_EQ(ksysctl::write("fscache/object_max_active", "8"), 0);
    KEXPECT_EQ(fscache_object_max_active, 8u);
    KEXPECT_EQ(fscache_object_wq->saved_max_active, 8);
    // Puts back the value 4 that start_up_sizes_the_queues expects, so the two tests can run in
    // either order.
    KEXPECT_EQ(ksysctl::write("fscache/object_max_active", "4"), 0);
    KEXPECT_EQ(fscache_object_wq->saved_max_active, 4);
}

KTEST_STAGE(KTEST_LATE, fscache, netfs_registration_and_root_index)
{
    netfs_fixture nf;
    KASSERT_NE(nf.index, nullptr);

    // Has the registered name but another version: the name alone makes it a duplicate. The
    // refusal must leave both the newcomer's null primary_index and the first netfs's index alone.
    fscache_netfs dup = {.version = 1, .name = "ktnfs"};
    KEXPECT_EQ(__fscache_register_netfs(&dup), -EEXIST);
    KEXPECT_EQ(dup.primary_index, nullptr);
    KEXPECT_NE(tn_netfs.primary_index, nullptr);

    // The primary index is keyed by name and checked against the version.
    const fscache_cookie_def* def = tn_netfs.primary_index->def;
    char buf[8];
    // The key is the name without its NUL, 5 bytes. A buffer of 4 gives 0 and not a cut-off key,
    // which might match another netfs; the 4-byte version treats a buffer of 3 in the same way.
    KEXPECT_EQ(def->get_key(&tn_netfs, buf, sizeof(buf)), 5);
    KEXPECT_MEMEQ(buf, "ktnfs", 5);
    KEXPECT_EQ(def->get_key(&tn_netfs, buf, 4), 0);
    KEXPECT_EQ(def->get_aux(&tn_netfs, buf, 3), 0);
    // v equals the registered version and w does not. The third and fourth cases pass the right
    // value with a length of 3 and 0, so a wrong length alone must make the data obsolete.
    uint32_t v = 7, w = 8;
    struct {
        const void* data;
        uint16_t len;
        fscache_checkaux want;
    } const cases[] = {
        {&v, 4, FSCACHE_CHECKAUX_OKAY},
        {&w, 4, FSCACHE_CHECKAUX_OBSOLETE},
        {&v, 3, FSCACHE_CHECKAUX_OBSOLETE},
        {&v, 0, FSCACHE_CHECKAUX_OBSOLETE},
    };
    for (const auto& c : cases)
        KEXPECT_EQ((int)def->check_aux(&tn_netfs, c.data, c.len), (int)c.want);
}

KTEST_STAGE(KTEST_LATE, fscache, cookies_without_a_cache)
{
    netfs_fixture nf;
    KASSERT_NE(nf.index, nullptr);
    test_file f = {};
    KEXPECT_EQ(__fscache_acquire_cookie(nullptr, &tn_file_def, &f), nullptr);

    fscache_cookie* c = __fscache_acquire_cookie(nf.index, &tn_file_def, &f);
    KASSERT_NE(c, nullptr);
    // Compares the whole word, so any further flag, such as a lookup still marked as running,
    // fails the test as well.
    KEXPECT_EQ(c->flags, 1UL << FSCACHE_COOKIE_UNAVAILABLE);
    KEXPECT_EQ(atomic_read(&nf.index->n_children), 1);
    page* p = new_page(0);
    KEXPECT_EQ(__fscache_read_or_alloc_page(c, p, nullptr, nullptr, GFP_KERNEL), -ENOBUFS);
    KEXPECT_EQ(__fscache_alloc_page(c, p, GFP_KERNEL), -ENOBUFS);
    KEXPECT_EQ(__fscache_attr_changed(c), -ENOBUFS);
    __free_page(p);
    __fscache_relinquish_cookie(c, 0);
    KEXPECT_EQ(atomic_read(&nf.index->n_children), 0);
}

KTEST_STAGE(KTEST_LATE, fscache, cache_tags_are_exclusive)
{
    cache_fixture a, b;
    KASSERT_EQ(a.add("kttag"), 0);
    // This attempt has already made a root object when it is refused. The count of 0 at the end
    // shows that add() let go of it.
    KEXPECT_EQ(b.add("kttag"), -EEXIST);
    KEXPECT_NE(a.cache.tag, nullptr);
    KEXPECT_EQ(a.cache.tag->cache, &a.cache);
    // Each cache shows under /sys/kernel/fscache by its tag.
    KASSERT_NE(a.cache.kobj, nullptr);
    KEXPECT_STREQ(kobject_name(a.cache.kobj), "kttag");
    KEXPECT_EQ(a.cache.kobj->parent, fscache_root);
    a.withdraw();
    // The tag is free again once its cache has gone.
    KEXPECT_EQ(b.add("kttag"), 0);
    b.withdraw();
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.live_objects) == 0; }));
}

// Lookup outcomes, each from a fresh cache, netfs and data-file cookie.
KTEST_STAGE(KTEST_LATE, fscache, lookup_outcomes)
{
    // The expectations for one outcome. A lookup error still gives a cookie, because the lookup
    // runs after the acquisition has returned; a failed object allocation happens within the
    // acquisition and gives null, with no lookup made.
    struct {
        const char* what;
        lookup_mode mode;
        bool fail_alloc;
        bool want_cookie;
        bool want_active;
        bool want_no_data;
        int want_lookups;
    } const cases[] = {
        {"found", lookup_mode::found, false, true, true, false, 1},
        {"negative", lookup_mode::negative, false, true, true, true, 1},
        {"timeout", lookup_mode::timeout_once, false, true, true, false, 2},
        {"error", lookup_mode::error, false, true, false, true, 1},
        {"no memory", lookup_mode::found, true, false, false, false, 0},
    };
    for (const auto& tc : cases) {
        tb_reset();
        tb.mode = tc.mode;
        // Declared before the netfs so that it is destroyed after it: the cookies go first and the
        // cache is withdrawn once they have been given up.
        cache_fixture cf;
        KASSERT_EQ(cf.add("ktlook"), 0);
        netfs_fixture nf;
        KASSERT_NE(nf.index, nullptr);
        // Switched on only now because add() above needs the allocator for the root object. From
        // here on the acquisition below fails to get an object.
        tb.fail_alloc = tc.fail_alloc;
        test_file f = {.size = 3 * PAGE_SIZE + 1};
        fscache_cookie* c = __fscache_acquire_cookie(nf.index, &tn_file_def, &f);
        KEXPECT_EQ(c != nullptr, tc.want_cookie);
        if (c) {
            // Both bits must clear before the other flags mean anything: LOOKING_UP covers the
            // search and CREATING the time between a negative lookup and a usable object.
            bool settled = settle([&] {
                return !test_bit(FSCACHE_COOKIE_LOOKING_UP, &c->flags) &&
                       !test_bit(FSCACHE_COOKIE_CREATING, &c->flags);
            });
            KEXPECT_TRUE(settled);
            if (tc.want_active) {
                KEXPECT_TRUE(settle([&] { return object_state_is(c, FSCACHE_OBJECT_ACTIVE); }));
                spin_lock(&c->lock);
                if (fscache_object* o = first(c))
                    KEXPECT_EQ(o->store_limit, 4ul);
                spin_unlock(&c->lock);
            } else {
                KEXPECT_TRUE(test_bit(FSCACHE_COOKIE_UNAVAILABLE, &c->flags));
            }
            KEXPECT_EQ(test_bit(FSCACHE_COOKIE_NO_DATA_YET, &c->flags), tc.want_no_data);
            KEXPECT_EQ(atomic_read(&tb.lookups), tc.want_lookups);
            __fscache_relinquish_cookie(c, 0);
        }
        // Not every test calls tb_reset(), cache_tags_are_exclusive for one, so the forced failure
        // must not outlast this loop.
        tb.fail_alloc = false;
        (void)tc.what;
    }
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.live_objects) == 0; }));
}

// One cache, one netfs and one active data-file cookie for the I/O tests.
struct [[nodiscard]] io_fixture {
    // The order of the members sets the teardown. The destructor body gives up c, then nf its
    // index and netfs, and cf withdraws the cache last, so cookies go from child to parent and f
    // outlives the cookie that points to it.
    cache_fixture cf;
    netfs_fixture nf;
    test_file f = {.size = 4 * PAGE_SIZE};
    fscache_cookie* c = nullptr;

    // Call once, before any use of c. The default mode gives a file without data, so reads
    // allocate a block and return -ENODATA; with lookup_mode::found they return 0. want is the
    // state to wait for if the object is not meant to become active.
    bool up(lookup_mode mode = lookup_mode::negative, const fscache_cookie_def* def = &tn_file_def,
            fscache_object_state want = FSCACHE_OBJECT_ACTIVE)
    {
        tb_reset();
        tb.mode = mode;
        // The cache has to be there before the cookie is acquired: a cookie acquired without one
        // is marked unavailable, and the wait below would fail.
        if (cf.add("ktio") != 0 || !nf.index)
            return false;
        c = __fscache_acquire_cookie(nf.index, def, &f);
        return c && settle([&] { return object_state_is(c, want); });
    }
    ~io_fixture()
    {
        __fscache_relinquish_cookie(c, 0);
    }
};

KTEST_STAGE(KTEST_LATE, fscache, page_read_alloc_write_uncache)
{
    io_fixture io;
    KASSERT_TRUE(io.up());
    page* p = new_page(1);
    KASSERT_NE(p, nullptr);

    // No data yet: a block is allocated and the caller told so.
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, &io, GFP_KERNEL), -ENODATA);
    KEXPECT_TRUE(PageFsCache(p));
    KEXPECT_EQ(io.f.contexts, 0);

    // Two writes before the store runs make one store.
    tb.hold_writes = true;
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), 0);
    // Waits until the store is really in the back end, so that the checks that follow see a page
    // in flight and not one still queued.
    KEXPECT_TRUE(settle([] { return tb.write_entered; }));
    KEXPECT_TRUE(__fscache_check_page_write(io.c, p));
    // A page being stored cannot be released without waiting.
    KEXPECT_FALSE(__fscache_maybe_release_page(io.c, p, 0));
    tb.hold_writes = false;
    __fscache_wait_on_page_write(io.c, p);
    KEXPECT_FALSE(__fscache_check_page_write(io.c, p));
    KEXPECT_EQ(atomic_read(&tb.writes), 1);
    KEXPECT_EQ(tb.last_write, 1ul);

    tb.hold_writes = true;
    tb.write_entered = false;
    page* q = new_page(2);
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, q, nullptr, nullptr, GFP_KERNEL), -ENODATA);
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), 0);
    KEXPECT_EQ(__fscache_write_page(io.c, q, GFP_KERNEL), 0);
    // Joins the request for q that is still waiting, since the back end is held. The total is then
    // 1 from before, 1 for p and 1 for q, which makes 3 and not 4.
    KEXPECT_EQ(__fscache_write_page(io.c, q, GFP_KERNEL), 0);
    tb.hold_writes = false;
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.writes) == 3; }));
    __fscache_wait_on_page_write(io.c, q);
    // Waits until no store is left pending and then reads the count again: a fourth store for q
    // would turn up only after the count had first reached 3.
    KEXPECT_TRUE(settle([&] { return !test_bit(FSCACHE_OBJECT_PENDING_WRITE, &first(io.c)->flags); }));
    KEXPECT_EQ(atomic_read(&tb.writes), 3);

    // Releasing with leave to wait uncaches the page through the back end.
    KEXPECT_TRUE(__fscache_maybe_release_page(io.c, p, GFP_KERNEL));
    KEXPECT_FALSE(PageFsCache(p));
    KEXPECT_EQ(atomic_read(&tb.uncaches), 1);
    __fscache_uncache_page(io.c, q);
    KEXPECT_FALSE(PageFsCache(q));
    KEXPECT_EQ(atomic_read(&tb.uncaches), 2);
    // Writing a page the cache does not know is refused.
    KEXPECT_EQ(__fscache_write_page(io.c, q, GFP_KERNEL), -ENOBUFS);
    __free_page(p);
    __free_page(q);
}

KTEST_STAGE(KTEST_LATE, fscache, stores_stop_at_the_store_limit)
{
    io_fixture io;
    KASSERT_TRUE(io.up());
    page* p = new_page(9);  // the file has four pages
    KASSERT_NE(p, nullptr);
    // Only stores are limited. The allocation of page 9 succeeds and the write is accepted, but
    // the store work sees 9 against a limit of 4 and does not call the back end, so writes stays
    // 0.
    KEXPECT_EQ(__fscache_alloc_page(io.c, p, GFP_KERNEL), 0);
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), 0);
    KEXPECT_TRUE(settle([&] { return !test_bit(FSCACHE_OBJECT_PENDING_WRITE, &first(io.c)->flags); }));
    KEXPECT_EQ(atomic_read(&tb.writes), 0);
    // It leaves the store tree, so nobody waits for a store that never comes.
    KEXPECT_FALSE(__fscache_check_page_write(io.c, p));
    __fscache_wait_on_page_write(io.c, p);
    KEXPECT_TRUE(__fscache_maybe_release_page(io.c, p, 0));
    __free_page(p);
}

KTEST_STAGE(KTEST_LATE, fscache, reads_of_cached_data_and_page_lists)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::found));
    KEXPECT_FALSE(test_bit(FSCACHE_COOKIE_NO_DATA_YET, &io.c->flags));
    page* p[3];
    LIST_HEAD(pages);
    for (int i = 0; i < 3; i++) {
        p[i] = new_page(i);
        KASSERT_NE(p[i], nullptr);
        list_add_tail(&p[i]->lru, &pages);
    }
    unsigned nr = 3;
    KEXPECT_EQ(__fscache_read_or_alloc_pages(io.c, nullptr, &pages, &nr, nullptr, &io, GFP_KERNEL), 0);
    KEXPECT_EQ(nr, 0u);
    KEXPECT_TRUE(list_empty(&pages));
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p[0], nullptr, &io, GFP_KERNEL), 0);
    KEXPECT_EQ(io.f.contexts, 0);

    // A back end failing a read without finishing it: the error comes back
    // and the object is not left with an operation in progress.
    tb.read_error = -EIO;
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p[1], nullptr, nullptr, GFP_KERNEL), -EIO);
    // tb_read_or_alloc_page returned its error without a completion, so the 0 here shows that the
    // layer ended the operation itself. n_ops falls only when the operation is released, which may
    // come later, hence the poll.
    KEXPECT_EQ(first(io.c)->n_in_progress, 0);
    KEXPECT_TRUE(settle([&] { return first(io.c)->n_ops == 0; }));
    tb.read_error = 0;
    // All three were marked by the list read, p[1] too although its later read failed, so each
    // mark is removed before its page is freed.
    for (page* x : p) {
        __fscache_uncache_page(io.c, x);
        __free_page(x);
    }
}

KTEST_STAGE(KTEST_LATE, fscache, invalidation_and_attribute_changes)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::found));
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, nullptr, GFP_KERNEL), 0);

    // Pending stores are discarded by an invalidation.
    tb.hold_writes = true;
    page* q = new_page(1);
    KASSERT_NE(q, nullptr);
    KEXPECT_EQ(__fscache_alloc_page(io.c, q, GFP_KERNEL), 0);
    KEXPECT_EQ(__fscache_write_page(io.c, q, GFP_KERNEL), 0);
    KEXPECT_TRUE(settle([] { return tb.write_entered; }));
    // The store of q now sits in the back end and p is only waiting its turn. The invalidation
    // below drops p but cannot recall q, which is why writes ends at 1.
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), 0);

    __fscache_invalidate(io.c);
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), -ENOBUFS);
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, nullptr, GFP_KERNEL), -ENOBUFS);
    // Must come before the wait: the invalidation cannot get past the store of q while that is
    // held, so waiting first would hang the test.
    tb.hold_writes = false;
    __fscache_wait_on_invalidate(io.c);
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.invalidates) == 1 && atomic_read(&tb.updates) == 1; }));
    KEXPECT_TRUE(settle([&] { return object_state_is(io.c, FSCACHE_OBJECT_ACTIVE); }));
    KEXPECT_FALSE(__fscache_check_page_write(io.c, p));
    // The lookup had found data, but the invalidation threw it away, so the cookie is back to
    // having nothing to read.
    KEXPECT_TRUE(test_bit(FSCACHE_COOKIE_NO_DATA_YET, &io.c->flags));
    KEXPECT_EQ(atomic_read(&tb.writes), 1);

    __fscache_update_cookie(io.c);
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.updates) == 2; }));

    KEXPECT_EQ(__fscache_attr_changed(io.c), 0);
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.attr_changes) == 1; }));
    // A failing attribute change aborts the object: later I/O is refused.
    tb.attr_error = -EIO;
    // Returns 0 because the change is only queued here; the back end's error appears later, as a
    // change in the object's state.
    KEXPECT_EQ(__fscache_attr_changed(io.c), 0);
    KEXPECT_TRUE(settle([&] {
        spin_lock(&io.c->lock);
        fscache_object* o = first(io.c);
        // The object may have left the cookie by the time of the poll, so none at all also counts
        // as dead.
        bool dead = !o || o->state >= FSCACHE_OBJECT_DYING;
        spin_unlock(&io.c->lock);
        return dead;
    }));
    KEXPECT_EQ(__fscache_alloc_page(io.c, q, GFP_KERNEL), -ENOBUFS);
    __fscache_uncache_page(io.c, p);
    __fscache_uncache_page(io.c, q);
    __free_page(p);
    __free_page(q);
}

// Finishes the read the back end holds, as its I/O completion would.
void finish_held_read()
{
    fscache_retrieval* op = tb.held_read;
    // Cleared before the completion, because that can wake a waiting relinquish, whose test then
    // expects held_read to be null. The completion also comes before the put, which may free the
    // operation. With nothing held the function does nothing.
    tb.held_read = nullptr;
    if (op) {
        fscache_retrieval_complete(op, 1);
        fscache_put_retrieval(op);
    }
}

KTEST_STAGE(KTEST_LATE, fscache, exclusive_operations_wait_for_reads)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::found));
    fscache_object* o = first(io.c);
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);

    tb.defer_reads = true;
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, nullptr, GFP_KERNEL), 0);
    KASSERT_NE(tb.held_read, nullptr);
    KEXPECT_EQ(o->n_in_progress, 1);
    KEXPECT_EQ(atomic_read(&o->n_reads), 1);

    // The attribute change queues behind the read in progress.
    KEXPECT_EQ(__fscache_attr_changed(io.c), 0);
    KEXPECT_EQ(o->n_exclusive, 1);
    KEXPECT_FALSE(list_empty(&o->pending_ops));
    // A started retrieval cannot be cancelled.
    KEXPECT_EQ(fscache_cancel_op(&tb.held_read->op, nullptr), -EBUSY);
    // Gives a change that wrongly ran alongside the read two ticks to show itself in attr_changes.
    schedule_timeout_uninterruptible(2);
    KEXPECT_EQ(atomic_read(&tb.attr_changes), 0);

    finish_held_read();
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.attr_changes) == 1; }));
    KEXPECT_TRUE(settle([&] { return o->n_ops == 0 && o->n_exclusive == 0; }));
    KEXPECT_EQ(atomic_read(&o->n_reads), 0);
    tb.defer_reads = false;
    __fscache_uncache_page(io.c, p);
    __free_page(p);
}

// Relinquishing waits for reads still in progress on the other CPU's side.
struct finisher_state {
    completion started;
};

// Signals first and then sleeps 5 ticks, so the relinquish begins while the read is still held. It
// does not touch the test's stack record after the signal.
int finish_read_later(void* data)
{
    finisher_state* fs = (finisher_state*)data;
    complete(&fs->started);
    schedule_timeout_uninterruptible(5);
    finish_held_read();
    return 0;
}

KTEST_STAGE(KTEST_LATE, fscache, relinquish_waits_for_reads)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::found));
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);
    tb.defer_reads = true;
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, nullptr, GFP_KERNEL), 0);
    KASSERT_NE(tb.held_read, nullptr);

    finisher_state fs;
    init_completion(&fs.started);
    task_struct* t = kthread_run(finish_read_later, &fs, "ktfscread");
    KASSERT_FALSE(IS_ERR(t));
    wait_for_completion(&fs.started);
    __fscache_relinquish_cookie(io.c, 0);
    // Keeps the fixture's destructor from giving up the same cookie twice.
    io.c = nullptr;
    KEXPECT_EQ(tb.held_read, nullptr);
    tb.defer_reads = false;
    // The mark is cleared directly because there is no longer a cookie to uncache the page
    // through.
    ClearPageFsCache(p);
    __free_page(p);
}

// Operation releases that find the object locked are accounted by the
// cache's garbage-collection work, 21 at a time.
KTEST_STAGE(KTEST_LATE, fscache, deferred_operation_releases)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::found));
    fscache_object* o = first(io.c);
    constexpr int N = 50;
    // With this lock held no put can settle the object's count on the spot, so all 50 operations
    // go to the cache's list. They are then worked off as 21, 21 and 8, which takes the work past
    // its first batch twice. The allocation is atomic because sleeping is not allowed here.
    spin_lock(&o->lock);
    for (int i = 0; i < N; i++) {
        fscache_operation* op = (fscache_operation*)kzalloc(sizeof(*op), GFP_ATOMIC);
        if (!op)
            break;
        fscache_operation_init(op, nullptr, nullptr);
        op->object = o;
        op->state = FSCACHE_OP_ST_COMPLETE;
        // The operations are not submitted, so the count that their release lowers is raised by
        // hand. It rises only for an operation that was really allocated, so an early break still
        // ends at 0.
        o->n_ops++;
        fscache_put_operation(op);
    }
    spin_unlock(&o->lock);
    KEXPECT_TRUE(settle([&] { return o->n_ops == 0 && list_empty(&io.cf.cache.op_gc_list); }));
}

KTEST_STAGE(KTEST_LATE, fscache, acquisition_can_wait_for_the_lookup)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::found));
    // Makes an acquisition wait for its lookup, so LOOKING_UP is already clear when the cookie
    // comes back. The setting is global and is put back to 1 at the end for the other tests.
    fscache_defer_lookup = 0;
    test_file f = {};
    fscache_cookie* c = __fscache_acquire_cookie(io.nf.index, &tn_file_def, &f);
    KEXPECT_NE(c, nullptr);
    if (c)
        KEXPECT_FALSE(test_bit(FSCACHE_COOKIE_LOOKING_UP, &c->flags));
    __fscache_relinquish_cookie(c, 0);

    // A lookup that fails makes the waiting acquisition fail.
    tb.mode = lookup_mode::error;
    KEXPECT_EQ(__fscache_acquire_cookie(io.nf.index, &tn_file_def, &f), nullptr);
    fscache_defer_lookup = 1;
}

// The index's choice of cache: out of memory, a tag whose cache has gone
// and no preference.
fscache_cache_tag* tn_choice;
fscache_cache_tag* tn_select_cache(const void*, const void*) { return tn_choice; }

const fscache_cookie_def tn_choosy_index_def = {
    .name = "kt.choosy",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
    .select_cache = tn_select_cache,
    .get_key = tn_get_key,
};

KTEST_STAGE(KTEST_LATE, fscache, index_cache_selection)
{
    tb_reset();
    tb.mode = lookup_mode::found;
    cache_fixture cf;
    KASSERT_EQ(cf.add("ktsel"), 0);
    netfs_fixture nf;
    KASSERT_NE(nf.index, nullptr);
    // Looking a tag up by name gives a tag even though no cache carries it. The reference is kept
    // until the last index that chose it has been given up.
    fscache_cache_tag* orphan = __fscache_lookup_cache_tag("ktorphan");
    KASSERT_FALSE(IS_ERR(orphan));
    struct {
        fscache_cache_tag* choice;
        bool want_cookie;
    } const cases[] = {
        {(fscache_cache_tag*)ERR_PTR(-ENOMEM), false},
        {orphan, false},
        {nullptr, true},
    };
    for (const auto& tc : cases) {
        tn_choice = tc.choice;
        // Succeeds in all three cases: the choice of cache is asked for when a data file below the
        // index needs one, so a bad choice shows up in the file's acquisition.
        fscache_cookie* idx = __fscache_acquire_cookie(nf.index, &tn_choosy_index_def, nullptr);
        KASSERT_NE(idx, nullptr);
        test_file f = {};
        fscache_cookie* c = __fscache_acquire_cookie(idx, &tn_file_def, &f);
        KEXPECT_EQ(c != nullptr, tc.want_cookie);
        if (c)
            KEXPECT_TRUE(settle([&] { return object_state_is(c, FSCACHE_OBJECT_ACTIVE); }));
        __fscache_relinquish_cookie(c, 0);
        __fscache_relinquish_cookie(idx, 0);
    }
    __fscache_release_cache_tag(orphan);
}

KTEST_STAGE(KTEST_LATE, fscache, cache_io_error_stops_the_cache)
{
    io_fixture io;
    KASSERT_TRUE(io.up());
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);
    KEXPECT_EQ(__fscache_alloc_page(io.c, p, GFP_KERNEL), 0);
    // Reported twice on purpose: the second report finds the cache already stopped and must change
    // nothing.
    fscache_io_error(&io.cf.cache);
    fscache_io_error(&io.cf.cache);
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), -ENOBUFS);
    KEXPECT_EQ(__fscache_attr_changed(io.c), -ENOBUFS);
    // New data-file cookies find no usable cache.
    test_file f = {};
    // With a cache present but broken the acquisition returns null. With no cache at all it
    // returns a cookie marked unavailable, as cookies_without_a_cache shows.
    KEXPECT_EQ(__fscache_acquire_cookie(io.nf.index, &tn_file_def, &f), nullptr);
    __fscache_uncache_page(io.c, p);
    __free_page(p);
}

// Uncaching a whole inode walks its page cache past one page vector and
// clears every mark, waiting for stores in flight.
KTEST_STAGE(KTEST_LATE, fscache, uncache_all_inode_pages)
{
    io_fixture io;
    KASSERT_TRUE(io.up());
    ktestfs::mount_guard mnt("/kt_fscache");
    KASSERT_EQ(mnt.err, 0);
    ktestfs::entry* e = ktestfs::add_file(mnt.sb, "cached", 20 * PAGE_SIZE);
    KASSERT_NE(e, nullptr);
    inode* ino = ktestfs::iget(mnt.sb, e->ino);
    KASSERT_FALSE(IS_ERR(ino));

    constexpr int N = 20;
    page* pages[N] = {};
    for (int i = 0; i < N; i++) {
        pages[i] = find_or_create_page(ino->i_mapping, i, GFP_KERNEL);
        if (!pages[i])
            continue;
        unlock_page(pages[i]);
        // Leaves out 1, 4, 7, 10, 13, 16 and 19, so 13 of the 20 pages are marked. The gaps make
        // the walk meet unmarked pages too, and the 13 is the number of uncache calls expected at
        // the end.
        if (i % 3 != 1)
            KEXPECT_EQ(__fscache_alloc_page(io.c, pages[i], GFP_KERNEL), 0);
    }
    tb.hold_writes = true;
    KEXPECT_EQ(__fscache_write_page(io.c, pages[2], GFP_KERNEL), 0);
    // Page 18 lies past the fixture's limit of 4 pages, so its store does not reach the back end
    // even if the work gets to it. Only page 2 is written.
    KEXPECT_EQ(__fscache_write_page(io.c, pages[18], GFP_KERNEL), 0);
    KEXPECT_TRUE(settle([] { return tb.write_entered; }));
    // Released just before the walk, because the walk waits for the store of page 2 and would not
    // return while it is held.
    tb.hold_writes = false;
    int marked = atomic_read(&tb.uncaches);
    __fscache_uncache_all_inode_pages(io.c, ino);
    for (int i = 0; i < N; i++) {
        if (!pages[i])
            continue;
        KEXPECT_FALSE(PageFsCache(pages[i]));
        // Drops the reference that find_or_create_page took; the page cache still has its own.
        page_cache_release(pages[i]);
    }
    KEXPECT_EQ(atomic_read(&tb.uncaches) - marked, 13);
    KEXPECT_EQ(atomic_read(&tb.writes), 1);
    iput(ino);
}

KTEST_STAGE(KTEST_LATE, fscache, write_errors_kill_the_object)
{
    io_fixture io;
    KASSERT_TRUE(io.up());
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);
    KEXPECT_EQ(__fscache_alloc_page(io.c, p, GFP_KERNEL), 0);
    tb.write_error = -EIO;
    // The write is only queued, so it succeeds. The error reaches the store work later and takes
    // the object off the cookie, after which new I/O is refused but the page's mark can still be
    // removed.
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), 0);
    KEXPECT_TRUE(settle([&] { return hlist_empty(&io.c->backing_objects); }));
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), -ENOBUFS);
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, nullptr, GFP_KERNEL), -ENOBUFS);
    __fscache_uncache_page(io.c, p);
    KEXPECT_FALSE(PageFsCache(p));
    __free_page(p);
}

KTEST_STAGE(KTEST_LATE, fscache, withdrawal_with_cookies_live)
{
    tb_reset();
    {
        cache_fixture empty;
        KASSERT_EQ(empty.add("ktempty"), 0);
        empty.withdraw();
        KEXPECT_EQ(atomic_read(&tb.syncs), 1);
        KEXPECT_EQ(atomic_read(&tb.dissociates), 1);
    }
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.live_objects) == 0; }));

    io_fixture io;
    KASSERT_TRUE(io.up());
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);
    KEXPECT_EQ(__fscache_alloc_page(io.c, p, GFP_KERNEL), 0);
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), 0);
    io.cf.withdraw();
    // Checked without polling: withdraw() must not return while an object is left, even with the
    // write above perhaps still queued.
    KEXPECT_EQ(atomic_read(&tb.live_objects), 0);
    KEXPECT_TRUE(hlist_empty(&io.c->backing_objects));
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, nullptr, GFP_KERNEL), -ENOBUFS);
    KEXPECT_EQ(__fscache_write_page(io.c, p, GFP_KERNEL), -ENOBUFS);
    __fscache_uncache_page(io.c, p);
    __free_page(p);

    // New cookies find no cache.
    test_file f = {};
    fscache_cookie* c2 = __fscache_acquire_cookie(io.nf.index, &tn_file_def, &f);
    KASSERT_NE(c2, nullptr);
    KEXPECT_EQ(c2->flags, 1UL << FSCACHE_COOKIE_UNAVAILABLE);
    __fscache_relinquish_cookie(c2, 1);
}

// I/O on the second CPU while the first withdraws the cache.
struct race_state {
    fscache_cookie* c;
    volatile bool stop;
    atomic_t rounds;
    atomic_t bad;
    completion done;
};

// Goes on through the withdrawal, so -ENOBUFS is as good an answer as 0 and anything else counts
// as bad. Without a page it skips the loop but still completes done, so the test is not left
// waiting.
int race_io(void* data)
{
    race_state* rs = (race_state*)data;
    page* p = new_page(0);
    while (!rs->stop && p) {
        int r = __fscache_alloc_page(rs->c, p, GFP_KERNEL);
        if (r != 0 && r != -ENOBUFS)
            atomic_inc(&rs->bad);
        // An allocation refused after the withdrawal leaves the page unmarked, and there is
        // nothing to write. The release at the end of the block takes the mark off, so the next
        // round starts with a fresh page.
        if (PageFsCache(p)) {
            r = __fscache_write_page(rs->c, p, GFP_KERNEL);
            if (r != 0 && r != -ENOBUFS)
                atomic_inc(&rs->bad);
            __fscache_maybe_release_page(rs->c, p, GFP_KERNEL);
        }
        atomic_inc(&rs->rounds);
        cond_resched();
    }
    if (p)
        __free_page(p);
    complete(&rs->done);
    return 0;
}

KTEST_STAGE(KTEST_LATE, fscache, withdrawal_racing_io_on_the_other_cpu)
{
    io_fixture io;
    KASSERT_TRUE(io.up());
    race_state rs = {.c = io.c};
    init_completion(&rs.done);
    // Created stopped and not run at once, so it can be bound to CPU 1 before it executes
    // anything.
    task_struct* t = kthread_create(race_io, &rs, "ktfscache");
    KASSERT_FALSE(IS_ERR(t));
    kthread_bind(t, 1);
    wake_up_process(t);
    KEXPECT_TRUE(settle([&] { return atomic_read(&rs.rounds) > 20; }));
    io.cf.withdraw();
    // Twenty more rounds after this point show that the thread did not get stuck in the withdrawal
    // and that I/O on a cookie without an object still returns.
    int after = atomic_read(&rs.rounds);
    KEXPECT_TRUE(settle([&] { return atomic_read(&rs.rounds) > after + 20; }));
    rs.stop = true;
    // The thread uses both the cookie and the record on this stack, so it has to be finished
    // before the test ends and the fixture gives the cookie up.
    wait_for_completion(&rs.done);
    KEXPECT_EQ(atomic_read(&rs.bad), 0);
    KEXPECT_EQ(atomic_read(&tb.live_objects), 0);
    KEXPECT_TRUE(hlist_empty(&io.c->backing_objects));
}


// The netfs's context reaches the back end even when the netfs does not pin
// its contexts.
KTEST_STAGE(KTEST_LATE, fscache, unpinned_contexts_reach_the_back_end)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::negative, &tn_plain_file_def));
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);
    // Only its address matters; the back end stores the pointer and does not look at what it
    // points to.
    int marker;
    KEXPECT_EQ(__fscache_read_or_alloc_page(io.c, p, nullptr, &marker, GFP_KERNEL), -ENODATA);
    KEXPECT_EQ(tb.seen_context, (void*)&marker);
    __fscache_uncache_page(io.c, p);
    __free_page(p);
}

// A read that waits for its object, which dies with the cache broken: the
// queue starts the read as the object dies, and the reader must end it, or
// the object keeps an operation for good and withdrawal never returns.
struct waiting_read {
    fscache_cookie* c;
    page* p;
    int result;
    completion done;
};

int read_and_report(void* data)
{
    waiting_read* wr = (waiting_read*)data;
    wr->result = __fscache_read_or_alloc_page(wr->c, wr->p, nullptr, nullptr, GFP_KERNEL);
    complete(&wr->done);
    return 0;
}

KTEST_STAGE(KTEST_LATE, fscache, object_dies_under_a_waiting_read)
{
    io_fixture io;
    KASSERT_TRUE(io.up(lookup_mode::creating, &tn_file_def, FSCACHE_OBJECT_CREATING));
    fscache_object* o = first(io.c);
    // result starts at 1, which a single-page read does not return, so a leftover 1 would show
    // that the reader did not report.
    waiting_read wr = {.c = io.c, .p = new_page(0), .result = 1};
    KASSERT_NE(wr.p, nullptr);
    init_completion(&wr.done);
    task_struct* t = kthread_run(read_and_report, &wr, "ktfscwait");
    KASSERT_FALSE(IS_ERR(t));
    // The read must be queued on the object before the abort. Aborting earlier would have it
    // refused at the door and miss the case under test.
    KEXPECT_TRUE(settle([&] { return !list_empty(&o->pending_ops); }));

    fscache_io_error(&io.cf.cache);
    fscache_abort_object(o);
    wait_for_completion(&wr.done);
    KEXPECT_EQ(wr.result, -ENOBUFS);
    KEXPECT_TRUE(settle([&] { return hlist_empty(&io.c->backing_objects); }));
    io.cf.withdraw();
    KEXPECT_EQ(atomic_read(&tb.live_objects), 0);
    __free_page(wr.p);
}

// An object whose parent cookie has no object in its cache is attached all
// the same and dies by its own state machine.
KTEST_STAGE(KTEST_LATE, fscache, orphan_objects_die_by_the_state_machine)
{
    tb_reset();
    tb.mode = lookup_mode::found;
    // Set up before there is a cache, so neither the index nor the data-file cookie has an object.
    // Adding the cache later does not give them any, which leaves the object attached below
    // without a parent.
    netfs_fixture nf;
    KASSERT_NE(nf.index, nullptr);
    test_file f = {};
    fscache_cookie* c = __fscache_acquire_cookie(nf.index, &tn_file_def, &f);
    KASSERT_NE(c, nullptr);
    {
        cache_fixture cf;
        KASSERT_EQ(cf.add("ktorph"), 0);
        fscache_object* o = tb_alloc_object(&cf.cache, c);
        KASSERT_FALSE(IS_ERR(o));
        KEXPECT_TRUE(fscache_attach_object(c, o));
        KEXPECT_EQ(o->parent, nullptr);
        KEXPECT_EQ(first(c), o);
        // Starts the state machine by hand, as an acquisition would. It finds no parent and ends
        // the object before the back end is asked, so lookups stays 0 and only the cache's root
        // object remains.
        fscache_enqueue_object(o);
        KEXPECT_TRUE(settle([&] { return hlist_empty(&c->backing_objects); }));
        KEXPECT_TRUE(settle([] { return atomic_read(&tb.live_objects) == 1; }));
        KEXPECT_EQ(atomic_read(&tb.lookups), 0);
    }
    KEXPECT_EQ(atomic_read(&tb.live_objects), 0);
    __fscache_relinquish_cookie(c, 0);
}

// A back end that will not pin an object waiting for its parent's lookup:
// the object dies instead of waiting without a reference, and the parent
// still gets its lookup.
KTEST_STAGE(KTEST_LATE, fscache, unpinnable_dependents_die)
{
    tb_reset();
    tb.mode = lookup_mode::found;
    tb.refuse_data_grab = 2;  // the first is the acquisition's queueing
    cache_fixture cf;
    KASSERT_EQ(cf.add("ktgrab"), 0);
    netfs_fixture nf;
    KASSERT_NE(nf.index, nullptr);
    test_file f = {};
    fscache_cookie* c = __fscache_acquire_cookie(nf.index, &tn_file_def, &f);
    KASSERT_NE(c, nullptr);
    KEXPECT_TRUE(settle([&] { return hlist_empty(&c->backing_objects); }));
    // The root, the netfs's and the index's objects stay.
    KEXPECT_TRUE(settle([] { return atomic_read(&tb.live_objects) == 3; }));
    // The index's object must have become active in spite of the lost child, and n_children at 0
    // shows that the dead object was taken off its count.
    KEXPECT_TRUE(settle([&] {
        spin_lock(&nf.index->lock);
        fscache_object* o = first(nf.index);
        bool ok = o && o->state == FSCACHE_OBJECT_ACTIVE && o->n_children == 0;
        spin_unlock(&nf.index->lock);
        return ok;
    }));
    page* p = new_page(0);
    KASSERT_NE(p, nullptr);
    KEXPECT_EQ(__fscache_read_or_alloc_page(c, p, nullptr, nullptr, GFP_KERNEL), -ENOBUFS);
    __free_page(p);
    __fscache_relinquish_cookie(c, 0);
    // Switches the refusal off for later tests that do not call tb_reset().
    tb.refuse_data_grab = 0;
}

}  // namespace
