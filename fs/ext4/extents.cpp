// The extent tree of ext4 files: node validation and checksums, the walk
// from the root to a leaf, insertion of leaf extents (in place, in a free
// slot, in the next leaf, by splitting full nodes or by growing the tree a
// level), merging of neighbours, and the credit and reservation estimates
// of an insertion.
#include "extents_internal.h"
#include "mballoc.h"
#include "xattr.h"
#include <drelm/slab.h>
#include <drelm/bug.h>
#include <drelm/printk.h>
#include <drelm/string.h>

namespace {

int ext4_ext_max_entries(inode* i, int depth)
{
    if (depth == ext_depth(i))
        return EXT4_EXT_ROOT_ENTRIES;
    return ext4_ext_space_block(i);
}

bool ext4_valid_extent(inode* i, ext4_extent* ext)
{
    ext4_fsblk_t block = ext4_ext_pblock(ext);
    int len = ext4_ext_get_actual_len(ext);
    if (len == 0)
        return false;
    return ext4_data_block_valid(EXT4_SB(i->i_sb), block, len);
}

bool ext4_valid_extent_idx(inode* i, ext4_extent_idx* ext_idx)
{
    return ext4_data_block_valid(EXT4_SB(i->i_sb), ext4_idx_pblock(ext_idx), 1);
}

bool ext4_valid_extent_entries(inode* i, ext4_extent_header* eh, int depth)
{
    unsigned short entries = le16_to_cpu(eh->eh_entries);
    if (entries == 0)
        return true;
    if (depth == 0) {
        ext4_extent* ext = EXT_FIRST_EXTENT(eh);
        while (entries--) {
            if (!ext4_valid_extent(i, ext))
                return false;
            ext++;
        }
    } else {
        ext4_extent_idx* ext_idx = EXT_FIRST_INDEX(eh);
        while (entries--) {
            if (!ext4_valid_extent_idx(i, ext_idx))
                return false;
            ext_idx++;
        }
    }
    return true;
}

bool ext4_extent_block_csum_verify(inode* i, ext4_extent_header* eh)
{
    if (!EXT4_HAS_RO_COMPAT_FEATURE(i->i_sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM))
        return true;
    ext4_extent_tail* et = find_ext4_extent_tail(eh);
    return et->et_checksum == cpu_to_le32(ext4_extent_block_csum(i, eh));
}

void ext4_extent_block_csum_set(inode* i, ext4_extent_header* eh)
{
    if (!EXT4_HAS_RO_COMPAT_FEATURE(i->i_sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM))
        return;
    ext4_extent_tail* et = find_ext4_extent_tail(eh);
    et->et_checksum = cpu_to_le32(ext4_extent_block_csum(i, eh));
}

// Whether an entry of a tree block maps one of the tree's own blocks: the
// block itself, those above it on the path, or its siblings under the same
// parent.  File data mapped there would be written over the tree, and a
// removal would free a block the tree still uses.
bool ext4_ext_covers_tree(ext4_ext_path* path, int pos, ext4_extent_header* eh, ext4_fsblk_t self)
{
    ext4_extent_header* parent = path[pos - 1].p_hdr;
    auto hits = [&](ext4_fsblk_t start, unsigned int len) {
        auto in = [&](ext4_fsblk_t b) { return b >= start && b - start < len; };
        if (in(self))
            return true;
        for (int k = 1; k < pos; k++)
            if (path[k].p_bh && in(path[k].p_bh->b_blocknr))
                return true;
        for (ext4_extent_idx* ix = EXT_FIRST_INDEX(parent); ix <= EXT_LAST_INDEX(parent); ix++)
            if (ix != path[pos - 1].p_idx && in(ext4_idx_pblock(ix)))
                return true;
        return false;
    };
    if (eh->eh_depth == 0) {
        for (ext4_extent* ex = EXT_FIRST_EXTENT(eh); ex <= EXT_LAST_EXTENT(eh); ex++)
            if (hits(ext4_ext_pblock(ex), ext4_ext_get_actual_len(ex)))
                return true;
    } else {
        for (ext4_extent_idx* ix = EXT_FIRST_INDEX(eh); ix <= EXT_LAST_INDEX(eh); ix++)
            if (hits(ext4_idx_pblock(ix), 1))
                return true;
    }
    return false;
}

}  // namespace

namespace {

// What is wrong with a node's header or entries, or nullptr; *max is set to
// the node's capacity once the header gets as far as its checks.
const char* ext4_ext_node_fault(inode* i, ext4_extent_header* eh, int depth, int* max)
{
    if (unlikely(eh->eh_magic != cpu_to_le16(EXT4_EXT_MAGIC)))
        return "invalid magic";
    if (unlikely(le16_to_cpu(eh->eh_depth) != depth))
        return "unexpected eh_depth";
    if (unlikely(eh->eh_max == 0))
        return "invalid eh_max";
    *max = ext4_ext_max_entries(i, depth);
    if (unlikely(le16_to_cpu(eh->eh_max) > *max))
        return "too large eh_max";
    if (unlikely(le16_to_cpu(eh->eh_entries) > le16_to_cpu(eh->eh_max)))
        return "invalid eh_entries";
    if (!ext4_valid_extent_entries(i, eh, depth))
        return "invalid extent entries";
    // The root lives in the inode, whose own checksum covers it.
    if (ext_depth(i) != depth && !ext4_extent_block_csum_verify(i, eh))
        return "extent tree corrupted";
    return nullptr;
}

}  // namespace

