// Changes of the tree node cache: copy-on-write of znodes under commit,
// insertion with splits, deletion with collapse of the root, and the leaf
// operations the journal, replay and garbage collection call.
#include "ubifs.h"

// Records the flash position of an index node that the tree is about to stop using. Entries are
// sorted by LEB and then by offset, so 5:200 comes before 6:0. Returns 0 or -ENOMEM.
int insert_old_idx(ubifs_info* c, int lnum, int offs)
{
    ubifs_old_idx *old_idx, *o;
    rb_node **p, *parent = nullptr;

    old_idx = static_cast<ubifs_old_idx*>(kmalloc(sizeof(ubifs_old_idx), GFP_NOFS));
    if (unlikely(!old_idx))
        return -ENOMEM;
    old_idx->lnum = lnum;
    old_idx->offs = offs;

    p = &c->old_idx.rb_node;
    while (*p) {
        parent = *p;
        o = rb_entry(parent, ubifs_old_idx, rb);
        if (lnum < o->lnum)
            p = &(*p)->rb_left;
        else if (lnum > o->lnum)
            p = &(*p)->rb_right;
        else if (offs < o->offs)
            p = &(*p)->rb_left;
        else if (offs > o->offs)
            p = &(*p)->rb_right;
        else {
            // A duplicate is reported and dropped, not treated as a failure, because the position
            // is already recorded.
            ubifs_err("old idx added twice!");
            kfree(old_idx);
            return 0;
        }
    }
    rb_link_node(&old_idx->rb, parent, p);
    rb_insert_color(&old_idx->rb, &c->old_idx);
    return 0;
}

// Records where znode lies on the flash, read from its parent's branch or from zroot. A length of
// 0 means that it has no flash copy, and nothing is recorded. The branch itself is left unchanged.
int insert_old_idx_znode(ubifs_info* c, ubifs_znode* znode)
{
    if (znode->parent) {
        ubifs_zbranch* zbr;

        zbr = &znode->parent->zbranch[znode->iip];
        if (zbr->len)
            return insert_old_idx(c, zbr->lnum, zbr->offs);
    } else if (c->zroot.len)
        return insert_old_idx(c, c->zroot.lnum, c->zroot.offs);
    return 0;
}

// Like insert_old_idx_znode(), but it also zeroes the branch. The zero length keeps
// dirty_cow_znode() and tnc_delete() from recording the same position a second time.
static int ins_clr_old_idx_znode(ubifs_info* c, ubifs_znode* znode)
{
    int err;

    if (znode->parent) {
        ubifs_zbranch* zbr;

        zbr = &znode->parent->zbranch[znode->iip];
        if (zbr->len) {
            err = insert_old_idx(c, zbr->lnum, zbr->offs);
            if (err)
                return err;
            zbr->lnum = 0;
            zbr->offs = 0;
            zbr->len = 0;
        }
    } else if (c->zroot.len) {
        err = insert_old_idx(c, c->zroot.lnum, c->zroot.offs);
        if (err)
            return err;
        c->zroot.lnum = 0;
        c->zroot.offs = 0;
        c->zroot.len = 0;
    }
    return 0;
}

static void destroy_old_idx_node(rb_node* n)
{
    if (!n)
        return;
    // Both subtrees go first, since the links to them are stored in the node being freed. The
    // recursion stays shallow because a red-black tree is balanced.
    destroy_old_idx_node(n->rb_left);
    destroy_old_idx_node(n->rb_right);
    kfree(rb_entry(n, ubifs_old_idx, rb));
}

void destroy_old_idx(ubifs_info* c)
{
    destroy_old_idx_node(c->old_idx.rb_node);
    c->old_idx = RB_ROOT;
}

// Makes a dirty private copy of a znode that is being committed. The original stays as it is for
// the commit and is only marked obsolete. The caller must point the branch at the copy.
static ubifs_znode* copy_znode(ubifs_info* c, ubifs_znode* znode)
{
    ubifs_znode* zn;

    zn = static_cast<ubifs_znode*>(kmalloc(c->max_znode_sz, GFP_NOFS));
    if (unlikely(!zn))
        return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));

    memcpy(zn, znode, c->max_znode_sz);
    // The copy takes no part in the running commit, so it must not inherit the original's commit
    // link or its COW flag.
    zn->cnext = nullptr;
    __set_bit(DIRTY_ZNODE, &zn->flags);
    __clear_bit(COW_ZNODE, &zn->flags);

    ubifs_assert(!ubifs_zn_obsolete(znode));
    __set_bit(OBSOLETE_ZNODE, &znode->flags);

    // Children in memory must point to the copy, or climbing from them would reach the obsolete
    // znode. At level 0 the pointers are cached leaves, which have no parent.
    if (znode->level != 0) {
        int i;
        const int n = zn->child_cnt;

        for (i = 0; i < n; i++) {
            ubifs_zbranch* zbr = &zn->zbranch[i];

            if (zbr->znode)
                zbr->znode->parent = zn;
        }
    }

    atomic_long_inc(&c->dirty_zn_cnt);
    return zn;
}

