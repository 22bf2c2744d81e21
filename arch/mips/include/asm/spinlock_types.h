#pragma once

#include <drelm/types.h>

// Ticket lock: low half now serving, high half next ticket.
struct arch_spinlock_t {
    union {
        u32 lock;
        struct {
            u16 serving_now;
            u16 ticket;
        } h;
    };
};

struct arch_rwlock_t {
    volatile int lock;
};
