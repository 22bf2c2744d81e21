// UBI volumes managed from user space through the control node, the UBI
// device node and the volume nodes. Run as /init with "ubi.mtd=0":
// on a blank flash (no volumes yet) it attaches and detaches through
// ubi_ctrl, creates, updates, changes, resizes, renames and removes
// volumes and re-attaches the flash to see them read back from it; on the
// next boot of the same flash it checks that everything was kept.
// With the word "install" on the command line it instead copies itself to
// /sbin/init of the filesystem on "ubi0:rootfs", so that a product-like
// image boots from that flash; started as /sbin/init it says so and ends.
#include "../rt/utest.h"

#include <drelm/mtd/ubi-user.h>

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_LSEEK = 4019, NR_PWRITE64 = 4201, NR_IOCTL = 4054, NR_UMOUNT2 = 4052;
constexpr int EPERM = 1, EBADF = 9, EFAULT = 14, EBUSY = 16, EEXIST = 17, ENODEV = 19, EINVAL = 22,
              ENOTTY = 25, ENOSPC = 28, EROFS = 30, ENAMETOOLONG = 78;

constexpr int LEB = 126976, MIN_IO = 2048;
// The flash formatted blank: every good PEB but the layout volume's two
// and the one each for wear-levelling and atomic changes.
constexpr int BLANK_AVAIL = 908;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }
int ioctl(int fd, unsigned req, const void* arg) { return sys(NR_IOCTL, fd, req, (long)arg); }
int mount(const char* src, const char* dir, const char* type, long flags = 0)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, 0);
}

int node(const char* name, int flags)
{
    char path[32];
    snprintf(path, sizeof path, "/dev2/%s", name);
    return open(path, flags);
}

bool attr_is(const char* dev, const char* attr, const char* expect)
{
    char path[64], buf[128];
    snprintf(path, sizeof path, "/sys/class/ubi/%s/%s", dev, attr);
    return slurp(path, buf, sizeof buf) >= 0 && strcmp(buf, expect) == 0;
}

bool attr_num(const char* dev, const char* attr, long long expect)
{
    char want[32];
    snprintf(want, sizeof want, "%lld\n", expect);
    return attr_is(dev, attr, want);
}

bool exists(const char* path)
{
    stat64 st;
    return stat(path, &st) == 0;
}

ubi_mkvol_req mkvol(int id, const char* name, long long bytes, int type = UBI_DYNAMIC_VOLUME, int align = 1)
{
    ubi_mkvol_req r;
    memset(&r, 0, sizeof r);
    r.vol_id = id;
    r.alignment = align;
    r.bytes = bytes;
    r.vol_type = (int8_t)type;
    r.name_len = (int16_t)strlen(name);
    memcpy(r.name, name, r.name_len);
    return r;
}

// Byte i of the contents written to volume v.
unsigned char pattern(int v, long long i) { return (unsigned char)(i * 7 + v * 31 + (i >> 11)); }

int write_all(int fd, int v, long long from, long long n, int piece)
{
    static char buf[3 * LEB];
    while (n > 0) {
        int len = n < piece ? (int)n : piece;
        for (int k = 0; k < len; k++)
            buf[k] = pattern(v, from + k);
        int r = write(fd, buf, len);
        if (r != len)
            return r < 0 ? r : -1;
        from += len;
        n -= len;
    }
    return 0;
}

// Reads the whole volume and compares it with the pattern of v.
bool reads_back(const char* name, int v, long long bytes)
{
    static char buf[LEB];
    int fd = node(name, O_RDONLY);
    if (fd < 0)
        return false;
    long long pos = 0;
    bool good = true;
    for (;;) {
        int n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            good = n == 0;
            break;
        }
        for (int k = 0; k < n && good; k++)
            good = (unsigned char)buf[k] == pattern(v, pos + k);
        pos += n;
    }
    close(fd);
    return good && pos == bytes;
}

