// Configuring one interface before the first program runs: from the
// "ip=" boot option, or by asking the network with DHCP, BOOTP or RARP.
// The interface gets its address, netmask, broadcast address and MTU, a
// default route is added, and the host and domain names and name servers
// are taken; /proc/net/pnp shows the outcome.
#include <net/arp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <drelm/etherdevice.h>
#include <drelm/if.h>
#include <drelm/inetdevice.h>
#include <drelm/init.h>
#include <drelm/netdevice.h>
#include <drelm/proc_fs.h>
#include <drelm/random.h>
#include <net/rtnetlink.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sockios.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/udp.h>
#include <drelm/utsname.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 NONE = 0xffffffffu;  // an address not set
// These are bits of one mask. IC_USE_DHCP refines IC_BOOTP and lies outside IC_PROTO, so a value
// holding 0x100 alone names no protocol in use: 0x101 & 0xff is IC_BOOTP, but 0x100 & 0xff is 0.
constexpr int IC_BOOTP = 1, IC_RARP = 2, IC_USE_DHCP = 0x100, IC_PROTO = 0xff;
constexpr int CONF_OPEN_RETRIES = 2, CONF_SEND_RETRIES = 6, CONF_POST_OPEN = 10, CONF_CARRIER_TIMEOUT = 120000;
constexpr int CONF_DEV_WAIT_TRIES = 12;
// With one interface and no random part, the six rounds wait about 2, 3.5, 6.1, 10.7, 18.8 and 30
// seconds; the last would be 32.8 without the cap.
constexpr unsigned long CONF_BASE_TIMEOUT = HZ * 2, CONF_TIMEOUT_RANDOM = HZ, CONF_TIMEOUT_MULT = 7,
                        CONF_TIMEOUT_DIV = 4, CONF_TIMEOUT_MAX = HZ * 30, CONF_INTER_TIMEOUT = HZ / 2;
constexpr int CONF_NAMESERVERS_MAX = 3;
constexpr int DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5;
constexpr u16 ETH_P_RARP = 0x8035;
constexpr int ARPOP_RREQUEST = 3, ARPOP_RREPLY = 4;
constexpr u8 ic_bootp_cookie[4] = {99, 130, 83, 99};
// Sent as the data of option 55. Each code here has a case in ic_do_bootp_ext, so a code added
// here needs a case there to have any effect.
constexpr u8 ic_req_params[] = {1, 3, 6, 12, 15, 17, 26, 40};

// What survives start-up: the protocol used and what /proc/net/pnp shows.
int ic_proto_used;
char ic_domain[64];
u32 ic_nameservers[CONF_NAMESERVERS_MAX] = {NONE, NONE, NONE};
u32 ic_servaddr = NONE;

// Data marked __initdata is freed once start-up is over, so pnp_seq_show, which runs at any later
// time, may read only the four variables above.
int ic_enable __initdata;
int ic_set_manually __initdata;
int ic_proto_enabled __initdata = IC_BOOTP | IC_RARP | IC_USE_DHCP;
int ic_proto_have_if __initdata;
// Zero while waiting, then IC_BOOTP or IC_RARP. The receive handlers set it under ic_recv_lock and
// ic_dynamic polls it without the lock, hence volatile.
volatile int ic_got_reply __initdata;
int ic_dhcp_msgtype __initdata;
u32 ic_myaddr __initdata = NONE;
u32 ic_addrservaddr __initdata = NONE;
u32 ic_gateway __initdata = NONE;
u32 ic_netmask __initdata = NONE;
u32 root_server_addr __initdata = NONE;
char root_server_path[256] __initdata;
char user_dev_name[IFNAMSIZ] __initdata;
char vendor_class_identifier[253] __initdata;
int ic_host_name_set __initdata;
// Zero means that no MTU was learned, and ic_setup_if then leaves the device's own.
int ic_dev_mtu __initdata;
net_device* ic_dev __initdata;
// The transaction id of the interface being asked at the moment. ic_dynamic sets it before each
// send, and ic_bootp_recv drops replies that carry another one.
u32 ic_dev_xid __initdata;
DEFINE_SPINLOCK(ic_recv_lock);

// One opened interface: the flags to give back in ic_close_devs, the protocols it can carry
// (IC_BOOTP, IC_RARP) and the id that marks its requests. The list keeps device order, which is
// also the order of asking.
struct ic_device {
    ic_device* next;
    net_device* dev;
    unsigned short flags;
    short able;
    u32 xid;
};

ic_device* ic_first_dev __initdata;

// The 576-byte request, headers included.
struct bootp_pkt {
    iphdr iph;
    udphdr udph;
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    u32 xid;
    u16 secs;
    u16 flags;
    u32 client_ip;
    u32 your_ip;
    u32 server_ip;
    u32 relay_ip;
    u8 hw_addr[16];
    u8 serv_name[64];
    u8 boot_file[128];
    u8 exten[312];
};
// The struct is laid straight over packet data, so its layout must hold no padding: 20 bytes of
// IP, 8 of UDP and 236 fixed bytes put the options at 264, and 264 + 312 = 576.
static_assert(sizeof(bootp_pkt) == 576 && __builtin_offsetof(bootp_pkt, exten) == 264);
constexpr int BOOTP_FIXED = 236;  // the BOOTP part after the UDP header before the options

bool __init ic_is_init_dev(const net_device* dev)
{
    // Loopback is refused even when it is the device named in "ip=". A named device needs no other
    // quality; without a name, a device must be point-to-point or broadcast and its name must not
    // start with "dummy".
    if (dev->flags & IFLAG_LOOPBACK)
        return false;
    if (user_dev_name[0])
        return !strcmp(dev->name, user_dev_name);
    return (dev->flags & (IFLAG_POINTOPOINT | IFLAG_BROADCAST)) && strncmp(dev->name, "dummy", 5);
}

