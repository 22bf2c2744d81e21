// Directory chains that are not one directory's alone.  One changed entry
// of the table can make a directory's chain run on into a later cluster of
// another directory's, and a directory entry can name another directory's
// chain (a copy under another parent, or a start at a later cluster of
// one, or a copy beside it): a walk of the first directory then meets the
// other's entries as its own, and removing them, or the directory, would
// mark the other's entries deleted and free its clusters.  A file's chain
// may as well start at or run on into another's cluster.  Removals ask
// here first (fat_dir_holds, fat_chain_own); nothing here writes.
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/sort.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

#include "fat.h"

// A link of the table to a cluster other than the one after its own.
struct fat_table_link {
    u32 to, from;
};

namespace {

// Joined clusters kept; a table with more counts every cluster past a
// chain's first as joined.
constexpr int FAT_JOINED_MAX = 4096;
// Links kept: those of a volume of many fragments.  The first room is one
// allocation of 16 KiB; past the last, the table is read again for joins
// a window of clusters at a time.
constexpr int FAT_LINKS_FIRST = 2048, FAT_LINKS_MAX = 1 << 17;
// Clusters one of those passes looks for: a bitmap of 1 MiB.
constexpr u32 JOINED_WINDOW = 1u << 23;

// Small arrays from the slab, larger ones from vmalloc.
void* array_alloc(unsigned long bytes)
{
    return bytes <= 16384 ? kmalloc(bytes, GFP_NOFS) : __vmalloc(bytes, GFP_NOFS, PAGE_KERNEL);
}

void array_free(void* p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

fat_table_link* links_alloc(int n) { return static_cast<fat_table_link*>(array_alloc((unsigned long)n * sizeof(fat_table_link))); }

// One pass over the table: its links other than to the next cluster.  A
// cluster two chains reach has two links to it, and at most one of them is
// from the cluster below it.
struct link_scan {
    u32 max_cluster;
    u32 at;   // the cluster whose entry comes next
    fat_table_link* links;
    int nr, room;
    int err;  // -ENOMEM, or -E2BIG for more than FAT_LINKS_MAX
};

void see_links(void* ctx, const u32* values, int n)
{
    auto* ls = static_cast<link_scan*>(ctx);
    for (int k = 0; k < n; k++, ls->at++) {
        u32 c = values[k];
        if (c < FAT_START_ENT || c >= ls->max_cluster || c == ls->at + 1 || ls->err)
            continue;
        if (ls->nr == ls->room) {
            if (ls->room == FAT_LINKS_MAX) {
                ls->err = -E2BIG;
                continue;
            }
            fat_table_link* more = links_alloc(ls->room * 2);
            if (!more) {
                ls->err = -ENOMEM;
                continue;
            }
            memcpy(more, ls->links, ls->nr * sizeof(fat_table_link));
            array_free(ls->links);
            ls->links = more;
            ls->room *= 2;
        }
        ls->links[ls->nr++] = {c, ls->at};
    }
}

int cmp_link(const void* a, const void* b)
{
    auto x = static_cast<const fat_table_link*>(a), y = static_cast<const fat_table_link*>(b);
    if (x->to != y->to)
        return x->to < y->to ? -1 : 1;
    return x->from < y->from ? -1 : x->from > y->from;
}

int cmp_u32(const void* a, const void* b)
{
    u32 x = *static_cast<const u32*>(a), y = *static_cast<const u32*>(b);
    return x < y ? -1 : x > y;
}

// Adds a joined cluster; past FAT_JOINED_MAX they are only counted.
void add_joined(u32* found, int* nr, u32 cluster)
{
    if (*nr < FAT_JOINED_MAX)
        found[*nr] = cluster;
    if (*nr <= FAT_JOINED_MAX)
        (*nr)++;
}

// The joined clusters from the sorted links: a cluster of two links, or
// of one and the link from the cluster below it (read from the table, in
// the order of the clusters).
int joined_from_links(super_block* sb, const link_scan& ls, u32* found, int* nr)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    fat_entry_scope fatent;
    for (int k = 0; k < ls.nr;) {
        u32 to = ls.links[k].to;
        int n = 1;
        while (k + n < ls.nr && ls.links[k + n].to == to)
            n++;
        k += n;
        if (n == 1 && to - 1 >= FAT_START_ENT) {
            int below = fat_ent_read(sbi->fat_inode, &fatent, (int)to - 1);
            if (below < 0)
                return below;
            n += below == (int)to;
        }
        if (n > 1)
            add_joined(found, nr, to);
    }
    return 0;
}

// The old way, for a table of too many links: a pass per window of
// JOINED_WINDOW clusters, a bit per cluster an entry leads to.
struct joined_scan {
    u32 max_cluster;
    u32 lo, span;
    unsigned long* seen;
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
        add_joined(js->found, &js->nr, c);
    }
}