int __ext4_ext_check(const char* function, unsigned int line, inode* i, ext4_extent_header* eh, int depth)
{
    int max = 0;
    const char* error_msg = ext4_ext_node_fault(i, eh, depth, &max);
    if (!error_msg)
        return 0;
    ext4_error_inode(i, function, line, 0,
                     "bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)", error_msg,
                     le16_to_cpu(eh->eh_magic), le16_to_cpu(eh->eh_entries), le16_to_cpu(eh->eh_max), max,
                     le16_to_cpu(eh->eh_depth), depth);
    return -EIO;
}

#define ext4_ext_check(inode, eh, depth) __ext4_ext_check(__func__, __LINE__, (inode), (eh), (depth))
#define ext4_ext_check_block(inode, eh, depth, bh) \
    __ext4_ext_check_block(__func__, __LINE__, (inode), (eh), (depth), (bh))

int ext4_ext_get_access(handle_t* handle, inode*, ext4_ext_path* path)
{
    if (path->p_bh)
        return __ext4_journal_get_write_access(__func__, __LINE__, handle, path->p_bh);
    // The root is in the inode, which the caller dirties.
    return 0;
}

void ext4_ext_free_path(ext4_ext_path* path)
{
    if (!path || IS_ERR(path))
        return;
    ext4_ext_drop_refs(path);
    kfree(path);
}

namespace {

// The last entry whose first block is at most the block (or the first).
void ext4_ext_binsearch_idx(ext4_ext_path* path, ext4_lblk_t block)
{
    ext4_extent_header* eh = path->p_hdr;
    ext4_extent_idx* l = EXT_FIRST_INDEX(eh) + 1;
    ext4_extent_idx* r = EXT_LAST_INDEX(eh);
    while (l <= r) {
        ext4_extent_idx* m = l + (r - l) / 2;
        if (block < le32_to_cpu(m->ei_block))
            r = m - 1;
        else
            l = m + 1;
    }
    path->p_idx = l - 1;
}

void ext4_ext_binsearch(ext4_ext_path* path, ext4_lblk_t block)
{
    ext4_extent_header* eh = path->p_hdr;
    if (eh->eh_entries == 0)
        return;
    ext4_extent* l = EXT_FIRST_EXTENT(eh) + 1;
    ext4_extent* r = EXT_LAST_EXTENT(eh);
    while (l <= r) {
        ext4_extent* m = l + (r - l) / 2;
        if (block < le32_to_cpu(m->ee_block))
            r = m - 1;
        else
            l = m + 1;
    }
    path->p_ext = l - 1;
}

// Adds an index entry for the subtree at ptr, whose first block is logical,
// to the node of curp, which has a free slot.
int ext4_ext_insert_index(handle_t* handle, inode* i, ext4_ext_path* curp, ext4_lblk_t logical,
                          ext4_fsblk_t ptr)
{
    int err = ext4_ext_get_access(handle, i, curp);
    if (err)
        return err;

    if (unlikely(logical == le32_to_cpu(curp->p_idx->ei_block))) {
        EXT4_ERROR_INODE(i, "logical %d == ei_block %d!", logical, le32_to_cpu(curp->p_idx->ei_block));
        return -EIO;
    }
    if (unlikely(le16_to_cpu(curp->p_hdr->eh_entries) >= le16_to_cpu(curp->p_hdr->eh_max))) {
        EXT4_ERROR_INODE(i, "eh_entries %d >= eh_max %d!", le16_to_cpu(curp->p_hdr->eh_entries),
                         le16_to_cpu(curp->p_hdr->eh_max));
        return -EIO;
    }

    ext4_extent_idx* ix;
    if (logical > le32_to_cpu(curp->p_idx->ei_block))
        ix = curp->p_idx + 1;
    else
        ix = curp->p_idx;

    // The new entry's place must lie inside the node and at most one past
    // its last entry, before anything moves.
    if (unlikely(ix > EXT_MAX_INDEX(curp->p_hdr))) {
        EXT4_ERROR_INODE(i, "ix > EXT_MAX_INDEX!");
        return -EIO;
    }
    if (unlikely(ix > EXT_LAST_INDEX(curp->p_hdr) + 1)) {
        EXT4_ERROR_INODE(i, "ix > EXT_LAST_INDEX!");
        return -EIO;
    }

    int len = (int)(EXT_LAST_INDEX(curp->p_hdr) - ix + 1);
    BUG_ON(len < 0);
    if (len > 0)
        memmove(ix + 1, ix, len * sizeof(ext4_extent_idx));

    ix->ei_block = cpu_to_le32(logical);
    ext4_idx_store_pblock(ix, ptr);
    le16_add_cpu(&curp->p_hdr->eh_entries, 1);

    err = ext4_ext_dirty(handle, i, curp);
    ext4_std_error(i->i_sb, err);
    return err;
}

// A tree block that a split or a growth in depth builds: the buffer of the
// new block, locked, with create access in the handle and a fresh header.
// finish() checksums it, marks it up to date, unlocks it, dirties it and
// drops the reference; one given up before that is unlocked and dropped
// when its scope ends.
class [[nodiscard]] ext4_new_node {
public:
    ext4_new_node() = default;
    ~ext4_new_node()
    {
        if (locked_)
            unlock_buffer(bh_.get());
    }
    ext4_new_node(const ext4_new_node&) = delete;
    ext4_new_node& operator=(const ext4_new_node&) = delete;

