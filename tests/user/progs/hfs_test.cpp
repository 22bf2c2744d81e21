// HFS volumes made on the host (hformat and hcopy of hfsutils, genisoimage)
// on loop devices: read back as the tools wrote them, partition maps and
// damaged or unusual master directory blocks handled, and a blank volume
// written through every namespace change and its Finder attributes.  Run
// as /init; each case runs in a child.  With "disk" (or "disk-cut" and
// "disk-after-cut") on the command line it runs on /dev/sda instead, for
// the host to check with hfsutils; with "cdrom", on the CD-ROM drive.
#include "../rt/fsutil.h"

namespace {

using namespace fsutil;

constexpr long NR_UNLINK = 4010, NR_CHMOD = 4015, NR_RENAME = 4038, NR_RMDIR = 4040,
               NR_FTRUNCATE = 4093, NR_FSYNC = 4118,
               NR_CHOWN = 4202, NR_SETXATTR = 4224, NR_GETXATTR = 4227,
               NR_LISTXATTR = 4230, NR_SYNC = 4036;
constexpr int EINVAL = 22, EROFS = 30, ERANGE = 34, ENODATA = 61, ENOTEMPTY = 93,
              EOPNOTSUPP = 122;
constexpr long MS_RDONLY = 1, MS_REMOUNT = 32;
constexpr int O_APPEND = 0x8;

int mount_image(int n, const char* image, long flags = 0, const char* data = nullptr)
{
    return fsutil::mount_image("hfs", n, image, flags, data);
}

int test_read_hfsutils()
{
    CHECK(mount_image(0, "/images/filled.img", MS_RDONLY) == 0);
    CHECK(file_is("/mnt/a.txt", "hello\n"));
    CHECK(file_has_pattern("/mnt/dir/big.bin", 100000, 3));
    CHECK(file_is("/mnt/dir/sub/leaf", "leaf\n"));
    static char buf[256];
    CHECK(list_names("/mnt", buf, sizeof buf) == 3 && !strcmp(buf, "a.txt/dir/Slash:Name"));
    CHECK(file_is("/mnt/SLASH:NAME", "slash\n"));
    CHECK(sys(NR_GETXATTR, (long)"/mnt/a.txt", (long)"hfs.type", (long)buf, 4) == 4 && !memcmp(buf, "TEXT", 4));
    CHECK(sys(NR_GETXATTR, (long)"/mnt/a.txt", (long)"hfs.creator", 0, 0) == 4);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/a.txt", (long)"hfs.type", (long)buf, 2) == -ERANGE);
    CHECK(sys(NR_LISTXATTR, (long)"/mnt/a.txt", (long)buf, sizeof buf) == 21 && !strcmp(buf, "hfs.type") &&
          !strcmp(buf + 9, "hfs.creator"));
    stat64 st;
    CHECK(stat("/mnt/a.txt", &st) == 0 && (st.st_mode & 0777) == 0644);
    CHECK(stat("/mnt/dir", &st) == 0 && (st.st_mode & 0777) == 0755 && st.st_size == 4);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_read_iso()
{
    CHECK(mount_image(1, "/images/genisoimage.iso") == 0);
    CHECK(file_is("/mnt/b.txt", "hi\n"));
    CHECK(write_file("/mnt/new", "x", 1) == -EROFS);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_partitions()
{
    // An old-form map with two HFS entries: the first, or the second with part=1.
    CHECK(mount_image(2, "/images/oldmap.img", MS_RDONLY) == 0);
    CHECK(file_is("/mnt/which", "first\n"));
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop2", "/mnt", "hfs", MS_RDONLY, "part=1") == 0);
    CHECK(file_is("/mnt/which", "second\n"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_states()
{
    CHECK(mount_image(3, "/images/unclean.img") == 0);
    CHECK(write_file("/mnt/x", "x", 1) == -EROFS);
    CHECK(mount("/dev/loop3", "/mnt", nullptr, MS_REMOUNT, nullptr) == 0);
    CHECK(write_file("/mnt/x", "x", 1) == -EROFS);
    CHECK(umount("/mnt") == 0);
    // No alternate copy: writable, with warnings.
    CHECK(mount_image(4, "/images/noalt.img") == 0);
    CHECK(mkdir("/mnt/grow") == 0);
    char path[64];
    for (int k = 0; k < 120; k++) {
        snprintf(path, sizeof path, "/mnt/grow/entry-number-%03d", k);
        CHECK(write_file(path, "g", 1) == 1);
    }
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop4", "/mnt", "hfs", MS_RDONLY, nullptr) == 0);
    CHECK(file_is("/mnt/grow/entry-number-119", "g"));
    CHECK(umount("/mnt") == 0);
    // Options.
    CHECK(mount_image(5, "/images/opts.img", 0, "type=abc") == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", "hfs", 0, "codepage=cp437,codepage=cp437") == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", "hfs", 0, "nosuchoption") == -EINVAL);
    CHECK(mount("/dev/loop5", "/mnt", "hfs", 0, "type=ABCD,creator=WXYZ,codepage=cp437,quiet") == 0);
    CHECK(proc_mounts_has(",creator=WXYZ,type=ABCD,uid=0,gid=0,codepage=cp437,iocharset=utf8,quiet"));
    CHECK(write_file("/mnt/coded", "x", 1) == 1);
    static char buf[8];
    CHECK(sys(NR_GETXATTR, (long)"/mnt/coded", (long)"hfs.type", (long)buf, 4) == 4 && !memcmp(buf, "ABCD", 4));
    // Read-only and back: the volume is left clean each time it goes
    // read-only, so it may be written again now and after the unmount.
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    CHECK(write_file("/mnt/later", "l", 1) == -EROFS);
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT, nullptr) == 0);
    CHECK(write_file("/mnt/later", "l", 1) == 1);
    CHECK(mount("/dev/loop5", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop5", "/mnt", "hfs", 0, nullptr) == 0);
    CHECK(write_file("/mnt/last", "l", 1) == 1 && file_is("/mnt/later", "l"));
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_namespace()
{
    // Files get execute bits, so that the walk to a resource fork may
    // search them.
    CHECK(mount_image(6, "/images/blank.img", 0, "file_umask=022") == 0);
    CHECK(mkdir("/mnt/d1") == 0 && mkdir("/mnt/d2") == 0);
    CHECK(write_pattern("/mnt/d1/f", 50000, 1) == 0);
    CHECK(sys(NR_RENAME, (long)"/mnt/d1/f", (long)"/mnt/d2/g") == 0);
    CHECK(file_has_pattern("/mnt/d2/g", 50000, 1));
    CHECK(sys(NR_RMDIR, (long)"/mnt/d2") == -ENOTEMPTY);
    CHECK(sys(NR_RENAME, (long)"/mnt/d1", (long)"/mnt/d2") == -ENOTEMPTY);
    CHECK(sys(NR_RMDIR, (long)"/mnt/d1") == 0);
    // Appends and truncation.
    int fd = open("/mnt/d2/g", O_WRONLY | O_APPEND);
    static unsigned char buf[4096];
    for (int k = 0; k < 1000; k++)
        buf[k] = pattern_byte(50000 + k, 1);
    CHECK(write(fd, buf, 1000) == 1000);
    CHECK(sys(NR_FTRUNCATE, fd, 20000) == 0);
    close(fd);
    CHECK(file_has_pattern("/mnt/d2/g", 20000, 1));
    CHECK(write_mapped("/mnt/d2/mapped", 10000, 11) == 0);
    // Renamed over another file, which goes.
    CHECK(write_file("/mnt/d2/old", "old", 3) == 3 && write_file("/mnt/new", "new", 3) == 3);
    CHECK(sys(NR_RENAME, (long)"/mnt/new", (long)"/mnt/d2/old") == 0);
    stat64 gone;
    CHECK(file_is("/mnt/d2/old", "new") && stat("/mnt/new", &gone) < 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/d2/old") == 0);
    // Names: case-insensitive, cut at 31 bytes, colons as slashes.
    CHECK(write_file("/mnt/ReadMe", "1", 1) == 1);
    CHECK(file_is("/mnt/README", "1"));
    CHECK(write_file("/mnt/a-name-that-is-longer-than-thirty-one-bytes", "L", 1) == 1);
    CHECK(file_is("/mnt/a-name-that-is-longer-than-thirty-one-bytes-too", "L"));
    CHECK(write_file("/mnt/x:y", "c", 1) == 1);
    static char names[256];
    CHECK(list_names("/mnt", names, sizeof names) == 4);
    CHECK(!strcmp(names, "a-name-that-is-longer-than-thir/d2/ReadMe/x:y"));
    // Listing one entry at a time while an entry already listed goes.
    int dfd = open("/mnt", O_RDONLY);
    static char dents[64];
    int seen = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, dfd, (long)dents, sizeof dents);
        CHECK(n >= 0);
        if (!n)
            break;
        for (int off = 0; off < n; off += *(unsigned short*)(dents + off + 16)) {
            seen++;
            if (!strcmp(dents + off + 19, "ReadMe"))
                CHECK(sys(NR_UNLINK, (long)"/mnt/a-name-that-is-longer-than-thir") == 0);
        }
    }
    close(dfd);
    CHECK(seen == 6);
    // Modes: only the write permission switches, owners stay.
    stat64 st;
    CHECK(stat("/mnt/ReadMe", &st) == 0 && (st.st_mode & 0777) == 0755);
    CHECK(sys(NR_CHMOD, (long)"/mnt/ReadMe", 0444) == 0);
    CHECK(stat("/mnt/ReadMe", &st) == 0 && (st.st_mode & 0777) == 0555);
    CHECK(sys(NR_CHMOD, (long)"/mnt/ReadMe", 0600) == 0);
    CHECK(stat("/mnt/ReadMe", &st) == 0 && (st.st_mode & 0777) == 0755);
    CHECK(sys(NR_CHOWN, (long)"/mnt/ReadMe", 1000, 1000) == 0);
    CHECK(stat("/mnt/ReadMe", &st) == 0 && st.st_uid == 0);
    // Finder attributes.
    CHECK(sys(NR_SETXATTR, (long)"/mnt/ReadMe", (long)"hfs.creator", (long)"dRlm", 4, 0) == 0);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/ReadMe", (long)"hfs.creator", (long)buf, 4) == 4 && !memcmp(buf, "dRlm", 4));
    CHECK(sys(NR_SETXATTR, (long)"/mnt/ReadMe", (long)"hfs.creator", (long)"abc", 3, 0) == -ERANGE);
    CHECK(sys(NR_SETXATTR, (long)"/mnt/ReadMe", (long)"user.x", (long)"abcd", 4, 0) == -EOPNOTSUPP);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/ReadMe", (long)"user.x", (long)buf, 4) == -ENODATA);
    CHECK(sys(NR_GETXATTR, (long)"/mnt/d2", (long)"hfs.type", (long)buf, 4) == -EOPNOTSUPP);
    // The resource fork.
    CHECK(write_file("/mnt/d2/g/rsrc", "fork", 4) == 4);
    CHECK(file_is("/mnt/d2/g/rsrc", "fork"));
    stat64 st2;
    CHECK(stat("/mnt/d2/g", &st) == 0 && stat("/mnt/d2/g/rsrc", &st2) == 0 && st.st_ino == st2.st_ino);
    CHECK(stat("/mnt/d2/g/rsrc/rsrc", &st2) != 0);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop6", "/mnt", "hfs", MS_RDONLY, "file_umask=022") == 0);
    CHECK(file_has_pattern("/mnt/d2/g", 20000, 1));
    CHECK(file_has_pattern("/mnt/d2/mapped", 10000, 11));
    CHECK(file_is("/mnt/d2/g/rsrc", "fork"));
    CHECK(list_names("/mnt", names, sizeof names) == 3 && !strcmp(names, "d2/ReadMe/x:y"));
    CHECK(umount("/mnt") == 0);
    // Owners and modes come from the options: umask sets both masks, and
    // dir_umask then the folders' own.
    CHECK(mount("/dev/loop6", "/mnt", "hfs", MS_RDONLY, "uid=5,gid=6,umask=027,dir_umask=077") == 0);
    CHECK(proc_mounts_has(",uid=5,gid=6,file_umask=27,dir_umask=77"));
    CHECK(stat("/mnt/ReadMe", &st) == 0 && (st.st_mode & 0777) == 0750 && st.st_uid == 5 && st.st_gid == 6);
    CHECK(stat("/mnt/d2", &st) == 0 && (st.st_mode & 0777) == 0700 && st.st_uid == 5 && st.st_gid == 6);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_full()
{
    CHECK(mount_image(7, "/images/small.img") == 0);
    long free0 = statfs_free("/mnt");
    CHECK(free0 > 0);
    CHECK(write_pattern("/mnt/fill", 4 << 20, 9) == -ENOSPC);
    stat64 st;
    CHECK(stat("/mnt/fill", &st) == 0 && st.st_size > 0 && file_has_pattern("/mnt/fill", st.st_size, 9));
    CHECK(truncate_growth_refused("/mnt", "/mnt/fill", 9) == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    CHECK(statfs_free("/mnt") == free0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// The attributes of the master directory block in the image.
int mdb_attributes(const char* image)
{
    constexpr long NR_PREAD64 = 4200;
    unsigned char attrib[2];
    int fd = open(image, O_RDONLY);
    int n = fd >= 0 ? sys(NR_PREAD64, fd, (long)attrib, 2, 0, 1024 + 10, 0) : -1;
    close(fd);
    return n == 2 ? attrib[0] << 8 | attrib[1] : -1;
}

// The blocks of a file deleted on a full volume serve at once what needs
// them, with no sync between (they come back only with a commit, which
// leaves the volume marked in use): files and folders made until the
// catalog grows, a rename, a direct write and a buffered one; all there
// after a remount.
int test_full_reuse()
{
    constexpr long NR_PWRITE64 = 4201, NR_SYNC = 4036, NR_RENAME = 4038;
    constexpr int O_DIRECT = 0x8000;
    CHECK(mount_image(8, "/images/full.img") == 0);
    CHECK(write_pattern("/mnt/fill", 4 << 20, 9) == -ENOSPC);
    char path[64];
    for (int k = 0; k < 200; k++) {
        snprintf(path, sizeof path, "/mnt/pad-%d", k);
        if (write_file(path, "x", 1) != 1)
            break;
    }
    CHECK(sys(NR_SYNC) == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    constexpr int made = 200;
    for (int k = 0; k < made; k++) {
        snprintf(path, sizeof path, "/mnt/%s %04d of a long name", k % 10 ? "file" : "folder", k);
        int err = k % 10 ? write_file(path, "y", 1) : mkdir(path);
        if (k % 10 && err == 1)
            err = 0;
        if (err)
            printf("hfs: making %s gave %d\n", path, err);
        CHECK(err == 0);
    }
    CHECK(sys(NR_RENAME, (long)"/mnt/pad-0", (long)"/mnt/pad-0 renamed, now longer") == 0);
    alignas(4096) static unsigned char block[16384];
    memset(block, 0x5a, sizeof block);
    int fd = open("/mnt/direct", O_RDWR | O_CREAT | O_DIRECT, 0644);
    CHECK(fd >= 0);
    CHECK(sys(NR_PWRITE64, fd, (long)block, sizeof block, 0, 0, 0) == (long)sizeof block);
    close(fd);
    CHECK(write_pattern("/mnt/after", 200000, 10) == 0);
    CHECK((mdb_attributes("/images/full.img") & 0x900) == 0x800);
    CHECK(umount("/mnt") == 0);
    int err = mount("/dev/loop0", "/mnt", "hfs", MS_RDONLY, nullptr);
    if (err)
        printf("hfs: the remount gave %d\n", err);
    CHECK(err == 0);
    stat64 st;
    for (int k = 0; k < made; k += 7) {
        snprintf(path, sizeof path, "/mnt/%s %04d of a long name", k % 10 ? "file" : "folder", k);
        CHECK(stat(path, &st) == 0);
    }
    CHECK(file_has_pattern("/mnt/after", 200000, 10));
    CHECK(stat("/mnt/direct", &st) == 0 && st.st_size == (long)sizeof block);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A store through a mapping beside a growth by truncation (fsutil.h).
int test_store_beside_growth()
{
    CHECK(mount_image(9, "/images/blank.img") == 0);
    CHECK(store_beside_growth("/mnt/grown", 1 << 20, 3) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// The catalog grown in many runs, each file's data taken right after the
// last, so that its fork's three runs and more than one overflow record
// hold it, and nothing committed meanwhile: the one commit at the end
// writes nodes of every run, those of the pages that straddled an older
// end too, while it holds the extents tree.
int test_catalog_overflow()
{
    CHECK(mount_image(10, "/images/catalog.img") == 0);
    constexpr int files = 300;
    static unsigned char data[600];
    char path[32];
    for (int k = 0; k < files; k++) {
        memset(data, k & 0xff, sizeof data);
        snprintf(path, sizeof path, "/mnt/cat-%d", k);
        CHECK(write_file(path, data, sizeof data) == (int)sizeof data);
    }
    CHECK(sys(NR_SYNC) == 0);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop2", "/mnt", "hfs", MS_RDONLY, nullptr) == 0);
    static char got[sizeof data + 2];
    for (int k = 0; k < files; k++) {
        snprintf(path, sizeof path, "/mnt/cat-%d", k);
        CHECK(slurp(path, got, sizeof got) == (int)sizeof data);
        for (unsigned n = 0; n < sizeof data; n++)
            CHECK(got[n] == (char)k);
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
    CHECK(mount("/dev/loop6", "/mnt", "hfs", MS_RDONLY, nullptr) == 0);
    for (int k = 0; k < LOAD_WORKERS; k++)
        CHECK(verify_load("/mnt", k) == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// A file written, closed and renamed while the other CPU syncs: a write of
// its inode between the catalog's move and the key's change must not
// lose the size it wrote.
int test_rename_while_synced()
{
    CHECK(mount_image(15, "/images/load.img") == 0);
    constexpr int rounds = 400;
    pid_t syncer = fork();
    if (syncer == 0)
        for (;;)
            sys(NR_SYNC);
    CHECK(syncer > 0);
    static unsigned char data[4096];
    memset(data, 0x6b, sizeof data);
    char path[48];
    for (int k = 0; k < rounds; k++) {
        int len = 1 + (k * 37) % 4000;
        CHECK(write_file("/mnt/rn-new", data, len) == len);
        snprintf(path, sizeof path, "/mnt/rn-%d", k);
        CHECK(sys(NR_RENAME, (long)"/mnt/rn-new", (long)path) == 0);
    }
    kill(syncer, 9);
    int status = -1;
    CHECK(waitpid(syncer, &status, 0) == syncer);
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/loop7", "/mnt", "hfs", MS_RDONLY, nullptr) == 0);
    int lost = 0;
    for (int k = 0; k < rounds; k++) {
        snprintf(path, sizeof path, "/mnt/rn-%d", k);
        stat64 st;
        CHECK(stat(path, &st) == 0);
        if (st.st_size != 1 + (k * 37) % 4000) {
            if (!lost)
                printf("hfs: %s has %lld bytes after the remount, not %d\n", path, (long long)st.st_size,
                       1 + (k * 37) % 4000);
            lost++;
        }
    }
    if (lost)
        printf("hfs: %d of %d renamed files lost their size\n", lost, rounds);
    CHECK(lost == 0);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Whole-disk runs on /dev/sda; the host reads the image with hfsutils.

int mount_disk()
{
    wait_for("/dev/sda");
    int err = mount("/dev/sda", "/mnt", "hfs", 0, nullptr);
    if (err)
        printf("hfs-disk: mount failed (%d)\n", err);
    return err;
}

void announce(const char* path, long size, int seed) { printf("hfs-disk: file %s %ld %d\n", path, size, seed); }

int remount_disk() { return umount("/mnt") ? -1 : mount_disk(); }

// Files cut inside a block and grown again (regrow_after_cut) and one
// written past its end from a faulting source (write_past_end_faulting),
// announced as "hfs-disk: head PATH SIZE SEED HEAD": HEAD bytes of the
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
        printf("hfs-disk: head %s %ld 48 %ld\n", f.path + 5, REGROW_GROWN, regrow_head(f.grow));
    }
    CHECK(write_past_end_faulting("/mnt/faulted", 49, pattern_byte, remount_disk) == 0);
    printf("hfs-disk: head faulted %ld 49 %ld\n", FAULT_GROWN, FAULT_HEAD);
    return 0;
}

int disk_load()
{
    if (mount_disk())
        return 1;
    static const long sizes[] = {0, 1, 511, 512, 513, 100000, 1 << 20};
    char path[128];
    CHECK(mkdir("/mnt/docs") == 0 && mkdir("/mnt/docs/sub") == 0);
    for (int k = 0; k < 7; k++) {
        snprintf(path, sizeof path, "/mnt/docs/size-%ld", sizes[k]);
        CHECK(write_pattern(path, sizes[k], k) == 0);
    }
    CHECK(write_pattern("/mnt/docs/appended", 30000, 40) == 0);
    int fd = open("/mnt/docs/appended", O_WRONLY | O_APPEND);
    static unsigned char buf[4096];
    for (long pos = 30000; pos < 90000; pos += 3000) {
        for (int k = 0; k < 3000; k++)
            buf[k] = pattern_byte(pos + k, 40);
        CHECK(write(fd, buf, 3000) == 3000);
    }
    close(fd);
    CHECK(write_pattern("/mnt/docs/cut", 200000, 41) == 0);
    fd = open("/mnt/docs/cut", O_WRONLY);
    CHECK(sys(NR_FTRUNCATE, fd, 12345) == 0);
    close(fd);
    CHECK(write_pattern("/mnt/docs/moving", 5000, 42) == 0);
    CHECK(sys(NR_RENAME, (long)"/mnt/docs/moving", (long)"/mnt/docs/sub/moved") == 0);
    CHECK(write_pattern("/mnt/docs/gone", 8000, 43) == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/docs/gone") == 0);
    CHECK(write_pattern("/mnt/docs/a-name-longer-than-thirty-one-bytes-xyz", 700, 44) == 0);
    CHECK(write_pattern("/mnt/docs/caf\xc3\xa9", 333, 45) == 0);
    for (int k = 0; k < 200; k++) {
        snprintf(path, sizeof path, "/mnt/docs/sub/entry-%04d", k);
        CHECK(write_pattern(path, k * 13, k) == 0);
    }
    for (int k = 0; k < 200; k += 3) {
        snprintf(path, sizeof path, "/mnt/docs/sub/entry-%04d", k);
        CHECK(sys(NR_UNLINK, (long)path) == 0);
    }
    CHECK(regrow_files() == 0);
    CHECK(write_pattern("/mnt/full.bin", 64 << 20, 47) == -ENOSPC);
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
    announce("docs/a-name-longer-than-thirty-one-b", 700, 44);
    announce("docs/caf\xc3\xa9", 333, 45);
    for (int k = 0; k < 200; k++) {
        if (k % 3 == 0)
            continue;
        snprintf(path, sizeof path, "docs/sub/entry-%04d", k);
        announce(path, k * 13, k);
    }
    announce("full.bin", (long)st.st_size, 47);
    printf("hfs-disk: done\n");
    return 0;
}

int disk_cut()
{
    if (mount_disk())
        return 1;
    char path[64], name[64];
    int dfd = open("/mnt", O_RDONLY);
    if (dfd < 0)
        return 2;
    for (int n = 0;; n++) {
        snprintf(path, sizeof path, "/mnt/new-%d", n);
        snprintf(name, sizeof name, "/mnt/cut-%d", n);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return 2;
        static unsigned char buf[4096];
        long size = 20000 + n * 997;
        for (long pos = 0; pos < size; pos += 4096) {
            int len = size - pos < 4096 ? (int)(size - pos) : 4096;
            for (int k = 0; k < len; k++)
                buf[k] = pattern_byte(pos + k, n % 251);
            if (write(fd, buf, len) != len)
                return 3;
        }
        // Synced, then renamed and synced again with its directory: the
        // new name must be what a cut keeps.
        if (sys(NR_FSYNC, fd) || sys(NR_RENAME, (long)path, (long)name))
            return 4;
        int err = sys(NR_FSYNC, fd), dir_err = sys(NR_FSYNC, dfd);
        if (err || dir_err) {
            printf("hfs-disk: the fsync of cut-%d gave %d, its directory's %d\n", n, err, dir_err);
            return 5;
        }
        close(fd);
        printf("hfs-disk: synced cut-%d\n", n);
    }
}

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
    printf("hfs-disk: %d whole files after the cut\n", whole);
    CHECK(umount("/mnt") == 0);
    return 0;
}

// The genisoimage disc on the CD-ROM drive: a session names a track of
// the disc's table of contents, and only a data track holds a volume.
int cdrom()
{
    CHECK(wait_for("/dev/sr0") == 0);
    CHECK(mount("/dev/sr0", "/mnt", "hfs", MS_RDONLY, "session=5") == -EINVAL);
    CHECK(mount("/dev/sr0", "/mnt", "hfs", MS_RDONLY, "session=1") == 0);
    CHECK(proc_mounts_has(",session=1"));
    CHECK(file_is("/mnt/b.txt", "hi\n"));
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sr0", "/mnt", "hfs", MS_RDONLY, nullptr) == 0);
    CHECK(file_is("/mnt/b.txt", "hi\n"));
    CHECK(umount("/mnt") == 0);
    printf("hfs-cdrom: ok\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mount("proc", "/proc", "proc")) {
        printf("hfs: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "disk"))
            return disk_load();
        if (!strcmp(argv[k], "disk-cut"))
            return disk_cut();
        if (!strcmp(argv[k], "disk-after-cut"))
            return disk_after_cut();
        if (!strcmp(argv[k], "cdrom"))
            return cdrom();
    }
    static const test_case cases[] = {
        {"read_hfsutils", test_read_hfsutils}, {"read_iso", test_read_iso}, {"partitions", test_partitions},
        {"states", test_states},               {"namespace", test_namespace}, {"full", test_full},
        {"full_reuse", test_full_reuse},       {"concurrent", test_concurrent},
        {"rename_while_synced", test_rename_while_synced},
        {"catalog_overflow", test_catalog_overflow},
        {"store_beside_growth", test_store_beside_growth},
    };
    return run_cases("hfs", cases);
}