int joined_by_windows(super_block* sb, u32* found, int* nr)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    joined_scan js = {sbi->max_cluster, 0, min(sbi->max_cluster, JOINED_WINDOW), nullptr, found, 0};
    unsigned long bitmap_bytes = BITS_TO_LONGS(js.span) * sizeof(long);
    js.seen = static_cast<unsigned long*>(__vmalloc(bitmap_bytes, GFP_NOFS, PAGE_KERNEL));
    int err = js.seen ? 0 : -ENOMEM;
    for (; !err && js.lo < sbi->max_cluster && js.nr <= FAT_JOINED_MAX; js.lo += js.span) {
        memset(js.seen, 0, bitmap_bytes);
        err = fat_walk_table(sb, see_entries, &js);
    }
    vfree(js.seen);
    *nr = js.nr;
    return err;
}

// Reads the table for its links and the clusters two of its entries lead
// to, once per mount: one pass under fat_lock, so that no allocation
// changes the table meanwhile (more only for a table of more links than
// are kept).  The volume's own allocations lead no second entry to a
// cluster in use: no join arises later but from the damage found now.
int read_joined(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (READ_ONCE(sbi->nr_joined) >= 0) {
        smp_rmb();   // the tables written before it
        return 0;
    }
    mutex_guard once(&sbi->joined_lock);
    if (sbi->nr_joined >= 0)
        return 0;
    link_scan ls = {sbi->max_cluster, FAT_START_ENT, links_alloc(FAT_LINKS_FIRST), 0, FAT_LINKS_FIRST, 0};
    auto* found = static_cast<u32*>(kmalloc(FAT_JOINED_MAX * sizeof(u32), GFP_NOFS));
    int nr = 0;
    int err = ls.links && found ? 0 : -ENOMEM;
    if (!err) {
        mutex_guard guard(&sbi->fat_lock);
        err = fat_walk_table(sb, see_links, &ls);
        if (!err)
            err = ls.err;
        if (!err) {
            sort(ls.links, ls.nr, sizeof(fat_table_link), cmp_link, nullptr);
            err = joined_from_links(sb, ls, found, &nr);
        } else if (err == -E2BIG) {
            array_free(ls.links);
            ls.links = nullptr;
            ls.nr = -1;
            err = joined_by_windows(sb, found, &nr);
        }
    }
    if (err) {
        array_free(ls.links);
        kfree(found);
        return err;
    }
    if (nr <= FAT_JOINED_MAX) {
        // A cluster three entries lead to was found twice.
        sort(found, nr, sizeof(u32), cmp_u32, nullptr);
        int kept = 0;
        for (int k = 0; k < nr; k++)
            if (!kept || found[kept - 1] != found[k])
                found[kept++] = found[k];
        nr = kept;
    }
    sbi->links = ls.links;
    sbi->nr_links = ls.nr;
    sbi->joined = found;
    smp_wmb();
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

// Whether an entry of the table leads to cluster: the one below it, or one
// of the links read (still leading there).  Unknown for a table of more
// links than are kept: then only a joined cluster counts.
int cluster_reached(inode* i, int cluster)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    fat_entry_scope fatent;
    if (cluster - 1 >= FAT_START_ENT) {
        int below = fat_ent_read(i, &fatent, cluster - 1);
        if (below < 0)
            return below;
        if (below == cluster)
            return 1;
    }
    if (sbi->nr_links < 0)
        return cluster_joined(sbi, cluster);
    int lo = 0, hi = sbi->nr_links;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (sbi->links[mid].to < (u32)cluster)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (; lo < sbi->nr_links && sbi->links[lo].to == (u32)cluster; lo++) {
        int next = fat_ent_read(i, &fatent, (int)sbi->links[lo].from);
        if (next < 0)
            return next;
        if (next == cluster)
            return 1;
    }
    return 0;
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

// The first clusters a directory's entries name, a growing array.
struct start_list {
    u32* starts = nullptr;
    int nr = 0, room = 0;
    start_list() = default;
    ~start_list() { array_free(starts); }
    start_list(const start_list&) = delete;
    start_list& operator=(const start_list&) = delete;
    bool add(u32 start)
    {
        if (nr == room) {
            int more_room = room ? room * 2 : 4096;
            auto* more = static_cast<u32*>(array_alloc((unsigned long)more_room * sizeof(u32)));
            if (!more)
                return false;
            if (nr)
                memcpy(more, starts, nr * sizeof(u32));
            array_free(starts);
            starts = more;
            room = more_room;
        }
        starts[nr++] = start;
        return true;
    }
};

// Reads the first clusters that the entries of the directory starting at
// cluster `parent` (0 for the root) name, but for the one at i_pos.
int read_starts(inode* dir, int parent, loff_t i_pos, start_list* list)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    sector_t first, blocks;
    int cluster = parent;
    if (!parent && !is_fat32(sbi)) {
        first = sbi->root_dir_start;
        blocks = ((sector_t)sbi->root_dir_entries * sizeof(fat_dir_entry)) >> sb->s_blocksize_bits;
        cluster = -1;
    } else {
        if (!parent)
            cluster = (int)sbi->root_cluster;
        first = fat_clus_to_blknr(sbi, cluster);
        blocks = sbi->sectors_per_cluster;
    }
    fat_entry_scope fatent;
    for (int index = 0; index <= (int)(FAT_MAX_DIR_SIZE >> sbi->cluster_bits); index++) {
        for (sector_t b = 0; b < blocks; b++) {
            bh_ref bh(fat_bread(sb, first + b, nullptr));
            if (!bh.get())
                return -EIO;
            auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data);
            for (int k = 0; k < sbi->dir_per_block; k++) {
                loff_t pos = ((loff_t)(first + b) << sbi->dir_per_block_bits) | k;
                if (!de[k].name[0])
                    return 0;
                if (IS_FREE(de[k].name) || de[k].attr == ATTR_EXT || (de[k].attr & ATTR_VOLUME) || pos == i_pos ||
                    !memcmp(de[k].name, MSDOS_DOT, MSDOS_NAME) || !memcmp(de[k].name, MSDOS_DOTDOT, MSDOS_NAME))
                    continue;
                int start = fat_get_start(sbi, &de[k]);
                if (start && !list->add((u32)start))
                    return -ENOMEM;
            }
        }
        if (cluster < 0)
            return 0;
        cluster = fat_ent_read(dir, &fatent, cluster);
        if (cluster < 0)
            return cluster;
        if (cluster == FAT_ENT_EOF || cluster == FAT_ENT_FREE)
            return 0;
        first = fat_clus_to_blknr(sbi, cluster);
    }
    return 0;
}

