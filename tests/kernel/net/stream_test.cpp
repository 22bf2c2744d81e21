// The waits of stream protocols around their send path, run on a real
// kernel socket whose state the cases set, and the queues a listener keeps
// of its connection requests.
#include <drelm/completion.h>
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/percpu_counter.h>
#include <drelm/printk.h>
#include <drelm/signal.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/vmalloc.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

struct [[nodiscard]] stream_fixture {
    socket* so = nullptr;
    struct sock* sk = nullptr;

    bool open()
    {
        if (sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) < 0)
            return false;
        sk = so->sk;
        lock_sock(sk);
        return true;
    }
    ~stream_fixture()
    {
        if (!sk)
            return;
        sk->sk_state = TCP_CLOSE;
        sk->sk_err = 0;
        sk->sk_shutdown = 0;
        sk->sk_wmem_queued = 0;
        release_sock(sk);
        sock_release(so);
    }
};

// The signal cases need a thread that takes signals; the ktest thread is
// handed the result through a completion.
struct kthread_case {
    void (*fn)(ktest_ctx* t);
    ktest_ctx* t;
    completion done;
};

int kthread_case_fn(void* data)
{
    auto* c = static_cast<kthread_case*>(data);
    c->fn(c->t);
    complete(&c->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

void run_in_kthread(ktest_ctx* t, void (*fn)(ktest_ctx* t))
{
    kthread_case c{fn, t, {}};
    init_completion(&c.done);
    task_struct* task = kthread_run(kthread_case_fn, &c, "ktest-stream");
    if (IS_ERR(task)) {
        ktest_fail(t, __FILE__, __LINE__, "kthread_run: %ld", PTR_ERR(task));
        return;
    }
    wait_for_completion(&c.done);
    kthread_stop(task);
}

int take_signal()
{
    sigset_t none;
    sigemptyset(&none);
    siginfo info;
    spin_lock_irq(&current->sig_handlers->siglock);
    int sig = dequeue_signal(current, &none, &info);
    spin_unlock_irq(&current->sig_handlers->siglock);
    return sig;
}

// A timer that plays the peer: it changes the sock's state or frees send
// space the way the receive path would, and wakes the waiter.
struct peer_event {
    timer_list timer;
    sock* sk;
    int new_state;
    int new_queued;
    int new_err;
};

void peer_event_fire(unsigned long data)
{
    auto* e = reinterpret_cast<peer_event*>(data);
    if (e->new_state >= 0) {
        e->sk->sk_err = e->new_err;
        e->sk->sk_state = e->new_state;
        wake_up_interruptible(sk_sleep(e->sk));
    }
    if (e->new_queued >= 0) {
        e->sk->sk_wmem_queued = e->new_queued;
        sk_stream_write_space(e->sk);
    }
}

void arm(peer_event* e, sock* sk, unsigned long delay, int new_state, int new_queued, int new_err = 0)
{
    e->new_err = new_err;
    e->sk = sk;
    e->new_state = new_state;
    e->new_queued = new_queued;
    setup_timer(&e->timer, peer_event_fire, reinterpret_cast<unsigned long>(e));
    mod_timer(&e->timer, jiffies + delay);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, stream, wait_connect)
{
    stream_fixture f;
    KASSERT_TRUE(f.open());
    sock* sk = f.sk;

    const struct {
        const char* what;
        int state, err;
        long timeo;
        int expect;
    } cases[] = {
        {"closed", TCP_CLOSE, 0, 100, -EPIPE},
        {"already established", TCP_ESTABLISHED, 0, 100, -EPIPE},
        {"pending error before state", TCP_CLOSE, ECONNREFUSED, 100, -ECONNREFUSED},
        {"SYN sent, no time", TCP_SYN_SENT, 0, 0, -EAGAIN},
        {"SYN received, no time", TCP_SYN_RECV, 0, 0, -EAGAIN},
        {"SYN sent, time runs out", TCP_SYN_SENT, 0, 3, -EAGAIN},
    };
    for (const auto& c : cases) {
        sk->sk_state = c.state;
        sk->sk_err = c.err;
        long timeo = c.timeo;
        int got = sk_stream_wait_connect(sk, &timeo);
        if (!KEXPECT_EQ(got, c.expect))
            printk("  case: %s\n", c.what);
        KEXPECT_EQ(sk->sk_err, 0);
        KEXPECT_EQ(sk->sk_write_pending, 0);
        KEXPECT_TRUE(sock_owned_by_user(sk));
    }

    // The handshake completes while the caller sleeps; the time left is
    // written back.
    peer_event e;
    sk->sk_state = TCP_SYN_SENT;
    arm(&e, sk, 5, TCP_ESTABLISHED, -1);
    long timeo = 1000;
    KEXPECT_EQ(sk_stream_wait_connect(sk, &timeo), 0);
    KEXPECT_GT(timeo, 900);
    KEXPECT_LT(timeo, 1000);

    // A refusal arriving during the wait ends it with the refusal.
    sk->sk_state = TCP_SYN_SENT;
    arm(&e, sk, 5, TCP_CLOSE, -1, ECONNREFUSED);
    timeo = 1000;
    KEXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -ECONNREFUSED);
    KEXPECT_EQ(sk->sk_err, 0);
    del_timer_sync(&e.timer);
}

KTEST_STAGE(KTEST_LATE, stream, wait_memory)
{
    stream_fixture f;
    KASSERT_TRUE(f.open());
    sock* sk = f.sk;
    socket* so = f.so;
    sk->sk_sndbuf = 4000;
    sk->sk_state = TCP_ESTABLISHED;

    // A non-blocking sender with a full buffer: -EAGAIN and the
    // async-nospace flag left set for the poll and signal paths.
    sk->sk_wmem_queued = 4000;
    clear_bit(SOCK_ASYNC_NOSPACE, &so->flags);
    long timeo = 0;
    KEXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
    KEXPECT_TRUE(test_bit(SOCK_ASYNC_NOSPACE, &so->flags));

    const struct {
        const char* what;
        int err, shutdown;
    } broken[] = {
        {"pending error", ECONNRESET, 0},
        {"send side shut", 0, SEND_SHUTDOWN},
        {"both shut", 0, SHUTDOWN_MASK},
    };
    for (const auto& c : broken) {
        sk->sk_err = c.err;
        sk->sk_shutdown = c.shutdown;
        timeo = 100;
        if (!KEXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE))
            printk("  case: %s\n", c.what);
        // The error stays for the caller to report.
        KEXPECT_EQ(sk->sk_err, c.err);
    }
    sk->sk_err = 0;
    sk->sk_shutdown = 0;

    // A full buffer that stays full: the time runs out.
    timeo = 4;
    KEXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
    KEXPECT_EQ(timeo, 0);
    KEXPECT_EQ(sk->sk_write_pending, 0);
    KEXPECT_TRUE(test_bit(SOCK_NOSPACE, &so->flags));

    // Acknowledged data frees the buffer during the wait; the write-space
    // callback wakes the writer and clears the nospace flag.
    peer_event e;
    arm(&e, sk, 10, -1, 1000);
    timeo = 1000;
    unsigned long start = jiffies;
    KEXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
    KEXPECT_LT(jiffies - start, 500ul);
    KEXPECT_FALSE(test_bit(SOCK_NOSPACE, &so->flags));
    KEXPECT_LT(timeo, 1000);
    del_timer_sync(&e.timer);

    // Room in the buffer yet the caller failed: the protocol is short of
    // memory.  The short random pause is charged to the caller's time.
    sk->sk_wmem_queued = 0;
    for (int i = 0; i < 3; i++) {
        timeo = 1000;
        KEXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
        KEXPECT_LE(timeo, 1000 - 2);
        KEXPECT_GE(timeo, 1000 - 201 - 1);
    }
    // With an endless time-out the pause leaves it endless.
    timeo = MAX_SCHEDULE_TIMEOUT;
    KEXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
    KEXPECT_EQ(timeo, MAX_SCHEDULE_TIMEOUT);
}

