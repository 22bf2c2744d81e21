// What the TCP test programs share: the socket calls, addresses and the
// data pattern checked at the far end.
#pragma once

#include "../rt/utest.h"

namespace tcpt {

using u8 = unsigned char;
using u16 = unsigned short;

// The values follow the MIPS o32 system call table, which starts at 4000, so they hold for that
// ABI alone.
constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_CONNECT = 4170, NR_LISTEN = 4174,
               NR_ACCEPT = 4168, NR_GETSOCKNAME = 4172, NR_GETPEERNAME = 4171, NR_SENDTO = 4180,
               NR_RECVFROM = 4176, NR_SHUTDOWN = 4182, NR_SETSOCKOPT = 4181, NR_GETSOCKOPT = 4173, NR_POLL = 4188,
               NR_FCNTL = 4055;
// MIPS numbers these two the other way round from most Linux ports: stream is 2 and datagram is 1.
constexpr int AF_INET = 2, AF_UNSPEC = 0, SOCK_STREAM = 2, SOCK_DGRAM = 1, SOCK_RAW = 3, IPPROTO_TCP = 6;
constexpr int SOL_SOCKET = 0xffff, SOL_TCP = 6, SO_REUSEADDR = 0x0004, SO_KEEPALIVE = 0x0008, SO_LINGER = 0x0080,
              SO_RCVTIMEO = 0x1006, SO_SNDTIMEO = 0x1005, SO_ERROR = 0x1007, SO_RCVBUF = 0x1002;
constexpr int MSG_OOB = 1, MSG_PEEK = 2, MSG_DONTWAIT = 0x40, MSG_WAITALL = 0x100, MSG_NOSIGNAL = 0x4000;
constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5, TCP_KEEPCNT = 6,
              TCP_SYNCNT = 7, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_WINDOW_CLAMP = 10, TCP_INFO = 11,
              TCP_QUICKACK = 12, TCP_CONGESTION = 13, TCP_USER_TIMEOUT = 18;
constexpr int O_NONBLOCK = 0x80, F_SETFL = 4, F_GETFL = 3;
// MIPS errno values, which differ from the generic Linux ones above the low numbers. They are
// positive here; a failing call returns the negated value.
constexpr int EAGAIN = 11, EINVAL = 22, EPIPE = 32, ENOPROTOOPT = 99, EADDRINUSE = 125, ECONNRESET = 131,
              ENOTCONN = 134, ETIMEDOUT = 145, ECONNREFUSED = 146, EINPROGRESS = 150, EISCONN = 133,
              ENOENT = 2, EPERM = 1;

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};

// Mirrors the kernel's layout: 8 single bytes, then 24 words, 8 + 24 * 4 = 104. The kernel fills
// it by position, so a field added or moved in the middle shifts the meaning of those after it.
struct tcp_info {
    u8 state, ca_state, retransmits, probes, backoff, options, wscale, pad;
    u32 rto, ato, snd_mss, rcv_mss, unacked, sacked, lost, retrans, fackets;
    u32 last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
    u32 pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering, rcv_rtt, rcv_space,
        total_retrans;
};
static_assert(sizeof(tcp_info) == 104);

