// The netfilter core with test hooks: order and verdicts on a family slot
// no stack uses, queueing and reinjection through a test queue handler,
// loggers and their sysctls, socket-option ranges reached through IPv4's
// socket options, and the IPv4 hook points on loopback traffic.
#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netfilter.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <drelm/err.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

namespace {

constexpr u8 PF_TEST = 12;  // a family slot no stack uses

// Shared by the hooks, the destructor and okfn. Each hook call appends one letter to order, so the
// string is the call trace; the longest one expected here is "arrbc", which fits with its
// terminator.
struct {
    char order[16];
    int n;
    // Not touched by reset(): a test sets it after that call, and hook_b counts it back down to 0.
    int repeats_left;
    unsigned int verdict[4];  // by hook letter a..d
    int freed;
    int okfn_calls;
} t;

// The letter picks the verdict slot, so 'b' reads verdict[1]. The slot is read at call time, which
// lets a test change a hook's answer between two calls for the same packet.
unsigned int run(char who, unsigned int)
{
    t.order[t.n++] = who;
    return t.verdict[who - 'a'];
}
unsigned int hook_a(unsigned int h, sk_buff*, const net_device*, const net_device*, int (*)(sk_buff*))
{
    return run('a', h);
}
unsigned int hook_b(unsigned int h, sk_buff*, const net_device*, const net_device*, int (*)(sk_buff*))
{
    // A repeat is traced as 'r' instead of 'b', and the core then calls this same hook again. With
    // repeats_left at 2 the trace is a, r, r, b, c.
    if (t.repeats_left > 0) {
        t.repeats_left--;
        t.order[t.n++] = 'r';
        return NF_REPEAT;
    }
    return run('b', h);
}
unsigned int hook_c(unsigned int h, sk_buff*, const net_device*, const net_device*, int (*)(sk_buff*))
{
    return run('c', h);
}

// Installed as the skb destructor, so it runs when the packet is really freed. okfn frees its
// packet too, which is why accepted packets also show one free.
void count_free(sk_buff*) { t.freed++; }
int okfn(sk_buff* skb)
{
    t.okfn_calls++;
    kfree_skb(skb);
    return 0;
}

sk_buff* packet()
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb->destructor = count_free;
    return skb;
}

// Call before each traversal. Zeroing the whole of order also keeps the trace terminated for the
// string compares, as run() writes no terminator.
void reset(unsigned int a, unsigned int b, unsigned int c)
{
    memset(t.order, 0, sizeof(t.order));
    t.n = 0;
    t.freed = 0;
    t.okfn_calls = 0;
    t.verdict[0] = a;
    t.verdict[1] = b;
    t.verdict[2] = c;
}

// Runs the test family's hook 0 like a stack would.
int traverse(int thresh = NF_THRESH_ALL)
{
    sk_buff* skb = packet();
    int r = nf_hook_slow(PF_TEST, 0, skb, nullptr, nullptr, okfn, thresh);
    // A result of 1 leaves the packet with the caller, who has to continue it; the core has not
    // called okfn. For 0 or a negative result the packet must not be touched here.
    if (r == 1)
        okfn(skb);
    return r;
}

