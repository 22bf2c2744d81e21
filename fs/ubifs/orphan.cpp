// Orphans: inodes whose last link is gone while they are still in use.
// Their numbers are written to the orphan area at every commit, and after
// an unclean stop the next mount deletes those the index agrees are orphans.
#include <drelm/vmalloc.h>

#include "ubifs.h"

static ubifs_orphan* lookup_orphan(ubifs_info* c, ino_t inum)
{
    rb_node* p = c->orph_tree.rb_node;

    while (p) {
        ubifs_orphan* o = rb_entry(p, ubifs_orphan, rb);

        if (inum < o->inum)
            p = p->rb_left;
        else if (inum > o->inum)
            p = p->rb_right;
        else
            return o;
    }
    return nullptr;
}

int ubifs_add_orphan(ubifs_info* c, ino_t inum)
{
    ubifs_orphan *orphan, *o;
    rb_node **p, *parent = nullptr;

    orphan = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_NOFS));
    if (!orphan)
        return -ENOMEM;
    orphan->inum = inum;
    orphan->new_ = 1;

    spin_lock(&c->orphan_lock);
    if (c->tot_orphans >= c->max_orphans) {
        spin_unlock(&c->orphan_lock);
        kfree(orphan);
        return -ENFILE;
    }
    p = &c->orph_tree.rb_node;
    while (*p) {
        parent = *p;
        o = rb_entry(parent, ubifs_orphan, rb);
        if (inum < o->inum)
            p = &(*p)->rb_left;
        else if (inum > o->inum)
            p = &(*p)->rb_right;
        else {
            ubifs_err("orphaned twice");
            spin_unlock(&c->orphan_lock);
            kfree(orphan);
            return 0;
        }
    }
    c->tot_orphans += 1;
    c->new_orphans += 1;
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, &c->orph_tree);
    list_add_tail(&orphan->list, &c->orph_list);
    list_add_tail(&orphan->new_list, &c->orph_new);
    spin_unlock(&c->orphan_lock);
    return 0;
}

void ubifs_delete_orphan(ubifs_info* c, ino_t inum)
{
    ubifs_orphan* o;

    spin_lock(&c->orphan_lock);
    o = lookup_orphan(c, inum);
    if (!o) {
        spin_unlock(&c->orphan_lock);
        ubifs_err("missing orphan ino %lu", (unsigned long)inum);
        dump_stack();
        return;
    }
    if (o->del) {
        spin_unlock(&c->orphan_lock);
        return;
    }
    if (o->cmt) {
        // Dropped at the end of the running commit.
        o->del = 1;
        o->dnext = c->orph_dnext;
        c->orph_dnext = o;
        spin_unlock(&c->orphan_lock);
        return;
    }
    rb_erase(&o->rb, &c->orph_tree);
    list_del(&o->list);
    c->tot_orphans -= 1;
    if (o->new_) {
        list_del(&o->new_list);
        c->new_orphans -= 1;
    }
    spin_unlock(&c->orphan_lock);
    kfree(o);
}

int ubifs_orphan_start_commit(ubifs_info* c)
{
    ubifs_orphan *orphan, **last;

    spin_lock_guard g(&c->orphan_lock);
    last = &c->orph_cnext;
    list_for_each_entry(orphan, &c->orph_new, new_list)
    {
        ubifs_assert(orphan->new_);
        ubifs_assert(!orphan->cmt);
        orphan->new_ = 0;
        orphan->cmt = 1;
        *last = orphan;
        last = &orphan->cnext;
    }
    *last = nullptr;
    c->cmt_orphans = c->new_orphans;
    c->new_orphans = 0;
    INIT_LIST_HEAD(&c->orph_new);
    if (c->tot_orphans == 0)
        c->no_orphs = 1;
    else
        c->no_orphs = 0;
    return 0;
}

static int avail_orphs(ubifs_info* c)
{
    int avail_lebs, avail, gap;

    avail_lebs = c->orph_lebs - (c->ohead_lnum - c->orph_first) - 1;
    avail = avail_lebs * ((c->leb_size - UBIFS_ORPH_NODE_SZ) / sizeof(u64));
    gap = c->leb_size - c->ohead_offs;
    if (gap >= UBIFS_ORPH_NODE_SZ + (int)sizeof(u64))
        avail += (gap - UBIFS_ORPH_NODE_SZ) / sizeof(u64);
    return avail;
}

static int tot_avail_orphs(ubifs_info* c)
{
    int avail_lebs, avail;

    avail_lebs = c->orph_lebs;
    avail = avail_lebs * ((c->leb_size - UBIFS_ORPH_NODE_SZ) / sizeof(u64));
    return avail / 2;
}

