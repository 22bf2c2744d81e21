// Write errors that outlive their inodes (include/drelm/kept_errors.h).
#include <drelm/kept_errors.h>
#include <drelm/fs.h>
#include <drelm/printk.h>

extern "C" {

// Keeps write errors in a fixed table on the superblock, each under a key the filesystem derives
// from the inode, so that an inode that comes back into memory can report a failure nobody heard.
// inode_keep_error stores through keep_error, and inode_take_kept_error removes the entry again;
// the table's spinlock guards every change.
void kept_errors_init(kept_errors* k) { spin_lock_init(&k->lock); }

void keep_error(super_block* sb, u64 key, int err, unsigned long ino)
{
    kept_errors* k = &sb->s_kept_errors;
    spin_lock_guard g(&k->lock);
    if (k->nr < KEPT_ERRORS) {
        k->kept[k->nr++] = {key, err};
        return;
    }
    if (printk_ratelimit())
        printk(KERN_WARNING "VFS (%s): inode %lu left memory with a write error nobody heard (%d), and %u are "
                            "kept already: only syncfs reports it\n",
               sb->s_id, ino, err, KEPT_ERRORS);
}

int take_kept_error(super_block* sb, u64 key)
{
    kept_errors* k = &sb->s_kept_errors;
    // Read without the lock, so an empty table costs no locking.
    if (!READ_ONCE(k->nr))
        return 0;
    spin_lock_guard g(&k->lock);
    for (unsigned n = 0; n < k->nr; n++) {
        if (k->kept[n].key != key)
            continue;
        int err = k->kept[n].err;
        // Order does not matter, so the last entry fills the hole: taking slot 0 of three moves
        // slot 2 there and leaves two.
        k->kept[n] = k->kept[--k->nr];
        return err;
    }
    return 0;
}

bool inode_error_key(inode* i, u64* key)
{
    const super_operations* op = i->i_sb->s_op;
    // error_key runs last, so *key counts only when this returns true.
    return i->i_nlink && (i->i_sb->s_flags & MS_ACTIVE) && op->error_key && op->error_key(i, key);
}

void inode_keep_error(inode* i, u64 key)
{
    if (int err = errseq_unheard(&i->i_data.wb_err))
        keep_error(i->i_sb, key, err, i->i_ino);
}

void inode_take_kept_error(inode* i)
{
    const super_operations* op = i->i_sb->s_op;
    u64 key;
    // The filesystem's own record of the error stayed: mapping_set_error
    // would make it a second one for syncfs.
    if (op->error_key && op->error_key(i, &key))
        errseq_set(&i->i_data.wb_err, take_kept_error(i->i_sb, key));
}

bool generic_error_key(inode* i, u64* key)
{
    *key = i->i_ino;
    return true;
}

}  // extern "C"
