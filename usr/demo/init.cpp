// The first program of the product image's built-in archive.  It shows the
// kernel's basic services from user space: writing to the console, fork,
// exec of a second program, wait, mounting /proc and reading the process's
// own status.  Its exit ends the run with the panic of a dying init.
#include "../../tests/user/rt/ulib.h"

namespace {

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
    return show_status();
}