// The layout the first boot leaves: id, name, reserved LEBs, type.
struct kept_volume {
    const char* dev;
    const char* name;
    int lebs;
    const char* type;
};
constexpr kept_volume KEPT[] = {
    {"ubi0_0", "gamma", 4, "dynamic"},
    {"ubi0_2", "beta", 2, "dynamic"},
    {"ubi0_5", "alpha", 10, "dynamic"},
    {"ubi0_6", "image", 3, "static"},
};
constexpr long long IMAGE_BYTES = 2 * LEB + LEB / 2;

int ctrl = -1, dev = -1;

int test_control_node()
{
    ubi_attach_req att;
    memset(&att, 0, sizeof att);
    att.ubi_num = -2;
    att.mtd_num = 1;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == -EINVAL);
    // The first free number is chosen and written back; the blank
    // partition is formatted and detached again.
    att.ubi_num = UBI_DEV_NUM_AUTO;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == 0 && att.ubi_num == 1);
    CHECK(attr_is("ubi1", "mtd_num", "1\n") && attr_is("ubi1", "volumes_count", "0\n"));
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == -EEXIST);
    int32_t num = 1;
    CHECK(ioctl(ctrl, UBI_IOCDET, &num) == 0);
    CHECK(!exists("/sys/class/ubi/ubi1"));
    CHECK(ioctl(ctrl, UBI_IOCDET, &num) == -EINVAL);
    CHECK(ioctl(ctrl, 0x80046F7F, &num) == -25);
    return 0;
}

int test_bad_creation_requests()
{
    static const struct {
        ubi_mkvol_req req;
        int err;
    } cases[] = {
        {mkvol(-1, "x", 0), -EINVAL},
        {mkvol(-1, "x", -5), -EINVAL},
        {mkvol(-1, "x", LEB, UBI_DYNAMIC_VOLUME, 0), -EINVAL},
        {mkvol(-1, "x", LEB, 5), -EINVAL},
        {mkvol(-1, "x", LEB, UBI_DYNAMIC_VOLUME, 3), -EINVAL},
        {mkvol(-1, "x", LEB, UBI_DYNAMIC_VOLUME, LEB + MIN_IO), -EINVAL},
        {mkvol(128, "x", LEB), -EINVAL},
        {mkvol(-2, "x", LEB), -EINVAL},
        {mkvol(-1, "", LEB), -EINVAL},
        {mkvol(-1, "x", (long long)(BLANK_AVAIL + 1) * LEB), -ENOSPC},
        {mkvol(-1, "x", 0x7fffffffffffffffLL), -ENOSPC},
    };
    for (const auto& c : cases) {
        ubi_mkvol_req r = c.req;
        int got = ioctl(dev, UBI_IOCMKVOL, &r);
        if (got != c.err) {
            printf("    request for %lld bytes, alignment %d, type %d, id %d: %d\n", (long long)c.req.bytes,
                   (int)c.req.alignment, (int)c.req.vol_type, (int)c.req.vol_id, got);
            CHECK(got == c.err);
        }
    }
    ubi_mkvol_req r = mkvol(-1, "x", LEB);
    r.name_len = 128;
    CHECK(ioctl(dev, UBI_IOCMKVOL, &r) == -ENAMETOOLONG);
    // A NUL inside the announced length.
    r = mkvol(-1, "abc", LEB);
    r.name[1] = 0;
    CHECK(ioctl(dev, UBI_IOCMKVOL, &r) == -EINVAL);
    CHECK(attr_is("ubi0", "volumes_count", "0\n") && attr_num("ubi0", "avail_eraseblocks", BLANK_AVAIL));
    return 0;
}

