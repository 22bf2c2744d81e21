// Kernel messages on a console slowed to 134 baud, where one record takes
// seconds to go out: a process that logs records, each of which finds the
// console free or busy, gets every write back within a second, and one
// killed while its write prints is gone within a second; the records all
// come out afterwards (the test's console expectations).  Run as /init;
// the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_IOCTL = 4054, NR_CLOCK_GETTIME = 4263;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, CBAUD = 010017, B134 = 04;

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

struct shared_flags {
    volatile int writing;
};

int test_writes_return_and_a_killed_writer_goes()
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
    flags->writing = 0;
    CHECK(sys(NR_IOCTL, con, TCSETS, (long)slow) == 0);

    int kmsg = open("/dev/kmsg", O_WRONLY);
    CHECK(kmsg >= 0);
    static char line[64];
    long longest = 0;
    for (int i = 1; i <= 8; i++) {
        snprintf(line, sizeof line, "<6>console slow: record %d\n", i);
        const long start = now_ms();
        write(kmsg, line, strlen(line));
        const long took = now_ms() - start;
        longest = took > longest ? took : longest;
    }

    // A writer killed in its write, which may be printing.
    pid_t writer = fork();
    if (writer == 0) {
        flags->writing = 1;
        const char text[] = "<6>console slow: the killed writer's record\n";
        write(kmsg, text, sizeof text - 1);
        for (;;)
            sleep_ms(1000);
    }
    for (long start = now_ms(); !flags->writing && now_ms() - start < 10000;)
        sleep_ms(10);
    sleep_ms(50);
    kill(writer, SIGKILL);
    const long start = now_ms();
    int st = 0;
    waitpid(writer, &st, 0);
    const long waited = now_ms() - start;

    sys(NR_IOCTL, con, TCSETS, (long)saved);
    close(kmsg);
    close(con);
    printf("    longest write %ld ms, killed writer gone after %ld ms\n", longest, waited);
    CHECK(longest < 1000);
    CHECK(wifsignaled(st) && wtermsig(st) == SIGKILL);
    CHECK(waited < 1000);
    return 0;
}

const test_case cases[] = {
    {"writes_return_and_a_killed_writer_goes", test_writes_return_and_a_killed_writer_goes},
};

}  // namespace

int main(int, char**, char**) { return run_cases("console slow", cases); }
