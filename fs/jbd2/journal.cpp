// The journal object: creation on a device range or in an inode's blocks,
// loading (superblock checks, recovery, reset, commit thread), the
// superblock writes, features, abort, block mapping, flush, wipe and
// destruction; the journal heads that tie buffers to the journal; and the
// checksums of the journal's blocks.
#include "jbd2_internal.h"
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/genhd.h>
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/proc_fs.h>
#include <drelm/ratelimit.h>
#include <crypto/hash.h>

namespace {

// The common start of both creation forms.
jbd2_journal* journal_init_common(void)
{
    // Zeroed memory matters beyond the fields set below. A j_format_version of 0 later tells
    // jbd2_journal_check_used_features that the superblock has not been read yet, and the null
    // j_wbuf, j_sb_buffer, j_inode and j_chksum_driver are what the teardown paths test or pass to
    // kfree.
    auto* journal = static_cast<jbd2_journal*>(kzalloc(sizeof(jbd2_journal), GFP_KERNEL));
    if (!journal)
        return nullptr;

    init_waitqueue_head(&journal->j_wait_transaction_locked);
    init_waitqueue_head(&journal->j_wait_logspace);
    init_waitqueue_head(&journal->j_wait_done_commit);
    init_waitqueue_head(&journal->j_wait_checkpoint);
    init_waitqueue_head(&journal->j_wait_commit);
    init_waitqueue_head(&journal->j_wait_updates);
    mutex_init(&journal->j_barrier);
    mutex_init(&journal->j_checkpoint_mutex);
    spin_lock_init(&journal->j_revoke_lock);
    spin_lock_init(&journal->j_list_lock);
    rwlock_init(&journal->j_state_lock);

    journal->j_commit_interval = HZ * JBD2_DEFAULT_MAX_COMMIT_AGE;
    journal->j_min_batch_time = JBD2_DEFAULT_MIN_BATCH_TIME;
    journal->j_max_batch_time = JBD2_DEFAULT_MAX_BATCH_TIME;

    // A journal counts as aborted until it is loaded.
    journal->j_flags = JBD2_ABORT;

    // Nothing else has been allocated at this point, so a plain kfree undoes the whole setup.
    if (jbd2_journal_init_revoke(journal, JOURNAL_REVOKE_DEFAULT_HASH)) {
        kfree(journal);
        return nullptr;
    }
    spin_lock_init(&journal->j_history_lock);
    return journal;
}

// The journal device's name with '/' turned into '!'.
void journal_set_devname(jbd2_journal* journal, block_device* bdev)
{
    char b[BDEVNAME_SIZE];
    bdevname(bdev, b);
    strlcpy(journal->j_devname, b, sizeof(journal->j_devname));
    for (char* p = journal->j_devname; *p; p++)
        if (*p == '/')
            *p = '!';
}

// The write-buffer array of one descriptor block and its data copies.
bool journal_alloc_wbuf(jbd2_journal* journal, const char* who)
{
    // One pointer for every 12 bytes of a block: 4096 / 12 gives 341 entries, 1024 / 12 gives 85.
    // The count is kept in j_wbufsize, so users of the array take their bound from there.
    int n = journal->j_blocksize / 12;
    journal->j_wbufsize = n;
    journal->j_wbuf = static_cast<buffer_head**>(kmalloc(n * sizeof(buffer_head*), GFP_KERNEL));
    if (!journal->j_wbuf) {
        printk(KERN_ERR "%s: Can't allocate bhs for commit thread\n", who);
        return false;
    }
    return true;
}

// Undoes a creation that failed before the superblock buffer was attached. It does not release
// j_sb_buffer, so it must not be used once that is set. A null j_wbuf is fine, because kfree
// accepts null. The inode reference is not dropped here either: on failure it stays with the
// caller of jbd2_journal_init_inode.
void journal_free_partial(jbd2_journal* journal)
{
    kfree(journal->j_wbuf);
    jbd2_stats_proc_exit(journal);
    jbd2_journal_destroy_revoke(journal);
    kfree(journal);
}

// Forgets the superblock buffer after a failed check.
void journal_fail_superblock(jbd2_journal* journal)
{
    brelse(journal->j_sb_buffer);
    // Clearing the pointer is what later calls rely on: journal_get_superblock then returns -EIO,
    // jbd2_write_superblock does nothing, and jbd2_journal_destroy skips both the final write and
    // a second brelse.
    journal->j_sb_buffer = nullptr;
}

// The single writer of the journal superblock.
void jbd2_write_superblock(jbd2_journal* journal, int write_op)
{
    buffer_head* bh = journal->j_sb_buffer;
    if (!bh)
        return;
    // Without barriers the flush and FUA bits are dropped, so JBD2_WRITE_FLUSH_FUA turns into a
    // plain WRITE_SYNC write.
    if (!(journal->j_flags & JBD2_BARRIER))
        write_op &= ~(REQ_FUA | REQ_FLUSH);
    // The checksum covers the whole superblock, so callers must have finished changing its fields
    // before they come here. A field changed afterwards would not match the sum on disk.
    jbd2_superblock_csum_set(journal, journal->j_superblock);

    lock_buffer(bh);
    if (buffer_write_io_error(bh)) {
        // An earlier write failed (perhaps a transient error); try again.
        printk(KERN_ERR "JBD2: previous I/O error detected for journal superblock update for %s.\n",
               journal->j_devname);
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
    }
    // end_buffer_write_sync unlocks the buffer and drops one reference when the write ends. This
    // get_bh supplies that reference, so the one held through j_sb_buffer survives.
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    int ret = submit_bh(write_op, bh);
    // The write is synchronous: the wait ends when the completion handler unlocks the buffer, and
    // only then does the error bit tell the result.
    wait_on_buffer(bh);
    if (buffer_write_io_error(bh)) {
        // The memory copy is still the newest one, so the buffer is marked up to date again after
        // the failed write. Otherwise a later reader would fetch the old block from disk over it.
        // The error is only logged; callers get no return value.
        clear_buffer_write_io_error(bh);
        set_buffer_uptodate(bh);
        ret = -EIO;
    }
    if (ret)
        printk(KERN_ERR "JBD2: Error %d detected when updating journal superblock for %s.\n", ret,
               journal->j_devname);
}

// Reads and checks the superblock once; later calls return at once.
int journal_get_superblock(jbd2_journal* journal)
{
    // An earlier failed check released the buffer, so the failure is lasting: further calls for
    // this journal end here with -EIO.
    buffer_head* bh = journal->j_sb_buffer;
    if (!bh)
        return -EIO;
    int err = -EIO;
    journal_superblock_s* sb = journal->j_superblock;

    if (!buffer_uptodate(bh)) {
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            printk(KERN_ERR "JBD2: IO error reading journal superblock\n");
            goto out;
        }
    }
    // The verified bit is set only at the end of this function, after the checks below have
    // passed, and a repeated call can therefore skip them.
    if (buffer_verified(bh))
        return 0;