// Listed out of order on purpose: a has the lowest priority value and must run first although it
// is registered second. b and c share priority 0 and must keep their order in this array, giving
// "abc".
nf_hook_reg regs[3] = {
    {.hook = hook_b, .pf = PF_TEST, .hooknum = 0, .priority = 0},
    {.hook = hook_a, .pf = PF_TEST, .hooknum = 0, .priority = -100},
    {.hook = hook_c, .pf = PF_TEST, .hooknum = 0, .priority = 0},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, netfilter, order_and_verdicts)
{
    KASSERT_EQ(nf_register_hooks(regs, 3), 0);
    // result is what nf_hook_slow returns: 1 to continue, 0 when the packet was taken or freed
    // without an error, negative for a drop. A plain NF_DROP gives -EPERM, while NF_DROP_ERR
    // carries its own error. A queue verdict without a handler frees the packet, unless the bypass
    // flag lets it go on to the next hook. Threshold 0 skips a, whose priority is -100.
    struct {
        const char* what;
        unsigned int a, b, c;
        int repeats;
        int thresh;
        int result;
        const char* order;
        int freed, okfn_calls;
    } const cases[] = {
        {"all accept", NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, 0, NF_THRESH_ALL, 1, "abc", 1, 1},
        {"repeat", NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, 2, NF_THRESH_ALL, 1, "arrbc", 1, 1},
        {"stop", NF_ACCEPT, NF_STOP, NF_ACCEPT, 0, NF_THRESH_ALL, 1, "ab", 1, 1},
        {"drop with error", NF_ACCEPT, NF_DROP_ERR(-EINVAL), NF_ACCEPT, 0, NF_THRESH_ALL, -EINVAL, "ab", 1, 0},
        {"plain drop", NF_DROP, NF_ACCEPT, NF_ACCEPT, 0, NF_THRESH_ALL, -EPERM, "a", 1, 0},
        {"stolen", NF_STOLEN, NF_ACCEPT, NF_ACCEPT, 0, NF_THRESH_ALL, 0, "a", 0, 0},
        {"queue, bypass, no handler", NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, NF_ACCEPT, NF_ACCEPT, 0,
         NF_THRESH_ALL, 1, "abc", 1, 1},
        {"queue, no handler", NF_QUEUE_NR(3), NF_ACCEPT, NF_ACCEPT, 0, NF_THRESH_ALL, 0, "a", 1, 0},
        {"threshold 0", NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, 0, 0, 1, "bc", 1, 1},
    };
    for (const auto& c : cases) {
        reset(c.a, c.b, c.c);
        t.repeats_left = c.repeats;
        sk_buff* stolen = nullptr;
        // Matches just the stolen case, since the unhandled queue case also returns 0 but counts
        // one free. No hook here frees a stolen packet, so the test keeps its own pointer to it.
        if (c.result == 0 && c.freed == 0) {
            stolen = packet();
            KEXPECT_EQ(nf_hook_slow(PF_TEST, 0, stolen, nullptr, nullptr, okfn, c.thresh), 0);
        } else {
            KEXPECT_EQ(traverse(c.thresh), c.result);
        }
        if (!KEXPECT_STREQ(t.order, c.order))
            printk(KERN_INFO "nf-kt: case '%s'\n", c.what);
        KEXPECT_EQ(t.freed, c.freed);
        KEXPECT_EQ(t.okfn_calls, c.okfn_calls);
        // Has to follow the count checks: this free runs the destructor and would raise t.freed
        // from the expected 0 to 1.
        if (stolen)
            kfree_skb(stolen);
    }
    nf_unregister_hooks(regs, 3);
    KEXPECT_TRUE(list_empty(&nf_hooks[PF_TEST][0]));
}

namespace {

nf_queued_packet* queued;
unsigned int queued_nr;
// Parks the entry for the test, which gives it back through nf_reinject. Returning 0 tells the
// core that the handler has taken the packet.
int queue_out(nf_queued_packet* entry, unsigned int queuenum)
{
    queued = entry;
    queued_nr = queuenum;
    return 0;
}
const nf_queue_ops test_queue = {.outfn = queue_out};

int reroutes;
int test_reroute(sk_buff*, const nf_queued_packet*)
{
    reroutes++;
    return 0;
}
const nf_family_info test_afinfo = {.family = PF_TEST, .reroute = test_reroute, .route_key_size = 8};

}  // namespace

