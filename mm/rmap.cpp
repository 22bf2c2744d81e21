// Anonymous reverse-map records: anon_vma families and the chains that link
// mappings to them, and the map counts of pages as page-table entries come
// and go.
#include <drelm/rmap.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/swap.h>
#include <drelm/vmstat.h>
#include <drelm/rcupdate.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "vm_internal.h"

static kmem_cache* anon_vma_cachep;
static kmem_cache* anon_vma_chain_cachep;

static anon_vma* anon_vma_alloc(void)
{
    anon_vma* av = static_cast<anon_vma*>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
    if (av) {
        atomic_set(&av->refcount, 1);
        av->root = av;
    }
    return av;
}

// A reader that found this anon_vma under RCU may still hold the root's
// semaphore; cycling it waits that reader out before the memory is reused.
static void anon_vma_free(anon_vma* av)
{
    if (rwsem_is_locked(&av->root->rwsem)) {
        anon_vma_lock_write(av);
        anon_vma_unlock_write(av);
    }
    kmem_cache_free(anon_vma_cachep, av);
}

static anon_vma_chain* anon_vma_chain_alloc(gfp_t gfp)
{
    return static_cast<anon_vma_chain*>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

static void anon_vma_chain_free(anon_vma_chain* avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

static void anon_vma_chain_link(vm_area_struct* vma, anon_vma_chain* avc, anon_vma* av)
{
    avc->vma = vma;
    avc->anon = av;
    list_add(&avc->chain_link, &vma->anon_chains);
    anon_vma_interval_tree_insert(avc, &av->chain_tree);
}

// Walks hold one family root at a time; meeting a second root in one
// mapping's list breaks the family invariant, which is reported once.
static anon_vma* lock_anon_vma_root(anon_vma* root, anon_vma* av)
{
    static bool warned;
    anon_vma* new_root = av->root;
    if (new_root != root) {
        if (root) {
            if (!warned) {
                warned = true;
                warn_slowpath_null("/usr/src/kernel/mm/rmap", __LINE__);
            }
            up_write(&root->rwsem);
        }
        root = new_root;
        down_write(&root->rwsem);
    }
    return root;
}

static void unlock_anon_vma_root(anon_vma* root)
{
    if (root)
        up_write(&root->rwsem);
}

static void anon_vma_ctor(void* data)
{
    anon_vma* av = static_cast<anon_vma*>(data);
    init_rwsem(&av->rwsem);
    atomic_set(&av->refcount, 0);
    av->chain_tree = RB_ROOT;
}

extern "C" {

void __init anon_vma_init(void)
{
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0, SLAB_PANIC | SLAB_DESTROY_BY_RCU,
                                        anon_vma_ctor);
    anon_vma_chain_cachep =
        kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), sizeof(long), SLAB_PANIC, nullptr);
}

int anon_vma_prepare(vm_area_struct* vma)
{
    if (likely(vma->anon_vma))
        return 0;

    mm_struct* mm = vma->mm;
    anon_vma *av, *allocated = nullptr;
    anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;

    av = find_mergeable_anon_vma(vma);
    if (!av) {
        av = anon_vma_alloc();
        if (unlikely(!av)) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        allocated = av;
    }

    // Both locks are held while the pointer is published, so a fault of
    // another thread sees either no anon_vma or a fully linked one.
    anon_vma_lock_write(av);
    spin_lock(&mm->table_lock);
    if (likely(!vma->anon_vma)) {
        vma->anon_vma = av;
        anon_vma_chain_link(vma, avc, av);
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->table_lock);
    anon_vma_unlock_write(av);

    if (unlikely(allocated))
        put_anon_vma(allocated);
    if (unlikely(avc))
        anon_vma_chain_free(avc);
    return 0;
}

int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src)
{
    anon_vma* root = nullptr;
    // Oldest first, so that dst's list ends up in src's order.
    for (list_head* pos = src->anon_chains.prev; pos != &src->anon_chains; pos = pos->prev) {
        anon_vma_chain* pavc = list_entry(pos, anon_vma_chain, chain_link);
        anon_vma_chain* avc = anon_vma_chain_alloc(GFP_NOWAIT | GFP_QUIET);
        if (unlikely(!avc)) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = anon_vma_chain_alloc(GFP_KERNEL);
            if (!avc) {
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        anon_vma* av = pavc->anon;
        root = lock_anon_vma_root(root, av);
        anon_vma_chain_link(dst, avc, av);
    }
    unlock_anon_vma_root(root);
    return 0;
}

int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma)
{
    if (!pvma->anon_vma)
        return 0;

    if (anon_vma_clone(vma, pvma))
        return -ENOMEM;

    anon_vma* av = anon_vma_alloc();
    if (!av) {
        unlink_anon_vmas(vma);
        return -ENOMEM;
    }
    anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc) {
        put_anon_vma(av);
        unlink_anon_vmas(vma);
        return -ENOMEM;
    }

    // One generation deeper in the same family: the new anon_vma pins the
    // root for as long as it exists.
    av->root = pvma->anon_vma->root;
    get_anon_vma(av->root);
    vma->anon_vma = av;
    anon_vma_lock_write(av);
    anon_vma_chain_link(vma, avc, av);
    anon_vma_unlock_write(av);
    return 0;
}

