// Reference-counted lists.  Deleting a node marks it dead and drops the
// list's reference; the node leaves the list when its count reaches zero,
// which may happen in a walker's next step.  The owner's get and put
// callbacks pin the record around each node for as long as it is listed.
#include <drelm/bug.h>
#include <drelm/klist.h>
#include <drelm/sched.h>

// The warnings cite fixed places, whatever the layout of this file.
#define KLIST_WARN_ON(cond, line)                                             \
    do {                                                                      \
        if (unlikely(cond))                                                   \
            warn_slowpath_null("lib/klist.cpp", line);                        \
    } while (0)

#define KNODE_DEAD 1lu
#define KNODE_KLIST_MASK ~KNODE_DEAD

static klist* knode_klist(klist_node* knode)
{
    return (klist*)((unsigned long)knode->n_klist & KNODE_KLIST_MASK);
}

static bool knode_dead(klist_node* knode) { return (unsigned long)knode->n_klist & KNODE_DEAD; }

static void knode_set_klist(klist_node* knode, klist* k)
{
    knode->n_klist = k;
    // A new owner never carries the dead flag.
    KLIST_WARN_ON(knode_dead(knode), 63);
}

static void knode_kill(klist_node* knode)
{
    // Deleting a node twice is a caller error.
    KLIST_WARN_ON(knode_dead(knode), 69);
    *(unsigned long*)&knode->n_klist |= KNODE_DEAD;
}

extern "C" void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

static void klist_node_init(klist* k, klist_node* n)
{
    INIT_LIST_HEAD(&n->n_node);
    kref_init(&n->n_ref);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

extern "C" void klist_add_head(klist_node* n, klist* k)
{
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

extern "C" void klist_add_tail(klist_node* n, klist* k)
{
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

extern "C" void klist_add_after(klist_node* n, klist_node* pos)
{
    klist* k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
    spin_unlock(&k->k_lock);
}

extern "C" void klist_add_before(klist_node* n, klist_node* pos)
{
    klist* k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
    spin_unlock(&k->k_lock);
}

// Removal waiters, one global list: a waiter is woken when its node leaves
// its list.
struct klist_waiter {
    list_head list;
    klist_node* node;
    task_struct* process;
    int woken;
};

static DEFINE_SPINLOCK(klist_remove_lock);
static LIST_HEAD(klist_remove_waiters);

// The count reached zero: the node leaves the list and its waiters wake.
// Called with the list's lock held.
static void klist_release(klist_node* n)
{
    // Only a deleted node may reach zero.
    KLIST_WARN_ON(!knode_dead(n), 189);
    list_del(&n->n_node);
    // The node has left its list before any remover wakes: a remover that
    // returns may look at it or free it at once.
    n->n_klist = nullptr;
    spin_lock(&klist_remove_lock);
    list_head* pos = klist_remove_waiters.next;
    while (pos != &klist_remove_waiters) {
        klist_waiter* waiter = container_of(pos, klist_waiter, list);
        pos = pos->next;
        if (waiter->node != n)
            continue;
        list_del(&waiter->list);
        waiter->woken = 1;
        smp_mb();
        wake_up_process(waiter->process);
    }
    spin_unlock(&klist_remove_lock);
}

// Drops one reference under the list's lock; true when the node was
// released (the caller then runs the put callback outside the lock).
static bool klist_dec_locked(klist_node* n)
{
    if (atomic_dec_return(&n->n_ref.refcount) == 0) {
        klist_release(n);
        return true;
    }
    return false;
}

static void klist_put(klist_node* n, bool kill)
{
    klist* k = knode_klist(n);
    void (*put)(klist_node*) = k->put;

    spin_lock(&k->k_lock);
    if (kill)
        knode_kill(n);
    if (!klist_dec_locked(n))
        put = nullptr;
    spin_unlock(&k->k_lock);
    if (put)
        put(n);
}

extern "C" void klist_del(klist_node* n) { klist_put(n, true); }

extern "C" void klist_remove(klist_node* n)
{
    klist_waiter waiter;
    waiter.node = n;
    waiter.process = current;
    waiter.woken = 0;
    spin_lock(&klist_remove_lock);
    list_add(&waiter.list, &klist_remove_waiters);
    spin_unlock(&klist_remove_lock);

    klist_del(n);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (waiter.woken)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

extern "C" int klist_node_attached(klist_node* n) { return n->n_klist != nullptr; }

extern "C" void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n)
{
    i->i_klist = k;
    i->i_cur = n;
    if (n)
        kref_get(&n->n_ref);
}

extern "C" void klist_iter_init(klist* k, klist_iter* i) { klist_iter_init_node(k, i, nullptr); }

extern "C" void klist_iter_exit(klist_iter* i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

static klist_node* to_klist_node(list_head* n) { return container_of(n, klist_node, n_node); }

extern "C" klist_node* klist_next(klist_iter* i)
{
    void (*put)(klist_node*) = i->i_klist->put;
    klist_node* last = i->i_cur;
    klist_node* next;

    spin_lock(&i->i_klist->k_lock);
    if (last) {
        next = to_klist_node(last->n_node.next);
        if (!klist_dec_locked(last))
            put = nullptr;
    } else {
        next = to_klist_node(i->i_klist->k_list.next);
    }

    i->i_cur = nullptr;
    while (&next->n_node != &i->i_klist->k_list) {
        if (!knode_dead(next)) {
            kref_get(&next->n_ref);
            i->i_cur = next;
            break;
        }
        next = to_klist_node(next->n_node.next);
    }
    spin_unlock(&i->i_klist->k_lock);

    if (put && last)
        put(last);
    return i->i_cur;
}
