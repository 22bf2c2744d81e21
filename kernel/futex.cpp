// Futexes: waiters queued in a hash table under a key naming the word
// across processes, and the wait, wake, requeue and wake-op calls.
//
// The word is read under the bucket lock before a waiter is queued and
// every waker takes the same lock, so a wake-up between the user's change
// of the word and the queueing is never lost.  Faults on the word are
// taken with page faults disabled under the bucket lock and resolved with
// no spinlock held.
#include "futex_internal.h"
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/jhash.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/page-flags.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>
#include <asm/futex.h>
#include "time/warn_at.h"

extern "C" {
// Stays 0 until futex_init finds a working compare-and-exchange on user words; while it is 0,
// do_futex answers the five PI commands with -ENOSYS.
int futex_cmpxchg_enabled;
}

namespace {

constexpr int FUTEX_HASHBITS = 8;

// 256 buckets, picked by hash_futex. Unrelated futexes can land in one bucket, so code that walks
// a chain has to compare whole keys with match_futex.
constinit futex_hash_bucket futex_queues[1 << FUTEX_HASHBITS] = {};

// Decodes and applies a wake-op operation word to uaddr; 1 when the
// comparison of the old value holds, 0 when not, or an error.
int futex_atomic_op_inuser(u32 encoded_op, u32* uaddr)
{
    // Bits 28 to 30 hold the operation, 24 to 27 the comparison, 12 to 23 the operand and 0 to 11
    // the comparison value. Shifting left and then right by 20 as a signed int extends the sign of
    // the two 12-bit fields, so an operand field of 0xfff becomes -1. Bit 31 turns the operand
    // into a bit number: 5 then means 1 << 5, or 32.
    int op = (encoded_op >> 28) & 7;
    int cmp = (encoded_op >> 24) & 15;
    int oparg = static_cast<int>(encoded_op << 8) >> 20;
    int cmparg = static_cast<int>(encoded_op << 20) >> 20;
    if (encoded_op & (static_cast<u32>(FUTEX_OP_OPARG_SHIFT) << 28))
        oparg = 1 << (oparg & 31);

    if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
        return -EFAULT;

    int oldval = 0;
    // The caller holds bucket spinlocks, so a missing page must come back as -EFAULT rather than
    // sleep; futex_wake_op then faults it in with the locks dropped.
    pagefault_disable();
    int ret = futex_atomic_op_inuser_word(op, oparg, uaddr, &oldval);
    pagefault_enable();
    if (ret)
        return ret;

    // The test uses the value the word held before the operation. The word has already been
    // changed by now, even when the comparison is unknown and -ENOSYS is returned.
    switch (cmp) {
    case FUTEX_OP_CMP_EQ:
        return oldval == cmparg;
    case FUTEX_OP_CMP_NE:
        return oldval != cmparg;
    case FUTEX_OP_CMP_LT:
        return oldval < cmparg;
    case FUTEX_OP_CMP_LE:
        return oldval <= cmparg;
    case FUTEX_OP_CMP_GT:
        return oldval > cmparg;
    case FUTEX_OP_CMP_GE:
        return oldval >= cmparg;
    default:
        return -ENOSYS;
    }
}

// Wakes one waiter; the waker clears the lock pointer last so the waiter,
// reading it first, never unlinks the entry a second time.
void wake_futex(futex_q* q)
{
    task_struct* p = q->task;
    if (WARN_ONCE_AT_FMT(q->pi_state || q->rt_waiter, "kernel/futex", 848, "refusing to wake PI futex\n"))
        return;
    // Once lock_ptr is null the waiter may return from futex_wait, and q lives on its stack. The
    // task pointer is therefore read beforehand and pinned, and q is not touched after the store.
    get_task_struct(p);
    __unqueue_futex(q);
    // Makes the unlinking visible before the null lock_ptr; a waiter that saw the null first could
    // leave while its entry was still being taken off the chain.
    smp_wmb();
    q->lock_ptr = nullptr;
    wake_up_state(p, TASK_NORMAL);
    put_task_struct(p);
}

// Wakes up to nr_wake matching waiters of a locked bucket; a PI waiter
// is -EINVAL.
int wake_matching(futex_hash_bucket* hb, futex_key* key, int nr_wake, u32 bitset)
{
    int woken = 0;
    futex_q *q, *next;
    // The safe form of the walk is needed because wake_futex unlinks q.
    plist_for_each_entry_safe(q, next, &hb->chain, list)
    {
        if (!match_futex(&q->key, key))
            continue;
        if (q->pi_state || q->rt_waiter)
            return -EINVAL;
        if (!(q->bitset & bitset))
            continue;
        wake_futex(q);
        // The count is tested after a wake, so the first matching waiter is woken even when
        // nr_wake is 0. With nr_wake 2 the walk ends at the second wake.
        if (++woken >= nr_wake)
            break;
    }
    return woken;
}

// 1 when the entry was still queued (a time-out or a signal), 0 when a
// waker unlinked it.
int unqueue_me(futex_q* q)
{
    int ret = 0;
retry:
    // Read once without a lock, since the lock to take is itself named by this field. Null means a
    // waker has finished with the entry; any other value has to be checked again under that lock.
    spinlock_t* lock_ptr = READ_ONCE(q->lock_ptr);
    if (lock_ptr) {
        spin_lock(lock_ptr);
        // A requeue may have moved the entry to another bucket meanwhile.
        if (unlikely(lock_ptr != q->lock_ptr)) {
            spin_unlock(lock_ptr);
            goto retry;
        }
        __unqueue_futex(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        ret = 1;
    }
    // Gives back the key reference that futex_wait_setup left with the entry. After a requeue this
    // is the reference on the new key, because requeue_futex replaced q->key.
    drop_futex_key_refs(&q->key);
    return ret;
}

// Declared ahead: futex_wait_restart and futex_wait refer to each other.
long futex_wait_restart(restart_block* restart);

// Sleeps while the word equals val. Returns 0 when woken, -EWOULDBLOCK when the word already
// differs, -ETIMEDOUT, or a restart code after a signal. abs_time is an absolute expiry, or null
// to wait without limit.
int futex_wait(u32* uaddr, unsigned int flags, u32 val, ktime_t* abs_time, u32 bitset)
{
    // An empty bitset would match no waker.
    if (!bitset)
        return -EINVAL;

    futex_q q;
    futex_q_init(&q);
    q.bitset = bitset;

    hrtimer_sleeper timeout, *to = nullptr;
    if (abs_time) {
        to = &timeout;
        futex_setup_timer(abs_time, to, flags);
    }

    int ret;
    futex_hash_bucket* hb;
retry:
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out;

    futex_wait_queue_me(hb, &q, to);

    ret = 0;
    // Checked before the time-out and the signal, so that a wake-up which raced with either is
    // reported as a wake-up and not swallowed.
    if (!unqueue_me(&q))
        goto out;
    ret = -ETIMEDOUT;
    // The timer's handler clears to->task when it fires, which is how expiry is told apart from
    // other reasons to wake.
    if (to && !to->task)
        goto out;
    // Neither woken, timed out nor signalled: a stray wake-up. unqueue_me has dropped the key, so
    // the retry goes through futex_wait_setup, which takes it again and compares the word afresh.
    if (!signal_pending(current))
        goto retry;

    ret = -ERESTARTSYS;
    // Without a time-out the system call can simply be issued again with its original arguments.
    if (!abs_time)
        goto out;
    {
        restart_block* restart = &current_thread_info()->restart_block;
        restart->fn = futex_wait_restart;
        restart->futex.uaddr = uaddr;
        restart->futex.val = val;
        // The absolute expiry is saved, so a restarted wait ends at the original moment. Repeating
        // a relative FUTEX_WAIT from its arguments would begin the full interval again after every
        // signal.
        restart->futex.time = abs_time->tv64;
        restart->futex.bitset = bitset;
        restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
        ret = -ERESTART_RESTARTBLOCK;
    }
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

long futex_wait_restart(restart_block* restart)
{
    u32* uaddr = restart->futex.uaddr;
    ktime_t t, *tp = nullptr;
    if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
        t.tv64 = restart->futex.time;
        tp = &t;
    }
    // Disarms the restart block first; futex_wait fills it in again if another signal interrupts
    // the wait.
    restart->fn = do_no_restart_syscall;
    return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

// Applies op to the word at uaddr2, wakes up to nr_wake waiters of uaddr1, and wakes up to
// nr_wake2 waiters of uaddr2 only if the old value passed the comparison. Both buckets stay locked
// throughout, so no waiter can queue on either word between the change and the wakes. Returns the
// sum of both counts.
int futex_wake_op(u32* uaddr1, unsigned int flags, u32* uaddr2, int nr_wake, int nr_wake2, u32 op)
{
    futex_key key1 = {}, key2 = {};
    futex_hash_bucket *hb1, *hb2;
    int ret, op_ret;

retry:
    ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ_KEY);
    if (unlikely(ret))
        return ret;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE_KEY);
    if (unlikely(ret))
        goto out_put_key1;

    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);

retry_private:
    double_lock_hb(hb1, hb2);
    op_ret = futex_atomic_op_inuser(op, uaddr2);
    if (unlikely(op_ret < 0)) {
        double_unlock_hb(hb1, hb2);
        if (op_ret != -EFAULT) {
            ret = op_ret;
            goto out_put_keys;
        }
        // Faulting the page in can sleep, hence the unlock above. A private key is just the space
        // and the address, so it is still right afterwards; a shared key depends on the page
        // behind the address and is worked out again.
        ret = fault_in_user_writeable(uaddr2);
        if (ret)
            goto out_put_keys;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        put_futex_key(&key2);
        put_futex_key(&key1);
        goto retry;
    }

