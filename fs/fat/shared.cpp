// Directory chains that are not one directory's alone.  One changed entry
// of the table can make a directory's chain run on into a later cluster of
// another directory's, and a directory entry can name another directory's
// chain (a copy under another parent, or a start at a later cluster of
// one): a walk of the first directory then meets the other's entries as
// its own, and removing them, or the directory, would mark the other's
// entries deleted and free its clusters.  Removals ask here first
// (fat_dir_holds); nothing here writes.
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/sort.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

#include "fat.h"

namespace {

// Joined clusters kept; a table with more counts every cluster past a
// chain's first as joined.
constexpr int FAT_JOINED_MAX = 4096;
// Clusters one pass over the table looks for: a bitmap of 1 MiB.
constexpr u32 JOINED_WINDOW = 1u << 23;

struct joined_scan {
    u32 max_cluster;
    u32 lo, span;          // the window of clusters this pass looks for
    unsigned long* seen;   // a bit per cluster of the window: an entry led to it
    u32* found;
    int nr;
};

void see_entries(void* ctx, const u32* values, int n)
{
    auto* js = static_cast<joined_scan*>(ctx);
    for (int k = 0; k < n; k++) {
        u32 c = values[k];
        if (c < FAT_START_ENT || c >= js->max_cluster || c - js->lo >= js->span ||
            !__test_and_set_bit(c - js->lo, js->seen))
            continue;
        if (js->nr < FAT_JOINED_MAX)
            js->found[js->nr] = c;
        if (js->nr <= FAT_JOINED_MAX)
            js->nr++;
    }
}

int cmp_u32(const void* a, const void* b)
{
    u32 x = *static_cast<const u32*>(a), y = *static_cast<const u32*>(b);
    return x < y ? -1 : x > y;
}

// Reads the table for the clusters two of its entries lead to, once per
// mount (the caller holds s_lock): one pass, or one per window of
// JOINED_WINDOW clusters, under fat_lock, so that no allocation changes the
// table meanwhile.  The volume's own allocations lead no second entry to a
// cluster in use: no join arises later but from the damage found now.
int read_joined(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (READ_ONCE(sbi->nr_joined) >= 0)
        return 0;
    joined_scan js = {sbi->max_cluster, 0, min(sbi->max_cluster, JOINED_WINDOW), nullptr, nullptr, 0};
    unsigned long bitmap_bytes = BITS_TO_LONGS(js.span) * sizeof(long);
    js.seen = static_cast<unsigned long*>(__vmalloc(bitmap_bytes, GFP_NOFS, PAGE_KERNEL));
    js.found = static_cast<u32*>(kmalloc(FAT_JOINED_MAX * sizeof(u32), GFP_NOFS));
    int err = js.seen && js.found ? 0 : -ENOMEM;
    {
        mutex_guard guard(&sbi->fat_lock);
        for (; !err && js.lo < sbi->max_cluster && js.nr <= FAT_JOINED_MAX; js.lo += js.span) {
            memset(js.seen, 0, bitmap_bytes);
            err = fat_walk_table(sb, see_entries, &js);
        }
    }
    vfree(js.seen);
    if (err) {
        kfree(js.found);
        return err;
    }
    int nr = js.nr;
    if (nr <= FAT_JOINED_MAX) {
        // A cluster three entries lead to was found twice.
        sort(js.found, nr, sizeof(u32), cmp_u32, nullptr);
        int kept = 0;
        for (int k = 0; k < nr; k++)
            if (!kept || js.found[kept - 1] != js.found[k])
                js.found[kept++] = js.found[k];
        nr = kept;
    }
    sbi->joined = js.found;
    WRITE_ONCE(sbi->nr_joined, nr);
    if (nr)
        fat_msg(sb, KERN_WARNING, "%s%d clusters are reached by two chains of the table", nr > FAT_JOINED_MAX ? "over " : "",
                min(nr, FAT_JOINED_MAX));
    return 0;
}

bool cluster_joined(const fat_sb_info* sbi, int cluster)
{
    if (sbi->nr_joined > FAT_JOINED_MAX)
        return true;
    u32 key = (u32)cluster;
    return bsearch(&key, sbi->joined, sbi->nr_joined, sizeof(u32), cmp_u32) != nullptr;
}

// The index in dir's chain of its first cluster past the first that two
// chains reach, or INT_MAX for none; the chain is walked as far as the
// cluster of index `upto` and no farther.
int first_joined(inode* dir, int upto)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int err = read_joined(sb);
    if (err)
        return err;
    // The common case, a table of no joins: no chain to walk per removal.
    if (!sbi->nr_joined)
        return INT_MAX;
    fat_entry_scope fatent;
    int cluster = MSDOS_I(dir)->start_cluster;
    for (int index = 1; index <= upto; index++) {
        int next = fat_ent_read(dir, &fatent, cluster);
        if (next < 0)
            return next;
        if (next == FAT_ENT_EOF)
            break;
        if (next == FAT_ENT_FREE)
            return -EIO;
        if (cluster_joined(sbi, next))
            return index;
        cluster = next;
    }
    return INT_MAX;
}

