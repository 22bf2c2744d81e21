// The extent status cache: per inode, a tree of non-overlapping runs that
// are written, unwritten, delayed or holes, with a cached last hit; runs
// that are not delayed are counted per inode and per filesystem, so that
// a shrinker can free them, least recently used inode first.
#include "extents_status.h"
#include "ext4_extents.h"
#include <drelm/slab.h>
#include <drelm/shrinker.h>
#include <drelm/percpu_counter.h>

namespace {

kmem_cache* ext4_es_cachep;

extent_status* es_of(rb_node* n) { return rb_entry(n, extent_status, rb_node); }

bool in_range(ext4_lblk_t b, ext4_lblk_t first, ext4_lblk_t len) { return b >= first && b <= first + len - 1; }

ext4_lblk_t ext4_es_end(const extent_status* es)
{
    BUG_ON(es->es_lblk + es->es_len < es->es_lblk);
    return es->es_lblk + es->es_len - 1;
}

// The run holding the block, or the first run after it.
extent_status* __es_tree_search(rb_root* root, ext4_lblk_t lblk)
{
    rb_node* node = root->rb_node;
    extent_status* es = nullptr;
    while (node) {
        es = es_of(node);
        if (lblk < es->es_lblk)
            node = node->rb_left;
        else if (lblk > ext4_es_end(es))
            node = node->rb_right;
        else
            return es;
    }
    if (es && lblk < es->es_lblk)
        return es;
    if (es && lblk > ext4_es_end(es)) {
        node = rb_next(&es->rb_node);
        return node ? es_of(node) : nullptr;
    }
    return nullptr;
}

extent_status* ext4_es_alloc_extent(inode* i, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk)
{
    auto* es = static_cast<extent_status*>(kmem_cache_alloc(ext4_es_cachep, GFP_ATOMIC));
    if (!es)
        return nullptr;
    es->es_lblk = lblk;
    es->es_len = len;
    es->es_pblk = pblk;
    // Only runs that can be read again from disk are counted for reclaim.
    if (!ext4_es_is_delayed(es)) {
        EXT4_I(i)->i_es_lru_nr++;
        percpu_counter_inc(&EXT4_SB(i->i_sb)->s_extent_cache_cnt);
    }
    return es;
}

void ext4_es_free_extent(inode* i, extent_status* es)
{
    if (!ext4_es_is_delayed(es)) {
        BUG_ON(EXT4_I(i)->i_es_lru_nr == 0);
        EXT4_I(i)->i_es_lru_nr--;
        percpu_counter_dec(&EXT4_SB(i->i_sb)->s_extent_cache_cnt);
    }
    kmem_cache_free(ext4_es_cachep, es);
}

bool ext4_es_can_be_merged(const extent_status* es1, const extent_status* es2)
{
    if (ext4_es_status(es1) != ext4_es_status(es2))
        return false;
    if ((u64)es1->es_len + es2->es_len > 0xffffffffull)
        return false;
    if ((u64)es1->es_lblk + es1->es_len != es2->es_lblk)
        return false;
    if ((ext4_es_is_written(es1) || ext4_es_is_unwritten(es1)) &&
        ext4_es_pblock(es1) + es1->es_len == ext4_es_pblock(es2))
        return true;
    if (ext4_es_is_hole(es1))
        return true;
    // Delayed runs merge, unless unwritten too.
    if (ext4_es_is_delayed(es1) && !ext4_es_is_unwritten(es1))
        return true;
    return false;
}

extent_status* ext4_es_try_to_merge_left(inode* i, extent_status* es)
{
    ext4_es_tree* tree = &EXT4_I(i)->i_es_tree;
    rb_node* node = rb_prev(&es->rb_node);
    if (!node)
        return es;
    extent_status* es1 = es_of(node);
    if (ext4_es_can_be_merged(es1, es)) {
        es1->es_len += es->es_len;
        rb_erase(&es->rb_node, &tree->root);
        ext4_es_free_extent(i, es);
        es = es1;
    }
    return es;
}

extent_status* ext4_es_try_to_merge_right(inode* i, extent_status* es)
{
    ext4_es_tree* tree = &EXT4_I(i)->i_es_tree;
    rb_node* node = rb_next(&es->rb_node);
    if (!node)
        return es;
    extent_status* es1 = es_of(node);
    if (ext4_es_can_be_merged(es, es1)) {
        es->es_len += es1->es_len;
        rb_erase(node, &tree->root);
        ext4_es_free_extent(i, es1);
    }
    return es;
}

// Places a run that overlaps nothing, merging it into a neighbour when it
// can.
int __es_insert_extent(inode* i, const extent_status* newes)
{
    ext4_es_tree* tree = &EXT4_I(i)->i_es_tree;
    rb_node** p = &tree->root.rb_node;
    rb_node* parent = nullptr;

    while (*p) {
        parent = *p;
        extent_status* es = es_of(parent);
        if (newes->es_lblk < es->es_lblk) {
            if (ext4_es_can_be_merged(newes, es)) {
                // Grows the run in front.
                es->es_lblk = newes->es_lblk;
                es->es_len += newes->es_len;
                if (ext4_es_is_written(es) || ext4_es_is_unwritten(es))
                    ext4_es_store_pblock(es, ext4_es_pblock(newes));
                es = ext4_es_try_to_merge_left(i, es);
                tree->cache_es = es;
                return 0;
            }
            p = &(*p)->rb_left;
        } else if (newes->es_lblk > ext4_es_end(es)) {
            if (ext4_es_can_be_merged(es, newes)) {
                es->es_len += newes->es_len;
                es = ext4_es_try_to_merge_right(i, es);
                tree->cache_es = es;
                return 0;
            }
            p = &(*p)->rb_right;
        } else {
            BUG_ON(1);
            return -EINVAL;
        }
    }

    extent_status* es = ext4_es_alloc_extent(i, newes->es_lblk, newes->es_len, newes->es_pblk);
    if (!es)
        return -ENOMEM;
    rb_link_node(&es->rb_node, parent, p);
    rb_insert_color(&es->rb_node, &tree->root);
    tree->cache_es = es;
    return 0;
}

// Forgets [lblk, end] (write lock held).
int __es_remove_extent(inode* i, ext4_lblk_t lblk, ext4_lblk_t end)
{
    ext4_es_tree* tree = &EXT4_I(i)->i_es_tree;
    extent_status* es = __es_tree_search(&tree->root, lblk);
    if (!es || es->es_lblk > end)
        return 0;

    tree->cache_es = nullptr;
    extent_status orig_es;
    orig_es.es_lblk = es->es_lblk;
    orig_es.es_len = es->es_len;
    orig_es.es_pblk = es->es_pblk;

    ext4_lblk_t len1 = lblk > es->es_lblk ? lblk - es->es_lblk : 0;
    ext4_lblk_t len2 = ext4_es_end(es) > end ? ext4_es_end(es) - end : 0;
    if (len1 > 0)
        es->es_len = len1;
    if (len2 > 0) {
        if (len1 > 0) {
            // The run is cut in two: its tail becomes a run of its own.
            extent_status newes;
            newes.es_lblk = end + 1;
            newes.es_len = len2;
            newes.es_pblk = 0;
            if (ext4_es_is_written(&orig_es) || ext4_es_is_unwritten(&orig_es))
                ext4_es_store_pblock(&newes, ext4_es_pblock(&orig_es) + orig_es.es_len - len2);
            ext4_es_store_status(&newes, ext4_es_status(&orig_es));
            int err = __es_insert_extent(i, &newes);
            if (err) {
                es->es_lblk = orig_es.es_lblk;
                es->es_len = orig_es.es_len;
                return err;
            }
        } else {
            es->es_lblk = end + 1;
            es->es_len = len2;
            if (ext4_es_is_written(es) || ext4_es_is_unwritten(es))
                ext4_es_store_pblock(es, ext4_es_pblock(&orig_es) + orig_es.es_len - len2);
        }
        return 0;
    }

    rb_node* node;
    if (len1 > 0) {
        node = rb_next(&es->rb_node);
        es = node ? es_of(node) : nullptr;
    }
    while (es && ext4_es_end(es) <= end) {
        node = rb_next(&es->rb_node);
        rb_erase(&es->rb_node, &tree->root);
        ext4_es_free_extent(i, es);
        es = node ? es_of(node) : nullptr;
    }
    if (es && es->es_lblk < end + 1) {
        ext4_lblk_t orig_len = es->es_len;
        len1 = ext4_es_end(es) - end;
        es->es_lblk = end + 1;
        es->es_len = len1;
        if (ext4_es_is_written(es) || ext4_es_is_unwritten(es))
            ext4_es_store_pblock(es, ext4_es_pblock(es) + orig_len - len1);
    }
    return 0;
}

// Frees up to nr_to_scan runs that are not delayed (write lock held).
int __es_try_to_reclaim_extents(ext4_incore_inode* ei, int nr_to_scan)
{
    inode* i = &ei->vfs_inode;
    ext4_es_tree* tree = &ei->i_es_tree;
    int nr_shrunk = 0;
    if (ei->i_es_lru_nr == 0)
        return 0;
    rb_node* node = rb_first(&tree->root);
    while (node) {
        extent_status* es = es_of(node);
        node = rb_next(&es->rb_node);
        if (!ext4_es_is_delayed(es)) {
            rb_erase(&es->rb_node, &tree->root);
            ext4_es_free_extent(i, es);
            nr_shrunk++;
            if (--nr_to_scan == 0)
                break;
        }
    }
    tree->cache_es = nullptr;
    return nr_shrunk;
}

int ext4_es_shrink(shrinker* s, shrink_args* sc)
{
    ext4_incore_super* sbi = container_of(s, ext4_incore_super, s_es_shrinker);
    int nr_to_scan = (int)sc->scan_count;
    int ret = (int)percpu_counter_read_positive(&sbi->s_extent_cache_cnt);
    if (!nr_to_scan)
        return ret;

    LIST_HEAD(skipped);
    spin_lock(&sbi->s_es_lru_lock);
    while (!list_empty(&sbi->s_es_lru)) {
        ext4_incore_inode* ei = list_entry(sbi->s_es_lru.next, ext4_incore_inode, i_es_lru);
        list_move_tail(&ei->i_es_lru, &skipped);

        read_lock(&ei->i_es_lock);
        if (ei->i_es_lru_nr == 0) {
            read_unlock(&ei->i_es_lock);
            continue;
        }
        read_unlock(&ei->i_es_lock);

        write_lock(&ei->i_es_lock);
        int shrunk = __es_try_to_reclaim_extents(ei, nr_to_scan);
        write_unlock(&ei->i_es_lock);

        nr_to_scan -= shrunk;
        if (nr_to_scan == 0)
            break;
    }
    // Scanned inodes become the most recently used.
    list_splice_tail(&skipped, &sbi->s_es_lru);
    spin_unlock(&sbi->s_es_lru_lock);

    return (int)percpu_counter_read_positive(&sbi->s_extent_cache_cnt);
}

// The first delayed extent that ends at or after lblk and starts at or
// before end, or none; the tree's lock held.
extent_status* es_first_delayed(ext4_es_tree* tree, ext4_lblk_t lblk, ext4_lblk_t end)
{
    extent_status* es1 = tree->cache_es;
    if (!es1 || !in_range(lblk, es1->es_lblk, es1->es_len))
        es1 = __es_tree_search(&tree->root, lblk);
    while (es1 && es1->es_lblk <= end && !ext4_es_is_delayed(es1)) {
        rb_node* node = rb_next(&es1->rb_node);
        es1 = node ? es_of(node) : nullptr;
    }
    return es1 && es1->es_lblk <= end ? es1 : nullptr;
}

// Puts [lblk, lblk + len) in the tree as one run with that status, over
// whatever was there; the write lock held.
int es_replace_range(inode* i, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk, unsigned long long status)
{
    extent_status newes;
    newes.es_lblk = lblk;
    newes.es_len = len;
    newes.es_pblk = 0;
    ext4_es_store_pblock(&newes, pblk);
    ext4_es_store_status(&newes, status);
    int err = __es_remove_extent(i, lblk, lblk + len - 1);
    if (!err)
        err = __es_insert_extent(i, &newes);
    return err;
}

}  // namespace

