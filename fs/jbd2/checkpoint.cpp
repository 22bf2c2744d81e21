// Checkpointing: committed transactions keep their log blocks until every
// buffer they logged has been written in place; then they are dropped and
// the log tail moves past them.  Also the log-space accounting and the
// wait for space of a handle that finds the log full.
#include "jbd2_internal.h"
#include <drelm/blkdev.h>

namespace {

// Blocks the log always keeps back.
constexpr int MIN_LOG_RESERVED_BLOCKS = 32;

// Unlinks a head from whichever checkpoint list of its transaction holds it.
void buffer_unlink(jbd2_journal_head* jh)
{
    // The lists are rings through b_cpnext and b_cpprev, and the transaction points at one head in
    // each. The removed head keeps its stale links, so the caller must relink it or clear
    // b_cp_transaction.
    jbd2_transaction_s* transaction = jh->b_cp_transaction;
    jh->b_cpnext->b_cpprev = jh->b_cpprev;
    jh->b_cpprev->b_cpnext = jh->b_cpnext;
    if (transaction->t_checkpoint_list == jh) {
        transaction->t_checkpoint_list = jh->b_cpnext;
        // In a ring of one, b_cpnext leads back to jh itself, so stepping on changes nothing and
        // the list has become empty.
        if (transaction->t_checkpoint_list == jh)
            transaction->t_checkpoint_list = nullptr;
    }
    if (transaction->t_checkpoint_io_list == jh) {
        transaction->t_checkpoint_io_list = jh->b_cpnext;
        if (transaction->t_checkpoint_io_list == jh)
            transaction->t_checkpoint_io_list = nullptr;
    }
}

// Moves a head from the checkpoint list to the front of the
// checkpoint-I/O list.
void buffer_relink_io(jbd2_journal_head* jh)
{
    jbd2_transaction_s* transaction = jh->b_cp_transaction;
    // Unlinking must come first, because the links set below overwrite the ones the old ring is
    // mended with. The journal head reference and b_cp_transaction carry over unchanged.
    buffer_unlink(jh);
    if (!transaction->t_checkpoint_io_list) {
        jh->b_cpnext = jh->b_cpprev = jh;
    } else {
        jh->b_cpnext = transaction->t_checkpoint_io_list;
        jh->b_cpprev = transaction->t_checkpoint_io_list->b_cpprev;
        jh->b_cpprev->b_cpnext = jh;
        jh->b_cpnext->b_cpprev = jh;
    }
    transaction->t_checkpoint_io_list = jh;
}

// A buffer written in place already: 0 kept, 1 removed, 2 removed and
// its transaction dropped.
int try_to_free_cp_buf(jbd2_journal_head* jh)
{
    buffer_head* bh = jh2bh(jh);
    // A buffer that is still journalled, under I/O or dirty still needs its log copy. One with a
    // failed write is kept too, so that a checkpoint pass meets it and reports -EIO.
    if (jh->b_transaction || buffer_locked(bh) || buffer_dirty(bh) || buffer_write_io_error(bh))
        return 0;
    // Removing the checkpoint puts a journal head reference, so the buffer is pinned until that is
    // done.
    get_bh(bh);
    int ret = __jbd2_journal_remove_checkpoint(jh) + 1;
    __brelse(bh);
    return ret;
}

// Goes once round the ring, freeing what it can, and returns the number of heads removed. When
// *released comes back true the transaction itself has been freed and the caller must not touch
// it.
int clean_one_cp_list(jbd2_journal_head* jh, bool* released)
{
    *released = false;
    if (!jh)
        return 0;
    int freed = 0;
    // The end is fixed before anything is unlinked, since the list pointer moves as heads go. With
    // A, B, C the walk stops after C even if A and B were removed.
    jbd2_journal_head* last_jh = jh->b_cpprev;
    jbd2_journal_head* next_jh = jh;
    do {
        jh = next_jh;
        // Read before the attempt below, which may unlink jh and let go of it.
        next_jh = jh->b_cpnext;
        int ret = try_to_free_cp_buf(jh);
        if (ret) {
            freed++;
            if (ret == 2) {
                *released = true;
                return freed;
            }
        }
        if (need_resched())
            return freed;
    } while (jh != last_jh);
    return freed;
}

// Writes the collected buffers in place, together.
void flush_batch(jbd2_journal* journal, int* batch_count)
{
    // The plug holds the requests back so that the block layer can merge them. The list lock must
    // not be held here, as write_dirty_buffer can sleep on a buffer lock.
    blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < *batch_count; i++)
        write_dirty_buffer(journal->j_chkpt_bhs[i], WRITE_SYNC);
    blk_finish_plug(&plug);
    // These are the references process_buffer took when it put the buffers in the batch.
    for (int i = 0; i < *batch_count; i++)
        __brelse(journal->j_chkpt_bhs[i]);
    *batch_count = 0;
}

