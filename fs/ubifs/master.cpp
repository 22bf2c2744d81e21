// The master node: two copies in LEBs 1 and 2 saying where the index, the
// log head, the LEB-properties tree and the GC LEB are after the last
// commit, with the space statistics.
#include "ubifs.h"

// Reads both master LEBs; returns 0 when they agree, 1 when recovery must
// choose, or an error.
static int scan_for_master(ubifs_info* c)
{
    ubifs_scan_leb* sleb;
    ubifs_scan_node* snod;
    int lnum, offs = 0, nodes_cnt;

    lnum = UBIFS_MST_LNUM;

    // -EUCLEAN from the scan is turned into 1, which sends ubifs_read_master into recovery; other
    // errors are passed on unchanged.
    sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb))
        return PTR_ERR(sleb) == -EUCLEAN ? 1 : PTR_ERR(sleb);
    nodes_cnt = sleb->nodes_cnt;
    if (nodes_cnt > 0) {
        // Master nodes are appended one after another, so the last node in the LEB is the newest.
        snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
        if (snod->type != UBIFS_MST_NODE)
            goto out_dump;
        // The node is copied out before the scan result is destroyed and before the second scan is
        // given the same c->sbuf.
        memcpy(c->mst_node, snod->node, snod->len);
        offs = snod->offs;
    }
    ubifs_scan_destroy(sleb);

    lnum += 1;

    sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb))
        return PTR_ERR(sleb) == -EUCLEAN ? 1 : PTR_ERR(sleb);
    // ubifs_write_master writes LEB 1 before LEB 2, so an interruption between the two writes
    // leaves the LEBs with different node counts.
    if (sleb->nodes_cnt != nodes_cnt)
        goto out;
    // The counts agree, but both LEBs are empty, so there is no node to use and recovery has to
    // decide.
    if (!sleb->nodes_cnt)
        goto out;
    snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
    if (snod->type != UBIFS_MST_NODE)
        goto out_dump;
    if (snod->offs != offs)
        goto out;
    // The common header is left out because the two copies are written separately and it holds
    // values such as the sequence number that differ between writes.
    if (memcmp(reinterpret_cast<u8*>(c->mst_node) + UBIFS_CH_SZ, static_cast<u8*>(snod->node) + UBIFS_CH_SZ,
               UBIFS_MST_NODE_SZ - UBIFS_CH_SZ))
        goto out;
    // Set only when both copies agree. ubifs_write_master takes the next free slot from this
    // offset.
    c->mst_offs = offs;
    ubifs_scan_destroy(sleb);
    return 0;

out:
    ubifs_scan_destroy(sleb);
    return 1;

out_dump:
    ubifs_err("unexpected node type %d master LEB %d:%d", snod->type, lnum, snod->offs);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

