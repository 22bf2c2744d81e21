// Futexes from user space with threads of our own runtime: wait and wake
// across both CPUs, keys shared between processes, requeue and wake-op,
// priority ordering, priority-inheritance locking, requeue onto a PI
// futex, robust lists of dying threads, and a contended lock under load.
#include "../rt/utest.h"
#include "../rt/uthread.h"

using namespace uthread;

namespace {

// These follow the MIPS Linux numbering, where EDEADLK, ENOSYS and ETIMEDOUT differ from the
// values on most other platforms. The calls hand back the negated number itself, so the checks
// compare with -EAGAIN and the like rather than with an errno variable.
constexpr int EPERM = 1, ESRCH = 3, EINTR = 4, EAGAIN = 11, EFAULT = 14, EINVAL = 22, EDEADLK = 45,
              ENOSYS = 89, ETIMEDOUT = 145;
// The last two are flag bits that are or-ed onto a command. FUTEX_PRIVATE limits the key to the
// calling process, so a waiter and its waker must agree on it.
constexpr int FUTEX_FD = 2, FUTEX_REQUEUE = 3, FUTEX_CMP_REQUEUE = 4, FUTEX_WAKE_OP = 5, FUTEX_LOCK_PI = 6,
              FUTEX_UNLOCK_PI = 7, FUTEX_TRYLOCK_PI = 8, FUTEX_WAIT_BITSET = 9, FUTEX_WAKE_BITSET = 10,
              FUTEX_WAIT_REQUEUE_PI = 11, FUTEX_CMP_REQUEUE_PI = 12, FUTEX_PRIVATE = 128,
              FUTEX_CLOCK_REALTIME = 256;
// The word of a PI or robust futex holds the owner's thread id in its low 30 bits and these two
// flags above it, hence the 0x3fffffff masks in the checks further down.
constexpr unsigned FUTEX_WAITERS = 0x80000000, FUTEX_OWNER_DIED = 0x40000000;
constexpr long NR_SCHED_SETSCHEDULER = 4160, NR_SET_ROBUST_LIST = 4309, NR_GET_ROBUST_LIST = 4310;
constexpr int SCHED_FIFO = 1;

// Matches the kernel's layout for a 32-bit ABI, where long takes four bytes.
struct timespec32 {
    long sec, nsec;
};

int gettid() { return sys(nr::gettid); }

void sleep_ms(int ms)
{
    // The split keeps nsec below one second, which the kernel insists on: 1500 ms becomes {1,
    // 500000000}.
    timespec32 ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}

// Spins (yielding) until a waiter is really queued: FUTEX_WAKE with a
// bitset no waiter uses would not tell, so the waiters announce
// themselves and the caller gives them time to reach the kernel.
void settle() { sleep_ms(20); }

// The kernel expects a pointer to a structure whose one member is the int priority, so the address
// of the parameter serves as is.
int set_fifo(int tid, int prio) { return sys(NR_SCHED_SETSCHEDULER, tid, SCHED_FIFO, (long)&prio); }

// ---- refusals ---------------------------------------------------------

int refusals()
{
    static volatile unsigned word = 7;
    // One call and its exact raw result; val3 is the bitset for the two bitset commands.
    struct row {
        volatile void* addr;
        int op;
        unsigned val;
        const void* timeout;
        unsigned val3;
        int expect;
    };
    // bad_nsec is one more than the largest valid nanosecond count, 999999999.
    const timespec32 zero = {0, 0}, bad_nsec = {0, 1000000000}, neg = {-1, 0};
    const row rows[] = {
        {&word, FUTEX_WAIT, 8, nullptr, 0, -EAGAIN},              // word differs
        {&word, FUTEX_WAIT, 7, &zero, 0, -ETIMEDOUT},             // relative 0
        {&word, FUTEX_WAIT | FUTEX_PRIVATE, 7, &zero, 0, -ETIMEDOUT},
        {&word, FUTEX_WAIT, 7, &bad_nsec, 0, -EINVAL},
        {&word, FUTEX_WAIT, 7, &neg, 0, -EINVAL},
        {(char*)&word + 1, FUTEX_WAIT, 7, nullptr, 0, -EINVAL},   // misaligned
        {&word, FUTEX_WAIT_BITSET, 7, nullptr, 0, -EINVAL},       // bitset 0
        {&word, FUTEX_WAKE_BITSET, 1, nullptr, 0, -EINVAL},
        {&word, 13, 0, nullptr, 0, -ENOSYS},
        {&word, FUTEX_FD, 0, nullptr, 0, -ENOSYS},
        {&word, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 7, nullptr, 0, -ENOSYS},
        {(void*)0x10, FUTEX_WAIT | FUTEX_PRIVATE, 0, nullptr, 0, -EFAULT},
        {(void*)0x10, FUTEX_WAIT, 0, nullptr, 0, -EFAULT},
        {(void*)0x80000000, FUTEX_WAKE | FUTEX_PRIVATE, 1, nullptr, 0, -EFAULT},
        {&word, FUTEX_WAIT, 7, (void*)0x10, 0, -EFAULT},          // unreadable timeout
        {&word, FUTEX_WAKE, 1, nullptr, 0, 0},                    // nobody waits
    };
    // The word stays 7 throughout, and each wait among the rows must end by itself through a
    // mismatch, an error or a zero timeout. Several have no timeout, so a kernel that accepted one
    // of them would hang the test here instead of failing it.
    for (const row& r : rows) {
        long got = futex(r.addr, r.op, r.val, r.timeout, nullptr, r.val3);
        if (got != r.expect) {
            printf("    op %d on %p: %ld, expected %d\n", r.op, r.addr, got, r.expect);
            return 1;
        }
    }
    // An absolute bitset wait on the realtime clock already past ends at once.
    const timespec32 past = {1, 0};
    // Unlike FUTEX_WAIT, the bitset form takes an absolute time, here one second after the epoch.
    // The all-ones bitset avoids the refusal that a bitset of 0 gets.
    CHECK(futex(&word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 7, &past, nullptr, ~0u) == -ETIMEDOUT);
    return 0;
}

// ---- wait and wake between threads ------------------------------------

struct waiter_arg {
    // Shared between a test and one thread it starts. waiter() passes val3 on as the bitset, while
    // timed_waiter() ignores op and reads val3 as a yes or no for the timeout.
    volatile unsigned* word;
    int op;
    unsigned val3;
    volatile int started;
    // Tests preset this to 99, which is neither success nor a negated error, so 99 means that the
    // wait has not returned yet.
    volatile int result;
    volatile int order;
};

// Counts returns from waiter() over the whole run, so a test that looks at the order has to reset
// it first.
volatile int wake_order;

// Sleeps only while the word is 0; a test must keep it 0 until the thread is queued, or the wait
// returns -EAGAIN at once. The order is drawn with an atomic add because two waiters may return on
// different CPUs at the same moment.
int waiter(void* p)
{
    auto* a = static_cast<waiter_arg*>(p);
    a->started = 1;
    long r = futex(a->word, a->op, 0, nullptr, nullptr, a->val3);
    a->order = __atomic_add_fetch(&wake_order, 1, __ATOMIC_SEQ_CST);
    a->result = (int)r;
    return 0;
}

int wait_wake()
{
    static volatile unsigned word;
    waiter_arg a[2] = {{&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 99, 0}, {&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 99, 0}};
    thread t[2];
    for (int k = 0; k < 2; k++)
        CHECK(spawn(&t[k], waiter, &a[k]) > 0);
    settle();
    CHECK(a[0].result == 99 && a[1].result == 99);
    // A count of 0 still wakes one.
    CHECK(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 0) == 1);
    settle();
    // Exactly one of the two has returned, and the check leaves open which one.
    CHECK((a[0].result == 0) != (a[1].result == 0));
    // The return value counts the threads really woken, so asking for 5 with one sleeper left
    // gives 1.
    CHECK(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 5) == 1);
    join(&t[0]);
    join(&t[1]);
    CHECK(a[0].result == 0 && a[1].result == 0);

    // Bitsets: a wake reaches only waiters sharing a bit.
    waiter_arg b[2] = {{&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 1, 0, 99, 0},
                       {&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 2, 0, 99, 0}};
    for (int k = 0; k < 2; k++)
        CHECK(spawn(&t[k], waiter, &b[k]) > 0);
    settle();
    // The waiters hold bits 1 and 2. The wake's bitset 2 meets only the second, so the result is 1
    // although ten were allowed.
    CHECK(futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, nullptr, nullptr, 2) == 1);
    join(&t[1]);
    CHECK(b[1].result == 0 && b[0].result == 99);
    // A plain wake matches every bitset, so it releases the waiter that the bitset wake passed
    // over; without it the join would not return.
    CHECK(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 10) == 1);
    join(&t[0]);
    return 0;
}

