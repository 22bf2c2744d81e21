// Garbage collection: copy the live nodes of a dirty LEB into the GC
// journal head, repoint the index at the copies and free the LEB; index
// LEBs are left to the next commit. Also GC's hooks into every commit.
#include <drelm/list_sort.h>

#include "ubifs.h"

// Turns the reserved LEB c->gc_lnum into the GC head's current LEB. The LEB is unmapped and
// entered in the log as a bud before the head moves to it; otherwise replay would not know to look
// there after a power cut. c->gc_lnum must not be -1, and the caller holds the write-buffer's
// io_mutex. Success uses up the reserve, which ubifs_garbage_collect_leb refills with the LEB it
// has just emptied.
static int switch_gc_head(ubifs_info* c)
{
    int err, gc_lnum = c->gc_lnum;
    ubifs_wbuf* wbuf = &c->jheads[GC_HEAD].wbuf;

    ubifs_assert(gc_lnum != -1);

    err = ubifs_wbuf_sync_nolock(wbuf);
    if (err)
        return err;

    // The GC LEB may hold garbage of an interrupted write.
    err = ubifs_leb_unmap(c, gc_lnum);
    if (err)
        return err;

    err = ubifs_wbuf_sync_nolock(wbuf);
    if (err)
        return err;

    err = ubifs_add_bud_to_log(c, GC_HEAD, gc_lnum, 0);
    if (err)
        return err;

    // The reserve is given up after the log entry exists, so an earlier failure leaves c->gc_lnum
    // naming the same LEB.
    c->gc_lnum = -1;
    err = ubifs_wbuf_seek_nolock(wbuf, gc_lnum, 0);
    return err;
}

// Comparison callback for list_sort: ascending inode number, then ascending block number, which
// puts the blocks of a file next to each other in the new LEB. Block 7 of inode 5 goes before its
// block 9, and inode 6 follows both. Equal keys give -1, which keeps their list order.
static int data_nodes_cmp(void* priv, list_head* a, list_head* b)
{
    ino_t inuma, inumb;
    ubifs_info* c = static_cast<ubifs_info*>(priv);
    ubifs_scan_node *sa, *sb;

    cond_resched();
    if (a == b)
        return 0;

    sa = list_entry(a, ubifs_scan_node, list);
    sb = list_entry(b, ubifs_scan_node, list);

    ubifs_assert(key_type(c, &sa->key) == UBIFS_DATA_KEY);
    ubifs_assert(key_type(c, &sb->key) == UBIFS_DATA_KEY);
    ubifs_assert(sa->type == UBIFS_DATA_NODE);
    ubifs_assert(sb->type == UBIFS_DATA_NODE);

    inuma = key_inum(c, &sa->key);
    inumb = key_inum(c, &sb->key);

    if (inuma == inumb) {
        unsigned int blka = key_block(c, &sa->key);
        unsigned int blkb = key_block(c, &sb->key);

        if (blka <= blkb)
            return -1;
    } else if (inuma <= inumb)
        return -1;

    return 1;
}

// Comparison callback for the other nodes: inode nodes, then directory and extended attribute
// entries by the inode number and name hash in their keys. move_nodes leans on this order when it
// decides whether to stop at a node that does not fit.
static int nondata_nodes_cmp(void* priv, list_head* a, list_head* b)
{
    ino_t inuma, inumb;
    ubifs_info* c = static_cast<ubifs_info*>(priv);
    ubifs_scan_node *sa, *sb;

    cond_resched();
    if (a == b)
        return 0;

    sa = list_entry(a, ubifs_scan_node, list);
    sb = list_entry(b, ubifs_scan_node, list);

    ubifs_assert(key_type(c, &sa->key) != UBIFS_DATA_KEY && key_type(c, &sb->key) != UBIFS_DATA_KEY);
    ubifs_assert(sa->type != UBIFS_DATA_NODE && sb->type != UBIFS_DATA_NODE);

    // Inode nodes go first, the longest first.
    if (sa->type == UBIFS_INO_NODE) {
        // With sa 160 bytes long and sb 400, the result is 240; being positive, it puts sb first.
        if (sb->type == UBIFS_INO_NODE)
            return sb->len - sa->len;
        return -1;
    }
    if (sb->type == UBIFS_INO_NODE)
        return 1;

    ubifs_assert(key_type(c, &sa->key) == UBIFS_DENT_KEY || key_type(c, &sa->key) == UBIFS_XENT_KEY);
    ubifs_assert(key_type(c, &sb->key) == UBIFS_DENT_KEY || key_type(c, &sb->key) == UBIFS_XENT_KEY);
    ubifs_assert(sa->type == UBIFS_DENT_NODE || sa->type == UBIFS_XENT_NODE);
    ubifs_assert(sb->type == UBIFS_DENT_NODE || sb->type == UBIFS_XENT_NODE);

    inuma = key_inum(c, &sa->key);
    inumb = key_inum(c, &sb->key);

    // Names whose hashes collide compare as -1 and so keep their list order.
    if (inuma == inumb) {
        u32 hasha = key_hash(c, &sa->key);
        u32 hashb = key_hash(c, &sb->key);

        if (hasha <= hashb)
            return -1;
    } else if (inuma <= inumb)
        return -1;

    return 1;
}

