// Routing from user space: policy rules over routing netlink (the default
// rules, selectors, actions, gotos, refusals), routes resolved on request
// with the get-route message, tables beyond the main one, and the /proc
// files of the routing tables and the route layer.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_SENDTO = 4180, NR_RECVFROM = 4176, NR_READ = 4003;
constexpr int AF_INET = 2, AF_NETLINK = 16, SOCK_DGRAM = 1, MSG_DONTWAIT = 0x40;
constexpr int EPERM = 1, ENOENT = 2, ENODEV = 19, EINVAL = 22, ERANGE = 34, EAFNOSUPPORT = 124, ENETUNREACH = 128;
constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26, RTM_NEWRULE = 32, RTM_DELRULE = 33,
              RTM_GETRULE = 34;
constexpr u16 NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLM_F_CREATE = 0x400, NLM_F_EXCL = 0x200;
constexpr int FRA_DST = 1, FRA_IIFNAME = 3, FRA_GOTO = 4, FRA_PRIORITY = 6, FRA_FWMARK = 10, FRA_TABLE = 15,
              FRA_FWMASK = 16;
constexpr int RTA_DST = 1, RTA_IIF = 3, RTA_OIF = 4, RTA_MULTIPATH = 9, RTA_TABLE = 15, RTA_MARK = 16;
constexpr int FR_ACT_TO_TBL = 1, FR_ACT_GOTO = 2, FR_ACT_PROHIBIT = 8, FR_ACT_UNREACHABLE = 7;
constexpr int RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_BLACKHOLE = 6, RTN_THROW = 9;

struct nlmsghdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct ifreq {
    char name[16];
    short flags;
    char pad[14];
};

constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }

bool contains(const char* hay, const char* needle)
{
    int n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

// A netlink message under construction: a header, a fixed body and
// attributes.
struct msg {
    alignas(4) char buf[512] = {};
    int len = 16;
    msg(u16 type, u16 flags, const void* body, int blen)
    {
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        h->type = type;
        h->flags = flags | NLM_F_REQUEST;
        h->seq = 7;
        memcpy(buf + 16, body, blen);
        len += (blen + 3) & ~3;
    }
    msg& attr(int type, const void* data, int dlen)
    {
        u16 hdr[2] = {(u16)(4 + dlen), (u16)type};
        memcpy(buf + len, hdr, 4);
        memcpy(buf + len + 4, data, dlen);
        len += (4 + dlen + 3) & ~3;
        return *this;
    }
    msg& u32attr(int type, u32 v) { return attr(type, &v, 4); }
    msg& str(int type, const char* s) { return attr(type, s, strlen(s) + 1); }
};

alignas(4) char reply[16384];

// Sends m; returns the length of the first answer, which lands in reply.
int talk(msg& m)
{
    reinterpret_cast<nlmsghdr*>(m.buf)->len = m.len;
    int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
    u32 to[3] = {AF_NETLINK, 0, 0};
    sys(NR_SENDTO, fd, (long)m.buf, m.len, 0, (long)to, 12);
    int n = sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), MSG_DONTWAIT, 0, 0);
    close(fd);
    return n;
}

// The error an acknowledged request ends with.
int request(msg& m)
{
    reinterpret_cast<nlmsghdr*>(m.buf)->flags |= NLM_F_ACK;
    int n = talk(m);
    if (n < 20 || reinterpret_cast<nlmsghdr*>(reply)->type != 2)
        return -1000;
    return *reinterpret_cast<int*>(reply + 20 - 4);
}

struct rule_hdr {
    u8 family, dst_len, src_len, tos, table, res1, res2, action;
    u32 flags;
};

msg rule(u16 type, u8 action, u32 flags = 0, u8 tos = 0)
{
    rule_hdr h = {AF_INET, 0, 0, tos, 0, 0, 0, action, flags};
    return msg(type, type == RTM_NEWRULE ? NLM_F_CREATE : 0, &h, sizeof(h));
}

// Adds a route of type `type` to table `table` without a next hop.
int add_route(u32 table, u32 dst, int plen, int type, int oif = 0)
{
    u8 rtm[12] = {AF_INET, (u8)plen, 0, 0, (u8)(table < 256 ? table : 252), 4, 0, (u8)type};
    if (oif)
        rtm[6] = type == RTN_LOCAL ? 254 : 253;
    msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, rtm, sizeof(rtm));
    m.u32attr(RTA_DST, dst).u32attr(RTA_TABLE, table);
    if (oif)
        m.u32attr(RTA_OIF, oif);
    return request(m);
}

// A get-route request for dst (with a mark when nonzero); the answer's
// type, or the error.
struct route_answer {
    int err;
    int type;
    u32 flags;
    u32 table;
};

route_answer get_route(u32 dst, u32 mark = 0, int iif = 0, u32 rtm_flags = 0)
{
    u8 rtm[12] = {AF_INET, 32};
    memcpy(rtm + 8, &rtm_flags, 4);
    msg m(RTM_GETROUTE, 0, rtm, sizeof(rtm));
    if (dst)
        m.u32attr(RTA_DST, dst);
    if (mark)
        m.u32attr(RTA_MARK, mark);
    if (iif)
        m.u32attr(RTA_IIF, iif);
    int n = talk(m);
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    if (n < 16)
        return {-1000, 0, 0, 0};
    if (h->type == 2)
        return {*reinterpret_cast<int*>(reply + 16), 0, 0, 0};
    route_answer a = {0, reply[16 + 7], 0, 0};
    memcpy(&a.flags, reply + 16 + 8, 4);
    for (int off = 28; off + 4 <= (int)h->len;) {
        u16 alen, atype;
        memcpy(&alen, reply + off, 2);
        memcpy(&atype, reply + off + 2, 2);
        if (alen < 4)
            break;
        if (atype == RTA_TABLE)
            memcpy(&a.table, reply + off + 4, 4);
        off += (alen + 3) & ~3;
    }
    return a;
}

