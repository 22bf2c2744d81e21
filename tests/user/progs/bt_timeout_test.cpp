// hci0 on a controller that falls silent while it is being set up: the
// commands time out, bringing the controller up fails with ETIMEDOUT and
// it stays down.  Run as /init; the exit status is the failed check's line.
#include "bt_client.h"

namespace {

using namespace btc;
constexpr int ETIMEDOUT = 145;

int run()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    dev_list l;
    CHECK(wait_dev_list(fd, l, 1) == 0);
    CHECK(l.num == 1);
    int err = ioctl(fd, HCIDEVUP, (void*)0);
    printf("bluetooth timeout: up returned %d\n", err);
    CHECK(err == -ETIMEDOUT);
    dev_info di;
    CHECK(dev_info_of(0, di) == 0);
    CHECK(!(di.flags & 1));  // not up
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    int r = run();
    printf("bluetooth timeout: %s\n", r ? "FAILED" : "ok");
    return r;
}
