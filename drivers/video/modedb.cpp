// Video modes: the mode record and its conversion to and from the screen
// settings, per-framebuffer mode lists, the built-in table of timings, the
// search that turns a mode text into working settings, and checks of a
// mode against the monitor's limits.
#include <drelm/fb.h>

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Subtracts the smaller from the larger, since a plain unsigned difference would wrap to a huge
// value when a is below b.
u32 abs_diff(u32 a, u32 b) { return a > b ? a - b : b - a; }

// Line and frame lengths of a mode in pixels and lines; a frame counts
// its fields for interlaced modes and its doubled lines for double scan.
void mode_totals(u32 xres, u32 yres, u32 left, u32 right, u32 upper, u32 lower, u32 hsync, u32 vsync, u32 vmode,
                 u32* htotal, u32* vtotal)
{
    *htotal = xres + right + hsync + left;
    *vtotal = yres + lower + vsync + upper;
    // Example: 640x480 with margins 40, 24, 32 and 11 and sync lengths 96 and 2 gives 800 by 525.
    // Interlacing would turn the 525 into 262, double scan into 1050. The results can be 0 for odd
    // input, so callers test them before dividing.
    if (vmode & FB_VMODE_INTERLACED)
        *vtotal /= 2;
    if (vmode & FB_VMODE_DOUBLE)
        *vtotal *= 2;
}

}  // namespace

extern "C" {

const char* fb_mode_option;

// Each row holds name, refresh in Hz, xres, yres, pixel clock period in picoseconds, left, right,
// upper and lower margin, horizontal and vertical sync length, sync flags, vmode and flag. The
// order of rows matters to fb_find_mode: row 0 is the default when the caller gives none, and on
// equal distance the earlier row wins. The names are null, so a search by name finds nothing in
// this table.
const fb_videomode modedb[] = {
    {nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0x0, 0x0, 0},
    {nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0x0, 0x0, 0},
    {nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0x0, 0x0, 0},
    {nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0x0, 0x1, 0},
    {nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 0x2, 0x0, 0},
    {nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0x0, 0x0, 0},
    {nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0x0, 0x0, 0},
    {nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 0x3, 0x0, 0},
    {nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0x0, 0x0, 0},
    {nullptr, 89, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0x0, 0x1, 0},
    {nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 0x3, 0x0, 0},
    {nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0x0, 0x0, 0},
    {nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0x0, 0x0, 0},
    {nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0x0, 0x0, 0},
    {nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0x0, 0x0, 0},
    {nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0x0, 0x0, 0},
    {nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0x0, 0x1, 0},
    {nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0x0, 0x0, 0},
    {nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0x0, 0x0, 0},
    {nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0x0, 0x0, 0},
    {nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0x0, 0x0, 0},
    {nullptr, 60, 1400, 1050, 9259, 136, 40, 13, 1, 112, 3, 0x0, 0x0, 0},
    {nullptr, 75, 1400, 1050, 7190, 120, 56, 23, 10, 112, 13, 0x3, 0x0, 0},
    {nullptr, 60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, 0x3, 0x0, 0},
    {nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0x0, 0x0, 0},
    {nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0x0, 0x0, 0},
    {nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0x0, 0x0, 0},
    {nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 0x3, 0x0, 0},
    {nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0x0, 0x0, 0},
    {nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0x0, 0x0, 0},
    {nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0x0, 0x0, 0},
    {nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0x0, 0x0, 0},
    {nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0x0, 0x0, 0},
    {nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0x0, 0x0, 0},
    {nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 0x3, 0x0, 0},
    {nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 0x3, 0x0, 0},
    {nullptr, 60, 1680, 1050, 6848, 280, 104, 30, 3, 176, 6, 0x3, 0x0, 0},
    {nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 0x3, 0x0, 0},
    {nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0x0, 0x0, 0},
    {nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 0x3, 0x0, 0},
    {nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 0x3, 0x0, 0},
    {nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0x0, 0x0, 0},
    {nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0x0, 0x0, 0},
    {nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0x0, 0x2, 0},
    {nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0x0, 0x2, 0},
    {nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0x0, 0x2, 0},
    {nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0x0, 0x2, 0},
    {nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0x0, 0x2, 0},
    {nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0x0, 0x2, 0},
    {nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0x0, 0x2, 0},
    {nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0x0, 0x2, 0},
    {nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0x0, 0x2, 0},
    {nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0x0, 0x2, 0},
    {nullptr, 60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, 0x3, 0x0, 0},
    {nullptr, 60, 1152, 768, 14047, 158, 26, 29, 3, 136, 6, 0x3, 0x0, 0},
    {nullptr, 60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5, 0x0, 0x0, 0},
    {nullptr, 60, 1280, 800, 12048, 200, 64, 24, 1, 136, 3, 0x0, 0x0, 0},
    {nullptr, 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0x0, 0x1, 0},
    {nullptr, 50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0x0, 0x1, 0},
    {nullptr, 60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0x0, 0x0, 0},
};
const int modedb_size = ARRAY_SIZE(modedb);
// Adding or removing a row stops the build until this number is changed with it.
static_assert(ARRAY_SIZE(modedb) == 60);

}  // extern "C"
EXPORT_SYMBOL(fb_mode_option);

