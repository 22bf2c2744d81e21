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
// A holder holds its file through a direct read of HOLD_PAGES pages into
// fresh memory, long beside a pin: the readers of (a) and (c) start
// together, and the pins of (b) start once the reader is seen faulting its
// buffer in, which it does holding the file.  Every call must end in
// bounded time, with the bits gone where the page was written and an
// error or a short count where it was not, and a pin made while the
// program was held must be seen to fail; with mode 0755 every call
// succeeds.  Needs rt/thread.S.
#pragma once

#include "../rt/uthread.h"
#include "setid_checks.h"

namespace setid {

constexpr long NR_FCHMOD = 4094, NR_FSYNC = 4118, NR_PRCTL = 4192, NR_MINCORE = 4217, NR_FUTEX = 4238,
               NR_SCHED_SETAFFINITY = 4239;
constexpr int PR_SET_DUMPABLE = 4;
constexpr long PAGE = 4096;
// A direct read of this many pages into fresh memory holds its file for
// many times what a pin needs.
constexpr long HOLD_PAGES = 256;
// Whether two readers that start together meet each other's hold depends
// on where the scheduler lets them run: rounds go on past PIN_ROUNDS, up
// to PIN_ROUNDS_MAX, until one has.
constexpr int PIN_ROUNDS = 4, PIN_ROUNDS_MAX = 16, THREAD_ROUNDS = 8;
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

// Byte j of the patterns of the file made with seed s.
inline char page_byte(int s, int j) { return (char)('A' + 3 * s + j); }

// A file of `pages` pages with this mode, owned by whoever calls it: pages
// 1 and 2 hold patterns 1 and 2 of seed s, the last page pattern 0, the
// rest (page 0 among them) zeros, a hole where the filesystem keeps holes.
// Written back, so that a direct read has nothing to write first.
inline bool make_pages(const char* path, int s, unsigned mode, long pages)
{
    static char buf[PAGE];
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool ok = fd >= 0 && sys(NR_FTRUNCATE, fd, pages * PAGE) == 0;
    const long at[3] = {pages - 1, 1, 2};
    for (int j = 0; j < 3 && ok; j++) {
        memset(buf, page_byte(s, j), PAGE);
        ok = sys(NR_LSEEK, fd, at[j] * PAGE, 0) == at[j] * PAGE && write(fd, buf, PAGE) == PAGE;
    }
    ok = ok && sys(NR_FSYNC, fd) == 0;
    return close(fd) == 0 && ok && sys(NR_CHMOD, (long)path, mode) == 0;
}

// Page k of path is filled with pattern j of seed s.
inline bool page_is(const char* path, long k, int s, int j)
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

// `pages` pages of fresh private memory whose last page may be mapped
// anew to page k of a file: a shared mapping at a fixed address must have
// the cache colour of its file offset.  The region to unmap is
// [*base, *base + *len).
inline char* pin_buffer(long pages, long k, char** base, long* len)
{
    constexpr unsigned long COLOURS = 64 * 1024;
    *len = pages * PAGE + COLOURS;
    *base = (char*)mmap(nullptr, *len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(*base))
        return nullptr;
    unsigned long last = (unsigned long)*base + (pages - 1) * PAGE;
    last = ((last - k * PAGE + COLOURS - 1) & ~(COLOURS - 1)) + k * PAGE;
    return (char*)(last - (pages - 1) * PAGE);
}

// Maps page k of the file open in fd anew at at.
inline bool map_page(char* at, int fd, long k)
{
    return !mmap_failed(mmap(at, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, k));
}

// A pin's read that did not write the mapped page: it stopped before it,
// or failed.
inline bool read_refused(long n, long pages) { return n == (pages - 1) * PAGE || n == -EFAULT; }

// Cycles (a) and (c), round by round, each with files of its own: reader
// 0's (seed 0), reader 1's (seed 1) and root's (seed 2).  Reader i reads
// the whole of its own file directly into a buffer whose last page maps
// page 1 of the other reader's; the third reads root's file so into page 2
// of reader 1's; root writes its file past those pages meanwhile.  All
// start together.
struct round_gate {
    volatile int ready[4];
    volatile int go;
    volatile long got[3];
};

inline int pins_across_processes(const fs_kind& fs, unsigned mode, bool third)
{
    auto name = [&fs, mode, third](char* out, int r, int s) {
        snprintf(out, 96, "%s/pin-%c-%x-%d-%d", fs.dir, third ? 'c' : 'a', mode, r, s);
    };
    auto* gate = (round_gate*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed((void*)gate));
    int readers = third ? 3 : 2, tasks = third ? 4 : 2;
    int first = 0, refused = 0;
    bool meets = mode != 0755;
    int r = 0;
    for (; (r < PIN_ROUNDS || (meets && !refused && r < PIN_ROUNDS_MAX)) && !first; r++) {
        char path[96];
        name(path, r, 2);
        CHECK(make_pages(path, 2, 0644, HOLD_PAGES));
        int made = run_as(NOBODY, false, [&name, mode, r] {
            char p[96];
            for (int s = 0; s < 2; s++) {
                name(p, r, s);
                if (!make_pages(p, s, mode, HOLD_PAGES))
                    return 1;
            }
            return 0;
        });
        CHECK(made == 0);
        memset((void*)gate, 0, sizeof *gate);

        pid_t pids[4] = {};
        for (int i = 0; i < readers; i++) {
            pids[i] = fork();
            if (pids[i] != 0)
                continue;
            become_nobody_on(i % 2);
            char own[96], other[96], *base;
            long len, k = i == 2 ? 2 : 1;
            name(own, r, i);
            name(other, r, i == 1 ? 0 : 1);
            char* buf = pin_buffer(HOLD_PAGES, k, &base, &len);
            int rfd = open(own, O_RDONLY | O_DIRECT), mfd = open(other, O_RDWR);
            if (!buf || rfd < 0 || mfd < 0 || !map_page(buf + (HOLD_PAGES - 1) * PAGE, mfd, k))
                exit_(2);
            gate->ready[i] = 1;
            while (!gate->go)
                sched_yield();
            gate->got[i] = read(rfd, buf, HOLD_PAGES * PAGE);
            exit_(0);
        }
        if (third) {
            pids[3] = fork();
            if (pids[3] == 0) {
                static char data[PAGE];
                memset(data, 'w', sizeof data);
                int fd = open(path, O_WRONLY);
                if (fd < 0 || sys(NR_LSEEK, fd, HOLD_PAGES * PAGE, 0) != HOLD_PAGES * PAGE)
                    exit_(3);
                gate->ready[3] = 1;
                while (!gate->go)
                    sched_yield();
                exit_(write(fd, data, PAGE) == PAGE ? 0 : 4);
            }
        }
        for (long t = 0; t < PIN_DEADLINE_MS; t++) {
            bool all = true;
            for (int i = 0; i < tasks; i++)
                all = all && gate->ready[i];
            if (all)
                break;
            sleep_ms(1);
        }
        gate->go = 1;
        if (!reap_in_time(pids, tasks)) {
            printf("    %s, round %d: a task did not end in time\n", third ? "(c)" : "(a)", r);
            first = __LINE__;
        }

        // A page written through the pin is one whose file lost its bits.
        for (int i = 0; i < readers && !first; i++) {
            long n = gate->got[i];
            int src = i, dst = i == 1 ? 0 : 1;
            long k = i == 2 ? 2 : 1;
            name(path, r, dst);
            bool written = page_is(path, k, src, 0);
            bool kept = page_is(path, k, dst, k);
            unsigned m = mode_of(path);
            bool ok = written ? n == HOLD_PAGES * PAGE && !(m & S_ISUID) : kept && read_refused(n, HOLD_PAGES);
            if (mode == 0755)
                ok = ok && n == HOLD_PAGES * PAGE;
            refused += !written;
            if (!ok) {
                const char* page = written ? "written" : kept ? "as it was" : "mixed";
                printf("    %s: reader %d got %ld, page %s, mode 0x%x\n", path, i, n, page, m);
                first = __LINE__;
            }
        }
        for (int f = 0; f < 3; f++) {
            name(path, r, f);
            sys(NR_UNLINK, (long)path);
        }
    }
    munmap((void*)gate, PAGE);
    // Readers that start together meet each other's hold.
    if (!first && mode != 0755 && !refused) {
        printf("    %s: no reader met a held program in %d rounds\n", third ? "(c)" : "(a)", r);
        first = __LINE__;
    }
    return first;
}

// Cycle (b): thread 1 pins page 1 of set-uid Y (a direct read of Z into
// it, a futex wait on a word in it, a write through /proc/self/mem), each
// time after making Y set-uid again, and once thread 2 is seen holding Y:
// thread 2 reads Y directly into fresh memory again and again, holding Y
// while it faults that memory in; thread 3 maps and unmaps memory, and so
// waits for the address-space lock as a writer.
struct pin_thread_state {
    int yfd, ydirect, zdirect, memfd;
    char* buf;
    volatile int done;
    char* volatile fresh;              // thread 2's buffer
    volatile unsigned started, ended;  // thread 2's reads
    long got[3 * THREAD_ROUNDS];
    bool setuid_after[3 * THREAD_ROUNDS];
    bool held[3 * THREAD_ROUNDS];  // thread 2 held Y throughout
};

inline int pin_reader_of_y(void* arg)
{
    auto* st = (pin_thread_state*)arg;
    while (!st->done) {
        char* fresh =
            (char*)mmap(nullptr, HOLD_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mmap_failed(fresh))
            continue;
        st->fresh = fresh;
        __sync_synchronize();
        st->started = st->started + 1;
        if (sys(NR_LSEEK, st->ydirect, 0, 0) == 0)
            (void)read(st->ydirect, fresh, HOLD_PAGES * PAGE);
        st->ended = st->started;
        __sync_synchronize();
        munmap(fresh, HOLD_PAGES * PAGE);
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

// Whether page k of thread 2's buffer for read seq is in memory (1) or
// not yet (0), or -1 once that read is over: thread 2 faults its buffer in
// page by page, holding Y from before the first page until after the last.
inline int faulted_in(pin_thread_state* st, unsigned seq, char* fresh, long k)
{
    unsigned char in = 0;
    long err = sys(NR_MINCORE, (long)(fresh + k * PAGE), PAGE, (long)&in);
    __sync_synchronize();
    if (err || st->started != seq || st->ended == seq)
        return -1;
    return in & 1;
}

// Waits until thread 2 is seen holding Y: the second page of its buffer
// is in, the last not yet.
inline unsigned wait_for_hold(pin_thread_state* st, char** fresh)
{
    for (;;) {
        unsigned seq = st->started;
        __sync_synchronize();
        *fresh = st->fresh;
        if (faulted_in(st, seq, *fresh, 1) == 1 && faulted_in(st, seq, *fresh, HOLD_PAGES - 1) == 0)
            return seq;
    }
}

inline int pin_rounds_in_threads(const char* y, const char* z, unsigned mode)
{
    static pin_thread_state st;
    char* base;
    long len;
    st.yfd = open(y, O_RDWR);
    st.ydirect = open(y, O_RDONLY | O_DIRECT);
    st.zdirect = open(z, O_RDONLY | O_DIRECT);
    st.memfd = open("/proc/self/mem", O_RDWR);
    st.buf = pin_buffer(2, 1, &base, &len);
    if (st.yfd < 0 || st.ydirect < 0 || st.zdirect < 0 || st.memfd < 0 || !st.buf)
        return 2;
    static uthread::thread reader, mapper;
    if (uthread::spawn(&reader, pin_reader_of_y, &st) < 0 || uthread::spawn(&mapper, pin_mapper, &st) < 0)
        return 3;
    char* pinned = st.buf + PAGE;
    for (int r = 0; r < THREAD_ROUNDS; r++) {
        for (int how = 0; how < 3; how++) {
            long& got = st.got[3 * r + how];
            if (sys(NR_FCHMOD, st.yfd, mode) != 0 || !map_page(pinned, st.yfd, 1) ||
                sys(NR_LSEEK, st.zdirect, 0, 0) != 0) {
                got = -1000;
                continue;
            }
            char* fresh;
            unsigned seq = wait_for_hold(&st, &fresh);
            if (how == 0) {
                got = read(st.zdirect, st.buf, 2 * PAGE);
            } else if (how == 1) {
                long timeout[2] = {0, 1000000};
                volatile unsigned* word = (volatile unsigned*)pinned;
                got = uthread::futex(word, uthread::FUTEX_WAIT, *word, timeout);
            } else {
                long at = (long)pinned;
                got = sys(NR_LSEEK, st.memfd, at, 0) == at ? write(st.memfd, "m", 1) : -1001;
            }
            // Still short of its last page: thread 2 held Y all along.
            st.held[3 * r + how] = faulted_in(&st, seq, fresh, HOLD_PAGES - 1) == 0;
            st.setuid_after[3 * r + how] = mode_of(y) & S_ISUID;
        }
    }
    st.done = 1;
    uthread::join(&reader);
    uthread::join(&mapper);
    // Every call returned.  A direct read or a write that pinned the page
    // wrote it and dropped the bit; one that could not fails or stops
    // short, as each must that came while Y was held.  A futex key falls
    // back to the page read-only.  With no bits to drop, every call does
    // its work.
    int first = 0, met[3] = {};
    for (int k = 0; k < 3 * THREAD_ROUNDS; k++) {
        long got = st.got[k];
        bool done = k % 3 == 0 ? got == 2 * PAGE : k % 3 == 1 ? got == -ETIMEDOUT : got == 1;
        bool refused = k % 3 == 0 ? read_refused(got, 2) : k % 3 == 2 && (got == -EFAULT || got == -EIO);
        bool kept_bit = k % 3 != 1 && done && st.setuid_after[k];
        bool wrote_held = mode != 0755 && k % 3 != 1 && st.held[k] && !refused;
        met[k % 3] += st.held[k];
        if ((!done && (mode == 0755 || !refused)) || kept_bit || wrote_held) {
            printf("    round %d, pin %d: %ld%s%s\n", k / 3, k % 3, got, kept_bit ? ", set-uid kept" : "",
                   st.held[k] ? ", while held" : "");
            first = first ? first : 4;
        }
    }
    for (int how = 0; how < 3; how++) {
        if (!met[how]) {
            printf("    pin %d never came while the program was held\n", how);
            first = first ? first : 5;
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
        if (!make_pages(y, 0, mode, HOLD_PAGES) || !make_pages(z, 1, 0644, 3))
            exit_(1);
        exit_(pin_rounds_in_threads(y, z, mode));
    }
    bool ok = pid > 0 && reap_in_time(&pid, 1);
    if (!ok)
        printf("    (b), mode 0%x: failed or did not end in time\n", mode);
    sys(NR_UNLINK, (long)y);
    sys(NR_UNLINK, (long)z);
    return ok ? 0 : __LINE__;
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
    int first = 0;
    for (unsigned mode : modes) {
        int err[3] = {pins_across_processes(in, mode, false), pins_across_processes(in, mode, true),
                      pins_across_threads(in, mode)};
        for (int e : err)
            first = first ? first : e;
    }
    return first;
}

}  // namespace setid
