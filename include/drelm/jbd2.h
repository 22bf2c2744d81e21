// The jbd2 write-ahead journal: its on-disk records, the journal object,
// transactions and handles, journal heads on buffers, revoke tables,
// commit, checkpoint and recovery.  A filesystem changes metadata inside
// handles; every handle started while a transaction runs joins it; the
// commit thread writes the transaction to the log, checkpointing writes
// it in place and frees the log space, and recovery replays the log.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/buffer_head.h>
#include <drelm/byteorder.h>
#include <drelm/spinlock.h>
#include <drelm/mutex.h>
#include <drelm/wait.h>
#include <drelm/timer.h>
#include <drelm/jiffies.h>
#include <drelm/bitops.h>
#include <drelm/errseq.h>
#include <drelm/sched.h>
#include <drelm/err.h>
#include <drelm/holder.h>
#include <asm/atomic.h>

struct crypto_shash;
struct proc_dir_entry;
struct kmem_cache;
struct jbd2_journal;
struct jbd2_transaction_s;
struct jbd2_journal_head;

// Transaction identifiers are 32-bit and compared modulo 2^32.
typedef u32 tid_t;

// ---------------------------------------------------------------------------
// On-disk format.  Every integer of every journal block is big-endian.

constexpr u32 JBD2_MAGIC_NUMBER = 0xc03b3998u;

enum : u32 {
    JBD2_DESCRIPTOR_BLOCK = 1,
    JBD2_COMMIT_BLOCK = 2,
    JBD2_SUPERBLOCK_V1 = 3,
    JBD2_SUPERBLOCK_V2 = 4,
    JBD2_REVOKE_BLOCK = 5,
};

struct journal_header_s {
    __be32 h_magic;
    __be32 h_blocktype;
    __be32 h_sequence;
};
static_assert(sizeof(journal_header_s) == 12);

// Checksum kinds of the commit block (version-1 checksum) and of the
// superblock (version-2 checksum).
constexpr u8 JBD2_CRC32_CHKSUM = 1;
constexpr u8 JBD2_CRC32_CHKSUM_SIZE = 4;
constexpr u8 JBD2_CRC32C_CHKSUM = 4;
constexpr int JBD2_CHECKSUM_BYTES = 32 / sizeof(u32);

struct commit_header {
    __be32 h_magic;
    __be32 h_blocktype;
    __be32 h_sequence;
    u8 h_chksum_type;
    u8 h_chksum_size;
    u8 h_padding[2];
    __be32 h_chksum[JBD2_CHECKSUM_BYTES];
    __be64 h_commit_sec;
    __be32 h_commit_nsec;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(commit_header) == 60 && __builtin_offsetof(commit_header, h_chksum) == 16 &&
              __builtin_offsetof(commit_header, h_commit_sec) == 48 &&
              __builtin_offsetof(commit_header, h_commit_nsec) == 56);

// A descriptor tag; its size on disk depends on the journal's features
// (journal_tag_bytes): 8, 12 with 64-bit block numbers, 2 more with the
// version-2 checksum.
struct journal_block_tag_s {
    __be32 t_blocknr;
    __be16 t_checksum;
    __be16 t_flags;
    __be32 t_blocknr_high;
};
static_assert(sizeof(journal_block_tag_s) == 12);

// The last 4 bytes of a descriptor or revoke block with checksum v2.
struct jbd2_journal_block_tail {
    __be32 t_checksum;
};

struct jbd2_journal_revoke_header_s {
    journal_header_s r_header;
    __be32 r_count;
};
static_assert(sizeof(jbd2_journal_revoke_header_s) == 16);

enum : u16 {
    JBD2_FLAG_ESCAPE = 1,
    JBD2_FLAG_SAME_UUID = 2,
    JBD2_FLAG_DELETED = 4,
    JBD2_FLAG_LAST_TAG = 8,
};

constexpr int UUID_SIZE = 16;
constexpr int JBD2_USERS_MAX = 48;
constexpr int JBD2_USERS_SIZE = UUID_SIZE * JBD2_USERS_MAX;

