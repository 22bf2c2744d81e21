// Protocol statistics: per-CPU counter blocks that each CPU updates in its
// own copy and readers sum over all CPUs.
#pragma once

#include <drelm/types.h>
#include <drelm/percpu.h>
#include <drelm/seqlock.h>
#include <drelm/bottom_half.h>

// A block of 64-bit counters ends in a sequence count of its CPU: on this
// 32-bit processor a reader retries while the writer is between the two
// halves of an update.
struct u64_stats_sync {
    seqcount_t seq;
};
static inline void u64_stats_update_begin(u64_stats_sync* s) { write_seqcount_begin(&s->seq); }
static inline void u64_stats_update_end(u64_stats_sync* s) { write_seqcount_end(&s->seq); }
static inline unsigned u64_stats_fetch_begin(const u64_stats_sync* s) { return read_seqcount_begin(&s->seq); }
static inline bool u64_stats_fetch_retry(const u64_stats_sync* s, unsigned start)
{
    return read_seqcount_retry(&s->seq, start);
}

extern "C" {
// Allocates one zeroed per-CPU block into *ptr: 0 or -ENOMEM.
int snmp_mib_init(void __percpu** ptr, size_t mibsize, size_t align);
// Frees the block and clears the slot.
void snmp_mib_free(void __percpu** ptr);
// The sum over every possible CPU of the 32-bit counter at index offt.
unsigned long snmp_fold_field(void __percpu* mib, int offt);
// The same for a 64-bit counter, each CPU's copy read whole under the
// sequence count found syncp_offset bytes into the block.
u64 snmp_fold_field64(void __percpu* mib, int offt, size_t syncp_offset);
}

// The _BH forms run with bottom halves off (receive paths, timers); the
// plain forms are safe in process context.
#define SNMP_INC_STATS_BH(mib, field) __this_cpu_inc((mib)->mibs[field])
#define SNMP_INC_STATS_USER(mib, field) this_cpu_inc((mib)->mibs[field])
#define SNMP_INC_STATS(mib, field) this_cpu_inc((mib)->mibs[field])
#define SNMP_DEC_STATS(mib, field) this_cpu_dec((mib)->mibs[field])
#define SNMP_ADD_STATS_BH(mib, field, addend) __this_cpu_add((mib)->mibs[field], addend)
#define SNMP_ADD_STATS_USER(mib, field, addend) this_cpu_add((mib)->mibs[field], addend)
#define SNMP_ADD_STATS(mib, field, addend) this_cpu_add((mib)->mibs[field], addend)

// 64-bit counters: the writer holds its CPU's sequence count odd, and a
// process-context writer keeps the receive softirq off so that the two never
// nest on one CPU.
#define SNMP_ADD_STATS64_BH(mib, field, addend)                               \
    do {                                                                      \
        auto* __ptr = __this_cpu_ptr(mib);                                    \
        u64_stats_update_begin(&__ptr->syncp);                                \
        __ptr->mibs[field] += (addend);                                       \
        u64_stats_update_end(&__ptr->syncp);                                  \
    } while (0)
#define SNMP_INC_STATS64_BH(mib, field) SNMP_ADD_STATS64_BH(mib, field, 1)
#define SNMP_ADD_STATS64(mib, field, addend)                                  \
    do {                                                                      \
        local_bh_disable();                                                   \
        SNMP_ADD_STATS64_BH(mib, field, addend);                              \
        local_bh_enable();                                                    \
    } while (0)
#define SNMP_INC_STATS64(mib, field) SNMP_ADD_STATS64(mib, field, 1)
// A packet counter and the octet counter that follows it.
#define SNMP_UPD_PO_STATS64_BH(mib, basefield, addend)                        \
    do {                                                                      \
        auto* __ptr = __this_cpu_ptr(mib);                                    \
        u64_stats_update_begin(&__ptr->syncp);                                \
        __ptr->mibs[basefield]++;                                             \
        __ptr->mibs[(basefield) + 1] += (addend);                             \
        u64_stats_update_end(&__ptr->syncp);                                  \
    } while (0)
#define SNMP_UPD_PO_STATS64(mib, basefield, addend)                           \
    do {                                                                      \
        local_bh_disable();                                                   \
        SNMP_UPD_PO_STATS64_BH(mib, basefield, addend);                       \
        local_bh_enable();                                                    \
    } while (0)
