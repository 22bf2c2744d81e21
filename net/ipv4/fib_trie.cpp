// Routing tables as level-compressed tries keyed by destination address.
// Internal nodes index a power-of-two array of children by a run of key
// bits; leaves hold one destination each, with one prefix record per
// prefix length ending there.  Nodes are inflated and halved to keep the
// trie shallow.  Readers walk under RCU only; writers hold the RTNL lock,
// and replaced nodes are freed only after a grace period.
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/bug.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/rculist.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/vmalloc.h>
#include <drelm/workqueue.h>

namespace {

// Keys are IPv4 addresses turned to host byte order with ntohl. Bit positions count from the top,
// so position 0 is the highest bit of the first octet and position 31 the lowest bit of the last.
constexpr unsigned int KEYLENGTH = 32;
// The kind fits in bit 0 of the parent word because nodes are aligned to more than one byte, which
// leaves that bit of their address clear. NODE_TYPE_MASK strips it to get the pointer back.
constexpr unsigned long T_TNODE = 0, T_LEAF = 1, NODE_TYPE_MASK = 1;

// Every node starts with the parent word: the parent internal node with
// the node kind in bit 0.
struct rt_trie_node {
    // leaf and tnode begin with these same two fields in this order, so a pointer to either can be
    // cast to this type to read kind, parent and key. Moving a field in one struct breaks the
    // casts.
    unsigned long parent;
    u32 key;
};

struct leaf {
    unsigned long parent;
    u32 key;
    hlist_head list;  // prefix records, longest first
    rcu_head rcu;
};
static_assert(sizeof(leaf) == 20);

struct leaf_info {
    hlist_node hlist;
    int plen;
    // Netmask of plen in host byte order, kept so that check_leaf can mask a key directly; plen 8
    // gives 0xFF000000.
    u32 mask_plen;
    // Aliases of equal TOS and priority lie next to each other. fib_table_insert relies on this
    // when it scans such a run and stops at the first alias that differs.
    list_head falh;
    rcu_head rcu;
};
static_assert(sizeof(leaf_info) == 32);

// Picks a child with the bits key bits that start at pos. Key bits between the end of the parent's
// index and pos are skipped: under a parent with pos 0 and bits 2, a child with pos 8 skips bits 2
// to 7, and a walk has to compare those against key itself.
struct tnode {
    unsigned long parent;
    u32 key;
    u8 pos;
    u8 bits;
    // full_children and empty_children are kept up to date by put_child_reorg. resize decides from
    // them without scanning the slots, so a direct store into child would leave it working with
    // wrong counts.
    u32 full_children;
    u32 empty_children;
    // The members share storage because a node needs them one after the other: first the link in
    // the pending list, then the RCU callback head, and for large nodes at last the work item.
    union {
        rcu_head rcu;
        work_struct work;
        tnode* tnode_free;
    };
    // The 1 << bits slots follow the struct in the same allocation; tnode_size accounts for them.
    rt_trie_node* child[0];
};
static_assert(sizeof(tnode) == 36);

struct trie {
    rt_trie_node* root;
};

kmem_cache* fn_alias_kmem;
kmem_cache* trie_leaf_kmem;

// Nodes replaced by a resize, freed in one go once the change is published.
tnode* tnode_free_head;
// Bytes queued since the last forced grace period. It adds up over many flushes and is reset only
// when tnode_free_flush finds it at TNODE_FREE_SYNC or above.
size_t tnode_free_size;
constexpr size_t TNODE_FREE_SYNC = PAGE_SIZE * 128;

trie* trie_of(const fib_table* tb) { return static_cast<trie*>(tb->tb_data); }

bool is_leaf(const rt_trie_node* n) { return n->parent & T_LEAF; }
bool is_tnode(const rt_trie_node* n) { return !(n->parent & T_LEAF); }

tnode* node_parent(const rt_trie_node* n) { return reinterpret_cast<tnode*>(READ_ONCE(n->parent) & ~NODE_TYPE_MASK); }
tnode* node_parent(const tnode* n) { return node_parent(reinterpret_cast<const rt_trie_node*>(n)); }

// Carries the kind bit over from the old parent word, so it must be set before the first call. A
// null tp makes n a root: a root leaf then has the parent word 1.
void node_set_parent(rt_trie_node* n, tnode* tp)
{
    // Orders earlier stores, such as the fields of a new parent, before the pointer that can lead
    // a reader up to it.
    smp_wmb();
    WRITE_ONCE(n->parent, reinterpret_cast<unsigned long>(tp) | (n->parent & NODE_TYPE_MASK));
}

rt_trie_node* as_node(tnode* tn) { return reinterpret_cast<rt_trie_node*>(tn); }
rt_trie_node* as_node(leaf* l) { return reinterpret_cast<rt_trie_node*>(l); }
tnode* as_tnode(rt_trie_node* n) { return reinterpret_cast<tnode*>(n); }
leaf* as_leaf(rt_trie_node* n) { return reinterpret_cast<leaf*>(n); }

unsigned int child_length(const tnode* tn) { return 1u << tn->bits; }
rt_trie_node* get_child(const tnode* tn, unsigned int i) { return rcu_dereference(tn->child[i]); }

// n bits at position p of k, counting from the most significant bit.
u32 extract_bits(u32 k, unsigned int p, unsigned int n)
{
    // With n of 0 the right shift below would be by 32, which is undefined for a 32-bit value.
    if (p >= KEYLENGTH || n == 0)
        return 0;
    return (k << p) >> (KEYLENGTH - n);
}

// k with only its top l bits kept.
u32 mask_pfx(u32 k, unsigned int l)
{
    if (l == 0)
        return 0;
    if (l >= KEYLENGTH)
        return k;
    // With l = 8 the shift gives 0x00FFFFFF and its complement 0xFF000000, so just the first octet
    // stays.
    return k & ~(0xFFFFFFFFu >> l);
}

bool sub_equals(u32 a, unsigned int offset, int bits, u32 b)
{
    // Trie walks pass the number of skipped bits, which is 0 when a child starts right where its
    // parent's index ends. Having nothing to compare counts as equal.
    if (bits <= 0 || offset >= KEYLENGTH)
        return true;
    if (bits > int(KEYLENGTH))
        bits = KEYLENGTH;
    return extract_bits(a ^ b, offset, bits) == 0;
}

// First bit at or after offset where a and b differ.
unsigned int key_mismatch(u32 a, unsigned int offset, u32 b)
{
    u32 diff = (a ^ b) << offset;
    // Equal keys give 0, the same result as a difference in the top bit. fib_insert_node therefore
    // asks only about keys it knows to differ at or after offset.
    if (!diff || offset >= KEYLENGTH)
        return 0;
    return offset + __builtin_clz(diff);
}

void check_tnode(const tnode* tn)
{
    WARN_ON(tn && tn->pos + tn->bits > KEYLENGTH);
}

// A full child is an internal node that skips no bits below tn. Only such a child can be split
// over two slots when inflate takes one more index bit into tn; leaves and nodes with skipped bits
// move as they are.
bool tnode_full(const tnode* tn, const rt_trie_node* n)
{
    return n && is_tnode(n) && reinterpret_cast<const tnode*>(n)->pos == tn->pos + tn->bits;
}

size_t tnode_size(unsigned int bits) { return sizeof(tnode) + (sizeof(rt_trie_node*) << bits); }

tnode* tnode_new(u32 key, unsigned int pos, unsigned int bits)
{
    size_t sz = tnode_size(bits);
    // Both allocators return zeroed memory, so the slots start out null. Pointers take 4 bytes
    // here: with 4096-byte pages, bits = 9 needs 36 + 2048 bytes and comes from kzalloc, while
    // bits = 10 needs 4132 and comes from vzalloc.
    auto* tn = static_cast<tnode*>(sz <= PAGE_SIZE ? kzalloc(sz, GFP_KERNEL) : vzalloc(sz));
    if (tn) {
        tn->parent = T_TNODE;
        tn->pos = pos;
        tn->bits = bits;
        tn->key = key;
        tn->full_children = 0;
        // Matches the zeroed slots; put_child_reorg counts down from here as children arrive.
        tn->empty_children = 1u << bits;
    }
    return tn;
}

void tnode_vfree(work_struct* work) { vfree(container_of(work, tnode, work)); }

void tnode_free_rcu(rcu_head* head)
{
    tnode* tn = container_of(head, tnode, rcu);
    // Has to apply the same size test as tnode_new, since it decides which allocator gets the
    // memory back.
    if (tnode_size(tn->bits) <= PAGE_SIZE) {
        kfree(tn);
        return;
    }
    // The virtual-area free may not run from the grace-period callback.
    INIT_WORK(&tn->work, tnode_vfree);
    schedule_work(&tn->work);
}

void leaf_free_rcu(rcu_head* head) { kmem_cache_free(trie_leaf_kmem, container_of(head, leaf, rcu)); }
void leaf_info_free_rcu(rcu_head* head) { kfree(container_of(head, leaf_info, rcu)); }
void alias_free_rcu(rcu_head* head) { kmem_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu)); }

