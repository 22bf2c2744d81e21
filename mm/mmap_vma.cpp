// The mappings of an address space: lookup, linking into the address-ordered
// list, the gap-augmented tree and the file's structures, merging with
// neighbours, moving boundaries and splitting.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/fs.h>
#include <drelm/backing-dev.h>
#include <drelm/rbtree_augmented.h>
#include <drelm/percpu_counter.h>
#include <drelm/slab.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/security.h>

extern "C" {
int sysctl_max_map_count = 65530;
percpu_counter vm_committed_as;
kmem_cache* vm_area_cachep;
}

// ---------------------------------------------------------------------------
// Gap upkeep.  A node's gap is the hole below it; its subtree_gap the
// largest gap in its subtree.

static unsigned long vma_compute_subtree_gap(vm_area_struct* vma)
{
    unsigned long max = vma->start - (vma->prev ? vma->prev->end : 0);
    if (vma->tree_node.rb_left) {
        unsigned long g = rb_entry(vma->tree_node.rb_left, vm_area_struct, tree_node)->subtree_gap;
        if (g > max)
            max = g;
    }
    if (vma->tree_node.rb_right) {
        unsigned long g = rb_entry(vma->tree_node.rb_right, vm_area_struct, tree_node)->subtree_gap;
        if (g > max)
            max = g;
    }
    return max;
}

RB_DECLARE_CALLBACKS(static, vma_gap_callbacks, vm_area_struct, tree_node, unsigned long, subtree_gap,
                     vma_compute_subtree_gap);

extern "C" {

void vma_gap_update(vm_area_struct* vma) { vma_gap_callbacks_propagate(&vma->tree_node, nullptr); }

void vma_rb_erase(vm_area_struct* vma, rb_root* root)
{
    rb_erase_augmented(&vma->tree_node, root, &vma_gap_callbacks);
}

}  // extern "C"

static void vma_rb_insert(vm_area_struct* vma, rb_root* root)
{
    rb_insert_augmented(&vma->tree_node, root, &vma_gap_callbacks);
}

// ---------------------------------------------------------------------------
// Lookup.

extern "C" {

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr)
{
    static bool warned;
    if (!mm) {
        if (!warned) {
            warned = true;
            warn_slowpath_null("/usr/src/kernel/mm/mmap", 1947);
        }
        return nullptr;
    }

    vm_area_struct* vma = READ_ONCE(mm->vma_cache);
    if (vma && vma->end > addr && vma->start <= addr)
        return vma;

    vm_area_struct* found = nullptr;
    rb_node* node = mm->vma_tree.rb_node;
    while (node) {
        vm_area_struct* tmp = rb_entry(node, vm_area_struct, tree_node);
        if (tmp->end > addr) {
            found = tmp;
            if (tmp->start <= addr)
                break;
            node = node->rb_left;
        } else {
            node = node->rb_right;
        }
    }
    if (found)
        mm->vma_cache = found;
    return found;
}

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev)
{
    vm_area_struct* vma = find_vma(mm, addr);
    if (vma) {
        *pprev = vma->prev;
    } else {
        rb_node* rb = mm->vma_tree.rb_node;
        *pprev = nullptr;
        while (rb) {
            *pprev = rb_entry(rb, vm_area_struct, tree_node);
            rb = rb->rb_right;
        }
    }
    return vma;
}

// The insertion point of [addr, end): its predecessor, the empty child slot
// and that slot's parent.  -ENOMEM when the range overlaps a mapping.
int find_vma_links(mm_struct* mm, unsigned long addr, unsigned long end, vm_area_struct** pprev,
                   rb_node*** rb_link, rb_node** rb_parent)
{
    rb_node** link = &mm->vma_tree.rb_node;
    rb_node* parent = nullptr;
    *pprev = nullptr;
    while (*link) {
        parent = *link;
        vm_area_struct* tmp = rb_entry(parent, vm_area_struct, tree_node);
        if (tmp->end > addr) {
            if (tmp->start < end)
                return -ENOMEM;
            link = &parent->rb_left;
        } else {
            *pprev = tmp;
            link = &parent->rb_right;
        }
    }
    *rb_link = link;
    *rb_parent = parent;
    return 0;
}

pgprot_t vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & 0xf]; }

// ---------------------------------------------------------------------------
// Linking.

