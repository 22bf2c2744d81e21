#include "backend.h"
#include "fuzz.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace qsim::net {

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

struct HostFwd {
    bool udp = false;
    in_addr host{}, guest{};
    int host_port = 0, guest_port = 0;
};

int port_number(const std::string& v) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < 1 || n > 65535) throw std::invalid_argument("hostfwd: \"" + v + "\" is not a port");
    return static_cast<int>(n);
}

in_addr address(const std::string& v, const char* fallback) {
    in_addr a{};
    if (inet_aton(v.empty() ? fallback : v.c_str(), &a) == 0)
        throw std::invalid_argument("hostfwd: \"" + v + "\" is not an IPv4 address");
    return a;
}

// tcp:[HOSTADDR]:HOSTPORT-[GUESTADDR]:GUESTPORT
HostFwd parse_hostfwd(const std::string& v) {
    HostFwd f;
    const size_t dash = v.find('-');
    if (dash == std::string::npos) throw std::invalid_argument("hostfwd needs PROTO:[ADDR]:PORT-[ADDR]:PORT, not \"" + v + "\"");
    const std::vector<std::string> host = split(v.substr(0, dash), ':');
    const std::vector<std::string> guest = split(v.substr(dash + 1), ':');
    if (host.size() != 3 || guest.size() != 2 || (host[0] != "tcp" && host[0] != "udp"))
        throw std::invalid_argument("hostfwd needs tcp: or udp:[ADDR]:PORT-[ADDR]:PORT, not \"" + v + "\"");
    f.udp = host[0] == "udp";
    f.host = address(host[1], "127.0.0.1");
    f.host_port = port_number(host[2]);
    f.guest = address(guest[0], "10.0.2.15");
    f.guest_port = port_number(guest[1]);
    return f;
}

// What the user-mode DHCP server's replies are made to say beside what
// libslirp puts in them: an interface MTU (option 26) and a host name
// (option 12, in place of libslirp's), for tests of what a server may send.
struct DhcpAmend {
    uint32_t mtu = 0;  // 0: none added
    std::string hostname;
    bool any() const { return mtu || !hostname.empty(); }
};

struct Spec {
    std::string kind;
    std::vector<HostFwd> fwd;
    std::string path;
    uint64_t seed = 1, count = 1000, gap_us = 200;
    DhcpAmend dhcp;
};

uint64_t number(const std::string& key, const std::string& v, uint64_t min) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || *end || n < min) throw std::invalid_argument("--net: bad " + key + " \"" + v + "\"");
    return n;
}

