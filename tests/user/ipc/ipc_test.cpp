// System V IPC from user space through the multiplexing call: keys and
// stale ids, permissions, message queues with blocking and hand-off,
// semaphores with undo and timeouts, shared memory across processes, the
// /proc/sysvipc listings and the ipc sysctls.
#include "../rt/utest.h"

namespace {

constexpr int EPERM = 1, ENOENT = 2, E2BIG = 7, EAGAIN = 11, EACCES = 13, EEXIST = 17,
              EINVAL = 22, EFBIG = 27, ERANGE = 34, ENOMSG = 35, EIDRM = 36, ENOSYS = 89;
constexpr long NR_IPC = 4117, NR_SETUID = 4023;
constexpr int SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4, MSGSND = 11, MSGRCV = 12, MSGGET = 13,
              MSGCTL = 14, SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24;
constexpr int IPC_PRIVATE = 0, IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_64 = 0x100;
constexpr int MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000;
constexpr int SEM_UNDO = 0x1000, GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15,
              SETVAL = 16, SETALL = 17;
constexpr int SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_LOCK = 11;
constexpr unsigned long PG = 4096;

long ipc(int call, long first, long second = 0, long third = 0, const void* ptr = nullptr, long fifth = 0)
{
    return sys(NR_IPC, call, first, second, third, (long)ptr, fifth);
}

// Message-queue calls (the receive uses the direct form, version 1).
int msgget(int key, int flags) { return ipc(MSGGET, key, flags); }
int msgsnd(int id, const void* msg, int size, int flags) { return ipc(MSGSND, id, size, flags, msg); }
int msgrcv(int id, void* msg, int size, long type, int flags)
{
    return ipc(MSGRCV | (1 << 16), id, size, flags, msg, type);
}
int msgctl(int id, int cmd, void* buf) { return ipc(MSGCTL, id, cmd | IPC_64, 0, buf); }

struct sembuf {
    unsigned short num;
    short op;
    short flg;
};
int semget(int key, int n, int flags) { return ipc(SEMGET, key, n, flags); }
int semop(int id, const sembuf* ops, int n) { return ipc(SEMOP, id, n, 0, ops); }
int semctl(int id, int num, int cmd, unsigned long arg = 0) { return ipc(SEMCTL, id, num, cmd, &arg); }
struct timespec32 {
    long sec, nsec;
};
int semtimedop(int id, const sembuf* ops, int n, const timespec32* t) { return ipc(SEMTIMEDOP, id, n, 0, ops, (long)t); }

int shmget(int key, unsigned long size, int flags) { return ipc(SHMGET, key, size, flags); }
long shmat(int id, unsigned long addr, int flags)
{
    unsigned long result = 0;
    long r = ipc(SHMAT, id, flags, (long)&result, (void*)addr);
    return r < 0 ? r : (long)result;
}
int shmdt(unsigned long addr) { return ipc(SHMDT, 0, 0, 0, (void*)addr); }
int shmctl(int id, int cmd, void* buf) { return ipc(SHMCTL, id, cmd | IPC_64, 0, buf); }

struct ipc_perm64 {
    int key;
    unsigned uid, gid, cuid, cgid, mode;
    unsigned short seq, pad;
    unsigned unused[2];
};
struct msqid64 {
    ipc_perm64 perm;
    long stime, u1, rtime, u2, ctime, u3;
    unsigned long cbytes, qnum, qbytes;
    int lspid, lrpid;
    unsigned long u4, u5;
};
static_assert(sizeof(msqid64) == 88);
struct shmid64 {
    ipc_perm64 perm;
    unsigned long segsz;
    long atime, dtime, ctime;
    int cpid, lpid;
    unsigned long nattch, u1, u2;
};
static_assert(sizeof(shmid64) == 72);

struct msgbuf {
    long type;
    char text[9000];
};

// The first n whitespace-separated fields of line number k of text,
// joined by single spaces.
char line[160];
bool line_fields(const char* text, int k, int n, char* out)
{
    for (; k > 0; k--) {
        while (*text && *text != '\n')
            text++;
        if (!*text++)
            return false;
    }
    char* o = out;
    for (int f = 0; f < n; f++) {
        while (*text == ' ')
            text++;
        if (!*text || *text == '\n')
            return false;
        if (f)
            *o++ = ' ';
        while (*text && *text != ' ' && *text != '\n')
            *o++ = *text++;
    }
    *o = 0;
    return true;
}

void sleep_ms(int ms)
{
    timespec32 ts = {0, ms * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}

int wait_status(pid_t pid)
{
    int st = -1;
    waitpid(pid, &st, 0);
    return st;
}

int identifiers()
{
    CHECK(ipc(25, 0) == -ENOSYS);
    CHECK(ipc(5, 0) == -ENOSYS);
    CHECK(msgget(0x1234, 0600) == -ENOENT);
    int a = msgget(0x1234, IPC_CREAT | 0600);
    CHECK(a >= 0);
    CHECK(msgget(0x1234, 0) == a);
    CHECK(msgget(0x1234, IPC_CREAT | IPC_EXCL | 0600) == -EEXIST);
    // Key 0 always makes a new object, whatever the flags.
    int p1 = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
    int p2 = msgget(IPC_PRIVATE, 0600);
    CHECK(p1 >= 0 && p2 >= 0 && p1 != p2 && p1 != a);

    // An id whose slot was reused carries the old sequence: stale, not a
    // different queue.
    CHECK(msgctl(p1, IPC_RMID, nullptr) == 0);
    int p3 = msgget(IPC_PRIVATE, 0600);
    CHECK(p3 >= 0 && p3 % 32768 == p1 % 32768 && p3 != p1);
    msqid64 ds;
    CHECK(msgctl(p1, IPC_STAT, &ds) == -EIDRM);
    CHECK(msgctl(p3, IPC_STAT, &ds) == 0);
    CHECK(msgctl(-1, IPC_STAT, &ds) == -EINVAL);
    CHECK(msgctl(a, 99, &ds) == -EINVAL);
    CHECK(msgctl(a, IPC_RMID, nullptr) == 0 && msgctl(p2, IPC_RMID, nullptr) == 0 &&
          msgctl(p3, IPC_RMID, nullptr) == 0);
    CHECK(msgget(0x1234, 0600) == -ENOENT);
    return 0;
}

int permissions()
{
    int q = msgget(IPC_PRIVATE, 0640);
    CHECK(q >= 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Another user in the creator's group: read only, no control.
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        msgbuf m = {1, "x"};
        if (msgsnd(q, &m, 1, IPC_NOWAIT) != -EACCES)
            exit_(2);
        if (msgrcv(q, &m, 10, 0, IPC_NOWAIT) != -ENOMSG)
            exit_(3);
        if (msgctl(q, IPC_RMID, nullptr) != -EPERM)
            exit_(4);
        exit_(0);
    }
    CHECK(wait_status(pid) == 0);

    // IPC_SET hands the queue to that user, who may then remove it.
    msqid64 ds;
    CHECK(msgctl(q, IPC_STAT, &ds) == 0);
    ds.perm.uid = 1000;
    ds.perm.mode = 0600;
    CHECK(msgctl(q, IPC_SET, &ds) == 0);
    CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.perm.uid == 1000 && ds.perm.cuid == 0 && (ds.perm.mode & 0777) == 0600);
    pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        exit_(msgctl(q, IPC_RMID, nullptr) == 0 ? 0 : 2);
    }
    CHECK(wait_status(pid) == 0);
    return 0;
}