extern "C" {

int ext4_init_es(void)
{
    ext4_es_cachep = kmem_cache_create("ext4_extent_status", sizeof(extent_status), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    return ext4_es_cachep ? 0 : -ENOMEM;
}

void ext4_exit_es(void)
{
    if (ext4_es_cachep)
        kmem_cache_destroy(ext4_es_cachep);
    ext4_es_cachep = nullptr;
}

void ext4_es_init_tree(ext4_es_tree* tree)
{
    tree->root = RB_ROOT;
    tree->cache_es = nullptr;
}

int ext4_es_insert_extent(inode* i, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                          unsigned long long status)
{
    if (!len)
        return 0;
    BUG_ON(lblk + len - 1 < lblk);

    ext4_incore_inode* ei = EXT4_I(i);
    write_lock(&ei->i_es_lock);
    int err = es_replace_range(i, lblk, len, pblk, status);
    write_unlock(&ei->i_es_lock);
    ext4_es_lru_add(i);
    return err;
}

// Lookups cache the holes they find while a write on the other CPU marks
// blocks of the same gap delayed (both under the block-map lock, shared):
// the check for delayed blocks and the insertion are one step under the
// tree's lock, or the hole would wipe a fresh mark, and with it the
// cluster's reservation and what FIEMAP and the write-out see.
int ext4_es_cache_hole(inode* i, ext4_lblk_t lblk, ext4_lblk_t len)
{
    if (!len)
        return 0;
    BUG_ON(lblk + len - 1 < lblk);

    ext4_incore_inode* ei = EXT4_I(i);
    int err = 0;
    {
        write_lock_guard g(&ei->i_es_lock);
        if (es_first_delayed(&ei->i_es_tree, lblk, lblk + len - 1))
            return 0;
        err = es_replace_range(i, lblk, len, ~0ull, EXTENT_STATUS_HOLE);
    }
    ext4_es_lru_add(i);
    return err;
}

int ext4_es_lookup_extent(inode* i, ext4_lblk_t lblk, extent_status* es)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_es_tree* tree = &ei->i_es_tree;
    extent_status* es1 = nullptr;
    int found = 0;

    read_lock(&ei->i_es_lock);
    es->es_lblk = es->es_len = 0;
    es->es_pblk = 0;
    // The last run found answers repeated lookups.
    if (tree->cache_es) {
        es1 = tree->cache_es;
        if (in_range(lblk, es1->es_lblk, es1->es_len))
            found = 1;
    }
    if (!found) {
        rb_node* node = tree->root.rb_node;
        while (node) {
            es1 = es_of(node);
            if (lblk < es1->es_lblk) {
                node = node->rb_left;
            } else if (lblk > ext4_es_end(es1)) {
                node = node->rb_right;
            } else {
                found = 1;
                break;
            }
        }
    }
    if (found) {
        es->es_lblk = es1->es_lblk;
        es->es_len = es1->es_len;
        es->es_pblk = es1->es_pblk;
    }
    read_unlock(&ei->i_es_lock);
    ext4_es_lru_add(i);
    return found;
}

void ext4_es_find_delayed_extent(inode* i, ext4_lblk_t lblk, extent_status* es)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_es_tree* tree = &ei->i_es_tree;
    BUG_ON(es == nullptr);

    read_lock(&ei->i_es_lock);
    es->es_lblk = es->es_len = 0;
    es->es_pblk = 0;
    extent_status* es1 = es_first_delayed(tree, lblk, EXT_MAX_BLOCKS);
    if (es1) {
        tree->cache_es = es1;
        es->es_lblk = es1->es_lblk;
        es->es_len = es1->es_len;
        es->es_pblk = es1->es_pblk;
    }
    read_unlock(&ei->i_es_lock);
    ext4_es_lru_add(i);
}

