// The IPsec policy and state databases: insertion order and replacement,
// lookups by selector, index and flow, walks, table growth, lifetimes,
// acquire states, SPI allocation, the registries and the key-manager calls.
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <net/xfrm.h>

namespace {

// Packs four octets into a big-endian word: ip(10, 0, 0, 2) builds 0x0a000002 and htonl puts it in
// network order, so results go into address fields without further conversion. The u32 casts
// matter for octets such as 192, which shifted left by 24 would overflow a signed int.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d); }

// Builds an IPv4 policy without inserting it. Addresses must already be in network order, as ip()
// returns them. The two prefix lengths decide where an insert puts it: 32 and 32 goes to the hash,
// while a shorter one can send it to the inexact list.
xfrm_policy* make_policy(u32 daddr, u8 plen_d, u32 saddr, u8 plen_s, u32 priority, u8 action = XFRM_POLICY_ALLOW)
{
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.daddr.a4 = daddr;
    p->selector.saddr.a4 = saddr;
    p->selector.prefixlen_d = plen_d;
    p->selector.prefixlen_s = plen_s;
    p->priority = priority;
    p->action = action;
    return p;
}

// Ports are given in host order and converted here, but addresses are copied as they are and must
// come from ip(). The default protocol is UDP, which matters to policies whose selector names one.
flowi flow(u32 daddr, u32 saddr, u8 proto = IPPROTO_UDP, u16 sport = 0, u16 dport = 0)
{
    flowi fl = {};
    fl.u4.daddr = daddr;
    fl.u4.saddr = saddr;
    fl.u4.flowi4_proto = proto;
    fl.u4.fl4_sport = htons(sport);
    fl.u4.fl4_dport = htons(dport);
    return fl;
}

// Lookup by flow, returning the found policy's priority (or -1).
long found_priority(const flowi& fl, int dir)
{
    // A hit comes back with a reference held, so it has to be put before returning.
    xfrm_policy* p = xfrm_policy_lookup_bytype(&init_net, XFRM_POLICY_TYPE_MAIN, &fl, AF_INET, dir);
    if (!p)
        return -1;
    // Read the priority before the put, since the put may drop the last reference and free the
    // policy.
    long prio = p->priority;
    xfrm_pol_put(p);
    return prio;
}

// Gives a test empty databases to start from, because all tests share init_net and init_xfrm. The
// results are ignored on purpose: flushing an empty database reports -ESRCH. State destruction is
// deferred to a work item, so waiting for it keeps leftovers of one test from running into the
// next.
void flush_all()
{
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_SUB, false);
    xfrm_state_flush(&init_net, 0, false);
    flush_work(&init_xfrm.state_gc_work);
}

// A key manager with counters beside it. The manager is the first member, so a pointer to it can
// be cast back to the whole object. Assigning {} resets the counters and also wipes the callbacks,
// so do that only while the manager is unregistered.
struct counting_km {
    xfrm_mgr km = {};
    int acquires = 0, soft = 0, hard = 0, state_hard = 0;
    int accept = -EINVAL;
    static counting_km* self(xfrm_mgr* k) { return reinterpret_cast<counting_km*>(k); }
};
// These are globals because the callbacks are plain functions or captureless lambdas, which reach
// the counters by name.
counting_km km1, km2;

KTEST_STAGE(KTEST_LATE, xfrm_policy, insert_replace_and_exclusive)
{
    flush_all();
    xfrm_policy* a = make_policy(ip(10, 0, 0, 2), 32, ip(10, 0, 0, 1), 32, 5);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, a, 1), 0);
    // The insert assigns the index, so it can't be read earlier.
    u32 index = a->index;
    // The low three bits of an index hold the direction, and XFRM_POLICY_OUT is 1.
    KEXPECT_EQ(index & 7, 1u);

    xfrm_policy* b = make_policy(ip(10, 0, 0, 2), 32, ip(10, 0, 0, 1), 32, 5);
    // The last argument asks for an exclusive insert. The refusal leaves b unlinked and unchanged,
    // so the same object can be inserted again below.
    KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, b, 1), -EEXIST);
    KEXPECT_EQ(init_xfrm.policy_count[XFRM_POLICY_OUT], 1u);

    // Without exclusive the new one takes the old one's place and index.
    KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, b, 0), 0);
    KEXPECT_EQ(b->index, index);
    // The replaced policy is unlinked and marked dead, which is why the count stays at 1 instead
    // of going to 2.
    KEXPECT_TRUE(a->walk.dead);
    KEXPECT_EQ(init_xfrm.policy_count[XFRM_POLICY_OUT], 1u);
    xfrm_pol_put(a);

    // Starts at a value the lookup would not report, so the check for 0 proves that the call wrote
    // it.
    int err = 1;
    xfrm_policy* got = xfrm_policy_byid(&init_net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, index, 0, &err);
    KEXPECT_EQ(got, b);
    KEXPECT_EQ(err, 0);
    if (got)
        xfrm_pol_put(got);
    // The direction is part of the key: an index that exists for output isn't found for input.
    got = xfrm_policy_byid(&init_net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, index, 0, &err);
    KEXPECT_EQ(got, nullptr);
    KEXPECT_EQ(err, -ENOENT);

    // Delete by selector, then deleting again finds it unlinked.
    got = xfrm_policy_bysel_ctx(&init_net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, &b->selector, nullptr, 1,
                                &err);
    // The delete flag removes the policy and still returns it, so b can be compared here.
    KEXPECT_EQ(got, b);
    // Deleting by pointer tells an unlinked policy from a linked one, so a second removal is an
    // error and not a double unlink.
    KEXPECT_EQ(xfrm_policy_delete(b, XFRM_POLICY_OUT), -ENOENT);
    xfrm_pol_put(b);
    // -ESRCH means there was nothing to flush, which confirms that b was the last policy.
    KEXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
}