// Accounts an index node as dead space and takes it off the calculated index size. That size
// counts nodes rounded up to 8 bytes, so a length of 92 lowers it by 96.
static int add_idx_dirt(ubifs_info* c, int lnum, int dirt)
{
    c->calc_idx_sz -= ALIGN(dirt, 8);
    return ubifs_add_dirt(c, lnum, dirt);
}

// Makes the znode behind zbr modifiable and returns it, or returns its copy if a commit is using
// it. Callers must continue with the returned pointer. As zbr itself may be rewritten, the znode
// that holds it has to be modifiable already, which is why paths are dirtied from the root down.
ubifs_znode* dirty_cow_znode(ubifs_info* c, ubifs_zbranch* zbr)
{
    ubifs_znode* znode = zbr->znode;
    ubifs_znode* zn;
    int err;

    if (!ubifs_zn_cow(znode)) {
        // The znode is not being committed: change it in place.
        if (!test_and_set_bit(DIRTY_ZNODE, &znode->flags)) {
            atomic_long_inc(&c->dirty_zn_cnt);
            atomic_long_dec(&c->clean_zn_cnt);
            atomic_long_dec(&ubifs_clean_zn_cnt);
            err = add_idx_dirt(c, zbr->lnum, zbr->len);
            if (unlikely(err))
                return static_cast<ubifs_znode*>(ERR_PTR(err));
        }
        return znode;
    }

    zn = copy_znode(c, znode);
    if (IS_ERR(zn))
        return zn;

    if (zbr->len) {
        err = insert_old_idx(c, zbr->lnum, zbr->offs);
        if (unlikely(err))
            return static_cast<ubifs_znode*>(ERR_PTR(err));
        err = add_idx_dirt(c, zbr->lnum, zbr->len);
    } else
        err = 0;

    // The branch is switched before err is checked, because copy_znode() has already moved the
    // children over to the copy.
    zbr->znode = zn;
    // The copy has not been written yet, and a zero length says so.
    zbr->lnum = 0;
    zbr->offs = 0;
    zbr->len = 0;

    if (unlikely(err))
        return static_cast<ubifs_znode*>(ERR_PTR(err));
    return zn;
}

// Makes a znode reached without dirtying its path modifiable, along with the ancestors that need
// it. It climbs while storing slot numbers, then descends by them. Returns the znode to use from
// now on, which may be a copy, or an ERR_PTR.
ubifs_znode* dirty_cow_bottom_up(ubifs_info* c, ubifs_znode* znode)
{
    ubifs_znode* zp;
    int *path = c->bottom_up_buf, p = 0;

    ubifs_assert(c->zroot.znode);
    ubifs_assert(znode);
    // The path takes one slot number for each level below the root, so a tree higher than
    // BOTTOM_UP_HEIGHT needs a larger buffer, sized from the present root level.
    if (c->zroot.znode->level > BOTTOM_UP_HEIGHT) {
        kfree(c->bottom_up_buf);
        c->bottom_up_buf = static_cast<int*>(kmalloc(c->zroot.znode->level * sizeof(int), GFP_NOFS));
        if (!c->bottom_up_buf)
            return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
        path = c->bottom_up_buf;
    }
    if (c->zroot.znode->level) {
        // Go up until a dirty znode whose parent is not being committed.
        while (1) {
            int n;

            zp = znode->parent;
            if (!zp)
                break;
            n = znode->iip;
            ubifs_assert(p < c->zroot.znode->level);
            path[p++] = n;
            // Here the parent can be changed in place, so nothing above it needs work. The slot is
            // stored before this test because the znode itself may still have to be copied into
            // that parent.
            if (!zp->cnext && ubifs_zn_dirty(znode))
                break;
            znode = zp;
        }
    }

    // Come back down, dirtying as we go.
    while (1) {
        ubifs_zbranch* zbr;

        // The parent is read again at each step, since the previous one may have replaced it with
        // a copy. Slot numbers survive such a copy, while znode pointers saved on the way up would
        // not.
        zp = znode->parent;
        if (zp) {
            ubifs_assert(path[p - 1] >= 0);
            ubifs_assert(path[p - 1] < zp->child_cnt);
            zbr = &zp->zbranch[path[--p]];
            znode = dirty_cow_znode(c, zbr);
        } else {
            ubifs_assert(znode == c->zroot.znode);
            znode = dirty_cow_znode(c, &c->zroot);
        }
        if (IS_ERR(znode) || !p)
            break;
        ubifs_assert(path[p - 1] >= 0);
        ubifs_assert(path[p - 1] < znode->child_cnt);
        // Example for a clean leaf two levels below the root: the path holds the leaf's slot and
        // then its parent's. The descent dirties the root, takes the last entry to reach the
        // parent, and takes the first to reach the leaf.
        znode = znode->zbranch[path[p - 1]].znode;
    }

    return znode;
}

