// Handles and transactions: starting, extending, restarting and stopping
// handles, the barrier that holds off all updates, write/create/undo
// access with the frozen copy that protects a buffer being committed,
// dirtying and forgetting metadata, ordered-data inodes; and the filing of
// journal heads on their transaction's lists, page invalidation and page
// release.
#include "jbd2_internal.h"
#include <drelm/slab.h>
#include <drelm/genhd.h>
#include <drelm/pagemap.h>
#include <drelm/backing-dev.h>
#include <drelm/hrtimer.h>
#include <drelm/timekeeping.h>
#include <drelm/highmem.h>
#include <drelm/string.h>

namespace {

// Installs a new running transaction (state lock held for writing).
jbd2_transaction_s* jbd2_get_transaction(jbd2_journal* journal, jbd2_transaction_s* transaction)
{
    // The caller allocated the transaction zeroed, so what is not set here starts as null or zero.
    // The tid is taken and the counter moved on under the state lock held for writing, so two
    // transactions cannot draw the same one.
    transaction->t_journal = journal;
    transaction->t_state = T_RUNNING;
    transaction->t_start_time = ktime_to_ns(ktime_get());
    transaction->t_tid = journal->j_transaction_sequence++;
    transaction->t_expires = jiffies + journal->j_commit_interval;
    spin_lock_init(&transaction->t_handle_lock);
    atomic_set(&transaction->t_updates, 0);
    atomic_set(&transaction->t_outstanding_credits, 0);
    atomic_set(&transaction->t_handle_count, 0);
    INIT_LIST_HEAD(&transaction->t_inode_list);
    INIT_LIST_HEAD(&transaction->t_private_list);

    // Arms the timer that wakes the commit thread once the transaction is old; round_jiffies_up
    // rounds later, not earlier, so that t_expires has passed when it fires.
    mod_timer(&journal->j_commit_timer, round_jiffies_up(transaction->t_expires));

    J_ASSERT(journal->j_running_transaction == nullptr);
    journal->j_running_transaction = transaction;
    transaction->t_max_wait = 0;
    transaction->t_start = jiffies;
    return transaction;
}

// Attaches a handle to the running transaction, creating one if needed,
// waiting for barriers, locked transactions and log space.
int start_this_handle(jbd2_journal* journal, jbd2_journal_handle* handle, gfp_t gfp_mask)
{
    jbd2_transaction_s* transaction;
    jbd2_transaction_s* new_transaction = nullptr;
    int nblocks = handle->h_buffer_credits;

    // A request above the limit would not fit even an empty transaction and would wait below
    // without end.
    if (nblocks > journal->j_max_transaction_buffers) {
        printk(KERN_ERR "JBD2: %s wants too many credits (%d > %d)\n", current->exe_name, nblocks,
               journal->j_max_transaction_buffers);
        return -ENOSPC;
    }

alloc_transaction:
    if (!journal->j_running_transaction) {
        // Allocated with no lock held, since the allocation may sleep. It is only a candidate:
        // another task may install its own first, and then this one is freed on the way out.
        new_transaction = static_cast<jbd2_transaction_s*>(kmem_cache_zalloc(jbd2_transaction_cache, gfp_mask));
        if (!new_transaction) {
            // Callers that may not recurse into the filesystem keep trying.
            if ((gfp_mask & GFP_CAN_FS) == 0) {
                congestion_wait(0 /* asynchronous queue */, HZ / 50);
                goto alloc_transaction;
            }
            return -ENOMEM;
        }
    }

// The waits below drop j_state_lock and come back here, because the running transaction, the
// barrier and the abort state may have changed meanwhile.
repeat:
    read_lock(&journal->j_state_lock);
    BUG_ON(journal->j_flags & JBD2_UNMOUNT);
    if (is_journal_aborted(journal) || (journal->j_errno != 0 && !(journal->j_flags & JBD2_ACK_ERR))) {
        read_unlock(&journal->j_state_lock);
        jbd2_journal_free_transaction(new_transaction);
        return -EROFS;
    }

    // Updates are locked out by a barrier.
    if (journal->j_barrier_count) {
        read_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_transaction_locked, journal->j_barrier_count == 0);
        goto repeat;
    }

    if (!journal->j_running_transaction) {
        read_unlock(&journal->j_state_lock);
        if (!new_transaction)
            goto alloc_transaction;
        // The read lock was dropped to take the write lock, so both conditions are tested again;
        // if either changed, new_transaction is kept for the next round or freed on exit.
        write_lock(&journal->j_state_lock);
        if (!journal->j_running_transaction && !journal->j_barrier_count) {
            jbd2_get_transaction(journal, new_transaction);
            new_transaction = nullptr;
        }
        write_unlock(&journal->j_state_lock);
        goto repeat;
    }

    transaction = journal->j_running_transaction;

