// The filesystem type "ubifs": opening the UBI volume a device name names,
// mount options, the mount sequence that brings a volume from flash into
// memory, the switches between read-only and read-write, and unmount.
#include <drelm/init.h>
#include <drelm/kstrtox.h>
#include <drelm/kthread.h>
#include <drelm/parser.h>
#include <drelm/seq_file.h>
#include <drelm/shrinker.h>
#include <drelm/sprintf.h>
#include <drelm/vmalloc.h>

#include "ubifs.h"

kmem_cache* ubifs_inode_slab;

static void ubifs_umount(ubifs_info* c);

// Geometry of the UBI volume and the derived constants.
static int init_constants_early(ubifs_info* c)
{
    if (c->vi.corrupted) {
        ubifs_warn("UBI volume is corrupted - read-only mode");
        c->ro_media = 1;
    }

    if (c->di.ro_mode) {
        ubifs_msg("read-only UBI device");
        c->ro_media = 1;
    }

    if (c->vi.vol_type == UBI_STATIC_VOLUME) {
        ubifs_msg("static UBI volume - read-only mode");
        c->ro_media = 1;
    }

    c->leb_cnt = c->vi.size;
    c->leb_size = c->vi.usable_leb_size;
    c->leb_start = c->di.leb_start;
    c->half_leb_size = c->leb_size / 2;
    c->min_io_size = c->di.min_io_size;
    c->min_io_shift = fls(c->min_io_size) - 1;
    c->max_write_size = c->di.max_write_size;
    c->max_write_shift = fls(c->max_write_size) - 1;

    if (c->leb_size < UBIFS_MIN_LEB_SZ) {
        ubifs_err("too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ);
        return -EINVAL;
    }

    if (c->leb_cnt < UBIFS_MIN_LEB_CNT) {
        ubifs_err("too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_CNT);
        return -EINVAL;
    }

    if (!is_power_of_2(c->min_io_size)) {
        ubifs_err("bad min. I/O size %d", c->min_io_size);
        return -EINVAL;
    }

    // The maximal write size must be a power of two multiple of the
    // minimal I/O unit.
    if (c->max_write_size < c->min_io_size || c->max_write_size % c->min_io_size ||
        !is_power_of_2(c->max_write_size)) {
        ubifs_err("bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
        return -EINVAL;
    }

    // Nodes are 8-byte aligned: the I/O unit is at least that.
    if (c->min_io_size < 8) {
        c->min_io_size = 8;
        c->min_io_shift = 3;
        if (c->max_write_size < c->min_io_size) {
            c->max_write_size = c->min_io_size;
            c->max_write_shift = c->min_io_shift;
        }
    }

    c->ref_node_alsz = ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
    c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);

    // The node length ranges of the node check.
    c->ranges[UBIFS_PAD_NODE][0] = UBIFS_PAD_NODE_SZ;
    c->ranges[UBIFS_SB_NODE][0] = UBIFS_SB_NODE_SZ;
    c->ranges[UBIFS_MST_NODE][0] = UBIFS_MST_NODE_SZ;
    c->ranges[UBIFS_REF_NODE][0] = UBIFS_REF_NODE_SZ;
    c->ranges[UBIFS_TRUN_NODE][0] = UBIFS_TRUN_NODE_SZ;
    c->ranges[UBIFS_CS_NODE][0] = UBIFS_CS_NODE_SZ;

    c->ranges[UBIFS_INO_NODE][0] = UBIFS_INO_NODE_SZ;
    c->ranges[UBIFS_INO_NODE][1] = UBIFS_MAX_INO_NODE_SZ;
    c->ranges[UBIFS_ORPH_NODE][0] = UBIFS_ORPH_NODE_SZ + sizeof(u64);
    c->ranges[UBIFS_ORPH_NODE][1] = c->leb_size;
    c->ranges[UBIFS_DENT_NODE][0] = UBIFS_DENT_NODE_SZ;
    c->ranges[UBIFS_DENT_NODE][1] = UBIFS_MAX_DENT_NODE_SZ;
    c->ranges[UBIFS_XENT_NODE][0] = UBIFS_XENT_NODE_SZ;
    c->ranges[UBIFS_XENT_NODE][1] = UBIFS_MAX_XENT_NODE_SZ;
    c->ranges[UBIFS_DATA_NODE][0] = UBIFS_DATA_NODE_SZ;
    c->ranges[UBIFS_DATA_NODE][1] = UBIFS_MAX_DATA_NODE_SZ;
    // The index node range is fixed once the fanout is known.
    c->ranges[UBIFS_IDX_NODE][0] = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
    c->ranges[UBIFS_IDX_NODE][1] = INT_MAX;

    c->dead_wm = ALIGN(MIN_WRITE_SZ, c->min_io_size);
    c->dark_wm = ALIGN(UBIFS_MAX_NODE_SZ, c->min_io_size);

    // The end of a LEB that no data node can use.
    c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;

    c->max_bu_buf_len = UBIFS_MAX_BULK_READ * UBIFS_MAX_DATA_NODE_SZ;
    if (c->max_bu_buf_len > c->leb_size)
        c->max_bu_buf_len = c->leb_size;
    return 0;
}

static int bud_wbuf_callback(ubifs_info* c, int lnum, int free, int pad)
{
    return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

static int init_constants_sb(ubifs_info* c)
{
    int tmp, err;
    long long tmp64;

    c->main_bytes = (long long)c->main_lebs * c->leb_size;
    c->max_znode_sz = sizeof(ubifs_znode) + c->fanout * sizeof(ubifs_zbranch);

    tmp = ubifs_idx_node_sz(c, 1);
    c->ranges[UBIFS_IDX_NODE][0] = tmp;
    c->min_idx_node_sz = ALIGN(tmp, 8);

    tmp = ubifs_idx_node_sz(c, c->fanout);
    c->ranges[UBIFS_IDX_NODE][1] = tmp;
    c->max_idx_node_sz = ALIGN(tmp, 8);

    // A whole commit must fit one LEB.
    tmp = UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt;
    tmp = ALIGN(tmp, c->min_io_size);
    if (tmp > c->leb_size) {
        ubifs_err("too small LEB size %d, at least %d needed", c->leb_size, tmp);
        return -EINVAL;
    }

    // The log holds a reference for every bud, plus one LEB.
    tmp64 = c->max_bud_bytes + c->leb_size - 1;
    c->max_bud_cnt = div_u64(tmp64, c->leb_size);
    tmp = (c->ref_node_alsz * c->max_bud_cnt + c->leb_size - 1);
    tmp /= c->leb_size;
    tmp += 1;
    if (c->log_lebs < tmp) {
        ubifs_err("too small log %d LEBs, required min. %d LEBs", c->log_lebs, tmp);
        return -EINVAL;
    }

    c->min_log_bytes = c->leb_size;

    c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ * UBIFS_BLOCKS_PER_PAGE;
    c->bi.inode_budget = UBIFS_INO_NODE_SZ;
    c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;

    // A background commit starts well before the journal is full.
    c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;

    // The journal must be bigger than one LEB per head plus one.
    tmp64 = (long long)(c->jhead_cnt + 1) * c->leb_size + 1;
    if (c->bg_bud_bytes < tmp64)
        c->bg_bud_bytes = tmp64;
    if (c->max_bud_bytes < tmp64 + c->leb_size)
        c->max_bud_bytes = tmp64 + c->leb_size;

    err = ubifs_calc_lpt_geom(c);
    if (err)
        return err;

    // Index nodes never go into the last bytes of an index LEB.
    c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
    return 0;
}

static void init_constants_master(ubifs_info* c)
{
    long long tmp64;

    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    c->report_rp_size = ubifs_reported_space(c, c->rp_size);

    // The size reported to user space: what files could hold.
    tmp64 = c->main_lebs - 3 - c->jhead_cnt;
    tmp64 *= (long long)c->leb_size - c->leb_overhead;
    tmp64 = ubifs_reported_space(c, tmp64);
    c->block_cnt = tmp64 >> UBIFS_BLOCK_SHIFT;
}

static int take_gc_lnum(ubifs_info* c)
{
    int err;

    if (c->gc_lnum == -1) {
        ubifs_err("no LEB for GC");
        return -EINVAL;
    }

    // And we have to tell lprops that this LEB is taken.
    err = ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
    return err;
}

static int alloc_wbufs(ubifs_info* c)
{
    int i, err;

    c->jheads = static_cast<ubifs_jhead*>(kzalloc(c->jhead_cnt * sizeof(ubifs_jhead), GFP_KERNEL));
    if (!c->jheads)
        return -ENOMEM;

    // Initialize journal heads.
    for (i = 0; i < c->jhead_cnt; i++) {
        INIT_LIST_HEAD(&c->jheads[i].buds_list);
        err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
        if (err)
            return err;

        c->jheads[i].wbuf.sync_callback = &bud_wbuf_callback;
        c->jheads[i].wbuf.jhead = i;
        c->jheads[i].grouped = 1;
    }

    // Garbage collection head does not need to be synchronized by timer.
    // Also GC head nodes are not grouped.
    c->jheads[GC_HEAD].wbuf.no_timer = 1;
    c->jheads[GC_HEAD].grouped = 0;

    return 0;
}

static void free_wbufs(ubifs_info* c)
{
    int i;

    if (c->jheads) {
        for (i = 0; i < c->jhead_cnt; i++) {
            kfree(c->jheads[i].wbuf.buf);
            kfree(c->jheads[i].wbuf.inodes);
        }
        kfree(c->jheads);
        c->jheads = nullptr;
    }
}

static void free_orphans(ubifs_info* c)
{
    ubifs_orphan* orph;

    while (c->orph_dnext) {
        orph = c->orph_dnext;
        c->orph_dnext = orph->dnext;
        list_del(&orph->list);
        kfree(orph);
    }

    while (!list_empty(&c->orph_list)) {
        orph = list_entry(c->orph_list.next, ubifs_orphan, list);
        list_del(&orph->list);
        kfree(orph);
        ubifs_err("orphan list not empty at unmount");
    }

    vfree(c->orph_buf);
    c->orph_buf = nullptr;
}

static void free_buds(ubifs_info* c)
{
    rb_node* thisn = c->buds.rb_node;

    while (thisn) {
        if (thisn->rb_left)
            thisn = thisn->rb_left;
        else if (thisn->rb_right)
            thisn = thisn->rb_right;
        else {
            ubifs_bud* bud = rb_entry(thisn, ubifs_bud, rb);

            thisn = rb_parent(thisn);
            if (thisn) {
                if (thisn->rb_left == &bud->rb)
                    thisn->rb_left = nullptr;
                else
                    thisn->rb_right = nullptr;
            }
            kfree(bud);
        }
    }
    c->buds = RB_ROOT;
}

static void destroy_journal(ubifs_info* c)
{
    while (!list_empty(&c->unclean_leb_list)) {
        ubifs_unclean_leb* ucleb;

        ucleb = list_entry(c->unclean_leb_list.next, ubifs_unclean_leb, list);
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    while (!list_empty(&c->old_buds)) {
        ubifs_bud* bud;

        bud = list_entry(c->old_buds.next, ubifs_bud, list);
        list_del(&bud->list);
        kfree(bud);
    }
    ubifs_destroy_idx_gc(c);
    ubifs_destroy_size_tree(c);
    ubifs_tnc_close(c);
    free_buds(c);
}

static void bu_init(ubifs_info* c)
{
    ubifs_assert(c->bulk_read == 1);

    if (c->bu.buf)
        return; // Already initialized.

again:
    c->bu.buf = kmalloc(c->max_bu_buf_len, GFP_KERNEL | GFP_QUIET);
    if (!c->bu.buf) {
        if (c->max_bu_buf_len > UBIFS_KMALLOC_OK) {
            c->max_bu_buf_len = UBIFS_KMALLOC_OK;
            goto again;
        }

        // Just disable bulk-read.
        ubifs_warn("cannot allocate %d bytes of memory for bulk-read, disabling it", c->max_bu_buf_len);
        c->mount_opts.bulk_read = 1;
        c->bulk_read = 0;
        return;
    }
}

static int check_free_space(ubifs_info* c)
{
    ubifs_assert(c->dark_wm > 0);
    if (c->lst.total_free + c->lst.total_dirty < c->dark_wm) {
        ubifs_err("insufficient free space to mount in R/W mode");
        ubifs_dump_budg(c, &c->bi);
        ubifs_dump_lprops(c);
        return -ENOSPC;
    }
    return 0;
}

static int mount_ubifs(ubifs_info* c)
{
    int err;
    long long x, y;
    size_t sz;

    c->ro_mount = !!(c->vfs_sb->s_flags & MS_RDONLY);
    err = init_constants_early(c);
    if (err)
        return err;

    err = ubifs_debugging_init(c);
    if (err)
        return err;

    // An empty volume gets a default filesystem.
    c->empty = 1;
    for (int lnum = 0; lnum < c->leb_cnt; lnum++) {
        err = ubifs_is_mapped(c, lnum);
        if (unlikely(err < 0))
            goto out_free;
        if (err == 1) {
            c->empty = 0;
            break;
        }
        cond_resched();
    }

    if (c->empty && (c->ro_mount || c->ro_media)) {
        // This is a read-only mount of an empty volume: nothing to mount.
        ubifs_err("can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
        err = -EROFS;
        goto out_free;
    }

    if (c->ro_media && !c->ro_mount) {
        ubifs_err("cannot mount read-write - read-only media");
        err = -EROFS;
        goto out_free;
    }

    // The bottom-up walk needs room for every level of the tree.
    err = -ENOMEM;
    c->bottom_up_buf = static_cast<int*>(kmalloc(BOTTOM_UP_HEIGHT * sizeof(int), GFP_KERNEL));
    if (!c->bottom_up_buf)
        goto out_free;

    c->sbuf = vmalloc(c->leb_size);
    if (!c->sbuf)
        goto out_free;

    if (!c->ro_mount) {
        c->ileb_buf = vmalloc(c->leb_size);
        if (!c->ileb_buf)
            goto out_free;
    }

    if (c->bulk_read == 1)
        bu_init(c);

    if (!c->ro_mount) {
        c->write_reserve_buf = kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_KERNEL);
        if (!c->write_reserve_buf)
            goto out_free;
    }

    c->mounting = 1;

    err = ubifs_read_superblock(c);
    if (err)
        goto out_free;

    // The default compressor must be available.
    if (!ubifs_compr_present(c->default_compr)) {
        ubifs_err("'compressor \"%s\" is not compiled in", ubifs_compr_name(c->default_compr));
        err = -ENOTSUPP;
        goto out_free;
    }

    err = init_constants_sb(c);
    if (err)
        goto out_free;

    sz = ALIGN(c->max_idx_node_sz, c->min_io_size);
    sz = ALIGN(sz + c->max_idx_node_sz, c->min_io_size);
    c->cbuf = kmalloc(sz, GFP_NOFS);
    if (!c->cbuf) {
        err = -ENOMEM;
        goto out_free;
    }

    err = alloc_wbufs(c);
    if (err)
        goto out_cbuf;

    sprintf(c->bgt_name, "ubifs_bgt%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (!c->ro_mount) {
        // Create background thread.
        c->bgt = kthread_create(ubifs_bg_thread, c, "%s", c->bgt_name);
        if (IS_ERR(c->bgt)) {
            err = PTR_ERR(c->bgt);
            c->bgt = nullptr;
            ubifs_err("cannot spawn \"%s\", error %d", c->bgt_name, err);
            goto out_wbufs;
        }
        wake_up_process(c->bgt);
    }

    err = ubifs_read_master(c);
    if (err)
        goto out_master;

    init_constants_master(c);

    if ((c->mst_node->flags & UBIFS_MST_DIRTY) != 0) {
        ubifs_msg("recovery needed");
        c->need_recovery = 1;
    }

    if (c->need_recovery && !c->ro_mount) {
        err = ubifs_recover_inl_heads(c, c->sbuf);
        if (err)
            goto out_master;
    }

    err = ubifs_lpt_init(c, 1, !c->ro_mount);
    if (err)
        goto out_master;

    if (!c->ro_mount && c->space_fixup) {
        err = ubifs_fixup_free_space(c);
        if (err)
            goto out_lpt;
    }

    if (!c->ro_mount) {
        // Set the "dirty" flag so that if we reboot uncleanly we will
        // notice this immediately on the next mount.
        c->mst_node->flags |= UBIFS_MST_DIRTY;
        err = ubifs_write_master(c);
        if (err)
            goto out_lpt;
    }

    err = dbg_check_idx_size(c, c->bi.old_idx_sz);
    if (err)
        goto out_lpt;

    err = ubifs_replay_journal(c);
    if (err)
        goto out_journal;

    // Calculate 'min_idx_lebs' after journal replay.
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);

    err = ubifs_mount_orphans(c, c->need_recovery, c->ro_mount);
    if (err)
        goto out_orphans;

    if (!c->ro_mount) {
        int lnum;

        err = check_free_space(c);
        if (err)
            goto out_orphans;

        // Check for enough log space.
        lnum = c->lhead_lnum + 1;
        if (lnum >= UBIFS_LOG_LNUM + c->log_lebs)
            lnum = UBIFS_LOG_LNUM;
        if (lnum == c->ltail_lnum) {
            err = ubifs_consolidate_log(c);
            if (err)
                goto out_orphans;
        }

        if (c->need_recovery) {
            err = ubifs_recover_size(c);
            if (err)
                goto out_orphans;
            err = ubifs_rcvry_gc_commit(c);
            if (err)
                goto out_orphans;
        } else {
            err = take_gc_lnum(c);
            if (err)
                goto out_orphans;

            // GC LEB may contain garbage if there was an unclean reboot,
            // and it should be un-mapped.
            err = ubifs_leb_unmap(c, c->gc_lnum);
            if (err)
                goto out_orphans;
        }

        err = dbg_check_lprops(c);
        if (err)
            goto out_orphans;
    } else if (c->need_recovery) {
        err = ubifs_recover_size(c);
        if (err)
            goto out_orphans;
    } else {
        // Even if we mount read-only, we have to set space in GC LEB to
        // proper value because this affects UBIFS free space reporting.
        err = take_gc_lnum(c);
        if (err)
            goto out_orphans;
    }

    spin_lock(&ubifs_infos_lock);
    list_add_tail(&c->infos_list, &ubifs_infos);
    spin_unlock(&ubifs_infos_lock);

    if (c->need_recovery) {
        if (c->ro_mount)
            ubifs_msg("recovery deferred");
        else {
            c->need_recovery = 0;
            ubifs_msg("recovery completed");
            // GC LEB has to be empty and taken at this point. But the
            // journal head LEBs may also be accounted as "empty taken"
            // if they are empty.
            ubifs_assert(c->lst.taken_empty_lebs > 0);
        }
    } else
        ubifs_assert(c->lst.taken_empty_lebs > 0);

    err = dbg_check_filesystem(c);
    if (err)
        goto out_infos;

    err = dbg_debugfs_init_fs(c);
    if (err)
        goto out_infos;

    c->mounting = 0;

    ubifs_msg("mounted UBI device %d, volume %d, name \"%s\"%s", c->vi.ubi_num, c->vi.vol_id, c->vi.name,
              c->ro_mount ? ", R/O mode" : "");
    x = (long long)c->main_lebs * c->leb_size;
    y = (long long)c->log_lebs * c->leb_size + c->max_bud_bytes;
    ubifs_msg("LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
              c->leb_size >> 10, c->min_io_size, c->max_write_size);
    ubifs_msg("FS size: %lld bytes (%lld MiB, %d LEBs), journal size %lld bytes (%lld MiB, %d LEBs)", x, x >> 20,
              c->main_lebs, y, y >> 20, c->log_lebs + c->max_bud_cnt);
    ubifs_msg("reserved for root: %llu bytes (%llu KiB)", c->report_rp_size, c->report_rp_size >> 10);
    ubifs_msg("media format: w%d/r%d (latest is w%d/r%d), UUID %pUB%s", c->fmt_version, c->ro_compat_version,
              UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, c->uuid,
              c->big_lpt ? ", big LPT model" : ", small LPT model");

    return 0;

out_infos:
    spin_lock(&ubifs_infos_lock);
    list_del(&c->infos_list);
    spin_unlock(&ubifs_infos_lock);
out_orphans:
    free_orphans(c);
out_journal:
    destroy_journal(c);
out_lpt:
    ubifs_lpt_free(c, 0);
out_master:
    kfree(c->mst_node);
    c->mst_node = nullptr;
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    if (c->bgt) {
        kthread_stop(c->bgt);
        c->bgt = nullptr;
    }
out_wbufs:
    free_wbufs(c);
out_cbuf:
    kfree(c->cbuf);
    c->cbuf = nullptr;
out_free:
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    kfree(c->bu.buf);
    c->bu.buf = nullptr;
    vfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    vfree(c->sbuf);
    c->sbuf = nullptr;
    kfree(c->bottom_up_buf);
    c->bottom_up_buf = nullptr;
    ubifs_debugging_exit(c);
    return err;
}

static void ubifs_umount(ubifs_info* c)
{
    spin_lock(&ubifs_infos_lock);
    list_del(&c->infos_list);
    spin_unlock(&ubifs_infos_lock);

    if (c->bgt) {
        kthread_stop(c->bgt);
        c->bgt = nullptr;
    }

    destroy_journal(c);
    free_wbufs(c);
    free_orphans(c);
    ubifs_lpt_free(c, 0);

    kfree(c->cbuf);
    c->cbuf = nullptr;
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    kfree(c->mst_node);
    c->mst_node = nullptr;
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    kfree(c->bu.buf);
    c->bu.buf = nullptr;
    vfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    vfree(c->sbuf);
    c->sbuf = nullptr;
    kfree(c->bottom_up_buf);
    c->bottom_up_buf = nullptr;
    ubifs_debugging_exit(c);
}

static int ubifs_remount_rw(ubifs_info* c)
{
    int err, lnum;

    if (c->rw_incompat) {
        ubifs_err("the file-system is not R/W-compatible");
        ubifs_msg("on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                  c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
        return -EROFS;
    }

    mutex_guard g(&c->umount_mutex);
    dbg_save_space_info(c);
    c->remounting_rw = 1;
    c->ro_mount = 0;

    if (c->space_fixup) {
        err = ubifs_fixup_free_space(c);
        if (err)
            goto out;
    }

    err = check_free_space(c);
    if (err)
        goto out;

    if (c->old_leb_cnt != c->leb_cnt) {
        ubifs_sb_node* sup;

        sup = ubifs_read_sb_node(c);
        if (IS_ERR(sup)) {
            err = PTR_ERR(sup);
            goto out;
        }
        sup->leb_cnt = c->leb_cnt;
        err = ubifs_write_sb_node(c, sup);
        kfree(sup);
        if (err)
            goto out;
    }

    if (c->need_recovery) {
        ubifs_msg("completing deferred recovery");
        err = ubifs_write_rcvrd_mst_node(c);
        if (err)
            goto out;
        err = ubifs_recover_size(c);
        if (err)
            goto out;
        err = ubifs_clean_lebs(c, c->sbuf);
        if (err)
            goto out;
        err = ubifs_recover_inl_heads(c, c->sbuf);
        if (err)
            goto out;
    } else {
        // A read-only mount is not allowed to have orphans.
        ubifs_assert(c->tot_orphans == 0);
        err = ubifs_clear_orphans(c);
        if (err)
            goto out;
    }

    if (!(c->mst_node->flags & UBIFS_MST_DIRTY)) {
        c->mst_node->flags |= UBIFS_MST_DIRTY;
        err = ubifs_write_master(c);
        if (err)
            goto out;
    }

    c->ileb_buf = vmalloc(c->leb_size);
    if (!c->ileb_buf) {
        err = -ENOMEM;
        goto out;
    }

    c->write_reserve_buf = kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_KERNEL);
    if (!c->write_reserve_buf) {
        err = -ENOMEM;
        goto out;
    }

    err = ubifs_lpt_init(c, 0, 1);
    if (err)
        goto out;

    // Create background thread.
    c->bgt = kthread_create(ubifs_bg_thread, c, "%s", c->bgt_name);
    if (IS_ERR(c->bgt)) {
        err = PTR_ERR(c->bgt);
        c->bgt = nullptr;
        ubifs_err("cannot spawn \"%s\", error %d", c->bgt_name, err);
        goto out;
    }
    wake_up_process(c->bgt);

    c->orph_buf = vmalloc(c->leb_size);
    if (!c->orph_buf) {
        err = -ENOMEM;
        goto out;
    }

    // Check for enough log space.
    lnum = c->lhead_lnum + 1;
    if (lnum >= UBIFS_LOG_LNUM + c->log_lebs)
        lnum = UBIFS_LOG_LNUM;
    if (lnum == c->ltail_lnum) {
        err = ubifs_consolidate_log(c);
        if (err)
            goto out;
    }

    if (c->need_recovery)
        err = ubifs_rcvry_gc_commit(c);
    else
        err = ubifs_leb_unmap(c, c->gc_lnum);
    if (err)
        goto out;

    c->remounting_rw = 0;

    if (c->need_recovery) {
        c->need_recovery = 0;
        ubifs_msg("deferred recovery completed");
    } else {
        // Do not run the debugging space check if the were doing
        // recovery, because when we saved the information we had the
        // file-system in a state where the TNC and lprops has been
        // modified in memory, but all the I/O operations (including a
        // commit) were deferred. So the file-system was in
        // "non-committed" state.
        err = dbg_check_space_info(c);
    }

    return err;

out:
    c->ro_mount = 1;
    vfree(c->orph_buf);
    c->orph_buf = nullptr;
    if (c->bgt) {
        kthread_stop(c->bgt);
        c->bgt = nullptr;
    }
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    vfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    ubifs_lpt_free(c, 1);
    c->remounting_rw = 0;
    return err;
}

static void ubifs_remount_ro(ubifs_info* c)
{
    int i, err;

    ubifs_assert(!c->need_recovery);
    ubifs_assert(!c->ro_mount);

    mutex_guard g(&c->umount_mutex);
    if (c->bgt) {
        kthread_stop(c->bgt);
        c->bgt = nullptr;
    }

    dbg_save_space_info(c);

    for (i = 0; i < c->jhead_cnt; i++)
        ubifs_wbuf_sync(&c->jheads[i].wbuf);

    c->mst_node->flags &= ~UBIFS_MST_DIRTY;
    c->mst_node->flags |= UBIFS_MST_NO_ORPHS;
    c->mst_node->gc_lnum = c->gc_lnum;
    err = ubifs_write_master(c);
    if (err)
        ubifs_ro_mode(c, err);

    vfree(c->orph_buf);
    c->orph_buf = nullptr;
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    vfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    ubifs_lpt_free(c, 1);
    c->ro_mount = 1;
    err = dbg_check_space_info(c);
    if (err)
        ubifs_ro_mode(c, err);
}

void ubifs_put_super(super_block* sb)
{
    int i;
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);

    ubifs_msg("un-mount UBI device %d, volume %d", c->vi.ubi_num, c->vi.vol_id);

    // The budgeting growths are zero when every page and inode was
    // written, unless an error switched to read-only mode.
    if (!c->ro_error) {
        ubifs_assert(c->bi.idx_growth == 0);
        ubifs_assert(c->bi.dd_growth == 0);
        ubifs_assert(c->bi.data_growth == 0);
    }

    mutex_guard g(&c->umount_mutex);
    if (!c->ro_mount) {
        // First of all kill the background thread to make sure it does
        // not interfere with un-mounting and freeing resources.
        if (c->bgt) {
            kthread_stop(c->bgt);
            c->bgt = nullptr;
        }

        // On a filesystem switched to read-only after an error, nothing
        // is written any more.
        if (!c->ro_error) {
            int err;

            // Synchronize write-buffers.
            for (i = 0; i < c->jhead_cnt; i++)
                ubifs_wbuf_sync(&c->jheads[i].wbuf);

            // We are being cleanly unmounted which means the orphans
            // were killed - indicate this in the master node.
            c->mst_node->flags &= ~UBIFS_MST_DIRTY;
            c->mst_node->flags |= UBIFS_MST_NO_ORPHS;
            c->mst_node->gc_lnum = c->gc_lnum;
            err = ubifs_write_master(c);
            if (err)
                // Recovery will attempt to fix the master area next
                // mount, so we just print a message and continue to
                // unmount normally.
                ubifs_err("failed to write master node, error %d", err);
        } else {
            for (i = 0; i < c->jhead_cnt; i++)
                // Make sure write-buffer timers are canceled.
                hrtimer_cancel(&c->jheads[i].wbuf.timer);
        }
    }

    ubifs_umount(c);
    bdi_destroy(&c->bdi);
    ubi_close_volume(c->ubi);
}

// The mount options.
enum { Opt_fast_unmount, Opt_norm_unmount, Opt_bulk_read, Opt_no_bulk_read, Opt_chk_data_crc,
       Opt_no_chk_data_crc, Opt_override_compr, Opt_err };

static const match_pattern tokens[] = {
    {Opt_fast_unmount, "fast_unmount"},   {Opt_norm_unmount, "norm_unmount"},
    {Opt_bulk_read, "bulk_read"},         {Opt_no_bulk_read, "no_bulk_read"},
    {Opt_chk_data_crc, "chk_data_crc"},   {Opt_no_chk_data_crc, "no_chk_data_crc"},
    {Opt_override_compr, "compr=%s"},     {Opt_err, nullptr},
};

// Standard VFS options that may be given in the option string.
static int parse_standard_option(const char* option)
{
    ubifs_msg("parse %s", option);
    if (!strcmp(option, "sync"))
        return MS_SYNCHRONOUS;
    return 0;
}

static int ubifs_parse_options(ubifs_info* c, char* options, int is_remount)
{
    char* p;
    match_substring args[MAX_OPT_ARGS];

    (void)is_remount;
    if (!options)
        return 0;

    while ((p = strsep(&options, ","))) {
        int token;

        if (!*p)
            continue;

        token = match_token(p, tokens, args);
        switch (token) {
        // The two unmount modes are accepted; only one behaviour exists.
        case Opt_fast_unmount:
            c->mount_opts.unmount_mode = 2;
            break;
        case Opt_norm_unmount:
            c->mount_opts.unmount_mode = 1;
            break;
        case Opt_bulk_read:
            c->mount_opts.bulk_read = 2;
            c->bulk_read = 1;
            break;
        case Opt_no_bulk_read:
            c->mount_opts.bulk_read = 1;
            c->bulk_read = 0;
            break;
        case Opt_chk_data_crc:
            c->mount_opts.chk_data_crc = 2;
            c->no_chk_data_crc = 0;
            break;
        case Opt_no_chk_data_crc:
            c->mount_opts.chk_data_crc = 1;
            c->no_chk_data_crc = 1;
            break;
        case Opt_override_compr: {
            char* name = match_strdup(&args[0]);

            if (!name)
                return -ENOMEM;
            if (!strcmp(name, "none"))
                c->mount_opts.compr_type = UBIFS_COMPR_NONE;
            else if (!strcmp(name, "lzo"))
                c->mount_opts.compr_type = UBIFS_COMPR_LZO;
            else if (!strcmp(name, "zlib"))
                c->mount_opts.compr_type = UBIFS_COMPR_ZLIB;
            else {
                ubifs_err("unknown compressor \"%s\"", name);
                kfree(name);
                return -EINVAL;
            }
            kfree(name);
            c->mount_opts.override_compr = 1;
            c->default_compr = c->mount_opts.compr_type;
            break;
        }
        default: {
            unsigned long flag;
            super_block* sb = c->vfs_sb;

            flag = parse_standard_option(p);
            if (!flag) {
                ubifs_err("unrecognized mount option \"%s\" or missing value", p);
                return -EINVAL;
            }
            sb->s_flags |= flag;
            break;
        }
        }
    }

    return 0;
}

int ubifs_remount_fs(super_block* sb, int* flags, char* data)
{
    int err;
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);

    err = ubifs_parse_options(c, data, 1);
    if (err) {
        ubifs_err("invalid or unknown remount parameter");
        return err;
    }

    if (c->ro_mount && !(*flags & MS_RDONLY)) {
        if (c->ro_error) {
            ubifs_msg("cannot re-mount R/W due to prior errors");
            return -EROFS;
        }
        if (c->ro_media) {
            ubifs_msg("cannot re-mount R/W - UBI volume is R/O");
            return -EROFS;
        }
        err = ubifs_remount_rw(c);
        if (err)
            return err;
    } else if (!c->ro_mount && (*flags & MS_RDONLY)) {
        if (c->ro_error) {
            ubifs_msg("cannot re-mount R/O due to prior errors");
            return -EROFS;
        }
        ubifs_remount_ro(c);
    }

    if (c->bulk_read == 1)
        bu_init(c);
    else {
        mutex_lock(&c->bu_mutex);
        kfree(c->bu.buf);
        c->bu.buf = nullptr;
        mutex_unlock(&c->bu_mutex);
    }

    // Every mount holds an empty LEB for garbage collection, except a
    // read-only one whose recovery is deferred: it takes none until it is
    // remounted read-write.
    ubifs_assert(c->need_recovery || c->lst.taken_empty_lebs > 0);
    return 0;
}

// Opens the volume a device name names: a volume node path, ubiX_Y, ubiY,
// ubi:NAME, ubiX:NAME (and "!" in place of ":").
static ubi_volume_desc* open_ubi(const char* name, int mode)
{
    ubi_volume_desc* ubi;
    int dev, vol;
    char* endptr;

    // A mount without a source (mount(2) passes NULL through) names no volume.
    if (!name)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));

    // First, try to open using the device node path method.
    ubi = ubi_open_volume_path(name, mode);
    if (!IS_ERR(ubi))
        return ubi;

    // Try the "nodev" method.
    if (name[0] != 'u' || name[1] != 'b' || name[2] != 'i')
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));

    // ubi:NAME method.
    if ((name[3] == ':' || name[3] == '!') && name[4] != '\0')
        return ubi_open_volume_nm(0, name + 4, mode);

    if (!isdigit(name[3]))
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));

    dev = simple_strtoul(name + 3, &endptr, 0);

    // ubiY method.
    if (*endptr == '\0')
        return ubi_open_volume(0, dev, mode);

    // ubiX_Y method.
    if (*endptr == '_' && isdigit(endptr[1])) {
        vol = simple_strtoul(endptr + 1, &endptr, 0);
        if (*endptr != '\0')
            return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
        return ubi_open_volume(dev, vol, mode);
    }

    // ubiX:NAME method.
    if ((*endptr == ':' || *endptr == '!') && endptr[1] != '\0')
        return ubi_open_volume_nm(dev, ++endptr, mode);

    return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
}

