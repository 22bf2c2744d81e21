// HFS+ B-trees as a whole: opening and closing a tree file, writing its
// header record back, the node allocation map, and giving tree pages back
// to the page cache.
#include "hfsplus_fs.h"
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/log2.h>
#include <drelm/string.h>
#include <drelm/writeback.h>

namespace {

constexpr int NODE_DESC = sizeof(hfsplus_node_desc);
constexpr int HFSPLUS_MIN_NODE_SIZE = 512;

// Has to run before header_ok, which checks these copies. node_size and max_key_len stay as read
// here; hfsplus_btree_write does not store them back.
void read_header(hfsplus_btree* tree, const hfsplus_btree_head* head)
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

// Checks the header against what the tree's records need.
bool header_ok(super_block* sb, hfsplus_btree* tree, const hfsplus_btree_head* head)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    switch (tree->cnid) {
    case HFSPLUS_EXT_CNID:
        // max_key_len does not count the two-byte length field in front of a key, while the KEYLEN
        // constants do.
        if (tree->max_key_len != HFSPLUS_EXT_KEYLEN - sizeof(u16)) {
            pr_err("hfs: invalid extent max_key_len %d\n", tree->max_key_len);
            return false;
        }
        // Extent index keys must have fixed width and catalog index keys variable width. The
        // attributes tree has no such test, as fixed_index_keys ignores its flag.
        if (tree->attributes & HFS_TREE_VARIDXKEYS) {
            pr_err("hfs: invalid extent btree flag\n");
            return false;
        }
        tree->keycmp = hfsplus_ext_cmp_key;
        break;
    case HFSPLUS_CAT_CNID:
        if (tree->max_key_len != HFSPLUS_CAT_KEYLEN - sizeof(u16)) {
            pr_err("hfs: invalid catalog max_key_len %d\n", tree->max_key_len);
            return false;
        }
        if (!(tree->attributes & HFS_TREE_VARIDXKEYS)) {
            pr_err("hfs: invalid catalog btree flag\n");
            return false;
        }
        // Binary comparison needs both the volume flag and the header's key type, so
        // HFSPLUS_SB_HFSX must be set before the catalog is opened. Any other combination folds
        // case.
        if (test_bit(HFSPLUS_SB_HFSX, &sbi->flags) && head->key_type == HFSPLUS_KEY_BINARY) {
            tree->keycmp = hfsplus_cat_bin_cmp_key;
        } else {
            tree->keycmp = hfsplus_cat_case_cmp_key;
            set_bit(HFSPLUS_SB_CASEFOLD, &sbi->flags);
        }
        break;
    case HFSPLUS_ATTR_CNID:
        if (tree->max_key_len != HFSPLUS_ATTR_KEYLEN - sizeof(u16)) {
            pr_err("hfs: invalid attributes max_key_len %d\n", tree->max_key_len);
            return false;
        }
        tree->keycmp = hfsplus_attr_bin_cmp_key;
        break;
    default:
        pr_err("hfs: unknown B*Tree requested\n");
        return false;
    }
    // The record code reads key lengths as two-byte fields, which is what this flag promises.
    if (!(tree->attributes & HFS_TREE_BIGKEYS)) {
        pr_err("hfs: invalid btree flag\n");
        return false;
    }
    // A power of two lets node numbers be turned into file offsets and back by shifting with
    // node_size_shift.
    return is_power_of_2(tree->node_size) && tree->node_size >= HFSPLUS_MIN_NODE_SIZE && tree->node_count;
}

}  // namespace

