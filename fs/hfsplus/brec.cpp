// HFS+ B-tree records: their positions in a node, insertion with node
// splits and root growth, removal with node freeing, and keeping the
// parents' index keys equal to their children's first keys.
#include "hfsplus_fs.h"
#include <drelm/string.h>

namespace {

constexpr int NODE_DESC = sizeof(hfsplus_node_desc);

// Index records of such trees pad their keys to max_key_len, so the child number sits at a fixed
// distance from the record start. The attributes tree counts as variable whatever its flag says.
bool fixed_index_keys(const hfsplus_btree* tree)
{
    return !(tree->attributes & HFS_TREE_VARIDXKEYS) && tree->cnid != HFSPLUS_ATTR_CNID;
}

// Bytes free between the records and the offset table, counting the
// table's growth by one entry.
int node_room(hfsplus_bnode* node)
{
    // The offset table grows down from the node's end: record r has its slot at node_size - (r +
    // 1) * 2, and the slot after the last record holds the start of free space. With node_size
    // 4096, 3 records and free space at 200, the room is 4088 - 2 - 200 = 3886.
    int end_rec_off = (int)node->tree->node_size - (node->num_recs + 1) * 2;
    int end_off = hfsplus_bnode_read_u16(node, end_rec_off);
    return end_rec_off - 2 - end_off;
}

void write_num_recs(hfsplus_bnode* node)
{
    hfsplus_bnode_write_u16(node, __builtin_offsetof(hfsplus_node_desc, num_recs), node->num_recs);
}

// Leaves fd->bnode alone, so the caller must set it to the same node. A 30-byte record at offset
// 100 with a 12-byte key gives entryoffset 112 and entrylength 18.
void load_position(hfsplus_bnode* node, hfsplus_find_data* fd, int rec)
{
    u16 off = 0;
    int len = hfsplus_brec_lenoff(node, (u16)rec, &off);
    int keylen = hfsplus_brec_keylen(node, (u16)rec);
    fd->record = rec;
    fd->keyoffset = off;
    fd->keylength = keylen;
    fd->entryoffset = off + keylen;
    fd->entrylength = len - keylen;
}

// The index record of parent that leads to child, or -1.
int find_child(hfsplus_bnode* parent, u32 child)
{
    for (int rec = 0; rec < parent->num_recs; rec++) {
        u16 off = 0;
        hfsplus_brec_lenoff(parent, (u16)rec, &off);
        int keylen = hfsplus_brec_keylen(parent, (u16)rec);
        if (!keylen)
            return -1;
        __be32 data;
        hfsplus_bnode_read(parent, &data, off + keylen, 4);
        if (be32_to_cpu(data) == child)
            return rec;
    }
    return -1;
}

// Bytes of the node's first key with its two-byte length field. Leaves store the real length even
// where index keys are fixed. The cap keeps a damaged length from making callers copy more than a
// key can hold.
int key_size_at_start(hfsplus_bnode* node)
{
    hfsplus_btree* tree = node->tree;
    int size;
    if (node->type == (u8)HFS_NODE_LEAF || !fixed_index_keys(tree))
        size = hfsplus_bnode_read_u16(node, NODE_DESC) + 2;
    else
        size = (int)tree->max_key_len + 2;
    if (size > (int)tree->max_key_len + 2)
        size = (int)tree->max_key_len + 2;
    return size;
}

// Moves the upper part of the context's node into a new right sibling; the
// context follows its record.  Returns the new node, referenced.
hfsplus_bnode* hfs_bnode_split(hfsplus_find_data* fd)
{
    hfsplus_btree* tree = fd->tree;
    hfsplus_bnode* node = fd->bnode;
    hfsplus_bnode* new_node = hfsplus_bmap_alloc(tree);
    if (IS_ERR(new_node))
        return new_node;
    hfsplus_bnode_get(node);
    new_node->next = node->next;
    new_node->prev = node->this_node;
    new_node->parent = node->parent;
    new_node->type = node->type;
    new_node->height = node->height;

    hfsplus_bnode* next_node = nullptr;
    if (node->next) {
        next_node = hfsplus_bnode_find(tree, node->next);
        if (IS_ERR(next_node)) {
            hfsplus_bnode_put(node);
            hfsplus_bnode_put(new_node);
            return next_node;
        }
    }

    // The first record starting beyond this limit opens the upper part. With node_size 4096 and 20
    // records the limit is 2048 - 40 - 14 = 1994. The walk starts at record 1, and num_recs ends
    // as the count that stays in the old node.
    int size = (int)tree->node_size / 2 - node->num_recs * 2 - 14;
    int old_rec_off = (int)tree->node_size - 4;
    int num_recs = 1;
    int data_start;
    for (;;) {
        data_start = hfsplus_bnode_read_u16(node, old_rec_off);
        if (data_start > size)
            break;
        old_rec_off -= 2;
        if (++num_recs < node->num_recs)
            continue;
        hfsplus_bnode_put(node);
        hfsplus_bnode_put(new_node);
        hfsplus_bnode_put(next_node);
        return ERR_PTR(-ENOSPC);
    }

    if (fd->record + 1 < num_recs) {
        // The new record goes into the lower half: leave it more room.
        old_rec_off += 2;
        // The split point moves back one record: with num_recs 6 and fd->record 2, the new record
        // will be number 3 and the lower half keeps 5.
        num_recs--;
        data_start = hfsplus_bnode_read_u16(node, old_rec_off);
    } else {
        // The context's reference moves with it. With num_recs 6, record 8 becomes 2; record 5
        // becomes -1, so that an insertion lands at position 0.
        hfsplus_bnode_put(node);
        hfsplus_bnode_get(new_node);
        fd->bnode = new_node;
        fd->record -= num_recs;
        fd->keyoffset -= data_start - NODE_DESC;
        fd->entryoffset -= data_start - NODE_DESC;
    }
    new_node->num_recs = node->num_recs - num_recs;
    // The old node's table needs no rewriting: the slot of record num_recs already holds
    // data_start, which now reads as the start of free space.
    node->num_recs = num_recs;

    int new_rec_off = (int)tree->node_size - 2;
    int new_off = NODE_DESC;
    // Moved records keep their spacing. With data_start 2000, shift is 1986 and a record at 2100
    // lands at 114.
    int shift = data_start - new_off;
    int data_end = data_start;
    for (int n = new_node->num_recs; n; n--) {
        hfsplus_bnode_write_u16(new_node, new_rec_off, new_off);
        old_rec_off -= 2;
        new_rec_off -= 2;
        data_end = hfsplus_bnode_read_u16(node, old_rec_off);
        new_off = data_end - shift;
    }
    hfsplus_bnode_write_u16(new_node, new_rec_off, new_off);
    hfsplus_bnode_copy(new_node, NODE_DESC, node, data_start, data_end - data_start);

    hfsplus_node_desc desc;
    desc.next = cpu_to_be32(new_node->next);
    desc.prev = cpu_to_be32(new_node->prev);
    desc.type = (s8)new_node->type;
    desc.height = new_node->height;
    desc.num_recs = cpu_to_be16(new_node->num_recs);
    desc.reserved = 0;
    hfsplus_bnode_write(new_node, &desc, 0, sizeof(desc));

    node->next = new_node->this_node;
    hfsplus_bnode_read(node, &desc, 0, sizeof(desc));
    desc.next = cpu_to_be32(node->next);
    desc.num_recs = cpu_to_be16(node->num_recs);
    hfsplus_bnode_write(node, &desc, 0, sizeof(desc));

    // The neighbour's back link must name the new node. Without a neighbour, leaf_tail moves only
    // if the split node was the last leaf, not for an index level's right edge.
    if (next_node) {
        next_node->prev = new_node->this_node;
        hfsplus_bnode_read(next_node, &desc, 0, sizeof(desc));
        desc.prev = cpu_to_be32(next_node->prev);
        hfsplus_bnode_write(next_node, &desc, 0, sizeof(desc));
        hfsplus_bnode_put(next_node);
    } else if (node->this_node == tree->leaf_tail) {
        tree->leaf_tail = new_node->this_node;
        mark_inode_dirty(tree->tree_inode);
    }

    // Cached children of the moved index records now hang below the new
    // node; later updates find their parent through this field.
    if (new_node->type == (u8)HFS_NODE_INDEX) {
        for (int rec = 0; rec < new_node->num_recs; rec++) {
            u16 off = 0;
            hfsplus_brec_lenoff(new_node, (u16)rec, &off);
            int keylen = hfsplus_brec_keylen(new_node, (u16)rec);
            if (!keylen)
                break;
            __be32 data;
            hfsplus_bnode_read(new_node, &data, off + keylen, 4);
            // Holding the lock from lookup to store keeps hfsplus_releasepage, which drops nodes
            // under it, from freeing the child in between.
            spin_lock(&tree->hash_lock);
            u32 child_id = be32_to_cpu(data);
            hfsplus_bnode* child = child_id < tree->node_count ? hfsplus_bnode_findhash(tree, child_id) : nullptr;
            if (child)
                child->parent = new_node->this_node;
            spin_unlock(&tree->hash_lock);
        }
    }

    hfsplus_bnode_dump(node);
    hfsplus_bnode_put(node);
    return new_node;
}

// Adds a root above the present one (or the first leaf of an empty tree).
hfsplus_bnode* hfs_btree_inc_height(hfsplus_btree* tree)
{
    hfsplus_bnode* node = nullptr;
    if (tree->root) {
        node = hfsplus_bnode_find(tree, tree->root);
        if (IS_ERR(node))
            return node;
    }
    hfsplus_bnode* new_node = hfsplus_bmap_alloc(tree);
    if (IS_ERR(new_node)) {
        hfsplus_bnode_put(node);
        return new_node;
    }

    tree->root = new_node->this_node;
    if (!tree->depth) {
        tree->leaf_head = tree->leaf_tail = new_node->this_node;
        new_node->type = (u8)HFS_NODE_LEAF;
        new_node->num_recs = 0;
    } else {
        new_node->type = (u8)HFS_NODE_INDEX;
        new_node->num_recs = 1;
    }
    new_node->parent = 0;
    new_node->next = 0;
    new_node->prev = 0;
    new_node->height = (u8)++tree->depth;

    hfsplus_node_desc desc{};
    desc.type = (s8)new_node->type;
    desc.height = new_node->height;
    desc.num_recs = cpu_to_be16(new_node->num_recs);
    hfsplus_bnode_write(new_node, &desc, 0, sizeof(desc));

    int rec = (int)tree->node_size - 2;
    // Slot 0 serves both cases: in an empty leaf it is the start of free space, in an index root
    // the start of its one record.
    hfsplus_bnode_write_u16(new_node, rec, NODE_DESC);

    if (node) {
        node->parent = tree->root;
        int key_size = key_size_at_start(node);
        hfsplus_bnode_copy(new_node, NODE_DESC, node, NODE_DESC, key_size);
        if (fixed_index_keys(tree)) {
            // The key slot has full width even if the copied key is shorter, and its length field
            // must say so. With max_key_len 10 the child number goes to 14 + 12 = 26 and free
            // space starts at 30.
            key_size = (int)tree->max_key_len + 2;
            hfsplus_bnode_write_u16(new_node, NODE_DESC, (u16)tree->max_key_len);
        }
        __be32 cnid = cpu_to_be32(node->this_node);
        hfsplus_bnode_write(new_node, &cnid, NODE_DESC + key_size, 4);
        rec -= 2;
        hfsplus_bnode_write_u16(new_node, rec, NODE_DESC + key_size + 4);
        hfsplus_bnode_put(node);
    }
    mark_inode_dirty(tree->tree_inode);
    return new_node;
}

// Links right, a new sibling after left, into the level above, growing the
// tree when left was the root.
int insert_index_record(hfsplus_find_data* fd, hfsplus_bnode* left, hfsplus_bnode* right)
{
    hfsplus_btree* tree = fd->tree;
    if (!left->parent) {
        hfsplus_bnode* root = hfs_btree_inc_height(tree);
        if (IS_ERR(root))
            return (int)PTR_ERR(root);
        hfsplus_bnode_put(root);
    }
    right->parent = left->parent;
    hfsplus_bnode* parent = hfsplus_bnode_find(tree, left->parent);
    if (IS_ERR(parent))
        return (int)PTR_ERR(parent);
    int rec = find_child(parent, left->this_node);
    if (rec < 0) {
        pr_err("hfs: inconsistency in B*Tree (%d,%d,%d,%u,%u)\n", rec, parent->height, (s8)parent->type,
               left->this_node, parent->this_node);
        hfsplus_bnode_put(parent);
        return -EIO;
    }
    hfsplus_bnode_put(fd->bnode);
    fd->bnode = parent;
    load_position(parent, fd, rec);

    // A key shorter than max_key_len leaves zeros behind it. With fixed index keys the length is
    // then raised to the maximum, so those zeros are written as padding.
    memset(fd->search_key, 0, tree->max_key_len + 2);
    hfsplus_bnode_read_key(right, fd->search_key, NODE_DESC);
    if (fixed_index_keys(tree))
        fd->search_key->key_len = cpu_to_be16((u16)tree->max_key_len);
    __be32 cnid = cpu_to_be32(right->this_node);
    return hfsplus_brec_insert_here(fd, &cnid, sizeof(cnid));
}

// Inserts the search key and entry as record fd->record + 1 of the
// context's node.
}  // namespace

