// Set-user-ID and set-group-ID bits against an ordinary user (uid and gid
// 65534, no other groups) on a directory of the filesystem under test: a
// file it makes in a set-group-ID directory of a group it is not in (or in
// any directory of such a group, where new files take their directory's
// group) loses that bit, and whatever it changes in a root program it may
// write (grown, punched, written through a shared mapping) loses both
// bits, as write() makes it.  Root and members of the group keep them.
// Every file is checked by its mode and by running it as that user: it is
// a copy of /bin/id_probe, whose exit status says which effective ids are 0.
// A set-uid-root program writing into a descriptor the user opened
// (/bin/suid_print, which prints its argument) counts as that user.
#pragma once

#include "../rt/utest.h"

namespace setid {

using utest::close;
using utest::open;
using utest::stat;
using utest::stat64;

constexpr long NR_UNLINK = 4010, NR_CHMOD = 4015, NR_LSEEK = 4019, NR_MKDIR = 4039, NR_UMASK = 4060, NR_DUP2 = 4063,
               NR_SETGROUPS = 4081, NR_FTRUNCATE = 4093, NR_SETRESUID = 4185, NR_SETRESGID = 4190, NR_SETXATTR = 4224,
               NR_GETXATTR = 4227, NR_REMAP_FILE_PAGES = 4251, NR_FALLOCATE = 4320, NR_PIPE2 = 4328;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x100, O_EXCL = 0x400, O_DIRECT = 0x8000;
constexpr unsigned S_IFREG = 0100000, S_IFDIR = 0040000, S_ISUID = 04000, S_ISGID = 02000, S_IXGRP = 010, S_IXOTH = 01;
constexpr int EOPNOTSUPP = 122;
constexpr unsigned NOBODY = 65534;
// The probe, then zeros up to SPAN: the changes below stay in the zeros
// from ZEROS on, so that the file still runs.
constexpr long ZEROS = 128 * 1024, SPAN = ZEROS + 64 * 1024;

struct fs_kind {
    const char* dir;   // made here, on the filesystem under test
    bool preallocate;  // fallocate without a hole to punch
    bool punch;
    bool write_faults;  // a write through a shared mapping faults into the filesystem
    bool direct_io;
    bool caps;  // it keeps capability attributes ("security.capability")
};

// Runs fn as root, or in a child as the ordinary user (with group 0 among
// its groups if asked); 0 when fn returned 0.
template <typename Fn>
int run_as(unsigned uid, bool in_group0, Fn fn)
{
    if (uid == 0)
        return fn();
    pid_t pid = fork();
    if (pid == 0) {
        unsigned groups[1] = {0};
        if (sys(NR_SETGROUPS, in_group0 ? 1 : 0, (long)groups) || sys(NR_SETRESGID, uid, uid, uid) ||
            sys(NR_SETRESUID, uid, uid, uid))
            exit_(250);
        exit_(fn());
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

// The probe's exit status when the ordinary user runs path.
inline int run_probe(const char* path)
{
    int status = run_as(NOBODY, false, [path] {
        const char* argv[] = {path, nullptr};
        const char* envp[] = {nullptr};
        sys(nr::execve, (long)path, (long)argv, (long)envp);
        return 100;
    });
    return wifexited(status) ? wexitstatus(status) : 200;
}

// What the probe reports when the ordinary user runs a file of this mode
// and these owners.
inline int ids_for(unsigned mode, unsigned uid, unsigned gid)
{
    bool as_root = (mode & S_ISUID) && uid == 0;
    bool as_group0 = (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && gid == 0;
    return (as_root ? 1 : 0) | (as_group0 ? 2 : 0);
}

// The file has this mode, and running it gives the ids this mode gives.
inline bool holds(const char* path, unsigned type, unsigned mode)
{
    stat64 st = {};
    if (stat(path, &st) != 0) {
        printf("    %s: gone\n", path);
        return false;
    }
    bool ok = st.st_mode == (type | mode);
    if (!ok)
        printf("    %s: mode 0x%x, not 0x%x\n", path, st.st_mode, type | mode);
    if (type == S_IFREG && (mode & S_IXOTH)) {
        int ids = run_probe(path), want = ids_for(mode, st.st_uid, st.st_gid);
        if (ids != want)
            printf("    %s: run by uid %u, the probe reports %d, not %d\n", path, NOBODY, ids, want);
        ok = ok && ids == want;
    }
    return ok;
}

// Writes the probe and its zeros (a hole) into path, as whoever calls it.
inline bool fill(const char* path)
{
    static char buf[ZEROS + 1];
    int in = open("/bin/id_probe", O_RDONLY);
    int n = in < 0 ? -1 : read(in, buf, sizeof buf);
    close(in);
    if (n <= 0 || n > ZEROS)
        return false;
    int fd = open(path, O_WRONLY);
    bool ok = fd >= 0 && write(fd, buf, n) == n && sys(NR_FTRUNCATE, fd, SPAN) == 0;
    return close(fd) == 0 && ok;
}

// Runs /bin/suid_print with fd as its standard output, so that the
// set-uid-root program writes text (with its "\xNN" escapes) there; its
// exit status (0: all written, else the write's error number), 200 if it
// did not end by itself.
inline int print_as_root(int fd, const char* text)
{
    pid_t pid = fork();
    if (pid == 0) {
        const char* argv[] = {"/bin/suid_print", text, nullptr};
        const char* envp[] = {nullptr};
        if (sys(NR_DUP2, fd, 1) == 1)
            sys(nr::execve, (long)argv[0], (long)argv, (long)envp);
        exit_(252);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !wifexited(status))
        return 200;
    return wexitstatus(status);
}

// A root program of this mode that everyone may write.
inline bool root_program(const char* path, unsigned mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0700);
    return fd >= 0 && close(fd) == 0 && fill(path) && sys(NR_CHMOD, (long)path, mode) == 0;
}

// File capabilities (revision 2, effective): the raw-network capability.
inline long set_caps(const char* path)
{
    static const unsigned data[5] = {0x02000001, 1u << 13, 0, 0, 0};
    return sys(NR_SETXATTR, (long)path, (long)"security.capability", (long)data, sizeof data, 0);
}

inline bool has_caps(const char* path) { return sys(NR_GETXATTR, (long)path, (long)"security.capability", 0, 0) > 0; }

// Checks every row of a table, so that one row that fails hides no other;
// the first failure's code.
template <typename Row, int N, typename Fn>
int each_row(const fs_kind& fs, const Row (&rows)[N], Fn check)
{
    int first = 0;
    for (const Row& r : rows) {
        int err = check(r);
        if (err)
            printf("    %s: %s failed\n", fs.dir, r.name);
        first = first ? first : err;
    }
    return first;
}

// A file or directory made by one user, with the mode it asks for and the
// mode it must get.
struct made_row {
    const char* name;
    bool dir;
    unsigned uid;
    bool in_group0;
    unsigned mode, want;
};

// Makes each row's file in a new directory of group 0 with this mode, then
// fills it as root (whose writes keep the bits) and checks its owners and
// mode, and what running it gives.
template <int N>
int made_in(const fs_kind& fs, const char* name, unsigned dir_mode, const made_row (&rows)[N])
{
    char dir[64];
    snprintf(dir, sizeof dir, "%s/%s", fs.dir, name);
    CHECK(sys(NR_MKDIR, (long)dir, 0777) == 0 && sys(NR_CHMOD, (long)dir, dir_mode) == 0);
    return each_row(fs, rows, [&dir](const made_row& r) -> int {
        char path[96];
        snprintf(path, sizeof path, "%s/%s", dir, r.name);
        int err = run_as(r.uid, r.in_group0, [&r, &path] {
            if (r.dir)
                return (int)sys(NR_MKDIR, (long)path, r.mode);
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, r.mode);
            return fd < 0 ? fd : close(fd);
        });
        CHECK(err == 0);
        CHECK(r.dir || fill(path));
        stat64 st;
        CHECK(stat(path, &st) == 0 && st.st_gid == 0 && st.st_uid == r.uid);
        CHECK(holds(path, r.dir ? S_IFDIR : S_IFREG, r.want));
        return 0;
    });
}

inline int made_in_setgid_dir(const fs_kind& fs)
{
    static const made_row rows[] = {
        {"outsider", false, NOBODY, false, 02755, 0755},
        // Without group execute the bit gives no group on exec.
        {"outsider-no-gx", false, NOBODY, false, 02644, 02644},
        {"member", false, NOBODY, true, 02755, 02755},
        {"root", false, 0, false, 02755, 02755},
        {"outsider-dir", true, NOBODY, false, 0755, 02755},
    };
    return made_in(fs, "sgid", 02777, rows);
}

// Mounted so that new files take their directory's group whatever its
// mode (ext4's grpid), any directory of a group the user is not in gives
// that group: the same rule holds there, without a set-group-ID directory.
inline int made_under_grpid(const fs_kind& fs)
{
    static const made_row rows[] = {
        {"outsider", false, NOBODY, false, 02755, 0755},
        {"outsider-no-gx", false, NOBODY, false, 02644, 02644},
        {"member", false, NOBODY, true, 02755, 02755},
        {"root", false, 0, false, 02755, 02755},
        {"outsider-dir", true, NOBODY, false, 0755, 0755},
    };
    return made_in(fs, "grpid", 0777, rows);
}

inline int fallocated(const fs_kind& fs)
{
    constexpr int KEEP_SIZE = 1, PUNCH_HOLE = 2;
    static const struct {
        const char* name;
        unsigned uid;
        int mode;
        long offset;
        unsigned want;
    } rows[] = {
        {"grown", NOBODY, 0, SPAN, 0777},
        {"preallocated", NOBODY, KEEP_SIZE, SPAN, 0777},
        {"punched", NOBODY, KEEP_SIZE | PUNCH_HOLE, ZEROS, 0777},
        {"grown-by-root", 0, 0, SPAN, 06777},
    };
    return each_row(fs, rows, [&fs](const auto& r) -> int {
        char path[96];
        snprintf(path, sizeof path, "%s/%s", fs.dir, r.name);
        CHECK(root_program(path, 06777));
        bool can = r.mode & PUNCH_HOLE ? fs.punch : fs.preallocate;
        int err = run_as(r.uid, false, [&r, &path, can] {
            int fd = open(path, O_RDWR);
            int e = (int)sys(NR_FALLOCATE, fd, r.mode, r.offset, 0, 8192, 0);
            close(fd);
            return e == (can ? 0 : -EOPNOTSUPP) ? 0 : 1;
        });
        CHECK(err == 0);
        // A refused change leaves the bits.
        CHECK(holds(path, S_IFREG, can ? r.want : 06777));
        return 0;
    });
}

inline int written_through_mappings(const fs_kind& fs)
{
    enum class touch { write, read_then_write, direct_read, mprotect_then_write };
    static const struct {
        const char* name;
        unsigned uid;
        int flags;
        touch how;
        unsigned want;
    } rows[] = {
        {"mapped-write", NOBODY, MAP_SHARED, touch::write, 0777},
        {"mapped-read-then-write", NOBODY, MAP_SHARED, touch::read_then_write, 0777},
        // Mapped read-only, read, and made writable.
        {"mapped-mprotect-then-write", NOBODY, MAP_SHARED, touch::mprotect_then_write, 0777},
        // A direct read into the file's own mapping faults while the read
        // holds the file.
        {"mapped-direct-read", NOBODY, MAP_SHARED, touch::direct_read, 0777},
        {"mapped-privately", NOBODY, MAP_PRIVATE, touch::write, 06777},
        {"mapped-by-root", 0, MAP_SHARED, touch::write, 06777},
    };
    return each_row(fs, rows, [&fs](const auto& r) -> int {
        if ((r.flags == MAP_SHARED && !fs.write_faults) || (r.how == touch::direct_read && !fs.direct_io))
            return 0;
        char path[96];
        snprintf(path, sizeof path, "%s/%s", fs.dir, r.name);
        CHECK(root_program(path, 06777));
        int err = run_as(r.uid, false, [&r, &path] {
            int mode = r.flags == MAP_PRIVATE ? O_RDONLY : r.how == touch::direct_read ? O_RDWR | O_DIRECT : O_RDWR;
            int fd = open(path, mode);
            bool later = r.how == touch::mprotect_then_write;
            auto* p = (volatile char*)mmap(nullptr, 8192, later ? PROT_READ : PROT_READ | PROT_WRITE, r.flags, fd,
                                           ZEROS / 4096);
            if (fd < 0 || mmap_failed((void*)p))
                return 1;
            if (r.how == touch::read_then_write || later) {
                char c = p[0];
                if (later && mprotect((void*)p, 8192, PROT_READ | PROT_WRITE))
                    return 4;
                p[0] = c;
            } else if (r.how == touch::write) {
                p[0] = 0;
            } else if (sys(NR_LSEEK, fd, ZEROS + 4096, 0) != ZEROS + 4096 || read(fd, (void*)p, 4096) != 4096) {
                return 2;
            }
            return munmap((void*)p, 8192) || close(fd) ? 3 : 0;
        });
        CHECK(err == 0);
        CHECK(holds(path, S_IFREG, r.want));
        return 0;
    });
}

// The user maps a program that has no bits yet and writes every page of
// the mapping; root sets set-id bits or file capabilities; the user writes
// through the same mapping again, which must drop them, also when an
// mprotect that makes the mapping writable again comes before that write
// (it makes written pages writable without a fault unless the bits
// cleaned them).  Root's own writes keep the bits.
inline int set_after_mapping(const fs_kind& fs)
{
    enum class gain { setuid, setgid, caps };
    enum class reprotect {
        none,
        exec,           // read, write and execute after the bits came
        read_and_back,  // read-only, then writable again, after the bits
        read_before,    // read-only before the bits, writable after
    };
    static const struct {
        const char* name;
        unsigned uid;
        gain how;
        bool nonlinear;  // its first page shows the second (remap_file_pages)
        reprotect mprotect_to;
        unsigned want;
    } rows[] = {
        {"setuid-after-mapping", NOBODY, gain::setuid, false, reprotect::none, 0777},
        {"setgid-after-mapping", NOBODY, gain::setgid, false, reprotect::none, 0777},
        {"caps-after-mapping", NOBODY, gain::caps, false, reprotect::none, 0777},
        {"setuid-after-nonlinear-mapping", NOBODY, gain::setuid, true, reprotect::none, 0777},
        {"setuid-after-mapping-then-exec", NOBODY, gain::setuid, false, reprotect::exec, 0777},
        {"setuid-after-mapping-then-read-and-back", NOBODY, gain::setuid, false, reprotect::read_and_back, 0777},
        {"setuid-after-read-only-mapping", NOBODY, gain::setuid, false, reprotect::read_before, 0777},
        {"setuid-after-nonlinear-then-read-and-back", NOBODY, gain::setuid, true, reprotect::read_and_back, 0777},
        {"setuid-after-root-mapping", 0, gain::setuid, false, reprotect::none, 04777},
    };
    return each_row(fs, rows, [&fs](const auto& r) -> int {
        if (!fs.write_faults || (r.how == gain::caps && !fs.caps))
            return 0;
        char path[96];
        snprintf(path, sizeof path, "%s/%s", fs.dir, r.name);
        CHECK(root_program(path, 0777));
        int mapped[2], set[2];
        CHECK(sys(NR_PIPE2, (long)mapped, 0) == 0 && sys(NR_PIPE2, (long)set, 0) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (r.uid && (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, r.uid, r.uid, r.uid) ||
                          sys(NR_SETRESUID, r.uid, r.uid, r.uid)))
                exit_(250);
            int fd = open(path, O_RDWR);
            auto* p = (volatile char*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, ZEROS / 4096);
            if (fd < 0 || mmap_failed((void*)p))
                exit_(1);
            if (r.nonlinear && sys(NR_REMAP_FILE_PAGES, (long)p, 4096, 0, ZEROS / 4096 + 1, 0))
                exit_(4);
            p[0] = 1;
            p[4096] = 1;
            auto prot = [p](int to) { return mprotect((void*)p, 8192, to) == 0; };
            constexpr int RW = PROT_READ | PROT_WRITE;
            if (r.mprotect_to == reprotect::read_before && !prot(PROT_READ))
                exit_(5);
            char c = 0;
            if (write(mapped[1], &c, 1) != 1 || read(set[0], &c, 1) != 1)
                exit_(2);
            bool again = true;
            if (r.mprotect_to == reprotect::exec)
                again = prot(RW | PROT_EXEC);
            else if (r.mprotect_to == reprotect::read_and_back)
                again = prot(PROT_READ) && prot(RW);
            else if (r.mprotect_to == reprotect::read_before)
                again = prot(RW);
            if (!again)
                exit_(5);
            p[0] = 2;
            p[4096] = 2;
            exit_(munmap((void*)p, 8192) || close(fd) ? 3 : 0);
        }
        char c = 0;
        CHECK(pid > 0 && read(mapped[0], &c, 1) == 1);
        long err = r.how == gain::caps ? set_caps(path)
                                       : sys(NR_CHMOD, (long)path, r.how == gain::setuid ? 04777 : 02777);
        CHECK(write(set[1], &c, 1) == 1);
        int status = -1;
        CHECK(waitpid(pid, &status, 0) == pid && status == 0 && err == 0);
        close(mapped[0]);
        close(mapped[1]);
        close(set[0]);
        close(set[1]);
        CHECK(!has_caps(path));
        CHECK(holds(path, S_IFREG, r.want));
        return 0;
    });
}

// Bits that root's write kept stay only for root: the next write, by a
// member of the group, drops them as it would on a file root never wrote.
inline int written_after_root(const fs_kind& fs)
{
    static const struct {
        const char* name;
        unsigned mode, want;
    } rows[] = {
        {"root-then-member-suid", 04775, 0775},
        {"root-then-member-sgid", 02775, 0775},
        {"root-then-member-both", 06775, 0775},
    };
    return each_row(fs, rows, [&fs](const auto& r) -> int {
        char path[96];
        snprintf(path, sizeof path, "%s/%s", fs.dir, r.name);
        CHECK(root_program(path, r.mode));
        auto write_zeros = [&path] {
            int fd = open(path, O_WRONLY);
            char zero[16] = {};
            bool ok = fd >= 0 && sys(NR_LSEEK, fd, ZEROS, 0) == ZEROS && write(fd, zero, sizeof zero) == sizeof zero;
            return close(fd) == 0 && ok ? 0 : 1;
        };
        CHECK(write_zeros() == 0);
        CHECK(holds(path, S_IFREG, r.mode));
        CHECK(run_as(NOBODY, true, write_zeros) == 0);
        CHECK(holds(path, S_IFREG, r.want));
        return 0;
    });
}

// A program with file capabilities loses them to any change of its
// contents (a write, a truncate to a new size), root's too; a
// truncate to the size it has changes nothing and keeps them.
inline int capability_dropped(const fs_kind& fs)
{
    enum class change { write, truncate };
    static const struct {
        const char* name;
        unsigned uid;
        change how;
        long size_change;  // of a truncate
        bool kept;
    } rows[] = {
        {"caps-written", NOBODY, change::write, 0, false},
        {"caps-written-by-root", 0, change::write, 0, false},
        {"caps-truncated-longer", NOBODY, change::truncate, 4096, false},
        {"caps-truncated-shorter", NOBODY, change::truncate, -4096, false},
        {"caps-truncated-longer-by-root", 0, change::truncate, 4096, false},
        {"caps-truncated-to-its-size", NOBODY, change::truncate, 0, true},
    };
    return each_row(fs, rows, [&fs](const auto& r) -> int {
        if (!fs.caps)
            return 0;
        char path[96];
        snprintf(path, sizeof path, "%s/%s", fs.dir, r.name);
        CHECK(root_program(path, 0777) && set_caps(path) == 0 && has_caps(path));
        int err = run_as(r.uid, false, [&r, &path] {
            int fd = open(path, O_RDWR);
            long e = fd < 0 ? fd : 0;
            if (!e && r.how == change::write)
                e = sys(NR_LSEEK, fd, ZEROS, 0) == ZEROS && write(fd, "x", 1) == 1 ? 0 : 1;
            else if (!e)
                e = sys(NR_FTRUNCATE, fd, SPAN + r.size_change);
            close(fd);
            return e ? 1 : 0;
        });
        CHECK(err == 0);
        CHECK(has_caps(path) == r.kept);
        return 0;
    });
}

// A set-uid-root program whose standard output is a world-writable root
// program the user opened writes it for the user: the bits go.  Root's own
// descriptor keeps them.
inline int written_for_opener(const fs_kind& fs)
{
    static const struct {
        const char* name;
        unsigned opener;
        unsigned want;
    } rows[] = {
        {"printed-for-user", NOBODY, 0777},
        {"printed-for-root", 0, 06777},
    };
    return each_row(fs, rows, [&fs](const auto& r) -> int {
        char path[96];
        snprintf(path, sizeof path, "%s/%s", fs.dir, r.name);
        CHECK(root_program(path, 06777));
        int err = run_as(r.opener, false, [&path] {
            int fd = open(path, O_WRONLY);
            if (fd < 0 || sys(NR_LSEEK, fd, ZEROS, 0) != ZEROS)
                return 1;
            int st = print_as_root(fd, "patched");
            return close(fd) == 0 && st == 0 ? 0 : 2;
        });
        CHECK(err == 0);
        CHECK(holds(path, S_IFREG, r.want));
        return 0;
    });
}

// Minor faults this process has taken.
inline long minor_faults()
{
    constexpr long NR_GETRUSAGE = 4077;
    long usage[18] = {};
    sys(NR_GETRUSAGE, 0, (long)usage);
    return usage[8];
}

// Emulated time in microseconds.
inline long now_us()
{
    constexpr long NR_CLOCK_GETTIME = 4263, CLOCK_MONOTONIC = 1;
    long ts[2] = {};
    sys(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)ts);
    return ts[0] * 1000000 + ts[1] / 1000;
}

