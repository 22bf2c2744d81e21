// The second half of a rename, the same for both flavours: the inode
// moves to its new entry, a moved directory's ".." follows it, the old
// entry goes, and a failure puts everything back as far as it can.
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/printk.h>
#include <drelm/slab.h>

#include "fat.h"

namespace {

// A replaced inode's clusters are freed when it is evicted, but the disk's
// copy of its entry, which the moved inode reuses, names them until the
// reused entry is written.
bool frees_named_clusters(const fat_rename* r) { return r->new_inode && MSDOS_I(r->new_inode)->start_cluster; }

// Whether the new (or reused) entry's short entry lies in another block
// than the old one's, which write-back, sync(2) or an fsync of the old
// directory could then put on the disk first.  In one block the two
// changes reach the disk together.
bool entries_apart(const fat_rename* r)
{
    int bits = MSDOS_SB(r->new_dir->i_sb)->dir_per_block_bits;
    return (r->new_i_pos >> bits) != (r->old_sinfo->i_pos >> bits);
}

// Whether a check of the volume meets a replacing rename's old entry before
// the replaced file's, in one directory.  fsck.fat checks a directory's
// entries in order; of two entries naming one chain it keeps the first and
// cuts the second to an empty file.  While the disk holds the reused entry
// beside the old one, the replaced file would then be left empty, neither
// of its versions.
bool old_entry_checked_first(const fat_rename* r)
{
    if (r->old_dir != r->new_dir)
        return false;
    loff_t old_at = fat_entry_offset(r->old_dir, r->old_sinfo->i_pos);
    loff_t new_at = fat_entry_offset(r->new_dir, r->new_i_pos);
    return old_at >= 0 && new_at >= 0 && old_at < new_at;
}

// The moved file's data and cluster chain are on the disk, out of its
// cache, before an entry naming them is written ahead of the old entry's
// removal.  Data that could not be written stays the file's error too (the
// failed page recorded it): each of its descriptors' fsyncs hears that the
// data did not reach the disk.
// The flush orders the file's growth as well: the entry takes it at once.
int write_moved_file(const fat_rename* r)
{
    inode* i = r->old_inode;
    super_block* sb = i->i_sb;
    int start;
    loff_t size;
    unsigned int gen;
    {
        spin_lock_guard guard(&MSDOS_SB(sb)->pos_hash_lock);
        start = MSDOS_I(i)->logical_start;
        size = i->i_size;
        gen = MSDOS_I(i)->ordered_gen;
    }
    int err = filemap_write_and_wait(i->i_mapping);
    if (!err)
        err = fat_sync_table(sb, true);
    if (!err)
        err = fat_flush_disk_cache(sb);
    if (!err)
        fat_note_ordered(i, start, size, gen);
    return err;
}

// A replaced file's entry that an undone rename could not give back yet:
// the disk may hold the moved file's old entry removed, and not yet brought
// back, while this entry names the moved file's clusters.  It keeps naming
// them (the target's write-back and name operations wait) until the old
// entry's blocks are written and flushed out of the disk's cache.  Then,
// or at once when the old entry is on the disk already but the target's
// own entry is not, the target's entry is written and flushed; until that
// is done too, the record stays, and the chains it could name stay
// allocated (fat_commit_frees).
struct fat_undo_wait {
    list_head link;
    inode* old_dir;   // these three held
    inode* new_dir;
    inode* target;
    buffer_head* bhs[FAT_KEPT_BHS];   // the old entry's blocks not yet on the disk, held
    int nr_bhs;
    loff_t i_pos;   // the target's entry
};

void release(fat_undo_wait* w)
{
    for (int k = 0; k < w->nr_bhs; k++)
        brelse(w->bhs[k]);
    iput(w->target);
    iput(w->new_dir);
    iput(w->old_dir);
    kfree(w);
}

// Puts the old entry on the disk, then gives the target its own entry
// back, writes it and flushes it.  A failure leaves the record for the
// next try, past the old entry's blocks once they are on the disk.
int settle(fat_undo_wait* w)
{
    super_block* sb = w->target->i_sb;
    int err = 0;
    for (int k = 0; k < w->nr_bhs && !err; k++)
        err = fat_write_block(w->old_dir, w->bhs[k]);
    if (!err && w->nr_bhs)
        err = fat_flush_disk_cache(sb);
    if (err)
        return err;
    while (w->nr_bhs)
        brelse(w->bhs[--w->nr_bhs]);
    // The target goes on waiting while its entry is written: a name
    // operation on it meanwhile would find it settled too early.
    buffer_head* bh;
    err = fat_stage_waiting_entry(w->target, &bh, w->new_dir);
    if (!err && bh)
        err = fat_write_block(w->new_dir, bh);
    brelse(bh);
    if (!err)
        err = fat_flush_disk_cache(sb);
    if (err)
        return err;
    WRITE_ONCE(MSDOS_I(w->target)->entry_waits, false);
    fat_msg(sb, KERN_WARNING, "an undone rename's old entries are on the disk now (i_pos %lld)", w->i_pos);
    return 0;
}

// What a rename has changed so far, put back unless the rename finishes
// (done()): the callers' part first (the replaced target detached, or the
// new entry added), then each step that fat_rename_move records here.
// Once a failure may have reached the disk (repair), the old entry goes
// back on the disk first, out of its cache, and the repairs of ".." and of
// the reused or new entry after it: a power cut inside the undo finds the
// moved file under both names at worst, which fsck.fat -a mends, never
// under none.  A repair whose write fails stays dirty for write-back, and
// once one has failed the later ones wait for write-back too; but a
// replaced file gets its entry back only once the old entry is on the
// disk (fat_undo_wait): until then its entry goes on naming the moved
// file's clusters, so that no order of write-back, sync(2) or another
// file's fsync can leave them under no name.  A replaced file whose own
// entry did not reach the disk waits too: the disk's may name the moved
// file's clusters.
class [[nodiscard]] rename_undo {
public:
    rename_undo(fat_rename* r, const char* who) : r_(r), who_(who) {}
    ~rename_undo()
    {
        if (r_)
            undo();
    }
    rename_undo(const rename_undo&) = delete;
    rename_undo& operator=(const rename_undo&) = delete;

