/*
 * Serves one gdb connection over loopback TCP and drives the simulated machine from it. serve()
 * loops on read_packet(), which reassembles and verifies packets from in_, and passes the payload
 * to handle(), which answers directly or calls resume() to run the machine. While the machine
 * runs, poll_hook() watches the socket for Ctrl-C or a lost connection; bytes it does not consume
 * join in_ for the next read_packet(). The flags finished_ and detached_ end the loop, and after a
 * detach serve() carries the run to its end without gdb. Register and memory commands act on
 * g_thread_, which counts from 0 where gdb counts from 1.
 */
#include "gdbstub.h"

#include "devices/console.h"
#include "ending.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qsim {

namespace {

// These numbers are shared by target_xml(), read_register(), write_register() and the layout of
// the g and G packets, so a change has to be made in all of them. 32 + 6 + 32 + 2 gives the 72.
constexpr unsigned kNumRegs = 72;  // 32 GPRs, sr lo hi bad cause pc, 32 FPRs, fcsr, fir
constexpr unsigned kRegStatus = 32, kRegLo = 33, kRegHi = 34, kRegBad = 35, kRegCause = 36, kRegPc = 37;
constexpr unsigned kRegF0 = 38, kRegFcsr = 70, kRegFir = 71;

const char kHex[] = "0123456789abcdef";

std::string hex_byte(uint8_t b) { return {kHex[b >> 4], kHex[b & 15]}; }

// Register values travel as memory bytes, lowest first: 0x80001234 becomes "34120080".
// decode_word() is the inverse.
std::string hex_word(uint32_t v) {  // target (little-endian) byte order
    std::string s;
    for (int i = 0; i < 4; ++i) s += hex_byte(static_cast<uint8_t>(v >> (8 * i)));
    return s;
}

// Returns -1 for a non-digit, which parse_hex() uses as its end marker and the other decoders as
// an error.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A big-endian hex number as the protocol writes addresses and lengths.
bool parse_hex(const std::string& s, size_t& at, uint32_t& v) {
    // v is cleared even when no digit follows; thread_arg in handle() ignores the result and
    // relies on getting 0 then.
    v = 0;
    const size_t start = at;
    while (at < s.size() && hexval(s[at]) >= 0) v = (v << 4) | static_cast<uint32_t>(hexval(s[at++]));
    // On return `at` stands on the first character that is no digit, so for "80001000,4" the
    // caller checks the comma next. Fails when there is no digit at all; beyond eight digits the
    // upper ones are shifted out.
    return at > start;
}

bool decode_word(const std::string& s, size_t at, uint32_t& v) {
    // A register takes exactly eight digits, so a value cut short is refused before anything is
    // indexed.
    if (at + 8 > s.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
        const int hi = hexval(s[at + 2 * i]), lo = hexval(s[at + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        v |= static_cast<uint32_t>(hi * 16 + lo) << (8 * i);
    }
    return true;
}

// Describes the registers to gdb. The regnum values given here are the numbers gdb later sends in
// p and P and the order in which it splits a g reply, and each bitsize of 32 matches the eight
// digits of hex_word().
std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>mips</architecture>\n<feature name=\"org.gnu.gdb.mips.cpu\">\n";
    for (unsigned i = 0; i < 32; ++i)
        x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x += "<reg name=\"lo\" bitsize=\"32\" regnum=\"33\"/>\n<reg name=\"hi\" bitsize=\"32\" regnum=\"34\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"37\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.cp0\">\n"
         "<reg name=\"status\" bitsize=\"32\" regnum=\"32\"/>\n"
         "<reg name=\"badvaddr\" bitsize=\"32\" regnum=\"35\"/>\n"
         "<reg name=\"cause\" bitsize=\"32\" regnum=\"36\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.fpu\">\n";
    // f0 to f31 get numbers 38 to 69, directly below fcsr at 70.
    for (unsigned i = 0; i < 32; ++i)
        x += "<reg name=\"f" + std::to_string(i) + "\" bitsize=\"32\" type=\"ieee_single\" regnum=\"" +
             std::to_string(kRegF0 + i) + "\"/>\n";
    x += "<reg name=\"fcsr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>\n"
         "<reg name=\"fir\" bitsize=\"32\" group=\"float\" regnum=\"71\"/>\n</feature>\n</target>\n";
    return x;
}

}  // namespace

GdbStub::GdbStub(Machine& m, int port) : m_(m) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("gdb: socket: ") + std::strerror(errno));
    const int one = 1;
    // Lets a new run bind the port again while an old connection on it is still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listen_fd_, 1) < 0) {
        // The text is taken before close(), which may change errno. The socket is closed here
        // because a constructor that throws gets no destructor call.
        const std::string err = std::strerror(errno);
        close(listen_fd_);
        throw std::runtime_error("gdb: cannot listen on port " + std::to_string(port) + ": " + err);
    }
    socklen_t len = sizeof a;
    // With port 0 the kernel picks the port at bind, so the real number has to be read back for
    // port().
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

