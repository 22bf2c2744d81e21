// IGMP host side, versions 1 to 3: the multicast groups of each device with
// the source filter all its sockets' requests add up to, the link filters,
// reports on joining, on filter changes and in answer to queries (with
// source lists in version 3), leave messages, the groups and source lists of
// each socket, and /proc/net/igmp and /proc/net/mcfilter.
#include <net/igmp.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/inetdevice.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/random.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/export.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>

extern "C" {
// One source address of a group on a device.
struct ip_sf_list {
    ip_sf_list* sf_next;
    u32 sf_inaddr;
    // Indexed by MCAST_EXCLUDE (0) and MCAST_INCLUDE (1). ip_mc_del1_src takes the entry off the
    // sources list once both counts are zero.
    unsigned long sf_count[2];  // sockets excluding, including it
    // Marks a source named by a source-specific query. While the group's gsquery is set, is_in
    // lets just marked sources into the answer, and add_grec clears the mark as it writes them.
    u8 sf_gsresp;
    // Whether the source was in the reported set before the change in progress. sf_markstate
    // writes it, and ip_mc_del1_src and sf_setstate read it under the same hold of the group's
    // lock.
    u8 sf_oldin;
    // How many more state-change reports must carry this source. It starts at the robustness value
    // and add_grec counts it down, so a lost packet does not lose the change.
    u8 sf_crcount;
};

// One multicast group on one device. Joined groups hang on in_dev->mc_list. The same type serves
// for delete records on in_dev->mc_tomb, which igmpv3_add_delrec builds; those have no set-up
// timer, lock or reference count, are guarded by mc_tomb_lock and are freed with plain kfree.
struct ip_mc_list {
    in_device* interface;
    u32 multiaddr;
    // The mode all filters add up to: MCAST_EXCLUDE while any exclude filter is counted,
    // MCAST_INCLUDE once the last one goes and include filters remain.
    unsigned int sfmode;
    ip_sf_list* sources;
    // Sources no longer in the reported set whose departure is still to be announced. They are
    // separate allocations, so the same address may also stand in sources.
    ip_sf_list* tomb;
    // Whole filters, not sources: a socket that joins without a source list counts once under
    // MCAST_EXCLUDE.
    unsigned long sfcount[2];  // exclude filters, include filters
    ip_mc_list* next_rcu;
    timer_list timer;
    // Joins on this device, changed under the RTNL. It decides when the group is left, while
    // refcnt decides when the memory goes.
    int users;
    // One reference for being on mc_list and one for a pending timer. Arming an idle timer takes a
    // reference; cancelling a pending one or finishing the handler gives it back.
    atomic_t refcnt;
    spinlock_t lock;
    char tm_running;
    // Set when this host's own timer fired and it reported the group, cleared when another host's
    // report is heard. A version 2 leave message is sent just when this is set.
    char reporter;
    // How many more times igmp_timer_expire rearms itself after a join. A query or another host's
    // report sets it to zero.
    char unsolicit_count;
    // Whether the link-layer filter holds this group's address. It keeps repeated calls of
    // igmp_group_added and igmp_group_dropped from adding or removing the address twice.
    char loaded;
    // The pending answer covers marked sources alone, not the whole group.
    unsigned char gsquery;
    // How many more change reports must carry the group's mode record; counted down in
    // igmpv3_send_cr.
    unsigned char crcount;
    rcu_head rcu;
};

// A socket's source list for one group.
struct ip_sf_socklist {
    // The capacity in addresses. Memory charged to the socket is worked out from this and not from
    // sl_count, so it must not change after allocation.
    unsigned int sl_max;
    unsigned int sl_count;
    rcu_head rcu;
    u32 sl_addr[];
};

// One membership of one socket, identified by group and interface index. Writers hold the RTNL and
// ip_mc_sf_allow reads under RCU. A null sflist means an empty source list: in exclude mode every
// sender passes, in include mode none does.
struct ip_mc_socklist {
    ip_mc_socklist* next_rcu;
    ip_mreqn multi;
    unsigned int sfmode;
    ip_sf_socklist* sflist;
    rcu_head rcu;
};

// Checked before a join is added: with 20, a socket holding 20 memberships gets -ENOBUFS for the
// next.
int sysctl_igmp_max_memberships = 20;
// Limits sources added one at a time through ip_mc_source: with 10, the eleventh gets -ENOBUFS.
int sysctl_igmp_max_msf = 10;
}

namespace {

// In jiffies, 400 seconds. Each query from an old querier pushes the end of the compatibility
// period this far ahead.
constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_UNSOLICITED_REPORT_INTERVAL = 10 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
// Also the robustness value until a version 3 querier announces its own.
constexpr int IGMP_UNSOLICITED_REPORT_COUNT = 2;
// A delay of 1 makes the random part zero (anything modulo 1), so the first report goes out two
// jiffies after the join.
constexpr int IGMP_INITIAL_REPORT_DELAY = 1;
// These are in host byte order while group addresses are kept in network order, hence the htonl at
// each comparison.
constexpr u32 IGMP_ALL_HOSTS = 0xe0000001u, IGMP_ALL_ROUTER = 0xe0000002u, IGMPV3_ALL_MCR = 0xe0000016u;
// A socket's source list grows by this many slots at a time: 10, 20, 30 and so on.
constexpr unsigned int IP_SFBLOCK = 10;

// These values are written to the wire as grec_type, so they must not be renumbered.
enum : int {
    IGMPV3_MODE_IS_INCLUDE = 1,
    IGMPV3_MODE_IS_EXCLUDE = 2,
    IGMPV3_CHANGE_TO_INCLUDE = 3,
    IGMPV3_CHANGE_TO_EXCLUDE = 4,
    IGMPV3_ALLOW_NEW_SOURCES = 5,
    IGMPV3_BLOCK_OLD_SOURCES = 6,
};

// The head of a group record on the wire. Its source addresses follow directly, 4 bytes each, and
// grec_nsrcs is in network byte order.
struct igmpv3_grec {
    u8 grec_type;
    u8 grec_auxwords;
    u16 grec_nsrcs;
    u32 grec_mca;
};
static_assert(sizeof(igmpv3_grec) == 8);

struct igmpv3_report {
    u8 type;
    u8 resv1;
    u16 csum;
    u16 resv2;
    u16 ngrec;
};
static_assert(sizeof(igmpv3_report) == 8);

struct igmpv3_query {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
    u8 qrv_s;  // low 3 bits: the querier's robustness
    u8 qqic;
    u16 nsrcs;
    u32 srcs[];
};
static_assert(sizeof(igmpv3_query) == 12);

// Used both to allocate a list and to give its bytes back to the socket's account, so both uses
// must pass the same sl_max.
size_t ip_sflsize(unsigned int count) { return sizeof(ip_sf_socklist) + count * sizeof(u32); }

bool igmp_v1_seen(const in_device* in_dev)
{
    // Version 1 applies when forced for all devices or for this one, or while the period started
    // by the last version 1 query runs. A zero mr_v1_seen means no such query was heard, so it is
    // tested before the jiffies comparison.
    return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), FORCE_IGMP_VERSION) == 1 ||
           IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == 1 ||
           (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}

bool igmp_v2_seen(const in_device* in_dev)
{
    return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), FORCE_IGMP_VERSION) == 2 ||
           IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == 2 ||
           (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen));
}

unsigned char robustness(const in_device* in_dev)
{
    // Zero stands for unset, so callers get at least one transmission of each change.
    return in_dev->mr_qrv ? in_dev->mr_qrv : IGMP_UNSOLICITED_REPORT_COUNT;
}

// The last put releases the device reference taken in ip_mc_inc_group. The memory is freed after a
// grace period because readers walk mc_list under RCU without a reference.
void ip_ma_put(ip_mc_list* im)
{
    if (atomic_dec_and_test(&im->refcnt)) {
        in_dev_put(im->interface);
        kfree_rcu(im, rcu);
    }
}

// Timers.

void igmp_stop_timer(ip_mc_list* im)
{
    spin_lock_bh_guard g(&im->lock);
    // del_timer returns nonzero just when the timer was still pending, and then the timer's
    // reference falls to us. If the handler has already started, it drops that reference itself. A
    // plain decrement is enough because the caller's group is still referenced by the list.
    if (del_timer(&im->timer))
        atomic_dec(&im->refcnt);
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
}

// Called with the group's lock held.
void igmp_start_timer(ip_mc_list* im, int max_delay)
{
    // max_delay must not be zero, since it is a divisor. With 1000 the timer is set 2 to 1001
    // jiffies ahead; the random spread lets one member's report silence the others.
    int tv = prandom_u32() % max_delay;
    im->tm_running = 1;
    // mod_timer returns 0 when the timer was idle, and a newly pending timer needs its own
    // reference. Rearming a pending timer keeps the one it has.
    if (!mod_timer(&im->timer, jiffies + tv + 2))
        atomic_inc(&im->refcnt);
}

// Schedules the answer to a general query, which covers every group in one report. mr_maxdelay
// must have been set from the query first, as it is the divisor here.
void igmp_gq_start_timer(in_device* in_dev)
{
    int tv = prandom_u32() % in_dev->mr_maxdelay;
    in_dev->mr_gq_running = 1;
    // The pending timer holds the device; the handler or whoever cancels the timer gives the
    // reference back.
    if (!mod_timer(&in_dev->mr_gq_timer, jiffies + tv + 2))
        in_dev_hold(in_dev);
}

// Schedules the next state-change report. The pending timer holds a device reference under the
// same rule as the general query timer.
void igmp_ifc_start_timer(in_device* in_dev, int delay)
{
    int tv = prandom_u32() % delay;
    if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2))
        in_dev_hold(in_dev);
}