    // The commit is waiting for this transaction's handles: wait for it.
    if (transaction->t_state == T_LOCKED) {
        DEFINE_WAIT(wait);
        prepare_to_wait(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
        read_unlock(&journal->j_state_lock);
        schedule();
        finish_wait(&journal->j_wait_transaction_locked, &wait);
        goto repeat;
    }

    {
        // Added first and tested on the sum, so two handles cannot both take the last credits.
        // With a limit of 100 and 95 outstanding, two requests for 4 reach 99 and 103; the second
        // takes its 4 back and waits.
        int needed = atomic_add_return(nblocks, &transaction->t_outstanding_credits);
        if (needed > journal->j_max_transaction_buffers) {
            // This transaction is full: have it committed and wait.
            DEFINE_WAIT(wait);
            atomic_sub(nblocks, &transaction->t_outstanding_credits);
            prepare_to_wait(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
            tid_t tid = transaction->t_tid;
            bool need_to_start = !tid_geq(journal->j_commit_request, tid);
            read_unlock(&journal->j_state_lock);
            if (need_to_start)
                jbd2_log_start_commit(journal, tid);
            schedule();
            finish_wait(&journal->j_wait_transaction_locked, &wait);
            goto repeat;
        }
    }

    if (__jbd2_log_space_left(journal) < jbd2_space_needed(journal)) {
        // The credits go back because the jump to repeat adds them again. Space is tested a second
        // time under the write lock, since some may have been freed while no lock was held.
        atomic_sub(nblocks, &transaction->t_outstanding_credits);
        read_unlock(&journal->j_state_lock);
        write_lock(&journal->j_state_lock);
        if (__jbd2_log_space_left(journal) < jbd2_space_needed(journal))
            __jbd2_log_wait_for_space(journal);
        write_unlock(&journal->j_state_lock);
        goto repeat;
    }

    // The read lock is kept from the barrier test until t_updates counts the handle.
    // jbd2_journal_lock_updates raises the barrier under the write lock, so it either stops this
    // handle or sees it in t_updates.
    handle->h_transaction = transaction;
    handle->h_requested_credits = nblocks;
    handle->h_start_jiffies = jiffies;
    atomic_inc(&transaction->t_updates);
    atomic_inc(&transaction->t_handle_count);
    read_unlock(&journal->j_state_lock);
    jbd2_journal_free_transaction(new_transaction);
    return 0;
}

// Moves a journal head between its transaction's circular lists.
void blist_add_buffer(jbd2_journal_head** list, jbd2_journal_head* jh)
{
    // An empty list is a null pointer and a single entry links to itself. *list names the first
    // entry and its b_tprev the last, so a new entry goes to the end without a walk.
    if (!*list) {
        jh->b_tnext = jh->b_tprev = jh;
        *list = jh;
    } else {
        jbd2_journal_head* first = *list;
        jbd2_journal_head* last = first->b_tprev;
        jh->b_tprev = last;
        jh->b_tnext = first;
        last->b_tnext = first->b_tprev = jh;
    }
}

void blist_del_buffer(jbd2_journal_head** list, jbd2_journal_head* jh)
{
    // When the head leaves, the next entry becomes the head; if that is jh again, it was the only
    // one and the list becomes null. The two link updates below then merely write to jh itself.
    if (*list == jh) {
        *list = jh->b_tnext;
        if (*list == jh)
            *list = nullptr;
    }
    jh->b_tprev->b_tnext = jh->b_tnext;
    jh->b_tnext->b_tprev = jh->b_tprev;
}

// The list of the transaction that a list kind names.
jbd2_journal_head** transaction_list(jbd2_transaction_s* transaction, unsigned jlist)
{
    switch (jlist) {
    case BJ_Metadata:
        return &transaction->t_buffers;
    case BJ_Forget:
        return &transaction->t_forget;
    case BJ_IO:
        return &transaction->t_iobuf_list;
    case BJ_Shadow:
        return &transaction->t_shadow_list;
    case BJ_LogCtl:
        return &transaction->t_log_list;
    case BJ_Reserved:
        return &transaction->t_reserved_list;
    default:
        return nullptr;
    }
}

// Gets write access; with force_copy a frozen copy is always made for a
// buffer the committing transaction owns (undo access).
int do_get_write_access(jbd2_journal_handle* handle, jbd2_journal_head* jh, int force_copy)
{
    // Three outcomes: the buffer is already with this transaction; it is free and gets filed on
    // BJ_Reserved; or the committing transaction owns it and b_next_transaction books it for this
    // one, with a frozen copy if the commit still needs the contents. After a wait or a successful
    // allocation the state is examined again from repeat.
    if (is_handle_aborted(handle))
        return -EROFS;

    jbd2_transaction_s* transaction = handle->h_transaction;
    jbd2_journal* journal = transaction->t_journal;
    buffer_head* bh;
    char* frozen_buffer = nullptr;
    bool need_copy = false;
    int error;

repeat:
    bh = jh2bh(jh);

    // A buffer written behind the journal's back becomes journal-dirty, so
    // that it is not written in place before this transaction commits.
    lock_buffer(bh);
    jbd_lock_bh_state(bh);
    if (buffer_dirty(bh)) {
        if (jh->b_transaction) {
            J_ASSERT_JH(jh, jh->b_transaction == transaction ||
                                jh->b_transaction == journal->j_committing_transaction);
            if (jh->b_next_transaction)
                J_ASSERT_JH(jh, jh->b_next_transaction == transaction);
            jbd2_warn_dirty_buffer(bh);
        }
        clear_buffer_dirty(bh);
        set_buffer_jbddirty(bh);
    }
    unlock_buffer(bh);

    error = -EROFS;
    if (is_handle_aborted(handle)) {
        jbd_unlock_bh_state(bh);
        goto out;
    }
    error = 0;

    // Already ours, now or next.
    if (jh->b_transaction == transaction || jh->b_next_transaction == transaction)
        goto done;

    // Cleared for the new transaction, so that its first jbd2_journal_dirty_metadata charges a
    // credit to the handle.
    jh->b_modified = 0;

    // A frozen copy already holds what the commit will log, so the buffer itself may be changed at
    // once and only has to be booked for this transaction.
    if (jh->b_frozen_data) {
        J_ASSERT_JH(jh, jh->b_next_transaction == nullptr);
        jh->b_next_transaction = transaction;
        goto done;
    }

    if (jh->b_transaction && jh->b_transaction != transaction) {
        J_ASSERT_JH(jh, jh->b_next_transaction == nullptr);
        J_ASSERT_JH(jh, jh->b_transaction == journal->j_committing_transaction);

        // Its contents are being written to the log right now: wait
        // until that write is done.
        if (jh->b_jlist == BJ_Shadow) {
            bit_wait_entry wait;
            jbd2_init_bit_wait(&wait, &bh->b_state, BH_Unshadow);
            wait_queue_head* wqh = bit_waitqueue(&bh->b_state, BH_Unshadow);
            // The state lock must be free during the wait. The list is tested again after
            // queueing, so a wake-up on BH_Unshadow is not missed, and then the whole state is
            // read anew.
            jbd_unlock_bh_state(bh);
            for (;;) {
                prepare_to_wait(wqh, &wait.wait, TASK_UNINTERRUPTIBLE);
                if (jh->b_jlist != BJ_Shadow)
                    break;
                schedule();
            }
            finish_wait(wqh, &wait.wait);
            goto repeat;
        }

        // The committing transaction must log the contents it saw: keep
        // them in a frozen copy while this transaction changes the buffer.
        if (jh->b_jlist != BJ_Forget || force_copy) {
            // The allocation may sleep and so cannot run under the state lock. The memory is kept
            // in frozen_buffer across the jump, used if the copy is still needed, and freed at out
            // if not.
            if (!frozen_buffer) {
                jbd_unlock_bh_state(bh);
                frozen_buffer = static_cast<char*>(jbd2_alloc(jh2bh(jh)->b_size, GFP_NOFS));
                if (!frozen_buffer) {
                    printk(KERN_EMERG "%s: OOM for frozen_buffer\n", __func__);
                    jbd_lock_bh_state(bh);
                    error = -ENOMEM;
                    goto done;
                }
                goto repeat;
            }
            jh->b_frozen_data = frozen_buffer;
            frozen_buffer = nullptr;
            need_copy = true;
        }
        // The buffer stays on the committing transaction's list; __jbd2_journal_refile_buffer
        // moves it over when that commit lets go of it.
        jh->b_next_transaction = transaction;
    }

    if (!jh->b_transaction) {
        J_ASSERT_JH(jh, !jh->b_next_transaction);
        spin_lock(&journal->j_list_lock);
        __jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
        spin_unlock(&journal->j_list_lock);
    }

done:
    if (need_copy) {
        J_EXPECT_JH(jh, buffer_uptodate(jh2bh(jh)), "Possible IO failure.\n");
        char* source = jh2bh(jh)->b_data;
        // The trigger runs before the copy, so that whatever it changes in the data is in the
        // frozen copy too. The triggers are kept with the copy, since b_triggers may be replaced
        // for the live buffer.
        jbd2_buffer_frozen_trigger(jh, source, jh->b_triggers);
        memcpy(jh->b_frozen_data, source, jh2bh(jh)->b_size);
        jh->b_frozen_triggers = jh->b_triggers;
    }
    jbd_unlock_bh_state(bh);

    // The block is journalled again: an old revoke must not hide it.
    jbd2_journal_cancel_revoke(handle, jh);

out:
    if (unlikely(frozen_buffer))
        jbd2_free(frozen_buffer, bh->b_size);
    return error;
}

// Hands a truncated buffer to a transaction's forget list (when it still
// has an older checkpoint to end) or releases it from the journal.
int dispose_buffer(jbd2_journal_head* jh, jbd2_transaction_s* transaction)
{
    // Returns 1 after unfiling and 0 when the buffer goes on BJ_Forget. The older checkpoint must
    // be held until this transaction commits: were the truncation lost in a crash, the block's
    // logged contents would still be wanted.
    buffer_head* bh = jh2bh(jh);
    if (jh->b_cp_transaction) {
        __jbd2_journal_temp_unlink_buffer(jh);
        // Not to be written in place any more.
        clear_buffer_dirty(bh);
        __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
        return 0;
    }
    __jbd2_journal_unfile_buffer(jh);
    return 1;
}

// Detaches a buffer of a truncated page from the journal; 1 when its page
// may be freed, 0 when not, -EBUSY when a committing transaction owns it
// and the page is only partly truncated.
int journal_unmap_buffer(jbd2_journal* journal, buffer_head* bh, bool partial_page)
{
    int may_free = 1;
    jbd2_journal_head* jh;
    jbd2_transaction_s* transaction;

    if (!buffer_jbd(bh))
        goto zap_buffer_unlocked;

    write_lock(&journal->j_state_lock);
    jbd_lock_bh_state(bh);
    spin_lock(&journal->j_list_lock);

    // buffer_jbd was tested without the locks, so the journal head may be gone by now.
    jh = jbd2_journal_grab_journal_head(bh);
    if (!jh)
        goto zap_buffer_no_jh;

    transaction = jh->b_transaction;
    if (transaction == nullptr) {
        // Only an older checkpoint holds it.
        if (!jh->b_cp_transaction || !buffer_dirty(bh))
            goto zap_buffer;
        // The checkpoint's hold has to pass to a transaction that commits no earlier than the
        // truncation's record: the running one if it exists, else the committing one. With
        // neither, no commit is left to wait for.
        if (journal->j_running_transaction) {
            may_free = dispose_buffer(jh, journal->j_running_transaction);
        } else if (journal->j_committing_transaction) {
            may_free = dispose_buffer(jh, journal->j_committing_transaction);
        } else {
            clear_buffer_jbddirty(bh);
        }
        goto zap_buffer;
    } else if (transaction == journal->j_committing_transaction) {
        // Taken out of its page already (the tail page of a truncation is
        // invalidated twice), and held by the commit only to end an older
        // checkpoint: nothing of it is left to wait for.
        if (jh->b_jlist == BJ_Forget && !buffer_mapped(bh) && !buffer_jbddirty(bh) && !buffer_dirty(bh)) {
            jbd2_journal_put_journal_head(jh);
            spin_unlock(&journal->j_list_lock);
            jbd_unlock_bh_state(bh);
            write_unlock(&journal->j_state_lock);
            return 0;
        }
        // The commit would take away the mapping of a freed buffer later, which does not suit a
        // page that stays partly in use, so the caller has to come back after the commit.
        if (partial_page) {
            jbd2_journal_put_journal_head(jh);
            spin_unlock(&journal->j_list_lock);
            jbd_unlock_bh_state(bh);
            write_unlock(&journal->j_state_lock);
            return -EBUSY;
        }
        // The commit clears the buffer's mapping once it is done.
        set_buffer_freed(bh);
        // A journal-dirty buffer is booked for the running transaction; refiling then sends it to
        // BJ_Forget because of the freed mark.
        if (journal->j_running_transaction && buffer_jbddirty(bh))
            jh->b_next_transaction = journal->j_running_transaction;
        jbd2_journal_put_journal_head(jh);
        spin_unlock(&journal->j_list_lock);
        jbd_unlock_bh_state(bh);
        write_unlock(&journal->j_state_lock);
        return 0;
    } else {
        J_ASSERT_JH(jh, transaction == journal->j_running_transaction);
        may_free = dispose_buffer(jh, transaction);
    }

zap_buffer:
    // If the buffer is dirtied again, jbd2_journal_dirty_metadata must charge a credit anew; a
    // stale 1 would let it pass uncharged.
    jh->b_modified = 0;
    jbd2_journal_put_journal_head(jh);
zap_buffer_no_jh:
    spin_unlock(&journal->j_list_lock);
    jbd_unlock_bh_state(bh);
    write_unlock(&journal->j_state_lock);
zap_buffer_unlocked:
    // From here on the buffer stands for no block: with the dirty and mapped bits and b_bdev gone,
    // write-back cannot put it over a block that may get a new owner.
    clear_buffer_dirty(bh);
    J_ASSERT_BH(bh, !buffer_jbddirty(bh));
    clear_buffer_mapped(bh);
    clear_buffer_req(bh);
    clear_buffer_new(bh);
    clear_buffer_delay(bh);
    clear_buffer_unwritten(bh);
    bh->b_bdev = nullptr;
    return may_free;
}

// Drops the checkpoint hold of a clean buffer that no transaction owns.
void journal_try_to_free_buffer(jbd2_journal* journal, buffer_head* bh)
{
    // Needs the buffer's state lock and a journal head, both provided by
    // jbd2_journal_try_to_free_buffers. A dirty or locked buffer may not have reached its place on
    // disk, so the checkpoint must go on holding it.
    jbd2_journal_head* jh = bh2jh(bh);
    if (buffer_locked(bh) || buffer_dirty(bh))
        return;
    if (jh->b_next_transaction != nullptr)
        return;
    spin_lock_guard g(&journal->j_list_lock);
    if (jh->b_cp_transaction != nullptr && jh->b_transaction == nullptr)
        __jbd2_journal_remove_checkpoint(jh);
}

}  // namespace

extern "C" {

void jbd2_warn_dirty_buffer(buffer_head* bh)
{
    char b[BDEVNAME_SIZE];
    printk(KERN_WARNING
           "JBD2: Spotted dirty metadata buffer (dev = %s, blocknr = %llu). There's a risk of filesystem "
           "corruption in case of system crash.\n",
           bdevname(bh->b_bdev, b), (unsigned long long)bh->b_blocknr);
}

void jbd2_buffer_frozen_trigger(jbd2_journal_head* jh, void* mapped_data, jbd2_buffer_trigger_type* triggers)
{
    buffer_head* bh = jh2bh(jh);
    if (!triggers || !triggers->t_frozen)
        return;
    triggers->t_frozen(triggers, bh, mapped_data, bh->b_size);
}

void jbd2_buffer_abort_trigger(jbd2_journal_head* jh, jbd2_buffer_trigger_type* triggers)
{
    if (!triggers || !triggers->t_abort)
        return;
    triggers->t_abort(triggers, jh2bh(jh));
}

// ---------------------------------------------------------------------------
// Handles.

jbd2_journal_handle* jbd2__journal_start(jbd2_journal* journal, int nblocks, gfp_t gfp_mask, unsigned int type,
                                         unsigned int line_no)
{
    if (!journal)
        return ERR_PTR(-EROFS);

    jbd2_journal_handle* handle = journal_current_handle();
    // A nested start shares the task's open handle and counts it in h_ref. nblocks is ignored
    // then, so the outer start must have reserved for the inner work too, or the handle must be
    // extended.
    if (handle) {
        J_ASSERT(handle->h_transaction->t_journal == journal);
        handle->h_ref++;
        return handle;
    }

    handle = jbd2_alloc_handle(GFP_NOFS);
    if (!handle)
        return ERR_PTR(-ENOMEM);
    handle->h_buffer_credits = nblocks;
    handle->h_ref = 1;

    current->journal_info = handle;
    int err = start_this_handle(journal, handle, gfp_mask);
    if (err < 0) {
        // journal_info has to be cleared along with the free, or a later start in this task would
        // take the freed handle for an open one.
        jbd2_free_handle(handle);
        current->journal_info = nullptr;
        return ERR_PTR(err);
    }
    handle->h_flags = (handle->h_flags & ~(JBD2_HANDLE_TYPE_MASK | JBD2_HANDLE_LINE_MASK)) |
                      ((type << JBD2_HANDLE_TYPE_SHIFT) & JBD2_HANDLE_TYPE_MASK) |
                      ((line_no << JBD2_HANDLE_LINE_SHIFT) & JBD2_HANDLE_LINE_MASK);
    return handle;
}

jbd2_journal_handle* jbd2_journal_start(jbd2_journal* journal, int nblocks)
{
    return jbd2__journal_start(journal, nblocks, GFP_NOFS, 0, 0);
}

// Returns 0 when the credits were added, 1 when there is no room or the transaction is no longer
// running, -EIO when the handle is aborted. It does not wait: the open handle itself holds up the
// commit that would make room, so on 1 a caller can restart instead.
int jbd2_journal_extend(jbd2_journal_handle* handle, int nblocks)
{
    if (is_handle_aborted(handle))
        return -EIO;

    jbd2_transaction_s* transaction = handle->h_transaction;
    jbd2_journal* journal = transaction->t_journal;
    int result = 1;

    read_lock(&journal->j_state_lock);
    if (transaction->t_state == T_RUNNING) {
        spin_lock(&transaction->t_handle_lock);
        int wanted = atomic_read(&transaction->t_outstanding_credits) + nblocks;
        if (wanted <= journal->j_max_transaction_buffers && wanted <= __jbd2_log_space_left(journal)) {
            handle->h_buffer_credits += nblocks;
            handle->h_requested_credits += nblocks;
            atomic_add(nblocks, &transaction->t_outstanding_credits);
            result = 0;
        }
        spin_unlock(&transaction->t_handle_lock);
    }
    read_unlock(&journal->j_state_lock);
    return result;
}

// Leaves the transaction and joins whichever is running next with nblocks credits. What was done
// so far may commit apart from what follows, so the caller must have left its metadata consistent.
// An already aborted handle returns 0 and is left as it was.
int jbd2__journal_restart(jbd2_journal_handle* handle, int nblocks, gfp_t gfp_mask)
{
    if (is_handle_aborted(handle))
        return 0;

    jbd2_transaction_s* transaction = handle->h_transaction;
    jbd2_journal* journal = transaction->t_journal;

    J_ASSERT(atomic_read(&transaction->t_updates) > 0);
    J_ASSERT(journal_current_handle() == handle);

    read_lock(&journal->j_state_lock);
    spin_lock(&transaction->t_handle_lock);
    // h_buffer_credits is what was left unused; the used credits stay counted in the transaction,
    // for the buffers it will log.
    atomic_sub(handle->h_buffer_credits, &transaction->t_outstanding_credits);
    if (atomic_dec_and_test(&transaction->t_updates))
        wake_up(&journal->j_wait_updates);
    tid_t tid = transaction->t_tid;
    spin_unlock(&transaction->t_handle_lock);
    bool need_to_start = !tid_geq(journal->j_commit_request, tid);
    read_unlock(&journal->j_state_lock);
    if (need_to_start)
        jbd2_log_start_commit(journal, tid);

    handle->h_buffer_credits = nblocks;
    int ret = start_this_handle(journal, handle, gfp_mask);
    if (ret) {
        // The handle belongs to no transaction any more: it stays aborted
        // and its stop only frees it.
        handle->h_transaction = nullptr;
        handle->h_flags |= JBD2_HANDLE_ABORTED;
    }
    return ret;
}

int jbd2_journal_restart(jbd2_journal_handle* handle, int nblocks)
{
    return jbd2__journal_restart(handle, nblocks, GFP_NOFS);
}

// Stops of a nested handle only drop h_ref until the last one. That one may delay a synchronous
// caller, returns the unused credits, may ask for a commit, drops t_updates and may wait, in that
// order. Waiting before t_updates is dropped would deadlock, as the commit waits for open handles.
int jbd2_journal_stop(jbd2_journal_handle* handle)
{
    jbd2_transaction_s* transaction = handle->h_transaction;
    J_ASSERT(journal_current_handle() == handle);

    if (!transaction) {
        // A restart that could not attach the handle again.
        if (--handle->h_ref > 0)
            return -EROFS;
        current->journal_info = nullptr;
        jbd2_free_handle(handle);
        return -EROFS;
    }

    jbd2_journal* journal = transaction->t_journal;
    int err;
    if (is_handle_aborted(handle)) {
        err = -EIO;
    } else {
        J_ASSERT(atomic_read(&transaction->t_updates) > 0);
        err = 0;
    }

    if (--handle->h_ref > 0)
        return err;

    // A synchronous writer that is not the last one waits a little, so
    // that other synchronous writers can join the transaction.
    pid_t pid = current->tid;
    if (handle->sync() && journal->j_last_sync_writer != pid) {
        journal->j_last_sync_writer = pid;
        read_lock(&journal->j_state_lock);
        u64 commit_time = journal->j_average_commit_time;
        read_unlock(&journal->j_state_lock);
        u64 trans_time = ktime_to_ns(ktime_get()) - transaction->t_start_time;
        // The factor 1000 brings the batch times to the nanoseconds of ktime_to_ns. With a minimum
        // of 0, a maximum of 15000 and an average commit of 20,000,000 ns, commit_time is capped
        // at 15,000,000; a transaction 4,000,000 ns old is younger, so the task sleeps 15,000,000
        // ns from now.
        u64 min_t = 1000ull * journal->j_min_batch_time;
        u64 max_t = 1000ull * journal->j_max_batch_time;
        if (commit_time < min_t)
            commit_time = min_t;
        if (commit_time > max_t)
            commit_time = max_t;
        if (trans_time < commit_time) {
            ktime_t expires = ktime_add_ns(ktime_get(), commit_time);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&expires, HRTIMER_MODE_ABS);
        }
    }

    if (handle->sync())
        transaction->t_synchronous_commit = 1;
    current->journal_info = nullptr;
    atomic_sub(handle->h_buffer_credits, &transaction->t_outstanding_credits);

    bool wait_for_commit = false;
    if (handle->sync() ||
        atomic_read(&transaction->t_outstanding_credits) > journal->j_max_transaction_buffers ||
        time_after_eq(jiffies, transaction->t_expires)) {
        // The commit is requested while t_updates still counts this handle, so the transaction
        // cannot finish and be freed under the call.
        jbd2_log_start_commit(journal, transaction->t_tid);
        // A task writing on behalf of memory reclaim must not wait here.
        if (handle->sync() && !(current->task_flags & TSKF_MEMALLOC))
            wait_for_commit = true;
    }

    // Once the last update is gone the transaction may be committed and
    // freed: remember its tid first.
    tid_t tid = transaction->t_tid;
    if (atomic_dec_and_test(&transaction->t_updates)) {
        wake_up(&journal->j_wait_updates);
        if (journal->j_barrier_count)
            wake_up(&journal->j_wait_transaction_locked);
    }

    if (wait_for_commit)
        err = jbd2_log_wait_commit(journal, tid);
    jbd2_free_handle(handle);
    return err;
}

// The synchronous mark makes the stop request the commit and wait for it. Inside an already open
// handle this stop merely drops a reference, and the commit follows at the outer stop, which
// shares the marked handle.
int jbd2_journal_force_commit(jbd2_journal* journal)
{
    jbd2_journal_handle* handle = jbd2_journal_start(journal, 1);
    if (IS_ERR(handle))
        return PTR_ERR(handle);
    handle->set_sync(true);
    return jbd2_journal_stop(handle);
}

// ---------------------------------------------------------------------------
// The barrier.

void jbd2_journal_lock_updates(jbd2_journal* journal)
{
    // On return the running transaction has no open handle, new ones are held back, and the caller
    // holds j_barrier until jbd2_journal_unlock_updates. A caller with an open handle of its own
    // would wait for itself.
    DEFINE_WAIT(wait);
    write_lock(&journal->j_state_lock);
    // Raised before the wait, so that start_this_handle holds new handles back and t_updates can
    // only fall.
    ++journal->j_barrier_count;

    // Wait until the running transaction has no open handle.
    for (;;) {
        jbd2_transaction_s* transaction = journal->j_running_transaction;
        if (!transaction)
            break;
        spin_lock(&transaction->t_handle_lock);
        // Queued before t_updates is read, so the wake-up of the last stop is not lost. The
        // transaction is fetched again in each round because it may have been committed and freed
        // during the sleep.
        prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&transaction->t_updates)) {
            spin_unlock(&transaction->t_handle_lock);
            finish_wait(&journal->j_wait_updates, &wait);
            break;
        }
        spin_unlock(&transaction->t_handle_lock);
        write_unlock(&journal->j_state_lock);
        schedule();
        finish_wait(&journal->j_wait_updates, &wait);
        write_lock(&journal->j_state_lock);
    }
    write_unlock(&journal->j_state_lock);

    // Only one barrier holder at a time.
    mutex_lock(&journal->j_barrier);
}

