// The index commit: collect the dirty znodes, lay out their index nodes in
// the gaps of partly obsolete index LEBs or at the index head and in
// reserved empty LEBs, then write them while the journal runs again.
#include <drelm/vmalloc.h>

#include "ubifs.h"

// Turns the in-memory dirty znodes into on-flash index nodes in two phases. The start phase runs
// under tnc_mutex: it links the dirty znodes into a ring, reserves LEBs, and fixes the position of
// every znode. If reserving runs out of space, some nodes go into gaps of existing index LEBs, and
// those are written at once. The end phase writes the remaining nodes at the positions already
// fixed, then takes the mutex to dissolve the ring. c->cnext is the head of the ring and c->enext
// the first znode not placed in a gap, so both phases resume from the same point.
static int make_idx_node(ubifs_info* c, ubifs_idx_node* idx, ubifs_znode* znode, int lnum, int offs, int len)
{
    ubifs_znode* zp;
    int i, err;

    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = znode->child_cnt;
    idx->level = znode->level;
    for (i = 0; i < znode->child_cnt; i++) {
        ubifs_branch* br = ubifs_idx_branch(c, idx, i);
        ubifs_zbranch* zbr = &znode->zbranch[i];

        key_write_idx(c, &zbr->key, &br->key);
        br->lnum = zbr->lnum;
        br->offs = zbr->offs;
        br->len = zbr->len;
        if (!zbr->lnum || !zbr->len) {
            ubifs_err("bad ref in znode");
            ubifs_dump_znode(c, znode);
            if (zbr->znode)
                ubifs_dump_znode(c, zbr->znode);
        }
    }
    // This must follow the branch loop, because the node checksum covers the branches.
    ubifs_prepare_node(c, idx, len, 0);

    znode->lnum = lnum;
    znode->offs = offs;
    znode->len = len;

    // The error is kept until the end, so that the parent branch, the size and the dirty count
    // still match the new position when it is returned.
    err = insert_old_idx_znode(c, znode);

    zp = znode->parent;
    if (zp) {
        ubifs_zbranch* zbr;

        // The ring holds children before their parents, so the parent has not been serialised yet
        // and will pick up this new position when its own turn comes.
        zbr = &zp->zbranch[znode->iip];
        zbr->lnum = lnum;
        zbr->offs = offs;
        zbr->len = len;
    } else {
        c->zroot.lnum = lnum;
        c->zroot.offs = offs;
        c->zroot.len = len;
    }
    c->calc_idx_sz += ALIGN(len, 8);

    atomic_long_dec(&c->dirty_zn_cnt);

    ubifs_assert(ubifs_zn_dirty(znode));
    ubifs_assert(ubifs_zn_cow(znode));

    // The mutex is held: plain clears suffice.
    __clear_bit(DIRTY_ZNODE, &znode->flags);
    __clear_bit(COW_ZNODE, &znode->flags);

    return err;
}

// Places as many pending znodes as fit into one gap of the LEB image in c->ileb_buf and pads what
// is left. Returns the number of nodes placed or a negative error, and adds the padding to *dirt.
// It advances c->enext, so the next gap continues with the next znode.
static int fill_gap(ubifs_info* c, int lnum, int gap_start, int gap_end, int* dirt)
{
    int len, gap_remains, gap_pos, written, pad_len;

    ubifs_assert((gap_start & 7) == 0);
    ubifs_assert((gap_end & 7) == 0);
    ubifs_assert(gap_end >= gap_start);

    gap_remains = gap_end - gap_start;
    // For an empty gap at the end of the LEB this leaves c->ileb_len as the caller set it.
    if (!gap_remains)
        return 0;
    gap_pos = gap_start;
    written = 0;
    while (c->enext) {
        len = ubifs_idx_node_sz(c, c->enext->child_cnt);
        // gap_remains is a multiple of 8, so a length below it still fits after alignment: a node
        // of 188 bytes in a gap of 192 takes all 192.
        if (len < gap_remains) {
            ubifs_znode* znode = c->enext;
            const int alen = ALIGN(len, 8);
            int err;

            ubifs_assert(alen <= gap_remains);
            err = make_idx_node(c, reinterpret_cast<ubifs_idx_node*>(static_cast<u8*>(c->ileb_buf) + gap_pos),
                                znode, lnum, gap_pos, len);
            if (err)
                return err;
            gap_remains -= alen;
            gap_pos += alen;
            c->enext = znode->cnext;
            // The ring has come back to its head, so nothing is left to place; null tells the
            // later steps that there is no work for the index head.
            if (c->enext == c->cnext)
                c->enext = nullptr;
            written += 1;
        } else
            break;
    }
    // Space after the last node can stay free rather than become dirt. With gap_pos at 5000 and a
    // minimum I/O size of 2048, ileb_len becomes 6144, 1144 bytes are padded, and the rest of the
    // LEB is not written.
    if (gap_end == c->leb_size) {
        c->ileb_len = ALIGN(gap_pos, c->min_io_size);
        // Pad to the end of the minimum I/O unit only.
        pad_len = c->ileb_len - gap_pos;
    } else
        // Pad the whole gap.
        pad_len = gap_remains;
    ubifs_pad(c, static_cast<u8*>(c->ileb_buf) + gap_pos, pad_len);
    *dirt += pad_len;
    return written;
}