// The index in the chain that starts at cluster (the root's area or chain
// for 0) of the cluster holding the block at blocknr: -ENOENT when the
// chain does not hold it.
int chain_index_of(inode* dir, int cluster, sector_t blocknr)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    if (!cluster) {
        if (!is_fat32(sbi)) {
            sector_t root_blocks = ((sector_t)sbi->root_dir_entries * sizeof(fat_dir_entry)) >> dir->i_sb->s_blocksize_bits;
            return blocknr >= sbi->root_dir_start && blocknr < sbi->root_dir_start + root_blocks ? 0 : -ENOENT;
        }
        cluster = (int)sbi->root_cluster;
    }
    fat_entry_scope fatent;
    for (int index = 0; index <= (int)(FAT_MAX_DIR_SIZE >> sbi->cluster_bits); index++) {
        sector_t first = fat_clus_to_blknr(sbi, cluster);
        if (blocknr >= first && blocknr < first + sbi->sectors_per_cluster)
            return index;
        cluster = fat_ent_read(dir, &fatent, cluster);
        if (cluster < 0)
            return cluster;
        if (cluster == FAT_ENT_EOF || cluster == FAT_ENT_FREE)
            break;
    }
    return -ENOENT;
}

// Whether another directory inode in memory starts where dir does.  One on
// its way out of the cache is left until its eviction ends, when a look-up
// may have built the same directory a new inode (fat_iget skips it): it
// is no other directory.
bool start_held_twice(inode* dir)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    int start = MSDOS_I(dir)->logical_start;
    spin_lock_guard guard(&sbi->dir_hash_lock);
    hlist_node* n;
    hlist_for_each(n, sbi->dir_hashtable + fat_hash(start))
    {
        fat_inode_info* fi = hlist_entry(n, fat_inode_info, dir_hash_link);
        inode* other = &fi->vfs_inode;
        if (fi == MSDOS_I(dir) || fi->logical_start != start || other->i_ino == MSDOS_ROOT_INO)
            continue;
        spin_lock_guard inode_guard(&other->i_lock);
        if (!(other->i_state & (I_FREEING | I_WILL_FREE)))
            return true;
    }
    return false;
}

