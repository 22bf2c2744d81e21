// What the file-write campaigns share (the ext4 campaigns of
// ext4_campaign.h and the file mix of fs_mix.cpp): system-call numbers and
// wrappers, the bytes they write and how a file's expected bytes are told
// to the host, settings from the command line, ordinary users on chosen
// CPUs, stores that may fail, a volume filled nearly to its end, and what
// a hang leaves to read.
#pragma once

#include "../rt/fsutil.h"

namespace campaign {

using namespace fsutil;

constexpr long NR_PREAD64 = 4200, NR_PWRITE64 = 4201, NR_FSYNC = 4118, NR_FTRUNCATE = 4093, NR_FALLOCATE = 4320,
               NR_UNLINK = 4010, NR_LSEEK = 4019, NR_WRITEV = 4146, NR_FCHMOD = 4094, NR_SETGROUPS = 4081,
               NR_SETRESUID = 4185, NR_SETRESGID = 4190, NR_SCHED_SETAFFINITY = 4239, NR_RENAME = 4038,
               NR_CHMOD = 4015, NR_FSTAT64 = 4215, NR_SYNC = 4036, NR_MSYNC = 4144, NR_FDATASYNC = 4152,
               NR_MADVISE = 4218, NR_TRUNCATE = 4092, NR_FCHOWN = 4095, NR_SYNCFS = 4342;
constexpr int O_DIRECT = 0x8000, O_DIRECTORY = 0x10000;
constexpr unsigned NOBODY = 65534;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2, FALLOC_COLLAPSE_RANGE = 8, FALLOC_ZERO_RANGE = 0x10,
              FALLOC_INSERT_RANGE = 0x20;
constexpr int EOPNOTSUPP = 122, EFAULT = 14;

inline int strncmp_(const char* a, const char* b, int n)
{
    for (int k = 0; k < n; k++) {
        if (a[k] != b[k])
            return (unsigned char)a[k] - (unsigned char)b[k];
        if (!a[k])
            return 0;
    }
    return 0;
}

// cpu < 0: either.
inline bool pin_to(int cpu)
{
    unsigned long mask = cpu < 0 ? 3UL : 1UL << cpu;
    return sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask) == 0;
}

inline int fallocate(int fd, int mode, int off, int len) { return sys(NR_FALLOCATE, fd, mode, off, 0, len, 0); }
inline int pread(int fd, void* buf, int len, int off) { return sys(NR_PREAD64, fd, (long)buf, len, 0, off, 0); }
inline int pwrite(int fd, const void* buf, int len, int off)
{
    return sys(NR_PWRITE64, fd, (long)buf, len, 0, off, 0);
}
inline int fsync(int fd) { return sys(NR_FSYNC, fd); }
inline long long file_size(int fd)
{
    stat64 st;
    return sys(NR_FSTAT64, fd, (long)&st) ? -1 : st.st_size;
}

// The campaigns' generator (xorshift): a stream's calls follow from the
// state it is seeded with.
inline u32 rng_state;
inline u32 rnd(u32 n)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return n ? rng_state % n : 0;
}

// Prints the prompt and reads one line of the host's orders from the
// console (without its newline).
inline void read_orders_line(const char* prompt, char* line, int size)
{
    printf("%s\n", prompt);
    read_line(line, size);
}

// The bytes the campaigns write: odd, so that a zero always means a hole
// or a punched range, and derived from the position and a fill number, so
// that a run of bytes of one fill is told to the host as one segment.
inline unsigned char data_byte(int pos, int fill) { return (unsigned char)(pattern_byte(pos, fill) | 1); }
inline int fill_of(int pos, unsigned char byte) { return (byte - pattern_byte(pos, 0)) & 0xff; }

