// Framebuffer records and the attribute files of /sys/class/graphics/fbN:
// the current settings shown as text, and changes of resolution, depth,
// virtual size, panning, rotation, blanking, power state and the mode
// list made without requests on the device.
#include <drelm/fb.h>

#include <drelm/console.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Rounding unit for framebuffer_alloc. The mask arithmetic there works only because this size is a
// power of two.
constexpr size_t BYTES_PER_LONG = sizeof(long);

// Works only after fb_init_device has stored the record as the device's driver data, so that call
// must come before the attribute files appear.
fb_info* attr_info(device* dev) { return static_cast<fb_info*>(dev_get_drvdata(dev)); }

// A change made through an attribute: forced even when equal, announced
// to the console layer as coming from user space.
int activate(fb_info* fb_info, fb_var_screeninfo* var)
{
    // The flag goes into the caller's copy of the settings, so the settings stored in the record
    // do not pick it up here.
    var->activate |= FB_ACTIVATE_FORCE;
    console_lock();
    // The flag is set and cleared inside the console lock, so it covers just this one fb_set_var
    // call and is not seen by other work done under that lock.
    fb_info->flags |= FBINFO_MISC_USEREVENT;
    int err = fb_set_var(fb_info, var);
    // Cleared whether or not the change succeeded; otherwise later changes from inside the kernel
    // would also pass as user requests.
    fb_info->flags &= ~FBINFO_MISC_USEREVENT;
    console_unlock();
    return err;
}

// Writes one line such as "V:1024x768p-70" with a newline at buf + offset and returns its length,
// 15 here. The offset must stay below PAGE_SIZE. As with any snprintf, the result is the full
// length the text needs, even when less was written, so callers that add results up must cap the
// sum.
ssize_t mode_string(char* buf, unsigned offset, const fb_videomode* mode)
{
    // The letter tests run from weakest to strongest, and a later one overwrites an earlier one: a
    // mode flagged both detailed and standard prints as S. With none of the three flags it stays
    // U.
    char m = 'U';
    char v = 'p';
    if (mode->flag & FB_MODE_IS_DETAILED)
        m = 'D';
    if (mode->flag & FB_MODE_IS_VESA)
        m = 'V';
    if (mode->flag & FB_MODE_IS_STANDARD)
        m = 'S';
    if (mode->vmode & FB_VMODE_INTERLACED)
        v = 'i';
    // Double scan is tested last, so it wins over interlace when both bits are set.
    if (mode->vmode & FB_VMODE_DOUBLE)
        v = 'd';
    return snprintf(&buf[offset], PAGE_SIZE - offset, "%c:%dx%d%c-%d\n", m, mode->xres, mode->yres, v,
                    mode->refresh);
}

// The mode list and the current mode change under the framebuffer's lock
// ("modes" replaces the list): readers and writers of either hold it.
ssize_t store_mode(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    char mstr[100];
    fb_var_screeninfo var = fb_info->var;
    // The framebuffer lock is taken first and the console lock second, inside activate.
    // store_modes and store_fbstate use the same order; reversing it in one place could deadlock.
    if (!lock_fb_info(fb_info))
        return -ENODEV;
    ssize_t ret = -EINVAL;
    for (fb_modelist* modelist : list_entries(&fb_info->modelist, &fb_modelist::list)) {
        fb_videomode* mode = &modelist->mode;
        size_t i = mode_string(mstr, 0, mode);
        // Each list entry is printed as show_mode would print it and compared with the written
        // text. Using the longer of the two lengths demands a full match, newline included, so a
        // prefix such as "U:640x480" selects nothing.
        if (strncmp(mstr, buf, max(count, i)) == 0) {
            // Only size, timing and panning fields are replaced. Depth and rotation keep the
            // values copied from the current settings.
            fb_videomode_to_var(&var, mode);
            int err = activate(fb_info, &var);
            if (err) {
                ret = err;
            } else {
                // This points into the list entry itself and is not a copy, so it lives only as
                // long as the entry does; store_modes resets it when it frees the list.
                fb_info->mode = mode;
                ret = count;
            }
            // Two entries can print the same text. The first match decides, and if its activation
            // fails that error is returned without trying the other.
            break;
        }
    }
    unlock_fb_info(fb_info);
    return ret;
}

ssize_t show_mode(device* device, device_attribute*, char* buf)
{
    fb_info* fb_info = attr_info(device);
    if (!lock_fb_info(fb_info))
        return -ENODEV;
    // With no current mode the file reads as empty.
    ssize_t ret = fb_info->mode ? mode_string(buf, 0, fb_info->mode) : 0;
    unlock_fb_info(fb_info);
    return ret;
}

