// Priority-inheritance futexes and robust lists.  A contended PI futex gets
// a state with an rt_mutex owned by the task whose thread id the word
// holds; waiters block on that mutex and lend their priority to the owner.
//
// Lock order: bucket lock, then the pi mutex's wait lock, then task PI
// locks (interrupts masked).  The user word is changed only with the
// bucket lock held.
#include "futex_internal.h"
#include <drelm/errno.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/ptrace.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/uaccess.h>
#include "time/warn_at.h"

namespace {

// Hands out the state that refill_pi_state_cache stored beforehand. Nothing is allocated here
// because lookup_pi_state calls it under the bucket lock and a task's pi_lock_word, where sleeping
// is not allowed. The cache is empty afterwards, so each lock operation refills it first.
futex_pi_state* alloc_pi_state(void)
{
    futex_pi_state* ps = current->pi_state_cache;
    WARN_AT(!ps, "kernel/futex", 482);
    current->pi_state_cache = nullptr;
    return ps;
}

// The reference is taken inside the RCU section, since the task could be freed as soon as that
// ends. The caller owes a put_task_struct for a non-null result.
task_struct* futex_find_get_task(pid_t pid)
{
    rcu_read_guard g;
    task_struct* p = find_task_by_vpid(pid);
    if (p)
        get_task_struct(p);
    return p;
}

// A bucket mixes entries of different futexes, hence the key test. The chain is sorted by
// priority, so the first match is the most urgent waiter of this key.
futex_q* futex_top_waiter(futex_hash_bucket* hb, futex_key* key)
{
    futex_q* q;
    plist_for_each_entry(q, &hb->chain, list)
    {
        if (match_futex(&q->key, key))
            return q;
    }
    return nullptr;
}

// The two owners' locks are taken one after the other, never nested. In between, the state is on
// no list, and the bucket lock held by the callers keeps others from acting on it. A null owner
// means exit_pi_state_list has already unlinked it. The two line arguments only label the
// warnings.
void move_pi_state(futex_pi_state* ps, task_struct* new_owner, int del_line, int add_line)
{
    if (ps->owner) {
        raw_spin_lock_irq(&ps->owner->pi_lock_word);
        WARN_AT(list_empty(&ps->list), "kernel/futex", del_line);
        list_del_init(&ps->list);
        raw_spin_unlock_irq(&ps->owner->pi_lock_word);
    }
    ps->owner = new_owner;
    raw_spin_lock_irq(&new_owner->pi_lock_word);
    WARN_AT(!list_empty(&ps->list), "kernel/futex", add_line);
    list_add(&ps->list, &new_owner->pi_states);
    raw_spin_unlock_irq(&new_owner->pi_lock_word);
}

// Bucket locked: writes the new owner's thread id into the word and moves
// the state to it.  A fault drops the bucket lock to be resolved.
int fixup_pi_state_owner(u32* uaddr, futex_q* q, task_struct* newowner)
{
    futex_pi_state* pi_state = q->pi_state;
    task_struct* oldowner = pi_state->owner;
    // The waiters bit is set along with the thread id so that the new owner's release in user
    // space cannot be a plain exchange to 0 and has to enter futex_unlock_pi.
    u32 newtid = static_cast<u32>(task_pid_vnr(newowner)) | FUTEX_WAITERS;
    u32 uval, curval, newval;
    int ret;

    if (!pi_state->owner)
        newtid |= FUTEX_OWNER_DIED;
retry:
    if (get_futex_value_locked(&uval, uaddr))
        goto handle_fault;
    for (;;) {
        // An owner-died mark already in the word survives: with FUTEX_OWNER_DIED | 100 in the word
        // and new owner 200, the result is FUTEX_OWNER_DIED | FUTEX_WAITERS | 200.
        newval = (uval & FUTEX_OWNER_DIED) | newtid;
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
            goto handle_fault;
        if (curval == uval)
            break;
        // The failed exchange reported the value it found, so the next round starts from that
        // without another read.
        uval = curval;
    }
    move_pi_state(pi_state, newowner, 1657, 1665);
    return 0;

handle_fault:
    // Faulting the page in can sleep, so the spinlock has to go. oldowner was saved at the top to
    // notice a change made in this gap.
    spin_unlock(q->lock_ptr);
    ret = fault_in_user_writeable(uaddr);
    spin_lock(q->lock_ptr);
    // Another task may have fixed the owner while the lock was dropped.
    if (pi_state->owner != oldowner)
        return 0;
    if (ret)
        return ret;
    goto retry;
}

// Bucket locked; 1 when the lock is held now, 0 when not, or an error.
int fixup_owner(u32* uaddr, futex_q* q, int locked)
{
    int ret = 0;
    if (locked) {
        // Taken, maybe by stealing it: the state must name us.
        if (q->pi_state->owner != current)
            ret = fixup_pi_state_owner(uaddr, q, current);
        goto out;
    }

    // Reached without the mutex although the state names us. The word then shows our thread id
    // too, so either we get the mutex after all or both must be moved to whoever has it.
    if (q->pi_state->owner == current) {
        // The mutex was handed to us and then taken away again, or a
        // time-out raced with the hand-over.
        if (rt_mutex_trylock(&q->pi_state->pi_mutex)) {
            locked = 1;
            goto out;
        }
        // The wait lock keeps the owner and the waiter list steady while they are read. A mutex
        // between owners has none set, and then its next waiter is the one to name.
        raw_spin_lock(&q->pi_state->pi_mutex.wait_lock);
        task_struct* owner = rt_mutex_owner(&q->pi_state->pi_mutex);
        if (!owner)
            owner = rt_mutex_next_owner(&q->pi_state->pi_mutex);
        raw_spin_unlock(&q->pi_state->pi_mutex.wait_lock);
        ret = fixup_pi_state_owner(uaddr, q, owner);
        goto out;
    }

    // Neither locked nor named by the state, so the mutex must not be ours; this only reports a
    // mismatch and leaves the result alone.
    if (rt_mutex_owner(&q->pi_state->pi_mutex) == current)
        printk(KERN_ERR "%s: ret = %d pi-mutex: %p pi-state %p\n", __func__, ret,
               reinterpret_cast<void*>(q->pi_state->pi_mutex.owner), q->pi_state->owner);
out:
    return ret ? ret : locked;
}

// Called with q->lock_ptr held and returns with it released. The entry leaves the chain before its
// reference is dropped, so futex_top_waiter cannot find an entry whose state is already gone.
void unqueue_me_pi(futex_q* q)
{
    __unqueue_futex(q);
    BUG_ON(!q->pi_state);
    free_pi_state(q->pi_state);
    q->pi_state = nullptr;
    spin_unlock(q->lock_ptr);
}

int wake_futex_pi(u32* uaddr, u32 uval, futex_q* q)
{
    futex_pi_state* pi_state = q->pi_state;
    if (!pi_state || pi_state->owner != current)
        return -EINVAL;

    // Held from the choice of the new owner until the word and the state both name it, so that the
    // mutex's waiters cannot change in between.
    raw_spin_lock(&pi_state->pi_mutex.wait_lock);
    task_struct* new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
    // A waiter that timed out is still queued on the futex but left the
    // mutex: it gets the futex all the same.
    if (!new_owner)
        new_owner = q->task;

    if (!(uval & FUTEX_OWNER_DIED)) {
        int ret = 0;
        // When task 100 hands over to 200, FUTEX_WAITERS | 100 becomes FUTEX_WAITERS | 200 in one
        // step. The word is never 0 on the way, so no locker in user space can slip in ahead of
        // the waiter.
        u32 curval, newval = FUTEX_WAITERS | static_cast<u32>(task_pid_vnr(new_owner));
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
            ret = -EFAULT;
        else if (curval != uval)
            ret = -EINVAL;
        if (ret) {
            raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
            return ret;
        }
    }

    move_pi_state(pi_state, new_owner, 922, 927);
    raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
    // Comes last, so that the woken waiter normally finds the state naming it already and
    // fixup_owner has nothing left to write.
    rt_mutex_unlock(&pi_state->pi_mutex);
    return 0;
}

// Release for a word with no waiter queued in the kernel. It is cleared to 0 only if it still
// holds uval; otherwise futex_unlock_pi passes -EAGAIN to its caller.
int unlock_futex_pi(u32* uaddr, u32 uval)
{
    u32 oldval;
    if (cmpxchg_futex_value_locked(&oldval, uaddr, uval, 0))
        return -EFAULT;
    if (oldval != uval)
        return -EAGAIN;
    return 0;
}

// Bucket locked, after the waiter woke: a waiter never requeued ends with
// the reason it woke.
int handle_early_requeue_pi_wakeup(futex_hash_bucket* hb, futex_q* q, futex_key* key2, hrtimer_sleeper* timeout)
{
    // A requeue rewrites q->key to the target key, so a match means the entry moved on and must
    // not be taken off the old chain here.
    if (match_futex(&q->key, key2))
        return 0;
    WARN_AT(q->lock_ptr && (&hb->lock != q->lock_ptr), "kernel/futex", 2226);
    if (!plist_node_empty(&q->list))
        plist_del(&q->list, &hb->chain);
    // The timer callback clears timeout->task when it fires, so null means expired. This is tested
    // before signals: with both pending the result is -ETIMEDOUT.
    if (timeout && !timeout->task)
        return -ETIMEDOUT;
    if (signal_pending(current))
        return -ERESTARTNOINTR;
    return -EWOULDBLOCK;
}

// Bit 0 of the user pointer marks a PI futex and is stripped from the address: 0x1001 gives entry
// 0x1000 with *pi = 1. The result is still a user address and may only be read through get_user.
int fetch_robust_entry(robust_list** entry, robust_list** head, unsigned int* pi)
{
    unsigned long uentry;
    if (get_user(uentry, reinterpret_cast<unsigned long*>(head)))
        return -EFAULT;
    *entry = reinterpret_cast<robust_list*>(uentry & ~1ul);
    *pi = uentry & 1;
    return 0;
}

}  // namespace

