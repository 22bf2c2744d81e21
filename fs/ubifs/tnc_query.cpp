// Index queries for bulk reads and garbage collection: runs of consecutive
// data nodes read in one go, whether a node on flash is still referenced,
// and dirtying an index node so the next commit rewrites it.
#include "ubifs.h"

// Collects a run of data nodes that lie back to back in one LEB, reads it in a single operation
// and checks each node against the index, and answers for garbage collection whether the index
// still points at a given flash position. A bulk read takes two calls: ubifs_tnc_get_bu_keys()
// fills bu from the index and notes gc_seq, then ubifs_tnc_bulk_read() reads without tnc_mutex and
// returns -EAGAIN when the nodes may have moved in between. The membership and dirtying calls hold
// tnc_mutex throughout and find index nodes through lookup_znode(), by key and level first and
// then by position.
int ubifs_tnc_get_bu_keys(ubifs_info* c, bu_info* bu)
{
    int n, err = 0, lnum = -1, offs = 0, len;
    unsigned int block = key_block(c, &bu->key);
    ubifs_znode* znode;

    bu->cnt = 0;
    bu->blk_cnt = 0;
    bu->eof = 0;

    mutex_lock(&c->tnc_mutex);
    err = ubifs_lookup_level0(c, &bu->key, &znode, &n);
    if (err < 0)
        goto out;
    if (err) {
        len = znode->zbranch[n].len;
        // An oversized first node is an error because no run can start; a later node that does not
        // fit just ends the run with err still 0.
        if (len > bu->buf_len) {
            err = -EINVAL;
            goto out;
        }
        bu->zbranch[bu->cnt++] = znode->zbranch[n];
        bu->blk_cnt += 1;
        lnum = znode->zbranch[n].lnum;
        // Where the next node must start to continue the run, as nodes begin at multiples of 8:
        // offset 4096 with length 100 gives 4200.
        offs = ALIGN(znode->zbranch[n].offs + len, 8);
    }
    while (1) {
        ubifs_zbranch* zbr;
        ubifs_key* key;
        unsigned int next_block;

        err = tnc_next(c, &znode, &n);
        if (err)
            goto out;
        zbr = &znode->zbranch[n];
        key = &zbr->key;
        if (key_inum(c, key) != key_inum(c, &bu->key) || key_type(c, key) != UBIFS_DATA_KEY) {
            err = -ENOENT;
            goto out;
        }
        if (lnum < 0) {
            // The first block was a hole: start here.
            lnum = zbr->lnum;
            offs = ALIGN(zbr->offs + zbr->len, 8);
            len = zbr->len;
            if (len > bu->buf_len) {
                err = -EINVAL;
                goto out;
            }
        } else {
            if (zbr->lnum != lnum || zbr->offs != offs)
                goto out;
            offs += ALIGN(zbr->len, 8);
            // Padding counts between nodes but not after the last: lengths 100 and 60 give 104 +
            // 60 = 164, the same span ubifs_tnc_bulk_read() works out.
            len = ALIGN(len, 8) + zbr->len;
            if (len > bu->buf_len)
                goto out;
        }
        next_block = key_block(c, key);
        // Holes count as blocks too: going from block 5 to block 8 adds 2 here, for 6 and 7, and
        // the node itself adds 1 below.
        bu->blk_cnt += (next_block - block - 1);
        if (bu->blk_cnt >= UBIFS_MAX_BULK_READ)
            goto out;
        block = next_block;
        bu->zbranch[bu->cnt++] = *zbr;
        bu->blk_cnt += 1;
        if (bu->cnt >= UBIFS_MAX_BULK_READ)
            goto out;
        if (bu->blk_cnt >= UBIFS_MAX_BULK_READ)
            goto out;
    }
out:
    if (err == -ENOENT) {
        bu->eof = 1;
        err = 0;
    }
    // Must be sampled before tnc_mutex is dropped, so that a later move of the collected nodes
    // shows up as a changed sequence.
    bu->gc_seq = c->gc_seq;
    mutex_unlock(&c->tnc_mutex);
    if (err)
        return err;
    if (bu->blk_cnt > UBIFS_MAX_BULK_READ)
        bu->blk_cnt = UBIFS_MAX_BULK_READ;
    return 0;
}

