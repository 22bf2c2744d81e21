// The thin layer through which ext4 changes metadata: journal handles on a
// journalled filesystem, a per-task nesting count without a journal, and
// the wrappers that turn a failed journal call into an aborted handle and
// a message naming the caller.
#pragma once

#include "ext4.h"
#include <drelm/jbd2.h>

// Handle values below this are the no-journal nesting count of the task.
constexpr unsigned long EXT4_NOJOURNAL_MAX_REF_COUNT = 4096;

// What a handle is started for (recorded in the journal's handle).
enum ext4_handle_type {
    EXT4_HT_MISC = 0,
    EXT4_HT_INODE = 1,
    EXT4_HT_WRITE_PAGE = 2,
    EXT4_HT_MAP_BLOCKS = 3,
    EXT4_HT_DIR = 4,
    EXT4_HT_TRUNCATE = 5,
    EXT4_HT_QUOTA = 6,
    EXT4_HT_RESIZE = 7,
    EXT4_HT_MIGRATE = 8,
    EXT4_HT_MOVE_EXTENTS = 9,
    EXT4_HT_XATTR = 10,
};

// Credits of the common metadata updates.
#define EXT4_SINGLEDATA_TRANS_BLOCKS(sb) \
    (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 20U : 8U)
#define EXT4_XATTR_TRANS_BLOCKS 6U
#define EXT4_DATA_TRANS_BLOCKS(sb) (EXT4_SINGLEDATA_TRANS_BLOCKS(sb) + EXT4_XATTR_TRANS_BLOCKS - 2)
#define EXT4_RESERVE_TRANS_BLOCKS 12U
#define EXT4_INDEX_EXTRA_TRANS_BLOCKS 8

extern "C" {

handle_t* __ext4_journal_start_sb(super_block* sb, unsigned int line, int type, int nblocks);
int __ext4_journal_stop(const char* where, unsigned int line, handle_t* handle);
void ext4_journal_abort_handle(const char* caller, unsigned int line, const char* err_fn, buffer_head* bh,
                               handle_t* handle, int err);
int __ext4_journal_get_write_access(const char* where, unsigned int line, handle_t* handle, buffer_head* bh);
int __ext4_journal_get_create_access(const char* where, unsigned int line, handle_t* handle, buffer_head* bh);
int __ext4_handle_dirty_metadata(const char* where, unsigned int line, handle_t* handle, inode* i,
                                 buffer_head* bh);
int __ext4_handle_dirty_super(const char* where, unsigned int line, handle_t* handle, super_block* sb);
int __ext4_forget(const char* where, unsigned int line, handle_t* handle, int is_metadata, inode* i,
                  buffer_head* bh, ext4_fsblk_t blocknr);

}  // extern "C"

// A real journal handle, as opposed to a no-journal count (or null).
static inline bool ext4_handle_valid(handle_t* handle)
{
    return (unsigned long)handle >= EXT4_NOJOURNAL_MAX_REF_COUNT;
}

static inline handle_t* ext4_journal_current_handle(void) { return journal_current_handle(); }

static inline void ext4_handle_sync(handle_t* handle)
{
    if (ext4_handle_valid(handle))
        handle->set_sync(true);
}

static inline int ext4_handle_is_aborted(handle_t* handle)
{
    if (ext4_handle_valid(handle))
        return is_handle_aborted(handle);
    return 0;
}

static inline int ext4_handle_has_enough_credits(handle_t* handle, int needed)
{
    if (ext4_handle_valid(handle) && handle->h_buffer_credits < needed)
        return 0;
    return 1;
}

static inline int ext4_journal_extend(handle_t* handle, int nblocks)
{
    if (ext4_handle_valid(handle))
        return jbd2_journal_extend(handle, nblocks);
    return 0;
}

static inline int ext4_journal_restart(handle_t* handle, int nblocks)
{
    if (ext4_handle_valid(handle))
        return jbd2_journal_restart(handle, nblocks);
    return 0;
}

static inline int ext4_jbd2_file_inode(handle_t* handle, inode* i)
{
    if (ext4_handle_valid(handle))
        return jbd2_journal_file_inode(handle, EXT4_I(i)->jinode);
    return 0;
}

static inline void ext4_update_inode_fsync_trans(handle_t* handle, inode* i, int datasync)
{
    ext4_incore_inode* ei = EXT4_I(i);
    if (ext4_handle_valid(handle)) {
        ei->i_sync_tid = handle->h_transaction->t_tid;
        if (datasync)
            ei->i_datasync_tid = handle->h_transaction->t_tid;
    }
}

// The short forms: the caller's function and line go into every message.
#define ext4_journal_start_sb(sb, type, nblocks) __ext4_journal_start_sb((sb), __LINE__, (type), (nblocks))
#define ext4_journal_start(inode, type, nblocks) \
    __ext4_journal_start_sb((inode)->i_sb, __LINE__, (type), (nblocks))
#define ext4_journal_stop(handle) __ext4_journal_stop(__func__, __LINE__, (handle))
#define ext4_journal_get_write_access(handle, bh) \
    __ext4_journal_get_write_access(__func__, __LINE__, (handle), (bh))
#define ext4_journal_get_create_access(handle, bh) \
    __ext4_journal_get_create_access(__func__, __LINE__, (handle), (bh))
#define ext4_handle_dirty_metadata(handle, inode, bh) \
    __ext4_handle_dirty_metadata(__func__, __LINE__, (handle), (inode), (bh))
#define ext4_handle_dirty_super(handle, sb) __ext4_handle_dirty_super(__func__, __LINE__, (handle), (sb))
#define ext4_forget(handle, is_metadata, inode, bh, block) \
    __ext4_forget(__func__, __LINE__, (handle), (is_metadata), (inode), (bh), (block))


// A handle of ext4_journal_start (or the error of starting it), stopped with
// ext4_journal_stop at the end of the scope or by stop(), which reports the
// stop's error.
struct ext4_journal_stop_fn {
    int operator()(handle_t* h, const char* where, unsigned int line) const
    {
        return __ext4_journal_stop(where, line, h);
    }
};
using ext4_handle = journal_handle_holder<ext4_journal_stop_fn>;

// Nothing written from now on reaches the disk: an error aborted the
// volume, or its journal failed a commit that nobody waited for.
static inline bool ext4_writes_lost(super_block* sb)
{
    jbd2_journal* journal = EXT4_SB(sb)->s_journal;
    return ext4_test_mount_flag(sb, EXT4_MF_FS_ABORTED) || (journal && is_journal_aborted(journal));
}
