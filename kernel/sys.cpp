// General process calls: user and group ids, niceness of processes, groups
// and users, process groups and sessions, CPU times and resource usage,
// resource limits, the system's names, the file-creation mask, the current
// CPU and prctl.  Each is a short routine over the task, credential and
// signal records; what user programs depend on is the exact argument and
// permission rules and the error numbers.
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/fs_struct.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kernel_stat.h>
#include <drelm/mm.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/resource.h>
#include <drelm/rwsem.h>
#include <drelm/security.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/utsname.h>
#include <drelm/binfmts.h>
#include <drelm/posix-timers.h>
#include <asm/uaccess.h>
#include <drelm/syscalls.h>
#include <drelm/tty.h>
#include <drelm/sched_policy.h>

extern "C" {
// Reported by munge in place of an id that is all ones, so user programs do not receive the value
// that means "no id".
int overflowuid = 65534;
int overflowgid = 65534;
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

// Held for reading while the system's names are copied out and for writing while one is changed,
// so that a reader does not see half of a new name.
DECLARE_RWSEM(uts_sem);

// Upper bound for the hard limit on open files, which do_prlimit applies even to privileged
// callers.
extern unsigned int sysctl_nr_open;

}

namespace {

// In the calls that take several ids this value means "leave this one unchanged". The calls that
// take a single id to set refuse it or ignore it.
constexpr uid_t INVALID_ID = (uid_t)-1;

// Option numbers of prctl.
enum {
    // These numbers are part of the interface to user programs, so they must keep their values,
    // gaps included.
    PR_SET_PDEATHSIG = 1,
    PR_GET_PDEATHSIG = 2,
    PR_GET_DUMPABLE = 3,
    PR_SET_DUMPABLE = 4,
    PR_GET_TIMING = 13,
    PR_SET_TIMING = 14,
    PR_SET_NAME = 15,
    PR_GET_NAME = 16,
    PR_SET_TIMERSLACK = 29,
    PR_GET_TIMERSLACK = 30,
    PR_MCE_KILL = 33,
    PR_MCE_KILL_GET = 34,
    PR_SET_CHILD_SUBREAPER = 36,
    PR_GET_CHILD_SUBREAPER = 37,
    PR_SET_NO_NEW_PRIVS = 38,
    PR_GET_NO_NEW_PRIVS = 39,
};
constexpr int PR_TIMING_STATISTICAL = 0;
constexpr int PR_MCE_KILL_CLEAR = 0;
constexpr int PR_MCE_KILL_SET = 1;
constexpr int PR_MCE_KILL_LATE = 0;
constexpr int PR_MCE_KILL_EARLY = 1;
constexpr int PR_MCE_KILL_DEFAULT = 2;

// The long-valued limit of the system-call interface.
constexpr unsigned long RLIM_INF = 0x7fffffff;

uid_t munge(uid_t id) { return id == INVALID_ID ? (uid_t)overflowuid : id; }
gid_t munge_gid(gid_t id) { return id == INVALID_ID ? (gid_t)overflowgid : id; }

// The threads of a process form a ring, so repeated calls come back to the starting task. Loops
// over it end by comparing with the start, not with null.
task_struct* next_thread(const task_struct* p) { return list_entry(p->group_threads.next, task_struct, group_threads); }

// The caller may change another task's priority when it acts as that
// task's owner or holds the niceness capability.
bool set_one_prio_perm(task_struct* p)
{
    const cred* c = current_cred();
    const cred* pcred = rcu_dereference(p->object_cred);
    if (pcred->real_uid == c->eff_uid || pcred->eff_uid == c->eff_uid)
        return true;
    // The capability is checked in the target's user namespace, so privilege held only in some
    // other namespace does not help.
    return ns_capable(pcred->user_ns_ref, CAP_SYS_NICE);
}

// Takes the result so far and returns the updated one, so callers can chain it over many tasks.
// The first success turns -ESRCH into 0, while an earlier -EPERM or -EACCES survives later
// successes.
int set_one_prio(task_struct* p, int niceval, int error)
{
    int no_nice;

    if (!set_one_prio_perm(p)) {
        error = -EPERM;
        goto out;
    }
    // A lower nice value means higher priority. Going from 5 to 10 skips this check, while going
    // from 10 to 5 needs can_nice to agree.
    if (niceval < task_nice(p) && !can_nice(p, niceval)) {
        error = -EACCES;
        goto out;
    }
    no_nice = cap_task_setnice(p, niceval);
    if (no_nice) {
        error = no_nice;
        goto out;
    }
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
out:
    return error;
}

// Applies fn to every thread of every member of a process group.
template <typename Fn> void for_each_pgrp_thread(pid* pgrp, Fn fn)
{
    hlist_node* node;
    // The list holds one task for each member process; the inner ring then reaches its other
    // threads. The caller must keep the lists stable, as the priority calls do with tasklist_lock.
    hlist_for_each(node, &pgrp->tasks[PIDTYPE_PGID])
    {
        task_struct* p = hlist_entry(node, task_struct, pid_links[PIDTYPE_PGID].node);
        task_struct* t = p;
        do {
            fn(t);
            t = next_thread(t);
        } while (t != p);
    }
}

template <typename Fn> void for_each_thread_on_system(Fn fn)
{
    task_struct* g;
    for_each_process(g)
    {
        task_struct* t = g;
        do {
            fn(t);
            t = next_thread(t);
        } while (t != g);
    }
}

// Attaches the user record of the new real uid.  Passing the process
// limit only marks the task: its next program execution fails instead.
int set_user(cred* nw)
{
    // The new record is obtained before the old one is released. If this fails, nw still holds its
    // old record and the caller can pass it to abort_creds.
    user_struct* new_user = alloc_uid(nw->real_uid);
    if (!new_user)
        return -EAGAIN;

    if (atomic_read(&new_user->process_count) >= (int)current->sig_group->limits[RLIMIT_NPROC].rlim_cur &&
        new_user != &root_user)
        current->task_flags |= TSKF_NPROC_EXCEEDED;
    else
        current->task_flags &= ~TSKF_NPROC_EXCEEDED;

    free_uid(nw->user_rec);
    nw->user_rec = new_user;
    return 0;
}

}  // namespace

