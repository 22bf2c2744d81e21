// The object state machine: each object's work item runs one step per
// turn on the object queue, moving the object from lookup through active
// use to its death as the events raised on it demand.
#include <drelm/jiffies.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/smp.h>

#include "internal.h"

// Indexed by state number, as are the short names below, so both lists have to follow the order of
// the enum.
extern "C" const char* const fscache_object_states[FSCACHE_OBJECT__NSTATES] = {
    "OBJECT_INIT",       "OBJECT_LOOKING_UP", "OBJECT_CREATING",  "OBJECT_AVAILABLE",
    "OBJECT_ACTIVE",     "OBJECT_INVALIDATING", "OBJECT_UPDATING", "OBJECT_DYING",
    "OBJECT_LC_DYING",   "OBJECT_ABORT_INIT", "OBJECT_RELEASING", "OBJECT_RECYCLING",
    "OBJECT_WITHDRAWING", "OBJECT_DEAD",
};

// Five bytes a row: four letters and the closing null.
extern "C" const char fscache_object_states_short[FSCACHE_OBJECT__NSTATES][5] = {
    "INIT", "LOOK", "CRTN", "AVBL", "ACTV", "INVL", "UPDT",
    "DYNG", "LCDY", "ABTI", "RELS", "RCYC", "WTHD", "DEAD",
};

constexpr unsigned long ev(unsigned e) { return 1UL << e; }
// Events that end an object. fscache_initialise_object checks for them before any lookup, and
// fscache_kill_object holds them back as a group while operations or children remain.
constexpr unsigned long FSCACHE_OBJECT_DEATH_EVENTS =
    ev(FSCACHE_OBJECT_EV_WITHDRAW) | ev(FSCACHE_OBJECT_EV_RETIRE) | ev(FSCACHE_OBJECT_EV_RELEASE) |
    ev(FSCACHE_OBJECT_EV_ERROR);

// Transitions by the highest pending event: NO_CHANGE stays put, UNSUPPORTED
// is a contract breach.
constexpr unsigned NO_CHANGE = FSCACHE_OBJECT__NSTATES;
constexpr unsigned UNSUPPORTED = FSCACHE_OBJECT__NSTATES + 1;

// by_event gives the next state for the highest pending event number; no_event is used when
// nothing unmasked is pending.
struct transition_table {
    unsigned by_event[FSCACHE_OBJECT_EV__NEVENTS];
    unsigned no_event;
};

// Used in both lookup states. Slots 4 to 7 lead to LC_DYING, not DYING, because the lookup must
// still be completed and the operation counted on the parent given back. With nothing pending the
// state stays, which also preserves one the lookup itself has just set.
constexpr transition_table lookup_table = {
    {NO_CHANGE, UNSUPPORTED, FSCACHE_OBJECT_INVALIDATING, UNSUPPORTED, FSCACHE_OBJECT_LC_DYING,
     FSCACHE_OBJECT_LC_DYING, FSCACHE_OBJECT_LC_DYING, FSCACHE_OBJECT_LC_DYING},
    NO_CHANGE,
};
// With no event pending the object settles in ACTIVE, whether it came from AVAILABLE, INVALIDATING
// or UPDATING.
constexpr transition_table active_table = {
    {UNSUPPORTED, FSCACHE_OBJECT_UPDATING, FSCACHE_OBJECT_INVALIDATING, UNSUPPORTED, FSCACHE_OBJECT_DYING,
     FSCACHE_OBJECT_DYING, FSCACHE_OBJECT_DYING, FSCACHE_OBJECT_DYING},
    FSCACHE_OBJECT_ACTIVE,
};
// Slot 3 goes back to DYING, so that fscache_kill_object looks at the counts again; slots 4 to 7
// choose how the object leaves. Without an event a dying object waits where it is.
constexpr transition_table terminal_table = {
    {UNSUPPORTED, UNSUPPORTED, UNSUPPORTED, FSCACHE_OBJECT_DYING, FSCACHE_OBJECT_WITHDRAWING,
     FSCACHE_OBJECT_RELEASING, FSCACHE_OBJECT_RECYCLING, FSCACHE_OBJECT_WITHDRAWING},
    NO_CHANGE,
};
// The tables spell out eight slots. A ninth event would find its slot zero-initialised, and zero
// is a real state number, not NO_CHANGE.
static_assert(FSCACHE_OBJECT_EV__NEVENTS == 8);