GdbStub::~GdbStub() {
    // The hook holds a pointer to this object and must not outlive it.
    m_.set_poll(nullptr, nullptr);
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

void GdbStub::serve() {
    // False means that the run ended before gdb connected, so there is nothing left to serve or
    // finish.
    if (!wait_readable(listen_fd_)) return;
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("gdb: accept: ") + std::strerror(errno));
    const int one = 1;
    // The protocol exchanges many tiny packets; without this, Nagle's algorithm could hold replies
    // back waiting for an acknowledgement.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_.set_poll(&GdbStub::poll_hook, this);
    m_.set_debugger_attached(true);
    // The answer to a '?' that comes before the first resume: signal 5 (SIGTRAP) on gdb's thread
    // 1.
    last_stop_ = "T05thread:01;";
    std::string p;
    while (!finished_ && !detached_) {
        if (!read_packet(p)) {
            detached_ = true;  // gdb went away: let the run finish by itself
            break;
        }
        handle(p);
    }
    // The hook goes before the run below, or a closed connection would keep interrupting a machine
    // that no debugger resumes.
    m_.set_poll(nullptr, nullptr);
    m_.set_debugger_attached(false);
    // Breakpoints and watchpoints are dropped first, since nobody is left to continue from them.
    // run() may return before the end, hence the loop. After a kill detached_ is not set and this
    // is skipped.
    if (detached_ && !m_.ended()) {
        m_.remove_all_debug();
        while (!m_.ended()) m_.run();
    }
}

// ---- Transport -------------------------------------------------------------

// The machine does not run while the stub waits, so nothing else reads the
// console: its keys are taken here, and Ctrl-A x ends the run as it would
// at any other time.  False when the run ended while waiting.
bool GdbStub::wait_readable(int fd) {
    for (;;) {
        dev::HostInput* console = m_.soc() ? m_.soc()->host_input() : nullptr;
        // poll() skips an entry whose descriptor is -1, so a machine without a console needs no
        // separate case.
        std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {console ? console->fd() : -1, POLLIN, 0}}};
        if (poll(p.data(), p.size(), -1) < 0) {
            // A signal interrupts poll() with EINTR. If the host flagged it, the run is stopped
            // and the ended() check below returns false; otherwise the revents are still zero and
            // the loop waits again.
            if (errno != EINTR) throw std::runtime_error(std::string("gdb: poll: ") + std::strerror(errno));
            if (Machine::host_signal) m_.stop(Ending::Error, 0, "interrupted by a signal");
        } else if (p[1].revents) {
            console->take_input();
        }
        if (m_.ended()) return false;
        // A hangup or error counts as readable too, so that the caller's recv() or accept4()
        // reports it.
        if (p[0].revents) return true;
    }
}

// A failed send does not throw: it marks gdb as gone, which ends serve()'s loop. Partial sends are
// continued from `done`.
void GdbStub::send_raw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would
        // kill the process.
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            detached_ = true;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Frames a reply as $data#checksum. "OK" sums to 0x4f + 0x4b = 0x9a and goes out as "$OK#9a".
void GdbStub::send_packet(const std::string& data) {
    uint8_t sum = 0;
    std::string out = "$";
    for (char ch : data) {
        // '#', '$', '}' and '*' are escaped so the reply cannot be misread.
        if (ch == '#' || ch == '$' || ch == '}' || ch == '*') {
            out += '}';
            out += static_cast<char>(ch ^ 0x20);
            // The checksum covers the bytes as sent, so the escape and the altered character are
            // both added; '}' itself goes out as "}]".
            sum = static_cast<uint8_t>(sum + '}' + (ch ^ 0x20));
        } else {
            out += ch;
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ch));
        }
    }
    out += '#';
    out += hex_byte(sum);
    send_raw(out);
}

