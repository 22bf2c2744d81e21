// Timings computed by the Coordinated Video Timings formulas, in integer
// arithmetic: line period from the frame rate, vertical and horizontal
// blanking, sync widths and the pixel clock, with or without reduced
// blanking and margins.
#include <drelm/fb.h>

#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Widths are rounded down by masking with CELL_GRAN - 1, which works only while this is a power of
// two.
constexpr u32 CELL_GRAN = 8;
constexpr u32 MARGIN_PERMILLE = 18;
constexpr u32 MIN_VSYNC_BP = 550000;  // nanoseconds
constexpr u32 RB_MIN_VBLANK = 460000;
constexpr u32 MIN_V_BPORCH = 3;
constexpr u32 RB_HBLANK = 160;
constexpr u32 RB_HSYNC = 32;

// fb_find_mode_cvt fills this from top to bottom and the helpers read what earlier steps left.
// interlace, the margins and vsync must be set before hperiod and vtotal are worked out.
struct cvt_data {
    u32 xres, yres, refresh, f_refresh;
    u32 pixclock;  // Hz
    u32 hperiod;   // line period in nanoseconds
    u32 hblank, htotal, vtotal, vsync, hsync;
    u32 h_front_porch, h_back_porch, v_front_porch, v_back_porch;
    u32 h_margin, v_margin;
    u32 interlace;
    const char* aspect;
    u32 active_pixels;
    bool rb, margins;
    bool nonstandard;
};

// Spreads the frame time left after the minimum vertical blanking over the lines. Halving before
// the division and doubling after keeps the period even. For 1024x768 at 60 without margins:
// (16666666 - 550000) / 1542 = 10451, doubled to 20902 ns. Zero means no time is left, and the
// caller must stop there because later steps divide by the result.
u32 cvt_hperiod(const cvt_data& c)
{
    const u32 lines = c.yres / c.interlace + 2 * c.v_margin;
    const u32 frame = 1000000000 / c.f_refresh;
    if (c.rb) {
        if (frame <= RB_MIN_VBLANK || !lines)
            return 0;
        return 2 * ((frame - RB_MIN_VBLANK) / (2 * lines));
    }
    if (frame <= MIN_VSYNC_BP)
        return 0;
    return 2 * ((frame - MIN_VSYNC_BP) / (2 * (lines + 3 + c.interlace / 2)));
}

// Blanking lines needed to cover the minimum time, but at least vsync + 9. With a 20902 ns line
// and vsync 4: 550000 / 20902 + 1 + 3 = 30, above the floor of 13.
u32 cvt_vbi_lines(const cvt_data& c)
{
    u32 lines = c.rb ? RB_MIN_VBLANK / c.hperiod + 1 : MIN_VSYNC_BP / c.hperiod + 1 + 3;
    return max(lines, c.vsync + 9);
}

u32 cvt_hblank(const cvt_data& c)
{
    u32 hblank;
    if (c.rb) {
        hblank = RB_HBLANK;
    } else {
        // The blanking share of the line in thousandths of a percent, signed because a long line
        // period takes it below zero. At 20902 ns it is 23729, so 1024 pixels give 318, masked
        // down to 304.
        int duty = (7680000 - (int)(76800ull * c.hperiod / 1000)) / 256;
        if (duty < 20000)
            hblank = c.active_pixels * 20000 / (100000 - 20000);
        else
            hblank = (u32)((u64)c.active_pixels * duty / (100000 - duty));
    }
    // Rounding to 16 pixels keeps half the blanking, used for the back porch, a multiple of 8.
    return hblank & ~(2 * CELL_GRAN - 1);
}

// Only logs, so a failed allocation just drops the message. 1024x768 is 786 thousand pixels and
// prints as ".786M3", with "-R" added for reduced blanking.
void cvt_print_name(const cvt_data& c)
{
    char* buf = static_cast<char*>(kzalloc(256, GFP_KERNEL));
    if (!buf)
        return;
    int cnt = 255;
    int off = 0;
    u32 pixcount = c.xres * (c.yres / c.interlace) / 1000;
    u32 whole = pixcount / 1000, frac = pixcount % 1000;

    int read = snprintf(buf + off, cnt, "fbcvt: %dx%d@%d: CVT Name - ", c.xres, c.yres, c.refresh);
    off += read;
    cnt -= read;
    if (c.nonstandard) {
        snprintf(buf + off, cnt, "Not a CVT standard - %d.%03d Mega Pixel Image\n", whole, frac);
    } else {
        if (whole) {
            read = snprintf(buf + off, cnt, "%d", whole);
            off += read;
            cnt -= read;
        }
        read = snprintf(buf + off, cnt, ".%03dM%s", frac, c.aspect);
        off += read;
        cnt -= read;
        if (c.rb)
            snprintf(buf + off, cnt, "-R");
    }
    printk(KERN_INFO "%s\n", buf);
    kfree(buf);
}