// The event is recorded even when the mask hides it, and then waits until the mask opens. True
// means that this call found the bit clear and unmasked and asked for a turn; raising the same
// event again before it is cleared queues nothing.
extern "C" bool fscache_raise_event(fscache_object* object, unsigned event)
{
    if (!test_and_set_bit(event, &object->events) && test_bit(event, &object->event_mask)) {
        fscache_enqueue_object(object);
        return true;
    }
    return false;
}

// Takes the object lock, so steps that already hold it write the state directly instead.
static void fscache_set_state(fscache_object* object, fscache_object_state state)
{
    spin_lock_guard g(&object->lock);
    object->state = state;
}

static void fscache_apply_table(fscache_object* object, const transition_table& table)
{
    unsigned long pending = object->events & object->event_mask;
    unsigned next = table.no_event;
    int event = -1;
    if (pending) {
        // fls counts from 1: pending 0x24 gives 6, hence event 5. Event 2 stays set for a later
        // turn.
        event = fls(pending) - 1;
        next = table.by_event[event];
    }
    // Returning here keeps UNSUPPORTED, which lies past the last state, from being stored and
    // later used as an index into the names.
    if (next == UNSUPPORTED) {
        printk(KERN_ERR "FS-Cache: Unsupported event %d [%lx/%lx] in state %s\n", event, object->events,
               object->event_mask, fscache_object_states[object->state]);
        ASSERTCMP(next, !=, UNSUPPORTED);
        return;
    }
    if (next != NO_CHANGE)
        fscache_set_state(object, (fscache_object_state)next);
}

// Each queued turn owns one reference, taken here and dropped at the end of
// fscache_object_work_func. If the back end refuses it, nothing is queued.
extern "C" void fscache_enqueue_object(fscache_object* object)
{
    if (!object->cache->ops->grab_object(object))
        return;
    if (queue_work(fscache_object_wq, &object->work)) {
        // The sleepers wait for congestion to begin, not for room in the queue.
        if (workqueue_congested(smp_processor_id(), fscache_object_wq))
            wake_up(fscache_object_cong_wait_of(smp_processor_id()));
    } else {
        // The item was already queued and that entry has its own reference, so this one goes back.
        object->cache->ops->put_object(object);
    }
}

// Returns true at once if the queue is congested already. Otherwise it sleeps until woken or until
// *timeoutp runs out, and writes the time left back for a further wait.
extern "C" bool fscache_object_sleep_till_congested(long* timeoutp)
{
    if (workqueue_congested(smp_processor_id(), fscache_object_wq))
        return true;
    wait_queue_head* cong_wq = fscache_object_cong_wait_of(smp_processor_id());
    DEFINE_WAIT(wait);
    // The caller has set the task state it wants to sleep in.
    add_wait_queue_exclusive(cong_wq, &wait);
    // Tested again after joining the wait queue: congestion that began just before the joining
    // would have woken nobody, and the thread would sleep through it.
    if (!workqueue_congested(smp_processor_id(), fscache_object_wq))
        *timeoutp = schedule_timeout(*timeoutp);
    finish_wait(cong_wq, &wait);
    return workqueue_congested(smp_processor_id(), fscache_object_wq);
}

// Queues the children that fscache_initialise_object parked here. It serves a parent that became
// available as well as a dying one, since each child runs its INIT step again and judges the
// parent anew.
static void fscache_enqueue_dependents(fscache_object* object)
{
    spin_lock_guard g(&object->lock);
    while (!list_empty(&object->dependents)) {
        fscache_object* dep = list_first_entry(&object->dependents, fscache_object, dep_link);
        list_del_init(&dep->dep_link);
        fscache_enqueue_object(dep);
        dep->cache->ops->put_object(dep);
        // The lock may be let go here, so the loop reads the list head again and keeps no pointer
        // to the next entry.
        if (!list_empty(&object->dependents))
            __cond_resched_lock(&object->lock);
    }
}

