// Lock-free lookups in TCP's connection tables against a writer on the
// other CPU: socks hashed, unhashed, freed and made again from the same
// memory with the same or another four-tuple, moved between chains, and
// turned into TIME-WAIT mini-socks.  A lookup must never return a sock of
// another four-tuple, never miss one that stays hashed, and every
// reference it takes must be given back (every sock made is freed).
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/in.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/smp.h>
#include <asm/atomic.h>
#include <asm/processor.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

constexpr u32 ip4(int a, int b, int c, int d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | (u32)d); }

// A four-tuple as a received segment names it: the peer's address and
// port (network order), our address and our port (host order).
struct tuple {
    u32 saddr;
    u16 sport;
    u32 daddr;
    u16 hnum;

    unsigned int hash() const { return inet_ehashfn(daddr, hnum, saddr, sport); }
    unsigned int slot() const { return hash() & tcp_hashinfo.ehash_mask; }
    bool names(const sock* sk) const
    {
        return sk->sk_daddr == saddr && sk->sk_dport == sport && sk->sk_rcv_saddr == daddr && sk->sk_num == hnum;
    }
    // A full sock found under this tuple may have given its port back
    // since (as one that went to TIME-WAIT does).
    bool named(const sock* sk) const
    {
        return sk->sk_daddr == saddr && sk->sk_dport == sport && sk->sk_rcv_saddr == daddr &&
               (sk->sk_num == hnum || (sk->sk_num == 0 && sk->sk_state != TCP_TIME_WAIT));
    }
};

// A tuple whose slot is (or, with want_same false, is not) that of base,
// found by trying peer ports.
tuple tuple_in_slot(tuple base, unsigned int slot, bool want_same)
{
    tuple t = base;
    for (u32 p = 1024; p < 65536; p++) {
        t.sport = htons((u16)p);
        if ((t.slot() == slot) == want_same && t.sport != base.sport)
            return t;
    }
    return base;
}

atomic_t socks_made, socks_freed;

void count_free(sock*) { atomic_inc(&socks_freed); }

// A bare established TCP sock with one reference (the caller's).
sock* make_sock(const tuple& t)
{
    sock* sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &tcp_prot);
    if (!sk)
        return nullptr;
    atomic_inc(&socks_made);
    sk->sk_destruct = count_free;
    inet_csk(sk)->icsk_af_ops = &ipv4_specific;
    sk->sk_state = TCP_ESTABLISHED;
    inet_sk(sk)->inet_daddr = t.saddr;
    inet_sk(sk)->inet_dport = t.sport;
    inet_sk(sk)->inet_rcv_saddr = t.daddr;
    inet_sk(sk)->inet_num = t.hnum;
    inet_sk(sk)->inet_sport = htons(t.hnum);
    atomic_set(&sk->sk_refcnt, 1);
    return sk;
}

void drop(sock* sk, bool minisock)
{
    if (minisock)
        inet_twsk_put(inet_twsk(sk));
    else
        sock_put(sk);
}

sock* lookup(const tuple& t)
{
    local_bh_disable();
    sock* sk = __inet_lookup_established(&init_net, &tcp_hashinfo, t.saddr, t.sport, t.daddr, t.hnum, 0);
    local_bh_enable();
    return sk;
}

// Keeps what the writer just hashed findable for a while: lookups race
// with the writer only while there is something to find.
void linger()
{
    for (int i = 0; i < 300; i++)
        cpu_relax();
}

// The writer's side, run by a thread bound to the CPU the test does not
// run on.
struct writer {
    void (*round)(writer* w, int n);
    int rounds;
    tuple keys[2];
    // Movers and the keys that put them in their home slot and away.
    sock* socks[2];
    tuple home[2], away[2];
    int failures;
    // Mini-socks a reader killed before the writer had scheduled them.
    int killed_in_hand_over;
    bool done;
    completion finished;
};

