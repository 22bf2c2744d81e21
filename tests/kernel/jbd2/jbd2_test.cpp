// The journal on RAM test disks: superblock checks, commits and their
// replay after a cut, hand-made logs with committed, uncommitted, revoked,
// escaped and corrupted transactions in every checksum flavour, handles,
// revokes, log wrap-around with checkpointing, abort, the statistics file
// and the commit thread.
#include "jbd2_fixture.h"
#include "../proc/proc_test_util.h"
#include <drelm/sched.h>

namespace {

constexpr int BS = 1024;
constexpr unsigned JLEN = 2048;
constexpr unsigned FSLEN = 512;

struct sb_case {
    const char* what;
    void (*mutate)(jbd2_fixture& f);
    int expect;
};

const sb_case sb_cases[] = {
    {"bad magic", [](jbd2_fixture& f) { f.sb()->s_header.h_magic = 0; }, -EINVAL},
    {"other block size", [](jbd2_fixture& f) { f.sb()->s_blocksize = cpu_to_be32(2048); }, -EINVAL},
    {"unknown format", [](jbd2_fixture& f) { f.sb()->s_header.h_blocktype = cpu_to_be32(9); }, -EINVAL},
    {"longer than its space", [](jbd2_fixture& f) { f.sb()->s_maxlen = cpu_to_be32(JLEN + 1); }, -EINVAL},
    {"first block 0", [](jbd2_fixture& f) { f.sb()->s_first = 0; }, -EINVAL},
    {"first block past the end", [](jbd2_fixture& f) { f.sb()->s_first = cpu_to_be32(JLEN); }, -EINVAL},
    {"unknown incompatible feature", [](jbd2_fixture& f) { f.sb()->s_feature_incompat = cpu_to_be32(0x10); },
     -EINVAL},
    {"read-only feature", [](jbd2_fixture& f) { f.sb()->s_feature_ro_compat = cpu_to_be32(1); }, -EINVAL},
    {"both checksum versions",
     [](jbd2_fixture& f) {
         f.format(2, JBD2_FEATURE_COMPAT_CHECKSUM, JBD2_FEATURE_INCOMPAT_CSUM_V2);
     },
     -EINVAL},
    {"checksum type",
     [](jbd2_fixture& f) {
         f.format(2, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2);
         f.sb()->s_checksum_type = 1;
         f.sb_csum();
     },
     -EINVAL},
    {"superblock checksum",
     [](jbd2_fixture& f) {
         f.format(2, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2);
         f.sb()->s_nr_users = cpu_to_be32(2);
     },
     -EINVAL},
    {"1022 log blocks", [](jbd2_fixture& f) { f.sb()->s_maxlen = cpu_to_be32(1023); }, -EIO},
    {"1023 log blocks", [](jbd2_fixture& f) { f.sb()->s_maxlen = cpu_to_be32(1024); }, 0},
    {"version 1", [](jbd2_fixture& f) { f.format(1); }, 0},
    {"checksum version 2", [](jbd2_fixture& f) { f.format(2, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2); }, 0},
};

// The hand-made log of the replay tests: T5 logs blocks 20 and 21, T6
// logs 20 again and 22 (whose first word is the journal magic), T7 logs
// 23 but never commits.
void write_three_transactions(jbd2_fixture&, log_writer& w, bool t6_good = true)
{
    static char b[4][1024];
    memset(b[0], 0x11, BS);
    memset(b[1], 0x22, BS);
    memset(b[2], 0x33, BS);
    for (int k = 0; k < BS; k++)
        b[3][k] = (char)k;
    put_unaligned_be32(JBD2_MAGIC_NUMBER, b[3]);
    const u64 t5[] = {20, 21};
    const char* d5[] = {b[0], b[1]};
    const u64 t6[] = {20, 22};
    const char* d6[] = {b[2], b[3]};
    const u64 t7[] = {23};
    const char* d7[] = {b[0]};
    w.start_at(w.pos, 5);
    w.transaction_blocks(5, t5, d5, 2);
    w.commit(5);
    w.transaction_blocks(6, t6, d6, 2);
    w.commit(6, t6_good);
    w.transaction_blocks(7, t7, d7, 1);
}

bool block22_restored(jbd2_fixture& f)
{
    const char* p = f.fsblock(22);
    if (get_unaligned_be32(p) != JBD2_MAGIC_NUMBER)
        return false;
    for (int k = 4; k < BS; k++)
        if (p[k] != (char)k)
            return false;
    return true;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, jbd2, superblock_checks)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs0", "ktjj0");
    KASSERT_TRUE(f.ok());
    for (const sb_case& c : sb_cases) {
        f->format();
        c.mutate(*f);
        f->drop_caches();
        int err = f->open_and_load();
        if (!KEXPECT_EQ(err, c.expect))
            printk(KERN_ERR "case: %s\n", c.what);
        if (!err && f->j->j_format_version == 1)
            // A version-1 superblock cannot carry features.
            KEXPECT_EQ(jbd2_journal_set_features(f->j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE), 0);
        f->close();
    }