// A child's lookup counted as an operation on its parent; this ends it.
static void fscache_done_parent_op(fscache_object* object)
{
    fscache_object* parent = object->parent;
    if (!parent)
        return;
    spin_lock_guard g(&parent->lock);
    parent->n_ops--;
    parent->n_obj_ops--;
    // Gives a dying parent another turn; fscache_kill_object unmasks CLEARED while operations or
    // children remain.
    if (parent->n_ops == 0)
        fscache_raise_event(parent, FSCACHE_OBJECT_EV_CLEARED);
}

// The object either starts its lookup, parks on a parent that is not available yet, or gets an
// event that ends it. In the last case the state is still INIT: the pending event brings another
// turn, whose death test then moves the object to ABORT_INIT.
static void fscache_initialise_object(fscache_object* object)
{
    object->event_mask = FSCACHE_OBJECT_EVENTS_MASK & ~ev(FSCACHE_OBJECT_EV_CLEARED);
    if (object->events & FSCACHE_OBJECT_DEATH_EVENTS) {
        fscache_set_state(object, FSCACHE_OBJECT_ABORT_INIT);
        return;
    }

    fscache_cookie* cookie = object->cookie;
    if (!cookie) {
        set_bit(FSCACHE_OBJECT_EV_WITHDRAW, &object->events);
        return;
    }
    // Cookie locks come before object locks, and within each pair the child's before the parent's.
    // Other paths here nest the same way, so a changed order could deadlock.
    spin_lock(&cookie->lock);
    spin_lock(&cookie->parent->lock);
    fscache_object* parent = object->parent;
    if (!parent) {
        set_bit(FSCACHE_OBJECT_EV_WITHDRAW, &object->events);
    } else {
        spin_lock(&object->lock);
        spin_lock(&parent->lock);
        if (parent->state >= FSCACHE_OBJECT_DYING) {
            set_bit(FSCACHE_OBJECT_EV_WITHDRAW, &object->events);
        } else if (parent->state < FSCACHE_OBJECT_AVAILABLE) {
            // Wait for the parent's lookup; it queues us again when done,
            // handing back the reference the dependents list holds.  An
            // object the back end will not pin cannot wait there: it dies,
            // and the parent is still set going so that it is not left
            // unqueued for good.
            if (list_empty(&object->dep_link)) {
                // An object still linked was parked by an earlier turn and needs neither a second
                // entry nor a second reference.
                if (object->cache->ops->grab_object(object))
                    list_add(&object->dep_link, &parent->dependents);
                else
                    set_bit(FSCACHE_OBJECT_EV_ERROR, &object->events);
                if (parent->state == FSCACHE_OBJECT_INIT)
                    fscache_enqueue_object(parent);
            }
        } else {
            // Counts the coming lookup as an operation on the parent, so that a dying parent waits
            // for it. fscache_done_parent_op takes both counts back.
            parent->n_ops++;
            parent->n_obj_ops++;
            object->lookup_jif = jiffies;
            object->state = FSCACHE_OBJECT_LOOKING_UP;
            // The work function queues a further turn only for an unmasked event, so without this
            // bit the lookup might not start.
            set_bit(FSCACHE_OBJECT_EV_REQUEUE, &object->events);
        }
        spin_unlock(&parent->lock);
        spin_unlock(&object->lock);
    }
    spin_unlock(&cookie->parent->lock);
    spin_unlock(&cookie->lock);
}

