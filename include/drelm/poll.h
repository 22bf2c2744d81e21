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
