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
// naming them replaces one whose clusters are about to be freed.
int write_moved_file(const fat_rename* r)
{
    int err = filemap_write_and_wait(r->old_inode->i_mapping);
    if (err)
        return err;
    return sync_mapping_buffers(MSDOS_SB(r->old_inode->i_sb)->fat_inode->i_mapping);
}

// Makes a replacing rename durable before the replaced clusters can be
// freed, in the order that leaves every entry on the disk naming the
// clusters of one file: the old entry's removal first (the target still
// names its own clusters meanwhile), then the reused entry.  Each is
// flushed out of the disk's cache before the next.  An error means the
// rename must be undone: the replaced file keeps its clusters.
int commit_replace(const fat_rename* r)
{
    super_block* sb = r->new_dir->i_sb;
    int err = sync_mapping_buffers(r->old_dir->i_mapping);
    if (!err)
        err = fat_flush_disk_cache(sb);
    if (!err)
        err = fat_write_entry(r->old_inode, r->new_dir, true);
    if (!err)
        err = fat_flush_disk_cache(sb);
    return err;
}

// Writes a repair of a failed rename now.  A failed write leaves the block
// as memory holds it, up to date and dirty, for write-back to try again.
int write_repair(buffer_head* bh)
{
    int err = sync_dirty_buffer(bh);
    if (err) {
        set_buffer_uptodate(bh);
        mark_buffer_dirty(bh);
    }
    return err;
}

// The replaced inode's entry written back as the inode has it.
int write_target_back(inode* i)
{
    buffer_head* bh;
    int err = fat_stage_entry(i, &bh);
    if (!err && bh)
        err = write_repair(bh);
    brelse(bh);
    return err;
}

}  // namespace

extern "C" int fat_rename_move(fat_rename* r, const char* who)
{
    inode* old_inode = r->old_inode;
    inode* new_inode = r->new_inode;
    bool replacing = frees_named_clusters(r);
    fat_kept_entry kept;
    int err, corrupt = 0;

    err = fat_keep_entry(r->old_dir, r->old_sinfo, &kept);
    if (!err && replacing)
        err = write_moved_file(r);
    if (err)
        return err;
    r->new_dir->i_version++;
    fat_detach(old_inode);
    fat_attach(old_inode, r->new_i_pos);
    MSDOS_I(old_inode)->extra_attrs = r->new_attrs;
    // The entry takes the moved inode's cluster, size and times now and
    // goes out with the directory's fsync; a replacing entry waits for the
    // old one's removal (below).
    if (!replacing) {
        err = fat_write_entry(old_inode, r->new_dir, fat_dir_sync(r->new_dir));
        if (err)
            goto error_inode;
    }

    if (r->update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(r->new_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        if (fat_dir_sync(r->new_dir)) {
            err = sync_dirty_buffer(r->dotdot_bh);
            if (err)
                goto error_dotdot;
        }
    }

    err = fat_remove_entries(r->old_dir, r->old_sinfo);   // and releases its buffer
    r->old_sinfo->bh = nullptr;
    if (err)
        goto error_removal;
    r->old_dir->i_version++;
    r->old_dir->i_ctime = r->old_dir->i_mtime = r->ts;
    if (fat_dir_sync(r->old_dir))
        (void)fat_sync_inode(r->old_dir);
    else
        mark_inode_dirty(r->old_dir);
    if (replacing) {
        err = commit_replace(r);
        if (err)
            goto error_removal;
    }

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

error_removal:
    // The old entry comes back: the moved inode returns to it below.
    fat_restore_entry(r->old_dir, &kept);
error_dotdot:
    // The moved directory's data cluster is now named twice: serious
    // corruption unless everything below goes back.
    corrupt = 1;
    if (r->update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(r->old_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        corrupt |= write_repair(r->dotdot_bh);
    }
error_inode:
    fat_detach(old_inode);
    fat_attach(old_inode, r->old_sinfo->i_pos);
    MSDOS_I(old_inode)->extra_attrs = r->old_attrs;
    if (new_inode) {
        fat_attach(new_inode, r->new_i_pos);
        if (corrupt)
            corrupt |= write_target_back(new_inode);
    } else {
        // A new entry that shared no data cluster is no serious corruption.
        int err2 = fat_remove_entries(r->new_dir, r->sinfo);
        if (corrupt)
            corrupt |= err2;
        r->sinfo->bh = nullptr;
    }
    if (corrupt < 0)
        fat_fs_error(r->new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", who, r->new_i_pos);
    return err;
}
