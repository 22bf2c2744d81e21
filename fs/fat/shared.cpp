// Chains that are not one file's or directory's alone.  One changed entry
// of the table can make a chain run on into another's first or later
// cluster, and a directory entry can name another's chain (a copy beside
// it or under another parent, maybe with the copied directory's ".."
// changed to agree, or a start at a later cluster of one): a walk of the
// first directory then meets the other's entries as its own, and removing
// them, or the file or directory, would mark the other's entries deleted
// and free its clusters.  Removals ask here first (fat_dir_holds,
// fat_chain_own); nothing here writes.
//
// What is checked needs no search of the volume: a file frees no more
// clusters than its size holds, a directory none past its last entry; a
// link that jumps (to a cluster other than the next) is checked against
// the entry below the cluster it leads to and as a directory's first
// cluster; a directory's cluster must hold entries, none of them past a
// never-used one in an earlier cluster; and a first cluster is looked for
// in the entries of the directory that names it and of the
// directories above it.  A small table is also read once for the clusters
// two of its links reach.
#include <drelm/blkdev.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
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
// A table of at most this many bytes (every FAT12 and FAT16 one) is read
// whole for its links, at the first removal that asks: about 30 ms of
// reading under fat_lock at the most.  A larger one is not read at all.
constexpr unsigned long FAT_RECORD_MAX_BYTES = 1ul << 19;
// Directories above an entry's own looked at for a copy of it.
constexpr int FAT_ANCESTORS_MAX = 32;
// Entries of a small volume whose first clusters are kept (read_heads).
constexpr int FAT_HEADS_MAX = 1 << 16;
// Entries noted since the first clusters were read (fat_note_head); past
// that many they are read again.
constexpr int FAT_HEADS_ADDED_MAX = 2048;
// Directories whose first blocks read_heads asks for at once.
constexpr int FAT_HEADS_AHEAD = 64;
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

