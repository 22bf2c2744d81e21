// Time-ordered queues: a red-black tree of nodes keyed by a ktime expiry,
// with the earliest node cached in the head.
#pragma once

#include <drelm/rbtree.h>
#include <drelm/ktime.h>

extern "C" {
struct timerqueue_node {
    rb_node node;
    ktime_t expires;
};

struct timerqueue_head {
    rb_root head;
    timerqueue_node* next;
};

void timerqueue_add(timerqueue_head* head, timerqueue_node* node);
void timerqueue_del(timerqueue_head* head, timerqueue_node* node);
timerqueue_node* timerqueue_iterate_next(timerqueue_node* node);
}

static inline timerqueue_node* timerqueue_getnext(timerqueue_head* head) { return head->next; }

static inline void timerqueue_init(timerqueue_node* node) { RB_CLEAR_NODE(&node->node); }

static inline void timerqueue_init_head(timerqueue_head* head)
{
    head->head = RB_ROOT;
    head->next = nullptr;
}
