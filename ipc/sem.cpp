// System V semaphores: arrays whose operation lists apply atomically,
// waiters completed by whoever makes their list possible, and undo
// entries that reverse a process's changes when it exits.
#include <drelm/ipc.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/err.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/rculist.h>
#include <drelm/nsproxy.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

namespace {

// Applies semaphore operation lists as a whole or puts the caller to sleep until another task
// makes its list possible. sys_semtimedop tries the list under the array lock; on success
// do_smart_update retries sleeping lists on their owners' behalf, collects finished waiters on a
// local list and wakes them after the unlock. A waiter record is on the sleeper's stack, and its
// status word says when the result is final. Undo entries belong both to an array and to an undo
// list, so where both locks are needed the array lock is taken first.
constexpr unsigned long FORK_SHARE_SEMUNDO = 0x00040000;
constexpr int SEM_UNDO = 0x1000;
constexpr int SEMVMX = 32767;
constexpr int SEMAEM = SEMVMX;
constexpr int SEMMAP = SEMMNS;
constexpr int SEMMNU = SEMMNS;
constexpr int SEMUME = SEMOPM;
constexpr int SEMUSZ = 20;
constexpr int SEMMSL_FAST = 256;
constexpr int SEMOPM_FAST = 64;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17,
              SEM_STAT_INDEX = 18, SEM_USAGE = 19;
// The status word while a waker hands over a result.
constexpr int IN_WAKEUP = 1;

struct sembuf {
    unsigned short sem_num;
    short sem_op;
    short sem_flg;
};
static_assert(sizeof(sembuf) == 6);

struct sem_slot {
    int semval;
    // Process recorded by the last successful operation list, SETVAL or exit adjustment on this
    // semaphore.
    int sempid;
    list_head simple_pending;
};

struct sem_undo_entry;

struct semset {
    ipc_obj sem_perm;
    long sem_otime;
    long sem_ctime;
    // Points just behind this structure, into the same allocation.
    sem_slot* sem_base;
    list_head pending;
    list_head undo_entries;
    int sem_nsems;
    // Number of sleeping waiters with more than one operation. While it is not zero, scanning one
    // semaphore's own list is not enough, because such waiters are missing from those lists.
    int complex_count;
};

// Every waiter is on the array's pending list in arrival order; one with a
// single operation is also on its semaphore's own list.
struct sem_waiter {
    list_head slot_link;
    list_head list;
    task_struct* sleeper;
    sem_undo_entry* undo;
    // Serves twice: first as the process id for try_atomic_semop, then, once status is IN_WAKEUP,
    // as the result that wake_up_sem_queue_do moves into status.
    int pid;
    volatile int status;
    sembuf* sops;
    int nsops;
    bool alter;
};

// The adjustments that one undo list holds for one array. list_proc is changed under the undo
// list's lock, list_id under the array lock. semadj points behind the entry, into the same
// allocation.
struct sem_undo_entry {
    list_head list_proc;
    rcu_head rcu;
    sem_undo_list* ulp;
    list_head list_id;
    // Set to -1 by freeary, after which a search for the array's id no longer finds the entry.
    int semid;
    short* semadj;
};

// This processor's user layouts.
struct sem_status_v64 {
    ipc_perm_v64 sem_perm;
    long sem_otime;
    long sem_ctime;
    unsigned long sem_nsems;
    unsigned long unused1, unused2;
};
static_assert(sizeof(sem_status_v64) == 56);

struct semid_ds_old {
    ipc_perm_old sem_perm;
    long sem_otime;
    long sem_ctime;
    void* sem_base;
    void* sem_pending;
    void* sem_pending_last;
    void* undo;
    unsigned short sem_nsems;
    unsigned short pad;
};
static_assert(sizeof(semid_ds_old) == 56);

struct seminfo {
    int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo) == 40);

ipc_id_table* sem_ids(ipc_namespace* ns) { return &ns->ids[IPC_SEM_IDS]; }
ipc_namespace* cur_ns() { return current->ns_set->ipc_ns; }
semset* sma_of(ipc_obj* obj) { return container_of(obj, semset, sem_perm); }
sem_waiter* waiter_of(list_head* pos) { return list_entry(pos, sem_waiter, list); }
sem_waiter* slot_waiter_of(list_head* pos) { return list_entry(pos, sem_waiter, slot_link); }
sem_undo_entry* undo_of_id(list_head* pos) { return list_entry(pos, sem_undo_entry, list_id); }
sem_undo_entry* undo_of_proc(list_head* pos) { return list_entry(pos, sem_undo_entry, list_proc); }

semset* sem_lock(ipc_namespace* ns, int id)
{
    ipc_obj* ipcp = ipc_lock(sem_ids(ns), id);
    return IS_ERR(ipcp) ? static_cast<semset*>(ERR_CAST(ipcp)) : sma_of(ipcp);
}

semset* sem_lock_check(ipc_namespace* ns, int id)
{
    ipc_obj* ipcp = ipc_lock_check(sem_ids(ns), id);
    return IS_ERR(ipcp) ? static_cast<semset*>(ERR_CAST(ipcp)) : sma_of(ipcp);
}

void sem_unlock(semset* sma) { ipc_unlock(&sma->sem_perm); }