// The first octet goes in the lowest byte, so on a little-endian machine the word lies in memory
// in network order. That is why sin() swaps the port but not the address.
constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
// Swaps unconditionally, so it is its own inverse: port 80, 0x0050, becomes 0x5000 and back.
// local_port() relies on this to decode.
constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }
inline sockaddr_in sin(u32 addr, u16 port) { return sockaddr_in{AF_INET, be16(port), addr, {}}; }
inline int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
inline int tcp_socket() { return sock(AF_INET, SOCK_STREAM, 0); }
inline int bind_to(int fd, u32 addr, u16 port)
{
    sockaddr_in sa = sin(addr, port);
    return sys(NR_BIND, fd, (long)&sa, sizeof(sa));
}
inline int connect_to(int fd, u32 addr, u16 port)
{
    sockaddr_in sa = sin(addr, port);
    return sys(NR_CONNECT, fd, (long)&sa, sizeof(sa));
}
inline int listen_(int fd, int backlog) { return sys(NR_LISTEN, fd, backlog); }
inline int accept_(int fd) { return sys(NR_ACCEPT, fd, 0, 0); }
inline int send_(int fd, const void* buf, int len, int flags = 0) { return sys(NR_SENDTO, fd, (long)buf, len, flags, 0, 0); }
inline int recv_(int fd, void* buf, int len, int flags = 0) { return sys(NR_RECVFROM, fd, (long)buf, len, flags, 0, 0); }
inline int shutdown_(int fd, int how) { return sys(NR_SHUTDOWN, fd, how); }
inline int setopt(int fd, int level, int name, int val) { return sys(NR_SETSOCKOPT, fd, level, name, (long)&val, sizeof(val)); }
inline int getopt(int fd, int level, int name, int* val)
{
    // The length is read and written by the kernel, so it needs a variable of its own; the size
    // handed back is dropped.
    int len = sizeof(*val);
    return sys(NR_GETSOCKOPT, fd, level, name, (long)val, (long)&len);
}
inline int get_info(int fd, tcp_info* info)
{
    int len = sizeof(*info);
    return sys(NR_GETSOCKOPT, fd, SOL_TCP, TCP_INFO, (long)info, (long)&len);
}
inline int set_timeout(int fd, int ms)
{
    // Seconds and microseconds: 1500 ms gives {1, 500000}. Zero means no timeout, so calls would
    // block without limit.
    long tv[2] = {ms / 1000, (ms % 1000) * 1000};
    int a = sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
    int b = sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, (long)tv, sizeof(tv));
    // Both directions are attempted even if the first fails; the first error wins.
    return a ? a : b;
}
inline u16 local_port(int fd)
{
    sockaddr_in sa = {};
    int len = sizeof(sa);
    // The result is not passed on: if the call fails, sa stays zero and the caller sees port 0.
    sys(NR_GETSOCKNAME, fd, (long)&sa, (long)&len);
    return be16(sa.port);
}

// The byte at stream offset i of a transfer tagged `seed`: an offset or
// ordering fault shows as a mismatch.
inline u8 pattern(u32 i, u32 seed) { return (u8)((i * 2654435761u + seed) >> 13); }

// Sends len pattern bytes in chunks of `chunk`; 0 or the failing result.
inline int send_pattern(int fd, u32 len, u32 seed, int chunk)
{
    // chunk must lie between 1 and 16384, the size of this buffer.
    static u8 buf[16384];
    for (u32 off = 0; off < len;) {
        // The last chunk is cut to what remains: len 10000 with chunk 4096 sends 4096, 4096 and
        // 1808.
        int n = len - off < (u32)chunk ? len - off : chunk;
        for (int i = 0; i < n; i++)
            buf[i] = pattern(off + i, seed);
        int w = send_(fd, buf, n);
        if (w <= 0)
            return w ? w : -1;
        // Advances by what was accepted, not by n. After a short send the next round rebuilds the
        // buffer from the new offset, so the stream has no gap or repeat.
        off += w;
    }
    return 0;
}

// Receives until end of stream; the byte count, or -1 at the first wrong
// byte, or the failing result.
inline long recv_pattern(int fd, u32 seed)
{
    static u8 buf[16384];
    long total = 0;
    for (;;) {
        int n = recv_(fd, buf, sizeof(buf));
        if (n < 0)
            return n;
        if (n == 0)
            return total;
        // Bytes are checked by their offset in the stream, so the reads need not line up with the
        // sender's chunks.
        for (int i = 0; i < n; i++)
            if (buf[i] != pattern(total + i, seed)) {
                printf("    byte %ld: %02x, expected %02x\n", total + i, buf[i], pattern(total + i, seed));
                return -1;
            }
        total += n;
    }
}

