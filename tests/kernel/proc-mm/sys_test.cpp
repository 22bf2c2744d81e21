// Identity, limit and process-control calls, made by a kernel thread of
// their own so that nothing of process 1 changes.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/kthread.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <drelm/utsname.h>
#include <drelm/syscalls.h>

namespace {

// Each test hands its checks to in_thread, which starts run_job in a new kernel thread, waits for
// the completion in thread_job and then stops the thread. The job sits on the caller's stack and
// carries the test context, so a failed check inside the thread counts against the test that
// started it. The checks pass out-of-range arguments as well as good ones and read the result back
// from the task, its credentials or a matching get call.
struct thread_job {
    ktest_ctx* ctx;
    int (*fn)(void*);
    completion done;
};

// After the checks are done the thread idles, one tick at a time, until kthread_stop asks it to
// end. If it returned by itself, in_thread could call kthread_stop on a task that is already gone.
int run_job(void* data)
{
    thread_job* job = static_cast<thread_job*>(data);
    job->fn(job->ctx);
    complete(&job->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

// Runs fn in a kernel thread of its own and waits until it is done.
void in_thread(ktest_ctx* t, int (*fn)(void*))
{
    // The thread uses this object on the stack, so in_thread must not return before kthread_stop
    // has seen the thread exit.
    thread_job job;
    job.ctx = t;
    job.fn = fn;
    init_completion(&job.done);
    task_struct* k = kthread_run(run_job, &job, "ktest-sys");
    if (IS_ERR(k)) {
        // Nothing was started, so waiting for the completion here would never end.
        ktest_fail(t, __FILE__, __LINE__, "no thread");
        return;
    }
    wait_for_completion(&job.done);
    kthread_stop(k);
}

// The order matters: the stack limit goes back up to infinity while the thread still holds
// CAP_SYS_RESOURCE, and the capability is given up only for the last block.
int limits_thread(void* data)
{
    // The KEXPECT macros report through a variable of this name, so each thread function has to
    // declare it.
    ktest_ctx* __ktest = static_cast<ktest_ctx*>(data);
    rlimit r = {10, 5}, old;

    KEXPECT_EQ(do_prlimit(current, RLIM_NLIMITS, nullptr, &old), -EINVAL);
    // The soft limit 10 lies above the hard limit 5, which is refused for any resource.
    KEXPECT_EQ(do_prlimit(current, RLIMIT_NOFILE, &r, nullptr), -EINVAL);

    // A CPU limit of 0 means one second.
    r = {0, RLIM_INFINITY};
    KEXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &r, &old), 0);
    KEXPECT_EQ(current->sig_group->limits[RLIMIT_CPU].rlim_cur, 1UL);
    // Lift the one-second limit again, or the rest of the thread's work would run under it.
    r = {RLIM_INFINITY, RLIM_INFINITY};
    KEXPECT_EQ(do_prlimit(current, RLIMIT_CPU, &r, nullptr), 0);

    // 64-bit limits: 0xffffffff and above mean none; below that the value
    // is stored as it is.
    rlimit64 n64 = {0xffffffffULL, ~0ULL}, o64;
    KEXPECT_EQ(sys_prlimit64(0, RLIMIT_STACK, &n64, &o64), 0);
    KEXPECT_EQ(current->sig_group->limits[RLIMIT_STACK].rlim_cur, RLIM_INFINITY);
    n64 = {0xfffffffeULL, 0xfffffffeULL};
    KEXPECT_EQ(sys_prlimit64(0, RLIMIT_STACK, &n64, nullptr), 0);
    KEXPECT_EQ(current->sig_group->limits[RLIMIT_STACK].rlim_cur, 0xfffffffeUL);
    KEXPECT_EQ(sys_prlimit64(0, RLIMIT_STACK, nullptr, &o64), 0);
    KEXPECT_EQ(o64.rlim_cur, 0xfffffffeULL);
    // Infinity reads back as all ones.
    n64 = {~0ULL, ~0ULL};
    KEXPECT_EQ(sys_prlimit64(0, RLIMIT_STACK, &n64, &o64), 0);
    // The old value comes from before the new one is stored, so this is still the 0xfffffffe set
    // above and not the infinity passed in the same call.
    KEXPECT_EQ(o64.rlim_max, 0xfffffffeULL);
    KEXPECT_EQ(sys_prlimit64(0, RLIMIT_STACK, nullptr, &o64), 0);
    KEXPECT_EQ(o64.rlim_max, ~0ULL);

    // Lowering the hard limit is always allowed; raising it needs the
    // resource capability.
    r = {100, 200};
    KEXPECT_EQ(do_prlimit(current, RLIMIT_NPROC, &r, nullptr), 0);
    // Credentials are changed on a private copy and then installed as a whole; the live set is not
    // edited in place.
    cred* nw = prepare_creds();
    cap_lower(nw->caps_effective, CAP_SYS_RESOURCE);
    commit_creds(nw);
    r = {100, 300};
    KEXPECT_EQ(do_prlimit(current, RLIMIT_NPROC, &r, nullptr), -EPERM);
    // The refused call changed nothing: the hard limit is 200, not 300.
    KEXPECT_EQ(current->sig_group->limits[RLIMIT_NPROC].rlim_max, 200UL);
    r = {50, 150};
    KEXPECT_EQ(do_prlimit(current, RLIMIT_NPROC, &r, &old), 0);
    KEXPECT_EQ(old.rlim_max, 200UL);
    return 0;
}

int priority_thread(void* data)
{
    ktest_ctx* __ktest = static_cast<ktest_ctx*>(data);
    KEXPECT_EQ(sys_setpriority(3, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_setpriority(-1, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_getpriority(7, 0), -EINVAL);
    // The call returns 20 minus the nice value, so that no valid result looks like an error: nice
    // 0 gives 20, and nice 19 below gives 1.
    KEXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 20);
    // A nice value out of range is clamped, not refused: 50 becomes 19.
    KEXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 50), 0);
    KEXPECT_EQ(task_nice(current), 19);
    KEXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 1);
    KEXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0x7ffffff, 0), -ESRCH);
    return 0;
}

