// The wireless configuration family over generic netlink against the test
// image's software wiphy (its station interface "wtest0" hears "home" and
// "cafe"): the wiphy and interface as listed and in sysfs, a scan and its
// results, connecting, keys and the access point as a station, the
// wireless-extension view of the same interface, a regulatory hint and
// the uevent it sends to the agent, and requests with attributes of the
// wrong size; mesh paths, management frames sent and registered for,
// remain-on-channel, connection-quality monitoring, and shared-key and SAE
// authentication on the radio that leaves authentication to the core;
// scheduled scans, client probes, unexpected-frame and beacon
// registrations, TDLS set-up, authentication left to the program that
// connects, radar detection, and a P2P device.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDTO = 4180, NR_RECVFROM = 4176,
               NR_SETSOCKOPT = 4181, NR_GETSOCKNAME = 4172;
constexpr int AF_INET = 2, AF_NETLINK = 16, SOCK_DGRAM = 1, SOCK_RAW = 3, NETLINK_GENERIC = 16,
              NETLINK_KOBJECT_UEVENT = 15, SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006;
constexpr int EINVAL = 22, ERANGE = 34, E2BIG = 7, EALREADY = 149, ENOENT = 2, EOPNOTSUPP = 122, ENOLINK = 67;
constexpr u16 NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLMSG_ERROR = 2, NLMSG_DONE = 3;

// Commands and attributes of the family.
constexpr u8 CMD_GET_WIPHY = 1, CMD_GET_INTERFACE = 5, CMD_NEW_KEY = 11, CMD_DEL_KEY = 12, CMD_GET_STATION = 17,
             CMD_REQ_SET_REG = 27, CMD_GET_SCAN = 32, CMD_TRIGGER_SCAN = 33, CMD_CONNECT = 46,
             CMD_DISCONNECT = 48, CMD_SET_REG = 26, CMD_GET_REG = 31, CMD_NEW_SCAN_RESULTS = 34,
             CMD_SET_INTERFACE = 6, CMD_START_AP = 15, CMD_STOP_AP = 16, CMD_NEW_STATION = 19,
             CMD_DEL_STATION = 20, CMD_JOIN_IBSS = 43, CMD_LEAVE_IBSS = 44, CMD_JOIN_MESH = 68,
             CMD_LEAVE_MESH = 69, CMD_AUTHENTICATE = 37, CMD_ASSOCIATE = 38, CMD_DEAUTHENTICATE = 39,
             CMD_GET_MPATH = 21, CMD_SET_MPATH = 22, CMD_NEW_MPATH = 23, CMD_DEL_MPATH = 24,
             CMD_REMAIN_ON_CHANNEL = 55, CMD_CANCEL_REMAIN_ON_CHANNEL = 56, CMD_REGISTER_FRAME = 58, CMD_FRAME = 59,
             CMD_FRAME_TX_STATUS = 60, CMD_SET_CQM = 63, CMD_NOTIFY_CQM = 64, CMD_FLUSH_PMKSA = 54;
constexpr u16 A_WIPHY = 1, A_WIPHY_NAME = 2, A_IFINDEX = 3, A_IFNAME = 4, A_IFTYPE = 5, A_MAC = 6, A_KEY_DATA = 7,
              A_KEY_IDX = 8, A_KEY_CIPHER = 9, A_REG_ALPHA2 = 33, A_REG_RULES = 34, A_BEACON_INTERVAL = 12, A_DTIM_PERIOD = 13,
              A_BEACON_HEAD = 14, A_STA_AID = 16, A_STA_LISTEN_INTERVAL = 18, A_STA_SUPPORTED_RATES = 19,
              A_MESH_ID = 24, A_WIPHY_FREQ = 38, A_WIPHY_BANDS = 22, A_AUTH_TYPE = 53, A_BSS = 47, A_SSID = 52, A_REASON_CODE = 54;
constexpr u16 BSS_BSSID = 1, BSS_IES = 6, BSS_BEACON_IES = 11;
constexpr u16 A_MPATH_NEXT_HOP = 26, A_MPATH_INFO = 27, A_FRAME = 51, A_DURATION = 87, A_COOKIE = 88,
              A_FRAME_MATCH = 91, A_ACK = 92, A_CQM = 94, A_DONT_WAIT_FOR_ACK = 142, A_OFFCHANNEL_TX_OK = 108,
              A_SAE_DATA = 156, A_PRIVACY = 70, A_STATUS_CODE = 72, A_KEYS = 81;
constexpr int EEXIST = 17, ENOTCONN = 134, EBUSY = 16, EINPROGRESS = 150, ENXIO = 6;
constexpr u8 CMD_START_SCHED_SCAN = 75, CMD_STOP_SCHED_SCAN = 76, CMD_SCHED_SCAN_RESULTS = 77,
             CMD_SCHED_SCAN_STOPPED = 78, CMD_TDLS_OPER = 81, CMD_TDLS_MGMT = 82, CMD_UNEXPECTED_FRAME = 83,
             CMD_PROBE_CLIENT = 84, CMD_REGISTER_BEACONS = 85, CMD_REGISTER_UNEXPECTED_FRAME = 83;
constexpr u16 A_IE = 42, A_SCAN_SSIDS = 45, A_SCHED_SCAN_INTERVAL = 119, A_SCHED_SCAN_MATCH = 132,
              A_TDLS_ACTION = 136, A_TDLS_DIALOG_TOKEN = 137, A_TDLS_OPERATION = 138, A_RX_SIGNAL_DBM = 151;

struct nlmsghdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct sockaddr_nl {
    u16 family, pad;
    u32 pid, groups;
};

int nl_socket(int proto, u32 groups = 0, u32 port = 0)
{
    int fd = sys(NR_SOCKET, AF_NETLINK, SOCK_RAW, proto);
    sockaddr_nl a = {AF_NETLINK, 0, port, groups};
    if (fd < 0 || sys(NR_BIND, fd, (long)&a, sizeof(a)))
        return -1;
    struct {
        long s, us;
    } tv = {2, 0};
    sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof(tv));
    return fd;
}

// A request being built: header, generic header, attributes.
struct msg {
    u8 b[512];
    u32 len;
    void start(u16 type, u16 flags, u8 cmd)
    {
        memset(b, 0, sizeof(b));
        len = 20;
        nlmsghdr h = {20, type, (u16)(NLM_F_REQUEST | flags), 1, 0};
        memcpy(b, &h, 16);
        b[16] = cmd;
        b[17] = 1;
    }
    void put(u16 type, const void* data, u16 n)
    {
        u16 alen = 4 + n;
        memcpy(b + len, &alen, 2);
        memcpy(b + len + 2, &type, 2);
        memcpy(b + len + 4, data, n);
        len += (alen + 3) & ~3u;
        memcpy(b, &len, 4);
    }
    void put32(u16 type, u32 v) { put(type, &v, 4); }
    // A nest of attributes put between begin and end.
    u32 begin(u16 type)
    {
        u32 at = len;
        put(0x8000 | type, nullptr, 0);
        return at;
    }
    void end(u32 at)
    {
        u16 alen = len - at;
        memcpy(b + at, &alen, 2);
    }
    // A nest of u32 entries.
    void nest32(u16 type, const u16* keys, const u32* values, int n)
    {
        u16 alen = 4 + 8 * n, t = 0x8000 | type;
        memcpy(b + len, &alen, 2);
        memcpy(b + len + 2, &t, 2);
        for (int k = 0; k < n; k++) {
            u16 el = 8;
            memcpy(b + len + 4 + 8 * k, &el, 2);
            memcpy(b + len + 6 + 8 * k, &keys[k], 2);
            memcpy(b + len + 8 + 8 * k, &values[k], 4);
        }
        len += alen;
        memcpy(b, &len, 4);
    }
};

int sock;  // the generic netlink socket of every case
u16 family;
u8 reply[16384];

int send(msg& m)
{
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    return sys(NR_SENDTO, sock, (long)m.b, m.len, 0, (long)&to, sizeof(to));
}

int recv(u8* buf, int n) { return sys(NR_RECVFROM, sock, (long)buf, n, 0, 0, 0); }

// Sends on `fd` and reads the acknowledgement: its error, or 0.  An
// answer before it is kept in `answer` (its attributes, `answer_len`
// bytes; 0 when there was none).
u8 answer[1024];
int answer_len;

int request_on(int fd, msg& m)
{
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    if (sys(NR_SENDTO, fd, (long)m.b, m.len, 0, (long)&to, sizeof(to)) != (int)m.len)
        return -1000;
    answer_len = 0;
    for (;;) {
        int n = sys(NR_RECVFROM, fd, (long)reply, sizeof(reply), 0, 0, 0);
        if (n < 20)
            return -1001;
        nlmsghdr h;
        memcpy(&h, reply, 16);
        if (h.type == NLMSG_ERROR) {
            int err;
            memcpy(&err, reply + 16, 4);
            return err;
        }
        if (h.type == family && h.len > 20 && h.len <= (u32)n && h.len - 20 <= sizeof(answer)) {
            answer_len = h.len - 20;
            memcpy(answer, reply + 20, answer_len);
        }
    }
}

int request(msg& m) { return request_on(sock, m); }

// A request that must end with the given error (0: an acknowledgement).
#define CHECK_REQUEST(m, want)                                                 \
    do {                                                                       \
        int got_ = request(m);                                                 \
        if (got_ != (want))                                                    \
            printf("    command %d: error %d, not %d\n", (m).b[16], got_, (want)); \
        CHECK(got_ == (want));                                                 \
    } while (0)

// Finds attribute `type` among the attributes at p..p+n.
const u8* attr(const u8* p, int n, u16 type, u16* alen = nullptr)
{
    while (n >= 4) {
        u16 l, t;
        memcpy(&l, p, 2);
        memcpy(&t, p + 2, 2);
        if (l < 4 || l > n)
            return nullptr;
        if ((t & 0x3fff) == type) {
            if (alen)
                *alen = l - 4;
            return p + 4;
        }
        int step = (l + 3) & ~3;
        p += step;
        n -= step;
    }
    return nullptr;
}

