// Process ids, credentials and group lists, in process context after start-up.
#include <drelm/ktest.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>

// Checks pid allocation and lookup, group list storage and search, and credential replacement by
// running them on the live initial namespace and the current task. The pid test moves the shared
// allocation cursor and puts it back. The credential tests follow reference counts from
// prepare_creds to an abort, a temporary override or a commit, and the commit stays in force after
// its test ends.
KTEST_STAGE(KTEST_LATE, pid, numbers_count_up_and_wrap_above_the_reserved_range)
{
    pid* a = alloc_pid(&init_pid_ns);
    pid* b = alloc_pid(&init_pid_ns);
    KASSERT_TRUE(a && b);
    KEXPECT_GT(pid_nr(b), pid_nr(a));
    KEXPECT_EQ(find_pid_ns(pid_nr(a), &init_pid_ns), a);

    // Past the top the search starts again at 300: low ids are handed out
    // only once, at boot.
    int saved = init_pid_ns.last_assigned_pid;
    init_pid_ns.last_assigned_pid = pid_max - 1;
    pid* c = alloc_pid(&init_pid_ns);
    KASSERT_TRUE(c);
    KEXPECT_GE(pid_nr(c), RESERVED_PIDS);
    KEXPECT_LT(pid_nr(c), 1000);
    // The number must be read before free_pid, since the lookup after the frees needs it when c
    // itself may no longer be touched.
    int c_nr = pid_nr(c);
    free_pid(c);
    init_pid_ns.last_assigned_pid = saved;

    int a_nr = pid_nr(a);
    free_pid(a);
    free_pid(b);
    rcu_read_lock();
    KEXPECT_EQ(find_pid_ns(a_nr, &init_pid_ns), (pid*)nullptr);
    KEXPECT_EQ(find_pid_ns(c_nr, &init_pid_ns), (pid*)nullptr);
    rcu_read_unlock();
}

KTEST_STAGE(KTEST_LATE, pid, lookups_and_the_bitmap_walk)
{
    rcu_read_lock();
    // Id 0 belongs to the idle tasks and is never hashed.
    KEXPECT_EQ(find_vpid(0), (pid*)nullptr);
    KEXPECT_EQ(pid_vnr(nullptr), 0);
    // The walk looks strictly above the given id: nothing lies beyond 32767, the last id below
    // pid_max, while after 0 comes 1, which is in use.
    KEXPECT_EQ(next_pidmap(&init_pid_ns, 32767), -1);
    KEXPECT_EQ(next_pidmap(&init_pid_ns, 0), 1);
    // Process 1 runs the start-up, which is what runs these tests.
    KEXPECT_EQ(task_pid_nr(current), 1);
    KEXPECT_EQ(find_task_by_vpid(1), current);
    KEXPECT_EQ(pid_task(find_vpid(1), PIDTYPE_PID), current);
    rcu_read_unlock();
    KEXPECT_EQ(pid_max, 32768);
    KEXPECT_EQ(pid_max_min, 301);
}

KTEST_STAGE(KTEST_LATE, groups, sorted_storage_and_search)
{
    // 32 is the largest count here that fits the embedded small_block; 33 needs one page block and
    // 1500 needs (1500 + 1023) / 1024 = 2.
    struct {
        int n;
        bool small;
    } const cases[] = {{0, true}, {32, true}, {33, false}, {1500, false}};
    for (const auto& c : cases) {
        group_info* gi = groups_alloc(c.n);
        KASSERT_TRUE(gi);
        KEXPECT_EQ(gi->blocks[0] == gi->small_block, c.small);
        KEXPECT_EQ(gi->page_blocks, c.small ? 0 : (c.n + 1023) / 1024);
        // Ids given in descending order, every other number.
        for (int i = 0; i < c.n; i++)
            GROUP_AT(gi, i) = 2 * (c.n - i);
        cred* nw = prepare_creds();
        KASSERT_TRUE(nw);
        // set_groups sorts gi in place: for n = 33 the ids go in as 66, 64 ... 2 and must come out
        // as 2, 4 ... 66, the order the search relies on.
        set_groups(nw, gi);
        bool sorted = true;
        for (int i = 1; i < c.n; i++)
            sorted &= GROUP_AT(gi, i - 1) < GROUP_AT(gi, i);
        KEXPECT_TRUE(sorted);
        int found = 0, stray = 0;
        // Probes run one past each end: even ids 2 to 2n must hit, odd ids 1 to 2n + 1 must miss.
        // With n = 0 only id 1 is tried.
        for (int g = 1; g <= 2 * c.n + 1; g++) {
            if (groups_search(gi, g))
                (g % 2 ? stray : found)++;
        }
        KEXPECT_EQ(found, c.n);
        KEXPECT_EQ(stray, 0);
        abort_creds(nw);
        put_group_info(gi);
    }
    KEXPECT_EQ(groups_search(nullptr, 0), 0);
}

KTEST_STAGE(KTEST_LATE, creds, override_changes_only_the_acting_credentials)
{
    const cred* real = current->object_cred;
    KEXPECT_EQ(current->subject_cred, real);
    cred* nw = prepare_creds();
    KASSERT_TRUE(nw);
    KEXPECT_EQ(atomic_read(&nw->usage_count), 1);
    nw->fs_uid = 1234;
    const cred* old = override_creds(nw);
    KEXPECT_EQ(old, real);
    KEXPECT_EQ(current_fsuid(), 1234u);
    KEXPECT_EQ(current->object_cred->fs_uid, 0u);
    // The task must stop using nw before the test gives up its own reference.
    revert_creds(old);
    KEXPECT_EQ(current_fsuid(), 0u);
    put_cred(nw);

    // The same user's record is shared by every lookup.
    user_struct* u1 = alloc_uid(4321);
    user_struct* u2 = alloc_uid(4321);
    KASSERT_TRUE(u1);
    KEXPECT_EQ(u1, u2);
    KEXPECT_EQ(find_user(4321), u1);
    // Three references are dropped: two from alloc_uid and one from the successful find_user. Only
    // then does the lookup fail.
    free_uid(u1);
    free_uid(u2);
    free_uid(u1);
    KEXPECT_EQ(find_user(4321), (user_struct*)nullptr);
}

KTEST_STAGE(KTEST_LATE, creds, commit_installs_both_pointers)
{
    cred* nw = prepare_creds();
    KASSERT_TRUE(nw);
    const cred* before = current->object_cred;
    int before_refs = atomic_read(&before->usage_count);
    KEXPECT_EQ(commit_creds(nw), 0);
    KEXPECT_EQ(current->object_cred, nw);
    KEXPECT_EQ(current->subject_cred, nw);
    // One reference for each task pointer. commit_creds takes over the one from prepare_creds, so
    // no put_cred follows.
    KEXPECT_EQ(atomic_read(&nw->usage_count), 2);
    KEXPECT_EQ(atomic_read(&before->usage_count), before_refs - 2);
    // Root holds every valid capability.
    KEXPECT_TRUE(capable(CAP_SYS_ADMIN));
    KEXPECT_TRUE(current->task_flags & TSKF_SUPERPRIV);
}