struct journal_superblock_s {
    journal_header_s s_header;
    __be32 s_blocksize;
    __be32 s_maxlen;
    __be32 s_first;
    __be32 s_sequence;
    __be32 s_start;
    __be32 s_errno;
    __be32 s_feature_compat;
    __be32 s_feature_incompat;
    __be32 s_feature_ro_compat;
    u8 s_uuid[16];
    __be32 s_nr_users;
    __be32 s_dynsuper;
    __be32 s_max_transaction;
    __be32 s_max_trans_data;
    u8 s_checksum_type;
    u8 s_padding2[3];
    __be32 s_padding[42];
    __be32 s_checksum;
    u8 s_users[JBD2_USERS_SIZE];
};
static_assert(sizeof(journal_superblock_s) == 1024 && __builtin_offsetof(journal_superblock_s, s_uuid) == 0x30 &&
              __builtin_offsetof(journal_superblock_s, s_nr_users) == 0x40 &&
              __builtin_offsetof(journal_superblock_s, s_checksum_type) == 0x50 &&
              __builtin_offsetof(journal_superblock_s, s_checksum) == 0xfc &&
              __builtin_offsetof(journal_superblock_s, s_users) == 0x100);

constexpr u32 JBD2_FEATURE_COMPAT_CHECKSUM = 0x1;
constexpr u32 JBD2_FEATURE_INCOMPAT_REVOKE = 0x1;
constexpr u32 JBD2_FEATURE_INCOMPAT_64BIT = 0x2;
constexpr u32 JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT = 0x4;
constexpr u32 JBD2_FEATURE_INCOMPAT_CSUM_V2 = 0x8;

constexpr u32 JBD2_KNOWN_COMPAT_FEATURES = JBD2_FEATURE_COMPAT_CHECKSUM;
constexpr u32 JBD2_KNOWN_ROCOMPAT_FEATURES = 0;
constexpr u32 JBD2_KNOWN_INCOMPAT_FEATURES = JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_64BIT |
                                             JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT | JBD2_FEATURE_INCOMPAT_CSUM_V2;

// ---------------------------------------------------------------------------
// Journal-private buffer-state bits.

enum jbd_state_bits {
    BH_JBD = BH_PrivateStart,  // 14: has a journal head
    BH_JWrite,                 // 15: being written to the log
    BH_Freed,                  // 16: truncated while its transaction committed
    BH_Revoked,                // 17: revoked in the current table
    BH_RevokeValid,            // 18: the revoked bit is reliable
    BH_JBDDirty,               // 19: journal-dirty
    BH_State,                  // 20: bit spin lock of the journal head's fields
    BH_JournalHead,            // 21: bit spin lock of attachment
    BH_Unshadow,               // 22: wake-up bit of shadow waiters
    BH_Verified,               // 23: validated once
    BH_JBDPrivateStart,        // 24: the filesystem's own bits start here
};
static_assert(BH_JBDPrivateStart == 24);

BUFFER_FNS(JBD, jbd)
BUFFER_FNS(JWrite, jwrite)
BUFFER_FNS(JBDDirty, jbddirty)
TAS_BUFFER_FNS(JBDDirty, jbddirty)
BUFFER_FNS(Revoked, revoked)
TAS_BUFFER_FNS(Revoked, revoked)
BUFFER_FNS(RevokeValid, revokevalid)
TAS_BUFFER_FNS(RevokeValid, revokevalid)
BUFFER_FNS(Freed, freed)
BUFFER_FNS(Verified, verified)

static inline void jbd_bit_lock(int bit, buffer_head* bh)
{
    while (test_and_set_bit_lock(bit, &bh->b_state)) {
        while (test_bit(bit, &bh->b_state))
            cpu_relax();
    }
}
static inline int jbd_bit_trylock(int bit, buffer_head* bh) { return !test_and_set_bit_lock(bit, &bh->b_state); }
static inline void jbd_bit_unlock(int bit, buffer_head* bh) { clear_bit_unlock(bit, &bh->b_state); }