// Reads a span of which the tail may still sit in the write buffer. With offs 1024, len 2048 and
// the buffer starting at 2048, rlen is 1024: the second half is copied from memory under the
// spinlock, the first half then read from flash. The lock is dropped before each flash read, since
// such a read may sleep.
static int read_wbuf(ubifs_wbuf* wbuf, void* buf, int len, int lnum, int offs)
{
    const ubifs_info* c = wbuf->c;
    int rlen, overlap;

    ubifs_assert(wbuf && lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);
    ubifs_assert(offs + len <= c->leb_size);

    spin_lock(&wbuf->lock);
    overlap = (lnum == wbuf->lnum && offs + len > wbuf->offs);
    if (!overlap) {
        spin_unlock(&wbuf->lock);
        return ubifs_leb_read(c, lnum, buf, offs, len, 0);
    }
    // The span of indexed nodes ends within what the buffer holds.
    if (offs + len > wbuf->offs + wbuf->used) {
        spin_unlock(&wbuf->lock);
        return -EINVAL;
    }

    rlen = wbuf->offs - offs;
    if (rlen < 0)
        rlen = 0;

    memcpy(static_cast<u8*>(buf) + rlen, static_cast<u8*>(wbuf->buf) + offs + rlen - wbuf->offs, len - rlen);
    spin_unlock(&wbuf->lock);

    if (rlen > 0)
        return ubifs_leb_read(c, lnum, buf, offs, rlen, 0);

    return 0;
}

// Holds a node read from flash against its index branch: type, general node check, length and key
// must all agree. The key test catches an intact node that belongs to another block. Any mismatch
// is logged with a dump and returned as an error.
static int validate_data_node(ubifs_info* c, void* buf, ubifs_zbranch* zbr)
{
    ubifs_key key1;
    ubifs_ch* ch = static_cast<ubifs_ch*>(buf);
    int err, len;

    if (ch->node_type != UBIFS_DATA_NODE) {
        ubifs_err("bad node type (%d but expected %d)", ch->node_type, UBIFS_DATA_NODE);
        goto out_err;
    }

    err = ubifs_check_node(c, buf, zbr->len, zbr->lnum, zbr->offs, 0, 0);
    if (err) {
        ubifs_err("expected node type %d", UBIFS_DATA_NODE);
        goto out;
    }

    len = ch->len;
    if (len != zbr->len) {
        ubifs_err("bad node length %d, expected %d", len, zbr->len);
        goto out_err;
    }

    key_read(c, static_cast<u8*>(buf) + UBIFS_KEY_OFFSET, &key1);
    if (!keys_eq(c, &zbr->key, &key1)) {
        ubifs_err("bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        goto out_err;
    }

    return 0;

out_err:
    err = -EINVAL;
out:
    ubifs_err("bad node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, buf, zbr->len);
    dump_stack();
    return err;
}

// Needs at least one collected branch, because zbranch[0] and zbranch[cnt - 1] are read at once; a
// run can come back empty with success.
int ubifs_tnc_bulk_read(ubifs_info* c, bu_info* bu)
{
    int lnum = bu->zbranch[0].lnum, offs = bu->zbranch[0].offs, len, err, i;
    ubifs_wbuf* wbuf;
    u8* buf;

    len = bu->zbranch[bu->cnt - 1].offs;
    len += bu->zbranch[bu->cnt - 1].len - offs;
    if (len > bu->buf_len) {
        ubifs_err("buffer too small %d vs %d", bu->buf_len, len);
        return -EINVAL;
    }

    // A LEB with a write buffer may hold nodes that have not reached the flash, so it has to be
    // read through the buffer.
    wbuf = ubifs_get_wbuf(c, lnum);
    if (wbuf)
        err = read_wbuf(wbuf, bu->buf, len, lnum, offs);
    else
        err = ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);

    // Garbage collection may have moved the nodes meanwhile.
    if (!ubifs_tnc_locate_gc_ok(c, bu->gc_seq, lnum))
        return -EAGAIN;

    // -EBADMSG goes on to the node checks below, which decide about each node. The garbage
    // collection test comes first, so a failed read of a LEB that was reused asks for a retry.
    if (err && err != -EBADMSG) {
        ubifs_err("failed to read from LEB %d:%d, error %d", lnum, offs, err);
        dump_stack();
        return err;
    }

    buf = static_cast<u8*>(bu->buf);
    for (i = 0; i < bu->cnt; i++) {
        err = validate_data_node(c, buf, &bu->zbranch[i]);
        if (err)
            return err;
        buf = buf + ALIGN(bu->zbranch[i].len, 8);
    }

    return 0;
}

// Finds the znode of the given level stored at lnum:offs. It descends by key to the parent level
// and compares branch positions there. Returns null when the index has no such node and an ERR_PTR
// on failure, so callers test for both.
static ubifs_znode* lookup_znode(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs)
{
    ubifs_znode *znode, *zn;
    int n, nn;

    if (level < 0)
        return static_cast<ubifs_znode*>(ERR_PTR(-EINVAL));

    znode = c->zroot.znode;
    if (!znode) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return znode;
    }
    // The root has no parent branch to compare, so it is matched before the level test, which
    // would reject it.
    if (c->zroot.lnum == lnum && c->zroot.offs == offs)
        return znode;
    if (level >= znode->level)
        return nullptr;
    while (1) {
        ubifs_search_zbranch(c, znode, key, &n);
        if (n < 0) {
            // The key is below every branch: look in the znode to the left.
            znode = left_znode(c, znode);
            if (!znode)
                return nullptr;
            if (IS_ERR(znode))
                return znode;
            ubifs_search_zbranch(c, znode, key, &n);
            ubifs_assert(n >= 0);
        }
        if (znode->level == level + 1)
            break;
        znode = ubifs_load_or_get(c, znode, n);
        if (IS_ERR(znode))
            return znode;
    }
    if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
        return ubifs_load_or_get(c, znode, n);
    if (!is_hash_key(c, key))
        return nullptr;
    // Index nodes of a hashed key may repeat: look left, then right.
    zn = znode;
    nn = n;
    while (1) {
        if (n)
            n -= 1;
        else {
            znode = left_znode(c, znode);
            if (!znode)
                break;
            if (IS_ERR(znode))
                return znode;
            n = znode->child_cnt - 1;
        }
        if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
            return ubifs_load_or_get(c, znode, n);
        // Tested after the position, so the first branch below the key is still compared: it
        // covers keys up to its right neighbour's and may contain this one.
        if (keys_cmp(c, &znode->zbranch[n].key, key) < 0)
            break;
    }
    znode = zn;
    n = nn;
    while (1) {
        if (++n >= znode->child_cnt) {
            znode = right_znode(c, znode);
            if (!znode)
                break;
            if (IS_ERR(znode))
                return znode;
            n = 0;
        }
        if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
            return ubifs_load_or_get(c, znode, n);
        if (keys_cmp(c, &znode->zbranch[n].key, key) > 0)
            break;
    }
    return nullptr;
}