KTEST_STAGE(KTEST_LATE, xfrm_policy, priority_order_and_inexact_list)
{
    flush_all();
    // Host pair in the hash; a /24 on the inexact list.
    xfrm_policy* exact1 = make_policy(ip(10, 1, 0, 2), 32, ip(10, 1, 0, 1), 32, 50);
    xfrm_policy* exact2 = make_policy(ip(10, 1, 0, 2), 32, ip(10, 1, 0, 1), 32, 50);
    // The protocol makes this selector differ from that of exact1, so the exclusive insert accepts
    // both. The UDP flow below still matches both, because exact1 leaves the protocol open.
    exact2->selector.proto = IPPROTO_UDP;
    xfrm_policy* wide = make_policy(ip(10, 1, 0, 0), 24, ip(10, 1, 0, 1), 32, 40);
    // Zero prefix lengths on both sides match any IPv4 flow, so only the priority can keep this
    // policy from being chosen.
    xfrm_policy* never = make_policy(0, 0, 0, 0, 0xffffffff);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, exact1, 1), 0);
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, exact2, 1), 0);
    // Both policies so far have /32 on both sides, so neither may land on the inexact list.
    KEXPECT_TRUE(hlist_empty(&init_xfrm.policy_inexact[XFRM_POLICY_OUT]));

    // Equal priority: the older one is found first.
    flowi fl = flow(ip(10, 1, 0, 2), ip(10, 1, 0, 1));
    xfrm_policy* p = xfrm_policy_lookup_bytype(&init_net, XFRM_POLICY_TYPE_MAIN, &fl, AF_INET, XFRM_POLICY_OUT);
    KEXPECT_EQ(p, exact1);
    if (p)
        xfrm_pol_put(p);

    // A smaller priority value on the inexact list wins over the hash.
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, wide, 1), 0);
    KEXPECT_FALSE(hlist_empty(&init_xfrm.policy_inexact[XFRM_POLICY_OUT]));
    // The flow matches 50 in the hash and 40 on the list, so the lookup has to compare both places
    // and not stop at the first hit.
    KEXPECT_EQ(found_priority(fl, XFRM_POLICY_OUT), 40);
    KEXPECT_EQ(found_priority(flow(ip(10, 1, 0, 9), ip(10, 1, 0, 1)), XFRM_POLICY_OUT), 40);
    KEXPECT_EQ(found_priority(flow(ip(10, 2, 0, 9), ip(10, 1, 0, 1)), XFRM_POLICY_OUT), -1);

    // Priority 4294967295 on the inexact list is never chosen.
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, never, 1), 0);
    // This flow fits the match-all policy alone, so -1 shows that a matching selector isn't enough
    // at that priority.
    KEXPECT_EQ(found_priority(flow(ip(192, 168, 1, 1), ip(192, 168, 1, 2)), XFRM_POLICY_OUT), -1);
    // Directions are searched separately: the flow that found 40 for output finds nothing for
    // input.
    KEXPECT_EQ(found_priority(fl, XFRM_POLICY_IN), -1);

    xfrmk_spdinfo si;
    xfrm_spd_getinfo(&init_net, &si);
    KEXPECT_EQ(si.outcnt, 4u);
    KEXPECT_EQ(si.incnt, 0u);
    KEXPECT_EQ(si.spdhmcnt, 1048576u);
    KEXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), 0);
    xfrm_spd_getinfo(&init_net, &si);
    KEXPECT_EQ(si.outcnt, 0u);
}