    // A length field below the space shrinks the journal to it.
    f->format();
    f->sb()->s_maxlen = cpu_to_be32(1500);
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    KEXPECT_EQ(f->j->j_maxlen, 1500u);
    KEXPECT_EQ(f->j->j_last, 1500ul);
    KEXPECT_EQ(f->j->j_max_transaction_buffers, 375);
    // The empty log is left as it is until the first commit.
    KEXPECT_TRUE(f->j->j_flags & JBD2_FLUSHED);
    KEXPECT_EQ(jbd2_journal_errno(f->j), 0);
    f->close();
}

KTEST_STAGE(KTEST_LATE, jbd2, commit_cut_and_replay)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs1", "ktjj1");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    KASSERT_NE(f->j->j_task, nullptr);
    KEXPECT_STREQ(f->j->j_task->exe_name, "jbd2/ktjj1");
    KEXPECT_EQ(f->sb()->s_start, 0u);

    // Two handles join one transaction; the second is synchronous.
    tid_t tid = f->j->j_transaction_sequence;
    KEXPECT_EQ(f->change_block(10, 0xa1), 0);
    KEXPECT_EQ(f->change_block(11, 0xb2, true), 0);
    KEXPECT_EQ(f->j->j_commit_sequence, tid);
    // A block whose contents begin with the journal's magic.
    {
        jbd2_journal_handle* h = jbd2_journal_start(f->j, 1);
        KASSERT_FALSE(IS_ERR(h));
        buffer_head* bh = __getblk(f->fsb, 12, BS);
        KASSERT_NE(bh, nullptr);
        lock_buffer(bh);
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        memset(bh->b_data, 0x5a, BS);
        put_unaligned_be32(JBD2_MAGIC_NUMBER, bh->b_data);
        KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        brelse(bh);
        h->set_sync(true);
        KEXPECT_EQ(jbd2_journal_stop(h), 0);
    }

    // Committed, not yet written in place; the superblock points at the log.
    KEXPECT_EQ(be32_to_cpu(f->sb()->s_start), 1u);
    KEXPECT_TRUE(f->fs_block_is(10, 0));
    KEXPECT_TRUE(f->fs_block_is(11, 0));

    jbd2_fixture::image im;
    KASSERT_TRUE(f->take_image(im));

    // A flush writes everything in place and empties the log.
    KEXPECT_EQ(jbd2_journal_flush(f->j), 0);
    KEXPECT_TRUE(f->fs_block_is(10, 0xa1));
    KEXPECT_TRUE(f->fs_block_is(11, 0xb2));
    KEXPECT_EQ(f->sb()->s_start, 0u);

    // After the cut the load replays both transactions.
    f->restore_image(im);
    KEXPECT_TRUE(f->fs_block_is(10, 0));
    KASSERT_EQ(f->open_and_load(), 0);
    KEXPECT_TRUE(f->fs_block_is(10, 0xa1));
    KEXPECT_TRUE(f->fs_block_is(11, 0xb2));
    KEXPECT_EQ(get_unaligned_be32(f->fsblock(12)), JBD2_MAGIC_NUMBER);
    KEXPECT_EQ((u8)f->fsblock(12)[4], 0x5au);
    // Transactions tid and tid + 1 were replayed; new transactions start
    // after the first tid the log did not hold, never reusing one of it.
    KEXPECT_EQ(f->j->j_transaction_sequence, tid + 3);
    f->close();
    KEXPECT_EQ(f->sb()->s_start, 0u);
}

