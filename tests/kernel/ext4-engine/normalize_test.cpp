// How the allocator widens a data request to the window it predicts from
// the file size, trimmed by the neighbouring extents and by the file's
// live preallocations, and when it asks to try the goal first.
#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/cpp.h>

#include "../../../fs/ext4/mballoc_internal.h"
#include "../other_cpu.h"

namespace {

// Calls ext4_mb_normalize_request on hand-built structures, with no mounted volume, and checks the
// window it leaves in ac_g_ex. The fixture supplies the superblock, inode and preallocation list
// that the call reads. The first test builds a fresh fixture for each table row, fills in a
// request and compares start, length and the goal-first flag. The second repeats one request while
// another CPU keeps changing the inode's size.
constexpr loff_t KiB = 1024, MiB = 1024 * 1024;

// The members point at one another: sb at sbi, sbi at es, the inode at sb, and the list at entries
// of pas. A copied or moved fixture would still point into the old one, so it is built in place
// and used through a pointer.
struct norm_fixture {
    super_block sb{};
    ext4_incore_super sbi{};
    ext4_disk_super es{};
    ext4_incore_inode ei{};
    ext4_prealloc_space pas[2]{};

    explicit norm_fixture(int bits)
    {
        sb.s_blocksize_bits = (unsigned char)bits;
        sb.s_blocksize = 1ul << bits;
        sb.s_fs_info = &sbi;
        sbi.s_es = &es;
        es.s_first_data_block = cpu_to_le32(bits == 10 ? 1 : 0);
        // One bitmap block's worth of bits: 32768 for 4 KiB blocks, 8192 for 1 KiB. With a cluster
        // ratio of 1, the block and cluster counts must be equal.
        sbi.s_blocks_per_group = sbi.s_clusters_per_group = 8ul << bits;
        sbi.s_cluster_ratio = 1;
        sbi.s_mb_group_prealloc = 512;
        ei.vfs_inode.i_sb = &sb;
        // Must come before add_pa, which links entries into this list.
        INIT_LIST_HEAD(&ei.i_prealloc_list);
    }

