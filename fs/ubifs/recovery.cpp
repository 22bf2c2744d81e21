// Recovery after a power cut: the master area, journal buds and log LEBs
// ending in an interrupted write, the index and LEB-properties heads, a new
// GC LEB, and inode sizes the journal extended. A read-only mount records
// what must be fixed and applies it when switched to read-write.
#include <drelm/vmalloc.h>

#include "ubifs.h"

// Erased flash reads as 0xFF, so a run of 0xFF bytes counts as unwritten. A zero length returns 1,
// which is_last_write and no_more_nodes depend on when the damaged write unit is the last one in
// the LEB.
static int is_empty(void* buf, int len)
{
    u8* p = static_cast<u8*>(buf);
    int i;

    for (i = 0; i < len; i++)
        if (*p++ != 0xff)
            return 0;
    return 1;
}

// Returns an index relative to the buffer, or -1 when there is no such byte. ubifs_recover_leb
// adds the result to its offset, which works because is_empty has already failed on the same
// range.
static int first_non_ff(void* buf, int len)
{
    u8* p = static_cast<u8*>(buf);
    int i;

    for (i = 0; i < len; i++)
        if (*p++ != 0xff)
            return i;
    return -1;
}

// Reads one master LEB and finds its newest valid master node, allowing
// one damaged unit (the one being written at the power cut).
static int get_master_node(const ubifs_info* c, int lnum, void** pbuf, ubifs_mst_node** mst, void** cor)
{
    const int sz = c->mst_node_alsz;
    int err, offs, len;
    void *sbuf, *buf;

    // On success the buffer passes to the caller through pbuf, since *mst and *cor point into it.
    // On failure it is freed here and *pbuf is left untouched.
    sbuf = vmalloc(c->leb_size);
    if (!sbuf)
        return -ENOMEM;

    // An interrupted write can leave data that fails its ECC check, so -EBADMSG is tolerated and
    // the node checks below decide what is usable.
    err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 0);
    if (err && err != -EBADMSG)
        goto out_free;

    // Find the first unit that is not a node.
    offs = 0;
    buf = sbuf;
    len = c->leb_size;
    // This walk trusts the magic number alone. With a unit of 2048 and nodes at 0, 2048 and 4096
    // it stops at 6144, and the step back below then checks the node at 4096 in full.
    while (offs + UBIFS_MST_NODE_SZ <= c->leb_size) {
        ubifs_ch* ch = static_cast<ubifs_ch*>(buf);

        if (ch->magic != UBIFS_NODE_MAGIC)
            break;
        offs += sz;
        buf = static_cast<u8*>(buf) + sz;
        len -= sz;
    }
    // See if there was a valid master node before that.
    if (offs) {
        int ret;

        offs -= sz;
        buf = static_cast<u8*>(buf) - sz;
        len += sz;
        ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        // A unit can have its magic and still fail the full check if its write was cut short. If
        // 4096 fails, 2048 is tried, and a second failure is an error. If the failing unit is at
        // offset 0, there is nothing to go back to and *mst stays as the caller set it.
        if (ret != SCANNED_A_NODE && offs) {
            // Could have been corruption so check one place back.
            offs -= sz;
            buf = static_cast<u8*>(buf) - sz;
            len += sz;
            ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
            if (ret != SCANNED_A_NODE)
                // No more than one unit may be damaged.
                goto out_err;
        }
        if (ret == SCANNED_A_NODE) {
            ubifs_ch* ch = static_cast<ubifs_ch*>(buf);

            if (ch->node_type != UBIFS_MST_NODE)
                goto out_err;
            *mst = static_cast<ubifs_mst_node*>(buf);
            // Step past the accepted node, so that the checks below look at what follows it: the
            // one unit that may be damaged, then space that must be empty.
            offs += sz;
            buf = static_cast<u8*>(buf) + sz;
            len -= sz;
        }
    }
    // Check for corruption.
    if (offs < c->leb_size) {
        // The remaining space can be shorter than a unit, hence the minimum. Damage here is no
        // error yet: ubifs_recover_master_node weighs it against the state of the other LEB.
        if (!is_empty(buf, min_t(int, len, sz))) {
            *cor = buf;
        }
        offs += sz;
        buf = static_cast<u8*>(buf) + sz;
        len -= sz;
    }
    // Check the remaining space is all empty.
    if (offs < c->leb_size)
        if (!is_empty(buf, len))
            goto out_err;
    *pbuf = sbuf;
    return 0;

out_err:
    err = -EINVAL;
out_free:
    // The node and damage pointers lead into this buffer, so they are cleared with it. Otherwise
    // the error path of ubifs_recover_master_node would dump freed memory.
    vfree(sbuf);
    *mst = nullptr;
    *cor = nullptr;
    return err;
}