int message_limits_and_search()
{
    static msgbuf m;
    int q = msgget(IPC_PRIVATE, 0600);
    CHECK(q >= 0);
    m.type = 1;
    CHECK(msgsnd(q, &m, 8193, 0) == -EINVAL);
    m.type = 0;
    CHECK(msgsnd(q, &m, 1, 0) == -EINVAL);
    CHECK(msgrcv(q, &m, 10, 0, IPC_NOWAIT) == -ENOMSG);

    // A message spanning a head and a segment arrives intact.
    m.type = 9;
    for (int i = 0; i < 5000; i++)
        m.text[i] = (char)(i * 7);
    CHECK(msgsnd(q, &m, 5000, 0) == 0);
    msqid64 ds;
    CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.qnum == 1 && ds.cbytes == 5000 && ds.lspid == getpid());
    memset(&m, 0, sizeof m);
    CHECK(msgrcv(q, &m, 8192, 9, 0) == 5000);
    for (int i = 0; i < 5000; i++)
        CHECK(m.text[i] == (char)(i * 7));
    m.type = 1;
    CHECK(msgsnd(q, &m, 8192, 0) == 0);
    CHECK(msgrcv(q, &m, 8192, 0, 0) == 8192);

    // Lowest type up to a bound, and "any but".
    static const long types[] = {7, 3, 5, 1, 2, 2, 4};
    for (long t : types) {
        m.type = t;
        m.text[0] = (char)('0' + t);
        CHECK(msgsnd(q, &m, 1, 0) == 0);
    }
    CHECK(msgrcv(q, &m, 10, -5, 0) == 1 && m.type == 1);
    CHECK(msgrcv(q, &m, 10, -5, 0) == 1 && m.type == 2);
    CHECK(msgrcv(q, &m, 10, 2, MSG_EXCEPT) == 1 && m.type == 7);
    CHECK(msgrcv(q, &m, 10, 2, MSG_EXCEPT) == 1 && m.type == 3);

    // Too small a buffer leaves the message; MSG_NOERROR truncates it.
    m.type = 6;
    memcpy(m.text, "abcdef", 6);
    CHECK(msgsnd(q, &m, 6, 0) == 0);
    CHECK(msgrcv(q, &m, 3, 6, 0) == -E2BIG);
    memset(m.text, 0, 8);
    CHECK(msgrcv(q, &m, 3, 6, MSG_NOERROR) == 3 && !memcmp(m.text, "abc", 3) && m.text[3] == 0);
    CHECK(msgrcv(q, &m, 10, 6, IPC_NOWAIT) == -ENOMSG);

    // The count is held against the byte limit too: empty messages fill it.
    while (msgrcv(q, &m, 10, 0, IPC_NOWAIT) >= 0) {
    }
    CHECK(msgctl(q, IPC_STAT, &ds) == 0);
    ds.qbytes = 3;
    CHECK(msgctl(q, IPC_SET, &ds) == 0);
    m.type = 1;
    for (int i = 0; i < 3; i++)
        CHECK(msgsnd(q, &m, 0, IPC_NOWAIT) == 0);
    CHECK(msgsnd(q, &m, 0, IPC_NOWAIT) == -EAGAIN);
    CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.qnum == 3 && ds.cbytes == 0);
    CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
    return 0;
}

