// L2CAP sockets over the emulator's controller.  With the controller at
// 00:1A:3F:12:34:56 the radio holds an emulated echo service at
// 00:11:22:33:44:55 (PSM 0x1001, basic mode only): the socket rules, data
// echoed in basic mode and a stream socket, which insists on enhanced
// retransmission, refused.  With the controller at 00:1A:3F:00:00:0A or
// ...:0B two boards share the radio: 0A listens, 0B connects and gets its
// data back over an enhanced-retransmission channel and a basic one; 0C
// and 0D do the same over enhanced retransmission only.  Run
// as /init; the exit status is the number of the first failed case.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr long NR_GETSOCKNAME = 4172, NR_GETPEERNAME = 4171, NR_SHUTDOWN = 4182;
constexpr int SOCK_DGRAM = 1, SOL_SOCKET = 0xffff;
constexpr int L2CAP_CONNINFO = 2, L2CAP_LM = 3, BT_DEFER_SETUP = 7, SO_SNDTIMEO = 0x1005, SO_RCVBUF = 0x1002,
              SO_LINGER = 0x80;
constexpr int EMSGSIZE = 97, ESOCKTNOSUPPORT = 121, EADDRINUSE = 125, EBADFD = 81, ENOTCONN = 134,
              ECONNRESET = 131;
constexpr unsigned HCISETSCAN = 0x800448ddu;

constexpr u8 kPeer[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
constexpr u8 kSingle[6] = {0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00};

int l2_socket(int type) { return sys(NR_SOCKET, AF_BLUETOOTH, type, BTPROTO_L2CAP); }

int l2_bind(int fd, u16 psm, const u8* addr = nullptr, u16 cid = 0)
{
    sockaddr_l2 a = {AF_BLUETOOTH, psm, {}, cid, 0, 0};
    if (addr)
        memcpy(a.bdaddr, addr, 6);
    return sys(NR_BIND, fd, (long)&a, sizeof(a));
}

int l2_connect(int fd, const u8* addr, u16 psm)
{
    sockaddr_l2 a = {AF_BLUETOOTH, psm, {}, 0, 0, 0};
    memcpy(a.bdaddr, addr, 6);
    return sys(NR_CONNECT, fd, (long)&a, sizeof(a));
}

int get_opts(int fd, l2cap_options* o)
{
    int len = sizeof(*o);
    return sys(NR_GETSOCKOPT, fd, SOL_L2CAP, L2CAP_OPTIONS, (long)o, (long)&len);
}

int set_opts(int fd, const l2cap_options* o) { return sys(NR_SETSOCKOPT, fd, SOL_L2CAP, L2CAP_OPTIONS, (long)o, sizeof(*o)); }

// Brings hci0 up and returns its address in addr.
int controller_up(u8* addr, bool scan)
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    dev_list l;
    CHECK(wait_dev_list(fd, l, 1) == 0);
    CHECK(l.num == 1);
    int err = ioctl(fd, HCIDEVUP, (void*)0);
    CHECK(err == 0 || err == -EALREADY);
    if (scan) {
        struct {
            u16 id;
            unsigned opt;
        } req = {0, 3};
        CHECK(ioctl(fd, HCISETSCAN, &req) == 0);
    }
    dev_info di = {};
    CHECK(ioctl(fd, HCIGETDEVINFO, &di) == 0);
    memcpy(addr, di.bdaddr, 6);
    close(fd);
    return 0;
}

int case_up()
{
    u8 addr[6];
    return controller_up(addr, false);
}

int case_socket_rules()
{
    CHECK(l2_socket(4) == -ESOCKTNOSUPPORT);
    int a = l2_socket(SOCK_SEQPACKET), b = l2_socket(SOCK_SEQPACKET), c = l2_socket(SOCK_SEQPACKET);
    CHECK(a >= 0 && b >= 0 && c >= 0);
    CHECK(l2_bind(a, 0x0002) == -EINVAL);
    CHECK(l2_bind(a, 0x1001, nullptr, 0x0040) == -EINVAL);
    CHECK(l2_bind(a, 0x1001) == 0);
    CHECK(l2_bind(a, 0x1003) == -EBADFD);
    CHECK(l2_bind(b, 0x1001) == -EADDRINUSE);
    CHECK(l2_bind(b, 0x1001, kSingle) == 0);  // another source address
    CHECK(l2_bind(c, 0) == 0);
    sockaddr_l2 sa = {};
    int len = sizeof(sa);
    CHECK(sys(NR_GETSOCKNAME, c, (long)&sa, (long)&len) == 0);
    CHECK(len == 14 && sa.family == AF_BLUETOOTH && sa.psm == 0x1003);

    // Sequenced packets start in basic mode, streams in enhanced
    // retransmission.
    l2cap_options o;
    CHECK(get_opts(a, &o) == 0);
    CHECK(o.mode == 0 && o.imtu == 672 && o.flush_to == 0xffff && o.max_tx == 3 && o.txwin == 63);
    int s = l2_socket(SOCK_STREAM);
    CHECK(get_opts(s, &o) == 0 && o.mode == 3);
    // A bad mode is refused yet stored with the rest; a small MTU changes
    // nothing.
    o.mode = 7;
    o.imtu = 1000;
    CHECK(set_opts(a, &o) == -EINVAL);
    CHECK(get_opts(a, &o) == 0 && o.mode == 7 && o.imtu == 1000);
    o.imtu = 47;
    o.mode = 0;
    CHECK(set_opts(a, &o) == -EINVAL);
    CHECK(get_opts(a, &o) == 0 && o.mode == 7 && o.imtu == 1000);

    unsigned lm = 0x26;
    CHECK(sys(NR_SETSOCKOPT, a, SOL_L2CAP, L2CAP_LM, (long)&lm, 4) == 0);
    CHECK(get_u32(a, SOL_L2CAP, L2CAP_LM) == 0x26);
    lm = 0x08;
    CHECK(sys(NR_SETSOCKOPT, a, SOL_L2CAP, L2CAP_LM, (long)&lm, 4) == 0);
    CHECK(get_u32(a, SOL_L2CAP, L2CAP_LM) == 0x26);
    u8 ci[6];
    len = sizeof(ci);
    CHECK(sys(NR_GETSOCKOPT, a, SOL_L2CAP, L2CAP_CONNINFO, (long)ci, (long)&len) == -ENOTCONN);
    u8 sec[2] = {7, 0};
    CHECK(sys(NR_SETSOCKOPT, a, SOL_BLUETOOTH, BT_SECURITY, (long)sec, 2) == -EINVAL);

    // Listening needs a bound connection-oriented socket.
    int d = l2_socket(SOCK_DGRAM);
    CHECK(sys(NR_LISTEN, d, 1) == -EBADFD);
    CHECK(l2_bind(d, 0x1005) == 0);
    CHECK(sys(NR_LISTEN, d, 1) == -EINVAL);
    CHECK(l2_bind(s, 0x1007) == 0 && sys(NR_LISTEN, s, 1) == 0);
    // Every socket is listed.
    char proc[4096];
    CHECK(slurp("/proc/net/l2cap", proc, sizeof(proc)) > 0);
    int lines = 0;
    for (char* p = proc; *p; p++)
        lines += *p == '\n';
    CHECK(lines == 1 + 5);
    return 0;
}

