// TCP: the connection record, the per-segment control block, the
// congestion-control hook and the calls the protocol's files share.
#pragma once

#include <drelm/tcp.h>
#include <drelm/skbuff.h>
#include <drelm/jiffies.h>
#include <drelm/percpu_counter.h>
#include <net/inet_connection_sock.h>
#include <net/secure_seq.h>
#include <net/inet_hashtables.h>
#include <net/timewait_sock.h>
#include <net/dst.h>
#include <net/ip.h>
#include <drelm/poll.h>
#include <drelm/preempt.h>
#include <drelm/netdevice.h>
#include <drelm/timekeeping.h>
#include <drelm/cryptohash.h>
#include <drelm/kref.h>
#include <limits.h>

// Ties together the TCP connection record, the control block kept in a packet buffer and the
// inline arithmetic that input, output and timers share. A sock pointer is cast to tcp_sock
// because the record embeds the generic sock at its start, and a buffer's cb bytes are read as
// tcp_skb_cb. The write queue holds sent and unsent segments in one list, split at sk_send_head,
// while counters in tcp_sock tell how many are out, lost or selectively acknowledged. Received
// headers can be compared with a prepared word, pred_flags, to find the common case fast. Helpers
// that change the queue or the counters take no lock, so the caller must already have the sock to
// itself.
#define MAX_TCP_HEADER (128 + 144)
// The header length field tops out at 15 words, or 60 bytes; less the fixed 20 bytes, that leaves
// 40 for options.
#define MAX_TCP_OPTION_SPACE 40
#define TCP_MIN_MSS 88
#define TCP_BASE_MSS 512
// A 576-byte IPv4 datagram less 20 bytes of IP header and 20 of TCP header. tcp_initialize_rcv_mss
// also uses it as the ceiling of its first guess.
#define TCP_MSS_DEFAULT 536
#define TCP_MSS_DESIRED 1220
#define TCP_INIT_CWND 10
#define TCP_FASTRETRANS_THRESH 3
#define TCP_MAX_REORDERING 127
#define TCP_MAX_QUICKACKS 16
// These flags lie above the low byte of the 16-bit urg_data, which leaves that byte free for the
// urgent octet. A nonzero urg_data keeps tcp_fast_path_check from arming the fast path.
#define TCP_URG_VALID 0x0100
#define TCP_URG_NOTYET 0x0200
#define TCP_URG_READ 0x0400
#define TCP_RETR1 3
#define TCP_RETR2 15
#define TCP_SYN_RETRIES 6
#define TCP_SYNACK_RETRIES 5
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
// Times given as fractions of HZ keep their length when the tick rate changes: with HZ 1000 the
// two delays are 200 and 40 jiffies, with HZ 100 they are 20 and 4.
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_DELACK_MIN ((unsigned)(HZ / 25))
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
// A fifth of a second. tcp_probe0_base also applies it as the floor of the window-probe interval.
#define TCP_RTO_MIN ((unsigned)(HZ / 5))
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
#define TCP_TIMEOUT_FALLBACK ((unsigned)(3 * HZ))
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))
#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)
#define TCP_KEEPALIVE_PROBES 9
#define TCP_KEEPALIVE_INTVL (75 * HZ)
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127
#define TCP_SYNQ_INTERVAL (HZ / 5)
// In seconds, not jiffies, because it is compared with get_seconds(). A 32-bit millisecond clock
// crosses half its range after 2^31 ms, about 24.8 days; past that the sign of a timestamp
// difference no longer tells old from new.
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_MSL 60
#define TCP_PAWS_WINDOW 1
#define TCP_TW_RECYCLE_SLOTS_LOG 5
// Largest positive signed 32-bit value. tcp_in_initial_slowstart takes a threshold at or above it
// to mean that no loss has set one yet.
#define TCP_INFINITE_SSTHRESH 0x7fffffff
// Bits of the 4-bit nonagle field of tcp_sock, so a further flag has to fit in the one bit left,
// value 8.
#define TCP_NAGLE_OFF 1
#define TCP_NAGLE_CORK 2
#define TCP_NAGLE_PUSH 4
#define TCP_NUM_SACKS 4
// The largest shift the window scale option allows: 65535 << 14 is 1073725440, just under 2^30,
// which keeps windows well inside the half range that sequence comparison needs. The 4-bit scale
// fields could hold 15, so the limit must be applied before storing.
#define TCP_MAX_WSCALE 14
#define TCP_RMEM_TO_WIN_SCALE 8
#define TCP_MAX_SEG_SIZE 0xffff

// Flags of the ACK being processed, shared by ACK processing, the SACK
// scoreboard and loss recovery.
#define FLAG_DATA 0x01
#define FLAG_WIN_UPDATE 0x02
#define FLAG_DATA_ACKED 0x04
#define FLAG_RETRANS_DATA_ACKED 0x08
#define FLAG_SYN_ACKED 0x10
#define FLAG_DATA_SACKED 0x20
#define FLAG_ECE 0x40
#define FLAG_SLOWPATH 0x100
#define FLAG_ONLY_ORIG_SACKED 0x200
#define FLAG_SND_UNA_ADVANCED 0x400
#define FLAG_DSACKING_ACK 0x800
#define FLAG_NONHEAD_RETRANS_ACKED 0x1000
#define FLAG_SACK_RENEGING 0x2000
#define FLAG_UPDATE_TS_RECENT 0x4000
#define FLAG_ACKED (FLAG_DATA_ACKED | FLAG_SYN_ACKED)
// An ACK with any of these bits (0x17 together) brought data, moved the window or acknowledged
// something new, and so does not count as a duplicate.
#define FLAG_NOT_DUP (FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED)
#define FLAG_CA_ALERT (FLAG_DATA_SACKED | FLAG_ECE)
#define FLAG_FORWARD_PROGRESS (FLAG_ACKED | FLAG_DATA_SACKED)
// Comes to 0x434: new data, a SYN or a SACK block was acknowledged, or snd_una moved.
#define FLAG_ANY_PROGRESS (FLAG_FORWARD_PROGRESS | FLAG_SND_UNA_ADVANCED)

// Congestion states.
enum tcp_ca_state { TCP_CA_Open = 0, TCP_CA_Disorder = 1, TCP_CA_CWR = 2, TCP_CA_Recovery = 3, TCP_CA_Loss = 4 };
enum tcp_ca_event { CA_EVENT_TX_START, CA_EVENT_CWND_RESTART, CA_EVENT_COMPLETE_CWR, CA_EVENT_FRTO, CA_EVENT_LOSS,
                    CA_EVENT_FAST_ACK, CA_EVENT_SLOW_ACK };

// Scoreboard tags of tcp_skb_cb.sacked.
#define TCPCB_SACKED_ACKED 0x01
#define TCPCB_SACKED_RETRANS 0x02
#define TCPCB_LOST 0x04
#define TCPCB_TAGBITS 0x07
// Lies outside TCPCB_TAGBITS, so clearing the three scoreboard tags keeps the record that the
// segment was once retransmitted. RTT sampling depends on that memory, since an ACK of a resent
// segment does not say which copy it answers.
#define TCPCB_EVER_RETRANS 0x80
#define TCPCB_RETRANS (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS)

// Bits of tsq_flags.
enum tsq_flags { TSQ_THROTTLED, TSQ_QUEUED, TCP_TSQ_DEFERRED, TCP_WRITE_TIMER_DEFERRED, TCP_DELACK_TIMER_DEFERRED,
                 TCP_MTU_REDUCED_DEFERRED };

// Bits of ecn_flags.
#define TCP_ECN_OK 1
// Masks rather than bit numbers, unlike the tsq_flags enumerators above: they can be or-ed
// straight into ecn_flags.
#define TCP_ECN_QUEUE_CWR 2
#define TCP_ECN_DEMAND_CWR 4
#define TCP_ECN_SEEN 8

extern "C" {
struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};
struct tcp_sack_block_wire {
    u32 start_seq;
    u32 end_seq;
};

// What the peer's options said, both those of the latest segment (saw_tstamp, rcv_tsval,
// rcv_tsecr) and those agreed for the whole connection (tstamp_ok, wscale_ok, sack_ok). ts_recent
// and its stamp are the basis of the PAWS checks below.
struct tcp_options_received {
    long ts_recent_stamp;
    u32 ts_recent;
    u32 rcv_tsval;
    u32 rcv_tsecr;
    // sack_ok is a set of bits, not a yes or no: nonzero means SACK is in use, and bit value 2
    // adds FACK on top.
    u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4, rcv_wscale : 4;
    u8 cookie_plus : 6, cookie_out_never : 1, cookie_in_always : 1;
    u8 num_sacks;
    u16 user_mss;
    u16 mss_clamp;
};

// Cookie transactions: the values a sock shares with its requests
// (reference-counted), and what the listener hands its SYN-ACK builder.
#define TCPOLEN_COOKIE_BASE 2
// The two base bytes are the option's kind and length, which precede the cookie itself.
#define TCPOLEN_COOKIE_MIN (TCPOLEN_COOKIE_BASE + TCP_COOKIE_MIN)
#define TCPOLEN_COOKIE_MAX (TCPOLEN_COOKIE_BASE + TCP_COOKIE_MAX)
#define TCP_COOKIE_DIGEST_WORDS SHA_DIGEST_WORDS
#define TCP_COOKIE_MESSAGE_WORDS (SHA_MESSAGE_BYTES / 4)
// Room for one digest followed by one message block, so that a hash can run inside the caller's
// buffer.
#define TCP_COOKIE_WORKSPACE_WORDS (TCP_COOKIE_DIGEST_WORDS + TCP_COOKIE_MESSAGE_WORDS)
#define TCP_COOKIE_S_DATA_DESIRED_MAX 1220