// Makes one lookup attempt. Only -ETIMEDOUT is acted on among the return values, by asking for
// another turn; the moves to CREATING and AVAILABLE are made by fscache_object_lookup_negative and
// fscache_obtained_object.
static void fscache_lookup_object(fscache_object* object)
{
    fscache_object* parent = object->parent;
    if (!ASSERT(parent) || !ASSERTCMP(parent->n_ops, >, 0) || !ASSERTCMP(parent->n_obj_ops, >, 0) ||
        !ASSERTCMP(parent->state, >=, FSCACHE_OBJECT_AVAILABLE)) {
        set_bit(FSCACHE_OBJECT_EV_ERROR, &object->events);
        return;
    }
    if (parent->state >= FSCACHE_OBJECT_DYING || fscache_cache_is_broken(object)) {
        set_bit(FSCACHE_OBJECT_EV_WITHDRAW, &object->events);
        return;
    }
    int ret = object->cache->ops->lookup_object(object);
    if (test_bit(FSCACHE_OBJECT_EV_ERROR, &object->events) && object->cookie)
        set_bit(FSCACHE_COOKIE_UNAVAILABLE, &object->cookie->flags);
    if (ret == -ETIMEDOUT)
        set_bit(FSCACHE_OBJECT_EV_REQUEUE, &object->events);
}

// Moves LOOKING_UP to CREATING. A repeated call in CREATING changes nothing, and any other state
// trips the assertion.
extern "C" void fscache_object_lookup_negative(fscache_object* object)
{
    fscache_cookie* cookie = object->cookie;
    if (object->state == FSCACHE_OBJECT_LOOKING_UP) {
        fscache_set_state(object, FSCACHE_OBJECT_CREATING);
        if (cookie) {
            // Both flags go up before LOOKING_UP is cleared, so a woken reader already sees that
            // there is no data yet.
            set_bit(FSCACHE_COOKIE_PENDING_FILL, &cookie->flags);
            set_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
            fscache_clear_and_wake(cookie, FSCACHE_COOKIE_LOOKING_UP);
        }
        set_bit(FSCACHE_OBJECT_EV_REQUEUE, &object->events);
    } else {
        ASSERTCMP(object->state, ==, FSCACHE_OBJECT_CREATING);
    }
}

// Ends the lookup from either lookup state. Coming from LOOKING_UP, NO_DATA_YET is cleared so that
// reads can go to the cache; coming from CREATING it stays set, as the new object holds nothing
// yet.
extern "C" void fscache_obtained_object(fscache_object* object)
{
    fscache_cookie* cookie = object->cookie;
    if (object->state == FSCACHE_OBJECT_LOOKING_UP) {
        if (cookie)
            clear_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
        fscache_set_state(object, FSCACHE_OBJECT_AVAILABLE);
        if (cookie)
            fscache_clear_and_wake(cookie, FSCACHE_COOKIE_LOOKING_UP);
    } else if (object->state == FSCACHE_OBJECT_CREATING) {
        fscache_set_state(object, FSCACHE_OBJECT_AVAILABLE);
    } else {
        ASSERTCMP(object->state, ==, FSCACHE_OBJECT_CREATING);
        return;
    }
    set_bit(FSCACHE_OBJECT_EV_REQUEUE, &object->events);
    if (cookie)
        fscache_clear_and_wake(cookie, FSCACHE_COOKIE_CREATING);
}

// Without a cookie or a check_aux hook there is nothing to compare, and the answer is OKAY. A
// result outside the three known ones counts as OBSOLETE, so data is not kept on an unclear
// answer.
extern "C" fscache_checkaux fscache_check_aux(fscache_object* object, const void* data, uint16_t datalen)
{
    const fscache_cookie_def* def = object->cookie ? object->cookie->def : nullptr;
    if (!def || !def->check_aux)
        return FSCACHE_CHECKAUX_OKAY;
    fscache_checkaux result = def->check_aux(object->cookie->netfs_data, data, datalen);
    switch (result) {
    case FSCACHE_CHECKAUX_OKAY:
    case FSCACHE_CHECKAUX_NEEDS_UPDATE:
    case FSCACHE_CHECKAUX_OBSOLETE:
        return result;
    }
    ASSERTCMP((unsigned)result, <=, FSCACHE_CHECKAUX_OBSOLETE);
    return FSCACHE_CHECKAUX_OBSOLETE;
}