void free_node(rt_trie_node* n)
{
    if (is_leaf(n))
        call_rcu(&as_leaf(n)->rcu, leaf_free_rcu);
    else
        call_rcu(&as_tnode(n)->rcu, tnode_free_rcu);
}

// Queues a replaced node instead of passing it to call_rcu at once, because the live trie still
// points to it until the caller stores the replacement. The list and its byte count are shared by
// all tables, so they depend on writers being serialized.
void tnode_free_safe(tnode* tn)
{
    tn->tnode_free = tnode_free_head;
    tnode_free_head = tn;
    tnode_free_size += tnode_size(tn->bits);
}

void tnode_free_flush()
{
    while (tnode* tn = tnode_free_head) {
        // The next pointer is taken before free_node, because call_rcu writes its head over the
        // same union.
        tnode_free_head = tn->tnode_free;
        tn->tnode_free = nullptr;
        free_node(as_node(tn));
    }
    // Once 128 pages' worth of nodes has been queued, the writer waits for a grace period itself.
    // This limits how much memory can pile up when many resizes follow each other quickly.
    if (tnode_free_size >= TNODE_FREE_SYNC) {
        tnode_free_size = 0;
        synchronize_rcu();
    }
}

// Frees a node made for a resize that failed, with the nodes made for it.
void tnode_clean_free(tnode* tn)
{
    // May be called only before old children are moved into tn. Until then its internal children
    // are the ones made for this resize; after a move, the loop would free nodes that are still in
    // use.
    for (unsigned int i = 0; i < child_length(tn); i++) {
        rt_trie_node* c = tn->child[i];
        if (c && is_tnode(c))
            free_node(c);
    }
    free_node(as_node(tn));
}

// The new leaf has no parent and no prefix records; fib_insert_node gives it its first record
// before linking it in.
leaf* leaf_new(u32 key)
{
    auto* l = static_cast<leaf*>(kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL));
    if (l) {
        l->parent = T_LEAF;
        l->key = key;
        INIT_HLIST_HEAD(&l->list);
    }
    return l;
}

leaf_info* leaf_info_new(int plen)
{
    auto* li = static_cast<leaf_info*>(kmalloc(sizeof(leaf_info), GFP_KERNEL));
    if (li) {
        li->plen = plen;
        li->mask_plen = ntohl(inet_make_mask(plen));
        INIT_LIST_HEAD(&li->falh);
    }
    return li;
}

// Stores n in slot i; wasfull < 0 asks to compute it from the old child.
void put_child_reorg(tnode* tn, unsigned int i, rt_trie_node* n, int wasfull)
{
    // The counts are derived from the old and the new child, so both must be compared before the
    // slot is overwritten. Replacing one non-null child by another leaves empty_children alone.
    rt_trie_node* chi = tn->child[i];
    if (!n && chi)
        tn->empty_children++;
    else if (n && !chi)
        tn->empty_children--;
    if (wasfull < 0)
        wasfull = tnode_full(tn, chi);
    bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        tn->full_children--;
    else if (!wasfull && isfull)
        tn->full_children++;
    // The parent is set before the slot is published, so a reader who gets to n through this slot
    // can climb back to tn.
    if (n)
        node_set_parent(n, tn);
    rcu_assign_pointer(tn->child[i], n);
}

void put_child(tnode* tn, unsigned int i, rt_trie_node* n) { put_child_reorg(tn, i, n, -1); }

// Declared ahead: resize and inflate refer to each other.
rt_trie_node* resize(tnode* tn);

// Builds a node with one more index bit, in which old slot i becomes slots 2i and 2i + 1. Returns
// null on allocation failure, and then the old node is still complete and in use. On success the
// old node and the full children taken apart are queued for freeing, and the caller must hook in
// the result.
tnode* inflate(tnode* oldtnode)
{
    unsigned int olen = child_length(oldtnode);
    tnode* tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits + 1);
    if (!tn)
        return nullptr;

    // Make every node the move needs first, so that a failure leaves the
    // old node untouched.
    for (unsigned int i = 0; i < olen; i++) {
        rt_trie_node* c = oldtnode->child[i];
        // A full child with a single index bit needs no new nodes, as its two children go straight
        // into the two new slots.
        if (c && tnode_full(oldtnode, c) && as_tnode(c)->bits > 1) {
            tnode* inode = as_tnode(c);
            // The highest index bit of inode, the one tn takes over. For inode->pos = 2 it is
            // 0x20000000; left gets a key with the bit clear and right one with it set, and both
            // index from one bit further on.
            u32 m = (1u << (KEYLENGTH - 1)) >> inode->pos;
            tnode* left = tnode_new(inode->key & ~m, inode->pos + 1, inode->bits - 1);
            if (!left)
                goto nomem;
            tnode* right = tnode_new(inode->key | m, inode->pos + 1, inode->bits - 1);
            if (!right) {
                // left has not been stored in tn yet, so tnode_clean_free would not find it.
                free_node(as_node(left));
                goto nomem;
            }
            put_child(tn, 2 * i, as_node(left));
            put_child(tn, 2 * i + 1, as_node(right));
        }
    }

    for (unsigned int i = 0; i < olen; i++) {
        rt_trie_node* node = oldtnode->child[i];
        if (!node)
            continue;
        // A leaf, or an internal node with skipped bits.
        if (is_leaf(node) || as_tnode(node)->pos > tn->pos + tn->bits - 1) {
            // The node stays whole. Its key, read with one index bit more than before, chooses
            // between slots 2i and 2i + 1.
            put_child(tn, extract_bits(node->key, oldtnode->pos, oldtnode->bits + 1), node);
            continue;
        }
        tnode* inode = as_tnode(node);
        if (inode->bits == 1) {
            put_child(tn, 2 * i, inode->child[0]);
            put_child(tn, 2 * i + 1, inode->child[1]);
            tnode_free_safe(inode);
            continue;
        }
        tnode* left = as_tnode(tn->child[2 * i]);
        tnode* right = as_tnode(tn->child[2 * i + 1]);
        put_child(tn, 2 * i, nullptr);
        put_child(tn, 2 * i + 1, nullptr);
        unsigned int size = child_length(left);
        for (unsigned int j = 0; j < size; j++) {
            // The top index bit of inode divides its children. With inode->bits = 2, size is 2:
            // children 0 and 1 go to left, 2 and 3 to right.
            put_child(left, j, inode->child[j]);
            put_child(right, j, inode->child[j + size]);
        }
        // left may have received few children or none, so resize may hand back a smaller node, a
        // lone child or null. Its parent word still names tn although the slot was cleared, so
        // resize applies the limits for nodes below the root.
        put_child(tn, 2 * i, resize(left));
        put_child(tn, 2 * i + 1, resize(right));
        tnode_free_safe(inode);
    }
    // Only queued. Its slots keep their values, so a reader still inside the old node can go on
    // downwards.
    tnode_free_safe(oldtnode);
    return tn;