// Puts the node at offset 0 of both master LEBs, in order. Each LEB change is atomic, so a power
// cut between the two leaves a whole flagged node at the start of the first LEB, which
// ubifs_recover_master_node accepts without consulting the second.
static int write_rcvrd_mst_node(ubifs_info* c, ubifs_mst_node* mst)
{
    int err = 0, lnum = UBIFS_MST_LNUM, sz = c->mst_node_alsz;
    u32 save_flags;

    // The recovery flag is meant for the flash copy, so the caller's flags are put back on every
    // path, including failed writes.
    save_flags = mst->flags;
    mst->flags |= UBIFS_MST_RCVRY;

    // Preparing the node computes its CRC, so it must come after the flag is set. It also pads the
    // node, because whole units are written below.
    ubifs_prepare_node(c, mst, UBIFS_MST_NODE_SZ, 1);
    err = ubifs_leb_change(c, lnum, mst, sz);
    if (err)
        goto out;
    err = ubifs_leb_change(c, lnum + 1, mst, sz);
    if (err)
        goto out;
out:
    mst->flags = save_flags;
    return err;
}

int ubifs_recover_master_node(ubifs_info* c)
{
    void *buf1 = nullptr, *buf2 = nullptr, *cor1 = nullptr, *cor2 = nullptr;
    ubifs_mst_node *mst1 = nullptr, *mst2 = nullptr, *mst;
    const int sz = c->mst_node_alsz;
    int err, offs1, offs2;

    err = get_master_node(c, UBIFS_MST_LNUM, &buf1, &mst1, &cor1);
    if (err)
        goto out_free;

    err = get_master_node(c, UBIFS_MST_LNUM + 1, &buf2, &mst2, &cor2);
    if (err)
        goto out_free;

    // Master nodes go to the first LEB and then to the second, so a cut can leave the second at
    // most one step behind. The branches below accept just the states this order can produce and
    // reject the rest.
    if (mst1) {
        offs1 = reinterpret_cast<u8*>(mst1) - static_cast<u8*>(buf1);
        // The flag counts only for an undamaged node at offset 0. At a later offset, or with
        // damage after it, the two LEBs have to be compared.
        if ((mst1->flags & UBIFS_MST_RCVRY) && (offs1 == 0 && !cor1)) {
            // An earlier recovery wrote it.
            mst = mst1;
        } else if (mst2) {
            offs2 = reinterpret_cast<u8*>(mst2) - static_cast<u8*>(buf2);
            // The comparison skips the common header, because the sequence number and CRC in it
            // may differ between the two copies.
            if (offs1 == offs2) {
                // Same offset, so must be the same.
                if (memcmp(reinterpret_cast<u8*>(mst1) + UBIFS_CH_SZ, reinterpret_cast<u8*>(mst2) + UBIFS_CH_SZ,
                           UBIFS_MST_NODE_SZ - UBIFS_CH_SZ))
                    goto out_err;
                mst = mst1;
            } else if (offs2 + sz == offs1) {
                // The second copy was not written.
                if (cor1)
                    goto out_err;
                // With a unit of 2048, offsets 6144 in the first LEB and 4096 in the second fit
                // this case. Damage after the first node would mean that another write began
                // before the second copy was made, which the order rules out.
                mst = mst1;
            } else if (offs1 == 0 && c->leb_size - offs2 - sz < sz) {
                // LEB 1 was unmapped and written, LEB 2 is full.
                if (cor1)
                    goto out_err;
                // In a 131072-byte LEB with 2048-byte units, the second LEB is full when its last
                // node is at 129024: 131072 - 129024 - 2048 = 0, which is less than a unit.
                mst = mst1;
            } else
                goto out_err;
        } else {
            // LEB 2 was unmapped and was about to be written.
            if (offs1 != 0 || cor1)
                goto out_err;
            mst = mst1;
        }
    } else {
        if (!mst2)
            goto out_err;
        // LEB 1 was unmapped and about to be written: LEB 2 must be full.
        offs2 = reinterpret_cast<u8*>(mst2) - static_cast<u8*>(buf2);
        // If another unit still fitted after this node, there was no reason to unmap the first
        // LEB. In a 131072-byte LEB with 2048-byte units, 129024 + 4096 exceeds the LEB and is
        // accepted, while 126976 + 4096 just fits and is refused.
        if (offs2 + sz + sz <= c->leb_size)
            goto out_err;
        mst = mst2;
    }

    ubifs_msg("recovered master node from LEB %d", (mst == mst1 ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1));

    // The chosen node lives in one of the scan buffers, so it must be copied before they are
    // freed.
    memcpy(c->mst_node, mst, UBIFS_MST_NODE_SZ);

    if (c->ro_mount) {
        // Keep the node for the switch to read-write.
        c->rcvrd_mst_node = static_cast<ubifs_mst_node*>(kmalloc(sz, GFP_KERNEL));
        if (!c->rcvrd_mst_node) {
            err = -ENOMEM;
            goto out_free;
        }
        // The allocation is a full unit although just the node is copied, because
        // write_rcvrd_mst_node later pads the node in this memory and writes the whole unit.
        memcpy(c->rcvrd_mst_node, c->mst_node, UBIFS_MST_NODE_SZ);

        // Repeat the recovery when switching to read-write.
        c->mst_node->flags |= UBIFS_MST_DIRTY;
    } else {
        // Rewritten with the same sequence number.
        c->max_sqnum = mst->ch.sqnum - 1;
        // Node preparation takes the next sequence number, so the counter was set one below the
        // wanted value. For a node numbered 500 it holds 499, and the rewritten node is 500 again.
        err = write_rcvrd_mst_node(c, c->mst_node);
        if (err)
            goto out_free;
    }

    vfree(buf2);
    vfree(buf1);

    return 0;

out_err:
    err = -EINVAL;
out_free:
    ubifs_err("failed to recover master node");
    // These dumps must run before the buffers are freed, since both node pointers lead into them.
    if (mst1) {
        ubifs_err("dumping first master node");
        ubifs_dump_node(c, mst1, UBIFS_MST_NODE_SZ);
    }
    if (mst2) {
        ubifs_err("dumping second master node");
        ubifs_dump_node(c, mst2, UBIFS_MST_NODE_SZ);
    }
    vfree(buf2);
    vfree(buf1);
    return err;
}

