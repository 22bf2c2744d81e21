// Loop devices bound, written, read into shared mappings and detached by
// workers of root and of an ordinary user, beside chmods of the backing
// files; after five seconds every worker is killed and must end.  A
// detach while submitters waited for a congested device left their bios
// queued to a thread that had stopped: writers and readers then slept on
// their pages past SIGKILL.  Twelve seeds; /init's exit status counts the
// seeds whose workers did not end.
#include "../rt/utest.h"

namespace {

using namespace utest;

// These are MIPS o32 system call numbers, which start at 4000.
constexpr long NR_IOCTL = 4054, NR_FSYNC = 4118, NR_PREAD = 4200, NR_PWRITE = 4201, NR_CHMOD = 4015,
               NR_SETRESUID = 4185;
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01, LOOP_SET_STATUS64 = 0x4C04;
constexpr int PROT_RW = 3, MAP_SHARED = 1;
constexpr int SIZE = 256 * 1024;

unsigned rnd_state;
// A linear congruential generator. The low eight bits are dropped because they repeat with short
// periods. n must not be zero. The state is a plain global, so a forked worker carries on with its
// own copy.
unsigned rnd(unsigned n)
{
    rnd_state = rnd_state * 1103515245 + 12345;
    return (rnd_state >> 8) % n;
}

void msleep(int ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)ts, 0);
}

const char* files[] = {"/tmp/a.img", "/tmp/b.img"};
const char* devs[] = {"/dev/loop0", "/dev/loop1"};

void worker(int kind, unsigned seed)
{
    // stress() passes seed * 31 + k, so two workers of one kind still start differently: seed 1, k
    // 0, kind 5 gives 31 * 7919 + 5 = 245494.
    rnd_state = seed * 7919 + kind;
    for (;;) {
        const char* f = files[rnd(2)];
        const char* d = devs[rnd(2)];
        switch (kind) {
        case 5: {  // a binder whose children load the device through its own open file
            int fd = open(f, O_RDWR), dev = open(d, O_RDWR);
            // Workers compete for two devices, so a refused bind is ordinary: the round is skipped
            // and the next one picks again.
            if (fd >= 0 && dev >= 0 && sys(NR_IOCTL, dev, LOOP_SET_FD, fd) == 0) {
                pid_t kids[3];
                for (pid_t& kid : kids) {
                    kid = fork();
                    if (kid == 0) {
                        int mf = open(rnd(2) ? f : d, O_RDWR);
                        char* m = mf < 0 ? nullptr : static_cast<char*>(mmap(nullptr, 65536, PROT_RW, MAP_SHARED, mf, 0));
                        // The bound lets these children end by themselves even after their parent
                        // is killed, since stress() signals only the pids it forked.
                        for (int i = 0; i < 50 && m && !mmap_failed(m); i++) {
                            long off = rnd(SIZE / 512) * 512;
                            // The zero after the length is padding: o32 passes a 64-bit offset in
                            // an aligned register pair, here low word first. The buffer ends at
                            // most 32767 + 8192 bytes into the 65536 mapped, and copying may fault
                            // in pages of the very file or device under load.
                            if (rnd(2))
                                sys(NR_PREAD, dev, (long)(m + rnd(32768)), (1 + rnd(16)) * 512, 0, off, 0);
                            else
                                sys(NR_PWRITE, dev, (long)(m + rnd(32768)), (1 + rnd(16)) * 512, 0, off, 0);
                            if (rnd(4) == 0)
                                sys(NR_FSYNC, dev);
                        }
                        exit_(0);
                    }
                }
                msleep(rnd(10));
                // The detach must come before the waits: the children may still be submitting
                // through this same open file, and waiting first would remove that race.
                sys(NR_IOCTL, dev, LOOP_CLR_FD, 0);
                for (pid_t kid : kids) {
                    int st;
                    waitpid(kid, &st, 0);
                }
            }
            close(fd);
            close(dev);
            break;
        }
        case 0: {  // binder
            int fd = open(f, O_RDWR), dev = open(d, O_RDWR);
            if (fd >= 0 && dev >= 0 && sys(NR_IOCTL, dev, LOOP_SET_FD, fd) == 0) {
                if (rnd(2)) {
                    // Stands for struct loop_info64. Byte 52 is the low byte of lo_flags on a
                    // little-endian machine; offset and size limit stay zero, so the device shows
                    // the whole file. With autoclear set, the last close detaches it.
                    static char info[232];
                    info[52] = rnd(2) ? 4 : 0;  // autoclear
                    sys(NR_IOCTL, dev, LOOP_SET_STATUS64, (long)info);
                }
                msleep(rnd(20));
                // One round in three leaves the device bound, for other workers to use or detach.
                if (rnd(3))
                    sys(NR_IOCTL, dev, LOOP_CLR_FD, 0);
            }
            close(fd);
            close(dev);
            break;
        }
        case 1:    // writer from a mapping of a backing file
        case 2: {  // reader into a mapping of a backing file or of a device
            int dev = open(d, O_RDWR);
            int mf = open(rnd(3) ? f : d, O_RDWR);
            // The offset counts pages, 0 to 60 in steps of 4, so the mapping may reach past the
            // end of the 256 KB file. A transfer there comes back short or with an error, which is
            // ignored.
            char* m = mf < 0 ? nullptr : static_cast<char*>(mmap(nullptr, 65536, PROT_RW, MAP_SHARED, mf, rnd(16) * 4));
            if (dev >= 0 && m && !mmap_failed(m)) {
                long off = rnd(SIZE / 512) * 512;
                int len = (1 + rnd(16)) * 512;
                char* buf = m + rnd(32768);
                if (kind == 1) {
                    sys(NR_PWRITE, dev, (long)buf, len, 0, off, 0);
                    if (rnd(2))
                        sys(NR_FSYNC, dev);
                } else {
                    sys(NR_PREAD, dev, (long)buf, len, 0, off, 0);
                }
                munmap(m, 65536);
            }
            close(mf);
            close(dev);
            break;
        }
        case 3: {  // chmod
            // Writes by an unprivileged process strip the set-id bits, so setting them again keeps
            // inode updates going beside the data.
            sys(NR_CHMOD, (long)f, rnd(2) ? 06777 : 0666);
            break;
        }
        case 4: {  // store into a mapping of a backing file
            int mf = open(f, O_RDWR);
            char* m = mf < 0 ? nullptr : static_cast<char*>(mmap(nullptr, 65536, PROT_RW, MAP_SHARED, mf, rnd(16) * 4));
            if (m && !mmap_failed(m)) {
                m[rnd(65536)] = 1;
                munmap(m, 65536);
            }
            close(mf);
            break;
        }
        }
    }
}

