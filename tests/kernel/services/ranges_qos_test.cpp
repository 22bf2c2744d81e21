// Range arrays, a balloon's page list and the power-management limits of
// the kernel's own requesters (the device files are the user tests').
#include <drelm/ktest.h>
#include <drelm/balloon_compaction.h>
#include <drelm/err.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/pm_qos.h>
#include <drelm/range.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>

namespace {

struct range_case {
    const char* what;
    range start[4];
    int nr;  // slots in use before the operation
    u64 a, b;
    bool merge;  // add with merge, else subtract
    range want[4];
    int want_nr;  // the count the add returns, or what clean_sort_range finds
};

constexpr range_case range_cases[] = {
    {"touching ranges merge", {{0x1000, 0x2000}}, 1, 0x2000, 0x3000, true, {{0, 0}, {0x1000, 0x3000}}, 2},
    {"a gap keeps them apart", {{0x1000, 0x2000}}, 1, 0x2001, 0x3000, true,
     {{0x1000, 0x2000}, {0x2001, 0x3000}}, 2},
    {"a bridge swallows a chain", {{0x1000, 0x2000}, {0x3000, 0x4000}}, 2, 0x1800, 0x3800, true,
     {{0, 0}, {0, 0}, {0x1000, 0x4000}}, 3},
    {"an empty range is ignored", {{0x1000, 0x2000}}, 1, 0x5000, 0x5000, true, {{0x1000, 0x2000}}, 1},
    {"a cut in the middle splits", {{0x1000, 0x3000}}, 1, 0x1800, 0x2800, false,
     {{0x1000, 0x1800}, {0x2800, 0x3000}}, 2},
    {"a cut over the whole clears", {{0x1000, 0x3000}, {0x4000, 0x5000}}, 2, 0x0, 0x3000, false,
     {{0, 0}, {0x4000, 0x5000}}, 1},
    {"a cut over the ends trims", {{0x1000, 0x3000}, {0x4000, 0x6000}}, 2, 0x2000, 0x5000, false,
     {{0x1000, 0x2000}, {0x5000, 0x6000}}, 2},
};

}  // namespace

KTEST(ranges, add_merge_and_subtract)
{
    for (const range_case& c : range_cases) {
        range r[4] = {};
        memcpy(r, c.start, sizeof r);
        if (c.merge) {
            KEXPECT_EQ(add_range_with_merge(r, 4, c.nr, c.a, c.b), c.want_nr);
        } else {
            subtract_range(r, 4, c.a, c.b);
        }
        if (memcmp(r, c.want, sizeof r))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s", c.what);
        if (!c.merge) {
            KEXPECT_EQ(clean_sort_range(r, 4), c.want_nr);
        }
    }

    // Packing moves the last ranges into the holes and sorts; starts
    // more than 2^31 apart still sort by value.
    range r[5] = {{0, 0}, {0x300000000ull, 0x300001000ull}, {0, 0}, {0x1000, 0x2000}, {0x90000000, 0x90001000}};
    KEXPECT_EQ(clean_sort_range(r, 5), 3);
    KEXPECT_EQ(r[0].start, 0x1000ull);
    KEXPECT_EQ(r[1].start, 0x90000000ull);
    KEXPECT_EQ(r[2].start, 0x300000000ull);
    KEXPECT_EQ(r[3].end, 0ull);

    // A full array takes nothing more; a split with no free slot loses the
    // upper part (and says so).
    range full[2] = {{0x1000, 0x5000}, {0x8000, 0x9000}};
    KEXPECT_EQ(add_range(full, 2, 2, 0xa000, 0xb000), 2);
    subtract_range(full, 2, 0x2000, 0x3000);
    KEXPECT_EQ(full[0].end, 0x2000ull);
    KEXPECT_EQ(full[1].start, 0x8000ull);
}