int identity_thread(void* data)
{
    ktest_ctx* __ktest = static_cast<ktest_ctx*>(data);
    // An id of -1 means "leave as it is" to setreuid, so setuid cannot accept it as a real id.
    KEXPECT_EQ(sys_setuid((uid_t)-1), -EINVAL);
    KEXPECT_EQ(sys_setreuid((uid_t)-1, (uid_t)-1), 0);
    KEXPECT_EQ(current_cred()->real_uid, 0u);

    // Dropping every id to 1000 drops the capabilities too.
    KEXPECT_EQ(sys_setreuid(1000, 1000), 0);
    KEXPECT_EQ(current_cred()->saved_uid, 1000u);
    KEXPECT_EQ(current_cred()->fs_uid, 1000u);
    KEXPECT_FALSE(cap_raised(current_cred()->caps_effective, CAP_SETUID));
    // And there is no way back.
    KEXPECT_EQ(sys_setuid(0), -EPERM);
    return 0;
}

int prctl_thread(void* data)
{
    ktest_ctx* __ktest = static_cast<ktest_ctx*>(data);
    const char* long_name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // The name field has 16 bytes with its terminator, so the 40 characters are cut to 15 without
    // an error.
    KEXPECT_EQ(sys_prctl(15, (unsigned long)long_name, 0, 0, 0), 0);
    KEXPECT_STREQ(current->exe_name, "abcdefghijklmno");
    char got[16];
    KEXPECT_EQ(sys_prctl(16, (unsigned long)got, 0, 0, 0), 0);
    KEXPECT_STREQ(got, "abcdefghijklmno");

    KEXPECT_EQ(sys_prctl(1, 129, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_prctl(1, SIGUSR1, 0, 0, 0), 0);
    int sig = 0;
    // Option 2 writes its answer through the pointer, while options such as 39 and 30 below give
    // it as the return value.
    KEXPECT_EQ(sys_prctl(2, (unsigned long)&sig, 0, 0, 0), 0);
    KEXPECT_EQ(sig, SIGUSR1);

    // Option 38 accepts 1 but not 0, so the reading of option 39 can go from 0 to 1 and not back
    // through this call.
    KEXPECT_EQ(sys_prctl(38, 0, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_prctl(39, 0, 0, 0, 0), 0);
    KEXPECT_EQ(sys_prctl(38, 1, 0, 0, 0), 0);
    KEXPECT_EQ(sys_prctl(39, 0, 0, 0, 0), 1);

    KEXPECT_EQ(sys_prctl(14, 1, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_prctl(13, 0, 0, 0, 0), 0);
    KEXPECT_EQ(sys_prctl(0, 0, 0, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_prctl(40, 0, 0, 0, 0), -EINVAL);

    // Machine-check policy: a bad early/late choice leaves the policy set.
    KEXPECT_EQ(sys_prctl(33, 1, 1, 0, 0), 0);
    KEXPECT_EQ(sys_prctl(34, 0, 0, 0, 0), 1);
    KEXPECT_EQ(sys_prctl(33, 1, 7, 0, 0), -EINVAL);
    KEXPECT_EQ(sys_prctl(34, 0, 0, 0, 0), 1);
    KEXPECT_EQ(sys_prctl(33, 0, 0, 0, 0), 0);
    // After clearing, the reading is 2, distinct from the 1 of a policy that was set.
    KEXPECT_EQ(sys_prctl(34, 0, 0, 0, 0), 2);

    KEXPECT_EQ(sys_prctl(29, 1000, 0, 0, 0), 0);
    KEXPECT_EQ(sys_prctl(30, 0, 0, 0, 0), 1000);
    return 0;
}

int names_thread(void* data)
{
    ktest_ctx* __ktest = static_cast<ktest_ctx*>(data);
    new_utsname u;
    KEXPECT_EQ(sys_newuname(&u), 0);
    KEXPECT_STREQ(u.sysname, "Drelm");
    KEXPECT_STREQ(u.release, "3.9.6");
    KEXPECT_STREQ(u.machine, "mips");

    // The old numbering for programs that ask for it.
    current->persona |= 0x0020000;
    KEXPECT_EQ(sys_newuname(&u), 0);
    KEXPECT_STREQ(u.release, "2.6.49");
    // Clear the bit again so that later calls of this thread see the normal release.
    current->persona &= ~0x0020000u;

    char name[65];
    // The array is filled to the end with no terminator; the length argument alone bounds the
    // name. 64 is the longest accepted, and the strlen below shows that a terminator is added
    // behind it.
    memset(name, 'h', sizeof(name));
    KEXPECT_EQ(sys_sethostname(name, 65), -EINVAL);
    KEXPECT_EQ(sys_sethostname(name, -1), -EINVAL);
    KEXPECT_EQ(sys_sethostname(name, 64), 0);
    KEXPECT_EQ(sys_newuname(&u), 0);
    KEXPECT_EQ(strlen(u.nodename), 64u);
    // Put the name back to "(none)", or the 64 letters would stay as the host name.
    KEXPECT_EQ(sys_sethostname(const_cast<char*>("(none)"), 6), 0);
    KEXPECT_EQ(sys_newuname(&u), 0);
    KEXPECT_STREQ(u.nodename, "(none)");

    // Only the permission bits are kept: the next call returns 0777 without the 01000, and at the
    // same time restores the old mask.
    long old = sys_umask(0777 | 01000);
    KEXPECT_EQ(sys_umask(old), 0777L);

    // The tick counter starts 300 s before it wraps.
    KEXPECT_GE((unsigned long)sys_times(nullptr), 0xfffb6c20UL / 10);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, sys, limits) { in_thread(__ktest, limits_thread); }
KTEST_STAGE(KTEST_LATE, sys, priorities) { in_thread(__ktest, priority_thread); }
KTEST_STAGE(KTEST_LATE, sys, identities) { in_thread(__ktest, identity_thread); }
KTEST_STAGE(KTEST_LATE, sys, prctl) { in_thread(__ktest, prctl_thread); }
KTEST_STAGE(KTEST_LATE, sys, names_mask_times) { in_thread(__ktest, names_thread); }