// Looks up a position in the old-index tree, which is ordered by LEB number and then by offset.
// Returns 1 if it is there and 0 if not.
static int find_old_idx(ubifs_info* c, int lnum, int offs)
{
    ubifs_old_idx* o;
    rb_node* p;

    p = c->old_idx.rb_node;
    while (p) {
        o = rb_entry(p, ubifs_old_idx, rb);
        if (lnum < o->lnum)
            p = p->rb_left;
        else if (lnum > o->lnum)
            p = p->rb_right;
        else if (offs < o->offs)
            p = p->rb_left;
        else if (offs > o->offs)
            p = p->rb_right;
        else
            return 1;
    }
    return 0;
}

// Whether an index node on flash is used by the index being committed:
// in use when in the TNC and clean, obsolete when neither in the TNC nor
// in the old-index tree.
static int is_idx_node_in_use(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs)
{
    int ret;

    ret = is_idx_node_in_tnc(c, key, level, lnum, offs);
    if (ret < 0)
        return ret;
    // A node that has left the TNC may still belong to the index of the last commit, which is
    // needed if power is lost before this commit completes. It must not be overwritten.
    if (ret == 0)
        if (find_old_idx(c, lnum, offs))
            return 1;
    return ret;
}

// Picks one dirty index LEB, reads it into c->ileb_buf, overwrites the obsolete stretches with new
// nodes and writes the image back. *p receives the LEB number before anything can fail later.
// Returns the number of nodes placed, which may be 0.
static int layout_leb_in_gaps(ubifs_info* c, int* p)
{
    ubifs_scan_leb* sleb;
    ubifs_scan_node* snod;
    int lnum, dirt = 0, gap_start, gap_end, err, written, tot_written;

    tot_written = 0;
    lnum = ubifs_find_dirty_idx_leb(c);
    if (lnum < 0)
        return lnum;
    *p = lnum;
    sleb = ubifs_scan(c, lnum, 0, c->ileb_buf, 0);
    c->ileb_len = 0;
    if (IS_ERR(sleb))
        return PTR_ERR(sleb);
    gap_start = 0;
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        ubifs_idx_node* idx;
        int in_use, level;

        ubifs_assert(snod->type == UBIFS_IDX_NODE);
        idx = static_cast<ubifs_idx_node*>(snod->node);
        key_read(c, ubifs_idx_key(c, idx), &snod->key);
        level = idx->level;
        // The key and level are read from the buffer before fill_gap runs. That call writes no
        // further than this node's offset, so the nodes still to be examined stay intact.
        in_use = is_idx_node_in_use(c, &snod->key, level, lnum, snod->offs);
        if (in_use < 0) {
            ubifs_scan_destroy(sleb);
            return in_use;
        }
        if (in_use) {
            // A node with result 1 stays in place for now but is counted as dirt in the LEB's new
            // properties.
            if (in_use == 1)
                dirt += ALIGN(snod->len, 8);
            // The node ends the current gap.
            gap_end = snod->offs;
            written = fill_gap(c, lnum, gap_start, gap_end, &dirt);
            if (written < 0) {
                ubifs_scan_destroy(sleb);
                return written;
            }
            tot_written += written;
            // Obsolete nodes do not move gap_start, so neighbouring ones merge into one larger
            // gap. Two adjacent nodes in use give a gap of zero length, which fill_gap skips.
            gap_start = ALIGN(snod->offs + snod->len, 8);
        }
    }
    ubifs_scan_destroy(sleb);
    // This default holds when the last node in use ends exactly at the LEB end, because fill_gap
    // then returns before setting the length. The free space below then comes out as 0.
    c->ileb_len = c->leb_size;
    gap_end = c->leb_size;
    written = fill_gap(c, lnum, gap_start, gap_end, &dirt);
    if (written < 0)
        return written;
    tot_written += written;
    // With no node placed the LEB is not rewritten. The caller still keeps it in gap_lebs, so it
    // is handed back at the end of the commit.
    if (tot_written == 0) {
        ubifs_lprops lp;

        err = ubifs_read_one_lp(c, lnum, &lp);
        if (err)
            return err;
        if (lp.free == c->leb_size) {
            // An empty LEB from the GC'd index list: only the properties.
            err = ubifs_change_one_lp(c, lnum, c->leb_size - c->ileb_len, dirt, 0, 0, 0);
            if (err)
                return err;
        }
        return 0;
    }

    err = ubifs_change_one_lp(c, lnum, c->leb_size - c->ileb_len, dirt, 0, 0, 0);
    if (err)
        return err;
    // The LEB is replaced atomically, so the nodes still in use survive a power cut during the
    // rewrite.
    err = ubifs_leb_change(c, lnum, c->ileb_buf, c->ileb_len);
    if (err)
        return err;
    return tot_written;
}

