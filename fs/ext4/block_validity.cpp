// The system zone: with "block_validity" the filesystem keeps a tree of
// its own metadata runs (superblock copies, descriptors, bitmaps, inode
// tables), and block references that point into it, or outside the data
// zone, are refused.
#include "ext4.h"
#include "mballoc.h"
#include <drelm/slab.h>
#include <drelm/printk.h>

namespace {

// Keeps metadata runs in a red-black tree rooted at sbi->system_blks, ordered by first block.
// ext4_setup_system_zone walks the block groups and feeds their runs to add_system_zone;
// ext4_data_block_valid then searches the tree, and ext4_check_blockref applies that search to an
// array of block numbers. The nodes come from one slab cache, so ext4_init_system_zone has to run
// before a tree is built, and each tree has to be released before ext4_exit_system_zone destroys
// the cache.
struct ext4_system_zone {
    rb_node node;
    // A run is half-open: start_blk 100 with count 5 covers blocks 100 to 104, and 105 is the
    // first block outside it.
    ext4_fsblk_t start_blk;
    unsigned int count;
};

kmem_cache* ext4_system_zone_cachep;

ext4_system_zone* entry_of(rb_node* n) { return rb_entry(n, ext4_system_zone, node); }

// Whether the first run ends exactly where the second begins.
bool can_merge(ext4_system_zone* entry1, ext4_system_zone* entry2)
{
    return entry1->start_blk + entry1->count == entry2->start_blk;
}

// Adds a run, merging it with adjacent runs.
int add_system_zone(ext4_incore_super* sbi, ext4_fsblk_t start_blk, unsigned int count)
{
    ext4_system_zone* new_entry = nullptr;
    rb_node** n = &sbi->system_blks.rb_node;
    rb_node* parent = nullptr;
    rb_node* new_node = nullptr;

    while (*n) {
        parent = *n;
        ext4_system_zone* entry = entry_of(parent);
        // Three cases: the new run starts before this one, starts at or past its end, or starts
        // inside it. Only the last ends the search early.
        if (start_blk < entry->start_blk) {
            n = &(*n)->rb_left;
        } else if (start_blk >= entry->start_blk + entry->count) {
            n = &(*n)->rb_right;
        } else {
            // The existing run grows only if the new one reaches further: 100+10 joined by 105+10
            // gets count 115 - 100 = 15, while 102+3 changes nothing.
            if (start_blk + count > entry->start_blk + entry->count)
                entry->count = start_blk + count - entry->start_blk;
            // The existing node takes the place of a new one, so the merge steps below also run
            // for a run that has just grown.
            new_node = *n;
            new_entry = entry;
            break;
        }
    }

    if (!new_entry) {
        new_entry = static_cast<ext4_system_zone*>(kmem_cache_alloc(ext4_system_zone_cachep, GFP_KERNEL));
        if (!new_entry)
            return -ENOMEM;
        new_entry->start_blk = start_blk;
        new_entry->count = count;
        new_node = &new_entry->node;
        // The descent left n at the empty link under parent where the node belongs. It must be
        // linked there before rb_insert_color rebalances.
        rb_link_node(new_node, parent, n);
        rb_insert_color(new_node, &sbi->system_blks);
    }

    // A run just before this one merges into it.
    rb_node* node = rb_prev(new_node);
    if (node) {
        ext4_system_zone* entry = entry_of(node);
        if (can_merge(entry, new_entry)) {
            // Changing the key in place keeps the tree ordered, because the new start is that of
            // the direct predecessor, which is erased here. Runs 96+4 and 100+5 become 96+9.
            new_entry->start_blk = entry->start_blk;
            new_entry->count += entry->count;
            rb_erase(node, &sbi->system_blks);
            kmem_cache_free(ext4_system_zone_cachep, entry);
        }
    }
    // And one just after.
    node = rb_next(new_node);
    if (node) {
        ext4_system_zone* entry = entry_of(node);
        if (can_merge(new_entry, entry)) {
            new_entry->count += entry->count;
            rb_erase(node, &sbi->system_blks);
            kmem_cache_free(ext4_system_zone_cachep, entry);
        }
    }
    return 0;
}

void debug_print_tree(ext4_incore_super* sbi)
{
    bool first = true;
    printk(KERN_INFO "System zones: ");
    for (rb_node* node = rb_first(&sbi->system_blks); node; node = rb_next(node)) {
        ext4_system_zone* entry = entry_of(node);
        // The printed end is inclusive, so 100+5 shows as 100-104.
        printk(KERN_CONT "%s%llu-%llu", first ? "" : ", ", (unsigned long long)entry->start_blk,
               (unsigned long long)(entry->start_blk + entry->count - 1));
        first = false;
    }
    printk(KERN_CONT "\n");
}

}  // namespace