KTEST_STAGE(KTEST_LATE, xfrm_policy, selector_match_by_protocol)
{
    xfrm_selector sel = {};
    sel.family = AF_INET;
    sel.proto = IPPROTO_ICMP;
    // For ICMP the selector's source port stands for the type and the destination port for the
    // code, so this asks for type 8, code 0.
    sel.sport = htons(8);
    sel.sport_mask = 0xffff;
    sel.dport = htons(0);
    // With a full mask the zero above is a value to compare. With a zero mask it would accept any
    // code.
    sel.dport_mask = 0xffff;
    flowi fl = flow(ip(1, 2, 3, 4), ip(5, 6, 7, 8), IPPROTO_ICMP);
    fl.u4.fl4_icmp_type = 8;
    fl.u4.fl4_icmp_code = 0;
    KEXPECT_TRUE(xfrm_selector_match(&sel, &fl, AF_INET));
    fl.u4.fl4_icmp_type = 0;
    KEXPECT_FALSE(xfrm_selector_match(&sel, &fl, AF_INET));
    KEXPECT_FALSE(xfrm_selector_match(&sel, &fl, 99));

    xfrm_selector net = {};
    net.family = AF_INET;
    net.daddr.a4 = ip(10, 0, 0, 0);
    net.prefixlen_d = 8;
    net.proto = IPPROTO_TCP;
    net.dport = htons(80);
    net.dport_mask = 0xffff;
    struct {
        u32 daddr;
        u8 proto;
        u16 dport;
        bool match;
    } cases[] = {
        {ip(10, 9, 9, 9), IPPROTO_TCP, 80, true},
        {ip(11, 0, 0, 1), IPPROTO_TCP, 80, false},
        {ip(10, 0, 0, 1), IPPROTO_UDP, 80, false},
        {ip(10, 0, 0, 1), IPPROTO_TCP, 81, false},
    };
    for (auto& c : cases) {
        flowi f = flow(c.daddr, ip(1, 1, 1, 1), c.proto, 1234, c.dport);
        KEXPECT_EQ(xfrm_selector_match(&net, &f, AF_INET), c.match);
    }
}

// Walk callback that refuses the third policy once. The data is an array of two: seen[0] counts
// accepted policies, and seen[1] records that the refusal has happened.
int walk_fail_third(xfrm_policy*, int, int count, void* data)
{
    auto* seen = static_cast<int*>(data);
    // The count is zero-based, so 2 is the third policy. The refused one isn't added to seen[0],
    // and the flag lets a resumed walk get past it when it is offered again.
    if (count == 2 && seen[1] == 0) {
        seen[1] = 1;
        return -ENOBUFS;
    }
    seen[0]++;
    return 0;
}

KTEST_STAGE(KTEST_LATE, xfrm_policy, walk_resumes_and_index_generator)
{
    flush_all();
    struct xfrm_policy_walk walk;
    int seen[2] = {};
    xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
    // An empty database is reported as -ENOENT without running the callback, so seen is still all
    // zero when the real walk starts.
    KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_fail_third, seen), -ENOENT);
    xfrm_policy_walk_done(&walk);
    xfrm_policy_walk_init(&walk, 7);
    KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_fail_third, seen), -EINVAL);

    xfrm_policy* p[4];
    for (int i = 0; i < 4; i++) {
        p[i] = make_policy(ip(10, 3, 0, i + 1), 32, ip(10, 3, 1, 1), 32, 1);
        KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p[i], 1), 0);
    }
    // One generator serves all directions, in steps of 8.
    KEXPECT_EQ(p[1]->index, p[0]->index + 8);
    // Adding 8 leaves the low three bits alone: 1, 9, 17 and 25 all give 1, so the direction
    // survives every step.
    KEXPECT_EQ(p[3]->index & 7, 1u);

    xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_MAIN);
    // Counts 0 and 1 are accepted and 2 is refused. The callback's error comes back unchanged and
    // the walk keeps its place.
    KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_fail_third, seen), -ENOBUFS);
    KEXPECT_EQ(seen[0], 2);
    // Resumes with the refused policy, not after it: the third and fourth are accepted now, so 2
    // becomes 4. Starting over would give 6, and skipping would give 3.
    KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_fail_third, seen), 0);
    KEXPECT_EQ(seen[0], 4);
    // A finished walk stays finished.
    KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_fail_third, seen), 0);
    KEXPECT_EQ(seen[0], 4);
    xfrm_policy_walk_done(&walk);
    flush_all();
}

