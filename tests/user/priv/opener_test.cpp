// Writes a set-uid-root program makes into an object an ordinary user
// (uid 65534) opened: /bin/suid_print prints its argument to its standard
// output, which the user points at a route or generic netlink socket, a
// raw HCI socket, a SCSI generic node, /proc/self/oom_score_adj and
// oom_adj.  Each such write is judged by the user's rights as well, so it
// is refused as the user's own is, and root's own requests still work.
// Also: a socket opened without privilege sends to no netlink group for a
// privileged caller, a v3 SCSI generic header never comes from the
// kernel's own copies (splice), and a loop device's writes and discards
// drop the set-id bits of the file a user bound, whoever opened it.  The SCSI generic node
// takes no pointer into kernel memory, copies no unread reply anywhere at
// the last close and gives the user zeroed pages; a FUSE connection's
// control files hold the set-uid program to the user's limits.  Run as
// /init; the exit status is the number of the first failed case.
#include "../progs/bt_client.h"
#include "../progs/setid_checks.h"

namespace {

using utest::close;
using utest::open;
using utest::slurp;
typedef unsigned char u8;
typedef unsigned short u16;

constexpr long NR_CHMOD = 4015, NR_LSEEK = 4019, NR_UMOUNT2 = 4052, NR_IOCTL = 4054, NR_FCNTL = 4055, NR_FSYNC = 4118,
               NR_SOCKET = 4183, NR_SENDTO = 4180, NR_RECVFROM = 4176, NR_SETRESUID = 4185, NR_POLL = 4188,
               NR_PRCTL = 4192, NR_GETDENTS64 = 4219, NR_SPLICE = 4304, NR_PIPE2 = 4328;
constexpr int O_RDWR = 2, O_WRONLY = 1, O_RDONLY = 0, O_NONBLOCK = 0x80, O_DIRECTORY = 0x10000, F_SETFL = 4,
              PR_SET_DUMPABLE = 4;
constexpr int EPERM = 1, EAGAIN = 11, EFAULT = 14, EACCES = 13, EINVAL = 22;
constexpr int AF_INET = 2, AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_ROUTE = 0, NETLINK_GENERIC = 16;
constexpr int MSG_DONTWAIT = 0x40;
constexpr u16 NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_CREATE = 0x400, NLMSG_NOOP = 1, NLMSG_ERROR = 2;
constexpr u16 RTM_NEWADDR = 20, RTM_DELADDR = 21, GENL_ID_CTRL = 16;
constexpr unsigned NOBODY = setid::NOBODY;

// Runs fn as the ordinary user in a child; 0 when it returned 0.
template <typename Fn>
int as_nobody(Fn fn)
{
    return setid::run_as(NOBODY, false, fn);
}

// text as /bin/suid_print's argument: every byte as "\xNN".
const char* escaped(const void* data, int n)
{
    static char out[1024];
    const char* hex = "0123456789abcdef";
    int k = 0;
    for (int i = 0; i < n && k + 5 < (int)sizeof out; i++) {
        u8 b = static_cast<const u8*>(data)[i];
        out[k++] = '\\';
        out[k++] = 'x';
        out[k++] = hex[b >> 4];
        out[k++] = hex[b & 15];
    }
    out[k] = 0;
    return out;
}

// Netlink --------------------------------------------------------------------

struct nlmsghdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};

struct nl_request {
    alignas(4) u8 buf[128] = {};
    int len = 16;
    nl_request(u16 type, u16 flags)
    {
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        h->type = type;
        h->flags = flags;
        h->seq = 1;
    }
    nl_request& put(const void* data, int n)
    {
        memcpy(buf + len, data, n);
        len += (n + 3) & ~3;
        reinterpret_cast<nlmsghdr*>(buf)->len = len;
        return *this;
    }
    nl_request& attr(u16 type, const void* data, int n)
    {
        u16 a[2] = {(u16)(4 + n), type};
        memcpy(buf + len, a, 4);
        len += 4;
        return put(data, n);
    }
};

int nl_socket(int protocol) { return sys(NR_SOCKET, AF_NETLINK, SOCK_RAW, protocol); }