// Schedules an answer within max_delay without postponing one that is already due sooner. With
// max_delay 1000, a timer due in 300 jiffies stays as it is, while one due in 5000 is replaced by
// a new random time of 2 to 1001.
void igmp_mod_timer(ip_mc_list* im, int max_delay)
{
    spin_lock_bh_guard g(&im->lock);
    im->unsolicit_count = 0;
    if (del_timer(&im->timer)) {
        if ((long)(im->timer.expires - jiffies) < max_delay) {
            // Puts the timer back with its old expiry. The reference it held was not dropped, so
            // the count stays right.
            add_timer(&im->timer);
            im->tm_running = 1;
            return;
        }
        // The removed timer's reference goes here, because igmp_start_timer takes a fresh one for
        // the timer it finds idle.
        atomic_dec(&im->refcnt);
    }
    igmp_start_timer(im, max_delay);
}

// Source states.

// Whether psf belongs in a record of the given type.
bool is_in(const ip_mc_list* pmc, const ip_sf_list* psf, int type, bool gdeleted, bool sdeleted)
{
    // gdeleted says pmc is a delete record of a group that was left, sdeleted that psf comes from
    // the tomb list. Callers must pass flags that match the list they walk, since the same source
    // gives different answers.
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // For a source-specific query, sources the querier did not ask about stay out.
        if (pmc->gsquery && !psf->sf_gsresp)
            return false;
        if (pmc->sfmode == MCAST_INCLUDE)
            return true;
        // A source every exclude filter excludes is not reported as wanted.
        if (psf->sf_count[MCAST_INCLUDE])
            return type == IGMPV3_MODE_IS_INCLUDE;
        // In exclude mode a source is listed as blocked when no socket wants it, which means that
        // every exclude filter names it. With two exclude filters, a source named by both is
        // listed; a source named by one is still wanted by the other socket and is left out.
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->sf_count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // The same rule as for the current state: the new exclude list holds sources that each
        // exclude filter names and no include filter wants.
        if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
            return false;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->sf_crcount)
            return false;
        // In include mode a live source with reports left is newly wanted. In exclude mode it is
        // the tomb that holds newly wanted sources, since leaving the exclude list means being
        // allowed again.
        return (pmc->sfmode == MCAST_INCLUDE) != sdeleted;
    case IGMPV3_BLOCK_OLD_SOURCES:
        // Mirrors the case above: in include mode, sources in the tomb, or those of a group that
        // was left, are no longer wanted. In exclude mode, blocked sources are live entries that
        // have just joined the exclude list.
        if (pmc->sfmode == MCAST_INCLUDE)
            return gdeleted || (psf->sf_crcount && sdeleted);
        return psf->sf_crcount && !gdeleted && !sdeleted;
    }
    return false;
}

// Whether the source belongs to the set that reports carry: in exclude mode the sources blocked by
// every exclude filter and wanted by no include filter, otherwise those some socket includes.
bool in_source_set(const ip_mc_list* pmc, const ip_sf_list* psf)
{
    if (pmc->sfcount[MCAST_EXCLUDE])
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
    return psf->sf_count[MCAST_INCLUDE] != 0;
}

// Must run before counts change, under the same hold of the group's lock as the later sf_setstate,
// which finds changes by comparing against this snapshot.
void sf_markstate(ip_mc_list* pmc)
{
    for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_oldin = in_source_set(pmc, psf);
}

// Sources that entered or left the reported set since sf_markstate; those
// that left wait in the tomb to be reported as blocked.
int sf_setstate(ip_mc_list* pmc)
{
    // The number of reports each changed source will be carried in.
    int qrv = pmc->interface->mr_qrv;
    int rv = 0;
    for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next) {
        bool new_in = in_source_set(pmc, psf);
        if (new_in) {
            if (psf->sf_oldin)
                continue;
            ip_sf_list* prev = nullptr;
            ip_sf_list* dpsf;
            // The source is back in the set, so a waiting announcement of its departure would
            // contradict the new one and is removed.
            for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next) {
                if (dpsf->sf_inaddr == psf->sf_inaddr)
                    break;
                prev = dpsf;
            }
            if (dpsf) {
                if (prev)
                    prev->sf_next = dpsf->sf_next;
                else
                    pmc->tomb = dpsf->sf_next;
                kfree(dpsf);
            }
            psf->sf_crcount = qrv;
            rv++;
        } else if (psf->sf_oldin) {
            // The live entry stays, because sockets still count on it, but it has nothing left to
            // announce itself; the copy in the tomb carries the change.
            psf->sf_crcount = 0;
            ip_sf_list* dpsf;
            // A source that left before may still wait in the tomb. That entry is reused and its
            // count restarted, so that the address is not announced twice.
            for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next)
                if (dpsf->sf_inaddr == psf->sf_inaddr)
                    break;
            if (!dpsf) {
                // GFP_ATOMIC because the group's lock is held.
                dpsf = static_cast<ip_sf_list*>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
                // Without memory this one change goes unannounced and uncounted; the filter itself
                // is already updated.
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                dpsf->sf_next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->sf_crcount = qrv;
            rv++;
        }
    }
    return rv;
}

void free_sources(ip_sf_list* psf)
{
    while (psf) {
        ip_sf_list* next = psf->sf_next;
        kfree(psf);
        psf = next;
    }
}

// Forgets every source of the group and returns it to the plain join state.
void ip_mc_clear_src(ip_mc_list* pmc)
{
    // Both lists are cut off under the lock and freed after it is released, when nothing can reach
    // them through the group.
    spin_lock_bh(&pmc->lock);
    ip_sf_list* tomb = pmc->tomb;
    ip_sf_list* sources = pmc->sources;
    pmc->tomb = nullptr;
    pmc->sources = nullptr;
    pmc->sfmode = MCAST_EXCLUDE;
    pmc->sfcount[MCAST_INCLUDE] = 0;
    // The plain join state is one exclude filter naming no source, which accepts every sender.
    pmc->sfcount[MCAST_EXCLUDE] = 1;
    spin_unlock_bh(&pmc->lock);
    free_sources(tomb);
    free_sources(sources);
}

// Version 3 reports.

// The usable size of a report packet is kept in its control block.
unsigned int& igmp_skb_size(sk_buff* skb) { return *reinterpret_cast<unsigned int*>(skb->cb); }

int available(sk_buff* skb)
{
    // With no packet there is no room, which makes callers allocate one.
    if (!skb)
        return 0;
    // The room is measured against the size the packet was created for, because the buffer may
    // have more tailroom than the device's MTU allows.
    return skb->dev ? (int)igmp_skb_size(skb) - (int)skb->len : skb_tailroom(skb);
}

igmpv3_report* report_hdr(sk_buff* skb) { return reinterpret_cast<igmpv3_report*>(skb_transport_header(skb)); }

// The 4-byte option makes the IP header 24 bytes long, which is why the header length is written
// as (20 + 4) >> 2 = 6 and the transport header is placed after the option.
void put_router_alert(iphdr* iph)
{
    auto* opt = reinterpret_cast<u8*>(iph + 1);
    opt[0] = IPOPT_RA;
    opt[1] = 4;
    opt[2] = 0;
    opt[3] = 0;
}

// Builds an empty report: IP header with router alert, then a report header with no records. It
// returns null when there is no memory or no route. It can run under spinlocks, so it must not
// sleep.
sk_buff* igmpv3_newpack(net_device* dev, int size)
{
    // Rounds the link header space down to a multiple of 16 and adds 16, so there is always
    // enough: 14 bytes give 16, and 18 bytes give 32.
    int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int tlen = dev->needed_tailroom;
    sk_buff* skb;
    for (;;) {
        skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC);
        if (skb)
            break;
        // A smaller packet is better than none, since records are spread over several packets
        // anyway. From 1500 the sizes tried are 1500, 750 and 375; 187 is below 256 and gives up.
        size >>= 1;
        if (size < 256)
            return nullptr;
    }
    igmp_skb_size(skb) = size;
    flowi4 fl4 = {};
    rtable* rt = ip_route_output_ports(dev_net(dev), &fl4, nullptr, htonl(IGMPV3_ALL_MCR), 0, 0, 0, IPPROTO_IGMP, 0,
                                       dev->ifindex);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return nullptr;
    }
    // The packet now owns the route reference, so freeing the packet releases it too.
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    iphdr* pip = ip_hdr(skb);
    skb_put(skb, sizeof(iphdr) + 4);
    pip->version = 4;
    pip->ihl = (sizeof(iphdr) + 4) >> 2;
    pip->tos = 0xc0;
    pip->frag_off = htons(IP_DF);
    pip->ttl = 1;
    pip->daddr = fl4.daddr;
    pip->saddr = fl4.saddr;
    pip->protocol = IPPROTO_IGMP;
    // The final length is not known while records are still being added; ip_local_out fills it in
    // with the IP checksum.
    pip->tot_len = 0;
    ip_select_ident(skb, nullptr);
    put_router_alert(pip);
    skb->transport_header = skb->network_header + sizeof(iphdr) + 4;
    auto* pig = static_cast<igmpv3_report*>(skb_put(skb, sizeof(igmpv3_report)));
    pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
    pig->resv1 = 0;
    pig->csum = 0;
    pig->resv2 = 0;
    pig->ngrec = 0;
    return skb;
}

// Ends a report and hands it to the IP layer, which consumes the packet. The checksum covers the
// report header and all records, so it has to wait until the last source is written.
int igmpv3_sendpack(sk_buff* skb)
{
    auto* pig = report_hdr(skb);
    int igmplen = skb->tail - skb->transport_header;
    pig->csum = csum_fold(csum_partial(pig, igmplen, 0));
    return ip_local_out(skb);
}