static ubifs_info* alloc_ubifs_info(ubi_volume_desc* ubi)
{
    ubifs_info* c;

    c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
    if (c) {
        spin_lock_init(&c->cnt_lock);
        spin_lock_init(&c->cs_lock);
        spin_lock_init(&c->buds_lock);
        spin_lock_init(&c->space_lock);
        spin_lock_init(&c->orphan_lock);
        init_rwsem(&c->commit_sem);
        mutex_init(&c->lp_mutex);
        mutex_init(&c->tnc_mutex);
        mutex_init(&c->log_mutex);
        mutex_init(&c->mst_mutex);
        mutex_init(&c->umount_mutex);
        mutex_init(&c->bu_mutex);
        mutex_init(&c->write_reserve_mutex);
        init_waitqueue_head(&c->cmt_wq);
        c->buds = RB_ROOT;
        c->old_idx = RB_ROOT;
        c->size_tree = RB_ROOT;
        c->orph_tree = RB_ROOT;
        INIT_LIST_HEAD(&c->infos_list);
        INIT_LIST_HEAD(&c->idx_gc);
        INIT_LIST_HEAD(&c->replay_list);
        INIT_LIST_HEAD(&c->replay_buds);
        INIT_LIST_HEAD(&c->uncat_list);
        INIT_LIST_HEAD(&c->empty_list);
        INIT_LIST_HEAD(&c->freeable_list);
        INIT_LIST_HEAD(&c->frdi_idx_list);
        INIT_LIST_HEAD(&c->unclean_leb_list);
        INIT_LIST_HEAD(&c->old_buds);
        INIT_LIST_HEAD(&c->orph_list);
        INIT_LIST_HEAD(&c->orph_new);
        c->no_chk_data_crc = 1;

        c->highest_inum = UBIFS_FIRST_INO;
        c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
        c->min_log_bytes = 0;

        ubi_get_volume_info(ubi, &c->vi);
        ubi_get_device_info(c->vi.ubi_num, &c->di);
    }
    return c;
}

