// The USB 802.11b adapter from user space through the wireless-extension
// ioctls, against the emulator's adapter hearing two access points: "cafe"
// (open, channel 1) and "home" (WEP key 01:02:03:04:05, channel 11), both
// cabled to the user-mode back-end.  The adapter's firmware is refused at
// the first power-up; the script plugs it in again, breaks record reads,
// sends junk, takes "cafe" off the air and at last pulls the adapter.
// With the argument "ap" the driver runs the access-point firmware and
// only the access-point requests are tried.
#include "../rt/utest.h"

namespace {

using utest::close;
using utest::slurp;
using u8 = unsigned char;
using u16 = unsigned short;
using s16 = short;

// These are the MIPS o32 syscall numbers, which start at 4000; on another ABI the same values
// would reach other calls.
constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_LISTEN = 4174, NR_ACCEPT = 4168,
               NR_SENDTO = 4180, NR_RECVFROM = 4176, NR_SETSOCKOPT = 4181;
// On MIPS Linux SOCK_STREAM is 2 and SOCK_DGRAM is 1, the reverse of most other architectures.
// SOL_SOCKET, the SO_ options and EOPNOTSUPP below have MIPS values too.
constexpr int AF_INET = 2, AF_NETLINK = 16, AF_PACKET = 17, SOCK_STREAM = 2, SOCK_DGRAM = 1, SOCK_RAW = 3;
constexpr int IPPROTO_ICMP = 1, SOL_SOCKET = 0xffff, SO_RCVTIMEO = 0x1006, SO_REUSEADDR = 4, MSG_DONTWAIT = 0x40;
constexpr int EIO = 5, E2BIG = 7, EFAULT = 14, ENODEV = 19, EINVAL = 22, EOPNOTSUPP = 122, EEXIST = 17;
constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCGIFHWADDR = 0x8927,
                   SIOCGIFINDEX = 0x8933;
constexpr unsigned SIOCSIWCOMMIT = 0x8B00, SIOCGIWNAME = 0x8B01, SIOCSIWFREQ = 0x8B04, SIOCGIWFREQ = 0x8B05,
                   SIOCSIWMODE = 0x8B06, SIOCGIWMODE = 0x8B07, SIOCGIWRANGE = 0x8B0B, SIOCGIWPRIV = 0x8B0D,
                   SIOCGIWAP = 0x8B15, SIOCSIWSCAN = 0x8B18, SIOCGIWSCAN = 0x8B19, SIOCSIWESSID = 0x8B1A,
                   SIOCGIWESSID = 0x8B1B, SIOCGIWNICKN = 0x8B1D, SIOCSIWRATE = 0x8B20, SIOCGIWRATE = 0x8B21,
                   SIOCSIWRTS = 0x8B22, SIOCGIWRTS = 0x8B23, SIOCSIWFRAG = 0x8B24, SIOCGIWFRAG = 0x8B25,
                   SIOCSIWENCODE = 0x8B2A, SIOCGIWENCODE = 0x8B2B, SIOCSIWPOWER = 0x8B2C, SIOCGIWPOWER = 0x8B2D,
                   SIOCIWFIRSTPRIV = 0x8BE0;
constexpr int IW_MODE_AUTO = 0, IW_MODE_ADHOC = 1, IW_MODE_INFRA = 2, IW_MODE_MASTER = 3, IW_MODE_MONITOR = 6;
constexpr u16 IW_ENCODE_DISABLED = 0x8000, IW_ENCODE_RESTRICTED = 0x4000, IW_ENCODE_OPEN = 0x2000,
              IW_ENCODE_ENABLED = 0;
constexpr u16 IW_POWER_PERIOD = 0x1000, IW_POWER_TIMEOUT = 0x2000, IW_POWER_MODE = 0x0F00,
              IW_POWER_UNICAST_R = 0x0100;

struct iw_point {
    void* pointer;
    u16 length, flags;
};
struct iw_param {
    int value;
    u8 fixed, disabled;
    u16 flags;
};
struct iw_freq {
    int m;
    s16 e;
    u8 i, flags;
};
struct sockaddr {
    u16 family;
    u8 data[14];
};
// The kernel reads the member that belongs to the ioctl and writes its answer over the same 16
// bytes, so a request's input is gone once it has been answered.
struct iwreq {
    char name[16];
    union {
        char proto[16];
        iw_point data;
        iw_param param;
        iw_freq freq;
        u32 mode;
        sockaddr addr;
        int ints[4];
    };
};
// The kernel copies a fixed 32 bytes in and out, 16 of name and 16 of union. A member that outgrew
// 16 bytes would shift nothing visibly but break that agreement.
static_assert(sizeof(iwreq) == 32);

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct ifreq {
    char name[16];
    union {
        sockaddr_in addr;
        sockaddr hw;
        short flags;
        int index;
    };
};
struct sockaddr_ll {
    u16 family, protocol;
    int ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};

// The first octet lands in the lowest byte, so on this little-endian board the value lies in
// memory in network order: ip(10, 0, 2, 2) is 0x0202000a, stored as 0a 00 02 02.
constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
// Swaps the bytes whatever the host order, which is right for a little-endian CPU only:
// be16(0x0800) gives 0x0008. The cast drops the bits that the left shift pushes above 16.
constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }

int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
int ioc(int fd, unsigned long cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

void sleep_ms(int ms)
{
    // A timespec of seconds and nanoseconds: 1500 ms becomes {1, 500000000}, keeping the second
    // field below one billion as nanosleep demands.
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)ts, 0);
}

iwreq wreq()
{
    iwreq r = {};
    // Six bytes take in the terminator of "wlan0".
    memcpy(r.name, "wlan0", 6);
    return r;
}

ifreq ireq()
{
    ifreq r = {};
    memcpy(r.name, "wlan0", 6);
    return r;
}

// One wireless request on a fresh socket: the ioctl's result.
int wx(unsigned cmd, iwreq& r)
{
    // The socket serves just as a handle for the ioctl; the interface is chosen by r.name. The
    // answer overwrites r, which is why callers start each request from a new wreq().
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    int err = ioc(fd, cmd, &r);
    close(fd);
    return err;
}

int ifx(unsigned cmd, ifreq& r)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    int err = ioc(fd, cmd, &r);
    close(fd);
    return err;
}

bool present()
{
    ifreq r = ireq();
    return ifx(SIOCGIFINDEX, r) == 0;
}

// The carrier of wlan0: 1, 0 or an error.
// IFF_RUNNING: the interface is up and the adapter reports a link.
int carrier()
{
    // A failed request gives -1 and not 0, so that waiting for the link to drop cannot be
    // satisfied by an interface that has vanished.
    ifreq r = ireq();
    if (ifx(SIOCGIFFLAGS, r) != 0)
        return -1;
    return (r.flags & 0x40) ? 1 : 0;
}

// Polls every 20 ms until the probe returns the wanted value. The time limit counts the sleeps and
// not the probes themselves, so slow ioctls stretch it. The probe after the loop catches a change
// during the last sleep and makes a limit of 0 still test once.
bool wait_for(int (*probe)(), int want, int ms)
{
    for (int t = 0; t < ms; t += 20) {
        if (probe() == want)
            return true;
        sleep_ms(20);
    }
    return probe() == want;
}

int present_int() { return present() ? 1 : 0; }

// The length leaves out the terminator, so "home" is sent as 4 bytes; flags 1 asks for this very
// name, not for any network.
int set_essid(const char* s)
{
    iwreq r = wreq();
    r.data.pointer = (void*)s;
    r.data.length = strlen(s);
    r.data.flags = 1;
    return wx(SIOCSIWESSID, r);
}

// The low byte of flags is the key's index, counted from 1, and the high bits are the IW_ENCODE_
// mode. 1 | IW_ENCODE_RESTRICTED therefore stores the first key and turns encryption on.
int set_key(const u8* key, int len, u16 flags)
{
    iwreq r = wreq();
    r.data.pointer = (void*)key;
    r.data.length = len;
    r.data.flags = flags;
    return wx(SIOCSIWENCODE, r);
}

// The flags go in as a selector, which the power request uses to choose between period, timeout
// and mode. p is overwritten even when the request fails, so check the result before reading it.
int get_param(unsigned cmd, iw_param& p, u16 flags = 0)
{
    iwreq r = wreq();
    r.param.flags = flags;
    int err = wx(cmd, r);
    p = r.param;
    return err;
}

int set_param(unsigned cmd, int value, bool fixed, bool disabled, u16 flags = 0)
{
    iwreq r = wreq();
    r.param.value = value;
    r.param.fixed = fixed;
    r.param.disabled = disabled;
    r.param.flags = flags;
    return wx(cmd, r);
}

// Channel and error share one int: a positive value is the channel, a negative one the error.
// test_broken_record_reads compares both through this one call.
int get_channel()
{
    iwreq r = wreq();
    int err = wx(SIOCGIWFREQ, r);
    return err ? err : r.freq.m;
}

int if_up()
{
    ifreq r = ireq();
    // IFF_UP with IFF_MULTICAST. The request replaces the settable flags as a whole instead of
    // adding to them, and repeating it on an interface that is up is harmless, so several tests
    // call it.
    r.flags = 1 | 0x1000;
    return ifx(SIOCSIFFLAGS, r);
}

// ---- the cases ----

// The first image was refused; once plugged in again the adapter comes up.
int test_firmware_refused_then_replugged()
{
    // Pull it only once the refused probe is over, not while it enumerates.
    utest::stat64 st;
    // The sysfs entry shows that the device has been enumerated, but it appears before the
    // driver's probe has ended; the half second after the loop covers the rest of the probe.
    for (int t = 0; t < 5000 && utest::stat("/sys/bus/usb/devices/3-1", &st) != 0; t += 20)
        sleep_ms(20);
    sleep_ms(500);
    CHECK(!present());
    // The printed line is the cue for the script outside, so its wording is part of the protocol
    // between the two. The same holds for the other "wifi tests:" lines that ask for an event.
    printf("wifi tests: replug\n");
    CHECK(wait_for(present_int, 1, 15000));
    return 0;
}