void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent)
{
    // The successor's gap now ends at this mapping; without one the mapping
    // is the highest.
    if (vma->next)
        vma_gap_update(vma->next);
    else
        mm->highest_end = vma->end;

    rb_link_node(&vma->tree_node, rb_parent, rb_link);
    vma->subtree_gap = 0;
    vma_gap_update(vma);
    vma_rb_insert(vma, &mm->vma_tree);
}

}  // extern "C"

static void __vma_link_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node* rb_parent)
{
    vm_area_struct* next;
    vma->prev = prev;
    if (prev) {
        next = prev->next;
        prev->next = vma;
    } else {
        mm->vma_list = vma;
        next = rb_parent ? rb_entry(rb_parent, vm_area_struct, tree_node) : nullptr;
    }
    vma->next = next;
    if (next)
        next->prev = vma;
}

static void __vma_unlink_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev)
{
    vm_area_struct* next = vma->next;
    if (prev)
        prev->next = next;
    else
        mm->vma_list = next;
    if (next)
        next->prev = prev;
}

static void __vma_link_file(vm_area_struct* vma)
{
    file* f = vma->vm_file;
    if (!f)
        return;
    address_space* mapping = f->f_mapping;
    if (vma->vm_flags & VMA_DENY_WRITE)
        atomic_dec(&file_inode(f)->i_writecount);
    if (vma->vm_flags & VMA_SHARED)
        mapping->i_mmap_writable++;
    if (unlikely(vma->vm_flags & VMA_NONLINEAR))
        list_add_tail(&vma->file_link.nonlinear, &mapping->i_mmap_nonlinear);
    else
        vma_interval_tree_insert(vma, &mapping->i_mmap);
}

// The reverse of __vma_link_file; the caller holds i_mmap_mutex.
static void __remove_shared_vm_struct(vm_area_struct* vma, file* f, address_space* mapping)
{
    if (vma->vm_flags & VMA_DENY_WRITE)
        atomic_inc(&file_inode(f)->i_writecount);
    if (vma->vm_flags & VMA_SHARED)
        mapping->i_mmap_writable--;
    if (unlikely(vma->vm_flags & VMA_NONLINEAR))
        list_del_init(&vma->file_link.nonlinear);
    else
        vma_interval_tree_remove(vma, &mapping->i_mmap);
}

static void __vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link,
                       rb_node* rb_parent)
{
    __vma_link_list(mm, vma, prev, rb_parent);
    __vma_link_rb(mm, vma, rb_link, rb_parent);
}

extern "C" {

void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent)
{
    address_space* mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    if (mapping)
        mutex_lock(&mapping->i_mmap_mutex);
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    __vma_link_file(vma);
    if (mapping)
        mutex_unlock(&mapping->i_mmap_mutex);
    mm->vma_count++;
}

void unlink_file_vma(vm_area_struct* vma)
{
    file* f = vma->vm_file;
    if (!f)
        return;
    address_space* mapping = f->f_mapping;
    mutex_guard g(&mapping->i_mmap_mutex);
    __remove_shared_vm_struct(vma, f, mapping);
}

vm_area_struct* remove_vma(vm_area_struct* vma)
{
    vm_area_struct* next = vma->next;
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        fput(vma->vm_file);
    kmem_cache_free(vm_area_cachep, vma);
    return next;
}

int insert_vm_struct(mm_struct* mm, vm_area_struct* vma)
{
    vm_area_struct* prev;
    rb_node** rb_link;
    rb_node* rb_parent;

    // An anonymous mapping is keyed by its virtual page number, as if it
    // mapped a file of all memory.
    if (!vma->vm_file) {
        BUG_ON(vma->anon_vma);
        vma->pgoff = vma->start >> PAGE_SHIFT;
    }
    if (find_vma_links(mm, vma->start, vma->end, &prev, &rb_link, &rb_parent))
        return -ENOMEM;
    if ((vma->vm_flags & VMA_ACCOUNT) && cap_vm_enough_memory(mm, vma_pages(vma)))
        return -ENOMEM;
    vma_link(mm, vma, prev, rb_link, rb_parent);
    return 0;
}

}  // extern "C"

