// The framebuffer device from user space: the test driver's /dev/fb0
// (tests/user/fb/fbtest_dev.cpp, loaded as a module) read, written and mapped, its colour map
// and settings changed through requests and through its attribute files,
// with malformed requests among them.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/fsutil.h"
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;

// System call numbers of the 32-bit MIPS ABI, which counts from 4000. On another architecture they
// would name other calls.
constexpr long NR_IOCTL = 4054, NR_LSEEK = 4019;
constexpr int EINVAL = 22, EFAULT = 14, ENOTTY = 25, EFBIG = 27, E2BIG = 7, ENOMEM = 12, EPERM = 1, ENODEV = 19;
constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1;
constexpr unsigned FBIOGET_VSCREENINFO = 0x4600, FBIOPUT_VSCREENINFO = 0x4601, FBIOGET_FSCREENINFO = 0x4602,
                   FBIOGETCMAP = 0x4604, FBIOPUTCMAP = 0x4605, FBIOPAN_DISPLAY = 0x4606,
                   FBIOGET_CON2FBMAP = 0x460f, FBIOPUT_CON2FBMAP = 0x4610, FBIOBLANK = 0x4611,
                   FBIO_CURSOR = 0xc0484608, FBTEST_GET_BLANK = 0x46f0;
constexpr u32 SMEM_LEN = 65536;
constexpr const char* kSys = "/sys/class/graphics/fb0/";

struct fb_bitfield {
    u32 offset, length, msb_right;
};
struct fb_var_screeninfo {
    u32 xres, yres, xres_virtual, yres_virtual, xoffset, yoffset, bits_per_pixel, grayscale;
    fb_bitfield red, green, blue, transp;
    u32 nonstd, activate, height, width, accel_flags, pixclock;
    u32 left_margin, right_margin, upper_margin, lower_margin, hsync_len, vsync_len, sync, vmode, rotate;
    u32 reserved[5];
};
// The kernel copies this structure whole in both directions, so its layout must match byte for
// byte: 32 for the eight leading words, 48 for four bitfields, 60 for the next fifteen words and
// 20 reserved.
static_assert(sizeof(fb_var_screeninfo) == 160);
struct fb_fix_screeninfo {
    char id[16];
    u32 smem_start, smem_len, type, type_aux, visual;
    u16 xpanstep, ypanstep, ywrapstep;
    u32 line_length, mmio_start, mmio_len, accel;
    u16 capabilities, reserved[2];
};
// The 68 bytes include padding: two bytes after ywrapstep, to align line_length, and two at the
// end. The u32 addresses match a kernel whose longs are 32 bits wide.
static_assert(sizeof(fb_fix_screeninfo) == 68);
struct fb_cmap {
    u32 start, len;
    u16 *red, *green, *blue, *transp;
};
struct fb_con2fbmap {
    u32 console, framebuffer;
};
// A mode record as the "modes" attribute takes it.
struct fb_videomode {
    u32 name, refresh, xres, yres, pixclock, left, right, upper, lower, hsync, vsync, sync, vmode, flag;
};
// The modes attribute is written as raw records, so this size decides which write lengths are
// whole lists.
static_assert(sizeof(fb_videomode) == 56);

// Failures come back as negative error numbers in the result itself, which is why the cases
// compare with -EINVAL and the like. The argument is passed on as a plain word, so a request that
// takes a number rather than an address gets it cast to a pointer.
int ioctl(int fd, unsigned cmd, const void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
long lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }

bool contains(const char* text, const char* part)
{
    size_t n = strlen(part);
    for (; *text; text++)
        if (!memcmp(text, part, n))
            return true;
    return false;
}

int open_fb() { return open("/dev/fb0", O_RDWR); }

// Opens the attribute afresh for each write, so every value starts at offset 0. The result is the
// open error, the write error or the number of bytes the attribute took; callers compare it with
// the full length to see that all was accepted.
int write_attr(const char* name, const void* text, int len)
{
    char path[80];
    snprintf(path, sizeof(path), "%s%s", kSys, name);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, len);
    close(fd);
    return n;
}

// For text only: the length stops at the first zero byte and leaves the terminator out. Binary
// records need the overload with an explicit length.
int write_attr(const char* name, const char* text) { return write_attr(name, text, strlen(text)); }