extern "C" {

long sys_setpriority(int which, int who, int niceval)
{
    int error = -EINVAL;

    if (which > 2 || which < 0)
        goto out;

    // Stays the result if no task matches, since only set_one_prio replaces it.
    error = -ESRCH;
    // Values out of range are clamped and not refused, so -100 is treated as -20 and 100 as 19.
    if (niceval < -20)
        niceval = -20;
    if (niceval > 19)
        niceval = 19;

    rcu_read_lock();
    read_lock(&tasklist_lock);
    switch (which) {
    case PRIO_PROCESS: {
        // For each kind of target, a who of 0 stands for the caller's own process, group or real
        // user id.
        task_struct* p = who ? find_task_by_vpid(who) : current;
        if (p)
            error = set_one_prio(p, niceval, error);
        break;
    }
    case PRIO_PGRP: {
        pid* pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (pgrp)
            for_each_pgrp_thread(pgrp, [&](task_struct* t) { error = set_one_prio(t, niceval, error); });
        break;
    }
    case PRIO_USER: {
        uid_t uid = who ? (uid_t)who : current_cred()->real_uid;
        for_each_thread_on_system([&](task_struct* t) {
            if (rcu_dereference(t->object_cred)->real_uid == uid)
                error = set_one_prio(t, niceval, error);
        });
        break;
    }
    }
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
out:
    return error;
}

// The result is 20 - nice so that it is never negative.
long sys_getpriority(int which, int who)
{
    long niceval;
    long retval = -ESRCH;

    if (which > 2 || which < 0)
        return -EINVAL;

    rcu_read_lock();
    read_lock(&tasklist_lock);
    switch (which) {
    case PRIO_PROCESS: {
        task_struct* p = who ? find_task_by_vpid(who) : current;
        if (p) {
            // A nice value of -20 gives 40 and 19 gives 1. Taking the largest therefore reports
            // the highest priority among the matches, and any match beats the initial -ESRCH.
            niceval = 20 - task_nice(p);
            if (niceval > retval)
                retval = niceval;
        }
        break;
    }
    case PRIO_PGRP: {
        pid* pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (pgrp)
            for_each_pgrp_thread(pgrp, [&](task_struct* t) {
                long n = 20 - task_nice(t);
                if (n > retval)
                    retval = n;
            });
        break;
    }
    case PRIO_USER: {
        uid_t uid = who ? (uid_t)who : current_cred()->real_uid;
        for_each_thread_on_system([&](task_struct* t) {
            if (rcu_dereference(t->object_cred)->real_uid == uid) {
                long n = 20 - task_nice(t);
                if (n > retval)
                    retval = n;
            }
        });
        break;
    }
    }
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
    return retval;
}

// Group ids.  setregid sets the saved id whenever the real id is given or
// the effective id moves away from the old real id, so that a program can
// drop privilege for good.
long sys_setregid(gid_t rgid, gid_t egid)
{
    const cred* old;
    // The ids are changed in a private copy that nobody else sees until commit_creds. From here
    // every path must end in exactly one commit_creds or abort_creds.
    cred* nw = prepare_creds();
    int retval;

    if (!nw)
        return -ENOMEM;
    old = current_cred();

    retval = -EPERM;
    if (rgid != INVALID_ID) {
        if (old->real_gid == rgid || old->eff_gid == rgid || nsown_capable(CAP_SETGID))
            nw->real_gid = rgid;
        else
            goto error;
    }
    // The effective id may also be taken from the saved one, which the real id above may not.
    if (egid != INVALID_ID) {
        if (old->real_gid == egid || old->eff_gid == egid || old->saved_gid == egid || nsown_capable(CAP_SETGID))
            nw->eff_gid = egid;
        else
            goto error;
    }

    // With real id 100 and effective and saved id 200, setregid(-1, 100) leaves 200 saved, so the
    // program can switch back. setregid(100, 100) overwrites the saved id with 100.
    if (rgid != INVALID_ID || (egid != INVALID_ID && egid != old->real_gid))
        nw->saved_gid = nw->eff_gid;
    // The filesystem id follows the effective id here and in the other calls that set it, so file
    // access matches the new identity.
    nw->fs_gid = nw->eff_gid;

    return commit_creds(nw);

error:
    abort_creds(nw);
    return retval;
}

long sys_setgid(gid_t gid)
{
    const cred* old;
    cred* nw;
    int retval;

    if (gid == INVALID_ID)
        return -EINVAL;

    nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    old = current_cred();

    retval = -EPERM;
    // A privileged caller replaces all four ids and so cannot return. Without privilege only the
    // effective and filesystem ids move, and only to the real or saved id.
    if (nsown_capable(CAP_SETGID))
        nw->real_gid = nw->eff_gid = nw->saved_gid = nw->fs_gid = gid;
    else if (gid == old->real_gid || gid == old->saved_gid)
        nw->eff_gid = nw->fs_gid = gid;
    else
        goto error;

    return commit_creds(nw);

error:
    abort_creds(nw);
    return retval;
}

long sys_setreuid(uid_t ruid, uid_t euid)
{
    const cred* old;
    cred* nw = prepare_creds();
    int retval;

    if (!nw)
        return -ENOMEM;
    old = current_cred();

    retval = -EPERM;
    if (ruid != INVALID_ID) {
        // The id is written before the permission test. This has no effect on failure, because the
        // error path throws the whole copy away.
        nw->real_uid = ruid;
        if (old->real_uid != ruid && old->eff_uid != ruid && !nsown_capable(CAP_SETUID))
            goto error;
    }
    if (euid != INVALID_ID) {
        nw->eff_uid = euid;
        if (old->real_uid != euid && old->eff_uid != euid && old->saved_uid != euid && !nsown_capable(CAP_SETUID))
            goto error;
    }

    // The user record counts processes by real uid, so it is swapped only when that id changes,
    // and only after both permission tests have passed.
    if (nw->real_uid != old->real_uid) {
        retval = set_user(nw);
        if (retval < 0)
            goto error;
    }
    if (ruid != INVALID_ID || (euid != INVALID_ID && euid != old->real_uid))
        nw->saved_uid = nw->eff_uid;
    nw->fs_uid = nw->eff_uid;

    // Adjusts the capabilities in nw to the change of ids. It compares old with nw, so it must run
    // after all ids have their final values.
    retval = cap_task_fix_setuid(nw, old, LSM_SETID_RE);
    if (retval < 0)
        goto error;

    return commit_creds(nw);

error:
    abort_creds(nw);
    return retval;
}

long sys_setuid(uid_t uid)
{
    const cred* old;
    cred* nw;
    int retval;

    if (uid == INVALID_ID)
        return -EINVAL;

    nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    old = current_cred();

    retval = -EPERM;
    if (nsown_capable(CAP_SETUID)) {
        // Only the privileged path changes the real and saved ids. Any other caller can just move
        // its effective id between them.
        nw->real_uid = nw->saved_uid = uid;
        if (uid != old->real_uid) {
            retval = set_user(nw);
            if (retval < 0)
                goto error;
        }
    } else if (uid != old->real_uid && uid != nw->saved_uid) {
        // At this point nw is still an untouched copy, so its saved uid is the caller's current
        // one.
        goto error;
    }

    nw->fs_uid = nw->eff_uid = uid;

    retval = cap_task_fix_setuid(nw, old, LSM_SETID_ID);
    if (retval < 0)
        goto error;

    return commit_creds(nw);

error:
    abort_creds(nw);
    return retval;
}

long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
    const cred* old;
    cred* nw;
    int retval;

    nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    old = current_cred();

    retval = -EPERM;
    if (!nsown_capable(CAP_SETUID)) {
        // Without privilege each id given must equal one of the three current ids. They can be
        // permuted freely, but no new id can come in.
        auto known = [&](uid_t id) { return id == old->real_uid || id == old->eff_uid || id == old->saved_uid; };
        if (ruid != INVALID_ID && !known(ruid))
            goto error;
        if (euid != INVALID_ID && !known(euid))
            goto error;
        if (suid != INVALID_ID && !known(suid))
            goto error;
    }

    if (ruid != INVALID_ID) {
        nw->real_uid = ruid;
        // Passing the current real uid again needs no new user record.
        if (ruid != old->real_uid) {
            retval = set_user(nw);
            if (retval < 0)
                goto error;
        }
    }
    if (euid != INVALID_ID)
        nw->eff_uid = euid;
    if (suid != INVALID_ID)
        nw->saved_uid = suid;
    nw->fs_uid = nw->eff_uid;

    retval = cap_task_fix_setuid(nw, old, LSM_SETID_RES);
    if (retval < 0)
        goto error;

    return commit_creds(nw);

error:
    abort_creds(nw);
    return retval;
}

