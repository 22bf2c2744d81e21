// The LEB-properties tree in memory: nodes read on demand, lookups for
// reading and for update with copy-on-write under commit, dirt accounting
// of the tree's own LEBs, set-up at mount and the scan used by LEB search.
#include <drelm/vmalloc.h>

#include "ubifs.h"

static int read_pnode(ubifs_info* c, ubifs_nnode* parent, int iip);

// Reads one nnode, or the root when parent is null, and links it into the tree. The link is made
// last, so a node that fails to read or validate is freed without having been reachable.
int ubifs_read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = nullptr;
    ubifs_nnode* nnode = nullptr;
    // This one buffer also serves the pnode and scan reads, so these must not run at the same
    // time.
    void* buf = c->lpt_nod_buf;
    int err, lnum, offs;

    if (parent) {
        branch = &parent->nbranch[iip];
        lnum = branch->lnum;
        offs = branch->offs;
    } else {
        lnum = c->lpt_lnum;
        offs = c->lpt_offs;
    }
    nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_NOFS));
    if (!nnode) {
        err = -ENOMEM;
        goto out;
    }
    if (lnum == 0) {
        // This nnode was never written: it describes only empty LEBs.
        if (c->big_lpt)
            nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    } else {
        err = ubifs_leb_read(c, lnum, buf, offs, c->nnode_sz, 1);
        if (err)
            goto out;
        err = ubifs_unpack_nnode(c, buf, nnode);
        if (err)
            goto out;
    }
    err = ubifs_validate_nnode(c, nnode, parent, iip);
    if (err)
        goto out;
    // Without big_lpt the number follows from the node's position. With it, the calculation above
    // covers only unwritten nodes, and the others rely on unpacking for their number.
    if (!c->big_lpt)
        nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    if (parent) {
        branch->nnode = nnode;
        nnode->level = parent->level - 1;
    } else {
        c->nroot = nnode;
        // Levels count down from lpt_hght at the root, one less for each step towards the leaves.
        nnode->level = c->lpt_hght;
    }
    nnode->parent = parent;
    nnode->iip = iip;
    return 0;

out:
    ubifs_err("error %d reading nnode at %d:%d", err, lnum, offs);
    dump_stack();
    kfree(nnode);
    return err;
}

// Reads one pnode, links it to its parent and puts its records into their categories. From then on
// the heaps and lists point into this memory, so it cannot be freed without taking the records
// out.
static int read_pnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch;
    ubifs_pnode* pnode = nullptr;
    void* buf = c->lpt_nod_buf;
    int err, lnum, offs;

    branch = &parent->nbranch[iip];
    lnum = branch->lnum;
    offs = branch->offs;
    pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_NOFS));
    if (!pnode)
        return -ENOMEM;

    if (lnum == 0) {
        // A never-written pnode describes empty LEBs.
        int i;

        if (c->big_lpt)
            pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            ubifs_lprops* lprops = &pnode->lprops[i];

            // The zeroed allocation already gives dirty 0 and no flags, so these records come out
            // as LPROPS_EMPTY.
            lprops->free = c->leb_size;
            lprops->flags = ubifs_categorize_lprops(c, lprops);
        }
    } else {
        err = ubifs_leb_read(c, lnum, buf, offs, c->pnode_sz, 1);
        if (err)
            goto out;
        err = ubifs_unpack_pnode(c, buf, pnode);
        if (err)
            goto out;
    }
    err = ubifs_validate_pnode(c, pnode, parent, iip);
    if (err)
        goto out;
    if (!c->big_lpt)
        pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
    branch->pnode = pnode;
    pnode->parent = parent;
    pnode->iip = iip;
    // Set the LEB numbers and categorise the entries.
    {
        int i;
        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            ubifs_lprops* const lprops = &pnode->lprops[i];
            // A pnode covers consecutive LEBs. With a fanout of 4, pnode 3 and main_first 10 give
            // LEBs 22 to 25.
            int lnum_i = (pnode->num << UBIFS_LPT_FANOUT_SHIFT) + i + c->main_first;

            // The last pnode can reach past the end of the volume. Those entries get no number,
            // and loops elsewhere stop at lnum 0.
            if (lnum_i >= c->leb_cnt)
                break;
            lprops->lnum = lnum_i;
            ubifs_add_to_cat(c, lprops, lprops->flags & LPROPS_CAT_MASK);
        }
        c->pnodes_have += 1;
    }
    return 0;