// Must run before a bucket lock is taken, since GFP_KERNEL may sleep. A state left over from an
// earlier call is reused, so repeated calls cost nothing.
int refill_pi_state_cache(void)
{
    if (likely(current->pi_state_cache))
        return 0;
    auto* ps = static_cast<futex_pi_state*>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->owner = nullptr;
    // The first reference is already counted here, so lookup_pi_state passes on a new state
    // without an increment.
    atomic_set(&ps->refcount, 1);
    ps->key = futex_key{};
    current->pi_state_cache = ps;
    return 0;
}

void free_pi_state(futex_pi_state* pi_state)
{
    if (!atomic_dec_and_test(&pi_state->refcount))
        return;
    // A null owner means that exit_pi_state_list has already unlinked the state and released the
    // mutex.
    if (pi_state->owner) {
        raw_spin_lock_irq(&pi_state->owner->pi_lock_word);
        list_del_init(&pi_state->list);
        raw_spin_unlock_irq(&pi_state->owner->pi_lock_word);
        // The mutex was marked as held on the owner's behalf by rt_mutex_init_proxy_locked, so it
        // is released on its behalf as well.
        rt_mutex_proxy_unlock(&pi_state->pi_mutex, pi_state->owner);
    }
    // One state per task is kept for reuse. It goes back as alloc_pi_state expects it: no owner,
    // one reference, and its list node already reinitialised when it was unlinked.
    if (current->pi_state_cache) {
        kfree(pi_state);
    } else {
        pi_state->owner = nullptr;
        atomic_set(&pi_state->refcount, 1);
        current->pi_state_cache = pi_state;
    }
}

