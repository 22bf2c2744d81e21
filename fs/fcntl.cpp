// The descriptor control call and signal-driven I/O: fcntl's commands,
// the owner that receives SIGIO and SIGURG for a file, and the SIGIO lists
// that drivers keep of the files that asked for notification.
#include "internal.h"
#include <drelm/bug.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/pid.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/rcupdate.h>
#include <drelm/dnotify.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <asm/uaccess.h>
#include <drelm/export.h>

namespace {

constexpr unsigned int F_SETSIG = 10, F_GETSIG = 11, F_SETOWN_EX = 15, F_GETOWN_EX = 16, F_GETOWN = 23,
                       F_SETOWN = 24, F_SETLEASE = 1024, F_GETLEASE = 1025, F_NOTIFY = 1026, F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;

// The owner record of F_GETOWN_EX/F_SETOWN_EX.
struct f_owner_ex {
    int type;
    int pid;
};
// The record crosses copy_from_user and copy_to_user byte for byte, so its size and field order
// are part of the user interface and must stay fixed.
static_assert(sizeof(f_owner_ex) == 8);
constexpr int F_OWNER_TID = 0, F_OWNER_PID = 1, F_OWNER_PGRP = 2;

// The flags F_SETFL takes from the request; FASYNC follows the lists.
constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME;
static_assert(SETFL_MASK == 0x48088);

// Owner types of fown_struct beyond the pid table's own.
constexpr int OWNER_TID_ONLY = 3;

// Serialises changes to the links of the SIGIO lists, whichever driver owns the list. It nests
// inside a file's f_lock and outside an entry's fa_lock; kill_fasync walks the lists without it.
constinit DEFINE_SPINLOCK(fasync_lock);
constinit kmem_cache* fasync_cache;

// The checks and the driver's veto come before anything changes, so a refusal leaves f_flags as it
// was. Returns 0 or a negative error.
int setfl(int fd, file* filp, unsigned long arg)
{
    inode* ino = file_inode(filp);
    int error = 0;

    // The xor is nonzero when the request would change O_APPEND in either direction, so an
    // append-only inode refuses both setting and clearing it, while a request that repeats the
    // current value passes.
    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(ino))
        return -EPERM;
    // Only turning O_NOATIME on needs ownership or the capability; keeping it or clearing it does
    // not.
    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(ino))
            return -EPERM;
    if (arg & O_DIRECT) {
        if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
            return -EINVAL;
    }
    if (filp->f_op && filp->f_op->check_flags)
        error = filp->f_op->check_flags(static_cast<int>(arg));
    if (error)
        return error;

    // The driver is called only when FASYNC changes. This has to run before f_lock is taken below,
    // because fasync_insert_entry and fasync_remove_entry take that lock themselves and set or
    // clear FASYNC in f_flags.
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op && filp->f_op->fasync) {
        error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
        if (error < 0)
            return error;
        // fasync_helper returns 1 when it added or removed an entry, but a successful F_SETFL must
        // give the user 0.
        if (error > 0)
            error = 0;
    }
    spin_lock_guard g(&filp->f_lock);
    // Bits outside the mask keep their old value: with f_flags 0x2 and arg 0x88 the result is
    // 0x8a. FASYNC is outside it too, so the value the list code has just stored survives.
    filp->f_flags = (static_cast<unsigned int>(arg) & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    return error;
}

// With force 0 an existing owner is kept and the call changes nothing. Interrupts are off while
// writing because kill_fasync may reach send_sigio, which reads under the same lock, from an
// interrupt handler.
void f_modown(file* filp, pid* p, int type, int force)
{
    write_lock_irqsave_guard g(&filp->f_owner.fo_lock);
    if (force || !filp->f_owner.fo_pid) {
        put_pid(filp->f_owner.fo_pid);
        filp->f_owner.fo_pid = get_pid(p);
        filp->f_owner.fo_pid_type = type;
        // The ids of the task that sets the owner are stored now because sigio_perm needs them
        // later, when the current task may be unrelated to the file. Clearing the owner leaves the
        // old ids in place; with fo_pid null they go unused.
        if (p) {
            const cred* c = current_cred();
            filp->f_owner.fo_uid = c->real_uid;
            filp->f_owner.fo_euid = c->eff_uid;
        }
    }
}