// The bytes a record would need if written whole: with three matching sources, 8 + 3 * 4 = 20.
int grec_size(ip_mc_list* pmc, int type, bool gdel, bool sdel)
{
    int scount = 0;
    for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next)
        if (is_in(pmc, psf, type, gdel, sdel))
            scount++;
    return sizeof(igmpv3_grec) + 4 * scount;
}

// Starts a group record, making a new packet if there is none. The source count is left at zero
// and the caller fills it in through ppgr once the record is complete. Null means no packet could
// be made.
sk_buff* add_grhead(sk_buff* skb, ip_mc_list* pmc, int type, igmpv3_grec** ppgr)
{
    net_device* dev = pmc->interface->dev;
    if (!skb)
        skb = igmpv3_newpack(dev, dev->mtu);
    if (!skb)
        return nullptr;
    auto* pgr = static_cast<igmpv3_grec*>(skb_put(skb, sizeof(igmpv3_grec)));
    pgr->grec_type = type;
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = 0;
    pgr->grec_mca = pmc->multiaddr;
    igmpv3_report* pih = report_hdr(skb);
    // The count is kept in network byte order, so it is converted, raised and converted back.
    pih->ngrec = htons(ntohs(pih->ngrec) + 1);
    *ppgr = pgr;
    return skb;
}

// Appends a record of the given type for pmc to the report being built
// (sending full packets on the way); returns the packet now being built.
sk_buff* add_grec(sk_buff* skb, ip_mc_list* pmc, int type, bool gdeleted, bool sdeleted)
{
    net_device* dev = pmc->interface->dev;
    igmpv3_grec* pgr = nullptr;
    // Membership of the all-hosts group is never reported.
    if (pmc->multiaddr == htonl(IGMP_ALL_HOSTS))
        return skb;
    bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    // An exclude list must not be split: two exclude records for one group would replace each
    // other instead of adding up. Such a record is cut short at the end of the packet, while the
    // other types can continue in the next one.
    bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    int scount = 0, stotal = 0;
    ip_sf_list** psf_list = sdeleted ? &pmc->tomb : &pmc->sources;

    if (*psf_list) {
        // Exclude-mode records go whole into a fresh packet when they can.
        if (truncate && skb && report_hdr(skb)->ngrec && available(skb) < grec_size(pmc, type, gdeleted, sdeleted)) {
            // The record does not fit behind those already in the packet, so it starts in an empty
            // one, where it has the best chance of staying whole.
            igmpv3_sendpack(skb);
            skb = igmpv3_newpack(dev, dev->mtu);
        }
        bool first = true;
        ip_sf_list* psf_prev = nullptr;
        ip_sf_list* psf_next;
        for (ip_sf_list* psf = *psf_list; psf; psf = psf_next) {
            psf_next = psf->sf_next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
                psf_prev = psf;
                continue;
            }
            // The mark is used up by this answer. A later query has to set it again.
            if (isquery)
                psf->sf_gsresp = 0;
            // The first source also needs room for the record head, 4 + 8 = 12 bytes; each further
            // one needs 4. With no packet the room is 0, so this branch also creates the first
            // one.
            if (available(skb) < (int)(sizeof(u32) + (first ? sizeof(igmpv3_grec) : 0))) {
                if (truncate && !first)
                    break;
                // The source count of the record being closed must be written before its packet is
                // sent.
                if (pgr)
                    pgr->grec_nsrcs = htons(scount);
                if (skb)
                    igmpv3_sendpack(skb);
                skb = igmpv3_newpack(dev, dev->mtu);
                // The new packet needs its own record head for the same group, with the count
                // starting again.
                first = true;
                scount = 0;
            }
            if (first) {
                skb = add_grhead(skb, pmc, type, &pgr);
                first = false;
            }
            if (!skb)
                return nullptr;
            *static_cast<u32*>(skb_put(skb, sizeof(u32))) = psf->sf_inaddr;
            scount++;
            stotal++;
            // Each appearance in a change report uses up one transmission. Current-state answers
            // leave the count alone.
            if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->sf_crcount) {
                psf->sf_crcount--;
                // A deleted source exists just to be announced, so it is unlinked and freed after
                // its last transmission. Live entries stay, since sockets still refer to them.
                // psf_prev is left as it is because the node after it has gone.
                if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
                    if (psf_prev)
                        psf_prev->sf_next = psf->sf_next;
                    else
                        *psf_list = psf->sf_next;
                    kfree(psf);
                    continue;
                }
            }
            psf_prev = psf;
        }
    }

    // No source matched. An empty allow or block record would say nothing, but an empty mode
    // record does: excluding nothing means everything is wanted, and including nothing means the
    // group has been left.
    if (!stotal) {
        if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
            return skb;
        if (pmc->crcount || isquery) {
            // Sending first and passing null makes add_grhead start a new packet.
            if (skb && available(skb) < (int)sizeof(igmpv3_grec)) {
                igmpv3_sendpack(skb);
                skb = nullptr;
            }
            skb = add_grhead(skb, pmc, type, &pgr);
        }
    }
    if (pgr)
        pgr->grec_nsrcs = htons(scount);
    // The query has been answered, so the next answer covers the whole group unless a new query
    // marks sources.
    if (isquery)
        pmc->gsquery = 0;
    return skb;
}

int current_state_type(const ip_mc_list* pmc)
{
    return pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

// The current state of one group, or of all.
int igmpv3_send_report(in_device* in_dev, ip_mc_list* pmc)
{
    // One packet collects the records of as many groups as fit. add_grec sends full ones on the
    // way, so what is left here is the last, partly filled packet, or null if there was nothing to
    // say.
    sk_buff* skb = nullptr;
    if (!pmc) {
        rcu_read_lock();
        for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
            if (pmc->multiaddr == htonl(IGMP_ALL_HOSTS))
                continue;
            spin_lock_bh(&pmc->lock);
            skb = add_grec(skb, pmc, current_state_type(pmc), false, false);
            spin_unlock_bh(&pmc->lock);
        }
        rcu_read_unlock();
    } else {
        spin_lock_bh(&pmc->lock);
        skb = add_grec(skb, pmc, current_state_type(pmc), false, false);
        spin_unlock_bh(&pmc->lock);
    }
    return skb ? igmpv3_sendpack(skb) : 0;
}

// Drops entries that have no transmissions left. igmpv3_send_cr calls it when a left group's own
// count runs out, so that they do not keep the delete record alive.
void igmpv3_clear_zeros(ip_sf_list** ppsf)
{
    ip_sf_list* psf_prev = nullptr;
    ip_sf_list* psf_next;
    for (ip_sf_list* psf = *ppsf; psf; psf = psf_next) {
        psf_next = psf->sf_next;
        if (psf->sf_crcount == 0) {
            if (psf_prev)
                psf_prev->sf_next = psf->sf_next;
            else
                *ppsf = psf->sf_next;
            kfree(psf);
        } else {
            psf_prev = psf;
        }
    }
}

// The state-change report: left groups, changed sources and modes.
void igmpv3_send_cr(in_device* in_dev)
{
    // Delete records come first and joined groups second, all sharing one packet under
    // construction. Each run uses up one transmission of each change, and igmp_ifc_timer_expire
    // repeats the run until the device's count is zero.
    sk_buff* skb = nullptr;
    rcu_read_lock();
    spin_lock_bh(&in_dev->mc_tomb_lock);
    ip_mc_list* pmc_prev = nullptr;
    ip_mc_list* pmc_next;
    for (ip_mc_list* pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
        pmc_next = pmc->next_rcu;
        if (pmc->sfmode == MCAST_INCLUDE) {
            // A group left in include mode is announced by blocking its sources: first those still
            // wanted when it was left, then those already in its tomb.
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
        }
        if (pmc->crcount) {
            // A group left in exclude mode is announced as a change to include mode. is_in passes
            // no source of a deleted group for this type, so the record is empty, which means
            // nothing is wanted any more.
            if (pmc->sfmode == MCAST_EXCLUDE)
                skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
            pmc->crcount--;
            if (pmc->crcount == 0) {
                igmpv3_clear_zeros(&pmc->tomb);
                igmpv3_clear_zeros(&pmc->sources);
            }
        }
        // The record is finished once its mode and both source lists have been sent often enough.
        // Dropping it also releases the device reference taken in igmpv3_add_delrec.
        if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
            if (pmc_prev)
                pmc_prev->next_rcu = pmc_next;
            else
                in_dev->mc_tomb = pmc_next;
            in_dev_put(pmc->interface);
            kfree(pmc);
        } else {
            pmc_prev = pmc;
        }
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);

    for (ip_mc_list* pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        spin_lock_bh(&pmc->lock);
        int type, dtype;
        // type goes with the live sources and dtype with the tomb. In exclude mode an entry new to
        // the list is a blocked source and one that left it is allowed again; in include mode it
        // is the other way round.
        if (pmc->sfcount[MCAST_EXCLUDE]) {
            type = IGMPV3_BLOCK_OLD_SOURCES;
            dtype = IGMPV3_ALLOW_NEW_SOURCES;
        } else {
            type = IGMPV3_ALLOW_NEW_SOURCES;
            dtype = IGMPV3_BLOCK_OLD_SOURCES;
        }
        skb = add_grec(skb, pmc, type, false, false);
        skb = add_grec(skb, pmc, dtype, false, true);
        // The mode record is repeated crcount times. When the mode changes, mode_changed clears
        // the counts of the live sources, so the full list goes out here and not a second time as
        // single changes.
        if (pmc->crcount) {
            type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
            skb = add_grec(skb, pmc, type, false, false);
            pmc->crcount--;
        }
        spin_unlock_bh(&pmc->lock);
    }
    rcu_read_unlock();
    if (skb)
        igmpv3_sendpack(skb);
}