out:
    ubifs_err("error %d reading pnode at %d:%d", err, lnum, offs);
    ubifs_dump_pnode(c, pnode, parent, iip);
    dump_stack();
    ubifs_err("calc num: %d", ubifs_calc_pnode_num_from_parent(c, parent, iip));
    kfree(pnode);
    return err;
}

// Loads the space table of the LPT's own LEBs through a temporary buffer, which is freed on
// success and on failure.
static int read_ltab(ubifs_info* c)
{
    int err;
    void* buf = vmalloc(c->ltab_sz);
    if (!buf)
        return -ENOMEM;
    err = ubifs_leb_read(c, c->ltab_lnum, buf, c->ltab_offs, c->ltab_sz, 1);
    if (err)
        goto out;
    err = ubifs_unpack_ltab(c, buf);
out:
    vfree(buf);
    return err;
}

// Loads the list of saved LEB numbers and looks each of them up. The node buffer and the heaps
// must exist by then, because the look-ups read and categorise pnodes.
static int read_lsave(ubifs_info* c)
{
    int err, i;
    void* buf = vmalloc(c->lsave_sz);
    if (!buf)
        return -ENOMEM;
    err = ubifs_leb_read(c, c->lsave_lnum, buf, c->lsave_offs, c->lsave_sz, 1);
    if (err)
        goto out;
    err = ubifs_unpack_lsave(c, buf);
    if (err)
        goto out;
    for (i = 0; i < c->lsave_cnt; i++) {
        int lnum = c->lsave[i];
        ubifs_lprops* lprops;

        // The pnodes of the saved LEBs come into memory at once, so that
        // their LEBs are categorised from the start.
        if (lnum >= c->leb_cnt)
            continue;
        lprops = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lprops)) {
            err = PTR_ERR(lprops);
            goto out;
        }
    }
out:
    vfree(buf);
    return err;
}

// Returns the child from memory or reads it first. Failure comes back as an error pointer, not as
// null.
ubifs_nnode* ubifs_get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    ubifs_nnode* nnode = branch->nnode;
    int err;

    if (nnode)
        return nnode;
    err = ubifs_read_nnode(c, parent, iip);
    if (err)
        return static_cast<ubifs_nnode*>(ERR_PTR(err));
    return branch->nnode;
}

ubifs_pnode* ubifs_get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch = &parent->nbranch[iip];
    ubifs_pnode* pnode = branch->pnode;
    int err;

    if (pnode)
        return pnode;
    err = read_pnode(c, parent, iip);
    if (err)
        return static_cast<ubifs_pnode*>(ERR_PTR(err));
    return branch->pnode;
}

// Finds the record of a main-area LEB for reading; the range of lnum is not checked. The pointer
// leads into the tree and goes stale once the pnode is copied for a change.
ubifs_lprops* ubifs_lpt_lookup(ubifs_info* c, int lnum)
{
    int err, i, h, iip, shft;
    ubifs_nnode* nnode;
    ubifs_pnode* pnode;

    if (!c->nroot) {
        err = ubifs_read_nnode(c, nullptr, 0);
        if (err)
            return static_cast<ubifs_lprops*>(ERR_PTR(err));
    }
    nnode = c->nroot;
    i = lnum - c->main_first;
    // Each level uses one group of bits of the LEB index. With fanout 4 and height 2, index 27
    // takes child 1 of the root (27 >> 4), child 2 below it ((27 >> 2) & 3) and record 3 of that
    // pnode.
    shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (h = 1; h < c->lpt_hght; h++) {
        iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_lprops*>(nnode);
    }
    iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
    pnode = ubifs_get_pnode(c, nnode, iip);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_lprops*>(pnode);
    iip = (i & (UBIFS_LPT_FANOUT - 1));
    return &pnode->lprops[iip];
}