    // From here on a failure means bad contents rather than a bad read, so the default error
    // changes from -EIO to -EINVAL.
    err = -EINVAL;
    // The constants are converted instead of the fields, since the superblock is big-endian on
    // disk. The block size must equal the one given at creation, because the buffer was obtained
    // with that size.
    if (sb->s_header.h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER) ||
        sb->s_blocksize != cpu_to_be32(journal->j_blocksize)) {
        printk(KERN_WARNING "JBD2: no valid journal superblock found\n");
        goto out;
    }

    switch (be32_to_cpu(sb->s_header.h_blocktype)) {
    case JBD2_SUPERBLOCK_V1:
        journal->j_format_version = 1;
        break;
    case JBD2_SUPERBLOCK_V2:
        journal->j_format_version = 2;
        break;
    default:
        printk(KERN_WARNING "JBD2: unrecognised superblock format ID\n");
        goto out;
    }

    // The superblock may use less than the space found at creation, but not more. With 8192 blocks
    // available, an s_maxlen of 4096 shrinks j_maxlen to 4096, while 16384 is refused because the
    // log would run past its end.
    if (be32_to_cpu(sb->s_maxlen) < journal->j_maxlen) {
        journal->j_maxlen = be32_to_cpu(sb->s_maxlen);
    } else if (be32_to_cpu(sb->s_maxlen) > journal->j_maxlen) {
        printk(KERN_WARNING "JBD2: journal file too short\n");
        goto out;
    }

    // Block 0 holds the superblock itself, so the log cannot start there. The upper bound keeps at
    // least one block between s_first and the exclusive end s_maxlen.
    if (!be32_to_cpu(sb->s_first) || be32_to_cpu(sb->s_first) >= journal->j_maxlen) {
        printk(KERN_WARNING "JBD2: Invalid start block of journal: %u\n", be32_to_cpu(sb->s_first));
        goto out;
    }

    if (jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM) && jbd2_journal_has_csum_v2(journal)) {
        printk(KERN_ERR "JBD: Can't enable checksumming v1 and v2 at the same time!\n");
        goto out;
    }
    if (jbd2_journal_has_csum_v2(journal)) {
        if (sb->s_checksum_type != JBD2_CRC32C_CHKSUM) {
            printk(KERN_ERR "JBD: Unknown checksum type\n");
            goto out;
        }
        // The driver has to exist before the verification below, which computes a CRC with it. It
        // belongs to the journal from here on, even if a later check fails, and
        // jbd2_journal_destroy frees it.
        if (!journal->j_chksum_driver) {
            crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
            if (IS_ERR(tfm)) {
                printk(KERN_ERR "JBD: Cannot load crc32c driver.\n");
                err = PTR_ERR(tfm);
                goto out;
            }
            journal->j_chksum_driver = tfm;
        }
        if (!jbd2_superblock_csum_verify(journal, sb)) {
            printk(KERN_ERR "JBD: journal checksum error\n");
            err = -EINVAL;
            goto out;
        }
        // The seed comes from the UUID inside the superblock, so it is computed after the
        // superblock's own checksum has been verified. It ties the checksums of the other journal
        // blocks to this one journal.
        journal->j_csum_seed = jbd2_chksum(journal, ~0u, sb->s_uuid, sizeof(sb->s_uuid));
    }

    set_buffer_verified(bh);
    return 0;

out:
    journal_fail_superblock(journal);
    return err;
}

// Copies the on-disk position of the log into memory. An s_start of 0 marks an empty log, and
// jbd2_journal_wipe tests the resulting j_tail for that. j_last is exclusive: with s_maxlen 1024
// the last usable block is 1023.
int load_superblock(jbd2_journal* journal)
{
    int err = journal_get_superblock(journal);
    if (err)
        return err;
    journal_superblock_s* sb = journal->j_superblock;
    journal->j_tail_sequence = be32_to_cpu(sb->s_sequence);
    journal->j_tail = be32_to_cpu(sb->s_start);
    journal->j_first = be32_to_cpu(sb->s_first);
    journal->j_last = be32_to_cpu(sb->s_maxlen);
    journal->j_errno = (int)be32_to_cpu(sb->s_errno);
    return 0;
}

