// LEB properties: the categories with their heaps and lists, the one
// routine that changes a record while keeping the space statistics right,
// and the fast look-ups of the journal, GC and LEB search.
#include "ubifs.h"

// The sort key of a record within its heap, computed from the record on demand. Changing free or
// dirty of a record that sits in a heap therefore breaks the order until adjust_lpt_heap() has
// run.
static int get_heap_comp_val(ubifs_lprops* lprops, int cat)
{
    switch (cat) {
    case LPROPS_FREE:
        return lprops->free;
    case LPROPS_DIRTY_IDX:
        return lprops->free + lprops->dirty;
    default:
        return lprops->dirty;
    }
}

// Sifts a record up a max-heap kept in an array, where the parent of slot n is (n - 1) / 2: from
// slot 6 it is compared with slot 2, then slot 0. Nothing is checked downwards, so the record must
// not be smaller than its children on entry.
static void move_up_lpt_heap(ubifs_info*, ubifs_lpt_heap* heap, ubifs_lprops* lprops, int cat)
{
    int val1, val2, hpos;

    hpos = lprops->hpos;
    if (!hpos)
        return;
    val1 = get_heap_comp_val(lprops, cat);
    do {
        int ppos = (hpos - 1) / 2;

        val2 = get_heap_comp_val(heap->arr[ppos], cat);
        if (val2 >= val1)
            return;
        // Both hpos values must follow the swap, since removal and replacement find the slot by
        // hpos alone.
        heap->arr[ppos]->hpos = hpos;
        heap->arr[hpos] = heap->arr[ppos];
        heap->arr[ppos] = lprops;
        lprops->hpos = ppos;
        hpos = ppos;
    } while (hpos);
}

// Repairs the heap after the key at hpos changed or another record was put there. The key may have
// gone either way, so the parent is tried first; a record that has moved up needs no check
// downwards, as what it passed was smaller.
static void adjust_lpt_heap(ubifs_info*, ubifs_lpt_heap* heap, ubifs_lprops* lprops, int hpos, int cat)
{
    int val1, val2, val3, cpos;

    val1 = get_heap_comp_val(lprops, cat);
    if (hpos) {
        int ppos = (hpos - 1) / 2;

        val2 = get_heap_comp_val(heap->arr[ppos], cat);
        if (val1 > val2) {
            while (1) {
                heap->arr[ppos]->hpos = hpos;
                heap->arr[hpos] = heap->arr[ppos];
                heap->arr[ppos] = lprops;
                lprops->hpos = ppos;
                hpos = ppos;
                if (!hpos)
                    return;
                ppos = (hpos - 1) / 2;
                val2 = get_heap_comp_val(heap->arr[ppos], cat);
                if (val1 <= val2)
                    return;
            }
        }
    }

    // Move down.
    while (1) {
        // The children of slot n are 2n + 1 and 2n + 2. With keys 9, 8, 7 and the root lowered to
        // 3, slot 1 is the larger child and moves up, which gives 8, 3, 7.
        cpos = hpos * 2 + 1;
        if (cpos >= heap->cnt)
            return;
        val2 = get_heap_comp_val(heap->arr[cpos], cat);
        if (val1 < val2) {
            if (cpos + 1 < heap->cnt) {
                val3 = get_heap_comp_val(heap->arr[cpos + 1], cat);
                if (val3 > val2)
                    cpos += 1;
            }
            heap->arr[cpos]->hpos = hpos;
            heap->arr[hpos] = heap->arr[cpos];
            heap->arr[cpos] = lprops;
            lprops->hpos = cpos;
            hpos = cpos;
            continue;
        }
        // The left child is not larger, but the right one may be: a 5 above 4 and 7 must still
        // change places with the 7.
        cpos += 1;
        if (cpos >= heap->cnt)
            return;
        val3 = get_heap_comp_val(heap->arr[cpos], cat);
        if (val1 < val3) {
            heap->arr[cpos]->hpos = hpos;
            heap->arr[hpos] = heap->arr[cpos];
            heap->arr[cpos] = lprops;
            lprops->hpos = cpos;
            hpos = cpos;
            continue;
        }
        return;
    }
}