// Finds the level 0 position of key and makes the whole path to it modifiable, loading znodes as
// needed. Returns 1 for a match, 0 if there is none, with n the slot just before the insertion
// point, or a negative error. The caller holds tnc_mutex.
int lookup_level0_dirty(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    int err, exact;
    ubifs_znode* znode;
    unsigned long time = get_seconds();

    znode = c->zroot.znode;
    if (unlikely(!znode)) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }

    znode = dirty_cow_znode(c, &c->zroot);
    if (IS_ERR(znode))
        return PTR_ERR(znode);

    znode->time = time;

    while (1) {
        ubifs_zbranch* zbr;

        exact = ubifs_search_zbranch(c, znode, key, n);

        if (znode->level == 0)
            break;

        // The key is smaller than all keys of this znode, so it belongs under the first branch.
        if (*n < 0)
            *n = 0;
        zbr = &znode->zbranch[*n];

        if (zbr->znode) {
            znode->time = time;
            znode = dirty_cow_znode(c, zbr);
            if (IS_ERR(znode))
                return PTR_ERR(znode);
            continue;
        }

        znode = ubifs_load_znode(c, zbr, znode, *n);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
        znode = dirty_cow_znode(c, zbr);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }

    *zn = znode;
    // Deletion does not update parent keys, so a parent can send the search one leaf too far.
    // Suppose its keys are 10 and 20, and the second leaf now starts at 30. A search for 20 enters
    // that leaf and ends at -1, although a hashed key 20 may be the last entry of the first leaf.
    if (exact || !is_hash_key(c, key) || *n != -1)
        return exact;

    err = tnc_prev(c, &znode, n);
    if (err == -ENOENT) {
        *n = -1;
        return 0;
    }
    if (unlikely(err < 0))
        return err;
    // The previous entry has another key, so there is no match. The leaf found first is still in
    // zn, and slot -1 makes an insertion go to its front.
    if (keys_cmp(c, key, &znode->zbranch[*n].key)) {
        *n = -1;
        return 0;
    }

    // The descent dirtied a different path, so the neighbouring leaf needs its own.
    if (znode->cnext || !ubifs_zn_dirty(znode)) {
        znode = dirty_cow_bottom_up(c, znode);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }

    *zn = znode;
    return 1;
}

// Shifts the branches from slot n on to the right, last one first so that none is overwritten, and
// stores zbr there. The caller guarantees a free slot. Children in memory that move get their new
// iip, because parent lookups depend on it.
static void insert_zbranch(ubifs_znode* znode, const ubifs_zbranch* zbr, int n)
{
    int i;

    ubifs_assert(ubifs_zn_dirty(znode));

    if (znode->level) {
        for (i = znode->child_cnt; i > n; i--) {
            znode->zbranch[i] = znode->zbranch[i - 1];
            if (znode->zbranch[i].znode)
                znode->zbranch[i].znode->iip = i;
        }
        if (zbr->znode)
            zbr->znode->iip = n;
    } else
        for (i = znode->child_cnt; i > n; i--)
            znode->zbranch[i] = znode->zbranch[i - 1];

    znode->zbranch[n] = *zbr;
    znode->child_cnt += 1;

    // A new first key may make the parent's key stale.
    if (n == 0)
        znode->alt = 1;
}