int case_echo_basic()
{
    int fd = l2_socket(SOCK_SEQPACKET);
    CHECK(fd >= 0);
    CHECK(l2_connect(fd, kPeer, 0x1001) == 0);
    sockaddr_l2 sa = {};
    int len = sizeof(sa);
    CHECK(sys(NR_GETPEERNAME, fd, (long)&sa, (long)&len) == 0);
    CHECK(sa.psm == 0x1001 && !memcmp(sa.bdaddr, kPeer, 6) && sa.cid == 0x0040);
    len = sizeof(sa);
    CHECK(sys(NR_GETSOCKNAME, fd, (long)&sa, (long)&len) == 0);
    CHECK(!memcmp(sa.bdaddr, kSingle, 6) && sa.cid >= 0x0040);
    l2cap_options o;
    CHECK(get_opts(fd, &o) == 0 && o.omtu == 672 && o.mode == 0);
    static u8 out[700], in[700];
    const int sizes[] = {1, 100, 672};
    for (int k = 0; k < 3; k++) {
        fill(out, sizes[k], k);
        CHECK(sys(NR_SEND, fd, (long)out, sizes[k], 0) == sizes[k]);
        CHECK(recv_timeout(fd, in, sizeof(in), 2000) == sizes[k]);
        CHECK(!memcmp(in, out, sizes[k]));
    }
    CHECK(sys(NR_SEND, fd, (long)out, 673, 0) == -EMSGSIZE);
    u8 ci[6];
    len = sizeof(ci);
    CHECK(sys(NR_GETSOCKOPT, fd, SOL_L2CAP, L2CAP_CONNINFO, (long)ci, (long)&len) == 0);
    CHECK(len == 6);
    CHECK(close(fd) == 0);
    return 0;
}

// A child connected to the echo service (lingering a minute on close when
// asked), or one still connecting, that waits to be killed.
pid_t echo_child(bool linger)
{
    pid_t pid = fork();
    if (pid)
        return pid;
    int fd = l2_socket(SOCK_SEQPACKET);
    if (linger) {
        const int lg[2] = {1, 60};
        if (fd < 0 || l2_connect(fd, kPeer, 0x1001) != 0 || sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, (long)lg, 8))
            exit_(1);
    } else {
        l2_connect(fd, kPeer, 0x1001);
    }
    for (;;)
        sys(nr::pause);
}

// SIGKILL ends a process at once wherever Bluetooth has it wait: one
// closing a connected channel with a linger, and one connecting to the same
// peer meanwhile, whose channel joins the link the first one is closing.
int case_killed_at_once()
{
    pid_t closing = echo_child(true);
    CHECK(closing > 0);
    sleep_ms(500);
    long t0 = now_ms();
    CHECK(kill(closing, SIGKILL) == 0);
    pid_t connecting = echo_child(false);
    CHECK(connecting > 0);
    sleep_ms(100);
    CHECK(kill(connecting, SIGKILL) == 0);
    int st1 = 0, st2 = 0;
    CHECK(waitpid(closing, &st1, 0) == closing);
    CHECK(waitpid(connecting, &st2, 0) == connecting);
    long took = now_ms() - t0;
    printf("l2cap: killed children gone after %ld ms\n", took);
    CHECK((st1 & 0x7f) == SIGKILL && (st2 & 0x7f) == SIGKILL);
    CHECK(took < 1000);
    return 0;
}

// A process that exits with L2CAP and voice sockets lingering, which never
// had a link and so never reach the closed state, is gone at once when
// killed: no signal reaches an exiting process, so it must not wait.
int case_exit_killed_at_once()
{
    pid_t pid = fork();
    if (pid == 0) {
        const int lg[2] = {1, 20};
        int fds[] = {l2_socket(SOCK_SEQPACKET), sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_SCO)};
        for (int fd : fds)
            if (fd < 0 || sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, (long)lg, 8))
                exit_(1);
        exit_(0);
    }
    CHECK(pid > 0);
    sleep_ms(100);
    long t0 = now_ms();
    CHECK(kill(pid, SIGKILL) == 0);
    int st = 0;
    CHECK(waitpid(pid, &st, 0) == pid);
    long took = now_ms() - t0;
    printf("l2cap: killed exiting child gone after %ld ms\n", took);
    CHECK(st == 0 || (st & 0x7f) == SIGKILL);
    CHECK(took < 500);
    return 0;
}