int message_blocking()
{
    static msgbuf m;
    int q = msgget(IPC_PRIVATE, 0600);
    CHECK(q >= 0);

    // A waiting receiver is handed the message; one whose buffer is too
    // small fails and the message goes on to the next.
    pid_t small = fork();
    if (small == 0) {
        msgbuf r;
        exit_(msgrcv(q, &r, 2, 5, 0) == -E2BIG ? 0 : 1);
    }
    sleep_ms(20);
    pid_t big = fork();
    if (big == 0) {
        msgbuf r;
        exit_(msgrcv(q, &r, 100, 5, 0) == 4 && !memcmp(r.text, "data", 4) ? 0 : 1);
    }
    sleep_ms(20);
    m.type = 5;
    memcpy(m.text, "data", 4);
    CHECK(msgsnd(q, &m, 4, 0) == 0);
    CHECK(wait_status(small) == 0 && wait_status(big) == 0);
    msqid64 ds;
    CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.qnum == 0 && ds.lrpid == big);

    // A full queue blocks its sender until a receive makes room.
    CHECK(msgctl(q, IPC_STAT, &ds) == 0);
    ds.qbytes = 8;
    CHECK(msgctl(q, IPC_SET, &ds) == 0);
    m.type = 1;
    CHECK(msgsnd(q, &m, 8, 0) == 0);
    pid_t sender = fork();
    if (sender == 0)
        exit_(msgsnd(q, &m, 4, 0) == 0 ? 0 : 1);
    sleep_ms(20);
    CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.qnum == 1);
    CHECK(msgrcv(q, &m, 100, 0, 0) == 8);
    CHECK(wait_status(sender) == 0);
    CHECK(msgrcv(q, &m, 100, 0, 0) == 4);

    // Removing the queue wakes its receivers with -EIDRM.
    pid_t waiter = fork();
    if (waiter == 0)
        exit_(msgrcv(q, &m, 100, 0, 0) == -EIDRM ? 0 : 1);
    sleep_ms(20);
    CHECK(msgctl(q, IPC_RMID, nullptr) == 0);
    CHECK(wait_status(waiter) == 0);
    return 0;
}

