// The LEB-properties tree commit: lay out the dirty nodes and the tables
// at the LPT head, write them while the journal runs again, reuse LPT
// LEBs that became obsolete, and collect dirty LPT LEBs in the big model.
#include <drelm/vmalloc.h>

#include "ubifs.h"

// Follows the first dirty child down from nnode and returns where that path ends: a pnode (level
// 0), or an nnode with no dirty child. Starting here and stepping with next_dirty_cnode yields
// children before their parent.
static ubifs_cnode* first_dirty_cnode(ubifs_nnode* nnode)
{
    ubifs_assert(nnode);
    while (1) {
        int i, cont = 0;

        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            ubifs_cnode* cnode;

            cnode = nnode->nbranch[i].cnode;
            if (cnode && test_bit(DIRTY_CNODE, &cnode->flags)) {
                if (cnode->level == 0)
                    return cnode;
                nnode = reinterpret_cast<ubifs_nnode*>(cnode);
                cont = 1;
                break;
            }
        }
        if (!cont)
            return reinterpret_cast<ubifs_cnode*>(nnode);
    }
}

// Looks only at the slots to the right of cnode, because those to the left were passed earlier in
// the walk. With nothing dirty there, the parent comes next; its own flag is not tested, since a
// dirty node is expected to have dirty ancestors. Returns null once the root has been handed out.
static ubifs_cnode* next_dirty_cnode(ubifs_cnode* cnode)
{
    ubifs_nnode* nnode;
    int i;

    ubifs_assert(cnode);
    nnode = cnode->parent;
    if (!nnode)
        return nullptr;
    for (i = cnode->iip + 1; i < UBIFS_LPT_FANOUT; i++) {
        cnode = nnode->nbranch[i].cnode;
        if (cnode && test_bit(DIRTY_CNODE, &cnode->flags)) {
            if (cnode->level == 0)
                return cnode;
            return first_dirty_cnode(reinterpret_cast<ubifs_nnode*>(cnode));
        }
    }
    return reinterpret_cast<ubifs_cnode*>(nnode);
}