// One rule as a dump shows it.
struct rule_seen {
    u32 pref, table, flags, target;
    u8 action, header_table;
};

// Dumps the IPv4 rules into out; returns how many.
int dump_rules(rule_seen* out, int max)
{
    rule_hdr h = {AF_INET, 0, 0, 0, 0, 0, 0, 0, 0};
    msg m(RTM_GETRULE, NLM_F_DUMP, &h, sizeof(h));
    reinterpret_cast<nlmsghdr*>(m.buf)->len = m.len;
    int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
    u32 to[3] = {AF_NETLINK, 0, 0};
    sys(NR_SENDTO, fd, (long)m.buf, m.len, 0, (long)to, 12);
    int count = 0;
    for (;;) {
        int n = sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), MSG_DONTWAIT, 0, 0);
        if (n <= 0)
            break;
        bool done = false;
        for (int pos = 0; pos + 16 <= n;) {
            auto* nh = reinterpret_cast<nlmsghdr*>(reply + pos);
            if (nh->type == 3 || nh->type == 2) {
                done = true;
                break;
            }
            if (nh->type == RTM_NEWRULE && count < max) {
                rule_seen& r = out[count++];
                r = {};
                auto* rh = reinterpret_cast<rule_hdr*>(reply + pos + 16);
                r.action = rh->action;
                r.flags = rh->flags;
                r.header_table = rh->table;
                for (int off = pos + 28; off + 4 <= pos + (int)nh->len;) {
                    u16 alen, atype;
                    memcpy(&alen, reply + off, 2);
                    memcpy(&atype, reply + off + 2, 2);
                    if (alen < 4)
                        break;
                    u32 v = 0;
                    memcpy(&v, reply + off + 4, 4);
                    if (atype == FRA_PRIORITY)
                        r.pref = v;
                    else if (atype == FRA_TABLE)
                        r.table = v;
                    else if (atype == FRA_GOTO)
                        r.target = v;
                    off += (alen + 3) & ~3;
                }
            }
            pos += (nh->len + 3) & ~3;
        }
        if (done)
            break;
    }
    close(fd);
    return count;
}

const rule_seen* find_rule(const rule_seen* rules, int n, u32 pref)
{
    for (int i = 0; i < n; i++)
        if (rules[i].pref == pref)
            return &rules[i];
    return nullptr;
}

int test_lo_up()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    memcpy(r.name, "lo", 3);
    r.flags = 1;
    CHECK(sys(NR_IOCTL, fd, 0x8914, (long)&r) == 0);
    close(fd);
    return 0;
}

// The three default rules, and the lookups they give before any change.
int test_default_rules()
{
    rule_seen rules[16];
    int n = dump_rules(rules, 16);
    CHECK(n == 3);
    const u32 want[3][2] = {{0, 255}, {32766, 254}, {32767, 253}};
    for (int i = 0; i < 3; i++)
        CHECK(rules[i].pref == want[i][0] && rules[i].table == want[i][1] && rules[i].action == FR_ACT_TO_TBL);

    // Nothing given: the local route to 127.0.0.1.
    route_answer a = get_route(0);
    CHECK(a.err == 0 && a.type == RTN_LOCAL && a.flags == 0x80000200u && a.table == 254);
    a = get_route(ip(127, 0, 0, 1), 0, 0, 0x100);
    CHECK(a.err == 0 && (a.flags & 0x100));
    CHECK(get_route(ip(127, 0, 0, 1), 0, 99).err == -ENODEV);
    CHECK(get_route(ip(10, 9, 1, 1)).err == -ENETUNREACH);
    // Too short for the route message.
    u8 tiny[4] = {AF_INET};
    msg m(RTM_GETROUTE, 0, tiny, sizeof(tiny));
    CHECK(request(m) == -EINVAL);
    return 0;
}