// Returns 1 when the record went into the heap, 0 when it did not fit.
static int add_to_lpt_heap(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    // Heap categories count from 1, the array of heaps from 0.
    ubifs_lpt_heap* heap = &c->lpt_heap[cat - 1];

    if (heap->cnt >= heap->max_cnt) {
        // The value serves as a bit mask, so LPT_HEAP_SZ has to be a power of two. A size of 256
        // would give b = 127 and slots 127 to 254.
        const int b = LPT_HEAP_SZ / 2 - 1;
        int cpos, val1, val2;

        // Evict a member of the lower half, chosen by the record's address.
        cpos = (((size_t)lprops >> 4) & b) + b;
        ubifs_assert(cpos >= b);
        ubifs_assert(cpos < LPT_HEAP_SZ);
        ubifs_assert(cpos < heap->cnt);

        val1 = get_heap_comp_val(lprops, cat);
        val2 = get_heap_comp_val(heap->arr[cpos], cat);
        // The newcomer needs a strictly larger key than the victim. It then also exceeds the
        // victim's children, so moving up is enough.
        if (val1 > val2) {
            ubifs_lprops* lp;

            lp = heap->arr[cpos];
            // The victim moves to the uncategorised list and its flags say so. It still belongs to
            // a category, so in_a_category_cnt stays as it is.
            lp->flags &= ~LPROPS_CAT_MASK;
            lp->flags |= LPROPS_UNCAT;
            list_add(&lp->list, &c->uncat_list);
            lprops->hpos = cpos;
            heap->arr[cpos] = lprops;
            move_up_lpt_heap(c, heap, lprops, cat);
            return 1;
        }
        return 0;
    } else {
        lprops->hpos = heap->cnt++;
        heap->arr[lprops->hpos] = lprops;
        move_up_lpt_heap(c, heap, lprops, cat);
        return 1;
    }
}

// Fills the gap with the last record of the heap. That record comes from another branch and may be
// larger than its new parent or smaller than its new children, hence the adjustment in both
// directions.
static void remove_from_lpt_heap(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    ubifs_lpt_heap* heap;
    int hpos = lprops->hpos;

    heap = &c->lpt_heap[cat - 1];
    ubifs_assert(hpos >= 0 && hpos < heap->cnt);
    ubifs_assert(heap->arr[hpos] == lprops);
    heap->cnt -= 1;
    // If the removed record was the last one, there is no gap to fill.
    if (hpos < heap->cnt) {
        heap->arr[hpos] = heap->arr[heap->cnt];
        heap->arr[hpos]->hpos = hpos;
        adjust_lpt_heap(c, heap, heap->arr[hpos], hpos, cat);
    }
}

// Lets a copied record take over the slot of the old one. The copy must have the same hpos and the
// same key, because no reordering is done.
static void lpt_heap_replace(ubifs_info* c, ubifs_lprops* old_lprops, ubifs_lprops* new_lprops, int cat)
{
    ubifs_lpt_heap* heap;
    int hpos = new_lprops->hpos;

    heap = &c->lpt_heap[cat - 1];
    ubifs_assert(heap->arr[hpos] == old_lprops);
    heap->arr[hpos] = new_lprops;
}

// Puts a record that is in no category into a heap or list. The category it ends up in can differ
// from the one asked for, so callers must read it back from the flags.
void ubifs_add_to_cat(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        if (add_to_lpt_heap(c, lprops, cat))
            break;
        // The heap is full and the record is not worth a place.
        cat = LPROPS_UNCAT;
        // fall through
    case LPROPS_UNCAT:
        list_add(&lprops->list, &c->uncat_list);
        break;
    case LPROPS_EMPTY:
        list_add(&lprops->list, &c->empty_list);
        break;
    case LPROPS_FREEABLE:
        list_add(&lprops->list, &c->freeable_list);
        c->freeable_cnt += 1;
        break;
    case LPROPS_FRDI_IDX:
        list_add(&lprops->list, &c->frdi_idx_list);
        break;
    default:
        ubifs_assert(0);
    }

    // Written after the switch, because cat may have become LPROPS_UNCAT there. Later removal
    // trusts these bits to find the right container.
    lprops->flags &= ~LPROPS_CAT_MASK;
    lprops->flags |= cat;
    c->in_a_category_cnt += 1;
    ubifs_assert(c->in_a_category_cnt <= c->main_lebs);
}