// Opens the loopback devices and every candidate; -ENODEV when none could
// be opened, -ENOMEM without memory.
int __init ic_open_devs(void)
{
    // Points at the link to fill next, first the list head and then each entry's next field, so
    // entries are appended without a special case for the first.
    ic_device **last = &ic_first_dev, *d;
    net_device* dev;
    rtnl_lock();
    for_each_netdev(&init_net, dev) {
        // Loopback devices are brought up but not put on the list, so ic_close_devs leaves them
        // up.
        if ((dev->flags & IFLAG_LOOPBACK) && dev_change_flags(dev, dev->flags | IFLAG_UP) < 0)
            printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
    }
    for_each_netdev(&init_net, dev) {
        if (!ic_is_init_dev(dev))
            continue;
        int able = 0;
        if (dev->mtu >= 364)
            able |= IC_BOOTP;
        else
            printk(KERN_WARNING "DHCP/BOOTP: Ignoring device %s, MTU %d too small", dev->name, dev->mtu);
        if (!(dev->flags & IFLAG_NOARP))
            able |= IC_RARP;
        // Drops what the boot option ruled out. A device with ARP but an MTU of 300 is left with
        // IC_RARP, and after "ip=dhcp" with nothing, so it is skipped. With no protocol enabled at
        // all, devices are not filtered this way.
        able &= ic_proto_enabled;
        if (ic_proto_enabled && !able)
            continue;
        // Taken before the device is brought up, so that ic_close_devs can restore the earlier
        // state; a device that was already up stays up.
        const unsigned short oflags = dev->flags;
        if (dev_change_flags(dev, oflags | IFLAG_UP) < 0) {
            printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
            continue;
        }
        d = static_cast<ic_device*>(kmalloc(sizeof(ic_device), GFP_KERNEL));
        if (!d) {
            rtnl_unlock();
            return -ENOMEM;
        }
        d->dev = dev;
        *last = d;
        last = &d->next;
        d->flags = oflags;
        d->able = able;
        // A random id for each interface lets the receive handler tell which request a reply
        // belongs to.
        if (able & IC_BOOTP)
            get_random_bytes(&d->xid, sizeof(u32));
        else
            d->xid = 0;
        ic_proto_have_if |= able;
    }
    *last = nullptr;

    // Wait for a carrier on one of the opened interfaces.
    if (ic_first_dev) {
        // Running out of time here is no error: the interfaces are used even if no carrier showed
        // up within the 120 seconds.
        const unsigned long start = jiffies;
        while (time_before(jiffies, start + msecs_to_jiffies(CONF_CARRIER_TIMEOUT))) {
            bool carrier = false;
            for_each_netdev(&init_net, dev) {
                if (ic_is_init_dev(dev) && netif_carrier_ok(dev)) {
                    carrier = true;
                    break;
                }
            }
            if (carrier)
                break;
            msleep(1);
        }
    }
    rtnl_unlock();
    if (!ic_first_dev) {
        if (user_dev_name[0])
            printk(KERN_ERR "IP-Config: Device `%s' not found\n", user_dev_name);
        else
            printk(KERN_ERR "IP-Config: No network devices available\n");
        return -ENODEV;
    }
    return 0;
}

// Every opened interface but the configured one gets its flags back.
void __init ic_close_devs(void)
{
    rtnl_guard g;
    ic_device* next = ic_first_dev;
    while (ic_device* d = next) {
        // The next pointer is read before the entry is freed.
        next = d->next;
        net_device* dev = d->dev;
        // ic_dev must be chosen before this runs on the success path, or the configured interface
        // would lose its IFLAG_UP along with the others.
        if (dev != ic_dev)
            dev_change_flags(dev, d->flags);
        kfree(d);
    }
    ic_first_dev = nullptr;
}

void __init set_sockaddr(sockaddr_in* sin, u32 addr, u16 port)
{
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    sin->sin_port = port;
}

// The address, route and device requests, issued as if from user space
// with a kernel buffer.
template <typename Fn>
int __init ic_kernel_ioctl(Fn call)
{
    // The request handlers copy their argument with the user-space access functions, which refuse
    // kernel addresses until the limit is raised. The old limit must be put back on the way out,
    // whatever the call returned.
    mm_segment_t oldfs = get_fs();
    set_fs(get_ds());
    const int res = call();
    set_fs(oldfs);
    return res;
}

int __init ic_devinet_ioctl(unsigned int cmd, ifreq* arg)
{
    return ic_kernel_ioctl([&] { return devinet_ioctl(&init_net, cmd, arg); });
}

int __init ic_dev_ioctl(unsigned int cmd, ifreq* arg)
{
    return ic_kernel_ioctl([&] { return dev_ioctl(&init_net, cmd, arg); });
}

int __init ic_route_ioctl(unsigned int cmd, rtentry* arg)
{
    return ic_kernel_ioctl([&] { return ip_rt_ioctl(&init_net, cmd, arg); });
}