// One buffer of the oldest transaction's checkpoint list (list lock held);
// a non-zero result means the lock was dropped and the walk starts over,
// a negative one also reports a write error.
int process_buffer(jbd2_journal* journal, jbd2_journal_head* jh, int* batch_count,
                   jbd2_transaction_s* transaction)
{
    buffer_head* bh = jh2bh(jh);
    int ret = 0;

    if (buffer_locked(bh)) {
        // Once the list lock is down, others may remove this checkpoint, so the buffer needs its
        // own reference for the wait.
        get_bh(bh);
        spin_unlock(&journal->j_list_lock);
        wait_on_buffer(bh);
        __brelse(bh);
        ret = 1;
    } else if (jh->b_transaction != nullptr) {
        // Journalled again: its newer transaction must commit first.
        tid_t tid = jh->b_transaction->t_tid;
        transaction->t_chp_forced++;
        spin_unlock(&journal->j_list_lock);
        if (unlikely(journal->j_flags & JBD2_UNMOUNT))
            printk(KERN_ERR "JBD2: %s: Waiting for Godot: block %llu\n", journal->j_devname,
                   (unsigned long long)bh->b_blocknr);
        // The tid was copied under the list lock; after the unlock the newer transaction may no
        // longer be read through jh.
        jbd2_log_start_commit(journal, tid);
        jbd2_log_wait_commit(journal, tid);
        ret = 1;
    } else if (!buffer_dirty(bh)) {
        ret = 1;
        if (unlikely(buffer_write_io_error(bh)))
            ret = -EIO;
        // Already written in place, so the checkpoint ends here. The error flag is read first and
        // the buffer pinned, because the removal may free both the head's reference and the whole
        // transaction.
        get_bh(bh);
        __jbd2_journal_remove_checkpoint(jh);
        spin_unlock(&journal->j_list_lock);
        __brelse(bh);
    } else {
        get_bh(bh);
        J_ASSERT_BH(bh, !buffer_jwrite(bh));
        // The reference just taken now belongs to the batch and keeps the buffer until flush_batch
        // has submitted it.
        journal->j_chkpt_bhs[*batch_count] = bh;
        buffer_relink_io(jh);
        transaction->t_chp_written++;
        (*batch_count)++;
        // A full batch goes out at once, which needs the lock dropped and hence a restart.
        // Otherwise the result stays 0 and the lock stays held.
        if (*batch_count == JBD2_NR_BATCH) {
            spin_unlock(&journal->j_list_lock);
            flush_batch(journal, batch_count);
            ret = 1;
        }
    }
    return ret;
}

// Waits for the submitted in-place writes of a transaction (list lock
// held, dropped around waits).
int wait_cp_io(jbd2_journal* journal, jbd2_transaction_s* transaction)
{
    // With the lock down the transaction can be freed and its memory used for a new one at the
    // same address, so the pointer alone does not identify it.
    tid_t this_tid = transaction->t_tid;
    bool released = false;
    int ret = 0;

restart:
    if (journal->j_checkpoint_transactions != transaction || transaction->t_tid != this_tid)
        return ret;
    // released is tested first: once it is true the transaction is freed and its list must not be
    // read.
    while (!released && transaction->t_checkpoint_io_list) {
        jbd2_journal_head* jh = transaction->t_checkpoint_io_list;
        buffer_head* bh = jh2bh(jh);
        get_bh(bh);
        if (buffer_locked(bh)) {
            spin_unlock(&journal->j_list_lock);
            wait_on_buffer(bh);
            __brelse(bh);
            spin_lock(&journal->j_list_lock);
            goto restart;
        }
        // The buffer leaves the checkpoint even after a failed write; the error lives on in ret,
        // which survives the restarts, and makes the caller abort the journal instead of moving
        // the tail.
        if (unlikely(buffer_write_io_error(bh)))
            ret = -EIO;
        released = __jbd2_journal_remove_checkpoint(jh);
        __brelse(bh);
    }
    return ret;
}

}  // namespace