// After recovery: the log is empty in memory, the commit thread runs.
int journal_reset(jbd2_journal* journal)
{
    journal_superblock_s* sb = journal->j_superblock;
    unsigned long long first = be32_to_cpu(sb->s_first);
    unsigned long long last = be32_to_cpu(sb->s_maxlen);
    // The area from first up to but excluding last must hold at least JBD2_MIN_JOURNAL_BLOCKS - 1
    // blocks. With first = 1 this means last must be no less than JBD2_MIN_JOURNAL_BLOCKS. Adding
    // on both sides avoids an unsigned subtraction that could wrap.
    if (first + JBD2_MIN_JOURNAL_BLOCKS > last + 1) {
        printk(KERN_ERR "JBD2: Journal too short (blocks %llu-%llu).\n", first, last);
        journal_fail_superblock(journal);
        return -EINVAL;
    }

    journal->j_first = first;
    journal->j_last = last;
    // Head and tail meet at the first block and the whole area is free. With first = 1 and last =
    // 1024, j_free becomes 1023, for blocks 1 to 1023.
    journal->j_head = first;
    journal->j_tail = first;
    journal->j_free = last - first;
    // The next transaction takes j_transaction_sequence, so the one before it counts as the last
    // committed. Request and commit sequence being equal means that no commit is pending. With a
    // next id of 100, both are 99.
    journal->j_tail_sequence = journal->j_transaction_sequence;
    journal->j_commit_sequence = journal->j_transaction_sequence - 1;
    journal->j_commit_request = journal->j_commit_sequence;
    // One transaction may take a quarter of the journal at most, for example 256 buffers of 1024
    // blocks. jbd2_space_needed builds on this figure.
    journal->j_max_transaction_buffers = journal->j_maxlen / 4;

    if (sb->s_start == 0) {
        // The superblock already says "empty"; it is written at the
        // first commit.
        journal->j_flags |= JBD2_FLUSHED;
    } else {
        // jbd2_journal_update_sb_log_tail insists on this mutex with a BUG_ON. The write replaces
        // the old start and sequence on disk with the new ones, so a crash from now on looks for
        // the log at j_first.
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, JBD2_WRITE_FUA);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    // The thread starts last because it works on the positions and sequence numbers set above.
    return jbd2_journal_start_thread(journal);
}

// Records an error and aborts, unless the journal has aborted already.
void journal_abort_soft(jbd2_journal* journal, int errno_)
{
    // A freshly created journal carries JBD2_ABORT until jbd2_journal_load succeeds, so an error
    // during creation or loading returns here. That also keeps such an early failure from touching
    // a superblock buffer that is not attached yet.
    if (journal->j_flags & JBD2_ABORT)
        return;
    // The first error is kept; later ones do not overwrite the original cause.
    if (!journal->j_errno)
        journal->j_errno = errno_;
    // The hard abort sets the flag before the superblock is written, so new work is already turned
    // away while that slow write runs. With an error of 0 the journal stops but nothing is
    // recorded on disk.
    __jbd2_journal_abort_hard(journal);
    if (errno_)
        jbd2_journal_update_sb_errno(journal);
}

// Journal heads come from their cache; an allocation that fails is
// retried until it succeeds.
jbd2_journal_head* journal_alloc_journal_head(void)
{
    // GFP_NOFS keeps memory reclaim from calling back into the filesystem, which may already hold
    // locks or an open handle here.
    auto* jh = static_cast<jbd2_journal_head*>(kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS));
    if (!jh) {
        if (printk_ratelimit())
            printk(KERN_NOTICE "ENOMEM in %s, retrying.\n", __func__);
        // The result is never null, and the callers do not check for it. The price is that this
        // may sleep for an unbounded time, so it must not be called under a spinlock.
        while (!jh) {
            yield();
            jh = static_cast<jbd2_journal_head*>(kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS));
        }
    }
    return jh;
}

void journal_free_journal_head(jbd2_journal_head* jh) { kmem_cache_free(jbd2_journal_head_cache, jh); }

// Detaches and frees a journal head whose last reference is gone. The caller must hold the
// buffer's journal-head lock, as jbd2_journal_put_journal_head does. The assertions demand that no
// transaction, checkpoint list or journal list still refers to it.
void journal_remove_journal_head(buffer_head* bh)
{
    jbd2_journal_head* jh = bh2jh(bh);
    J_ASSERT_JH(jh, jh->b_jcount >= 0);
    J_ASSERT_JH(jh, jh->b_transaction == nullptr);
    J_ASSERT_JH(jh, jh->b_next_transaction == nullptr);
    J_ASSERT_JH(jh, jh->b_cp_transaction == nullptr);
    J_ASSERT_JH(jh, jh->b_jlist == BJ_None);
    J_ASSERT_BH(bh, buffer_jbd(bh));
    J_ASSERT_BH(bh, jh2bh(jh) == bh);
    // Both copies should have been released before the last reference went. If one is left, it is
    // reported and freed with the buffer's size, as it would otherwise leak with the journal head.
    if (jh->b_frozen_data) {
        printk(KERN_WARNING "%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
        jbd2_free(jh->b_frozen_data, bh->b_size);
    }
    if (jh->b_committed_data) {
        printk(KERN_WARNING "%s: freeing b_committed_data\n", "__journal_remove_journal_head");
        jbd2_free(jh->b_committed_data, bh->b_size);
    }
    // The links in both directions and the jbd bit go before the memory does, so whoever takes the
    // lock next sees a buffer without a journal head. The buffer reference taken at attachment is
    // dropped by the caller, after unlocking.
    bh->b_private = nullptr;
    jh->b_bh = nullptr;
    clear_buffer_jbd(bh);
    journal_free_journal_head(jh);
}


}  // namespace

