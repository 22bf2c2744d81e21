// Poll events and the poll table through which a file's poll operation
// registers the wait queues that may wake the caller.
#pragma once

#include <drelm/types.h>
#include <drelm/wait.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM POLLOUT
#define POLLWRBAND 0x0100
#define POLLRDHUP 0x2000

extern "C" {
struct file;
struct poll_table_struct;

typedef void (*poll_queue_proc)(file* f, wait_queue_head* whead, poll_table_struct* pt);

struct poll_table_struct {
    poll_queue_proc qproc;  // null: report only, queue nothing
    unsigned long key;      // the events the caller waits for; all ones for all
};
}

typedef struct poll_table_struct poll_table;

static inline void poll_wait(file* filp, wait_queue_head* wait_address, poll_table* p)
{
    if (p && p->qproc && wait_address)
        p->qproc(filp, wait_address, p);
}

struct timespec;
struct timeval;
struct restart_block;
struct task_struct;
union ktime;

extern "C" {
// The user record of poll and ppoll.
struct pollfd {
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(pollfd) == 8);

// One registration of a select or poll call on a file's wait queue.
struct poll_table_entry {
    file* filp;
    unsigned long key;
    wait_queue wait;
    wait_queue_head* wait_address;
};

struct poll_table_page;

// The few dozen first registrations of a call live in the record, which
// lives on the caller's stack.
#define N_INLINE_POLL_ENTRIES 18

struct poll_wqueues {
    poll_table pt;
    poll_table_page* table;
    task_struct* polling_task;
    int triggered;
    int error;
    int inline_index;
    poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(poll_wqueues* pwq);
void poll_freewait(poll_wqueues* pwq);
int poll_schedule_timeout(poll_wqueues* pwq, int state, union ktime* expires, unsigned long slack);
long select_estimate_accuracy(timespec* tv);
int poll_select_set_timeout(timespec* to, long sec, long nsec);
int poll_select_copy_remaining(timespec* end_time, void* p, int timeval, int ret);
int core_sys_select(int n, void* inp, void* outp, void* exp, timespec* end_time);
int do_sys_poll(pollfd* ufds, unsigned int nfds, timespec* end_time);
long sys_select(int n, void* inp, void* outp, void* exp, timeval* tvp);
long sys_pselect6(int n, void* inp, void* outp, void* exp, timespec* tsp, void* sig);
long sys_poll(pollfd* ufds, unsigned int nfds, int timeout_msecs);
}
