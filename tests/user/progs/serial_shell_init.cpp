// /init of the serial-console shell test: starts tsh as an interactive
// shell on the first serial line, made the controlling terminal of a new
// session (the console node never becomes one), and reports how it ended.
#include "../rt/ulib.h"

namespace {
constexpr long NR_OPEN = 4005, NR_CLOSE = 4006, NR_DUP2 = 4063, NR_SETSID = 4066;
constexpr int O_RDWR = 2;
}  // namespace

int main(int, char**, char** envp)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    printf("serial shell: start\n");
    pid_t pid = fork();
    if (pid == 0) {
        sys(NR_SETSID);
        int fd = sys(NR_OPEN, (long)"/dev/ttyS0", O_RDWR, 0);
        if (fd < 0) {
            printf("serial shell: cannot open /dev/ttyS0: %d\n", fd);
            exit_(1);
        }
        for (int i = 0; i < 3; i++)
            sys(NR_DUP2, fd, i);
        if (fd > 2)
            sys(NR_CLOSE, fd);
        const char* const argv[] = {"/bin/tsh", nullptr};
        long err = sys(nr::execve, (long)argv[0], (long)argv, (long)envp);
        printf("serial shell: exec failed: %ld\n", err);
        exit_(127);
    }
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return 1;
    printf("serial shell: tsh ended with status 0x%x\n", status);
    return wifexited(status) && wexitstatus(status) == 0 ? 0 : 2;
}
