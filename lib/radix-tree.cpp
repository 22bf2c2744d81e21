// Radix tree of 64-way nodes over a 32-bit index.
//
// The root pointer is NULL, an item (height 0: the tree holds one item at
// index 0), or a node marked with bit 0.  Every new node, root pointer and
// item is published after a write barrier; nodes are freed after a grace
// period; a shrink marks the moved slot so that lock-free readers retry.
#include <drelm/radix-tree.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// The worst case for one insertion is a tree whose single item is at index 0 while the new index
// needs full height. It takes one full path down to each of the two items, and the paths share
// only the top node. With 6-bit levels over 32 bits a path has 6 nodes, so the pool holds 11.
constexpr int PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;

// Enough nodes for one insertion that may not sleep.
struct radix_tree_preload_pool {
    int nr;
    // Entries below nr are valid nodes and are taken from the end.
    radix_tree_node* nodes[PRELOAD_SIZE];
};

kmem_cache* radix_tree_node_cachep;

// The largest index a tree of each height holds.
unsigned long height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

// Bit 0 can serve as the mark because nodes and items are aligned pointers; radix_tree_insert
// refuses an item that has the bit set.
void* ptr_to_indirect(void* ptr) { return (void*)((unsigned long)ptr | RADIX_TREE_INDIRECT_PTR); }
radix_tree_node* indirect_to_ptr(void* ptr)
{
    // Clearing the bit is harmless on an unmarked pointer, so callers also use this on NULL and on
    // plain items.
    return (radix_tree_node*)((unsigned long)ptr & ~RADIX_TREE_INDIRECT_PTR);
}

// The root packs two things into gfp_mask: the allocation flags in the low __GFP_BITS_SHIFT bits
// and one bit per tag above them. The tags must be masked off before the value reaches the
// allocator.
gfp_t root_gfp_mask(radix_tree_root* root) { return root->gfp_mask & ((1u << __GFP_BITS_SHIFT) - 1); }

// The non-atomic bit operations rely on the caller to serialise all writers of the tree.
void tag_set(radix_tree_node* node, unsigned int tag, int offset) { __set_bit(offset, node->tags[tag]); }
void tag_clear(radix_tree_node* node, unsigned int tag, int offset) { __clear_bit(offset, node->tags[tag]); }
int tag_get(radix_tree_node* node, unsigned int tag, int offset) { return test_bit(offset, node->tags[tag]); }

void root_tag_set(radix_tree_root* root, unsigned int tag) { root->gfp_mask |= (gfp_t)(1 << (tag + __GFP_BITS_SHIFT)); }
void root_tag_clear(radix_tree_root* root, unsigned int tag) { root->gfp_mask &= (gfp_t)~(1 << (tag + __GFP_BITS_SHIFT)); }
void root_tag_clear_all(radix_tree_root* root) { root->gfp_mask &= (1u << __GFP_BITS_SHIFT) - 1; }
// Returns the masked bit itself, not 1, so the result may only be tested for zero.
int root_tag_get(radix_tree_root* root, unsigned int tag) { return (int)root->gfp_mask & (1 << (tag + __GFP_BITS_SHIFT)); }

// Tells whether a node still has a tagged slot, which decides if its parent's summary bit must
// stay.
bool any_tag_set(radix_tree_node* node, unsigned int tag)
{
    for (int idx = 0; idx < (int)RADIX_TREE_TAG_LONGS; idx++)
        if (node->tags[tag][idx])
            return true;
    return false;
}

unsigned long radix_tree_maxindex(unsigned int height) { return height_to_maxindex[height]; }

}  // namespace

DEFINE_PER_CPU(radix_tree_preload_pool, radix_tree_preloads);

namespace {

// Callers that may not sleep take the last node of this CPU's preload pool.
radix_tree_node* radix_tree_node_alloc(radix_tree_root* root)
{
    radix_tree_node* ret = nullptr;
    gfp_t gfp_mask = root_gfp_mask(root);

    // A root whose mask allows sleeping never draws on the pool, so the nodes stocked by
    // radix_tree_preload only help roots set up with a non-sleeping mask.
    if (!(gfp_mask & GFP_CAN_SLEEP)) {
        radix_tree_preload_pool* rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr) {
            ret = rtp->nodes[rtp->nr - 1];
            rtp->nodes[rtp->nr - 1] = nullptr;
            rtp->nr--;
        }
    }
    // An empty pool is not an error: the allocator is still tried, and its failure reaches the
    // caller as NULL.
    if (!ret)
        ret = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
    BUG_ON(radix_tree_is_indirect_ptr(ret));
    return ret;
}

