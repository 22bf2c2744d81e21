// The framebuffer core: a table of up to 32 registered framebuffers, the
// character devices /dev/fbN on major 29 in the class "graphics", the
// settings changes that drivers check and apply, and the notifier chain
// that tells the console layer about them. /proc/fb lists the table.
#include <drelm/fb.h>

#include <drelm/cdev.h>
#include <drelm/console.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kmod.h>
#include <drelm/major.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

#include "fb_internal.h"

namespace {

// The index is both the minor number and fb_info::node. Slots are filled and emptied only with
// registration_lock held.
fb_info* registered_fb[FB_MAX];
// Number of occupied slots. do_register_framebuffer relies on it to know that its search for a
// free slot ends.
int num_registered_fb;
// Taken before a framebuffer's own lock, which in turn comes before the console lock. Code holding
// either of those must not wait for this one.
DEFINE_MUTEX(registration_lock);
BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

constexpr int FB_MAX_OPTIONS = FB_MAX;
// Holds pointers into the strings given to video_setup, not copies, so those strings must stay in
// place.
char* video_options[FB_MAX_OPTIONS];
bool ofonly;

constexpr unsigned FB_PIXMAP_SIZE = 8192;

// Has three results: an error pointer for an index out of range, null for an empty slot, or a
// framebuffer with one more reference, which the caller gives back with put_fb_info. Counting
// under the lock keeps unregistering from dropping the last reference between the lookup and the
// increment.
fb_info* get_fb_info(unsigned idx)
{
    if (idx >= FB_MAX)
        return static_cast<fb_info*>(ERR_PTR(-ENODEV));
    mutex_guard guard(&registration_lock);
    fb_info* info = registered_fb[idx];
    if (info)
        atomic_inc(&info->count);
    return info;
}

// The last reference hands the structure to the driver's fb_destroy, so the caller must not touch
// info afterwards. Registration holds one reference and each open file another.
void put_fb_info(fb_info* info)
{
    if (!atomic_dec_and_test(&info->count))
        return;
    if (info->fbops->fb_destroy)
        info->fbops->fb_destroy(info);
}

// The framebuffer of an open file, or none when its slot has since been
// emptied or reused.
fb_info* file_fb_info(file* f)
{
    int idx = iminor(f->f_path.dentry->d_inode);
    fb_info* info = registered_fb[idx];
    if (info != f->f_private)
        info = nullptr;
    return info;
}

// The event lives on this stack frame, so a client may use it only until its callback returns.
int fb_notify(unsigned long event, fb_info* info, void* data)
{
    fb_event ev = {info, data};
    return fb_notifier_call_chain(event, &ev);
}

// Read and write need screen memory and a framebuffer that is not
// suspended.
int screen_usable(const fb_info* info)
{
    if (!info || !info->screen_base)
        return -ENODEV;
    if (info->state != FBINFO_STATE_RUNNING)
        return -EPERM;
    return 0;
}

// A driver that leaves screen_size at zero gets the length of its video memory instead.
unsigned long screen_bytes(const fb_info* info) { return info->screen_size ? info->screen_size : info->fix.smem_len; }

// Copies through a kernel buffer of at most one page, unless the driver brings its own fb_read.
// Reading at or past the end returns 0, as at the end of a file.
ssize_t fb_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    unsigned long p = *ppos;
    fb_info* info = file_fb_info(f);
    int err = screen_usable(info);
    if (err)
        return err;
    if (info->fbops->fb_read)
        return info->fbops->fb_read(info, buf, count, ppos);

    unsigned long total_size = screen_bytes(info);
    if (p >= total_size || !count)
        return 0;
    // Limiting count by itself first keeps the sum with p below from wrapping. With 1000 bytes of
    // screen, p 900 and count 200, the second test leaves 100.
    if (count >= total_size)
        count = total_size;
    if (count + p > total_size)
        count = total_size - p;

    u8* buffer = static_cast<u8*>(kmalloc(min_t(size_t, count, PAGE_SIZE), GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    const u8* src = reinterpret_cast<const u8*>(info->screen_base + p);
    // Lets drawing still under way in the hardware finish before its pixels are read.
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);

    ssize_t cnt = 0;
    while (count) {
        size_t c = min_t(size_t, count, PAGE_SIZE);
        memcpy(buffer, src, c);
        if (copy_to_user(buf, buffer, c)) {
            err = -EFAULT;
            break;
        }
        src += c;
        *ppos += c;
        buf += c;
        cnt += c;
        count -= c;
    }
    kfree(buffer);
    return err ? err : cnt;
}

// Mirrors fb_read in the other direction, but a write that doesn't fit is cut short and its error
// kept aside. With 1000 bytes of screen, writing 200 at 900 stores 100 and returns 100; the next
// write, at 1000, stores nothing and returns -ENOSPC.
ssize_t fb_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    unsigned long p = *ppos;
    fb_info* info = file_fb_info(f);
    int err = screen_usable(info);
    if (err)
        return err;
    if (info->fbops->fb_write)
        return info->fbops->fb_write(info, buf, count, ppos);

    unsigned long total_size = screen_bytes(info);
    if (p > total_size)
        return -EFBIG;