// Does nothing when no recovered node was kept. The kept node is freed only after both LEBs are
// written, so after a failure it is still there for another attempt.
int ubifs_write_rcvrd_mst_node(ubifs_info* c)
{
    int err;

    if (!c->rcvrd_mst_node)
        return 0;
    // The dirty flag tells a mount that recovery is needed, so the node on flash must carry it in
    // case power fails again before the next commit.
    c->rcvrd_mst_node->flags |= UBIFS_MST_DIRTY;
    c->mst_node->flags |= UBIFS_MST_DIRTY;
    err = write_rcvrd_mst_node(c, c->rcvrd_mst_node);
    if (err)
        return err;
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    return 0;
}

// Whether everything after the position is 0xFF from the next maximal
// write unit on: damage confined to the last write.
static int is_last_write(const ubifs_info* c, void* buf, int offs)
{
    int empty_offs, check_len;
    u8* p;

    // Adding 1 makes a position on a boundary skip its own unit. With 2048-byte units, both 4096
    // and 5000 give 6144. Without it, 4096 would stay 4096 and the damage itself would be tested
    // for emptiness.
    empty_offs = ALIGN(offs + 1, c->max_write_size);
    check_len = c->leb_size - empty_offs;
    // The buffer pointer matches the offset passed in, not the start of the LEB, so just the
    // distance between the two offsets is added.
    p = static_cast<u8*>(buf) + empty_offs - offs;
    return is_empty(p, check_len);
}

// Works on the buffer alone and leaves the flash to fix_unclean_leb. With a minimum I/O unit of
// 2048 and an offset of 5000, it pads 1144 bytes, moves pointer, offset and length on to 6144, and
// fills the rest with 0xFF.
static void clean_buf(const ubifs_info* c, void** buf, int lnum, int* offs, int* len)
{
    int empty_offs, pad_len;

    (void)lnum;
    ubifs_assert(!(*offs & 7));
    empty_offs = ALIGN(*offs, c->min_io_size);
    pad_len = empty_offs - *offs;
    ubifs_pad(c, *buf, pad_len);
    *offs += pad_len;
    *buf = static_cast<u8*>(*buf) + pad_len;
    *len -= pad_len;
    // Wipes the remains of the damaged write and of any dropped nodes, so that nobody using the
    // buffer later takes them for data.
    memset(*buf, 0xff, c->leb_size - empty_offs);
}

static int no_more_nodes(const ubifs_info* c, void* buf, int len, int lnum, int offs)
{
    ubifs_ch* ch = static_cast<ubifs_ch*>(buf);
    int skip, dlen = ch->len;

    // Check for the end of the last write unit.
    skip = ALIGN(offs + UBIFS_CH_SZ, c->max_write_size) - offs;
    if (is_empty(static_cast<u8*>(buf) + skip, len - skip))
        return 1;
    // The node header may be whole: check beyond the node.
    if (ubifs_check_node(c, buf, len, lnum, offs, 1, 0) != -EUCLEAN)
        return 0;
    // The length from the header is used only after the check above returned -EUCLEAN. A node of
    // 3000 bytes at 2048 ends at 5048, so the space from 6144 on must be empty. This accepts a
    // damaged node that spans several write units, which the first test refuses.
    skip = ALIGN(offs + dlen, c->max_write_size) - offs;
    if (is_empty(static_cast<u8*>(buf) + skip, len - skip))
        return 1;
    return 0;
}