// Whole records swapped: the sort's own swap goes a byte at a time, which
// cost a tenth of reading a small volume's directories for their entries.
template <typename T>
void swap_records(void* a, void* b, int)
{
    swap(*static_cast<T*>(a), *static_cast<T*>(b));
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
// the order of the clusters).  The links were read without fat_lock, as
// allocations and frees went on: a chain freed and its cluster taken again
// meanwhile shows two links that were never there at once, so each cluster
// found is confirmed under fat_lock by reading again the entries leading
// to it.  A join on the disk stays through the pass: only freeing the
// chain changes its links, and a removal waits for this record.
int joined_from_links(super_block* sb, const link_scan& ls, u32* found, int* nr)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    fat_entry_scope fatent;
    for (int k = 0; k < ls.nr;) {
        u32 to = ls.links[k].to;
        int n = 1;
        while (k + n < ls.nr && ls.links[k + n].to == to)
            n++;
        int group = k;
        k += n;
        bool below_leads = false;
        if (n == 1) {
            if (to - 1 < FAT_START_ENT)
                continue;
            int below = fat_ent_read(sbi->fat_inode, &fatent, (int)to - 1);
            if (below < 0)
                return below;
            if (below != (int)to)
                continue;
        }
        int live = 0;
        {
            mutex_guard guard(&sbi->fat_lock);
            for (int m = group; m < group + n; m++) {
                int next = fat_ent_read(sbi->fat_inode, &fatent, (int)ls.links[m].from);
                if (next < 0)
                    return next;
                live += next == (int)to;
            }
            if (to - 1 >= FAT_START_ENT) {
                int below = fat_ent_read(sbi->fat_inode, &fatent, (int)to - 1);
                if (below < 0)
                    return below;
                below_leads = below == (int)to;
            }
        }
        if (live + below_leads > 1)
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

// Whether the table is small enough for read_joined to read it whole.
bool table_read_whole(super_block* sb)
{
    return ((unsigned long)MSDOS_SB(sb)->fat_length << sb->s_blocksize_bits) <= FAT_RECORD_MAX_BYTES;
}

// Reads a small table for its links and the clusters two of its entries
// lead to, once per mount: one pass beside the volume's allocations, each
// join found confirmed under fat_lock (more passes, under fat_lock, only
// for a table of more links than are kept).  The mount starts it in the
// background (fat_start_joined); a removal that comes first, or meanwhile,
// waits for it.  The volume's own allocations lead no second entry to a
// cluster in use: no join arises later but from the damage found now.  A
// larger table is not read: no join or link is known then.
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
    if (!table_read_whole(sb)) {
        sbi->nr_links = 0;
        smp_wmb();
        WRITE_ONCE(sbi->nr_joined, 0);
        return 0;
    }
    link_scan ls = {sbi->max_cluster, FAT_START_ENT, links_alloc(FAT_LINKS_FIRST), 0, FAT_LINKS_FIRST, 0};
    auto* found = static_cast<u32*>(kmalloc(FAT_JOINED_MAX * sizeof(u32), GFP_NOFS));
    int nr = 0;
    int err = ls.links && found ? 0 : -ENOMEM;
    if (!err) {
        err = fat_walk_table(sb, see_links, &ls);
        if (!err)
            err = ls.err;
        if (!err) {
            sort(ls.links, ls.nr, sizeof(fat_table_link), cmp_link, swap_records<fat_table_link>);
            err = joined_from_links(sb, ls, found, &nr);
        } else if (err == -E2BIG) {
            // No room for the links to confirm a join with: a pass that
            // holds the table still.
            array_free(ls.links);
            ls.links = nullptr;
            ls.nr = -1;
            mutex_guard guard(&sbi->fat_lock);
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

// Whether a directory inode in memory starts at cluster.  A removed
// directory on its way out may have freed the cluster already, for a file
// to take.
bool dir_inode_starts_at(fat_sb_info* sbi, int cluster)
{
    spin_lock_guard guard(&sbi->dir_hash_lock);
    hlist_node* n;
    hlist_for_each(n, sbi->dir_hashtable + fat_hash(cluster))
    {
        fat_inode_info* fi = hlist_entry(n, fat_inode_info, dir_hash_link);
        spin_lock_guard inode_guard(&fi->vfs_inode.i_lock);
        if (fi->logical_start == cluster && !(fi->vfs_inode.i_state & (I_FREEING | I_WILL_FREE)))
            return true;
    }
    return false;
}

// An entry naming a first cluster, and where the entry is.
struct named_start {
    u32 start;
    bool dir;
    loff_t pos;
};

int cmp_named(const void* a, const void* b)
{
    auto x = static_cast<const named_start*>(a), y = static_cast<const named_start*>(b);
    return x->start < y->start ? -1 : x->start > y->start;
}

// Sorts the entries by first cluster: a counting sort of a byte of it at a
// time through a second array, as many bytes as the largest one has (the
// heapsort's indirect compares and swaps cost a small volume's read of its
// directories a twentieth); a short array, or one without room for the
// second, by the heapsort.
void sort_named(named_start* v, int nr)
{
    // The counts after the second array, off the stack.
    auto* other = nr > 64 ? static_cast<named_start*>(
                                array_alloc((unsigned long)nr * sizeof(named_start) + 256 * sizeof(u32)))
                          : nullptr;
    if (!other) {
        sort(v, nr, sizeof(named_start), cmp_named, swap_records<named_start>);
        return;
    }
    u32* count = reinterpret_cast<u32*>(other + nr);
    u32 largest = 0;
    for (int k = 0; k < nr; k++)
        largest = max(largest, v[k].start);
    named_start *from = v, *to = other;
    for (int shift = 0; shift < 32 && (shift == 0 || largest >> shift); shift += 8) {
        memset(count, 0, 256 * sizeof(u32));
        for (int k = 0; k < nr; k++)
            count[(from[k].start >> shift) & 0xff]++;
        for (u32 b = 0, at = 0; b < 256; b++) {
            u32 n = count[b];
            count[b] = at;
            at += n;
        }
        for (int k = 0; k < nr; k++)
            to[count[(from[k].start >> shift) & 0xff]++] = from[k];
        swap(from, to);
    }
    if (from != v)
        memcpy(v, from, (unsigned long)nr * sizeof(named_start));
    array_free(other);
}

// The first clusters a directory's entries name, a growing array.
struct start_list {
    named_start* starts = nullptr;
    int nr = 0, room = 0;
    start_list() = default;
    ~start_list() { array_free(starts); }
    start_list(const start_list&) = delete;
    start_list& operator=(const start_list&) = delete;
    bool add(u32 start, loff_t pos, bool dir)
    {
        if (nr == room) {
            int more_room = room ? room * 2 : 1024;
            auto* more = static_cast<named_start*>(array_alloc((unsigned long)more_room * sizeof(named_start)));
            if (!more)
                return false;
            if (nr)
                memcpy(more, starts, nr * sizeof(named_start));
            array_free(starts);
            starts = more;
            room = more_room;
        }
        starts[nr++] = {start, dir, pos};
        return true;
    }
};

// Reads the first clusters that the entries of the directory starting at
// cluster `parent` (0 for the root) name, but "." and "..".
int read_starts(inode* dir, int parent, start_list* list)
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
            // The rest of a cluster (or of the root) that more than a
            // first block holds is asked for at once, as one request: a
            // request for each block, waited for in turn, cost a directory
            // of 1 000 entries 256 of them.
            if (b == (index ? 0 : 1)) {
                blk_plug plug;
                blk_start_plug(&plug);
                for (sector_t ahead = b; ahead < blocks; ahead++)
                    fat_breadahead_look(sb, first + ahead);
                blk_finish_plug(&plug);
            }
            bh_ref bh(fat_bread_look(sb, first + b));
            if (!bh.get())
                return -EIO;
            auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data);
            for (int k = 0; k < sbi->dir_per_block; k++) {
                loff_t pos = ((loff_t)(first + b) << sbi->dir_per_block_bits) | k;
                if (!de[k].name[0])
                    return 0;
                if (IS_FREE(de[k].name) || de[k].attr == ATTR_EXT || (de[k].attr & ATTR_VOLUME) ||
                    !memcmp(de[k].name, MSDOS_DOT, MSDOS_NAME) || !memcmp(de[k].name, MSDOS_DOTDOT, MSDOS_NAME))
                    continue;
                int start = fat_get_start(sbi, &de[k]);
                if (start && !list->add((u32)start, pos, de[k].attr & ATTR_DIR))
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

// The index of the first of the sorted entries that names start (nr for
// none past it).
int first_naming(const named_start* named, int nr, int start)
{
    int lo = 0, hi = nr;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (named[mid].start < (u32)start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Whether the entry at pos is still there naming start.
int entry_names(super_block* sb, loff_t pos, int start)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    bh_ref bh(fat_bread_look(sb, (sector_t)(pos >> sbi->dir_per_block_bits)));
    if (!bh.get())
        return -EIO;
    auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data) + (pos & (sbi->dir_per_block - 1));
    return !IS_FREE(de->name) && de->attr != ATTR_EXT && fat_get_start(sbi, de) == start;
}

// How many entries of the directory starting at cluster `dir_start` (0 for
// the root), but the one at except_pos, name `start`.  The directory is
// read again only once an entry was made or replaced on the volume since;
// an entry found is read again, as one removed since is still listed.
int named_in(inode* i, int dir_start, int start, loff_t except_pos)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    mutex_guard guard(&sbi->starts_lock);
    int added = atomic_read(&sbi->entries_added);
    fat_starts_cache* slot = nullptr;
    fat_starts_cache* oldest = &sbi->starts_cache[0];
    for (auto& c : sbi->starts_cache) {
        if (c.start == dir_start && c.added == added && c.starts) {
            slot = &c;
            break;
        }
        if (c.used < oldest->used)
            oldest = &c;
    }
    if (!slot) {
        start_list list;
        int err = read_starts(i, dir_start, &list);
        if (err)
            return err;
        sort_named(list.starts, list.nr);
        slot = oldest;
        array_free(slot->starts);
        slot->starts = list.starts;
        slot->nr = list.nr;
        list.starts = nullptr;
        slot->start = dir_start;
        slot->added = added;
    }
    slot->used = ++sbi->starts_clock;
    auto* named = static_cast<const named_start*>(slot->starts);
    int count = 0;
    for (int lo = first_naming(named, slot->nr, start); lo < slot->nr && named[lo].start == (u32)start; lo++) {
        if (named[lo].pos == except_pos)
            continue;
        int live = entry_names(i->i_sb, named[lo].pos, start);
        if (live < 0)
            return live;
        count += live;
    }
    return count;
}

// The directory that the ".." of the directory starting at cluster
// `dir_start` names (0 for the root, also for the root itself), or -1 when
// its first block holds no ".." naming a directory.
int parent_of(inode* i, int dir_start)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (!dir_start)
        return 0;
    bh_ref bh(fat_bread_look(sb, fat_clus_to_blknr(sbi, dir_start)));
    if (!bh.get())
        return -EIO;
    auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data);
    if (memcmp(de[1].name, MSDOS_DOTDOT, MSDOS_NAME))
        return -1;
    int parent = fat_get_start(sbi, &de[1]);
    if (is_fat32(sbi) && (u32)parent == sbi->root_cluster)
        parent = 0;
    return parent && (!fat_valid_cluster(sbi, parent) || parent == dir_start) ? -1 : parent;
}

// Whether an entry of the directory starting at `dir_start`, or of one of
// the directories above it (as the ".." entries name them), names `start`,
// but the one at except_pos: a copy made beside an entry, or below it.
// *where says which.
int named_near(inode* i, int dir_start, int start, loff_t except_pos, const char** where)
{
    int n = named_in(i, dir_start, start, except_pos);
    if (n) {
        *where = "another entry of its directory names its first cluster";
        return n < 0 ? n : 1;
    }
    for (int up = dir_start, depth = 0; up && depth < FAT_ANCESTORS_MAX; depth++) {
        up = parent_of(i, up);
        if (up < 0)
            return up == -EIO ? up : 0;
        n = named_in(i, up, start, except_pos);
        if (n) {
            *where = "an entry of a directory above its own names its first cluster";
            return n < 0 ? n : 1;
        }
    }
    return 0;
}

// The parent that the block's "." and ".." name when it starts with a "."
// entry naming cluster as a directory's, else -1.
int dot_block_parent(const fat_sb_info* sbi, const u8* bytes, int cluster)
{
    auto* de = reinterpret_cast<const fat_dir_entry*>(bytes);
    if (memcmp(de[0].name, MSDOS_DOT, MSDOS_NAME) || !(de[0].attr & ATTR_DIR) || fat_get_start(sbi, &de[0]) != cluster ||
        memcmp(de[1].name, MSDOS_DOTDOT, MSDOS_NAME))
        return -1;
    int parent = fat_get_start(sbi, &de[1]);
    if (is_fat32(sbi) && (u32)parent == sbi->root_cluster)
        parent = 0;
    if (parent == cluster || (parent && !fat_valid_cluster(sbi, parent)))
        return -1;
    return parent;
}

// The parent named by the first block of cluster, the cluster at chain
// index `index` of file i, when that block starts like a directory's (-1
// when not).  The file's own page there, when cached, holds what the disk
// holds or what the file wrote over it: the disk is read only without it.
int dir_block_parent(inode* i, int cluster, int index)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    loff_t at = (loff_t)index << sbi->cluster_bits;
    if (at < i->i_size) {
        page* pg = find_get_page(i->i_mapping, (pgoff_t)(at >> PAGE_SHIFT));
        if (pg) {
            int parent = -2;
            if (PageUptodate(pg))
                parent = dot_block_parent(sbi, static_cast<const u8*>(page_address(pg)) + (at & (PAGE_SIZE - 1)), cluster);
            page_cache_release(pg);
            if (parent != -2)
                return parent;
        }
    }
    bh_ref bh(fat_bread_look(sb, fat_clus_to_blknr(sbi, cluster)));
    if (!bh.get())
        return -EIO;
    return dot_block_parent(sbi, reinterpret_cast<const u8*>(bh.get()->b_data), cluster);
}

