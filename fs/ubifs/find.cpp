// LEB search: a dirty LEB for garbage collection, free space for a journal
// head, an empty LEB for the index and dirty index LEBs for the in-the-gaps
// commit. Memory first, then a round-robin scan of the LEB properties.
#include <drelm/sort.h>

#include "ubifs.h"

// Chooses LEBs by comparing their free space, dirty space and flags, and updates the winner's
// flags through ubifs_change_lp so that later searches see it as in use. The four finders and the
// snapshot function bracket their work with ubifs_get_lprops and ubifs_release_lprops, and the
// static helpers run inside that bracket. When the heaps and lists yield nothing, a helper starts
// an LPT scan with a callback; scan_data carries the limits in and the chosen LEB number out. The
// scans share c->lscan_lnum, which is moved to the last hit so that the next scan resumes there.
// ubifs_save_dirty_idx_lnums must run before find_dirtiest_idx_leb has anything to take, because
// it fills the array that function consumes.
struct scan_data {
    int min_space;
    int pick_free;
    int lnum;
    int exclude_index;
};

// Tells the scan callbacks whether properties not yet in the tree are worth keeping in memory. It
// affects caching only, not which LEB is chosen: a callback can return LPT_SCAN_ADD for an LEB it
// rejects and carry on.
static int valuable(ubifs_info* c, const ubifs_lprops* lprops)
{
    int n, cat = lprops->flags & LPROPS_CAT_MASK;
    ubifs_lpt_heap* heap;

    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        // Categories are numbered from 1 while the heap array starts at 0, hence the minus one. A
        // heap with room makes the LEB worth keeping; once the heap is full, only LEBs with at
        // least dark_wm of free plus dirty space still qualify.
        heap = &c->lpt_heap[cat - 1];
        if (heap->cnt < heap->max_cnt)
            return 1;
        if (lprops->free + lprops->dirty >= c->dark_wm)
            return 1;
        return 0;
    case LPROPS_EMPTY:
        // Counts the empty and freeable LEBs not yet claimed. With 5 empty, 2 freeable and 3
        // taken, n is 4, so another empty LEB is kept only while lsave_cnt is above 4.
        n = c->lst.empty_lebs + c->freeable_cnt - c->lst.taken_empty_lebs;
        if (n < c->lsave_cnt)
            return 1;
        return 0;
    case LPROPS_FREEABLE:
        return 1;
    case LPROPS_FRDI_IDX:
        return 1;
    }
    return 0;
}

