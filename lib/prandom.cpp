// L'Ecuyer's three-component combined Tausworthe generator, one state per
// CPU.  Weakly seeded at the core initcall level, reseeded from the entropy
// pool at the late level; not for cryptographic use.
#include <drelm/random.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/percpu.h>

// Kept out of any lock: a thread stays on its CPU while it draws, and an
// interrupt that draws in the middle of a draw only makes two numbers
// overlap.
DEFINE_PER_CPU(prandom_state, net_rand_state);

namespace {

// The generator needs s1 >= 2, s2 >= 8 and s3 >= 16.
u32 seed_at_least(u32 x, u32 m) { return x < m ? x + m : x; }
u32 lcg(u32 x) { return x * 69069; }

}  // namespace

extern "C" {

u32 prandom_u32_state(prandom_state* state)
{
    state->s1 = ((state->s1 & 0xFFFFFFFEu) << 12) ^ (((state->s1 << 13) ^ state->s1) >> 19);
    state->s2 = ((state->s2 & 0xFFFFFFF8u) << 4) ^ (((state->s2 << 2) ^ state->s2) >> 25);
    state->s3 = ((state->s3 & 0xFFFFFFF0u) << 17) ^ (((state->s3 << 3) ^ state->s3) >> 11);
    return state->s1 ^ state->s2 ^ state->s3;
}

// Each number's bytes are stored least significant first.
void prandom_bytes_state(prandom_state* state, void* buf, int bytes)
{
    u8* p = static_cast<u8*>(buf);
    int i;
    for (i = 0; i < bytes - 3; i += 4) {
        u32 random = prandom_u32_state(state);
        for (int k = 0; k < 4; k++)
            p[i + k] = (u8)(random >> (8 * k));
    }
    if (i < bytes) {
        u32 random = prandom_u32_state(state);
        for (; i < bytes; i++) {
            p[i] = (u8)random;
            random >>= 8;
        }
    }
}

u32 prandom_u32(void) { return prandom_u32_state(this_cpu_ptr(&net_rand_state)); }

void prandom_bytes(void* buf, int bytes) { prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, bytes); }

// Mixes new entropy (the network code passes interface addresses) into
// every CPU's state.
void prandom_seed(u32 entropy)
{
    int i;
    for_each_possible_cpu(i) {
        prandom_state* state = &per_cpu(net_rand_state, i);
        state->s1 = seed_at_least(state->s1 ^ entropy, 2);
    }
}

}  // extern "C"

static int __init prandom_init(void)
{
    int i;
    for_each_possible_cpu(i) {
        prandom_state* state = &per_cpu(net_rand_state, i);
        state->s1 = seed_at_least(lcg(i + jiffies), 2);
        state->s2 = seed_at_least(lcg(state->s1), 8);
        state->s3 = seed_at_least(lcg(state->s2), 16);
        // Warm up past the correlated start.
        for (int k = 0; k < 6; k++)
            prandom_u32_state(state);
    }
    return 0;
}
core_initcall(prandom_init);

static int __init prandom_reseed(void)
{
    void (*volatile entropy)(void*, int) = get_random_bytes;
    if (!entropy)
        return 0;
    int i;
    for_each_possible_cpu(i) {
        prandom_state* state = &per_cpu(net_rand_state, i);
        u32 seeds[3];
        entropy(seeds, sizeof(seeds));
        state->s1 = seed_at_least(seeds[0], 2);
        state->s2 = seed_at_least(seeds[1], 8);
        state->s3 = seed_at_least(seeds[2], 16);
        prandom_u32_state(state);
    }
    return 0;
}
late_initcall(prandom_reseed);