void unlink_anon_vmas(vm_area_struct* vma)
{
    anon_vma* root = nullptr;

    for (anon_vma_chain* avc : list_entries(&vma->anon_chains, &anon_vma_chain::chain_link)) {
        anon_vma* av = avc->anon;
        root = lock_anon_vma_root(root, av);
        anon_vma_interval_tree_remove(avc, &av->chain_tree);
        // An emptied anon_vma keeps its record in the list: its base
        // reference is dropped below, outside the root's lock.
        if (RB_EMPTY_ROOT(&av->chain_tree))
            continue;
        list_del(&avc->chain_link);
        anon_vma_chain_free(avc);
    }
    unlock_anon_vma_root(root);

    // Newest to oldest, so a family root is put last.
    for (anon_vma_chain* avc : list_entries(&vma->anon_chains, &anon_vma_chain::chain_link)) {
        put_anon_vma(avc->anon);
        list_del(&avc->chain_link);
        anon_vma_chain_free(avc);
    }
}

void __put_anon_vma(anon_vma* av)
{
    anon_vma* root = av->root;
    if (root != av && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
    anon_vma_free(av);
}

anon_vma* page_get_anon_vma(page* pg)
{
    anon_vma* av = nullptr;
    rcu_read_guard rcu;
    unsigned long mapping = (unsigned long)READ_ONCE(pg->mapping);
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    if (!page_mapped(pg))
        return nullptr;

    av = reinterpret_cast<anon_vma*>(mapping - PAGE_MAPPING_ANON);
    if (!atomic_inc_not_zero(&av->refcount))
        return nullptr;
    // The page may have been unmapped while the reference was taken; the
    // anon_vma may then already belong to someone else.
    if (!page_mapped(pg)) {
        put_anon_vma(av);
        return nullptr;
    }
    return av;
}

anon_vma* page_lock_anon_vma_read(page* pg)
{
    anon_vma *av, *root;
    rcu_read_lock();
    unsigned long mapping = (unsigned long)READ_ONCE(pg->mapping);
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        goto out;
    if (!page_mapped(pg))
        goto out;

    av = reinterpret_cast<anon_vma*>(mapping - PAGE_MAPPING_ANON);
    root = READ_ONCE(av->root);
    if (down_read_trylock(&root->rwsem)) {
        if (!page_mapped(pg)) {
            up_read(&root->rwsem);
            goto out;
        }
        rcu_read_unlock();
        return av;
    }

    // Sleeping for the semaphore needs a reference that keeps av alive.
    if (!atomic_inc_not_zero(&av->refcount))
        goto out;
    if (!page_mapped(pg)) {
        put_anon_vma(av);
        goto out;
    }
    rcu_read_unlock();
    anon_vma_lock_read(av);
    if (atomic_dec_and_test(&av->refcount)) {
        // The reference taken here was the last one.
        anon_vma_unlock_read(av);
        __put_anon_vma(av);
        return nullptr;
    }
    return av;

out:
    rcu_read_unlock();
    return nullptr;
}

void page_unlock_anon_vma_read(anon_vma* av) { anon_vma_unlock_read(av); }

// ---------------------------------------------------------------------------
// Map counts.

void page_add_file_rmap(page* pg)
{
    if (atomic_inc_and_test(&pg->_mapcount))
        __inc_zone_page_state(pg, NR_MAPPED);
}

// The linear page index of address in vma.
static pgoff_t linear_page_index(vm_area_struct* vma, unsigned long address)
{
    return ((address - vma->start) >> PAGE_SHIFT) + vma->pgoff;
}

static void __page_set_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, int exclusive)
{
    anon_vma* av = vma->anon_vma;
    BUG_ON(!av);
    if (PageAnon(pg))
        return;
    // A page that other processes may share points at the family root, the
    // oldest anon_vma any of them can reach.
    if (!exclusive)
        av = av->root;
    pg->mapping = reinterpret_cast<address_space*>((unsigned long)av + PAGE_MAPPING_ANON);
    pg->index = linear_page_index(vma, address);
}

void do_page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, int exclusive)
{
    if (!atomic_inc_and_test(&pg->_mapcount))
        return;
    __inc_zone_page_state(pg, NR_ANON_PAGES);
    __page_set_anon_rmap(pg, vma, address, exclusive);
}

void page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address)
{
    do_page_add_anon_rmap(pg, vma, address, 0);
}

void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address)
{
    SetPageSwapBacked(pg);
    atomic_set(&pg->_mapcount, 0);
    __inc_zone_page_state(pg, NR_ANON_PAGES);
    __page_set_anon_rmap(pg, vma, address, 1);
    if ((vma->vm_flags & (VMA_LOCKED | VMA_SPECIAL)) == VMA_LOCKED) {
        if (!TestSetPageMlocked(pg)) {
            __inc_zone_page_state(pg, NR_MLOCK);
            count_vm_event(UNEVICTABLE_PGMLOCKED);
        }
        add_page_to_unevictable_list(pg);
    } else {
        lru_cache_add_lru(pg, LRU_ACTIVE_ANON);
    }
}

void page_move_anon_rmap(page* pg, vm_area_struct* vma, unsigned long)
{
    pg->mapping = reinterpret_cast<address_space*>((unsigned long)vma->anon_vma + PAGE_MAPPING_ANON);
}

void page_remove_rmap(page* pg)
{
    bool anon = PageAnon(pg);
    if (atomic_add_return(-1, &pg->_mapcount) >= 0)
        return;
    if (anon)
        __dec_zone_page_state(pg, NR_ANON_PAGES);
    else
        __dec_zone_page_state(pg, NR_MAPPED);
    if (unlikely(PageMlocked(pg)))
        clear_page_mlock(pg);
    // The mapping word stays: it is cleared when the page is freed.
}

}  // extern "C"