// Takes a record out of the category it is in now. The category bits in the flags are left stale,
// so ubifs_add_to_cat() has to follow if the record stays in use.
void ubifs_remove_from_cat(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        remove_from_lpt_heap(c, lprops, cat);
        break;
    case LPROPS_FREEABLE:
        c->freeable_cnt -= 1;
        ubifs_assert(c->freeable_cnt >= 0);
        // fall through
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FRDI_IDX:
        ubifs_assert(!list_empty(&lprops->list));
        list_del(&lprops->list);
        break;
    default:
        ubifs_assert(0);
    }

    c->in_a_category_cnt -= 1;
    ubifs_assert(c->in_a_category_cnt >= 0);
}

// Used when a pnode is copied: the copy's records take the places of the old ones. No counter
// changes, as one record leaves for each that enters.
void ubifs_replace_cat(ubifs_info* c, ubifs_lprops* old_lprops, ubifs_lprops* new_lprops)
{
    int cat;

    cat = new_lprops->flags & LPROPS_CAT_MASK;
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        lpt_heap_replace(c, old_lprops, new_lprops, cat);
        break;
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FREEABLE:
    case LPROPS_FRDI_IDX:
        list_replace(&old_lprops->list, &new_lprops->list);
        break;
    default:
        ubifs_assert(0);
    }
}

// Gives an uncategorised record another chance, for instance when its heap was full earlier and
// has room now. If the heap is still full, ubifs_add_to_cat() puts it back on the uncategorised
// list.
void ubifs_ensure_cat(ubifs_info* c, ubifs_lprops* lprops)
{
    int cat = lprops->flags & LPROPS_CAT_MASK;

    if (cat != LPROPS_UNCAT)
        return;
    cat = ubifs_categorize_lprops(c, lprops);
    if (cat == LPROPS_UNCAT)
        return;
    ubifs_remove_from_cat(c, lprops, LPROPS_UNCAT);
    ubifs_add_to_cat(c, lprops, cat);
}

// Works out the category from the space figures and flags; the tests run from the most specific to
// the least. For a non-index LEB with dead_wm at 2048, free 30000 and dirty 50000 give
// LPROPS_DIRTY, while free 50000 and dirty 30000 give LPROPS_FREE.
int ubifs_categorize_lprops(const ubifs_info* c, const ubifs_lprops* lprops)
{
    // A taken LEB stays out of the heaps and the other lists, so the ubifs_fast_find_*() look-ups
    // do not hand it out again.
    if (lprops->flags & LPROPS_TAKEN)
        return LPROPS_UNCAT;

    if (lprops->free == c->leb_size) {
        ubifs_assert(!(lprops->flags & LPROPS_INDEX));
        return LPROPS_EMPTY;
    }

    // No live data is left, though some of the LEB has been written. With 126976-byte LEBs, free
    // 40000 and dirty 86976 qualify.
    if (lprops->free + lprops->dirty == c->leb_size) {
        if (lprops->flags & LPROPS_INDEX)
            return LPROPS_FRDI_IDX;
        else
            return LPROPS_FREEABLE;
    }

    if (lprops->flags & LPROPS_INDEX) {
        if (lprops->dirty + lprops->free >= c->min_idx_node_sz)
            return LPROPS_DIRTY_IDX;
    } else {
        if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free)
            return LPROPS_DIRTY;
        if (lprops->free > 0)
            return LPROPS_FREE;
    }

    return LPROPS_UNCAT;
}