nomem:
    tnode_clean_free(tn);
    return nullptr;
}

// The reverse of inflate: gives up the last index bit, so that old slots i and i + 1, for even i,
// share slot i / 2. All allocation comes first here too, and null means that the old node was left
// as it was.
tnode* halve(tnode* oldtnode)
{
    unsigned int olen = child_length(oldtnode);
    tnode* tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits - 1);
    if (!tn)
        return nullptr;

    for (unsigned int i = 0; i < olen; i += 2) {
        rt_trie_node* left = oldtnode->child[i];
        rt_trie_node* right = oldtnode->child[i + 1];
        if (left && right) {
            // Two children that now meet in one slot need a one-bit node between them, branching
            // on the very bit that tn no longer covers.
            tnode* newn = tnode_new(left->key, tn->pos + tn->bits, 1);
            if (!newn) {
                tnode_clean_free(tn);
                return nullptr;
            }
            put_child(tn, i / 2, as_node(newn));
        }
    }

    for (unsigned int i = 0; i < olen; i += 2) {
        rt_trie_node* left = oldtnode->child[i];
        rt_trie_node* right = oldtnode->child[i + 1];
        // A lone child of the pair moves up without a node in between. The bit given up becomes a
        // skipped bit, which the child's own key still records.
        if (!left || !right) {
            if (left || right)
                put_child(tn, i / 2, left ? left : right);
            continue;
        }
        tnode* bin = as_tnode(tn->child[i / 2]);
        put_child(tn, i / 2, nullptr);
        // left had that bit clear and right had it set, hence slots 0 and 1.
        put_child(bin, 0, left);
        put_child(bin, 1, right);
        put_child(tn, i / 2, resize(bin));
    }
    tnode_free_safe(oldtnode);
    return tn;
}

// Bounds the steps of each resizing loop, so that a single call cannot keep inflating or halving
// without end.
constexpr int MAX_WORK = 10;

// Returns what should stand in place of tn: tn itself, a larger or smaller node, its only child,
// or null. The caller has to store the result in the parent slot or the root and only then call
// tnode_free_flush, because replaced nodes are merely queued.
rt_trie_node* resize(tnode* tn)
{
    if (!tn)
        return nullptr;
    // Occurs for a half made by inflate when every child of the split node lay on the other side.
    if (tn->empty_children == child_length(tn)) {
        tnode_free_safe(tn);
        return nullptr;
    }
    if (tn->empty_children != child_length(tn) - 1) {
        // Worked out before the loops, because the nodes that inflate and halve return have no
        // parent yet and would be taken for a root. The lower limits let a root grow sooner and
        // stay wide longer.
        bool root = !node_parent(tn);
        unsigned int inflate_threshold = root ? 30 : 50;
        unsigned int halve_threshold = root ? 15 : 25;
        int max_work = MAX_WORK;
        // Doubling gives a full child two slots and any other child one, so the test estimates how
        // full the doubled node would be, in percent. Below the root with 4 slots, 3 used and 1 of
        // them full, 50 * (1 + 3) = 200 reaches 50 * 4 and the node is inflated; with 2 used it is
        // 150 and the node stays.
        while (tn->full_children > 0 && max_work-- &&
               50 * (tn->full_children + child_length(tn) - tn->empty_children) >=
                   inflate_threshold * child_length(tn)) {
            tnode* bigger = inflate(tn);
            // Lack of memory is not an error here: the node found so far is valid, only deeper
            // than it could be.
            if (!bigger)
                break;
            tn = bigger;
        }
        check_tnode(tn);
        // max_work is counted down before the fill test, so it has changed whenever tn came in
        // with a full child. Halving below is thus tried only for nodes that had none.
        if (max_work != MAX_WORK)
            return as_node(tn);

        max_work = MAX_WORK;
        // 16 slots with 3 in use give 300 < 25 * 16 = 400, so a node below the root is halved;
        // with 4 in use it is kept. At least one index bit remains.
        while (tn->bits > 1 && max_work-- &&
               100 * (child_length(tn) - tn->empty_children) < halve_threshold * child_length(tn)) {
            tnode* smaller = halve(tn);
            if (!smaller)
                break;
            tn = smaller;
        }
    }
    // A node with a single child is replaced by that child.
    if (tn->empty_children == child_length(tn) - 1) {
        for (unsigned int i = 0; i < child_length(tn); i++) {
            rt_trie_node* n = tn->child[i];
            if (!n)
                continue;
            // Clears the link to the node being dropped. put_child sets the new parent when the
            // result goes into a slot; for a new root, null is already right.
            node_set_parent(n, nullptr);
            tnode_free_safe(tn);
            return n;
        }
    }
    return as_node(tn);
}

// Resizes tn and then each ancestor up to the root, since a change in one node can alter whether
// its parent counts it as full. tn must not be null.
void trie_rebalance(trie* t, tnode* tn)
{
    // Taken before any resize, which may replace tn by a leaf or null. The one key serves at every
    // level, because all ancestors of tn lie on its path.
    u32 key = tn->key;
    tnode* tp;
    while ((tp = node_parent(tn))) {
        unsigned int cindex = extract_bits(key, tp->pos, tp->bits);
        // Records whether the old child was full before resize replaces it, as the count in tp has
        // to be corrected from that state.
        int wasfull = tnode_full(tp, tp->child[cindex]);
        put_child_reorg(tp, cindex, resize(tn), wasfull);
        // Must follow the store into tp: before it, readers could still reach the queued nodes
        // from the trie.
        tnode_free_flush();
        tn = tp;
    }
    rt_trie_node* root = resize(tn);
    rcu_assign_pointer(t->root, root);
    tnode_free_flush();
}