// Version 1 and 2 messages; a version 3 type sends the current state.
int igmp_send_report(in_device* in_dev, ip_mc_list* pmc, int type)
{
    if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
        return igmpv3_send_report(in_dev, pmc);
    net_device* dev = in_dev->dev;
    u32 group = pmc ? pmc->multiaddr : 0;
    // Reports go to the group itself, where other members hear them and can cancel their own. A
    // leave message concerns routers alone.
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? htonl(IGMP_ALL_ROUTER) : group;
    flowi4 fl4 = {};
    rtable* rt = ip_route_output_ports(dev_net(dev), &fl4, nullptr, dst, 0, 0, 0, IPPROTO_IGMP, 0, dev->ifindex);
    if (IS_ERR(rt))
        return -1;
    int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int tlen = dev->needed_tailroom;
    sk_buff* skb = alloc_skb(sizeof(iphdr) + 4 + sizeof(igmphdr) + hlen + tlen, GFP_ATOMIC);
    if (!skb) {
        // No packet has taken over the route yet, so its reference is released by hand.
        ip_rt_put(rt);
        return -1;
    }
    skb_dst_set(skb, &rt->dst);
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    skb_put(skb, sizeof(iphdr) + 4);
    iph->version = 4;
    iph->ihl = (sizeof(iphdr) + 4) >> 2;
    iph->tos = 0xc0;
    iph->frag_off = htons(IP_DF);
    iph->ttl = 1;
    iph->daddr = dst;
    iph->saddr = fl4.saddr;
    iph->protocol = IPPROTO_IGMP;
    ip_select_ident(skb, nullptr);
    // The router-alert option: routers look at every report.
    put_router_alert(iph);
    auto* ih = static_cast<igmphdr*>(skb_put(skb, sizeof(igmphdr)));
    ih->type = type;
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    ih->csum = ip_fast_csum(ih, sizeof(igmphdr) / 4);
    skb->transport_header = skb->network_header + sizeof(iphdr) + 4;
    return ip_local_out(skb);
}

void igmp_gq_timer_expire(unsigned long data)
{
    auto* in_dev = reinterpret_cast<in_device*>(data);
    // The flag goes down before the report is built.
    in_dev->mr_gq_running = 0;
    igmpv3_send_report(in_dev, nullptr);
    // Gives back the reference the pending timer held.
    __in_dev_put(in_dev);
}

void igmp_ifc_timer_expire(unsigned long data)
{
    auto* in_dev = reinterpret_cast<in_device*>(data);
    igmpv3_send_cr(in_dev);
    // mr_ifc_count is the number of runs still to come. With a robustness of 2, igmp_ifc_event
    // sets it to 2, so the change goes out on the first run and on two more, the last of which
    // finds the count at zero. Change records run out earlier by their own counts.
    if (in_dev->mr_ifc_count) {
        in_dev->mr_ifc_count--;
        igmp_ifc_start_timer(in_dev, IGMP_UNSOLICITED_REPORT_INTERVAL);
    }
    // If the timer was restarted above, igmp_ifc_start_timer took a new reference, so this one
    // belongs to the run that is ending.
    __in_dev_put(in_dev);
}

void igmp_ifc_event(in_device* in_dev)
{
    // Older queriers do not understand change records. Joins and leaves then go out as single
    // messages from igmp_group_added and igmp_group_dropped.
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev))
        return;
    in_dev->mr_ifc_count = robustness(in_dev);
    // A delay of 1 leaves no random part, so the first report goes out two jiffies later and takes
    // along further changes made until then.
    igmp_ifc_start_timer(in_dev, 1);
}

void igmp_timer_expire(unsigned long data)
{
    auto* im = reinterpret_cast<ip_mc_list*>(data);
    in_device* in_dev = im->interface;
    spin_lock(&im->lock);
    im->tm_running = 0;
    // Joins are repeated in case the first report is lost. The timer is idle while its handler
    // runs, so restarting it takes a new reference and the put at the end drops the old one.
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        igmp_start_timer(im, IGMP_UNSOLICITED_REPORT_INTERVAL);
    }
    // Set before sending: from now on this host is the one that must announce leaving.
    im->reporter = 1;
    spin_unlock(&im->lock);
    // The version is chosen at expiry, not when the timer was set, since a query may have changed
    // it meanwhile. The lock is released first because igmpv3_send_report takes it again.
    if (igmp_v1_seen(in_dev))
        igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
    else if (igmp_v2_seen(in_dev))
        igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
    else
        igmp_send_report(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
    ip_ma_put(im);
}

// Delete records: groups left in version 3 whose leaving is still to be
// reported.

void igmpv3_add_delrec(in_device* in_dev, ip_mc_list* im)
{
    // Copies what change reports need, since the group itself is about to be taken apart. Without
    // memory the leave goes unannounced.
    auto* pmc = static_cast<ip_mc_list*>(kzalloc(sizeof(*im), GFP_KERNEL));
    if (!pmc)
        return;
    spin_lock_bh(&im->lock);
    pmc->interface = im->interface;
    in_dev_hold(in_dev);
    pmc->multiaddr = im->multiaddr;
    pmc->crcount = robustness(in_dev);
    pmc->sfmode = im->sfmode;
    if (pmc->sfmode == MCAST_INCLUDE) {
        // The lists are moved, not copied. The group is left with empty ones, so ip_mc_clear_src
        // will not free what the record now owns.
        pmc->tomb = im->tomb;
        pmc->sources = im->sources;
        im->tomb = im->sources = nullptr;
        // Each source has to be announced as blocked in as many reports as the group itself.
        for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->crcount;
    }
    spin_unlock_bh(&im->lock);
    spin_lock_bh_guard g(&in_dev->mc_tomb_lock);
    pmc->next_rcu = in_dev->mc_tomb;
    in_dev->mc_tomb = pmc;
}

// Called when a group is joined again. A leftover delete record would keep announcing that the
// group was left, after the new join. A group without such a record is no error.
void igmpv3_del_delrec(in_device* in_dev, u32 multiaddr)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    ip_mc_list* pmc_prev = nullptr;
    ip_mc_list* pmc;
    for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next_rcu) {
        if (pmc->multiaddr == multiaddr)
            break;
        pmc_prev = pmc;
    }
    if (pmc) {
        if (pmc_prev)
            pmc_prev->next_rcu = pmc->next_rcu;
        else
            in_dev->mc_tomb = pmc->next_rcu;
    }
    // The record is off the list, so nothing else reaches it and it can be freed without the lock.
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    if (pmc) {
        free_sources(pmc->tomb);
        free_sources(pmc->sources);
        in_dev_put(pmc->interface);
        kfree(pmc);
    }
}

// Forgets every change still waiting to be announced, both left groups and departed sources of
// joined groups. Used when an older querier appears and when the device goes down.
void igmpv3_clear_delrec(in_device* in_dev)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    ip_mc_list* pmc = in_dev->mc_tomb;
    // Taking the whole list at once keeps the lock short and leaves the freeing to the loop below.
    in_dev->mc_tomb = nullptr;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    while (pmc) {
        ip_mc_list* next = pmc->next_rcu;
        free_sources(pmc->tomb);
        free_sources(pmc->sources);
        in_dev_put(pmc->interface);
        kfree(pmc);
        pmc = next;
    }
    rcu_read_guard rcu;
    for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        spin_lock_bh(&pmc->lock);
        ip_sf_list* psf = pmc->tomb;
        pmc->tomb = nullptr;
        spin_unlock_bh(&pmc->lock);
        free_sources(psf);
    }
}

void ip_mc_filter_add(in_device* in_dev, u32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    // A nonzero result means the address has no link-layer mapping on this device, and then there
    // is no filter to set.
    if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
        dev_mc_add(in_dev->dev, buf);
}

void ip_mc_filter_del(in_device* in_dev, u32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
        dev_mc_del(in_dev->dev, buf);
}

void igmp_group_dropped(ip_mc_list* im)
{
    // Undoes igmp_group_added: the link filter, the timer, then the leave announcement in
    // whichever version is in force. It does not unlink or free the group.
    in_device* in_dev = im->interface;
    if (im->loaded) {
        im->loaded = 0;
        ip_mc_filter_del(in_dev, im->multiaddr);
    }
    if (im->multiaddr == htonl(IGMP_ALL_HOSTS))
        return;
    // Has to be read before igmp_stop_timer, which clears it.
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    // On a device being destroyed no announcement is sent and no delete record is made.
    if (in_dev->dead)
        return;
    // Version 1 has no leave message; routers find out when queries stay unanswered.
    if (igmp_v1_seen(in_dev))
        return;
    if (igmp_v2_seen(in_dev)) {
        if (reporter)
            igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    }
    // The record must be in place before the timer is started, as the report is built from it.
    igmpv3_add_delrec(in_dev, im);
    igmp_ifc_event(in_dev);
}

void igmp_group_added(ip_mc_list* im)
{
    in_device* in_dev = im->interface;
    if (!im->loaded) {
        im->loaded = 1;
        ip_mc_filter_add(in_dev, im->multiaddr);
    }
    // The link filter is still set for the all-hosts group, because queries arrive there; it is
    // just not reported.
    if (im->multiaddr == htonl(IGMP_ALL_HOSTS) || in_dev->dead)
        return;
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev)) {
        spin_lock_bh(&im->lock);
        // The group's timer sends the first report, and unsolicit_count makes it repeat.
        igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
        spin_unlock_bh(&im->lock);
        return;
    }
    // In version 3 the device's change timer announces the join: a nonzero crcount makes
    // igmpv3_send_cr write the group's mode record.
    im->crcount = robustness(in_dev);
    igmp_ifc_event(in_dev);
}

// Receiving.

void igmp_heard_report(in_device* in_dev, u32 group)
{
    if (group == htonl(IGMP_ALL_HOSTS))
        return;
    rcu_read_guard rcu;
    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (im->multiaddr == group) {
            // Another member answered for the segment.
            igmp_stop_timer(im);
            break;
        }
    }
}

