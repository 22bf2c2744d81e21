// The second half of a rename, the same for both flavours: the inode
// moves to its new entry, a moved directory's ".." follows it, the old
// entry goes, and a failure puts everything back as far as it can.
#include <drelm/kernel.h>
#include <drelm/pagemap.h>

#include "fat.h"

namespace {

// A replaced inode's clusters are freed when it is evicted, but the disk's
// copy of its entry, which the moved inode reuses, names them until the
// reused entry is written.
bool frees_named_clusters(const fat_rename* r) { return r->new_inode && MSDOS_I(r->new_inode)->start_cluster; }

// The moved file's data and cluster chain are on the disk before an entry
// naming them replaces one whose clusters are about to be freed.  Data
// that could not be written stays the file's error too: its own fsync
// must hear that the data did not reach the disk.
int write_moved_file(const fat_rename* r)
{
    address_space* mapping = r->old_inode->i_mapping;
    int err = filemap_write_and_wait(mapping);
    if (err) {
        mapping_set_error(mapping, err);
        return err;
    }
    return fat_sync_table(r->old_inode->i_sb, true);
}

// What a rename has changed so far, put back unless the rename finishes
// (done()): the callers' part first (the replaced target detached, or the
// new entry added), then each step that fat_rename_move records here.
// Once a failure may have reached the disk (from the ".." write on), the
// repairs are written and flushed out of the disk's cache, then the old
// entry's blocks; one that fails leaves the volume reported corrupted.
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

private:
    void undo();

    fat_rename* r_;
    const char* who_;
    bool removed_ = false;
    timespec mtime_ = {}, atime_ = {};
};

void rename_undo::undo()
{
    fat_rename* r = r_;
    super_block* sb = r->new_dir->i_sb;
    int failed = 0;

    if (removed_) {
        fat_restore_entry(r->old_dir, &kept);
        r->old_dir->i_mtime = mtime_;
        r->old_dir->i_atime = atime_;
        mark_inode_dirty(r->old_dir);
    }
    if (dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(r->old_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, r->old_inode);
        if (repair)
            failed |= fat_write_block(r->old_inode, r->dotdot_bh);
    }
    if (moved) {
        fat_detach(r->old_inode);
        fat_attach(r->old_inode, r->old_sinfo->i_pos);
        MSDOS_I(r->old_inode)->extra_attrs = r->old_attrs;
    }
    if (r->new_inode) {
        fat_attach(r->new_inode, r->new_i_pos);
        // The reused entry may hold the moved inode's start and size, in
        // a block a failed write left dirty if not on the disk.
        if (moved || repair)
            failed |= fat_write_entry(r->new_inode, r->new_dir, repair);
    } else {
        // A new entry that shared no data cluster is no serious corruption.
        int err = fat_remove_entries(r->new_dir, r->sinfo);
        r->sinfo->bh = nullptr;
        if (repair)
            failed |= err;
    }
    if (repair) {
        // The old entry's removal may be on the disk already, and so may
        // the reused or new entry naming the moved file's clusters: the
        // old entry comes back only once the disk holds the repairs above,
        // or a power cut could leave two names on one chain.
        failed |= fat_flush_disk_cache(sb);
        if (!failed) {
            for (int k = 0; k < kept.nr_bhs; k++)
                failed |= fat_write_block(r->old_dir, kept.bhs[k]);
            failed |= fat_flush_disk_cache(sb);
        }
    }
    if (failed)
        fat_fs_error(sb, "%s: Filesystem corrupted (i_pos %lld)", who_, r->new_i_pos);
}

// The moved inode takes its new entry: from now on its write-back goes
// there.
void move_inode(const fat_rename* r, rename_undo& undo)
{
    fat_detach(r->old_inode);
    fat_attach(r->old_inode, r->new_i_pos);
    MSDOS_I(r->old_inode)->extra_attrs = r->new_attrs;
    undo.moved = true;
}

// Makes a replacing rename durable before the replaced clusters can be
// freed, in the order that leaves every entry on the disk naming the
// clusters of one file: the old entry's removal first (the target still
// names its own clusters meanwhile), then the reused entry.  Each is
// flushed out of the disk's cache before the next.  The moved inode takes
// the reused entry only in between: sync(2) or the flusher writing it back
// earlier would put its clusters in the target's entry while the old
// entry still names them.  An error means the rename must be undone: the
// replaced file keeps its clusters.
int commit_replace(const fat_rename* r, rename_undo& undo)
{
    super_block* sb = r->new_dir->i_sb;
    int err = 0;
    for (int k = 0; k < undo.kept.nr_bhs && !err; k++)
        err = fat_write_block(r->old_dir, undo.kept.bhs[k]);
    if (!err)
        err = fat_flush_disk_cache(sb);
    if (err)
        return err;
    move_inode(r, undo);
    err = fat_write_entry(r->old_inode, r->new_dir, true);
    if (!err)
        err = fat_flush_disk_cache(sb);
    return err;
}

}  // namespace

extern "C" int fat_rename_move(fat_rename* r, const char* who)
{
    inode* old_inode = r->old_inode;
    inode* new_inode = r->new_inode;
    bool replacing = frees_named_clusters(r);
    rename_undo undo(r, who);

    int err = fat_keep_entry(r->old_dir, r->old_sinfo, &undo.kept);
    if (!err && replacing)
        err = write_moved_file(r);
    if (err)
        return err;
    r->new_dir->i_version++;
    // The entry takes the moved inode's cluster, size and times now and
    // goes out with the directory's fsync; a replacing entry waits for the
    // old one's removal (commit_replace).
    if (!replacing) {
        move_inode(r, undo);
        err = fat_write_entry(old_inode, r->new_dir, fat_dir_sync(r->new_dir));
        if (err)
            return err;
    }

    undo.repair = true;
    if (r->update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(r->new_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        undo.dotdot = true;
        if (fat_dir_sync(r->new_dir)) {
            err = fat_write_block(old_inode, r->dotdot_bh);
            if (err)
                return err;
        }
    }

    undo.removing(r->old_dir);
    err = fat_remove_entries(r->old_dir, r->old_sinfo);   // and releases its buffer
    r->old_sinfo->bh = nullptr;
    if (err)
        return err;
    r->old_dir->i_version++;
    if (replacing) {
        err = commit_replace(r, undo);
        if (err)
            return err;
    }
    undo.done();

    r->old_dir->i_ctime = r->old_dir->i_mtime = r->ts;
    if (fat_dir_sync(r->old_dir))
        (void)fat_sync_inode(r->old_dir);
    else
        mark_inode_dirty(r->old_dir);
    if (r->update_dotdot) {
        drop_nlink(r->old_dir);
        if (!new_inode)
            inc_nlink(r->new_dir);
    }
    if (new_inode) {
        drop_nlink(new_inode);
        if (r->is_dir)
            drop_nlink(new_inode);
        new_inode->i_ctime = r->ts;
    }
    return 0;
}