// Scan callback for a dirty LEB. Tests that reject an LEB after the valuable() check return ret
// rather than plain CONTINUE, so a rejected LEB can still be cached.
static int scan_for_dirty_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* d)
{
    scan_data* data = static_cast<scan_data*>(d);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (lprops->free + lprops->dirty < data->min_space)
        return ret;
    if (data->exclude_index && lprops->flags & LPROPS_INDEX)
        return ret;
    // A wholly reclaimable LEB is judged by pick_free alone, because an empty one has no dirty
    // space and would fail the dead_wm test. Other LEBs need at least dead_wm of dirt, however
    // much free space they have.
    if (lprops->free + lprops->dirty == c->leb_size) {
        if (!data->pick_free)
            return ret;
    } else if (lprops->dirty < c->dead_wm)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

// Fallback for ubifs_find_dirty_leb once its dirty heaps have given nothing. It returns properties
// that are not yet marked taken, or an error pointer, never null; the caller sets the flag.
static const ubifs_lprops* scan_for_dirty(ubifs_info* c, int min_space, int pick_free, int exclude_index)
{
    const ubifs_lprops* lprops;
    ubifs_lpt_heap* heap;
    scan_data data;
    int err, i;

    // The free heap comes first: it holds LEBs with dirt too.
    heap = &c->lpt_heap[LPROPS_FREE - 1];
    for (i = 0; i < heap->cnt; i++) {
        lprops = heap->arr[i];
        if (lprops->free + lprops->dirty < min_space)
            continue;
        // Free space alone can satisfy min_space, so dirt is checked separately: an LEB with 900
        // free and 10 dirty passes a min_space of 500 but is skipped if dead_wm is 64.
        if (lprops->dirty < c->dead_wm)
            continue;
        return lprops;
    }
    list_for_each_entry(lprops, &c->uncat_list, list)
    {
        if (lprops->flags & LPROPS_TAKEN)
            continue;
        if (lprops->free + lprops->dirty < min_space)
            continue;
        if (exclude_index && (lprops->flags & LPROPS_INDEX))
            continue;
        if (lprops->dirty < c->dead_wm)
            continue;
        return lprops;
    }
    if (c->pnodes_have >= c->pnode_cnt)
        // All pnodes are in memory, so there is nothing more to find.
        return static_cast<const ubifs_lprops*>(ERR_PTR(-ENOSPC));
    data.min_space = min_space;
    data.pick_free = pick_free;
    // An impossible LEB number, so the range assertion after the scan catches a scan that reports
    // success without the callback having stored a result.
    data.lnum = -1;
    data.exclude_index = exclude_index;
    err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, scan_for_dirty_cb, &data);
    if (err)
        return static_cast<const ubifs_lprops*>(ERR_PTR(err));
    ubifs_assert(data.lnum >= c->main_first && data.lnum < c->leb_cnt);
    c->lscan_lnum = data.lnum;
    // The scan hands back only a number. The lookup turns it into properties that can be modified,
    // which the caller needs because it changes the flags next.
    lprops = ubifs_lpt_lookup_dirty(c, data.lnum);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(lprops->lnum == data.lnum);
    ubifs_assert(lprops->free + lprops->dirty >= min_space);
    ubifs_assert(lprops->dirty >= c->dead_wm || (pick_free && lprops->free + lprops->dirty == c->leb_size));
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!exclude_index || !(lprops->flags & LPROPS_INDEX));
    return lprops;
}

// Copies the properties of the chosen LEB to ret_lp and returns 0, or returns a negative error
// with ret_lp untouched. A pick_free of 0 rules out wholly reclaimable LEBs in the scan, non-zero
// allows them if the index reserve permits, and 2 also excludes index LEBs.
int ubifs_find_dirty_leb(ubifs_info* c, ubifs_lprops* ret_lp, int min_space, int pick_free)
{
    int err = 0, sum, exclude_index = pick_free == 2 ? 1 : 0;
    const ubifs_lprops *lp = nullptr, *idx_lp = nullptr;
    ubifs_lpt_heap *heap, *idx_heap;

    ubifs_get_lprops(c);

    if (pick_free) {
        int lebs, rsvd_idx_lebs = 0;

        spin_lock(&c->space_lock);
        lebs = c->lst.empty_lebs + c->idx_gc_cnt;
        lebs += c->freeable_cnt - c->lst.taken_empty_lebs;

        // The index may need these LEBs: keep them.
        if (c->bi.min_idx_lebs >= c->lst.idx_lebs) {
            rsvd_idx_lebs = c->bi.min_idx_lebs - c->lst.idx_lebs;
            exclude_index = 1;
        }
        spin_unlock(&c->space_lock);

        if (rsvd_idx_lebs < lebs) {
            lp = ubifs_fast_find_empty(c);
            if (lp)
                goto found;

            lp = ubifs_fast_find_freeable(c);
            if (lp)
                goto found;
        } else
            pick_free = 0;
    } else {
        spin_lock(&c->space_lock);
        exclude_index = (c->bi.min_idx_lebs >= c->lst.idx_lebs);
        spin_unlock(&c->space_lock);
    }

    heap = &c->lpt_heap[LPROPS_DIRTY - 1];
    idx_heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];

    // Only the first entry of either heap is tested. If neither qualifies, the search moves on to
    // scan_for_dirty instead of walking the rest of the heap.
    if (idx_heap->cnt && !exclude_index) {
        idx_lp = idx_heap->arr[0];
        sum = idx_lp->free + idx_lp->dirty;
        // Index LEBs below half a LEB are not worth the work.
        if (sum < min_space || sum < c->half_leb_size)
            idx_lp = nullptr;
    }

    if (heap->cnt) {
        lp = heap->arr[0];
        if (lp->dirty + lp->free < min_space)
            lp = nullptr;
    }

    // The candidate with more reclaimable space wins, and a tie goes to the index LEB. For
    // example, an index LEB with 700 beats a data LEB with 650.
    if (idx_lp && lp) {
        if (idx_lp->free + idx_lp->dirty >= lp->free + lp->dirty)
            lp = idx_lp;
    } else if (idx_lp && !lp)
        lp = idx_lp;

    if (lp) {
        ubifs_assert(lp->free + lp->dirty >= c->dead_wm);
        goto found;
    }

    lp = scan_for_dirty(c, min_space, pick_free, exclude_index);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }
    ubifs_assert(lp->dirty >= c->dead_wm || (pick_free && lp->free + lp->dirty == c->leb_size));