int semaphore_operations()
{
    int s = semget(IPC_PRIVATE, 2, 0600);
    CHECK(s >= 0);
    CHECK(semget(IPC_PRIVATE, 251, 0600) == -EINVAL);
    CHECK(semget(IPC_PRIVATE, 0, 0600) == -EINVAL);

    // A list that cannot complete changes nothing, not even its first part.
    sembuf ops[2] = {{0, 1, 0}, {1, -1, IPC_NOWAIT}};
    CHECK(semop(s, ops, 2) == -EAGAIN);
    CHECK(semctl(s, 0, GETVAL) == 0 && semctl(s, 1, GETVAL) == 0);
    CHECK(semctl(s, 0, SETVAL, 32767) == 0);
    sembuf inc = {0, 1, 0};
    CHECK(semop(s, &inc, 1) == -ERANGE);
    CHECK(semctl(s, 0, SETVAL, 32768) == -ERANGE);
    CHECK(semctl(s, 2, GETVAL) == -EINVAL);
    sembuf beyond = {2, 1, 0};
    CHECK(semop(s, &beyond, 1) == -EFBIG);
    static sembuf many[33];
    CHECK(semop(s, many, 33) == -E2BIG);
    CHECK(semop(s, many, 0) == -EINVAL);

    unsigned short vals[2] = {0, 0};
    CHECK(semctl(s, 0, SETALL, (unsigned long)vals) == 0);
    CHECK(semctl(s, 0, GETPID) == getpid() || semctl(s, 0, GETPID) == 0);

    // {0 -1, 1 +1} waits for sem 0, then both apply at once.
    pid_t child = fork();
    if (child == 0) {
        sembuf both[2] = {{0, -1, 0}, {1, 1, 0}};
        exit_(semop(s, both, 2) == 0 ? 0 : 1);
    }
    sleep_ms(20);
    CHECK(semctl(s, 0, GETNCNT) == 1 && semctl(s, 1, GETVAL) == 0);
    sembuf raise = {0, 1, 0};
    CHECK(semop(s, &raise, 1) == 0);
    CHECK(wait_status(child) == 0);
    CHECK(semctl(s, 0, GETALL, (unsigned long)vals) == 0 && vals[0] == 0 && vals[1] == 1);

    // Waiters for zero are counted and released when the value hits 0.
    CHECK(semctl(s, 1, GETZCNT) == 0);
    pid_t z = fork();
    if (z == 0) {
        sembuf zero = {1, 0, 0};
        exit_(semop(s, &zero, 1) == 0 ? 0 : 1);
    }
    sleep_ms(20);
    CHECK(semctl(s, 1, GETZCNT) == 1);
    sembuf dec = {1, -1, 0};
    CHECK(semop(s, &dec, 1) == 0);
    CHECK(wait_status(z) == 0);

    // A time limit ends the wait with -EAGAIN.
    timespec32 t = {0, 10000000};
    sembuf block = {0, -1, 0};
    CHECK(semtimedop(s, &block, 1, &t) == -EAGAIN);
    timespec32 bad = {0, 1000000000};
    CHECK(semtimedop(s, &block, 1, &bad) == -EINVAL);

    // A change that wakes waiters serves them in arrival order, a waiter
    // on one semaphore ahead of a later one on several.
    CHECK(semctl(s, 1, SETVAL, 1) == 0);
    pid_t single = fork();
    if (single == 0) {
        sembuf one = {0, -1, 0};
        exit_(semop(s, &one, 1) == 0 ? 0 : 1);
    }
    sleep_ms(20);
    pid_t pair = fork();
    if (pair == 0) {
        sembuf two[2] = {{0, -1, 0}, {1, -1, 0}};
        exit_(semop(s, two, 2) == 0 ? 0 : 1);
    }
    sleep_ms(20);
    CHECK(semctl(s, 0, GETNCNT) == 2);
    CHECK(semctl(s, 0, SETVAL, 1) == 0);
    sleep_ms(20);
    CHECK(semctl(s, 1, GETVAL) == 1 && semctl(s, 0, GETNCNT) == 1);
    CHECK(wait_status(single) == 0);
    CHECK(semctl(s, 0, SETVAL, 1) == 0);
    CHECK(wait_status(pair) == 0);
    CHECK(semctl(s, 0, GETVAL) == 0 && semctl(s, 1, GETVAL) == 0);

    // Removal wakes every waiter with -EIDRM.
    pid_t w = fork();
    if (w == 0)
        exit_(semop(s, &block, 1) == -EIDRM ? 0 : 1);
    sleep_ms(20);
    CHECK(semctl(s, 0, IPC_RMID) == 0);
    CHECK(wait_status(w) == 0);
    CHECK(semctl(s, 0, GETVAL) == -EINVAL || semctl(s, 0, GETVAL) == -EIDRM);
    return 0;
}