KTEST_STAGE(KTEST_LATE, xfrm_policy, tables_grow)
{
    flush_all();
    // The masks are taken now and compared later, since earlier inserts may already have enlarged
    // the tables.
    unsigned int mask = init_xfrm.policy_bydst[XFRM_POLICY_FWD].hmask;
    unsigned int idxmask = init_xfrm.policy_idx_hmask;
    xfrm_policy* p[40];
    for (int i = 0; i < 40; i++) {
        p[i] = make_policy(ip(10, 4, i / 8, i % 8 + 1), 32, ip(10, 5, 0, 1), 32, 100 - i);
        KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_FWD, p[i], 1), 0);
    }
    // Growing happens in a work item, so wait for it before reading the masks.
    flush_work(&init_xfrm.policy_hash_work);
    KEXPECT_GT(init_xfrm.policy_bydst[XFRM_POLICY_FWD].hmask, mask);
    KEXPECT_GT(init_xfrm.policy_idx_hmask, idxmask);
    // Every policy is still found by its flow and by its index.
    for (int i = 0; i < 40; i++) {
        flowi fl = flow(ip(10, 4, i / 8, i % 8 + 1), ip(10, 5, 0, 1));
        KEXPECT_EQ(found_priority(fl, XFRM_POLICY_FWD), 100 - i);
        int err;
        xfrm_policy* got =
            xfrm_policy_byid(&init_net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_FWD, p[i]->index, 0, &err);
        KEXPECT_EQ(got, p[i]);
        if (got)
            xfrm_pol_put(got);
    }
    flush_all();
}

// Counts policy expiries in km1, hard and soft apart. Other policy events also arrive here and are
// accepted without being counted.
int km_policy_note(xfrm_policy*, int, const km_event* c)
{
    if (c->event == XFRM_MSG_POLEXPIRE)
        (c->data.hard ? km1.hard : km1.soft)++;
    return 0;
}

KTEST_STAGE(KTEST_LATE, xfrm_policy, lifetime_soft_then_hard)
{
    flush_all();
    km1 = {};
    km1.km.id = "test1";
    km1.km.notify_policy = km_policy_note;
    xfrm_register_km(&km1.km);
    xfrm_policy* p = make_policy(ip(10, 6, 0, 2), 32, ip(10, 6, 0, 1), 32, 1);
    // The limits are set before the insert so that they are in place when the policy's timer
    // starts.
    p->lft.soft_add_expires_seconds = 5;
    p->lft.hard_add_expires_seconds = 10;
    KASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 1), 0);
    // Expiry unlinks the policy, so this extra reference keeps p readable for the checks after it.
    xfrm_pol_hold(p);
    // 6.5 seconds is past the soft limit of 5 but short of the hard limit of 10, so just a warning
    // is due and the policy stays in use.
    msleep(6500);
    KEXPECT_EQ(km1.soft, 1);
    KEXPECT_EQ(km1.hard, 0);
    KEXPECT_FALSE(p->walk.dead);
    // Brings the total to 11.5 seconds, past the hard limit, which removes the policy as well as
    // notifying.
    msleep(5000);
    KEXPECT_EQ(km1.hard, 1);
    KEXPECT_TRUE(p->walk.dead);
    KEXPECT_EQ(init_xfrm.policy_count[XFRM_POLICY_IN], 0u);
    xfrm_pol_put(p);
    xfrm_unregister_km(&km1.km);
}

// Builds a state without adding it. The SPI is given in host order, the addresses in network
// order. Setting it VALID directly bypasses xfrm_init_state(), so the database tests need no
// registered type or mode. The mode is left at its zero default, which is transport.
xfrm_state* make_state(u32 daddr, u32 saddr, u32 spi, u8 proto, u32 reqid = 0)
{
    xfrm_state* x = xfrm_state_alloc(&init_net);
    x->id.daddr.a4 = daddr;
    x->id.spi = htonl(spi);
    x->id.proto = proto;
    x->props.saddr.a4 = saddr;
    x->props.family = AF_INET;
    x->props.reqid = reqid;
    x->km.state = XFRM_STATE_VALID;
    return x;
}

