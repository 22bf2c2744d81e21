// Journal replay at mount: read the log from its tail, scan every bud it
// names, and apply the nodes found to the index in the order they were
// written; restore the buds' LEB properties and the journal heads.
#include <drelm/list_sort.h>

#include "ubifs.h"

// One node found in a bud, queued on c->replay_list until the index is updated. replay_bud creates
// the entries through insert_node and insert_dent, apply_replay_list sorts and applies them, and
// destroy_replay_list frees them.
struct replay_entry {
    int lnum;
    int offs;
    int len;
    unsigned int deletion : 1;
    unsigned long long sqnum;
    list_head list;
    ubifs_key key;
    // The key tells which member is live: insert_dent fills nm for hash keys, insert_node fills
    // the sizes for other keys. Test is_hash_key before reading either, because they share storage
    // and a size taken for nm.name would reach kfree as a pointer.
    union {
        qstr nm;
        struct {
            loff_t old_size;
            loff_t new_size;
        };
    };
};

// A bud named by the log, kept in log order. add_replay_bud leaves free and dirty uninitialised,
// so replay_bud must fill them before set_bud_lprops reads them. The entry does not own bud:
// destroy_bud_list frees the entry alone.
struct bud_entry {
    list_head list;
    ubifs_bud* bud;
    unsigned long long sqnum;
    int free;
    int dirty;
};

static int set_bud_lprops(ubifs_info* c, bud_entry* b)
{
    const ubifs_lprops* lp;
    int err = 0, dirty;

    ubifs_get_lprops(c);

    lp = ubifs_lpt_lookup_dirty(c, b->bud->lnum);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }

    dirty = lp->dirty;
    // Only a bud that starts at offset 0 replaced the whole LEB; one that starts further in was
    // appended to data still there, whose dirt must stay counted. Example: in a 128 KiB LEB with
    // 28 KiB free and 100 KiB dirty, subtracting 128 - 28 = 100 leaves 0 old dirt.
    if (b->bud->start == 0 && (lp->free != c->leb_size || lp->dirty != 0)) {
        // The bud was taken fresh before the power cut, but the
        // properties still describe its old contents, which were unmapped
        // since: take them off.
        dirty -= c->leb_size - lp->free;
    }

    // b->free replaces the old value, while b->dirty covers only the space from the bud's start
    // and is therefore added to the dirt already recorded.
    lp = ubifs_change_lp(c, lp, b->free, dirty + b->dirty, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }

    // Continue writing after the bud's last node.
    err = ubifs_wbuf_seek_nolock(&c->jheads[b->bud->jhead].wbuf, b->bud->lnum, c->leb_size - b->free);

out:
    ubifs_release_lprops(c);
    return err;
}

static int set_buds_lprops(ubifs_info* c)
{
    bud_entry* b;
    int err;

    list_for_each_entry(b, &c->replay_buds, list)
    {
        err = set_bud_lprops(c, b);
        if (err)
            return err;
    }
    return 0;
}

// Replays a truncation by removing the data keys of the blocks that lie wholly beyond the new
// size. Example with 4096-byte blocks: going from 12288 to 5000 bytes gives min_blk 2 and max_blk
// 2, so just block 2 goes.
static int trun_remove_range(ubifs_info* c, replay_entry* r)
{
    unsigned min_blk, max_blk;
    ubifs_key min_key, max_key;
    ino_t ino;

    // Rounded up, because the block that holds the new end still has live bytes: 5000 / 4096 is 1,
    // and block 1 must survive, so removal starts at 2.
    min_blk = r->new_size / UBIFS_BLOCK_SIZE;
    if (r->new_size & (UBIFS_BLOCK_SIZE - 1))
        min_blk += 1;

    // The last block that held data. An old size on a block boundary ends in the block before it:
    // 12288 / 4096 is 3, but the last block is 2. An old size of 0 would wrap here; replay_bud
    // rejects such nodes.
    max_blk = r->old_size / UBIFS_BLOCK_SIZE;
    if ((r->old_size & (UBIFS_BLOCK_SIZE - 1)) == 0)
        max_blk -= 1;

    ino = key_inum(c, &r->key);

    data_key_init(c, &min_key, ino, min_blk);
    data_key_init(c, &max_key, ino, max_blk);

    return ubifs_tnc_remove_range(c, &min_key, &max_key);
}