// Whether cluster, at chain index `index` of file i, is a directory's first
// too: the FAT32 root's, one a directory inode in memory starts at, or one
// whose first block starts with "." naming it while the directory its ".."
// names, or one above it, holds an entry naming it (but i's own).
// The block alone judges nothing: a removed directory's first block stays
// on the disk, and in memory, over the cluster a file took since.
int starts_a_directory(inode* i, int cluster, int index)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    if (is_fat32(sbi) && (u32)cluster == sbi->root_cluster)
        return 1;
    if (dir_inode_starts_at(sbi, cluster))
        return 1;
    // A first cluster this mount took free is no other's.
    if (!index && MSDOS_I(i)->start_taken_here)
        return 0;
    int parent = dir_block_parent(i, cluster, index);
    if (parent < 0)
        return parent == -EIO ? parent : 0;
    const char* where;
    return named_near(i, parent, cluster, index ? 0 : fat_i_pos_read(sbi, i), &where);
}

// Why a file's link from cluster to next, not to cluster + 1, is not its
// own: it lands on a directory's first cluster (nullptr where it does not;
// *err set where that could not be told).
static const char* jumps_into_a_directory(inode* i, int cluster, int next, int index, int* err)
{
    if (next == cluster + 1 || S_ISDIR(i->i_mode))
        return nullptr;
    int dir = starts_a_directory(i, next, index);
    *err = dir < 0 ? dir : 0;
    return dir > 0 ? "it jumps to another directory's first cluster" : nullptr;
}