    if (count > total_size) {
        err = -EFBIG;
        count = total_size;
    }
    if (count + p > total_size) {
        if (!err)
            err = -ENOSPC;
        count = total_size - p;
    }

    // At the very end of the screen count is 0 here; asking for one byte keeps the allocation a
    // real one, so that the stored error is returned and not a result of a zero-sized request.
    u8* buffer = static_cast<u8*>(kmalloc(min_t(size_t, count ? count : 1, PAGE_SIZE), GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    u8* dst = reinterpret_cast<u8*>(info->screen_base + p);
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);

    ssize_t cnt = 0;
    while (count) {
        size_t c = min_t(size_t, count, PAGE_SIZE);
        if (copy_from_user(buffer, buf, c)) {
            err = -EFAULT;
            break;
        }
        memcpy(dst, buffer, c);
        dst += c;
        *ppos += c;
        buf += c;
        cnt += c;
        count -= c;
    }
    kfree(buffer);
    // Bytes already written take precedence over the error, so the caller sees a short write
    // first.
    return cnt ? cnt : err;
}

// Takes a reference to the framebuffer and one to the driver's module; fb_release drops both. An
// empty slot gets one attempt at loading a module named after the minor number, made without any
// lock held because a loading driver registers itself under registration_lock.
int fb_open(inode* ino, file* f)
{
    int fbidx = iminor(ino);
    if (fbidx >= FB_MAX)
        return -ENODEV;
    fb_info* info = get_fb_info(fbidx);
    if (!info) {
        request_module("fb%d", fbidx);
        info = get_fb_info(fbidx);
        if (!info)
            return -ENODEV;
    }
    if (IS_ERR(info))
        return PTR_ERR(info);

    int res = 0;
    {
        mutex_guard guard(&info->lock);
        if (!try_module_get(info->fbops->owner)) {
            res = -ENODEV;
        } else {
            f->f_private = info;
            if (info->fbops->fb_open) {
                res = info->fbops->fb_open(info, 1);
                // Gives back the module reference when the driver refuses the open; the
                // framebuffer reference goes below, after info->lock is released, since dropping
                // it may destroy the structure holding that lock.
                if (res)
                    module_put(info->fbops->owner);
            }
        }
    }
    if (res)
        put_fb_info(info);
    return res;
}

int fb_release(inode*, file* f)
{
    // Uses the stored pointer and not file_fb_info, because the references from fb_open must be
    // dropped even when the framebuffer has been unregistered meanwhile.
    fb_info* const info = static_cast<fb_info*>(f->f_private);
    {
        mutex_guard guard(&info->lock);
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 1);
        module_put(info->fbops->owner);
    }
    put_fb_info(info);
    return 0;
}

// Maps video memory and registers as one range of page offsets, unless the driver has its own
// fb_mmap. The mapping is uncached, so accesses reach the device.
int fb_mmap(file* f, vm_area_struct* vma)
{
    fb_info* info = file_fb_info(f);
    if (!info)
        return -ENODEV;
    fb_ops* fb = info->fbops;
    if (!fb)
        return -ENODEV;

    mutex_guard guard(&info->mm_lock);
    if (fb->fb_mmap)
        return fb->fb_mmap(info, vma);

    // The screen memory first, the registers behind it.
    unsigned long start = info->fix.smem_start;
    u32 len = info->fix.smem_len;
    // The first page offset that means registers. With 4 KiB pages, page-aligned memory of
    // 0x300000 bytes gives 0x300, so an mmap at page 0x300 starts at the first register page. The
    // offset of start within its page is added so that a partly used last page still counts as
    // memory.
    unsigned long mmio_pgoff = PAGE_ALIGN((start & ~PAGE_MASK) + len) >> PAGE_SHIFT;
    if (vma->pgoff >= mmio_pgoff) {
        vma->pgoff -= mmio_pgoff;
        start = info->fix.mmio_start;
        len = info->fix.mmio_len;
    }
    vma->page_prot = pgprot_noncached(vma->page_prot);
    return vm_iomap_memory(vma, start, len);
}

// Serves both the query and the change of the console map; the event tells them apart. Clients see
// con2fb itself and may write their answer into it. Only the change is made under the console
// lock.
int set_con2fb(fb_info* info, fb_con2fbmap* con2fb, int event, bool take_console)
{
    if (!lock_fb_info(info))
        return -ENODEV;
    fb_event ev = {info, con2fb};
    if (take_console)
        console_lock();
    int ret = fb_notifier_call_chain(event, &ev);
    if (take_console)
        console_unlock();
    unlock_fb_info(info);
    return ret;
}