// Shared through its kref between a sock and its requests: a holder takes a reference, and the
// record goes with the last one. The payload, if there is one, is stored directly behind the
// struct.
struct tcp_cookie_values {
    kref kref;
    u8 cookie_pair[TCP_COOKIE_PAIR_SIZE];
    u8 cookie_pair_size;
    u8 cookie_desired;
    // Eleven bits reach 2047, enough for the 1220 of TCP_COOKIE_S_DATA_DESIRED_MAX; with the four
    // flags and spare bits the group fills exactly 16 bits.
    u16 s_data_desired : 11, s_data_constant : 1, s_data_in : 1, s_data_out : 1, s_data_unused : 2;
    // Takes no space in sizeof, so an allocation has to add the payload's length to the size of
    // the struct.
    u8 s_data_payload[0];
};

struct tcp_extend_values {
    u32 cookie_bakery[TCP_COOKIE_WORKSPACE_WORDS];
    u8 cookie_plus : 6, cookie_out_never : 1, cookie_in_always : 1;
};
// Only the pointer type changes here and in tcp_rv. The record must really be a tcp_extend_values,
// as nothing checks it.
static inline tcp_extend_values* tcp_xv(request_values* rvp) { return reinterpret_cast<tcp_extend_values*>(rvp); }
static inline request_values* tcp_rv(tcp_extend_values* xvp) { return reinterpret_cast<request_values*>(xvp); }

// Forgets what was agreed in an earlier handshake before options are parsed anew. ts_recent,
// rcv_wscale and the MSS fields are left as they were.
static inline void tcp_clear_options(tcp_options_received* rx_opt)
{
    rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
    rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
    rx_opt->cookie_plus = 0;
}

// A Fast Open cookie: len -1 means none (no option), 0 a request for one,
// 4 to 16 a cookie of that many bytes.
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
#define TCP_FASTOPEN_COOKIE_SIZE 8
#define TCPOLEN_EXP_FASTOPEN_BASE 4
struct tcp_fo_cookie {
    // Must be signed: stored in an unsigned byte, -1 would read as 255 and pass for a length.
    s8 len;
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
};

// The Fast Open request of a connecting sock: the cookie its SYN carries
// and the user data the SYN may take (copied: the bytes it took).
struct tcp_fastopen_request {
    tcp_fo_cookie cookie;
    msghdr* data;
    u16 copied;
};

struct tcp_request_sock_ops;

// A connection request between SYN and final ACK. The inet request must stay the first member,
// because tcp_rsk turns a request_sock pointer into this type by a plain cast.
struct tcp_request_sock {
    inet_request_sock req;
    const tcp_request_sock_ops* af_specific;
    sock* listener;
    u32 rcv_isn;
    u32 snt_isn;
    u32 snt_synack;
    u32 rcv_nxt;
    // Constant payload bytes the first SYN-ACK carried (cookie
    // transactions): the final ACK must cover them.
    u16 s_data_sent;
    // Their checksum: a retransmission must repeat the same bytes.
    u32 s_data_crc;
};
static inline tcp_request_sock* tcp_rsk(const request_sock* req)
{
    return reinterpret_cast<tcp_request_sock*>(const_cast<request_sock*>(req));
}

// State of one full connection. Sequence fields are 32-bit and wrap, so they are compared with
// before() and after(), never with < or >. The times set from tcp_time_stamp wrap as well and are
// used through unsigned subtraction.
struct tcp_sock {
    inet_connection_sock inet_conn;
    // Header length in bytes with the options sent on ordinary segments: 20 without options, 32
    // with a padded timestamp.
    u16 tcp_header_len;
    u16 xmit_size_goal_segs;
    // The fourth header word expected of the next in-order segment, in network byte order. It is
    // built by tcp_fast_path_on and matched against tcp_flag_word after masking with TCP_HP_BITS.
    u32 pred_flags;
    u32 rcv_nxt;
    u32 copied_seq;
    // rcv_nxt at the time of the last window update. Together with rcv_wnd it fixes the right edge
    // of the window promised to the peer.
    u32 rcv_wup;
    u32 snd_nxt;
    // Oldest unacknowledged sequence number. Adding snd_wnd to it gives the right edge of what the
    // peer allows, see tcp_wnd_end.
    u32 snd_una;
    u32 snd_sml;
    u32 rcv_tstamp;
    u32 lsndtime;
    u32 tsoffset;
    list_head tsq_node;
    // Holds the tsq_flags enumerators as bit numbers, so TSQ_QUEUED, enumerator 1, is mask 2.
    unsigned long tsq_flags;
    // Direct delivery to a reader asleep in receive: its task, the buffer it waits to fill, the
    // bytes still wanted and the segments parked for it with their memory. tcp_prequeue_init puts
    // it in the idle state.
    struct {
        sk_buff_head prequeue;
        task_struct* task;
        iovec* iov;
        int memory;
        int len;
    } ucopy;
    // Sequence number of the segment that last updated the send window. Comparing with it lets an
    // older, reordered segment be kept from overwriting a newer window.
    u32 snd_wl1;
    u32 snd_wnd;
    // Largest window the peer has offered so far; 0 until one is known. tcp_bound_to_half_wnd
    // derives its limit from it.
    u32 max_window;
    u32 mss_cache;
    u32 window_clamp;
    u32 rcv_ssthresh;
    u32 frto_highmark;
    u16 advmss;
    u8 frto_counter;
    u8 nonagle : 4, thin_lto : 1, thin_dupack : 1, repair : 1, unused : 1;
    u8 repair_queue;
    u8 do_early_retrans : 1, early_retrans_delayed : 1, syn_data : 1, syn_fastopen : 1, syn_data_acked : 1;
    // Smoothed round-trip time scaled by eight, so that averaging keeps three fraction bits: a
    // stored 800 means 100 jiffies.
    u32 srtt;
    u32 mdev;
    u32 mdev_max;
    u32 rttvar;
    u32 rtt_seq;
    // Counts packets, not buffers: a queued segment adds its tcp_skb_pcount, which may be more
    // than one.
    u32 packets_out;
    u32 retrans_out;
    u16 urg_data;
    u8 ecn_flags;
    u8 reordering;
    u32 snd_up;
    u8 keepalive_probes;
    tcp_options_received rx_opt;
    u32 snd_ssthresh;
    u32 snd_cwnd;
    u32 snd_cwnd_cnt;
    u32 snd_cwnd_clamp;
    u32 snd_cwnd_used;
    u32 snd_cwnd_stamp;
    u32 prior_cwnd;
    u32 prr_delivered;
    u32 prr_out;
    u32 rcv_wnd;
    u32 write_seq;
    u32 pushed_seq;
    u32 lost_out;
    u32 sacked_out;
    u32 fackets_out;
    u32 tso_deferred;
    // Remembered positions in the write queue that spare a walk from the head. They hold plain
    // pointers, so they must be cleared or moved before the buffer they name is freed.
    sk_buff* lost_skb_hint;
    sk_buff* scoreboard_skb_hint;
    sk_buff* retransmit_skb_hint;
    sk_buff_head out_of_order_queue;
    tcp_sack_block duplicate_sack[1];
    tcp_sack_block selective_acks[4];
    tcp_sack_block recv_sack_cache[4];
    // The segment after the highest one selectively acknowledged. Null means there is no such
    // segment in the queue, and the value counts only while sacked_out is nonzero.
    sk_buff* highest_sack;
    int lost_cnt_hint;
    u32 retransmit_high;
    u32 lost_retrans_low;
    u32 prior_ssthresh;
    u32 high_seq;
    u32 retrans_stamp;
    u32 undo_marker;
    int undo_retrans;
    u32 total_retrans;
    u32 urg_seq;
    unsigned int keepalive_time;
    unsigned int keepalive_intvl;
    // Zero means the system-wide FIN timeout applies, see tcp_fin_time.
    int linger2;
    struct {
        u32 rtt;
        u32 seq;
        u32 time;
    } rcv_rtt_est;
    struct {
        int space;
        u32 seq;
        u32 time;
    } rcvq_space;
    struct {
        u32 probe_seq_start;
        u32 probe_seq_end;
    } mtu_probe;
    u32 mtu_info;
    tcp_cookie_values* cookie_values;
    tcp_fastopen_request* fastopen_req;
    // The Fast Open request of a child not yet fully established.
    request_sock* fastopen_rsk;
    // Segments received with data since the last pure ACK, for the quick
    // ACK of the receive path, and the last time data was sent or ACKed.
    u32 last_ack_sent;
    u32 bytes_acked_total;
};
// tcp_sk and the generic code both cast between sock and tcp_sock, which works only while the
// embedded record is at offset 0.
static_assert(__builtin_offsetof(tcp_sock, inet_conn) == 0);
// Keeps the duplicate block directly before the ordinary ones, so that a SACK option can be
// written as one run of blocks starting from either array.
static_assert(__builtin_offsetof(tcp_sock, selective_acks) ==
              __builtin_offsetof(tcp_sock, duplicate_sack) + sizeof(tcp_sack_block));

// The short record that stands in for a closed connection. It keeps only what answering late
// segments needs, so code that may meet one must check the state before it uses tcp_sk.
struct tcp_timewait_sock {
    inet_timewait_sock tw_sk;
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_offset;
    u32 tw_ts_recent;
    long tw_ts_recent_stamp;
};
static inline tcp_timewait_sock* tcp_twsk(const sock* sk)
{
    return reinterpret_cast<tcp_timewait_sock*>(const_cast<sock*>(sk));
}

// The control block every TCP packet buffer carries.
struct tcp_skb_cb {
    // Reserved space ahead of TCP's own fields; the assertion below pins seq to offset 24 so that
    // it keeps its size.
    u8 header[24];
    u32 seq;
    u32 end_seq;
    u32 when;
    u8 tcp_flags;
    u8 sacked;
    u8 ip_dsfield;
    u8 pad;
    u32 ack_seq;
};
// The struct shares the buffer's control area. It comes to 24 + 3*4 + 4 + 4 = 44 bytes, which
// leaves 4 of the 48 for growth.
static_assert(sizeof(tcp_skb_cb) <= 48 && __builtin_offsetof(tcp_skb_cb, seq) == 24);