// Makes an nnode ready for change and returns the one to use, which is a new copy if a commit
// still needs the old contents.
ubifs_nnode* dirty_cow_nnode(ubifs_info* c, ubifs_nnode* nnode)
{
    ubifs_nnode* n;
    int i;

    if (!test_bit(COW_CNODE, &nnode->flags)) {
        // Not being committed: change in place.
        if (!test_and_set_bit(DIRTY_CNODE, &nnode->flags)) {
            c->dirty_nn_cnt += 1;
            ubifs_add_nnode_dirt(c, nnode);
        }
        return nnode;
    }

    n = static_cast<ubifs_nnode*>(kmalloc(sizeof(ubifs_nnode), GFP_NOFS));
    if (unlikely(!n))
        return static_cast<ubifs_nnode*>(ERR_PTR(-ENOMEM));

    memcpy(n, nnode, sizeof(ubifs_nnode));
    // The copy is not part of the running commit, so it must not keep the old node's commit link
    // or its COW mark.
    n->cnext = nullptr;
    __set_bit(DIRTY_CNODE, &n->flags);
    __clear_bit(COW_CNODE, &n->flags);

    // Children already in memory still point at the old node. Without this step, later changes
    // below would update the links of an obsolete parent.
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        ubifs_nbranch* branch = &n->nbranch[i];

        if (branch->cnode)
            branch->cnode->parent = n;
    }

    ubifs_assert(!test_bit(OBSOLETE_CNODE, &nnode->flags));
    // The old node is only marked, not freed, because the commit is still working with it.
    __set_bit(OBSOLETE_CNODE, &nnode->flags);

    c->dirty_nn_cnt += 1;
    ubifs_add_nnode_dirt(c, nnode);
    if (nnode->parent)
        nnode->parent->nbranch[n->iip].nnode = n;
    else
        c->nroot = n;
    return n;
}

// The pnode's present place on flash is recorded in its parent's branch; a new version will be
// written elsewhere, so that space becomes dirt.
static void add_pnode_dirt(ubifs_info* c, ubifs_pnode* pnode)
{
    ubifs_add_lpt_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

// The pnode counterpart of dirty_cow_nnode(). The parent must have been made dirty first, since
// the link to the copy is stored in it.
ubifs_pnode* dirty_cow_pnode(ubifs_info* c, ubifs_pnode* pnode)
{
    ubifs_pnode* p;
    int i;

    if (!test_bit(COW_CNODE, &pnode->flags)) {
        if (!test_and_set_bit(DIRTY_CNODE, &pnode->flags)) {
            c->dirty_pn_cnt += 1;
            add_pnode_dirt(c, pnode);
        }
        return pnode;
    }

    p = static_cast<ubifs_pnode*>(kmalloc(sizeof(ubifs_pnode), GFP_NOFS));
    if (unlikely(!p))
        return static_cast<ubifs_pnode*>(ERR_PTR(-ENOMEM));

    memcpy(p, pnode, sizeof(ubifs_pnode));
    p->cnext = nullptr;
    __set_bit(DIRTY_CNODE, &p->flags);
    __clear_bit(COW_CNODE, &p->flags);
    // The categories now point at the copy's entries.
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        if (pnode->lprops[i].lnum == 0 && i > 0)
            break;
        if (!pnode->lprops[i].lnum)
            break;
        // The memcpy above gave the copy the same hpos and list links, which the replacement
        // depends on.
        ubifs_replace_cat(c, &pnode->lprops[i], &p->lprops[i]);
    }

    ubifs_assert(!test_bit(OBSOLETE_CNODE, &pnode->flags));
    __set_bit(OBSOLETE_CNODE, &pnode->flags);

    c->dirty_pn_cnt += 1;
    add_pnode_dirt(c, pnode);
    pnode->parent->nbranch[p->iip].pnode = p;
    return p;
}

