// The log: reference nodes naming the buds the journal heads write, and
// commit start nodes; the in-memory set of buds, the log's share of a
// commit and the consolidation of a full log at mount.
#include <drelm/vmalloc.h>

#include "ubifs.h"

// Keeps a red-black tree of buds, keyed by LEB number, in step with the reference nodes appended
// at the log head. A new bud is referenced on flash first and then enters the tree, which the
// lookups walk under buds_lock. A commit runs in three steps: the start writes a fresh commit
// start node and sets finished buds aside, the end moves the log tail and drops their bytes, and
// the post step returns their LEBs and unmaps the old log. ubifs_consolidate_log instead rewrites
// the log from its tail with repeated references dropped.
ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum)
{
    rb_node* p;
    ubifs_bud* bud;

    spin_lock_guard g(&c->buds_lock);
    p = c->buds.rb_node;
    while (p) {
        bud = rb_entry(p, ubifs_bud, rb);
        if (lnum < bud->lnum)
            p = p->rb_left;
        else if (lnum > bud->lnum)
            p = p->rb_right;
        else {
            return bud;
        }
    }
    return nullptr;
}

ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum)
{
    rb_node* p;
    ubifs_bud* bud;
    int jhead;

    // Without journal heads there is no write-buffer to return, even if the tree holds buds.
    if (!c->jheads)
        return nullptr;

    spin_lock(&c->buds_lock);
    p = c->buds.rb_node;
    while (p) {
        bud = rb_entry(p, ubifs_bud, rb);
        if (lnum < bud->lnum)
            p = p->rb_left;
        else if (lnum > bud->lnum)
            p = p->rb_right;
        else {
            // The head number is copied under the lock, so the bud is not touched once the lock is
            // dropped.
            jhead = bud->jhead;
            spin_unlock(&c->buds_lock);
            return &c->jheads[jhead].wbuf;
        }
    }
    spin_unlock(&c->buds_lock);
    return nullptr;
}

static long long empty_log_bytes(const ubifs_info* c)
{
    long long h, t;

    // Both positions become byte addresses; the cast is needed because LEB 16384 of 128 KiB
    // already starts at 2^31.
    h = (long long)c->lhead_lnum * c->leb_size + c->lhead_offs;
    t = (long long)c->ltail_lnum * c->leb_size;

    // The log is circular. With ten log LEBs, tail at LEB 3 and head at the start of LEB 5, two
    // are used and eight are free; with the head at LEB 3 and the tail at LEB 5, only the two
    // between them are free.
    if (h >= t)
        return c->log_bytes - h + t;
    else
        return t - h;
}

// Takes a bud whose lnum, start and jhead are already set, and links it into the tree and its
// head's list. Takes buds_lock itself, so the caller must not hold it. A bud starting at 4096 in a
// 131072-byte LEB adds 126976 to bud_bytes.
void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud)
{
    rb_node **p, *parent = nullptr;
    ubifs_bud* b;
    ubifs_jhead* jhead;

    spin_lock_guard g(&c->buds_lock);
    p = &c->buds.rb_node;
    while (*p) {
        parent = *p;
        b = rb_entry(parent, ubifs_bud, rb);
        // LEB numbers are unique in the tree; the lookups return the first match and rely on this.
        ubifs_assert(bud->lnum != b->lnum);
        if (bud->lnum < b->lnum)
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }

    rb_link_node(&bud->rb, parent, p);
    rb_insert_color(&bud->rb, &c->buds);
    if (c->jheads) {
        jhead = &c->jheads[bud->jhead];
        list_add_tail(&bud->list, &jhead->buds_list);
    } else
        ubifs_assert(c->replaying && c->ro_mount);

    // The bytes count at once, before anything is written into the bud.
    c->bud_bytes += c->leb_size - bud->start;
}

