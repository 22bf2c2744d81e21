// HFS+ B-tree nodes: the cache of nodes over the tree file's pages, their
// byte accessors, reading and checking a node, creating, releasing and
// unlinking nodes.
#include "hfsplus_fs.h"
#include <drelm/dec_and_lock.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/bug.h>

namespace {

// Damaged nodes can carry offsets and lengths beyond the node; an access
// is cut to the node's bytes (reads of the rest give zeros), so no stray
// value reaches outside the node's pages.
bool clip(hfsplus_bnode* node, int* off, int* len)
{
    int size = (int)node->tree->node_size;
    if (*off < 0 || *len <= 0 || *off >= size)
        return false;
    // Comparing with the room left avoids adding offset and length, which could overflow. In a
    // 4096-byte node, offset 4090 with length 10 is cut to 6.
    if (*len > size - *off)
        *len = size - *off;
    return true;
}

// Calls fn once per page touched, with the address, the bytes already done and the piece's length.
// With 4096-byte pages and page_offset 0, offset 4000 and length 200 give 96 bytes on the first
// page and 104 on the next. The range must already be clipped, since the page array is not checked
// here.
template <typename Fn>
void for_each_piece(hfsplus_bnode* node, int off, int len, Fn&& fn)
{
    off += (int)node->page_offset;
    page** pagep = node->page + (off >> PAGE_SHIFT);
    off &= ~PAGE_MASK;
    int done = 0;
    while (len > 0) {
        int l = (int)PAGE_SIZE - off;
        if (l > len)
            l = len;
        fn(*pagep, static_cast<char*>(page_address(*pagep)) + off, done, l);
        done += l;
        len -= l;
        off = 0;
        pagep++;
    }
}

// Folds the high bits into the low ones before masking; the mask needs NODE_HASH_SIZE to be a
// power of two.
unsigned int hfs_bnode_hash(u32 num)
{
    num = (num >> 16) + num;
    num += num >> 8;
    return num & (NODE_HASH_SIZE - 1);
}

}  // namespace

// Fills all of buf whatever the offset: bytes outside the node read as zero. The small readers
// below rely on this, as they pass uninitialised variables and get no error.
void hfsplus_bnode_read(hfsplus_bnode* node, void* buf, int off, int len)
{
    char* out = static_cast<char*>(buf);
    int want = len;
    if (!clip(node, &off, &len)) {
        if (want > 0)
            memset(out, 0, want);
        return;
    }
    if (want > len)
        memset(out + len, 0, want - len);
    for_each_piece(node, off, len, [&](page*, char* at, int done, int l) { memcpy(out + done, at, l); });
}

u16 hfsplus_bnode_read_u16(hfsplus_bnode* node, int off)
{
    __be16 data;
    hfsplus_bnode_read(node, &data, off, 2);
    return be16_to_cpu(data);
}

u8 hfsplus_bnode_read_u8(hfsplus_bnode* node, int off)
{
    u8 data;
    hfsplus_bnode_read(node, &data, off, 1);
    return data;
}

// Whole keys: their stored length in leaves and variable-length indexes,
// the maximum in fixed-length indexes; never more than a key buffer holds.
void hfsplus_bnode_read_key(hfsplus_bnode* node, void* key, int off)
{
    hfsplus_btree* tree = node->tree;
    int key_len;
    // In these nodes the key's first two bytes give its length without counting themselves, hence
    // the 2 added.
    if (node->type == (u8)HFS_NODE_LEAF || (tree->attributes & HFS_TREE_VARIDXKEYS) ||
        tree->cnid == HFSPLUS_ATTR_CNID)
        key_len = hfsplus_bnode_read_u16(node, off) + 2;
    else
        key_len = (int)tree->max_key_len + 2;
    // The stored length comes from disk; without this cap it could overrun a key buffer, which
    // find_init sizes as max_key_len + 2.
    if (key_len > (int)tree->max_key_len + 2)
        key_len = (int)tree->max_key_len + 2;
    hfsplus_bnode_read(node, key, off, key_len);
}