int writer_thread(void* arg)
{
    auto* w = static_cast<writer*>(arg);
    for (int n = 0; n < w->rounds; n++)
        w->round(w, n);
    WRITE_ONCE(w->done, true);
    complete(&w->finished);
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

bool start_writer(writer* w)
{
    w->done = false;
    w->failures = 0;
    w->killed_in_hand_over = 0;
    init_completion(&w->finished);
    task_struct* t = kthread_create(writer_thread, w, "ktest-ehash-writer");
    if (IS_ERR(t))
        return false;
    kthread_bind(t, 1);
    wake_up_process(t);
    return true;
}

// Round n hashes a new sock under key n & 1, then unhashes and frees it;
// the next round's sock comes from the same memory.
void reuse_round(writer* w, int n)
{
    sock* sk = make_sock(w->keys[n & 1]);
    if (!sk) {
        w->failures++;
        return;
    }
    inet_hash(sk);
    linger();
    inet_unhash(sk);
    sock_put(sk);
}

// Round n hashes a sock under key n & 1 and hands its place to a
// TIME-WAIT mini-sock, which is then killed as a taken-over one is; the
// full sock is freed with its port.  Between the hand-over and the
// schedule a reader on the other CPU may find and kill the mini-sock (as
// a RST or a taking-over connect does): the hand-over's reference keeps
// it alive for the schedule, given back after it as tcp_time_wait does.
void timewait_round(writer* w, int n)
{
    sock* sk = make_sock(w->keys[n & 1]);
    if (!sk) {
        w->failures++;
        return;
    }
    if (inet_csk_get_port(sk, w->keys[n & 1].hnum)) {
        w->failures++;
        sock_put(sk);
        return;
    }
    inet_hash(sk);
    inet_timewait_sock* tw = inet_twsk_alloc(sk, TCP_TIME_WAIT);
    if (tw) {
        local_bh_disable();
        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
        linger();
        if (hlist_unhashed(&tw->tw_node))
            w->killed_in_hand_over++;
        if (atomic_read(&tw->tw_refcnt) < 1)
            w->failures++;
        inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        linger();
        // Killed with the caller's reference, then given back.
        inet_twsk_deschedule(tw, &tcp_death_row);
        inet_twsk_put(tw);
        local_bh_enable();
    } else {
        w->failures++;
        inet_unhash(sk);
    }
    inet_put_port(sk);
    sock_put(sk);
}

// Round n makes a sock of the local address and port of key 0, a
// listener when n is even and a connected sock when n is odd, hashes it,
// unhashes it and frees it: the same memory goes from the listening hash
// to the established one and back.
void listen_round(writer* w, int n)
{
    sock* sk = make_sock(w->keys[0]);
    if (!sk) {
        w->failures++;
        return;
    }
    if (!(n & 1)) {
        sk->sk_state = TCP_LISTEN;
        inet_sk(sk)->inet_daddr = 0;
        inet_sk(sk)->inet_dport = 0;
    }
    inet_hash(sk);
    linger();
    inet_unhash(sk);
    sock_put(sk);
}

// Moves a mover from its home slot to the other one, or back: a lookup
// standing on it follows it to the other chain.
void move_round(writer* w, int n)
{
    int i = n & 1;
    sock* sk = w->socks[i];
    const tuple& to = w->home[i].names(sk) ? w->away[i] : w->home[i];
    inet_unhash(sk);
    inet_sk(sk)->inet_daddr = to.saddr;
    inet_sk(sk)->inet_dport = to.sport;
    inet_hash(sk);
}

struct reader_result {
    unsigned int hits = 0, wrong = 0, misses = 0;
};

// Looks every key of the table up until the writer is done; keys that
// must stay found are the ones of stay_from on.
reader_result read_until_done(writer* w, int nkeys, int stay_from, bool kill_minisocks = false)
{
    reader_result r;
    while (!READ_ONCE(w->done)) {
        cond_resched();
        for (int k = 0; k < nkeys; k++) {
            const tuple& t = w->keys[k];
            sock* sk = lookup(t);
            if (!sk) {
                if (k >= stay_from)
                    r.misses++;
                continue;
            }
            r.hits++;
            if (!t.named(sk))
                r.wrong++;
            if (kill_minisocks && sk->sk_state == TCP_TIME_WAIT) {
                local_bh_disable();
                inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
                local_bh_enable();
            }
            drop(sk, sk->sk_state == TCP_TIME_WAIT);
        }
    }
    wait_for_completion(&w->finished);
    return r;
}

const tuple KEY_A = {ip4(10, 77, 0, 2), htons(40001), ip4(10, 77, 0, 1), 8080};

}  // namespace