int lookup_pi_state(u32 uval, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps)
{
    pid_t pid = uval & FUTEX_TID_MASK;

    futex_q* q = futex_top_waiter(hb, key);
    if (q) {
        futex_pi_state* pi_state = q->pi_state;
        // A waiter without a state is not waiting on a PI futex, so the word is being used in two
        // incompatible ways.
        if (unlikely(!pi_state))
            return -EINVAL;
        WARN_AT(!atomic_read(&pi_state->refcount), "kernel/futex", 617);
        // The word must name the owner the kernel knows.
        if (pid && pi_state->owner && pid != task_pid_vnr(pi_state->owner))
            return -EINVAL;
        atomic_inc(&pi_state->refcount);
        *ps = pi_state;
        return 0;
    }

    // No waiter and no thread id: there is nobody to attach a state to. futex_lock_pi_atomic takes
    // -ESRCH as a cue to look at the word again.
    if (!pid)
        return -ESRCH;
    task_struct* p = futex_find_get_task(pid);
    if (!p)
        return -ESRCH;

    // The exit flag is tested and the state linked under one hold of this lock, which
    // exit_pi_state_list also takes to walk the list.
    raw_spin_lock_irq(&p->pi_lock_word);
    if (unlikely(p->task_flags & TSKF_EXITING)) {
        // The owner is on its way out: wait for it to release its states
        // (-EAGAIN, retried) or find the word free afterwards.
        int ret = (p->task_flags & TSKF_EXITPIDONE) ? -ESRCH : -EAGAIN;
        raw_spin_unlock_irq(&p->pi_lock_word);
        put_task_struct(p);
        return ret;
    }

    futex_pi_state* pi_state = alloc_pi_state();
    if (!pi_state) {
        raw_spin_unlock_irq(&p->pi_lock_word);
        put_task_struct(p);
        return -ENOMEM;
    }
    // The first waiter builds the state for an owner that took the futex in user space. The mutex
    // starts out held by that owner, so blocking on it lends priority to the right task.
    rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
    pi_state->key = *key;
    WARN_AT(!list_empty(&pi_state->list), "kernel/futex", 686);
    list_add(&pi_state->list, &p->pi_states);
    pi_state->owner = p;
    raw_spin_unlock_irq(&p->pi_lock_word);
    put_task_struct(p);
    *ps = pi_state;
    return 0;
}

