// Completions: one-shot or counted events on top of a wait queue.
#pragma once

#include <drelm/wait.h>

extern "C" {
struct completion {
    unsigned int done;
    wait_queue_head wait;
};

void complete(completion* x);
void complete_all(completion* x);
bool try_wait_for_completion(completion* x);
bool completion_done(completion* x);
void wait_for_completion(completion* x);
void wait_for_completion_io(completion* x);
unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout);
int wait_for_completion_interruptible(completion* x);
long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
int wait_for_completion_killable(completion* x);
long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);
}

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(completion* x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}

static inline void reinit_completion(completion* x) { x->done = 0; }
#define INIT_COMPLETION(x) ((x).done = 0)