    int start(handle_t* handle, inode* i, ext4_fsblk_t block, int depth, const char* where = __builtin_FUNCTION(),
              unsigned int line = __builtin_LINE())
    {
        bh_.reset(sb_getblk(i->i_sb, block));
        if (!bh_)
            return -ENOMEM;
        lock_buffer(bh_.get());
        locked_ = true;
        int err = __ext4_journal_get_create_access(where, line, handle, bh_.get());
        if (err)
            return err;
        ext4_extent_header* neh = hdr();
        neh->eh_entries = 0;
        neh->eh_max = cpu_to_le16(ext4_ext_space_block(i));
        neh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
        neh->eh_depth = cpu_to_le16(depth);
        return 0;
    }
    ext4_extent_header* hdr() const { return ext_block_hdr(bh_.get()); }
    int finish(handle_t* handle, inode* i, const char* where = __builtin_FUNCTION(),
               unsigned int line = __builtin_LINE())
    {
        ext4_extent_block_csum_set(i, hdr());
        set_buffer_uptodate(bh_.get());
        unlock_buffer(bh_.get());
        locked_ = false;
        int err = __ext4_handle_dirty_metadata(where, line, handle, i, bh_.get());
        bh_.reset();
        return err;
    }

private:
    bh_ref bh_;
    bool locked_ = false;
};

// The node at this level of the path gives up its last m entries, which
// moved to a new block.
int ext4_ext_drop_moved(handle_t* handle, inode* i, ext4_ext_path* level, int m)
{
    if (!m)
        return 0;
    int err = ext4_ext_get_access(handle, i, level);
    if (err)
        return err;
    le16_add_cpu(&level->p_hdr->eh_entries, -m);
    return ext4_ext_dirty(handle, i, level);
}

// The new leaf of a split, at block: the extents after the current one of
// the full leaf move there.
int ext4_ext_split_leaf(handle_t* handle, inode* i, ext4_ext_path* leaf, ext4_fsblk_t block)
{
    ext4_new_node node;
    int err = node.start(handle, i, block, 0);
    if (err)
        return err;
    if (unlikely(leaf->p_hdr->eh_entries != leaf->p_hdr->eh_max)) {
        EXT4_ERROR_INODE(i, "eh_entries %d != eh_max %d!", le16_to_cpu(leaf->p_hdr->eh_entries),
                         le16_to_cpu(leaf->p_hdr->eh_max));
        return -EIO;
    }
    int m = (int)(EXT_MAX_EXTENT(leaf->p_hdr) - leaf->p_ext++);
    if (m) {
        memmove(EXT_FIRST_EXTENT(node.hdr()), leaf->p_ext, sizeof(ext4_extent) * m);
        le16_add_cpu(&node.hdr()->eh_entries, m);
    }
    err = node.finish(handle, i);
    if (err)
        return err;
    return ext4_ext_drop_moved(handle, i, leaf, m);
}

// A new index block of a split, at block and `depth` levels above the
// leaves: its first entry leads to the block built below it (child, whose
// first block is border), and the entries after the current one of the
// full node at this level of the path move in after it.
int ext4_ext_split_index(handle_t* handle, inode* i, ext4_ext_path* level, int depth, ext4_fsblk_t block,
                         ext4_fsblk_t child, __le32 border)
{
    ext4_new_node node;
    int err = node.start(handle, i, block, depth);
    if (err)
        return err;
    ext4_extent_header* neh = node.hdr();
    neh->eh_entries = cpu_to_le16(1);
    ext4_extent_idx* fidx = EXT_FIRST_INDEX(neh);
    fidx->ei_block = border;
    ext4_idx_store_pblock(fidx, child);

    if (unlikely(EXT_MAX_INDEX(level->p_hdr) != EXT_LAST_INDEX(level->p_hdr))) {
        EXT4_ERROR_INODE(i, "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!", le32_to_cpu(level->p_idx->ei_block));
        return -EIO;
    }
    int m = (int)(EXT_MAX_INDEX(level->p_hdr) - level->p_idx++);
    if (m) {
        memmove(fidx + 1, level->p_idx, sizeof(ext4_extent_idx) * m);
        le16_add_cpu(&neh->eh_entries, m);
    }
    err = node.finish(handle, i);
    if (err)
        return err;
    return ext4_ext_drop_moved(handle, i, level, m);
}

// Builds a split into the blocks it takes, which it records in ablocks: a
// new leaf with the extents after the current one, new index blocks for the
// levels between, and an entry for the new subtree at level `at`.
int ext4_ext_build_split(handle_t* handle, inode* i, unsigned int flags, ext4_ext_path* path, ext4_extent* newext,
                         int at, __le32 border, ext4_fsblk_t* ablocks)
{
    int depth = ext_depth(i);
    int a, err = 0;
    for (a = 0; a < depth - at; a++) {
        ext4_fsblk_t block = ext4_ext_new_meta_block(handle, i, path, newext, &err, flags);
        if (block == 0)
            return err;
        ablocks[a] = block;
    }

    ext4_fsblk_t newblock = ablocks[--a];
    if (unlikely(newblock == 0)) {
        EXT4_ERROR_INODE(i, "newblock == 0!");
        return -EIO;
    }
    err = ext4_ext_split_leaf(handle, i, path + depth, newblock);
    if (err)
        return err;

    int k = depth - at - 1;
    if (unlikely(k < 0)) {
        EXT4_ERROR_INODE(i, "k %d < 0!", k);
        return -EIO;
    }
    for (int level = depth - 1; k > 0; k--, level--) {
        ext4_fsblk_t child = newblock;
        newblock = ablocks[--a];
        err = ext4_ext_split_index(handle, i, path + level, depth - level, newblock, child, border);
        if (err)
            return err;
    }
    return ext4_ext_insert_index(handle, i, path + at, le32_to_cpu(border), newblock);
}

// Splits the full nodes below level `at`, which has a free slot: the
// extents after the current one go to a new leaf, new index blocks lead to
// it from the levels between, and `at` gets an entry for the new subtree.
int ext4_ext_split(handle_t* handle, inode* i, unsigned int flags, ext4_ext_path* path, ext4_extent* newext, int at)
{
    int depth = ext_depth(i);
    if (unlikely(path[depth].p_ext > EXT_MAX_EXTENT(path[depth].p_hdr))) {
        EXT4_ERROR_INODE(i, "p_ext > EXT_MAX_EXTENT!");
        return -EIO;
    }
    // The first block of the new subtree.
    __le32 border;
    if (path[depth].p_ext != EXT_MAX_EXTENT(path[depth].p_hdr))
        border = path[depth].p_ext[1].ee_block;
    else
        border = newext->ee_block;

    kmalloc_ptr<ext4_fsblk_t> ablocks(kzalloc(sizeof(ext4_fsblk_t) * depth, GFP_NOFS));
    if (!ablocks)
        return -ENOMEM;
    int err = ext4_ext_build_split(handle, i, flags, path, newext, at, border, ablocks.get());
    if (err) {
        // Every block this split took goes back.
        for (int n = 0; n < depth; n++) {
            if (!ablocks[n])
                continue;
            ext4_free_map_block(handle, i, ablocks[n], 0);
            ext4_unclaim_meta_blocks(i, 1);
        }
    }
    return err;
}

// Moves the root into a new tree block and makes the root a one-entry
// index over it.
int ext4_ext_grow_indepth(handle_t* handle, inode* i, unsigned int flags, ext4_extent*)
{
    int err = 0;
    ext4_fsblk_t goal = ext4_inode_to_goal_block(i);
    ext4_fsblk_t newblock = ext4_new_meta_blocks(handle, i, goal, flags, nullptr, &err);
    if (newblock == 0)
        return err;

    // The new block takes the root's header and entries as they are, with
    // a tree block's capacity.
    ext4_new_node node;
    err = node.start(handle, i, newblock, 0);
    if (err)
        return err;
    memmove(node.hdr(), EXT4_I(i)->i_data, sizeof(EXT4_I(i)->i_data));
    node.hdr()->eh_max = cpu_to_le16(ext4_ext_space_block(i));
    node.hdr()->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
    err = node.finish(handle, i);
    if (err)
        return err;

    ext4_extent_header* neh = ext_inode_hdr(i);
    neh->eh_entries = cpu_to_le16(1);
    ext4_idx_store_pblock(EXT_FIRST_INDEX(neh), newblock);
    if (neh->eh_depth == 0) {
        // The old root was a leaf: its first extent's start stays as the
        // index's first block.
        neh->eh_max = cpu_to_le16(EXT4_EXT_ROOT_ENTRIES);
        EXT_FIRST_INDEX(neh)->ei_block = EXT_FIRST_EXTENT(neh)->ee_block;
    }
    le16_add_cpu(&neh->eh_depth, 1);
    ext4_mark_inode_dirty(handle, i);
    return 0;
}

// The path searched again for the new extent's block, after a change to the
// tree made the held one stale.
int ext4_ext_research(inode* i, ext4_ext_path* path, ext4_extent* newext)
{
    ext4_ext_drop_refs(path);
    ext4_ext_path* p = ext4_ext_find_extent(i, le32_to_cpu(newext->ee_block), path);
    return IS_ERR(p) ? (int)PTR_ERR(p) : 0;
}

// Makes room for one more extent at the leaf of the path: a split below
// the nearest level with a free index slot, else growth in depth, until
// the leaf has a free slot.
int ext4_ext_create_new_leaf(handle_t* handle, inode* i, unsigned int mb_flags, ext4_ext_path* path,
                             ext4_extent* newext)
{
    for (;;) {
        int depth = ext_depth(i);
        int at = depth;
        ext4_ext_path* curp = path + depth;
        while (at > 0 && !EXT_HAS_FREE_INDEX(curp)) {
            at--;
            curp--;
        }
        if (EXT_HAS_FREE_INDEX(curp)) {
            int err = ext4_ext_split(handle, i, mb_flags, path, newext, at);
            if (err)
                return err;
            return ext4_ext_research(i, path, newext);
        }

        int err = ext4_ext_grow_indepth(handle, i, mb_flags, newext);
        if (err)
            return err;
        err = ext4_ext_research(i, path, newext);
        if (err)
            return err;
        depth = ext_depth(i);
        if (path[depth].p_hdr->eh_entries != path[depth].p_hdr->eh_max)
            return 0;
    }
}

// Merges rightwards from `ex` while neighbours allow it; returns whether
// anything merged.
int ext4_ext_try_to_merge_right(inode* i, ext4_ext_path* path, ext4_extent* ex)
{
    int depth = ext_depth(i);
    BUG_ON(path[depth].p_hdr == nullptr);
    ext4_extent_header* eh = path[depth].p_hdr;
    int merge_done = 0;

    while (ex < EXT_LAST_EXTENT(eh)) {
        if (!ext4_can_extents_be_merged(i, ex, ex + 1))
            break;
        int uninit = ext4_ext_is_uninitialized(ex);
        ex->ee_len = cpu_to_le16(ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(ex + 1));
        if (uninit)
            ext4_ext_mark_uninitialized(ex);
        if (ex + 1 < EXT_LAST_EXTENT(eh)) {
            int len = (int)((EXT_LAST_EXTENT(eh) - ex - 1) * sizeof(ext4_extent));
            memmove(ex + 1, ex + 2, len);
        }
        le16_add_cpu(&eh->eh_entries, -1);
        merge_done = 1;
        WARN_ON(eh->eh_entries == 0);
        if (!eh->eh_entries)
            EXT4_ERROR_INODE(i, "eh->eh_entries = 0!");
    }
    return merge_done;
}

// A depth-1 tree whose single leaf fits into the inode goes back there.
void ext4_ext_try_to_merge_up(handle_t* handle, inode* i, ext4_ext_path* path)
{
    unsigned max_root = EXT4_EXT_ROOT_ENTRIES;
    if ((le16_to_cpu(path[0].p_hdr->eh_depth) != 1) || (le16_to_cpu(path[0].p_hdr->eh_entries) != 1) ||
        (le16_to_cpu(path[1].p_hdr->eh_entries) > max_root))
        return;

    // Freeing the leaf needs two more credits.
    if (ext4_journal_extend(handle, 2))
        return;

    ext4_fsblk_t blk = ext4_idx_pblock(path[0].p_idx);
    size_t s = le16_to_cpu(path[1].p_hdr->eh_entries) * sizeof(ext4_extent_idx);
    s += sizeof(ext4_extent_header);

    memcpy(path[0].p_hdr, path[1].p_hdr, s);
    path[0].p_depth = 0;
    path[0].p_ext = EXT_FIRST_EXTENT(path[0].p_hdr) + (path[1].p_ext - EXT_FIRST_EXTENT(path[1].p_hdr));
    path[0].p_hdr->eh_max = cpu_to_le16(max_root);

    brelse(path[1].p_bh);
    path[1].p_bh = nullptr;
    ext4_free_map_block(handle, i, blk, EXT4_FREE_FORGET);
}

// The extent placed in a free slot of the leaf.
int ext4_ext_insert_in_leaf(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* newext)
{
    int depth = ext_depth(i);
    ext4_extent_header* eh = path[depth].p_hdr;
    ext4_extent* nearex = path[depth].p_ext;

    int err = ext4_ext_get_access(handle, i, path + depth);
    if (err)
        return err;

    if (!nearex) {
        nearex = EXT_FIRST_EXTENT(eh);
    } else {
        if (le32_to_cpu(newext->ee_block) > le32_to_cpu(nearex->ee_block))
            nearex++;
        int len = (int)(EXT_LAST_EXTENT(eh) - nearex + 1);
        if (len > 0)
            memmove(nearex + 1, nearex, len * sizeof(ext4_extent));
    }
    le16_add_cpu(&eh->eh_entries, 1);
    path[depth].p_ext = nearex;
    nearex->ee_block = newext->ee_block;
    ext4_ext_store_pblock(nearex, ext4_ext_pblock(newext));
    nearex->ee_len = newext->ee_len;
    return 0;
}

// The path whose leaf takes an extent that the found extent cannot absorb:
// the found leaf if it has a free slot; else the next leaf, if the extent
// lies past the end of this one and that one has a free slot (its path is
// then held in npath); else the found leaf after a split or a growth in
// depth made room.  An error pointer when none can be had.
ext4_ext_path* ext4_ext_leaf_with_room(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* newext, int flag,
                                       ext4_ext_path_ref* npath)
{
    int depth = ext_depth(i);
    ext4_extent_header* eh = path[depth].p_hdr;
    if (le16_to_cpu(eh->eh_entries) < le16_to_cpu(eh->eh_max))
        return path;

    // The next leaf may have room for an extent past this leaf's end.
    ext4_extent* fex = EXT_LAST_EXTENT(eh);
    ext4_lblk_t next = EXT_MAX_BLOCKS;
    if (le32_to_cpu(newext->ee_block) > le32_to_cpu(fex->ee_block))
        next = ext4_ext_next_leaf_block(path);
    if (next != EXT_MAX_BLOCKS) {
        npath->reset(ext4_ext_find_extent(i, next, nullptr));
        if (IS_ERR(npath->get()))
            return npath->get();
        BUG_ON(npath->get()->p_depth != path->p_depth);
        eh = npath->get()[depth].p_hdr;
        if (le16_to_cpu(eh->eh_entries) < le16_to_cpu(eh->eh_max))
            return npath->get();
    }

    // A new leaf is needed.
    unsigned int mb_flags = 0;
    if (flag & EXT4_GET_BLOCKS_METADATA_NOFAIL)
        mb_flags = EXT4_ALLOC_USE_ROOT_BLOCKS;
    int err = ext4_ext_create_new_leaf(handle, i, mb_flags, path, newext);
    return err ? static_cast<ext4_ext_path*>(ERR_PTR(err)) : path;
}

// Fills path from the root down to the leaf whose range holds block,
// reading and checking each tree block on the way; the buffers it holds are
// in the path, also when it fails.
int ext4_ext_walk(inode* i, ext4_lblk_t block, ext4_ext_path* path)
{
    ext4_extent_header* eh = ext_inode_hdr(i);
    short depth = (short)ext_depth(i);
    short ppos = 0;
    short i_level = depth;

    path[0].p_hdr = eh;
    path[0].p_bh = nullptr;

    while (i_level) {
        ext4_ext_binsearch_idx(path + ppos, block);
        path[ppos].p_block = ext4_idx_pblock(path[ppos].p_idx);
        path[ppos].p_depth = i_level;
        path[ppos].p_ext = nullptr;

        bh_ref bh(sb_getblk(i->i_sb, path[ppos].p_block));
        if (unlikely(!bh))
            return -ENOMEM;
        if (!bh_uptodate_or_lock(bh.get())) {
            int ret = bh_submit_read(bh.get());
            if (ret < 0)
                return ret;
        }
        eh = ext_block_hdr(bh.get());
        ppos++;
        if (unlikely(ppos > depth)) {
            EXT4_ERROR_INODE(i, "ppos %d > depth %d", ppos, depth);
            return -EIO;
        }
        path[ppos].p_bh = bh.release();
        path[ppos].p_hdr = eh;
        i_level--;

        int ret = ext4_ext_check_node("ext4_ext_find_extent", __LINE__, i, path, ppos, path[ppos].p_bh, i_level);
        if (ret < 0)
            return ret;
    }

    path[ppos].p_depth = i_level;
    path[ppos].p_ext = nullptr;
    path[ppos].p_idx = nullptr;
    ext4_ext_binsearch(path + ppos, block);
    if (path[ppos].p_ext)
        path[ppos].p_block = ext4_ext_pblock(path[ppos].p_ext);
    return 0;
}

}  // namespace