    ret = wake_matching(hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
    if (ret >= 0 && op_ret > 0) {
        int woken2 = wake_matching(hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
        ret = woken2 < 0 ? woken2 : ret + woken2;
    }
    double_unlock_hb(hb1, hb2);
out_put_keys:
    put_futex_key(&key2);
out_put_key1:
    put_futex_key(&key1);
    return ret;
}

// Wakes up to nr_wake waiters of uaddr1 and moves up to nr_requeue more to uaddr2 without waking
// them. A non-null cmpval makes this conditional on the word at uaddr1. With requeue_pi the target
// is a PI futex, and waiters are queued on its mutex as well. Returns the number of waiters
// handled, or an error.
int futex_requeue(u32* uaddr1, unsigned int flags, u32* uaddr2, int nr_wake, int nr_requeue, u32* cmpval,
                  int requeue_pi)
{
    futex_key key1 = {}, key2 = {};
    // task_count covers waiters woken or moved and becomes the result; drop_count covers those
    // whose key1 reference has to be dropped at the end.
    int drop_count = 0, task_count = 0, ret;
    futex_pi_state* pi_state = nullptr;
    futex_hash_bucket *hb1, *hb2;
    futex_q *q, *next;

    if (requeue_pi) {
        if (refill_pi_state_cache())
            return -ENOMEM;
        // Only one waiter can take the PI futex at once; the rest block
        // on its mutex.
        if (nr_wake != 1)
            return -EINVAL;
    }

retry:
    // A pass that starts over may have found a PI state already; it is released because the lookup
    // is repeated.
    if (pi_state) {
        free_pi_state(pi_state);
        pi_state = nullptr;
    }
    ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ_KEY);
    if (unlikely(ret))
        goto out;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi ? VERIFY_WRITE_KEY : VERIFY_READ_KEY);
    if (unlikely(ret))
        goto out_put_key1;

    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);