// Checks the values that ubifs_read_master has put into c, not the raw node. The LPT geometry, the
// area boundaries and c->ranges must be set up before. Each check has its own number, which the
// error message prints to show which one failed.
static int validate_master(const ubifs_info* c)
{
    long long main_sz;
    int err;

    if (c->max_sqnum >= SQNUM_WATERMARK) {
        err = 1;
        goto out;
    }
    if (c->cmt_no >= c->max_sqnum) {
        err = 2;
        goto out;
    }
    if (c->highest_inum >= INUM_WATERMARK) {
        err = 3;
        goto out;
    }
    // The mask test for alignment works because min_io_size is a power of two.
    if (c->lhead_lnum < UBIFS_LOG_LNUM || c->lhead_lnum >= UBIFS_LOG_LNUM + c->log_lebs || c->lhead_offs < 0 ||
        c->lhead_offs >= c->leb_size || c->lhead_offs & (c->min_io_size - 1)) {
        err = 4;
        goto out;
    }
    if (c->zroot.lnum >= c->leb_cnt || c->zroot.lnum < c->main_first || c->zroot.offs < 0 ||
        c->zroot.offs >= c->leb_size || c->zroot.offs & 7) {
        err = 5;
        goto out;
    }
    // The root node must end within its LEB; offset and length are
    // compared without a sum that could wrap.
    if (c->zroot.len < c->ranges[UBIFS_IDX_NODE][0] || c->zroot.len > c->ranges[UBIFS_IDX_NODE][1] ||
        c->zroot.offs > c->leb_size - c->zroot.len) {
        err = 6;
        goto out;
    }
    if (c->gc_lnum >= c->leb_cnt || c->gc_lnum < c->main_first) {
        err = 7;
        goto out;
    }
    // The index head may equal leb_size, meaning its LEB is full, whereas the root offset above
    // must lie inside the LEB because a node starts there.
    if (c->ihead_lnum >= c->leb_cnt || c->ihead_lnum < c->main_first || c->ihead_offs % c->min_io_size ||
        c->ihead_offs < 0 || c->ihead_offs > c->leb_size || c->ihead_offs & 7) {
        err = 8;
        goto out;
    }
    main_sz = (long long)c->main_lebs * c->leb_size;
    if (c->bi.old_idx_sz & 7 || c->bi.old_idx_sz >= (unsigned long long)main_sz) {
        err = 9;
        goto out;
    }
    // The LPT root is an nnode, so its offset must leave room for nnode_sz bytes in the LEB.
    if (c->lpt_lnum < c->lpt_first || c->lpt_lnum > c->lpt_last || c->lpt_offs < 0 ||
        c->lpt_offs > c->leb_size - c->nnode_sz) {
        err = 10;
        goto out;
    }
    if (c->nhead_lnum < c->lpt_first || c->nhead_lnum > c->lpt_last || c->nhead_offs < 0 ||
        c->nhead_offs % c->min_io_size || c->nhead_offs > c->leb_size) {
        err = 11;
        goto out;
    }
    if (c->ltab_lnum < c->lpt_first || c->ltab_lnum > c->lpt_last || c->ltab_offs < 0 ||
        c->ltab_offs > c->leb_size - c->ltab_sz) {
        err = 12;
        goto out;
    }
    // Only the big model has an lsave table, so its position is not examined in the small one.
    if (c->big_lpt && (c->lsave_lnum < c->lpt_first || c->lsave_lnum > c->lpt_last || c->lsave_offs < 0 ||
                       c->lsave_offs > c->leb_size - c->lsave_sz)) {
        err = 13;
        goto out;
    }
    if (c->lscan_lnum < c->main_first || c->lscan_lnum >= c->leb_cnt) {
        err = 14;
        goto out;
    }
    // This bound requires at least two main LEBs to be non-empty; the default LPT likewise starts
    // with one for the root index node and one for the root inode.
    if (c->lst.empty_lebs < 0 || c->lst.empty_lebs > c->main_lebs - 2) {
        err = 15;
        goto out;
    }
    if (c->lst.idx_lebs < 0 || c->lst.idx_lebs > c->main_lebs - 1) {
        err = 16;
        goto out;
    }
    if (c->lst.total_free < 0 || c->lst.total_free > main_sz || c->lst.total_free & 7) {
        err = 17;
        goto out;
    }
    if (c->lst.total_dirty < 0 || (c->lst.total_dirty & 7)) {
        err = 18;
        goto out;
    }
    if (c->lst.total_used < 0 || (c->lst.total_used & 7)) {
        err = 19;
        goto out;
    }
    if (c->lst.total_free + c->lst.total_dirty + c->lst.total_used > main_sz) {
        err = 20;
        goto out;
    }
    // Dead and dark space lie inside free and dirty space, so they are
    // summed with the used space and the index only.
    if (c->lst.total_used + c->lst.total_dead + c->lst.total_dark + (long long)c->bi.old_idx_sz > main_sz) {
        err = 21;
        goto out;
    }
    if (c->lst.total_dead < 0 || c->lst.total_dead > c->lst.total_free + c->lst.total_dirty ||
        c->lst.total_dead & 7) {
        err = 22;
        goto out;
    }
    if (c->lst.total_dark < 0 || c->lst.total_dark > c->lst.total_free + c->lst.total_dirty ||
        c->lst.total_dark & 7) {
        err = 23;
        goto out;
    }
    return 0;

out:
    ubifs_err("bad master node at offset %d error %d", c->mst_offs, err);
    ubifs_dump_node(c, c->mst_node, UBIFS_MST_NODE_SZ);
    return -EINVAL;
}

