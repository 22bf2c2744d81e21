// The congestion-control registry, how a sock gets and changes its
// algorithm, the shared slow-start and additive-increase steps, and Reno.
#include <net/tcp.h>
#include <drelm/errno.h>
#include <drelm/capability.h>
#include <drelm/kmod.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <drelm/slab.h>
#include <drelm/init.h>
#include <drelm/sprintf.h>

extern "C" {
// Zero or a negative value turns off the slow-start cap, because tcp_slow_start tests for a value
// above 0 before using it.
int sysctl_tcp_max_ssthresh = 0;
}

namespace {

DEFINE_SPINLOCK(tcp_cong_list_lock);
// List order carries meaning: the first entry is the default. Writers hold tcp_cong_list_lock;
// readers may walk under RCU alone.
LIST_HEAD(tcp_cong_list);

// Callers must hold tcp_cong_list_lock or be in an RCU read section while they search and use the
// result.
tcp_congestion_ops* tcp_ca_find(const char* name)
{
    for (tcp_congestion_ops* e : list_entries(&tcp_cong_list, &tcp_congestion_ops::list))
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

}  // namespace

extern "C" {

int tcp_register_congestion_control(tcp_congestion_ops* ca)
{
    // These two hooks are mandatory; optional ones such as init and release are tested for null
    // before each call here.
    if (!ca->ssthresh || !ca->cong_avoid) {
        printk(KERN_ERR "TCP: %s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    spin_lock_guard g(&tcp_cong_list_lock);
    // Lookup and insertion share one lock hold, so two callers cannot both add the same name.
    if (tcp_ca_find(ca->name)) {
        printk(KERN_NOTICE "TCP: %s already registered\n", ca->name);
        return -EEXIST;
    }
    // Adding at the tail leaves an existing default at the head.
    list_add_tail_rcu(&ca->list, &tcp_cong_list);
    printk(KERN_INFO "TCP: %s registered\n", ca->name);
    return 0;
}

void tcp_unregister_congestion_control(tcp_congestion_ops* ca)
{
    spin_lock_guard g(&tcp_cong_list_lock);
    list_del_rcu(&ca->list);
}

void tcp_init_congestion_control(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    // The address of tcp_init_congestion_ops marks a sock with no algorithm chosen yet. Such a
    // sock takes the list head; with an empty list it keeps the placeholder, whose Reno hooks
    // still work.
    if (icsk->icsk_ca_ops == &tcp_init_congestion_ops) {
        rcu_read_lock();
        for (tcp_congestion_ops* ca : list_entries(&tcp_cong_list, &tcp_congestion_ops::list)) {
            icsk->icsk_ca_ops = ca;
            break;
        }
        rcu_read_unlock();
    }
    if (icsk->icsk_ca_ops->init)
        icsk->icsk_ca_ops->init(sk);
}

void tcp_cleanup_congestion_control(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
}

int tcp_set_default_congestion_control(const char* name)
{
    tcp_congestion_ops* ca;
    int ret = -ENOENT;
    spin_lock(&tcp_cong_list_lock);
    ca = tcp_ca_find(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        // request_module can sleep, so the spinlock is dropped around it. The list may change
        // meanwhile, hence the second lookup.
        spin_unlock(&tcp_cong_list_lock);
        request_module("tcp_%s", name);
        spin_lock(&tcp_cong_list_lock);
        ca = tcp_ca_find(name);
    }
    if (ca) {
        // The default must be usable without CAP_NET_ADMIN, so it is also marked as allowed.
        ca->flags |= TCP_CONG_NON_RESTRICTED;
        list_move(&ca->list, &tcp_cong_list);
        ret = 0;
    }
    spin_unlock(&tcp_cong_list_lock);
    return ret;
}

void tcp_get_default_congestion_control(char* name)
{
    rcu_read_guard rcu;
    name[0] = 0;
    for (tcp_congestion_ops* ca : list_entries(&tcp_cong_list, &tcp_congestion_ops::list)) {
        strlcpy(name, ca->name, TCP_CA_NAME_MAX);
        break;
    }
}

void tcp_get_available_congestion_control(char* buf, size_t maxlen)
{
    size_t offs = 0;
    buf[0] = 0;
    rcu_read_guard rcu;
    for (tcp_congestion_ops* ca : list_entries(&tcp_cong_list, &tcp_congestion_ops::list)) {
        // snprintf returns the length it wanted to write, so offs can pass maxlen, and this test
        // keeps maxlen - offs from wrapping. With maxlen 8, "cubic" gives 5, then " reno" is cut
        // short but brings offs to 10, and the loop stops.
        if (offs >= maxlen)
            break;
        offs += snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
    }
}

void tcp_get_allowed_congestion_control(char* buf, size_t maxlen)
{
    size_t offs = 0;
    *buf = '\0';
    rcu_read_guard rcu;
    for (tcp_congestion_ops* ca : list_entries(&tcp_cong_list, &tcp_congestion_ops::list)) {
        if (!(ca->flags & TCP_CONG_NON_RESTRICTED))
            continue;
        if (offs >= maxlen)
            break;
        offs += snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
    }
}

int tcp_set_allowed_congestion_control(char* val)
{
    // strsep overwrites separators, so the checking pass consumes a copy and leaves val intact for
    // the second pass. The allocation may sleep and therefore comes before the spinlock.
    char* saved_clone = kstrdup(val, GFP_USER);
    if (!saved_clone)
        return -ENOMEM;
    int ret = 0;
    spin_lock(&tcp_cong_list_lock);
    {
        char* clone = saved_clone;
        char* name;
        // All names are checked before any flag changes, so an unknown name leaves the allowed set
        // as it was. An empty token ends the loop, as two adjacent spaces would produce.
        while ((name = strsep(&clone, " ")) && *name) {
            if (!tcp_ca_find(name)) {
                ret = -ENOENT;
                goto out;
            }
        }
    }
    // The new list replaces the old one; an empty val leaves nothing allowed.
    for (tcp_congestion_ops* ca : list_entries(&tcp_cong_list, &tcp_congestion_ops::list))
        ca->flags &= ~TCP_CONG_NON_RESTRICTED;
    {
        char* name;
        while ((name = strsep(&val, " ")) && *name) {
            tcp_congestion_ops* ca = tcp_ca_find(name);
            // The lock has been held since the first pass, so each name should still be found.
            WARN_ON(!ca);
            if (ca)
                ca->flags |= TCP_CONG_NON_RESTRICTED;
        }
    }
out:
    spin_unlock(&tcp_cong_list_lock);
    kfree(saved_clone);
    return ret;
}

int tcp_set_congestion_control(sock* sk, const char* name)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_congestion_ops* ca;
    int err = 0;
    rcu_read_lock();
    ca = tcp_ca_find(name);
    // Choosing the current algorithm again returns 0 without a permission check and without
    // resetting its state.
    if (ca == icsk->icsk_ca_ops)
        goto out;
    if (!ca && capable(CAP_NET_ADMIN)) {
        rcu_read_unlock();
        request_module("tcp_%s", name);
        rcu_read_lock();
        ca = tcp_ca_find(name);
    }
    if (!ca) {
        err = -ENOENT;
    } else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) || capable(CAP_NET_ADMIN))) {
        err = -EPERM;
    } else {
        // Release must run before the pointer changes, so that the old algorithm cleans up its own
        // state.
        tcp_cleanup_congestion_control(sk);
        icsk->icsk_ca_ops = ca;
        // A closed sock only gets the pointer; tcp_init_congestion_control calls the init hook
        // later.
        if (sk->sk_state != TCP_CLOSE && icsk->icsk_ca_ops->init)
            icsk->icsk_ca_ops->init(sk);
    }
out:
    rcu_read_unlock();
    return err;
}

