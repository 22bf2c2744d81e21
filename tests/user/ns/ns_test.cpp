// Namespaces, personalities, host names and the reboot call from user
// space.  When every case passed the program restarts the machine with a
// command longer than the kernel keeps, so the run ends by that restart.
#include "../rt/utest.h"

namespace {

constexpr int EPERM = 1, ENOSYS = 89, EINVAL = 22;
constexpr long NR_CLONE = 4120, NR_UNSHARE = 4303, NR_PERSONALITY = 4136, NR_NEWUNAME = 4122,
               NR_SETHOSTNAME = 4074, NR_SETDOMAINNAME = 4121, NR_REBOOT = 4088, NR_SETUID = 4023;
constexpr unsigned long FORK_NEW_MNT_NS = 0x00020000, FORK_SHARE_SEMUNDO = 0x00040000,
                        FORK_NEW_UTS_NS = 0x04000000, FORK_NEW_IPC_NS = 0x08000000,
                        FORK_NEW_PID_NS = 0x20000000, FORK_NEW_NET_NS = 0x40000000;
constexpr unsigned long MAGIC1 = 0xfee1dead, MAGIC2 = 672274793, RESTART2 = 0xa1b2c3d4;

struct utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

int namespaces()
{
    static const unsigned long single[] = {FORK_NEW_UTS_NS, FORK_NEW_IPC_NS, FORK_NEW_PID_NS, FORK_NEW_NET_NS};
    for (unsigned long flag : single) {
        CHECK(sys(NR_UNSHARE, flag) == -EINVAL);
        CHECK(sys(NR_CLONE, flag | SIGCHLD, 0) == -EINVAL);
    }
    CHECK(sys(NR_CLONE, FORK_NEW_IPC_NS | FORK_SHARE_SEMUNDO | SIGCHLD, 0) == -EINVAL);

    // A private mount tree is allowed, for the privileged only.
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        exit_(sys(NR_UNSHARE, FORK_NEW_MNT_NS) == -EPERM ? 0 : 2);
    }
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && st == 0);
    CHECK(sys(NR_UNSHARE, FORK_NEW_MNT_NS) == 0);
    pid = sys(NR_CLONE, FORK_NEW_MNT_NS | SIGCHLD, 0);
    if (pid == 0)
        exit_(0);
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && st == 0);
    return 0;
}

int personalities()
{
    long cur = sys(NR_PERSONALITY, 0xffffffff);
    CHECK(cur == 0);
    CHECK(sys(NR_PERSONALITY, 0xffffffff) == cur);

    // The old release numbering for a program that asks for it.
    CHECK(sys(NR_PERSONALITY, 0x0020000) == 0);
    utsname u;
    CHECK(sys(NR_NEWUNAME, (long)&u) == 0);
    CHECK(!memcmp(u.release, "2.6.", 4));
    // A personality nobody serves falls back to the default domain.
    CHECK(sys(NR_PERSONALITY, 0x42) == 0x0020000);
    CHECK(sys(NR_PERSONALITY, 0xffffffff) == 0x42);
    CHECK(sys(NR_PERSONALITY, 0) == 0x42);
    CHECK(sys(NR_NEWUNAME, (long)&u) == 0 && !strcmp(u.release, "3.9.6") && !strcmp(u.sysname, "Drelm"));

    static char buf[512];
    CHECK(utest::slurp("/proc/execdomains", buf, sizeof buf) > 0);
    CHECK(!strcmp(buf, "0-0\tDrelm           \t[kernel]\n"));
    return 0;
}

int host_names()
{
    utsname u;
    CHECK(sys(NR_SETHOSTNAME, (long)"settop", 6) == 0);
    CHECK(sys(NR_NEWUNAME, (long)&u) == 0 && !strcmp(u.nodename, "settop"));

    // The sysctl file and the call name the same field.
    int fd = utest::open("/proc/sys/kernel/hostname", utest::O_WRONLY);
    CHECK(fd >= 0 && write(fd, "quarnell\n", 9) == 9);
    utest::close(fd);
    CHECK(sys(NR_NEWUNAME, (long)&u) == 0 && !strcmp(u.nodename, "quarnell"));
    CHECK(sys(NR_SETDOMAINNAME, (long)"lan", 3) == 0);
    static char buf[80];
    CHECK(utest::slurp("/proc/sys/kernel/domainname", buf, sizeof buf) > 0 && !strcmp(buf, "lan\n"));
    CHECK(utest::slurp("/proc/sys/kernel/ostype", buf, sizeof buf) > 0 && !strcmp(buf, "Drelm\n"));
    CHECK(utest::open("/proc/sys/kernel/ostype", utest::O_WRONLY) < 0);
    return 0;
}

int reboot_refusals()
{
    CHECK(sys(NR_REBOOT, MAGIC1, 12345, 0) == -EINVAL);
    CHECK(sys(NR_REBOOT, 0x12345678, MAGIC2, 0) == -EINVAL);
    CHECK(sys(NR_REBOOT, MAGIC1, MAGIC2, 0x11111111) == -EINVAL);
    CHECK(sys(NR_REBOOT, MAGIC1, MAGIC2, 0) == 0);
    CHECK(sys(NR_REBOOT, MAGIC1, MAGIC2, 0x89abcdef) == 0);
    CHECK(sys(NR_REBOOT, MAGIC1, MAGIC2, RESTART2, 0xfffff000) == -14);

    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        exit_(sys(NR_REBOOT, MAGIC1, 12345, 0x01234567) == -EPERM ? 0 : 2);
    }
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && st == 0);
    return 0;
}

int not_implemented()
{
    static const short numbers[] = {4017, 4018, 4028, 4031, 4032, 4035, 4044, 4048, 4051, 4053, 4056,
                                    4058, 4082, 4084, 4098, 4101, 4110, 4112, 4113, 4123, 4127, 4130,
                                    4131, 4137, 4150, 4187, 4189, 4208, 4209, 4221, 4247, 4268, 4269,
                                    4270, 4271, 4272, 4273, 4274, 4275, 4276, 4277, 4279, 4287, 4308,
                                    4311, 4318, 4333, 4336, 4337, 4339, 4340, 4345, 4346, 4347};
    static_assert(sizeof numbers / sizeof numbers[0] == 54);
    for (short n : numbers) {
        if (sys(n, 0, 0, 0, 0) != -ENOSYS) {
            printf("    system call %d is not -ENOSYS\n", n);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    static const utest::test_case cases[] = {
        {"namespaces", namespaces},
        {"personalities", personalities},
        {"host_names", host_names},
        {"reboot_refusals", reboot_refusals},
        {"not_implemented", not_implemented},
    };
    if (utest::run_cases("ns", cases))
        return 1;
    // The kernel keeps 255 bytes of a restart command.
    static char command[301];
    memset(command, 'r', 300);
    sys(NR_REBOOT, MAGIC1, MAGIC2, RESTART2, (long)command);
    return 2;
}