extern "C" {

int ext4_init_system_zone(void)
{
    ext4_system_zone_cachep = kmem_cache_create("ext4_system_zone", sizeof(ext4_system_zone), 8, 0, nullptr);
    return ext4_system_zone_cachep ? 0 : -ENOMEM;
}

void ext4_exit_system_zone(void)
{
    if (ext4_system_zone_cachep)
        kmem_cache_destroy(ext4_system_zone_cachep);
    // Clearing the pointer makes a second call harmless.
    ext4_system_zone_cachep = nullptr;
}

int ext4_setup_system_zone(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_t ngroups = sbi->s_groups_count;
    int flex_size = ext4_flex_bg_size(sbi);

    if (!test_opt(sb, BLOCK_VALIDITY)) {
        // With the option off, a tree left from an earlier setup is dropped, and an empty tree
        // makes the validity search accept whatever lies inside the data zone.
        if (sbi->system_blks.rb_node)
            ext4_release_system_zone(sb);
        return 0;
    }
    // An existing tree is kept as it is, so repeated calls do not rebuild it.
    if (sbi->system_blks.rb_node)
        return 0;

    for (ext4_group_t i = 0; i < ngroups; i++) {
        // The run is the superblock copy plus the descriptor blocks after it: three descriptor
        // blocks give a count of 4.
        if (ext4_bg_has_super(sb, i) && (i < 5 || (i % flex_size) == 0))
            add_system_zone(sbi, ext4_group_first_block_no(sb, i), ext4_bg_num_gdb(sb, i) + 1);
        ext4_group_desc* gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            return -EIO;
        int ret = add_system_zone(sbi, ext4_block_bitmap(sb, gdp), 1);
        if (ret)
            return ret;
        ret = add_system_zone(sbi, ext4_inode_bitmap(sb, gdp), 1);
        if (ret)
            return ret;
        ret = add_system_zone(sbi, ext4_inode_table(sb, gdp), sbi->s_itb_per_group);
        if (ret)
            return ret;
    }

    if (test_opt(sb, DEBUG))
        debug_print_tree(sbi);
    return 0;
}

void ext4_release_system_zone(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    // Children first, without rebalancing: the whole tree goes.
    rb_node* n = sbi->system_blks.rb_node;
    while (n) {
        if (n->rb_left) {
            n = n->rb_left;
            continue;
        }
        if (n->rb_right) {
            n = n->rb_right;
            continue;
        }
        rb_node* parent = rb_parent(n);
        // The parent's link is cleared before the node is freed; otherwise the walk, back at the
        // parent, would descend into freed memory.
        if (parent) {
            if (parent->rb_left == n)
                parent->rb_left = nullptr;
            else if (parent->rb_right == n)
                parent->rb_right = nullptr;
        }
        kmem_cache_free(ext4_system_zone_cachep, entry_of(n));
        n = parent;
    }
    sbi->system_blks = RB_ROOT;
}

int ext4_data_block_valid(ext4_incore_super* sbi, ext4_fsblk_t start_blk, unsigned int count)
{
    ext4_disk_super* es = sbi->s_es;
    // The first data block itself is refused too. The middle test catches a sum that wraps around,
    // which would otherwise pass the upper limit. The end may equal the block count: of 1000
    // blocks, 995+5 passes and 996+5 does not.
    if (start_blk <= le32_to_cpu(es->s_first_data_block) || start_blk + count < start_blk ||
        start_blk + count > ext4_blocks_count(es))
        return 0;
    rb_node* n = sbi->system_blks.rb_node;
    while (n) {
        ext4_system_zone* entry = entry_of(n);
        // Going left needs the whole range to end before the run. Against a run of 100 to 104,
        // 98+2 ends at 99 and goes left, 98+3 touches 100 and is refused, and 105 goes right.
        if (start_blk + count - 1 < entry->start_blk) {
            n = n->rb_left;
        } else if (start_blk >= entry->start_blk + entry->count) {
            n = n->rb_right;
        } else {
            return 0;
        }
    }
    return 1;
}

// Checks max little-endian block numbers starting at p and stops at the first bad one. Zero
// entries are holes and are skipped. The function and line arguments are only passed on, so that
// the error names the caller.
int ext4_check_blockref(const char* function, unsigned int line, inode* i, __le32* p, unsigned int max)
{
    __le32* bref = p;
    while (bref < p + max) {
        unsigned int blk = le32_to_cpu(*bref++);
        if (blk && unlikely(!ext4_data_block_valid(EXT4_SB(i->i_sb), blk, 1))) {
            ext4_error_inode(i, function, line, blk, "invalid block");
            return -EIO;
        }
    }
    return 0;
}

}  // extern "C"