// Returns -EAGAIN after asking for a commit when the log or the journal has no room, so the caller
// can retry later. On success the tree owns the bud; on any failure it is freed here and the tree
// is unchanged.
int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs)
{
    int err;
    ubifs_bud* bud;
    ubifs_ref_node* ref;

    bud = static_cast<ubifs_bud*>(kmalloc(sizeof(ubifs_bud), GFP_NOFS));
    if (!bud)
        return -ENOMEM;
    ref = static_cast<ubifs_ref_node*>(kzalloc(c->ref_node_alsz, GFP_NOFS));
    if (!ref) {
        kfree(bud);
        return -ENOMEM;
    }

    mutex_lock(&c->log_mutex);
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error) {
        err = -EROFS;
        goto out_unlock;
    }

    // min_log_bytes is one LEB between commits, which keeps a log LEB in reserve for the next
    // commit start, and 0 while a commit runs.
    if (empty_log_bytes(c) - c->ref_node_alsz < c->min_log_bytes) {
        ubifs_commit_required(c);
        err = -EAGAIN;
        goto out_unlock;
    }

    // Counts the new bud from offs to the end of its LEB, exactly as ubifs_add_bud will.
    if (c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
        ubifs_commit_required(c);
        err = -EAGAIN;
        goto out_unlock;
    }

    // Only asks for a commit in the background; this bud is still added.
    if (c->bud_bytes >= c->bg_bud_bytes && c->cmt_state == COMMIT_RESTING)
        ubifs_request_bg_commit(c);

    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;

    ref->ch.node_type = UBIFS_REF_NODE;
    ref->lnum = bud->lnum;
    ref->offs = bud->start;
    ref->jhead = jhead;

    // A reference that fits exactly stays in this LEB: with 131072-byte LEBs and a 2048-byte step,
    // offset 129024 is still used and 131072 moves on.
    if (c->lhead_offs > c->leb_size - c->ref_node_alsz) {
        c->lhead_lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
        c->lhead_offs = 0;
    }

    if (c->lhead_offs == 0) {
        // A new log LEB: it may hold old data.
        err = ubifs_leb_unmap(c, c->lhead_lnum);
        if (err)
            goto out_unlock;
    }

    if (bud->start == 0) {
        // Map the bud now, so that a power cut after the reference leaves
        // an empty (not garbage) LEB behind.
        err = ubifs_leb_map(c, bud->lnum);
        if (err)
            goto out_unlock;
    }

    err = ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs);
    if (err)
        goto out_unlock;

    c->lhead_offs += c->ref_node_alsz;

    // Comes after the write, so that a failed write leaves no bud in the tree without a reference
    // in the log.
    ubifs_add_bud(c, bud);

    mutex_unlock(&c->log_mutex);
    kfree(ref);
    return 0;

out_unlock:
    mutex_unlock(&c->log_mutex);
    kfree(ref);
    kfree(bud);
    return err;
}

// Sets finished buds aside on old_buds and adds up in cmt_bud_bytes what ubifs_log_end_commit will
// subtract. The list must be empty on entry, so the previous ubifs_log_post_commit has to have
// drained it.
static void remove_buds(ubifs_info* c)
{
    rb_node* p;

    ubifs_assert(list_empty(&c->old_buds));
    c->cmt_bud_bytes = 0;
    spin_lock_guard g(&c->buds_lock);
    p = rb_first(&c->buds);
    while (p) {
        rb_node* p1 = p;
        ubifs_bud* bud;
        ubifs_wbuf* wbuf;

        // The successor is fetched first, because rb_erase below may take this node out of the
        // tree.
        p = rb_next(p);
        bud = rb_entry(p1, ubifs_bud, rb);
        wbuf = &c->jheads[bud->jhead].wbuf;

        if (wbuf->lnum == bud->lnum) {
            // The head still writes this bud: it stays, from the
            // write-buffer's offset on.
            c->cmt_bud_bytes += wbuf->offs - bud->start;
            // Moving start keeps the sums in step: with start 4096 and offset 20480, 16384 bytes
            // go to the commit and the rest of the LEB stays counted for this bud.
            bud->start = wbuf->offs;
            continue;
        }

        c->cmt_bud_bytes += c->leb_size - bud->start;
        rb_erase(p1, &c->buds);
        list_move(&bud->list, &c->old_buds);
    }
}

