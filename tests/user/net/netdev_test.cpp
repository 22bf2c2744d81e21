// Network devices seen from user space through routing netlink: link
// messages (get, set, refused deletes and creations, the change
// notifications), and device ioctls refused on a netlink socket.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDTO = 4180,
               NR_RECVFROM = 4176;
constexpr int AF_NETLINK = 16, SOCK_RAW = 3, SOCK_DGRAM = 1, MSG_DONTWAIT = 0x40;
constexpr int ENODEV = 19, EOPNOTSUPP = 122, EEXIST = 17, EINVAL = 22;
constexpr int IFF_UP = 1;

struct ifreq {
    char name[16];
    union {
        struct {
            unsigned short family;
            unsigned char data[14];
        } addr;
        short flags;
        int ivalue;
        void* data;
        char newname[16];
        struct {
            unsigned short phy_id, reg_num, val_in, val_out;
        } mii;
    };
};
static_assert(sizeof(ifreq) == 32);

struct nlmsghdr {
    u32 len;
    unsigned short type, flags;
    u32 seq, pid;
};
struct sockaddr_nl {
    unsigned short family, pad;
    u32 pid, groups;
};

int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
int ioc(int fd, unsigned long cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

ifreq req(const char* name)
{
    ifreq r = {};
    for (int i = 0; name[i] && i < 15; i++)
        r.name[i] = name[i];
    return r;
}




int write_file(const char* path, const char* text)
{
    int fd = utest::open(path, utest::O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

// One directory per queue in use under "queues"; a transmit queue's CPU
// steering map is read and set through its "xps_cpus" file.
int test_queue_directories()
{
    CHECK(sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) == 0);
    static char buf[256];
    CHECK(utest::slurp("/sys/class/net/eth0/queues/tx-0/xps_cpus", buf, sizeof(buf)) == 2);
    CHECK(strcmp(buf, "0\n") == 0);
    CHECK(utest::slurp("/sys/class/net/eth0/queues/tx-0/tx_timeout", buf, sizeof(buf)) == 1);
    CHECK(strcmp(buf, "0") == 0);
    utest::stat64 st;
    CHECK(utest::stat("/sys/class/net/eth0/queues/rx-0", &st) == 0);
    CHECK(utest::stat("/sys/class/net/eth0/queues/tx-1", &st) < 0);
    CHECK(utest::stat("/sys/class/net/lo/queues/tx-0", &st) == 0);

    // Both CPUs, then CPU 1 alone, then none.
    CHECK(write_file("/sys/class/net/eth0/queues/tx-0/xps_cpus", "3") == 1);
    CHECK(utest::slurp("/sys/class/net/eth0/queues/tx-0/xps_cpus", buf, sizeof(buf)) == 2);
    CHECK(strcmp(buf, "3\n") == 0);
    CHECK(write_file("/sys/class/net/eth0/queues/tx-0/xps_cpus", "2\n") == 2);
    CHECK(utest::slurp("/sys/class/net/eth0/queues/tx-0/xps_cpus", buf, sizeof(buf)) == 2);
    CHECK(strcmp(buf, "2\n") == 0);
    CHECK(write_file("/sys/class/net/eth0/queues/tx-0/xps_cpus", "0") == 1);
    CHECK(utest::slurp("/sys/class/net/eth0/queues/tx-0/xps_cpus", buf, sizeof(buf)) == 2);
    CHECK(strcmp(buf, "0\n") == 0);
    CHECK(write_file("/sys/class/net/eth0/queues/tx-0/xps_cpus", "zz") < 0);
    CHECK(write_file("/sys/class/net/eth0/queues/tx-0/tx_timeout", "1") < 0);
    return 0;
}

bool file_is(const char* path, const char* text)
{
    static char buf[64];
    return utest::slurp(path, buf, sizeof(buf)) == (int)strlen(text) && strcmp(buf, text) == 0;
}

// A receive queue's steering map and flow count, and a transmit queue's
// byte limits, as their files show and take them.
int test_queue_steering_and_limits()
{
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    const char* cpus = "/sys/class/net/eth0/queues/rx-0/rps_cpus";
    const char* flows = "/sys/class/net/eth0/queues/rx-0/rps_flow_cnt";
    CHECK(file_is(cpus, "0\n") && file_is(flows, "0\n"));
    CHECK(write_file(cpus, "3\n") == 2 && file_is(cpus, "3\n"));
    CHECK(write_file(cpus, "4") < 0 && write_file(cpus, "q") < 0);
    CHECK(file_is(cpus, "3\n"));
    CHECK(write_file(cpus, "0") == 1 && file_is(cpus, "0\n"));
    CHECK(write_file(flows, "100") == 3 && file_is(flows, "128\n"));
    CHECK(write_file(flows, "536870912") < 0 && file_is(flows, "128\n"));
    CHECK(write_file(flows, "0") == 1 && file_is(flows, "0\n"));

    const char* limit_min = "/sys/class/net/eth0/queues/tx-0/byte_queue_limits/limit_min";
    const char* limit_max = "/sys/class/net/eth0/queues/tx-0/byte_queue_limits/limit_max";
    const char* hold = "/sys/class/net/eth0/queues/tx-0/byte_queue_limits/hold_time";
    const char* inflight = "/sys/class/net/eth0/queues/tx-0/byte_queue_limits/inflight";
    CHECK(file_is(limit_min, "0\n") && file_is(limit_max, "1879048192\n"));
    CHECK(file_is(hold, "1000\n") && file_is(inflight, "0\n"));
    CHECK(file_is("/sys/class/net/eth0/queues/tx-0/byte_queue_limits/limit", "0\n"));
    CHECK(write_file(limit_min, "1500\n") == 5 && file_is(limit_min, "1500\n"));
    CHECK(write_file(limit_max, "1879048193") < 0 && file_is(limit_max, "1879048192\n"));
    CHECK(write_file(limit_max, "3000") == 4 && file_is(limit_max, "3000\n"));
    CHECK(write_file(limit_max, "max\n") == 4 && file_is(limit_max, "1879048192\n"));
    CHECK(write_file(limit_min, "1e3") < 0 && file_is(limit_min, "1500\n"));
    CHECK(write_file(limit_min, "0") == 1);
    CHECK(write_file(hold, "250") == 3 && file_is(hold, "250\n"));
    CHECK(write_file(hold, "1000") == 4);
    CHECK(write_file(inflight, "1") < 0);
    return 0;
}

// Interface requests belong to the socket families that pass them on;
// a netlink socket refuses them (the in-kernel suite drives them).
int test_netlink_refuses_device_ioctls()
{
    int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    ifreq r = req("eth0");
    CHECK(ioc(fd, 0x8933, &r) == -EOPNOTSUPP);
    CHECK(ioc(fd, 0x8946, &r) == -EOPNOTSUPP);
    close(fd);
    return 0;
}

int rtnl(int fd, unsigned short type, unsigned short flags, const void* payload, int plen, char* buf, int size)
{
    char msg[256] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(msg);
    h->len = 16 + plen;
    h->type = type;
    h->flags = flags;
    h->seq = 9;
    for (int i = 0; i < plen; i++)
        msg[16 + i] = static_cast<const char*>(payload)[i];
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    if (sys(NR_SENDTO, fd, (long)msg, h->len, 0, (long)&to, sizeof(to)) < 0)
        return -1;
    sockaddr_nl from;
    int alen = sizeof(from);
    return sys(NR_RECVFROM, fd, (long)buf, size, MSG_DONTWAIT, (long)&from, (long)&alen);
}

// The payload of attribute type in a link message, or nullptr.
const u8* attr(const char* msg, int type, int* len = nullptr)
{
    int total = reinterpret_cast<const nlmsghdr*>(msg)->len;
    for (int at = 32; at + 4 <= total;) {
        int alen = *reinterpret_cast<const unsigned short*>(msg + at);
        int atype = *reinterpret_cast<const unsigned short*>(msg + at + 2);
        if (alen < 4)
            return nullptr;
        if (atype == type) {
            if (len)
                *len = alen - 4;
            return reinterpret_cast<const u8*>(msg + at + 4);
        }
        at += (alen + 3) & ~3;
    }
    return nullptr;
}

int test_link_messages()
{
    int fd = sock(AF_NETLINK, SOCK_RAW, 0);
    CHECK(fd >= 0);
    static char buf[4096];
    // By name: an RTM_NEWLINK with the device's attributes.
    unsigned char get[28] = {};
    get[16] = 9;
    get[18] = 3;
    get[20] = 'e', get[21] = 't', get[22] = 'h', get[23] = '0';
    int n = rtnl(fd, 18, 1, get, 28, buf, sizeof(buf));
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    CHECK(n > 32 && h->type == 16);
    CHECK(*reinterpret_cast<int*>(buf + 20) == 2 && *reinterpret_cast<unsigned short*>(buf + 18) == 1);
    int len;
    const u8* a = attr(buf, 3, &len);
    CHECK(a && a[0] == 'e' && a[3] == '0');
    a = attr(buf, 4);
    CHECK(a && *reinterpret_cast<const u32*>(a) == 1500);
    a = attr(buf, 1, &len);
    CHECK(a && len == 6 && a[0] == 0x02 && a[5] == 0x01);
    CHECK(attr(buf, 23, &len) && len == 184);
    CHECK(attr(buf, 5) == nullptr);

    // Set the MTU by index; the ioctl sees it.
    unsigned char set[24] = {};
    *reinterpret_cast<int*>(set + 4) = 2;
    set[16] = 8;
    set[18] = 4;
    *reinterpret_cast<u32*>(set + 20) = 1400;
    n = rtnl(fd, 19, 1 | 4, set, 24, buf, sizeof(buf));
    CHECK(h->type == 2 && *reinterpret_cast<int*>(buf + 16) == 0);
    n = rtnl(fd, 18, 1, get, 28, buf, sizeof(buf));
    a = attr(buf, 4);
    CHECK(n > 32 && a && *reinterpret_cast<const u32*>(a) == 1400);
    *reinterpret_cast<u32*>(set + 20) = 1500;
    rtnl(fd, 19, 1 | 4, set, 24, buf, sizeof(buf));

    // A physical device cannot be deleted, nor created again.
    unsigned char idx[16] = {};
    *reinterpret_cast<int*>(idx + 4) = 2;
    rtnl(fd, 17, 1, idx, 16, buf, sizeof(buf));
    CHECK(h->type == 2 && *reinterpret_cast<int*>(buf + 16) == -EOPNOTSUPP);
    rtnl(fd, 16, 1 | 0x200 | 0x400, idx, 16, buf, sizeof(buf));
    CHECK(*reinterpret_cast<int*>(buf + 16) == -EEXIST);
    *reinterpret_cast<int*>(idx + 4) = 77;
    rtnl(fd, 16, 1, idx, 16, buf, sizeof(buf));
    CHECK(*reinterpret_cast<int*>(buf + 16) == -ENODEV);

    // A listener of the link group hears eth0 go down.
    int l = sock(AF_NETLINK, SOCK_RAW, 0);
    sockaddr_nl me = {AF_NETLINK, 0, 0, 1};
    CHECK(sys(NR_BIND, l, (long)&me, sizeof(me)) == 0);
    // Up (flags 1, change 1), then down (flags 0, change 1).
    unsigned char up[16] = {};
    *reinterpret_cast<int*>(up + 4) = 2;
    *reinterpret_cast<u32*>(up + 8) = IFF_UP;
    *reinterpret_cast<u32*>(up + 12) = IFF_UP;
    rtnl(fd, 19, 1 | 4, up, 16, buf, sizeof(buf));
    CHECK(*reinterpret_cast<int*>(buf + 16) == 0);
    *reinterpret_cast<u32*>(up + 8) = 0;
    rtnl(fd, 19, 1 | 4, up, 16, buf, sizeof(buf));
    CHECK(*reinterpret_cast<int*>(buf + 16) == 0);
    bool heard = false;
    for (int i = 0; i < 8 && !heard; i++) {
        sockaddr_nl from;
        int alen = sizeof(from);
        n = sys(NR_RECVFROM, l, (long)buf, sizeof(buf), MSG_DONTWAIT, (long)&from, (long)&alen);
        if (n <= 0)
            break;
        heard = h->type == 16 && *reinterpret_cast<int*>(buf + 20) == 2 &&
                !(*reinterpret_cast<u32*>(buf + 24) & IFF_UP) && (*reinterpret_cast<u32*>(buf + 28) & IFF_UP);
    }
    CHECK(heard);
    close(l);
    close(fd);
    return 0;
}

void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

bool contains(const char* hay, const char* needle)
{
    int n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

// The result of a file's first read: a count or an error.
int first_read(const char* path)
{
    static char buf[256];
    int fd = utest::open(path, utest::O_RDONLY);
    if (fd < 0)
        return fd;
    int n = read(fd, buf, sizeof(buf));
    close(fd);
    return n;
}

bool reads(const char* path, const char* text)
{
    static char buf[256];
    int n = utest::slurp(path, buf, sizeof(buf));
    return n >= 0 && !strcmp(buf, text);
}

// The interface attribute files of /sys/class/net: values, number writes
// in any base, the alias, the statistics directory, and refusals.
int test_class_attributes()
{
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    CHECK(reads("/sys/class/net/lo/ifindex", "1\n"));
    CHECK(reads("/sys/class/net/lo/type", "772\n"));
    CHECK(reads("/sys/class/net/lo/addr_len", "6\n"));
    CHECK(reads("/sys/class/net/lo/address", "00:00:00:00:00:00\n"));
    CHECK(reads("/sys/class/net/eth0/address", "02:00:00:00:00:01\n"));
    CHECK(reads("/sys/class/net/eth0/broadcast", "ff:ff:ff:ff:ff:ff\n"));
    CHECK(reads("/sys/class/net/eth0/mtu", "1500\n"));
    CHECK(reads("/sys/class/net/eth0/dev_id", "0x0\n"));
    CHECK(reads("/sys/class/net/eth0/tx_queue_len", "1000\n"));
    // A stopped device has no carrier, speed or dormant state to show.
    static char buf[256];
    CHECK(write_file("/sys/class/net/eth0/flags", "0x1002") == 6);
    CHECK(first_read("/sys/class/net/eth0/carrier") == -EINVAL);
    CHECK(first_read("/sys/class/net/eth0/speed") == -EINVAL);
    CHECK(first_read("/sys/class/net/eth0/dormant") == -EINVAL);
    CHECK(reads("/sys/class/net/eth0/operstate", "down\n"));
    CHECK(write_file("/sys/class/net/eth0/carrier", "1") == -EINVAL);
    CHECK(write_file("/sys/class/net/eth0/flags", "0x1003") == 6);
    CHECK(reads("/sys/class/net/eth0/flags", "0x1003\n"));
    for (int i = 0; i < 50 && !reads("/sys/class/net/eth0/carrier", "1\n"); i++)
        sleep_ms(100);
    CHECK(reads("/sys/class/net/eth0/carrier", "1\n"));
    CHECK(reads("/sys/class/net/eth0/speed", "100\n"));
    CHECK(reads("/sys/class/net/eth0/duplex", "full\n"));
    CHECK(reads("/sys/class/net/eth0/dormant", "0\n"));
    // Numbers take the base their prefix gives.
    CHECK(write_file("/sys/class/net/eth0/netdev_group", "0x10") == 4);
    CHECK(reads("/sys/class/net/eth0/netdev_group", "16\n"));
    CHECK(write_file("/sys/class/net/eth0/netdev_group", "010") == 3);
    CHECK(reads("/sys/class/net/eth0/netdev_group", "8\n"));
    CHECK(write_file("/sys/class/net/eth0/netdev_group", "0") == 1);
    CHECK(write_file("/sys/class/net/eth0/mtu", "1400") == 4);
    CHECK(reads("/sys/class/net/eth0/mtu", "1400\n"));
    CHECK(write_file("/sys/class/net/eth0/mtu", "junk") == -EINVAL);
    CHECK(write_file("/sys/class/net/eth0/mtu", "1500") == 4);
    // The alias keeps ten characters of eleven written and goes with an
    // empty write.
    CHECK(write_file("/sys/class/net/eth0/ifalias", "uplink-one\n") == 11);
    CHECK(reads("/sys/class/net/eth0/ifalias", "uplink-one\n"));
    CHECK(write_file("/sys/class/net/eth0/ifalias", "\n") == 1);
    CHECK(reads("/sys/class/net/eth0/ifalias", ""));
    CHECK(reads("/sys/class/net/lo/statistics/collisions", "0\n"));
    CHECK(utest::slurp("/sys/class/net/eth0/statistics/rx_packets", buf, sizeof(buf)) > 1);
    // No wireless handlers, no "wireless" directory.
    CHECK(utest::open("/sys/class/net/eth0/wireless", utest::O_RDONLY) < 0);
    CHECK(reads("/sys/class/net/eth0/queues/tx-0/tx_timeout", "0"));
    CHECK(utest::slurp("/sys/class/net/eth0/uevent", buf, sizeof(buf)) > 0 &&
          contains(buf, "INTERFACE=eth0\nIFINDEX=2\n"));
    // An unprivileged writer is refused by the file mode.
    int pid = fork();
    if (pid == 0) {
        sys(4023, 1000);
        sys(nr::exit, write_file("/sys/class/net/eth0/mtu", "1400") == -13 ? 0 : 1);
    }
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
    CHECK(write_file("/sys/class/net/eth0/flags", "0x1002") == 6);
    return 0;
}

// The device files of /proc/net: counters per device, per processor, the
// packet handlers and the multicast lists.
int test_proc_device_files()
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    static char buf[4096];
    CHECK(utest::slurp("/proc/net/dev", buf, sizeof(buf)) > 0);
    static const char head[] = "Inter-|   Receive                                                |  Transmit\n"
                               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                               "errs drop fifo colls carrier compressed\n";
    CHECK(!memcmp(buf, head, sizeof(head) - 1));
    CHECK(contains(buf, "\n    lo:       0       0    0    0    0     0          0         0        0       0    "
                        "0    0    0     0       0          0\n"));
    CHECK(contains(buf, "\n  eth0: "));
    // Two processors online: two lines of ten columns, the fourth to the
    // eighth always zero.
    CHECK(utest::slurp("/proc/net/softnet_stat", buf, sizeof(buf)) == 2 * 90);
    CHECK(!memcmp(buf + 27, "00000000 00000000 00000000 00000000 00000000 ", 45));
    CHECK(utest::slurp("/proc/net/ptype", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "Type Device      Function\n", 26));
    CHECK(contains(buf, "\n0800          ip_rcv+0x0/0x") && contains(buf, "\n0806          arp_rcv+0x0/0x"));
    // An all-protocols packet socket is listed as such, bound to its device.
    int ps = sock(17, SOCK_RAW, 0x300);
    CHECK(ps >= 0);
    CHECK(utest::slurp("/proc/net/ptype", buf, sizeof(buf)) > 0 && contains(buf, "\nALL           packet_rcv+0x0/0x"));
    close(ps);
    // eth0 up joins the all-hosts group: its 6-byte address prints as 12
    // hexadecimal digits; lo has no multicast addresses.
    CHECK(write_file("/sys/class/net/eth0/flags", "0x1003") == 6);
    CHECK(utest::slurp("/proc/net/dev_mcast", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "2    eth0            1     0     01005e000001\n"));
    CHECK(!contains(buf, " lo "));
    CHECK(write_file("/sys/class/net/eth0/flags", "0x1002") == 6);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"netlink refuses device ioctls", test_netlink_refuses_device_ioctls},
    {"link messages", test_link_messages},
    {"queue directories", test_queue_directories},
    {"queue steering and limits", test_queue_steering_and_limits},
    {"class attributes", test_class_attributes},
    {"proc device files", test_proc_device_files},
};

}  // namespace

int main(int, char**, char**)
{
    return utest::run_cases("netdev", cases);
}
