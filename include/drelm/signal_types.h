// Signal sets and pending queues as the task records embed them.
#pragma once

#include <drelm/types.h>

#define _NSIG 128
#define _NSIG_BPW 32
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

extern "C" {
// Signal n lives at bit n - 1.
struct sigset_t {
    unsigned long sig[_NSIG_WORDS];
};

struct sigpending {
    list_head list;
    sigset_t signal;
};

struct siginfo;
}

#define SIGKILL 9
