// The superblock node in LEB 0: creating a default filesystem on an empty
// volume, reading and validating the geometry, automatic growth, and the
// one-time free-space fixup.
#include <drelm/random.h>
#include <drelm/timekeeping.h>
#include <drelm/vmalloc.h>

#include "ubifs.h"

// Sizes the areas first, then writes the superblock, two master copies, the index root, the root
// inode and a commit start node. The first main LEB holds the index, the second the root inode,
// and the third is reserved for garbage collection.
static int create_default_filesystem(ubifs_info* c)
{
    ubifs_sb_node* sup;
    ubifs_mst_node* mst;
    ubifs_idx_node* idx;
    ubifs_branch* br;
    ubifs_ino_node* ino;
    ubifs_cs_node* cs;
    ubifs_key key;
    int err, tmp, jnl_lebs, log_lebs, max_buds, main_lebs, main_first;
    int lpt_lebs, lpt_first, orph_lebs, big_lpt, ino_waste, sup_flags = 0;
    long long tmp64, main_bytes;
    unsigned long now;

    // Set before anything else because ubifs_idx_node_sz depends on the key length, and on an
    // empty volume no superblock has supplied it yet.
    c->key_len = UBIFS_SK_LEN;

    // Small volumes multiply first to keep precision; large ones divide first, so that the product
    // does not overflow an int.
    if (c->leb_cnt < MAX_MKFS_LEB_CNT)
        jnl_lebs = c->leb_cnt * UBIFS_DEFAULT_JNL_PERCENT / 100;
    else
        jnl_lebs = (c->leb_cnt / 100) * UBIFS_DEFAULT_JNL_PERCENT;
    if (jnl_lebs < UBIFS_MIN_JNL_LEBS)
        jnl_lebs = UBIFS_MIN_JNL_LEBS;
    if ((long long)jnl_lebs * c->leb_size > UBIFS_MAX_JNL_SZ)
        jnl_lebs = UBIFS_MAX_JNL_SZ / c->leb_size;

    // The log holds a reference node for every bud, plus room to write
    // while committing.
    tmp = 2 * (c->ref_node_alsz * jnl_lebs) + c->leb_size - 1;
    // Rounds up. With 100 journal LEBs, 2048-byte reference nodes and 131072-byte LEBs, tmp is
    // 409600 + 131071, which gives 4. The additions below make it 5, or 6 on a volume with room to
    // spare.
    log_lebs = tmp / c->leb_size;
    log_lebs += 1;
    if (c->leb_cnt - UBIFS_MIN_LEB_CNT > 8) {
        log_lebs += 1;
    }

    max_buds = jnl_lebs - log_lebs;
    if (max_buds < UBIFS_MIN_BUD_LEBS)
        max_buds = UBIFS_MIN_BUD_LEBS;

    orph_lebs = UBIFS_MIN_ORPH_LEBS;
    if (c->leb_cnt - UBIFS_MIN_LEB_CNT > 1)
        orph_lebs += 1;

    main_lebs = c->leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - log_lebs;
    main_lebs -= orph_lebs;

    lpt_first = UBIFS_LOG_LNUM + log_lebs;
    c->lsave_cnt = UBIFS_DEFAULT_LSAVE_CNT;
    c->max_leb_cnt = c->leb_cnt;
    // The size of the LPT depends on the main area and the reverse, so main_lebs goes in by
    // address and is final only after this call. main_first must therefore be computed afterwards.
    err = ubifs_create_dflt_lpt(c, &main_lebs, lpt_first, &lpt_lebs, &big_lpt);
    if (err)
        return err;

    main_first = c->leb_cnt - main_lebs;

    // The superblock node.
    tmp = ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size);
    // Zeroed memory matters: fields not set below, such as rp_uid and rp_gid, and the padding up
    // to the I/O unit reach the flash as zeroes.
    sup = static_cast<ubifs_sb_node*>(kzalloc(tmp, GFP_KERNEL));
    if (!sup)
        return -ENOMEM;

    tmp64 = (long long)max_buds * c->leb_size;
    if (big_lpt)
        sup_flags |= UBIFS_FLG_BIGLPT;

    sup->ch.node_type = UBIFS_SB_NODE;
    sup->key_hash = UBIFS_KEY_HASH_R5;
    sup->flags = sup_flags;
    sup->min_io_size = c->min_io_size;
    sup->leb_size = c->leb_size;
    sup->leb_cnt = c->leb_cnt;
    sup->max_leb_cnt = c->max_leb_cnt;
    sup->max_bud_bytes = tmp64;
    sup->log_lebs = log_lebs;
    sup->lpt_lebs = lpt_lebs;
    sup->orph_lebs = orph_lebs;
    sup->jhead_cnt = UBIFS_MAX_JHEADS;
    sup->fanout = UBIFS_DEFAULT_FANOUT;
    sup->lsave_cnt = c->lsave_cnt;
    sup->fmt_version = UBIFS_FORMAT_VERSION;
    sup->time_gran = UBIFS_DEFAULT_TIME_GRAN;
    if (c->mount_opts.override_compr)
        sup->default_compr = c->mount_opts.compr_type;
    else
        sup->default_compr = UBIFS_COMPR_LZO;

    generate_random_uuid(sup->uuid);

    main_bytes = (long long)main_lebs * c->leb_size;
    // The reserved pool is a percentage of the main area, capped so that it does not grow without
    // limit on large volumes.
    tmp64 = main_bytes * UBIFS_DEFAULT_RP_PERCENT / 100;
    if (tmp64 > DEFAULT_MAX_RP_SIZE)
        tmp64 = DEFAULT_MAX_RP_SIZE;
    sup->rp_size = tmp64;
    sup->ro_compat_version = UBIFS_RO_COMPAT_VERSION;

    err = ubifs_write_node(c, sup, UBIFS_SB_NODE_SZ, 0, 0);
    kfree(sup);
    if (err)
        return err;

    // The master node.
    mst = static_cast<ubifs_mst_node*>(kzalloc(c->mst_node_alsz, GFP_KERNEL));
    if (!mst)
        return -ENOMEM;

    mst->ch.node_type = UBIFS_MST_NODE;
    mst->log_lnum = UBIFS_LOG_LNUM;
    mst->highest_inum = UBIFS_FIRST_INO;
    mst->cmt_no = 0;
    mst->root_lnum = main_first;
    mst->root_offs = 0;
    tmp = ubifs_idx_node_sz(c, 1);
    mst->root_len = tmp;
    mst->gc_lnum = main_first + 2;
    mst->ihead_lnum = main_first;
    // Writing continues at the next I/O unit, while the index size counts only 8-byte alignment. A
    // 48-byte root node with 2048-byte units gives a head offset of 2048 and an index size of 48.
    mst->ihead_offs = ALIGN(tmp, c->min_io_size);
    mst->index_size = ALIGN(tmp, 8);
    mst->lpt_lnum = c->lpt_lnum;
    mst->lpt_offs = c->lpt_offs;
    mst->nhead_lnum = c->nhead_lnum;
    mst->nhead_offs = c->nhead_offs;
    mst->ltab_lnum = c->ltab_lnum;
    mst->ltab_offs = c->ltab_offs;
    mst->lsave_lnum = c->lsave_lnum;
    mst->lsave_offs = c->lsave_offs;
    mst->lscan_lnum = main_first;
    // The index and root inode LEBs are in use. The garbage collection LEB holds nothing and
    // counts as empty.
    mst->empty_lebs = main_lebs - 2;
    mst->idx_lebs = 1;
    mst->leb_cnt = c->leb_cnt;

    // Space statistics.
    tmp64 = main_bytes;
    // Free, dirty, used and index space must add up to main_bytes. With 2048-byte units, a 48-byte
    // index node and a 160-byte inode, free is main_bytes - 4096, dirty is 2048 + 1888 - 48 =
    // 3888, used is 160 and the index 48; the last three make up the 4096.
    tmp64 -= ALIGN(ubifs_idx_node_sz(c, 1), c->min_io_size);
    tmp64 -= ALIGN(UBIFS_INO_NODE_SZ, c->min_io_size);
    mst->total_free = tmp64;

    tmp64 = ALIGN(ubifs_idx_node_sz(c, 1), c->min_io_size);
    ino_waste = ALIGN(UBIFS_INO_NODE_SZ, c->min_io_size) - UBIFS_INO_NODE_SZ;
    tmp64 += ino_waste;
    tmp64 -= ALIGN(ubifs_idx_node_sz(c, 1), 8);
    mst->total_dirty = tmp64;

    mst->total_used = UBIFS_INO_NODE_SZ;
    // The index LEB adds no dark space, hence one LEB less.
    tmp64 = ((long long)(main_lebs - 1) * c->dark_wm);
    mst->total_dark = tmp64;

    err = ubifs_write_node(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0);
    if (err) {
        kfree(mst);
        return err;
    }
    // The master node is kept in two LEBs, so that one copy survives if writing the other is
    // interrupted.
    err = ubifs_write_node(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM + 1, 0);
    kfree(mst);
    if (err)
        return err;

    // The index root node.
    c->key_fmt = UBIFS_SIMPLE_KEY_FMT;
    c->key_hash = key_r5_hash;

    tmp = ubifs_idx_node_sz(c, 1);
    idx = static_cast<ubifs_idx_node*>(kzalloc(ALIGN(tmp, c->min_io_size), GFP_KERNEL));
    if (!idx)
        return -ENOMEM;

    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = 1;
    ino_key_init(c, &key, UBIFS_ROOT_INO);
    br = ubifs_idx_branch(c, idx, 0);
    key_write_idx(c, &key, &br->key);
    // The branch offset stays zero from kzalloc, which matches the root inode written at offset 0
    // of this LEB. Moving the inode means changing both places.
    br->lnum = main_first + 1;
    br->len = UBIFS_INO_NODE_SZ;
    err = ubifs_write_node(c, idx, tmp, main_first, 0);
    kfree(idx);
    if (err)
        return err;

    // The root directory inode.
    tmp = ALIGN(UBIFS_INO_NODE_SZ, c->min_io_size);
    ino = static_cast<ubifs_ino_node*>(kzalloc(tmp, GFP_KERNEL));
    if (!ino)
        return -ENOMEM;

    ino_key_init_flash(c, &ino->key, UBIFS_ROOT_INO);
    ino->ch.node_type = UBIFS_INO_NODE;
    ino->creat_sqnum = ubifs_next_sqnum(c);
    // A new directory has two links: its own entry and ".".
    ino->nlink = 2;
    now = get_seconds();
    ino->atime_sec = now;
    ino->ctime_sec = now;
    ino->mtime_sec = now;
    ino->atime_nsec = 0;
    ino->ctime_nsec = 0;
    ino->mtime_nsec = 0;
    ino->mode = S_IFDIR | S_IRUGO | S_IWUSR | S_IXUGO;
    ino->size = UBIFS_INO_NODE_SZ;
    ino->flags = UBIFS_COMPR_FL;
    ino->compr_type = UBIFS_COMPR_NONE;

    err = ubifs_write_node(c, ino, UBIFS_INO_NODE_SZ, main_first + 1, 0);
    kfree(ino);
    if (err)
        return err;

    // The first commit start node, so that the log is valid.
    tmp = ALIGN(UBIFS_CS_NODE_SZ, c->min_io_size);
    cs = static_cast<ubifs_cs_node*>(kzalloc(tmp, GFP_KERNEL));
    if (!cs)
        return -ENOMEM;

    // The commit number stays zero and so agrees with cmt_no in the master node; replay_log_leb
    // refuses a log whose first node carries another number.
    cs->ch.node_type = UBIFS_CS_NODE;
    err = ubifs_write_node(c, cs, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM, 0);
    kfree(cs);
    if (err)
        return err;

    ubifs_msg("default file-system created");
    return 0;
}