// Copies stop at the first bad pointer, so after -EFAULT the earlier results may already have been
// written.
long sys_getresuid(uid_t* ruidp, uid_t* euidp, uid_t* suidp)
{
    const cred* c = current_cred();
    int retval;

    retval = put_user(munge(c->real_uid), ruidp);
    if (!retval) {
        retval = put_user(munge(c->eff_uid), euidp);
        if (!retval)
            return put_user(munge(c->saved_uid), suidp);
    }
    return retval;
}

// Follows sys_setresuid, but needs neither set_user nor a capability fix-up, since both depend on
// user ids alone.
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
    const cred* old;
    cred* nw;
    int retval;

    nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    old = current_cred();

    retval = -EPERM;
    if (!nsown_capable(CAP_SETGID)) {
        auto known = [&](gid_t id) { return id == old->real_gid || id == old->eff_gid || id == old->saved_gid; };
        if (rgid != INVALID_ID && !known(rgid))
            goto error;
        if (egid != INVALID_ID && !known(egid))
            goto error;
        if (sgid != INVALID_ID && !known(sgid))
            goto error;
    }

    if (rgid != INVALID_ID)
        nw->real_gid = rgid;
    if (egid != INVALID_ID)
        nw->eff_gid = egid;
    if (sgid != INVALID_ID)
        nw->saved_gid = sgid;
    nw->fs_gid = nw->eff_gid;

    return commit_creds(nw);

error:
    abort_creds(nw);
    return retval;
}