// Returns the next intact payload, or false when the connection closed or the run ended during the
// wait. Packets already buffered are handed out before the socket is read again.
bool GdbStub::read_packet(std::string& out) {
    for (;;) {
        // Drop anything before the start of a packet (acks, stray Ctrl-C).
        const size_t start = in_.find('$');
        if (start != std::string::npos) {
            const size_t hash = in_.find('#', start);
            // Both checksum digits must have arrived; until then the partial packet stays in in_
            // and more is received.
            if (hash != std::string::npos && hash + 2 < in_.size()) {
                std::string body = in_.substr(start + 1, hash - start - 1);
                const int hi = hexval(in_[hash + 1]), lo = hexval(in_[hash + 2]);
                // Removed before the check, so a damaged packet is not parsed again; the "-" asks
                // gdb to resend it.
                in_.erase(0, hash + 3);
                uint8_t sum = 0;
                for (char ch : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ch));
                if (hi < 0 || lo < 0 || sum != hi * 16 + lo) {
                    if (ack_) send_raw("-");
                    continue;
                }
                if (ack_) send_raw("+");
                // Undo the binary escapes.
                out.clear();
                for (size_t i = 0; i < body.size(); ++i) {
                    // Escaped 0x03 turns back into '#' (0x23). This follows the checksum, which
                    // was formed over the escaped bytes.
                    if (body[i] == '}' && i + 1 < body.size())
                        out += static_cast<char>(body[++i] ^ 0x20);
                    else
                        out += body[i];
                }
                return true;
            }
        } else {
            // Without a '$' the buffer holds no start of a packet, so nothing in it is needed
            // later.
            in_.clear();
        }
        if (!wait_readable(fd_)) return false;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
    }
}

// Adapts the machine's plain callback and context pointer to a member call.
void GdbStub::poll_hook(void* self) { static_cast<GdbStub*>(self)->poll_interrupt(); }

void GdbStub::poll_interrupt() {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout keeps this from blocking, since it is called while the machine runs.
    if (poll(&p, 1, 0) <= 0) return;
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
        // The interrupt makes the machine return to resume(), which sees detached_ and sends no
        // reply.
        detached_ = true;
        m_.request_interrupt();
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        // gdb sends Ctrl-C as a bare 0x03 outside of packet framing. Other bytes are kept for
        // read_packet().
        if (buf[i] == 0x03)
            m_.request_interrupt();
        else
            in_ += buf[i];
    }
}

// ---- Commands --------------------------------------------------------------

std::string GdbStub::stop_reply(const RunStop& s) {
    if (s.kind == RunStop::Kind::Ended) {
        // Makes serve() leave its loop once the exit reply has been sent.
        finished_ = true;
        return "W" + hex_byte(static_cast<uint8_t>(ending_info(m_.ending()).exit_code));
    }
    const std::string thread = "thread:" + hex_byte(static_cast<uint8_t>(s.thread + 1)) + ";";
    // Signal 2 is SIGINT, what gdb expects after its Ctrl-C; the other stops report signal 5.
    if (s.kind == RunStop::Kind::Interrupt) return "T02" + thread;
    if (s.kind == RunStop::Kind::Watchpoint) {
        // watch_kind uses the numbers of the Z packets. A read watchpoint at 0x80001000 on thread
        // 0 gives "T05rwatch:80001000;thread:01;".
        const char* kind = s.watch_kind == 3 ? "rwatch" : s.watch_kind == 4 ? "awatch" : "watch";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s:%x;", kind, s.addr);
        return "T05" + std::string(buf) + thread;
    }
    return "T05" + thread;
}

