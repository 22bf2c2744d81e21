// The vm.dirty_* sysctl files: ranges, the ratio/bytes pairs of which only
// one form is in force, the limits they give, and the obsolete
// nr_pdflush_threads file.
#include "../sysctl_util.h"

#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/writeback.h>

namespace {

struct [[nodiscard]] dirty_settings {
    int bg_ratio = dirty_background_ratio, ratio = vm_dirty_ratio;
    unsigned long bg_bytes = dirty_background_bytes, bytes = vm_dirty_bytes;
    unsigned int interval = dirty_writeback_interval;
    ~dirty_settings()
    {
        dirty_background_ratio = bg_ratio;
        vm_dirty_ratio = ratio;
        dirty_background_bytes = bg_bytes;
        vm_dirty_bytes = bytes;
        dirty_writeback_interval = interval;
        writeback_set_ratelimit();
    }
};

unsigned long dirty_threshold(unsigned long* background = nullptr)
{
    unsigned long bg, dirty;
    global_dirty_limits(&bg, &dirty);
    if (background)
        *background = bg;
    return dirty;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, dirty_sysctl, bytes_and_ratio_replace_each_other)
{
    dirty_settings saved;
    char text[32];

    // Below two pages is passed over (the unsigned-long handler skips
    // values out of range) and changes nothing.
    KEXPECT_EQ(ksysctl::write("vm/dirty_bytes", "4096"), 0);
    KEXPECT_EQ(vm_dirty_bytes, 0ul);
    KEXPECT_EQ(vm_dirty_ratio, 20);

    KEXPECT_EQ(ksysctl::write("vm/dirty_bytes", "8192"), 0);
    KEXPECT_EQ(ksysctl::read("vm/dirty_ratio", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "0\n");
    KEXPECT_EQ(dirty_threshold(), 2ul);
    KEXPECT_EQ(global_dirty_limit, 2ul);

    // Back to a ratio: the bytes form goes, and the hard limit follows the
    // new threshold at once.
    KEXPECT_EQ(ksysctl::write("vm/dirty_ratio", "20"), 0);
    KEXPECT_EQ(ksysctl::read("vm/dirty_bytes", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "0\n");
    unsigned long thresh = dirty_threshold();
    KEXPECT_GT(thresh, 2ul);
    KEXPECT_EQ(global_dirty_limit, thresh);

    KEXPECT_EQ(ksysctl::write("vm/dirty_ratio", "101"), -EINVAL);
    KEXPECT_EQ(vm_dirty_ratio, 20);

    // The background pair.
    KEXPECT_EQ(ksysctl::write("vm/dirty_background_bytes", "0"), 0);
    KEXPECT_EQ(dirty_background_ratio, 10);
    KEXPECT_EQ(ksysctl::write("vm/dirty_background_bytes", "1048576"), 0);
    KEXPECT_EQ(dirty_background_ratio, 0);
    unsigned long bg;
    dirty_threshold(&bg);
    KEXPECT_EQ(bg, 256ul);
    KEXPECT_EQ(ksysctl::write("vm/dirty_background_ratio", "10"), 0);
    KEXPECT_EQ(dirty_background_bytes, 0ul);
}

KTEST_STAGE(KTEST_LATE, dirty_sysctl, background_above_dirty_is_halved)
{
    dirty_settings saved;
    KEXPECT_EQ(ksysctl::write("vm/dirty_ratio", "20"), 0);
    KEXPECT_EQ(ksysctl::write("vm/dirty_background_ratio", "50"), 0);
    unsigned long bg;
    unsigned long dirty = dirty_threshold(&bg);
    KEXPECT_EQ(bg, dirty / 2);
}

KTEST_STAGE(KTEST_LATE, dirty_sysctl, writeback_interval_and_obsolete_file)
{
    dirty_settings saved;
    char text[8];

    KEXPECT_EQ(ksysctl::write("vm/dirty_writeback_centisecs", "300"), 0);
    KEXPECT_EQ(dirty_writeback_interval, 300u);
    // A value that does not parse is refused, not taken as a success.
    KEXPECT_EQ(ksysctl::write("vm/dirty_writeback_centisecs", "soon"), -EINVAL);
    KEXPECT_EQ(dirty_writeback_interval, 300u);

    KEXPECT_EQ(ksysctl::read("vm/nr_pdflush_threads", text, sizeof(text)), 0);
    KEXPECT_STREQ(text, "0\n");
    // Not one byte more than asked for.
    ctl_table* t = ksysctl::find("vm/nr_pdflush_threads");
    KASSERT_NE(t, nullptr);
    KEXPECT_EQ(t->mode, 0444);
    char one[2] = {'x', 'y'};
    size_t len = 1;
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    KEXPECT_EQ(t->proc_handler(t, 0, one, &len, &pos), 0);
    set_fs(old);
    KEXPECT_EQ(len, 1u);
    KEXPECT_EQ(one[1], 'y');
}