KTEST_STAGE(KTEST_LATE, stream, write_space_and_close)
{
    stream_fixture f;
    KASSERT_TRUE(f.open());
    sock* sk = f.sk;
    socket* so = f.so;

    // Writers are told of space only once it reaches half of what is queued.
    const struct {
        int sndbuf, queued;
        bool cleared;
    } cases[] = {
        {1000, 600, true},   // 400 free, 300 needed
        {1000, 666, true},   // 334 free, 333 needed
        {1000, 700, false},  // 300 free, 350 needed
        {1000, 1000, false},
        {1000, 0, true},
    };
    for (const auto& c : cases) {
        sk->sk_sndbuf = c.sndbuf;
        sk->sk_wmem_queued = c.queued;
        set_bit(SOCK_NOSPACE, &so->flags);
        sk_stream_write_space(sk);
        KEXPECT_EQ(!test_bit(SOCK_NOSPACE, &so->flags), c.cleared);
    }
    sk->sk_wmem_queued = 0;

    // Closing waits: none with no time-out, none once the state is not a
    // closing one, and until the peer's last acknowledgement otherwise.
    sk->sk_state = TCP_FIN_WAIT1;
    unsigned long start = jiffies;
    sk_stream_wait_close(sk, 0);
    KEXPECT_EQ(jiffies, start);
    sk->sk_state = TCP_ESTABLISHED;
    sk_stream_wait_close(sk, 1000);
    KEXPECT_LT(jiffies - start, 5ul);

    peer_event e;
    sk->sk_state = TCP_LAST_ACK;
    arm(&e, sk, 10, TCP_CLOSE, -1);
    start = jiffies;
    sk_stream_wait_close(sk, 1000);
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
    KEXPECT_LT(jiffies - start, 500ul);
    del_timer_sync(&e.timer);

    sk->sk_state = TCP_CLOSING;
    start = jiffies;
    sk_stream_wait_close(sk, 5);
    KEXPECT_GE(jiffies - start, 5ul);
}

