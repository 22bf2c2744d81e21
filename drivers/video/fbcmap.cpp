// Colour maps: tables of 16-bit red, green, blue and optional transparency
// values from a palette index on, the default palettes of 2 to 16 entries,
// copies between maps and to and from user space, and loading a map into
// the hardware through the driver.
#include <drelm/fb.h>

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

// Keeps the default palettes and moves colour maps between kernel memory, user space and the
// driver. Copies go through cmap_overlap, which lines up two maps by palette index, so maps with
// different starts and lengths can be combined. Allocation fills a new map from the default
// palette that fits its length. A user's map is first copied into a temporary kernel map and then
// loaded by fb_set_cmap, which also records it in info->cmap. The palette arrays are writable
// because fb_invert_cmaps changes them in place.
u16 red2[] = {0x0000, 0xaaaa};
u16 green2[] = {0x0000, 0xaaaa};
u16 blue2[] = {0x0000, 0xaaaa};

u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};

u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};

// The first eight entries repeat the 8-colour palette. The second eight are their brighter forms:
// entry 1 is (0, 0, 0xaaaa) and entry 9 is (0x5555, 0x5555, 0xffff).
u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

// The default maps start at index 0 and have no transparency array, so copying from them leaves
// the target's transparency values alone.
const fb_cmap default_2_colors = {0, 2, red2, green2, blue2, nullptr};
const fb_cmap default_4_colors = {0, 4, red4, green4, blue4, nullptr};
const fb_cmap default_8_colors = {0, 8, red8, green8, blue8, nullptr};
const fb_cmap default_16_colors = {0, 16, red16, green16, blue16, nullptr};

// The overlap of two maps' index ranges: where it starts in each and how
// many entries it has; false when they do not overlap.
bool cmap_overlap(const fb_cmap* from, const fb_cmap* to, u32* fromoff, u32* tooff, u32* size)
{
    *fromoff = *tooff = 0;
    // At most one offset is non-zero. From start 0, length 16 to start 4, length 8 gives fromoff
    // 4, tooff 0 and size min(12, 8) = 8. Testing the offsets against the lengths first keeps the
    // unsigned subtractions below from wrapping.
    if (to->start > from->start)
        *fromoff = to->start - from->start;
    else
        *tooff = from->start - to->start;
    if (*fromoff >= from->len || *tooff >= to->len)
        return false;
    *size = min(from->len - *fromoff, to->len - *tooff);
    return true;
}

}  // namespace

extern "C" int fb_alloc_cmap_gfp(fb_cmap* cmap, int len, int transp, gfp_t flags)
{
    const size_t size = (size_t)len * sizeof(u16);
    // Entries past the default palette reach user space: never leave
    // them holding old kernel memory.
    flags |= GFP_ZEROED;

    // A map that already has the wanted length keeps its arrays, and transp has no effect then.
    // Otherwise the old arrays are freed first, so the map must hold either null pointers or
    // kmalloc memory.
    if (cmap->len != (u32)len) {
        fb_dealloc_cmap(cmap);
        if (!len)
            return 0;
        cmap->red = static_cast<u16*>(kmalloc(size, flags));
        cmap->green = static_cast<u16*>(kmalloc(size, flags));
        cmap->blue = static_cast<u16*>(kmalloc(size, flags));
        if (transp)
            cmap->transp = static_cast<u16*>(kmalloc(size, flags));
        else
            cmap->transp = nullptr;
        if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
            // Frees whichever arrays were obtained, since kfree accepts null, and leaves an empty
            // map behind.
            fb_dealloc_cmap(cmap);
            return -ENOMEM;
        }
    }
    cmap->start = 0;
    cmap->len = len;
    // Only the overlap is filled: a new map of 256 entries gets 16 default colours and zeros after
    // them, and one of 3 gets the first three of the 4-colour palette.
    if (fb_copy_cmap(fb_default_cmap(len), cmap)) {
        fb_dealloc_cmap(cmap);
        return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(fb_alloc_cmap_gfp);

extern "C" int fb_alloc_cmap(fb_cmap* cmap, int len, int transp)
{
    // GFP_ATOMIC does not sleep, so this form can be called where sleeping is not allowed.
    return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC);
}
EXPORT_SYMBOL(fb_alloc_cmap);

// Leaves the map empty with null pointers, so a second call does no harm. It must not be given a
// default palette, whose arrays are static.
extern "C" void fb_dealloc_cmap(fb_cmap* cmap)
{
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->len = 0;
}
EXPORT_SYMBOL(fb_dealloc_cmap);

extern "C" int fb_copy_cmap(const fb_cmap* from, fb_cmap* to)
{
    u32 fromoff, tooff, size;
    // A partial overlap counts as success; entries of the target outside it keep their values.
    if (!cmap_overlap(from, to, &fromoff, &tooff, &size))
        return -EINVAL;
    const size_t bytes = size * sizeof(u16);
    memcpy(to->red + tooff, from->red + fromoff, bytes);
    memcpy(to->green + tooff, from->green + fromoff, bytes);
    memcpy(to->blue + tooff, from->blue + fromoff, bytes);
    if (from->transp && to->transp)
        memcpy(to->transp + tooff, from->transp + fromoff, bytes);
    return 0;
}
EXPORT_SYMBOL(fb_copy_cmap);

