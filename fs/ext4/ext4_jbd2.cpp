// ext4's way into the journal: handle start and stop (a per-task nesting
// count without a journal), buffer access and dirtying, forget and revoke
// of freed blocks, the aborting of failed handles, and the message
// printers of all of ext4.
#include "ext4_jbd2.h"
#include <drelm/sprintf.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <stdarg.h>

namespace {

handle_t* ext4_get_nojournal(void)
{
    unsigned long ref_cnt = reinterpret_cast<unsigned long>(current->journal_info);
    BUG_ON(ref_cnt >= EXT4_NOJOURNAL_MAX_REF_COUNT);
    ref_cnt++;
    auto* handle = reinterpret_cast<handle_t*>(ref_cnt);
    current->journal_info = handle;
    return handle;
}

void ext4_put_nojournal(handle_t* handle)
{
    unsigned long ref_cnt = reinterpret_cast<unsigned long>(handle);
    BUG_ON(ref_cnt == 0);
    ref_cnt--;
    current->journal_info = reinterpret_cast<handle_t*>(ref_cnt);
}

}  // namespace

extern "C" {

handle_t* __ext4_journal_start_sb(super_block* sb, unsigned int line, int type, int nblocks)
{
    if (sb->s_flags & MS_RDONLY)
        return ERR_PTR(-EROFS);
    WARN_ON(sb->s_writers.frozen == SB_FREEZE_COMPLETE);

    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    if (!journal)
        return ext4_get_nojournal();
    // A journal aborted behind our back: the filesystem must stop writing.
    if (is_journal_aborted(journal)) {
        ext4_abort(sb, "Detected aborted journal");
        return ERR_PTR(-EROFS);
    }
    return jbd2__journal_start(journal, nblocks, GFP_NOFS, type, line);
}

int __ext4_journal_stop(const char* where, unsigned int line, handle_t* handle)
{
    if (!ext4_handle_valid(handle)) {
        ext4_put_nojournal(handle);
        return 0;
    }
    // The stop frees the handle: note what the report needs first.
    super_block* sb = nullptr;
    if (handle->h_transaction)
        sb = static_cast<super_block*>(handle->h_transaction->t_journal->j_private);
    int err = handle->h_err;
    int rc = jbd2_journal_stop(handle);
    if (!err)
        err = rc;
    if (err && sb)
        __ext4_std_error(sb, where, line, err);
    return err;
}

void ext4_journal_abort_handle(const char* caller, unsigned int line, const char* err_fn, buffer_head*,
                               handle_t* handle, int err)
{
    char nbuf[16];
    const char* errstr = ext4_decode_error(nullptr, err, nbuf);

    BUG_ON(!ext4_handle_valid(handle));
    if (!handle->h_err)
        handle->h_err = err;
    if (is_handle_aborted(handle))
        return;
    printk(KERN_ERR "EXT4-fs: %s:%d: aborting transaction: %s in %s\n", caller, line, errstr, err_fn);
    jbd2_journal_abort_handle(handle);
}

int __ext4_journal_get_write_access(const char* where, unsigned int line, handle_t* handle, buffer_head* bh)
{
    if (!ext4_handle_valid(handle))
        return 0;
    int err = jbd2_journal_get_write_access(handle, bh);
    if (err)
        ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
    return err;
}

int __ext4_journal_get_create_access(const char* where, unsigned int line, handle_t* handle, buffer_head* bh)
{
    if (!ext4_handle_valid(handle))
        return 0;
    int err = jbd2_journal_get_create_access(handle, bh);
    if (err)
        ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
    return err;
}

int __ext4_handle_dirty_metadata(const char* where, unsigned int line, handle_t* handle, inode* i,
                                 buffer_head* bh)
{
    int err = 0;
    if (ext4_handle_valid(handle)) {
        err = jbd2_journal_dirty_metadata(handle, bh);
        if (err) {
            // Damage the callers missed or a bug: the handle is aborted, and
            // whoever started it still stops it (stopping it here would drop
            // a reference its nested owners hold).
            ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
        }
        return err;
    }

    if (i)
        mark_buffer_dirty_inode(bh, i);
    else
        mark_buffer_dirty(bh);
    if (i && inode_needs_sync(i)) {
        sync_dirty_buffer(bh);
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            ext4_error_inode(i, where, line, bh->b_blocknr, "IO error syncing itable block");
            err = -EIO;
        }
    }
    return err;
}

int __ext4_handle_dirty_super(const char* where, unsigned int line, handle_t* handle, super_block* sb)
{
    buffer_head* bh = EXT4_SB(sb)->s_sbh;
    ext4_superblock_csum_set(sb);
    if (!ext4_handle_valid(handle)) {
        mark_buffer_dirty(bh);
        return 0;
    }
    int err = jbd2_journal_dirty_metadata(handle, bh);
    if (err)
        ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
    return err;
}

int __ext4_forget(const char* where, unsigned int line, handle_t* handle, int is_metadata, inode* i,
                  buffer_head* bh, ext4_fsblk_t blocknr)
{
    if (!ext4_handle_valid(handle)) {
        bforget(bh);
        return 0;
    }

    // Data that is not journalled (and everything with full data
    // journalling) is forgotten; metadata and journalled data are revoked,
    // so that no older logged copy is replayed over the block's next use.
    if (test_opt(i->i_sb, DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA || (!is_metadata && !ext4_should_journal_data(i))) {
        if (!bh)
            return 0;
        int err = jbd2_journal_forget(handle, bh);
        if (err)
            ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
        return err;
    }

    int err = jbd2_journal_revoke(handle, blocknr, bh);
    if (err) {
        ext4_journal_abort_handle(where, line, __func__, bh, handle, err);
        __ext4_abort(i->i_sb, where, line, "error %d when attempting revoke", err);
    }
    return err;
}

// ---------------------------------------------------------------------------
// Messages.

void ext4_msg(super_block* sb, const char* prefix, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk("%sEXT4-fs (%s): %pV\n", prefix, sb->s_id, &vaf);
    va_end(args);
}

void __ext4_warning(super_block* sb, const char* function, unsigned int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: %pV\n", sb->s_id, function, line, &vaf);
    va_end(args);
}

void __ext4_error(super_block* sb, const char* function, unsigned int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->s_id, function, line,
           current->exe_name, &vaf);
    va_end(args);
    __save_error_info(sb, function, line);
    ext4_write_errors(sb);
    ext4_handle_error(sb);
}

}  // extern "C"
