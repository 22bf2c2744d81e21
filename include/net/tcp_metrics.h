// The metrics cache's entry and table, shared by the cache and the code
// that walks it besides lookups.
#pragma once

#include <net/tcp.h>
#include <drelm/rcupdate.h>

extern "C" {

enum tcp_metric_index { TCP_METRIC_RTT, TCP_METRIC_RTTVAR, TCP_METRIC_SSTHRESH, TCP_METRIC_CWND, TCP_METRIC_REORDERING,
                        TCP_METRIC_MAX_KERNEL };

struct tcpm_entry {
    tcpm_entry* tcpm_next;
    u32 tcpm_addr[4];
    u16 tcpm_family;
    u32 tcpm_stamp;
    u32 tcpm_ts;
    u32 tcpm_ts_stamp;
    u32 tcpm_locked;
    u32 tcpm_vals[TCP_METRIC_MAX_KERNEL];
    // The Fast Open fields change together under tcp_fastopen_seqlock.
    u16 tcpm_fo_mss;
    u16 tcpm_fo_syn_loss : 10;
    unsigned long tcpm_fo_last_loss;
    tcp_fo_cookie tcpm_fo_cookie;
    rcu_head rcu_head;
};

// The bucket heads (2^tcp_metrics_hash_log of them); chains are walked
// under RCU and changed under tcp_metrics_lock.
extern tcpm_entry** tcp_metrics_hash;
extern unsigned int tcp_metrics_hash_log;

// A table of one bucket (log 0) would shift by the full word width.
static inline unsigned int tcpm_hash(u32 addr)
{
    return tcp_metrics_hash_log ? (addr * 0x9E370001u) >> (32 - tcp_metrics_hash_log) : 0;
}

}  // extern "C"
