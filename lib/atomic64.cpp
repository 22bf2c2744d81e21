// 64-bit atomics through hashed spinlocks.  Each lock sits alone in a
// 32-byte slot (the cache-line size), and counters in the same 32-byte
// block always share a lock.
#include <drelm/atomic64.h>
#include <drelm/spinlock.h>

constexpr int ATOMIC64_NR_LOCKS = 16;
constexpr int ATOMIC64_BLOCK_SHIFT = 5;

union atomic64_lock_slot {
    raw_spinlock_t lock;
    char pad[1 << ATOMIC64_BLOCK_SHIFT];
};
static_assert(sizeof(atomic64_lock_slot) == 32);

extern "C" {
atomic64_lock_slot atomic64_lock[ATOMIC64_NR_LOCKS] __aligned(1 << ATOMIC64_BLOCK_SHIFT);
}

namespace {

// The 32-byte block number of the address folded with the bits above it.
raw_spinlock_t* lock_addr(const atomic64_t* v)
{
    unsigned long addr = (unsigned long)v >> ATOMIC64_BLOCK_SHIFT;
    addr ^= (addr >> 8) ^ (addr >> 16);
    return &atomic64_lock[addr & (ATOMIC64_NR_LOCKS - 1)].lock;
}

// Holds the counter's lock with interrupts off for the life of a scope.
class [[nodiscard]] atomic64_guard {
public:
    explicit atomic64_guard(const atomic64_t* v) : lock_(lock_addr(v)), flags_(_raw_spin_lock_irqsave(lock_)) {}
    ~atomic64_guard() { _raw_spin_unlock_irqrestore(lock_, flags_); }
    atomic64_guard(const atomic64_guard&) = delete;
    atomic64_guard& operator=(const atomic64_guard&) = delete;

private:
    raw_spinlock_t* lock_;
    unsigned long flags_;
};

}  // namespace

extern "C" {

long long atomic64_read(const atomic64_t* v)
{
    atomic64_guard g(v);
    return v->counter;
}

void atomic64_set(atomic64_t* v, long long i)
{
    atomic64_guard g(v);
    v->counter = i;
}

void atomic64_add(long long a, atomic64_t* v)
{
    atomic64_guard g(v);
    v->counter += a;
}

long long atomic64_add_return(long long a, atomic64_t* v)
{
    atomic64_guard g(v);
    return v->counter += a;
}

void atomic64_sub(long long a, atomic64_t* v)
{
    atomic64_guard g(v);
    v->counter -= a;
}

long long atomic64_sub_return(long long a, atomic64_t* v)
{
    atomic64_guard g(v);
    return v->counter -= a;
}

// Returns the decremented value even when it was not stored.
long long atomic64_dec_if_positive(atomic64_t* v)
{
    atomic64_guard g(v);
    long long val = v->counter - 1;
    if (val >= 0)
        v->counter = val;
    return val;
}

long long atomic64_cmpxchg(atomic64_t* v, long long o, long long n)
{
    atomic64_guard g(v);
    long long val = v->counter;
    if (val == o)
        v->counter = n;
    return val;
}

long long atomic64_xchg(atomic64_t* v, long long new_value)
{
    atomic64_guard g(v);
    long long val = v->counter;
    v->counter = new_value;
    return val;
}

int atomic64_add_unless(atomic64_t* v, long long a, long long u)
{
    atomic64_guard g(v);
    if (v->counter == u)
        return 0;
    v->counter += a;
    return 1;
}

}  // extern "C"