// Links the dirty nodes through cnext into a ring that starts at c->lpt_cnext, and returns its
// length. For example, one dirty pnode in a tree of height 2 gives pnode, nnode, root: cnt is 3,
// matching dirty_pn_cnt 1 plus dirty_nn_cnt 2.
static int get_cnodes_to_commit(ubifs_info* c)
{
    ubifs_cnode *cnode, *cnext;
    int cnt = 0;

    if (!c->nroot)
        return 0;

    // Marking a node dirty also marks its ancestors, so a clean root means there is nothing to
    // collect below it.
    if (!test_bit(DIRTY_CNODE, &c->nroot->flags))
        return 0;

    c->lpt_cnext = first_dirty_cnode(c->nroot);
    cnode = c->lpt_cnext;
    if (!cnode)
        return 0;
    cnt += 1;
    while (1) {
        ubifs_assert(!test_bit(COW_CNODE, &cnode->flags));
        // The flag reserves the node for this commit until write_cnodes has packed it. Finding it
        // already set would mean that a node is still held by an earlier commit.
        __set_bit(COW_CNODE, &cnode->flags);
        cnext = next_dirty_cnode(cnode);
        if (!cnext) {
            // The last node is the root. Pointing it back at the first one closes the ring, and
            // the loops over the list stop when they meet lpt_cnext again.
            cnode->cnext = c->lpt_cnext;
            break;
        }
        cnode->cnext = cnext;
        cnode = cnext;
        cnt += 1;
    }
    ubifs_assert(cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
    return cnt;
}

// Sets free but adds to dirty: the nodes made obsolete in this LEB were counted as they went
// dirty, so only the padding is new. With offs 5000 and a min_io_size of 2048, alen is 6144; free
// becomes leb_size - 6144 and dirty grows by 1144.
static void upd_ltab(ubifs_info* c, int lnum, int free, int dirty)
{
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].free = free;
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

// Picks the next wholly free LEB after *lnum, wrapping round to the start of the table, and
// reserves it with cmt. On failure *lnum is left as it was and -ENOSPC comes back.
static int alloc_lpt_leb(ubifs_info* c, int* lnum)
{
    int i, n;

    n = *lnum - c->lpt_first + 1;
    for (i = n; i < c->lpt_lebs; i++) {
        // A tgc LEB already shows free == leb_size but is not unmapped until lpt_tgc_end, and it
        // may still hold nodes of the last committed tree. A cmt LEB has been handed out by this
        // same layout.
        if (c->ltab[i].tgc || c->ltab[i].cmt)
            continue;
        if (c->ltab[i].free == c->leb_size) {
            c->ltab[i].cmt = 1;
            *lnum = i + c->lpt_first;
            return 0;
        }
    }

    for (i = 0; i < n; i++) {
        if (c->ltab[i].tgc || c->ltab[i].cmt)
            continue;
        if (c->ltab[i].free == c->leb_size) {
            c->ltab[i].cmt = 1;
            *lnum = i + c->lpt_first;
            return 0;
        }
    }
    return -ENOSPC;
}

// Decides where each node in the ring, lsave and ltab will go, without writing anything.
// write_cnodes later repeats the same walk with the same size checks, so a change to the order or
// to a condition here must be mirrored there, or nodes land at positions other than those
// recorded.
static int layout_cnodes(ubifs_info* c)
{
    int lnum, offs, len, alen, done_lsave, done_ltab, err;
    ubifs_cnode* cnode;

    cnode = c->lpt_cnext;
    if (!cnode)
        return 0;
    lnum = c->nhead_lnum;
    offs = c->nhead_offs;
    // Try to place lsave and ltab nicely.
    done_lsave = !c->big_lpt;
    done_ltab = 0;
    // lsave exists only in the big model; otherwise done_lsave starts as true and no room is set
    // aside for it.
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        done_lsave = 1;
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
    }

    // Only the position of ltab is fixed here. Its contents keep changing with each upd_ltab call
    // until the layout ends.
    if (offs + c->ltab_sz <= c->leb_size) {
        done_ltab = 1;
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
    }

    do {
        if (cnode->level) {
            len = c->nnode_sz;
            c->dirty_nn_cnt -= 1;
        } else {
            len = c->pnode_sz;
            c->dirty_pn_cnt -= 1;
        }
        // Closes the current LEB and moves to a new one. A pending lsave or ltab takes the front
        // of the new LEB, and continue then tests again whether the node still fits behind it; if
        // not, yet another LEB is taken. With both tables placed, the node goes at offset 0 and
        // the loop is left.
        while (offs + len > c->leb_size) {
            alen = ALIGN(offs, c->min_io_size);
            upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
            err = alloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
            ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
            // Try to place lsave and ltab nicely.
            if (!done_lsave) {
                done_lsave = 1;
                c->lsave_lnum = lnum;
                c->lsave_offs = offs;
                offs += c->lsave_sz;
                continue;
            }
            if (!done_ltab) {
                done_ltab = 1;
                c->ltab_lnum = lnum;
                c->ltab_offs = offs;
                offs += c->ltab_sz;
                continue;
            }
            break;
        }
        // The position goes into the parent's branch, or into lpt_lnum and lpt_offs for the root.
        // This has to be complete before write_cnodes packs the parents, because their branches
        // carry these values.
        if (cnode->parent) {
            cnode->parent->nbranch[cnode->iip].lnum = lnum;
            cnode->parent->nbranch[cnode->iip].offs = offs;
        } else {
            c->lpt_lnum = lnum;
            c->lpt_offs = offs;
        }
        offs += len;
        cnode = cnode->cnext;
    } while (cnode && cnode != c->lpt_cnext);

    // Make sure to place lsave and ltab.
    if (!done_lsave) {
        // Reached when the tables did not fit at the head and no later LEB change gave them a
        // place. They then follow the last node, in a fresh LEB if necessary.
        if (offs + c->lsave_sz > c->leb_size) {
            alen = ALIGN(offs, c->min_io_size);
            upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
            err = alloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
            ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
        }
        done_lsave = 1;
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
    }

    if (!done_ltab) {
        if (offs + c->ltab_sz > c->leb_size) {
            alen = ALIGN(offs, c->min_io_size);
            upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
            err = alloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
            ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
        }
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
    }

    // Accounts for the LEB in which the layout ends; the earlier ones were accounted for when they
    // were left.
    alen = ALIGN(offs, c->min_io_size);
    upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
    return 0;

no_space:
    ubifs_err("LPT out of space at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", lnum, offs, len, done_ltab,
              done_lsave);
    ubifs_dump_lpt_info(c);
    ubifs_dump_lpt_lebs(c);
    dump_stack();
    return err;
}

// Replays the choices of alloc_lpt_leb by looking for the cmt marks in the same circular order,
// and clears each mark as it is used. If layout left LEB 3 and took 4, 7 and then 1 after
// wrapping, this returns 4, 7 and 1 as well. Running out of marks means the two walks disagree.
static int realloc_lpt_leb(ubifs_info* c, int* lnum)
{
    int i, n;

    n = *lnum - c->lpt_first + 1;
    for (i = n; i < c->lpt_lebs; i++)
        if (c->ltab[i].cmt) {
            c->ltab[i].cmt = 0;
            *lnum = i + c->lpt_first;
            return 0;
        }

    for (i = 0; i < n; i++)
        if (c->ltab[i].cmt) {
            c->ltab[i].cmt = 0;
            *lnum = i + c->lpt_first;
            return 0;
        }
    return -ENOSPC;
}

