// Searching HFS+ B-trees: search contexts, the record tests, the binary
// search inside a node, the descent from the root, stepping along the leaf
// chain, and the key orders of the catalog and extents trees.
#include "hfsplus_fs.h"
#include <drelm/slab.h>

// Searches run inside a context that holds the tree's lock from init to exit, so nodes and
// positions stay valid between calls. A search descends from the root, bisecting each node with a
// pluggable record test, and leaves the context on a leaf record. Callers then read, insert or
// remove there, or step along the leaf chain. If init fails the lock is not held, and exit must
// not be called.
int hfsplus_find_init(hfsplus_btree* tree, hfsplus_find_data* fd)
{
    fd->tree = tree;
    fd->bnode = nullptr;
    fd->record = -1;
    // One allocation holds two keys, each with max_key_len bytes plus a 2-byte length: for 516
    // that is 1036 bytes, with the second key at 518.
    char* ptr = static_cast<char*>(kzalloc(tree->max_key_len * 2 + 4, GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    fd->search_key = reinterpret_cast<hfsplus_btree_key*>(ptr);
    fd->key = reinterpret_cast<hfsplus_btree_key*>(ptr + tree->max_key_len + 2);
    mutex_lock(&tree->tree_lock);
    return 0;
}

// Drops the node while the lock is still held. Freeing search_key frees key too, as they share one
// allocation.
void hfsplus_find_exit(hfsplus_find_data* fd)
{
    hfsplus_bnode_put(fd->bnode);
    fd->bnode = nullptr;
    kfree(fd->search_key);
    mutex_unlock(&fd->tree->tree_lock);
    fd->tree = nullptr;
}

// Finds the leftmost record of an ID. A match pulls end down to itself and the search goes on
// until one candidate is left. With IDs 5, 7, 7, 9 and 7 wanted, it probes record 1, then 0, then
// 1 again, and stops there.
int hfs_find_1st_rec_by_cnid(hfsplus_bnode* bnode, hfsplus_find_data* fd, int* begin, int* end, int* cur_rec)
{
    __be32 cur_cnid, search_cnid;
    switch (bnode->tree->cnid) {
    case HFSPLUS_EXT_CNID:
        cur_cnid = fd->key->ext.cnid;
        search_cnid = fd->search_key->ext.cnid;
        break;
    case HFSPLUS_CAT_CNID:
        cur_cnid = fd->key->cat.parent;
        search_cnid = fd->search_key->cat.parent;
        break;
    case HFSPLUS_ATTR_CNID:
        cur_cnid = fd->key->attr.cnid;
        search_cnid = fd->search_key->attr.cnid;
        break;
    default:
        return 0;
    }
    u32 cur = be32_to_cpu(cur_cnid), want = be32_to_cpu(search_cnid);
    if (cur == want) {
        *end = *cur_rec;
        if (*begin == *end)
            return 1;
    } else if (cur < want) {
        *begin = *cur_rec + 1;
    } else {
        *end = *cur_rec - 1;
    }
    return 0;
}

int hfs_find_rec_by_key(hfsplus_bnode* bnode, hfsplus_find_data* fd, int* begin, int* end, int* cur_rec)
{
    int cmpval = bnode->tree->keycmp(fd->key, fd->search_key);
    // Setting end on a match matters, since the caller takes the record number from it.
    if (!cmpval) {
        *end = *cur_rec;
        return 1;
    }
    if (cmpval < 0)
        *begin = *cur_rec + 1;
    else
        *end = *cur_rec - 1;
    return 0;
}

namespace {

// Fills the context's record positions from record rec of the node.
int load_record(hfsplus_bnode* bnode, hfsplus_find_data* fd, int rec)
{
    u16 off = 0;
    int len = hfsplus_brec_lenoff(bnode, (u16)rec, &off);
    int keylen = hfsplus_brec_keylen(bnode, (u16)rec);
    // A key length of 0 marks a record that cannot be used, so the search stops with an error.
    if (keylen == 0)
        return -EINVAL;
    hfsplus_bnode_read(bnode, fd->key, off, keylen);
    fd->keyoffset = off;
    fd->keylength = keylen;
    fd->entryoffset = off + keylen;
    fd->entrylength = len - keylen;
    return 0;
}

}  // namespace

// On -ENOENT, record is the last one below the wanted key, or -1 if there is none or the node is
// empty. In an index node that is the child to descend into; in a leaf it is where a new record
// would follow.
int __hfsplus_brec_find(hfsplus_bnode* bnode, hfsplus_find_data* fd, search_strategy_t rec_found)
{
    int b = 0, e = bnode->num_recs - 1, rec = -1;
    int res = -ENOENT;
    while (b <= e) {
        rec = (e + b) / 2;
        int err = load_record(bnode, fd, rec);
        if (err)
            return err;
        if (rec_found(bnode, fd, &b, &e, &rec)) {
            res = 0;
            break;
        }
    }
    // The last probe may not have been record e, so e is loaded again to make the key and offsets
    // agree with fd->record.
    if (res && e >= 0 && e != rec) {
        int err = load_record(bnode, fd, e);
        if (err)
            return err;
    }
    fd->record = e;
    return res;
}

// Once the leaf is reached, fd->bnode keeps a reference to it even if the key is missing. Index
// nodes are released on the way down.
int hfsplus_brec_find(hfsplus_find_data* fd, search_strategy_t do_key_compare)
{
    hfsplus_btree* tree = fd->tree;
    hfsplus_bnode_put(fd->bnode);
    fd->bnode = nullptr;
    u32 nidx = tree->root;
    if (!nidx)
        return -ENOENT;
    int height = (int)tree->depth;
    u32 parent = 0;
    for (;;) {
        hfsplus_bnode* bnode = hfsplus_bnode_find(tree, nidx);
        if (IS_ERR(bnode))
            return (int)PTR_ERR(bnode);
        // The height must fall by one per level, so child pointers that loop cannot make the
        // descent endless. The kind is stored unsigned, so the constant is cast too: leaf, -1,
        // compares as 255.
        if (bnode->height != height || bnode->type != (u8)(height > 1 ? HFS_NODE_INDEX : HFS_NODE_LEAF)) {
            pr_err("hfs: inconsistency in B*Tree (%d,%d,%d,%u,%u)\n", height, bnode->height, (s8)bnode->type,
                   nidx, parent);
            hfsplus_bnode_put(bnode);
            return -EIO;
        }
        bnode->parent = parent;
        int res = __hfsplus_brec_find(bnode, fd, do_key_compare);
        if (height == 1) {
            fd->bnode = bnode;
            return res;
        }
        if (res != 0 && res != -ENOENT) {
            hfsplus_bnode_put(bnode);
            return res;
        }
        // The wanted key lies before everything in the tree, so no child can hold it, and
        // fd->bnode stays null.
        if (fd->record < 0) {
            hfsplus_bnode_put(bnode);
            return res;
        }
        parent = nidx;
        __be32 data;
        hfsplus_bnode_read(bnode, &data, fd->entryoffset, 4);
        nidx = be32_to_cpu(data);
        hfsplus_bnode_put(bnode);
        height--;
    }
}

int hfsplus_brec_read(hfsplus_find_data* fd, void* rec, int rec_len)
{
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (res)
        return res;
    // A longer record is refused, not cut. A shorter one fills only entrylength bytes of the
    // buffer.
    if (fd->entrylength > rec_len)
        return -EINVAL;
    hfsplus_bnode_read(fd->bnode, rec, fd->entryoffset, fd->entrylength);
    return 0;
}

int hfsplus_brec_goto(hfsplus_find_data* fd, int cnt)
{
    hfsplus_bnode* bnode = fd->bnode;
    if (!bnode)
        return -ENOENT;
    hfsplus_btree* tree = bnode->tree;
    int res = 0;
    // A damaged leaf chain may loop or hold empty or foreign nodes; a walk
    // never visits more nodes than the tree has.
    u32 hops = 0;
    auto step = [&](u32 idx) -> bool {
        hfsplus_bnode_put(bnode);
        bnode = hfsplus_bnode_find(tree, idx);
        if (IS_ERR(bnode)) {
            res = (int)PTR_ERR(bnode);
            bnode = nullptr;
            return false;
        }
        if (bnode->type != (u8)HFS_NODE_LEAF || !bnode->num_recs || ++hops > tree->node_count) {
            res = -EIO;
            return false;
        }
        return true;
    };

    if (cnt < 0) {
        cnt = -cnt;
        // Leaving a node costs record + 1 steps. Going back 5 from record 2 uses 3 to reach the
        // last record of the previous node; if that is record 3, the remaining 2 end on record 1.
        while (cnt > fd->record) {
            u32 idx = bnode->prev;
            if (!idx) {
                res = -ENOENT;
                goto out;
            }
            cnt -= fd->record + 1;
            if (!step(idx))
                goto out;
            fd->record = bnode->num_recs - 1;
        }
        fd->record -= cnt;
    } else {
        // Going forward 3 from record 2 of 4 uses 2 steps to reach record 0 of the next node, and
        // the last one ends on record 1.
        while (cnt >= bnode->num_recs - fd->record) {
            u32 idx = bnode->next;
            if (!idx) {
                res = -ENOENT;
                goto out;
            }
            cnt -= bnode->num_recs - fd->record;
            fd->record = 0;
            if (!step(idx))
                goto out;
        }
        fd->record += cnt;
    }
    res = load_record(bnode, fd, fd->record);
// Failures come here too: step has already released the old node, so fd must take over the current
// one, or null.
out:
    fd->bnode = bnode;
    return res;
}

// Orders by file, fork, then start block, so the extents of one fork lie together in file order.
int hfsplus_ext_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2)
{
    u32 k1id = be32_to_cpu(k1->ext.cnid), k2id = be32_to_cpu(k2->ext.cnid);
    if (k1id != k2id)
        return k1id < k2id ? -1 : 1;
    if (k1->ext.fork_type != k2->ext.fork_type)
        return k1->ext.fork_type < k2->ext.fork_type ? -1 : 1;
    u32 k1s = be32_to_cpu(k1->ext.start_block), k2s = be32_to_cpu(k2->ext.start_block);
    if (k1s == k2s)
        return 0;
    return k1s < k2s ? -1 : 1;
}

int hfsplus_cat_case_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2)
{
    u32 k1p = be32_to_cpu(k1->cat.parent), k2p = be32_to_cpu(k2->cat.parent);
    if (k1p != k2p)
        return k1p < k2p ? -1 : 1;
    return hfsplus_strcasecmp(&k1->cat.name, &k2->cat.name);
}

// Differs from the case-folding order only in how names compare. A tree must be searched with the
// order it was built in, or the descent takes wrong children.
int hfsplus_cat_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2)
{
    u32 k1p = be32_to_cpu(k1->cat.parent), k2p = be32_to_cpu(k2->cat.parent);
    if (k1p != k2p)
        return k1p < k2p ? -1 : 1;
    return hfsplus_strcmp(&k1->cat.name, &k2->cat.name);
}