// The address goes first, because the netmask and broadcast requests change an address that the
// interface already has. Any of these three failing ends the configuration.
int __init ic_setup_if(void)
{
    ifreq ir = {};
    strcpy(ir.ifr_name, ic_dev->name);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ir.ifr_addr);
    set_sockaddr(sin, ic_myaddr, 0);
    int err = ic_devinet_ioctl(SIOCSIFADDR, &ir);
    if (err < 0) {
        printk(KERN_ERR "IP-Config: Unable to set interface address (%d)\n", err);
        return -1;
    }
    set_sockaddr(sin, ic_netmask, 0);
    err = ic_devinet_ioctl(SIOCSIFNETMASK, &ir);
    if (err < 0) {
        printk(KERN_ERR "IP-Config: Unable to set interface netmask (%d)\n", err);
        return -1;
    }
    set_sockaddr(sin, ic_myaddr | ~ic_netmask, 0);
    err = ic_devinet_ioctl(SIOCSIFBRDADDR, &ir);
    if (err < 0) {
        printk(KERN_ERR "IP-Config: Unable to set interface broadcast address (%d)\n", err);
        return -1;
    }
    // Handle the MTU learned by DHCP; a failure is only reported.
    if (ic_dev_mtu) {
        strcpy(ir.ifr_name, ic_dev->name);
        ir.ifr_mtu = ic_dev_mtu;
        err = ic_dev_ioctl(SIOCSIFMTU, &ir);
        if (err < 0)
            printk(KERN_ERR "IP-Config: Unable to set interface mtu to %d (%d)\n", ic_dev_mtu, err);
    }
    return 0;
}

// Runs after ic_setup_if, since the gateway can only be reached once the interface has its address
// and netmask. Having no gateway counts as success and adds no route.
int __init ic_setup_routes(void)
{
    if (ic_gateway == NONE)
        return 0;
    if ((ic_gateway ^ ic_myaddr) & ic_netmask) {
        printk(KERN_ERR "IP-Config: Gateway not on directly connected network\n");
        return -1;
    }
    rtentry rm = {};
    // Destination and mask both zero match every address, which makes this the default route.
    set_sockaddr(reinterpret_cast<sockaddr_in*>(&rm.rt_dst), 0, 0);
    set_sockaddr(reinterpret_cast<sockaddr_in*>(&rm.rt_genmask), 0, 0);
    set_sockaddr(reinterpret_cast<sockaddr_in*>(&rm.rt_gateway), ic_gateway, 0);
    rm.rt_flags = RTF_UP | RTF_GATEWAY;
    const int err = ic_route_ioctl(SIOCADDRT, &rm);
    if (err < 0) {
        printk(KERN_ERR "IP-Config: Cannot add default route (%d)\n", err);
        return -1;
    }
    return 0;
}

// The netmask an address's class implies, or -1 when it has none.
int __init ic_defaults(void)
{
    // Without a name from "ip=" or a reply, the host is called by its address in dotted form, so
    // ic_myaddr must be final by now.
    if (!ic_host_name_set)
        sprintf(init_utsname()->nodename, "%pI4", &ic_myaddr);
    // Last choice for the root server, after the address at the start of the root path, which
    // ip_auto_config tries before calling here.
    if (root_server_addr == NONE)
        root_server_addr = ic_servaddr;
    if (ic_netmask == NONE) {
        const u32 a = ntohl(ic_myaddr);
        if (!(a & 0x80000000u))
            ic_netmask = htonl(0xff000000u);
        else if ((a & 0xc0000000u) == 0x80000000u)
            ic_netmask = htonl(0xffff0000u);
        else if ((a & 0xe0000000u) == 0xc0000000u)
            ic_netmask = htonl(0xffffff00u);
        else {
            printk(KERN_ERR "IP-Config: Unable to guess netmask for address %pI4\n", &ic_myaddr);
            return -1;
        }
        printk("IP-Config: Guessing netmask %pI4\n", &ic_netmask);
    }
    return 0;
}

// The DHCP message type and options of a request, within the option area
// of `size` bytes (the cookie first): an option that does not fit is left
// out, and the end option always has its byte.
void __init ic_dhcp_init_options(u8* options, int size)
{
    u8* e = options + 4;
    // Holds back the last byte for the end option. Of 312 bytes, 4 go to the cookie and 1 to the
    // end, which leaves 307 for options.
    u8* const end = options + size - 1;
    auto put = [&e, end](u8 code, const void* data, int len) {
        // An option takes a code byte, a length byte and its data. In a DHCPREQUEST the fixed
        // options use 25 of the 307 bytes; a 64-byte host name takes 66 more, leaving 216, so a
        // class identifier of 252 bytes, needing 254, is left out.
        if (len > 255 || end - e < 2 + len) {
            printk(KERN_WARNING "DHCP: option %d (%d bytes) does not fit in the request, left out\n", code, len);
            return false;
        }
        *e++ = code;
        *e++ = len;
        memcpy(e, data, len);
        e += len;
        return true;
    };
    // ic_servaddr carries the state of the exchange: while it is NONE a server is still sought,
    // and once an offer or the boot option has set it, the address is requested from that server.
    const u8 type = ic_servaddr == NONE ? DHCPDISCOVER : DHCPREQUEST;
    put(53, &type, 1);
    if (ic_servaddr != NONE) {
        put(54, &ic_servaddr, 4);
        put(50, &ic_myaddr, 4);
    }
    put(55, ic_req_params, sizeof(ic_req_params));
    if (ic_host_name_set)
        put(12, init_utsname()->nodename, strlen(init_utsname()->nodename));
    if (*vendor_class_identifier &&
        put(60, vendor_class_identifier, strlen(vendor_class_identifier)))
        printk(KERN_INFO "DHCP: sending class identifier \"%s\"\n", vendor_class_identifier);
    *e++ = 255;
}

void __init ic_bootp_init_ext(u8* e)
{
    e += 4;
    // Pairs of option code and length. Each is sent with zeroed data, as room for the server to
    // fill in; with the cookie and the trailing bytes the whole takes 141 of the 312 bytes.
    constexpr u8 fields[][2] = {{1, 4}, {3, 4}, {5, 8}, {12, 32}, {40, 32}, {17, 40}};
    for (const auto& f : fields) {
        *e++ = f[0];
        *e++ = f[1];
        memset(e, 0, f[1]);
        e += f[1];
    }
    *e++ = 57;
    *e++ = 2;
    *e++ = 1;
    *e++ = 150;
    *e++ = 255;
}