ssize_t store_modes(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    // The input is a binary array of fb_videomode records, not text. The division followed by the
    // multiplication rejects a write that ends in the middle of a record.
    int i = count / sizeof(fb_videomode);
    if (i * sizeof(fb_videomode) != count)
        return -EINVAL;

    if (!lock_fb_info(fb_info))
        return -ENODEV;
    console_lock();
    LIST_HEAD(old_list);
    // The old entries are parked on a local head so that they can be put back if the new list is
    // refused. list_splice does not reset its source, hence the separate INIT_LIST_HEAD.
    list_splice(&fb_info->modelist, &old_list);
    INIT_LIST_HEAD(&fb_info->modelist);
    fb_videomode_to_modelist(reinterpret_cast<const fb_videomode*>(buf), i, &fb_info->modelist);
    // A name pointer written from user space means nothing here.
    for (fb_modelist* m : list_entries(&fb_info->modelist, &fb_modelist::list))
        m->mode.name = nullptr;
    if (fb_new_modelist(fb_info)) {
        // Destroying the refused entries also empties the head, which then takes the old ones
        // back. Those were only relinked, never freed, so fb_info->mode still points at a live
        // entry.
        fb_destroy_modelist(&fb_info->modelist);
        list_splice(&old_list, &fb_info->modelist);
    } else {
        // The current mode pointed into the old list.
        fb_info->mode = nullptr;
        fb_destroy_modelist(&old_list);
    }
    console_unlock();
    unlock_fb_info(fb_info);
    return count;
}

ssize_t show_modes(device* device, device_attribute*, char* buf)
{
    fb_info* fb_info = attr_info(device);
    ssize_t i = 0;
    if (!lock_fb_info(fb_info))
        return -ENODEV;
    for (fb_modelist* modelist : list_entries(&fb_info->modelist, &fb_modelist::list)) {
        // Stops once the page is full. Without this test the next offset could reach or pass
        // PAGE_SIZE, and the size left for snprintf would wrap to a huge value.
        if (i >= (ssize_t)PAGE_SIZE - 1)
            break;
        i += mode_string(buf, i, &modelist->mode);
    }
    unlock_fb_info(fb_info);
    // The last line may have been cut while its full length was added, so the sum is capped at the
    // bytes that really fit before the terminating zero.
    return min_t(ssize_t, i, PAGE_SIZE - 1);
}

ssize_t store_bpp(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    fb_var_screeninfo var = fb_info->var;
    char* last = nullptr;
    // Base 0 accepts decimal, hexadecimal and octal: "32", "0x20" and "040" all give 32. Text
    // without digits gives 0.
    var.bits_per_pixel = simple_strtoul(buf, &last, 0);
    int err = activate(fb_info, &var);
    return err ? err : (ssize_t)count;
}

ssize_t show_bpp(device* device, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->var.bits_per_pixel);
}

ssize_t store_rotate(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    fb_var_screeninfo var = fb_info->var;
    char* last = nullptr;
    var.rotate = simple_strtoul(buf, &last, 0);
    int err = activate(fb_info, &var);
    return err ? err : (ssize_t)count;
}

ssize_t show_rotate(device* device, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->var.rotate);
}

// Two numbers "x,y": the separator must be followed by more text.
bool parse_pair(const char* buf, size_t count, u32* x, u32* y)
{
    // For "1024,768" plus newline, count is 9: the first number ends at index 4, the step over the
    // separator gives 5, and 768 is read from there. For "1024" plus newline, count is 5 and the
    // step also gives 5, so the pair is refused. The separator may be any single character. On
    // failure *x has already been written, which is harmless to callers that pass fields of a
    // local copy.
    char* last = nullptr;
    *x = simple_strtoul(buf, &last, 0);
    last++;
    if ((size_t)(last - buf) >= count)
        return false;
    *y = simple_strtoul(last, &last, 0);
    return true;
}

ssize_t store_virtual(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    fb_var_screeninfo var = fb_info->var;
    if (!parse_pair(buf, count, &var.xres_virtual, &var.yres_virtual))
        return -EINVAL;
    int err = activate(fb_info, &var);
    return err ? err : (ssize_t)count;
}

ssize_t show_virtual(device* device, device_attribute*, char* buf)
{
    fb_info* fb_info = attr_info(device);
    return snprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xres_virtual, fb_info->var.yres_virtual);
}

ssize_t show_stride(device* device, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->fix.line_length);
}

ssize_t store_blank(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    char* last = nullptr;
    console_lock();
    fb_info->flags |= FBINFO_MISC_USEREVENT;
    int err = fb_blank(fb_info, (int)simple_strtoul(buf, &last, 0));
    fb_info->flags &= ~FBINFO_MISC_USEREVENT;
    console_unlock();
    return err < 0 ? err : (ssize_t)count;
}

ssize_t show_blank(device*, device_attribute*, char*) { return 0; }

ssize_t store_console(device*, device_attribute*, const char*, size_t) { return 0; }
ssize_t show_console(device*, device_attribute*, char*) { return 0; }
ssize_t store_cursor(device*, device_attribute*, const char*, size_t) { return 0; }
ssize_t show_cursor(device*, device_attribute*, char*) { return 0; }

