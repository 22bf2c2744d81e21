// A failed metadata change under a nested handle: the handle is aborted
// but stays with its owners, each of whom stops it once.
#include "jbd2_fixture.h"
#include "../../../fs/ext4/ext4_jbd2.h"

namespace {

constexpr int BS = 1024;
constexpr unsigned JLEN = 1024;
constexpr unsigned FSLEN = 256;

}  // namespace

KTEST_STAGE(KTEST_LATE, jbd2_commits, failed_dirty_keeps_a_nested_handle)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjcfs9", "ktjc9");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);

    jbd2_journal_handle* outer = jbd2_journal_start(f->j, 8);
    KASSERT_FALSE(IS_ERR(outer));
    jbd2_journal_handle* inner = jbd2_journal_start(f->j, 4);
    KASSERT_EQ(inner, outer);

    // A buffer this handle never asked write access for: the change fails.
    buffer_head* bh = __getblk(f->fsb, 30, BS);
    KASSERT_NE(bh, nullptr);
    KEXPECT_EQ(ext4_handle_dirty_metadata(inner, nullptr, bh), -EUCLEAN);
    brelse(bh);
    KEXPECT_TRUE(is_handle_aborted(inner));
    KEXPECT_EQ(journal_current_handle(), inner);

    KEXPECT_NE(jbd2_journal_stop(inner), 0);
    KEXPECT_EQ(journal_current_handle(), outer);
    KEXPECT_NE(jbd2_journal_stop(outer), 0);
    KEXPECT_EQ(journal_current_handle(), nullptr);
    f->close();
}
