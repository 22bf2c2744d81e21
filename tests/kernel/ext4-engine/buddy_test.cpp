// The allocator's buddy data of one group held in memory: building it from
// a bitmap, finding free extents, taking extents out and giving clusters
// back; after every change the buddy kept up to date must equal one built
// again from the bitmap alone.
#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/cpp.h>

#include "../../../fs/ext4/mballoc_internal.h"

namespace {

// Group 0 is the group under test; group 1 only holds the record of the
// buddy rebuilt for comparison.
struct [[nodiscard]] buddy_fixture {
    super_block sb{};
    ext4_incore_super sbi{};
    ext4_disk_super es{};
    ext4_groupinfo* table[2]{};
    ext4_groupinfo** top[1]{table};
    unsigned short offsets[20]{};
    unsigned maxs[20]{};
    char* bitmap = nullptr;
    char* buddy = nullptr;
    char* ref_buddy = nullptr;
    ext4_loaded_buddy e4b{};
    int bits;
    int clusters;

    explicit buddy_fixture(int blkbits) : bits(blkbits), clusters(8 << blkbits)
    {
        int bs = 1 << bits;
        sb.s_blocksize_bits = (unsigned char)bits;
        sb.s_blocksize = (unsigned long)bs;
        sb.s_fs_info = &sbi;
        sbi.s_es = &es;
        es.s_first_data_block = cpu_to_le32(bits == 10 ? 1 : 0);
        sbi.s_blocks_per_group = sbi.s_clusters_per_group = (unsigned long)clusters;
        sbi.s_cluster_ratio = 1;
        spin_lock_init(&sbi.s_bal_lock);
        sbi.s_group_info = top;
        sbi.s_desc_per_block = 2;
        sbi.s_desc_per_block_bits = 1;

        // The layout the mount computes.
        maxs[0] = (unsigned)bs << 3;
        unsigned offset = 0;
        for (int k = 1; k <= bits + 1; k++) {
            offsets[k] = (unsigned short)offset;
            maxs[k] = (unsigned)(bs << 2) >> (k - 1);
            offset += (unsigned)bs >> k;
        }
        sbi.s_mb_offsets = offsets;
        sbi.s_mb_maxs = maxs;

        size_t rec = offsetof(ext4_groupinfo, bb_counters) + sizeof(ext4_grpblk_t) * (bits + 2);
        for (auto*& g : table)
            g = static_cast<ext4_groupinfo*>(kzalloc(rec, GFP_KERNEL));
        bitmap = static_cast<char*>(kmalloc(bs, GFP_KERNEL));
        buddy = static_cast<char*>(kmalloc(bs, GFP_KERNEL));
        ref_buddy = static_cast<char*>(kmalloc(bs, GFP_KERNEL));
        e4b.bd_bitmap = bitmap;
        e4b.bd_buddy = buddy;
        e4b.bd_info = table[0];
        e4b.bd_sb = &sb;
        e4b.bd_blkbits = (u16)bits;
        e4b.bd_group = 0;
    }
    ~buddy_fixture()
    {
        for (auto* g : table)
            kfree(g);
        kfree(bitmap);
        kfree(buddy);
        kfree(ref_buddy);
    }

    int free_in_bitmap()
    {
        int n = 0;
        for (int c = 0; c < clusters; c++)
            n += !mb_test_bit(c, bitmap);
        return n;
    }

    // Builds a buddy from the bitmap as the page-cache fill does.
    void generate(ext4_group_t group, char* into)
    {
        ext4_groupinfo* g = table[group];
        g->bb_free = free_in_bitmap();
        g->bb_fragments = 0;
        memset(g->bb_counters, 0, sizeof(ext4_grpblk_t) * (bits + 2));
        memset(into, 0xff, 1u << bits);
        ext4_mb_generate_buddy(&sb, into, bitmap, group);
    }

    // Starts from a bitmap with the given used runs.
    void load(std::initializer_list<int> used_runs)
    {
        memset(bitmap, 0, 1u << bits);
        for (const int* p = used_runs.begin(); p != used_runs.end(); p += 2)
            ext4_set_bits(bitmap, p[0], p[1]);
        set_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &table[0]->bb_state);
        generate(0, buddy);
    }