// Returns what slurp does; an attribute with nothing to show gives 0, which the cases tell apart
// from an error.
int read_attr(const char* name, char* buf, int size)
{
    char path[80];
    snprintf(path, sizeof(path), "%s%s", kSys, name);
    return slurp(path, buf, size);
}

int get_var(int fd, fb_var_screeninfo* var) { return ioctl(fd, FBIOGET_VSCREENINFO, var); }

int listed()
{
    char buf[64];
    CHECK(slurp("/proc/fb", buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "0 fbtest\n") == 0);
    int fd = open_fb();
    CHECK(fd >= 0);
    fb_fix_screeninfo fix;
    CHECK(ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0);
    CHECK(strcmp(fix.id, "fbtest") == 0 && fix.smem_len == SMEM_LEN && fix.ypanstep == 2);
    // The mode came from the command line's video= option.
    fb_var_screeninfo var;
    CHECK(get_var(fd, &var) == 0);
    CHECK(var.xres == 160 && var.yres == 120 && var.bits_per_pixel == 8);
    // 160 pixels of one byte each, with no padding at the end of a line.
    CHECK(fix.line_length == 160);
    close(fd);
    // Nodes of the archive: beyond the 32 framebuffers, and one whose
    // driver never came.
    CHECK(open("/fb40", O_RDWR) == -ENODEV);
    // Number 3 is within the range but has nothing registered, yet it gives the same error as a
    // number out of range.
    CHECK(open("/fb3", O_RDWR) == -ENODEV);
    return 0;
}

int read_write_bounds()
{
    int fd = open_fb();
    CHECK(fd >= 0);
    char buf[100];
    for (int i = 0; i < 100; i++)
        buf[i] = (char)i;
    CHECK(lseek(fd, SMEM_LEN - 6, 0) == SMEM_LEN - 6);
    // Only six bytes remain before the end, so the write is cut short instead of failing, and the
    // position stops at the end.
    CHECK(write(fd, buf, 100) == 6);
    CHECK(lseek(fd, SMEM_LEN + 1, 0) == SMEM_LEN + 1);
    CHECK(write(fd, buf, 1) == -EFBIG);
    CHECK(lseek(fd, SMEM_LEN, 0) == SMEM_LEN);
    // Exactly at the end a write gets a different error from one that starts beyond it, while a
    // read there reports end of file.
    CHECK(write(fd, buf, 1) == -28);
    CHECK(read(fd, buf, 10) == 0);
    CHECK(lseek(fd, SMEM_LEN - 8, 0) == SMEM_LEN - 8);
    char back[16] = {};
    CHECK(read(fd, back, 0) == 0);
    CHECK(read(fd, back, 16) == 8);
    // The window starts two bytes before the earlier write, so back[0] and back[1] are untouched
    // zeros and the values 0 to 5 follow in back[2] to back[7]. This relies on no earlier case
    // having drawn there.
    CHECK(back[0] == 0 && back[1] == 0 && back[2] == 0 && back[3] == 1 && back[7] == 5);
    // A user buffer that is not there.
    CHECK(lseek(fd, 0, 0) == 0);
    CHECK(read(fd, (void*)16, 10) == -EFAULT);
    CHECK(write(fd, (void*)16, 10) == -EFAULT);
    close(fd);
    return 0;
}

int mapped()
{
    int fd = open_fb();
    CHECK(fd >= 0);
    auto* p = (unsigned char*)mmap(nullptr, SMEM_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(p));
    p[4096 + 7] = 0x5a;
    // The byte stored through the mapping is read back through the file at the same offset, 4103,
    // in the second page, which shows that both reach the same memory.
    CHECK(lseek(fd, 4096 + 7, 0) == 4096 + 7);
    unsigned char c = 0;
    CHECK(read(fd, &c, 1) == 1 && c == 0x5a);
    munmap(p, SMEM_LEN);
    // Past the screen memory lie the registers.
    auto* r = (unsigned char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, SMEM_LEN / 4096);
    // The last mmap argument counts pages, not bytes: 65536 / 4096 = 16 is the first page after
    // the screen memory.
    CHECK(!mmap_failed(r));
    CHECK(r[0] == 0xa0 && r[17] == 0xa1);
    munmap(r, 4096);
    // Nothing lies past the registers.
    auto* q = (unsigned char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, SMEM_LEN / 4096 + 1);
    CHECK(mmap_failed(q));
    close(fd);
    return 0;
}