// Reads the first clusters that the entries of a small volume name, with
// the table's links (read_joined): every directory from the root down,
// each once, up to FAT_HEADS_MAX entries (none kept past that).
int read_heads(inode* i)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    unsigned long bytes = BITS_TO_LONGS(sbi->max_cluster) * sizeof(long);
    auto* seen = static_cast<unsigned long*>(array_alloc(bytes));
    if (!seen)
        return -ENOMEM;
    memset(seen, 0, bytes);
    start_list heads;
    int err = read_starts(i, 0, &heads);
    // The first blocks of the directories found are asked for a window at
    // a time, ahead of their reads: one request each, waited for in turn,
    // cost most of this read.
    int ahead = 0;
    for (int k = 0; !err && k < heads.nr && heads.nr <= FAT_HEADS_MAX; k++) {
        if (k == ahead) {
            blk_plug plug;
            blk_start_plug(&plug);
            for (int n = 0; ahead < heads.nr && n < FAT_HEADS_AHEAD; ahead++) {
                u32 dir = heads.starts[ahead].start;
                if (heads.starts[ahead].dir && fat_valid_cluster(sbi, (int)dir) && !test_bit(dir, seen)) {
                    fat_breadahead_look(i->i_sb, fat_clus_to_blknr(sbi, (int)dir));
                    n++;
                }
            }
            blk_finish_plug(&plug);
        }
        u32 dir = heads.starts[k].start;
        if (!heads.starts[k].dir || dir >= sbi->max_cluster || __test_and_set_bit(dir, seen))
            continue;
        err = read_starts(i, (int)dir, &heads);
    }
    array_free(seen);
    if (err == -ENOMEM)
        return err;
    if (err || heads.nr > FAT_HEADS_MAX) {
        sbi->nr_heads = 0;
        return 0;
    }
    sort_named(heads.starts, heads.nr);
    sbi->heads = heads.starts;
    sbi->nr_heads = heads.nr;
    heads.starts = nullptr;
    return 0;
}


// Forgets the first clusters read and the entries noted since (under
// joined_lock), to be read again.
void drop_heads(fat_sb_info* sbi)
{
    void* added;
    {
        spin_lock_guard guard(&sbi->heads_added_lock);
        WRITE_ONCE(sbi->heads_recording, false);
        added = sbi->heads_added;
        sbi->heads_added = nullptr;
        sbi->nr_heads_added = 0;
        sbi->heads_added_full = false;
    }
    array_free(added);
    array_free(sbi->heads);
    sbi->heads = nullptr;
    WRITE_ONCE(sbi->nr_heads, -1);
}

// Reads the first clusters (under joined_lock).  The entries written from
// the start of the read on are noted (fat_note_head) beside them: a
// directory read before one of its entries was made, renamed or given its
// first cluster does not show it, and a copy of that entry elsewhere would
// seem the only one.
int read_heads_noting(inode* i)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    void* added = array_alloc(FAT_HEADS_ADDED_MAX * sizeof(named_start));
    if (!added)
        return -ENOMEM;
    {
        spin_lock_guard guard(&sbi->heads_added_lock);
        sbi->heads_added = added;
        sbi->nr_heads_added = 0;
        sbi->heads_added_full = false;
        WRITE_ONCE(sbi->heads_recording, true);
    }
    smp_mb();   // noted from here on, or found by the read
    WRITE_ONCE(sbi->heads_were_read, true);
    int err = read_heads(i);
    if (err || sbi->nr_heads <= 0) {
        int nr = err ? -1 : sbi->nr_heads;
        drop_heads(sbi);
        sbi->nr_heads = nr;
    }
    return err;
}

// Whether the first clusters that the entries of the volume name are
// known: 1 on a small volume once read_heads read them all, else 0 (or an
// error), with joined_lock held (and left held) for a look at them.  They
// are read only when a removal first needs them (`read`), and again once
// more entries were noted since than are kept.  A chain's check takes
// them only `with_links`, the table's read with them.
int heads_held(inode* i, bool read, bool with_links)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    mutex_lock(&sbi->joined_lock);
    if (READ_ONCE(sbi->heads_added_full) && sbi->nr_heads > 0)
        drop_heads(sbi);
    if (!table_read_whole(i->i_sb) || (with_links && (sbi->nr_joined < 0 || !sbi->links)) ||
        (sbi->nr_heads < 0 && !read && !sbi->heads_were_read))
        return 0;
    if (sbi->nr_heads < 0) {
        int err = read_heads_noting(i);
        if (err)
            return err;
    }
    return sbi->nr_heads > 0;
}

int heads_known(inode* i)
{
    int known = heads_held(i, true, true);
    mutex_unlock(&MSDOS_SB(i->i_sb)->joined_lock);
    return known;
}

// Whether an entry of the volume but the one at except_pos names cluster
// as its first, and still does, as the first clusters read_heads found
// and the entries noted since say.  With `read` they are read for it (a
// small volume's every directory, once per mount); else they are used only
// when a removal already read them.
int head_named(inode* i, int cluster, loff_t except_pos, bool read, bool with_links)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    if (!read && READ_ONCE(sbi->nr_heads) < 0 && !READ_ONCE(sbi->heads_were_read))
        return 0;
    int known = heads_held(i, read, with_links);
    auto scan = [&]() -> int {
        if (known <= 0)
            return known;
        auto* heads = static_cast<const named_start*>(sbi->heads);
        for (int lo = first_naming(heads, sbi->nr_heads, cluster);
             lo < sbi->nr_heads && heads[lo].start == (u32)cluster; lo++) {
            if (heads[lo].pos == except_pos)
                continue;
            int live = entry_names(i->i_sb, heads[lo].pos, cluster);
            if (live)
                return live;
        }
        // Noted entries are only added to meanwhile: joined_lock keeps
        // them from being dropped.
        int nr = READ_ONCE(sbi->nr_heads_added);
        smp_rmb();
        auto* added = static_cast<const named_start*>(sbi->heads_added);
        for (int k = 0; k < nr; k++) {
            if (added[k].start != (u32)cluster || added[k].pos == except_pos)
                continue;
            int live = entry_names(i->i_sb, added[k].pos, cluster);
            if (live)
                return live;
        }
        // A file given its first cluster whose entry does not say so yet.
        spin_lock_guard guard(&sbi->pos_hash_lock);
        fat_inode_info* fi;
        list_for_each_entry(fi, &sbi->unwritten_heads, unwritten_head)
        {
            if (fi->logical_start == cluster && !(except_pos && fi->i_pos == except_pos))
                return 1;
        }
        return 0;
    };
    int named = scan();
    mutex_unlock(&sbi->joined_lock);
    return named;
}

// Whether an entry found by read_heads, or noted since, names cluster, and
// still does.
int cluster_is_a_head(inode* i, int cluster) { return head_named(i, cluster, 0, true, true); }

// Whether an entry of the volume but the one at except_pos names start as
// its first cluster: a copy of an entry in any directory, not only near
// the original.  That needs no read of the table: a removal before it
// looks too.
int named_by_heads(inode* i, int start, loff_t except_pos, bool read)
{
    return head_named(i, start, except_pos, read, false);
}