int test_create()
{
    // Ids are handed out from the lowest free one and written back.
    ubi_mkvol_req a = mkvol(-1, "alpha", 1);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &a) == 0 && a.vol_id == 0);
    ubi_mkvol_req b = mkvol(-1, "beta", LEB + 1);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &b) == 0 && b.vol_id == 1);
    // An alignment of three pages leaves 4096 bytes of each LEB unused.
    ubi_mkvol_req c = mkvol(5, "gamma", 10LL * (LEB - 4096), UBI_DYNAMIC_VOLUME, 3 * MIN_IO);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &c) == 0 && c.vol_id == 5);
    ubi_mkvol_req s = mkvol(-1, "image", IMAGE_BYTES, UBI_STATIC_VOLUME);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &s) == 0 && s.vol_id == 2);

    ubi_mkvol_req dup = mkvol(-1, "beta", 1);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &dup) == -EEXIST);
    dup = mkvol(5, "other", 1);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &dup) == -EEXIST);

    CHECK(attr_is("ubi0", "volumes_count", "4\n"));
    CHECK(attr_num("ubi0", "avail_eraseblocks", BLANK_AVAIL - 1 - 2 - 10 - 3));
    CHECK(attr_is("ubi0_0", "reserved_ebs", "1\n") && attr_is("ubi0_0", "data_bytes", "126976\n"));
    CHECK(attr_is("ubi0_1", "reserved_ebs", "2\n") && attr_is("ubi0_1", "name", "beta\n"));
    CHECK(attr_is("ubi0_5", "alignment", "6144\n") && attr_is("ubi0_5", "usable_eb_size", "122880\n"));
    CHECK(attr_is("ubi0_5", "reserved_ebs", "10\n"));
    CHECK(attr_is("ubi0_2", "type", "static\n") && attr_is("ubi0_2", "data_bytes", "0\n"));
    CHECK(exists("/dev2/ubi0_5") && exists("/dev2/ubi0_2"));
    return 0;
}

int test_update_static()
{
    int fd = node("ubi0_2", O_RDWR);
    CHECK(fd >= 0);
    long long too_many = 3LL * LEB + 1;
    CHECK(ioctl(fd, UBI_IOCVOLUP, &too_many) == -EINVAL);
    long long bytes = IMAGE_BYTES;
    CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == 0);
    // The update has the volume to itself.
    CHECK(node("ubi0_2", O_RDONLY) == -EBUSY);
    char c;
    CHECK(read(fd, &c, 1) == -EBUSY);
    CHECK(lseek(fd, 0, 0) == -EBUSY);
    // Odd pieces, then one that runs past the announced end: only the rest
    // is taken.
    CHECK(write_all(fd, 6, 0, 1000, 1) == 0);
    CHECK(write_all(fd, 6, 1000, LEB + 5000, 3000) == 0);
    static char tail[LEB];
    long long done = 1000 + LEB + 5000, rest = IMAGE_BYTES - done;
    for (int k = 0; k < rest; k++)
        tail[k] = pattern(6, done + k);
    CHECK(write(fd, tail, rest + 100) == rest);
    close(fd);
    CHECK(attr_num("ubi0_2", "data_bytes", IMAGE_BYTES) && attr_is("ubi0_2", "upd_marker", "0\n"));
    CHECK(reads_back("ubi0_2", 6, IMAGE_BYTES));

    // Read-only handles and static volumes refuse the dynamic-only calls.
    fd = node("ubi0_2", O_RDONLY);
    CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == -EROFS);
    close(fd);
    fd = node("ubi0_2", O_RDWR);
    int32_t lnum = 0;
    CHECK(ioctl(fd, UBI_IOCEBER, &lnum) == -EROFS);
    ubi_leb_change_req ch = {0, 10, 0, {}};
    CHECK(ioctl(fd, UBI_IOCEBCH, &ch) == -EROFS);
    close(fd);
    return 0;
}

int test_unfinished_update()
{
    int fd = node("ubi0_5", O_RDWR);
    CHECK(fd >= 0);
    long long bytes = 3LL * (LEB - 4096);
    CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == 0);
    CHECK(write_all(fd, 5, 0, bytes / 2, 8192) == 0);
    close(fd);
    CHECK(attr_is("ubi0_5", "upd_marker", "1\n"));
    fd = node("ubi0_5", O_RDONLY);
    char c;
    CHECK(fd >= 0 && read(fd, &c, 1) == -EBADF);
    close(fd);
    return 0;
}

