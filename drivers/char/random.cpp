// The entropy pools. Timing and device data are mixed into an input pool
// whose unpredictable content is estimated in bits; two output pools refill
// from it and hand out SHA-1 hashes of their contents. /dev/random takes no
// more than the estimate allows, /dev/urandom and the kernel never wait.
#define MODULE_PARAM_PREFIX "random."

#include <drelm/random.h>
#include <drelm/cryptohash.h>
#include <drelm/capability.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/genhd.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/percpu.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>
#include <drelm/utsname.h>
#include <drelm/wait.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include "random_internal.h"
#include <drelm/export.h>

namespace {

constexpr int INPUT_POOL_WORDS = 128;
constexpr int OUTPUT_POOL_WORDS = 32;
constexpr int EXTRACT_SIZE = 10;
constexpr size_t SEC_XFER_SIZE = 512;

// Limits in bits for the two wakeup thresholds that sysctl can set. The upper limit, 128 * 32 =
// 4096, is the whole input pool.
constexpr int min_read_thresh = 8;
constexpr int max_read_thresh = INPUT_POOL_WORDS * 32;
constexpr int min_write_thresh = 0;
constexpr int max_write_thresh = INPUT_POOL_WORDS * 32;
// 3584 of 4096 bits; above this level add_timer_randomness skips nearly all samples.
constexpr int trickle_thresh = INPUT_POOL_WORDS * 28;

// Entry 32 x k of the reflected CRC-32 table: the feedback that folds the
// three bits shifted out of a word back into it.
constexpr u32 crc32_entry(u32 b)
{
    // Entry 128 shows the steps: seven plain shifts bring the set bit down to position 0, and the
    // eighth shifts it out and leaves the polynomial itself, which the assertion below checks.
    u32 c = b;
    for (int i = 0; i < 8; i++)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

constexpr u32 twist_table[8] = {
    crc32_entry(0),   crc32_entry(32),  crc32_entry(64),  crc32_entry(96),
    crc32_entry(128), crc32_entry(160), crc32_entry(192), crc32_entry(224),
};
static_assert(twist_table[4] == 0xEDB88320u && twist_table[0] == 0);

// Sizes must be powers of two, since positions wrap with a mask, and multiples of 16 words, since
// extract_buf hashes the pool in SHA-1 blocks of that size.
constexpr poolinfo poolinfo_table[] = {
    {INPUT_POOL_WORDS, {103, 76, 51, 25, 1}},
    {OUTPUT_POOL_WORDS, {26, 20, 14, 7, 1}},
};

u32 input_pool_data[INPUT_POOL_WORDS];
u32 blocking_pool_data[OUTPUT_POOL_WORDS];
u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

bool debug;
module_param(debug, bool, 0644);

// Readers sleep here until the input pool reaches the read threshold; the second queue is for
// writers polling for the estimate to fall below the write threshold.
DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
fasync_struct* fasync;

DEFINE_PER_CPU(int, trickle_count);
DEFINE_PER_CPU(fast_pool, irq_randomness);

struct int_hash {
    u32 w[MD5_DIGEST_WORDS];
};
// Hash state carried from one get_random_int call to the next on the same CPU; the secret below is
// shared by all CPUs and filled once at late init.
DEFINE_PER_CPU(int_hash, get_random_int_hash);
u32 random_int_secret[MD5_MESSAGE_BYTES / 4];

timing_state input_timer_state;

DEFINE_SPINLOCK(bootid_spinlock);
unsigned char sysctl_bootid[16];
int sysctl_poolsize = INPUT_POOL_WORDS * 32;
int min_read_thresh_v = min_read_thresh, max_read_thresh_v = max_read_thresh;
int min_write_thresh_v = min_write_thresh, max_write_thresh_v = max_write_thresh;

}  // namespace

// Both thresholds are in bits of the input pool's estimate. The read threshold also sets the
// smallest refill of an output pool, 64 / 8 = 8 bytes, and the reserve kept back from the
// nonblocking pool, 64 / 4 = 16 bytes.
int random_read_wakeup_thresh = 64;
int random_write_wakeup_thresh = 128;

// The input pool has no source, which ends the refill chain. The 1 after the source pointer marks
// a pool as limited: it never gives out more than its estimate covers. Only the nonblocking pool
// has 0 there.
entropy_pool input_pool = {
    &poolinfo_table[0], input_pool_data, "input", nullptr, 1,
    __SPIN_LOCK_UNLOCKED(input_pool.lock), 0, 0, 0, 0, 0,
};
entropy_pool blocking_pool = {
    &poolinfo_table[1], blocking_pool_data, "blocking", &input_pool, 1,
    __SPIN_LOCK_UNLOCKED(blocking_pool.lock), 0, 0, 0, 0, 0,
};
entropy_pool nonblocking_pool = {
    &poolinfo_table[1], nonblocking_pool_data, "nonblocking", &input_pool, 0,
    __SPIN_LOCK_UNLOCKED(nonblocking_pool.lock), 0, 0, 0, 0, 0,
};

#define DEBUG_ENT(fmt, ...)                                                   \
    do {                                                                      \
        if (debug)                                                            \
            printk(KERN_DEBUG "random %04d %04d %04d: " fmt,                  \
                   input_pool.entropy_bits, blocking_pool.entropy_bits,       \
                   nonblocking_pool.entropy_bits, ##__VA_ARGS__);             \
    } while (0)

namespace {

// Clears a buffer that held pool output or hash state; the compiler must
// not drop the stores as dead.
void wipe(void* p, size_t n)
{
    memset(p, 0, n);
    asm volatile("" : : "r"(p) : "memory");
}

inline int pool_bits(const entropy_pool* r) { return r->shape->poolwords * 32; }

void notify(wait_queue_head* wq, int band)
{
    wake_up_interruptible(wq);
    kill_fasync(&fasync, SIGIO, band);
}

}  // namespace

// Mixes bytes into a pool with the twisted feedback shift register; the
// caller holds the pool's lock unless it is the interrupt spill. With `out`,
// the 16 words around the mixing position are copied out.
void _mix_pool_bytes(entropy_pool* r, const void* in, int nbytes, u32 out[16])
{
    // Works as a mask only because the pool size is a power of two.
    const unsigned mask = r->shape->poolwords - 1;
    const auto* taps = r->shape->taps;
    const auto* bytes = static_cast<const signed char*>(in);
    unsigned i = r->add_index;
    unsigned rot = r->rotate;

    while (nbytes-- > 0) {
        // The byte is sign-extended before rotating, so 0x80 enters as 0xFFFFFF80 and touches the
        // high bits of the word as well.
        u32 w = rol32(static_cast<u32>(static_cast<s32>(*bytes++)), rot & 31);
        // The position moves downwards, so tap 1 reads the word written just before this one.
        i = (i - 1) & mask;
        w ^= r->words[i];
        for (int t = 0; t < 5; t++)
            w ^= r->words[(i + taps[t]) & mask];
        // The three bits shifted out choose the table entry that is folded back in, so they are
        // not lost.
        r->words[i] = (w >> 3) ^ twist_table[w & 7];
        // The extra 7 at word 0 keeps passes from lining up. A pass over 32 words turns by 31 * 7
        // + 14 = 231, which is 7 modulo 32, so the next pass meets each word 7 bits further round.
        rot += i ? 7 : 14;
    }
    r->add_index = i;
    r->rotate = rot & 31;

    // Runs downwards from the word just written: out[0] is that word and out[1] is the one the
    // next byte would replace.
    if (out)
        for (unsigned j = 0; j < 16; j++)
            out[j] = r->words[(i - j) & mask];
}

void mix_pool_bytes(entropy_pool* r, const void* in, int nbytes, u32 out[16])
{
    unsigned long flags;
    spin_lock_irqsave(&r->lock, flags);
    _mix_pool_bytes(r, in, nbytes, out);
    spin_unlock_irqrestore(&r->lock, flags);
}

namespace {

// One byte of the fast mix: `word` is the pool word at the count, `next`
// the one after it.
__always_inline void fast_mix_byte(u32& word, u32 next, signed char byte, unsigned& rot, unsigned step)
{
    // With only four words there is a single tap, the following word; the twist step is the same
    // as in the large pools.
    u32 w = __rol32_var(static_cast<u32>(static_cast<s32>(byte)), rot) ^ word ^ next;
    word = (w >> 3) ^ twist_table[w & 7];
    rot += step;
}

}  // namespace

// The per-CPU pool of the interrupt path: four words, no lock.  It runs on
// every interrupt, so the words stay in registers: byte n of a run works on
// word (count + n) & 3, and the copies below are named in that order.
void fast_mix(fast_pool* f, const void* in, int nbytes)
{
    const auto* bytes = static_cast<const signed char*>(in);
    unsigned rot = f->rotate;
    const unsigned k = f->count & 3;
    u32 w0 = f->pool[k], w1 = f->pool[(k + 1) & 3], w2 = f->pool[(k + 2) & 3], w3 = f->pool[(k + 3) & 3];
    // The byte that lands on word 0 turns the rotation by 14, the others by 7.
    const unsigned s0 = k == 0 ? 14 : 7, s1 = k == 3 ? 14 : 7, s2 = k == 2 ? 14 : 7, s3 = k == 1 ? 14 : 7;
    const int n = nbytes > 0 ? nbytes : 0;

    int left = n;
    for (; left >= 4; left -= 4, bytes += 4) {
        fast_mix_byte(w0, w1, bytes[0], rot, s0);
        fast_mix_byte(w1, w2, bytes[1], rot, s1);
        fast_mix_byte(w2, w3, bytes[2], rot, s2);
        // The successor of the last word is w0, already updated in this round. Keeping the four
        // calls in this order matches mixing one byte at a time.
        fast_mix_byte(w3, w0, bytes[3], rot, s3);
    }
    if (left > 0)
        fast_mix_byte(w0, w1, bytes[0], rot, s0);
    if (left > 1)
        fast_mix_byte(w1, w2, bytes[1], rot, s1);
    if (left > 2)
        fast_mix_byte(w2, w3, bytes[2], rot, s2);

    f->pool[k] = w0;
    f->pool[(k + 1) & 3] = w1;
    f->pool[(k + 2) & 3] = w2;
    f->pool[(k + 3) & 3] = w3;
    // Wrapping at 65536 is harmless, since that is a multiple of both 4 and 1024, the two moduli
    // applied to the count. Cutting the rotation to eight bits likewise drops whole turns of 32.
    f->count = static_cast<u16>(f->count + n);
    f->rotate = static_cast<u8>(rot);
}

// Adds (or, negative, takes away) bits of the estimate, kept within the
// pool's size. The estimate changes only by compare-and-swap.
void credit_entropy_bits(entropy_pool* r, int nbits)
{
    if (!nbits)
        return;

    DEBUG_ENT("added %d entropy credits to %s\n", nbits, r->name);
    int orig, count;
    do {
        // Credits arrive without the pool lock, so another CPU may change the estimate between the
        // read and the swap; the loop then recomputes from the fresh value. At 4090 bits, a credit
        // of 11 gives 4101 and is cut to 4096.
        orig = READ_ONCE(r->entropy_bits);
        count = orig + nbits;
        if (count < 0) {
            DEBUG_ENT("negative entropy/overflow\n");
            count = 0;
        } else if (count > pool_bits(r)) {
            count = pool_bits(r);
        }
    } while (cmpxchg(&r->entropy_bits, orig, count) != orig);

    // Positive credits are summed before any capping, and later extraction does not lower the sum.
    // Once it passes 128 the pool counts as seeded, and interrupt data turns from the nonblocking
    // pool to the input pool.
    if (!r->seeded && nbits > 0) {
        r->credited_total += nbits;
        if (r->credited_total > 128)
            r->seeded = 1;
    }

    // Only the input pool wakes readers, because random_read waits on its estimate and refills the
    // blocking pool from it.
    if (r == &input_pool && count >= random_read_wakeup_thresh)
        notify(&random_read_wait, POLL_IN);
}

namespace {

// Declared ahead: extract_entropy and xfer_secondary_pool refer to each other.
ssize_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min_bytes, int reserved);

// Takes what may be extracted now, in bytes, from the estimate.
size_t account(entropy_pool* r, size_t nbytes, int min_bytes, int reserved)
{
    unsigned long flags;
    bool wakeup_write = false;
    size_t take;

    spin_lock_irqsave(&r->lock, flags);
    BUG_ON(r->entropy_bits > pool_bits(r));
    DEBUG_ENT("trying to extract %zu bits from %s\n", nbytes * 8, r->name);

    for (;;) {
        // The lock excludes other extractors but not credit_entropy_bits, which works without it,
        // so the debit also needs compare-and-swap and a retry.
        int orig = READ_ONCE(r->entropy_bits);
        int have = orig / 8;
        if (have < min_bytes + reserved) {
            take = 0;
            break;
        }
        take = nbytes;
        if (r->limited && take + reserved >= static_cast<size_t>(have))
            take = have - reserved;
        // Only an unlimited pool can be asked for more than it holds; its estimate then drops to
        // zero while the request is still granted in full.
        int count = static_cast<size_t>(have) >= take + reserved ? orig - static_cast<int>(take) * 8 : 0;
        if (cmpxchg(&r->entropy_bits, orig, count) != orig)
            continue;
        if (count < random_write_wakeup_thresh)
            wakeup_write = true;
        break;
    }

    DEBUG_ENT("debiting %zu entropy credits from %s%s\n", take * 8, r->name,
              r->limited ? "" : " (unlimited)");
    spin_unlock_irqrestore(&r->lock, flags);

    // Waiters are woken after the pool lock is released, which keeps the wakeup and signal work
    // out of the locked section.
    if (wakeup_write)
        notify(&random_write_wait, POLL_OUT);
    return take;
}

// Refills an output pool from its source when it holds less than asked.
void xfer_secondary_pool(entropy_pool* r, size_t nbytes)
{
    u32 tmp[OUTPUT_POOL_WORDS];

    if (!r->source || static_cast<size_t>(r->entropy_bits) >= nbytes * 8 ||
        r->entropy_bits >= pool_bits(r))
        return;

    // The nonblocking pool must leave this many bytes in the input pool, so heavy use of it cannot
    // drain what /dev/random readers depend on. The blocking pool may take everything.
    int rsvd = r->limited ? 0 : random_read_wakeup_thresh / 4;
    size_t bytes = max(nbytes, static_cast<size_t>(random_read_wakeup_thresh / 8));
    bytes = min(bytes, sizeof(tmp));

    DEBUG_ENT("going to reseed %s with %d bits (%zu of %d requested)\n", r->name,
              static_cast<int>(bytes * 8), nbytes * 8, r->entropy_bits);

    // May return 0 when the input pool cannot meet the minimum plus the reserve; the mix and the
    // credit below then do nothing.
    ssize_t got = extract_entropy(r->source, tmp, bytes, random_read_wakeup_thresh / 8, rsvd);
    mix_pool_bytes(r, tmp, static_cast<int>(got), nullptr);
    credit_entropy_bits(r, static_cast<int>(got) * 8);
    wipe(tmp, sizeof(tmp));
}

// One 10-byte block: the SHA-1 of the whole pool, fed back into the pool
// so the next block differs, hashed once more and folded in half.
void extract_buf(entropy_pool* r, u8 out[EXTRACT_SIZE])
{
    u32 hash[SHA_DIGEST_WORDS];
    u32 workspace[SHA_WORKSPACE_WORDS];
    u32 extract[16];
    unsigned long flags;

    sha_init(hash);
    // Hashing and feedback share one locked section. If the lock were released between them, two
    // callers could hash the same pool state and receive the same block.
    spin_lock_irqsave(&r->lock, flags);
    for (int i = 0; i < r->shape->poolwords; i += 16)
        sha_transform(hash, reinterpret_cast<const char*>(r->words + i), workspace);
    _mix_pool_bytes(r, hash, sizeof(hash), extract);
    spin_unlock_irqrestore(&r->lock, flags);

    // The second pass takes in 16 pool words around the feedback position, so the output is not
    // simply the hash that was just mixed into the pool.
    sha_transform(hash, reinterpret_cast<const char*>(extract), workspace);
    wipe(extract, sizeof(extract));
    wipe(workspace, sizeof(workspace));

    // Five words become ten bytes: words 0 and 1 absorb words 3 and 4, and word 2 is folded onto
    // itself. Both halves of word 2 are then equal, so copying two of its bytes loses nothing.
    hash[0] ^= hash[3];
    hash[1] ^= hash[4];
    hash[2] ^= rol32(hash[2], 16);
    memcpy(out, hash, EXTRACT_SIZE);
    wipe(hash, sizeof(hash));
}

// Refill comes first, then the debit, then the output in blocks of at most 10 bytes: a grant of 16
// takes two extract_buf calls and uses 10 and 6 bytes. The result may be shorter than asked, or 0,
// depending on account.
ssize_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min_bytes, int reserved)
{
    u8 tmp[EXTRACT_SIZE];
    auto* p = static_cast<u8*>(buf);
    ssize_t ret = 0;

    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, min_bytes, reserved);