static int do_write_orph_node(ubifs_info* c, int len, int atomic)
{
    int err = 0;

    if (atomic) {
        ubifs_assert(c->ohead_offs == 0);
        ubifs_prepare_node(c, c->orph_buf, len, 1);
        len = ALIGN(len, c->min_io_size);
        err = ubifs_leb_change(c, c->ohead_lnum, c->orph_buf, len);
    } else {
        if (c->ohead_offs == 0) {
            // Ensure LEB has been unmapped.
            err = ubifs_leb_unmap(c, c->ohead_lnum);
            if (err)
                return err;
        }
        err = ubifs_write_node(c, c->orph_buf, len, c->ohead_lnum, c->ohead_offs);
    }
    return err;
}

static int write_orph_node(ubifs_info* c, int atomic)
{
    ubifs_orphan *orphan, *cnext;
    ubifs_orph_node* orph;
    int gap, err, len, cnt, i;

    ubifs_assert(c->cmt_orphans > 0);
    gap = c->leb_size - c->ohead_offs;
    if (gap < UBIFS_ORPH_NODE_SZ + (int)sizeof(u64)) {
        c->ohead_lnum += 1;
        c->ohead_offs = 0;
        gap = c->leb_size;
        if (c->ohead_lnum > c->orph_last) {
            // No more room: the orphan area is too small.
            ubifs_err("out of space in orphan area");
            return -EINVAL;
        }
    }
    cnt = (gap - UBIFS_ORPH_NODE_SZ) / sizeof(u64);
    if (cnt > c->cmt_orphans)
        cnt = c->cmt_orphans;
    len = UBIFS_ORPH_NODE_SZ + cnt * sizeof(u64);
    ubifs_assert(c->orph_buf);
    orph = static_cast<ubifs_orph_node*>(c->orph_buf);
    orph->ch.node_type = UBIFS_ORPH_NODE;
    spin_lock(&c->orphan_lock);
    cnext = c->orph_cnext;
    for (i = 0; i < cnt; i++) {
        orphan = cnext;
        ubifs_assert(orphan->cmt);
        orph->inos[i] = orphan->inum;
        orphan->cmt = 0;
        cnext = orphan->cnext;
        orphan->cnext = nullptr;
    }
    c->orph_cnext = cnext;
    c->cmt_orphans -= cnt;
    spin_unlock(&c->orphan_lock);
    if (c->cmt_orphans)
        orph->cmt_no = c->cmt_no;
    else
        // Mark the last node of the commit.
        orph->cmt_no = c->cmt_no | (1ULL << 63);
    ubifs_assert(c->ohead_offs + len <= c->leb_size);
    ubifs_assert(c->ohead_lnum >= c->orph_first);
    ubifs_assert(c->ohead_lnum <= c->orph_last);
    err = do_write_orph_node(c, len, atomic);
    c->ohead_offs += ALIGN(len, c->min_io_size);
    c->ohead_offs = ALIGN(c->ohead_offs, 8);
    return err;
}

static int write_orph_nodes(ubifs_info* c, int atomic)
{
    int err;

    while (c->cmt_orphans > 0) {
        err = write_orph_node(c, atomic);
        if (err)
            return err;
    }
    if (atomic) {
        int lnum;

        // Unmap any unused LEBs after consolidation (the head LEB too when
        // nothing was written to it).
        for (lnum = c->ohead_offs ? c->ohead_lnum + 1 : c->ohead_lnum; lnum <= c->orph_last; lnum++) {
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                return err;
        }
    }
    return 0;
}

static int consolidate(ubifs_info* c)
{
    int tot_avail = tot_avail_orphs(c), err = 0;

    spin_lock_guard g(&c->orphan_lock);
    if (c->tot_orphans - c->new_orphans <= tot_avail) {
        ubifs_orphan *orphan, **last;
        int cnt = 0;

        // Change the commit chain to all committed orphans.
        last = &c->orph_cnext;
        list_for_each_entry(orphan, &c->orph_list, list)
        {
            if (orphan->new_)
                continue;
            orphan->cmt = 1;
            *last = orphan;
            last = &orphan->cnext;
            cnt += 1;
        }
        *last = nullptr;
        ubifs_assert(cnt == c->tot_orphans - c->new_orphans);
        c->cmt_orphans = cnt;
        c->ohead_lnum = c->orph_first;
        c->ohead_offs = 0;
    } else {
        // We limit the number of orphans so that this should never happen.
        ubifs_err("out of space in orphan area");
        err = -EINVAL;
    }
    return err;
}

static int commit_orphans(ubifs_info* c)
{
    int avail, atomic = 0, err;

    avail = avail_orphs(c);
    if (avail < c->cmt_orphans || c->rewrite_orphs) {
        // Not enough space to write new orphans, or the area names inodes
        // that are no orphans, so consolidate.
        err = consolidate(c);
        if (err)
            return err;
        atomic = 1;
    }
    err = write_orph_nodes(c, atomic);
    if (!err && atomic)
        c->rewrite_orphs = 0;
    return err;
}

