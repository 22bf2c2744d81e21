// The key collector: one work item that frees keys whose last reference is
// gone, removes links to expired, revoked-by-kind and invalidated keys,
// re-arms a timer for the next expiry, and strips the keys of a kind being
// unregistered in three passes while the unregistering task waits.
#include "internal.h"
#include <drelm/bitops.h>
#include <drelm/jiffies.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>

namespace {

// Declared ahead: key_gc_timer_func and key_gc_timer refer to each other.
void key_gc_timer_func(unsigned long data);

constexpr s32 NEVER = 0x7fffffff;

// Bits of key_gc_flags.
constexpr int KEY_GC_KEY_EXPIRED = 0;
constexpr int KEY_GC_REAP_KEYTYPE = 1;
constexpr int KEY_GC_REAPING_KEYTYPE = 2;

// The collector's state between passes.
constexpr u8 GC_AGAIN = 0x01;
constexpr u8 GC_REAP_LINKS = 0x02;
constexpr u8 GC_SET_TIMER = 0x04;
constexpr u8 GC_DEAD_1 = 0x10;
constexpr u8 GC_DEAD_2 = 0x20;
constexpr u8 GC_DEAD_3 = 0x40;
constexpr u8 GC_FOUND_DEAD = 0x80;

// A payload word of a stripped key.
constexpr u8 KEY_DESTROY = 0xbd;

DEFINE_TIMER(key_gc_timer, key_gc_timer_func, 0, 0);
s32 key_gc_next_run = NEVER;
key_type* key_gc_dead_keytype;
unsigned long key_gc_flags;

void key_gc_timer_func(unsigned long)
{
    key_gc_next_run = NEVER;
    key_schedule_gc_links();
}

int key_gc_wait_bit(void*)
{
    schedule();
    return 0;
}

void key_gc_keyring(key* keyring, s32 limit)
{
    if (key_flag(keyring, KEYF_REVOKED) || key_flag(keyring, KEYF_INVALIDATED))
        return;

    rcu_read_lock();
    keyring_list* klist = static_cast<keyring_list*>(rcu_dereference(keyring->payload.data));
    bool dead = false;
    if (klist) {
        int loop = klist->nkeys;
        smp_rmb();
        for (loop--; loop >= 0; loop--) {
            if (key_is_dead(rcu_dereference(klist->keys[loop]), limit)) {
                dead = true;
                break;
            }
        }
    }
    rcu_read_unlock();

    if (dead)
        keyring_gc(keyring, limit);
}

void key_gc_unused_keys(list_head* keys)
{
    while (!list_empty(keys)) {
        key* k = list_entry(keys->next, key, gc_link);
        list_del(&k->gc_link);

        if (key_flag(k, KEYF_IN_QUOTA)) {
            spin_lock(&k->user->lock);
            k->user->quota_keys--;
            k->user->quota_bytes -= k->quota_len;
            spin_unlock(&k->user->lock);
        }

        atomic_dec(&k->user->key_count);
        if (key_flag(k, KEYF_INSTANTIATED))
            atomic_dec(&k->user->instantiated_count);

        key_user_put(k->user);

        if (k->type->destroy)
            k->type->destroy(k);

        kfree(k->description);
        kmem_cache_free(key_jar, k);
    }
}

void key_garbage_collector(work_struct*)
{
    static LIST_HEAD(graveyard);
    static u8 gc_state;

    rb_node* cursor;
    key* k;
    s32 new_timer, limit;

    limit = key_now();
    if (limit > key_gc_delay)
        limit -= key_gc_delay;
    else
        limit = key_gc_delay;

    // A kind reap goes on from its previous pass.
    gc_state &= GC_DEAD_1 | GC_DEAD_2;
    gc_state <<= 1;
    if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags))
        gc_state |= GC_REAP_LINKS | GC_SET_TIMER;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
        gc_state |= GC_DEAD_1;

    new_timer = NEVER;

    // Only the collector removes nodes, so the cursor stays valid while
    // the lock is dropped.
    spin_lock(&key_serial_lock);
    cursor = rb_first(&key_serial_tree);