// A split, or a new first key, moves the context to a higher level, so after the return it need
// not stand on the inserted record, and fd->search_key may hold an index key.
int hfsplus_brec_insert_here(hfsplus_find_data* fd, const void* entry, int entry_len)
{
    hfsplus_btree* tree = fd->tree;
    int key_len = be16_to_cpu(fd->search_key->key_len) + 2;
    int size = key_len + entry_len;
    if (key_len > (int)tree->max_key_len + 2)
        return -EINVAL;

    hfsplus_bnode* old_node = fd->bnode;
    hfsplus_bnode_get(old_node);
    hfsplus_bnode* new_node = nullptr;
    if (size > node_room(fd->bnode)) {
        new_node = hfs_bnode_split(fd);
        if (IS_ERR(new_node)) {
            hfsplus_bnode_put(old_node);
            return (int)PTR_ERR(new_node);
        }
        if (size > node_room(fd->bnode)) {
            pr_err("hfs: not enough room!\n");
            hfsplus_bnode_put(new_node);
            hfsplus_bnode_put(old_node);
            return -ENOSPC;
        }
    }

    hfsplus_bnode* node = fd->bnode;
    int rec = fd->record + 1;
    if (node->type == (u8)HFS_NODE_LEAF) {
        tree->leaf_count++;
        mark_inode_dirty(tree->tree_inode);
    }
    int end_rec_off = (int)tree->node_size - (node->num_recs + 1) * 2;
    int end_off = hfsplus_bnode_read_u16(node, end_rec_off);
    node->num_recs++;
    write_num_recs(node);
    hfsplus_bnode_write_u16(node, end_rec_off - 2, end_off + size);

    int data_off = end_off;
    int data_rec_off = end_rec_off;
    // The new record's slot. If it is the one that held the start of free space, the record is
    // appended at end_off and nothing moves.
    int idx_rec_off = (int)tree->node_size - (rec + 1) * 2;
    if (idx_rec_off != data_rec_off) {
        // Every later record moves up by size, its table entry down a slot.
        do {
            // With node_size 512, 3 records and rec 1, slot 504 gets record 2's offset from 506,
            // then 506 gets record 1's from 508, each plus size. Going upwards reads a slot before
            // overwriting it. data_off ends at old record 1's start, which slot 508 already holds
            // for the new record.
            data_off = hfsplus_bnode_read_u16(node, data_rec_off + 2);
            hfsplus_bnode_write_u16(node, data_rec_off, data_off + size);
            data_rec_off += 2;
        } while (data_rec_off < idx_rec_off);
        hfsplus_bnode_move(node, data_off + size, data_off, end_off - data_off);
    }
    hfsplus_bnode_write(node, fd->search_key, data_off, key_len);
    hfsplus_bnode_write(node, entry, data_off + key_len, entry_len);
    hfsplus_bnode_dump(node);
    fd->record = rec;

    int err = 0;
    // A new first record in the old node changes the key its parent must hold. If it opened the
    // new node instead, insert_index_record picks the key up while linking that node.
    if (rec == 0 && node == old_node && node->parent)
        err = hfsplus_brec_update_parent(fd);
    if (!err && new_node)
        err = insert_index_record(fd, old_node, new_node);
    hfsplus_bnode_put(new_node);
    hfsplus_bnode_put(old_node);
    return err;
}