uint16_t ip_checksum(const uint8_t* p, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Rewrites the options of a DHCP reply (IPv4, UDP 67 to 68, BOOTP reply
// with the magic cookie) in a frame: the amended options go before the
// end option, the ones they replace are dropped.  The frame grows when the
// options no longer fit its datagram; the UDP checksum is left out (0),
// which IPv4 allows.  Any other frame is left as it is.
void amend_dhcp_reply(std::vector<uint8_t>& f, const DhcpAmend& a) {
    constexpr size_t kEth = 14, kUdp = 8, kBootp = 236, kCookie = 4;
    if (f.size() < kEth + 20 || f[12] != 0x08 || f[13] != 0x00) return;
    const size_t ihl = static_cast<size_t>(f[kEth] & 0x0f) * 4;
    const size_t ip_len = static_cast<size_t>(f[kEth + 2] << 8 | f[kEth + 3]);
    const size_t udp = kEth + ihl, opts = udp + kUdp + kBootp + kCookie;
    if ((f[kEth] >> 4) != 4 || ihl < 20 || f[kEth + 9] != 17 || kEth + ip_len > f.size() || kEth + ip_len < opts) return;
    if ((f[udp] << 8 | f[udp + 1]) != 67 || (f[udp + 2] << 8 | f[udp + 3]) != 68 || f[udp + kUdp] != 2) return;
    static constexpr uint8_t kMagic[] = {99, 130, 83, 99};
    if (!std::equal(std::begin(kMagic), std::end(kMagic), f.begin() + static_cast<long>(opts - kCookie))) return;

    const size_t end = kEth + ip_len;
    std::vector<uint8_t> out;
    for (size_t i = opts; i < end && f[i] != 255;) {
        if (f[i] == 0) {
            ++i;
            continue;
        }
        if (i + 2 > end || i + 2 + f[i + 1] > end) break;
        const size_t len = 2u + f[i + 1];
        const bool replaced = (f[i] == 26 && a.mtu) || (f[i] == 12 && !a.hostname.empty());
        if (!replaced) out.insert(out.end(), f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i + len));
        i += len;
    }
    if (a.mtu) out.insert(out.end(), {26, 2, static_cast<uint8_t>(a.mtu >> 8), static_cast<uint8_t>(a.mtu)});
    if (!a.hostname.empty()) {
        out.push_back(12);
        out.push_back(static_cast<uint8_t>(a.hostname.size()));
        out.insert(out.end(), a.hostname.begin(), a.hostname.end());
    }
    out.push_back(255);

    const size_t new_end = std::max(end, opts + out.size());
    f.resize(std::max(f.size(), new_end));
    std::fill(f.begin() + static_cast<long>(opts), f.begin() + static_cast<long>(new_end), 0);
    std::copy(out.begin(), out.end(), f.begin() + static_cast<long>(opts));
    const size_t new_ip_len = new_end - kEth, udp_len = new_end - udp;
    f[kEth + 2] = static_cast<uint8_t>(new_ip_len >> 8);
    f[kEth + 3] = static_cast<uint8_t>(new_ip_len);
    f[kEth + 10] = f[kEth + 11] = 0;
    const uint16_t sum = ip_checksum(&f[kEth], ihl);
    f[kEth + 10] = static_cast<uint8_t>(sum >> 8);
    f[kEth + 11] = static_cast<uint8_t>(sum);
    f[udp + 4] = static_cast<uint8_t>(udp_len >> 8);
    f[udp + 5] = static_cast<uint8_t>(udp_len);
    f[udp + 6] = f[udp + 7] = 0;
}

Spec parse(const std::string& spec) {
    const std::vector<std::string> parts = split(spec, ',');
    Spec s;
    s.kind = parts[0];
    if (s.kind != "user" && s.kind != "socket" && s.kind != "fuzz")
        throw std::invalid_argument("--net: no back-end \"" + s.kind + "\" (user, socket, fuzz, wire or none)");
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t eq = parts[i].find('=');
        const std::string key = parts[i].substr(0, eq), val = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
        if (s.kind == "user" && key == "hostfwd") s.fwd.push_back(parse_hostfwd(val));
        else if (s.kind == "user" && key == "dhcp-mtu") {
            s.dhcp.mtu = static_cast<uint32_t>(number(key, val, 1));
            if (s.dhcp.mtu > 65535) throw std::invalid_argument("--net user: dhcp-mtu above 65535");
        } else if (s.kind == "user" && key == "dhcp-hostname" && !val.empty() && val.size() <= 255)
            s.dhcp.hostname = val;
        else if (s.kind == "socket" && key == "path" && !val.empty()) s.path = val;
        else if (s.kind == "fuzz" && key == "seed") s.seed = number(key, val, 0);
        else if (s.kind == "fuzz" && key == "count") s.count = number(key, val, 0);
        else if (s.kind == "fuzz" && key == "gap") s.gap_us = number(key, val, 1);
        else throw std::invalid_argument("--net " + s.kind + ": unknown setting \"" + parts[i] + "\"");
    }
    if (s.kind == "socket" && s.path.empty()) throw std::invalid_argument("--net socket needs path=SOCK");
    return s;
}

// ---------------------------------------------------------------------------
// User-mode networking: the board's segment holds a gateway 10.0.2.2 with a
// DHCP server and a DNS forwarder; libslirp turns the board's connections
// into host sockets and forwarded host ports into connections to the board.

