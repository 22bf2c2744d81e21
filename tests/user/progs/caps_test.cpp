// Capabilities deciding privileged operations, from user space, run as
// /init: tests drop capabilities (capset, setuid to a non-root id) and
// check the refusals (mounting, mapping below mmap_min_addr, raw I/O,
// setting the clock), the secure bits and bounding set through prctl,
// the capability changes of setuid and setfsuid, what a set-uid-root
// program gets, and the set-id bits against an ordinary user's changes on
// tmpfs and ramfs.  The exit status counts the failed cases.
#include "keys_common.h"
#include "setid_checks.h"

namespace {

constexpr int PR_GET_KEEPCAPS = 7, PR_SET_KEEPCAPS = 8, PR_CAPBSET_READ = 23, PR_CAPBSET_DROP = 24,
              PR_GET_SECUREBITS = 27, PR_SET_SECUREBITS = 28;
constexpr int CAP_SETUID = 7, CAP_SETPCAP = 8, CAP_SYS_RAWIO = 17, CAP_SYS_ADMIN = 21, CAP_SYS_TIME = 25;
constexpr u32 FS_MASK0 = 0x0800021f, FS_MASK1 = 0x1;

struct caps {
    u32 eff[2], perm[2], inh[2];
};

int capget(caps* c)
{
    struct {
        u32 version;
        int pid;
    } hdr = {0x20080522, 0};
    u32 data[6];
    int ret = sys(knr::capget, (long)&hdr, (long)data);
    for (int i = 0; i < 2; i++) {
        c->eff[i] = data[3 * i];
        c->perm[i] = data[3 * i + 1];
        c->inh[i] = data[3 * i + 2];
    }
    return ret;
}

int capset(const caps* c)
{
    struct {
        u32 version;
        int pid;
    } hdr = {0x20080522, 0};
    u32 data[6];
    for (int i = 0; i < 2; i++) {
        data[3 * i] = c->eff[i];
        data[3 * i + 1] = c->perm[i];
        data[3 * i + 2] = c->inh[i];
    }
    return sys(knr::capset, (long)&hdr, (long)data);
}

// Drops one capability from the effective set only.
int drop_effective(int cap)
{
    caps c;
    capget(&c);
    c.eff[cap / 32] &= ~(1u << (cap % 32));
    return capset(&c);
}

long prctl(int option, long arg) { return sys(knr::prctl, option, arg, 0, 0, 0); }

int mount_proc(const char* where) { return sys(nr::mount, (long)"proc", (long)where, (long)"proc", 0, 0); }

void* map_fixed(unsigned long addr)
{
    return mmap((void*)addr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

int test_unprivileged_mount()
{
    CHECK(mount_proc("/mnt") == 0);
    CHECK(sys(knr::umount2, (long)"/mnt", 0) == 0);
    int st = in_child([] {
        if (setuid(1000))
            return 1;
        return mount_proc("/mnt") == -EPERM ? 0 : 2;
    });
    CHECK(st == 0);

    // Root without the capability in its effective set is refused too.
    CHECK(drop_effective(CAP_SYS_ADMIN) == 0);
    CHECK(mount_proc("/mnt") == -EPERM);
    return 0;
}

int test_low_mappings()
{
    // Hints below the limit are moved up to it; fixed mappings below it
    // need the raw-I/O capability.
    void* p = mmap((void*)0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(p) && (unsigned long)p >= 4096);
    CHECK(map_fixed(0) == (void*)0);
    CHECK(munmap((void*)0, 4096) == 0);

    CHECK(drop_effective(CAP_SYS_RAWIO) == 0);
    CHECK(map_fixed(0) == (void*)-EPERM);
    CHECK(map_fixed(4096) == (void*)4096);

    int st = in_child([] {
        if (setuid(1000))
            return 1;
        if (map_fixed(0) != (void*)-EPERM)
            return 2;
        // Raw I/O through /dev/mem is refused as well.
        return open("/dev/mem", O_RDONLY) == -EPERM ? 0 : 3;
    });
    CHECK(st == 0);
    return 0;
}

int test_capset_rules()
{
    caps c;
    CHECK(capget(&c) == 0);
    CHECK(c.eff[0] == 0xffffffff && c.perm[1] == 0x1f);

    // Effective within permitted; permitted never grows.
    caps d = c;
    d.perm[0] &= ~(1u << CAP_SYS_TIME);
    CHECK(capset(&d) == -EPERM);
    d.eff[0] &= ~(1u << CAP_SYS_TIME);
    CHECK(capset(&d) == 0);
    d.perm[0] |= 1u << CAP_SYS_TIME;
    CHECK(capset(&d) == -EPERM);

    // Without the capability to set capabilities, the inheritable set
    // stays within inheritable plus permitted.
    d = c;
    d.perm[0] &= ~((1u << CAP_SETPCAP) | (1u << CAP_SYS_TIME));
    d.eff[0] = d.perm[0];
    CHECK(capset(&d) == 0);
    d.inh[0] |= 1u << CAP_SYS_TIME;
    CHECK(capset(&d) == -EPERM);

    // Setting the clock needs its capability.
    struct {
        long sec, usec;
    } tv = {1000000000, 0};
    CHECK(sys(knr::settimeofday, (long)&tv, 0) == -EPERM);
    return 0;
}

int test_prctl_options()
{
    CHECK(prctl(PR_CAPBSET_READ, 37) == -EINVAL);
    CHECK(prctl(PR_CAPBSET_READ, 36) == 1);
    CHECK(prctl(PR_CAPBSET_DROP, CAP_SYS_TIME) == 0);
    CHECK(prctl(PR_CAPBSET_READ, CAP_SYS_TIME) == 0);

    CHECK(prctl(PR_GET_SECUREBITS, 0) == 0);
    CHECK(prctl(PR_SET_SECUREBITS, 0x40) == -EPERM);
    // A lock alone is allowed; then its bit is frozen.
    CHECK(prctl(PR_SET_SECUREBITS, 0x02) == 0);
    CHECK(prctl(PR_SET_SECUREBITS, 0x03) == -EPERM);
    CHECK(prctl(PR_SET_SECUREBITS, 0x00) == -EPERM);
    CHECK(prctl(PR_GET_SECUREBITS, 0) == 0x02);

    CHECK(prctl(PR_SET_KEEPCAPS, 2) == -EINVAL);
    CHECK(prctl(PR_SET_KEEPCAPS, 1) == 0);
    CHECK(prctl(PR_GET_KEEPCAPS, 0) == 1);

    int st = in_child([] {
        if (setuid(1000))
            return 1;
        if (prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN) != -EPERM)
            return 2;
        return prctl(PR_SET_SECUREBITS, 0x01) == -EPERM ? 0 : 3;
    });
    CHECK(st == 0);
    return 0;
}

int test_setuid_and_setfsuid()
{
    caps c, before;
    CHECK(capget(&before) == 0);

    // The filesystem uid carries only the filesystem capabilities.
    sys(knr::setfsuid, 1000);
    CHECK(capget(&c) == 0);
    CHECK(c.eff[0] == (before.eff[0] & ~FS_MASK0) && c.eff[1] == (before.eff[1] & ~FS_MASK1));
    CHECK(c.perm[0] == before.perm[0]);
    sys(knr::setfsuid, 0);
    CHECK(capget(&c) == 0);
    CHECK(c.eff[0] == before.eff[0] && c.eff[1] == before.eff[1]);

    // Leaving uid 0 with keep-caps keeps the permitted set only.
    int st = in_child([] {
        caps k;
        if (prctl(PR_SET_KEEPCAPS, 1) || setuid(1000) || capget(&k))
            return 1;
        if (k.eff[0] || k.eff[1] || k.perm[0] != 0xffffffff)
            return 2;
        // The kept capability still works once made effective.
        k.eff[0] = 1u << CAP_SETUID;
        if (capset(&k) || setuid(0))
            return 3;
        return 0;
    });
    CHECK(st == 0);

    // Without it everything goes.
    st = in_child([] {
        caps k;
        if (setuid(1000) || capget(&k))
            return 1;
        return k.eff[0] || k.perm[0] || k.perm[1] ? 2 : 0;
    });
    CHECK(st == 0);
    return 0;
}

int test_setuid_root_program()
{
    auto run_probe = [] {
        pid_t pid = fork();
        if (pid == 0) {
            const char* argv[] = {"/bin/suid_probe", nullptr};
            const char* envp[] = {nullptr};
            sys(nr::execve, (long)argv[0], (long)argv, (long)envp);
            exit_(9);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return wifexited(status) ? wexitstatus(status) : 100;
    };

    // Run by an ordinary user it gets every capability of the bounding
    // set; with the no-root secure bit it gets none.
    int st = in_child([run_probe] {
        if (setuid(1000))
            return 1;
        return run_probe() == 0 ? 0 : 2;
    });
    CHECK(st == 0);
    st = in_child([run_probe] {
        if (prctl(PR_SET_SECUREBITS, 0x01) || setuid(1000))
            return 1;
        return run_probe() == 1 ? 0 : 2;
    });
    CHECK(st == 0);
    return 0;
}

// The set-id checks on tmpfs and ramfs.
int test_setid_bits()
{
    CHECK(sys(nr::mount, (long)"none", (long)"/mnt", (long)"tmpfs", 0, 0) == 0);
    CHECK(sys(knr::mkdir, (long)"/mnt/ram", 0755) == 0);
    CHECK(sys(nr::mount, (long)"none", (long)"/mnt/ram", (long)"ramfs", 0, 0) == 0);
    const setid::fs_kind kinds[] = {{"/mnt/tmpfs", true, true, true, false},
                                    {"/mnt/ram/ramfs", false, false, true, false}};
    const setid::fs_kind opener_kinds[] = {{"/mnt/tmpfs-opener", true, true, true, false},
                                           {"/mnt/ram/ramfs-opener", false, false, true, false}};
    bool failed = false;
    for (const auto& k : kinds)
        failed |= setid::check_all(k) != 0;
    for (const auto& k : opener_kinds)
        failed |= setid::check_opener(k) != 0;
    CHECK(sys(knr::umount2, (long)"/mnt/ram", 0) == 0 && sys(knr::umount2, (long)"/mnt", 0) == 0);
    CHECK(!failed);
    return 0;
}

const test_case cases[] = {
    {"unprivileged mount", test_unprivileged_mount},
    {"low mappings", test_low_mappings},
    {"capset rules", test_capset_rules},
    {"prctl options", test_prctl_options},
    {"setuid and setfsuid", test_setuid_and_setfsuid},
    {"set-uid-root program", test_setuid_root_program},
    {"set-id bits against an ordinary user's changes", test_setid_bits},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount_proc("/proc") < 0)
        printf("caps: cannot mount /proc\n");
    return run_cases("caps", cases);
}
