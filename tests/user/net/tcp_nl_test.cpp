// TCP seen through netlink: the "tcp_metrics" generic-netlink family
// (get, dump, delete, flush and its refusals), as a client like
// `ip tcp_metrics` speaks it, over connections on the loopback device.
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

constexpr utest::test_case cases[] = {
    {"metrics family", test_metrics_family},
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