static int apply_replay_entry(ubifs_info* c, replay_entry* r)
{
    int err;

    // Different names can hash to the same key, so entries with hash keys are added and removed by
    // key and name together.
    if (is_hash_key(c, &r->key)) {
        if (r->deletion)
            err = ubifs_tnc_remove_nm(c, &r->key, &r->nm);
        else
            err = ubifs_tnc_add_nm(c, &r->key, r->lnum, r->offs, r->len, &r->nm);
    } else {
        // For most types a deletion removes a single key. An inode deletion works on the inode
        // number instead, and a truncation on a range of blocks, because its own key is made up
        // and is not in the index.
        if (r->deletion)
            switch (key_type(c, &r->key)) {
            case UBIFS_INO_KEY: {
                ino_t inum = key_inum(c, &r->key);

                err = ubifs_tnc_remove_ino(c, inum);
                break;
            }
            case UBIFS_TRUN_KEY:
                err = trun_remove_range(c, r);
                break;
            default:
                err = ubifs_tnc_remove(c, &r->key);
                break;
            }
        else
            err = ubifs_tnc_add(c, &r->key, r->lnum, r->offs, r->len);
        if (err)
            return err;

        // Collects file sizes for recovery, in the same order as the index updates. It stays
        // inside the branch for non-hash keys because new_size shares storage with nm and means
        // nothing for directory entries.
        if (c->need_recovery)
            err = ubifs_recover_size_accum(c, &r->key, r->deletion, r->new_size);
    }

    return err;
}

// Orders entries by ascending sequence number. The result comes from comparisons, not from a
// subtraction, since the difference of two 64-bit numbers need not fit in an int. Two different
// entries with equal numbers trip the assertion.
static int replay_entries_cmp(void*, list_head* a, list_head* b)
{
    replay_entry *ra, *rb;

    cond_resched();
    if (a == b)
        return 0;

    ra = list_entry(a, replay_entry, list);
    rb = list_entry(b, replay_entry, list);
    ubifs_assert(ra->sqnum != rb->sqnum);
    if (ra->sqnum > rb->sqnum)
        return 1;
    return -1;
}

static int apply_replay_list(ubifs_info* c)
{
    replay_entry* r;
    int err;

    // Entries were queued bud by bud, but several journal heads write in turn, so list order is
    // not write order. If one bud holds 10 and 14 and the next holds 12, the list 10, 14, 12
    // becomes 10, 12, 14. Unsorted, a key written by 12 and deleted by 14 would come back.
    list_sort(c, &c->replay_list, &replay_entries_cmp);

    list_for_each_entry(r, &c->replay_list, list)
    {
        cond_resched();

        err = apply_replay_entry(c, r);
        if (err)
            return err;
    }

    return 0;
}

// Also called after a failure, so it must cope with a list that is only partly built or applied.
// The safe iterator is needed because each entry is freed inside the loop.
static void destroy_replay_list(ubifs_info* c)
{
    replay_entry *r, *tmp;

    list_for_each_entry_safe(r, tmp, &c->replay_list, list)
    {
        if (is_hash_key(c, &r->key))
            kfree(r->nm.name);
        list_del(&r->list);
        kfree(r);
    }
}

// Queues an inode, data or truncation node. It does not touch the index; that waits until all buds
// are scanned and the entries can be sorted.
static int insert_node(ubifs_info* c, int lnum, int offs, int len, ubifs_key* key, unsigned long long sqnum,
                       int deletion, int* used, loff_t old_size, loff_t new_size)
{
    replay_entry* r;

    // Raising the highest inode number here covers inodes created after the last commit, so that
    // their numbers are not handed out again.
    if (key_inum(c, key) >= c->highest_inum)
        c->highest_inum = key_inum(c, key);

    r = static_cast<replay_entry*>(kzalloc(sizeof(replay_entry), GFP_KERNEL));
    if (!r)
        return -ENOMEM;

    // Nodes occupy multiples of 8 bytes, so a live node of 61 bytes adds 64. A deletion is not
    // counted: once replayed, its space is dirty, and replay_bud derives the dirt from what is
    // missing in *used.
    if (!deletion)
        *used += ALIGN(len, 8);
    r->lnum = lnum;
    r->offs = offs;
    r->len = len;
    r->deletion = !!deletion;
    r->sqnum = sqnum;
    key_copy(c, key, &r->key);
    r->old_size = old_size;
    r->new_size = new_size;

    list_add_tail(&r->list, &c->replay_list);
    return 0;
}

