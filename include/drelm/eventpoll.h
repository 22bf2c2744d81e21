// Polling sets: a file holding watched descriptors whose readiness is
// pushed to it by wake-up callbacks, so a wait costs only the ready ones.
#pragma once

#include <drelm/types.h>

#define EPOLLIN 0x00000001
#define EPOLLPRI 0x00000002
#define EPOLLOUT 0x00000004
#define EPOLLERR 0x00000008
#define EPOLLHUP 0x00000010
#define EPOLLRDNORM 0x00000040
#define EPOLLRDBAND 0x00000080
#define EPOLLWRBAND 0x00000100
#define EPOLLMSG 0x00000400
#define EPOLLRDHUP 0x00002000
#define EPOLLWAKEUP (1u << 29)
#define EPOLLONESHOT (1u << 30)
#define EPOLLET (1u << 31)

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

#define EPOLL_CLOEXEC 0x80000

extern "C" {
struct sigset_t;

// The user record: the padding after events is part of this processor's
// interface.
struct epoll_event {
    u32 events;
    u32 pad;
    u64 data;
};
static_assert(sizeof(epoll_event) == 16 && __builtin_offsetof(epoll_event, data) == 8);

long sys_epoll_create1(int flags);
long sys_epoll_create(int size);
long sys_epoll_ctl(int epfd, int op, int fd, epoll_event* event);
long sys_epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, epoll_event* events, int maxevents, int timeout, const void* sigmask,
                     size_t sigsetsize);
}