// True when the window, not the application, limits sending.
bool tcp_is_cwnd_limited(const sock* sk, u32 in_flight)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (in_flight >= tp->snd_cwnd)
        return true;
    // The test above guarantees in_flight is below snd_cwnd, so this unsigned subtraction cannot
    // wrap.
    u32 left = tp->snd_cwnd - in_flight;
    return left <= tcp_max_tso_deferred_mss(tp);
}

void tcp_slow_start(tcp_sock* tp)
{
    int cnt;
    unsigned int delta = 0;
    u32 snd_cwnd = tp->snd_cwnd;
    if (unlikely(!snd_cwnd)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_ERR "TCP: snd_cwnd is nul, please report this bug.\n");
        }
        // With a zero divisor the loop below would never end.
        snd_cwnd = 1U;
    }
    // Above the cap, growth slows: with a cap of 100 and a window of 200, each call adds 50
    // credits, so four calls gain one segment. Otherwise a window of 10 adds 10 credits and
    // becomes 11 at once.
    if (sysctl_tcp_max_ssthresh > 0 && tp->snd_cwnd > (u32)sysctl_tcp_max_ssthresh)
        cnt = sysctl_tcp_max_ssthresh >> 1;
    else
        cnt = snd_cwnd;
    tp->snd_cwnd_cnt += cnt;
    while (tp->snd_cwnd_cnt >= snd_cwnd) {
        tp->snd_cwnd_cnt -= snd_cwnd;
        delta++;
    }
    tp->snd_cwnd = min(snd_cwnd + delta, tp->snd_cwnd_clamp);
}

