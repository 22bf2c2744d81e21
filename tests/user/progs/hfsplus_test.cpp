// HFS+ volumes made on the host (tools/mkhfsplus.py, xorriso), attached to
// loop devices: trees read back as written, with fragmented forks, hard
// links, resource forks, decomposed names and attributes; wrapped and
// partitioned volumes are found; damaged or unusual headers and options
// get their refusals or a read-only mount; a blank volume is written
// through every namespace change; and set-id programs on one lose their
// bits to an ordinary user's writes (setid_pins.h).  Run as /init; each
// case runs in a child.
#include "../rt/fsutil.h"
#include "setid_pins.h"

namespace {

using namespace fsutil;

constexpr long NR_LINK = 4009, NR_CHMOD = 4015, NR_UNLINK = 4010, NR_RENAME = 4038, NR_RMDIR = 4040,
               NR_TRUNCATE = 4092, NR_FTRUNCATE = 4093, NR_SYMLINK = 4083, NR_SCHED_SETAFFINITY = 4239,
               NR_READLINK = 4085, NR_LSEEK = 4019,
               NR_SETXATTR = 4224, NR_GETXATTR = 4227, NR_LGETXATTR = 4228, NR_LISTXATTR = 4230, NR_REMOVEXATTR = 4233,
               NR_PREAD64 = 4200, NR_PWRITE64 = 4201;
constexpr int ENOENT = 2, EIO = 5, EINVAL = 22, EROFS = 30, ERANGE = 34,
              ENOTEMPTY = 93, EOPNOTSUPP = 122, ENODATA = 61, ENOTTY = 25;
constexpr long MS_RDONLY = 1, MS_REMOUNT = 32;
constexpr int O_APPEND = 0x8;
constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2, EEXIST = 17;
constexpr unsigned GETFLAGS = 0x40046601, SETFLAGS = 0x80046602, BLESS = 0x20006880;

int mount_image(int n, const char* image, long flags = 0, const char* data = nullptr)
{
    return fsutil::mount_image("hfsplus", n, image, flags, data);
}

// Whether the kernel's log holds the text (its last 64 KiB).
bool klog_has(const char* text)
{
    constexpr long NR_SYSLOG = 4103;
    static char log[64 * 1024];
    int n = sys(NR_SYSLOG, 3 /* read all */, (long)log, sizeof log - 1);
    log[n > 0 ? n : 0] = 0;
    return strstr(log, text) != nullptr;
}

int test_read_tree()
{
    CHECK(mount_image(0, "/images/tree.img", MS_RDONLY) == 0);
    CHECK(file_is("/mnt/a.txt", "hello\n"));
    CHECK(file_is("/mnt/sub/deep/leaf", "leaf\n"));
    CHECK(file_has_pattern("/mnt/sub/big.bin", 70000, 3));
    // Fragmented: one block per extent, most of them in overflow records.
    CHECK(file_has_pattern("/mnt/frag.bin", 200000, 5));
    static char buf[256];
    CHECK(sys(NR_READLINK, (long)"/mnt/link", (long)buf, sizeof buf) == 5 && !memcmp(buf, "a.txt", 5));
    CHECK(file_is("/mnt/link", "hello\n"));
    // Hard links: both names reach one file of two links.
    stat64 st, st2;
    CHECK(stat("/mnt/a.txt", &st) == 0 && stat("/mnt/sub/hard", &st2) == 0);
    CHECK(st.st_ino == st2.st_ino && st.st_nlink == 2);
    CHECK(file_is("/mnt/sub/hard", "hello\n"));
    // The resource fork below the file, with the file's number.
    CHECK(file_is("/mnt/a.txt/rsrc", "rsrcdata\n"));
    CHECK(stat("/mnt/a.txt/rsrc", &st2) == 0 && st2.st_ino == st.st_ino);
    CHECK(stat("/mnt/a.txt/rsrc/rsrc", &st2) != 0);
    // Decomposed on disk, listed composed; the private folder is hidden.
    CHECK(list_names("/mnt", buf, sizeof buf) == 6);
    CHECK(!strcmp(buf, "a.txt/\xc3\xa9.txt/frag.bin/link/sub/zero"));
    CHECK(file_is("/mnt/\xc3\xa9.txt", "caf\xc3\xa9"));
    CHECK(file_is("/mnt/E\xcc\x81.TXT", "caf\xc3\xa9"));
    // A zero permissions block: the mount's owner and umask.
    CHECK(stat("/mnt/zero", &st) == 0 && (st.st_mode & 07777) == 0644 && st.st_uid == 0);
    // Attributes, and the Finder information.
    CHECK(sys(NR_GETXATTR, (long)"/mnt/a.txt", (long)"user.test", (long)buf, sizeof buf) == 5);
    CHECK(!memcmp(buf, "hello", 5));
    CHECK(sys(NR_GETXATTR, (long)"/mnt/a.txt", (long)"user.none", (long)buf, sizeof buf) == -ENODATA);
    int n = sys(NR_LISTXATTR, (long)"/mnt/sub/big.bin", (long)buf, sizeof buf);
    CHECK(n == 25 && !strcmp(buf, "osx.com.apple.FinderInfo"));
    CHECK(sys(NR_GETXATTR, (long)"/mnt/sub/big.bin", (long)"osx.com.apple.FinderInfo", 0, 0) == 32);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/sub/big.bin", (long)"osx.com.apple.FinderInfo", (long)buf, 31) == -ERANGE);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/sub/big.bin", (long)"osx.com.apple.FinderInfo", (long)buf, 32) == 32);
    CHECK(!memcmp(buf, "TEXTdrlm", 8));
    CHECK(sys(NR_LISTXATTR, (long)"/mnt/a.txt", (long)buf, sizeof buf) == 10 && !strcmp(buf, "user.test"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

// An ISO image whose Apple partition map leads to a locked HFS+ volume.
int test_partition_map()
{
    CHECK(mount_image(1, "/images/xorriso.iso") == 0);
    CHECK(file_is("/mnt/a.txt", "hello\n"));
    CHECK(file_has_pattern("/mnt/dir/big.bin", 100000, 7));
    CHECK(write_file("/mnt/new", "x", 1) == -EROFS);
    CHECK(umount("/mnt") == 0);
    // The map's third entry (number 2) is the volume; the second is not HFS.
    CHECK(mount("/dev/loop1", "/mnt", "hfsplus", MS_RDONLY, "part=1") == -EINVAL);
    CHECK(mount("/dev/loop1", "/mnt", "hfsplus", MS_RDONLY, "part=2,nobarrier") == 0);
    CHECK(proc_mounts_has(",part=2,") && proc_mounts_has(",nobarrier") && file_is("/mnt/a.txt", "hello\n"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_wrapper()
{
    CHECK(mount_image(2, "/images/wrapper.img", MS_RDONLY) == 0);
    CHECK(file_is("/mnt/a.txt", "hello\n"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_refusals()
{
    CHECK(mount_image(3, "/images/version6.img") == -EINVAL);
    CHECK(mount_image(4, "/images/badbackup.img") == -EINVAL);
    CHECK(mount_image(5, "/images/opts.img", 0, "creator=abc") == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", "hfsplus", 0, "nls=utf8,nls=utf8") == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", "hfsplus", 0, "bogus") == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", "hfsplus", 0, "nls=nosuchset") == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", "hfsplus", 0, "creator=ABCD,type=wxyz,umask=022,nodecompose") == 0);
    CHECK(proc_mounts_has(",creator=ABCD,type=wxyz,umask=22,uid=0,gid=0,nls=utf8,nodecompose"));
    CHECK(write_file("/mnt/coded", "x", 1) == 1);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_states()
{
    // Not cleanly unmounted: read-only even when forced.
    CHECK(mount_image(6, "/images/unclean.img", 0, "force") == 0);
    CHECK(write_file("/mnt/x", "x", 1) == -EROFS);
    CHECK(mount("/dev/loop6", "/mnt", nullptr, MS_REMOUNT, nullptr) == -EINVAL);
    CHECK(mount("/dev/loop6", "/mnt", nullptr, MS_REMOUNT, "force") == 0);
    CHECK(write_file("/mnt/x", "x", 1) == -EROFS);
    CHECK(umount("/mnt") == 0);
    // Journaled: read-only, writable with force.
    CHECK(mount_image(7, "/images/journaled.img") == 0);
    CHECK(write_file("/mnt/x", "x", 1) == -EROFS);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop7", "/mnt", "hfsplus", 0, "force") == 0);
    CHECK(write_file("/mnt/x", "x", 1) == 1);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_names()
{
    CHECK(mount_image(8, "/images/blank.img") == 0);
    static char buf[1024];
    CHECK(write_file("/mnt/ReadMe", "1", 1) == 1);
    CHECK(file_is("/mnt/README", "1"));
    CHECK(write_file("/mnt/readme", "2", 1, O_WRONLY | O_CREAT | O_TRUNC) == 1);
    CHECK(file_is("/mnt/ReadMe", "2"));
    CHECK(write_file("/mnt/a:b", "c", 1) == 1);
    CHECK(write_file("/mnt/\xc3\xa9t\xc3\xa9", "e", 1) == 1);
    CHECK(write_file("/mnt/\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", "h", 1) == 1);
    CHECK(list_names("/mnt", buf, sizeof buf) == 4);
    CHECK(!strcmp(buf, "a:b/\xc3\xa9t\xc3\xa9/ReadMe/\xea\xb0\x81"));
    // 255 characters fit, 256 do not.
    char name[300] = "/mnt/";
    memset(name + 5, 'n', 255);
    name[260] = 0;
    CHECK(write_file(name, "l", 1) == 1);
    name[260] = 'n';
    name[261] = 0;
    CHECK(write_file(name, "l", 1) < 0);
    CHECK(umount("/mnt") == 0);

    // Case-sensitive volume.
    CHECK(mount_image(9, "/images/hfsx.img") == 0);
    CHECK(write_file("/mnt/Name", "1", 1) == 1);
    CHECK(write_file("/mnt/name", "2", 1) == 1);
    CHECK(file_is("/mnt/Name", "1") && file_is("/mnt/name", "2"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_namespace()
{
    CHECK(mount_image(10, "/images/blank2.img") == 0);
    CHECK(mkdir("/mnt/d1") == 0 && mkdir("/mnt/d2") == 0);
    CHECK(write_pattern("/mnt/d1/f", 50000, 1) == 0);
    CHECK(write_file("/mnt/d1/f", "", 0, O_WRONLY) == 0);
    CHECK(sys(NR_RENAME, (long)"/mnt/d1/f", (long)"/mnt/d2/g") == 0);
    CHECK(file_has_pattern("/mnt/d2/g", 50000, 1));
    CHECK(sys(NR_RMDIR, (long)"/mnt/d2") == -ENOTEMPTY);
    CHECK(sys(NR_RENAME, (long)"/mnt/d1", (long)"/mnt/d2") == -ENOTEMPTY);
    CHECK(sys(NR_RMDIR, (long)"/mnt/d1") == 0);
    // Appends and truncation.
    int fd = open("/mnt/d2/g", O_WRONLY | O_APPEND);
    CHECK(fd >= 0);
    static unsigned char buf[4096];
    for (int k = 0; k < 1000; k++)
        buf[k] = pattern_byte(50000 + k, 1);
    CHECK(write(fd, buf, 1000) == 1000);
    CHECK(sys(NR_FTRUNCATE, fd, 20000) == 0);
    close(fd);
    CHECK(file_has_pattern("/mnt/d2/g", 20000, 1));
    // Growing by truncation reads back zeros.
    fd = open("/mnt/d2/g", O_WRONLY);
    CHECK(sys(NR_FTRUNCATE, fd, 30000) == 0);
    close(fd);
    stat64 st;
    CHECK(stat("/mnt/d2/g", &st) == 0 && st.st_size == 30000);
    fd = open("/mnt/d2/g", O_RDONLY);
    CHECK(sys(NR_LSEEK, fd, 20000, 0) == 20000 && read(fd, buf, 4096) == 4096);
    close(fd);
    for (int k = 0; k < 4096; k++)
        CHECK(buf[k] == 0);
    CHECK(write_mapped("/mnt/d2/mapped", 10000, 11) == 0);
    // Renamed over another file, which goes.
    CHECK(write_file("/mnt/d2/old", "old", 3) == 3 && write_file("/mnt/new", "new", 3) == 3);
    CHECK(sys(NR_RENAME, (long)"/mnt/new", (long)"/mnt/d2/old") == 0);
    CHECK(file_is("/mnt/d2/old", "new") && stat("/mnt/new", &st) == -ENOENT);
    CHECK(sys(NR_UNLINK, (long)"/mnt/d2/old") == 0);
    // Symbolic links.
    CHECK(sys(NR_SYMLINK, (long)"d2/g", (long)"/mnt/sl") == 0);
    static char target[64];
    CHECK(sys(NR_READLINK, (long)"/mnt/sl", (long)target, sizeof target) == 4 && !memcmp(target, "d2/g", 4));
    // Hard links: two links, then both names go.
    CHECK(write_file("/mnt/h", "hard", 4) == 4);
    CHECK(sys(NR_LINK, (long)"/mnt/h", (long)"/mnt/h2") == 0);
    CHECK(sys(NR_LINK, (long)"/mnt/h", (long)"/mnt/d2/h3") == 0);
    CHECK(stat("/mnt/h2", &st) == 0 && st.st_nlink == 3);
    CHECK(file_is("/mnt/d2/h3", "hard"));
    CHECK(sys(NR_UNLINK, (long)"/mnt/h") == 0 && file_is("/mnt/h2", "hard"));
    CHECK(sys(NR_UNLINK, (long)"/mnt/h2") == 0 && sys(NR_UNLINK, (long)"/mnt/d2/h3") == 0);
    CHECK(stat("/mnt/h2", &st) == -ENOENT);
    // Unlinked while open: still readable through the descriptor.
    CHECK(write_file("/mnt/open", "still here", 10) == 10);
    fd = open("/mnt/open", O_RDONLY);
    CHECK(sys(NR_UNLINK, (long)"/mnt/open") == 0);
    CHECK(read(fd, buf, 64) == 10 && !memcmp(buf, "still here", 10));
    close(fd);
    CHECK(stat("/mnt/open", &st) == -ENOENT);
    // The resource fork takes writes of its own (the walk to it searches
    // the file, which needs an execute bit).
    CHECK(sys(NR_CHMOD, (long)"/mnt/d2/g", 0755) == 0);
    CHECK(write_file("/mnt/d2/g/rsrc", "fork", 4) == 4);
    CHECK(file_is("/mnt/d2/g/rsrc", "fork"));
    // Flags through ioctl.
    fd = open("/mnt/d2/g", O_RDONLY);
    int flags = 0x80;
    CHECK(sys(NR_IOCTL, fd, SETFLAGS, (long)&flags) == -EOPNOTSUPP);
    flags = 0x40;
    CHECK(sys(NR_IOCTL, fd, SETFLAGS, (long)&flags) == 0);
    flags = 0;
    CHECK(sys(NR_IOCTL, fd, GETFLAGS, (long)&flags) == 0 && flags == 0x40);
    CHECK(sys(NR_IOCTL, fd, 0x1234, 0) == -ENOTTY);
    close(fd);
    CHECK(umount("/mnt") == 0);
    // Everything is still there after a new mount.
    CHECK(mount("/dev/loop2", "/mnt", "hfsplus", MS_RDONLY, nullptr) == 0);
    CHECK(stat("/mnt/d2/g", &st) == 0 && st.st_size == 30000 && st.st_nlink == 1);
    CHECK(file_has_pattern("/mnt/d2/mapped", 10000, 11));
    CHECK(file_is("/mnt/d2/g/rsrc", "fork"));
    char names[256];
    CHECK(list_names("/mnt", names, sizeof names) == 2 && !strcmp(names, "d2/sl"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Sets the height of the attributes tree's root node to 7, in the image;
// the tree's first run must hold its header and root nodes.
int damage_attr_root(const char* image)
{
    static unsigned char buf[512];
    int fd = open(image, O_RDWR);
    CHECK(fd >= 0 && sys(NR_PREAD64, fd, (long)buf, 512, 0, 1024, 0) == 512);
    long block = be32(buf + 0x28), tree = be32(buf + 0x160 + 16) * block, run = be32(buf + 0x160 + 20) * block;
    CHECK(tree && sys(NR_PREAD64, fd, (long)buf, 64, 0, tree, 0) == 64);
    long root = be32(buf + 16), node_size = buf[32] << 8 | buf[33];
    CHECK(root && node_size && (root + 1) * node_size <= run);
    static const unsigned char height = 7;
    CHECK(sys(NR_PWRITE64, fd, (long)&height, 1, 0, tree + root * node_size + 9, 0) == 1);
    return close(fd);
}

int test_xattrs()
{
    CHECK(mount_image(11, "/images/blank3.img") == 0);
    CHECK(write_file("/mnt/f", "x", 1) == 1);
    static char value[4000];
    memset(value, 'v', sizeof value);
    CHECK(sys(NR_SETXATTR, (long)"/mnt/f", (long)"user.big", (long)value, 3802, 0) == 0);
    CHECK(sys(NR_SETXATTR, (long)"/mnt/f", (long)"user.huge", (long)value, 3803, 0) == -EINVAL);
    char name[140] = "user.";
    memset(name + 5, 'n', 123);
    name[128] = 0;
    CHECK(sys(NR_SETXATTR, (long)"/mnt/f", (long)name, (long)"1", 1, 0) == -EOPNOTSUPP);
    name[127] = 0;
    CHECK(sys(NR_SETXATTR, (long)"/mnt/f", (long)name, (long)"1", 1, 0) == 0);
    CHECK(sys(NR_SETXATTR, (long)"/mnt/f", (long)"osx.user.x", (long)"1", 1, 0) == -EOPNOTSUPP);
    CHECK(sys(NR_SETXATTR, (long)"/mnt/f", (long)"osx.q", (long)"mac", 3, 0) == 0);
    // Create-only on a name that exists, replace-only on one that does
    // not: refused with nothing changed and no line in the kernel's log.
    static const struct {
        const char* name;
        int flags;
        const char* value;
        int size;
        int result;
    } flagged[] = {
        {"user.big", XATTR_CREATE, value, 1, -EEXIST},
        {"osx.com.apple.FinderInfo", XATTR_CREATE, value, 32, -EEXIST},
        {"user.none", XATTR_REPLACE, value, 1, -ENODATA},
        {"osx.q", XATTR_REPLACE, "mac", 3, 0},
    };
    for (const auto& c : flagged) {
        int got = sys(NR_SETXATTR, (long)"/mnt/f", (long)c.name, (long)c.value, c.size, c.flags);
        if (got != c.result)
            printf("hfsplus: setxattr %s flags %d: %d\n", c.name, c.flags, got);
        CHECK(got == c.result);
    }
    CHECK(sys(NR_GETXATTR, (long)"/mnt/f", (long)"user.none", 0, 0) == -ENODATA);
    CHECK(!klog_has("xattr exists yet") && !klog_has("cannot replace xattr"));
    CHECK(sys(NR_SETXATTR, (long)"/mnt/f", (long)"osx.com.apple.FinderInfo", (long)value, 16, 0) == -ERANGE);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/f", (long)"user.big", 0, 0) == 3802);
    static char list[1024];
    int n = sys(NR_LISTXATTR, (long)"/mnt/f", (long)list, sizeof list);
    // New files carry the mount's type and creator, so Finder information
    // is listed; then the names in binary order, Mac OS names with "osx.".
    CHECK(n == 25 + 6 + 9 + 128);
    CHECK(!strcmp(list, "osx.com.apple.FinderInfo") && !strcmp(list + 25, "osx.q") && !strcmp(list + 31, "user.big"));
    CHECK(sys(NR_GETXATTR, (long)"/mnt/f", (long)"osx.q", (long)value, sizeof value) == 3 && !memcmp(value, "mac", 3));
    CHECK(sys(NR_REMOVEXATTR, (long)"/mnt/f", (long)"user.big") == 0);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/f", (long)"user.big", (long)value, sizeof value) == -ENODATA);
    CHECK(sys(NR_SYMLINK, (long)"f", (long)"/mnt/sl") == 0);
    CHECK(sys(NR_LGETXATTR, (long)"/mnt/sl", (long)"trusted.x", 0, 0) == -EOPNOTSUPP);
    CHECK(umount("/mnt") == 0);
    // The attributes tree's root given another height: no search of the
    // tree can tell whether a name is there, and each set says so (a
    // replace-only one said ENODATA, as if the name were missing).
    CHECK(damage_attr_root("/images/blank3.img") == 0);
    CHECK(mount_image(11, "/images/blank3.img") == 0);
    static const int set_flags[] = {XATTR_REPLACE, XATTR_CREATE, 0};
    for (int flags : set_flags) {
        int got = sys(NR_SETXATTR, (long)"/mnt/f", (long)"user.none", (long)"1", 1, flags);
        if (got != -EIO)
            printf("hfsplus: setxattr flags %d on a damaged tree: %d\n", flags, got);
        CHECK(got == -EIO);
    }
    CHECK(umount("/mnt") == 0);
    return 0;
}

int read_header(const char* image, unsigned char* vh, long at = 1024)
{
    int fd = open(image, O_RDONLY);
    if (fd < 0)
        return -1;
    int n = sys(NR_LSEEK, fd, at, 0) == at ? read(fd, vh, 512) : -1;
    close(fd);
    return n == 512 ? 0 : -1;
}

// A clean read-only mount made writable by a remount whose unknown options
// are ignored, read-only and writable again; a byte written far past the
// end of an empty file; a listing that goes on while entries it already
// returned are deleted; and the header that a writable mount and its
// unmount leave.
int test_header_and_listing()
{
    static unsigned char before[512], after[512];
    CHECK(mount_image(13, "/images/blank4.img", MS_RDONLY) == 0);
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT, "bogus") == 0);
    // Writable again, the volume is marked in use until it goes read-only.
    CHECK(read_header("/images/blank4.img", before) == 0);
    CHECK(!(be32(before + 4) & 0x100) && (be32(before + 4) & 0x800));
    // The volume had no private folder: the remount made it, for hard
    // links and files unlinked while open.
    CHECK(write_file("/mnt/open", "kept", 4) == 4);
    int ofd = open("/mnt/open", O_RDONLY);
    CHECK(ofd >= 0 && sys(NR_UNLINK, (long)"/mnt/open") == 0);
    static char kept[8];
    CHECK(read(ofd, kept, sizeof kept) == 4 && !memcmp(kept, "kept", 4));
    close(ofd);
    CHECK(write_file("/mnt/h", "h", 1) == 1 && sys(NR_LINK, (long)"/mnt/h", (long)"/mnt/h2") == 0);
    CHECK(file_is("/mnt/h2", "h") && sys(NR_UNLINK, (long)"/mnt/h") == 0 && sys(NR_UNLINK, (long)"/mnt/h2") == 0);
    int fd = open("/mnt/far", O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0 && sys(NR_LSEEK, fd, 1 << 20, 0) == 1 << 20 && write(fd, "!", 1) == 1);
    close(fd);
    static unsigned char buf[4096];
    fd = open("/mnt/far", O_RDONLY);
    bool zeros = true;
    for (long pos = 0; pos < 1 << 20; pos += sizeof buf) {
        CHECK(read(fd, buf, sizeof buf) == (int)sizeof buf);
        for (unsigned k = 0; k < sizeof buf; k++)
            zeros = zeros && !buf[k];
    }
    CHECK(zeros && read(fd, buf, sizeof buf) == 1 && buf[0] == '!');
    close(fd);

    CHECK(mkdir("/mnt/d") == 0);
    char path[32];
    for (int k = 1; k <= 5; k++) {
        snprintf(path, sizeof path, "/mnt/d/e%d", k);
        CHECK(write_file(path, "e", 1) == 1);
    }
    // One entry per call; when e3 comes, e1 (listed already) goes.
    int dfd = open("/mnt/d", O_RDONLY);
    static char dents[40];
    char seen[64] = "";
    for (;;) {
        int n = sys(NR_GETDENTS64, dfd, (long)dents, sizeof dents);
        CHECK(n >= 0);
        if (!n)
            break;
        for (int off = 0; off < n; off += *(unsigned short*)(dents + off + 16)) {
            const char* name = dents + off + 19;
            if (name[0] == 'e')
                snprintf(seen + strlen(seen), sizeof seen - strlen(seen), "%s,", name);
            if (!strcmp(name, "e3"))
                CHECK(sys(NR_UNLINK, (long)"/mnt/d/e1") == 0);
        }
    }
    close(dfd);
    CHECK(!strcmp(seen, "e1,e2,e3,e4,e5,"));
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    CHECK(read_header("/images/blank4.img", before) == 0);
    CHECK((be32(before + 4) & 0x100) && !(be32(before + 4) & 0x800));
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT, nullptr) == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT, "x") == 0);
    CHECK(write_file("/mnt/d/e1", "again", 5) == 5);
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    CHECK(umount("/mnt") == 0);

    CHECK(read_header("/images/blank4.img", before) == 0);
    CHECK((be32(before + 4) & 0x100) && !(be32(before + 4) & 0x800));
    // Blessing d/e5 names it and its folder in both headers.
    CHECK(mount("/dev/loop5", "/mnt", "hfsplus", 0, nullptr) == 0);
    CHECK(file_is("/mnt/d/e1", "again"));
    stat64 folder, boot;
    CHECK(stat("/mnt/d", &folder) == 0 && stat("/mnt/d/e5", &boot) == 0);
    fd = open("/mnt/d/e5", O_RDONLY);
    CHECK(sys(NR_IOCTL, fd, BLESS, 0) == 0);
    close(fd);
    CHECK(umount("/mnt") == 0);
    CHECK(read_header("/images/blank4.img", after) == 0);
    CHECK((be32(after + 4) & 0x100) && !(be32(after + 4) & 0x800));
    CHECK(!memcmp(after + 8, "H+Qv", 4));
    CHECK(be32(after + 68) == be32(before + 68) + 1);
    CHECK(be32(after + 0x50) == folder.st_ino && be32(after + 0x54) == boot.st_ino &&
          be32(after + 0x64) == folder.st_ino);
    CHECK(read_header("/images/blank4.img", after, (2 << 20) - 1024) == 0);
    CHECK(be32(after + 0x50) == folder.st_ino && be32(after + 0x54) == boot.st_ino &&
          be32(after + 0x64) == folder.st_ino);
    return 0;
}

// A full volume: the write that runs out stops at what fits, and the space
// comes back when the file goes.
// The volume filled, then writes of 512 bytes until it is full again (the
// close gave back what the file's last clump held past its end): every
// block is given, statfs then counts none free (the file still open), and
// the kernel says nothing.
int fill_by_blocks(const char* path)
{
    CHECK(write_pattern(path, 4 << 20, 9) == -ENOSPC);
    stat64 st;
    CHECK(stat(path, &st) == 0);
    int fd = open(path, O_WRONLY | O_APPEND);
    CHECK(fd >= 0);
    static unsigned char buf[512];
    long pos = st.st_size;
    int n;
    for (;; pos += n) {
        for (int k = 0; k < (int)sizeof buf; k++)
            buf[k] = pattern_byte(pos + k, 9);
        n = write(fd, buf, sizeof buf);
        if (n <= 0)
            break;
    }
    long left = statfs_free("/mnt");
    CHECK(close(fd) == 0);
    if (n != -ENOSPC || left)
        printf("hfsplus: %s full at %ld bytes: %d, %ld blocks free\n", path, pos, n, left);
    CHECK(n == -ENOSPC && left == 0);
    CHECK(!klog_has("extend alloc file"));
    return 0;
}

// small.img has bits to spare in its allocation file; nospare.img has a
// bit for each of its blocks and none more.
int test_full()
{
    CHECK(mount_image(11, "/images/nospare.img") == 0);
    long blocks = statfs_free("/mnt");
    CHECK(fill_by_blocks("/mnt/fill") == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0 && statfs_free("/mnt") == blocks);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_image(12, "/images/small.img") == 0);
    long free0 = statfs_free("/mnt");
    CHECK(free0 > 0);
    int err = write_pattern("/mnt/fill", 4 << 20, 9);
    CHECK(err == -ENOSPC);
    stat64 st;
    CHECK(stat("/mnt/fill", &st) == 0 && st.st_size > 0);
    CHECK(file_has_pattern("/mnt/fill", st.st_size, 9));
    CHECK(truncate_growth_refused("/mnt", "/mnt/fill", 9) == 0);
    // Closing the file gave back the blocks past its size, which a small
    // write may now take.
    int r = write_file("/mnt/more", "x", 1);
    CHECK(r == 1 || r == -ENOSPC);
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    sys(NR_UNLINK, (long)"/mnt/more");
    CHECK(statfs_free("/mnt") == free0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// The blocks of a file deleted on a full volume serve at once what needs
// them, with no sync between (they come back only with a commit): files
// and folders made until the catalog grows, a symbolic link, a rename to
// a longer name, a direct write and a buffered one; all there after a
// remount.
int test_full_reuse()
{
    constexpr long NR_SYNC = 4036;
    constexpr int O_DIRECT = 0x8000;
    CHECK(mount_image(0, "/images/full.img") == 0);
    CHECK(write_pattern("/mnt/fill", 4 << 20, 9) == -ENOSPC);
    char path[120];
    for (int k = 0; k < 200; k++) {
        snprintf(path, sizeof path, "/mnt/pad-%d", k);
        if (write_file(path, "x", 1) != 1)
            break;
    }
    CHECK(sys(NR_SYNC) == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    constexpr int made = 150;
    for (int k = 0; k < made; k++) {
        snprintf(path, sizeof path, "/mnt/%s %04d with a name long enough to fill the catalog's nodes",
                 k % 10 ? "file" : "folder", k);
        int err = k % 10 ? write_file(path, "y", 1) : mkdir(path);
        if (k % 10 && err == 1)
            err = 0;
        if (err)
            printf("hfsplus: making %s gave %d\n", path, err);
        CHECK(err == 0);
    }
    static char target[200];
    memset(target, 't', sizeof target - 1);
    CHECK(sys(NR_SYMLINK, (long)target, (long)"/mnt/link with a long target") == 0);
    CHECK(sys(NR_RENAME, (long)"/mnt/pad-0",
              (long)"/mnt/pad-0 renamed to a name much longer than it had before, to need room") == 0);
    alignas(4096) static unsigned char block[16384];
    memset(block, 0x5a, sizeof block);
    int fd = open("/mnt/direct", O_RDWR | O_CREAT | O_DIRECT, 0644);
    CHECK(fd >= 0);
    CHECK(sys(NR_PWRITE64, fd, (long)block, sizeof block, 0, 0, 0) == (long)sizeof block);
    close(fd);
    CHECK(write_pattern("/mnt/after", 200000, 10) == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop0", "/mnt", "hfsplus", MS_RDONLY, nullptr) == 0);
    for (int k = 0; k < made; k += 7) {
        snprintf(path, sizeof path, "/mnt/%s %04d with a name long enough to fill the catalog's nodes",
                 k % 10 ? "file" : "folder", k);
        stat64 st;
        CHECK(stat(path, &st) == 0);
    }
    CHECK(file_has_pattern("/mnt/after", 200000, 10));
    stat64 st;
    CHECK(stat("/mnt/direct", &st) == 0 && st.st_size == (long)sizeof block);
    CHECK(umount("/mnt") == 0);
    return 0;
}

long rsrc_truncated;
volatile int rsrc_started;

int truncate_rsrc(void*)
{
    unsigned long cpu1 = 2;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof cpu1, (long)&cpu1);
    rsrc_started = 1;
    rsrc_truncated = sys(NR_TRUNCATE, (long)"/mnt/f/rsrc", 4 << 20);
    return 0;
}

// A resource fork grown by truncate(2) past the room there is, on CPU 1,
// while CPU 0 unlinks the file: the unlink frees the fork after the growth
// gave up, whose commit for the blocks freed since the last waits for no
// lock the unlink holds.
int test_rsrc_growth_beside_unlink()
{
    CHECK(mount_image(16, "/images/small.img") == 0);
    long free0 = statfs_free("/mnt");
    unsigned long cpu0 = 1, both = 3;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof cpu0, (long)&cpu0);
    for (int round = 0; round < 8; round++) {
        CHECK(write_pattern("/mnt/g", 8192, round) == 0 && sys(NR_UNLINK, (long)"/mnt/g") == 0);
        // The walk to the fork needs the file's execute bit.
        int fd = open("/mnt/f", O_WRONLY | O_CREAT | O_TRUNC, 0755);
        CHECK(fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0);
        rsrc_truncated = 1;
        rsrc_started = 0;
        uthread::thread t;
        CHECK(uthread::spawn(&t, truncate_rsrc, nullptr) > 0);
        while (!rsrc_started) {
        }
        for (volatile int k = 0; k < round * 2000; k = k + 1) {
        }
        CHECK(sys(NR_UNLINK, (long)"/mnt/f") == 0);
        uthread::join(&t);
        CHECK(rsrc_truncated == -ENOSPC || rsrc_truncated == -ENOENT);
    }
    sys(NR_SCHED_SETAFFINITY, 0, sizeof both, (long)&both);
    CHECK(statfs_free("/mnt") == free0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A store through a mapping beside a growth by truncation (fsutil.h).
int test_store_beside_growth()
{
    CHECK(mount_image(17, "/images/blank.img") == 0);
    CHECK(store_beside_growth("/mnt/grown", 1 << 20, 3) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// The catalog and attributes trees grown a block at a time (their clump
// one block, four nodes to a page), each file's data taken between, so
// that their runs fill the header's eight and several overflow records;
// nothing is committed meanwhile.  The attributes tree grows a node at a
// time: the one commit at the end writes pages of it that straddled an
// older end of the file, whose later blocks only the extents tree places,
// while it holds that tree.
int test_tree_overflow()
{
    constexpr long NR_SYNC = 4036;
    CHECK(mount_image(18, "/images/trees.img") == 0);
    constexpr int files = 48;
    static unsigned char data[600];
    static char value[100];
    char path[32];
    for (int k = 0; k < files; k++) {
        memset(data, k + 1, sizeof data);
        snprintf(path, sizeof path, "/mnt/f-%d", k);
        CHECK(write_file(path, data, sizeof data) == (int)sizeof data);
        for (char name[] = "user.a"; name[5] < 'e'; name[5]++) {
            memset(value, name[5] + k, sizeof value);
            CHECK(sys(NR_SETXATTR, (long)path, (long)name, (long)value, sizeof value, 0) == 0);
        }
    }
    CHECK(sys(NR_SYNC) == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop2", "/mnt", "hfsplus", MS_RDONLY, nullptr) == 0);
    static char got[sizeof data + 2];
    for (int k = 0; k < files; k++) {
        snprintf(path, sizeof path, "/mnt/f-%d", k);
        CHECK(slurp(path, got, sizeof got) == (int)sizeof data);
        for (unsigned n = 0; n < sizeof data; n++)
            CHECK(got[n] == (char)(k + 1));
        for (char name[] = "user.a"; name[5] < 'e'; name[5]++) {
            CHECK(sys(NR_GETXATTR, (long)path, (long)name, (long)got, sizeof got) == (long)sizeof value);
            for (unsigned n = 0; n < sizeof value; n++)
                CHECK(got[n] == (char)(name[5] + k));
        }
    }
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Several processes writing, moving, deleting and listing at once.
int test_concurrent()
{
    CHECK(mount_image(14, "/images/load.img") == 0);
    CHECK(run_load("/mnt") == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop6", "/mnt", "hfsplus", MS_RDONLY, nullptr) == 0);
    for (int k = 0; k < LOAD_WORKERS; k++)
        CHECK(verify_load("/mnt", k) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// An ordinary user's writes to set-id programs through shared mappings
// (made before root set the bits too), file capabilities against changes
// of contents, and pins of a set-id program's page while another task
// holds it.
int test_setid()
{
    CHECK(mount_image(15, "/images/setid.img") == 0);
    const setid::fs_kind fs = {"/mnt/setid", false, false, true, true, true};
    static int (*const checks[])(const setid::fs_kind&) = {setid::written_through_mappings, setid::set_after_mapping,
                                                           setid::capability_dropped, setid::pin_cycles};
    CHECK(setid::run_checks(fs, checks) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Whole-disk runs on /dev/sda (a SATA disk or a USB stick); the host checks
// the image afterwards.  Each file the host must find is announced as
// "hfsplus-disk: file PATH SIZE SEED" (seed -1: empty content check only).

constexpr long NR_UTIMES = 4267, NR_FSYNC = 4118, NR_SYNC = 4036;

// A disk on a USB stick appears only after the stick's delayed scan.
int mount_disk()
{
    wait_for("/dev/sda");
    int err = mount("/dev/sda", "/mnt", "hfsplus", 0, nullptr);
    if (err)
        printf("hfsplus-disk: mount failed (%d)\n", err);
    return err;
}

void announce(const char* path, long size, int seed) { printf("hfsplus-disk: file %s %ld %d\n", path, size, seed); }

int set_attr(const char* path, const char* name, const char* value)
{
    return sys(NR_SETXATTR, (long)path, (long)name, (long)value, (long)strlen(value), 0);
}

// Extended attributes on files and a folder, some removed again (the last
// one of a file, and a security attribute), replaced, moved with their
// file, and gone with the entries they belonged to (unlinked, unlinked
// while open, removed folder).  What stays is announced as
// "hfsplus-disk: xattr PATH NAME VALUE" with NAME as stored (no "osx.").
int xattr_load(char* path)
{
    static const char* const files[] = {"kept", "cleared", "acl", "secure", "moving", "gone", "open"};
    CHECK(mkdir("/mnt/attrs") == 0 && mkdir("/mnt/attrs/folder") == 0 && mkdir("/mnt/attrs/gonedir") == 0);
    for (int k = 0; k < 7; k++) {
        snprintf(path, 64, "/mnt/attrs/%s", files[k]);
        CHECK(write_pattern(path, 100 + k, 60 + k) == 0);
        CHECK(set_attr(path, "user.first", "one") == 0);
    }
    CHECK(set_attr("/mnt/attrs/kept", "user.b", "beta") == 0);
    CHECK(set_attr("/mnt/attrs/kept", "user.b", "beta, again") == 0);
    CHECK(sys(NR_REMOVEXATTR, (long)"/mnt/attrs/cleared", (long)"user.first") == 0);
    CHECK(set_attr("/mnt/attrs/acl", "osx.com.apple.system.Security", "acl") == 0);
    CHECK(set_attr("/mnt/attrs/secure", "osx.com.apple.system.Security", "acl") == 0);
    CHECK(sys(NR_REMOVEXATTR, (long)"/mnt/attrs/secure", (long)"osx.com.apple.system.Security") == 0);
    CHECK(set_attr("/mnt/attrs/moving", "osx.mac", "moved along") == 0);
    CHECK(sys(NR_RENAME, (long)"/mnt/attrs/moving", (long)"/mnt/attrs/moved") == 0);
    CHECK(set_attr("/mnt/attrs/folder", "user.dir", "folder") == 0);
    CHECK(set_attr("/mnt/attrs/gone", "osx.mac", "mac") == 0 && sys(NR_UNLINK, (long)"/mnt/attrs/gone") == 0);
    CHECK(set_attr("/mnt/attrs/gonedir", "user.d", "d") == 0 && sys(NR_RMDIR, (long)"/mnt/attrs/gonedir") == 0);
    int fd = open("/mnt/attrs/open", O_RDONLY);
    CHECK(fd >= 0 && sys(NR_UNLINK, (long)"/mnt/attrs/open") == 0);
    static char value[16];
    CHECK(sys(NR_GETXATTR, (long)"/mnt/attrs/moved", (long)"osx.mac", (long)value, sizeof value) == 11);
    close(fd);
    return 0;
}

void announce_xattrs()
{
    static const char* const kept[][3] = {
        {"attrs/kept", "user.first", "one"},       {"attrs/kept", "user.b", "beta, again"},
        {"attrs/acl", "user.first", "one"},        {"attrs/acl", "com.apple.system.Security", "acl"},
        {"attrs/secure", "user.first", "one"},     {"attrs/moved", "user.first", "one"},
        {"attrs/moved", "mac", "moved along"},     {"attrs/folder", "user.dir", "folder"},
    };
    for (const auto& a : kept)
        printf("hfsplus-disk: xattr %s %s %s\n", a[0], a[1], a[2]);
    static const char* const files[][2] = {{"attrs/kept", "0"}, {"attrs/cleared", "1"}, {"attrs/acl", "2"},
                                           {"attrs/secure", "3"}, {"attrs/moved", "4"}};
    for (const auto& f : files)
        announce(f[0], 100 + (f[1][0] - '0'), 60 + (f[1][0] - '0'));
}

int remount_disk() { return umount("/mnt") ? -1 : mount_disk(); }

// Files cut inside a block and grown again (regrow_after_cut) and one
// written past its end from a faulting source (write_past_end_faulting),
// announced as "hfsplus-disk: head PATH SIZE SEED HEAD": HEAD bytes of the
// pattern, zeros up to SIZE.
int regrow_files()
{
    static const struct {
        const char* path;
        bool direct;
        regrow grow;
    } files[] = {
        {"/mnt/regrow-direct-write", true, regrow::write_past_end},
        {"/mnt/regrow-direct-truncate", true, regrow::truncate},
        {"/mnt/regrow-direct-across", true, regrow::write_across_cut},
        {"/mnt/regrow-remount-write", false, regrow::write_past_end},
        {"/mnt/regrow-remount-truncate", false, regrow::truncate},
        {"/mnt/regrow-remount-across", false, regrow::write_across_cut},
    };
    for (const auto& f : files) {
        CHECK(regrow_after_cut(f.path, f.direct, f.grow, 48, pattern_byte, remount_disk) == 0);
        printf("hfsplus-disk: head %s %ld 48 %ld\n", f.path + 5, REGROW_GROWN, regrow_head(f.grow));
    }
    CHECK(write_past_end_faulting("/mnt/faulted", 49, pattern_byte, remount_disk) == 0);
    printf("hfsplus-disk: head faulted %ld 49 %ld\n", FAULT_GROWN, FAULT_HEAD);
    return 0;
}

int disk_load()
{
    if (mount_disk())
        return 1;
    static const long sizes[] = {0, 1, 4095, 4096, 4097, 100000, 1 << 20};
    char path[400];
    mkdir("/mnt/docs");
    mkdir("/mnt/docs/sub");
    mkdir("/mnt/empty");
    for (int k = 0; k < 7; k++) {
        snprintf(path, sizeof path, "/mnt/docs/size-%ld", sizes[k]);
        CHECK(write_pattern(path, sizes[k], k) == 0);
    }
    // Appended in pieces, then cut shorter.
    CHECK(write_pattern("/mnt/docs/appended", 30000, 40) == 0);
    int fd = open("/mnt/docs/appended", O_WRONLY | O_APPEND);
    static unsigned char buf[4096];
    for (long pos = 30000; pos < 90000; pos += 3000) {
        for (int k = 0; k < 3000; k++)
            buf[k] = pattern_byte(pos + k, 40);
        CHECK(write(fd, buf, 3000) == 3000);
    }
    CHECK(sys(NR_FSYNC, fd) == 0);
    close(fd);
    CHECK(write_pattern("/mnt/docs/cut", 200000, 41) == 0);
    fd = open("/mnt/docs/cut", O_WRONLY);
    CHECK(sys(NR_FTRUNCATE, fd, 12345) == 0);
    close(fd);
    // Renamed across folders, and deleted.
    CHECK(write_pattern("/mnt/docs/moving", 5000, 42) == 0);
    CHECK(sys(NR_RENAME, (long)"/mnt/docs/moving", (long)"/mnt/docs/sub/moved") == 0);
    CHECK(write_pattern("/mnt/docs/gone", 8000, 43) == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/docs/gone") == 0);
    CHECK(mkdir("/mnt/docs/gonedir") == 0 && sys(NR_RMDIR, (long)"/mnt/docs/gonedir") == 0);
    // Long and Unicode names.
    snprintf(path, sizeof path, "/mnt/");
    memset(path + 5, 'L', 255);
    path[260] = 0;
    CHECK(write_pattern(path, 777, 44) == 0);
    CHECK(write_pattern("/mnt/docs/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xea\xb0\x81", 3333, 45) == 0);
    // A set modification time.
    long tv[4] = {1000000000, 0, 1200000000, 0};
    CHECK(write_pattern("/mnt/docs/dated", 10, 46) == 0);
    CHECK(sys(NR_UTIMES, (long)"/mnt/docs/dated", (long)tv) == 0);
    // Many entries in one folder: the catalog grows by several nodes.
    for (int k = 0; k < 300; k++) {
        snprintf(path, sizeof path, "/mnt/docs/sub/entry-%04d-with-a-longer-name", k);
        CHECK(write_pattern(path, k * 13, k) == 0);
    }
    for (int k = 0; k < 300; k += 3) {
        snprintf(path, sizeof path, "/mnt/docs/sub/entry-%04d-with-a-longer-name", k);
        CHECK(sys(NR_UNLINK, (long)path) == 0);
    }
    CHECK(xattr_load(path) == 0);
    // The rest of the space: the write that runs out keeps what it wrote.
    CHECK(regrow_files() == 0);
    int err = write_pattern("/mnt/full.bin", 64 << 20, 47);
    CHECK(err == -ENOSPC);
    stat64 st;
    CHECK(stat("/mnt/full.bin", &st) == 0 && file_has_pattern("/mnt/full.bin", st.st_size, 47));
    CHECK(truncate_growth_refused("/mnt", "/mnt/full.bin", 47) == 0);
    CHECK(sys(NR_SYNC) == 0);
    CHECK(umount("/mnt") == 0);

    for (int k = 0; k < 7; k++) {
        snprintf(path, sizeof path, "docs/size-%ld", sizes[k]);
        announce(path, sizes[k], k);
    }
    announce("docs/appended", 90000, 40);
    announce("docs/cut", 12345, 41);
    announce("docs/sub/moved", 5000, 42);
    announce("LONG", 777, 44);  // 255 times L: longer than one console line
    announce("docs/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xea\xb0\x81", 3333, 45);
    announce("docs/dated", 10, 46);
    for (int k = 0; k < 300; k++) {
        if (k % 3 == 0)
            continue;
        snprintf(path, sizeof path, "docs/sub/entry-%04d-with-a-longer-name", k);
        announce(path, k * 13, k);
    }
    announce("full.bin", (long)st.st_size, 47);
    announce_xattrs();
    printf("hfsplus-disk: done\n");
    return 0;
}

// Writes a pattern file of size bytes and fsyncs it.
bool write_synced(const char* path, long size, int seed)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    static unsigned char buf[4096];
    for (long pos = 0; pos < size; pos += 4096) {
        int len = size - pos < 4096 ? (int)(size - pos) : 4096;
        for (int k = 0; k < len; k++)
            buf[k] = pattern_byte(pos + k, seed);
        if (write(fd, buf, len) != len) {
            close(fd);
            return false;
        }
    }
    bool ok = sys(NR_FSYNC, fd) == 0;
    return close(fd) == 0 && ok;
}

// Files written and fsync'd one after another until the disk loses power;
// after each, /live is replaced by the usual idiom (a fsync'd temporary
// file renamed over it, the folder fsync'd), announced before and after.
int disk_cut()
{
    if (mount_disk())
        return 1;
    int root = open("/mnt", O_RDONLY);
    if (root < 0)
        return 5;
    char path[64];
    for (int n = 0;; n++) {
        snprintf(path, sizeof path, "/mnt/cut-%d", n);
        if (!write_synced(path, 20000 + n * 997L, n % 251))
            return 2;
        printf("hfsplus-disk: synced cut-%d\n", n);
        long size = (n * 7919L) % 30000;
        printf("hfsplus-disk: replacing live %d %ld\n", n, size);
        sys(NR_IOCTL, 1, 0x5409 /* TCSBRK: drain only */, 1);
        if (!write_synced("/mnt/live.tmp", size, (n + 100) % 251) ||
            sys(NR_RENAME, (long)"/mnt/live.tmp", (long)"/mnt/live") || sys(NR_FSYNC, root))
            return 3;
        printf("hfsplus-disk: replaced live %d\n", n);
    }
}

// Two files grown in turn a block at a time, so that their runs alternate
// and fill overflow records, fsync'd, then cut back to nothing, round
// after round, on CPU 1 until the power goes.
int truncate_in_turn(void*)
{
    unsigned long cpu1 = 2;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof cpu1, (long)&cpu1);
    static unsigned char buf[4096];
    for (int k = 0; k < 4096; k++)
        buf[k] = pattern_byte(k, 7);
    for (;;) {
        int a = open("/mnt/ta", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int b = open("/mnt/tb", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (a < 0 || b < 0)
            return 1;
        for (int n = 0; n < 384; n++)
            if (write(a, buf, 4096) != 4096 || write(b, buf, 4096) != 4096)
                return 2;
        if (sys(NR_FSYNC, a) || sys(NR_FSYNC, b))
            return 3;
        static const long sizes[] = {1000000, 0};
        for (long size : sizes) {
            sys(NR_FTRUNCATE, a, size);
            sys(NR_FTRUNCATE, b, size);
        }
        close(a);
        close(b);
    }
}

// disk-cut's synced files on CPU 0, each fsync a commit, while CPU 1 cuts
// files back (truncate_in_turn): a commit writes no record naming blocks
// it frees.
int disk_truncate_race()
{
    if (mount_disk())
        return 1;
    unsigned long cpu0 = 1;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof cpu0, (long)&cpu0);
    static uthread::thread t;
    if (uthread::spawn(&t, truncate_in_turn, nullptr) <= 0)
        return 4;
    char path[64];
    for (int n = 0;; n++) {
        snprintf(path, sizeof path, "/mnt/cut-%d", n);
        if (!write_synced(path, 20000 + n * 997L, n % 251))
            return 2;
        printf("hfsplus-disk: synced cut-%d\n", n);
    }
}

// After the cut: the volume mounts (read-only, as it was not unmounted) and
// every synced file reads back whole.
int disk_after_cut()
{
    if (mount_disk())
        return 1;
    char path[64];
    int whole = 0;
    for (int n = 0;; n++) {
        snprintf(path, sizeof path, "/mnt/cut-%d", n);
        if (!file_has_pattern(path, 20000 + n * 997, n % 251))
            break;
        whole++;
    }
    printf("hfsplus-disk: %d whole files after the cut\n", whole);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// Three ordinary users on the two CPUs, each in a folder of its own:
// files written and fsync'd (announced "synced u<k>/w-<n>" once fsync
// returned, never touched again), and meanwhile files made, renamed and
// removed, folders made and removed, the folder fsync'd and the volume
// synced, so that commits race with every kind of change.  `rounds` < 0
// runs until the disk loses power.
constexpr int RACE_USERS = 3;

long race_size(int k, int n) { return (n * 1531L + k * 977L) % 20000 + 1000; }
int race_seed(int k, int n) { return (k * 50 + n) % 251; }

int race_worker(int k, int rounds)
{
    constexpr long NR_SETGROUPS = 4081, NR_SETRESUID = 4185, NR_SETRESGID = 4190, NR_SCHED_SETAFFINITY = 4239;
    unsigned long cpus = 1UL << (k % 2);
    sys(NR_SCHED_SETAFFINITY, 0, sizeof cpus, (long)&cpus);
    unsigned id = 1000 + (unsigned)k;
    CHECK(sys(NR_SETGROUPS, 0, 0) == 0 && sys(NR_SETRESGID, id, id, id) == 0 && sys(NR_SETRESUID, id, id, id) == 0);
    char dir[32], path[64], to[64];
    snprintf(dir, sizeof dir, "/mnt/u%d", k);
    int dfd = open(dir, O_RDONLY);
    CHECK(dfd >= 0);
    for (int n = 0; rounds < 0 || n < rounds; n++) {
        snprintf(path, sizeof path, "%s/w-%d", dir, n);
        CHECK(write_synced(path, race_size(k, n), race_seed(k, n)));
        printf("hfsplus-disk: synced u%d/w-%d\n", k, n);
        snprintf(path, sizeof path, "%s/tmp-%d", dir, n);
        CHECK(write_pattern(path, 3000 + n * 37 % 5000, n) == 0);
        snprintf(to, sizeof to, "%s/moved-%d with a longer name", dir, n);
        CHECK(sys(NR_RENAME, (long)path, (long)to) == 0);
        if (n % 2) {
            snprintf(path, sizeof path, "%s/moved-%d with a longer name", dir, n - 1);
            CHECK(sys(NR_UNLINK, (long)path) == 0);
        }
        snprintf(path, sizeof path, "%s/dir-%d", dir, n);
        CHECK(mkdir(path) == 0);
        if (n % 3 == 2) {
            snprintf(path, sizeof path, "%s/dir-%d", dir, n - 1);
            CHECK(sys(NR_RMDIR, (long)path) == 0);
        }
        if (n % 4 == k)
            CHECK(sys(NR_FSYNC, dfd) == 0);
        if (k == 2 && n % 5 == 4)
            CHECK(sys(NR_SYNC) == 0);
    }
    close(dfd);
    return 0;
}

// The users' files as the load left them: every file announced as synced
// (or all of the bounded run's) whole.
int race_verify(int rounds)
{
    for (int k = 0; k < RACE_USERS; k++) {
        int whole = 0;
        char path[64];
        for (int n = 0; rounds < 0 || n < rounds; n++) {
            snprintf(path, sizeof path, "/mnt/u%d/w-%d", k, n);
            stat64 st;
            if (stat(path, &st))
                break;
            if (file_has_pattern(path, race_size(k, n), race_seed(k, n))) {
                printf("hfsplus-disk: whole u%d/w-%d\n", k, n);
                whole++;
            }
        }
        CHECK(rounds < 0 || whole == rounds);
    }
    return 0;
}

// One process makes, writes, closes and unlinks a file over and over on
// one CPU while another opens it by name and writes to it on the other: an
// open that found the file before an unlink that saw it closed leaves a
// file without a name whose blocks must come back at its last close.
int open_unlink_race(int k, int rounds)
{
    constexpr long NR_SCHED_SETAFFINITY = 4239;
    unsigned long cpus = 1UL << k;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof cpus, (long)&cpus);
    static char block[8192];
    memset(block, 'o', sizeof block);
    for (int n = 0; n < rounds; n++) {
        if (k == 0) {
            CHECK(write_file("/mnt/ou/f", block, 100) == 100);
            int err = sys(NR_UNLINK, (long)"/mnt/ou/f");
            CHECK(err == 0 || err == -ENOENT);
        } else {
            int fd = open("/mnt/ou/f", O_WRONLY);
            if (fd >= 0) {
                CHECK(write(fd, block, sizeof block) == (long)sizeof block);
                close(fd);
            }
        }
    }
    return 0;
}

int disk_race(int rounds)
{
    constexpr long NR_CHOWN = 4202;
    if (mount_disk())
        return 1;
    pid_t pids_pair[2];
    char dir[32];
    for (int k = 0; k < RACE_USERS; k++) {
        snprintf(dir, sizeof dir, "/mnt/u%d", k);
        CHECK(mkdir(dir) == 0 && sys(NR_CHOWN, (long)dir, 1000 + k, 1000 + k) == 0);
    }
    CHECK(mkdir("/mnt/ou") == 0);
    CHECK(sys(NR_SYNC) == 0);
    // The open-unlink pair runs first (its leaks are what the host's check
    // finds), in the bounded run only.
    for (int k = 0; rounds >= 0 && k < 2; k++) {
        pid_t pid = fork();
        if (!pid)
            exit(open_unlink_race(k, 2000));
        pids_pair[k] = pid;
    }
    // A writer that spins for good (a page left mapped to a freed block)
    // shows as the pair not ending.
    for (int k = 0, waited = 0; rounds >= 0 && k < 2;) {
        int status = -1;
        int got = waitpid(pids_pair[k], &status, WNOHANG);
        if (got == pids_pair[k]) {
            CHECK(status == 0);
            k++;
            continue;
        }
        CHECK(got == 0);
        if (++waited > 1200) {
            printf("hfsplus-disk: the open-unlink pair did not end in 2 minutes\n");
            return 1;
        }
        long ts[2] = {0, 100 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
    }
    pid_t pids[RACE_USERS];
    for (int k = 0; k < RACE_USERS; k++) {
        pids[k] = fork();
        if (!pids[k])
            exit(race_worker(k, rounds));
    }
    for (int k = 0; k < RACE_USERS; k++) {
        int status = -1;
        CHECK(waitpid(pids[k], &status, 0) == pids[k] && status == 0);
    }
    CHECK(umount("/mnt") == 0);
    CHECK(mount_disk() == 0);
    CHECK(race_verify(rounds) == 0);
    CHECK(umount("/mnt") == 0);
    printf("hfsplus-disk: race done\n");
    return 0;
}

int disk_race_after_cut()
{
    if (mount_disk())
        return 1;
    CHECK(race_verify(-1) == 0);
    CHECK(umount("/mnt") == 0);
    printf("hfsplus-disk: race checked\n");
    return 0;
}

// The ISO image on the CD-ROM drive: sessions are tracks of the disc's
// table of contents, and only data tracks hold a volume.
int cdrom()
{
    CHECK(wait_for("/dev/sr0") == 0);
    CHECK(mount("/dev/sr0", "/mnt", "hfsplus", MS_RDONLY, "session=5") == -EINVAL);
    CHECK(mount("/dev/sr0", "/mnt", "hfsplus", MS_RDONLY, "session=1") == 0);
    CHECK(proc_mounts_has(",session=1"));
    CHECK(file_is("/mnt/a.txt", "hello\n"));
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sr0", "/mnt", "hfsplus", MS_RDONLY, nullptr) == 0);
    CHECK(file_has_pattern("/mnt/dir/big.bin", 100000, 7));
    CHECK(umount("/mnt") == 0);
    printf("hfsplus-cdrom: ok\n");
    return 0;
}

// A volume in a file on an ext4 disk, through a loop device: what is
// written reads back after both filesystems were unmounted and mounted
// again.
int copy_file(const char* from, const char* to)
{
    int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char buf[8192];
    long n = -1;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, n) != n) {
            n = -1;
            break;
        }
    int err = n == 0 && sys(NR_FSYNC, out) == 0 ? 0 : -1;
    close(in);
    close(out);
    return err;
}

// Frees the loop device, whose file keeps the disk's mount busy.
int detach(const char* dev)
{
    int fd = open(dev, O_RDWR);
    int err = fd < 0 ? -1 : (int)sys(NR_IOCTL, fd, LOOP_CLR_FD, 0);
    close(fd);
    return err;
}

int ext4_loop()
{
    CHECK(wait_for("/dev/sda") == 0);
    CHECK(mkdir("/ext") == 0);
    CHECK(mount("/dev/sda", "/ext", "ext4") == 0);
    CHECK(copy_file("/images/blank.img", "/ext/volume.img") == 0);
    CHECK(mount_image(0, "/ext/volume.img") == 0);
    CHECK(mkdir("/mnt/d") == 0);
    CHECK(write_pattern("/mnt/d/big", 300000, 5) == 0);
    CHECK(write_pattern("/mnt/small", 100, 6) == 0);
    CHECK(sys(NR_RENAME, (long)"/mnt/small", (long)"/mnt/d/moved") == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(detach("/dev/loop0") == 0);
    CHECK(umount("/ext") == 0);

    CHECK(mount("/dev/sda", "/ext", "ext4") == 0);
    CHECK(mount_image(1, "/ext/volume.img") == 0);
    CHECK(file_has_pattern("/mnt/d/big", 300000, 5));
    CHECK(file_has_pattern("/mnt/d/moved", 100, 6));
    CHECK(umount("/mnt") == 0);
    CHECK(detach("/dev/loop1") == 0);
    CHECK(umount("/ext") == 0);
    printf("hfsplus-ext4-loop: ok\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mount("proc", "/proc", "proc")) {
        printf("hfsplus: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "disk"))
            return disk_load();
        if (!strcmp(argv[k], "disk-cut"))
            return disk_cut();
        if (!strcmp(argv[k], "disk-truncate-race"))
            return disk_truncate_race();
        if (!strcmp(argv[k], "disk-after-cut"))
            return disk_after_cut();
        if (!strcmp(argv[k], "disk-race"))
            return disk_race(30);
        if (!strcmp(argv[k], "disk-race-cut"))
            return disk_race(-1);
        if (!strcmp(argv[k], "disk-race-after-cut"))
            return disk_race_after_cut();
        if (!strcmp(argv[k], "cdrom"))
            return cdrom();
        if (!strcmp(argv[k], "ext4-loop"))
            return ext4_loop();
    }
    static const test_case cases[] = {
        {"read_tree", test_read_tree},   {"partition_map", test_partition_map},
        {"wrapper", test_wrapper},       {"refusals", test_refusals},
        {"states", test_states},         {"names", test_names},
        {"namespace", test_namespace},   {"xattrs", test_xattrs},
        {"full", test_full},             {"full_reuse", test_full_reuse},
        {"rsrc_growth_beside_unlink", test_rsrc_growth_beside_unlink},
        {"store_beside_growth", test_store_beside_growth},
        {"header_and_listing", test_header_and_listing},
        {"tree_overflow", test_tree_overflow},
        {"concurrent", test_concurrent}, {"setid", test_setid},
    };
    return run_cases("hfsplus", cases);
}