extern "C" {

// A CRC32C over a run of bytes, continued from crc: the transform's state
// is the bare register.
u32 jbd2_chksum(jbd2_journal* journal, u32 crc, const void* address, unsigned int length)
{
    // Room for the descriptor and, directly behind it, the four bytes of CRC state that
    // shash_desc_ctx points to. A driver with a larger state would overrun this buffer.
    alignas(shash_desc) char buf[sizeof(shash_desc) + sizeof(u32)];
    auto* desc = reinterpret_cast<shash_desc*>(buf);
    desc->tfm = journal->j_chksum_driver;
    desc->flags = 0;
    *reinterpret_cast<u32*>(shash_desc_ctx(desc)) = crc;
    // The usual init and final calls are left out, because they would reset the register and
    // invert the result. This makes runs chainable: the CRC of A followed by B equals the CRC of B
    // continued from that of A. jbd2_block_tag_csum depends on it.
    int err = crypto_shash_update(desc, static_cast<const u8*>(address), length);
    BUG_ON(err);
    return *reinterpret_cast<u32*>(shash_desc_ctx(desc));
}

// ---------------------------------------------------------------------------
// Checksums of the journal's own blocks (version 2).

static u32 jbd2_superblock_csum(jbd2_journal* j, journal_superblock_s* sb)
{
    // The field cannot be part of its own sum, so it counts as zero while the CRC runs and is then
    // put back. The superblock is briefly modified even during a verification, so nobody else may
    // read or write it meanwhile.
    __be32 old = sb->s_checksum;
    sb->s_checksum = 0;
    // The start value is ~0 and not j_csum_seed, since the seed is derived from this very
    // superblock and does not exist before it has been verified.
    u32 csum = jbd2_chksum(j, ~0u, sb, sizeof(journal_superblock_s));
    sb->s_checksum = old;
    return csum;
}

// Without the version 2 feature there is nothing to compare, and the answer is 1, "matches". The
// other verify functions here follow the same rule, so callers need no feature test of their own.
int jbd2_superblock_csum_verify(jbd2_journal* j, journal_superblock_s* sb)
{
    if (!jbd2_journal_has_csum_v2(j))
        return 1;
    return be32_to_cpu(sb->s_checksum) == jbd2_superblock_csum(j, sb);
}

void jbd2_superblock_csum_set(jbd2_journal* j, journal_superblock_s* sb)
{
    if (!jbd2_journal_has_csum_v2(j))
        return;
    sb->s_checksum = cpu_to_be32(jbd2_superblock_csum(j, sb));
}

// Checksum of a whole block whose last bytes are a jbd2_journal_block_tail. As with the
// superblock, the field counts as zero during the sum and is restored, so setting and verifying
// get the same value from the same contents.
static u32 jbd2_tail_csum(jbd2_journal* j, void* buf)
{
    auto* tail = reinterpret_cast<jbd2_journal_block_tail*>(static_cast<char*>(buf) + j->j_blocksize -
                                                            sizeof(jbd2_journal_block_tail));
    __be32 old = tail->t_checksum;
    tail->t_checksum = 0;
    u32 csum = jbd2_chksum(j, j->j_csum_seed, buf, j->j_blocksize);
    tail->t_checksum = old;
    return csum;
}

int jbd2_descr_block_csum_verify(jbd2_journal* j, void* buf)
{
    if (!jbd2_journal_has_csum_v2(j))
        return 1;
    auto* tail = reinterpret_cast<jbd2_journal_block_tail*>(static_cast<char*>(buf) + j->j_blocksize -
                                                            sizeof(jbd2_journal_block_tail));
    return be32_to_cpu(tail->t_checksum) == jbd2_tail_csum(j, buf);
}

void jbd2_descr_block_csum_set(jbd2_journal* j, buffer_head* bh)
{
    if (!jbd2_journal_has_csum_v2(j))
        return;
    auto* tail = reinterpret_cast<jbd2_journal_block_tail*>(bh->b_data + j->j_blocksize -
                                                            sizeof(jbd2_journal_block_tail));
    // This has to be the last change to the block before it is written, because the sum covers the
    // full j_blocksize.
    tail->t_checksum = cpu_to_be32(jbd2_tail_csum(j, bh->b_data));
}

// Revoke blocks end in the same tail as descriptor blocks, so the same code serves both.
int jbd2_revoke_block_csum_verify(jbd2_journal* j, void* buf) { return jbd2_descr_block_csum_verify(j, buf); }

void jbd2_revoke_csum_set(jbd2_journal* j, buffer_head* bh) { jbd2_descr_block_csum_set(j, bh); }

// Like the tail checksum, but the field sits in the commit header at the front of the block
// instead of at its end.
static u32 jbd2_commit_csum(jbd2_journal* j, void* buf)
{
    auto* h = static_cast<commit_header*>(buf);
    __be32 old = h->h_chksum[0];
    h->h_chksum[0] = 0;
    u32 csum = jbd2_chksum(j, j->j_csum_seed, buf, j->j_blocksize);
    h->h_chksum[0] = old;
    return csum;
}

int jbd2_commit_block_csum_verify(jbd2_journal* j, void* buf)
{
    if (!jbd2_journal_has_csum_v2(j))
        return 1;
    auto* h = static_cast<commit_header*>(buf);
    return be32_to_cpu(h->h_chksum[0]) == jbd2_commit_csum(j, buf);
}

void jbd2_commit_block_csum_set(jbd2_journal* j, buffer_head* bh)
{
    if (!jbd2_journal_has_csum_v2(j))
        return;
    auto* h = reinterpret_cast<commit_header*>(bh->b_data);
    // These fields are inside the summed range, so they must have their final values before the
    // CRC is taken. Clearing them afterwards would make verification fail.
    h->h_chksum_type = 0;
    h->h_chksum_size = 0;
    h->h_padding[0] = h->h_padding[1] = 0;
    h->h_chksum[0] = 0;
    h->h_chksum[0] = cpu_to_be32(jbd2_commit_csum(j, bh->b_data));
}

// The tag keeps the upper half of CRC32C(seed, tid, block).
static u32 jbd2_block_tag_csum(jbd2_journal* j, const void* data, tid_t sequence)
{
    // The sequence is hashed first, in big-endian form so that the result does not depend on the
    // machine. The same data logged under transaction 7 and transaction 8 thus gets different
    // sums, and a stale block from an earlier pass over the log is unlikely to match.
    __be32 seq = cpu_to_be32(sequence);
    u32 csum = jbd2_chksum(j, j->j_csum_seed, &seq, sizeof(seq));
    return jbd2_chksum(j, csum, data, j->j_blocksize);
}

void jbd2_block_tag_csum_set(jbd2_journal* j, void* tag, buffer_head* bh, tid_t sequence)
{
    if (!jbd2_journal_has_csum_v2(j))
        return;
    // The tag's field holds the low half, as the host's checker reads it.
    jbd2_tag_set_checksum(tag, (u16)jbd2_block_tag_csum(j, bh->b_data, sequence));
}

int jbd2_block_tag_csum_verify(jbd2_journal* j, void* tag, void* buf, tid_t sequence)
{
    if (!jbd2_journal_has_csum_v2(j))
        return 1;
    // Only 16 bits are compared, the same cut that jbd2_block_tag_csum_set makes: a CRC of
    // 0x1234ABCD is stored and checked as 0xABCD.
    return jbd2_tag_checksum(tag) == (u16)jbd2_block_tag_csum(j, buf, sequence);
}

// The stride from one tag to the next in a descriptor block. It starts from the full structure,
// adds two bytes for version 2 checksums and drops the high block number, which is the last field,
// when 64-bit numbers are off. From 12 bytes that gives 14 with both features, 10 with checksums
// alone, 12 with 64-bit alone and 8 with neither. Writer and reader must use the same features, or
// they step through the tags differently.
size_t journal_tag_bytes(jbd2_journal* journal)
{
    size_t sz = sizeof(journal_block_tag_s);
    if (jbd2_journal_has_csum_v2(journal))
        sz += sizeof(u16);
    if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT))
        return sz;
    return sz - sizeof(u32);
}