int semaphore_undo()
{
    int s = semget(IPC_PRIVATE, 1, 0600);
    CHECK(s >= 0);
    CHECK(semctl(s, 0, SETVAL, 5) == 0);
    pid_t child = fork();
    if (child == 0) {
        sembuf up = {0, 3, SEM_UNDO};
        sembuf down = {0, -1, SEM_UNDO};
        exit_(semop(s, &up, 1) == 0 && semop(s, &down, 1) == 0 ? 0 : 1);
    }
    CHECK(wait_status(child) == 0);
    CHECK(semctl(s, 0, GETVAL) == 5);

    // An adjustment that would leave the value below 0 is clamped at 0.
    child = fork();
    if (child == 0) {
        sembuf up = {0, 2, SEM_UNDO};
        if (semop(s, &up, 1) != 0)
            exit_(1);
        sembuf take = {0, -7, 0};
        exit_(semop(s, &take, 1) == 0 ? 0 : 2);
    }
    CHECK(wait_status(child) == 0);
    CHECK(semctl(s, 0, GETVAL) == 0);

    // SETVAL in between clears the pending adjustment.
    child = fork();
    if (child == 0) {
        sembuf up = {0, 4, SEM_UNDO};
        if (semop(s, &up, 1) != 0)
            exit_(1);
        if (semctl(s, 0, SETVAL, 9) != 0)
            exit_(2);
        exit_(0);
    }
    CHECK(wait_status(child) == 0);
    CHECK(semctl(s, 0, GETVAL) == 9);

    // An undo entry made for a removed array refuses a new one at that id.
    child = fork();
    if (child == 0) {
        sembuf up = {0, 1, SEM_UNDO};
        if (semop(s, &up, 1) != 0)
            exit_(1);
        if (semctl(s, 0, IPC_RMID) != 0)
            exit_(2);
        exit_(semop(s, &up, 1) == -EINVAL || semop(s, &up, 1) == -EIDRM ? 0 : 3);
    }
    CHECK(wait_status(child) == 0);
    return 0;
}