KTEST_STAGE(KTEST_LATE, xfrm_state, add_lookup_and_delete)
{
    flush_all();
    xfrm_state* x = make_state(ip(10, 7, 0, 2), ip(10, 7, 0, 1), 0x1000, IPPROTO_ESP);
    KASSERT_EQ(xfrm_state_add(x), 0);
    // Same destination, SPI and protocol but another source. The source isn't part of what makes a
    // state unique, so this is a duplicate.
    xfrm_state* dup = make_state(ip(10, 7, 0, 2), ip(10, 7, 0, 9), 0x1000, IPPROTO_ESP);
    KEXPECT_EQ(xfrm_state_add(dup), -EEXIST);
    // The refused state was never in the table, so no delete marks it dead. That has to be done by
    // hand before the final put destroys it.
    dup->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(dup);

    xfrm_address_t d = {}, s = {};
    d.a4 = ip(10, 7, 0, 2);
    s.a4 = ip(10, 7, 0, 1);
    xfrm_state* got = xfrm_state_lookup(&init_net, 0, &d, htonl(0x1000), IPPROTO_ESP, AF_INET);
    KEXPECT_EQ(got, x);
    if (got)
        xfrm_state_put(got);
    KEXPECT_EQ(xfrm_state_lookup(&init_net, 0, &d, htonl(0x1001), IPPROTO_ESP, AF_INET), nullptr);
    KEXPECT_EQ(xfrm_state_lookup(&init_net, 0, &d, htonl(0x1000), IPPROTO_AH, AF_INET), nullptr);
    got = xfrm_state_lookup_byaddr(&init_net, 0, &d, &s, IPPROTO_ESP, AF_INET);
    KEXPECT_EQ(got, x);
    if (got)
        xfrm_state_put(got);

    xfrmk_sadinfo si;
    xfrm_sad_getinfo(&init_net, &si);
    // The refused duplicate must not have been counted.
    KEXPECT_EQ(si.sadcnt, 1u);
    KEXPECT_EQ(si.sadhmcnt, 1048576u);

    // A state that already has an SPI keeps it.
    KEXPECT_EQ(xfrm_alloc_spi(x, 5, 9), 0);
    // The call above succeeds although 0x1000 lies outside the range 5 to 9: an existing SPI is
    // kept without looking at the range.
    KEXPECT_EQ(x->id.spi, htonl(0x1000));

    // The delete gives up the database's reference, so this one keeps x valid for the second
    // delete.
    xfrm_state_hold(x);
    KEXPECT_EQ(xfrm_state_delete(x), 0);
    KEXPECT_EQ(xfrm_state_delete(x), -ESRCH);
    KEXPECT_EQ(xfrm_state_lookup(&init_net, 0, &d, htonl(0x1000), IPPROTO_ESP, AF_INET), nullptr);
    xfrm_state_put(x);
    KEXPECT_EQ(xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, false), -ESRCH);

    // IPSEC_PROTO_ANY has to cover AH too, so the flush below finds this state and returns 0.
    xfrm_state* ah = make_state(ip(10, 7, 0, 3), ip(10, 7, 0, 1), 0x2000, IPPROTO_AH);
    KASSERT_EQ(xfrm_state_add(ah), 0);
    KEXPECT_EQ(xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, false), 0);
}

KTEST_STAGE(KTEST_LATE, xfrm_state, spi_allocation)
{
    flush_all();
    // Takes SPI 300 for the same destination and protocol that the allocations below use, so 300
    // is not available to them.
    xfrm_state* used = make_state(ip(10, 8, 0, 2), ip(10, 8, 0, 1), 300, IPPROTO_ESP);
    KASSERT_EQ(xfrm_state_add(used), 0);
    xfrm_address_t d = {}, s = {};
    d.a4 = ip(10, 8, 0, 2);
    s.a4 = ip(10, 8, 0, 1);
    xfrm_mark m = {};
    // The argument 1 before the family asks for a new acquire state if none fits. It has no SPI
    // yet, which the allocator needs.
    xfrm_state* x = xfrm_find_acq(&init_net, &m, XFRM_MODE_TRANSPORT, 0, IPPROTO_ESP, &d, &s, 1, AF_INET);
    KASSERT_NE(x, nullptr);
    KEXPECT_EQ(x->km.state, XFRM_STATE_ACQ);
    // The range holds a single value and it is taken. The failure leaves the SPI at 0, so a later
    // attempt with a wider range can still succeed.
    KEXPECT_EQ(xfrm_alloc_spi(x, 300, 300), -ENOENT);
    KEXPECT_EQ(x->id.spi, 0u);
    KEXPECT_EQ(xfrm_alloc_spi(x, 256, 400), 0);
    // The SPI is stored in network order, so convert it before comparing it with the range.
    u32 spi = ntohl(x->id.spi);
    KEXPECT_GE(spi, 256u);
    KEXPECT_LE(spi, 400u);
    KEXPECT_NE(spi, 300u);
    xfrm_state* got = xfrm_state_lookup(&init_net, 0, &d, x->id.spi, IPPROTO_ESP, AF_INET);
    KEXPECT_EQ(got, x);
    if (got)
        xfrm_state_put(got);
    // An inverted range holds no SPI; the whole 32-bit range holds many.
    xfrm_state* y = xfrm_find_acq(&init_net, &m, XFRM_MODE_TUNNEL, 0, IPPROTO_ESP, &d, &s, 1, AF_INET);
    KASSERT_NE(y, nullptr);
    KEXPECT_EQ(xfrm_alloc_spi(y, 400, 256), -ENOENT);
    KEXPECT_EQ(y->id.spi, 0u);
    // The range holds 4294967296 values, one more than a u32 can express, so a size computed as
    // high - low + 1 in 32 bits would wrap to 0.
    KEXPECT_EQ(xfrm_alloc_spi(y, 0, 0xffffffff), 0);
    // Zero means that no SPI is assigned, so it can't be handed out even though the range starts
    // there.
    KEXPECT_NE(y->id.spi, 0u);
    KEXPECT_EQ(xfrm_state_delete(y), 0);
    xfrm_state_put(y);
    // Deleted: no SPI is handed out any more.
    KEXPECT_EQ(xfrm_state_delete(x), 0);
    KEXPECT_EQ(xfrm_alloc_spi(x, 1, 100), -ENOENT);
    xfrm_state_put(x);
    flush_all();
}

