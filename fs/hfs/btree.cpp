// HFS B-trees as a whole: opening and closing a tree file, writing its
// header record back, the node allocation map, and giving tree pages back
// to the page cache.
#include "hfs_fs.h"
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/log2.h>
#include <drelm/string.h>

namespace {

// Opening reads the header record straight from page 0 of the tree file, because the node size
// that node lookups depend on is unknown until then. From then on the counters in hfs_btree are
// the working copy, and hfs_btree_write puts them back into node 0. Node allocation shares those
// counters: hfs_btree_reserve raises node_count and free_nodes together, hfs_bmap_alloc sets a bit
// in the map, and hfs_bmap_free clears it. The map begins in record 2 of node 0 and continues
// through map nodes chained by next. Page release works from the other side, dropping idle cached
// nodes under hash_lock before their page's buffers may go.
constexpr int NODE_DESC = sizeof(hfs_bnode_desc);
constexpr int HFS_MIN_NODE_SIZE = 512;


// Converts the big-endian fields without judging them; hfs_btree_open checks the values it depends
// on afterwards. node_size and max_key_len are only read, as hfs_btree_write never puts them back.
void read_header(hfs_btree* tree, const hfs_btree_header_rec* head)
{
    tree->root = be32_to_cpu(head->root);
    tree->leaf_count = be32_to_cpu(head->leaf_count);
    tree->leaf_head = be32_to_cpu(head->leaf_head);
    tree->leaf_tail = be32_to_cpu(head->leaf_tail);
    tree->node_count = be32_to_cpu(head->node_count);
    tree->free_nodes = be32_to_cpu(head->free_nodes);
    tree->attributes = be32_to_cpu(head->attributes);
    tree->node_size = be16_to_cpu(head->node_size);
    tree->max_key_len = be16_to_cpu(head->max_key_len);
    tree->depth = be16_to_cpu(head->depth);
}

}  // namespace