// A signal handler interrupts a wait: without SA_RESTART the wait ends with
// EINTR, with it an untimed wait goes on; a timed wait always ends with
// EINTR after a handler.  A stop and continue without a handler restarts
// a timed wait with its first deadline.
volatile int handled;
void on_usr1(int) { handled = handled + 1; }

// The 200 ms timeout is far longer than the 20 ms that signals() lets pass before it sends the
// signal, so the handler runs well before the deadline and the timed case ends in -EINTR, not
// -ETIMEDOUT.
int timed_waiter(void* p)
{
    auto* a = static_cast<waiter_arg*>(p);
    a->started = 1;
    const timespec32 ts = {0, 200 * 1000 * 1000};
    a->result = (int)futex(a->word, FUTEX_WAIT | FUTEX_PRIVATE, 0, a->val3 ? &ts : nullptr);
    return 0;
}

struct timeval32 {
    long sec, usec;
};

long now_ms()
{
    timeval32 tv;
    sys(4078, (long)&tv, 0);
    return tv.sec * 1000 + tv.usec / 1000;
}

// Runs one thread per handler mode, then repeats the idea in a forked child that is stopped and
// continued. Only the main thread of the child exists, so its wait is the one that the stop
// interrupts.
int signals()
{
    static volatile unsigned word;
    struct mode {
        unsigned sa_flags;
        unsigned timed;
        int expect;
    };
    static const mode modes[] = {{0, 0, -EINTR}, {SA_RESTART, 0, 0}, {SA_RESTART, 1, -EINTR}};
    for (const mode& m : modes) {
        k_sigaction sa = {};
        sa.sa_handler = (void*)on_usr1;
        sa.sa_flags = m.sa_flags;
        CHECK(sigaction(SIGUSR1, &sa, nullptr) == 0);
        waiter_arg a = {&word, 0, m.timed, 0, 99, 0};
        thread t;
        int tid = spawn(&t, timed_waiter, &a);
        CHECK(tid > 0);
        settle();
        // The signal is aimed at the one thread; sent to the process as a whole, it could be
        // handled by the main thread and leave the wait undisturbed.
        CHECK(sys(NR_TGKILL, getpid(), tid, SIGUSR1) == 0);
        // Only the restarted wait is still asleep at this point. It has to be shown to be waiting
        // and then woken by hand, since it has no timeout and the join would otherwise block for
        // good.
        if (m.expect == 0) {
            settle();
            CHECK(a.result == 99);
            CHECK(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 1) == 1);
        }
        join(&t);
        if (a.result != m.expect)
            printf("    flags 0x%x timed %u: %d\n", m.sa_flags, m.timed, a.result);
        CHECK(a.result == m.expect);
    }
    // One handler run for each of the three modes.
    CHECK(handled == 3);

    pid_t pid = fork();
    if (pid == 0) {
        // The stop comes at about 50 ms and the continue at about 100 ms, both inside the 300 ms
        // wait. The child reports through its exit code, and the parent's check of status == 0
        // also rules out death by a signal.
        const timespec32 ts = {0, 300 * 1000 * 1000};
        long t0 = now_ms();
        long r = futex(&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, &ts);
        long took = now_ms() - t0;
        exit_(r == -ETIMEDOUT && took >= 290 && took < 450 ? 0 : 1);
    }
    sleep_ms(50);
    CHECK(kill(pid, SIGSTOP) == 0);
    sleep_ms(50);
    CHECK(kill(pid, SIGCONT) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

// ---- keys across processes --------------------------------------------

int shared_keys()
{
    // A shared mapping: the parent's waiter is woken by the child.
    auto* shm = (volatile unsigned*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed((void*)shm));
    // Word 0 is the futex and word 1 a start flag for the child.
    shm[1] = 0;
    pid_t pid = fork();
    if (pid == 0) {
        // The parent's wait has no timeout, and a wake that comes before it sleeps is lost. The
        // child therefore waits for the flag and then 20 ms more. The wake goes without
        // FUTEX_PRIVATE, because a private key would not match across processes.
        while (!shm[1])
            sched_yield();
        sleep_ms(20);
        exit_(futex(&shm[0], FUTEX_WAKE, 1) == 1 ? 0 : 1);
    }
    shm[1] = 1;
    CHECK(futex(&shm[0], FUTEX_WAIT, 0) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);

    // Private memory at the same address in two processes is two futexes.
    static volatile unsigned priv;
    pid = fork();
    if (pid == 0) {
        sleep_ms(20);
        // After the fork each process has its own copy of the page, so neither kind of key may
        // find the parent, which is asleep on the same address.
        exit_(futex(&priv, FUTEX_WAKE, 1) == 0 && futex(&priv, FUTEX_WAKE | FUTEX_PRIVATE, 1) == 0 ? 0 : 1);
    }
    // Long enough to still be waiting when the child's wakes come after 20 ms; with no one to wake
    // it, the wait must run into its timeout.
    const timespec32 ts = {0, 100 * 1000 * 1000};
    CHECK(futex(&priv, FUTEX_WAIT, 0, &ts) == -ETIMEDOUT);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

// ---- requeue and wake-op ----------------------------------------------

int requeue()
{
    static volatile unsigned a_word, b_word;
    waiter_arg w[3];
    thread t[3];
    for (int k = 0; k < 3; k++) {
        w[k] = {&a_word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 99, 0};
        CHECK(spawn(&t[k], waiter, &w[k]) > 0);
    }
    settle();
    // For the requeue commands the timeout argument carries a second count, the number of waiters
    // to move, so (void*)2 is not a pointer. The word is 0 and not 5, so nothing is woken or moved
    // and the next call still finds all three.
    CHECK(futex(&a_word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void*)2, &b_word, 5) == -EAGAIN);
    // One woken, two moved to b.
    CHECK(futex(&a_word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void*)2, &b_word, 0) == 3);
    settle();
    CHECK(futex(&a_word, FUTEX_WAKE | FUTEX_PRIVATE, 10) == 0);
    CHECK(futex(&b_word, FUTEX_WAKE | FUTEX_PRIVATE, 10) == 2);
    for (int k = 0; k < 3; k++) {
        join(&t[k]);
        CHECK(w[k].result == 0);
    }

    // The plain requeue moves without comparing.
    CHECK(spawn(&t[0], waiter, &(w[0] = {&a_word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 99, 0})) > 0);
    settle();
    // Wakes none and moves one, so the result 1 is the moved waiter alone. The check for 99 below
    // confirms that being moved did not wake it.
    CHECK(futex(&a_word, FUTEX_REQUEUE | FUTEX_PRIVATE, 0, (void*)1, &b_word) == 1);
    settle();
    CHECK(w[0].result == 99);
    CHECK(futex(&b_word, FUTEX_WAKE | FUTEX_PRIVATE, 1) == 1);
    join(&t[0]);
    return 0;
}