// Finds the leaf for exactly this key, not the longest match. The skipped bits are compared at
// each level, so a key that leaves the path ends the walk early with null.
leaf* fib_find_node(trie* t, u32 key)
{
    rt_trie_node* n = rcu_dereference(t->root);
    unsigned int pos = 0;
    while (n && is_tnode(n)) {
        tnode* tn = as_tnode(n);
        check_tnode(tn);
        if (!sub_equals(tn->key, pos, int(tn->pos) - int(pos), key))
            return nullptr;
        pos = tn->pos + tn->bits;
        n = get_child(tn, extract_bits(key, tn->pos, tn->bits));
    }
    // The loop ends at null or at a leaf. Comparing the whole key covers the bits below the last
    // index, which no node has checked.
    if (n && n->key == key)
        return as_leaf(n);
    return nullptr;
}

leaf_info* find_leaf_info(leaf* l, int plen)
{
    leaf_info* li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        if (li->plen == plen)
            return li;
    }
    return nullptr;
}

list_head* get_fa_head(leaf* l, int plen)
{
    leaf_info* li = find_leaf_info(l, plen);
    return li ? &li->falh : nullptr;
}

// Keeps the list longest prefix first, so that check_leaf meets the most specific match first.
// head may belong to a leaf that readers are using, hence the RCU list calls.
void insert_leaf_info(hlist_head* head, leaf_info* nw)
{
    leaf_info *li, *last = nullptr;
    if (hlist_empty(head)) {
        hlist_add_head_rcu(&nw->hlist, head);
        return;
    }
    hlist_for_each_entry(li, head, hlist) {
        if (nw->plen > li->plen)
            break;
        last = li;
    }
    // Without a last the loop stopped at the first record, so li is the head entry and nw goes in
    // front of it.
    if (last)
        hlist_add_behind_rcu(&nw->hlist, &last->hlist);
    else
        hlist_add_before_rcu(&nw->hlist, &li->hlist);
}

// Adds a prefix record of plen for key, making the leaf when needed.
list_head* fib_insert_node(trie* t, u32 key, int plen)
{
    tnode* tp = nullptr;
    rt_trie_node* n = t->root;
    unsigned int pos = 0;
    // Stops in one of three places: an empty slot, a leaf, or an internal node whose skipped bits
    // differ from key. tp stays the last node that matched, under which the new leaf belongs.
    while (n && is_tnode(n)) {
        tnode* tn = as_tnode(n);
        check_tnode(tn);
        if (!sub_equals(tn->key, pos, int(tn->pos) - int(pos), key))
            break;
        tp = tn;
        pos = tn->pos + tn->bits;
        n = tn->child[extract_bits(key, tn->pos, tn->bits)];
    }

    // The address is already present with other prefix lengths, so the shape of the trie does not
    // change. The caller has made sure that plen itself has no record yet.
    if (n && is_leaf(n) && n->key == key) {
        leaf_info* li = leaf_info_new(plen);
        if (!li)
            return nullptr;
        insert_leaf_info(&as_leaf(n)->list, li);
        return &li->falh;
    }

    // Leaf and record are both ready before the trie is touched, so a failure only has to free
    // private memory and can skip the grace period.
    leaf* l = leaf_new(key);
    if (!l)
        return nullptr;
    leaf_info* li = leaf_info_new(plen);
    if (!li) {
        kmem_cache_free(trie_leaf_kmem, l);
        return nullptr;
    }
    insert_leaf_info(&l->list, li);

    // A walk that ends in null below an existing root has passed at least one internal node, so tp
    // is set.
    if (t->root && !n) {
        put_child(tp, extract_bits(key, tp->pos, tp->bits), as_node(l));
    } else {
        // A new one-bit node where the keys part, holding both.
        pos = tp ? tp->pos + tp->bits : 0;
        unsigned int newpos = n ? key_mismatch(key, pos, n->key) : 0;
        tnode* tn = tnode_new(n ? n->key : key, newpos, 1);
        if (!tn) {
            kfree(li);
            kmem_cache_free(trie_leaf_kmem, l);
            return nullptr;
        }
        // Set before n is moved below tn. Otherwise a reader climbing from n would find tn without
        // a parent and take it for the root.
        node_set_parent(as_node(tn), tp);
        unsigned int missbit = extract_bits(key, newpos, 1);
        put_child(tn, missbit, as_node(l));
        put_child(tn, 1 - missbit, n);
        if (tp) {
            put_child(tp, extract_bits(key, tp->pos, tp->bits), as_node(tn));
        } else {
            // The new node becomes the root, so the rebalance has to start from it.
            rcu_assign_pointer(t->root, as_node(tn));
            tp = tn;
        }
    }
    if (tp && tp->pos + tp->bits > KEYLENGTH)
        printk(KERN_WARNING "fib_trie tp=%p pos=%d, bits=%d, key=%0x plen=%d\n", tp, tp->pos, tp->bits, key, plen);
    trie_rebalance(t, tp);
    return &li->falh;
}

// Unlinks the leaf before freeing it, and rebalances because its parent may be left with a single
// child, which resize folds away. The caller must have emptied the leaf's prefix list.
void trie_leaf_remove(trie* t, leaf* l)
{
    tnode* tp = node_parent(as_node(l));
    if (tp) {
        put_child(tp, extract_bits(l->key, tp->pos, tp->bits), nullptr);
        trie_rebalance(t, tp);
    } else {
        rcu_assign_pointer(t->root, nullptr);
    }
    free_node(as_node(l));
}

// Does nothing while aliases remain, so callers can use it after any removal. The record is
// unlinked first and freed after the grace period, for readers may be standing on it.
void remove_empty_li(leaf_info* li)
{
    if (!list_empty(&li->falh))
        return;
    hlist_del_rcu(&li->hlist);
    call_rcu(&li->rcu, leaf_info_free_rcu);
}

// Returns 1 when no record fits, which tells the lookup to go on with shorter prefixes. A result
// of 0 or less from fib_semantic_match is final, be it a route or an error.
int check_leaf(fib_table* tb, leaf* l, u32 key, const flowi4* flp, fib_result* res, int fib_flags)
{
    leaf_info* li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        if (l->key != (key & li->mask_plen))
            continue;
        int ret = fib_semantic_match(&li->falh, flp, res, li->plen, fib_flags);
        if (ret <= 0) {
            res->table = tb;
            res->fa_head = &li->falh;
            return ret;
        }
    }
    return 1;
}

// The first leaf after child c of p in key order (from slot 0 without c).
leaf* leaf_walk_rcu(tnode* p, rt_trie_node* c)
{
    do {
        // c need not be the child itself: any node below that slot has a key with the same index
        // bits.
        unsigned int idx = c ? extract_bits(c->key, p->pos, p->bits) + 1 : 0;
        while (idx < child_length(p)) {
            c = get_child(p, idx++);
            if (!c)
                continue;
            if (is_leaf(c))
                return as_leaf(c);
            p = as_tnode(c);
            idx = 0;
        }
        // p is used up, so the search goes on in its parent, in the slot after p.
        c = as_node(p);
    } while ((p = node_parent(c)));
    return nullptr;
}

leaf* trie_firstleaf(trie* t)
{
    rt_trie_node* n = rcu_dereference(t->root);
    if (!n)
        return nullptr;
    if (is_leaf(n))
        return as_leaf(n);
    return leaf_walk_rcu(as_tnode(n), nullptr);
}

