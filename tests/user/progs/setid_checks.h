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

constexpr long NR_CHMOD = 4015, NR_LSEEK = 4019, NR_MKDIR = 4039, NR_UMASK = 4060, NR_DUP2 = 4063, NR_SETGROUPS = 4081,
               NR_FTRUNCATE = 4093, NR_SETRESUID = 4185, NR_SETRESGID = 4190, NR_FALLOCATE = 4320;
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
                                                    written_after_root};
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
