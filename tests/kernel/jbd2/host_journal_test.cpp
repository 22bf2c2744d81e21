// Journals written by debugfs into an ext4 image made by mke2fs: the kernel
// replays exactly the committed transactions, honours the committed
// revoke, leaves the uncommitted transaction out, and refuses a journal
// with a checksum version it does not know.
#include "jbd2_fixture.h"

namespace {

constexpr int BS = 1024;
constexpr unsigned JLEN = 1024;
constexpr unsigned FSLEN = 8192;

bool block_is(const char* p, char c)
{
    for (int k = 0; k < BS; k++)
        if (p[k] != c)
            return false;
    return true;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, jbd2, host_made_journals)
{
    jbd2_fixture_ptr f(BS, JLEN, FSLEN, "ktjfsh", "ktjjh");
    KASSERT_TRUE(f.ok());
    KASSERT_EQ(jbd2_load_image(&f->fsd, "/images/jfs.img"), 0);
    KASSERT_EQ(jbd2_load_image(&f->jd, "/images/journal.img"), 0);
    f->drop_caches();

    // What mke2fs left in the blocks the journal names.
    static char before[5][BS];
    for (int i = 0; i < 5; i++)
        memcpy(before[i], f->fsblock(300 + i), BS);

    KASSERT_EQ(f->open_and_load(), 0);
    // 1: 300-302 from A, B, C; 2: revokes 300; 3: 304 from A; 4 (not
    // committed): 303.
    KEXPECT_MEMEQ(f->fsblock(300), before[0], BS);
    KEXPECT_TRUE(block_is(f->fsblock(301), 'B'));
    KEXPECT_TRUE(block_is(f->fsblock(302), 'C'));
    KEXPECT_MEMEQ(f->fsblock(303), before[3], BS);
    KEXPECT_TRUE(block_is(f->fsblock(304), 'A'));
    KEXPECT_EQ(f->j->j_transaction_sequence, 5u);
    f->close();
    KEXPECT_EQ(f->sb()->s_start, 0u);

    // The tools' default checksum (version 3) is not one the kernel knows.
    KASSERT_EQ(jbd2_load_image(&f->jd, "/images/journal-v3.img"), 0);
    f->drop_caches();
    KEXPECT_EQ(f->open_and_load(), -EINVAL);
    f->close();
}
