// Red-black trees, timer queues and priority lists.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/plist.h>
#include <drelm/rbtree_augmented.h>
#include <drelm/timerqueue.h>

namespace {

// Builds red-black trees from keyed items and checks them after inserts, erases and a replacement,
// with helpers that verify links, order, colours and the cached subtree maximum. Items embed their
// node, so the tree owns no memory and an item must stay in place while linked. The insertion
// helper does the descent and leaves the balancing to the library. Timer queues, priority lists
// and plain linked lists are then checked for order, ties and the state of removed nodes.
struct item {
    rb_node node;
    int key;
    int subtree_max;  // augmented: largest key in the subtree
};

// Equal keys go right, so they stay in insertion order. With callbacks given, the item's
// subtree_max must already equal its own key, since the descent updates only its ancestors.
void insert(rb_root* root, item* it, const rb_augment_callbacks* augment = nullptr)
{
    // The link is the address of the pointer to fill, which makes an empty root and either child
    // the same case.
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        item* other = rb_entry(parent, item, node);
        // The new key will end up below each node passed here, so their maxima are raised before
        // linking; the callbacks then only have to mend what rotations disturb.
        if (augment && other->subtree_max < it->key)
            other->subtree_max = it->key;
        link = it->key < other->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->node, parent, link);
    if (augment)
        rb_insert_augmented(&it->node, root, augment);
    else
        rb_insert_color(&it->node, root);
}

int key_of(const rb_node* n) { return rb_entry(n, item, node)->key; }

// Checks the colour rules and the ordering; returns the black height or -1.
int black_height(const rb_node* n, const rb_node* parent, int lo, int hi)
{
    // A missing child counts as one black leaf, so a single black node has height 2 and -1 stays
    // free for errors.
    if (!n)
        return 1;
    if (rb_parent(n) != parent)
        return -1;
    int key = key_of(n);
    // Both bounds are inclusive because a rotation can move an equal key to the left side.
    if (key < lo || key > hi)
        return -1;
    if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
        return -1;
    // The node's key becomes the upper bound on the left and the lower bound on the right, so a
    // misplaced key is caught however deep it lies.
    int l = black_height(n->rb_left, n, lo, key);
    int r = black_height(n->rb_right, n, key, hi);
    if (l < 0 || r < 0 || l != r)
        return -1;
    return l + (rb_is_black(n) ? 1 : 0);
}

bool valid(const rb_root* root)
{
    // An empty tree has no root whose colour could be read.
    if (!root->rb_node)
        return true;
    return rb_is_black(root->rb_node) && black_height(root->rb_node, nullptr, INT_MIN, INT_MAX) > 0;
}

// Reads just the children's cached maxima, so the result is right only if those are. That keeps an
// update to one step per level.
int compute_max(item* it)
{
    int m = it->key;
    if (it->node.rb_left)
        m = max(m, rb_entry(it->node.rb_left, item, node)->subtree_max);
    if (it->node.rb_right)
        m = max(m, rb_entry(it->node.rb_right, item, node)->subtree_max);
    return m;
}

// Generates the callbacks that carry subtree_max along when the library rotates, moves or erases
// nodes.
RB_DECLARE_CALLBACKS(static, max_callbacks, item, node, int, subtree_max, compute_max);

bool augmented_valid(const rb_node* n)
{
    if (!n)
        return true;
    item* it = rb_entry(n, item, node);
    // Checking every node against its children proves the cached values from the leaves upward.
    return it->subtree_max == compute_max(it) && augmented_valid(n->rb_left) && augmented_valid(n->rb_right);
}

// A small deterministic generator for shuffled keys.
u32 next_random(u32* s)
{
    *s = *s * 1103515245 + 12345;
    // The low bits of this kind of generator repeat after short periods, so eight are dropped.
    return *s >> 8;
}

}  // namespace

KTEST(rbtree, ascending_inserts_give_the_known_shape)
{
    item items[7];
    rb_root root = RB_ROOT;
    for (int i = 0; i < 7; i++) {
        items[i].key = i + 1;
        insert(&root, &items[i]);
    }
    KASSERT_TRUE(valid(&root));
    // Inserting 3, 5 and 7 each rotates, while 4 and 6 only recolour. That leaves 2 at the root
    // with 4 as its red right child, and 6 black above the red 5 and 7.
    const rb_node* r = root.rb_node;
    KEXPECT_EQ(key_of(r), 2);
    KEXPECT_TRUE(rb_is_black(r));
    KEXPECT_EQ(key_of(r->rb_left), 1);
    KEXPECT_TRUE(rb_is_black(r->rb_left));
    const rb_node* four = r->rb_right;
    KEXPECT_EQ(key_of(four), 4);
    KEXPECT_TRUE(rb_is_red(four));
    KEXPECT_EQ(key_of(four->rb_left), 3);
    KEXPECT_TRUE(rb_is_black(four->rb_left));
    const rb_node* six = four->rb_right;
    KEXPECT_EQ(key_of(six), 6);
    KEXPECT_TRUE(rb_is_black(six));
    KEXPECT_EQ(key_of(six->rb_left), 5);
    KEXPECT_TRUE(rb_is_red(six->rb_left));
    KEXPECT_EQ(key_of(six->rb_right), 7);
    KEXPECT_TRUE(rb_is_red(six->rb_right));

    int expected = 1;
    for (rb_node* n = rb_first(&root); n; n = rb_next(n))
        KEXPECT_EQ(key_of(n), expected++);
    KEXPECT_EQ(expected, 8);
    KEXPECT_EQ(rb_next(rb_last(&root)), (rb_node*)nullptr);
    KEXPECT_EQ(rb_prev(rb_first(&root)), (rb_node*)nullptr);
    expected = 7;
    for (rb_node* n = rb_last(&root); n; n = rb_prev(n))
        KEXPECT_EQ(key_of(n), expected--);
}