// For callers about to sleep. The reference keeps the memory in place, and sem_lock_and_putref is
// the counterpart.
void sem_getref_and_unlock(semset* sma)
{
    ipc_rcu_getref(sma);
    sem_unlock(sma);
}

// Relocks after sleeping with a reference; false when the array is gone
// (then it is left unlocked).
bool sem_lock_and_putref(semset* sma)
{
    // RCU protection must start before the reference is dropped, since that may be the last one
    // and the array is still examined afterwards.
    rcu_read_lock();
    ipc_lock_object(&sma->sem_perm);
    ipc_rcu_putref(sma);
    if (sma->sem_perm.removed) {
        sem_unlock(sma);
        return false;
    }
    return true;
}

int newary(ipc_namespace* ns, ipc_params* params)
{
    int nsems = params->size;
    // A size of zero is accepted by sys_semget for opening an existing array, so it has to be
    // refused here, where one is created.
    if (!nsems)
        return -EINVAL;
    if (ns->sems_in_use + nsems > ns->sem_limits[1])
        return -ENOSPC;

    // One block holds the header and its slots: for three semaphores, a semset followed by three
    // sem_slot records.
    int size = sizeof(semset) + nsems * sizeof(sem_slot);
    auto* sma = static_cast<semset*>(ipc_rcu_alloc(size));
    if (!sma)
        return -ENOMEM;
    memset(sma, 0, size);
    sma->sem_perm.mode = params->flg & 0777;
    sma->sem_perm.key = params->key;
    sma->sem_base = reinterpret_cast<sem_slot*>(sma + 1);
    for (int i = 0; i < nsems; i++)
        INIT_LIST_HEAD(&sma->sem_base[i].simple_pending);
    INIT_LIST_HEAD(&sma->pending);
    INIT_LIST_HEAD(&sma->undo_entries);

    int id = ipc_addid(sem_ids(ns), &sma->sem_perm, ns->sem_limits[3]);
    if (id < 0) {
        ipc_rcu_putref(sma);
        return id;
    }
    // Counted only after an id was obtained, so the failure path has nothing to take back; freeary
    // subtracts the same number.
    ns->sems_in_use += nsems;
    sma->sem_nsems = nsems;
    sma->complex_count = 0;
    sma->sem_ctime = get_seconds();
    sem_unlock(sma);
    return sma->sem_perm.id;
}

int sem_more_checks(ipc_obj* ipcp, ipc_params* params)
{
    // An existing array may be larger than requested but not smaller. A request for 0 fits any
    // array.
    return (unsigned long)sma_of(ipcp)->sem_nsems < params->size ? -EINVAL : 0;
}

// 0 applied, 1 must sleep, or -EAGAIN / -ERANGE; nothing changes unless 0.
int try_atomic_semop(semset* sma, sembuf* sops, int nsops, sem_undo_entry* un, int pid)
{
    sembuf* sop;
    int result;
    // Values are written as the walk goes on, so that a later operation on the same semaphore sees
    // the earlier ones. With a value of 2 and three operations of -1, it goes to 1 and 0, the
    // third blocks, and the rollback adds 1 twice to restore 2.
    for (sop = sops; sop < sops + nsops; sop++) {
        sem_slot* curr = sma->sem_base + sop->sem_num;
        int sem_op = sop->sem_op;
        result = curr->semval;
        if (!sem_op && result)
            goto would_block;
        result += sem_op;
        if (result < 0)
            goto would_block;
        if (result > SEMVMX)
            goto out_of_range;
        if (sop->sem_flg & SEM_UNDO) {
            // The adjustment runs against the operation: taking 3 moves it from 0 to 3, which
            // exit_sem later adds back. The accepted range, -32768 to 32767, is what a short can
            // hold.
            int undo = un->semadj[sop->sem_num] - sem_op;
            if (undo < -SEMAEM - 1 || undo > SEMAEM)
                goto out_of_range;
        }
        curr->semval = result;
    }
    // Process ids and adjustments are written in a second pass, once the whole list has passed, so
    // the rollback has to restore nothing but values.
    sop--;
    while (sop >= sops) {
        sma->sem_base[sop->sem_num].sempid = pid;
        if (sop->sem_flg & SEM_UNDO)
            un->semadj[sop->sem_num] -= sop->sem_op;
        sop--;
    }
    return 0;

out_of_range:
    result = -ERANGE;
    goto undo;
would_block:
    // The flag of the operation that blocked decides; IPC_NOWAIT on other operations in the list
    // does not count.
    result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
    // The operation that failed has stored nothing, so the rollback starts with the one before it.
    sop--;
    while (sop >= sops) {
        sma->sem_base[sop->sem_num].semval -= sop->sem_op;
        sop--;
    }
    return result;
}

void wake_up_sem_queue_prepare(list_head* pt, sem_waiter* q, int error)
{
    // Preemption stays off from the first collected waiter until wake_up_sem_queue_do has
    // finished. A sleeper that wakes early spins on IN_WAKEUP, and this keeps the waker from being
    // scheduled away in the meantime.
    if (list_empty(pt))
        preempt_disable();
    q->status = IN_WAKEUP;
    q->pid = error;
    // Reuses the link of the pending list, so the waiter must have gone through unlink_queue
    // first.
    list_add_tail(&q->list, pt);
}