// A socket that was shut down before it ever connected, whose channel the
// shutdown ended, cannot connect afterwards: its channel would live on
// the link after the socket is freed, and the link's end would find it.
int case_connect_after_shutdown()
{
    constexpr int types[] = {SOCK_SEQPACKET, SOCK_STREAM};
    int connected[2], bound[2];
    for (int k = 0; k < 2; k++) {
        int fd = l2_socket(types[k]);
        CHECK(fd >= 0);
        CHECK(sys(NR_SHUTDOWN, fd, 2) == 0);
        connected[k] = l2_connect(fd, kPeer, 0x1001);
        bound[k] = l2_bind(fd, 0x1001);
        CHECK(close(fd) == 0);
    }
    // The controller down and up ends every link that a channel could
    // still be on.
    int hci = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(hci >= 0);
    CHECK(ioctl(hci, HCIDEVDOWN, (void*)0) == 0);
    CHECK(ioctl(hci, HCIDEVUP, (void*)0) == 0);
    close(hci);
    for (int k = 0; k < 2; k++)
        CHECK(connected[k] == -EBADFD && bound[k] == -EBADFD);
    return 0;
}

// The ways a connect can wait: to the echo service, to a PSM the peer
// refuses, with authentication first, in enhanced retransmission (which
// the basic peer refuses), to an address nobody answers, and voice links
// to the peer and to nobody.  Each child connects and closes in a loop;
// one closes its echo channels with a linger of twenty seconds, which the
// peer's answer ends at once.
struct connect_kind {
    int proto;
    const u8* to;
    u16 psm;
    int sec;   // BT_SECURITY level, 0 to leave it
    int type;  // L2CAP socket type
    int linger;
};

constexpr u8 kNobody[6] = {0x99, 0x00, 0x00, 0x3f, 0x1a, 0x00};
constexpr connect_kind kLingering = {BTPROTO_L2CAP, kPeer, 0x1001, 0, SOCK_SEQPACKET, 20};
constexpr connect_kind kConnects[] = {
    {BTPROTO_L2CAP, kPeer, 0x1001, 0, SOCK_SEQPACKET, 0},  {BTPROTO_L2CAP, kPeer, 0x1003, 0, SOCK_SEQPACKET, 0},
    {BTPROTO_L2CAP, kPeer, 0x1001, 3, SOCK_SEQPACKET, 0},  {BTPROTO_L2CAP, kPeer, 0x1001, 0, SOCK_STREAM, 0},
    {BTPROTO_L2CAP, kNobody, 0x1001, 0, SOCK_SEQPACKET, 0}, {BTPROTO_SCO, kPeer, 0, 0, SOCK_SEQPACKET, 0},
    {BTPROTO_SCO, kNobody, 0, 0, SOCK_SEQPACKET, 0},
};

pid_t connect_loop(const connect_kind& k)
{
    pid_t pid = fork();
    if (pid)
        return pid;
    for (;;) {
        int fd = sys(NR_SOCKET, AF_BLUETOOTH, k.type, k.proto);
        if (fd < 0)
            exit_(1);
        if (k.sec) {
            const u8 sec[2] = {u8(k.sec), 0};
            sys(NR_SETSOCKOPT, fd, SOL_BLUETOOTH, BT_SECURITY, (long)sec, 2);
        }
        int err;
        if (k.proto == BTPROTO_SCO) {
            u8 sa[8] = {AF_BLUETOOTH, 0};
            memcpy(sa + 2, k.to, 6);
            err = sys(NR_CONNECT, fd, (long)sa, sizeof(sa));
        } else {
            err = l2_connect(fd, k.to, k.psm);
        }
        if (!err && k.linger) {
            const int lg[2] = {1, k.linger};
            sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, (long)lg, 8);
        }
        close(fd);
    }
}

// Twenty processes connecting at once, over L2CAP and voice links, beside
// one closing its channels with a linger, are all gone soon after SIGKILL,
// wherever their connects wait.
int case_connects_killed_at_once()
{
    constexpr int N = 20;
    pid_t lingering = connect_loop(kLingering);
    CHECK(lingering > 0);
    pid_t pids[N];
    for (int i = 0; i < N; i++)
        CHECK((pids[i] = connect_loop(kConnects[i % (sizeof(kConnects) / sizeof(kConnects[0]))])) > 0);
    sleep_ms(500);
    long t0 = now_ms();
    for (int i = 0; i < N; i++)
        CHECK(kill(pids[i], SIGKILL) == 0);
    for (int i = 0; i < N; i++) {
        int st = 0;
        CHECK(waitpid(pids[i], &st, 0) == pids[i]);
        CHECK((st & 0x7f) == SIGKILL);
    }
    long connecting = now_ms() - t0;
    t0 = now_ms();
    CHECK(kill(lingering, SIGKILL) == 0);
    CHECK(waitpid(lingering, nullptr, 0) == lingering);
    long closing = now_ms() - t0;
    printf("l2cap: killed connects gone after %ld ms, the lingering close after %ld ms\n", connecting, closing);
    CHECK(connecting < 500 && closing < 500);
    return 0;
}

int case_stream_refused_by_basic_peer()
{
    int fd = l2_socket(SOCK_STREAM);
    CHECK(fd >= 0);
    CHECK(l2_connect(fd, kPeer, 0x1001) == -ECONNRESET);
    close(fd);
    return 0;
}