static inline void jbd_lock_bh_state(buffer_head* bh) { jbd_bit_lock(BH_State, bh); }
static inline int jbd_trylock_bh_state(buffer_head* bh) { return jbd_bit_trylock(BH_State, bh); }
static inline int jbd_is_locked_bh_state(buffer_head* bh) { return test_bit(BH_State, &bh->b_state); }
static inline void jbd_unlock_bh_state(buffer_head* bh) { jbd_bit_unlock(BH_State, bh); }
static inline void jbd_lock_bh_journal_head(buffer_head* bh) { jbd_bit_lock(BH_JournalHead, bh); }
static inline void jbd_unlock_bh_journal_head(buffer_head* bh) { jbd_bit_unlock(BH_JournalHead, bh); }

// ---------------------------------------------------------------------------
// Journal heads.

// A pair of filesystem hooks a buffer may carry: called just before its
// contents are frozen for the log, and for a buffer whose logging was
// abandoned because the journal aborted.
struct jbd2_buffer_trigger_type {
    void (*t_frozen)(jbd2_buffer_trigger_type* type, buffer_head* bh, void* mapped_data, size_t size);
    void (*t_abort)(jbd2_buffer_trigger_type* type, buffer_head* bh);
};

// Which list of its owner transaction a journalled buffer is on.
enum : unsigned {
    BJ_None = 0,
    BJ_Metadata = 1,
    BJ_Forget = 2,
    BJ_IO = 3,
    BJ_Shadow = 4,
    BJ_LogCtl = 5,
    BJ_Reserved = 6,
    BJ_Types = 7,
};

struct jbd2_journal_head {
    buffer_head* b_bh;
    int b_jcount;
    unsigned b_jlist;
    unsigned b_modified;
    // A transaction-id word the journal itself never reads.
    unsigned b_cow_tid;
    char* b_frozen_data;
    char* b_committed_data;
    jbd2_transaction_s* b_transaction;
    jbd2_transaction_s* b_next_transaction;
    jbd2_journal_head* b_tnext;
    jbd2_journal_head* b_tprev;
    jbd2_transaction_s* b_cp_transaction;
    jbd2_journal_head* b_cpnext;
    jbd2_journal_head* b_cpprev;
    jbd2_buffer_trigger_type* b_triggers;
    jbd2_buffer_trigger_type* b_frozen_triggers;
};

static inline jbd2_journal_head* bh2jh(buffer_head* bh) { return static_cast<jbd2_journal_head*>(bh->b_private); }
static inline buffer_head* jh2bh(jbd2_journal_head* jh) { return jh->b_bh; }

// ---------------------------------------------------------------------------
// Handles, transactions and ordered-data inodes.

enum : unsigned {
    JBD2_HANDLE_SYNC = 1u << 0,
    JBD2_HANDLE_SPARE = 1u << 1,
    JBD2_HANDLE_ABORTED = 1u << 2,
};
constexpr unsigned JBD2_HANDLE_TYPE_SHIFT = 3;
constexpr unsigned JBD2_HANDLE_TYPE_MASK = 0xffu << JBD2_HANDLE_TYPE_SHIFT;
constexpr unsigned JBD2_HANDLE_LINE_SHIFT = 11;
constexpr unsigned JBD2_HANDLE_LINE_MASK = 0xffffu << JBD2_HANDLE_LINE_SHIFT;

// One atomic filesystem update, kept in the task's journal-information
// word while it is open.
struct jbd2_journal_handle {
    jbd2_transaction_s* h_transaction;
    int h_buffer_credits;
    int h_ref;
    int h_err;
    unsigned h_flags;
    unsigned long h_start_jiffies;
    unsigned h_requested_credits;

    bool sync() const { return h_flags & JBD2_HANDLE_SYNC; }
    void set_sync(bool on) { h_flags = on ? (h_flags | JBD2_HANDLE_SYNC) : (h_flags & ~JBD2_HANDLE_SYNC); }
    bool aborted_flag() const { return h_flags & JBD2_HANDLE_ABORTED; }
    unsigned type() const { return (h_flags & JBD2_HANDLE_TYPE_MASK) >> JBD2_HANDLE_TYPE_SHIFT; }
    unsigned line() const { return (h_flags & JBD2_HANDLE_LINE_MASK) >> JBD2_HANDLE_LINE_SHIFT; }
};
typedef jbd2_journal_handle handle_t;
static_assert(sizeof(jbd2_journal_handle) == 28);