struct aspect_row {
    u32 num, den;
    const char* name;
    u32 vsync;
};

constexpr aspect_row aspects[] = {
    {4, 3, "3", 4}, {16, 9, "9", 5}, {16, 10, "A", 6}, {5, 4, "4", 7}, {15, 9, "9", 7},
};

// Accepts exact ratios only: 768 * 4 / 3 is 1024 with no remainder, giving "3" and a vsync of 4
// lines. Other sizes are still computed, with vsync 10 and marked nonstandard.
void cvt_aspect(cvt_data& c)
{
    for (const aspect_row& a : aspects) {
        if (c.xres == c.yres * a.num / a.den && (c.yres * a.num) % a.den == 0) {
            c.aspect = a.name;
            c.vsync = a.vsync;
            return;
        }
    }
    printk(KERN_INFO "fbcvt: Aspect ratio not CVT standard\n");
    c.aspect = "";
    c.vsync = 10;
    c.nonstandard = true;
}

}  // namespace

// Returns 0 with the timings stored in mode, or 1 with mode unchanged. For interlaced modes the
// stored refresh is the doubled field rate.
extern "C" int fb_find_mode_cvt(fb_videomode* mode, int margins, int rb)
{
    cvt_data c = {};
    c.margins = margins;
    c.rb = rb;
    c.xres = mode->xres;
    c.yres = mode->yres;
    c.refresh = mode->refresh;

    if (!c.xres || !c.yres || !c.refresh) {
        printk(KERN_INFO "fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (!(c.refresh == 50 || c.refresh == 60 || c.refresh == 70 || c.refresh == 85)) {
        printk(KERN_INFO "fbcvt: Refresh rate not CVT standard\n");
        c.nonstandard = true;
    }
    c.xres &= ~(CELL_GRAN - 1);
    if (mode->vmode & FB_VMODE_INTERLACED) {
        c.interlace = 2;
        c.f_refresh = 2 * c.refresh;
    } else {
        c.interlace = 1;
        c.f_refresh = c.refresh;
    }
    if (c.rb && c.refresh != 60) {
        printk(KERN_INFO "fbcvt: 60Hz refresh rate advised for reduced blanking\n");
        c.nonstandard = true;
    }

    if (c.margins) {
        c.h_margin = (c.xres * MARGIN_PERMILLE / 1000) & ~(CELL_GRAN - 1);
        c.v_margin = (c.yres / c.interlace) * MARGIN_PERMILLE / 1000;
    }

    cvt_aspect(c);
    c.active_pixels = c.xres + 2 * c.h_margin;
    c.hperiod = cvt_hperiod(c);
    // A frame rate too high for the line count leaves no time per line.
    if (!c.hperiod) {
        printk(KERN_INFO "fbcvt: Invalid input parameters\n");
        return 1;
    }
    c.vtotal = c.yres / c.interlace + 2 * c.v_margin + c.interlace / 2 + cvt_vbi_lines(c);
    // Forces an odd total for interlaced modes; for progressive ones interlace / 2 is 0 and
    // nothing changes.
    c.vtotal |= c.interlace / 2;
    c.hblank = cvt_hblank(c);
    c.htotal = c.active_pixels + c.hblank;
    c.hsync = c.rb ? RB_HSYNC : (8 * c.htotal / 100) & ~(CELL_GRAN - 1);

    // Widened to 64 bits since the products overflow 32. For 1024x768 at 60: 1328 * 1000000 /
    // 20902 = 63534 kHz, cut to 63500 by the 250 kHz step.
    u64 khz = c.rb ? (u64)c.f_refresh * c.vtotal * c.htotal / 1000 : (u64)c.htotal * 1000000 / c.hperiod;
    khz -= khz % 250;
    c.pixclock = (u32)(khz * 1000);
    // Below 1000 Hz the division for mode->pixclock would be by zero.
    if (c.pixclock < 1000)
        return 1;

    c.h_back_porch = c.hblank / 2 + c.h_margin;
    c.h_front_porch = c.hblank - c.hsync - c.h_back_porch + 2 * c.h_margin;
    c.v_back_porch = MIN_V_BPORCH + c.v_margin;
    c.v_front_porch = c.vtotal - c.yres / c.interlace - c.v_back_porch - c.vsync;

    cvt_print_name(c);

    mode->refresh = c.f_refresh;
    // The period of one pixel in picoseconds: 63500 kHz gives 15748.
    mode->pixclock = 1000000000 / (c.pixclock / 1000);
    mode->left_margin = c.h_back_porch;
    mode->right_margin = c.h_front_porch;
    mode->hsync_len = c.hsync;
    mode->upper_margin = c.v_back_porch;
    mode->lower_margin = c.v_front_porch;
    mode->vsync_len = c.vsync;
    mode->sync &= ~(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
    mode->sync |= c.rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT;
    return 0;
}
EXPORT_SYMBOL(fb_find_mode_cvt);