int colour_map()
{
    int fd = open_fb();
    CHECK(fd >= 0);
    u16 r[4] = {1, 2, 3, 4}, g[4] = {5, 6, 7, 8}, b[4] = {9, 10, 11, 12};
    fb_cmap cm = {10, 4, r, g, b, nullptr};
    // Sets entries 10 to 13. The null transp pointer means that no transparency values are
    // supplied.
    CHECK(ioctl(fd, FBIOPUTCMAP, &cm) == 0);
    // Read back an overlapping window: entries 12 to 13 land at its start.
    u16 r2[8] = {}, g2[8] = {}, b2[8] = {};
    fb_cmap get = {12, 8, r2, g2, b2, nullptr};
    CHECK(ioctl(fd, FBIOGETCMAP, &get) == 0);
    // Entries 12 and 13 as set, then the default palette's 14 and 15.
    CHECK(r2[0] == 3 && r2[1] == 4 && g2[0] == 7 && r2[2] == 0xffff && b2[3] == 0xffff);
    fb_cmap win = {10, 4, r2, g2, b2, nullptr};
    CHECK(ioctl(fd, FBIOGETCMAP, &win) == 0);
    // With the window starting at 10, index equals the index in the source arrays: entry 10 has
    // red 1, entry 11 green 6, entry 13 blue 12.
    CHECK(r2[0] == 1 && g2[1] == 6 && b2[3] == 12);

    // Oversized, unreachable and misplaced maps.
    fb_cmap huge = {0, 0x40000000, r, g, b, nullptr};
    // At two bytes an entry, 0x40000000 entries make 0x80000000 bytes, more than a signed 32-bit
    // size can hold.
    CHECK(ioctl(fd, FBIOPUTCMAP, &huge) == -E2BIG);
    fb_cmap big = {0, 0x3000000, r, g, b, nullptr};
    // 0x3000000 entries make 96 MiB for each colour: the size can be expressed, but the allocation
    // is refused.
    CHECK(ioctl(fd, FBIOPUTCMAP, &big) == -ENOMEM);
    fb_cmap faulty = {0, 4, (u16*)16, g, b, nullptr};
    CHECK(ioctl(fd, FBIOPUTCMAP, &faulty) == -EFAULT);
    fb_cmap negative = {0x80000000, 4, r, g, b, nullptr};
    // The start has its top bit set, so it is negative when taken as a signed index.
    CHECK(ioctl(fd, FBIOPUTCMAP, &negative) == -EINVAL);
    fb_cmap outside = {300, 4, r2, g2, b2, nullptr};
    CHECK(ioctl(fd, FBIOGETCMAP, &outside) == -EINVAL);
    fb_cmap bad_user = {0, 4, (u16*)16, g2, b2, nullptr};
    // The structure itself is readable here and only its red array is not; the next check makes
    // the structure unreadable too.
    CHECK(ioctl(fd, FBIOGETCMAP, &bad_user) == -EFAULT);
    CHECK(ioctl(fd, FBIOGETCMAP, (void*)16) == -EFAULT);
    close(fd);
    return 0;
}