// First turn after the lookup. Operations submitted during CREATING were only queued, so they are
// started here; then the parked children are set going.
static void fscache_object_available(fscache_object* object)
{
    spin_lock(&object->lock);
    if (object->cookie)
        fscache_clear_and_wake(object->cookie, FSCACHE_COOKIE_CREATING);
    fscache_done_parent_op(object);
    if (object->n_in_progress == 0) {
        if (object->n_ops > 0) {
            ASSERTCMP(object->n_ops, >=, object->n_obj_ops);
            fscache_start_operations(object);
        } else {
            ASSERT(list_empty(&object->pending_ops));
        }
    }
    spin_unlock(&object->lock);
    object->cache->ops->lookup_complete(object);
    fscache_enqueue_dependents(object);
}

static void fscache_invalidate_object(fscache_object* object)
{
    // Cleared before the work, so that an invalidation raised meanwhile sets the bit again and
    // gets its own pass.
    clear_bit(FSCACHE_OBJECT_EV_INVALIDATE, &object->events);
    fscache_cookie* cookie = object->cookie;
    if (cookie)
        fscache_invalidate_writes(cookie);
    clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
    fscache_cancel_all_ops(object);

    fscache_operation* op = (fscache_operation*)kzalloc(sizeof(*op), GFP_KERNEL);
    bool ok = false;
    if (op && cookie) {
        fscache_operation_init(op, object->cache->ops->invalidate_object, nullptr);
        op->flags = FSCACHE_OP_ASYNC | (1UL << FSCACHE_OP_EXCLUSIVE);
        spin_lock(&cookie->lock);
        ok = fscache_submit_exclusive_op(object, op) == 0;
        spin_unlock(&cookie->lock);
        // Drops the creator's reference whether or not the submission worked; a queued or running
        // operation holds another.
        fscache_put_operation(op);
        if (ok) {
            // Requests may come in again although the invalidation may not have finished, because
            // fscache_submit_op queues them behind an exclusive operation.
            set_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
            fscache_clear_and_wake(cookie, FSCACHE_COOKIE_INVALIDATING);
        }
    } else {
        kfree(op);
    }
    if (!ok)
        fscache_raise_event(object, FSCACHE_OBJECT_EV_ERROR);
    // Sends the object through UPDATING on its way back to ACTIVE, unless a higher event is
    // pending.
    fscache_raise_event(object, FSCACHE_OBJECT_EV_UPDATE);
}

// The cookie must be detached by now. One reference is given back at the end, and the caller may
// still set the state afterwards only because the running turn holds its own.
static void fscache_drop_object(fscache_object* object)
{
    fscache_cache* cache = object->cache;
    ASSERT(!object->cookie);

    spin_lock(&cache->object_list_lock);
    list_del_init(&object->cache_link);
    spin_unlock(&cache->object_list_lock);
    // Woken after the unlinking, so a waiter that looks at the list no longer finds this object.
    wake_up_all(&fscache_cache_cleared_wq);

    cache->ops->drop_object(object);

    if (fscache_object* parent = object->parent) {
        spin_lock(&parent->lock);
        parent->n_children--;
        if (parent->n_children == 0)
            fscache_raise_event(parent, FSCACHE_OBJECT_EV_CLEARED);
        spin_unlock(&parent->lock);
        object->parent = nullptr;
    }
    cache->ops->put_object(object);
}

// While operations or children remain, CLEARED is let through and death events are held back. With
// n_children at 2, a withdrawal stays recorded but unseen until the second child is dropped and
// CLEARED brings the object back here. With both counts at zero the mask is swapped, and the held
// event picks the final state.
static void fscache_kill_object(fscache_object* object)
{
    // Cleared before the counts are read: a count that reaches zero later raises it anew, whereas
    // clearing afterwards could wipe out that signal.
    clear_bit(FSCACHE_OBJECT_EV_CLEARED, &object->events);
    spin_lock(&object->lock);
    if (object->n_ops == 0 && object->n_children == 0) {
        object->event_mask &= ~ev(FSCACHE_OBJECT_EV_CLEARED);
        object->event_mask |= FSCACHE_OBJECT_DEATH_EVENTS;
    } else {
        object->event_mask &= ~FSCACHE_OBJECT_DEATH_EVENTS;
        object->event_mask |= ev(FSCACHE_OBJECT_EV_CLEARED);
    }
    spin_unlock(&object->lock);
    // Parked children will find a dying parent and withdraw. The lock is released first because
    // the callee takes it.
    fscache_enqueue_dependents(object);
    spin_lock(&object->lock);
    fscache_start_operations(object);
    spin_unlock(&object->lock);
}