KTEST(rbtree, erase_keeps_the_tree_valid)
{
    item a[3] = {{{}, 1, 0}, {{}, 2, 0}, {{}, 3, 0}};
    rb_root root = RB_ROOT;
    for (auto& it : a)
        insert(&root, &it);
    // The root is key 2 with two children, the case where another node has to take the erased
    // one's place.
    rb_erase(root.rb_node, &root);
    KEXPECT_TRUE(valid(&root));
    KEXPECT_EQ(key_of(rb_first(&root)), 1);
    KEXPECT_EQ(key_of(rb_last(&root)), 3);
    rb_erase(&a[0].node, &root);
    rb_erase(&a[2].node, &root);
    KEXPECT_EQ(root.rb_node, (rb_node*)nullptr);
    KEXPECT_EQ(rb_first(&root), (rb_node*)nullptr);

    rb_node cleared;
    // A cleared node counts as being in no tree, so stepping from it must end at once.
    RB_CLEAR_NODE(&cleared);
    KEXPECT_EQ(rb_next(&cleared), (rb_node*)nullptr);
    KEXPECT_EQ(rb_prev(&cleared), (rb_node*)nullptr);
}

KTEST(rbtree, random_inserts_and_erases)
{
    // Static storage keeps 200 items off the small kernel stack.
    static item items[200];
    rb_root root = RB_ROOT;
    u32 seed = 1;
    for (int i = 0; i < 200; i++) {
        items[i].key = next_random(&seed) % 1000;
        insert(&root, &items[i]);
        if (i % 37 == 0)
            KASSERT_TRUE(valid(&root));
    }
    KASSERT_TRUE(valid(&root));
    // Erase in a scrambled order, checking all the way down.
    for (int i = 0; i < 200; i++) {
        // 73 and 200 share no factor, so the index visits each item exactly once: 0, 73, 146, 19
        // and so on.
        rb_erase(&items[(i * 73) % 200].node, &root);
        if (!valid(&root)) {
            KEXPECT_TRUE(valid(&root));
            // Erasing further from a broken tree could follow bad links, so the test stops here.
            return;
        }
    }
    KEXPECT_EQ(root.rb_node, (rb_node*)nullptr);
}

KTEST(rbtree, augmented_values_follow_rotations)
{
    static item items[100];
    rb_root root = RB_ROOT;
    u32 seed = 7;
    for (int i = 0; i < 100; i++) {
        items[i].key = next_random(&seed) % 5000;
        // A new node is its own whole subtree, and insertion relies on this value.
        items[i].subtree_max = items[i].key;
        insert(&root, &items[i], &max_callbacks);
    }
    KEXPECT_TRUE(valid(&root));
    KEXPECT_TRUE(augmented_valid(root.rb_node));
    // Erasing every third item takes out 34 and leaves 66, so maxima are checked in a tree that
    // stays populated.
    for (int i = 0; i < 100; i += 3) {
        rb_erase_augmented(&items[i].node, &root, &max_callbacks);
        KASSERT_TRUE(augmented_valid(root.rb_node));
    }
    KEXPECT_TRUE(valid(&root));
}

KTEST(rbtree, replace_node)
{
    item a[3] = {{{}, 1, 0}, {{}, 2, 0}, {{}, 3, 0}};
    rb_root root = RB_ROOT;
    for (auto& it : a)
        insert(&root, &it);
    item repl = {{}, 2, 0};
    // Replacement swaps the node in place without comparing keys or rebalancing, so the new item
    // must have a key that fits the same position. Both children must now point to it.
    rb_replace_node(&a[1].node, &repl.node, &root);
    KEXPECT_EQ(root.rb_node, &repl.node);
    KEXPECT_EQ(rb_parent(&a[0].node), &repl.node);
    KEXPECT_EQ(rb_parent(&a[2].node), &repl.node);
    KEXPECT_TRUE(valid(&root));
}