KTEST_STAGE(KTEST_LATE, xfrm_state, hard_packet_limit_expires)
{
    flush_all();
    km1 = {};
    km1.km.id = "test1";
    // Counts hard expiries alone, and the lambda has no capture, so it converts to the plain
    // function pointer of the manager.
    km1.km.notify = [](xfrm_state*, const km_event* c) -> int {
        if (c->event == XFRM_MSG_EXPIRE && c->data.hard)
            km1.state_hard++;
        return 0;
    };
    xfrm_register_km(&km1.km);
    xfrm_state* x = make_state(ip(10, 9, 0, 2), ip(10, 9, 0, 1), 0x77, IPPROTO_ESP);
    x->lft.hard_packet_limit = 10;
    KASSERT_EQ(xfrm_state_add(x), 0);
    // The state dies during this test, so hold it for the checks that follow.
    xfrm_state_hold(x);
    // The limit is reached, not exceeded, at 10: 9 packets pass the check and 10 fail it.
    x->curlft.packets = 9;
    // The expiry check changes the state, so it runs under the state's lock.
    spin_lock_bh(&x->lock);
    KEXPECT_EQ(xfrm_state_check_expire(x), 0);
    x->curlft.packets = 10;
    KEXPECT_EQ(xfrm_state_check_expire(x), -EINVAL);
    KEXPECT_EQ(x->km.state, XFRM_STATE_EXPIRED);
    spin_unlock_bh(&x->lock);
    // The check merely marks the state EXPIRED. Removal and notification follow asynchronously, so
    // the lock has to be released and some time given before looking for DEAD.
    msleep(50);
    KEXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
    KEXPECT_EQ(km1.state_hard, 1);
    xfrm_state_put(x);

    // Never used: the use limit does not expire it.
    xfrm_state* y = make_state(ip(10, 9, 0, 3), ip(10, 9, 0, 1), 0x78, IPPROTO_ESP);
    // This limit runs from the first use, not from the add. With no packet seen, 2.5 seconds of
    // waiting doesn't count towards it.
    y->lft.hard_use_expires_seconds = 1;
    KASSERT_EQ(xfrm_state_add(y), 0);
    xfrm_state_hold(y);
    msleep(2500);
    KEXPECT_EQ(y->km.state, XFRM_STATE_VALID);
    xfrm_state_put(y);
    xfrm_unregister_km(&km1.km);
    flush_all();
}

KTEST_STAGE(KTEST_LATE, xfrm_state, output_resolution_and_acquire)
{
    flush_all();
    // The policy is handed straight to xfrm_state_find() and never inserted, so no policy lookup
    // takes part here.
    xfrm_policy* pol = make_policy(ip(10, 10, 0, 2), 32, ip(10, 10, 0, 1), 32, 1);
    xfrm_tmpl* t = &pol->xfrm_vec[0];
    t->id.proto = IPPROTO_ESP;
    t->encap_family = AF_INET;
    t->mode = XFRM_MODE_TRANSPORT;
    // The later lookups and the valid state use the same 7. With another reqid they wouldn't match
    // this template.
    t->reqid = 7;
    pol->xfrm_nr = 1;
    flowi fl = flow(ip(10, 10, 0, 2), ip(10, 10, 0, 1));
    xfrm_address_t d = {}, s = {};
    d.a4 = ip(10, 10, 0, 2);
    s.a4 = ip(10, 10, 0, 1);

    // No key manager: refused inside, nothing stays behind.
    int err = 0;
    KEXPECT_EQ(xfrm_state_find(&d, &s, &fl, t, pol, &err, AF_INET), nullptr);
    KEXPECT_EQ(err, -ESRCH);
    // The state prepared for the failed request has to be gone again, or it would pass for an
    // acquire in progress below.
    KEXPECT_EQ(init_xfrm.state_num, 0u);

    // Two key managers, only the second accepts: both are asked.
    km1 = {};
    km2 = {};
    // The comma expression counts the call and then returns the error, so this manager refuses.
    // The one below returns 0 and accepts.
    km1.km.acquire = [](xfrm_state*, xfrm_tmpl*, xfrm_policy*) -> int { return km1.acquires++, -EINVAL; };
    km2.km.acquire = [](xfrm_state*, xfrm_tmpl*, xfrm_policy*) -> int { return km2.acquires++, 0; };
    xfrm_register_km(&km1.km);
    xfrm_register_km(&km2.km);
    // The first resolution returns the new acquire state itself, with a reference. Later ones
    // return null and -EAGAIN while it is pending.
    xfrm_state* acq = xfrm_state_find(&d, &s, &fl, t, pol, &err, AF_INET);
    KASSERT_NE(acq, nullptr);
    KEXPECT_EQ(acq->km.state, XFRM_STATE_ACQ);
    xfrm_state_put(acq);
    KEXPECT_EQ(km1.acquires, 1);
    KEXPECT_EQ(km2.acquires, 1);
    KEXPECT_EQ(init_xfrm.state_num, 1u);
    // The acquire in progress answers the next resolution without asking.
    KEXPECT_EQ(xfrm_state_find(&d, &s, &fl, t, pol, &err, AF_INET), nullptr);
    KEXPECT_EQ(err, -EAGAIN);
    KEXPECT_EQ(km2.acquires, 1);
    xfrm_mark m = {};
    // With 0 for the create argument this can only find the pending state, and its reference keeps
    // acq readable after it is replaced.
    acq = xfrm_find_acq(&init_net, &m, XFRM_MODE_TRANSPORT, 7, IPPROTO_ESP, &d, &s, 0, AF_INET);
    KASSERT_NE(acq, nullptr);
    KEXPECT_EQ(acq->km.state, XFRM_STATE_ACQ);
    KEXPECT_EQ(acq->lft.hard_add_expires_seconds, 30u);

    // A valid state for the template replaces the acquire state and is
    // found by the next resolution.
    xfrm_state* x = make_state(ip(10, 10, 0, 2), ip(10, 10, 0, 1), 0x4242, IPPROTO_ESP, 7);
    // Address pair, protocol, mode and reqid all agree with the acquire state, so adding x ends
    // it.
    KASSERT_EQ(xfrm_state_add(x), 0);
    KEXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
    xfrm_state_put(acq);
    xfrm_state* found = xfrm_state_find(&d, &s, &fl, t, pol, &err, AF_INET);
    KEXPECT_EQ(found, x);
    if (found)
        xfrm_state_put(found);
    found = xfrm_stateonly_find(&init_net, 0, &d, &s, AF_INET, XFRM_MODE_TRANSPORT, IPPROTO_ESP, 7);
    KEXPECT_EQ(found, x);
    if (found)
        xfrm_state_put(found);

    xfrm_unregister_km(&km1.km);
    xfrm_unregister_km(&km2.km);
    // A policy that was never inserted has no delete to mark it dead, so mark it before the last
    // put destroys it.
    pol->walk.dead = 1;
    xfrm_pol_put(pol);
    flush_all();
}

