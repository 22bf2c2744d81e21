// CUBIC congestion control: the window follows a cubic function of the
#define MODULE_PARAM_PREFIX "tcp_cubic."
// time since the last loss, with its plateau at the window before that
// loss, never slower than Reno would grow, and HyStart ending slow start
// early on ACK trains or rising delay.
#include <net/tcp.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/math64.h>

namespace {

constexpr int BICTCP_BETA_SCALE = 1024;
constexpr int BICTCP_HZ = 10;
constexpr int HYSTART_ACK_TRAIN = 0x1;
constexpr int HYSTART_DELAY = 0x2;
constexpr int HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4U << 3;
constexpr u32 HYSTART_DELAY_MAX = 16U << 3;

int fast_convergence = 1;
int beta = 717;
int initial_ssthresh;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;
int hystart_ack_delta = 2;

u32 cube_rtt_scale;
u32 beta_scale;
u64 cube_factor;

struct bictcp {
    u32 cnt;
    u32 last_max_cwnd;
    u32 loss_cwnd;
    u32 last_cwnd;
    u32 last_time;
    u32 bic_origin_point;
    u32 bic_K;
    u32 delay_min;
    u32 epoch_start;
    u32 ack_cnt;
    u32 tcp_cwnd;
    u16 delayed_ack;
    u8 sample_cnt;
    u8 found;
    u32 round_start;
    u32 end_seq;
    u32 last_ack;
    u32 curr_rtt;
};
static_assert(sizeof(bictcp) <= ICSK_CA_PRIV_SIZE);

bictcp* ca_of(const sock* sk) { return static_cast<bictcp*>(inet_csk_ca(sk)); }

u32 bictcp_clock() { return jiffies_to_msecs(jiffies); }

void bictcp_reset(bictcp* ca)
{
    ca->cnt = 0;
    ca->last_max_cwnd = 0;
    ca->last_cwnd = 0;
    ca->last_time = 0;
    ca->bic_origin_point = 0;
    ca->bic_K = 0;
    ca->delay_min = 0;
    ca->epoch_start = 0;
    ca->delayed_ack = 2 << 4;
    ca->ack_cnt = 0;
    ca->tcp_cwnd = 0;
    ca->found = 0;
}

void bictcp_hystart_reset(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    ca->round_start = ca->last_ack = bictcp_clock();
    ca->end_seq = tp->snd_nxt;
    ca->curr_rtt = 0;
    ca->sample_cnt = 0;
}

void bictcp_init(sock* sk)
{
    bictcp* ca = ca_of(sk);
    bictcp_reset(ca);
    ca->loss_cwnd = 0;
    if (hystart)
        bictcp_hystart_reset(sk);
    if (!hystart && initial_ssthresh)
        tcp_sk(sk)->snd_ssthresh = initial_ssthresh;
}

void bictcp_update(bictcp* ca, u32 cwnd)
{
    u32 delta, bic_target, max_cnt;
    u64 offs, t;

    ca->ack_cnt++;
    if (ca->last_cwnd == cwnd && (s32)(tcp_time_stamp - ca->last_time) <= HZ / 32)
        return;
    ca->last_cwnd = cwnd;
    ca->last_time = tcp_time_stamp;

    if (ca->epoch_start == 0) {
        ca->epoch_start = tcp_time_stamp;
        ca->ack_cnt = 1;
        ca->tcp_cwnd = cwnd;
        if (ca->last_max_cwnd <= cwnd) {
            ca->bic_K = 0;
            ca->bic_origin_point = cwnd;
        } else {
            ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
            ca->bic_origin_point = ca->last_max_cwnd;
        }
    }

    t = (s32)(tcp_time_stamp - ca->epoch_start);
    t += msecs_to_jiffies(ca->delay_min >> 3);
    t = (u32)((t << BICTCP_HZ) / HZ);

    if (t < ca->bic_K)
        offs = ca->bic_K - t;
    else
        offs = t - ca->bic_K;
    delta = (cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ);
    if (t < ca->bic_K)
        bic_target = ca->bic_origin_point - delta;
    else
        bic_target = ca->bic_origin_point + delta;

    if (bic_target > cwnd)
        ca->cnt = cwnd / (bic_target - cwnd);
    else
        ca->cnt = 100 * cwnd;

    if (ca->last_max_cwnd == 0 && ca->cnt > 20)
        ca->cnt = 20;

    if (tcp_friendliness) {
        u32 scale = beta_scale;
        delta = (cwnd * scale) >> 3;
        while (ca->ack_cnt > delta) {
            ca->ack_cnt -= delta;
            ca->tcp_cwnd++;
        }
        if (ca->tcp_cwnd > cwnd) {
            delta = ca->tcp_cwnd - cwnd;
            max_cnt = cwnd / delta;
            if (ca->cnt > max_cnt)
                ca->cnt = max_cnt;
        }
    }
    ca->cnt = (ca->cnt << 4) / ca->delayed_ack;
    if (ca->cnt == 0)
        ca->cnt = 1;
}

void bictcp_cong_avoid(sock* sk, u32 ack, u32 in_flight)
{
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    if (!tcp_is_cwnd_limited(sk, in_flight))
        return;
    if (tp->snd_cwnd <= tp->snd_ssthresh) {
        if (hystart && after(ack, ca->end_seq))
            bictcp_hystart_reset(sk);
        tcp_slow_start(tp);
    } else {
        bictcp_update(ca, tp->snd_cwnd);
        tcp_cong_avoid_ai(tp, ca->cnt);
    }
}

u32 bictcp_recalc_ssthresh(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    ca->epoch_start = 0;
    if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
        ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = tp->snd_cwnd;
    ca->loss_cwnd = tp->snd_cwnd;
    return max((tp->snd_cwnd * beta) / BICTCP_BETA_SCALE, 2U);
}

u32 bictcp_undo_cwnd(sock* sk)
{
    bictcp* ca = ca_of(sk);
    return max(tcp_sk(sk)->snd_cwnd, ca->loss_cwnd);
}

void bictcp_state(sock* sk, u8 new_state)
{
    if (new_state == TCP_CA_Loss) {
        bictcp_reset(ca_of(sk));
        bictcp_hystart_reset(sk);
    }
}

void hystart_update(sock* sk, u32 delay)
{
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    if (!(ca->found & hystart_detect)) {
        u32 now = bictcp_clock();
        if ((s32)(now - ca->last_ack) <= hystart_ack_delta) {
            ca->last_ack = now;
            if ((s32)(now - ca->round_start) > (s32)(ca->delay_min >> 4))
                ca->found |= HYSTART_ACK_TRAIN;
        }
        if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
            if (ca->curr_rtt == 0 || ca->curr_rtt > delay)
                ca->curr_rtt = delay;
            ca->sample_cnt++;
        } else {
            if (ca->curr_rtt > ca->delay_min + clamp(ca->delay_min >> 4, HYSTART_DELAY_MIN, HYSTART_DELAY_MAX))
                ca->found |= HYSTART_DELAY;
        }
        if (ca->found & hystart_detect)
            tp->snd_ssthresh = tp->snd_cwnd;
    }
}