// Copies to and from user space are made outside the framebuffer's lock, since they can fault and
// sleep. Structures are therefore copied aside under the lock and handed over after it is
// released.
long do_fb_ioctl(fb_info* info, unsigned cmd, unsigned long arg)
{
    void* argp = reinterpret_cast<void*>(arg);
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    fb_con2fbmap con2fb;
    fb_cmap cmap_from;
    long ret = 0;

    switch (cmd) {
    case FBIOGET_VSCREENINFO:
        if (!lock_fb_info(info))
            return -ENODEV;
        var = info->var;
        unlock_fb_info(info);
        return copy_to_user(argp, &var, sizeof(var)) ? -EFAULT : 0;
    case FBIOPUT_VSCREENINFO:
        if (copy_from_user(&var, argp, sizeof(var)))
            return -EFAULT;
        if (!lock_fb_info(info))
            return -ENODEV;
        console_lock();
        // Tells fb_set_var that the change comes from user space, so it reports the new mode to
        // the notifier clients.
        info->flags |= FBINFO_MISC_USEREVENT;
        ret = fb_set_var(info, &var);
        info->flags &= ~FBINFO_MISC_USEREVENT;
        console_unlock();
        unlock_fb_info(info);
        // Copied back because the driver's check may have rounded the requested values to ones it
        // supports.
        if (!ret && copy_to_user(argp, &var, sizeof(var)))
            ret = -EFAULT;
        return ret;
    case FBIOGET_FSCREENINFO:
        if (!lock_fb_info(info))
            return -ENODEV;
        fix = info->fix;
        unlock_fb_info(info);
        return copy_to_user(argp, &fix, sizeof(fix)) ? -EFAULT : 0;
    case FBIOPUTCMAP:
        if (copy_from_user(&cmap_from, argp, sizeof(cmap_from)))
            return -EFAULT;
        return fb_set_user_cmap(&cmap_from, info);
    case FBIOGETCMAP: {
        if (copy_from_user(&cmap_from, argp, sizeof(cmap_from)))
            return -EFAULT;
        if (!lock_fb_info(info))
            return -ENODEV;
        // The user's arrays are written with the framebuffer's map
        // copied aside, so a fault does not happen under the lock.
        fb_cmap cmap = {};
        ret = fb_alloc_cmap_gfp(&cmap, info->cmap.len, info->cmap.transp != nullptr, GFP_KERNEL);
        if (!ret) {
            cmap.start = info->cmap.start;
            ret = fb_copy_cmap(&info->cmap, &cmap);
        }
        unlock_fb_info(info);
        if (!ret)
            ret = fb_cmap_to_user(&cmap, &cmap_from);
        fb_dealloc_cmap(&cmap);
        return ret;
    }
    case FBIOPAN_DISPLAY:
        if (copy_from_user(&var, argp, sizeof(var)))
            return -EFAULT;
        if (!lock_fb_info(info))
            return -ENODEV;
        console_lock();
        ret = fb_pan_display(info, &var);
        console_unlock();
        unlock_fb_info(info);
        if (ret == 0 && copy_to_user(argp, &var, sizeof(var)))
            return -EFAULT;
        return ret;
    case FBIO_CURSOR:
        return -EINVAL;
    case FBIOGET_CON2FBMAP:
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -EFAULT;
        if (con2fb.console < 1 || con2fb.console > 63)
            return -EINVAL;
        // Preset so that user space reads -1 if no client fills in a framebuffer. Results other
        // than -ENODEV are ignored for the same reason: the answer is in the structure.
        con2fb.framebuffer = (u32)-1;
        ret = set_con2fb(info, &con2fb, FB_EVENT_GET_CONSOLE_MAP, false);
        if (ret == -ENODEV)
            return ret;
        return copy_to_user(argp, &con2fb, sizeof(con2fb)) ? -EFAULT : 0;
    case FBIOPUT_CON2FBMAP: {
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -EFAULT;
        if (con2fb.console < 1 || con2fb.console > 63)
            return -EINVAL;
        if (con2fb.framebuffer >= FB_MAX)
            return -EINVAL;
        bool present;
        {
            // The lock is held only for the look at the slot. Keeping it over request_module would
            // deadlock, because the driver being loaded needs it to register. The slot is looked
            // at again afterwards, as a loaded module need not have filled it.
            mutex_guard guard(&registration_lock);
            present = registered_fb[con2fb.framebuffer] != nullptr;
        }
        if (!present)
            request_module("fb%d", con2fb.framebuffer);
        {
            mutex_guard guard(&registration_lock);
            present = registered_fb[con2fb.framebuffer] != nullptr;
        }
        if (!present)
            return -EINVAL;
        return set_con2fb(info, &con2fb, FB_EVENT_SET_CONSOLE_MAP, true);
    }
    case FBIOBLANK:
        if (!lock_fb_info(info))
            return -ENODEV;
        console_lock();
        info->flags |= FBINFO_MISC_USEREVENT;
        ret = fb_blank(info, (int)arg);
        info->flags &= ~FBINFO_MISC_USEREVENT;
        console_unlock();
        unlock_fb_info(info);
        return ret;
    default: {
        if (!lock_fb_info(info))
            return -ENODEV;
        fb_ops* fb = info->fbops;
        // Commands not handled above go to the driver, under the framebuffer's lock; -ENOTTY
        // reports that there is no handler.
        ret = fb->fb_ioctl ? fb->fb_ioctl(info, cmd, arg) : -ENOTTY;
        unlock_fb_info(info);
        return ret;
    }
    }
}

long fb_ioctl(file* f, unsigned cmd, unsigned long arg)
{
    fb_info* info = file_fb_info(f);
    if (!info)
        return -ENODEV;
    return do_fb_ioctl(info, cmd, arg);
}