// `to` holds user-space arrays.
extern "C" int fb_cmap_to_user(const fb_cmap* from, fb_cmap* to)
{
    u32 fromoff, tooff, size;
    if (!cmap_overlap(from, to, &fromoff, &tooff, &size))
        return -EINVAL;
    const size_t bytes = size * sizeof(u16);
    // copy_to_user returns the number of bytes it could not copy, so non-zero means a fault. The
    // channels copied before the fault stay written.
    if (copy_to_user(to->red + tooff, from->red + fromoff, bytes) ||
        copy_to_user(to->green + tooff, from->green + fromoff, bytes) ||
        copy_to_user(to->blue + tooff, from->blue + fromoff, bytes))
        return -EFAULT;
    if (from->transp && to->transp && copy_to_user(to->transp + tooff, from->transp + fromoff, bytes))
        return -EFAULT;
    return 0;
}
EXPORT_SYMBOL(fb_cmap_to_user);

extern "C" int fb_set_cmap(fb_cmap* cmap, fb_info* info)
{
    int rc = -EINVAL;
    if ((int)cmap->start < 0 || (!info->fbops->fb_setcolreg && !info->fbops->fb_setcmap))
        return -EINVAL;

    // A driver's fb_setcmap takes the whole map at once and is preferred; fb_setcolreg is called
    // entry by entry only without it.
    if (info->fbops->fb_setcmap) {
        rc = info->fbops->fb_setcmap(cmap, info);
    } else {
        const u16 *red = cmap->red, *green = cmap->green, *blue = cmap->blue, *transp = cmap->transp;
        u32 start = cmap->start;
        rc = 0;
        // A driver answering non-zero stops the load; what it took counts.
        for (u32 i = 0; i < cmap->len; i++) {
            // Without a transparency array, each entry is passed 0xffff.
            u16 trans = transp ? *transp++ : 0xffff;
            if (info->fbops->fb_setcolreg(start++, *red++, *green++, *blue++, trans, info))
                break;
        }
    }
    if (rc == 0)
        fb_copy_cmap(cmap, &info->cmap);
    return rc;
}
EXPORT_SYMBOL(fb_set_cmap);

// `cmap` is the user's record, its arrays in user space.
extern "C" int fb_set_user_cmap(fb_cmap* cmap, fb_info* info)
{
    // Limits the length to below 2^30, so that it stays positive as an int and twice the length
    // still fits in 32 bits.
    if (cmap->len & 0xc0000000)
        return -E2BIG;

    fb_cmap umap = {};
    int rc = fb_alloc_cmap_gfp(&umap, (int)cmap->len, cmap->transp != nullptr, GFP_KERNEL);
    if (rc)
        return rc;

    const size_t size = cmap->len * sizeof(u16);
    // The user copies are made before the lock is taken, so a page fault on them does not happen
    // while it is held.
    if (copy_from_user(umap.red, cmap->red, size) || copy_from_user(umap.green, cmap->green, size) ||
        copy_from_user(umap.blue, cmap->blue, size) ||
        (cmap->transp && copy_from_user(umap.transp, cmap->transp, size))) {
        fb_dealloc_cmap(&umap);
        return -EFAULT;
    }
    // Set only now, because the allocation resets start to 0 to line the map up with the default
    // palette.
    umap.start = cmap->start;
    if (!lock_fb_info(info)) {
        fb_dealloc_cmap(&umap);
        return -ENODEV;
    }
    if ((int)cmap->start < 0 || (!info->fbops->fb_setcolreg && !info->fbops->fb_setcmap))
        rc = -EINVAL;
    else
        rc = fb_set_cmap(&umap, info);
    unlock_fb_info(info);
    fb_dealloc_cmap(&umap);
    return rc;
}
EXPORT_SYMBOL(fb_set_user_cmap);

// Picks the smallest palette that holds len colours: 3 gives the 4-colour one, and anything above
// 8 gives the 16-colour one. The result is shared static data and must not be freed.
extern "C" const fb_cmap* fb_default_cmap(int len)
{
    if (len <= 2)
        return &default_2_colors;
    if (len <= 4)
        return &default_4_colors;
    if (len <= 8)
        return &default_8_colors;
    return &default_16_colors;
}
EXPORT_SYMBOL(fb_default_cmap);

// Flips each value bit by bit, so 0xaaaa becomes 0x5555, and a second call restores the colours.
// Maps allocated earlier hold copies and do not change.
extern "C" void fb_invert_cmaps(void)
{
    for (auto& a : red2) a = ~a;
    for (auto& a : green2) a = ~a;
    for (auto& a : blue2) a = ~a;
    for (auto& a : red4) a = ~a;
    for (auto& a : green4) a = ~a;
    for (auto& a : blue4) a = ~a;
    for (auto& a : red8) a = ~a;
    for (auto& a : green8) a = ~a;
    for (auto& a : blue8) a = ~a;
    for (auto& a : red16) a = ~a;
    for (auto& a : green16) a = ~a;
    for (auto& a : blue16) a = ~a;
}
EXPORT_SYMBOL(fb_invert_cmaps);