// Checks mostly the values that ubifs_read_superblock has already copied into c, so it must run
// after them. The numbers in err are only for the message: every failure returns -EINVAL, and 1
// stands for cases that printed their own reason.
static int validate_sb(ubifs_info* c, ubifs_sb_node* sup)
{
    long long max_bytes, min_leb_cnt, main_lebs;
    int err = 1;

    // An unknown hash type left this null in ubifs_read_superblock; it is turned into an error
    // here.
    if (!c->key_hash) {
        err = 2;
        goto failed;
    }

    if (sup->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        err = 3;
        goto failed;
    }

    if ((int)sup->min_io_size != c->min_io_size) {
        ubifs_err("min. I/O unit mismatch: %d in superblock, %d real", sup->min_io_size, c->min_io_size);
        goto failed;
    }

    if ((int)sup->leb_size != c->leb_size) {
        ubifs_err("LEB size mismatch: %d in superblock, %d real", sup->leb_size, c->leb_size);
        goto failed;
    }

    // The area sizes come from the flash: summed in int they could wrap.
    main_lebs = (long long)c->leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - c->log_lebs - c->lpt_lebs - c->orph_lebs;
    // The lower bounds also catch counts that came out negative when the on-flash value was stored
    // in an int.
    if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS ||
        c->orph_lebs < UBIFS_MIN_ORPH_LEBS || main_lebs < UBIFS_MIN_MAIN_LEBS) {
        err = 4;
        goto failed;
    }

    min_leb_cnt = UBIFS_SB_LEBS + UBIFS_MST_LEBS + (long long)c->log_lebs;
    min_leb_cnt += (long long)c->lpt_lebs + c->orph_lebs + c->jhead_cnt + 6;

    if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->vi.size) {
        ubifs_err("bad LEB count: %d in superblock, %d on UBI volume, %lld minimum required", c->leb_cnt,
                  c->vi.size, min_leb_cnt);
        goto failed;
    }

    if (c->max_leb_cnt < c->leb_cnt) {
        ubifs_err("max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
        goto failed;
    }

    if (c->max_bud_bytes < (long long)c->leb_size * UBIFS_MIN_BUD_LEBS) {
        ubifs_err("too small journal (%lld bytes), must be at least %lld bytes", c->max_bud_bytes,
                  (long long)c->leb_size * UBIFS_MIN_BUD_LEBS);
        goto failed;
    }

    // main_lebs is 64-bit, so the product is too. The result limits both the journal and the
    // reserved pool, which have to fit in the main area.
    max_bytes = c->leb_size * main_lebs;
    if (c->max_bud_bytes > max_bytes) {
        ubifs_err("too large journal size (%lld bytes), only %lld bytes available in the main area",
                  c->max_bud_bytes, max_bytes);
        goto failed;
    }

    if (c->jhead_cnt != UBIFS_MAX_JHEADS + NONDATA_JHEADS_CNT) {
        err = 9;
        goto failed;
    }

    // An index node with all its branches must fit in one LEB.
    if (c->fanout < UBIFS_MIN_FANOUT || ubifs_idx_node_sz(c, c->fanout) > c->leb_size) {
        err = 10;
        goto failed;
    }

    // A count up to the default is accepted on any volume. A larger one may not exceed the number
    // of main LEBs the filesystem could have at its maximum size.
    if (c->lsave_cnt < 0 || (c->lsave_cnt > UBIFS_DEFAULT_LSAVE_CNT &&
                             c->lsave_cnt > c->max_leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - c->log_lebs -
                                                c->lpt_lebs - c->orph_lebs)) {
        err = 11;
        goto failed;
    }

    if (c->default_compr >= UBIFS_COMPR_TYPES_CNT) {
        err = 13;
        goto failed;
    }

    if (c->rp_size < 0 || max_bytes < c->rp_size) {
        err = 14;
        goto failed;
    }

    // The granularity is in nanoseconds, so the range is from 1 ns to 1 s.
    if (sup->time_gran > 1000000000 || sup->time_gran < 1) {
        err = 15;
        goto failed;
    }

    return 0;

failed:
    ubifs_err("bad superblock, error %d", err);
    ubifs_dump_node(c, sup, UBIFS_SB_NODE_SZ);
    return -EINVAL;
}