// Splits the scanned nodes in two: live data nodes stay on sleb->nodes, other live nodes go to
// nondata, and the rest are freed. *min becomes the shortest live length of both kinds, or stays
// INT_MAX when nothing is alive. After an error the lists may be half split, and move_nodes joins
// them again.
static int sort_nodes(ubifs_info* c, ubifs_scan_leb* sleb, list_head* nondata, int* min)
{
    int err;
    ubifs_scan_node *snod, *tmp;

    *min = INT_MAX;

    // The body unlinks, frees or moves the current entry, so the walk has to remember the next one
    // beforehand.
    list_for_each_entry_safe(snod, tmp, &sleb->nodes, list)
    {
        ubifs_assert(snod->type == UBIFS_INO_NODE || snod->type == UBIFS_DATA_NODE ||
                     snod->type == UBIFS_DENT_NODE || snod->type == UBIFS_XENT_NODE ||
                     snod->type == UBIFS_TRUN_NODE);

        if (snod->type != UBIFS_INO_NODE && snod->type != UBIFS_DATA_NODE && snod->type != UBIFS_DENT_NODE &&
            snod->type != UBIFS_XENT_NODE) {
            // Truncation nodes are needed only by replay.
            list_del(&snod->list);
            kfree(snod);
            continue;
        }

        ubifs_assert(key_type(c, &snod->key) == UBIFS_DATA_KEY || key_type(c, &snod->key) == UBIFS_INO_KEY ||
                     key_type(c, &snod->key) == UBIFS_DENT_KEY || key_type(c, &snod->key) == UBIFS_XENT_KEY);

        // The question is whether the index still points at this very LEB and offset. An old copy
        // of a key that has since been rewritten elsewhere gives 0 and is dropped.
        err = ubifs_tnc_has_node(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
        if (err < 0)
            return err;

        if (!err) {
            // The node is obsolete.
            list_del(&snod->list);
            kfree(snod);
            continue;
        }

        if (snod->len < *min)
            *min = snod->len;

        if (key_type(c, &snod->key) != UBIFS_DATA_KEY)
            list_move_tail(&snod->list, nondata);
    }

    list_sort(c, &sleb->nodes, &data_nodes_cmp);
    list_sort(c, nondata, &nondata_nodes_cmp);

    err = dbg_check_data_nodes_order(c, &sleb->nodes);
    if (err)
        return err;
    err = dbg_check_nondata_nodes_order(c, nondata);
    if (err)
        return err;
    return 0;
}

// Appends one live node to the GC head and repoints its index entry. The new position is computed
// before the write, because the write advances the buffer: offs 4096 with used 512 gives 4608. If
// the write fails, snod stays on its list for the scan cleanup; after a good write it is freed
// even when the index update fails.
static int move_node(ubifs_info* c, ubifs_scan_leb* sleb, ubifs_scan_node* snod, ubifs_wbuf* wbuf)
{
    int err, new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used;

    cond_resched();
    err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
    if (err)
        return err;

    // The index is changed after the write, so it never names a place the node has not reached.
    // While the copy is still in the write-buffer, ubifs_read_node_wbuf can find it there.
    err = ubifs_tnc_replace(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
    list_del(&snod->list);
    kfree(snod);
    return err;
}

// Copies the live nodes of sleb to the GC head, switching the head to the reserved LEB when the
// current one is full. It consumes the node lists as it goes; on failure what is left returns to
// sleb->nodes.
static int move_nodes(ubifs_info* c, ubifs_scan_leb* sleb)
{
    int err, min;
    LIST_HEAD(nondata);
    ubifs_wbuf* wbuf = &c->jheads[GC_HEAD].wbuf;

    if (wbuf->lnum == -1) {
        // The GC head has no LEB yet.
        err = switch_gc_head(c);
        if (err)
            return err;
    }

    err = sort_nodes(c, sleb, &nondata, &min);
    if (err)
        goto out;

    // All live nodes come from a single LEB, so they fit in one empty LEB. The loop therefore
    // needs at most two passes and one switch, which matters because only one LEB is held in
    // reserve.
    while (1) {
        int avail;
        ubifs_scan_node *snod, *tmp;

        // Data nodes first.
        list_for_each_entry_safe(snod, tmp, &sleb->nodes, list)
        {
            avail = c->leb_size - wbuf->offs - wbuf->used;
            // The write rounds the length up to 8 bytes, but the space left is itself a multiple
            // of 8, so the plain length is enough here: 61 bytes fit in 64.
            if (snod->len > avail)
                break;

            err = move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }

        // Then the others, filling what fits.
        list_for_each_entry_safe(snod, tmp, &nondata, list)
        {
            avail = c->leb_size - wbuf->offs - wbuf->used;
            // Less room than the shortest live node needs means that nothing further down the list
            // can fit either.
            if (avail < min)
                break;

            if (snod->len > avail) {
                // Smaller nodes may follow, unless all the rest are
                // entries or data-less inodes of the same size.
                if (key_type(c, &snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ)
                    break;
                continue;
            }

            err = move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }

        if (list_empty(&sleb->nodes) && list_empty(&nondata))
            break;

        // The GC head LEB is full.
        err = switch_gc_head(c);
        if (err)
            goto out;
    }

    return 0;

out:
    // Nodes not yet moved go back to the scan's list, so that ubifs_scan_destroy frees them.
    list_splice_tail(&nondata, &sleb->nodes);
    return err;
}

// Writes out the other heads, so that nothing still waiting in them
// depends on the LEB about to be freed.
static int gc_sync_wbufs(ubifs_info* c)
{
    int err, i;

    for (i = 0; i < c->jhead_cnt; i++) {
        // The GC head is skipped because its io_mutex is already held by the caller, and
        // ubifs_wbuf_sync takes the mutex itself.
        if (i == GC_HEAD)
            continue;
        err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err)
            return err;
    }
    return 0;
}

// Collects one LEB with the GC head's io_mutex held. Returns 0 if the LEB was freed and can be
// used now, 1 if it was an index LEB that has to wait for a commit, 2 if it became the new reserve
// in c->gc_lnum, or a negative error.
int ubifs_garbage_collect_leb(ubifs_info* c, ubifs_lprops* lp)
{
    ubifs_scan_leb* sleb;
    ubifs_scan_node* snod;
    ubifs_wbuf* wbuf = &c->jheads[GC_HEAD].wbuf;
    int err = 0, lnum = lp->lnum;

    ubifs_assert(c->gc_lnum != -1 || wbuf->offs + wbuf->used == 0 || c->need_recovery);
    ubifs_assert(c->gc_lnum != lnum);
    ubifs_assert(wbuf->lnum != lnum);

    if (lp->free + lp->dirty == c->leb_size) {
        // Nothing alive: no need to scan.
        ubifs_assert(!(lp->flags & LPROPS_INDEX));

        // A LEB recorded as wholly free needs no change of its properties and just gets unmapped.
        if (lp->free != c->leb_size) {
            err = gc_sync_wbufs(c);
            if (err)
                return err;
            err = ubifs_change_one_lp(c, lp->lnum, c->leb_size, 0, 0, 0, 0);
            if (err)
                return err;
        }
        err = ubifs_leb_unmap(c, lp->lnum);
        if (err)
            return err;

        // Keeping a reserved LEB comes before handing one out: without it the next head switch
        // would have nowhere to go.
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            return 2;
        }

        return 0;
    }

    sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb))
        return PTR_ERR(sleb);

    ubifs_assert(!list_empty(&sleb->nodes));
    snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);

    // The first node decides for the whole LEB, since index nodes do not share a LEB with other
    // nodes.
    if (snod->type == UBIFS_IDX_NODE) {
        ubifs_gced_idx_leb* idx_gc;

        // Index nodes are dirtied; the next commit rewrites them.
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            ubifs_idx_node* idx = static_cast<ubifs_idx_node*>(snod->node);
            int level = idx->level;

            ubifs_assert(snod->type == UBIFS_IDX_NODE);
            key_read(c, ubifs_idx_key(c, idx), &snod->key);
            err = ubifs_dirty_idx_node(c, &snod->key, level, lnum, snod->offs);
            if (err)
                goto out;
        }

        idx_gc = static_cast<ubifs_gced_idx_leb*>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
        if (!idx_gc) {
            err = -ENOMEM;
            goto out;
        }

        idx_gc->lnum = lnum;
        // The zero keeps ubifs_gc_end_commit away from this LEB until ubifs_gc_start_commit sets
        // the flag, so a commit already running does not release it.
        idx_gc->unmap = 0;
        list_add(&idx_gc->list, &c->idx_gc);

        // The LEB is not free until the index nodes are committed elsewhere.
        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LPROPS_INDEX, 1);
        if (err)
            goto out;
        err = 1;
    } else {
        err = move_nodes(c, sleb);
        if (err)
            goto out_inc_seq;

        // sort_nodes dropped obsolete nodes whose newer versions may still sit in another head's
        // buffer. If the LEB went first, a power cut could lose both versions.
        err = gc_sync_wbufs(c);
        if (err)
            goto out_inc_seq;

        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
        if (err)
            goto out_inc_seq;

        // Tell readers that dropped the index mutex that nodes moved.
        c->gc_moved_lnum = lnum;
        // The barrier publishes the LEB number before the new count, so a reader that sees gc_seq
        // change and orders its own loads also sees which LEB was moved.
        smp_wmb();
        c->gc_seq += 1;
        smp_wmb();

        if (c->gc_lnum == -1) {
            // The LEB is not unmapped here, because some copies may still be in the GC buffer.
            // switch_gc_head or the end of ubifs_garbage_collect does it after a sync.
            c->gc_lnum = lnum;
            err = 2;
        } else {
            // The copies must be on flash before the originals disappear.
            err = ubifs_wbuf_sync_nolock(wbuf);
            if (err)
                goto out;

            err = ubifs_leb_unmap(c, lnum);
            if (err)
                goto out;

            err = 0;
        }
    }

