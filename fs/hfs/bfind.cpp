// Searching HFS B-trees: cursors, the binary search inside a node, the
// descent from the root and stepping along the leaf chain.
#include "hfs_fs.h"
#include <drelm/slab.h>

int hfs_find_init(hfs_btree* tree, hfs_find_data* fd)
{
    fd->tree = tree;
    fd->bnode = nullptr;
    fd->record = -1;
    char* ptr = static_cast<char*>(kzalloc(tree->max_key_len * 2 + 4, GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    fd->search_key = reinterpret_cast<hfs_btree_key*>(ptr);
    fd->key = reinterpret_cast<hfs_btree_key*>(ptr + tree->max_key_len + 2);
    mutex_lock(&tree->tree_lock);
    return 0;
}

void hfs_find_exit(hfs_find_data* fd)
{
    hfs_bnode_put(fd->bnode);
    fd->bnode = nullptr;
    kfree(fd->search_key);
    mutex_unlock(&fd->tree->tree_lock);
    fd->tree = nullptr;
}

namespace {

// Fills the context's record positions from record rec of the node.
int load_record(hfs_bnode* bnode, hfs_find_data* fd, int rec)
{
    u16 off = 0;
    int len = hfs_brec_lenoff(bnode, (u16)rec, &off);
    int keylen = hfs_brec_keylen(bnode, (u16)rec);
    if (keylen == 0)
        return -EINVAL;
    hfs_bnode_read(bnode, fd->key, off, keylen);
    fd->keyoffset = off;
    fd->keylength = keylen;
    fd->entryoffset = off + keylen;
    fd->entrylength = len - keylen;
    return 0;
}

}  // namespace

int __hfs_brec_find(hfs_bnode* bnode, hfs_find_data* fd)
{
    int b = 0, e = bnode->num_recs - 1, rec = -1;
    int res = -ENOENT;
    while (b <= e) {
        rec = (e + b) / 2;
        int err = load_record(bnode, fd, rec);
        if (err)
            return err;
        int cmpval = bnode->tree->keycmp(fd->key, fd->search_key);
        if (!cmpval) {
            e = rec;
            res = 0;
            break;
        }
        if (cmpval < 0)
            b = rec + 1;
        else
            e = rec - 1;
    }
    if (res && e >= 0 && e != rec) {
        int err = load_record(bnode, fd, e);
        if (err)
            return err;
    }
    fd->record = e;
    return res;
}

int hfs_brec_find(hfs_find_data* fd)
{
    hfs_btree* tree = fd->tree;
    hfs_bnode_put(fd->bnode);
    fd->bnode = nullptr;
    u32 nidx = tree->root;
    if (!nidx)
        return -ENOENT;
    int height = (int)tree->depth;
    u32 parent = 0;
    for (;;) {
        hfs_bnode* bnode = hfs_bnode_find(tree, nidx);
        if (IS_ERR(bnode))
            return (int)PTR_ERR(bnode);
        if (bnode->height != height || bnode->type != (u8)(height > 1 ? HFS_NODE_INDEX : HFS_NODE_LEAF)) {
            pr_err("hfs: inconsistency in B*Tree (%d,%d,%d,%u,%u)\n", height, bnode->height, (s8)bnode->type,
                   nidx, parent);
            hfs_bnode_put(bnode);
            return -EIO;
        }
        bnode->parent = parent;
        int res = __hfs_brec_find(bnode, fd);
        if (height == 1) {
            fd->bnode = bnode;
            return res;
        }
        if (res != 0 && res != -ENOENT) {
            hfs_bnode_put(bnode);
            return res;
        }
        if (fd->record < 0) {
            hfs_bnode_put(bnode);
            return res;
        }
        parent = nidx;
        __be32 data;
        hfs_bnode_read(bnode, &data, fd->entryoffset, 4);
        nidx = be32_to_cpu(data);
        hfs_bnode_put(bnode);
        height--;
    }
}

int hfs_brec_read(hfs_find_data* fd, void* rec, int rec_len)
{
    int res = hfs_brec_find(fd);
    if (res)
        return res;
    if (fd->entrylength > rec_len)
        return -EINVAL;
    hfs_bnode_read(fd->bnode, rec, fd->entryoffset, fd->entrylength);
    return 0;
}

int hfs_brec_goto(hfs_find_data* fd, int cnt)
{
    hfs_bnode* bnode = fd->bnode;
    if (!bnode)
        return -ENOENT;
    hfs_btree* tree = bnode->tree;
    int res = 0;
    // A damaged leaf chain may loop or hold empty or foreign nodes; a walk
    // never visits more nodes than the tree has.
    u32 hops = 0;
    auto step = [&](u32 idx) -> bool {
        hfs_bnode_put(bnode);
        bnode = hfs_bnode_find(tree, idx);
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
out:
    fd->bnode = bnode;
    return res;
}

namespace {

// Deeper than any tree of 2^32 nodes two to an index node.
constexpr int MAX_DEPTH = 32;

// The child node record rec of an index node points to, or 0.
u32 child_of(hfs_bnode* node, int rec)
{
    u16 off = 0;
    int len = hfs_brec_lenoff(node, (u16)rec, &off);
    int keylen = hfs_brec_keylen(node, (u16)rec);
    if (!keylen || len - keylen < 4)
        return 0;
    __be32 child;
    hfs_bnode_read(node, &child, off + keylen, 4);
    return be32_to_cpu(child);
}

}  // namespace

// Every node the index reaches, read and checked: a sound node of the kind
// and height its place asks for.  A damaged one would otherwise be met by
// a change half-way through (a split that updates its parent), and would
// hide the names below it.
bool hfs_btree_sound(hfs_btree* tree)
{
    mutex_guard g(&tree->tree_lock);
    if (!tree->root)
        return true;
    if (!tree->depth || tree->depth > MAX_DEPTH)
        return false;
    // The index nodes from the root down to the one being walked, each
    // with the next of its records to follow.
    struct level {
        hfs_bnode* node;
        int rec;
    } path[MAX_DEPTH];
    int top = -1;
    u32 visits = 0, next = tree->root, parent = 0;
    bool sound = true;
    while (sound) {
        if (next) {
            int height = (int)tree->depth - (top + 1);
            hfs_bnode* node = ++visits > tree->node_count ? ERR_PTR(-EIO) : hfs_bnode_find(tree, next);
            if (IS_ERR(node)) {
                sound = false;
                break;
            }
            if (node->height != height || node->type != (u8)(height > 1 ? HFS_NODE_INDEX : HFS_NODE_LEAF) ||
                !node->num_recs) {
                pr_err("hfs: inconsistency in B*Tree (%d,%d,%d,%u,%u)\n", height, node->height, (s8)node->type,
                       next, parent);
                hfs_bnode_put(node);
                sound = false;
                break;
            }
            if (height > 1)
                path[++top] = {node, 0};
            else
                hfs_bnode_put(node);
            next = 0;
            continue;
        }
        if (top < 0)
            break;
        level& l = path[top];
        if (l.rec == l.node->num_recs) {
            hfs_bnode_put(l.node);
            top--;
            continue;
        }
        parent = l.node->this_node;
        next = child_of(l.node, l.rec++);
        if (!next) {
            pr_err("hfs: bad index record %d in node %u of B*Tree %u\n", l.rec - 1, parent, tree->cnid);
            sound = false;
        }
    }
    for (; top >= 0; top--)
        hfs_bnode_put(path[top].node);
    return sound;
}
