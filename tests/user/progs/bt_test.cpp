// The emulator's USB Bluetooth controller (00:1A:3F:12:34:56) as hci0:
// the raw, control and monitor channels of HCI sockets, the controller
// ioctls and the management protocol, and the controller pulled out.  The cases run in order and build on
// each other (the name set through management is read back raw).  Run as
// /init; the exit status is the number of the first failed case.
#include "bt_client.h"

namespace {

using namespace btc;
constexpr u8 kAddr[6] = {0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00};


int case_registered()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    dev_list l;
    CHECK(wait_dev_list(fd, l, 1) == 0);
    CHECK(l.num == 1 && l.req[0].id == 0);
    stat64 st;
    CHECK(stat("/sys/class/bluetooth/hci0", &st) == 0);
    return 0;
}

int case_up_and_info()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    int err = ioctl(fd, HCIDEVUP, (void*)0);
    CHECK(err == 0 || err == -EALREADY);
    dev_info di = {};
    di.id = 0;
    CHECK(ioctl(fd, HCIGETDEVINFO, &di) == 0);
    CHECK(!strcmp(di.name, "hci0"));
    CHECK(!memcmp(di.bdaddr, kAddr, 6));
    CHECK(di.flags & 1);  // up
    CHECK(di.features[0] == 0xff && di.acl_mtu == 1021 && di.acl_pkts == 8);
    CHECK(di.stat[2] > 0 && di.stat[3] > 0);  // commands out, events in
    di.id = 5;
    CHECK(ioctl(fd, HCIGETDEVINFO, &di) < 0);
    return 0;
}

int case_management()
{
    int fd = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    CHECK(fd >= 0);
    u8 rp[300];
    CHECK(mgmt(fd, 0x0001, HCI_DEV_NONE, nullptr, 0, rp, 3) == 0);
    CHECK(rp[0] == 1);  // version
    CHECK(mgmt(fd, 0x0003, HCI_DEV_NONE, nullptr, 0, rp, 4) == 0);
    CHECK((rp[0] | rp[1] << 8) == 1 && (rp[2] | rp[3] << 8) == 0);
    CHECK(mgmt(fd, 0x0004, 0, nullptr, 0, rp, sizeof(rp)) == 0);
    CHECK(!memcmp(rp, kAddr, 6));
    CHECK(!strcmp((char*)rp + 6 + 1 + 2 + 4 + 4 + 3, "qsim"));
    // The name goes to the controller and comes back in the info.
    u8 name[260] = {};
    memcpy(name, "drelm-box", 9);
    CHECK(mgmt(fd, 0x000f, 0, name, 249 + 11) == 0);
    CHECK(mgmt(fd, 0x0004, 0, nullptr, 0, rp, sizeof(rp)) == 0);
    CHECK(!strcmp((char*)rp + 6 + 1 + 2 + 4 + 4 + 3, "drelm-box"));
    CHECK(mgmt(fd, 0x0004, 7, nullptr, 0) == 0x11);  // no such controller
    CHECK(mgmt(fd, 0x0005, 0, name, 0) != 0);        // set powered without its parameter
    CHECK(mgmt(fd, 0x7777, 0, nullptr, 0) == 0x01);  // unknown command
    // A header whose length disagrees with the packet is refused.
    u8 bad[8] = {1, 0, 0xff, 0xff, 9, 0, 0, 0};
    CHECK(write(fd, bad, sizeof(bad)) < 0);
    return 0;
}

int case_raw_command()
{
    int fd = hci_socket(0, CH_RAW);
    CHECK(fd >= 0);
    ufilter f = {1u << 4, {~0u, ~0u}, 0};  // every event
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_HCI, HCI_FILTER, (long)&f, sizeof(f)) == 0);
    const u8 cmd[] = {0x01, 0x14, 0x0c, 0};  // read local name
    CHECK(write(fd, cmd, sizeof(cmd)) == sizeof(cmd));
    u8 ev[300];
    for (;;) {
        int n = recv_timeout(fd, ev, sizeof(ev));
        CHECK(n > 7);
        if (ev[0] == 0x04 && ev[1] == 0x0e && ev[4] == 0x14 && ev[5] == 0x0c)
            break;
    }
    CHECK(ev[6] == 0 && !strcmp((char*)ev + 7, "drelm-box"));
    sockaddr_hci a = {AF_BLUETOOTH, 0, 9};
    int s = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(sys(NR_BIND, s, (long)&a, sizeof(a)) == -EINVAL);  // no such channel
    return 0;
}