// Like insert_node, but for directory and extended attribute entries. The name must be copied,
// because the node lies in c->sbuf, which is reused for the next bud before the entry is applied.
static int insert_dent(ubifs_info* c, int lnum, int offs, int len, ubifs_key* key, const char* name, int nlen,
                       unsigned long long sqnum, int deletion, int* used)
{
    replay_entry* r;
    char* nbuf;

    if (key_inum(c, key) >= c->highest_inum)
        c->highest_inum = key_inum(c, key);

    r = static_cast<replay_entry*>(kzalloc(sizeof(replay_entry), GFP_KERNEL));
    if (!r)
        return -ENOMEM;

    // Both allocations come before *used and the list are changed, so a failure needs nothing
    // undone except freeing r.
    nbuf = static_cast<char*>(kmalloc(nlen + 1, GFP_KERNEL));
    if (!nbuf) {
        kfree(r);
        return -ENOMEM;
    }

    if (!deletion)
        *used += ALIGN(len, 8);
    r->lnum = lnum;
    r->offs = offs;
    r->len = len;
    r->deletion = !!deletion;
    r->sqnum = sqnum;
    key_copy(c, key, &r->key);
    r->nm.len = nlen;
    memcpy(nbuf, name, nlen);
    nbuf[nlen] = '\0';
    r->nm.name = reinterpret_cast<const unsigned char*>(nbuf);

    list_add_tail(&r->list, &c->replay_list);
    return 0;
}

// Whether the bud is the last one its journal head wrote.
static int is_last_bud(ubifs_info* c, ubifs_bud* bud)
{
    ubifs_jhead* jh = &c->jheads[bud->jhead];
    ubifs_bud* next;
    u32 data;
    int err;

    if (list_is_last(&bud->list, &jh->buds_list))
        return 1;

    // The next bud may have been referenced but never written.
    next = list_entry(bud->list.next, ubifs_bud, list);
    // With two or more buds after this one, the head had clearly moved on, so this bud cannot hold
    // its last write.
    if (!list_is_last(&next->list, &jh->buds_list))
        return 0;

    // Looks at the first word of the next bud. A failed read counts as "not last", and the bud is
    // then scanned without recovery.
    err = ubifs_leb_read(c, next->lnum, reinterpret_cast<char*>(&data), next->start, 4, 1);
    if (err)
        return 0;

    // Erased flash reads as all ones, so this value means that nothing was written at the start of
    // the next bud.
    return data == 0xFFFFFFFF;
}