int futex_lock_pi_atomic(u32* uaddr, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps, task_struct* task,
                         int set_waiters)
{
    bool force_take = false;
    u32 vpid = static_cast<u32>(task_pid_vnr(task));
    u32 uval, newval, curval;
    int ret;

retry:
    bool lock_taken = false;
    newval = vpid;
    if (set_waiters)
        newval |= FUTEX_WAITERS;
    // The uncontended case: task 100 turns 0 into 100, curval comes back 0 and the result is 1.
    // With 200 in the word nothing is written and curval is 200.
    if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, 0, newval)))
        return -EFAULT;
    if (unlikely((curval & FUTEX_TID_MASK) == vpid))
        return -EDEADLK;
    if (unlikely(!curval))
        return 1;

    uval = curval;
    // Setting the waiters bit before looking up the state forces the owner to release through the
    // kernel, where it meets the bucket lock held here. Without it the owner could clear the word
    // unseen while we go to sleep.
    newval = curval | FUTEX_WAITERS;
    // The owner is gone and the word names nobody: take it over, keeping
    // the owner-died bit for user space to see.
    if (unlikely(force_take)) {
        newval = (curval & ~FUTEX_TID_MASK) | vpid;
        // Cleared before the exchange, so a lost race goes back to the ordinary path and does not
        // take over a word that changed.
        force_take = false;
        lock_taken = true;
    }
    if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
        return -EFAULT;
    if (unlikely(curval != uval))
        goto retry;
    if (unlikely(lock_taken))
        return 1;

    ret = lookup_pi_state(uval, hb, key, ps);
    if (unlikely(ret == -ESRCH)) {
        // The owner may have exited between the exchange and the lookup. If its thread id is gone
        // from the word, the next round takes the futex over; if it is still there, -ESRCH goes to
        // the caller.
        if (get_futex_value_locked(&curval, uaddr))
            return -EFAULT;
        if (!(curval & FUTEX_TID_MASK)) {
            force_take = true;
            goto retry;
        }
    }
    return ret;
}