// Failures of any kind come back as nullptr, so the caller does not learn the error code. On
// success the tree owns the inode reference until hfsplus_btree_close.
hfsplus_btree* hfsplus_btree_open(super_block* sb, u32 id)
{
    hfsplus_btree* tree = static_cast<hfsplus_btree*>(kzalloc(sizeof(*tree), GFP_KERNEL));
    if (!tree)
        return nullptr;
    mutex_init(&tree->tree_lock);
    spin_lock_init(&tree->hash_lock);
    tree->sb = sb;
    tree->cnid = id;
    inode* i = hfsplus_iget(sb, id);
    if (IS_ERR(i)) {
        kfree(tree);
        return nullptr;
    }
    tree->tree_inode = i;
    // Every file's fsync writes the tree: each hears of its failures.
    set_bit(AS_METADATA, &i->i_mapping->a_flags);

    auto fail = [&] {
        i->i_mapping->a_ops = &hfsplus_aops;
        iput(i);
        kfree(tree);
        return nullptr;
    };
    if (!HFSPLUS_I(i)->first_blocks) {
        pr_err("hfs: invalid btree extent records (0 size).\n");
        return fail();
    }
    // The header is read straight from the page cache, because the node size that the node
    // functions work with is only known afterwards.
    page* pg = read_mapping_page(i->i_mapping, 0, nullptr);
    if (IS_ERR(pg))
        return fail();
    const hfsplus_btree_head* head =
        reinterpret_cast<const hfsplus_btree_head*>(static_cast<char*>(page_address(pg)) + NODE_DESC);
    read_header(tree, head);
    bool ok = header_ok(sb, tree, head);
    // head points into this page and header_ok still reads the key type through it, so the page is
    // let go only now.
    page_cache_release(pg);
    if (!ok)
        return fail();
    tree->node_size_shift = (unsigned int)ilog2(tree->node_size);
    // Rounded up: with 4096-byte pages, a node of 8192 bytes takes 2 pages and one of 1024 bytes
    // takes 1.
    tree->pages_per_bnode = (tree->node_size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    hfsplus_spare_from_fork(tree);
    return tree;
}

// A null tree is accepted. Cached nodes are freed before the inode reference is dropped, and a
// node that still has users is reported but freed as well, so callers must have released theirs.
void hfsplus_btree_close(hfsplus_btree* tree)
{
    if (!tree)
        return;
    for (int i = 0; i < NODE_HASH_SIZE; i++) {
        while (hfsplus_bnode* node = tree->node_hash[i]) {
            tree->node_hash[i] = node->next_hash;
            if (atomic_read(&node->refcnt))
                pr_crit("hfs: node %d:%d still has %d user(s)!\n", node->tree->cnid, node->this_node,
                        atomic_read(&node->refcnt));
            hfsplus_bnode_free(node);
            tree->node_hash_cnt--;
        }
    }
    iput(tree->tree_inode);
    page_set_release(&tree->stale);
    kfree(tree);
}

// Node 0 holds the header record. It is read first so that fields not set below keep their stored
// values, and so that a change can be detected.
int hfsplus_btree_write(hfsplus_btree* tree)
{
    hfsplus_bnode* node = hfsplus_bnode_find(tree, 0);
    if (IS_ERR(node))
        return -EIO;
    hfsplus_btree_head head, was;
    hfsplus_bnode_read(node, &head, NODE_DESC, sizeof(head));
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
        hfsplus_bnode_write(node, &head, NODE_DESC, sizeof(head));
    hfsplus_bnode_put(node);
    return 0;
}

namespace {

// Starts a map node numbered idx after prev, its own bit already set.
hfsplus_bnode* hfs_bmap_new_bmap(hfsplus_bnode* prev, u32 idx)
{
    hfsplus_btree* tree = prev->tree;
    hfsplus_bnode* node = hfsplus_bnode_create(tree, idx);
    if (IS_ERR(node))
        return node;
    tree->free_nodes--;
    prev->next = idx;
    __be32 cnid = cpu_to_be32(idx);
    hfsplus_bnode_write(prev, &cnid, __builtin_offsetof(hfsplus_node_desc, next), 4);

    node->type = (u8)HFS_NODE_MAP;
    node->num_recs = 1;
    hfsplus_bnode_clear(node, 0, (int)tree->node_size);
    hfsplus_node_desc desc{};
    desc.type = HFS_NODE_MAP;
    desc.num_recs = cpu_to_be16(1);
    hfsplus_bnode_write(node, &desc, 0, sizeof(desc));
    // The top bit of the first map byte stands for node idx itself.
    hfsplus_bnode_write_u16(node, NODE_DESC, 0x8000);
    hfsplus_bnode_write_u16(node, (int)tree->node_size - 2, NODE_DESC);
    // Record 0 runs from 14 to node_size - 6. For 4096 bytes that is 4090 - 14 = 4076 bytes of
    // map, or 32608 nodes.
    hfsplus_bnode_write_u16(node, (int)tree->node_size - 4, (u16)(tree->node_size - 6));
    mark_inode_dirty(tree->tree_inode);
    return node;
}

}  // namespace

// Grows the tree file until it holds count free nodes.
int hfsplus_btree_reserve(hfsplus_btree* tree, u32 count)
{
    inode* i = tree->tree_inode;
    hfsplus_inode* hip = HFSPLUS_I(i);
    hfsplus_volume* sbi = HFSPLUS_SB(tree->sb);
    while (tree->free_nodes < count) {
        int res = hfsplus_file_extend(i);
        if (res)
            return res;
        loff_t size = (loff_t)hip->alloc_blocks << sbi->alloc_block_shift;
        i_size_write(i, size);
        hip->mapped_size = size;
        hip->dev_blocks = (u64)size >> i->i_sb->s_blocksize_bits;
        // i_blocks counts 512-byte units, hence the 9.
        i->i_blocks = (blkcnt_t)(hip->dev_blocks << (i->i_sb->s_blocksize_bits - 9));
        u32 nodes = (u32)((u64)size >> tree->node_size_shift);
        // With 4096-byte nodes a file of 1 MiB holds 256 nodes. If the extension did not complete
        // another node, the counts stay and the loop extends again.
        if (nodes > tree->node_count) {
            tree->free_nodes += nodes - tree->node_count;
            tree->node_count = nodes;
        }
    }
    return 0;
}

// Takes the lowest free node number, marks it in the map and returns the node referenced. The file
// is grown first if no node is free. idx is the node number of the current map byte's top bit and
// runs on from one map node to the next.
hfsplus_bnode* hfsplus_bmap_alloc(hfsplus_btree* tree)
{
    int res = hfsplus_btree_reserve(tree, 1);
    if (res)
        return ERR_PTR(res);

    hfsplus_bnode* node = hfsplus_bnode_find(tree, 0);
    if (IS_ERR(node))
        return node;
    u16 off = 0;
    int len = hfsplus_brec_lenoff(node, 2, &off);
    u32 idx = 0;
    u32 maps = 0;
    for (;;) {
        for (; len > 0; len--, off++, idx += 8) {
            u8 byte = hfsplus_bnode_read_u8(node, off);
            if (byte == 0xff)
                continue;
            for (int i = 0; i < 8; i++) {
                u8 m = (u8)(0x80 >> i);
                if (byte & m)
                    continue;
                // Bits count from the top: a byte 0xe0 at idx 16 has its first clear bit at i = 3,
                // which is node 19.
                u32 found = idx + i;
                if (found >= tree->node_count) {
                    // The free count promised a node the map does not have.
                    hfsplus_bnode_put(node);
                    return ERR_PTR(-EIO);
                }
                byte |= m;
                hfsplus_bnode_write(node, &byte, off, 1);
                hfsplus_bnode_put(node);
                tree->free_nodes--;
                mark_inode_dirty(tree->tree_inode);
                return hfsplus_bnode_create(tree, found);
            }
        }
        hfsplus_bnode* next_node;
        if (!node->next) {
            pr_debug("hfs: create new bmap node...\n");
            // idx is now the first number past the existing maps, which is just what
            // hfs_bmap_new_bmap needs. At or beyond node_count no such node exists in the file.
            next_node = idx < tree->node_count ? hfs_bmap_new_bmap(node, idx) : ERR_PTR(-EIO);
        } else {
            // A chain can't have more map nodes than the tree has nodes; counting them stops a
            // walk through a looping chain.
            next_node = ++maps > tree->node_count ? ERR_PTR(-EIO) : hfsplus_bnode_find(tree, node->next);
        }
        hfsplus_bnode_put(node);
        if (IS_ERR(next_node))
            return next_node;
        node = next_node;
        if (node->type != (u8)HFS_NODE_MAP) {
            hfsplus_bnode_put(node);
            return ERR_PTR(-EIO);
        }
        // The header node keeps its map in record 2, later map nodes in record 0.
        len = hfsplus_brec_lenoff(node, 0, &off);
    }
}

// Reads the tree and number from the argument, then reuses the variable for map nodes. nidx
// becomes relative to the current map: with 100 map bytes in the header, node 805 is bit 5 of the
// next map. There is no return value, so a failure leaves the bit and the free count as they were.
void hfsplus_bmap_free(hfsplus_bnode* node)
{
    hfsplus_btree* tree = node->tree;
    u32 nidx = node->this_node;
    node = hfsplus_bnode_find(tree, 0);
    if (IS_ERR(node))
        return;
    u16 off = 0;
    u32 len = hfsplus_brec_lenoff(node, 2, &off);
    u32 maps = 0;
    while (nidx >= len * 8) {
        nidx -= len * 8;
        u32 i = node->next;
        if (!i || ++maps > tree->node_count) {
            pr_crit("hfs: unable to free bnode %u. bmap not found!\n", node->this_node);
            hfsplus_bnode_put(node);
            return;
        }
        hfsplus_bnode_put(node);
        node = hfsplus_bnode_find(tree, i);
        if (IS_ERR(node))
            return;
        if (node->type != (u8)HFS_NODE_MAP) {
            pr_crit("hfs: invalid bmap found! (%u,%d)\n", node->this_node, (s8)node->type);
            hfsplus_bnode_put(node);
            return;
        }
        len = hfsplus_brec_lenoff(node, 0, &off);
    }
    off += nidx / 8;
    u8 byte = hfsplus_bnode_read_u8(node, off);
    // Same bit order as in hfsplus_bmap_alloc: for nidx 5 this is 1 << 2 = 0x04, equal to 0x80 >>
    // 5.
    u8 m = (u8)(1 << (~nidx & 7));
    if (!(byte & m)) {
        pr_crit("hfs: trying to free free bnode %u(%d)\n", node->this_node, (s8)node->type);
        hfsplus_bnode_put(node);
        return;
    }
    byte &= (u8)~m;
    hfsplus_bnode_write(node, &byte, off, 1);
    hfsplus_bnode_put(node);
    tree->free_nodes++;
    mark_inode_dirty(tree->tree_inode);
}

// Adds to used each page of the tree file that holds a node the node map
// marks in use.
int hfsplus_btree_used_pages(hfsplus_btree* tree, page_set* used)
{
    auto mark = [&](u32 n) {
        if (n >= tree->node_count)
            return;
        u64 first = (u64)n << tree->node_size_shift;
        // With 4096-byte pages, node 3 of 8192 bytes covers pages 6 and 7, while 1024-byte nodes 4
        // to 7 share page 1.
        for (u64 p = first >> PAGE_SHIFT; p <= (first + tree->node_size - 1) >> PAGE_SHIFT; p++)
            page_set_add(used, (u32)p);
    };
    hfsplus_bnode* node = hfsplus_bnode_find(tree, 0);
    if (IS_ERR(node))
        return (int)PTR_ERR(node);
    u16 off = 0;
    int len = hfsplus_brec_lenoff(node, 2, &off);
    u32 idx = 0, maps = 0;
    for (;;) {
        while (len > 0) {
            u8 buf[64];
            int n = len < (int)sizeof(buf) ? len : (int)sizeof(buf);
            hfsplus_bnode_read(node, buf, off, n);
            // idx advances for zero bytes too, although their bits are skipped.
            for (int b = 0; b < n; b++, idx += 8)
                for (int i = 0; buf[b] && i < 8; i++)
                    if (buf[b] & (0x80 >> i))
                        mark(idx + (u32)i);
            off = (u16)(off + n);
            len -= n;
        }
        // Saved before the reference that keeps the node is dropped.
        u32 next = node->next;
        hfsplus_bnode_put(node);
        if (!next)
            return 0;
        if (++maps > tree->node_count)
            return -EIO;
        node = hfsplus_bnode_find(tree, next);
        if (IS_ERR(node))
            return (int)PTR_ERR(node);
        if (node->type != (u8)HFS_NODE_MAP) {
            hfsplus_bnode_put(node);
            return -EIO;
        }
        len = hfsplus_brec_lenoff(node, 0, &off);
    }
}

namespace {

// Matches by inode number; inodes other than the three trees give null, which both callers test
// for.
hfsplus_btree* tree_of(inode* i)
{
    hfsplus_volume* sbi = HFSPLUS_SB(i->i_sb);
    switch (i->i_ino) {
    case HFSPLUS_EXT_CNID:
        return sbi->ext_tree;
    case HFSPLUS_CAT_CNID:
        return sbi->cat_tree;
    case HFSPLUS_ATTR_CNID:
        return sbi->attr_tree;
    default:
        return nullptr;
    }
}

}  // namespace

// Nodes reach the disk only in a commit, which writes a whole new copy of
// the tree before the volume header names it (commit.cpp): a node written
// over its durable self could be torn by a power cut.  Write-back at any
// other time leaves the page dirty and asks for a commit.
int hfsplus_btree_writepage(page* pg, writeback_control* wbc)
{
    inode* i = pg->mapping->a_host;
    hfsplus_btree* tree = tree_of(i);
    if (tree && !READ_ONCE(tree->committing)) {
        // The page is made dirty again while still locked, so no one who takes the lock next finds
        // it clean. Returning 0 reports no error for the postponed write.
        redirty_page_for_writepage(wbc, pg);
        unlock_page(pg);
        hfsplus_mark_mdb_dirty(i->i_sb);
        return 0;
    }
    return block_write_full_page(pg, hfsplus_get_block, wbc);
}

// A tree page may leave the cache only when no node over it is in use.
int hfsplus_releasepage(page* pg, gfp_t)
{
    hfsplus_btree* tree = tree_of(pg->mapping->a_host);
    if (!tree)
        return 0;

    bool release = true;
    auto drop = [&](u32 nidx) -> bool {
        if (nidx >= tree->node_count)
            return true;
        hfsplus_bnode* node = hfsplus_bnode_findhash(tree, nidx);
        if (!node)
            return true;
        // Refusing here keeps the page. Nodes dropped before a busy one stay dropped, and a later
        // lookup has to load them again.
        if (atomic_read(&node->refcnt))
            return false;
        hfsplus_bnode_unhash(node);
        hfsplus_bnode_free(node);
        return true;
    };
    {
        spin_lock_guard g(&tree->hash_lock);
        if (tree->node_size >= PAGE_SIZE) {
            // A node at least as large as a page: with 8192-byte nodes, page 7 belongs to node 7
            // >> 1 = 3.
            release = drop((u32)(pg->index >> (tree->node_size_shift - PAGE_SHIFT)));
        } else {
            // Several nodes share the page: with 1024-byte nodes, page 2 holds nodes 8 to 11, and
            // each of them must be idle.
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