static int ubifs_fill_super(super_block* sb, void* data, int)
{
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);
    inode* root;
    int err;

    c->vfs_sb = sb;
    // Re-open the UBI device in read-write mode.
    c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_READWRITE);
    if (IS_ERR(c->ubi)) {
        err = PTR_ERR(c->ubi);
        goto out;
    }

    // UBIFS provides its own backing device: no read-ahead, and the map
    // copy capability because the pages are not stable while written.
    c->bdi.readahead_pages = 0;
    c->bdi.caps = BDI_CAP_MAP_COPY;
    c->bdi.dev_label = "ubifs";
    err = bdi_init(&c->bdi);
    if (err)
        goto out_close;
    err = bdi_register(&c->bdi, nullptr, "ubifs_%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (err)
        goto out_bdi;

    err = ubifs_parse_options(c, static_cast<char*>(data), 0);
    if (err)
        goto out_bdi;

    sb->s_bdi = &c->bdi;
    sb->s_fs_info = c;
    sb->s_magic = UBIFS_SUPER_MAGIC;
    sb->s_blocksize = UBIFS_BLOCK_SIZE;
    sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
    sb->s_maxbytes = c->max_inode_sz = 1LL << 41;
    sb->s_op = &ubifs_super_operations;

    mutex_lock(&c->umount_mutex);
    err = mount_ubifs(c);
    if (err) {
        ubifs_assert(err < 0);
        goto out_unlock;
    }

    // Read the root inode.
    root = ubifs_iget(sb, UBIFS_ROOT_INO);
    if (IS_ERR(root)) {
        err = PTR_ERR(root);
        goto out_umount;
    }

    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        err = -ENOMEM;
        goto out_umount;
    }

    mutex_unlock(&c->umount_mutex);
    return 0;