// The context's node has a new first key: rewrite the index key that
// leads to it, level by level while a first key changes.
int hfsplus_brec_update_parent(hfsplus_find_data* fd)
{
    hfsplus_btree* tree = fd->tree;
    for (;;) {
        hfsplus_bnode* node = fd->bnode;
        if (!node->parent)
            return 0;
        hfsplus_bnode* parent = hfsplus_bnode_find(tree, node->parent);
        if (IS_ERR(parent))
            return (int)PTR_ERR(parent);
        int rec = find_child(parent, node->this_node);
        if (rec < 0) {
            pr_err("hfs: inconsistency in B*Tree (%d,%d,%d,%u,%u)\n", rec, parent->height, (s8)parent->type,
                   node->this_node, parent->this_node);
            hfsplus_bnode_put(parent);
            return -EIO;
        }
        fd->bnode = parent;
        load_position(parent, fd, rec);

        // With fixed index keys diff becomes 0 and the key is overwritten in place. Otherwise a
        // key growing from 20 to 28 bytes gives diff 8, and a shrinking one a negative diff.
        int newkeylen = fixed_index_keys(tree) ? (int)tree->max_key_len + 2 : key_size_at_start(node);
        if (fixed_index_keys(tree))
            fd->keylength = newkeylen;
        int diff = newkeylen - fd->keylength;

        hfsplus_bnode* old_parent = parent;
        hfsplus_bnode_get(old_parent);
        hfsplus_bnode* new_node = nullptr;
        // Replacing a key adds no record, so the two bytes node_room sets aside for a table slot
        // are available too.
        if (diff > 0 && node_room(parent) + 2 < diff) {
            pr_debug("hfs: splitting index node...\n");
            new_node = hfs_bnode_split(fd);
            if (IS_ERR(new_node)) {
                hfsplus_bnode_put(old_parent);
                hfsplus_bnode_put(node);
                return (int)PTR_ERR(new_node);
            }
            parent = fd->bnode;
        }

        if (diff) {
            int end_rec_off = (int)tree->node_size - (parent->num_recs + 1) * 2;
            int free_off = hfsplus_bnode_read_u16(parent, end_rec_off);
            int tail = fd->keyoffset + fd->keylength;
            hfsplus_bnode_move(parent, tail + diff, tail, free_off - tail);
            // Runs through r == num_recs because the start of free space moves as well. The
            // changed record's own slot stays, since its start is the same.
            for (int r = fd->record + 1; r <= parent->num_recs; r++) {
                int rec_off = (int)tree->node_size - (r + 1) * 2;
                hfsplus_bnode_write_u16(parent, rec_off, hfsplus_bnode_read_u16(parent, rec_off) + diff);
            }
            fd->keylength = newkeylen;
            fd->entryoffset += diff;
        }
        hfsplus_bnode_copy(parent, fd->keyoffset, node, NODE_DESC, newkeylen);
        if (fixed_index_keys(tree))
            hfsplus_bnode_write_u16(parent, fd->keyoffset, (u16)tree->max_key_len);
        hfsplus_bnode_dump(parent);
        hfsplus_bnode_put(node);

        bool first = fd->record == 0;
        if (new_node) {
            int err = 0;
            // After a split the climb goes on by recursion, because the new sibling must still be
            // linked once the levels above are corrected.
            if (first && parent == old_parent && old_parent->parent)
                err = hfsplus_brec_update_parent(fd);
            if (!err)
                err = insert_index_record(fd, old_parent, new_node);
            hfsplus_bnode_put(new_node);
            hfsplus_bnode_put(old_parent);
            return err;
        }
        hfsplus_bnode_put(old_parent);
        if (!first)
            return 0;
    }
}

