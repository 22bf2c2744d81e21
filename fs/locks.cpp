// File locks: POSIX byte-range locks owned by descriptor tables, whole-file
// flock locks owned by open files, mandatory locking, deadlock detection,
// and /proc/locks.  Every lock list, the global lists and the records'
// links are guarded by one spinlock, released before any sleep.
#include "internal.h"
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/pagemap.h>
#include <drelm/string.h>
#include <drelm/pid.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/sysctl.h>
#include <drelm/cred.h>
#include <drelm/jiffies.h>
#include <drelm/signal.h>
#include <asm/uaccess.h>

namespace {

// Keeps an inode's locks on one linked list, i_flock, with leases first, then flock locks, then
// POSIX locks grouped by owner and sorted by start; several walks stop early because of that
// order. A conflicting request that may sleep is queued on the lock in its way, and its caller
// sleeps without the spinlock and tries again when woken. Granted locks are also on a global list,
// which /proc/locks prints. The fcntl, flock, lease and close paths build a file_lock record and
// pass it to the list code or to the filesystem's own operation.
constinit DEFINE_SPINLOCK(file_lock_lock);
constinit LIST_HEAD(file_lock_list);
// Waiters blocked by a POSIX lock, linked through fl_link. That link is free for this use because
// a waiter is not on file_lock_list.
constinit LIST_HEAD(blocked_list);
constinit kmem_cache* filelock_cache;

// Bounds the deadlock walk, which could otherwise circle forever in a cycle that does not include
// the caller.
constexpr int MAX_DEADLK_ITERATIONS = 10;

inline bool IS_POSIX(const file_lock* fl) { return fl->fl_flags & FL_POSIX; }
inline bool IS_FLOCK(const file_lock* fl) { return fl->fl_flags & FL_FLOCK; }
inline bool IS_LEASE(const file_lock* fl) { return fl->fl_flags & FL_LEASE; }

bool locks_overlap(const file_lock* a, const file_lock* b)
{
    // Both ends are inclusive: 0-99 and 99-150 overlap, while 0-99 and 100-199 only touch.
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool posix_same_owner(const file_lock* a, const file_lock* b)
{
    // A lock manager can compare owners its own way, but only between locks of the same manager;
    // otherwise the owner pointers decide.
    if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
        return b->fl_lmops == a->fl_lmops && a->fl_lmops->lm_compare_owner(const_cast<file_lock*>(a), const_cast<file_lock*>(b));
    return a->fl_owner == b->fl_owner;
}

bool locks_conflict(const file_lock* a, const file_lock* b)
{
    return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

bool posix_locks_conflict(const file_lock* caller, const file_lock* sys)
{
    // An owner does not conflict with itself, which is what lets __posix_lock_file change, shrink
    // or merge its own locks.
    if (!IS_POSIX(sys) || posix_same_owner(caller, sys))
        return false;
    if (!locks_overlap(caller, sys))
        return false;
    return locks_conflict(caller, sys);
}

bool flock_locks_conflict(const file_lock* caller, const file_lock* sys)
{
    // Ownership is by open file, so descriptors duplicated from one open share the lock, while two
    // opens by one process can conflict.
    if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file)
        return false;
    if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
        return false;
    return locks_conflict(caller, sys);
}

void locks_init_lock_heads(file_lock* fl)
{
    INIT_LIST_HEAD(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_block);
    init_waitqueue_head(&fl->fl_wait);
}

// The links are reinitialised on removal, so a second call for the same waiter does no harm.
// Clearing fl_next is the condition wait_for_unblock sleeps on, so it must happen before the
// wake-up. file_lock_lock is held.
void __locks_delete_block(file_lock* waiter)
{
    list_del_init(&waiter->fl_block);
    list_del_init(&waiter->fl_link);
    waiter->fl_next = nullptr;
}

void locks_copy_private(file_lock* nw, file_lock* fl)
{
    // The hook lets whoever owns the private data copy it; the new record gets the operations
    // whether or not there is a hook.
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_copy_lock)
            fl->fl_ops->fl_copy_lock(nw, fl);
        nw->fl_ops = fl->fl_ops;
    }
    if (fl->fl_lmops)
        nw->fl_lmops = fl->fl_lmops;
}

// Queues waiter on blocker; POSIX requests also join the list the deadlock
// check walks.
void locks_insert_block(file_lock* blocker, file_lock* waiter)
{
    BUG_ON(!list_empty(&waiter->fl_block));
    list_add_tail(&waiter->fl_block, &blocker->fl_block);
    waiter->fl_next = blocker;
    if (IS_POSIX(blocker))
        list_add(&waiter->fl_link, &blocked_list);
}

void locks_wake_up_blocks(file_lock* blocker)
{
    while (!list_empty(&blocker->fl_block)) {
        file_lock* waiter = list_first_entry(&blocker->fl_block, file_lock, fl_block);
        // The waiter is taken off before it is told, so the loop advances and the waiter finds
        // fl_next null when it runs. Being woken grants nothing: it must ask for the lock again.
        __locks_delete_block(waiter);
        // A lock manager is told through its hook in place of the wait queue. The hook runs under
        // the spinlock, so it must not sleep.
        if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
            waiter->fl_lmops->lm_notify(waiter);
        else
            wake_up(&waiter->fl_wait);
    }
}

void locks_insert_lock(file_lock** pos, file_lock* fl)
{
    list_add(&fl->fl_link, &file_lock_list);
    fl->fl_nspid = get_pid(task_tgid(current));
    fl->fl_next = *pos;
    *pos = fl;
}

// Unlinks the lock, wakes its waiters and frees it. *thisfl_p then refers to the next lock, so a
// loop goes on without advancing.
void locks_delete_lock(file_lock** thisfl_p)
{
    file_lock* fl = *thisfl_p;
    *thisfl_p = fl->fl_next;
    fl->fl_next = nullptr;
    list_del_init(&fl->fl_link);
    if (fl->fl_nspid) {
        put_pid(fl->fl_nspid);
        fl->fl_nspid = nullptr;
    }
    // Waiters are let go before the free, since locks_free_lock insists that fl_block is empty.
    locks_wake_up_blocks(fl);
    locks_free_lock(fl);
}

// The owner of the request a blocked lock's owner waits for, if any.
file_lock* what_owner_is_waiting_for(file_lock* block_fl)
{
    for (file_lock* fl : list_entries(&blocked_list, &file_lock::fl_link)) {
        if (posix_same_owner(fl, block_fl))
            return fl->fl_next;
    }
    return nullptr;
}