// Returns a buffer that the caller must kfree, or an ERR_PTR, never null. It is allocated with the
// length rounded up to the I/O unit, because ubifs_write_sb_node writes that many bytes from it.
// GFP_NOFS keeps the allocation from calling back into the filesystem.
ubifs_sb_node* ubifs_read_sb_node(ubifs_info* c)
{
    ubifs_sb_node* sup;
    int err;

    sup = static_cast<ubifs_sb_node*>(kmalloc(ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size), GFP_NOFS));
    if (!sup)
        return static_cast<ubifs_sb_node*>(ERR_PTR(-ENOMEM));

    err = ubifs_read_node(c, sup, ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size), UBIFS_SB_NODE, UBIFS_SB_NODE_SZ,
                          UBIFS_SB_LNUM, 0);
    if (err) {
        kfree(sup);
        return static_cast<ubifs_sb_node*>(ERR_PTR(err));
    }
    return sup;
}

int ubifs_write_sb_node(ubifs_info* c, ubifs_sb_node* sup)
{
    int len = ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size);

    ubifs_prepare_node(c, sup, UBIFS_SB_NODE_SZ, 1);
    // The LEB is replaced atomically: after a power cut it holds either the old superblock or the
    // new one.
    return ubifs_leb_change(c, UBIFS_SB_LNUM, sup, len);
}