// Scans one bud, queues its nodes for apply_replay_list and measures how much of the LEB is free
// and dirty. The figures are stored in b only when every node was accepted.
static int replay_bud(ubifs_info* c, bud_entry* b)
{
    int is_last = is_last_bud(c, b->bud);
    int err = 0, used = 0, lnum = b->bud->lnum, offs = b->bud->start;
    ubifs_scan_leb* sleb;
    ubifs_scan_node* snod;

    if (c->need_recovery && is_last)
        // Only the last bud of a head may hold a damaged last write.
        sleb = ubifs_recover_leb(c, lnum, offs, c->sbuf, b->bud->jhead);
    else
        sleb = ubifs_scan(c, lnum, offs, c->sbuf, 0);
    if (IS_ERR(sleb))
        return PTR_ERR(sleb);

    list_for_each_entry(snod, &sleb->nodes, list)
    {
        int deletion = 0;

        cond_resched();

        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_err("file system's life ended");
            goto out_dump;
        }

        // Tracks the highest number seen, so that nodes written after the mount are numbered above
        // everything replayed.
        if (snod->sqnum > c->max_sqnum)
            c->max_sqnum = snod->sqnum;

        switch (snod->type) {
        case UBIFS_INO_NODE: {
            ubifs_ino_node* ino = static_cast<ubifs_ino_node*>(snod->node);
            loff_t new_size = ino->size;

            // An inode node without links records the deletion of the inode.
            if (ino->nlink == 0)
                deletion = 1;
            err = insert_node(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, deletion, &used, 0,
                              new_size);
            break;
        }
        case UBIFS_DATA_NODE: {
            ubifs_data_node* dn = static_cast<ubifs_data_node*>(snod->node);
            // The file size this block implies: 100 bytes in block 2 give 100 + 2 * 4096 = 8292.
            // The cast makes the multiplication 64-bit, so blocks far into a file do not overflow.
            loff_t new_size = dn->size + (loff_t)key_block(c, &snod->key) * UBIFS_BLOCK_SIZE;

            err = insert_node(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, deletion, &used, 0,
                              new_size);
            break;
        }
        case UBIFS_DENT_NODE:
        case UBIFS_XENT_NODE: {
            ubifs_dent_node* dent = static_cast<ubifs_dent_node*>(snod->node);

            // Must come before insert_dent, which trusts nlen when it allocates and copies the
            // name.
            err = ubifs_validate_entry(c, dent);
            if (err)
                goto out_dump;

            // An entry that points to inode number 0 records the removal of that name.
            err = insert_dent(c, lnum, snod->offs, snod->len, &snod->key, reinterpret_cast<char*>(dent->name),
                              dent->nlen, snod->sqnum, !dent->inum, &used);
            break;
        }
        case UBIFS_TRUN_NODE: {
            ubifs_trun_node* trun = static_cast<ubifs_trun_node*>(snod->node);
            loff_t old_size = trun->old_size;
            loff_t new_size = trun->new_size;
            ubifs_key key;

            // The old size must be strictly larger, and so at least 1; trun_remove_range relies on
            // this when it steps back one block.
            if (old_size < 0 || old_size > c->max_inode_sz || new_size < 0 || new_size > c->max_inode_sz ||
                old_size <= new_size) {
                ubifs_err("bad truncation node");
                goto out_dump;
            }

            // A made-up key: the truncation node has none of its own.
            trun_key_init(c, &key, trun->inum);
            err = insert_node(c, lnum, snod->offs, snod->len, &key, snod->sqnum, 1, &used, old_size, new_size);
            break;
        }
        default:
            ubifs_err("unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
            err = -EINVAL;
            goto out_dump;
        }
        if (err)
            goto out;
    }

    ubifs_assert(ubifs_search_bud(c, lnum));
    ubifs_assert(sleb->endpt - offs >= used);
    ubifs_assert(sleb->endpt % c->min_io_size == 0);

    // Everything written but not live is dirty: deletions, truncations and padding. Example: start
    // 0, scan end 4096 and one live node of 160 bytes give 3936 dirty; in a 131072-byte LEB 126976
    // stay free, and writing resumes at 4096.
    b->dirty = sleb->endpt - offs - used;
    b->free = c->leb_size - sleb->endpt;

out:
    ubifs_scan_destroy(sleb);
    return err;

out_dump:
    ubifs_err("bad node is at LEB %d:%d", lnum, snod->offs);
    ubifs_dump_node(c, snod->node, snod->len);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

static int replay_buds(ubifs_info* c)
{
    bud_entry* b;
    int err;
    unsigned long long prev_sqnum = 0;

    list_for_each_entry(b, &c->replay_buds, list)
    {
        err = replay_bud(c, b);
        if (err)
            return err;

        // Buds are listed in log order, so the numbers of their reference nodes must rise
        // strictly.
        ubifs_assert(b->sqnum > prev_sqnum);
        prev_sqnum = b->sqnum;
    }

    return 0;
}

static void destroy_bud_list(ubifs_info* c)
{
    bud_entry* b;

    while (!list_empty(&c->replay_buds)) {
        b = list_entry(c->replay_buds.next, bud_entry, list);
        list_del(&b->list);
        kfree(b);
    }
}

// Queues a bud for replay and registers it with the journal. Both allocations are made before
// ubifs_add_bud, so a failure never has to take a bud out again.
static int add_replay_bud(ubifs_info* c, int lnum, int offs, int jhead, unsigned long long sqnum)
{
    ubifs_bud* bud;
    bud_entry* b;

    bud = static_cast<ubifs_bud*>(kmalloc(sizeof(ubifs_bud), GFP_KERNEL));
    if (!bud)
        return -ENOMEM;

    b = static_cast<bud_entry*>(kmalloc(sizeof(bud_entry), GFP_KERNEL));
    if (!b) {
        kfree(bud);
        return -ENOMEM;
    }

    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    ubifs_add_bud(c, bud);

    b->bud = bud;
    b->sqnum = sqnum;
    list_add_tail(&b->list, &c->replay_buds);

    return 0;
}

// Returns 0 for a new bud, 1 for one that is already known and can be skipped, and a negative
// error otherwise.
static int validate_ref(ubifs_info* c, const ubifs_ref_node* ref)
{
    ubifs_bud* bud;
    int lnum = ref->lnum;
    unsigned int offs = ref->offs;
    unsigned int jhead = ref->jhead;

    // offs and jhead are held as unsigned, so a negative value from flash turns into a huge one
    // and fails the upper bound. The mask test requires the offset to be a multiple of the I/O
    // unit.
    if (jhead >= (unsigned)c->jhead_cnt || lnum >= c->leb_cnt || lnum < c->main_first ||
        offs > (unsigned)c->leb_size || offs & (c->min_io_size - 1))
        return -EINVAL;

    // The bud may have been referenced already, by a commit start node.
    bud = ubifs_search_bud(c, lnum);
    if (bud) {
        // A later reference by the same head adds nothing: a bud known from offset 2048 is scanned
        // from there to its end, which includes a second reference at 4096. A different head or an
        // earlier offset is a contradiction.
        if (bud->jhead == (int)jhead && bud->start <= (int)offs)
            return 1;
        ubifs_err("bud at LEB %d:%d was already referred", lnum, offs);
        return -EINVAL;
    }

    return 0;
}

// Reads one log LEB and queues the buds it names. Returns 0 to go on with the next LEB, 1 at the
// end of the log and a negative error otherwise.
static int replay_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf)
{
    int err;
    ubifs_scan_leb* sleb;
    ubifs_scan_node* snod;
    const ubifs_cs_node* node;

    sleb = ubifs_scan(c, lnum, offs, sbuf, c->need_recovery);
    if (IS_ERR(sleb)) {
        if (PTR_ERR(sleb) != -EUCLEAN || !c->need_recovery)
            return PTR_ERR(sleb);
        // Only the last log LEB may be damaged by a power cut.
        sleb = ubifs_recover_log_leb(c, lnum, offs, sbuf);
        if (IS_ERR(sleb))
            return PTR_ERR(sleb);
    }

    if (sleb->nodes_cnt == 0) {
        err = 1;
        goto out;
    }

    node = static_cast<const ubifs_cs_node*>(sleb->buf);
    snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);
    // Zero means that no commit start node was seen yet. The number stored here then serves every
    // later log LEB as the limit between current and old nodes.
    if (c->cs_sqnum == 0) {
        // The first log LEB: it starts with the commit start node.
        if (snod->type != UBIFS_CS_NODE) {
            ubifs_err("first log node at LEB %d:%d is not CS node", lnum, offs);
            goto out_dump;
        }
        node = static_cast<const ubifs_cs_node*>(snod->node);
        if (node->cmt_no != c->cmt_no) {
            ubifs_err("first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum, offs,
                      (unsigned long long)node->cmt_no, c->cmt_no);
            goto out_dump;
        }

        c->cs_sqnum = node->ch.sqnum;
        c->cs_cmt_no = node->cmt_no;
    }

    // The log is circular, so the LEB after the newest may still hold nodes from an earlier round.
    // With a commit start at 500, a LEB whose first node is 320 ends the walk.
    if (snod->sqnum < c->cs_sqnum) {
        // Older log data: the end of the log.
        err = 1;
        goto out;
    }

    if (snod->offs != 0) {
        ubifs_err("first node is not at zero offset");
        goto out_dump;
    }

    list_for_each_entry(snod, &sleb->nodes, list)
    {
        cond_resched();

        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_err("file system's life ended");
            goto out_dump;
        }

        // The first node already proved this LEB current, so an older node further on is
        // corruption and not the end of the log.
        if (snod->sqnum < c->cs_sqnum) {
            ubifs_err("bad sqnum %llu, commit sqnum %llu", snod->sqnum, c->cs_sqnum);
            goto out_dump;
        }

        if (snod->sqnum > c->max_sqnum)
            c->max_sqnum = snod->sqnum;

        switch (snod->type) {
        case UBIFS_REF_NODE: {
            const ubifs_ref_node* ref = static_cast<const ubifs_ref_node*>(snod->node);

            err = validate_ref(c, ref);
            // This only leaves the switch. The 1 does not reach the caller as "end of log",
            // because err is set again after the loop.
            if (err == 1)
                break;
            if (err)
                goto out_dump;

            err = add_replay_bud(c, ref->lnum, ref->offs, ref->jhead, snod->sqnum);
            if (err)
                goto out;

            break;
        }
        case UBIFS_CS_NODE: {
            // Only at the start of a LEB.
            if (snod->offs != 0) {
                ubifs_err("unexpected node in log");
                goto out_dump;
            }
            // A commit whose master node a cut kept from the flash.
            const ubifs_cs_node* cs = static_cast<const ubifs_cs_node*>(snod->node);
            if (cs->cmt_no > c->cs_cmt_no)
                c->cs_cmt_no = cs->cmt_no;
            break;
        }
        default:
            ubifs_err("unexpected node in log");
            goto out_dump;
        }
    }

    // The head moves along with the walk, so it finally rests on the last LEB with current nodes,
    // at the offset where its data ends.
    if (sleb->endpt || c->lhead_offs >= c->leb_size) {
        c->lhead_lnum = lnum;
        c->lhead_offs = sleb->endpt;
    }

    err = !sleb->endpt;