int test_leb_requests()
{
    int fd = node("ubi0_0", O_RDWR);
    CHECK(fd >= 0);
    static char buf[LEB];
    for (int k = 0; k < 4096; k++)
        buf[k] = pattern(0, k);

    // Direct writes need the property and whole pages.
    CHECK(write(fd, buf, MIN_IO) == -EPERM);
    ubi_set_vol_prop_req prop;
    memset(&prop, 0, sizeof prop);
    prop.property = 7;
    CHECK(ioctl(fd, UBI_IOCSETVOLPROP, &prop) == -EINVAL);
    prop.property = UBI_VOL_PROP_DIRECT_WRITE;
    prop.value = 1;
    CHECK(ioctl(fd, UBI_IOCSETVOLPROP, &prop) == 0);
    CHECK(lseek(fd, 100, 0) == 100 && write(fd, buf, MIN_IO) == -EINVAL);
    CHECK(lseek(fd, 0, 0) == 0 && write(fd, buf, 100) == -EINVAL);
    CHECK(write(fd, buf, 2 * MIN_IO) == 2 * MIN_IO);
    // Nothing is written at or past the volume's end (one LEB).
    const long past[] = {LEB, 2 * LEB};
    for (long at : past)
        CHECK(sys(NR_PWRITE64, fd, (long)buf, MIN_IO, 0, at, 0) == -ENOSPC);
    int32_t lnum = 0;
    CHECK(ioctl(fd, UBI_IOCEBISMAP, &lnum) == 1);

    // An atomic change replaces the LEB; too long or out of range is
    // refused, and an empty change leaves it mapped and erased.
    ubi_leb_change_req ch = {0, LEB + 1, 0, {}};
    CHECK(ioctl(fd, UBI_IOCEBCH, &ch) == -EINVAL);
    ch = {1, 10, 0, {}};
    CHECK(ioctl(fd, UBI_IOCEBCH, &ch) == -EINVAL);
    ch = {0, 3000, 0, {}};
    CHECK(ioctl(fd, UBI_IOCEBCH, &ch) == 0);
    CHECK(write(fd, buf, 1000) == 1000);
    CHECK(write(fd, buf + 1000, 2500) == 2000);
    CHECK(lseek(fd, 0, 0) == 0);
    static char back[LEB];
    CHECK(read(fd, back, 3000) == 3000 && memcmp(back, buf, 3000) == 0);
    CHECK(read(fd, back, 10) == 10 && back[0] == (char)0xFF);

    ch = {0, 0, 0, {}};
    CHECK(ioctl(fd, UBI_IOCEBCH, &ch) == 0);
    CHECK(ioctl(fd, UBI_IOCEBISMAP, &lnum) == 1);
    CHECK(lseek(fd, 0, 0) == 0 && read(fd, back, 16) == 16 && back[0] == (char)0xFF);
    CHECK(ioctl(fd, UBI_IOCEBUNMAP, &lnum) == 0 && ioctl(fd, UBI_IOCEBISMAP, &lnum) == 0);
    ubi_map_req map = {0, 0, {}};
    CHECK(ioctl(fd, UBI_IOCEBMAP, &map) == 0 && ioctl(fd, UBI_IOCEBISMAP, &lnum) == 1);
    CHECK(ioctl(fd, UBI_IOCEBER, &lnum) == 0 && ioctl(fd, UBI_IOCEBISMAP, &lnum) == 0);
    lnum = 1;
    CHECK(ioctl(fd, UBI_IOCEBER, &lnum) == -EINVAL);
    CHECK(ioctl(fd, 0x4F7F, &lnum) == -25);

    // What the first boot leaves in LEB 0 of this volume.
    CHECK(lseek(fd, 0, 0) == 0 && write(fd, buf, 4096) == 4096);
    close(fd);
    return 0;
}

int test_resize()
{
    ubi_rsvol_req r = {0, 0};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == -EINVAL);
    r = {LEB, 128};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == -EINVAL);
    // A volume somebody has open cannot change.
    int fd = node("ubi0_0", O_RDONLY);
    r = {4LL * LEB, 0};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == -EBUSY);
    close(fd);
    // 3 LEBs and one byte take 4.
    r = {3LL * LEB + 1, 0};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == 0 && attr_is("ubi0_0", "reserved_ebs", "4\n"));
    CHECK(attr_num("ubi0_0", "data_bytes", 4LL * LEB));
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == 0);
    // The static volume's data fill 3 LEBs.
    r = {1, 2};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == -EINVAL);
    r = {(long long)BLANK_AVAIL * LEB, 1};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == -ENOSPC);
    CHECK(attr_num("ubi0", "avail_eraseblocks", BLANK_AVAIL - 4 - 2 - 10 - 3));
    // Shrinking gives the PEBs back.
    r = {1, 1};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == 0 && attr_is("ubi0_1", "reserved_ebs", "1\n"));
    CHECK(attr_num("ubi0", "avail_eraseblocks", BLANK_AVAIL - 4 - 1 - 10 - 3));
    return 0;
}