// Moves the record to the category that its new values call for. The old category is read from the
// flags, so those bits must have survived the update.
static void change_category(ubifs_info* c, ubifs_lprops* lprops)
{
    int old_cat = lprops->flags & LPROPS_CAT_MASK;
    int new_cat = ubifs_categorize_lprops(c, lprops);

    if (old_cat == new_cat) {
        ubifs_lpt_heap* heap;

        // The key changed: adjust the heap position.
        if (new_cat < 1 || new_cat > LPROPS_HEAP_CNT)
            return;
        heap = &c->lpt_heap[new_cat - 1];
        adjust_lpt_heap(c, heap, lprops, lprops->hpos, new_cat);
    } else {
        ubifs_remove_from_cat(c, lprops, old_cat);
        ubifs_add_to_cat(c, lprops, new_cat);
    }
}

// Returns how much of spc counts as dark space. With dark_wm 4096 and MIN_WRITE_SZ 160, 4000 gives
// 4000, 4200 gives 4040 and 8000 gives 4096. In the middle case this keeps a full MIN_WRITE_SZ
// outside the dark part.
int ubifs_calc_dark(const ubifs_info* c, int spc)
{
    ubifs_assert(!(spc & 7));

    if (spc < c->dark_wm)
        return spc;

    // The last node may be smaller than the dark watermark.
    if (spc - c->dark_wm < MIN_WRITE_SZ)
        return spc - MIN_WRITE_SZ;

    return c->dark_wm;
}

// Tells whether the record may be changed in place. Its index within the pnode comes from the LEB
// number, and stepping back by it leads to the pnode itself, so the record must be an element of a
// pnode's array and not a loose copy.
static int is_lprops_dirty(ubifs_info* c, ubifs_lprops* lprops)
{
    ubifs_pnode* pnode;
    int pos;

    pos = (lprops->lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1);
    pnode = reinterpret_cast<ubifs_pnode*>(reinterpret_cast<u8*>(lprops - pos) - offsetof(ubifs_pnode, lprops));
    // A dirty pnode with COW_CNODE set belongs to a running commit and has to be copied first.
    return !test_bit(COW_CNODE, &pnode->flags) && test_bit(DIRTY_CNODE, &pnode->flags);
}

// Changes one record together with the statistics and its category. LPROPS_NC leaves a value as it
// is. The record may be copied on the way, so callers must go on with the returned pointer; an
// error pointer means that neither the record's values nor the statistics changed.
const ubifs_lprops* ubifs_change_lp(ubifs_info* c, const ubifs_lprops* lp, int free, int dirty, int flags,
                                    int idx_gc_cnt)
{
    ubifs_lprops* lprops = const_cast<ubifs_lprops*>(lp);

    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    ubifs_assert(c->freeable_cnt >= 0);
    ubifs_assert(c->freeable_cnt <= c->main_lebs);
    ubifs_assert(c->lst.taken_empty_lebs >= 0);
    ubifs_assert(c->lst.taken_empty_lebs <= c->lst.empty_lebs);
    ubifs_assert(!(c->lst.total_free & 7) && !(c->lst.total_dirty & 7));
    ubifs_assert(!(c->lst.total_dead & 7) && !(c->lst.total_dark & 7));
    ubifs_assert(!(c->lst.total_used & 7));
    ubifs_assert(free == (int)LPROPS_NC || free >= 0);
    ubifs_assert(dirty == (int)LPROPS_NC || dirty >= 0);

    if (!is_lprops_dirty(c, lprops)) {
        lprops = ubifs_lpt_lookup_dirty(c, lprops->lnum);
        if (IS_ERR(lprops))
            return lprops;
    } else
        ubifs_assert(lprops == ubifs_lpt_lookup_dirty(c, lprops->lnum));

    ubifs_assert(!(lprops->free & 7) && !(lprops->dirty & 7));

    // Held until return, so ubifs_get_lp_stats() cannot see the totals half updated.
    spin_lock_guard g(&c->space_lock);
    // The record's old share is taken out of the statistics here and its new share is added after
    // the update, which covers all combinations of old and new values.
    if ((lprops->flags & LPROPS_TAKEN) && lprops->free == c->leb_size)
        c->lst.taken_empty_lebs -= 1;

    // Index LEBs do not count towards dead, dark or used space. With 126976-byte LEBs, going from
    // free 40000 to 32000 at dirty 8000 takes 78976 off total_used and adds 86976 back.
    if (!(lprops->flags & LPROPS_INDEX)) {
        int old_spc;

        old_spc = lprops->free + lprops->dirty;
        if (old_spc < c->dead_wm)
            c->lst.total_dead -= old_spc;
        else
            c->lst.total_dark -= ubifs_calc_dark(c, old_spc);

        c->lst.total_used -= c->leb_size - old_spc;
    }

    if (free != (int)LPROPS_NC) {
        // Rounded up to a multiple of 8, so 1001 becomes 1008; the assertions on the totals rely
        // on it.
        free = ALIGN(free, 8);
        c->lst.total_free += free - lprops->free;

        if (free == c->leb_size) {
            if (lprops->free != c->leb_size)
                c->lst.empty_lebs += 1;
        } else if (lprops->free == c->leb_size)
            c->lst.empty_lebs -= 1;
        lprops->free = free;
    }

    if (dirty != (int)LPROPS_NC) {
        dirty = ALIGN(dirty, 8);
        c->lst.total_dirty += dirty - lprops->dirty;
        lprops->dirty = dirty;
    }

    // The new flags replace the old ones entirely. They must still hold the old category bits,
    // from which change_category() learns where the record is.
    if (flags != (int)LPROPS_NC) {
        if ((lprops->flags & LPROPS_INDEX)) {
            if (!(flags & LPROPS_INDEX))
                c->lst.idx_lebs -= 1;
        } else if (flags & LPROPS_INDEX)
            c->lst.idx_lebs += 1;
        lprops->flags = flags;
    }

    if (!(lprops->flags & LPROPS_INDEX)) {
        int new_spc;

        new_spc = lprops->free + lprops->dirty;
        if (new_spc < c->dead_wm)
            c->lst.total_dead += new_spc;
        else
            c->lst.total_dark += ubifs_calc_dark(c, new_spc);

        c->lst.total_used += c->leb_size - new_spc;
    }

    if ((lprops->flags & LPROPS_TAKEN) && lprops->free == c->leb_size)
        c->lst.taken_empty_lebs += 1;

    change_category(c, lprops);
    c->idx_gc_cnt += idx_gc_cnt;
    return lprops;
}