extern "C" void fb_var_to_videomode(fb_videomode* mode, const fb_var_screeninfo* var)
{
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->sync = var->sync;
    // Bits outside the mask are dropped, so the mode keeps only what describes the scan itself.
    // The full vmode still goes to mode_totals below.
    mode->vmode = var->vmode & FB_VMODE_MASK;
    mode->flag = FB_MODE_IS_FROM_VAR;
    // The refresh stays 0 when it can't be computed, either for a zero pixel clock or for empty
    // totals.
    mode->refresh = 0;

    if (!var->pixclock)
        return;
    u32 htotal, vtotal;
    mode_totals(var->xres, var->yres, var->left_margin, var->right_margin, var->upper_margin, var->lower_margin,
                var->hsync_len, var->vsync_len, var->vmode, &htotal, &vtotal);
    // Settings from user space may have no lines at all.
    if (!htotal || !vtotal)
        return;
    // The clock period is in picoseconds, so 1000000000 / pixclock is in kHz and the factor 1000
    // makes it Hz, in 64 bits because it can reach 10^12. For 640x480 with a period of 39721:
    // 25175 kHz, divided by 800 gives 31468 lines per second, divided by 525 gives 59. Each
    // division rounds down, so the result can be one below the nominal 60.
    u64 hfreq = (u64)(1000000000u / var->pixclock) * 1000 / htotal;
    mode->refresh = (u32)(hfreq / vtotal);
}
EXPORT_SYMBOL(fb_var_to_videomode);

// Depth, rotation and the activate flags are left alone, so the caller must fill them or start
// from existing settings.
extern "C" void fb_videomode_to_var(fb_var_screeninfo* var, const fb_videomode* mode)
{
    var->xres = mode->xres;
    var->yres = mode->yres;
    // The virtual size shrinks to the visible one and panning returns to the origin, so offsets
    // from an earlier, larger mode can't point outside the new screen.
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VMODE_MASK;
}
EXPORT_SYMBOL(fb_videomode_to_var);

extern "C" int fb_mode_is_equal(const fb_videomode* mode1, const fb_videomode* mode2)
{
    // Refresh, name and flag are left out of the comparison. A mode built from screen settings has
    // a computed refresh, perhaps 59 where the list says 60, and must still match.
    return mode1->xres == mode2->xres && mode1->yres == mode2->yres && mode1->pixclock == mode2->pixclock &&
           mode1->hsync_len == mode2->hsync_len && mode1->vsync_len == mode2->vsync_len &&
           mode1->left_margin == mode2->left_margin && mode1->right_margin == mode2->right_margin &&
           mode1->upper_margin == mode2->upper_margin && mode1->lower_margin == mode2->lower_margin &&
           mode1->sync == mode2->sync && mode1->vmode == mode2->vmode;
}
EXPORT_SYMBOL(fb_mode_is_equal);

// Copies the mode into a new entry that the list owns. A duplicate counts as success and leaves
// the list unchanged; its refresh, name and flag are not merged into the existing entry.
extern "C" int fb_add_videomode(const fb_videomode* mode, list_head* head)
{
    for (fb_modelist* m : list_entries(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m->mode, mode))
            return 0;
    fb_modelist* modelist = static_cast<fb_modelist*>(kmalloc(sizeof(fb_modelist), GFP_KERNEL));
    if (!modelist)
        return -ENOMEM;
    modelist->mode = *mode;
    // list_add inserts at the front, so a list ends up in the reverse of the order in which its
    // modes were added.
    list_add(&modelist->list, head);
    return 0;
}
EXPORT_SYMBOL(fb_add_videomode);