static void erase_deleted(ubifs_info* c)
{
    ubifs_orphan *orphan, *dnext;

    spin_lock_guard g(&c->orphan_lock);
    dnext = c->orph_dnext;
    while (dnext) {
        orphan = dnext;
        dnext = orphan->dnext;
        ubifs_assert(!orphan->new_);
        ubifs_assert(orphan->del);
        rb_erase(&orphan->rb, &c->orph_tree);
        list_del(&orphan->list);
        c->tot_orphans -= 1;
        kfree(orphan);
    }
    c->orph_dnext = nullptr;
}

int ubifs_orphan_end_commit(ubifs_info* c)
{
    int err;

    if (c->cmt_orphans != 0 || c->rewrite_orphs) {
        err = commit_orphans(c);
        if (err)
            return err;
    }
    erase_deleted(c);
    err = dbg_check_orphans(c);
    return err;
}

int ubifs_clear_orphans(ubifs_info* c)
{
    int lnum, err;

    for (lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    return 0;
}

// Notes an inode number read from the orphan area.  Nothing is deleted
// on its word alone: the claim waits until the index agrees (see
// kill_claimed_orphans).
static int claim_orphan(ubifs_info* c, ino_t inum)
{
    ubifs_orphan *orphan, *o;
    rb_node **p, *parent = nullptr;

    orphan = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_KERNEL));
    if (!orphan)
        return -ENOMEM;
    orphan->inum = inum;

    p = &c->orph_tree.rb_node;
    while (*p) {
        parent = *p;
        o = rb_entry(parent, ubifs_orphan, rb);
        if (inum < o->inum)
            p = &(*p)->rb_left;
        else if (inum > o->inum)
            p = &(*p)->rb_right;
        else {
            // Already claimed - no problem.
            kfree(orphan);
            return 0;
        }
    }
    c->tot_orphans += 1;
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, &c->orph_tree);
    list_add_tail(&orphan->list, &c->orph_list);
    return 0;
}

// A claim the index disagrees with: its inode stays, and the next commit
// writes the orphan area anew without it, so that no later mount meets it.
static void drop_claim(ubifs_info* c, ubifs_orphan* o)
{
    rb_erase(&o->rb, &c->orph_tree);
    list_del(&o->list);
    c->tot_orphans -= 1;
    kfree(o);
    c->rewrite_orphs = 1;
}

static void drop_claims(ubifs_info* c)
{
    for (ubifs_orphan* o : list_entries(&c->orph_list, &ubifs_orphan::list))
        if (!o->del)
            drop_claim(c, o);
}