// Completes a requeue for a waiter that got the futex without blocking on the mutex. The fields
// are set before the wake-up because futex_wait_requeue_pi reads them to choose its path.
void requeue_pi_wake_futex(futex_q* q, futex_key* key, futex_hash_bucket* hb)
{
    get_futex_key_refs(key);
    q->key = *key;
    // Has to run while lock_ptr still names the old bucket, since q is all it gets to find the
    // chain.
    __unqueue_futex(q);
    WARN_AT(!q->rt_waiter, "kernel/futex", 1172);
    q->rt_waiter = nullptr;
    // The waiter will take this lock before it touches its PI state, so it waits until the caller
    // has let go of the target bucket.
    q->lock_ptr = &hb->lock;
    wake_up_state(q->task, TASK_NORMAL);
}

int futex_proxy_trylock_atomic(u32* pifutex, futex_hash_bucket* hb1, futex_hash_bucket* hb2, futex_key* key1,
                               futex_key* key2, futex_pi_state** ps, int)
{
    u32 curval;
    if (get_futex_value_locked(&curval, pifutex))
        return -EFAULT;
    futex_q* top_waiter = futex_top_waiter(hb1, key1);
    if (!top_waiter)
        return 0;
    if (!match_futex(top_waiter->requeue_pi_key, key2))
        return -EINVAL;
    // Tries to lock on behalf of the sleeping waiter, not of current. The final 1 sets the waiters
    // bit together with its thread id, so its later release goes through the kernel. On 1 the
    // waiter is woken as owner; on 0 *ps holds the state to block on.
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, 1);
    if (ret == 1)
        requeue_pi_wake_futex(top_waiter, key2, hb2);
    return ret;
}

int futex_lock_pi(u32* uaddr, unsigned int flags, ktime_t* time, int trylock)
{
    hrtimer_sleeper timeout, *to = nullptr;
    futex_hash_bucket* hb;
    futex_q q;
    int res, ret;

    futex_q_init(&q);
    // Done before any spinlock is held, as the lookup below can only draw on the cache.
    if (refill_pi_state_cache())
        return -ENOMEM;

    if (time) {
        to = &timeout;
        hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(to, current);
        hrtimer_set_expires(&to->timer, *time);
    }

retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, VERIFY_WRITE_KEY);
    if (unlikely(ret))
        goto out;

retry_private:
    hb = queue_lock(&q);
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
    if (unlikely(ret)) {
        switch (ret) {
        case 1:
            ret = 0;
            goto out_unlock_put_key;
        case -EFAULT:
            goto uaddr_faulted;
        // The owner is exiting. The bucket lock must be dropped, because exit_pi_state_list needs
        // it to release the owner's states; rescheduling gives that task a chance to run.
        case -EAGAIN:
            queue_unlock(&q, hb);
            put_futex_key(&q.key);
            _cond_resched();
            goto retry;
        default:
            goto out_unlock_put_key;
        }
    }

    queue_me(&q, hb);
    WARN_AT(!q.pi_state, "kernel/futex", 2043);

    if (!trylock) {
        ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, to, 1);
    } else {
        // Trylock reports 1 for success, while the code below expects 0 for success as the timed
        // lock returns it.
        ret = rt_mutex_trylock(&q.pi_state->pi_mutex);
        ret = ret ? 0 : -EWOULDBLOCK;
    }

    spin_lock(q.lock_ptr);
    // Can turn a failure into success: if the wait ended in -ETIMEDOUT but fixup_owner then got
    // the mutex, res is 1 and ret becomes 0.
    res = fixup_owner(uaddr, &q, !ret);
    if (res)
        ret = (res < 0) ? res : 0;
    // Failed, yet the mutex came to us on the way out: pass it on.
    if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
        rt_mutex_unlock(&q.pi_state->pi_mutex);
    unqueue_me_pi(&q);
    goto out_put_key;