// Only tag bit 0, slot 0 and the count can still be set: the rest of a
// node is clean when it leaves the tree.
void radix_tree_node_rcu_free(rcu_head* head)
{
    radix_tree_node* node = container_of(head, radix_tree_node, rcu_head);
    for (int i = 0; i < RADIX_TREE_MAX_TAGS; i++)
        tag_clear(node, i, 0);
    // The constructor zeroes an object when the slab is set up, not at each allocation. A node
    // must therefore go back to the cache already zeroed in its slots, tags and count, or the next
    // user would find stale entries.
    node->slots[0] = nullptr;
    node->count = 0;
    kmem_cache_free(radix_tree_node_cachep, node);
}

// Lock-free readers may still be walking the node, so its memory and contents stay in place until
// the grace period ends.
void radix_tree_node_free(radix_tree_node* node) { call_rcu(&node->rcu_head, radix_tree_node_rcu_free); }

void radix_tree_node_ctor(void* node) { memset(node, 0, sizeof(radix_tree_node)); }

// Computes the largest index for a height by shifting all-ones right by the unused bits. With 32
// bits, height 1 gives a shift of 26 and 63, and height 2 gives 4095. Height 6 covers 36 bits, so
// the shift is negative and the whole range fits.
unsigned long maxindex_of(unsigned int height)
{
    unsigned int width = height * RADIX_TREE_MAP_SHIFT;
    int shift = RADIX_TREE_INDEX_BITS - width;
    if (shift < 0)
        return ~0UL;
    // Height 0 leaves a shift equal to the word width, which is undefined in C++, so its answer of
    // 0 is given separately.
    if (shift >= (int)BITS_PER_LONG)
        return 0UL;
    return ~0UL >> shift;
}

// Adds levels above the top until index fits.
int radix_tree_extend(radix_tree_root* root, unsigned long index)
{
    // The caller has found the index too large for the present height, so at least one more level
    // is needed. For index 5000 in a tree of height 1 the limits 4095 and 262143 make the target
    // height 3.
    unsigned int height = root->height + 1;
    while (index > radix_tree_maxindex(height))
        height++;

    // An empty tree needs no chain of nodes over nothing: only the height is recorded, and
    // radix_tree_insert creates the path from the top down.
    if (!root->rnode) {
        root->height = height;
        return 0;
    }

    do {
        radix_tree_node* node = radix_tree_node_alloc(root);
        // Levels added before a failure stay in place. Each pass leaves a complete, valid tree
        // that is merely taller than its contents need.
        if (!node)
            return -ENOMEM;
        // The new top summarises the whole old tree's tags in slot 0.
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (root_tag_get(root, tag))
                tag_set(node, tag, 0);

        unsigned int newheight = root->height + 1;
        node->height = newheight;
        node->count = 1;
        node->parent = nullptr;
        void* slot = root->rnode;
        // Above height 1 the old root is a marked node. The mark belongs to the root pointer only,
        // so it is stripped before the node becomes an ordinary child. At height 1 the old root is
        // the item itself, which has no parent field to set.
        if (newheight > 1) {
            radix_tree_node* child = indirect_to_ptr(slot);
            child->parent = node;
            slot = child;
        }
        node->slots[0] = slot;
        // The node is completely filled in before this store, since a reader can enter it as soon
        // as the root pointer changes.
        rcu_assign_pointer(root->rnode, static_cast<radix_tree_node*>(ptr_to_indirect(node)));
        root->height = newheight;
    } while (height > root->height);
    return 0;
}