// Loads the superblock into c in a fixed order: format version first, then the key format, the
// geometry, growth of the volume, validation, and last the LEB ranges of each area.
int ubifs_read_superblock(ubifs_info* c)
{
    int err, sup_flags;
    ubifs_sb_node* sup;

    // A new filesystem is written and then read back like any other, so the fields of c are filled
    // in by one path.
    if (c->empty) {
        err = create_default_filesystem(c);
        if (err)
            return err;
    }

    sup = ubifs_read_sb_node(c);
    if (IS_ERR(sup))
        return PTR_ERR(sup);

    c->fmt_version = sup->fmt_version;
    c->ro_compat_version = sup->ro_compat_version;

    // A newer write version is tolerated only for a read-only mount whose read version is
    // supported. If the software knows w4/r0, then w5/r0 mounts read-only, while w5/r1 is refused
    // in either mode.
    if (c->fmt_version > UBIFS_FORMAT_VERSION) {
        ubifs_assert(!c->ro_media || c->ro_mount);
        if (!c->ro_mount || c->ro_compat_version > UBIFS_RO_COMPAT_VERSION) {
            ubifs_err("on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                      c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
            if (c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
                ubifs_msg("only R/O mounting is possible");
                err = -EROFS;
            } else
                err = -EINVAL;
            goto out;
        }

        // The format is newer but compatible for reading.
        c->rw_incompat = 1;
    }

    if (c->fmt_version < UBIFS_MIN_FORMAT_VERSION) {
        ubifs_err("on-flash format version %d is not supported", c->fmt_version);
        err = -EINVAL;
        goto out;
    }

    switch (sup->key_hash) {
    case UBIFS_KEY_HASH_R5:
        c->key_hash = key_r5_hash;
        c->key_hash_type = UBIFS_KEY_HASH_R5;
        break;
    case UBIFS_KEY_HASH_TEST:
        c->key_hash = key_test_hash;
        c->key_hash_type = UBIFS_KEY_HASH_TEST;
        break;
    default:
        c->key_hash = nullptr;
        break;
    }

    c->key_fmt = sup->key_fmt;

    switch (c->key_fmt) {
    case UBIFS_SIMPLE_KEY_FMT:
        c->key_len = UBIFS_SK_LEN;
        break;
    default:
        ubifs_err("unsupported key format");
        err = -EINVAL;
        goto out;
    }

    c->leb_cnt = sup->leb_cnt;
    c->max_leb_cnt = sup->max_leb_cnt;
    c->max_bud_bytes = sup->max_bud_bytes;
    c->log_lebs = sup->log_lebs;
    c->lpt_lebs = sup->lpt_lebs;
    c->orph_lebs = sup->orph_lebs;
    // The superblock counts only the data heads; the other journal heads are added here, and
    // validate_sb expects the sum.
    c->jhead_cnt = sup->jhead_cnt + NONDATA_JHEADS_CNT;
    c->fanout = sup->fanout;
    c->lsave_cnt = sup->lsave_cnt;
    c->rp_size = sup->rp_size;
    c->rp_uid = sup->rp_uid;
    c->rp_gid = sup->rp_gid;
    sup_flags = sup->flags;
    // A compressor chosen by mount option takes precedence over the one on flash.
    if (!c->mount_opts.override_compr)
        c->default_compr = sup->default_compr & 3;

    c->vfs_sb->s_time_gran = sup->time_gran;
    memcpy(&c->uuid, &sup->uuid, 16);
    c->big_lpt = !!(sup_flags & UBIFS_FLG_BIGLPT);
    c->space_fixup = !!(sup_flags & UBIFS_FLG_SPACE_FIXUP);

    // Automatically grow the filesystem when the volume grew.
    c->old_leb_cnt = c->leb_cnt;
    // Growth stops at the smaller of the two limits: with 500 LEBs in use, a maximum of 800 and a
    // volume of 1000, the count becomes 800.
    if (c->leb_cnt < c->vi.size && c->leb_cnt < c->max_leb_cnt) {
        c->leb_cnt = min_t(int, c->max_leb_cnt, c->vi.size);
        if (c->ro_mount)
            // The superblock is rewritten when switching to read-write.
            ;
        else {
            c->old_leb_cnt = c->leb_cnt;
            sup->leb_cnt = c->leb_cnt;
            err = ubifs_write_sb_node(c, sup);
            if (err)
                goto out;
            c->old_leb_cnt = c->leb_cnt;
        }
    }

    // The areas are laid out only once their sizes are known to fit the
    // volume: their sums in int could wrap before.
    err = validate_sb(c, sup);
    if (err)
        goto out;

    // The areas follow one another, and the main area takes the rest of the volume. With the log
    // at LEB 3 and 5 log, 2 LPT and 1 orphan LEBs out of 100, the log ends at 7, the LPT is 8 to
    // 9, the orphans are at 10, and 89 main LEBs start at 11.
    c->log_bytes = (long long)c->log_lebs * c->leb_size;
    c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
    c->lpt_first = UBIFS_LOG_LNUM + c->log_lebs;
    c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
    c->orph_first = c->lpt_last + 1;
    c->orph_last = c->orph_first + c->orph_lebs - 1;
    c->main_lebs = c->leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS;
    c->main_lebs -= c->log_lebs + c->lpt_lebs + c->orph_lebs;
    c->main_first = c->leb_cnt - c->main_lebs;
out:
    // Reached on success as well: everything needed was copied, so no pointer into sup may be kept
    // in c.
    kfree(sup);
    return err;
}

// Keeps the first len bytes of a LEB and makes the rest of it erased again.
static int fixup_leb(ubifs_info* c, int lnum, int len)
{
    int err;

    ubifs_assert(len >= 0);
    ubifs_assert(len % c->min_io_size == 0);
    // A full LEB has nothing to erase. Callers that compute len from the free space skip LEBs with
    // none, so that this holds.
    ubifs_assert(len < c->leb_size);

    // With nothing to keep, unmapping is enough: an unmapped LEB reads as erased.
    if (len == 0)
        return ubifs_leb_unmap(c, lnum);

    // Reading the data and writing it back puts just len bytes on a freshly erased block. It
    // overwrites c->sbuf, so the caller must not keep anything there.
    err = ubifs_leb_read(c, lnum, c->sbuf, 0, len, 1);
    if (err)
        return err;

    return ubifs_leb_change(c, lnum, c->sbuf, len);
}

// Goes through the areas after the superblock and gives each LEB back its erased tail. The LEB
// properties are held throughout, since they decide how much of each main LEB is kept.
static int fixup_free_space(ubifs_info* c)
{
    int lnum, err = 0;
    ubifs_lprops* lprops;

    ubifs_get_lprops(c);

    for (lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
        // Keeps everything up to the end of the current master node, at the same offset in both
        // copies.
        err = fixup_leb(c, lnum, c->mst_offs + c->mst_node_alsz);
        if (err)
            goto out;
    }

    // The LEBs after the head and before the tail hold no log data. If head and tail are the same
    // LEB, the walk covers all the others once.
    lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
    while (lnum != c->ltail_lnum) {
        err = fixup_leb(c, lnum, 0);
        if (err)
            goto out;
        lnum = ubifs_next_log_lnum(c, lnum);
    }

    // Keeps only the commit start node, so this is valid only while the log head holds nothing
    // after it.
    err = fixup_leb(c, c->lhead_lnum, ALIGN(UBIFS_CS_NODE_SZ, c->min_io_size));
    if (err)
        goto out;

    for (lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
        // ltab is indexed from the first LPT LEB, not by absolute LEB number.
        int free = c->ltab[lnum - c->lpt_first].free;

        if (free > 0) {
            err = fixup_leb(c, lnum, c->leb_size - free);
            if (err)
                goto out;
        }
    }

    // The whole area is emptied without looking at it, so no orphan record may still be needed at
    // this point.
    for (lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        err = fixup_leb(c, lnum, 0);
        if (err)
            goto out;
    }

    for (lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        lprops = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lprops)) {
            err = PTR_ERR(lprops);
            goto out;
        }

        if (lprops->free > 0) {
            // Example: 126976 bytes free in a 131072-byte LEB means that the first 4096 are kept.
            // A wholly free LEB gives 0 and is unmapped.
            err = fixup_leb(c, lnum, c->leb_size - lprops->free);
            if (err)
                goto out;
        }
    }

out:
    ubifs_release_lprops(c);
    return err;
}

int ubifs_fixup_free_space(ubifs_info* c)
{
    int err;
    ubifs_sb_node* sup;

    ubifs_assert(c->space_fixup);
    ubifs_assert(!c->ro_mount);

    ubifs_msg("start fixing up free space");

    // The flag on flash is cleared only after all LEBs are done. If power fails earlier, it is
    // still set and the pass can be run again.
    err = fixup_free_space(c);
    if (err)
        return err;

    // Read again because ubifs_read_superblock freed its copy.
    sup = ubifs_read_sb_node(c);
    if (IS_ERR(sup))
        return PTR_ERR(sup);

    c->space_fixup = 0;
    sup->flags &= ~UBIFS_FLG_SPACE_FIXUP;

    err = ubifs_write_sb_node(c, sup);
    kfree(sup);
    if (err)
        return err;

    ubifs_msg("free space fixup complete");
    return err;
}