extern "C" void fb_delete_videomode(const fb_videomode* mode, list_head* head)
{
    list_head *pos, *n;
    // The loop keeps the next link in n because the current entry may be freed. It goes on after a
    // match and removes every equal entry.
    list_for_each_safe(pos, n, head) {
        fb_modelist* modelist = list_entry(pos, fb_modelist, list);
        if (fb_mode_is_equal(&modelist->mode, mode)) {
            list_del(pos);
            // kfree is given the address of the link, which equals the address of the allocation
            // only as long as list is the first member of fb_modelist.
            kfree(pos);
        }
    }
}
EXPORT_SYMBOL(fb_delete_videomode);

// Frees the entries but not the head, which is empty and usable again afterwards. Pointers to
// modes in the list, such as fb_info->mode, are dead from then on.
extern "C" void fb_destroy_modelist(list_head* head)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, head) {
        list_del(pos);
        kfree(pos);
    }
}
EXPORT_SYMBOL(fb_destroy_modelist);

extern "C" void fb_videomode_to_modelist(const fb_videomode* modedb, int num, list_head* head)
{
    // The head is reset without freeing anything, so entries still on it would be lost.
    // store_modes moves them to another list first.
    INIT_LIST_HEAD(head);
    // Stops at the first failed allocation and keeps the entries added so far; the caller is not
    // told. Since each add goes to the front, modedb[0] ends up last.
    for (int i = 0; i < num; i++)
        if (fb_add_videomode(&modedb[i], head))
            return;
}
EXPORT_SYMBOL(fb_videomode_to_modelist);

// The result points into the list and is valid only while that entry stays there.
extern "C" const fb_videomode* fb_match_mode(const fb_var_screeninfo* var, list_head* head)
{
    fb_videomode m;
    fb_var_to_videomode(&m, var);
    for (fb_modelist* modelist : list_entries(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m, &modelist->mode))
            return &modelist->mode;
    return nullptr;
}
EXPORT_SYMBOL(fb_match_mode);

extern "C" const fb_videomode* fb_find_best_mode(const fb_var_screeninfo* var, list_head* head)
{
    const fb_videomode* best = nullptr;
    u32 diff = ~0u;
    for (fb_modelist* modelist : list_entries(head, &fb_modelist::list)) {
        const fb_videomode* mode = &modelist->mode;
        // Only modes at least as large in both directions qualify, which also keeps the unsigned
        // differences below from wrapping.
        if (mode->xres < var->xres || mode->yres < var->yres)
            continue;
        // A request for 1000x700 scores 24 + 68 = 92 for 1024x768 and 280 + 324 = 604 for
        // 1280x1024, so the first wins. Equal scores go to the higher refresh. If no mode is large
        // enough the result is null.
        u32 d = (mode->xres - var->xres) + (mode->yres - var->yres);
        if (d < diff) {
            diff = d;
            best = mode;
        } else if (d == diff && best && mode->refresh > best->refresh) {
            best = mode;
        }
    }
    return best;
}
EXPORT_SYMBOL(fb_find_best_mode);

extern "C" const fb_videomode* fb_find_nearest_mode(const fb_videomode* mode, list_head* head)
{
    const fb_videomode* best = nullptr;
    u32 diff = ~0u, diff_refresh = ~0u;
    for (fb_modelist* modelist : list_entries(head, &fb_modelist::list)) {
        const fb_videomode* cmode = &modelist->mode;
        // Unlike fb_find_best_mode, smaller modes count too, so any non-empty list gives a result.
        u32 d = abs_diff(cmode->xres, mode->xres) + abs_diff(cmode->yres, mode->yres);
        if (d < diff) {
            diff = d;
            diff_refresh = abs_diff(cmode->refresh, mode->refresh);
            best = cmode;
        } else if (d == diff) {
            // Among modes equally close in size the nearest refresh wins: for 70 Hz wanted, 72
            // (distance 2) beats 60 (distance 10). On a full tie the entry met first stays.
            u32 r = abs_diff(cmode->refresh, mode->refresh);
            if (r < diff_refresh) {
                diff_refresh = r;
                best = cmode;
            }
        }
    }
    return best;
}
EXPORT_SYMBOL(fb_find_nearest_mode);

