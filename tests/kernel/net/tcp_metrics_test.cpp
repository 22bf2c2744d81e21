// The metrics cache's Fast Open fields: what a client stores after a
// handshake and reads before its next SYN, their reset when an entry goes
// stale, and readers that never see half of a writer's change.
#include <drelm/completion.h>
#include <drelm/in.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/tcp_metrics.h>

namespace {

// A TCP sock headed for daddr over a route of the test's own (all metrics
// zero), so that cache entries for it are created.
struct [[nodiscard]] peer_sock {
    socket* so = nullptr;
    sock* sk = nullptr;
    dst_entry dst = {};

    bool open(u32 daddr)
    {
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
            return false;
        sk = so->sk;
        dst_init_metrics(&dst, dst_default_metrics, true);
        inet_sk(sk)->inet_daddr = daddr;
        sk->sk_dst_cache = &dst;
        return true;
    }
    ~peer_sock()
    {
        if (!so)
            return;
        // The route is the test's own: the socket must not release it.
        sk->sk_dst_cache = nullptr;
        sock_release(so);
    }
};

constexpr tcp_fo_cookie make_cookie(int len, u8 fill)
{
    tcp_fo_cookie c = {};
    c.len = (s8)len;
    for (int i = 0; i < len; i++)
        c.val[i] = fill;
    return c;
}

// What tcp_fastopen_cache_get reported; the outputs start at values that
// show whether it wrote them.
struct fo_view {
    u16 mss = 7;
    tcp_fo_cookie cookie = make_cookie(-1, 0);
    int syn_loss = -1;
    unsigned long last_loss = 1;
};

fo_view get(sock* sk)
{
    fo_view v;
    tcp_fastopen_cache_get(sk, &v.mss, &v.cookie, &v.syn_loss, &v.last_loss);
    return v;
}

tcpm_entry* entry_of(u32 daddr)
{
    for (tcpm_entry* tm = tcp_metrics_hash[tcpm_hash(daddr)]; tm; tm = tm->tcpm_next)
        if (tm->tcpm_family == AF_INET && tm->tcpm_addr[0] == daddr)
            return tm;
    return nullptr;
}

}  // namespace

// A round of handshakes as the client records them: the MSS is always
// stored, the cookie only when the SYN-ACK brought one, losses count up
// until a SYN gets through.
KTEST_STAGE(KTEST_LATE, tcp_metrics, fastopen_fields_round_trip)
{
    const u32 daddr = htonl(0x0a4d0001);
    peer_sock p;
    KASSERT_TRUE(p.open(daddr));

    // No entry yet: nothing is reported and nothing is created by reading.
    fo_view none = get(p.sk);
    KEXPECT_EQ(none.mss, 7);
    KEXPECT_EQ(none.cookie.len, -1);
    KEXPECT_EQ(none.syn_loss, -1);
    KEXPECT_EQ(none.last_loss, 1ul);
    rcu_read_lock();
    KEXPECT_EQ(entry_of(daddr), nullptr);
    rcu_read_unlock();

    const struct {
        const char* what;
        u16 mss;
        int cookie_len;
        u8 fill;
        bool lost;
        // Expected view after the store.
        u16 mss_seen;
        int len_seen;
        u8 fill_seen;
        int loss_seen;
    } rounds[] = {
        {"cookie and MSS stored", 1400, 8, 0xa5, false, 1400, 8, 0xa5, 0},
        {"no cookie keeps the old one", 1300, -1, 0, false, 1300, 8, 0xa5, 0},
        {"a cookie request keeps the old one", 1300, 0, 0, true, 1300, 8, 0xa5, 1},
        {"a zero MSS leaves the caller's", 0, -1, 0, true, 7, 8, 0xa5, 2},
        {"a longer cookie replaces it", 1200, 16, 0x3c, true, 1200, 16, 0x3c, 3},
        {"a SYN through clears the losses", 1200, -1, 0, false, 1200, 16, 0x3c, 0},
    };
    for (const auto& r : rounds) {
        tcp_fo_cookie c = make_cookie(r.cookie_len, r.fill);
        unsigned long before = jiffies;
        tcp_fastopen_cache_set(p.sk, r.mss, &c, r.lost);
        unsigned long after = jiffies;
        fo_view v = get(p.sk);
        tcp_fo_cookie want = make_cookie(r.len_seen, r.fill_seen);
        bool ok = KEXPECT_EQ(v.mss, r.mss_seen);
        ok &= KEXPECT_EQ(v.cookie.len, r.len_seen);
        ok &= KEXPECT_MEMEQ(v.cookie.val, want.val, sizeof(want.val));
        ok &= KEXPECT_EQ(v.syn_loss, r.loss_seen);
        if (r.loss_seen)
            ok &= KEXPECT_TRUE(!time_before(v.last_loss, before) && !time_after(v.last_loss, after));
        else
            ok &= KEXPECT_EQ(v.last_loss, 0ul);
        if (!ok)
            printk("  round: %s\n", r.what);
    }

    // The loss count is ten bits wide and wraps.
    tcp_fo_cookie none_cookie = make_cookie(-1, 0);
    for (int i = 0; i < 1023; i++)
        tcp_fastopen_cache_set(p.sk, 1200, &none_cookie, true);
    KEXPECT_EQ(get(p.sk).syn_loss, 1023);
    tcp_fastopen_cache_set(p.sk, 1200, &none_cookie, true);
    KEXPECT_EQ(get(p.sk).syn_loss, 0);
}