// Exclude mode: whether the query names a source this host does not
// exclude (then it must answer).
bool igmp_xmarksources(ip_mc_list* pmc, int nsrcs, const u32* srcs)
{
    // Counts how many of the queried sources are blocked here for every socket. If the query names
    // three and two are blocked, the third is still wanted and an answer is due; if all three are
    // blocked, the host stays silent.
    int scount = 0;
    for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next) {
        if (scount == nsrcs)
            break;
        for (int i = 0; i < nsrcs; i++) {
            // Some socket still wants this source, so it does not count as blocked, whatever the
            // query names.
            if (psf->sf_count[MCAST_INCLUDE] || pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
                break;
            if (srcs[i] == psf->sf_inaddr) {
                scount++;
                break;
            }
        }
    }
    // Exclude mode answers with its whole exclude list, so no marks are used.
    pmc->gsquery = 0;
    return scount != nsrcs;
}

bool igmp_marksources(ip_mc_list* pmc, int nsrcs, const u32* srcs)
{
    // Returns whether the host has anything to answer. Needs the group's lock.
    if (pmc->sfmode == MCAST_EXCLUDE)
        return igmp_xmarksources(pmc, nsrcs, srcs);
    int scount = 0;
    for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next) {
        if (scount == nsrcs)
            break;
        for (int i = 0; i < nsrcs; i++) {
            if (srcs[i] == psf->sf_inaddr) {
                // Marks add up over several queries until an answer is sent, which uses them up.
                psf->sf_gsresp = 1;
                scount++;
                break;
            }
        }
    }
    // None of the queried sources is wanted here, so no answer is sent for this query.
    if (!scount) {
        pmc->gsquery = 0;
        return false;
    }
    pmc->gsquery = 1;
    return true;
}

// Decodes the maximum response code, in tenths of a second. Below 128 it is the value itself;
// above, it is a small floating-point number: 0x80 gives 0x10 << 3 = 128 and 0xff gives 0x1f << 10
// = 31744.
unsigned int igmpv3_mrc(u8 code)
{
    return code < 128 ? code : ((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3);
}

void igmp_heard_query(in_device* in_dev, sk_buff* skb, int len)
{
    auto* ih = reinterpret_cast<igmphdr*>(skb_transport_header(skb));
    // Copied early because pskb_may_pull below may move the packet's data.
    u32 group = ih->group;
    int max_delay;
    bool mark = false;
    int nsrcs = 0;
    const u32* srcs = nullptr;

    // The length tells the versions apart: 8 bytes is version 1 or 2, and 12 or more is version 3.
    // A zero code marks version 1, which has no response time and asks about every group.
    if (len == 8) {
        if (ih->code == 0) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
            group = 0;
        } else {
            // The code is in tenths of a second: 100 gives 100 * (HZ / 10), or ten seconds.
            max_delay = ih->code * (HZ / 10);
            in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
        }
        // An older querier: version 3 changes are no longer reported.
        in_dev->mr_ifc_count = 0;
        // A cancelled timer will not run its handler, so the device reference it held is dropped
        // here.
        if (del_timer(&in_dev->mr_ifc_timer))
            __in_dev_put(in_dev);
        igmpv3_clear_delrec(in_dev);
    } else if (len < 12) {
        return;
    } else if (igmp_v1_seen(in_dev)) {
        // While a version 1 querier is around, even a version 3 query is answered the old way,
        // with the fixed interval and for all groups.
        max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
        group = 0;
    } else if (igmp_v2_seen(in_dev)) {
        max_delay = igmpv3_mrc(ih->code) * (HZ / 10);
        // The delay becomes a divisor in igmp_start_timer, so it must be at least 1.
        if (!max_delay)
            max_delay = 1;
    } else {
        if (!pskb_may_pull(skb, sizeof(igmpv3_query)))
            return;
        auto* ih3 = reinterpret_cast<igmpv3_query*>(skb_transport_header(skb));
        nsrcs = ntohs(ih3->nsrcs);
        if (nsrcs) {
            // Makes sure the source list the header claims is really in the packet. A larger count
            // than the packet holds ends here.
            if (!pskb_may_pull(skb, sizeof(igmpv3_query) + nsrcs * sizeof(u32)))
                return;
            // The pull may have moved the data, so the header pointer is taken again.
            ih3 = reinterpret_cast<igmpv3_query*>(skb_transport_header(skb));
        }
        srcs = ih3->srcs;
        max_delay = igmpv3_mrc(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
        in_dev->mr_maxdelay = max_delay;
        // Zero means the querier announces no value, so the last known one stays.
        if (ih3->qrv_s & 7)
            in_dev->mr_qrv = ih3->qrv_s & 7;
        if (!group) {
            // A general query names no sources.
            if (nsrcs)
                return;
            // One device timer answers for all groups together, so the per-group loop below is not
            // needed.
            igmp_gq_start_timer(in_dev);
            return;
        }
        mark = nsrcs != 0;
    }

    rcu_read_guard rcu;
    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        // A zero group asks about every group.
        if (group && group != im->multiaddr)
            continue;
        if (im->multiaddr == htonl(IGMP_ALL_HOSTS))
            continue;
        spin_lock_bh(&im->lock);
        // A pending answer for the whole group must not shrink to a few sources, so it stays
        // source-specific just when both queries are. With no answer pending, the new query alone
        // decides.
        if (im->tm_running)
            im->gsquery = im->gsquery && mark;
        else
            im->gsquery = mark;
        // A query without sources needs an answer in any case, and igmp_marksources is then not
        // called.
        bool changed = !im->gsquery || igmp_marksources(im, nsrcs, srcs);
        spin_unlock_bh(&im->lock);
        // igmp_mod_timer takes the group's lock itself, so it is called after the unlock.
        if (changed)
            igmp_mod_timer(im, max_delay);
    }
}

// Device-side filters.

ip_mc_list* find_group(in_device* in_dev, u32 addr)
{
    // The caller must hold the RCU read lock or the RTNL; the group returned carries no reference
    // of its own.
    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
        if (im->multiaddr == addr)
            return im;
    return nullptr;
}

int ip_mc_add1_src(ip_mc_list* pmc, int sfmode, u32 src)
{
    // Counts one more filter naming src, adding an entry at the end of the list if it is new.
    // Needs the group's lock, hence the atomic allocation.
    ip_sf_list* psf_prev = nullptr;
    ip_sf_list* psf;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == src)
            break;
        psf_prev = psf;
    }
    if (!psf) {
        psf = static_cast<ip_sf_list*>(kzalloc(sizeof(*psf), GFP_ATOMIC));
        if (!psf)
            return -ENOBUFS;
        psf->sf_inaddr = src;
        if (psf_prev)
            psf_prev->sf_next = psf;
        else
            pmc->sources = psf;
    }
    psf->sf_count[sfmode]++;
    // The first filter of this kind on the source can change which senders are accepted, so
    // multicast routing is told.
    if (psf->sf_count[sfmode] == 1)
        ip_rt_multicast_event(pmc->interface);
    return 0;
}

// Returns 1 when the source went to the tomb, 0, or an error.
int ip_mc_del1_src(ip_mc_list* pmc, int sfmode, u32 src)
{
    ip_sf_list* psf_prev = nullptr;
    ip_sf_list* psf;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == src)
            break;
        psf_prev = psf;
    }
    // A source this mode does not count is an error, and the counts stay untouched.
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH;
    psf->sf_count[sfmode]--;
    if (psf->sf_count[sfmode] == 0)
        ip_rt_multicast_event(pmc->interface);
    // Another filter still names the source, so the entry stays. sf_setstate notices if it left
    // the reported set all the same.
    if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
        return 0;
    in_device* in_dev = pmc->interface;
    if (psf_prev)
        psf_prev->sf_next = psf->sf_next;
    else
        pmc->sources = psf->sf_next;
    // Routers were told about this source, so its departure has to be announced. The entry itself
    // moves to the tomb, as sf_setstate no longer finds it among the sources.
    if (psf->sf_oldin && !igmp_v1_seen(in_dev) && !igmp_v2_seen(in_dev)) {
        psf->sf_crcount = robustness(in_dev);
        psf->sf_next = pmc->tomb;
        pmc->tomb = psf;
        return 1;
    }
    kfree(psf);
    return 0;
}

// A change of mode is announced with the full source list, so single source changes are dropped:
// their counts go to zero before the report is scheduled.
void mode_changed(in_device* in_dev, ip_mc_list* pmc)
{
    pmc->crcount = robustness(in_dev);
    in_dev->mr_ifc_count = pmc->crcount;
    for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_crcount = 0;
    igmp_ifc_event(in_dev);
}