// Runs a dump; calls each(attributes, length) per answer; returns the
// number of answers or an error.
template <typename F>
int dump(msg& m, F each)
{
    if (send(m) != (int)m.len)
        return -1000;
    int count = 0;
    for (;;) {
        int n = recv(reply, sizeof(reply));
        if (n < 16)
            return -1001;
        for (int at = 0; at + 16 <= n;) {
            nlmsghdr h;
            memcpy(&h, reply + at, 16);
            if (h.len < 16 || at + (int)h.len > n)
                return -1002;
            if (h.type == NLMSG_DONE)
                return count;
            if (h.type == NLMSG_ERROR) {
                int err;
                memcpy(&err, reply + at + 16, 4);
                return err ? err : count;
            }
            each(reply + at + 20, (int)h.len - 20);
            count++;
            at += (h.len + 3) & ~3u;
        }
    }
}

u32 mlme_group, scan_group;  // the family's multicast groups

u16 resolve(const char* name)
{
    msg m;
    m.start(16, 0, 3);
    m.put(2, name, strlen(name) + 1);
    if (send(m) != (int)m.len)
        return 0;
    int n = recv(reply, sizeof(reply));
    if (n <= 20)
        return 0;
    u16 alen;
    const u8* id = attr(reply + 20, n - 20, 1, &alen);
    u16 v = 0;
    if (id && alen == 2)
        memcpy(&v, id, 2);
    // Groups: a nest of nests, each with its name (1) and id (2).
    const u8* groups = attr(reply + 20, n - 20, 7, &alen);
    for (int at = 0; groups && at + 4 <= alen;) {
        u16 gl;
        memcpy(&gl, groups + at, 2);
        if (gl < 4 || at + gl > alen)
            break;
        const u8* gname = attr(groups + at + 4, gl - 4, 1);
        const u8* gid = attr(groups + at + 4, gl - 4, 2);
        if (gname && gid) {
            u32 g;
            memcpy(&g, gid, 4);
            if (!strcmp((const char*)gname, "mlme"))
                mlme_group = g;
            if (!strcmp((const char*)gname, "scan"))
                scan_group = g;
        }
        at += (gl + 3) & ~3;
    }
    return v;
}

// A socket that hears one of the family's groups.
int listener(u32 group)
{
    int fd = nl_socket(NETLINK_GENERIC);
    if (fd >= 0 && sys(NR_SETSOCKOPT, fd, 270, 1, (long)&group, 4) != 0)
        return -1;
    return fd;
}

// Waits for an event with the given command on a listener.
bool heard(int fd, u8 cmd)
{
    static u8 buf[4096];
    for (int i = 0; i < 10; i++) {
        int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
        if (n <= 0)
            return false;
        for (int at = 0; at + 20 <= n;) {
            nlmsghdr h;
            memcpy(&h, buf + at, 16);
            if (h.len < 20 || at + (int)h.len > n)
                break;
            if (h.type == family && buf[at + 16] == cmd)
                return true;
            at += (h.len + 3) & ~3u;
        }
    }
    return false;
}

// Waits for an event with the given command for which `want(attributes,
// length)` holds; false when none comes.
template <typename F>
bool heard_where(int fd, u8 cmd, F want)
{
    static u8 buf[4096];
    for (int i = 0; i < 10; i++) {
        int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
        if (n <= 0)
            return false;
        for (int at = 0; at + 20 <= n;) {
            nlmsghdr h;
            memcpy(&h, buf + at, 16);
            if (h.len < 20 || at + (int)h.len > n)
                break;
            if (h.type == family && buf[at + 16] == cmd && want(buf + at + 20, (int)h.len - 20))
                return true;
            at += (h.len + 3) & ~3u;
        }
    }
    return false;
}

u32 u32_at(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

unsigned long long cookie_of(const u8* a, int n)
{
    u16 l;
    const u8* c = attr(a, n, A_COOKIE, &l);
    unsigned long long v = 0;
    if (c && l == 8)
        memcpy(&v, c, 8);
    return v;
}

bool contains(const u8* p, int n, const char* what)
{
    int k = strlen(what);
    for (int i = 0; i + k <= n; i++)
        if (!memcmp(p + i, what, k))
            return true;
    return false;
}

void copy_name(char* to, const char* from) { memcpy(to, from, strlen(from) + 1); }

struct ifreq {
    char name[16];
    union {
        short flags;
        int ivalue;
        u8 pad[16];
    };
};

int ifindex(const char* name)
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    copy_name(r.name, name);
    int err = sys(NR_IOCTL, fd, 0x8933, (long)&r);
    if (!err) {
        r.flags = 1;
        err = sys(NR_IOCTL, fd, 0x8914, (long)&r);
        copy_name(r.name, name);
        sys(NR_IOCTL, fd, 0x8933, (long)&r);
    }
    close(fd);
    return err ? err : r.ivalue;
}

struct iwreq {
    char name[16];
    union {
        char proto[16];
        struct {
            u16 family;
            u8 data[14];
        } addr;
        struct {
            void* pointer;
            u16 length, flags;
        } data;
    };
};

int wx(unsigned cmd, iwreq& r)
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    copy_name(r.name, "wtest0");
    int err = sys(NR_IOCTL, fd, cmd, (long)&r);
    close(fd);
    return err;
}

void sleep_ms(int ms)
{
    struct {
        long s, ns;
    } t = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&t, 0);
}

int wtest0;
char phy_name[16];

// ---- the cases ----

int test_wiphy_and_interface()
{
    CHECK(family >= 16);
    msg m;
    m.start(family, NLM_F_DUMP, CMD_GET_WIPHY);
    int named = 0;
    CHECK(dump(m, [&](const u8* a, int n) {
              u16 l;
              const u8* name = attr(a, n, A_WIPHY_NAME, &l);
              if (name && l < sizeof(phy_name) && attr(a, n, A_WIPHY)) {
                  memcpy(phy_name, name, l);
                  named++;
              }
          }) >= 1);
    CHECK(named >= 1);
    char path[64] = "/sys/class/ieee80211/";
    copy_name(path + strlen(path), phy_name);
    utest::stat64 st;
    CHECK(utest::stat(path, &st) == 0);
    CHECK(utest::stat("/sys/class/net/wtest0/phy80211", &st) == 0);

    CHECK(wtest0 > 0);
    m.start(family, 0, CMD_GET_INTERFACE);
    m.put32(A_IFINDEX, wtest0);
    CHECK(send(m) == (int)m.len);
    int n = recv(reply, sizeof(reply));
    CHECK(n > 20);
    u16 l;
    const u8* type = attr(reply + 20, n - 20, A_IFTYPE, &l);
    const u8* name = attr(reply + 20, n - 20, A_IFNAME);
    CHECK(type && l == 4 && type[0] == 2 && name && strcmp((const char*)name, "wtest0") == 0);
    return 0;
}

int test_scan_results()
{
    msg m;
    m.start(family, NLM_F_ACK, CMD_TRIGGER_SCAN);
    m.put32(A_IFINDEX, wtest0);
    CHECK_REQUEST(m, 0);
    sleep_ms(100);
    m.start(family, NLM_F_DUMP, CMD_GET_SCAN);
    m.put32(A_IFINDEX, wtest0);
    int home = 0, cafe = 0;
    CHECK(dump(m, [&](const u8* a, int n) {
              u16 bl, il;
              const u8* bss = attr(a, n, A_BSS, &bl);
              const u8* ies = bss ? attr(bss, bl, BSS_IES, &il) : nullptr;
              if (!ies && bss)
                  ies = attr(bss, bl, BSS_BEACON_IES, &il);
              const u8* bssid = bss ? attr(bss, bl, BSS_BSSID) : nullptr;
              if (!ies || !bssid || il < 6 || ies[0] != 0)
                  return;
              if (ies[1] == 4 && !memcmp(ies + 2, "home", 4) && bssid[5] == 6)
                  home++;
              if (ies[1] == 4 && !memcmp(ies + 2, "cafe", 4) && bssid[5] == 1)
                  cafe++;
          }) == 2);
    CHECK(home == 1 && cafe == 1);
    return 0;
}

int test_connect_keys_and_station()
{
    msg m;
    // Keys need a connection.
    static const u8 key[5] = {1, 2, 3, 4, 5};
    constexpr u32 WEP40 = 0x000fac01;
    m.start(family, NLM_F_ACK, CMD_NEW_KEY);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_KEY_DATA, key, 5);
    u8 idx = 1;
    m.put(A_KEY_IDX, &idx, 1);
    m.put32(A_KEY_CIPHER, WEP40);
    CHECK_REQUEST(m, -ENOLINK);

    m.start(family, NLM_F_ACK, CMD_CONNECT);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_SSID, "cafe", 4);
    CHECK_REQUEST(m, 0);
    sleep_ms(200);
    iwreq r = {};
    CHECK(wx(0x8B15, r) == 0 && r.addr.family == 1 && r.addr.data[0] == 0x02 && r.addr.data[5] == 1);
    r = {};
    char essid[33] = {};
    r.data.pointer = essid;
    r.data.length = 32;
    CHECK(wx(0x8B1B, r) == 0 && r.data.length == 4 && memcmp(essid, "cafe", 4) == 0);
    r = {};
    CHECK(wx(0x8B01, r) == 0 && memcmp(r.proto, "IEEE 802.11", 11) == 0);

    m.start(family, NLM_F_ACK, CMD_NEW_KEY);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_KEY_DATA, key, 5);
    m.put(A_KEY_IDX, &idx, 1);
    m.put32(A_KEY_CIPHER, WEP40);
    CHECK_REQUEST(m, 0);
    // A WEP-40 key of 6 bytes.
    m.start(family, NLM_F_ACK, CMD_NEW_KEY);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_KEY_DATA, "\1\2\3\4\5\6", 6);
    m.put(A_KEY_IDX, &idx, 1);
    m.put32(A_KEY_CIPHER, WEP40);
    CHECK_REQUEST(m, -EINVAL);
    m.start(family, NLM_F_ACK, CMD_DEL_KEY);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_KEY_IDX, &idx, 1);
    CHECK_REQUEST(m, 0);
    CHECK_REQUEST(m, -ENOENT);

    m.start(family, NLM_F_DUMP, CMD_GET_STATION);
    m.put32(A_IFINDEX, wtest0);
    int seen = 0;
    CHECK(dump(m, [&](const u8* a, int n) {
              const u8* mac = attr(a, n, A_MAC);
              if (mac && mac[5] == 1)
                  seen++;
          }) == 1);
    CHECK(seen == 1);

    m.start(family, NLM_F_ACK, CMD_DISCONNECT);
    m.put32(A_IFINDEX, wtest0);
    u16 reason = 3;
    m.put(A_REASON_CODE, &reason, 2);
    CHECK_REQUEST(m, 0);
    sleep_ms(200);
    r = {};
    CHECK(wx(0x8B15, r) == 0 && r.addr.data[5] == 0);
    return 0;
}