int test_rename_and_remove()
{
    static ubi_rnvol_req rn;
    auto ent = [](int k, int id, const char* name) {
        rn.ents[k].vol_id = id;
        rn.ents[k].name_len = (int16_t)strlen(name);
        memcpy(rn.ents[k].name, name, strlen(name) + 1);
    };
    memset(&rn, 0, sizeof rn);
    rn.count = 33;
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == -EINVAL);
    rn.count = 2;
    ent(0, 0, "a1");
    ent(1, 0, "a2");
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == -EINVAL);
    ent(1, 1, "a1");
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == -EINVAL);
    rn.count = 1;
    rn.ents[0].name_len = 128;
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == -ENAMETOOLONG);
    ent(0, 0, "a1");
    rn.ents[0].name[1] = 0;
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == -EINVAL);
    ent(0, 9, "a1");
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == -ENODEV);
    rn.count = 0;
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == 0);

    // A swap removes nothing.
    rn.count = 2;
    ent(0, 0, "gamma");
    ent(1, 5, "alpha");
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == 0);
    CHECK(attr_is("ubi0_0", "name", "gamma\n") && attr_is("ubi0_5", "name", "alpha\n"));
    CHECK(attr_is("ubi0", "volumes_count", "4\n"));

    // Taking the name of a volume that is not renamed removes that one;
    // its PEBs come back.
    ubi_mkvol_req d = mkvol(3, "delta", LEB);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &d) == 0);
    rn.count = 1;
    ent(0, 3, "beta");
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == 0);
    CHECK(!exists("/sys/class/ubi/ubi0_1") && attr_is("ubi0_3", "name", "beta\n"));
    CHECK(attr_num("ubi0", "avail_eraseblocks", BLANK_AVAIL - 4 - 1 - 10 - 3));

    // Removal: busy while open, then gone with its node.
    int fd = node("ubi0_3", O_RDONLY);
    int32_t id = 3;
    CHECK(ioctl(dev, UBI_IOCRMVOL, &id) == -EBUSY);
    close(fd);
    CHECK(ioctl(dev, UBI_IOCRMVOL, &id) == 0);
    CHECK(!exists("/sys/class/ubi/ubi0_3") && !exists("/dev2/ubi0_3"));
    CHECK(ioctl(dev, UBI_IOCRMVOL, &id) == -ENODEV);
    id = 1;
    CHECK(ioctl(dev, UBI_IOCRMVOL, &id) == -ENODEV);

    // The lowest free id is taken again.
    ubi_mkvol_req b = mkvol(-1, "beta", 2LL * LEB);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &b) == 0 && b.vol_id == 1);
    ubi_mkvol_req i = mkvol(6, "image2", 1, UBI_STATIC_VOLUME);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &i) == 0);
    return 0;
}

// Brings the volumes to the kept layout: beta at id 2, the static data at
// id 6 under the name "image".
int test_final_layout()
{
    int32_t id = 2;
    // Move the static data: update id 6 with them, then drop id 2.
    int fd = node("ubi0_6", O_RDWR);
    CHECK(fd >= 0);
    long long bytes = IMAGE_BYTES;
    ubi_rsvol_req r = {3LL * LEB, 6};
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == -EBUSY);
    close(fd);
    CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == 0);
    fd = node("ubi0_6", O_RDWR);
    CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == 0 && write_all(fd, 6, 0, bytes, 50000) == 0);
    close(fd);
    static ubi_rnvol_req rn;
    memset(&rn, 0, sizeof rn);
    rn.count = 2;
    rn.ents[0].vol_id = 6;
    rn.ents[0].name_len = 5;
    memcpy(rn.ents[0].name, "image", 6);
    rn.ents[1].vol_id = 1;
    rn.ents[1].name_len = 5;
    memcpy(rn.ents[1].name, "beta2", 6);
    // "image" at id 2 is removed by the rename.
    CHECK(ioctl(dev, UBI_IOCRNVOL, &rn) == 0 && !exists("/sys/class/ubi/ubi0_2"));
    ubi_mkvol_req b = mkvol(2, "beta", 2LL * LEB);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &b) == 0);
    id = 1;
    CHECK(ioctl(dev, UBI_IOCRMVOL, &id) == 0);
    // Something to find in beta after the reboot.
    fd = node("ubi0_2", O_RDWR);
    bytes = LEB + 12345;
    CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == 0 && write_all(fd, 2, 0, bytes, 65536) == 0);
    close(fd);
    return 0;
}