// Whether a file's first cluster is a directory's first too: an entry
// copied from a directory's names its chain, where the table has no link
// to say so.  The root's, one a directory inode in memory starts at, or
// one whose first block starts with "." naming it and whose ".." names a
// directory holding an entry that names it too.  The block alone judges
// nothing: a removed directory's first block stays on the disk, and in
// memory, over the cluster a file took since.
int head_is_a_directory(inode* i, int cluster)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (S_ISDIR(i->i_mode))
        return 0;
    if (is_fat32(sbi) && (u32)cluster == sbi->root_cluster)
        return 1;
    {
        spin_lock_guard guard(&sbi->dir_hash_lock);
        hlist_node* n;
        hlist_for_each(n, sbi->dir_hashtable + fat_hash(cluster))
        {
            // A removed directory on its way out may have freed the
            // cluster already, for a file to take.
            fat_inode_info* fi = hlist_entry(n, fat_inode_info, dir_hash_link);
            spin_lock_guard inode_guard(&fi->vfs_inode.i_lock);
            if (fi->logical_start == cluster && !(fi->vfs_inode.i_state & (I_FREEING | I_WILL_FREE)))
                return 1;
        }
    }
    int parent;
    {
        bh_ref bh(fat_bread(sb, fat_clus_to_blknr(sbi, cluster), nullptr));
        if (!bh.get())
            return -EIO;
        auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data);
        if (memcmp(de[0].name, MSDOS_DOT, MSDOS_NAME) || !(de[0].attr & ATTR_DIR) ||
            fat_get_start(sbi, &de[0]) != cluster || memcmp(de[1].name, MSDOS_DOTDOT, MSDOS_NAME))
            return 0;
        parent = fat_get_start(sbi, &de[1]);
    }
    if (is_fat32(sbi) && (u32)parent == sbi->root_cluster)
        parent = 0;
    if (parent == cluster || (parent && !fat_valid_cluster(sbi, parent)))
        return 0;
    start_list list;
    int err = read_starts(i, parent, fat_i_pos_read(sbi, i), &list);
    if (err)
        return err;
    for (int k = 0; k < list.nr; k++)
        if (list.starts[k] == (u32)cluster)
            return 1;
    return 0;
}