// Rewrites the LEB so that it ends after the last node still in the scan list, or records that end
// for ubifs_clean_lebs on a read-only mount. Callers must drop unwanted nodes from the list first.
static int fix_unclean_leb(ubifs_info* c, ubifs_scan_leb* sleb, int start)
{
    // When the list is empty, everything from the start of the scan is discarded and the data
    // before it is kept.
    int lnum = sleb->lnum, endpt = start;

    // Get the end offset of the last node we are keeping.
    if (!list_empty(&sleb->nodes)) {
        ubifs_scan_node* snod;

        snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
        endpt = snod->offs + snod->len;
    }

    if (c->ro_mount && !c->remounting_rw) {
        // Record the LEB for the switch to read-write.
        ubifs_unclean_leb* ucleb;

        ucleb = static_cast<ubifs_unclean_leb*>(kzalloc(sizeof(ubifs_unclean_leb), GFP_NOFS));
        if (!ucleb)
            return -ENOMEM;
        ucleb->lnum = lnum;
        ucleb->endpt = endpt;
        list_add_tail(&ucleb->list, &c->unclean_leb_list);
    } else {
        int err;

        // No data is kept, so unmapping is enough: an unmapped LEB reads as empty.
        if (endpt == 0) {
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                return err;
        } else {
            int len = ALIGN(endpt, c->min_io_size);

            // The scan filled the buffer only from its start offset on. The change below replaces
            // the whole LEB, so the earlier part must be read in or it would be lost.
            if (start) {
                err = ubifs_leb_read(c, lnum, sleb->buf, 0, start, 1);
                if (err)
                    return err;
            }
            // Pad to the end of the minimum I/O unit.
            if (len > ALIGN(endpt, 8)) {
                // Nodes start at multiples of 8, but a node's length need not be one. With an end
                // of 5001 and a minimum I/O unit of 2048, the padding runs from 5008 to 6144,
                // which is 1136 bytes.
                int pad_len = len - ALIGN(endpt, 8);

                ubifs_pad(c, static_cast<u8*>(sleb->buf) + len - pad_len, pad_len);
            }
            err = ubifs_leb_change(c, lnum, sleb->buf, len);
            if (err)
                return err;
        }
    }
    return 0;
}

// All nodes of a group but the last carry UBIFS_IN_NODE_GROUP, so the loop eats backwards through
// an unfinished group and stops at a node that closes a group or stands alone. The offset ends at
// the start of the earliest dropped node. A complete group at the end is left alone.
static void drop_last_group(ubifs_scan_leb* sleb, int* offs)
{
    while (!list_empty(&sleb->nodes)) {
        ubifs_scan_node* snod;
        ubifs_ch* ch;

        snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
        ch = static_cast<ubifs_ch*>(snod->node);
        if (ch->group_type != UBIFS_IN_NODE_GROUP)
            break;

        *offs = snod->offs;
        list_del(&snod->list);
        kfree(snod);
        sleb->nodes_cnt -= 1;
    }
}

// Drops one node whatever its group type. With an empty list the offset does not move, so the
// calling loop has to test for emptiness itself to terminate.
static void drop_last_node(ubifs_scan_leb* sleb, int* offs)
{
    ubifs_scan_node* snod;

    if (!list_empty(&sleb->nodes)) {
        snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);

        *offs = snod->offs;
        list_del(&snod->list);
        kfree(snod);
        sleb->nodes_cnt -= 1;
    }
}