KTEST_STAGE(KTEST_LATE, jbd2, replay_hand_made_logs)
{
    struct flavour {
        u32 compat, incompat;
    };
    const flavour flavours[] = {
        {0, 0},
        {0, JBD2_FEATURE_INCOMPAT_64BIT},
        {JBD2_FEATURE_COMPAT_CHECKSUM, 0},
        {0, JBD2_FEATURE_INCOMPAT_CSUM_V2},
        {0, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_64BIT},
    };
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs2", "ktjj2");
    KASSERT_TRUE(f.ok());
    for (const flavour& fl : flavours) {
        memset(f->fsd.data, 0, FSLEN * BS);
        memset(f->jd.data, 0, JLEN * BS);
        f->format(2, fl.compat, fl.incompat);
        // The log wraps: it starts three blocks before the end.
        log_writer w(*f, JLEN - 3, fl.compat, fl.incompat);
        write_three_transactions(*f, w);
        f->drop_caches();
        KEXPECT_EQ(f->open_and_load(), 0);
        KEXPECT_TRUE(f->fs_block_is(20, 0x33));
        KEXPECT_TRUE(f->fs_block_is(21, 0x22));
        KEXPECT_TRUE(block22_restored(*f));
        KEXPECT_TRUE(f->fs_block_is(23, 0));
        KEXPECT_EQ(f->j ? f->j->j_transaction_sequence : 0u, 8u);
        f->close();
    }
}

KTEST_STAGE(KTEST_LATE, jbd2, revoked_blocks_are_not_replayed)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs3", "ktjj3");
    KASSERT_TRUE(f.ok());
    for (u32 incompat : {JBD2_FEATURE_INCOMPAT_REVOKE, JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_64BIT}) {
        memset(f->fsd.data, 0, FSLEN * BS);
        f->format(2, 0, incompat);
        log_writer w(*f, 1, 0, incompat);
        static char b[3][1024];
        memset(b[0], 0x55, BS);
        memset(b[1], 0x66, BS);
        memset(b[2], 0x77, BS);
        const u64 t9[] = {30, 31};
        const char* d9[] = {b[0], b[1]};
        const u64 rv[] = {30, 31};
        const u64 t11[] = {30};
        const char* d11[] = {b[2]};
        w.start_at(1, 9);
        w.transaction_blocks(9, t9, d9, 2);
        w.commit(9);
        w.revoke(10, rv, 2);
        w.revoke(10, rv, 0);
        w.commit(10);
        w.transaction_blocks(11, t11, d11, 1);
        w.commit(11);
        f->drop_caches();
        KEXPECT_EQ(f->open_and_load(), 0);
        // Revoked by 10: the copy of 9 is skipped, the later copy of 11
        // is replayed.
        KEXPECT_TRUE(f->fs_block_is(30, 0x77));
        KEXPECT_TRUE(f->fs_block_is(31, 0));
        f->close();
    }
}

