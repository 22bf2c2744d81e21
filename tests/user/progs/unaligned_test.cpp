// Unaligned loads and stores from user space.  With fix-ups on (sysmips 7
// with 1; every process inherits that setting from the first task) the
// kernel completes the permitted ones byte by byte, also in the delay slot
// of a branch, and refuses the rest; with them off (sysmips 7 with 0)
// every unaligned access ends in SIGBUS.
//
// Run as /init: each case runs in a child of its own and reports through
// its exit status; init exits with 0 when every case passed, otherwise
// with the failing line (or 200 + the signal that killed the case).
#include "../rt/ulib.h"

namespace {

typedef unsigned char u8;

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

constexpr long NR_sysmips = 4149;
constexpr long MIPS_FIXADE = 7;
constexpr long EINVAL = 22;

template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

long fixade(long flags) { return sys(NR_sysmips, MIPS_FIXADE, flags, 0); }

// The accesses themselves, written out so that the compiler cannot split
// them into aligned pieces.
u32 load_word(const void* p)
{
    u32 v;
    __asm__ __volatile__("lw %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}

u32 load_half(const void* p)
{
    u32 v;
    __asm__ __volatile__("lh %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}

u32 load_half_unsigned(const void* p)
{
    u32 v;
    __asm__ __volatile__("lhu %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}

void store_word(void* p, u32 v) { __asm__ __volatile__("sw %0, 0(%1)" ::"r"(v), "r"(p) : "memory"); }
void store_half(void* p, u32 v) { __asm__ __volatile__("sh %0, 0(%1)" ::"r"(v), "r"(p) : "memory"); }

// A load in the delay slot of a branch: the kernel must complete the
// branch too.  marker tells where execution went on (1: the taken target,
// 2: the instruction after the delay slot).
struct slot_result {
    u32 value;
    u32 marker;
    u32 link;
};

slot_result load_in_taken_branch(const void* p)
{
    slot_result r;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "li %1, 0\n\t"
                         "beq $0, $0, 1f\n\t"
                         " lw %0, 0(%2)\n\t"
                         "li %1, 2\n\t"
                         "b 2f\n\t"
                         " nop\n"
                         "1:\tli %1, 1\n"
                         "2:\n\t.set pop"
                         : "=&r"(r.value), "=&r"(r.marker)
                         : "r"(p)
                         : "memory");
    r.link = 0;
    return r;
}

slot_result load_in_untaken_branch(const void* p)
{
    slot_result r;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "li %1, 0\n\t"
                         "bne $0, $0, 1f\n\t"
                         " lw %0, 0(%2)\n\t"
                         "li %1, 2\n\t"
                         "b 2f\n\t"
                         " nop\n"
                         "1:\tli %1, 1\n"
                         "2:\n\t.set pop"
                         : "=&r"(r.value), "=&r"(r.marker)
                         : "r"(p)
                         : "memory");
    r.link = 0;
    return r;
}

// bgezal with a negative register is not taken but still links.
slot_result load_in_linking_branch(const void* p)
{
    slot_result r;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "li %1, -1\n\t"
                         "bgezal %1, 1f\n\t"
                         " lw %0, 0(%3)\n\t"
                         "move %2, $31\n\t"
                         "li %1, 2\n\t"
                         "b 2f\n\t"
                         " nop\n"
                         "1:\tli %1, 1\n\t"
                         "move %2, $31\n"
                         "2:\n\t.set pop"
                         : "=&r"(r.value), "=&r"(r.marker), "=&r"(r.link)
                         : "r"(p)
                         : "$31", "memory");
    return r;
}

alignas(8) u8 buf[32];

void fill(void)
{
    for (int i = 0; i < 32; i++)
        buf[i] = (u8)(0x10 + i);
}

int killed_by(int status, int sig) { return wifsignaled(status) && wtermsig(status) == sig; }

int test_refused_when_off()
{
    fill();
    const int cases[] = {0, 1, 2};
    for (int kind : cases) {
        int status = in_child([kind] {
            if (fixade(0) != 0)
                return 1;
            if (kind == 0)
                return (int)load_word(buf + 1);
            if (kind == 1)
                return (int)load_half(buf + 3);
            store_word(buf + 2, 0);
            return 0;
        });
        CHECK(killed_by(status, SIGBUS));
    }
    // The refused store changed nothing.
    CHECK(buf[2] == 0x12 && buf[5] == 0x15);
    return 0;
}

int test_fixade_flags()
{
    // On from the start: the first task has the flag and children inherit
    // it.
    fill();
    CHECK(load_word(buf + 1) == 0x14131211);
    CHECK(fixade(4) == -EINVAL);
    CHECK(fixade(0) == 0);
    // Off, and inherited as off.
    int status = in_child([] { return (int)load_word(buf + 1); });
    CHECK(killed_by(status, SIGBUS));
    // Logging alone does not fix anything up.
    CHECK(fixade(2) == 0);
    status = in_child([] { return (int)load_word(buf + 1); });
    CHECK(killed_by(status, SIGBUS));
    CHECK(fixade(3) == 0);
    CHECK(load_word(buf + 2) == 0x15141312);
    return 0;
}

int test_emulated_loads()
{
    CHECK(fixade(1) == 0);
    fill();
    CHECK(load_word(buf + 1) == 0x14131211);
    CHECK(load_word(buf + 2) == 0x15141312);
    CHECK(load_word(buf + 3) == 0x16151413);

    // Bytes 0x34 0x92: lh sign-extends, lhu does not.
    buf[9] = 0x34;
    buf[10] = 0x92;
    CHECK(load_half(buf + 9) == 0xffff9234);
    CHECK(load_half_unsigned(buf + 9) == 0x9234);
    buf[10] = 0x72;
    CHECK(load_half(buf + 9) == 0x7234);
    return 0;
}

int test_emulated_stores()
{
    CHECK(fixade(1) == 0);
    fill();
    store_word(buf + 5, 0xa1b2c3d4);
    CHECK(buf[4] == 0x14 && buf[5] == 0xd4 && buf[6] == 0xc3 && buf[7] == 0xb2 && buf[8] == 0xa1 &&
          buf[9] == 0x19);
    store_half(buf + 13, 0xfffe5aa5);
    CHECK(buf[12] == 0x1c && buf[13] == 0xa5 && buf[14] == 0x5a && buf[15] == 0x1f);
    // What was stored reads back through the emulation too.
    CHECK(load_word(buf + 5) == 0xa1b2c3d4);
    return 0;
}

int test_delay_slots()
{
    CHECK(fixade(1) == 0);
    fill();
    slot_result r = load_in_taken_branch(buf + 1);
    CHECK(r.value == 0x14131211);
    CHECK(r.marker == 1);
    r = load_in_untaken_branch(buf + 2);
    CHECK(r.value == 0x15141312);
    CHECK(r.marker == 2);
    r = load_in_linking_branch(buf + 3);
    CHECK(r.value == 0x16151413);
    CHECK(r.marker == 2);
    // The link register holds the address after the delay slot, which is
    // where the not-taken branch went on.
    CHECK(r.link != 0 && (r.link & 3) == 0);
    return 0;
}

int test_bad_addresses()
{
    CHECK(fixade(1) == 0);
    // A kernel address fails the address check: SIGBUS, not an oops.
    int status = in_child([] { return (int)load_word((const void*)0x80000001); });
    CHECK(killed_by(status, SIGBUS));
    // Nothing mapped there: SIGSEGV.
    status = in_child([] { return (int)load_word((const void*)0x00000101); });
    CHECK(killed_by(status, SIGSEGV));

    // A store whose last bytes lie on an unmapped page faults; the program
    // counter does not move past the store.
    u8* p = (u8*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(p));
    CHECK(munmap(p + 4096, 4096) == 0);
    status = in_child([p] {
        store_word(p + 4094, 0x11223344);
        return 0;
    });
    CHECK(killed_by(status, SIGSEGV));
    return 0;
}

struct test_case {
    const char* name;
    int (*fn)();
};

const test_case cases[] = {
    {"refused when off", test_refused_when_off},
    {"fixade flags", test_fixade_flags},
    {"emulated loads", test_emulated_loads},
    {"emulated stores", test_emulated_stores},
    {"delay slots", test_delay_slots},
    {"bad addresses", test_bad_addresses},
};

}  // namespace

int main(int, char**, char**)
{
    int first_failure = 0, failed = 0;
    for (const test_case& c : cases) {
        int status = in_child(c.fn);
        if (status == 0) {
            printf("unaligned: %s ok\n", c.name);
            continue;
        }
        printf("unaligned: %s FAILED (status 0x%x)\n", c.name, status);
        failed++;
        if (!first_failure)
            first_failure = wifsignaled(status) ? 200 + wtermsig(status) : wexitstatus(status);
    }
    printf("unaligned tests: %d failed\n", failed);
    return first_failure;
}