// Rules that send marked flows and destinations elsewhere; throw routes,
// error actions and refusals.  Table 100 answers with local routes and the
// main table with unicast ones, so the answer's type tells which table
// matched; a rule's error action fails the output lookup as unreachable.
int test_rules_steer_lookups()
{
    CHECK(add_route(254, ip(10, 0, 0, 0), 8, RTN_UNICAST, 1) == 0);
    CHECK(add_route(100, ip(10, 9, 0, 0), 16, RTN_LOCAL, 1) == 0);
    CHECK(add_route(100, ip(10, 9, 5, 0), 24, RTN_THROW) == 0);
    CHECK(get_route(ip(10, 9, 1, 1)).type == RTN_UNICAST);

    // Mark 0x10 without a mask: exactly that mark goes to table 100.
    msg r1 = rule(RTM_NEWRULE, FR_ACT_TO_TBL);
    r1.u32attr(FRA_PRIORITY, 100).u32attr(FRA_FWMARK, 0x10).u32attr(FRA_TABLE, 100);
    CHECK(request(r1) == 0);
    CHECK(get_route(ip(10, 9, 1, 1), 0x10).type == RTN_LOCAL);
    CHECK(get_route(ip(10, 9, 1, 1), 0x11).type == RTN_UNICAST);
    // Table 100 has nothing for 10.1/16, and a throw route for 10.9.5/24:
    // both go on with the next rules, to the main table.
    CHECK(get_route(ip(10, 1, 1, 1), 0x10).type == RTN_UNICAST);
    CHECK(get_route(ip(10, 9, 5, 1), 0x10).type == RTN_UNICAST);
    // With mask 0xf0, 0x1f matches too.
    msg r2 = rule(RTM_NEWRULE, FR_ACT_TO_TBL);
    r2.u32attr(FRA_PRIORITY, 101).u32attr(FRA_FWMARK, 0x10).u32attr(FRA_FWMASK, 0xf0).u32attr(FRA_TABLE, 100);
    CHECK(request(r2) == 0);
    CHECK(get_route(ip(10, 9, 1, 1), 0x1f).type == RTN_LOCAL);
    CHECK(get_route(ip(10, 9, 1, 1), 0x2f).type == RTN_UNICAST);

    // An unreachable action for one destination prefix.
    rule_hdr h = {AF_INET, 16, 0, 0, 0, 0, 0, FR_ACT_UNREACHABLE, 0};
    msg r3(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h));
    r3.u32attr(FRA_PRIORITY, 50).u32attr(FRA_DST, ip(10, 8, 0, 0));
    CHECK(request(r3) == 0);
    CHECK(get_route(ip(10, 8, 1, 1)).err == -ENETUNREACH);
    CHECK(get_route(ip(10, 7, 1, 1)).type == RTN_UNICAST);
    // A prefix length without its address, or longer than 32, is refused.
    msg bad(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h));
    CHECK(request(bad) == -EINVAL);
    h.dst_len = 33;
    msg bad2(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h));
    bad2.u32attr(FRA_DST, ip(10, 8, 0, 0));
    CHECK(request(bad2) == -EINVAL);
    // TOS outside the TOS bits.
    msg bad3 = rule(RTM_NEWRULE, FR_ACT_TO_TBL, 0, 0x01);
    bad3.u32attr(FRA_TABLE, 100);
    CHECK(request(bad3) == -EINVAL);
    // Unknown family and a message too short for the rule header.
    rule_hdr other = {10, 0, 0, 0, 0, 0, 0, 0, 0};
    msg bad4(RTM_NEWRULE, NLM_F_CREATE, &other, sizeof(other));
    CHECK(request(bad4) == -EAFNOSUPPORT);
    msg bad5(RTM_NEWRULE, NLM_F_CREATE, &other, 4);
    reinterpret_cast<u8*>(bad5.buf)[16] = AF_INET;
    CHECK(request(bad5) == -EINVAL);

    // Deleting by selector: the prefix rule goes, the destination routes
    // through the main table again.
    h.dst_len = 16;
    msg d3(RTM_DELRULE, 0, &h, sizeof(h));
    d3.u32attr(FRA_DST, ip(10, 8, 0, 0));
    CHECK(request(d3) == 0);
    CHECK(request(d3) == -ENOENT);
    CHECK(get_route(ip(10, 8, 1, 1)).type == RTN_UNICAST);
    msg d1 = rule(RTM_DELRULE, 0);
    d1.u32attr(FRA_PRIORITY, 100);
    CHECK(request(d1) == 0);
    msg d2 = rule(RTM_DELRULE, 0);
    d2.u32attr(FRA_PRIORITY, 101);
    CHECK(request(d2) == 0);
    CHECK(get_route(ip(10, 9, 1, 1), 0x10).type == RTN_UNICAST);
    return 0;
}