// One piece of memory alternately carries a sock of key A and one of key
// B (same local port, another peer port in the same slot): a lookup for A
// that matched the memory before it was reused must not return the B sock.
KTEST_STAGE(KTEST_LATE, tcp_nulls, lookup_never_returns_a_reused_sock)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    pinned on_cpu0(0);
    static writer w;
    w.round = reuse_round;
    w.rounds = 30000;
    w.keys[0] = KEY_A;
    w.keys[1] = tuple_in_slot(KEY_A, KEY_A.slot(), true);
    KASSERT_NE(w.keys[1].sport, KEY_A.sport);
    atomic_set(&socks_made, 0);
    atomic_set(&socks_freed, 0);
    KASSERT_TRUE(start_writer(&w));
    reader_result r = read_until_done(&w, 2, 2);

    KEXPECT_EQ(w.failures, 0);
    KEXPECT_EQ(r.wrong, 0u);
    KEXPECT_GT(r.hits, 0u);
    KEXPECT_EQ(atomic_read(&socks_made), w.rounds);
    KEXPECT_EQ(atomic_read(&socks_freed), w.rounds);
    KEXPECT_TRUE(hlist_nulls_empty(&tcp_hashinfo.ehash[KEY_A.slot()].chain));
}

// The same with TIME-WAIT hand-overs: a lookup finds the full sock or its
// mini-sock, never the mini-sock of the other key, and a mini-sock whose
// count already fell to zero is not returned.
KTEST_STAGE(KTEST_LATE, tcp_nulls, timewait_lookup_never_returns_a_reused_minisock)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    pinned on_cpu0(0);
    static writer w;
    w.round = timewait_round;
    w.rounds = 10000;
    w.keys[0] = KEY_A;
    w.keys[0].hnum = 8081;
    w.keys[1] = tuple_in_slot(w.keys[0], w.keys[0].slot(), true);
    atomic_set(&socks_made, 0);
    atomic_set(&socks_freed, 0);
    int tw_before = tcp_death_row.tw_count;
    KASSERT_TRUE(start_writer(&w));
    reader_result r = read_until_done(&w, 2, 2);

    KEXPECT_EQ(w.failures, 0);
    KEXPECT_EQ(r.wrong, 0u);
    KEXPECT_GT(r.hits, 0u);
    KEXPECT_EQ(atomic_read(&socks_freed), w.rounds);
    KEXPECT_EQ(tcp_death_row.tw_count, tw_before);
    const inet_ehash_bucket* b = &tcp_hashinfo.ehash[w.keys[0].slot()];
    KEXPECT_TRUE(hlist_nulls_empty(&b->chain));
    KEXPECT_TRUE(hlist_nulls_empty(&b->twchain));
}

// The same while the reader kills every mini-sock it finds: one killed
// between the hand-over and the schedule must outlive both, and every
// mini-sock leaves the death row and the tables.
KTEST_STAGE(KTEST_LATE, tcp_nulls, minisock_killed_during_hand_over_outlives_it)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    pinned on_cpu0(0);
    static writer w;
    w.round = timewait_round;
    w.rounds = 10000;
    w.keys[0] = KEY_A;
    w.keys[0].hnum = 8084;
    w.keys[1] = tuple_in_slot(w.keys[0], w.keys[0].slot(), true);
    atomic_set(&socks_made, 0);
    atomic_set(&socks_freed, 0);
    int tw_before = tcp_death_row.tw_count;
    KASSERT_TRUE(start_writer(&w));
    reader_result r = read_until_done(&w, 2, 2, true);

    KEXPECT_EQ(w.failures, 0);
    KEXPECT_EQ(r.wrong, 0u);
    KEXPECT_GT(w.killed_in_hand_over, 0);
    KEXPECT_EQ(atomic_read(&socks_freed), w.rounds);
    KEXPECT_EQ(tcp_death_row.tw_count, tw_before);
    const inet_ehash_bucket* b = &tcp_hashinfo.ehash[w.keys[0].slot()];
    KEXPECT_TRUE(hlist_nulls_empty(&b->chain));
    KEXPECT_TRUE(hlist_nulls_empty(&b->twchain));
}