out_unlock_put_key:
    queue_unlock(&q, hb);
out_put_key:
    put_futex_key(&q.key);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    // An interrupted wait is restarted by the kernel, so user space does not see -EINTR from here.
    return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
    // The page can only be faulted in without the bucket lock. A private key stays valid for the
    // retry, while a shared one is looked up again because the mapping behind the address may have
    // changed.
    queue_unlock(&q, hb);
    ret = fault_in_user_writeable(uaddr);
    if (ret)
        goto out_put_key;
    if (!(flags & FLAGS_SHARED))
        goto retry_private;
    put_futex_key(&q.key);
    goto retry;
}

int futex_unlock_pi(u32* uaddr, unsigned int flags)
{
    futex_key key = {};
    futex_hash_bucket* hb;
    u32 uval, vpid = static_cast<u32>(task_pid_vnr(current));
    int ret;

retry:
    if (get_user(uval, uaddr))
        return -EFAULT;
    // Only the thread named in the word may release it; the flag bits are masked out first.
    if ((uval & FUTEX_TID_MASK) != vpid)
        return -EPERM;

    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_WRITE_KEY);
    if (unlikely(ret))
        return ret;
    hb = hash_futex(&key);
    spin_lock(&hb->lock);

    // No waiters bit: a plain release.
    if (!(uval & FUTEX_OWNER_DIED) && cmpxchg_futex_value_locked(&uval, uaddr, vpid, 0))
        goto pi_faulted;
    // uval now holds what the exchange found. With thread id 100, a word of 100 was released to 0
    // and we are done; FUTEX_WAITERS | 100 did not match and goes on to the waiters.
    if (unlikely(uval == vpid))
        goto out_unlock;

    {
        futex_q* q = futex_top_waiter(hb, &key);
        if (q) {
            ret = wake_futex_pi(uaddr, uval, q);
            if (ret == -EFAULT)
                goto pi_faulted;
            goto out_unlock;
        }
    }
    if (!(uval & FUTEX_OWNER_DIED)) {
        // The waiters bit was set but no waiter is queued any more, for instance after a time-out,
        // so the word is simply cleared.
        ret = unlock_futex_pi(uaddr, uval);
        if (ret == -EFAULT)
            goto pi_faulted;
    }

out_unlock:
    spin_unlock(&hb->lock);
    put_futex_key(&key);
    return ret;

// The lock and the key are given up before the fault, which may sleep. The retry starts by reading
// the word again, since it may have changed meanwhile.
pi_faulted:
    spin_unlock(&hb->lock);
    put_futex_key(&key);
    ret = fault_in_user_writeable(uaddr);
    if (!ret)
        goto retry;
    return ret;
}