// Another user sets set-id bits on a file of its own over and over: a
// user writing through shared mappings of another program takes one fault
// per fresh mapping, none taken again for bits that are not its file's.
inline int others_setting_bits(const fs_kind& fs)
{
    constexpr long NR_CHOWN = 4202, NR_SCHED_SETAFFINITY = 4239, WRITES = 1000;
    char mine[96], theirs[96];
    snprintf(mine, sizeof mine, "%s/written-while-others-chmod", fs.dir);
    snprintf(theirs, sizeof theirs, "%s/chmodded-by-its-owner", fs.dir);
    CHECK(root_program(mine, 0666) && root_program(theirs, 0755));
    CHECK(sys(NR_CHOWN, (long)theirs, NOBODY, NOBODY) == 0);
    auto on_cpu = [](unsigned long mask) { return sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask) == 0; };
    pid_t owner = fork();
    if (owner == 0) {
        if (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, NOBODY, NOBODY, NOBODY) ||
            sys(NR_SETRESUID, NOBODY, NOBODY, NOBODY) || !on_cpu(2))
            exit_(250);
        for (;;)
            sys(NR_CHMOD, (long)theirs, 04755);
    }
    int err = run_as(1000, false, [&mine, &on_cpu] {
        int fd = open(mine, O_RDWR);
        if (fd < 0 || !on_cpu(1))
            return 1;
        long before = minor_faults();
        for (long i = 0; i < WRITES; i++) {
            auto* p = (volatile char*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, ZEROS / 4096 + i % 16);
            if (mmap_failed((void*)p))
                return 2;
            p[0] = (char)i;
            munmap((void*)p, 4096);
        }
        long faults = minor_faults() - before;
        if (faults > WRITES + WRITES / 200) {
            printf("    %ld faults for %ld writes\n", faults, WRITES);
            return 3;
        }
        return close(fd);
    });
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    CHECK(err == 0);
    return 0;
}