// The same interface through the wireless extensions: the core's scan
// and connection handlers, the events nl80211 sends for them, and keys.
int test_wireless_extensions_and_events()
{
    CHECK(mlme_group && scan_group);
    int scans = listener(scan_group), mlme = listener(mlme_group);
    CHECK(scans >= 0 && mlme >= 0);
    iwreq r = {};
    CHECK(wx(0x8B18, r) == 0);
    CHECK(heard(scans, CMD_NEW_SCAN_RESULTS));
    static u8 buf[4096];
    r = {};
    r.data.pointer = buf;
    r.data.length = sizeof(buf);
    CHECK(wx(0x8B19, r) == 0);
    CHECK(r.data.length > 40 && contains(buf, r.data.length, "home") && contains(buf, r.data.length, "cafe"));
    // Too small a buffer for both.
    r = {};
    r.data.pointer = buf;
    r.data.length = 24;
    CHECK(wx(0x8B19, r) == -E2BIG);

    r = {};
    r.data.pointer = (void*)"home";
    r.data.length = 4;
    r.data.flags = 1;
    CHECK(wx(0x8B1A, r) == 0);
    CHECK(heard(mlme, CMD_CONNECT));
    r = {};
    CHECK(wx(0x8B15, r) == 0 && r.addr.data[5] == 6);
    static const u8 key[5] = {9, 8, 7, 6, 5};
    r = {};
    r.data.pointer = (void*)key;
    r.data.length = 5;
    r.data.flags = 2;
    CHECK(wx(0x8B2A, r) == 0);
    // A key of 14 bytes fits no cipher.
    static const u8 odd[14] = {};
    r = {};
    r.data.pointer = (void*)odd;
    r.data.length = 14;
    r.data.flags = 2;
    CHECK(wx(0x8B2A, r) == -EINVAL);
    // Any ESSID: the interface leaves "home".
    r = {};
    r.data.pointer = (void*)"";
    r.data.length = 0;
    r.data.flags = 0;
    CHECK(wx(0x8B1A, r) == 0);
    CHECK(heard(mlme, CMD_DISCONNECT));
    close(scans);
    close(mlme);
    return 0;
}

// The interface as an access point with a station of its own, in an
// ad-hoc cell and in a mesh, and back.
int set_iftype(u32 type)
{
    msg m;
    m.start(family, NLM_F_ACK, CMD_SET_INTERFACE);
    m.put32(A_IFINDEX, wtest0);
    m.put32(A_IFTYPE, type);
    return request(m);
}

// Starts the access point "board" on channel 6 (wtest0 an access point).
int start_ap()
{
    // A beacon's header: frame control, duration, addresses, sequence,
    // then timestamp, interval and capabilities.
    static const u8 head[36] = {0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x77, 0, 0, 0, 1,
                                0x02, 0x77, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 1, 0};
    msg m;
    m.start(family, NLM_F_ACK, CMD_START_AP);
    m.put32(A_IFINDEX, wtest0);
    m.put32(A_BEACON_INTERVAL, 100);
    m.put32(A_DTIM_PERIOD, 1);
    m.put(A_BEACON_HEAD, head, sizeof(head));
    m.put(A_SSID, "board", 5);
    m.put32(A_WIPHY_FREQ, 2437);
    return request(m);
}

// Adds a station to the access point.
int add_station(const u8* mac)
{
    static const u8 rates[4] = {2, 4, 11, 22};
    u16 listen = 10, aid = 1;
    msg m;
    m.start(family, NLM_F_ACK, CMD_NEW_STATION);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_MAC, mac, 6);
    m.put(A_STA_LISTEN_INTERVAL, &listen, 2);
    m.put(A_STA_SUPPORTED_RATES, rates, 4);
    m.put(A_STA_AID, &aid, 2);
    return request(m);
}

int test_access_point_ad_hoc_and_mesh()
{
    constexpr u32 ADHOC = 1, STATION = 2, AP = 3, MESH = 7;
    msg m;
    CHECK(set_iftype(AP) == 0);
    CHECK(start_ap() == 0);
    CHECK(start_ap() == -EALREADY);
    static const u8 sta[6] = {0x02, 0xaa, 0, 0, 0, 1};
    CHECK(add_station(sta) == 0);
    m.start(family, 0, CMD_GET_STATION);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_MAC, sta, 6);
    CHECK(send(m) == (int)m.len);
    int n = recv(reply, sizeof(reply));
    const u8* mac = n > 20 ? attr(reply + 20, n - 20, A_MAC) : nullptr;
    CHECK(mac && !memcmp(mac, sta, 6));
    m.start(family, NLM_F_ACK, CMD_DEL_STATION);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_MAC, sta, 6);
    CHECK_REQUEST(m, 0);
    CHECK_REQUEST(m, -ENOENT);
    m.start(family, NLM_F_ACK, CMD_STOP_AP);
    m.put32(A_IFINDEX, wtest0);
    CHECK_REQUEST(m, 0);

    int mlme = listener(mlme_group);
    CHECK(set_iftype(ADHOC) == 0);
    m.start(family, NLM_F_ACK, CMD_JOIN_IBSS);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_SSID, "cell", 4);
    m.put32(A_WIPHY_FREQ, 2412);
    CHECK_REQUEST(m, 0);
    CHECK(heard(mlme, CMD_JOIN_IBSS));
    close(mlme);
    m.start(family, NLM_F_ACK, CMD_LEAVE_IBSS);
    m.put32(A_IFINDEX, wtest0);
    CHECK_REQUEST(m, 0);

    CHECK(set_iftype(MESH) == 0);
    m.start(family, NLM_F_ACK, CMD_JOIN_MESH);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_MESH_ID, "mesh", 4);
    CHECK_REQUEST(m, 0);
    m.start(family, NLM_F_ACK, CMD_LEAVE_MESH);
    m.put32(A_IFINDEX, wtest0);
    CHECK_REQUEST(m, 0);
    CHECK(set_iftype(STATION) == 0);
    return 0;
}

// The second radio leaves authentication and association to the core:
// a connection goes through the connection manager's scan,
// authentication and association, each answered by a frame after one cut
// short; the same exchange then driven by the commands themselves.
int wtest1;

int wx1(unsigned cmd, iwreq& r)
{
    int fd = sys(NR_SOCKET, AF_INET, SOCK_DGRAM, 0);
    copy_name(r.name, "wtest1");
    int err = sys(NR_IOCTL, fd, cmd, (long)&r);
    close(fd);
    return err;
}

int test_station_mlme_and_connection_manager()
{
    CHECK(wtest1 > 0);
    int mlme = listener(mlme_group);
    CHECK(mlme >= 0);
    msg m;
    m.start(family, NLM_F_ACK, CMD_CONNECT);
    m.put32(A_IFINDEX, wtest1);
    m.put(A_SSID, "cafe", 4);
    CHECK_REQUEST(m, 0);
    CHECK(heard(mlme, CMD_AUTHENTICATE));
    CHECK(heard(mlme, CMD_ASSOCIATE));
    CHECK(heard(mlme, CMD_CONNECT));
    iwreq r = {};
    CHECK(wx1(0x8B15, r) == 0 && r.addr.data[0] == 0x02 && r.addr.data[5] == 1);
    m.start(family, NLM_F_ACK, CMD_DISCONNECT);
    m.put32(A_IFINDEX, wtest1);
    u16 reason = 3;
    m.put(A_REASON_CODE, &reason, 2);
    CHECK_REQUEST(m, 0);
    CHECK(heard(mlme, CMD_DEAUTHENTICATE));

    static const u8 cafe[6] = {0x02, 0x50, 0, 0, 0, 0x01};
    u32 open_system = 0;
    m.start(family, NLM_F_ACK, CMD_AUTHENTICATE);
    m.put32(A_IFINDEX, wtest1);
    m.put(A_MAC, cafe, 6);
    m.put(A_SSID, "cafe", 4);
    m.put32(A_WIPHY_FREQ, 2412);
    m.put32(A_AUTH_TYPE, open_system);
    CHECK_REQUEST(m, 0);
    CHECK(heard(mlme, CMD_AUTHENTICATE));
    m.start(family, NLM_F_ACK, CMD_ASSOCIATE);
    m.put32(A_IFINDEX, wtest1);
    m.put(A_MAC, cafe, 6);
    m.put(A_SSID, "cafe", 4);
    m.put32(A_WIPHY_FREQ, 2412);
    CHECK_REQUEST(m, 0);
    CHECK(heard(mlme, CMD_ASSOCIATE));
    sleep_ms(100);
    r = {};
    CHECK(wx1(0x8B15, r) == 0 && r.addr.data[5] == 1);
    m.start(family, NLM_F_ACK, CMD_DEAUTHENTICATE);
    m.put32(A_IFINDEX, wtest1);
    m.put(A_MAC, cafe, 6);
    m.put(A_REASON_CODE, &reason, 2);
    CHECK_REQUEST(m, 0);
    CHECK(heard(mlme, CMD_DEAUTHENTICATE));
    // An access point nobody has seen.
    static const u8 stranger[6] = {0x02, 0x99, 0, 0, 0, 9};
    m.start(family, NLM_F_ACK, CMD_AUTHENTICATE);
    m.put32(A_IFINDEX, wtest1);
    m.put(A_MAC, stranger, 6);
    m.put(A_SSID, "nowhere", 7);
    m.put32(A_WIPHY_FREQ, 2412);
    m.put32(A_AUTH_TYPE, open_system);
    CHECK_REQUEST(m, -ENOENT);
    close(mlme);
    return 0;
}

// The uevent socket, open from the start: a disconnect asks the agent for
// the world domain before any case listens.
int uevents;