// Detaches a withdrawn object from its cookie, then drops it.
static void fscache_withdraw_object(fscache_object* object)
{
    // Without this the event that led here would still be pending when terminal_table is applied
    // after the drop, and would move the object out of DEAD again.
    object->event_mask &= ~FSCACHE_OBJECT_DEATH_EVENTS;

    spin_lock(&object->lock);
    fscache_cookie* cookie = object->cookie;
    // Pins the cookie while no lock is held. The cookie lock has to be taken before the object
    // lock, so the latter must be let go first.
    if (cookie)
        atomic_inc(&cookie->usage);
    spin_unlock(&object->lock);

    if (cookie) {
        bool detached = false;
        spin_lock(&cookie->lock);
        spin_lock(&object->lock);
        // The object may have been detached in the gap, and then the reference that went with the
        // link is not ours to drop.
        if (object->cookie == cookie) {
            hlist_del_init(&object->cookie_link);
            object->cookie = nullptr;
            fscache_clear_and_wake(cookie, FSCACHE_COOKIE_INVALIDATING);
            detached = true;
        }
        spin_unlock(&object->lock);
        spin_unlock(&cookie->lock);
        if (detached)
            fscache_cookie_put(cookie);
        fscache_cookie_put(cookie);
    }
    fscache_drop_object(object);
}

// Runs the work of one state and mostly leaves the next state to a table, to be acted on in a
// later turn. LC_DYING is the exception: it falls into DYING within the same turn.
static void fscache_object_step(fscache_object* object)
{
    switch (object->state) {
    case FSCACHE_OBJECT_INIT:
        fscache_initialise_object(object);
        return;
    case FSCACHE_OBJECT_LOOKING_UP:
    case FSCACHE_OBJECT_CREATING:
        fscache_lookup_object(object);
        fscache_apply_table(object, lookup_table);
        return;
    case FSCACHE_OBJECT_AVAILABLE:
        fscache_object_available(object);
        fscache_apply_table(object, active_table);
        return;
    case FSCACHE_OBJECT_ACTIVE:
        fscache_apply_table(object, active_table);
        return;
    case FSCACHE_OBJECT_INVALIDATING:
        fscache_invalidate_object(object);
        fscache_apply_table(object, active_table);
        return;
    case FSCACHE_OBJECT_UPDATING:
        // Cleared first, so that an update raised while the back end is busy is not lost.
        clear_bit(FSCACHE_OBJECT_EV_UPDATE, &object->events);
        object->cache->ops->update_object(object);
        fscache_apply_table(object, active_table);
        return;
    case FSCACHE_OBJECT_LC_DYING:
        object->event_mask &= ~ev(FSCACHE_OBJECT_EV_UPDATE);
        object->cache->ops->lookup_complete(object);
        spin_lock(&object->lock);
        object->state = FSCACHE_OBJECT_DYING;
        if (object->cookie) {
            fscache_clear_and_wake(object->cookie, FSCACHE_COOKIE_LOOKING_UP);
            fscache_clear_and_wake(object->cookie, FSCACHE_COOKIE_CREATING);
        }
        spin_unlock(&object->lock);
        fscache_done_parent_op(object);
        [[fallthrough]];
    case FSCACHE_OBJECT_DYING:
        fscache_kill_object(object);
        fscache_apply_table(object, terminal_table);
        return;
    // No lookup was started, so unlike LC_DYING there is no lookup_complete call and no operation
    // on the parent to give back.
    case FSCACHE_OBJECT_ABORT_INIT:
        object->event_mask &= ~ev(FSCACHE_OBJECT_EV_UPDATE);
        spin_lock(&object->lock);
        if (object->parent && !list_empty(&object->dep_link)) {
            spin_lock(&object->parent->lock);
            list_del_init(&object->dep_link);
            spin_unlock(&object->parent->lock);
            object->cache->ops->put_object(object);
        }
        object->state = FSCACHE_OBJECT_DYING;
        // The lookup will never happen: readers waiting for it must not
        // wait for good.
        if (object->cookie) {
            fscache_clear_and_wake(object->cookie, FSCACHE_COOKIE_LOOKING_UP);
            fscache_clear_and_wake(object->cookie, FSCACHE_COOKIE_CREATING);
        }
        spin_unlock(&object->lock);
        fscache_kill_object(object);
        fscache_apply_table(object, terminal_table);
        return;
    case FSCACHE_OBJECT_RELEASING:
    case FSCACHE_OBJECT_RECYCLING:
        // Masked for the same reason as in fscache_withdraw_object. These two states do no
        // detaching, so the cookie must be gone before they are reached.
        object->event_mask &= ~FSCACHE_OBJECT_DEATH_EVENTS;
        fscache_drop_object(object);
        fscache_set_state(object, FSCACHE_OBJECT_DEAD);
        fscache_apply_table(object, terminal_table);
        return;
    case FSCACHE_OBJECT_WITHDRAWING:
        fscache_withdraw_object(object);
        fscache_set_state(object, FSCACHE_OBJECT_DEAD);
        fscache_apply_table(object, terminal_table);
        return;
    case FSCACHE_OBJECT_DEAD:
        printk(KERN_ERR "FS-Cache: Unexpected event in dead state %lx\n", object->events & object->event_mask);
        ASSERTCMP(object->state, !=, FSCACHE_OBJECT_DEAD);
        return;
    default:
        printk(KERN_ERR "FS-Cache: Unknown object state %u\n", (unsigned)object->state);
        ASSERTCMP(object->state, <, FSCACHE_OBJECT__NSTATES);
        return;
    }
}

