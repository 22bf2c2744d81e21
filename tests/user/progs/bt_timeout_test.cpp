// hci0 on a controller that falls silent while it is being set up: the
// commands time out, bringing the controller up fails with ETIMEDOUT and
// it stays down.  A controller stuck in its set-up can be pulled out at any
// moment: with a management command waiting on it, which is answered, and
// in the middle of its automatic set-up; each time it comes back when it is
// plugged in again.  Run as /init; the exit status is the failed check's
// line.
#include "bt_client.h"

namespace {

using namespace btc;
constexpr int ETIMEDOUT = 145;
constexpr u16 OP_SET_POWERED = 0x0005;
constexpr u8 STATUS_INVALID_INDEX = 0x11;

// Polls the controller list until it holds exactly `want` controllers
// (five seconds at most).
bool wait_controllers(int fd, int want)
{
    for (int t = 0; t < 100; t++) {
        dev_list l = {};
        l.num = 4;
        if (ioctl(fd, HCIGETDEVLIST, &l) == 0 && l.num == want)
            return true;
        sleep_ms(50);
    }
    return false;
}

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

    // Management powers it on: the answer waits for a set-up that cannot
    // end, and the controller goes away first.
    Control ctl;
    CHECK(ctl.open());
    u8 on = 1;
    CHECK(ctl.send(OP_SET_POWERED, 0, &on, 1));
    CHECK(ctl.answer(OP_SET_POWERED, nullptr, 0, 500) == -1001);
    printf("bluetooth timeout: pulling the controller\n");
    CHECK(ctl.answer(OP_SET_POWERED, nullptr, 0, 3000) == STATUS_INVALID_INDEX);
    CHECK(wait_controllers(fd, 0));
    CHECK(wait_controllers(fd, 1));

    // Plugged in again, it is pulled during its first set-up.
    printf("bluetooth timeout: pulling it during its set-up\n");
    CHECK(wait_controllers(fd, 0));
    CHECK(wait_controllers(fd, 1));
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    int r = run();
    printf("bluetooth timeout: %s\n", r ? "FAILED" : "ok");
    return r;
}