// Wakes the collected waiters after the array lock is gone; each learns
// its result through its status word.
void wake_up_sem_queue_do(list_head* pt)
{
    bool did_something = !list_empty(pt);
    for (list_head *pos = pt->next, *n = pos->next; pos != pt; pos = n, n = pos->next) {
        sem_waiter* q = waiter_of(pos);
        // The status store has to be the last access to q: the sleeper may return as soon as it
        // sees the result, and q is on its stack. That is also why the loop has fetched the next
        // node beforehand.
        wake_up_process(q->sleeper);
        smp_mb();
        q->status = q->pid;
    }
    if (did_something)
        preempt_enable();
}

// Call with the array locked. It mirrors the queueing in sys_semtimedop: a single operation leaves
// its semaphore's list, a longer one lowers complex_count.
void unlink_queue(semset* sma, sem_waiter* q)
{
    list_del(&q->list);
    if (q->nsops == 1)
        list_del(&q->slot_link);
    else
        sma->complex_count--;
}

// Tells update_list whether the waiter just completed may have made possible a waiter that the
// scan has already passed.
bool check_restart(semset* sma, sem_waiter* q)
{
    if (!q->alter)
        return false;
    // With several operations involved on either side, the effect is not worked out in detail and
    // a full rescan is requested.
    if (sma->complex_count || q->nsops > 1)
        return true;
    sem_slot* curr = sma->sem_base + q->sops[0].sem_num;
    if (list_empty(&curr->simple_pending))
        return false;
    // A single change that had to sleep was a decrement, because an increment does not block. If
    // the value fell from 5 to 2, waiters for zero still wait, and decrements that failed at 5
    // fail at 2 as well.
    if (curr->semval) {
        BUG_ON(q->sops[0].sem_op >= 0);
        return false;
    }
    // At zero, waiters for zero can go on. They are queued at the head of the list, so looking at
    // the first entry is enough.
    sem_waiter* h = slot_waiter_of(curr->simple_pending.next);
    BUG_ON(h->nsops != 1);
    BUG_ON(h->sops[0].sem_num != q->sops[0].sem_num);
    return h->sops[0].sem_op == 0;
}

}  // namespace

// A change to one semaphore rescans only that semaphore's own list unless
// complex waiters exist; otherwise the pending list is walked in arrival
// order.
namespace {

// Visits waiters in list order until fn returns false. The next node is read first, so fn may
// unlink the waiter it is given, as freeary does.
template <typename Fn>
void for_each_waiter(semset* sma, Fn fn)
{
    list_head* h = &sma->pending;
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next)
        if (!fn(waiter_of(pos)))
            return;
}

// Retries the sleeping operation lists with the array locked. Finished waiters move to pt with
// their result, and the return value tells whether at least one list was applied.
bool update_list(semset* sma, list_head* pending_list, bool slot_list, list_head* pt)
{
    bool semop_completed = false;
again:
    for (list_head *pos = pending_list->next, *n = pos->next; pos != pending_list; pos = n, n = pos->next) {
        sem_waiter* q = slot_list ? slot_waiter_of(pos) : waiter_of(pos);
        // Once the value is 0, decrements cannot succeed and increments
        // never wait.
        if (slot_list && q->alter && sma->sem_base[q->sops[0].sem_num].semval == 0)
            break;
        int error = try_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid);
        // A positive result means that the list still blocks. Zero and errors both end the wait,
        // so a list that would now exceed SEMVMX is completed with -ERANGE.
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        bool restart = false;
        if (!error) {
            semop_completed = true;
            restart = check_restart(sma, q);
        }
        wake_up_sem_queue_prepare(pt, q, error);
        // The scan starts over from the head, so that waiters passed earlier get another chance at
        // the changed values.
        if (restart)
            goto again;
    }
    return semop_completed;
}

bool update_queue(semset* sma, int semnum, list_head* pt)
{
    // A semnum of -1 asks for the full scan; sleeping complex waiters force it for any number.
    if (semnum == -1 || sma->complex_count)
        return update_list(sma, &sma->pending, false, pt);
    return update_list(sma, &sma->sem_base[semnum].simple_pending, true, pt);
}

void do_smart_update(semset* sma, sembuf* sops, int nsops, bool otime, list_head* pt)
{
    // Null sops means that any value may have changed, as after SETALL, so no single list can be
    // chosen.
    if (sma->complex_count || !sops) {
        if (update_queue(sma, -1, pt))
            otime = true;
    } else {
        for (int i = 0; i < nsops; i++) {
            // Only a rise or a fall to zero can help a single-operation waiter. Going from 3 to 5
            // may satisfy a decrement and from 3 to 0 a wait for zero, but going from 3 to 1
            // satisfies neither.
            if (sops[i].sem_op > 0 ||
                (sops[i].sem_op < 0 && sma->sem_base[sops[i].sem_num].semval == 0)) {
                if (update_queue(sma, sops[i].sem_num, pt))
                    otime = true;
            }
        }
    }
    // The time moves when the caller's own operation counts or when at least one waiter was
    // completed on the way.
    if (otime)
        sma->sem_otime = get_seconds();
}