const file_operations fb_fops = {
    .owner = THIS_MODULE,
    .llseek = default_llseek,
    .read = fb_read,
    .write = fb_write,
    .unlocked_ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
};

bool apertures_overlap(const aperture& gen, const aperture& hw)
{
    // A firmware framebuffer sits at the start of, or inside, the
    // hardware's range.
    if (gen.base == hw.base)
        return true;
    // The end is exclusive: a range beginning exactly at hw.base + hw.size lies behind the
    // hardware and doesn't count.
    return gen.base > hw.base && gen.base < hw.base + hw.size;
}

// Compares every pair of ranges until one overlaps. A missing list on either side means no
// conflict, which is how drivers without apertures pass through registration.
bool fb_do_apertures_overlap(const apertures_struct* gena, const apertures_struct* hwa)
{
    if (!hwa || !gena)
        return false;
    for (unsigned i = 0; i < hwa->count; ++i) {
        const aperture& h = hwa->ranges[i];
        for (unsigned j = 0; j < gena->count; ++j) {
            const aperture& g = gena->ranges[j];
            printk(KERN_DEBUG "checking generic (%llx %llx) vs hw (%llx %llx)\n", (unsigned long long)g.base,
                   (unsigned long long)g.size, (unsigned long long)h.base, (unsigned long long)h.size);
            if (apertures_overlap(g, h))
                return true;
        }
    }
    return false;
}

// Needs registration_lock held by the caller. Clients are asked to unbind first, and a refusal
// returns -EINVAL with the framebuffer still fully registered. After that the device, the default
// pixmap, the mode list and the slot go, clients are told, and the reference from registration is
// dropped. Files still open keep the structure alive until they are closed.
int do_unregister_framebuffer(fb_info* fb_info)
{
    int i = fb_info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != fb_info)
        return -EINVAL;

    if (!lock_fb_info(fb_info))
        return -ENODEV;
    console_lock();
    int ret = fb_notify(FB_EVENT_FB_UNBIND, fb_info, nullptr);
    console_unlock();
    unlock_fb_info(fb_info);
    if (ret)
        return -EINVAL;

    // The attribute files go with their device.
    fb_cleanup_device(fb_info);
    if (fb_info->dev)
        device_destroy(fb_class, MKDEV(FB_MAJOR, i));
    // Only the buffer that fb_init_pixmap allocated carries this flag; one supplied by the driver
    // stays the driver's to free.
    if (fb_info->pixmap.addr && (fb_info->pixmap.flags & FB_PIXMAP_DEFAULT)) {
        kfree(fb_info->pixmap.addr);
        fb_info->pixmap.addr = nullptr;
    }
    fb_destroy_modelist(&fb_info->modelist);
    fb_info->mode = nullptr;
    registered_fb[i] = nullptr;
    num_registered_fb--;
    fb_info->dev = nullptr;

    console_lock();
    fb_notify(FB_EVENT_FB_UNREGISTERED, fb_info, nullptr);
    console_unlock();

    // May run the driver's fb_destroy, so nothing may use fb_info after this.
    put_fb_info(fb_info);
    return 0;
}

// Evicts firmware framebuffers whose memory the named driver is taking over. Others are left alone
// even if they overlap. The caller holds registration_lock, hence the call to the unlocked variant
// of unregistering.
void do_remove_conflicting_framebuffers(apertures_struct* a, const char* name, bool primary)
{
    for (int i = 0; i < FB_MAX; i++) {
        fb_info* old = registered_fb[i];
        if (!old || !(old->flags & FBINFO_MISC_FIRMWARE))
            continue;
        apertures_struct* gen_aper = old->apertures;
        // With primary set, a firmware framebuffer whose first range starts at 0xa0000 goes even
        // when the given ranges don't cover it.
        bool primary_match = primary && gen_aper && gen_aper->count && gen_aper->ranges[0].base == 0xa0000;
        if (fb_do_apertures_overlap(gen_aper, a) || primary_match) {
            printk(KERN_INFO "fb: conflicting fb hw usage %s vs %s - removing generic driver\n", name,
                   old->fix.id);
            do_unregister_framebuffer(old);
        }
    }
}

// Gives a default buffer to drivers that set up none. If the allocation fails, addr stays null and
// registration goes on. Zero blit masks become all ones, which marks every size as supported.
void fb_init_pixmap(fb_info* fb_info)
{
    if (!fb_info->pixmap.addr) {
        fb_info->pixmap.addr = static_cast<u8*>(kmalloc(FB_PIXMAP_SIZE, GFP_KERNEL));
        if (fb_info->pixmap.addr) {
            fb_info->pixmap.size = FB_PIXMAP_SIZE;
            fb_info->pixmap.buf_align = 1;
            fb_info->pixmap.scan_align = 1;
            fb_info->pixmap.access_align = 32;
            fb_info->pixmap.flags = FB_PIXMAP_DEFAULT;
        }
    }
    fb_info->pixmap.offset = 0;
    if (!fb_info->pixmap.blit_x)
        fb_info->pixmap.blit_x = ~0u;
    if (!fb_info->pixmap.blit_y)
        fb_info->pixmap.blit_y = ~0u;
}