found:
    // Both LPROPS_NC arguments leave the free and dirty amounts alone; only the taken flag is
    // added. This happens before the lprops are released, so no other search can pick the same LEB
    // in between.
    lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }

    memcpy(ret_lp, lp, sizeof(ubifs_lprops));

out:
    ubifs_release_lprops(c);
    return err;
}

// Scan callback for a journal head. Only contiguous free space counts towards min_space here, and
// index LEBs are refused because they must not receive journal data.
static int scan_for_free_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* d)
{
    scan_data* data = static_cast<scan_data*>(d);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (lprops->flags & LPROPS_INDEX)
        return ret;
    if (lprops->free < data->min_space)
        return ret;
    if (!data->pick_free && lprops->free == c->leb_size)
        return ret;
    // A LEB with only free and dirty space is left for GC to tidy.
    if (lprops->free + lprops->dirty == c->leb_size && lprops->dirty > 0)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

// The squeeze flag only changes the order of the first two attempts: set, a partly filled LEB is
// preferred to an empty one; clear, an empty one is tried first. The dirty heap, the uncategorized
// list and the LPT scan follow in either case. The result is not yet marked taken.
static const ubifs_lprops* do_find_free_space(ubifs_info* c, int min_space, int pick_free, int squeeze)
{
    const ubifs_lprops* lprops;
    ubifs_lpt_heap* heap;
    scan_data data;
    int err, i;

    if (squeeze) {
        lprops = ubifs_fast_find_free(c);
        if (lprops && lprops->free >= min_space)
            return lprops;
    }
    if (pick_free) {
        lprops = ubifs_fast_find_empty(c);
        if (lprops)
            return lprops;
    }
    if (!squeeze) {
        lprops = ubifs_fast_find_free(c);
        if (lprops && lprops->free >= min_space)
            return lprops;
    }
    // An LEB categorized as dirty may still have enough free space at its end, so the entire heap
    // is walked and the first fit is returned.
    heap = &c->lpt_heap[LPROPS_DIRTY - 1];
    for (i = 0; i < heap->cnt; i++) {
        lprops = heap->arr[i];
        if (lprops->free >= min_space)
            return lprops;
    }
    list_for_each_entry(lprops, &c->uncat_list, list)
    {
        if (lprops->flags & LPROPS_TAKEN)
            continue;
        if (lprops->flags & LPROPS_INDEX)
            continue;
        if (lprops->free >= min_space)
            return lprops;
    }
    if (c->pnodes_have >= c->pnode_cnt)
        return static_cast<const ubifs_lprops*>(ERR_PTR(-ENOSPC));
    data.min_space = min_space;
    data.pick_free = pick_free;
    data.lnum = -1;
    err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, scan_for_free_cb, &data);
    if (err)
        return static_cast<const ubifs_lprops*>(ERR_PTR(err));
    ubifs_assert(data.lnum >= c->main_first && data.lnum < c->leb_cnt);
    c->lscan_lnum = data.lnum;
    lprops = ubifs_lpt_lookup_dirty(c, data.lnum);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(lprops->lnum == data.lnum);
    ubifs_assert(lprops->free >= min_space);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    return lprops;
}