// The leftmost leaf, with the parents along the way recorded.
namespace {

// Follows record 0 down from the root; the caller owns the reference on the leaf. Height and type
// must match at each level, so a wrong child number ends in -EIO and the walk is bounded by
// tree->depth. Depth 0 gives -EIO too.
hfsplus_bnode* leftmost_leaf(hfsplus_btree* tree)
{
    u32 nidx = tree->root;
    u32 parent = 0;
    for (int height = (int)tree->depth; height > 0; height--) {
        hfsplus_bnode* node = hfsplus_bnode_find(tree, nidx);
        if (IS_ERR(node))
            return node;
        if (node->height != height || node->type != (u8)(height > 1 ? HFS_NODE_INDEX : HFS_NODE_LEAF)) {
            pr_err("hfs: inconsistency in B*Tree (%d,%d,%d,%u,%u)\n", height, node->height, (s8)node->type, nidx,
                   parent);
            hfsplus_bnode_put(node);
            return ERR_PTR(-EIO);
        }
        node->parent = parent;
        if (height == 1)
            return node;
        u16 off = 0;
        hfsplus_brec_lenoff(node, 0, &off);
        int keylen = hfsplus_brec_keylen(node, 0);
        __be32 data;
        hfsplus_bnode_read(node, &data, off + keylen, 4);
        parent = nidx;
        nidx = be32_to_cpu(data);
        hfsplus_bnode_put(node);
        if (!keylen)
            return ERR_PTR(-EIO);
    }
    return ERR_PTR(-EIO);
}

}  // namespace