// Needs registration_lock held by the caller. It takes the lowest free slot, which becomes the
// node and the minor number, and enters the framebuffer in the table only once it is prepared. An
// open arriving as soon as the device appears waits for the lock in get_fb_info and so doesn't see
// a half-built entry.
int do_register_framebuffer(fb_info* fb_info)
{
    if (fb_info->flags & FBINFO_FOREIGN_ENDIAN) {
        printk(KERN_ERR "%s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", fb_info->fix.id);
        return -ENOSYS;
    }
    // Done before the test for a full table, because removing a firmware framebuffer frees its
    // slot.
    do_remove_conflicting_framebuffers(fb_info->apertures, fb_info->fix.id, false);

    if (num_registered_fb == FB_MAX)
        return -ENXIO;
    int i = 0;
    while (registered_fb[i])
        i++;
    num_registered_fb++;
    fb_info->node = i;
    atomic_set(&fb_info->count, 1);
    mutex_init(&fb_info->lock);
    mutex_init(&fb_info->mm_lock);

    fb_info->dev = device_create(fb_class, fb_info->device, MKDEV(FB_MAJOR, i), nullptr, "fb%d", i);
    if (IS_ERR(fb_info->dev)) {
        printk(KERN_WARNING "Unable to create device for framebuffer %d; errno = %ld\n", i,
               PTR_ERR(fb_info->dev));
        // Registration carries on without a device; the null pointer keeps unregistering from
        // destroying one that was never made.
        fb_info->dev = nullptr;
    } else {
        fb_init_device(fb_info);
    }

    fb_init_pixmap(fb_info);

    // Null links mean the driver never set up the list. One it has already filled is kept.
    if (!fb_info->modelist.prev || !fb_info->modelist.next)
        INIT_LIST_HEAD(&fb_info->modelist);
    fb_videomode mode;
    fb_var_to_videomode(&mode, &fb_info->var);
    fb_add_videomode(&mode, &fb_info->modelist);
    registered_fb[i] = fb_info;

    if (!lock_fb_info(fb_info))
        return -ENODEV;
    console_lock();
    fb_notify(FB_EVENT_FB_REGISTERED, fb_info, nullptr);
    console_unlock();
    unlock_fb_info(fb_info);
    return 0;
}

int proc_fb_show(seq_file* m, void*)
{
    mutex_guard guard(&registration_lock);
    for (int i = 0; i < FB_MAX; i++) {
        fb_info* fi = registered_fb[i];
        if (fi)
            seq_printf(m, "%d %s\n", fi->node, fi->fix.id);
    }
    return 0;
}

int proc_fb_open(inode*, file* f) { return single_open(f, proc_fb_show, nullptr); }

const file_operations fb_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_fb_open,
    .release = single_release,
};

// Failures are logged and startup continues; a failed class is stored as null so that no error
// pointer is left in fb_class.
int __init fbmem_init(void)
{
    proc_create("fb", 0, nullptr, &fb_proc_fops);
    if (register_chrdev(FB_MAJOR, "fb", &fb_fops))
        printk("unable to get major %d for fb devs\n", FB_MAJOR);
    fb_class = class_create(THIS_MODULE, "graphics");
    if (IS_ERR(fb_class)) {
        printk(KERN_WARNING "Unable to create fb class; errno = %ld\n", PTR_ERR(fb_class));
        fb_class = nullptr;
    }
    return 0;
}

// video=<driver>:<options>, video=<mode> or video=ofonly.
int __init video_setup(char* options)
{
    if (!options || !*options)
        return 1;
    if (!strncmp(options, "ofonly", 6)) {
        ofonly = true;
        return 1;
    }
    if (!strchr(options, ':')) {
        // A later mode option replaces an earlier one, while driver options collect in the table;
        // once that is full, further ones are dropped.
        fb_mode_option = options;
        return 1;
    }
    for (int i = 0; i < FB_MAX_OPTIONS; i++) {
        if (!video_options[i]) {
            video_options[i] = options;
            break;
        }
    }
    return 1;
}

}  // namespace

device_class* fb_class;

subsys_initcall(fbmem_init);
__setup("video=", video_setup);