// A congestion-control algorithm.
struct tcp_congestion_ops {
    list_head list;
    unsigned long flags;
    void (*init)(sock* sk);
    void (*release)(sock* sk);
    u32 (*ssthresh)(sock* sk);
    u32 (*min_cwnd)(const sock* sk);
    void (*cong_avoid)(sock* sk, u32 ack, u32 in_flight);
    // May be null, as may cwnd_event: tcp_set_ca_state and tcp_ca_event test for the hook before
    // they call it.
    void (*set_state)(sock* sk, u8 new_state);
    void (*cwnd_event)(sock* sk, tcp_ca_event ev);
    u32 (*undo_cwnd)(sock* sk);
    void (*pkts_acked)(sock* sk, u32 num_acked, s32 rtt_us);
    size_t (*get_info)(sock* sk, u32 ext, sk_buff* skb);
    char name[TCP_CA_NAME_MAX];
    void* owner;
};
// A bit mask for the flags field, like the one after it, so an algorithm can set both (0x3).
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_RTT_STAMP 0x2

// Statistics: the "Tcp" group of /proc/net/snmp and the "TcpExt" group of
// /proc/net/netstat.
enum {
    // Slot 0 counts nothing; real counters start at 1. The enumerators index tcp_mib.mibs, and
    // __TCP_MIB_MAX gives the array its size, so a new counter goes before it.
    TCP_MIB_NUM = 0,
    TCP_MIB_RTOALGORITHM,
    TCP_MIB_RTOMIN,
    TCP_MIB_RTOMAX,
    TCP_MIB_MAXCONN,
    TCP_MIB_ACTIVEOPENS,
    TCP_MIB_PASSIVEOPENS,
    TCP_MIB_ATTEMPTFAILS,
    TCP_MIB_ESTABRESETS,
    TCP_MIB_CURRESTAB,
    TCP_MIB_INSEGS,
    TCP_MIB_OUTSEGS,
    TCP_MIB_RETRANSSEGS,
    TCP_MIB_INERRS,
    TCP_MIB_OUTRSTS,
    TCP_MIB_CSUMERRORS,
    __TCP_MIB_MAX
};

// One list yields both the indexes and the printed names, so the two cannot drift apart. An
// entry's position is its index: SYNCOOKIESSENT comes out as 1, and inserting in the middle shifts
// those behind it.
#define NET_MIB_LIST(X)                                                                                          \
    X(SYNCOOKIESSENT, "SyncookiesSent") X(SYNCOOKIESRECV, "SyncookiesRecv") X(SYNCOOKIESFAILED, "SyncookiesFailed") \
    X(EMBRYONICRSTS, "EmbryonicRsts") X(PRUNECALLED, "PruneCalled") X(RCVPRUNED, "RcvPruned")                      \
    X(OFOPRUNED, "OfoPruned") X(OUTOFWINDOWICMPS, "OutOfWindowIcmps") X(LOCKDROPPEDICMPS, "LockDroppedIcmps")      \
    X(ARPFILTER, "ArpFilter")                                                                                  \
    X(TIMEWAITED, "TW") X(TIMEWAITRECYCLED, "TWRecycled") X(TIMEWAITKILLED, "TWKilled")                            \
    X(PAWSPASSIVEREJECTED, "PAWSPassive") X(PAWSACTIVEREJECTED, "PAWSActive") X(PAWSESTABREJECTED, "PAWSEstab")    \
    X(DELAYEDACKS, "DelayedACKs") X(DELAYEDACKLOCKED, "DelayedACKLocked") X(DELAYEDACKLOST, "DelayedACKLost")      \
    X(LISTENOVERFLOWS, "ListenOverflows") X(LISTENDROPS, "ListenDrops") X(TCPPREQUEUED, "TCPPrequeued")            \
    X(TCPDIRECTCOPYFROMBACKLOG, "TCPDirectCopyFromBacklog") X(TCPDIRECTCOPYFROMPREQUEUE, "TCPDirectCopyFromPrequeue") \
    X(TCPPREQUEUEDROPPED, "TCPPrequeueDropped") X(TCPHPHITS, "TCPHPHits") X(TCPHPHITSTOUSER, "TCPHPHitsToUser")    \
    X(TCPPUREACKS, "TCPPureAcks") X(TCPHPACKS, "TCPHPAcks") X(TCPRENORECOVERY, "TCPRenoRecovery")                  \
    X(TCPSACKRECOVERY, "TCPSackRecovery") X(TCPSACKRENEGING, "TCPSACKReneging") X(TCPFACKREORDER, "TCPFACKReorder") \
    X(TCPSACKREORDER, "TCPSACKReorder") X(TCPRENOREORDER, "TCPRenoReorder") X(TCPTSREORDER, "TCPTSReorder")        \
    X(TCPFULLUNDO, "TCPFullUndo") X(TCPPARTIALUNDO, "TCPPartialUndo") X(TCPDSACKUNDO, "TCPDSACKUndo")              \
    X(TCPLOSSUNDO, "TCPLossUndo") X(TCPLOSTRETRANSMIT, "TCPLostRetransmit") X(TCPRENOFAILURES, "TCPRenoFailures")  \
    X(TCPSACKFAILURES, "TCPSackFailures") X(TCPLOSSFAILURES, "TCPLossFailures")                                    \
    X(TCPFASTRETRANS, "TCPFastRetrans") X(TCPFORWARDRETRANS, "TCPForwardRetrans")                                  \
    X(TCPSLOWSTARTRETRANS, "TCPSlowStartRetrans") X(TCPTIMEOUTS, "TCPTimeouts")                                    \
    X(TCPRENORECOVERYFAIL, "TCPRenoRecoveryFail") X(TCPSACKRECOVERYFAIL, "TCPSackRecoveryFail")                    \
    X(TCPSCHEDULERFAILED, "TCPSchedulerFailed") X(TCPRCVCOLLAPSED, "TCPRcvCollapsed")                              \
    X(TCPDSACKOLDSENT, "TCPDSACKOldSent") X(TCPDSACKOFOSENT, "TCPDSACKOfoSent") X(TCPDSACKRECV, "TCPDSACKRecv")    \
    X(TCPDSACKOFORECV, "TCPDSACKOfoRecv") X(TCPABORTONDATA, "TCPAbortOnData") X(TCPABORTONCLOSE, "TCPAbortOnClose") \
    X(TCPABORTONMEMORY, "TCPAbortOnMemory") X(TCPABORTONTIMEOUT, "TCPAbortOnTimeout")                              \
    X(TCPABORTONLINGER, "TCPAbortOnLinger") X(TCPABORTFAILED, "TCPAbortFailed")                                    \
    X(TCPMEMORYPRESSURES, "TCPMemoryPressures") X(TCPSACKDISCARD, "TCPSACKDiscard")                                \
    X(TCPDSACKIGNOREDOLD, "TCPDSACKIgnoredOld") X(TCPDSACKIGNOREDNOUNDO, "TCPDSACKIgnoredNoUndo")                  \
    X(TCPSPURIOUSRTOS, "TCPSpuriousRTOs") X(TCPMD5NOTFOUND, "TCPMD5NotFound")                                  \
    X(TCPMD5UNEXPECTED, "TCPMD5Unexpected") X(TCPSACKSHIFTED, "TCPSackShifted") X(TCPSACKMERGED, "TCPSackMerged") \
    X(TCPSACKSHIFTFALLBACK, "TCPSackShiftFallback") X(TCPBACKLOGDROP, "TCPBacklogDrop")                            \
    X(TCPMINTTLDROP, "TCPMinTTLDrop") X(TCPDEFERACCEPTDROP, "TCPDeferAcceptDrop")                                  \
    X(IPRPFILTER, "IPReversePathFilter")                                                                          \
    X(TCPTIMEWAITOVERFLOW, "TCPTimeWaitOverflow") X(TCPREQQFULLDOCOOKIES, "TCPReqQFullDoCookies")                  \
    X(TCPREQQFULLDROP, "TCPReqQFullDrop") X(TCPRETRANSFAIL, "TCPRetransFail") X(TCPRCVCOALESCE, "TCPRcvCoalesce")  \
    X(TCPOFOQUEUE, "TCPOFOQueue") X(TCPOFODROP, "TCPOFODrop") X(TCPOFOMERGE, "TCPOFOMerge")                        \
    X(TCPCHALLENGEACK, "TCPChallengeACK") X(TCPSYNCHALLENGE, "TCPSYNChallenge")                                    \
    X(TCPFASTOPENACTIVE, "TCPFastOpenActive") X(TCPFASTOPENPASSIVE, "TCPFastOpenPassive")                          \
    X(TCPFASTOPENPASSIVEFAIL, "TCPFastOpenPassiveFail") X(TCPFASTOPENLISTENOVERFLOW, "TCPFastOpenListenOverflow")  \
    X(TCPFASTOPENCOOKIEREQD, "TCPFastOpenCookieReqd")

#define TCP_MIB_ENUM_ENTRY(id, name) NET_MIB_##id,
// The expansion ends in a comma, so __NET_MIB_MAX follows the last entry directly and is one more
// than the highest index.
enum { NET_MIB_NUM = 0, NET_MIB_LIST(TCP_MIB_ENUM_ENTRY) __NET_MIB_MAX };
#undef TCP_MIB_ENUM_ENTRY

// The per-CPU blocks of the namespace's TCP and extended statistics.
struct tcp_mib {
    unsigned long mibs[__TCP_MIB_MAX];
};
struct ext_mib {
    unsigned long mibs[__NET_MIB_MAX];
};
// Read as signed because a gauge such as the established count may rise on one CPU and fall on
// another. A CPU holding 3 and one holding -1, stored as 0xffffffff, add up to 2 by wrapping.
static inline long tcp_stats_read(net* n, int field) { return (long)snmp_fold_field(n->mib.tcp_statistics, field); }
static inline unsigned long net_stats_read(net* n, int field) { return snmp_fold_field(n->mib.net_statistics, field); }