// Bytes outside the node are dropped without an error. Each page touched is marked dirty, which is
// what gets the change written back.
void hfsplus_bnode_write(hfsplus_bnode* node, const void* buf, int off, int len)
{
    if (!clip(node, &off, &len))
        return;
    const char* in = static_cast<const char*>(buf);
    for_each_piece(node, off, len, [&](page* pg, char* at, int done, int l) {
        memcpy(at, in + done, l);
        set_page_dirty(pg);
    });
}

void hfsplus_bnode_write_u16(hfsplus_bnode* node, int off, u16 data)
{
    __be16 v = cpu_to_be16(data);
    hfsplus_bnode_write(node, &v, off, 2);
}

void hfsplus_bnode_clear(hfsplus_bnode* node, int off, int len)
{
    if (!clip(node, &off, &len))
        return;
    for_each_piece(node, off, len, [&](page* pg, char* at, int, int l) {
        memset(at, 0, l);
        set_page_dirty(pg);
    });
}

// Copies forward only, so overlapping ranges within one node need hfsplus_bnode_move instead.
void hfsplus_bnode_copy(hfsplus_bnode* dst_node, int dst, hfsplus_bnode* src_node, int src, int len)
{
    if (len <= 0)
        return;
    // Node sizes are small: bounce through a buffer on the stack in pieces.
    char tmp[256];
    while (len > 0) {
        int l = len > (int)sizeof(tmp) ? (int)sizeof(tmp) : len;
        hfsplus_bnode_read(src_node, tmp, src, l);
        hfsplus_bnode_write(dst_node, tmp, dst, l);
        src += l;
        dst += l;
        len -= l;
    }
}

void hfsplus_bnode_move(hfsplus_bnode* node, int dst, int src, int len)
{
    if (len <= 0 || dst == src)
        return;
    char tmp[256];
    // Moving 600 bytes up by 2 starts with bytes 344 to 599. Starting at the front, the first
    // 256-byte piece would overwrite source bytes 256 and 257 before they were read.
    if (dst > src) {
        // Overlapping upward: copy from the end.
        while (len > 0) {
            int l = len > (int)sizeof(tmp) ? (int)sizeof(tmp) : len;
            hfsplus_bnode_read(node, tmp, src + len - l, l);
            hfsplus_bnode_write(node, tmp, dst + len - l, l);
            len -= l;
        }
    } else {
        while (len > 0) {
            int l = len > (int)sizeof(tmp) ? (int)sizeof(tmp) : len;
            hfsplus_bnode_read(node, tmp, src, l);
            hfsplus_bnode_write(node, tmp, dst, l);
            src += l;
            dst += l;
            len -= l;
        }
    }
}

void hfsplus_bnode_dump(hfsplus_bnode* node)
{
    int off = (int)node->tree->node_size - 2;
    for (int i = node->num_recs; i >= 0; off -= 2, i--)
        (void)hfsplus_bnode_read_u16(node, off);
}

// Joins the two neighbours, both in their cached fields and in their descriptors on the page,
// which must agree. A leaf at either end of the chain moves the tree's leaf_head or leaf_tail
// instead.
void hfsplus_bnode_unlink(hfsplus_bnode* node)
{
    hfsplus_btree* tree = node->tree;
    if (node->prev) {
        hfsplus_bnode* tmp = hfsplus_bnode_find(tree, node->prev);
        if (IS_ERR(tmp))
            return;
        tmp->next = node->next;
        __be32 cnid = cpu_to_be32(tmp->next);
        hfsplus_bnode_write(tmp, &cnid, __builtin_offsetof(hfsplus_node_desc, next), 4);
        hfsplus_bnode_put(tmp);
    } else if (node->type == (u8)HFS_NODE_LEAF) {
        tree->leaf_head = node->next;
    }

    if (node->next) {
        hfsplus_bnode* tmp = hfsplus_bnode_find(tree, node->next);
        if (IS_ERR(tmp))
            return;
        tmp->prev = node->prev;
        __be32 cnid = cpu_to_be32(tmp->prev);
        hfsplus_bnode_write(tmp, &cnid, __builtin_offsetof(hfsplus_node_desc, prev), 4);
        hfsplus_bnode_put(tmp);
    } else if (node->type == (u8)HFS_NODE_LEAF) {
        tree->leaf_tail = node->prev;
    }

    // A descent gives parent 0 to the root alone, so removing such a node leaves an empty tree,
    // which searches recognise by root 0.
    if (!node->parent) {
        tree->root = 0;
        tree->depth = 0;
    }
    // The node is only marked here, because the caller still holds a reference; the last put frees
    // it.
    set_bit(HFS_BNODE_DELETED, &node->flags);
}