void jbd2_journal_unlock_updates(jbd2_journal* journal)
{
    // Waiters in start_this_handle go on only at a count of 0. A second barrier holder waiting for
    // the mutex has already added its own count, so handles stay held back while the barrier
    // passes to it.
    J_ASSERT(journal->j_barrier_count != 0);
    mutex_unlock(&journal->j_barrier);
    write_lock(&journal->j_state_lock);
    --journal->j_barrier_count;
    write_unlock(&journal->j_state_lock);
    wake_up(&journal->j_wait_transaction_locked);
}

// ---------------------------------------------------------------------------
// Buffer access.

int jbd2_journal_get_write_access(jbd2_journal_handle* handle, buffer_head* bh)
{
    // jbd2_journal_add_journal_head gives the buffer a journal head if it has none, and a
    // reference for this call. Filing takes a reference of its own, so dropping this one leaves a
    // granted buffer attached.
    jbd2_journal_head* jh = jbd2_journal_add_journal_head(bh);
    int rc = do_get_write_access(handle, jh, 0);
    jbd2_journal_put_journal_head(jh);
    return rc;
}

// For a newly allocated block: the old contents are of no use, so no frozen copy is made, and a
// committing owner is accepted only on BJ_Forget. The caller must hold the buffer lock, which an
// assertion checks.
int jbd2_journal_get_create_access(jbd2_journal_handle* handle, buffer_head* bh)
{
    jbd2_journal_head* jh = jbd2_journal_add_journal_head(bh);
    int err = -EROFS;
    if (is_handle_aborted(handle))
        goto out;
    {
        jbd2_transaction_s* transaction = handle->h_transaction;
        jbd2_journal* journal = transaction->t_journal;
        err = 0;
        jbd_lock_bh_state(bh);
        spin_lock(&journal->j_list_lock);
        J_ASSERT_JH(jh, jh->b_transaction == transaction || jh->b_transaction == nullptr ||
                            (jh->b_transaction == journal->j_committing_transaction && jh->b_jlist == BJ_Forget));
        J_ASSERT_JH(jh, jh->b_next_transaction == nullptr);
        J_ASSERT_JH(jh, buffer_locked(jh2bh(jh)));

        if (jh->b_transaction == nullptr) {
            // A new block whose old contents nobody needs.
            clear_buffer_dirty(jh2bh(jh));
            jh->b_modified = 0;
            __jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
        } else if (jh->b_transaction == journal->j_committing_transaction) {
            jh->b_modified = 0;
            jh->b_next_transaction = transaction;
        }
        spin_unlock(&journal->j_list_lock);
        jbd_unlock_bh_state(bh);
        // A block freed earlier in this transaction and allocated again has a revoke record, which
        // would make recovery skip the new contents.
        jbd2_journal_cancel_revoke(handle, jh);
    }
out:
    jbd2_journal_put_journal_head(jh);
    return err;
}

