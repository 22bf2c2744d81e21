// The extent status cache of one inode: runs inserted next to each other
// merge only when their status and physical blocks continue each other, an
// insertion over part of a run splits it, removals cut runs, only runs
// that can be read again from disk count for reclaim, and a lookup beside
// a page drop on the other CPU leaves no mark the drop removed.
#include <asm/atomic.h>
#include <asm/processor.h>
#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/rbtree.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#include "../../../fs/ext4/ext4.h"
#include "../../../fs/ext4/extents_status.h"
#include "../other_cpu.h"

namespace {

constexpr ext4_fsblk_t W = EXTENT_STATUS_WRITTEN, U = EXTENT_STATUS_UNWRITTEN, D = EXTENT_STATUS_DELAYED,
                       H = EXTENT_STATUS_HOLE;

struct op {
    char kind;  // 'i' insert, 'r' remove
    ext4_lblk_t lblk, len;
    ext4_fsblk_t pblk, status;
};

struct es_case {
    const char* what;
    op ops[4];
    const char* tree;  // the runs afterwards: lblk-last, status letter, physical block
    unsigned lru_nr;   // runs that are not delayed
};

const es_case cases[] = {
    {"physically contiguous written runs merge",
     {{'i', 10, 10, 100, W}, {'i', 20, 10, 110, W}}, "10-29W100", 1},
    {"a physical gap keeps two runs", {{'i', 10, 10, 100, W}, {'i', 20, 10, 120, W}}, "10-19W100 20-29W120", 2},
    {"merging in front", {{'i', 20, 10, 110, W}, {'i', 10, 10, 100, W}}, "10-29W100", 1},
    {"delayed inside written splits it",
     {{'i', 10, 10, 100, W}, {'i', 15, 2, 0, D}}, "10-14W100 15-16D0 17-19W107", 2},
    {"different status never merges", {{'i', 10, 10, 0, D}, {'i', 20, 10, 110, U}}, "10-19D0 20-29U110", 1},
    {"delayed runs merge", {{'i', 10, 10, 0, D}, {'i', 20, 5, 0, D}}, "10-24D0", 0},
    {"unwritten runs merge like written ones",
     {{'i', 0, 4, 50, U}, {'i', 4, 4, 54, U}, {'i', 8, 1, 0, H}}, "0-7U50 8-8H0", 2},
    {"removing the middle cuts a run",
     {{'i', 10, 20, 100, W}, {'r', 15, 5, 0, 0}}, "10-14W100 20-29W110", 2},
    {"removing everything", {{'i', 10, 20, 100, W}, {'i', 40, 2, 0, D}, {'r', 0, 0xFFFFFFFF, 0, 0}}, "", 0},
    {"an insertion replaces what it covers",
     {{'i', 0, 10, 100, W}, {'i', 20, 10, 300, W}, {'i', 5, 20, 0, D}}, "0-4W100 5-24D0 25-29W305", 2},
};

// Sets up a superblock and inode just far enough for the cache.
struct [[nodiscard]] es_fixture {
    super_block sb{};
    ext4_incore_super sbi{};
    ext4_incore_inode ei{};

    es_fixture()
    {
        sb.s_fs_info = &sbi;
        percpu_counter_init(&sbi.s_extent_cache_cnt, 0);
        INIT_LIST_HEAD(&sbi.s_es_lru);
        spin_lock_init(&sbi.s_es_lru_lock);
        ext4_es_init_tree(&ei.i_es_tree);
        rwlock_init(&ei.i_es_lock);
        INIT_LIST_HEAD(&ei.i_es_lru);
        ei.vfs_inode.i_sb = &sb;
    }
    ~es_fixture()
    {
        ext4_es_remove_extent(&ei.vfs_inode, 0, 0xFFFFFFFF);
        ext4_es_lru_del(&ei.vfs_inode);
        percpu_counter_destroy(&sbi.s_extent_cache_cnt);
    }