int case_monitor()
{
    int mon = hci_socket(HCI_DEV_NONE, CH_MONITOR);
    CHECK(mon >= 0);
    u8 buf[300];
    int n = recv_timeout(mon, buf, sizeof(buf));
    CHECK(n == 6 + 16);
    CHECK(buf[0] == 0 && buf[1] == 0 && buf[2] == 0);  // new index, hci0
    CHECK(!memcmp(buf + 6 + 2, kAddr, 6) && !strcmp((char*)buf + 6 + 8, "hci0"));
    int raw = hci_socket(0, CH_RAW);
    CHECK(raw >= 0);
    const u8 cmd[] = {0x01, 0x09, 0x10, 0};  // read BD_ADDR
    CHECK(write(raw, cmd, sizeof(cmd)) == sizeof(cmd));
    bool cmd_seen = false, ev_seen = false;
    while (!(cmd_seen && ev_seen)) {
        n = recv_timeout(mon, buf, sizeof(buf));
        CHECK(n >= 6);
        if (buf[0] == 2 && buf[6] == 0x09 && buf[7] == 0x10)
            cmd_seen = true;
        if (buf[0] == 3 && buf[6] == 0x0e && buf[9] == 0x09 && buf[10] == 0x10) {
            CHECK(!memcmp(buf + 12, kAddr, 6));
            ev_seen = true;
        }
    }
    return 0;
}


unsigned settings(const u8* rp) { return rp[0] | rp[1] << 8 | rp[2] << 16 | (unsigned)rp[3] << 24; }

int case_modes_and_discovery()
{
    int fd = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    CHECK(fd >= 0);
    u8 rp[300], v[3] = {1, 0, 0};
    CHECK(mgmt(fd, 0x0005, 0, v, 1, rp, 4) == 0);
    CHECK(settings(rp) & 0x1);  // powered
    CHECK(mgmt(fd, 0x0007, 0, v, 1, rp, 4) == 0);
    CHECK(settings(rp) & 0x2);  // connectable
    CHECK(raw_cmd(0x0c19, nullptr, 0, rp, 2) == 2 && rp[0] == 0 && rp[1] == 2);
    CHECK(mgmt(fd, 0x0006, 0, v, 3, rp, 4) == 0);
    CHECK(settings(rp) & 0x8);  // discoverable
    CHECK(raw_cmd(0x0c19, nullptr, 0, rp, 2) == 2 && rp[1] == 3);
    u8 bad[3] = {2, 0, 0};
    CHECK(mgmt(fd, 0x0006, 0, bad, 3) == 0x0d);
    u8 off_with_timeout[3] = {0, 10, 0};
    CHECK(mgmt(fd, 0x0006, 0, off_with_timeout, 3) == 0x0d);
    // Major class computer, minor laptop.
    u8 cls[2] = {1, 0x0c};
    CHECK(mgmt(fd, 0x000e, 0, cls, 2, rp, 3) == 0);
    CHECK(raw_cmd(0x0c23, nullptr, 0, rp, 4) == 4 && rp[1] == 0x0c && (rp[2] & 0x1f) == 1);
    // An inquiry that finds nobody: discovering goes on and off again.
    u8 type = 1;
    CHECK(mgmt(fd, 0x0023, 0, &type, 1) == 0);
    int seen = 0;
    while (seen != 2) {
        u8 ev[64];
        int n = recv_timeout(fd, ev, sizeof(ev));
        CHECK(n >= 6);
        if ((ev[0] | ev[1] << 8) == 0x0013) {
            CHECK(n == 8 && ev[6] == 1 && ev[7] == (seen == 0));
            seen++;
        }
    }
    // A discovery stopped while its inquiry runs: the other type is
    // refused, the running one is cancelled.
    CHECK(mgmt(fd, 0x0023, 0, &type, 1) == 0);
    bool started = false;
    for (int t = 0; t < 10 && !started; t++) {
        u8 ev[64];
        int n = recv_timeout(fd, ev, sizeof(ev));
        CHECK(n >= 6);
        started = (ev[0] | ev[1] << 8) == 0x0013 && n == 8 && ev[7] == 1;
    }
    CHECK(started);
    u8 le = 6;
    CHECK(mgmt(fd, 0x0024, 0, &le, 1, rp, 1) == 0x0d && rp[0] == 6);
    CHECK(mgmt(fd, 0x0024, 0, &type, 1, rp, 1) == 0 && rp[0] == 1);
    bool stopped = false;
    for (int t = 0; t < 10 && !stopped; t++) {
        u8 ev[64];
        int n = recv_timeout(fd, ev, sizeof(ev));
        CHECK(n >= 6);
        stopped = (ev[0] | ev[1] << 8) == 0x0013 && n == 8 && ev[7] == 0;
    }
    CHECK(stopped);
    // LE scans need the host's LE support, which this controller lacks;
    // other kinds of address are no discovery type.
    const struct {
        u8 type, status;
    } refused[] = {{6, 0x0c}, {7, 0x0c}, {2, 0x0d}, {9, 0x0d}};
    for (const auto& r : refused) {
        CHECK(mgmt(fd, 0x0023, 0, &r.type, 1) == r.status);
        CHECK(mgmt(fd, 0x0024, 0, &r.type, 1) == 0x0b);  // nothing was started
    }
    return 0;
}

