// A second serial line on a PCI serial card: the card's port is an 8250
// line; the program greets the host on it, reads the line the host sends
// and answers it.
// Run as /init; the exit status says which step failed.
#include "../rt/fsutil.h"
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr int O_NOCTTY = 0x800;

int say(int fd, const char* text)
{
    ssize_t n = write(fd, text, strlen(text));
    if (n == (ssize_t)strlen(text))
        return 0;
    printf("pci serial test: cannot write to ttyS3: %d\n", (int)n);
    return 1;
}

}  // namespace

int main(int, char**, char**)
{
    if (fsutil::mount("devtmpfs", "/dev", "devtmpfs") || fsutil::mount("sysfs", "/sys", "sysfs")) {
        printf("pci serial test: cannot mount\n");
        return 100;
    }
    stat64 st;
    if (stat("/sys/bus/pci/drivers/serial", &st) != 0) {
        printf("pci serial test: no driver \"serial\"\n");
        return 1;
    }
    int fd = open("/dev/ttyS3", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        printf("pci serial test: cannot open ttyS3: %d\n", fd);
        return 2;
    }
    if (say(fd, "pci serial: hello from ttyS3\n"))
        return 3;
    char line[64];
    int n = 0;
    while (n < (int)sizeof(line) - 1) {
        int r = read(fd, line + n, sizeof(line) - 1 - n);
        if (r <= 0) {
            printf("pci serial test: cannot read from ttyS3: %d\n", r);
            return 4;
        }
        n += r;
        if (line[n - 1] == '\n')
            break;
    }
    line[n] = 0;
    printf("pci serial test: received %s", line);
    char answer[96];
    snprintf(answer, sizeof(answer), "pci serial: got %s", line);
    if (say(fd, answer))
        return 5;
    close(fd);
    printf("pci serial test: done\n");
    return 0;
}