// Shared walk behind radix_tree_lookup and radix_tree_lookup_slot; is_slot selects whether the
// address of the slot or its content is returned. It takes no lock, so each pointer is loaded once
// and NULL at any level means that the index is absent.
void* radix_tree_lookup_element(radix_tree_root* root, unsigned long index, bool is_slot)
{
    radix_tree_node* node = rcu_dereference_raw(root->rnode);
    if (!node)
        return nullptr;

    if (!radix_tree_is_indirect_ptr(node)) {
        if (index > 0)
            return nullptr;
        return is_slot ? (void*)&root->rnode : node;
    }
    node = indirect_to_ptr(node);

    // The height comes from the node, not from the root: root->height is a separate word that a
    // concurrent extend or shrink may already have changed, while a node's height fits the node
    // just loaded.
    unsigned int height = node->height;
    if (index > radix_tree_maxindex(height))
        return nullptr;

    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    void** slot;
    do {
        slot = &node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
        node = static_cast<radix_tree_node*>(rcu_dereference_raw(*slot));
        if (!node)
            return nullptr;
        // After the last level this wraps below zero, but the loop ends before the value is used.
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    } while (height > 0);

    // An item read from a node that was just shrunk away may carry the mark in bit 0, so it is
    // stripped here. A caller that asked for the slot sees the mark when it loads the slot.
    return is_slot ? (void*)slot : indirect_to_ptr(node);
}

// While the top node has one child, in slot 0, that child becomes the top.
void radix_tree_shrink(radix_tree_root* root)
{
    while (root->height > 0) {
        BUG_ON(!radix_tree_is_indirect_ptr(root->rnode));
        radix_tree_node* to_free = indirect_to_ptr(root->rnode);
        // A single child in another slot has indices above those a shorter tree could hold, so the
        // level has to stay.
        if (to_free->count != 1 || !to_free->slots[0])
            break;

        void* slot = to_free->slots[0];
        if (root->height > 1) {
            // The child becomes the top node, and the upward walks for tags and deletion end at a
            // NULL parent.
            static_cast<radix_tree_node*>(slot)->parent = nullptr;
            slot = ptr_to_indirect(slot);
        }
        // No write barrier is needed, because what is now published was already reachable through
        // the old top node.
        root->rnode = static_cast<radix_tree_node*>(slot);
        root->height--;

        // A reader may still hold this node's slot 0 as the item's slot;
        // marking it makes that reader look the index up again.
        if (root->height == 0)
            to_free->slots[0] = (void*)((unsigned long)to_free->slots[0] | RADIX_TREE_INDIRECT_PTR);

        radix_tree_node_free(to_free);
    }
}

// Searches at most one leaf, starting from index. It returns the index at which the next call
// should continue, or 0 when the search is over, either because the item was found and stored in
// found_index or because the index wrapped.
unsigned long locate_in_node(radix_tree_node* slot, void* item, unsigned long index, unsigned long* found_index)
{
    unsigned int height = slot->height;
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;

    for (; height > 1; height--) {
        unsigned long i = (index >> shift) & RADIX_TREE_MAP_MASK;
        for (;;) {
            if (slot->slots[i])
                break;
            // Skips the whole range under an empty slot. At shift 6, index 70 is rounded down to
            // 64 and moves on to 128.
            index &= ~((1UL << shift) - 1);
            index += 1UL << shift;
            if (index == 0)
                return 0;
            i++;
            // The index now lies in the next node's range, so the caller has to descend again from
            // the top.
            if (i == RADIX_TREE_MAP_SIZE)
                return index;
        }
        shift -= RADIX_TREE_MAP_SHIFT;
        slot = static_cast<radix_tree_node*>(rcu_dereference_raw(slot->slots[i]));
        if (!slot)
            return index;
    }

    // The scan starts at slot 0 and adds i to index, which works because index is a multiple of 64
    // on arrival: it starts at 0 and advances only by whole ranges.
    for (unsigned long i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        if (slot->slots[i] == item) {
            *found_index = index + i;
            return 0;
        }
    }
    return index + RADIX_TREE_MAP_SIZE;
}

}  // namespace