// Finds a record for changing. The whole path is made dirty from the root down, because writing a
// pnode to a new place changes the branch in its parent, and so on up to the root. If a step
// fails, nodes already marked stay dirty.
ubifs_lprops* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum)
{
    int err, i, h, iip, shft;
    ubifs_nnode* nnode;
    ubifs_pnode* pnode;

    if (!c->nroot) {
        err = ubifs_read_nnode(c, nullptr, 0);
        if (err)
            return static_cast<ubifs_lprops*>(ERR_PTR(err));
    }
    nnode = c->nroot;
    // Copying from the top down means a child's parent pointer already leads to the current parent
    // when the child is copied.
    nnode = dirty_cow_nnode(c, nnode);
    if (IS_ERR(nnode))
        return reinterpret_cast<ubifs_lprops*>(nnode);
    i = lnum - c->main_first;
    shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (h = 1; h < c->lpt_hght; h++) {
        iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_lprops*>(nnode);
        nnode = dirty_cow_nnode(c, nnode);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_lprops*>(nnode);
    }
    iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
    pnode = ubifs_get_pnode(c, nnode, iip);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_lprops*>(pnode);
    pnode = dirty_cow_pnode(c, pnode);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_lprops*>(pnode);
    iip = (i & (UBIFS_LPT_FANOUT - 1));
    ubifs_assert(test_bit(DIRTY_CNODE, &pnode->flags));
    return &pnode->lprops[iip];
}

// Sets up what reading needs. On failure it returns without releasing anything; ubifs_lpt_init()
// does that.
static int lpt_init_rd(ubifs_info* c)
{
    int err, i;

    c->ltab = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs));
    if (!c->ltab)
        return -ENOMEM;

    // Sized for the larger of the two node types, as both are read into it.
    i = max_t(int, c->nnode_sz, c->pnode_sz);
    c->lpt_nod_buf = kmalloc(i, GFP_KERNEL);
    if (!c->lpt_nod_buf)
        return -ENOMEM;

    // The heaps have to exist before the first pnode is read, since read_pnode() adds records to
    // them.
    for (i = 0; i < LPROPS_HEAP_CNT; i++) {
        c->lpt_heap[i].arr =
            static_cast<ubifs_lprops**>(kmalloc(sizeof(void*) * LPT_HEAP_SZ, GFP_KERNEL));
        if (!c->lpt_heap[i].arr)
            return -ENOMEM;
        c->lpt_heap[i].cnt = 0;
        c->lpt_heap[i].max_cnt = LPT_HEAP_SZ;
    }

    c->dirty_idx.arr = static_cast<ubifs_lprops**>(kmalloc(sizeof(void*) * LPT_HEAP_SZ, GFP_KERNEL));
    if (!c->dirty_idx.arr)
        return -ENOMEM;
    c->dirty_idx.cnt = 0;
    c->dirty_idx.max_cnt = LPT_HEAP_SZ;

    err = read_ltab(c);
    if (err)
        return err;
    return 0;
}

// Sets up what writing needs. It uses c->ltab, so the reading part must have been done before, in
// the same call or an earlier one.
static int lpt_init_wr(ubifs_info* c)
{
    int err, i;

    c->ltab_cmt = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs));
    if (!c->ltab_cmt)
        return -ENOMEM;

    c->lpt_buf = vmalloc(c->leb_size);
    if (!c->lpt_buf)
        return -ENOMEM;

    if (c->big_lpt) {
        c->lsave = static_cast<int*>(kmalloc(sizeof(int) * c->lsave_cnt, GFP_NOFS));
        if (!c->lsave)
            return -ENOMEM;
        err = read_lsave(c);
        if (err)
            return err;
    }

    // Entry i of the table describes LEB lpt_first + i. LEBs listed as wholly free are unmapped,
    // so no old contents remain when they are written again.
    for (i = 0; i < c->lpt_lebs; i++)
        if (c->ltab[i].free == c->leb_size) {
            err = ubifs_leb_unmap(c, i + c->lpt_first);
            if (err)
                return err;
        }
    return 0;
}