// ---------------------------------------------------------------------------
// Creation.

jbd2_journal* jbd2_journal_init_dev(block_device* bdev, block_device* fs_dev, u64 start, int len, int blocksize)
{
    jbd2_journal* journal = journal_init_common();
    if (!journal)
        return nullptr;

    journal->j_dev = bdev;
    journal->j_fs_dev = fs_dev;
    journal->j_blk_offset = start;
    journal->j_maxlen = len;
    journal->j_blocksize = blocksize;
    journal_set_devname(journal, bdev);
    jbd2_stats_proc_init(journal);

    if (!journal_alloc_wbuf(journal, __func__)) {
        journal_free_partial(journal);
        return nullptr;
    }

    // The buffer is only looked up here. Reading and checking wait until journal_get_superblock,
    // so creation can succeed on a device that holds no valid journal.
    buffer_head* bh = __getblk(journal->j_dev, start, journal->j_blocksize);
    if (!bh) {
        printk(KERN_ERR "%s: Cannot get buffer for journal superblock\n", __func__);
        journal_free_partial(journal);
        return nullptr;
    }
    journal->j_sb_buffer = bh;
    journal->j_superblock = reinterpret_cast<journal_superblock_s*>(bh->b_data);
    return journal;
}

jbd2_journal* jbd2_journal_init_inode(inode* i)
{
    jbd2_journal* journal = journal_init_common();
    if (!journal)
        return nullptr;

    journal->j_dev = journal->j_fs_dev = i->i_sb->s_bdev;
    // On success the journal takes over the caller's inode reference, and jbd2_journal_destroy
    // drops it with iput.
    journal->j_inode = i;
    journal_set_devname(journal, journal->j_dev);
    // The inode number keeps journals on one device apart: device sda1 and inode 8 give "sda1-8".
    // snprintf gets the space that is left, so a long name is cut rather than overrun.
    size_t n = strlen(journal->j_devname);
    snprintf(journal->j_devname + n, sizeof(journal->j_devname) - n, "-%lu", i->i_ino);
    // The size is rounded down to whole blocks; a partial block at the end of the file is not
    // used.
    journal->j_maxlen = (unsigned int)(i->i_size >> i->i_sb->s_blocksize_bits);
    journal->j_blocksize = i->i_sb->s_blocksize;
    jbd2_stats_proc_init(journal);

    if (!journal_alloc_wbuf(journal, __func__)) {
        journal_free_partial(journal);
        return nullptr;
    }

    unsigned long long blocknr;
    // Log block 0 holds the superblock, and its place on disk must be asked from the inode. This
    // works only because j_inode is already set; without it jbd2_journal_bmap would return 0
    // unchanged.
    if (jbd2_journal_bmap(journal, 0, &blocknr)) {
        printk(KERN_ERR "%s: Cannot locate journal superblock\n", __func__);
        journal_free_partial(journal);
        return nullptr;
    }
    buffer_head* bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
    if (!bh) {
        printk(KERN_ERR "%s: Cannot get buffer for journal superblock\n", __func__);
        journal_free_partial(journal);
        return nullptr;
    }
    journal->j_sb_buffer = bh;
    journal->j_superblock = reinterpret_cast<journal_superblock_s*>(bh->b_data);
    return journal;
}

// ---------------------------------------------------------------------------
// Superblock updates.

void jbd2_journal_update_sb_log_tail(jbd2_journal* journal, tid_t tail_tid, unsigned long tail_block, int write_op)
{
    journal_superblock_s* sb = journal->j_superblock;
    // The checkpoint mutex orders the updates of the log tail. Two of them at once could mix the
    // sequence of one with the start block of the other.
    BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
    sb->s_sequence = cpu_to_be32(tail_tid);
    sb->s_start = cpu_to_be32(tail_block);
    jbd2_write_superblock(journal, write_op);
    // A tail sequence of 0 would never be recovered.
    WARN_ON(!sb->s_sequence);

    // With a start block recorded on disk the log no longer counts as empty, so the flag goes
    // after the write. The lock is taken only now, since the write sleeps.
    write_lock_guard g(&journal->j_state_lock);
    journal->j_flags &= ~JBD2_FLUSHED;
}

void jbd2_mark_journal_empty(jbd2_journal* journal)
{
    journal_superblock_s* sb = journal->j_superblock;
    BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
    read_lock(&journal->j_state_lock);
    // Already marked empty: the disk write is saved and the flags stay as they are.
    if (sb->s_start == 0) {
        read_unlock(&journal->j_state_lock);
        return;
    }
    // The sequence is stored even though the log is empty, so that the next load continues the
    // numbering from there. A start of 0 is the actual "empty" mark.
    sb->s_sequence = cpu_to_be32(journal->j_tail_sequence);
    sb->s_start = cpu_to_be32(0);
    // The state lock is a spinning lock and must be released before the write, which waits for the
    // disk. The checkpoint mutex held by the caller keeps other tail updates out in the meantime.
    read_unlock(&journal->j_state_lock);

    jbd2_write_superblock(journal, JBD2_WRITE_FUA);

    write_lock(&journal->j_state_lock);
    // Set after the write has finished, so the flag does not run ahead of the disk.
    journal->j_flags |= JBD2_FLUSHED;
    write_unlock(&journal->j_state_lock);
}

void jbd2_journal_update_sb_errno(jbd2_journal* journal)
{
    journal_superblock_s* sb = journal->j_superblock;
    if (!journal->j_sb_buffer)
        return;
    read_lock(&journal->j_state_lock);
    // The negative number survives the trip through the unsigned field: -5 is stored as
    // 0xFFFFFFFB, and the cast in load_superblock turns it back into -5.
    sb->s_errno = cpu_to_be32((u32)journal->j_errno);
    read_unlock(&journal->j_state_lock);
    jbd2_write_superblock(journal, WRITE_SYNC);
}