KTEST_STAGE(KTEST_LATE, stream, errors_and_signals)
{
    run_in_kthread(__ktest, [](ktest_ctx* __ktest) {
        allow_signal(SIGPIPE);
        allow_signal(SIGUSR1);
        stream_fixture f;
        KASSERT_TRUE(f.open());
        sock* sk = f.sk;

        const struct {
            const char* what;
            int pending, flags, err;
            int expect, signal;
        } cases[] = {
            {"broken pipe", 0, 0, -EPIPE, -EPIPE, SIGPIPE},
            {"broken pipe, no signal wanted", 0, MSG_NOSIGNAL, -EPIPE, -EPIPE, 0},
            {"pending reset replaces it", ECONNRESET, 0, -EPIPE, -ECONNRESET, 0},
            {"pending broken pipe", EPIPE, 0, -EPIPE, -EPIPE, SIGPIPE},
            {"other errors pass", ECONNRESET, 0, -EAGAIN, -EAGAIN, 0},
        };
        for (const auto& c : cases) {
            sk->sk_err = c.pending;
            int got = sk_stream_error(sk, c.flags, c.err);
            bool ok = KEXPECT_EQ(got, c.expect);
            ok &= KEXPECT_EQ(take_signal(), c.signal);
            if (!ok)
                printk("  case: %s\n", c.what);
        }
        sk->sk_err = 0;

        // A signal ends a wait: a restart for an endless time-out, an
        // interruption otherwise.
        sk->sk_state = TCP_SYN_SENT;
        for (long timeo : (const long[]){MAX_SCHEDULE_TIMEOUT, 100L}) {
            send_sig(SIGUSR1, current, 1);
            long t = timeo;
            KEXPECT_EQ(sk_stream_wait_connect(sk, &t), timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR);
            sk->sk_wmem_queued = sk->sk_sndbuf;
            t = timeo;
            KEXPECT_EQ(sk_stream_wait_memory(sk, &t), timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR);
            sk->sk_wmem_queued = 0;
            KEXPECT_EQ(take_signal(), SIGUSR1);
        }
    });
}