int ext4_es_remove_extent(inode* i, ext4_lblk_t lblk, ext4_lblk_t len)
{
    if (!len)
        return 0;
    ext4_lblk_t end = lblk + len - 1;
    BUG_ON(end < lblk);
    ext4_incore_inode* ei = EXT4_I(i);
    write_lock_guard g(&ei->i_es_lock);
    int err = __es_remove_extent(i, lblk, end);
    return err;
}

int ext4_es_zeroout(inode* i, ext4_extent* ex)
{
    ext4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
    ext4_fsblk_t ee_pblock = ext4_ext_pblock(ex);
    unsigned short ee_len = ext4_ext_get_actual_len(ex);
    if (ee_len == 0)
        return 0;
    // Delayed blocks of the extent stay marked until their own writeback
    // maps them: the reservations of clusters count them.
    return ext4_es_insert_keep_delayed(i, ee_block, ee_len, ee_pblock, EXTENT_STATUS_WRITTEN);
}

// The marks are looked for and the runs placed under one hold of the tree's
// lock: a delayed block whose page is dropped on the other CPU loses its
// mark there (and its reservation with it) while this lookup runs, and a
// mark copied before that would be put back after it.
int ext4_es_insert_keep_delayed(inode* i, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                                unsigned long long status)
{
    if (!len)
        return 0;
    BUG_ON(lblk + len - 1 < lblk);

    ext4_incore_inode* ei = EXT4_I(i);
    ext4_lblk_t at = lblk, end = lblk + len;
    int err = 0;
    {
        write_lock_guard g(&ei->i_es_lock);
        while (!err && at < end) {
            const extent_status* delayed = es_first_delayed(&ei->i_es_tree, at, end - 1);
            ext4_lblk_t from = delayed ? max(delayed->es_lblk, at) : end;
            ext4_lblk_t to = delayed ? min(delayed->es_lblk + delayed->es_len, end) : end;
            if (from > at)
                err = es_replace_range(i, at, from - at, pblk + (at - lblk), status);
            if (!err && to > from)
                err = es_replace_range(i, from, to - from, pblk + (from - lblk),
                                       EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_DELAYED);
            at = to;
        }
    }
    ext4_es_lru_add(i);
    return err;
}

void ext4_es_register_shrinker(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    INIT_LIST_HEAD(&sbi->s_es_lru);
    spin_lock_init(&sbi->s_es_lru_lock);
    sbi->s_es_shrinker.shrink = ext4_es_shrink;
    sbi->s_es_shrinker.seeks = DEFAULT_SEEKS;
    register_shrinker(&sbi->s_es_shrinker);
}

void ext4_es_unregister_shrinker(super_block* sb) { unregister_shrinker(&EXT4_SB(sb)->s_es_shrinker); }

void ext4_es_lru_add(inode* i)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    spin_lock_guard g(&sbi->s_es_lru_lock);
    if (list_empty(&ei->i_es_lru))
        list_add_tail(&ei->i_es_lru, &sbi->s_es_lru);
    else
        list_move_tail(&ei->i_es_lru, &sbi->s_es_lru);
}

void ext4_es_lru_del(inode* i)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    spin_lock_guard g(&sbi->s_es_lru_lock);
    if (!list_empty(&ei->i_es_lru))
        list_del_init(&ei->i_es_lru);
}

}  // extern "C"
