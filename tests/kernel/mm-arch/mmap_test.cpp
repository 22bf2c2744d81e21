// Placement of mappings and of the heap in a process's address space, with
// the cache-colour alignment of shared and file mappings (colour mask 0x3fff
// on the default board).
#include <asm/cacheflush.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/resource.h>
#include <drelm/sched.h>

namespace {

constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_FIXED = 0x10;

// An empty address space made the current task's for the duration.
struct [[nodiscard]] empty_space {
    mm_struct mm;
    mm_struct* saved;
    empty_space() : mm{}, saved(current->addr_space)
    {
        mm.map_base = TASK_UNMAPPED_BASE;
        current->addr_space = &mm;
    }
    ~empty_space() { current->addr_space = saved; }
};

// Runs with the stack limit set to limit.
struct [[nodiscard]] stack_limit {
    unsigned long saved;
    explicit stack_limit(unsigned long limit)
        : saved(current->sig_group->limits[RLIMIT_STACK].rlim_cur)
    {
        current->sig_group->limits[RLIMIT_STACK].rlim_cur = limit;
    }
    ~stack_limit() { current->sig_group->limits[RLIMIT_STACK].rlim_cur = saved; }
};

long result(unsigned long r) { return (long)r; }

}  // namespace

KTEST_STAGE(KTEST_CORE, mmap, fixed_mappings)
{
    empty_space s;
    const struct {
        unsigned long addr, len, pgoff, flags;
        long expected;
    } cases[] = {
        // A shared mapping whose colour differs from its offset's would alias.
        {0x10001000, 0x1000, 0, MAP_SHARED | MAP_FIXED, -EINVAL},
        {0x10001000, 0x1000, 1, MAP_SHARED | MAP_FIXED, 0x10001000},
        {0x10001000, 0x1000, 0, MAP_PRIVATE | MAP_FIXED, 0x10001000},
        {0x7fff7000, 0x2000, 0, MAP_PRIVATE | MAP_FIXED, -EINVAL},
        {0, 0x7fff9000, 0, MAP_PRIVATE, -ENOMEM},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(result(arch_get_unmapped_area(nullptr, c.addr, c.len, c.pgoff, c.flags)),
                   c.expected);
}

KTEST_STAGE(KTEST_CORE, mmap, hints_and_searches)
{
    empty_space s;
    // A shared hint moves up to the colour of its offset.
    KEXPECT_EQ(arch_get_unmapped_area(nullptr, 0x10001000, 0x1000, 1, MAP_SHARED), 0x10005000UL);
    KEXPECT_EQ(arch_get_unmapped_area(nullptr, 0x10001800, 0x1000, 0, MAP_PRIVATE), 0x10002000UL);
    // Without a hint: from the base upwards, or from the base downwards.
    KEXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 0x3000, 0, MAP_PRIVATE), TASK_UNMAPPED_BASE);
    s.mm.map_base = 0x70000000;
    KEXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0, 0x3000, 0, MAP_PRIVATE), 0x6fffd000UL);
    unsigned long shared = arch_get_unmapped_area_topdown(nullptr, 0, 0x3000, 2, MAP_SHARED);
    KEXPECT_EQ(shared & 0x3fff, 0x2000UL);
    KEXPECT_LE(shared + 0x3000, 0x70000000UL);
}

KTEST_STAGE(KTEST_CORE, mmap, layouts)
{
    empty_space s;
    unsigned int flags = current->task_flags;
    current->task_flags &= ~TSKF_RANDOMIZE;
    {
        stack_limit unlimited(RLIM_INFINITY);
        arch_pick_mmap_layout(&s.mm);
        KEXPECT_EQ(s.mm.map_base, 0x2aaa8000UL);
        KEXPECT_TRUE(s.mm.get_area_fn == arch_get_unmapped_area);
        KEXPECT_TRUE(s.mm.unmap_area_fn == arch_unmap_area);
    }
    {
        stack_limit eight_mb(8UL << 20);
        arch_pick_mmap_layout(&s.mm);
        KEXPECT_EQ(s.mm.map_base, 0x7fff8000UL - (128UL << 20));
        KEXPECT_TRUE(s.mm.get_area_fn == arch_get_unmapped_area_topdown);
        KEXPECT_TRUE(s.mm.unmap_area_fn == arch_unmap_area_topdown);
    }
    {
        stack_limit huge(0x7ffff000);
        arch_pick_mmap_layout(&s.mm);
        KEXPECT_EQ(s.mm.map_base, 0x7fff8000UL - 0x6aaa4000UL);
    }
    current->task_flags = flags;

    // The heap start stays on a page boundary at or above the program's end.
    s.mm.heap_end = 0x00412345;
    unsigned long brk = arch_randomize_brk(&s.mm);
    KEXPECT_GE(brk, 0x00412345UL);
    KEXPECT_LT(brk, 0x00412345UL + (8UL << 20) + PAGE_SIZE);
    KEXPECT_EQ(brk & ~PAGE_MASK, 0UL);
}