int f_setown_ex(file* filp, unsigned long arg)
{
    f_owner_ex owner;
    if (copy_from_user(&owner, reinterpret_cast<void*>(arg), sizeof(owner)))
        return -EFAULT;
    int type;
    switch (owner.type) {
    case F_OWNER_TID:
        type = OWNER_TID_ONLY;
        break;
    case F_OWNER_PID:
        type = PIDTYPE_PID;
        break;
    case F_OWNER_PGRP:
        type = PIDTYPE_PGID;
        break;
    default:
        return -EINVAL;
    }
    // find_vpid takes no reference, so the pid must be looked up and handed to f_modown, which
    // calls get_pid, inside one RCU read section.
    rcu_read_guard rcu;
    pid* p = find_vpid(owner.pid);
    int ret = 0;
    // Pid 0 is let through with a null p and clears the owner; only a nonzero number that names
    // nothing gives -ESRCH.
    if (owner.pid && !p)
        ret = -ESRCH;
    else
        ret = __f_setown(filp, p, type, 1);
    return ret;
}

int f_getown_ex(file* filp, unsigned long arg)
{
    f_owner_ex owner;
    int ret = 0;
    read_lock(&filp->f_owner.fo_lock);
    owner.pid = pid_vnr(filp->f_owner.fo_pid);
    switch (filp->f_owner.fo_pid_type) {
    case OWNER_TID_ONLY:
        owner.type = F_OWNER_TID;
        break;
    case PIDTYPE_PID:
        owner.type = F_OWNER_PID;
        break;
    case PIDTYPE_PGID:
        owner.type = F_OWNER_PGRP;
        break;
    default:
        WARN_ON(1);
        ret = -EINVAL;
        break;
    }
    read_unlock(&filp->f_owner.fo_lock);
    // The copy waits until the lock is dropped, since touching user memory can fault and sleep.
    if (!ret && copy_to_user(reinterpret_cast<void*>(arg), &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, file* filp)
{
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd(arg, filp, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd(arg, filp, O_CLOEXEC);
    case F_GETFD:
        return get_close_on_exec(fd) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec(fd, arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return filp->f_flags;
    case F_SETFL:
        return setfl(fd, filp, arg);
    case F_GETLK:
        return fcntl_getlk(filp, reinterpret_cast<flock*>(arg));
    case F_SETLK:
    case F_SETLKW:
        return fcntl_setlk(fd, filp, cmd, reinterpret_cast<flock*>(arg));
    case F_GETOWN:
        // A negative owner is a process group; only numbers the user
        // cannot mistake for an error are returned as they are.
        return f_getown(filp);
    case F_SETOWN:
        return f_setown(filp, arg, 1);
    case F_GETOWN_EX:
        return f_getown_ex(filp, arg);
    case F_SETOWN_EX:
        return f_setown_ex(filp, arg);
    case F_GETSIG:
        return filp->f_owner.fo_signum;
    case F_SETSIG:
        // Signal 0 passes this check and returns the file to plain SIGIO without a signal record,
        // as send_sigio_to_task tests fo_signum for zero.
        if (!valid_signal(arg))
            return -EINVAL;
        filp->f_owner.fo_signum = static_cast<int>(arg);
        return 0;
    case F_GETLEASE:
        return fcntl_getlease(filp);
    case F_SETLEASE:
        return fcntl_setlease(fd, filp, arg);
    case F_NOTIFY:
        return fcntl_dirnotify(fd, filp, arg);
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        return pipe_fcntl(filp, cmd, arg);
    default:
        return -EINVAL;
    }
}

// The commands a path-only descriptor answers.
bool check_fcntl_cmd(unsigned int cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    }
    return false;
}

// Poll class reasons to the bands reported in the signal record.
constexpr long band_table[] = {
    POLLIN | POLLRDNORM,                // POLL_IN
    POLLOUT | POLLWRNORM | POLLWRBAND,  // POLL_OUT
    POLLIN | POLLRDNORM | 0x400,        // POLL_MSG (POLLMSG)
    POLLERR,                            // POLL_ERR
    POLLPRI | POLLRDBAND,               // POLL_PRI
    POLLHUP | POLLERR,                  // POLL_HUP
};
static_assert(band_table[1] == 0x104 && band_table[2] == 0x441 && band_table[4] == 0x82);

// Tests the ids stored by f_modown, not those of the current task. The signal is allowed if the
// stored effective id is 0, or if either stored id equals the target's real or saved id.
bool sigio_perm(task_struct* p, fown_struct* fown, int sig)
{
    (void)sig;
    const cred* c;
    rcu_read_guard rcu;
    c = rcu_dereference(p->object_cred);
    bool ok = (fown->fo_euid == 0) || fown->fo_euid == c->saved_uid || fown->fo_euid == c->real_uid ||
              fown->fo_uid == c->saved_uid || fown->fo_uid == c->real_uid;
    return ok;
}

void send_sigio_to_task(task_struct* p, fown_struct* fown, int fd, int reason, bool group)
{
    // The signal number is read once: F_SETSIG may change it meanwhile.
    int signum = READ_ONCE(fown->fo_signum);
    if (!sigio_perm(p, fown, signum))
        return;
    if (signum) {
        siginfo si = {};
        // The reason must belong to the poll class, as it is passed on as si_code and its low 16
        // bits choose the band.
        BUG_ON((reason & __SI_MASK) != __SI_POLL);
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        // Reasons count from 1 and the table from 0: low bits of 2 give index 1 and band 0x104.
        // Low bits of 0 wrap to a huge unsigned index, so the single upper-bound test below
        // catches that case too.
        unsigned int idx = (reason & 0xffff) - 1;
        if (idx >= ARRAY_SIZE(band_table))
            si.si_band = ~0L;
        else
            si.si_band = band_table[idx];
        si.si_fd = fd;
        if (!do_send_sig_info(signum, &si, p, group))
            return;
        // The queue is full: the plain SIGIO tells the owner to look.
    }
    do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

void send_sigurg_to_task(task_struct* p, fown_struct* fown, bool group)
{
    if (sigio_perm(p, fown, SIGURG))
        do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
}

// Calls fn for every task the owner names, under the task-list lock.
template <typename Fn>
void for_each_owner_task(pid* p, int type, Fn fn)
{
    hlist_node* node;
    // As PIDTYPE_PID a pid stands for one task, which may already be gone; for other types every
    // task linked on the pid's list for that type is visited.
    if (type == PIDTYPE_PID) {
        task_struct* t = pid_task(p, PIDTYPE_PID);
        if (t)
            fn(t);
        return;
    }
    hlist_for_each(node, &p->tasks[type]) {
        task_struct* t = hlist_entry(node, task_struct, pid_links[type].node);
        fn(t);
    }
}

void fasync_free_rcu(rcu_head* head)
{
    kmem_cache_free(fasync_cache, container_of(head, fasync_struct, fa_rcu));
}

int fasync_add_entry(int fd, file* filp, fasync_struct** fapp)
{
    // Allocation may sleep under GFP_KERNEL, so it is done before fasync_insert_entry takes its
    // spinlocks, even though the entry may turn out not to be needed.
    fasync_struct* nw = fasync_alloc();
    if (!nw)
        return -ENOMEM;
    // An existing entry was updated instead: the new one is not needed.
    if (fasync_insert_entry(fd, filp, fapp, nw)) {
        fasync_free(nw);
        return 0;
    }
    return 1;
}

int __init fcntl_init(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be made, so fasync_alloc can use fasync_cache
    // without a null test.
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC, nullptr);
    return 0;
}
module_init(fcntl_init);

}  // namespace

extern "C" {

fasync_struct* fasync_alloc(void)
{
    return static_cast<fasync_struct*>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(fasync_struct* nw)
{
    kmem_cache_free(fasync_cache, nw);
}

// Adds nw for filp, or updates filp's existing entry and returns it (nw is
// then unused); the lists' spinlocks are taken here, so callers may hold
// their own.
fasync_struct* fasync_insert_entry(int fd, file* filp, fasync_struct** fapp, fasync_struct* nw)
{
    fasync_struct *fa, **fp;
    // Both insert and remove take f_lock first and fasync_lock second; keep that order. f_lock
    // also covers the FASYNC update in f_flags, which setfl writes under the same lock.
    spin_lock_guard g(&filp->f_lock);
    spin_lock_guard g2(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        // kill_fasync reads fa_fd under this lock, possibly in an interrupt, so interrupts must be
        // off here or the handler could spin on a lock its own CPU holds.
        spin_lock_irq(&fa->fa_lock);
        fa->fa_fd = fd;
        spin_unlock_irq(&fa->fa_lock);
        return fa;
    }
    // Every field, the lock included, must be filled in before rcu_assign_pointer publishes the
    // entry, because a walker may reach it at once.
    spin_lock_init(&nw->fa_lock);
    nw->fa_magic = FASYNC_MAGIC;
    nw->fa_file = filp;
    nw->fa_fd = fd;
    nw->fa_next = *fapp;
    rcu_assign_pointer(*fapp, nw);
    filp->f_flags |= FASYNC;
    // The loop ended with fa null, which tells the caller that nw is now on the list and must not
    // be freed.
    return fa;
}

// Returns 1 if filp had an entry on this list, or 0 if there was nothing to remove, in which case
// f_flags is left alone.
int fasync_remove_entry(file* filp, fasync_struct** fapp)
{
    fasync_struct *fa, **fp;
    int result = 0;
    spin_lock_guard g(&filp->f_lock);
    spin_lock_guard g2(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        // Taking fa_lock waits out a kill_fasync that is signalling through this entry. Once
        // fa_file is null, a walker that still reaches the entry skips it and no longer touches
        // the file's f_owner.
        spin_lock_irq(&fa->fa_lock);
        fa->fa_file = nullptr;
        spin_unlock_irq(&fa->fa_lock);
        *fp = fa->fa_next;
        call_rcu_sched(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    return result;
}

int __f_setown(file* filp, pid* p, int type, int force)
{
    f_modown(filp, p, type, force);
    return 0;
}

int f_setown(file* filp, unsigned long arg, int force)
{
    int who = static_cast<int>(arg);
    int type = PIDTYPE_PID;
    // The sign selects the kind of owner: 500 names process 500, while -500 names process group
    // 500.
    if (who < 0) {
        type = PIDTYPE_PGID;
        who = -who;
    }
    rcu_read_guard rcu;
    __f_setown(filp, find_vpid(who), type, force);
    return 0;
}

void f_delown(file* filp)
{
    f_modown(filp, nullptr, PIDTYPE_PID, 1);
}

pid_t f_getown(file* filp)
{
    read_lock_guard g(&filp->f_owner.fo_lock);
    pid_t p = pid_vnr(filp->f_owner.fo_pid);
    // Gives back the sign convention f_setown accepts, so process group 500 is reported as -500. A
    // thread owner is reported as a positive number, like a process.
    if (filp->f_owner.fo_pid_type == PIDTYPE_PGID)
        p = -p;
    return p;
}

void send_sigio(fown_struct* fown, int fd, int band)
{
    // Held until the signals are sent, so that F_SETOWN cannot replace the owner and drop its pid
    // reference meanwhile. tasklist_lock nests inside it.
    read_lock_irqsave_guard g(&fown->fo_lock);
    int type = fown->fo_pid_type;
    bool group = true;
    // OWNER_TID_ONLY must be turned into PIDTYPE_PID before for_each_owner_task, which would
    // otherwise use it as an index into the pid's task lists. What remains of it is group being
    // false, which directs the signal at the one thread.
    if (type == OWNER_TID_ONLY) {
        group = false;
        type = PIDTYPE_PID;
    }
    pid* p = fown->fo_pid;
    if (p) {
        read_lock(&tasklist_lock);
        for_each_owner_task(p, type, [&](task_struct* t) { send_sigio_to_task(t, fown, fd, band, group); });
        read_unlock(&tasklist_lock);
    }
}

// Returns 1 if the file has an owner and 0 if not. The 1 does not promise delivery, since
// sigio_perm may still refuse each task.
int send_sigurg(fown_struct* fown)
{
    int ret = 0;
    read_lock_irqsave_guard g(&fown->fo_lock);
    int type = fown->fo_pid_type;
    bool group = true;
    if (type == OWNER_TID_ONLY) {
        group = false;
        type = PIDTYPE_PID;
    }
    pid* p = fown->fo_pid;
    if (p) {
        ret = 1;
        read_lock(&tasklist_lock);
        for_each_owner_task(p, type, [&](task_struct* t) { send_sigurg_to_task(t, fown, group); });
        read_unlock(&tasklist_lock);
    }
    return ret;
}

// Meant to be called from a driver's fasync operation with the driver's own list head. Returns 1
// if the list gained or lost an entry, 0 if it did not, or -ENOMEM.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    return fasync_add_entry(fd, filp, fapp);
}

void kill_fasync(fasync_struct** fp, int sig, int band)
{
    // Drivers call this from interrupt handlers on every event: an empty
    // list costs one read.
    if (!*fp)
        return;
    rcu_read_guard rcu;
    for (fasync_struct* fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        // A wrong magic number means the entry cannot be trusted, its next pointer included, so
        // the walk ends here.
        if (fa->fa_magic != FASYNC_MAGIC) {
            printk(KERN_ERR "%s: bad magic number in fasync_struct!\n", __func__);
            break;
        }
        unsigned long flags;
        // Held across send_sigio, so fasync_remove_entry cannot clear fa_file while the file's
        // owner record is in use.
        spin_lock_irqsave(&fa->fa_lock, flags);
        if (fa->fa_file) {
            fown_struct* fown = &fa->fa_file->f_owner;
            // SIGURG goes only to owners that asked for a signal of their
            // own; the others learn of urgent data from SIGIO.
            if (!(sig == SIGURG && fown->fo_signum == 0))
                send_sigio(fown, fa->fa_fd, band);
        }
        spin_unlock_irqrestore(&fa->fa_lock, flags);
    }
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int fput_needed;
    file* filp = fget_raw_light(fd, &fput_needed);
    if (!filp)
        return -EBADF;
    long err;
    // A path-only descriptor answers just the duplicate and flag-reading commands and the
    // close-on-exec pair; others get the same -EBADF as a closed descriptor. The result goes
    // through err so that fput_light runs on this path too.
    if (unlikely(filp->f_mode & FMODE_PATH) && !check_fcntl_cmd(cmd))
        err = -EBADF;
    else
        err = do_fcntl(fd, cmd, arg, filp);
    fput_light(filp, fput_needed);
    return err;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int fput_needed;
    file* filp = fget_raw_light(fd, &fput_needed);
    if (!filp)
        return -EBADF;
    long err;
    if (unlikely(filp->f_mode & FMODE_PATH) && !check_fcntl_cmd(cmd)) {
        err = -EBADF;
    } else {
        // Only the 64-bit lock commands are handled here, as they take a flock64; the rest share
        // do_fcntl with sys_fcntl.
        switch (cmd) {
        case F_GETLK64:
            err = fcntl_getlk64(filp, reinterpret_cast<flock64*>(arg));
            break;
        case F_SETLK64:
        case F_SETLKW64:
            err = fcntl_setlk64(fd, filp, cmd, reinterpret_cast<flock64*>(arg));
            break;
        default:
            err = do_fcntl(fd, cmd, arg, filp);
            break;
        }
    }
    fput_light(filp, fput_needed);
    return err;
}

}  // extern "C"

EXPORT_SYMBOL(__f_setown);
EXPORT_SYMBOL(f_setown);
EXPORT_SYMBOL(fasync_helper);
EXPORT_SYMBOL(kill_fasync);