void __init ic_bootp_send_if(ic_device* d, unsigned long jiffies_diff)
{
    net_device* dev = d->dev;
    // Room for the link header, aligned as the neighbour code keeps it.
    const int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    const int tlen = dev->needed_tailroom;
    // GFP_KERNEL may sleep, so this must be called from process context, as ic_dynamic does. If
    // there is no memory the send is skipped, and the next round tries again.
    sk_buff* skb = alloc_skb(sizeof(bootp_pkt) + hlen + tlen + 15, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, hlen);
    auto* b = reinterpret_cast<bootp_pkt*>(skb_put(skb, sizeof(bootp_pkt)));
    memset(b, 0, sizeof(*b));

    skb_reset_network_header(skb);
    iphdr* h = &b->iph;
    h->version = 4;
    h->ihl = 5;
    h->tot_len = htons(sizeof(bootp_pkt));
    h->frag_off = htons(IP_DF);
    h->ttl = 64;
    h->protocol = IPPROTO_UDP;
    h->daddr = htonl(INADDR_BROADCAST);
    // Computed after the other header fields are filled and while the check field itself is still
    // zero.
    h->check = ip_fast_csum(reinterpret_cast<unsigned char*>(h), h->ihl);

    b->udph.source = htons(68);
    b->udph.dest = htons(67);
    b->udph.len = htons(sizeof(bootp_pkt) - sizeof(iphdr));

    b->op = 1;
    if (dev->type < 256) {
        b->htype = dev->type;
    } else if (dev->type == 774) {
        b->htype = 1;
    } else {
        printk("Unknown ARP type 0x%04x for device %s\n", dev->type, dev->name);
        b->htype = dev->type;
    }
    memcpy(b->hw_addr, dev->dev_addr, dev->addr_len);
    b->hlen = dev->addr_len;
    // Whole seconds since ic_dynamic began asking, not since the last request.
    b->secs = htons(jiffies_diff / HZ);
    b->xid = d->xid;
    memcpy(b->exten, ic_bootp_cookie, 4);
    if (ic_proto_enabled & IC_USE_DHCP)
        ic_dhcp_init_options(b->exten, sizeof(b->exten));
    else
        ic_bootp_init_ext(b->exten);

    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    // The link header is built in the room reserved above and addressed to the broadcast address,
    // since no server's hardware address is known.
    if (dev_hard_header(skb, dev, ntohs(skb->protocol), dev->broadcast, dev->dev_addr, skb->len) < 0) {
        kfree_skb(skb);
        printk("E");
        return;
    }
    if (dev_queue_xmit(skb) < 0)
        printk("E");
}

// Copies an option's text into a field; an empty option changes nothing.
void __init ic_bootp_string(char* dest, const u8* src, int len, int max)
{
    if (!len)
        return;
    // Leaves one byte for the terminating zero. With a 64-byte field, 11 bytes of text are copied
    // whole, while 100 bytes are cut to 63 and the zero goes into the last byte.
    if (--max > len)
        max = len;
    memcpy(dest, src, max);
    dest[max] = 0;
}

// Reads an option of a fixed size whatever its length byte says, never
// past the option area.
u32 __init opt_u32(const u8* ext, const u8* end)
{
    u32 v = 0;
    if (ext + 2 + 4 <= end)
        memcpy(&v, ext + 2, 4);
    return v;
}

// Applies one option to the settings. Netmask, gateway, name servers and root path are kept if
// already set, so values from "ip=" or an earlier offer win; names and MTU are replaced by the
// latest reply.
void __init ic_do_bootp_ext(const u8* ext, const u8* end)
{
    const u8 len = ext[1];
    const u8* data = ext + 2;
    switch (*ext) {
    case 1:
        if (ic_netmask == NONE)
            ic_netmask = opt_u32(ext, end);
        break;
    case 3:
        if (ic_gateway == NONE)
            ic_gateway = opt_u32(ext, end);
        break;
    case 6: {
        // Whole addresses only: a length of 10 gives two servers and ignores the last 2 bytes, and
        // a length of 16 gives four, cut to three.
        int servers = len / 4;
        if (servers > CONF_NAMESERVERS_MAX)
            servers = CONF_NAMESERVERS_MAX;
        for (int i = 0; i < servers; i++) {
            if (ic_nameservers[i] == NONE)
                memcpy(&ic_nameservers[i], data + 4 * i, 4);
        }
        break;
    }
    case 12:
        ic_bootp_string(init_utsname()->nodename, data, len, __NEW_UTS_LEN);
        ic_host_name_set = 1;
        break;
    case 15:
        ic_bootp_string(ic_domain, data, len, sizeof(ic_domain));
        break;
    case 17:
        if (!root_server_path[0])
            ic_bootp_string(root_server_path, data, len, sizeof(root_server_path));
        break;
    case 26:
        if (ext + 2 + 2 <= end) {
            u16 mtu;
            memcpy(&mtu, data, 2);
            ic_dev_mtu = ntohs(mtu);
        }
        break;
    case 40:
        ic_bootp_string(init_utsname()->domainname, data, len, __NEW_UTS_LEN);
        break;
    }
}

// Walks the options from after the cookie: pads skipped, the end option
// stops, and an option that would reach past the area stops the walk.
template <typename Fn>
void __init for_each_option(const u8* ext, const u8* end, Fn fn)
{
    while (ext < end && *ext != 0xff) {
        const u8* opt = ext++;
        if (*opt == 0)
            continue;
        // Steps over the length byte and the data, so the check below guarantees that the callback
        // may read all opt[1] data bytes. An option that ends exactly at the area's end is not
        // passed on either.
        ext += *ext + 1;
        if (ext >= end)
            break;
        fn(opt);
    }
}