long sys_getresgid(gid_t* rgidp, gid_t* egidp, gid_t* sgidp)
{
    const cred* c = current_cred();
    int retval;

    retval = put_user(munge_gid(c->real_gid), rgidp);
    if (!retval) {
        retval = put_user(munge_gid(c->eff_gid), egidp);
        if (!retval)
            retval = put_user(munge_gid(c->saved_gid), sgidp);
    }
    return retval;
}

// The filesystem ids: the previous value is returned whatever happens.
long sys_setfsuid(uid_t uid)
{
    const cred* old;
    cred* nw;
    uid_t old_fsuid;

    old = current_cred();
    old_fsuid = munge(old->fs_uid);

    // Even a failed allocation returns the old id, so a caller cannot tell failure from success.
    // Passing all ones changes nothing and so reads the current id.
    nw = prepare_creds();
    if (!nw)
        return old_fsuid;

    if (uid != INVALID_ID &&
        (uid == old->real_uid || uid == old->eff_uid || uid == old->saved_uid || uid == old->fs_uid ||
         nsown_capable(CAP_SETUID))) {
        // Setting the id already in force drops the copy, as there is nothing to commit.
        if (uid != old_fsuid) {
            nw->fs_uid = uid;
            if (cap_task_fix_setuid(nw, old, LSM_SETID_FS) == 0)
                goto change_okay;
        }
    }

    abort_creds(nw);
    return old_fsuid;

change_okay:
    commit_creds(nw);
    return old_fsuid;
}

long sys_setfsgid(gid_t gid)
{
    const cred* old;
    cred* nw;
    gid_t old_fsgid;

    old = current_cred();
    old_fsgid = munge_gid(old->fs_gid);

    nw = prepare_creds();
    if (!nw)
        return old_fsgid;

    if (gid != INVALID_ID &&
        (gid == old->real_gid || gid == old->eff_gid || gid == old->saved_gid || gid == old->fs_gid ||
         nsown_capable(CAP_SETGID))) {
        // Unlike the user id case there is no capability adjustment, so a permitted new id is
        // committed directly.
        if (gid != old_fsgid) {
            nw->fs_gid = gid;
            goto change_okay;
        }
    }

    abort_creds(nw);
    return old_fsgid;

change_okay:
    commit_creds(nw);
    return old_fsgid;
}

}  // extern "C"

namespace {

// The four values of times(), in clock ticks.
struct tms {
    long tms_utime;
    long tms_stime;
    long tms_cutime;
    long tms_cstime;
};

void do_sys_times(tms* t)
{
    unsigned long tgutime, tgstime, cutime, cstime;

    // The lock lets the group's own times and those of its children be read as one consistent set.
    // The conversion to clock ticks needs no lock and is done after it.
    spin_lock_irq(&current->sig_handlers->siglock);
    thread_group_cputime_adjusted(current, &tgutime, &tgstime);
    cutime = current->sig_group->cutime;
    cstime = current->sig_group->cstime;
    spin_unlock_irq(&current->sig_handlers->siglock);
    t->tms_utime = jiffies_to_clock_t(tgutime);
    t->tms_stime = jiffies_to_clock_t(tgstime);
    t->tms_cutime = jiffies_to_clock_t(cutime);
    t->tms_cstime = jiffies_to_clock_t(cstime);
}

}  // namespace