int ip_mc_add_src(in_device* in_dev, u32 pmca, int sfmode, int sfcount, const u32* psfsrc, bool delta)
{
    // Adds a filter, or with delta some sources to a filter already counted, and then works out
    // what changed for the device as a whole. It either applies fully or is rolled back.
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    ip_mc_list* pmc = find_group(in_dev, pmca);
    if (!pmc) {
        rcu_read_unlock();
        return -ESRCH;
    }
    spin_lock_bh_guard g(&pmc->lock);
    rcu_read_unlock();
    // Before any count changes, so that the comparison further down sees the old state.
    sf_markstate(pmc);
    bool isexclude = pmc->sfmode == MCAST_EXCLUDE;
    if (!delta)
        pmc->sfcount[sfmode]++;
    int err = 0, i;
    for (i = 0; i < sfcount; i++) {
        err = ip_mc_add1_src(pmc, sfmode, psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        if (!delta)
            pmc->sfcount[sfmode]--;
        // Takes back the sources already counted; i is the index of the one that failed, so it is
        // not included.
        for (int j = 0; j < i; j++)
            ip_mc_del1_src(pmc, sfmode, psfsrc[j]);
    } else if (isexclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
        // The first exclude filter turns the whole group to exclude mode, because that socket
        // wants senders nobody has listed.
        if (pmc->sfcount[MCAST_EXCLUDE])
            pmc->sfmode = MCAST_EXCLUDE;
        else if (pmc->sfcount[MCAST_INCLUDE])
            pmc->sfmode = MCAST_INCLUDE;
        mode_changed(pmc->interface, pmc);
    } else if (sf_setstate(pmc)) {
        // Same mode, but some source entered or left the set, such as one a second exclude filter
        // does not name.
        igmp_ifc_event(in_dev);
    }
    return err;
}

int ip_mc_del_src(in_device* in_dev, u32 pmca, int sfmode, int sfcount, const u32* psfsrc, bool delta)
{
    // The counterpart of ip_mc_add_src. The null device matters to sockets that outlive theirs:
    // their leave path comes here and gets -ENODEV.
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    ip_mc_list* pmc = find_group(in_dev, pmca);
    if (!pmc) {
        rcu_read_unlock();
        return -ESRCH;
    }
    spin_lock_bh_guard g(&pmc->lock);
    rcu_read_unlock();
    sf_markstate(pmc);
    int err = 0;
    if (!delta) {
        if (!pmc->sfcount[sfmode])
            return -EINVAL;
        pmc->sfcount[sfmode]--;
    }
    bool changerec = false;
    for (int i = 0; i < sfcount; i++) {
        int rv = ip_mc_del1_src(pmc, sfmode, psfsrc[i]);
        changerec |= rv > 0;
        // The first error is kept and the loop goes on, so one unknown source does not stop the
        // others from being removed.
        if (!err && rv < 0)
            err = rv;
    }
    // The last exclude filter is gone while include filters remain, so the group switches to
    // include mode. With no filter left the mode stays as it was; the group is then usually about
    // to be dropped.
    if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 && pmc->sfcount[MCAST_INCLUDE]) {
        pmc->sfmode = MCAST_INCLUDE;
        mode_changed(pmc->interface, pmc);
    } else if (sf_setstate(pmc) || changerec) {
        // changerec covers sources already moved to the tomb by ip_mc_del1_src. sf_setstate is
        // called first in any case, so changes among the remaining sources are recorded too.
        igmp_ifc_event(pmc->interface);
    }
    return err;
}

in_device* ip_mc_find_dev(net* n, ip_mreqn* imr)
{
    net_device* dev = nullptr;
    // Finds the device in order of preference: interface index, local address, then the route to
    // the group. Needs the RTNL.
    if (imr->imr_ifindex)
        return inetdev_by_index(n, imr->imr_ifindex);
    if (imr->imr_address.s_addr) {
        dev = __ip_dev_find(n, imr->imr_address.s_addr, false);
        if (!dev)
            return nullptr;
    }
    if (!dev) {
        flowi4 fl4 = {};
        fl4.daddr = imr->imr_multiaddr.s_addr;
        rtable* rt = ip_route_output_key(n, &fl4);
        if (!IS_ERR(rt)) {
            dev = rt->dst.dev;
            ip_rt_put(rt);
        }
    }
    if (!dev)
        return nullptr;
    // Writes the result back, so callers store and compare memberships by a real index even when
    // the user gave an address or nothing.
    imr->imr_ifindex = dev->ifindex;
    return __in_dev_get_rtnl(dev);
}

// Takes the socket's filter for its membership off the device.
int ip_mc_leave_src(sock* sk, ip_mc_socklist* iml, in_device* in_dev)
{
    ip_sf_socklist* psf = iml->sflist;
    u32 group = iml->multi.imr_multiaddr.s_addr;
    // No source list still means one counted filter, which has to come off.
    if (!psf)
        return ip_mc_del_src(in_dev, group, iml->sfmode, 0, nullptr, false);
    int err = ip_mc_del_src(in_dev, group, iml->sfmode, psf->sl_count, psf->sl_addr, false);
    // Readers in ip_mc_sf_allow may still be using the list, so it is unpublished first and freed
    // after a grace period.
    RCU_INIT_POINTER(iml->sflist, nullptr);
    // kfree_rcu knows nothing of the socket's account, so the charge made by sock_kmalloc is taken
    // back by hand.
    atomic_sub(ip_sflsize(psf->sl_max), &sk->sk_omem_alloc);
    kfree_rcu(psf, rcu);
    return err;
}

ip_mc_socklist* find_membership(inet_sock* inet, u32 group, int ifindex)
{
    // Call with the RTNL held, which keeps the list from changing.
    for (ip_mc_socklist* pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr.s_addr == group && pmc->multi.imr_ifindex == ifindex)
            return pmc;
    return nullptr;
}

// The first n sources of a membership, copied while the list cannot change.
u32* snapshot_sources(ip_mc_socklist* pmc, unsigned int n)
{
    // Lets callers release the RTNL before copying to user space, which may sleep on a page fault.
    // Null for n = 0 is no failure, so callers test n as well.
    if (!n)
        return nullptr;
    auto* copy = static_cast<u32*>(kmalloc(n * sizeof(u32), GFP_KERNEL));
    if (copy)
        memcpy(copy, pmc->sflist->sl_addr, n * sizeof(u32));
    return copy;
}

const char* querier_version(const in_device* in_dev)
{
    return igmp_v1_seen(in_dev) ? "V1" : igmp_v2_seen(in_dev) ? "V2" : "V3";
}

int igmp_mc_seq_show(seq_file* seq, void*)
{
    seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    rcu_read_guard rcu;
    net_device* dev;
    for_each_netdev_rcu(&init_net, dev) {
        // A device without IPv4 state has nothing to show.
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        bool first = true;
        for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
            if (first) {
                // The device line is printed with its first group, so devices without groups do
                // not appear.
                seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count,
                           querier_version(in_dev));
                first = false;
            }
            long delta = im->tm_running ? (long)(im->timer.expires - jiffies) : 0;
            // The timer may be due but not yet run, which would make the remaining time negative.
            if (delta < 0)
                delta = 0;
            seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running,
                       im->tm_running ? (unsigned long)jiffies_to_clock_t(delta) : 0ul, im->reporter);
        }
    }
    return 0;
}

int igmp_mc_seq_open(inode*, file* f) { return single_open(f, igmp_mc_seq_show, nullptr); }
const file_operations igmp_mc_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = igmp_mc_seq_open,
                                          .release = single_release};

int igmp_mcf_seq_show(seq_file* seq, void*)
{
    seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
    rcu_read_guard rcu;
    net_device* dev;
    for_each_netdev_rcu(&init_net, dev) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
            // The source list is changed and freed under the group's lock and not by RCU, so
            // walking it needs the lock.
            spin_lock_bh(&im->lock);
            for (ip_sf_list* psf = im->sources; psf; psf = psf->sf_next)
                seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name, ntohl(im->multiaddr),
                           ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE], psf->sf_count[MCAST_EXCLUDE]);
            spin_unlock_bh(&im->lock);
        }
    }
    return 0;
}

int igmp_mcf_seq_open(inode*, file* f) { return single_open(f, igmp_mcf_seq_show, nullptr); }
const file_operations igmp_mcf_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = igmp_mcf_seq_open,
                                           .release = single_release};

}  // namespace

