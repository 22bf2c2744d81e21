// The fuzzing campaign, run as /init.  Settings come from the kernel command
// line, which hands "fuzz_<key>=<value>" words to init as its environment:
//
//   fuzz_seed=N     first seed (1)          fuzz_seeds=N    seeds in a row (1)
//   fuzz_calls=N    calls per seed (20000)  fuzz_workers=N  worker processes (4)
//   fuzz_life=N     calls per worker life before it is replaced (1000)
//   fuzz_users=root|nobody|mixed            who the workers run as (mixed: even slots root)
//   fuzz_only=a,b   only these calls        fuzz_skip=a,b   never these calls
//   fuzz_avoid=namelen,umountroot,sharedmap,sigqueue,bigcache  argument families left out
//   fuzz_log=console|uart2|kmsg  where reports go: the console (UART 0), UART 2
//                   (the workers cannot reach it; the host reads it with
//                   qsim --uart2-out) or the kernel log; failures always
//                   reach the kernel log too
//   fuzz_trace=1    workers print every call before making it
//   fuzz_bt=1       workers also make Bluetooth-shaped socket calls
//   fuzz_shuffle=1  each worker opens the image's nodes in an order of its
//                   own (in the fixed order /dev/dsp, opened first, takes
//                   both PCM substreams before the PCM nodes are tried)
//
// Each seed runs its workers until they have made the seed's calls; a
// worker that dies is replaced, one that makes no progress is killed and
// replaced.  The calls of a seed follow from the seed alone, so a reported
// seed is replayed by booting with fuzz_seed=<it> fuzz_seeds=1 and the same
// calls, workers and users.  Kernel reports (oops, BUG, WARNING, stalls) are
// judged by whoever reads the console; the campaign itself fails when a
// worker survives SIGKILL or no worker can start.  Exit status 0: clean.
#include "fuzz.h"

using namespace fuzz;

namespace {

constexpr long nr_close = 4006, nr_dup2 = 4063, nr_chmod = 4015, nr_mkdir = 4039, nr_umount2 = 4052, nr_umask = 4060,
               nr_open = 4005;
constexpr int MNT_DETACH = 2, O_WRONLY = 1, O_NONBLOCK = 0x80, O_NOCTTY = 0x800;
constexpr int ECHILD = 10;
constexpr int report_fd = 200, kmsg_fd = 201, console_fd = 202;
constexpr u32 tick_ns = 10 * 1000 * 1000;
constexpr u32 stuck_ticks = 50;       // no call finished for 0.5 s: kill the worker
constexpr u32 unkillable_ticks = 300; // still there 3 s after SIGKILL: a kernel fault
constexpr u32 drain_ticks = 6500;     // ... unless draining a serial port's output (two closing waits)
constexpr u32 loop_ticks = 7000;      // a worker running after SIGKILL: time for the stall report (60 s)
constexpr unsigned max_workers = 16;

settings cfg;
int log_fd = 1;
bool kmsg_too;  // failures are also written to the kernel log

constexpr long nr_ioctl = 4054, nr_unlink = 4010, nr_fcntl = 4055;
constexpr unsigned TCXONC = 0x5406, TIOCMBIC = 0x741c, TCOON = 1, TIOCM_LOOP = 0x8000, TCGETS = 0x540d,
                   TCSETS = 0x540e, TCSBRK = 0x5405, IXON = 0x400, CBAUD = 010017, B115200 = 010002,
                   CLOCAL = 04000, F_SETFL = 4;
constexpr int EAGAIN = 11, EIO = 5, EBADF = 9;
constexpr u32 line_wait_ticks = 3000;  // how long one report waits for room on the line

// A serial port the campaign holds open at a fixed descriptor, with the
// settings it keeps the port at.
struct serial_line {
    const char* path;
    int fd;
    bool open;
    bool have_termios;
    u32 termios[16];
};

serial_line console_line = {"/dev/ttyS0", console_fd, false, false, {}};
serial_line uart2_line = {"/dev/ttyS2", report_fd, false, false, {}};
serial_line* report_line;  // the report channel when it is a port

// Opens a port's own node, not /dev/console, so that a root worker's
// console redirection (TIOCCONS) cannot divert it, and without blocking, so
// that a worker that stops the line's output cannot stop the campaign.
// The console keeps the settings the boot gave it; UART 2, the campaign's
// own, is set to the console's speed and then blocks, and its node is
// removed once open: no worker can reach it.
bool open_serial(serial_line& l)
{
    int fd = sys(nr_open, (long)l.path, O_WRONLY | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0)
        return false;
    l.open = sys(nr_dup2, fd, l.fd) == l.fd;
    if (fd != l.fd)
        sys(nr_close, fd);
    if (l.open && !l.have_termios && sys(nr_ioctl, l.fd, TCGETS, (long)l.termios) == 0) {
        l.have_termios = true;
        if (&l == &uart2_line) {
            l.termios[2] = (l.termios[2] & ~CBAUD) | B115200 | CLOCAL;
            sys(nr_ioctl, l.fd, TCSETS, (long)l.termios);
            sys(nr_fcntl, l.fd, F_SETFL, 0);
            sys(nr_unlink, (long)l.path);
        }
    }
    return l.open;
}

// Undoes what root workers may do to a line: loop-back, output stopped by
// TCOOFF or a STOP character (which TCOON alone leaves stopped; turning
// IXON off restarts it), and settings such as a speed so low that the
// kernel's own console messages take minutes to go out (and the campaign's
// reports behind the 4 KB of worker output queued ahead of them).
void restore_line(serial_line& l)
{
    if (!l.open)
        return;
    unsigned loop = TIOCM_LOOP;
    sys(nr_ioctl, l.fd, TIOCMBIC, (long)&loop);
    sys(nr_ioctl, l.fd, TCXONC, TCOON);
    u32 tio[16];
    if (sys(nr_ioctl, l.fd, TCGETS, (long)tio) == 0 && (tio[0] & IXON)) {
        tio[0] &= ~IXON;
        sys(nr_ioctl, l.fd, TCSETS, (long)tio);
    }
    if (l.have_termios)
        sys(nr_ioctl, l.fd, TCSETS, (long)l.termios);
}

// Writes one report line, waiting while the workers' output fills the line.
void put_line(const char* buf, int n)
{
    for (u32 tries = 0; n > 0 && tries < line_wait_ticks; tries++) {
        int done = write(log_fd, buf, n);
        if (done > 0) {
            buf += done;
            n -= done;
            continue;
        }
        if (!report_line)
            return;
        if (done == -EIO || done == -EBADF) {  // hung up, or closed under us
            open_serial(*report_line);
        } else if (done == -EAGAIN) {
            restore_line(*report_line);
            u32 ts[2] = {0, tick_ns};
            sys(nr::nanosleep, (long)ts, 0);
        } else {
            return;
        }
    }
}

// Waits until the reports have left the line: init's exit ends the machine,
// and whatever the line still holds then is lost.  The console is set right
// first: the end of the run is read there.
void drain_line()
{
    restore_line(console_line);
    if (!report_line)
        return;
    restore_line(*report_line);
    sys(nr_ioctl, report_line->fd, TCSBRK, 1);
}

void vreport(bool failure, const char* fmt, va_list ap)
{
    // "<0>": the kernel log's most urgent level, which no console log level
    // a worker sets can hide.
    char buf[512] = "<0>";
    constexpr int skip = 3;
    int n = vsnprintf(buf + skip, sizeof(buf) - skip, fmt, ap);
    if (n > (int)sizeof(buf) - skip - 1)
        n = sizeof(buf) - skip - 1;
    if (cfg.log == channel::kmsg)
        put_line(buf, n + skip);
    else
        put_line(buf + skip, n);
    if (failure && kmsg_too)
        write(kmsg_fd, buf, n + skip);
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(false, fmt, ap);
    va_end(ap);
}

// A failure goes to the kernel log as well, so that it is kept even if the
// report channel is lost.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(true, fmt, ap);
    va_end(ap);
}

