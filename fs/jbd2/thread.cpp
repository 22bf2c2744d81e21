// The commit thread "jbd2/<journal>" and the requests that make it commit:
// from handle stops, full journals, synchronous operations and the commit
// timer of transactions that grew old.
#include "jbd2_internal.h"
#include <drelm/kthread.h>
#include <drelm/err.h>

namespace {

// The commit timer only wakes the thread, which finds the old transaction.
void commit_timeout(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }

// The caller holds j_state_lock, since j_running_transaction may change without it. The comparison
// uses time_after_eq because jiffies wraps.
bool running_expired(jbd2_journal* journal)
{
    jbd2_transaction_s* transaction = journal->j_running_transaction;
    return transaction && time_after_eq(jiffies, transaction->t_expires);
}

// One loop alternates between committing and sleeping: it commits while j_commit_sequence and
// j_commit_request differ, and otherwise sleeps until a request, the timer or unmount wakes it.
// The state lock is held except across a commit and the sleep.
int kjournald2(void* arg)
{
    auto* journal = static_cast<jbd2_journal*>(arg);

    // Set up before j_task is published: jbd2_journal_start_thread waits for j_task, so whoever
    // starts transactions after it returns finds a timer ready to arm.
    setup_timer(&journal->j_commit_timer, commit_timeout, reinterpret_cast<unsigned long>(current));

    // Tell the loader that the thread is up.
    journal->j_task = current;
    wake_up(&journal->j_wait_done_commit);

    write_lock(&journal->j_state_lock);
    while (!(journal->j_flags & JBD2_UNMOUNT)) {
        if (journal->j_commit_sequence != journal->j_commit_request) {
            write_unlock(&journal->j_state_lock);
            del_timer_sync(&journal->j_commit_timer);
            jbd2_journal_commit_transaction(journal);
            write_lock(&journal->j_state_lock);
            continue;
        }

        wake_up(&journal->j_wait_done_commit);
        DEFINE_WAIT(wait);
        // Queued before the conditions are tested, so a wake-up that arrives between the test and
        // schedule() makes the task runnable instead of being lost.
        prepare_to_wait(&journal->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
        bool should_sleep = journal->j_commit_sequence == journal->j_commit_request && !running_expired(journal) &&
                            !(journal->j_flags & JBD2_UNMOUNT);
        if (should_sleep) {
            write_unlock(&journal->j_state_lock);
            schedule();
            write_lock(&journal->j_state_lock);
        }
        finish_wait(&journal->j_wait_commit, &wait);

        // An old transaction becomes a request under the write lock, and the next round of the
        // loop commits it.
        if (running_expired(journal))
            journal->j_commit_request = journal->j_running_transaction->t_tid;
    }
    write_unlock(&journal->j_state_lock);

    // The timer function holds a pointer to this task, so no timer may be left to fire once the
    // thread is gone.
    del_timer_sync(&journal->j_commit_timer);
    journal->j_task = nullptr;
    wake_up(&journal->j_wait_done_commit);
    return 0;
}

}  // namespace

extern "C" {

// Returns after the thread has set j_task; without the wait, a stop called at once could find
// j_task null and leave the thread running.
int jbd2_journal_start_thread(jbd2_journal* journal)
{
    task_struct* t = kthread_run(kjournald2, journal, "jbd2/%s", journal->j_devname);
    if (IS_ERR(t))
        return PTR_ERR(t);
    wait_event(journal->j_wait_done_commit, journal->j_task != nullptr);
    return 0;
}

void jbd2_journal_stop_thread(jbd2_journal* journal)
{
    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_UNMOUNT;
    while (journal->j_task) {
        wake_up(&journal->j_wait_commit);
        write_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_done_commit, journal->j_task == nullptr);
        write_lock(&journal->j_state_lock);
    }
    write_unlock(&journal->j_state_lock);
}

// Needs j_state_lock held for writing. Returns 1 only when it made a new request. The running
// transaction alone can be asked for: an older target is on its way or done and returns 0, and a
// target ahead of the last request that is not running draws the warning.
int __jbd2_log_start_commit(jbd2_journal* journal, tid_t target)
{
    // Already asked for?
    if (journal->j_commit_request == target)
        return 0;
    if (journal->j_running_transaction && journal->j_running_transaction->t_tid == target) {
        journal->j_commit_request = target;
        journal->j_running_transaction->t_requested = jiffies;
        wake_up(&journal->j_wait_commit);
        return 1;
    }
    if (!tid_geq(journal->j_commit_request, target))
        WARN_ONCE(1, "JBD2: bad log_start_commit: %u %u %u %u\n", journal->j_commit_request,
                  journal->j_commit_sequence, target,
                  journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0);
    return 0;
}

int jbd2_log_start_commit(jbd2_journal* journal, tid_t tid)
{
    write_lock_guard g(&journal->j_state_lock);
    int ret = __jbd2_log_start_commit(journal, tid);
    return ret;
}

// Returns 1 with the tid to wait for, whether the commit was asked for here or is already under
// way; 0 means that there is nothing to wait for. ptid may be null.
int jbd2_journal_start_commit(jbd2_journal* journal, tid_t* ptid)
{
    int ret = 0;
    write_lock_guard g(&journal->j_state_lock);
    if (journal->j_running_transaction) {
        tid_t tid = journal->j_running_transaction->t_tid;
        __jbd2_log_start_commit(journal, tid);
        if (ptid)
            *ptid = tid;
        ret = 1;
    } else if (journal->j_committing_transaction) {
        if (ptid)
            *ptid = journal->j_committing_transaction->t_tid;
        ret = 1;
    }
    return ret;
}

int jbd2_journal_force_commit_nested(jbd2_journal* journal)
{
    jbd2_transaction_s* transaction = nullptr;
    bool need_to_start = false;

    read_lock(&journal->j_state_lock);
    // A task with an open handle would wait for itself if it waited for the running transaction to
    // commit, so it settles for the committing one.
    if (journal->j_running_transaction && !current->journal_info) {
        transaction = journal->j_running_transaction;
        if (!tid_geq(journal->j_commit_request, transaction->t_tid))
            need_to_start = true;
    } else if (journal->j_committing_transaction) {
        transaction = journal->j_committing_transaction;
    }
    if (!transaction) {
        read_unlock(&journal->j_state_lock);
        return 0;
    }
    tid_t tid = transaction->t_tid;
    read_unlock(&journal->j_state_lock);

    if (need_to_start)
        jbd2_log_start_commit(journal, tid);
    jbd2_log_wait_commit(journal, tid);
    // 1 says that a transaction was waited for, not that its commit succeeded.
    return 1;
}

// A tid that has already committed returns without sleeping, yet -EIO still results if the journal
// is aborted by then, whichever transaction failed.
int jbd2_log_wait_commit(jbd2_journal* journal, tid_t tid)
{
    read_lock(&journal->j_state_lock);
    while (tid_gt(tid, journal->j_commit_sequence)) {
        wake_up(&journal->j_wait_commit);
        read_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_done_commit, !tid_gt(tid, journal->j_commit_sequence));
        read_lock(&journal->j_state_lock);
    }
    read_unlock(&journal->j_state_lock);

