// Waits and checks shared by connection-oriented stream protocols around
// their send path.  Every wait is entered with the sock owned and gives up
// ownership only across the sleep.
#include <drelm/errno.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/wait.h>
#include <drelm/bug.h>
#include <drelm/poll.h>
#include <net/sock.h>

namespace {

constexpr unsigned int tcpf(int state) { return 1u << state; }
constexpr unsigned int TCPF_CONNECTING = tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV);
constexpr unsigned int TCPF_CONNECTED = tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT);
constexpr unsigned int TCPF_CLOSING_STATES = tcpf(TCP_FIN_WAIT1) | tcpf(TCP_CLOSING) | tcpf(TCP_LAST_ACK);
static_assert(TCPF_CLOSING_STATES == 0xA10);

bool in_states(const sock* sk, unsigned int mask) { return (1u << sk->sk_state) & mask; }

bool connected_or_failed(const sock* sk) { return !sk->sk_err && in_states(sk, TCPF_CONNECTED); }

}  // namespace

void sk_stream_write_space(sock* sk)
{
    socket* sock = sk->sk_socket;
    if (sk_stream_wspace(sk) < sk_stream_min_wspace(sk) || !sock)
        return;

    clear_bit(SOCK_NOSPACE, &sock->flags);
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
    if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
        sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT_BAND);
    rcu_read_unlock();
}

int sk_stream_wait_connect(sock* sk, long* timeo_p)
{
    for (;;) {
        int err = sock_error(sk);
        if (err)
            return err;
        if (!in_states(sk, TCPF_CONNECTING))
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(*timeo_p);

        DEFINE_WAIT(wait);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        sk->sk_write_pending++;
        release_sock(sk);
        if (!connected_or_failed(sk))
            *timeo_p = schedule_timeout(*timeo_p);
        lock_sock(sk);
        bool done = connected_or_failed(sk);
        finish_wait(sk_sleep(sk), &wait);
        sk->sk_write_pending--;
        if (done)
            return 0;
    }
}

int sk_stream_wait_memory(sock* sk, long* timeo_p)
{
    int err = 0;
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    DEFINE_WAIT(wait);

    // Memory is free yet the caller failed: the protocol as a whole is
    // short.  A short random pause keeps such writers from retrying in step.
    if (sk_stream_memory_free(sk))
        current_timeo = vm_wait = (prandom_u32() % (HZ / 5)) + 2;

    for (;;) {
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            err = -EPIPE;
            break;
        }
        if (!*timeo_p) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(*timeo_p);
            break;
        }
        clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        if (sk_stream_memory_free(sk) && !vm_wait)
            break;

        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        sk->sk_write_pending++;
        release_sock(sk);
        if (!(sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) || (sk_stream_memory_free(sk) && !vm_wait)))
            current_timeo = schedule_timeout(current_timeo);
        lock_sock(sk);
        sk->sk_write_pending--;

        if (vm_wait) {
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
                current_timeo = 0;
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
    finish_wait(sk_sleep(sk), &wait);
    return err;
}

void sk_stream_wait_close(sock* sk, long timeout)
{
    if (!timeout)
        return;
    DEFINE_WAIT(wait);
    bool closing;
    do {
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (in_states(sk, TCPF_CLOSING_STATES))
            timeout = schedule_timeout(timeout);
        lock_sock(sk);
        closing = in_states(sk, TCPF_CLOSING_STATES);
    } while (closing && !signal_pending(current) && timeout);
    finish_wait(sk_sleep(sk), &wait);
}

int sk_stream_error(sock* sk, int flags, int err)
{
    if (err == -EPIPE) {
        int pending = sock_error(sk);
        if (pending)
            err = pending;
    }
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return err;
}

void sk_stream_kill_queues(sock* sk)
{
    // The caller owns the sock, so the queues' own locks are not needed.
    __skb_queue_purge(&sk->sk_receive_queue);
    __skb_queue_purge(&sk->sk_error_queue);

    WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
    sk_mem_reclaim(sk);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
}