// Takes a BOOTP or DHCP reply in three stages: checks on the packet that need no lock, then
// matching it to the request under ic_recv_lock, then storing the settings. A packet that fails a
// check is dropped silently or with a rate-limited message, and ic_dynamic goes on waiting.
int __init ic_bootp_recv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    if (skb->pkt_type == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return 0;
    }
    // Other handlers may hold the same packet, so a private copy is needed before the data is
    // pulled about. A null result means that there was no memory, and the original is already
    // released.
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return NET_RX_DROP;
    skb_owner owner(skb);
    if (!pskb_may_pull(skb, sizeof(iphdr) + sizeof(udphdr)))
        return 0;
    auto* b = reinterpret_cast<bootp_pkt*>(skb_network_header(skb));
    const iphdr* h = &b->iph;
    // The bootp_pkt layout assumes an IP header of exactly 20 bytes, so one with IP options cannot
    // be read through it.
    if (h->ihl != 5 || h->version != 4 || h->protocol != IPPROTO_UDP)
        return 0;
    if (ip_is_fragment(h)) {
        if (net_ratelimit())
            printk(KERN_ERR "DHCP/BOOTP: Ignoring fragmented reply\n");
        return 0;
    }
    // The end of the option area is worked out from tot_len below, so it must not exceed the data
    // that really arrived.
    if (skb->len < ntohs(h->tot_len))
        return 0;
    // The sum over an intact header, its check field included, comes out as zero.
    if (ip_fast_csum(reinterpret_cast<const unsigned char*>(h), h->ihl))
        return 0;
    // The request's port pair, reversed.
    if (b->udph.source != htons(67) || b->udph.dest != htons(68))
        return 0;
    if (ntohs(h->tot_len) < ntohs(b->udph.len) + sizeof(iphdr))
        return 0;
    const int len = ntohs(b->udph.len) - sizeof(udphdr);
    // The subtracted part is 236, the fixed BOOTP fields. A UDP length of 308 gives len 300 and
    // ext_len 64; a length below 8 makes len negative, and the packet is dropped by the next test.
    const int ext_len = len - (sizeof(*b) - sizeof(iphdr) - sizeof(udphdr) - sizeof(b->exten));
    if (ext_len < 0 || len < BOOTP_FIXED)
        return 0;
    // The whole reply must lie in the linear part to be read in place.
    if (!pskb_may_pull(skb, skb->len))
        return 0;
    // Pulling may move the packet data, so pointers taken before it are stale.
    b = reinterpret_cast<bootp_pkt*>(skb_network_header(skb));
    h = &b->iph;

    // Replies may arrive on several CPUs at once. The test of ic_got_reply under the lock lets one
    // reply win, and its settings then stay unchanged while ic_dynamic reads them.
    spin_lock_guard g(&ic_recv_lock);
    if (ic_got_reply)
        return 0;
    ic_device* d = ic_first_dev;
    while (d && d->dev != dev)
        d = d->next;
    if (!d)
        return 0;
    if (b->op != 2 || b->xid != d->xid) {
        if (net_ratelimit())
            printk(KERN_ERR "DHCP/BOOTP: Reply not for us, op[%x] xid[%x]\n", b->op, b->xid);
        return 0;
    }
    // The id fits this interface, but another one is being asked by now: a late answer to an
    // earlier request.
    if (b->xid != ic_dev_xid) {
        if (net_ratelimit())
            printk(KERN_ERR "DHCP/BOOTP: Ignoring delayed packet\n");
        return 0;
    }

    // The server named by the server-id option is taken over the fixed
    // field; the packet itself stays as received.
    u32 server_ip = b->server_ip;
    if (ext_len >= 4 && !memcmp(b->exten, ic_bootp_cookie, 4)) {
        const u8* end = reinterpret_cast<const u8*>(b) + ntohs(h->tot_len);
        const u8* ext = b->exten + 4;
        if (ic_proto_enabled & IC_USE_DHCP) {
            // The first pass only looks for the message type and server, so that a message refused
            // below changes no setting through its options.
            int mt = 0;
            u32 server_id = NONE;
            for_each_option(ext, end, [&](const u8* opt) {
                if (opt[0] == 53 && opt[1])
                    mt = opt[2];
                else if (opt[0] == 54 && opt[1] >= 4)
                    memcpy(&server_id, opt + 2, 4);
            });
            switch (mt) {
            case DHCPOFFER:
                // One offer is being taken up already, so later ones from other servers are
                // ignored.
                if (ic_myaddr != NONE)
                    return 0;
                ic_myaddr = b->your_ip;
                ic_servaddr = server_id;
                if (ic_servaddr != NONE && ic_servaddr != server_ip)
                    server_ip = ic_servaddr;
                break;
            case DHCPACK:
                // The acknowledgement must name this interface's hardware address, or it is meant
                // for another host.
                if (memcmp(dev->dev_addr, b->hw_addr, dev->addr_len) != 0)
                    return 0;
                break;
            default:
                // Any other type, or none at all, gives up the current offer. With ic_servaddr
                // back at NONE the next request is a DHCPDISCOVER again.
                ic_myaddr = NONE;
                ic_servaddr = NONE;
                return 0;
            }
            ic_dhcp_msgtype = mt;
        }
        // Runs for offers as well as acknowledgements, so a netmask or gateway learned from the
        // offer is kept when the acknowledgement arrives.
        for_each_option(ext, end, [&](const u8* opt) { ic_do_bootp_ext(opt, end); });
    }

    ic_dev = dev;
    ic_myaddr = b->your_ip;
    ic_servaddr = server_ip;
    ic_addrservaddr = b->iph.saddr;
    // The relay serves as gateway only if neither "ip=" nor the options named one, so this has to
    // follow the option pass.
    if (ic_gateway == NONE && b->relay_ip)
        ic_gateway = b->relay_ip;
    if (ic_nameservers[0] == NONE)
        ic_nameservers[0] = ic_servaddr;
    // Set last: ic_dynamic polls this without the lock and uses the other values as soon as it
    // changes.
    ic_got_reply = IC_BOOTP;
    return 0;
}