// Gotos, default preferences, new tables, interface names, permanence.
int test_rule_bookkeeping()
{
    rule_seen rules[16];
    // A jump backwards or to itself is refused.
    msg g0 = rule(RTM_NEWRULE, FR_ACT_GOTO);
    g0.u32attr(FRA_PRIORITY, 200).u32attr(FRA_GOTO, 200);
    CHECK(request(g0) == -EINVAL);
    msg g00 = rule(RTM_NEWRULE, FR_ACT_GOTO);
    g00.u32attr(FRA_PRIORITY, 200);
    CHECK(request(g00) == -EINVAL);
    // A jump to a preference nobody has yet is unresolved until one comes.
    msg g1 = rule(RTM_NEWRULE, FR_ACT_GOTO);
    g1.u32attr(FRA_PRIORITY, 200).u32attr(FRA_GOTO, 300);
    CHECK(request(g1) == 0);
    int n = dump_rules(rules, 16);
    const rule_seen* g = find_rule(rules, n, 200);
    CHECK(g && g->target == 300 && (g->flags & 4));
    msg t300 = rule(RTM_NEWRULE, FR_ACT_PROHIBIT);
    t300.u32attr(FRA_PRIORITY, 300).u32attr(FRA_FWMARK, 0x77);
    CHECK(request(t300) == 0);
    n = dump_rules(rules, 16);
    g = find_rule(rules, n, 200);
    CHECK(g && !(g->flags & 4));
    // The jump skips nothing it should not: marked flows hit the target.
    CHECK(get_route(ip(10, 7, 1, 1), 0x77).err == -ENETUNREACH);
    CHECK(get_route(ip(10, 7, 1, 1), 0x78).type == RTN_UNICAST);
    // Deleting the target leaves the goto unresolved again.
    msg d300 = rule(RTM_DELRULE, 0);
    d300.u32attr(FRA_PRIORITY, 300);
    CHECK(request(d300) == 0);
    n = dump_rules(rules, 16);
    g = find_rule(rules, n, 200);
    CHECK(g && (g->flags & 4));
    msg d200 = rule(RTM_DELRULE, FR_ACT_GOTO);
    d200.u32attr(FRA_PRIORITY, 200);
    CHECK(request(d200) == 0);

    // No preference: just below the second rule's (32766 - 1).  No table:
    // a new empty one with the first free id.
    msg auto_rule = rule(RTM_NEWRULE, FR_ACT_TO_TBL);
    CHECK(request(auto_rule) == 0);
    n = dump_rules(rules, 16);
    const rule_seen* ar = find_rule(rules, n, 32765);
    CHECK(ar && ar->table == 1);
    msg dar = rule(RTM_DELRULE, 0);
    dar.u32attr(FRA_PRIORITY, 32765);
    CHECK(request(dar) == 0);

    // An interface that does not exist: kept detached (flag bit 3) and,
    // inverted, matches every flow.
    msg inv = rule(RTM_NEWRULE, FR_ACT_PROHIBIT, 2);
    inv.u32attr(FRA_PRIORITY, 10).str(FRA_IIFNAME, "nosuch0");
    CHECK(request(inv) == 0);
    n = dump_rules(rules, 16);
    const rule_seen* ir = find_rule(rules, n, 10);
    CHECK(ir && (ir->flags & 8) && (ir->flags & 2));
    CHECK(get_route(ip(10, 7, 1, 1)).err == -ENETUNREACH);
    msg dinv = rule(RTM_DELRULE, 0);
    dinv.u32attr(FRA_PRIORITY, 10).str(FRA_IIFNAME, "nosuch0");
    CHECK(request(dinv) == 0);
    CHECK(get_route(ip(10, 7, 1, 1)).type == RTN_UNICAST);

    // A permanent rule cannot be deleted.
    msg perm = rule(RTM_NEWRULE, FR_ACT_TO_TBL, 1);
    perm.u32attr(FRA_PRIORITY, 40000).u32attr(FRA_TABLE, 254);
    CHECK(request(perm) == 0);
    msg dperm = rule(RTM_DELRULE, 0);
    dperm.u32attr(FRA_PRIORITY, 40000);
    CHECK(request(dperm) == -EPERM);

    // A table id above 255: the header carries its low byte, the attribute
    // the whole id.
    msg big = rule(RTM_NEWRULE, FR_ACT_TO_TBL);
    big.u32attr(FRA_PRIORITY, 41000).u32attr(FRA_TABLE, 0x1f7);
    CHECK(request(big) == 0);
    n = dump_rules(rules, 16);
    const rule_seen* br = find_rule(rules, n, 41000);
    CHECK(br && br->table == 0x1f7 && br->header_table == 0xf7);
    msg dbig = rule(RTM_DELRULE, 0);
    dbig.u32attr(FRA_PRIORITY, 41000);
    CHECK(request(dbig) == 0);
    return 0;
}

int slurp_in_chunks(const char* path, char* buf, int size, int chunk)
{
    int fd = utest::open(path, 0);
    if (fd < 0)
        return fd;
    int total = 0;
    for (;;) {
        int want = size - 1 - total < chunk ? size - 1 - total : chunk;
        int n = sys(NR_READ, fd, (long)(buf + total), want);
        if (n <= 0)
            break;
        total += n;
    }
    buf[total] = 0;
    close(fd);
    return total;
}

