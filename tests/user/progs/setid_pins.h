// Pins of a set-id program's page while another task holds the program:
// the write that a pin makes (a direct read into a shared mapping, a
// futex key, a write through /proc/PID/mem) must drop the bits, and its
// fault must neither spin nor wait under the address-space lock for the
// holder, which may itself wait for that lock or for the pinner.  Three
// cycles of an ordinary user, each of which held its CPUs (or root's
// file) until killed: (a) two processes, each a direct read of its own
// set-uid file into a buffer whose last page maps the other's; (c) the
// same with a third reading root's file so, while root writes that file;
// (b) one process whose thread pins a page of a set-uid file that a second
// thread reads directly into fresh memory while a third maps memory.
// Every call must end in bounded time, with the bits gone where the page
// was written and an error or a short count where it was not; with mode
// 0755 every call succeeds.  Needs rt/thread.S.
#pragma once

#include "../rt/uthread.h"
#include "setid_checks.h"

namespace setid {

constexpr long NR_UNLINK = 4010, NR_FCHMOD = 4094, NR_PRCTL = 4192, NR_FUTEX = 4238, NR_SCHED_SETAFFINITY = 4239;
constexpr int PR_SET_DUMPABLE = 4;
constexpr long PAGE = 4096;
constexpr int PIN_ROUNDS = 24;
constexpr long PIN_DEADLINE_MS = 6000;
constexpr int EAGAIN = 11, EFAULT = 14, EIO = 5, ETIMEDOUT = 145;

inline void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// The ordinary user, without other groups, on one CPU.
inline void become_nobody_on(unsigned cpu)
{
    unsigned long mask = 1UL << cpu;
    if (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, NOBODY, NOBODY, NOBODY) ||
        sys(NR_SETRESUID, NOBODY, NOBODY, NOBODY) || sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask))
        exit_(250);
}

// Waits up to PIN_DEADLINE_MS for the children, then kills what still
// runs; true when every child ended by itself with status 0.
inline bool reap_in_time(pid_t* pids, int n)
{
    bool ok = true;
    int left = n;
    for (long t = 0; left && t < PIN_DEADLINE_MS; t += 20) {
        for (int k = 0; k < n; k++) {
            int st = -1;
            if (pids[k] > 0 && waitpid(pids[k], &st, WNOHANG) == pids[k]) {
                if (st != 0)
                    printf("    pinner %d: status 0x%x\n", k, st);
                ok = ok && st == 0;
                pids[k] = 0;
                left--;
            }
        }
        if (left)
            sleep_ms(20);
    }
    for (int k = 0; k < n; k++) {
        if (pids[k] > 0) {
            printf("    pinner %d still runs after %ld ms: killed\n", k, PIN_DEADLINE_MS);
            kill(pids[k], SIGKILL);
            waitpid(pids[k], nullptr, 0);
            ok = false;
        }
    }
    return ok;
}

// Page k of the file made with seed s.
inline char page_byte(int s, int k) { return (char)('A' + 3 * s + k); }

// Three pages of pattern s, with this mode, owned by whoever calls it.
inline bool make_pages(const char* path, int s, unsigned mode)
{
    static char buf[3 * PAGE];
    for (int k = 0; k < 3; k++)
        memset(buf + k * PAGE, page_byte(s, k), PAGE);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool ok = fd >= 0 && write(fd, buf, sizeof buf) == (long)sizeof buf;
    return close(fd) == 0 && ok && sys(NR_CHMOD, (long)path, mode) == 0;
}

// Page k of path is page j of the file made with seed s.
inline bool page_is(const char* path, int k, int s, int j)
{
    static char buf[PAGE];
    int fd = open(path, O_RDONLY);
    bool ok = fd >= 0 && sys(NR_LSEEK, fd, k * PAGE, 0) == k * PAGE && read(fd, buf, PAGE) == PAGE;
    close(fd);
    for (long b = 0; ok && b < PAGE; b++)
        ok = buf[b] == page_byte(s, j);
    return ok;
}