// Packs the four fields as the kernel unpacks them: wake_op(1, 4, 1, 1) is 0x14001001. Both
// arguments are cut to 12 bits and sign-extended by the kernel, so 0xfff means -1; adding 8 to the
// operation makes the kernel use 1 << oparg.
constexpr unsigned wake_op(unsigned op, unsigned cmp, unsigned oparg, unsigned cmparg)
{
    return (op << 28) | (cmp << 24) | ((oparg & 0xfff) << 12) | (cmparg & 0xfff);
}

int wakeop()
{
    static volatile unsigned w1, w2 = 5;
    waiter_arg a = {&w1, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 99, 0};
    waiter_arg b = {&w2, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 99, 0};
    thread ta, tb;
    // waiter() sleeps only on a word of 0, so the 5 has to wait until both threads are queued.
    w2 = 0;
    CHECK(spawn(&ta, waiter, &a) > 0);
    CHECK(spawn(&tb, waiter, &b) > 0);
    settle();
    // Changing the word does not disturb a thread that is already asleep; it only sets the old
    // value for the operation below.
    w2 = 5;
    // add 1, old value 5 > 1: both futexes woken.
    CHECK(futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void*)1, &w2, wake_op(1, 4, 1, 1)) == 2);
    CHECK(w2 == 6);
    join(&ta);
    join(&tb);
    CHECK(a.result == 0 && b.result == 0);

    struct row {
        unsigned op;
        long expect;
        unsigned after;
    };
    // The rows form a chain: each one starts from the word the previous row left, the first from
    // 6. So 9 | 0x30 gives 0x39, clearing bit 0 gives 0x38, and 0x38 ^ 0xf gives 0x37. Adding,
    // removing or reordering a row changes the after values that follow.
    const row rows[] = {
        {wake_op(0, 0, 9, 0), 0, 9},                  // set; 6 == 0 false
        {wake_op(2, 1, 0x30, 0), 0, 0x39},            // or; 9 != 0 true, nobody waits
        {wake_op(3, 5, 1, 0), 0, 0x38},               // and-not
        {wake_op(4, 2, 0xf, 0x100), 0, 0x37},         // xor
        {wake_op(8 | 0, 0, 4, 0), 0, 16},             // shifted oparg: set 1 << 4
        {wake_op(1, 3, 0xfff, 0), 0, 15},             // add -1 (sign-extended)
        {wake_op(5, 0, 0, 0), -ENOSYS, 15},           // no such operation
        {wake_op(0, 6, 1, 0), -ENOSYS, 1},            // no such comparison; the store happened
    };
    for (const row& r : rows) {
        // No thread waits on either futex by now, so a valid operation returns 0 whether its
        // comparison holds or not; the change of w2 is what tells the rows apart.
        long got = futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void*)1, &w2, r.op);
        if (got != r.expect || w2 != r.after) {
            printf("    wake-op 0x%x: %ld word 0x%x\n", r.op, got, w2);
            return 1;
        }
    }
    CHECK(futex(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void*)1, (void*)0x10, wake_op(0, 0, 0, 0)) == -EFAULT);
    return 0;
}