// What makes the cluster that a chain's link from prev leads to another's,
// or nullptr: the FAT32 root's first cluster, one two links of a table
// that was read reach; where the link jumps (to a cluster other than the
// next), or with `heads` (past a file's size) on any link, one an entry of
// its small volume names as its first; and where it jumps, one that the
// table also reaches from the cluster below it.  A chain that runs on to
// the next cluster within its size needs no look at the volume's entries.
const char* link_taken(inode* i, int prev, int cluster, int* err, bool heads)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    *err = 0;
    if (is_fat32(sbi) && (u32)cluster == sbi->root_cluster)
        return "it runs into the root directory's first cluster";
    if (cluster_joined(sbi, cluster))
        return "another chain reaches a cluster of it too";
    bool jumps = cluster != prev + 1;
    int head = jumps || heads ? cluster_is_a_head(i, cluster) : 0;
    if (head) {
        *err = head < 0 ? head : 0;
        return head < 0 ? "the volume's entries cannot be read" : "it runs into a cluster an entry names as its first";
    }
    if (!jumps || !fat_valid_cluster(sbi, cluster - 1))
        return nullptr;
    fat_entry_scope fatent;
    int below = fat_ent_read(i, &fatent, cluster - 1);
    if (below < 0) {
        *err = below;
        return "its chain cannot be followed";
    }
    return below == cluster ? "it jumps to a cluster that another chain reaches from the cluster below it" : nullptr;
}

// What is wrong with dir as the owner of its chain's first cluster, or
// nullptr: its first block must start with "." naming that cluster and
// ".." naming the directory its own entry is in, no other directory inode
// may start there, and no other entry of that directory or of one above it
// may name the cluster.  With `heads`, on a small volume, nor an entry of
// any other directory, the first clusters of the volume's entries read for
// it; without (a look-up before any removal), only once they were read.
const char* not_own_first_cluster(inode* dir, int* err, bool heads)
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
    if (i_pos && MSDOS_I(dir)->first_block_held_at == i_pos &&
        (!MSDOS_I(dir)->held_without_heads || (!heads && READ_ONCE(sbi->nr_heads) < 0)))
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
    // A copy of its entry beside it names the same chain with the same
    // "..", and so does one below whose ".." was changed to agree.
    const char* where = nullptr;
    int named = named_near(dir, parent, MSDOS_I(dir)->start_cluster, i_pos, &where);
    if (!named) {
        named = named_by_heads(dir, MSDOS_I(dir)->start_cluster, i_pos, heads);
        where = "an entry of another directory names its first cluster";
    }
    if (named) {
        *err = named < 0 ? named : 0;
        return named < 0 ? "the entries near it cannot be read" : where;
    }
    MSDOS_I(dir)->first_block_held_at = i_pos;
    MSDOS_I(dir)->held_without_heads = table_read_whole(sb) && READ_ONCE(sbi->nr_heads) < 0;
    return nullptr;
}

// What a look at one cluster of a directory found.
struct dir_cluster {
    bool dot = false;      // its first entry is a "."
    bool odd = false;      // a block of it holds no directory entries
    bool ends = false;     // it holds a never-used entry
    bool held = false;     // an entry in front of its first never-used one
    bool any = false;      // anything but never-used entries
};

int look_at_cluster(inode* dir, int cluster, dir_cluster* dc)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    sector_t first = fat_clus_to_blknr(sbi, cluster);
    for (int b = 0; b < sbi->sectors_per_cluster; b++) {
        bh_ref bh(fat_bread(sb, first + b, dir));
        if (!bh.get())
            return -EIO;
        auto* de = reinterpret_cast<const fat_dir_entry*>(bh.get()->b_data);
        if (!b)
            dc->dot = !memcmp(de[0].name, MSDOS_DOT, MSDOS_NAME);
        dc->odd |= fat_dir_block_odd(bh.get(), sbi->dir_per_block) >= 0;
        for (int k = 0; k < sbi->dir_per_block; k++) {
            bool never_used = !de[k].name[0];
            dc->any |= !never_used;
            dc->held |= !never_used && !dc->ends;
            dc->ends |= never_used;
        }
    }
    return 0;
}

// What is wrong with dir's chain past its first cluster, up to the one of
// index `last`, or nullptr; *own: how many clusters from the first hold an
// entry in front of the directory's first never-used one (the clusters its
// own growth made).  A cluster past the first is no other's: no other
// chain reaches it (link_taken), it does not start with "." nor is the
// FAT32 root's, it holds directory entries, and none but never-used ones
// once an earlier cluster held a never-used one, the directory's end: a
// directory only grows to take an entry.  The clusters found full are not
// looked at again while the chain starts where it did.
const char* chain_not_own(inode* dir, int last, int* own, int* err)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    fat_inode_info* fi = MSDOS_I(dir);
    int start = fi->start_cluster;
    int index = fi->chain_held_start == start ? min(fi->chain_held, last + 1) : 0;
    int prev = -1, cluster = start;
    *err = 0;
    *own = index;
    if (index > last)
        return nullptr;
    if (index) {
        int fclus, dclus;
        *err = fat_get_cluster(dir, index - 1, &fclus, &dclus);
        if (*err < 0)
            return "its chain cannot be followed";
        prev = dclus;
    }
    bool ended = false;
    fat_entry_scope fatent;
    for (; index <= last; index++) {
        if (prev >= 0) {
            cluster = fat_ent_read(dir, &fatent, prev);
            if (cluster < 0) {
                *err = cluster;
                return "its chain cannot be followed";
            }
            if (!fat_valid_cluster(sbi, cluster))
                return "its chain ends before its size";
            const char* why = link_taken(dir, prev, cluster, err, false);
            if (why)
                return why;
        }
        dir_cluster dc;
        *err = look_at_cluster(dir, cluster, &dc);
        if (*err)
            return "a block of its chain cannot be read";
        if (prev >= 0) {
            if (dc.dot)
                return "it runs into another directory's first cluster";
            if (dc.odd)
                return "it runs into another file's data";
            if (ended && dc.any)
                return "it runs on past its last entry into another's entries";
        }
        if (!ended && dc.held)
            *own = index + 1;
        ended |= dc.ends;
        if (!ended && fi->chain_held_start == start && fi->chain_held == index) {
            fi->chain_held = index + 1;
        } else if (!ended && !index) {
            fi->chain_held_start = start;
            fi->chain_held = 1;
        }
        prev = cluster;
    }
    return nullptr;
}