retry_private:
    double_lock_hb(hb1, hb2);

    if (likely(cmpval)) {
        u32 curval;
        // Compared under both bucket locks, so a waiter cannot slip into the queue between the
        // check and the move.
        ret = get_futex_value_locked(&curval, uaddr1);
        if (unlikely(ret)) {
            double_unlock_hb(hb1, hb2);
            // Reads the word only to bring its page in, now that sleeping is allowed. The value is
            // discarded and read again under the locks.
            ret = get_user(curval, uaddr1);
            if (ret)
                goto out_put_keys;
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            put_futex_key(&key2);
            put_futex_key(&key1);
            goto retry;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out_unlock;
        }
    }

    if (requeue_pi && (task_count - nr_wake < nr_requeue)) {
        // Try to give the PI futex to the top waiter at once; the others
        // then block on the state that names its owner.
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
        // The top waiter was given the PI futex. It counts as handled, and the word is read again
        // to find the state that the remaining waiters will block on.
        if (ret > 0) {
            WARN_AT(pi_state, "kernel/futex", 1361);
            drop_count++;
            task_count++;
            u32 curval2;
            ret = get_futex_value_locked(&curval2, uaddr2);
            if (!ret)
                ret = lookup_pi_state(curval2, hb2, &key2, &pi_state);
        }
        switch (ret) {
        case 0:
            break;
        case -EFAULT:
            double_unlock_hb(hb1, hb2);
            put_futex_key(&key2);
            put_futex_key(&key1);
            ret = fault_in_user_writeable(uaddr2);
            if (!ret)
                goto retry;
            goto out;
        case -EAGAIN:
            // The owner is exiting: let it finish and look again.
            double_unlock_hb(hb1, hb2);
            put_futex_key(&key2);
            put_futex_key(&key1);
            _cond_resched();
            goto retry;
        default:
            goto out_unlock;
        }
    }

    plist_for_each_entry_safe(q, next, &hb1->chain, list)
    {
        // With nr_wake 1 and nr_requeue 2, the walk stops once task_count is 3: one waiter woken
        // and two moved.
        if (task_count - nr_wake >= nr_requeue)
            break;
        if (!match_futex(&q->key, &key1))
            continue;
        // Waiters that sleep with an rt_waiter belong to the PI form and the others to the plain
        // form; mixing the two, or meeting an entry that already has a PI state, is refused.
        if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
            ret = -EINVAL;
            break;
        }
        // The increment happens in both forms, but only the plain form wakes here.
        if (++task_count <= nr_wake && !requeue_pi) {
            wake_futex(q);
            continue;
        }
        // A waiter names its target futex when it goes to sleep, and may be moved only to that
        // one. A null requeue_pi_key fails the match too.
        if (requeue_pi && !match_futex(q->requeue_pi_key, &key2)) {
            ret = -EINVAL;
            break;
        }
        if (requeue_pi) {
            // This reference belongs to the waiter through q->pi_state; the one held in the local
            // variable is released at the end.
            atomic_inc(&pi_state->refcount);
            q->pi_state = pi_state;
            ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task, 1);
            // A result of 1 means the mutex was free and the waiter now owns it, so it is woken
            // instead of moved.
            if (ret == 1) {
                requeue_pi_wake_futex(q, &key2, hb2);
                drop_count++;
                ret = 0;
                continue;
            } else if (ret) {
                q->pi_state = nullptr;
                free_pi_state(pi_state);
                goto out_unlock;
            }
        }
        requeue_futex(q, hb1, hb2, &key2);
        drop_count++;
    }