// ---- priority order ---------------------------------------------------

int rt_first()
{
    static volatile unsigned word;
    waiter_arg w[4];
    thread t[4];
    // Earlier cases have already advanced the counter, and the check below expects the first
    // return to be number 1.
    wake_order = 0;
    for (int k = 0; k < 4; k++) {
        w[k] = {&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 99, 0};
        int tid = spawn(&t[k], waiter, &w[k]);
        CHECK(tid > 0);
        if (k == 3)
            CHECK(set_fifo(tid, 10) == 0);
        // Settling after each thread fixes the arrival order as 0, 1, 2, 3, so the real-time
        // thread is the last to arrive and can be first only through its priority.
        settle();
    }
    CHECK(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 1) == 1);
    settle();
    CHECK(w[3].result == 0 && w[3].order == 1);
    CHECK(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 1) == 1);
    settle();
    CHECK(w[0].result == 0);  // then arrival order
    CHECK(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 10) == 2);
    for (auto& x : t)
        join(&x);
    return 0;
}

// ---- priority inheritance ---------------------------------------------

int pi_basics()
{
    static volatile unsigned m;
    unsigned me = gettid();
    // The kernel itself writes the caller's thread id into a free word. The value argument plays
    // no part in this command.
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == 0);
    CHECK(m == me);
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == -EDEADLK);
    CHECK(futex(&m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0) == 0);
    CHECK(m == 0);
    // The word no longer names the caller, and only the owner may unlock.
    CHECK(futex(&m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0) == -EPERM);

    m = 0x3ffffff0;  // a thread that does not exist
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == -ESRCH);
    m = FUTEX_OWNER_DIED;  // taken over, the bit kept
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == 0);
    CHECK(m == (FUTEX_WAITERS | FUTEX_OWNER_DIED | me));
    CHECK(futex(&m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0) == 0);
    CHECK(m == (FUTEX_WAITERS | FUTEX_OWNER_DIED | me));  // owner-died: nothing written

    // The unlock above left its flags and thread id in the word, so it is cleared by hand before
    // it serves as a requeue target.
    m = 0;
    static volatile unsigned cond;
    // Waiting and requeueing on one and the same futex is refused. The next call is refused for
    // its wake count, which must be 1 for a requeue onto a PI futex.
    CHECK(futex(&cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, nullptr, &cond) == -EINVAL);
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 2, (void*)1, &m, 0) == -EINVAL);
    return 0;
}