// Plays the agent: every "COUNTRY=XY" uevent is answered with a domain of
// one 2.4 GHz rule for XY; returns whether XY = `want` was asked for.
bool agent_until(const char* want)
{
    static char buf[2048];
    for (int i = 0; i < 20; i++) {
        int n = sys(NR_RECVFROM, uevents, (long)buf, sizeof(buf) - 1, 0, 0, 0);
        if (n <= 0)
            return false;
        buf[n] = 0;
        for (int at = 0; at < n; at += strlen(buf + at) + 1) {
            if (memcmp(buf + at, "COUNTRY=", 8) != 0 || strlen(buf + at) != 10)
                continue;
            const char* code = buf + at + 8;
            msg m;
            m.start(family, NLM_F_ACK, CMD_SET_REG);
            char alpha2[3] = {code[0], code[1], 0};
            m.put(A_REG_ALPHA2, alpha2, 3);
            // REG_RULES { rule { flags, start, end, bandwidth, gain, eirp } }
            u32 rule[6] = {0, 2402000, code[0] == '0' ? 2472000u : 2483500u, 40000, 0, 2000};
            u8 nest[4 + 4 + 6 * 8];
            u16 l = sizeof(nest), t = 0x8000 | A_REG_RULES, rl = 4 + 6 * 8, rt = 0x8000 | 1;
            memcpy(nest, &l, 2);
            memcpy(nest + 2, &t, 2);
            memcpy(nest + 4, &rl, 2);
            memcpy(nest + 6, &rt, 2);
            for (int k = 0; k < 6; k++) {
                u16 al = 8, at_ = (u16)(k + 1);
                memcpy(nest + 8 + 8 * k, &al, 2);
                memcpy(nest + 10 + 8 * k, &at_, 2);
                memcpy(nest + 12 + 8 * k, &rule[k], 4);
            }
            memcpy(m.b + m.len, nest, sizeof(nest));
            m.len += sizeof(nest);
            memcpy(m.b, &m.len, 4);
            // An answer for a request already superseded is refused; a
            // real agent would not notice either.
            request(m);
            if (!strcmp(alpha2, want))
                return true;
        }
    }
    return false;
}

int test_regulatory_hint_reaches_the_agent()
{
    msg m;
    m.start(family, NLM_F_ACK, CMD_REQ_SET_REG);
    m.put(A_REG_ALPHA2, "DE", 3);
    CHECK_REQUEST(m, 0);
    CHECK(agent_until("DE"));
    sleep_ms(100);
    m.start(family, 0, CMD_GET_REG);
    CHECK(send(m) == (int)m.len);
    int n = recv(reply, sizeof(reply));
    const u8* code = n > 20 ? attr(reply + 20, n - 20, A_REG_ALPHA2) : nullptr;
    CHECK(code && code[0] == 'D' && code[1] == 'E');
    // The domain's one rule ends at 2483.5 MHz: channel 14 (2484) is off,
    // channels 1 and 13 on, on every wiphy (13 was off under the world
    // domain the agent gave before).
    int on1 = 0, on13 = 0, off14 = 0, radios = 0;
    m.start(family, NLM_F_DUMP, CMD_GET_WIPHY);
    CHECK(dump(m, [&](const u8* a, int len) {
              u16 bl;
              const u8* bands = attr(a, len, A_WIPHY_BANDS, &bl);
              if (!bands)
                  return;
              radios++;
              for (int at = 0; at + 4 <= bl;) {
                  u16 l;
                  memcpy(&l, bands + at, 2);
                  if (l < 4 || at + l > bl)
                      break;
                  u16 fl;
                  const u8* freqs = attr(bands + at + 4, l - 4, 1, &fl);
                  for (int f = 0; freqs && f + 4 <= fl;) {
                      u16 ol;
                      memcpy(&ol, freqs + f, 2);
                      if (ol < 4 || f + ol > fl)
                          break;
                      const u8* mhz = attr(freqs + f + 4, ol - 4, 1);
                      bool disabled = attr(freqs + f + 4, ol - 4, 2) != nullptr;
                      u32 v = 0;
                      if (mhz)
                          memcpy(&v, mhz, 4);
                      if (v == 2412 && !disabled)
                          on1++;
                      if (v == 2472 && !disabled)
                          on13++;
                      if (v == 2484 && disabled)
                          off14++;
                      f += (ol + 3) & ~3;
                  }
                  at += (l + 3) & ~3;
              }
          }) >= 1);
    CHECK(radios >= 2 && on1 == radios && on13 == radios && off14 == radios);
    // One letter is no country.
    m.start(family, NLM_F_ACK, CMD_REQ_SET_REG);
    m.put(A_REG_ALPHA2, "D", 1);
    CHECK_REQUEST(m, -EINVAL);
    return 0;
}

int test_attributes_of_the_wrong_size()
{
    msg m;
    // An interface index of two bytes.
    m.start(family, NLM_F_ACK, CMD_GET_INTERFACE);
    u16 half = (u16)wtest0;
    m.put(A_IFINDEX, &half, 2);
    CHECK_REQUEST(m, -ERANGE);
    // A key longer than any cipher's.
    static u8 big[40];
    m.start(family, NLM_F_ACK, CMD_NEW_KEY);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_KEY_DATA, big, sizeof(big));
    CHECK_REQUEST(m, -ERANGE);
    // An SSID of 33 bytes.
    m.start(family, NLM_F_ACK, CMD_CONNECT);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_SSID, "abcdefghijklmnopqrstuvwxyz0123456", 33);
    CHECK_REQUEST(m, -ERANGE);
    // A command the family does not have.
    m.start(family, NLM_F_ACK, 250);
    CHECK_REQUEST(m, -EOPNOTSUPP);
    // An attribute whose length runs past the message.
    m.start(family, NLM_F_ACK, CMD_GET_INTERFACE);
    m.put32(A_IFINDEX, wtest0);
    u16 lie = 200;
    memcpy(m.b + 20, &lie, 2);
    CHECK_REQUEST(m, -EINVAL);
    return 0;
}

// Mesh paths of a mesh point: added, changed, asked for, listed and
// deleted one by one or all at once; other interface types have none.
int test_mesh_paths()
{
    constexpr u32 STATION = 2, MESH = 7;
    static const u8 a[6] = {0x02, 0xbb, 0, 0, 0, 1}, b[6] = {0x02, 0xbb, 0, 0, 0, 2};
    static const u8 hop1[6] = {0x02, 0xcc, 0, 0, 0, 1}, hop2[6] = {0x02, 0xcc, 0, 0, 0, 2};
    msg m;
    auto path = [&](u8 cmd, const u8* dst, const u8* hop) {
        m.start(family, NLM_F_ACK, cmd);
        m.put32(A_IFINDEX, wtest0);
        if (dst)
            m.put(A_MAC, dst, 6);
        if (hop)
            m.put(A_MPATH_NEXT_HOP, hop, 6);
        return request(m);
    };
    auto count_paths = [&](const u8* dst, const u8* hop) {
        m.start(family, NLM_F_DUMP, CMD_GET_MPATH);
        m.put32(A_IFINDEX, wtest0);
        int found = 0;
        int n = dump(m, [&](const u8* at, int len) {
            const u8* d = attr(at, len, A_MAC);
            const u8* h = attr(at, len, A_MPATH_NEXT_HOP);
            if (d && h && !memcmp(d, dst, 6) && !memcmp(h, hop, 6))
                found++;
        });
        return n < 0 ? n : found == 1 ? n : -2000;
    };
    CHECK(path(CMD_NEW_MPATH, a, hop1) == -EOPNOTSUPP);
    CHECK(set_iftype(MESH) == 0);
    CHECK(path(CMD_NEW_MPATH, a, hop1) == 0);
    CHECK(path(CMD_NEW_MPATH, a, hop1) == -EEXIST);
    CHECK(path(CMD_NEW_MPATH, b, nullptr) == -EINVAL);
    CHECK(path(CMD_SET_MPATH, nullptr, hop1) == -EINVAL);
    CHECK(path(CMD_NEW_MPATH, b, hop1) == 0);
    CHECK(path(CMD_SET_MPATH, a, hop2) == 0);

    // The description: destination, next hop, and in the nest only what
    // the driver filled (sequence number, metric, flags).
    CHECK(path(CMD_GET_MPATH, a, nullptr) == 0);
    u16 il;
    const u8* d = attr(answer, answer_len, A_MAC);
    const u8* h = attr(answer, answer_len, A_MPATH_NEXT_HOP);
    const u8* info = attr(answer, answer_len, A_MPATH_INFO, &il);
    CHECK(d && !memcmp(d, a, 6) && h && !memcmp(h, hop2, 6) && info);
    const u8* sn = attr(info, il, 2);
    const u8* metric = attr(info, il, 3);
    const u8* flags = attr(info, il, 5);
    CHECK(sn && u32_at(sn) == 100 && metric && u32_at(metric) == 4001 && flags && flags[0] == 1);
    CHECK(!attr(info, il, 1) && !attr(info, il, 4) && !attr(info, il, 6));
    CHECK(count_paths(a, hop2) == 2 && count_paths(b, hop1) == 2);

    CHECK(path(CMD_DEL_MPATH, a, nullptr) == 0);
    CHECK(path(CMD_DEL_MPATH, a, nullptr) == -ENOENT);
    CHECK(path(CMD_GET_MPATH, a, nullptr) == -ENOENT);
    CHECK(count_paths(b, hop1) == 1);
    // Without a destination every path goes.
    CHECK(path(CMD_DEL_MPATH, nullptr, nullptr) == 0);
    m.start(family, NLM_F_DUMP, CMD_GET_MPATH);
    m.put32(A_IFINDEX, wtest0);
    CHECK(dump(m, [](const u8*, int) {}) == 0);
    CHECK(set_iftype(STATION) == 0);
    CHECK(path(CMD_GET_MPATH, b, nullptr) == -EOPNOTSUPP);
    return 0;
}

