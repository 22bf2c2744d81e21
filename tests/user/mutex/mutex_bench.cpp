// Heavily contended kernel mutexes: takers pinned to the two CPUs write to
// one ramfs file at offset 0 in a tight loop, each write holding the file's
// i_mutex for the copy (1 byte: a short hold; 4 KiB: a longer one).  Each
// case runs a fixed span of emulated time and prints the acquisitions per
// emulated second, each taker's share, and the longest single call any
// taker saw (its wait for the mutex and the write itself) in microseconds.
// Run as /init; prints the figures and restarts the machine.
#include "../rt/utest.h"
#include "../rt/cycles.h"

namespace {

using u32 = unsigned int;
constexpr long NR_SCHED_SETAFFINITY = 4239, NR_PWRITE64 = 4201;
constexpr u32 CORE_HZ = 270'000'000;
constexpr u32 SPAN_CYCLES = CORE_HZ / 4;  // a quarter of an emulated second per case
constexpr int MAX_TAKERS = 8;

using ucycles::counter;
using ucycles::counter_resolution;

void pin(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask);
}

void fail(const char* what, long result)
{
    printf("mutex: FAILED %s (%ld)\n", what, result);
    sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    exit_(1);
}

struct taker_result {
    u32 acquisitions;
    u32 longest_cycles;
    int error;
};

// Shared between the takers and the parent (an anonymous shared mapping).
struct board {
    volatile int ready;
    volatile int go;
    taker_result takers[MAX_TAKERS];
};

board* shared;
char buffer[4096];

void take(int fd, int index, int bytes, u32 cycles_per_count)
{
    pin(index % 2);
    __atomic_fetch_add(&shared->ready, 1, __ATOMIC_SEQ_CST);
    while (!shared->go)
        ;
    taker_result r{};
    const u32 start = counter();
    u32 before = start;
    for (;;) {
        const long n = sys(NR_PWRITE64, fd, (long)buffer, bytes, 0, 0, 0);
        const u32 after = counter();
        if (n != bytes) {
            r.error = (int)n;
            break;
        }
        r.acquisitions++;
        const u32 call = (after - before) * cycles_per_count;
        if (call > r.longest_cycles)
            r.longest_cycles = call;
        if ((after - start) * cycles_per_count >= SPAN_CYCLES)
            break;
        before = after;
    }
    shared->takers[index] = r;
}

void run_case(int fd, int takers, int bytes, u32 cycles_per_count)
{
    shared->ready = 0;
    shared->go = 0;
    pid_t pids[MAX_TAKERS];
    for (int k = 0; k < takers; k++) {
        pids[k] = fork();
        if (pids[k] < 0)
            fail("fork", pids[k]);
        if (pids[k] == 0) {
            take(fd, k, bytes, cycles_per_count);
            exit_(0);
        }
    }
    while (shared->ready != takers)
        sched_yield();
    shared->go = 1;
    for (int k = 0; k < takers; k++) {
        int status = 0;
        if (waitpid(pids[k], &status, 0) != pids[k] || !wifexited(status) || wexitstatus(status) != 0)
            fail("taker", status);
    }

    u32 total = 0, fewest = ~0u, most = 0, longest = 0;
    for (int k = 0; k < takers; k++) {
        const taker_result& r = shared->takers[k];
        if (r.error)
            fail("pwrite", r.error);
        total += r.acquisitions;
        fewest = r.acquisitions < fewest ? r.acquisitions : fewest;
        most = r.acquisitions > most ? r.acquisitions : most;
        longest = r.longest_cycles > longest ? r.longest_cycles : longest;
    }
    const u32 per_second = (u32)((unsigned long long)total * CORE_HZ / SPAN_CYCLES);
    printf("mutex: %d takers, %4d-byte hold: %7u acquisitions/s, per taker %u to %u, longest call %u us\n",
           takers, bytes, per_second, fewest, most, longest / (CORE_HZ / 1'000'000));
}

}  // namespace

int main(int, char**, char**)
{
    shared = static_cast<board*>(
        mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (mmap_failed(shared))
        fail("mmap", (long)shared);
    const int fd = utest::open("/mutex-bench", utest::O_RDWR | utest::O_CREAT, 0644);
    if (fd < 0)
        fail("open /mutex-bench", fd);
    if (sys(NR_PWRITE64, fd, (long)buffer, sizeof(buffer), 0, 0, 0) != (long)sizeof(buffer))
        fail("first pwrite", -1);
    const u32 cycles_per_count = counter_resolution();

    printf("mutex: one file's i_mutex taken by pwrite, %u ms of emulated time per case\n",
           SPAN_CYCLES / (CORE_HZ / 1000));
    static constexpr int taker_counts[] = {2, 4};
    static constexpr int hold_bytes[] = {1, 4096};
    for (int takers : taker_counts)
        for (int bytes : hold_bytes)
            run_case(fd, takers, bytes, cycles_per_count);
    printf("mutex: done\n");
    sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    return 0;
}