// Restores the rule that a parent's key is not above the first key of the child, without which a
// search would miss the new entry. If the first key becomes 5 where the parent and grandparent
// both held 10, each gets 5. The climb ends at a key already low enough, at the root, or at a
// znode that is not a first child.
static void correct_parent_keys(const ubifs_info* c, ubifs_znode* znode)
{
    ubifs_key *key, *key1;

    ubifs_assert(znode->parent);
    ubifs_assert(znode->iip == 0);

    key = &znode->zbranch[0].key;
    key1 = &znode->parent->zbranch[0].key;

    while (keys_cmp(c, key, key1) < 0) {
        key_copy(c, key, key1);
        znode = znode->parent;
        znode->alt = 1;
        if (!znode->parent || znode->iip)
            break;
        key1 = &znode->parent->zbranch[0].key;
    }
}

// Inserts zbr at slot n, splitting full znodes upwards until one has room or a new root is made.
// The caller's zbr serves as working storage for the upper levels, so its content is not preserved
// after a split.
static int tnc_insert(ubifs_info* c, ubifs_znode* znode, ubifs_zbranch* zbr, int n)
{
    ubifs_znode *zn, *zi, *zp;
    int i, keep, move, appending = 0;
    ubifs_key* key = &zbr->key;
    ubifs_key* key1;

    ubifs_assert(n >= 0 && n <= c->fanout);

again:
    zp = znode->parent;
    if (znode->child_cnt < c->fanout) {
        ubifs_assert(n != c->fanout);

        insert_zbranch(znode, zbr, n);

        if (n == 0 && zp && znode->iip == 0)
            correct_parent_keys(c, znode);

        return 0;
    }

    // The znode is full: split it.
    if (znode->alt) {
        // Its old on-flash position cannot be found by key any more.
        ins_clr_old_idx_znode(c, znode);
    }

    zn = static_cast<ubifs_znode*>(kzalloc(c->max_znode_sz, GFP_NOFS));
    if (!zn)
        return -ENOMEM;
    zn->parent = zp;
    zn->level = znode->level;

    // Keep consecutive data keys of one file together.
    if (znode->level == 0 && key_type(c, key) == UBIFS_DATA_KEY) {
        // Sequential writing adds keys at the end of a full leaf. That leaf then stays full and
        // the new key starts an empty one, where an even split would leave half-filled leaves
        // behind.
        if (n == c->fanout) {
            key1 = &znode->zbranch[n - 1].key;
            if (key_inum(c, key1) == key_inum(c, key) && key_type(c, key1) == UBIFS_DATA_KEY)
                appending = 1;
        } else
            goto check_split;
    } else if (appending && n != c->fanout) {
        // Above level 0 the special case holds only as long as the new branch also goes at the
        // very end.
        appending = 0;
    check_split:
        if (n >= (c->fanout + 1) / 2) {
            key1 = &znode->zbranch[0].key;
            if (key_inum(c, key1) == key_inum(c, key) && key_type(c, key1) == UBIFS_DATA_KEY) {
                key1 = &znode->zbranch[n].key;
                if (key_inum(c, key1) != key_inum(c, key) || key_type(c, key1) != UBIFS_DATA_KEY) {
                    // The new key ends a run of the file that starts this znode, and another key
                    // follows. Splitting there keeps the run whole: with a fanout of 8 and n at 6,
                    // two branches move away and the new one becomes the seventh.
                    keep = n;
                    move = c->fanout - keep;
                    zi = znode;
                    goto do_split;
                }
            }
        }
    }

    if (appending) {
        keep = c->fanout;
        move = 0;
    } else {
        // With a fanout of 8 this gives 4 and 4. For n at 2 it becomes 3 and 5, and the insertion
        // brings the left side back to 4. For n at 6 the new branch goes to slot 2 of the right
        // side, which also ends with 5.
        keep = (c->fanout + 1) / 2;
        move = c->fanout - keep;
    }

    if (n < keep) {
        zi = znode;
        move += 1;
        keep -= 1;
    } else {
        zi = zn;
        // The slot now counts from the start of the new znode. Above level 0 the inserted branch
        // leads to the znode just split off below, whose parent was set to the old one.
        n -= keep;
        if (zn->level != 0)
            zbr->znode->parent = zn;
    }

do_split:

    __set_bit(DIRTY_ZNODE, &zn->flags);
    atomic_long_inc(&c->dirty_zn_cnt);

    zn->child_cnt = move;
    znode->child_cnt = keep;

    for (i = 0; i < move; i++) {
        // Znodes that move with their branches must learn their new parent and slot.
        zn->zbranch[i] = znode->zbranch[keep + i];
        if (zn->level != 0)
            if (zn->zbranch[i].znode) {
                zn->zbranch[i].znode->parent = zn;
                zn->zbranch[i].znode->iip = i;
            }
    }

    insert_zbranch(zi, zbr, n);

    if (zp) {
        // Only an entry placed first in the left half can lie below the parent's key. The right
        // half gets its key from its own first entry below.
        if (n == 0 && zi == znode && znode->iip == 0)
            correct_parent_keys(c, znode);

        // Insert the new znode's branch one level up.
        n = znode->iip + 1;

        // The split-off znode has no flash copy yet, hence the zero position and length.
        zbr->key = zn->zbranch[0].key;
        zbr->znode = zn;
        zbr->lnum = 0;
        zbr->offs = 0;
        zbr->len = 0;
        znode = zp;

        goto again;
    }

    // A new root.
    zi = static_cast<ubifs_znode*>(kzalloc(c->max_znode_sz, GFP_NOFS));
    if (!zi)
        return -ENOMEM;

    // The old root becomes the first child and takes its flash position along from zroot. The new
    // root was never written, so zroot is zeroed. The second branch has length 0 from the zeroed
    // allocation.
    zi->child_cnt = 2;
    zi->level = znode->level + 1;

    __set_bit(DIRTY_ZNODE, &zi->flags);
    atomic_long_inc(&c->dirty_zn_cnt);

    zi->zbranch[0].key = znode->zbranch[0].key;
    zi->zbranch[0].znode = znode;
    zi->zbranch[0].lnum = c->zroot.lnum;
    zi->zbranch[0].offs = c->zroot.offs;
    zi->zbranch[0].len = c->zroot.len;
    zi->zbranch[1].key = zn->zbranch[0].key;
    zi->zbranch[1].znode = zn;

    c->zroot.lnum = 0;
    c->zroot.offs = 0;
    c->zroot.len = 0;
    c->zroot.znode = zi;

    zn->parent = zi;
    zn->iip = 1;
    znode->parent = zi;
    znode->iip = 0;

    return 0;
}