// Call with hash_lock held. No reference is taken, so the caller must take one before unlocking if
// it keeps the node.
hfsplus_bnode* hfsplus_bnode_findhash(hfsplus_btree* tree, u32 cnid)
{
    if (cnid >= tree->node_count) {
        pr_err("hfs: request for non-existent node %d in B*Tree\n", cnid);
        return nullptr;
    }
    for (hfsplus_bnode* node = tree->node_hash[hfs_bnode_hash(cnid)]; node; node = node->next_hash)
        if (node->this_node == cnid)
            return node;
    return nullptr;
}

namespace {

// Returns a referenced node, either a new one with HFS_BNODE_NEW still set, or one that another
// thread hashed first and has finished. Whoever gets the new one must clear the flag and wake the
// waiters, or later finds of this number sleep forever.
hfsplus_bnode* __hfs_bnode_create(hfsplus_btree* tree, u32 cnid)
{
    if (cnid >= tree->node_count) {
        pr_err("hfs: request for non-existent node %d in B*Tree\n", cnid);
        return nullptr;
    }
    // The page pointers follow the struct in the same allocation. They start as null, so freeing a
    // partly read node skips the missing ones.
    size_t size = sizeof(hfsplus_bnode) + tree->pages_per_bnode * sizeof(page*);
    hfsplus_bnode* node = static_cast<hfsplus_bnode*>(kzalloc(size, GFP_KERNEL));
    if (!node)
        return nullptr;
    node->tree = tree;
    node->this_node = cnid;
    set_bit(HFS_BNODE_NEW, &node->flags);
    atomic_set(&node->refcnt, 1);
    init_waitqueue_head(&node->lock_wq);

    spin_lock(&tree->hash_lock);
    // The lock was not held during the allocation, so another thread may have added the node
    // meanwhile. In that case ours is thrown away.
    hfsplus_bnode* node2 = hfsplus_bnode_findhash(tree, cnid);
    if (!node2) {
        unsigned int hash = hfs_bnode_hash(cnid);
        node->next_hash = tree->node_hash[hash];
        tree->node_hash[hash] = node;
        tree->node_hash_cnt++;
    } else {
        // The reference is taken before unlocking, so the node cannot be freed during the wait.
        hfsplus_bnode_get(node2);
        spin_unlock(&tree->hash_lock);
        kfree(node);
        wait_event(node2->lock_wq, !test_bit(HFS_BNODE_NEW, &node2->flags));
        return node2;
    }
    spin_unlock(&tree->hash_lock);

    address_space* mapping = tree->tree_inode->i_mapping;
    // The number is widened before the shift so that large trees do not overflow. With 1024-byte
    // nodes and 4096-byte pages, node 5 starts at byte 5120: page 1, page_offset 1024.
    loff_t off = (loff_t)cnid << tree->node_size_shift;
    pgoff_t block = (pgoff_t)(off >> PAGE_SHIFT);
    node->page_offset = (unsigned int)(off & ~PAGE_MASK);
    for (unsigned int i = 0; i < tree->pages_per_bnode; block++, i++) {
        page* pg = read_mapping_page(mapping, block, nullptr);
        if (IS_ERR(pg)) {
            // A failed read still returns the node, marked with the error; the callers turn that
            // into -EIO after waking the waiters.
            set_bit(HFS_BNODE_ERROR, &node->flags);
            break;
        }
        if (PageError(pg)) {
            page_cache_release(pg);
            set_bit(HFS_BNODE_ERROR, &node->flags);
            break;
        }
        node->page[i] = pg;
    }
    return node;
}

// Checks a freshly read node against its descriptor and offset table.
bool hfs_bnode_valid(hfsplus_bnode* node)
{
    hfsplus_btree* tree = node->tree;
    hfsplus_node_desc desc;
    hfsplus_bnode_read(node, &desc, 0, sizeof(desc));
    // The cached fields are set before any check, so the caller's message can show them for a bad
    // node.
    node->prev = be32_to_cpu(desc.prev);
    node->next = be32_to_cpu(desc.next);
    node->num_recs = be16_to_cpu(desc.num_recs);
    node->type = (u8)desc.type;
    node->height = desc.height;

    switch (desc.type) {
    case HFS_NODE_HEADER:
    case HFS_NODE_MAP:
        if (node->height != 0)
            return false;
        break;
    case HFS_NODE_LEAF:
        if (node->height != 1)
            return false;
        break;
    case HFS_NODE_INDEX:
        if (node->height <= 1 || node->height > tree->depth)
            return false;
        break;
    default:
        return false;
    }

    // The offset table grows down from the node's end: the last two bytes hold record 0's offset,
    // which must point just past the descriptor.
    int rec_off = (int)tree->node_size - 2;
    int off = hfsplus_bnode_read_u16(node, rec_off);
    if (off != (int)sizeof(hfsplus_node_desc))
        return false;
    // The offset table must leave room below itself for every record.
    if ((int)sizeof(hfsplus_node_desc) + 2 * (node->num_recs + 1) > (int)tree->node_size)
        return false;
    // There is one offset more than there are records; the last gives the start of the free space.
    // Offsets must be even and strictly rising, so no record is empty or overlaps another.
    for (int i = 1; i <= node->num_recs; i++) {
        rec_off -= 2;
        int next_off = hfsplus_bnode_read_u16(node, rec_off);
        if (next_off <= off || next_off > (int)tree->node_size || (next_off & 1))
            return false;
        int entry_size = next_off - off;
        if (node->type == (u8)HFS_NODE_INDEX || node->type == (u8)HFS_NODE_LEAF) {
            int key_size = hfsplus_bnode_read_u16(node, off) + 2;
            // The key must leave room for some data after it, so a key that fills its record is
            // refused.
            if (key_size >= entry_size || (key_size & 1))
                return false;
        }
        off = next_off;
    }
    // The free space may not start inside the table. With 4096 bytes and 3 records, the table
    // starts at 4088, so offsets up to 4088 pass.
    return off <= rec_off;
}

}  // namespace