out_unlock:
    // The locks go before the key references because dropping the last inode reference can sleep.
    double_unlock_hb(hb1, hb2);
    // The requeued waiters took key2 references; their key1 ones go now.
    while (--drop_count >= 0)
        drop_futex_key_refs(&key1);
out_put_keys:
    put_futex_key(&key2);
out_put_key1:
    put_futex_key(&key1);
out:
    if (pi_state)
        free_pi_state(pi_state);
    // An error hides the count, even if some waiters were already woken or moved.
    return ret ? ret : task_count;
}

int futex_init(void)
{
    // Address 0 faults: an -EFAULT answer shows the atomic operations
    // work, -ENOSYS that the processor has none.
    u32 curval;
    pagefault_disable();
    if (futex_atomic_cmpxchg_inatomic(&curval, nullptr, 0, 0) == -EFAULT)
        futex_cmpxchg_enabled = 1;
    pagefault_enable();

    for (futex_hash_bucket& hb : futex_queues) {
        spin_lock_init(&hb.lock);
        plist_head_init(&hb.chain);
    }
    return 0;
}

}  // namespace

void futex_q_init(futex_q* q)
{
    plist_node_init(&q->list, MAX_PRIO);
    q->task = nullptr;
    q->lock_ptr = nullptr;
    q->key = futex_key{};
    q->pi_state = nullptr;
    q->rt_waiter = nullptr;
    q->requeue_pi_key = nullptr;
    q->bitset = FUTEX_BITSET_MATCH_ANY;
}

