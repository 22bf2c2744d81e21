// Red-black trees whose nodes carry a value computed from their subtree.
// The owner supplies three callbacks; the tree calls them whenever a
// rotation or an erase changes a subtree.
#pragma once

#include <drelm/rbtree.h>

extern "C" {
struct rb_augment_callbacks {
    // Recomputes the value from node up to, not including, stop (NULL: the root).
    void (*propagate)(rb_node* node, rb_node* stop);
    // Gives new the value of old.
    void (*copy)(rb_node* old, rb_node* n);
    // After a rotation in which new took old's place.
    void (*rotate)(rb_node* old, rb_node* n);
};

void __rb_insert_augmented(rb_node* node, rb_root* root, void (*augment_rotate)(rb_node* old, rb_node* n));
void __rb_erase_color(rb_node* parent, rb_root* root, void (*augment_rotate)(rb_node* old, rb_node* n));
}

#define RB_RED 0
#define RB_BLACK 1

#define __rb_parent(pc) ((rb_node*)((pc) & ~3))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(rb_node* rb, rb_node* p)
{
    rb->__rb_parent_color = rb_color(rb) | (unsigned long)p;
}

static inline void rb_set_parent_color(rb_node* rb, rb_node* p, int color)
{
    rb->__rb_parent_color = (unsigned long)p | color;
}

static inline void __rb_change_child(rb_node* old, rb_node* n, rb_node* parent, rb_root* root)
{
    if (parent) {
        if (parent->rb_left == old)
            parent->rb_left = n;
        else
            parent->rb_right = n;
    } else {
        root->rb_node = n;
    }
}

static inline void rb_insert_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

// Unlinks node and returns the parent where rebalancing must start, or NULL
// when the tree is already balanced.
static __always_inline rb_node* __rb_erase_augmented(rb_node* node, rb_root* root,
                                                     const rb_augment_callbacks* augment)
{
    rb_node* child = node->rb_right;
    rb_node* tmp = node->rb_left;
    rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // At most one (red) child, which takes node's place and colour.
        pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        tmp->__rb_parent_color = pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // Two children: the successor, leftmost of the right subtree, takes
        // node's place.
        rb_node *successor = child, *child2;
        tmp = child->rb_left;
        if (!tmp) {
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            parent->rb_left = child2 = successor->rb_right;
            successor->rb_right = child;
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }

        successor->rb_left = tmp = node->rb_left;
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);
        if (child2) {
            successor->__rb_parent_color = pc;
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            unsigned long pc2 = successor->__rb_parent_color;
            successor->__rb_parent_color = pc;
            rebalance = __rb_is_black(pc2) ? parent : nullptr;
        }
        tmp = successor;
    }

    augment->propagate(tmp, nullptr);
    return rebalance;
}

static __always_inline void rb_erase_augmented(rb_node* node, rb_root* root,
                                               const rb_augment_callbacks* augment)
{
    rb_node* rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}

// Defines the three callbacks for a value `rbaugmented` of type rbtype in
// struct rbstruct (embedding rb_node rbfield), recomputed by rbcompute.
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute) \
    static inline void rbname##_propagate(rb_node* rb, rb_node* stop)                          \
    {                                                                                           \
        while (rb != stop) {                                                                    \
            rbstruct* node = rb_entry(rb, rbstruct, rbfield);                                   \
            rbtype augmented = rbcompute(node);                                                 \
            if (node->rbaugmented == augmented)                                                 \
                break;                                                                          \
            node->rbaugmented = augmented;                                                      \
            rb = rb_parent(&node->rbfield);                                                     \
        }                                                                                       \
    }                                                                                           \
    static inline void rbname##_copy(rb_node* rb_old, rb_node* rb_new)                         \
    {                                                                                           \
        rbstruct* old = rb_entry(rb_old, rbstruct, rbfield);                                    \
        rbstruct* n = rb_entry(rb_new, rbstruct, rbfield);                                      \
        n->rbaugmented = old->rbaugmented;                                                      \
    }                                                                                           \
    static void rbname##_rotate(rb_node* rb_old, rb_node* rb_new)                               \
    {                                                                                           \
        rbstruct* old = rb_entry(rb_old, rbstruct, rbfield);                                    \
        rbstruct* n = rb_entry(rb_new, rbstruct, rbfield);                                      \
        n->rbaugmented = old->rbaugmented;                                                      \
        old->rbaugmented = rbcompute(old);                                                      \
    }                                                                                           \
    rbstatic const rb_augment_callbacks rbname = {rbname##_propagate, rbname##_copy, rbname##_rotate}