// What is wrong with dir as the owner of its chain's first cluster, or
// nullptr: its first block must start with "." naming that cluster and
// ".." naming the directory its own entry is in, and no other directory
// inode may start there.
const char* not_own_first_cluster(inode* dir, int* err)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    *err = 0;
    if (dir->i_ino == MSDOS_ROOT_INO)
        return nullptr;
    if (start_held_twice(dir))
        return "another directory starts at its first cluster";
    // Checked once for each place of its entry: a walk of the parent's
    // chain for each removal costs as much as the removals in the parent.
    loff_t i_pos = fat_i_pos_read(sbi, dir);
    if (i_pos && MSDOS_I(dir)->first_block_held_at == i_pos)
        return nullptr;
    sector_t phys;
    unsigned long mapped;
    *err = fat_bmap(dir, 0, &phys, &mapped, 0);
    if (*err || !phys)
        return *err ? "its first block cannot be mapped" : "it has no first block";
    bh_ref bh(fat_bread(sb, phys, dir));
    if (!bh.get()) {
        *err = -EIO;
        return "its first block cannot be read";
    }
    auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data);
    if (memcmp(de[0].name, MSDOS_DOT, MSDOS_NAME) || fat_get_start(sbi, &de[0]) != MSDOS_I(dir)->start_cluster)
        return "its first cluster does not start with its \".\" entry";
    if (memcmp(de[1].name, MSDOS_DOTDOT, MSDOS_NAME))
        return "its first cluster has no \"..\" entry";
    int parent = fat_get_start(sbi, &de[1]);
    if (is_fat32(sbi) && (u32)parent == sbi->root_cluster)
        parent = 0;
    if (parent && !fat_valid_cluster(sbi, parent))
        return "its \"..\" entry names no cluster";
    int in = chain_index_of(dir, parent, (sector_t)(i_pos >> sbi->dir_per_block_bits));
    if (in >= 0) {
        MSDOS_I(dir)->first_block_held_at = i_pos;
        return nullptr;
    }
    if (in != -ENOENT)
        *err = in;
    return "its entry is not in the directory its \"..\" names";
}

}  // namespace

extern "C" int fat_dir_holds(inode* dir, loff_t end)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int err;
    const char* why = not_own_first_cluster(dir, &err);
    // Only clusters past the first can be another's: the first holds the
    // directory's own "." entry.
    if (!why && end > (loff_t)sbi->cluster_size && !(!is_fat32(sbi) && dir->i_ino == MSDOS_ROOT_INO)) {
        int last = (int)((end - 1) >> sbi->cluster_bits);
        int joined = first_joined(dir, last);
        // No memory for the table's read says nothing about the volume.
        if (joined == -ENOMEM)
            return joined;
        if (joined < 0) {
            err = joined;
            why = "its chain cannot be followed";
        } else if (joined <= last) {
            why = "a cluster of its chain up to the entries' is reached by another chain too";
        }
    }
    if (!why)
        return 0;
    fat_fs_error_inode(dir, FAT_FAULT_SHARED,
                       "%s: the directory of i_pos %lld does not hold its clusters alone (%s): nothing is removed "
                       "there",
                       __func__, MSDOS_I(dir)->i_pos, why);
    return err ? err : -EIO;
}

extern "C" bool fat_joined_from_below(inode* dir, int prev, int cluster)
{
    if (cluster == prev + 1 || !fat_valid_cluster(MSDOS_SB(dir->i_sb), cluster - 1))
        return false;
    fat_entry_scope fatent;
    return fat_ent_read(dir, &fatent, cluster - 1) == cluster;
}

extern "C" void fat_drop_joined(fat_sb_info* sbi)
{
    kfree(sbi->joined);
    sbi->joined = nullptr;
    sbi->nr_joined = -1;
}

extern "C" int fat_dir_holds_entry(inode* dir, loff_t i_pos)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    int start = dir->i_ino == MSDOS_ROOT_INO ? 0 : MSDOS_I(dir)->start_cluster;
    int index = chain_index_of(dir, start, (sector_t)(i_pos >> sbi->dir_per_block_bits));
    if (index < 0)
        return index == -ENOENT ? -EIO : index;
    loff_t at = (loff_t)index << sbi->cluster_bits;
    return fat_dir_holds(dir, at + (loff_t)sizeof(fat_dir_entry));
}