// Climbs by the parent word, so l must still be linked in. A leaf that is itself the root has no
// successor.
leaf* trie_nextleaf(leaf* l)
{
    tnode* p = node_parent(as_node(l));
    return p ? leaf_walk_rcu(p, as_node(l)) : nullptr;
}

// Counts leaves from the start, so the cost grows with index. Returns null when there are index
// leaves or fewer.
leaf* trie_leafindex(trie* t, int index)
{
    leaf* l = trie_firstleaf(t);
    while (l && index-- > 0)
        l = trie_nextleaf(l);
    return l;
}

// Drops aliases whose route record is marked dead, and then any prefix record left empty. The leaf
// may end up with no records, but it is not removed here: fib_table_flush is still walking from
// it.
int trie_flush_leaf(fib_table* tb, leaf* l)
{
    int found = 0;
    leaf_info* li;
    hlist_node* tmp;
    // The next record is saved beforehand because remove_empty_li may unlink li.
    hlist_for_each_entry_safe(li, tmp, &l->list, hlist) {
        list_head *q, *qn;
        list_for_each_safe(q, qn, &li->falh) {
            fib_alias* fa = list_entry(q, fib_alias, fa_list);
            fib_info* fi = fa->fa_info;
            if (fi && (fi->fib_flags & RTNH_F_DEAD)) {
                list_del_rcu(&fa->fa_list);
                if (!li->plen)
                    tb->tb_num_default--;
                fib_release_info(fi);
                call_rcu(&fa->rcu, alias_free_rcu);
                found++;
            }
        }
        remove_empty_li(li);
    }
    return found;
}

// Resumes a dump within one alias list: args[5] tells how many aliases were already written.
int fn_trie_dump_fa(u32 key, int plen, list_head* fah, fib_table* tb, sk_buff* skb, netlink_callback* cb)
{
    int i = 0, s_i = cb->args[5];
    fib_alias* fa;
    list_for_each_entry_rcu(fa, fah, fa_list) {
        if (i < s_i) {
            i++;
            continue;
        }
        if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id, fa->fa_type,
                          htonl(key), plen, fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
            // Points at the alias that did not fit, so that the next call writes it first.
            cb->args[5] = i;
            return -1;
        }
        i++;
    }
    cb->args[5] = i;
    return skb->len;
}

int fn_trie_dump_leaf(leaf* l, fib_table* tb, sk_buff* skb, netlink_callback* cb)
{
    int i = 0, s_i = cb->args[4];
    leaf_info* li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        if (i < s_i) {
            i++;
            continue;
        }
        // The saved alias index belongs to the record at which the dump stopped. Every later
        // record starts from its first alias.
        if (i > s_i)
            cb->args[5] = 0;
        // fib_table_insert links a new record before adding its alias, so a reader can see an
        // empty one.
        if (list_empty(&li->falh)) {
            i++;
            continue;
        }
        if (fn_trie_dump_fa(l->key, li->plen, &li->falh, tb, skb, cb) < 0) {
            cb->args[4] = i;
            return -1;
        }
        i++;
    }
    cb->args[4] = i;
    return skb->len;
}


// Pre-order walk of a trie.  The depth is 1 at an internal root and grows
// by one per internal level; a leaf has its parent's depth (0 as root).
struct fib_trie_iter {
    // The internal node whose slots are scanned next, with index as the next slot. It is null if
    // the root is a leaf, and then fib_trie_get_next ends at once.
    tnode* tn;
    unsigned int index;
    unsigned int depth;
};

rt_trie_node* fib_trie_get_first(fib_trie_iter* iter, trie* t)
{
    rt_trie_node* n = rcu_dereference(t->root);
    if (!n)
        return nullptr;
    if (is_tnode(n)) {
        iter->tn = as_tnode(n);
        iter->index = 0;
        iter->depth = 1;
    } else {
        iter->tn = nullptr;
        iter->index = 0;
        iter->depth = 0;
    }
    return n;
}

// Returns an internal node before its children. The position is kept in iter rather than in the
// node returned, so iter must come from fib_trie_get_first.
rt_trie_node* fib_trie_get_next(fib_trie_iter* iter)
{
    tnode* tn = iter->tn;
    unsigned int cindex = iter->index;
    if (!tn)
        return nullptr;
    for (;;) {
        while (cindex < child_length(tn)) {
            rt_trie_node* n = get_child(tn, cindex);
            if (n) {
                if (is_leaf(n)) {
                    iter->tn = tn;
                    iter->index = cindex + 1;
                } else {
                    iter->tn = as_tnode(n);
                    iter->index = 0;
                    ++iter->depth;
                }
                return n;
            }
            ++cindex;
        }
        tnode* p = node_parent(tn);
        if (!p)
            return nullptr;
        // Going up resumes after the slot that led to tn, found again from its key.
        cindex = extract_bits(tn->key, p->pos, p->bits) + 1;
        tn = p;
        --iter->depth;
    }
}

void trie_collect_stats(trie* t, trie_stat* s)
{
    fib_trie_iter iter;
    memset(s, 0, sizeof(*s));
    rcu_read_guard rcu;
    for (rt_trie_node* n = fib_trie_get_first(&iter, t); n; n = fib_trie_get_next(&iter)) {
        if (is_leaf(n)) {
            leaf_info* li;
            s->leaves++;
            s->totdepth += iter.depth;
            if (iter.depth > s->maxdepth)
                s->maxdepth = iter.depth;
            hlist_for_each_entry_rcu(li, &as_leaf(n)->list, hlist) s->prefixes++;
        } else {
            tnode* tn = as_tnode(n);
            s->tnodes++;
            // Wider nodes are left out of nodesizes, to stay within the array, but still count as
            // tnodes. The pointer total derived from nodesizes leaves them out as well.
            if (tn->bits < TRIE_STAT_MAX_DEPTH)
                s->nodesizes[tn->bits]++;
            for (unsigned int i = 0; i < child_length(tn); i++)
                if (!tn->child[i])
                    s->nullpointers++;
        }
    }
}

void fib_table_print(seq_file* seq, const fib_table* tb)
{
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", tb->tb_id);
}

void trie_show_stats(seq_file* seq, const trie_stat* stat)
{
    // Hundredths in integer arithmetic: a total depth of 7 over 3 leaves gives 233, printed as
    // 2.33. No leaves gives 0 and avoids the division.
    unsigned int avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
    seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
    seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
    seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
    seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
    seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
    unsigned int max = TRIE_STAT_MAX_DEPTH, pointers = 0;
    // Drops unused sizes at the top; max ends one past the widest size seen.
    while (max > 0 && stat->nodesizes[max - 1] == 0)
        max--;
    for (unsigned int i = 1; i < max; i++) {
        if (stat->nodesizes[i] != 0) {
            seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
            pointers += (1u << i) * stat->nodesizes[i];
        }
    }
    seq_putc(seq, '\n');
    seq_printf(seq, "\tPointers: %u\n", pointers);
    unsigned int bytes = sizeof(leaf) * stat->leaves + sizeof(leaf_info) * stat->prefixes +
                         sizeof(tnode) * stat->tnodes + sizeof(rt_trie_node*) * pointers;
    seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
    // Rounds up to whole units of 1024 bytes.
    seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

int fib_triestat_seq_show(seq_file* seq, void*)
{
    seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", sizeof(leaf), sizeof(tnode));
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table* tb;
        rcu_read_lock();
        hlist_for_each_entry_rcu(tb, fib_table_chain(&init_net, h), tb_hlist) {
            trie_stat stat;
            fib_table_print(seq, tb);
            trie_collect_stats(trie_of(tb), &stat);
            trie_show_stats(seq, &stat);
        }
        rcu_read_unlock();
    }
    return 0;
}