// Adds one segment after w counted calls. With w at 10 and the counter at 0, ten calls raise it to
// 10 and the eleventh grows the window. At the clamp the counter still resets.
void tcp_cong_avoid_ai(tcp_sock* tp, u32 w)
{
    if (tp->snd_cwnd_cnt >= w) {
        if (tp->snd_cwnd < tp->snd_cwnd_clamp)
            tp->snd_cwnd++;
        tp->snd_cwnd_cnt = 0;
    } else {
        tp->snd_cwnd_cnt++;
    }
}

void tcp_reno_cong_avoid(sock* sk, u32, u32 in_flight)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk, in_flight))
        return;
    // A window equal to ssthresh still counts as slow start.
    if (tp->snd_cwnd <= tp->snd_ssthresh)
        tcp_slow_start(tp);
    else
        tcp_cong_avoid_ai(tp, tp->snd_cwnd);
}

u32 tcp_reno_ssthresh(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    // Halves the window with a floor of two segments: 10 gives 5, 3 gives 2.
    return max(tp->snd_cwnd >> 1U, 2U);
}

u32 tcp_reno_min_cwnd(const sock* sk) { return tcp_sk(sk)->snd_ssthresh / 2; }

tcp_congestion_ops tcp_reno = {
    .list = {},
    .flags = TCP_CONG_NON_RESTRICTED,
    .init = nullptr,
    .release = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .min_cwnd = tcp_reno_min_cwnd,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = nullptr,
    .cwnd_event = nullptr,
    .undo_cwnd = nullptr,
    .pkts_acked = nullptr,
    .get_info = nullptr,
    .name = "reno",
    .owner = nullptr,
};

// Matches Reno's hooks but has no allowed flag; tcp_init_congestion_control recognises it by
// address, not by name.
tcp_congestion_ops tcp_init_congestion_ops = {
    .list = {},
    .flags = 0,
    .init = nullptr,
    .release = nullptr,
    .ssthresh = tcp_reno_ssthresh,
    .min_cwnd = tcp_reno_min_cwnd,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = nullptr,
    .cwnd_event = nullptr,
    .undo_cwnd = nullptr,
    .pkts_acked = nullptr,
    .get_info = nullptr,
    .name = "",
    .owner = nullptr,
};

}  // extern "C"

namespace {

int __init tcp_congestion_default(void) { return tcp_set_default_congestion_control("cubic"); }
// Late initcalls run after the earlier levels, so algorithms registered there are already listed.
// If cubic cannot be found, the list order stays unchanged.
late_initcall(tcp_congestion_default);

}  // namespace