KTEST_STAGE(KTEST_LATE, jbd2, damaged_logs)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs4", "ktjj4");
    KASSERT_TRUE(f.ok());

    auto reset = [&](u32 compat, u32 incompat) {
        memset(f->fsd.data, 0, FSLEN * BS);
        memset(f->jd.data, 0, JLEN * BS);
        f->format(2, compat, incompat);
    };

    // A bad version-1 commit checksum: transaction 6 is corrupt and the
    // load refused; 5 was replayed before the refusal.
    reset(JBD2_FEATURE_COMPAT_CHECKSUM, 0);
    {
        log_writer w(*f, 1, JBD2_FEATURE_COMPAT_CHECKSUM, 0);
        write_three_transactions(*f, w, false);
    }
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), -EIO);
    KEXPECT_EQ(f->j->j_failed_commit, 6u);
    KEXPECT_TRUE(f->fs_block_is(20, 0x11));
    f->close();

    // With asynchronous commit the bad commit only ends the log.
    reset(JBD2_FEATURE_COMPAT_CHECKSUM, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
    {
        log_writer w(*f, 1, JBD2_FEATURE_COMPAT_CHECKSUM, 0);
        write_three_transactions(*f, w, false);
    }
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), 0);
    KEXPECT_TRUE(f->fs_block_is(20, 0x11));
    KEXPECT_TRUE(f->fs_block_is(22, 0));
    f->close();

    // A data block that fails its tag checksum is not written; the other
    // tags of its descriptor are, and the load fails.
    reset(0, JBD2_FEATURE_INCOMPAT_CSUM_V2);
    {
        log_writer w(*f, 1, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2);
        write_three_transactions(*f, w);
        // T5's first data block (block 20's copy) sits at log block 2.
        f->jblock(2)[100] ^= 1;
    }
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), -EIO);
    KEXPECT_TRUE(f->fs_block_is(21, 0x22));
    KEXPECT_TRUE(f->fs_block_is(20, 0x33));
    f->close();

    // A descriptor that fails its checksum stops recovery.
    reset(0, JBD2_FEATURE_INCOMPAT_CSUM_V2);
    {
        log_writer w(*f, 1, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2);
        write_three_transactions(*f, w);
        f->jblock(1)[40] ^= 1;
    }
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), -EIO);
    f->close();

    // A revoke block whose count runs past the block.
    reset(0, JBD2_FEATURE_INCOMPAT_REVOKE);
    {
        log_writer w(*f, 1, 0, JBD2_FEATURE_INCOMPAT_REVOKE);
        const u64 rv[] = {30};
        w.start_at(1, 3);
        w.revoke(3, rv, 1);
        put_unaligned_be32(0x7fffffff, f->jblock(1) + 12);
        w.commit(3);
    }
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), -EIO);
    f->close();

    // A tail beyond the journal.
    reset(0, 0);
    f->sb()->s_start = cpu_to_be32(JLEN + 5);
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), -EIO);
    f->close();

    // A tail block of another transaction: nothing to replay.
    reset(0, 0);
    {
        log_writer w(*f, 1, 0, 0);
        write_three_transactions(*f, w);
        f->sb()->s_sequence = cpu_to_be32(40);
    }
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), 0);
    KEXPECT_TRUE(f->fs_block_is(20, 0));
    KEXPECT_EQ(f->j->j_transaction_sequence, 41u);
    f->close();
}

KTEST_STAGE(KTEST_LATE, jbd2, revoke_and_cancel)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs5", "ktjj5");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);

    KEXPECT_EQ(f->change_block(40, 0x10, true), 0);

    jbd2_journal_handle* h = jbd2_journal_start(f->j, 8);
    KASSERT_FALSE(IS_ERR(h));
    tid_t tid = h->h_transaction->t_tid;
    // Block 40 is cached: its buffer is marked revoked.
    KEXPECT_EQ(jbd2_journal_revoke(h, 40, nullptr), 0);
    KEXPECT_TRUE(jbd2_has_feature_incompat(f->j, JBD2_FEATURE_INCOMPAT_REVOKE));
    KEXPECT_EQ(jbd2_journal_revoke(h, 40, nullptr), -EIO);

    // Revoking and journalling again in one transaction cancels.
    buffer_head* bh = __getblk(f->fsb, 41, BS);
    KASSERT_NE(bh, nullptr);
    KEXPECT_EQ(jbd2_journal_revoke(h, 41, nullptr), 0);
    KEXPECT_EQ(jbd2_journal_test_revoke(f->j, 41, tid), 1);
    lock_buffer(bh);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    KEXPECT_EQ(jbd2_journal_test_revoke(f->j, 41, tid), 0);
    brelse(bh);
    h->set_sync(true);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);

    // The cut: the copy of 40 in the log must not come back.
    jbd2_fixture::image im;
    KASSERT_TRUE(f->take_image(im));
    f->restore_image(im);
    KASSERT_EQ(f->open_and_load(), 0);
    KEXPECT_TRUE(f->fs_block_is(40, 0));
    f->close();
}