// Follows the chain from the blocking lock: what its owner waits for, what that lock's owner waits
// for, and so on until the chain ends or comes back to the caller. If A asks for B's lock while B
// waits for A's, the first step finds A's lock and reports a deadlock.
bool posix_locks_deadlock(file_lock* caller_fl, file_lock* block_fl)
{
    int i = 0;
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (posix_same_owner(caller_fl, block_fl))
            return true;
    }
    return false;
}

// Sets, changes or removes a POSIX range, or just tests it with FL_ACCESS. Returns 0 when done, 1
// when the request was queued on a blocker and the caller must wait and retry, or a negative
// error. Merging can widen the range in the request itself, so a caller must not expect it back
// unchanged.
int __posix_lock_file(inode* ino, file_lock* request, file_lock* conflock)
{
    file_lock *fl, *new_fl = nullptr, *new_fl2 = nullptr;
    file_lock *left = nullptr, *right = nullptr;
    file_lock** before;
    int error;
    bool added = false;

    // Spares are taken before the list is touched, so a failure leaves it
    // as it was.
    if (!(request->fl_flags & FL_ACCESS) &&
        (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
        // One spare may become the new lock and the other the second half of a split. Unlocking
        // the whole file needs neither, so it cannot fail for lack of memory.
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }

    spin_lock(&file_lock_lock);
    if (request->fl_type != F_UNLCK) {
        for (before = &ino->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
            if (!IS_POSIX(fl))
                continue;
            if (!posix_locks_conflict(request, fl))
                continue;
            if (conflock)
                __locks_copy_lock(conflock, fl);
            error = -EAGAIN;
            if (!(request->fl_flags & FL_SLEEP))
                goto out;
            error = -EDEADLK;
            // The check and the queueing happen under one hold of the spinlock, so two owners
            // cannot each miss the other's wait.
            if (posix_locks_deadlock(request, fl))
                goto out;
            error = 1;
            locks_insert_block(fl, request);
            goto out;
        }
    }

    error = 0;
    if (request->fl_flags & FL_ACCESS)
        goto out;

    // The owner's locks are consecutive and sorted by start.
    before = &ino->i_flock;
    // Stops at the owner's first lock, or at the end of the list, where an owner without locks
    // gets its first.
    while ((fl = *before) && (!IS_POSIX(fl) || !posix_same_owner(request, fl)))
        before = &fl->fl_next;

    while ((fl = *before) && posix_same_owner(request, fl)) {
        // Locks of the same type are joined. With 0-99 held, a request for 100-199 touches it,
        // since 99 is not below 100 - 1, and the lock becomes 0-199.
        if (request->fl_type == fl->fl_type) {
            // Adjacent ranges of one type merge too.
            if (fl->fl_end < request->fl_start - 1)
                goto next_lock;
            // Subtracting from the start, not adding to the end, avoids overflow when the end is
            // OFFSET_MAX.
            if (fl->fl_start - 1 > request->fl_end)
                break;
            if (fl->fl_start > request->fl_start)
                fl->fl_start = request->fl_start;
            else
                request->fl_start = fl->fl_start;
            if (fl->fl_end < request->fl_end)
                fl->fl_end = request->fl_end;
            else
                request->fl_end = fl->fl_end;
            // The first lock met takes over the merged range, and request then points at it; later
            // locks it now covers are deleted.
            if (added) {
                locks_delete_lock(before);
                continue;
            }
            request = fl;
            added = true;
        } else {
            if (fl->fl_end < request->fl_start)
                goto next_lock;
            if (fl->fl_start > request->fl_end)
                break;
            // Records that something was there to unlock, so the FL_EXISTS error and the insertion
            // below are both passed over.
            if (request->fl_type == F_UNLCK)
                added = true;
            // A lock that starts earlier keeps its front part, and its end is cut after the loop.
            // One lock can be both left and right.
            if (fl->fl_start < request->fl_start)
                left = fl;
            if (fl->fl_end > request->fl_end) {
                // The lock reaches past the request, so no later lock of this owner can overlap it
                // and the walk ends.
                right = fl;
                break;
            }
            if (fl->fl_start >= request->fl_start) {
                // The lock lies wholly inside the request.
                if (added) {
                    locks_delete_lock(before);
                    continue;
                }
                // The record is reused in place for the request. Waiters are woken because the
                // type changes, and the old private data is released before the request's is
                // copied in.
                locks_wake_up_blocks(fl);
                fl->fl_start = request->fl_start;
                fl->fl_end = request->fl_end;
                fl->fl_type = request->fl_type;
                locks_release_private(fl);
                locks_copy_private(fl, request);
                request = fl;
                added = true;
            }
        }
    next_lock:
        before = &fl->fl_next;
    }

    error = -ENOLCK;
    // A split needs the second spare. Nothing has changed yet: a lock that extends past the
    // request on both sides is the owner's only one to overlap or touch it.
    if (right && left == right && !new_fl2)
        goto out;

    error = 0;
    if (!added) {
        if (request->fl_type == F_UNLCK) {
            // With FL_EXISTS, unlocking a range that held nothing is an error; without it, that
            // succeeds.
            if (request->fl_flags & FL_EXISTS)
                error = -ENOENT;
            goto out;
        }
        if (!new_fl) {
            error = -ENOLCK;
            goto out;
        }
        locks_copy_lock(new_fl, request);
        locks_insert_lock(before, new_fl);
        new_fl = nullptr;
    }
    if (right) {
        // Unlocking 40-59 of 0-99 makes left a copy cut to 0-39, placed in front, and leaves right
        // with 60-99.
        if (left == right) {
            // The request splits one lock in two.
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock(before, left);
        }
        // What remains is cut to the bytes beside the request, and waiters are woken because the
        // bytes they want may now be free.
        right->fl_start = request->fl_end + 1;
        locks_wake_up_blocks(right);
    }
    if (left) {
        left->fl_end = request->fl_start - 1;
        locks_wake_up_blocks(left);
    }
out:
    spin_unlock(&file_lock_lock);
    if (new_fl)
        locks_free_lock(new_fl);
    if (new_fl2)
        locks_free_lock(new_fl2);
    return error;
}

// Takes, drops or tests a flock lock of one open file. An old lock of a different type is removed
// before the new one goes in. Returns 1 when the request was queued, as __posix_lock_file does.
int flock_lock_file(file* filp, file_lock* request)
{
    file_lock* new_fl = nullptr;
    file_lock** before;
    inode* ino = file_inode(filp);
    int error = 0;
    bool found = false;

    if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }

    spin_lock(&file_lock_lock);
    if (request->fl_flags & FL_ACCESS)
        goto find_conflict;

    for (before = &ino->i_flock; *before; before = &(*before)->fl_next) {
        file_lock* fl = *before;
        if (IS_POSIX(fl))
            break;
        if (IS_LEASE(fl))
            continue;
        if (filp != fl->fl_file)
            continue;
        if (request->fl_type == fl->fl_type)
            goto out;
        found = true;
        locks_delete_lock(before);
        break;
    }

    if (request->fl_type == F_UNLCK) {
        if ((request->fl_flags & FL_EXISTS) && !found)
            error = -ENOENT;
        goto out;
    }

    // A conversion drops the old lock first and lets a waiter it woke
    // take the file before the new one is set: it is not atomic.
    if (found) {
        spin_unlock(&file_lock_lock);
        cond_resched();
        spin_lock(&file_lock_lock);
    }

find_conflict:
    for (before = &ino->i_flock; *before; before = &(*before)->fl_next) {
        file_lock* fl = *before;
        if (IS_POSIX(fl))
            break;
        if (IS_LEASE(fl))
            continue;
        if (!flock_locks_conflict(request, fl))
            continue;
        // In a conversion the old lock is already gone here, so a refused or waiting request
        // leaves the file without it.
        error = -EAGAIN;
        if (!(request->fl_flags & FL_SLEEP))
            goto out;
        error = 1;
        locks_insert_block(fl, request);
        goto out;
    }
    if (request->fl_flags & FL_ACCESS)
        goto out;
    locks_copy_lock(new_fl, request);
    // before stands at the first POSIX lock or at the end, so flock locks stay ahead of POSIX
    // ones.
    locks_insert_lock(before, new_fl);
    new_fl = nullptr;
    error = 0;

out:
    spin_unlock(&file_lock_lock);
    if (new_fl)
        locks_free_lock(new_fl);
    return error;
}