// Action frames: registrations by match, the frame sent with its cookie
// and status, the peer's answer reaching the socket whose match it fits,
// the frames refused before the driver, and registrations gone with
// their socket.
int test_management_frames()
{
    static const u8 me[6] = {0x02, 0x77, 0, 0, 0, 1}, peer[6] = {0x02, 0xaa, 0, 0, 0, 7};
    // A public action frame (category 4, action 9) to the peer.
    u8 f[28] = {0xd0, 0, 0, 0};
    memcpy(f + 4, peer, 6);
    memcpy(f + 10, me, 6);
    memcpy(f + 16, peer, 6);
    f[24] = 4;
    f[25] = 9;
    f[26] = 1;
    f[27] = 0x5a;
    int a = nl_socket(NETLINK_GENERIC), b = nl_socket(NETLINK_GENERIC), events = listener(mlme_group);
    CHECK(a >= 0 && b >= 0 && events >= 0);
    msg m;
    auto reg = [&](int fd, const void* match, u16 n) {
        m.start(family, NLM_F_ACK, CMD_REGISTER_FRAME);
        m.put32(A_IFINDEX, wtest0);
        m.put(A_FRAME_MATCH, match, n);
        return request_on(fd, m);
    };
    auto tx = [&](const u8* frame, u16 n, bool no_ack) {
        m.start(family, NLM_F_ACK, CMD_FRAME);
        m.put32(A_IFINDEX, wtest0);
        m.put32(A_WIPHY_FREQ, 2437);
        m.put(A_FRAME, frame, n);
        if (no_ack)
            m.put(A_DONT_WAIT_FOR_ACK, "", 0);
        return request(m);
    };
    // The action a frame heard on `fd` carries.
    auto heard_action = [&](int fd) {
        int action = -1;
        heard_where(fd, CMD_FRAME, [&](const u8* at, int n) {
            u16 l;
            const u8* fr = attr(at, n, A_FRAME, &l);
            if (fr && l == sizeof(f) && !memcmp(fr + 4, me, 6) && !memcmp(fr + 10, peer, 6))
                action = fr[25];
            return true;
        });
        return action;
    };
    CHECK(reg(a, "\x04\x09", 2) == 0);
    // Matches that are a prefix of one taken, or empty, overlap it.
    CHECK(reg(b, "\x04", 1) == -EALREADY);
    CHECK(reg(b, "", 0) == -EALREADY);
    CHECK(reg(a, "\x04\x09\x01", 3) == -EALREADY);
    CHECK(reg(b, "\x04\x0a", 2) == 0);

    CHECK(tx(f, sizeof(f), false) == 0);
    unsigned long long cookie = cookie_of(answer, answer_len);
    CHECK(cookie != 0);
    CHECK(heard_where(events, CMD_FRAME_TX_STATUS, [&](const u8* at, int n) {
        u16 l;
        const u8* fr = attr(at, n, A_FRAME, &l);
        return cookie_of(at, n) == cookie && attr(at, n, A_ACK) && fr && l == sizeof(f);
    }));
    CHECK(heard_action(a) == 9);
    // Without waiting for the acknowledgement there is no cookie.
    f[25] = 0x0a;
    CHECK(tx(f, sizeof(f), true) == 0 && answer_len == 0);
    CHECK(heard_action(b) == 0x0a);

    // Refused: a frame of 24 bytes, another sender, a non-public action
    // while not connected, a wait under 10 ms.
    u8 g[28];
    CHECK(tx(f, 24, false) == -EINVAL);
    memcpy(g, f, sizeof(g));
    g[15] = 9;
    CHECK(tx(g, sizeof(g), false) == -EINVAL);
    memcpy(g, f, sizeof(g));
    g[24] = 3;
    CHECK(tx(g, sizeof(g), false) == -ENOTCONN);
    m.start(family, NLM_F_ACK, CMD_FRAME);
    m.put32(A_IFINDEX, wtest0);
    m.put32(A_WIPHY_FREQ, 2437);
    m.put(A_FRAME, f, sizeof(f));
    m.put(A_OFFCHANNEL_TX_OK, "", 0);
    m.put32(A_DURATION, 9);
    CHECK_REQUEST(m, -EINVAL);
    // A socket's registrations end with it.
    close(a);
    int c = nl_socket(NETLINK_GENERIC);
    CHECK(reg(c, "\x04\x09", 2) == 0);
    close(b);
    close(c);
    close(events);
    return 0;
}

// A stay on channel 11: its cookie, the start and end events, the end
// also by cancelling with the cookie; durations out of range refused.
int test_remain_on_channel()
{
    int events = listener(mlme_group);
    CHECK(events >= 0);
    msg m;
    auto roc = [&](u32 ms) {
        m.start(family, NLM_F_ACK, CMD_REMAIN_ON_CHANNEL);
        m.put32(A_IFINDEX, wtest0);
        m.put32(A_WIPHY_FREQ, 2462);
        m.put32(A_DURATION, ms);
        return request(m);
    };
    auto on = [&](u8 cmd, unsigned long long cookie, u32 ms) {
        return heard_where(events, cmd, [&](const u8* a, int n) {
            const u8* f = attr(a, n, A_WIPHY_FREQ);
            const u8* d = attr(a, n, A_DURATION);
            return cookie_of(a, n) == cookie && f && u32_at(f) == 2462 &&
                   (cmd == CMD_REMAIN_ON_CHANNEL ? d && u32_at(d) == ms : !d);
        });
    };
    auto cancel = [&](const unsigned long long* cookie) {
        m.start(family, NLM_F_ACK, CMD_CANCEL_REMAIN_ON_CHANNEL);
        m.put32(A_IFINDEX, wtest0);
        if (cookie)
            m.put(A_COOKIE, cookie, 8);
        return request(m);
    };
    CHECK(roc(9) == -EINVAL);
    CHECK(roc(5001) == -EINVAL);
    CHECK(roc(50) == 0);
    unsigned long long first = cookie_of(answer, answer_len);
    CHECK(first != 0);
    CHECK(on(CMD_REMAIN_ON_CHANNEL, first, 50));
    CHECK(on(CMD_CANCEL_REMAIN_ON_CHANNEL, first, 0));
    CHECK(roc(3000) == 0);
    unsigned long long second = cookie_of(answer, answer_len);
    CHECK(second != 0 && second != first);
    CHECK(on(CMD_REMAIN_ON_CHANNEL, second, 3000));
    CHECK(cancel(&first) == -ENOENT);
    CHECK(cancel(nullptr) == -EINVAL);
    CHECK(cancel(&second) == 0);
    CHECK(on(CMD_CANCEL_REMAIN_ON_CHANNEL, second, 0));
    close(events);
    return 0;
}

// Connection-quality monitoring while joined to "cafe" (-70 dBm): a
// threshold above the signal reports it low, one below reports it high;
// the transmit-error report names the access point; thresholds and
// intervals out of range are refused.
int test_connection_quality_monitor()
{
    constexpr u16 THOLD = 1, HYST = 2, THRESHOLD_EVENT = 3, TXE_RATE = 5, TXE_PKTS = 6, TXE_INTVL = 7;
    int events = listener(mlme_group);
    CHECK(events >= 0);
    msg m;
    auto cqm = [&](const u16* keys, const u32* values, int n) {
        m.start(family, NLM_F_ACK, CMD_SET_CQM);
        m.put32(A_IFINDEX, wtest0);
        m.nest32(A_CQM, keys, values, n);
        return request(m);
    };
    auto rssi_event = [&](u32 want) {
        return heard_where(events, CMD_NOTIFY_CQM, [&](const u8* a, int n) {
            u16 l;
            const u8* nest = attr(a, n, A_CQM, &l);
            const u8* e = nest ? attr(nest, l, THRESHOLD_EVENT) : nullptr;
            return e && u32_at(e) == want;
        });
    };
    static const u16 rssi[2] = {THOLD, HYST}, txe[3] = {TXE_RATE, TXE_PKTS, TXE_INTVL};
    m.start(family, NLM_F_ACK, CMD_CONNECT);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_SSID, "cafe", 4);
    CHECK_REQUEST(m, 0);
    CHECK(heard(events, CMD_CONNECT));

    const u32 above[2] = {(u32)-60, 2}, below[2] = {(u32)-80, 2}, positive[2] = {5, 2};
    CHECK(cqm(rssi, above, 2) == 0);
    CHECK(rssi_event(0));
    CHECK(cqm(rssi, below, 2) == 0);
    CHECK(rssi_event(1));
    CHECK(cqm(rssi, positive, 2) == -EINVAL);
    CHECK(cqm(rssi, above, 1) == -EINVAL);  // no hysteresis

    const u32 ok[3] = {50, 10, 60}, long_interval[3] = {50, 10, 1801}, high_rate[3] = {101, 10, 60};
    CHECK(cqm(txe, long_interval, 3) == -EINVAL);
    CHECK(cqm(txe, high_rate, 3) == -EINVAL);
    CHECK(cqm(txe, ok, 3) == 0);
    CHECK(heard_where(events, CMD_NOTIFY_CQM, [&](const u8* a, int n) {
        u16 l;
        const u8* mac = attr(a, n, A_MAC);
        const u8* nest = attr(a, n, A_CQM, &l);
        const u8* pkts = nest ? attr(nest, l, TXE_PKTS) : nullptr;
        const u8* rate = nest ? attr(nest, l, TXE_RATE) : nullptr;
        const u8* intvl = nest ? attr(nest, l, TXE_INTVL) : nullptr;
        return mac && mac[5] == 1 && pkts && u32_at(pkts) == 10 && rate && u32_at(rate) == 50 && intvl &&
               u32_at(intvl) == 60;
    }));

    m.start(family, NLM_F_ACK, CMD_DISCONNECT);
    m.put32(A_IFINDEX, wtest0);
    CHECK_REQUEST(m, 0);
    CHECK(heard(events, CMD_DISCONNECT));
    close(events);
    return 0;
}