continue_scanning:
    while (cursor) {
        k = rb_entry(cursor, key, serial_node);
        cursor = rb_next(cursor);

        if (atomic_read(&k->usage) == 0)
            goto found_unreferenced_key;

        if (unlikely(gc_state & GC_DEAD_1)) {
            if (k->type == key_gc_dead_keytype) {
                gc_state |= GC_FOUND_DEAD;
                set_bit(KEYF_DEAD, &k->flags);
                k->perm = 0;
                goto skip_dead_key;
            }
        }

        if (gc_state & GC_SET_TIMER) {
            if (k->expiry > limit && k->expiry < new_timer)
                new_timer = k->expiry;
        }

        if (unlikely(gc_state & GC_DEAD_2)) {
            if (k->type == key_gc_dead_keytype)
                gc_state |= GC_FOUND_DEAD;
        }

        if ((gc_state & GC_REAP_LINKS) || unlikely(gc_state & GC_DEAD_2)) {
            if (k->type == &key_type_keyring)
                goto found_keyring;
        }

        if (unlikely(gc_state & GC_DEAD_3)) {
            if (k->type == key_gc_dead_keytype)
                goto destroy_dead_key;
        }

    skip_dead_key:
        if (test_tsk_need_resched(current))
            goto contended;
    }

contended:
    spin_unlock(&key_serial_lock);

maybe_resched:
    if (cursor) {
        cond_resched();
        spin_lock(&key_serial_lock);
        goto continue_scanning;
    }

    // The pass is complete.
    if ((gc_state & GC_SET_TIMER) && new_timer != NEVER)
        key_schedule_gc(new_timer + key_gc_delay);

    // Old keyring lists and lock-free readers must be gone before keys
    // are freed.
    if (unlikely(gc_state & GC_DEAD_2) || !list_empty(&graveyard))
        synchronize_rcu();

    if (!list_empty(&graveyard))
        key_gc_unused_keys(&graveyard);

    if (unlikely(gc_state & (GC_DEAD_1 | GC_DEAD_2))) {
        if (!(gc_state & GC_FOUND_DEAD)) {
            // No key of the kind is left: the reap ends early.
            gc_state &= ~(GC_DEAD_1 | GC_DEAD_2);
            gc_state |= GC_DEAD_3;
        } else {
            gc_state |= GC_AGAIN;
        }
    }

    if (unlikely(gc_state & GC_DEAD_3)) {
        smp_mb();
        clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
    }

    if (gc_state & GC_AGAIN)
        schedule_work(&key_gc_work);
    return;

found_unreferenced_key:
    rb_erase(&k->serial_node, &key_serial_tree);
    spin_unlock(&key_serial_lock);
    list_add_tail(&k->gc_link, &graveyard);
    gc_state |= GC_AGAIN;
    goto maybe_resched;

found_keyring:
    spin_unlock(&key_serial_lock);
    key_gc_keyring(k, limit);
    goto maybe_resched;

    // A key of the dying kind that is still referenced becomes "dead" and
    // loses its payload.
destroy_dead_key:
    spin_unlock(&key_serial_lock);
    down_write(&k->sem);
    k->type = &key_type_dead;
    if (key_gc_dead_keytype->destroy)
        key_gc_dead_keytype->destroy(k);
    memset(&k->payload, KEY_DESTROY, sizeof(k->payload));
    up_write(&k->sem);
    goto maybe_resched;
}

}  // namespace

extern "C" {

int key_gc_delay = 5 * 60;
DECLARE_WORK(key_gc_work, key_garbage_collector);

// The kind of keys whose own kind went away; it has no operations.
key_type key_type_dead = {.name = "dead"};

void key_schedule_gc(s32 gc_at)
{
    s32 now = key_now();

    if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
        // What was due by now (a revocation or expiry without grace) has
        // its links reaped by this run, as the timer's runs do.
        key_schedule_gc_links();
    } else if (gc_at < key_gc_next_run) {
        key_gc_next_run = gc_at;
        mod_timer(&key_gc_timer, jiffies + (unsigned long)(gc_at - now) * HZ);
    }
}

void key_schedule_gc_links(void)
{
    set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
    schedule_work(&key_gc_work);
}

void key_gc_keytype(key_type* ktype)
{
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    smp_mb();
    set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
    schedule_work(&key_gc_work);

    out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, key_gc_wait_bit, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}

}  // extern "C"