// A queued packet comes back with a verdict: accept resumes after the
// queueing hook, repeat runs it again, drop frees the packet.
KTEST_STAGE(KTEST_LATE, netfilter, queue_and_reinject)
{
    KASSERT_EQ(nf_register_hooks(regs, 3), 0);
    KASSERT_EQ(nf_register_afinfo(&test_afinfo), 0);
    nf_register_queue_handler(&test_queue);

    // With a now accepting, accept resumes at b and repeat calls a once more, giving "aabc". Stop
    // goes straight to okfn, past b and c, and like drop it causes no reroute.
    struct {
        unsigned int verdict;
        const char* order;
        int freed, okfn_calls, reroutes;
    } const cases[] = {
        {NF_ACCEPT, "abc", 1, 1, 1},
        {NF_REPEAT, "aabc", 1, 1, 1},
        {NF_DROP, "a", 1, 0, 0},
        {NF_STOP, "a", 1, 1, 0},
    };
    for (const auto& c : cases) {
        reset(NF_QUEUE_NR(7), NF_ACCEPT, NF_ACCEPT);
        reroutes = 0;
        queued = nullptr;
        KEXPECT_EQ(traverse(), 0);
        KASSERT_TRUE(queued != nullptr);
        KEXPECT_EQ(queued_nr, 7u);
        KEXPECT_EQ(queued->pf, PF_TEST);
        // The hook queues only once.
        t.verdict[0] = NF_ACCEPT;
        // Ends the test's hold on the entry. With each of these verdicts the packet has been freed
        // by the time this returns, by the drop or by okfn.
        nf_reinject(queued, c.verdict);
        KEXPECT_STREQ(t.order, c.order);
        KEXPECT_EQ(t.freed, c.freed);
        KEXPECT_EQ(t.okfn_calls, c.okfn_calls);
        KEXPECT_EQ(reroutes, c.reroutes);
    }

    // Without the family's support record a queue verdict cannot be kept:
    // the packet is freed.
    nf_unregister_afinfo(&test_afinfo);
    // The queue handler is still registered, so the missing family record alone accounts for the
    // free. queued staying null shows that the handler was not called.
    reset(NF_QUEUE_NR(7), NF_ACCEPT, NF_ACCEPT);
    queued = nullptr;
    KEXPECT_EQ(traverse(), 0);
    KEXPECT_TRUE(queued == nullptr);
    KEXPECT_EQ(t.freed, 1);

    nf_unregister_queue_handler();
    nf_unregister_hooks(regs, 3);
}

namespace {

char logged[128];
int log_calls;
// Copies the text so that it can be checked after the call. Both registered backends use this
// function, so log_calls tells that a message was logged but not by which of them.
void test_logfn(u8, unsigned int, const sk_buff*, const net_device*, const net_device*, const nf_loginfo*,
                const char* prefix)
{
    log_calls++;
    strlcpy(logged, prefix, sizeof(logged));
}
nf_log_backend logger_a = {.logfn = test_logfn, .name = "A"};
nf_log_backend logger_b = {.logfn = test_logfn, .name = "B"};

}  // namespace

// The first logger of a family is bound; others can be chosen; logging
// formats the prefix for the bound one only.
KTEST_STAGE(KTEST_LATE, netfilter, loggers)
{
    // NFPROTO_NUMPROTO is a count, one past the last valid family index, so it must be refused.
    KEXPECT_EQ(nf_log_register(NFPROTO_NUMPROTO, &logger_a), -EINVAL);
    KASSERT_EQ(nf_log_register(NFPROTO_IPV4, &logger_a), 0);
    KASSERT_EQ(nf_log_register(NFPROTO_IPV4, &logger_b), 0);
    log_calls = 0;
    nf_log_packet(NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "drop %d", 7);
    KEXPECT_EQ(log_calls, 1);
    KEXPECT_STREQ(logged, "drop 7");

    // Never registered, so binding it must fail with -ENOENT and leave the family's logger list
    // alone.
    nf_log_backend other = {.logfn = test_logfn, .name = "C"};
    KEXPECT_EQ(nf_log_bind_pf(NFPROTO_IPV4, &other), -ENOENT);
    KEXPECT_EQ(nf_log_bind_pf(NFPROTO_IPV4, &logger_b), 0);
    KEXPECT_EQ(nf_log_unbind_pf(NFPROTO_NUMPROTO), -EINVAL);
    // Unbinding is separate from unregistering: both loggers stay registered, yet the next message
    // reaches neither.
    KEXPECT_EQ(nf_log_unbind_pf(NFPROTO_IPV4), 0);
    log_calls = 0;
    nf_log_packet(NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "none");
    KEXPECT_EQ(log_calls, 0);

    nf_log_unregister(&logger_a);
    nf_log_unregister(&logger_b);
}