// Tables by id, and the files that show the tables and the route layer.
int test_tables_and_proc()
{
    // A table above 255 shows as 252 in the header and by id in the
    // attribute.
    CHECK(add_route(1000, ip(10, 100, 0, 0), 16, RTN_BLACKHOLE) == 0);
    static char buf[16384], again[16384];
    CHECK(utest::slurp("/proc/net/fib_trie", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "Id 1000:"));
    CHECK(contains(buf, "/16 universe BLACKHOLE"));
    CHECK(utest::slurp("/proc/net/fib_triestat", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "Basic info: size of leaf: 20 bytes, size of tnode: 36 bytes.\n", 61));
    CHECK(contains(buf, "Id 1000:\n\tAver depth:     0.00\n\tMax depth:      0\n\tLeaves:         1\n"
                        "\tPrefixes:       1\n\tInternal nodes: 0\n\t\n\tPointers: 0\nNull ptrs: 0\nTotal size: 1  kB\n"));
    CHECK(contains(buf, "Local:\n"));

    // Host routes through lo: flags 0005 (up, host); many leaves, so that
    // a read in small pieces must resume in the middle of the walk.
    for (int i = 1; i <= 40; i++)
        CHECK(add_route(254, ip(10, 200, i, 7), 32, RTN_UNICAST, 1) == 0);
    int whole = utest::slurp("/proc/net/route", buf, sizeof(buf));
    CHECK(whole > 40 * 128);
    CHECK(contains(buf, "lo\t070AC80A\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t"));
    CHECK(!contains(buf, "FFFFFF7F"));  // the local table's broadcast
    static const int chunks[] = {100, 127, 128, 700};
    for (int chunk : chunks) {
        int n = slurp_in_chunks("/proc/net/route", again, sizeof(again), chunk);
        CHECK(n == whole && !memcmp(buf, again, whole));
    }

    CHECK(utest::slurp("/proc/net/rt_cache", buf, sizeof(buf)) == 128);
    CHECK(!memcmp(buf, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU", 60));
    CHECK(utest::slurp("/proc/net/stat/rt_cache", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "entries  in_hit in_slow_tot", 27));
    int lines = 0;
    for (char* p = buf; *p; p++)
        lines += *p == '\n';
    CHECK(lines == 3);

    for (int i = 1; i <= 40; i++) {
        u8 rtm[12] = {AF_INET, 32, 0, 0, 254, 0, 255, 0};
        msg m(RTM_DELROUTE, 0, rtm, sizeof(rtm));
        m.u32attr(RTA_DST, ip(10, 200, i, 7));
        CHECK(request(m) == 0);
    }
    CHECK(utest::slurp("/proc/net/route", buf, sizeof(buf)) > 0);
    CHECK(!contains(buf, "070AC80A"));

    // There is no multipath routing: a list of next hops of any length is
    // refused, one shorter than a next-hop record already by the policy.
    static const struct {
        int len, want;
    } multipath[] = {{16, -EINVAL}, {8, -EINVAL}, {4, -ERANGE}};
    for (const auto& c : multipath) {
        u8 rtm[12] = {AF_INET, 16, 0, 0, 254, 4, 0, RTN_UNICAST};
        u8 nexthops[16] = {8, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};
        msg m(RTM_NEWROUTE, NLM_F_CREATE, rtm, sizeof(rtm));
        m.u32attr(RTA_DST, ip(10, 101, 0, 0)).attr(RTA_MULTIPATH, nexthops, c.len);
        CHECK(request(m) == c.want);
    }
    return 0;
}

// The attributes of one netconf message: index, forwarding, rp_filter and
// mc_forwarding (-100 when absent).
struct netconf_seen {
    int index = -100, forwarding = -100, rp_filter = -100, mc_forwarding = -100;
};

netconf_seen parse_netconf(const char* m)
{
    netconf_seen c;
    u32 len;
    memcpy(&len, m, 4);
    for (u32 off = 20; off + 8 <= len;) {
        u16 alen, atype;
        int v;
        memcpy(&alen, m + off, 2);
        memcpy(&atype, m + off + 2, 2);
        memcpy(&v, m + off + 4, 4);
        if (alen < 4)
            break;
        int* slot[] = {nullptr, &c.index, &c.forwarding, &c.rp_filter, &c.mc_forwarding};
        if (atype >= 1 && atype <= 4)
            *slot[atype] = v;
        off += (alen + 3) & ~3u;
    }
    return c;
}

int write_sysctl(const char* path, const char* value)
{
    int fd = utest::open(path, 1);
    if (fd < 0)
        return fd;
    int n = sys(4004, fd, (long)value, strlen(value));
    close(fd);
    return n;
}

// The route tunables read back in their units; "flush" takes writes only.
// A device's IPv4 settings travel in link messages: read whole, written
// one by one, with an unknown setting refused.
int test_tunables_and_link_settings()
{
    static char buf[64];
    struct {
        const char* name;
        const char* value;
    } const tunables[] = {
        {"gc_timeout", "300\n"}, {"gc_min_interval_ms", "500\n"}, {"gc_min_interval", "0\n"},
        {"gc_interval", "60\n"}, {"max_size", "2147483647\n"},   {"gc_thresh", "-1\n"},
        {"gc_elasticity", "8\n"}, {"mtu_expires", "600\n"},       {"min_adv_mss", "256\n"},
    };
    for (const auto& t : tunables) {
        char path[64] = "/proc/sys/net/ipv4/route/";
        memcpy(path + strlen(path), t.name, strlen(t.name) + 1);
        CHECK(utest::slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, t.value));
    }
    CHECK(write_sysctl("/proc/sys/net/ipv4/route/flush", "1\n") == 2);
    CHECK(utest::slurp("/proc/sys/net/ipv4/route/flush", buf, sizeof(buf)) < 0);
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/all/mc_forwarding", "1\n") < 0);

    // RTM_SETLINK on lo: IFLA_AF_SPEC { AF_INET { IFLA_INET_CONF { 13: 1 } } }
    // sets arp_filter (setting 12).
    auto setlink = [&](u16 cfg, u32 value) {
        u8 ifi[16] = {};
        ifi[4] = 1;
        msg m(19, 0, ifi, sizeof(ifi));
        u8 af[16];
        u16 h[6] = {16, AF_INET, 12, 1, 8, cfg};
        memcpy(af, h, 12);
        memcpy(af + 12, &value, 4);
        return request(m.attr(26, af, sizeof(af)));
    };
    CHECK(setlink(13, 1) == 0);
    CHECK(utest::slurp("/proc/sys/net/ipv4/conf/lo/arp_filter", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
    CHECK(setlink(27, 1) == -EINVAL);
    CHECK(setlink(0, 1) == -EINVAL);

    // RTM_GETLINK for lo: the 26 settings in index order.
    u8 ifi[16] = {};
    ifi[4] = 1;
    msg g(18, 0, ifi, sizeof(ifi));
    int n = talk(g);
    CHECK(n > 32 && reinterpret_cast<nlmsghdr*>(reply)->type == 16);
    const u32* conf = nullptr;
    for (int off = 32; off + 4 <= n;) {
        u16 alen, atype;
        memcpy(&alen, reply + off, 2);
        memcpy(&atype, reply + off + 2, 2);
        if (alen < 4)
            break;
        if ((atype & 0x3fff) == 26) {
            // AF_SPEC: the IPv4 nest holds one attribute of 104 bytes.
            for (int in = off + 4; in + 4 <= off + alen;) {
                u16 flen, ftype;
                memcpy(&flen, reply + in, 2);
                memcpy(&ftype, reply + in + 2, 2);
                u16 clen, ctype;
                memcpy(&clen, reply + in + 4, 2);
                memcpy(&ctype, reply + in + 6, 2);
                if ((ftype & 0x3fff) == AF_INET && clen == 108 && ctype == 1)
                    conf = reinterpret_cast<const u32*>(reply + in + 8);
                in += (flen + 3) & ~3;
            }
        }
        off += (alen + 3) & ~3;
    }
    CHECK(conf && conf[12] == 1 && conf[3] == 1 && conf[14] == 1 && conf[15] == 1);
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/lo/arp_filter", "0\n") == 2);
    return 0;
}

// Netconf: requests for "all", "default" and a device, and notifications
// when forwarding or reverse-path filtering change.
int test_netconf()
{
    u8 fam[4] = {AF_INET};
    msg all(82, 0, fam, 1);
    all.u32attr(1, (u32)-1);
    int n = talk(all);
    CHECK(n > 16 && reinterpret_cast<nlmsghdr*>(reply)->type == 80);
    netconf_seen c = parse_netconf(reply);
    CHECK(c.index == -1 && c.forwarding == 0 && c.rp_filter == 0 && c.mc_forwarding == 0);
    msg lo(82, 0, fam, 1);
    lo.u32attr(1, 1);
    CHECK(talk(lo) > 16 && parse_netconf(reply).index == 1);
    msg bad(82, 0, fam, 1);
    bad.u32attr(1, 99);
    CHECK(request(bad) == -EINVAL);
    msg noidx(82, 0, fam, 1);
    CHECK(request(noidx) == -EINVAL);

    int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
    u32 addr[3] = {AF_NETLINK, 0, 1u << 23};  // group 24
    CHECK(sys(4169, fd, (long)addr, 12) == 0);
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/lo/rp_filter", "1\n") == 2);
    n = sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), MSG_DONTWAIT, 0, 0);
    CHECK(n > 16 && reinterpret_cast<nlmsghdr*>(reply)->type == 80);
    c = parse_netconf(reply);
    CHECK(c.index == 1 && c.rp_filter == 1 && c.forwarding == -100);
    // Forwarding for all: "all", "default", then each device.
    CHECK(write_sysctl("/proc/sys/net/ipv4/ip_forward", "1\n") == 2);
    const int want[] = {-1, -2, 1};
    for (int w : want) {
        n = sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), MSG_DONTWAIT, 0, 0);
        CHECK(n > 16);
        c = parse_netconf(reply);
        CHECK(c.index == w && c.forwarding == 1);
    }
    static char buf[64];
    CHECK(utest::slurp("/proc/sys/net/ipv4/conf/all/accept_redirects", buf, sizeof(buf)) > 0 && buf[0] == '0');
    CHECK(utest::slurp("/proc/sys/net/ipv4/conf/lo/forwarding", buf, sizeof(buf)) > 0 && buf[0] == '1');
    CHECK(write_sysctl("/proc/sys/net/ipv4/ip_forward", "0\n") == 2);
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/lo/rp_filter", "0\n") == 2);
    close(fd);
    return 0;
}