void seq_indent(seq_file* seq, int n)
{
    while (n-- > 0)
        seq_puts(seq, "   ");
}

// buf is written only for a value without a name, and then the result points into it, so it must
// outlive the use.
const char* rtn_scope(char* buf, size_t len, int s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE:
        return "universe";
    case RT_SCOPE_SITE:
        return "site";
    case RT_SCOPE_LINK:
        return "link";
    case RT_SCOPE_HOST:
        return "host";
    case RT_SCOPE_NOWHERE:
        return "nowhere";
    default:
        snprintf(buf, len, "scope=%d", s);
        return buf;
    }
}

constexpr const char* rtn_type_names[__RTN_MAX] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST", "BLACKHOLE", "UNREACHABLE", "PROHIBIT",
    "THROW", "NAT", "XRESOLVE",
};

const char* rtn_type(char* buf, size_t len, unsigned int t)
{
    if (t < __RTN_MAX)
        return rtn_type_names[t];
    snprintf(buf, len, "type %u", t);
    return buf;
}

void print_ip4(seq_file* seq, u32 k)
{
    seq_printf(seq, "%u.%u.%u.%u", k >> 24, (k >> 16) & 255, (k >> 8) & 255, k & 255);
}

void fib_trie_show_node(seq_file* seq, const fib_trie_iter* iter, rt_trie_node* n)
{
    if (is_tnode(n)) {
        tnode* tn = as_tnode(n);
        // depth was already raised for this node by the iterator, so one is taken off to line it
        // up with its sibling leaves.
        seq_indent(seq, iter->depth - 1);
        seq_puts(seq, "  +-- ");
        print_ip4(seq, mask_pfx(tn->key, tn->pos));
        seq_printf(seq, "/%d %d %d %d\n", tn->pos, tn->bits, tn->full_children, tn->empty_children);
        return;
    }
    leaf* l = as_leaf(n);
    seq_indent(seq, iter->depth);
    seq_puts(seq, "  |-- ");
    print_ip4(seq, l->key);
    seq_putc(seq, '\n');
    leaf_info* li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        fib_alias* fa;
        list_for_each_entry_rcu(fa, &li->falh, fa_list) {
            char buf1[32], buf2[32];
            seq_indent(seq, iter->depth + 1);
            seq_printf(seq, "  /%d %s %s", li->plen, rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
                       rtn_type(buf2, sizeof(buf2), fa->fa_type));
            if (fa->fa_tos)
                seq_printf(seq, " tos=%d", fa->fa_tos);
            seq_putc(seq, '\n');
        }
    }
}

int fib_trie_seq_show(seq_file* seq, void*)
{
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table* tb;
        rcu_read_lock();
        hlist_for_each_entry_rcu(tb, fib_table_chain(&init_net, h), tb_hlist) {
            fib_trie_iter iter;
            rt_trie_node* n = fib_trie_get_first(&iter, trie_of(tb));
            if (!n)
                continue;
            fib_table_print(seq, tb);
            for (; n; n = fib_trie_get_next(&iter))
                fib_trie_show_node(seq, &iter, n);
        }
        rcu_read_unlock();
    }
    return 0;
}

// /proc/net/route: the main table in the historic fixed-width lines.  The
// reader's place is kept as the position and key of the last leaf, so
// that a read that goes on does not walk the trie from the start again.
struct fib_route_iter {
    trie* main_trie;
    loff_t pos;
    u32 key;
};

leaf* fib_route_get_idx(fib_route_iter* iter, loff_t pos)
{
    leaf* l = nullptr;
    trie* t = iter->main_trie;
    // The saved leaf helps only when reading forwards, and only if its key is still in the trie.
    // With iter->pos = 100 and pos = 103, the walk takes 3 steps instead of 103.
    if (iter->pos > 0 && pos >= iter->pos && (l = fib_find_node(t, iter->key))) {
        pos -= iter->pos;
    } else {
        iter->pos = 0;
        l = trie_firstleaf(t);
    }
    while (l && pos-- > 0) {
        iter->pos++;
        l = trie_nextleaf(l);
    }
    // The key is saved rather than the leaf pointer, because the leaf may be freed once the read
    // lock is dropped between reads.
    if (l)
        iter->key = l->key;
    else
        iter->pos = 0;
    return l;
}

void* fib_route_seq_start(seq_file* seq, loff_t* pos)
{
    auto* iter = static_cast<fib_route_iter*>(seq->seq_private);
    rcu_read_lock();
    fib_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    // Returning null with the lock held is right, as seq_file calls stop in this case too.
    if (!tb)
        return nullptr;
    iter->main_trie = trie_of(tb);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // Position 0 is the header line, so leaf 0 is found at position 1.
    return fib_route_get_idx(iter, *pos - 1);
}

void* fib_route_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* iter = static_cast<fib_route_iter*>(seq->seq_private);
    leaf* l;
    ++*pos;
    if (v == SEQ_START_TOKEN) {
        iter->pos = 0;
        l = trie_firstleaf(iter->main_trie);
    } else {
        // Counts in step with the walk, so that iter->pos and iter->key always describe the same
        // leaf.
        iter->pos++;
        l = trie_nextleaf(static_cast<leaf*>(v));
    }
    if (l)
        iter->key = l->key;
    else
        iter->pos = 0;
    return l;
}

void fib_route_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

unsigned int fib_flag_trans(int type, u32 mask, const fib_info* fi)
{
    unsigned int flags = 0;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags = 0x0200;
    if (fi && fi->fib_nh->nh_gw)
        flags |= 0x0002;
    // mask is in network byte order, but all ones read the same either way.
    if (mask == htonl(0xFFFFFFFF))
        flags |= 0x0004;
    flags |= 0x0001;
    return flags;
}

// Prints one line per alias, so a single leaf can give several lines, or none if its aliases are
// all broadcast or multicast.
int fib_route_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        return 0;
    }
    leaf* l = static_cast<leaf*>(v);
    leaf_info* li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        u32 mask = inet_make_mask(li->plen);
        u32 prefix = htonl(l->key);
        fib_alias* fa;
        list_for_each_entry_rcu(fa, &li->falh, fa_list) {
            const fib_info* fi = fa->fa_info;
            if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
                continue;
            unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
            char line[160];
            if (fi)
                snprintf(line, sizeof(line), "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                         fi->fib_dev ? fi->fib_dev->name : "*", prefix, fi->fib_nh->nh_gw, flags, 0, 0,
                         fi->fib_priority, mask,
                         fi->fib_metrics[RTAX_ADVMSS - 1] ? fi->fib_metrics[RTAX_ADVMSS - 1] + 40 : 0,
                         fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1] >> 3);
            else
                snprintf(line, sizeof(line), "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0, flags,
                         0, 0, 0, mask, 0, 0, 0);
            // The fields are formatted into line first so that the whole of it can be padded to
            // 127 columns, plus the newline.
            seq_printf(seq, "%-127s\n", line);
        }
    }
    return 0;
}