// Blocks until the machine stops, and the stop reply is the only answer to the command. handle()
// therefore sends no "OK" for it.
void GdbStub::resume(bool step, int thread) {
    RunStop s;
    if (step) {
        s = m_.step(thread);
    } else {
        s = m_.run();
    }
    if (detached_ && s.kind != RunStop::Kind::Ended) return;  // gdb vanished while running
    // gdb looks at the thread that stopped, so register and memory commands that follow must mean
    // that one.
    if (s.kind != RunStop::Kind::Ended) g_thread_ = s.thread;
    last_stop_ = stop_reply(s);
    send_packet(last_stop_);
}

// Cause is read through read_cause(), not from a field, and fir reads as 0. A number of 72 or more
// returns false and leaves v untouched.
bool GdbStub::read_register(int t, unsigned n, uint32_t& v) const {
    const Cpu& c = m_.cpu(t);
    if (n < 32) v = c.r[n];
    else if (n == kRegStatus) v = c.status;
    else if (n == kRegLo) v = c.lo;
    else if (n == kRegHi) v = c.hi;
    else if (n == kRegBad) v = c.badvaddr;
    else if (n == kRegCause) v = c.read_cause();
    else if (n == kRegPc) v = c.pc;
    else if (n >= kRegF0 && n < kRegF0 + 32) v = c.fpr[n - kRegF0];
    else if (n == kRegFcsr) v = c.fcsr;
    else if (n == kRegFir) v = 0;
    else return false;
    return true;
}

// Status and cause go through the Cpu's own write functions. Writes to register 0 and fir are
// dropped but reported as done, so restoring a full register set succeeds.
bool GdbStub::write_register(int t, unsigned n, uint32_t v) {
    Cpu& c = m_.cpu(t);
    if (n == 0) return true;  // $zero stays zero
    if (n < 32) c.r[n] = v;
    else if (n == kRegStatus) c.write_status(v);
    else if (n == kRegLo) c.lo = v;
    else if (n == kRegHi) c.hi = v;
    else if (n == kRegBad) c.badvaddr = v;
    else if (n == kRegCause) c.write_cause(v);
    else if (n == kRegPc) c.pc = v;
    else if (n >= kRegF0 && n < kRegF0 + 32) c.fpr[n - kRegF0] = v;
    else if (n == kRegFcsr) c.fcsr = v;
    else if (n == kRegFir) return true;
    else return false;
    return true;
}

// The reply has 72 × 8 = 576 digits in number order. Every number below kNumRegs is known to
// read_register(), so its result needs no check.
std::string GdbStub::read_registers(int t) const {
    std::string out;
    for (unsigned n = 0; n < kNumRegs; ++n) {
        uint32_t v = 0;
        read_register(t, n, v);
        out += hex_word(v);
    }
    return out;
}

std::string GdbStub::read_memory(int t, uint32_t addr, uint32_t len) const {
    std::string out;
    const Cpu& c = m_.cpu(t);
    for (uint32_t i = 0; i < len; ++i) {
        // Translated byte by byte, so a range may cross into a page that is mapped elsewhere or
        // not at all.
        uint32_t pa;
        if (!c.debug_translate(addr + i, false, pa)) break;
        uint8_t b;
        if (const uint8_t* h = m_.ram().host(pa)) {
            b = *h;
        } else if (pa >= Machine::kRomBase && pa - Machine::kRomBase < Machine::kRomSize) {
            // The ROM window has no side effects; device registers do and are
            // not read behind the kernel's back.
            b = static_cast<uint8_t>(m_.bus().find(pa)->dev->read(pa - Machine::kRomBase, 1));
        } else {
            break;
        }
        out += hex_byte(b);
    }
    // A range that becomes unreadable partway gives the shorter part before it; the error is for a
    // range whose first byte cannot be read. A length of 0 gives an empty reply.
    return out.empty() && len ? "E01" : out;
}

// Stops at the first byte that cannot be translated or stored; the bytes before it remain written
// although the caller reports E01.
bool GdbStub::write_memory(int t, uint32_t addr, const std::string& bytes) {
    const Cpu& c = m_.cpu(t);
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint32_t pa;
        if (!c.debug_translate(addr + static_cast<uint32_t>(i), false, pa)) return false;
        if (!m_.write(pa, &bytes[i], 1)) return false;
    }
    return true;
}