extern "C" {

// Must run before any tree is used, since every operation depends on the height table and node
// allocation on the cache.
void radix_tree_init(void)
{
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
    for (unsigned int i = 0; i < ARRAY_SIZE(height_to_maxindex); i++)
        height_to_maxindex[i] = maxindex_of(i);
}

// Fills this CPU's pool; on success the caller inserts without sleeping and
// then ends the preload section.
int radix_tree_preload(gfp_t gfp_mask)
{
    radix_tree_preload_pool* rtp = this_cpu_ptr(&radix_tree_preloads);
    while (rtp->nr < PRELOAD_SIZE) {
        radix_tree_node* node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
        // Nodes already stocked stay in the pool, so a later attempt only has to add the rest.
        if (!node)
            return -ENOMEM;
        // The allocation may have slept and resumed on another CPU, so the pool is looked up
        // again. If that one is already full, the node goes back to the cache.
        rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr < PRELOAD_SIZE)
            rtp->nodes[rtp->nr++] = node;
        else
            kmem_cache_free(radix_tree_node_cachep, node);
    }
    return 0;
}

// Returns -EEXIST and leaves the stored item alone if the index is occupied, or -ENOMEM if a node
// cannot be had. Nodes linked before such a failure remain in the tree.
int radix_tree_insert(radix_tree_root* root, unsigned long index, void* item)
{
    BUG_ON(radix_tree_is_indirect_ptr(item));

    if (index > radix_tree_maxindex(root->height)) {
        int error = radix_tree_extend(root, index);
        if (error)
            return error;
    }

    void* slot = indirect_to_ptr(root->rnode);
    radix_tree_node* node = nullptr;
    unsigned int height = root->height;
    // At height 0 this wraps, but the loop below is then skipped and the item goes straight into
    // the root.
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    int offset = 0;

    while (height > 0) {
        if (!slot) {
            radix_tree_node* child = radix_tree_node_alloc(root);
            if (!child)
                return -ENOMEM;
            // Height and parent are set before the node is linked, because readers take the height
            // from the node they reach.
            child->height = height;
            child->parent = node;
            if (node) {
                rcu_assign_pointer(node->slots[offset], static_cast<void*>(child));
                node->count++;
            } else {
                rcu_assign_pointer(root->rnode, static_cast<radix_tree_node*>(ptr_to_indirect(child)));
            }
            slot = child;
        }
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        node = static_cast<radix_tree_node*>(slot);
        slot = node->slots[offset];
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }

    if (slot)
        return -EEXIST;

    if (node) {
        node->count++;
        rcu_assign_pointer(node->slots[offset], item);
        // A free slot must carry no tags; radix_tree_delete clears them, and a leftover bit would
        // make the new item appear tagged.
        BUG_ON(tag_get(node, 0, offset));
        BUG_ON(tag_get(node, 1, offset));
    } else {
        rcu_assign_pointer(root->rnode, static_cast<radix_tree_node*>(item));
        BUG_ON(root_tag_get(root, 0));
        BUG_ON(root_tag_get(root, 1));
    }
    return 0;
}

void* radix_tree_lookup(radix_tree_root* root, unsigned long index)
{
    return radix_tree_lookup_element(root, index, false);
}

void** radix_tree_lookup_slot(radix_tree_root* root, unsigned long index)
{
    return static_cast<void**>(radix_tree_lookup_element(root, index, true));
}

// Sets the tag on each level from the top to the leaf and then in the root, so that tagged
// searches can skip any subtree whose bit is clear. The item must exist. It is returned.
void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, unsigned int tag)
{
    unsigned int height = root->height;
    BUG_ON(index > radix_tree_maxindex(height));

    void* slot = indirect_to_ptr(root->rnode);
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    while (height > 0) {
        radix_tree_node* node = static_cast<radix_tree_node*>(slot);
        int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (!tag_get(node, tag, offset))
            tag_set(node, tag, offset);
        slot = node->slots[offset];
        BUG_ON(!slot);
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
    // Tagging an absent item is a caller fault.
    BUG_ON(!slot);
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return slot;
}

// Returns the item even if it was not tagged, or NULL if the index is absent. The walk down only
// finds the leaf and offset; the clearing goes up through the parent pointers.
void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, unsigned int tag)
{
    radix_tree_node* node = nullptr;
    void* slot = nullptr;
    int offset = 0;
    unsigned int height = root->height;

    if (index > radix_tree_maxindex(height))
        return nullptr;

    // Starting one level too high and subtracting first lets height 0 skip the loop, leaving node
    // NULL so that only the root tag is cleared.
    unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
    slot = indirect_to_ptr(root->rnode);
    while (shift) {
        if (!slot)
            return nullptr;
        shift -= RADIX_TREE_MAP_SHIFT;
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        node = static_cast<radix_tree_node*>(slot);
        slot = node->slots[offset];
    }
    if (!slot)
        return nullptr;

    // Clear upwards while no sibling below keeps the summary bit set.
    while (node) {
        if (!tag_get(node, tag, offset))
            return slot;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag))
            return slot;
        // Dropping six bits makes the low bits the offset in the parent. Index 70 is offset 6 in
        // its leaf and then offset 1 above it.
        index >>= RADIX_TREE_MAP_SHIFT;
        offset = index & RADIX_TREE_MAP_MASK;
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
    return slot;
}