// Scans from the offset to the first damage or empty space, checks that the damage can be the last
// interrupted write, trims the node list and repairs the LEB. The caller owns the returned scan
// and must destroy it; failures come back as an error pointer. A journal head of -1 means that
// nodes are not grouped.
ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead)
{
    int ret = 0, err, len = c->leb_size - offs, start = offs, min_io_unit;
    int grouped = jhead == -1 ? 0 : c->jheads[jhead].grouped;
    ubifs_scan_leb* sleb;
    u8* buf = static_cast<u8*>(sbuf) + offs;

    ubifs_assert(len >= 8);

    sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    if (IS_ERR(sleb))
        return sleb;

    while (len >= 8) {
        ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        cond_resched();

        if (ret == SCANNED_A_NODE) {
            ubifs_ch* ch = reinterpret_cast<ubifs_ch*>(buf);
            int node_len;

            err = ubifs_add_snod(c, sleb, buf, offs);
            if (err)
                goto error;
            // The stored length may be uneven, but the next node begins at a multiple of 8.
            node_len = ALIGN(ch->len, 8);
            offs += node_len;
            buf += node_len;
            len -= node_len;
        } else if (ret > 0) {
            // Padding bytes or a padding node.
            offs += ret;
            buf += ret;
            len -= ret;
        } else if (ret == SCANNED_EMPTY_SPACE || ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE ||
                   ret == SCANNED_A_CORRUPT_NODE) {
            break;
        } else {
            ubifs_err("unexpected return value %d", ret);
            err = -EINVAL;
            goto error;
        }
    }

    // Each result gets its own test. Garbage and bad padding offer no usable length, so the damage
    // must end within the current write unit. A corrupt node may have a sound header, so
    // no_more_nodes can also look beyond its end. After empty space or a full scan, what remains
    // should be 0xFF.
    if (ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE) {
        if (!is_last_write(c, buf, offs))
            goto corrupted_rescan;
    } else if (ret == SCANNED_A_CORRUPT_NODE) {
        if (!no_more_nodes(c, buf, len, lnum, offs))
            goto corrupted_rescan;
    } else if (!is_empty(buf, len)) {
        if (!is_last_write(c, buf, offs)) {
            int corruption = first_non_ff(buf, len);

            ubifs_err("corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
            // Make sure we dump interesting non-0xFF data.
            offs += corruption;
            buf += corruption;
            goto corrupted;
        }
    }

    // This must be taken before any node is dropped, because dropping moves the offset back.
    min_io_unit = round_down(offs, c->min_io_size);
    if (grouped)
        // An incomplete group is dropped whole.
        drop_last_group(sleb, &offs);

    // With a minimum I/O unit of 2048 and damage at 7000, the unit starts at 6144. Nodes are
    // dropped until the offset is at or below that, for example 5896, and clean_buf then pads up
    // to 6144.
    if (jhead == GC_HEAD) {
        // Free the unit where the damage began completely, so that GC can
        // always find a LEB that fits.
        while (offs > min_io_unit && !list_empty(&sleb->nodes))
            drop_last_node(sleb, &offs);
    }

    // Dropped nodes moved the offset back, so pointer and length are derived from it again before
    // cleaning.
    buf = static_cast<u8*>(sbuf) + offs;
    len = c->leb_size - offs;

    clean_buf(c, reinterpret_cast<void**>(&buf), lnum, &offs, &len);
    ubifs_end_scan(c, sleb, lnum, offs);

    // The scan list is final at this point, which matters because the end of the kept data is
    // taken from its last node.
    err = fix_unclean_leb(c, sleb, start);
    if (err)
        goto error;

    return sleb;

corrupted_rescan:
    // Re-scan the corrupted data with verbose messages.
    ubifs_err("corruption %d", ret);
    // The result is ignored: this pass exists for the messages that the quiet scan suppressed.
    ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
corrupted:
    ubifs_scanned_corruption(c, lnum, offs, buf);
    err = -EUCLEAN;
error:
    ubifs_err("LEB %d scanning failed", lnum);
    ubifs_scan_destroy(sleb);
    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
}

// Reads the commit start node at the given log position and returns its sequence number. A node
// from a commit other than the current one is refused, since its number would be the wrong
// yardstick for the caller.
static int get_cs_sqnum(ubifs_info* c, int lnum, int offs, unsigned long long* cs_sqnum)
{
    ubifs_cs_node* cs_node = nullptr;
    int err, ret;

    cs_node = static_cast<ubifs_cs_node*>(kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL));
    if (!cs_node)
        return -ENOMEM;
    if (c->leb_size - offs < UBIFS_CS_NODE_SZ)
        goto out_err;
    err = ubifs_leb_read(c, lnum, cs_node, offs, UBIFS_CS_NODE_SZ, 0);
    if (err && err != -EBADMSG)
        goto out_free;
    ret = ubifs_scan_a_node(c, cs_node, UBIFS_CS_NODE_SZ, lnum, offs, 0);
    if (ret != SCANNED_A_NODE) {
        ubifs_err("Not a valid node");
        goto out_err;
    }
    if (cs_node->ch.node_type != UBIFS_CS_NODE) {
        ubifs_err("Node a CS node, type is %d", cs_node->ch.node_type);
        goto out_err;
    }
    if (cs_node->cmt_no != c->cmt_no) {
        ubifs_err("CS node cmt_no %llu != current cmt_no %llu", (unsigned long long)cs_node->cmt_no, c->cmt_no);
        goto out_err;
    }
    *cs_sqnum = cs_node->ch.sqnum;
    kfree(cs_node);
    return 0;

out_err:
    err = -EINVAL;
out_free:
    ubifs_err("failed to get CS sqnum");
    kfree(cs_node);
    return err;
}

ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf)
{
    ubifs_scan_leb* sleb;
    int next_lnum;

    // The log is circular. With 4 log LEBs, the one after UBIFS_LOG_LNUM + 3 is UBIFS_LOG_LNUM
    // again.
    next_lnum = lnum + 1;
    if (next_lnum >= UBIFS_LOG_LNUM + c->log_lebs)
        next_lnum = UBIFS_LOG_LNUM;
    // If the next LEB is the log tail, it holds the oldest part of the log, so its content says
    // nothing about whether writing went on past this LEB.
    if (next_lnum != c->ltail_lnum) {
        // Damage is acceptable only at the end of the log.
        sleb = ubifs_scan(c, next_lnum, 0, sbuf, 0);
        if (IS_ERR(sleb))
            return sleb;
        if (sleb->nodes_cnt) {
            ubifs_scan_node* snod;
            unsigned long long cs_sqnum = c->cs_sqnum;

            snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);
            // Zero means that the number is not known yet, so it is read from the commit start
            // node at the position being recovered.
            if (cs_sqnum == 0) {
                int err;

                err = get_cs_sqnum(c, lnum, offs, &cs_sqnum);
                if (err) {
                    ubifs_scan_destroy(sleb);
                    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
                }
            }
            // Older nodes in the next LEB are leftovers from a previous pass round the log. A node
            // newer than the commit start proves that the log continued there, so the damage here
            // is not the last write.
            if (snod->sqnum > cs_sqnum) {
                ubifs_err("unrecoverable log corruption in LEB %d", lnum);
                ubifs_scan_destroy(sleb);
                return static_cast<ubifs_scan_leb*>(ERR_PTR(-EUCLEAN));
            }
        }
        ubifs_scan_destroy(sleb);
    }
    return ubifs_recover_leb(c, lnum, offs, sbuf, -1);
}

