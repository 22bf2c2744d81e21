// The memory manager's /proc reports, rendered through their record
// operations into a buffer: slabinfo with its tuning writes, vmstat,
// buddyinfo, zoneinfo, pagetypeinfo and vmallocinfo.
#include <drelm/ktest.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/vmstat.h>
#include "../../../mm/slab_internal.h"
#include "../../../mm/vmalloc_internal.h"

namespace {

// Each render overwrites this shared buffer, so a pointer from find_line or strstr is good only
// until the next report is rendered.
char text[16384];

// One whole read pass of a report, as the sequence-file layer makes it.
size_t render(const seq_operations* op)
{
    seq_file m = {};
    // seq_size is one less than the buffer, so a report that fills it still leaves a byte for the
    // terminator written at text[m.seq_count].
    m.seq_buf = text;
    m.seq_size = sizeof(text) - 1;
    loff_t pos = 0;
    void* p = op->start(&m, &pos);
    // Both null and an error pointer end the walk, and stop still receives that last value, so
    // whatever start took hold of can be released even when there was nothing to show.
    while (p && !IS_ERR(p)) {
        op->show(&m, p);
        p = op->next(&m, p, &pos);
    }
    op->stop(&m, p);
    text[m.seq_count] = '\0';
    return m.seq_count;
}

// Counts newlines, so a last line without one is not included.
int count_lines(const char* s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

// The line of the report that starts with prefix, or null.
const char* find_line(const char* prefix)
{
    size_t len = strlen(prefix);
    // Compares at line starts only, so a prefix found in the middle of a line does not match.
    for (const char* line = text; *line;) {
        if (!strncmp(line, prefix, len))
            return line;
        const char* end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return nullptr;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, mm_proc, slabinfo_header_and_newest_first)
{
    struct kmem_cache* c = kmem_cache_create("ktest-info", 100, 0, 0, nullptr);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    // This allocation gives the new cache its slab and fills the CPU's array; the row expected
    // below depends on it.
    void* obj = kmem_cache_alloc(c, GFP_KERNEL);

    render(&slabinfo_op);
    static const char header[] =
        "slabinfo - version: 2.1\n"
        "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
        " : tunables <limit> <batchcount> <sharedfactor>"
        " : slabdata <active_slabs> <num_slabs> <sharedavail>\n";
    KEXPECT_EQ(strncmp(text, header, sizeof(header) - 1), 0);

    int caches = 0;
    for (struct kmem_cache* k : list_entries(&slab_caches, &kmem_cache::cache_link)) {
        (void)k;
        caches++;
    }
    // The header takes two lines and each cache on slab_caches adds one.
    KEXPECT_EQ(count_lines(text), caches + 2);

    // The newest cache comes first.  Its one slab holds 37 slots of 104
    // bytes; the first allocation took a batch of 16 into the CPU's array,
    // which count as in use.
    static const char first[] =
        "ktest-info            16     37    104   37    1 : tunables  120   60    8"
        " : slabdata      1      1      0\n";
    // The comparison starts right after the header, which checks the row's place as well as its
    // content. On a mismatch the row actually found is printed.
    if (!KEXPECT_EQ(strncmp(text + sizeof(header) - 1, first, sizeof(first) - 1), 0))
        printk("%.120s\n", text + sizeof(header) - 1);

    kmem_cache_free(c, obj);
    kmem_cache_destroy(c);
}

KTEST_STAGE(KTEST_LATE, mm_proc, slabinfo_writes_tune_by_name)
{
    struct kmem_cache* c = kmem_cache_create("ktest-tune", 100, 0, 0, nullptr);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    // The rows run in order on one cache, so a refused or ignored write must leave the values set
    // by the last accepted one: 60 30 0 holds until the fourth row sets 32 16 2.
    static const struct {
        const char* text;
        ssize_t result;
        unsigned int limit, batch, shared;  // afterwards
    } cases[] = {
        {"ktest-tune 60 30 0", 0, 60, 30, 0},
        {"ktest-tune 10 20 4", 0, 60, 30, 0},  // batch above limit: ignored
        {"ktest-tune 0 1 1", 0, 60, 30, 0},    // limit below 1: ignored
        {"ktest-tune 32 16 2", 0, 32, 16, 2},
        {"ktest-tune 8 4", -EINVAL, 32, 16, 2},
        {"ktest-tune", -EINVAL, 32, 16, 2},
        {"ktest-none 8 4 0", -EINVAL, 32, 16, 2},
    };
    for (const auto& t : cases) {
        ssize_t r = slabinfo_write_text(t.text);
        // A write that succeeds may return any non-negative value, which is folded to 0; errors
        // must match exactly.
        KEXPECT_EQ(r < 0 ? r : 0, t.result);
        KEXPECT_EQ(c->limit, t.limit);
        KEXPECT_EQ(c->batchcount, t.batch);
        KEXPECT_EQ(c->sharedfactor, t.shared);
    }
    kmem_cache_destroy(c);
}

KTEST_STAGE(KTEST_CORE, mm_proc, vmstat_lines)
{
    render(&vmstat_op);
    KEXPECT_EQ(count_lines(text), 68);
    KEXPECT_EQ(strncmp(text, "nr_free_pages ", 14), 0);
    unsigned long shown = simple_strtoul(text + 14, nullptr, 10);
    // Pages may come and go between the report and this read, so a difference of 64 either way is
    // accepted. The margin is added on both sides because an unsigned subtraction could wrap below
    // zero.
    unsigned long now = global_page_state(NR_FREE_PAGES);
    KEXPECT_LE(shown, now + 64);
    KEXPECT_GE(shown + 64, now);
    // The leading newline and trailing space make each entry match a whole name at the start of a
    // line.
    static const char* const names[] = {"\nnr_dirty_threshold ", "\nnr_dirty_background_threshold ",
                                        "\npgpgin ", "\npgpgout "};
    for (const char* n : names)
        KEXPECT_TRUE(strstr(text, n) != nullptr);
}

KTEST_STAGE(KTEST_CORE, mm_proc, buddyinfo_counts_blocks)
{
    render(&fragmentation_op);
    char expected[256];
    size_t len = 0;
    struct zone* zone;
    // The expected text is built from the live block counts after rendering, so the exact
    // comparison needs the free lists to stay unchanged in between.
    for_each_populated_zone(zone) {
        len += snprintf(expected + len, sizeof(expected) - len, "Node 0, zone %8s ", zone->name);
        for (int order = 0; order < MAX_ORDER; order++)
            len += snprintf(expected + len, sizeof(expected) - len, "%6lu ",
                            zone->free_area[order].block_count);
        len += snprintf(expected + len, sizeof(expected) - len, "\n");
    }
    KEXPECT_STREQ(text, expected);
    // "Normal" is padded to eight columns, hence three spaces after "zone". This literal also
    // fixes Normal as the first zone, independently of the text built above.
    KEXPECT_EQ(strncmp(text, "Node 0, zone   Normal ", 22), 0);
}

KTEST_STAGE(KTEST_CORE, mm_proc, vmallocinfo_line_of_an_area)
{
    char* p = (char*)vmalloc(3 * PAGE_SIZE);
    KASSERT_TRUE(p);
    render(&vmalloc_op);

    char prefix[64];
    // The area spans one guard page more than was asked for: 3 + 1 pages of 4096 bytes give 16384,
    // and the end address lies four pages up.
    snprintf(prefix, sizeof(prefix), "0x%08lx-0x%08lx   16384 ", (unsigned long)p,
             (unsigned long)p + 4 * PAGE_SIZE);
    const char* line = find_line(prefix);
    KASSERT_TRUE(line);
    const char* end = strchr(line, '\n');
    KASSERT_TRUE(end);
    static const char tail[] = " pages=3 vmalloc";
    // Compares backwards from the newline, so the line must end with this text, while what stands
    // between prefix and tail is left open. The count is 3 because the guard page has no memory
    // behind it.
    KEXPECT_EQ(strncmp(end - (sizeof(tail) - 1), tail, sizeof(tail) - 1), 0);
    vfree(p);
}

// zoneinfo shows each zone's counters, watermarks and the page lists of
// every online CPU; pagetypeinfo's block counts cover the whole zone.
KTEST_STAGE(KTEST_LATE, mm_proc, zoneinfo_and_pagetypeinfo)
{
    render(&zoneinfo_op);
    struct zone* zone;
    for_each_populated_zone(zone) {
        char head[96];
        snprintf(head, sizeof(head), "Node 0, zone %8s\n  pages free     ", zone->name);
        KEXPECT_TRUE(strstr(text, head) != nullptr);
        // The three watermarks are searched for as one string, so their order and adjacency are
        // checked along with their values.
        snprintf(head, sizeof(head), "\n        min      %lu\n        low      %lu\n        high     %lu\n",
                 min_wmark_pages(zone), low_wmark_pages(zone), high_wmark_pages(zone));
        KEXPECT_TRUE(strstr(text, head) != nullptr);
        snprintf(head, sizeof(head), "\n        managed  %lu\n    nr_free_pages ", zone->managed);
        KEXPECT_TRUE(strstr(text, head) != nullptr);
    }
    int cpu;
    for_each_online_cpu(cpu) {
        char line[32];
        snprintf(line, sizeof(line), "\n    cpu: %i\n              count: ", cpu);
        KEXPECT_TRUE(strstr(text, line) != nullptr);
    }
    KEXPECT_TRUE(strstr(text, ")\n  pagesets\n    cpu: 0\n") != nullptr);
    KEXPECT_TRUE(strstr(text, "\n  vm stats threshold: ") != nullptr);
    KEXPECT_TRUE(strstr(text, "\n  inactive_ratio:    ") != nullptr);
    // A report that broke off in the middle of a line would fail here.
    KEXPECT_EQ(text[strlen(text) - 1], '\n');

    render(&pagetypeinfo_op);
    char header[160];
    // A block of order 10 has 1 << 10 = 1024 pages. Only the columns of orders 0 and 1 are
    // compared, so the rest of the heading is free to vary.
    snprintf(header, sizeof(header), "Page block order: 10\nPages per block:  1024\n\n%-43s %6d %6d ",
             "Free pages count per migrate type at order", 0, 1);
    KEXPECT_EQ(strncmp(text, header, strlen(header)), 0);
    // Zone rows are looked up from this heading on, so that no row of the free page table above it
    // is taken by mistake.
    const char* blocks = strstr(text, "\nNumber of blocks type ");
    KASSERT_TRUE(blocks != nullptr);
    for_each_populated_zone(zone) {
        char head[48];
        snprintf(head, sizeof(head), "\nNode 0, zone %8s ", zone->name);
        const char* line = strstr(blocks, head);
        KASSERT_TRUE(line != nullptr);
        const char* p = line + strlen(head);
        // A block has one migrate type, so the columns add up to the zone's number of blocks. A
        // partly filled block counts as one: with 1024 pages per block, 2500 present pages give
        // (2500 + 1023) / 1024 = 3.
        unsigned long sum = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            char* end;
            // Columns are padded with spaces, which are skipped before each number; end then marks
            // where the next column begins.
            while (*p == ' ')
                p++;
            sum += simple_strtoul(p, &end, 10);
            p = end;
        }
        // The board's memory ranges come in whole blocks, holes between them
        // are not counted.
        KEXPECT_EQ(sum, (zone->present + pageblock_nr_pages - 1) / pageblock_nr_pages);
    }
}
