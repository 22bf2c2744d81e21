// The per-thread record at the base of every 8 KB kernel stack; register $28
// points at the current one in kernel mode.
#pragma once

#define THREAD_SIZE 8192
#define THREAD_MASK (THREAD_SIZE - 1)

// Offsets used by assembly.
#define TI_TASK 0
#define TI_EXEC_DOMAIN 4
#define TI_FLAGS 8
#define TI_TP_VALUE 12
#define TI_CPU 16
#define TI_PRE_COUNT 20
#define TI_ADDR_LIMIT 24
#define TI_RESTART_BLOCK 32
#define TI_REGS 72

#define TIF_SIGPENDING 1
#define TIF_NEED_RESCHED 2
#define TIF_SYSCALL_AUDIT 3
#define TIF_NOTIFY_RESUME 5
#define TIF_RESTORE_SIGMASK 9
#define TIF_USEDFPU 16
#define TIF_MEMDIE 18
#define TIF_FIXADE 20
#define TIF_LOGADE 21
#define TIF_LOAD_WATCH 25
#define TIF_SYSCALL_TRACE 31

#define _TIF_SIGPENDING (1 << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1 << TIF_NEED_RESCHED)
#define _TIF_SYSCALL_AUDIT (1 << TIF_SYSCALL_AUDIT)
#define _TIF_NOTIFY_RESUME (1 << TIF_NOTIFY_RESUME)
#define _TIF_SYSCALL_TRACE (1 << TIF_SYSCALL_TRACE)
#define _TIF_WORK_MASK 0x26
#define _TIF_ALLWORK_MASK 0x8000002e
#define _TIF_WORK_SYSCALL_EXIT 0x80000008

// Preempt-count layout: softirq bits 8-15, hard-interrupt bits 16-25, NMI bit 26.
#define PREEMPT_ACTIVE 0x10000000

#ifndef __ASSEMBLER__
#include <drelm/types.h>

extern "C" {
struct task_struct;
struct exec_domain;
struct pt_regs;

typedef struct {
    unsigned long seg;
} mm_segment_t;

struct restart_block {
    long (*fn)(restart_block*);
    union {
        struct {
            u32* uaddr;
            u32 val;
            u32 flags;
            u32 bitset;
            u64 time;
            u32* uaddr2;
        } futex;
        struct {
            clockid_t clockid;
            void* rmtp;
            u64 expires;
        } nanosleep;
        struct {
            void* ufds;
            int nfds;
            int has_timeout;
            unsigned long tv_sec;
            unsigned long tv_nsec;
        } poll;
        u32 args[7];
    };
};

struct thread_info {
    task_struct* task;
    exec_domain* exec_domain;
    unsigned long flags;
    unsigned long tp_value;
    u32 cpu;
    int preempt_count;
    mm_segment_t addr_limit;
    restart_block restart_block;
    pt_regs* regs;
};
}

static_assert(offsetof(thread_info, flags) == TI_FLAGS);
static_assert(offsetof(thread_info, tp_value) == TI_TP_VALUE);
static_assert(offsetof(thread_info, cpu) == TI_CPU);
static_assert(offsetof(thread_info, preempt_count) == TI_PRE_COUNT);
static_assert(offsetof(thread_info, addr_limit) == TI_ADDR_LIMIT);
static_assert(offsetof(thread_info, restart_block) == TI_RESTART_BLOCK);
static_assert(offsetof(thread_info, regs) == TI_REGS);

register thread_info* __current_thread_info __asm__("$28");
static inline thread_info* current_thread_info(void) { return __current_thread_info; }

union thread_union {
    thread_info info;
    unsigned long stack[THREAD_SIZE / sizeof(long)];
};

extern "C" thread_union init_thread_union;
#endif