    const char* tree()
    {
        static char text[256];
        int n = 0;
        text[0] = 0;
        for (rb_node* p = rb_first(&ei.i_es_tree.root); p; p = rb_next(p)) {
            auto* es = container_of(p, extent_status, rb_node);
            char s = ext4_es_is_written(es) ? 'W' : ext4_es_is_unwritten(es) ? 'U' : ext4_es_is_delayed(es) ? 'D' : 'H';
            n += snprintf(text + n, sizeof text - n, "%s%u-%u%c%llu", n ? " " : "", es->es_lblk,
                          es->es_lblk + es->es_len - 1, s, (unsigned long long)ext4_es_pblock(es));
        }
        return text;
    }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_es, insert_merge_split_remove)
{
    for (const es_case& c : cases) {
        es_fixture f;
        for (const op& o : c.ops) {
            if (!o.kind)
                break;
            int err = o.kind == 'i' ? ext4_es_insert_extent(&f.ei.vfs_inode, o.lblk, o.len, o.pblk, o.status)
                                    : ext4_es_remove_extent(&f.ei.vfs_inode, o.lblk, o.len);
            KEXPECT_EQ(err, 0);
        }
        if (strcmp(f.tree(), c.tree) != 0)
            printk("ext4_es: %s\n", c.what);
        KEXPECT_STREQ(f.tree(), c.tree);
        KEXPECT_EQ(f.ei.i_es_lru_nr, c.lru_nr);
        KEXPECT_EQ(percpu_counter_sum(&f.sbi.s_extent_cache_cnt), (s64)c.lru_nr);
    }
}

KTEST_STAGE(KTEST_LATE, ext4_es, lookups)
{
    es_fixture f;
    inode* i = &f.ei.vfs_inode;
    KEXPECT_EQ(ext4_es_insert_extent(i, 10, 10, 100, W), 0);
    KEXPECT_EQ(ext4_es_insert_extent(i, 30, 5, 0, D), 0);
    KEXPECT_EQ(ext4_es_insert_extent(i, 50, 5, 0, D), 0);

    extent_status es;
    // A lookup answers the whole run holding the block; a block in no run
    // finds nothing.
    KEXPECT_EQ(ext4_es_lookup_extent(i, 15, &es), 1);
    KEXPECT_EQ(es.es_lblk, 10u);
    KEXPECT_EQ(es.es_len, 10u);
    KEXPECT_EQ(ext4_es_pblock(&es), 100ull);
    KEXPECT_TRUE(ext4_es_is_written(&es));
    KEXPECT_EQ(ext4_es_lookup_extent(i, 25, &es), 0);

    // The first delayed run at or after a block; none after the last.
    struct { ext4_lblk_t from, lblk, len; } delayed[] = {{0, 30, 5}, {32, 30, 5}, {35, 50, 5}, {54, 50, 5}, {55, 0, 0}};
    for (auto& d : delayed) {
        ext4_es_find_delayed_extent(i, d.from, &es);
        KEXPECT_EQ(es.es_len, d.len);
        if (d.len)
            KEXPECT_EQ(es.es_lblk, d.lblk);
    }
}

// A lookup caching a mapping over a delayed block keeps its mark, while a
// page drop on the other CPU removes it (giving back its reservation): in
// whichever order the two come, the block ends unmarked.  The drop comes a
// little later in each round, to meet every step of the lookup.
KTEST_STAGE(KTEST_LATE, ext4_es, lookup_brings_back_no_dropped_mark)
{
    constexpr int ROUNDS = 600;
    KASSERT_TRUE(cpu_online(1));
    es_fixture f;
    inode* i = &f.ei.vfs_inode;
    atomic_t started = ATOMIC_INIT(0), dropped = ATOMIC_INIT(0);
    int revived = 0;
    {
        other_cpu dropper(
            [&](const bool& stop) {
                for (int round = 1; round <= ROUNDS; round++) {
                    while (atomic_read(&started) != round)
                        if (READ_ONCE(stop))
                            return;
                    for (int k = 0; k < round % 40; k++)
                        cpu_relax();
                    ext4_es_remove_extent(i, 5, 1);
                    atomic_set(&dropped, round);
                }
            },
            "es-drop");
        KASSERT_TRUE(dropper.started());
        for (int round = 1; round <= ROUNDS; round++) {
            ext4_es_remove_extent(i, 0, 0xFFFFFFFF);
            KASSERT_EQ(ext4_es_insert_extent(i, 5, 1, 0, D), 0);
            atomic_set(&started, round);
            KASSERT_EQ(ext4_es_insert_keep_delayed(i, 0, 16, 100, U), 0);
            while (atomic_read(&dropped) != round)
                cpu_relax();
            extent_status es;
            if (ext4_es_lookup_extent(i, 5, &es) && ext4_es_is_delayed(&es))
                revived++;
        }
    }
    KEXPECT_EQ(revived, 0);
}