// Returns the number of an LEB with at least min_space free and sets *offs to where that space
// starts, or returns a negative error. The LEB stays marked taken on success.
int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze)
{
    const ubifs_lprops* lprops;
    int lebs, rsvd_idx_lebs, pick_free = 0, err, lnum, flags;

    ubifs_get_lprops(c);

    spin_lock(&c->space_lock);
    if (c->bi.min_idx_lebs > c->lst.idx_lebs)
        rsvd_idx_lebs = c->bi.min_idx_lebs - c->lst.idx_lebs;
    else
        rsvd_idx_lebs = 0;
    lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
    // Freeable LEBs help to cover the index reserve but do not enable pick_free by themselves.
    // With 2 empty, 2 taken, 3 freeable and no reserve, lebs is 3, yet no unclaimed empty LEB
    // exists, so pick_free stays 0.
    if (rsvd_idx_lebs < lebs)
        if (c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
            pick_free = 1;
            // Account the LEB about to be taken while the lock is dropped.
            c->lst.taken_empty_lebs += 1;
        }
    spin_unlock(&c->space_lock);

    lprops = do_find_free_space(c, min_space, pick_free, squeeze);
    if (IS_ERR(lprops)) {
        err = PTR_ERR(lprops);
        goto out;
    }

    // Saved now because lprops is overwritten by the result of ubifs_change_lp, which may be an
    // error pointer.
    lnum = lprops->lnum;
    flags = lprops->flags | LPROPS_TAKEN;

    lprops = ubifs_change_lp(c, lprops, LPROPS_NC, LPROPS_NC, flags, 0);
    if (IS_ERR(lprops)) {
        err = PTR_ERR(lprops);
        goto out;
    }

    // Drops the provisional claim now that the flags are updated. The error path does the same, so
    // the extra count must be removed exactly once on either route.
    if (pick_free) {
        spin_lock(&c->space_lock);
        c->lst.taken_empty_lebs -= 1;
        spin_unlock(&c->space_lock);
    }

    *offs = c->leb_size - lprops->free;
    ubifs_release_lprops(c);

    if (*offs == 0) {
        // The LEB may hold garbage of an interrupted write: unmap it.
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }

    // Holds because free is at least min_space: with a LEB size of 1000, 300 free and min_space
    // 200, the offset is 700, within the limit of 800.
    ubifs_assert(*offs <= c->leb_size - min_space);
    return lnum;

out:
    if (pick_free) {
        spin_lock(&c->space_lock);
        c->lst.taken_empty_lebs -= 1;
        spin_unlock(&c->space_lock);
    }
    ubifs_release_lprops(c);
    return err;
}

// Scan callback for an LEB that can be given to the index. It must be reclaimable in full, so free
// and dirty have to add up to the LEB size exactly; min_space and pick_free are not consulted, and
// the caller leaves them unset.
static int scan_for_idx_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* d)
{
    scan_data* data = static_cast<scan_data*>(d);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (lprops->flags & LPROPS_INDEX)
        return ret;
    if (lprops->free + lprops->dirty != c->leb_size)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

static const ubifs_lprops* scan_for_leb_for_idx(ubifs_info* c)
{
    const ubifs_lprops* lprops;
    scan_data data;
    int err;

    data.lnum = -1;
    err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, scan_for_idx_cb, &data);
    if (err)
        return static_cast<const ubifs_lprops*>(ERR_PTR(err));
    ubifs_assert(data.lnum >= c->main_first && data.lnum < c->leb_cnt);
    c->lscan_lnum = data.lnum;
    lprops = ubifs_lpt_lookup_dirty(c, data.lnum);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(lprops->lnum == data.lnum);
    ubifs_assert(lprops->free + lprops->dirty == c->leb_size);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    return lprops;
}