// Settings: "<prefix>_<key>=N" on the command line (the seed also from
// the orders).
inline int setting(const char* prefix, const char* key, int fallback)
{
    static char cmdline[512];
    if (!cmdline[0] && slurp("/proc/cmdline", cmdline, sizeof cmdline) <= 0)
        return fallback;
    char word[48];
    snprintf(word, sizeof word, " %s_%s=", prefix, key);
    const char* p = strstr(cmdline, word);
    if (!p)
        return fallback;
    int n = 0;
    for (p += strlen(word); *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

// A failed check inside a stream: its line and the kind it counts as.
#define FAILS(kind, cond)                                                            \
    do {                                                                             \
        if (!(cond)) {                                                               \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);             \
            return kind;                                                             \
        }                                                                            \
    } while (0)

// The process becomes an ordinary user, on one CPU (cpu < 0: either).
inline bool become_user_on(unsigned uid, int cpu)
{
    constexpr long NR_GETUID = 4024;
    if (sys(NR_GETUID) != (long)uid &&
        (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, uid, uid, uid) || sys(NR_SETRESUID, uid, uid, uid)))
        return false;
    return cpu < 0 || pin_to(cpu);
}

// The ordinary user the fuzzers run as.
inline bool become_nobody_on(int cpu) { return become_user_on(NOBODY, cpu); }

// The segments of a file's expected bytes for the host: "A-B:F" for
// bytes [A, B) of fill F, "A-B:z" for zeroes, joined by commas.
// The segments written into out (room bytes, NUL-terminated, cut short
// when they do not fit); their length.
inline int format_segments(char* out, int room, const unsigned char* bytes, int size)
{
    if (!size)
        return snprintf(out, room, "-");
    int used = 0;
    out[0] = 0;
    for (int start = 0, k; start < size && used < room - 1; start = k) {
        int fill = fill_of(start, bytes[start]);
        for (k = start + 1; k < size; k++)
            if (bytes[start] ? bytes[k] != data_byte(k, fill) : bytes[k] != 0)
                break;
        if (bytes[start])
            used += snprintf(out + used, room - used, "%s%d-%d:%d", start ? "," : "", start, k, fill);
        else
            used += snprintf(out + used, room - used, "%s%d-%d:z", start ? "," : "", start, k);
    }
    return used < room ? used : room - 1;
}

inline void print_segments(const unsigned char* bytes, int size)
{
    static char text[65536];
    write(1, text, format_segments(text, sizeof text, bytes, size));
}

inline int sync_dir(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    int err = fsync(fd);
    close(fd);
    return err;
}

// The filler emptied and written again up to left bytes.
inline void rewrite_filler(int fd, const unsigned char* buf, int chunk, long left)
{
    if (sys(NR_FTRUNCATE, fd, 0))
        exit_(252);
    for (long done = 0; done < left;) {
        int n = pwrite(fd, buf, left - done < chunk ? left - done : chunk, done);
        if (n <= 0)
            exit_(253);
        done += n;
    }
    if (fsync(fd))
        exit_(254);
}

// The filler's writer (fill_volume), as the ordinary user: it fills the
// volume from the filler's end and cuts the filler back to leave room
// (exit 249: the cut was refused, the filler is as filled); with rewrite
// it empties the filler and writes it again up to where the cut was to
// end.
inline void fill_volume_child(const char* filler, long room, bool keep, bool rewrite)
{
    if (!become_nobody_on(-1))
        exit_(250);
    int fd = open(filler, O_RDWR | O_CREAT | (keep || rewrite ? 0 : O_TRUNC), 0644);
    if (fd < 0)
        exit_(251);
    static unsigned char buf[65536];
    memset(buf, 0x5b, sizeof buf);
    long long had = keep || rewrite ? file_size(fd) : 0;
    long size = had > 0 ? (long)had : 0;
    for (int chunk = sizeof buf; chunk >= 1024 && !rewrite;) {
        int n = pwrite(fd, buf, chunk, size);
        if (n > 0)
            size += n;
        else
            chunk /= 2;
    }
    fsync(fd);
    long left = size > room ? size - room : 0;
    if (rewrite)
        rewrite_filler(fd, buf, sizeof buf, left);
    else if (sys(NR_FTRUNCATE, fd, left))
        exit_(249);
    else if (fsync(fd))
        rewrite_filler(fd, buf, sizeof buf, left);
    close(fd);
    exit_(0);
}

