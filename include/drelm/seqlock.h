// Sequence counts and sequence locks: writers make the count odd while they
// change the data; readers copy the data and retry when the count was odd or
// moved meanwhile.  Readers never block a writer, so readers may run in any
// context, including the interrupt that a writer on another CPU is waiting in.
#pragma once

#include <drelm/spinlock.h>
#include <asm/barrier.h>
#include <asm/processor.h>

struct seqcount_t {
    unsigned sequence;
};

struct seqlock_t {
    seqcount_t seqcount;
    spinlock_t lock;
};

#define SEQCNT_ZERO {0}
#define __SEQLOCK_UNLOCKED(x) {SEQCNT_ZERO, {}}
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)

static inline void seqcount_init(seqcount_t* s) { s->sequence = 0; }

static inline void seqlock_init(seqlock_t* sl)
{
    seqcount_init(&sl->seqcount);
    spin_lock_init(&sl->lock);
}

// Waits for an even count and returns it.
static inline unsigned __read_seqcount_begin(const seqcount_t* s)
{
    unsigned ret;
    for (;;) {
        ret = READ_ONCE(s->sequence);
        if (likely(!(ret & 1)))
            break;
        cpu_relax();
    }
    return ret;
}

static inline unsigned read_seqcount_begin(const seqcount_t* s)
{
    unsigned ret = __read_seqcount_begin(s);
    smp_rmb();
    return ret;
}

static inline int __read_seqcount_retry(const seqcount_t* s, unsigned start)
{
    return unlikely(READ_ONCE(s->sequence) != start);
}

static inline int read_seqcount_retry(const seqcount_t* s, unsigned start)
{
    smp_rmb();
    return __read_seqcount_retry(s, start);
}

static inline void write_seqcount_begin(seqcount_t* s)
{
    s->sequence++;
    smp_wmb();
}

static inline void write_seqcount_end(seqcount_t* s)
{
    smp_wmb();
    s->sequence++;
}

static inline unsigned read_seqbegin(const seqlock_t* sl) { return read_seqcount_begin(&sl->seqcount); }
static inline unsigned read_seqretry(const seqlock_t* sl, unsigned start)
{
    return read_seqcount_retry(&sl->seqcount, start);
}

static inline void write_seqlock(seqlock_t* sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static inline void write_sequnlock(seqlock_t* sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}

static inline void write_seqlock_bh(seqlock_t* sl)
{
    spin_lock_bh(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static inline void write_sequnlock_bh(seqlock_t* sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_bh(&sl->lock);
}

static inline void write_seqlock_irq(seqlock_t* sl)
{
    spin_lock_irq(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static inline void write_sequnlock_irq(seqlock_t* sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irq(&sl->lock);
}

#define write_seqlock_irqsave(sl, flags)                                      \
    do {                                                                      \
        spin_lock_irqsave(&(sl)->lock, flags);                                \
        write_seqcount_begin(&(sl)->seqcount);                                \
    } while (0)

static inline void write_sequnlock_irqrestore(seqlock_t* sl, unsigned long flags)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irqrestore(&sl->lock, flags);
}