    while (nbytes) {
        extract_buf(r, tmp);
        size_t i = min(nbytes, static_cast<size_t>(EXTRACT_SIZE));
        memcpy(p, tmp, i);
        nbytes -= i;
        p += i;
        ret += i;
    }
    wipe(tmp, sizeof(tmp));
    return ret;
}

ssize_t extract_entropy_user(entropy_pool* r, char* buf, size_t nbytes)
{
    u8 tmp[EXTRACT_SIZE];
    ssize_t ret = 0;

    xfer_secondary_pool(r, nbytes);
    // The whole grant is debited before anything is copied, so bytes cut off by a signal or a
    // fault are not credited back.
    nbytes = account(r, nbytes, 0, 0);

    while (nbytes) {
        if (need_resched()) {
            // Signals are looked at only when a reschedule is due. If some bytes were already
            // copied, their count is returned; -ERESTARTSYS is used only when nothing was
            // delivered.
            if (signal_pending(current)) {
                if (ret == 0)
                    ret = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        extract_buf(r, tmp);
        size_t i = min(nbytes, static_cast<size_t>(EXTRACT_SIZE));
        if (copy_to_user(buf, tmp, i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += i;
    }
    wipe(tmp, sizeof(tmp));
    return ret;
}

// A timing sample: the tick count and an event number go into the input
// pool; the smallest of the first three differences of the tick times
// decides the credit.
void add_timer_randomness(timing_state* state, unsigned num)
{
    struct {
        long jiffies;
        unsigned cycles;
        unsigned num;
    } sample;

    // Keeps the task on one CPU while the per-CPU trickle counter is used.
    preempt_disable();
    // The counter advances only while the pool is above the threshold. The first such call sees 1
    // - 1 = 0 and is taken, and after it one call in 4096 on that CPU.
    if (input_pool.entropy_bits > trickle_thresh &&
        ((this_cpu_inc_return(trickle_count) - 1) & 0xfff))
        goto out;

    sample.jiffies = static_cast<long>(jiffies);
    sample.cycles = 0;  // this processor has no cycle counter to read here
    sample.num = num;
    mix_pool_bytes(&input_pool, &sample, sizeof(sample), nullptr);

    if (!state->dont_count_entropy) {
        // From a zeroed state, ticks 100, 150 and 230 give a third sample with differences 80, 30
        // and 80. The smallest is 30, halved to 15, whose highest set bit is the fourth, so 4 bits
        // are credited. Evenly spaced events soon have a second difference of 0 and earn nothing.
        long delta = sample.jiffies - state->last_time;
        state->last_time = sample.jiffies;
        long delta2 = delta - state->last_delta;
        // The signed differences are stored before the absolute values are taken; the next sample
        // needs their signs.
        state->last_delta = delta;
        long delta3 = delta2 - state->last_delta2;
        state->last_delta2 = delta2;

        if (delta < 0)
            delta = -delta;
        if (delta2 < 0)
            delta2 = -delta2;
        if (delta3 < 0)
            delta3 = -delta3;
        if (delta > delta2)
            delta = delta2;
        if (delta > delta3)
            delta = delta3;

        credit_entropy_bits(&input_pool, min(fls(static_cast<int>(delta >> 1)), 11));
    }
out:
    preempt_enable();
}

// Sets a pool's estimate to nothing and stirs in the time and the host's
// identity; the words themselves are kept.
void init_std_data(entropy_pool* r)
{
    ktime_t now = ktime_get_real();

    r->entropy_bits = 0;
    r->credited_total = 0;
    mix_pool_bytes(r, &now, sizeof(now), nullptr);
    mix_pool_bytes(r, utsname(), sizeof(*utsname()), nullptr);
}

}  // namespace

extern "C" void add_device_randomness(const void* buf, unsigned int size)
{
    unsigned long time = jiffies;
    unsigned long flags;

    // Nothing is credited, since device data may be the same at each boot. Mixing into the
    // nonblocking pool as well lets it affect early output without waiting for a refill.
    for (entropy_pool* r : {&input_pool, &nonblocking_pool}) {
        spin_lock_irqsave(&r->lock, flags);
        _mix_pool_bytes(r, buf, size, nullptr);
        _mix_pool_bytes(r, &time, sizeof(time), nullptr);
        spin_unlock_irqrestore(&r->lock, flags);
    }
}

extern "C" void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    static unsigned char last_value;

    // Auto-repeat brings nothing new.
    if (value == last_value)
        return;

    DEBUG_ENT("input event\n");
    last_value = static_cast<unsigned char>(value);
    // The event number is only stirred in; the credit comes from the timing. All input devices
    // share one timing state. Type 1, code 30, value 1 give 16 ^ 30 ^ 1 ^ 1 = 14.
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// Each disk gets timing state of its own; a disk without it (allocation
// failed) contributes nothing.
extern "C" void rand_initialize_disk(gendisk* disk)
{
    // The memory is zeroed, so dont_count_entropy starts clear and the disk's samples can earn
    // credit.
    disk->random = static_cast<timing_state*>(kzalloc(sizeof(timing_state), GFP_KERNEL));
}

extern "C" void add_disk_randomness(gendisk* disk)
{
    if (!disk || !disk->random)
        return;
    DEBUG_ENT("disk event %d:%d\n", MAJOR(disk_devt(disk)), MINOR(disk_devt(disk)));
    add_timer_randomness(disk->random, 0x100 + disk_devt(disk));
}

extern "C" void add_interrupt_randomness(int irq, int irq_flags)
{
    fast_pool* f = this_cpu_ptr(&irq_randomness);
    pt_regs* regs = current_thread_info()->regs;
    unsigned long now = jiffies;
    u32 input[4];

    input[0] = static_cast<u32>(now);
    input[1] = irq;
    input[2] = regs ? static_cast<u32>(regs->cp0_epc) : 0;
    input[3] = 0;
    fast_mix(f, input, sizeof(input));

    // Each interrupt adds 16 to the count, so the fast pool spills every 1024 / 16 = 64
    // interrupts, or earlier once more than a second has passed since the last spill.
    if ((f->count & 1023) && !time_after(now, f->last + HZ))
        return;

    f->last = now;
    // The nonblocking pool is fed first until it is seeded, so that in-kernel users get usable
    // output early; after that the input pool receives the spills.
    entropy_pool* r = nonblocking_pool.seeded ? &input_pool : &nonblocking_pool;
    _mix_pool_bytes(r, f->pool, sizeof(f->pool), nullptr);

    // Without a cycle counter a run of timer interrupts is as predictable
    // as the tick: only the first of them counts.
    if (irq_flags & IRQ_REQ_TIMER) {
        // The words are already mixed in at this point; the early return skips only the credit.
        if (f->last_timer_intr)
            return;
        f->last_timer_intr = 1;
    } else {
        f->last_timer_intr = 0;
    }
    credit_entropy_bits(r, 1);
}

extern "C" void get_random_bytes(void* buf, int nbytes)
{
    // The pool is unlimited, and with no minimum and no reserve account grants the full length, so
    // the buffer is always filled and the return value can be ignored.
    extract_entropy(&nonblocking_pool, buf, nbytes, 0, 0);
}

extern "C" void get_random_bytes_arch(void* buf, int nbytes) { get_random_bytes(buf, nbytes); }

extern "C" void generate_random_uuid(unsigned char uuid_out[16])
{
    get_random_bytes(uuid_out, 16);
    // Sets the version to 4 and the variant bits to binary 10: a random 0xE7 becomes 0x47 in byte
    // 6 and 0xA7 in byte 8. Byte 8 is therefore never zero, which proc_do_uuid relies on.
    uuid_out[6] = (uuid_out[6] & 0x0F) | 0x40;
    uuid_out[8] = (uuid_out[8] & 0x3F) | 0x80;
}

extern "C" unsigned int get_random_int(void)
{
    // Preemption stays off so that the hash state belongs to this task until the result is read;
    // otherwise another task on the CPU could change it midway.
    preempt_disable();
    u32* hash = this_cpu_ptr(&get_random_int_hash)->w;
    hash[0] += current->tid + static_cast<u32>(jiffies);
    md5_transform(hash, random_int_secret);
    // One of the four state words is returned; all four carry over into the next call.
    unsigned int ret = hash[0];
    preempt_enable();
    return ret;
}

extern "C" unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
    // May wrap when the span is too small, but the test below returns before the value is used,
    // which also rules out a modulo by zero.
    unsigned long range = end - len - start;

    if (end <= start + len)
        return 0;
    // With start 0x10000, end 0x30000 and len 0x8000 the range is 0x18000, so the sum lies between
    // 0x10000 and 0x27FFF. Rounding up to 4 KiB pages gives at most 0x28000, and the block still
    // ends by 0x30000.
    return PAGE_ALIGN(get_random_int() % range + start);
}

void rand_reinit_pools(void)
{
    init_std_data(&input_pool);
    init_std_data(&blocking_pool);
    init_std_data(&nonblocking_pool);
}

static int __init rand_initialize(void)
{
    rand_reinit_pools();
    return 0;
}
device_initcall(rand_initialize);

static int __init random_int_secret_init(void)
{
    get_random_bytes(random_int_secret, sizeof(random_int_secret));
    return 0;
}
// Late initcalls run after device initcalls, so rand_initialize has already stirred the pools when
// the secret is drawn.
late_initcall(random_int_secret_init);

// The devices.

static ssize_t random_read(file* f, char* buf, size_t nbytes, loff_t*)
{
    if (nbytes == 0)
        return 0;
    // The blocking pool's estimate never exceeds 1024 bits, so one call returns at most 128 bytes;
    // callers must expect short reads.
    nbytes = min(nbytes, SEC_XFER_SIZE);

    for (;;) {
        DEBUG_ENT("reading %zu bits\n", nbytes * 8);
        ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
        if (n < 0)
            return n;
        DEBUG_ENT("read got %zd bits (%zd still needed)\n", static_cast<int>(n * 8),
                  static_cast<int>((nbytes - n) * 8));
        if (n > 0)
            return n;

        if (f->f_flags & O_NONBLOCK)
            return -EAGAIN;

        DEBUG_ENT("sleeping?\n");
        // The wait is on the input pool, not the blocking pool. Its threshold equals the minimum
        // transfer in xfer_secondary_pool, so a woken reader can normally refill. If another
        // reader was faster, the loop simply sleeps again.
        wait_event_interruptible(random_read_wait,
                                 input_pool.entropy_bits >= random_read_wakeup_thresh);
        DEBUG_ENT("awake\n");
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
}

static ssize_t urandom_read(file*, char* buf, size_t nbytes, loff_t*)
{
    // The grant is always the full length, so the read ends early only for a signal or a bad user
    // address.
    return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

static unsigned int random_poll(file* f, poll_table* wait)
{
    poll_wait(f, &random_read_wait, wait);
    poll_wait(f, &random_write_wait, wait);

    // At 100 bits with the default thresholds both conditions hold, since 100 is at least 64 and
    // below 128, and the file is reported readable and writable.
    unsigned int mask = 0;
    if (input_pool.entropy_bits >= random_read_wakeup_thresh)
        mask |= POLLIN | POLLRDNORM;
    if (input_pool.entropy_bits < random_write_wakeup_thresh)
        mask |= POLLOUT;
    return mask;
}

// Mixes user bytes into a pool in chunks, without crediting anything.
static int write_pool(entropy_pool* r, const char* buffer, size_t count)
{
    u32 buf[16];

    while (count > 0) {
        size_t bytes = min(count, sizeof(buf));
        // Chunks of up to 64 bytes copied before a fault stay mixed in; that needs no undoing, as
        // no credit was given for them.
        if (copy_from_user(buf, buffer, bytes))
            return -EFAULT;
        count -= bytes;
        buffer += bytes;
        mix_pool_bytes(r, buf, static_cast<int>(bytes), nullptr);
        cond_resched();
    }
    return 0;
}

static ssize_t random_write(file*, const char* buffer, size_t count, loff_t*)
{
    // User data goes straight into both output pools and not into the input pool, so it affects
    // later reads of either device while every estimate stays as it was.
    int ret = write_pool(&blocking_pool, buffer, count);
    if (ret)
        return ret;
    ret = write_pool(&nonblocking_pool, buffer, count);
    if (ret)
        return ret;
    return static_cast<ssize_t>(count);
}

static long random_ioctl(file*, unsigned int cmd, unsigned long arg)
{
    int* p = reinterpret_cast<int*>(arg);
    int ent_count, size;

    switch (cmd) {
    case RNDGETENTCNT:
        if (put_user(input_pool.entropy_bits, p))
            return -EFAULT;
        return 0;
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        // A negative count is accepted here and lowers the estimate, with zero as the floor.
        credit_entropy_bits(&input_pool, ent_count);
        return 0;
    // The argument is laid out as the bit count, the byte count and then the data, which is why
    // the buffer starts at p + 2.
    case RNDADDENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (get_user(size, p + 1))
            return -EFAULT;
        int ret = write_pool(&input_pool, reinterpret_cast<const char*>(p + 2), size);
        if (ret < 0)
            return ret;
        // Credited only after the data is in the pool, so a failed copy leaves the estimate
        // unchanged.
        credit_entropy_bits(&input_pool, ent_count);
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // Both commands have the same effect: the estimates of all three pools drop to zero, while
        // the pool contents are stirred rather than erased.
        rand_reinit_pools();
        return 0;
    default:
        return -EINVAL;
    }
}

static int random_fasync(int fd, file* filp, int on)
{
    // Both devices use this one list, and notify signals it for readable and writable events
    // alike.
    return fasync_helper(fd, filp, on, &fasync);
}

extern "C" const file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// Write, ioctl and fasync are shared with random_fops, so those calls have the same effect through
// either device; only read differs, and no poll handler is set.
extern "C" const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// kernel.random: the pool's size and estimate, the thresholds, and UUIDs
// (the boot id made once, "uuid" fresh at every read).

static int proc_do_uuid(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    unsigned char tmp_uuid[16];
    auto* uuid = static_cast<unsigned char*>(table->data);
    char buf[64];

    // The "uuid" entry has no data pointer and gets a new value in a local buffer; "boot_id"
    // points at sysctl_bootid.
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        spin_lock(&bootid_spinlock);
        // Byte 8 of a generated UUID always has its top bit set, so zero means not made yet.
        // Testing and generating under the lock makes two simultaneous first readers see the same
        // id.
        if (!uuid[8])
            generate_random_uuid(uuid);
        spin_unlock(&bootid_spinlock);
    }

    snprintf(buf, sizeof(buf), "%pU", uuid);
    // A temporary table entry lets proc_dostring print the text form, 36 characters and a
    // terminator, in place of the 16 raw bytes.
    ctl_table fake_table = {};
    fake_table.data = buf;
    fake_table.maxlen = sizeof(buf);
    return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// The empty last entry ends the table. The two writable thresholds are held within the limits in
// extra1 and extra2, so the read threshold stays at 8 or more and dividing it by 8 gives at least
// one byte.
extern "C" ctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .data = &input_pool.entropy_bits, .maxlen = sizeof(int),
     .mode = 0444, .proc_handler = proc_dointvec},
    {.procname = "read_wakeup_threshold", .data = &random_read_wakeup_thresh,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
     .extra1 = &min_read_thresh_v, .extra2 = &max_read_thresh_v},
    {.procname = "write_wakeup_threshold", .data = &random_write_wakeup_thresh,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
     .extra1 = &min_write_thresh_v, .extra2 = &max_write_thresh_v},
    {.procname = "boot_id", .data = &sysctl_bootid, .maxlen = 16, .mode = 0444,
     .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {},
};

EXPORT_SYMBOL(add_device_randomness);
EXPORT_SYMBOL(add_input_randomness);
EXPORT_SYMBOL(generate_random_uuid);
EXPORT_SYMBOL(get_random_bytes);
EXPORT_SYMBOL(get_random_bytes_arch);