// Global TCP state.
extern inet_hashinfo tcp_hashinfo;
extern inet_timewait_death_row tcp_death_row;
extern proto tcp_prot;
extern request_sock_ops tcp_request_sock_ops;
extern timewait_sock_ops tcp_timewait_sock_ops;
extern const inet_connection_sock_af_ops ipv4_specific;
extern atomic_long_t tcp_memory_allocated;
extern percpu_counter tcp_sockets_allocated;
extern percpu_counter tcp_orphan_count;
extern int tcp_memory_pressure;
extern tcp_congestion_ops tcp_init_congestion_ops;
extern tcp_congestion_ops tcp_reno;
extern const proto_ops inet_stream_ops;

extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_tw_reuse;
extern int sysctl_tcp_frto;
extern int sysctl_tcp_frto_response;
extern int sysctl_tcp_low_latency;
extern int sysctl_tcp_nometrics_save;
extern int sysctl_tcp_moderate_rcvbuf;
extern int sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_mtu_probing;
extern int sysctl_tcp_base_mss;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_max_ssthresh;
extern int sysctl_tcp_cookie_size;
extern int sysctl_tcp_thin_linear_timeouts;
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_limit_output_bytes;
extern int sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_fastopen;
// Client bits of sysctl_tcp_fastopen.
#define TFO_CLIENT_ENABLE 0x1
// Bit 0x2 lies between the two client bits and belongs to the server side, so one sysctl value
// carries both sets.
#define TFO_CLIENT_NO_COOKIE 0x4

// Start-up and sock life (tcp.cpp, tcp_ipv4.cpp).
void tcp_init(void);
// The namespace's TCP memory thresholds from the free buffer pages.
void tcp_init_mem(net* n);
void tcp_v4_init(void);
// Per-namespace state: the namespace's ECN setting and its TIME-WAIT socks.
int tcp_sk_init(net* net);
void tcp_sk_exit(net* net);
void tcp_sk_exit_batch(list_head* net_exit_list);
void tcp_init_sock(sock* sk);
int tcp_v4_init_sock(sock* sk);
void tcp_v4_destroy_sock(sock* sk);
void tcp_set_state(sock* sk, int state);
void tcp_done(sock* sk);
void tcp_close(sock* sk, long timeout);
void tcp_shutdown(sock* sk, int how);
int tcp_disconnect(sock* sk, int flags);
int tcp_sendmsg(kiocb* iocb, sock* sk, msghdr* msg, size_t size);
void tcp_free_fastopen_req(tcp_sock* tp);
int tcp_sendpage(sock* sk, page* page, int offset, size_t size, int flags);
sk_buff* sk_stream_alloc_skb(sock* sk, int size, gfp_t gfp);
unsigned int tcp_xmit_size_goal(sock* sk, u32 mss_now, int large_allowed);
int tcp_recvmsg(kiocb* iocb, sock* sk, msghdr* msg, size_t len, int nonblock, int flags, int* addr_len);
int tcp_ioctl(sock* sk, int cmd, unsigned long arg);
int tcp_setsockopt(sock* sk, int level, int optname, char* optval, unsigned int optlen);
int tcp_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);
void tcp_get_info(const sock* sk, tcp_info* info);
// TCP's offloads, shared by the IPv4 and IPv6 wrappers.
sk_buff* tcp_tso_segment(sk_buff* skb, u64 features);
sk_buff** tcp_gro_receive(sk_buff** head, sk_buff* skb);
int tcp_gro_complete(sk_buff* skb);
unsigned int tcp_poll(file* file, socket* sock, struct poll_table_struct* wait);
void tcp_cleanup_rbuf(sock* sk, int copied);
struct read_descriptor_t;
struct pipe_inode_info;
// Zero-copy reading: the actor takes (descriptor, segment, offset, length)
// and returns the bytes it consumed (<= 0 stops).
typedef int (*sk_read_actor_t)(read_descriptor_t* desc, sk_buff* skb, unsigned int offset, size_t len);
int tcp_read_sock(sock* sk, read_descriptor_t* desc, sk_read_actor_t recv_actor);
ssize_t tcp_splice_read(socket* sock, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags);
// Segments handed to a reader sleeping in tcp_recvmsg, processed in its
// context; false when the caller must process the segment itself.
bool tcp_prequeue(sock* sk, sk_buff* skb);
void tcp_enter_memory_pressure(sock* sk);
bool tcp_check_oom(sock* sk, int shift);
void tcp_set_keepalive(sock* sk, int val);
int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v4_rcv(sk_buff* skb);
int tcp_v4_do_rcv(sock* sk, sk_buff* skb);
void tcp_v4_err(sk_buff* skb, u32 info);
void tcp_v4_early_demux(sk_buff* skb);
int tcp_v4_conn_request(sock* sk, sk_buff* skb);
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst);
void tcp_v4_send_check(sock* sk, sk_buff* skb);
void tcp_v4_mtu_reduced(sock* sk);
void tcp_v4_send_reset(sock* sk, sk_buff* skb);
int inet_sk_rebuild_header(sock* sk);
void tcp_release_cb(sock* sk);
void tcp_wfree(sk_buff* skb);
int tcp4_proc_init(void);
void tcp4_proc_exit(void);

// Mini socks (tcp_minisocks.cpp).
sock* tcp_check_req(sock* sk, sk_buff* skb, request_sock* req, request_sock** prev, bool fastopen);
int tcp_child_process(sock* parent, sock* child, sk_buff* skb);
sock* tcp_create_openreq_child(sock* sk, request_sock* req, sk_buff* skb);
void tcp_time_wait(sock* sk, int state, int timeo);
int tcp_timewait_state_process(inet_timewait_sock* tw, sk_buff* skb, const tcphdr* th);
int tcp_twsk_unique(sock* sk, sock* sktw, void* twp);
void tcp_twsk_destructor(sock* sk);
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };

// Input (tcp_input.cpp).
int tcp_rcv_state_process(sock* sk, sk_buff* skb, const tcphdr* th, unsigned int len);
int tcp_rcv_established(sock* sk, sk_buff* skb, const tcphdr* th, unsigned int len);
void tcp_parse_options(const sk_buff* skb, tcp_options_received* opt_rx, const u8** hvpp, int estab,
                       tcp_fo_cookie* foc);
// caller: the function named in a report of a bad option.
bool tcp_parse_options_buf(const u8* ptr, int length, bool syn, tcp_options_received* opt_rx, int estab,
                           tcp_fo_cookie* foc, const char* caller = __builtin_FUNCTION());
void tcp_rcv_space_adjust(sock* sk);
void tcp_init_buffer_space(sock* sk);
int tcp_rcv_seg_mem(const tcp_sock* tp);
u32 tcp_init_rcv_segs(u32 advmss);
void tcp_enter_loss(sock* sk, int how);
void tcp_clear_retrans(tcp_sock* tp);
void tcp_update_metrics(sock* sk);
void tcp_init_metrics(sock* sk);
void tcp_finish_connect(sock* sk, sk_buff* skb);
void tcp_fin(sock* sk);
void tcp_reset(sock* sk);
void tcp_enter_quickack_mode(sock* sk);
void tcp_valid_rtt_meas(sock* sk, u32 seq_rtt);
void tcp_set_rto(sock* sk);
void tcp_rearm_rto(sock* sk);
u32 __tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst);
bool tcp_use_frto(sock* sk);
void tcp_enter_frto(sock* sk);
void tcp_enter_frto_loss(sock* sk, int allowed_segments, int flag);
void tcp_enter_cwr(sock* sk, const int set_ssthresh);
u32 tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst);
int tcp_sacktag_write_queue(sock* sk, const sk_buff* ack_skb, u32 prior_snd_una);
void tcp_data_queue(sock* sk, sk_buff* skb);
int tcp_queue_rcv(sock* sk, sk_buff* skb, int hdrlen, bool* fragstolen);
int tcp_send_rcvq(sock* sk, msghdr* msg, size_t size);
int tcp_peek_sndq(sock* sk, msghdr* msg, int len);
// After ACK processing freed send-queue memory: may grow sndbuf, wakes writers.
void tcp_check_space(sock* sk);
int tcp_prune_queue(sock* sk);
bool tcp_prune_ofo_queue(sock* sk);
void tcp_mark_head_lost(sock* sk, int packets, int mark_head);
void tcp_update_scoreboard(sock* sk, int fast_rexmit);
void tcp_fastretrans_alert(sock* sk, int pkts_acked, int prior_sacked, bool is_dupack, int flag);
void tcp_enter_recovery(sock* sk, bool ece_ack);
void tcp_resume_early_retransmit(sock* sk);
bool tcp_may_undo_loss(sock* sk);
int tcp_ack(sock* sk, const sk_buff* skb, int flag);