// Shared-key and SAE authentication on the radio that leaves it to the
// core: the key and the SAE data reach the driver, whose access point
// answers in the frame the event carries (algorithm, transaction,
// status); requests without what their type needs are refused; the
// connection manager falls back from open system to shared key with the
// connection's WEP key, or to network EAP without one.
int test_shared_key_and_sae_authentication()
{
    static const u8 cafe[6] = {0x02, 0x50, 0, 0, 0, 0x01};
    static const u8 key[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, wrong[5] = {5, 4, 3, 2, 1};
    static const u8 commit[4] = {1, 0, 0, 0};
    constexpr u32 OPEN = 0, SHARED = 1, SAE = 4, WEP40 = 0x000fac01, WEP104 = 0x000fac05;
    int events = listener(mlme_group);
    CHECK(events >= 0);
    msg m;
    auto auth = [&](u32 type, const u8* k, u16 klen, int idx, const u8* sae, u16 slen) {
        m.start(family, NLM_F_ACK, CMD_AUTHENTICATE);
        m.put32(A_IFINDEX, wtest1);
        m.put(A_MAC, cafe, 6);
        m.put(A_SSID, "cafe", 4);
        m.put32(A_WIPHY_FREQ, 2412);
        m.put32(A_AUTH_TYPE, type);
        if (k) {
            m.put(A_KEY_DATA, k, klen);
            m.put32(A_KEY_CIPHER, klen == 13 ? WEP104 : WEP40);
        }
        if (idx >= 0) {
            u8 i = (u8)idx;
            m.put(A_KEY_IDX, &i, 1);
        }
        if (sae)
            m.put(A_SAE_DATA, sae, slen);
        return request(m);
    };
    auto answered = [&](u16 alg, u16 transaction, u16 status) {
        return heard_where(events, CMD_AUTHENTICATE, [&](const u8* a, int n) {
            u16 l;
            const u8* f = attr(a, n, A_FRAME, &l);
            if (!f || l < 30)
                return false;
            u16 v[3];
            memcpy(v, f + 24, 6);
            return v[0] == alg && v[1] == transaction && v[2] == status;
        });
    };
    CHECK(auth(SHARED, nullptr, 0, -1, nullptr, 0) == -EINVAL);
    CHECK(auth(SHARED, key, 5, 5, nullptr, 0) == -EINVAL);
    CHECK(auth(SHARED, key, 6, 0, nullptr, 0) == -EINVAL);
    CHECK(auth(SHARED, key, 5, 0, nullptr, 0) == 0);
    CHECK(answered(1, 4, 0));
    CHECK(auth(SHARED, wrong, 5, 0, nullptr, 0) == 0);
    CHECK(answered(1, 4, 15));
    CHECK(auth(SHARED, key, 13, 1, nullptr, 0) == 0);
    CHECK(answered(1, 4, 15));

    CHECK(auth(SAE, nullptr, 0, -1, commit, 4) == 0);
    CHECK(answered(3, 1, 0));
    CHECK(auth(SAE, nullptr, 0, -1, commit, 3) == -EINVAL);
    CHECK(auth(SAE, nullptr, 0, -1, nullptr, 0) == -EINVAL);
    CHECK(auth(OPEN, nullptr, 0, -1, commit, 4) == -EINVAL);
    // "home" refuses open system: an automatic connection with a WEP key
    // goes on with shared key; without a key it tries network EAP, which
    // is refused as well, and the connection fails with that status.
    static const u8 home[6] = {0x02, 0x50, 0, 0, 0, 0x06};
    auto connect_home = [&](bool with_key) {
        m.start(family, NLM_F_ACK, CMD_CONNECT);
        m.put32(A_IFINDEX, wtest1);
        m.put(A_SSID, "home", 4);
        m.put(A_PRIVACY, "", 0);
        if (with_key) {
            // KEYS { key { data, index 0, cipher, default } }
            u8 nest[4 + 4 + 12 + 8 + 8 + 4];
            u16 l = sizeof(nest), t = 0x8000 | A_KEYS, kl = sizeof(nest) - 4, kt = 0x8000 | 1;
            u16 dl = 9, dt = 1, il = 5, it = 2, cl = 8, ct = 3, fl = 4, ft = 5;
            memset(nest, 0, sizeof(nest));
            memcpy(nest, &l, 2);
            memcpy(nest + 2, &t, 2);
            memcpy(nest + 4, &kl, 2);
            memcpy(nest + 6, &kt, 2);
            memcpy(nest + 8, &dl, 2);
            memcpy(nest + 10, &dt, 2);
            memcpy(nest + 12, key, 5);
            memcpy(nest + 20, &il, 2);
            memcpy(nest + 22, &it, 2);
            memcpy(nest + 28, &cl, 2);
            memcpy(nest + 30, &ct, 2);
            memcpy(nest + 32, &WEP40, 4);
            memcpy(nest + 36, &fl, 2);
            memcpy(nest + 38, &ft, 2);
            memcpy(m.b + m.len, nest, sizeof(nest));
            m.len += sizeof(nest);
            memcpy(m.b, &m.len, 4);
        }
        return request(m);
    };
    auto connect_status = [&](u16 want) {
        return heard_where(events, CMD_CONNECT, [&](const u8* a, int n) {
            const u8* st = attr(a, n, A_STATUS_CODE);
            const u8* mac = attr(a, n, A_MAC);
            u16 v = 0;
            if (st)
                memcpy(&v, st, 2);
            return st && v == want && mac && !memcmp(mac, home, 6);
        });
    };
    CHECK(connect_home(true) == 0);
    CHECK(answered(0, 2, 13));
    CHECK(answered(1, 4, 0));
    CHECK(heard(events, CMD_ASSOCIATE));
    CHECK(connect_status(0));
    iwreq r = {};
    CHECK(wx1(0x8B15, r) == 0 && r.addr.data[5] == 6);
    m.start(family, NLM_F_ACK, CMD_DISCONNECT);
    m.put32(A_IFINDEX, wtest1);
    CHECK_REQUEST(m, 0);
    CHECK(heard(events, CMD_DEAUTHENTICATE));
    CHECK(connect_home(false) == 0);
    CHECK(answered(0, 2, 13));
    CHECK(answered(0x80, 2, 13));
    CHECK(connect_status(13));
    r = {};
    CHECK(wx1(0x8B15, r) == 0 && r.addr.data[5] == 0);

    // The other radio does not do SAE.
    m.start(family, NLM_F_ACK, CMD_CONNECT);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_SSID, "cafe", 4);
    m.put32(A_AUTH_TYPE, SAE);
    CHECK_REQUEST(m, -EINVAL);
    close(events);
    return 0;
}

// Scheduled scans on the first radio: the start, results and stop events
// on "scan", the radio giving the scan up by itself after three rounds,
// one scheduled scan at a time, the threshold of the last match set, and
// requests without an interval, with too many SSIDs or match sets, or on
// the radio that has no scheduled scans.
int test_scheduled_scans()
{
    int events = listener(scan_group);
    CHECK(events >= 0);
    msg m;
    // Each match set names an SSID; a negative threshold adds its RSSI entry.
    auto start = [&](int ifindex, u32 interval, int n_ssids, const int* thresholds, int n_sets) {
        m.start(family, NLM_F_ACK, CMD_START_SCHED_SCAN);
        m.put32(A_IFINDEX, ifindex);
        if (interval)
            m.put32(A_SCHED_SCAN_INTERVAL, interval);
        if (n_ssids) {
            u32 nest = m.begin(A_SCAN_SSIDS);
            for (int i = 0; i < n_ssids; i++)
                m.put(i, "home", 4);
            m.end(nest);
        }
        if (n_sets) {
            u32 nest = m.begin(A_SCHED_SCAN_MATCH);
            for (int i = 0; i < n_sets; i++) {
                u32 set = m.begin(i);
                m.put(1, "cafe", 4);
                if (thresholds[i] < 0)
                    m.put32(2, (u32)thresholds[i]);
                m.end(set);
            }
            m.end(nest);
        }
        return request(m);
    };
    auto stop = [&](int ifindex) {
        m.start(family, NLM_F_ACK, CMD_STOP_SCHED_SCAN);
        m.put32(A_IFINDEX, ifindex);
        return request(m);
    };
    auto about = [&](u8 cmd) {
        return heard_where(events, cmd, [&](const u8* a, int n) {
            const u8* i = attr(a, n, A_IFINDEX);
            return i && (int)u32_at(i) == wtest0 && attr(a, n, A_WIPHY);
        });
    };
    static const int none[3] = {0, 0, 0}, strong_last[2] = {0, -10}, strong_first[2] = {-10, 0};
    CHECK(start(wtest0, 0, 0, none, 0) == -EINVAL);
    CHECK(start(wtest0, 10, 3, none, 0) == -EINVAL);
    CHECK(start(wtest0, 10, 0, none, 3) == -EINVAL);
    CHECK(start(wtest1, 10, 0, none, 0) == -EOPNOTSUPP);
    CHECK(stop(wtest1) == -EOPNOTSUPP);
    CHECK(stop(wtest0) == -ENOENT);
    // The radio refuses a threshold above -20 dBm: only the last set's counts.
    CHECK(start(wtest0, 10, 0, strong_last, 2) == -ERANGE);
    CHECK(start(wtest0, 10, 2, strong_first, 2) == 0);
    CHECK(about(CMD_START_SCHED_SCAN));
    CHECK(about(CMD_SCHED_SCAN_RESULTS));
    CHECK(about(CMD_SCHED_SCAN_STOPPED));
    CHECK(stop(wtest0) == -ENOENT);

    CHECK(start(wtest0, 5000, 0, none, 0) == 0);
    CHECK(about(CMD_START_SCHED_SCAN));
    CHECK(start(wtest0, 10, 0, none, 0) == -EINPROGRESS);
    CHECK(stop(wtest0) == 0);
    CHECK(about(CMD_SCHED_SCAN_STOPPED));
    CHECK(stop(wtest0) == -ENOENT);
    close(events);
    return 0;
}