// A new tree block near the path's goal (used by splits).
ext4_fsblk_t ext4_ext_new_meta_block(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* ex,
                                     int* err, unsigned int flags)
{
    ext4_fsblk_t goal = ext4_ext_find_goal(i, path, le32_to_cpu(ex->ee_block));
    return ext4_new_meta_blocks(handle, i, goal, flags, nullptr, err);
}

extern "C" {

u32 ext4_extent_block_csum(inode* i, ext4_extent_header* eh)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    unsigned int covered = (unsigned int)(sizeof(ext4_extent_header) + sizeof(ext4_extent) * le16_to_cpu(eh->eh_max));
    return ext4_chksum(sbi, EXT4_I(i)->i_csum_seed, eh, covered);
}

int ext4_ext_tree_init(handle_t* handle, inode* i)
{
    ext4_extent_header* eh = ext_inode_hdr(i);
    eh->eh_depth = 0;
    eh->eh_entries = 0;
    eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
    eh->eh_max = cpu_to_le16(EXT4_EXT_ROOT_ENTRIES);
    ext4_mark_inode_dirty(handle, i);
    return 0;
}

int ext4_ext_check_inode(inode* i) { return __ext4_ext_check(__func__, __LINE__, i, ext_inode_hdr(i), ext_depth(i)); }