// Sleeps until the request no longer waits for a blocker.
int wait_for_unblock(file_lock* fl)
{
    // The waker clears fl_next first, so a wake-up that comes before the sleep is not lost. After
    // a signal the request may still be queued and must come off before its record is reused or
    // freed.
    int error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
    if (error)
        locks_delete_block(fl);
    return error;
}

int assign_type(file_lock* fl, long type)
{
    switch (type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
        fl->fl_type = static_cast<unsigned char>(type);
        return 0;
    }
    return -EINVAL;
}

// Both user forms translate the same way; the narrow one in 32-bit
// arithmetic, as its fields are.
template <typename Off>
int to_posix_lock(file* filp, file_lock* fl, int whence, Off l_start, Off l_len, int type)
{
    Off start;
    switch (whence) {
    case 0:
        start = 0;
        break;
    case 1:
        start = static_cast<Off>(filp->f_pos);
        break;
    case 2:
        start = static_cast<Off>(i_size_read(file_inode(filp)));
        break;
    default:
        return -EINVAL;
    }
    // Sums that pass the type's range are refused as negative starts.
    start = static_cast<Off>(static_cast<unsigned long long>(start) + static_cast<unsigned long long>(l_start));
    // The sum above is made unsigned because signed overflow is undefined; in the 32-bit form
    // 0x7fffffff + 1 comes out negative and is refused here.
    if (start < 0)
        return -EINVAL;
    if (l_len > 0) {
        Off end = static_cast<Off>(static_cast<unsigned long long>(start) + l_len - 1);
        if (end < start)
            return -EOVERFLOW;
        fl->fl_start = start;
        fl->fl_end = end;
    } else if (l_len < 0) {
        // A negative length names the bytes before start: 100 and -10 give 90-99. The end is taken
        // first, while start still has its old value.
        fl->fl_end = static_cast<loff_t>(start) - 1;
        start += l_len;
        if (start < 0)
            return -EINVAL;
        fl->fl_start = start;
    } else {
        fl->fl_start = start;
        fl->fl_end = OFFSET_MAX;
    }
    // The owner is the descriptor table, so threads that share one share its locks. Flags and
    // operations are set anew on each call, which do_setlk relies on when it translates twice.
    fl->fl_owner = current->file_table;
    fl->fl_pid = current->group_tid;
    fl->fl_file = filp;
    fl->fl_flags = FL_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    return assign_type(fl, type);
}

int flock_to_posix_lock(file* filp, file_lock* fl, const flock* l)
{
    return to_posix_lock<int>(filp, fl, l->l_whence, l->l_start, l->l_len, l->l_type);
}

int flock64_to_posix_lock(file* filp, file_lock* fl, const flock64* l)
{
    return to_posix_lock<loff_t>(filp, fl, l->l_whence, l->l_start, l->l_len, l->l_type);
}

pid_t lock_reported_pid(const file_lock* fl)
{
    // A lock on the list has a pid reference, shown as the reader's namespace sees it. A copy has
    // none, and posix_test_lock has already put the translated number in its fl_pid.
    return fl->fl_nspid ? pid_vnr(fl->fl_nspid) : static_cast<pid_t>(fl->fl_pid);
}

int posix_lock_to_flock(flock* l, const file_lock* fl)
{
    l->l_pid = lock_reported_pid(fl);
    // The narrow record cannot describe a lock past 2 GiB.
    if (fl->fl_start > 0x7fffffff)
        return -EOVERFLOW;
    if (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffff)
        return -EOVERFLOW;
    l->l_start = static_cast<int>(fl->fl_start);
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : static_cast<int>(fl->fl_end - fl->fl_start + 1);
    l->l_whence = 0;
    l->l_type = fl->fl_type;
    return 0;
}

void posix_lock_to_flock64(flock64* l, const file_lock* fl)
{
    l->l_pid = lock_reported_pid(fl);
    l->l_start = fl->fl_start;
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = 0;
    l->l_type = fl->fl_type;
}

int do_lock_file_wait(file* filp, unsigned int cmd, file_lock* fl)
{
    int error;
    for (;;) {
        // 1 means the request was queued. After the wake-up the whole attempt is repeated, as
        // another task may have taken the range first.
        error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != 1)
            break;
        error = wait_for_unblock(fl);
        if (error)
            break;
    }
    return error;
}

bool setlk_type_allowed(file* filp, const file_lock* fl)
{
    switch (fl->fl_type) {
    case F_RDLCK:
        return filp->f_mode & FMODE_READ;
    case F_WRLCK:
        return filp->f_mode & FMODE_WRITE;
    }
    return true;
}

