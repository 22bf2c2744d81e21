// What the user test programs share: the check that ends a case with its
// line number, files read whole and texts written, the stat record of
// stat64, and running each case in a child of its own with a summary line.
#pragma once

#include "ulib.h"

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

namespace utest {

constexpr long NR_STAT64 = 4213;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr unsigned S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000, S_IFCHR = 0020000;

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
static_assert(sizeof(stat64) == 104);

inline int open(const char* path, int flags, int mode = 0) { return sys(nr::open, (long)path, flags, mode); }
inline int close(int fd) { return sys(nr::close, fd); }
inline int stat(const char* path, stat64* st) { return sys(NR_STAT64, (long)path, (long)st); }

// A line of the console's input (what a host's script typed), without
// its newline.
inline void read_line(char* line, int size)
{
    int n = 0;
    while (n < size - 1) {
        int got = read(0, line + n, 1);
        if (got <= 0 || line[n] == '\n')
            break;
        n++;
    }
    line[n] = 0;
}

// Reads a whole small file into buf (NUL-terminated); its length or an
// error.
inline int slurp(const char* path, char* buf, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int total = 0;
    for (;;) {
        int n = read(fd, buf + total, size - 1 - total);
        if (n <= 0)
            break;
        total += n;
    }
    buf[total] = 0;
    close(fd);
    return total;
}

// Writes a text to a file in one write; the write's result.
inline int write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

// Makes path the node of the misc device name, whose minor /proc/misc
// gives: the node's mknod result, -1 without /proc/misc, -2 when the
// device is not listed.
inline int misc_node(const char* name, const char* path)
{
    static char misc[1024];
    if (slurp("/proc/misc", misc, sizeof misc) <= 0)
        return -1;
    char entry[40];
    snprintf(entry, sizeof entry, " %s\n", name);
    const char* at = strstr(misc, entry);
    if (!at)
        return -2;
    const char* p = at;
    while (p > misc && p[-1] != '\n')
        p--;
    int minor = 0;
    for (; p < at; p++)
        if (*p >= '0' && *p <= '9')
            minor = minor * 10 + (*p - '0');
    return sys(4014 /* mknod */, (long)path, 020000 | 0600, (10 << 8) | minor);
}

struct test_case {
    const char* name;
    int (*fn)();
};

// Runs every case in a child of its own and prints "<title>: <name> ok"
// or FAILED per case and "<title> tests: N passed, N failed"; returns the
// number of the first failed case, 0 when all passed.
template <int N>
int run_cases(const char* title, const test_case (&cases)[N])
{
    int failed = 0, first = 0;
    printf("%s tests: start\n", title);
    for (int k = 0; k < N; k++) {
        int status = -1;
        pid_t pid = fork();
        if (pid == 0)
            exit_(cases[k].fn());
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            status = -1;
        if (status == 0) {
            printf("%s: %s ok\n", title, cases[k].name);
        } else {
            printf("%s: %s FAILED (status 0x%x)\n", title, cases[k].name, status);
            if (!failed++)
                first = k + 1;
        }
    }
    printf("%s tests: %d passed, %d failed\n", title, N - failed, failed);
    return first;
}

}  // namespace utest