// Output (tcp_output.cpp).
int tcp_transmit_skb(sock* sk, sk_buff* skb, int clone_it, gfp_t gfp_mask);
bool tcp_write_xmit(sock* sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void __tcp_push_pending_frames(sock* sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(sock* sk, unsigned int mss_now);
void tcp_send_ack(sock* sk);
void tcp_send_delayed_ack(sock* sk);
void tcp_send_fin(sock* sk);
void tcp_send_active_reset(sock* sk, gfp_t priority);
int tcp_send_synack(sock* sk);
int tcp_connect(sock* sk);
void tcp_connect_init(sock* sk);
sk_buff* tcp_make_synack(sock* sk, dst_entry* dst, request_sock* req, tcp_extend_values* xvp, tcp_fo_cookie* foc);
int tcp_retransmit_skb(sock* sk, sk_buff* skb);
int __tcp_retransmit_skb(sock* sk, sk_buff* skb);
void tcp_xmit_retransmit_queue(sock* sk);
void tcp_send_probe0(sock* sk);
int tcp_write_wakeup(sock* sk);
void tcp_send_loss_probe(sock* sk);
unsigned int tcp_sync_mss(sock* sk, u32 pmtu);
unsigned int tcp_current_mss(sock* sk);
int tcp_mtu_to_mss(sock* sk, int pmtu);
int tcp_mss_to_mtu(sock* sk, int mss);
void tcp_mtup_init(sock* sk);
int tcp_fragment(sock* sk, sk_buff* skb, u32 len, unsigned int mss_now);
int tcp_trim_head(sock* sk, sk_buff* skb, u32 len);
void __pskb_trim_head(sk_buff* skb, int len);
void tcp_set_skb_tso_segs(const sock* sk, sk_buff* skb, unsigned int mss_now);
u32 __tcp_select_window(sock* sk);
void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok,
                               u8* rcv_wscale, u32 init_rcv_wnd);
void tcp_cwnd_application_limited(sock* sk);
bool tcp_may_send_now(sock* sk);
void tcp_tasklet_init(void);
int tcp_syn_options_len(const sock* sk);

// Timers (tcp_timer.cpp).
void tcp_init_xmit_timers(sock* sk);
void tcp_write_timer_handler(sock* sk);
void tcp_retransmit_timer(sock* sk);
void tcp_delack_timer_handler(sock* sk);
void tcp_syn_ack_timeout(sock* sk, request_sock* req);
u32 tcp_set_rto_value(u32 srtt, u32 rttvar);

// Congestion control (tcp_cong.cpp, tcp_cubic.cpp).
int tcp_register_congestion_control(tcp_congestion_ops* type);
void tcp_unregister_congestion_control(tcp_congestion_ops* type);
void tcp_init_congestion_control(sock* sk);
void tcp_cleanup_congestion_control(sock* sk);
int tcp_set_default_congestion_control(const char* name);
void tcp_get_default_congestion_control(char* name);
void tcp_get_available_congestion_control(char* buf, size_t len);
void tcp_get_allowed_congestion_control(char* buf, size_t len);
int tcp_set_allowed_congestion_control(char* allowed);
int tcp_set_congestion_control(sock* sk, const char* name);
void tcp_slow_start(tcp_sock* tp);
void tcp_cong_avoid_ai(tcp_sock* tp, u32 w);
bool tcp_is_cwnd_limited(const sock* sk, u32 in_flight);
u32 tcp_reno_ssthresh(sock* sk);
void tcp_reno_cong_avoid(sock* sk, u32 ack, u32 in_flight);
u32 tcp_reno_min_cwnd(const sock* sk);
int cubictcp_register(void);
u32 cubic_root(u64 a);

// Metrics cache (tcp_metrics.cpp).
void tcp_metrics_init(void);
bool tcp_peer_is_proven(request_sock* req, dst_entry* dst, bool paws_check);
bool tcp_remember_stamp(sock* sk);
bool tcp_tw_remember_stamp(inet_timewait_sock* tw);
void tcp_fetch_timewait_stamp(sock* sk, dst_entry* dst);
void tcp_fastopen_cache_get(sock* sk, u16* mss, tcp_fo_cookie* cookie, int* syn_loss, unsigned long* last_syn_loss);
void tcp_fastopen_cache_set(sock* sk, u16 mss, tcp_fo_cookie* cookie, bool syn_lost);

// Cookie transactions (tcp_cookie.cpp).
void tcp_cookie_secrets_init(unsigned long now);
int tcp_cookie_generator(u32* bakery);
tcp_cookie_values* tcp_cookie_values_alloc(int payload, gfp_t gfp);
void tcp_cookie_values_release(kref* kref);
int tcp_cookie_set(sock* sk, char* optval, unsigned int optlen);
int tcp_cookie_get(sock* sk, char* optval, int* optlen);
int tcp_cookie_size_check(int desired);
int tcp_cookie_syn_fit(int desired, unsigned int* remaining);
u8* tcp_cookie_option_write(u8* p, const u8* cookie, int size);
int tcp_cookie_conn_request(sock* sk, sk_buff* skb, const tcp_options_received* opt, const u8* hash_location,
                            tcp_extend_values* xvp);
void tcp_cookie_synack_received(tcp_sock* tp, const u8* hash_location);
void tcp_cookie_synack_data(sock* sk, sk_buff* skb, const u8* hash_location);
ip_options_rcu* tcp_v4_save_options(sk_buff* skb);
// Fast Open (tcp_fastopen.cpp).  Bits of sysctl_tcp_fastopen read by the
// server side.
#define TFO_SERVER_ENABLE 0x2
#define TFO_SERVER_COOKIE_NOT_CHKED 0x100
#define TFO_SERVER_COOKIE_NOT_REQD 0x200
#define TFO_SERVER_ALWAYS 0x1000
#define TCP_FASTOPEN_KEY_LENGTH 16
// The key's text: four groups of eight hex digits and the room to spare.
#define TCP_FASTOPEN_KEY_TEXT (TCP_FASTOPEN_KEY_LENGTH * 2 + 10)
struct crypto_cipher;
struct ctl_table;
// The cipher and the key it was set up with, kept together so that a reader sees a matching pair.
// The embedded rcu_head allows a replaced context to be freed after the readers still using it are
// done.
struct tcp_fastopen_context {
    crypto_cipher* tfm;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    rcu_head rcu;
};
extern tcp_fastopen_context* tcp_fastopen_ctx;
int tcp_fastopen_reset_cipher(const void* key, unsigned int len);
void tcp_fastopen_cookie_gen(u32 addr, tcp_fo_cookie* foc);
void tcp_fastopen_ctx_free(rcu_head* head);
int tcp_fastopen_init(void);
bool tcp_fastopen_key_get(u8* key);
int proc_tcp_fastopen_key(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
bool tcp_fastopen_check(sock* sk, sk_buff* skb, request_sock* req, tcp_fo_cookie* foc, tcp_fo_cookie* valid_foc);
int tcp_fastopen_create_child(sock* sk, sk_buff* skb, sk_buff* skb_synack, request_sock* req);
int tcp_fastopen_init_queue(sock* sk, int backlog);
void tcp_sock_destruct(sock* sk);

// SYN cookies (syncookies.cpp).
u32 cookie_v4_init_sequence(sock* sk, sk_buff* skb, u16* mssp);
sock* cookie_v4_check(sock* sk, sk_buff* skb, ip_options* opt);
u32 __cookie_v4_init_sequence(const iphdr* iph, const tcphdr* th, u16* mssp);
int __cookie_v4_check(const iphdr* iph, const tcphdr* th, u32 cookie);
bool cookie_check_timestamp(tcp_options_received* opt, net* net, bool* ecn_ok);
u32 cookie_init_timestamp(request_sock* req);
}

// These take the namespace and find the right block themselves. The _BH forms skip the protection
// against a softirq on the same CPU, so from process context they could lose a count.
#define TCP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#define TCP_INC_STATS_BH(net, field) SNMP_INC_STATS_BH((net)->mib.tcp_statistics, field)
#define TCP_DEC_STATS(net, field) SNMP_DEC_STATS((net)->mib.tcp_statistics, field)
#define TCP_ADD_STATS(net, field, val) SNMP_ADD_STATS((net)->mib.tcp_statistics, field, val)
#define NET_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.net_statistics, field)
#define NET_INC_STATS_BH(net, field) SNMP_INC_STATS_BH((net)->mib.net_statistics, field)
#define NET_INC_STATS_USER(net, field) SNMP_INC_STATS_USER((net)->mib.net_statistics, field)
#define NET_ADD_STATS_BH(net, field, v) SNMP_ADD_STATS_BH((net)->mib.net_statistics, field, v)
#define NET_ADD_STATS_USER(net, field, v) SNMP_ADD_STATS_USER((net)->mib.net_statistics, field, v)

// Valid for full TCP socks. A TIME-WAIT or request record has another layout, and reading it
// through this type would run into unrelated memory. The cast also drops const, so a const sock
// does not protect the record.
static inline tcp_sock* tcp_sk(const sock* sk) { return reinterpret_cast<tcp_sock*>(const_cast<sock*>(sk)); }
static inline tcp_skb_cb* TCP_SKB_CB(const sk_buff* skb)
{
    return reinterpret_cast<tcp_skb_cb*>(const_cast<char*>(skb->cb));
}
// The transport header offset must be set before this is used; the pointer goes stale when the
// buffer's head is reallocated.
static inline tcphdr* tcp_hdr(const sk_buff* skb) { return reinterpret_cast<tcphdr*>(skb_transport_header(skb)); }
// The field counts 32-bit words: 5 gives the bare 20 bytes, 8 gives 32, and 15 the maximum of 60.
static inline unsigned int tcp_hdrlen(const sk_buff* skb) { return tcp_hdr(skb)->doff * 4; }
// A data offset of 8 gives 12 option bytes. A value below 5 would wrap to a huge unsigned number,
// so the header must have been checked first.
static inline unsigned int tcp_optlen(const sk_buff* skb) { return (tcp_hdr(skb)->doff - 5) * 4; }

// Sequence arithmetic.
static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
// Comparison works across the wrap: before(0xfffffff0, 0x10) computes -32 as a signed difference
// and is true. It holds while the two numbers are less than 2^31 apart.
static inline bool after(u32 seq2, u32 seq1) { return before(seq1, seq2); }
// True when seq1 lies in the range from seq2 to seq3, both ends included. Measuring from seq2
// makes the wrap harmless: for 0 between 0xfffffff0 and 0x10 it compares 0x20 >= 0x10.
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

#define tcp_time_stamp ((u32)(jiffies))
// Turns a state into a bit so that one test can cover several: TCPF_ESTABLISHED | TCPF_CLOSE_WAIT
// is 0x2 | 0x100.
#define TCPF_STATE(s) (1u << (s))
#define TCPF_ESTABLISHED TCPF_STATE(TCP_ESTABLISHED)
#define TCPF_SYN_SENT TCPF_STATE(TCP_SYN_SENT)
#define TCPF_SYN_RECV TCPF_STATE(TCP_SYN_RECV)
#define TCPF_FIN_WAIT1 TCPF_STATE(TCP_FIN_WAIT1)
#define TCPF_FIN_WAIT2 TCPF_STATE(TCP_FIN_WAIT2)
#define TCPF_TIME_WAIT TCPF_STATE(TCP_TIME_WAIT)
#define TCPF_CLOSE TCPF_STATE(TCP_CLOSE)
#define TCPF_CLOSE_WAIT TCPF_STATE(TCP_CLOSE_WAIT)
#define TCPF_LAST_ACK TCPF_STATE(TCP_LAST_ACK)
#define TCPF_LISTEN TCPF_STATE(TCP_LISTEN)
#define TCPF_CLOSING TCPF_STATE(TCP_CLOSING)

// The packets a queued segment stands for and their size: a segment longer
// than the MSS leaves as one packet for the device to cut where the route
// can segment it.
static inline int tcp_skb_pcount(const sk_buff* skb) { return skb_shinfo(skb)->gso_segs; }
// The payload size of the packets the segment is to be cut into, not the length of the segment
// itself.
static inline int tcp_skb_mss(const sk_buff* skb) { return skb_shinfo(skb)->gso_size; }

static inline u32 tcp_receive_window(const tcp_sock* tp)
{
    // The promised right edge less what has arrived. With rcv_wup 1000, rcv_wnd 5000 and rcv_nxt
    // 3000, 3000 bytes remain open. Data beyond the edge makes the signed result negative, which
    // is reported as 0 rather than as a huge window.
    s32 win = tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt;
    return win < 0 ? 0 : (u32)win;
}
static inline u32 tcp_wnd_end(const tcp_sock* tp) { return tp->snd_una + tp->snd_wnd; }

// Segments stay within half the peer's largest window (the whole of a tiny
// one), so that two of them fit; never below the minimum IPv4 datagram.
static inline int tcp_bound_to_half_wnd(const tcp_sock* tp, int pktsize)
{
    // With a largest window of 8000, a 5000-byte packet is cut to 4000. A window of 400 is below
    // 512 and is used whole.
    int cutoff = tp->max_window >= 512 ? (int)(tp->max_window >> 1) : (int)tp->max_window;
    // A cutoff of 0 means no window has been seen yet, so the size passes unchanged.
    if (cutoff && pktsize > cutoff)
        return max_t(int, cutoff, 68 - tp->tcp_header_len);
    return pktsize;
}

static inline bool tcp_is_sack(const tcp_sock* tp) { return tp->rx_opt.sack_ok; }
static inline bool tcp_is_reno(const tcp_sock* tp) { return !tcp_is_sack(tp); }
// FACK implies SACK, since its bit alone already makes sack_ok nonzero.
static inline bool tcp_is_fack(const tcp_sock* tp) { return tp->rx_opt.sack_ok & 2; }
static inline void tcp_enable_fack(tcp_sock* tp) { tp->rx_opt.sack_ok |= 2; }
// Clears the FACK bit and leaves the others, so a connection with sack_ok 3 carries on with plain
// SACK at 1.
static inline void tcp_disable_fack(tcp_sock* tp)
{
    // FACK and plain SACK count differently when they mark losses, so a position remembered under
    // one is not reused under the other.
    if (tcp_is_fack(tp))
        tp->lost_skb_hint = nullptr;
    tp->rx_opt.sack_ok &= ~2;
}
static inline unsigned int tcp_left_out(const tcp_sock* tp) { return tp->sacked_out + tp->lost_out; }
// Estimates what is still in the network: packets sent, less those that arrived or are taken as
// lost, plus the resent copies. With 10 out, 2 sacked, 1 lost and 1 retransmitted, the result is
// 8. The counters must be kept consistent, as a surplus of sacked and lost would wrap the unsigned
// result.
static inline unsigned int tcp_packets_in_flight(const tcp_sock* tp)
{
    return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}
// CWR and Recovery reduce the window in step with delivery.
static inline bool tcp_in_cwnd_reduction(const sock* sk)
{
    // States serve as shift counts, so membership in a set is a single mask test: CWR and Recovery
    // give 0x4 | 0x8.
    return (1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery));
}