// An entry untouched for more than an hour is filled again from the route
// at its next lookup, which forgets the Fast Open state; at an hour or less
// it stays.
KTEST_STAGE(KTEST_LATE, tcp_metrics, stale_entry_forgets_fastopen_state)
{
    const u32 daddr = htonl(0x0a4d0002);
    peer_sock p;
    KASSERT_TRUE(p.open(daddr));
    tcp_fo_cookie c = make_cookie(8, 0x5a);
    tcp_fastopen_cache_set(p.sk, 1400, &c, true);
    rcu_read_lock();
    tcpm_entry* tm = entry_of(daddr);
    rcu_read_unlock();
    KASSERT_NE(tm, nullptr);

    // A minute short of an hour: kept.
    tm->tcpm_stamp = jiffies - (59 * 60 * HZ);
    fo_view v = get(p.sk);
    KEXPECT_EQ(v.mss, 1400);
    KEXPECT_EQ(v.cookie.len, 8);
    KEXPECT_EQ(v.syn_loss, 1);

    tm->tcpm_stamp = jiffies - (60 * 60 * HZ) - 1;
    v = get(p.sk);
    KEXPECT_EQ(v.mss, 7);
    KEXPECT_EQ(v.cookie.len, 0);
    KEXPECT_EQ(v.syn_loss, 0);
    KEXPECT_EQ(v.last_loss, 0ul);
    KEXPECT_TRUE(time_after_eq(tm->tcpm_stamp, jiffies - HZ));
}

namespace {

struct flipper {
    sock* sk;
    volatile bool stop;
    unsigned long rounds;
    completion done;
};

constexpr tcp_fo_cookie cookie_a = make_cookie(8, 0x11);
constexpr tcp_fo_cookie cookie_b = make_cookie(16, 0x22);

int flip_cookies(void* data)
{
    flipper* f = static_cast<flipper*>(data);
    tcp_fo_cookie a = cookie_a, b = cookie_b;
    while (!f->stop) {
        tcp_fastopen_cache_set(f->sk, 1111, &a, false);
        tcp_fastopen_cache_set(f->sk, 2222, &b, false);
        f->rounds++;
    }
    complete(&f->done);
    return 0;
}

// Pins the test's own task to one CPU for a scope.
class [[nodiscard]] pinned {
public:
    explicit pinned(int cpu) : saved_(current->cpus_allowed) { set_cpus_allowed_ptr(current, cpumask_of(cpu)); }
    ~pinned() { set_cpus_allowed_ptr(current, &saved_); }

private:
    cpumask saved_;
};

}  // namespace

// A reader on one CPU while a writer on the other flips the entry between
// two Fast Open states: every read is one state whole, never a mix.
KTEST_STAGE(KTEST_LATE, tcp_metrics, fastopen_reader_sees_whole_states)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    const u32 daddr = htonl(0x0a4d0003);
    peer_sock p;
    KASSERT_TRUE(p.open(daddr));
    tcp_fo_cookie a = cookie_a;
    tcp_fastopen_cache_set(p.sk, 1111, &a, false);

    pinned on_cpu0(0);
    static flipper f;
    f.sk = p.sk;
    f.stop = false;
    f.rounds = 0;
    init_completion(&f.done);
    task_struct* t = kthread_create(flip_cookies, &f, "tfo-flipper");
    KASSERT_FALSE(IS_ERR(t));
    kthread_bind(t, 1);
    wake_up_process(t);
    while (!f.rounds)
        cpu_relax();

    int seen_a = 0, seen_b = 0, torn = 0;
    for (int i = 0; i < 20000; i++) {
        fo_view v = get(p.sk);
        tcp_fo_cookie out = v.cookie;
        if (v.mss == 1111 && !memcmp(&out, &cookie_a, sizeof(out)))
            seen_a++;
        else if (v.mss == 2222 && !memcmp(&out, &cookie_b, sizeof(out)))
            seen_b++;
        else
            torn++;
    }
    f.stop = true;
    wait_for_completion(&f.done);
    KEXPECT_EQ(torn, 0);
    // Both states were met: the reads did overlap the writes.
    KEXPECT_GT(seen_a, 0);
    KEXPECT_GT(seen_b, 0);
}