// Why a directory's last cluster may not go with it: the table holds the
// bad-cluster mark where its chain's end should be (a walk stops there as
// at an end), and freeing it would give a bad cluster to the next file.
const char* ends_on_bad_mark(inode* dir, int* err)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    int fclus, dclus;
    fat_entry_scope fatent;
    *err = fat_get_cluster(dir, (int)((dir->i_size - 1) >> sbi->cluster_bits), &fclus, &dclus);
    if (*err == FAT_ENT_EOF)
        *err = 0;
    else if (!*err)
        *err = fat_ent_read_marked(dir, &fatent, dclus);
    if (*err == FAT_ENT_BAD) {
        *err = 0;
        return "its last cluster is marked bad";
    }
    if (*err < 0)
        return "its chain cannot be followed";
    *err = 0;
    return nullptr;
}

}  // namespace

extern "C" void fat_commit_before_refusal(super_block* sb)
{
    if (MSDOS_SB(sb)->options.errors == FAT_ERRORS_RO && !(sb->s_flags & MS_RDONLY))
        (void)fat_commit_frees(sb, false);
}

extern "C" int fat_dir_holds(inode* dir, loff_t end)
{
    super_block* sb = dir->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    WRITE_ONCE(sbi->removal_asked, true);
    int err;
    const char* why = not_own_first_cluster(dir, &err, true);
    // Only clusters past the first can be another's: the first holds the
    // directory's own "." entry.
    bool chain = !(!is_fat32(sbi) && dir->i_ino == MSDOS_ROOT_INO);
    if (!why && chain && end > (loff_t)sbi->cluster_size) {
        err = read_joined(sb);
        // No memory for the table's read says nothing about the volume.
        if (err == -ENOMEM)
            return err;
        int own;
        why = err ? "the table cannot be read" : chain_not_own(dir, (int)((end - 1) >> sbi->cluster_bits), &own, &err);
        if (!why && end >= dir->i_size)
            MSDOS_I(dir)->own_clusters = own;
    } else if (!why && chain && end >= dir->i_size) {
        MSDOS_I(dir)->own_clusters = 1;
    }
    // A directory checked to its end may be freed whole.
    if (!why && chain && end >= dir->i_size && dir->i_size > 0 && dir->i_ino != MSDOS_ROOT_INO)
        why = ends_on_bad_mark(dir, &err);
    if (!why)
        return 0;
    // No memory for a read says nothing about the volume, and a block the
    // check could not read shows no damage: the removal is refused, the
    // volume not marked for it.
    if (err == -ENOMEM)
        return err;
    if (err) {
        fat_msg(sb, KERN_ERR, "the directory of i_pos %lld cannot be checked (%s, %d): nothing is removed there",
                MSDOS_I(dir)->i_pos, why, err);
        return err;
    }
    fat_commit_before_refusal(sb);
    fat_fs_error_inode(dir, FAT_FAULT_SHARED,
                       "%s: the directory of i_pos %lld does not hold its clusters alone (%s): nothing is removed "
                       "there",
                       __func__, MSDOS_I(dir)->i_pos, why);
    return -EIO;
}

extern "C" int fat_dir_reached_through(inode* dir)
{
    if (dir->i_ino == MSDOS_ROOT_INO)
        return 0;
    int err;
    // The first clusters of the volume's entries are read for a look-up
    // only once a removal was checked, as before the table was read from
    // the mount on: most mounts see no removal.
    const char* why = not_own_first_cluster(dir, &err, READ_ONCE(MSDOS_SB(dir->i_sb)->removal_asked));
    if (!why)
        return 0;
    // A block it could not read (of dir, its parent or a directory above)
    // shows no copy: the look-up goes on, as a search goes on past such a
    // block; a removal there still refuses.
    if (err)
        return err == -ENOMEM ? err : 0;
    fat_commit_before_refusal(dir->i_sb);
    fat_fs_error_inode(dir, FAT_FAULT_SHARED,
                       "%s: the directory of i_pos %lld does not hold its first cluster alone (%s): no directory "
                       "is reached through it",
                       __func__, MSDOS_I(dir)->i_pos, why);
    return -EIO;
}

extern "C" bool fat_joined_from_below(inode* dir, int prev, int cluster)
{
    if (cluster == prev + 1 || !fat_valid_cluster(MSDOS_SB(dir->i_sb), cluster - 1))
        return false;
    fat_entry_scope fatent;
    return fat_ent_read(dir, &fatent, cluster - 1) == cluster;
}

extern "C" void fat_note_head(super_block* sb, int start, loff_t i_pos, bool dir)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    smp_mb();   // the entry written before the look (read_heads_noting)
    if (!start || !READ_ONCE(sbi->heads_recording))
        return;
    spin_lock_guard guard(&sbi->heads_added_lock);
    auto* added = static_cast<named_start*>(sbi->heads_added);
    if (!added)
        return;
    if (sbi->nr_heads_added == FAT_HEADS_ADDED_MAX) {
        WRITE_ONCE(sbi->heads_added_full, true);
        return;
    }
    added[sbi->nr_heads_added] = {(u32)start, dir, i_pos};
    smp_wmb();
    WRITE_ONCE(sbi->nr_heads_added, sbi->nr_heads_added + 1);
}

extern "C" void fat_init_joined(fat_sb_info* sbi)
{
    sbi->nr_joined = -1;
    sbi->heads = nullptr;
    sbi->nr_heads = -1;
    spin_lock_init(&sbi->heads_added_lock);
    sbi->heads_added = nullptr;
    sbi->nr_heads_added = 0;
    sbi->heads_added_full = false;
    sbi->heads_recording = false;
    sbi->removal_asked = false;
    sbi->heads_were_read = false;
    mutex_init(&sbi->joined_lock);
    mutex_init(&sbi->starts_lock);
    for (auto& c : sbi->starts_cache)
        c = {-1, 0, nullptr, 0, 0};
    sbi->starts_clock = 0;
}