// The threshold to go by at this moment. During a reduction snd_ssthresh is already the target and
// is returned as it stands; otherwise it is raised to about three quarters of the current window.
static inline u32 tcp_current_ssthresh(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if ((1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery)))
        return tp->snd_ssthresh;
    // Two shifts avoid a multiplication and round down: for a window of 10 this is 5 + 2 = 7, so a
    // threshold of 5 yields 7.
    u32 three_q = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
    return tp->snd_ssthresh > three_q ? tp->snd_ssthresh : three_q;
}
static inline bool tcp_in_initial_slowstart(const tcp_sock* tp) { return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH; }
// Too few segments in flight for three duplicate ACKs, past slow start.
static inline bool tcp_stream_is_thin(const tcp_sock* tp)
{
    return tp->packets_out < 4 && !tcp_in_initial_slowstart(tp);
}
static inline u32 tcp_max_tso_deferred_mss(const tcp_sock*) { return 3; }

// Arms header prediction for the next segment. snd_wnd is the raw 16-bit header value, already
// shifted down by the window scale; larger values would spill into the flag bits.
static inline void tcp_fast_path_on(tcp_sock* tp, u32 snd_wnd)
{
    // The length in bytes shifted by 26 equals its word count shifted by 28, the place of the data
    // offset. A 32-byte header and a window of 500 give 0x801001f4, which is then swapped to
    // network order so that received headers need no conversion.
    tp->pred_flags = __builtin_bswap32((u32)((tp->tcp_header_len << 26) | (TCPHDR_ACK << 16) | snd_wnd));
}
static inline void __tcp_fast_path_on(tcp_sock* tp, u32 snd_wnd) { tcp_fast_path_on(tp, snd_wnd); }
// Arms the fast path when nothing calls for special care: no out-of-order data, an open receive
// window, room in the receive buffer and no urgent data. When a condition fails, pred_flags stays
// as it was and is not cleared.
static inline void tcp_fast_path_check(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd && atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf &&
        !tp->urg_data)
        tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale);
}

static inline u32 tcp_rto_min(const sock*) { return TCP_RTO_MIN; }
// The mean is unscaled from eighths while rttvar is added whole: srtt 800 and rttvar 200 make 100
// + 200 = 300 jiffies. The bounds are applied separately, the upper one by tcp_bound_rto.
static inline u32 __tcp_set_rto(const tcp_sock* tp) { return (tp->srtt >> 3) + tp->rttvar; }
static inline void tcp_bound_rto(const sock* sk)
{
    if (inet_csk(sk)->icsk_rto > TCP_RTO_MAX)
        inet_csk(sk)->icsk_rto = TCP_RTO_MAX;
}
// The retransmission timeout serves as the first probe interval, raised to TCP_RTO_MIN when it is
// shorter.
static inline u32 tcp_probe0_base(const sock* sk)
{
    u32 r = inet_csk(sk)->icsk_rto;
    return r > TCP_RTO_MIN ? r : TCP_RTO_MIN;
}
// Doubles the interval with each backoff step up to the caller's limit: a base of 200 ms and a
// backoff of 3 give 1.6 s.
static inline unsigned long tcp_probe0_when(const sock* sk, unsigned long max_when)
{
    unsigned long when = (unsigned long)tcp_probe0_base(sk) << inet_csk(sk)->icsk_backoff;
    return when < max_when ? when : max_when;
}

// Zero in the sock means "not set", so it selects the system default; the two helpers after this
// follow the same rule.
static inline int keepalive_intvl_when(const tcp_sock* tp)
{
    return tp->keepalive_intvl ? (int)tp->keepalive_intvl : sysctl_tcp_keepalive_intvl;
}
static inline int keepalive_time_when(const tcp_sock* tp)
{
    return tp->keepalive_time ? (int)tp->keepalive_time : sysctl_tcp_keepalive_time;
}
static inline int keepalive_probes(const tcp_sock* tp)
{
    return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}
// Time since the peer was last heard from, by data or by ACK.
static inline u32 keepalive_time_elapsed(const tcp_sock* tp)
{
    const inet_connection_sock* icsk = &tp->inet_conn;
    // Elapsed times are compared instead of the stamps themselves, because unsigned subtraction
    // stays right when the 32-bit clock wraps. The smaller one belongs to the more recent event.
    u32 a = tcp_time_stamp - icsk->icsk_ack.lrcvtime, b = tcp_time_stamp - tp->rcv_tstamp;
    return a < b ? a : b;
}
static inline int tcp_fin_time(const sock* sk)
{
    int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
    const int rto = inet_csk(sk)->icsk_rto;
    // Waits at least 3.5 retransmission timeouts (4 less a half), so that a lost FIN can be sent
    // again in time. With an RTO of 1000 jiffies the floor is 3500.
    if (fin_timeout < (rto << 2) - (rto >> 1))
        fin_timeout = (rto << 2) - (rto >> 1);
    return fin_timeout;
}

// Window that the free part of the receive buffer can back. Part is held back because truesize
// charges count overhead as well as payload. The result is negative when more is charged than
// sk_rcvbuf allows, so callers must expect that.
static inline int tcp_space(const sock* sk)
{
    int space = sk->sk_rcvbuf - atomic_read(&sk->sk_backlog.rmem_alloc);
    return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
                                         : space - (space >> sysctl_tcp_adv_win_scale);
}
static inline int tcp_win_from_space(int space)
{
    // A positive scale n reserves one part in 2^n: 87380 bytes at scale 2 give 87380 - 21845 =
    // 65535. Zero offers the whole space, and a negative scale offers just that fraction, so -2
    // leaves a quarter.
    return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
                                         : space - (space >> sysctl_tcp_adv_win_scale);
}
static inline int tcp_full_space(const sock* sk) { return tcp_win_from_space(sk->sk_rcvbuf); }