// Points key at a new leaf position, inserting the key if it is absent. This form does not tell
// colliding names apart: ubifs_tnc_add_nm() does that for hashed keys.
int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len)
{
    int found, n, err = 0;
    ubifs_znode* znode;

    mutex_guard g(&c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (!found) {
        ubifs_zbranch zbr;

        zbr.znode = nullptr;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        key_copy(c, key, &zbr.key);
        // The lookup gave the slot before the gap, so -1 becomes 0, the front of the leaf.
        err = tnc_insert(c, znode, &zbr, n + 1);
    } else if (found == 1) {
        ubifs_zbranch* zbr = &znode->zbranch[n];

        // The cached leaf is a copy of the node being replaced, so it must go before the branch
        // changes.
        lnc_free(zbr);
        err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
        zbr->lnum = lnum;
        zbr->offs = offs;
        zbr->len = len;
    } else
        err = found;
    if (!err)
        err = dbg_check_tnc(c, 0);

    return err;
}

// Moves a branch from the old position to the new one, but only if it still points at the old one.
// If the key was changed or deleted in the meantime, the index stays as it is.
int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs,
                      int len)
{
    int found, n, err = 0;
    ubifs_znode* znode;

    mutex_guard g(&c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;

    if (found == 1) {
        ubifs_zbranch* zbr = &znode->zbranch[n];

        // Finding the key is not enough. From here on, found tells whether the old position was
        // met.
        found = 0;
        if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
            lnc_free(zbr);
            err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
            if (err)
                return err;
            zbr->lnum = lnum;
            zbr->offs = offs;
            zbr->len = len;
            found = 1;
        } else if (is_hash_key(c, key)) {
            // Look among the colliding entries for the moved one.
            ubifs_znode* zn = znode;
            // The walk to the left changes znode and n, so the starting point is kept for the walk
            // to the right.
            int nn = n;

            while (1) {
                err = tnc_prev(c, &znode, &n);
                if (err == -ENOENT)
                    break;
                if (err < 0)
                    return err;
                if (keys_cmp(c, key, &znode->zbranch[n].key))
                    break;
                zbr = &znode->zbranch[n];
                if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
                    found = 1;
                    break;
                }
            }
            if (!found) {
                znode = zn;
                n = nn;
                while (1) {
                    err = tnc_next(c, &znode, &n);
                    if (err == -ENOENT)
                        break;
                    if (err < 0)
                        return err;
                    if (keys_cmp(c, key, &znode->zbranch[n].key))
                        break;
                    zbr = &znode->zbranch[n];
                    if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
                        found = 1;
                        break;
                    }
                }
            }
            // The walks may end with -ENOENT, which here only means that there are no more
            // entries.
            err = 0;
            if (found) {
                if (znode->cnext || !ubifs_zn_dirty(znode)) {
                    znode = dirty_cow_bottom_up(c, znode);
                    if (IS_ERR(znode))
                        return PTR_ERR(znode);
                }
                // The branch is looked up again, because dirtying may have replaced the znode with
                // a copy and zbr would still point into the old one.
                zbr = &znode->zbranch[n];
                lnc_free(zbr);
                err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
                if (err)
                    return err;
                zbr->lnum = lnum;
                zbr->offs = offs;
                zbr->len = len;
            }
        }
    }

    if (!found)
        // The copy GC wrote is already obsolete.
        err = ubifs_add_dirt(c, lnum, len);

    if (!err)
        err = dbg_check_tnc(c, 0);

    return err;
}