// The mapping's start, end or offset move: take it out of the interval
// trees, change it, put it back.
static void anon_vma_interval_tree_pre_update_vma(vm_area_struct* vma)
{
    for (anon_vma_chain* avc : list_entries(&vma->anon_chains, &anon_vma_chain::chain_link))
        anon_vma_interval_tree_remove(avc, &avc->anon->chain_tree);
}

static void anon_vma_interval_tree_post_update_vma(vm_area_struct* vma)
{
    for (anon_vma_chain* avc : list_entries(&vma->anon_chains, &anon_vma_chain::chain_link))
        anon_vma_interval_tree_insert(avc, &avc->anon->chain_tree);
}

// Unlinks a mapping from the list and the tree; the caller updates the gap
// of what follows.
static void __vma_unlink(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev)
{
    vma_rb_erase(vma, &mm->vma_tree);
    __vma_unlink_list(mm, vma, prev);
    if (mm->vma_cache == vma)
        mm->vma_cache = prev;
}

extern "C" {

int vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end, pgoff_t pgoff,
               vm_area_struct* insert)
{
    mm_struct* mm = vma->mm;
    vm_area_struct* next = vma->next;
    vm_area_struct* importer = nullptr;
    address_space* mapping = nullptr;
    rb_root* root = nullptr;
    anon_vma* anon = nullptr;
    file* f = vma->vm_file;
    bool start_changed = false, end_changed = false;
    long adjust_next = 0;
    int remove_next = 0;
    vm_area_struct* exporter;

    if (next && !insert) {
        exporter = nullptr;
        if (end >= next->end) {
            // vma grows over all of next (and with remove_next 2 over the one
            // after it too).
again:
            remove_next = 1 + (end > next->end);
            end = next->end;
            exporter = next;
            importer = vma;
        } else if (end > next->start) {
            // vma grows into the start of next.
            adjust_next = (long)((end - next->start) >> PAGE_SHIFT);
            exporter = next;
            importer = vma;
        } else if (end < vma->end) {
            // vma shrinks and next grows down by the same pages.
            adjust_next = -(long)((vma->end - end) >> PAGE_SHIFT);
            exporter = vma;
            importer = next;
        }

        // The growing side must share the shrinking side's anonymous pages.
        if (exporter && exporter->anon_vma && !importer->anon_vma) {
            if (anon_vma_clone(importer, exporter))
                return -ENOMEM;
            importer->anon_vma = exporter->anon_vma;
        }
    }

    if (f) {
        mapping = f->f_mapping;
        if (!(vma->vm_flags & VMA_NONLINEAR))
            root = &mapping->i_mmap;
        mutex_lock(&mapping->i_mmap_mutex);
        if (insert)
            __vma_link_file(insert);
    }

    anon = vma->anon_vma;
    if (!anon && adjust_next)
        anon = next->anon_vma;
    if (anon) {
        anon_vma_lock_write(anon);
        anon_vma_interval_tree_pre_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_pre_update_vma(next);
    }

    if (root) {
        vma_interval_tree_remove(vma, root);
        if (adjust_next)
            vma_interval_tree_remove(next, root);
    }

    if (start != vma->start) {
        vma->start = start;
        start_changed = true;
    }
    if (end != vma->end) {
        vma->end = end;
        end_changed = true;
    }
    vma->pgoff = pgoff;
    if (adjust_next) {
        next->start += (unsigned long)adjust_next << PAGE_SHIFT;
        next->pgoff += adjust_next;
    }

    if (root) {
        if (adjust_next)
            vma_interval_tree_insert(next, root);
        vma_interval_tree_insert(vma, root);
    }

    if (remove_next) {
        // next leaves list and tree; vma takes over its end.
        __vma_unlink(mm, next, vma);
        if (f)
            __remove_shared_vm_struct(next, f, mapping);
    } else if (insert) {
        // The split-off part: linked after vma's new bounds are written.
        vm_area_struct* prev;
        rb_node** rb_link;
        rb_node* rb_parent;
        if (find_vma_links(mm, insert->start, insert->end, &prev, &rb_link, &rb_parent))
            BUG();
        __vma_link(mm, insert, prev, rb_link, rb_parent);
        mm->vma_count++;
    } else {
        if (start_changed)
            vma_gap_update(vma);
        if (end_changed) {
            if (!next)
                mm->highest_end = end;
            else if (!adjust_next)
                vma_gap_update(next);
        }
    }

    if (anon) {
        anon_vma_interval_tree_post_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_post_update_vma(next);
        anon_vma_unlock_write(anon);
    }
    if (mapping)
        mutex_unlock(&mapping->i_mmap_mutex);

    if (remove_next) {
        if (f)
            fput(f);
        if (next->anon_vma)
            unlink_anon_vmas(next);
        mm->vma_count--;
        kmem_cache_free(vm_area_cachep, next);
        // With remove_next 2 the mapping after the removed one is absorbed
        // as well, in a second pass.
        next = vma->next;
        if (remove_next == 2)
            goto again;
        if (next)
            vma_gap_update(next);
        else
            mm->highest_end = end;
    }
    return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Merging.

// Mappings whose close operation runs per record would lose calls if two
// records became one.
static bool is_mergeable_vma(vm_area_struct* vma, file* f, unsigned long vm_flags)
{
    if (vma->vm_flags != vm_flags)
        return false;
    if (vma->vm_file != f)
        return false;
    if (vma->vm_ops && vma->vm_ops->close)
        return false;
    return true;
}

static bool is_mergeable_anon_vma(anon_vma* anon1, anon_vma* anon2, vm_area_struct* vma)
{
    // Joining a null anon_vma is safe only when the mapping has exactly one
    // chain: otherwise pages of other family members could be lost.
    if ((!anon1 || !anon2) && (!vma || list_is_singular(&vma->anon_chains)))
        return true;
    return anon1 == anon2;
}

// The range ends where vma begins: may it join vma's front?
static bool can_vma_merge_before(vm_area_struct* vma, unsigned long vm_flags, anon_vma* anon, file* f,
                                 pgoff_t vm_pgoff)
{
    if (is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma))
        return vma->pgoff == vm_pgoff;
    return false;
}