enum jbd2_transaction_state {
    T_RUNNING = 0,
    T_LOCKED = 1,
    T_FLUSH = 2,
    T_COMMIT = 3,
    T_COMMIT_DFLUSH = 4,
    T_COMMIT_JFLUSH = 5,
    T_COMMIT_CALLBACK = 6,
    T_FINISHED = 7,
};

struct jbd2_transaction_s {
    jbd2_journal* t_journal;
    tid_t t_tid;
    jbd2_transaction_state t_state;
    unsigned long t_log_start;
    int t_nr_buffers;
    jbd2_journal_head* t_reserved_list;
    jbd2_journal_head* t_buffers;
    jbd2_journal_head* t_forget;
    jbd2_journal_head* t_checkpoint_list;
    jbd2_journal_head* t_checkpoint_io_list;
    jbd2_journal_head* t_iobuf_list;
    jbd2_journal_head* t_shadow_list;
    jbd2_journal_head* t_log_list;
    list_head t_inode_list;
    spinlock_t t_handle_lock;
    // Statistics: maximum wait (never measured), start and commit-request
    // times (jiffies), checkpoint counters.
    unsigned long t_max_wait;
    unsigned long t_start;
    unsigned long t_requested;
    unsigned long t_chp_time;
    unsigned t_chp_forced;
    unsigned t_chp_written;
    unsigned t_chp_dropped;
    atomic_t t_updates;
    atomic_t t_outstanding_credits;
    jbd2_transaction_s* t_cpnext;
    jbd2_transaction_s* t_cpprev;
    unsigned long t_expires;
    s64 t_start_time;
    atomic_t t_handle_count;
    unsigned t_synchronous_commit : 1;
    int t_need_data_flush;
    // A list the filesystem owns (ext4's after-commit callbacks).
    list_head t_private_list;
};
typedef jbd2_transaction_s transaction_t;

// The link between an inode and the transactions whose commit must write
// its data first (ordered data).
constexpr unsigned long __JI_COMMIT_RUNNING = 0;
constexpr unsigned long JI_COMMIT_RUNNING = 1ul << __JI_COMMIT_RUNNING;

struct jbd2_inode {
    jbd2_transaction_s* i_transaction;
    jbd2_transaction_s* i_next_transaction;
    list_head i_list;
    inode* i_vfs_inode;
    unsigned long i_flags;
    // The mapping's errors when the inode joined each transaction: its
    // commit hears what failed since, however early the write ended.
    errseq_t i_wb_err;
    errseq_t i_next_wb_err;
};

// ---------------------------------------------------------------------------
// Revoke tables.

struct jbd2_revoke_record_s {
    list_head hash;
    tid_t sequence;
    u64 blocknr;
};

struct jbd2_revoke_table_s {
    int hash_size;
    int hash_shift;
    list_head* hash_table;
};

constexpr int JOURNAL_REVOKE_DEFAULT_HASH = 256;

// ---------------------------------------------------------------------------
// Statistics kept per journal (and copied for /proc/fs/jbd2/<name>/info).

struct transaction_run_stats_s {
    unsigned long rs_wait;
    unsigned long rs_request_delay;
    unsigned long rs_running;
    unsigned long rs_locked;
    unsigned long rs_flushing;
    unsigned long rs_logging;
    u32 rs_handle_count;
    u32 rs_blocks;
    u32 rs_blocks_logged;
};

struct transaction_stats_s {
    unsigned long ts_tid;
    unsigned long ts_requested;
    transaction_run_stats_s run;
};

// ---------------------------------------------------------------------------
// The journal object.

enum : unsigned long {
    JBD2_UNMOUNT = 0x001,
    JBD2_ABORT = 0x002,
    JBD2_ACK_ERR = 0x004,
    JBD2_FLUSHED = 0x008,
    JBD2_LOADED = 0x010,
    JBD2_BARRIER = 0x020,
    JBD2_ABORT_ON_SYNCDATA_ERR = 0x040,
};

