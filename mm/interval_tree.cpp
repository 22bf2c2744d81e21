// Interval trees over page-index ranges: the tree of a file's mappings and
// the tree of an anon_vma's chains.  Both are red-black trees ordered by
// first index whose nodes also carry the largest last index of their
// subtree, so an overlap query skips every subtree that ends too early.
#include <drelm/rbtree_augmented.h>
#include <drelm/rmap.h>

namespace {

// Where each instance keeps its links, and the interval of a node.
struct file_tree {
    using node_t = vm_area_struct;
    static rb_node* rb(node_t* n) { return &n->file_link.linear.rb; }
    static node_t* of(rb_node* rb) { return rb_entry(rb, vm_area_struct, file_link.linear.rb); }
    static unsigned long& last_of_subtree(node_t* n) { return n->file_link.linear.rb_subtree_last; }
    static unsigned long first(const node_t* n) { return n->pgoff; }
    static unsigned long last(const node_t* n) { return vma_last_pgoff(n); }
};

struct anon_tree {
    using node_t = anon_vma_chain;
    static rb_node* rb(node_t* n) { return &n->tree_node; }
    static node_t* of(rb_node* rb) { return rb_entry(rb, anon_vma_chain, tree_node); }
    static unsigned long& last_of_subtree(node_t* n) { return n->subtree_last; }
    static unsigned long first(const node_t* n) { return n->vma->pgoff; }
    static unsigned long last(const node_t* n) { return vma_last_pgoff(n->vma); }
};

template <typename T>
struct interval_tree {
    using node_t = typename T::node_t;

    static unsigned long compute_subtree_last(node_t* n)
    {
        unsigned long max = T::last(n);
        rb_node* rb = T::rb(n);
        if (rb->rb_left) {
            unsigned long l = T::last_of_subtree(T::of(rb->rb_left));
            if (l > max)
                max = l;
        }
        if (rb->rb_right) {
            unsigned long r = T::last_of_subtree(T::of(rb->rb_right));
            if (r > max)
                max = r;
        }
        return max;
    }

    static void propagate(rb_node* rb, rb_node* stop)
    {
        while (rb != stop) {
            node_t* n = T::of(rb);
            unsigned long v = compute_subtree_last(n);
            if (T::last_of_subtree(n) == v)
                break;
            T::last_of_subtree(n) = v;
            rb = rb_parent(rb);
        }
    }
    static void copy(rb_node* rb_old, rb_node* rb_new)
    {
        T::last_of_subtree(T::of(rb_new)) = T::last_of_subtree(T::of(rb_old));
    }
    static void rotate(rb_node* rb_old, rb_node* rb_new)
    {
        node_t* old = T::of(rb_old);
        T::last_of_subtree(T::of(rb_new)) = T::last_of_subtree(old);
        T::last_of_subtree(old) = compute_subtree_last(old);
    }
    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};

    static void insert(node_t* node, rb_root* root)
    {
        rb_node** link = &root->rb_node;
        rb_node* parent = nullptr;
        unsigned long start = T::first(node), last = T::last(node);
        while (*link) {
            parent = *link;
            node_t* p = T::of(parent);
            if (T::last_of_subtree(p) < last)
                T::last_of_subtree(p) = last;
            // Equal first indexes go right, keeping insertion order.
            link = start < T::first(p) ? &parent->rb_left : &parent->rb_right;
        }
        T::last_of_subtree(node) = last;
        rb_link_node(T::rb(node), parent, link);
        rb_insert_augmented(T::rb(node), root, &callbacks);
    }

    static void remove(node_t* node, rb_root* root) { rb_erase_augmented(T::rb(node), root, &callbacks); }

    // The leftmost overlapping node below node, which is known to have a
    // subtree reaching first.
    static node_t* subtree_search(node_t* node, unsigned long first, unsigned long last)
    {
        for (;;) {
            rb_node* rb = T::rb(node);
            if (rb->rb_left) {
                node_t* left = T::of(rb->rb_left);
                if (first <= T::last_of_subtree(left)) {
                    node = left;
                    continue;
                }
            }
            if (T::first(node) <= last) {
                if (first <= T::last(node))
                    return node;
                if (rb->rb_right) {
                    node = T::of(rb->rb_right);
                    if (first <= T::last_of_subtree(node))
                        continue;
                }
            }
            return nullptr;
        }
    }

    static node_t* iter_first(rb_root* root, unsigned long first, unsigned long last)
    {
        if (!root->rb_node)
            return nullptr;
        node_t* node = T::of(root->rb_node);
        if (T::last_of_subtree(node) < first)
            return nullptr;
        return subtree_search(node, first, last);
    }

    static node_t* iter_next(node_t* node, unsigned long first, unsigned long last)
    {
        rb_node* rb = T::rb(node)->rb_right;
        for (;;) {
            if (rb) {
                node_t* right = T::of(rb);
                if (first <= T::last_of_subtree(right))
                    return subtree_search(right, first, last);
            }
            // Climb while coming up from a right child.
            rb_node* prev;
            do {
                rb = T::rb(node);
                prev = rb;
                rb = rb_parent(rb);
                if (!rb)
                    return nullptr;
                node = T::of(rb);
            } while (prev == rb->rb_right);
            if (last < T::first(node))
                return nullptr;
            if (first <= T::last(node))
                return node;
            rb = rb->rb_right;
        }
    }
};

using vma_tree = interval_tree<file_tree>;
using chain_tree = interval_tree<anon_tree>;

}  // namespace

extern "C" {

void vma_interval_tree_insert(vm_area_struct* node, rb_root* root) { vma_tree::insert(node, root); }

// Puts node right after prev in tree order; both cover the same pages, so
// nothing above prev needs its subtree value changed.
void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root* root)
{
    rb_node** link;
    vm_area_struct* parent;
    unsigned long last = vma_last_pgoff(node);

    if (!prev->file_link.linear.rb.rb_right) {
        parent = prev;
        link = &prev->file_link.linear.rb.rb_right;
    } else {
        parent = file_tree::of(prev->file_link.linear.rb.rb_right);
        if (parent->file_link.linear.rb_subtree_last < last)
            parent->file_link.linear.rb_subtree_last = last;
        while (parent->file_link.linear.rb.rb_left) {
            parent = file_tree::of(parent->file_link.linear.rb.rb_left);
            if (parent->file_link.linear.rb_subtree_last < last)
                parent->file_link.linear.rb_subtree_last = last;
        }
        link = &parent->file_link.linear.rb.rb_left;
    }
    node->file_link.linear.rb_subtree_last = last;
    rb_link_node(&node->file_link.linear.rb, &parent->file_link.linear.rb, link);
    rb_insert_augmented(&node->file_link.linear.rb, root, &vma_tree::callbacks);
}

void vma_interval_tree_remove(vm_area_struct* node, rb_root* root) { vma_tree::remove(node, root); }

vm_area_struct* vma_interval_tree_iter_first(rb_root* root, unsigned long first, unsigned long last)
{
    return vma_tree::iter_first(root, first, last);
}

vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first, unsigned long last)
{
    return vma_tree::iter_next(node, first, last);
}

void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root* root) { chain_tree::insert(node, root); }

void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root* root) { chain_tree::remove(node, root); }

anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root* root, unsigned long first, unsigned long last)
{
    return chain_tree::iter_first(root, first, last);
}

anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first,
                                                 unsigned long last)
{
    return chain_tree::iter_next(node, first, last);
}

}  // extern "C"
