// Wait queues: queue records, the wake-up walk, sleep preparation and the
// hashed bit waits.
#include <drelm/wait.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/bitops.h>

extern "C" {

// Has to run before any other use of the head: the other functions take q->lock and expect an
// empty queue to be a list linked to itself.
void __init_waitqueue_head(wait_queue_head* q, const char*, void*)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

// Entries without the exclusive flag go to the front, so a wake-up walk reaches them before the
// exclusive ones at the tail.
void add_wait_queue(wait_queue_head* q, wait_queue* wait)
{
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    __add_wait_queue(q, wait);
}

// Queued at the tail, which makes exclusive waiters wake in order of arrival.
void add_wait_queue_exclusive(wait_queue_head* q, wait_queue* wait)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    __add_wait_queue_tail(q, wait);
}

void remove_wait_queue(wait_queue_head* q, wait_queue* wait)
{
    spin_lock_irqsave_guard g(&q->lock);
    __remove_wait_queue(q, wait);
}

// The state is stored under the queue lock and followed by a full barrier,
// so a waker that changes the condition after this point sees the entry and
// the sleeper's next test sees the condition.
void prepare_to_wait(wait_queue_head* q, wait_queue* wait, int state)
{
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    // An entry still queued is not added twice, so a wait loop may call this on each round. After
    // a wake-up by autoremove_wake_function the entry is unlinked and gets queued again here.
    if (list_empty(&wait->task_list))
        __add_wait_queue(q, wait);
    set_current_state(state);
}

void prepare_to_wait_exclusive(wait_queue_head* q, wait_queue* wait, int state)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave_guard g(&q->lock);
    if (list_empty(&wait->task_list))
        __add_wait_queue_tail(q, wait);
    set_current_state(state);
}

// Ends a wait begun with prepare_to_wait. If the waker has already unlinked the entry, the queue
// lock is not taken at all.
void finish_wait(wait_queue_head* q, wait_queue* wait)
{
    __set_current_state(TASK_RUNNING);
    // Both links are compared so that an entry another CPU is unlinking
    // right now is still handled under the lock.
    if (!list_empty_careful(&wait->task_list)) {
        spin_lock_irqsave_guard g(&q->lock);
        list_del_init(&wait->task_list);
    }
}

// For an exclusive waiter that gives up. If its entry is already off the queue, it has used up a
// wake-up meant for one waiter, so that wake-up is passed on to another, or it would be lost.
void abort_exclusive_wait(wait_queue_head* q, wait_queue* wait, unsigned mode, void* key)
{
    __set_current_state(TASK_RUNNING);
    spin_lock_irqsave_guard g(&q->lock);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
    else if (waitqueue_active(q))
        __wake_up_locked_key(q, mode, key);
}

// Unlinks the entry only if the task was really woken; otherwise it stays queued for a later
// wake-up. It takes no lock, as the wake-up walk calls it with the queue lock held.
int autoremove_wake_function(wait_queue* wait, unsigned mode, int sync, void* key)
{
    int ret = default_wake_function(wait, mode, sync, key);
    if (ret)
        list_del_init(&wait->task_list);
    return ret;
}

static void __wake_up_common(wait_queue_head* q, unsigned mode, int nr_exclusive, int wake_flags,
                             void* key)
{
    wait_queue* curr;
    wait_queue* next;
    list_for_each_entry_safe(curr, next, &q->task_list, task_list)
    {
        // Read before the callback, since a woken task may finish its wait and its entry may be
        // gone afterwards.
        unsigned flags = curr->flags;
        // Only exclusive entries whose callback reports success count. With nr_exclusive 1 the
        // walk stops after the first of them; with 0 the counter goes to -1 and on down, so
        // everyone is woken.
        if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) &&
            !--nr_exclusive)
            break;
    }
}

void __wake_up(wait_queue_head* q, unsigned mode, int nr_exclusive, void* key)
{
    spin_lock_irqsave_guard g(&q->lock);
    __wake_up_common(q, mode, nr_exclusive, 0, key);
}

// The caller must hold q->lock, as for the variant with a key.
void __wake_up_locked(wait_queue_head* q, unsigned mode, int nr_exclusive)
{
    __wake_up_common(q, mode, nr_exclusive, 0, nullptr);
}

void __wake_up_locked_key(wait_queue_head* q, unsigned mode, void* key)
{
    __wake_up_common(q, mode, 1, 0, key);
}

void __wake_up_sync_key(wait_queue_head* q, unsigned mode, int nr_exclusive, void* key)
{
    if (unlikely(!q))
        return;
    // WF_SYNC is passed only when the number of exclusive wake-ups is limited; a wake-all with 0
    // goes without it.
    int wake_flags = nr_exclusive ? WF_SYNC : 0;
    spin_lock_irqsave_guard g(&q->lock);
    __wake_up_common(q, mode, nr_exclusive, wake_flags, key);
}

void __wake_up_sync(wait_queue_head* q, unsigned mode, int nr_exclusive)
{
    __wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}

}  // extern "C"

// Bit waits share hashed queue heads.  The memory zones would keep them;
// one table of the same hash serves every word.
#define BIT_WAIT_TABLE_BITS 8
static wait_queue_head bit_wait_table[1 << BIT_WAIT_TABLE_BITS];
static bool bit_wait_table_ready;

// Bits are counted across 32-bit steps: bit 37 is bit 5 of w[1]. The volatile read makes a wait
// loop fetch the word anew each time.
static bool bit_is_set(void* word, int bit)
{
    auto* w = static_cast<volatile unsigned long*>(word);
    return (w[bit / 32] >> (bit % 32)) & 1;
}

