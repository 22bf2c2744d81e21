// Lock-less singly linked lists.  Any number of producers, in any context,
// may push concurrently with at most one consumer popping single nodes;
// taking the whole list at once is always safe.
#pragma once

#include <drelm/compiler.h>
#include <asm/atomic.h>

extern "C" {
struct llist_node {
    llist_node* next;
};

struct llist_head {
    llist_node* first;
};

bool llist_add_batch(llist_node* new_first, llist_node* new_last, llist_head* head);
llist_node* llist_del_first(llist_head* head);
}

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(llist_head* list) { list->first = nullptr; }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)

#define llist_for_each_entry(pos, node, member)                               \
    for ((pos) = llist_entry((node), __typeof__(*(pos)), member);             \
         &(pos)->member != nullptr;                                           \
         (pos) = llist_entry((pos)->member.next, __typeof__(*(pos)), member))

static inline bool llist_empty(const llist_head* head) { return READ_ONCE(head->first) == nullptr; }

static inline llist_node* llist_next(llist_node* node) { return node->next; }

// Returns whether the list was empty before.
static inline bool llist_add(llist_node* new_node, llist_head* head)
{
    return llist_add_batch(new_node, new_node, head);
}

static inline llist_node* llist_del_all(llist_head* head) { return xchg(&head->first, (llist_node*)nullptr); }