int stress(unsigned seed)
{
    static char buf[SIZE];
    for (const char* f : files) {
        int fd = open(f, O_RDWR | O_CREAT, 06777);
        CHECK(fd >= 0 && write(fd, buf, SIZE) == SIZE);
        close(fd);
        // The mode given to open counts only at creation and passes through the umask; this also
        // undoes the chmods of an earlier seed.
        sys(NR_CHMOD, (long)f, 06777);
    }
    for (const char* d : devs)
        sys(NR_CHMOD, (long)d, 0666);
    constexpr int N = 10;
    // Even slots run as root, odd ones as uid 65534, except that the chmod worker in slot 9 stays
    // root because only the owner or root may change the mode.
    int kinds[N] = {5, 5, 1, 0, 2, 2, 3, 4, 5, 3};
    pid_t pids[N];
    for (int k = 0; k < N; k++) {
        pids[k] = fork();
        if (pids[k] == 0) {
            if ((k & 1) && kinds[k] != 3 && sys(NR_SETRESUID, 65534, 65534, 65534) != 0)
                exit_(1);
            worker(kinds[k], seed * 31 + k);
            exit_(0);
        }
    }
    msleep(5000);
    for (pid_t p : pids)
        kill(p, SIGKILL);
    int stuck = 0;
    // Up to 100 polls 100 ms apart give the killed workers about ten seconds. WNOHANG keeps a
    // stuck one from blocking the test too, and a reaped pid is set to zero so it is not waited
    // for again.
    for (int t = 0; t < 100; t++) {
        stuck = 0;
        for (int k = 0; k < N; k++) {
            int st;
            if (pids[k] && waitpid(pids[k], &st, WNOHANG) == pids[k])
                pids[k] = 0;
            if (pids[k])
                stuck++;
        }
        if (!stuck)
            break;
        msleep(100);
    }
    for (int k = 0; k < N; k++)
        if (pids[k]) {
            // wchan names the kernel function a task sleeps in; it starts zeroed, so a failed read
            // prints an empty name.
            char path[64], wchan[64] = {};
            snprintf(path, sizeof path, "/proc/%d/wchan", pids[k]);
            slurp(path, wchan, sizeof wchan);
            printf("    seed %u: worker %d (kind %d) stuck in %s\n", seed, pids[k], kinds[k], wchan);
        }
    // Let the devices go.
    for (const char* d : devs) {
        int dev = open(d, O_RDWR);
        sys(NR_IOCTL, dev, LOOP_CLR_FD, 0);
        close(dev);
    }
    printf("loop load: seed %u: %d stuck\n", seed, stuck);
    return stuck;
}

}  // namespace

int main(int, char**, char**)
{
    // 100 cannot be mistaken for a count of failed seeds, which is at most 12.
    if (sys(nr::mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0) ||
        sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) ||
        sys(nr::mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0))
        return 100;
    int bad = 0;
    for (unsigned seed = 1; seed <= 12; seed++)
        bad += stress(seed) != 0;
    printf("loop load tests: %d passed, %d failed\n", 12 - bad, bad);
    return bad;
}
