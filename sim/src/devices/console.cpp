#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qsim::dev {

// ---- HostOutput --------------------------------------------------------------

std::unique_ptr<HostOutput> HostOutput::open(const std::string& path, std::FILE* fallback,
                                             Flush flush) {
    if (path.empty())
        return std::make_unique<HostOutput>(Key(), fallback, false, flush,
                                            fallback == stderr ? "standard error" : "standard output");
    if (path == "-") return std::make_unique<HostOutput>(Key(), nullptr, false, flush, path);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    return std::make_unique<HostOutput>(Key(), f, true, flush, path);
}

HostOutput::~HostOutput() {
    if (owned_ && file_)
        std::fclose(file_);
    else
        flush();
}

void HostOutput::put(uint8_t byte) {
    if (!file_) return;
    std::fputc(byte, file_);
    if (flush_ == Flush::PerByte || (flush_ == Flush::PerLine && byte == '\n')) std::fflush(file_);
    check();
}

void HostOutput::flush() {
    if (!file_) return;
    std::fflush(file_);
    check();
}

void HostOutput::check() {
    if (!std::ferror(file_)) return;
    const int err = errno;
    if (owned_) std::fclose(file_);
    file_ = nullptr;
    if (err == EPIPE)
        std::fprintf(stderr, "qsim: %s: its reader went away; the rest of this output is dropped\n", name_.c_str());
    else
        std::fprintf(stderr, "qsim: %s: %s; the rest of this output is dropped\n", name_.c_str(), std::strerror(err));
}

// ---- ConsoleMonitor ----------------------------------------------------------

namespace {

// Lines longer than this are still passed on whole; only the copy kept for
// last_line() and the markers is cut.
constexpr size_t kMaxLine = 4096;

}  // namespace

void ConsoleMonitor::watch(std::string marker, bool at_line_start, Ending ending) {
    watches_.push_back({std::move(marker), at_line_start, ending});
}

void ConsoleMonitor::put(uint8_t byte) {
    out_.put(byte);
    for (SerialSink* tap : taps_) tap->put(byte);

    if (byte == '\r') return;  // the kernel ends its lines with "\r\n"
    if (byte == '\n') {
        last_ = std::move(current_);
        current_.clear();
        overlong_ = false;
        if (hit_ != kNoHit) {
            const Ending why = watches_[hit_].ending;
            hit_ = kNoHit;
            run_.stop(why, 0, last_);
        }
        return;
    }
    // An endless line (a program writing bytes without a new line) keeps
    // only its tail, so a marker written after it is still seen.
    if (current_.size() >= kMaxLine) {
        current_.erase(0, kMaxLine / 2);
        overlong_ = true;
    }
    current_.push_back(static_cast<char>(byte));
    if (hit_ != kNoHit) return;
    for (size_t i = 0; i < watches_.size(); ++i) {
        const Watch& w = watches_[i];
        if (w.at_line_start ? !overlong_ && current_ == w.marker : current_.ends_with(w.marker)) {
            hit_ = i;
            break;
        }
    }
}

// ---- LineWindow --------------------------------------------------------------

void LineWindow::put(uint8_t byte) {
    if (byte == '\r') return;
    if (byte != '\n') {
        if (line_.size() < 4096) line_.push_back(static_cast<char>(byte));
        return;
    }
    const std::string& edge = open_ ? to_ : from_;
    if (!edge.empty() && line_.starts_with(edge)) {
        open_ = !open_;
        set_(open_);
    }
    line_.clear();
}

// ---- LineMarks ---------------------------------------------------------------

void LineMarks::put(uint8_t byte) {
    if (byte == '\r') return;
    if (byte == '\n') {
        for (const std::string& p : prefixes_) {
            if (line_.starts_with(p)) {
                std::fprintf(out_, "qsim: mark cycle=%llu instructions=%llu: %s\n",
                             static_cast<unsigned long long>(at_), static_cast<unsigned long long>(count_),
                             line_.c_str());
                std::fflush(out_);
                break;
            }
        }
        line_.clear();
        return;
    }
    if (line_.empty()) {
        at_ = clock_.now();
        count_ = instructions_();
    }
    // The line is kept whole for the report, but not without bound.
    if (line_.size() < kMaxLine) line_.push_back(static_cast<char>(byte));
}

// ---- RawTerminal -------------------------------------------------------------

namespace {

// Signal handlers can only reach static storage.
int g_term_fd = -1;
termios g_saved{};
volatile std::sig_atomic_t g_raw = 0;

constexpr std::array kFatalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                                      SIGSEGV, SIGBUS, SIGFPE, SIGILL};
std::array<struct sigaction, kFatalSignals.size()> g_previous{};

