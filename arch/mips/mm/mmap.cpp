// Where mappings and the heap go in a process's address space.  Shared and
// file mappings are placed at the cache colour of their file offset, so that
// every mapping of one page shares its data-cache lines.
#include <drelm/sysctl.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/random.h>

namespace {

constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x200000;

// Bounds of the gap left for the stack below the top of user space.
constexpr unsigned long MIN_GAP = 128UL * 1024 * 1024;
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;

enum class direction { up, down };

unsigned long random_int(void) { return get_random_int(); }

unsigned long stack_limit(void) { return current->sig_group->limits[RLIMIT_STACK].rlim_cur; }

// The first page of the next colour-aligned range for a file offset.
unsigned long colour_align(unsigned long addr, unsigned long pgoff)
{
    return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

bool mmap_is_legacy(void)
{
    if (current->persona & ADDR_COMPAT_LAYOUT)
        return true;
    if (stack_limit() == RLIM_INFINITY)
        return true;
    return sysctl_legacy_va_layout;
}

unsigned long mmap_base(unsigned long rnd)
{
    unsigned long gap = stack_limit();
    if (gap < MIN_GAP)
        gap = MIN_GAP;
    else if (gap > MAX_GAP)
        gap = MAX_GAP;
    return PAGE_ALIGN(TASK_SIZE - gap - rnd);
}

unsigned long arch_get_unmapped_area_common(file* filp, unsigned long addr, unsigned long len,
                                            unsigned long pgoff, unsigned long flags, direction dir)
{
    mm_struct* mm = current->addr_space;

    if (len > TASK_SIZE)
        return -ENOMEM;

    if (flags & MAP_FIXED) {
        if (TASK_SIZE - len < addr)
            return -EINVAL;
        // A shared mapping at another colour than its offset would alias.
        if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
            return -EINVAL;
        return addr;
    }

    bool do_colour_align = filp || (flags & MAP_SHARED);
    if (addr) {
        addr = do_colour_align ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
        vm_area_struct* vma = find_vma(mm, addr);
        if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->start))
            return addr;
    }

    vm_unmapped_area_info info = {};
    info.length = len;
    info.align_mask = do_colour_align ? (PAGE_MASK & shm_align_mask) : 0;
    info.align_offset = pgoff << PAGE_SHIFT;

    if (dir == direction::down) {
        info.flags = VM_UNMAPPED_AREA_TOPDOWN;
        info.low_limit = PAGE_SIZE;
        info.high_limit = mm->map_base;
        addr = unmapped_area_topdown(&info);
        if (!(addr & ~PAGE_MASK))
            return addr;
        // A failed search from the top falls back to the bottom-up one:
        // large stack limits leave little room below the base.
    }

    info.flags = 0;
    info.low_limit = mm->map_base;
    info.high_limit = TASK_SIZE;
    return unmapped_area(&info);
}

}  // namespace

extern "C" {

unsigned long arch_get_unmapped_area(file* filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, direction::up);
}

unsigned long arch_get_unmapped_area_topdown(file* filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    return arch_get_unmapped_area_common(filp, addr, len, pgoff, flags, direction::down);
}

void arch_pick_mmap_layout(mm_struct* mm)
{
    unsigned long random_factor = 0;
    if (current->task_flags & TSKF_RANDOMIZE)
        random_factor = (random_int() << PAGE_SHIFT) & 0xffffffUL;

    if (mmap_is_legacy()) {
        mm->map_base = TASK_UNMAPPED_BASE + random_factor;
        mm->get_area_fn = arch_get_unmapped_area;
        mm->unmap_area_fn = arch_unmap_area;
    } else {
        mm->map_base = mmap_base(random_factor);
        mm->get_area_fn = arch_get_unmapped_area_topdown;
        mm->unmap_area_fn = arch_unmap_area_topdown;
    }
}

// A heap start up to 8 MB above the program's end; one that wraps keeps the
// program's end.
unsigned long arch_randomize_brk(mm_struct* mm)
{
    unsigned long base = mm->heap_end;
    unsigned long ret = PAGE_ALIGN(base + ((random_int() << PAGE_SHIFT) & 0x7fffffUL));
    return ret < base ? base : ret;
}

}  // extern "C"
