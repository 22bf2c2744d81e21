// Reference-counted lists: each node carries its own count, so a node can
// be deleted while others walk over it; it leaves the list when the last
// walker lets go of it.
#pragma once

#include <drelm/kref.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <asm/atomic.h>

extern "C" {
struct klist_node;

struct klist {
    spinlock_t k_lock;
    list_head k_list;
    void (*get)(klist_node* n);
    void (*put)(klist_node* n);
} __aligned(sizeof(void*));

// n_klist is the owner with bit 0 as the dead flag.
struct klist_node {
    void* n_klist;
    list_head n_node;
    kref n_ref;
};

struct klist_iter {
    klist* i_klist;
    klist_node* i_cur;
};

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_after(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
void klist_del(klist_node* n);
void klist_remove(klist_node* n);
int klist_node_attached(klist_node* n);
void klist_iter_init(klist* k, klist_iter* i);
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
void klist_iter_exit(klist_iter* i);
klist_node* klist_next(klist_iter* i);
}

#define KLIST_INIT(name, get, put)                                            \
    {__SPIN_LOCK_UNLOCKED((name).k_lock), LIST_HEAD_INIT((name).k_list), get, put}