extern "C" const fb_videomode* fb_find_best_display(const fb_monspecs* specs, list_head* head)
{
    // A head that is still all zero, as in a record fresh from framebuffer_alloc, has null links
    // and must not be walked.
    if (!head->prev || !head->next || list_empty(head))
        return nullptr;

    const fb_videomode* first = nullptr;
    for (fb_modelist* modelist : list_entries(head, &fb_modelist::list)) {
        if (modelist->mode.flag & FB_MODE_IS_FIRST) {
            first = &modelist->mode;
            break;
        }
    }
    // The choice falls through in order: the mode flagged first, if the monitor data says that it
    // is the preferred one; the best fit to the physical size; the flagged mode without that
    // assurance; and at last the front entry of the list.
    if ((specs->misc & FB_MISC_1ST_DETAIL) && first)
        return first;
    if (specs->max_x && specs->max_y) {
        // The display's size at 72 dots per inch.
        fb_var_screeninfo var = {};
        // max_x and max_y are in centimetres, and 7200 / 254 is 72 dots over 2.54 cm in whole
        // numbers. Multiplying first keeps the precision: 34 by 27 cm gives 963x765, for which
        // 1024x768 would be a fitting mode.
        var.xres = (specs->max_x * 7200) / 254;
        var.yres = (specs->max_y * 7200) / 254;
        const fb_videomode* best = fb_find_best_mode(&var, head);
        if (best)
            return best;
    }
    if (first)
        return first;
    return &list_first_entry(head, fb_modelist, list)->mode;
}
EXPORT_SYMBOL(fb_find_best_display);