// Offsets carry the key-type flags as well as the position in the page, so a private and a shared
// key for the same address do not match. Null on either side is no match.
bool match_futex(const futex_key* a, const futex_key* b)
{
    return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr && a->both.offset == b->both.offset;
}

futex_hash_bucket* hash_futex(const futex_key* key)
{
    // Only the low 32 bits of the first two fields are hashed, with the offset as seed. This
    // affects the spread over the buckets, not correctness, since match_futex compares the full
    // fields. A hash of 0x1234 selects bucket 0x34.
    u32 words[2] = {static_cast<u32>(key->both.word), static_cast<u32>(reinterpret_cast<unsigned long>(key->both.ptr))};
    u32 hash = jhash2(words, 2, static_cast<u32>(key->both.offset));
    return &futex_queues[hash & ((1 << FUTEX_HASHBITS) - 1)];
}

// Pins whatever the key points at. A file key holds its inode; an anonymous shared key holds the
// mm by ref_count, which keeps the structure but not its mappings alive. A private key has neither
// flag and takes no reference, so this and drop_futex_key_refs leave it alone.
void get_futex_key_refs(futex_key* key)
{
    if (!key->both.ptr)
        return;
    switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        ihold(key->shared.ino);
        break;
    case FUT_OFF_MMSHARED:
        atomic_inc(&key->priv.mm->ref_count);
        break;
    }
}

void drop_futex_key_refs(futex_key* key)
{
    if (!key->both.ptr) {
        WARN_ONCE_AT(1, "kernel/futex", 204);
        return;
    }
    switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        iput(key->shared.ino);
        break;
    case FUT_OFF_MMSHARED:
        mmdrop(key->priv.mm);
        break;
    }
}

// Builds the identity of the word. Private keys use the mm and page address, shared anonymous ones
// the same plus a flag and a reference, and file-backed ones the inode and page index, which agree
// across processes that map the file at different addresses. Can sleep, so it is called before the
// bucket lock is taken.
int get_futex_key(u32* uaddr, int fshared, futex_key* key, int rw)
{
    unsigned long address = reinterpret_cast<unsigned long>(uaddr);
    mm_struct* mm = current->addr_space;

    // With 4096-byte pages, 0x1234 splits into offset 0x234 and page address 0x1000. The word must
    // be aligned, so 0x1236 is refused; an aligned word cannot cross into a second page.
    key->both.offset = address % PAGE_SIZE;
    if (unlikely(address % sizeof(u32)))
        return -EINVAL;
    address -= key->both.offset;

    // The fast path: no page is looked up and nothing is pinned.
    if (!fshared) {
        if (unlikely(!access_ok(VERIFY_WRITE, uaddr, sizeof(u32))))
            return -EFAULT;
        key->priv.mm = mm;
        key->priv.address = address;
        return 0;
    }

again:
    bool ro = false;
    page* pg;
    // Write access is asked for first, so that a copy-on-write page is replaced before it is
    // identified. A caller that only reads may fall back to a read-only pin.
    int err = get_user_pages_fast(address, 1, 1, &pg);
    if (err == -EFAULT && rw == VERIFY_READ_KEY) {
        err = get_user_pages_fast(address, 1, 0, &pg);
        ro = true;
    }
    if (err < 0)
        return err;
    if (err == 0)
        return -EFAULT;
    err = 0;

    page* head = compound_head(pg);
    // The mapping of a compound page is kept in its head, so the reference moves there, taken on
    // the head before the one on the tail is dropped.
    if (head != pg) {
        get_page(head);
        put_page(pg);
    }

    // Holding the page lock keeps head->mapping in place until the key has its own reference on
    // the inode.
    lock_page(head);
    if (!head->mapping) {
        // A shared memory page moving to or from swap has no mapping for
        // a moment; look again.
        bool swizzled = PageSwapCache(head);
        unlock_page(head);
        put_page(head);
        if (swizzled)
            goto again;
        return -EFAULT;
    }

    if (PageAnon(head)) {
        // A private copy made by a write would not be the page other
        // processes see: a word that could only be pinned read-only is
        // refused.
        if (ro) {
            err = -EFAULT;
            goto out;
        }
        key->both.offset |= FUT_OFF_MMSHARED;
        key->priv.mm = mm;
        key->priv.address = address;
    } else {
        key->both.offset |= FUT_OFF_INODE;
        key->shared.ino = head->mapping->a_host;
        key->shared.pgoff = head->index;
    }
    get_futex_key_refs(key);
out:
    unlock_page(head);
    put_page(head);
    return err;
}