KTEST_STAGE(KTEST_LATE, xfrm_state, acquire_expires_then_goes)
{
    flush_all();
    xfrm_address_t d = {}, s = {};
    d.a4 = ip(10, 13, 0, 2);
    s.a4 = ip(10, 13, 0, 1);
    xfrm_mark m = {};
    // The new state gets the acquire lifetime of 30 seconds, which the waits below are measured
    // against.
    xfrm_state* acq = xfrm_find_acq(&init_net, &m, XFRM_MODE_TUNNEL, 3, IPPROTO_ESP, &d, &s, 1, AF_INET);
    KASSERT_NE(acq, nullptr);
    msleep(29000);
    KEXPECT_EQ(acq->km.state, XFRM_STATE_ACQ);
    // Now 30.5 seconds in. Expiry has two stages: the state is first marked EXPIRED and still
    // counted in the database.
    msleep(1500);
    KEXPECT_EQ(acq->km.state, XFRM_STATE_EXPIRED);
    KEXPECT_EQ(init_xfrm.state_num, 1u);
    // At 32.5 seconds the second stage has run and the state is unlinked. The reference from
    // xfrm_find_acq() is what allows reading it still.
    msleep(2000);
    KEXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
    KEXPECT_EQ(init_xfrm.state_num, 0u);
    xfrm_state_put(acq);
}

KTEST_STAGE(KTEST_LATE, xfrm_state, table_grows_on_collisions)
{
    flush_all();
    unsigned int mask = init_xfrm.state_hmask;
    xfrm_state* xs[24];
    for (int i = 0; i < 24; i++) {
        // Destination and SPI both vary with i, so the states are distinct and spread over the
        // tables.
        xs[i] = make_state(ip(10, 11, 0, i + 1), ip(10, 11, 1, 1), 0x5000 + i, IPPROTO_ESP);
        KASSERT_EQ(xfrm_state_add(xs[i]), 0);
    }
    // The resize is deferred work here as well, and the lookups below then check that no state was
    // lost in the move.
    flush_work(&init_xfrm.state_hash_work);
    KEXPECT_GT(init_xfrm.state_hmask, mask);
    for (int i = 0; i < 24; i++) {
        xfrm_state* got = xfrm_state_lookup(&init_net, 0, &xs[i]->id.daddr, xs[i]->id.spi, IPPROTO_ESP, AF_INET);
        KEXPECT_EQ(got, xs[i]);
        if (got)
            xfrm_state_put(got);
    }
    flush_all();
}

