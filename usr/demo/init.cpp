// The first program of the product image.  It shows the kernel's basic
// services from user space (writing to the console, fork, exec of a second
// program, wait, mounting /proc and reading the process's own status),
// mounts /sys, then starts the tsh shell on the serial console for the user
// at the keyboard.  When the shell ends, so does init, with the shell's
// status, and the run with the panic of a dying init.
#include "../../tests/user/rt/ulib.h"

namespace {

constexpr long NR_DUP2 = 4063, NR_SETSID = 4066;
constexpr int O_RDWR = 2;

long execve(const char* path, const char* const* argv, const char* const* envp)
{
    return sys(nr::execve, (long)path, (long)argv, (long)envp);
}

int show_status()
{
    long err = sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    if (err < 0) {
        printf("init: mounting /proc failed: %ld\n", err);
        return 1;
    }
    int fd = sys(nr::open, (long)"/proc/self/status", 0 /* O_RDONLY */, 0);
    if (fd < 0) {
        printf("init: cannot open /proc/self/status: %d\n", fd);
        return 1;
    }
    printf("init: /proc/self/status:\n");
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        write(1, buf, n);
    sys(nr::close, fd);
    return n < 0 ? 1 : 0;
}

// The console node never becomes a controlling terminal, so the shell gets
// the serial line itself, in a session of its own: Ctrl-C and Ctrl-Z then
// reach its foreground job.
int run_shell(char** envp)
{
    pid_t pid = fork();
    if (pid == 0) {
        sys(NR_SETSID);
        int fd = sys(nr::open, (long)"/dev/ttyS0", O_RDWR, 0);
        if (fd < 0) {
            printf("init: cannot open /dev/ttyS0: %d\n", fd);
            exit_(1);
        }
        for (int i = 0; i < 3; i++)
            sys(NR_DUP2, fd, i);
        if (fd > 2)
            sys(nr::close, fd);
        const char* const argv[] = {"tsh", nullptr};
        long err = execve("/bin/tsh", argv, envp);
        printf("init: exec of /bin/tsh failed: %ld\n", err);
        exit_(127);
    }
    if (pid < 0) {
        printf("init: fork failed: %d\n", pid);
        return 1;
    }
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) {
        printf("init: wait failed\n");
        return 1;
    }
    printf("init: the shell ended with status 0x%x\n", status);
    // The shell's status is the run's: the emulator reports it.
    return wifexited(status) ? wexitstatus(status) : 128 + wtermsig(status);
}

}  // namespace

int main(int, char**, char** envp)
{
    printf("init: Drelm user space is running as pid %d\n", getpid());

    pid_t pid = fork();
    if (pid == 0) {
        const char* const argv[] = {"/bin/child", "from-init", nullptr};
        long err = execve(argv[0], argv, envp);
        printf("init: exec of %s failed: %ld\n", argv[0], err);
        exit_(127);
    }
    if (pid < 0) {
        printf("init: fork failed: %d\n", pid);
        return 1;
    }
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) {
        printf("init: wait failed\n");
        return 1;
    }
    printf("init: child %d exited with status 0x%x (code %d)\n", pid, status, wexitstatus(status));
    if (!wifexited(status) || wexitstatus(status) != 42)
        return 1;
    if (show_status())
        return 1;
    // The devices' files, for the shell's user (ls /sys/class/bluetooth).
    long err = sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    if (err < 0)
        printf("init: mounting /sys failed: %ld\n", err);
    printf("init: starting /bin/tsh on /dev/ttyS0 (exit or Ctrl-D ends the run)\n");
    return run_shell(envp);
}
