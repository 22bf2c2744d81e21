// The group-descriptor array grown block by block on one CPU, as online
// resize grows it, while the other reads the descriptors of the last block
// the array's count announces: every read finds that group's own
// descriptor, never a slot of an array that does not hold the block yet.
#include <drelm/cpp.h>
#include <drelm/ktest.h>
#include <drelm/moduleparam.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#include "../../../fs/ext4/ext4.h"
#include "../../../fs/ext4/resize.h"
#include "../other_cpu.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktext4desc."

// Arrays grown from one descriptor block to DESC_BLOCKS; the long run asks
// for more on the command line.
static int rounds = 20;
module_param(rounds, int, 0);

namespace {

constexpr unsigned DESC_BLOCKS = 64;
constexpr unsigned BLOCK_SIZE = 1024;
constexpr unsigned PER_BLOCK = BLOCK_SIZE / EXT4_MIN_DESC_SIZE;

// Descriptor blocks whose descriptors name their own groups, and one whose
// descriptors name none: every array is allocated with a spare slot
// pointing at it, so that a read past the blocks an array holds finds it.
char blocks[DESC_BLOCKS + 1][BLOCK_SIZE];
buffer_head heads[DESC_BLOCKS + 1];
buffer_head* const poison = &heads[DESC_BLOCKS];

void make_blocks()
{
    for (unsigned b = 0; b <= DESC_BLOCKS; b++) {
        for (unsigned i = 0; i < PER_BLOCK; i++) {
            auto* gdp = reinterpret_cast<ext4_group_desc*>(blocks[b] + i * EXT4_MIN_DESC_SIZE);
            gdp->bg_block_bitmap_lo = cpu_to_le32(b < DESC_BLOCKS ? b * PER_BLOCK + i : 0xffffffffu);
        }
        heads[b].b_data = blocks[b];
        heads[b].b_size = BLOCK_SIZE;
    }
}

buffer_head** new_array(unsigned slots)
{
    auto** array = static_cast<buffer_head**>(ext4_kvmalloc((slots + 1) * sizeof(buffer_head*), GFP_KERNEL));
    if (array)
        for (unsigned i = 0; i <= slots; i++)
            array[i] = poison;
    return array;
}

struct [[nodiscard]] desc_fixture {
    super_block sb{};
    ext4_incore_super sbi{};

    // One descriptor block, with a group count that already covers every
    // block to come: only the array and its count stand between a reader
    // and a descriptor.
    bool init()
    {
        sb.s_fs_info = &sbi;
        sb.s_blocksize = BLOCK_SIZE;
        sbi.s_desc_size = EXT4_MIN_DESC_SIZE;
        sbi.s_desc_per_block = PER_BLOCK;
        sbi.s_desc_per_block_bits = __builtin_ctz(PER_BLOCK);
        sbi.s_groups_count = DESC_BLOCKS * PER_BLOCK;
        spin_lock_init(&sbi.s_md_lock);
        sbi.s_group_desc = new_array(1);
        if (!sbi.s_group_desc)
            return false;
        sbi.s_group_desc[0] = &heads[0];
        sbi.s_gdb_count = 1;
        return true;
    }
    ~desc_fixture()
    {
        ext4_kvfree(sbi.s_group_desc);
        ext4_free_retired_arrays(&sbi);
    }
};

// Adds descriptor blocks 1 .. DESC_BLOCKS - 1 one at a time, as resize
// adds them; false if an array could not be had.
bool grow(desc_fixture* f)
{
    for (unsigned b = 1; b < DESC_BLOCKS; b++) {
        buffer_head** array = new_array(b + 1);
        if (!array)
            return false;
        ext4_publish_group_desc(&f->sb, array, b, &heads[b]);
    }
    return true;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_resize, group_desc_reads_during_growth)
{
    KASSERT_TRUE(cpu_online(1));
    make_blocks();
    int reads = 0, wrong = 0;
    for (int round = 0; round < rounds; round++) {
        void* mem = kzalloc(sizeof(desc_fixture), GFP_KERNEL);
        KASSERT_TRUE(mem);
        auto* f = new (mem) desc_fixture;
        KASSERT_TRUE(f->init());

        bool grown = false;
        {
            other_cpu resizer([&](const bool&) { grown = grow(f); }, "desc-resizer");
            KASSERT_TRUE(resizer.started());
            while (!resizer.finished()) {
                rcu_read_guard rcu;
                unsigned long last = READ_ONCE(f->sbi.s_gdb_count) - 1;
                for (ext4_group_t g : {last * PER_BLOCK, (last + 1) * PER_BLOCK - 1}) {
                    ext4_group_desc* gdp = ext4_get_group_desc(&f->sb, g, nullptr);
                    if (!gdp || le32_to_cpu(gdp->bg_block_bitmap_lo) != g)
                        wrong++;
                    reads++;
                }
            }
        }
        KEXPECT_TRUE(grown);
        KEXPECT_EQ(f->sbi.s_gdb_count, (unsigned long)DESC_BLOCKS);
        f->~desc_fixture();
        kfree(f);
    }
    KEXPECT_GT(reads, rounds);
    KEXPECT_EQ(wrong, 0);
}