bool starts(const char* s, const char* prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

bool number(const char* s, u32* out)
{
    u32 v = 0;
    if (!*s)
        return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + (*s - '0');
    }
    *out = v;
    return true;
}

// Applies fn to each comma-separated item of list (copied: items are
// terminated in place).
template <typename Fn> bool each_item(const char* list, Fn fn)
{
    char buf[256];
    size_t n = strlen(list);
    if (n >= sizeof(buf))
        return false;
    memcpy(buf, list, n + 1);
    char* item = buf;
    for (char* p = buf;; p++) {
        if (*p == ',' || !*p) {
            bool end = !*p;
            *p = 0;
            if (*item && !fn(item))
                return false;
            if (end)
                return true;
            item = p + 1;
        }
    }
}

bool set_calls(const char* list, bool allow)
{
    return each_item(list, [allow](const char* name) {
        const call* c = find_call(name);
        if (!c) {
            say("fuzz: unknown call \"%s\"\n", name);
            return false;
        }
        unsigned i = c - calls;
        if (allow)
            cfg.allowed[i / 32] |= 1u << (i % 32);
        else
            cfg.allowed[i / 32] &= ~(1u << (i % 32));
        return true;
    });
}

bool option(const char* key, const char* val)
{
    if (!strcmp(key, "seed"))
        return number(val, &cfg.seed);
    if (!strcmp(key, "seeds"))
        return number(val, &cfg.seeds) && cfg.seeds;
    if (!strcmp(key, "calls"))
        return number(val, &cfg.calls);
    if (!strcmp(key, "workers"))
        return number(val, &cfg.workers) && cfg.workers && cfg.workers <= max_workers;
    if (!strcmp(key, "life"))
        return number(val, &cfg.life) && cfg.life;
    if (!strcmp(key, "trace"))
        return (cfg.trace = strcmp(val, "0") != 0), true;
    if (!strcmp(key, "log")) {
        if (!strcmp(val, "kmsg"))
            cfg.log = channel::kmsg;
        else if (!strcmp(val, "uart2"))
            cfg.log = channel::uart2;
        else if (!strcmp(val, "console"))
            cfg.log = channel::console;
        else
            return false;
        return true;
    }
    if (!strcmp(key, "users")) {
        if (!strcmp(val, "root"))
            cfg.who = users::root;
        else if (!strcmp(val, "nobody"))
            cfg.who = users::nobody;
        else if (!strcmp(val, "mixed"))
            cfg.who = users::mixed;
        else
            return false;
        return true;
    }
    if (!strcmp(key, "only")) {
        for (u32& word : cfg.allowed)
            word = 0;
        return set_calls(val, true);
    }
    if (!strcmp(key, "skip"))
        return set_calls(val, false);
    if (!strcmp(key, "bt")) {
        cfg.bt = strcmp(val, "0") != 0;
        for (unsigned i = 0; i < ncalls; i++)
            if (bt_call(calls[i]) && cfg.bt)
                cfg.allowed[i / 32] |= 1u << (i % 32);
        return true;
    }
    if (!strcmp(key, "shuffle")) {
        cfg.shuffle = strcmp(val, "0") != 0;
        return true;
    }
    if (!strcmp(key, "avoid"))
        return each_item(val, [](const char* what) {
            if (!strcmp(what, "namelen"))
                cfg.avoid |= avoid_namelen;
            else if (!strcmp(what, "umountroot"))
                cfg.avoid |= avoid_umountroot;
            else if (!strcmp(what, "sharedmap"))
                cfg.avoid |= avoid_sharedmap;
            else if (!strcmp(what, "sigqueue"))
                cfg.avoid |= avoid_sigqueue;
            else if (!strcmp(what, "bigcache"))
                cfg.avoid |= avoid_bigcache;
            else
                return false;
            return true;
        });
    return false;
}