int radix_tree_tag_get(radix_tree_root* root, unsigned long index, unsigned int tag)
{
    if (!root_tag_get(root, tag))
        return 0;
    radix_tree_node* node = rcu_dereference_raw(root->rnode);
    if (!node)
        return 0;
    // With a single item in the root, the root tag already tested is the item's own tag.
    if (!radix_tree_is_indirect_ptr(node))
        return index == 0;
    node = indirect_to_ptr(node);

    unsigned int height = node->height;
    if (index > radix_tree_maxindex(height))
        return 0;
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    for (;;) {
        if (!node)
            return 0;
        int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (!tag_get(node, tag, offset))
            return 0;
        if (height == 1)
            return 1;
        node = static_cast<radix_tree_node*>(rcu_dereference_raw(node->slots[offset]));
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
}

int radix_tree_tagged(radix_tree_root* root, unsigned int tag) { return root_tag_get(root, tag); }

// Finds the next run of slots within one leaf and returns the address of its first slot, or NULL
// at the end. The iterator receives the index of that slot, the index after the run and, for
// tagged walks, the tag bits shifted so that bit 0 belongs to the first slot.
void** radix_tree_next_chunk(radix_tree_root* root, radix_tree_iter* iter, unsigned flags)
{
    unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;

    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    // next_index 0 after a non-zero index: the previous chunk ended at the
    // top of the index space (or a contiguous walk met a hole).
    unsigned long index = iter->next_index;
    if (!index && iter->index)
        return nullptr;

    radix_tree_node* rnode = rcu_dereference_raw(root->rnode);
    if (radix_tree_is_indirect_ptr(rnode)) {
        rnode = indirect_to_ptr(rnode);
    } else if (rnode && !index) {
        iter->index = 0;
        iter->next_index = 1;
        iter->tags = 1;
        return reinterpret_cast<void**>(&root->rnode);
    } else {
        return nullptr;
    }

restart:
    unsigned shift = (rnode->height - 1) * RADIX_TREE_MAP_SHIFT;
    unsigned long offset = index >> shift;
    if (offset >= RADIX_TREE_MAP_SIZE)
        return nullptr;

    radix_tree_node* node = rnode;
    for (;;) {
        bool hole = (flags & RADIX_TREE_ITER_TAGGED) ? !test_bit(offset, node->tags[tag]) : !node->slots[offset];
        if (hole) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                offset = find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (node->slots[offset])
                        break;
            }
            // The start of that slot's range within this node.
            index &= ~((RADIX_TREE_MAP_SIZE << shift) - 1);
            // In a two-level tree, index 70 with top slot 1 empty and slot 3 in use becomes 0 + (3
            // << 6) = 192.
            index += offset << shift;
            if (!index)
                return nullptr;
            // Nothing is left in this node, so index is now the start of the following one, and
            // only a new descent from the top can reach it. If this was the top node, the range
            // check after restart ends the walk.
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
        }
        if (!shift)
            break;
        node = static_cast<radix_tree_node*>(rcu_dereference_raw(node->slots[offset]));
        // The slot was emptied by a concurrent deletion after it was tested, so the descent is
        // repeated.
        if (!node)
            goto restart;
        shift -= RADIX_TREE_MAP_SHIFT;
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
    }

    iter->index = index;
    // The chunk ends at the leaf boundary: for index 70 the next one starts at 128. In the last
    // leaf this wraps to 0, which the next call takes as the end.
    iter->next_index = (index | RADIX_TREE_MAP_MASK) + 1;

    // A tagged chunk covers at most one word of tags.
    if (flags & RADIX_TREE_ITER_TAGGED) {
        unsigned tag_long = offset / BITS_PER_LONG;
        unsigned tag_bit = offset % BITS_PER_LONG;
        iter->tags = node->tags[tag][tag_long] >> tag_bit;
        if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
            // With 32-bit words, offset 6 leaves 26 tags from the first word, and the low 6 of the
            // second fill the top. The chunk then covers 32 slots, so index 70 continues at 102.
            // The test avoids a shift by the full word width.
            if (tag_bit)
                iter->tags |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
            iter->next_index = index + BITS_PER_LONG;
        }
    }
    return node->slots + offset;
}