KTEST_STAGE(KTEST_LATE, jbd2, handles)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs6", "ktjj6");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    jbd2_journal* j = f->j;

    // Nested starts return the same handle; only the outer stop ends it.
    jbd2_journal_handle* h = jbd2_journal_start(j, 2);
    KASSERT_FALSE(IS_ERR(h));
    KEXPECT_EQ(jbd2_journal_start(j, 3), h);
    KEXPECT_EQ(h->h_ref, 2);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(journal_current_handle(), h);
    // Extending within the limits is granted, beyond them refused.
    KEXPECT_EQ(jbd2_journal_extend(h, 5), 0);
    KEXPECT_EQ(h->h_buffer_credits, 7);
    KEXPECT_EQ(jbd2_journal_extend(h, j->j_max_transaction_buffers), 1);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(journal_current_handle(), nullptr);

    // Exactly the maximum is allowed; one more is not.
    h = jbd2_journal_start(j, j->j_max_transaction_buffers);
    KEXPECT_FALSE(IS_ERR(h));
    if (!IS_ERR(h))
        jbd2_journal_stop(h);
    KEXPECT_EQ(PTR_ERR(jbd2_journal_start(j, j->j_max_transaction_buffers + 1)), (long)-ENOSPC);

    // Forgetting a buffer dirtied in this transaction returns its credit.
    KEXPECT_EQ(f->change_block(50, 0x20, true), 0);
    h = jbd2_journal_start(j, 3);
    KASSERT_FALSE(IS_ERR(h));
    buffer_head* bh = __getblk(f->fsb, 51, BS);
    KASSERT_NE(bh, nullptr);
    lock_buffer(bh);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
    KEXPECT_EQ(h->h_buffer_credits, 2);
    get_bh(bh);
    KEXPECT_EQ(jbd2_journal_forget(h, bh), 0);
    KEXPECT_EQ(h->h_buffer_credits, 3);
    brelse(bh);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);

    // A synchronous force waits for its commit.
    tid_t before = j->j_commit_sequence;
    KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
    KEXPECT_TRUE(tid_gt(j->j_commit_sequence, before));
    KEXPECT_EQ(jbd2_log_wait_commit(j, j->j_commit_sequence), 0);
    KEXPECT_EQ(jbd2_complete_transaction(j, j->j_commit_sequence), 0);
    KEXPECT_EQ(jbd2_journal_force_commit_nested(j), 0);

    // The barrier holds updates off while it stands.
    jbd2_journal_lock_updates(j);
    KEXPECT_EQ(j->j_barrier_count, 1);
    jbd2_journal_unlock_updates(j);
    KEXPECT_EQ(j->j_barrier_count, 0);

    // An aborted journal refuses handles; its error reaches the superblock.
    jbd2_journal_abort(j, -EIO);
    KEXPECT_EQ(PTR_ERR(jbd2_journal_start(j, 1)), (long)-EROFS);
    KEXPECT_EQ(jbd2_journal_errno(j), -EROFS);
    KEXPECT_EQ(jbd2_journal_clear_err(j), -EROFS);
    KEXPECT_EQ((int)be32_to_cpu(f->sb()->s_errno), -EIO);
    KEXPECT_EQ(jbd2_journal_destroy(j), -EIO);
    f->j = nullptr;
}