KTEST_STAGE(KTEST_LATE, stream, kill_queues)
{
    stream_fixture f;
    KASSERT_TRUE(f.open());
    sock* sk = f.sk;
    KASSERT_TRUE(sk_has_account(sk));

    for (int i = 0; i < 3; i++)
        __skb_queue_tail(&sk->sk_receive_queue, alloc_skb(100, GFP_KERNEL));
    __skb_queue_tail(&sk->sk_error_queue, alloc_skb(100, GFP_KERNEL));
    long before = atomic_long_read(sk->sk_prot->memory_allocated);
    KASSERT_TRUE(__sk_mem_schedule(sk, 6000, SK_MEM_SEND));
    KEXPECT_EQ(sk->sk_forward_alloc, 8192);

    sk_stream_kill_queues(sk);
    KEXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    KEXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    KEXPECT_EQ(sk->sk_forward_alloc, 0);
    KEXPECT_EQ(atomic_long_read(sk->sk_prot->memory_allocated), before);
}

namespace {

int destructor_calls;
void count_destructor(request_sock*) { destructor_calls++; }

request_sock_ops test_rsk_ops = {
    .family = PF_INET,
    .obj_size = sizeof(tcp_request_sock),
    .destructor = count_destructor,
};

proto test_stream_proto = {
    .slab_flags = 0,
    .rsk_prot = &test_rsk_ops,
    .name = "KTESTSTREAM",
};

struct [[nodiscard]] listener_fixture {
    tcp_sock* lsk = nullptr;
    fastopen_queue fq{};