int test_identity()
{
    iwreq r = wreq();
    CHECK(wx(SIOCGIWNAME, r) == 0 && strcmp(r.proto, "IEEE 802.11b") == 0);
    ifreq h = ireq();
    CHECK(ifx(SIOCGIFHWADDR, h) == 0 && h.hw.family == 1);
    static const u8 mac[6] = {0x02, 0x5a, 0x44, 0, 0, 1};
    CHECK(memcmp(h.hw.data, mac, 6) == 0);

    static u8 range[600];
    r = wreq();
    r.data.pointer = range;
    r.data.length = sizeof(range);
    // 568 bytes is the size of struct iw_range, which the checks below read by byte offset. The
    // bit rate count is at 52 and the rates start at 56 as ints, so 56 + 3 * 4 = 68 is the fourth
    // rate, 11 Mb/s. The largest RTS threshold is at 188, the smallest fragmentation threshold at
    // 192, and the wireless-extension version at 280.
    CHECK(wx(SIOCGIWRANGE, r) == 0 && r.data.length == 568);
    CHECK(range[52] == 4 && *reinterpret_cast<int*>(range + 56 + 3 * 4) == 11000000);
    CHECK(*reinterpret_cast<int*>(range + 188) == 2500 && *reinterpret_cast<int*>(range + 192) == 256);
    CHECK(range[280] >= 19);

    char nick[40] = {};
    r = wreq();
    r.data.pointer = nick;
    r.data.length = sizeof(nick);
    CHECK(wx(SIOCGIWNICKN, r) == 0 && strcmp(nick, "zd1201") == 0);

    // Five private requests, their names and argument types.
    static u8 priv[24 * 8];
    // Here length counts entries and not bytes: room for 8 goes in, 5 comes back. Each entry is 24
    // bytes, with the command in the first 4, two 16-bit argument types at 4 and 6, and the name
    // at 8, so the fifth name is at 4 * 24 + 8 = 104.
    r = wreq();
    r.data.pointer = priv;
    r.data.length = 8;
    CHECK(wx(SIOCGIWPRIV, r) == 0 && r.data.length == 5);
    CHECK(strcmp(reinterpret_cast<char*>(priv + 8), "sethostauth") == 0);
    // 0x4801 is the int type, 0x4000, with the fixed-size bit, 0x0800, and a count of 1: the
    // request takes one int.
    CHECK(*reinterpret_cast<u16*>(priv + 4) == 0x4801);
    CHECK(strcmp(reinterpret_cast<char*>(priv + 4 * 24 + 8), "getmaxassoc") == 0);
    r = wreq();
    r.data.pointer = priv;
    // Room for two entries is too little for five, and the request must fail rather than return a
    // shortened list.
    r.data.length = 2;
    CHECK(wx(SIOCGIWPRIV, r) == -E2BIG);
    // Access-point requests need the access-point firmware.
    r = wreq();
    CHECK(wx(SIOCIWFIRSTPRIV + 1, r) == -EOPNOTSUPP);
    r = wreq();
    r.ints[0] = 1;
    CHECK(wx(SIOCIWFIRSTPRIV, r) == -EOPNOTSUPP);
    r = wreq();
    CHECK(wx(SIOCIWFIRSTPRIV + 3, r) == -EOPNOTSUPP);
    return 0;
}

// Settings go to the adapter's records and read back; values out of range
// are refused by the driver, or by the adapter (which keeps the old one).
int test_settings()
{
    iwreq r = wreq();
    // A frequency is m times ten to the power e: 2412000 with exponent 3 is 2.412 GHz, channel 1.
    // A small m with exponent 0, as in the next request, is the channel number itself.
    r.freq.m = 2412000;
    r.freq.e = 3;
    CHECK(wx(SIOCSIWFREQ, r) == 0 && get_channel() == 1);
    r = wreq();
    r.freq.m = 7;
    CHECK(wx(SIOCSIWFREQ, r) == 0 && get_channel() == 7);
    r = wreq();
    // 518 with exponent 7 is 5.18 GHz, outside the 2.4 GHz band of 802.11b. The request still
    // returns 0, so just the read-back of the old channel 7 shows that nothing changed.
    r.freq.m = 518;
    r.freq.e = 7;
    CHECK(wx(SIOCSIWFREQ, r) == 0 && get_channel() == 7);

    iw_param p;
    CHECK(set_param(SIOCSIWRATE, 5500000, true, false) == 0);
    CHECK(get_param(SIOCGIWRATE, p) == 0 && p.value == 5500000);
    // Without the fixed flag the value is the top rate, not the sole one allowed; it still reads
    // back as 11 Mb/s.
    CHECK(set_param(SIOCSIWRATE, 11000000, false, false) == 0);
    CHECK(get_param(SIOCGIWRATE, p) == 0 && p.value == 11000000);

    CHECK(set_param(SIOCSIWRTS, 500, true, false) == 0);
    CHECK(get_param(SIOCGIWRTS, p) == 0 && p.value == 500 && !p.disabled && p.fixed);
    // Switching the threshold off ignores the value given: it reads back as the maximum, 2500,
    // marked disabled.
    CHECK(set_param(SIOCSIWRTS, 0, false, true) == 0);
    CHECK(get_param(SIOCGIWRTS, p) == 0 && p.value == 2500 && p.disabled);
    CHECK(set_param(SIOCSIWRTS, 2501, true, false) == -EINVAL);

    // Fragmentation thresholds must be even and lie between 256 and 2500: 301 is odd, 254 too low
    // and 2502 too high. 2500 stands last because the check after the loop expects fragmentation
    // to be left off.
    struct {
        int value;
        int err;
    } const frags[] = {{300, 0}, {301, -EINVAL}, {254, -EINVAL}, {2502, -EINVAL}, {2500, 0}};
    for (const auto& f : frags)
        CHECK(set_param(SIOCSIWFRAG, f.value, true, false) == f.err);
    CHECK(get_param(SIOCGIWFRAG, p) == 0 && p.value == 2500 && p.disabled);

    // Period and timeout are separate settings that share the one value field, so both the set and
    // the get name the wanted one in flags.
    CHECK(set_param(SIOCSIWPOWER, 200, false, false, IW_POWER_PERIOD) == 0);
    CHECK(get_param(SIOCGIWPOWER, p, IW_POWER_PERIOD) == 0 && !p.disabled && p.value == 200 &&
          p.flags == IW_POWER_PERIOD);
    CHECK(set_param(SIOCSIWPOWER, 100, false, false, IW_POWER_TIMEOUT) == 0);
    CHECK(get_param(SIOCGIWPOWER, p, IW_POWER_TIMEOUT) == 0 && p.value == 100 && p.flags == IW_POWER_TIMEOUT);
    CHECK(get_param(SIOCGIWPOWER, p, IW_POWER_MODE) == 0 && p.flags == IW_POWER_UNICAST_R);
    // Turning power saving on with neither a period nor a timeout is refused, while turning it
    // off, in the next line, needs no flag.
    CHECK(set_param(SIOCSIWPOWER, 0, false, false, 0) == -EINVAL);
    CHECK(set_param(SIOCSIWPOWER, 0, false, true) == 0);
    CHECK(get_param(SIOCGIWPOWER, p, 0) == 0 && p.disabled);

    r = wreq();
    r.mode = IW_MODE_ADHOC;
    CHECK(wx(SIOCSIWMODE, r) == 0);
    r = wreq();
    CHECK(wx(SIOCGIWMODE, r) == 0 && r.mode == IW_MODE_ADHOC);
    r = wreq();
    r.mode = IW_MODE_MASTER;
    CHECK(wx(SIOCSIWMODE, r) == -EINVAL);
    r = wreq();
    r.mode = IW_MODE_MONITOR;
    CHECK(wx(SIOCSIWMODE, r) == 0);
    r = wreq();
    CHECK(wx(SIOCGIWMODE, r) == 0 && r.mode == IW_MODE_MONITOR);
    r = wreq();
    // Leave the adapter in infrastructure mode: the cases that follow join access points as a
    // station and do not set the mode again.
    r.mode = IW_MODE_INFRA;
    CHECK(wx(SIOCSIWMODE, r) == 0);
    r = wreq();
    CHECK(wx(SIOCGIWMODE, r) == 0 && r.mode == IW_MODE_INFRA);
    r = wreq();
    CHECK(wx(SIOCSIWCOMMIT, r) == 0);
    (void)IW_MODE_AUTO;
    return 0;
}

