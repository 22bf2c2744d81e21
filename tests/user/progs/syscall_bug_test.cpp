// Kernel faults inside a system call: a child writes to a /proc file that
// fails an assertion, traps in kernel mode or overruns a packet buffer.  Each must end in the oops
// and the child's death by signal 11, never in a fault charged to the
// program; the system goes on.
#include "../rt/ulib.h"

namespace {

int run_child(char what)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = sys(nr::open, (long)"/proc/kernel_fault", 1 /* O_WRONLY */);
        if (fd < 0)
            exit_(2);
        write(fd, &what, 1);
        exit_(3);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0)
        return 1;
    int failed = 0;
    static const char kinds[] = {'b', 't', 's'};
    for (char what : kinds) {
        int status = run_child(what);
        if (wifsignaled(status) && wtermsig(status) == SIGSEGV) {
            printf("syscall fault '%c': child ended by signal 11\n", what);
        } else {
            printf("syscall fault '%c': child status 0x%x\n", what, status);
            failed++;
        }
    }
    // Other processes still run.
    pid_t pid = fork();
    if (pid == 0)
        exit_(5);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !wifexited(status) || wexitstatus(status) != 5)
        failed++;
    return failed;
}