constexpr int JBD2_NR_BATCH = 64;
constexpr unsigned long JBD2_DEFAULT_MAX_COMMIT_AGE = 5;
constexpr u32 JBD2_DEFAULT_MIN_BATCH_TIME = 0;
constexpr u32 JBD2_DEFAULT_MAX_BATCH_TIME = 15000;
constexpr int JBD2_MIN_JOURNAL_BLOCKS = 1024;
constexpr int JBD2_DEVNAME_LEN = 56;

struct jbd2_journal {
    unsigned long j_flags;
    int j_errno;
    buffer_head* j_sb_buffer;
    journal_superblock_s* j_superblock;
    int j_format_version;
    rwlock_t j_state_lock;
    int j_barrier_count;
    mutex j_barrier;
    jbd2_transaction_s* j_running_transaction;
    jbd2_transaction_s* j_committing_transaction;
    jbd2_transaction_s* j_checkpoint_transactions;
    wait_queue_head_t j_wait_transaction_locked;
    wait_queue_head_t j_wait_logspace;
    wait_queue_head_t j_wait_done_commit;
    wait_queue_head_t j_wait_checkpoint;
    wait_queue_head_t j_wait_commit;
    wait_queue_head_t j_wait_updates;
    mutex j_checkpoint_mutex;
    buffer_head* j_chkpt_bhs[JBD2_NR_BATCH];
    unsigned long j_head;
    unsigned long j_tail;
    unsigned long j_free;
    unsigned long j_first;
    unsigned long j_last;
    block_device* j_dev;
    int j_blocksize;
    u64 j_blk_offset;
    char j_devname[JBD2_DEVNAME_LEN];
    block_device* j_fs_dev;
    unsigned int j_maxlen;
    spinlock_t j_list_lock;
    inode* j_inode;
    tid_t j_tail_sequence;
    tid_t j_transaction_sequence;
    tid_t j_commit_sequence;
    tid_t j_commit_request;
    u8 j_uuid[16];
    task_struct* j_task;
    int j_max_transaction_buffers;
    unsigned long j_commit_interval;
    timer_list j_commit_timer;
    spinlock_t j_revoke_lock;
    jbd2_revoke_table_s* j_revoke;
    jbd2_revoke_table_s* j_revoke_table[2];
    buffer_head** j_wbuf;
    int j_wbufsize;
    pid_t j_last_sync_writer;
    u64 j_average_commit_time;
    u32 j_min_batch_time;
    u32 j_max_batch_time;
    void (*j_commit_callback)(jbd2_journal* journal, jbd2_transaction_s* transaction);
    spinlock_t j_history_lock;
    proc_dir_entry* j_proc_entry;
    transaction_stats_s j_stats;
    unsigned int j_failed_commit;
    void* j_private;
    crypto_shash* j_chksum_driver;
    u32 j_csum_seed;
};
typedef jbd2_journal journal_t;

// ---------------------------------------------------------------------------
// Interfaces.

extern "C" {

// Journal object and superblock.
jbd2_journal* jbd2_journal_init_dev(block_device* bdev, block_device* fs_dev, u64 start, int len, int blocksize);
jbd2_journal* jbd2_journal_init_inode(inode* i);
int jbd2_journal_load(jbd2_journal* journal);
int jbd2_journal_destroy(jbd2_journal* journal);
int jbd2_journal_flush(jbd2_journal* journal);
int jbd2_journal_wipe(jbd2_journal* journal, int write);
int jbd2_journal_check_used_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                                     unsigned long incompat);
int jbd2_journal_check_available_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                                          unsigned long incompat);
int jbd2_journal_set_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                              unsigned long incompat);
void jbd2_journal_clear_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                                 unsigned long incompat);
void jbd2_journal_update_sb_errno(jbd2_journal* journal);
void jbd2_journal_update_sb_log_tail(jbd2_journal* journal, tid_t tail_tid, unsigned long tail_block,
                                     int write_op);