// In pi_locker() state goes from 1, about to lock, through 2, lock call returned, to 3, finished.
// pi_owner_dies() uses 1 for a lock call that has returned.
struct pi_arg {
    volatile unsigned* m;
    volatile int state;
    volatile int result;
    volatile int prio_seen;
};

int pi_locker(void* p)
{
    auto* a = static_cast<pi_arg*>(p);
    a->state = 1;
    a->result = (int)futex(a->m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0);
    a->state = 2;
    // The unlock's result replaces the lock's, so a final 0 means that both succeeded.
    if (a->result == 0)
        a->result = (int)futex(a->m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
    a->state = 3;
    return 0;
}

// The priority (field 18) of a thread in /proc.
int thread_prio(int tid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", getpid(), tid);
    if (utest::slurp(path, buf, sizeof buf) <= 0)
        return -1000;
    // The second field is the command name in parentheses and may contain spaces, so counting
    // starts only at the closing parenthesis.
    const char* s = buf;
    while (*s && *s != ')')
        s++;
    // Each space begins the next field. The loop ends one character past the space that makes the
    // count 18, which is the first character of the priority.
    int field = 2;
    for (; *s && field < 18; s++)
        if (*s == ' ')
            field++;
    int sign = 1, v = 0;
    // Real-time threads show a negative number here, -1 minus their priority: FIFO 50 reads as
    // -51.
    if (*s == '-') {
        sign = -1;
        s++;
    }
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return sign * v;
}

// Takes the lock, lets a FIFO thread block on it, and compares this thread's priority before,
// during and after. The value -1000 means that /proc could not be read; the priority checks are
// then skipped and the locking is still tested.
int pi_contended()
{
    static volatile unsigned m;
    unsigned me = gettid();
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == 0);
    int normal = thread_prio(me);

    pi_arg a = {&m, 0, 99, 0};
    thread t;
    int tid = spawn(&t, pi_locker, &a);
    CHECK(tid > 0);
    CHECK(set_fifo(tid, 50) == 0);
    settle();
    CHECK(a.state == 1);
    // The kernel sets the waiters bit when the thread blocks, so the word no longer equals the
    // bare thread id.
    CHECK(m == (FUTEX_WAITERS | me));
    CHECK(futex(&m, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0) == -EDEADLK);

    // The owner runs at the waiter's priority until it lets go.
    int boosted = thread_prio(me);
    if (normal != -1000)
        CHECK(boosted < normal && boosted < 0);

    CHECK(futex(&m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0) == 0);
    join(&t);
    CHECK(a.result == 0);
    CHECK(m == 0);
    if (normal != -1000)
        CHECK(thread_prio(me) == normal);
    return 0;
}