// Packs the ring into lpt_buf and writes it out LEB by LEB, at the places layout_cnodes chose.
// Buffer positions equal LEB offsets: offs is the end of the packed data and from the start of
// what has not been written yet. The caller does not hold lp_mutex, so the tables to be written
// must be copies that others do not change.
static int write_cnodes(ubifs_info* c)
{
    int lnum, offs, len, from, err, wlen, alen, done_ltab, done_lsave;
    ubifs_cnode* cnode;
    u8* buf = static_cast<u8*>(c->lpt_buf);

    cnode = c->lpt_cnext;
    if (!cnode)
        return 0;
    lnum = c->nhead_lnum;
    offs = c->nhead_offs;
    from = offs;
    // Ensure empty LEB is unmapped.
    if (offs == 0) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    // Try to place lsave and ltab nicely.
    done_lsave = !c->big_lpt;
    done_ltab = 0;
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        done_lsave = 1;
        ubifs_pack_lsave(c, buf + offs, c->lsave);
        offs += c->lsave_sz;
    }

    if (offs + c->ltab_sz <= c->leb_size) {
        done_ltab = 1;
        // The copy made at the end of ubifs_lpt_start_commit is packed rather than c->ltab, which
        // can collect new dirt while this write is running.
        ubifs_pack_ltab(c, buf + offs, c->ltab_cmt);
        offs += c->ltab_sz;
    }

    // Loop for each cnode.
    do {
        if (cnode->level)
            len = c->nnode_sz;
        else
            len = c->pnode_sz;
        while (offs + len > c->leb_size) {
            wlen = offs - from;
            // Nothing is pending if the very first node did not fit behind the head, as offs then
            // still equals from.
            if (wlen) {
                alen = ALIGN(wlen, c->min_io_size);
                // Since from is aligned to min_io_size, padding the length also aligns the end.
                // With from 2048 and offs 5000, wlen is 2952, alen is 4096 and 1144 bytes of 0xff
                // follow the data, up to offset 6144.
                memset(buf + offs, 0xff, alen - wlen);
                err = ubifs_leb_write(c, lnum, buf + from, from, alen);
                if (err)
                    return err;
            }
            err = realloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = from = 0;
            ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                return err;
            // Try to place lsave and ltab nicely.
            if (!done_lsave) {
                done_lsave = 1;
                ubifs_pack_lsave(c, buf + offs, c->lsave);
                offs += c->lsave_sz;
                continue;
            }
            if (!done_ltab) {
                done_ltab = 1;
                ubifs_pack_ltab(c, buf + offs, c->ltab_cmt);
                offs += c->ltab_sz;
                continue;
            }
            break;
        }
        // The node must be packed before its flags are cleared below, because without COW_CNODE it
        // is no longer reserved for this commit.
        if (cnode->level)
            ubifs_pack_nnode(c, buf + offs, reinterpret_cast<ubifs_nnode*>(cnode));
        else
            ubifs_pack_pnode(c, buf + offs, reinterpret_cast<ubifs_pnode*>(cnode));
        // The node is clean now; clear dirty before copy-on-write, so that
        // a task that finds it not under commit also finds it clean.
        clear_bit(DIRTY_CNODE, &cnode->flags);
        smp_mb();
        clear_bit(COW_CNODE, &cnode->flags);
        smp_mb();
        offs += len;
        cnode = cnode->cnext;
    } while (cnode && cnode != c->lpt_cnext);

    // Make sure to place lsave and ltab.
    if (!done_lsave) {
        if (offs + c->lsave_sz > c->leb_size) {
            // No test for zero is needed here, unlike in the loop: the loop has just packed at
            // least one node into this LEB.
            wlen = offs - from;
            alen = ALIGN(wlen, c->min_io_size);
            memset(buf + offs, 0xff, alen - wlen);
            err = ubifs_leb_write(c, lnum, buf + from, from, alen);
            if (err)
                return err;
            err = realloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = from = 0;
            ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                return err;
        }
        done_lsave = 1;
        ubifs_pack_lsave(c, buf + offs, c->lsave);
        offs += c->lsave_sz;
    }

    if (!done_ltab) {
        if (offs + c->ltab_sz > c->leb_size) {
            wlen = offs - from;
            alen = ALIGN(wlen, c->min_io_size);
            memset(buf + offs, 0xff, alen - wlen);
            err = ubifs_leb_write(c, lnum, buf + from, from, alen);
            if (err)
                return err;
            err = realloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = from = 0;
            ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                return err;
        }
        ubifs_pack_ltab(c, buf + offs, c->ltab_cmt);
        offs += c->ltab_sz;
    }

    // Write remaining data in buffer.
    wlen = offs - from;
    alen = ALIGN(wlen, c->min_io_size);
    memset(buf + offs, 0xff, alen - wlen);
    err = ubifs_leb_write(c, lnum, buf + from, from, alen);
    if (err)
        return err;

    // The head moves only after the final write has succeeded. The aligned offset agrees with the
    // free space that layout_cnodes put into ltab for this LEB.
    c->nhead_lnum = lnum;
    c->nhead_offs = ALIGN(offs, c->min_io_size);

    return 0;

no_space:
    ubifs_err("LPT out of space mismatch at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", lnum, offs, len,
              done_ltab, done_lsave);
    ubifs_dump_lpt_info(c);
    ubifs_dump_lpt_lebs(c);
    dump_stack();
    return err;
}