KTEST_STAGE(KTEST_LATE, balloon, pages_in_and_out)
{
    int device;
    balloon_info* b = balloon_devinfo_alloc(&device);
    KASSERT_FALSE(IS_ERR(b));
    KEXPECT_EQ(b->balloon_device, (void*)&device);

    page* first = balloon_page_enqueue(b);
    page* second = balloon_page_enqueue(b);
    KASSERT_TRUE(first && second);
    KEXPECT_FALSE(PageLocked(first));
    int listed = page_count(second);

    // Last in, first out, with a reference for the driver.  (Calls stay out
    // of the checks, which evaluate their operands again on a failure.)
    page* out = balloon_page_dequeue(b);
    KEXPECT_EQ(out, second);
    KEXPECT_EQ(page_count(second), listed + 1);

    // A page someone else holds locked is not taken.
    KASSERT_TRUE(trylock_page(first));
    out = balloon_page_dequeue(b);
    KEXPECT_EQ(out, (page*)nullptr);
    KEXPECT_FALSE(list_empty(&b->pages));
    unlock_page(first);
    out = balloon_page_dequeue(b);
    KEXPECT_EQ(out, first);
    KEXPECT_TRUE(list_empty(&b->pages));

    put_page(first);
    put_page(first);
    put_page(second);
    put_page(second);
    kfree(b);
}

namespace {

int qos_events;
long qos_last;

int qos_notified(notifier_block*, unsigned long value, void*)
{
    qos_events++;
    qos_last = (long)value;
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, pm_qos, requests_and_aggregates)
{
    notifier_block nb = {.notifier_call = qos_notified};
    KASSERT_EQ(pm_qos_add_notifier(PM_QOS_NETWORK_THROUGHPUT, &nb), 0);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 0);

    struct pm_qos_request a = {}, b = {};
    pm_qos_add_request(&a, PM_QOS_NETWORK_THROUGHPUT, 100);
    pm_qos_add_request(&b, PM_QOS_NETWORK_THROUGHPUT, 300);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 300);
    KEXPECT_EQ(qos_events, 2);
    // A request below the largest moves nothing and tells nobody.
    pm_qos_update_request(&a, 200);
    KEXPECT_EQ(qos_events, 2);
    pm_qos_remove_request(&b);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 200);
    KEXPECT_EQ(qos_last, 200);
    KEXPECT_FALSE(pm_qos_request_active(&b));

    // A request that lapses returns to the default by itself.
    pm_qos_update_request_timeout(&a, 500, 20000);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 500);
    for (int k = 0; k < 50 && pm_qos_request(PM_QOS_NETWORK_THROUGHPUT) != 0; k++)
        msleep(10);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 0);
    KEXPECT_EQ(qos_last, 0);
    pm_qos_remove_request(&a);
    KEXPECT_EQ(pm_qos_remove_notifier(PM_QOS_NETWORK_THROUGHPUT, &nb), 0);

    // The latency classes take the smallest request; -1 is the default.
    struct pm_qos_request lat = {};
    pm_qos_add_request(&lat, PM_QOS_CPU_DMA_LATENCY, 50);
    KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 50);
    pm_qos_update_request(&lat, PM_QOS_DEFAULT_VALUE);
    KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);
    pm_qos_remove_request(&lat);

    // Flag requests: the effective set is the union.
    pm_qos_flags flags = {.list = LIST_HEAD_INIT(flags.list), .effective_flags = 0};
    pm_qos_flags_request f1 = {}, f2 = {};
    KEXPECT_TRUE(pm_qos_update_flags(&flags, &f1, PM_QOS_ADD_REQ, 1));
    KEXPECT_TRUE(pm_qos_update_flags(&flags, &f2, PM_QOS_ADD_REQ, 2));
    KEXPECT_FALSE(pm_qos_update_flags(&flags, &f2, PM_QOS_UPDATE_REQ, 2));
    KEXPECT_TRUE(pm_qos_update_flags(&flags, &f1, PM_QOS_REMOVE_REQ, 0));
    KEXPECT_EQ(flags.effective_flags, 2);
    KEXPECT_TRUE(pm_qos_update_flags(&flags, &f2, PM_QOS_REMOVE_REQ, 0));
}

KTEST_STAGE(KTEST_LATE, pm_qos, misuse_warns)
{
    struct pm_qos_request r = {};
    pm_qos_update_request(&r, 5);
    pm_qos_remove_request(&r);
    pm_qos_add_request(&r, PM_QOS_NETWORK_LATENCY, 10);
    pm_qos_add_request(&r, PM_QOS_NETWORK_LATENCY, 20);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 10);
    pm_qos_remove_request(&r);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), PM_QOS_NETWORK_LAT_DEFAULT_VALUE);
}