// Reads "fuzz_<key>=<value>" words; options given after "only" or "skip"
// apply in order, so "fuzz_only=... fuzz_skip=..." narrows a set.
bool configure(int argc, char** argv, char** envp)
{
    for (unsigned i = 0; i < ncalls; i++)
        if (calls[i].weight && !bt_call(calls[i]))
            cfg.allowed[i / 32] |= 1u << (i % 32);
    auto apply = [](char* word) {
        if (!starts(word, "fuzz_"))
            return true;
        char key[32];
        const char* eq = word + 5;
        size_t n = 0;
        while (eq[n] && eq[n] != '=' && n + 1 < sizeof(key))
            key[n] = eq[n], n++;
        key[n] = 0;
        if (eq[n] != '=' || !option(key, eq + n + 1)) {
            say("fuzz: bad setting \"%s\"\n", word);
            return false;
        }
        return true;
    };
    for (char** e = envp; *e; e++)
        if (!apply(*e))
            return false;
    for (int i = 1; i < argc; i++)
        if (!apply(argv[i]))
            return false;
    return true;
}

bool contains(const char* s, const char* part)
{
    for (; *s; s++)
        if (starts(s, part))
            return true;
    return false;
}

// The campaign's own view of /proc, where the workers' mounts and unmounts
// of /proc cannot take it away.
constexpr const char* own_proc = "/.fuzz-proc";

void mount_own_proc()
{
    sys(nr_mkdir, (long)own_proc, 0500);
    sys(nr::mount, (long)"proc", (long)own_proc, (long)"proc", 0, 0);
}

// What /proc says of a process.
struct proc_view {
    char state[4] = "?";
    char wchan[48] = "?";
    char signals[160] = "";  // pending, blocked and tracer lines of "status"
    pid_t ppid = -1;
};