    // Links slot n as a wholly unused preallocation of len blocks from lstart. The entry is part
    // of the fixture, so it goes away with it and is never freed by itself.
    void add_pa(int n, ext4_lblk_t lstart, int len)
    {
        ext4_prealloc_space* pa = &pas[n];
        spin_lock_init(&pa->pa_lock);
        pa->pa_lstart = lstart;
        pa->pa_len = pa->pa_free = len;
        list_add_tail(&pa->pa_inode_list, &ei.i_prealloc_list);
    }
};

// One request and the window expected for it. The file size is in bytes; logical, len, the
// neighbours, start and size are in blocks.
struct norm_case {
    const char* what;
    int bits;
    loff_t isize;
    ext4_lblk_t logical;
    unsigned len;
    ext4_lblk_t lleft, lright;  // 0: no such neighbour
    ext4_lblk_t pa[2][2];       // live preallocations: logical start, length
    unsigned flags;
    ext4_lblk_t start;
    int size;
    bool try_goal;
    unsigned long blocks_per_group = 0;  // 0: 8 blocks of bitmap bits
    unsigned group_prealloc = 512;       // the sysfs tunable, in clusters
};

// Most of the trimming rows share one request: block 600 of a 3 MiB file with 4 KiB blocks. Its 2
// MiB window is 512 blocks, from 512 up to 1024. A left neighbour at 550 moves the start to 551
// and leaves 473; a right one at 700 leaves 188. Preallocations at 520+40 and 700+20 leave 560 to
// 700, 140 blocks.
const norm_case cases[] = {
    {"a small file gets 16 KiB", 12, 10 * KiB, 2, 1, 0, 0, {}, 0, 0, 4, false},
    {"a 600 KiB file gets 1 MiB from 0", 12, 600 * KiB, 100, 1, 0, 0, {}, 0, 0, 256, false},
    {"up to 4 MiB: a 2 MiB window aligned to 2 MiB", 12, 3 * MiB, 600, 1, 0, 0, {}, 0, 512, 512, false},
    {"up to 8 MiB: 4 MiB aligned to 4 MiB", 12, 6 * MiB, 1100, 1, 0, 0, {}, 0, 1024, 1024, false},
    {"100 MiB on 4 KiB blocks: 8 MiB aligned to 8 MiB", 12, 100 * MiB, 5000, 1, 0, 0, {}, 0, 4096, 2048, false},
    {"1 KiB blocks: any file above 1 MiB gets 2 MiB", 10, 20 * MiB, 5000, 1, 0, 0, {}, 0, 4096, 2048, false},
    {"the request end counts when the file is smaller", 12, 0, 1500, 8, 0, 0, {}, 0, 1024, 1024, false},
    {"a left neighbour inside the window moves its start", 12, 3 * MiB, 600, 1, 550, 0, {}, 0, 551, 473, true},
    {"a right neighbour inside the window ends it", 12, 3 * MiB, 600, 1, 0, 700, {}, 0, 512, 188, true},
    {"live preallocations on both sides trim it", 12, 3 * MiB, 600, 1, 0, 0, {{520, 40}, {700, 20}}, 0, 560, 140,
     false},
    {"a preallocation outside the window is ignored", 12, 3 * MiB, 600, 1, 0, 0, {{2000, 40}, {}}, 0, 512, 512,
     false},
    {"locality-group requests take the group preallocation size", 12, 10 * KiB, 2, 1, 0, 0, {},
     EXT4_ALLOC_GROUP, 2, 512, false},
    {"no preallocation: the request stays", 12, 100 * MiB, 5000, 3, 0, 0, {}, EXT4_ALLOC_NO_PREALLOC, 5000, 3,
     false},
    {"groups of 1024 blocks: the window is the request's group", 10, 20 * MiB, 5500, 1, 0, 0, {}, 0, 5120, 1024,
     false, 1024},
    {"a right neighbour reported before the block leaves the request alone", 10, 0, 98, 6, 0, 32, {}, 0, 98, 6,
     false},
    {"a locality-group request whose group size was set to 0 meanwhile stays as asked", 12, 10 * KiB, 2, 3, 0, 0,
     {}, EXT4_ALLOC_GROUP, 2, 3, false, 0, 0},
    {"a group preallocation size past the group is cut to the group", 12, 10 * KiB, 2, 1, 0, 0, {}, EXT4_ALLOC_GROUP,
     2, 32768, false, 0, 0x80000000u},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_alloc, normalisation_windows)
{
    for (const norm_case& c : cases) {
        // Built by placement new on zeroed heap memory, which keeps a superblock and an inode off
        // the kernel stack.
        auto* f = new (kzalloc(sizeof(norm_fixture), GFP_KERNEL)) norm_fixture(c.bits);
        f->ei.vfs_inode.i_size = c.isize;
        if (c.blocks_per_group)
            f->sbi.s_blocks_per_group = f->sbi.s_clusters_per_group = c.blocks_per_group;
        f->sbi.s_mb_group_prealloc = c.group_prealloc;
        // A length of 0 marks an unused slot, so rows with an empty pa add nothing.
        for (int n = 0; n < 2; n++)
            if (c.pa[n][1])
                f->add_pa(n, c.pa[n][0], (int)c.pa[n][1]);

        ext4_alloc_request ar{};
        ar.inode = &f->ei.vfs_inode;
        ar.logical = c.logical;
        ar.len = c.len;
        ar.lleft = c.lleft;
        // A neighbour gets a fixed non-zero physical block, and an absent one gets 0 in both its
        // fields.
        ar.pleft = c.lleft ? 100000 : 0;
        ar.lright = c.lright;
        ar.pright = c.lright ? 200000 : 0;

        ext4_allocation_context ac{};
        ac.ac_sb = &f->sb;
        ac.ac_inode = &f->ei.vfs_inode;
        ac.ac_o_ex = {c.logical, 0, 0, (ext4_grpblk_t)c.len};
        // The goal starts as a copy of the request, so a row expecting no change finds its own
        // logical and len here.
        ac.ac_g_ex = ac.ac_o_ex;
        ac.ac_flags = (u16)(EXT4_ALLOC_DATA | c.flags);
        ext4_mb_normalize_request(&ac, &ar);

        bool try_goal = (ac.ac_flags & EXT4_ALLOC_TRY_GOAL) != 0;
        // Prints the row's label, since the values in the checks below don't tell which row they
        // belong to.
        if (ac.ac_g_ex.fe_logical != c.start || ac.ac_g_ex.fe_len != c.size || try_goal != c.try_goal)
            printk("normalisation: %s: %u+%d goal-first %d\n", c.what, ac.ac_g_ex.fe_logical, ac.ac_g_ex.fe_len,
                   try_goal);
        KEXPECT_EQ(ac.ac_g_ex.fe_logical, c.start);
        KEXPECT_EQ(ac.ac_g_ex.fe_len, c.size);
        KEXPECT_EQ(try_goal, c.try_goal);
        // Placement new has no matching delete: the destructor is called by hand, then the memory
        // is freed.
        f->~norm_fixture();
        kfree(f);
    }
}

// A truncation on the other CPU moves the file size while a write-out
// past the new end is being placed: whichever size the allocator sees, the
// window it picks holds the block asked for.
KTEST_STAGE(KTEST_LATE, ext4_alloc, normalisation_under_a_moving_size)
{
    KASSERT_TRUE(cpu_online(1));
    // With 1 KiB blocks, the request for blocks 98 to 103 ends at 104 KiB, between the two sizes
    // the file switches between.
    auto* f = new (kzalloc(sizeof(norm_fixture), GFP_KERNEL)) norm_fixture(10);
    KASSERT_TRUE(f);
    inode* ino = &f->ei.vfs_inode;
    i_size_write(ino, 2 * MiB);

    int calls = 0, missed = 0;
    ext4_lblk_t bad_start = 0;
    int bad_len = 0;
    {
        // Declared in an inner block so that its life ends before the fixture is freed, as the
        // lambda writes to the inode in it.
        other_cpu truncator(
            [&](const bool& stop) {
                for (unsigned n = 0; !READ_ONCE(stop); n++) {
                    // Even passes set 2 MiB, odd ones 20 KiB.
                    i_size_write(ino, (n & 1) ? 20 * KiB : 2 * MiB);
                    // Gives up the CPU once in 1024 passes, so the loop doesn't keep other tasks
                    // off it.
                    if ((n & 1023) == 0)
                        schedule();
                }
            },
            "norm-truncator");
        // Without the other side running, the size would stand still and the loop would prove
        // nothing.
        KASSERT_TRUE(truncator.started());
        for (; calls < 20000; calls++) {
            ext4_alloc_request ar{};
            ar.inode = ino;
            ar.logical = 98;
            ar.len = 6;
            ext4_allocation_context ac{};
            ac.ac_sb = &f->sb;
            ac.ac_inode = ino;
            ac.ac_o_ex = {98, 0, 0, 6};
            ac.ac_g_ex = ac.ac_o_ex;
            ac.ac_flags = EXT4_ALLOC_DATA;
            ext4_mb_normalize_request(&ac, &ar);
            // 104 KiB asked for: a 128 KiB window, or 2 MiB for the longer file.
            bool fits = ac.ac_g_ex.fe_logical == 0 && (ac.ac_g_ex.fe_len == 128 || ac.ac_g_ex.fe_len == 2048);
            // Counts every miss but keeps the window of the first alone, as the increment yields
            // the old count.
            if (!fits && missed++ == 0) {
                bad_start = ac.ac_g_ex.fe_logical;
                bad_len = ac.ac_g_ex.fe_len;
            }
        }
    }
    // Reported once after the race, so printing doesn't disturb its timing.
    if (missed)
        printk("normalisation: %d of %d windows for block 98 wrong, first %u+%d\n", missed, calls, bad_start,
               bad_len);
    KEXPECT_EQ(missed, 0);
    f->~norm_fixture();
    kfree(f);
}
