// Primitives of the tree node cache: searching a znode, loading one from
// its index node with full validation, reading leaves with a key check,
// in-memory walks, destroying subtrees, and the shrinker that frees old
// clean znodes of every mounted filesystem.
#include <drelm/shrinker.h>

#include "ubifs.h"

// The shrinker walks this list under ubifs_infos_lock and moves a filesystem to the tail once it
// has been served.
LIST_HEAD(ubifs_infos);
DEFINE_SPINLOCK(ubifs_infos_lock);
// Total over the filesystems of their clean_zn_cnt. Code that changes one counter changes the
// other by the same amount, because the shrinker decides from this total whether there is anything
// to free.
atomic_long_t ubifs_clean_zn_cnt;
// Number of the current shrinker run, changed only under ubifs_infos_lock. A filesystem whose own
// shrinker_run_no equals it has already been handled in this run.
static unsigned int shrinker_run_no;

// Visits the in-memory znodes below zr from the top level down, left to right within a level. A
// null znode starts the walk at zr, and a null result ends it. No state is kept between calls: the
// next position is worked out from the parent and iip of znode, so znode must still be linked into
// the tree.
ubifs_znode* ubifs_tnc_levelorder_next(ubifs_znode* zr, ubifs_znode* znode)
{
    int level, iip, level_search = 0;
    ubifs_znode* zn;

    ubifs_assert(zr);

    if (unlikely(!znode))
        return zr;

    if (unlikely(znode == zr)) {
        if (znode->level == 0)
            return nullptr;
        return ubifs_tnc_find_child(zr, 0);
    }

    level = znode->level;

    iip = znode->iip;
    while (1) {
        ubifs_assert(znode->level <= zr->level);

        // Climb until a parent has a branch left to look at.
        while (znode->parent != zr && iip >= znode->parent->child_cnt) {
            znode = znode->parent;
            iip = znode->iip;
        }

        // Example: zr has two level 1 children, and the walk stands on the second. No sibling
        // follows, so iip becomes 2, level drops to 0 and the search restarts at the first child,
        // descending to its first level 0 znode.
        if (unlikely(znode->parent == zr && iip >= znode->parent->child_cnt)) {
            // This level is done: go one level down.
            level -= 1;
            // One call goes down a single level at most. If a complete pass over that level finds
            // no znode, nothing deeper is in memory either.
            if (level_search || level < 0)
                return nullptr;
            level_search = 1;
            iip = -1;
            znode = ubifs_tnc_find_child(zr, 0);
            ubifs_assert(znode);
        }

        zn = ubifs_tnc_find_child(znode->parent, iip + 1);
        if (!zn) {
            // The parent is exhausted.
            iip = znode->parent->child_cnt;
            continue;
        }

        // Down to the level wanted.
        while (zn->level != level) {
            znode = zn;
            zn = ubifs_tnc_find_child(zn, 0);
            if (!zn) {
                // This path ends above the level: try the next one.
                iip = znode->iip;
                break;
            }
        }

        if (zn) {
            ubifs_assert(zn->level >= 0);
            return zn;
        }
    }
}

// Bisects the sorted branches. Returns 1 with the matching slot in n, or 0 with the last slot
// whose key is smaller, which is -1 when all keys are larger. With keys 10, 20, 30, a search for
// 25 gives slot 1 and a search for 5 gives -1. Hashed keys may repeat, and then any of the equal
// slots can be returned.
int ubifs_search_zbranch(const ubifs_info* c, const ubifs_znode* znode, const ubifs_key* key, int* n)
{
    int beg = 0, end = znode->child_cnt, mid;
    int cmp;
    const ubifs_zbranch* zbr = &znode->zbranch[0];

    ubifs_assert(end > beg);

    while (end > beg) {
        mid = (beg + end) >> 1;
        cmp = keys_cmp(c, key, &zbr[mid].key);
        if (cmp > 0)
            beg = mid + 1;
        else if (cmp < 0)
            end = mid;
        else {
            *n = mid;
            return 1;
        }
    }

    *n = end - 1;

    ubifs_assert(*n >= -1 && *n < znode->child_cnt);
    return 0;
}

