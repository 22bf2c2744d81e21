// A mapping's flags copied into a page's buffer while the other CPU sets
// and clears the buffer's journal bit, as the commit does when it attaches
// and drops the buffer's journal head: the copy must never bring back a
// bit the other CPU changed meanwhile.
#include <drelm/buffer_head.h>
#include <drelm/jbd2.h>
#include <drelm/ktest.h>

#include "../../../fs/ext4/ext4.h"
#include "../other_cpu.h"

namespace {

// Sets and clears the journal bit, which only it touches; returns how
// often it found the bit other than it left it.
long toggle_journal_bit(buffer_head* bh, const bool& stop, long* toggles)
{
    long lost = 0;
    while (!READ_ONCE(stop)) {
        for (int k = 0; k < 256; k++) {
            lost += test_and_set_bit(BH_JBD, &bh->b_state) != 0;
            lost += test_and_clear_bit(BH_JBD, &bh->b_state) == 0;
        }
        *toggles += 256;
    }
    return lost;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_bh_state, map_flags_keep_the_journal_bit)
{
    KASSERT_TRUE(cpu_online(1));
    buffer_head bh{};
    set_bit(BH_Uptodate, &bh.b_state);
    long lost = 0, toggles = 0;
    {
        other_cpu toggler([&](const bool& stop) { lost = toggle_journal_bit(&bh, stop, &toggles); }, "bh-toggler");
        KASSERT_TRUE(toggler.started());
        // Each copy reads and writes the buffer anew, as a mapping call does.
        for (long n = 0; n < 2000000; n++) {
            ext4_update_bh_state(&bh, n & 1 ? EXT4_MAP_MAPPED | EXT4_MAP_NEW : EXT4_MAP_MAPPED);
            barrier();
        }
    }
    KEXPECT_GT(toggles, 0);
    KEXPECT_EQ(lost, 0);
    KEXPECT_TRUE(buffer_uptodate(&bh));
    KEXPECT_FALSE(buffer_jbd(&bh));
}