// Has to run in a second thread, since the owner's own attempt gives -EDEADLK instead of -EAGAIN.
int pi_trylock_contended(void* p)
{
    auto* a = static_cast<pi_arg*>(p);
    a->result = (int)futex(a->m, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0);
    return 0;
}

int pi_trylock()
{
    static volatile unsigned m;
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == 0);
    pi_arg a = {&m, 0, 99, 0};
    thread t;
    CHECK(spawn(&t, pi_trylock_contended, &a) > 0);
    join(&t);
    CHECK(a.result == -EAGAIN);
    CHECK(futex(&m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0) == 0);
    return 0;
}

// A condition variable's waiter moved onto a PI mutex held by the
// signaller wakes owning the mutex once the signaller unlocks.
struct cv_arg {
    volatile unsigned* cond;
    volatile unsigned* m;
    volatile int result;
    volatile unsigned word_after;
};

// Names the mutex in advance, and the signaller must requeue to that same one. A result of 0 means
// that the thread owns the mutex, so the word is copied before the unlock clears it.
int cv_waiter(void* p)
{
    auto* a = static_cast<cv_arg*>(p);
    a->result = (int)futex(a->cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, nullptr, a->m);
    a->word_after = *a->m;
    if (a->result == 0)
        futex(a->m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
    return 0;
}

int requeue_pi()
{
    static volatile unsigned cond, m;
    unsigned me = gettid();
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == 0);
    cv_arg a = {&cond, &m, 99, 0};
    thread t;
    int tid = spawn(&t, cv_waiter, &a);
    CHECK(tid > 0);
    settle();
    // A plain wake must not touch a requeue-PI waiter.
    CHECK(futex(&cond, FUTEX_WAKE | FUTEX_PRIVATE, 1) == -EINVAL);
    // The word is 0 and not 1, so the comparison fails and the waiter stays queued for the next
    // call.
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void*)1, &m, 1) == -EAGAIN);
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void*)1, &m, 0) == 1);
    settle();
    // Moved but not woken, because this thread still holds the mutex; the unlock below hands it
    // over.
    CHECK(a.result == 99);
    CHECK(m == (FUTEX_WAITERS | me));
    CHECK(futex(&m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0) == 0);
    join(&t);
    CHECK(a.result == 0);
    CHECK((a.word_after & 0x3fffffff) == (unsigned)tid);
    CHECK(m == 0);

    // With the mutex free the waiter is given it at once.
    a = {&cond, &m, 99, 0};
    tid = spawn(&t, cv_waiter, &a);
    CHECK(tid > 0);
    settle();
    CHECK(futex(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void*)1, &m, 0) == 1);
    join(&t);
    CHECK(a.result == 0 && (a.word_after & 0x3fffffff) == (unsigned)tid);
    return 0;
}

// ---- robust lists -----------------------------------------------------

struct robust_entry {
    // The link takes four bytes, which puts the word at offset 4, the value the tests store in the
    // head.
    robust_entry* next;
    volatile unsigned word;
};

struct robust_head {
    // The kernel follows the links until one leads back to the head, and adds offset to an entry's
    // address to reach its futex word. pending names one more entry that is looked at apart from
    // the list.
    robust_entry* list;
    long offset;
    robust_entry* pending;
};
static_assert(sizeof(robust_head) == 12);

// The kernel reads head and the entries while the thread is exiting, so they must stay valid until
// it is gone; the tests keep them in static or mapped memory.
struct robust_arg {
    robust_head head;
    robust_entry* entries;
    int count;
    robust_entry pending;
    volatile int ready;
};

