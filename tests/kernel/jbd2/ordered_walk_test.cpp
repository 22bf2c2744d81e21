// The commit's walks over a transaction's ordered inodes drop the list lock
// around each inode's data, holding only that inode; the inode after it may
// be released meanwhile, as the eviction of its file does.
#include "jbd2_fixture.h"
#include "../fs/ktestfs.h"
#include <drelm/completion.h>
#include <drelm/kthread.h>
#include <drelm/pagemap.h>
#include <drelm/timer.h>
#include <drelm/writeback.h>

namespace {

constexpr int BS = 1024;

struct release_state {
    jbd2_journal* j;
    jbd2_inode* first;
    jbd2_inode* second;  // released and freed once, then null
    page* pg;            // the first inode's page
    int writes;
    bool seen_waiting;
    completion done;
};
release_state rs;

void release_second()
{
    if (!rs.second)
        return;
    jbd2_journal_release_jbd_inode(rs.j, rs.second);
    jbd2_free_inode(rs.second);
    rs.second = nullptr;
}

// Starting the first inode's write-out releases the second inode.
int releasing_writepage(page* pg, writeback_control*)
{
    rs.writes++;
    release_second();
    test_set_page_writeback(pg);
    unlock_page(pg);
    end_page_writeback(pg);
    return 0;
}

const address_space_operations releasing_aops = {
    .writepage = releasing_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

// The commit holds the first inode while it waits for that inode's data.
bool commit_waits_on_first()
{
    if (!test_bit(__JI_COMMIT_RUNNING, &rs.first->i_flags))
        return false;
    read_lock(&rs.j->j_state_lock);
    jbd2_transaction_s* t = rs.j->j_committing_transaction;
    bool waiting = t && t->t_state == T_COMMIT;
    read_unlock(&rs.j->j_state_lock);
    return waiting;
}

// Releases the second inode while the commit waits for the first one's
// page, then ends that page's write-back.
int release_while_waiting(void*)
{
    for (int tries = 0; tries < 1000 && !commit_waits_on_first(); tries++)
        msleep(1);
    rs.seen_waiting = commit_waits_on_first();
    release_second();
    end_page_writeback(rs.pg);
    complete(&rs.done);
    return 0;
}

struct walk_case {
    const char* what;
    bool while_waiting;  // else while the write-out starts
};

const walk_case walk_cases[] = {
    {"released while the data is written", false},
    {"released while the data is waited for", true},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, jbd2, ordered_walks_go_on_past_a_released_inode)
{
    jbd2_fixture_ptr f(BS, 2048, 512, "ktjfs11", "ktjj11");
    KASSERT_TRUE(f.ok());
    f->format();
    f->drop_caches();
    KASSERT_EQ(f->open_and_load(), 0);
    ktestfs::mount_guard mnt("/kt_jbd2_ord");
    KASSERT_EQ(mnt.err, 0);

    for (const walk_case& c : walk_cases) {
        printk(KERN_INFO "ordered walk: %s\n", c.what);
        inode* i1 = new_inode(mnt.sb);
        inode* i2 = new_inode(mnt.sb);
        KASSERT_TRUE(i1 && i2);
        i1->i_mapping->a_ops = &releasing_aops;
        i_size_write(i1, PAGE_SIZE);
        rs = {};
        rs.j = f->j;
        rs.first = jbd2_alloc_inode(GFP_KERNEL);
        rs.second = jbd2_alloc_inode(GFP_KERNEL);
        KASSERT_TRUE(rs.first && rs.second);
        jbd2_journal_init_jbd_inode(rs.first, i1);
        jbd2_journal_init_jbd_inode(rs.second, i2);
        init_completion(&rs.done);

        rs.pg = find_or_create_page(i1->i_mapping, 0, GFP_KERNEL);
        KASSERT_NE(rs.pg, nullptr);
        SetPageUptodate(rs.pg);
        if (c.while_waiting)
            test_set_page_writeback(rs.pg);
        else
            set_page_dirty(rs.pg);
        unlock_page(rs.pg);

        // Filed last, the first inode heads the list: the walks meet it,
        // then the second.
        jbd2_journal_handle* h = jbd2_journal_start(f->j, 1);
        KASSERT_FALSE(IS_ERR(h));
        KEXPECT_EQ(jbd2_journal_file_inode(h, rs.second), 0);
        KEXPECT_EQ(jbd2_journal_file_inode(h, rs.first), 0);
        h->set_sync(true);
        if (c.while_waiting)
            KASSERT_FALSE(IS_ERR(kthread_run(release_while_waiting, nullptr, "kt-jrelease")));
        KEXPECT_EQ(jbd2_journal_stop(h), 0);
        if (c.while_waiting) {
            wait_for_completion(&rs.done);
            KEXPECT_TRUE(rs.seen_waiting);
        } else {
            KEXPECT_EQ(rs.writes, 1);
        }
        KEXPECT_EQ(rs.second, nullptr);
        KEXPECT_FALSE(is_journal_aborted(f->j));
        KEXPECT_EQ(rs.first->i_transaction, nullptr);

        release_second();
        jbd2_journal_release_jbd_inode(f->j, rs.first);
        jbd2_free_inode(rs.first);
        page_cache_release(rs.pg);
        iput(i1);
        iput(i2);
    }
    f->close();
}