class SlirpBackend final : public Backend {
public:
    SlirpBackend(const Spec& spec, dev::FrameSink& mac, const Clock& clock);
    ~SlirpBackend() override { slirp_cleanup(slirp_); }

    const char* name() const override { return "net-user"; }
    void transmit(std::span<const uint8_t> frame) override {
        slirp_input(slirp_, frame.data(), static_cast<int>(frame.size()));
    }
    Cycle next_event() const override;
    void advance(Cycle now) override;
    bool needs_pacing() const override { return has_fwd_; }

private:
    struct Timer {
        SlirpTimerId id;
        void* cb_opaque;
        Cycle at = kNever;
    };

    static ssize_t send_packet(const void* buf, size_t len, void* opaque) {
        auto* self = static_cast<SlirpBackend*>(opaque);
        const auto* bytes = static_cast<const uint8_t*>(buf);
        if (self->dhcp_.any()) {
            std::vector<uint8_t> frame(bytes, bytes + len);
            amend_dhcp_reply(frame, self->dhcp_);
            self->mac_.receive(frame);
        } else {
            self->mac_.receive({bytes, len});
        }
        return static_cast<ssize_t>(len);
    }
    static void guest_error(const char* msg, void*) { std::fprintf(stderr, "qsim: net user: %s\n", msg); }
    static int64_t clock_ns(void* opaque) {
        const auto* self = static_cast<SlirpBackend*>(opaque);
        return static_cast<int64_t>(static_cast<double>(self->clock_.now()) * 1e9 / static_cast<double>(self->clock_.hz()));
    }
    static void* timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque) {
        auto* self = static_cast<SlirpBackend*>(opaque);
        self->timers_.push_back(std::make_unique<Timer>(Timer{id, cb_opaque}));
        return self->timers_.back().get();
    }
    static void timer_free(void* timer, void* opaque) {
        auto* self = static_cast<SlirpBackend*>(opaque);
        std::erase_if(self->timers_, [timer](const std::unique_ptr<Timer>& t) { return t.get() == timer; });
    }
    static void timer_mod(void* timer, int64_t expire_ms, void* opaque) {
        auto* self = static_cast<SlirpBackend*>(opaque);
        static_cast<Timer*>(timer)->at = static_cast<Cycle>(expire_ms) * self->clock_.hz() / 1000;
    }
    static void register_fd(int, void*) {}
    static void notify(void*) {}
    static int add_poll(int fd, int events, void* opaque) {
        auto* self = static_cast<SlirpBackend*>(opaque);
        short ev = 0;
        if (events & SLIRP_POLL_IN) ev |= POLLIN;
        if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
        if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
        self->fds_.push_back({fd, ev, 0});
        return static_cast<int>(self->fds_.size() - 1);
    }
    static int get_revents(int idx, void* opaque) {
        const short r = static_cast<SlirpBackend*>(opaque)->fds_.at(static_cast<size_t>(idx)).revents;
        int ev = 0;
        if (r & POLLIN) ev |= SLIRP_POLL_IN;
        if (r & POLLOUT) ev |= SLIRP_POLL_OUT;
        if (r & POLLPRI) ev |= SLIRP_POLL_PRI;
        if (r & POLLERR) ev |= SLIRP_POLL_ERR;
        if (r & POLLHUP) ev |= SLIRP_POLL_HUP;
        return ev;
    }

    dev::FrameSink& mac_;
    const Clock& clock_;
    SlirpCb cb_{};
    Slirp* slirp_ = nullptr;
    std::vector<std::unique_ptr<Timer>> timers_;
    std::vector<pollfd> fds_;
    Cycle interval_;
    Cycle next_poll_ = 0;
    bool has_fwd_;
    DhcpAmend dhcp_;
};

