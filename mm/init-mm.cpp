// The kernel's own address space: kernel threads run on it until they
// borrow a user one, and it owns the kernel page tables.  Also the bounds
// of the directly mapped memory, which the architecture's memory start-up
// sets.
#include <drelm/mm.h>
#include <drelm/list.h>

extern "C" {
unsigned long max_mapnr;
unsigned long num_physpages;
void* high_memory;

mm_struct init_mm = {
    .vma_list = nullptr,
    .vma_tree = RB_ROOT,
    .vma_cache = nullptr,
    .get_area_fn = nullptr,
    .unmap_area_fn = nullptr,
    .map_base = 0,
    .task_limit = 0,
    .gap_size_hint = 0,
    .free_area_hint = 0,
    .highest_end = 0,
    .page_dir = swapper_pg_dir,
    .user_count = ATOMIC_INIT(2),
    .ref_count = ATOMIC_INIT(1),
    .vma_count = 0,
    .table_lock = __SPIN_LOCK_UNLOCKED(init_mm.table_lock),
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .swap_list_link = LIST_HEAD_INIT(init_mm.swap_list_link),
};
}
