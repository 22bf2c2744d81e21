// Red-black tree rebalancing and traversal.
//
// Invariants: the root is black; a red node has no red child; every path
// from a node down to a missing child passes the same number of black nodes.
#include <drelm/rbtree_augmented.h>

namespace {

rb_node* rb_red_parent(rb_node* red) { return reinterpret_cast<rb_node*>(red->__rb_parent_color); }

void rb_set_black(rb_node* rb) { rb->__rb_parent_color |= RB_BLACK; }

// new takes old's place and colour; old becomes new's child with `color`.
void __rb_rotate_set_parents(rb_node* old, rb_node* n, rb_root* root, int color)
{
    rb_node* parent = rb_parent(old);
    n->__rb_parent_color = old->__rb_parent_color;
    rb_set_parent_color(old, n, color);
    __rb_change_child(old, n, parent, root);
}

void dummy_propagate(rb_node*, rb_node*) {}
void dummy_copy(rb_node*, rb_node*) {}
void dummy_rotate(rb_node*, rb_node*) {}

constexpr rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

__always_inline void rb_insert(rb_node* node, rb_root* root, void (*augment_rotate)(rb_node* old, rb_node* n))
{
    rb_node* parent = rb_red_parent(node);

    for (;;) {
        if (!parent) {
            // The node is the root, which is black.
            rb_set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;

        // A red parent is never the root, so the grandparent exists.
        rb_node* gparent = rb_red_parent(parent);
        rb_node* tmp = gparent->rb_right;
        if (parent != tmp) {
            if (tmp && rb_is_red(tmp)) {
                // Red uncle: push the red up to the grandparent.
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_right;
            if (node == tmp) {
                // Inner grandchild: rotate left at the parent first.
                parent->rb_right = tmp = node->rb_left;
                node->rb_left = parent;
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_right;
            }
            // Rotate right at the grandparent.
            gparent->rb_left = tmp;
            parent->rb_right = gparent;
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            __rb_rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        } else {
            tmp = gparent->rb_left;
            if (tmp && rb_is_red(tmp)) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_left;
            if (node == tmp) {
                parent->rb_left = tmp = node->rb_right;
                node->rb_right = parent;
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_left;
            }
            gparent->rb_right = tmp;
            parent->rb_left = gparent;
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            __rb_rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        }
    }
}

// The missing black lies on node's side of parent (node is NULL at first).
__always_inline void rb_erase_color(rb_node* parent, rb_root* root,
                                    void (*augment_rotate)(rb_node* old, rb_node* n))
{
    rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

    for (;;) {
        sibling = parent->rb_right;
        if (node != sibling) {
            if (rb_is_red(sibling)) {
                // Red sibling: rotate left at the parent to get a black one.
                parent->rb_right = tmp1 = sibling->rb_left;
                sibling->rb_left = parent;
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                __rb_rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_right;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_left;
                if (!tmp2 || rb_is_black(tmp2)) {
                    // Both nephews black: recolour the sibling, move up.
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                // Near nephew red: rotate right at the sibling.
                sibling->rb_left = tmp1 = tmp2->rb_right;
                tmp2->rb_right = sibling;
                parent->rb_right = tmp2;
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            // Far nephew red: rotate left at the parent and recolour.
            parent->rb_right = tmp2 = sibling->rb_left;
            sibling->rb_left = parent;
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            __rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        } else {
            sibling = parent->rb_left;
            if (rb_is_red(sibling)) {
                parent->rb_left = tmp1 = sibling->rb_right;
                sibling->rb_right = parent;
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                __rb_rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_left;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_right;
                if (!tmp2 || rb_is_black(tmp2)) {
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        rb_set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                sibling->rb_right = tmp1 = tmp2->rb_left;
                tmp2->rb_left = sibling;
                parent->rb_left = tmp2;
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            parent->rb_left = tmp2 = sibling->rb_right;
            sibling->rb_right = parent;
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            __rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        }
    }
}

}  // namespace

extern "C" {

void rb_insert_color(rb_node* node, rb_root* root) { rb_insert(node, root, dummy_rotate); }

void __rb_insert_augmented(rb_node* node, rb_root* root, void (*augment_rotate)(rb_node* old, rb_node* n))
{
    rb_insert(node, root, augment_rotate);
}

void rb_erase(rb_node* node, rb_root* root)
{
    rb_node* rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        rb_erase_color(rebalance, root, dummy_rotate);
}

void __rb_erase_color(rb_node* parent, rb_root* root, void (*augment_rotate)(rb_node* old, rb_node* n))
{
    rb_erase_color(parent, root, augment_rotate);
}

rb_node* rb_first(const rb_root* root)
{
    rb_node* n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rb_node* rb_last(const rb_root* root)
{
    rb_node* n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

rb_node* rb_next(const rb_node* node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return const_cast<rb_node*>(node);
    }
    // Climb while we are a right child; the first parent reached from a
    // left child comes next.
    rb_node* parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rb_node* rb_prev(const rb_node* node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return const_cast<rb_node*>(node);
    }
    rb_node* parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

// No rebalancing: the new node's key must sort in the victim's place.
void rb_replace_node(rb_node* victim, rb_node* n, rb_root* root)
{
    rb_node* parent = rb_parent(victim);
    __rb_change_child(victim, n, parent, root);
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, n);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, n);
    *n = *victim;
}

}  // extern "C"