// Returns 0 when absent, 1 when dirty, 2 when clean, or a negative error. It takes no lock;
// ubifs_tnc_has_node() calls it with tnc_mutex held.
int is_idx_node_in_tnc(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs)
{
    ubifs_znode* znode;

    znode = lookup_znode(c, key, level, lnum, offs);
    if (!znode)
        return 0;
    if (IS_ERR(znode))
        return PTR_ERR(znode);

    return ubifs_zn_dirty(znode) ? 1 : 2;
}

// Returns 1 if a leaf branch with this key points at lnum:offs, 0 if none does, or a negative
// error. A unique key has one candidate; a hashed key is followed both ways until the key changes.
static int is_leaf_node_in_tnc(ubifs_info* c, ubifs_key* key, int lnum, int offs)
{
    ubifs_zbranch* zbr;
    ubifs_znode *znode, *zn;
    int n, found, err, nn;
    const int unique = !is_hash_key(c, key);

    found = ubifs_lookup_level0(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (!found)
        return 0;
    zbr = &znode->zbranch[n];
    if (lnum == zbr->lnum && offs == zbr->offs)
        return 1;
    if (unique)
        return 0;
    // Colliding hashed keys: look both ways.
    zn = znode;
    nn = n;
    while (1) {
        err = tnc_prev(c, &znode, &n);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        if (keys_cmp(c, key, &znode->zbranch[n].key))
            break;
        zbr = &znode->zbranch[n];
        if (lnum == zbr->lnum && offs == zbr->offs)
            return 1;
    }
    znode = zn;
    n = nn;
    while (1) {
        err = tnc_next(c, &znode, &n);
        if (err) {
            if (err == -ENOENT)
                return 0;
            return err;
        }
        if (keys_cmp(c, key, &znode->zbranch[n].key))
            break;
        zbr = &znode->zbranch[n];
        if (lnum == zbr->lnum && offs == zbr->offs)
            return 1;
    }
    return 0;
}

int ubifs_tnc_has_node(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs, int is_idx)
{
    int err;

    mutex_guard g(&c->tnc_mutex);
    if (is_idx) {
        err = is_idx_node_in_tnc(c, key, level, lnum, offs);
        if (err < 0)
            return err;
        if (err == 1)
            // A dirty znode will be written anew: the node is obsolete.
            err = 0;
        else if (err == 2)
            err = 1;
        else
            ubifs_assert(err == 0);
    } else
        err = is_leaf_node_in_tnc(c, key, lnum, offs);

    return err;
}

int ubifs_dirty_idx_node(ubifs_info* c, ubifs_key* key, int level, int lnum, int offs)
{
    ubifs_znode* znode;
    int err = 0;

    mutex_guard g(&c->tnc_mutex);
    znode = lookup_znode(c, key, level, lnum, offs);
    if (!znode)
        return err;
    if (IS_ERR(znode))
        return PTR_ERR(znode);
    // A rewritten index node gets a new position, which its parent's branch must record, so the
    // parents need dirtying as well.
    znode = dirty_cow_bottom_up(c, znode);
    if (IS_ERR(znode))
        return PTR_ERR(znode);

    return err;
}