KTEST(timerqueue, earliest_and_ties)
{
    timerqueue_head head;
    timerqueue_init_head(&head);
    timerqueue_node n[4];
    const s64 expiry[4] = {50, 20, 20, 10};
    for (int i = 0; i < 4; i++) {
        timerqueue_init(&n[i]);
        n[i].expires.tv64 = expiry[i];
    }
    timerqueue_add(&head, &n[0]);
    KEXPECT_EQ(timerqueue_getnext(&head), &n[0]);
    timerqueue_add(&head, &n[1]);
    timerqueue_add(&head, &n[2]);
    // The later node with the same expiry must not displace the first.
    KEXPECT_EQ(timerqueue_getnext(&head), &n[1]);
    // Equal expiries come out in insertion order.
    KEXPECT_EQ(timerqueue_iterate_next(&n[1]), &n[2]);
    KEXPECT_EQ(timerqueue_iterate_next(&n[2]), &n[0]);
    KEXPECT_EQ(timerqueue_iterate_next(&n[0]), (timerqueue_node*)nullptr);
    KEXPECT_EQ(timerqueue_iterate_next(nullptr), (timerqueue_node*)nullptr);
    timerqueue_add(&head, &n[3]);
    KEXPECT_EQ(timerqueue_getnext(&head), &n[3]);

    timerqueue_del(&head, &n[3]);
    KEXPECT_EQ(timerqueue_getnext(&head), &n[1]);
    // Removal also clears the node, which is how a queued node is told from an idle one.
    KEXPECT_TRUE(RB_EMPTY_NODE(&n[3].node));
    timerqueue_del(&head, &n[1]);
    KEXPECT_EQ(timerqueue_getnext(&head), &n[2]);
    // This node is not the earliest, so removing it must leave the head's cached first entry
    // alone.
    timerqueue_del(&head, &n[0]);
    timerqueue_del(&head, &n[2]);
    KEXPECT_EQ(timerqueue_getnext(&head), (timerqueue_node*)nullptr);
}

KTEST(plist, order_and_prio_list)
{
    plist_head head;
    plist_head_init(&head);
    plist_node n[4];
    const int prio[4] = {5, 3, 5, 1};
    for (int i = 0; i < 4; i++) {
        plist_node_init(&n[i], prio[i]);
        plist_add(&n[i], &head);
    }
    // Lower numbers come first, and the two nodes of priority 5 keep their insertion order.
    plist_node* expect_nodes[] = {&n[3], &n[1], &n[0], &n[2]};
    int k = 0;
    plist_node* pos;
    plist_for_each(pos, &head) KEXPECT_EQ(pos, expect_nodes[k++]);
    KEXPECT_EQ(k, 4);

    // The prio list links one node per priority: 1, 3, 5 (the first 5).
    plist_node* first = plist_first(&head);
    KEXPECT_EQ(first, &n[3]);
    plist_node* p = list_entry(first->prio_list.next, plist_node, prio_list);
    KEXPECT_EQ(p, &n[1]);
    p = list_entry(p->prio_list.next, plist_node, prio_list);
    KEXPECT_EQ(p, &n[0]);
    // The second node of priority 5 is on the full list only.
    KEXPECT_TRUE(list_empty(&n[2].prio_list));

    plist_del(&n[0], &head);
    // The removed node stood for priority 5 on the prio list, so the remaining one has to take
    // over that place.
    KEXPECT_FALSE(list_empty(&n[2].prio_list));
    KEXPECT_TRUE(plist_node_empty(&n[0]));
    KEXPECT_EQ(plist_last(&head), &n[2]);
}

KTEST(list, poison_and_reinit)
{
    LIST_HEAD(head);
    list_head a, b;
    list_add_tail(&a, &head);
    list_add_tail(&b, &head);
    list_del(&a);
    // Plain deletion leaves marker addresses in the links, so a later use of them shows up; such a
    // node must be set up again before it can be tested as empty.
    KEXPECT_EQ((void*)a.next, (void*)0x00100100);
    KEXPECT_EQ((void*)a.prev, (void*)0x00200200);
    list_del_init(&b);
    // The reinitialising form points the node at itself, so it reads as an empty list.
    KEXPECT_EQ(b.next, &b);
    KEXPECT_EQ(b.prev, &b);
    KEXPECT_TRUE(list_empty(&head));

    HLIST_HEAD(h);
    hlist_node x, y;
    hlist_add_head(&x, &h);
    hlist_add_head(&y, &h);
    hlist_del(&y);
    KEXPECT_EQ((void*)y.next, (void*)0x00100100);
    KEXPECT_EQ((void*)y.pprev, (void*)0x00200200);
    // Deleting y, the first node, has to repair the head through its back pointer.
    KEXPECT_EQ(h.first, &x);
    hlist_del_init(&x);
    // Being unhashed means a null back pointer, which the reinitialising form sets and the markers
    // left in y do not.
    KEXPECT_TRUE(hlist_unhashed(&x));
    KEXPECT_TRUE(hlist_empty(&h));
}