// Fills the volume mounted at dir as the ordinary user with dir/filler up
// to that user's limit and then gives back what leaves about room free
// for nobody: a volume where the campaign's calls sometimes meet ENOSPC.
// The directory is opened to every user first, unless its filesystem has
// no owners (its mount options grant that).  With keep, a filler an
// earlier boot left (a run resumed after a power cut) is grown from its
// end, not written again from nothing.
inline int fill_volume(long room, const char* dir = "/mnt", bool set_mode = true, bool keep = false)
{
    char filler[64];
    snprintf(filler, sizeof filler, "%s/filler", dir);
    CHECK(!set_mode || sys(NR_CHMOD, (long)dir, 0777) == 0);
    int status = -1;
    for (int pass = 0; pass < 2; pass++) {
        pid_t pid = fork();
        if (pid == 0)
            fill_volume_child(filler, room, keep, pass == 1);
        CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
        if (status != 249 << 8)
            break;
        // A filesystem that budgets a truncation refuses one on a volume
        // full for the ordinary user unless it empties the file.  Root
        // may use the room kept for it: the same cut, without the filler
        // (hundreds of megabytes where the flash compresses it) written
        // again.  Only where root is refused too is it written again.
        int fd = open(filler, O_RDWR);
        long long size = fd >= 0 ? file_size(fd) : -1;
        bool cut = size >= 0 && sys(NR_FTRUNCATE, fd, size > room ? size - room : 0) == 0;
        if (cut)
            status = fsync(fd) ? 254 << 8 : 0;
        if (fd >= 0)
            close(fd);
        if (cut)
            break;
    }
    if (status)
        printf("    the filler's writer ended with status 0x%x\n", status);
    CHECK(status == 0);
    return 0;
}

inline int set_up_root()
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") || mkdir("/proc") || mount("proc", "/proc", "proc") ||
        mkdir("/sys") || mount("sysfs", "/sys", "sysfs"))
        return -1;
    return 0;
}

// Every task in state D (waiting uninterruptibly) or R, with what it
// waits in: what a hang leaves to read, printed when the calls stop.
inline void print_stuck_tasks()
{
    static char names[16384], stat[256], wchan[64], path[48];
    int count = list_names("/proc", names, sizeof names);
    for (char* p = names; count > 0 && *p;) {
        char* end = strchr(p, '/');
        if (end)
            *end = 0;
        if (*p >= '0' && *p <= '9') {
            snprintf(path, sizeof path, "/proc/%s/stat", p);
            const char* close_paren = slurp(path, stat, sizeof stat) > 0 ? strchr(stat, ')') : nullptr;
            char state = close_paren && close_paren[1] ? close_paren[2] : '?';
            if (state == 'D' || state == 'R') {
                snprintf(path, sizeof path, "/proc/%s/wchan", p);
                if (slurp(path, wchan, sizeof wchan) < 0)
                    wchan[0] = 0;
                *(char*)(close_paren + 1) = 0;
                printf("    task %s %c %s\n", stat, state, wchan);
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
}

// Memory shared by a process and its children (results, progress).
inline void* shared_page(int size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return mmap_failed(p) ? nullptr : p;
}

// Stores data of fill into map[from, to) in order; where a store may fail
// (a nearly full volume: the fault gets SIGBUS for want of a block) they run
// in a child that notes each position before storing there.  Returns
// where the stores stopped (to when all were made), or -1 if the child
// could not run.
inline int store_bytes(volatile unsigned char* map, int from, int to, int fill, bool may_fail)
{
    if (!may_fail) {
        for (int k = from; k < to; k++)
            map[k] = data_byte(k, fill);
        return to;
    }
    // A page of its own: two writers on the two CPUs store at once.
    volatile int* progress = (volatile int*)shared_page(4096);
    if (!progress)
        return -1;
    *progress = from;
    pid_t pid = fork();
    if (pid == 0) {
        for (int k = from; k < to; k++) {
            *progress = k;
            map[k] = data_byte(k, fill);
        }
        *progress = to;
        exit_(0);
    }
    int status = -1;
    int stopped = *progress;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid ||
        (status && !(wifsignaled(status) && wtermsig(status) == SIGBUS)))
        stopped = -1;
    else
        stopped = *progress;
    munmap((void*)progress, 4096);
    return stopped;
}

}  // namespace campaign