int check_kept(bool after_reboot)
{
    CHECK(attr_is("ubi0", "volumes_count", "4\n"));
    for (const kept_volume& v : KEPT) {
        char want[40];
        snprintf(want, sizeof want, "%s\n", v.name);
        CHECK(attr_is(v.dev, "name", want) && attr_num(v.dev, "reserved_ebs", v.lebs));
        snprintf(want, sizeof want, "%s\n", v.type);
        CHECK(attr_is(v.dev, "type", want));
    }
    CHECK(attr_num("ubi0", "avail_eraseblocks", BLANK_AVAIL - 4 - 2 - 10 - 3));
    CHECK(attr_num("ubi0_6", "data_bytes", IMAGE_BYTES) && reads_back("ubi0_6", 6, IMAGE_BYTES));
    CHECK(attr_is("ubi0_5", "upd_marker", "1\n") && attr_is("ubi0_5", "alignment", "6144\n"));
    // A dynamic volume reads as its whole reserved size: erased bytes past
    // what was written.
    static char buf[LEB];
    int fd = node("ubi0_2", O_RDONLY);
    CHECK(fd >= 0 && read(fd, buf, LEB) == LEB);
    for (int k = 0; k < LEB; k++)
        CHECK((unsigned char)buf[k] == pattern(2, k));
    CHECK(read(fd, buf, LEB) == LEB);
    for (int k = 0; k < 12345; k++)
        CHECK((unsigned char)buf[k] == pattern(2, LEB + k));
    CHECK((unsigned char)buf[12345 + MIN_IO] == 0xFF);
    close(fd);
    fd = node("ubi0_0", O_RDONLY);
    CHECK(fd >= 0 && read(fd, buf, 4096) == 4096);
    for (int k = 0; k < 4096; k++)
        CHECK((unsigned char)buf[k] == pattern(0, k));
    close(fd);

    if (after_reboot) {
        // An empty update clears the marker left by the unfinished one.
        fd = node("ubi0_5", O_RDWR);
        long long zero = 0;
        CHECK(ioctl(fd, UBI_IOCVOLUP, &zero) == 0);
        close(fd);
        CHECK(attr_is("ubi0_5", "upd_marker", "0\n"));
        fd = node("ubi0_5", O_RDONLY);
        CHECK(read(fd, buf, 16) == 16 && buf[0] == (char)0xFF);
        close(fd);

        // Erased bytes are not written: a LEB of nothing else stays
        // unmapped, and a LEB's erased tail is left out.
        constexpr int USABLE = LEB - 4096;
        fd = node("ubi0_5", O_RDWR);
        long long bytes = 2LL * USABLE;
        CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == 0);
        memset(buf, 0xFF, USABLE);
        CHECK(write(fd, buf, USABLE) == USABLE);
        memset(buf, 0x5A, 100);
        CHECK(write(fd, buf, USABLE) == USABLE);
        int32_t lnum = 0;
        CHECK(ioctl(fd, UBI_IOCEBISMAP, &lnum) == 0);
        lnum = 1;
        CHECK(ioctl(fd, UBI_IOCEBISMAP, &lnum) == 1);
        CHECK(lseek(fd, USABLE, 0) == USABLE && read(fd, buf, 200) == 200);
        CHECK(buf[99] == 0x5A && buf[100] == (char)0xFF);
        close(fd);
    }
    return 0;
}

