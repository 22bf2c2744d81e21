// File, mount, identity and protection calls seen from user space.  Run as
// /init from an archive whose entries (modes, owners, times, links, device
// nodes) the first case checks.  Each case runs in a child of its own; the
// exit status is 0 when every case passed, else the number of the first
// failed case, so a run without a console still says which one failed.
#include "../rt/ulib.h"

namespace {

// Makes the enclosing function return at the first false condition, so it fits only functions that
// return int. An exit status keeps eight bits and 0 means passed, so the low eight bits of
// __LINE__ are returned, or 1 when they are zero: 300 gives 44, 512 gives 1. Nothing is undone on
// the way out, so files and mounts made before the failing check stay for the cases that follow.
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

namespace fnr {
// These are the MIPS o32 call numbers, which count from 4000. The namespace keeps names such as
// unlink and stat64 apart from the wrappers and the struct of the same name below.
constexpr long unlink = 4010, link = 4009, chdir = 4012, mknod = 4014, chmod = 4015, lseek = 4019,
               setuid = 4023, getuid = 4024, access = 4033, sync = 4036, rename = 4038,
               mkdir = 4039, rmdir = 4040, dup = 4041, times = 4043, setgid = 4046, umount2 = 4052,
               setpgid = 4057, umask = 4060, dup2 = 4063, setsid = 4066, setreuid = 4070, sethostname = 4074,
               setrlimit = 4075, getrlimit = 4076, symlink = 4083, readlink = 4085, fchmod = 4094,
               getpriority = 4096, setpriority = 4097, newuname = 4122, fsync = 4118,
               readv = 4145, writev = 4146, getsid = 4151, getresuid = 4186, prctl = 4192, pread64 = 4200,
               pwrite64 = 4201, chown = 4202, getcwd = 4203, truncate64 = 4211, ftruncate64 = 4212,
               stat64 = 4213, lstat64 = 4214, fstat64 = 4215, statfs64 = 4255, old_readdir = 4089,
               getdents = 4141, getdents64 = 4219,
               utimes = 4267, prlimit64 = 4338, syncfs = 4342;
}

// Errno and open flag values differ between Linux architectures. These are the MIPS ones, for
// example 93 for ENOTEMPTY and 0x100 for O_CREAT, so they can't be swapped for values from another
// port.
constexpr int EPERM = 1, ENOENT = 2, EBADF = 9, EACCES = 13, EBUSY = 16, EEXIST = 17, EXDEV = 18,
              ENOTDIR = 20, EISDIR = 21, EINVAL = 22, ENOMEM = 12, ENOTEMPTY = 93,
              EFAULT = 14;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_APPEND = 0x8, O_CREAT = 0x100, O_TRUNC = 0x200,
              O_EXCL = 0x400, O_DIRECTORY = 0x10000, O_NOFOLLOW = 0x20000;
constexpr unsigned S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000, S_IFLNK = 0120000,
                   S_IFCHR = 0020000, S_IFIFO = 0010000;
constexpr int F_OK = 0, X_OK = 1, W_OK = 2, R_OK = 4;

// The kernel fills this by offset, so order, widths and padding must stay as they are. st_pad0
// brings st_ino to offset 16, st_pad1 brings st_size to 56 and st_pad2 brings st_blocks to 96,
// which keeps the 64-bit fields on multiples of 8.
struct stat64 {
    u32 st_dev;
    u32 st_pad0[3];
    u64 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_pad1[3];
    long long st_size;
    u32 st_atime_sec, st_atime_nsec, st_mtime_sec, st_mtime_nsec, st_ctime_sec, st_ctime_nsec;
    u32 st_blksize;
    u32 st_pad2;
    u64 st_blocks;
};
// Catches a layout change at build time; with a wrong size the kernel's write would overrun the
// struct or put values in the wrong fields.
static_assert(sizeof(stat64) == 104);

struct iovec {
    void* base;
    size_t len;
};

struct timeval {
    long sec, usec;
};

// The wrappers from here on hand back the raw result of the call: a failure is the negated errno
// itself, not -1 with errno set aside. That is why the checks compare with values such as -EEXIST.
int open(const char* path, int flags, int mode = 0) { return sys(nr::open, (long)path, flags, mode); }
int close(int fd) { return sys(nr::close, fd); }
int stat(const char* path, stat64* st) { return sys(fnr::stat64, (long)path, (long)st); }
int lstat(const char* path, stat64* st) { return sys(fnr::lstat64, (long)path, (long)st); }
int fstat(int fd, stat64* st) { return sys(fnr::fstat64, fd, (long)st); }
long lseek(int fd, long off, int whence) { return sys(fnr::lseek, fd, off, whence); }
int mkdir(const char* path, int mode) { return sys(fnr::mkdir, (long)path, mode); }
int rmdir(const char* path) { return sys(fnr::rmdir, (long)path); }
int unlink(const char* path) { return sys(fnr::unlink, (long)path); }
int link(const char* a, const char* b) { return sys(fnr::link, (long)a, (long)b); }
int symlink(const char* a, const char* b) { return sys(fnr::symlink, (long)a, (long)b); }
int readlink(const char* p, char* buf, int n) { return sys(fnr::readlink, (long)p, (long)buf, n); }
int rename(const char* a, const char* b) { return sys(fnr::rename, (long)a, (long)b); }
int access(const char* p, int mode) { return sys(fnr::access, (long)p, mode); }
int chmod(const char* p, int mode) { return sys(fnr::chmod, (long)p, mode); }
int chown(const char* p, int uid, int gid) { return sys(fnr::chown, (long)p, uid, gid); }
int umask(int m) { return sys(fnr::umask, m); }
int mount(const char* src, const char* dir, const char* type, unsigned long flags, const void* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int umount(const char* dir, int flags) { return sys(fnr::umount2, (long)dir, flags); }
int truncate(const char* p, long long len)
{
    // o32 passes a 64-bit value in an even-aligned register pair, so a zero fills the second
    // argument slot and the length starts in the third, low word first. A length of -1 goes out as
    // 0xffffffff and -1, which the kernel joins back into -1. Dropping the zero would shift both
    // halves.
    return sys(fnr::truncate64, (long)p, 0, (long)(len & 0xffffffff), (long)(len >> 32));
}
int ftruncate(int fd, long long len)
{
    return sys(fnr::ftruncate64, fd, 0, (long)(len & 0xffffffff), (long)(len >> 32));
}
int pread(int fd, void* buf, size_t n, long long off)
{
    // Three arguments come first here, so the zero fills the fourth slot and the offset takes the
    // fifth and sixth, low word first. pwrite below uses the same layout.
    return sys(fnr::pread64, fd, (long)buf, n, 0, (long)(off & 0xffffffff), (long)(off >> 32));
}
int pwrite(int fd, const void* buf, size_t n, long long off)
{
    return sys(fnr::pwrite64, fd, (long)buf, n, 0, (long)(off & 0xffffffff), (long)(off >> 32));
}
int setuid(int uid) { return sys(fnr::setuid, uid); }

bool contains(const char* hay, const char* needle)
{
    // Compares the needle at each start position in hay. An empty hay gives false, because the
    // loop body then does not run.
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

// Reads a whole small file into buf (NUL-terminated); returns its length.
int slurp(const char* path, char* buf, int size)
{
    int fd = open(path, O_RDONLY);
    // Passes the negated errno on, so a caller's test for an exact length or for more than 0 also
    // catches a failed open.
    if (fd < 0)
        return fd;
    int total = 0;
    for (;;) {
        // One byte is held back for the terminating NUL. Once the buffer is full the request is
        // for 0 bytes, read returns 0 and the loop ends, so a longer file is cut at size - 1
        // bytes. A read error ends the loop too and leaves the bytes gathered so far.
        int n = read(fd, buf + total, size - 1 - total);
        if (n <= 0)
            break;
        total += n;
    }
    buf[total] = 0;
    close(fd);
    return total;
}

// Runs fn in a forked child and returns the raw wait status, not the exit code: 0 means fn
// returned 0, a return of 2 shows as 0x200, and death by a signal shows in the low bits. -1 means
// the fork or the wait failed. Changes of ids, limits, umask or working directory end with the
// child, while files and mounts it makes stay visible to the parent.
template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

// The archive's entries as stat shows them (see the image's list).
int test_archive_entries()
{
    stat64 st;
    CHECK(stat("/data/hello.txt", &st) == 0);
    CHECK(st.st_mode == (S_IFREG | 0640));
    CHECK(st.st_uid == 1000 && st.st_gid == 100);
    CHECK(st.st_mtime_sec == 1234567890);
    CHECK(st.st_size == 12);
    CHECK(st.st_nlink == 2);
    // Kept so that the hard link and the symbolic link can be shown below to reach this same
    // inode.
    u64 ino = st.st_ino;

    char buf[64];
    CHECK(slurp("/data/hello.txt", buf, sizeof buf) == 12);
    CHECK(strcmp(buf, "hello world\n") == 0);

    // The hard link shares the inode and its contents.
    CHECK(stat("/data/hard", &st) == 0);
    CHECK(st.st_ino == ino && st.st_nlink == 2 && st.st_size == 12);
    CHECK(slurp("/data/hard", buf, sizeof buf) == 12);

    CHECK(stat("/data", &st) == 0);
    CHECK(st.st_mode == (S_IFDIR | 0750) && st.st_uid == 0 && st.st_gid == 0);
    CHECK(st.st_mtime_sec == 1234567890);

    CHECK(lstat("/data/link", &st) == 0);
    CHECK((st.st_mode & S_IFMT) == S_IFLNK && st.st_uid == 7 && st.st_gid == 8);
    // A symbolic link's size is the length of its target, and hello.txt has 9 characters. readlink
    // adds no NUL, so the buffer is compared with memcmp over that length.
    CHECK(st.st_size == 9);
    CHECK(readlink("/data/link", buf, sizeof buf) == 9);
    CHECK(memcmp(buf, "hello.txt", 9) == 0);
    // A short buffer gets the first bytes; a non-link is refused.
    CHECK(readlink("/data/link", buf, 4) == 4 && memcmp(buf, "hell", 4) == 0);
    CHECK(readlink("/data/hello.txt", buf, sizeof buf) == -EINVAL);
    CHECK(stat("/data/link", &st) == 0 && st.st_ino == ino);

    CHECK(stat("/dev/console", &st) == 0);
    CHECK(st.st_mode == (S_IFCHR | 0600));
    // Device numbers are packed as major << 8 | minor, so 5 and 1 give 0x501. The block device
    // below is 8 and 1, giving 0x801.
    CHECK(st.st_rdev == ((5u << 8) | 1));
    CHECK(stat("/dev/sda1", &st) == 0);
    CHECK((st.st_mode & S_IFMT) == 0060000 && st.st_rdev == ((8u << 8) | 1));

    // An entry later in the archive than its directory's own mtime entry.
    CHECK(stat("/data/empty", &st) == 0);
    CHECK(st.st_size == 0 && st.st_mtime_sec == 1500000000);
    return 0;
}

int test_read_write_seek()
{
    // Sets a known mask for the modes checked next: 0666 without 022 is 0644. The mask belongs to
    // this case's process and ends with it.
    CHECK(umask(022) >= 0);
    int fd = open("/f1", O_RDWR | O_CREAT | O_EXCL, 0666);
    CHECK(fd >= 0);
    stat64 st;
    CHECK(fstat(fd, &st) == 0 && st.st_mode == (S_IFREG | 0644) && st.st_size == 0);
    CHECK(open("/f1", O_RDWR | O_CREAT | O_EXCL, 0666) == -EEXIST);

    CHECK(write(fd, "abcdefgh", 8) == 8);
    // Whence 1 with offset 0 moves nothing and reports the position. The checks below use this to
    // see where a call left it; whence 0 counts from the start and 2 from the end.
    CHECK(lseek(fd, 0, 1) == 8);
    CHECK(lseek(fd, 2, 0) == 2);
    char buf[32] = {};
    CHECK(read(fd, buf, 3) == 3 && memcmp(buf, "cde", 3) == 0);
    CHECK(lseek(fd, -1, 2) == 7);
    // The seek from the end went to 8 - 1 = 7, so one byte is left. A read of 10 returns that one,
    // and the next returns 0 for end of file.
    CHECK(read(fd, buf, 10) == 1 && buf[0] == 'h');
    CHECK(read(fd, buf, 10) == 0);
    CHECK(lseek(fd, 0, 5) == -EINVAL);
    CHECK(lseek(fd, -100, 0) == -EINVAL);
    // The two refused seeks must not have moved the position from the end of the 8 bytes.
    CHECK(lseek(fd, 0, 1) == 8);

    // Writing past the end leaves a hole of zeros.
    CHECK(lseek(fd, 12, 0) == 12);
    CHECK(write(fd, "Z", 1) == 1);
    // One byte written at offset 12 makes the size 13. Offsets 8 to 11 were not written and must
    // read as zeros ahead of the Z.
    CHECK(fstat(fd, &st) == 0 && st.st_size == 13);
    CHECK(pread(fd, buf, 5, 8) == 5);
    CHECK(memcmp(buf, "\0\0\0\0Z", 5) == 0);

    // Positioned calls leave the position alone.
    CHECK(pwrite(fd, "XY", 2, 0) == 2);
    CHECK(lseek(fd, 0, 1) == 13);
    CHECK(pread(fd, buf, 4, 0) == 4 && memcmp(buf, "XYcd", 4) == 0);
    CHECK(pread(fd, buf, 4, -1) == -EINVAL);

    // Vectors.
    char a[3] = {}, b[5] = {};
    iovec iov[2] = {{a, 3}, {b, 5}};
    CHECK(lseek(fd, 0, 0) == 0);
    // The read fills a with 3 bytes and then b with 5, leaving the position at 8. The writev that
    // follows depends on this: its 2 + 3 bytes land on offsets 8 to 12, over the hole and the Z,
    // and the size stays 13.
    CHECK(sys(fnr::readv, fd, (long)iov, 2) == 8);
    CHECK(memcmp(a, "XYc", 3) == 0 && memcmp(b, "defgh", 5) == 0);
    iovec wv[2] = {{(void*)"12", 2}, {(void*)"345", 3}};
    CHECK(sys(fnr::writev, fd, (long)wv, 2) == 5);
    CHECK(pread(fd, buf, 13, 0) == 13 && memcmp(buf, "XYcdefgh12345", 13) == 0);

    // Truncation both ways.
    CHECK(ftruncate(fd, 4) == 0);
    CHECK(fstat(fd, &st) == 0 && st.st_size == 4);
    CHECK(truncate("/f1", 6) == 0);
    // The file was cut to XYcd and then grown to 6. The two added bytes must be zeros, not the e
    // and f that stood there before the cut, and a read of 10 stops at 6.
    CHECK(pread(fd, buf, 10, 0) == 6 && memcmp(buf, "XYcd\0\0", 6) == 0);
    CHECK(ftruncate(fd, -1) == -EINVAL);

    // Appending always writes at the end.
    int ap = open("/f1", O_WRONLY | O_APPEND);
    CHECK(ap >= 0);
    // Moves the position to the start on purpose. Without O_APPEND the write would replace the X;
    // with it the byte lands at offset 6, the old size, and the file has 7 bytes.
    CHECK(lseek(ap, 0, 0) == 0);
    CHECK(write(ap, "!", 1) == 1);
    CHECK(pread(fd, buf, 10, 0) == 7 && buf[6] == '!');
    CHECK(close(ap) == 0);

    // Shared positions of duplicated descriptors.
    int d = sys(fnr::dup, fd);
    CHECK(d >= 0 && d != fd);
    CHECK(lseek(fd, 3, 0) == 3);
    CHECK(lseek(d, 0, 1) == 3);
    CHECK(sys(fnr::dup2, fd, 40) == 40);
    CHECK(lseek(40, 0, 1) == 3);
    CHECK(close(40) == 0 && close(d) == 0);

    // Access modes and bad descriptors.
    int ro = open("/f1", O_RDONLY);
    CHECK(ro >= 0);
    CHECK(write(ro, "x", 1) == -EBADF);
    CHECK(close(ro) == 0);
    CHECK(close(ro) == -EBADF);
    CHECK(read(77, buf, 1) == -EBADF);
    int dir = open("/data", O_RDONLY);
    CHECK(dir >= 0);
    CHECK(read(dir, buf, 1) == -EISDIR);
    CHECK(close(dir) == 0);
    CHECK(open("/data", O_WRONLY) == -EISDIR);
    CHECK(open("/f1", O_RDONLY | O_DIRECTORY) == -ENOTDIR);
    CHECK(open("/missing", O_RDONLY) == -ENOENT);
    // O_CREAT makes the last component and not the directories before it, so a missing parent
    // still gives -ENOENT.
    CHECK(open("/missing/x", O_RDONLY | O_CREAT, 0600) == -ENOENT);
    CHECK(open("/f1/x", O_RDONLY) == -ENOTDIR);
    // Takes any error as a refusal, since the point is that the link in the last component is not
    // followed.
    CHECK(open("/data/link", O_RDONLY | O_NOFOLLOW) < 0);

    // O_TRUNC empties the file.
    int t = open("/f1", O_RDWR | O_TRUNC);
    CHECK(t >= 0 && fstat(t, &st) == 0 && st.st_size == 0);
    CHECK(close(t) == 0 && close(fd) == 0);
    CHECK(unlink("/f1") == 0);
    return 0;
}

int test_directories()
{
    stat64 st;
    CHECK(mkdir("/d", 0755) == 0);
    CHECK(mkdir("/d", 0755) == -EEXIST);
    CHECK(mkdir("/d/sub", 0700) == 0);
    // A directory's link count is 2, for its name and its own dot entry, plus one for the dot-dot
    // of each subdirectory. With sub in place that makes 3, and near the end of this case it must
    // be back at 2.
    CHECK(stat("/d", &st) == 0 && st.st_mode == (S_IFDIR | 0755) && st.st_nlink == 3);
    int fd = open("/d/a", O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0 && write(fd, "aaa", 3) == 3 && close(fd) == 0);

    // Hard links count; unlinking one keeps the other.
    CHECK(link("/d/a", "/d/b") == 0);
    CHECK(stat("/d/a", &st) == 0 && st.st_nlink == 2);
    CHECK(link("/d/a", "/d/b") == -EEXIST);
    CHECK(link("/d/sub", "/d/subl") == -EPERM);
    CHECK(unlink("/d/a") == 0);
    CHECK(stat("/d/a", &st) == -ENOENT);
    CHECK(stat("/d/b", &st) == 0 && st.st_nlink == 1 && st.st_size == 3);

    // Renames: a plain move, replacing a file, and the refusals.
    CHECK(rename("/d/b", "/d/sub/c") == 0);
    CHECK(stat("/d/b", &st) == -ENOENT);
    CHECK(stat("/d/sub/c", &st) == 0 && st.st_size == 3);
    fd = open("/d/e", O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0 && close(fd) == 0);
    CHECK(rename("/d/e", "/d/sub/c") == 0);
    // /d/e was empty and the old c held 3 bytes, so size 0 proves that the renamed file took the
    // place of the old one.
    CHECK(stat("/d/sub/c", &st) == 0 && st.st_size == 0);
    CHECK(rename("/d", "/d/sub/inside") == -EINVAL);
    // The target is the directory that holds the source. That is refused as not empty before file
    // types are compared, whereas the next refusal, onto an unrelated empty directory, gives
    // -EISDIR.
    CHECK(rename("/d/sub/c", "/d/sub") == -ENOTEMPTY);
    CHECK(mkdir("/d/e2", 0755) == 0);
    CHECK(rename("/d/sub/c", "/d/e2") == -EISDIR);
    CHECK(rmdir("/d/e2") == 0);
    CHECK(rename("/d/sub", "/d/sub/c") == -EINVAL);
    fd = open("/d/f2", O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0 && close(fd) == 0);
    CHECK(rename("/d/sub", "/d/f2") == -ENOTDIR);
    CHECK(unlink("/d/f2") == 0);
    CHECK(rename("/d/nothing", "/d/x") == -ENOENT);

    // Symbolic links, relative and absolute, and loops.
    CHECK(symlink("sub/c", "/d/sl") == 0);
    CHECK(stat("/d/sl", &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG);
    CHECK(symlink("/d/loop2", "/d/loop1") == 0 && symlink("/d/loop1", "/d/loop2") == 0);
    // The two links name each other, so the walk never reaches a file and has to be given up with
    // an error.
    CHECK(stat("/d/loop1", &st) == -90);
    CHECK(symlink("x", "/d/sl") == -EEXIST);

    // Device nodes and FIFOs.
    CHECK(sys(fnr::mknod, (long)"/d/null", S_IFCHR | 0666, (1 << 8) | 3) == 0);
    // The node was asked for with 0666 and shows 0644, so the write bits of group and others were
    // masked. This case sets no umask itself and depends on inheriting 022.
    CHECK(stat("/d/null", &st) == 0 && st.st_mode == (S_IFCHR | 0644) && st.st_rdev == ((1u << 8) | 3));
    CHECK(sys(fnr::mknod, (long)"/d/fifo", S_IFIFO | 0600, 0) == 0);
    CHECK(stat("/d/fifo", &st) == 0 && (st.st_mode & S_IFMT) == S_IFIFO);
    CHECK(sys(fnr::mknod, (long)"/d/bad", 0170000 | 0600, 0) == -EINVAL);

    // The working directory.
    char cwd[64];
    CHECK(sys(fnr::chdir, (long)"/d/sub") == 0);
    // The raw call returns the length with the NUL counted: 6 characters plus 1. A buffer of 3
    // can't hold that and is refused.
    CHECK(sys(fnr::getcwd, (long)cwd, sizeof cwd) == 7 && strcmp(cwd, "/d/sub") == 0);
    CHECK(sys(fnr::getcwd, (long)cwd, 3) == -34);
    CHECK(stat("c", &st) == 0);
    CHECK(stat("../sl", &st) == 0);
    CHECK(sys(fnr::chdir, (long)"/d/sl") == -ENOTDIR);
    CHECK(sys(fnr::chdir, (long)"/") == 0);

    // Removal.
    CHECK(rmdir("/d/sub") == -ENOTEMPTY);
    CHECK(unlink("/d/sub") == -EISDIR);
    // rmdir does not follow a link in the last component, so it sees the link itself, which is not
    // a directory.
    CHECK(rmdir("/d/sl") == -ENOTDIR);
    CHECK(unlink("/d/sub/c") == 0);
    CHECK(rmdir("/d/sub") == 0);
    CHECK(stat("/d", &st) == 0 && st.st_nlink == 2);
    // sub/c is gone by now and sl points at nothing, but unlink acts on the link and not on its
    // target. The rmdir after the loop succeeds only if nothing is left in /d.
    const char* const rest[] = {"/d/sl", "/d/loop1", "/d/loop2", "/d/null", "/d/fifo"};
    for (const char* p : rest)
        CHECK(unlink(p) == 0);
    CHECK(rmdir("/d") == 0);
    CHECK(rmdir("/") == -EBUSY);
    return 0;
}

int test_attributes()
{
    stat64 st;
    int fd = open("/attr", O_WRONLY | O_CREAT, 0600);
    CHECK(fd >= 0);
    CHECK(chmod("/attr", 04751) == 0);
    CHECK(stat("/attr", &st) == 0 && st.st_mode == (S_IFREG | 04751));
    CHECK(sys(fnr::fchmod, fd, 0640) == 0);
    CHECK(stat("/attr", &st) == 0 && st.st_mode == (S_IFREG | 0640));
    CHECK(chown("/attr", 1000, 50) == 0);
    CHECK(stat("/attr", &st) == 0 && st.st_uid == 1000 && st.st_gid == 50);
    // An id of -1 leaves that id as it is, so the owner must still be 1000 while the group
    // changes.
    CHECK(chown("/attr", -1, 60) == 0);
    CHECK(stat("/attr", &st) == 0 && st.st_uid == 1000 && st.st_gid == 60);

    // A change of owner clears set-user-id and set-group-id.
    CHECK(chmod("/attr", 06755) == 0);
    CHECK(chown("/attr", 1001, 60) == 0);
    CHECK(stat("/attr", &st) == 0 && (st.st_mode & 06000) == 0);

    timeval tv[2] = {{1000, 5}, {2000, 7}};
    CHECK(sys(fnr::utimes, (long)"/attr", (long)tv) == 0);
    CHECK(stat("/attr", &st) == 0);
    // utimes takes microseconds and stat shows nanoseconds, so 5 becomes 5000. A microsecond part
    // must be below 1000000, which the bad pair just misses.
    CHECK(st.st_atime_sec == 1000 && st.st_atime_nsec == 5000);
    CHECK(st.st_mtime_sec == 2000 && st.st_mtime_nsec == 7000);
    timeval bad[2] = {{1, 1000000}, {1, 0}};
    CHECK(sys(fnr::utimes, (long)"/attr", (long)bad) == -EINVAL);

    CHECK(access("/attr", F_OK) == 0);
    // Root passes read and write checks whatever the mode says, but execute needs at least one
    // execute bit. The mode is 0755 here, left by the chmod above.
    CHECK(access("/attr", R_OK | W_OK | X_OK) == 0);
    CHECK(access("/missing", F_OK) == -ENOENT);
    CHECK(access("/attr", 8) == -EINVAL);
    CHECK(close(fd) == 0);

    // What an ordinary user may not do.
    CHECK(chmod("/attr", 0644) == 0 && chown("/attr", 0, 0) == 0);
    int status = in_child([] {
        // The group has to change first: once setuid has given up root, setgid to a new group
        // would be refused. As root, setuid replaces the real, effective and saved ids together,
        // so there is no way back to 0.
        if (sys(fnr::setgid, 50) != 0 || setuid(1000) != 0)
            return 1;
        stat64 s;
        if (sys(fnr::getuid) != 1000 || setuid(0) != -EPERM)
            return 2;
        if (access("/attr", R_OK) != 0 || access("/attr", W_OK) != -EACCES)
            return 3;
        if (open("/attr", O_WRONLY) != -EACCES)
            return 4;
        if (chmod("/attr", 0777) != -EPERM || chown("/attr", 1000, 0) != -EPERM)
            return 5;
        // Removing or creating a name is judged by the directory that holds it, here the root
        // directory, and not by the mode of the file.
        if (unlink("/attr") != -EACCES || mkdir("/nope", 0777) != -EACCES)
            return 6;
        // The archive's directory is closed to others.
        if (stat("/data/hello.txt", &s) != -EACCES)
            return 7;
        if (truncate("/attr", 0) != -EACCES)
            return 8;
        return 0;
    });
    CHECK(status == 0);
    CHECK(unlink("/attr") == 0);
    return 0;
}

int test_mounts()
{
    char buf[2048];
    stat64 st;
    CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
    CHECK(slurp("/proc/self/status", buf, sizeof buf) > 0);
    CHECK(contains(buf, "Name:"));
    CHECK(slurp("/proc/mounts", buf, sizeof buf) > 0);
    CHECK(contains(buf, "rootfs / rootfs rw"));
    CHECK(contains(buf, "proc /proc proc rw"));
    CHECK(slurp("/proc/self/mountinfo", buf, sizeof buf) > 0);
    CHECK(contains(buf, " /proc rw"));

    CHECK(mount("none", "/mnt", "tmpfs", 0, "size=64k,mode=1777") == 0);
    CHECK(stat("/mnt", &st) == 0 && st.st_mode == (S_IFDIR | 01777));
    unsigned sfs[24] = {};
    // The second argument is the size of the result structure and must match it: 24 words of 4
    // bytes are 96.
    CHECK(sys(fnr::statfs64, (long)"/mnt", 96, (long)sfs) == 0);
    // Word 1 is the block size and word 4 the low half of the 64-bit block count. The size=64k
    // option gives 65536 / 4096 = 16 blocks.
    CHECK(sfs[1] == 4096 && sfs[4] == 16);
    CHECK(sfs[0] == 0x01021994);
    int fd = open("/mnt/file", O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0 && write(fd, "tmp", 3) == 3);
    CHECK(link("/mnt/file", "/outside") == -EXDEV);
    CHECK(rename("/mnt/file", "/outside") == -EXDEV);
    // The open descriptor keeps the mount in use. Only after the close does the same call succeed,
    // so the order of these steps matters.
    CHECK(umount("/mnt", 0) == -EBUSY);
    CHECK(close(fd) == 0);
    CHECK(slurp("/proc/mounts", buf, sizeof buf) > 0 && contains(buf, "none /mnt tmpfs rw"));
    CHECK(umount("/mnt", 0) == 0);
    CHECK(stat("/mnt/file", &st) == -ENOENT);

    // Bad requests.
    CHECK(mount("none", "/mnt", "nosuchfs", 0, nullptr) == -19);
    CHECK(mount("none", "/missing", "tmpfs", 0, nullptr) == -ENOENT);
    CHECK(umount("/mnt", 0) == -EINVAL);
    CHECK(umount("/mnt", 0x100) == -EINVAL);

    // Ordinary users may not mount.
    int status = in_child([] { return setuid(1000) == 0 && mount("none", "/mnt", "tmpfs", 0, nullptr) == -EPERM ? 0 : 1; });
    CHECK(status == 0);
    CHECK(umount("/proc", 0) == 0);
    CHECK(stat("/proc/self", &st) == -ENOENT);
    return 0;
}

// Every registered filesystem type answers a mount without options and with
// a NULL or an empty source: the types that need no device mount, the others
// refuse.  A type that /proc/filesystems lists and the table lacks fails the
// case, so a new type gets its row.
int test_mount_without_source()
{
    // Maps a type to the result expected from a mount without a source. Lookups start from the
    // kernel's own list, so a row for a type that the kernel does not list is simply not used.
    static const struct {
        const char* type;
        int result;
    } types[] = {
        {"sysfs", 0},              {"rootfs", -EINVAL},       {"bdev", -EINVAL},         {"proc", 0},
        {"tmpfs", 0},              {"devtmpfs", 0},           {"sockfs", -EINVAL},       {"pipefs", -EINVAL},
        {"anon_inodefs", -EINVAL}, {"vfat", -EINVAL},         {"msdos", -EINVAL},        {"hfsplus", -EINVAL},
        {"hfs", -EINVAL},          {"ramfs", 0},              {"devpts", 0},             {"autofs", -EINVAL},
        {"ext4", -EINVAL},         {"fuseblk", -EINVAL},      {"fuse", -EINVAL},         {"fusectl", 0},
        {"mtd_inodefs", -EINVAL},  {"ubifs", -EINVAL},
    };
    static const char* const sources[] = {nullptr, ""};
    char list[1024];
    // /proc is needed just for reading the list and is unmounted before the loop, in which proc
    // gets its own turn on /mnt.
    CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
    CHECK(slurp("/proc/filesystems", list, sizeof list) > 0);
    CHECK(umount("/proc", 0) == 0);
    // Lines are "nodev\tNAME" or "\tNAME".
    for (char* line = list; *line;) {
        char* end = line;
        while (*end && *end != '\n')
            end++;
        char* type = line;
        while (type < end && *type != '\t')
            type++;
        // The next line's start must be taken before the newline is overwritten with the NUL that
        // ends the type name. If the text ends without a newline, line stops on the final NUL and
        // the outer loop ends.
        line = *end ? end + 1 : end;
        *end = 0;
        // Steps over the tab. For "nodev\tproc" the scan stops after 5 characters and this leaves
        // type at proc; for a line that begins with a tab it moves by one.
        type++;
        // Marks a type that has no row. The table holds 0 and negative results, so 1 can't be
        // mistaken for one of them.
        int expected = 1;
        for (const auto& t : types)
            if (!strcmp(t.type, type))
                expected = t.result;
        if (expected == 1)
            printf("    %s: not in the table\n", type);
        CHECK(expected != 1);
        for (const char* src : sources) {
            int err = mount(src, "/mnt", type, 0, nullptr);
            if (err != expected)
                printf("    %s with %s source: %d\n", type, src ? "an empty" : "a NULL", err);
            CHECK(err == expected);
            // Undoes the successful mount, so that the next source or type starts with a bare /mnt
            // instead of stacking on top of this one.
            if (err == 0)
                CHECK(umount("/mnt", 0) == 0);
        }
    }
    return 0;
}

int test_propagation_and_pivot()
{
    constexpr unsigned long MS_BIND = 0x1000, MS_SHARED = 1 << 20;
    constexpr int MNT_DETACH = 2;
    stat64 st;

    // A bind of a shared mount is its peer: mounts below either appear in both.
    CHECK(mount("none", "/mnt", "tmpfs", 0, nullptr) == 0);
    // Must come before the bind: a bind joins the peer group of its source only if the source is
    // already shared.
    CHECK(mount(nullptr, "/mnt", nullptr, MS_SHARED, nullptr) == 0);
    CHECK(mkdir("/peer", 0755) == 0);
    CHECK(mount("/mnt", "/peer", nullptr, MS_BIND, nullptr) == 0);
    CHECK(mkdir("/mnt/sub", 0755) == 0);
    CHECK(mount("none", "/peer/sub", "ramfs", 0, nullptr) == 0);
    // The ramfs was mounted through /peer, while the file is made through /mnt and then looked up
    // through /peer. The lookup succeeds only if both paths lead to that one ramfs.
    int fd = open("/mnt/sub/x", O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0 && close(fd) == 0);
    CHECK(stat("/peer/sub/x", &st) == 0);
    // Unmounting one copy takes the propagated one with it.
    CHECK(umount("/mnt/sub", 0) == 0);
    CHECK(stat("/peer/sub/x", &st) == -ENOENT);
    CHECK(umount("/peer", 0) == 0 && rmdir("/peer") == 0);
    CHECK(umount("/mnt", 0) == 0);

    // The first root has no parent to swap with.
    CHECK(mount("none", "/mnt", "tmpfs", 0, nullptr) == 0);
    // Serves twice: as the place for the old root in the refused call, and later as the mark by
    // which the child recognises the outer tmpfs.
    CHECK(mkdir("/mnt/old", 0755) == 0);
    CHECK(sys(4216, (long)"/mnt", (long)"/mnt/old") == -EINVAL);

    // Inside a changed root on a mount of its own the swap works.
    int status = in_child([] {
        stat64 s;
        // Changing the root does not move the working directory, so chdir follows to bring it
        // inside. The root is now the tmpfs on /mnt, which has a parent mount and can therefore be
        // swapped.
        if (sys(4061, (long)"/mnt") != 0 || sys(fnr::chdir, (long)"/") != 0)
            return 1;
        if (mkdir("/new", 0755) != 0 || mount("none", "/new", "tmpfs", 0, nullptr) != 0 ||
            mkdir("/new/put", 0755) != 0)
            return 2;
        int f = open("/new/mark", O_WRONLY | O_CREAT, 0644);
        if (f < 0 || close(f) != 0)
            return 3;
        // A refused swap must leave the mounts as they were, since the next call repeats it with a
        // directory that exists.
        if (sys(4216, (long)"/new", (long)"/new/missing") != -ENOENT)
            return 4;
        if (sys(4216, (long)"/new", (long)"/new/put") != 0)
            return 5;
        // The new root is the inner mount; the old one hangs below it.
        if (stat("/mark", &s) != 0 || stat("/put/old", &s) != 0 || stat("/put/new", &s) != 0)
            return 6;
        return 0;
    });
    CHECK(status == 0);
    // The child swapped mounts in the tree it shares with this process, so /mnt now carries the
    // inner tmpfs with the outer one below it at put. A plain unmount would find that child mount
    // and report busy; the detach takes both.
    CHECK(umount("/mnt", MNT_DETACH) == 0);
    CHECK(stat("/mnt/old", &st) == -ENOENT);
    return 0;
}

int test_identity_and_limits()
{
    // Names.
    char un[390];
    CHECK(sys(fnr::newuname, (long)un) == 0);
    CHECK(strcmp(un, "Drelm") == 0 && strcmp(un + 130, "3.9.6") == 0 && strcmp(un + 260, "mips") == 0);
    char name[65];
    memset(name, 'h', sizeof name);
    CHECK(sys(fnr::sethostname, (long)name, 65) == -EINVAL);
    // 64 characters are the longest name that leaves room for the NUL in a field of 65. Setting
    // box afterwards shows that a shorter name is ended properly and no h from the long one
    // follows it.
    CHECK(sys(fnr::sethostname, (long)name, 64) == 0);
    CHECK(sys(fnr::newuname, (long)un) == 0 && strlen(un + 65) == 64);
    CHECK(sys(fnr::sethostname, (long)"box", 3) == 0);
    CHECK(sys(fnr::newuname, (long)un) == 0 && strcmp(un + 65, "box") == 0);

    // The file-creation mask.
    int old = umask(077);
    // umask returns the mask it replaces, so one call both restores the old mask and proves that
    // 077 was in force.
    CHECK(umask(old) == 077);

    // Limits.
    unsigned long rl[2];
    CHECK(sys(fnr::getrlimit, 7, (long)rl) == 0);
    // The soft limit, first in the pair, is one above the hard limit, which is not allowed.
    unsigned long bad[2] = {rl[1] + 1, rl[1]};
    CHECK(sys(fnr::setrlimit, 7, (long)bad) == -EINVAL);
    CHECK(sys(fnr::getrlimit, 16, (long)rl) == -EINVAL);
    u64 nl[2] = {0xffffffffull, 0xffffffffull}, ol[2];
    CHECK(sys(fnr::prlimit64, 0, 0, (long)nl, (long)ol) == 0);
    // 0xffffffff, the largest value of a 32-bit limit, counts as no limit and is therefore read
    // back as 64 one bits.
    CHECK(sys(fnr::prlimit64, 0, 0, 0, (long)ol) == 0 && ol[0] == ~0ull && ol[1] == ~0ull);
    u64 cpu[2] = {0, ~0ull};
    CHECK(sys(fnr::prlimit64, 0, 0, (long)cpu, 0) == 0);
    // A soft limit of 0 for this resource is stored as 1. The calls that follow lift it again,
    // because otherwise it would hold for the rest of this case and its children.
    CHECK(sys(fnr::getrlimit, 0, (long)rl) == 0 && rl[0] == 1);
    cpu[0] = ~0ull;
    CHECK(sys(fnr::prlimit64, 0, 0, (long)cpu, 0) == 0);
    CHECK(sys(fnr::prlimit64, 99999, 0, 0, (long)ol) == -3);

    // An ordinary user cannot raise a hard limit it lowered.
    int status = in_child([] {
        unsigned long l[2] = {16, 32};
        if (sys(fnr::setrlimit, 7, (long)l) != 0 || setuid(500) != 0)
            return 1;
        l[1] = 64;
        if (sys(fnr::setrlimit, 7, (long)l) != -EPERM)
            return 2;
        // 20 lies between the soft limit of 16 and the hard limit of 32, so lowering needs no
        // privilege.
        l[1] = 20;
        return sys(fnr::setrlimit, 7, (long)l) == 0 ? 0 : 3;
    });
    CHECK(status == 0);

    // Ids: the saved-id rule and leaving values unchanged.
    status = in_child([] {
        if (setuid(-1) != -EINVAL)
            return 1;
        if (sys(fnr::setreuid, -1, -1) != 0)
            return 2;
        // Setting the real id also copies the new effective id into the saved one, which gives
        // 100, 200 and 200. Neither the real nor the saved id is 0 then, so root can't be
        // regained.
        if (sys(fnr::setreuid, 100, 200) != 0)
            return 3;
        unsigned r, e, s;
        if (sys(fnr::getresuid, (long)&r, (long)&e, (long)&s) != 0 || r != 100 || e != 200 || s != 200)
            return 4;
        // Back to the real uid is allowed; to root no longer.
        if (setuid(100) != 0 || setuid(0) != -EPERM)
            return 5;
        if (sys(fnr::getresuid, (long)&r, (long)&e, (long)1) != -14)
            return 6;
        return 0;
    });
    CHECK(status == 0);

    // Sessions and groups.
    status = in_child([] {
        long sid = sys(fnr::setsid);
        if (sid != getpid() || sys(fnr::getsid, 0) != sid)
            return 1;
        // The first setsid works because a freshly forked child leads no process group. It makes
        // the child a leader, and a leader is refused a second session.
        return sys(fnr::setsid) == -EPERM ? 0 : 2;
    });
    CHECK(status == 0);
    CHECK(sys(fnr::setpgid, -1 + 0, -1) == -EINVAL);

    // Priorities.
    CHECK(sys(fnr::setpriority, 3, 0, 0) == -EINVAL);
    // The raw call returns 20 minus the nice value, which keeps good results positive and apart
    // from errors. Nice 0 gives 20; in the child below 50 is cut to 19 and gives 1.
    CHECK(sys(fnr::getpriority, 0, 0) == 20);
    status = in_child([] {
        if (sys(fnr::setpriority, 0, 0, 50) != 0 || sys(fnr::getpriority, 0, 0) != 1)
            return 1;
        return 0;
    });
    CHECK(status == 0);

    // Task names and the no-new-privileges bit.
    status = in_child([] {
        char nm[16] = {};
        if (sys(fnr::prctl, 15, (long)"a-rather-long-process-name-of-forty-bytes") != 0)
            return 1;
        // A task name holds 15 characters and a NUL, which exactly fills nm. The longer name is
        // cut, not refused.
        if (sys(fnr::prctl, 16, (long)nm) != 0 || strcmp(nm, "a-rather-long-p") != 0)
            return 2;
        // Setting the bit takes 1 and no other value, and it can't be cleared again, so this is
        // done in a child.
        if (sys(fnr::prctl, 38, 0, 0, 0, 0) != -EINVAL || sys(fnr::prctl, 38, 1, 0, 0, 0) != 0)
            return 3;
        if (sys(fnr::prctl, 39, 0, 0, 0, 0) != 1 || sys(fnr::prctl, 9999) != -EINVAL)
            return 4;
        return 0;
    });
    CHECK(status == 0);

    // The tick counter starts 300 s before the 32-bit wrap, in 10 ms units.
    long t = sys(fnr::times, 0);
    // 2^32 ms are 429496729 units of 10 ms; less 30000 units for 300 s that is 429466729. The
    // upper bound allows 600 s, so the case has to run within ten minutes of boot.
    CHECK((unsigned long)t >= 429466729u && (unsigned long)t < 429466729u + 100 * 600);
    return 0;
}

int test_protection()
{
    char* p = (char*)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(p));
    p[0] = 1;
    p[4096] = 2;
    p[8192] = 3;
    CHECK(mprotect(p + 4096, 4096, PROT_READ) == 0);
    CHECK(p[4096] == 2);
    // The middle page refuses writes; its neighbours still take them.
    int status = in_child([p] {
        // The write happens in a child, so the fault kills the child and not the case. If the
        // write went through, the exit code 100 would show that no signal came.
        p[4096] = 9;
        return 100;
    });
    CHECK(wifsignaled(status) && wtermsig(status) == SIGSEGV);
    p[0] = 4;
    p[8192] = 5;
    CHECK(mprotect(p + 4096, 4096, PROT_READ | PROT_WRITE) == 0);
    p[4096] = 6;
    CHECK(p[0] == 4 && p[4096] == 6 && p[8192] == 5);

    // Several mappings at once, and an unreadable page.
    CHECK(mprotect(p, 3 * 4096, PROT_NONE) == 0);
    // Both outcomes of the read are plain exits, so only a fault on the load itself gives the
    // expected signal.
    status = in_child([p] { return p[8192] == 5 ? 100 : 101; });
    CHECK(wifsignaled(status) && wtermsig(status) == SIGSEGV);
    CHECK(mprotect(p, 3 * 4096, PROT_READ) == 0);
    CHECK(p[0] == 4 && p[4096] == 6 && p[8192] == 5);

    // Bad requests; a hole ends the change with -ENOMEM after the first part.
    CHECK(mprotect(p + 1, 4096, PROT_READ) == -EINVAL);
    CHECK(mprotect(p, 4096, 0x100) == -EINVAL);
    CHECK(mprotect(p, 0, PROT_READ) == 0);
    CHECK(munmap(p + 4096, 4096) == 0);
    // The middle page is unmapped, so the change stops there. The first page, read-only until now,
    // has already become writable, and the store that follows would kill the case if it had not.
    CHECK(mprotect(p, 3 * 4096, PROT_READ | PROT_WRITE) == -ENOMEM);
    p[0] = 7;
    CHECK(p[0] == 7);

    // A read-only shared file mapping cannot become writable.
    int fd = open("/data/hello.txt", O_RDONLY);
    CHECK(fd >= 0);
    char* f = (char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(f));
    CHECK(memcmp(f, "hello world\n", 12) == 0);
    // The file was opened for reading only, and a write through a shared mapping would reach the
    // file itself, so write access can't be added later.
    CHECK(mprotect(f, 4096, PROT_READ | PROT_WRITE) == -EACCES);
    CHECK(munmap(f, 4096) == 0 && close(fd) == 0);
    CHECK(munmap(p, 3 * 4096) == 0);
    return 0;
}

int test_sync_calls()
{
    int fd = open("/s", O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0 && write(fd, "sync", 4) == 4);
    CHECK(sys(fnr::sync) == 0);
    CHECK(sys(fnr::fsync, fd) == 0);
    CHECK(sys(fnr::syncfs, fd) == 0);
    CHECK(sys(fnr::fsync, 99) == -EBADF);
    CHECK(close(fd) == 0 && unlink("/s") == 0);
    return 0;
}

// A row of the table below. fn returns 0 for success or a nonzero code that fits an exit status,
// as CHECK does.
struct test_case {
    const char* name;
    int (*fn)();
};

// Directory reading in the three record formats: the records' lengths and
// names, the next-entry offsets, the end of the directory, and refusals.
int test_directory_reading()
{
    CHECK(mkdir("/rd", 0755) == 0);
    const char* const names[] = {"/rd/x", "/rd/a-longer-name"};
    for (const char* name : names) {
        int fd = open(name, O_WRONLY | O_CREAT, 0644);
        CHECK(fd >= 0 && close(fd) == 0);
    }
    static char buf[512];
    int fd = open("/rd", O_RDONLY);
    CHECK(fd >= 0);
    int n = sys(fnr::getdents64, fd, (long)buf, sizeof buf);
    // getdents64: inode 0, next offset 8, length 16, type 18, name 19.
    int seen = 0, x_len = 0;
    for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 16)) {
        seen++;
        if (strcmp(buf + off + 19, "x") == 0) {
            x_len = *(unsigned short*)(buf + off + 16);
            CHECK(buf[off + 18] == 8);  // a regular file
        }
    }
    // Four entries are the two files plus dot and dot-dot. The record for x is 19 bytes of header
    // plus 2 for the name and its NUL, 21 in all, rounded up to a multiple of 8: 24.
    CHECK(n > 0 && seen == 4 && x_len == 24);
    CHECK(sys(fnr::getdents64, fd, (long)buf, sizeof buf) == 0);

    // getdents: inode 0, next offset 4, length 8, name 10, type in the
    // last byte; a one-letter name makes a 16-byte record.
    CHECK(lseek(fd, 0, 0) == 0);
    n = sys(fnr::getdents, fd, (long)buf, sizeof buf);
    seen = x_len = 0;
    int last = 0;
    for (int off = 0; off < n; off += *(unsigned short*)(buf + off + 8)) {
        seen++;
        last = off;
        if (strcmp(buf + off + 10, "x") == 0) {
            x_len = *(unsigned short*)(buf + off + 8);
            CHECK(buf[off + 15] == 8);
        }
    }
    // Here the record is 10 bytes of header, 2 for the name and its NUL and 1 for the type, 13 in
    // all, rounded up to a multiple of 4: 16. That puts the type at offset 15.
    CHECK(n > 0 && seen == 4 && x_len == 16);
    // The last record's next offset is the directory's position.
    CHECK(*(int*)(buf + last + 4) == lseek(fd, 0, 1));
    CHECK(lseek(fd, 0, 0) == 0);
    // Eight bytes can't hold even the shortest record, and that has to be an error: a 0 would look
    // like the end of the directory.
    CHECK(sys(fnr::getdents, fd, (long)buf, 8) == -EINVAL);

    // The old call: one entry a call, then 0 at the end.
    CHECK(lseek(fd, 0, 0) == 0);
    int calls = 0;
    while (sys(fnr::old_readdir, fd, (long)buf, 1) == 1)
        calls++;
    CHECK(calls == 4);

    // The address lies outside user space on 32-bit MIPS. The loop above has read the directory to
    // its end, so the bad buffer is refused even with no entry left to store.
    CHECK(sys(fnr::getdents64, fd, 0x80000000L, sizeof buf) == -EFAULT);
    CHECK(sys(fnr::getdents64, 99, (long)buf, sizeof buf) == -EBADF);
    close(fd);
    fd = open("/rd/x", O_RDONLY);
    CHECK(sys(fnr::getdents64, fd, (long)buf, sizeof buf) == -ENOTDIR);
    close(fd);
    return 0;
}

// The position in this table, counted from 1, is the exit status for a failed case, so a row added
// in the middle renumbers those after it. The cases run in this order on one file tree.
const test_case cases[] = {
    {"archive entries", test_archive_entries},
    {"read, write and seek", test_read_write_seek},
    {"directories", test_directories},
    {"directory reading", test_directory_reading},
    {"attributes", test_attributes},
    {"mounts", test_mounts},
    {"mount without a source", test_mount_without_source},
    {"propagation and pivot_root", test_propagation_and_pivot},
    {"identity and limits", test_identity_and_limits},
    {"protection changes", test_protection},
    {"sync calls", test_sync_calls},
};

}  // namespace

int main(int, char**, char**)
{
    int failed = 0, first = 0, n = 0;
    printf("fs tests: start\n");
    for (const test_case& c : cases) {
        n++;
        // The child keeps a crash or a changed id of one case away from the next. The printed
        // status is the raw one: a CHECK that returns 44 appears as 0x2c00.
        int status = in_child(c.fn);
        if (status == 0) {
            printf("fs: %s ok\n", c.name);
        } else {
            printf("fs: %s FAILED (status 0x%x)\n", c.name, status);
            // The old count is tested before it is raised, so first is set at the first failure
            // and later ones leave it alone. It stays 0 when nothing failed, which is the exit
            // status for success.
            if (!failed++)
                first = n;
        }
    }
    printf("fs tests: %d passed, %d failed\n", n - failed, failed);
    return first;
}