// A pessimistic number of LEBs for cnt index nodes of the maximum size.
static int get_leb_cnt(ubifs_info* c, int cnt)
{
    int d;

    // Nodes that fit behind the index head need no new LEB. With LEBs of 131072 bytes, the head at
    // 129024 and nodes of at most 192 bytes, 10 fit there. Of 700 nodes 690 remain, at 682 per
    // LEB, which gives 2 LEBs.
    cnt -= (c->leb_size - c->ihead_offs) / c->max_idx_node_sz;
    if (cnt < 0)
        cnt = 0;
    d = c->leb_size / c->max_idx_node_sz;
    return DIV_ROUND_UP(cnt, d);
}

// Used when not enough empty LEBs could be reserved. It fills one dirty index LEB after another
// until the remaining znodes fit, by the pessimistic count, in the LEBs that were obtained. The
// LEBs used are listed in c->gap_lebs, ended by -1, for return_gap_lebs.
static int layout_in_gaps(ubifs_info* c, int cnt)
{
    int err, leb_needed_cnt, written, *p;

    // One extra slot is for the terminating -1. GFP_NOFS keeps memory reclaim from re-entering the
    // filesystem while the commit holds tnc_mutex.
    c->gap_lebs = static_cast<int*>(kmalloc(sizeof(int) * (c->lst.idx_lebs + 1), GFP_NOFS));
    if (!c->gap_lebs)
        return -ENOMEM;

    p = c->gap_lebs;
    do {
        ubifs_assert(p < c->gap_lebs + c->lst.idx_lebs);
        written = layout_leb_in_gaps(c, p);
        if (written < 0) {
            err = written;
            if (err != -ENOSPC) {
                kfree(c->gap_lebs);
                c->gap_lebs = nullptr;
                return err;
            }
            // Nothing left to fill: go on with what there is.
            ubifs_warn("out of space");
            ubifs_dump_budg(c, &c->bi);
            ubifs_dump_lprops(c);
            break;
        }
        p++;
        cnt -= written;
        leb_needed_cnt = get_leb_cnt(c, cnt);
    } while (leb_needed_cnt > c->ileb_cnt);

    *p = -1;
    return 0;
}