extern "C" {

void ip_mc_inc_group(in_device* in_dev, u32 addr)
{
    // Adds one user of a group on the device, creating the group for the first. It returns
    // nothing, so a failed allocation is not reported to the caller.
    ASSERT_RTNL();
    ip_mc_list* im = find_group(in_dev, addr);
    if (im) {
        im->users++;
        // Each user counts as an exclude filter naming no source until it sets its own.
        ip_mc_add_src(in_dev, addr, MCAST_EXCLUDE, 0, nullptr, false);
        return;
    }
    im = static_cast<ip_mc_list*>(kzalloc(sizeof(*im), GFP_KERNEL));
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->sfmode = MCAST_EXCLUDE;
    im->sfcount[MCAST_EXCLUDE] = 1;
    // This is the reference of mc_list, dropped in ip_mc_dec_group or ip_mc_destroy_dev.
    atomic_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    setup_timer(&im->timer, igmp_timer_expire, reinterpret_cast<unsigned long>(im));
    im->unsolicit_count = IGMP_UNSOLICITED_REPORT_COUNT;
    im->next_rcu = in_dev->mc_list;
    in_dev->mc_count++;
    // Published after every field is set, since readers under RCU may see the group at once.
    rcu_assign_pointer(in_dev->mc_list, im);
    // Ahead of igmp_group_added, so the new join is not reported together with an old leave of the
    // same group.
    igmpv3_del_delrec(in_dev, im->multiaddr);
    igmp_group_added(im);
    if (!in_dev->dead)
        ip_rt_multicast_event(in_dev);
}

void ip_mc_dec_group(in_device* in_dev, u32 addr)
{
    ASSERT_RTNL();
    // Walks the links themselves, so the first and later groups are unlinked alike. An address
    // that is not joined is ignored.
    for (ip_mc_list** ip = &in_dev->mc_list; *ip; ip = &(*ip)->next_rcu) {
        ip_mc_list* i = *ip;
        if (i->multiaddr != addr)
            continue;
        // While users remain, the filters are not touched here. The socket's own filter is taken
        // off beforehand by ip_mc_leave_src.
        if (--i->users == 0) {
            *ip = i->next_rcu;
            in_dev->mc_count--;
            igmp_group_dropped(i);
            // After igmp_group_dropped, which may have moved the source lists to a delete record;
            // this frees what stayed behind.
            ip_mc_clear_src(i);
            if (!in_dev->dead)
                ip_rt_multicast_event(in_dev);
            ip_ma_put(i);
        }
        return;
    }
}

void ip_mc_unmap(in_device* in_dev)
{
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_dropped(pmc);
}

void ip_mc_remap(in_device* in_dev)
{
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_added(pmc);
}

void ip_mc_down(in_device* in_dev)
{
    ASSERT_RTNL();
    // The groups stay on the list with their users, so ip_mc_up can announce them again.
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_dropped(pmc);
    in_dev->mr_ifc_count = 0;
    // Each timer held a device reference while pending; cancelling it gives that back.
    if (del_timer(&in_dev->mr_ifc_timer))
        __in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    if (del_timer(&in_dev->mr_gq_timer))
        __in_dev_put(in_dev);
    igmpv3_clear_delrec(in_dev);
    // Matches the join in ip_mc_up. If the device is already down, the group is not found and
    // nothing happens.
    ip_mc_dec_group(in_dev, htonl(IGMP_ALL_HOSTS));
}

void ip_mc_init_dev(in_device* in_dev)
{
    // Sets up the timers and the lock before any group can be joined. Nothing here takes a
    // reference; that happens when a timer is armed.
    in_dev->mc_tomb = nullptr;
    in_dev->mr_gq_running = 0;
    setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    in_dev->mr_ifc_count = 0;
    in_dev->mc_count = 0;
    setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    in_dev->mr_qrv = IGMP_UNSOLICITED_REPORT_COUNT;
    spin_lock_init(&in_dev->mc_tomb_lock);
}

void ip_mc_up(in_device* in_dev)
{
    ASSERT_RTNL();
    // Each running device belongs to the all-hosts group so that it receives general queries.
    ip_mc_inc_group(in_dev, htonl(IGMP_ALL_HOSTS));
    // Covers groups that sockets kept while the device was down. The all-hosts group was just
    // handled, and its loaded flag makes the second call do nothing.
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_added(pmc);
}

void ip_mc_destroy_dev(in_device* in_dev)
{
    ASSERT_RTNL();
    // ip_mc_down has dropped the groups already.
    ip_mc_down(in_dev);
    ip_mc_list* i;
    // Groups still on the list belong to sockets that have not left yet. Their later leave finds
    // no group or no device and just cleans up the socket's side.
    while ((i = in_dev->mc_list) != nullptr) {
        in_dev->mc_list = i->next_rcu;
        in_dev->mc_count--;
        ip_mc_clear_src(i);
        ip_ma_put(i);
    }
}

void ip_mc_rejoin_groups(in_device* in_dev)
{
    ASSERT_RTNL();
    // Reports each group at once, without waiting for a timer or a query.
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next_rcu) {
        if (im->multiaddr == htonl(IGMP_ALL_HOSTS))
            continue;
        int type = igmp_v1_seen(in_dev)   ? IGMP_HOST_MEMBERSHIP_REPORT
                   : igmp_v2_seen(in_dev) ? IGMPV2_HOST_MEMBERSHIP_REPORT
                                          : IGMPV3_HOST_MEMBERSHIP_REPORT;
        igmp_send_report(in_dev, im, type);
    }
}

int ip_check_mc_rcu(in_device* in_dev, u32 mc_addr, u32 src_addr, u16 proto)
{
    ip_mc_list* im = find_group(in_dev, mc_addr);
    if (!im)
        return 0;
    // IGMP itself has to get through whatever the source filter says, and with no source given the
    // question is about the group alone.
    if (proto == IPPROTO_IGMP || !src_addr)
        return 1;
    int rv;
    spin_lock_bh_guard g(&im->lock);
    ip_sf_list* psf;
    for (psf = im->sources; psf; psf = psf->sf_next)
        if (psf->sf_inaddr == src_addr)
            break;
    // A known source is accepted if some socket includes it or some exclude filter does not name
    // it. With two exclude filters, a source named by one passes and a source named by both does
    // not. A source without an entry passes if there is any exclude filter.
    if (psf)
        rv = psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
    else
        rv = im->sfcount[MCAST_EXCLUDE] != 0;
    return rv;
}

int igmp_rcv(sk_buff* skb)
{
    igmphdr* ih;
    in_device* in_dev = __in_dev_get_rcu(skb->dev);
    int len = skb->len;
    if (!in_dev)
        goto drop;
    if (!pskb_may_pull(skb, sizeof(igmphdr)))
        goto drop;
    // The device has summed the whole packet already; a sum that folds to zero is correct, and
    // otherwise it is worked out again in software.
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        if (!csum_fold(skb->csum))
            goto csum_ok;
    }
    skb->csum = 0;
    if (__skb_checksum_complete(skb))
        goto drop;
csum_ok:
    ih = reinterpret_cast<igmphdr*>(skb_transport_header(skb));
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        igmp_heard_query(in_dev, skb, len);
        break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
        // Our own looped-back reports are not someone else's.
        if (rt_is_output_route(skb_rtable(skb)))
            break;
        // A report sent to this host alone was not heard by the routers, so it must not silence
        // our own.
        if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST)
            igmp_heard_report(in_dev, ih->group);
        break;
    default:
        break;
    }
drop:
    // The packet is freed on every path, since nothing called above keeps it.
    kfree_skb(skb);
    return 0;
}

// Socket side.

int ip_mc_join_group(sock* sk, ip_mreqn* imr)
{
    u32 addr = imr->imr_multiaddr.s_addr;
    inet_sock* inet = inet_sk(sk);
    int count = 0, err;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
    ip_mc_socklist* iml;
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    err = -EADDRINUSE;
    for (ip_mc_socklist* i = inet->mc_list; i; i = i->next_rcu) {
        // ip_mc_find_dev has filled in the index, so the same group asked for by address and by
        // index is recognised as one membership.
        if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
            goto done;
        count++;
    }
    err = -ENOBUFS;
    if (count >= sysctl_igmp_max_memberships)
        goto done;
    iml = static_cast<ip_mc_socklist*>(sock_kmalloc(sk, sizeof(*iml), GFP_KERNEL));
    if (!iml)
        goto done;
    memcpy(&iml->multi, imr, sizeof(*imr));
    iml->next_rcu = inet->mc_list;
    iml->sflist = nullptr;
    iml->sfmode = MCAST_EXCLUDE;
    // Linked after its fields are set, as ip_mc_sf_allow walks this list without the RTNL.
    rcu_assign_pointer(inet->mc_list, iml);
    ip_mc_inc_group(in_dev, addr);
    err = 0;
done:
    rtnl_unlock();
    return err;
}

int ip_mc_leave_group(sock* sk, ip_mreqn* imr)
{
    inet_sock* inet = inet_sk(sk);
    ip_mc_socklist* iml;
    ip_mc_socklist** imlp;
    u32 group = imr->imr_multiaddr.s_addr;
    int ret = -EADDRNOTAVAIL;
    rtnl_lock();
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
    // Read after ip_mc_find_dev, which may have filled it in. Without an index, the first
    // membership of the group whose interface address matches is taken, or any if no address was
    // given.
    u32 ifindex = imr->imr_ifindex;
    for (imlp = &inet->mc_list; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
        if (iml->multi.imr_multiaddr.s_addr != group)
            continue;
        if (ifindex) {
            if ((u32)iml->multi.imr_ifindex != ifindex)
                continue;
        } else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
            continue;
        }
        // First the socket's filter, then its use of the group: the other way round the group
        // could already be gone when its sources are taken off.
        ip_mc_leave_src(sk, iml, in_dev);
        *imlp = iml->next_rcu;
        if (in_dev)
            ip_mc_dec_group(in_dev, group);
        rtnl_unlock();
        atomic_sub(sizeof(*iml), &sk->sk_omem_alloc);
        kfree_rcu(iml, rcu);
        return 0;
    }
    // Distinguishes an unknown device from a membership that does not exist.
    if (!in_dev)
        ret = -ENODEV;
    rtnl_unlock();
    return ret;
}

int ip_mc_source(int add, int omode, sock* sk, ip_mreq_source* mreqs, int ifindex)
{
    u32 addr = mreqs->imr_multiaddr;
    inet_sock* inet = inet_sk(sk);
    // Adds or removes one source. omode is the mode the call is meant for, and it must match the
    // membership's mode unless its list is still empty.
    ip_mreqn imr = {};
    bool leavegroup = false;
    int err;
    unsigned int i;
    ip_mc_socklist* pmc;
    ip_sf_socklist* psl;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    imr.imr_multiaddr.s_addr = mreqs->imr_multiaddr;
    imr.imr_address.s_addr = mreqs->imr_interface;
    imr.imr_ifindex = ifindex;
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    pmc = find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc) {
        err = -EINVAL;  // a source filter needs a prior join
        goto done;
    }
    if (pmc->sflist) {
        if (pmc->sfmode != (unsigned int)omode) {
            err = -EINVAL;
            goto done;
        }
    } else if (pmc->sfmode != (unsigned int)omode) {
        // An empty filter may change its mode.
        ip_mc_add_src(in_dev, addr, omode, 0, nullptr, false);
        // The new mode is counted before the old one comes off, so the group is at no point
        // without a filter.
        ip_mc_del_src(in_dev, addr, pmc->sfmode, 0, nullptr, false);
        pmc->sfmode = omode;
    }

    psl = pmc->sflist;
    // The result for removing a source that is not listed and, since nothing changes it before the
    // duplicate check, for adding one that already is.
    err = -EADDRNOTAVAIL;
    if (!add) {
        if (!psl)
            goto done;
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
                break;
        if (i == psl->sl_count)
            goto done;
        // Including nothing is leaving.
        if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
            // Leaving waits until after the unlock, because ip_mc_leave_group takes the RTNL
            // itself.
            leavegroup = true;
            goto done;
        }
        ip_mc_del_src(in_dev, addr, omode, 1, &mreqs->imr_sourceaddr, true);
        // Closes the gap: removing the second of four moves the third and fourth down by one, and
        // then the count drops to 3.
        for (unsigned int j = i + 1; j < psl->sl_count; j++)
            psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
        err = 0;
        goto done;
    }

    if (psl && psl->sl_count >= (unsigned int)sysctl_igmp_max_msf) {
        err = -ENOBUFS;
        goto done;
    }
    if (psl) {
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
                goto done;
    }
    // A full list is replaced by a copy with ten more slots, since readers may be walking the old
    // one.
    if (!psl || psl->sl_count == psl->sl_max) {
        unsigned int count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
        auto* newpsl = static_cast<ip_sf_socklist*>(sock_kmalloc(sk, ip_sflsize(count), GFP_KERNEL));
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        newpsl->sl_max = count;
        newpsl->sl_count = 0;
        if (psl) {
            for (i = 0; i < psl->sl_count; i++)
                newpsl->sl_addr[i] = psl->sl_addr[i];
            newpsl->sl_count = psl->sl_count;
            atomic_sub(ip_sflsize(psl->sl_max), &sk->sk_omem_alloc);
            kfree_rcu(psl, rcu);
        }
        // From here readers see the new list; the old one is freed after they are done.
        rcu_assign_pointer(pmc->sflist, newpsl);
        psl = newpsl;
    }
    psl->sl_addr[psl->sl_count] = mreqs->imr_sourceaddr;
    // Readers trust sl_count without a lock, so the address must be in its slot before the count
    // covers it.
    smp_wmb();
    psl->sl_count++;
    ip_mc_add_src(in_dev, addr, omode, 1, &mreqs->imr_sourceaddr, true);
    err = 0;