    // The kept-up-to-date buddy against a fresh one; names the first
    // difference.
    bool consistent(const char* after)
    {
        generate(1, ref_buddy);
        ext4_groupinfo *a = table[0], *b = table[1];
        const char* what = nullptr;
        if (a->bb_free != b->bb_free)
            what = "free count";
        else if (a->bb_fragments != b->bb_fragments)
            what = "fragments";
        else if (a->bb_largest_free_order != b->bb_largest_free_order)
            what = "largest order";
        else if (memcmp(a->bb_counters, b->bb_counters, sizeof(ext4_grpblk_t) * (bits + 2)) != 0)
            what = "counters";
        for (int k = 1; !what && k <= bits + 1; k++)
            for (unsigned i = 0; i < maxs[k]; i++)
                if (mb_test_bit((int)i, buddy + offsets[k]) != mb_test_bit((int)i, ref_buddy + offsets[k])) {
                    what = "buddy bits";
                    break;
                }
        if (what)
            printk("buddy: %s differ after %s\n", what, after);
        return !what;
    }

    int take(int start, int len)
    {
        ext4_group_extent ex{0, start, 0, len};
        return mb_mark_used(&e4b, &ex);
    }
};

// The fixture is too large for a kernel stack.
struct [[nodiscard]] heap_fixture {
    buddy_fixture* p;
    explicit heap_fixture(int bits) : p(new (kzalloc(sizeof(buddy_fixture), GFP_KERNEL)) buddy_fixture(bits)) {}
    ~heap_fixture()
    {
        p->~buddy_fixture();
        kfree(p);
    }
    buddy_fixture* operator->() { return p; }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_buddy, generation)
{
    struct {
        int bits;
        bool full;
        int first_free, fragments, largest, order, count;
    } cases[] = {
        // A free group of 4 KiB blocks: four chunks of the largest order.
        {12, false, 0, 1, 13, 13, 4},
        {10, false, 0, 1, 11, 11, 4},
        // A full group.
        {12, true, 32768, 0, -1, 0, 0},
    };
    for (auto& c : cases) {
        heap_fixture f(c.bits);
        if (c.full)
            f->load({0, f->clusters});
        else
            f->load({});
        ext4_groupinfo* g = f->table[0];
        KEXPECT_EQ(g->bb_first_free, c.first_free);
        KEXPECT_EQ(g->bb_fragments, c.fragments);
        KEXPECT_EQ(g->bb_largest_free_order, c.largest);
        KEXPECT_EQ(g->bb_counters[c.order], c.count);
        int total = 0;
        for (int k = 0; k <= c.bits + 1; k++)
            total += g->bb_counters[k];
        KEXPECT_EQ(total, c.count);
        KEXPECT_FALSE(EXT4_MB_GRP_NEED_INIT(g));
    }

    // Runs split into aligned chunks: 3-12 is 3, 4-7, 8-11, 12.
    heap_fixture f(10);
    f->load({0, 3, 13, f->clusters - 13});
    ext4_groupinfo* g = f->table[0];
    KEXPECT_EQ(g->bb_first_free, 3);
    KEXPECT_EQ(g->bb_free, 10);
    KEXPECT_EQ(g->bb_counters[0], 2);
    KEXPECT_EQ(g->bb_counters[2], 2);
    KEXPECT_EQ(g->bb_largest_free_order, 2);
}

KTEST_STAGE(KTEST_LATE, ext4_buddy, find_extent)
{
    heap_fixture f(10);
    // Free: 5-15 and 16-39, then used from 40; 100-103 free alone.
    f->load({0, 5, 40, 60, 104, f->clusters - 104});
    struct {
        int at, needed;
        int start, len;
    } cases[] = {
        {0, 4, 0, 0},     // a used cluster: empty
        {40, 1, 0, 0},
        {9, 1, 9, 7},     // the rest of the order-3 chunk 8-15
        {8, 1, 8, 8},
        {9, 20, 9, 23},   // and the chunks that follow while more is needed
        {9, 100, 9, 31},  // up to the first used cluster
        {5, 1, 5, 1},     // a lone free cluster
        {5, 2, 5, 3},     // 5, then the order-1 chunk 6-7
        {100, 8, 100, 4},
    };
    for (auto& c : cases) {
        ext4_group_extent ex{7, 7, 7, 7};
        int got = mb_find_extent(&f->e4b, c.at, c.needed, &ex);
        KEXPECT_EQ(got, c.len);
        KEXPECT_EQ(ex.fe_len, c.len);
        KEXPECT_EQ(ex.fe_start, c.start);
        KEXPECT_EQ(ex.fe_group, 0u);
    }
}