std::string GdbStub::xfer_features(const std::string& args) const {
    // args: "target.xml:OFFSET,LENGTH"
    const size_t colon = args.find(':');
    if (colon == std::string::npos || args.substr(0, colon) != "target.xml") return "E00";
    size_t at = colon + 1;
    uint32_t off, len;
    if (!parse_hex(args, at, off) || at >= args.size() || args[at++] != ',' || !parse_hex(args, at, len))
        return "E00";
    // Built on first use and reused, as gdb fetches the document in several pieces.
    static const std::string xml = target_xml();
    if (off >= xml.size()) return "l";
    const std::string part = xml.substr(off, len);
    // 'l' marks the last piece and 'm' says that more follows, so gdb asks again at the next
    // offset.
    return (off + part.size() >= xml.size() ? "l" : "m") + part;
}

// Single-letter commands are handled by the switch, the longer named ones by the comparisons after
// it. An empty reply tells gdb that a command is not supported.
void GdbStub::handle(const std::string& p) {
    // Thread ids are hex, with -1 for all threads and 0 for whichever the stub picks; a missing
    // number also yields 0.
    auto thread_arg = [](const std::string& s, size_t at) -> int {
        if (s.compare(at, 2, "-1") == 0) return -1;
        uint32_t v = 0;
        parse_hex(s, at, v);
        return static_cast<int>(v);
    };
    if (p.empty()) return send_packet("");
    const char cmd = p[0];
    size_t at = 1;
    uint32_t addr = 0, len = 0;
    switch (cmd) {
    case '?': return send_packet(last_stop_);
    case 'g': return send_packet(read_registers(g_thread_));
    case 'G': {
        for (unsigned n = 0; n < kNumRegs; ++n) {
            uint32_t v;
            // Register n starts at 1 + 8n, pc (37) at 297. A shorter block sets the registers it
            // holds and leaves the rest alone.
            if (!decode_word(p, 1 + 8 * n, v)) break;
            write_register(g_thread_, n, v);
        }
        return send_packet("OK");
    }
    case 'p': {
        uint32_t n, v;
        if (!parse_hex(p, at, n) || !read_register(g_thread_, n, v)) return send_packet("E01");
        return send_packet(hex_word(v));
    }
    case 'P': {
        uint32_t n, v;
        if (!parse_hex(p, at, n) || at >= p.size() || p[at] != '=' || !decode_word(p, at + 1, v) ||
            !write_register(g_thread_, n, v))
            return send_packet("E01");
        return send_packet("OK");
    }
    case 'm':
        if (!parse_hex(p, at, addr) || at >= p.size() || p[at++] != ',' || !parse_hex(p, at, len))
            return send_packet("E01");
        // The cap of 4096 bytes makes at most 8192 digits, within the announced packet size of hex
        // 4000 (16384). gdb asks again for what a short reply leaves out.
        return send_packet(read_memory(g_thread_, addr, std::min<uint32_t>(len, 0x1000)));
    case 'M':
    case 'X': {
        if (!parse_hex(p, at, addr) || at >= p.size() || p[at++] != ',' || !parse_hex(p, at, len) ||
            at >= p.size() || p[at++] != ':')
            return send_packet("E01");
        std::string bytes;
        if (cmd == 'X') {
            // read_packet() has already undone the escapes, so these are the raw bytes.
            bytes = p.substr(at, len);
        } else {
            for (uint32_t i = 0; i < len; ++i) {
                if (at + 2 * i + 1 >= p.size()) return send_packet("E01");
                const int hi = hexval(p[at + 2 * i]), lo = hexval(p[at + 2 * i + 1]);
                if (hi < 0 || lo < 0) return send_packet("E01");
                bytes += static_cast<char>(hi * 16 + lo);
            }
        }
        // Catches an X packet with less data than it announced, before memory is touched. A
        // zero-length X passes and gets "OK", which is how gdb probes for the command.
        if (bytes.size() != len) return send_packet("E01");
        return send_packet(write_memory(g_thread_, addr, bytes) ? "OK" : "E01");
    }
    case 'c': return resume(false, g_thread_);
    case 's': return resume(true, g_thread_);
    case 'H': {
        if (p.size() < 2) return send_packet("E01");
        const int t = thread_arg(p, 2);
        // Only Hg with a real thread number changes the selection; "Hg2" selects index 1. Other
        // forms, such as "Hc-1", are accepted without effect.
        if (p[1] == 'g' && t > 0) {
            if (t > 2) return send_packet("E01");
            g_thread_ = t - 1;
        }
        return send_packet("OK");
    }
    case 'T': {
        const int t = thread_arg(p, 1);
        return send_packet(t == 1 || t == 2 ? "OK" : "E01");
    }
    case 'Z':
    case 'z': {
        if (p.size() < 2) return send_packet("E01");
        const int type = p[1] - '0';
        at = 2;
        if (at >= p.size() || p[at++] != ',' || !parse_hex(p, at, addr) || at >= p.size() || p[at++] != ',' ||
            !parse_hex(p, at, len))
            return send_packet("E01");
        const bool insert = cmd == 'Z';
        // Software and hardware breakpoints are treated alike, both going to the machine's own
        // breakpoint list.
        if (type == 0 || type == 1) {
            if (insert)
                m_.add_breakpoint(addr);
            else
                m_.remove_breakpoint(addr);
        } else if (type >= 2 && type <= 4) {
            if (insert)
                m_.add_watchpoint(addr, len, type);
            else
                m_.remove_watchpoint(addr, len, type);
        } else {
            return send_packet("");
        }
        return send_packet("OK");
    }
    // gdb expects no reply to k. Stopping the machine and setting finished_ makes serve() return
    // without resuming the run.
    case 'k':
        m_.stop(Ending::Quit, 0, "killed by the debugger");
        finished_ = true;
        return;
    case 'D':
        // serve() leaves its loop after this reply and lets the machine run on.
        detached_ = true;
        return send_packet("OK");
    default: break;
    }

    if (p.rfind("qSupported", 0) == 0)
        return send_packet("PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;vContSupported+");
    if (p == "QStartNoAckMode") {
        send_packet("OK");
        // This request was already acknowledged in read_packet(); later packets get neither "+"
        // nor "-".
        ack_ = false;
        return;
    }
    if (p.rfind("qXfer:features:read:", 0) == 0) return send_packet(xfer_features(p.substr(20)));
    // The second thread is listed only while its CPU runs; "l" in reply to the follow-up query
    // ends the list.
    if (p == "qfThreadInfo") return send_packet(m_.cpu(1).running ? "m1,2" : "m1");
    if (p == "qsThreadInfo") return send_packet("l");
    if (p == "qC") return send_packet("QC" + hex_byte(static_cast<uint8_t>(g_thread_ + 1)));
    if (p == "qAttached") return send_packet("1");
    if (p == "qSymbol::") return send_packet("OK");
    if (p.rfind("qThreadExtraInfo,", 0) == 0) {
        const int t = thread_arg(p, 17);
        if (t < 1 || t > 2) return send_packet("E01");
        const Cpu& c = m_.cpu(t - 1);
        const std::string text = "CPU " + std::to_string(t - 1) +
                                 (!c.running ? " (in reset)" : c.waiting ? " (waiting)" : "");
        // gdb expects this free text as hex digits, two for each character.
        std::string hex;
        for (char ch : text) hex += hex_byte(static_cast<uint8_t>(ch));
        return send_packet(hex);
    }
    if (p == "vCont?") return send_packet("vCont;c;C;s;S");
    if (p.rfind("vCont;", 0) == 0) {
        // All-stop: a step action for some thread steps that thread (the
        // others stay put); otherwise everything continues.
        size_t pos = 6;
        // The first step action decides: "vCont;s:2;c" steps thread index 1 and the "c" is not
        // reached. Signal numbers in C and S actions are not used.
        while (pos < p.size()) {
            const size_t end = p.find(';', pos);
            const std::string action = p.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (!action.empty() && (action[0] == 's' || action[0] == 'S')) {
                int t = g_thread_;
                const size_t colon = action.find(':');
                if (colon != std::string::npos) {
                    const int id = thread_arg(action, colon + 1);
                    // An id outside 1 to 2, such as -1, leaves the selected thread as the one to
                    // step.
                    if (id >= 1 && id <= 2) t = id - 1;
                }
                return resume(true, t);
            }
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return resume(false, g_thread_);
    }
    send_packet("");
}

}  // namespace qsim