// The error of the acknowledgement waiting on fd, or 1000 without one.
int nl_ack(int fd)
{
    alignas(4) static u8 reply[4096];
    for (;;) {
        int n = sys(NR_RECVFROM, fd, (long)reply, sizeof reply, MSG_DONTWAIT, 0, 0);
        if (n < 20)
            return 1000;
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (h->type == NLMSG_ERROR)
            return *reinterpret_cast<const int*>(reply + 16);
    }
}

// A request written to a fresh socket of the ordinary user's, by the user
// and then by the set-uid program: each must be refused with EPERM.  Then
// root's own socket and the program: accepted.
int refused_for_user_then_root(int protocol, const nl_request& r)
{
    int err = as_nobody([&] {
        int fd = nl_socket(protocol);
        if (fd < 0)
            return 1;
        if (write(fd, r.buf, r.len) != r.len || nl_ack(fd) != -EPERM)
            return 2;
        int st = setid::print_as_root(fd, escaped(r.buf, r.len));
        int ack = nl_ack(fd);
        if (st != 0 || ack != -EPERM) {
            printf("    the set-uid program's request as uid %u: status %d, ack %d\n", NOBODY, st, ack);
            return 3;
        }
        return 0;
    });
    CHECK(err == 0);
    int fd = nl_socket(protocol);
    CHECK(fd >= 0);
    CHECK(setid::print_as_root(fd, escaped(r.buf, r.len)) == 0);
    CHECK(nl_ack(fd) == 0);
    close(fd);
    return 0;
}

nl_request lo_addr(u16 type, u32 addr)
{
    nl_request r(type, NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE : 0));
    const u8 ifa[8] = {AF_INET, 8, 0, 0, 1, 0, 0, 0};  // lo
    r.put(ifa, sizeof ifa).attr(2, &addr, 4);          // IFA_LOCAL
    return r;
}

// RTM_NEWADDR 10.7.7.7/8 on lo; root's request adds it, as its delete shows.
int route_netlink()
{
    const u32 addr = 10 | 7 << 8 | 7 << 16 | 7 << 24;
    CHECK(refused_for_user_then_root(NETLINK_ROUTE, lo_addr(RTM_NEWADDR, addr)) == 0);
    int fd = nl_socket(NETLINK_ROUTE);
    nl_request del = lo_addr(RTM_DELADDR, addr);
    CHECK(write(fd, del.buf, del.len) == del.len && nl_ack(fd) == 0);
    // Only root's request had added it.
    CHECK(write(fd, del.buf, del.len) == del.len && nl_ack(fd) != 0);
    return 0;
}

// The family number the controller gives for name.
int genl_family(const char* name)
{
    nl_request r(GENL_ID_CTRL, NLM_F_REQUEST);
    const u8 genl[4] = {3, 1, 0, 0};  // CTRL_CMD_GETFAMILY
    r.put(genl, 4).attr(2, name, strlen(name) + 1);
    int fd = nl_socket(NETLINK_GENERIC);
    alignas(4) static u8 reply[1024];
    int n = write(fd, r.buf, r.len) == r.len ? sys(NR_RECVFROM, fd, (long)reply, sizeof reply, 0, 0, 0) : -1;
    close(fd);
    for (int off = 20; off + 6 <= n;) {
        u16 alen = reply[off] | reply[off + 1] << 8, type = reply[off + 2] | reply[off + 3] << 8;
        if (type == 1)  // CTRL_ATTR_FAMILY_ID
            return reply[off + 4] | reply[off + 5] << 8;
        if (alen < 4)
            break;
        off += (alen + 3) & ~3;
    }
    return -1;
}

// An admin command of generic netlink: the "tcp_metrics" delete without
// an address, which empties the cache.
int generic_netlink_admin()
{
    int fam = genl_family("tcp_metrics");
    CHECK(fam >= 16);
    nl_request flush((u16)fam, NLM_F_REQUEST | NLM_F_ACK);
    const u8 genl[4] = {2, 1, 0, 0};  // TCP_METRICS_CMD_DEL
    flush.put(genl, 4);
    CHECK(refused_for_user_then_root(NETLINK_GENERIC, flush) == 0);
    return 0;
}