// Reads two neighbouring slots at once: the lower one tells where the next record starts, the
// higher where this one does. For record 0 of a 4096-byte node they lie at 4092 and 4094; values
// 50 and 14 give length 36. Behind the last record comes the start of free space.
u16 hfsplus_brec_lenoff(hfsplus_bnode* node, u16 rec, u16* off)
{
    __be16 retval[2];
    int dataoff = (int)node->tree->node_size - (rec + 2) * 2;
    hfsplus_bnode_read(node, retval, dataoff, 4);
    *off = be16_to_cpu(retval[1]);
    return be16_to_cpu(retval[0]) - *off;
}

u16 hfsplus_brec_keylen(hfsplus_bnode* node, u16 rec)
{
    hfsplus_btree* tree = node->tree;
    if (node->type != (u8)HFS_NODE_INDEX && node->type != (u8)HFS_NODE_LEAF)
        return 0;
    if (node->type == (u8)HFS_NODE_INDEX && fixed_index_keys(tree))
        return (u16)(tree->max_key_len + 2);
    u16 recoff = hfsplus_bnode_read_u16(node, (int)tree->node_size - (rec + 1) * 2);
    if (!recoff)
        return 0;
    if (recoff > tree->node_size - 2) {
        pr_err("hfs: recoff %d too large\n", recoff);
        return 0;
    }
    // Wider than u16, so a stored 0xffff becomes 65537 and is rejected instead of wrapping to 1.
    unsigned int retval = hfsplus_bnode_read_u16(node, recoff) + 2;
    if (retval > tree->max_key_len + 2) {
        pr_err("hfs: keylen %d too large\n", retval);
        return 0;
    }
    return (u16)retval;
}

