// List changes that lock-free readers under RCU may walk concurrently: a
// new node is fully linked before it becomes reachable, and a removed node
// keeps its forward link so that a reader standing on it can move on.
#pragma once

#include <drelm/list.h>
#include <drelm/rcupdate.h>

static inline void __list_add_rcu(list_head* item, list_head* prev, list_head* next)
{
    item->next = next;
    item->prev = prev;
    rcu_assign_pointer(prev->next, item);
    next->prev = item;
}
static inline void list_add_rcu(list_head* item, list_head* head) { __list_add_rcu(item, head, head->next); }
static inline void list_add_tail_rcu(list_head* item, list_head* head) { __list_add_rcu(item, head->prev, head); }

static inline void list_del_rcu(list_head* entry)
{
    __list_del(entry->prev, entry->next);
    entry->prev = LIST_POISON2;
}

// Puts item in old's place; readers see either the old entry or the new.
static inline void list_replace_rcu(list_head* old, list_head* item)
{
    item->next = old->next;
    item->prev = old->prev;
    rcu_assign_pointer(item->prev->next, item);
    item->next->prev = item;
    old->prev = LIST_POISON2;
}

static inline void hlist_add_head_rcu(hlist_node* n, hlist_head* h)
{
    hlist_node* first = h->first;
    n->next = first;
    n->pprev = &h->first;
    rcu_assign_pointer(h->first, n);
    if (first)
        first->pprev = &n->next;
}

static inline void hlist_add_before_rcu(hlist_node* n, hlist_node* next)
{
    n->pprev = next->pprev;
    n->next = next;
    rcu_assign_pointer(*n->pprev, n);
    next->pprev = &n->next;
}

static inline void hlist_add_behind_rcu(hlist_node* n, hlist_node* prev)
{
    n->next = prev->next;
    n->pprev = &prev->next;
    rcu_assign_pointer(prev->next, n);
    if (n->next)
        n->next->pprev = &n->next;
}

static inline void hlist_del_rcu(hlist_node* n)
{
    __hlist_del(n);
    n->pprev = (hlist_node**)LIST_POISON2;
}

static inline void hlist_del_init_rcu(hlist_node* n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        n->pprev = nullptr;
    }
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                            \
    for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);        \
         &pos->member != (head);                                              \
         pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

#define hlist_for_each_entry_rcu(pos, head, member)                           \
    for (pos = hlist_entry_safe(rcu_dereference((head)->first), __typeof__(*(pos)), member); \
         pos;                                                                 \
         pos = hlist_entry_safe(rcu_dereference((pos)->member.next), __typeof__(*(pos)), member))
