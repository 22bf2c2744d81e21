// Resource limits and usage: the limit numbering of this processor and the
// usage record the wait calls and getrusage write.
#pragma once

#include <drelm/types.h>
#include <drelm/time.h>

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_NOFILE 5
#define RLIMIT_AS 6
#define RLIMIT_RSS 7
#define RLIMIT_NPROC 8
#define RLIMIT_MEMLOCK 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15

// Usage selectors.
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)
#define RUSAGE_THREAD 1

#define PRIO_MIN (-20)
#define PRIO_MAX 20
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

// The 72-byte usage record of the system-call interface.
struct rusage {
    timeval ru_utime;
    timeval ru_stime;
    long ru_maxrss;
    long ru_ixrss;
    long ru_idrss;
    long ru_isrss;
    long ru_minflt;
    long ru_majflt;
    long ru_nswap;
    long ru_inblock;
    long ru_oublock;
    long ru_msgsnd;
    long ru_msgrcv;
    long ru_nsignals;
    long ru_nvcsw;
    long ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);

// The 64-bit limit record of prlimit64.
struct rlimit64 {
    u64 rlim_cur;
    u64 rlim_max;
};
constexpr u64 RLIM64_INFINITY = ~0ULL;

struct task_struct;
struct rlimit;

extern "C" {
int getrusage(task_struct* p, int who, rusage* ru);
int do_prlimit(task_struct* tsk, unsigned int resource, rlimit* new_rlim, rlimit* old_rlim);
}