extern "C" void fat_start_joined(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if ((sb->s_flags & MS_RDONLY) || !table_read_whole(sb))
        return;
    sbi->joined_sb = sb;
    INIT_WORK(&sbi->joined_work, [](work_struct* w) {
        fat_sb_info* owner = container_of(w, fat_sb_info, joined_work);
        // What it cannot read, the first removal reads again and reports.
        (void)read_joined(owner->joined_sb);
    });
    // On this CPU: run on the other one, its reads of the table went in
    // front of those of the look-ups right after the mount.
    queue_work(system_long_wq, &sbi->joined_work);
}

extern "C" void fat_stop_joined(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (sbi->joined_sb)
        cancel_work_sync(&sbi->joined_work);
}

extern "C" void fat_drop_joined(fat_sb_info* sbi)
{
    drop_heads(sbi);
    sbi->heads_were_read = false;
    kfree(sbi->joined);
    sbi->joined = nullptr;
    array_free(sbi->links);
    sbi->links = nullptr;
    sbi->nr_links = 0;
    sbi->nr_joined = -1;
    for (auto& c : sbi->starts_cache) {
        array_free(c.starts);
        c = {-1, 0, nullptr, 0, 0};
    }
}

// Whether a file's first cluster is another's too: *why says how, or
// stays null; a negative error when that cannot be told.
static int head_shared(inode* i, int cluster, const char** why, bool look)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    int reached = cluster_reached(i, cluster);
    if (!reached && !S_ISDIR(i->i_mode)) {
        if (look)
            reached = 2 * starts_a_directory(i, cluster, 0);
        else if ((is_fat32(sbi) && (u32)cluster == sbi->root_cluster) || dir_inode_starts_at(sbi, cluster))
            reached = 2;
    }
    if (reached < 0)
        return reached;
    if (reached)
        *why = reached == 1 ? "the table leads to its first cluster from another chain"
                            : "its first cluster is a directory's";
    return 0;
}

static const char* chain_owner(const inode* i) { return S_ISDIR(i->i_mode) ? "directory's" : "file's"; }

// Says what fat_chain_own found: damage as the volume's error, a chain that
// only runs on past its size as a warning.  The entry is gone by then
// (i_pos 0): the chain's first cluster names it.
extern "C" void fat_chain_say(inode* i, const fat_chain_verdict* v)
{
    super_block* sb = i->i_sb;
    if (v->why) {
        fat_commit_before_refusal(sb);
        fat_fs_error_inode(i, FAT_FAULT_SHARED,
                           "fat_chain_own: the chain from cluster %d is not the %s alone (%s): %d of its clusters are "
                           "freed, the rest left as it is",
                           v->head, chain_owner(i), v->why, v->freed);
    } else if (v->past && v->kept) {
        fat_msg(sb, KERN_WARNING,
                "the chain from cluster %d runs on past the %s size (%s): %d of its clusters are freed, the rest "
                "left allocated for the checker",
                v->head, chain_owner(i), v->past, v->freed);
    } else if (v->past) {
        fat_msg(sb, KERN_WARNING,
                "the chain from cluster %d runs on past the %s size (%s): all %d of its clusters are freed", v->head,
                chain_owner(i), v->past, v->freed);
    }
}

extern "C" int fat_chain_own(inode* i, int prev, int cluster, int index, int own, fat_chain_verdict* v)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    WRITE_ONCE(sbi->removal_asked, true);
    *v = {0, nullptr, nullptr, 0, index ? MSDOS_I(i)->start_cluster : cluster};
    // Checked before anything reads the table there: a read of an entry
    // the table does not have is an error of its own, which would leave
    // the frees waiting behind a read-only switch.
    if (!index && !fat_valid_cluster(sbi, cluster)) {
        v->why = "its first cluster is none of the volume's";
        return 0;
    }
    int err = read_joined(sb);
    if (err) {
        fat_msg(sb, KERN_WARNING, "unable to read the table for the chain from cluster %d (%d): it stays allocated",
                v->head, err);
        return err;
    }
    const char* why = nullptr;
    if (index)
        why = link_taken(i, prev, cluster, &err, index >= own);
    else
        err = head_shared(i, cluster, &why, false);
    if (err)
        return err;
    // A file's first block is read for a "." only when its chain is not as
    // its size says, or meets another's: a copy of a directory's entry
    // made a file names the directory's chain, whose length its size
    // would have to match.
    auto finish = [&](const char* reason, const char* past, int freed) -> int {
        if (freed && !index && !S_ISDIR(i->i_mode)) {
            int dir = starts_a_directory(i, v->head, 0);
            if (dir < 0)
                return dir;
            if (dir) {
                reason = "its first cluster is a directory's";
                past = nullptr;
                freed = 0;
            }
        }
        v->why = reason;
        v->past = past;
        v->freed = freed;
        return 0;
    };
    if (why)
        return finish(why, nullptr, 0);
    int first = cluster;
    fat_entry_scope fatent;
    // count: the clusters walked within the size, `cluster` the last.
    int run = 0, count = 0;
    if (index < own) {
        for (count = 1;; count++) {
            int next = fat_ent_read_marked(i, &fatent, cluster);
            if (next < 0)
                return next;
            if (index + count == own) {
                if (next == FAT_ENT_EOF) {
                    v->freed = count;
                    return 0;
                }
                // The table marks the cluster where its size ends bad: the
                // next file would be given it.
                if (next == FAT_ENT_BAD)
                    return finish("its last cluster is marked bad", nullptr, count - 1);
                break;
            }
            if (!run && next != cluster + 1)
                run = count;
            // A chain that ends early may have run into a shorter one: no
            // cluster of it is known to be the file's.
            if (!fat_valid_cluster(sbi, next))
                return finish("it ends before its size does: none of it is known to be its own", nullptr, 0);
            why = link_taken(i, cluster, next, &err, false);
            if (!why && !err)
                why = jumps_into_a_directory(i, cluster, next, index + count, &err);
            if (err)
                return err;
            if (why)
                return finish(why, nullptr, count);
            cluster = next;
        }
    }
    // It runs on past its size: a power cut between the table's write and
    // the entry's leaves that, and so does a damaged link.  Where the
    // volume's first clusters are not known, only the clusters in front of
    // the first jump are known to be the file's (a damaged link most likely
    // jumps); the rest stays allocated.
    int known = heads_known(i);
    if (known < 0)
        return known;
    if (!known) {
        v->kept = -1;
        return finish(nullptr, "the volume's first clusters are not read", run ? run : count);
    }
    // Where they are, every link is checked, within the size too: the
    // whole chain is the file's when none leads to another's.
    if (index && index < own) {
        int head = cluster_is_a_head(i, first);
        if (head < 0)
            return head;
        if (head)
            return finish("it runs into a cluster an entry names as its first", nullptr, 0);
    }
    cluster = first;
    for (int total = 1;; total++) {
        if ((u32)total > sbi->max_cluster)
            return finish("its chain loops", nullptr, count);
        // A bad mark past the size ends it as a broken chain does.
        int next = fat_ent_read_marked(i, &fatent, cluster);
        if (next < 0)
            return next;
        if (next == FAT_ENT_EOF)
            return finish(nullptr, "nothing of another's in it", total);
        if (!fat_valid_cluster(sbi, next)) {
            v->kept = -1;
            return finish(nullptr, "what runs on past it ends in a broken chain", count);
        }
        why = link_taken(i, cluster, next, &err, true);
        if (!why && !err && total >= count)
            why = jumps_into_a_directory(i, cluster, next, index + total, &err);
        if (err)
            return err;
        if (why)
            return finish(why, nullptr, min(total, count));
        cluster = next;
    }
}