// Setting set-id bits on a file with many pages cached and one mapped
// shared costs about what it costs with none mapped: what the mappings
// map is write-protected, not what the cache holds.
inline int bits_on_a_big_cached_file(const fs_kind& fs)
{
    constexpr long PAGES = 4096, SLACK_US = 1000;
    char path[96];
    snprintf(path, sizeof path, "%s/big-cached", fs.dir);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    CHECK(fd >= 0);
    static char page[4096];
    memset(page, 'b', sizeof page);
    for (long i = 0; i < PAGES; i++)
        CHECK(write(fd, page, sizeof page) == (long)sizeof page);
    long took[2];
    for (int mapped = 0; mapped < 2; mapped++) {
        void* p = mapped ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
        CHECK(!mapped || !mmap_failed(p));
        long start = now_us();
        CHECK(sys(NR_CHMOD, (long)path, 04777) == 0);
        took[mapped] = now_us() - start;
        CHECK(sys(NR_CHMOD, (long)path, 0777) == 0);
        if (mapped)
            munmap(p, 4096);
    }
    close(fd);
    if (took[1] > took[0] + SLACK_US)
        printf("    chmod took %ld us with a page mapped, %ld us without\n", took[1], took[0]);
    CHECK(took[1] <= took[0] + SLACK_US);
    CHECK(sys(NR_UNLINK, (long)path) == 0);
    return 0;
}