static bit_wait_entry* entry_of(wait_queue* wait) { return container_of(wait, bit_wait_entry, wait); }

extern "C" {

wait_queue_head* bit_waitqueue(void* word, int bit)
{
    if (unlikely(!bit_wait_table_ready)) {
        // Heads are plain zeroed spinlocks and self-linked lists; link them on first use.
        unsigned long flags = arch_local_irq_save();
        if (!bit_wait_table_ready) {
            for (auto& h : bit_wait_table)
                __init_waitqueue_head(&h, nullptr, nullptr);
            smp_wmb();
            bit_wait_table_ready = true;
        }
        arch_local_irq_restore(flags);
    }
    // The address is shifted to make room for bit numbers 0-31. Word 0xc0001000 with bit 3 gives
    // 0x20003, the product is 0xdaa70003 in 32 bits, and its top 8 bits select head 218.
    u32 val = ((u32)(unsigned long)word << 5) | (u32)bit;
    u32 index = (val * 0x9e370001u) >> (32 - BIT_WAIT_TABLE_BITS);
    return &bit_wait_table[index];
}

// Different words can share a head, so entries for another word or bit are refused. So is a
// wake-up when the bit has been set again. Returning 0 lets the walk go on without using up its
// one exclusive wake-up.
int wake_bit_function(wait_queue* wait, unsigned mode, int sync, void* arg)
{
    auto* key = static_cast<bit_wait_key*>(arg);
    bit_wait_entry* w = entry_of(wait);
    if (w->key.flags != key->flags || w->key.bit_nr != key->bit_nr ||
        bit_is_set(key->flags, key->bit_nr))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

void __wake_up_bit(wait_queue_head* q, void* word, int bit)
{
    bit_wait_key key = {word, bit};
    // This test takes no lock. The cleared bit must be visible to other CPUs before it, which is
    // up to the caller, or a waiter just being queued could be missed.
    if (waitqueue_active(q))
        __wake_up(q, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

// Queues first and tests afterwards, so a bit cleared in between is noticed. It ends when the bit
// is clear or when action returns nonzero, and that value is handed back.
int __wait_on_bit(wait_queue_head* q, bit_wait_entry* w, int (*action)(void*), unsigned mode)
{
    int ret = 0;
    do {
        prepare_to_wait(q, &w->wait, mode);
        if (bit_is_set(w->key.flags, w->key.bit_nr))
            ret = action(w->key.flags);
    } while (bit_is_set(w->key.flags, w->key.bit_nr) && !ret);
    finish_wait(q, &w->wait);
    return ret;
}

// On a return of 0 the caller owns the bit, having set it itself.
int __wait_on_bit_lock(wait_queue_head* q, bit_wait_entry* w, int (*action)(void*), unsigned mode)
{
    do {
        prepare_to_wait_exclusive(q, &w->wait, mode);
        // In a do-while loop, continue jumps to the condition, so test_and_set_bit is tried at
        // once. If another task was faster, the old value is 1 and the wait starts over.
        if (!bit_is_set(w->key.flags, w->key.bit_nr))
            continue;
        int ret = action(w->key.flags);
        if (!ret)
            continue;
        // Giving up may swallow a wake-up; with the key, abort_exclusive_wait can pass it to
        // another waiter for the same bit.
        abort_exclusive_wait(q, &w->wait, mode, &w->key);
        return ret;
    } while (test_and_set_bit(w->key.bit_nr, static_cast<unsigned long*>(w->key.flags)));
    finish_wait(q, &w->wait);
    return 0;
}

static void init_bit_wait_entry(bit_wait_entry* w, void* word, int bit)
{
    w->key.flags = word;
    w->key.bit_nr = bit;
    w->wait.flags = 0;
    w->wait.private_ = current;
    w->wait.func = wake_bit_function;
    // prepare_to_wait tells from a self-linked entry that it is not queued yet, so the list must
    // be set up before the first call.
    INIT_LIST_HEAD(&w->wait.task_list);
}

// The entry lives on this stack frame, so the wait must have it off the queue before it returns;
// finish_wait sees to that.
int out_of_line_wait_on_bit(void* word, int bit, int (*action)(void*), unsigned mode)
{
    bit_wait_entry w;
    init_bit_wait_entry(&w, word, bit);
    return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}

int out_of_line_wait_on_bit_lock(void* word, int bit, int (*action)(void*), unsigned mode)
{
    bit_wait_entry w;
    init_bit_wait_entry(&w, word, bit);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &w, action, mode);
}

// Sleeping without a condition: a wake-up that comes before the sleeper is
// queued is lost.
static long sleep_on_common(wait_queue_head* q, int state, long timeout)
{
    wait_queue wait;
    init_waitqueue_entry(&wait, current);
    __set_current_state(state);

    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue(q, &wait);
    // Only the lock is dropped; interrupts stay off until the task is in schedule_timeout. The
    // saved flags are restored by the final unlock.
    spin_unlock(&q->lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&q->lock);
    __remove_wait_queue(q, &wait);
    spin_unlock_irqrestore(&q->lock, flags);
    // What schedule_timeout left of the timeout, 0 once it has run out. The callers without a
    // timeout pass MAX_SCHEDULE_TIMEOUT and ignore it.
    return timeout;
}

void interruptible_sleep_on(wait_queue_head* q)
{
    sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

long interruptible_sleep_on_timeout(wait_queue_head* q, long timeout)
{
    return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}

void sleep_on(wait_queue_head* q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

long sleep_on_timeout(wait_queue_head* q, long timeout)
{
    return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout);
}

}  // extern "C"