// Assigns positions to the znodes left in the ring, starting at the index head and going on
// through c->ilebs, without writing any node. write_index later repeats the same arithmetic and
// refuses a znode whose position differs, so the two loops must be changed together.
static int layout_in_empty_space(ubifs_info* c)
{
    ubifs_znode *znode, *cnext, *zp;
    int lnum, offs, len, next_len, buf_len, buf_offs, used, avail;
    int wlen, blen, err;

    cnext = c->enext;
    if (!cnext)
        return 0;

    lnum = c->ihead_lnum;
    buf_offs = c->ihead_offs;

    buf_len = ubifs_idx_node_sz(c, c->fanout);
    buf_len = ALIGN(buf_len, c->min_io_size);
    used = 0;
    avail = buf_len;

    // Start in a fresh LEB when the first node does not fit.
    next_len = ubifs_idx_node_sz(c, cnext->child_cnt);
    if (buf_offs + next_len > c->leb_size)
        lnum = -1;

    while (1) {
        znode = cnext;

        len = ubifs_idx_node_sz(c, znode->child_cnt);

        if (lnum == -1) {
            if (c->ileb_nxt >= c->ileb_cnt) {
                ubifs_err("out of space");
                return -ENOSPC;
            }
            lnum = c->ilebs[c->ileb_nxt++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }

        offs = buf_offs + used;

        znode->lnum = lnum;
        znode->offs = offs;
        znode->len = len;

        zp = znode->parent;
        if (zp) {
            ubifs_zbranch* zbr;
            int i;

            i = znode->iip;
            zbr = &zp->zbranch[i];
            zbr->lnum = lnum;
            zbr->offs = offs;
            zbr->len = len;
        } else {
            c->zroot.lnum = lnum;
            c->zroot.offs = offs;
            c->zroot.len = len;
        }
        c->calc_idx_sz += ALIGN(len, 8);

        // The counter drops here, although the dirty flag of these znodes stays set until
        // write_index has serialised them.
        atomic_long_dec(&c->dirty_zn_cnt);

        cnext = znode->cnext;
        if (cnext == c->cnext)
            next_len = 0;
        else
            next_len = ubifs_idx_node_sz(c, cnext->child_cnt);

        // Update the buffer positions.
        wlen = used + len;
        used += ALIGN(len, 8);
        avail -= ALIGN(len, 8);

        // Nodes gather in the buffer while there is room in both the buffer and the LEB.
        if (next_len != 0 && buf_offs + used + next_len <= c->leb_size && avail > 0)
            continue;

        // A full buffer is flushed by exactly buf_len and the excess carries over. With a buffer
        // of 2048 and nodes taking 192 each, the eleventh brings used to 2112; 2048 are flushed
        // and 64 remain at the start of the next unit. Otherwise the LEB or the ring ends here,
        // and the length is rounded up to the I/O unit.
        if (avail <= 0 && next_len && buf_offs + used + next_len <= c->leb_size)
            blen = buf_len;
        else
            blen = ALIGN(wlen, c->min_io_size);

        // The unit is complete.
        buf_offs += blen;
        if (next_len) {
            if (buf_offs + next_len > c->leb_size) {
                // blen - used is the padding behind the last node, which is accounted as dirt.
                err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
                if (err)
                    return err;
                lnum = -1;
            }
            used -= blen;
            if (used < 0)
                used = 0;
            avail = buf_len - used;
            continue;
        }
        err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
        if (err)
            return err;
        break;
    }

    // Remembered so that write_index can check that it ends at the same place; the real index head
    // does not move yet.
    c->dbg->new_ihead_lnum = lnum;
    c->dbg->new_ihead_offs = buf_offs;

    return 0;
}

static int layout_commit(ubifs_info* c, int no_space, int cnt)
{
    int err;

    if (no_space) {
        err = layout_in_gaps(c, cnt);
        if (err)
            return err;
    }
    err = layout_in_empty_space(c);
    return err;
}

// Descends to the first dirty znode that has no dirty child in memory, taking the leftmost dirty
// child at each level. Returns null when neither the given znode nor a child of it is dirty.
static ubifs_znode* find_first_dirty(ubifs_znode* znode)
{
    int i, cont;

    if (!znode)
        return nullptr;

    while (1) {
        if (znode->level == 0) {
            if (ubifs_zn_dirty(znode))
                return znode;
            return nullptr;
        }
        cont = 0;
        for (i = 0; i < znode->child_cnt; i++) {
            ubifs_zbranch* zbr = &znode->zbranch[i];

            if (zbr->znode && ubifs_zn_dirty(zbr->znode)) {
                znode = zbr->znode;
                cont = 1;
                break;
            }
        }
        if (!cont) {
            if (ubifs_zn_dirty(znode))
                return znode;
            return nullptr;
        }
    }
}

// Gives the successor in a children-first walk: the first dirty znode below a later sibling, or
// else the parent.
static ubifs_znode* find_next_dirty(ubifs_znode* znode)
{
    int n = znode->iip + 1;

    znode = znode->parent;
    if (!znode)
        return nullptr;
    for (; n < znode->child_cnt; n++) {
        ubifs_zbranch* zbr = &znode->zbranch[n];

        if (zbr->znode && ubifs_zn_dirty(zbr->znode))
            return find_first_dirty(zbr->znode);
    }
    // The parent is returned without testing its flag. This relies on the rule that a dirty znode
    // has dirty ancestors.
    return znode;
}

// Links the dirty znodes into a ring through cnext and returns their number. For a dirty root with
// dirty leaves A and B the order is A, B, root, so that each child's position is known before its
// parent is written.
static int get_znodes_to_commit(ubifs_info* c)
{
    ubifs_znode *znode, *cnext;
    int cnt = 0;

    c->cnext = find_first_dirty(c->zroot.znode);
    znode = c->enext = c->cnext;
    if (!znode)
        return 0;
    cnt += 1;
    while (1) {
        ubifs_assert(!ubifs_zn_cow(znode));
        // Marks the znode as being under commit, so that a later change has to work on a copy
        // rather than alter what is about to be written.
        __set_bit(COW_ZNODE, &znode->flags);
        znode->alt = 0;
        cnext = find_next_dirty(znode);
        if (!cnext) {
            // The last znode points back to the first. The other loops detect the end by comparing
            // with c->cnext, not by a null pointer.
            znode->cnext = c->cnext;
            break;
        }
        znode->cnext = cnext;
        znode = cnext;
        cnt += 1;
    }
    ubifs_assert(cnt == atomic_long_read(&c->dirty_zn_cnt));
    return cnt;
}

// Reserves empty LEBs for cnt nodes by the pessimistic estimate. On failure the LEBs already
// obtained stay in c->ilebs and are counted in c->ileb_cnt, so that after -ENOSPC the gap method
// can still use them.
static int alloc_idx_lebs(ubifs_info* c, int cnt)
{
    int i, leb_cnt, lnum;

    c->ileb_cnt = 0;
    c->ileb_nxt = 0;
    leb_cnt = get_leb_cnt(c, cnt);
    if (!leb_cnt)
        return 0;
    c->ilebs = static_cast<int*>(kmalloc(leb_cnt * sizeof(int), GFP_NOFS));
    if (!c->ilebs)
        return -ENOMEM;
    for (i = 0; i < leb_cnt; i++) {
        lnum = ubifs_find_free_leb_for_idx(c);
        if (lnum < 0)
            return lnum;
        c->ilebs[c->ileb_cnt++] = lnum;
    }
    return 0;
}

// Gives back the reserved LEBs that the layout did not reach, those from ileb_nxt on. It goes on
// after a failure and returns the first error.
static int free_unused_idx_lebs(ubifs_info* c)
{
    int i, err = 0, lnum, er;

    for (i = c->ileb_nxt; i < c->ileb_cnt; i++) {
        lnum = c->ilebs[i];
        er = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX | LPROPS_TAKEN, 0);
        if (!err)
            err = er;
    }
    return err;
}

