// TCP Fast Open on the server side, driven by hand-made SYNs from a raw
// socket over loopback: a cookie request gets a cookie, a SYN with that
// cookie and data makes a child whose data is readable before any ACK of
// the handshake, a wrong cookie gets the valid one and no Fast Open; the
// key setting is the administrator's; the counters show in
// /proc/net/netstat.
#include "tcp_util.h"

namespace {

using namespace tcpt;

constexpr u32 LO = ip(127, 0, 0, 1);
constexpr int TCP_FASTOPEN = 23;
constexpr long NR_SETUID = 4023;
constexpr const char* KEY = "/proc/sys/net/ipv4/tcp_fastopen_key";

using u32 = unsigned int;

void put16(u8* p, unsigned v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }
void put32(u8* p, u32 v) { p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v; }
u32 get32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// A SYN from 127.0.0.1:sport with a Fast Open option of cookie_len bytes
// (-1: none, 0: a request) and data.
int send_syn(int raw, u16 sport, u16 dport, u32 seq, const u8* cookie, int cookie_len, const char* data)
{
    u8 pkt[128] = {};
    int opt = 0;
    u8* o = pkt + 20;
    put16(o, 0x0204), put16(o + 2, 1460), opt = 4;
    if (cookie_len >= 0) {
        o[opt] = 254, o[opt + 1] = (u8)(4 + cookie_len), o[opt + 2] = 0xF9, o[opt + 3] = 0x89;
        memcpy(o + opt + 4, cookie, cookie_len);
        opt += 4 + cookie_len;
        while (opt & 3)
            o[opt++] = 1;
    }
    int dlen = data ? strlen(data) : 0;
    memcpy(pkt + 20 + opt, data, dlen);
    int len = 20 + opt + dlen;
    put16(pkt, sport), put16(pkt + 2, dport), put32(pkt + 4, seq);
    pkt[12] = (u8)((20 + opt) / 4 << 4), pkt[13] = 0x02;
    put16(pkt + 14, 65535);
    // The checksum over the pseudo header (both addresses 127.0.0.1).
    u32 sum = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + 6 + len;
    for (int i = 0; i < len; i += 2)
        sum += (u32)pkt[i] << 8 | (i + 1 < len ? pkt[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(pkt + 16, ~sum & 0xffff);
    sockaddr_in to = sin(LO, 0);
    return sys(NR_SENDTO, raw, (long)pkt, len, 0, (long)&to, sizeof(to));
}

struct synack {
    u32 seq, ack;
    int cookie_len;  // -1: no Fast Open option
    u8 cookie[16];
};

// The next SYN-ACK from the listener's port to dport.
int read_synack(int raw, u16 lport, u16 dport, synack* sa)
{
    u8 buf[256];
    for (int tries = 0; tries < 20; tries++) {
        int n = recv_(raw, buf, sizeof(buf));
        if (n < 40)
            return -1;
        const u8* t = buf + (buf[0] & 15) * 4;
        if ((t[0] << 8 | t[1]) != lport || (t[2] << 8 | t[3]) != dport ||
            t[13] != 0x12)
            continue;
        sa->seq = get32(t + 4), sa->ack = get32(t + 8), sa->cookie_len = -1;
        int hl = (t[12] >> 4) * 4;
        for (int i = 20; i + 1 < hl;) {
            if (t[i] == 1) {
                i++;
                continue;
            }
            if (t[i] == 254 && t[i + 2] == 0xF9 && t[i + 3] == 0x89) {
                sa->cookie_len = t[i + 1] - 4;
                memcpy(sa->cookie, t + i + 4, sa->cookie_len);
            }
            if (t[i + 1] < 2)
                break;
            i += t[i + 1];
        }
        return 0;
    }
    return -1;
}

long counter(const char* name) { return proc_counter("/proc/net/netstat", "TcpExt", name); }

int test_passive_fastopen()
{
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_fastopen", 2) == 0);
    int l = tcp_socket();
    CHECK(l >= 0 && bind_to(l, LO, 0) == 0);
    CHECK(setopt(l, SOL_TCP, TCP_FASTOPEN, 4) == 0);
    CHECK(listen_(l, 8) == 0);
    CHECK(setopt(l, SOL_TCP, TCP_FASTOPEN, -1) == -EINVAL);
    u16 lport = local_port(l);
    CHECK(sys(NR_FCNTL, l, F_SETFL, O_NONBLOCK) == 0);
    int raw = sock(AF_INET, SOCK_RAW, IPPROTO_TCP);
    CHECK(raw >= 0 && set_timeout(raw, 2000) == 0);
    long passive = counter("TCPFastOpenPassive"), reqd = counter("TCPFastOpenCookieReqd"),
         fail = counter("TCPFastOpenPassiveFail");

    // A cookie request: the SYN-ACK carries an 8-byte cookie, no child.
    synack sa;
    CHECK(send_syn(raw, 41001, lport, 1000, nullptr, 0, nullptr) > 0);
    CHECK(read_synack(raw, lport, 41001, &sa) == 0);
    CHECK(sa.ack == 1001 && sa.cookie_len == 8);
    u8 cookie[8];
    memcpy(cookie, sa.cookie, 8);
    CHECK(accept_(l) == -EAGAIN);

    // The cookie with data: the SYN-ACK acknowledges the data, sends no
    // cookie again, and the child is in the accept queue with the data.
    CHECK(send_syn(raw, 41002, lport, 5000, cookie, 8, "early bytes") > 0);
    CHECK(read_synack(raw, lport, 41002, &sa) == 0);
    CHECK(sa.ack == 5000 + 1 + 11 && sa.cookie_len == -1);
    int c = accept_(l);
    CHECK(c >= 0);
    char buf[32] = {};
    CHECK(recv_(c, buf, sizeof(buf), MSG_DONTWAIT) == 11 && !memcmp(buf, "early bytes", 11));
    utest::close(c);

    // A wrong cookie: the data is not taken and the valid cookie comes back.
    u8 wrong[8];
    memcpy(wrong, cookie, 8);
    wrong[0] ^= 0xff;
    CHECK(send_syn(raw, 41003, lport, 9000, wrong, 8, "refused") > 0);
    CHECK(read_synack(raw, lport, 41003, &sa) == 0);
    CHECK(sa.ack == 9001 && sa.cookie_len == 8 && !memcmp(sa.cookie, cookie, 8));
    CHECK(accept_(l) == -EAGAIN);

    // The same address gets the same cookie again.
    CHECK(send_syn(raw, 41004, lport, 12000, nullptr, 0, nullptr) > 0);
    CHECK(read_synack(raw, lport, 41004, &sa) == 0);
    CHECK(sa.cookie_len == 8 && !memcmp(sa.cookie, cookie, 8));

    CHECK(counter("TCPFastOpenPassive") == passive + 4);
    CHECK(counter("TCPFastOpenCookieReqd") == reqd + 2);
    CHECK(counter("TCPFastOpenPassiveFail") == fail + 1);

    // Fast Open off on the server: the data waits for the handshake.
    CHECK(write_sysctl("/proc/sys/net/ipv4/tcp_fastopen", 0) == 0);
    CHECK(send_syn(raw, 41005, lport, 15000, cookie, 8, "later") > 0);
    CHECK(read_synack(raw, lport, 41005, &sa) == 0);
    CHECK(sa.ack == 15001);
    CHECK(accept_(l) == -EAGAIN);
    utest::close(raw);
    utest::close(l);
    return 0;
}

// The key reads as four groups of hex digits; root may replace it (the
// cookies change with it), others may neither read nor write it.
int test_key_setting()
{
    char text[64] = {};
    CHECK(utest::slurp(KEY, text, sizeof(text)) == 36 && text[8] == '-' && text[17] == '-' && text[26] == '-');
    // The key drawn at start-up.
    CHECK(memcmp(text, "00000000-00000000-00000000-00000000", 35) != 0);
    char old[40] = {};
    memcpy(old, text, 35);
    int fd = utest::open(KEY, 1);
    CHECK(fd >= 0);
    const char* fresh = "00112233-44556677-8899aabb-ccddeeff\n";
    CHECK(write(fd, fresh, 36) == 36);
    utest::close(fd);
    CHECK(utest::slurp(KEY, text, sizeof(text)) == 36 && !memcmp(text, fresh, 36));
    fd = utest::open(KEY, 1);
    CHECK(fd >= 0);
    CHECK(write(fd, "not-a-key", 9) == -EINVAL);
    utest::close(fd);
    CHECK(utest::slurp(KEY, text, sizeof(text)) == 36 && !memcmp(text, fresh, 36));

    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        exit_(utest::open(KEY, 0) == -13 && utest::open(KEY, 1) == -13 ? 0 : 2);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);

    fd = utest::open(KEY, 1);
    CHECK(fd >= 0);
    CHECK(write(fd, old, 35) == 35);
    utest::close(fd);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"passive fast open", test_passive_fastopen},
    {"key setting", test_key_setting},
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
    return utest::run_cases("tcp fastopen", cases);
}