SlirpBackend::SlirpBackend(const Spec& spec, dev::FrameSink& mac, const Clock& clock)
    : mac_(mac), clock_(clock), interval_(clock.hz() / 2000), has_fwd_(!spec.fwd.empty()), dhcp_(spec.dhcp) {
    cb_.send_packet = send_packet;
    cb_.guest_error = guest_error;
    cb_.clock_get_ns = clock_ns;
    cb_.timer_free = timer_free;
    cb_.timer_mod = timer_mod;
    cb_.register_poll_fd = register_fd;
    cb_.unregister_poll_fd = register_fd;
    cb_.notify = notify;
    cb_.timer_new_opaque = timer_new_opaque;

    SlirpConfig cfg{};
    cfg.version = 4;
    cfg.in_enabled = true;
    inet_aton("10.0.2.0", &cfg.vnetwork);
    inet_aton("255.255.255.0", &cfg.vnetmask);
    inet_aton("10.0.2.2", &cfg.vhost);
    inet_aton("10.0.2.15", &cfg.vdhcp_start);
    inet_aton("10.0.2.3", &cfg.vnameserver);
    cfg.vhostname = "qsim";
    cfg.if_mtu = 1500;
    cfg.if_mru = 1500;
    slirp_ = slirp_new(&cfg, &cb_, this);
    if (!slirp_) throw std::runtime_error("--net user: libslirp could not start");
    for (const HostFwd& f : spec.fwd) {
        if (slirp_add_hostfwd(slirp_, f.udp, f.host, f.host_port, f.guest, f.guest_port) < 0)
            throw std::runtime_error("--net user: cannot forward host port " + std::to_string(f.host_port) + ": " +
                                     std::strerror(errno));
    }
}

Cycle SlirpBackend::next_event() const {
    Cycle ev = next_poll_;
    for (const auto& t : timers_) ev = std::min(ev, t->at);
    return ev;
}

void SlirpBackend::advance(Cycle now) {
    for (size_t i = 0; i < timers_.size(); ++i) {
        if (timers_[i]->at <= now) {
            timers_[i]->at = kNever;
            slirp_handle_timer(slirp_, timers_[i]->id, timers_[i]->cb_opaque);
        }
    }
    if (now < next_poll_) return;
    next_poll_ = now + interval_;
    fds_.clear();
    uint32_t timeout = 0;
    slirp_pollfds_fill(slirp_, &timeout, add_poll, this);
    const int n = fds_.empty() ? 0 : ::poll(fds_.data(), fds_.size(), 0);
    slirp_pollfds_poll(slirp_, n < 0, get_revents, this);
}

// ---------------------------------------------------------------------------
// Emulators on one segment: the first to come binds the socket path and
// relays frames between every instance that greets it (each binds the path
// with its process id appended).

class SocketBackend final : public Backend {
public:
    SocketBackend(const Spec& spec, dev::FrameSink& mac, const Clock& clock);
    ~SocketBackend() override;

    const char* name() const override { return "net-socket"; }
    void transmit(std::span<const uint8_t> frame) override;
    Cycle next_event() const override { return next_poll_; }
    void advance(Cycle now) override;

private:
    bool send_to(const sockaddr_un& to, std::span<const uint8_t> frame);
    void flush();
    static sockaddr_un unix_address(const std::string& path);

    dev::FrameSink& mac_;
    int fd_ = -1;
    std::string path_, bound_;
    bool hub_ = false;
    sockaddr_un hub_addr_{};
    std::vector<sockaddr_un> peers_;
    struct Pending {
        sockaddr_un to;
        std::vector<uint8_t> frame;
    };
    static constexpr size_t kBacklog = 4096;
    std::deque<Pending> backlog_;
    Cycle interval_;
    Cycle next_poll_ = 0;
};