    bool open()
    {
        lsk = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        if (!lsk)
            return false;
        sock* sk = &lsk->inet_conn.icsk_inet.sk;
        atomic_set(&sk->sk_refcnt, 1);
        sk->sk_state = TCP_LISTEN;
        spin_lock_init(&fq.lock);
        inet_csk(sk)->icsk_accept_queue.fastopenq = &fq;
        return true;
    }
    sock* sk() { return &lsk->inet_conn.icsk_inet.sk; }
    ~listener_fixture() { kfree(lsk); }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, reqsk, table_sizing)
{
    const struct {
        unsigned int backlog;
        int max_syn_backlog;
        u32 entries;
        u8 qlen_log;
        bool virt;
    } cases[] = {
        {0, 256, 16, 4, false},
        {5, 256, 16, 4, false},
        {8, 256, 16, 4, false},
        {16, 256, 32, 5, false},
        {1000, 1024, 1024, 10, true},  // 4120 bytes
        {1000, 256, 512, 9, false},     // 2072 bytes
        {10000, 256, 512, 9, false},
        {10000, 2048, 4096, 12, true},
        // A negative backlog is a huge unsigned one: capped, not overflowed.
        {0xffffffffu, 256, 512, 9, false},
    };
    int saved = sysctl_max_syn_backlog;
    for (const auto& c : cases) {
        sysctl_max_syn_backlog = c.max_syn_backlog;
        request_sock_queue q;
        memset(&q, 0xa5, sizeof(q));
        KASSERT_EQ(reqsk_queue_alloc(&q, c.backlog), 0);
        listen_sock* lopt = q.listen_opt;
        KEXPECT_EQ(lopt->nr_table_entries, c.entries);
        KEXPECT_EQ(lopt->max_qlen_log, c.qlen_log);
        KEXPECT_EQ(is_vmalloc_addr(lopt), c.virt);
        KEXPECT_EQ(q.rskq_accept_head, nullptr);
        KEXPECT_EQ(lopt->qlen, 0);
        bool zeroed = true;
        for (u32 i = 0; i < lopt->nr_table_entries; i++)
            zeroed &= lopt->syn_table[i] == nullptr;
        KEXPECT_TRUE(zeroed);
        reqsk_queue_destroy(&q);
        KEXPECT_EQ(q.listen_opt, nullptr);
    }
    sysctl_max_syn_backlog = saved;
}

KTEST_STAGE(KTEST_LATE, reqsk, queues_and_destroy)
{
    test_stream_proto.obj_size = sizeof(tcp_sock);
    KASSERT_EQ(proto_register(&test_stream_proto, 1), 0);
    KEXPECT_STREQ(test_rsk_ops.slab_name, "request_sock_KTESTSTREAM");
    KASSERT_NE(test_rsk_ops.slab, nullptr);

    request_sock_queue q{};
    KASSERT_EQ(reqsk_queue_alloc(&q, 16), 0);
    KEXPECT_FALSE(reqsk_queue_is_full(&q));

    // Three half-open requests, two in one chain.
    request_sock* reqs[3];
    const u32 hashes[] = {3, 7, 3};
    for (int i = 0; i < 3; i++) {
        reqs[i] = reqsk_alloc(&test_rsk_ops);
        KASSERT_NE(reqs[i], nullptr);
        reqsk_queue_hash_req(&q, hashes[i], reqs[i], 3 * HZ);
        reqsk_queue_added(&q);
    }
    KEXPECT_EQ(reqsk_queue_len(&q), 3);
    KEXPECT_EQ(q.listen_opt->qlen_young, 3);

    // One completes: unlinked from its chain and moved to the accept
    // queue, which hands connections out in arrival order.
    request_sock** prev = &q.listen_opt->syn_table[3];
    KEXPECT_EQ(*prev, reqs[2]);
    reqsk_queue_unlink(&q, reqs[2], prev);
    reqsk_queue_removed(&q, reqs[2]);
    KEXPECT_EQ(q.listen_opt->syn_table[3], reqs[0]);

    sock parent{};
    sock child1{}, child2{};
    request_sock* extra = reqsk_alloc(&test_rsk_ops);
    KASSERT_NE(extra, nullptr);
    reqsk_queue_add(&q, reqs[2], &parent, &child1);
    reqsk_queue_add(&q, extra, &parent, &child2);
    KEXPECT_EQ(parent.sk_ack_backlog, 2);
    KEXPECT_EQ(reqsk_queue_remove(&q), reqs[2]);
    KEXPECT_EQ(reqsk_queue_remove(&q), extra);
    KEXPECT_TRUE(reqsk_queue_empty(&q));
    KEXPECT_EQ(q.rskq_accept_tail, nullptr);

    // Stopping to listen frees every request still in the table.
    destructor_calls = 0;
    reqsk_queue_destroy(&q);
    KEXPECT_EQ(destructor_calls, 2);
    KEXPECT_EQ(q.listen_opt, nullptr);
    reqsk_free(reqs[2]);
    reqsk_free(extra);

    // With nothing counted the chains are not looked at.
    KASSERT_EQ(reqsk_queue_alloc(&q, 16), 0);
    request_sock* stray = reqsk_alloc(&test_rsk_ops);
    KASSERT_NE(stray, nullptr);
    q.listen_opt->syn_table[1] = stray;
    destructor_calls = 0;
    reqsk_queue_destroy(&q);
    KEXPECT_EQ(destructor_calls, 0);
    __reqsk_free(stray);

    proto_unregister(&test_stream_proto);
    KEXPECT_EQ(test_rsk_ops.slab, nullptr);
    KEXPECT_EQ(test_rsk_ops.slab_name, nullptr);
}

KTEST_STAGE(KTEST_LATE, reqsk, fastopen_remove)
{
    test_stream_proto.obj_size = sizeof(tcp_sock);
    KASSERT_EQ(proto_register(&test_stream_proto, 1), 0);
    listener_fixture l;
    KASSERT_TRUE(l.open());
    tcp_sock child{};

    const struct {
        const char* what;
        bool accepted, reset;
        int listener_state;
        bool kept, freed;
    } cases[] = {
        {"child not yet accepted", false, true, TCP_LISTEN, false, false},
        {"accepted, no reset", true, false, TCP_LISTEN, false, true},
        {"accepted, reset while listening", true, true, TCP_LISTEN, true, false},
        {"accepted, reset after listen ended", true, true, TCP_CLOSE, false, true},
    };
    for (const auto& c : cases) {
        request_sock* req = reqsk_alloc(&test_rsk_ops);
        KASSERT_NE(req, nullptr);
        req->sk = c.accepted ? nullptr : &child.inet_conn.icsk_inet.sk;
        tcp_rsk(req)->listener = l.sk();
        sock_hold(l.sk());
        child.fastopen_rsk = req;
        l.sk()->sk_state = c.listener_state;
        l.fq = fastopen_queue{};
        spin_lock_init(&l.fq.lock);
        l.fq.qlen = 1;
        destructor_calls = 0;

        unsigned long now = jiffies;
        reqsk_fastopen_remove(&child.inet_conn.icsk_inet.sk, req, c.reset);
        bool ok = KEXPECT_EQ(child.fastopen_rsk, nullptr);
        ok &= KEXPECT_EQ(atomic_read(&l.sk()->sk_refcnt), 1);
        ok &= KEXPECT_EQ(l.fq.qlen, c.kept ? 1 : 0);
        ok &= KEXPECT_EQ(l.fq.rskq_rst_head, c.kept ? req : nullptr);
        ok &= KEXPECT_EQ(destructor_calls, c.freed ? 1 : 0);
        if (c.kept) {
            ok &= KEXPECT_GE(req->expires - now, 60000ul);
            ok &= KEXPECT_LE(req->expires - now, 60002ul);
        }
        if (!ok)
            printk("  case: %s\n", c.what);
        if (!c.freed)
            __reqsk_free(req);
    }
    // A request its listener let go of already (listen stopped): only the
    // child's pointer goes.
    request_sock* req = reqsk_alloc(&test_rsk_ops);
    KASSERT_NE(req, nullptr);
    req->sk = nullptr;
    tcp_rsk(req)->listener = nullptr;
    child.fastopen_rsk = req;
    destructor_calls = 0;
    reqsk_fastopen_remove(&child.inet_conn.icsk_inet.sk, req, false);
    KEXPECT_EQ(child.fastopen_rsk, nullptr);
    KEXPECT_EQ(destructor_calls, 0);
    __reqsk_free(req);
    proto_unregister(&test_stream_proto);
}

namespace {

percpu_counter clone_sockets_allocated;

proto test_clone_proto = {
    .sockets_allocated = &clone_sockets_allocated,
    .obj_size = sizeof(sock),
    .name = "KTESTCLONE",
};

}  // namespace

// A listener's child is counted among the protocol's socks, since the
// protocol counts every sock down when it is destroyed; it comes back
// spin-locked with two references and without the port-binding lock.
KTEST_STAGE(KTEST_LATE, sock, clone_counts_the_child)
{
    percpu_counter_init(&clone_sockets_allocated, 0);
    KASSERT_EQ(proto_register(&test_clone_proto, 1), 0);
    sock* parent = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &test_clone_proto);
    KASSERT_NE(parent, nullptr);
    sock_init_data(nullptr, parent);
    parent->sk_sndbuf = 12345;
    parent->sk_userlocks = SOCK_SNDBUF_LOCK | SOCK_BINDPORT_LOCK;
    percpu_counter_inc(&clone_sockets_allocated);

    sock* child = sk_clone_lock(parent, GFP_KERNEL);
    KASSERT_NE(child, nullptr);
    KEXPECT_EQ(percpu_counter_sum(&clone_sockets_allocated), 2);
    KEXPECT_EQ(atomic_read(&child->sk_refcnt), 2);
    KEXPECT_TRUE(spin_is_locked(&child->sk_lock.slock));
    KEXPECT_EQ(child->sk_sndbuf, 12345);
    KEXPECT_EQ(child->sk_userlocks, SOCK_SNDBUF_LOCK);
    KEXPECT_EQ(child->sk_dst_cache, nullptr);
    bh_unlock_sock(child);

    percpu_counter_dec(&clone_sockets_allocated);
    sk_free(child);
    percpu_counter_dec(&clone_sockets_allocated);
    sk_free(parent);
    KEXPECT_EQ(percpu_counter_sum(&clone_sockets_allocated), 0);
    proto_unregister(&test_clone_proto);
}