// Makes sure that the next write at this head meets erased flash. Data before the offset is kept
// and whatever follows is erased.
static int recover_head(ubifs_info* c, int lnum, int offs, void* sbuf)
{
    int len = c->max_write_size, err;

    // Near the end of the LEB less than a full write unit may remain. With the head exactly at the
    // end, the length is 0 and there is nothing to check.
    if (offs + len > c->leb_size)
        len = c->leb_size - offs;

    if (!len)
        return 0;

    // Read at the head location and check it is empty flash.
    err = ubifs_leb_read(c, lnum, sbuf, offs, len, 1);
    // A failed read is handled like leftover data, since an interrupted write can cause either.
    if (err || !is_empty(sbuf, len)) {
        if (offs == 0)
            return ubifs_leb_unmap(c, lnum);
        err = ubifs_leb_read(c, lnum, sbuf, 0, offs, 1);
        if (err)
            return err;
        return ubifs_leb_change(c, lnum, sbuf, offs);
    }

    return 0;
}

int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf)
{
    int err;

    ubifs_assert(!c->ro_mount || c->remounting_rw);

    err = recover_head(c, c->ihead_lnum, c->ihead_offs, sbuf);
    if (err)
        return err;

    return recover_head(c, c->nhead_lnum, c->nhead_offs, sbuf);
}

// Does the repair that fix_unclean_leb put off. The recorded end covers nodes that were already
// accepted, so every byte up to it must scan as nodes or padding and anything else gives -EUCLEAN.
static int clean_an_unclean_leb(ubifs_info* c, ubifs_unclean_leb* ucleb, void* sbuf)
{
    int err, lnum = ucleb->lnum, offs = 0, len = ucleb->endpt, quiet = 1;
    u8* buf = static_cast<u8*>(sbuf);

    if (len == 0) {
        // Nothing to read, just unmap it.
        return ubifs_leb_unmap(c, lnum);
    }

    err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
    if (err && err != -EBADMSG)
        return err;

    while (len >= 8) {
        int ret;

        cond_resched();

        ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);

        if (ret == SCANNED_A_NODE) {
            ubifs_ch* ch = reinterpret_cast<ubifs_ch*>(buf);
            int node_len = ALIGN(ch->len, 8);

            offs += node_len;
            buf += node_len;
            len -= node_len;
            continue;
        }

        if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }

        if (ret == SCANNED_EMPTY_SPACE) {
            ubifs_err("unexpected empty space at %d:%d", lnum, offs);
            return -EUCLEAN;
        }

        // The first failure just turns messages on and repeats the scan at the same position. A
        // second failure falls through to the error.
        if (quiet) {
            // Redo the last scan but noisily.
            quiet = 0;
            continue;
        }

        ubifs_scanned_corruption(c, lnum, offs, buf);
        return -EUCLEAN;
    }

    // Pad to the minimum I/O unit.
    len = ALIGN(ucleb->endpt, c->min_io_size);
    if (len > ucleb->endpt) {
        // The result can be 0: an end of 6137 rounds to 6144 both for 8 bytes and for a 2048-byte
        // minimum I/O unit.
        int pad_len = len - ALIGN(ucleb->endpt, 8);

        if (pad_len > 0) {
            buf = static_cast<u8*>(sbuf) + len - pad_len;
            ubifs_pad(c, buf, pad_len);
        }
    }

    return ubifs_leb_change(c, lnum, sbuf, len);
}

int ubifs_clean_lebs(ubifs_info* c, void* sbuf)
{
    // An entry leaves the list only after its LEB is repaired, so after an error the failed entry
    // and those behind it are still recorded.
    while (!list_empty(&c->unclean_leb_list)) {
        ubifs_unclean_leb* ucleb;
        int err;

        ucleb = list_entry(c->unclean_leb_list.next, ubifs_unclean_leb, list);
        err = clean_an_unclean_leb(c, ucleb, sbuf);
        if (err)
            return err;
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    return 0;
}

static int grab_empty_leb(ubifs_info* c)
{
    int lnum, err;

    // Find an empty LEB before any commit: the only empty LEB may be the
    // old GC LEB, which a commit would use for the index.
    lnum = ubifs_find_free_leb_for_idx(c);
    if (lnum < 0) {
        ubifs_err("could not find an empty LEB");
        ubifs_dump_lprops(c);
        ubifs_dump_budg(c, &c->bi);
        return lnum;
    }

    // Reset the index flag.
    err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0);
    if (err)
        return err;

    // Set before the commit runs, so that the commit sees this LEB as reserved for GC and does not
    // take it for the index.
    c->gc_lnum = lnum;

    return ubifs_run_commit(c);
}