// The first radio as an access point with one station: probing the
// station brings its cookie and an acknowledged probe event; probing a
// peer it does not know brings an unexpected-frame report to the one
// socket registered for them, and the driver learns whether anybody took
// it (a second registration is refused, a closed socket's registration
// is gone).  Beacons of other networks go to every
// socket registered for them, once per socket.
int test_client_probes_and_registrations()
{
    constexpr u32 STATION = 2, AP = 3;
    static const u8 sta[6] = {0x02, 0xaa, 0, 0, 0, 2}, stranger[6] = {0x02, 0xbb, 0, 0, 0, 9};
    msg m;
    auto probe = [&](const u8* peer) {
        m.start(family, NLM_F_ACK, CMD_PROBE_CLIENT);
        m.put32(A_IFINDEX, wtest0);
        if (peer)
            m.put(A_MAC, peer, 6);
        return request(m);
    };
    auto register_unexpected = [&](int fd) {
        m.start(family, NLM_F_ACK, CMD_REGISTER_UNEXPECTED_FRAME);
        m.put32(A_IFINDEX, wtest0);
        return request_on(fd, m);
    };
    auto register_beacons = [&](int fd, int ifindex) {
        m.start(family, NLM_F_ACK, CMD_REGISTER_BEACONS);
        m.put32(A_IFINDEX, ifindex);
        return request_on(fd, m);
    };
    // Neither is for a station.
    CHECK(probe(sta) == -EOPNOTSUPP);
    CHECK(register_unexpected(sock) == -EINVAL);
    CHECK(register_beacons(sock, wtest1) == -EOPNOTSUPP);

    int beacons = nl_socket(NETLINK_GENERIC), gone = nl_socket(NETLINK_GENERIC);
    CHECK(beacons >= 0 && gone >= 0);
    CHECK(register_beacons(beacons, wtest0) == 0);
    CHECK(register_beacons(beacons, wtest0) == -EALREADY);
    CHECK(register_beacons(gone, wtest0) == 0);
    close(gone);

    CHECK(set_iftype(AP) == 0);
    CHECK(start_ap() == 0);
    int copies = 0;
    while (heard_where(beacons, CMD_FRAME, [&](const u8* a, int n) {
        u16 fl;
        const u8* f = attr(a, n, A_FRAME, &fl);
        const u8* freq = attr(a, n, A_WIPHY_FREQ);
        const u8* sig = attr(a, n, A_RX_SIGNAL_DBM);
        return f && fl == 42 && f[0] == 0x80 && contains(f, fl, "cafe") && freq && u32_at(freq) == 2412 && sig &&
               (int)u32_at(sig) == -70;
    }))
        copies++;
    CHECK(copies == 1);
    close(beacons);

    CHECK(add_station(sta) == 0);

    int events = listener(mlme_group);
    CHECK(events >= 0);
    CHECK(probe(nullptr) == -EINVAL);
    CHECK(probe(sta) == 0);
    unsigned long long cookie = cookie_of(answer, answer_len);
    CHECK(cookie != 0);
    CHECK(heard_where(events, CMD_PROBE_CLIENT, [&](const u8* a, int n) {
        const u8* mac = attr(a, n, A_MAC);
        return mac && !memcmp(mac, sta, 6) && cookie_of(a, n) == cookie && attr(a, n, A_ACK);
    }));
    close(events);

    int first = nl_socket(NETLINK_GENERIC), second = nl_socket(NETLINK_GENERIC);
    CHECK(first >= 0 && second >= 0);
    CHECK(probe(stranger) == -ENXIO);  // nobody registered: nobody took it
    CHECK(register_unexpected(first) == 0);
    CHECK(register_unexpected(second) == -EBUSY);
    CHECK(probe(stranger) == -ENOENT);
    CHECK(heard_where(first, CMD_UNEXPECTED_FRAME, [&](const u8* a, int n) {
        const u8* mac = attr(a, n, A_MAC);
        const u8* i = attr(a, n, A_IFINDEX);
        return mac && !memcmp(mac, stranger, 6) && i && (int)u32_at(i) == wtest0;
    }));
    close(first);
    CHECK(probe(stranger) == -ENXIO);
    CHECK(register_unexpected(second) == 0);
    close(second);

    m.start(family, NLM_F_ACK, CMD_DEL_STATION);
    m.put32(A_IFINDEX, wtest0);
    m.put(A_MAC, sta, 6);
    CHECK_REQUEST(m, 0);
    m.start(family, NLM_F_ACK, CMD_STOP_AP);
    m.put32(A_IFINDEX, wtest0);
    CHECK_REQUEST(m, 0);
    CHECK(set_iftype(STATION) == 0);
    return 0;
}

// TDLS on the first radio: a set-up request answered by the peer brings
// the request to set the link up on "mlme", which then enables and
// disables it; operations on a peer that never answered, requests without
// what they need and the radio without TDLS are refused.
int test_tdls()
{
    constexpr u8 SETUP_REQUEST = 0, SETUP = 1, ENABLE_LINK = 3, DISABLE_LINK = 4;
    static const u8 peer[6] = {0x02, 0xcc, 0, 0, 0, 3}, other[6] = {0x02, 0xcc, 0, 0, 0, 4};
    msg m;
    auto mgmt = [&](int ifindex, bool with_ies) {
        u16 status = 0;
        m.start(family, NLM_F_ACK, CMD_TDLS_MGMT);
        m.put32(A_IFINDEX, ifindex);
        m.put(A_MAC, peer, 6);
        m.put(A_TDLS_ACTION, &SETUP_REQUEST, 1);
        u8 token = 7;
        m.put(A_TDLS_DIALOG_TOKEN, &token, 1);
        m.put(A_STATUS_CODE, &status, 2);
        if (with_ies)
            m.put(A_IE, "\xdd\x03\x00\x50\xf2", 5);
        return request(m);
    };
    auto oper = [&](int ifindex, const u8* who, u8 op) {
        m.start(family, NLM_F_ACK, CMD_TDLS_OPER);
        m.put32(A_IFINDEX, ifindex);
        if (who)
            m.put(A_MAC, who, 6);
        m.put(A_TDLS_OPERATION, &op, 1);
        return request(m);
    };
    CHECK(mgmt(wtest1, true) == -EOPNOTSUPP);
    CHECK(oper(wtest1, peer, ENABLE_LINK) == -EOPNOTSUPP);
    CHECK(mgmt(wtest0, false) == -EINVAL);
    CHECK(oper(wtest0, nullptr, ENABLE_LINK) == -EINVAL);
    CHECK(oper(wtest0, peer, ENABLE_LINK) == -ENOENT);

    int events = listener(mlme_group);
    CHECK(events >= 0);
    CHECK(mgmt(wtest0, true) == 0);
    CHECK(heard_where(events, CMD_TDLS_OPER, [&](const u8* a, int n) {
        const u8* op = attr(a, n, A_TDLS_OPERATION);
        const u8* mac = attr(a, n, A_MAC);
        return op && *op == SETUP && mac && !memcmp(mac, peer, 6) && !attr(a, n, A_REASON_CODE);
    }));
    close(events);
    CHECK(oper(wtest0, peer, ENABLE_LINK) == 0);
    CHECK(oper(wtest0, other, ENABLE_LINK) == -ENOENT);
    CHECK(oper(wtest0, peer, DISABLE_LINK) == 0);
    return 0;
}

// External authentication: joining "home" with a program that can
// authenticate hands the SAE exchange to that program (the connection's
// owner) as a request naming the access point and the suite; its status
// completes the connection, a failure ends it.  A connection claiming the
// support without owning the socket, answers without what they need, and
// the radio without the operation are refused.  The owner's claim ends
// with its connection (left or failed) and with its socket: the radio,
// asking again (a flush of its key cache while joined), then finds nobody,
// and a socket that took the closed owner's port number hears nothing.
int test_external_authentication()
{
    constexpr u8 CMD_EXTERNAL_AUTH = 127;
    constexpr u16 A_AKM_SUITES = 76, A_SOCKET_OWNER = 204, A_EXT_BSSID = 245, A_EXT_AUTH_ACTION = 260,
                  A_EXT_AUTH_SUPPORT = 261;
    static const u8 home[6] = {0x02, 0x50, 0, 0, 0, 0x06};
    msg m;
    auto connect = [&](int fd, bool owner) {
        m.start(family, NLM_F_ACK, CMD_CONNECT);
        m.put32(A_IFINDEX, wtest0);
        m.put(A_SSID, "home", 4);
        m.put(A_PRIVACY, nullptr, 0);
        m.put(A_EXT_AUTH_SUPPORT, nullptr, 0);
        if (owner)
            m.put(A_SOCKET_OWNER, nullptr, 0);
        return request_on(fd, m);
    };
    auto answer_auth = [&](int ifindex, const char* ssid, const u8* bssid, int status) {
        m.start(family, NLM_F_ACK, CMD_EXTERNAL_AUTH);
        m.put32(A_IFINDEX, ifindex);
        if (ssid)
            m.put(A_SSID, ssid, strlen(ssid));
        if (bssid)
            m.put(A_EXT_BSSID, bssid, 6);
        u16 st = (u16)status;
        if (status >= 0)
            m.put(A_STATUS_CODE, &st, 2);
        return request(m);
    };
    auto connected = [&](int fd, u16 want) {
        return heard_where(fd, CMD_CONNECT, [&](const u8* a, int n) {
            const u8* st = attr(a, n, A_STATUS_CODE);
            u16 v = 0;
            if (st)
                memcpy(&v, st, 2);
            return st && v == want;
        });
    };
    auto asked = [&](int fd) {
        return heard_where(fd, CMD_EXTERNAL_AUTH, [&](const u8* a, int n) {
            u16 sl;
            const u8* b = attr(a, n, A_EXT_BSSID);
            const u8* ssid = attr(a, n, A_SSID, &sl);
            const u8* akm = attr(a, n, A_AKM_SUITES);
            const u8* action = attr(a, n, A_EXT_AUTH_ACTION);
            return b && !memcmp(b, home, 6) && ssid && sl == 4 && !memcmp(ssid, "home", 4) && akm &&
                   u32_at(akm) == 0x000fac08 && action && u32_at(action) == 0;
        });
    };
    auto disconnect = [&] {
        m.start(family, NLM_F_ACK, CMD_DISCONNECT);
        m.put32(A_IFINDEX, wtest0);
        return request(m);
    };
    auto ask_again = [&] {
        m.start(family, NLM_F_ACK, CMD_FLUSH_PMKSA);
        m.put32(A_IFINDEX, wtest0);
        return request(m);
    };
    int events = listener(mlme_group), owner = nl_socket(NETLINK_GENERIC);
    CHECK(events >= 0 && owner >= 0);
    // A join of "home" without an owner, on which the radio asks again:
    // nobody is asked, `former` (an earlier owner's socket) included.
    auto nobody_asked = [&](int former) {
        m.start(family, NLM_F_ACK, CMD_CONNECT);
        m.put32(A_IFINDEX, wtest0);
        m.put(A_SSID, "home", 4);
        m.put(A_PRIVACY, nullptr, 0);
        bool ok = request(m) == 0 && connected(events, 0) && ask_again() == -EINVAL && !asked(former);
        return disconnect() == 0 && heard(events, CMD_DISCONNECT) && ok;
    };
    CHECK(connect(sock, false) == -EINVAL);
    CHECK(answer_auth(wtest1, "home", home, 0) == -EOPNOTSUPP);
    CHECK(answer_auth(wtest0, "home", home, 0) == -ENOENT);  // nothing asked for

    CHECK(connect(owner, true) == 0);
    CHECK(asked(owner));
    CHECK(answer_auth(wtest0, "home", home, -1) == -EINVAL);
    CHECK(answer_auth(wtest0, nullptr, home, 0) == -EINVAL);
    CHECK(answer_auth(wtest0, "", home, 0) == -EINVAL);
    CHECK(answer_auth(wtest0, "home", nullptr, 0) == -EINVAL);
    CHECK(answer_auth(wtest0, "home", home, 0) == 0);
    CHECK(connected(events, 0));
    CHECK(ask_again() == 0);
    CHECK(asked(owner));
    CHECK(disconnect() == 0);
    CHECK(heard(events, CMD_DISCONNECT));
    CHECK(nobody_asked(owner));

    // The owner refuses: the connection fails with its status.
    CHECK(connect(owner, true) == 0);
    CHECK(asked(owner));
    CHECK(answer_auth(wtest0, "home", home, 15) == 0);
    CHECK(connected(events, 15));
    CHECK(nobody_asked(owner));
    close(owner);

    // The owner's socket closes during its connection; another takes its
    // port number.
    owner = nl_socket(NETLINK_GENERIC);
    CHECK(owner >= 0);
    sockaddr_nl bound = {};
    int alen = sizeof(bound);
    CHECK(sys(NR_GETSOCKNAME, owner, (long)&bound, (long)&alen) == 0 && bound.pid != 0);
    CHECK(connect(owner, true) == 0);
    CHECK(asked(owner));
    CHECK(answer_auth(wtest0, "home", home, 0) == 0);
    CHECK(connected(events, 0));
    close(owner);
    int other = nl_socket(NETLINK_GENERIC, 0, bound.pid);
    CHECK(other >= 0);
    CHECK(ask_again() == -EINVAL);
    CHECK(!asked(other));
    close(other);
    CHECK(disconnect() == 0);
    CHECK(heard(events, CMD_DISCONNECT));
    close(events);
    return 0;
}