int jbd2_journal_get_undo_access(jbd2_journal_handle* handle, buffer_head* bh)
{
    // Write access comes first, with a frozen copy forced where a commit owns the buffer; then
    // b_committed_data gets the contents as they are before this caller changes them. An existing
    // copy is kept, since it holds the older state.
    jbd2_journal_head* jh = jbd2_journal_add_journal_head(bh);
    char* committed_data = nullptr;
    int err = do_get_write_access(handle, jh, 1);
    if (err)
        goto out;

repeat:
    if (!jh->b_committed_data) {
        committed_data = static_cast<char*>(jbd2_alloc(jh2bh(jh)->b_size, GFP_NOFS));
        if (!committed_data) {
            printk(KERN_EMERG "%s: No memory for committed data\n", __func__);
            err = -ENOMEM;
            goto out;
        }
    }
    jbd_lock_bh_state(bh);
    if (!jh->b_committed_data) {
        // The copy was there at the unlocked test but has gone since: go back and allocate one,
        // which cannot be done under the state lock.
        if (!committed_data) {
            jbd_unlock_bh_state(bh);
            goto repeat;
        }
        jh->b_committed_data = committed_data;
        committed_data = nullptr;
        memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
    }
    jbd_unlock_bh_state(bh);
out:
    jbd2_journal_put_journal_head(jh);
    if (unlikely(committed_data))
        jbd2_free(committed_data, bh->b_size);
    return err;
}

