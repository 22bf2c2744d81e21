// A framebuffer for the user program: /dev/fb0 ("fbtest") with 64 KB of
// screen memory and one page of registers behind it, a list of three
// modes it can show (at most 320x240, 8 or 16 bits per pixel, the whole
// virtual screen inside its memory), panning in steps of two lines, a
// 256-entry palette and a blank level that the private request 0x46f0
// reads back. Its mode comes from "video=fbtest:<mode>" when given; the
// image's command line also switches a driver "fboff" off.  The user test
// loads it as a module, the way the product's framebuffer driver arrives;
// the fuzzing image links it in.
#include <drelm/errno.h>
#include <drelm/fb.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr u32 SMEM_LEN = 65536;
constexpr unsigned FBTEST_GET_BLANK = 0x46f0;

const fb_videomode fbtest_modes[] = {
    {nullptr, 60, 160, 100, 100000, 8, 8, 4, 4, 8, 2, 0, 0, FB_MODE_IS_DETAILED},
    {nullptr, 60, 160, 120, 100000, 8, 8, 4, 4, 8, 2, 0, 0, FB_MODE_IS_DETAILED},
    {nullptr, 70, 320, 200, 50000, 16, 16, 8, 8, 16, 2, 0, 0, FB_MODE_IS_STANDARD},
};

u16 palette[256][3];
int blank_level = -1;

int fbtest_check_var(fb_var_screeninfo* var, fb_info*)
{
    if (var->xres > 320 || var->yres > 240 || !var->xres || !var->yres)
        return -EINVAL;
    if (var->bits_per_pixel != 8 && var->bits_per_pixel != 16)
        return -EINVAL;
    if (var->xres_virtual < var->xres)
        var->xres_virtual = var->xres;
    if (var->yres_virtual < var->yres)
        var->yres_virtual = var->yres;
    if ((u64)var->xres_virtual * var->yres_virtual * (var->bits_per_pixel / 8) > SMEM_LEN)
        return -EINVAL;
    var->red = {0, var->bits_per_pixel == 8 ? 8u : 5u, 0};
    var->green = var->red;
    var->blue = var->red;
    return 0;
}

int fbtest_set_par(fb_info* info)
{
    info->fix.line_length = info->var.xres_virtual * (info->var.bits_per_pixel / 8);
    info->fix.visual = info->var.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    return 0;
}

int fbtest_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_info*)
{
    if (regno >= 256)
        return 1;
    palette[regno][0] = (u16)red;
    palette[regno][1] = (u16)green;
    palette[regno][2] = (u16)blue;
    return 0;
}

int fbtest_blank(int level, fb_info*)
{
    blank_level = level;
    return 0;
}

int fbtest_pan(fb_var_screeninfo*, fb_info*) { return 0; }

int fbtest_ioctl(fb_info*, unsigned cmd, unsigned long)
{
    if (cmd == FBTEST_GET_BLANK)
        return blank_level;
    return -ENOTTY;
}

fb_ops fbtest_ops = {
    .fb_check_var = fbtest_check_var,
    .fb_set_par = fbtest_set_par,
    .fb_setcolreg = fbtest_setcolreg,
    .fb_blank = fbtest_blank,
    .fb_pan_display = fbtest_pan,
    .fb_ioctl = fbtest_ioctl,
};

int fbtest_init()
{
    char* off_opt = nullptr;
    printk(KERN_INFO "fbtest: driver fboff off %d\n", fb_get_options("fboff", &off_opt));
    char* option = nullptr;
    if (fb_get_options("fbtest", &option))
        return -ENODEV;

    // Screen memory and the register page are whole pages of their own.
    char* smem = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL | GFP_ZEROED, 4));
    char* mmio = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
    fb_info* info = framebuffer_alloc(0, nullptr);
    if (!smem || !mmio || !info)
        return -ENOMEM;
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        mmio[i] = (char)(0xa0 + (i & 15));

    // A module reaches only the kernel's exported calls.
    const char id[] = "fbtest";
    for (size_t i = 0; i < sizeof(id); i++)
        info->fix.id[i] = id[i];
    info->fix.smem_start = __pa(smem);
    info->fix.smem_len = SMEM_LEN;
    info->fix.mmio_start = __pa(mmio);
    info->fix.mmio_len = PAGE_SIZE;
    info->fix.ypanstep = 2;
    info->screen_base = smem;
    info->fbops = &fbtest_ops;

    INIT_LIST_HEAD(&info->modelist);
    fb_videomode_to_modelist(fbtest_modes, ARRAY_SIZE(fbtest_modes), &info->modelist);
    int found = fb_find_mode(&info->var, info, option, fbtest_modes, ARRAY_SIZE(fbtest_modes), nullptr, 8);
    printk(KERN_INFO "fbtest: mode option %s found %d\n", option ? option : "(none)", found);
    fbtest_set_par(info);
    if (fb_alloc_cmap(&info->cmap, 256, 0))
        return -ENOMEM;
    int err = register_framebuffer(info);
    printk(KERN_INFO "fbtest: registered fb%d: %d\n", info->node, err);
    return err;
}

}  // namespace

module_init(fbtest_init);