int test_reattach()
{
    // Busy while a volume is open.
    int fd = node("ubi0_0", O_RDONLY);
    int32_t num = 0;
    CHECK(ioctl(ctrl, UBI_IOCDET, &num) == -EBUSY);
    close(fd);
    close(dev);
    CHECK(ioctl(ctrl, UBI_IOCDET, &num) == 0 && !exists("/sys/class/ubi/ubi0"));
    ubi_attach_req att;
    memset(&att, 0, sizeof att);
    att.ubi_num = 0;
    att.mtd_num = 0;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == 0 && att.ubi_num == 0);
    dev = node("ubi0", O_RDONLY);
    CHECK(dev >= 0);
    return check_kept(false);
}

int test_kept_after_reboot() { return check_kept(true); }

// Without the resource-administration capability the control and device
// nodes and the update request refuse; the rest of a volume node works.
int test_needs_capability()
{
    constexpr long NR_CAPGET = 4204, NR_CAPSET = 4205;
    constexpr int CAP_SYS_RESOURCE = 24;
    struct {
        u32 version;
        int pid;
    } hdr = {0x20080522, 0};
    u32 data[6];
    CHECK(sys(NR_CAPGET, (long)&hdr, (long)data) == 0);
    data[0] &= ~(1u << CAP_SYS_RESOURCE);
    CHECK(sys(NR_CAPSET, (long)&hdr, (long)data) == 0);

    ubi_attach_req att;
    memset(&att, 0, sizeof att);
    att.ubi_num = UBI_DEV_NUM_AUTO;
    att.mtd_num = 1;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == -EPERM);
    ubi_mkvol_req r = mkvol(-1, "x", LEB);
    CHECK(ioctl(dev, UBI_IOCMKVOL, &r) == -EPERM);
    int fd = node("ubi0_2", O_RDWR);
    long long bytes = 10;
    CHECK(fd >= 0 && ioctl(fd, UBI_IOCVOLUP, &bytes) == -EPERM);
    int32_t lnum = 0;
    CHECK(ioctl(fd, UBI_IOCEBISMAP, &lnum) == 1);
    close(fd);
    return 0;
}