// Returns nullptr for every failure, so the caller learns no error code. The tree is handed out
// only after its inode, fork and header have all been accepted.
hfs_btree* hfs_btree_open(super_block* sb, u32 id, btree_keycmp keycmp)
{
    // Zeroed memory matters: the hash buckets must start as empty chains, and the fields not set
    // below start at zero.
    hfs_btree* tree = static_cast<hfs_btree*>(kzalloc(sizeof(*tree), GFP_KERNEL));
    if (!tree)
        return nullptr;
    mutex_init(&tree->tree_lock);
    spin_lock_init(&tree->hash_lock);
    tree->sb = sb;
    tree->cnid = id;
    tree->keycmp = keycmp;

    // iget_locked gives a locked inode marked I_NEW only when the number was not cached yet. An
    // inode that already exists is refused, since the setup below must be done on a fresh one.
    inode* i = iget_locked(sb, id);
    if (!i || !(i->i_state & I_NEW)) {
        if (i)
            iput(i);
        kfree(tree);
        return nullptr;
    }
    tree->tree_inode = i;
    // Every file's fsync writes the tree: each hears of its failures.
    set_bit(AS_METADATA, &i->i_mapping->a_flags);
    // Used once the inode is held and unlocked; paths that fail earlier call unlock_new_inode
    // first. The ordinary file operations go in before iput, so the inode is not dropped with the
    // tree's operations while its tree is being freed.
    auto fail = [&] {
        i->i_mapping->a_ops = &hfs_aops;
        iput(i);
        kfree(tree);
        return nullptr;
    };
    hfs_inode_data* hip = HFS_I(i);
    hip->flags = 0;
    mutex_init(&hip->extents_lock);
    INIT_LIST_HEAD(&hip->open_dir_list);
    hip->rsrc_inode = nullptr;
    atomic_set(&hip->opencnt, 0);
    hfs_mdb* mdb = HFS_SB(sb)->mdb;
    switch (id) {
    case HFS_EXT_CNID:
        hfs_inode_read_fork(i, mdb->drXTExtRec, mdb->drXTFlSize, mdb->drXTFlSize, be32_to_cpu(mdb->drXTClpSiz));
        // Extents beyond the first ones are looked up in the extents tree, so this tree cannot
        // hold its own: its whole fork must fit in the extents of the master directory block.
        if (hip->alloc_blocks > hip->first_blocks) {
            pr_err("hfs: invalid btree extent records\n");
            unlock_new_inode(i);
            return fail();
        }
        break;
    case HFS_CAT_CNID:
        hfs_inode_read_fork(i, mdb->drCTExtRec, mdb->drCTFlSize, mdb->drCTFlSize, be32_to_cpu(mdb->drCTClpSiz));
        // The catalog may continue in the extents tree, so only an empty first set of extents is
        // refused.
        if (!hip->first_blocks) {
            pr_err("hfs: invalid btree extent records (0 size).\n");
            unlock_new_inode(i);
            return fail();
        }
        break;
    default:
        unlock_new_inode(i);
        return fail();
    }
    i->i_mapping->a_ops = &hfs_btree_aops;
    unlock_new_inode(i);

    page* pg = read_mapping_page(i->i_mapping, 0, nullptr);
    if (IS_ERR(pg))
        return fail();
    const hfs_btree_header_rec* head =
        reinterpret_cast<const hfs_btree_header_rec*>(static_cast<char*>(page_address(pg)) + NODE_DESC);
    read_header(tree, head);
    page_cache_release(pg);

    // The power of two lets node numbers become byte offsets by shifting, and it also rules out a
    // size of zero.
    unsigned int size = tree->node_size;
    // Nodes are addressed inside one page.
    if (!is_power_of_2(size) || size > PAGE_SIZE || size < HFS_MIN_NODE_SIZE || !tree->node_count)
        return fail();
    switch (id) {
    case HFS_EXT_CNID:
        if (tree->max_key_len != HFS_MAX_EXT_KEYLEN) {
            pr_err("hfs: invalid extent max_key_len %d\n", tree->max_key_len);
            return fail();
        }
        break;
    case HFS_CAT_CNID:
        if (tree->max_key_len != HFS_MAX_CAT_KEYLEN) {
            pr_err("hfs: invalid catalog max_key_len %d\n", tree->max_key_len);
            return fail();
        }
        break;
    }
    // With 512-byte nodes and 4096-byte pages the shift is 9 and pages_per_bnode is (512 + 4095)
    // >> 12 = 1. The size check above keeps it at 1 for every accepted tree.
    tree->node_size_shift = (unsigned int)ilog2(size);
    tree->pages_per_bnode = (tree->node_size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    return tree;
}

// Accepts null. hash_lock is not taken, so nobody else may be using the tree. A node still
// referenced is reported and freed all the same.
void hfs_btree_close(hfs_btree* tree)
{
    if (!tree)
        return;
    for (int i = 0; i < HFS_NODE_HASH_SIZE; i++) {
        while (hfs_bnode* node = tree->node_hash[i]) {
            // The bucket moves on before the node is freed, so next_hash is not read from released
            // memory.
            tree->node_hash[i] = node->next_hash;
            if (atomic_read(&node->refcnt))
                pr_crit("hfs: node %d:%d still has %d user(s)!\n", node->tree->cnid, node->this_node,
                        atomic_read(&node->refcnt));
            hfs_bnode_free(node);
            tree->node_hash_cnt--;
        }
    }
    iput(tree->tree_inode);
    page_set_release(&tree->stale);
    kfree(tree);
}

int hfs_btree_write(hfs_btree* tree)
{
    // The header is read first and changed in place, so fields the tree does not track keep their
    // stored values.
    hfs_bnode* node = hfs_bnode_find(tree, 0);
    if (IS_ERR(node))
        return (int)PTR_ERR(node);
    hfs_btree_header_rec head, was;
    hfs_bnode_read(node, &head, NODE_DESC, sizeof(head));
    was = head;
    head.root = cpu_to_be32(tree->root);
    head.leaf_count = cpu_to_be32(tree->leaf_count);
    head.leaf_head = cpu_to_be32(tree->leaf_head);
    head.leaf_tail = cpu_to_be32(tree->leaf_tail);
    head.node_count = cpu_to_be32(tree->node_count);
    head.free_nodes = cpu_to_be32(tree->free_nodes);
    head.attributes = cpu_to_be32(tree->attributes);
    head.depth = cpu_to_be16((u16)tree->depth);
    // An unchanged header leaves the tree clean: a commit copies only
    // trees with dirty pages.
    if (memcmp(&head, &was, sizeof(head)))
        hfs_bnode_write(node, &head, NODE_DESC, sizeof(head));
    hfs_bnode_put(node);
    return 0;
}

namespace {

// Starts a map node numbered idx after prev, its own bit already set.
hfs_bnode* hfs_bmap_new_bmap(hfs_bnode* prev, u32 idx)
{
    hfs_btree* tree = prev->tree;
    hfs_bnode* node = hfs_bnode_create(tree, idx);
    if (IS_ERR(node))
        return node;
    // The map node takes one of the free nodes for itself.
    tree->free_nodes--;
    // The link is kept both in the cached node and in its stored descriptor; chain walks follow
    // the cached one.
    prev->next = idx;
    __be32 cnid = cpu_to_be32(idx);
    hfs_bnode_write(prev, &cnid, __builtin_offsetof(hfs_bnode_desc, next), 4);

    node->type = (u8)HFS_NODE_MAP;
    node->num_recs = 1;
    hfs_bnode_clear(node, 0, (int)tree->node_size);
    hfs_bnode_desc desc{};
    desc.type = HFS_NODE_MAP;
    desc.num_recs = cpu_to_be16(1);
    hfs_bnode_write(node, &desc, 0, sizeof(desc));
    // The new map's first bit stands for idx, the map node itself, so it is set and the cleared
    // rest reads as free.
    hfs_bnode_write_u16(node, NODE_DESC, 0x8000);
    // Record offsets grow down from the node's end. In a 512-byte node, bytes 510-511 hold the
    // start of record 0 and bytes 508-509 hold 506, where that record ends.
    hfs_bnode_write_u16(node, (int)tree->node_size - 2, NODE_DESC);
    hfs_bnode_write_u16(node, (int)tree->node_size - 4, (u16)(tree->node_size - 6));
    mark_inode_dirty(tree->tree_inode);
    return node;
}

}  // namespace

// Grows the tree file until it holds count free nodes.
int hfs_btree_reserve(hfs_btree* tree, u32 count)
{
    inode* i = tree->tree_inode;
    hfs_inode_data* hip = HFS_I(i);
    hfs_volume_info* sbi = HFS_SB(tree->sb);
    // One extension may not be enough, so the test repeats. When an extension fails, the growth
    // already made stays and is counted.
    while (tree->free_nodes < count) {
        int res = hfs_extend_file(i);
        if (res)
            return res;
        // Sizes are derived afresh from the allocated blocks. Ten blocks of 4096 bytes make 40960
        // bytes, or 80 nodes of 512; a tree that had 64 nodes gains 16 free ones. The matching map
        // bits may lie past the present map, which hfs_bmap_alloc then extends.
        loff_t size = (loff_t)hip->alloc_blocks * sbi->alloc_blksz;
        i_size_write(i, size);
        hip->phys_size = size;
        hip->fs_blocks = (u64)size >> i->i_sb->s_blocksize_bits;
        i->i_blocks = (blkcnt_t)(hip->fs_blocks << (i->i_sb->s_blocksize_bits - 9));
        u32 nodes = (u32)((u64)size >> tree->node_size_shift);
        if (nodes > tree->node_count) {
            tree->free_nodes += nodes - tree->node_count;
            tree->node_count = nodes;
        }
    }
    return 0;
}

// Returns the new node, or an ERR_PTR. Only the map node being scanned is held, and it is put
// before the new node is created.
hfs_bnode* hfs_bmap_alloc(hfs_btree* tree)
{
    int res = hfs_btree_reserve(tree, 1);
    if (res)
        return ERR_PTR(res);

    hfs_bnode* node = hfs_bnode_find(tree, 0);
    if (IS_ERR(node))
        return node;
    u16 off = 0;
    // off is the byte position within the current map node, while idx is the node number of that
    // byte's first bit and keeps counting across map nodes.
    int len = hfs_brec_lenoff(node, 2, &off);
    u32 idx = 0;
    u32 maps = 0;
    for (;;) {
        for (; len > 0; len--, off++, idx += 8) {
            u8 byte = hfs_bnode_read_u8(node, off);
            if (byte == 0xff)
                continue;
            // Bits run from the highest down: with idx 16 and byte 0xE0, the first clear bit is i
            // = 3, mask 0x10, which is node 19.
            for (int i = 0; i < 8; i++) {
                u8 m = (u8)(0x80 >> i);
                if (byte & m)
                    continue;
                u32 found = idx + i;
                if (found >= tree->node_count) {
                    // The free count promised a node the map does not have.
                    hfs_bnode_put(node);
                    return ERR_PTR(-EIO);
                }
                byte |= m;
                hfs_bnode_write(node, &byte, off, 1);
                hfs_bnode_put(node);
                tree->free_nodes--;
                mark_inode_dirty(tree->tree_inode);
                return hfs_bnode_create(tree, found);
            }
        }
        hfs_bnode* next_node;
        // The chain is extended only while node numbers remain that it does not cover. An existing
        // chain is followed for at most node_count steps, so a loop in it ends with -EIO.
        if (!node->next) {
            pr_debug("hfs: create new bmap node...\n");
            next_node = idx < tree->node_count ? hfs_bmap_new_bmap(node, idx) : ERR_PTR(-EIO);
        } else {
            next_node = ++maps > tree->node_count ? ERR_PTR(-EIO) : hfs_bnode_find(tree, node->next);
        }
        hfs_bnode_put(node);
        if (IS_ERR(next_node))
            return next_node;
        node = next_node;
        if (node->type != (u8)HFS_NODE_MAP) {
            hfs_bnode_put(node);
            return ERR_PTR(-EIO);
        }
        // A map node holds its bits in record 0, unlike the header node.
        len = hfs_brec_lenoff(node, 0, &off);
    }
}

void hfs_bmap_free(hfs_bnode* node)
{
    // Both values are taken before node is reused for walking the map; the reference to the freed
    // node stays with the caller.
    hfs_btree* tree = node->tree;
    u32 nidx = node->this_node;
    node = hfs_bnode_find(tree, 0);
    if (IS_ERR(node))
        return;
    u16 off = 0;
    u32 len = hfs_brec_lenoff(node, 2, &off);
    u32 maps = 0;
    // Each map node's share is subtracted until the number falls inside the current one. If the
    // header's map has 256 bytes, node 3000 becomes 3000 - 2048 = 952 in the next map, which is
    // byte 119.
    while (nidx >= len * 8) {
        nidx -= len * 8;
        u32 i = node->next;
        if (!i || ++maps > tree->node_count) {
            pr_crit("hfs: unable to free bnode %u. bmap not found!\n", node->this_node);
            hfs_bnode_put(node);
            return;
        }
        hfs_bnode_put(node);
        node = hfs_bnode_find(tree, i);
        if (IS_ERR(node))
            return;
        if (node->type != (u8)HFS_NODE_MAP) {
            pr_crit("hfs: invalid bmap found! (%u,%d)\n", node->this_node, (s8)node->type);
            hfs_bnode_put(node);
            return;
        }
        len = hfs_brec_lenoff(node, 0, &off);
    }
    off += nidx / 8;
    u8 byte = hfs_bnode_read_u8(node, off);
    // Gives the same bit order as hfs_bmap_alloc: for 19, ~19 & 7 is 4, so the mask is 0x10.
    u8 m = (u8)(1 << (~nidx & 7));
    // A bit already clear leaves free_nodes alone, so a double free cannot inflate the count.
    if (!(byte & m)) {
        pr_crit("hfs: trying to free free bnode %u(%d)\n", node->this_node, (s8)node->type);
        hfs_bnode_put(node);
        return;
    }
    byte &= (u8)~m;
    hfs_bnode_write(node, &byte, off, 1);
    hfs_bnode_put(node);
    tree->free_nodes++;
    mark_inode_dirty(tree->tree_inode);
}

// A tree page may leave the cache only when no node over it is in use.
int hfs_releasepage(page* pg, gfp_t)
{
    inode* i = pg->mapping->a_host;
    hfs_volume_info* sbi = HFS_SB(i->i_sb);
    hfs_btree* tree;
    switch (i->i_ino) {
    case HFS_EXT_CNID:
        tree = sbi->ext_tree;
        break;
    case HFS_CAT_CNID:
        tree = sbi->cat_tree;
        break;
    default:
        return 0;
    }
    if (!tree)
        return 0;

    bool release = true;
    // True means that nothing at this number holds the page: it is past the tree's end, not
    // cached, or was idle and is now freed. The count is tested and the node unhashed under one
    // hold of hash_lock.
    auto drop = [&](u32 nidx) -> bool {
        if (nidx >= tree->node_count)
            return true;
        hfs_bnode* node = hfs_bnode_findhash(tree, nidx);
        if (!node)
            return true;
        if (atomic_read(&node->refcnt))
            return false;
        hfs_bnode_unhash(node);
        hfs_bnode_free(node);
        return true;
    };
    {
        spin_lock_guard g(&tree->hash_lock);
        if (tree->node_size >= PAGE_SIZE) {
            release = drop((u32)(pg->index >> (tree->node_size_shift - PAGE_SHIFT)));
        } else {
            // With 4096-byte pages and 512-byte nodes the shift is 3, so page 5 covers nodes 40 to
            // 47. The first busy one stops the loop; idle ones before it are already gone from the
            // hash.
            u32 nidx = (u32)(pg->index << (PAGE_SHIFT - tree->node_size_shift));
            for (int n = 1 << (PAGE_SHIFT - tree->node_size_shift); n-- && nidx < tree->node_count; nidx++) {
                if (!drop(nidx)) {
                    release = false;
                    break;
                }
            }
        }
    }
    return release ? try_to_free_buffers(pg) : 0;
}
