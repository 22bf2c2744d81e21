// Red-black trees: the node and root records that other records embed.
// The owner links a new node at the leaf position its key calls for, then
// rebalances with rb_insert_color; nothing here allocates or locks.
#pragma once

#include <drelm/compiler.h>

extern "C" {
// The parent's address with the colour in bit 0 (0 red, 1 black).  A node
// in no tree has this word equal to its own address.
struct rb_node {
    unsigned long __rb_parent_color;
    rb_node* rb_right;
    rb_node* rb_left;
} __aligned(sizeof(long));

struct rb_root {
    rb_node* rb_node;
};

void rb_insert_color(rb_node* node, rb_root* root);
void rb_erase(rb_node* node, rb_root* root);
rb_node* rb_next(const rb_node* node);
rb_node* rb_prev(const rb_node* node);
rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
void rb_replace_node(rb_node* victim, rb_node* n, rb_root* root);
}

#define RB_ROOT {nullptr}
#define rb_parent(r) ((rb_node*)((r)->__rb_parent_color & ~3))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define RB_EMPTY_ROOT(root) ((root)->rb_node == nullptr)
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

// Makes node a red leaf in the child field *rb_link of parent (or the root).
static inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *rb_link = node;
}