static inline sk_buff* tcp_write_queue_head(const sock* sk) { return skb_peek(&sk->sk_write_queue); }
static inline sk_buff* tcp_write_queue_tail(const sock* sk) { return skb_peek_tail(&sk->sk_write_queue); }
// The queue is a ring closed by its head, so the last buffer's next pointer is the head and not
// null; the test keeps callers from treating the head as a segment.
static inline sk_buff* tcp_write_queue_next(const sock* sk, const sk_buff* skb)
{
    return skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
}
static inline sk_buff* tcp_send_head(const sock* sk) { return sk->sk_send_head; }
static inline bool tcp_skb_is_last(const sock* sk, const sk_buff* skb) { return skb_queue_is_last(&sk->sk_write_queue, skb); }
// Moves the border between sent and unsent past skb. Null means that nothing is left to send,
// which is what tcp_push_pending_frames tests.
static inline void tcp_advance_send_head(sock* sk, const sk_buff* skb)
{
    sk->sk_send_head = tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
}
// To be called for a buffer taken off the queue, before it is freed, as tcp_unlink_write_queue
// leaves sk_send_head alone. Resetting to null is right when the removed buffer was the last one.
static inline void tcp_check_send_head(sock* sk, sk_buff* skb_unlinked)
{
    if (sk->sk_send_head == skb_unlinked)
        sk->sk_send_head = nullptr;
}
static inline void tcp_init_send_head(sock* sk) { sk->sk_send_head = nullptr; }
static inline void __tcp_add_write_queue_tail(sock* sk, sk_buff* skb) { __skb_queue_tail(&sk->sk_write_queue, skb); }
static inline void tcp_add_write_queue_tail(sock* sk, sk_buff* skb)
{
    __tcp_add_write_queue_tail(sk, skb);
    // A null send head meant that the queue was fully sent, so the new segment is the first unsent
    // one. If one was already waiting, it stays first.
    if (sk->sk_send_head == nullptr) {
        sk->sk_send_head = skb;
        // Null stood for "past the end of the queue", and the new segment now takes that place.
        if (tcp_sk(sk)->highest_sack == nullptr)
            tcp_sk(sk)->highest_sack = skb;
    }
}
static inline void tcp_insert_write_queue_after(sk_buff* buff, sk_buff* skb, sock* sk)
{
    __skb_queue_after(&sk->sk_write_queue, skb, buff);
}
static inline void tcp_unlink_write_queue(sk_buff* skb, sock* sk) { __skb_unlink(skb, &sk->sk_write_queue); }
static inline bool tcp_write_queue_empty(const sock* sk) { return skb_queue_empty(&sk->sk_write_queue); }
#define tcp_for_write_queue(skb, sk) skb_queue_walk(&(sk)->sk_write_queue, skb)
// Continues from the current skb and ends at the queue head, which is cast to a buffer pointer for
// the comparison only. After a full walk skb names the head and must not be used as a segment.
#define tcp_for_write_queue_from(skb, sk) \
    for (; skb != reinterpret_cast<sk_buff*>(&(sk)->sk_write_queue); skb = skb->next)
// Fetches the successor before the body runs, so the body may unlink or free skb. It must not
// remove tmp.
#define tcp_for_write_queue_from_safe(skb, tmp, sk)                                                     \
    for (tmp = skb->next; skb != reinterpret_cast<sk_buff*>(&(sk)->sk_write_queue); skb = tmp, tmp = skb->next)

static inline void tcp_highest_sack_reset(sock* sk) { tcp_sk(sk)->highest_sack = tcp_write_queue_head(sk); }
// Sequence number from which nothing has been selectively acknowledged. The checks go in order:
// without SACKed packets the pointer is not meaningful, and a null pointer means the SACKs reach
// the end of what was sent.
static inline u32 tcp_highest_sack_seq(tcp_sock* tp)
{
    if (!tp->sacked_out)
        return tp->snd_una;
    if (tp->highest_sack == nullptr)
        return tp->snd_nxt;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}
static inline void tcp_advance_highest_sack(sock* sk, sk_buff* skb)
{
    tcp_sk(sk)->highest_sack = tcp_skb_is_last(sk, skb) ? nullptr : skb->next;
}
// Called when old is merged into or replaced by new_skb, so that highest_sack does not keep naming
// a buffer about to go away. Without SACKed packets the pointer is not in use and is left alone.
static inline void tcp_highest_sack_combine(sock* sk, sk_buff* old, sk_buff* new_skb)
{
    if (tcp_sk(sk)->sacked_out && old == tcp_sk(sk)->highest_sack)
        tcp_sk(sk)->highest_sack = new_skb;
}

static inline void tcp_clear_retrans_hints_partial(tcp_sock* tp)
{
    tp->lost_skb_hint = nullptr;
    tp->scoreboard_skb_hint = nullptr;
}
// Needed whenever buffers leave the queue in bulk; the partial form keeps the position of
// retransmission.
static inline void tcp_clear_all_retrans_hints(tcp_sock* tp)
{
    tcp_clear_retrans_hints_partial(tp);
    tp->retransmit_skb_hint = nullptr;
}

// Uses up the allowance of immediate ACKs by the number just sent. An allowance of 5 less 2 leaves
// 3.
static inline void tcp_dec_quickack_mode(sock* sk, const unsigned int pkts)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->icsk_ack.quick) {
        // Stops at 0 instead of wrapping below it. With the allowance spent, delayed ACKs start
        // over from the shortest timeout.
        if (pkts >= icsk->icsk_ack.quick) {
            icsk->icsk_ack.quick = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        } else {
            icsk->icsk_ack.quick -= pkts;
        }
    }
}

static inline void tcp_init_wl(tcp_sock* tp, u32 seq) { tp->snd_wl1 = seq; }
static inline void tcp_update_wl(tcp_sock* tp, u32 seq) { tp->snd_wl1 = seq; }

// Folds the IPv4 pseudo header (addresses, length and protocol 6) into base, the sum over the
// segment. With the checksum field included in base, an intact segment gives 0.
static inline __sum16 tcp_v4_check(int len, u32 saddr, u32 daddr, __wsum base)
{
    return csum_tcpudp_magic(saddr, daddr, len, 6, base);
}
// True means the checksum is bad. The data is summed only if the device or an earlier step has not
// already vouched for it.
static inline bool tcp_checksum_complete(sk_buff* skb)
{
    return !skb_csum_unnecessary(skb) && __skb_checksum_complete(skb);
}

static inline void tcp_ca_event(sock* sk, const tcp_ca_event event)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->cwnd_event)
        icsk->icsk_ca_ops->cwnd_event(sk, event);
}
static inline void tcp_set_ca_state(sock* sk, const u8 ca_state)
{
    inet_connection_sock* icsk = inet_csk(sk);
    // The hook runs before the new state is stored, so it can still read the old one from
    // icsk_ca_state and see which transition takes place.
    if (icsk->icsk_ca_ops->set_state)
        icsk->icsk_ca_ops->set_state(sk, ca_state);
    icsk->icsk_ca_state = ca_state;
}

static inline void tcp_push_pending_frames(sock* sk)
{
    // With no unsent segment there is no point in working out the current MSS.
    if (tcp_send_head(sk)) {
        tcp_sock* tp = tcp_sk(sk);
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tp->nonagle);
    }
}

static inline bool tcp_stream_memory_free(const sock* sk) { return sk_stream_memory_free(sk); }

static inline void tcp_sack_reset(tcp_options_received* rx_opt)
{
    rx_opt->dsack = 0;
    rx_opt->num_sacks = 0;
}

// Guards against wrapped sequence numbers: a segment whose timestamp is older than the last one
// accepted is suspect. paws_win is the number of ticks it may lag behind.
static inline bool tcp_paws_check(const tcp_options_received* rx_opt, int paws_win)
{
    // The signed difference survives the clock's wrap. With ts_recent 1000, a tsval of 1000 passes
    // at window 0 and 999 gives 1, which passes only at window 1.
    if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
        return true;
    // A stored timestamp this old proves nothing, so a long idle connection is not locked out.
    if (get_seconds() >= (unsigned long)(rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS))
        return true;
    // Zero is what tcp_openreq_init stores when the peer sent no timestamp, so there is nothing to
    // compare with.
    if (!rx_opt->ts_recent)
        return true;
    return false;
}
static inline bool tcp_paws_reject(const tcp_options_received* rx_opt, int rst)
{
    if (tcp_paws_check(rx_opt, 0))
        return false;
    // Resets get more leeway: once the stored timestamp is a minute old, an RST is let through
    // despite its own stamp, since the peer may have restarted with a new clock.
    if (rst && get_seconds() >= (unsigned long)(rx_opt->ts_recent_stamp + TCP_PAWS_MSL))
        return false;
    return true;
}

// Fills a request from a received SYN. The options must have been parsed into rx_opt first, and
// the SYN's control block and header must still be in place.
static inline void tcp_openreq_init(request_sock* req, tcp_options_received* rx_opt, sk_buff* skb)
{
    inet_request_sock* ireq = inet_rsk(req);
    req->rcv_wnd = 0;
    req->cookie_ts = 0;
    tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
    // A SYN takes up one sequence number: if it carries 1000, the next byte expected is 1001.
    tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tcp_rsk(req)->s_data_sent = 0;
    req->mss = rx_opt->mss_clamp;
    req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
    ireq->tstamp_ok = rx_opt->tstamp_ok;
    ireq->sack_ok = rx_opt->sack_ok;
    ireq->snd_wscale = rx_opt->snd_wscale;
    ireq->wscale_ok = rx_opt->wscale_ok;
    ireq->acked = 0;
    ireq->ecn_ok = 0;
    // The ports are copied as they stand in the header, in network byte order, with the sides
    // swapped: the sender's port is the remote one.
    ireq->rmt_port = tcp_hdr(skb)->source;
    ireq->loc_port = tcp_hdr(skb)->dest;
}

static inline void tcp_synq_overflow(const sock* sk)
{
    // Stores jiffies in a field that the PAWS checks read as seconds. A listener has no peer
    // timestamp to keep, which leaves the field free here.
    tcp_sk(sk)->rx_opt.ts_recent_stamp = jiffies;
}
static inline bool tcp_synq_no_recent_overflow(const sock* sk)
{
    unsigned long last_overflow = tcp_sk(sk)->rx_opt.ts_recent_stamp;
    return time_after(jiffies, last_overflow + 2 * 60 * HZ);
}