namespace {

int set_calls, get_calls, last_opt;
int range_set(sock*, int optval, void*, unsigned int)
{
    set_calls++;
    last_opt = optval;
    return 0;
}
// Writes a length that differs from the caller's 8, so the test can see that the handler's value
// travels back through getsockopt.
int range_get(sock*, int optval, void*, int* len)
{
    get_calls++;
    last_opt = optval;
    *len = 3;
    return 0;
}

}  // namespace

// Ranges of one family may not overlap; IPv4's socket options hand the
// options they do not know to the range that claims them.
KTEST_STAGE(KTEST_LATE, netfilter, sockopt_ranges)
{
    nf_sockopt_range r1 = {.pf = NFPROTO_IPV4, .set_optmin = 64, .set_optmax = 72, .set = range_set,
                           .get_optmin = 64, .get_optmax = 72, .get = range_get};
    // Its get range 90 to 91 is free, but its set range starts at 70, inside r1's 64 to 72. One
    // overlapping direction is enough for -EBUSY.
    nf_sockopt_range r2 = {.pf = NFPROTO_IPV4, .set_optmin = 70, .set_optmax = 80, .set = range_set,
                           .get_optmin = 90, .get_optmax = 91, .get = range_get};
    // Starts at 72, where r1 ends. Registration succeeds because optmax is exclusive: r1 covers 64
    // to 71 and option 72 belongs to r3.
    nf_sockopt_range r3 = {.pf = NFPROTO_IPV4, .set_optmin = 72, .set_optmax = 80, .set = range_set,
                           .get_optmin = 72, .get_optmax = 80, .get = range_get};
    KASSERT_EQ(nf_register_sockopt(&r1), 0);
    KEXPECT_EQ(nf_register_sockopt(&r2), -EBUSY);
    KASSERT_EQ(nf_register_sockopt(&r3), 0);

    socket* s = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, 0, &s), 0);
    int v = 1;
    set_calls = get_calls = 0;
    KEXPECT_EQ(kernel_setsockopt(s, SOL_IP, 75, reinterpret_cast<char*>(&v), sizeof(v)), 0);
    KEXPECT_EQ(set_calls, 1);
    KEXPECT_EQ(last_opt, 75);
    char buf[8];
    int len = sizeof(buf);
    KEXPECT_EQ(kernel_getsockopt(s, SOL_IP, 64, buf, &len), 0);
    KEXPECT_EQ(get_calls, 1);
    KEXPECT_EQ(len, 3);
    // Unclaimed, and the options IPv4 keeps for itself.
    KEXPECT_EQ(kernel_setsockopt(s, SOL_IP, 99, reinterpret_cast<char*>(&v), sizeof(v)), -ENOPROTOOPT);
    nf_unregister_sockopt(&r1);
    nf_unregister_sockopt(&r3);
    // The same option 75 that succeeded above now finds no range, so the unregistration took
    // effect.
    KEXPECT_EQ(kernel_setsockopt(s, SOL_IP, 75, reinterpret_cast<char*>(&v), sizeof(v)), -ENOPROTOOPT);
    sock_release(s);
}

