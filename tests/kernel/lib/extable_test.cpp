// Exception-table ordering, search and trimming; CPU-mask searches.
#include <drelm/ktest.h>
#include <drelm/cpumask.h>
#include <drelm/extable.h>

// Runs the exception-table helpers on small hand-made tables and checks the CPU-mask searches on
// masks of two CPUs. The first test sorts a table and then searches it in place, so its lookups
// depend on that sort. The trimming test feeds the pointer and count left by one call into the
// next.
KTEST(extable, sort_and_search)
{
    exception_table_entry t[] = {
        {0xF0000000, 1}, {0x80001000, 2}, {0x00000010, 3}, {0x80000800, 4}, {0x80001000, 5},
    };
    sort_extable(t, t + 5);
    const unsigned long order[] = {0x00000010, 0x80000800, 0x80001000, 0x80001000, 0xF0000000};
    for (int i = 0; i < 5; i++)
        KEXPECT_EQ(t[i].insn, order[i]);

    // Both search bounds are inclusive: t + 4 is the last entry, while sort_extable takes the end
    // one past it, t + 5.
    KEXPECT_EQ(search_extable(t, t + 4, 0x00000010), &t[0]);
    KEXPECT_EQ(search_extable(t, t + 4, 0xF0000000), &t[4]);
    KEXPECT_EQ(search_extable(t, t + 4, 0x80000800)->nxt, 4ul);
    KEXPECT_EQ(search_extable(t, t + 4, 0x80000804), (const exception_table_entry*)nullptr);
    // An empty range, and a one-entry range that matches only exactly.
    KEXPECT_EQ(search_extable(t + 1, t, 0x80000800), (const exception_table_entry*)nullptr);
    KEXPECT_EQ(search_extable(t + 1, t + 1, 0x80000800), &t[1]);
    KEXPECT_EQ(search_extable(t + 1, t + 1, 0x80000801), (const exception_table_entry*)nullptr);
}

KTEST(extable, trim_start_up_code)
{
    const exception_table_entry t[] = {
        {0x1000, 0}, {0x1004, 0}, {0x2000, 0}, {0x3000, 0}, {0x3ffc, 0},
    };
    // Start-up code at [0x1000, 0x1100) and at [0x3000, 0x4000).
    const exception_table_entry* table = t;
    unsigned int count = 5;
    // Entries 0x1000 and 0x1004 fall inside, so the pointer advances by two and the count drops to
    // 3.
    trim_extable_range(&table, &count, 0x1000, 0x100);
    KEXPECT_EQ(table, &t[2]);
    KEXPECT_EQ(count, 3u);
    // Trimming at the tail lowers the count alone; the pointer stays.
    trim_extable_range(&table, &count, 0x3000, 0x1000);
    KEXPECT_EQ(table, &t[2]);
    KEXPECT_EQ(count, 1u);
    trim_extable_range(&table, &count, 0x2000, 4);
    KEXPECT_EQ(count, 0u);
    // An already empty table must stay at 0 and not wrap below it, even for the widest range.
    trim_extable_range(&table, &count, 0, ~0ul);
    KEXPECT_EQ(count, 0u);
}

KTEST(cpumask, searches)
{
    cpumask none = CPU_MASK_NONE;
    cpumask one = {{1}};
    cpumask both = {{3}};
    // The old interface searches all NR_CPUS bits.
    KEXPECT_EQ(__first_cpu(&none), 2);
    KEXPECT_EQ(__first_cpu(&both), 0);
    KEXPECT_EQ(__next_cpu(0, &both), 1);
    KEXPECT_EQ(__next_cpu(1, &both), 2);
    // The others stop at nr_cpu_ids, which start-up may have lowered to 1.
    KEXPECT_GE(cpumask_any_but(&one, 0), nr_cpu_ids);
    // Starting from -1 lets the search consider CPU 0 itself.
    KEXPECT_EQ(cpumask_next_and(-1, &both, &one), 0);
    KEXPECT_GE(cpumask_next_and(0, &both, &one), nr_cpu_ids);
    KEXPECT_EQ(cpumask_weight(&both), (unsigned)nr_cpu_ids);
    if (nr_cpu_ids > 1)
        KEXPECT_EQ(cpumask_any_but(&both, 0), 1);
    else
        KEXPECT_GE(cpumask_any_but(&both, 0), nr_cpu_ids);
    KEXPECT_TRUE(cpumask_test_cpu(1, cpumask_of(1)));
    KEXPECT_FALSE(cpumask_test_cpu(0, cpumask_of(1)));
}
