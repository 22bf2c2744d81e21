// The sysctl files of the watermarks, the lowmem reserves and the per-CPU
// list sizes, driven through their handlers with kernel buffers.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <asm/uaccess.h>
#include "../../../mm/internal.h"

namespace {

// Each test builds a ctl_table on its own stack around the live kernel variable and calls the real
// handler through write_entry, so no file under /proc is opened. The handler parses the text,
// stores the value and recomputes the figures derived from it, which the tests then read from the
// Normal zone. These settings are shared by the running system, so each test ends by writing a
// working value back.
int eight = 8;

// Writes text to the entry through its handler, as a write to its file.
int write_entry(ctl_table* t, const char* text)
{
    // Static, so calls must not overlap; text beyond 31 characters is cut.
    static char buf[32];
    strlcpy(buf, text, sizeof(buf));
    size_t len = strlen(buf);
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    // The handler copies from a user pointer; the raised limit lets it accept this kernel buffer,
    // and the old limit must return before leaving.
    set_fs(KERNEL_DS);
    int ret = t->proc_handler(t, 1, buf, &len, &pos);
    set_fs(old);
    return ret;
}

struct zone* normal_zone() { return &contig_page_data.zones[ZONE_NORMAL]; }

}  // namespace

KTEST_STAGE(KTEST_LATE, mm_sysctl, percpu_pagelist_fraction_sizes_every_cpu)
{
    ctl_table t = {.procname = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction,
                   .maxlen = sizeof(int), .mode = 0644,
                   .proc_handler = percpu_pagelist_fraction_sysctl_handler, .extra1 = &eight};
    struct zone* z = normal_zone();
    int cpu;
    int saved_high[NR_CPUS], saved_batch[NR_CPUS];
    for_each_possible_cpu(cpu) {
        saved_high[cpu] = per_cpu_ptr(z->pageset, cpu)->high;
        saved_batch[cpu] = per_cpu_ptr(z->pageset, cpu)->batch;
    }

    // Below the minimum: refused, nothing changes.
    KEXPECT_EQ(write_entry(&t, "7\n"), -EINVAL);
    // Holds only if the fraction was still 0 when the test began.
    KEXPECT_EQ(percpu_pagelist_fraction, 0);
    for_each_possible_cpu(cpu)
        KEXPECT_EQ(per_cpu_ptr(z->pageset, cpu)->high, saved_high[cpu]);

    static const struct {
        const char* text;
        int fraction;
    } cases[] = {{"8\n", 8}, {"1000\n", 1000}};
    for (const auto& c : cases) {
        KEXPECT_EQ(write_entry(&t, c.text), 0);
        KEXPECT_EQ(percpu_pagelist_fraction, c.fraction);
        // With 57344 managed pages, 8 gives high 7168 and a batch capped at 96; 1000 gives high 57
        // and batch 14.
        int high = (int)(z->managed / c.fraction);
        for_each_possible_cpu(cpu) {
            KEXPECT_EQ(per_cpu_ptr(z->pageset, cpu)->high, high);
            KEXPECT_EQ(per_cpu_ptr(z->pageset, cpu)->batch, min(96, max(1, high / 4)));
        }
    }

    // The handler's minimum of 8 rules out writing 0 through it, so the fraction and each CPU's
    // sizes are put back by hand.
    percpu_pagelist_fraction = 0;
    for_each_possible_cpu(cpu) {
        per_cpu_ptr(z->pageset, cpu)->high = saved_high[cpu];
        per_cpu_ptr(z->pageset, cpu)->batch = saved_batch[cpu];
    }
}

KTEST_STAGE(KTEST_LATE, mm_sysctl, min_free_kbytes_moves_the_watermarks)
{
    ctl_table t = {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int),
                   .mode = 0644, .proc_handler = min_free_kbytes_sysctl_handler};
    struct zone* z = normal_zone();
    char old[16];
    // Kept as text so that the restore also runs the handler and recomputes the watermarks.
    snprintf(old, sizeof(old), "%d\n", min_free_kbytes);

    // One populated zone takes all of it: 2048 KB are 512 pages.
    KEXPECT_EQ(write_entry(&t, "2048\n"), 0);
    KEXPECT_EQ(min_free_kbytes, 2048);
    KEXPECT_EQ(min_wmark_pages(z), 512ul);
    // Low adds a quarter of the minimum, 512 + 128, and high adds half, 512 + 256.
    KEXPECT_EQ(low_wmark_pages(z), 640ul);
    KEXPECT_EQ(high_wmark_pages(z), 768ul);
    KEXPECT_EQ(totalreserve_pages, 768ul);

    KEXPECT_EQ(write_entry(&t, old), 0);
    KEXPECT_EQ(min_wmark_pages(z), (unsigned long)min_free_kbytes / 4);
}

KTEST_STAGE(KTEST_LATE, mm_sysctl, lowmem_reserve_ratio_of_zero_becomes_one)
{
    ctl_table t = {.procname = "lowmem_reserve_ratio", .data = sysctl_lowmem_reserve_ratio,
                   .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644,
                   .proc_handler = lowmem_reserve_ratio_sysctl_handler};
    KEXPECT_EQ(write_entry(&t, "0\n"), 0);
    KEXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 1);
    // The Movable zone is empty: the Normal zone keeps no reserve against it.
    KEXPECT_EQ(normal_zone()->lowmem_reserve[ZONE_MOVABLE], 0ul);
    // A nonzero ratio is stored as written, and 32 stays in force after the test.
    KEXPECT_EQ(write_entry(&t, "32\n"), 0);
    KEXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 32);
}