int shared_memory()
{
    CHECK(shmget(IPC_PRIVATE, 0, 0600) == -EINVAL);
    CHECK(shmget(IPC_PRIVATE, 0x2000001, 0600) == -EINVAL);
    int one = shmget(IPC_PRIVATE, 1, 0600);
    CHECK(one >= 0);
    shmid64 ds;
    CHECK(shmctl(one, IPC_STAT, &ds) == 0 && ds.segsz == 1 && ds.nattch == 0 && ds.cpid == getpid());
    CHECK(shmctl(one, IPC_RMID, nullptr) == 0);

    int id = shmget(0x5151, 3 * PG, IPC_CREAT | 0600);
    CHECK(id >= 0);
    CHECK(shmget(0x5151, 4 * PG, 0600) == -EINVAL);
    CHECK(shmat(id, 0x20001000, 0) == -EINVAL);
    long at = shmat(id, 0x20001000, SHM_RND);
    CHECK(at == 0x20000000);
    char* p = (char*)at;
    p[0] = 'A';
    p[2 * PG] = 'C';
    CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.nattch == 1);

    // A child (an attach by fork) and a second attach see the same pages.
    pid_t child = fork();
    if (child == 0) {
        long again = shmat(id, 0, SHM_RDONLY);
        if (again < 0 || ((char*)again)[2 * PG] != 'C')
            exit_(1);
        p[PG] = 'B';
        exit_(0);
    }
    CHECK(wait_status(child) == 0);
    CHECK(p[PG] == 'B');
    CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.nattch == 1);

    // Detaching needs the start of an attach; a split attach goes whole.
    CHECK(shmdt(at + PG) == -EINVAL);
    CHECK(shmdt(at + 1) == -EINVAL);
    CHECK(mprotect(p + PG, PG, PROT_READ) == 0);
    CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.nattch == 3);
    CHECK(shmdt(at) == 0);
    CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.nattch == 0);
    CHECK(shmdt(at) == -EINVAL);

    // Removed while attached: the key is free at once, the segment lives
    // until its last detach.
    at = shmat(id, 0, 0);
    CHECK(at > 0 && ((char*)at)[0] == 'A');
    CHECK(shmctl(id, IPC_RMID, nullptr) == 0);
    int id2 = shmget(0x5151, PG, IPC_CREAT | IPC_EXCL | 0600);
    CHECK(id2 >= 0 && id2 != id);
    CHECK(shmctl(id, IPC_STAT, &ds) == 0 && ds.perm.key == 0 && (ds.perm.mode & 0x200));
    CHECK(((char*)at)[PG] == 'B');
    CHECK(shmdt(at) == 0);
    CHECK(shmctl(id, IPC_STAT, &ds) == -EINVAL || shmctl(id, IPC_STAT, &ds) == -EIDRM);
    CHECK(shmctl(id2, IPC_RMID, nullptr) == 0);
    CHECK(shmctl(id2, SHM_LOCK + 100, nullptr) == -EINVAL);
    return 0;
}