// A descriptor closed while its lock was being set would leave the lock
// behind: the same range is unlocked again.
template <typename Rec, typename Translate>
int do_setlk(unsigned int fd, file* filp, unsigned int cmd, Rec* l, bool wait, Translate translate)
{
    file_lock* file_lock_rec = locks_alloc_lock();
    Rec rec;
    inode* ino = file_inode(filp);
    int error;

    if (!file_lock_rec)
        return -ENOLCK;
    error = -EFAULT;
    if (copy_from_user(&rec, l, sizeof(rec)))
        goto out;

    // A mandatory lock cannot be enforced on stores through a shared writable mapping, so the two
    // are not allowed together.
    if (mandatory_lock(ino) && mapping_writably_mapped(filp->f_mapping)) {
        error = -EAGAIN;
        goto out;
    }

again:
    error = translate(filp, file_lock_rec, &rec);
    if (error)
        goto out;
    // Set again on each pass, since translate resets the flags.
    if (wait)
        file_lock_rec->fl_flags |= FL_SLEEP;
    error = -EBADF;
    if (!setlk_type_allowed(filp, file_lock_rec))
        goto out;

    error = do_lock_file_wait(filp, cmd, file_lock_rec);

    // Looked up after the lock is set: if another thread closed fd meanwhile, its
    // locks_remove_posix may have run too early to see this lock. ff_lock keeps the table steady
    // for the lookup.
    spin_lock(&current->file_table->ff_lock);
    {
        file* f = fcheck_files(current->file_table, fd);
        spin_unlock(&current->file_table->ff_lock);
        if (!error && f != filp && rec.l_type != F_UNLCK) {
            // The changed type makes the second pass an unlock, and also keeps it from looping
            // again.
            rec.l_type = F_UNLCK;
            goto again;
        }
    }
out:
    locks_free_lock(file_lock_rec);
    return error;
}

// /proc/locks.
void lock_get_status(seq_file* f, file_lock* fl, loff_t id, const char* pfx)
{
    inode* ino = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
    seq_printf(f, "%lld:%s ", id, pfx);
    if (IS_POSIX(fl)) {
        seq_printf(f, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
                   !ino ? "*NOINODE*" : mandatory_lock(ino) ? "MANDATORY" : "ADVISORY ");
    } else if (IS_FLOCK(fl)) {
        if (fl->fl_type & LOCK_MAND)
            seq_printf(f, "FLOCK  MSNFS     ");
        else
            seq_printf(f, "FLOCK  ADVISORY  ");
    } else if (IS_LEASE(fl)) {
        seq_printf(f, "LEASE  ");
        // A lease record without a file stands for a task that is breaking leases, as made by
        // __break_lease.
        if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
            seq_printf(f, "BREAKING  ");
        else if (fl->fl_file)
            seq_printf(f, "ACTIVE    ");
        else
            seq_printf(f, "BREAKER   ");
    } else {
        seq_printf(f, "UNKNOWN UNKNOWN  ");
    }
    if (fl->fl_type & LOCK_MAND) {
        seq_printf(f, "%s ",
                   (fl->fl_type & LOCK_READ) ? (fl->fl_type & LOCK_WRITE) ? "RW   " : "READ "
                   : (fl->fl_type & LOCK_WRITE) ? "WRITE"
                                                : "NONE ");
    } else if (IS_LEASE(fl) && (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))) {
        seq_printf(f, "%s ", fl->fl_type == F_UNLCK ? "UNLCK" : "READ ");
    } else {
        seq_printf(f, "%s ", fl->fl_type == F_WRLCK ? "WRITE" : "READ ");
    }
    pid_t pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : static_cast<pid_t>(fl->fl_pid);
    if (ino) {
        dev_t dev = ino->i_sb->s_dev;
        seq_printf(f, "%d %02x:%02x:%ld ", pid, MAJOR(dev), MINOR(dev), static_cast<long>(ino->i_ino));
    } else {
        seq_printf(f, "%d <none>:0 ", pid);
    }
    if (IS_POSIX(fl)) {
        if (fl->fl_end == OFFSET_MAX)
            seq_printf(f, "%lld EOF\n", fl->fl_start);
        else
            seq_printf(f, "%lld %lld\n", fl->fl_start, fl->fl_end);
    } else {
        seq_printf(f, "0 EOF\n");
    }
}

int locks_show(seq_file* f, void* v)
{
    file_lock* fl = list_entry(static_cast<list_head*>(v), file_lock, fl_link);
    loff_t* id = static_cast<loff_t*>(f->seq_private);
    lock_get_status(f, fl, *id, "");
    for (file_lock* bfl : list_entries(&fl->fl_block, &file_lock::fl_block))
        lock_get_status(f, bfl, *id, " ->");
    return 0;
}

void* locks_start(seq_file* f, loff_t* pos)
{
    // Numbers start at 1 and are worked out from *pos for each batch. The spinlock is held from
    // here until locks_stop, so nothing in between may sleep.
    loff_t* id = static_cast<loff_t*>(f->seq_private);
    spin_lock(&file_lock_lock);  // locks_stop gives it back
    *id = *pos + 1;
    return seq_list_start(&file_lock_list, *pos);
}

void* locks_next(seq_file* f, void* v, loff_t* pos)
{
    loff_t* id = static_cast<loff_t*>(f->seq_private);
    ++*id;
    return seq_list_next(v, &file_lock_list, pos);
}

void locks_stop(seq_file*, void*)
{
    spin_unlock(&file_lock_lock);
}

constinit const seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

int locks_open(inode*, file* filp)
{
    return seq_open_private(filp, &locks_seq_operations, sizeof(loff_t));
}

constinit const file_operations proc_locks_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = locks_open,
    .release = seq_release_private,
};

int __init proc_locks_init(void)
{
    proc_create("locks", 0, nullptr, &proc_locks_operations);
    return 0;
}
module_init(proc_locks_init);

int __init filelock_init(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be made, so the result is not tested. A core
    // initcall runs ahead of the filesystem and module ones.
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
    return 0;
}
core_initcall(filelock_init);