int count_semncnt(semset* sma, unsigned short semnum)
{
    int semncnt = 0;
    for_each_waiter(sma, [&](sem_waiter* q) {
        for (int i = 0; i < q->nsops; i++)
            if (q->sops[i].sem_num == semnum && q->sops[i].sem_op < 0 && !(q->sops[i].sem_flg & IPC_NOWAIT))
                semncnt++;
        return true;
    });
    return semncnt;
}

int count_semzcnt(semset* sma, unsigned short semnum)
{
    int semzcnt = 0;
    for_each_waiter(sma, [&](sem_waiter* q) {
        for (int i = 0; i < q->nsops; i++)
            if (q->sops[i].sem_num == semnum && q->sops[i].sem_op == 0 && !(q->sops[i].sem_flg & IPC_NOWAIT))
                semzcnt++;
        return true;
    });
    return semzcnt;
}

void freeary(ipc_namespace* ns, ipc_obj* ipcp)
{
    semset* sma = sma_of(ipcp);
    list_head tasks;
    INIT_LIST_HEAD(&tasks);

    // Detaches the undo entries from both of their lists while the array is locked. The memory
    // goes through kfree_rcu, because other tasks walk list_proc under RCU.
    for (list_head *pos = sma->undo_entries.next, *n = pos->next; pos != &sma->undo_entries;
         pos = n, n = pos->next) {
        sem_undo_entry* un = undo_of_id(pos);
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        un->semid = -1;
        list_del_rcu(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        kfree_rcu(un, rcu);
    }

    // Everyone still asleep gets -EIDRM as the result. They are only collected here and are woken
    // once the array is unlocked.
    for_each_waiter(sma, [&](sem_waiter* q) {
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
        return true;
    });

    ipc_rmid(sem_ids(ns), &sma->sem_perm);
    sem_unlock(sma);
    wake_up_sem_queue_do(&tasks);
    // sem_nsems is read before the reference goes, as the block may be freed after that.
    ns->sems_in_use -= sma->sem_nsems;
    ipc_rcu_putref(sma);
}

long copy_semid_to_user(void* buf, sem_status_v64* in, int version)
{
    if (version == IPC_VERSION64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    semid_ds_old out = {};
    ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
    out.sem_otime = in->sem_otime;
    out.sem_ctime = in->sem_ctime;
    out.sem_nsems = in->sem_nsems;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long copy_semid_from_user(sem_status_v64* out, void* buf, int version)
{
    if (version == IPC_VERSION64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    semid_ds_old in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    // The old layout supplies just the owner, group and mode; the rest of the zeroed structure
    // stays as it is.
    out->sem_perm.uid = in.sem_perm.uid;
    out->sem_perm.gid = in.sem_perm.gid;
    out->sem_perm.mode = in.sem_perm.mode;
    return 0;
}

long semctl_nolock(ipc_namespace* ns, int semid, int cmd, int version, void* p)
{
    switch (cmd) {
    case IPC_LIMITS:
    case SEM_USAGE: {
        seminfo info = {};
        info.semmni = ns->sem_limits[3];
        info.semmns = ns->sem_limits[1];
        info.semmsl = ns->sem_limits[0];
        info.semopm = ns->sem_limits[2];
        info.semvmx = SEMVMX;
        info.semmnu = SEMMNU;
        info.semmap = SEMMAP;
        info.semume = SEMUME;
        down_read(&sem_ids(ns)->rw_mutex);
        // SEM_USAGE reuses two fields for live figures: semusz is the number of arrays and semaem
        // the number of semaphores in them.
        if (cmd == SEM_USAGE) {
            info.semusz = sem_ids(ns)->live_count;
            info.semaem = ns->sems_in_use;
        } else {
            info.semusz = SEMUSZ;
            info.semaem = SEMAEM;
        }
        int max_id = ipc_get_maxid(sem_ids(ns));
        up_read(&sem_ids(ns)->rw_mutex);
        if (copy_to_user(p, &info, sizeof(info)))
            return -EFAULT;
        return max_id < 0 ? 0 : max_id;
    }
    case IPC_STAT:
    case SEM_STAT_INDEX: {
        semset* sma = cmd == SEM_STAT_INDEX ? sem_lock(ns, semid) : sem_lock_check(ns, semid);
        if (IS_ERR(sma))
            return PTR_ERR(sma);
        // The index form hands back the full id; IPC_STAT returns 0.
        long id = cmd == SEM_STAT_INDEX ? sma->sem_perm.id : 0;
        if (ipcperms(ns, &sma->sem_perm, 0444)) {
            sem_unlock(sma);
            return -EACCES;
        }
        sem_status_v64 tbuf = {};
        kernel_to_ipc64_perm(&sma->sem_perm, &tbuf.sem_perm);
        tbuf.sem_otime = sma->sem_otime;
        tbuf.sem_ctime = sma->sem_ctime;
        tbuf.sem_nsems = sma->sem_nsems;
        sem_unlock(sma);
        if (copy_semid_to_user(p, &tbuf, version))
            return -EFAULT;
        return id;
    }
    default:
        return -EINVAL;
    }
}

long semctl_main(ipc_namespace* ns, int semid, int semnum, int cmd, unsigned long arg)
{
    // Arrays of up to 256 semaphores use this stack buffer. Larger ones need an allocation, which
    // may sleep and so cannot be made under the array lock.
    unsigned short fast_sem_io[SEMMSL_FAST];
    unsigned short* sem_io = fast_sem_io;
    list_head tasks;
    INIT_LIST_HEAD(&tasks);
    void* p = reinterpret_cast<void*>(arg);
    long err;

    semset* sma = sem_lock_check(ns, semid);
    if (IS_ERR(sma))
        return PTR_ERR(sma);
    int nsems = sma->sem_nsems;

    err = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, (cmd == SETVAL || cmd == SETALL) ? 0222 : 0444))
        goto out_unlock;

    switch (cmd) {
    case GETALL: {
        if (nsems > SEMMSL_FAST) {
            // nsems was read before the unlock and stays correct, because sem_nsems is set once,
            // in newary.
            sem_getref_and_unlock(sma);
            sem_io = static_cast<unsigned short*>(ipc_alloc(sizeof(unsigned short) * nsems));
            if (!sem_io) {
                rcu_read_lock();
                ipc_lock_object(&sma->sem_perm);
                ipc_rcu_putref(sma);
                err = -ENOMEM;
                goto out_unlock;
            }
            if (!sem_lock_and_putref(sma)) {
                err = -EIDRM;
                goto out_free;
            }
        }
        for (int i = 0; i < sma->sem_nsems; i++)
            sem_io[i] = sma->sem_base[i].semval;
        // The values are a snapshot taken under the lock; copying them out may sleep and so waits
        // until after the unlock.
        sem_unlock(sma);
        err = copy_to_user(p, sem_io, nsems * sizeof(unsigned short)) ? -EFAULT : 0;
        goto out_free;
    }
    case SETALL: {
        // Even a small array is unlocked here, since reading the new values from user memory may
        // sleep.
        sem_getref_and_unlock(sma);
        if (nsems > SEMMSL_FAST) {
            sem_io = static_cast<unsigned short*>(ipc_alloc(sizeof(unsigned short) * nsems));
            if (!sem_io) {
                rcu_read_lock();
                ipc_lock_object(&sma->sem_perm);
                ipc_rcu_putref(sma);
                err = -ENOMEM;
                goto out_unlock;
            }
        }
        if (copy_from_user(sem_io, p, nsems * sizeof(unsigned short))) {
            rcu_read_lock();
            ipc_lock_object(&sma->sem_perm);
            ipc_rcu_putref(sma);
            err = -EFAULT;
            goto out_unlock_free;
        }
        // The whole input is checked before the first store, so one bad value leaves the array as
        // it was.
        for (int i = 0; i < nsems; i++) {
            if (sem_io[i] > SEMVMX) {
                rcu_read_lock();
                ipc_lock_object(&sma->sem_perm);
                ipc_rcu_putref(sma);
                err = -ERANGE;
                goto out_unlock_free;
            }
        }
        if (!sem_lock_and_putref(sma)) {
            err = -EIDRM;
            goto out_free;
        }
        for (int i = 0; i < nsems; i++)
            sma->sem_base[i].semval = sem_io[i];
        // Earlier adjustments refer to values that have just been replaced. They are cleared in
        // each process's entry, so that an exit does not shift the new values.
        for (list_head* pos = sma->undo_entries.next; pos != &sma->undo_entries; pos = pos->next) {
            sem_undo_entry* un = undo_of_id(pos);
            for (int i = 0; i < nsems; i++)
                un->semadj[i] = 0;
        }
        sma->sem_ctime = get_seconds();
        // Runs a full scan, as every value may have changed. With otime false, sem_otime moves
        // only if a waiter is completed.
        do_smart_update(sma, nullptr, 0, false, &tasks);
        err = 0;
        goto out_unlock_free;
    }
    default:
        break;
    }

    err = -EINVAL;
    if (semnum < 0 || semnum >= nsems)
        goto out_unlock;
    {
        sem_slot* curr = &sma->sem_base[semnum];
        switch (cmd) {
        case GETVAL:
            err = curr->semval;
            break;
        case GETPID:
            err = curr->sempid;
            break;
        case GETNCNT:
            err = count_semncnt(sma, semnum);
            break;
        case GETZCNT:
            err = count_semzcnt(sma, semnum);
            break;
        case SETVAL: {
            int val = (int)arg;
            err = -ERANGE;
            if (val > SEMVMX || val < 0)
                break;
            // Only this semaphore's adjustments are dropped; those for the rest of the array
            // remain. The range test comes first, so a refused value changes nothing.
            for (list_head* pos = sma->undo_entries.next; pos != &sma->undo_entries; pos = pos->next)
                undo_of_id(pos)->semadj[semnum] = 0;
            curr->semval = val;
            curr->sempid = task_tgid_vnr(current);
            sma->sem_ctime = get_seconds();
            do_smart_update(sma, nullptr, 0, false, &tasks);
            err = 0;
            break;
        }
        default:
            err = -EINVAL;
        }
    }
out_unlock:
    sem_unlock(sma);
    // The list is empty unless a SETVAL completed waiters, and then the call does nothing.
    wake_up_sem_queue_do(&tasks);
    goto out_free;
out_unlock_free:
    sem_unlock(sma);
    wake_up_sem_queue_do(&tasks);
out_free:
    if (sem_io != fast_sem_io)
        ipc_free(sem_io, sizeof(unsigned short) * nsems);
    return err;
}

long semctl_down(ipc_namespace* ns, int semid, int cmd, int version, void* p)
{
    sem_status_v64 semid64 = {};
    if (cmd == IPC_SET && copy_semid_from_user(&semid64, p, version))
        return -EFAULT;
    // Success means that both the object lock and rw_mutex are held. freeary releases the first
    // itself, so the IPC_RMID path gives up just the mutex.
    ipc_obj* ipcp = ipcctl_pre_down(ns, sem_ids(ns), semid, cmd, &semid64.sem_perm, 0);
    if (IS_ERR(ipcp))
        return PTR_ERR(ipcp);
    long err = 0;
    switch (cmd) {
    case IPC_RMID:
        freeary(ns, ipcp);
        up_write(&sem_ids(ns)->rw_mutex);
        return 0;
    case IPC_SET:
        err = ipc_update_perm(&semid64.sem_perm, ipcp);
        if (!err)
            sma_of(ipcp)->sem_ctime = get_seconds();
        break;
    default:
        err = -EINVAL;
    }
    ipc_unlock(ipcp);
    up_write(&sem_ids(ns)->rw_mutex);
    return err;
}

// The caller's undo list, made on first use.
int get_undo_list(sem_undo_list** undo_listp)
{
    sem_undo_list* undo_list = current->sysv_undo;
    if (!undo_list) {
        undo_list = static_cast<sem_undo_list*>(kzalloc(sizeof(*undo_list), GFP_KERNEL));
        if (!undo_list)
            return -ENOMEM;
        spin_lock_init(&undo_list->lock);
        // The first reference belongs to the current task; copy_semundo adds one for each task
        // that shares the list.
        atomic_set(&undo_list->refcnt, 1);
        INIT_LIST_HEAD(&undo_list->list_proc);
        current->sysv_undo = undo_list;
    }
    *undo_listp = undo_list;
    return 0;
}

// A plain search that leaves the list order alone, which is what lets exit_sem call it without the
// list's lock. Returns null if there is no entry for the id.
sem_undo_entry* lookup_undo(sem_undo_list* ulp, int semid)
{
    for (list_head* pos = ulp->list_proc.next; pos != &ulp->list_proc; pos = pos->next) {
        sem_undo_entry* un = undo_of_proc(pos);
        if (un->semid == semid)
            return un;
    }
    return nullptr;
}

// Moves a hit to the front, so that repeated operations on the same array find it quickly. As this
// changes the list, the caller must hold the undo list's lock.
sem_undo_entry* __lookup_undo(sem_undo_list* ulp, int semid)
{
    sem_undo_entry* un = lookup_undo(ulp, semid);
    if (un) {
        list_del_rcu(&un->list_proc);
        list_add_rcu(&un->list_proc, &ulp->list_proc);
    }
    return un;
}

sem_undo_entry* find_alloc_undo(ipc_namespace* ns, int semid)
{
    sem_undo_list* ulp;
    if (int error = get_undo_list(&ulp))
        return ERR_PTR(error);

    rcu_read_lock();
    spin_lock(&ulp->lock);
    sem_undo_entry* un = __lookup_undo(ulp, semid);
    spin_unlock(&ulp->lock);
    if (un) {
        rcu_read_unlock();
        return un;
    }
    rcu_read_unlock();

    semset* sma = sem_lock_check(ns, semid);
    if (IS_ERR(sma))
        return static_cast<sem_undo_entry*>(ERR_CAST(sma));
    int nsems = sma->sem_nsems;
    // The allocation below may sleep, so the array is unlocked for it and held by a reference.
    sem_getref_and_unlock(sma);

    auto* new_un = static_cast<sem_undo_entry*>(kzalloc(sizeof(sem_undo_entry) + sizeof(short) * nsems, GFP_KERNEL));
    if (!new_un) {
        rcu_read_lock();
        ipc_lock_object(&sma->sem_perm);
        ipc_rcu_putref(sma);
        sem_unlock(sma);
        return ERR_PTR(-ENOMEM);
    }

    if (!sem_lock_and_putref(sma)) {
        kfree(new_un);
        return ERR_PTR(-EIDRM);
    }
    spin_lock(&ulp->lock);
    // A task sharing this undo list may have added the same entry while the array was unlocked.
    // The second search keeps it to one entry per array and list.
    un = lookup_undo(ulp, semid);
    if (un) {
        kfree(new_un);
    } else {
        // kzalloc has zeroed the adjustments, so a new entry starts with nothing to reverse.
        new_un->semadj = reinterpret_cast<short*>(new_un + 1);
        new_un->ulp = ulp;
        new_un->semid = semid;
        // The entry joins both lists while both locks are held. The array lock was taken before
        // ulp->lock, as in freeary and exit_sem; the opposite order here could deadlock with them.
        list_add_rcu(&new_un->list_proc, &ulp->list_proc);
        list_add(&new_un->list_id, &sma->undo_entries);
        un = new_un;
    }
    spin_unlock(&ulp->lock);
    sem_unlock(sma);
    return un;
}

// Spins while a waker is between announcing a result and storing it. A return of -EINTR means that
// no waker has completed this waiter.
int get_queue_result(sem_waiter* q)
{
    int error = q->status;
    while (error == IN_WAKEUP) {
        cpu_relax();
        error = q->status;
    }
    return error;
}

int sysvipc_sem_proc_show(seq_file* s, void* it)
{
    semset* sma = sma_of(static_cast<ipc_obj*>(it));
    return seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key,
                      sma->sem_perm.id, sma->sem_perm.mode, sma->sem_nsems, sma->sem_perm.uid,
                      sma->sem_perm.gid, sma->sem_perm.cuid, sma->sem_perm.cgid, sma->sem_otime,
                      sma->sem_ctime);
}

}  // namespace