extern "C" void fscache_object_work_func(work_struct* work)
{
    fscache_object* object = container_of(work, fscache_object, work);
    fscache_object_step(object);
    // A dead object is past its drop; only the queue's reference holds it.
    if (object->state != FSCACHE_OBJECT_DEAD && (object->events & object->event_mask))
        fscache_enqueue_object(object);
    // Cleared only after the test above has used it. A work item does not run alongside itself, so
    // the next turn cannot begin before this line and finds the bit down.
    clear_bit(FSCACHE_OBJECT_EV_REQUEUE, &object->events);
    object->cache->ops->put_object(object);
}

extern "C" void fscache_object_init(fscache_object* object, fscache_cookie* cookie, fscache_cache* cache)
{
    atomic_inc(&cache->object_count);
    object->state = FSCACHE_OBJECT_INIT;
    spin_lock_init(&object->lock);
    INIT_LIST_HEAD(&object->cache_link);
    INIT_HLIST_NODE(&object->cookie_link);
    INIT_WORK(&object->work, fscache_object_work_func);
    INIT_LIST_HEAD(&object->dependents);
    INIT_LIST_HEAD(&object->dep_link);
    INIT_LIST_HEAD(&object->pending_ops);
    object->n_children = 0;
    object->n_ops = object->n_in_progress = object->n_exclusive = 0;
    object->n_obj_ops = 0;
    atomic_set(&object->n_reads, 0);
    // With an empty mask, events raised before the first turn are recorded but queue nothing;
    // fscache_initialise_object then opens the mask and finds them.
    object->events = object->event_mask = 0;
    object->flags = 0;
    object->store_limit = 0;
    object->store_limit_l = 0;
    object->cache = cache;
    object->cookie = cookie;
    object->parent = nullptr;
}

// Pairs with the count taken in fscache_object_init.
extern "C" void fscache_object_destroyed(fscache_cache* cache)
{
    if (atomic_dec_and_test(&cache->object_count))
        wake_up_all(&fscache_cache_cleared_wq);
}
