// The TCP wire header, the socket options of level 6 and the connection
// information record user space reads.
#pragma once

#include <drelm/types.h>

extern "C" {
struct tcphdr {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    // Little-endian bit order of the two flag bytes.
    u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);

// The flag byte (byte 13 of the header).
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80
static inline u8 tcp_flag_byte(const tcphdr* th) { return reinterpret_cast<const u8*>(th)[13]; }

// Options.
#define TCPOPT_NOP 1
#define TCPOPT_EOL 0
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_MD5SIG 19
#define TCPOPT_COOKIE 253
#define TCPOPT_EXP 254
#define TCPOPT_FASTOPEN_MAGIC 0xF989

#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_WSCALE_ALIGNED 4
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_SACK_BASE_ALIGNED 4
#define TCPOLEN_MSS_ALIGNED 4

// Socket options of level 6.
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_MD5SIG 14
#define TCP_COOKIE_TRANSACTIONS 15
#define TCP_THIN_LINEAR_TIMEOUTS 16
#define TCP_THIN_DUPACK 17
#define TCP_USER_TIMEOUT 18
#define TCP_REPAIR 19
#define TCP_REPAIR_QUEUE 20
#define TCP_QUEUE_SEQ 21
#define TCP_REPAIR_OPTIONS 22
#define TCP_FASTOPEN 23
#define TCP_TIMESTAMP 24

#define TCP_CA_NAME_MAX 16
#define TCP_MAX_WINSHIFT 14
#define TCP_MAXWIN 65535

// Bits of tcpi_options.
#define TCPI_OPT_TIMESTAMPS 1
#define TCPI_OPT_SACK 2
#define TCPI_OPT_WSCALE 4
#define TCPI_OPT_ECN 8
#define TCPI_OPT_ECN_SEEN 16
#define TCPI_OPT_SYN_DATA 32

struct tcp_info {
    u8 tcpi_state;
    u8 tcpi_ca_state;
    u8 tcpi_retransmits;
    u8 tcpi_probes;
    u8 tcpi_backoff;
    u8 tcpi_options;
    u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;

    u32 tcpi_rto;
    u32 tcpi_ato;
    u32 tcpi_snd_mss;
    u32 tcpi_rcv_mss;

    u32 tcpi_unacked;
    u32 tcpi_sacked;
    u32 tcpi_lost;
    u32 tcpi_retrans;
    u32 tcpi_fackets;

    u32 tcpi_last_data_sent;
    u32 tcpi_last_ack_sent;
    u32 tcpi_last_data_recv;
    u32 tcpi_last_ack_recv;

    u32 tcpi_pmtu;
    u32 tcpi_rcv_ssthresh;
    u32 tcpi_rtt;
    u32 tcpi_rttvar;
    u32 tcpi_snd_ssthresh;
    u32 tcpi_snd_cwnd;
    u32 tcpi_advmss;
    u32 tcpi_reordering;

    u32 tcpi_rcv_rtt;
    u32 tcpi_rcv_space;

    u32 tcpi_total_retrans;
};
static_assert(sizeof(tcp_info) == 104 && __builtin_offsetof(tcp_info, tcpi_rto) == 8 &&
              __builtin_offsetof(tcp_info, tcpi_total_retrans) == 100);

struct tcp_repair_opt {
    u32 opt_code;
    u32 opt_val;
};
enum { TCP_NO_QUEUE, TCP_RECV_QUEUE, TCP_SEND_QUEUE, TCP_QUEUES_NR };

// The cookie-transaction settings of TCP_COOKIE_TRANSACTIONS.
#define TCP_COOKIE_MIN 8
#define TCP_COOKIE_MAX 16
#define TCP_COOKIE_PAIR_SIZE (2 * TCP_COOKIE_MAX)
#define TCP_COOKIE_IN_ALWAYS (1 << 0)
#define TCP_COOKIE_OUT_NEVER (1 << 1)
#define TCP_S_DATA_IN (1 << 2)
#define TCP_S_DATA_OUT (1 << 3)
struct tcp_cookie_transactions {
    u16 tcpct_flags;
    u8 __tcpct_pad1;
    u8 tcpct_cookie_desired;
    u16 tcpct_s_data_desired;
    u16 tcpct_used;
    u8 tcpct_value[536];
};
static_assert(sizeof(tcp_cookie_transactions) == 544);
}