// These checks on fs, in a child of its own, which makes fs.dir.
template <int N>
int run_checks(const fs_kind& fs, int (*const (&checks)[N])(const fs_kind&))
{
    pid_t pid = fork();
    if (pid == 0) {
        sys(NR_UMASK, 0);
        if (sys(NR_MKDIR, (long)fs.dir, 0755) != 0)
            exit_(1);
        int first = 0;
        for (auto* check : checks) {
            int err = check(fs);
            first = first ? first : err;
        }
        exit_(first);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

inline int check_all(const fs_kind& fs)
{
    static int (*const checks[])(const fs_kind&) = {made_in_setgid_dir, fallocated, written_through_mappings,
                                                    set_after_mapping, capability_dropped, written_after_root};
    return run_checks(fs, checks);
}

// What setting set-id bits costs other users and root, on a filesystem
// with room for a file of 16 MiB.
inline int check_costs(const fs_kind& fs)
{
    static int (*const checks[])(const fs_kind&) = {others_setting_bits, bits_on_a_big_cached_file};
    return run_checks(fs, checks);
}

// Writes made for the user by /bin/suid_print, on an image that has it.
inline int check_opener(const fs_kind& fs)
{
    static int (*const checks[])(const fs_kind&) = {written_for_opener};
    return run_checks(fs, checks);
}

// On a mount where new files take their directory's group.
inline int check_grpid(const fs_kind& fs)
{
    static int (*const checks[])(const fs_kind&) = {made_under_grpid};
    return run_checks(fs, checks);
}

}  // namespace setid