void jbd2_journal_set_triggers(buffer_head* bh, jbd2_buffer_trigger_type* type)
{
    jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
    if (WARN_ON(!jh))
        return;
    jh->b_triggers = type;
    jbd2_journal_put_journal_head(jh);
}

// Needs write or create access first. A buffer already on this transaction's BJ_Metadata needs
// nothing more, one owned by the commit is just marked journal-dirty, and another is filed on
// BJ_Metadata. An aborted handle returns 0 with nothing done.
int jbd2_journal_dirty_metadata(jbd2_journal_handle* handle, buffer_head* bh)
{
    int ret = 0;
    if (is_handle_aborted(handle))
        return 0;
    if (!buffer_jbd(bh)) {
        ret = -EUCLEAN;
        WARN_ON(ret);
        return ret;
    }

    jbd2_transaction_s* transaction = handle->h_transaction;
    jbd2_journal* journal = transaction->t_journal;
    jbd2_journal_head* jh = bh2jh(bh);

    jbd_lock_bh_state(bh);
    // b_modified was cleared when the buffer joined the transaction. A handle with 3 credits can
    // dirty three such buffers; dirtying one of them again is free, and a fourth returns -ENOSPC.
    if (jh->b_modified == 0) {
        // The first change by this transaction costs one credit.
        if (handle->h_buffer_credits <= 0) {
            ret = -ENOSPC;
            goto out_unlock_bh;
        }
        jh->b_modified = 1;
        handle->h_buffer_credits--;
    }

    if (jh->b_transaction == transaction && jh->b_jlist == BJ_Metadata) {
        if (unlikely(jh->b_transaction != journal->j_running_transaction)) {
            printk(KERN_EMERG "JBD: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)",
                   journal->j_devname, (unsigned long long)bh->b_blocknr, jh->b_transaction,
                   jh->b_transaction ? jh->b_transaction->t_tid : 0, journal->j_running_transaction,
                   journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0);
            ret = -EINVAL;
        }
        goto out_unlock_bh;
    }

    // Journal-dirty in place of dirty keeps write-back from putting the change on disk before the
    // log has it.
    set_buffer_jbddirty(bh);

    // Owned by the committing transaction: it is refiled to ours when
    // that commit ends.
    if (jh->b_transaction && jh->b_transaction != transaction) {
        if (unlikely(jh->b_transaction != journal->j_committing_transaction)) {
            printk(KERN_EMERG "JBD: %s: jh->b_transaction (%llu, %p, %u) != journal->j_committing_transaction (%p, %u)",
                   journal->j_devname, (unsigned long long)bh->b_blocknr, jh->b_transaction,
                   jh->b_transaction ? jh->b_transaction->t_tid : 0, journal->j_committing_transaction,
                   journal->j_committing_transaction ? journal->j_committing_transaction->t_tid : 0);
            ret = -EINVAL;
        }
        if (unlikely(jh->b_next_transaction != transaction)) {
            printk(KERN_EMERG "JBD: %s: jh->b_next_transaction (%llu, %p, %u) != transaction (%p, %u)",
                   journal->j_devname, (unsigned long long)bh->b_blocknr, jh->b_next_transaction,
                   jh->b_next_transaction ? jh->b_next_transaction->t_tid : 0, transaction,
                   transaction->t_tid);
            ret = -EINVAL;
        }
        goto out_unlock_bh;
    }

    J_ASSERT_JH(jh, jh->b_frozen_data == nullptr);
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_file_buffer(jh, transaction, BJ_Metadata);
    spin_unlock(&journal->j_list_lock);

out_unlock_bh:
    jbd_unlock_bh_state(bh);
    WARN_ON(ret);
    return ret;
}