// The FIB-lookup socket (netlink protocol 10) answers a lookup in one
// table in place; a missing table or a short request get what they should.
int test_fib_lookup_socket()
{
    struct {
        nlmsghdr h;
        u32 addr, mark;
        u8 tos, scope, tb_in, tb, plen, nh_sel, type, rscope;
        int err;
    } q = {}, a = {};
    static_assert(sizeof(q) == 36);
    int fd = sock(AF_NETLINK, SOCK_DGRAM, 10);
    CHECK(fd >= 0);
    u32 to[3] = {AF_NETLINK, 0, 0};
    auto ask = [&](u32 addr, u8 table, int len) {
        q = {};
        q.h.len = len;
        q.h.type = 0x10;
        q.h.flags = NLM_F_REQUEST;
        q.addr = addr;
        q.tb_in = table;
        q.scope = 0;
        sys(NR_SENDTO, fd, (long)&q, len, 0, (long)to, 12);
        a = {};
        return sys(NR_RECVFROM, fd, (long)&a, sizeof(a), MSG_DONTWAIT, 0, 0);
    };
    CHECK(ask(ip(127, 0, 0, 1), 255, 36) == 36);
    CHECK(a.err == 0 && a.tb == 255 && a.plen == 32 && a.type == RTN_LOCAL && a.h.pid == 0);
    // 0 means main: the host routes through lo added above are gone, the
    // 10/8 unicast route answers.
    CHECK(ask(ip(10, 7, 7, 7), 0, 36) == 36);
    CHECK(a.err == 0 && a.tb == 254 && a.plen == 8 && a.type == RTN_UNICAST);
    CHECK(ask(ip(10, 7, 7, 7), 77, 36) == 36);
    CHECK(a.err == -ENOENT && a.tb == 0);
    CHECK(ask(ip(11, 0, 0, 1), 0, 36) == 36);
    CHECK(a.err == 1);
    // A payload under 20 bytes is ignored.
    CHECK(ask(ip(127, 0, 0, 1), 255, 32) < 0);
    close(fd);
    return 0;
}

// One neighbour-table message of a dump: the table's name and, from the
// parameter set, its interface index (0: the default set) and a few values.
struct ntbl_seen {
    char name[16];
    int ifindex = 0;
    u32 thresh1 = 0, queue_bytes = 0, queue_len = 0, config_len = 0, stats_len = 0;
    unsigned long long base_reachable_ms = 0;
    bool has_parms = false;
};