inline unsigned mode_of(const char* path)
{
    stat64 st = {};
    return stat(path, &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Two pages of private memory whose second page may be mapped anew to
// page k of a file: a shared mapping at a fixed address must have the
// cache colour of its file offset.
inline char* pin_buffer(long k)
{
    constexpr unsigned long COLOURS = 64 * 1024;
    char* p = (char*)mmap(nullptr, 3 * COLOURS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(p))
        return nullptr;
    unsigned long aligned = ((unsigned long)p + COLOURS - 1) & ~(COLOURS - 1);
    return (char*)(aligned + COLOURS - PAGE + k * PAGE);
}

// Maps page k of the file open in fd anew over the second page of buf.
inline bool map_second_page(char* buf, int fd, long k)
{
    return !mmap_failed(mmap(buf + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, k));
}

// Reads the two pages of the file open in rfd directly into buf, whose
// second page is mapped anew to page k of the file open in mfd; the read's
// result.
inline long direct_read_into(int rfd, char* buf, int mfd, long k)
{
    if (!map_second_page(buf, mfd, k) || sys(NR_LSEEK, rfd, 0, 0) != 0)
        return -1000;
    return read(rfd, buf, 2 * PAGE);
}

// Cycles (a) and (c): each round r has its own files: reader 0's (seed 0),
// reader 1's (seed 1) and root's (seed 2).  Reader i reads the first two
// pages of its own file into page 0 of the other reader's; the third
// reads root's file so into page 2 of reader 1's, which no one reads;
// root writes its file past those pages meanwhile.
inline int pins_across_processes(const fs_kind& fs, unsigned mode, bool third)
{
    auto name = [&fs, mode, third](char* out, int r, int s) {
        snprintf(out, 96, "%s/pin-%c-%x-%d-%d", fs.dir, third ? 'c' : 'a', mode, r, s);
    };
    char path[96];
    for (int r = 0; r < PIN_ROUNDS; r++) {
        name(path, r, 2);
        CHECK(make_pages(path, 2, 0644));
    }
    int made = run_as(NOBODY, false, [&name, mode] {
        char p[96];
        for (int r = 0; r < PIN_ROUNDS; r++) {
            for (int s = 0; s < 2; s++) {
                name(p, r, s);
                if (!make_pages(p, s, mode))
                    return 1;
            }
        }
        return 0;
    });
    CHECK(made == 0);

    // What each reader's read gave, round by round.
    auto* got = (volatile long*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed((void*)got));
    pid_t pids[4] = {};
    int readers = third ? 3 : 2;
    for (int i = 0; i < readers; i++) {
        pids[i] = fork();
        if (pids[i] != 0)
            continue;
        become_nobody_on(i % 2);
        char* buf = pin_buffer(i == 2 ? 2 : 0);
        if (!buf)
            exit_(1);
        for (int r = 0; r < PIN_ROUNDS; r++) {
            char own[96], other[96];
            name(own, r, i == 2 ? 2 : i);
            name(other, r, i == 1 ? 0 : 1);
            int rfd = open(own, O_RDONLY | O_DIRECT), mfd = open(other, O_RDWR);
            if (rfd < 0 || mfd < 0)
                exit_(2);
            got[i * PIN_ROUNDS + r] = direct_read_into(rfd, buf, mfd, i == 2 ? 2 : 0);
            close(rfd);
            close(mfd);
        }
        exit_(0);
    }
    if (third) {
        pids[3] = fork();
        if (pids[3] == 0) {
            static char data[PAGE];
            memset(data, 'w', sizeof data);
            for (int r = 0; r < PIN_ROUNDS; r++) {
                name(path, r, 2);
                int fd = open(path, O_WRONLY);
                if (fd < 0 || sys(NR_LSEEK, fd, 3 * PAGE, 0) != 3 * PAGE || write(fd, data, PAGE) != PAGE)
                    exit_(3);
                close(fd);
            }
            exit_(0);
        }
    }
    CHECK(reap_in_time(pids, third ? 4 : 2));

    // A page written through the pin is one whose file lost its bits.
    int first = 0;
    for (int r = 0; r < PIN_ROUNDS; r++) {
        for (int i = 0; i < readers; i++) {
            long n = got[i * PIN_ROUNDS + r];
            int src = i == 2 ? 2 : i, dst = i == 1 ? 0 : 1;
            long k = i == 2 ? 2 : 0;
            name(path, r, dst);
            bool written = page_is(path, k, src, 1);
            bool kept = page_is(path, k, dst, k);
            unsigned m = mode_of(path);
            bool refused = n == PAGE || n == -EFAULT;
            bool ok = written ? n == 2 * PAGE && !(m & S_ISUID) : kept && refused;
            if (mode == 0755)
                ok = ok && n == 2 * PAGE;
            if (!ok) {
                const char* page = written ? "written" : kept ? "as it was" : "mixed";
                printf("    %s: reader %d got %ld, page %s, mode 0x%x\n", path, i, n, page, m);
                first = first ? first : __LINE__;
            }
        }
    }
    munmap((void*)got, PAGE);
    for (int r = 0; r < PIN_ROUNDS; r++) {
        for (int f = 0; f < 3; f++) {
            name(path, r, f);
            sys(NR_UNLINK, (long)path);
        }
    }
    return first;
}

// Cycle (b): thread 1 pins page 0 of set-uid Y (a direct read of Z into
// it, a futex wait on a word in it, a write through /proc/self/mem), each
// round after making Y set-uid again; thread 2 reads Y directly into
// fresh memory, holding Y while it pins that memory; thread 3 maps and
// unmaps memory, and so waits for the address-space lock as a writer.
struct pin_thread_state {
    int yfd, ydirect, zdirect, memfd;
    char* buf;
    volatile int done;
    long got[3 * PIN_ROUNDS];
    bool setuid_after[3 * PIN_ROUNDS];
};

inline int pin_reader_of_y(void* arg)
{
    auto* st = (pin_thread_state*)arg;
    while (!st->done) {
        char* fresh = (char*)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mmap_failed(fresh))
            continue;
        if (sys(NR_LSEEK, st->ydirect, 0, 0) == 0)
            (void)read(st->ydirect, fresh, 2 * PAGE);
        munmap(fresh, 2 * PAGE);
    }
    return 0;
}

inline int pin_mapper(void* arg)
{
    auto* st = (pin_thread_state*)arg;
    while (!st->done) {
        void* p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (!mmap_failed(p))
            munmap(p, PAGE);
    }
    return 0;
}

inline int pin_rounds_in_threads(const char* y, const char* z, unsigned mode)
{
    static pin_thread_state st;
    st.yfd = open(y, O_RDWR);
    st.ydirect = open(y, O_RDONLY | O_DIRECT);
    st.zdirect = open(z, O_RDONLY | O_DIRECT);
    st.memfd = open("/proc/self/mem", O_RDWR);
    st.buf = pin_buffer(0);
    if (st.yfd < 0 || st.ydirect < 0 || st.zdirect < 0 || st.memfd < 0 || !st.buf)
        return 2;
    static uthread::thread reader, mapper;
    if (uthread::spawn(&reader, pin_reader_of_y, &st) < 0 || uthread::spawn(&mapper, pin_mapper, &st) < 0)
        return 3;
    for (int r = 0; r < PIN_ROUNDS; r++) {
        for (int how = 0; how < 3; how++) {
            long& got = st.got[3 * r + how];
            if (sys(NR_FCHMOD, st.yfd, mode) != 0) {
                got = -1002;
            } else if (how == 0) {
                got = direct_read_into(st.zdirect, st.buf, st.yfd, 0);
            } else if (!map_second_page(st.buf, st.yfd, 0)) {
                got = -1000;
            } else if (how == 1) {
                long timeout[2] = {0, 1000000};
                volatile unsigned* word = (volatile unsigned*)(st.buf + PAGE);
                got = uthread::futex(word, uthread::FUTEX_WAIT, *word, timeout);
            } else {
                long at = (long)(st.buf + PAGE);
                got = sys(NR_LSEEK, st.memfd, at, 0) == at ? write(st.memfd, "m", 1) : -1001;
            }
            st.setuid_after[3 * r + how] = mode_of(y) & S_ISUID;
        }
    }
    st.done = 1;
    uthread::join(&reader);
    uthread::join(&mapper);
    // Every call returned.  A direct read or a write that pinned the page
    // wrote it and dropped the bit; one that could not fails or stops
    // short.  A futex key falls back to the page read-only.  With no bits
    // to drop, every call does its work.
    int first = 0;
    for (int k = 0; k < 3 * PIN_ROUNDS; k++) {
        long got = st.got[k];
        bool done = k % 3 == 0 ? got == 2 * PAGE : k % 3 == 1 ? got == -ETIMEDOUT : got == 1;
        bool refused = k % 3 == 0 ? got == PAGE || got == -EFAULT : k % 3 == 2 && (got == -EFAULT || got == -EIO);
        bool kept_bit = k % 3 != 1 && done && st.setuid_after[k];
        if ((!done && (mode == 0755 || !refused)) || kept_bit) {
            printf("    round %d, pin %d: %ld%s\n", k / 3, k % 3, got, kept_bit ? ", set-uid kept" : "");
            first = first ? first : 4;
        }
    }
    return first;
}

inline int pins_across_threads(const fs_kind& fs, unsigned mode)
{
    char y[96], z[96];
    snprintf(y, sizeof y, "%s/pin-b-%x-y", fs.dir, mode);
    snprintf(z, sizeof z, "%s/pin-b-%x-z", fs.dir, mode);
    pid_t pid = fork();
    if (pid == 0) {
        // Dumpable again after the change of ids, so that /proc/self/mem
        // is the user's to open.
        if (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, NOBODY, NOBODY, NOBODY) ||
            sys(NR_SETRESUID, NOBODY, NOBODY, NOBODY) || sys(NR_PRCTL, PR_SET_DUMPABLE, 1))
            exit_(250);
        if (!make_pages(y, 0, mode) || !make_pages(z, 1, 0644))
            exit_(1);
        exit_(pin_rounds_in_threads(y, z, mode));
    }
    CHECK(pid > 0 && reap_in_time(&pid, 1));
    sys(NR_UNLINK, (long)y);
    sys(NR_UNLINK, (long)z);
    return 0;
}

// The three cycles, and their controls without set-id bits, in a
// directory where the user makes its files.
inline int pin_cycles(const fs_kind& fs)
{
    static char dir[96];
    snprintf(dir, sizeof dir, "%s/pins", fs.dir);
    CHECK(sys(NR_MKDIR, (long)dir, 0777) == 0);
    fs_kind in = fs;
    in.dir = dir;
    static const unsigned modes[] = {04755, 0755};
    for (unsigned mode : modes) {
        CHECK(pins_across_processes(in, mode, false) == 0);
        CHECK(pins_across_processes(in, mode, true) == 0);
        CHECK(pins_across_threads(in, mode) == 0);
    }
    return 0;
}

}  // namespace setid