// The first command of `op` the monitor sees; its parameters go to params.
bool monitor_command(int mon, u16 op, u8* params, int len)
{
    u8 buf[300];
    for (int t = 0; t < 20; t++) {
        int n = recv_timeout(mon, buf, sizeof(buf));
        if (n < 0)
            return false;
        if (n >= 9 && buf[0] == 2 && (buf[6] | buf[7] << 8) == op) {
            memcpy(params, buf + 9, n - 9 < len ? n - 9 : len);
            return true;
        }
    }
    return false;
}

int case_security_and_scan_modes()
{
    int fd = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    int other = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    int mon = hci_socket(HCI_DEV_NONE, CH_MONITOR);
    int ioc = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0 && other >= 0 && mon >= 0 && ioc >= 0);
    u8 rp[300], one = 1, zero = 0, two = 2;
    CHECK(mgmt(fd, 0x0005, 0, &one, 1, rp, 4) == 0);
    CHECK(mgmt(fd, 0x0007, 0, &one, 1, rp, 4) == 0);
    dev_info di = {};
    // Link security follows the controller's authentication setting.
    const u8 link_sec[] = {1, 0};
    for (u8 v : link_sec) {
        CHECK(mgmt(fd, 0x000a, 0, &v, 1, rp, 4) == 0);
        CHECK(!!(settings(rp) & 0x20) == v);
        di.id = 0;
        CHECK(ioctl(ioc, HCIGETDEVINFO, &di) == 0);
        CHECK(!!(di.flags & (1u << 5)) == v);
    }
    CHECK(mgmt(fd, 0x000a, 0, &two, 1) == 0x0d);
    // Fast connectable: interlaced page scan every 160 ms, answered without
    // settings; the standard scan again when switched off.
    while (recv_timeout(mon, rp, sizeof(rp), 200) > 0)
        ;
    struct {
        u8 val;
        u8 activity[4];
        u8 type;
    } const fast[] = {{1, {0x00, 0x01, 0x12, 0x00}, 1}, {0, {0x00, 0x08, 0x12, 0x00}, 0}};
    for (const auto& f : fast) {
        CHECK(mgmt(fd, 0x0008, 0, &f.val, 1) == 0);
        u8 p[4];
        CHECK(monitor_command(mon, 0x0c1c, p, 4) && !memcmp(p, f.activity, 4));
        CHECK(monitor_command(mon, 0x0c47, p, 1) && p[0] == f.type);
    }
    CHECK(mgmt(fd, 0x0008, 0, &two, 1) == 0x0d);
    CHECK(mgmt(fd, 0x000c, 0, &one, 1) == 0x0c);  // high speed is off by default
    CHECK(mgmt(fd, 0x000d, 0, &one, 1) == 0x0c);  // no LE on this controller
    // Powering off takes the class away; the other sockets hear of it.
    while (recv_timeout(other, rp, sizeof(rp), 200) > 0)
        ;
    CHECK(mgmt(fd, 0x0005, 0, &zero, 1, rp, 4) == 0);
    bool class_cleared = false;
    for (int t = 0; t < 10 && !class_cleared; t++) {
        int n = recv_timeout(other, rp, sizeof(rp));
        CHECK(n >= 6);
        class_cleared = rp[0] == 0x07 && n == 9 && !rp[6] && !rp[7] && !rp[8];
    }
    CHECK(class_cleared);
    CHECK(mgmt(fd, 0x0008, 0, &one, 1) == 0x0f);  // fast connectable needs power
    CHECK(mgmt(fd, 0x0005, 0, &one, 1, rp, 4) == 0);
    close(ioc);
    close(mon);
    close(other);
    close(fd);
    return 0;
}