done:
    rtnl_unlock();
    if (leavegroup)
        return ip_mc_leave_group(sk, &imr);
    return err;
}

int ip_mc_msfilter(sock* sk, ip_msfilter* msf, int ifindex)
{
    u32 addr = msf->imsf_multiaddr;
    inet_sock* inet = inet_sk(sk);
    ip_mreqn imr = {};
    bool leavegroup = false;
    int err;
    ip_mc_socklist* pmc;
    ip_sf_socklist* newpsl;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    rtnl_lock();
    imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
    imr.imr_address.s_addr = msf->imsf_interface;
    imr.imr_ifindex = ifindex;
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    // Including no source at all wants nothing, which is the same as leaving the group.
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0) {
        leavegroup = true;
        err = 0;
        goto done;
    }
    pmc = find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    if (msf->imsf_numsrc) {
        newpsl = static_cast<ip_sf_socklist*>(sock_kmalloc(sk, ip_sflsize(msf->imsf_numsrc), GFP_KERNEL));
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        // The list is exactly as large as the filter, so a source added later through ip_mc_source
        // makes it grow.
        newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
        memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(u32));
        // The new filter goes on before the old comes off. On failure ip_mc_add_src has undone its
        // own part and the old filter still stands.
        err = ip_mc_add_src(in_dev, addr, msf->imsf_fmode, newpsl->sl_count, newpsl->sl_addr, false);
        if (err) {
            sock_kfree_s(sk, newpsl, ip_sflsize(newpsl->sl_max));
            goto done;
        }
    } else {
        newpsl = nullptr;
        ip_mc_add_src(in_dev, addr, msf->imsf_fmode, 0, nullptr, false);
    }
    if (ip_sf_socklist* psl = pmc->sflist) {
        ip_mc_del_src(in_dev, addr, pmc->sfmode, psl->sl_count, psl->sl_addr, false);
        atomic_sub(ip_sflsize(psl->sl_max), &sk->sk_omem_alloc);
        kfree_rcu(psl, rcu);
    } else {
        // The old filter had no sources but was still counted once for its mode.
        ip_mc_del_src(in_dev, addr, pmc->sfmode, 0, nullptr, false);
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    // The membership takes the new mode after ip_mc_del_src has used the old one.
    pmc->sfmode = msf->imsf_fmode;
    err = 0;
done:
    rtnl_unlock();
    if (leavegroup)
        err = ip_mc_leave_group(sk, &imr);
    return err;
}

int ip_mc_msfget(sock* sk, ip_msfilter* msf, ip_msfilter* optval, int* optlen)
{
    u32 addr = msf->imsf_multiaddr;
    inet_sock* inet = inet_sk(sk);
    ip_mreqn imr = {};
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
    imr.imr_address.s_addr = msf->imsf_interface;
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev) {
        rtnl_unlock();
        return -ENODEV;
    }
    ip_mc_socklist* pmc = find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc) {
        rtnl_unlock();
        return -EADDRNOTAVAIL;
    }
    msf->imsf_fmode = pmc->sfmode;
    unsigned int count = pmc->sflist ? pmc->sflist->sl_count : 0;
    // At most as many sources as the caller has room for.
    unsigned int copycount = min_t(unsigned int, count, msf->imsf_numsrc);
    u32* copy = snapshot_sources(pmc, copycount);
    rtnl_unlock();
    if (copycount && !copy)
        return -ENOMEM;
    // The full count goes back even if fewer were copied, so the caller can retry with more room:
    // with 15 sources and room for 10, 10 are copied and 15 is reported.
    msf->imsf_numsrc = count;
    int size = IP_MSFILTER_SIZE(copycount);
    int err = 0;
    // The fixed part is copied by its own size and the sources follow straight from the snapshot.
    if (copy_to_user(optlen, &size, sizeof(size)) || copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)) ||
        (copycount && copy_to_user(&optval->imsf_slist[0], copy, copycount * sizeof(u32))))
        err = -EFAULT;
    kfree(copy);
    return err;
}

int ip_mc_gsfget(sock* sk, group_filter* gsf, group_filter* optval, int* optlen)
{
    auto* psin = reinterpret_cast<sockaddr_in*>(&gsf->gf_group);
    inet_sock* inet = inet_sk(sk);
    if (psin->sin_family != AF_INET)
        return -EINVAL;
    u32 addr = psin->sin_addr.s_addr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    // The interface index is used as given; unlike ip_mc_msfget, no device is looked up.
    ip_mc_socklist* pmc = find_membership(inet, addr, gsf->gf_interface);
    if (!pmc) {
        rtnl_unlock();
        return -EADDRNOTAVAIL;
    }
    gsf->gf_fmode = pmc->sfmode;
    unsigned int count = pmc->sflist ? pmc->sflist->sl_count : 0;
    unsigned int copycount = min_t(unsigned int, count, gsf->gf_numsrc);
    u32* copy = snapshot_sources(pmc, copycount);
    rtnl_unlock();
    if (copycount && !copy)
        return -ENOMEM;
    gsf->gf_numsrc = count;
    int size = GROUP_FILTER_SIZE(copycount);
    int err = 0;
    if (copy_to_user(optlen, &size, sizeof(size)) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
        err = -EFAULT;
    for (unsigned int i = 0; i < copycount && !err; i++) {
        // Each address goes out as a whole sockaddr_storage. It is zeroed first so that no stack
        // contents reach user space.
        sockaddr_storage ss = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = copy[i];
        if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
            err = -EFAULT;
    }
    kfree(copy);
    return err;
}

int ip_mc_sf_allow(sock* sk, u32 loc_addr, u32 rmt_addr, int dif)
{
    // Decides for each received packet whether this socket gets it. The device-side filter is the
    // sum over all sockets, so a packet that passed it may still be unwanted here.
    inet_sock* inet = inet_sk(sk);
    if (!ipv4_is_multicast(loc_addr))
        return 1;
    int ret;
    rcu_read_guard rcu;
    ip_mc_socklist* pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu))
        if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif)
            break;
    if (!pmc) {
        // The socket has not joined the group on this interface; its mc_all setting decides
        // whether it still gets what others joined.
        ret = inet->mc_all;
    } else if (ip_sf_socklist* psl = rcu_dereference(pmc->sflist)) {
        unsigned int i;
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == rmt_addr)
                break;
        bool listed = i < psl->sl_count;
        // Include mode passes listed senders and exclude mode all others.
        ret = pmc->sfmode == MCAST_INCLUDE ? listed : !listed;
    } else {
        ret = pmc->sfmode == MCAST_EXCLUDE;
    }
    return ret;
}

void ip_mc_drop_socket(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    ip_mc_socklist* iml;
    if (!inet->mc_list)
        return;
    // Taken after the test above, so sockets without memberships, the common case, close without
    // the RTNL.
    rtnl_guard g;
    while ((iml = inet->mc_list) != nullptr) {
        inet->mc_list = iml->next_rcu;
        // May be null if the device has gone. ip_mc_leave_src still frees the source list then,
        // and the device-side drop is skipped.
        in_device* in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
        ip_mc_leave_src(sk, iml, in_dev);
        if (in_dev)
            ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
        atomic_sub(sizeof(*iml), &sk->sk_omem_alloc);
        kfree_rcu(iml, rcu);
    }
}

int igmp_mc_proc_init(void)
{
    if (!proc_create("igmp", S_IRUGO, init_net.proc_net, &igmp_mc_seq_fops))
        return -ENOMEM;
    if (!proc_create("mcfilter", S_IRUGO, init_net.proc_net, &igmp_mcf_seq_fops)) {
        // Both entries or neither: the first is removed again if the second cannot be made.
        remove_proc_entry("igmp", init_net.proc_net);
        return -ENOMEM;
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(ip_mc_dec_group);
EXPORT_SYMBOL(ip_mc_inc_group);
EXPORT_SYMBOL(ip_mc_join_group);
EXPORT_SYMBOL(ip_mc_leave_group);
EXPORT_SYMBOL(ip_mc_rejoin_groups);