out:
    ubifs_scan_destroy(sleb);
    return err;

out_inc_seq:
    // Some nodes may have moved already.
    c->gc_moved_lnum = lnum;
    smp_wmb();
    c->gc_seq += 1;
    smp_wmb();
    goto out;
}

// Collects dirty LEBs until one is free and returns its number. -EAGAIN asks the caller to run a
// commit and try again, -ENOSPC means nothing could be gained, and other errors switch the
// filesystem to read-only mode. The commit lock is held on entry, and the GC head's io_mutex is
// held throughout the loop.
int ubifs_garbage_collect(ubifs_info* c, int anyway)
{
    int i, err, ret, min_space = c->dead_wm;
    ubifs_lprops lp;
    ubifs_wbuf* wbuf = &c->jheads[GC_HEAD].wbuf;

    ubifs_assert_cmt_locked(c);
    ubifs_assert(!c->ro_media && !c->ro_mount);

    if (ubifs_gc_should_commit(c))
        return -EAGAIN;

    mutex_lock(&wbuf->io_mutex);

    if (c->ro_error) {
        ret = -EROFS;
        goto out_unlock;
    }

    ubifs_assert(!wbuf->used);

    // Stays -1 until a LEB is picked, which tells the error path that there is nothing to give
    // back.
    lp.lnum = -1;
    for (i = 0;; i++) {
        int space_before, space_after;

        cond_resched();

        if (ubifs_gc_should_commit(c)) {
            ret = -EAGAIN;
            break;
        }

        if (i > SOFT_LEBS_LIMIT && !list_empty(&c->idx_gc)) {
            // Index LEBs need a commit before they are free.
            ubifs_commit_required(c);
            ret = -EAGAIN;
            break;
        }

        if (i > HARD_LEBS_LIMIT) {
            ret = -ENOSPC;
            break;
        }

        ret = ubifs_find_dirty_leb(c, &lp, min_space, anyway ? 0 : 1);
        if (ret)
            break;

        space_before = c->leb_size - wbuf->offs - wbuf->used;
        // A fresh buffer has offs -1, so the subtraction would yield one byte more than a whole
        // LEB. No head LEB means no space.
        if (wbuf->lnum == -1)
            space_before = 0;

        ret = ubifs_garbage_collect_leb(c, &lp);
        if (ret < 0) {
            if (ret == -EAGAIN) {
                // Give the LEB back; a commit must run first.
                err = ubifs_return_leb(c, lp.lnum);
                if (err)
                    ret = err;
                break;
            }
            goto out;
        }

        if (ret == 0) {
            // A LEB was freed and is ready for use.
            ret = lp.lnum;
            break;
        }

        if (ret == 1)
            // An index LEB was collected.
            continue;

        if (ret == 2) {
            // Result 2 freed nothing by itself, so progress is judged by the room left in the GC
            // head before and after.
            space_after = c->leb_size - wbuf->offs - wbuf->used;
            if (space_after > space_before) {
                // GC makes progress: look for smaller LEBs too.
                min_space >>= 1;
                if (min_space < c->dead_wm)
                    min_space = c->dead_wm;
                continue;
            }

            if (i < SOFT_LEBS_LIMIT)
                continue;

            // GC is not making progress: ask for more space per LEB.
            if (min_space < c->dark_wm) {
                // With dark_wm at 8192, a min_space of 3000 grows to 6000 and then stops at 8192
                // instead of 12000.
                min_space <<= 1;
                if (min_space > c->dark_wm)
                    min_space = c->dark_wm;
            }
            continue;
        }
        ubifs_assert(0);
    }

    // Index LEBs already collected become free through a commit, so lack of space is not final
    // while some are queued.
    if (ret == -ENOSPC && !list_empty(&c->idx_gc)) {
        ubifs_commit_required(c);
        ret = -EAGAIN;
    }

    // The reserved LEB may still hold the originals of nodes in the GC buffer, hence the sync
    // before its unmap.
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err && c->gc_lnum != -1)
        err = ubifs_leb_unmap(c, c->gc_lnum);
    if (err) {
        ret = err;
        goto out;
    }
