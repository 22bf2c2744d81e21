// Reverse mapping: the anon_vma records that lead from an anonymous page
// back to the mappings that may map it, the interval trees over page-index
// ranges, and the map-count operations on pages.
#pragma once

#include <drelm/list.h>
#include <drelm/rbtree.h>
#include <drelm/rwsem.h>
#include <drelm/mm.h>
#include <asm/atomic.h>

// The root of a family of anonymous pages.  Only the root's semaphore is
// ever taken: locking any anon_vma means locking its root.
struct anon_vma {
    anon_vma* root;
    rw_semaphore rwsem;
    atomic_t refcount;
    rb_root chain_tree;
};

// Links one mapping to one anon_vma.
struct anon_vma_chain {
    vm_area_struct* vma;
    anon_vma* anon;
    list_head chain_link;
    rb_node tree_node;
    unsigned long subtree_last;
};

extern "C" {
// Interval trees over the page-index range of a mapping (interval_tree.cpp).
void vma_interval_tree_insert(vm_area_struct* node, rb_root* root);
void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root* root);
void vma_interval_tree_remove(vm_area_struct* node, rb_root* root);
vm_area_struct* vma_interval_tree_iter_first(rb_root* root, unsigned long first, unsigned long last);
vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first,
                                            unsigned long last);
void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root* root);
void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root* root);
anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root* root, unsigned long first,
                                                  unsigned long last);
anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first,
                                                 unsigned long last);

// Records and their life (rmap.cpp).
void anon_vma_init(void);
int anon_vma_prepare(vm_area_struct* vma);
int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src);
int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma);
void unlink_anon_vmas(vm_area_struct* vma);
void __put_anon_vma(anon_vma* av);
anon_vma* page_get_anon_vma(page* pg);
anon_vma* page_lock_anon_vma_read(page* pg);
void page_unlock_anon_vma_read(anon_vma* av);

// Map counts.
void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address);
void do_page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, int exclusive);
void page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address);
void page_move_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address);
void page_add_file_rmap(page* pg);
void page_remove_rmap(page* pg);

// Walks from a page to the entries that map it (rmap_walk.cpp).
pmd_t* mm_find_pmd(mm_struct* mm, unsigned long address);
pte_t* __page_check_address(page* pg, mm_struct* mm, unsigned long address, spinlock_t** ptlp, int sync);
unsigned long page_address_in_vma(page* pg, vm_area_struct* vma);
int page_mapped_in_vma(page* pg, vm_area_struct* vma);
int page_referenced(page* pg, int is_locked, unsigned long* vm_flags);
int page_mkclean(page* pg);
int try_to_unmap(page* pg, int flags);
int try_to_munlock(page* pg);
bool is_vma_temporary_stack(vm_area_struct* vma);

// Helpers of other memory code that the reverse map calls.
void clear_page_mlock(page* pg);
}

static inline void get_anon_vma(anon_vma* av) { atomic_inc(&av->refcount); }
static inline void put_anon_vma(anon_vma* av)
{
    if (atomic_dec_and_test(&av->refcount))
        __put_anon_vma(av);
}
static inline void anon_vma_lock_write(anon_vma* av) { down_write(&av->root->rwsem); }
static inline void anon_vma_unlock_write(anon_vma* av) { up_write(&av->root->rwsem); }
static inline void anon_vma_lock_read(anon_vma* av) { down_read(&av->root->rwsem); }
static inline void anon_vma_unlock_read(anon_vma* av) { up_read(&av->root->rwsem); }

constexpr unsigned long PAGE_MAPPING_FLAGS = 3;

// Results and flags of the unmapping walks.
enum { UNMAP_SUCCESS = 0, UNMAP_AGAIN = 1, UNMAP_FAIL = 2, UNMAP_MLOCK = 3 };
constexpr int UNMAP_ACTION_UNMAP = 0;
constexpr int UNMAP_ACTION_MUNLOCK = 2;
constexpr int UNMAP_IGNORE_MLOCK = 0x100;
constexpr int UNMAP_IGNORE_ACCESS = 0x200;

#define vma_interval_tree_foreach(vma, root, start, last)                     \
    for (vma = vma_interval_tree_iter_first(root, start, last); vma;          \
         vma = vma_interval_tree_iter_next(vma, start, last))
#define anon_vma_interval_tree_foreach(avc, root, start, last)                \
    for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;     \
         avc = anon_vma_interval_tree_iter_next(avc, start, last))
