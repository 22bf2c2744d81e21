// The second half of a rename, the same for both flavours: the inode
// moves to its new entry, a moved directory's ".." follows it, the old
// entry goes, and a failure puts everything back as far as it can.
#include <drelm/kernel.h>

#include "fat.h"

extern "C" int fat_rename_move(fat_rename* r, const char* who)
{
    inode* old_inode = r->old_inode;
    inode* new_inode = r->new_inode;
    int err, corrupt = 0;

    r->new_dir->i_version++;
    fat_detach(old_inode);
    fat_attach(old_inode, r->new_i_pos);
    MSDOS_I(old_inode)->extra_attrs = r->new_attrs;
    if (fat_dir_sync(r->new_dir)) {
        err = fat_sync_inode(old_inode);
        if (err)
            goto error_inode;
    } else {
        mark_inode_dirty(old_inode);
    }

    if (r->update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(r->new_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        if (fat_dir_sync(r->new_dir)) {
            err = sync_dirty_buffer(r->dotdot_bh);
            if (err)
                goto error_dotdot;
        }
        drop_nlink(r->old_dir);
        if (!new_inode)
            inc_nlink(r->new_dir);
    }

    err = fat_remove_entries(r->old_dir, r->old_sinfo);   // and releases its buffer
    r->old_sinfo->bh = nullptr;
    if (err)
        goto error_dotdot;
    r->old_dir->i_version++;
    r->old_dir->i_ctime = r->old_dir->i_mtime = r->ts;
    if (fat_dir_sync(r->old_dir))
        (void)fat_sync_inode(r->old_dir);
    else
        mark_inode_dirty(r->old_dir);

    if (new_inode) {
        drop_nlink(new_inode);
        if (r->is_dir)
            drop_nlink(new_inode);
        new_inode->i_ctime = r->ts;
    }
    return 0;

error_dotdot:
    // The moved directory's data cluster is now named twice: serious
    // corruption unless everything below goes back.
    corrupt = 1;
    if (r->update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(r->old_dir)->logical_start);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        corrupt |= sync_dirty_buffer(r->dotdot_bh);
    }
error_inode:
    fat_detach(old_inode);
    fat_attach(old_inode, r->old_sinfo->i_pos);
    MSDOS_I(old_inode)->extra_attrs = r->old_attrs;
    if (new_inode) {
        fat_attach(new_inode, r->new_i_pos);
        if (corrupt)
            corrupt |= fat_sync_inode(new_inode);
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