extern "C" int fb_validate_mode(const fb_var_screeninfo* var, fb_info* info)
{
    const fb_monspecs* monspecs = &info->monspecs;
    u32 hfmin, hfmax, vfmin, vfmax, dclkmin, dclkmax;

    // The monitor's limits are used only as a complete set. One zero maximum or one reversed range
    // is enough to replace all six with the fixed limits below.
    if (!monspecs->hfmax || !monspecs->vfmax || !monspecs->dclkmax || monspecs->hfmax < monspecs->hfmin ||
        monspecs->vfmax < monspecs->vfmin || monspecs->dclkmax < monspecs->dclkmin) {
        hfmin = 29000;
        hfmax = 30000;
        vfmin = 60;
        vfmax = 60;
        dclkmin = 0;
        dclkmax = 25000000;
    } else {
        hfmin = monspecs->hfmin;
        hfmax = monspecs->hfmax;
        vfmin = monspecs->vfmin;
        vfmax = monspecs->vfmax;
        dclkmin = monspecs->dclkmin;
        dclkmax = monspecs->dclkmax;
    }

    if (!var->pixclock)
        return -EINVAL;
    // Clock period in picoseconds turned into Hz, in 64 bits as in fb_var_to_videomode.
    u64 pixclock = (u64)(1000000000u / var->pixclock) * 1000;
    u32 htotal, vtotal;
    mode_totals(var->xres, var->yres, var->left_margin, var->right_margin, var->upper_margin, var->lower_margin,
                var->hsync_len, var->vsync_len, var->vmode, &htotal, &vtotal);
    if (!htotal || !vtotal)
        return -EINVAL;
    u64 hfreq = pixclock / htotal;
    hfreq = (hfreq + 500) / 1000 * 1000;
    u64 vfreq = hfreq / vtotal;

    if (vfreq < vfmin || vfreq > vfmax || hfreq < hfmin || hfreq > hfmax || pixclock < dclkmin ||
        pixclock > dclkmax)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(fb_validate_mode);

namespace {

// Loads the mode into var and asks the driver whether it would work, without switching to it.
// Returns 0 if it is accepted. var is overwritten even when the mode is refused, so after a series
// of trials it holds the last mode tried and not the best one.
int fb_try_mode(fb_var_screeninfo* var, fb_info* info, const fb_videomode* mode, unsigned bpp)
{
    fb_videomode_to_var(var, mode);
    // fb_videomode_to_var masks vmode; this puts the full value back for the driver to see.
    var->vmode = mode->vmode;
    var->bits_per_pixel = bpp;
    var->activate |= FB_ACTIVATE_TEST;
    int err = 0;
    // A driver without this hook accepts each mode as it is. A driver that has it may also adjust
    // var, so var can differ from the mode afterwards.
    if (info->fbops->fb_check_var)
        err = info->fbops->fb_check_var(var, info);
    var->activate &= ~FB_ACTIVATE_TEST;
    return err;
}

// What a mode text asks for, read from its end: "<xres>x<yres>[M][R][m][i][-<bpp>][@<refresh>]"
// or a mode name with the same suffixes.
struct mode_request {
    // Length of the part before the first accepted suffix, used to compare mode names. The text
    // itself is not cut there.
    unsigned namelen;
    unsigned xres, yres, bpp, refresh;
    bool res_specified, yres_specified, bpp_specified, refresh_specified;
    bool cvt, rb, margins, interlace;
};

// Reads backwards, so suffixes come before the size. "1024x768-16@60": '@' at index 11 gives
// refresh 60, '-' at 8 gives depth 16, 'x' at 4 gives yres 768, and once the start is reached xres
// is read as 1024. Each number is parsed forward from its mark and ends at the next non-digit. The
// caller presets bpp, which stays when no depth is given.
void parse_mode_text(const char* name, mode_request* r)
{
    int namelen = (int)strlen(name);
    r->namelen = namelen;
    int i;
    for (i = namelen - 1; i >= 0; i--) {
        switch (name[i]) {
        case '@':
            r->namelen = i;
            // Suffixes have a fixed order. A refresh to the left of a depth, a size or another
            // refresh ends the parse, leaving what was read so far.
            if (r->refresh_specified || r->bpp_specified || r->yres_specified)
                return;
            r->refresh = simple_strtoul(&name[i + 1], nullptr, 10);
            r->refresh_specified = true;
            // An M met before this point stood to the right of the mark, where it does not ask for
            // computed timings, so it is taken back. The depth case does the same.
            r->cvt = false;
            break;
        case '-':
            r->namelen = i;
            if (r->bpp_specified || r->yres_specified)
                return;
            r->bpp = simple_strtoul(&name[i + 1], nullptr, 10);
            r->bpp_specified = true;
            r->cvt = false;
            break;
        case 'x':
            if (r->yres_specified)
                return;
            r->yres = simple_strtoul(&name[i + 1], nullptr, 10);
            r->yres_specified = true;
            break;
        case '0' ... '9':
            break;
        case 'M':
            // Counts only when no 'x' has been met yet, that is, to the right of the size.
            if (!r->yres_specified)
                r->cvt = true;
            break;
        case 'R':
            // R, m and i belong to the right of the M and are therefore read before it. In
            // "1024x768MR", R sets rb and then M sets cvt; once cvt is set these letters have no
            // effect.
            if (!r->cvt)
                r->rb = true;
            break;
        case 'm':
            if (!r->cvt)
                r->margins = true;
            break;
        case 'i':
            if (!r->cvt)
                r->interlace = true;
            break;
        default:
            return;
        }
    }
    // Reached the start with a height found, so the text begins with the width. An unknown letter
    // returns earlier and leaves res_specified false, which makes the text a name.
    if (i < 0 && r->yres_specified) {
        r->xres = simple_strtoul(name, nullptr, 10);
        r->res_specified = true;
    }
}

bool name_matches(const fb_videomode& db, const char* name, unsigned namelen)
{
    // The lengths are compared first because name still carries its suffixes; without that, a
    // table name that merely starts with the text would match.
    return db.name && strlen(db.name) == namelen && !strncmp(db.name, name, namelen);
}

}  // namespace

// Leaves the chosen settings in var and returns how they were found: 1 the request was met, 2 the
// right size or name with another refresh, 3 the default mode, 4 the first table mode the driver
// accepts, 5 the nearest size, 0 none. On 0, var holds the last refused trial and should not be
// used.
extern "C" int fb_find_mode(fb_var_screeninfo* var, fb_info* info, const char* mode_option,
                            const fb_videomode* db, unsigned dbsize, const fb_videomode* default_mode,
                            unsigned default_bpp)
{
    // Without a caller's table the given dbsize is meaningless and is replaced together with the
    // pointer.
    if (!db) {
        db = modedb;
        dbsize = ARRAY_SIZE(modedb);
    }
    if (!default_mode)
        default_mode = &db[0];
    if (!default_bpp)
        default_bpp = 8;

    // An explicit text takes precedence over the global one. If both are null, the search goes
    // straight to the default mode.
    if (!mode_option)
        mode_option = fb_mode_option;
    if (mode_option) {
        mode_request r = {};
        r.bpp = default_bpp;
        parse_mode_text(mode_option, &r);

        if (r.cvt) {
            fb_videomode cvt_mode = {};
            cvt_mode.xres = r.xres;
            cvt_mode.yres = r.yres;
            cvt_mode.refresh = r.refresh_specified ? r.refresh : 60;
            cvt_mode.vmode = r.interlace ? FB_VMODE_INTERLACED : FB_VMODE_NONINTERLACED;
            // Computed timings are tried first. If they can't be made or the driver refuses them,
            // the search goes on in the table with the same request.
            if (!fb_find_mode_cvt(&cvt_mode, r.margins, r.rb) && !fb_try_mode(var, info, &cvt_mode, r.bpp))
                return 1;
        }

        if (!r.refresh_specified) {
            const fb_monspecs& specs = info->monspecs;
            // With a caller's table and known monitor limits, the target is set far above real
            // rates so that the closest entry is the fastest one: 75 Hz is 925 away, 60 Hz is 940.
            // Otherwise 60 Hz is the target.
            if (db != modedb && specs.vfmin && specs.vfmax && specs.hfmin && specs.hfmax && specs.dclkmax)
                r.refresh = 1000;
            else
                r.refresh = 60;
        }

        u32 diff = ~0u;
        int best = -1;
        for (unsigned i = 0; i < dbsize; i++) {
            bool wanted = name_matches(db[i], mode_option, r.namelen) ||
                          (r.res_specified && db[i].xres == r.xres && db[i].yres == r.yres);
            if (!wanted || fb_try_mode(var, info, &db[i], r.bpp))
                continue;
            // An exact hit can return at once, since var still holds this very mode from the trial
            // just made.
            if (r.refresh_specified && db[i].refresh == r.refresh)
                return 1;
            // For "1024x768@72" on the built-in table, with a driver that accepts all of them, 70
            // Hz is 2 away and 76 Hz is 4 away, so 70 is chosen and the result is 2.
            u32 d = abs_diff(db[i].refresh, r.refresh);
            if (d < diff) {
                diff = d;
                best = (int)i;
            }
        }
        if (best != -1) {
            // Tried again because later trials in the loop have overwritten var.
            fb_try_mode(var, info, &db[best], r.bpp);
            return r.refresh_specified ? 2 : 1;
        }

        if (r.res_specified) {
            // The nearest mode, larger ones preferred.
            diff = 2 * (r.xres + r.yres);
            best = -1;
            for (unsigned i = 0; i < dbsize; i++) {
                if (fb_try_mode(var, info, &db[i], r.bpp))
                    continue;
                u32 tdiff = abs_diff(r.xres, db[i].xres) + abs_diff(r.yres, db[i].yres);
                // A mode too small in either direction is charged the sum of the requested sides.
                // For 1100x800, 1024x768 scores 76 + 32 + 1900 = 2008, while 1152x864 scores 52 +
                // 64 = 116 and wins, although its plain distance is larger.
                if (r.xres > db[i].xres || r.yres > db[i].yres)
                    tdiff += r.xres + r.yres;
                if (diff > tdiff) {
                    diff = tdiff;
                    best = (int)i;
                }
            }
            if (best != -1) {
                fb_try_mode(var, info, &db[best], r.bpp);
                return 5;
            }
        }
    }

    // The fallbacks use the default depth, not the depth from the text, since a depth the device
    // can't do may be why everything above was refused.
    if (!fb_try_mode(var, info, default_mode, default_bpp))
        return 3;
    for (unsigned i = 0; i < dbsize; i++)
        if (!fb_try_mode(var, info, &db[i], default_bpp))
            return 4;
    return 0;
}
EXPORT_SYMBOL(fb_find_mode);

// Monitor data is not read from the display here.
extern "C" int fb_parse_edid(unsigned char*, fb_var_screeninfo*) { return 1; }
EXPORT_SYMBOL(fb_parse_edid);
// No timings are computed; every call fails and leaves the settings untouched.
extern "C" int fb_get_mode(int, u32, fb_var_screeninfo*, fb_info*) { return -EINVAL; }
EXPORT_SYMBOL(fb_get_mode);
extern "C" const unsigned char* fb_firmware_edid(device*) { return nullptr; }
EXPORT_SYMBOL(fb_firmware_edid);
// Leaves the limits as the caller had them. If they are zero, fb_validate_mode uses its fixed
// ranges.
extern "C" void fb_edid_to_monspecs(unsigned char*, fb_monspecs*) {}
EXPORT_SYMBOL(fb_edid_to_monspecs);
extern "C" void fb_edid_add_monspecs(unsigned char*, fb_monspecs*) {}
EXPORT_SYMBOL(fb_edid_add_monspecs);
extern "C" void fb_destroy_modedb(fb_videomode*) {}
EXPORT_SYMBOL(fb_destroy_modedb);