// Returns an unmapped LEB already marked taken and index, or a negative error.
int ubifs_find_free_leb_for_idx(ubifs_info* c)
{
    const ubifs_lprops* lprops;
    int lnum = -1, err, flags;

    ubifs_get_lprops(c);

    lprops = ubifs_fast_find_empty(c);
    if (!lprops) {
        lprops = ubifs_fast_find_freeable(c);
        if (!lprops) {
            // A scan is worthwhile only if some main-area LEBs have no category yet, and so could
            // prove freeable, or if the counters still show an unclaimed empty LEB. Otherwise
            // lprops stays null and the result is -ENOSPC.
            if (c->in_a_category_cnt != c->main_lebs || c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
                ubifs_assert(c->freeable_cnt == 0);
                lprops = scan_for_leb_for_idx(c);
                if (IS_ERR(lprops)) {
                    err = PTR_ERR(lprops);
                    goto out;
                }
            }
        }
    }

    if (!lprops) {
        err = -ENOSPC;
        goto out;
    }

    lnum = lprops->lnum;

    flags = lprops->flags | LPROPS_TAKEN | LPROPS_INDEX;
    // Records the LEB as completely free with no dirt, since its old contents are about to be
    // discarded. A freeable LEB with 600 free and 400 dirty becomes 1000 free and 0 dirty.
    lprops = ubifs_change_lp(c, lprops, c->leb_size, 0, flags, 0);
    if (IS_ERR(lprops)) {
        err = PTR_ERR(lprops);
        goto out;
    }

    ubifs_release_lprops(c);

    // The LEB must be erased before the index is written into it.
    err = ubifs_leb_unmap(c, lnum);
    if (err) {
        // Gives the LEB back by clearing both flags set above. Its free and dirty amounts are not
        // restored.
        ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
        return err;
    }

    return lnum;

out:
    ubifs_release_lprops(c);
    return err;
}

// Orders by reclaimable space, smallest first: 300 dirty plus 100 free against 200 plus 50 gives
// 150, so the first sorts later. find_dirtiest_idx_leb relies on this by taking entries from the
// end.
static int cmp_dirty_idx(const void* a_, const void* b_)
{
    const ubifs_lprops* a = *static_cast<ubifs_lprops* const*>(a_);
    const ubifs_lprops* b = *static_cast<ubifs_lprops* const*>(b_);

    return a->dirty + a->free - b->dirty - b->free;
}

static void swap_dirty_idx(void* a_, void* b_, int)
{
    ubifs_lprops** a = static_cast<ubifs_lprops**>(a_);
    ubifs_lprops** b = static_cast<ubifs_lprops**>(b_);
    ubifs_lprops* t = *a;

    *a = *b;
    *b = t;
}

// Takes a snapshot of the dirty index heap, sorted on a copy so that the heap's own order is not
// disturbed.
int ubifs_save_dirty_idx_lnums(ubifs_info* c)
{
    int i;

    ubifs_get_lprops(c);
    c->dirty_idx.cnt = c->lpt_heap[LPROPS_DIRTY_IDX - 1].cnt;
    memcpy(c->dirty_idx.arr, c->lpt_heap[LPROPS_DIRTY_IDX - 1].arr, sizeof(void*) * c->dirty_idx.cnt);
    sort(c->dirty_idx.arr, c->dirty_idx.cnt, sizeof(void*), cmp_dirty_idx, swap_dirty_idx);
    // The pointer slots are reused to hold plain LEB numbers, so the entries no longer depend on
    // the lprops objects staying in place. After this loop the array must not be dereferenced;
    // sorting has to come first because the comparison reads through the pointers.
    for (i = 0; i < c->dirty_idx.cnt; i++)
        c->dirty_idx.arr[i] = reinterpret_cast<ubifs_lprops*>(static_cast<size_t>(c->dirty_idx.arr[i]->lnum));
    ubifs_release_lprops(c);
    return 0;
}