// Loads the newest master node, copies its fields into c, adjusts them if the volume has grown,
// and validates the result. On error c->mst_node stays allocated and attached to c.
int ubifs_read_master(ubifs_info* c)
{
    int err, old_leb_cnt;

    c->mst_node = static_cast<ubifs_mst_node*>(kzalloc(c->mst_node_alsz, GFP_KERNEL));
    if (!c->mst_node)
        return -ENOMEM;

    err = scan_for_master(c);
    if (err) {
        // Only the result 1 leads to recovery. When recovery returns 0 the code goes on to read
        // c->mst_node, so the chosen node must be there by then.
        if (err == 1)
            err = ubifs_recover_master_node(c);
        if (err)
            // Recovery failed or a real error happened.
            return err;
    }

    // Cleared in memory, so the next master write does not carry the recovery flag over.
    c->mst_node->flags &= ~UBIFS_MST_RCVRY;

    c->max_sqnum = c->mst_node->ch.sqnum;
    c->highest_inum = c->mst_node->highest_inum;
    c->cmt_no = c->mst_node->cmt_no;
    c->zroot.lnum = c->mst_node->root_lnum;
    c->zroot.offs = c->mst_node->root_offs;
    c->zroot.len = c->mst_node->root_len;
    c->lhead_lnum = c->mst_node->log_lnum;
    c->gc_lnum = c->mst_node->gc_lnum;
    c->ihead_lnum = c->mst_node->ihead_lnum;
    c->ihead_offs = c->mst_node->ihead_offs;
    c->bi.old_idx_sz = c->mst_node->index_size;
    c->lpt_lnum = c->mst_node->lpt_lnum;
    c->lpt_offs = c->mst_node->lpt_offs;
    c->nhead_lnum = c->mst_node->nhead_lnum;
    c->nhead_offs = c->mst_node->nhead_offs;
    c->ltab_lnum = c->mst_node->ltab_lnum;
    c->ltab_offs = c->mst_node->ltab_offs;
    c->lsave_lnum = c->mst_node->lsave_lnum;
    c->lsave_offs = c->mst_node->lsave_offs;
    c->lscan_lnum = c->mst_node->lscan_lnum;
    c->lst.empty_lebs = c->mst_node->empty_lebs;
    c->lst.idx_lebs = c->mst_node->idx_lebs;
    old_leb_cnt = c->mst_node->leb_cnt;
    c->lst.total_free = c->mst_node->total_free;
    c->lst.total_dirty = c->mst_node->total_dirty;
    c->lst.total_used = c->mst_node->total_used;
    c->lst.total_dead = c->mst_node->total_dead;
    c->lst.total_dark = c->mst_node->total_dark;

    c->calc_idx_sz = c->bi.old_idx_sz;

    if (c->mst_node->flags & UBIFS_MST_NO_ORPHS)
        c->no_orphs = 1;

    if (old_leb_cnt != c->leb_cnt) {
        // The filesystem grew since the last mount.
        int growth = c->leb_cnt - old_leb_cnt;

        // A volume may grow but not shrink, because LEBs that are no longer there could hold data.
        if (c->leb_cnt < old_leb_cnt || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
            ubifs_err("bad leb_cnt on master node");
            ubifs_dump_node(c, c->mst_node, UBIFS_MST_NODE_SZ);
            return -EINVAL;
        }

        // New LEBs are empty, so they add to free and dark space but not to dirty, used or dead
        // space. Growing by 10 LEBs of 131072 bytes adds 1310720 to total_free.
        c->lst.empty_lebs += growth;
        c->lst.total_free += growth * (long long)c->leb_size;
        c->lst.total_dark += growth * (long long)c->dark_wm;

        // The adjusted figures go back into the node as well, so that the next ubifs_write_master
        // stores them; otherwise the growth would be counted again at the next read.
        c->mst_node->leb_cnt = c->leb_cnt;
        c->mst_node->empty_lebs = c->lst.empty_lebs;
        c->mst_node->total_free = c->lst.total_free;
        c->mst_node->total_dark = c->lst.total_dark;
    }

    // Runs after the growth adjustment because the limits use the current main_lebs and leb_cnt.
    err = validate_master(c);
    if (err)
        return err;

    return dbg_old_index_check_init(c, &c->zroot);
}

// Appends the master node to both master LEBs, one after the other. Apart from highest_inum,
// callers must have updated c->mst_node beforehand.
int ubifs_write_master(ubifs_info* c)
{
    int err, lnum, offs, len;

    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;

    lnum = UBIFS_MST_LNUM;
    offs = c->mst_offs + c->mst_node_alsz;
    len = UBIFS_MST_NODE_SZ;

    // With a leb_size of 131072 and 2048-byte slots, the slot after offset 129024 would start at
    // 131072, so LEB 1 is unmapped and writing restarts at 0. LEB 2 still holds the previous node
    // meanwhile.
    if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
        offs = 0;
    }

    // Advanced before the write, so a failed write does not lead a later call to reuse the same
    // slot.
    c->mst_offs = offs;
    c->mst_node->highest_inum = c->highest_inum;

    err = ubifs_write_node(c, c->mst_node, len, lnum, offs);
    if (err)
        return err;

    lnum += 1;

    // LEB 2 is unmapped only after LEB 1 has received the new node, so a complete copy exists at
    // each step. Reversing the order could leave neither LEB with a usable node after a power cut.
    if (offs == 0) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    err = ubifs_write_node(c, c->mst_node, len, lnum, offs);
    return err;
}