int jbd2_journal_forget(jbd2_journal_handle* handle, buffer_head* bh)
{
    // Consumes the caller's reference to bh, through __brelse or __bforget. If this transaction
    // owns the buffer, it lets go of it or keeps it on BJ_Forget; if the committing one does, it
    // stays there and only the booking for this transaction is cancelled.
    jbd2_transaction_s* transaction = handle->h_transaction;
    if (!transaction) {
        __brelse(bh);
        return -EROFS;
    }
    jbd2_journal* journal = transaction->t_journal;
    bool drop_reserve = false;
    int err = 0;

    jbd_lock_bh_state(bh);
    spin_lock(&journal->j_list_lock);

    if (buffer_jbd(bh)) {
        jbd2_journal_head* jh = bh2jh(bh);
        // Undo-access buffers are the allocator's; forgetting one is a bug.
        if (!J_EXPECT_JH(jh, !jh->b_committed_data, "inconsistent data on disk")) {
            err = -EIO;
            goto not_jbd;
        }

        int was_modified = jh->b_modified;
        jh->b_modified = 0;

        if (jh->b_transaction == transaction) {
            J_ASSERT_JH(jh, !jh->b_frozen_data);
            // Both marks go before the unfiling, or __jbd2_journal_temp_unlink_buffer would turn
            // journal-dirty into dirty and the freed block would be written in place.
            clear_buffer_dirty(bh);
            clear_buffer_jbddirty(bh);
            if (was_modified)
                drop_reserve = true;

            if (jh->b_cp_transaction) {
                // This commit ends the older checkpoint of the block.
                __jbd2_journal_temp_unlink_buffer(jh);
                __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
            } else {
                __jbd2_journal_unfile_buffer(jh);
                // The last reference to the journal head may have gone with the unfiling; then the
                // buffer is an ordinary one and __bforget drops it without a write.
                if (!buffer_jbd(bh)) {
                    spin_unlock(&journal->j_list_lock);
                    jbd_unlock_bh_state(bh);
                    __bforget(bh);
                    goto drop;
                }
            }
        } else if (jh->b_transaction) {
            J_ASSERT_JH(jh, jh->b_transaction == journal->j_committing_transaction);
            if (jh->b_next_transaction) {
                J_ASSERT(jh->b_next_transaction == transaction);
                jh->b_next_transaction = nullptr;
                if (was_modified)
                    drop_reserve = true;
            }
        }
    }

not_jbd:
    spin_unlock(&journal->j_list_lock);
    jbd_unlock_bh_state(bh);
    __brelse(bh);
drop:
    // A buffer this transaction dirtied cost a credit and will not be logged now: with 5 credits,
    // dirtying takes the handle to 4 and forgetting brings it back to 5.
    if (drop_reserve)
        handle->h_buffer_credits++;
    return err;
}