// A route socket opened while the effective uid was 65534 (with root's
// saved): once root again, the task may not send through it to a group,
// which needs CAP_NET_ADMIN, while through its own socket it may.
int netlink_group_send()
{
    struct sockaddr_nl {
        u16 family, pad;
        u32 pid, groups;
    } to = {AF_NETLINK, 0, 0, 1};
    nl_request noop(NLMSG_NOOP, NLM_F_REQUEST);
    auto send = [&](int fd) { return (int)sys(NR_SENDTO, fd, (long)noop.buf, noop.len, 0, (long)&to, sizeof to); };
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETRESUID, -1, NOBODY, -1))
            exit_(1);
        int fd = nl_socket(NETLINK_ROUTE);
        if (sys(NR_SETRESUID, -1, 0, -1) || fd < 0)
            exit_(2);
        int err = send(fd);
        if (err != -EPERM) {
            printf("    a group send through uid %u's socket: %d\n", NOBODY, err);
            exit_(3);
        }
        exit_(0);
    }
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
    int fd = nl_socket(NETLINK_ROUTE);
    CHECK(send(fd) == noop.len);
    return 0;
}

// Raw HCI socket -------------------------------------------------------------

constexpr unsigned HCI_PSCAN = 1u << 3, HCI_ISCAN = 1u << 4;

unsigned hci0_flags()
{
    int fd = sys(NR_SOCKET, btc::AF_BLUETOOTH, SOCK_RAW, btc::BTPROTO_HCI);
    btc::dev_info di = {};
    int err = btc::ioctl(fd, btc::HCIGETDEVINFO, &di);
    close(fd);
    return err ? 0 : di.flags;
}

// Waits for hci0's scan flags to become want: whether they did.
bool scan_flags_become(unsigned want)
{
    for (int t = 0; t < 40; t++) {
        if ((hci0_flags() & (HCI_PSCAN | HCI_ISCAN)) == want)
            return true;
        btc::sleep_ms(50);
    }
    return false;
}

// Commands beyond the filter and data packets need CAP_NET_RAW on a raw
// HCI socket: Write Scan Enable (page and inquiry scan) and an ACL packet
// written for the user are refused, and the scan stays off; root's turns
// it on.  A command within the filter (Read Local Name) passes for anyone.
int raw_hci()
{
    CHECK(btc::hci0_up() == 0);
    const u8 scan_off[] = {0x01, 0x1a, 0x0c, 0x01, 0x00}, scan_on[] = {0x01, 0x1a, 0x0c, 0x01, 0x03};
    const u8 acl[] = {0x02, 0x01, 0x00, 0x01, 0x00, 0x00};
    const u8 read_name[] = {0x01, 0x14, 0x0c, 0x00};
    int root_fd = btc::hci_socket(0, btc::CH_RAW);
    CHECK(root_fd >= 0);
    CHECK(write(root_fd, scan_off, sizeof scan_off) == sizeof scan_off);
    CHECK(scan_flags_become(0));
    int err = as_nobody([&] {
        int fd = btc::hci_socket(0, btc::CH_RAW);
        if (fd < 0)
            return 1;
        if (write(fd, scan_on, sizeof scan_on) != -EPERM || write(fd, acl, sizeof acl) != -EPERM)
            return 2;
        int st[3] = {setid::print_as_root(fd, escaped(scan_on, sizeof scan_on)),
                     setid::print_as_root(fd, escaped(acl, sizeof acl)),
                     setid::print_as_root(fd, escaped(read_name, sizeof read_name))};
        if (st[0] != EPERM || st[1] != EPERM || st[2] != 0) {
            printf("    the set-uid program's packets as uid %u: %d %d %d\n", NOBODY, st[0], st[1], st[2]);
            return 3;
        }
        return 0;
    });
    CHECK(err == 0);
    btc::sleep_ms(200);
    CHECK((hci0_flags() & (HCI_PSCAN | HCI_ISCAN)) == 0);
    CHECK(setid::print_as_root(root_fd, escaped(scan_on, sizeof scan_on)) == 0);
    CHECK(scan_flags_become(HCI_PSCAN | HCI_ISCAN));
    CHECK(write(root_fd, scan_off, sizeof scan_off) == sizeof scan_off);
    close(root_fd);
    return 0;
}

// SCSI generic ---------------------------------------------------------------

struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    u8 cmd_len, mx_sb_len;
    u16 iovec_count;
    unsigned dxfer_len;
    void* dxferp;
    const u8* cmdp;
    void* sbp;
    unsigned timeout, flags;
    int pack_id;
    void* usr_ptr;
    u8 status, masked_status, msg_status, sb_len_wr;
    u16 host_status, driver_status;
    int resid;
    unsigned duration, info;
};
static_assert(sizeof(sg_io_hdr) == 64);

constexpr u8 kTur[6] = {};

// A v3 header of TEST UNIT READY whose command is at cdb.
sg_io_hdr tur_header(const u8* cdb)
{
    sg_io_hdr h = {};
    h.interface_id = 'S';
    h.dxfer_direction = -1;  // none
    h.cmd_len = 6;
    h.cmdp = cdb;
    h.timeout = 20000;
    h.pack_id = 7;
    return h;
}

// Six zero bytes in the loaded text of /bin/suid_print: a TEST UNIT READY
// command at an address its process has, found in its program headers.
const u8* zeros_in_printer()
{
    static u8 head[4096], seg[65536];
    int fd = open("/bin/suid_print", O_RDONLY);
    int n = fd < 0 ? -1 : read(fd, head, sizeof head);
    u32 phoff, vaddr, offset, filesz;
    u16 phentsize = head[42] | head[43] << 8, phnum = head[44] | head[45] << 8;
    memcpy(&phoff, head + 28, 4);
    for (u16 i = 0; n >= 52 && i < phnum; i++) {
        const u8* ph = head + phoff + i * phentsize;
        if (ph + 32 > head + n || (ph[0] | ph[1] << 8) != 1)  // PT_LOAD
            continue;
        memcpy(&offset, ph + 4, 4);
        memcpy(&vaddr, ph + 8, 4);
        memcpy(&filesz, ph + 16, 4);
        int got = sys(NR_LSEEK, fd, offset, 0) == (long)offset
                      ? read(fd, seg, filesz < sizeof seg ? filesz : sizeof seg)
                      : -1;
        for (int at = 0; at + 6 <= got; at++) {
            if (!memcmp(seg + at, kTur, 6)) {
                close(fd);
                return reinterpret_cast<const u8*>(vaddr + at);
            }
        }
    }
    close(fd);
    return nullptr;
}

// The reply on fd (already done, or waited for): its SCSI status, or the
// read's error.
int sg_reply(int fd)
{
    sg_io_hdr h = {};
    h.interface_id = 'S';
    int n = read(fd, &h, sizeof h);
    return n == (int)sizeof h ? h.status | h.host_status << 8 | h.driver_status << 16 : n < 0 ? n : -1000;
}

// A v3 header the set-uid program writes to a node the user opened would
// have the kernel take its command (and data) from the program's memory:
// refused with EACCES, and nothing is queued.  Root's node: the command
// runs and its reply comes back.
int sg_v3_for_user()
{
    const u8* cdb = zeros_in_printer();
    CHECK(cdb);
    CHECK(sys(NR_CHMOD, (long)"/dev/sg0", 0666) == 0);
    sg_io_hdr h = tur_header(cdb);
    int err = as_nobody([&] {
        int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
        if (fd < 0)
            return 1;
        int st = setid::print_as_root(fd, escaped(&h, sizeof h));
        int pending = sg_reply(fd);
        if (st != EACCES || pending != -EAGAIN) {
            printf("    the set-uid program's v3 header as uid %u: status %d, reply %d\n", NOBODY, st, pending);
            return 2;
        }
        // The legacy header carries its command and data inline: it passes.
        u8 legacy[36 + 6] = {};
        legacy[0] = sizeof legacy;  // pack_len
        legacy[4] = 36;             // reply_len
        return setid::print_as_root(fd, escaped(legacy, sizeof legacy)) == 0 ? 0 : 3;
    });
    CHECK(err == 0);
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(setid::print_as_root(fd, escaped(&h, sizeof h)) == 0);
    CHECK(sg_reply(fd) == 0);
    close(fd);
    return 0;
}

long splice(int in, int out, unsigned len) { return sys(NR_SPLICE, in, 0, out, 0, len, 0); }