int ext4_ext_check_node(const char* function, unsigned int line, inode* i, ext4_ext_path* path, int pos,
                        buffer_head* bh, int depth)
{
    if (buffer_verified(bh))
        return 0;
    ext4_extent_header* eh = ext_block_hdr(bh);
    int ret = __ext4_ext_check(function, line, i, eh, depth);
    if (ret)
        return ret;
    if (ext4_ext_covers_tree(path, pos, eh, bh->b_blocknr)) {
        ext4_error_inode(i, function, line, bh->b_blocknr,
                         "bad header/extent: entry maps a block of its own tree - block %llu, depth %d",
                         (unsigned long long)bh->b_blocknr, depth);
        return -EIO;
    }
    set_buffer_verified(bh);
    return 0;
}

int __ext4_ext_check_block(const char*, unsigned int, inode* i, ext4_extent_header* eh, int depth,
                           buffer_head* bh)
{
    if (buffer_verified(bh))
        return 0;
    int ret = __ext4_ext_check(__func__, __LINE__, i, eh, depth);
    if (ret)
        return ret;
    set_buffer_verified(bh);
    return 0;
}

int __ext4_ext_dirty(const char* where, unsigned int line, handle_t* handle, inode* i, ext4_ext_path* path)
{
    if (path->p_bh) {
        ext4_extent_block_csum_set(i, ext_block_hdr(path->p_bh));
        return __ext4_handle_dirty_metadata(where, line, handle, i, path->p_bh);
    }
    return ext4_mark_inode_dirty(handle, i);
}