int proc_and_sysctl()
{
    static char buf[4096];
    CHECK(utest::slurp("/proc/sysvipc/msg", buf, sizeof buf) > 0);
    CHECK(!strcmp(buf, "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n"));
    int q = msgget(0x77, IPC_CREAT | 0640);
    CHECK(q >= 0);
    static msgbuf m = {3, "hello"};
    CHECK(msgsnd(q, &m, 5, 0) == 0);
    CHECK(utest::slurp("/proc/sysvipc/msg", buf, sizeof buf) > 0);
    // The record line: key, id, mode, bytes, messages, last sender.
    char want[80];
    snprintf(want, sizeof want, "119 %d 640 5 1 %d 0 0 0 0 0", q, getpid());
    CHECK(line_fields(buf, 1, 11, line) && !strcmp(line, want));
    CHECK(msgctl(q, IPC_RMID, nullptr) == 0);

    int s = semget(IPC_PRIVATE, 3, 0600);
    int sh = shmget(IPC_PRIVATE, 5000, 0600);
    CHECK(utest::slurp("/proc/sysvipc/sem", buf, sizeof buf) > 0);
    snprintf(want, sizeof want, "0 %d 600 3", s);
    CHECK(line_fields(buf, 1, 4, line) && !strcmp(line, want));
    CHECK(utest::slurp("/proc/sysvipc/shm", buf, sizeof buf) > 0);
    snprintf(want, sizeof want, "0 %d 600 5000", sh);
    CHECK(line_fields(buf, 1, 4, line) && !strcmp(line, want));
    CHECK(semctl(s, 0, IPC_RMID) == 0 && shmctl(sh, IPC_RMID, nullptr) == 0);

    // Setting the queue limit by hand ends its automatic scaling; turning
    // scaling on again recomputes the limit.
    CHECK(utest::slurp("/proc/sys/kernel/auto_msgmni", buf, sizeof buf) > 0 && buf[0] == '1');
    // The limit follows the memory the kernel manages now, which grows
    // when start-up code is freed after the limit was first set.
    CHECK(utest::slurp("/proc/meminfo", buf, sizeof buf) > 0 && !memcmp(buf, "MemTotal:", 9));
    unsigned long mem_kb = 0;
    for (const char* p = buf + 9; *p == ' ' || (*p >= '0' && *p <= '9'); p++)
        if (*p != ' ')
            mem_kb = mem_kb * 10 + (*p - '0');
    unsigned long allowed = (mem_kb / 4 / 32 * 4096) / 16384;
    char computed[32];
    snprintf(computed, sizeof computed, "%lu\n", allowed < 16 ? 16 : allowed > 32768 ? 32768 : allowed);
    int fd = utest::open("/proc/sys/kernel/msgmni", utest::O_WRONLY);
    CHECK(fd >= 0 && write(fd, "7\n", 2) == 2);
    utest::close(fd);
    CHECK(utest::slurp("/proc/sys/kernel/auto_msgmni", buf, sizeof buf) > 0 && buf[0] == '0');
    CHECK(utest::slurp("/proc/sys/kernel/msgmni", buf, sizeof buf) > 0 && !strcmp(buf, "7\n"));
    fd = utest::open("/proc/sys/kernel/auto_msgmni", utest::O_WRONLY);
    CHECK(fd >= 0 && write(fd, "1\n", 2) == 2);
    utest::close(fd);
    // The limit follows the memory as it is now: start-up code freed since
    // boot may have moved it past a step of 512 KB.
    CHECK(utest::slurp("/proc/meminfo", buf, sizeof buf) > 0 && !memcmp(buf, "MemTotal:", 9));
    long kb = 0;
    for (char* p = buf + 9; *p && *p != '\n'; p++)
        if (*p >= '0' && *p <= '9')
            kb = kb * 10 + (*p - '0');
    long scaled = kb / 512 < 16 ? 16 : kb / 512 > 32768 ? 32768 : kb / 512;
    snprintf(computed, sizeof computed, "%ld\n", scaled);
    CHECK(utest::slurp("/proc/sys/kernel/msgmni", buf, sizeof buf) > 0 && !strcmp(buf, computed));
    CHECK(utest::slurp("/proc/sys/kernel/sem", buf, sizeof buf) > 0 && !strcmp(buf, "250\t32000\t32\t128\n"));
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    static const utest::test_case cases[] = {
        {"identifiers", identifiers},
        {"permissions", permissions},
        {"message_limits_and_search", message_limits_and_search},
        {"message_blocking", message_blocking},
        {"semaphore_operations", semaphore_operations},
        {"semaphore_undo", semaphore_undo},
        {"shared_memory", shared_memory},
        {"proc_and_sysctl", proc_and_sysctl},
    };
    return utest::run_cases("ipc", cases);
}
