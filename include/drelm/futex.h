// Futexes: user-space words on which threads sleep and are woken, plain and
// with priority inheritance, and the robust lists that release a dead
// thread's futexes.
#pragma once

#include <drelm/ktime.h>
#include <drelm/types.h>

extern "C" {
struct task_struct;
struct mm_struct;
struct inode;
struct restart_block;

// Operation word.
constexpr int FUTEX_WAIT = 0;
constexpr int FUTEX_WAKE = 1;
constexpr int FUTEX_FD = 2;
constexpr int FUTEX_REQUEUE = 3;
constexpr int FUTEX_CMP_REQUEUE = 4;
constexpr int FUTEX_WAKE_OP = 5;
constexpr int FUTEX_LOCK_PI = 6;
constexpr int FUTEX_UNLOCK_PI = 7;
constexpr int FUTEX_TRYLOCK_PI = 8;
constexpr int FUTEX_WAIT_BITSET = 9;
constexpr int FUTEX_WAKE_BITSET = 10;
constexpr int FUTEX_WAIT_REQUEUE_PI = 11;
constexpr int FUTEX_CMP_REQUEUE_PI = 12;
constexpr int FUTEX_PRIVATE_FLAG = 128;
constexpr int FUTEX_CLOCK_REALTIME = 256;
constexpr int FUTEX_CMD_MASK = ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// The PI futex word.
constexpr u32 FUTEX_WAITERS = 0x80000000;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;

// Robust lists: visited entries are capped so a circular list cannot hold
// an exiting thread forever.
constexpr int ROBUST_LIST_LIMIT = 2048;

struct robust_list {
    robust_list* next;
};

struct robust_list_head {
    robust_list list;
    long futex_offset;
    robust_list* list_op_pending;
};
static_assert(sizeof(robust_list_head) == 12);

// The identity of a futex word: private, file-backed or shared anonymous.
union futex_key {
    struct {
        unsigned long pgoff;
        inode* ino;
        int offset;
    } shared;
    struct {
        unsigned long address;
        mm_struct* mm;
        int offset;
    } priv;
    struct {
        unsigned long word;
        void* ptr;
        int offset;
    } both;
};
static_assert(sizeof(futex_key) == 12);

constexpr int FUT_OFF_INODE = 1;
constexpr int FUT_OFF_MMSHARED = 2;

extern int futex_cmpxchg_enabled;

long sys_futex(u32* uaddr, int op, u32 val, void* utime, u32* uaddr2, u32 val3);
long do_futex(u32* uaddr, int op, u32 val, ktime_t* timeout, u32* uaddr2, u32 val2, u32 val3);
long sys_set_robust_list(robust_list_head* head, size_t len);
long sys_get_robust_list(int pid, robust_list_head** head_ptr, size_t* len_ptr);
int handle_futex_death(u32* uaddr, task_struct* curr, int pi);
void exit_robust_list(task_struct* curr);
void exit_pi_state_list(task_struct* curr);
}