// What parse_scan gathers about one access point. ssid has room for the longest name, 32 bytes,
// and a terminator; rates counts the rate events instead of keeping their values.
struct seen {
    char ssid[33];
    u8 bssid[6];
    int channel, mode, rates;
    u16 encode;
    u8 qual;
};

// Walks the event stream of a scan.
int parse_scan(const u8* p, int len, seen* out, int max)
{
    // n is the index of the access point being filled, -1 until the first one starts. An empty
    // stream thus returns 0, while -1 as a result means a malformed stream or more than max access
    // points.
    int n = -1;
    for (int at = 0; at + 4 <= len;) {
        // An event starts with its length, header included, and its command, 16 bits each. The
        // name event for "cafe" has 4 bytes of header, 4 of length and flags and 4 of name, so
        // elen is 12.
        u16 elen = *reinterpret_cast<const u16*>(p + at), cmd = *reinterpret_cast<const u16*>(p + at + 2);
        // A length below 4 cannot cover the header, and 0 would keep the loop on the same event
        // forever.
        if (elen < 4 || at + elen > len)
            return -1;
        const u8* v = p + at + 4;
        // The address event opens a new access point, and the events after it describe that one
        // until the next address. The address sits 2 bytes in, behind the family field.
        if (cmd == SIOCGIWAP) {
            if (++n >= max)
                return -1;
            memset(&out[n], 0, sizeof(seen));
            memcpy(out[n].bssid, v + 2, 6);
        } else if (n >= 0) {
            seen& s = out[n];
            // In the stream a data event carries its length and flags without the pointer of
            // iw_point, so the bytes follow at v + 4. For events of other kinds these two values
            // mean nothing and are not used.
            u16 plen = *reinterpret_cast<const u16*>(v), pflags = *reinterpret_cast<const u16*>(v + 2);
            if (cmd == SIOCGIWESSID && plen <= 32)
                memcpy(s.ssid, v + 4, plen);
            else if (cmd == SIOCGIWFREQ)
                s.channel = *reinterpret_cast<const int*>(v);
            else if (cmd == SIOCGIWMODE)
                s.mode = *reinterpret_cast<const int*>(v);
            else if (cmd == SIOCGIWRATE)
                s.rates++;
            else if (cmd == SIOCGIWENCODE)
                s.encode = pflags;
            else if (cmd == 0x8C01)
                s.qual = v[0];
        }
        at += elen;
    }
    return n + 1;
}