sockaddr_un SocketBackend::unix_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) throw std::invalid_argument("--net socket: path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

SocketBackend::SocketBackend(const Spec& spec, dev::FrameSink& mac, const Clock& clock)
    : mac_(mac), path_(spec.path), interval_(clock.hz() / 20000) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("--net socket: ") + std::strerror(errno));
    const int buf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    hub_addr_ = unix_address(path_);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&hub_addr_), sizeof hub_addr_) == 0) {
        hub_ = true;
        bound_ = path_;
        return;
    }
    if (errno != EADDRINUSE) throw std::runtime_error("--net socket: cannot bind " + path_ + ": " + std::strerror(errno));
    // A file there that is no socket (an image a board runs on, say) is
    // neither a hub to join nor one left by an earlier run, to be removed.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("--net socket: " + path_ + " is a file, not a socket (name another path)");
    }
    bound_ = path_ + "." + std::to_string(::getpid());
    ::unlink(bound_.c_str());
    const sockaddr_un own = unix_address(bound_);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0)
        throw std::runtime_error("--net socket: cannot bind " + bound_ + ": " + std::strerror(errno));
    // The greeting; a socket file nobody listens on is left from an earlier
    // run, and this instance takes the hub's place.
    if (::sendto(fd_, "", 0, 0, reinterpret_cast<const sockaddr*>(&hub_addr_), sizeof hub_addr_) < 0 &&
        errno == ECONNREFUSED) {
        ::close(fd_);
        ::unlink(bound_.c_str());
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&hub_addr_), sizeof hub_addr_) != 0)
            throw std::runtime_error("--net socket: cannot bind " + path_ + ": " + std::strerror(errno));
        hub_ = true;
        bound_ = path_;
    }
}

SocketBackend::~SocketBackend() {
    if (fd_ >= 0) ::close(fd_);
    if (!bound_.empty()) ::unlink(bound_.c_str());
}

bool SocketBackend::send_to(const sockaddr_un& to, std::span<const uint8_t> frame) {
    // The host queues only a few datagrams for a peer that has not read
    // yet: the rest wait here, in order, as in a switch's port buffer.
    if (backlog_.empty()) {
        const ssize_t n = ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n >= 0) return true;
        if (errno == ECONNREFUSED || errno == ENOENT) return false;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return true;
    }
    if (backlog_.size() < kBacklog) backlog_.push_back({to, std::vector<uint8_t>(frame.begin(), frame.end())});
    return true;
}

void SocketBackend::flush() {
    while (!backlog_.empty()) {
        const Pending& p = backlog_.front();
        const ssize_t n =
            ::sendto(fd_, p.frame.data(), p.frame.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return;
        backlog_.pop_front();
    }
}

void SocketBackend::transmit(std::span<const uint8_t> frame) {
    if (!hub_) {
        send_to(hub_addr_, frame);
        return;
    }
    std::erase_if(peers_, [&](const sockaddr_un& p) { return !send_to(p, frame); });
}

void SocketBackend::advance(Cycle now) {
    if (now < next_poll_) return;
    next_poll_ = now + interval_;
    flush();
    uint8_t buf[65536];
    for (;;) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        if (!hub_) {
            if (n > 0) mac_.receive({buf, static_cast<size_t>(n)});
            continue;
        }
        bool known = false;
        for (const sockaddr_un& p : peers_) known |= std::strcmp(p.sun_path, from.sun_path) == 0;
        if (!known && len > sizeof(sa_family_t)) peers_.push_back(from);
        if (n == 0) continue;
        const std::span<const uint8_t> frame{buf, static_cast<size_t>(n)};
        std::erase_if(peers_, [&](const sockaddr_un& p) {
            return std::strcmp(p.sun_path, from.sun_path) != 0 && !send_to(p, frame);
        });
        mac_.receive(frame);
    }
}

// ---------------------------------------------------------------------------
// A hostile peer at 10.0.2.2: once the board has sent its first frame (and
// so has an address to be attacked at), it sends `count` mutated frames,
// one every `gap` microseconds, then a well-formed UDP datagram to port
// 9999 saying "fuzz done N", so a program on the board knows the storm is
// over.  It answers the board's ARP requests for 10.0.2.2 in between.

class FuzzBackend final : public Backend {
public:
    FuzzBackend(const Spec& spec, dev::FrameSink& mac, const Clock& clock)
        : mac_(mac), clock_(clock), fuzzer_(spec.seed, kPeerMac, kPeerIp, kBoardIp), count_(spec.count),
          gap_(std::max<Cycle>(1, clock.hz() / 1'000'000 * spec.gap_us)) {}