out:
    ubifs_scan_destroy(sleb);
    return err;

out_dump:
    ubifs_err("log error detected while replaying the log at LEB %d:%d", lnum, offs + snod->offs);
    ubifs_dump_node(c, snod->node, snod->len);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

// Marks the index head LEB as taken and returns its free space, which is never confused with an
// error because errors are negative. LPROPS_NC leaves the free and dirty values unchanged.
static int take_ihead(ubifs_info* c)
{
    const ubifs_lprops* lp;
    int err, free;

    ubifs_get_lprops(c);

    lp = ubifs_lpt_lookup_dirty(c, c->ihead_lnum);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }

    free = lp->free;

    lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }

    err = free;
out:
    ubifs_release_lprops(c);
    return err;
}

// The steps depend on each other: the log names the buds, scanning the buds yields nodes and space
// figures, the sorted nodes update the index, and only then are the LEB properties set.
int ubifs_replay_journal(ubifs_info* c)
{
    int err, lnum, free;

    // The index head must be where the LEB's free space begins.
    free = take_ihead(c);
    if (free < 0)
        return free;

    // Example: a 131072-byte LEB with 126976 bytes free must have its index head at 4096.
    if (c->ihead_offs != c->leb_size - free) {
        ubifs_err("bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
        return -EINVAL;
    }

    c->replaying = 1;
    // On entry lhead_lnum names the LEB where the log starts. It is saved as the tail because
    // replay_log_leb moves the head forward.
    lnum = c->ltail_lnum = c->lhead_lnum;

    do {
        err = replay_log_leb(c, lnum, 0, c->sbuf);
        if (err == 1)
            // The end of the log.
            break;
        if (err)
            goto out;
        // The next number wraps round at the end of the log area, so a completely full log ends
        // the loop when it is back at the tail.
        lnum = ubifs_next_log_lnum(c, lnum);
    } while (lnum != c->ltail_lnum);

    err = replay_buds(c);
    if (err)
        goto out;

    err = apply_replay_list(c);
    if (err)
        goto out;

    err = set_buds_lprops(c);
    if (err)
        goto out;

    // An estimate of how much the next commit adds to the index: every dirty index node is counted
    // at the maximum node size.
    c->bi.uncommitted_idx = atomic_long_read(&c->dirty_zn_cnt);
    c->bi.uncommitted_idx *= c->max_idx_node_sz;

    ubifs_assert(c->bud_bytes <= c->max_bud_bytes || c->need_recovery);

out:
    // Both lists are needed only during replay and are freed on success too. The ubifs_bud objects
    // stay registered with the journal.
    destroy_replay_list(c);
    destroy_bud_list(c);
    c->replaying = 0;
    return err;
}
