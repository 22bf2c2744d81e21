// Routing tables: longest-prefix lookups with backtracking, TOS and route
// types, the balance rules of the trie's nodes, and a random table checked
// against a plain scan of its routes.  The tables here are private (never
// linked into the namespace), so routing of the running system is untouched.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/rtnetlink.h>

namespace {

u32 ip(u32 a, u32 b, u32 c, u32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }

int add(fib_table* tb, u32 dst, int plen, int type, u8 tos = 0, u32 flags = NLM_F_CREATE)
{
    fib_config cfg = {};
    cfg.fc_dst = htonl(dst);
    cfg.fc_dst_len = plen;
    cfg.fc_type = type;
    cfg.fc_tos = tos;
    cfg.fc_table = tb->tb_id;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_nlflags = flags;
    return fib_table_insert(tb, &cfg);
}

int del(fib_table* tb, u32 dst, int plen, u8 tos = 0)
{
    fib_config cfg = {};
    cfg.fc_dst = htonl(dst);
    cfg.fc_dst_len = plen;
    cfg.fc_tos = tos;
    cfg.fc_table = tb->tb_id;
    cfg.fc_scope = RT_SCOPE_NOWHERE;
    return fib_table_delete(tb, &cfg);
}

// The lookup's result and, on a match, the prefix length that matched.
struct found {
    int ret;
    int plen;
};

found lookup(fib_table* tb, u32 dst, u8 tos = 0)
{
    flowi4 fl4 = {};
    fl4.daddr = htonl(dst);
    fl4.flowi4_tos = tos;
    fib_result res = {};
    int ret = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    return {ret, ret <= 0 ? res.prefixlen : -1};
}

trie_stat stats(fib_table* tb)
{
    trie_stat s;
    fib_trie_collect_stats(tb, &s);
    return s;
}

// A throwaway table; every route on it is an error type, which needs no
// device.
struct [[nodiscard]] scratch_table {
    fib_table* tb;
    explicit scratch_table(u32 id) : tb(fib_trie_table(id)) { rtnl_lock(); }
    ~scratch_table()
    {
        rtnl_unlock();
        fib_free_table(tb);
    }
};

KTEST_STAGE(KTEST_LATE, fib_trie, lookups_find_the_longest_prefix)
{
    scratch_table t(1001);
    fib_table* tb = t.tb;
    KASSERT_TRUE(tb != nullptr);
    KEXPECT_EQ(lookup(tb, ip(10, 1, 2, 3)).ret, 1);

    // The first route is a lone leaf: the one-bit node made for it is
    // compressed away.
    KEXPECT_EQ(add(tb, ip(10, 0, 0, 0), 8, RTN_UNREACHABLE), 0);
    trie_stat s = stats(tb);
    KEXPECT_EQ(s.leaves, 1u);
    KEXPECT_EQ(s.tnodes, 0u);
    KEXPECT_EQ(add(tb, ip(10, 0, 0, 1), 8, RTN_UNREACHABLE), -EINVAL);
    KEXPECT_EQ(add(tb, ip(10, 0, 0, 0), 33, RTN_UNREACHABLE), -EINVAL);
    KEXPECT_EQ(add(tb, ip(10, 1, 0, 0), 16, RTN_UNREACHABLE), 0);
    KEXPECT_EQ(add(tb, ip(10, 1, 2, 128), 25, RTN_UNREACHABLE), 0);
    KEXPECT_EQ(add(tb, ip(172, 16, 0, 0), 12, RTN_UNREACHABLE), 0);

    const struct {
        u32 dst;
        int plen;
    } cases[] = {
        {ip(10, 1, 2, 3), 16},      // backtracks out of the /25's node
        {ip(10, 1, 2, 200), 25},
        {ip(10, 2, 3, 4), 8},       // past the /16's node, back to the /8
        {ip(10, 255, 255, 255), 8},
        {ip(10, 1, 255, 255), 16},
        {ip(172, 31, 1, 1), 12},
        {ip(172, 32, 0, 0), -1},
        {ip(11, 0, 0, 1), -1},
        {ip(0, 0, 0, 0), -1},
        {ip(255, 255, 255, 255), -1},
    };
    for (const auto& c : cases) {
        found f = lookup(tb, c.dst);
        KEXPECT_EQ(f.plen, c.plen);
        KEXPECT_EQ(f.ret, c.plen < 0 ? 1 : -EHOSTUNREACH);
    }

    // The route types that end a lookup with an error.
    const struct {
        int type;
        int err;
    } types[] = {
        {RTN_BLACKHOLE, -EINVAL},
        {RTN_UNREACHABLE, -EHOSTUNREACH},
        {RTN_PROHIBIT, -EACCES},
        {RTN_THROW, -EAGAIN},
    };
    for (const auto& c : types) {
        KEXPECT_EQ(add(tb, ip(192, 0, 2, 0), 24, c.type), 0);
        KEXPECT_EQ(lookup(tb, ip(192, 0, 2, 9)).ret, c.err);
        KEXPECT_EQ(del(tb, ip(192, 0, 2, 0), 24), 0);
    }

    // A default route catches everything else.
    KEXPECT_EQ(add(tb, 0, 0, RTN_THROW), 0);
    KEXPECT_EQ(tb->tb_num_default, 1);
    KEXPECT_EQ(lookup(tb, ip(11, 0, 0, 1)).plen, 0);
    KEXPECT_EQ(lookup(tb, ip(10, 2, 3, 4)).plen, 8);

    // Deleting the last route of a leaf removes the leaf; the covering
    // prefix answers again.
    unsigned int leaves = stats(tb).leaves;
    KEXPECT_EQ(del(tb, ip(10, 1, 0, 0), 16), 0);
    KEXPECT_EQ(del(tb, ip(10, 1, 0, 0), 16), -ESRCH);
    KEXPECT_EQ(stats(tb).leaves, leaves - 1);
    KEXPECT_EQ(lookup(tb, ip(10, 1, 2, 3)).plen, 8);
    KEXPECT_EQ(lookup(tb, ip(10, 1, 2, 200)).plen, 25);
    KEXPECT_EQ(del(tb, ip(10, 0, 0, 1), 8), -EINVAL);

    const struct {
        u32 dst;
        int plen;
    } rest[] = {{ip(10, 0, 0, 0), 8}, {ip(10, 1, 2, 128), 25}, {ip(172, 16, 0, 0), 12}, {0, 0}};
    for (const auto& r : rest)
        KEXPECT_EQ(del(tb, r.dst, r.plen), 0);
    s = stats(tb);
    KEXPECT_EQ(s.leaves, 0u);
    KEXPECT_EQ(s.tnodes, 0u);
    KEXPECT_EQ(tb->tb_num_default, 0);
}

KTEST_STAGE(KTEST_LATE, fib_trie, tos_and_duplicates)
{
    scratch_table t(1002);
    fib_table* tb = t.tb;
    KASSERT_TRUE(tb != nullptr);
    u32 net = ip(192, 168, 0, 0);
    KEXPECT_EQ(add(tb, net, 16, RTN_UNREACHABLE), 0);
    KEXPECT_EQ(add(tb, net, 16, RTN_PROHIBIT, 0x10), 0);
    // A flow with TOS 0x10 takes the TOS route; TOS 0 skips it.
    KEXPECT_EQ(lookup(tb, ip(192, 168, 1, 1), 0x10).ret, -EACCES);
    KEXPECT_EQ(lookup(tb, ip(192, 168, 1, 1), 0).ret, -EHOSTUNREACH);
    KEXPECT_EQ(lookup(tb, ip(192, 168, 1, 1), 0x08).ret, -EHOSTUNREACH);

    KEXPECT_EQ(add(tb, net, 16, RTN_UNREACHABLE), -EEXIST);
    KEXPECT_EQ(add(tb, net, 16, RTN_BLACKHOLE, 0, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
    KEXPECT_EQ(add(tb, ip(192, 169, 0, 0), 16, RTN_UNREACHABLE, 0, 0), -ENOENT);
    // Appended behind the existing route: the older one still answers.
    KEXPECT_EQ(add(tb, net, 16, RTN_BLACKHOLE, 0, NLM_F_CREATE | NLM_F_APPEND), 0);
    KEXPECT_EQ(lookup(tb, ip(192, 168, 1, 1)).ret, -EHOSTUNREACH);
    // Replacing changes the first of the run in place.
    KEXPECT_EQ(add(tb, net, 16, RTN_THROW, 0, NLM_F_CREATE | NLM_F_REPLACE), 0);
    KEXPECT_EQ(lookup(tb, ip(192, 168, 1, 1)).ret, -EAGAIN);
    trie_stat s = stats(tb);
    KEXPECT_EQ(s.leaves, 1u);
    KEXPECT_EQ(s.prefixes, 1u);

    KEXPECT_EQ(del(tb, net, 16, 0x10), 0);
    KEXPECT_EQ(del(tb, net, 16), 0);
    KEXPECT_EQ(lookup(tb, ip(192, 168, 1, 1)).ret, -EINVAL);
    KEXPECT_EQ(del(tb, net, 16), 0);
    KEXPECT_EQ(lookup(tb, ip(192, 168, 1, 1)).ret, 1);
    KEXPECT_EQ(stats(tb).leaves, 0u);
}

// Route records on lo: next-hop flags that need a gateway, scopes a type
// forbids, and metrics clamped to what a packet can carry.
KTEST_STAGE(KTEST_LATE, fib_trie, records_check_flags_scopes_and_metrics)
{
    scratch_table t(1003);
    fib_table* tb = t.tb;
    KASSERT_TRUE(tb != nullptr);
    net_device* lo = __dev_get_by_index(&init_net, 1);
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    struct metric {
        nlattr h;
        u32 v;
    };
    metric clamp[] = {{{8, RTAX_MTU}, 70000}, {{8, RTAX_ADVMSS}, 70000}, {{8, RTAX_WINDOW}, 70000}};
    metric bad_type[] = {{{8, RTAX_MAX + 1}, 1}};
    struct {
        const char* what;
        int type, scope;
        u32 flags;
        metric* mx;
        int mx_len;
        int want;
    } cases[] = {
        {"on-link without a gateway", RTN_UNICAST, RT_SCOPE_LINK, RTNH_F_ONLINK, nullptr, 0, -EINVAL},
        {"pervasive without a gateway", RTN_UNICAST, RT_SCOPE_LINK, RTNH_F_PERVASIVE, nullptr, 0, -EINVAL},
        {"local route of universe scope", RTN_LOCAL, RT_SCOPE_UNIVERSE, 0, nullptr, 0, -EINVAL},
        {"metric of an unknown type", RTN_UNICAST, RT_SCOPE_LINK, 0, bad_type, sizeof(bad_type), -EINVAL},
        {"local route of host scope", RTN_LOCAL, RT_SCOPE_HOST, 0, nullptr, 0, 0},
        {"metrics beyond a packet", RTN_UNICAST, RT_SCOPE_LINK, 0, clamp, sizeof(clamp), 0},
    };
    u32 dst = ip(10, 96, 0, 0);
    for (const auto& c : cases) {
        fib_config cfg = {};
        cfg.fc_dst = htonl(dst);
        cfg.fc_dst_len = 16;
        cfg.fc_type = c.type;
        cfg.fc_table = tb->tb_id;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_scope = c.scope;
        cfg.fc_flags = c.flags;
        cfg.fc_oif = lo->ifindex;
        cfg.fc_mx = c.mx ? &c.mx->h : nullptr;
        cfg.fc_mx_len = c.mx_len;
        cfg.fc_nlflags = NLM_F_CREATE;
        int ret = fib_table_insert(tb, &cfg);
        if (ret != c.want)
            printk(KERN_INFO "fib_trie: case failed: %s\n", c.what);
        KEXPECT_EQ(ret, c.want);
        if (ret == 0) {
            flowi4 fl4 = {};
            fl4.daddr = htonl(dst + 1);
            fib_result res = {};
            KEXPECT_EQ(fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF), 0);
            KEXPECT_EQ((int)res.type, c.type);
            if (c.mx) {
                KEXPECT_EQ(res.fi->fib_metrics[RTAX_MTU - 1], 65520u);
                KEXPECT_EQ(res.fi->fib_metrics[RTAX_ADVMSS - 1], 65495u);
                KEXPECT_EQ(res.fi->fib_metrics[RTAX_WINDOW - 1], 70000u);
            }
            KEXPECT_EQ(del(tb, dst, 16), 0);
        }
    }
    KEXPECT_EQ(stats(tb).leaves, 0u);
}

// Three default routes of equal priority through on-link gateways on
// eth0 whose neighbours are failed, incomplete and reachable: selection
// moves to the reachable one and remembers its position.
KTEST_STAGE(KTEST_LATE, fib_trie, default_selection_prefers_a_live_gateway)
{
    scratch_table t(1004);
    fib_table* tb = t.tb;
    KASSERT_TRUE(tb != nullptr);
    net_device* eth = __dev_get_by_name(&init_net, "eth0");
    KASSERT_TRUE(eth != nullptr);
    if (!(eth->flags & IFLAG_UP))
        dev_open(eth);
    const u8 states[] = {NUD_FAILED, NUD_INCOMPLETE, NUD_REACHABLE};
    neighbour* neigh[3] = {};
    for (int i = 0; i < 3; i++) {
        fib_config cfg = {};
        cfg.fc_type = RTN_UNICAST;
        cfg.fc_table = tb->tb_id;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_scope = RT_SCOPE_UNIVERSE;
        cfg.fc_gw = htonl(ip(10, 95, 0, 1 + i));
        cfg.fc_flags = RTNH_F_ONLINK;
        cfg.fc_oif = eth->ifindex;
        cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
        KEXPECT_EQ(fib_table_insert(tb, &cfg), 0);
        neigh[i] = __neigh_create(&arp_tbl, &cfg.fc_gw, eth, true);
        KASSERT_TRUE(!IS_ERR(neigh[i]));
        write_lock_bh(&neigh[i]->lock);
        neigh[i]->nud_state = states[i];
        write_unlock_bh(&neigh[i]->lock);
    }
    flowi4 fl4 = {};
    fl4.daddr = htonl(ip(1, 2, 3, 4));
    fib_result res = {};
    KEXPECT_EQ(fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF), 0);
    KEXPECT_EQ(res.fi->fib_nh[0].nh_gw, htonl(ip(10, 95, 0, 1)));
    fib_select_default(&res);
    KEXPECT_EQ(res.fi->fib_nh[0].nh_gw, htonl(ip(10, 95, 0, 3)));
    KEXPECT_EQ(tb->tb_default, 2);
    for (neighbour* n : neigh) {
        neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
    }
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(del(tb, 0, 0), 0);
    KEXPECT_EQ(stats(tb).leaves, 0u);
}

// Sixteen host routes whose keys differ in 4 bits at position `at`.
void add_sixteen(fib_table* tb, unsigned int at, int i_from = 0)
{
    for (int i = i_from; i < 16; i++)
        add(tb, u32(i) << (28 - at), 32, RTN_UNREACHABLE);
}

KTEST_STAGE(KTEST_LATE, fib_trie, nodes_inflate_and_halve_at_their_thresholds)
{
    {
        // As the root: 16 leaves fill a 4-bit node, which survives down to
        // 3 of them (300 >= 240) and halves at 2 (200 < 240).
        scratch_table t(1003);
        fib_table* tb = t.tb;
        add_sixteen(tb, 0);
        trie_stat s = stats(tb);
        KEXPECT_EQ(s.leaves, 16u);
        KEXPECT_EQ(s.tnodes, 1u);
        KEXPECT_EQ(s.nodesizes[4], 1u);
        KEXPECT_EQ(s.maxdepth, 1u);
        for (int i = 15; i >= 3; i--)
            KEXPECT_EQ(del(tb, u32(i) << 28, 32), 0);
        KEXPECT_EQ(stats(tb).nodesizes[4], 1u);
        KEXPECT_EQ(del(tb, u32(2) << 28, 32), 0);
        s = stats(tb);
        KEXPECT_EQ(s.nodesizes[4], 0u);
        KEXPECT_EQ(s.leaves, 2u);
        for (int i = 0; i < 2; i++)
            KEXPECT_EQ(lookup(tb, u32(i) << 28).plen, 32);
        del(tb, 0, 32);
        del(tb, u32(1) << 28, 32);
    }
    {
        // Below a root: the thresholds are 50 and 25, so the 4-bit node
        // keeps 4 children (400 >= 400) and halves at 3.
        scratch_table t(1004);
        fib_table* tb = t.tb;
        add(tb, ip(128, 0, 0, 0), 32, RTN_UNREACHABLE);
        add_sixteen(tb, 4);
        trie_stat s = stats(tb);
        KEXPECT_EQ(s.leaves, 17u);
        KEXPECT_EQ(s.nodesizes[4], 1u);
        for (int i = 15; i >= 4; i--)
            KEXPECT_EQ(del(tb, u32(i) << 24, 32), 0);
        KEXPECT_EQ(stats(tb).nodesizes[4], 1u);
        KEXPECT_EQ(del(tb, u32(3) << 24, 32), 0);
        KEXPECT_EQ(stats(tb).nodesizes[4], 0u);
        for (int i = 0; i < 3; i++)
            KEXPECT_EQ(lookup(tb, u32(i) << 24).plen, 32);
        KEXPECT_EQ(lookup(tb, u32(3) << 24).plen, -1);
        for (int i = 0; i < 3; i++)
            del(tb, u32(i) << 24, 32);
        del(tb, ip(128, 0, 0, 0), 32);
        KEXPECT_EQ(stats(tb).leaves, 0u);
    }
    {
        // Eight leaves that differ in their top 3 bits end in one 3-bit
        // node; with leaves only it has no full child and grows no more.
        scratch_table t(1005);
        fib_table* tb = t.tb;
        for (u32 i = 0; i < 8; i++)
            add(tb, i << 29, 32, RTN_UNREACHABLE);
        trie_stat s = stats(tb);
        KEXPECT_EQ(s.nodesizes[3], 1u);
        KEXPECT_EQ(s.tnodes, 1u);
        for (u32 i = 0; i < 8; i++)
            del(tb, i << 29, 32);
    }
}

// A small fixed generator, so a failure repeats.
struct lcg {
    u32 state;
    u32 next()
    {
        state = state * 1103515245u + 12345u;
        return state;
    }
};

struct ref_route {
    u32 key;
    int plen;
    bool live;
};

// The longest live prefix covering dst, by a plain scan.
int reference_match(const ref_route* routes, int n, u32 dst)
{
    int best = -1;
    for (int i = 0; i < n; i++) {
        const ref_route& r = routes[i];
        u32 mask = r.plen ? ~0u << (32 - r.plen) : 0;
        if (r.live && (dst & mask) == r.key && r.plen > best)
            best = r.plen;
    }
    return best;
}

KTEST_STAGE(KTEST_LATE, fib_trie, random_table_matches_a_plain_scan)
{
    constexpr int N = 600;
    auto* routes = static_cast<ref_route*>(kcalloc(N, sizeof(ref_route), GFP_KERNEL));
    KASSERT_TRUE(routes != nullptr);
    scratch_table t(1006);
    fib_table* tb = t.tb;
    lcg rnd = {0x5eed};
    int n = 0, prefixes = 0;
    while (n < N) {
        // Clustered keys make deep nodes and shared leaves.
        u32 key = (rnd.next() & 0x0F0F3FFF) | 0x0A000000;
        int plen = 8 + rnd.next() % 25;
        key &= plen ? ~0u << (32 - plen) : 0;
        int err = add(tb, key, plen, RTN_UNREACHABLE);
        if (err == -EEXIST)
            continue;
        KASSERT_EQ(err, 0);
        routes[n++] = {key, plen, true};
        prefixes++;
    }
    KEXPECT_EQ(stats(tb).prefixes, unsigned(prefixes));

    auto check_all = [&](int rounds) {
        int bad = 0;
        for (int i = 0; i < rounds; i++) {
            // Half the probes near a route's own key, half anywhere nearby.
            u32 dst = i & 1 ? routes[rnd.next() % N].key | (rnd.next() & 0xFF)
                            : (rnd.next() & 0x0F0F3FFF) | 0x0A000000;
            if (lookup(tb, dst).plen != reference_match(routes, N, dst))
                bad++;
        }
        return bad;
    };
    KEXPECT_EQ(check_all(3000), 0);

    // Delete two thirds, in a scattered order; the trie shrinks back.
    for (int i = 0; i < N; i++) {
        if (i % 3 == 0)
            continue;
        KEXPECT_EQ(del(tb, routes[i].key, routes[i].plen), 0);
        routes[i].live = false;
        prefixes--;
    }
    KEXPECT_EQ(stats(tb).prefixes, unsigned(prefixes));
    KEXPECT_EQ(check_all(3000), 0);

    for (int i = 0; i < N; i += 3)
        KEXPECT_EQ(del(tb, routes[i].key, routes[i].plen), 0);
    trie_stat s = stats(tb);
    KEXPECT_EQ(s.leaves, 0u);
    KEXPECT_EQ(s.tnodes, 0u);
    kfree(routes);
}

}  // namespace