void ext4_ext_drop_refs(ext4_ext_path* path)
{
    int depth = path->p_depth;
    for (int k = 0; k <= depth; k++, path++) {
        if (path->p_bh) {
            brelse(path->p_bh);
            path->p_bh = nullptr;
        }
    }
}

ext4_ext_path* ext4_ext_find_extent(inode* i, ext4_lblk_t block, ext4_ext_path* path)
{
    ext4_ext_path_ref owned;  // the array, when this search makes it
    if (!path) {
        owned.reset(static_cast<ext4_ext_path*>(kzalloc(sizeof(ext4_ext_path) * (ext_depth(i) + 2), GFP_NOFS)));
        if (unlikely(!owned))
            return static_cast<ext4_ext_path*>(ERR_PTR(-ENOMEM));
        path = owned.get();
    }
    int ret = ext4_ext_walk(i, block, path);
    if (ret < 0) {
        ext4_ext_drop_refs(path);
        return static_cast<ext4_ext_path*>(ERR_PTR(ret));
    }
    (void)owned.release();
    return path;
}

ext4_lblk_t ext4_ext_next_allocated_block(ext4_ext_path* path)
{
    int depth = path->p_depth;
    if (depth == 0 && path->p_ext == nullptr)
        return EXT_MAX_BLOCKS;

    while (depth >= 0) {
        if (depth == path->p_depth) {
            // The leaf.
            if (path[depth].p_ext && path[depth].p_ext != EXT_LAST_EXTENT(path[depth].p_hdr))
                return le32_to_cpu(path[depth].p_ext[1].ee_block);
        } else {
            if (path[depth].p_idx != EXT_LAST_INDEX(path[depth].p_hdr))
                return le32_to_cpu(path[depth].p_idx[1].ei_block);
        }
        depth--;
    }
    return EXT_MAX_BLOCKS;
}