// Accepts an index LEB with room for at least min_idx_node_sz of new node data. It serves both as
// the LPT scan callback and as a direct test for entries already in memory.
static int scan_dirty_idx_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* d)
{
    scan_data* data = static_cast<scan_data*>(d);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (!(lprops->flags & LPROPS_INDEX))
        return ret;
    if (lprops->free + lprops->dirty < c->min_idx_node_sz)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

static int find_dirty_idx_leb(ubifs_info* c)
{
    const ubifs_lprops* lprops;
    ubifs_lpt_heap* heap;
    scan_data data;
    int err, i, ret;

    data.lnum = -1;
    heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
    for (i = 0; i < heap->cnt; i++) {
        lprops = heap->arr[i];
        // Passing 1 for in_tree skips the caching decision, as these properties are already held
        // in memory. Only the STOP bit matters here, and data.lnum is set whenever it is returned.
        ret = scan_dirty_idx_cb(c, lprops, 1, &data);
        if (ret & LPT_SCAN_STOP)
            goto found;
    }
    list_for_each_entry(lprops, &c->frdi_idx_list, list)
    {
        ret = scan_dirty_idx_cb(c, lprops, 1, &data);
        if (ret & LPT_SCAN_STOP)
            goto found;
    }
    list_for_each_entry(lprops, &c->uncat_list, list)
    {
        ret = scan_dirty_idx_cb(c, lprops, 1, &data);
        if (ret & LPT_SCAN_STOP)
            goto found;
    }
    if (c->pnodes_have >= c->pnode_cnt)
        return -ENOSPC;
    err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, scan_dirty_idx_cb, &data);
    if (err)
        return err;
found:
    ubifs_assert(data.lnum >= c->main_first && data.lnum < c->leb_cnt);
    c->lscan_lnum = data.lnum;
    lprops = ubifs_lpt_lookup_dirty(c, data.lnum);
    if (IS_ERR(lprops))
        return PTR_ERR(lprops);
    ubifs_assert(lprops->lnum == data.lnum);
    ubifs_assert(lprops->free + lprops->dirty >= c->min_idx_node_sz);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert((lprops->flags & LPROPS_INDEX));

    lprops = ubifs_change_lp(c, lprops, LPROPS_NC, LPROPS_NC, lprops->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lprops))
        return PTR_ERR(lprops);

    return lprops->lnum;
}

// Last resort of ubifs_find_dirty_idx_leb: takes an LEB from the index garbage-collection list and
// sets its index flag again. The final argument of -1 accompanies its removal from that list.
static int get_idx_gc_leb(ubifs_info* c)
{
    const ubifs_lprops* lp;
    int err, lnum;

    err = ubifs_get_idx_gc_leb(c);
    if (err < 0)
        return err;
    lnum = err;
    // The LEB is needed for this commit after all: index LEB again.
    lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp))
        return PTR_ERR(lp);
    lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_INDEX, -1);
    if (IS_ERR(lp))
        return PTR_ERR(lp);
    return lnum;
}

static int find_dirtiest_idx_leb(ubifs_info* c)
{
    const ubifs_lprops* lp;
    int lnum;

    while (1) {
        if (!c->dirty_idx.cnt)
            return -ENOSPC;
        // Decrementing before the read takes the dirtiest remaining entry and removes it for good,
        // even if it is then skipped.
        lnum = static_cast<int>(reinterpret_cast<size_t>(c->dirty_idx.arr[--c->dirty_idx.cnt]));
        lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp))
            return PTR_ERR(lp);
        // The snapshot can be out of date: an LEB may since have been taken or stopped being an
        // index LEB. Its current flags decide, and a stale entry leads to the next one.
        if ((lp->flags & LPROPS_TAKEN) || !(lp->flags & LPROPS_INDEX))
            continue;
        lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
        if (IS_ERR(lp))
            return PTR_ERR(lp);
        break;
    }
    ubifs_assert(lp->flags & LPROPS_TAKEN);
    ubifs_assert(lp->flags & LPROPS_INDEX);
    return lnum;
}

// Tries the saved snapshot, then the current heaps and LPT, then LEBs awaiting index garbage
// collection. Only -ENOSPC leads to the next source; another error is returned at once, so a
// failed lookup is not hidden by a later success.
int ubifs_find_dirty_idx_leb(ubifs_info* c)
{
    int err;

    ubifs_get_lprops(c);

    err = find_dirtiest_idx_leb(c);
    if (err == -ENOSPC)
        err = find_dirty_idx_leb(c);
    if (err == -ENOSPC)
        err = get_idx_gc_leb(c);

    ubifs_release_lprops(c);
    return err;
}