// Call with hash_lock held. Walking the links themselves lets the first node of a chain be removed
// like any other, and a node that is not hashed changes nothing.
void hfsplus_bnode_unhash(hfsplus_bnode* node)
{
    hfsplus_btree* tree = node->tree;
    hfsplus_bnode** p = &tree->node_hash[hfs_bnode_hash(node->this_node)];
    while (*p && *p != node)
        p = &(*p)->next_hash;
    if (!*p)
        return;
    *p = node->next_hash;
    tree->node_hash_cnt--;
}

// Returns a referenced node that has been read and checked, or an ERR_PTR, never null. Callers
// must test with IS_ERR and put the node when done.
hfsplus_bnode* hfsplus_bnode_find(hfsplus_btree* tree, u32 num)
{
    if (num >= tree->node_count) {
        pr_err("hfs: request for non-existent node %d in B*Tree\n", num);
        return ERR_PTR(-ENOMEM);
    }
    spin_lock(&tree->hash_lock);
    hfsplus_bnode* node = hfsplus_bnode_findhash(tree, num);
    if (node) {
        hfsplus_bnode_get(node);
        spin_unlock(&tree->hash_lock);
        // Sleeping is possible only after the spinlock is released; the reference just taken keeps
        // the node alive meanwhile.
        wait_event(node->lock_wq, !test_bit(HFS_BNODE_NEW, &node->flags));
        if (test_bit(HFS_BNODE_ERROR, &node->flags)) {
            hfsplus_bnode_put(node);
            return ERR_PTR(-EIO);
        }
        return node;
    }
    spin_unlock(&tree->hash_lock);

    node = __hfs_bnode_create(tree, num);
    if (!node)
        return ERR_PTR(-ENOMEM);
    if (!test_bit(HFS_BNODE_NEW, &node->flags)) {
        // Another reader made it meanwhile.
        if (test_bit(HFS_BNODE_ERROR, &node->flags)) {
            hfsplus_bnode_put(node);
            return ERR_PTR(-EIO);
        }
        return node;
    }
    bool read = !test_bit(HFS_BNODE_ERROR, &node->flags);
    if (!read || !hfs_bnode_valid(node)) {
        // Said once while the node stays cached with its error.
        if (read)
            pr_err("hfs: bad node %u in B*Tree %u (kind %d, height %u, %u records)\n", num, tree->cnid,
                   (s8)node->type, node->height, node->num_recs);
        // The error must be set before the new flag is cleared, since waiters test for it as soon
        // as that flag is gone.
        set_bit(HFS_BNODE_ERROR, &node->flags);
        clear_bit(HFS_BNODE_NEW, &node->flags);
        wake_up(&node->lock_wq);
        // The put leaves the node hashed, so later finds fail at once with -EIO without reading it
        // again.
        hfsplus_bnode_put(node);
        return ERR_PTR(-EIO);
    }
    clear_bit(HFS_BNODE_NEW, &node->flags);
    wake_up(&node->lock_wq);
    return node;
}