ssize_t store_pan(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    fb_var_screeninfo var = fb_info->var;
    if (!parse_pair(buf, count, &var.xoffset, &var.yoffset))
        return -EINVAL;
    // Panning goes straight to fb_pan_display instead of through activate, so neither the force
    // flag nor the user-event flag is set for it.
    console_lock();
    int err = fb_pan_display(fb_info, &var);
    console_unlock();
    return err < 0 ? err : (ssize_t)count;
}

ssize_t show_pan(device* device, device_attribute*, char* buf)
{
    fb_info* fb_info = attr_info(device);
    return snprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xoffset, fb_info->var.yoffset);
}

ssize_t show_name(device* device, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%s\n", attr_info(device)->fix.id);
}

ssize_t store_fbstate(device* device, device_attribute*, const char* buf, size_t count)
{
    fb_info* fb_info = attr_info(device);
    char* last = nullptr;
    u32 state = simple_strtoul(buf, &last, 0);
    if (!lock_fb_info(fb_info))
        return -ENODEV;
    console_lock();
    fb_set_suspend(fb_info, (int)state);
    console_unlock();
    unlock_fb_info(fb_info);
    return count;
}

ssize_t show_fbstate(device* device, device_attribute*, char* buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->state);
}

// fb_init_device and fb_cleanup_device both walk this table, so a new attribute needs just an
// entry here. Entries with mode 0444 have no store function.
device_attribute device_attrs[] = {
    __ATTR(bits_per_pixel, 0644, show_bpp, store_bpp),
    __ATTR(blank, 0644, show_blank, store_blank),
    __ATTR(console, 0644, show_console, store_console),
    __ATTR(cursor, 0644, show_cursor, store_cursor),
    __ATTR(mode, 0644, show_mode, store_mode),
    __ATTR(modes, 0644, show_modes, store_modes),
    __ATTR(pan, 0644, show_pan, store_pan),
    __ATTR(virtual_size, 0644, show_virtual, store_virtual),
    __ATTR(name, 0444, show_name, nullptr),
    __ATTR(stride, 0444, show_stride, nullptr),
    __ATTR(rotate, 0644, show_rotate, store_rotate),
    __ATTR(state, 0644, show_fbstate, store_fbstate),
};

}  // namespace

extern "C" fb_info* framebuffer_alloc(size_t size, device* dev)
{
    // The driver's private area follows the record, aligned for a long.
    const size_t fb_info_size = (sizeof(fb_info) + BYTES_PER_LONG - 1) & ~(BYTES_PER_LONG - 1);
    // One zeroed allocation holds both the record and the private area. With 8-byte longs a record
    // of 1001 bytes would be rounded to 1008 and the private area would start there. When size is
    // 0, par stays null from the zeroing.
    char* p = static_cast<char*>(kzalloc(fb_info_size + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    fb_info* info = reinterpret_cast<fb_info*>(p);
    if (size)
        info->par = p + fb_info_size;
    info->device = dev;
    return info;
}
EXPORT_SYMBOL(framebuffer_alloc);

extern "C" void framebuffer_release(fb_info* info)
{
    if (!info)
        return;
    // The private area needs no kfree of its own, because it is the tail of the record's
    // allocation. Apertures are a separate allocation and must go first, while the record can
    // still be read.
    kfree(info->apertures);
    kfree(info);
}
EXPORT_SYMBOL(framebuffer_release);

extern "C" int fb_init_device(fb_info* fb_info)
{
    // Set before the first file is created, because a reader may open an attribute as soon as it
    // exists.
    dev_set_drvdata(fb_info->dev, fb_info);
    fb_info->class_flag |= FBINFO_CLASS_ATTRS;

    int error = 0;
    size_t i;
    for (i = 0; i < ARRAY_SIZE(device_attrs); i++) {
        error = device_create_file(fb_info->dev, &device_attrs[i]);
        if (error)
            break;
    }
    if (error) {
        // i is the index of the entry that failed. If entry 3 fails, the loop removes 2, 1 and 0
        // and leaves the failed one alone.
        while (i--)
            device_remove_file(fb_info->dev, &device_attrs[i]);
        fb_info->class_flag &= ~FBINFO_CLASS_ATTRS;
    }
    // A failure to create the files is not passed on: the result is 0 either way, and
    // FBINFO_CLASS_ATTRS alone records whether the files exist.
    return 0;
}

extern "C" void fb_cleanup_device(fb_info* fb_info)
{
    // Makes the call harmless after a failed fb_init_device or a second cleanup.
    if (!(fb_info->class_flag & FBINFO_CLASS_ATTRS))
        return;
    for (auto& attr : device_attrs)
        device_remove_file(fb_info->dev, &attr);
    fb_info->class_flag &= ~FBINFO_CLASS_ATTRS;
}