// A 16-bit service UUID in its 128-bit form, least significant byte first,
// and the service-class hint.
void uuid16(u8* out, u16 v, u8 hint)
{
    const u8 base[12] = {0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};
    memcpy(out, base, 12);
    out[12] = (u8)v;
    out[13] = (u8)(v >> 8);
    out[14] = out[15] = 0;
    out[16] = hint;
}

bool eir_is(const u8* want, int n)
{
    u8 rp[260];
    if (raw_cmd(0x0c51, nullptr, 0, rp, sizeof(rp)) != 242 || rp[0] != 0)
        return false;
    for (int i = 0; i < 240; i++)
        if (rp[2 + i] != (i < n ? want[i] : 0))
            return false;
    return true;
}

int case_class_uuids_eir()
{
    int fd = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    CHECK(fd >= 0);
    u8 rp[300], one = 1;
    CHECK(mgmt(fd, 0x000b, 0, &one, 1, rp, 4) == 0);
    CHECK(settings(rp) & 0x40);  // simple pairing
    u8 name[260] = {'b', 'o', 'x'};
    CHECK(mgmt(fd, 0x000f, 0, name, 260) == 0);
    u8 u[17];
    uuid16(u, 0x110a, 0x20);
    CHECK(mgmt(fd, 0x0010, 0, u, 17, rp, 3) == 0);
    CHECK(rp[2] == 0x20);  // the audio service bit in the class
    uuid16(u, 0x1112, 0);
    CHECK(mgmt(fd, 0x0010, 0, u, 17) == 0);
    uuid16(u, 0x1000, 0);  // below the service range: never listed
    CHECK(mgmt(fd, 0x0010, 0, u, 17) == 0);
    // Name, the controller's transmit power (4) and the two services.
    const u8 eir1[] = {4, 9, 'b', 'o', 'x', 2, 0x0a, 4, 5, 3, 0x0a, 0x11, 0x12, 0x11};
    CHECK(eir_is(eir1, sizeof(eir1)));
    u8 devid[8] = {3, 0, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01};
    CHECK(mgmt(fd, 0x0028, 0, devid, 8) == 0x0d);
    devid[0] = 2;
    CHECK(mgmt(fd, 0x0028, 0, devid, 8) == 0);
    const u8 eir2[] = {4, 9, 'b', 'o', 'x', 2, 0x0a, 4, 9, 0x10, 2, 0, 0x34, 0x12, 0x78, 0x56, 0, 1,
                       5, 3, 0x0a, 0x11, 0x12, 0x11};
    CHECK(eir_is(eir2, sizeof(eir2)));
    uuid16(u, 0x1234, 0);
    CHECK(mgmt(fd, 0x0011, 0, u, 16) == 0x0d);  // not registered
    u8 bad_class[2] = {1, 0x01};
    CHECK(mgmt(fd, 0x000e, 0, bad_class, 2) == 0x0d);
    // Removing every UUID answers at once with the old class; the class and
    // EIR are rewritten two seconds later.
    u8 all[16] = {};
    CHECK(mgmt(fd, 0x0011, 0, all, 16, rp, 3) == 0);
    CHECK(rp[2] == 0x20);
    CHECK(eir_is(eir2, sizeof(eir2)));
    bool changed = false;
    for (int t = 0; t < 4 && !changed; t++) {
        u8 ev[64];
        int n = recv_timeout(fd, ev, sizeof(ev));
        changed = n == 9 && ev[0] == 0x07 && ev[8] == 0;
    }
    CHECK(changed);
    CHECK(eir_is(eir2, 18));
    return 0;
}