int __init ic_rarp_recv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return NET_RX_DROP;
    skb_owner owner(skb);
    if (!pskb_may_pull(skb, sizeof(arphdr)))
        return 0;
    const arphdr* rarp = reinterpret_cast<const arphdr*>(skb_network_header(skb));
    // The hardware address length must match the device, because the offsets of the fields after
    // the header are stepped by addr_len below.
    if (rarp->ar_hln != dev->addr_len || dev->type != ntohs(rarp->ar_hrd) || rarp->ar_op != htons(ARPOP_RREPLY) ||
        rarp->ar_pro != htons(ETH_P_IP))
        return 0;
    // After the header come the sender's hardware and IP address, then the target's: 2 * (6 + 4) =
    // 20 bytes on Ethernet.
    if (!pskb_may_pull(skb, sizeof(arphdr) + 2 * (dev->addr_len + 4)))
        return 0;
    rarp = reinterpret_cast<const arphdr*>(skb_network_header(skb));
    spin_lock_guard g(&ic_recv_lock);
    if (ic_got_reply)
        return 0;
    ic_device* d = ic_first_dev;
    while (d && d->dev != dev)
        d = d->next;
    if (!d)
        return 0;
    const u8* rarp_ptr = reinterpret_cast<const u8*>(rarp + 1);
    const u8* sha = rarp_ptr;
    (void)sha;
    rarp_ptr += dev->addr_len;
    u32 sip, tip;
    // Copied byte by byte, as the addresses need not be aligned after a 6-byte hardware address.
    memcpy(&sip, rarp_ptr, 4);
    rarp_ptr += 4;
    const u8* tha = rarp_ptr;
    rarp_ptr += dev->addr_len;
    memcpy(&tip, rarp_ptr, 4);
    if (memcmp(tha, dev->dev_addr, dev->addr_len))
        return 0;
    // A server given in "ip=" is the only one listened to.
    if (ic_servaddr != NONE && ic_servaddr != sip)
        return 0;
    ic_dev = dev;
    // An address from the boot option is kept; the reply then just shows which interface reaches
    // the server.
    if (ic_myaddr == NONE)
        ic_myaddr = tip;
    ic_servaddr = sip;
    ic_addrservaddr = sip;
    ic_got_reply = IC_RARP;
    return 0;
}

packet_type bootp_packet_type __initdata = {htons(ETH_P_IP), nullptr, ic_bootp_recv, nullptr, nullptr, {}};
packet_type rarp_packet_type __initdata = {htons(ETH_P_RARP), nullptr, ic_rarp_recv, nullptr, nullptr, {}};

// Asks on each opened interface in turn, round after round, until a handler reports a reply or the
// rounds run out. Needs the list built by ic_open_devs; on success ic_dev, ic_myaddr and
// ic_servaddr are set.
int __init ic_dynamic(void)
{
    const int do_bootp = ic_proto_have_if & IC_BOOTP;
    const int do_rarp = ic_proto_have_if & IC_RARP;
    if (!ic_proto_enabled) {
        printk(KERN_ERR "IP-Config: Incomplete network configuration information\n");
        return -1;
    }
    if ((ic_proto_enabled ^ ic_proto_have_if) & IC_BOOTP)
        printk(KERN_ERR "DHCP/BOOTP: No suitable device found\n");
    if ((ic_proto_enabled ^ ic_proto_have_if) & IC_RARP)
        printk(KERN_ERR "RARP: No suitable device found\n");
    if (!ic_proto_have_if)
        return -1;

    // Drops name servers given in "ip=", since the options fill only slots that are NONE. It must
    // come before the handlers are registered, as a packet may arrive straight after.
    for (u32& ns : ic_nameservers)
        ns = NONE;
    if (do_bootp)
        dev_add_pack(&bootp_packet_type);
    if (do_rarp)
        dev_add_pack(&rarp_packet_type);

    printk(KERN_NOTICE "Sending %s%s%s requests .", do_bootp ? ((ic_proto_enabled & IC_USE_DHCP) ? "DHCP" : "BOOTP") : "",
           (do_bootp && do_rarp) ? " and " : "", do_rarp ? "RARP" : "");
    const unsigned long start_jiffies = jiffies;
    ic_device* d = ic_first_dev;
    int retries = CONF_SEND_RETRIES;
    unsigned long timeout = CONF_BASE_TIMEOUT + (get_random_int() % CONF_TIMEOUT_RANDOM);
    for (;;) {
        // Set before sending, or a quick reply would be taken for a delayed one.
        ic_dev_xid = d->xid;
        if (do_bootp && (d->able & IC_BOOTP))
            ic_bootp_send_if(d, jiffies - start_jiffies);
        if (do_rarp && (d->able & IC_RARP))
            arp_send(ARPOP_RREQUEST, ETH_P_RARP, 0, d->dev, 0, nullptr, d->dev->dev_addr, d->dev->dev_addr);

        // Half a second between interfaces, and the full timeout only after the last, when a reply
        // to any earlier RARP request may still come in.
        const unsigned long jiff = jiffies + (d->next ? CONF_INTER_TIMEOUT : timeout);
        while (time_before(jiffies, jiff) && !ic_got_reply)
            schedule_timeout_uninterruptible(1);
        // An offer: ask for it with a DHCP request on the same interface.
        if ((ic_got_reply & IC_BOOTP) && (ic_proto_enabled & IC_USE_DHCP) && ic_dhcp_msgtype != DHCPACK) {
            // Clearing this opens the handler for the acknowledgement. d is unchanged and no retry
            // is spent, and because ic_servaddr is normally set now, the next send is a
            // DHCPREQUEST.
            ic_got_reply = 0;
            pr_cont(",");
            continue;
        }
        if (ic_got_reply) {
            pr_cont(" OK\n");
            break;
        }
        if ((d = d->next))
            continue;
        // One retry is a whole round over all interfaces, not a single request.
        if (!--retries) {
            pr_cont(" timed out!\n");
            break;
        }
        d = ic_first_dev;
        timeout = timeout * CONF_TIMEOUT_MULT / CONF_TIMEOUT_DIV;
        if (timeout > CONF_TIMEOUT_MAX)
            timeout = CONF_TIMEOUT_MAX;
        pr_cont(".");
    }
    // The handlers are __init code and must be gone before that memory is freed. dev_remove_pack
    // also waits for handlers still running, so the results are stable afterwards.
    if (do_bootp)
        dev_remove_pack(&bootp_packet_type);
    if (do_rarp)
        dev_remove_pack(&rarp_packet_type);
    if (!ic_got_reply) {
        // An address from an offer that was never confirmed must not stay, or the handler would
        // ignore every offer in the next attempt.
        ic_myaddr = NONE;
        return -1;
    }
    printk("IP-Config: Got %s answer from %pI4, ",
           (ic_got_reply & IC_BOOTP) ? ((ic_proto_enabled & IC_USE_DHCP) ? "DHCP" : "BOOTP") : "RARP",
           &ic_addrservaddr);
    pr_cont("my address is %pI4\n", &ic_myaddr);
    return 0;
}

