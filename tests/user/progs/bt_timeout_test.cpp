// hci0 on a controller that falls silent while it is being set up: the
// commands time out, bringing the controller up fails with ETIMEDOUT and
// it stays down, and SIGKILL ends another process's wait behind that
// set-up at once.  Management's set powered waiting on such a power-on is
// answered: "failed" when it asked for on (and a later one tries again),
// with the settings when it asked for off.  A controller stuck in its
// set-up can be pulled out at any moment: with a management command
// waiting on it, which is answered, and in the middle of its automatic
// set-up; each time it comes back when it is plugged in again.  Run as
// /init; the exit status is the failed check's line.
#include "bt_client.h"

namespace {

using namespace btc;
constexpr int ETIMEDOUT = 145;
constexpr u16 OP_READ_INFO = 0x0004, OP_SET_POWERED = 0x0005;
constexpr u8 STATUS_FAILED = 0x03, STATUS_INVALID_INDEX = 0x11;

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

// Waits until management finds controller 0 (five seconds at most).
// Unlike the device list, which claims a controller from its automatic
// power-off, asking management leaves it as it is.
bool wait_index(Control& ctl)
{
    for (int t = 0; t < 100; t++) {
        // A command for no controller is refused with a status, and its
        // write counts nothing.
        ctl.send(OP_READ_INFO, 0, nullptr, 0);
        if (ctl.answer(OP_READ_INFO, nullptr, 0, 50) == 0)
            return true;
        sleep_ms(50);
    }
    return false;
}

int run()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    Control ctl;
    CHECK(ctl.open());
    u8 on = 1, off = 0;

    // Powered off while its automatic power-on is still under way: the
    // answer comes once that has failed, the controller being off.
    CHECK(wait_index(ctl));
    CHECK(ctl.send(OP_SET_POWERED, 0, &off, 1));
    CHECK(ctl.answer(OP_SET_POWERED, nullptr, 0, 15000) == 0);

    dev_list l;
    CHECK(wait_dev_list(fd, l, 1) == 0);
    CHECK(l.num == 1);
    // One process brings it up and waits out the set-up; a second one
    // asking for the same waits behind it, and SIGKILL ends that wait at
    // once rather than after the first one's time-out.
    pid_t first = fork();
    if (first == 0) {
        int err = ioctl(fd, HCIDEVUP, (void*)0);
        printf("bluetooth timeout: up returned %d\n", err);
        exit_(err == -ETIMEDOUT ? 0 : 1);
    }
    CHECK(first > 0);
    sleep_ms(500);
    pid_t second = fork();
    if (second == 0)
        exit_(ioctl(fd, HCIDEVUP, (void*)0) == 0 ? 0 : 2);
    CHECK(second > 0);
    sleep_ms(300);
    long t0 = now_ms();
    CHECK(kill(second, SIGKILL) == 0);
    int st = 0;
    CHECK(waitpid(second, &st, 0) == second);
    long took = now_ms() - t0;
    printf("bluetooth timeout: killed second up gone after %ld ms\n", took);
    CHECK((st & 0x7f) == SIGKILL);
    CHECK(took < 1000);
    CHECK(waitpid(first, &st, 0) == first);
    CHECK(st == 0);
    dev_info di;
    CHECK(dev_info_of(0, di) == 0);
    CHECK(!(di.flags & 1));  // not up

    // Management powers it on: the set-up times out again and the answer
    // says so; the next set powered is not refused as busy but tries
    // again, and the controller goes away first.
    CHECK(ctl.send(OP_SET_POWERED, 0, &on, 1));
    CHECK(ctl.answer(OP_SET_POWERED, nullptr, 0, 15000) == STATUS_FAILED);
    CHECK(ctl.send(OP_SET_POWERED, 0, &on, 1));
    CHECK(ctl.answer(OP_SET_POWERED, nullptr, 0, 500) == -1001);
    printf("bluetooth timeout: pulling the controller\n");
    CHECK(ctl.answer(OP_SET_POWERED, nullptr, 0, 3000) == STATUS_INVALID_INDEX);
    CHECK(wait_controllers(fd, 0));
    CHECK(wait_controllers(fd, 1));

    // Plugged in again, it is pulled during its first set-up.
    printf("bluetooth timeout: pulling it during its set-up\n");
    CHECK(wait_controllers(fd, 0));

    // Plugged in once more, it is powered on while its automatic power-on
    // is under way: the answer waits for that power-on, which fails.
    CHECK(wait_index(ctl));
    CHECK(ctl.send(OP_SET_POWERED, 0, &on, 1));
    CHECK(ctl.answer(OP_SET_POWERED, nullptr, 0, 15000) == STATUS_FAILED);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    int r = run();
    printf("bluetooth timeout: %s\n", r ? "FAILED" : "ok");
    return r;
}