// Returns 1 with the lock held, or 0 with it released when the framebuffer has no operations left.
// Call unlock_fb_info only after a 1.
extern "C" int lock_fb_info(fb_info* info)
{
    mutex_lock(&info->lock);
    if (!info->fbops) {
        mutex_unlock(&info->lock);
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(lock_fb_info);

// Takes no reference, unlike get_fb_info, so the pointer by itself doesn't keep the framebuffer
// alive.
extern "C" fb_info* registered_fb_get(int node)
{
    if (node < 0 || node >= FB_MAX)
        return nullptr;
    mutex_guard guard(&registration_lock);
    return registered_fb[node];
}

extern "C" int fb_register_client(notifier_block* nb)
{
    return blocking_notifier_chain_register(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_register_client);

extern "C" int fb_unregister_client(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_unregister_client);

// The chain is a blocking one: clients may sleep, so it must not be called from atomic context.
// Events sent while registering or unregistering arrive with registration_lock held, and a client
// must not take it again.
extern "C" int fb_notifier_call_chain(unsigned long val, void* v)
{
    return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}
EXPORT_SYMBOL(fb_notifier_call_chain);

// Channels with the same offset and length are one grey value and count once: three of 8 bits at
// offset 0 give 8, while 5, 6 and 5 bits at separate offsets give 16. Transparency bits are not
// counted.
extern "C" int fb_get_color_depth(fb_var_screeninfo* var, fb_fix_screeninfo* fix)
{
    if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10)
        return 1;
    if (var->green.length == var->blue.length && var->green.length == var->red.length &&
        var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
        return (int)var->green.length;
    return (int)(var->green.length + var->red.length + var->blue.length);
}
EXPORT_SYMBOL(fb_get_color_depth);

// Copies s_pitch bytes a row and leaves the rest of each destination row as it was. d_pitch must
// be at least s_pitch, or rows would overwrite each other.
extern "C" void fb_pad_aligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 s_pitch, u32 height)
{
    for (u32 i = height; i--;) {
        memcpy(dst, src, s_pitch);
        src += s_pitch;
        dst += d_pitch;
    }
}
EXPORT_SYMBOL(fb_pad_aligned_buffer);

// Places a bitmap that starts inside a byte, splitting each source byte over two destination
// bytes. With shift_low 3 and shift_high 5 the mask is 0xe0, keeping three bits already there; a
// source of 0xff adds 0x1f and carries 0xe0 into the next byte. Each row reads idx + 1 source
// bytes.
extern "C" void fb_pad_unaligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 idx, u32 height, u32 shift_high,
                                        u32 shift_low, u32 mod)
{
    u8 mask = (u8)(0xfff << shift_high);
    for (u32 i = height; i--;) {
        for (u32 j = 0; j < idx; j++) {
            u8 tmp = dst[j];
            tmp &= mask;
            tmp |= *src >> shift_low;
            dst[j] = tmp;
            tmp = (u8)(*src << shift_high);
            dst[j + 1] = tmp;
            src++;
        }
        u8 tmp = dst[idx];
        tmp &= mask;
        tmp |= *src >> shift_low;
        dst[idx] = tmp;
        // mod is the number of bits used in the last source byte. With shift_high 5, 4 bits fit in
        // the current byte, but 6 spill over and need one more.
        if (shift_high < mod) {
            tmp = (u8)(*src << shift_high);
            dst[idx + 1] = tmp;
        }
        src++;
        dst += d_pitch;
    }
}
EXPORT_SYMBOL(fb_pad_unaligned_buffer);

// Hands out space from the pixmap in order and starts again at 0 when the request doesn't fit.
// buf_align must be a power of two for the mask: with 4, an offset of 10 becomes 12. size must not
// exceed the whole buffer, as wrapping makes no more room than that.
extern "C" char* fb_get_buffer_offset(fb_info* info, fb_pixmap* buf, u32 size)
{
    if (buf->flags & FB_PIXMAP_IO) {
        if (info->fbops->fb_sync && (buf->flags & FB_PIXMAP_SYNC))
            info->fbops->fb_sync(info);
        return reinterpret_cast<char*>(buf->addr);
    }
    u32 align = buf->buf_align - 1;
    u32 offset = (buf->offset + align) & ~align;
    if (offset + size > buf->size) {
        // Data handed out earlier may still be in use by the hardware, so wait for it before the
        // start is overwritten.
        if (info->fbops->fb_sync && (buf->flags & FB_PIXMAP_SYNC))
            info->fbops->fb_sync(info);
        offset = 0;
    }
    buf->offset = offset + size;
    return reinterpret_cast<char*>(buf->addr + offset);
}
EXPORT_SYMBOL(fb_get_buffer_offset);

extern "C" int fb_show_logo(fb_info*, int) { return 0; }
EXPORT_SYMBOL(fb_show_logo);
extern "C" int fb_prepare_logo(fb_info*, int) { return 0; }
EXPORT_SYMBOL(fb_prepare_logo);

// Uses only the offsets and the wrap flag of var. A step of zero in fix means the hardware can't
// move that way, and other offsets must be multiples of the step. info->var changes only after the
// driver has accepted.
extern "C" int fb_pan_display(fb_info* info, fb_var_screeninfo* var)
{
    fb_fix_screeninfo* fix = &info->fix;
    unsigned yres = info->var.yres;
    int err = 0;

    if (var->yoffset > 0) {
        if (var->vmode & FB_VMODE_YWRAP) {
            if (!fix->ywrapstep || (var->yoffset % fix->ywrapstep))
                err = -EINVAL;
            else
                yres = 0;
        } else if (!fix->ypanstep || (var->yoffset % fix->ypanstep)) {
            err = -EINVAL;
        }
    }
    if (var->xoffset > 0 && (!fix->xpanstep || (var->xoffset % fix->xpanstep)))
        err = -EINVAL;
    if (err || !info->fbops->fb_pan_display || var->yoffset > info->var.yres_virtual - yres ||
        var->xoffset > info->var.xres_virtual - info->var.xres)
        return -EINVAL;

    err = info->fbops->fb_pan_display(var, info);
    if (err)
        return err;
    info->var.xoffset = var->xoffset;
    info->var.yoffset = var->yoffset;
    if (var->vmode & FB_VMODE_YWRAP)
        info->var.vmode |= FB_VMODE_YWRAP;
    else
        info->var.vmode &= ~FB_VMODE_YWRAP;
    return 0;
}
EXPORT_SYMBOL(fb_pan_display);

namespace {

// Clients enter what they need in caps, the driver what it offers in fbcaps. The XOR and AND leave
// bits that are needed but not offered: x 0x80 against 0x7f leaves 0x80, so the mode is refused.
int fb_check_caps(fb_info* info, fb_var_screeninfo* var, u32 activate)
{
    fb_blit_caps caps = {}, fbcaps = {};
    caps.flags = (activate & FB_ACTIVATE_ALL) ? 1 : 0;
    fb_event event = {info, &caps};
    fb_notifier_call_chain(FB_EVENT_GET_REQ, &event);
    info->fbops->fb_get_caps(info, &fbcaps, var);
    if (((fbcaps.x ^ caps.x) & caps.x) || ((fbcaps.y ^ caps.y) & caps.y) || (fbcaps.len < caps.len))
        return -EINVAL;
    return 0;
}

}  // namespace

// Checks, applies and announces new settings. The steps go from harmless to lasting: the driver's
// check may adjust var, a test request ends there, and only then are info->var and the hardware
// changed. Depending on activate, the call may delete a mode from the list instead.
extern "C" int fb_set_var(fb_info* info, fb_var_screeninfo* var)
{
    u32 activate;
    const bool user_event = info->flags & FBINFO_MISC_USEREVENT;

    if (var->activate & FB_ACTIVATE_INV_MODE) {
        fb_videomode mode1, mode2;
        fb_var_to_videomode(&mode1, var);
        fb_var_to_videomode(&mode2, &info->var);
        // The mode in use may not go.
        if (fb_mode_is_equal(&mode1, &mode2))
            return -EINVAL;
        fb_event event = {info, &mode1};
        // Any client can veto the deletion by returning nonzero, so they are asked before the list
        // changes.
        if (fb_notifier_call_chain(FB_EVENT_MODE_DELETE, &event))
            return -EINVAL;
        // The mode the "mode" attribute shows may be the one going.
        if (info->mode && fb_mode_is_equal(info->mode, &mode1))
            info->mode = nullptr;
        fb_delete_videomode(&mode1, &info->modelist);
        return 0;
    }

    // Identical settings need no work unless the caller forces them, for example to program the
    // hardware again.
    if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&info->var, var, sizeof(*var)))
        return 0;

    // Saved now because the driver's check gets var and may alter it, while the choice of event
    // below depends on the caller's request.
    activate = var->activate;

    // With a FOURCC in grayscale the format code describes the pixels, so every bitfield must be
    // zero.
    if ((info->fix.capabilities & FB_CAP_FOURCC) && var->grayscale > 1) {
        const fb_bitfield* f[] = {&var->red, &var->green, &var->blue, &var->transp};
        for (const fb_bitfield* b : f)
            if (b->offset || b->length || b->msb_right)
                return -EINVAL;
    }

    // A driver without a check has fixed settings: the caller gets the current ones back and
    // success.
    if (!info->fbops->fb_check_var) {
        *var = info->var;
        return 0;
    }
    int ret = info->fbops->fb_check_var(var, info);
    if (ret)
        return ret;

    // A request that isn't for now ends with var holding what the driver would accept;
    // fb_new_modelist depends on this.
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW)
        return 0;

    if (info->fbops->fb_get_caps) {
        ret = fb_check_caps(info, var, activate);
        if (ret)
            return ret;
    }

    // Kept because fb_set_par reads the new settings from info->var; if it fails, the old ones are
    // put back.
    fb_var_screeninfo old_var = info->var;
    info->var = *var;
    if (info->fbops->fb_set_par) {
        ret = info->fbops->fb_set_par(info);
        if (ret) {
            info->var = old_var;
            printk(KERN_WARNING "detected fb_set_par error, error code: %d\n", ret);
            return ret;
        }
    }

    // The result is ignored: a driver without panning returns -EINVAL here, and the mode is set
    // all the same.
    fb_pan_display(info, &info->var);
    fb_set_cmap(&info->cmap, info);

    fb_videomode mode;
    fb_var_to_videomode(&mode, &info->var);
    if (info->modelist.prev && info->modelist.next && !list_empty(&info->modelist))
        ret = fb_add_videomode(&mode, &info->modelist);

    if (!ret && user_event) {
        // Cleared before the clients run, so that a client calling fb_set_var from its callback
        // doesn't set off another mode change event.
        info->flags &= ~FBINFO_MISC_USEREVENT;
        int evnt = (activate & FB_ACTIVATE_ALL) ? FB_EVENT_MODE_CHANGE_ALL : FB_EVENT_MODE_CHANGE;
        fb_event event = {info, &mode};
        fb_notifier_call_chain(evnt, &event);
    }
    return 0;
}
EXPORT_SYMBOL(fb_set_var);