ext4_fsblk_t ext4_ext_find_goal(inode* i, ext4_ext_path* path, ext4_lblk_t block)
{
    if (path) {
        int depth = path->p_depth;
        ext4_extent* ex = path[depth].p_ext;
        if (ex) {
            ext4_fsblk_t ext_pblk = ext4_ext_pblock(ex);
            ext4_lblk_t ext_block = le32_to_cpu(ex->ee_block);
            if (block > ext_block)
                return ext_pblk + (block - ext_block);
            return ext_pblk - (ext_block - block);
        }
        // An empty leaf in a tree block: stay near it.
        if (path[depth].p_bh)
            return path[depth].p_bh->b_blocknr;
    }
    return ext4_inode_to_goal_block(i);
}

int ext4_can_extents_be_merged(inode*, ext4_extent* ex1, ext4_extent* ex2)
{
    if (ext4_ext_is_uninitialized(ex1) || ext4_ext_is_uninitialized(ex2))
        return 0;
    unsigned short ext1_ee_len = (unsigned short)ext4_ext_get_actual_len(ex1);
    unsigned short ext2_ee_len = (unsigned short)ext4_ext_get_actual_len(ex2);
    if (le32_to_cpu(ex1->ee_block) + ext1_ee_len != le32_to_cpu(ex2->ee_block))
        return 0;
    if ((unsigned)ext1_ee_len + ext2_ee_len > EXT_INIT_MAX_LEN)
        return 0;
    if (ext4_ext_pblock(ex1) + ext1_ee_len == ext4_ext_pblock(ex2))
        return 1;
    return 0;
}

void ext4_ext_try_to_merge(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* ex)
{
    unsigned int depth = ext_depth(i);
    BUG_ON(path[depth].p_hdr == nullptr);
    ext4_extent_header* eh = path[depth].p_hdr;
    int merge_done = 0;
    if (ex > EXT_FIRST_EXTENT(eh))
        merge_done = ext4_ext_try_to_merge_right(i, path, ex - 1);
    if (!merge_done)
        (void)ext4_ext_try_to_merge_right(i, path, ex);
    ext4_ext_try_to_merge_up(handle, i, path);
}

int ext4_ext_correct_indexes(handle_t* handle, inode* i, ext4_ext_path* path)
{
    int depth = ext_depth(i);
    ext4_extent_header* eh = path[depth].p_hdr;
    ext4_extent* ex = path[depth].p_ext;

    if (unlikely(ex == nullptr || eh == nullptr)) {
        EXT4_ERROR_INODE(i, "ex %p == NULL or eh %p == NULL", ex, eh);
        return -EIO;
    }
    if (depth == 0)
        return 0;
    if (ex != EXT_FIRST_EXTENT(eh))
        return 0;

    int k = depth - 1;
    __le32 border = path[depth].p_ext->ee_block;
    int err = ext4_ext_get_access(handle, i, path + k);
    if (err)
        return err;
    path[k].p_idx->ei_block = border;
    err = ext4_ext_dirty(handle, i, path + k);
    if (err)
        return err;

    while (k--) {
        // Only the first entry of a node carries its first block upwards.
        if (path[k + 1].p_idx != EXT_FIRST_INDEX(path[k + 1].p_hdr))
            break;
        err = ext4_ext_get_access(handle, i, path + k);
        if (err)
            break;
        path[k].p_idx->ei_block = border;
        err = ext4_ext_dirty(handle, i, path + k);
        if (err)
            break;
    }
    return err;
}