// Returns the pnode to the right of the given one, crossing into neighbouring subtrees as needed.
// A branch with lnum 0 is taken as absent. The result is null after the last pnode, or an error
// pointer if a node on the way cannot be obtained.
static ubifs_pnode* next_pnode_to_dirty(ubifs_info* c, ubifs_pnode* pnode)
{
    ubifs_nnode* nnode = pnode->parent;
    int iip;

    // Try to go right.
    for (iip = pnode->iip + 1; iip < UBIFS_LPT_FANOUT; iip++) {
        if (nnode->nbranch[iip].lnum)
            return ubifs_get_pnode(c, nnode, iip);
    }

    // Go up while can't go right.
    do {
        // Climbs until an ancestor has a present branch to the right of the path taken; climbing
        // past the root ends the walk.
        iip = nnode->iip + 1;
        nnode = nnode->parent;
        if (!nnode)
            return nullptr;
        for (; iip < UBIFS_LPT_FANOUT; iip++) {
            if (nnode->nbranch[iip].lnum)
                break;
        }
    } while (iip >= UBIFS_LPT_FANOUT);

    // Go right.
    nnode = ubifs_get_nnode(c, nnode, iip);
    if (IS_ERR(nnode))
        return reinterpret_cast<ubifs_pnode*>(nnode);

    // Go down to level 1.
    while (nnode->level > 1) {
        for (iip = 0; iip < UBIFS_LPT_FANOUT; iip++) {
            if (nnode->nbranch[iip].lnum)
                break;
        }
        if (iip >= UBIFS_LPT_FANOUT)
            // A never-written nnode: go down along slot 0.
            iip = 0;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_pnode*>(nnode);
    }

    for (iip = 0; iip < UBIFS_LPT_FANOUT; iip++)
        if (nnode->nbranch[iip].lnum)
            break;
    if (iip >= UBIFS_LPT_FANOUT)
        iip = 0;
    return ubifs_get_pnode(c, nnode, iip);
}

// Finds pnode number i, counted from left to right, by reading its base-fanout digits from the top
// level down. With a fan-out of 4 and height 2, pnode 6 becomes 24 after the first shift; 24 >> 4
// selects root branch 1, then (24 >> 2) & 3 selects slot 2, and 1 * 4 + 2 is 6 again.
static ubifs_pnode* pnode_lookup(ubifs_info* c, int i)
{
    int err, h, iip, shft;
    ubifs_nnode* nnode;

    if (!c->nroot) {
        err = ubifs_read_nnode(c, nullptr, 0);
        if (err)
            return static_cast<ubifs_pnode*>(ERR_PTR(err));
    }
    i <<= UBIFS_LPT_FANOUT_SHIFT;
    nnode = c->nroot;
    shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (h = 1; h < c->lpt_hght; h++) {
        iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_pnode*>(nnode);
    }
    iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
    return ubifs_get_pnode(c, nnode, iip);
}

