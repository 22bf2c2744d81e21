// Bad inodes, cache dropping and stacked attribute copies on the disk-like
// test filesystem.
#include "fs_test_util.h"
#include "ktestfs.h"
#include "../sysctl_util.h"

#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/fs_stack.h>
#include <drelm/kthread.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/swap.h>
#include <drelm/ktest.h>

namespace {

// The first reader of a new inode stops in the filesystem until released,
// so that a second task can start waiting for the same inode.
struct held_read {
    inline static completion entered;
    inline static completion release;
    inline static int calls;
    static void hook(inode*)
    {
        if (calls++)
            return;
        complete(&entered);
        wait_for_completion(&release);
    }
};

struct iget_job {
    super_block* sb;
    unsigned long ino;
    inode* result;
    completion done;
};

int iget_thread(void* p)
{
    auto* job = static_cast<iget_job*>(p);
    job->result = ktestfs::iget(job->sb, job->ino);
    complete(&job->done);
    return 0;
}

// A task that waits in iget_locked for the inode under construction.
int iget_locked_thread(void* p)
{
    auto* job = static_cast<iget_job*>(p);
    job->result = iget_locked(job->sb, job->ino);
    complete(&job->done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, bad_inode, failed_read_hands_waiters_a_bad_inode)
{
    ktestfs::mount_guard mnt("/kt_bad");
    KASSERT_EQ(mnt.err, 0);
    ktestfs::entry* e = ktestfs::add_file(mnt.sb, "broken", 4096, true);
    KASSERT_NE(e, nullptr);

    init_completion(&held_read::entered);
    init_completion(&held_read::release);
    held_read::calls = 0;
    ktestfs::sb_info(mnt.sb)->read_hook = held_read::hook;

    iget_job reader = {mnt.sb, e->ino, nullptr, {}};
    iget_job waiter = {mnt.sb, e->ino, nullptr, {}};
    init_completion(&reader.done);
    init_completion(&waiter.done);
    kthread_run(iget_thread, &reader, "kt-iget-reader");
    wait_for_completion(&held_read::entered);
    task_struct* w = kthread_run(iget_locked_thread, &waiter, "kt-iget-waiter");
    int tries = 0;
    while (!wait_task_inactive(w, TASK_UNINTERRUPTIBLE) && tries++ < 100)
        schedule_timeout_uninterruptible(1);
    KEXPECT_LT(tries, 100);
    complete(&held_read::release);

    wait_for_completion(&reader.done);
    wait_for_completion(&waiter.done);
    ktestfs::sb_info(mnt.sb)->read_hook = nullptr;
    KEXPECT_EQ(PTR_ERR(reader.result), -EIO);
    KASSERT_TRUE(waiter.result && !IS_ERR(waiter.result));
    KEXPECT_TRUE(is_bad_inode(waiter.result));
    KEXPECT_EQ(waiter.result->i_mode, S_IFREG);
    // The failed inode is out of the hash: nobody finds it again.
    KEXPECT_EQ(ilookup(mnt.sb, e->ino), nullptr);
    iput(waiter.result);

    // Every lookup of the name fails the same way.
    path p;
    KEXPECT_EQ(kern_path("/kt_bad/broken", LOOKUP_FOLLOW, &p), -EIO);
}

KTEST_STAGE(KTEST_LATE, bad_inode, every_operation_fails_with_eio)
{
    ktestfs::mount_guard mnt("/kt_bad2");
    KASSERT_EQ(mnt.err, 0);
    ktestfs::entry* e = ktestfs::add_file(mnt.sb, "f", 3 * PAGE_SIZE);
    KASSERT_NE(e, nullptr);
    path p;
    KASSERT_EQ(kern_path("/kt_bad2/f", LOOKUP_FOLLOW, &p), 0);
    inode* bad = p.dentry->d_inode;
    KEXPECT_FALSE(is_bad_inode(bad));

    make_bad_inode(bad);
    KEXPECT_TRUE(is_bad_inode(bad));
    KEXPECT_EQ(bad->i_mode, S_IFREG);
    KEXPECT_EQ(bad->i_size, 3 * PAGE_SIZE);
    KEXPECT_EQ(ilookup(mnt.sb, e->ino), nullptr);

    const file_operations* f = bad->i_fop;
    const inode_operations* i = bad->i_op;
    // The seek error fills all 64 bits: no large positive offset.
    KEXPECT_EQ(f->llseek(nullptr, 0, 0), (loff_t)-EIO);
    KEXPECT_EQ(f->poll(nullptr, nullptr), (unsigned)POLLERR);
    KEXPECT_EQ(f->get_unmapped_area(nullptr, 0, 0, 0, 0), (unsigned long)-EIO);
    const long results[] = {
        f->read(nullptr, nullptr, 1, nullptr),
        f->write(nullptr, nullptr, 1, nullptr),
        f->aio_read(nullptr, nullptr, 0, 0),
        f->aio_write(nullptr, nullptr, 0, 0),
        f->readdir(nullptr, nullptr, nullptr),
        f->unlocked_ioctl(nullptr, 0, 0),
        f->compat_ioctl(nullptr, 0, 0),
        f->mmap(nullptr, nullptr),
        f->open(bad, nullptr),
        f->flush(nullptr, nullptr),
        f->release(bad, nullptr),
        f->fsync(nullptr, 0, 0, 0),
        f->aio_fsync(nullptr, 0),
        f->fasync(0, nullptr, 1),
        f->lock(nullptr, 0, nullptr),
        f->sendpage(nullptr, nullptr, 0, 0, nullptr, 0),
        f->check_flags(0),
        f->flock(nullptr, 0, nullptr),
        f->splice_write(nullptr, nullptr, nullptr, 0, 0),
        f->splice_read(nullptr, nullptr, nullptr, 0, 0),
        PTR_ERR(i->lookup(bad, nullptr, 0)),
        i->permission(bad, 0),
        i->readlink(nullptr, nullptr, 0),
        i->create(bad, nullptr, 0, false),
        i->link(nullptr, bad, nullptr),
        i->unlink(bad, nullptr),
        i->symlink(bad, nullptr, nullptr),
        i->mkdir(bad, nullptr, 0),
        i->rmdir(bad, nullptr),
        i->mknod(bad, nullptr, 0, 0),
        i->rename(bad, nullptr, bad, nullptr),
        i->setattr(nullptr, nullptr),
        i->getattr(nullptr, nullptr, nullptr),
        i->setxattr(nullptr, nullptr, nullptr, 0, 0),
        i->getxattr(nullptr, nullptr, nullptr, 0),
        i->listxattr(nullptr, nullptr, 0),
        i->removexattr(nullptr, nullptr),
    };
    for (long r : results)
        KEXPECT_EQ(r, -EIO);

    // Through the file calls: the attribute read and the open fail.  The
    // dentry still holds the inode, which the unmount releases as usual.
    {
        kernel_ds_guard ds;
        stat_result st;
        KEXPECT_EQ(vfs_stat("/kt_bad2/f", &st), -EIO);
        KEXPECT_EQ(sys_open("/kt_bad2/f", O_RDONLY, 0), -EIO);
    }
    path_put(&p);
}

namespace {

unsigned long cached_pages(super_block* sb, unsigned long ino)
{
    inode* i = ilookup(sb, ino);
    if (!i)
        return 0;
    unsigned long n = i->i_mapping->a_nrpages;
    iput(i);
    return n;
}

int drop_caches(const char* value) { return ksysctl::write("vm/drop_caches", value); }

// Reads the first pages of a file through the page cache; the pages read
// or an error.
long read_pages(const char* name, int pages)
{
    kernel_ds_guard ds;
    static char buf[PAGE_SIZE];
    long fd = sys_open(name, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = 0;
    int k;
    for (k = 0; k < pages && (n = sys_read(fd, buf, sizeof(buf))) == PAGE_SIZE; k++)
        ;
    sys_close(fd);
    fs_settle();
    // Pages still waiting in a CPU's list of new pages are held there and
    // cannot be dropped yet.
    lru_add_drain_all();
    return n < 0 ? n : k;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, drop_caches, clean_page_cache_goes_dirty_and_mapped_stay)
{
    ktestfs::mount_guard mnt("/kt_dc");
    KASSERT_EQ(mnt.err, 0);
    ktestfs::entry* data = ktestfs::add_file(mnt.sb, "data", 4 * PAGE_SIZE);
    KASSERT_NE(data, nullptr);
    inode* pin = ktestfs::iget(mnt.sb, data->ino);
    KASSERT_TRUE(!IS_ERR(pin));
    KEXPECT_EQ(read_pages("/kt_dc/data", 4), 4);
    KEXPECT_EQ(cached_pages(mnt.sb, data->ino), 4ul);

    // A file with dirty pages.
    {
        kernel_ds_guard ds;
        static char two_pages[2 * PAGE_SIZE];
        long fd = sys_open("/kt_dc/dirty", O_WRONLY | O_CREAT, 0644);
        KASSERT_TRUE(fd >= 0);
        KEXPECT_EQ(sys_write(fd, two_pages, sizeof(two_pages)), (long)sizeof(two_pages));
        sys_close(fd);
        fs_settle();
    }
    inode* dirty = ilookup(mnt.sb, ktestfs::sb_info(mnt.sb)->files[1].ino);
    KASSERT_NE(dirty, nullptr);
    KEXPECT_EQ(dirty->i_mapping->a_nrpages, 2ul);

    // Refused values drop nothing.
    for (const char* bad : {"0", "4", "-1", "x"}) {
        KEXPECT_EQ(drop_caches(bad), -EINVAL);
        KEXPECT_EQ(pin->i_mapping->a_nrpages, 4ul);
    }
    // Objects only: the page cache stays.
    KEXPECT_EQ(drop_caches("2"), 0);
    KEXPECT_EQ(pin->i_mapping->a_nrpages, 4ul);

    // A page mapped into a process stays, as do the dirty ones.
    page* mapped = find_get_page(pin->i_mapping, 1);
    KASSERT_NE(mapped, nullptr);
    atomic_inc(&mapped->_mapcount);
    KEXPECT_EQ(drop_caches("1\n"), 0);
    KEXPECT_EQ(pin->i_mapping->a_nrpages, 1ul);
    KEXPECT_EQ(dirty->i_mapping->a_nrpages, 2ul);
    atomic_dec(&mapped->_mapcount);
    page_cache_release(mapped);

    // A read shows the last value written.
    char text[16];
    KEXPECT_EQ(ksysctl::read("vm/drop_caches", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "1\n");
    iput(dirty);
    iput(pin);
}

KTEST_STAGE(KTEST_LATE, drop_caches, objects_are_dropped_with_2_and_3)
{
    ktestfs::mount_guard mnt("/kt_dc2");
    KASSERT_EQ(mnt.err, 0);
    ktestfs::entry* data = ktestfs::add_file(mnt.sb, "data", 2 * PAGE_SIZE);
    KASSERT_NE(data, nullptr);
    KEXPECT_EQ(read_pages("/kt_dc2/data", 2), 2);

    // Names looked up in vain leave unused negative dentries; the file's
    // dentry is unused once it is closed.  A shrinker works in batches of
    // 1024 objects scanned, so the cache must be large enough to be worth
    // one.
    for (int k = 0; k < 600; k++) {
        char name[32];
        snprintf(name, sizeof(name), "/kt_dc2/missing%d", k);
        path p;
        KEXPECT_EQ(kern_path(name, LOOKUP_FOLLOW, &p), -ENOENT);
    }
    KEXPECT_GE(mnt.sb->s_nr_dentry_unused, 601);
    KEXPECT_EQ(cached_pages(mnt.sb, data->ino), 2ul);

    // Entries used since they joined the unused list get one more pass:
    // the first request only ages them.
    KEXPECT_EQ(drop_caches("2"), 0);
    KEXPECT_GE(mnt.sb->s_nr_dentry_unused, 601);
    KEXPECT_EQ(drop_caches("2"), 0);
    KEXPECT_EQ(mnt.sb->s_nr_dentry_unused, 0);
    // The page cache stays.
    KEXPECT_EQ(cached_pages(mnt.sb, data->ino), 2ul);

    // Both at once: pages of a pinned inode first, then the objects.
    KEXPECT_EQ(read_pages("/kt_dc2/data", 2), 2);
    inode* pin = ktestfs::iget(mnt.sb, data->ino);
    KASSERT_TRUE(!IS_ERR(pin));
    KEXPECT_EQ(pin->i_mapping->a_nrpages, 2ul);
    KEXPECT_EQ(drop_caches("3"), 0);
    KEXPECT_EQ(pin->i_mapping->a_nrpages, 0ul);
    iput(pin);
}

namespace {

// The inode whose last reference the release of a page drops, as another
// task could while the walk over the inodes has the list unlocked.
inode* release_drops;

int release_dropping(page*, gfp_t)
{
    if (release_drops)
        iput(release_drops);
    release_drops = nullptr;
    return 0;
}

const address_space_operations dropping_aops = {.releasepage = release_dropping};

}  // namespace

// Dropping the page cache walks the inodes with the list unlocked around
// each one's pages; an inode after the current one may be freed meanwhile,
// and the walk must go on from the inode it holds, not from that one.
KTEST_STAGE(KTEST_LATE, drop_caches, walk_goes_on_past_an_inode_freed_meanwhile)
{
    ktestfs::mount_guard mnt("/kt_dc3");
    KASSERT_EQ(mnt.err, 0);
    // New inodes go to the front of the list: the walk meets held, then gone.
    inode* gone = new_inode(mnt.sb);
    inode* held = new_inode(mnt.sb);
    KASSERT_TRUE(gone && held);
    held->i_mapping->a_ops = &dropping_aops;
    page* pg = find_or_create_page(held->i_mapping, 0, GFP_KERNEL);
    KASSERT_NE(pg, nullptr);
    // Our reference stands for the one private data holds, as buffers do;
    // a page held by anyone else would not be released at all, and new
    // pages are held in a CPU's list of them until it is drained.
    SetPagePrivate(pg);
    unlock_page(pg);
    lru_add_drain_all();

    release_drops = gone;
    KEXPECT_EQ(drop_caches("1"), 0);
    KEXPECT_EQ(release_drops, nullptr);
    if (release_drops)
        iput(release_drops);
    // Its release refused, the page stays.
    KEXPECT_EQ(held->i_mapping->a_nrpages, 1ul);

    ClearPagePrivate(pg);
    page_cache_release(pg);
    iput(held);
}

KTEST_STAGE(KTEST_LATE, fs_stack, upper_inode_takes_the_lower_attributes)
{
    ktestfs::mount_guard mnt("/kt_stack");
    KASSERT_EQ(mnt.err, 0);
    ktestfs::entry* lo = ktestfs::add_file(mnt.sb, "lower", 5 * PAGE_SIZE + 7);
    ktestfs::entry* up = ktestfs::add_file(mnt.sb, "upper", 0);
    KASSERT_TRUE(lo && up);
    inode* lower = ktestfs::iget(mnt.sb, lo->ino);
    inode* upper = ktestfs::iget(mnt.sb, up->ino);
    KASSERT_TRUE(!IS_ERR(lower) && !IS_ERR(upper));

    lower->i_blocks = 48;
    lower->i_mode = S_IFREG | 0751;
    lower->i_uid = 12;
    lower->i_gid = 34;
    lower->i_mtime = timespec{1234, 5};
    lower->i_flags = S_NOATIME;
    set_nlink(lower, 3);

    fsstack_copy_inode_size(upper, lower);
    KEXPECT_EQ(i_size_read(upper), 5 * PAGE_SIZE + 7);
    KEXPECT_EQ(upper->i_blocks, 48ull);
    KEXPECT_EQ(upper->i_mode, S_IFREG | 0644);

    fsstack_copy_attr_all(upper, lower);
    KEXPECT_EQ(upper->i_mode, S_IFREG | 0751);
    KEXPECT_EQ(upper->i_uid, 12u);
    KEXPECT_EQ(upper->i_gid, 34u);
    KEXPECT_EQ(upper->i_mtime.tv_sec, 1234);
    KEXPECT_EQ(upper->i_flags, (unsigned)S_NOATIME);
    KEXPECT_EQ(upper->i_nlink, 3u);
    set_nlink(lower, 1);
    set_nlink(upper, 1);
    iput(upper);
    iput(lower);
}