    void done() { r_ = nullptr; }
    // The old entry is about to be removed: its directory's times and the
    // entry's first bytes come back with it.
    void removing(inode* dir)
    {
        removed_ = true;
        mtime_ = dir->i_mtime;
        atime_ = dir->i_atime;
    }

    fat_kept_entry kept;       // the old entry's blocks, held
    bool moved = false;        // the moved inode is at its new entry
    bool dotdot = false;       // a moved directory's ".." names the new parent
    bool repair = false;       // a failure may have reached the disk
    kmalloc_ptr<fat_undo_wait> wait;   // for a replaced file, taken before any change

private:
    void undo();
    bool shares_old_block() const;
    void keep_waiting(bool old_lost);
    void report(bool broken, int failed, bool waits, bool holds);

    fat_rename* r_;
    const char* who_;
    bool removed_ = false;
    timespec mtime_ = {}, atime_ = {};
};

void rename_undo::undo()
{
    fat_rename* r = r_;
    super_block* sb = r->new_dir->i_sb;
    int failed = 0;        // a repair that is not on the disk
    bool broken = false;   // an entry memory could not put back
    bool old_lost = false; // the disk may hold the old entry's removal alone

    if (removed_) {
        fat_restore_entry(r->old_dir, &kept);
        r->old_dir->i_mtime = mtime_;
        r->old_dir->i_atime = atime_;
        mark_inode_dirty(r->old_dir);
        if (repair) {
            for (int k = 0; k < kept.nr_bhs && !failed; k++)
                failed = fat_write_block(r->old_dir, kept.bhs[k]);
            if (!failed)
                failed = fat_flush_disk_cache(sb);
            old_lost = failed != 0;
        }
    }
    if (dotdot) {
        // Back to the old parent while the disk still names the directory
        // in both, ahead of the new entry's repair.
        fat_set_start(r->dotdot_de, MSDOS_I(r->old_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, r->old_inode);
        if (repair && !failed)
            failed = fat_write_block(r->old_inode, r->dotdot_bh);
        if (repair && !failed)
            failed = fat_flush_disk_cache(sb);
    }
    if (moved) {
        fat_detach(r->old_inode);
        fat_attach(r->old_inode, r->old_sinfo->i_pos);
        MSDOS_I(r->old_inode)->extra_attrs = r->old_attrs;
    }
    bool holds = false;   // the reused entry keeps naming the moved file's clusters
    if (r->new_inode) {
        fat_attach(r->new_inode, r->new_i_pos);
        // The reused entry, as memory and perhaps the disk hold it, names
        // the moved file's clusters: it stays so while the old entry may
        // be missing from the disk.
        holds = old_lost && moved && wait && !shares_old_block();
        if (!holds && (moved || repair)) {
            // The reused entry may hold the moved inode's start and size,
            // in memory and, once repair is set, on the disk.
            buffer_head* bh;
            if (fat_stage_entry(r->new_inode, &bh, r->new_dir, false))
                broken = true;
            else if (bh && repair && !failed)
                failed = fat_write_block(r->new_dir, bh);
            brelse(bh);
        }
    } else {
        // Its short entry is marked deleted in memory whatever the writes
        // do, and on the disk once the entry may be there.
        buffer_head* bh = r->sinfo->bh;
        get_bh(bh);
        int err = fat_remove_entries(r->new_dir, r->sinfo);
        r->sinfo->bh = nullptr;
        if (repair && !failed)
            failed = err ? err : fat_write_block(r->new_dir, bh);
        brelse(bh);
    }
    if (repair && !failed)
        failed = fat_flush_disk_cache(sb);
    // The disk's copy of the reused entry may name the moved file's
    // clusters until the replaced file's own entry is written and flushed.
    // (Unless the removal went first, and failed before the reused entry
    // changed.)
    bool waits = r->new_inode && repair && failed && wait && !broken && moved;
    if (waits)
        keep_waiting(old_lost);
    report(broken, failed, waits, holds);
}

// Whether the reused entry is in the block of the old short entry, which
// carries both to the disk at once.  (A block of the old name's long-name
// slots alone does not: the short entry's removal may be on the disk
// without it.)
bool rename_undo::shares_old_block() const
{
    int bits = MSDOS_SB(r_->new_dir->i_sb)->dir_per_block_bits;
    return (r_->new_i_pos >> bits) == (r_->old_sinfo->i_pos >> bits);
}

// The replaced file waits, for the old entry's blocks, which the record
// takes over when they may not be on the disk, and for its own entry; it
// is dirty, so that write-back tries again.
void rename_undo::keep_waiting(bool old_lost)
{
    fat_rename* r = r_;
    fat_sb_info* sbi = MSDOS_SB(r->new_dir->i_sb);
    fat_undo_wait* w = wait.release();
    ihold(r->old_dir);
    ihold(r->new_dir);
    ihold(r->new_inode);
    w->old_dir = r->old_dir;
    w->new_dir = r->new_dir;
    w->target = r->new_inode;
    w->i_pos = r->new_i_pos;
    w->nr_bhs = 0;
    if (old_lost) {
        w->nr_bhs = kept.nr_bhs;
        for (int k = 0; k < kept.nr_bhs; k++)
            w->bhs[k] = kept.bhs[k];
        kept.nr_bhs = 0;
    }
    MSDOS_I(r->new_inode)->entry_waits = true;
    mark_inode_dirty(r->new_inode);
    mutex_guard guard(&sbi->undo_lock);
    list_add_tail(&w->link, &sbi->undo_waits);
}

// Says what the undo left.  Memory holds the old state either way unless
// an entry could not be read back, the one case that is the volume's error.
void rename_undo::report(bool broken, int failed, bool waits, bool holds)
{
    super_block* sb = r_->new_dir->i_sb;
    if (holds)
        fat_msg(sb, KERN_ERR,
                "%s: rename undone; the old entries could not be written and wait for write-back, the replaced "
                "file's entry naming the moved file until the old one is on the disk (i_pos %lld)",
                who_, r_->new_i_pos);
    else if (waits)
        fat_msg(sb, KERN_ERR,
                "%s: rename undone; the old entries could not be written and wait for write-back, the replaced "
                "file's with them until its own entry is on the disk (i_pos %lld)",
                who_, r_->new_i_pos);
    else if (broken)
        fat_fs_error(sb, "%s: Filesystem corrupted: the undone rename's entry could not be read (i_pos %lld)", who_,
                     r_->new_i_pos);
    else if (failed)
        fat_msg(sb, KERN_ERR,
                "%s: rename undone; the old entries could not be written and wait for write-back (i_pos %lld)", who_,
                r_->new_i_pos);
    else if (repair)
        fat_msg(sb, KERN_WARNING, "%s: rename undone; the old entries are on the disk (i_pos %lld)", who_,
                r_->new_i_pos);
}

// The moved inode takes its new entry: from now on its write-back goes
// there.
void move_inode(const fat_rename* r, rename_undo& undo)
{
    fat_detach(r->old_inode);
    fat_attach(r->old_inode, r->new_i_pos);
    // A replaced entry now names the moved inode's first cluster.
    atomic_inc(&MSDOS_SB(r->old_inode->i_sb)->entries_added);
    MSDOS_I(r->old_inode)->extra_attrs = r->new_attrs;
    undo.moved = true;
}

// Puts the removal of a replacing rename's old entry on the disk, out of
// its cache: after it the disk names the moved file once, and the replaced
// file's clusters, which nothing names since the reused entry reached the
// disk, may be freed.  An error means the rename must be undone.
int commit_removal(const fat_rename* r, rename_undo& undo)
{
    int err = 0;
    for (int k = 0; k < undo.kept.nr_bhs && !err; k++)
        err = fat_write_block(r->old_dir, undo.kept.bhs[k]);
    return err ? err : fat_flush_disk_cache(r->old_dir->i_sb);
}

// The old entry's removal; written and flushed when commit.
int remove_old(const fat_rename* r, rename_undo& undo, bool commit)
{
    undo.removing(r->old_dir);
    int err = fat_remove_entries(r->old_dir, r->old_sinfo);   // and releases its buffer
    r->old_sinfo->bh = nullptr;
    if (err)
        return err;
    r->old_dir->i_version++;
    return commit ? commit_removal(r, undo) : 0;
}

// The blocks a rename changes in place, the old entry's and the replaced
// target's, hold directory entries (fat_check_dir_block) of their own
// directories alone (fat_dir_holds): a damaged chain may lead a directory
// into another file's data or another directory's entries.  So does the
// first block of a directory moved to another parent, whose ".." changes.
int check_blocks(const fat_rename* r)
{
    super_block* sb = r->old_dir->i_sb;
    const fat_slot_location* old = r->old_sinfo;
    int err = fat_check_dir_block(sb, old->bh, old->de);
    if (!err)
        err = fat_dir_holds(r->old_dir, old->first_slot_pos + old->slot_count * (loff_t)sizeof(fat_dir_entry));
    if (!err && r->update_dotdot)
        err = fat_dir_holds(r->old_inode, 0);
    if (!err && r->new_inode)
        err = fat_dir_holds_entry(r->new_dir, r->new_i_pos);
    // A replaced file whose first cluster another entry names too goes
    // with none of its chain.
    if (!err && r->new_inode && !MSDOS_I(r->new_inode)->head_named_twice) {
        int named = fat_head_named_elsewhere(r->new_dir, r->new_inode, r->new_i_pos);
        if (named > 0)
            MSDOS_I(r->new_inode)->head_named_twice = true;
        else
            err = named;
    }
    if (err || !r->new_inode)
        return err;
    fat_sb_info* sbi = MSDOS_SB(sb);
    bh_ref bh(fat_bread(sb, (sector_t)(r->new_i_pos >> sbi->dir_per_block_bits), r->new_dir));
    if (!bh.get())
        return -EIO;
    auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data) + (r->new_i_pos & (sbi->dir_per_block - 1));
    return fat_check_dir_block(sb, bh.get(), de);
}

}  // namespace