int mode_changes()
{
    int fd = open_fb();
    CHECK(fd >= 0);
    fb_var_screeninfo var;
    CHECK(get_var(fd, &var) == 0);
    var.xres = 320;
    var.yres = 200;
    var.xres_virtual = var.yres_virtual = 0;
    var.bits_per_pixel = 16;
    CHECK(ioctl(fd, FBIOPUT_VSCREENINFO, &var) == -EINVAL);  // 320x200x2 does not fit
    var.bits_per_pixel = 8;
    // At one byte a pixel the mode needs 64000 of the 65536 bytes; at two it needed 128000.
    CHECK(ioctl(fd, FBIOPUT_VSCREENINFO, &var) == 0);
    // The request writes the accepted settings back: the zero virtual sizes were raised to the
    // visible ones.
    CHECK(var.xres_virtual == 320 && var.yres_virtual == 200);
    fb_fix_screeninfo fix;
    CHECK(ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0 && fix.line_length == 320);

    // Too large, or no lines at all.
    fb_var_screeninfo bad = var;
    bad.xres = 1u << 31;
    CHECK(ioctl(fd, FBIOPUT_VSCREENINFO, &bad) == -EINVAL);
    bad = {};
    bad.pixclock = 1;
    CHECK(ioctl(fd, FBIOPUT_VSCREENINFO, &bad) == -EINVAL);
    bad.activate = 0x100;  // delete a mode that has no lines
    CHECK(ioctl(fd, FBIOPUT_VSCREENINFO, &bad) == 0);

    // Panning in steps of two lines within the virtual screen.
    var.xres = 160;
    var.yres = 100;
    var.xres_virtual = 160;
    var.yres_virtual = 200;
    CHECK(ioctl(fd, FBIOPUT_VSCREENINFO, &var) == 0);
    fb_var_screeninfo pan = var;
    pan.yoffset = 3;
    // An offset of 3 is no multiple of the two-line step.
    CHECK(ioctl(fd, FBIOPAN_DISPLAY, &pan) == -EINVAL);
    pan.yoffset = 100;
    CHECK(ioctl(fd, FBIOPAN_DISPLAY, &pan) == 0);
    pan.yoffset = 102;
    // 102 is a valid step, but 102 + 100 visible lines passes the 200 virtual ones; 100 is the
    // last offset that fits. The refused request must leave the offset at 100.
    CHECK(ioctl(fd, FBIOPAN_DISPLAY, &pan) == -EINVAL);
    CHECK(get_var(fd, &var) == 0 && var.yoffset == 100);
    char buf[32];
    CHECK(read_attr("pan", buf, sizeof(buf)) > 0 && strcmp(buf, "0,100\n") == 0);
    CHECK(write_attr("pan", "0,4") == 3);
    CHECK(read_attr("pan", buf, sizeof(buf)) > 0 && strcmp(buf, "0,4\n") == 0);
    close(fd);
    return 0;
}

int requests()
{
    int fd = open_fb();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, FBIOBLANK, (void*)7) == 0);
    // The blank level is passed by value, and 7 is brought down to 4, the highest level, rather
    // than refused.
    CHECK(ioctl(fd, FBTEST_GET_BLANK, nullptr) == 4);
    CHECK(ioctl(fd, FBIOBLANK, (void*)0) == 0);
    CHECK(ioctl(fd, FBIO_CURSOR, nullptr) == -EINVAL);
    // An unknown request gives -ENOTTY, whereas the cursor request above is recognised and
    // refused.
    CHECK(ioctl(fd, 0x46ff, nullptr) == -ENOTTY);
    fb_con2fbmap map = {0, 0};
    // Consoles are numbered from 1 in this request, so 0 is invalid.
    CHECK(ioctl(fd, FBIOGET_CON2FBMAP, &map) == -EINVAL);
    map = {64, 0};
    CHECK(ioctl(fd, FBIOPUT_CON2FBMAP, &map) == -EINVAL);
    map = {1, 40};
    CHECK(ioctl(fd, FBIOPUT_CON2FBMAP, &map) == -EINVAL);
    map = {1, 3};  // not registered
    CHECK(ioctl(fd, FBIOPUT_CON2FBMAP, &map) == -EINVAL);
    map = {1, 0};
    CHECK(ioctl(fd, FBIOGET_CON2FBMAP, &map) == 0);
    CHECK(ioctl(fd, FBIOGET_VSCREENINFO, (void*)16) == -EFAULT);
    CHECK(ioctl(fd, FBIOPUT_VSCREENINFO, (void*)16) == -EFAULT);
    close(fd);
    return 0;
}