    const char* name() const override { return "net-fuzz"; }
    bool needs_pacing() const override { return false; }

    void transmit(std::span<const uint8_t> frame) override {
        if (frame.size() < 14) return;
        if (!started_) {
            MacAddr board{};
            std::copy(frame.begin() + 6, frame.begin() + 12, board.begin());
            fuzzer_.set_board_mac(board);
            started_ = true;
            next_ = clock_.now() + gap_;
        }
        // An ARP request for the peer's address.
        if (frame.size() >= 42 && frame[12] == 0x08 && frame[13] == 0x06 && frame[21] == 1 &&
            std::equal(frame.begin() + 38, frame.begin() + 42, kPeerIpBytes.begin()))
            replies_.push_back(fuzzer_.arp_reply());
    }

    Cycle next_event() const override {
        if (!replies_.empty()) return clock_.now();
        return started_ && !done_ ? next_ : kNever;
    }

    void advance(Cycle now) override {
        while (!replies_.empty()) {
            mac_.receive(replies_.front());
            replies_.pop_front();
        }
        if (!started_ || done_) return;
        while (now >= next_ && !done_) {
            next_ += gap_;
            if (sent_ < count_) {
                mac_.receive(fuzzer_.next());
                ++sent_;
                continue;
            }
            const std::string text = "fuzz done " + std::to_string(sent_);
            mac_.receive(fuzzer_.udp(9999, 9999, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
            std::cerr << "qsim: net-fuzz: " << sent_ << " frames sent\n";
            done_ = true;
        }
    }

private:
    static constexpr MacAddr kPeerMac{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
    static constexpr uint32_t kPeerIp = 0x0A000202, kBoardIp = 0x0A00020F;
    static constexpr std::array<uint8_t, 4> kPeerIpBytes{10, 0, 2, 2};

    dev::FrameSink& mac_;
    const Clock& clock_;
    FrameFuzzer fuzzer_;
    std::deque<std::vector<uint8_t>> replies_;
    uint64_t count_, sent_ = 0;
    Cycle gap_, next_ = 0;
    bool started_ = false, done_ = false;
};

}  // namespace

void check_backend(const std::string& spec) { parse(spec); }

std::unique_ptr<Backend> make_backend(const std::string& spec, dev::FrameSink& mac, const Clock& clock) {
    const Spec s = parse(spec);
    if (s.kind == "user") return std::make_unique<SlirpBackend>(s, mac, clock);
    if (s.kind == "fuzz") return std::make_unique<FuzzBackend>(s, mac, clock);
    return std::make_unique<SocketBackend>(s, mac, clock);
}

// ---------------------------------------------------------------------------

PcapWriter::PcapWriter(const std::string& path, const Clock& clock)
    : f_(std::fopen(path.c_str(), "wb")), path_(path), clock_(clock) {
    if (!f_) throw std::runtime_error("--pcap: cannot create " + path + ": " + std::strerror(errno));
    // Microsecond timestamps, Ethernet link type.
    const uint32_t head[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 1};
    std::fwrite(head, sizeof head, 1, f_);
    check();
}

PcapWriter::~PcapWriter() {
    if (f_) std::fclose(f_);
}

void PcapWriter::flush() {
    if (!f_) return;
    std::fflush(f_);
    check();
}

void PcapWriter::record(Cycle at, std::span<const uint8_t> frame) {
    if (!f_) return;
    const uint64_t us = static_cast<uint64_t>(static_cast<double>(at) * 1e6 / static_cast<double>(clock_.hz()));
    const uint32_t head[4] = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
                              static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
    std::fwrite(head, sizeof head, 1, f_);
    std::fwrite(frame.data(), 1, frame.size(), f_);
    check();
}

void PcapWriter::check() {
    if (!std::ferror(f_)) return;
    const int err = errno;
    std::fclose(f_);
    f_ = nullptr;
    std::fprintf(stderr, "qsim: --pcap %s: %s; recording stopped\n", path_.c_str(),
                 err == EPIPE ? "its reader went away" : std::strerror(err));
}

}  // namespace qsim::net