static int free_idx_lebs(ubifs_info* c)
{
    int err;

    err = free_unused_idx_lebs(c);
    kfree(c->ilebs);
    c->ilebs = nullptr;
    return err;
}

// First half of the commit, run entirely under tnc_mutex. On success every dirty znode has its new
// position and zroot holds a copy of the new root reference. With no dirty znodes c->cnext stays
// null, which makes ubifs_tnc_end_commit return at once.
int ubifs_tnc_start_commit(ubifs_info* c, ubifs_zbranch* zroot)
{
    int err = 0, cnt;

    mutex_guard g(&c->tnc_mutex);
    err = dbg_check_tnc(c, 1);
    if (err)
        return err;
    cnt = get_znodes_to_commit(c);
    if (cnt != 0) {
        int no_space = 0;

        err = alloc_idx_lebs(c, cnt);
        // Lack of empty LEBs is not fatal here; it switches the layout to filling gaps first.
        if (err == -ENOSPC)
            no_space = 1;
        else if (err)
            goto out_free;
        err = layout_commit(c, no_space, cnt);
        if (err)
            goto out_free;
        ubifs_assert(atomic_long_read(&c->dirty_zn_cnt) == 0);
        err = free_unused_idx_lebs(c);
        if (err)
            return err;
    }
    // The gap search consults the old-index tree, so it can be dropped only after the layout is
    // done.
    destroy_old_idx(c);
    // Copied after the layout, because placing the root znode updates c->zroot.
    memcpy(zroot, &c->zroot, sizeof(ubifs_zbranch));

    err = ubifs_save_dirty_idx_lnums(c);
    if (err)
        return err;

    spin_lock(&c->space_lock);
    // The new index size; budgeting counts from here.
    ubifs_assert(c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    c->bi.old_idx_sz = c->calc_idx_sz;
    c->bi.uncommitted_idx = 0;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    spin_unlock(&c->space_lock);

    return 0;

out_free:
    free_idx_lebs(c);
    return err;
}

// Clears the taken flag of the LEBs used for gap filling, walking the list up to its -1. Without a
// gap layout there is no list and nothing to do.
static int return_gap_lebs(ubifs_info* c)
{
    int *p, err;

    if (!c->gap_lebs)
        return 0;

    for (p = c->gap_lebs; *p != -1; p++) {
        err = ubifs_change_one_lp(c, *p, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            return err;
    }

    kfree(c->gap_lebs);
    c->gap_lebs = nullptr;
    return 0;
}

// Serialises the remaining znodes through c->cbuf and writes them at the positions chosen by
// layout_in_empty_space. It runs without tnc_mutex; the copy-on-write flag keeps each znode stable
// until its contents are in the buffer.
static int write_index(ubifs_info* c)
{
    ubifs_idx_node* idx;
    ubifs_znode *znode, *cnext;
    int i, lnum, offs, len, next_len, buf_len, buf_offs, used;
    int avail, wlen, err, lnum_pos = 0, blen, nxt_offs;

    cnext = c->enext;
    if (!cnext)
        return 0;

    lnum = c->ihead_lnum;
    buf_offs = c->ihead_offs;

    buf_len = ALIGN(c->max_idx_node_sz, c->min_io_size);
    used = 0;
    avail = buf_len;

    next_len = ubifs_idx_node_sz(c, cnext->child_cnt);
    if (buf_offs + next_len > c->leb_size) {
        // The old head LEB has no room for the first node, so it is released before moving to a
        // reserved one.
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
        if (err)
            return err;
        lnum = -1;
    }

    while (1) {
        cond_resched();

        znode = cnext;
        idx = reinterpret_cast<ubifs_idx_node*>(static_cast<u8*>(c->cbuf) + used);

        idx->ch.node_type = UBIFS_IDX_NODE;
        idx->child_cnt = znode->child_cnt;
        idx->level = znode->level;
        for (i = 0; i < znode->child_cnt; i++) {
            ubifs_branch* br = ubifs_idx_branch(c, idx, i);
            ubifs_zbranch* zbr = &znode->zbranch[i];

            key_write_idx(c, &zbr->key, &br->key);
            br->lnum = zbr->lnum;
            br->offs = zbr->offs;
            br->len = zbr->len;
            if (!zbr->lnum || !zbr->len) {
                ubifs_err("bad ref in znode");
                ubifs_dump_znode(c, znode);
                if (zbr->znode)
                    ubifs_dump_znode(c, zbr->znode);
            }
        }
        len = ubifs_idx_node_sz(c, znode->child_cnt);
        ubifs_prepare_node(c, idx, len, 0);

        if (lnum == -1) {
            lnum = c->ilebs[lnum_pos++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        offs = buf_offs + used;

        // The parent was given the position from the layout, so writing the node anywhere else
        // would leave a wrong reference in the index.
        if (lnum != znode->lnum || offs != znode->offs || len != znode->len) {
            ubifs_err("inconsistent znode posn");
            return -EINVAL;
        }

        // The link must be read before the flags are cleared, since the znode may not be touched
        // after that.
        cnext = znode->cnext;

        ubifs_assert(ubifs_zn_dirty(znode));
        ubifs_assert(ubifs_zn_cow(znode));

        // Clear dirty before copy-on-write, so that whoever sees the
        // znode not under commit also sees it clean.
        clear_bit(DIRTY_ZNODE, &znode->flags);
        smp_mb();
        clear_bit(COW_ZNODE, &znode->flags);
        smp_mb();

        // The znode may be changed or freed from here on.

        wlen = used + len;
        used += ALIGN(len, 8);
        avail -= ALIGN(len, 8);

        if (cnext == c->cnext)
            next_len = 0;
        else
            next_len = ubifs_idx_node_sz(c, cnext->child_cnt);

        // Computed before used and buf_offs change, so the same value decides both the flush below
        // and the move to a new LEB.
        nxt_offs = buf_offs + used + next_len;
        if (next_len && nxt_offs <= c->leb_size) {
            if (avail > 0)
                continue;
            else
                blen = buf_len;
        } else {
            // The last node may end off an 8-byte boundary; padding starts at the aligned end and
            // fills the I/O unit.
            wlen = ALIGN(wlen, 8);
            blen = ALIGN(wlen, c->min_io_size);
            ubifs_pad(c, static_cast<u8*>(c->cbuf) + wlen, blen - wlen);
        }

        err = ubifs_leb_write(c, lnum, c->cbuf, buf_offs, blen);
        if (err)
            return err;

        buf_offs += blen;
        if (next_len) {
            if (nxt_offs > c->leb_size) {
                err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
                if (err)
                    return err;
                lnum = -1;
            }
            used -= blen;
            if (used < 0)
                used = 0;
            avail = buf_len - used;
            // Moves the tail beyond the flushed part to the front of the buffer, where the next
            // node is appended to it.
            memmove(c->cbuf, static_cast<u8*>(c->cbuf) + blen, used);
            continue;
        }
        break;
    }

    if (lnum != c->dbg->new_ihead_lnum || buf_offs != c->dbg->new_ihead_offs) {
        ubifs_err("inconsistent ihead");
        return -EINVAL;
    }

    // The head advances only after all the writes have succeeded and the end matches the layout.
    c->ihead_lnum = lnum;
    c->ihead_offs = buf_offs;

    return 0;
}

// Dissolves the ring from c->cnext, so it also covers the znodes placed in gaps. Obsolete znodes
// are freed; the others leave the ring and are counted as clean.
static void free_obsolete_znodes(ubifs_info* c)
{
    ubifs_znode *znode, *cnext;

    cnext = c->cnext;
    do {
        znode = cnext;
        // The link is read first because the znode may be freed just below.
        cnext = znode->cnext;
        if (ubifs_zn_obsolete(znode))
            kfree(znode);
        else {
            znode->cnext = nullptr;
            atomic_long_inc(&c->clean_zn_cnt);
            atomic_long_inc(&ubifs_clean_zn_cnt);
        }
    } while (cnext != c->cnext);
}

// Second half of the commit. Gap LEBs are released, the index is written without the mutex, and
// the ring is then taken apart under it.
int ubifs_tnc_end_commit(ubifs_info* c)
{
    int err;

    if (!c->cnext)
        return 0;

    err = return_gap_lebs(c);
    if (err)
        return err;

    err = write_index(c);
    if (err)
        return err;

    mutex_guard g(&c->tnc_mutex);

    free_obsolete_znodes(c);

    // Cleared after the walk, which uses c->cnext as its end marker. Null then means that no
    // commit list exists.
    c->cnext = nullptr;
    kfree(c->ilebs);
    c->ilebs = nullptr;

    return 0;
}