extern "C" {

long sys_times(void* tbuf)
{
    // The buffer is optional: with null the call just returns the tick count.
    if (tbuf) {
        tms tmp;
        do_sys_times(&tmp);
        if (copy_to_user(tbuf, &tmp, sizeof(tms)))
            return -EFAULT;
    }
    // The counter stays far from the range that would read as an error.
    return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

// Only a child of the caller (or the caller) can be moved; a child that
// executed a program is out of reach, as is every session leader.
long sys_setpgid(pid_t pid_nr, pid_t pgid)
{
    task_struct* p;
    task_struct* group_leader = current->group_lead;
    pid* pgrp;
    int err;

    // A zero pid means the caller's process and a zero pgid means a group named after the target.
    // For process 500, setpgid(0, 0) makes both 500 and so starts its own group.
    if (!pid_nr)
        pid_nr = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid_nr;
    if (pgid < 0)
        return -EINVAL;
    rcu_read_lock();

    // The tasklist lock is taken for writing: the group and session links
    // change under it.
    write_lock_irq(&tasklist_lock);

    err = -ESRCH;
    p = find_task_by_vpid(pid_nr);
    if (!p)
        goto out;

    // Only whole processes belong to groups, so the id of a thread other than the leader is
    // refused.
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;

    // A child qualifies when its birth parent is any thread of the caller's process, which is why
    // the shared signal record is compared and not the task.
    if (p->birth_parent->sig_group == group_leader->sig_group) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        err = -EACCES;
        if (p->sched_bits & TASK_DID_EXEC)
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }

    err = -EPERM;
    if (p->sig_group->session_leader)
        goto out;

    pgrp = task_pid(p);
    // Joining a group other than one's own needs an existing member in the caller's session. An
    // empty or unknown group gives -EPERM, still set from above.
    if (pgid != pid_nr) {
        task_struct* g;

        pgrp = find_vpid(pgid);
        g = pid_task(pgrp, PIDTYPE_PGID);
        if (!g || task_session(g) != task_session(group_leader))
            goto out;
    }

    if (task_pgrp(p) != pgrp)
        change_pid(p, PIDTYPE_PGID, pgrp);

    err = 0;
out:
    write_unlock_irq(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

long sys_getpgid(pid_t pid_nr)
{
    task_struct* p;
    pid* grp;
    int retval;

    // RCU keeps the task and its group record from being freed between the lookup and pid_vnr.
    rcu_read_lock();
    if (!pid_nr) {
        grp = task_pgrp(current);
    } else {
        retval = -ESRCH;
        p = find_task_by_vpid(pid_nr);
        if (!p)
            goto out;
        grp = task_pgrp(p);
        if (!grp)
            goto out;
    }
    // The number is given as the caller's pid namespace sees it.
    retval = pid_vnr(grp);
out:
    rcu_read_unlock();
    return retval;
}

long sys_getpgrp(void) { return sys_getpgid(0); }

// Works like sys_getpgid, but for the session, and 0 again stands for the caller.
long sys_getsid(pid_t pid_nr)
{
    task_struct* p;
    pid* sid;
    int retval;

    rcu_read_lock();
    if (!pid_nr) {
        sid = task_session(current);
    } else {
        retval = -ESRCH;
        p = find_task_by_vpid(pid_nr);
        if (!p)
            goto out;
        sid = task_session(p);
        if (!sid)
            goto out;
    }
    retval = pid_vnr(sid);
out:
    rcu_read_unlock();
    return retval;
}

long sys_setsid(void)
{
    task_struct* group_leader = current->group_lead;
    pid* sid = task_pid(group_leader);
    pid_t session = pid_vnr(sid);
    long err = -EPERM;

    // The checks and the move into the new session must happen under one write lock, or another
    // task could join or create the group in between.
    write_lock_irq(&tasklist_lock);
    if (group_leader->sig_group->session_leader)
        goto out;

    // A process group with our id would be split between two sessions.
    if (pid_task(sid, PIDTYPE_PGID))
        goto out;

    group_leader->sig_group->session_leader = 1;
    // Makes the process the leader of both a new session and a new group carrying its own id.
    __set_special_pids(sid);

    // A new session starts without a controlling terminal.
    proc_clear_tty(group_leader);

    err = session;
out:
    write_unlock_irq(&tasklist_lock);
    return err;
}

}  // extern "C"

namespace {

// A caller asking for the old release numbering sees 2.6.(40 + minor)
// followed by whatever came after the first three numbers of the release.
int override_release(char* release, size_t len)
{
    if (!(current->persona & 0x0020000))
        return 0;

    // Release 3.10.0-5 is read as minor number 10 with "-5" left in rest, which gives 2.6.50-5.
    // Scanning stops at the third dot or at the first character that is neither digit nor dot.
    const char* rest = init_utsname()->release;
    unsigned v = 0;
    int ndots = 0;
    for (; *rest; rest++) {
        if (*rest == '.') {
            if (++ndots >= 3)
                break;
        } else if (!isdigit(*rest)) {
            break;
        } else if (ndots == 1) {
            v = v * 10 + (*rest - '0');
        }
    }
    char buf[65];
    snprintf(buf, sizeof(buf), "2.6.%u%s", v + 40, rest);
    size_t n = strlen(buf) + 1;
    // The length includes the terminator and is capped at the field size, so the fields next to
    // release are not overwritten.
    return copy_to_user(release, buf, n < len ? n : len) ? -EFAULT : 0;
}

}  // namespace

extern "C" {

long sys_newuname(new_utsname* name)
{
    int errno_ = 0;

    // The copy is made in one read section, so all names come from the same moment.
    down_read(&uts_sem);
    if (copy_to_user(name, utsname(), sizeof *name))
        errno_ = -EFAULT;
    up_read(&uts_sem);

    // Runs after the plain copy because it replaces the release string already written to the
    // user's buffer.
    if (!errno_ && override_release(name->release, sizeof(name->release)))
        errno_ = -EFAULT;
    return errno_;
}

long sys_uname(old_utsname* name)
{
    int error = 0;

    if (!name)
        return -EFAULT;

    down_read(&uts_sem);
    // The size of the older structure sets how much is copied, so fields that only the newer one
    // has are left out.
    if (copy_to_user(name, utsname(), sizeof(*name)))
        error = -EFAULT;
    up_read(&uts_sem);

    if (!error && override_release(name->release, sizeof(name->release)))
        error = -EFAULT;
    return error;
}

long sys_olduname(oldold_utsname* name)
{
    int error;

    if (!name)
        return -EFAULT;
    // Checks the whole structure once, because the double-underscore copies below do not check the
    // address themselves.
    if (!access_ok(VERIFY_WRITE, name, sizeof(oldold_utsname)))
        return -EFAULT;

    down_read(&uts_sem);
    // Each field takes 8 characters and a terminator at index 8, so longer names are cut. Errors
    // are collected with OR and become a single -EFAULT at the end.
    error = __copy_to_user(&name->sysname, &utsname()->sysname, 8);
    error |= __put_user(0, name->sysname + 8);
    error |= __copy_to_user(&name->nodename, &utsname()->nodename, 8);
    error |= __put_user(0, name->nodename + 8);
    error |= __copy_to_user(&name->release, &utsname()->release, 8);
    error |= __put_user(0, name->release + 8);
    error |= __copy_to_user(&name->version, &utsname()->version, 8);
    error |= __put_user(0, name->version + 8);
    error |= __copy_to_user(&name->machine, &utsname()->machine, 8);
    error |= __put_user(0, name->machine + 8);
    up_read(&uts_sem);

    if (!error && override_release(name->release, sizeof(name->release)))
        error = -EFAULT;
    return error ? -EFAULT : 0;
}

}  // extern "C"

namespace {

// Stores a host or domain name; the rest of the field is cleared.
long set_uts_field(char* field, const char* name, int len, int which)
{
    int errno_;
    char tmp[__NEW_UTS_LEN];

    // The right is checked in the user namespace that owns these names, so the administrator of a
    // container can rename only that container.
    if (!ns_capable(current->ns_set->uts_ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // The length does not count a terminator, and a name may fill __NEW_UTS_LEN exactly.
    if (len < 0 || len > __NEW_UTS_LEN)
        return -EINVAL;

    down_write(&uts_sem);
    errno_ = -EFAULT;
    // The name goes through tmp so that a fault halfway leaves the old one intact.
    if (!copy_from_user(tmp, name, len)) {
        memcpy(field, tmp, len);
        // Also writes the terminator: for a name of full length exactly one byte is cleared, and a
        // length of 0 clears the whole field.
        memset(field + len, 0, __NEW_UTS_LEN + 1 - len);
        errno_ = 0;
    }
    up_write(&uts_sem);
    // Watchers are told only after a successful change and once the semaphore is free.
    if (!errno_)
        uts_proc_notify(which);
    return errno_;
}

}  // namespace

extern "C" {

long sys_sethostname(char* name, int len)
{
    return set_uts_field(utsname()->nodename, name, len, UTS_PROC_HOSTNAME);
}

long sys_setdomainname(char* name, int len)
{
    return set_uts_field(utsname()->domainname, name, len, UTS_PROC_DOMAINNAME);
}

long sys_getrlimit(unsigned int resource, rlimit* rlim)
{
    rlimit value;
    // Reads into a local value first, because do_prlimit holds locks under which user memory must
    // not be touched.
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret)
        ret = copy_to_user(rlim, &value, sizeof(*rlim)) ? -EFAULT : 0;
    return ret;
}

// Reads or sets a limit of task's group under its leader's task lock.
int do_prlimit(task_struct* tsk, unsigned int resource, rlimit* new_rlim, rlimit* old_rlim)
{
    rlimit* rlim;
    int retval = 0;

    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        // The soft limit may equal the hard one but not exceed it.
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
            return -EPERM;
    }

    // An exiting task has no handler table any more.
    read_lock(&tasklist_lock);
    // Tested under tasklist_lock, which is then held to the end so that the signal record used
    // below stays in place.
    if (!tsk->sig_handlers) {
        retval = -ESRCH;
        goto out;
    }

    rlim = tsk->sig_group->limits + resource;
    task_lock(tsk->group_lead);
    if (new_rlim) {
        // Lowering the hard limit is open to everyone, but raising it needs the capability. A
        // process without it therefore cannot undo its own reduction.
        if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
            retval = -EPERM;
        // A CPU limit of 0 would look like no limit at all to the timer
        // code: one second is the least that can be set.
        if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
            new_rlim->rlim_cur = 1;
    }
    if (!retval) {
        // The old value is read before the new one is stored, in the same locked section, so a
        // caller asking for both gets the value that was really replaced.
        if (old_rlim)
            *old_rlim = *rlim;
        if (new_rlim)
            *rlim = *new_rlim;
    }
    task_unlock(tsk->group_lead);

    // The CPU timer has to learn of the new limit. This is skipped for a mere read, a failed
    // change or no limit, and is done after the task lock is dropped.
    if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INF)
        update_rlimit_cpu(tsk, new_rlim->rlim_cur);
out:
    read_unlock(&tasklist_lock);
    return retval;
}

long sys_setrlimit(unsigned int resource, rlimit* rlim)
{
    rlimit new_rlim;

    if (copy_from_user(&new_rlim, rlim, sizeof(*rlim)))
        return -EFAULT;
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

}  // extern "C"

namespace {

void rlim_to_rlim64(const rlimit* rlim, rlimit64* rlim64)
{
    // The value for "no limit" differs between the two forms, so 0x7fffffff has to become
    // RLIM64_INFINITY. Other values are just widened.
    rlim64->rlim_cur = rlim->rlim_cur == RLIM_INF ? RLIM64_INFINITY : rlim->rlim_cur;
    rlim64->rlim_max = rlim->rlim_max == RLIM_INF ? RLIM64_INFINITY : rlim->rlim_max;
}

// A 64-bit value that does not fit below all ones means no limit.
void rlim64_to_rlim(const rlimit64* rlim64, rlimit* rlim)
{
    // A request for 0x140000000 is stored as RLIM_INF, while 4096 is kept as it is.
    rlim->rlim_cur = rlim64->rlim_cur >= 0xffffffffULL ? RLIM_INF : (unsigned long)rlim64->rlim_cur;
    rlim->rlim_max = rlim64->rlim_max >= 0xffffffffULL ? RLIM_INF : (unsigned long)rlim64->rlim_max;
}

// Another process's limits belong to whoever could send it anything.
int check_prlimit_permission(task_struct* task)
{
    const cred* c = current_cred();
    const cred* tcred;

    if (current == task)
        return 0;

    tcred = rcu_dereference(task->object_cred);
    // The caller's real ids must match the target's effective, real and saved ids alike. A target
    // running a set-user-id program differs in at least one of them and needs the capability.
    if (c->real_uid == tcred->eff_uid && c->real_uid == tcred->real_uid && c->real_uid == tcred->saved_uid &&
        c->real_gid == tcred->eff_gid && c->real_gid == tcred->real_gid && c->real_gid == tcred->saved_gid)
        return 0;
    if (ns_capable(tcred->user_ns_ref, CAP_SYS_RESOURCE))
        return 0;
    return -EPERM;
}

}  // namespace

extern "C" {

long sys_prlimit64(pid_t pid_nr, unsigned int resource, const rlimit64* new_rlim, rlimit64* old_rlim)
{
    rlimit64 old64, new64;
    rlimit old, nw;
    task_struct* tsk;
    int ret;

    if (new_rlim) {
        // User memory is read before the RCU section begins, because the copy may sleep.
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        rlim64_to_rlim(&new64, &nw);
    }

    rcu_read_lock();
    tsk = pid_nr ? find_task_by_vpid(pid_nr) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // The target's credentials are read through RCU, so this check must come before the read
    // section ends.
    ret = check_prlimit_permission(tsk);
    if (ret) {
        rcu_read_unlock();
        return ret;
    }
    // Holds the task once RCU protection ends. From here on each path must reach put_task_struct.
    get_task_struct(tsk);
    rcu_read_unlock();

    // Null pointers choose the operation: the new value alone sets, the old one alone reads, and
    // both do a swap.
    ret = do_prlimit(tsk, resource, new_rlim ? &nw : nullptr, old_rlim ? &old : nullptr);

    if (!ret && old_rlim) {
        rlim_to_rlim64(&old, &old64);
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }

    put_task_struct(tsk);
    return ret;
}

}  // extern "C"

namespace {

// Adds to the totals and does not overwrite them, so the caller must have cleared or filled r
// beforehand.
void accumulate_thread_rusage(task_struct* t, rusage* r)
{
    r->ru_nvcsw += t->nvcsw;
    r->ru_nivcsw += t->nivcsw;
    r->ru_minflt += t->min_flt;
    r->ru_majflt += t->maj_flt;
}

void k_getrusage(task_struct* p, int who, rusage* r)
{
    task_struct* t;
    unsigned long flags;
    unsigned long tgutime, tgstime, utime, stime;
    unsigned long maxrss = 0;

    memset(r, 0, sizeof *r);
    utime = stime = 0;

    // The figures of a single thread are read without the signal lock. Only its peak memory comes
    // from the shared record.
    if (who == RUSAGE_THREAD) {
        task_cputime_adjusted(current, &utime, &stime);
        accumulate_thread_rusage(p, r);
        maxrss = p->sig_group->maxrss;
        goto out;
    }

    // Fails when the task has already lost its signal handlers. The result then stays all zero
    // from the memset above.
    if (!__lock_task_sighand(p, &flags))
        return;

    switch (who) {
    // RUSAGE_BOTH takes the children's totals first and falls through to add the process's own.
    // For RUSAGE_SELF those totals are still zero.
    case RUSAGE_BOTH:
    case RUSAGE_CHILDREN:
        utime = p->sig_group->cutime;
        stime = p->sig_group->cstime;
        r->ru_nvcsw = p->sig_group->cnvcsw;
        r->ru_nivcsw = p->sig_group->cnivcsw;
        r->ru_minflt = p->sig_group->cmin_flt;
        r->ru_majflt = p->sig_group->cmaj_flt;
        r->ru_inblock = p->sig_group->cinblock;
        r->ru_oublock = p->sig_group->coublock;
        maxrss = p->sig_group->cmaxrss;

        if (who == RUSAGE_CHILDREN)
            break;
        [[fallthrough]];

    case RUSAGE_SELF:
        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        utime += tgutime;
        stime += tgstime;
        r->ru_nvcsw += p->sig_group->nvcsw;
        r->ru_nivcsw += p->sig_group->nivcsw;
        r->ru_minflt += p->sig_group->min_flt;
        r->ru_majflt += p->sig_group->maj_flt;
        r->ru_inblock += p->sig_group->inblock;
        r->ru_oublock += p->sig_group->oublock;
        // Peak memory is a maximum and not a sum: with 300 pages for the children and 200 for the
        // process the result is 300.
        if (maxrss < p->sig_group->maxrss)
            maxrss = p->sig_group->maxrss;
        // The signal record's counters do not include the threads in the ring, so their counts are
        // added one by one.
        t = p;
        do {
            accumulate_thread_rusage(t, r);
            t = next_thread(t);
        } while (t != p);
        break;

    default:
        break;
    }
    spin_unlock_irqrestore(&p->sig_handlers->siglock, flags);

out:
    jiffies_to_timeval(utime, &r->ru_utime);
    jiffies_to_timeval(stime, &r->ru_stime);

    // The address space belongs to the process itself, so it says nothing about the children. It
    // can be missing, as for kernel threads, and get_task_mm then gives null.
    if (who != RUSAGE_CHILDREN) {
        mm_struct* mm = get_task_mm(p);
        if (mm) {
            update_hiwater_rss(mm);
            if (maxrss < mm->peak_resident)
                maxrss = mm->peak_resident;
            mmput(mm);
        }
    }
    // Converts pages to kilobytes: with 4096-byte pages, 300 pages become 1200.
    r->ru_maxrss = maxrss * (PAGE_SIZE / 1024);
}

}  // namespace

extern "C" {

// Builds the record in kernel memory and copies it out only at the end, when no lock is held any
// more.
int getrusage(task_struct* p, int who, rusage* ru)
{
    rusage r;
    k_getrusage(p, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_getrusage(int who, rusage* ru)
{
    // RUSAGE_BOTH is not open to user programs; it can be asked for only inside the kernel.
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    return getrusage(current, who, ru);
}

long sys_umask(int mask)
{
    // Swaps the masks in one atomic step and returns the old one. Bits outside the nine permission
    // bits are dropped, so octal 01022 is stored as 022.
    mask = xchg(&current->fs_ctx->fs_umask, mask & 0777);
    return mask;
}

long sys_getcpu(unsigned* cpup, unsigned* nodep, void*)
{
    int err = 0;
    // The task may move to another CPU right after this read, so the answer is a hint only and the
    // raw form without a preemption check is enough.
    int cpu = raw_smp_processor_id();
    if (cpup)
        err |= put_user(cpu, cpup);
    // The node is reported as 0 whatever the CPU.
    if (nodep)
        err |= put_user(0, nodep);
    return err ? -EFAULT : 0;
}

}  // extern "C"

namespace {

int prctl_set_mm_mce(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    // Unused arguments must be zero.
    if (arg4 | arg5)
        return -EINVAL;
    switch (arg2) {
    case PR_MCE_KILL_CLEAR:
        if (arg3 != 0)
            return -EINVAL;
        // Clearing the process flag alone is enough to return to the default, since
        // PR_MCE_KILL_GET looks at the early flag only when this one is set.
        current->task_flags &= ~TSKF_MCE_PROCESS;
        return 0;
    case PR_MCE_KILL_SET:
        current->task_flags |= TSKF_MCE_PROCESS;
        if (arg3 == PR_MCE_KILL_EARLY)
            current->task_flags |= TSKF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_LATE)
            current->task_flags &= ~TSKF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_DEFAULT)
            current->task_flags &= ~(TSKF_MCE_EARLY | TSKF_MCE_PROCESS);
        else
            return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}

}  // namespace

extern "C" {

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    task_struct* me = current;
    char comm[sizeof(me->exe_name)];
    long error;

    // The capability code sees each option first. -ENOSYS means the option is not one of its own;
    // any other result, 0 included, is final.
    error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;

    error = 0;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!valid_signal(arg2)) {
            error = -EINVAL;
            break;
        }
        me->parent_death_signal = arg2;
        break;
    case PR_GET_PDEATHSIG:
        error = put_user(me->parent_death_signal, reinterpret_cast<int*>(arg2));
        break;
    case PR_GET_DUMPABLE: {
        // The setting sits in the low two bits. A task without an address space reports 0.
        int d = me->addr_space ? (int)(me->addr_space->dump_flags & 3) : 0;
        // Both 2 and 3 have the upper bit set and are reported as 2.
        error = d == 3 ? 2 : d;
        break;
    }
    case PR_SET_DUMPABLE:
        // Programs can choose only 0 or 1, although the matching read may also report 2.
        if (arg2 != 0 && arg2 != 1) {
            error = -EINVAL;
            break;
        }
        set_dumpable(me->addr_space, arg2);
        break;
    case PR_GET_TIMING:
        error = PR_TIMING_STATISTICAL;
        break;
    case PR_SET_TIMING:
        if (arg2 != PR_TIMING_STATISTICAL)
            error = -EINVAL;
        break;
    case PR_SET_NAME:
        // Terminated in advance, because strncpy_from_user adds no terminator when the name fills
        // the space. Longer names are cut to fit.
        comm[sizeof(me->exe_name) - 1] = 0;
        if (strncpy_from_user(comm, reinterpret_cast<const char*>(arg2), sizeof(me->exe_name) - 1) < 0)
            return -EFAULT;
        set_task_comm(me, comm);
        break;
    case PR_GET_NAME:
        // The lock keeps a concurrent rename from giving a mixed name. The copy to the user comes
        // after it is released, as that may sleep.
        task_lock(me);
        memcpy(comm, me->exe_name, sizeof(comm));
        task_unlock(me);
        if (copy_to_user(reinterpret_cast<char*>(arg2), comm, sizeof(comm)))
            return -EFAULT;
        break;
    case PR_GET_TIMERSLACK:
        // The slack is returned as the result of the call and not stored through a pointer.
        error = current->timer_slack;
        break;
    case PR_SET_TIMERSLACK:
        // The argument is unsigned, so this is true just for 0, which restores the default slack.
        if (arg2 <= 0)
            current->timer_slack = current->default_timer_slack;
        else
            current->timer_slack = arg2;
        break;
    case PR_MCE_KILL:
        error = prctl_set_mm_mce(arg2, arg3, arg4, arg5);
        break;
    case PR_MCE_KILL_GET:
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        // Without the process flag the answer is the default, whatever the early flag holds.
        if (current->task_flags & TSKF_MCE_PROCESS)
            error = (current->task_flags & TSKF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
        else
            error = PR_MCE_KILL_DEFAULT;
        break;
    case PR_SET_CHILD_SUBREAPER:
        // Replaces bit 0 and keeps the others. Any non-zero argument turns it on, and the setting
        // is shared by all threads of the process.
        me->sig_group->subreaper_bits = (me->sig_group->subreaper_bits & ~1u) | (arg2 ? 1 : 0);
        break;
    case PR_GET_CHILD_SUBREAPER:
        error = put_user(me->sig_group->subreaper_bits & 1, reinterpret_cast<int*>(arg2));
        break;
    case PR_SET_NO_NEW_PRIVS:
        // Only 1 is accepted, and prctl has no option to clear the bit, so a thread that sets it
        // cannot take it back here.
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        current->sched_bits |= TASK_NO_NEW_PRIVS;
        break;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        // Returned directly as 0 or 1.
        return (current->sched_bits & TASK_NO_NEW_PRIVS) ? 1 : 0;
    default:
        error = -EINVAL;
        break;
    }
    return error;
}

}  // extern "C"