out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return ret;

// Fatal errors end here. Running out of space or needing a commit is a normal result and leaves
// through out_unlock.
out:
    ubifs_assert(ret < 0);
    ubifs_assert(ret != -ENOSPC && ret != -EAGAIN);
    ubifs_wbuf_sync_nolock(wbuf);
    ubifs_ro_mode(c, ret);
    mutex_unlock(&wbuf->io_mutex);
    if (lp.lnum != -1)
        ubifs_return_leb(c, lp.lnum);
    return ret;
}

// Runs at commit start: unmaps freeable LEBs outside the index and fixes the set of index LEBs
// that ubifs_gc_end_commit may release. Entries queued later keep unmap at 0 and wait for the next
// commit.
int ubifs_gc_start_commit(ubifs_info* c)
{
    ubifs_gced_idx_leb* idx_gc;
    const ubifs_lprops* lp;
    int err = 0, flags;

    ubifs_get_lprops(c);

    // Freeable non-index LEBs can be unmapped at once.
    while (1) {
        lp = ubifs_fast_find_freeable(c);
        if (IS_ERR(lp)) {
            err = PTR_ERR(lp);
            goto out;
        }
        if (!lp)
            break;
        ubifs_assert(!(lp->flags & LPROPS_TAKEN));
        ubifs_assert(!(lp->flags & LPROPS_INDEX));
        err = ubifs_leb_unmap(c, lp->lnum);
        if (err)
            goto out;
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags, 0);
        if (IS_ERR(lp)) {
            err = PTR_ERR(lp);
            goto out;
        }
        ubifs_assert(!(lp->flags & LPROPS_TAKEN));
        ubifs_assert(!(lp->flags & LPROPS_INDEX));
    }

    // Mark GC'd index LEBs OK to unmap after this commit finishes.
    list_for_each_entry(idx_gc, &c->idx_gc, list) idx_gc->unmap = 1;

    // Record the freeable index LEBs for unmapping after the commit.
    while (1) {
        lp = ubifs_fast_find_frdi_idx(c);
        if (IS_ERR(lp)) {
            err = PTR_ERR(lp);
            goto out;
        }
        if (!lp)
            break;
        idx_gc = static_cast<ubifs_gced_idx_leb*>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
        if (!idx_gc) {
            err = -ENOMEM;
            goto out;
        }
        // LPROPS_INDEX is known to be set, so the XOR below clears it; on a LEB without the flag
        // it would set it. LPROPS_TAKEN keeps the LEB from being picked before the commit is over.
        ubifs_assert(!(lp->flags & LPROPS_TAKEN));
        ubifs_assert(lp->flags & LPROPS_INDEX);
        // Don't release the LEB until after the next commit.
        flags = (lp->flags | LPROPS_TAKEN) ^ LPROPS_INDEX;
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, flags, 1);
        if (IS_ERR(lp)) {
            err = PTR_ERR(lp);
            // The record is not on c->idx_gc yet, so nothing else would free it.
            kfree(idx_gc);
            goto out;
        }
        ubifs_assert(lp->flags & LPROPS_TAKEN);
        ubifs_assert(!(lp->flags & LPROPS_INDEX));
        idx_gc->lnum = lp->lnum;
        idx_gc->unmap = 1;
        list_add(&idx_gc->list, &c->idx_gc);
    }
