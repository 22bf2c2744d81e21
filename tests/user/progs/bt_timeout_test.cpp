// hci0 on a controller that falls silent while it is being set up: the
// commands time out, bringing the controller up fails with ETIMEDOUT and
// it stays down.  Run as /init; the exit status is the failed check's line.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183;
constexpr int AF_BLUETOOTH = 31, SOCK_RAW = 3, BTPROTO_HCI = 1, ETIMEDOUT = 145;
constexpr unsigned HCIDEVUP = 0x800448c9u, HCIGETDEVLIST = 0x400448d2u, HCIGETDEVINFO = 0x400448d3u;

int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

int run()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    struct {
        u16 num;
        struct {
            u16 id;
            unsigned opt;
        } req[2];
    } l = {};
    for (int t = 0; t < 200 && !l.num; t++) {
        l.num = 2;
        CHECK(ioctl(fd, HCIGETDEVLIST, &l) == 0);
        long ts[2] = {0, 50000000};
        sys(nr::nanosleep, (long)ts, 0);
    }
    CHECK(l.num == 1);
    int err = ioctl(fd, HCIDEVUP, (void*)0);
    printf("bluetooth timeout: up returned %d\n", err);
    CHECK(err == -ETIMEDOUT);
    unsigned info[23] = {};
    CHECK(ioctl(fd, HCIGETDEVINFO, info) == 0);
    CHECK(!(info[4] & 1));  // flags: not up
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    int r = run();
    printf("bluetooth timeout: %s\n", r ? "FAILED" : "ok");
    return r;
}