// Moves the log head without taking log_mutex, so the caller must keep ubifs_add_bud_to_log out
// meanwhile. The LEB number handed back through ltail_lnum is the new tail, to be passed to
// ubifs_log_end_commit.
int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum)
{
    void* buf;
    ubifs_cs_node* cs;
    ubifs_ref_node* ref;
    int err, i, max_len, len;

    err = dbg_check_bud_bytes(c);
    if (err)
        return err;

    // Room for the worst case, in which every head needs a reference; len below counts what is
    // really used.
    max_len = UBIFS_CS_NODE_SZ + c->jhead_cnt * UBIFS_REF_NODE_SZ;
    max_len = ALIGN(max_len, c->min_io_size);
    buf = cs = static_cast<ubifs_cs_node*>(kmalloc(max_len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;

    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = c->cmt_no;
    ubifs_prepare_node(c, cs, UBIFS_CS_NODE_SZ, 0);

    // The buds that the heads still write are referenced again.
    len = UBIFS_CS_NODE_SZ;
    for (i = 0; i < c->jhead_cnt; i++) {
        int lnum = c->jheads[i].wbuf.lnum;
        int offs = c->jheads[i].wbuf.offs;

        // A head with no LEB, or with its LEB filled to the end, has nothing more to write there
        // and needs no reference.
        if (lnum == -1 || offs == c->leb_size)
            continue;

        ref = reinterpret_cast<ubifs_ref_node*>(static_cast<u8*>(buf) + len);
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = lnum;
        ref->offs = offs;
        ref->jhead = i;
        // The buffer comes from kmalloc, so stale memory would otherwise reach the flash.
        memset(ref->padding, 0, sizeof(ref->padding));

        ubifs_prepare_node(c, ref, UBIFS_REF_NODE_SZ, 0);
        len += UBIFS_REF_NODE_SZ;
    }

    ubifs_pad(c, static_cast<u8*>(buf) + len, ALIGN(len, c->min_io_size) - len);

    // A commit always starts a new log LEB.
    if (c->lhead_offs) {
        c->lhead_lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
        c->lhead_offs = 0;
    }

    err = ubifs_leb_unmap(c, c->lhead_lnum);
    if (err)
        goto out;

    len = ALIGN(len, c->min_io_size);
    err = ubifs_leb_write(c, c->lhead_lnum, cs, 0, len);
    if (err)
        goto out;

    *ltail_lnum = c->lhead_lnum;

    c->lhead_offs += len;
    if (c->lhead_offs == c->leb_size) {
        c->lhead_lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
        c->lhead_offs = 0;
    }

    // Runs only once the new references are written; an earlier failure leaves the tree as it was.
    remove_buds(c);

    // The rest of the log may be used while the commit runs.
    c->min_log_bytes = 0;

out:
    kfree(buf);
    return err;
}

// Moving the tail gives the old log LEBs up for reuse, so this must follow the commit's own
// writes.
int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum)
{
    int err;

    mutex_guard g(&c->log_mutex);

    c->ltail_lnum = ltail_lnum;
    c->min_log_bytes = c->leb_size;

    spin_lock(&c->buds_lock);
    // Subtracted only now, so committed buds still count towards the journal limit while the
    // commit runs.
    c->bud_bytes -= c->cmt_bud_bytes;
    spin_unlock(&c->buds_lock);

    err = dbg_check_bud_bytes(c);

    return err;
}

// Must run after ubifs_log_end_commit, with the tail from before it. If the tail went from LEB 3
// to LEB 6, log LEBs 3, 4 and 5 are unmapped and 6 is kept.
int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum)
{
    int lnum, err = 0;

    while (!list_empty(&c->old_buds)) {
        ubifs_bud* bud;

        bud = list_entry(c->old_buds.next, ubifs_bud, list);
        err = ubifs_return_leb(c, bud->lnum);
        if (err)
            return err;
        // A bud leaves the list only after its LEB was returned; on an error it and the ones
        // behind it stay on old_buds.
        list_del(&bud->list);
        kfree(bud);
    }
    mutex_guard g(&c->log_mutex);
    for (lnum = old_ltail_lnum; lnum != c->ltail_lnum; lnum = ubifs_next_log_lnum(c, lnum)) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    return err;
}

// Entry of a temporary tree that lives for one ubifs_consolidate_log call and holds the bud LEB
// numbers already met.
struct done_ref {
    rb_node rb;
    int lnum;
};

// Records a bud LEB referenced in this pass: 1 when it was new.
static int done_already(rb_root* done_tree, int lnum)
{
    rb_node **p = &done_tree->rb_node, *parent = nullptr;
    done_ref* dr;

    while (*p) {
        parent = *p;
        dr = rb_entry(parent, done_ref, rb);
        if (lnum < dr->lnum)
            p = &(*p)->rb_left;
        else if (lnum > dr->lnum)
            p = &(*p)->rb_right;
        else
            return 1;
    }

    dr = static_cast<done_ref*>(kzalloc(sizeof(done_ref), GFP_NOFS));
    if (!dr)
        return -ENOMEM;

    dr->lnum = lnum;

    rb_link_node(&dr->rb, parent, p);
    rb_insert_color(&dr->rb, done_tree);

    return 0;
}