// The range begins where vma ends: may it join vma's back?  vm_pgoff is the
// range's offset.
static bool can_vma_merge_after(vm_area_struct* vma, unsigned long vm_flags, anon_vma* anon, file* f,
                                pgoff_t vm_pgoff)
{
    if (is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma))
        return vma->pgoff + vma_pages(vma) == vm_pgoff;
    return false;
}

extern "C" {

vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma* anon, file* f, pgoff_t pgoff)
{
    pgoff_t pglen = (end - addr) >> PAGE_SHIFT;
    vm_area_struct *area, *next;
    int err;

    if (vm_flags & VMA_SPECIAL)
        return nullptr;

    next = prev ? prev->next : mm->vma_list;
    area = next;
    if (next && next->end == end)
        next = next->next;

    // Can it join prev's back?
    if (prev && prev->end == addr && can_vma_merge_after(prev, vm_flags, anon, f, pgoff)) {
        // And fill the hole up to next as well?
        if (next && end == next->start && can_vma_merge_before(next, vm_flags, anon, f, pgoff + pglen) &&
            is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
            err = vma_adjust(prev, prev->start, next->end, prev->pgoff, nullptr);
        } else {
            err = vma_adjust(prev, prev->start, end, prev->pgoff, nullptr);
        }
        return err ? nullptr : prev;
    }

    // Can it join next's front?
    if (next && end == next->start && can_vma_merge_before(next, vm_flags, anon, f, pgoff + pglen)) {
        if (prev && addr < prev->end)
            err = vma_adjust(prev, prev->start, addr, prev->pgoff, nullptr);
        else
            err = vma_adjust(area, addr, next->end, next->pgoff - pglen, nullptr);
        return err ? nullptr : area;
    }
    return nullptr;
}

}  // extern "C"

// A neighbour's anon_vma may be shared when the two would merge but for
// their access rights.
static anon_vma* reusable_anon_vma(vm_area_struct* old, vm_area_struct* a, vm_area_struct* b)
{
    if (a->end == b->start && a->vm_file == b->vm_file &&
        !((a->vm_flags ^ b->vm_flags) & ~VMA_ACCESS_FLAGS) &&
        b->pgoff == a->pgoff + ((b->start - a->start) >> PAGE_SHIFT)) {
        anon_vma* av = READ_ONCE(old->anon_vma);
        if (av && list_is_singular(&old->anon_chains))
            return av;
    }
    return nullptr;
}