void restore_from_signal(int sig) {
    if (g_raw) {
        tcsetattr(g_term_fd, TCSAFLUSH, &g_saved);
        g_raw = 0;
    }
    // Hand the signal to whoever had it before, or to the default action.
    for (size_t i = 0; i < kFatalSignals.size(); ++i)
        if (kFatalSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
    raise(sig);
}

void restore_at_exit() { RawTerminal::restore(); }

}  // namespace

RawTerminal::RawTerminal(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    g_term_fd = fd;
    g_saved = t;
    // Every key goes to the guest unchanged: no echo, no line editing, no
    // signals from the keyboard, no translation of carriage returns.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit(restore_at_exit);
        struct sigaction sa{};
        sa.sa_handler = restore_from_signal;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < kFatalSignals.size(); ++i)
            sigaction(kFatalSignals[i], &sa, &g_previous[i]);
    }
    if (tcsetattr(fd, TCSAFLUSH, &t) == 0) g_raw = 1;
}

RawTerminal::~RawTerminal() { restore(); }

void RawTerminal::restore() {
    if (g_raw) {
        tcsetattr(g_term_fd, TCSAFLUSH, &g_saved);
        g_raw = 0;
    }
}

// ---- HostInput ---------------------------------------------------------------

namespace {

constexpr char kEscape = 0x01;  // Ctrl-A
constexpr uint64_t kPollsPerSecond = 4000;
constexpr uint64_t kEndsPerSecond = 20;

}  // namespace

HostInput::HostInput(int fd, bool escapes, Uart16550& uart, const Clock& clock, RunControl& run)
    : fd_(fd), escapes_(escapes), uart_(uart), run_(run),
      interval_(clock.hz() / kPollsPerSecond ? clock.hz() / kPollsPerSecond : 1),
      end_interval_(clock.hz() / kEndsPerSecond ? clock.hz() / kEndsPerSecond : 1) {}

HostInput::HostInput(Uart16550& uart, const Clock& clock, RunControl& run)
    : HostInput(-1, false, uart, clock, run) {
    eof_ = true;
}

void HostInput::advance(Cycle now) {
    if (now < next_poll_) return;
    if (eof_) {
        // A pipe that has ended ends every read after it, not only the
        // first: once the guest has taken the last Ctrl-D, another follows,
        // so the next reader of the console (a command after the one that
        // met the end, the shell itself) ends too.
        next_poll_ = now + end_interval_;
        if (!escapes_ && uart_.input_drained()) uart_.push_input(input_end(false));
        return;
    }
    next_poll_ = now + interval_;
    take_input();
}

void HostInput::take_input() {
    if (eof_) return;
    std::array<char, 256> buf;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            eof_ = true;
            // The end of a file or pipe is typed as a terminal's user types
            // it, so a shell reading the console ends there too.
            if (!escapes_) uart_.push_input(input_end(mid_line_));
            return;
        }
        type(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
}

void HostInput::type(std::string_view bytes) {
    if (!escapes_) {
        const std::string typed = typed_line_ends(bytes, after_cr_);
        mid_line_ = ends_mid_line(typed, mid_line_);
        uart_.push_input(typed);
        return;
    }
    std::string out;
    for (char c : bytes) {
        if (escape_pending_) {
            escape_pending_ = false;
            if (c == 'x' || c == 'X') {
                uart_.push_input(out);
                // The guest's output may have left the cursor anywhere.
                std::fputs("\r\n", stderr);
                run_.stop(Ending::Quit, 0, "quit from the console");
                return;
            }
            if (c != kEscape) out.push_back(kEscape);
            out.push_back(c);
        } else if (c == kEscape) {
            escape_pending_ = true;
        } else {
            out.push_back(c);
        }
    }
    uart_.push_input(out);
}

std::string input_end(bool mid_line) { return mid_line ? "\x04\x04" : "\x04"; }

std::string typed_line_ends(std::string_view bytes, bool& after_cr) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (c != '\n' || !after_cr) out.push_back(c);
        after_cr = c == '\r';
    }
    return out;
}

bool ends_mid_line(std::string_view bytes, bool before) {
    // A terminal takes a carriage return as the end of a line too (ICRNL).
    return bytes.empty() ? before : bytes.back() != '\n' && bytes.back() != '\r';
}

std::string read_input_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    for (std::array<char, 65536> buf; !err;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (err) throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
    return text;
}

}  // namespace qsim::dev
