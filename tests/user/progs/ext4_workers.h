// What the ext4 race programs share: the board's clock, workers of uid
// 65534 pinned to a CPU with the flags that stop them, and the end of a
// row: workers reaped (killed if they outlive their time), calls that must
// return within a time, and the tasks left sleeping uninterruptibly shown
// when one does not.
#pragma once

#include "../rt/fsutil.h"

namespace workers {

using namespace fsutil;

constexpr long NR_FSYNC = 4118, NR_FCHOWN = 4095, NR_SETGROUPS = 4081, NR_SETRESUID = 4185, NR_SETRESGID = 4190,
               NR_SCHED_SETAFFINITY = 4239, NR_CLOCK_GETTIME = 4263, NR_SYNC = 4036;
constexpr unsigned NOBODY = 65534;

inline long now_ms()
{
    long ts[2] = {0, 0};
    sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts);
    return ts[0] * 1000 + ts[1] / 1000000;
}

inline void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// Shared by the parent and its workers: the stop and start flags of a row.
struct control {
    volatile int stop;
    volatile int ready;
    volatile int go;
    volatile int done;
};
inline control* ctl;

inline bool map_control()
{
    ctl = (control*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return !mmap_failed(ctl);
}

inline u32 rnd(u32& state, u32 n)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % n;
}

inline void become_nobody_on(unsigned cpu)
{
    unsigned long mask = 1UL << cpu;
    if (sys(NR_SETGROUPS, 0, 0) || sys(NR_SETRESGID, NOBODY, NOBODY, NOBODY) ||
        sys(NR_SETRESUID, NOBODY, NOBODY, NOBODY) || sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask))
        exit_(250);
}

// A worker of uid 65534 on one CPU, which runs body and exits with its result.
inline pid_t spawn(unsigned cpu, int (*body)(int), int arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        become_nobody_on(cpu);
        exit_(body(arg));
    }
    return pid;
}

// A process's state letter (0 when it is gone) and where it sleeps.
inline char task_state(const char* pid, char* wchan, int size)
{
    char path[48], stat[256];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    if (slurp(path, stat, sizeof stat) <= 0)
        return 0;
    const char* p = strchr(stat, ')');
    snprintf(path, sizeof path, "/proc/%s/wchan", pid);
    if (slurp(path, wchan, size) < 0)
        wchan[0] = 0;
    return p && p[1] ? p[2] : '?';
}

inline void show_task(const char* pid)
{
    char wchan[64];
    if (char state = task_state(pid, wchan, sizeof wchan))
        printf("    task %s in state %c at %s\n", pid, state, wchan);
}

// Lists the tasks that sleep uninterruptibly, for a report of a hang.
inline void show_stuck_tasks()
{
    static char names[4096];
    if (list_names("/proc", names, sizeof names) < 0)
        return;
    for (char* name = names; *name;) {
        char* end = strchr(name, '/');
        if (end)
            *end = 0;
        char wchan[64];
        if (*name >= '0' && *name <= '9' && task_state(name, wchan, sizeof wchan) == 'D')
            printf("    task %s in state D at %s\n", name, wchan);
        if (!end)
            break;
        name = end + 1;
    }
}

// Waits up to ms for the workers; those left then get SIGKILL and as long
// again.  Returns how many never ended; a worker's failure shows in bad.
inline int reap(pid_t* pids, int n, long ms, bool* bad)
{
    int left = n;
    for (int pass = 0; pass < 2 && left; pass++) {
        if (pass == 1) {
            for (int k = 0; k < n; k++)
                if (pids[k] > 0)
                    kill(pids[k], SIGKILL);
        }
        long until = now_ms() + ms;
        while (left && now_ms() < until) {
            for (int k = 0; k < n; k++) {
                int status = 0;
                if (pids[k] > 0 && waitpid(pids[k], &status, WNOHANG) == pids[k]) {
                    if (status && pass == 0) {
                        printf("    worker %d ended with status 0x%x\n", k, status);
                        *bad = true;
                    }
                    pids[k] = 0;
                    left--;
                }
            }
            if (left)
                sleep_ms(10);
        }
    }
    for (int k = 0; k < n; k++) {
        if (pids[k] > 0) {
            char pid[16];
            snprintf(pid, sizeof pid, "%d", pids[k]);
            printf("    worker %d outlived SIGKILL\n", k);
            show_task(pid);
        }
    }
    if (left)
        show_stuck_tasks();
    return left;
}

// Runs fn in a child of uid 0 and waits up to ms for it: sync and umount
// must return even after a row.
inline int returns_within(int (*fn)(int), int arg, long ms, const char* what)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn(arg));
    long until = now_ms() + ms;
    int status = 0;
    while (now_ms() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (status)
                printf("    %s failed: status 0x%x\n", what, status);
            return status ? 1 : 0;
        }
        sleep_ms(20);
    }
    printf("    %s did not return\n", what);
    show_stuck_tasks();
    return 2;
}

inline int do_sync(int) { return sys(NR_SYNC) == 0 ? 0 : 1; }

// A file of the workers' user, created empty.
inline int new_user_file(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || sys(NR_FCHOWN, fd, NOBODY, NOBODY))
        return -1;
    return fd;
}

}  // namespace workers