constexpr seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

int fib_route_seq_open(inode*, file* f) { return seq_open_private(f, &fib_route_seq_ops, sizeof(fib_route_iter)); }
int fib_trie_seq_open(inode*, file* f) { return single_open(f, fib_trie_seq_show, nullptr); }
int fib_triestat_seq_open(inode*, file* f) { return single_open(f, fib_triestat_seq_show, nullptr); }

constexpr file_operations fib_route_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_route_seq_open,
    .release = seq_release_private,
};
constexpr file_operations fib_trie_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_trie_seq_open,
    .release = single_release,
};
constexpr file_operations fib_triestat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_triestat_seq_open,
    .release = single_release,
};

}  // namespace

extern "C" {

void fib_trie_init(void)
{
    // SLAB_PANIC stops the kernel if a cache cannot be made, so neither result is tested.
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", max(sizeof(leaf), sizeof(leaf_info)), 0, SLAB_PANIC, nullptr);
}

fib_table* fib_trie_table(u32 id)
{
    // The table and its trie share one zeroed block, so the root starts out null and the trie is
    // empty.
    auto* tb = static_cast<fib_table*>(kzalloc(sizeof(fib_table) + sizeof(trie), GFP_KERNEL));
    if (!tb)
        return nullptr;
    tb->tb_id = id;
    tb->tb_default = -1;
    tb->tb_num_default = 0;
    tb->tb_data = tb + 1;
    return tb;
}

// Also releases the trie root, which lives in the same block. Nodes still attached to the trie are
// not visited.
void fib_free_table(fib_table* tb) { kfree(tb); }

// Adds or replaces a route. The flags in fc_nlflags decide what happens when aliases of the same
// prefix, TOS and priority exist: EXCL refuses, REPLACE swaps the first of them, APPEND goes
// behind them, and otherwise the new one goes in front.
int fib_table_insert(fib_table* tb, fib_config* cfg)
{
    trie* t = trie_of(tb);
    fib_alias *fa, *new_fa;
    list_head* fa_head = nullptr;
    list_head* insert_before = nullptr;
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    int err;

    if (plen > 32)
        return -EINVAL;
    u32 key = ntohl(cfg->fc_dst);
    u32 mask = ntohl(inet_make_mask(plen));
    if (key & ~mask)
        return -EINVAL;
    key &= mask;

    // From here on this function holds fi. Success hands it over to the new alias; every failure
    // must leave through out, which releases it.
    fib_info* fi = fib_create_info(cfg);
    if (IS_ERR(fi))
        return PTR_ERR(fi);

    leaf* l = fib_find_node(t, key);
    fa = nullptr;
    if (l) {
        fa_head = get_fa_head(l, plen);
        fa = fib_find_alias(fa_head, tos, fi->fib_priority);
    }

    // fib_find_alias may return an alias that merely marks the place for the new one, so equality
    // is tested again here.
    if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;
        // Among the aliases of equal TOS and priority look for the same
        // type and record.
        fib_alias* fa_first = fa;
        fib_alias* fa_match = nullptr;
        list_head* run_end = &fa->fa_list;
        for (; run_end != fa_head; run_end = run_end->next) {
            fib_alias* f = list_entry(run_end, fib_alias, fa_list);
            if (f->fa_tos != tos || f->fa_info->fib_priority != fi->fib_priority)
                break;
            if (f->fa_type == cfg->fc_type && f->fa_info == fi) {
                fa_match = f;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            fa = fa_first;
            if (fa_match) {
                // Replacing the first alias by an identical one succeeds without a change. A match
                // further down would leave a duplicate after the swap, so that gives -EEXIST.
                if (fa == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = static_cast<fib_alias*>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
            if (!new_fa)
                goto out;
            fib_info* fi_drop = fa->fa_info;
            new_fa->fa_tos = fa->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            new_fa->fa_state = fa->fa_state & ~FA_S_ACCESSED;
            // Swaps the alias in a single step, so readers see either the old route or the new
            // one, and no gap.
            list_replace_rcu(&fa->fa_list, &new_fa->fa_list);
            bool accessed = fa->fa_state & FA_S_ACCESSED;
            call_rcu(&fa->rcu, alias_free_rcu);
            fib_release_info(fi_drop);
            if (accessed)
                rt_cache_flush(&init_net);
            rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, cfg, NLM_F_REPLACE);
            return 0;
        }
        if (fa_match)
            goto out;
        // Appending goes behind the run of equal TOS and priority.
        insert_before = cfg->fc_nlflags & NLM_F_APPEND ? run_end : &fa_first->fa_list;
    }
    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;

    err = -ENOBUFS;
    // Allocated before the trie is changed, so that running out of memory cannot leave an empty
    // prefix record behind.
    new_fa = static_cast<fib_alias*>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_tos = tos;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;

    if (!fa_head) {
        fa_head = fib_insert_node(t, key, plen);
        if (!fa_head) {
            err = -ENOMEM;
            kmem_cache_free(fn_alias_kmem, new_fa);
            goto out;
        }
    }
    if (!plen)
        tb->tb_num_default++;
    // Without an equal run, the new alias goes before the one found, or to the end of the list:
    // adding to the tail of fa_head places it last.
    if (!insert_before)
        insert_before = fa ? &fa->fa_list : fa_head;
    list_add_tail_rcu(&new_fa->fa_list, insert_before);
    rt_cache_flush(&init_net);
    rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, cfg, 0);
    return 0;
out:
    fib_release_info(fi);
    return err;
}

// Longest-prefix match. It first follows the bits of the address downwards; on a dead end it
// clears set index bits from the right, which leads to ever shorter prefixes, and climbs when a
// node has none left. Returns 1 if nothing matched.
int fib_table_lookup(fib_table* tb, const flowi4* flp, fib_result* res, int fib_flags)
{
    trie* t = trie_of(tb);
    u32 key = ntohl(flp->daddr);
    unsigned int chopped_off = 0, current_prefix_length = KEYLENGTH, cindex = 0;
    int ret = 1;
    tnode* pn;

    rcu_read_lock();
    rt_trie_node* n = rcu_dereference(t->root);
    if (!n)
        goto out;
    if (is_leaf(n)) {
        ret = check_leaf(tb, as_leaf(n), key, flp, res, fib_flags);
        goto out;
    }
    pn = as_tnode(n);
    while (pn) {
        unsigned int pos = pn->pos, bits = pn->bits;
        // After backtracking within a node, cindex has already been lowered and must not be
        // computed again from the address.
        if (!chopped_off)
            cindex = extract_bits(mask_pfx(key, current_prefix_length), pos, bits);
        n = get_child(pn, cindex);
        if (!n)
            goto backtrace;
        if (is_leaf(n)) {
            ret = check_leaf(tb, as_leaf(n), key, flp, res, fib_flags);
            if (ret > 0)
                goto backtrace;
            goto out;
        }
        {
            tnode* cn = as_tnode(n);
            // The child's skipped bits that lie within the prefix still
            // searched for must all be zero, else no shorter match hides in it.
            if (current_prefix_length < pos + bits) {
                // The bits tested start at current_prefix_length, just past the prefix, and run up
                // to cn->pos. A prefix that short has zeros there and in the index bits of cn as
                // well, so it can lie only below slot 0.
                if (extract_bits(cn->key, current_prefix_length, cn->pos - current_prefix_length) ||
                    !get_child(cn, 0))
                    goto backtrace;
            }
            u32 mismatch = mask_pfx(cn->key ^ key, cn->pos);
            if (mismatch) {
                // mp is the first skipped bit in which the address leaves the path of cn. Prefixes
                // below cn can still match only if they end by mp, which requires zeros in cn->key
                // from there to cn->pos.
                unsigned int mp = __builtin_clz(mismatch);
                if (extract_bits(cn->key, mp, cn->pos - mp) != 0)
                    goto backtrace;
                if (current_prefix_length >= cn->pos)
                    current_prefix_length = mp;
            }
            pn = cn;
            chopped_off = 0;
            continue;
        }
    backtrace:
        chopped_off++;
        // Clearing a bit that is already 0 would give the same slot again, so zeros are passed
        // over. For bits = 3 and cindex = 6 (110), chopped_off goes to 2 and the next slot is 4
        // (100), then 0.
        while (chopped_off <= pn->bits && !(cindex & (1u << (chopped_off - 1))))
            chopped_off++;
        // Chopped bits no longer count as matched: with pos 8, bits 3 and chopped_off 2, at most 9
        // bits of the prefix remain.
        if (current_prefix_length > pn->pos + pn->bits - chopped_off)
            current_prefix_length = pn->pos + pn->bits - chopped_off;
        if (chopped_off <= pn->bits) {
            cindex &= ~(1u << (chopped_off - 1));
        } else {
            tnode* parent = node_parent(pn);
            if (!parent)
                goto out;
            // Continues in the parent from the slot that led here; the jump then clears that
            // index's lowest set bit.
            cindex = extract_bits(pn->key, parent->pos, parent->bits);
            pn = parent;
            chopped_off = 0;
            goto backtrace;
        }
    }
out:
    rcu_read_unlock();
    return ret;
}

// Removes the first alias that fits the request. Type, preferred source and protocol match
// anything when 0, and scope does so when it is RT_SCOPE_NOWHERE.
int fib_table_delete(fib_table* tb, fib_config* cfg)
{
    trie* t = trie_of(tb);
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    if (plen > 32)
        return -EINVAL;
    u32 key = ntohl(cfg->fc_dst);
    u32 mask = ntohl(inet_make_mask(plen));
    if (key & ~mask)
        return -EINVAL;
    key &= mask;
    leaf* l = fib_find_node(t, key);
    if (!l)
        return -ESRCH;
    leaf_info* li = find_leaf_info(l, plen);
    if (!li)
        return -ESRCH;
    fib_alias* fa = fib_find_alias(&li->falh, tos, 0);
    if (!fa)
        return -ESRCH;

    fib_alias* fa_to_delete = nullptr;
    // Aliases of one TOS are adjacent, so the first with another TOS ends the search.
    for (list_head* pos = &fa->fa_list; pos != &li->falh; pos = pos->next) {
        fib_alias* f = list_entry(pos, fib_alias, fa_list);
        fib_info* fi = f->fa_info;
        if (f->fa_tos != tos)
            break;
        if ((!cfg->fc_type || f->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi) == 0) {
            fa_to_delete = f;
            break;
        }
    }
    if (!fa_to_delete)
        return -ESRCH;
    fa = fa_to_delete;
    // Sent while the alias and its route record are still held, since the message describes them.
    rtmsg_fib(RTM_DELROUTE, htonl(key), fa, plen, tb->tb_id, cfg, 0);
    list_del_rcu(&fa->fa_list);
    if (!plen)
        tb->tb_num_default--;
    // Cleans up from the inside out: the prefix record goes if it has no alias left, and the leaf
    // only if that was its last record.
    remove_empty_li(li);
    if (hlist_empty(&l->list))
        trie_leaf_remove(t, l);
    if (fa->fa_state & FA_S_ACCESSED)
        rt_cache_flush(&init_net);
    fib_release_info(fa->fa_info);
    // Readers may still be on the alias, so it is freed after the grace period although it is
    // already unlinked.
    call_rcu(&fa->rcu, alias_free_rcu);
    return 0;
}

int fib_table_flush(fib_table* tb)
{
    trie* t = trie_of(tb);
    leaf* ll = nullptr;
    int found = 0;
    // An emptied leaf is removed only once the walk has moved past it.
    for (leaf* l = trie_firstleaf(t); l; l = trie_nextleaf(l)) {
        found += trie_flush_leaf(tb, l);
        // trie_nextleaf needs the leaf's parent link and slot, so removal lags one leaf behind the
        // walk. The last leaf is handled after the loop.
        if (ll && hlist_empty(&ll->list))
            trie_leaf_remove(t, ll);
        ll = l;
    }
    if (ll && hlist_empty(&ll->list))
        trie_leaf_remove(t, ll);
    return found;
}

// Writes as many routes as fit into skb. On -1 the place is kept in cb->args, and the next call
// goes on from there.
int fib_table_dump(fib_table* tb, sk_buff* skb, netlink_callback* cb)
{
    trie* t = trie_of(tb);
    // args[2]: key of the leaf in progress, args[3]: leaves done,
    // args[4]: prefix record index, args[5]: alias index.
    u32 key = cb->args[2];
    int count = cb->args[3];
    leaf* l;
    rcu_read_guard rcu;
    if (count == 0) {
        l = trie_firstleaf(t);
    } else {
        // Looking up the saved key is quick. If that leaf has been deleted since, the count of
        // finished leaves gives an approximate place at the cost of a walk from the start.
        l = fib_find_node(t, key);
        if (!l)
            l = trie_leafindex(t, count);
    }
    while (l) {
        cb->args[2] = l->key;
        if (fn_trie_dump_leaf(l, tb, skb, cb) < 0) {
            cb->args[3] = count;
            return -1;
        }
        ++count;
        l = trie_nextleaf(l);
        // The inner indexes apply to the leaf just finished; the next one starts at its first
        // record and alias.
        cb->args[4] = 0;
        cb->args[5] = 0;
    }
    cb->args[3] = count;
    return skb->len;
}

void fib_trie_collect_stats(fib_table* tb, trie_stat* s) { trie_collect_stats(trie_of(tb), s); }

// Creates the three proc entries. If one fails, the labels fall through to remove those made
// before it, in reverse order.
int fib_proc_init(void)
{
    if (!proc_create("fib_trie", S_IRUGO, init_net.proc_net, &fib_trie_fops))
        goto out1;
    if (!proc_create("fib_triestat", S_IRUGO, init_net.proc_net, &fib_triestat_fops))
        goto out2;
    if (!proc_create("route", S_IRUGO, init_net.proc_net, &fib_route_fops))
        goto out3;
    return 0;
out3:
    remove_proc_entry("fib_triestat", init_net.proc_net);
out2:
    remove_proc_entry("fib_trie", init_net.proc_net);
out1:
    return -ENOMEM;
}

}  // extern "C"