extern "C" {

// Takes off the reserve and then an eighth of the rest. With j_free at 1032 that is 1000, less
// 125, so 875; with 32 or fewer free it is 0.
int __jbd2_log_space_left(jbd2_journal* journal)
{
    int left = (int)journal->j_free;
    left -= MIN_LOG_RESERVED_BLOCKS;
    if (left <= 0)
        return 0;
    left -= left >> 3;
    return left;
}

// Entered and left with j_state_lock held for writing, though it is dropped on the way, so callers
// must recheck what they read under it before.
void __jbd2_log_wait_for_space(jbd2_journal* journal)
{
    int nblocks = jbd2_space_needed(journal);
    while (__jbd2_log_space_left(journal) < nblocks) {
        if (journal->j_flags & JBD2_ABORT)
            return;
        // The mutex can sleep and is taken before j_state_lock, with j_list_lock innermost, so the
        // state lock has to be given up first.
        write_unlock(&journal->j_state_lock);
        mutex_lock(&journal->j_checkpoint_mutex);

        // Someone else may have freed space while we slept.
        write_lock(&journal->j_state_lock);
        spin_lock(&journal->j_list_lock);
        nblocks = jbd2_space_needed(journal);
        int space_left = __jbd2_log_space_left(journal);
        if (space_left < nblocks) {
            bool chkpt = journal->j_checkpoint_transactions != nullptr;
            tid_t tid = 0;
            if (journal->j_committing_transaction)
                tid = journal->j_committing_transaction->t_tid;
            spin_unlock(&journal->j_list_lock);
            write_unlock(&journal->j_state_lock);
            if (chkpt) {
                // The result is not needed: the loop measures the space again and looks for an
                // abort.
                jbd2_log_do_checkpoint(journal);
            } else if (jbd2_cleanup_journal_tail(journal) == 0 || is_journal_aborted(journal)) {
                // The tail moved: space came back (or a refused flush
                // stopped the journal, which the loop finds).
            } else if (tid) {
                // The commit may want the checkpoint mutex itself.
                mutex_unlock(&journal->j_checkpoint_mutex);
                jbd2_log_wait_commit(journal, tid);
                write_lock(&journal->j_state_lock);
                // The mutex is already released on this path, so the unlock at the end of the loop
                // body must be skipped.
                continue;
            } else {
                printk(KERN_ERR "%s: needed %d blocks and only had %d space available\n", __func__, nblocks,
                       space_left);
                printk(KERN_ERR "%s: no way to get more journal space in %s\n", __func__, journal->j_devname);
                WARN_ON(1);
                jbd2_journal_abort(journal, 0);
            }
            write_lock(&journal->j_state_lock);
        } else {
            spin_unlock(&journal->j_list_lock);
        }
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
}

// Works on the oldest transaction alone, and needs j_checkpoint_mutex held, which
// __jbd2_update_log_tail insists on. If the tail can move straight away (result 0), no buffer
// needs writing.
int jbd2_log_do_checkpoint(jbd2_journal* journal)
{
    int result = jbd2_cleanup_journal_tail(journal);
    if (result <= 0)
        return result;

    result = 0;
    spin_lock(&journal->j_list_lock);
    jbd2_transaction_s* transaction = journal->j_checkpoint_transactions;
    if (transaction) {
        if (transaction->t_chp_time == 0)
            transaction->t_chp_time = jiffies;
        tid_t this_tid = transaction->t_tid;
    restart:
        // The lock was dropped before a restart, so the transaction may be gone or its address
        // reused; then there is nothing left to do for it.
        if (journal->j_checkpoint_transactions == transaction && transaction->t_tid == this_tid) {
            int batch_count = 0;
            int retry = 0;
            // The list head is taken afresh each time: a 0 from process_buffer means that it moved
            // the buffer to the I/O list, so the loop advances.
            while (!retry && transaction->t_checkpoint_list) {
                retry = process_buffer(journal, transaction->t_checkpoint_list, &batch_count, transaction);
                if (retry < 0 && !result)
                    result = retry;
                // A set retry promises that the list lock is down, so it is released here before
                // leaving the loop.
                if (!retry && need_resched()) {
                    spin_unlock(&journal->j_list_lock);
                    retry = 1;
                    break;
                }
            }
            // A partial batch also forces a restart. The next round then finds the checkpoint list
            // empty and no batch, and falls through to wait_cp_io.
            if (batch_count) {
                if (!retry) {
                    spin_unlock(&journal->j_list_lock);
                    retry = 1;
                }
                flush_batch(journal, &batch_count);
            }
            if (retry) {
                cond_resched();
                spin_lock(&journal->j_list_lock);
                goto restart;
            }
            // All written or submitted: wait for the writes.
            int err = wait_cp_io(journal, transaction);
            if (!result)
                result = err;
        }
    }
    spin_unlock(&journal->j_list_lock);

    // After a write error the tail stays put, so the log keeps the copies. Otherwise a 1 from the
    // tail update, meaning no move, is returned as 0.
    if (result < 0)
        jbd2_journal_abort(journal, result);
    else
        result = jbd2_cleanup_journal_tail(journal);
    return result < 0 ? result : 0;
}

// Finds the oldest transaction whose log blocks are still needed: checkpointing, then committing,
// then running. The last has no log start yet, so j_head serves. Returns non-zero if the tail can
// advance: oldest tid 12 against tail sequence 10 gives 1, 10 against 10 gives 0.
int jbd2_journal_get_log_tail(jbd2_journal* journal, tid_t* tid, unsigned long* block)
{
    read_lock_guard state_guard(&journal->j_state_lock);
    spin_lock_guard list_guard(&journal->j_list_lock);
    jbd2_transaction_s* transaction = journal->j_checkpoint_transactions;
    if (transaction) {
        *tid = transaction->t_tid;
        *block = transaction->t_log_start;
    } else if ((transaction = journal->j_committing_transaction) != nullptr) {
        *tid = transaction->t_tid;
        *block = transaction->t_log_start;
    } else if ((transaction = journal->j_running_transaction) != nullptr) {
        *tid = transaction->t_tid;
        *block = journal->j_head;
    } else {
        *tid = journal->j_transaction_sequence;
        *block = journal->j_head;
    }
    return tid_gt(*tid, journal->j_tail_sequence);
}

// Returns 0 when the tail moved and 1 when there was nothing to move or the journal is aborted.
// Call it with j_checkpoint_mutex held.
int jbd2_cleanup_journal_tail(jbd2_journal* journal)
{
    if (is_journal_aborted(journal))
        return 1;
    tid_t first_tid;
    unsigned long blocknr;
    if (!jbd2_journal_get_log_tail(journal, &first_tid, &blocknr))
        return 1;
    J_ASSERT(blocknr != 0);

    // The in-place writes that free this space must be durable before the
    // superblock stops pointing at their log copies.  A disk that refused
    // may lack them: the log keeps them, and the journal stops, as at a
    // failed write of its superblock.
    if (journal->j_flags & JBD2_BARRIER) {
        int flushed = blkdev_issue_flush(journal->j_fs_dev, GFP_KERNEL, nullptr);
        if (flushed) {
            jbd2_journal_abort(journal, flushed);
            return 1;
        }
    }

    __jbd2_update_log_tail(journal, first_tid, blocknr);
    return 0;
}

void __jbd2_update_log_tail(jbd2_journal* journal, tid_t tid, unsigned long block)
{
    BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
    // The superblock goes out before the space is counted as free. Were the blocks reused first, a
    // crash could leave it pointing at overwritten log.
    jbd2_journal_update_sb_log_tail(journal, tid, block, JBD2_WRITE_FUA);

    write_lock_guard g(&journal->j_state_lock);
    // The log is circular, so the new tail may lie below the old one. With j_first 1, j_last 1001,
    // tail 900 and block 100, the unsigned difference wraps and adding 1000 brings it to 200.
    unsigned long freed = block - journal->j_tail;
    if (block < journal->j_tail)
        freed += journal->j_last - journal->j_first;
    journal->j_free += freed;
    journal->j_tail_sequence = tid;
    journal->j_tail = block;
}

void jbd2_update_log_tail(jbd2_journal* journal, tid_t tid, unsigned long block)
{
    mutex_guard g(&journal->j_checkpoint_mutex);
    // Commit picks its tid before taking the mutex, and a checkpoint may have moved the tail
    // further since; the test keeps it from going back.
    if (tid_gt(tid, journal->j_tail_sequence))
        __jbd2_update_log_tail(journal, tid, block);
}

// Called with j_list_lock held. Frees buffers already written in place across the checkpoint
// transactions and returns how many, stopping early when a reschedule is due.
int __jbd2_journal_clean_checkpoint_list(jbd2_journal* journal)
{
    int ret = 0;
    bool released;
    jbd2_transaction_s* transaction = journal->j_checkpoint_transactions;
    if (!transaction)
        return 0;
    jbd2_transaction_s* last_transaction = transaction->t_cpprev;
    jbd2_transaction_s* next_transaction = transaction;
    do {
        transaction = next_transaction;
        // Read now because cleaning may free the transaction. After that its pointer is just
        // compared with last_transaction, which is also fixed beforehand.
        next_transaction = transaction->t_cpnext;
        ret += clean_one_cp_list(transaction->t_checkpoint_list, &released);
        if (need_resched())
            return ret;
        // The first list's last buffer took the transaction with it, so its I/O list no longer
        // exists. The continue still runs the loop test.
        if (released)
            continue;
        ret += clean_one_cp_list(transaction->t_checkpoint_io_list, &released);
        if (need_resched())
            return ret;
    } while (transaction != last_transaction);
    return ret;
}

// Called with the list lock held. Returns 1 if this was the last buffer of a finished transaction,
// which is then freed and must not be used again by the caller.
int __jbd2_journal_remove_checkpoint(jbd2_journal_head* jh)
{
    jbd2_transaction_s* transaction = jh->b_cp_transaction;
    if (!transaction)
        return 0;
    jbd2_journal* journal = transaction->t_journal;

    buffer_unlink(jh);
    jh->b_cp_transaction = nullptr;
    // Puts the reference taken by __jbd2_journal_insert_checkpoint. The head may go with it, so
    // transaction and journal were fetched beforehand.
    jbd2_journal_put_journal_head(jh);

    if (transaction->t_checkpoint_list != nullptr || transaction->t_checkpoint_io_list != nullptr)
        return 0;
    // The commit still owns a transaction that is not finished.
    if (transaction->t_state != T_FINISHED)
        return 0;

    // Turns the start stamp set by the first checkpoint pass into the elapsed time; zero means no
    // pass ever began.
    if (transaction->t_chp_time)
        transaction->t_chp_time = jbd2_time_diff(transaction->t_chp_time, jiffies);
    __jbd2_journal_drop_transaction(journal, transaction);
    jbd2_journal_free_transaction(transaction);
    wake_up(&journal->j_wait_logspace);
    return 1;
}

void __jbd2_journal_insert_checkpoint(jbd2_journal_head* jh, jbd2_transaction_s* transaction)
{
    J_ASSERT_JH(jh, buffer_dirty(jh2bh(jh)) || buffer_jbddirty(jh2bh(jh)));
    // A head has one set of checkpoint links, so it can be in one checkpoint at a time; commit
    // removes the older one before inserting.
    J_ASSERT_JH(jh, jh->b_cp_transaction == nullptr);

    // The checkpoint's own reference.
    jbd2_journal_grab_journal_head(jh2bh(jh));
    jh->b_cp_transaction = transaction;
    if (!transaction->t_checkpoint_list) {
        jh->b_cpnext = jh->b_cpprev = jh;
    } else {
        jh->b_cpnext = transaction->t_checkpoint_list;
        jh->b_cpprev = transaction->t_checkpoint_list->b_cpprev;
        jh->b_cpprev->b_cpnext = jh;
        jh->b_cpnext->b_cpprev = jh;
    }
    transaction->t_checkpoint_list = jh;
}

// Takes the transaction off the journal's checkpoint ring but does not free it; callers do that
// next. A null t_cpnext means it was not linked.
void __jbd2_journal_drop_transaction(jbd2_journal* journal, jbd2_transaction_s* transaction)
{
    if (transaction->t_cpnext) {
        transaction->t_cpnext->t_cpprev = transaction->t_cpprev;
        transaction->t_cpprev->t_cpnext = transaction->t_cpnext;
        if (journal->j_checkpoint_transactions == transaction)
            journal->j_checkpoint_transactions = transaction->t_cpnext;
        // Still equal after stepping on means it was alone in the ring.
        if (journal->j_checkpoint_transactions == transaction)
            journal->j_checkpoint_transactions = nullptr;
    }
    // The caller is about to free the transaction, so nothing may still hang on it: no buffers, no
    // open handles, and no journal pointer as running or committing.
    J_ASSERT(transaction->t_state == T_FINISHED);
    J_ASSERT(transaction->t_buffers == nullptr);
    J_ASSERT(transaction->t_forget == nullptr);
    J_ASSERT(transaction->t_iobuf_list == nullptr);
    J_ASSERT(transaction->t_shadow_list == nullptr);
    J_ASSERT(transaction->t_log_list == nullptr);
    J_ASSERT(transaction->t_checkpoint_list == nullptr);
    J_ASSERT(transaction->t_checkpoint_io_list == nullptr);
    J_ASSERT(atomic_read(&transaction->t_updates) == 0);
    J_ASSERT(journal->j_committing_transaction != transaction);
    J_ASSERT(journal->j_running_transaction != transaction);
}

}  // extern "C"