// The kernel's own copies (splice, under which a header's pointers would
// reach kernel memory) neither write a v3 header nor read its reply; the
// reply waits for the opener's own read.
int sg_v3_in_kernel_context()
{
    int fd = open("/dev/sg0", O_RDWR);
    int p[2];
    CHECK(fd >= 0 && sys(NR_PIPE2, (long)p, 0) == 0);
    sg_io_hdr h = tur_header(kTur);
    CHECK(write(p[1], &h, sizeof h) == sizeof h);
    CHECK(splice(p[0], fd, sizeof h) == -EACCES);
    CHECK(write(fd, &h, sizeof h) == sizeof h);
    CHECK(splice(fd, p[1], sizeof h) == -EACCES);
    CHECK(sys(NR_FCNTL, fd, F_SETFL, O_NONBLOCK) == 0);
    CHECK(sg_reply(fd) == 0);
    close(fd);
    return 0;
}

constexpr u8 kInquiry[6] = {0x12, 0, 0, 0, 36, 0};

// A v3 header of INQUIRY reading its 36 bytes to data.
sg_io_hdr inquiry_header(void* data)
{
    sg_io_hdr h = tur_header(kInquiry);
    h.dxfer_direction = -3;  // from the device
    h.dxfer_len = 36;
    h.dxferp = data;
    return h;
}

// The kernel's own address (the unmapped segment) of the byte at p, from
// /proc/self/pagemap: memory the kernel may write and its user may not
// name, which the test can still read back.  0 when it has none.
u32 kernel_alias(const void* p)
{
    u64 entry = 0;
    int fd = open("/proc/self/pagemap", O_RDONLY);
    bool ok = fd >= 0 && sys(NR_LSEEK, fd, (long)((u32)p >> 12) * 8, 0) >= 0 && read(fd, &entry, 8) == 8;
    close(fd);
    u64 pfn = entry & ((1ull << 55) - 1);
    if (!ok || !(entry >> 63) || pfn >= 0x20000)
        return 0;
    return 0x80000000u | (u32)pfn << 12 | ((u32)p & 0xfff);
}

// The completed reply on fd is there to read (within two seconds).
bool reply_waiting(int fd)
{
    struct {
        int fd;
        short events, revents;
    } p = {fd, 1, 0};  // POLLIN
    return sys(NR_POLL, (long)&p, 1, 2000) == 1 && (p.revents & 1);
}

// A v3 header whose command, sense buffer, data or iovec entry lies in
// kernel memory is refused with EFAULT, so nothing is queued that the
// last close could finish there.  The target is the kernel's address of
// a page the test shares with the user's process, so a copy would show.
int sg_v3_kernel_pointers()
{
    enum class where { command, sense, data, iovec };
    static const struct {
        const char* name;
        where at;
    } rows[] = {{"the command", where::command},
                {"the sense buffer", where::sense},
                {"the data", where::data},
                {"an iovec entry", where::iovec}};
    u8* page = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    CHECK(!mmap_failed(page));
    memset(page, 0x5a, 4096);
    const u32 alias = kernel_alias(page);
    CHECK(alias);
    CHECK(sys(NR_CHMOD, (long)"/dev/sg0", 0666) == 0);
    int err = as_nobody([alias] {
        int fd = open("/dev/sg0", O_RDWR);
        if (fd < 0)
            return 100;
        int first = 0;
        for (const auto& r : rows) {
            sg_io_hdr h = tur_header(kTur);
            struct {
                u32 base, len;
            } iov = {alias, 36};
            switch (r.at) {
            case where::command:
                h.cmdp = reinterpret_cast<const u8*>(alias);
                break;
            case where::sense:
                h.mx_sb_len = 32;
                h.sbp = reinterpret_cast<void*>(alias);
                break;
            case where::data:
                h = inquiry_header(reinterpret_cast<void*>(alias));
                break;
            case where::iovec:
                h = inquiry_header(&iov);
                h.iovec_count = 1;
                break;
            }
            int n = write(fd, &h, sizeof h);
            if (n != -EFAULT) {
                printf("    %s in kernel memory, as uid %u: write %d\n", r.name, NOBODY, n);
                first = first ? first : (int)(&r - rows) + 1;
            }
        }
        // The last close; a worker finishes whatever was queued.
        close(fd);
        btc::sleep_ms(100);
        return first;
    });
    int changed = 0;
    while (changed < 4096 && page[changed] == 0x5a)
        changed++;
    if (changed < 4096)
        printf("    the kernel wrote the shared page from byte %d on\n", changed);
    munmap(page, 4096);
    CHECK(err == 0 && changed == 4096);
    return 0;
}