// Follows the first in-memory child down to the bottom. A znode with no child in memory is its own
// first.
ubifs_znode* ubifs_tnc_postorder_first(ubifs_znode* znode)
{
    if (unlikely(!znode))
        return nullptr;

    while (znode->level > 0) {
        ubifs_znode* child;

        child = ubifs_tnc_find_child(znode, 0);
        if (!child)
            return znode;
        znode = child;
    }
    return znode;
}

// Moves to the first postorder znode of the next sibling's subtree, or to the parent when no
// sibling follows. It ends only at a znode without a parent, so a caller walking a smaller subtree
// has to stop at its top itself.
ubifs_znode* ubifs_tnc_postorder_next(ubifs_znode* znode)
{
    ubifs_znode* zn;

    ubifs_assert(znode);
    if (unlikely(!znode->parent))
        return nullptr;

    zn = ubifs_tnc_find_child(znode->parent, znode->iip + 1);
    if (!zn)
        return znode->parent;

    return ubifs_tnc_postorder_first(zn);
}

// Frees znode and everything cached below it, and returns how many of the znodes were clean so
// that the caller can correct the counters. Dirty ones are freed but not counted. The pointer that
// led to znode is not touched: clearing it is up to the caller.
long ubifs_destroy_tnc_subtree(ubifs_znode* znode)
{
    ubifs_znode* zn = znode;
    long clean_freed = 0;
    int n;

    ubifs_assert(zn);
    // Children go before their parents.
    zn = ubifs_tnc_postorder_first(zn);
    while (1) {
        // A znode frees its children, never itself, because the step to the next one still reads
        // its parent and iip. Only the top is freed directly, once its children are gone.
        for (n = 0; n < zn->child_cnt; n++) {
            if (!zn->zbranch[n].znode)
                continue;

            // At level 0 the pointer is a cached leaf node and not a znode, so it has no dirty
            // flag to test and does not count.
            if (zn->level > 0 && !ubifs_zn_dirty(zn->zbranch[n].znode))
                clean_freed += 1;

            cond_resched();
            kfree(zn->zbranch[n].znode);
            zn->zbranch[n].znode = nullptr;
        }

        if (zn == znode) {
            if (!ubifs_zn_dirty(zn))
                clean_freed += 1;
            kfree(zn);
            return clean_freed;
        }

        zn = ubifs_tnc_postorder_next(zn);
    }
}

