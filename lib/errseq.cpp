// Error sequences (include/drelm/errseq.h).
#include <drelm/errseq.h>
#include <drelm/compiler.h>
#include <drelm/errno.h>
#include <drelm/irqflags.h>
#include <asm/atomic.h>
#include <asm/processor.h>

namespace {

constexpr u32 kErrnoBits = 12;
constexpr u32 kErrnoMask = (1u << kErrnoBits) - 1;
constexpr u32 kHeard = 1u << kErrnoBits;
constexpr u32 kWatched = kHeard << 1;
constexpr u32 kCarrying = kWatched << 1;
constexpr u32 kFlags = kHeard | kWatched | kCarrying;
constexpr u32 kCountOne = kCarrying << 1;
constexpr u32 kCountMask = ~(kErrnoMask | kFlags);
static_assert(MAX_ERRNO == kErrnoMask && kCountOne == 1u << 15);

u32 load(const u32* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

struct point {
    u32 word;
    u32 high;
    errseq_t cursor() const { return (u64)high << 32 | (word & ~kFlags); }
    int error() const { return -(int)(word & kErrnoMask); }
};

// Both words as they stood together: the second is read between two reads
// of the first that agree and show no carry.  The first word comes back to
// a value only after 2^17 more errors.
point read(const errseq_record* seq)
{
    for (;;) {
        u32 word = load(&seq->word);
        if (word & kCarrying) {
            cpu_relax();
            continue;
        }
        u32 high = load(&seq->high);
        if (load(&seq->word) == word)
            return {word, high};
    }
}

// Sets a flag on the point read, unless the word changed since.
bool mark(errseq_record* seq, point p, u32 flag)
{
    return (p.word & flag) || cmpxchg(&seq->word, p.word, p.word | flag) == p.word;
}

}  // namespace

extern "C" {

void errseq_set(errseq_record* seq, int err)
{
    // Only an error number: a positive result (a writepage's "activate")
    // would spill into the count.
    if (err >= 0 || err < -MAX_ERRNO)
        return;
    for (;;) {
        point p = read(seq);
        u32 next = (p.word & kCountMask) | (u32)-err;
        if (!(p.word & (kHeard | kWatched))) {
            // Nobody heard the same error yet: everyone still will.
            if (next == p.word || cmpxchg(&seq->word, p.word, next) == p.word)
                return;
            continue;
        }
        if ((p.word & kCountMask) != kCountMask) {
            if (cmpxchg(&seq->word, p.word, next + kCountOne) == p.word)
                return;
            continue;
        }
        // The low count wraps: the second word takes the carry while the
        // first says so.  Interrupts stay off, so that no completion on
        // this CPU waits for it.
        irq_save_guard irqs;
        if (cmpxchg(&seq->word, p.word, kCarrying | (u32)-err) != p.word)
            continue;
        WRITE_ONCE(seq->high, p.high + 1);
        __atomic_store_n(&seq->word, (u32)-err, __ATOMIC_RELEASE);
        return;
    }
}

errseq_t errseq_sample(const errseq_record* seq)
{
    point p = read(seq);
    return (p.word & kHeard) || !p.error() ? p.cursor() : 0;
}

errseq_t errseq_watch(errseq_record* seq)
{
    for (;;) {
        point p = read(seq);
        // With no error yet, the first one changes the word anyway.
        if (!p.error() || mark(seq, p, kWatched))
            return p.cursor();
    }
}

int errseq_check(const errseq_record* seq, errseq_t since)
{
    point p = read(seq);
    return p.cursor() == since ? 0 : p.error();
}

int errseq_check_and_advance(errseq_record* seq, errseq_t* since)
{
    for (;;) {
        point p = read(seq);
        if (p.cursor() == *since)
            return 0;
        // Marked heard, so that later samplers know it reached someone and
        // the next error takes a new number.
        if (mark(seq, p, kHeard)) {
            *since = p.cursor();
            return p.error();
        }
    }
}

int errseq_unheard(const errseq_record* seq)
{
    point p = read(seq);
    return p.word & kHeard ? 0 : p.error();
}

}  // extern "C"