KTEST_STAGE(KTEST_LATE, ext4_buddy, take_and_give_back)
{
    {
        // Taking 0-2 out of a free order-3 chunk 0-7 leaves 3 and 4-7.
        heap_fixture f(10);
        f->load({8, f->clusters - 8});
        ext4_groupinfo* g = f->table[0];
        KEXPECT_EQ(g->bb_counters[3], 1);
        KEXPECT_EQ(f->take(0, 3), 3 | (3 << 16));
        KEXPECT_EQ(g->bb_counters[3], 0);
        KEXPECT_EQ(g->bb_counters[2], 1);
        KEXPECT_EQ(g->bb_counters[0], 1);
        KEXPECT_EQ(g->bb_fragments, 1);
        KEXPECT_EQ(g->bb_first_free, 3);
        KEXPECT_EQ(g->bb_free, 5);
        KEXPECT_TRUE(f->consistent("taking 0-2"));
        // A whole aligned chunk splits nothing.
        KEXPECT_EQ(f->take(4, 4), 0);
        KEXPECT_TRUE(f->consistent("taking 4-7"));
    }
    {
        // Freeing the two halves of an order-5 chunk merges them again,
        // and with the free chunk beside it into order 6.
        heap_fixture f(10);
        f->load({64, f->clusters - 64});
        f->take(0, 32);
        ext4_groupinfo* g = f->table[0];
        KEXPECT_EQ(g->bb_counters[5], 1);
        mb_free_blocks(nullptr, &f->e4b, 0, 16);
        KEXPECT_EQ(g->bb_counters[4], 1);
        KEXPECT_EQ(g->bb_counters[5], 1);
        KEXPECT_TRUE(f->consistent("freeing 0-15"));
        mb_free_blocks(nullptr, &f->e4b, 16, 16);
        KEXPECT_EQ(g->bb_counters[4], 0);
        KEXPECT_EQ(g->bb_counters[5], 0);
        KEXPECT_EQ(g->bb_counters[6], 1);
        KEXPECT_EQ(g->bb_largest_free_order, 6);
        KEXPECT_EQ(g->bb_fragments, 1);
        KEXPECT_EQ(g->bb_first_free, 0);
        KEXPECT_TRUE(f->consistent("freeing 16-31"));
    }
    {
        // Random runs taken and given back on both block sizes; the buddy
        // kept up to date never drifts from one rebuilt from the bitmap.
        for (int bits : {10, 12}) {
            heap_fixture f(bits);
            f->load({0, 1});
            u32 seed = 12345u + (u32)bits;
            auto rnd = [&seed](u32 n) {
                seed = seed * 1103515245u + 12345u;
                return (int)((seed >> 8) % n);
            };
            bool ok = true;
            int rounds = 300;
            for (int r = 0; r < rounds && ok; r++) {
                int at = rnd((u32)f->clusters);
                bool used = mb_test_bit(at, f->bitmap);
                if (!used) {
                    ext4_group_extent ex;
                    int len = mb_find_extent(&f->e4b, at, 1 + rnd(300), &ex);
                    int want = 1 + rnd((u32)len);
                    f->take(at, want);
                } else {
                    int end = at;
                    while (end < f->clusters && mb_test_bit(end, f->bitmap) && end - at < 200)
                        end++;
                    int cnt = 1 + rnd((u32)(end - at));
                    mb_free_blocks(nullptr, &f->e4b, at, cnt);
                }
                ok = f->consistent(used ? "a free" : "a take");
            }
            KEXPECT_TRUE(ok);
        }
    }
}