    if (unlikely(is_journal_aborted(journal))) {
        printk(KERN_EMERG "journal commit I/O error\n");
        return -EIO;
    }
    return 0;
}

void jbd2_journal_wait_committing(jbd2_journal* journal)
{
    tid_t tid = 0;
    {
        read_lock_guard g(&journal->j_state_lock);
        if (!journal->j_committing_transaction)
            return;
        tid = journal->j_committing_transaction->t_tid;
    }
    jbd2_log_wait_commit(journal, tid);
}

// A running tid not yet asked for is requested and awaited; one already asked for, or committing,
// is just awaited. A tid that is neither running nor committing counts as finished and returns 0.
int jbd2_complete_transaction(jbd2_journal* journal, tid_t tid)
{
    bool need_to_wait = true;

    read_lock(&journal->j_state_lock);
    if (journal->j_running_transaction && journal->j_running_transaction->t_tid == tid) {
        if (journal->j_commit_request != tid) {
            read_unlock(&journal->j_state_lock);
            jbd2_log_start_commit(journal, tid);
            return jbd2_log_wait_commit(journal, tid);
        }
    } else if (!(journal->j_committing_transaction && journal->j_committing_transaction->t_tid == tid)) {
        need_to_wait = false;
    }
    read_unlock(&journal->j_state_lock);
    if (!need_to_wait)
        return 0;
    return jbd2_log_wait_commit(journal, tid);
}

// Tells whether the commit of tid has a flush still to come. With separate devices the filesystem
// device has a flush of its own at T_COMMIT_DFLUSH, and only if t_need_data_flush is set; with one
// device the flush at T_COMMIT_JFLUSH serves both.
int jbd2_trans_will_send_data_barrier(jbd2_journal* journal, tid_t tid)
{
    int ret = 0;
    if (!(journal->j_flags & JBD2_BARRIER))
        return 0;
    read_lock_guard g(&journal->j_state_lock);
    // Already committed?
    if (tid_geq(journal->j_commit_sequence, tid))
        return ret;
    {
        jbd2_transaction_s* commit_trans = journal->j_committing_transaction;
        if (!commit_trans || commit_trans->t_tid != tid)
            return 1;
        // The commit is under way: has it sent its flush already?
        if (journal->j_fs_dev != journal->j_dev) {
            if (!commit_trans->t_need_data_flush || commit_trans->t_state >= T_COMMIT_DFLUSH)
                return ret;
        } else {
            if (commit_trans->t_state >= T_COMMIT_JFLUSH)
                return ret;
        }
        ret = 1;
    }
    return ret;
}

}  // extern "C"