void bictcp_acked(sock* sk, u32 cnt, s32 rtt_us)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    const tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = ca_of(sk);
    u32 delay;
    if (icsk->icsk_ca_state == TCP_CA_Open) {
        u32 ratio = ca->delayed_ack;
        ratio -= ca->delayed_ack >> 4;
        ratio += cnt;
        ca->delayed_ack = min(ratio, 512u);
    }
    if (rtt_us < 0)
        return;
    if (ca->epoch_start && (s32)(tcp_time_stamp - ca->epoch_start) < HZ)
        return;
    delay = (rtt_us << 3) / 1000;
    if (delay == 0)
        delay = 1;
    if (ca->delay_min == 0 || ca->delay_min > delay)
        ca->delay_min = delay;
    if (hystart && tp->snd_cwnd <= tp->snd_ssthresh && tp->snd_cwnd >= (u32)hystart_low_window)
        hystart_update(sk, delay);
}

tcp_congestion_ops cubictcp = {
    .list = {},
    .flags = 0,
    .init = bictcp_init,
    .release = nullptr,
    .ssthresh = bictcp_recalc_ssthresh,
    .min_cwnd = nullptr,
    .cong_avoid = bictcp_cong_avoid,
    .set_state = bictcp_state,
    .cwnd_event = nullptr,
    .undo_cwnd = bictcp_undo_cwnd,
    .pkts_acked = bictcp_acked,
    .get_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

}  // namespace

extern "C" {

// The cube root of a 64-bit value: a table guess refined by one
// Newton-Raphson step.
u32 cubic_root(u64 a)
{
    static const u8 v[] = {
        0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
        157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
        200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
        231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
    };
    u32 x, b, shift;
    b = a ? 64 - __builtin_clzll(a) : 0;
    if (b < 7)
        return ((u32)v[(u32)a] + 35) >> 6;
    b = ((b * 84) >> 8) - 1;
    shift = (a >> (b * 3));
    x = ((u32)(((u32)v[shift] + 10) << b)) >> 6;
    x = (2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1)));
    x = ((x * 341) >> 10);
    return x;
}

int cubictcp_register(void)
{
    beta_scale = 8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);
    cube_rtt_scale = (bic_scale * 10);
    cube_factor = 1ull << (10 + 3 * BICTCP_HZ);
    cube_factor = div64_u64(cube_factor, cube_rtt_scale);
    return tcp_register_congestion_control(&cubictcp);
}

}  // extern "C"

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);
module_param(hystart_ack_delta, int, 0644);

namespace {
int __init cubictcp_init(void) { return cubictcp_register(); }
device_initcall(cubictcp_init);
}  // namespace