// Clients hear of the change before the driver acts and again after it succeeds. Without a driver
// hook the result is -EINVAL, and the early event is reversed if the chain returned 0 for it. The
// level is capped first because the event points at this local copy.
extern "C" int fb_blank(fb_info* info, int blank)
{
    if (blank > FB_BLANK_POWERDOWN)
        blank = FB_BLANK_POWERDOWN;
    fb_event event = {info, &blank};
    int early_ret = fb_notifier_call_chain(FB_EARLY_EVENT_BLANK, &event);

    int ret = -EINVAL;
    if (info->fbops->fb_blank)
        ret = info->fbops->fb_blank(blank, info);
    if (!ret)
        fb_notifier_call_chain(FB_EVENT_BLANK, &event);
    else if (!early_ret)
        // The clients that took the early event take it back.
        fb_notifier_call_chain(FB_R_EARLY_EVENT_BLANK, &event);
    return ret;
}
EXPORT_SYMBOL(fb_blank);

extern "C" int register_framebuffer(fb_info* fb_info)
{
    mutex_guard guard(&registration_lock);
    return do_register_framebuffer(fb_info);
}
EXPORT_SYMBOL(register_framebuffer);

extern "C" int unregister_framebuffer(fb_info* fb_info)
{
    mutex_guard guard(&registration_lock);
    return do_unregister_framebuffer(fb_info);
}
EXPORT_SYMBOL(unregister_framebuffer);