extern "C" {

void sem_init(void)
{
    ipc_init_ids(sem_ids(&init_ipc_ns));
    init_ipc_ns.sems_in_use = 0;
    ipc_init_proc_interface("sysvipc/sem",
                            "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                            IPC_SEM_IDS, sysvipc_sem_proc_show);
}

long sys_semget(int key, int nsems, int semflg)
{
    static constexpr ipc_ops sem_ops = {.getnew = newary, .associate = nullptr, .more_checks = sem_more_checks};
    ipc_namespace* ns = cur_ns();
    if (nsems < 0 || nsems > ns->sem_limits[0])
        return -EINVAL;
    ipc_params params = {key, semflg, (unsigned long)nsems};
    return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}

long sys_semtimedop(int semid, void* tsops, unsigned nsops, const void* timeout)
{
    ipc_namespace* ns = cur_ns();
    sembuf fast_sops[SEMOPM_FAST];
    sembuf* sops = fast_sops;
    long jiffies_left = 0;
    bool undos = false, alter = false;
    int max = 0;
    sem_undo_entry* un;
    semset* sma;
    sem_waiter queue;
    list_head tasks;
    long error;
    INIT_LIST_HEAD(&tasks);

    if (nsops < 1 || semid < 0)
        return -EINVAL;
    if ((int)nsops > ns->sem_limits[2])
        return -E2BIG;
    if (nsops > SEMOPM_FAST) {
        sops = static_cast<sembuf*>(kmalloc(sizeof(*sops) * nsops, GFP_KERNEL));
        if (!sops)
            return -ENOMEM;
    }
    if (copy_from_user(sops, tsops, nsops * sizeof(*sops))) {
        error = -EFAULT;
        goto out_free;
    }
    if (timeout) {
        timespec t;
        if (copy_from_user(&t, timeout, sizeof(t))) {
            error = -EFAULT;
            goto out_free;
        }
        // The cast to unsigned also refuses negative nanoseconds, since they turn into very large
        // numbers.
        if (t.tv_sec < 0 || (unsigned long)t.tv_nsec >= 1000000000UL) {
            error = -EINVAL;
            goto out_free;
        }
        jiffies_left = timespec_to_jiffies(&t);
    }
    // One pass gathers what the later steps need: the highest semaphore index, whether an undo
    // entry is required, and whether the list changes anything.
    for (sembuf* sop = sops; sop < sops + nsops; sop++) {
        if (sop->sem_num >= max)
            max = sop->sem_num;
        if (sop->sem_flg & SEM_UNDO)
            undos = true;
        if (sop->sem_op != 0)
            alter = true;
    }

    if (undos) {
        // This may allocate and takes the array lock itself, so it comes before the array is
        // locked for the operation.
        un = find_alloc_undo(ns, semid);
        if (IS_ERR(un)) {
            error = PTR_ERR(un);
            goto out_free;
        }
    } else {
        un = nullptr;
    }

    sma = sem_lock_check(ns, semid);
    if (IS_ERR(sma)) {
        error = PTR_ERR(sma);
        goto out_free;
    }
    // The array was removed and its id reused since the entry was made.
    error = -EIDRM;
    if (un && un->semid == -1)
        goto out_unlock;
    error = -EFBIG;
    // The array's size is known only now. The test must precede try_atomic_semop, which uses the
    // indexes unchecked.
    if (max >= sma->sem_nsems)
        goto out_unlock;
    error = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444))
        goto out_unlock;

    error = try_atomic_semop(sma, sops, nsops, un, task_tgid_vnr(current));
    // Zero or an error ends the call without sleeping. A list that merely tested for zero changed
    // no value, so no waiter needs another look.
    if (error <= 0) {
        if (alter && error == 0)
            do_smart_update(sma, sops, nsops, true, &tasks);
        goto out_unlock;
    }

    queue.sops = sops;
    queue.nsops = nsops;
    queue.undo = un;
    queue.pid = task_tgid_vnr(current);
    queue.alter = alter;
    // Waiting for zero goes first, so that it completes before a decrement
    // takes the value away again.
    if (alter)
        list_add_tail(&queue.list, &sma->pending);
    else
        list_add(&queue.list, &sma->pending);
    if (nsops == 1) {
        list_head* slot = &sma->sem_base[sops[0].sem_num].simple_pending;
        if (alter)
            list_add_tail(&queue.slot_link, slot);
        else
            list_add(&queue.slot_link, slot);
    } else {
        sma->complex_count++;
    }

sleep_again:
    // -EINTR stands for no result yet. It is set, along with the sleeping state, while the array
    // is still locked, so a waker cannot get in between and have its result overwritten.
    queue.status = -EINTR;
    queue.sleeper = current;
    __set_current_state(TASK_INTERRUPTIBLE);
    sem_unlock(sma);
    if (timeout)
        jiffies_left = schedule_timeout(jiffies_left);
    else
        schedule();

    error = get_queue_result(&queue);
    // With a result present, the waker has already taken this record off the lists and applied or
    // refused the operations, so the array lock is not needed. The barrier orders the caller's
    // later memory accesses after the hand-over.
    if (error != -EINTR) {
        smp_mb();
        goto out_free;
    }

    sma = sem_lock(ns, semid);
    // Read again because a waker may have finished between the first look and the lock.
    error = get_queue_result(&queue);
    // Without an array there is nothing to unlock or unlink; the result just read is returned.
    if (IS_ERR(sma))
        goto out_free;
    if (error != -EINTR)
        goto out_unlock;
    // No time left turns the result into -EAGAIN. If there is time and no signal is pending, the
    // wake-up was spurious, and the task sleeps again for the remaining jiffies.
    if (timeout && jiffies_left == 0)
        error = -EAGAIN;
    if (error == -EINTR && !signal_pending(current))
        goto sleep_again;
    // After a timeout or a signal no waker has removed the record, so it must come off the lists
    // before this stack frame ends.
    unlink_queue(sma, &queue);

out_unlock:
    sem_unlock(sma);
    wake_up_sem_queue_do(&tasks);
out_free:
    if (sops != fast_sops)
        kfree(sops);
    return error;
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    ipc_namespace* ns = cur_ns();
    if (semid < 0)
        return -EINVAL;
    // Receives the address of cmd and may change it, so it has to run before the switch.
    int version = ipc_parse_version(&cmd);
    void* p = reinterpret_cast<void*>(arg);

    switch (cmd) {
    case IPC_LIMITS:
    case SEM_USAGE:
    case IPC_STAT:
    case SEM_STAT_INDEX:
        return semctl_nolock(ns, semid, cmd, version, p);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
    case SETVAL:
        return semctl_main(ns, semid, semnum, cmd, arg);
    case IPC_RMID:
    case IPC_SET:
        return semctl_down(ns, semid, cmd, version, p);
    default:
        return -EINVAL;
    }
}

