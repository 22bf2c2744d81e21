// Error sequences (include/drelm/errseq.h).
#include <drelm/errseq.h>
#include <drelm/compiler.h>
#include <drelm/errno.h>
#include <asm/atomic.h>

namespace {

constexpr u32 kErrnoBits = 12;
constexpr u32 kErrnoMask = (1u << kErrnoBits) - 1;
constexpr u32 kHeard = 1u << kErrnoBits;
constexpr u32 kCountOne = kHeard << 1;
static_assert(MAX_ERRNO == kErrnoMask);

u32 load(const errseq_t* seq) { return __atomic_load_n(seq, __ATOMIC_ACQUIRE); }

}  // namespace

extern "C" {

void errseq_set(errseq_t* seq, int err)
{
    // Only an error number: a positive result (a writepage's "activate")
    // would spill into the count.
    if (err >= 0 || err < -MAX_ERRNO)
        return;
    u32 old = load(seq);
    for (;;) {
        u32 count = old & ~(kErrnoMask | kHeard);
        if (old & kHeard)
            count += kCountOne;
        u32 next = count | (u32)-err;
        // Nobody heard the same error yet: everyone still will.
        if (next == old)
            return;
        u32 found = cmpxchg(seq, old, next);
        if (found == old)
            return;
        old = found;
    }
}

errseq_t errseq_sample(const errseq_t* seq)
{
    u32 v = load(seq);
    return (v & kHeard) || !(v & kErrnoMask) ? v : 0;
}

int errseq_check(const errseq_t* seq, errseq_t since)
{
    u32 v = load(seq);
    if ((v | kHeard) == (since | kHeard))
        return 0;
    return -(int)(v & kErrnoMask);
}

int errseq_check_and_advance(errseq_t* seq, errseq_t* since)
{
    u32 old = load(seq);
    for (;;) {
        if ((old | kHeard) == (*since | kHeard))
            return 0;
        // Marked heard, so that later samplers know it reached someone.
        if (old & kHeard)
            break;
        u32 found = cmpxchg(seq, old, old | kHeard);
        if (found == old)
            break;
        old = found;
    }
    *since = old | kHeard;
    return -(int)(old & kErrnoMask);
}

}  // extern "C"