// Removes just the device; the slot and the registration reference stay until
// unregister_framebuffer. Clearing dev keeps that later call from destroying the device twice.
extern "C" int unlink_framebuffer(fb_info* info)
{
    int i = info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != info)
        return -EINVAL;
    if (info->dev) {
        device_destroy(fb_class, MKDEV(FB_MAJOR, i));
        info->dev = nullptr;
    }
    return 0;
}
EXPORT_SYMBOL(unlink_framebuffer);

extern "C" void remove_conflicting_framebuffers(apertures_struct* a, const char* name, bool primary)
{
    mutex_guard guard(&registration_lock);
    do_remove_conflicting_framebuffers(a, name, primary);
}
EXPORT_SYMBOL(remove_conflicting_framebuffers);

// Clients are told of a suspend while the state is still running, and of a resume once it is
// running again, so in both callbacks the screen counts as usable. In between, read and write
// return -EPERM.
extern "C" void fb_set_suspend(fb_info* info, int state)
{
    fb_event event = {info, nullptr};
    if (state) {
        fb_notifier_call_chain(FB_EVENT_SUSPEND, &event);
        info->state = FBINFO_STATE_SUSPENDED;
    } else {
        info->state = FBINFO_STATE_RUNNING;
        fb_notifier_call_chain(FB_EVENT_RESUME, &event);
    }
}
EXPORT_SYMBOL(fb_set_suspend);

// Tries each mode as a test and drops those the driver refuses or would change, so the list holds
// only modes that can be set exactly. Returns 1 when none is left, otherwise the result of the
// notifier chain.
extern "C" int fb_new_modelist(fb_info* info)
{
    fb_var_screeninfo var = info->var;
    list_head *pos, *n;
    list_for_each_safe(pos, n, &info->modelist) {
        fb_modelist* modelist = list_entry(pos, fb_modelist, list);
        fb_videomode* m = &modelist->mode;
        fb_videomode_to_var(&var, m);
        var.activate = FB_ACTIVATE_TEST;
        int err = fb_set_var(info, &var);
        fb_videomode checked;
        fb_var_to_videomode(&checked, &var);
        if (err || !fb_mode_is_equal(&checked, m)) {
            list_del(pos);
            // Frees the whole entry through its link, which is valid only while list is the first
            // member of fb_modelist.
            kfree(pos);
        }
    }
    if (list_empty(&info->modelist))
        return 1;
    fb_event event = {info, nullptr};
    return fb_notifier_call_chain(FB_EVENT_NEW_MODELIST, &event);
}

// Returns 1 if the driver is switched off and 0 otherwise, with *option pointing into the stored
// string or null. For "foofb", the entry "foofb:1024x768" yields "1024x768", while "foofb:off"
// returns 1. option may be null if only the verdict matters.
extern "C" int fb_get_options(const char* name, char** option)
{
    char* opt = nullptr;
    int retval = 0;
    size_t name_len = strlen(name);

    if (ofonly && strncmp(name, "offb", 4))
        retval = 1;
    if (name_len && !retval) {
        for (int i = 0; i < FB_MAX_OPTIONS; i++) {
            if (!video_options[i])
                continue;
            if (!video_options[i][0])
                continue;
            char* o = video_options[i];
            // The colon test keeps "foo" from matching an entry for "foofb". The loop doesn't stop
            // at a match, so the last entry for a driver wins.
            if (!strncmp(name, o, name_len) && o[name_len] == ':')
                opt = o + name_len + 1;
        }
    }
    if (opt && !strncmp(opt, "off", 3))
        retval = 1;
    if (option)
        *option = retval ? nullptr : opt;
    return retval;
}
EXPORT_SYMBOL(fb_get_options);