// Makes the word writable by resolving the fault as a write. It sleeps on mmap_sem, so bucket
// locks must be dropped first.
int fault_in_user_writeable(u32* uaddr)
{
    mm_struct* mm = current->addr_space;
    down_read(&mm->mmap_sem);
    int ret = fixup_user_fault(current, mm, reinterpret_cast<unsigned long>(uaddr), FAULT_WRITE);
    up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

int cmpxchg_futex_value_locked(u32* curval, u32* uaddr, u32 uval, u32 newval)
{
    pagefault_disable();
    int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
    pagefault_enable();
    return ret;
}

// For use under a bucket lock. -EFAULT may only mean that the page is not present; callers unlock
// and try get_user to find out.
int get_futex_value_locked(u32* dest, u32* from)
{
    if (!access_ok(VERIFY_READ, from, sizeof(u32)))
        return -EFAULT;
    pagefault_disable();
    unsigned long left = __copy_from_user_inatomic(dest, from, sizeof(u32));
    pagefault_enable();
    return left ? -EFAULT : 0;
}

// Needs q->key filled in. Returns with the bucket locked; queue_me or queue_unlock releases it.
futex_hash_bucket* queue_lock(futex_q* q)
{
    futex_hash_bucket* hb = hash_futex(&q->key);
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    return hb;
}

void queue_unlock(futex_q*, futex_hash_bucket* hb) { spin_unlock(&hb->lock); }

// Real-time waiters go ahead in priority order; all others share one
// priority and stay in arrival order.
void queue_me(futex_q* q, futex_hash_bucket* hb)
{
    // Lower numbers come first. With MAX_RT_PRIO at 100, a real-time task at 10 keeps 10, while an
    // ordinary one at 120 is queued at 100.
    int prio = current->normal_prio < MAX_RT_PRIO ? current->normal_prio : MAX_RT_PRIO;
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
    spin_unlock(&hb->lock);
}

void __unqueue_futex(futex_q* q)
{
    if (WARN_AT(!q->lock_ptr || !spin_is_locked(q->lock_ptr), "kernel/futex", 832) ||
        WARN_AT(plist_node_empty(&q->list), "kernel/futex", 833))
        return;
    // The bucket is recovered from the lock inside it, so lock_ptr must point at a bucket's lock
    // and still be set here; wake_futex clears it afterwards.
    futex_hash_bucket* hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
}

void double_lock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2)
{
    // Both locks are taken in address order, so two calls naming the same pair in opposite order
    // cannot deadlock. A shared bucket is locked once.
    if (hb1 <= hb2) {
        spin_lock(&hb1->lock);
        if (hb1 < hb2)
            spin_lock(&hb2->lock);
    } else {
        spin_lock(&hb2->lock);
        spin_lock(&hb1->lock);
    }
}

void double_unlock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2)
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}

// Needs both buckets locked. The new lock_ptr is what makes a waiter in unqueue_me notice the move
// and retry. When both words hash to one bucket only the key changes.
void requeue_futex(futex_q* q, futex_hash_bucket* hb1, futex_hash_bucket* hb2, futex_key* key2)
{
    if (likely(hb1 != hb2)) {
        plist_del(&q->list, &hb1->chain);
        plist_add(&q->list, &hb2->chain);
        q->lock_ptr = &hb2->lock;
    }
    get_futex_key_refs(key2);
    q->key = *key2;
}

// On 0 the bucket is left locked and q holds a key reference, ready for futex_wait_queue_me. On
// any error both have been released.
int futex_wait_setup(u32* uaddr, u32 val, unsigned int flags, futex_q* q, futex_hash_bucket** hb)
{
    u32 uval;
    int ret;
retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, VERIFY_READ_KEY);
    if (unlikely(ret))
        return ret;