// Adds a directory or attribute entry. Different names can share a hashed key, so a key match is
// followed by a comparison of names: the same name replaces its branch, and a new one is inserted
// among the equal keys.
int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len, const qstr* nm)
{
    int found, n, err = 0;
    ubifs_znode* znode;

    mutex_lock(&c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0) {
        err = found;
        goto out_unlock;
    }

    if (found == 1) {
        if (c->replaying)
            found = fallible_resolve_collision(c, key, &znode, &n, nm, 1);
        else
            found = resolve_collision(c, key, &znode, &n, nm);
        if (found < 0) {
            err = found;
            goto out_unlock;
        }

        // The resolution may have moved to a znode that is not dirty.
        if (znode->cnext || !ubifs_zn_dirty(znode)) {
            znode = dirty_cow_bottom_up(c, znode);
            if (IS_ERR(znode)) {
                err = PTR_ERR(znode);
                goto out_unlock;
            }
        }

        if (found == 1) {
            // Taken only after the dirtying above, which may have changed znode.
            ubifs_zbranch* zbr = &znode->zbranch[n];

            lnc_free(zbr);
            err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
            zbr->lnum = lnum;
            zbr->offs = offs;
            zbr->len = len;
            goto out_unlock;
        }
    }

    if (!found) {
        ubifs_zbranch zbr;

        zbr.znode = nullptr;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        key_copy(c, key, &zbr.key);
        err = tnc_insert(c, znode, &zbr, n + 1);
        if (err)
            goto out_unlock;
        if (c->replaying) {
            // A dangling branch of this key may remain from before the
            // power cut: remove it.
            qstr noname = {};

            noname.name = reinterpret_cast<const unsigned char*>("");
            noname.len = 0;
            err = dbg_check_tnc(c, 0);
            // The mutex is released first, since ubifs_tnc_remove_nm() takes it again and would
            // block on it.
            mutex_unlock(&c->tnc_mutex);
            if (err)
                return err;
            return ubifs_tnc_remove_nm(c, key, &noname);
        }
    }

out_unlock:
    if (!err)
        err = dbg_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Removes slot n of a level 0 znode whose path the caller has already dirtied, under tnc_mutex. It
// may free znode and its ancestors or replace the root, so no znode pointer obtained earlier may
// be used afterwards.
int tnc_delete(ubifs_info* c, ubifs_znode* znode, int n)
{
    ubifs_zbranch* zbr;
    ubifs_znode* zp;
    int i, err;

    ubifs_assert(znode->level == 0);
    ubifs_assert(n >= 0 && n < c->fanout);

    zbr = &znode->zbranch[n];
    lnc_free(zbr);

    err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
    if (err) {
        ubifs_dump_znode(c, znode);
        return err;
    }

    for (i = n; i < znode->child_cnt - 1; i++)
        znode->zbranch[i] = znode->zbranch[i + 1];
    znode->child_cnt -= 1;

    if (znode->child_cnt > 0)
        return 0;
    // An emptied root stays; the root directory keeps it from happening.
    if (!znode->parent)
        return 0;

    // The znode is empty: remove it and every ancestor left empty.
    do {
        ubifs_assert(!ubifs_zn_obsolete(znode));
        ubifs_assert(ubifs_zn_dirty(znode));

        // Both values are needed after znode is freed: the parent to continue the climb, and the
        // slot to close the gap there.
        zp = znode->parent;
        n = znode->iip;

        atomic_long_dec(&c->dirty_zn_cnt);

        // The position is read from the parent's branch, so this must happen while that branch is
        // still in place.
        err = insert_old_idx_znode(c, znode);
        if (err)
            return err;

        // A commit still has this znode in its list, so it can only be marked obsolete. It leaves
        // the dirty count above and is counted as clean from here on.
        if (znode->cnext) {
            __set_bit(OBSOLETE_ZNODE, &znode->flags);
            atomic_long_inc(&c->clean_zn_cnt);
            atomic_long_inc(&ubifs_clean_zn_cnt);
        } else
            kfree(znode);
        znode = zp;
    } while (znode->child_cnt == 1);

    // The climb stopped at an ancestor that keeps other branches. Slot n led to the last znode
    // removed, so the branches after it move down by one.
    znode->child_cnt -= 1;
    ubifs_assert(znode->level != 0);
    for (i = n; i < znode->child_cnt; i++) {
        znode->zbranch[i] = znode->zbranch[i + 1];
        if (znode->zbranch[i].znode)
            znode->zbranch[i].znode->iip = i;
    }

    // Collapse the root while it has one branch above level 0.
    if (!znode->parent) {
        // Each round makes the only child the new root and lowers the tree by one level. It can
        // repeat, as the new root may also have a single branch.
        while (znode->child_cnt == 1 && znode->level != 0) {
            zp = znode;
            zbr = &znode->zbranch[0];
            znode = ubifs_load_or_get(c, zp, 0);
            if (IS_ERR(znode))
                return PTR_ERR(znode);
            // The child is dirtied while still attached to the old root, because that may change
            // zbr, whose final values are copied to zroot below.
            znode = dirty_cow_znode(c, zbr);
            if (IS_ERR(znode))
                return PTR_ERR(znode);
            znode->parent = nullptr;
            znode->iip = 0;
            if (c->zroot.len) {
                // The old root's position has to be recorded before zroot is overwritten with the
                // child's.
                err = insert_old_idx(c, c->zroot.lnum, c->zroot.offs);
                if (err)
                    return err;
            }
            // zbr lies inside the old root, so it must be copied out before zp is freed.
            c->zroot.lnum = zbr->lnum;
            c->zroot.offs = zbr->offs;
            c->zroot.len = zbr->len;
            c->zroot.znode = znode;
            ubifs_assert(!ubifs_zn_obsolete(zp));
            ubifs_assert(ubifs_zn_dirty(zp));
            atomic_long_dec(&c->dirty_zn_cnt);

            if (zp->cnext) {
                __set_bit(OBSOLETE_ZNODE, &zp->flags);
                atomic_long_inc(&c->clean_zn_cnt);
                atomic_long_inc(&ubifs_clean_zn_cnt);
            } else
                kfree(zp);
        }
    }

    return 0;
}

// Removes the entry for key. A key that is not in the index is no error, and the result is then 0
// as well.
int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key)
{
    int found, n, err = 0;
    ubifs_znode* znode;

    mutex_guard g(&c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (found == 1)
        err = tnc_delete(c, znode, n);
    if (!err)
        err = dbg_check_tnc(c, 0);

    return err;
}

// Removes the entry that matches both the key and the name, leaving other names with the same hash
// in place. If no entry matches, nothing changes and 0 is returned.
int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const qstr* nm)
{
    int n, err;
    ubifs_znode* znode;

    mutex_guard g(&c->tnc_mutex);
    err = lookup_level0_dirty(c, key, &znode, &n);
    if (err < 0)
        goto out_unlock;

    if (err) {
        if (c->replaying)
            err = fallible_resolve_collision(c, key, &znode, &n, nm, 0);
        else
            err = resolve_collision(c, key, &znode, &n, nm);
        if (err < 0)
            goto out_unlock;
        if (err) {
            // The name may have been found in a leaf beside the one the lookup dirtied, and
            // tnc_delete() requires a dirty one.
            if (znode->cnext || !ubifs_zn_dirty(znode)) {
                znode = dirty_cow_bottom_up(c, znode);
                if (IS_ERR(znode)) {
                    err = PTR_ERR(znode);
                    goto out_unlock;
                }
            }
            err = tnc_delete(c, znode, n);
        }
    }

out_unlock:
    if (!err)
        err = dbg_check_tnc(c, 0);
    return err;
}