u64 get_u64(const char* p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

int dump_neigh_tables(ntbl_seen* out, int max)
{
    u8 gen[4] = {AF_INET};
    msg m(66, NLM_F_DUMP, gen, sizeof(gen));
    int n = talk(m), count = 0;
    for (int off = 0; off + 16 <= n && count < max;) {
        auto* h = reinterpret_cast<nlmsghdr*>(reply + off);
        if (h->type == 64) {
            ntbl_seen& t = out[count++];
            t = ntbl_seen();
            for (int a = off + 20; a + 4 <= off + (int)h->len;) {
                u16 alen, atype;
                memcpy(&alen, reply + a, 2);
                memcpy(&atype, reply + a + 2, 2);
                const char* d = reply + a + 4;
                if (atype == 1)
                    memcpy(t.name, d, alen - 4 < 15 ? alen - 4 : 15);
                else if (atype == 2)
                    memcpy(&t.thresh1, d, 4);
                else if (atype == 5)
                    t.config_len = alen - 4;
                else if (atype == 7)
                    t.stats_len = alen - 4;
                else if (atype == 6) {
                    t.has_parms = true;
                    for (int b = a + 4; b + 4 <= a + alen;) {
                        u16 blen, btype;
                        memcpy(&blen, reply + b, 2);
                        memcpy(&btype, reply + b + 2, 2);
                        const char* e = reply + b + 4;
                        if (btype == 1)
                            memcpy(&t.ifindex, e, 4);
                        else if (btype == 4)
                            t.base_reachable_ms = get_u64(e);
                        else if (btype == 8)
                            memcpy(&t.queue_len, e, 4);
                        else if (btype == 16)
                            memcpy(&t.queue_bytes, e, 4);
                        b += (blen + 3) & ~3;
                    }
                }
                a += (alen + 3) & ~3;
            }
        }
        off += (h->len + 3) & ~3;
    }
    return count;
}

// Neighbour tables over routing netlink: the ARP table with its default
// parameters and lo's, tuned by a set request and refused where nothing
// matches.
int test_neigh_tables()
{
    static ntbl_seen t[8];
    int n = dump_neigh_tables(t, 8);
    CHECK(n >= 2);
    CHECK(!strcmp(t[0].name, "arp_cache") && t[0].has_parms && t[0].ifindex == 0);
    CHECK(t[0].config_len == 32 && t[0].stats_len == 80);
    CHECK(t[0].queue_len == t[0].queue_bytes / 1898);
    int lo = -1;
    for (int i = 1; i < n; i++)
        if (!strcmp(t[i].name, "arp_cache") && t[i].ifindex == 1)
            lo = i;
    CHECK(lo > 0);

    u8 ndt[4] = {AF_INET};
    u8 parms[4 + 8 + 8 + 12] = {};  // the first 4 bytes stay unused
    auto put = [&](int at, u16 type, const void* v, int vlen) {
        u16 hdr[2] = {(u16)(4 + vlen), type};
        memcpy(parms + at, hdr, 4);
        memcpy(parms + at + 4, v, vlen);
    };
    u32 ifindex = 1, qlen = 5;
    u64 base_ms = 12000;
    put(4, 1, &ifindex, 4);
    put(12, 8, &qlen, 4);
    put(20, 4, &base_ms, 8);
    {
        msg m(67, 0, ndt, sizeof(ndt));
        m.str(1, "arp_cache").u32attr(2, 64).attr(6, parms + 4, sizeof(parms) - 4);
        CHECK(request(m) == 0);
    }
    n = dump_neigh_tables(t, 8);
    CHECK(t[0].thresh1 == 64);
    bool seen = false;
    for (int i = 1; i < n; i++)
        if (t[i].ifindex == 1) {
            seen = true;
            CHECK(t[i].queue_bytes == 5 * 1898 && t[i].queue_len == 5 && t[i].base_reachable_ms == 12000);
        }
    CHECK(seen && t[0].base_reachable_ms != 12000);
    {
        msg m(67, 0, ndt, sizeof(ndt));
        m.u32attr(2, 64);
        CHECK(request(m) == -EINVAL);
    }
    {
        msg m(67, 0, ndt, sizeof(ndt));
        m.str(1, "nd_cache");
        CHECK(request(m) == -ENOENT);
    }
    {
        u8 ndt6[4] = {10};
        msg m(67, 0, ndt6, sizeof(ndt6));
        m.str(1, "arp_cache");
        CHECK(request(m) == -ENOENT);
    }
    {
        ifindex = 999;
        put(4, 1, &ifindex, 4);
        msg m(67, 0, ndt, sizeof(ndt));
        m.str(1, "arp_cache").attr(6, parms + 4, sizeof(parms) - 4);
        CHECK(request(m) == -ENOENT);
    }
    return 0;
}

// Neighbour entries listed as proxies only when a dump asks for exactly the
// proxy flag; the neighbour sysctl directories with their queue length in
// frames and in bytes.
int test_neigh_proxies_and_sysctl()
{
    struct ndmsg_hdr {
        u8 family, pad1;
        u16 pad2;
        int ifindex;
        u16 state;
        u8 flags, type;
    };
    u32 proxy_ip = 0x0909090a;  // 10.9.9.9
    ndmsg_hdr nd = {AF_INET, 0, 0, 1, 0, 0x08, 1};
    {
        msg m(28, NLM_F_CREATE, &nd, sizeof(nd));
        m.attr(1, &proxy_ip, 4);
        CHECK(request(m) == 0);
    }
    // An ordinary permanent entry on lo, so that both kinds exist.
    u32 plain_ip = 0x0a09090a;  // 10.9.9.10
    ndmsg_hdr pe = {AF_INET, 0, 0, 1, 0x80, 0, 1};
    {
        msg m(28, NLM_F_CREATE, &pe, sizeof(pe));
        m.attr(1, &plain_ip, 4);
        CHECK(request(m) == 0);
    }
    // Counts the proxy and ordinary messages of one dump.
    auto dump = [&](u8 flags, int* proxies, int* plain) {
        ndmsg_hdr q = {AF_INET, 0, 0, 0, 0, flags, 0};
        msg m(30, NLM_F_DUMP, &q, sizeof(q));
        reinterpret_cast<nlmsghdr*>(m.buf)->len = m.len;
        int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
        u32 to[3] = {AF_NETLINK, 0, 0};
        sys(NR_SENDTO, fd, (long)m.buf, m.len, 0, (long)to, 12);
        *proxies = *plain = 0;
        for (bool done = false; !done;) {
            int n = sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), MSG_DONTWAIT, 0, 0);
            if (n <= 0)
                break;
            for (int off = 0; off + 16 <= n;) {
                auto* h = reinterpret_cast<nlmsghdr*>(reply + off);
                if (h->type == 3) {
                    done = true;
                    break;
                }
                if (h->type == 28) {
                    auto* r = reinterpret_cast<ndmsg_hdr*>(reply + off + 16);
                    u32 dst;
                    memcpy(&dst, reply + off + 16 + 12 + 4, 4);
                    if (dst == proxy_ip && (r->flags & 0x08) && r->state == 0 && r->type == 1 && r->ifindex == 1)
                        ++*proxies;
                    else if (dst == plain_ip && !(r->flags & 0x08))
                        ++*plain;
                }
                off += (h->len + 3) & ~3;
            }
        }
        close(fd);
    };
    int proxies, plain;
    dump(0x08, &proxies, &plain);
    CHECK(proxies == 1 && plain == 0);
    dump(0x88, &proxies, &plain);
    CHECK(proxies == 0 && plain == 1);
    {
        msg m(29, 0, &nd, sizeof(nd));
        m.attr(1, &proxy_ip, 4);
        CHECK(request(m) == 0);
    }
    dump(0x08, &proxies, &plain);
    CHECK(proxies == 0);

    static const char* const names[] = {
        "mcast_solicit", "ucast_solicit", "app_solicit", "retrans_time", "base_reachable_time",
        "delay_first_probe_time", "gc_stale_time", "unres_qlen", "unres_qlen_bytes", "proxy_qlen",
        "anycast_delay", "proxy_delay", "locktime", "retrans_time_ms", "base_reachable_time_ms",
        "gc_interval", "gc_thresh1", "gc_thresh2", "gc_thresh3"};
    char path[96];
    for (int i = 0; i < 19; i++) {
        snprintf(path, sizeof(path), "/proc/sys/net/ipv4/neigh/default/%s", names[i]);
        int fd = utest::open(path, utest::O_RDONLY);
        CHECK(fd >= 0);
        close(fd);
        snprintf(path, sizeof(path), "/proc/sys/net/ipv4/neigh/lo/%s", names[i]);
        fd = utest::open(path, utest::O_RDONLY);
        CHECK((fd >= 0) == (i < 15));
        if (fd >= 0)
            close(fd);
    }
    static char buf[64];
    CHECK(utest::slurp("/proc/sys/net/ipv4/neigh/default/unres_qlen", buf, sizeof(buf)) > 0 && !strcmp(buf, "34\n"));
    CHECK(utest::slurp("/proc/sys/net/ipv4/neigh/default/retrans_time", buf, sizeof(buf)) > 0 &&
          !strcmp(buf, "100\n"));
    CHECK(utest::slurp("/proc/sys/net/ipv4/neigh/default/base_reachable_time", buf, sizeof(buf)) > 0 &&
          !strcmp(buf, "30\n"));
    CHECK(utest::slurp("/proc/sys/net/ipv4/neigh/default/gc_thresh3", buf, sizeof(buf)) > 0 && !strcmp(buf, "1024\n"));
    CHECK(write_sysctl("/proc/sys/net/ipv4/neigh/default/unres_qlen", "10\n") == 3);
    CHECK(utest::slurp("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", buf, sizeof(buf)) > 0 &&
          !strcmp(buf, "18980\n"));
    CHECK(write_sysctl("/proc/sys/net/ipv4/neigh/default/unres_qlen", "-1\n") < 0);
    CHECK(write_sysctl("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", "-1\n") < 0);
    CHECK(write_sysctl("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", "65536\n") == 6);
    CHECK(utest::slurp("/proc/sys/net/ipv4/neigh/default/unres_qlen", buf, sizeof(buf)) > 0 && !strcmp(buf, "34\n"));

    // The statistics file: a header, then one line per CPU of the board.
    static char stat[1024];
    CHECK(utest::slurp("/proc/net/stat/arp_cache", stat, sizeof(stat)) > 0);
    int lines = 0;
    for (const char* p = stat; *p; p++)
        lines += *p == '\n';
    CHECK(lines == 3);
    CHECK(!memcmp(stat, "entries  allocs destroys hash_grows", 35));
    return 0;
}

const utest::test_case cases[] = {
    {"lo up", test_lo_up},
    {"default rules", test_default_rules},
    {"rules steer lookups", test_rules_steer_lookups},
    {"rule bookkeeping", test_rule_bookkeeping},
    {"tables and proc", test_tables_and_proc},
    {"netconf", test_netconf},
    {"tunables and link settings", test_tunables_and_link_settings},
    {"fib lookup socket", test_fib_lookup_socket},
    {"neighbour tables", test_neigh_tables},
    {"neighbour proxies and sysctl", test_neigh_proxies_and_sysctl},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("route", cases);
}