// A root path that starts with an address and ":" gives the root server;
// the path keeps what follows.
u32 __init root_nfs_parse_addr(char* name)
{
    char* cp = name;
    int octets = 0;
    while (octets < 4) {
        char* cq = cp;
        while (*cp >= '0' && *cp <= '9')
            cp++;
        if (cp == cq || cp - cq > 3)
            break;
        if (*cp == '.' || octets == 3)
            octets++;
        if (octets < 4)
            cp++;
        cq = cp;
    }
    u32 addr = NONE;
    if (octets == 4 && (*cp == ':' || *cp == '\0')) {
        if (*cp == ':')
            *cp++ = '\0';
        addr = in_aton(name);
        memmove(name, cp, strlen(cp) + 1);
    }
    return addr;
}

int pnp_seq_show(seq_file* seq, void*)
{
    // The mask matters for a static setup: ic_proto_used may then be 0x100, DHCP allowed but no
    // reply used, and the file must say "#MANUAL".
    if (ic_proto_used & IC_PROTO)
        seq_printf(seq, "#PROTO: %s\n",
                   (ic_proto_used & IC_RARP) ? "RARP" : (ic_proto_used & IC_USE_DHCP) ? "DHCP" : "BOOTP");
    else
        seq_puts(seq, "#MANUAL\n");
    if (ic_domain[0])
        seq_printf(seq, "domain %s\n", ic_domain);
    for (u32& ns : ic_nameservers) {
        if (ns != NONE)
            seq_printf(seq, "nameserver %pI4\n", &ns);
    }
    if (ic_servaddr != NONE)
        seq_printf(seq, "bootserver %pI4\n", &ic_servaddr);
    return 0;
}

int pnp_seq_open(inode*, file* f) { return single_open(f, pnp_seq_show, nullptr); }

const file_operations pnp_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = pnp_seq_open,
                                      .release = single_release};

// The device list may change while drivers register, so it is walked under the rtnl lock, which is
// released on return.
bool __init ic_any_dev_ready(void)
{
    rtnl_guard g;
    bool found = false;
    net_device* dev;
    for_each_netdev(&init_net, dev) {
        if (ic_is_init_dev(dev)) {
            found = true;
            break;
        }
    }
    return found;
}

int __init ip_auto_config(void)
{
    // Created before the check of ic_enable, so the file exists even if no configuration was asked
    // for, and then starts with "#MANUAL".
    proc_create("pnp", 0444, init_net.proc_net, &pnp_seq_fops);
    if (!ic_enable)
        return 0;

    for (int attempt = 0;; attempt++) {
        int tries = CONF_DEV_WAIT_TRIES;
        // Drivers may still be finding their devices. Twelve checks with a second between them
        // make about 11 seconds before giving up.
        while (!ic_any_dev_ready()) {
            if (!--tries)
                return -ENODEV;
            msleep(1000);
        }
        const int err = ic_open_devs();
        if (err < 0)
            return err;
        msleep(CONF_POST_OPEN);

        // With a known address and a single interface there is nothing to ask. With several, a
        // reply is needed to learn which of them to configure.
        if (ic_myaddr == NONE || (ic_first_dev && ic_first_dev->next)) {
            if (ic_dynamic() < 0) {
                ic_close_devs();
                // Two attempts in all; closing and reopening the devices between them gives each a
                // fresh start.
                if (attempt + 1 < CONF_OPEN_RETRIES) {
                    printk(KERN_ERR "IP-Config: Reopening network devices...\n");
                    continue;
                }
                printk(KERN_ERR "IP-Config: Auto-configuration of network failed\n");
                return -1;
            }
        } else {
            ic_dev = ic_first_dev->dev;
        }
        break;
    }

    const u32 addr = root_nfs_parse_addr(root_server_path);
    if (root_server_addr == NONE)
        root_server_addr = addr;
    if (ic_defaults() < 0)
        return -1;
    // Comes after ic_dev is settled, which keeps that one up, and before ic_setup_if, so that the
    // other interfaces are down when address and route are added.
    ic_close_devs();
    if (ic_setup_if() < 0 || ic_setup_routes() < 0)
        return -1;

    // Copied because ic_got_reply and ic_proto_enabled do not outlive start-up.
    ic_proto_used = ic_got_reply | (ic_proto_enabled & IC_USE_DHCP);
    printk("IP-Config: Complete:\n");
    printk("     device=%s, hwaddr=%*phC, ipaddr=%pI4, mask=%pI4, gw=%pI4\n", ic_dev->name, (int)ic_dev->addr_len,
           ic_dev->dev_addr, &ic_myaddr, &ic_netmask, &ic_gateway);
    printk("     host=%s, domain=%s, nis-domain=%s\n", init_utsname()->nodename, ic_domain,
           init_utsname()->domainname);
    // No newline yet: the MTU may follow on this line, and the name servers or the final newline
    // end it.
    printk("     bootserver=%pI4, rootserver=%pI4, rootpath=%s", &ic_servaddr, &root_server_addr, root_server_path);
    if (ic_dev_mtu)
        pr_cont(", mtu=%d", ic_dev_mtu);
    bool first = true;
    for (int i = 0; i < CONF_NAMESERVERS_MAX; i++) {
        if (ic_nameservers[i] == NONE)
            continue;
        if (first)
            pr_cont("\n     nameserver%u=%pI4", i, &ic_nameservers[i]);
        else
            pr_cont(", nameserver%u=%pI4", i, &ic_nameservers[i]);
        first = false;
    }
    pr_cont("\n");
    return 0;
}