void jbd2_mark_journal_empty(jbd2_journal* journal);
void jbd2_journal_abort(jbd2_journal* journal, int errno_);
void __jbd2_journal_abort_hard(jbd2_journal* journal);
int jbd2_journal_errno(jbd2_journal* journal);
int jbd2_journal_clear_err(jbd2_journal* journal);
void jbd2_journal_ack_err(jbd2_journal* journal);
int jbd2_journal_next_log_block(jbd2_journal* journal, unsigned long long* retp);
int jbd2_journal_bmap(jbd2_journal* journal, unsigned long blocknr, unsigned long long* retp);
int jbd2_journal_blocks_per_page(inode* i);
size_t journal_tag_bytes(jbd2_journal* journal);
int jbd2_superblock_csum_verify(jbd2_journal* j, journal_superblock_s* sb);
u32 jbd2_chksum(jbd2_journal* journal, u32 crc, const void* address, unsigned int length);

// Journal heads and buffer lists.
jbd2_journal_head* jbd2_journal_add_journal_head(buffer_head* bh);
jbd2_journal_head* jbd2_journal_grab_journal_head(buffer_head* bh);
void jbd2_journal_put_journal_head(jbd2_journal_head* jh);
void __jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction_s* transaction, int jlist);
void jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction_s* transaction, int jlist);
void __jbd2_journal_refile_buffer(jbd2_journal_head* jh);
void jbd2_journal_refile_buffer(jbd2_journal* journal, jbd2_journal_head* jh);
void __jbd2_journal_unfile_buffer(jbd2_journal_head* jh);
void jbd2_journal_unfile_buffer(jbd2_journal* journal, jbd2_journal_head* jh);
int jbd2_journal_invalidatepage(jbd2_journal* journal, page* pg, unsigned long offset);
// A buffer of a page that stays cached (a whole block that a punch or a
// truncation takes out of a page it keeps in part) leaves the journal as a
// truncated page's buffers do; the page is locked.  -EBUSY while the
// committing transaction holds it: the caller lets the page go, waits for
// that commit and tries again.
int jbd2_journal_invalidate_buffer(jbd2_journal* journal, buffer_head* bh);
int jbd2_journal_try_to_free_buffers(jbd2_journal* journal, page* pg, gfp_t gfp_mask);

// Handles and transactions.
jbd2_journal_handle* jbd2__journal_start(jbd2_journal* journal, int nblocks, gfp_t gfp_mask, unsigned int type,
                                    unsigned int line_no);
jbd2_journal_handle* jbd2_journal_start(jbd2_journal* journal, int nblocks);
int jbd2__journal_restart(jbd2_journal_handle* handle, int nblocks, gfp_t gfp_mask);
int jbd2_journal_restart(jbd2_journal_handle* handle, int nblocks);
int jbd2_journal_extend(jbd2_journal_handle* handle, int nblocks);
int jbd2_journal_stop(jbd2_journal_handle* handle);
void jbd2_journal_lock_updates(jbd2_journal* journal);
void jbd2_journal_unlock_updates(jbd2_journal* journal);
int jbd2_journal_force_commit(jbd2_journal* journal);
int jbd2_journal_get_write_access(jbd2_journal_handle* handle, buffer_head* bh);
int jbd2_journal_get_create_access(jbd2_journal_handle* handle, buffer_head* bh);
int jbd2_journal_get_undo_access(jbd2_journal_handle* handle, buffer_head* bh);
int jbd2_journal_dirty_metadata(jbd2_journal_handle* handle, buffer_head* bh);
int jbd2_journal_forget(jbd2_journal_handle* handle, buffer_head* bh);
void jbd2_journal_set_triggers(buffer_head* bh, jbd2_buffer_trigger_type* type);
int jbd2_journal_file_inode(jbd2_journal_handle* handle, jbd2_inode* jinode);
int jbd2_journal_begin_ordered_truncate(jbd2_journal* journal, jbd2_inode* jinode, loff_t new_size);
void jbd2_journal_init_jbd_inode(jbd2_inode* jinode, inode* i);
void jbd2_journal_release_jbd_inode(jbd2_journal* journal, jbd2_inode* jinode);

// Commit.
void jbd2_journal_commit_transaction(jbd2_journal* journal);
buffer_head* jbd2_journal_get_descriptor_buffer(jbd2_journal* journal);
int jbd2_journal_write_metadata_buffer(jbd2_transaction_s* transaction, jbd2_journal_head* jh_in,
                                       jbd2_journal_head** jh_out, unsigned long long blocknr);