// Frees both subtrees before the node, as their pointers are lost with it; the tree's balance
// keeps the recursion shallow.
static void destroy_done_node(rb_node* n)
{
    if (!n)
        return;
    destroy_done_node(n->rb_left);
    destroy_done_node(n->rb_right);
    kfree(rb_entry(n, done_ref, rb));
}

// Appends a node to buf, first writing buf out to *lnum and moving on to the next log LEB if the
// node does not fit. Offsets advance in steps of 8, so a 60-byte node takes 64. What is left in
// buf at the end is for the caller to write.
static int add_node(ubifs_info* c, void* buf, int* lnum, int* offs, void* node)
{
    ubifs_ch* ch = static_cast<ubifs_ch*>(node);
    int len = ch->len, remains = c->leb_size - *offs;

    if (len > remains) {
        int sz = ALIGN(*offs, c->min_io_size), err;

        ubifs_pad(c, static_cast<u8*>(buf) + *offs, sz - *offs);
        err = ubifs_leb_change(c, *lnum, buf, sz);
        if (err)
            return err;
        *lnum = ubifs_next_log_lnum(c, *lnum);
        *offs = 0;
    }
    memcpy(static_cast<u8*>(buf) + *offs, node, len);
    *offs += ALIGN(len, 8);
    return 0;
}

// Compacts the log in place: the output holds no more than what was read, so writing does not run
// ahead of scanning.
int ubifs_consolidate_log(ubifs_info* c)
{
    ubifs_scan_leb* sleb;
    ubifs_scan_node* snod;
    rb_root done_tree = RB_ROOT;
    int lnum, err, first = 1, write_lnum, offs = 0;
    void* buf;

    // A buffer apart from c->sbuf, which holds the LEB being scanned while its nodes are copied.
    buf = vmalloc(c->leb_size);
    if (!buf)
        return -ENOMEM;
    lnum = c->ltail_lnum;
    write_lnum = lnum;
    while (1) {
        sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
        if (IS_ERR(sleb)) {
            err = PTR_ERR(sleb);
            goto out_free;
        }
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            switch (snod->type) {
            case UBIFS_REF_NODE: {
                ubifs_ref_node* ref = static_cast<ubifs_ref_node*>(snod->node);
                int ref_lnum = ref->lnum;

                err = done_already(&done_tree, ref_lnum);
                if (err < 0)
                    goto out_scan;
                // 1 means the LEB number is already in the tree and the reference is dropped; 0
                // means it was just added. So the reference nearest the tail is the one kept.
                if (err != 1) {
                    err = add_node(c, buf, &write_lnum, &offs, snod->node);
                    if (err)
                        goto out_scan;
                }
                break;
            }
            case UBIFS_CS_NODE:
                if (!first)
                    break;
                err = add_node(c, buf, &write_lnum, &offs, snod->node);
                if (err)
                    goto out_scan;
                first = 0;
                break;
            }
        }
        ubifs_scan_destroy(sleb);
        // Tested after the scan, so the head LEB is included.
        if (lnum == c->lhead_lnum)
            break;
        lnum = ubifs_next_log_lnum(c, lnum);
    }
    if (offs) {
        int sz = ALIGN(offs, c->min_io_size);

        ubifs_pad(c, static_cast<u8*>(buf) + offs, sz - offs);
        err = ubifs_leb_change(c, write_lnum, buf, sz);
        if (err)
            goto out_free;
        offs = ALIGN(offs, c->min_io_size);
    }
    // Both are released here, so the returns below must not go through out_free, which would free
    // them again.
    destroy_done_node(done_tree.rb_node);
    vfree(buf);
    // No LEB was gained. The loop below also relies on the two differing: if they were equal it
    // would go all the way round the log and unmap the LEB just written.
    if (write_lnum == c->lhead_lnum) {
        ubifs_err("log is too full");
        return -EINVAL;
    }
    // Unmap the LEBs the consolidation freed.
    lnum = write_lnum;
    // With the output ending in LEB 4 and the old head in LEB 7, this unmaps 5, 6 and 7.
    do {
        lnum = ubifs_next_log_lnum(c, lnum);
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    } while (lnum != c->lhead_lnum);
    c->lhead_lnum = write_lnum;
    c->lhead_offs = offs;
    return 0;

// For errors while a scan result is held; falls through to free the tree and buffer too.
out_scan:
    ubifs_scan_destroy(sleb);
out_free:
    destroy_done_node(done_tree.rb_node);
    vfree(buf);
    return err;
}
