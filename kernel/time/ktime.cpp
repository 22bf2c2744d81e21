// Arithmetic on ktime values that needs more than an addition.
#include <drelm/ktime.h>
#include <drelm/kernel.h>

extern "C" {

ktime_t ktime_add_ns(const ktime_t kt, u64 nsec)
{
    ktime_t tmp;

    if (likely(nsec < (u64)NSEC_PER_SEC)) {
        tmp.tv64 = (s64)nsec;
    } else if (nsec <= U32_MAX) {
        u32 ns = (u32)nsec;
        tmp = ktime_set(ns / NSEC_PER_SEC, ns % NSEC_PER_SEC);
    } else {
        u64 sec = nsec / NSEC_PER_SEC;
        unsigned long rem = (unsigned long)(nsec - sec * NSEC_PER_SEC);
        // Seconds beyond the seconds word mean "never".
        if (unlikely(sec > (u64)KTIME_SEC_MAX))
            return ktime_max();
        tmp = ktime_set((long)sec, rem);
    }
    return ktime_add(kt, tmp);
}

ktime_t ktime_sub_ns(const ktime_t kt, u64 nsec)
{
    ktime_t tmp;

    if (likely(nsec < (u64)NSEC_PER_SEC)) {
        tmp.tv64 = (s64)nsec;
    } else if (nsec <= U32_MAX) {
        u32 ns = (u32)nsec;
        tmp = ktime_set(ns / NSEC_PER_SEC, ns % NSEC_PER_SEC);
    } else {
        u64 sec = nsec / NSEC_PER_SEC;
        tmp = ktime_set((long)sec, (unsigned long)(nsec - sec * NSEC_PER_SEC));
    }
    return ktime_sub(kt, tmp);
}

// An overflow shows as a negative result or one below either summand; it
// saturates at the largest whole second, the last value a timespec holds.
ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
    ktime_t res = ktime_add(lhs, rhs);

    if (res.tv64 < 0 || res.tv64 < lhs.tv64 || res.tv64 < rhs.tv64)
        res = ktime_set(KTIME_SEC_MAX, 0);
    return res;
}

// The divisor is narrowed to 32 bits by shifting both operands alike, which
// keeps the division a 64-by-32 one.
u64 ktime_divns(const ktime_t kt, s64 div)
{
    u64 dclc = (u64)ktime_to_ns(kt);
    int sft = 0;

    while (div >> 32) {
        sft++;
        div >>= 1;
    }
    dclc >>= sft;
    return dclc / (u32)div;
}

}  // extern "C"