KTEST_STAGE(KTEST_LATE, xfrm_state, registries_and_initialisation)
{
    // The descriptors in this test are static because the registries keep pointers to them.
    static xfrm_state_afinfo other = {.family = AF_INET};
    KEXPECT_EQ(xfrm_state_register_afinfo(&other), -ENOBUFS);
    // Unregistering compares the descriptor and not just the family, so a stranger can't remove
    // the one in place.
    KEXPECT_EQ(xfrm_state_unregister_afinfo(&other), -EINVAL);
    KEXPECT_EQ(xfrm_state_register_afinfo(nullptr), -EINVAL);
    static xfrm_state_afinfo far = {.family = 41};
    KEXPECT_EQ(xfrm_state_register_afinfo(&far), -EAFNOSUPPORT);
    static xfrm_policy_afinfo pother = {.family = AF_INET};
    KEXPECT_EQ(xfrm_policy_register_afinfo(&pother), -ENOBUFS);
    KEXPECT_EQ(xfrm_policy_unregister_afinfo(&pother), -EINVAL);

    static const xfrm_type type = {.description = "test", .proto = IPPROTO_AH};
    static const xfrm_type type2 = {.description = "test2", .proto = IPPROTO_AH};
    KEXPECT_EQ(xfrm_register_type(&type, AF_INET6), -EAFNOSUPPORT);
    KEXPECT_EQ(xfrm_register_type(&type, AF_INET), 0);
    KEXPECT_EQ(xfrm_register_type(&type2, AF_INET), -EEXIST);
    // The protocol is registered, but by another descriptor, so type2 can't remove it.
    KEXPECT_EQ(xfrm_unregister_type(&type2, AF_INET), -ENOENT);

    static xfrm_mode bad = {.encap = 5};
    KEXPECT_EQ(xfrm_register_mode(&bad, AF_INET), -EINVAL);

    // An AH transport state with no mode available is refused.
    xfrm_state* x = make_state(ip(10, 12, 0, 2), ip(10, 12, 0, 1), 9, IPPROTO_AH);
    // Undoes the VALID from make_state(), so that the checks show what xfrm_init_state() does to
    // the state.
    x->km.state = XFRM_STATE_VOID;
    x->sel.family = AF_INET;
    // The AH type is registered by now, so the missing mode is what fails. The state stays VOID
    // and can be initialised again later.
    KEXPECT_EQ(xfrm_init_state(x), -EPROTONOSUPPORT);
    KEXPECT_EQ(x->km.state, XFRM_STATE_VOID);
    x->props.family = AF_INET6;
    KEXPECT_EQ(xfrm_init_state(x), -EAFNOSUPPORT);
    // Restored because the same state is initialised successfully further down.
    x->props.family = AF_INET;

    // With a transport mode registered the state becomes valid.
    static xfrm_mode transport = {.encap = XFRM_MODE_TRANSPORT};
    KEXPECT_EQ(xfrm_register_mode(&transport, AF_INET), 0);
    KEXPECT_EQ(xfrm_register_mode(&transport, AF_INET), -EEXIST);
    KEXPECT_EQ(xfrm_init_state(x), 0);
    KEXPECT_EQ(x->km.state, XFRM_STATE_VALID);
    KEXPECT_EQ(x->repl, &xfrm_replay_legacy);
    KEXPECT_EQ(x->outer_mode, &transport);

    // A tunnel state with an unspecified selector family needs a tunnel
    // mode of its own family.
    xfrm_state* y = make_state(ip(10, 12, 0, 3), ip(10, 12, 0, 1), 10, IPPROTO_AH);
    y->props.mode = XFRM_MODE_TUNNEL;
    KEXPECT_EQ(xfrm_init_state(y), -EPROTONOSUPPORT);
    static xfrm_mode tunnel = {.encap = XFRM_MODE_TUNNEL, .flags = XFRM_MODE_FLAG_TUNNEL};
    KEXPECT_EQ(xfrm_register_mode(&tunnel, AF_INET), 0);
    KEXPECT_EQ(xfrm_init_state(y), 0);
    KEXPECT_EQ(y->inner_mode, &tunnel);
    // With the selector family left open, a mode for the other address family could be kept here
    // too, but none is registered.
    KEXPECT_EQ(y->inner_mode_iaf, nullptr);

    // Neither state was added to the database, so both are marked dead by hand before their last
    // put.
    x->km.state = y->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    xfrm_state_put(y);
    // The puts merely queue the destruction. Wait for it before unregistering, since the states
    // still point to these modes and to the type.
    flush_work(&init_xfrm.state_gc_work);
    KEXPECT_EQ(xfrm_unregister_mode(&transport, AF_INET), 0);
    KEXPECT_EQ(xfrm_unregister_mode(&transport, AF_INET), -ENOENT);
    KEXPECT_EQ(xfrm_unregister_mode(&tunnel, AF_INET), 0);
    KEXPECT_EQ(xfrm_unregister_type(&type, AF_INET), 0);
}

}  // namespace