extern "C" {

anon_vma* find_mergeable_anon_vma(vm_area_struct* vma)
{
    anon_vma* av = nullptr;
    vm_area_struct* near = vma->next;
    if (near) {
        av = reusable_anon_vma(near, vma, near);
        if (av)
            return av;
    }
    near = vma->prev;
    if (near)
        av = reusable_anon_vma(near, near, vma);
    return av;
}

// ---------------------------------------------------------------------------
// Splitting.

int __split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below)
{
    (void)mm;
    vm_area_struct* n = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    *n = *vma;
    INIT_LIST_HEAD(&n->anon_chains);

    if (new_below) {
        n->end = addr;
    } else {
        n->start = addr;
        n->pgoff += (addr - vma->start) >> PAGE_SHIFT;
    }

    int err = anon_vma_clone(n, vma);
    if (err)
        goto out_free;
    if (n->vm_file)
        get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);

    if (new_below)
        err = vma_adjust(vma, addr, vma->end, vma->pgoff + ((addr - n->start) >> PAGE_SHIFT), n);
    else
        err = vma_adjust(vma, vma->start, addr, vma->pgoff, n);
    if (!err)
        return 0;

    // Undo in the reverse order.
    if (n->vm_ops && n->vm_ops->close)
        n->vm_ops->close(n);
    if (n->vm_file)
        fput(n->vm_file);
    unlink_anon_vmas(n);
out_free:
    kmem_cache_free(vm_area_cachep, n);
    return -ENOMEM;
}

int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below)
{
    if (mm->vma_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(mm, vma, addr, new_below);
}

// ---------------------------------------------------------------------------
// Copies for mremap.

vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, pgoff_t pgoff,
                         bool* need_rmap_locks)
{
    vm_area_struct* vma = *vmap;
    unsigned long vma_start = vma->start;
    mm_struct* mm = vma->mm;
    vm_area_struct *new_vma, *prev;
    rb_node** rb_link;
    rb_node* rb_parent;

    // An anonymous mapping that never faulted can take any offset.
    if (!vma->vm_file && !vma->anon_vma)
        pgoff = addr >> PAGE_SHIFT;

    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
        return nullptr;
    new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (new_vma) {
        if (vma_start >= new_vma->start && vma_start < new_vma->end)
            *vmap = vma = new_vma;
        *need_rmap_locks = new_vma->pgoff <= vma->pgoff;
        return new_vma;
    }

    new_vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!new_vma)
        return nullptr;
    *new_vma = *vma;
    new_vma->start = addr;
    new_vma->end = addr + len;
    new_vma->pgoff = pgoff;
    INIT_LIST_HEAD(&new_vma->anon_chains);
    if (anon_vma_clone(new_vma, vma)) {
        kmem_cache_free(vm_area_cachep, new_vma);
        return nullptr;
    }
    if (new_vma->vm_file)
        get_file(new_vma->vm_file);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);
    vma_link(mm, new_vma, prev, rb_link, rb_parent);
    *need_rmap_locks = false;
    return new_vma;
}

// ---------------------------------------------------------------------------
// Accounting.

void vm_stat_account(mm_struct* mm, unsigned long flags, file* f, long pages)
{
    mm->total_pages += pages;
    if (f) {
        mm->shared_pages += pages;
        if ((flags & (VMA_EXEC | VMA_WRITE)) == VMA_EXEC)
            mm->exec_pages += pages;
    } else if (flags & VMA_GROWS_DOWN) {
        mm->stack_pages += pages;
    }
}

int vma_wants_writenotify(vm_area_struct* vma)
{
    unsigned long vm_flags = vma->vm_flags;
    if ((vm_flags & (VMA_WRITE | VMA_SHARED)) != (VMA_WRITE | VMA_SHARED))
        return 0;
    if (vma->vm_ops && vma->vm_ops->page_mkwrite)
        return 1;
    // A driver that chose its own protection, or raw frames, are left alone.
    if (pgprot_val(vma->page_prot) != pgprot_val(vm_get_page_prot(vm_flags)))
        return 0;
    if (vm_flags & VMA_PFN_MAP)
        return 0;
    return vma->vm_file && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void __init mmap_init(void)
{
    int ret = percpu_counter_init(&vm_committed_as, 0);
    if (ret)
        BUG();
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC, nullptr);
}

unsigned long vm_memory_committed(void) { return percpu_counter_read_positive(&vm_committed_as); }

}  // extern "C"