// A controller set by its owner to an ACL MTU too small for any L2CAP
// frame carries no channel: a connect is refused at once, where cutting its
// first command into pieces of that size went on allocating for ever.  Set
// back, the controller carries channels again.
int case_unusable_link_mtu()
{
    constexpr unsigned HCISETACLMTU = 0x800448e3u;
    constexpr int EHOSTUNREACH = 148;
    int hci = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(hci >= 0);
    dev_info di = {};
    CHECK(ioctl(hci, HCIGETDEVINFO, &di) == 0);
    struct {
        u16 id;
        unsigned opt;
    } req = {0, 0};
    // None, less than a frame header, and one byte short of the largest
    // headers (basic, extended control, SDU length, FCS) with a byte of data.
    constexpr unsigned kMtus[] = {0, 5, 12};
    for (unsigned mtu : kMtus) {
        req.opt = mtu << 16 | di.acl_pkts;
        CHECK(ioctl(hci, HCISETACLMTU, &req) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = l2_socket(SOCK_SEQPACKET);
            exit_(l2_connect(fd, kPeer, 0x1001) == -EHOSTUNREACH ? 0 : 1);
        }
        CHECK(pid > 0);
        int st = 0, t = 0;
        while (waitpid(pid, &st, WNOHANG) == 0 && t++ < 30)
            sleep_ms(100);
        printf("l2cap: connect with an ACL MTU of %u: %s\n", mtu, t > 30 ? "still running" : st ? "failed" : "refused");
        CHECK(t <= 30 && st == 0);
    }
    req.opt = unsigned(di.acl_mtu) << 16 | di.acl_pkts;
    CHECK(ioctl(hci, HCISETACLMTU, &req) == 0);
    close(hci);
    return case_echo_basic();
}

// Two boards.  Messages of these sizes go out and come back on each
// channel; the stream channel takes SDUs larger than one frame.
constexpr int kPairSizes[] = {1, 300, 1009, 1500, 3000, 4000};

int recv_all(int fd, u8* buf, int len)
{
    int done = 0;
    while (done < len) {
        int n = recv_timeout(fd, buf + done, len - done, 30000);
        if (n <= 0)
            return n;
        done += n;
    }
    return done;
}

// Streaming mode and an incoming MTU for SDUs of several frames.
int streaming_mode(int fd)
{
    l2cap_options o;
    CHECK(get_opts(fd, &o) == 0);
    o.mode = 4;
    o.imtu = 4000;
    CHECK(set_opts(fd, &o) == 0);
    return 0;
}

int big_mtu(int fd)
{
    l2cap_options o;
    CHECK(get_opts(fd, &o) == 0);
    o.imtu = 4000;
    CHECK(set_opts(fd, &o) == 0);
    return 0;
}

constexpr int kBasicCount = 3, kBasicSize = 600, kStreamSize = 2500, kBulk = 40000;

int pair_total()
{
    int total = 0;
    for (int n : kPairSizes)
        total += n;
    return total;
}

// Echoes total bytes of one accepted connection, then waits a while for
// the other side to close it (its disconnection may be lost on the air).
int echo_accepted(int ls, int total, bool deferred = false, bool bulk = false)
{
    static u8 buf[4096];
    int fd = sys(NR_ACCEPT, ls, 0, 0);
    CHECK(fd >= 0);
    // With deferred set-up the first read accepts the connection and
    // returns no data.
    if (deferred)
        CHECK(sys(NR_RECV, fd, (long)buf, sizeof(buf), 0) == 0);
    for (int done = 0; done < total;) {
        int n = recv_timeout(fd, buf, sizeof(buf), 60000);
        CHECK(n > 0);
        CHECK(send_all(fd, buf, n) == n);
        done += n;
    }
    if (bulk) {
        // A small receive buffer and a late reader: the channel holds the
        // sender off while the program sleeps, and nothing is lost.
        int rcvbuf = 2048;
        CHECK(sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVBUF, (long)&rcvbuf, 4) == 0);
        sleep_ms(1000);
        unsigned sum = 0;
        for (int done = 0; done < kBulk;) {
            int n = recv_timeout(fd, buf, sizeof(buf), 60000);
            CHECK(n > 0 && done + n <= kBulk);
            for (int k = 0; k < n; k++)
                sum = sum * 31 + buf[k];
            done += n;
        }
        CHECK(send_all(fd, reinterpret_cast<u8*>(&sum), 4) == 4);
    }
    recv_timeout(fd, buf, sizeof(buf), 10000);
    close(fd);
    return 0;
}

// The listening board: an enhanced-retransmission stream on PSM 0x1003
// and, unless only that is exchanged, a basic channel on 0x1001.
int pair_listener(bool basic)
{
    u8 addr[6];
    CHECK(controller_up(addr, true) == 0);
    int ls = l2_socket(SOCK_STREAM), lp = l2_socket(SOCK_SEQPACKET);
    CHECK(ls >= 0 && lp >= 0);
    CHECK(big_mtu(ls) == 0);
    CHECK(l2_bind(ls, 0x1003) == 0 && sys(NR_LISTEN, ls, 1) == 0);
    int lst = l2_socket(SOCK_SEQPACKET);
    CHECK(lst >= 0 && streaming_mode(lst) == 0);
    CHECK(l2_bind(lst, 0x1005) == 0 && sys(NR_LISTEN, lst, 1) == 0);
    CHECK(l2_bind(lp, 0x1001) == 0);
    unsigned defer = 1;
    CHECK(sys(NR_SETSOCKOPT, lp, SOL_BLUETOOTH, BT_DEFER_SETUP, (long)&defer, 4) == 0);
    CHECK(get_u32(lp, SOL_BLUETOOTH, BT_DEFER_SETUP) == 1);
    CHECK(sys(NR_LISTEN, lp, 1) == 0);
    printf("l2cap pair: listening\n");
    CHECK(echo_accepted(ls, pair_total(), false, true) == 0);
    if (basic) {
        CHECK(echo_accepted(lp, kBasicCount * kBasicSize, true) == 0);
        CHECK(echo_accepted(lst, kBasicCount * kStreamSize) == 0);
    }
    printf("l2cap pair: listener done\n");
    return 0;
}