// Takes the futexes its list names and dies holding them.
int robust_owner(void* p)
{
    auto* a = static_cast<robust_arg*>(p);
    // At exit the kernel marks only words that carry the dying thread's id, so each word gets it
    // before ready is announced.
    unsigned me = gettid();
    for (int k = 0; k < a->count; k++)
        a->entries[k].word = me;
    a->pending.word = me;
    if (sys(NR_SET_ROBUST_LIST, (long)&a->head, sizeof(robust_head)) != 0)
        return 1;
    a->ready = 1;
    // Gives robust_lists() time to change the word and fall asleep on it before this thread exits.
    sleep_ms(30);
    return 0;
}

int robust_lists()
{
    static robust_head dummy;
    // The length must be exactly that of the head, 12 bytes.
    CHECK(sys(NR_SET_ROBUST_LIST, (long)&dummy, 24) == -EINVAL);
    CHECK(sys(NR_SET_ROBUST_LIST, (long)&dummy, 12) == 0);
    robust_head* got = nullptr;
    size_t len = 0;
    CHECK(sys(NR_GET_ROBUST_LIST, 0, (long)&got, (long)&len) == 0);
    CHECK(got == &dummy && len == 12);
    CHECK(sys(NR_GET_ROBUST_LIST, 0x3ffffff0, (long)&got, (long)&len) == -ESRCH);
    CHECK(sys(NR_GET_ROBUST_LIST, 0, 0x10, (long)&len) == -EFAULT);

    // One futex with a waiter: the waiter wakes to an owner-died word.
    static robust_entry one[1];
    static robust_arg a;
    a.entries = one;
    a.count = 1;
    a.head.offset = 4;
    a.head.list = &one[0];
    // The last link points back to the head, which ends the kernel's walk after one entry.
    one[0].next = (robust_entry*)&a.head;
    a.head.pending = nullptr;
    thread t;
    int tid = spawn(&t, robust_owner, &a);
    CHECK(tid > 0);
    while (!a.ready)
        sched_yield();
    // The waiters bit is set here on the owner's behalf, since the kernel wakes a sleeper at the
    // owner's death only when it finds that bit. The mark then replaces the thread id and keeps
    // the bit.
    one[0].word = FUTEX_WAITERS | tid;
    long r = futex(&one[0].word, FUTEX_WAIT, FUTEX_WAITERS | tid);
    CHECK(r == 0);
    CHECK(one[0].word == (FUTEX_WAITERS | FUTEX_OWNER_DIED));
    join(&t);
    return 0;
}

int robust_circular()
{
    constexpr int N = 5000;
    auto* e = (robust_entry*)mmap(nullptr, N * sizeof(robust_entry), PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(e));
    for (int k = 0; k < N; k++)
        e[k].next = &e[(k + 1) % N];  // never returns to the head
    static robust_arg a;
    a.entries = e;
    a.count = N;
    a.head.list = &e[0];
    a.head.offset = 4;
    a.head.pending = &a.pending;
    thread t;
    CHECK(spawn(&t, robust_owner, &a) > 0);
    join(&t);
    int marked = 0;
    for (int k = 0; k < N; k++)
        if (e[k].word == FUTEX_OWNER_DIED)
            marked++;
    // The kernel gives up after 2048 entries, so a list without an end cannot hold up the exit.
    // Words 0 to 2047 are marked, and word 2048 still carries the dead thread's id.
    CHECK(marked == 2048);
    CHECK(e[0].word == FUTEX_OWNER_DIED && e[2047].word == FUTEX_OWNER_DIED && e[2048].word != FUTEX_OWNER_DIED);
    // The pending entry is not linked into the ring, and it is marked even though the walk was cut
    // short.
    CHECK(a.pending.word == FUTEX_OWNER_DIED);
    return 0;
}

// A PI futex held by a dying thread passes to its waiter, owner-died.
int pi_owner_dies(void* p)
{
    // Sets state only after the lock call, so the tester finds the word already owned, then sleeps
    // 40 ms for the tester to block and exits without unlocking.
    auto* a = static_cast<pi_arg*>(p);
    a->result = (int)futex(a->m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0);
    a->state = 1;
    sleep_ms(40);
    return 0;
}

int pi_robust()
{
    static volatile unsigned m;
    pi_arg a = {&m, 0, 99, 0};
    thread t;
    int tid = spawn(&t, pi_owner_dies, &a);
    CHECK(tid > 0);
    while (!a.state)
        sched_yield();
    CHECK(a.result == 0 && m == (unsigned)tid);
    // Blocks until the owner is gone; the word then names us with the
    // owner-died bit only if a robust list said so: without one the
    // kernel still hands the mutex over when the state's owner exits.
    CHECK(futex(&m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0) == 0);
    CHECK((m & 0x3fffffff) == (unsigned)gettid());
    join(&t);
    return 0;
}