// The reading part runs first because the writing part builds on it. When the second fails, the
// first is undone too if it was asked for in this call.
int ubifs_lpt_init(ubifs_info* c, int rd, int wr)
{
    int err;

    if (rd) {
        err = lpt_init_rd(c);
        if (err)
            goto out_err;
    }

    if (wr) {
        err = lpt_init_wr(c);
        if (err)
            goto out_err;
    }
    return 0;

out_err:
    if (wr)
        ubifs_lpt_free(c, 1);
    if (rd)
        ubifs_lpt_free(c, 0);
    return err;
}

// One entry of the path that the LPT scan keeps: a node that is in the
// tree, or a copy read only for the scan.
struct lpt_scan_node {
    // Holds the node itself when it is not in the tree, so a scan over many LEBs needs no
    // allocation per node.
    union {
        ubifs_nnode nnode;
        ubifs_pnode pnode;
        ubifs_cnode cnode;
    };
    int in_tree;
    // Points at the node to use: the one in the tree, or the union above when in_tree is 0.
    union {
        ubifs_nnode* nnode;
        ubifs_pnode* pnode;
        ubifs_cnode* cnode;
    } ptr;
};

// Works like ubifs_get_nnode(), except that a node missing from memory is read into the path entry
// and not linked to its parent. It is overwritten when the scan moves on at this level.
static ubifs_nnode* scan_get_nnode(ubifs_info* c, lpt_scan_node* path, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch;
    ubifs_nnode* nnode;
    void* buf = c->lpt_nod_buf;
    int err;

    branch = &parent->nbranch[iip];
    nnode = branch->nnode;
    if (nnode) {
        path->in_tree = 1;
        path->ptr.nnode = nnode;
        return nnode;
    }
    nnode = &path->nnode;
    path->in_tree = 0;
    path->ptr.nnode = nnode;
    memset(nnode, 0, sizeof(ubifs_nnode));
    if (branch->lnum == 0) {
        if (c->big_lpt)
            nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    } else {
        err = ubifs_leb_read(c, branch->lnum, buf, branch->offs, c->nnode_sz, 1);
        if (err)
            return static_cast<ubifs_nnode*>(ERR_PTR(err));
        err = ubifs_unpack_nnode(c, buf, nnode);
        if (err)
            return static_cast<ubifs_nnode*>(ERR_PTR(err));
    }
    err = ubifs_validate_nnode(c, nnode, parent, iip);
    if (err)
        return static_cast<ubifs_nnode*>(ERR_PTR(err));
    if (!c->big_lpt)
        nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    nnode->level = parent->level - 1;
    nnode->parent = parent;
    nnode->iip = iip;
    return nnode;
}