// Checkpoint and log space.
int __jbd2_log_space_left(jbd2_journal* journal);
void __jbd2_log_wait_for_space(jbd2_journal* journal);
int jbd2_log_do_checkpoint(jbd2_journal* journal);
int jbd2_cleanup_journal_tail(jbd2_journal* journal);
int jbd2_journal_get_log_tail(jbd2_journal* journal, tid_t* tid, unsigned long* block);
void __jbd2_update_log_tail(jbd2_journal* journal, tid_t tid, unsigned long block);
void jbd2_update_log_tail(jbd2_journal* journal, tid_t tid, unsigned long block);
void __jbd2_journal_insert_checkpoint(jbd2_journal_head* jh, jbd2_transaction_s* transaction);
int __jbd2_journal_remove_checkpoint(jbd2_journal_head* jh);
void __jbd2_journal_drop_transaction(jbd2_journal* journal, jbd2_transaction_s* transaction);
int __jbd2_journal_clean_checkpoint_list(jbd2_journal* journal);

// Revoke tables.
int jbd2_journal_init_revoke(jbd2_journal* journal, int hash_size);
void jbd2_journal_destroy_revoke(jbd2_journal* journal);
int jbd2_journal_revoke(jbd2_journal_handle* handle, unsigned long long blocknr, buffer_head* bh_in);
int jbd2_journal_cancel_revoke(jbd2_journal_handle* handle, jbd2_journal_head* jh);
void jbd2_journal_write_revoke_records(jbd2_journal* journal, jbd2_transaction_s* transaction, int write_op);
void jbd2_journal_switch_revoke_table(jbd2_journal* journal);
void jbd2_clear_buffer_revoked_flags(jbd2_journal* journal);
int jbd2_journal_set_revoke(jbd2_journal* journal, unsigned long long blocknr, tid_t sequence);
int jbd2_journal_test_revoke(jbd2_journal* journal, unsigned long long blocknr, tid_t sequence);
void jbd2_journal_clear_revoke(jbd2_journal* journal);

// Recovery.
int jbd2_journal_recover(jbd2_journal* journal);
int jbd2_journal_skip_recovery(jbd2_journal* journal);

// Caches, block-copy memory and statistics.
int journal_init(void);
void journal_exit(void);
int jbd2_journal_create_slab(size_t slab_size);
void* jbd2_alloc(size_t size, gfp_t flags);
void jbd2_free(void* ptr, size_t size);
jbd2_journal_handle* jbd2_alloc_handle(gfp_t gfp_flags);
void jbd2_free_handle(jbd2_journal_handle* handle);
jbd2_inode* jbd2_alloc_inode(gfp_t gfp_flags);
void jbd2_free_inode(jbd2_inode* jinode);
extern kmem_cache* jbd2_transaction_cache;
extern kmem_cache* jbd2_revoke_record_cache;
extern kmem_cache* jbd2_revoke_table_cache;
extern kmem_cache* jbd2_journal_head_cache;
extern proc_dir_entry* proc_jbd2_stats;
void jbd2_stats_proc_init(jbd2_journal* journal);
void jbd2_stats_proc_exit(jbd2_journal* journal);
void jbd2_journal_free_transaction(jbd2_transaction_s* transaction);

// Commit thread and commit requests.
int jbd2_log_start_commit(jbd2_journal* journal, tid_t tid);
int __jbd2_log_start_commit(jbd2_journal* journal, tid_t tid);
int jbd2_journal_start_commit(jbd2_journal* journal, tid_t* tid);
int jbd2_journal_force_commit_nested(jbd2_journal* journal);
int jbd2_complete_transaction(jbd2_journal* journal, tid_t tid);
int jbd2_log_wait_commit(jbd2_journal* journal, tid_t tid);
// Waits for the transaction being committed, if there is one.  A handle of
// the running transaction may be held: that commit waits for none.
void jbd2_journal_wait_committing(jbd2_journal* journal);
int jbd2_trans_will_send_data_barrier(jbd2_journal* journal, tid_t tid);
int jbd2_journal_start_thread(jbd2_journal* journal);
void jbd2_journal_stop_thread(jbd2_journal* journal);

}  // extern "C"

// ---------------------------------------------------------------------------
// Small helpers.

