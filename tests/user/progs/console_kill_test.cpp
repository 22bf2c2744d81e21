// A process killed while it prints the kernel log on a slow console.  At
// 134 baud a record of the serial console takes seconds to go out; one
// process holds the console with a record of its own while a second logs
// older records behind it and then wins the console with a record of its
// own, so that it prints them all without giving the CPU away.  SIGKILLed
// there, half-way through a record, it must be gone within a second rather
// than when that record, or the last of them, is out.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_IOCTL = 4054, NR_CLOCK_GETTIME = 4263, NR_PIPE2 = 4328;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, CBAUD = 010017, B134 = 04;

struct shared_flags {
    volatile int killed_writing;
};

long now_ms()
{
    long ts[2];
    sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts);
    return ts[0] * 1000 + ts[1] / 1000000;
}

void sleep_ms(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

void log_line(int fd, const char* text) { write(fd, text, strlen(text)); }

int test_killed_printer_exits()
{
    int con = open("/dev/console", O_RDWR);
    CHECK(con >= 0);
    unsigned saved[10], slow[10];
    CHECK(sys(NR_IOCTL, con, TCGETS, (long)saved) == 0);
    memcpy(slow, saved, sizeof slow);
    slow[2] = (slow[2] & ~CBAUD) | B134;
    auto* flags = static_cast<shared_flags*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    CHECK(!mmap_failed(flags));
    flags->killed_writing = 0;
    int done[2];
    CHECK(sys(NR_PIPE2, (long)done, 0) == 0);
    CHECK(sys(NR_IOCTL, con, TCSETS, (long)slow) == 0);

    // The holder prints its own record, about half a second at this speed,
    // and says when it is out.  The printer sleeps until then, so that it
    // wins the console before the worker that the holder leaves the queued
    // records to, and gets its CPU back promptly once it is killed.
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open("/dev/kmsg", O_WRONLY);
        log_line(fd, "<6>console kill: the holder's record, printed while the others queue\n");
        write(done[1], "x", 1);
        exit_(0);
    }
    sleep_ms(100);
    pid_t printer = fork();
    if (printer == 0) {
        int fd = open("/dev/kmsg", O_WRONLY);
        static char line[64];
        for (int i = 1; i <= 8; i++) {
            snprintf(line, sizeof line, "<6>console kill: older record %d\n", i);
            log_line(fd, line);
        }
        char c;
        read(done[0], &c, 1);
        flags->killed_writing = 1;
        log_line(fd, "<6>console kill: the killed printer's record\n");
        exit_(0);
    }
    for (long start = now_ms(); !flags->killed_writing && now_ms() - start < 10000;)
        sleep_ms(10);
    sleep_ms(150);

    // Still there only if its write is printing the queued records.
    int st;
    const bool printing = waitpid(printer, &st, WNOHANG) == 0;
    long waited = -1;
    if (printing) {
        kill(printer, SIGKILL);
        const long start = now_ms();
        waitpid(printer, &st, 0);
        waited = now_ms() - start;
    }
    sys(NR_IOCTL, con, TCSETS, (long)saved);
    waitpid(holder, nullptr, 0);
    close(con);
    printf("    killed printer gone after %ld ms\n", waited);
    CHECK(printing);
    CHECK(wifsignaled(st) && wtermsig(st) == SIGKILL);
    CHECK(waited < 1000);
    return 0;
}

const test_case cases[] = {
    {"killed_printer_exits", test_killed_printer_exits},
};

}  // namespace

int main(int, char**, char**) { return run_cases("console kill", cases); }