int test_scan()
{
    CHECK(if_up() == 0);
    iwreq r = wreq();
    // The results are fetched straight afterwards with no retry, so the test also demands that the
    // scan is over by the time this request returns.
    CHECK(wx(SIOCSIWSCAN, r) == 0);
    static u8 buf[4096];
    r = wreq();
    r.data.pointer = buf;
    r.data.length = sizeof(buf);
    int err = wx(SIOCGIWSCAN, r);
    if (err)
        printf("    get scan: %d\n", err);
    CHECK(err == 0);
    seen s[4];
    CHECK(parse_scan(buf, r.data.length, s, 4) == 2);
    CHECK(strcmp(s[0].ssid, "cafe") == 0 && s[0].channel == 1 && s[0].encode == IW_ENCODE_DISABLED);
    // The last byte of the address tells the two access points apart: 1 is "cafe" and 2 is "home".
    // The join test relies on the same numbers.
    CHECK(s[0].bssid[0] == 0x02 && s[0].bssid[5] == 1 && s[0].mode == IW_MODE_MASTER && s[0].rates == 4);
    CHECK(s[0].qual == 60);
    CHECK(strcmp(s[1].ssid, "home") == 0 && s[1].channel == 11 && s[1].encode == IW_ENCODE_ENABLED);
    CHECK(s[1].qual == 90);
    // A buffer too small for the results.
    r = wreq();
    r.data.pointer = buf;
    r.data.length = 40;
    CHECK(wx(SIOCGIWSCAN, r) == -E2BIG);
    return 0;
}

int test_join_with_and_without_key()
{
    CHECK(if_up() == 0);
    static const u8 key[5] = {1, 2, 3, 4, 5};
    // The key is stored but encryption stays off, so joining the WEP network must fail at first.
    CHECK(set_key(key, 5, 1 | IW_ENCODE_DISABLED) == 0);
    CHECK(set_essid("home") == 0);
    // The link must stay down, and wait_for would accept the first 0 it saw. A fixed pause gives a
    // wrong join time to show itself.
    sleep_ms(500);
    CHECK(carrier() == 0);
    // Turning the key on must be enough to bring up the link to "home", since the name is not set
    // again.
    CHECK(set_key(key, 5, 1 | IW_ENCODE_RESTRICTED) == 0);
    CHECK(wait_for(carrier, 1, 3000));
    iwreq r = wreq();
    CHECK(wx(SIOCGIWAP, r) == 0 && r.addr.family == 1 && r.addr.data[0] == 0x02 && r.addr.data[5] == 2);
    CHECK(get_channel() == 11);
    u8 got[16] = {};
    r = wreq();
    r.data.pointer = got;
    r.data.length = sizeof(got);
    CHECK(wx(SIOCGIWENCODE, r) == 0 && r.data.length == 5 && memcmp(got, key, 5) == 0);
    CHECK((r.data.flags & 0xff) == 1 && (r.data.flags & IW_ENCODE_RESTRICTED) && !(r.data.flags & IW_ENCODE_DISABLED));
    char essid[40] = {};
    r = wreq();
    r.data.pointer = essid;
    r.data.length = sizeof(essid);
    CHECK(wx(SIOCGIWESSID, r) == 0 && r.data.length == 4 && memcmp(essid, "home", 4) == 0);
    // Keys of 14 bytes and names of 33 are refused.
    static const u8 longkey[14] = {};
    CHECK(set_key(longkey, 14, 1) == -EINVAL);
    // A 33rd byte is taken for an old tool's terminator and dropped; a
    // 34th is too many.
    CHECK(set_essid("abcdefghijklmnopqrstuvwxyz0123456") == 0);
    r = wreq();
    r.data.pointer = essid;
    r.data.length = sizeof(essid);
    CHECK(wx(SIOCGIWESSID, r) == 0 && r.data.length == 32 && memcmp(essid, "abcdefghijklmnopqrstuvwxyz012345", 32) == 0);
    CHECK(set_essid("abcdefghijklmnopqrstuvwxyz01234567") == -EFAULT);

    CHECK(set_key(key, 5, 1 | IW_ENCODE_DISABLED | IW_ENCODE_OPEN) == 0);
    CHECK(set_essid("cafe") == 0);
    // A link left over from the network before would satisfy wait_for at once; the pause lets it
    // drop first. The cases after this one build on the connection to "cafe" on channel 1.
    sleep_ms(100);
    CHECK(wait_for(carrier, 1, 3000));
    r = wreq();
    CHECK(wx(SIOCGIWAP, r) == 0 && r.addr.data[5] == 1);
    return 0;
}