// Two socks move between the slot of key A and another slot while key A
// stays hashed behind them: a lookup that followed a moving sock into the
// other chain ends on that chain's marker and must start over, not report
// key A missing.
KTEST_STAGE(KTEST_LATE, tcp_nulls, walk_that_ends_on_another_chain_restarts)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    pinned on_cpu0(0);
    static writer w;
    tuple target = KEY_A;
    target.hnum = 8082;
    unsigned int home = target.slot();
    w.home[0] = tuple_in_slot(target, home, true);
    w.home[1] = tuple_in_slot(w.home[0], home, true);
    w.away[0] = tuple_in_slot(target, home, false);
    w.away[1] = tuple_in_slot(w.away[0], w.away[0].slot(), true);
    KASSERT_TRUE(w.home[1].sport != target.sport && w.home[1].slot() == home);
    KASSERT_TRUE(w.away[0].slot() != home && w.away[1].slot() == w.away[0].slot());

    atomic_set(&socks_made, 0);
    atomic_set(&socks_freed, 0);
    sock* t = make_sock(target);
    KASSERT_NE(t, nullptr);
    inet_hash(t);
    // The movers go in after the target, at the head of its chain.
    for (int i = 0; i < 2; i++) {
        w.socks[i] = make_sock(w.home[i]);
        KASSERT_NE(w.socks[i], nullptr);
        inet_hash(w.socks[i]);
    }
    w.round = move_round;
    w.rounds = 20000;
    w.keys[0] = target;
    KASSERT_TRUE(start_writer(&w));
    reader_result r = read_until_done(&w, 1, 0);

    KEXPECT_EQ(r.misses, 0u);
    KEXPECT_EQ(r.wrong, 0u);
    KEXPECT_GT(r.hits, 0u);

    for (sock* sk : {t, w.socks[0], w.socks[1]}) {
        inet_unhash(sk);
        sock_put(sk);
    }
    KEXPECT_EQ(atomic_read(&socks_freed), 3);
    KEXPECT_TRUE(hlist_nulls_empty(&tcp_hashinfo.ehash[home].chain));
}

// A listener's memory freed and made again as a connected sock of the
// same local address and port scores as well as the listener did: the
// listener lookup must not return it, nor any sock but a listener of the
// port.
KTEST_STAGE(KTEST_LATE, tcp_nulls, listener_lookup_never_returns_a_reused_sock)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    pinned on_cpu0(0);
    static writer w;
    w.round = listen_round;
    w.rounds = 30000;
    w.keys[0] = KEY_A;
    w.keys[0].hnum = 8083;
    const tuple& key = w.keys[0];
    atomic_set(&socks_made, 0);
    atomic_set(&socks_freed, 0);
    KASSERT_TRUE(start_writer(&w));

    unsigned int hits = 0, wrong = 0;
    while (!READ_ONCE(w.done)) {
        cond_resched();
        local_bh_disable();
        sock* sk = __inet_lookup_listener(&init_net, &tcp_hashinfo, key.saddr, key.sport, key.daddr, key.hnum, 0);
        local_bh_enable();
        if (!sk)
            continue;
        hits++;
        if (sk->sk_state != TCP_LISTEN || sk->sk_num != key.hnum || sk->sk_rcv_saddr != key.daddr)
            wrong++;
        sock_put(sk);
    }
    wait_for_completion(&w.finished);

    KEXPECT_EQ(w.failures, 0);
    KEXPECT_EQ(wrong, 0u);
    KEXPECT_GT(hits, 0u);
    KEXPECT_EQ(atomic_read(&socks_freed), w.rounds);
    KEXPECT_TRUE(hlist_nulls_empty(&tcp_hashinfo.listening_hash[inet_lhashfn(&init_net, key.hnum)].head));
}