unsigned int radix_tree_gang_lookup(radix_tree_root* root, void** results, unsigned long first_index,
                                    unsigned int max_items)
{
    radix_tree_iter iter;
    void** slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
        // The slot was emptied between finding the chunk and loading it; ret is not advanced, so
        // the entry is overwritten.
        if (!results[ret])
            continue;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_slot(radix_tree_root* root, void*** results, unsigned long* indices,
                                         unsigned long first_index, unsigned int max_items)
{
    radix_tree_iter iter;
    void** slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        // The slot addresses point into the tree's nodes, so they stay valid only as long as the
        // caller keeps those nodes from being freed.
        results[ret] = slot;
        if (indices)
            indices[ret] = iter.index;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag(radix_tree_root* root, void** results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag)
{
    radix_tree_iter iter;
    void** slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
        if (!results[ret])
            continue;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(radix_tree_root* root, void*** results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag)
{
    radix_tree_iter iter;
    void** slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

// Gives settag to the items in the range that carry iftag, stopping after nr_to_tag of them, and
// returns how many were tagged. first_indexp is moved to where a following call should resume, so
// a long range can be handled in batches. It may wrap to 0 if the range reaches the last index.
unsigned long radix_tree_range_tag_if_tagged(radix_tree_root* root, unsigned long* first_indexp,
                                             unsigned long last_index, unsigned long nr_to_tag,
                                             unsigned int iftag, unsigned int settag)
{
    unsigned int height = root->height;
    radix_tree_node* node = nullptr;
    unsigned long tagged = 0;
    unsigned long index = *first_indexp;

    last_index = min(last_index, radix_tree_maxindex(height));
    if (index > last_index || !nr_to_tag)
        return 0;
    if (!root_tag_get(root, iftag)) {
        *first_indexp = last_index + 1;
        return 0;
    }
    if (height == 0) {
        *first_indexp = last_index + 1;
        root_tag_set(root, settag);
        return 1;
    }

    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    radix_tree_node* slot = indirect_to_ptr(root->rnode);

    for (;;) {
        int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (slot->slots[offset] && tag_get(slot, iftag, offset)) {
            if (shift) {
                shift -= RADIX_TREE_MAP_SHIFT;
                // Remembers the parent of the node being entered, from which the upward tagging
                // starts.
                node = slot;
                slot = static_cast<radix_tree_node*>(slot->slots[offset]);
                continue;
            }
            tagged++;
            tag_set(slot, settag, offset);

            // Tag the path upwards until a node already carries the tag;
            // after that no parent walk is needed until the next descent.
            unsigned long upindex = index;
            while (node) {
                upindex >>= RADIX_TREE_MAP_SHIFT;
                offset = upindex & RADIX_TREE_MAP_MASK;
                if (tag_get(node, settag, offset))
                    break;
                tag_set(node, settag, offset);
                node = node->parent;
            }
            node = nullptr;
        }

        // On to the next item at this level.
        index = ((index >> shift) + 1) << shift;
        if (index > last_index || !index)
            break;
        if (tagged >= nr_to_tag)
            break;
        // A zero offset after the step means that the index left the current node, so the walk
        // climbs until the offset is non-zero. The top is never passed, because last_index was
        // limited to what the tree holds.
        while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0) {
            slot = slot->parent;
            shift += RADIX_TREE_MAP_SHIFT;
        }
    }
    if (tagged > 0)
        root_tag_set(root, settag);
    *first_indexp = index;
    return tagged;
}

// Returns the first absent index at or after the given one. If max_scan items follow without a gap
// the result is index + max_scan, so the caller must check the distance; past the largest index it
// is 0.
unsigned long radix_tree_next_hole(radix_tree_root* root, unsigned long index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!radix_tree_lookup(root, index))
            break;
        index++;
        if (index == 0)
            break;
    }
    return index;
}

// The downward counterpart: a full scan returns index - max_scan, and stepping below 0 returns
// ~0UL.
unsigned long radix_tree_prev_hole(radix_tree_root* root, unsigned long index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        if (!radix_tree_lookup(root, index))
            break;
        index--;
        if (index == ~0UL)
            break;
    }
    return index;
}