int futex_wait_requeue_pi(u32* uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset, u32* uaddr2)
{
    hrtimer_sleeper timeout, *to = nullptr;
    rt_mutex_waiter rt_waiter;
    rt_mutex* pi_mutex = nullptr;
    futex_hash_bucket* hb;
    futex_key key2 = {};
    futex_q q;
    int res, ret;

    if (uaddr == uaddr2)
        return -EINVAL;
    // An empty mask could never match a waker's bits.
    if (!bitset)
        return -EINVAL;

    futex_q_init(&q);
    if (abs_time) {
        to = &timeout;
        futex_setup_timer(abs_time, to, flags);
    }

    // This waiter lives on our stack, but another task may queue it on the target mutex while we
    // sleep. It must be initialised before q is visible in a bucket.
    plist_node_init(&rt_waiter.list_entry, MAX_PRIO);
    plist_node_init(&rt_waiter.pi_list_entry, MAX_PRIO);
    rt_waiter.task = nullptr;
    rt_waiter.lock = nullptr;

    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE_KEY);
    if (unlikely(ret))
        goto out;

    // All three fields are read by other tasks once q is queued, so they are set before
    // futex_wait_setup. requeue_pi_key points at key2, which therefore has to stay in place for
    // the whole wait.
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;

    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out_key2;

    futex_wait_queue_me(hb, &q, to);

    // Taking the original bucket's lock settles whether the wake-up came before or after a requeue
    // before q is examined.
    spin_lock(&hb->lock);
    ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
    spin_unlock(&hb->lock);
    if (ret)
        goto out_put_keys;

    if (!q.rt_waiter) {
        // The requeuer gave us the futex at once.  We might not be the
        // owner the state names after a lock steal; and the state's
        // reference taken for us is ours to drop.
        if (q.pi_state) {
            spin_lock(q.lock_ptr);
            if (q.pi_state->owner != current)
                ret = fixup_pi_state_owner(uaddr2, &q, current);
            free_pi_state(q.pi_state);
            q.pi_state = nullptr;
            spin_unlock(q.lock_ptr);
        }
    } else {
        WARN_AT(!q.pi_state, "kernel/futex", 2369);
        pi_mutex = &q.pi_state->pi_mutex;
        // Finishes the wait that was started on our behalf with rt_waiter. This must happen before
        // returning, as the mutex may still refer to that stack object.
        ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter, 1);
        spin_lock(q.lock_ptr);
        res = fixup_owner(uaddr2, &q, !ret);
        if (res)
            ret = (res < 0) ? res : 0;
        unqueue_me_pi(&q);
    }

    if (ret == -EFAULT) {
        if (pi_mutex && rt_mutex_owner(pi_mutex) == current)
            rt_mutex_unlock(pi_mutex);
    } else if (ret == -EINTR) {
        // The condition may have been signalled meanwhile: user space
        // must look again rather than restart the wait.
        ret = -EWOULDBLOCK;
    }

out_put_keys:
    put_futex_key(&q.key);
out_key2:
    put_futex_key(&key2);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

extern "C" {

long sys_set_robust_list(robust_list_head* head, size_t len)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;
    if (unlikely(len != sizeof(*head)))
        return -EINVAL;
    // The user pointer is stored without being followed; exit_robust_list reads through it when
    // the task exits.
    current->robust_futex_list = head;
    return 0;
}

long sys_get_robust_list(int pid, robust_list_head** head_ptr, size_t* len_ptr)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;

    void* head;
    {
        // Keeps the task found by pid from being freed while its access check runs and its list
        // head is copied. The put_user calls come after the section because they may fault and
        // sleep.
        rcu_read_guard g;
        task_struct* p = current;
        if (pid) {
            p = find_task_by_vpid(pid);
            if (!p)
                return -ESRCH;
        }
        if (!ptrace_may_access(p, PTRACE_MODE_READ))
            return -EPERM;
        head = p->robust_futex_list;
    }
    if (put_user(static_cast<size_t>(sizeof(robust_list_head)), len_ptr))
        return -EFAULT;
    return put_user(static_cast<robust_list_head*>(head), head_ptr);
}

// Marks one futex held by a dying thread. For thread 100, FUTEX_WAITERS | 100 becomes
// FUTEX_WAITERS | FUTEX_OWNER_DIED, with the thread id gone. A word naming another thread is left
// alone. The result -1 tells exit_robust_list to stop the walk, 0 to go on.
int handle_futex_death(u32* uaddr, task_struct* curr, int pi)
{
    u32 uval, nval, mval;
    if (reinterpret_cast<unsigned long>(uaddr) & 3)
        return -1;
retry:
    if (get_user(uval, uaddr))
        return -1;
    if ((uval & FUTEX_TID_MASK) == static_cast<u32>(task_pid_vnr(curr))) {
        // Keep the waiters bit: a PI owner-died word still needs the
        // kernel to hand it over.
        mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
            if (fault_in_user_writeable(uaddr))
                return -1;
            goto retry;
        }
        // The word changed after it was read, perhaps because a waiter set its bit; read it again
        // so that the bit is not lost.
        if (nval != uval)
            goto retry;
        // A PI futex's waiters are woken by exit_pi_state_list.
        if (!pi && (uval & FUTEX_WAITERS))
            futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    }
    return 0;
}