// ---------------------------------------------------------------------------
// Loading, flushing, wiping and destruction.

int jbd2_journal_load(jbd2_journal* journal)
{
    int err = load_superblock(journal);
    if (err)
        return err;

    journal_superblock_s* sb = journal->j_superblock;
    // The feature fields are looked at from format 2 on. Unknown ro_compat or incompat bits stop
    // the load, while unknown compat bits are let through.
    if (journal->j_format_version >= 2) {
        if ((sb->s_feature_ro_compat & ~cpu_to_be32(JBD2_KNOWN_ROCOMPAT_FEATURES)) ||
            (sb->s_feature_incompat & ~cpu_to_be32(JBD2_KNOWN_INCOMPAT_FEATURES))) {
            printk(KERN_WARNING "JBD2: Unrecognised features on journal\n");
            return -EINVAL;
        }
    }

    err = jbd2_journal_create_slab(be32_to_cpu(sb->s_blocksize));
    if (err)
        return err;

    // Recovery must come before journal_reset, which declares the whole log area free and moves
    // the start on disk. In the other order the transactions to be replayed would be lost.
    if (jbd2_journal_recover(journal))
        goto recovery_error;

    if (journal->j_failed_commit) {
        printk(KERN_ERR "JBD2: journal transaction %u on %s is corrupt.\n", journal->j_failed_commit,
               journal->j_devname);
        return -EIO;
    }

    if (journal_reset(journal))
        goto recovery_error;

    // The abort flag, set since creation, is cleared only when each step above has succeeded. A
    // journal whose load failed still counts as aborted, so jbd2_journal_destroy leaves its
    // superblock alone and returns -EIO.
    journal->j_flags &= ~JBD2_ABORT;
    journal->j_flags |= JBD2_LOADED;
    return 0;

recovery_error:
    printk(KERN_WARNING "JBD2: recovery failed\n");
    return -EIO;
}