// Gives up the processor between 64-slot passes.
unsigned long radix_tree_locate_item(radix_tree_root* root, void* item)
{
    unsigned long cur_index = 0;
    // This value remains if the item is not found.
    unsigned long found_index = ~0UL;
    unsigned long max_index;

    do {
        rcu_read_lock();
        // The root is read again on each pass, because the tree may have been changed, or its old
        // top freed, while the read lock was dropped.
        radix_tree_node* node = rcu_dereference_raw(root->rnode);
        if (!radix_tree_is_indirect_ptr(node)) {
            rcu_read_unlock();
            if (node == item)
                found_index = 0;
            break;
        }
        node = indirect_to_ptr(node);
        max_index = radix_tree_maxindex(node->height);
        // The tree shrank between passes, and the remaining indices no longer exist in it.
        if (cur_index > max_index) {
            rcu_read_unlock();
            break;
        }
        cur_index = locate_in_node(node, item, cur_index, &found_index);
        rcu_read_unlock();
        _cond_resched();
    } while (cur_index != 0 && cur_index <= max_index);

    return found_index;
}

// Returns the removed item, or NULL if there was none. The tags go first, while the parent path is
// still intact; the slot is then emptied and the tree trimmed from the leaf upwards.
void* radix_tree_delete(radix_tree_root* root, unsigned long index)
{
    radix_tree_node* node = nullptr;
    void* slot = nullptr;
    int offset = 0;
    unsigned int height = root->height;

    if (index > radix_tree_maxindex(height))
        return nullptr;

    slot = root->rnode;
    if (height == 0) {
        root_tag_clear_all(root);
        root->rnode = nullptr;
        return slot;
    }
    slot = indirect_to_ptr(slot);
    unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
    do {
        if (!slot)
            return nullptr;
        shift -= RADIX_TREE_MAP_SHIFT;
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        node = static_cast<radix_tree_node*>(slot);
        slot = node->slots[offset];
    } while (shift);

    if (!slot)
        return nullptr;

    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (tag_get(node, tag, offset))
            radix_tree_tag_clear(root, index, tag);

    // Empty the slot, then free every node that became empty on the way up.
    radix_tree_node* to_free = nullptr;
    while (node) {
        node->slots[offset] = nullptr;
        node->count--;
        // The child is queued only now, after its parent's slot was emptied: the grace period
        // covers just the readers that got in before the node became unreachable.
        if (to_free)
            radix_tree_node_free(to_free);
        if (node->count) {
            // Only the top node can be replaced by its child, so a lower node that still has
            // entries ends the work.
            if (node == indirect_to_ptr(root->rnode))
                radix_tree_shrink(root);
            return slot;
        }
        to_free = node;
        index >>= RADIX_TREE_MAP_SHIFT;
        offset = index & RADIX_TREE_MAP_MASK;
        node = node->parent;
    }

    root_tag_clear_all(root);
    root->height = 0;
    root->rnode = nullptr;
    // The last node was the top one, so it is released only after the root pointer no longer leads
    // to it.
    if (to_free)
        radix_tree_node_free(to_free);
    return slot;
}

}  // extern "C"