out:
    ubifs_release_lprops(c);
    return err;
}

// Releases the index LEBs marked at commit start, now that the new index no longer needs them. On
// failure the remaining entries stay queued.
int ubifs_gc_end_commit(ubifs_info* c)
{
    ubifs_gced_idx_leb *idx_gc, *tmp;
    ubifs_wbuf* wbuf;
    int err = 0;

    wbuf = &c->jheads[GC_HEAD].wbuf;
    // GC adds to c->idx_gc while holding this mutex, so the list cannot change under the walk.
    mutex_guard g(&wbuf->io_mutex);
    list_for_each_entry_safe(idx_gc, tmp, &c->idx_gc, list) if (idx_gc->unmap)
    {
        err = ubifs_leb_unmap(c, idx_gc->lnum);
        if (err)
            return err;
        // Free and dirty space keep their values; clearing LPROPS_TAKEN makes the LEB available,
        // and -1 takes back the count added when it was queued.
        err = ubifs_change_one_lp(c, idx_gc->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, -1);
        if (err)
            return err;
        list_del(&idx_gc->list);
        kfree(idx_gc);
    }
    return err;
}

// Frees the queued records without unmapping their LEBs, lowering the count by hand since no LEB
// properties change here.
void ubifs_destroy_idx_gc(ubifs_info* c)
{
    while (!list_empty(&c->idx_gc)) {
        ubifs_gced_idx_leb* idx_gc;

        idx_gc = list_entry(c->idx_gc.next, ubifs_gced_idx_leb, list);
        c->idx_gc_cnt -= 1;
        list_del(&idx_gc->list);
        kfree(idx_gc);
    }
}

// Hands a collected index LEB to the caller ahead of the commit's end, or returns -ENOSPC if none
// is queued. With the record gone, ubifs_gc_end_commit will neither unmap this LEB nor clear its
// LPROPS_TAKEN flag.
int ubifs_get_idx_gc_leb(ubifs_info* c)
{
    ubifs_gced_idx_leb* idx_gc;
    int lnum;

    if (list_empty(&c->idx_gc))
        return -ENOSPC;
    idx_gc = list_entry(c->idx_gc.next, ubifs_gced_idx_leb, list);
    lnum = idx_gc->lnum;
    // c->idx_gc_cnt is updated by the caller when the properties change.
    list_del(&idx_gc->list);
    kfree(idx_gc);
    return lnum;
}