// file_lock_lock is held.
int lease_modify_op(file_lock** before, int arg)
{
    // With F_UNLCK this frees the record, so the caller must not read it afterwards; *before then
    // refers to the next lock.
    file_lock* fl = *before;
    if (arg > F_UNLCK)
        return -EINVAL;
    fl->fl_type = arg;
    if (arg == F_RDLCK)
        fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
    if (arg == F_UNLCK)
        fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
    locks_wake_up_blocks(fl);
    if (arg == F_UNLCK) {
        file* filp = fl->fl_file;
        f_delown(filp);
        filp->f_owner.fo_signum = 0;
        fasync_remove_entry(filp, &fl->fl_fasync);
        if (fl->fl_fasync) {
            printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
            fl->fl_fasync = nullptr;
        }
        locks_delete_lock(before);
    }
    return 0;
}

}  // namespace

extern "C" {

// Lets other code hold file_lock_lock, which vfs_setlease and generic_setlease expect of their
// caller.
void lock_flocks(void) { spin_lock(&file_lock_lock); }
void unlock_flocks(void) { spin_unlock(&file_lock_lock); }

// Can sleep, so it must not be called with file_lock_lock held. The record comes zeroed with its
// lists and wait queue ready; null means no memory.
file_lock* locks_alloc_lock(void)
{
    auto* fl = static_cast<file_lock*>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
    if (fl)
        locks_init_lock_heads(fl);
    return fl;
}

// The release hook runs while fl_ops is still set. Clearing both pointers makes a second call do
// nothing.
void locks_release_private(file_lock* fl)
{
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_release_private)
            fl->fl_ops->fl_release_private(fl);
        fl->fl_ops = nullptr;
    }
    fl->fl_lmops = nullptr;
}

void locks_free_lock(file_lock* fl)
{
    // A record that is still slept on, still blocks others or is still on a global list would
    // leave dangling pointers behind, so each case is a hard stop.
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_block));
    BUG_ON(!list_empty(&fl->fl_link));
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

void locks_init_lock(file_lock* fl)
{
    memset(fl, 0, sizeof(*fl));
    locks_init_lock_heads(fl);
}

// Copies what describes the lock. The file pointer and private operations are left null, so the
// copy has no private data to release.
void __locks_copy_lock(file_lock* nw, const file_lock* fl)
{
    nw->fl_owner = fl->fl_owner;
    nw->fl_pid = fl->fl_pid;
    nw->fl_file = nullptr;
    nw->fl_flags = fl->fl_flags;
    nw->fl_type = fl->fl_type;
    nw->fl_start = fl->fl_start;
    nw->fl_end = fl->fl_end;
    nw->fl_ops = nullptr;
    nw->fl_lmops = nullptr;
}

// The full copy, with file and private data. What nw held before is released first, or it would be
// lost.
void locks_copy_lock(file_lock* nw, file_lock* fl)
{
    locks_release_private(nw);
    __locks_copy_lock(nw, fl);
    nw->fl_file = fl->fl_file;
    nw->fl_ops = fl->fl_ops;
    nw->fl_lmops = fl->fl_lmops;
    locks_copy_private(nw, fl);
}

void locks_delete_block(file_lock* waiter)
{
    spin_lock_guard g(&file_lock_lock);
    __locks_delete_block(waiter);
}

int posix_unblock_lock(file*, file_lock* waiter)
{
    int status = 0;
    spin_lock_guard g(&file_lock_lock);
    if (waiter->fl_next)
        __locks_delete_block(waiter);
    else
        status = -ENOENT;
    return status;
}

// Answers in place: fl becomes a description of the first conflicting lock, or just its type turns
// to F_UNLCK when nothing conflicts.
void posix_test_lock(file* filp, file_lock* fl)
{
    file_lock* cfl = nullptr;
    spin_lock_guard g(&file_lock_lock);
    for (cfl = file_inode(filp)->i_flock; cfl; cfl = cfl->fl_next) {
        if (!IS_POSIX(cfl))
            continue;
        if (posix_locks_conflict(fl, cfl))
            break;
    }
    if (cfl) {
        __locks_copy_lock(fl, cfl);
        if (cfl->fl_nspid)
            fl->fl_pid = pid_vnr(cfl->fl_nspid);
    } else {
        fl->fl_type = F_UNLCK;
    }
}

int posix_lock_file(file* filp, file_lock* fl, file_lock* conflock)
{
    return __posix_lock_file(file_inode(filp), fl, conflock);
}

int posix_lock_file_wait(file* filp, file_lock* fl)
{
    int error;
    for (;;) {
        error = posix_lock_file(filp, fl, nullptr);
        if (error != 1)
            break;
        error = wait_for_unblock(fl);
        if (error)
            break;
    }
    return error;
}

// A filesystem with its own lock operation takes over completely; the local list is not consulted.
int vfs_test_lock(file* filp, file_lock* fl)
{
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, F_GETLK, fl);
    posix_test_lock(filp, fl);
    return 0;
}

int vfs_lock_file(file* filp, unsigned int cmd, file_lock* fl, file_lock* conf)
{
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, static_cast<int>(cmd), fl);
    return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(file* filp, file_lock* fl)
{
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, F_CANCELLK, fl);
    return 0;
}

int fcntl_getlk(file* filp, flock* l)
{
    file_lock file_lock_rec;
    flock rec;
    if (copy_from_user(&rec, l, sizeof(rec)))
        return -EFAULT;
    if (rec.l_type != F_RDLCK && rec.l_type != F_WRLCK)
        return -EINVAL;
    locks_init_lock(&file_lock_rec);
    int error = flock_to_posix_lock(filp, &file_lock_rec, &rec);
    if (error)
        return error;
    error = vfs_test_lock(filp, &file_lock_rec);
    if (error)
        return error;
    rec.l_type = file_lock_rec.fl_type;
    if (file_lock_rec.fl_type != F_UNLCK) {
        error = posix_lock_to_flock(&rec, &file_lock_rec);
        if (error)
            goto out;
    }
    error = copy_to_user(l, &rec, sizeof(rec)) ? -EFAULT : 0;
out:
    locks_release_private(&file_lock_rec);
    return error;
}

int fcntl_getlk64(file* filp, flock64* l)
{
    file_lock file_lock_rec;
    flock64 rec;
    if (copy_from_user(&rec, l, sizeof(rec)))
        return -EFAULT;
    if (rec.l_type != F_RDLCK && rec.l_type != F_WRLCK)
        return -EINVAL;
    locks_init_lock(&file_lock_rec);
    int error = flock64_to_posix_lock(filp, &file_lock_rec, &rec);
    if (error)
        return error;
    error = vfs_test_lock(filp, &file_lock_rec);
    if (error)
        return error;
    rec.l_type = file_lock_rec.fl_type;
    if (file_lock_rec.fl_type != F_UNLCK)
        posix_lock_to_flock64(&rec, &file_lock_rec);
    error = copy_to_user(l, &rec, sizeof(rec)) ? -EFAULT : 0;
    locks_release_private(&file_lock_rec);
    return error;
}