KTEST_STAGE(KTEST_LATE, jbd2, log_wraps_with_checkpoints)
{
    // 1099 log blocks; each transaction logs 21 blocks or so.
    constexpr unsigned LEN = 1100;
    jbd2_fixture_ptr f(BS, LEN, FSLEN, "ktjfs7", "ktjj7");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);

    static u8 expect[FSLEN];
    memset(expect, 0, sizeof(expect));
    jbd2_fixture::image im;
    bool wrapped = false;
    for (int t = 0; t < 80; t++) {
        jbd2_journal_handle* h = jbd2_journal_start(f->j, 24);
        KASSERT_FALSE(IS_ERR(h));
        for (int k = 0; k < 20; k++) {
            unsigned nr = 100 + (t * 7 + k * 13) % 300;
            u8 fill = (u8)(t + 1);
            buffer_head* bh = __getblk(f->fsb, nr, BS);
            KASSERT_NE(bh, nullptr);
            lock_buffer(bh);
            if (!buffer_uptodate(bh)) {
                memcpy(bh->b_data, f->fsblock(nr), BS);
                set_buffer_uptodate(bh);
            }
            unlock_buffer(bh);
            KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
            memset(bh->b_data, fill, BS);
            KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
            brelse(bh);
            expect[nr] = fill;
        }
        h->set_sync(true);
        KEXPECT_EQ(jbd2_journal_stop(h), 0);
        if (f->j->j_head < f->j->j_tail)
            wrapped = true;
    }
    KEXPECT_TRUE(wrapped);
    KASSERT_TRUE(f->take_image(im));
    f->restore_image(im);
    KASSERT_EQ(f->open_and_load(), 0);
    bool all = true;
    for (unsigned nr = 100; nr < 400; nr++)
        all &= f->fs_block_is(nr, expect[nr]);
    KEXPECT_TRUE(all);
    f->close();
}

KTEST_STAGE(KTEST_LATE, jbd2, checksummed_commits_replay)
{
    struct flavour {
        u32 compat, incompat;
    };
    const flavour flavours[] = {
        {JBD2_FEATURE_COMPAT_CHECKSUM, 0},
        {0, JBD2_FEATURE_INCOMPAT_CSUM_V2},
        {JBD2_FEATURE_COMPAT_CHECKSUM, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT},
    };
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs8", "ktjj8");
    KASSERT_TRUE(f.ok());
    for (const flavour& fl : flavours) {
        memset(f->fsd.data, 0, FSLEN * BS);
        f->format();
        f->drop_caches();
        KASSERT_EQ(f->open_and_load(), 0);
        KEXPECT_EQ(jbd2_journal_set_features(f->j, fl.compat, 0, fl.incompat), 1);
        KEXPECT_EQ(f->change_block(60, 0x61), 0);
        KEXPECT_EQ(f->change_block(61, 0x62, true), 0);
        KEXPECT_EQ(f->change_block(60, 0x63, true), 0);
        jbd2_fixture::image im;
        KASSERT_TRUE(f->take_image(im));
        f->restore_image(im);
        KEXPECT_EQ(f->open_and_load(), 0);
        KEXPECT_TRUE(f->fs_block_is(60, 0x63));
        KEXPECT_TRUE(f->fs_block_is(61, 0x62));
        f->close();
    }
    // Asking for both versions gives version 2 only.
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    KEXPECT_EQ(jbd2_journal_set_features(f->j, JBD2_FEATURE_COMPAT_CHECKSUM, 0, JBD2_FEATURE_INCOMPAT_CSUM_V2), 1);
    KEXPECT_TRUE(jbd2_journal_has_csum_v2(f->j));
    KEXPECT_FALSE(jbd2_has_feature_compat(f->j, JBD2_FEATURE_COMPAT_CHECKSUM));
    f->close();
}