int copy_semundo(unsigned long clone_flags, task_struct* tsk)
{
    if (clone_flags & FORK_SHARE_SEMUNDO) {
        sem_undo_list* undo_list;
        // The list is created now even if the parent has none; otherwise parent and child would
        // each make their own later and share nothing.
        int error = get_undo_list(&undo_list);
        if (error)
            return error;
        atomic_inc(&undo_list->refcnt);
        tsk->sysv_undo = undo_list;
    } else {
        // Without the flag, the child starts with no adjustments, and the parent's stay with the
        // parent.
        tsk->sysv_undo = nullptr;
    }
    return 0;
}

void exit_sem(task_struct* tsk)
{
    sem_undo_list* ulp = tsk->sysv_undo;
    if (!ulp)
        return;
    tsk->sysv_undo = nullptr;
    // While other tasks still share the list, nothing is reversed; the last one to leave applies
    // the adjustments.
    if (!atomic_dec_and_test(&ulp->refcnt))
        return;

    ipc_namespace* ns = cur_ns();
    for (;;) {
        rcu_read_lock();
        list_head* first = ulp->list_proc.next;
        if (first == &ulp->list_proc) {
            rcu_read_unlock();
            break;
        }
        // Only the id is carried out of the RCU section. The array lock must come before the
        // list's lock, so the entry is looked up again once the array is locked.
        int semid = undo_of_proc(first)->semid;
        rcu_read_unlock();
        if (semid == -1)
            break;

        semset* sma = sem_lock_check(ns, semid);
        if (IS_ERR(sma))
            continue;
        // A plain look: moving the entry would change the list without its
        // lock while a removal elsewhere unlinks entries under it.
        sem_undo_entry* un = lookup_undo(ulp, semid);
        if (!un) {
            sem_unlock(sma);
            continue;
        }

        list_del(&un->list_id);
        spin_lock(&ulp->lock);
        list_del_rcu(&un->list_proc);
        spin_unlock(&ulp->lock);

        for (int i = 0; i < sma->sem_nsems; i++) {
            sem_slot* semaphore = &sma->sem_base[i];
            if (!un->semadj[i])
                continue;
            // The sum is forced into the valid range rather than refused: 2 with an adjustment of
            // -5 ends at 0, and 32760 with 20 ends at 32767.
            semaphore->semval += un->semadj[i];
            if (semaphore->semval < 0)
                semaphore->semval = 0;
            if (semaphore->semval > SEMVMX)
                semaphore->semval = SEMVMX;
            semaphore->sempid = task_tgid_vnr(current);
        }
        list_head tasks;
        INIT_LIST_HEAD(&tasks);
        // Several values may have changed, so all waiters are examined. Passing true records the
        // exit as an operation in sem_otime.
        do_smart_update(sma, nullptr, 0, true, &tasks);
        sem_unlock(sma);
        wake_up_sem_queue_do(&tasks);
        kfree_rcu(un, rcu);
    }
    kfree(ulp);
}

}  // extern "C"