// Finds a new GC LEB, either by emptying a dirty LEB into the space left at the GC head or, when
// that cannot be done, by taking an empty one.
int ubifs_rcvry_gc_commit(ubifs_info* c)
{
    ubifs_wbuf* wbuf = &c->jheads[GC_HEAD].wbuf;
    ubifs_lprops lp;
    int err;

    c->gc_lnum = -1;
    // An unset or full GC head has no room to move nodes into.
    if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
        return grab_empty_leb(c);

    // Asking for at least as much free and dirty space as the head has used ensures that the live
    // data fits. With a 131072-byte LEB and the head at 40960, the chosen LEB holds at most 90112
    // live bytes.
    err = ubifs_find_dirty_leb(c, &lp, wbuf->offs, 2);
    if (err) {
        if (err != -ENOSPC)
            return err;
        return grab_empty_leb(c);
    }

    ubifs_assert(!(lp.flags & LPROPS_INDEX));
    ubifs_assert(lp.free + lp.dirty >= wbuf->offs);

    // Commit first, so that later mounts see GC and orphan deletion in
    // the same order.
    err = ubifs_run_commit(c);
    if (err)
        return err;

    mutex_lock(&wbuf->io_mutex);
    err = ubifs_garbage_collect_leb(c, &lp);
    if (err >= 0) {
        // Moved nodes may still sit in the write buffer. They must reach flash before their old
        // LEB is unmapped below, or a power cut would lose them.
        int err2 = ubifs_wbuf_sync_nolock(wbuf);

        if (err2)
            err = err2;
    }
    mutex_unlock(&wbuf->io_mutex);
    if (err < 0) {
        ubifs_err("GC failed, error %d", err);
        if (err == -EAGAIN)
            err = -EINVAL;
        return err;
    }

    ubifs_assert(err == 2);
    if (err != 2)
        return -EINVAL;

    // With the number set to -1 at the start, garbage collection keeps the emptied LEB as the new
    // GC LEB. Its old content is no longer needed.
    err = ubifs_leb_unmap(c, c->gc_lnum);
    if (err)
        return err;

    return 0;
}

// One entry per inode met in the journal. i_size comes from the inode node and d_size from data
// and truncation nodes; exists tells whether an inode node was found. ino holds an inode reference
// between a read-only size fix and the switch to read-write.
struct size_entry {
    rb_node rb;
    ino_t inum;
    loff_t i_size;
    loff_t d_size;
    int exists;
    inode* ino;
};

static int add_ino(ubifs_info* c, ino_t inum, loff_t i_size, loff_t d_size, int exists)
{
    rb_node **p = &c->size_tree.rb_node, *parent = nullptr;
    size_entry* e;

    while (*p) {
        parent = *p;
        e = rb_entry(parent, size_entry, rb);
        // Equal numbers would go to the right and make a duplicate that find_ino might miss, so
        // callers look the inode up before adding it.
        if (inum < e->inum)
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }

    e = static_cast<size_entry*>(kzalloc(sizeof(size_entry), GFP_KERNEL));
    if (!e)
        return -ENOMEM;

    e->inum = inum;
    e->i_size = i_size;
    e->d_size = d_size;
    e->exists = exists;

    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, &c->size_tree);

    return 0;
}

static size_entry* find_ino(ubifs_info* c, ino_t inum)
{
    rb_node* p = c->size_tree.rb_node;
    size_entry* e;

    while (p) {
        e = rb_entry(p, size_entry, rb);
        if (inum < e->inum)
            p = p->rb_left;
        else if (inum > e->inum)
            p = p->rb_right;
        else
            return e;
    }
    return nullptr;
}

static void remove_ino(ubifs_info* c, ino_t inum)
{
    size_entry* e = find_ino(c, inum);

    if (!e)
        return;
    rb_erase(&e->rb, &c->size_tree);
    kfree(e);
}

// Frees children before their parent, because the links are stored inside the entries. The tree is
// not rebalanced, so its root has to be reset afterwards.
static void destroy_size_node(rb_node* n)
{
    if (!n)
        return;
    destroy_size_node(n->rb_left);
    destroy_size_node(n->rb_right);
    size_entry* e = rb_entry(n, size_entry, rb);
    if (e->ino)
        iput(e->ino);
    kfree(e);
}

void ubifs_destroy_size_tree(ubifs_info* c)
{
    destroy_size_node(c->size_tree.rb_node);
    c->size_tree = RB_ROOT;
}

// Depends on being called in journal order, as later nodes override earlier ones. An inode node of
// size 4096 followed by data ending at 8192 leaves i_size 4096 and d_size 8192, which
// ubifs_recover_size then turns into a size of 8192.
int ubifs_recover_size_accum(ubifs_info* c, ubifs_key* key, int deletion, loff_t new_size)
{
    ino_t inum = key_inum(c, key);
    size_entry* e;
    int err;

    switch (key_type(c, key)) {
    case UBIFS_INO_KEY:
        if (deletion)
            remove_ino(c, inum);
        else {
            e = find_ino(c, inum);
            if (e) {
                e->i_size = new_size;
                e->exists = 1;
            } else {
                err = add_ino(c, inum, new_size, 0, 1);
                if (err)
                    return err;
            }
        }
        break;
    case UBIFS_DATA_KEY:
        e = find_ino(c, inum);
        if (e) {
            // Data may be written out of order, so the furthest end counts.
            if (new_size > e->d_size)
                e->d_size = new_size;
        } else {
            // Only data was seen so far. The clear exists flag makes ubifs_recover_size look the
            // inode up in the index.
            err = add_ino(c, inum, 0, new_size, 0);
            if (err)
                return err;
        }
        break;
    case UBIFS_TRUN_KEY:
        e = find_ino(c, inum);
        // Truncation replaces the value even when it is lower: 8192 cut to 1000 becomes 1000.
        // Without an entry there is no recorded data to cut.
        if (e)
            e->d_size = new_size;
        break;
    }
    return 0;
}