// ---- contention across both CPUs --------------------------------------

struct counter_arg {
    volatile unsigned* lock;
    volatile unsigned* count;
    int rounds;
    bool pi;
};

// The word is 0 when free, 1 when held and 2 when held with possible sleepers. A failed exchange
// leaves the value it saw in c.
void mutex_lock(volatile unsigned* m)
{
    unsigned c = 0;
    if (__atomic_compare_exchange_n(m, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    if (c != 2)
        c = __atomic_exchange_n(m, 2, __ATOMIC_ACQUIRE);
    // Reading 0 back from the exchange means that the lock is ours. The word stays 2 even if
    // nobody else sleeps, which costs at most one needless wake. If the word changes before the
    // wait begins, the wait returns at once and the loop tries again.
    while (c != 0) {
        futex(m, FUTEX_WAIT | FUTEX_PRIVATE, 2);
        c = __atomic_exchange_n(m, 2, __ATOMIC_ACQUIRE);
    }
}

void mutex_unlock(volatile unsigned* m)
{
    // An old value of 1 means no sleepers, and the word is already 0. From 2 the subtraction
    // leaves 1, so the lock is freed by the store and one sleeper is woken.
    if (__atomic_fetch_sub(m, 1, __ATOMIC_RELEASE) != 1) {
        __atomic_store_n(m, 0, __ATOMIC_RELEASE);
        futex(m, FUTEX_WAKE | FUTEX_PRIVATE, 1);
    }
}

// The free case needs no system call, but the word must receive the thread id and not just 1, so
// that the kernel can find the owner when another thread blocks.
void pi_lock(volatile unsigned* m, unsigned me)
{
    unsigned c = 0;
    if (!__atomic_compare_exchange_n(m, &c, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        futex(m, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0);
}

void pi_unlock(volatile unsigned* m, unsigned me)
{
    // The exchange fails once the kernel has added the waiters bit to the id; the kernel then has
    // to pass the lock on.
    unsigned c = me;
    if (!__atomic_compare_exchange_n(m, &c, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        futex(m, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
}

int counter(void* p)
{
    auto* a = static_cast<counter_arg*>(p);
    unsigned me = gettid();
    for (int k = 0; k < a->rounds; k++) {
        if (a->pi)
            pi_lock(a->lock, me);
        else
            mutex_lock(a->lock);
        // The read and the store are deliberately separate steps. Yielding between them in every
        // eighth round, with the lock held, gives the other threads a chance to run there, so a
        // lock that lets two in loses increments.
        unsigned v = *a->count;
        if ((k & 7) == 0)
            sched_yield();
        *a->count = v + 1;
        if (a->pi)
            pi_unlock(a->lock, me);
        else
            mutex_unlock(a->lock);
    }
    return 0;
}

// Increments per thread in contention(), which expects 4 * 300 = 1200 in all, or 80000 with the
// argument "long".
int rounds = 300;

int contention()
{
    static const bool kinds[] = {false, true};
    for (bool pi : kinds) {
        // These are static and shared by both passes, so each pass sets them back to 0.
        static volatile unsigned lock, count;
        lock = 0;
        count = 0;
        constexpr int N = 4;
        counter_arg a = {&lock, &count, rounds, pi};
        thread t[N];
        for (int k = 0; k < N; k++)
            CHECK(spawn(&t[k], counter, &a) > 0);
        for (auto& x : t)
            join(&x);
        if (count != (unsigned)(N * rounds)) {
            printf("    %s lock: count %u of %d\n", pi ? "PI" : "plain", count, N * rounds);
            return 1;
        }
        CHECK(lock == 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    for (int k = 1; k < argc; k++)
        if (!strcmp(argv[k], "long"))
            rounds = 20000;
    // thread_prio() needs /proc. The result is not checked, since the priority checks are skipped
    // when the file cannot be read.
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    static const utest::test_case cases[] = {
        {"refusals", refusals},
        {"wait and wake", wait_wake},
        {"signals", signals},
        {"shared keys", shared_keys},
        {"requeue", requeue},
        {"wake-op", wakeop},
        {"real-time first", rt_first},
        {"pi basics", pi_basics},
        {"pi contended", pi_contended},
        {"pi trylock", pi_trylock},
        {"requeue pi", requeue_pi},
        {"robust lists", robust_lists},
        {"robust circular", robust_circular},
        {"pi owner dies", pi_robust},
        {"contention", contention},
    };
    return utest::run_cases("futex", cases);
}