namespace {

atomic_t local_out, local_in, post_routing;
constexpr u32 DROPPED_DEST = 0x7f000009;  // 127.0.0.9, host order

unsigned int count_out(unsigned int, sk_buff* skb, const net_device*, const net_device*, int (*)(sk_buff*))
{
    atomic_inc(&local_out);
    // The header holds the address in network order, so the constant is converted. The count is
    // raised before this test, so a dropped packet still shows in local_out.
    if (ip_hdr(skb)->daddr == htonl(DROPPED_DEST))
        return NF_DROP_ERR(-EINVAL);
    return NF_ACCEPT;
}
unsigned int count_in(unsigned int, sk_buff*, const net_device*, const net_device*, int (*)(sk_buff*))
{
    atomic_inc(&local_in);
    return NF_ACCEPT;
}
unsigned int count_post(unsigned int, sk_buff*, const net_device*, const net_device*, int (*)(sk_buff*))
{
    atomic_inc(&post_routing);
    return NF_ACCEPT;
}

nf_hook_reg ipv4_regs[] = {
    {.hook = count_out, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = 0},
    {.hook = count_in, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN, .priority = 0},
    {.hook = count_post, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = 0},
};

// Takes address and port in host order. The payload is "abc" with its terminator, so a full send
// returns 4.
int send_to(socket* s, u32 daddr, u16 port)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(daddr);
    char data[4] = "abc";
    kvec vec = {data, sizeof(data)};
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    return kernel_sendmsg(s, &msg, &vec, 1, sizeof(data));
}

}  // namespace

// Loopback UDP passes local output, post-routing and local input; a drop
// with an error at local output reaches the sender.
KTEST_STAGE(KTEST_LATE, netfilter, ipv4_hook_points)
{
    // dev_open has to be called with the rtnl lock held.
    rtnl_lock();
    dev_open(init_net.loopback_dev);
    rtnl_unlock();
    socket* rx = nullptr;
    socket* tx = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, 0, &rx), 0);
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, 0, &tx), 0);
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_port = htons(5999);
    me.sin_addr.s_addr = htonl(0x7f000001);
    // The receiver must be bound before sending: a datagram to a closed port can draw an ICMP
    // error, which would pass the same hooks and disturb the counts.
    KASSERT_EQ(kernel_bind(rx, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);

    KASSERT_EQ(nf_register_hooks(ipv4_regs, 3), 0);
    atomic_set(&local_out, 0);
    atomic_set(&local_in, 0);
    atomic_set(&post_routing, 0);
    KEXPECT_EQ(send_to(tx, 0x7f000001, 5999), 4);
    KEXPECT_EQ(atomic_read(&local_out), 1);
    KEXPECT_EQ(atomic_read(&post_routing), 1);
    // Read straight after the send, so this relies on loopback delivery having finished by the
    // time kernel_sendmsg returns.
    KEXPECT_EQ(atomic_read(&local_in), 1);
    KEXPECT_EQ(send_to(tx, DROPPED_DEST, 5999), -EINVAL);
    KEXPECT_EQ(atomic_read(&local_out), 2);
    // Still 1: the packet dropped at local output never got as far as post-routing.
    KEXPECT_EQ(atomic_read(&post_routing), 1);
    nf_unregister_hooks(ipv4_regs, 3);

    KEXPECT_EQ(send_to(tx, 0x7f000001, 5999), 4);
    KEXPECT_EQ(atomic_read(&local_out), 2);
    sock_release(rx);
    sock_release(tx);
}

namespace {

// A UDP packet from 127.0.0.1 to `daddr` with the route to it attached,
// data at the IP header.
sk_buff* routed_packet(u32 daddr)
{
    flowi4 fl4 = {};
    fl4.daddr = htonl(daddr);
    rtable* rt = ip_route_output_key(&init_net, &fl4);
    // A failed lookup comes back as an error pointer, not null; callers of this helper get null
    // instead.
    if (IS_ERR(rt))
        return nullptr;
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    // Headroom in front of the IP header. 32 bytes reserved, 20 of header and 12 of payload use 64
    // of the 128 allocated.
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    iphdr* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + 12));
    memset(iph, 0, sizeof(iphdr) + 12);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(sizeof(iphdr) + 12);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = htonl(0x7f000001);
    iph->daddr = htonl(daddr);
    // Has to come after the other header fields are filled in, as the checksum covers them all.
    ip_send_check(iph);
    // Hands the reference from the route lookup to the skb, so freeing the skb releases the route
    // as well.
    skb_dst_set(skb, &rt->dst);
    return skb;
}

}  // namespace

