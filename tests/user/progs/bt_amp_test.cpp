// A board with a Bluetooth controller (hci0) and the emulator's USB AMP
// controller (00:1A:3F:00:01:01), booted with high speed enabled: the AMP
// controller is registered as hci1 with the AMP device type, set up with
// the AMP reads and left out of the management interface; with high speed
// switched off it comes up raw.  Run as /init; the exit status is the
// number of the first failed case.
#include "bt_client.h"

namespace {

using namespace btc;
constexpr unsigned kUp = 1u << 0, kRaw = 1u << 8;

int amp_info(dev_info& di) { return dev_info_of(1, di); }

int case_registered()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    dev_list l;
    CHECK(wait_dev_list(fd, l, 2) == 0);
    CHECK(l.num == 2);
    CHECK((l.req[0].id == 1 && l.req[1].id == 0) || (l.req[0].id == 0 && l.req[1].id == 1));
    // Up once its set-up commands are answered.
    dev_info di;
    for (int t = 0; t < 100; t++) {
        CHECK(amp_info(di) == 0);
        if (di.flags & kUp)
            break;
        sleep_ms(50);
    }
    CHECK(!strcmp(di.name, "hci1"));
    CHECK(di.type == (1 | 1 << 4));  // USB, AMP
    CHECK((di.flags & kUp) && !(di.flags & kRaw));
    CHECK(di.stat[2] >= 4);  // reset, version, AMP info, data block size
    char buf[64];
    CHECK(slurp("/sys/class/bluetooth/hci1/type", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "AMP\n"));
    CHECK(slurp("/sys/class/bluetooth/hci0/type", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "BR/EDR\n"));
    return 0;
}

// What the controller reports, read through a raw socket of hci1.
int case_reports()
{
    u8 rp[260];
    CHECK(raw_cmd(0x1409, nullptr, 0, rp, sizeof(rp), 1) == 31);  // read local AMP info
    CHECK(rp[0] == 0 && rp[1] == 0x01);                           // status, in use by Bluetooth only
    CHECK((rp[2] | rp[3] << 8 | rp[4] << 16) == 30000);           // total bandwidth
    CHECK(rp[18] == 0x01);                                        // an 802.11 AMP
    CHECK((rp[21] | rp[22] << 8) == 672);                         // largest ASSOC
    CHECK(raw_cmd(0x100a, nullptr, 0, rp, sizeof(rp), 1) == 7);   // read data block size
    CHECK(rp[0] == 0 && (rp[1] | rp[2] << 8) == 1021 && (rp[3] | rp[4] << 8) == 1021 && rp[5] == 8);
    const u8 read_assoc[] = {0, 0, 0, 0xa0, 0x02};
    int n = raw_cmd(0x140a, read_assoc, sizeof(read_assoc), rp, sizeof(rp), 1);
    CHECK(n > 13);
    CHECK(rp[0] == 0 && rp[1] == 0 && (rp[2] | rp[3] << 8) == n - 4);  // all of it in one fragment
    const u8 mac_field[] = {0x01, 6, 0, 0x00, 0x1a, 0x3f, 0x00, 0x01, 0x01};
    CHECK(!memcmp(rp + 4, mac_field, sizeof(mac_field)));
    // A physical link the controller does not have.
    const u8 assoc_of_none[] = {9, 0, 0, 0xa0, 0x02};
    CHECK(raw_cmd(0x140a, assoc_of_none, sizeof(assoc_of_none), rp, sizeof(rp), 1) == 2);
    CHECK(rp[0] == 0x02);
    return 0;
}

// The management interface lists only the BR/EDR controller.
int case_management()
{
    int fd = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    CHECK(fd >= 0);
    u8 rp[300];
    CHECK(mgmt(fd, 0x0003, HCI_DEV_NONE, nullptr, 0, rp, 4) == 0);
    CHECK((rp[0] | rp[1] << 8) == 1 && (rp[2] | rp[3] << 8) == 0);
    return 0;
}

// Without high speed an AMP controller comes up raw: the core sends it
// nothing of its own.
int case_raw_without_high_speed()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, HCIDEVDOWN, (void*)1) == 0);
    dev_info di;
    CHECK(amp_info(di) == 0 && !(di.flags & kUp));
    int p = open("/sys/module/bluetooth/parameters/enable_hs", O_WRONLY);
    CHECK(p >= 0);
    CHECK(write(p, "0\n", 2) == 2);
    close(p);
    const unsigned sent = di.stat[2];
    CHECK(ioctl(fd, HCIDEVUP, (void*)1) == 0);
    CHECK(amp_info(di) == 0);
    CHECK((di.flags & kUp) && (di.flags & kRaw));
    CHECK(di.stat[2] == sent);
    // Switched on again, the next up sets the controller up once more.
    p = open("/sys/module/bluetooth/parameters/enable_hs", O_WRONLY);
    CHECK(p >= 0 && write(p, "1\n", 2) == 2);
    close(p);
    CHECK(ioctl(fd, HCIDEVDOWN, (void*)1) == 0);
    CHECK(ioctl(fd, HCIDEVUP, (void*)1) == 0);
    CHECK(amp_info(di) == 0);
    CHECK((di.flags & kUp) && !(di.flags & kRaw) && di.stat[2] >= sent + 4);
    return 0;
}

const test_case cases[] = {
    {"registered", case_registered},
    {"reports", case_reports},
    {"management", case_management},
    {"raw without high speed", case_raw_without_high_speed},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("bluetooth amp", cases);
}