// Copies the statistics under space_lock alone; lp_mutex is not needed.
void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst)
{
    spin_lock_guard g(&c->space_lock);
    memcpy(lst, &c->lst, sizeof(ubifs_lp_stats));
}

void ubifs_get_lprops(ubifs_info* c) { mutex_lock(&c->lp_mutex); }

void ubifs_release_lprops(ubifs_info* c)
{
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
}

// Sets absolute free and dirty values for one LEB. It takes lp_mutex itself, so the caller must
// not hold it.
int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt)
{
    int err = 0, flags;
    const ubifs_lprops* lp;

    ubifs_get_lprops(c);

    lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }

    // A bit given in both flags_set and flags_clean ends up cleared.
    flags = (lp->flags | flags_set) & ~flags_clean;
    lp = ubifs_change_lp(c, lp, free, dirty, flags, idx_gc_cnt);
    if (IS_ERR(lp))
        err = PTR_ERR(lp);

out:
    ubifs_release_lprops(c);
    if (err)
        ubifs_err("cannot change properties of LEB %d, error %d", lnum, err);
    return err;
}

int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean)
{
    int err = 0, flags;
    const ubifs_lprops* lp;

    ubifs_get_lprops(c);

    lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }

    flags = (lp->flags | flags_set) & ~flags_clean;
    // Here dirty is an amount to add, unlike free. To leave it alone pass 0, not LPROPS_NC.
    lp = ubifs_change_lp(c, lp, free, lp->dirty + dirty, flags, 0);
    if (IS_ERR(lp))
        err = PTR_ERR(lp);

out:
    ubifs_release_lprops(c);
    if (err)
        ubifs_err("cannot update properties of LEB %d, error %d", lnum, err);
    return err;
}

// Hands out a copy, because the record in the tree may change or be replaced once the mutex is
// released. On error lp is not written.
int ubifs_read_one_lp(ubifs_info* c, int lnum, ubifs_lprops* lp)
{
    int err = 0;
    const ubifs_lprops* lpp;

    ubifs_get_lprops(c);

    lpp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lpp)) {
        err = PTR_ERR(lpp);
        ubifs_err("cannot read properties of LEB %d, error %d", lnum, err);
        goto out;
    }

    memcpy(lp, lpp, sizeof(ubifs_lprops));