// A reply nobody read before the last close is finished by a worker
// thread in whatever address space it finds: its data is dropped, not
// copied to the address the header named, which there may be anyone's
// memory.  Here it is the writer's own buffer, which the worker finds
// when it runs right after the writer's close.
int sg_v3_unread_at_close()
{
    int err = as_nobody([] {
        static u8 buf[36];
        memset(buf, 0x5a, sizeof buf);
        int fd = open("/dev/sg0", O_RDWR);
        sg_io_hdr h = inquiry_header(buf);
        if (fd < 0 || write(fd, &h, sizeof h) != sizeof h || !reply_waiting(fd))
            return 1;
        close(fd);
        btc::sleep_ms(100);
        for (u8 b : buf) {
            if (b != 0x5a) {
                printf("    the unread reply reached its buffer after the close\n");
                return 2;
            }
        }
        return 0;
    });
    CHECK(err == 0);
    return 0;
}

// Pages the set-uid program's legacy command gets beyond the node's
// reserve keep nothing of their last use for the user: the reply past
// INQUIRY's 36 bytes reads as zeros.  Root's command just before sends
// 512 KiB of a pattern through such pages, which go back free with it.
int sg_legacy_fresh_pages()
{
    constexpr unsigned kDirty = 512 * 1024;
    u8* pattern = static_cast<u8*>(mmap(nullptr, kDirty, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK(!mmap_failed(pattern));
    memset(pattern, 0xa5, kDirty);
    sg_io_hdr h = tur_header(kTur);
    h.dxfer_direction = -2;  // to the device
    h.dxfer_len = kDirty;
    h.dxferp = pattern;
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0 && write(fd, &h, sizeof h) == sizeof h && sg_reply(fd) == 0);
    close(fd);
    munmap(pattern, kDirty);
    int err = as_nobody([] {
        constexpr int kHeader = 36, kData = 64 * 1024;  // twice the reserve
        static u8 reply[kHeader + kData];
        u8 legacy[kHeader + 6] = {};
        legacy[0] = sizeof legacy;  // pack_len
        const int reply_len = kHeader + kData;
        memcpy(legacy + 4, &reply_len, 4);
        memcpy(legacy + kHeader, kInquiry, sizeof kInquiry);
        int fd = open("/dev/sg0", O_RDWR);
        if (fd < 0 || setid::print_as_root(fd, escaped(legacy, sizeof legacy)) != 0)
            return 1;
        int n = read(fd, reply, sizeof reply);
        if (n != (int)sizeof reply)
            return 2;
        for (int i = kHeader + 36; i < n; i++) {
            if (reply[i]) {
                printf("    byte %d of the reply past the data: 0x%x\n", i - kHeader, reply[i]);
                return 3;
            }
        }
        return 0;
    });
    CHECK(err == 0);
    return 0;
}

// Out-of-memory adjustments -----------------------------------------------------

// Lowering a process's adjustment needs CAP_SYS_RESOURCE: the set-uid
// program printing into the user's own /proc/self files is refused and
// the values stay; root's file takes them.
int oom_adjustments()
{
    static const struct {
        const char* file;
        const char* low;
    } rows[] = {{"/proc/self/oom_score_adj", "-1000"}, {"/proc/self/oom_adj", "-17"}};
    for (const auto& r : rows) {
        int err = as_nobody([&r] {
            // The change of ids left the process's /proc files to root.
            sys(NR_PRCTL, PR_SET_DUMPABLE, 1);
            int fd = open(r.file, O_WRONLY);
            char now[16];
            int st = setid::print_as_root(fd, r.low);
            if (fd < 0 || st != EACCES || slurp(r.file, now, sizeof now) <= 0 || strcmp(now, "0\n")) {
                printf("    %s as uid %u: status %d\n", r.file, NOBODY, st);
                return 1;
            }
            return 0;
        });
        CHECK(err == 0);
        // Root's, in a child, so that the next row starts from 0 again.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(r.file, O_WRONLY);
            char now[16];
            bool ok = setid::print_as_root(fd, r.low) == 0 && slurp(r.file, now, sizeof now) > 0 &&
                      !memcmp(now, r.low, strlen(r.low)) && now[strlen(r.low)] == '\n';
            exit_(ok ? 0 : 1);
        }
        int status = -1;
        CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
    }
    return 0;
}

