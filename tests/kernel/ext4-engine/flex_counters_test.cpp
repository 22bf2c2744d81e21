// The flex-group counters moved to a bigger array, as online resize moves
// them, while the other CPU keeps changing them the way the allocators do
// (inside a read section, through ext4_flex_counters): no change is lost.
#include <drelm/cpp.h>
#include <drelm/ktest.h>
#include <drelm/moduleparam.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

#include "../../../fs/ext4/ext4.h"
#include "../other_cpu.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktext4flex."

// Arrays grown from 16 to 1024 flex groups; the long run asks for more on
// the command line.
static int rounds = 5;
module_param(rounds, int, 0);

namespace {

constexpr ext4_group_t FLEX = 3;  // the flex group the other CPU counts in

struct [[nodiscard]] flex_fixture {
    super_block sb{};
    ext4_incore_super sbi{};

    flex_fixture()
    {
        sb.s_fs_info = &sbi;
        sbi.s_log_groups_per_flex = 4;
        spin_lock_init(&sbi.s_md_lock);
    }
    ~flex_fixture()
    {
        ext4_kvfree(sbi.s_flex_groups);
        ext4_free_retired_arrays(&sbi);
    }
};

// Takes free inodes and gives back more of them, as allocations and
// deletions do, giving up the CPU now and then as they do; returns the net
// change.
long count_inodes(ext4_incore_super* sbi, const bool& stop)
{
    long changes = 0;
    while (!READ_ONCE(stop)) {
        for (int i = 0; i < 32; i++) {
            rcu_read_guard rcu;
            struct ext4_flex_group* fg = ext4_flex_counters(sbi, FLEX);
            atomic_inc(&fg->free_inodes);
            atomic_inc(&fg->free_inodes);
            atomic_dec(&fg->free_inodes);
        }
        changes += 32;
        schedule();
    }
    return changes;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_flex, counters_survive_growing_the_array)
{
    KASSERT_TRUE(cpu_online(1));
    for (int round = 0; round < rounds; round++) {
        void* mem = kzalloc(sizeof(flex_fixture), GFP_KERNEL);
        KASSERT_TRUE(mem);
        flex_fixture* f = new (mem) flex_fixture;
        KASSERT_EQ(ext4_alloc_flex_bg_array(&f->sb, 16 << 4), 0);
        atomic_set(&ext4_flex_counters(&f->sbi, FLEX)->free_inodes, 1000);

        long changes = 0;
        {
            other_cpu counter([&](const bool& stop) { changes = count_inodes(&f->sbi, stop); }, "flex-counter");
            KASSERT_TRUE(counter.started());
            // Six moves, the last of 1024 records, while the counts go on.
            for (ext4_group_t flexes = 32; flexes <= 1024; flexes *= 2)
                KEXPECT_EQ(ext4_alloc_flex_bg_array(&f->sb, flexes << 4), 0);
        }
        KEXPECT_GT(changes, 0);
        KEXPECT_EQ(atomic_read(&ext4_flex_counters(&f->sbi, FLEX)->free_inodes), 1000 + changes);
        f->~flex_fixture();
        kfree(f);
    }
}