// Walks a circular list in user memory that its owner may have damaged or may still share with
// other threads. Every link is therefore fetched with get_user, and the first failure ends the
// walk.
void exit_robust_list(task_struct* curr)
{
    auto* head = static_cast<robust_list_head*>(curr->robust_futex_list);
    robust_list *entry, *next_entry, *pending;
    unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
    long futex_offset;

    if (!futex_cmpxchg_enabled)
        return;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    // A signed distance from a list entry to its futex word, the same for the whole list, so the
    // word may lie before the entry.
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;

    next_entry = nullptr;
    while (entry != &head->list) {
        // The next entry is read first: handling this one may let another
        // thread free it.
        int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
        // The pending entry belongs to a lock or unlock that was under way, and may or may not be
        // linked already. It is skipped here and handled once after the loop.
        if (entry != pending) {
            if (handle_futex_death(reinterpret_cast<u32*>(reinterpret_cast<char*>(entry) + futex_offset), curr, pi))
                return;
        }
        // Checked only now, so that the current futex is still marked when the link behind it
        // cannot be read.
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        // Ends the walk on a list that never returns to its head, so that a corrupt loop cannot
        // hold up the exit for ever.
        if (!--limit)
            break;
        _cond_resched();
    }
    if (pending)
        handle_futex_death(reinterpret_cast<u32*>(reinterpret_cast<char*>(pending) + futex_offset), curr, pip);
}

// Releases the PI states the dying task still owns. The bucket lock ranks above pi_lock_word, so
// the loop has to drop the inner lock, take both in order and check again. pi_lock_word is held at
// the top of every round.
void exit_pi_state_list(task_struct* curr)
{
    list_head* head = &curr->pi_states;
    if (!futex_cmpxchg_enabled)
        return;

    raw_spin_lock_irq(&curr->pi_lock_word);
    while (!list_empty(head)) {
        list_head* next = head->next;
        futex_pi_state* pi_state = list_entry(next, futex_pi_state, list);
        // Copied while the lock is held, because the state may be freed once it is dropped.
        futex_key key = pi_state->key;
        futex_hash_bucket* hb = hash_futex(&key);
        raw_spin_unlock_irq(&curr->pi_lock_word);

        spin_lock(&hb->lock);
        raw_spin_lock_irq(&curr->pi_lock_word);
        // A waiter may have taken the state over while no lock was held.
        if (head->next != next) {
            spin_unlock(&hb->lock);
            continue;
        }
        WARN_AT(pi_state->owner != curr, "kernel/futex", 577);
        WARN_AT(list_empty(&pi_state->list), "kernel/futex", 578);
        list_del_init(&pi_state->list);
        // A null owner tells the next holder what happened: fixup_pi_state_owner then adds
        // FUTEX_OWNER_DIED to the word, and free_pi_state skips the unlinking.
        pi_state->owner = nullptr;
        raw_spin_unlock_irq(&curr->pi_lock_word);

        // Lets the top waiter get the mutex. It needs the bucket lock for fixup_owner, so it
        // cannot look at the state until the line below.
        rt_mutex_unlock(&pi_state->pi_mutex);
        spin_unlock(&hb->lock);
        raw_spin_lock_irq(&curr->pi_lock_word);
    }
    raw_spin_unlock_irq(&curr->pi_lock_word);
}

}  // extern "C"