// The value of counter `name` in the group `group` of a /proc/net file
// laid out as name lines followed by value lines.
inline long proc_counter(const char* path, const char* group, const char* name)
{
    static char text[8192];
    if (utest::slurp(path, text, sizeof(text)) <= 0)
        return -1;
    int glen = strlen(group), nlen = strlen(name);
    for (char* line = text; *line;) {
        char* next = line;
        while (*next && *next != '\n')
            next++;
        char* values = *next ? next + 1 : next;
        // The colon keeps group "Tcp" from matching a "TcpExt:" line. The value line passes this
        // test too, but its columns are numbers, so no counter name matches there.
        if (!memcmp(line, group, glen) && line[glen] == ':') {
            // Find the column of the name, then the same column of the
            // following line.
            int col = 0;
            for (char* p = line + glen + 1; p < next;) {
                while (p < next && *p == ' ')
                    p++;
                char* start = p;
                while (p < next && *p != ' ')
                    p++;
                // Comparing the length as well demands a whole name, not a prefix of a longer one.
                if (p - start == nlen && !memcmp(start, name, nlen)) {
                    char* v = values + glen + 1;
                    // With "Tcp: A B" over "Tcp: 5 -1" and name B, col is 1: the pass for c = 0
                    // skips "5" and the next reads -1. Such a value looks the same to the caller
                    // as a counter that was not found.
                    for (int c = 0; c <= col; c++) {
                        while (*v == ' ')
                            v++;
                        if (c == col) {
                            long r = 0;
                            bool neg = *v == '-';
                            if (neg)
                                v++;
                            while (*v >= '0' && *v <= '9')
                                r = r * 10 + (*v++ - '0');
                            return neg ? -r : r;
                        }
                        while (*v && *v != ' ' && *v != '\n')
                            v++;
                    }
                }
                col++;
            }
        }
        line = *next ? next + 1 : next;
    }
    return -1;
}

inline void sleep_ms(long ms)
{
    // Seconds and nanoseconds: 1500 ms gives {1, 500000000}.
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// Writes a number into a /proc/sys file; 0 or an error.
inline int write_sysctl(const char* path, long v)
{
    char buf[24];
    int n = 0;
    char tmp[24];
    // Digits come out lowest first and are reversed below; 120 is stored as "021". The body runs
    // at least once so that 0 still gives a digit. v must not be negative, as no sign is written.
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    buf[n] = '\n';
    int fd = utest::open(path, 1);
    if (fd < 0)
        return fd;
    int r = (int)write(fd, buf, n + 1);
    utest::close(fd);
    // A short write counts as failure too, and both give -1; only an error from open keeps its
    // code.
    return r == n + 1 ? 0 : -1;
}

// Rows of /proc/net/tcp in state `st` whose foreign port is `port`.
inline int count_tcp_rows(u16 port, int st)
{
    static char text[262144];
    if (utest::slurp("/proc/net/tcp", text, sizeof(text)) <= 0)
        return -1;
    // Takes upper-case digits only, which is how /proc/net/tcp prints them.
    auto hex = [](const char* p, int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++)
            v = v * 16 + (p[i] <= '9' ? p[i] - '0' : p[i] - 'A' + 10);
        return v;
    };
    int rows = 0;
    for (char* line = text; *line;) {
        char* next = line;
        while (*next && *next != '\n')
            next++;
        // The row number varies in width, so columns are counted from its colon: the foreign port
        // is at 25 and the state at 30. The heading has no colon, so c reaches next and the length
        // test drops it. Ports are printed in host order, so port 80 reads 0050 and needs no
        // be16().
        char* c = line;
        while (c < next && *c != ':')
            c++;
        // "N: LLLLLLLL:PPPP RRRRRRRR:PPPP SS"
        if (next - c > 32 && c[1] == ' ' && hex(c + 25, 4) == port && (int)hex(c + 30, 2) == st)
            rows++;
        line = *next ? next + 1 : next;
    }
    return rows;
}

}  // namespace tcpt