static int do_kill_orphans(ubifs_info* c, ubifs_scan_leb* sleb, unsigned long long master_cmt_no,
                           unsigned long long* last_cmt_no, int* outofdate, int* last_flagged)
{
    ubifs_scan_node* snod;
    ubifs_orph_node* orph;
    unsigned long long cmt_no;
    int i, n, err, first = 1;

    list_for_each_entry(snod, &sleb->nodes, list)
    {
        if (snod->type != UBIFS_ORPH_NODE) {
            ubifs_err("invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum, snod->offs);
            ubifs_dump_node(c, snod->node, snod->len);
            return -EINVAL;
        }

        orph = static_cast<ubifs_orph_node*>(snod->node);

        // Check the commit number.
        cmt_no = orph->cmt_no & (~0ULL >> 1);
        // A commit writes its commit start node, then its orphan nodes,
        // then its master node, so after a cut the area may be one commit
        // ahead of the master, or as far ahead as the last commit start
        // the log holds (a recovery commit cut in its turn), never more;
        // and every commit writes nodes of higher sequence numbers than its
        // own number.  Any other number is damage, which no later master
        // node may take over.
        if (cmt_no > max(master_cmt_no + 1, c->cs_cmt_no) || cmt_no >= c->max_sqnum) {
            ubifs_err("orphan node at LEB %d:%d has commit number %llu, the master's is %llu: ignored", sleb->lnum,
                      snod->offs, cmt_no, master_cmt_no);
            c->rewrite_orphs = 1;
            continue;
        }
        // The commit number on the master node may be less, because of a
        // failed commit. If so, use the newer one.
        if (cmt_no > c->cmt_no)
            c->cmt_no = cmt_no;
        if (cmt_no < *last_cmt_no && *last_flagged) {
            // The last orphan node had a higher commit number and was
            // flagged as the last written for that commit number. That
            // makes this orphan node out of date.
            if (!first) {
                ubifs_err("out of order commit number %llu in orphan node at %d:%d", cmt_no, sleb->lnum,
                          snod->offs);
                ubifs_dump_node(c, snod->node, snod->len);
                return -EINVAL;
            }
            *outofdate = 1;
            return 0;
        }

        if (first)
            first = 0;

        n = (orph->ch.len - UBIFS_ORPH_NODE_SZ) >> 3;
        for (i = 0; i < n; i++) {
            err = claim_orphan(c, static_cast<ino_t>(orph->inos[i]));
            if (err)
                return err;
        }

        *last_cmt_no = cmt_no;
        if (orph->cmt_no & (1ULL << 63)) {
            *last_flagged = 1;
        } else
            *last_flagged = 0;
    }

    return 0;
}

// An orphan's own inode node, as the index holds it after the replay, must
// count no links, and an orphaned directory is empty: the first entry key
// of its range says so.  An entry that still names an inode of no links is
// damage that the link count already contradicts, so no search of the
// whole index is made for one.  Claims naming no inode are what a deletion
// journalled after the last commit leaves: they are counted in *absent.
static int check_orphan_claims(ubifs_info* c, int* absent)
{
    kmalloc_ptr<ubifs_ino_node> ino(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
    if (!ino)
        return -ENOMEM;

    for (ubifs_orphan* o : list_entries(&c->orph_list, &ubifs_orphan::list)) {
        ubifs_key key;

        ino_key_init(c, &key, o->inum);
        int err = ubifs_tnc_lookup(c, &key, ino.get());
        if (err == -ENOENT) {
            *absent += 1;
            drop_claim(c, o);
            continue;
        }
        if (err) {
            ubifs_err("cannot read orphan inode %lu, error %d, not deleted", (unsigned long)o->inum, err);
            drop_claim(c, o);
            continue;
        }
        if (ino->nlink) {
            ubifs_err("orphan inode %lu is linked (nlink %u), not deleted", (unsigned long)o->inum, ino->nlink);
            drop_claim(c, o);
            continue;
        }

        qstr nm = {};
        lowest_dent_key(c, &key, o->inum);
        ubifs_dent_node* dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (!IS_ERR(dent)) {
            kfree(dent);
            ubifs_err("orphan directory %lu still holds entries, not deleted", (unsigned long)o->inum);
            drop_claim(c, o);
        } else if (PTR_ERR(dent) != -ENOENT) {
            ubifs_err("cannot check the entries of orphan inode %lu, error %ld, not deleted", (unsigned long)o->inum,
                      PTR_ERR(dent));
            drop_claim(c, o);
        }
    }
    return 0;
}

// Deletes the inodes of the claims the index agrees with; each is dropped
// from the orphan set at the end of the first commit.
static int kill_claimed_orphans(ubifs_info* c)
{
    int absent = 0, err;

    err = check_orphan_claims(c, &absent);
    if (err)
        return err;
    if (absent)
        ubifs_msg("%d orphan inodes were deleted already", absent);

    for (ubifs_orphan* o : list_entries(&c->orph_list, &ubifs_orphan::list)) {
        err = ubifs_tnc_remove_ino(c, o->inum);
        if (err)
            return err;
        o->del = 1;
        o->dnext = c->orph_dnext;
        c->orph_dnext = o;
    }
    return 0;
}

static int kill_orphans(ubifs_info* c)
{
    const unsigned long long master_cmt_no = c->cmt_no;
    unsigned long long last_cmt_no = 0;
    int lnum, err = 0, outofdate = 0, last_flagged = 0;

    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    // Check no-orphans flag and skip this if no orphans.
    if (c->no_orphs)
        return 0;
    // Orph nodes always start at c->orph_first and are written to each
    // successive LEB in turn.
    for (lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        ubifs_scan_leb* sleb;

        sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
        if (IS_ERR(sleb)) {
            if (PTR_ERR(sleb) == -EUCLEAN)
                sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, -1);
            if (IS_ERR(sleb)) {
                err = PTR_ERR(sleb);
                break;
            }
        }
        err = do_kill_orphans(c, sleb, master_cmt_no, &last_cmt_no, &outofdate, &last_flagged);
        if (err || outofdate) {
            ubifs_scan_destroy(sleb);
            break;
        }
        if (sleb->endpt) {
            c->ohead_lnum = lnum;
            c->ohead_offs = sleb->endpt;
        }
        ubifs_scan_destroy(sleb);
    }
    if (!err)
        err = kill_claimed_orphans(c);
    if (err)
        drop_claims(c);
    return err;
}

int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only)
{
    int err = 0;

    c->max_orphans = tot_avail_orphs(c);

    if (!read_only) {
        c->orph_buf = vmalloc(c->leb_size);
        if (!c->orph_buf)
            return -ENOMEM;
    }

    if (unclean)
        err = kill_orphans(c);
    else if (!read_only)
        err = ubifs_clear_orphans(c);

    return err;
}