static void add_pnode_dirt(ubifs_info* c, ubifs_pnode* pnode)
{
    ubifs_add_lpt_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

// Marks the pnode and its ancestors dirty, and counts the space of their present copies as dirt
// right away, although new copies are written only by a later commit.
static void do_make_pnode_dirty(ubifs_info* c, ubifs_pnode* pnode)
{
    // Assumes cnext list is empty i.e. not called during commit.
    if (!test_and_set_bit(DIRTY_CNODE, &pnode->flags)) {
        ubifs_nnode* nnode;

        c->dirty_pn_cnt += 1;
        add_pnode_dirt(c, pnode);
        // Mark parent and ancestors dirty too.
        nnode = pnode->parent;
        while (nnode) {
            // The climb can stop at the first ancestor that is already dirty, because the ones
            // above it were marked together with it. test_and_set_bit also keeps a node from being
            // counted twice.
            if (!test_and_set_bit(DIRTY_CNODE, &nnode->flags)) {
                c->dirty_nn_cnt += 1;
                ubifs_add_nnode_dirt(c, nnode);
                nnode = nnode->parent;
            } else
                break;
        }
    }
}

// Dirties the pnodes from left to right and, through them, the nnodes above. Those that are dirty
// already are passed over without further accounting.
static int make_tree_dirty(ubifs_info* c)
{
    ubifs_pnode* pnode;

    pnode = pnode_lookup(c, 0);
    if (IS_ERR(pnode))
        return PTR_ERR(pnode);

    while (pnode) {
        do_make_pnode_dirty(c, pnode);
        pnode = next_pnode_to_dirty(c, pnode);
        if (IS_ERR(pnode))
            return PTR_ERR(pnode);
    }
    return 0;
}

// Adds up the space that is free or can be made free: the rest of the head LEB, the free LEBs and
// those holding nothing but dirt. The result is 1 at exactly twice lpt_sz too: with lpt_sz 50000,
// 100000 bytes still give 1 and 100001 give 0.
static int need_write_all(ubifs_info* c)
{
    long long free = 0;
    int i;

    for (i = 0; i < c->lpt_lebs; i++) {
        if (i + c->lpt_first == c->nhead_lnum)
            free += c->leb_size - c->nhead_offs;
        else if (c->ltab[i].free == c->leb_size)
            free += c->leb_size;
        else if (c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
            free += c->leb_size;
    }
    // Less than twice the size left is too little.
    if (free <= c->lpt_sz * 2)
        return 1;
    return 0;
}

// Marks the LEBs that hold only free space and dirt, and records them as free already, so that the
// ltab written by this commit describes them as they will be afterwards. The unmapping itself
// waits for lpt_tgc_end, since the last committed tree may still point into them.
static void lpt_tgc_start(ubifs_info* c)
{
    int i;

    for (i = 0; i < c->lpt_lebs; i++) {
        // The layout goes on appending at nhead_offs in this LEB, so it must not be emptied.
        if (i + c->lpt_first == c->nhead_lnum)
            continue;
        if (c->ltab[i].dirty > 0 && c->ltab[i].free + c->ltab[i].dirty == c->leb_size) {
            c->ltab[i].tgc = 1;
            c->ltab[i].free = c->leb_size;
            c->ltab[i].dirty = 0;
        }
    }
}

// Unmaps the marked LEBs once the commit no longer needs their old contents. On failure the
// remaining marks stay set, which keeps alloc_lpt_leb away from those LEBs.
static int lpt_tgc_end(ubifs_info* c)
{
    int i, err;

    for (i = 0; i < c->lpt_lebs; i++)
        if (c->ltab[i].tgc) {
            err = ubifs_leb_unmap(c, i + c->lpt_first);
            if (err)
                return err;
            c->ltab[i].tgc = 0;
        }
    return 0;
}

// Fills c->lsave with LEB numbers in a fixed order of preference: the empty, freeable and
// freeable-index lists first, then the heaps. It stops as soon as lsave_cnt entries are in place,
// so the later groups may get none.
static void populate_lsave(ubifs_info* c)
{
    ubifs_lprops* lprops;
    ubifs_lpt_heap* heap;
    int i, cnt = 0;

    ubifs_assert(c->big_lpt);
    // The old lsave copy turns into dirt because a new one is about to be laid out. The flag makes
    // sure its size is counted once, even if garbage collection has counted it before.
    if (!(c->lpt_drty_flgs & LSAVE_DIRTY)) {
        c->lpt_drty_flgs |= LSAVE_DIRTY;
        ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
    }

    list_for_each_entry(lprops, &c->empty_list, list)
    {
        c->lsave[cnt++] = lprops->lnum;
        if (cnt >= c->lsave_cnt)
            return;
    }
    list_for_each_entry(lprops, &c->freeable_list, list)
    {
        c->lsave[cnt++] = lprops->lnum;
        if (cnt >= c->lsave_cnt)
            return;
    }
    list_for_each_entry(lprops, &c->frdi_idx_list, list)
    {
        c->lsave[cnt++] = lprops->lnum;
        if (cnt >= c->lsave_cnt)
            return;
    }
    // The heap array has its first category at index 0, hence the category number minus one.
    heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
    for (i = 0; i < heap->cnt; i++) {
        c->lsave[cnt++] = heap->arr[i]->lnum;
        if (cnt >= c->lsave_cnt)
            return;
    }
    heap = &c->lpt_heap[LPROPS_DIRTY - 1];
    for (i = 0; i < heap->cnt; i++) {
        c->lsave[cnt++] = heap->arr[i]->lnum;
        if (cnt >= c->lsave_cnt)
            return;
    }
    heap = &c->lpt_heap[LPROPS_FREE - 1];
    for (i = 0; i < heap->cnt; i++) {
        c->lsave[cnt++] = heap->arr[i]->lnum;
        if (cnt >= c->lsave_cnt)
            return;
    }
    // Fill it up completely.
    while (cnt < c->lsave_cnt)
        c->lsave[cnt++] = c->main_first;
}

// Finds an nnode by its number, whose low digits give the branches from the root down and whose
// leading 1 only marks the end. With a fan-out of 4, number 1 is the root, 6 (binary 01 10) is
// root branch 2, and 27 (01 10 11) is branch 3 followed by branch 2.
static ubifs_nnode* nnode_lookup(ubifs_info* c, int i)
{
    int err, iip;
    ubifs_nnode* nnode;

    if (!c->nroot) {
        err = ubifs_read_nnode(c, nullptr, 0);
        if (err)
            return static_cast<ubifs_nnode*>(ERR_PTR(err));
    }
    nnode = c->nroot;
    while (1) {
        iip = i & (UBIFS_LPT_FANOUT - 1);
        i >>= UBIFS_LPT_FANOUT_SHIFT;
        if (!i)
            break;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return nnode;
    }
    return nnode;
}

// Dirties an nnode found by garbage collection if the copy at lnum:offs is the one the tree uses
// now. An older copy was counted as dirt when it was replaced, so it is skipped with success.
static int make_nnode_dirty(ubifs_info* c, int node_num, int lnum, int offs)
{
    ubifs_nnode* nnode;

    nnode = nnode_lookup(c, node_num);
    if (IS_ERR(nnode))
        return PTR_ERR(nnode);
    if (nnode->parent) {
        ubifs_nbranch* branch;

        branch = &nnode->parent->nbranch[nnode->iip];
        if (branch->lnum != lnum || branch->offs != offs)
            return 0; // nnode is obsolete.
    } else if (c->lpt_lnum != lnum || c->lpt_offs != offs)
        return 0; // nnode is obsolete.
    // Assumes cnext list is empty i.e. not called during commit.
    if (!test_and_set_bit(DIRTY_CNODE, &nnode->flags)) {
        c->dirty_nn_cnt += 1;
        ubifs_add_nnode_dirt(c, nnode);
        // Mark parent and ancestors dirty too.
        nnode = nnode->parent;
        while (nnode) {
            if (!test_and_set_bit(DIRTY_CNODE, &nnode->flags)) {
                c->dirty_nn_cnt += 1;
                ubifs_add_nnode_dirt(c, nnode);
                nnode = nnode->parent;
            } else
                break;
        }
    }
    return 0;
}

// Applies the same test of position as make_nnode_dirty, but always through the parent's branch,
// as a pnode has a parent even in a tree of height 1.
static int make_pnode_dirty(ubifs_info* c, int node_num, int lnum, int offs)
{
    ubifs_pnode* pnode;
    ubifs_nbranch* branch;

    pnode = pnode_lookup(c, node_num);
    if (IS_ERR(pnode))
        return PTR_ERR(pnode);
    branch = &pnode->parent->nbranch[pnode->iip];
    if (branch->lnum != lnum || branch->offs != offs)
        return 0;
    do_make_pnode_dirty(c, pnode);
    return 0;
}

static int make_ltab_dirty(ubifs_info* c, int lnum, int offs)
{
    if (lnum != c->ltab_lnum || offs != c->ltab_offs)
        return 0; // This ltab node is obsolete.
    // The flag keeps the size from being added twice. It is cleared when a commit gives the table
    // a new place.
    if (!(c->lpt_drty_flgs & LTAB_DIRTY)) {
        c->lpt_drty_flgs |= LTAB_DIRTY;
        ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
    }
    return 0;
}

static int make_lsave_dirty(ubifs_info* c, int lnum, int offs)
{
    if (lnum != c->lsave_lnum || offs != c->lsave_offs)
        return 0; // This lsave node is obsolete.
    if (!(c->lpt_drty_flgs & LSAVE_DIRTY)) {
        c->lpt_drty_flgs |= LSAVE_DIRTY;
        ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
    }
    return 0;
}

// Returns 0 both for a node that was dirtied and for an obsolete one; an unknown type gives
// -EINVAL and ends the collection of that LEB.
static int make_node_dirty(ubifs_info* c, int node_type, int node_num, int lnum, int offs)
{
    switch (node_type) {
    case UBIFS_LPT_NNODE:
        return make_nnode_dirty(c, node_num, lnum, offs);
    case UBIFS_LPT_PNODE:
        return make_pnode_dirty(c, node_num, lnum, offs);
    case UBIFS_LPT_LTAB:
        return make_ltab_dirty(c, lnum, offs);
    case UBIFS_LPT_LSAVE:
        return make_lsave_dirty(c, lnum, offs);
    }
    return -EINVAL;
}

// Walks the nodes of one LEB and dirties those still in use, so that the next commit writes them
// at the head and this LEB is left with dirt alone. It reads into lpt_buf, the buffer write_cnodes
// packs into, so the two must not run at the same time.
static int lpt_gc_lnum(ubifs_info* c, int lnum)
{
    int err, len = c->leb_size, node_type, node_num, node_len, offs;
    u8* buf = static_cast<u8*>(c->lpt_buf);

    err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        return err;

    while (1) {
        if (!ubifs_lpt_is_a_node(c, buf, len)) {
            int pad_len;

            // A spot without a node is either padding or the end of the data. At offset 5000 with
            // a min_io_size of 2048, 1144 bytes are skipped; at an aligned offset pad_len is 0 and
            // the walk is finished.
            pad_len = ALIGN(c->leb_size - len, c->min_io_size) - (c->leb_size - len);
            if (pad_len) {
                buf += pad_len;
                len -= pad_len;
                continue;
            }
            return 0;
        }
        node_type = ubifs_lpt_node_type(c, buf, &node_num);
        node_len = ubifs_lpt_node_len(c, node_type);
        offs = c->leb_size - len;
        ubifs_assert(node_len != 0);
        // The lock is taken for one node at a time, so other users of the LEB properties can get
        // in between.
        mutex_lock(&c->lp_mutex);
        err = make_node_dirty(c, node_type, node_num, lnum, offs);
        mutex_unlock(&c->lp_mutex);
        if (err)
            return err;
        buf += node_len;
        len -= node_len;
    }
    return 0;
}

// Collects the LEB with the most dirt; on a tie the lowest one wins. If no candidate has any dirt,
// the result is -ENOSPC, which also ends the loops in the callers that wait for need_write_all to
// turn false.
static int lpt_gc(ubifs_info* c)
{
    int i, lnum = -1, dirty = 0;

    mutex_lock(&c->lp_mutex);
    for (i = 0; i < c->lpt_lebs; i++) {
        // This is why start commit collects before lpt_tgc_start, and post commit only after
        // lpt_tgc_end.
        ubifs_assert(!c->ltab[i].tgc);
        // The head is still being filled, and a LEB that holds only free space and dirt has no
        // live node left to move.
        if (i + c->lpt_first == c->nhead_lnum || c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
            continue;
        if (c->ltab[i].dirty > dirty) {
            dirty = c->ltab[i].dirty;
            lnum = i + c->lpt_first;
        }
    }
    mutex_unlock(&c->lp_mutex);
    if (lnum == -1)
        return -ENOSPC;
    return lpt_gc_lnum(c, lnum);
}

// Prepares the commit under lp_mutex: it gathers the dirty nodes, gives them their places and
// copies ltab, so that ubifs_lpt_end_commit can write without the lock.
int ubifs_lpt_start_commit(ubifs_info* c)
{
    int err, cnt;

    mutex_lock(&c->lp_mutex);

    if (c->check_lpt_free) {
        // Once after a mount of the big model: make sure there is space.
        c->check_lpt_free = 0;
        while (need_write_all(c)) {
            // lpt_gc takes lp_mutex itself, so it must be released first. On error the function
            // returns directly, because the out label would unlock it a second time.
            mutex_unlock(&c->lp_mutex);
            err = lpt_gc(c);
            if (err)
                return err;
            mutex_lock(&c->lp_mutex);
        }
    }

    lpt_tgc_start(c);

    // Without a dirty pnode no list is built and ubifs_lpt_end_commit has nothing to do. Nnodes or
    // tables dirtied by garbage collection alone wait for a commit that has a dirty pnode.
    if (!c->dirty_pn_cnt) {
        err = 0;
        goto out;
    }

    if (!c->big_lpt && need_write_all(c)) {
        // If needed, write everything.
        err = make_tree_dirty(c);
        if (err)
            goto out;
        // Dirtying the whole tree can leave more LEBs with nothing but dirt, so they are marked
        // now. alloc_lpt_leb skips them during this commit, so the full tree has to fit into the
        // space that was free before.
        lpt_tgc_start(c);
    }

    if (c->big_lpt)
        populate_lsave(c);

    cnt = get_cnodes_to_commit(c);
    ubifs_assert(cnt != 0);

    err = layout_cnodes(c);
    if (err)
        goto out;

    // Copy the LPT's own lprops for end commit to write.
    memcpy(c->ltab_cmt, c->ltab, sizeof(ubifs_lpt_lprops) * c->lpt_lebs);
    // Both tables have new places now, so the next change has to count those copies as dirt
    // afresh.
    c->lpt_drty_flgs &= ~(LTAB_DIRTY | LSAVE_DIRTY);

out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

// Takes the commit ring apart: it frees the nodes marked obsolete and unlinks the rest. An empty
// list is accepted, as happens when ubifs_lpt_free is called after a complete commit.
static void free_obsolete_cnodes(ubifs_info* c)
{
    ubifs_cnode *cnode, *cnext;

    cnext = c->lpt_cnext;
    if (!cnext)
        return;
    do {
        cnode = cnext;
        // The link must be read before the node may be freed.
        cnext = cnode->cnext;
        if (test_bit(OBSOLETE_CNODE, &cnode->flags))
            kfree(cnode);
        else
            cnode->cnext = nullptr;
    } while (cnext != c->lpt_cnext);
    c->lpt_cnext = nullptr;
}

// Does the writing between start and post commit. If it fails, the ring stays in place and
// ubifs_lpt_free disposes of it.
int ubifs_lpt_end_commit(ubifs_info* c)
{
    int err;

    if (!c->lpt_cnext)
        return 0;

    err = write_cnodes(c);
    if (err)
        return err;

    // Only the list handling needs the lock; the slow writes above run without it.
    mutex_guard g(&c->lp_mutex);
    free_obsolete_cnodes(c);

    return 0;
}

// Unmaps the emptied LEBs and, in the big model, collects until the next commit has enough room.
// It must follow end commit, because dirtying nodes relies on the commit list being empty.
int ubifs_lpt_post_commit(ubifs_info* c)
{
    int err;

    mutex_lock(&c->lp_mutex);
    err = lpt_tgc_end(c);
    if (err)
        goto out;
    if (c->big_lpt)
        while (need_write_all(c)) {
            mutex_unlock(&c->lp_mutex);
            err = lpt_gc(c);
            if (err)
                return err;
            mutex_lock(&c->lp_mutex);
        }
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

// Descends through the nnodes present in memory, reading nothing from flash, and sets *hght to the
// depth reached, with the root at 0. The bound on h stops the descent at the lowest nnodes, so a
// pnode is not returned.
static ubifs_nnode* first_nnode(ubifs_info* c, int* hght)
{
    ubifs_nnode* nnode;
    int h, i, found;

    nnode = c->nroot;
    *hght = 0;
    if (!nnode)
        return nullptr;
    for (h = 1; h < c->lpt_hght; h++) {
        found = 0;
        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            if (nnode->nbranch[i].nnode) {
                found = 1;
                nnode = nnode->nbranch[i].nnode;
                *hght = h;
                break;
            }
        }
        if (!found)
            break;
    }
    return nnode;
}

// Visits the nnodes in memory with children before parents: the leftmost deepest nnode below the
// next sibling, or the parent if there is none. *hght must be the depth of the given nnode, as it
// limits the descent; with lpt_hght 3 the lowest nnodes are at depth 2.
static ubifs_nnode* next_nnode(ubifs_info* c, ubifs_nnode* nnode, int* hght)
{
    ubifs_nnode* parent;
    int iip, h, i, found;

    parent = nnode->parent;
    if (!parent)
        return nullptr;
    if (nnode->iip == UBIFS_LPT_FANOUT - 1) {
        *hght -= 1;
        return parent;
    }
    for (iip = nnode->iip + 1; iip < UBIFS_LPT_FANOUT; iip++) {
        nnode = parent->nbranch[iip].nnode;
        if (nnode)
            break;
    }
    if (!nnode) {
        *hght -= 1;
        return parent;
    }
    for (h = *hght + 1; h < c->lpt_hght; h++) {
        found = 0;
        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            if (nnode->nbranch[i].nnode) {
                found = 1;
                nnode = nnode->nbranch[i].nnode;
                *hght = h;
                break;
            }
        }
        if (!found)
            break;
    }
    return nnode;
}

// With wr_only set, only the buffers used for writing are released and the tree stays usable.
// Clearing each pointer allows a full call after a wr_only one, since freeing null does nothing.
void ubifs_lpt_free(ubifs_info* c, int wr_only)
{
    ubifs_nnode* nnode;
    int i, hght;

    // Free write-only things first.
    free_obsolete_cnodes(c); // Leftover from a failed commit.

    vfree(c->ltab_cmt);
    c->ltab_cmt = nullptr;
    vfree(c->lpt_buf);
    c->lpt_buf = nullptr;
    kfree(c->lsave);
    c->lsave = nullptr;

    if (wr_only)
        return;

    // Now free the rest.
    nnode = first_nnode(c, &hght);
    while (nnode) {
        // An nnode's children are freed when the walk reaches the nnode itself, after they have
        // been visited, so next_nnode can still read the parent of the current one. At the lowest
        // nnodes these pointers lead to pnodes.
        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            kfree(nnode->nbranch[i].nnode);
            nnode->nbranch[i].nnode = nullptr;
        }
        nnode = next_nnode(c, nnode, &hght);
    }
    for (i = 0; i < LPROPS_HEAP_CNT; i++) {
        kfree(c->lpt_heap[i].arr);
        c->lpt_heap[i].arr = nullptr;
    }
    kfree(c->dirty_idx.arr);
    c->dirty_idx.arr = nullptr;
    // The root is nobody's child, so the loop above does not free it.
    kfree(c->nroot);
    c->nroot = nullptr;
    vfree(c->ltab);
    c->ltab = nullptr;
    kfree(c->lpt_nod_buf);
    c->lpt_nod_buf = nullptr;
}

// Prints the nodes, padding and free space of each LPT LEB. It takes no lock, as layout_cnodes
// calls it with lp_mutex held.
void ubifs_dump_lpt_lebs(const ubifs_info* c)
{
    int i;

    printk(KERN_ERR "(pid %d) start dumping all LPT LEBs\n", current->tid);
    for (i = 0; i < c->lpt_lebs; i++) {
        int lnum = i + c->lpt_first, err, len = c->leb_size, node_type, node_num, node_len, offs;
        u8 *buf, *p;

        printk(KERN_ERR "(pid %d) start dumping LEB %d\n", current->tid, lnum);
        // A separate buffer is used because write_cnodes can get here while lpt_buf still holds
        // its packed data.
        buf = p = static_cast<u8*>(vmalloc(c->leb_size));
        if (!buf) {
            ubifs_err("cannot allocate memory to dump LPT");
            continue;
        }

        err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
        if (err)
            goto out;

        while (1) {
            offs = c->leb_size - len;
            if (!ubifs_lpt_is_a_node(c, p, len)) {
                int pad_len;

                pad_len = ALIGN(offs, c->min_io_size) - offs;
                if (pad_len) {
                    printk(KERN_DEBUG "LEB %d:%d, pad %d bytes\n", lnum, offs, pad_len);
                    p += pad_len;
                    len -= pad_len;
                    continue;
                }
                if (len)
                    printk(KERN_DEBUG "LEB %d:%d, free %d bytes\n", lnum, offs, len);
                break;
            }

            node_type = ubifs_lpt_node_type(c, p, &node_num);
            switch (node_type) {
            case UBIFS_LPT_PNODE: {
                node_len = c->pnode_sz;
                if (c->big_lpt)
                    printk(KERN_DEBUG "LEB %d:%d, pnode num %d\n", lnum, offs, node_num);
                else
                    printk(KERN_DEBUG "LEB %d:%d, pnode\n", lnum, offs);
                break;
            }
            case UBIFS_LPT_NNODE: {
                int j;
                ubifs_nnode nnode;

                // The length is set before unpacking, so that a node that fails to unpack is still
                // stepped over: the break below leaves only the switch.
                node_len = c->nnode_sz;
                if (c->big_lpt)
                    printk(KERN_DEBUG "LEB %d:%d, nnode num %d, ", lnum, offs, node_num);
                else
                    printk(KERN_DEBUG "LEB %d:%d, nnode, ", lnum, offs);
                err = ubifs_unpack_nnode(c, p, &nnode);
                if (err) {
                    printk(KERN_CONT "failed to unpack_node, error %d\n", err);
                    break;
                }
                for (j = 0; j < UBIFS_LPT_FANOUT; j++) {
                    printk(KERN_CONT "%d:%d", nnode.nbranch[j].lnum, nnode.nbranch[j].offs);
                    if (j != UBIFS_LPT_FANOUT - 1)
                        printk(KERN_CONT ", ");
                }
                printk(KERN_CONT "\n");
                break;
            }
            case UBIFS_LPT_LTAB:
                node_len = c->ltab_sz;
                printk(KERN_DEBUG "LEB %d:%d, ltab\n", lnum, offs);
                break;
            case UBIFS_LPT_LSAVE:
                node_len = c->lsave_sz;
                printk(KERN_DEBUG "LEB %d:%d, lsave len\n", lnum, offs);
                break;
            default:
                printk(KERN_ERR "UBIFS error (pid %d): dump_lpt_leb: LPT node type %d not recognized\n",
                       current->tid, node_type);
                // Without a known type there is no length to step over, so the rest of this LEB is
                // given up and the dump goes on with the next one.
                goto out;
            }

            p += node_len;
            len -= node_len;
        }

        printk(KERN_ERR "(pid %d) finish dumping LEB %d\n", current->tid, lnum);
    out:
        vfree(buf);
    }
    printk(KERN_ERR "(pid %d) finish dumping all LPT LEBs\n", current->tid);
}