// Whether an entry of the directory starting at cluster `parent` (0 for
// the root) other than the one at i_pos names `start` as its first
// cluster.  A parent found with no two entries naming one cluster is not
// read again until an entry is made or replaced on the volume.
int start_named_twice(inode* dir, int parent, int start, loff_t i_pos)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    int added = atomic_read(&sbi->entries_added);
    {
        spin_lock_guard guard(&sbi->parents_lock);
        for (const auto& p : sbi->parents_checked)
            if (p.start == parent && p.added == added)
                return 0;
    }
    start_list list;
    int err = read_starts(dir, parent, i_pos, &list);
    if (err)
        return err;
    bool twice = false, named = false;
    sort(list.starts, list.nr, sizeof(u32), cmp_u32, nullptr);
    for (int k = 0; k < list.nr; k++) {
        named |= list.starts[k] == (u32)start;
        twice |= k && list.starts[k] == list.starts[k - 1];
    }
    if (named)
        return 1;
    if (!twice) {
        spin_lock_guard guard(&sbi->parents_lock);
        sbi->parents_checked[sbi->parents_next] = {parent, added};
        sbi->parents_next = (sbi->parents_next + 1) % (int)ARRAY_SIZE(sbi->parents_checked);
    }
    return 0;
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
    if (in < 0) {
        if (in != -ENOENT)
            *err = in;
        return "its entry is not in the directory its \"..\" names";
    }
    // A copy of its entry beside it names the same chain with the same "..".
    int twice = start_named_twice(dir, parent, MSDOS_I(dir)->start_cluster, i_pos);
    if (twice) {
        *err = twice < 0 ? twice : 0;
        return twice < 0 ? "its parent's entries cannot be read" : "another entry of its parent starts at its first cluster";
    }
    MSDOS_I(dir)->first_block_held_at = i_pos;
    return nullptr;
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
    // No memory for a read says nothing about the volume.
    if (err == -ENOMEM)
        return err;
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

extern "C" void fat_init_joined(fat_sb_info* sbi)
{
    sbi->nr_joined = -1;
    mutex_init(&sbi->joined_lock);
    spin_lock_init(&sbi->parents_lock);
    for (auto& p : sbi->parents_checked)
        p.start = -1;
}

extern "C" void fat_drop_joined(fat_sb_info* sbi)
{
    kfree(sbi->joined);
    sbi->joined = nullptr;
    array_free(sbi->links);
    sbi->links = nullptr;
    sbi->nr_joined = -1;
}

// Whether a file's first cluster is another's too: *why says how, or
// stays null; a negative error when that cannot be told.
static int head_shared(inode* i, int cluster, const char** why)
{
    int reached = cluster_reached(i, cluster);
    if (!reached)
        reached = 2 * head_is_a_directory(i, cluster);
    if (reached < 0)
        return reached;
    if (reached)
        *why = reached == 1 ? "the table leads to its first cluster from another chain"
                            : "its first cluster is a directory's";
    return 0;
}

extern "C" int fat_chain_own(inode* i, int cluster, bool head)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int err = read_joined(sb);
    if (err) {
        fat_msg(sb, KERN_WARNING, "unable to read the table for the chain of i_pos %lld (%d): it stays allocated",
                MSDOS_I(i)->i_pos, err);
        return err;
    }
    const char* why = nullptr;
    int own = 0;
    if (head) {
        err = head_shared(i, cluster, &why);
        if (err)
            return err;
    } else if (cluster_joined(sbi, cluster)) {
        why = "another chain leads to its cluster after those kept";
    }
    // The common case, a table of no joins: no chain to walk.
    if (!why && !sbi->nr_joined)
        return INT_MAX;
    fat_entry_scope fatent;
    while (!why) {
        own++;
        if (own >= (int)sbi->max_cluster)
            return INT_MAX;   // a loop, which the free reports
        int next = fat_ent_read(i, &fatent, cluster);
        if (next < 0)
            return next;
        // The free reports a chain that ends in a free cluster.
        if (next == FAT_ENT_EOF || next == FAT_ENT_FREE)
            return INT_MAX;
        if (cluster_joined(sbi, next))
            why = "another chain reaches a cluster of it too";
        cluster = next;
    }
    fat_fs_error_inode(i, FAT_FAULT_SHARED,
                       "%s: the chain of i_pos %lld is not the file's alone (%s): %d of its clusters are freed, the "
                       "rest left as it is",
                       __func__, MSDOS_I(i)->i_pos, why, own);
    return own;
}

extern "C" int fat_chain_kept_alone(inode* i, int kept)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int err = read_joined(sb);
    if (err)
        return err;
    int cluster = MSDOS_I(i)->start_cluster;
    const char* why = nullptr;
    err = head_shared(i, cluster, &why);
    if (err)
        return err;
    fat_entry_scope fatent;
    for (int index = 1; !why && sbi->nr_joined && index < kept; index++) {
        int next = fat_ent_read(i, &fatent, cluster);
        if (next < 0)
            return next;
        if (next == FAT_ENT_EOF || next == FAT_ENT_FREE)
            return 0;
        if (cluster_joined(sbi, next))
            why = "another chain reaches a cluster it keeps";
        cluster = next;
    }
    if (!why)
        return 0;
    fat_fs_error_inode(i, FAT_FAULT_SHARED,
                       "%s: the chain of i_pos %lld is not the file's alone (%s): it is not cut, none of it freed",
                       __func__, MSDOS_I(i)->i_pos, why);
    return -EIO;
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
