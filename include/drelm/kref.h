// Reference counts of objects released by a callback when the last
// reference goes.
#pragma once

#include <drelm/bug.h>
#include <asm/atomic.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_init(kref* kref) { atomic_set(&kref->refcount, 1); }

// Taking a reference to an object whose count already dropped to zero is a
// use after release in the making.
static inline void kref_get(kref* kref)
{
    WARN_ON(atomic_inc_return(&kref->refcount) < 2);
}

// Drops count references; calls release and returns 1 when that was the last.
static inline int kref_sub(kref* kref, unsigned int count, void (*release)(struct kref* kref))
{
    WARN_ON(release == nullptr);
    if (atomic_sub_return((int)count, &kref->refcount) == 0) {
        release(kref);
        return 1;
    }
    return 0;
}

static inline int kref_put(kref* kref, void (*release)(struct kref* kref))
{
    return kref_sub(kref, 1, release);
}