// Depends on mode_changes having run: the depth of 8 and the two listed modes are what it left
// behind.
int attributes()
{
    char buf[256];
    CHECK(read_attr("name", buf, sizeof(buf)) > 0 && strcmp(buf, "fbtest\n") == 0);
    CHECK(read_attr("bits_per_pixel", buf, sizeof(buf)) > 0 && strcmp(buf, "8\n") == 0);
    // No list entry is selected yet, so the attribute is empty.
    CHECK(read_attr("mode", buf, sizeof(buf)) == 0);
    CHECK(read_attr("modes", buf, sizeof(buf)) > 0);
    // Newest first: the modes set above went to the front.
    CHECK(contains(buf, "S:320x200p-70\n"));
    CHECK(contains(buf, "D:160x100p-60\n"));

    CHECK(write_attr("mode", "D:160x100p-60") == -EINVAL);  // without its newline
    // The text must equal a whole line of the list, newline included, which makes 14 bytes.
    CHECK(write_attr("mode", "D:160x100p-60\n") == 14);
    CHECK(read_attr("mode", buf, sizeof(buf)) > 0 && strcmp(buf, "D:160x100p-60\n") == 0);
    CHECK(read_attr("stride", buf, sizeof(buf)) > 0 && strcmp(buf, "160\n") == 0);

    CHECK(write_attr("virtual_size", "1024") == -EINVAL);
    CHECK(write_attr("virtual_size", "160,") == -EINVAL);
    CHECK(write_attr("virtual_size", "160,200") == 7);
    CHECK(read_attr("virtual_size", buf, sizeof(buf)) > 0 && strcmp(buf, "160,200\n") == 0);
    CHECK(write_attr("virtual_size", "1024,768") == -EINVAL);
    // 160x200 at four bytes a pixel would need 128000 bytes.
    CHECK(write_attr("bits_per_pixel", "32") == -EINVAL);
    // The number may be written in hexadecimal; the result counts the three characters.
    CHECK(write_attr("bits_per_pixel", "0x8") == 3);

    CHECK(write_attr("blank", "9") == 1);
    int fd = open_fb();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, FBTEST_GET_BLANK, nullptr) == 4);

    // Suspended, the screen memory cannot be read or written.
    CHECK(write_attr("state", "1") == 1);
    CHECK(read_attr("state", buf, sizeof(buf)) > 0 && strcmp(buf, "1\n") == 0);
    CHECK(read(fd, buf, 4) == -EPERM);
    CHECK(write_attr("state", "0") == 1);
    CHECK(read(fd, buf, 4) == 4);
    close(fd);
    return 0;
}

int mode_list()
{
    char buf[512];
    // 100 bytes hold one 56-byte record and 44 bytes over, so the length is refused.
    CHECK(write_attr("modes", buf, 100) == -EINVAL);
    // A new list: one mode the driver takes twice (kept once) and one it
    // refuses (dropped).
    fb_videomode modes[3] = {
        {0x1234, 0, 160, 120, 100000, 8, 8, 4, 4, 8, 2, 0, 0, 1},
        {0, 0, 160, 120, 100000, 8, 8, 4, 4, 8, 2, 0, 0, 1},
        {0, 0, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0, 1},
    };
    // The first two records differ only in name, which does not count in the comparison. The third
    // would need 307200 bytes even at one byte a pixel. The write still reports all 168 bytes.
    CHECK(write_attr("modes", modes, sizeof(modes)) == (int)sizeof(modes));
    CHECK(read_attr("modes", buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "D:160x120p-0\n") == 0);
    // The mode selected in attributes belonged to the replaced list, so the selection is gone.
    CHECK(read_attr("mode", buf, sizeof(buf)) == 0);
    // A list the driver refuses whole leaves the old one.
    CHECK(write_attr("modes", &modes[2], sizeof(modes[2])) == (int)sizeof(modes[2]));
    CHECK(read_attr("modes", buf, sizeof(buf)) > 0 && strcmp(buf, "D:160x120p-0\n") == 0);
    return 0;
}

// The order matters, because the cases share one loaded driver and its state: listed expects the
// boot mode, attributes uses the modes set in mode_changes, and mode_list replaces that list at
// the end.
constexpr test_case cases[] = {
    {"listed", listed},
    {"read and write bounds", read_write_bounds},
    {"mapped", mapped},
    {"colour map", colour_map},
    {"mode changes", mode_changes},
    {"requests", requests},
    {"attributes", attributes},
    {"mode list", mode_list},
};

}  // namespace

// The driver arrives as a module, as the product's own does.
int load_driver()
{
    constexpr long NR_FINIT_MODULE = 4348;
    int fd = open("/lib/modules/fbtest.ko", O_RDONLY);
    if (fd < 0)
        return fd;
    // The kernel reads the module from the open descriptor, which can be closed once the call
    // returns.
    int err = sys(NR_FINIT_MODULE, fd, (long)"", 0);
    close(fd);
    return err;
}

int main(int, char**, char**)
{
    // The mounts come first because the cases reach the driver through /dev, /sys and /proc. The
    // setup failures exit with 100 and 101, well above the case numbers.
    if (fsutil::mount("devtmpfs", "/dev", "devtmpfs") || fsutil::mount("sysfs", "/sys", "sysfs") ||
        fsutil::mount("proc", "/proc", "proc")) {
        printf("fb tests: cannot mount\n");
        return 100;
    }
    int err = load_driver();
    if (err) {
        printf("fb tests: cannot load fbtest.ko: %d\n", err);
        return 101;
    }
    return run_cases("fb", cases);
}