int case_proc()
{
    static char text[4096];
    CHECK(slurp("/sys/class/bluetooth/hci0/address", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "00:1a:3f:12:34:56\n"));
    CHECK(slurp("/proc/net/hci", text, sizeof(text)) > 0);
    CHECK(!memcmp(text, "sk ", 3));
    // The idle timeout and sniff intervals take only values a link can use.
    struct {
        const char* file;
        const char* value;
        bool ok;
    } const stores[] = {
        {"idle_timeout", "499", false},       {"idle_timeout", "0", true},
        {"idle_timeout", "3600000", true},    {"idle_timeout", "3600001", false},
        {"sniff_min_interval", "801", false}, {"sniff_min_interval", "802", false},
        {"sniff_max_interval", "78", false},  {"sniff_max_interval", "0", false},
        {"sniff_min_interval", "100", true},  {"sniff_max_interval", "100", true},
    };
    for (const auto& st : stores) {
        char path[64];
        snprintf(path, sizeof(path), "/sys/class/bluetooth/hci0/%s", st.file);
        int fd = open(path, O_WRONLY);
        CHECK(fd >= 0);
        int n = write(fd, st.value, strlen(st.value));
        close(fd);
        CHECK(st.ok ? n == (int)strlen(st.value) : n == -EINVAL);
    }
    CHECK(slurp("/sys/class/bluetooth/hci0/sniff_max_interval", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "100\n"));
    return 0;
}


// The script pulls the controller out for a second when this case says so.
int case_unplug()
{
    int ctl = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    int mon = hci_socket(HCI_DEV_NONE, CH_MONITOR);
    int raw = hci_socket(0, CH_RAW);
    CHECK(ctl >= 0 && mon >= 0 && raw >= 0);
    u8 buf[300];
    while (recv_timeout(mon, buf, sizeof(buf)) > 0 && buf[0] != 0)
        ;  // the replayed new-index
    printf("bluetooth: pulling the controller\n");
    bool removed = false, del_index = false;
    for (int t = 0; t < 20 && !(removed && del_index); t++) {
        if (!removed) {
            int n = recv_timeout(ctl, buf, sizeof(buf));
            removed = n >= 6 && buf[0] == 0x05 && buf[2] == 0;
        }
        if (!del_index) {
            int n = recv_timeout(mon, buf, sizeof(buf));
            del_index = n >= 6 && buf[0] == 1 && buf[2] == 0;
        }
    }
    CHECK(removed && del_index);
    const u8 cmd[] = {0x01, 0x09, 0x10, 0};
    CHECK(write(raw, cmd, sizeof(cmd)) < 0);  // its controller is gone
    // Put back, it comes again as a controller of its own.
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    dev_list l = {};
    for (int t = 0; t < 100 && !l.num; t++) {
        l.num = 4;
        CHECK(ioctl(fd, HCIGETDEVLIST, &l) == 0);
        sleep_ms(100);
    }
    CHECK(l.num == 1);
    bool added = false;
    for (int t = 0; t < 20 && !added; t++) {
        int n = recv_timeout(ctl, buf, sizeof(buf));
        added = n >= 6 && buf[0] == 0x04;
    }
    CHECK(added);
    return 0;
}

const test_case cases[] = {
    {"registered", case_registered}, {"up and info", case_up_and_info}, {"management", case_management},
    {"raw command", case_raw_command}, {"monitor", case_monitor}, {"modes and discovery", case_modes_and_discovery},
    {"security and scan modes", case_security_and_scan_modes}, {"class, UUIDs and EIR", case_class_uuids_eir},
    {"sysfs and proc", case_proc}, {"unplugged", case_unplug},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("bluetooth", cases);
}