// The pnode counterpart of scan_get_nnode(). Records read here are numbered but put into no
// category, as the heaps and lists must not point into the scan's temporary memory.
static ubifs_pnode* scan_get_pnode(ubifs_info* c, lpt_scan_node* path, ubifs_nnode* parent, int iip)
{
    ubifs_nbranch* branch;
    ubifs_pnode* pnode;
    void* buf = c->lpt_nod_buf;
    int err;

    branch = &parent->nbranch[iip];
    pnode = branch->pnode;
    if (pnode) {
        path->in_tree = 1;
        path->ptr.pnode = pnode;
        return pnode;
    }
    pnode = &path->pnode;
    path->in_tree = 0;
    path->ptr.pnode = pnode;
    // Also clears the LEB numbers of the pnode held here before, so entries past the end of the
    // volume read as 0.
    memset(pnode, 0, sizeof(ubifs_pnode));
    if (branch->lnum == 0) {
        int i;

        if (c->big_lpt)
            pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            ubifs_lprops* lprops = &pnode->lprops[i];

            lprops->free = c->leb_size;
            lprops->flags = ubifs_categorize_lprops(c, lprops);
        }
    } else {
        ubifs_assert(branch->lnum >= c->lpt_first && branch->lnum <= c->lpt_last);
        ubifs_assert(branch->offs >= 0 && branch->offs < c->leb_size);
        err = ubifs_leb_read(c, branch->lnum, buf, branch->offs, c->pnode_sz, 1);
        if (err)
            return static_cast<ubifs_pnode*>(ERR_PTR(err));
        err = ubifs_unpack_pnode(c, buf, pnode);
        if (err)
            return static_cast<ubifs_pnode*>(ERR_PTR(err));
    }
    err = ubifs_validate_pnode(c, pnode, parent, iip);
    if (err)
        return static_cast<ubifs_pnode*>(ERR_PTR(err));
    if (!c->big_lpt)
        pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
    pnode->parent = parent;
    pnode->iip = iip;
    {
        int i;
        for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
            int lnum_i = (pnode->num << UBIFS_LPT_FANOUT_SHIFT) + i + c->main_first;
            if (lnum_i >= c->leb_cnt)
                break;
            pnode->lprops[i].lnum = lnum_i;
        }
    }
    return pnode;
}