extern "C" int fat_chain_removable(inode* i)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int start = MSDOS_I(i)->start_cluster;
    if (!S_ISDIR(i->i_mode) && !start && i->i_size) {
        fat_commit_before_refusal(sb);
        fat_fs_error_inode(i, FAT_FAULT_BEYOND_EOF,
                           "%s: the file of i_pos %lld has %lld bytes and no cluster: it is not removed", __func__,
                           MSDOS_I(i)->i_pos, i->i_size);
        return -EIO;
    }
    if (S_ISDIR(i->i_mode) || !start || MSDOS_I(i)->start_taken_here)
        return 0;
    fat_chain_verdict v;
    int err = fat_chain_own(i, -1, start, 0, (int)(i->i_blocks >> (sbi->cluster_bits - 9)), &v);
    if (err || !v.why)
        return err;
    fat_commit_before_refusal(sb);
    fat_fs_error_inode(i, FAT_FAULT_SHARED,
                       "%s: the chain from cluster %d (i_pos %lld) is not the file's alone (%s): the file is not "
                       "removed",
                       __func__, start, MSDOS_I(i)->i_pos, v.why);
    return -EIO;
}

extern "C" int fat_chain_kept_alone(inode* i, int kept)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    WRITE_ONCE(sbi->removal_asked, true);
    int cluster = MSDOS_I(i)->start_cluster;
    const char* why = fat_valid_cluster(sbi, cluster) ? nullptr : "its first cluster is none of the volume's";
    int err = why ? 0 : read_joined(sb);
    if (err)
        return err;
    if (!why)
        err = head_shared(i, cluster, &why, true);
    if (err)
        return err;
    fat_entry_scope fatent;
    for (int index = 1; !why && index < kept; index++) {
        int next = fat_ent_read(i, &fatent, cluster);
        if (next < 0)
            return next;
        if (!fat_valid_cluster(sbi, next))
            return 0;
        why = link_taken(i, cluster, next, &err, false);
        if (!why && !err && next != cluster + 1) {
            int dir = starts_a_directory(i, next, index);
            err = dir < 0 ? dir : 0;
            why = dir > 0 ? "it jumps to another directory's first cluster" : nullptr;
        }
        if (err)
            return err;
        cluster = next;
    }
    if (!why)
        return 0;
    fat_commit_before_refusal(sb);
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

extern "C" loff_t fat_entry_offset(inode* dir, loff_t i_pos)
{
    fat_sb_info* sbi = MSDOS_SB(dir->i_sb);
    sector_t blocknr = (sector_t)(i_pos >> sbi->dir_per_block_bits);
    int start = dir->i_ino == MSDOS_ROOT_INO ? 0 : MSDOS_I(dir)->start_cluster;
    int index = chain_index_of(dir, start, blocknr);
    if (index < 0)
        return index;
    sector_t in = !start && !is_fat32(sbi) ? blocknr - sbi->root_dir_start
                                           : (blocknr - sbi->data_start) % sbi->sectors_per_cluster;
    return ((loff_t)index << sbi->cluster_bits) + ((loff_t)in << dir->i_sb->s_blocksize_bits) +
           (loff_t)(i_pos & (sbi->dir_per_block - 1)) * (loff_t)sizeof(fat_dir_entry);
}

extern "C" int fat_head_named_elsewhere(inode* dir, inode* i, loff_t i_pos)
{
    int start = MSDOS_I(i)->start_cluster;
    if (S_ISDIR(i->i_mode) || !start || MSDOS_I(i)->start_taken_here)
        return 0;
    const char* where = nullptr;
    int named = named_near(i, dir->i_ino == MSDOS_ROOT_INO ? 0 : MSDOS_I(dir)->start_cluster, start,
                           i_pos, &where);
    if (!named) {
        named = named_by_heads(i, start, i_pos, false);
        where = "an entry of another directory names its first cluster";
    }
    if (!named)
        return 0;
    if (named < 0) {
        // Not known to be the file's alone: nothing of it goes.
        if (named != -ENOMEM)
            fat_msg(i->i_sb, KERN_WARNING,
                    "the entries near the file at cluster %d (i_pos %lld) cannot be read (%d): it is not removed or cut",
                    start, i_pos, named);
        return named;
    }
    fat_commit_before_refusal(i->i_sb);
    fat_fs_error_inode(i, FAT_FAULT_SHARED,
                       "%s: the chain from cluster %d (i_pos %lld) is not the file's alone (%s): none of it is freed or "
                       "cut",
                       __func__, start, i_pos, where);
    return 1;
}