// Without a node in the context, the record goes to the front of the leftmost leaf, as record -1 +
// 1 = 0. A tree with no root gets its first leaf beforehand.
int hfsplus_brec_insert(hfsplus_find_data* fd, void* entry, int entry_len)
{
    hfsplus_btree* tree = fd->tree;
    if (!fd->bnode) {
        if (!tree->root) {
            hfsplus_bnode* node = hfs_btree_inc_height(tree);
            if (IS_ERR(node))
                return (int)PTR_ERR(node);
            hfsplus_bnode_put(node);
        }
        hfsplus_bnode* node = leftmost_leaf(tree);
        if (IS_ERR(node))
            return (int)PTR_ERR(node);
        fd->bnode = node;
        fd->record = -1;
    }
    return hfsplus_brec_insert_here(fd, entry, entry_len);
}

// When a node becomes empty, the record to remove next is its index record in the parent, so the
// loop climbs. The context must hold the record's key and entry lengths, whose sum is the gap to
// close.
int hfsplus_brec_remove(hfsplus_find_data* fd)
{
    hfsplus_btree* tree = fd->tree;
    hfsplus_bnode* node = fd->bnode;
    for (;;) {
        if (node->type == (u8)HFS_NODE_LEAF) {
            tree->leaf_count--;
            mark_inode_dirty(tree->tree_inode);
        }
        hfsplus_bnode_dump(node);
        node->num_recs--;
        if (node->num_recs)
            break;

        // The node is empty: it leaves its level, and its index record goes.
        hfsplus_bnode_unlink(node);
        if (!node->parent)
            return 0;
        hfsplus_bnode* parent = hfsplus_bnode_find(tree, node->parent);
        if (IS_ERR(parent))
            return (int)PTR_ERR(parent);
        int rec = find_child(parent, node->this_node);
        hfsplus_bnode_put(node);
        node = fd->bnode = parent;
        if (rec < 0)
            return -EIO;
        load_position(node, fd, rec);
    }

    // num_recs is already lowered, so end_off is the slot that held the start of free space. If
    // rec_off equals it, the last record goes: its own slot already holds the new start of free
    // space.
    int rec_off = (int)tree->node_size - (fd->record + 2) * 2;
    int end_off = (int)tree->node_size - (node->num_recs + 2) * 2;
    write_num_recs(node);
    if (rec_off != end_off) {
        int size = fd->keylength + fd->entrylength;
        int data_off;
        // With 4 records and record 1 removed, slots 2, 3 and 4 are lowered by size and stored in
        // slots 1, 2 and 3. data_off ends as the old start of free space, which bounds the move.
        do {
            data_off = hfsplus_bnode_read_u16(node, rec_off);
            hfsplus_bnode_write_u16(node, rec_off + 2, data_off - size);
            rec_off -= 2;
        } while (rec_off >= end_off);
        hfsplus_bnode_move(node, fd->keyoffset, fd->keyoffset + size, data_off - fd->keyoffset - size);
    }
    hfsplus_bnode_dump(node);
    if (!fd->record)
        return hfsplus_brec_update_parent(fd);
    return 0;
}