retry_private:
    *hb = queue_lock(q);
    ret = get_futex_value_locked(&uval, uaddr);
    if (ret) {
        queue_unlock(q, *hb);
        // Faults the page in with the lock dropped. A private key stays valid for the next try; a
        // shared one is released and looked up again.
        ret = get_user(uval, uaddr);
        if (ret)
            goto out;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        put_futex_key(&q->key);
        goto retry;
    }
    if (uval != val) {
        queue_unlock(q, *hb);
        ret = -EWOULDBLOCK;
    }
out:
    if (ret)
        put_futex_key(&q->key);
    return ret;
}

void futex_wait_queue_me(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout)
{
    // The state is set before queueing, so a wake-up right after the
    // bucket lock goes finds the task on its way to sleep.
    set_current_state(TASK_INTERRUPTIBLE);
    queue_me(q, hb);

    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        // The expiry may have passed already. Clearing the task makes the test below skip the
        // sleep, and futex_wait reports the time-out.
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }

    // An entry already off the chain has been woken, so sleeping would be pointless. This is a
    // look without the lock; unqueue_me settles what happened.
    if (likely(!plist_node_empty(&q->list))) {
        if (!timeout || timeout->task)
            schedule();
    }
    __set_current_state(TASK_RUNNING);
}

void futex_setup_timer(ktime_t* abs_time, hrtimer_sleeper* to, unsigned int flags)
{
    hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    // The task's timer slack lets the expiry fall within a small range, so nearby timers can share
    // an interrupt.
    hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack);
}

// Wakes waiters of uaddr whose bitset shares a bit with the given one, and returns how many. It
// does not read the word; the caller changes it before waking.
int futex_wake(u32* uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_key key = {};
    int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_READ_KEY);
    if (unlikely(ret))
        return ret;
    futex_hash_bucket* hb = hash_futex(&key);
    spin_lock(&hb->lock);
    ret = wake_matching(hb, &key, nr_wake, bitset);
    spin_unlock(&hb->lock);
    put_futex_key(&key);
    return ret;
}

extern "C" {

long do_futex(u32* uaddr, int op, u32 val, ktime_t* timeout, u32* uaddr2, u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = 0;

    // Futexes count as shared between processes unless the caller says otherwise, so the flag is
    // turned round here.
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    // The choice of clock is accepted only for the two waits that take an absolute time.
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }

    switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        if (!futex_cmpxchg_enabled)
            return -ENOSYS;
    }

    switch (cmd) {
    case FUTEX_WAIT:
        // The plain wait and wake are the bitset forms with every bit set, so they match any
        // partner.
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, static_cast<int>(val), val3);
    case FUTEX_REQUEUE:
        // The null compare value makes this the unconditional form; the compare variants pass the
        // address of val3.
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
    case FUTEX_LOCK_PI:
        return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI:
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, 1);
    }
    return -ENOSYS;
}

long sys_futex(u32* uaddr, int op, u32 val, void* utime, u32* uaddr2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    ktime_t t, *tp = nullptr;
    u32 val2 = 0;

    if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
                  cmd == FUTEX_WAIT_REQUEUE_PI)) {
        timespec ts;
        if (copy_from_user(&ts, utime, sizeof(ts)) != 0)
            return -EFAULT;
        if (!timespec_valid(&ts))
            return -EINVAL;
        t = timespec_to_ktime(ts);
        // FUTEX_WAIT takes a relative time while the layers below expect an absolute one. A 5
        // second wait begun at 100 s on the monotonic clock expires at 105 s; the safe addition
        // caps a sum that would overflow.
        if (cmd == FUTEX_WAIT)
            t = ktime_add_safe(ktime_get(), t);
        tp = &t;
    }
    // The requeue and wake-op calls carry their second count in the
    // timeout's place.
    if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
        val2 = static_cast<u32>(reinterpret_cast<unsigned long>(utime));

    return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

}  // extern "C"

// Runs during boot, and sets up the bucket locks and chains that the futex calls depend on.
device_initcall(futex_init);