// ---------------------------------------------------------------------------
// Ordered-data inodes.

int jbd2_journal_file_inode(jbd2_journal_handle* handle, jbd2_inode* jinode)
{
    if (is_handle_aborted(handle))
        return -EIO;
    jbd2_transaction_s* transaction = handle->h_transaction;
    jbd2_journal* journal = transaction->t_journal;

    // This test spares the list lock on repeated calls; the one that decides follows under the
    // lock.
    if (jinode->i_transaction == transaction || jinode->i_next_transaction == transaction)
        return 0;

    spin_lock_guard g(&journal->j_list_lock);
    if (jinode->i_transaction == transaction || jinode->i_next_transaction == transaction)
        return 0;

    // Read by jbd2_trans_will_send_data_barrier: with a separate journal device, a commit without
    // ordered data sends no flush to the filesystem device.
    transaction->t_need_data_flush = 1;

    // On the committing transaction's list: ours is next.
    if (jinode->i_transaction) {
        J_ASSERT(jinode->i_next_transaction == nullptr);
        J_ASSERT(jinode->i_transaction == journal->j_committing_transaction);
        jinode->i_next_transaction = transaction;
        // The sample goes in a field of its own because i_wb_err still belongs to the committing
        // transaction.
        jinode->i_next_wb_err = filemap_sample_wb_err(jinode->i_vfs_inode->i_mapping);
        return 0;
    }
    J_ASSERT(!jinode->i_next_transaction);
    jinode->i_transaction = transaction;
    jinode->i_wb_err = filemap_sample_wb_err(jinode->i_vfs_inode->i_mapping);
    list_add(&jinode->i_list, &transaction->t_inode_list);
    return 0;
}

int jbd2_journal_begin_ordered_truncate(jbd2_journal* journal, jbd2_inode* jinode, loff_t new_size)
{
    // Before a truncation drops the pages beyond new_size, ordered data that the commit under way
    // counts on has to be written. For an inode of the running transaction nothing is written
    // here, as that commit has not begun to order its data.
    if (!jinode->i_transaction)
        return 0;

    read_lock(&journal->j_state_lock);
    jbd2_transaction_s* commit_trans = journal->j_committing_transaction;
    tid_t commit_tid = commit_trans ? commit_trans->t_tid : 0;
    read_unlock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    jbd2_transaction_s* inode_trans = jinode->i_transaction;
    spin_unlock(&journal->j_list_lock);

    int ret = 0;
    if (inode_trans == commit_trans) {
        ret = filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, new_size, LLONG_MAX);
        // Pages refused room hold no block the commit orders, and the ones
        // after them may have gone unwritten: the commit writes those
        // itself before it ends.  No room is the writer's answer, not the
        // journal's failure.
        if (ret == -ENOSPC)
            return jbd2_log_wait_commit(journal, commit_tid);
        // Another error means that ordered data did not reach the disk; metadata committed after
        // that could point at stale blocks, so the journal is aborted.
        if (ret)
            jbd2_journal_abort(journal, ret);
    }
    return ret;
}

void jbd2_journal_init_jbd_inode(jbd2_inode* jinode, inode* i)
{
    jinode->i_transaction = nullptr;
    jinode->i_next_transaction = nullptr;
    jinode->i_vfs_inode = i;
    jinode->i_flags = 0;
    INIT_LIST_HEAD(&jinode->i_list);
}

void jbd2_journal_release_jbd_inode(jbd2_journal* journal, jbd2_inode* jinode)
{
    if (!journal)
        return;
restart:
    // The bit is tested under j_list_lock and the task is queued before that lock is dropped, so
    // the wake-up cannot be missed. After the sleep both the bit and i_transaction are read again.
    spin_lock(&journal->j_list_lock);
    // The commit is writing this inode's data: wait for it.
    if (test_bit(__JI_COMMIT_RUNNING, &jinode->i_flags)) {
        bit_wait_entry wait;
        jbd2_init_bit_wait(&wait, &jinode->i_flags, __JI_COMMIT_RUNNING);
        wait_queue_head* wq = bit_waitqueue(&jinode->i_flags, __JI_COMMIT_RUNNING);
        prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&journal->j_list_lock);
        schedule();
        finish_wait(wq, &wait.wait);
        goto restart;
    }
    // The inode must be off the transaction's list before its owner frees it, or a later walk of
    // that list would run into freed memory.
    if (jinode->i_transaction) {
        list_del(&jinode->i_list);
        jinode->i_transaction = nullptr;
    }
    spin_unlock(&journal->j_list_lock);
}

// ---------------------------------------------------------------------------
// Filing.

void __jbd2_journal_temp_unlink_buffer(jbd2_journal_head* jh)
{
    // Takes the buffer off its list but leaves b_transaction and the journal head reference alone,
    // so that the caller can file it elsewhere; __jbd2_journal_unfile_buffer drops both. Needs the
    // buffer's state lock and j_list_lock.
    jbd2_transaction_s* transaction = jh->b_transaction;
    buffer_head* bh = jh2bh(jh);

    J_ASSERT_JH(jh, jbd_is_locked_bh_state(bh));
    J_ASSERT_JH(jh, jh->b_jlist < BJ_Types);
    if (jh->b_jlist != BJ_None)
        J_ASSERT_JH(jh, transaction != nullptr);

    if (jh->b_jlist == BJ_None)
        return;
    if (jh->b_jlist == BJ_Metadata) {
        transaction->t_nr_buffers--;
        J_ASSERT_JH(jh, transaction->t_nr_buffers >= 0);
    }
    blist_del_buffer(transaction_list(transaction, jh->b_jlist), jh);
    jh->b_jlist = BJ_None;
    // Off the journal's lists a journal-dirty buffer is an ordinary dirty
    // one, to be written in place.
    if (test_clear_buffer_jbddirty(bh))
        mark_buffer_dirty(bh);
}

void __jbd2_journal_unfile_buffer(jbd2_journal_head* jh)
{
    // The reference dropped below is the one that filing took; jh may be gone afterwards unless
    // the caller holds another.
    __jbd2_journal_temp_unlink_buffer(jh);
    jh->b_transaction = nullptr;
    jbd2_journal_put_journal_head(jh);
}

void jbd2_journal_unfile_buffer(jbd2_journal* journal, jbd2_journal_head* jh)
{
    buffer_head* bh = jh2bh(jh);
    // Keeps the buffer alive until it is unlocked.
    get_bh(bh);
    jbd_lock_bh_state(bh);
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_unfile_buffer(jh);
    spin_unlock(&journal->j_list_lock);
    jbd_unlock_bh_state(bh);
    __brelse(bh);
}