int pair_connector(const u8* listener, bool basic)
{
    u8 addr[6];
    CHECK(controller_up(addr, false) == 0);
    static u8 out[4000], in[4000];
    // Enhanced retransmission on a stream socket; the first attempts may
    // find the other board not listening yet.  Lost commands are waited
    // out by the information and channel timers (4 s each side).
    int fd = -1;
    for (int attempt = 0; attempt < 20; attempt++) {
        fd = l2_socket(SOCK_STREAM);
        CHECK(big_mtu(fd) == 0);
        long tv[2] = {20, 0};
        sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, (long)tv, sizeof(tv));
        int err = l2_connect(fd, listener, 0x1003);
        if (err == 0)
            break;
        printf("l2cap pair: connect attempt %d: %d\n", attempt, err);
        close(fd);
        fd = -1;
        sleep_ms(500);
    }
    CHECK(fd >= 0);
    l2cap_options o;
    CHECK(get_opts(fd, &o) == 0 && o.mode == 3 && o.omtu == 4000);
    for (int k = 0; k < (int)(sizeof(kPairSizes) / sizeof(kPairSizes[0])); k++) {
        int n = kPairSizes[k];
        fill(out, n, k);
        CHECK(send_all(fd, out, n) == n);
        CHECK(recv_all(fd, in, n) == n);
        CHECK(!memcmp(in, out, n));
    }
    // Then a bulk transfer the other side reads late.
    static u8 bulk[kBulk];
    unsigned sum = 0;
    for (int k = 0; k < kBulk; k++) {
        bulk[k] = (u8)(k * 7 + (k >> 9));
        sum = sum * 31 + bulk[k];
    }
    for (int done = 0; done < kBulk; done += 4000)
        CHECK(send_all(fd, bulk + done, kBulk - done < 4000 ? kBulk - done : 4000) > 0);
    unsigned got_sum = 0;
    CHECK(recv_all(fd, reinterpret_cast<u8*>(&got_sum), 4) == 4);
    CHECK(got_sum == sum);
    printf("l2cap pair: enhanced retransmission echoed\n");
    close(fd);
    sleep_ms(500);
    if (!basic)
        return 0;

    fd = l2_socket(SOCK_SEQPACKET);
    CHECK(l2_connect(fd, listener, 0x1001) == 0);
    CHECK(get_opts(fd, &o) == 0 && o.mode == 0);
    for (int k = 0; k < kBasicCount; k++) {
        fill(out, kBasicSize, k);
        CHECK(sys(NR_SEND, fd, (long)out, kBasicSize, 0) == kBasicSize);
        int got = recv_timeout(fd, in, sizeof(in), 30000);
        if (got != kBasicSize)
            printf("l2cap pair: basic message %d came back as %d\n", k, got);
        CHECK(got == kBasicSize);
        CHECK(!memcmp(in, out, kBasicSize));
    }
    close(fd);

    // Streaming mode: numbered frames without acknowledgement, SDUs in
    // segments.
    fd = l2_socket(SOCK_SEQPACKET);
    CHECK(streaming_mode(fd) == 0);
    CHECK(l2_connect(fd, listener, 0x1005) == 0);
    CHECK(get_opts(fd, &o) == 0 && o.mode == 4 && o.omtu == 4000);
    for (int k = 0; k < kBasicCount; k++) {
        fill(out, kStreamSize, k + 7);
        CHECK(sys(NR_SEND, fd, (long)out, kStreamSize, 0) == kStreamSize);
        CHECK(recv_timeout(fd, in, sizeof(in), 30000) == kStreamSize);
        CHECK(!memcmp(in, out, kStreamSize));
    }
    printf("l2cap pair: basic echoed\n");
    close(fd);
    // The board stops when this program ends: let the disconnection out.
    sleep_ms(500);
    return 0;
}

// A HID-profile session between two boards: board 0E plays a Bluetooth
// keyboard on PSMs 0x11 (control) and 0x13 (interrupt), board 0F connects
// both channels and hands them to the kernel, whose session decodes the
// boot-protocol reports into key presses on an input device.
constexpr int EUNATCH = 42, ENOENT = 2, EEXIST = 17;

struct input_event {
    int sec, usec;
    u16 type, code;
    int value;
};