// Radar detection on the first radio as an access point: a minute's
// channel-availability check on channel 9 ends with its event and leaves
// the channel available (no second check); radar found during the check
// on channel 10 brings the radar and aborted events and keeps the channel
// out of use.  Channels without radar need no check; one check at a time.
int test_radar_detection()
{
    constexpr u32 STATION = 2, AP = 3;
    constexpr u8 CMD_RADAR_DETECT = 94;
    constexpr u16 A_RADAR_EVENT = 168;
    constexpr u32 DETECTED = 0, CAC_FINISHED = 1, CAC_ABORTED = 2;
    msg m;
    auto check = [&](u32 freq) {
        m.start(family, NLM_F_ACK, CMD_RADAR_DETECT);
        m.put32(A_IFINDEX, wtest0);
        m.put32(A_WIPHY_FREQ, freq);
        return request(m);
    };
    int events = listener(mlme_group);
    CHECK(events >= 0);
    // The event, on the interface or (for the channel's own state) the device only.
    auto radar = [&](u32 event, u32 freq, bool on_interface) {
        return heard_where(events, CMD_RADAR_DETECT, [&](const u8* a, int n) {
            const u8* e = attr(a, n, A_RADAR_EVENT);
            const u8* f = attr(a, n, A_WIPHY_FREQ);
            const u8* i = attr(a, n, A_IFINDEX);
            return e && u32_at(e) == event && f && u32_at(f) == freq && attr(a, n, A_WIPHY) &&
                   (on_interface ? i && (int)u32_at(i) == wtest0 : !i);
        });
    };
    CHECK(set_iftype(AP) == 0);
    CHECK(check(2437) == -EINVAL);
    CHECK(check(2452) == 0);
    CHECK(check(2452) == -EBUSY);
    sleep_ms(61000);
    CHECK(radar(CAC_FINISHED, 2452, true));
    CHECK(check(2452) == -EINVAL);

    CHECK(check(2457) == 0);
    sleep_ms(1500);
    CHECK(radar(DETECTED, 2457, false));
    CHECK(radar(CAC_ABORTED, 2457, true));
    CHECK(check(2457) == -EINVAL);
    close(events);
    CHECK(set_iftype(STATION) == 0);
    return 0;
}

// A P2P device on the first radio: added beside the station (an interface
// with an identifier and no network device), idle until started, then
// scanning with events naming it; stopped and deleted it is gone, and
// deleted in the middle of a scan it ends the scan aborted.  A
// multicast address, a radio without it, and network-device requests on
// it are refused.
int test_p2p_device()
{
    constexpr u8 CMD_NEW_INTERFACE = 7, CMD_DEL_INTERFACE = 8, CMD_SCAN_ABORTED = 35, CMD_START_P2P_DEVICE = 89, CMD_STOP_P2P_DEVICE = 90;
    constexpr u16 A_WDEV = 153;
    constexpr u32 P2P_DEVICE = 10;
    constexpr int EADDRNOTAVAIL = 126, ENETDOWN = 127, ENODEV = 19;
    static const u8 group_addr[6] = {0x03, 0x77, 0, 0, 0, 5}, own[6] = {0x02, 0x77, 0, 0, 0, 5};
    msg m;
    auto add = [&](int ifindex, const u8* mac) {
        m.start(family, NLM_F_ACK, CMD_NEW_INTERFACE);
        m.put32(A_IFINDEX, ifindex);
        m.put(A_IFNAME, "p2p-dev", 8);
        m.put32(A_IFTYPE, P2P_DEVICE);
        if (mac)
            m.put(A_MAC, mac, 6);
        return request(m);
    };
    unsigned long long id = 0;
    auto on_p2p = [&](u8 cmd) {
        m.start(family, NLM_F_ACK, cmd);
        m.put(A_WDEV, &id, 8);
        return request(m);
    };
    CHECK(add(wtest1, nullptr) == -EOPNOTSUPP);
    CHECK(add(wtest0, group_addr) == -EADDRNOTAVAIL);
    CHECK(add(wtest0, own) == 0);
    u16 l;
    const u8* w = attr(answer, answer_len, A_WDEV, &l);
    CHECK(w && l == 8);
    memcpy(&id, w, 8);
    const u8* type = attr(answer, answer_len, A_IFTYPE);
    const u8* mac = attr(answer, answer_len, A_MAC);
    CHECK(type && u32_at(type) == P2P_DEVICE && !attr(answer, answer_len, A_IFINDEX));
    CHECK(mac && !memcmp(mac, own, 6));
    CHECK(add(wtest0, own) == -EBUSY);

    int events = listener(scan_group);
    CHECK(events >= 0);
    CHECK(on_p2p(CMD_TRIGGER_SCAN) == -ENETDOWN);
    CHECK(on_p2p(CMD_STOP_P2P_DEVICE) == -ENETDOWN);
    CHECK(on_p2p(CMD_START_P2P_DEVICE) == 0);
    CHECK(on_p2p(CMD_START_P2P_DEVICE) == 0);
    m.start(family, NLM_F_ACK, CMD_START_P2P_DEVICE);
    m.put32(A_IFINDEX, wtest0);
    CHECK_REQUEST(m, -EOPNOTSUPP);
    m.start(family, NLM_F_ACK, CMD_DISCONNECT);
    m.put(A_WDEV, &id, 8);
    CHECK_REQUEST(m, -EINVAL);  // not a network device

    CHECK(on_p2p(CMD_TRIGGER_SCAN) == 0);
    CHECK(heard_where(events, CMD_NEW_SCAN_RESULTS, [&](const u8* a, int n) {
        u16 wl;
        const u8* wd = attr(a, n, A_WDEV, &wl);
        return wd && wl == 8 && !memcmp(wd, &id, 8) && !attr(a, n, A_IFINDEX);
    }));
    close(events);
    CHECK(on_p2p(CMD_STOP_P2P_DEVICE) == 0);
    CHECK(on_p2p(CMD_TRIGGER_SCAN) == -ENETDOWN);
    CHECK(on_p2p(CMD_DEL_INTERFACE) == 0);
    CHECK(on_p2p(CMD_GET_INTERFACE) == -ENODEV);

    // Deleted while started and scanning: the scan ends aborted.
    CHECK(add(wtest0, nullptr) == 0);
    w = attr(answer, answer_len, A_WDEV, &l);
    CHECK(w && l == 8);
    memcpy(&id, w, 8);
    mac = attr(answer, answer_len, A_MAC);
    CHECK(mac && mac[0] == 0x02 && mac[5] == 1);  // the radio's own address
    events = listener(scan_group);
    CHECK(on_p2p(CMD_START_P2P_DEVICE) == 0);
    CHECK(on_p2p(CMD_TRIGGER_SCAN) == 0);
    CHECK(on_p2p(CMD_DEL_INTERFACE) == 0);
    CHECK(heard_where(events, CMD_SCAN_ABORTED, [&](const u8* a, int n) {
        const u8* wd = attr(a, n, A_WDEV);
        return wd && !memcmp(wd, &id, 8);
    }));
    close(events);
    CHECK(on_p2p(CMD_GET_INTERFACE) == -ENODEV);
    return 0;
}

constexpr utest::test_case cases[] = {
    {"wiphy and interface", test_wiphy_and_interface},
    {"scan results", test_scan_results},
    {"connect, keys and station", test_connect_keys_and_station},
    {"wireless extensions and events", test_wireless_extensions_and_events},
    {"access point, ad-hoc and mesh", test_access_point_ad_hoc_and_mesh},
    {"station MLME and connection manager", test_station_mlme_and_connection_manager},
    {"regulatory hint reaches the agent", test_regulatory_hint_reaches_the_agent},
    {"attributes of the wrong size", test_attributes_of_the_wrong_size},
    {"mesh paths", test_mesh_paths},
    {"management frames", test_management_frames},
    {"remain on channel", test_remain_on_channel},
    {"connection-quality monitor", test_connection_quality_monitor},
    {"shared-key and SAE authentication", test_shared_key_and_sae_authentication},
    {"scheduled scans", test_scheduled_scans},
    {"client probes and registrations", test_client_probes_and_registrations},
    {"TDLS", test_tdls},
    {"external authentication", test_external_authentication},
    {"radar detection", test_radar_detection},
    {"P2P device", test_p2p_device},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    sock = nl_socket(NETLINK_GENERIC);
    uevents = nl_socket(NETLINK_KOBJECT_UEVENT, 1);
    // The cases run in children of their own: what they share is found here.
    family = resolve("nl80211");
    wtest0 = ifindex("wtest0");
    wtest1 = ifindex("wtest1");
    return utest::run_cases("nl80211", cases);
}
