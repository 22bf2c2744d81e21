// Congestion control on a sender socket: the registry's checks, Reno's
// slow start and halving, and CUBIC's reduction, undo and growth limit
// before its first loss.
#include <drelm/errno.h>
#include "tcp_sender_fixture.h"

namespace {

// Registration wants both required operations and a new name; a
// registered algorithm can be chosen by a socket, which starts it.
u32 edge_ssthresh(sock*) { return 7; }
void edge_cong_avoid(sock*, u32, u32) {}
int edge_inits;
void edge_init(sock*) { edge_inits++; }

KTEST_STAGE(KTEST_LATE, tcpcong, registry)
{
    // Static: a faulty registry might keep them listed.
    static tcp_congestion_ops lacking = {};
    strcpy(lacking.name, "tcpedge");
    lacking.ssthresh = edge_ssthresh;
    KEXPECT_EQ(tcp_register_congestion_control(&lacking), -EINVAL);

    static tcp_congestion_ops twin = {};
    strcpy(twin.name, "reno");
    twin.ssthresh = edge_ssthresh;
    twin.cong_avoid = edge_cong_avoid;
    KEXPECT_EQ(tcp_register_congestion_control(&twin), -EEXIST);

    static tcp_congestion_ops edge = {};
    strcpy(edge.name, "tcpedge");
    edge.flags = TCP_CONG_NON_RESTRICTED;
    edge.init = edge_init;
    edge.ssthresh = edge_ssthresh;
    edge.cong_avoid = edge_cong_avoid;
    KASSERT_EQ(tcp_register_congestion_control(&edge), 0);
    sack_fixture f;
    if (KEXPECT_TRUE(f.open())) {
        edge_inits = 0;
        KEXPECT_EQ(tcp_set_congestion_control(f.sk, "tcpedge"), 0);
        KEXPECT_EQ(inet_csk(f.sk)->icsk_ca_ops, &edge);
        KEXPECT_EQ(edge_inits, 1);
        // Choosing the same one again does not restart it.
        KEXPECT_EQ(tcp_set_congestion_control(f.sk, "tcpedge"), 0);
        KEXPECT_EQ(edge_inits, 1);
        KEXPECT_EQ(tcp_set_congestion_control(f.sk, "reno"), 0);
    }
    tcp_unregister_congestion_control(&edge);
}

// Slow start adds one segment per ACK (limited slow start above
// tcp_max_ssthresh adds max_ssthresh / 2 per window); Reno halves with a
// floor of two.
KTEST_STAGE(KTEST_LATE, tcpcong, reno)
{
    const struct {
        const char* what;
        u32 cwnd, clamp;
        int max_ssthresh, acks;
        u32 want;
    } growth[] = {
        {"ten ACKs double ten", 10, 0xffff, 0, 10, 20},
        {"up to the clamp", 10, 15, 0, 10, 15},
        {"limited: 50 per 200-segment window", 200, 0xffff, 100, 4, 201},
        {"limited, nine ACKs", 200, 0xffff, 100, 9, 202},
        {"below max_ssthresh: plain", 50, 0xffff, 100, 5, 55},
    };
    int saved = sysctl_tcp_max_ssthresh;
    for (const auto& c : growth) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        saved = sysctl_tcp_max_ssthresh;
        sysctl_tcp_max_ssthresh = c.max_ssthresh;
        tp->snd_cwnd = c.cwnd;
        tp->snd_cwnd_cnt = 0;
        tp->snd_cwnd_clamp = c.clamp;
        for (int i = 0; i < c.acks; i++)
            tcp_slow_start(tp);
        sysctl_tcp_max_ssthresh = saved;
        if (!KEXPECT_EQ(tp->snd_cwnd, c.want))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }

    const struct {
        u32 cwnd, ssthresh;
    } halving[] = {{3, 2}, {11, 5}, {2, 2}, {1, 2}, {100, 50}};
    sack_fixture f;
    KASSERT_TRUE(f.open());
    for (const auto& c : halving) {
        f.tp->snd_cwnd = c.cwnd;
        if (!KEXPECT_EQ(tcp_reno_ssthresh(f.sk), c.ssthresh))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: cwnd %u", c.cwnd);
    }
}

// CUBIC: the cube root it starts its curve with, the reduction to 717/1024
// of the window (floor 2), the undo back to the window before the loss,
// and growth bounded before any loss: with the delayed-ACK estimate at its
// start (two), at most one segment per ten ACKs.
KTEST_STAGE(KTEST_LATE, tcpcong, cubic)
{
    const struct {
        u64 a;
        u32 root;
    } roots[] = {{0, 0}, {1, 1}, {8, 2}, {27, 3}, {64, 4}, {1000, 10}, {1000000, 100}, {1000000000, 1000}};
    for (const auto& c : roots)
        if (!KEXPECT_EQ(cubic_root(c.a), c.root))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %llu", (unsigned long long)c.a);

    sack_fixture f;
    KASSERT_TRUE(f.open());
    tcp_sock* tp = f.tp;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    KASSERT_EQ(tcp_set_congestion_control(f.sk, "cubic"), 0);
    const tcp_congestion_ops* ca = inet_csk(f.sk)->icsk_ca_ops;
    // HyStart on: the initial threshold is left alone.
    KEXPECT_EQ(tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);

    // Before any loss.
    tp->snd_cwnd = 50;
    tp->snd_ssthresh = 30;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_clamp = 0xffff;
    for (int i = 0; i < 10; i++)
        ca->cong_avoid(f.sk, S, tp->snd_cwnd);
    KEXPECT_EQ(tp->snd_cwnd, 50u);
    ca->cong_avoid(f.sk, S, tp->snd_cwnd);
    KEXPECT_EQ(tp->snd_cwnd, 51u);
    // Not limited by the window: no growth.
    for (int i = 0; i < 30; i++)
        ca->cong_avoid(f.sk, S, tp->snd_cwnd - 5);
    KEXPECT_EQ(tp->snd_cwnd, 51u);

    const struct {
        u32 cwnd, ssthresh, undo;
    } losses[] = {
        {100, 70, 100},
        {80, 56, 80},  // below the last maximum: fast convergence
        {3, 2, 3},
        {2, 2, 2},
    };
    for (const auto& c : losses) {
        tp->snd_cwnd = c.cwnd;
        bool ok = KEXPECT_EQ(ca->ssthresh(f.sk), c.ssthresh);
        tp->snd_cwnd = c.ssthresh;
        ok &= KEXPECT_EQ(ca->undo_cwnd(f.sk), c.undo);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: cwnd %u", c.cwnd);
    }
    KEXPECT_EQ(tcp_set_congestion_control(f.sk, "reno"), 0);
}

}  // namespace
