// TCP seen through netlink: the "tcp_metrics" generic-netlink family
// (get, dump, delete, flush and its refusals), as a client like
// `ip tcp_metrics` speaks it, and socket diagnostics on protocol 4 as `ss`
// speaks them (dumps by state, filter programs, single sockets, the older
// request form, hostile requests), over connections on the loopback
// device.
#include "tcp_util.h"

using namespace tcpt;

namespace {

constexpr int AF_NETLINK = 16, NETLINK_GENERIC = 16;
constexpr u16 NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300;
constexpr u16 NLMSG_ERROR = 2, NLMSG_DONE = 3, GENL_ID_CTRL = 16;
constexpr int ESRCH = 3, EAFNOSUPPORT = 124;

struct nlmsghdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct nlattr {
    u16 len, type;
};

// A request under construction: header, generic header, attributes.
struct request {
    alignas(4) u8 buf[256];
    int len;
    request(u16 type, u16 flags, u8 cmd)
    {
        memset(buf, 0, sizeof(buf));
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        h->type = type;
        h->flags = flags;
        h->seq = 7;
        buf[16] = cmd;
        buf[17] = 1;
        len = 20;
    }
    request& attr(u16 type, const void* data, int n)
    {
        auto* a = reinterpret_cast<nlattr*>(buf + len);
        a->len = (u16)(4 + n);
        a->type = type;
        memcpy(buf + len + 4, data, n);
        len += (4 + n + 3) & ~3;
        return *this;
    }
};

int nl_socket()
{
    int fd = sock(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd >= 0)
        set_timeout(fd, 3000);
    return fd;
}

int send_req(int fd, request& r)
{
    reinterpret_cast<nlmsghdr*>(r.buf)->len = r.len;
    u32 kernel[3] = {AF_NETLINK, 0, 0};
    return sys(NR_SENDTO, fd, (long)r.buf, r.len, 0, (long)kernel, sizeof(kernel));
}

// The attribute `type` among those from `off` to the message's end.
const nlattr* find_attr(const u8* msg, int off, u16 type)
{
    const auto* h = reinterpret_cast<const nlmsghdr*>(msg);
    while (off + 4 <= (int)h->len) {
        const auto* a = reinterpret_cast<const nlattr*>(msg + off);
        if (a->len < 4)
            return nullptr;
        if (a->type == type)
            return a;
        off += (a->len + 3) & ~3;
    }
    return nullptr;
}

// The family number the controller gives for `name`, or the error.
int family_id(const char* name)
{
    int fd = nl_socket();
    request r(GENL_ID_CTRL, NLM_F_REQUEST, 3);
    r.attr(2, name, strlen(name) + 1);
    send_req(fd, r);
    static u8 reply[4096];
    int n = recv_(fd, reply, sizeof(reply));
    utest::close(fd);
    if (n < 20)
        return -1;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (h->type == NLMSG_ERROR)
        return *reinterpret_cast<const int*>(reply + 16);
    const nlattr* id = find_attr(reply, 20, 1);
    return id ? *reinterpret_cast<const u16*>(id + 1) : -1;
}

// Sends one request and reads its answer: the error of an acknowledgement
// or 0 with the reply in `reply`.
int transact(request& r, u8* reply, int size)
{
    int fd = nl_socket();
    send_req(fd, r);
    int n = recv_(fd, reply, size);
    utest::close(fd);
    if (n < 16)
        return n < 0 ? n : -1;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    return h->type == NLMSG_ERROR ? *reinterpret_cast<const int*>(reply + 16) : 0;
}

// A loopback connection that carries data both ways and closes, so that
// its peer's metrics are saved.
int exchange_and_close(u32 addr)
{
    u16 port;
    int l = tcp_socket();
    if (l < 0 || bind_to(l, addr, 0) || listen_(l, 4))
        return -1;
    port = local_port(l);
    int a = tcp_socket();
    if (connect_to(a, addr, port))
        return -1;
    int b = accept_(l);
    static u8 buf[20000];
    memset(buf, 0x5a, sizeof(buf));
    if (send_(a, buf, sizeof(buf)) != sizeof(buf))
        return -1;
    for (int got = 0; got < (int)sizeof(buf);) {
        int n = recv_(b, buf, sizeof(buf) - got);
        if (n <= 0)
            return -1;
        got += n;
    }
    send_(b, buf, 100);
    recv_(a, buf, 100);
    utest::close(a);
    utest::close(b);
    utest::close(l);
    return 0;
}

// The metrics of 127.0.0.1 and 127.0.0.2 read one by one and in a dump,
// deleted one by one and flushed; requests that name no address or a bad
// one are refused, and unprivileged ones too.
int test_metrics_family()
{
    int fam = family_id("tcp_metrics");
    CHECK(fam >= 16);
    CHECK(exchange_and_close(ip(127, 0, 0, 1)) == 0);
    CHECK(exchange_and_close(ip(127, 0, 0, 2)) == 0);

    static u8 reply[8192];
    const u32 lo1 = ip(127, 0, 0, 1), lo2 = ip(127, 0, 0, 2), other = ip(10, 9, 9, 9);
    request get(fam, NLM_F_REQUEST, 1);
    get.attr(1, &lo1, 4);
    CHECK(transact(get, reply, sizeof(reply)) == 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    CHECK(h->type == fam && h->seq == 7 && reply[16] == 1);
    const nlattr* a = find_attr(reply, 20, 1);
    CHECK(a && a->len == 8 && *reinterpret_cast<const u32*>(a + 1) == lo1);
    const nlattr* age = find_attr(reply, 20, 3);
    CHECK(age && age->len == 12 && *reinterpret_cast<const u64*>(age + 1) < 60000);
    // The metrics nest lists only non-zero values, RTT among them.
    const nlattr* vals = find_attr(reply, 20, 6);
    CHECK(vals && vals->len > 4);

    // Refusals: no address, an IPv6 address of 8 bytes, an unknown peer.
    request none(fam, NLM_F_REQUEST, 1);
    CHECK(transact(none, reply, sizeof(reply)) == -EAFNOSUPPORT);
    u8 short6[8] = {};
    request bad6(fam, NLM_F_REQUEST, 1);
    bad6.attr(2, short6, sizeof(short6));
    CHECK(transact(bad6, reply, sizeof(reply)) == -EINVAL);
    request unknown(fam, NLM_F_REQUEST, 1);
    unknown.attr(1, &other, 4);
    CHECK(transact(unknown, reply, sizeof(reply)) == -ESRCH);

    // A dump lists both peers once each and ends with DONE.
    int fd = nl_socket();
    request dump(fam, NLM_F_REQUEST | NLM_F_DUMP, 1);
    send_req(fd, dump);
    int seen1 = 0, seen2 = 0, done = 0;
    while (!done) {
        int n = recv_(fd, reply, sizeof(reply));
        CHECK(n > 0);
        for (int off = 0; off + 16 <= n;) {
            const auto* m = reinterpret_cast<const nlmsghdr*>(reply + off);
            if (m->type == NLMSG_DONE) {
                done = 1;
                break;
            }
            CHECK(m->type == fam && (m->flags & NLM_F_MULTI));
            const nlattr* addr = find_attr(reply + off, 20, 1);
            CHECK(addr);
            u32 v = *reinterpret_cast<const u32*>(addr + 1);
            seen1 += v == lo1;
            seen2 += v == lo2;
            off += (m->len + 3) & ~3;
        }
    }
    utest::close(fd);
    CHECK(seen1 == 1 && seen2 == 1);

    // An unprivileged process may neither read nor delete.
    int pid = fork();
    if (pid == 0) {
        sys(4023, 1000);
        request g(fam, NLM_F_REQUEST, 1);
        g.attr(1, &lo1, 4);
        static u8 r2[512];
        sys(nr::exit, transact(g, r2, sizeof(r2)) == -EPERM ? 0 : 1);
    }
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);

    // Deleting one peer leaves the other; a second delete finds nothing.
    request del(fam, NLM_F_REQUEST | NLM_F_ACK, 2);
    del.attr(1, &lo2, 4);
    CHECK(transact(del, reply, sizeof(reply)) == 0);
    CHECK(transact(del, reply, sizeof(reply)) == -ESRCH);
    CHECK(transact(get, reply, sizeof(reply)) == 0);
    // A delete without an address empties the cache.
    request flush(fam, NLM_F_REQUEST | NLM_F_ACK, 2);
    CHECK(transact(flush, reply, sizeof(reply)) == 0);
    CHECK(transact(get, reply, sizeof(reply)) == -ESRCH);
    return 0;
}

// Socket diagnostics.
constexpr int NETLINK_SOCK_DIAG = 4, SOCK_DIAG_BY_FAMILY = 20, TCPDIAG_GETSOCK = 18, ESTALE = 151;
constexpr u32 ALL_STATES = 0xfff, TCPF_LISTEN = 1 << 10, TCPF_ESTABLISHED = 1 << 1, TCPF_TIME_WAIT = 1 << 6;

struct diag_sockid {
    u16 sport, dport;
    u32 src[4], dst[4];
    u32 ifindex;
    u32 cookie[2];
};
struct diag_req {
    u8 family, protocol, ext, pad;
    u32 states;
    diag_sockid id;
};
struct diag_msg {
    u8 family, state, timer, retrans;
    diag_sockid id;
    u32 expires, rqueue, wqueue, uid, inode;
};
static_assert(sizeof(diag_req) == 56 && sizeof(diag_msg) == 72);

struct diag_row {
    diag_msg m;
    int info_len;
};

// One diagnostics request (a dump when `dump`), with an optional filter
// program; the replies in `rows`, their count, or the error answered.
int diag_query(const void* body, int blen, u16 type, bool dump, const void* prog, int plen, diag_row* rows, int max,
               int prog_attr_len = -1)
{
    int fd = sock(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return fd;
    set_timeout(fd, 3000);
    alignas(4) static u8 req[512];
    memset(req, 0, sizeof(req));
    auto* h = reinterpret_cast<nlmsghdr*>(req);
    int len = 16 + ((blen + 3) & ~3);
    memcpy(req + 16, body, blen);
    if (prog) {
        auto* a = reinterpret_cast<nlattr*>(req + len);
        a->type = 1;
        a->len = prog_attr_len >= 0 ? prog_attr_len : 4 + plen;
        memcpy(req + len + 4, prog, plen);
        len += 4 + ((plen + 3) & ~3);
    }
    h->len = len;
    h->type = type;
    h->flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    h->seq = 11;
    u32 kernel[3] = {AF_NETLINK, 0, 0};
    sys(NR_SENDTO, fd, (long)req, len, 0, (long)kernel, sizeof(kernel));
    int count = 0;
    alignas(4) static u8 reply[16384];
    for (;;) {
        int n = recv_(fd, reply, sizeof(reply));
        if (n <= 0) {
            utest::close(fd);
            return n ? n : -1;
        }
        for (int off = 0; off + 16 <= n;) {
            const auto* m = reinterpret_cast<const nlmsghdr*>(reply + off);
            if (m->type == NLMSG_ERROR) {
                utest::close(fd);
                return *reinterpret_cast<const int*>(reply + off + 16);
            }
            if (m->type == NLMSG_DONE) {
                utest::close(fd);
                return count;
            }
            if (count < max) {
                memcpy(&rows[count].m, reply + off + 16, sizeof(diag_msg));
                const nlattr* info = find_attr(reply + off, 16 + sizeof(diag_msg), 2);
                rows[count].info_len = info ? info->len - 4 : 0;
            }
            count++;
            off += (m->len + 3) & ~3;
            if (!dump) {
                utest::close(fd);
                return count;
            }
        }
    }
}

diag_req v2(u32 states, u8 ext = 0)
{
    diag_req r = {};
    r.family = AF_INET;
    r.protocol = IPPROTO_TCP;
    r.ext = ext;
    r.states = states;
    return r;
}

int find_row(const diag_row* rows, int n, u8 state, u16 sport)
{
    for (int i = 0; i < n; i++)
        if (rows[i].m.state == state && rows[i].m.id.sport == be16(sport))
            return i;
    return -1;
}

// A listener, a connection to it and a closed connection in TIME-WAIT, as
// dumps by state, through filter programs, one by one and in the older
// request form.
int test_socket_diagnostics()
{
    static diag_row rows[64];
    int l = tcp_socket();
    CHECK(l >= 0 && bind_to(l, ip(127, 0, 0, 1), 0) == 0 && listen_(l, 8) == 0);
    const u16 port = local_port(l);
    int a = tcp_socket();
    CHECK(connect_to(a, ip(127, 0, 0, 1), port) == 0);
    int b = accept_(l);
    CHECK(b >= 0);
    const u16 aport = local_port(a);
    // A closed pair leaves its active closer in TIME-WAIT.
    int c = tcp_socket();
    CHECK(connect_to(c, ip(127, 0, 0, 1), port) == 0);
    int d = accept_(l);
    const u16 cport = local_port(c);
    utest::close(c);
    u8 tmp[8];
    CHECK(recv_(d, tmp, sizeof(tmp)) == 0);
    utest::close(d);

    diag_req all = v2(ALL_STATES, 1 << 1);
    int n = diag_query(&all, sizeof(all), SOCK_DIAG_BY_FAMILY, true, nullptr, 0, rows, 64);
    CHECK(n >= 4);
    int li = find_row(rows, n, 10, port);
    CHECK(li >= 0 && rows[li].m.id.src[0] == ip(127, 0, 0, 1) && rows[li].m.wqueue == 8 && rows[li].info_len == 104);
    int ai = find_row(rows, n, 1, aport);
    CHECK(ai >= 0 && rows[ai].m.id.dport == be16(port) && rows[ai].m.inode != 0 && rows[ai].info_len == 104);
    int ti = find_row(rows, n, 6, cport);
    if (ti < 0)
        ti = find_row(rows, n, 5, cport);
    CHECK(ti >= 0 && rows[ti].m.timer == 3 && rows[ti].info_len == 0 && rows[ti].m.inode == 0);

    // Only listeners; only TIME-WAIT.
    diag_req listen_only = v2(TCPF_LISTEN);
    n = diag_query(&listen_only, sizeof(listen_only), SOCK_DIAG_BY_FAMILY, true, nullptr, 0, rows, 64);
    CHECK(n >= 1);
    for (int i = 0; i < n; i++)
        CHECK(rows[i].m.state == 10);
    diag_req tw_only = v2(TCPF_TIME_WAIT);
    n = diag_query(&tw_only, sizeof(tw_only), SOCK_DIAG_BY_FAMILY, true, nullptr, 0, rows, 64);
    CHECK(n >= 1);
    for (int i = 0; i < n; i++)
        CHECK(rows[i].m.timer == 3);

    // Filter programs: a NOP passes everything, a jump past the end
    // nothing, a local-port range just the listener.
    const u8 nop[4] = {0, 4, 8, 0};
    diag_req est = v2(TCPF_ESTABLISHED | TCPF_LISTEN);
    int unfiltered = diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, nullptr, 0, rows, 64);
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, nop, 4, rows, 64) == unfiltered);
    const u8 jmp[4] = {1, 4, 8, 0};
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, jmp, 4, rows, 64) == 0);
    u8 range[16] = {2, 8, 20, 0, 0, 0, 0, 0, 3, 8, 12, 0, 0, 0, 0, 0};
    *reinterpret_cast<u16*>(range + 6) = port;
    *reinterpret_cast<u16*>(range + 14) = port;
    n = diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, range, 16, rows, 64);
    CHECK(n >= 2 && find_row(rows, n, 10, port) >= 0 && find_row(rows, n, 1, aport) < 0);
    // A host condition on the peer 127.0.0.0/8 keeps the connections.
    u8 cond[16] = {8, 16, 20, 0, AF_INET, 8, 0, 0, 0xff, 0xff, 0xff, 0xff, 127, 0, 0, 0};
    n = diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, cond, 16, rows, 64);
    CHECK(find_row(rows, n, 1, aport) >= 0 && find_row(rows, n, 10, port) < 0);

    // The audit refuses a jump into an instruction's middle, a prefix of
    // 33 bits, an unknown code, a program of no instruction and
    // attributes that lie about their length.
    const u8 mid[12] = {2, 8, 6, 0, 0, 0, 0, 0, 0, 4, 8, 0};
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, mid, 12, rows, 64) == -EINVAL);
    u8 wide[16];
    memcpy(wide, cond, 16);
    wide[5] = 33;
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, wide, 16, rows, 64) == -EINVAL);
    const u8 bad[4] = {9, 4, 8, 0};
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, bad, 4, rows, 64) == -EINVAL);
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, nop, 0, rows, 64) == -EINVAL);
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, nop, 4, rows, 64, 2) == -EINVAL);
    CHECK(diag_query(&est, sizeof(est), SOCK_DIAG_BY_FAMILY, true, nop, 4, rows, 64, 200) == -EINVAL);
    CHECK(diag_query(&est, 40, SOCK_DIAG_BY_FAMILY, true, nullptr, 0, rows, 64) == -EINVAL);

    // One socket by its four-tuple: with the all-ones cookie, then with
    // the cookie it was given, then with a stale one.
    diag_req one = v2(ALL_STATES);
    one.id.sport = be16(aport);
    one.id.dport = be16(port);
    one.id.src[0] = one.id.dst[0] = ip(127, 0, 0, 1);
    one.id.cookie[0] = one.id.cookie[1] = ~0u;
    CHECK(diag_query(&one, sizeof(one), SOCK_DIAG_BY_FAMILY, false, nullptr, 0, rows, 1) == 1);
    CHECK(rows[0].m.state == 1 && rows[0].m.id.sport == be16(aport));
    one.id.cookie[0] = rows[0].m.id.cookie[0];
    one.id.cookie[1] = rows[0].m.id.cookie[1];
    CHECK(diag_query(&one, sizeof(one), SOCK_DIAG_BY_FAMILY, false, nullptr, 0, rows, 1) == 1);
    one.id.cookie[0] ^= 0x40;
    CHECK(diag_query(&one, sizeof(one), SOCK_DIAG_BY_FAMILY, false, nullptr, 0, rows, 1) == -ESTALE);
    one.id.sport = be16(1);
    one.id.cookie[0] = one.id.cookie[1] = ~0u;
    CHECK(diag_query(&one, sizeof(one), SOCK_DIAG_BY_FAMILY, false, nullptr, 0, rows, 1) == -2);
    // No IPv6 socket exists to be found; another family is refused.
    one.family = 10;
    CHECK(diag_query(&one, sizeof(one), SOCK_DIAG_BY_FAMILY, false, nullptr, 0, rows, 1) == -2);
    one.family = 2;

    // The older request form, type 18 for TCP: a 60-byte request whose
    // state bits follow the socket id; shorter requests are refused.
    u8 compat[60] = {};
    compat[0] = AF_INET;
    *reinterpret_cast<u32*>(compat + 52) = TCPF_LISTEN;
    n = diag_query(compat, sizeof(compat), TCPDIAG_GETSOCK, true, nullptr, 0, rows, 64);
    CHECK(n >= 1 && find_row(rows, n, 10, port) >= 0);
    CHECK(diag_query(compat, 56, TCPDIAG_GETSOCK, true, nullptr, 0, rows, 64) == -EINVAL);

    utest::close(a);
    utest::close(b);
    utest::close(l);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"metrics family", test_metrics_family},
    {"socket diagnostics", test_socket_diagnostics},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r = {{'l', 'o'}, 1, {}};
    sys(NR_IOCTL, fd, 0x8914, (long)&r);
    utest::close(fd);
    return utest::run_cases("tcp-nl", cases);
}