out:
    ubifs_release_lprops(c);
    return err;
}

// The top of the heap has the most free space of the records in it. A null result says that the
// heap is empty, not that no LEB has free space: records may be uncategorised or not yet read.
const ubifs_lprops* ubifs_fast_find_free(ubifs_info* c)
{
    ubifs_lprops* lprops;
    ubifs_lpt_heap* heap;

    ubifs_assert(mutex_is_locked(&c->lp_mutex));

    heap = &c->lpt_heap[LPROPS_FREE - 1];
    if (heap->cnt == 0)
        return nullptr;

    lprops = heap->arr[0];
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    return lprops;
}

const ubifs_lprops* ubifs_fast_find_empty(ubifs_info* c)
{
    ubifs_lprops* lprops;

    ubifs_assert(mutex_is_locked(&c->lp_mutex));

    if (list_empty(&c->empty_list))
        return nullptr;

    lprops = list_entry(c->empty_list.next, ubifs_lprops, list);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    ubifs_assert(lprops->free == c->leb_size);
    return lprops;
}

const ubifs_lprops* ubifs_fast_find_freeable(ubifs_info* c)
{
    ubifs_lprops* lprops;

    ubifs_assert(mutex_is_locked(&c->lp_mutex));

    if (list_empty(&c->freeable_list))
        return nullptr;

    lprops = list_entry(c->freeable_list.next, ubifs_lprops, list);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    ubifs_assert(lprops->free + lprops->dirty == c->leb_size);
    ubifs_assert(c->freeable_cnt > 0);
    return lprops;
}

// The index counterpart of ubifs_fast_find_freeable(). The LEB stays on the list until its
// properties are changed.
const ubifs_lprops* ubifs_fast_find_frdi_idx(ubifs_info* c)
{
    ubifs_lprops* lprops;

    ubifs_assert(mutex_is_locked(&c->lp_mutex));

    if (list_empty(&c->frdi_idx_list))
        return nullptr;

    lprops = list_entry(c->frdi_idx_list.next, ubifs_lprops, list);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert((lprops->flags & LPROPS_INDEX));
    ubifs_assert(lprops->free + lprops->dirty == c->leb_size);
    return lprops;
}

// Recounts the statistics from every LEB's properties, for dumps.
static int scan_stats_cb(ubifs_info* c, const ubifs_lprops* lp, int, void* data)
{
    ubifs_lp_stats* lst = static_cast<ubifs_lp_stats*>(data);
    int spc = lp->free + lp->dirty;

    if (lp->free == c->leb_size) {
        lst->empty_lebs += 1;
        if (lp->flags & LPROPS_TAKEN)
            lst->taken_empty_lebs += 1;
    }
    lst->total_free += lp->free;
    lst->total_dirty += lp->dirty;
    if (lp->flags & LPROPS_INDEX)
        lst->idx_lebs += 1;
    else {
        // Must stay in step with the sums in ubifs_change_lp(), or a recount would differ from the
        // running totals.
        lst->total_used += c->leb_size - spc;
        if (spc < c->dead_wm)
            lst->total_dead += spc;
        else
            lst->total_dark += ubifs_calc_dark(c, spc);
    }
    return LPT_SCAN_CONTINUE;
}

void ubifs_calc_lp_stats(ubifs_info* c, ubifs_lp_stats* lst)
{
    // The callback adds to what it finds, so the totals have to start at zero.
    memset(lst, 0, sizeof(*lst));
    ubifs_get_lprops(c);
    // The callback does not ask to stop, so a complete pass ends with -ENOSPC. After another
    // error, lst holds a partial count.
    int err = ubifs_lpt_scan_nolock(c, c->main_first, c->leb_cnt - 1, scan_stats_cb, lst);
    if (err && err != -ENOSPC)
        ubifs_err("lpt scan error %d while recounting statistics", err);
    ubifs_release_lprops(c);
}