// IPv4's support record: a packet held at local output is routed again
// only when its header changed, and never at other hooks.
KTEST_STAGE(KTEST_LATE, netfilter, ipv4_reroute_after_queueing)
{
    rtnl_lock();
    dev_open(init_net.loopback_dev);
    rtnl_unlock();
    const nf_family_info* afinfo = nf_afinfo[NFPROTO_IPV4];
    KASSERT_TRUE(afinfo != nullptr);
    KEXPECT_EQ(afinfo->route_key_size, 16);

    struct {
        unsigned int hook;
        u32 new_daddr;  // 0: unchanged
        int result;
    } const cases[] = {
        {NF_INET_LOCAL_OUT, 0, 0},
        {NF_INET_LOCAL_OUT, 0x0a090909, -1},  // changed, and no route to it
        {NF_INET_LOCAL_OUT, 0x7f000002, 0},
        {NF_INET_PRE_ROUTING, 0x0a090909, 0},
    };
    for (const auto& c : cases) {
        sk_buff* skb = routed_packet(0x7f000007);
        KASSERT_TRUE(skb != nullptr);
        // The saved routing key lies directly behind the entry, hence the extra 16 bytes, matching
        // route_key_size checked above.
        alignas(8) u8 storage[sizeof(nf_queued_packet) + 16] = {};
        auto* entry = reinterpret_cast<nf_queued_packet*>(storage);
        // reroute is passed no hook number, so it can learn the hook only from the entry.
        entry->hook = c.hook;
        entry->skb = skb;
        // Must run before the address is changed below; a key saved afterwards would match the new
        // header and the change would go unnoticed.
        afinfo->saveroute(skb, entry);
        dst_entry* before = skb_dst(skb);
        if (c.new_daddr) {
            ip_hdr(skb)->daddr = htonl(c.new_daddr);
            ip_send_check(ip_hdr(skb));
        }
        KEXPECT_EQ(afinfo->reroute(skb, entry), c.result);
        // A successful reroute may replace the route, so the pointer is compared only where no
        // rerouting should happen.
        if (!c.new_daddr || c.hook != NF_INET_LOCAL_OUT)
            KEXPECT_EQ(skb_dst(skb), before);
        kfree_skb(skb);
    }
}

// Checksums for filter code: a device sum is trusted away from the
// receive hooks, and protocol 0 sums the data alone.
KTEST_STAGE(KTEST_LATE, netfilter, ipv4_checksums)
{
    const nf_family_info* afinfo = nf_afinfo[NFPROTO_IPV4];
    KASSERT_TRUE(afinfo != nullptr);
    sk_buff* skb = routed_packet(0x7f000001);
    KASSERT_TRUE(skb != nullptr);
    // 12 bytes of data whose ones'-complement sum is 0xffff: checks as 0.
    u8* data = skb_network_header(skb) + sizeof(iphdr);
    // As 16-bit words this is 0xfffe + 0x0001 = 0xffff, whose complement is 0.
    const u8 valid[12] = {0xff, 0xfe, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(data, valid, sizeof(valid));
    skb->ip_summed = CHECKSUM_NONE;
    KEXPECT_EQ(afinfo->checksum(skb, NF_INET_LOCAL_IN, sizeof(iphdr), 0), 0);
    // Adds 1 to the sum: 0xffff + 1 folds to 0x0001, whose complement 0xfffe is not 0, so the
    // check must fail.
    data[5] = 1;
    // Set again because the check before may have recorded its result in the skb, which would let
    // the altered data pass unread.
    skb->ip_summed = CHECKSUM_NONE;
    KEXPECT_NE(afinfo->checksum(skb, NF_INET_LOCAL_IN, sizeof(iphdr), 0), 0);
    // A device's complete sum is not looked at on the forward hook.
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = 0x1234;
    // The data is still the altered version that failed above, so a 0 here shows that it was not
    // summed.
    KEXPECT_EQ(afinfo->checksum(skb, NF_INET_FORWARD, sizeof(iphdr), IPPROTO_UDP), 0);
    kfree_skb(skb);
}