int read_proc(pid_t pid, const char* file, char* buf, size_t size)
{
    char path[48];
    snprintf(path, sizeof(path), "%s/%d/%s", own_proc, pid, file);
    int fd = sys(nr_open, (long)path, 0, 0);
    if (fd < 0)
        return fd;
    int n = read(fd, buf, size - 1);
    sys(nr_close, fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

proc_view where(pid_t pid)
{
    proc_view v;
    char buf[768];
    if (read_proc(pid, "stat", buf, sizeof(buf)) > 0) {
        const char* paren = nullptr;
        for (const char* p = buf; *p; p++)
            if (*p == ')')
                paren = p;
        if (paren && paren[1] == ' ' && paren[2]) {
            snprintf(v.state, sizeof(v.state), "%c", paren[2]);
            int ppid = 0;
            for (const char* p = paren + 4; *p >= '0' && *p <= '9'; p++)
                ppid = ppid * 10 + (*p - '0');
            v.ppid = ppid;
        }
    }
    if (read_proc(pid, "wchan", buf, sizeof(v.wchan)) > 0)
        memcpy(v.wchan, buf, sizeof(v.wchan));
    if (read_proc(pid, "status", buf, sizeof(buf)) > 0) {
        size_t len = 0;
        for (const char* line = buf; *line;) {
            const char* eol = line;
            while (*eol && *eol != '\n')
                eol++;
            if (starts(line, "TracerPid:") || starts(line, "SigPnd:") || starts(line, "ShdPnd:") ||
                starts(line, "SigBlk:") || starts(line, "Threads:")) {
                for (const char* p = line; p < eol && len + 2 < sizeof(v.signals); p++)
                    v.signals[len++] = *p == '\t' ? ' ' : *p;
                if (len + 2 < sizeof(v.signals))
                    v.signals[len++] = ',';
                v.signals[len] = 0;
            }
            line = *eol ? eol + 1 : eol;
        }
    }
    return v;
}

// Applies fn(pid, view) to each process that is the campaign's child.
template <typename Fn> void each_child(Fn fn)
{
    constexpr long nr_getdents64 = 4219;
    int dir = sys(nr_open, (long)own_proc, 0x10000 /* O_DIRECTORY */, 0);
    if (dir < 0)
        return;
    char buf[2048];
    long n;
    while ((n = sys(nr_getdents64, dir, (long)buf, sizeof(buf))) > 0) {
        for (long off = 0; off < n;) {
            unsigned short reclen;
            memcpy(&reclen, buf + off + 16, 2);
            u32 pid;
            if (number(buf + off + 19, &pid) && pid != 1) {
                proc_view v = where(pid);
                if (v.ppid == 1)
                    fn(pid, v);
            }
            off += reclen;
        }
    }
    sys(nr_close, dir);
}

// A dying process closes its descriptors; a serial port's close waits up
// to its closing wait (30 s) for queued output to leave, at whatever speed
// a worker set, and the last close of /dev/dsp plays out what is queued
// (up to 8 s of the slowest format, waits of 10 s at most between
// periods), which no signal cuts short once the process is dying.
bool draining(const proc_view& v)
{
    return contains(v.wchan, "wait_until_sent") || contains(v.wchan, "snd_pcm_drain") ||
           contains(v.wchan, "snd_pcm_oss_sync");
}

// A worker may have made itself the lowest-priority task, or a real-time
// one, while other workers keep both CPUs busy: it gets back the ordinary
// policy and the highest priority so that it can run to its end.
void kill_stuck(pid_t pid)
{
    constexpr long nr_setpriority = 4097, nr_sched_setscheduler = 4160;
    constexpr int PRIO_PROCESS = 0, SCHED_OTHER = 0;
    int param = 0;
    sys(nr_sched_setscheduler, pid, SCHED_OTHER, (long)&param);
    sys(nr_setpriority, PRIO_PROCESS, pid, -20);
    kill(pid, SIGKILL);
}

bool any_child_draining()
{
    bool any = false;
    each_child([&any](u32, const proc_view& v) { any |= draining(v); });
    return any;
}

void report_survivors()
{
    each_child([](u32 pid, const proc_view& v) {
        fail("fuzz: FAIL: process %u survives SIGKILL: state %s, waiting in %s, %s\n", pid, v.state, v.wchan,
             v.signals);
    });
}

// A line of /proc/meminfo in kB, or -1: the free memory after each seed
// shows a leak long before it ends a campaign.
long meminfo_kb(const char* key)
{
    char path[32], buf[1024];
    snprintf(path, sizeof(path), "%s/meminfo", own_proc);
    int fd = sys(nr_open, (long)path, 0, 0);
    if (fd < 0)
        return -1;
    int n = read(fd, buf, sizeof(buf) - 1);
    sys(nr_close, fd);
    buf[n > 0 ? n : 0] = 0;
    for (const char* line = buf; *line; line++) {
        if (starts(line, key)) {
            const char* p = line;
            while (*p && (*p < '0' || *p > '9') && *p != '\n')
                p++;
            long kb = 0;
            for (; *p >= '0' && *p <= '9'; p++)
                kb = kb * 10 + (*p - '0');
            return kb;
        }
        while (*line && *line != '\n')
            line++;
        if (!*line)
            break;
    }
    return -1;
}

// The caches holding the most slab memory, from /proc/slabinfo: "name:kB"
// for the largest few, so that a growing cache is named while it grows.
void largest_caches(char* out, size_t size)
{
    constexpr int top = 5;
    struct cache_use {
        char name[24];
        long kb;
    } best[top] = {};
    char path[32];
    snprintf(path, sizeof(path), "%s/slabinfo", own_proc);
    int fd = sys(nr_open, (long)path, 0, 0);
    if (fd < 0) {
        snprintf(out, size, " (no slabinfo: %d)", fd);
        return;
    }
    // Lines are taken whole from a buffer refilled behind them.
    char buf[1024];
    int have = 0;
    for (;;) {
        int n = read(fd, buf + have, sizeof(buf) - 1 - have);
        if (n <= 0)
            break;
        have += n;
        buf[have] = 0;
        char* line = buf;
        for (char* eol; (eol = strchr(line, '\n')); line = eol + 1) {
            *eol = 0;
            // name active num objsize perslab pagesperslab : tunables l b s : slabdata active num shared
            char name[24];
            size_t len = 0;
            while (line[len] && line[len] != ' ' && len + 1 < sizeof(name))
                name[len] = line[len], len++;
            name[len] = 0;
            long fields[16];
            int nf = 0;
            for (const char* p = line + len; *p && nf < 16;) {
                if (*p >= '0' && *p <= '9') {
                    long v = 0;
                    while (*p >= '0' && *p <= '9')
                        v = v * 10 + (*p++ - '0');
                    fields[nf++] = v;
                } else {
                    p++;
                }
            }
            if (line[0] == '#' || nf < 10)
                continue;
            long kb = fields[8] * fields[4] * 4;  // slabs times pages a slab
            for (int i = 0; i < top; i++) {
                if (kb > best[i].kb) {
                    for (int j = top - 1; j > i; j--)
                        best[j] = best[j - 1];
                    memcpy(best[i].name, name, len + 1);
                    best[i].kb = kb;
                    break;
                }
            }
        }
        have = buf + have - line;
        for (int i = 0; i < have; i++)
            buf[i] = line[i];
        if (have == (int)sizeof(buf) - 1)
            have = 0;  // a line longer than the buffer: dropped
    }
    sys(nr_close, fd);
    size_t len = 0;
    out[0] = 0;
    for (const cache_use& c : best)
        if (c.kb && len + 40 < size)
            len += snprintf(out + len, size - len, " %s:%ld", c.name, c.kb);
}

void sleep_tick()
{
    u32 ts[2] = {0, tick_ns};
    sys(nr::nanosleep, (long)ts, 0);
}

// Counts of how workers ended, per signal number and per stuck call.
struct tally {
    u32 lives, deaths[65], exits, stuck, stuck_in[16][2];

    void stuck_at(u32 nr)
    {
        stuck++;
        for (auto& s : stuck_in) {
            if (s[0] == nr || !s[0]) {
                s[0] = nr;
                s[1]++;
                return;
            }
        }
    }
};

const char* call_name(u32 nr)
{
    for (unsigned i = 0; i < ncalls; i++)
        if ((u32)calls[i].nr == nr)
            return calls[i].name;
    return "?";
}

struct worker_slot {
    pid_t pid;
    u32 life;
    u32 seen;      // calls seen at the last tick
    u32 idle;      // ticks without progress
    bool killed;
};

slot_state* shared;
worker_slot slots[max_workers];

// Slab memory that climbs within a seed is reported while it climbs (each
// time it has doubled since the last report), with the caches that hold
// it and what each worker is doing: a runaway loop in the kernel names its
// cache and its caller long before the memory runs out.
constexpr u32 watch_ticks = 100;
constexpr long watch_floor_kb = 16 * 1024;

struct slab_watch {
    long start_kb;
    long reported_kb;
};

void watch_slab(u32 seed, slab_watch& w)
{
    long kb = meminfo_kb("Slab:");
    long threshold = w.reported_kb ? 2 * w.reported_kb : w.start_kb + watch_floor_kb;
    if (kb < 0 || kb < threshold)
        return;
    w.reported_kb = kb;
    char caches[200];
    largest_caches(caches, sizeof(caches));
    say("fuzz: seed %u: slab %ld kB (%ld kB at the seed's start), free %ld kB; largest caches:%s\n", seed, kb,
        w.start_kb, meminfo_kb("MemFree:"), caches);
    for (unsigned i = 0; i < cfg.workers; i++) {
        if (slots[i].pid <= 0)
            continue;
        proc_view v = where(slots[i].pid);
        u32 nr = shared[i].nr;
        say("fuzz: seed %u: worker %d in %s(%x, %x, %x, %x), state %s, waiting in %s\n", seed, slots[i].pid,
            call_name(nr), shared[i].args[0], shared[i].args[1], shared[i].args[2], shared[i].args[3], v.state,
            v.wchan);
    }
}

u32 calls_of(unsigned i)
{
    u32 n = shared[i].calls;
    return n > cfg.life ? cfg.life : n;
}

// Starts the next life of slot i: its calls follow from the seed, the slot
// and the life's number alone.
pid_t spawn(unsigned i, u32 life)
{
    memset(&shared[i], 0, sizeof(shared[i]));
    pid_t pid = fork();
    if (pid == 0) {
        settings s = cfg;
        shared[i].pid = getpid();
        // Only a tracing worker writes to the report channel.
        sys(nr_close, kmsg_fd);
        if (console_line.fd == console_fd)
            sys(nr_close, console_fd);
        if (!cfg.trace && log_fd == report_fd)
            sys(nr_close, report_fd);
        worker(s, i, life, &shared[i], log_fd);
    }
    slots[i] = {pid, life, 0, 0, false};
    return pid;
}

// The console carries the kernel's reports: at a worker's speed of 50 baud
// one oops takes minutes, with interrupts off.  A process of its own keeps
// the console at its settings, because setting a line waits for a worker
// that is writing to it, at that worker's speed: the campaign must not.
pid_t tender;

pid_t spawn_tender()
{
    pid_t pid = fork();
    if (pid == 0) {
        sys(nr_close, kmsg_fd);
        if (log_fd == report_fd && report_line != &console_line)
            sys(nr_close, report_fd);
        for (;;) {
            restore_line(console_line);
            for (int i = 0; i < 10; i++)
                sleep_tick();
        }
    }
    return pid;
}

// Loopback up, so that datagrams reach their sockets, and ICMP datagram
// sockets open to every group, so that unprivileged workers get them too.
void prepare_network()
{
    constexpr long nr_socket = 4183;
    constexpr unsigned SIOCSIFFLAGS = 0x8914;
    int fd = sys(nr_socket, 2 /* AF_INET */, 1 /* SOCK_DGRAM */, 0);
    char req[32] = "lo";
    req[16] = 1;  // the flags: up
    if (fd < 0 || sys(nr_ioctl, fd, SIOCSIFFLAGS, (long)req) < 0)
        say("fuzz: loopback stays down\n");
    sys(nr_close, fd);
    const char range[] = "0 2147483647";
    fd = sys(nr_open, (long)"/proc/sys/net/ipv4/ping_group_range", O_WRONLY, 0);
    if (fd < 0 || write(fd, range, sizeof(range) - 1) < 0)
        say("fuzz: ICMP datagram sockets stay closed to the workers\n");
    sys(nr_close, fd);
}

bool prepare_tmp()
{
    sys(nr_umount2, (long)"/tmp", MNT_DETACH);
    sys(nr_mkdir, (long)"/tmp", 0777);
    if (sys(nr::mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0) < 0)
        say("fuzz: no tmpfs on /tmp; the workers share the root\n");
    // The buffer files of the relay channel the image's test driver opens.
    sys(nr_umount2, (long)"/relay", MNT_DETACH);
    sys(nr::mount, (long)"none", (long)"/relay", (long)"relaytestfs", 0, 0);
    for (unsigned i = 0; i < cfg.workers; i++) {
        char dir[32];
        snprintf(dir, sizeof(dir), "/tmp/w%u", i);
        sys(nr_mkdir, (long)dir, 0777);
        sys(nr_chmod, (long)dir, 0777);
    }
    return true;
}

// Ends every process but ourselves and reaps them; false when one survives.
bool end_all()
{
    for (unsigned i = 0; i < cfg.workers; i++)
        if (slots[i].pid > 0)
            kill(slots[i].pid, SIGKILL);
    for (u32 t = 0; t < unkillable_ticks || (t < drain_ticks && any_child_draining()); t++) {
        kill(-1, SIGKILL);
        int st;
        pid_t pid;
        while ((pid = wait4(-1, &st, WNOHANG, nullptr)) > 0)
            ;
        if (pid == -ECHILD)
            return true;
        sleep_tick();
    }
    return false;
}

// Once a seed's processes are gone nobody holds a sound node: a
// non-blocking open of each PCM node (and of the OSS node that shares
// their open lock) returns at once with a descriptor.  One that sleeps is
// reported with where it sleeps; one still busy a second later names a
// substream that nobody holds.
constexpr const char* sound_nodes[] = {"/dev/snd/pcmC0D0p", "/dev/snd/pcmC0D0c", "/dev/dsp"};

enum class open_result { opened, busy, other, sleeps };

open_result try_open(const char* node, proc_view* sleeper)
{
    constexpr int O_RDWR = 2, EBUSY = 16;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = sys(nr_open, (long)node, O_RDWR | O_NONBLOCK, 0);
        sys(nr::exit_group, fd >= 0 ? 0 : fd == -EBUSY ? 1 : 2);
    }
    if (pid < 0)
        return open_result::other;
    for (u32 t = 0; t < 100; t++) {
        int st;
        if (wait4(pid, &st, WNOHANG, nullptr) == pid) {
            if (wifsignaled(st) || wexitstatus(st) > 1)
                return open_result::other;
            return wexitstatus(st) ? open_result::busy : open_result::opened;
        }
        sleep_tick();
    }
    *sleeper = where(pid);
    kill(pid, SIGKILL);
    return open_result::sleeps;
}

bool sound_nodes_open(u32 seed)
{
    for (const char* node : sound_nodes) {
        proc_view v;
        open_result r = try_open(node, &v);
        if (r == open_result::busy) {
            for (u32 t = 0; t < 100; t++)
                sleep_tick();
            r = try_open(node, &v);
        }
        if (r == open_result::sleeps) {
            fail("fuzz: FAIL: seed %u: a non-blocking open of %s sleeps: state %s, waiting in %s\n", seed, node,
                 v.state, v.wchan);
            return false;
        }
        if (r == open_result::busy) {
            fail("fuzz: FAIL: seed %u: %s is busy with every process gone\n", seed, node);
            return false;
        }
    }
    return true;
}

// The nodes of the devices the fuzzing images carry (CMakeLists.txt): one
// with nothing behind it is named when the campaign starts, so that a
// campaign in an image without them says what it cannot reach.
constexpr const char* image_devices[] = {"/dev/i2c-0", "/dev/video0", "/dev/hidraw0", "/dev/fb0",
                                         "/dev/hwrng", "/dev/dsp", "/dev/snd/controlC0", "/dev/snd/pcmC0D0p",
                                         "/dev/snd/pcmC0D0c"};

void name_missing_devices()
{
    constexpr int ENXIO = 6, ENODEV = 19;
    char missing[256] = "";
    size_t len = 0;
    for (const char* node : image_devices) {
        int fd = sys(nr_open, (long)node, O_NONBLOCK | O_NOCTTY, 0);
        if (fd >= 0)
            sys(nr_close, fd);
        else if ((fd == -ENXIO || fd == -ENODEV) && len < sizeof(missing) - 24)
            len += snprintf(missing + len, sizeof(missing) - len, " %s", node);
    }
    if (len)
        say("fuzz: campaign: no device behind%s\n", missing);
}

// Runs one seed; false when the campaign must stop.
bool run_seed(u32 seed, u32* total_calls)
{
    cfg.seed = seed;
    prepare_tmp();
    say("fuzz: seed %u: %u calls, %u workers (replay: fuzz_seed=%u fuzz_seeds=1 fuzz_calls=%u fuzz_workers=%u)\n",
        seed, cfg.calls, cfg.workers, seed, cfg.calls, cfg.workers);

    tally t = {};
    u32 done = 0, starts_without_calls = 0, next_report = 5000, ticks = 0;
    u32 hold_until = 0;  // failures wait for a stall report until this tick
    pid_t looping = 0;   // the worker that ran on after SIGKILL
    slab_watch watch = {meminfo_kb("Slab:"), 0};
    for (unsigned i = 0; i < cfg.workers; i++)
        spawn(i, 0);
    tender = spawn_tender();

    bool ok = true;
    for (;;) {
        u32 running = 0;
        for (unsigned i = 0; i < cfg.workers; i++)
            if (slots[i].pid > 0)
                running += calls_of(i);
        if (done + running >= cfg.calls)
            break;
        if (done + running >= next_report) {
            say("fuzz: seed %u: %u calls\n", seed, done + running);
            next_report += 5000;
        }
        if (++ticks % watch_ticks == 0)
            watch_slab(seed, watch);
        sleep_tick();

        int st;
        pid_t pid;
        while ((pid = wait4(-1, &st, WNOHANG, nullptr)) > 0) {
            if (pid == tender)
                tender = spawn_tender();
            for (unsigned i = 0; i < cfg.workers; i++) {
                if (slots[i].pid != pid)
                    continue;
                u32 n = calls_of(i);
                done += n;
                t.lives++;
                if (wifsignaled(st))
                    t.deaths[wtermsig(st) & 63]++;
                else
                    t.exits++;
                starts_without_calls = n ? 0 : starts_without_calls + 1;
                slots[i].pid = 0;
                if (starts_without_calls > 100) {
                    fail("fuzz: FAIL: seed %u: 100 workers in a row made no call (last status 0x%x)\n", seed, st);
                    ok = false;
                } else if (done < cfg.calls) {
                    spawn(i, slots[i].life + 1);
                }
            }
        }
        if (!ok)
            break;

        for (unsigned i = 0; i < cfg.workers; i++) {
            worker_slot& s = slots[i];
            if (s.pid <= 0)
                continue;
            u32 now = shared[i].calls;
            if (now != s.seen) {
                s.seen = now;
                s.idle = 0;
                continue;
            }
            s.idle++;
            if (s.idle == stuck_ticks) {
                u32 nr = shared[i].nr;
                t.stuck_at(nr);
                if (cfg.trace)
                    say("fuzz: worker %d stuck in %s: killed\n", s.pid, call_name(nr));
                kill_stuck(s.pid);
                s.killed = true;
            } else if (s.idle >= stuck_ticks + unkillable_ticks) {
                proc_view v = where(s.pid);
                if (draining(v) && s.idle < stuck_ticks + drain_ticks)
                    continue;
                // Still running with SIGKILL pending: its CPU loops in the
                // kernel and holds up every grace period.  The kernel's RCU
                // stall report gives that CPU's backtrace, which names the
                // loop; the campaign holds every failure until it is out.
                if (v.state[0] == 'R' && !hold_until) {
                    hold_until = ticks + loop_ticks;
                    looping = s.pid;
                    fail("fuzz: seed %u: worker %d still runs 3 s after SIGKILL in %s(%x, %x, %x, %x, %x, %x): "
                         "waiting for the kernel's stall report\n",
                         seed, s.pid, call_name(shared[i].nr), shared[i].args[0], shared[i].args[1],
                         shared[i].args[2], shared[i].args[3], shared[i].args[4], shared[i].args[5]);
                }
                if (ticks < hold_until)
                    continue;
                u32 nr = shared[i].nr;
                fail("fuzz: FAIL: seed %u: worker %d survives SIGKILL for %u s in %s(%x, %x, %x, %x, %x, %x), "
                    "state %s, waiting in %s, %s\n",
                    seed, s.pid, (s.idle - stuck_ticks) / 100, call_name(nr), shared[i].args[0],
                    shared[i].args[1], shared[i].args[2], shared[i].args[3], shared[i].args[4], shared[i].args[5],
                    v.state, v.wchan, v.signals);
                ok = false;
            }
        }
        // Even a worker that ended during the wait ran on after SIGKILL.
        if (hold_until && ticks >= hold_until) {
            fail("fuzz: FAIL: seed %u: worker %d ran on after SIGKILL\n", seed, looping);
            ok = false;
        }
        if (!ok)
            break;
    }
    for (unsigned i = 0; i < cfg.workers; i++)
        if (slots[i].pid > 0)
            done += calls_of(i);
    if (!end_all()) {
        fail("fuzz: FAIL: seed %u: processes survive SIGKILL\n", seed);
        report_survivors();
        ok = false;
    }
    if (ok && !sound_nodes_open(seed))
        ok = false;
    *total_calls += done;

    char deaths[160] = "";
    size_t len = 0;
    for (int sig = 1; sig < 65; sig++)
        if (t.deaths[sig] && len < sizeof(deaths) - 16)
            len += snprintf(deaths + len, sizeof(deaths) - len, " sig%d:%u", sig, t.deaths[sig]);
    say("fuzz: seed %u done: %u calls, %u worker lives, exits %u, deaths%s, stuck %u, free %ld kB, slab %ld kB\n",
        seed, done, t.lives, t.exits, len ? deaths : " none", t.stuck, meminfo_kb("MemFree:"), meminfo_kb("Slab:"));
    if (t.stuck) {
        char stuck[200] = "";
        len = 0;
        for (auto& s : t.stuck_in)
            if (s[0] && len < sizeof(stuck) - 32)
                len += snprintf(stuck + len, sizeof(stuck) - len, " %s:%u", call_name(s[0]), s[1]);
        say("fuzz: seed %u stuck in:%s\n", seed, stuck);
    }
    return ok;
}

int campaign(int argc, char** argv, char** envp)
{
    if (!configure(argc, argv, envp))
        return 2;
    if (getpid() != 1) {
        say("fuzz: run as /init only: the campaign kills every other process\n");
        return 2;
    }
    sys(nr_umask, 0);
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    mount_own_proc();
    // The report channels sit at numbers the workers' descriptor choices
    // never name, so that a worker closing its 1 still traces.
    int fd = sys(nr_open, (long)"/dev/kmsg", O_WRONLY, 0);
    kmsg_too = fd >= 0 && sys(nr_dup2, fd, kmsg_fd) == kmsg_fd;
    if (fd >= 0 && fd != kmsg_fd)
        sys(nr_close, fd);
    if (cfg.log == channel::kmsg) {
        if (!kmsg_too || sys(nr_dup2, kmsg_fd, report_fd) != report_fd) {
            say("fuzz: cannot open /dev/kmsg: %d\n", fd);
            return 2;
        }
        log_fd = report_fd;
        kmsg_too = false;
    } else {
        // On UART 2 the reports are apart from the console, but the
        // console is still tended: it carries the kernel's reports.
        if (cfg.log == channel::uart2)
            open_serial(console_line);
        else
            console_line.fd = report_fd;
        report_line = cfg.log == channel::uart2 ? &uart2_line : &console_line;
        if (open_serial(*report_line)) {
            log_fd = report_line->fd;
        } else {
            report_line = nullptr;
            if (cfg.log == channel::uart2) {
                say("fuzz: cannot open %s\n", uart2_line.path);
                return 2;
            }
        }
    }
    shared = (slot_state*)mmap(nullptr, sizeof(slot_state) * max_workers, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(shared)) {
        say("fuzz: no shared memory for the workers' counters\n");
        return 2;
    }

    prepare_network();

    unsigned n_allowed = 0;
    for (unsigned i = 0; i < ncalls; i++)
        n_allowed += allowed(cfg, i);
    say("fuzz: campaign: seeds %u..%u, %u calls each, %u workers (%s), %u calls a life, %u of %u calls%s%s%s%s%s%s\n",
        cfg.seed, cfg.seed + cfg.seeds - 1, cfg.calls, cfg.workers,
        cfg.who == users::root ? "root" : cfg.who == users::nobody ? "nobody" : "root and nobody", cfg.life,
        n_allowed, ncalls, cfg.avoid & avoid_namelen ? ", avoiding names of 4084 bytes or more" : "",
        cfg.avoid & avoid_umountroot ? ", avoiding unmounting /" : "",
        cfg.avoid & avoid_sharedmap ? ", avoiding shared file mappings" : "",
        cfg.avoid & avoid_sigqueue ? ", avoiding queued signals of kernel codes" : "",
        cfg.avoid & avoid_bigcache ? ", at most 1 MB of page cache a call" : "",
        cfg.bt ? ", Bluetooth sockets" : "");
    name_missing_devices();

    u32 total = 0, first = cfg.seed;
    for (u32 i = 0; i < cfg.seeds; i++) {
        if (!run_seed(first + i, &total)) {
            fail("fuzz: campaign failed at seed %u after %u calls\n", first + i, total);
            return 1;
        }
    }
    say("fuzz: campaign done: %u calls in %u seeds\n", total, cfg.seeds);
    return 0;
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    int status = campaign(argc, argv, envp);
    drain_line();
    return status;
}