// Moves a buffer onto a list of the transaction, from another of its lists or from none. A buffer
// of a different transaction is refused by an assertion: it has to go through b_next_transaction
// and a refile. Needs the buffer's state lock and j_list_lock.
void __jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction_s* transaction, int jlist)
{
    buffer_head* bh = jh2bh(jh);
    bool was_dirty = false;

    J_ASSERT_JH(jh, jbd_is_locked_bh_state(bh));
    J_ASSERT_JH(jh, jh->b_jlist < BJ_Types);
    J_ASSERT_JH(jh, jh->b_transaction == transaction || jh->b_transaction == nullptr);

    // Already in place: going on would take the buffer off its list and add it again for nothing.
    if (jh->b_transaction && jh->b_jlist == (unsigned)jlist)
        return;

    if (jlist == BJ_Metadata || jlist == BJ_Reserved || jlist == BJ_Shadow || jlist == BJ_Forget) {
        // The journal, not write-back, decides when these are written.
        if (buffer_dirty(bh))
            jbd2_warn_dirty_buffer(bh);
        // The dirty state is remembered and cleared before the unlink, which would otherwise pass
        // a journal-dirty buffer to write-back; it is put back as journal-dirty at the end.
        if (test_clear_buffer_dirty(bh) || test_clear_buffer_jbddirty(bh))
            was_dirty = true;
    }

    // A first filing takes a journal head reference for the transaction; a move keeps the one
    // already held, and the later unfiling drops just one.
    if (jh->b_transaction)
        __jbd2_journal_temp_unlink_buffer(jh);
    else
        jbd2_journal_grab_journal_head(bh);
    jh->b_transaction = transaction;

    if (jlist == BJ_None) {
        J_ASSERT_JH(jh, !jh->b_committed_data);
        J_ASSERT_JH(jh, !jh->b_frozen_data);
        return;
    }
    if (jlist == BJ_Metadata)
        transaction->t_nr_buffers++;
    blist_add_buffer(transaction_list(transaction, jlist), jh);
    jh->b_jlist = jlist;

    if (was_dirty)
        set_buffer_jbddirty(bh);
}

void jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction_s* transaction, int jlist)
{
    jbd_lock_bh_state(jh2bh(jh));
    spin_lock(&transaction->t_journal->j_list_lock);
    __jbd2_journal_file_buffer(jh, transaction, jlist);
    spin_unlock(&transaction->t_journal->j_list_lock);
    jbd_unlock_bh_state(jh2bh(jh));
}

void __jbd2_journal_refile_buffer(jbd2_journal_head* jh)
{
    buffer_head* bh = jh2bh(jh);
    J_ASSERT_JH(jh, jbd_is_locked_bh_state(bh));

    // With no next transaction the buffer leaves the journal's lists, and a journal-dirty one
    // becomes an ordinary dirty one that may be written in place.
    if (jh->b_next_transaction == nullptr) {
        __jbd2_journal_unfile_buffer(jh);
        return;
    }

    // The unlink must not hand the buffer to write-back.
    bool was_dirty = test_clear_buffer_jbddirty(bh);
    __jbd2_journal_temp_unlink_buffer(jh);
    // Set by hand so that __jbd2_journal_file_buffer finds an owner and takes no second reference:
    // the new transaction inherits the old one's.
    jh->b_transaction = jh->b_next_transaction;
    jh->b_next_transaction = nullptr;
    int jlist;
    // A freed buffer goes on BJ_Forget whatever b_modified says; one that was dirtied must be
    // logged; one with access but no change yet waits on BJ_Reserved.
    if (buffer_freed(bh))
        jlist = BJ_Forget;
    else if (jh->b_modified)
        jlist = BJ_Metadata;
    else
        jlist = BJ_Reserved;
    __jbd2_journal_file_buffer(jh, jh->b_transaction, jlist);
    J_ASSERT_JH(jh, jh->b_transaction->t_state == T_RUNNING);
    if (was_dirty)
        set_buffer_jbddirty(bh);
}

void jbd2_journal_refile_buffer(jbd2_journal* journal, jbd2_journal_head* jh)
{
    buffer_head* bh = jh2bh(jh);
    // Refiling may drop the journal's hold on the buffer, so a reference is kept until the state
    // lock has been released.
    get_bh(bh);
    jbd_lock_bh_state(bh);
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_refile_buffer(jh);
    jbd_unlock_bh_state(bh);
    spin_unlock(&journal->j_list_lock);
    __brelse(bh);
}

// ---------------------------------------------------------------------------
// Pages.

int jbd2_journal_invalidatepage(jbd2_journal* journal, page* pg, unsigned long offset)
{
    // Buffers that begin at or after offset are unmapped. With 1024-byte buffers and offset 1500,
    // those at 0 and 1024 stay and those at 2048 and 3072 go. An error ends the walk at once, with
    // earlier buffers already unmapped; -EBUSY can only come with a nonzero offset.
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        return 0;

    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned int curr_off = 0;
    int may_free = 1;
    do {
        unsigned int next_off = curr_off + bh->b_size;
        buffer_head* next = bh->b_this_page;
        if (offset <= curr_off) {
            lock_buffer(bh);
            int ret = journal_unmap_buffer(journal, bh, offset > 0);
            unlock_buffer(bh);
            if (ret < 0)
                return ret;
            may_free &= ret;
        }
        curr_off = next_off;
        bh = next;
    } while (bh != head);

    // Release is tried only when the whole page goes and the journal holds none of its buffers. A
    // page that keeps its buffers is no error and returns 0 as well.
    if (!offset && may_free && try_to_free_buffers(pg))
        J_ASSERT(!page_has_buffers(pg));
    return 0;
}

int jbd2_journal_invalidate_buffer(jbd2_journal* journal, buffer_head* bh)
{
    // Passes true for a partial page, so a buffer of the committing transaction can give -EBUSY.
    // Whether the buffer could be freed is not reported: both answers become 0.
    BUG_ON(!PageLocked(bh->b_page));
    lock_buffer(bh);
    int ret = journal_unmap_buffer(journal, bh, true);
    unlock_buffer(bh);
    return ret < 0 ? ret : 0;
}

int jbd2_journal_try_to_free_buffers(jbd2_journal* journal, page* pg, gfp_t)
{
    // Returns 0 as soon as one buffer stays attached to the journal, since the buffers of a page
    // are released together or not at all.
    J_ASSERT(PageLocked(pg));
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    do {
        jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
        // In a do-while, continue goes on to the condition, which moves bh ahead, so a buffer
        // without a journal head is passed over and the loop still ends.
        if (!jh)
            continue;
        jbd_lock_bh_state(bh);
        journal_try_to_free_buffer(journal, bh);
        // The reference taken above has to go before buffer_jbd is tested, or it would itself keep
        // the journal head attached and the page would not be released.
        jbd2_journal_put_journal_head(jh);
        jbd_unlock_bh_state(bh);
        if (buffer_jbd(bh))
            return 0;
    } while ((bh = bh->b_this_page) != head);
    return try_to_free_buffers(pg);
}

}  // extern "C"