// Loop devices -----------------------------------------------------------------

constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01, LOOP_SET_STATUS64 = 0x4C04, BLKDISCARD = 0x20001277;

struct loop_info64 {
    u64 lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
    u32 lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
    char lo_file_name[64];
    char lo_crypt_name[64];
    u8 lo_encrypt_key[32];
    u64 lo_init[2];
};
static_assert(sizeof(loop_info64) == 232);

// A user with a writable loop node binds a world-writable set-uid-root
// program and writes one sector into it, or discards a page of it: the
// loop thread's write and punch drop the bits as the user's own would,
// also through a descriptor root opened and handed to the user.  A device
// root bound keeps them, whoever writes through it.
int loop_writes()
{
    static const struct {
        const char* name;
        unsigned opener, binder, writer;
        bool discard;
        unsigned want;
    } rows[] = {
        {"/mnt/loop-written", NOBODY, NOBODY, NOBODY, false, 0777},
        {"/mnt/loop-discarded", NOBODY, NOBODY, NOBODY, true, 0777},
        {"/mnt/loop-written-by-root", 0, 0, 0, false, 06777},
        {"/mnt/loop-written-root-opened", 0, NOBODY, NOBODY, false, 0777},
        {"/mnt/loop-discarded-root-opened", 0, NOBODY, NOBODY, true, 0777},
        {"/mnt/loop-root-bound-user-written", 0, 0, NOBODY, false, 06777},
    };
    CHECK(sys(nr::mount, (long)"none", (long)"/mnt", (long)"tmpfs", 0, 0) == 0);
    CHECK(sys(NR_CHMOD, (long)"/dev/loop0", 0666) == 0);
    // The status record (all defaults) sets up discards.
    auto bind = [](int dev, int file) {
        loop_info64 info = {};
        return !sys(NR_IOCTL, dev, LOOP_SET_FD, file) && !sys(NR_IOCTL, dev, LOOP_SET_STATUS64, (long)&info);
    };
    int first = 0;
    for (const auto& r : rows) {
        CHECK(setid::root_program(r.name, 06777));
        int root_file = r.opener == 0 ? open(r.name, O_RDWR) : -1;
        int root_dev = r.binder == 0 ? open("/dev/loop0", O_RDWR) : -1;
        CHECK(r.opener != 0 || root_file >= 0);
        CHECK(r.binder != 0 || (root_dev >= 0 && bind(root_dev, root_file)));
        int err = setid::run_as(r.writer, false, [&r, &bind, root_file] {
            int file = root_file >= 0 ? root_file : open(r.name, O_RDWR), dev = open("/dev/loop0", O_RDWR);
            if (file < 0 || dev < 0 || (r.binder != 0 && !bind(dev, file)))
                return 1;
            int bad;
            if (r.discard) {
                u64 range[2] = {setid::ZEROS, 4096};
                bad = sys(NR_IOCTL, dev, BLKDISCARD, (long)range) != 0;
            } else {
                static char sector[512];
                memset(sector, 0x5a, sizeof sector);
                bad = sys(NR_LSEEK, dev, setid::ZEROS, 0) != setid::ZEROS ||
                      write(dev, sector, sizeof sector) != sizeof sector || sys(NR_FSYNC, dev) != 0;
            }
            if (r.binder != 0)
                sys(NR_IOCTL, dev, LOOP_CLR_FD, 0);
            close(dev);
            if (file != root_file)
                close(file);
            return bad ? 2 : 0;
        });
        if (root_dev >= 0) {
            sys(NR_IOCTL, root_dev, LOOP_CLR_FD, 0);
            close(root_dev);
        }
        close(root_file);
        if (err || !setid::holds(r.name, setid::S_IFREG, r.want)) {
            printf("    %s: status %d\n", r.name, err);
            first = first ? first : __LINE__;
        }
    }
    CHECK(sys(NR_UMOUNT2, (long)"/mnt", 0) == 0);
    return first;
}

// FUSE control files -------------------------------------------------------------