// Whole-text protocol names: what they leave enabled, and whether the
// text was one.
bool __init ic_proto_name(const char* name)
{
    // Leaves every protocol enabled. The names below only clear bits, so a later option can narrow
    // an earlier choice but not widen it: "dhcp" turns 0x103 into 0x101, "both" into 0x3.
    if (!strcmp(name, "on") || !strcmp(name, "any"))
        return true;
    if (!strcmp(name, "off") || !strcmp(name, "none"))
        return false;
    if (!strcmp(name, "dhcp")) {
        ic_proto_enabled &= ~IC_RARP;
        return true;
    }
    if (!strcmp(name, "bootp")) {
        ic_proto_enabled &= ~(IC_RARP | IC_USE_DHCP);
        return true;
    }
    if (!strcmp(name, "rarp")) {
        ic_proto_enabled &= ~(IC_BOOTP | IC_USE_DHCP);
        return true;
    }
    if (!strcmp(name, "both")) {
        ic_proto_enabled &= ~IC_USE_DHCP;
        return true;
    }
    return false;
}

int __init ip_auto_config_setup(char* addrs)
{
    ic_set_manually = 1;
    ic_enable = 1;
    if (ic_proto_name(addrs))
        return 1;
    // ic_proto_name also returns false for "off" and "none", so they are told apart here from text
    // that is a list of fields.
    if (!*addrs || !strcmp(addrs, "off") || !strcmp(addrs, "none")) {
        ic_enable = 0;
        return 1;
    }
    for (u32& ns : ic_nameservers)
        ns = NONE;

    char* ip = addrs;
    for (int num = 0; ip && *ip && num < 9; num++) {
        char* cp = strchr(ip, ':');
        if (cp)
            *cp++ = '\0';
        // An empty field keeps its default but still counts, so the later fields hold their
        // positions.
        if (*ip) {
            switch (num) {
            case 0:
                if ((ic_myaddr = in_aton(ip)) == 0)
                    ic_myaddr = NONE;
                break;
            case 1:
                if ((ic_servaddr = in_aton(ip)) == 0)
                    ic_servaddr = NONE;
                break;
            case 2:
                if ((ic_gateway = in_aton(ip)) == 0)
                    ic_gateway = NONE;
                break;
            case 3:
                if ((ic_netmask = in_aton(ip)) == 0)
                    ic_netmask = NONE;
                break;
            case 4:
                // "box.example.org" gives the host name "box" and the domain "example.org". This
                // is the domain printed as nis-domain; ic_domain comes only from a reply.
                if (char* dp = strchr(ip, '.')) {
                    *dp++ = '\0';
                    strlcpy(init_utsname()->domainname, dp, __NEW_UTS_LEN + 1);
                }
                strlcpy(init_utsname()->nodename, ip, __NEW_UTS_LEN + 1);
                ic_host_name_set = 1;
                break;
            case 5:
                strlcpy(user_dev_name, ip, sizeof(user_dev_name));
                break;
            case 6:
                // "off" in this field disables the whole configuration only if no address was
                // given; with one, the static settings still have to be applied.
                if (!ic_proto_name(ip) && ic_myaddr == NONE)
                    ic_enable = 0;
                break;
            case 7:
                if ((ic_nameservers[0] = in_aton(ip)) == 0)
                    ic_nameservers[0] = NONE;
                break;
            case 8:
                if ((ic_nameservers[1] = in_aton(ip)) == 0)
                    ic_nameservers[1] = NONE;
                break;
            }
        }
        ip = cp;
    }
    return 1;
}

int __init nfsaddrs_config_setup(char* addrs) { return ip_auto_config_setup(addrs); }

int __init vendor_class_identifier_setup(char* addrs)
{
    // strlcpy returns the length of the source, so a result of 253 or more means that the text was
    // cut to 252 characters.
    if (strlcpy(vendor_class_identifier, addrs, sizeof(vendor_class_identifier)) >= sizeof(vendor_class_identifier))
        printk(KERN_WARNING "DHCP: vendorclass too long, truncated to \"%s\"", vendor_class_identifier);
    return 1;
}

}  // namespace

// Late, so that built-in network drivers have had their turn to register; the boot options below
// have been parsed before any initcall runs.
late_initcall(ip_auto_config);
__setup("ip=", ip_auto_config_setup);
__setup("nfsaddrs=", nfsaddrs_config_setup);
__setup("dhcpclass=", vendor_class_identifier_setup);