int fcntl_setlk(unsigned int fd, file* filp, unsigned int cmd, flock* l)
{
    return do_setlk(fd, filp, cmd, l, cmd == F_SETLKW, flock_to_posix_lock);
}

int fcntl_setlk64(unsigned int fd, file* filp, unsigned int cmd, flock64* l)
{
    return do_setlk(fd, filp, cmd, l, cmd == F_SETLKW64, flock64_to_posix_lock);
}

void locks_remove_posix(file* filp, fl_owner_t owner)
{
    file_lock lock;
    // Most files never see a lock: their close costs one read.
    if (!file_inode(filp)->i_flock)
        return;
    // One unlock over the whole range drops all of this owner's POSIX locks on the inode,
    // whichever descriptor set them. On the local path it needs no spare records, so a close
    // cannot fail there for lack of memory.
    lock.fl_type = F_UNLCK;
    lock.fl_flags = FL_POSIX | FL_CLOSE;
    lock.fl_start = 0;
    lock.fl_end = OFFSET_MAX;
    lock.fl_owner = owner;
    lock.fl_pid = current->group_tid;
    lock.fl_file = filp;
    lock.fl_ops = nullptr;
    lock.fl_lmops = nullptr;
    lock.fl_nspid = nullptr;
    lock.fl_next = nullptr;
    INIT_LIST_HEAD(&lock.fl_link);
    INIT_LIST_HEAD(&lock.fl_block);
    init_waitqueue_head(&lock.fl_wait);
    vfs_lock_file(filp, F_SETLK, &lock, nullptr);
    if (lock.fl_ops && lock.fl_ops->fl_release_private)
        lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_flock(file* filp)
{
    inode* ino = file_inode(filp);
    if (!ino->i_flock)
        return;
    if (filp->f_op && filp->f_op->flock) {
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_pid = current->group_tid;
        fl.fl_file = filp;
        fl.fl_flags = FL_FLOCK;
        fl.fl_type = F_UNLCK;
        fl.fl_end = OFFSET_MAX;
        filp->f_op->flock(filp, F_SETLKW, &fl);
        if (fl.fl_ops && fl.fl_ops->fl_release_private)
            fl.fl_ops->fl_release_private(&fl);
    }

    spin_lock_guard g(&file_lock_lock);
    file_lock** before = &ino->i_flock;
    file_lock* fl;
    // A deletion makes *before the next lock, so the loop advances only over records of other
    // files.
    while ((fl = *before) != nullptr) {
        if (fl->fl_file == filp) {
            if (IS_FLOCK(fl)) {
                locks_delete_lock(before);
                continue;
            }
            if (IS_LEASE(fl)) {
                lease_modify_op(before, F_UNLCK);
                continue;
            }
            // Every close removed its owner's POSIX locks already.
            BUG();
        }
        before = &fl->fl_next;
    }
}

int locks_mandatory_locked(inode* ino)
{
    fl_owner_t owner = current->file_table;
    file_lock* fl;
    spin_lock_guard g(&file_lock_lock);
    for (fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (!IS_POSIX(fl))
            continue;
        // Any POSIX lock of another owner counts, whatever its type or range.
        if (fl->fl_owner != owner)
            break;
    }
    return fl ? -EAGAIN : 0;
}

int locks_mandatory_area(int read_write, inode* ino, file* filp, loff_t offset, size_t count)
{
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = current->file_table;
    fl.fl_pid = current->group_tid;
    fl.fl_file = filp;
    // FL_ACCESS makes this a test: nothing is added to the inode's list, and the record serves for
    // comparing and queueing.
    fl.fl_flags = FL_POSIX | FL_ACCESS;
    if (filp && !(filp->f_flags & O_NONBLOCK))
        fl.fl_flags |= FL_SLEEP;
    fl.fl_type = read_write == 2 ? F_WRLCK : F_RDLCK;
    fl.fl_start = offset;
    fl.fl_end = offset + count - 1;

    int error;
    for (;;) {
        error = __posix_lock_file(ino, &fl, nullptr);
        if (error != 1)
            break;
        error = wait_for_unblock(&fl);
        if (!error) {
            // The mode may have changed while we slept.
            if (__mandatory_lock(ino))
                continue;
        }
        // If mandatory locking was switched off during the sleep, the access goes ahead with error
        // 0.
        break;
    }
    return error;
}

int flock_lock_file_wait(file* filp, file_lock* fl)
{
    int error;
    for (;;) {
        error = flock_lock_file(filp, fl);
        if (error != 1)
            break;
        error = wait_for_unblock(fl);
        if (error)
            break;
    }
    return error;
}

long sys_flock(unsigned int fd, unsigned int cmd)
{
    int fput_needed;
    file* filp = fget_light(fd, &fput_needed);
    if (!filp)
        return -EBADF;

    long error;
    bool can_sleep = !(cmd & LOCK_NB);
    cmd &= ~LOCK_NB;
    int type;
    if (cmd == LOCK_UN) {
        type = F_UNLCK;
    } else if (cmd & LOCK_MAND) {
        // The mandatory form keeps its bits in the type, where flock_locks_conflict and the
        // lock_may functions read them. It also skips the open-mode check below.
        type = cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE);
    } else {
        error = -EBADF;
        if (!(filp->f_mode & (FMODE_READ | FMODE_WRITE)))
            goto out_putf;
        if (cmd == LOCK_SH)
            type = F_RDLCK;
        else if (cmd == LOCK_EX)
            type = F_WRLCK;
        else {
            error = -EINVAL;
            goto out_putf;
        }
    }

    {
        file_lock* lock = locks_alloc_lock();
        error = -ENOMEM;
        if (!lock)
            goto out_putf;
        lock->fl_file = filp;
        lock->fl_pid = current->group_tid;
        lock->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
        lock->fl_type = static_cast<unsigned char>(type);
        lock->fl_end = OFFSET_MAX;

        if (filp->f_op && filp->f_op->flock)
            error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, lock);
        else
            error = flock_lock_file_wait(filp, lock);
        // flock_lock_file puts its own copy on the list, so the request is freed whatever the
        // outcome.
        locks_free_lock(lock);
    }
out_putf:
    fput_light(filp, fput_needed);
    return error;
}