// Calls scan_cb for the LEBs from start_lnum to end_lnum, wrapping at the end of the main area.
// Returns 0 when the callback stopped the scan, -ENOSPC when end_lnum was passed without that, or
// another error. Takes no lock; ubifs_calc_lp_stats() holds lp_mutex around it.
int ubifs_lpt_scan_nolock(ubifs_info* c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
                          void* data)
{
    int err = 0, i, h, iip, shft;
    ubifs_nnode* nnode;
    ubifs_pnode* pnode;
    lpt_scan_node* path;

    // With -1 the scan makes a full round that finishes at end_lnum. With main_first 10 and
    // leb_cnt 100, an end of 40 visits 41 to 99, then 10 to 40.
    if (start_lnum == -1) {
        start_lnum = end_lnum + 1;
        if (start_lnum >= c->leb_cnt)
            start_lnum = c->main_first;
    }

    ubifs_assert(start_lnum >= c->main_first && start_lnum < c->leb_cnt);
    ubifs_assert(end_lnum >= c->main_first && end_lnum < c->leb_cnt);

    if (!c->nroot) {
        err = ubifs_read_nnode(c, nullptr, 0);
        if (err)
            return err;
    }

    // Entry 0 is the root, the entries after it are the nnodes further down, and entry lpt_hght is
    // the pnode.
    path = static_cast<lpt_scan_node*>(kmalloc(sizeof(lpt_scan_node) * (c->lpt_hght + 1), GFP_NOFS));
    if (!path)
        return -ENOMEM;

    path[0].ptr.nnode = c->nroot;
    path[0].in_tree = 1;
again:
    nnode = c->nroot;
    i = start_lnum - c->main_first;
    shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (h = 1; h < c->lpt_hght; h++) {
        iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = scan_get_nnode(c, path + h, nnode, iip);
        if (IS_ERR(nnode)) {
            err = PTR_ERR(nnode);
            goto out;
        }
    }
    iip = ((i >> shft) & (UBIFS_LPT_FANOUT - 1));
    pnode = scan_get_pnode(c, path + h, nnode, iip);
    if (IS_ERR(pnode)) {
        err = PTR_ERR(pnode);
        goto out;
    }
    iip = (i & (UBIFS_LPT_FANOUT - 1));

    // Loop over the LEBs.
    while (1) {
        ubifs_lprops* lprops = &pnode->lprops[iip];
        int ret, lnum = lprops->lnum;

        // The record may lie in the path's temporary memory, so a callback should keep the LEB
        // number and not the pointer.
        ret = scan_cb(c, lprops, path[h].in_tree, data);
        if (ret < 0) {
            err = ret;
            goto out;
        }
        if (ret & LPT_SCAN_ADD) {
            // Put the path into the tree.
            for (h = 1; h < c->lpt_hght; h++) {
                const size_t sz = sizeof(ubifs_nnode);
                ubifs_nnode* parent;

                if (path[h].in_tree)
                    continue;
                nnode = static_cast<ubifs_nnode*>(kmalloc(sz, GFP_NOFS));
                if (!nnode) {
                    err = -ENOMEM;
                    goto out;
                }
                memcpy(nnode, &path[h].nnode, sz);
                parent = nnode->parent;
                parent->nbranch[nnode->iip].nnode = nnode;
                path[h].ptr.nnode = nnode;
                path[h].in_tree = 1;
                // The entry below still names the temporary copy as its parent; it has to point at
                // the new node before its own turn comes.
                path[h + 1].cnode.parent = nnode;
            }
            if (path[h].in_tree)
                ubifs_ensure_cat(c, lprops);
            else {
                const size_t sz = sizeof(ubifs_pnode);
                ubifs_nnode* parent;

                pnode = static_cast<ubifs_pnode*>(kmalloc(sz, GFP_NOFS));
                if (!pnode) {
                    err = -ENOMEM;
                    goto out;
                }
                // From here on pnode is the copy in the tree, and the scan goes on with it if the
                // callback did not also ask to stop.
                memcpy(pnode, &path[h].pnode, sz);
                parent = pnode->parent;
                parent->nbranch[pnode->iip].pnode = pnode;
                path[h].ptr.pnode = pnode;
                path[h].in_tree = 1;
                for (int k = 0; k < UBIFS_LPT_FANOUT; k++) {
                    ubifs_lprops* lp = &pnode->lprops[k];
                    if (!lp->lnum)
                        break;
                    // The records now live in lasting memory, so they can enter the heaps and
                    // lists, as after read_pnode().
                    ubifs_add_to_cat(c, lp, lp->flags & LPROPS_CAT_MASK);
                }
                c->pnodes_have += 1;
                lprops = &pnode->lprops[iip];
            }
            err = dbg_check_lpt_nodes(c, reinterpret_cast<ubifs_cnode*>(c->nroot), 0, 0);
            if (err)
                goto out;
        }
        if (ret & LPT_SCAN_STOP) {
            err = 0;
            break;
        }
        // Next LEB.
        if (lnum == end_lnum) {
            err = -ENOSPC;
            goto out;
        }
        if (lnum + 1 >= c->leb_cnt) {
            // The path is built again from the root, since the first pnode shares little of the
            // present one.
            start_lnum = c->main_first;
            goto again;
        }
        if (iip + 1 < UBIFS_LPT_FANOUT) {
            iip += 1;
            continue;
        }
        // Next pnode: climb until a slot can move right.
        iip = pnode->iip;
        // With fanout 4 and height 2, leaving pnode 3 of nnode 0 climbs past that nnode to the
        // root, where slot 0 can move to 1. The way down then takes nnode 1 and its pnode 0.
        while (1) {
            h -= 1;
            ubifs_assert(h >= 0);
            nnode = path[h].ptr.nnode;
            if (iip + 1 < UBIFS_LPT_FANOUT)
                break;
            iip = nnode->iip;
        }
        iip += 1;
        for (h += 1; h < c->lpt_hght; h++) {
            nnode = scan_get_nnode(c, path + h, nnode, iip);
            if (IS_ERR(nnode)) {
                err = PTR_ERR(nnode);
                goto out;
            }
            // Below the level where the path moved right, the descent keeps to the leftmost child.
            iip = 0;
        }
        pnode = scan_get_pnode(c, path + h, nnode, iip);
        if (IS_ERR(pnode)) {
            err = PTR_ERR(pnode);
            goto out;
        }
        iip = 0;
    }
out:
    // Nodes that were not added to the tree go away with the path.
    kfree(path);
    return err;
}