int install()
{
    static char buf[65536];
    CHECK(mkdir("/mnt", 0755) == 0 && mount("ubi0:rootfs", "/mnt", "ubifs") == 0);
    mkdir("/mnt/sbin", 0755);
    int in = open("/init", O_RDONLY);
    int out = open("/mnt/sbin/init", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    CHECK(in >= 0 && out >= 0);
    for (;;) {
        int n = read(in, buf, sizeof buf);
        CHECK(n >= 0);
        if (n == 0)
            break;
        CHECK(write(out, buf, n) == n);
    }
    close(in);
    close(out);
    CHECK(sys(NR_UMOUNT2, (long)"/mnt", 0) == 0);
    printf("ubivol: installed /sbin/init\n");
    return 0;
}

// Requests from a hostile caller: unreadable arguments, numbers whose size
// field is wrong, device, volume and LEB numbers out of range.  Each is
// refused and nothing changes.
int test_hostile_requests()
{
    void* const bad = (void*)16;
    struct {
        int fd;
        unsigned req;
        int err;
    } const unreadable[] = {
        {ctrl, UBI_IOCATT, -EFAULT},      {ctrl, UBI_IOCDET, -EFAULT},      {dev, UBI_IOCMKVOL, -EFAULT},
        {dev, UBI_IOCRMVOL, -EFAULT},     {dev, UBI_IOCRSVOL, -EFAULT},     {dev, UBI_IOCRNVOL, -EFAULT},
        {ctrl, 0x80206F40, -ENOTTY},      {dev, 0x80906F00, -ENOTTY},       {dev, 0x80086F01, -ENOTTY},
        {ctrl, UBI_IOCMKVOL, -ENOTTY},    {dev, UBI_IOCATT, -ENOTTY},
    };
    for (const auto& c : unreadable) {
        int err = ioctl(c.fd, c.req, bad);
        if (err != c.err)
            printf("    request %x gave %d\n", c.req, err);
        CHECK(err == c.err);
    }

    static const int32_t bad_ids[] = {-1, 128, 0x7fffffff, (int32_t)0x80000000};
    for (int32_t id : bad_ids)
        CHECK(ioctl(dev, UBI_IOCRMVOL, &id) == -EINVAL);
    int32_t unused = 50;
    CHECK(ioctl(dev, UBI_IOCRMVOL, &unused) == -ENODEV);
    static const int32_t bad_devices[] = {-1, 128, 1000};
    for (int32_t id : bad_devices)
        CHECK(ioctl(ctrl, UBI_IOCDET, &id) == -EINVAL);
    for (int32_t id : bad_ids) {
        ubi_rsvol_req r = {LEB, id};
        CHECK(ioctl(dev, UBI_IOCRSVOL, &r) == -EINVAL);
    }
    ubi_attach_req att;
    memset(&att, 0, sizeof att);
    att.ubi_num = -5;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == -EINVAL);
    att.ubi_num = UBI_DEV_NUM_AUTO;
    att.mtd_num = 99;
    CHECK(ioctl(ctrl, UBI_IOCATT, &att) == -ENODEV);

    int fd = node("ubi0_0", O_RDWR);
    CHECK(fd >= 0);
    static const unsigned volume_requests[] = {UBI_IOCVOLUP,   UBI_IOCEBER,    UBI_IOCEBCH,      UBI_IOCEBMAP,
                                               UBI_IOCEBUNMAP, UBI_IOCEBISMAP, UBI_IOCSETVOLPROP};
    for (unsigned req : volume_requests)
        CHECK(ioctl(fd, req, bad) == -EFAULT);
    static const int32_t bad_lebs[] = {-1, 4, 0x40000000, (int32_t)0x80000000};
    for (int32_t lnum : bad_lebs) {
        CHECK(ioctl(fd, UBI_IOCEBER, &lnum) == -EINVAL);
        CHECK(ioctl(fd, UBI_IOCEBUNMAP, &lnum) == -EINVAL);
        CHECK(ioctl(fd, UBI_IOCEBISMAP, &lnum) == -EINVAL);
        ubi_map_req map = {lnum, 0, {}};
        CHECK(ioctl(fd, UBI_IOCEBMAP, &map) == -EINVAL);
        ubi_leb_change_req ch = {lnum, 10, 0, {}};
        CHECK(ioctl(fd, UBI_IOCEBCH, &ch) == -EINVAL);
    }
    long long bytes = -1;
    CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == -EINVAL);
    bytes = 0x7fffffffffffffffLL;
    CHECK(ioctl(fd, UBI_IOCVOLUP, &bytes) == -EINVAL);
    close(fd);
    CHECK(attr_is("ubi0", "volumes_count", "4\n") && attr_num("ubi0_0", "reserved_ebs", 4));
    return 0;
}

const test_case first_boot[] = {
    {"control_node", test_control_node},
    {"bad_creation_requests", test_bad_creation_requests},
    {"create", test_create},
    {"update_static", test_update_static},
    {"unfinished_update", test_unfinished_update},
    {"leb_requests", test_leb_requests},
    {"resize", test_resize},
    {"rename_and_remove", test_rename_and_remove},
    {"final_layout", test_final_layout},
    {"reattach", test_reattach},
};
const test_case second_boot[] = {
    {"kept_after_reboot", test_kept_after_reboot},
    {"hostile_requests", test_hostile_requests},
    {"needs_capability", test_needs_capability},
};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (!strcmp(argv[0], "/sbin/init")) {
        printf("ubivol: running /sbin/init from the flash\n");
        return 0;
    }
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    if (argc > 1 && !strcmp(argv[1], "install"))
        return install();

    CHECK(mkdir("/dev2", 0755) == 0 && mount("devtmpfs", "/dev2", "devtmpfs") == 0);
    ctrl = open("/dev2/ubi_ctrl", O_RDONLY);
    dev = node("ubi0", O_RDONLY);
    CHECK(ctrl >= 0 && dev >= 0);
    if (attr_is("ubi0", "volumes_count", "0\n"))
        return run_cases("ubivol first boot", first_boot);
    return run_cases("ubivol second boot", second_boot);
}