// The one connection directory under /sys/fs/fuse/connections, into dir.
bool fuse_connection_dir(char* dir, int size)
{
    alignas(8) static u8 ents[1024];
    int fd = open("/sys/fs/fuse/connections", O_RDONLY | O_DIRECTORY);
    int n = fd < 0 ? -1 : sys(NR_GETDENTS64, fd, (long)ents, sizeof ents);
    close(fd);
    for (int off = 0; off + 19 < n;) {
        u16 reclen = ents[off + 16] | ents[off + 17] << 8;
        const char* name = reinterpret_cast<const char*>(ents + off + 19);
        if (name[0] != '.') {
            snprintf(dir, size, "/sys/fs/fuse/connections/%s", name);
            return true;
        }
        if (!reclen)
            break;
        off += reclen;
    }
    return false;
}

// A connection's background limits may exceed the global ones only for a
// privileged writer: the set-uid program printing into the control files
// of a connection the user owns is held to them as the user is; root's
// own write passes.  No daemon answers: the files exist from the mount on.
int fuse_control_limits()
{
    static const struct {
        const char* file;
        const char* global;
    } rows[] = {{"max_background", "max_user_bgreq"}, {"congestion_threshold", "max_user_congthresh"}};
    char path[120], dir[80];
    for (const auto& r : rows) {
        snprintf(path, sizeof path, "/sys/module/fuse/parameters/%s", r.global);
        CHECK(utest::write_text(path, "20") == 2);
    }
    int dev = open("/dev/fuse", O_RDWR);
    CHECK(dev >= 0);
    char opts[96];
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=%u,group_id=%u", dev, NOBODY, NOBODY);
    CHECK(sys(nr::mount, (long)"fuse", (long)"/mnt", (long)"fuse", 0, (long)opts) == 0);
    CHECK(sys(nr::mount, (long)"fusectl", (long)"/sys/fs/fuse/connections", (long)"fusectl", 0, 0) == 0);
    CHECK(fuse_connection_dir(dir, sizeof dir));
    int first = 0;
    for (const auto& r : rows) {
        snprintf(path, sizeof path, "%s/%s", dir, r.file);
        char before[16], now[16];
        CHECK(slurp(path, before, sizeof before) > 0);
        int err = as_nobody([&path] {
            int fd = open(path, O_WRONLY);
            if (fd < 0)
                return 1;
            int own = write(fd, "100", 3), st = setid::print_as_root(fd, "100");
            if (own != -EINVAL || st != EINVAL) {
                printf("    %s as uid %u: its own write %d, the set-uid program's status %d\n", path, NOBODY, own, st);
                return 2;
            }
            return 0;
        });
        if (err || slurp(path, now, sizeof now) <= 0 || strcmp(now, before)) {
            printf("    %s: status %d\n", r.file, err);
            first = first ? first : __LINE__;
        }
        int fd = open(path, O_WRONLY);
        CHECK(fd >= 0 && setid::print_as_root(fd, "100") == 0);
        close(fd);
        CHECK(slurp(path, now, sizeof now) > 0 && !strcmp(now, "100\n"));
    }
    close(dev);
    CHECK(sys(NR_UMOUNT2, (long)"/sys/fs/fuse/connections", 0) == 0);
    CHECK(sys(NR_UMOUNT2, (long)"/mnt", 0) == 0);
    return first;
}

const utest::test_case cases[] = {
    {"route netlink", route_netlink},
    {"generic netlink admin command", generic_netlink_admin},
    {"netlink group send", netlink_group_send},
    {"raw HCI socket", raw_hci},
    {"sg v3 header for the user", sg_v3_for_user},
    {"sg v3 header in kernel context", sg_v3_in_kernel_context},
    {"sg v3 pointers into kernel memory", sg_v3_kernel_pointers},
    {"sg v3 reply unread at the last close", sg_v3_unread_at_close},
    {"sg legacy reply on fresh pages", sg_legacy_fresh_pages},
    {"oom adjustments", oom_adjustments},
    {"loop writes and discards", loop_writes},
    {"fuse control limits", fuse_control_limits},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0) ||
        sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) ||
        sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0)) {
        printf("opener tests: set-up failed\n");
        return 100;
    }
    return utest::run_cases("opener", cases);
}