int ext4_ext_insert_extent(handle_t* handle, inode* i, ext4_ext_path* path, ext4_extent* newext, int flag)
{
    if (unlikely(ext4_ext_get_actual_len(newext) == 0)) {
        EXT4_ERROR_INODE(i, "ext4_ext_get_actual_len(newext) == 0");
        return -EIO;
    }
    int depth = ext_depth(i);
    ext4_extent* ex = path[depth].p_ext;
    if (unlikely(path[depth].p_hdr == nullptr)) {
        EXT4_ERROR_INODE(i, "path[%d].p_hdr == NULL", depth);
        return -EIO;
    }

    ext4_ext_path_ref npath;  // the next leaf's path, when the extent goes there
    if (ex && !(flag & EXT4_GET_BLOCKS_PRE_IO) && ext4_can_extents_be_merged(i, ex, newext)) {
        // Appending to the found extent, which can absorb the new one.
        int err = ext4_ext_get_access(handle, i, path + depth);
        if (err)
            return err;
        // Neither is unwritten here (unwritten extents never merge).
        ex->ee_len = cpu_to_le16(ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext));
    } else {
        path = ext4_ext_leaf_with_room(handle, i, path, newext, flag, &npath);
        if (IS_ERR(path))
            return (int)PTR_ERR(path);
        int err = ext4_ext_insert_in_leaf(handle, i, path, newext);
        if (err)
            return err;
    }

    depth = ext_depth(i);
    if (!(flag & EXT4_GET_BLOCKS_PRE_IO))
        ext4_ext_try_to_merge(handle, i, path, path[depth].p_ext);

    // A fold-up may have changed the depth.
    int err = ext4_ext_correct_indexes(handle, i, path);
    if (err)
        return err;
    return ext4_ext_dirty(handle, i, path + path->p_depth);
}

int ext4_ext_calc_metadata_amount(inode* i, ext4_lblk_t lblock)
{
    ext4_incore_inode* ei = EXT4_I(i);
    int idxs = (int)((i->i_sb->s_blocksize - sizeof(ext4_extent_header)) / sizeof(ext4_extent_idx));

    // Consecutive delayed blocks share tree blocks: a new one is needed
    // only each time a run fills one more block at a level.
    if (ei->i_da_metadata_calc_len && ei->i_da_metadata_calc_last_lblock + 1 == lblock) {
        ext4_incore_super* sbi = EXT4_SB(i->i_sb);
        // The blocks of a cluster lie together on disk: one that goes on
        // from the last inside its cluster only lengthens its extent.
        // Counting it as a possible extent of its own would reserve a
        // cluster of metadata for every few of them.
        if (EXT4_LBLK_CMASK(sbi, lblock) == EXT4_LBLK_CMASK(sbi, ei->i_da_metadata_calc_last_lblock)) {
            ei->i_da_metadata_calc_last_lblock++;
            return 0;
        }
        int num = 0;
        if ((ei->i_da_metadata_calc_len % idxs) == 0)
            num++;
        if ((ei->i_da_metadata_calc_len % (idxs * idxs)) == 0)
            num++;
        if ((ei->i_da_metadata_calc_len % (idxs * idxs * idxs)) == 0) {
            num++;
            ei->i_da_metadata_calc_len = 0;
        } else {
            ei->i_da_metadata_calc_len++;
        }
        ei->i_da_metadata_calc_last_lblock++;
        return num;
    }

    ei->i_da_metadata_calc_len = 1;
    ei->i_da_metadata_calc_last_lblock = lblock;
    return ext_depth(i) + 1;
}

int ext4_ext_calc_credits_for_single_extent(inode* i, int nrblocks, ext4_ext_path* path)
{
    if (path) {
        int depth = ext_depth(i);
        if (le16_to_cpu(path[depth].p_hdr->eh_entries) < le16_to_cpu(path[depth].p_hdr->eh_max))
            return 8;
    }
    return ext4_chunk_trans_blocks(i, nrblocks);
}

int ext4_ext_index_trans_blocks(inode* i, int, int chunk)
{
    if (ext4_has_inline_data(i))
        return 1;
    int depth = ext_depth(i);
    return chunk ? depth * 2 : depth * 3;
}

void ext4_ext_init(super_block*) {}
void ext4_ext_release(super_block*) {}

}  // extern "C"

// The first block of the next leaf: the next index entry's first block at
// the nearest level above that has one.
ext4_lblk_t ext4_ext_next_leaf_block(ext4_ext_path* path)
{
    int depth = path->p_depth;
    if (depth == 0)
        return EXT_MAX_BLOCKS;
    depth--;
    while (depth >= 0) {
        if (path[depth].p_idx != EXT_LAST_INDEX(path[depth].p_hdr))
            return le32_to_cpu(path[depth].p_idx[1].ei_block);
        depth--;
    }
    return EXT_MAX_BLOCKS;
}