// Both ends belong to the range.
static int key_in_range(ubifs_info* c, ubifs_key* key, ubifs_key* from_key, ubifs_key* to_key)
{
    if (keys_cmp(c, key, from_key) < 0)
        return 0;
    if (keys_cmp(c, key, to_key) > 0)
        return 0;
    return 1;
}

// Removes all entries from from_key to to_key. Each round clears the matching entries of one leaf
// and then searches again from from_key, since a deletion can free the leaf or reshape the tree.
// The loop ends when the next entry lies beyond the range or there is none.
int ubifs_tnc_remove_range(ubifs_info* c, ubifs_key* from_key, ubifs_key* to_key)
{
    int i, n, k, err = 0;
    ubifs_znode* znode;
    ubifs_key* key;

    mutex_guard g(&c->tnc_mutex);
    while (1) {
        // This lookup does not dirty the path, so a final round that finds nothing to remove
        // leaves the tree unchanged.
        err = ubifs_lookup_level0(c, from_key, &znode, &n);
        if (err < 0)
            goto out_unlock;

        if (err)
            key = from_key;
        else {
            // Without an exact match, n is the entry before from_key, and the next one is the
            // first candidate.
            err = tnc_next(c, &znode, &n);
            if (err == -ENOENT) {
                err = 0;
                goto out_unlock;
            }
            if (err < 0)
                goto out_unlock;
            key = &znode->zbranch[n].key;
            if (!key_in_range(c, key, from_key, to_key)) {
                err = 0;
                goto out_unlock;
            }
        }

        if (znode->cnext || !ubifs_zn_dirty(znode)) {
            znode = dirty_cow_bottom_up(c, znode);
            if (IS_ERR(znode)) {
                err = PTR_ERR(znode);
                goto out_unlock;
            }
        }

        // Remove the following branches of this znode in one go.
        for (i = n + 1, k = 0; i < znode->child_cnt; i++, k++) {
            key = &znode->zbranch[i].key;
            if (!key_in_range(c, key, from_key, to_key))
                break;
            // Each removed entry needs what tnc_delete() does for a single one: its cached leaf
            // freed and its node counted as dead space.
            lnc_free(&znode->zbranch[i]);
            err = ubifs_add_dirt(c, znode->zbranch[i].lnum, znode->zbranch[i].len);
            if (err) {
                ubifs_dump_znode(c, znode);
                goto out_unlock;
            }
        }
        // In a leaf of 6 entries with n at 1 and three more to remove, slot 5 moves to slot 2 and
        // 3 entries remain, one of them the entry at n.
        if (k) {
            for (i = n + 1 + k; i < znode->child_cnt; i++)
                znode->zbranch[i - k] = znode->zbranch[i];
            znode->child_cnt -= k;
        }

        // The first entry was left for last, so the leaf cannot become empty in the loop above.
        // tnc_delete() handles that case, including emptied ancestors.
        err = tnc_delete(c, znode, n);
        if (err)
            goto out_unlock;
    }

out_unlock:
    if (!err)
        err = dbg_check_tnc(c, 0);
    return err;
}