KTEST_STAGE(KTEST_LATE, jbd2, statistics_file)
{
    proc_mount_guard pm("/ktjproc");
    KASSERT_EQ(pm.err, 0);
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs9", "ktjj9");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);

    static char text[1024];
    // Before any commit: the first line only.
    KEXPECT_GT(proc_read("/ktjproc/fs/jbd2/ktjj9/info", text, sizeof(text)), 0L);
    KEXPECT_STREQ(text, "0 transactions (0 requested), each up to 512 blocks\n");

    KEXPECT_EQ(f->change_block(70, 1, true), 0);
    KEXPECT_EQ(f->change_block(71, 2, true), 0);
    KEXPECT_GT(proc_read("/ktjproc/fs/jbd2/ktjj9/info", text, sizeof(text)), 0L);
    KEXPECT_TRUE(has_line(text, "2 transactions (2 requested), each up to 512 blocks"));
    KEXPECT_TRUE(has_line(text, "average: "));
    KEXPECT_TRUE(has_line(text, "  1 handles per transaction"));
    // A descriptor and one copy each.
    KEXPECT_TRUE(has_line(text, "  2 logged blocks per transaction"));
    f->close();
    // The journal's directory goes with it.
    KEXPECT_EQ(proc_read("/ktjproc/fs/jbd2/ktjj9/info", text, sizeof(text)), (long)-ENOENT);
}

KTEST_STAGE(KTEST_LATE, jbd2, failed_log_copy_releases_the_buffer)
{
    // A block beginning with the journal's magic is logged through a
    // copy; when no copy can be had the journal aborts, and the buffer
    // keeps neither the commit's reference nor its write mark.
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfs10", "ktjj10");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    jbd2_journal_handle* h = jbd2_journal_start(f->j, 1);
    KASSERT_FALSE(IS_ERR(h));
    buffer_head* bh = __getblk(f->fsb, 12, BS);
    KASSERT_NE(bh, nullptr);
    const int refs = atomic_read(&bh->b_count);
    lock_buffer(bh);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    memset(bh->b_data, 0x5a, BS);
    put_unaligned_be32(JBD2_MAGIC_NUMBER, bh->b_data);
    KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
    h->set_sync(true);
    slab_fail_next("jbd2_1k", 1);
    jbd2_journal_stop(h);
    slab_fail_next("jbd2_1k", 0);
    KEXPECT_TRUE(is_journal_aborted(f->j));
    KEXPECT_FALSE(buffer_jwrite(bh));
    f->close();
    // Only the references it had before the handle are left.
    KEXPECT_EQ(atomic_read(&bh->b_count), refs);
    brelse(bh);
}

KTEST_STAGE(KTEST_LATE, jbd2, refused_commit_moves_no_tail)
{
    // Enough transactions written in place that the next commit would
    // move the log's tail past them; the journal's disk then refuses the
    // flush before that commit's record.  Nothing says the in-place
    // writes are durable: the superblock must keep naming their log.
    constexpr unsigned LEN = 1100;
    jbd2_fixture_ptr f(BS, LEN, FSLEN, "ktjfs12", "ktjj12");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    blk_queue_flush(f->jd.q, REQ_FLUSH);
    blk_queue_flush(f->fsd.q, REQ_FLUSH);
    f->j->j_flags |= JBD2_BARRIER;
    // Sixteen commits of twenty blocks each, every block its own handle.
    for (unsigned t = 0; t < 16; t++)
        for (unsigned k = 0; k < 20; k++)
            KEXPECT_EQ(f->change_block(100 + t * 20 + k, (u8)(t + 1), k == 19), 0);
    KEXPECT_EQ(sync_blockdev(f->fsb), 0);
    const u32 start = f->sb()->s_start, sequence = f->sb()->s_sequence;
    KEXPECT_NE(start, 0u);
    f->jd.fail_flags = REQ_FLUSH;
    KEXPECT_NE(f->change_block(50, 0x77, true), 0);
    KEXPECT_TRUE(is_journal_aborted(f->j));
    KEXPECT_EQ(f->sb()->s_start, start);
    KEXPECT_EQ(f->sb()->s_sequence, sequence);
    f->jd.fail_flags = 0;
    f->close();
    KEXPECT_EQ(f->sb()->s_start, start);
}