// Commits what is pending, checkpoints it to its final place and marks the log empty on disk. The
// caller must keep new handles out for the whole call; a transaction started meanwhile would trip
// the assertions at the end.
int jbd2_journal_flush(jbd2_journal* journal)
{
    int err = 0;
    jbd2_transaction_s* transaction = nullptr;

    write_lock(&journal->j_state_lock);
    // Waiting for the running transaction also covers the committing one, because commits finish
    // in the order of their ids. The latter is chosen only when nothing is running.
    if (journal->j_running_transaction) {
        transaction = journal->j_running_transaction;
        __jbd2_log_start_commit(journal, transaction->t_tid);
    } else if (journal->j_committing_transaction) {
        transaction = journal->j_committing_transaction;
    }
    if (transaction) {
        // The id is copied while the lock is held, since the transaction may be freed as soon as
        // the lock is released.
        tid_t tid = transaction->t_tid;
        write_unlock(&journal->j_state_lock);
        jbd2_log_wait_commit(journal, tid);
    } else {
        write_unlock(&journal->j_state_lock);
    }

    spin_lock(&journal->j_list_lock);
    while (!err && journal->j_checkpoint_transactions) {
        // The checkpoint mutex can sleep and so cannot be taken under the spinlock. The list may
        // change in between, which is why the loop condition is tested again after relocking.
        spin_unlock(&journal->j_list_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        err = jbd2_log_do_checkpoint(journal);
        mutex_unlock(&journal->j_checkpoint_mutex);
        spin_lock(&journal->j_list_lock);
    }
    spin_unlock(&journal->j_list_lock);

    // After an abort the log may hold the only good copy of some blocks, so it must not be marked
    // empty.
    if (is_journal_aborted(journal))
        return -EIO;

    {
        mutex_guard g(&journal->j_checkpoint_mutex);
        // Moves the tail past the checkpointed transactions first, so that j_tail_sequence is
        // current when jbd2_mark_journal_empty stores it.
        jbd2_cleanup_journal_tail(journal);
        // A refused flush stopped the journal: the log still holds what the
        // disk may lack.
        if (is_journal_aborted(journal))
            return -EIO;
        jbd2_mark_journal_empty(journal);
    }

    write_lock(&journal->j_state_lock);
    J_ASSERT(!journal->j_running_transaction);
    J_ASSERT(!journal->j_committing_transaction);
    J_ASSERT(!journal->j_checkpoint_transactions);
    J_ASSERT(journal->j_head == journal->j_tail);
    J_ASSERT(journal->j_tail_sequence == journal->j_transaction_sequence);
    write_unlock(&journal->j_state_lock);
    return 0;
}

// Discards recovery information instead of replaying it. It must run before jbd2_journal_load, as
// the assertion demands. With write equal to 0 the superblock on disk is left as it is.
int jbd2_journal_wipe(jbd2_journal* journal, int write)
{
    J_ASSERT(!(journal->j_flags & JBD2_LOADED));
    int err = load_superblock(journal);
    if (err)
        return err;
    // A tail of 0 is the "empty" mark read by load_superblock, so there is nothing to discard.
    if (!journal->j_tail)
        return 0;

    printk(KERN_WARNING "JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
    err = jbd2_journal_skip_recovery(journal);
    if (write) {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_mark_journal_empty(journal);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
    return err;
}

// Shuts the journal down and frees it, even when the result is -EIO, so the pointer is dead after
// the call in either case.
int jbd2_journal_destroy(jbd2_journal* journal)
{
    int err = 0;

    // The commit thread must be gone first. After that no other thread commits for this journal,
    // and the direct commit below has no rival.
    jbd2_journal_stop_thread(journal);

    // Whatever is still running is committed here, in the caller.
    if (journal->j_running_transaction)
        jbd2_journal_commit_transaction(journal);

    spin_lock(&journal->j_list_lock);
    while (journal->j_checkpoint_transactions) {
        spin_unlock(&journal->j_list_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_log_do_checkpoint(journal);
        mutex_unlock(&journal->j_checkpoint_mutex);
        spin_lock(&journal->j_list_lock);
    }
    J_ASSERT(journal->j_running_transaction == nullptr);
    J_ASSERT(journal->j_committing_transaction == nullptr);
    J_ASSERT(journal->j_checkpoint_transactions == nullptr);
    spin_unlock(&journal->j_list_lock);

    if (journal->j_sb_buffer) {
        // Only a healthy journal is marked empty. After an abort the log stays recoverable on disk
        // and the caller learns of it through -EIO. The superblock buffer is released in both
        // cases, after its last write.
        if (!is_journal_aborted(journal)) {
            mutex_lock(&journal->j_checkpoint_mutex);
            jbd2_mark_journal_empty(journal);
            mutex_unlock(&journal->j_checkpoint_mutex);
        } else {
            err = -EIO;
        }
        brelse(journal->j_sb_buffer);
    }

    jbd2_stats_proc_exit(journal);
    if (journal->j_inode)
        iput(journal->j_inode);
    if (journal->j_revoke)
        jbd2_journal_destroy_revoke(journal);
    if (journal->j_chksum_driver)
        crypto_free_shash(journal->j_chksum_driver);
    kfree(journal->j_wbuf);
    kfree(journal);
    return err;
}

// ---------------------------------------------------------------------------
// Features.

int jbd2_journal_check_used_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                                     unsigned long incompat)
{
    // A request for no features is met without looking at the superblock.
    if (!compat && !ro && !incompat)
        return 1;
    // Version 0 means that the superblock has not been read, so this query may do disk I/O. If the
    // read or the checks fail, the features count as not in use.
    if (journal->j_format_version == 0 && journal_get_superblock(journal) != 0)
        return 0;
    if (journal->j_format_version == 1)
        return 0;
    journal_superblock_s* sb = journal->j_superblock;
    // The full set of requested bits must be present: a request for 0x3 against a stored 0x1
    // leaves 0x1, which is not equal, and the answer is 0.
    return (be32_to_cpu(sb->s_feature_compat) & compat) == compat &&
           (be32_to_cpu(sb->s_feature_ro_compat) & ro) == ro &&
           (be32_to_cpu(sb->s_feature_incompat) & incompat) == incompat;
}

int jbd2_journal_check_available_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                                          unsigned long incompat)
{
    if (!compat && !ro && !incompat)
        return 1;
    // Format 1 has no feature fields. Version 0 is refused as well, because this function does not
    // read the superblock itself; jbd2_journal_set_features calls the "used" check first, which
    // does.
    if (journal->j_format_version != 2)
        return 0;
    return (compat & JBD2_KNOWN_COMPAT_FEATURES) == compat && (ro & JBD2_KNOWN_ROCOMPAT_FEATURES) == ro &&
           (incompat & JBD2_KNOWN_INCOMPAT_FEATURES) == incompat;
}

// Returns 1 when the features are on afterwards and 0 when they cannot be. The changes are made in
// the superblock's buffer and reach the disk with the next superblock write.
int jbd2_journal_set_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                              unsigned long incompat)
{
    if (jbd2_journal_check_used_features(journal, compat, ro, incompat))
        return 1;
    if (!jbd2_journal_check_available_features(journal, compat, ro, incompat))
        return 0;

    // Both checksum versions asked for: version 2 only.
    if ((incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2) && (compat & JBD2_FEATURE_COMPAT_CHECKSUM))
        compat &= ~JBD2_FEATURE_COMPAT_CHECKSUM;

    journal_superblock_s* sb = journal->j_superblock;
    // Turning version 2 on needs the driver and the seed at once, since the checksum functions use
    // both as soon as the feature bit is seen. The bit itself is therefore set further down, after
    // both are ready.
    if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2) {
        sb->s_checksum_type = JBD2_CRC32C_CHKSUM;
        sb->s_feature_compat &= ~cpu_to_be32(JBD2_FEATURE_COMPAT_CHECKSUM);
        if (!journal->j_chksum_driver) {
            crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
            if (IS_ERR(tfm)) {
                printk(KERN_ERR "JBD: Cannot load crc32c driver.\n");
                return 0;
            }
            journal->j_chksum_driver = tfm;
        }
        journal->j_csum_seed = jbd2_chksum(journal, ~0u, sb->s_uuid, sizeof(sb->s_uuid));
    }
    // The opposite switch: asking for version 1 turns version 2 off. The two must not be on
    // together, or journal_get_superblock would refuse the journal at the next load.
    if (compat & JBD2_FEATURE_COMPAT_CHECKSUM)
        sb->s_feature_incompat &= ~cpu_to_be32(JBD2_FEATURE_INCOMPAT_CSUM_V2);

    sb->s_feature_compat |= cpu_to_be32(compat);
    sb->s_feature_ro_compat |= cpu_to_be32(ro);
    sb->s_feature_incompat |= cpu_to_be32(incompat);
    return 1;
}

// Clears the bits in memory, with no check whether they were set. Driver and seed stay in place,
// and the driver is still freed at destruction.
void jbd2_journal_clear_features(jbd2_journal* journal, unsigned long compat, unsigned long ro,
                                 unsigned long incompat)
{
    journal_superblock_s* sb = journal->j_superblock;
    sb->s_feature_compat &= ~cpu_to_be32(compat);
    sb->s_feature_ro_compat &= ~cpu_to_be32(ro);
    sb->s_feature_incompat &= ~cpu_to_be32(incompat);
}

// ---------------------------------------------------------------------------
// Abort and errors.

void __jbd2_journal_abort_hard(jbd2_journal* journal)
{
    if (journal->j_flags & JBD2_ABORT)
        return;
    printk(KERN_ERR "Aborting journal on device %s.\n", journal->j_devname);

    write_lock_guard g(&journal->j_state_lock);
    // Flag and commit request are set under one hold of the state lock. Starting the commit gets
    // the running transaction moving, so that tasks waiting on it do not hang on a dead journal.
    journal->j_flags |= JBD2_ABORT;
    jbd2_transaction_s* transaction = journal->j_running_transaction;
    if (transaction)
        __jbd2_log_start_commit(journal, transaction->t_tid);
}