// Fills znode from the index node at the given position. Returns 0, a negative error from the
// read, or -EINVAL when a check fails. The content is partly filled in on failure, so the caller
// must discard it.
static int read_znode(ubifs_info* c, int lnum, int offs, int len, ubifs_znode* znode)
{
    int i, err, type, cmp;

    kmalloc_ptr<ubifs_idx_node> holder(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    ubifs_idx_node* idx = holder.get();
    if (!idx)
        return -ENOMEM;

    err = ubifs_read_node(c, idx, c->max_idx_node_sz, UBIFS_IDX_NODE, len, lnum, offs);
    if (err < 0)
        return err;

    znode->child_cnt = idx->child_cnt;
    znode->level = idx->level;

    // This has to come before the loop below, which writes one zbranch slot for each child
    // counted.
    if (znode->child_cnt > c->fanout || znode->level > UBIFS_MAX_LEVELS) {
        ubifs_err("current fanout %d, branch count %d", c->fanout, znode->child_cnt);
        ubifs_err("max levels %d, znode level %d", UBIFS_MAX_LEVELS, znode->level);
        err = 1;
        goto out_dump;
    }
    // A node without branches would be searched as empty, and its length
    // is that of its count exactly: branches past it would come from stale
    // buffer bytes, branches short of it would be lost.
    if (znode->child_cnt < 1 || ubifs_idx_node_sz(c, znode->child_cnt) != len) {
        ubifs_err("branch count %d does not fit node length %d", znode->child_cnt, len);
        err = 1;
        goto out_dump;
    }

    for (i = 0; i < znode->child_cnt; i++) {
        const ubifs_branch* br = ubifs_idx_branch(c, idx, i);
        ubifs_zbranch* zbr = &znode->zbranch[i];

        key_read(c, &br->key, &zbr->key);
        zbr->lnum = br->lnum;
        zbr->offs = br->offs;
        zbr->len = br->len;
        zbr->znode = nullptr;

        // Offset and length come from the flash: their sum could wrap.  A
        // negative length is left to the length checks below.
        if (zbr->lnum < c->main_first || zbr->lnum >= c->leb_cnt || zbr->offs < 0 ||
            (zbr->len >= 0 && zbr->offs > c->leb_size - zbr->len) || zbr->offs & 7) {
            ubifs_err("bad branch %d", i);
            err = 2;
            goto out_dump;
        }

        switch (key_type(c, &zbr->key)) {
        case UBIFS_INO_KEY:
        case UBIFS_DATA_KEY:
        case UBIFS_DENT_KEY:
        case UBIFS_XENT_KEY:
            break;
        default:
            ubifs_err("bad key type at slot %d: %d", i, key_type(c, &zbr->key));
            err = 3;
            goto out_dump;
        }

        // Above level 0 a branch leads to an index node, which is read
        // into a buffer of the largest index node.
        type = znode->level ? UBIFS_IDX_NODE : key_type(c, &zbr->key);
        // The second limit being 0 marks a node type of fixed length, given by the first.
        // Otherwise the two are the inclusive minimum and maximum.
        if (c->ranges[type][1] == 0) {
            if (zbr->len != c->ranges[type][0]) {
                ubifs_err("bad target node (type %d) length (%d)", type, zbr->len);
                ubifs_err("have to be %d", c->ranges[type][0]);
                err = 4;
                goto out_dump;
            }
        } else if (zbr->len < c->ranges[type][0] || zbr->len > c->ranges[type][1]) {
            ubifs_err("bad target node (type %d) length (%d)", type, zbr->len);
            ubifs_err("have to be in range of %d-%d", c->ranges[type][0], c->ranges[type][1]);
            err = 5;
            goto out_dump;
        }
    }

    // The branches must be in key order.
    for (i = 0; i < znode->child_cnt - 1; i++) {
        const ubifs_key *key1, *key2;

        key1 = &znode->zbranch[i].key;
        key2 = &znode->zbranch[i + 1].key;

        // Equal neighbours are legal only for hashed keys, since two names can have the same hash.
        // For other keys a repeat would make a lookup ambiguous.
        cmp = keys_cmp(c, key1, key2);
        if (cmp > 0) {
            ubifs_err("bad key order (keys %d and %d)", i, i + 1);
            err = 6;
            goto out_dump;
        } else if (cmp == 0 && !is_hash_key(c, key1)) {
            ubifs_err("keys %d and %d are not hashed but equivalent", i, i + 1);
            err = 7;
            goto out_dump;
        }
    }
    return 0;

// The small positive err only tells in the log which check failed. Callers get -EINVAL for all of
// them.
out_dump:
    ubifs_err("bad indexing node at LEB %d:%d, error %d", lnum, offs, err);
    ubifs_dump_node(c, idx, len);
    return -EINVAL;
}

// Reads the znode that zbr points at and links it into the tree under parent at slot iip. The root
// is loaded with a null parent and slot 0. Returns an ERR_PTR on failure, with zbr left as it was,
// so a later call can try again.
ubifs_znode* ubifs_load_znode(ubifs_info* c, ubifs_zbranch* zbr, ubifs_znode* parent, int iip)
{
    int err;
    ubifs_znode* znode;

    ubifs_assert(!zbr->znode);
    // Zeroed memory gives a znode with no flags set and no cnext, which means clean and outside
    // any commit. GFP_NOFS keeps memory reclaim from entering filesystem code during the
    // allocation.
    znode = static_cast<ubifs_znode*>(kzalloc(c->max_znode_sz, GFP_NOFS));
    if (!znode)
        return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));

    err = read_znode(c, zbr->lnum, zbr->offs, zbr->len, znode);
    if (err)
        goto out;

    // Counted and linked only after the node has passed validation, so the error path has nothing
    // to undo but the allocation.
    atomic_long_inc(&c->clean_zn_cnt);
    atomic_long_inc(&ubifs_clean_zn_cnt);

    zbr->znode = znode;
    znode->parent = parent;
    znode->time = get_seconds();
    znode->iip = iip;

    return znode;