int hid_keyboard()
{
    u8 addr[6];
    CHECK(controller_up(addr, true) == 0);
    int lc = l2_socket(SOCK_SEQPACKET), li = l2_socket(SOCK_SEQPACKET);
    CHECK(l2_bind(lc, 0x0011) == 0 && sys(NR_LISTEN, lc, 1) == 0);
    CHECK(l2_bind(li, 0x0013) == 0 && sys(NR_LISTEN, li, 1) == 0);
    printf("hid keyboard: listening\n");
    int c = sys(NR_ACCEPT, lc, 0, 0);
    CHECK(c >= 0);
    printf("hid keyboard: control accepted\n");
    int i = sys(NR_ACCEPT, li, 0, 0);
    CHECK(i >= 0);
    printf("hid keyboard: interrupt accepted\n");
    u8 buf[64];
    // The host asks for the boot protocol and sends the LED state.
    CHECK(recv_timeout(c, buf, sizeof(buf), 20000) == 1 && buf[0] == 0x70);
    CHECK(recv_timeout(i, buf, sizeof(buf), 20000) == 3 && buf[0] == 0xa2 && buf[1] == 0x01 && buf[2] == 0x00);
    // The host turns caps lock on once it reads the input device: then the
    // keys are typed.
    CHECK(recv_timeout(i, buf, sizeof(buf), 20000) == 3 && buf[0] == 0xa2 && buf[1] == 0x01 && buf[2] == 0x02);
    // What a device may send on the control channel, and the host's
    // answers: a fatal handshake asks for a soft reset, a data frame of an
    // unknown report type is an invalid parameter, a request the host does
    // not serve is unsupported.
    static const u8 asks[][2] = {{0x0f, 0x12}, {0xa5, 0x04}, {0x40, 0x03}};
    for (auto& a : asks) {
        CHECK(sys(NR_SEND, c, (long)&a[0], 1, 0) == 1);
        CHECK(recv_timeout(c, buf, sizeof(buf), 20000) == 1 && buf[0] == a[1]);
    }
    static const u8 reports[][10] = {
        {0xa1, 0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0},        // a pressed
        {0xa1, 0x01, 0x00, 0x00, 0x01, 1, 1, 1, 1, 1},        // roll-over: a stays down
        {0xa1, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0},        // released
        {0xa1, 0x01, 0x00, 0x00, 0x95, 0x03, 0, 0, 0, 0},     // no key code; 3 is no key
        {0xa1, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0},
        {0xa1, 0x01, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0},        // left shift
        {0xa1, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0},
    };
    for (auto& r : reports)
        CHECK(sys(NR_SEND, i, (long)r, sizeof(r), 0) == (int)sizeof(r));
    // The host ends the session: the channels close.
    int n = recv_timeout(c, buf, sizeof(buf), 30000);
    close(c);
    close(i);

    // A second session in report mode: the host gave the kernel the report
    // descriptor, and the HID device it drives sends its initial input
    // report (8 bytes, no report id) before anything else.
    c = sys(NR_ACCEPT, lc, 0, 0);
    CHECK(c >= 0);
    i = sys(NR_ACCEPT, li, 0, 0);
    CHECK(i >= 0);
    CHECK(recv_timeout(i, buf, sizeof(buf), 20000) == 9 && buf[0] == 0xa2);
    CHECK(recv_timeout(i, buf, sizeof(buf), 20000) == 3 && buf[0] == 0xa2 && buf[1] == 0x01 && buf[2] == 0x02);
    static const u8 hid_reports[][9] = {
        {0xa1, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0},
        {0xa1, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0},
    };
    for (auto& r : hid_reports)
        CHECK(sys(NR_SEND, i, (long)r, sizeof(r), 0) == (int)sizeof(r));
    int m = recv_timeout(c, buf, sizeof(buf), 30000);
    close(c);
    close(i);

    // A third session with an idle timeout: the keyboard stays silent and
    // the host ends the session; frames cut short come first.
    c = sys(NR_ACCEPT, lc, 0, 0);
    CHECK(c >= 0);
    i = sys(NR_ACCEPT, li, 0, 0);
    CHECK(i >= 0);
    static const u8 shorts[][2] = {{0xa1, 0}, {0xa1, 0x01}, {0xa1, 0x02}};
    for (int k = 0; k < 3; k++)
        CHECK(sys(NR_SEND, i, (long)shorts[k], k ? 2 : 1, 0) == (k ? 2 : 1));
    int q;
    do
        q = recv_timeout(c, buf, sizeof(buf), 20000);
    while (q > 0);
    printf("hid keyboard: done (%d %d %d)\n", n, m, q);
    return 0;
}