// Removes an inode together with its extended attributes: for each attribute the entry and then
// the keys of the inode it names, and finally the keys of the inode itself. An error stops it at
// once, and what was removed until then stays removed.
int ubifs_tnc_remove_ino(ubifs_info* c, ino_t inum)
{
    ubifs_key key1, key2;
    ubifs_dent_node* xent;
    ubifs_dent_node* pxent = nullptr;
    qstr nm = {};

    // Extended attributes first, each with its own inode.
    lowest_xent_key(c, &key1, inum);
    while (1) {
        ino_t xattr_inum;
        int err;

        xent = ubifs_tnc_next_ent(c, &key1, &nm);
        if (IS_ERR(xent)) {
            err = PTR_ERR(xent);
            kfree(pxent);
            // Running out of entries is the normal end of the loop, and any other error is passed
            // on.
            if (err == -ENOENT)
                break;
            return err;
        }

        xattr_inum = xent->inum;

        nm.name = xent->name;
        nm.len = xent->nlen;
        err = ubifs_tnc_remove_nm(c, &key1, &nm);
        if (err) {
            kfree(xent);
            kfree(pxent);
            return err;
        }

        // key1 is borrowed for the attribute's inode here and set again from xent at the end of
        // the round.
        lowest_ino_key(c, &key1, xattr_inum);
        highest_ino_key(c, &key2, xattr_inum);
        err = ubifs_tnc_remove_range(c, &key1, &key2);
        if (err) {
            kfree(xent);
            kfree(pxent);
            return err;
        }

        // nm.name points into xent, and the next search still uses that name. The node is
        // therefore kept for one more round, and only the one before it is freed now.
        kfree(pxent);
        pxent = xent;
        // The next search continues from this entry's key and name, although the entry itself is
        // already gone from the index.
        key_read(c, &xent->key, &key1);
    }

    lowest_ino_key(c, &key1, inum);
    highest_ino_key(c, &key2, inum);

    return ubifs_tnc_remove_range(c, &key1, &key2);
}