out_umount:
    ubifs_umount(c);
out_unlock:
    mutex_unlock(&c->umount_mutex);
out_bdi:
    bdi_destroy(&c->bdi);
out_close:
    ubi_close_volume(c->ubi);
out:
    return err;
}

static int sb_test(super_block* sb, void* data)
{
    ubifs_info* c1 = static_cast<ubifs_info*>(data);
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);

    return c->vi.cdev == c1->vi.cdev;
}

static int sb_set(super_block* sb, void* data)
{
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

static dentry* ubifs_mount(file_system_type* fs_type, int flags, const char* name, void* data)
{
    ubi_volume_desc* ubi;
    ubifs_info* c;
    super_block* sb;
    int err;

    // Get UBI device number and volume ID. Mount it read-only so far
    // because this might be a new mount point, and UBI allows only one
    // read-write user at a time.
    ubi = open_ubi(name, UBI_READONLY);
    if (IS_ERR(ubi)) {
        ubifs_err("cannot open \"%s\", error %d", name, (int)PTR_ERR(ubi));
        return reinterpret_cast<dentry*>(ubi);
    }

    c = alloc_ubifs_info(ubi);
    if (!c) {
        err = -ENOMEM;
        goto out_close;
    }

    sb = sget(fs_type, sb_test, sb_set, flags, c);
    if (IS_ERR(sb)) {
        err = PTR_ERR(sb);
        kfree(c);
        goto out_close;
    }

    if (sb->s_root) {
        ubifs_info* c1 = static_cast<ubifs_info*>(sb->s_fs_info);
        kfree(c);
        // A new mount point for already mounted UBIFS.
        if (!!(flags & MS_RDONLY) != c1->ro_mount) {
            err = -EBUSY;
            goto out_deact;
        }
    } else {
        err = ubifs_fill_super(sb, data, flags & MS_SILENT ? 1 : 0);
        if (err)
            goto out_deact;
        // We do not support atime.
        sb->s_flags |= MS_ACTIVE | MS_NOATIME;
    }

    // 'fill_super()' opens ubi again so we must close it here.
    ubi_close_volume(ubi);

    return dget(sb->s_root);

out_deact:
    deactivate_locked_super(sb);
out_close:
    ubi_close_volume(ubi);
    return static_cast<dentry*>(ERR_PTR(err));
}

static void kill_ubifs_super(super_block* s)
{
    ubifs_info* c = static_cast<ubifs_info*>(s->s_fs_info);
    kill_anon_super(s);
    kfree(c);
}

static file_system_type ubifs_fs_type = {
    .name = "ubifs",
    .fs_flags = 0,
    .mount = ubifs_mount,
    .kill_sb = kill_ubifs_super,
};

static void inode_slab_ctor(void* obj)
{
    ubifs_inode* ui = static_cast<ubifs_inode*>(obj);
    inode_init_once(&ui->vfs_inode);
}

int __init ubifs_init(void)
{
    int err;

    static_assert(sizeof(ubifs_ch) == 24);

    ubifs_inode_slab =
        kmem_cache_create("ubifs_inode_slab", sizeof(ubifs_inode), 0, SLAB_MEM_SPREAD | SLAB_RECLAIM_ACCOUNT,
                          &inode_slab_ctor);
    if (!ubifs_inode_slab)
        return -ENOMEM;

    register_shrinker(&ubifs_shrinker_info);

    err = ubifs_compressors_init();
    if (err)
        goto out_shrinker;

    err = register_filesystem(&ubifs_fs_type);
    if (err) {
        ubifs_err("cannot register file system, error %d", err);
        goto out_compr;
    }
    return 0;

out_compr:
    ubifs_compressors_exit();
out_shrinker:
    unregister_shrinker(&ubifs_shrinker_info);
    kmem_cache_destroy(ubifs_inode_slab);
    return err;
}
late_initcall(ubifs_init);
