// The commit thread and the ways to ask it for a commit: the commit timer
// of a transaction grown old, repeated and stale requests, a request for
// a transaction that does not exist yet (warned about once), waits on
// committed and aborted journals, and forced commits from a task that
// holds a handle.
#include "jbd2_fixture.h"
#include "../block/part_disk.h"
#include <drelm/sched.h>

namespace {

constexpr int BS = 1024;
constexpr unsigned JLEN = 1024;
constexpr unsigned FSLEN = 256;

tid_t running_tid(jbd2_journal* j)
{
    read_lock(&j->j_state_lock);
    tid_t tid = j->j_running_transaction ? j->j_running_transaction->t_tid : 0;
    read_unlock(&j->j_state_lock);
    return tid;
}

bool committed(jbd2_journal* j, tid_t tid) { return !tid_gt(tid, READ_ONCE(j->j_commit_sequence)); }

}  // namespace

KTEST_STAGE(KTEST_LATE, jbd2_commits, an_old_transaction_commits_by_timer)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjcfs1", "ktjc1");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    f->j->j_commit_interval = HZ / 5;
    KEXPECT_EQ(f->change_block(20, 0x11), 0);
    tid_t tid = running_tid(f->j);
    KASSERT_NE(tid, 0u);
    // Nobody asks: only the timer can get it committed.
    KEXPECT_FALSE(committed(f->j, tid));
    for (int k = 0; k < 40 && !committed(f->j, tid); k++)
        schedule_timeout_uninterruptible(HZ / 10);
    KEXPECT_TRUE(committed(f->j, tid));
    KEXPECT_EQ(f->j->j_commit_request, tid);
    f->close();
}

KTEST_STAGE(KTEST_LATE, jbd2_commits, repeated_stale_and_early_requests)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjcfs2", "ktjc2");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    jbd2_journal* j = f->j;

    KEXPECT_EQ(f->change_block(21, 0x22), 0);
    tid_t tid = running_tid(j);
    KASSERT_NE(tid, 0u);
    u64 mark = ktblk::log_mark();
    // The first request asks; the same request again is already asked.
    KEXPECT_EQ(jbd2_log_start_commit(j, tid), 1);
    KEXPECT_EQ(jbd2_log_start_commit(j, tid), 0);
    KEXPECT_EQ(jbd2_log_wait_commit(j, tid), 0);
    KEXPECT_TRUE(committed(j, tid));
    // A committed transaction needs nothing, and no warning.
    KEXPECT_EQ(jbd2_log_start_commit(j, tid), 0);
    KEXPECT_EQ(jbd2_log_start_commit(j, tid - 1), 0);
    KEXPECT_EQ(jbd2_complete_transaction(j, tid), 0);
    KEXPECT_EQ(jbd2_log_wait_commit(j, tid), 0);
    KEXPECT_TRUE(strstr(ktblk::log_since(mark), "bad log_start_commit") == nullptr);

    // A transaction that does not exist yet: warned about once only.
    KEXPECT_EQ(f->change_block(22, 0x33), 0);
    tid_t next = running_tid(j);
    KASSERT_EQ(next, tid + 1);
    mark = ktblk::log_mark();
    KEXPECT_EQ(jbd2_log_start_commit(j, next + 5), 0);
    KEXPECT_EQ(jbd2_log_start_commit(j, next + 6), 0);
    const char* log = ktblk::log_since(mark);
    const char* first = strstr(log, "JBD2: bad log_start_commit: ");
    KEXPECT_TRUE(first != nullptr);
    if (first)
        KEXPECT_TRUE(strstr(first + 1, "JBD2: bad log_start_commit: ") == nullptr);
    // Neither request touched the running transaction.
    KEXPECT_FALSE(committed(j, next));
    KEXPECT_EQ(jbd2_journal_start_commit(j, &tid), 1);
    KEXPECT_EQ(tid, next);
    KEXPECT_EQ(jbd2_log_wait_commit(j, next), 0);

    // Waiting on an aborted journal reports the failure, even for a
    // transaction committed before.
    jbd2_journal_abort(j, -EIO);
    KEXPECT_EQ(jbd2_log_wait_commit(j, next), -EIO);
    f->close();
}

KTEST_STAGE(KTEST_LATE, jbd2_commits, nested_forced_commits)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjcfs3", "ktjc3");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    jbd2_journal* j = f->j;

    // Nothing running or committing: nothing to wait for.
    KEXPECT_EQ(jbd2_journal_force_commit_nested(j), 0);

    // A task holding a handle cannot wait for the transaction its handle
    // keeps open: the call returns without committing it.
    KEXPECT_EQ(f->change_block(23, 0x44), 0);
    tid_t tid = running_tid(j);
    jbd2_journal_handle* h = jbd2_journal_start(j, 1);
    KASSERT_FALSE(IS_ERR(h));
    KEXPECT_EQ(jbd2_journal_force_commit_nested(j), 0);
    KEXPECT_FALSE(committed(j, tid));
    KEXPECT_EQ(jbd2_journal_stop(h), 0);

    // Without a handle the running transaction is committed and waited for.
    KEXPECT_EQ(jbd2_journal_force_commit_nested(j), 1);
    KEXPECT_TRUE(committed(j, tid));
    KEXPECT_EQ(jbd2_journal_force_commit_nested(j), 0);
    f->close();
}