static int fix_size_in_place(ubifs_info* c, size_entry* e)
{
    // The same buffer holds first the inode node alone and then its whole LEB, so the pointer has
    // to be set again after the LEB is read.
    ubifs_ino_node* ino = static_cast<ubifs_ino_node*>(c->sbuf);
    u8* p;
    ubifs_key key;
    int err, lnum, offs, len;
    loff_t i_size;
    u32 crc;

    // Locate the inode node LEB number and offset.
    ino_key_init(c, &key, e->inum);
    err = ubifs_tnc_locate(c, &key, ino, &lnum, &offs);
    if (err)
        goto out;
    // If the size recorded on the inode node is greater than the size that
    // was calculated from nodes in the journal then don't change the inode.
    i_size = ino->size;
    if (i_size >= e->d_size)
        return 0;
    // Read the LEB.
    err = ubifs_leb_read(c, lnum, c->sbuf, 0, c->leb_size, 1);
    if (err)
        goto out;
    // Change the size field and recalculate the CRC.
    ino = reinterpret_cast<ubifs_ino_node*>(static_cast<u8*>(c->sbuf) + offs);
    ino->size = e->d_size;
    len = ino->ch.len;
    // The CRC leaves out the first 8 bytes, which hold the magic and the CRC itself, and it must
    // be computed after the new size is stored.
    crc = crc32(UBIFS_CRC32_INIT, reinterpret_cast<u8*>(ino) + 8, len - 8);
    ino->ch.crc = crc;
    // Work out where data in the LEB ends and free space begins.
    p = static_cast<u8*>(c->sbuf);
    len = c->leb_size - 1;
    // The scan stops at the inode node at the latest, so it cannot run below the buffer. If the
    // last byte that is not 0xFF is at 5000 and the minimum I/O unit is 2048, 6144 bytes are
    // written.
    while (p[len] == 0xff)
        len -= 1;
    len = ALIGN(len + 1, c->min_io_size);
    // Atomically write the fixed LEB back again.
    err = ubifs_leb_change(c, lnum, c->sbuf, len);
    if (err)
        goto out;
    return 0;

out:
    ubifs_warn("inode %lu failed to fix size %lld -> %lld error %d", (unsigned long)e->inum, e->i_size, e->d_size,
               err);
    return err;
}

// Compares the two sizes of each recorded inode and raises the inode size where data lies beyond
// it. Handled entries are freed; those fixed only in memory stay for a second run after the switch
// to read-write. After an error the rest of the tree is left for ubifs_destroy_size_tree.
int ubifs_recover_size(ubifs_info* c)
{
    rb_node* thisn = rb_first(&c->size_tree);

    while (thisn) {
        size_entry* e;
        int err;

        e = rb_entry(thisn, size_entry, rb);
        if (!e->exists) {
            ubifs_key key;

            ino_key_init(c, &key, e->inum);
            err = ubifs_tnc_lookup(c, &key, c->sbuf);
            if (err && err != -ENOENT)
                return err;
            if (err == -ENOENT) {
                // Remove data nodes that have no inode.
                err = ubifs_tnc_remove_ino(c, e->inum);
                if (err)
                    return err;
            } else {
                // The inode was not in the journal, so the size in its indexed node is the one to
                // compare.
                ubifs_ino_node* ino = static_cast<ubifs_ino_node*>(c->sbuf);

                e->exists = 1;
                e->i_size = ino->size;
            }
        }

        if (e->exists && e->i_size < e->d_size) {
            if (c->ro_mount) {
                // Fix the size in memory only, and keep the inode.
                inode* i;
                ubifs_inode* ui;

                ubifs_assert(!e->ino);

                i = ubifs_iget(c->vfs_sb, e->inum);
                if (IS_ERR(i))
                    return PTR_ERR(i);

                ui = ubifs_inode(i);
                if (i->i_size < e->d_size) {
                    i->i_size = e->d_size;
                    ui->ui_size = e->d_size;
                    ui->synced_i_size = e->d_size;
                    // Keeping the reference holds the corrected inode in memory until the flash is
                    // fixed. The loop moves on without erasing the entry, so the later run finds
                    // it and releases the inode.
                    e->ino = i;
                    thisn = rb_next(thisn);
                    continue;
                }
                // The size in memory already covers the data, so neither the reference nor the
                // entry is needed.
                iput(i);
            } else {
                // Fix the size in place.
                err = fix_size_in_place(c, e);
                if (err)
                    return err;
                if (e->ino)
                    iput(e->ino);
            }
        }

        // The successor must be fetched before the entry is erased and freed, since the link is
        // part of it.
        thisn = rb_next(thisn);
        rb_erase(&e->rb, &c->size_tree);
        kfree(e);
    }

    return 0;
}