void jbd2_journal_abort(jbd2_journal* journal, int errno_) { journal_abort_soft(journal, errno_); }

int jbd2_journal_errno(jbd2_journal* journal)
{
    read_lock_guard g(&journal->j_state_lock);
    // An abort outranks the stored error: callers see -EROFS, while the original cause stays in
    // j_errno.
    int err = (journal->j_flags & JBD2_ABORT) ? -EROFS : journal->j_errno;
    return err;
}

int jbd2_journal_clear_err(jbd2_journal* journal)
{
    int err = 0;
    write_lock_guard g(&journal->j_state_lock);
    // An aborted journal cannot be revived this way. Otherwise the error is cleared in memory
    // only; s_errno in the superblock keeps its value until it is next written from j_errno.
    if (journal->j_flags & JBD2_ABORT)
        err = -EROFS;
    else
        journal->j_errno = 0;
    return err;
}

void jbd2_journal_ack_err(jbd2_journal* journal)
{
    write_lock_guard g(&journal->j_state_lock);
    if (journal->j_errno)
        journal->j_flags |= JBD2_ACK_ERR;
}

// ---------------------------------------------------------------------------
// Block mapping.

int jbd2_journal_bmap(jbd2_journal* journal, unsigned long blocknr, unsigned long long* retp)
{
    // A journal without an inode lives directly on its device, and the block number is returned as
    // it came.
    if (!journal->j_inode) {
        *retp = blocknr;
        return 0;
    }
    sector_t ret = bmap(journal->j_inode, blocknr);
    // bmap returns 0 for a hole or a failed lookup. The journal's file must have no holes, so this
    // is treated as an I/O error and aborts the journal.
    if (ret) {
        *retp = ret;
        return 0;
    }
    printk(KERN_CRIT "%s: journal block not found at offset %lu on %s\n", __func__, blocknr,
           journal->j_devname);
    journal_abort_soft(journal, -EIO);
    return -EIO;
}

// Hands out the next log block and maps it to the disk. The block is used up even if the mapping
// fails, but the journal is aborted in that case.
int jbd2_journal_next_log_block(jbd2_journal* journal, unsigned long long* retp)
{
    write_lock(&journal->j_state_lock);
    // Callers must have made sure of log space beforehand; running out here stops the kernel. The
    // test leaves at least one block free, so a full log cannot end with head equal to tail, which
    // would look empty.
    J_ASSERT(journal->j_free > 1);
    unsigned long blocknr = journal->j_head;
    journal->j_head++;
    journal->j_free--;
    // The log is a ring over j_first to j_last - 1. With 1 and 1024, block 1023 is followed by
    // block 1.
    if (journal->j_head == journal->j_last)
        journal->j_head = journal->j_first;
    write_unlock(&journal->j_state_lock);
    return jbd2_journal_bmap(journal, blocknr, retp);
}

// With 4096-byte pages and 1024-byte blocks this is 1 << (12 - 10), or 4. The block size must not
// exceed the page size, or the shift count would be negative.
int jbd2_journal_blocks_per_page(inode* i) { return 1 << (PAGE_SHIFT - i->i_sb->s_blocksize_bits); }

// ---------------------------------------------------------------------------
// Journal heads.

jbd2_journal_head* jbd2_journal_add_journal_head(buffer_head* bh)
{
    jbd2_journal_head* jh;
    jbd2_journal_head* new_jh = nullptr;

repeat:
    // The allocation may sleep, so it happens before the lock is taken. This first look at the jbd
    // bit is unlocked and merely a hint; the test under the lock decides.
    if (!buffer_jbd(bh))
        new_jh = journal_alloc_journal_head();

    jbd_lock_bh_journal_head(bh);
    if (buffer_jbd(bh)) {
        jh = bh2jh(bh);
    } else {
        // The buffer must be held by a reference or by its page's mapping, or it could disappear
        // while the journal head is being attached.
        J_ASSERT_BH(bh, atomic_read(&bh->b_count) > 0 || (bh->b_page && bh->b_page->mapping));
        // The bit was set at the first look, but the journal head was removed before the lock was
        // taken. Start over, this time with an allocation.
        if (!new_jh) {
            jbd_unlock_bh_journal_head(bh);
            goto repeat;
        }
        jh = new_jh;
        new_jh = nullptr;
        set_buffer_jbd(bh);
        bh->b_private = jh;
        jh->b_bh = bh;
        // One buffer reference stands for the attached journal head, however high b_jcount climbs.
        // The __brelse in jbd2_journal_put_journal_head returns it.
        get_bh(bh);
    }
    jh->b_jcount++;
    jbd_unlock_bh_journal_head(bh);
    // Another task attached its journal head first, so the spare one is freed.
    if (new_jh)
        journal_free_journal_head(new_jh);
    return bh2jh(bh);
}

// Takes a reference on an existing journal head, or returns null if the buffer has none; it does
// not create one. The test and the increment share one hold of the lock, so the head cannot be
// freed between them.
jbd2_journal_head* jbd2_journal_grab_journal_head(buffer_head* bh)
{
    jbd2_journal_head* jh = nullptr;
    jbd_lock_bh_journal_head(bh);
    if (buffer_jbd(bh)) {
        jh = bh2jh(bh);
        jh->b_jcount++;
    }
    jbd_unlock_bh_journal_head(bh);
    return jh;
}

void jbd2_journal_put_journal_head(jbd2_journal_head* jh)
{
    // The buffer is fetched up front, because the journal head may be freed below while the buffer
    // is still needed for unlocking.
    buffer_head* bh = jh2bh(jh);
    jbd_lock_bh_journal_head(bh);
    J_ASSERT_JH(jh, jh->b_jcount > 0);
    --jh->b_jcount;
    if (!jh->b_jcount) {
        journal_remove_journal_head(bh);
        jbd_unlock_bh_journal_head(bh);
        // Dropped after the unlock, since the lock is part of the buffer and this may be its last
        // reference.
        __brelse(bh);
    } else {
        jbd_unlock_bh_journal_head(bh);
    }
}

}  // extern "C"