int hid_host(const u8* keyboard)
{
    u8 addr[6];
    CHECK(controller_up(addr, false) == 0);
    int hs = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_HIDP);
    CHECK(hs == -ESOCKTNOSUPPORT);
    hs = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HIDP);
    CHECK(hs >= 0);
    hidp_connlist_req cl = {0, nullptr};
    CHECK(ioctl(hs, HIDPGETCONNLIST, &cl) == -EINVAL);
    hidp_conninfo ci = {};
    memcpy(ci.bdaddr, keyboard, 6);
    CHECK(ioctl(hs, HIDPGETCONNINFO, &ci) == -ENOENT);
    CHECK(ioctl(hs, 0x800448cau, &ci) == -EINVAL);

    int c = -1;
    for (int attempt = 0; attempt < 20 && c < 0; attempt++) {
        c = l2_socket(SOCK_SEQPACKET);
        if (l2_connect(c, keyboard, 0x0011) != 0) {
            close(c);
            c = -1;
            sleep_ms(500);
        }
    }
    CHECK(c >= 0);
    int i = l2_socket(SOCK_SEQPACKET);
    hidp_connadd_req req = {};
    req.ctrl_sock = c;
    req.intr_sock = i;
    req.subclass = 0x40;
    req.vendor = 0x1234;
    req.product = 0x5678;
    CHECK(ioctl(hs, HIDPCONNADD, &req) == -EBADFD);  // not connected yet
    CHECK(l2_connect(i, keyboard, 0x0013) == 0);
    CHECK(ioctl(hs, HIDPCONNADD, &req) == 0);
    CHECK(ioctl(hs, HIDPCONNADD, &req) == -EEXIST);
    CHECK(thread_named("khidpd_12345678"));

    int ev = find_event_device("Bluetooth HID Boot Protocol Device");
    CHECK(ev >= 0);
    input_event led = {0, 0, 0x11, 1, 1};  // caps lock on: the keyboard starts typing
    CHECK(write(ev, &led, sizeof(led)) == sizeof(led));
    // a pressed and released, then left shift pressed and released.
    const struct {
        u16 code;
        int value;
    } want[] = {{30, 1}, {30, 0}, {42, 1}, {42, 0}};
    int got = 0;
    for (int round = 0; round < 200 && got < 4; round++) {
        pollfd p = {ev, 1, 0};
        if (sys(NR_POLL, (long)&p, 1, 100) != 1)
            continue;
        input_event e[16];
        int n = read(ev, e, sizeof(e));
        for (int k = 0; k < n / (int)sizeof(input_event) && got < 4; k++)
            if (e[k].type == 1 && e[k].code == want[got].code && e[k].value == want[got].value)
                got++;
    }
    CHECK(got == 4);
    printf("hid host: keys arrived\n");

    hidp_conninfo list[4];
    cl = {4, list};
    CHECK(ioctl(hs, HIDPGETCONNLIST, &cl) == 0);
    CHECK(cl.cnum == 1 && !memcmp(list[0].bdaddr, keyboard, 6) && list[0].vendor == 0x1234 && list[0].state == 1);
    CHECK(!strcmp(list[0].name, "Bluetooth HID Boot Protocol Device"));
    char proc[1024];
    CHECK(slurp("/proc/net/hidp", proc, sizeof(proc)) > 0);

    struct {
        u8 bdaddr[6];
        u16 pad;
        unsigned flags;
    } del = {};
    memcpy(del.bdaddr, keyboard, 6);
    CHECK(ioctl(hs, HIDPCONNDEL, &del) == 0);
    // The session ends and tells both sockets.
    u8 buf[16];
    int n;
    do
        n = recv_timeout(c, buf, sizeof(buf), 5000);
    while (n > 0);
    CHECK(n == -EUNATCH);
    for (int t = 0; t < 50 && ioctl(hs, HIDPGETCONNINFO, &ci) == 0; t++)
        sleep_ms(100);
    CHECK(ioctl(hs, HIDPGETCONNINFO, &ci) == -ENOENT);
    close(c);
    close(i);
    close(ev);
    printf("hid host: session ended\n");

    // Report mode: a boot keyboard's report descriptor makes the session a
    // HID device on the HID bus, whose input device the HID core names.
    static const u8 rdesc[] = {
        0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
        0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
        0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
        0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
    };
    c = l2_socket(SOCK_SEQPACKET);
    i = l2_socket(SOCK_SEQPACKET);
    CHECK(l2_connect(c, keyboard, 0x0011) == 0 && l2_connect(i, keyboard, 0x0013) == 0);
    req = {};
    req.ctrl_sock = c;
    req.intr_sock = i;
    req.rd_size = sizeof(rdesc);
    req.rd_data = const_cast<u8*>(rdesc);
    req.vendor = 0x1234;
    req.product = 0x9abc;
    memcpy(req.name, "Round Two Keyboard", 19);
    CHECK(ioctl(hs, HIDPCONNADD, &req) == 0);
    CHECK(thread_named("khidpd_12349abc"));
    ev = find_event_device("Round Two Keyboard");
    CHECK(ev >= 0);
    CHECK(write(ev, &led, sizeof(led)) == sizeof(led));
    got = 0;
    for (int round = 0; round < 200 && got < 2; round++) {
        pollfd p = {ev, 1, 0};
        if (sys(NR_POLL, (long)&p, 1, 100) != 1)
            continue;
        input_event e[16];
        int r = read(ev, e, sizeof(e));
        for (int k = 0; k < r / (int)sizeof(input_event) && got < 2; k++)
            if (e[k].type == 1 && e[k].code == want[got].code && e[k].value == want[got].value)
                got++;
    }
    CHECK(got == 2);
    cl = {4, list};
    CHECK(ioctl(hs, HIDPGETCONNLIST, &cl) == 0);
    CHECK(cl.cnum == 1 && list[0].product == 0x9abc && !strcmp(list[0].name, "Round Two Keyboard"));
    CHECK(ioctl(hs, HIDPCONNDEL, &del) == 0);
    do
        n = recv_timeout(c, buf, sizeof(buf), 5000);
    while (n > 0);
    CHECK(n == -EUNATCH);
    close(c);
    close(i);
    close(ev);
    printf("hid host: report mode done\n");

    // Two seconds without traffic end a session with an idle timeout.
    c = l2_socket(SOCK_SEQPACKET);
    i = l2_socket(SOCK_SEQPACKET);
    CHECK(l2_connect(c, keyboard, 0x0011) == 0 && l2_connect(i, keyboard, 0x0013) == 0);
    req = {};
    req.ctrl_sock = c;
    req.intr_sock = i;
    req.subclass = 0x80;  // a mouse
    req.idle_to = 2;
    CHECK(ioctl(hs, HIDPCONNADD, &req) == 0);
    do
        n = recv_timeout(c, buf, sizeof(buf), 10000);
    while (n > 0);
    CHECK(n == -EUNATCH);
    close(c);
    close(i);
    sleep_ms(500);
    printf("hid host: idle session ended\n");
    return 0;
}

// Boards 0A and 0B exchange on both channels over a clean radio; 0C and
// 0D only over enhanced retransmission, on a radio that loses frames.
int case_pair()
{
    u8 addr[6];
    CHECK(controller_up(addr, false) == 0);
    CHECK(addr[1] == 0 && addr[2] == 0 && addr[3] == 0x3f);
    u8 listener[6];
    memcpy(listener, addr, 6);
    switch (addr[0]) {
    case 0x0a:
        return pair_listener(true);
    case 0x0c:
        return pair_listener(false);
    case 0x0b:
    case 0x0d:
        listener[0] = addr[0] - 1;
        return pair_connector(listener, addr[0] == 0x0b);
    case 0x0e:
        return hid_keyboard();
    case 0x0f:
        listener[0] = 0x0e;
        return hid_host(listener);
    default:
        CHECK(false);
    }
}