// Returns 1 if no lock stands against reading the range. Overlapping POSIX write locks refuse it,
// and so do mandatory flock locks without LOCK_READ. Owners are not compared, so the caller's own
// locks count too.
int lock_may_read(inode* ino, loff_t start, unsigned long len)
{
    int result = 1;
    spin_lock_guard g(&file_lock_lock);
    for (file_lock* fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (IS_POSIX(fl)) {
            if (fl->fl_type == F_RDLCK)
                continue;
            if (fl->fl_end < start || fl->fl_start >= static_cast<loff_t>(start + len))
                continue;
        } else if (IS_FLOCK(fl)) {
            if (!(fl->fl_type & LOCK_MAND))
                continue;
            if (fl->fl_type & LOCK_READ)
                continue;
        } else {
            continue;
        }
        result = 0;
        break;
    }
    return result;
}

// Like lock_may_read, but an overlapping POSIX lock of either type refuses it, and LOCK_WRITE is
// the bit that permits.
int lock_may_write(inode* ino, loff_t start, unsigned long len)
{
    int result = 1;
    spin_lock_guard g(&file_lock_lock);
    for (file_lock* fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (IS_POSIX(fl)) {
            if (fl->fl_end < start || fl->fl_start >= static_cast<loff_t>(start + len))
                continue;
        } else if (IS_FLOCK(fl)) {
            if (!(fl->fl_type & LOCK_MAND))
                continue;
            if (fl->fl_type & LOCK_WRITE)
                continue;
        } else {
            continue;
        }
        result = 0;
        break;
    }
    return result;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Leases: the holder of an open file hears by SIGIO that another task opens
// (or truncates) it, and gets the grace time to give the lease up or
// downgrade it before the opener goes on.

extern "C" {
// Zero refuses new leases with -EINVAL; existing ones can still be changed or dropped.
int leases_enable = 1;
// Seconds of grace. Zero or less sets no deadline, so an opener waits until the holder acts.
int lease_break_time = 45;
}

namespace {

void lease_break_callback(file_lock* fl)
{
    kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
}

constinit const lock_manager_operations lease_manager_ops = {
    .lm_break = lease_break_callback,
    .lm_change = lease_modify_op,
};

int lease_init(file* filp, int type, file_lock* fl)
{
    if (type != F_RDLCK && type != F_WRLCK)
        return -EINVAL;
    fl->fl_owner = current->file_table;
    fl->fl_pid = current->group_tid;
    fl->fl_file = filp;
    fl->fl_flags = FL_LEASE;
    fl->fl_type = type;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = &lease_manager_ops;
    return 0;
}

file_lock* lease_alloc(file* filp, int type)
{
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return static_cast<file_lock*>(ERR_PTR(-ENOMEM));
    int error = lease_init(filp, type, fl);
    if (error) {
        locks_free_lock(fl);
        return static_cast<file_lock*>(ERR_PTR(error));
    }
    return fl;
}

inline bool lease_breaking(const file_lock* fl) { return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING); }

// Gives the type the lease will have once its pending break completes. fcntl_getlease reports
// this, so the holder learns what to change to.
int target_leasetype(const file_lock* fl)
{
    if (fl->fl_flags & FL_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->fl_type;
}

// A read open conflicts only with a write lease.
bool leases_conflict(const file_lock* lease, const file_lock* breaker)
{
    // On a breaker's record FL_DOWNGRADE_PENDING marks a read-only open, which can live with a
    // read lease.
    if ((breaker->fl_flags & FL_DOWNGRADE_PENDING) && lease->fl_type == F_RDLCK)
        return false;
    return locks_conflict(breaker, lease);
}

bool past_time(unsigned long then)
{
    // 0 is no deadline.
    return then && time_after(jiffies, then);
}

// Applies deadlines that have passed to the breaking leases at the head of the list, and stops at
// the first lease that is not being broken. file_lock_lock is held.
void time_out_leases(inode* ino)
{
    file_lock** before = &ino->i_flock;
    file_lock* fl;
    while ((fl = *before) && IS_LEASE(fl) && lease_breaking(fl)) {
        if (past_time(fl->fl_downgrade_time))
            lease_modify_op(before, F_RDLCK);
        if (past_time(fl->fl_break_time))
            lease_modify_op(before, F_UNLCK);
        // If the lease was removed, *before is already the next one. fl is only compared here, not
        // read, as it may have been freed.
        if (fl == *before)
            before = &fl->fl_next;
    }
}

int generic_add_lease(file* filp, int arg, file_lock** flp)
{
    file_lock *fl, **before, **my_before = nullptr, *lease = *flp;
    dentry* d = filp->f_path.dentry;
    inode* ino = d->d_inode;

    // A read lease requires that nobody has the file open for writing, and a write lease that
    // nobody else uses it at all. The counts of writers and of dentry and inode references are the
    // evidence for that.
    if (arg == F_RDLCK && atomic_read(&ino->i_writecount) > 0)
        return -EAGAIN;
    if (arg == F_WRLCK && (d->d_count > 1 || atomic_read(&ino->i_count) > 1))
        return -EAGAIN;

    // A lease of another file refuses a write lease; one being given up
    // refuses a read lease.
    for (before = &ino->i_flock; (fl = *before) && IS_LEASE(fl); before = &fl->fl_next) {
        if (fl->fl_file == filp) {
            my_before = before;
            continue;
        }
        if (arg == F_WRLCK)
            return -EAGAIN;
        if (fl->fl_flags & FL_UNLOCK_PENDING)
            return -EAGAIN;
    }

    // A change comes before the enable test, so it works with leases switched off. *flp then names
    // the old record, by which fcntl_setlease sees that its new one was not used.
    if (my_before) {
        int error = lease->fl_lmops->lm_change(my_before, arg);
        if (!error)
            *flp = *my_before;
        return error;
    }
    if (!leases_enable)
        return -EINVAL;
    // before stands after the last lease, which keeps leases at the front of i_flock.
    locks_insert_lock(before, lease);
    return 0;
}

int generic_delete_lease(file* filp)
{
    file_lock *fl, **before;
    inode* ino = file_inode(filp);
    for (before = &ino->i_flock; (fl = *before) && IS_LEASE(fl); before = &fl->fl_next) {
        if (fl->fl_file == filp)
            return fl->fl_lmops->lm_change(before, F_UNLCK);
    }
    return -EAGAIN;
}

}  // namespace

extern "C" {

// file_lock_lock is held.
int generic_setlease(file* filp, long arg, file_lock** flp)
{
    inode* ino = file_inode(filp);
    if (current_fsuid() != ino->i_uid && !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(ino->i_mode))
        return -EINVAL;
    // Overdue breaks are settled first, so that a lease past its deadline does not refuse the new
    // one.
    time_out_leases(ino);

    switch (arg) {
    case F_UNLCK:
        return generic_delete_lease(filp);
    case F_RDLCK:
    case F_WRLCK:
        return generic_add_lease(filp, arg, flp);
    default:
        return -EINVAL;
    }
}

// file_lock_lock is held.
int vfs_setlease(file* filp, long arg, file_lock** lease)
{
    if (filp->f_op && filp->f_op->setlease)
        return filp->f_op->setlease(filp, arg, lease);
    return generic_setlease(filp, arg, lease);
}

int fcntl_getlease(file* filp)
{
    int type = F_UNLCK;
    spin_lock_guard g(&file_lock_lock);
    inode* ino = file_inode(filp);
    time_out_leases(ino);
    for (file_lock* fl = ino->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
        if (fl->fl_file == filp) {
            type = target_leasetype(fl);
            break;
        }
    }
    return type;
}

int fcntl_setlease(unsigned int fd, file* filp, long arg)
{
    if (arg == F_UNLCK) {
        spin_lock(&file_lock_lock);
        int error = vfs_setlease(filp, arg, nullptr);
        spin_unlock(&file_lock_lock);
        return error;
    }

    file_lock* fl = lease_alloc(filp, arg);
    if (IS_ERR(fl))
        return PTR_ERR(fl);
    fasync_struct* nw = fasync_alloc();
    if (!nw) {
        locks_free_lock(fl);
        return -ENOMEM;
    }
    file_lock* ret = fl;
    spin_lock(&file_lock_lock);
    int error = vfs_setlease(filp, arg, &ret);
    if (error) {
        spin_unlock(&file_lock_lock);
        locks_free_lock(fl);
        fasync_free(nw);
        return error;
    }
    // An existing lease changed type: the new record was not needed.
    if (ret != fl)
        locks_free_lock(fl);
    // A null result means that nw itself was linked in; otherwise the file already had an entry
    // and nw is freed below.
    if (!fasync_insert_entry(fd, filp, &ret->fl_fasync, nw))
        nw = nullptr;
    // The calling task becomes the one to signal. This is done before the spinlock is released, so
    // a break cannot find the new lease without its owner.
    error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
    spin_unlock(&file_lock_lock);
    if (nw)
        fasync_free(nw);
    return error;
}

// Marks and signals the inode's leases, then waits until none conflicts with the wanted access or
// a signal arrives. A task whose descriptor table already holds a lease here, or one that passed
// O_NONBLOCK, gets -EWOULDBLOCK at once, though the break it started goes on.
int __break_lease(inode* ino, unsigned int mode)
{
    int want_write = (mode & O_ACCMODE) != O_RDONLY;
    // A record without a file stands for the opener: its type is compared with the leases, and its
    // wait queue is the one slept on.
    file_lock* new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return PTR_ERR(new_fl);
    if (!want_write)
        new_fl->fl_flags |= FL_DOWNGRADE_PENDING;

    int error = 0;
    spin_lock(&file_lock_lock);
    time_out_leases(ino);

    file_lock* flock = ino->i_flock;
    if (flock && IS_LEASE(flock) && leases_conflict(flock, new_fl)) {
        bool i_have_this_lease = false;
        for (file_lock* fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next)
            if (fl->fl_owner == current->file_table)
                i_have_this_lease = true;

        unsigned long break_time = 0;
        if (lease_break_time > 0) {
            break_time = jiffies + lease_break_time * HZ;
            // 0 would mean no deadline, so a sum that wraps to it is moved on by one tick.
            if (break_time == 0)
                break_time++;
        }
        // Judged once: marking the first lease must not stop the others
        // from being marked.
        bool first_breaking = lease_breaking(flock);
        for (file_lock* fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
            if (want_write) {
                // Already being broken for a writer: marking it again would extend the holder's
                // grace time and signal it twice.
                if (fl->fl_flags & FL_UNLOCK_PENDING)
                    continue;
                fl->fl_flags |= FL_UNLOCK_PENDING;
                fl->fl_break_time = break_time;
            } else {
                if (first_breaking)
                    continue;
                fl->fl_flags |= FL_DOWNGRADE_PENDING;
                fl->fl_downgrade_time = break_time;
            }
            fl->fl_lmops->lm_break(fl);
        }

        // Waiting on a lease of its own would block the very task that may have to give it up.
        if (i_have_this_lease || (mode & O_NONBLOCK)) {
            error = -EWOULDBLOCK;
        } else {
            for (;;) {
                long timeout = 0;
                // Ticks left until the deadline. One already past gives a negative number, and the
                // wait below then lasts one tick.
                if (flock->fl_break_time) {
                    timeout = flock->fl_break_time - jiffies;
                    if (timeout == 0)
                        timeout = 1;
                }
                // Queued on the first lease just for the wake-up; the whole list is looked at
                // again afterwards.
                locks_insert_block(flock, new_fl);
                spin_unlock(&file_lock_lock);
                // Without a deadline the next tick re-checks.
                error = wait_event_interruptible_timeout(new_fl->fl_wait, !new_fl->fl_next,
                                                         timeout > 0 ? timeout : 1);
                spin_lock(&file_lock_lock);
                // After a timeout or signal the record may still be queued; after a wake-up this
                // changes nothing.
                __locks_delete_block(new_fl);
                if (error < 0)
                    break;
                if (error == 0)
                    time_out_leases(ino);
                error = 0;
                // The list may have changed during the sleep and the old first lease may be freed,
                // so it is fetched again.
                flock = ino->i_flock;
                bool still = false;
                for (file_lock* fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next)
                    if (leases_conflict(fl, new_fl))
                        still = true;
                if (!still)
                    break;
            }
        }
    }
    spin_unlock(&file_lock_lock);
    locks_free_lock(new_fl);
    return error;
}

}  // extern "C"

namespace {

// The empty entry ends the table. Both variables are read at each use, so a write takes effect at
// the next new lease or break.
constinit ctl_table lease_sysctls[] = {
    {.procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

constinit const ctl_path fs_path[] = {{.procname = "fs"}, {}};

int __init lease_sysctl_init(void)
{
    register_sysctl_paths(fs_path, lease_sysctls);
    return 0;
}
fs_initcall(lease_sysctl_init);

}  // namespace