// a is after b (modulo 2^32).
static inline bool tid_gt(tid_t x, tid_t y) { return (s32)(x - y) > 0; }
static inline bool tid_geq(tid_t x, tid_t y) { return (s32)(x - y) >= 0; }

static inline jbd2_journal_handle* journal_current_handle(void) { return current->journal_info; }

static inline bool is_journal_aborted(jbd2_journal* journal) { return journal->j_flags & JBD2_ABORT; }
// A handle whose restart failed belongs to no transaction and counts as
// aborted.
static inline bool is_handle_aborted(jbd2_journal_handle* handle)
{
    if (handle->aborted_flag() || !handle->h_transaction)
        return true;
    return is_journal_aborted(handle->h_transaction->t_journal);
}
static inline void jbd2_journal_abort_handle(jbd2_journal_handle* handle) { handle->h_flags |= JBD2_HANDLE_ABORTED; }

static inline bool jbd2_has_feature_compat(jbd2_journal* j, u32 mask)
{
    return j->j_format_version >= 2 && (be32_to_cpu(j->j_superblock->s_feature_compat) & mask);
}
static inline bool jbd2_has_feature_incompat(jbd2_journal* j, u32 mask)
{
    return j->j_format_version >= 2 && (be32_to_cpu(j->j_superblock->s_feature_incompat) & mask);
}
static inline bool jbd2_journal_has_csum_v2(jbd2_journal* j)
{
    return jbd2_has_feature_incompat(j, JBD2_FEATURE_INCOMPAT_CSUM_V2);
}

// Jiffies between two stamps, with the wrap rule of the commit statistics.
static inline unsigned long jbd2_time_diff(unsigned long start, unsigned long end)
{
    if (end >= start)
        return end - start;
    return end + (0x3ffffffeul - start);
}

// Handles the journal grants from one transaction: a quarter of the log.
static inline int jbd2_journal_get_max_txn_bufs(jbd2_journal* journal) { return (int)(journal->j_maxlen / 4); }

// Holds a started handle, or the error of starting one, until it is stopped:
// stop() gives the stop's result, and a handle still held when the scope ends
// is stopped there.  Stop()(handle, where, line) is the file system's stop
// call; where and line are those of the start, for its error reports.
template <class Stop>
class [[nodiscard]] journal_handle_holder {
public:
    constexpr journal_handle_holder() = default;
    explicit journal_handle_holder(jbd2_journal_handle* h, const char* where = __builtin_FUNCTION(),
                                   unsigned int line = __builtin_LINE())
        : h_(h), where_(where), line_(line)
    {
    }
    journal_handle_holder(journal_handle_holder&& o) : h_(o.h_), where_(o.where_), line_(o.line_) { o.h_ = nullptr; }
    journal_handle_holder& operator=(journal_handle_holder&& o)
    {
        if (this != &o) {
            (void)stop();
            h_ = o.h_;
            where_ = o.where_;
            line_ = o.line_;
            o.h_ = nullptr;
        }
        return *this;
    }
    ~journal_handle_holder() { (void)stop(); }
    journal_handle_holder(const journal_handle_holder&) = delete;
    journal_handle_holder& operator=(const journal_handle_holder&) = delete;

    // 0 when a handle is held, else the error of starting it.
    [[nodiscard]] int error() const { return PTR_RET(h_); }
    jbd2_journal_handle* get() const { return h_; }
    // Stops the handle now; 0 when none is held.
    int stop()
    {
        jbd2_journal_handle* h = h_;
        h_ = nullptr;
        return h && !IS_ERR(h) ? Stop()(h, where_, line_) : 0;
    }

private:
    jbd2_journal_handle* h_ = nullptr;
    const char* where_ = nullptr;
    unsigned int line_ = 0;
};

struct jbd2_stop_fn {
    int operator()(jbd2_journal_handle* h, const char*, unsigned int) const { return jbd2_journal_stop(h); }
};
using jbd2_handle = journal_handle_holder<jbd2_stop_fn>;  // a handle of jbd2_journal_start
static_assert(is_scope_holder_v<jbd2_handle> && std::is_move_constructible_v<jbd2_handle>);
