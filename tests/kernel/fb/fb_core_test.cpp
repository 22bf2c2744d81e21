// The framebuffer core inside the kernel: the 32 slots, refused and
// replaced framebuffers, colour-map copies and defaults, the mode search
// over the built-in table, CVT timings, mode checks against monitor
// limits and the "video=" options of the image's command line.
#include <drelm/errno.h>
#include <drelm/fb.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#include "../klog.h"

namespace {

// Shared by every framebuffer from new_fb and left empty, so there is no fb_check_var to turn a
// mode down. find_mode puts its own table in place of this one.
fb_ops plain_ops = {};

// Gives back an unregistered 64x64 framebuffer, or null if the allocation fails. The id is copied
// with strcpy, so it must fit fix.id with its terminator. Tests choose distinct ids where they
// look for them in the kernel log.
fb_info* new_fb(const char* id)
{
    fb_info* info = framebuffer_alloc(0, nullptr);
    if (info) {
        strcpy(info->fix.id, id);
        info->fbops = &plain_ops;
        info->var.xres = info->var.yres = 64;
    }
    return info;
}

KTEST_STAGE(KTEST_LATE, fb, thirty_two_slots)
{
    // Pointers are kept in order of registration, so fbs[i] is expected to sit in slot i. After
    // the loop n is the number registered, and the clean-up loops below run up to n.
    fb_info* fbs[FB_MAX];
    int n = 0;
    for (; n < FB_MAX; n++) {
        fbs[n] = new_fb("ktest");
        if (!KEXPECT_EQ(register_framebuffer(fbs[n]), 0))
            break;
        // Slots are handed out from 0 upwards, so this holds only if no other framebuffer is
        // registered when the test starts.
        KEXPECT_EQ(fbs[n]->node, n);
    }
    fb_info* extra = new_fb("ktest-extra");
    KEXPECT_EQ(register_framebuffer(extra), -ENXIO);
    // A freed slot is the next one taken.
    KEXPECT_EQ(unregister_framebuffer(fbs[5]), 0);
    // The structure is still allocated here, merely out of its slot, so a second unregister must
    // notice that and fail rather than empty the slot again.
    KEXPECT_EQ(unregister_framebuffer(fbs[5]), -EINVAL);
    KEXPECT_EQ(register_framebuffer(extra), 0);
    // Slot 5 is the single free one at this point, so landing there shows that extra was refused
    // earlier for lack of a slot and not for its contents.
    KEXPECT_EQ(extra->node, 5);
    KEXPECT_EQ(unregister_framebuffer(extra), 0);
    for (int i = 0; i < n; i++)
        if (i != 5)
            KEXPECT_EQ(unregister_framebuffer(fbs[i]), 0);
    // Memory is released in a separate pass, once all of them have been unregistered, so no slot
    // still points at a freed framebuffer.
    for (int i = 0; i < n; i++)
        framebuffer_release(fbs[i]);
    framebuffer_release(extra);
}

// A non-zero answer to the unbind event vetoes the removal; other events get 0 and pass.
int refuse_unbind(notifier_block*, unsigned long event, void*) { return event == FB_EVENT_FB_UNBIND ? 1 : 0; }

KTEST_STAGE(KTEST_LATE, fb, refusals)
{
    fb_info* info = new_fb("ktest-be");
    info->flags = FBINFO_FOREIGN_ENDIAN;
    // Taken before the call under test, so that the message it logs comes after the mark.
    u64 mark = klog_mark();
    KEXPECT_EQ(register_framebuffer(info), -ENOSYS);
    KEXPECT_TRUE(klog_has(mark, "ktest-be: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer"));

    // A client may refuse to let a framebuffer go.
    info->flags = 0;
    KASSERT_EQ(register_framebuffer(info), 0);
    notifier_block nb = {refuse_unbind, nullptr, 0};
    fb_register_client(&nb);
    KEXPECT_EQ(unregister_framebuffer(info), -EINVAL);
    // The client must go before the next unregister, which it would veto as well. The notifier
    // block also lives on this stack frame and must not stay on the chain after the test returns.
    fb_unregister_client(&nb);
    KEXPECT_EQ(unregister_framebuffer(info), 0);
    framebuffer_release(info);
}

apertures_struct* one_aperture(resource_size_t base, resource_size_t size)
{
    // The ranges are a trailing array, so room for one aperture is added to the size of the
    // header. Writing ranges[0] without it would run past the allocation.
    auto* a = static_cast<apertures_struct*>(kzalloc(sizeof(apertures_struct) + sizeof(aperture), GFP_KERNEL));
    a->count = 1;
    a->ranges[0] = {base, size};
    return a;
}

KTEST_STAGE(KTEST_LATE, fb, firmware_framebuffer_replaced)
{
    fb_info* fw = new_fb("ktest-fw");
    fw->flags = FBINFO_MISC_FIRMWARE;
    fw->apertures = one_aperture(0x10100000, 0x100000);
    KASSERT_EQ(register_framebuffer(fw), 0);
    const int node = fw->node;

    // Hardware elsewhere leaves it; hardware around it replaces it.
    fb_info* other = new_fb("ktest-other");
    // The firmware range is 0x10100000 to 0x101fffff. This one starts at 0x20000000 and does not
    // touch it, while the range of hw, 0x10000000 to 0x10ffffff, contains it whole.
    other->apertures = one_aperture(0x20000000, 0x1000);
    KASSERT_EQ(register_framebuffer(other), 0);
    KEXPECT_TRUE(registered_fb_get(node) == fw);

    fb_info* hw = new_fb("ktest-hw");
    hw->apertures = one_aperture(0x10000000, 0x1000000);
    u64 mark = klog_mark();
    KASSERT_EQ(register_framebuffer(hw), 0);
    KEXPECT_TRUE(klog_has(mark, "fb: conflicting fb hw usage ktest-hw vs ktest-fw - removing generic driver"));
    // The firmware framebuffer was taken out before a slot was chosen, so its number is free again
    // and hw inherits it. That is also why fw is released below without being unregistered here.
    KEXPECT_EQ(hw->node, node);
    KEXPECT_EQ(unregister_framebuffer(hw), 0);
    KEXPECT_EQ(unregister_framebuffer(other), 0);
    framebuffer_release(fw);
    framebuffer_release(hw);
    framebuffer_release(other);
}

KTEST_STAGE(KTEST_LATE, fb, colour_maps)
{
    fb_cmap a = {}, b = {};
    // The last argument asks for a transparency array; with 0 transp stays null, as checked below.
    KASSERT_EQ(fb_alloc_cmap(&a, 3, 0), 0);
    // The 4-entry default palette's first three entries.
    KEXPECT_EQ(a.red[1], 0xaaaa);
    KEXPECT_EQ(a.blue[2], 0x5555);
    KEXPECT_TRUE(a.transp == nullptr);
    // Default palettes come in fixed sizes: a request for 2 gets the 2-entry map and one for 9 the
    // 16-entry map.
    KEXPECT_TRUE(fb_default_cmap(2)->len == 2 && fb_default_cmap(9)->len == 16);

    // A map covers start to start + len - 1, and just the overlap is copied. In the second row the
    // source covers 12 to 15 and the destination 10 to 17, so indexes 2 to 5 are written. In the
    // third the source ends at 3 and the destination begins at 4: touching is not overlapping,
    // hence -EINVAL.
    struct {
        u32 from_start, from_len, to_start, to_len;
        int result;
        int first, count;  // destination entries written
    } cases[] = {
        {10, 4, 12, 8, 0, 0, 2},   // entries 12 and 13
        {12, 4, 10, 8, 0, 2, 4},   // into the destination's entries 2 to 5
        {0, 4, 4, 8, -EINVAL, 0, 0},
        {8, 4, 0, 8, -EINVAL, 0, 0},
    };
    for (auto& c : cases) {
        fb_dealloc_cmap(&a);
        fb_dealloc_cmap(&b);
        KASSERT_EQ(fb_alloc_cmap(&a, c.from_len, 1), 0);
        KASSERT_EQ(fb_alloc_cmap(&b, c.to_len, 1), 0);
        a.start = c.from_start;
        b.start = c.to_start;
        // Source values start at 0x100, so none is zero and a zero left in the destination means
        // the entry was not written.
        for (u32 i = 0; i < c.from_len; i++)
            a.red[i] = a.transp[i] = (u16)(0x100 + i);
        for (u32 i = 0; i < c.to_len; i++)
            b.red[i] = b.transp[i] = 0;
        KEXPECT_EQ(fb_copy_cmap(&a, &b), c.result);
        int written = 0;
        for (u32 i = 0; i < c.to_len; i++)
            if (b.red[i]) {
                written++;
                // Turns a destination index into a colour number and then into a source index. In
                // the second row i = 2 gives 10 + 2 - 12 = 0, so 0x100 is expected.
                KEXPECT_EQ(b.red[i], 0x100 + (b.start + i - a.start));
                KEXPECT_EQ(b.transp[i], b.red[i]);
            }
        KEXPECT_EQ(written, c.count);
        if (c.count)
            KEXPECT_NE(b.red[c.first], 0);
    }
    fb_dealloc_cmap(&a);
    fb_dealloc_cmap(&b);
    KEXPECT_EQ(a.len, 0u);
}

// Stands in for a driver limit: 1366 passes, 1600 does not, and the 1600x1200 request ends at
// 1400x1050.
int accept_upto_1400(fb_var_screeninfo* var, fb_info*) { return var->xres > 1400 ? -EINVAL : 0; }

KTEST_STAGE(KTEST_LATE, fb, find_mode)
{
    fb_ops ops = {};
    ops.fb_check_var = accept_upto_1400;
    fb_info* info = new_fb("ktest-modes");
    info->fbops = &ops;

    // The result tells how the mode was found: 1 as asked, 2 with another refresh rate, 3 the
    // default mode, 5 the closest size. Pixclock is in picoseconds, so 65 MHz gives 10^12 /
    // 65000000 = 15384. The M rows are computed by CVT and match the 1280x720 row of cvt_timings;
    // without a rate, 60 Hz is taken.
    struct {
        const char* text;
        int result;
        u32 xres, yres, bpp, pixclock;
    } cases[] = {
        {"1024x768-16@60", 1, 1024, 768, 16, 15384},
        {"1366x768", 1, 1366, 768, 8, 13806},
        {"1024x768@75", 2, 1024, 768, 8, 11764},   // nearest refresh: 76
        {"1000x700-16", 5, 1024, 768, 16, 22271},  // the nearest larger mode
        {"1600x1200", 5, 1400, 1050, 8, 9259},     // too large for the driver
        {"nosuchmode", 3, 640, 400, 8, 39721},
        {nullptr, 1, 800, 600, 8, 25000},          // video=800x600
        {"1280x720M@60", 1, 1280, 720, 8, 13422},
        {"1280x720M", 1, 1280, 720, 8, 13422},
    };
    for (auto& c : cases) {
        fb_var_screeninfo var = {};
        // The null table and zero length select the built-in modes, and the zero depth makes 8
        // bits per pixel the default.
        KEXPECT_EQ(fb_find_mode(&var, info, c.text, nullptr, 0, nullptr, 0), c.result);
        KEXPECT_EQ(var.xres, c.xres);
        KEXPECT_EQ(var.yres, c.yres);
        KEXPECT_EQ(var.bits_per_pixel, c.bpp);
        KEXPECT_EQ(var.pixclock, c.pixclock);
        KEXPECT_EQ(var.activate & FB_ACTIVATE_TEST, 0u);
    }
    framebuffer_release(info);
}

KTEST_STAGE(KTEST_LATE, fb, cvt_timings)
{
    // Totals are the visible size plus both margins and the sync length: 1280 + 192 + 64 + 128 =
    // 1664 and 720 + 3 + 20 + 5 = 748. 74.5 MHz over 1664 x 748 is about 59.9 Hz. The sync
    // polarity differs between the two rows, as it tells normal from reduced blanking.
    struct {
        u32 xres, yres, refresh;
        int rb;
        u32 pixclock, left, right, hsync, upper, lower, vsync, sync;
    } cases[] = {
        // 74.5 MHz, 1664 x 748 in all.
        {1280, 720, 60, 0, 13422, 192, 64, 128, 3, 20, 5, FB_SYNC_VERT_HIGH_ACT},
        // Reduced blanking: 138.5 MHz, 2080 x 1111.
        {1920, 1080, 60, 1, 7220, 80, 48, 32, 3, 23, 5, FB_SYNC_HOR_HIGH_ACT},
    };
    for (auto& c : cases) {
        fb_videomode m = {};
        m.xres = c.xres;
        m.yres = c.yres;
        m.refresh = c.refresh;
        KEXPECT_EQ(fb_find_mode_cvt(&m, 0, c.rb), 0);
        KEXPECT_EQ(m.pixclock, c.pixclock);
        KEXPECT_EQ(m.left_margin, c.left);
        KEXPECT_EQ(m.right_margin, c.right);
        KEXPECT_EQ(m.hsync_len, c.hsync);
        KEXPECT_EQ(m.upper_margin, c.upper);
        KEXPECT_EQ(m.lower_margin, c.lower);
        KEXPECT_EQ(m.vsync_len, c.vsync);
        KEXPECT_EQ(m.sync, c.sync);
    }

    u64 mark = klog_mark();
    fb_videomode m = {};
    m.xres = 1024;
    m.yres = 768;
    m.refresh = 75;
    KEXPECT_EQ(fb_find_mode_cvt(&m, 0, 0), 0);
    KEXPECT_TRUE(klog_has(mark, "fbcvt: Refresh rate not CVT standard"));
    // 1024 x 768 is 786432 pixels, printed as 0.786 million.
    KEXPECT_TRUE(klog_has(mark, "fbcvt: 1024x768@75: CVT Name - Not a CVT standard - 0.786 Mega Pixel Image"));
    // With yres and refresh left at zero there is nothing to compute from, and the call reports 1.
    m = {};
    m.xres = 1024;
    KEXPECT_EQ(fb_find_mode_cvt(&m, 0, 0), 1);
    KEXPECT_TRUE(klog_has(mark, "fbcvt: Invalid input parameters"));
    m = {};
    m.xres = m.yres = 8;
    // A frame lasts 10 microseconds at this rate, far less than the 460 that reduced blanking sets
    // aside for the vertical blank.
    m.refresh = 100000;  // no time left for a line
    KEXPECT_EQ(fb_find_mode_cvt(&m, 0, 1), 1);
}

KTEST_STAGE(KTEST_LATE, fb, validate_mode)
{
    fb_info* info = new_fb("ktest-limits");
    fb_var_screeninfo var = {};
    fb_videomode_to_var(&var, &modedb[1]);  // 25.175 MHz: over the default limit
    KEXPECT_EQ(fb_validate_mode(&var, info), -EINVAL);
    // 25 MHz over 840 x 500: a 30 kHz line rate, 60 Hz.
    var.pixclock = 40000;
    // Keeps the 640x480 picture and sets simple totals: 640 + 200 = 840 dots and 480 + 20 = 500
    // lines. 40000 ps is 25 MHz, giving 29762 lines and about 59.5 frames a second.
    var.left_margin = 200;
    var.right_margin = var.hsync_len = 0;
    var.upper_margin = 20;
    var.lower_margin = var.vsync_len = 0;
    KEXPECT_EQ(fb_validate_mode(&var, info), 0);
    var.pixclock = 0;
    KEXPECT_EQ(fb_validate_mode(&var, info), -EINVAL);
    var = {};
    // The clock is non-zero now but the size and margins are all zero, so no line or frame rate
    // can be derived.
    var.pixclock = 1;
    KEXPECT_EQ(fb_validate_mode(&var, info), -EINVAL);

    info->monspecs = {};
    info->monspecs.hfmin = 30000;
    info->monspecs.hfmax = 70000;
    info->monspecs.vfmin = 50;
    info->monspecs.vfmax = 90;
    info->monspecs.dclkmax = 100000000;
    // The same mode that failed at the top passes once the monitor's own limits, with a 100 MHz
    // clock, replace the defaults.
    fb_videomode_to_var(&var, &modedb[1]);
    KEXPECT_EQ(fb_validate_mode(&var, info), 0);
    fb_videomode_to_var(&var, &modedb[12]);  // 100 Hz
    KEXPECT_EQ(fb_validate_mode(&var, info), -EINVAL);
    framebuffer_release(info);
}

KTEST_STAGE(KTEST_LATE, fb, mode_lists)
{
    LIST_HEAD(list);
    // Copies entries 0 to 11, so modedb[11], used below, is the last one in the list.
    fb_videomode_to_modelist(modedb, 12, &list);
    fb_var_screeninfo var = {};
    var.xres = 700;
    var.yres = 500;
    const fb_videomode* best = fb_find_best_mode(&var, &list);
    KASSERT_TRUE(best != nullptr);
    // 800x600 at 56, 60, 72 Hz: the highest refresh wins the tie.
    KEXPECT_EQ(best->xres, 800u);
    KEXPECT_EQ(best->refresh, 72u);
    fb_videomode want = {};
    want.xres = 1000;
    want.yres = 760;
    want.refresh = 65;
    // 1024x768 is 24 and 8 dots away from the request, 800x600 is 200 and 160 away. Size decides
    // first, then the refresh rate closest to 65.
    const fb_videomode* nearest = fb_find_nearest_mode(&want, &list);
    KASSERT_TRUE(nearest != nullptr);
    KEXPECT_EQ(nearest->xres, 1024u);
    KEXPECT_EQ(nearest->refresh, 60u);

    fb_videomode_to_var(&var, &modedb[11]);
    KEXPECT_TRUE(fb_match_mode(&var, &list) != nullptr);
    fb_videomode m;
    fb_var_to_videomode(&m, &var);
    // The var holds no refresh rate, so this one is worked out from the clock and the totals.
    KEXPECT_EQ(m.refresh, 60u);
    KEXPECT_EQ(m.flag, (u32)FB_MODE_IS_FROM_VAR);
    fb_delete_videomode(&m, &list);
    KEXPECT_TRUE(fb_match_mode(&var, &list) == nullptr);

    fb_monspecs specs = {};
    specs.max_x = 36;  // cm: 1020 x 765 dots at 72 per inch
    specs.max_y = 27;
    best = fb_find_best_display(&specs, &list);
    KASSERT_TRUE(best != nullptr);
    KEXPECT_EQ(best->xres, 1024u);
    fb_destroy_modelist(&list);
}

KTEST_STAGE(KTEST_LATE, fb, video_options)
{
    // Starts non-null so that the null check below proves the call wrote to it.
    char* opt = (char*)"unset";
    KEXPECT_EQ(fb_get_options("mydrv", &opt), 1);
    KEXPECT_TRUE(opt == nullptr);
    KEXPECT_EQ(fb_get_options("other", &opt), 0);
    KEXPECT_STREQ(opt, "mode=1");
    // Returns 0 like a driver with options, but with a null string, so callers must check both the
    // result and the pointer.
    KEXPECT_EQ(fb_get_options("none", &opt), 0);
    KEXPECT_TRUE(opt == nullptr);
    // The bare option without a driver name ends up here; the null row in find_mode relies on it.
    KEXPECT_STREQ(fb_mode_option, "800x600");
}

}  // namespace