u16 csum(const void* data, int len, u32 sum = 0)
{
    // The Internet checksum over 16-bit words. The sum works in either byte order, so adding
    // little-endian words and storing the result natively puts the right bytes in the packet. The
    // packet's own checksum field must be zero when this is called.
    const u8* p = static_cast<const u8*>(data);
    for (int i = 0; i + 1 < len; i += 2)
        sum += p[i] | p[i + 1] << 8;
    // An odd last byte counts as the first byte of a word padded with zero, which is the low half
    // here.
    if (len & 1)
        sum += p[len - 1];
    // One fold can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// A DHCP exchange of our own over a packet socket: DISCOVER, OFFER,
// REQUEST, ACK.  The address offered, or 0.
u32 dhcp(int ifindex, const u8* mac)
{
    // A datagram packet socket leaves the link header to the kernel, while the IP and UDP headers
    // are built below. An ordinary UDP socket would need the interface to have an address, which
    // is what this exchange is to obtain.
    int fd = sock(AF_PACKET, SOCK_DGRAM, be16(0x0800));
    if (fd < 0)
        return 0;
    sockaddr_ll me = {AF_PACKET, be16(0x0800), ifindex, 0, 0, 0, {}};
    sys(NR_BIND, fd, (long)&me, sizeof(me));
    // Each receive gives up after one second, which is what ends the inner loop and triggers the
    // next send.
    long tv[2] = {1, 0};
    sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
    const u32 xid = 0x5a440001;
    u32 offered = 0, server = 0;
    // Step 0 sends DISCOVER (type 1) and wants an OFFER (2); step 1 sends REQUEST (3) and wants an
    // ACK (5). The packet is static, so it is cleared before each step.
    for (int step = 0; step < 2; step++) {
        static u8 pkt[28 + 300];
        memset(pkt, 0, sizeof(pkt));
        u8* d = pkt + 28;
        d[0] = 1;
        d[1] = 1;
        d[2] = 6;
        memcpy(d + 4, &xid, 4);
        d[10] = 0x80;  // replies broadcast: no address yet
        memcpy(d + 28, mac, 6);
        static const u8 magic[4] = {99, 130, 83, 99};
        memcpy(d + 236, magic, 4);
        u8* o = d + 240;
        *o++ = 53;
        *o++ = 1;
        *o++ = step == 0 ? 1 : 3;
        // The REQUEST repeats the offered address in option 50 and the server's identity in option
        // 54. Both were copied as raw bytes from the reply and go back without any swapping.
        if (step == 1) {
            *o++ = 50;
            *o++ = 4;
            memcpy(o, &offered, 4);
            o += 4;
            *o++ = 54;
            *o++ = 4;
            memcpy(o, &server, 4);
            o += 4;
        }
        *o++ = 55;
        *o++ = 2;
        *o++ = 1;
        *o++ = 3;
        *o++ = 255;
        int dlen = 300;
        u8* iph = pkt;
        // Version 4 with five 32-bit words of header, 20 bytes. The source address stays zero
        // because there is none yet, and so does the UDP checksum, which in IPv4 means that none
        // was computed.
        iph[0] = 0x45;
        *reinterpret_cast<u16*>(iph + 2) = be16(28 + dlen);
        iph[8] = 64;
        iph[9] = 17;
        u32 bcast = 0xffffffff;
        memcpy(iph + 16, &bcast, 4);
        *reinterpret_cast<u16*>(iph + 10) = csum(iph, 20);
        u8* udp = pkt + 20;
        *reinterpret_cast<u16*>(udp) = be16(68);
        *reinterpret_cast<u16*>(udp + 2) = be16(67);
        *reinterpret_cast<u16*>(udp + 4) = be16(8 + dlen);
        sockaddr_ll to = {AF_PACKET, be16(0x0800), ifindex, 0, 0, 6, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
        u8 want = step == 0 ? 2 : 5;
        bool answered = false;
        for (int tries = 0; tries < 5 && !answered; tries++) {
            if (sys(NR_SENDTO, fd, (long)pkt, 28 + dlen, 0, (long)&to, sizeof(to)) != 28 + dlen)
                break;
            for (;;) {
                static u8 in[1500];
                int n = sys(NR_RECVFROM, fd, (long)in, sizeof(in), 0, 0, 0);
                if (n <= 0)
                    break;
                int ihl = (in[0] & 15) * 4;
                // The socket sees all IPv4 traffic of the interface, so anything but UDP to port
                // 68 is skipped. With a 20-byte IP header a reply needs at least 20 + 8 + 240 =
                // 268 bytes to reach its options.
                if (n < ihl + 8 + 240 || in[9] != 17 || be16(*reinterpret_cast<u16*>(in + ihl + 2)) != 68)
                    continue;
                const u8* r = in + ihl + 8;
                if (r[0] != 2 || memcmp(r + 4, &xid, 4) != 0)
                    continue;
                u8 type = 0;
                // Options start at 240, behind the 236 fixed bytes and the 4-byte cookie. A zero
                // is padding with no length byte, so it moves on by one; other options move on by
                // 2 plus their length, 3 for the message type.
                for (int i = 240; i < n - ihl - 8 && r[i] != 255;) {
                    if (r[i] == 0) {
                        i++;
                        continue;
                    }
                    if (r[i] == 53)
                        type = r[i + 2];
                    if (r[i] == 54)
                        memcpy(&server, r + i + 2, 4);
                    i += 2 + r[i + 1];
                }
                if (type != want)
                    continue;
                // The address given to the client is at offset 16. In step 1 the acknowledged
                // address replaces the offered one, and that is the value returned.
                memcpy(&offered, r + 16, 4);
                answered = true;
                break;
            }
        }
        if (!answered) {
            close(fd);
            return 0;
        }
    }
    close(fd);
    return offered;
}

struct nlmsghdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};

// Sends one routing request and returns the kernel's verdict: 0, a negative error, or -1000 if no
// acknowledgement was found. The body must fit in the 240 bytes left behind the 16-byte header.
int rtnl_request(u16 type, u16 flags, const void* body, int blen)
{
    int fd = sock(AF_NETLINK, SOCK_DGRAM, 0);
    char msg[256] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(msg);
    h->len = 16 + blen;
    h->type = type;
    // 1 marks a request and 4 asks for an acknowledgement, so that success is answered too.
    h->flags = flags | 1 | 4;
    h->seq = 1;
    memcpy(msg + 16, body, blen);
    u32 to[3] = {AF_NETLINK, 0, 0};
    sys(NR_SENDTO, fd, (long)msg, h->len, 0, (long)to, 12);
    static char buf[1024];
    // The kernel handles a routing request within the send, so the answer is already queued and
    // the receive need not wait.
    int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
    close(fd);
    if (n < 20 || reinterpret_cast<nlmsghdr*>(buf)->type != 2)
        return -1000;
    return *reinterpret_cast<int*>(buf + 16);
}

// Echo requests of `size` bytes to the gateway; how many came back whole.
int ping(int size, int count)
{
    // Replies on a raw socket arrive with their IP header, while the header of what is sent is
    // added by the kernel. size must lie between 8, the ICMP header, and 1400.
    int fd = sock(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    long tv[2] = {2, 0};
    sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
    int replies = 0;
    static u8 pkt[1400], buf[1500];
    for (int seq = 1; seq <= count; seq++) {
        pkt[0] = 8;
        pkt[1] = pkt[2] = pkt[3] = 0;
        pkt[4] = 0x5a;
        pkt[5] = 0x44;
        pkt[6] = 0;
        pkt[7] = (u8)seq;
        // The pattern shifts with the sequence number, so the payload of one reply cannot pass for
        // that of another.
        for (int i = 8; i < size; i++)
            pkt[i] = (u8)(i * 7 + seq);
        *reinterpret_cast<u16*>(pkt + 2) = csum(pkt, size);
        sockaddr_in to = {AF_INET, 0, ip(10, 0, 2, 2), {}};
        sys(NR_SENDTO, fd, (long)pkt, size, 0, (long)&to, sizeof(to));
        // The socket may deliver other ICMP messages too, so up to four are looked at before this
        // request is given up.
        for (int tries = 0; tries < 4; tries++) {
            int n = sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
            if (n <= 0)
                break;
            int ihl = (buf[0] & 15) * 4;
            if (buf[ihl] != 0 || buf[ihl + 7] != seq)
                continue;
            // A reply of 1200 bytes must arrive as 20 + 1200 = 1220 with its payload unchanged. A
            // damaged one ends the wait without being counted.
            if (n == ihl + size && memcmp(buf + ihl + 8, pkt + 8, size - 8) == 0)
                replies++;
            break;
        }
    }
    close(fd);
    return replies;
}

// An address from the user-mode network's DHCP server, a default route,
// and echo requests to the gateway, small and (at a fragmentation
// threshold of 256 bytes) in fragments.
int test_dhcp_and_ping()
{
    CHECK(wait_for(carrier, 1, 3000));
    ifreq r = ireq();
    CHECK(ifx(SIOCGIFINDEX, r) == 0);
    int index = r.index;
    r = ireq();
    CHECK(ifx(SIOCGIFHWADDR, r) == 0);
    u8 mac[6];
    memcpy(mac, r.hw.data, 6);
    u32 addr = dhcp(index, mac);
    CHECK(addr == ip(10, 0, 2, 15));
    r = ireq();
    r.addr = sockaddr_in{AF_INET, 0, addr, {}};
    CHECK(ifx(SIOCSIFADDR, r) == 0);
    r = ireq();
    r.addr = sockaddr_in{AF_INET, 0, ip(255, 255, 255, 0), {}};
    CHECK(ifx(SIOCSIFNETMASK, r) == 0);
    // A route message: no destination prefix, which makes it the default route, in the main table.
    // From byte 12 follows one attribute, 8 bytes long and of type 5, the gateway, whose address
    // fills bytes 16 to 19.
    u8 body[20] = {AF_INET, 0, 0, 0, 254, 3, 0, 1};
    body[12] = 8;
    body[14] = 5;
    *reinterpret_cast<u32*>(body + 16) = ip(10, 0, 2, 2);
    // Type 24 adds a route; 0x400 creates it and 0x200 refuses to replace an existing one, which
    // is why -EEXIST is accepted below.
    int err = rtnl_request(24, 0x400 | 0x200, body, sizeof(body));
    CHECK(err == 0 || err == -EEXIST);

    CHECK(ping(64, 3) == 3);
    CHECK(set_param(SIOCSIWFRAG, 256, true, false) == 0);
    // If the new threshold costs the link, the pause gives it time to drop and the wait below time
    // to return before the pings.
    sleep_ms(100);
    CHECK(wait_for(carrier, 1, 3000));
    CHECK(ping(1200, 3) == 3);
    CHECK(set_param(SIOCSIWFRAG, 2500, true, false) == 0);
    sleep_ms(100);
    CHECK(wait_for(carrier, 1, 3000));
    return 0;
}

// The host connects through the forwarded port and sends its pattern; the
// board echoes every byte back until the host closes.
int test_tcp_echo()
{
    int ls = sock(AF_INET, SOCK_STREAM, 0);
    CHECK(ls >= 0);
    int one = 1;
    sys(NR_SETSOCKOPT, ls, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof(one));
    sockaddr_in a = {AF_INET, be16(5001), 0, {}};
    CHECK(sys(NR_BIND, ls, (long)&a, sizeof(a)) == 0);
    CHECK(sys(NR_LISTEN, ls, 1) == 0);
    // The script may connect from here on, so the line is printed after listen has succeeded.
    printf("wifi tests: echo server up\n");
    int c = sys(NR_ACCEPT, ls, 0, 0);
    CHECK(c >= 0);
    CHECK(write(c, "W", 1) == 1);
    static u8 buf[8192];
    long total = 0;
    for (;;) {
        int n = read(c, buf, sizeof(buf));
        if (n <= 0)
            break;
        // A write may take fewer bytes than offered, so the rest is sent in further writes before
        // the next read.
        for (int at = 0; at < n;) {
            int w = write(c, buf + at, n - at);
            CHECK(w > 0);
            at += w;
        }
        total += n;
    }
    close(c);
    close(ls);
    printf("wifi tests: echoed %ld bytes\n", total);
    // 256 KiB, the whole pattern. The loop ends on a read error as well as on a normal close, and
    // this count tells the two apart. The greeting byte "W" is not included.
    CHECK(total == 262144);
    return 0;
}

// Malformed answers and frames from the adapter leave the driver working.
int test_junk_from_the_adapter()
{
    printf("wifi tests: junk\n");
    sleep_ms(300);
    CHECK(carrier() == 1);
    CHECK(ping(64, 2) == 2);
    return 0;
}

// A record read that is never answered fails after the driver's wait; one
// answered short or for another record fails at once; the next works.
int test_broken_record_reads()
{
    // Each line printed makes the script spoil the next record read; err is what that read must
    // return. The read after it must give 1, the channel of "cafe", showing that the driver has
    // recovered.
    struct {
        const char* say;
        int err;
    } const cases[] = {{"silent read", -EIO}, {"short read", -EINVAL}, {"wrong read", -EINVAL}};
    for (const auto& c : cases) {
        printf("wifi tests: %s\n", c.say);
        sleep_ms(50);
        CHECK(get_channel() == c.err);
        CHECK(get_channel() == 1);
    }
    return 0;
}

int test_access_point_goes_away()
{
    CHECK(carrier() == 1);
    printf("wifi tests: ap gone\n");
    // The link must drop within a second and come back within five without the name being set
    // again; the ping then uses the address and route from the DHCP case.
    CHECK(wait_for(carrier, 0, 1000));
    CHECK(wait_for(carrier, 1, 5000));
    CHECK(ping(64, 2) == 2);
    return 0;
}

int test_unplugged()
{
    printf("wifi tests: pulling the adapter\n");
    CHECK(wait_for(present_int, 0, 5000));
    iwreq r = wreq();
    // With the interface gone its name is no longer found, so the request fails with -ENODEV.
    CHECK(wx(SIOCGIWNAME, r) == -ENODEV);
    return 0;
}

// ---- access-point firmware ----

int test_access_point_requests()
{
    CHECK(wait_for(present_int, 1, 5000));
    iwreq r = wreq();
    CHECK(wx(SIOCGIWMODE, r) == 0 && r.mode == IW_MODE_MASTER);
    r = wreq();
    r.mode = IW_MODE_INFRA;
    CHECK(wx(SIOCSIWMODE, r) == -EINVAL);
    r = wreq();
    r.mode = IW_MODE_MASTER;
    CHECK(wx(SIOCSIWMODE, r) == 0);

    // The requests pair up as set and get: 0 with 1, and 4 with 5. Each get starts from a cleared
    // request, so the value read must come from the driver.
    r = wreq();
    r.ints[0] = 1;
    CHECK(wx(SIOCIWFIRSTPRIV, r) == 0);
    r = wreq();
    CHECK(wx(SIOCIWFIRSTPRIV + 1, r) == 0 && r.ints[0] == 1);
    r = wreq();
    r.ints[0] = 5;
    CHECK(wx(SIOCIWFIRSTPRIV + 4, r) == 0);
    r = wreq();
    CHECK(wx(SIOCIWFIRSTPRIV + 5, r) == 0 && r.ints[0] == 5);
    r = wreq();
    r.addr.family = 1;
    r.addr.data[0] = 0x02;
    r.addr.data[5] = 0x77;
    CHECK(wx(SIOCIWFIRSTPRIV + 2, r) == 0);

    static u8 buf[512];
    r = wreq();
    r.data.pointer = buf;
    r.data.length = sizeof(buf);
    CHECK(wx(SIOCGIWSCAN, r) == -EOPNOTSUPP);
    CHECK(if_up() == 0);
    CHECK(set_essid("board") == 0);
    // With this firmware the adapter is the access point itself, so the carrier comes up without
    // any other network to join.
    CHECK(wait_for(carrier, 1, 3000));
    return 0;
}

// The order matters: the replug makes the interface appear, the join leaves the link to "cafe",
// the DHCP case sets the address used later, and the unplugging has to come last.
constexpr utest::test_case station_cases[] = {
    {"firmware refused then replugged", test_firmware_refused_then_replugged},
    {"identity", test_identity},
    {"settings", test_settings},
    {"scan", test_scan},
    {"join with and without key", test_join_with_and_without_key},
    {"dhcp and ping", test_dhcp_and_ping},
    {"tcp echo", test_tcp_echo},
    {"junk from the adapter", test_junk_from_the_adapter},
    {"broken record reads", test_broken_record_reads},
    {"access point goes away", test_access_point_goes_away},
    {"unplugged", test_unplugged},
};

constexpr utest::test_case ap_cases[] = {
    {"access point requests", test_access_point_requests},
};

}  // namespace

int main(int argc, char** argv, char**)
{
    // The first station case looks for the adapter under /sys, so sysfs must be mounted before the
    // cases run.
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    if (argc > 1 && strcmp(argv[1], "ap") == 0)
        return utest::run_cases("wifi ap", ap_cases);
    return utest::run_cases("wifi", station_cases);
}