// A rename writes its steps in order, each flushed out of the disk's
// cache: the moved file's data and chain, then the new or reused entry
// naming them (while the old entry still does too), a directory moved to
// another parent its ".." after that, and only then the old entry's
// removal, so that the moved file is never under no name.  Over a live
// file the removal is written at once, and the replaced file's clusters
// are freed only after all of it; but where a check of the volume would
// meet the old entry first (and so keep it and empty the replaced file),
// the removal goes before the reused entry.  A power cut leaves the old
// names, both names on the moved file's clusters (which fsck.fat -a mends,
// keeping the replaced file's name), the replaced file as it was with the
// moved file's clusters named by nothing, or the new name.  With the two
// entries in one block, and nothing replaced, that block holds both
// changes: nothing is ordered.
extern "C" int fat_rename_move(fat_rename* r, const char* who)
{
    inode* old_inode = r->old_inode;
    inode* new_inode = r->new_inode;
    super_block* sb = r->new_dir->i_sb;
    bool replacing = frees_named_clusters(r);
    bool ordered = replacing || entries_apart(r);
    rename_undo undo(r, who);

    // A file whose entry still names another's clusters for an undone
    // rename moves, or is replaced, only once that is put right.
    int err = fat_entry_settled(old_inode);
    if (!err && new_inode)
        err = fat_entry_settled(new_inode);
    if (!err)
        err = check_blocks(r);
    if (err)
        return err;
    if (new_inode) {
        undo.wait.reset(static_cast<fat_undo_wait*>(kmalloc(sizeof(fat_undo_wait), GFP_NOFS)));
        if (!undo.wait)
            return -ENOMEM;
    }
    err = fat_keep_entry(r->old_dir, r->old_sinfo, &undo.kept);
    if (!err && ordered)
        err = write_moved_file(r);
    if (err)
        return err;
    // Where a check of the volume would keep the old entry over the reused
    // one, the old entry goes first: a power cut in between leaves the
    // replaced file as it was and the moved file's clusters to be
    // reclaimed, not the replaced file emptied.
    bool removal_first = replacing && !r->is_dir && old_entry_checked_first(r);
    if (removal_first) {
        undo.repair = true;
        err = remove_old(r, undo, true);
        if (err)
            return err;
    }
    r->new_dir->i_version++;
    // The entry takes the moved inode's cluster, size and times now and
    // goes out with the directory's fsync, or at once when ordered.
    move_inode(r, undo);
    undo.repair = ordered;
    err = fat_write_entry(old_inode, r->new_dir, ordered || fat_dir_sync(r->new_dir));
    if (!err && ordered)
        err = fat_flush_disk_cache(sb);
    if (err)
        return err;

    undo.repair = true;
    if (r->update_dotdot) {
        // The disk names the moved directory in both parents now: its ".."
        // turns to the new one, out of the disk's cache, before the old
        // entry's removal can reach the disk.  Before the new entry it
        // would name a parent the disk does not put the directory in.
        fat_set_start(r->dotdot_de, MSDOS_I(r->new_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        undo.dotdot = true;
        err = fat_write_block(old_inode, r->dotdot_bh);
        if (!err)
            err = fat_flush_disk_cache(sb);
        if (err)
            return err;
    }

    if (!removal_first) {
        err = remove_old(r, undo, replacing);
        if (err)
            return err;
    }
    undo.done();

    r->old_dir->i_ctime = r->old_dir->i_mtime = r->ts;
    if (fat_dir_sync(r->old_dir))
        (void)fat_sync_inode(r->old_dir);
    else
        mark_inode_dirty(r->old_dir);
    // A moved directory leaves its old parent and joins the new one, unless
    // it took the place of a directory there (the same parent or not).  A
    // replaced inode had its one name (FAT has no hard links).
    if (r->is_dir) {
        drop_nlink(r->old_dir);
        if (!new_inode)
            inc_nlink(r->new_dir);
    }
    if (new_inode) {
        clear_nlink(new_inode);
        new_inode->i_ctime = r->ts;
    }
    return 0;
}

extern "C" void fat_init_undos(fat_sb_info* sbi)
{
    mutex_init(&sbi->undo_lock);
    INIT_LIST_HEAD(&sbi->undo_waits);
    sbi->undos_dropped = false;
}

extern "C" int fat_finish_undos(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    LIST_HEAD(settled);
    int err = 0;
    {
        mutex_guard guard(&sbi->undo_lock);
        // Given up, an entry may still name a chain on the disk.
        if (sbi->undos_dropped)
            return -EIO;
        // A read-only volume gets no writes: the entries wait for it to be
        // writable again, or for the unmount to give up on them.
        if (sb->s_flags & MS_RDONLY)
            return list_empty(&sbi->undo_waits) ? 0 : -EROFS;
        for (fat_undo_wait* w : list_entries(&sbi->undo_waits, &fat_undo_wait::link)) {
            int e = settle(w);
            if (e) {
                // Write-back tries again.
                mark_inode_dirty(w->target);
                err = err ? err : e;
            } else {
                list_move(&w->link, &settled);
            }
        }
    }
    while (!list_empty(&settled)) {
        fat_undo_wait* w = list_first_entry(&settled, fat_undo_wait, link);
        list_del(&w->link);
        release(w);
    }
    return err;
}

extern "C" int fat_entry_settled(inode* i)
{
    if (!READ_ONCE(MSDOS_I(i)->entry_waits))
        return 0;
    (void)fat_finish_undos(i->i_sb);
    return READ_ONCE(MSDOS_I(i)->entry_waits) ? -EIO : 0;
}

extern "C" bool fat_undos_waiting(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    mutex_guard guard(&sbi->undo_lock);
    return !list_empty(&sbi->undo_waits);
}

extern "C" bool fat_drop_undos(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    (void)fat_finish_undos(sb);
    LIST_HEAD(left);
    bool any;
    {
        mutex_guard guard(&sbi->undo_lock);
        list_splice_init(&sbi->undo_waits, &left);
        // From now on no waiting chain is freed (fat_commit_frees): one of
        // them may be the moved file's, which the entry may name.  The
        // records' releases below may queue more.
        any = !list_empty(&left);
        if (any)
            sbi->undos_dropped = true;
    }
    while (!list_empty(&left)) {
        fat_undo_wait* w = list_first_entry(&left, fat_undo_wait, link);
        list_del(&w->link);
        // The target stays marked: its entry is never written again, and
        // the replaced file's clusters stay allocated, named by nothing.
        if (w->nr_bhs)
            fat_msg(sb, KERN_ERR,
                    "an undone rename's old entries could not be written: the replaced file's entry names the "
                    "moved file, whose old entry may be gone (i_pos %lld)",
                    w->i_pos);
        else
            fat_msg(sb, KERN_ERR,
                    "an undone rename's replaced file's entry could not be written: on the disk it may name the "
                    "moved file (i_pos %lld)",
                    w->i_pos);
        release(w);
    }
    return any;
}