// Random socket calls with random arguments, bad pointers among them, on
// every kind of L2CAP socket and the HIDP control socket: errors only.
int case_socket_torture()
{
    unsigned x = 0x5eed1234;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static u8 buf[600];
    const long ptrs[] = {0, 1, (long)buf, (long)buf + 3, -4096, 0x7ffff000};
    const int types[] = {SOCK_SEQPACKET, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
    int fds[6];
    for (int k = 0; k < 6; k++)
        fds[k] = k < 4 ? l2_socket(types[k]) : sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, 6);
    for (int i = 0; i < 3000; i++) {
        int fd = fds[rnd() % 6];
        for (unsigned k = 0; k < sizeof(buf); k++)
            buf[k] = (u8)rnd();
        if (rnd() % 4 == 0) {  // a plausible address: the echo peer or any
            sockaddr_l2* a = reinterpret_cast<sockaddr_l2*>(buf);
            a->family = AF_BLUETOOTH;
            if (rnd() & 1)
                memcpy(a->bdaddr, kPeer, 6);
            a->psm = (rnd() & 1) ? 0x1001 : (u16)rnd();
        }
        long p = ptrs[rnd() % 6];
        int len = rnd() % 40;
        switch (rnd() % 9) {
        case 0:
            sys(NR_BIND, fd, p, len);
            break;
        case 1:
            if (rnd() % 8 == 0)
                sys(NR_CONNECT, fd, p, len);
            break;
        case 2:
            sys(NR_SETSOCKOPT, fd, (rnd() & 1) ? SOL_L2CAP : SOL_BLUETOOTH, rnd() % 12, p, len);
            break;
        case 3: {
            int l = (int)(rnd() % 20);
            sys(NR_GETSOCKOPT, fd, (rnd() & 1) ? SOL_L2CAP : SOL_BLUETOOTH, rnd() % 12, p,
                (rnd() & 1) ? (long)&l : p);
            break;
        }
        case 4:
            sys(NR_LISTEN, fd, rnd() % 3);
            break;
        case 5:
            sys(NR_SEND, fd, p, rnd() % 700, 0x40);
            break;
        case 6:
            sys(NR_RECV, fd, p, rnd() % 700, 0x40);
            break;
        case 7:
            ioctl(fd, (rnd() & 1) ? (0x400448c8u + rnd() % 12) : (0x800448c8u + rnd() % 12), (void*)p);
            break;
        default: {
            int k = rnd() % 6;
            close(fds[k]);
            fds[k] = k < 4 ? l2_socket(types[k]) : sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, 6);
            break;
        }
        }
    }
    for (int fd : fds)
        close(fd);
    // The stack still works.
    int fd = l2_socket(SOCK_SEQPACKET);
    CHECK(l2_connect(fd, kPeer, 0x1001) == 0);
    CHECK(sys(NR_SEND, fd, (long)"ping", 4, 0) == 4);
    CHECK(recv_timeout(fd, buf, sizeof(buf), 2000) == 4 && !memcmp(buf, "ping", 4));
    close(fd);
    return 0;
}

int set_enable_hs(bool on)
{
    int p = open("/sys/module/bluetooth/parameters/enable_hs", O_WRONLY);
    if (p < 0)
        return p;
    int n = write(p, on ? "1\n" : "0\n", 2);
    close(p);
    return n == 2 ? 0 : -1;
}

// The channel policy option exists only with high speed enabled, and only
// for the enhanced modes.
int case_channel_policy()
{
    constexpr int BT_CHANNEL_POLICY = 10, ENOPROTOOPT = 99, EOPNOTSUPP = 122;
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    int basic = l2_socket(SOCK_SEQPACKET), ertm = l2_socket(SOCK_STREAM);
    CHECK(basic >= 0 && ertm >= 0);
    unsigned v = 2, got = 0;
    int len = 4;
    CHECK(sys(NR_SETSOCKOPT, ertm, SOL_BLUETOOTH, BT_CHANNEL_POLICY, (long)&v, 4) == -ENOPROTOOPT);
    CHECK(sys(NR_GETSOCKOPT, ertm, SOL_BLUETOOTH, BT_CHANNEL_POLICY, (long)&got, (long)&len) == -ENOPROTOOPT);
    CHECK(set_enable_hs(true) == 0);
    CHECK(get_u32(ertm, SOL_BLUETOOTH, BT_CHANNEL_POLICY) == 0);
    CHECK(sys(NR_SETSOCKOPT, basic, SOL_BLUETOOTH, BT_CHANNEL_POLICY, (long)&v, 4) == -EOPNOTSUPP);
    v = 3;
    CHECK(sys(NR_SETSOCKOPT, ertm, SOL_BLUETOOTH, BT_CHANNEL_POLICY, (long)&v, 4) == -EINVAL);
    v = 2;
    CHECK(sys(NR_SETSOCKOPT, ertm, SOL_BLUETOOTH, BT_CHANNEL_POLICY, (long)&v, 4) == 0);
    CHECK(get_u32(ertm, SOL_BLUETOOTH, BT_CHANNEL_POLICY) == 2);
    CHECK(set_enable_hs(false) == 0);
    close(basic);
    close(ertm);
    return 0;
}

constexpr test_case kPeerCases[] = {
    {"up", case_up},
    {"socket rules", case_socket_rules},
    {"echo basic", case_echo_basic},
    {"stream refused by a basic peer", case_stream_refused_by_basic_peer},
    {"socket torture", case_socket_torture},
    {"channel policy", case_channel_policy},
    {"killed at once", case_killed_at_once},
    {"connects killed at once", case_connects_killed_at_once},
    {"exit killed at once", case_exit_killed_at_once},
    {"connect after shutdown", case_connect_after_shutdown},
    {"unusable link MTU", case_unusable_link_mtu},
};

constexpr test_case kPairCases[] = {
    {"pair", case_pair},
};

} // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    u8 addr[6] = {};
    controller_up(addr, false);
    if (!memcmp(addr, kSingle, 6))
        return run_cases("l2cap", kPeerCases);
    return run_cases("l2cap pair", kPairCases);
}