static inline bool tcp_under_memory_pressure(const sock*) { return tcp_memory_pressure; }
// Compares a weighted count with the limit, so callers can be stricter under pressure: at shift 2,
// 20000 orphans weigh as 80000. The per-CPU counter is read without an exact sum, so the limit is
// approximate.
static inline int tcp_too_many_orphans(int shift)
{
    long orphans = percpu_counter_read_positive(&tcp_orphan_count);
    return (orphans << shift) > sysctl_tcp_max_orphans;
}

#define MAX_TCP_WINDOW_SIGNED 32767U
// Passes on the sock's right to the emergency reserves and no other bit of its allocation mask.
static inline gfp_t sk_gfp_atomic(const sock* sk, gfp_t gfp_mask) { return gfp_mask | (sk->sk_allocation & GFP_RESERVE_OK); }

// The sequence number for a segment without data: snd_nxt, unless the
// peer shrank its window below it.
static inline u32 tcp_acceptable_seq(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    // With snd_una 1000 and a window of 500 the edge is 1500, so a snd_nxt of 1800 is replaced by
    // 1500. A number beyond the edge could make the peer discard the segment and the ACK in it.
    return !after(tp->snd_nxt, tcp_wnd_end(tp)) ? tp->snd_nxt : tcp_wnd_end(tp);
}

static inline void tcp_check_probe_timer(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    // With nothing in flight, no ACK will come to report that a closed window has opened, and no
    // other timer would restart sending. The probe timer fills that gap.
    if (!tp->packets_out && !icsk->icsk_pending)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, tcp_probe0_base(sk), TCP_RTO_MAX);
}

// First guess at the peer's segment size, used for timing ACKs until real segments arrive. The
// limits apply in order and the minimum comes last, so it wins: MSS 1460 with a window of 14600
// gives 536, while a window of 100 gives 50 and then 88.
static inline void tcp_initialize_rcv_mss(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    unsigned int hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;
    if (hint > tp->rcv_wnd / 2)
        hint = tp->rcv_wnd / 2;
    if (hint > TCP_MSS_DEFAULT)
        hint = TCP_MSS_DEFAULT;
    if (hint < TCP_MIN_MSS)
        hint = TCP_MIN_MSS;
    inet_csk(sk)->icsk_ack.rcv_mss = hint;
}

#define net_info_ratelimited(...)     \
    do {                              \
        if (net_ratelimit())          \
            printk(KERN_INFO __VA_ARGS__); \
    } while (0)

static inline void sk_wmem_free_skb(sock* sk, sk_buff* skb)
{
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    // The charges are returned before the buffer is freed, because truesize is read from it.
    sk->sk_wmem_queued -= skb->truesize;
    sk_mem_uncharge(sk, skb->truesize);
    __kfree_skb(skb);
}

// The fourth header word (offset, flags, window) compared whole by
// header prediction; PSH and the reserved bits do not matter.
static inline u32 tcp_flag_word(const tcphdr* th) { return reinterpret_cast<const u32*>(th)[3]; }
// Clears the reserved bits and PSH from a received header word, leaving length, other flags and
// window for the comparison with pred_flags.
#define TCP_HP_BITS (~__builtin_bswap32(0x0F080000u))

static inline void sk_wake_async(sock* sk, int how, int band)
{
    // The owning socket is gone once the sock has been orphaned, so the pointer is tested as well
    // as the flag.
    if (sock_flag(sk, SOCK_FASYNC) && sk->sk_socket)
        sock_wake_async(sk->sk_socket, how, band);
}

// The masks are swapped at compile time, so they apply directly to the unconverted word from
// tcp_flag_word.
#define TCP_FLAG_CWR __builtin_bswap32(0x00800000u)
#define TCP_FLAG_ECE __builtin_bswap32(0x00400000u)
#define TCP_FLAG_URG __builtin_bswap32(0x00200000u)
#define TCP_FLAG_ACK __builtin_bswap32(0x00100000u)
#define TCP_FLAG_PSH __builtin_bswap32(0x00080000u)
#define TCP_FLAG_RST __builtin_bswap32(0x00040000u)
#define TCP_FLAG_SYN __builtin_bswap32(0x00020000u)
#define TCP_FLAG_FIN __builtin_bswap32(0x00010000u)

// No reader is waiting and nothing is parked. This overwrites the queue head, so a queue that
// still holds segments would leak them.
static inline void tcp_prequeue_init(tcp_sock* tp)
{
    tp->ucopy.task = nullptr;
    tp->ucopy.len = 0;
    tp->ucopy.memory = 0;
    skb_queue_head_init(&tp->ucopy.prequeue);
}

// Early retransmit needs the plain duplicate threshold and no thin-stream
// override.
static inline void tcp_enable_early_retrans_of(tcp_sock* tp)
{
    tp->do_early_retrans = sysctl_tcp_early_retrans && !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
    tp->early_retrans_delayed = 0;
}

static inline u8 ipv4_get_dsfield(const iphdr* iph) { return iph->tos; }
// The protocol must supply the counter, as the pointer is used without a test. An increment must
// be matched by one decrement over the life of a sock.
static inline void sk_sockets_allocated_dec(sock* sk) { percpu_counter_dec(sk->sk_prot->sockets_allocated); }
static inline void sk_sockets_allocated_inc(sock* sk) { percpu_counter_inc(sk->sk_prot->sockets_allocated); }

// A child that could not be set up is closed as if orphaned.
static inline void inet_csk_prepare_forced_close(sock* sk)
{
    // The child arrives locked and is unlocked here. It is still written to after the put, so the
    // caller must hold a second reference.
    bh_unlock_sock(sk);
    sock_put(sk);
    sock_set_flag(sk, SOCK_DEAD);
    // Counted as an orphan here to balance the decrement made when a dead sock is destroyed.
    percpu_counter_inc(sk->sk_prot->orphan_count);
    inet_sk(sk)->inet_num = 0;
}

static inline void tcp_clear_xmit_timers(sock* sk) { inet_csk_clear_xmit_timers(sk); }

// Frees the whole queue, sent and unsent, and returns the memory to the protocol's pool where at
// least one quantum is free.
static inline void tcp_write_queue_purge(sock* sk)
{
    sk_buff* skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
        sk_wmem_free_skb(sk, skb);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk_mem_reclaim(sk);
    // The hints and the send head would otherwise point at freed buffers.
    tcp_clear_all_retrans_hints(tcp_sk(sk));
    tcp_init_send_head(sk);
}

extern "C" void tcp_simple_retransmit(sock* sk);
extern "C" bool tcp_syn_flood_action(sock* sk, const sk_buff* skb, const char* proto);

// A route that keeps failing is replaced (or dropped) on the route's own
// advice, so the next send looks it up again.
static inline void dst_negative_advice(sock* sk)
{
    dst_entry* dst = __sk_dst_get(sk);
    if (dst && dst->ops->negative_advice) {
        dst_entry* ndst = dst->ops->negative_advice(dst);
        if (ndst != dst)
            sk->sk_dst_cache = ndst;
    }
}
static inline void sk_mem_reclaim_partial(sock* sk)
{
    // Strictly greater, unlike sk_mem_reclaim: a sock with exactly 4096 bytes in reserve keeps
    // them for its next buffer.
    if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}
static inline int sk_backlog_rcv_of(sock* sk, sk_buff* skb) { return sk->sk_backlog_rcv(sk, skb); }

#ifndef SIOCATMARK
#define SIOCATMARK 0x40047307
#endif
#define SIOCOUTQNSD 0x894B

static inline bool sk_wmem_schedule(sock* sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    // The sock's own reserve is tried first; the protocol-wide accounting is entered only when
    // that falls short, and may refuse.
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
// Shrinks the send buffer when memory is short, unless the user fixed its size. With 100000 bytes
// queued, a buffer of 80000 drops to 50000; with 2000 queued, the floor of 2048 applies.
static inline void sk_stream_moderate_sndbuf_of(sock* sk)
{
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        int half = sk->sk_wmem_queued >> 1;
        sk->sk_sndbuf = half < sk->sk_sndbuf ? half : sk->sk_sndbuf;
        if (sk->sk_sndbuf < SOCK_MIN_SNDBUF)
            sk->sk_sndbuf = SOCK_MIN_SNDBUF;
    }
}
static inline void sock_poll_wait(file* filp, wait_queue_head* wait_address, poll_table* p)
{
    if (p && wait_address) {
        poll_wait(filp, wait_address, p);
        // The caller reads the sock's state after this. The barrier keeps those reads from passing
        // the entry on the wait queue; otherwise a wakeup between the two could be missed.
        smp_mb();
    }
}
static inline int sock_rcvlowat(const sock* sk, int waitall, int len)
{
    // The smaller of the low-water mark and the request, or the full request with waitall: a mark
    // of 500 and a length of 100 give 100. Zero becomes 1, so a reader waits for at least one
    // byte.
    int v = waitall ? len : (sk->sk_rcvlowat < len ? sk->sk_rcvlowat : len);
    return v ? v : 1;
}
// Sleeping is not allowed in a softirq, so the reserve-backed atomic mask is chosen there.
static inline gfp_t gfp_any(void) { return in_softirq() ? GFP_ATOMIC : GFP_KERNEL; }

// A cookie ACK is only taken while the listener overflowed in the last 3 s.
static inline bool tcp_synq_no_recent_overflow_3s(const sock* sk)
{
    unsigned long last_overflow = tcp_sk(sk)->rx_opt.ts_recent_stamp;
    // Same stamp as in tcp_synq_no_recent_overflow but with a far shorter limit, 3 seconds against
    // 120. True means that the overflow is too long ago.
    return time_after(jiffies, last_overflow + 3 * HZ);
}
extern "C" void tcp_send_window_probe(sock* sk);
#define SOL_TCP 6

// Urgent data is being sent while the urgent pointer is ahead of snd_una.
static inline bool tcp_urg_mode(const tcp_sock* tp) { return tp->snd_una != tp->snd_up; }
