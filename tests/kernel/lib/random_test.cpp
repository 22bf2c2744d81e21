// Pseudo-random numbers, UUIDs and rate limiting.
#include <drelm/ktest.h>
#include <drelm/jiffies.h>
#include <drelm/random.h>
#include <drelm/ratelimit.h>
#include <drelm/uuid.h>
#include <drelm/cpumask.h>
#include <drelm/percpu.h>

// Checks the pseudo-random generator on private states with known results, then the UUID bits and
// the seeding of the live per-CPU states, and last the rate limiter's counters. The live states
// are shared with the running kernel, so the seeding test saves them first and restores them
// afterwards.
DECLARE_PER_CPU(prandom_state, net_rand_state);

KTEST(prandom, generator_steps)
{
    // Each part shifts on its own: 2 << 12, 8 << 4 and 16 << 17, and their XOR is 0x202080.
    prandom_state s = {2, 8, 16};
    KEXPECT_EQ(prandom_u32_state(&s), 0x202080u);
    KEXPECT_EQ(s.s1, 0x2000u);
    KEXPECT_EQ(s.s2, 0x80u);
    KEXPECT_EQ(s.s3, 0x200000u);

    // All zeroes is a state the generator cannot leave.
    prandom_state zero = {0, 0, 0};
    KEXPECT_EQ(prandom_u32_state(&zero), 0u);
    KEXPECT_EQ(zero.s1 | zero.s2 | zero.s3, 0u);

    // Seven bytes: one whole number and the low three bytes of the next.
    prandom_state a = {12345, 67890, 13579}, b = a;
    // The last byte is a guard that a 7-byte fill must not touch.
    u8 bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0xee};
    prandom_bytes_state(&a, bytes, 7);
    u32 first = prandom_u32_state(&b), second = prandom_u32_state(&b);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(bytes[i], (u8)(first >> (8 * i)));
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(bytes[4 + i], (u8)(second >> (8 * i)));
    KEXPECT_EQ(bytes[7], 0xee);
    // The partial word costs a full step, so both states have advanced twice.
    KEXPECT_EQ(a.s1, b.s1);
    prandom_bytes_state(&a, bytes, 0);
    prandom_bytes_state(&a, bytes, -3);
    KEXPECT_EQ(a.s1, b.s1);
}

KTEST_STAGE(KTEST_CORE, prandom, uuids_and_seeding)
{
    for (int i = 0; i < 8; i++) {
        uuid_be be;
        uuid_le le;
        uuid_be_gen(&be);
        uuid_le_gen(&le);
        KEXPECT_EQ(be.b[8] & 0xC0, 0x80);
        KEXPECT_EQ(be.b[6] >> 4, 4);
        KEXPECT_EQ(le.b[8] & 0xC0, 0x80);
        // The version field is stored low byte first here, which puts the version in byte 7
        // instead of 6.
        KEXPECT_EQ(le.b[7] >> 4, 4);
    }
    // The seeds keep their lower bounds.
    prandom_state saved[NR_CPUS];
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        saved[cpu] = per_cpu(net_rand_state, cpu);
    prandom_state* state = this_cpu_ptr(&net_rand_state);
    // Seeding XORs the value into s1, and a result below 2 has 2 added: s1 with itself gives 0 and
    // ends as 2, then 2 ^ 3 gives 1 and ends as 3.
    prandom_seed(state->s1);
    KEXPECT_EQ(state->s1, 2u);
    prandom_seed(state->s1 ^ 1);
    KEXPECT_EQ(state->s1, 3u);
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        per_cpu(net_rand_state, cpu) = saved[cpu];
}

KTEST(ratelimit, bursts_and_suppression)
{
    DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    for (int i = 0; i < 10; i++)
        KEXPECT_EQ(__ratelimit(&rs), 1);
    KEXPECT_EQ(__ratelimit(&rs), 0);
    KEXPECT_EQ(__ratelimit(&rs), 0);
    KEXPECT_EQ(rs.missed, 2);
    // Once the window has passed the next call reports and starts over.
    rs.begin = jiffies - 5001;
    // The two misses are cleared and this call is the first of the new window.
    KEXPECT_EQ(__ratelimit(&rs), 1);
    KEXPECT_EQ(rs.missed, 0);
    KEXPECT_EQ(rs.printed, 1);

    DEFINE_RATELIMIT_STATE(none, 5000, 0);
    // A burst of 0 refuses calls, whereas an interval of 0 below turns limiting off.
    KEXPECT_EQ(__ratelimit(&none), 0);
    KEXPECT_EQ(none.missed, 1);
    DEFINE_RATELIMIT_STATE(off, 0, 0);
    KEXPECT_EQ(__ratelimit(&off), 1);
}