// Does not take the node out of the hash; that must be done first, or a lookup would reach freed
// memory.
void hfsplus_bnode_free(hfsplus_bnode* node)
{
    for (unsigned int i = 0; i < node->tree->pages_per_bnode; i++)
        if (node->page[i])
            page_cache_release(node->page[i]);
    kfree(node);
}

// For a number just taken from the tree's map. The old contents are not checked but wiped, so the
// caller must write a descriptor before the node can pass a later read.
hfsplus_bnode* hfsplus_bnode_create(hfsplus_btree* tree, u32 num)
{
    spin_lock(&tree->hash_lock);
    hfsplus_bnode* node = hfsplus_bnode_findhash(tree, num);
    if (node)
        hfsplus_bnode_get(node);
    spin_unlock(&tree->hash_lock);
    if (node) {
        // The map said the number was free while a node of it is cached:
        // clearing it would destroy a node in use.
        pr_crit("new node %u already hashed?\n", num);
        hfsplus_bnode_put(node);
        return ERR_PTR(-EIO);
    }
    node = __hfs_bnode_create(tree, num);
    if (!node)
        return ERR_PTR(-ENOMEM);
    if (test_bit(HFS_BNODE_ERROR, &node->flags)) {
        // Later finds of the number must see the error, not wait on it.
        clear_bit(HFS_BNODE_NEW, &node->flags);
        wake_up(&node->lock_wq);
        hfsplus_bnode_put(node);
        return ERR_PTR(-EIO);
    }
    // Cleared while still marked new, so waiting threads never see the stale bytes.
    hfsplus_bnode_clear(node, 0, (int)tree->node_size);
    clear_bit(HFS_BNODE_NEW, &node->flags);
    wake_up(&node->lock_wq);
    return node;
}

void hfsplus_bnode_get(hfsplus_bnode* node)
{
    if (node)
        atomic_inc(&node->refcnt);
}

// The last put does not normally free a node: it stays hashed with a count of 0, ready for the
// next find. Only one marked deleted is destroyed.
void hfsplus_bnode_put(hfsplus_bnode* node)
{
    if (!node)
        return;
    hfsplus_btree* tree = node->tree;
    if (WARN_ON(atomic_read(&node->refcnt) <= 0))
        return;
    // Takes hash_lock only when the count reaches zero, so no lookup can pick the node up between
    // that and its removal from the hash.
    if (!atomic_dec_and_lock(&node->refcnt, &tree->hash_lock))
        return;
    for (unsigned int i = 0; i < tree->pages_per_bnode; i++)
        if (node->page[i])
            mark_page_accessed(node->page[i]);
    if (test_bit(HFS_BNODE_DELETED, &node->flags)) {
        // The order matters. Unhashing comes first so that no find returns the dying node; the
        // bytes are wiped before the number is given back, since a new node may then use them; the
        // struct goes last because the steps before it need it.
        hfsplus_bnode_unhash(node);
        spin_unlock(&tree->hash_lock);
        hfsplus_bnode_clear(node, 0, (int)tree->node_size);
        hfsplus_bmap_free(node);
        hfsplus_bnode_free(node);
        return;
    }
    spin_unlock(&tree->hash_lock);
}