out:
    kfree(znode);
    return static_cast<ubifs_znode*>(ERR_PTR(err));
}

// buf_len: the bytes at node; a longer branch is refused before reading.
int ubifs_tnc_read_node(ubifs_info* c, ubifs_zbranch* zbr, void* node, int buf_len)
{
    ubifs_key key1, *key = &zbr->key;
    int err, type = key_type(c, key);
    ubifs_wbuf* wbuf;

    // The node may still sit in a write buffer and not be on the flash yet, so a LEB that has one
    // is read through it.
    wbuf = ubifs_get_wbuf(c, zbr->lnum);
    if (wbuf)
        err = ubifs_read_node_wbuf(wbuf, node, buf_len, type, zbr->len, zbr->lnum, zbr->offs);
    else
        err = ubifs_read_node(c, node, buf_len, type, zbr->len, zbr->lnum, zbr->offs);

    if (err)
        return err;

    // The index and the leaf each hold the key. A mismatch means that the branch leads to some
    // other node, however well formed that node is.
    key_read(c, static_cast<u8*>(node) + UBIFS_KEY_OFFSET, &key1);
    if (!keys_eq(c, key, &key1)) {
        ubifs_err("bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        ubifs_dump_node(c, node, zbr->len);
        return -EINVAL;
    }

    return 0;
}

// Frees clean znodes older than age seconds from one filesystem's tree.
static int shrink_tnc(ubifs_info* c, int nr, int age, int* contention)
{
    // The level order walk meets upper znodes first, so one old znode near the root releases its
    // entire subtree in a single step.
    ubifs_znode *znode, *zprev;
    int total_freed = 0;
    unsigned long time = get_seconds();

    ubifs_assert(mutex_is_locked(&c->umount_mutex));
    ubifs_assert(mutex_is_locked(&c->tnc_mutex));

    if (!c->zroot.znode || atomic_long_read(&c->clean_zn_cnt) == 0)
        return 0;

    zprev = nullptr;
    znode = ubifs_tnc_levelorder_next(c->zroot.znode, nullptr);
    while (znode && total_freed < nr && atomic_long_read(&c->clean_zn_cnt) > 0) {
        int freed;

        if (znode->cnext) {
            // Being committed: leave it.
            *contention = 1;
        } else if (!ubifs_zn_dirty(znode) && abs((long)(time - znode->time)) >= age) {
            // The pointer is cleared before the subtree is freed. The branch keeps its flash
            // position, from which the znode can be loaded again.
            if (znode->parent)
                znode->parent->zbranch[znode->iip].znode = nullptr;
            else
                c->zroot.znode = nullptr;

            freed = ubifs_destroy_tnc_subtree(znode);
            atomic_long_sub(freed, &ubifs_clean_zn_cnt);
            atomic_long_sub(freed, &c->clean_zn_cnt);
            total_freed += freed;
            // The current znode is gone, so the walk resumes from the one visited before it. When
            // the root itself was freed there is none, and the check below ends the loop.
            znode = zprev;
        }

        if (unlikely(!c->zroot.znode))
            break;

        zprev = znode;
        znode = ubifs_tnc_levelorder_next(c->zroot.znode, znode);
        cond_resched();
    }

    return total_freed;
}

// Shrinks the filesystems in turn until nr znodes are freed or each has had its chance, and
// returns the number freed. The locks are only tried, since a spinlock is held and sleeping is not
// allowed. A busy filesystem is skipped and noted in contention.
static int shrink_tnc_trees(int nr, int age, int* contention)
{
    ubifs_info* c;
    list_head* p;
    unsigned int run_no;
    int freed = 0;

    spin_lock(&ubifs_infos_lock);
    // Zero is passed over when the counter wraps, so it is never used as a run number.
    do
        run_no = ++shrinker_run_no;
    while (run_no == 0);
    p = ubifs_infos.next;
    while (p != &ubifs_infos) {
        c = list_entry(p, ubifs_info, infos_list);
        // Served filesystems go to the tail, so meeting one with the current number means that the
        // rest have been served too.
        if (c->shrinker_run_no == run_no)
            break;
        if (!mutex_trylock(&c->umount_mutex)) {
            *contention = 1;
            p = p->next;
            continue;
        }
        if (!mutex_trylock(&c->tnc_mutex)) {
            mutex_unlock(&c->umount_mutex);
            *contention = 1;
            p = p->next;
            continue;
        }
        // Freeing can sleep, so the spinlock is dropped here. The umount_mutex stays held and
        // keeps the filesystem from being unmounted meanwhile.
        spin_unlock(&ubifs_infos_lock);
        c->shrinker_run_no = run_no;
        freed += shrink_tnc(c, nr, age, contention);
        mutex_unlock(&c->tnc_mutex);
        spin_lock(&ubifs_infos_lock);
        // The successor is read before the move, which changes the links of c, and umount_mutex is
        // released only after both.
        p = p->next;
        // Move to the tail, for fairness among filesystems.
        list_move_tail(&c->infos_list, &ubifs_infos);
        mutex_unlock(&c->umount_mutex);
        if (freed >= nr)
            break;
    }
    spin_unlock(&ubifs_infos_lock);
    return freed;
}

// The first pass only looks: a filesystem that is locked or has a commit under way ends the search
// with -1. The second pass asks the first suitable one for a background commit. Returns 0 if no
// filesystem has dirty znodes that it could commit.
static int kick_a_thread(void)
{
    int i;
    ubifs_info* c;

    // Nothing clean to free: a commit makes dirty znodes clean.
    spin_lock(&ubifs_infos_lock);
    for (i = 0; i < 2; i++) {
        list_for_each_entry(c, &ubifs_infos, infos_list)
        {
            long dirty_zn_cnt;

            if (!mutex_trylock(&c->umount_mutex)) {
                // An unmount is freeing memory anyway.
                spin_unlock(&ubifs_infos_lock);
                return -1;
            }

            dirty_zn_cnt = atomic_long_read(&c->dirty_zn_cnt);

            // A commit here would clean nothing or could not run at all.
            if (!dirty_zn_cnt || c->cmt_state == COMMIT_BROKEN || c->ro_mount || c->ro_error) {
                mutex_unlock(&c->umount_mutex);
                continue;
            }

            if (c->cmt_state != COMMIT_RESTING) {
                spin_unlock(&ubifs_infos_lock);
                mutex_unlock(&c->umount_mutex);
                return -1;
            }

            if (i == 1) {
                list_move_tail(&c->infos_list, &ubifs_infos);
                spin_unlock(&ubifs_infos_lock);

                ubifs_request_bg_commit(c);
                mutex_unlock(&c->umount_mutex);
                return -1;
            }
            mutex_unlock(&c->umount_mutex);
        }
    }
    spin_unlock(&ubifs_infos_lock);

    return 0;
}

int ubifs_shrinker_fn(shrinker*, shrink_args* sc)
{
    int nr = sc->scan_count;
    int freed, contention = 0;
    long clean_zn_cnt = atomic_long_read(&ubifs_clean_zn_cnt);

    // A zero scan count is a query for the number of freeable objects, and nothing is freed.
    if (nr == 0)
        // The counter may be transiently negative.
        return clean_zn_cnt >= 0 ? clean_zn_cnt : 1;

    if (!clean_zn_cnt)
        return kick_a_thread();

    // Up to three rounds with falling age limits, so recently used znodes go last. The final limit
    // of 0 accepts any clean znode that is not being committed.
    freed = shrink_tnc_trees(nr, OLD_ZNODE_AGE, &contention);
    if (freed >= nr)
        goto out;

    freed += shrink_tnc_trees(nr - freed, YOUNG_ZNODE_AGE, &contention);
    if (freed >= nr)
        goto out;

    freed += shrink_tnc_trees(nr - freed, 0, &contention);

    if (!freed && contention)
        return -1;

out:
    return freed;
}

shrinker ubifs_shrinker_info = {
    .shrink = ubifs_shrinker_fn,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .list = {},
    .deferred = {},
};
