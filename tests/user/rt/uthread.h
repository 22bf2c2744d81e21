// Threads for the user test programs: clone sharing the address space,
// files and signal handlers, with a stack and a thread-pointer block of
// their own, and a join that sleeps on the kernel-cleared thread id word.
#pragma once

#include "ulib.h"

extern "C" int __thread_spawn(int (*fn)(void*), void* stack_top, unsigned flags, void* arg, int* ptid, void* tls,
                              int* ctid);

namespace uthread {

constexpr long NR_CLONE = 4120, NR_FUTEX = 4238, NR_TKILL = 4236, NR_TGKILL = 4266;
constexpr unsigned CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
                   CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000, CLONE_SETTLS = 0x80000,
                   CLONE_PARENT_SETTID = 0x100000, CLONE_CHILD_CLEARTID = 0x200000;
constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1;
constexpr unsigned STACK_SIZE = 64 * 1024;

struct thread {
    volatile int tid;   // cleared by the kernel when the thread ends
    void* stack;
    unsigned long tls[4];
};

inline long futex(volatile void* uaddr, int op, unsigned val, const void* timeout = nullptr,
                  volatile void* uaddr2 = nullptr, unsigned val3 = 0)
{
    return sys(NR_FUTEX, (long)uaddr, op, val, (long)timeout, (long)uaddr2, val3);
}

// Starts fn(arg) in a new thread; its id, or a negative error.
inline int spawn(thread* t, int (*fn)(void*), void* arg)
{
    t->stack = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(t->stack))
        return (int)(long)t->stack;
    t->tls[0] = (unsigned long)t;
    unsigned flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                     CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    return __thread_spawn(fn, (char*)t->stack + STACK_SIZE, flags, arg, (int*)&t->tid, t->tls, (int*)&t->tid);
}

// Waits until the thread has ended and frees its stack.
inline void join(thread* t)
{
    for (;;) {
        int tid = t->tid;
        if (!tid)
            break;
        futex(&t->tid, FUTEX_WAIT, tid);
    }
    munmap(t->stack, STACK_SIZE);
}

}  // namespace uthread
