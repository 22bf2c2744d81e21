// The "nl80211" generic-netlink family: its groups and command table, the
// attribute policy, the locking around every request, the lookup of the
// device or interface a request names, and the commands that describe and
// change devices and interfaces.
#include "nl80211.h"

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/notifier.h>
#include <drelm/string.h>
#include <net/net_namespace.h>

extern "C" {

// Answers userspace netlink requests about wireless devices and their interfaces, turning
// attributes into driver calls and device state back into attributes. A request goes through the
// row in nl80211_ops: the flags there tell nl80211_pre_doit which locks to take and which object
// to leave in info->user_ptr, the handler works on that object, and nl80211_post_doit undoes the
// pre hook. Locks nest as rtnl, then cfg80211_mutex, then the device's mtx or devlist_mtx. Dump
// callbacks do their own locking and keep their place in cb->args between calls. The
// nl80211_send_* builders fill a message and return a negative value when it is full, leaving the
// caller to free the buffer or stop the dump. nl80211_init must register the family before its
// groups and the socket notifier.
genl_family nl80211_fam = {
    .id = GENL_ID_GENERATE,
    .hdrsize = 0,
    .name = "nl80211",
    .version = 1,
    .maxattr = NL80211_ATTR_MAX,
    .netnsok = true,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .attrbuf = nullptr,
    .ops_list = {},
    .family_list = {},
    .mcast_groups = {},
};

// The id stays 0 until nl80211_init registers the group, and senders such as dev_rename_event_put
// read it at send time rather than keeping a copy.
genl_multicast_group nl80211_config_mcgrp = {.family = nullptr, .list = {}, .name = "config", .id = 0};
genl_multicast_group nl80211_scan_mcgrp = {.family = nullptr, .list = {}, .name = "scan", .id = 0};
genl_multicast_group nl80211_regulatory_mcgrp = {.family = nullptr, .list = {}, .name = "regulatory", .id = 0};
genl_multicast_group nl80211_mlme_mcgrp = {.family = nullptr, .list = {}, .name = "mlme", .id = 0};
}

namespace {

// Pairs an attribute number with its rule, so the rules can be listed sparsely and in any order
// before make_policy spreads them into an array indexed by attribute.
struct policy_row {
    int attr;
    nla_policy p;
};

constexpr nla_policy U8 = {NLA_U8, 0}, U16 = {NLA_U16, 0}, U32 = {NLA_U32, 0}, U64 = {NLA_U64, 0},
                     FLAG = {NLA_FLAG, 0}, NESTED = {NLA_NESTED, 0};
// The length is the longest text accepted without its terminator, so nul_string(15) takes 15
// characters plus the NUL. The terminator is required, which lets handlers use the payload
// directly as a C string.
constexpr nla_policy nul_string(u16 n) { return {NLA_NUL_STRING, n}; }
// Unlike nul_string, this does not demand a terminator, so a reader must go by the attribute
// length.
constexpr nla_policy string(u16 n) { return {NLA_STRING, n}; }
// Here the length is an upper bound, and 0 means no bound. Shorter payloads pass, so a handler has
// to use nla_len for the real size.
constexpr nla_policy binary(u16 n) { return {NLA_BINARY, n}; }
// For this kind the length is a minimum: unspec(6) guarantees that six bytes can be read, as a
// hardware address needs.
constexpr nla_policy unspec(u16 n) { return {NLA_UNSPEC, n}; }

// Attributes the handlers read: everything else is accepted as is.  Three
// attributes the handlers read without a rule in the published table (the
// status code, the mesh power mode and the BSSID) get one here, so that no
// handler reads past a short attribute.
constexpr policy_row policy_rows[] = {
    {1, U32}, {2, nul_string(19)}, {3, U32}, {4, nul_string(15)}, {5, U32}, {6, unspec(6)}, {7, binary(32)},
    {8, U8}, {9, U32}, {10, binary(16)}, {11, FLAG}, {12, U32}, {13, U32}, {14, binary(2304)},
    {15, binary(2304)}, {16, U16}, {17, NESTED}, {18, U16}, {19, binary(32)}, {20, U32}, {24, binary(32)},
    {25, U8}, {26, unspec(6)}, {28, U8}, {29, U8}, {30, U8}, {31, unspec(26)}, {33, string(2)}, {34, NESTED},
    {35, NESTED}, {36, binary(32)}, {37, NESTED}, {38, U32}, {39, U32}, {41, U8},
    {42, binary(2304)}, {44, NESTED}, {45, NESTED}, {51, binary(2304)}, {52, binary(32)}, {53, U32},
    {54, U16}, {55, U32}, {60, FLAG}, {61, U8}, {62, U8}, {63, U32}, {64, U32}, {65, FLAG}, {66, U32},
    {67, unspec(8)}, {68, FLAG}, {70, FLAG}, {72, U16}, {74, U32}, {75, U32}, {79, unspec(6)}, {80, NESTED},
    {82, U32}, {83, U8}, {85, binary(16)}, {87, U32}, {88, U64}, {89, U8}, {90, NESTED}, {91, binary(0)},
    {93, U32}, {94, NESTED}, {95, FLAG}, {96, U8}, {97, U32}, {98, U32}, {101, U16}, {102, U16},
    {103, FLAG}, {105, U32}, {106, U32}, {107, U32}, {108, FLAG}, {109, U16}, {110, NESTED}, {115, FLAG}, {116, U8},
    {117, NESTED}, {119, U32}, {122, NESTED}, {125, NESTED}, {126, U32}, {127, binary(2304)},
    {128, binary(2304)}, {131, FLAG}, {132, NESTED}, {135, FLAG}, {136, U8}, {137, U8}, {138, U8},
    {139, FLAG}, {140, FLAG}, {142, FLAG}, {145, binary(2304)}, {146, U8}, {147, FLAG}, {148, unspec(26)},
    {149, U16}, {150, U16}, {152, U16}, {153, U64}, {154, U32}, {156, binary(0)}, {157, unspec(12)},
    {158, U32}, {159, U32}, {160, U32}, {161, U32}, {162, U8}, {163, U8}, {164, U32}, {165, U32},
    {166, NESTED}, {171, U16}, {172, binary(0)}, {204, FLAG}, {245, unspec(6)}, {261, FLAG},
};

// Runs at compile time because policy_table is constexpr, so a row whose attribute number falls
// outside the array stops the build instead of corrupting memory. If two rows named the same
// attribute, the later one would win.
constexpr auto make_policy()
{
    // The array is wrapped in a struct because a function cannot return a bare array. The empty
    // initialiser leaves attributes without a row zeroed, which means no rule.
    struct table {
        nla_policy p[NUM_NL80211_ATTR];
    } t = {};
    for (const policy_row& r : policy_rows)
        t.p[r.attr] = r.p;
    return t;
}

// One table serves the command rows built by op(), the hand parsing in nl80211_prepare_netdev_dump
// and the accessor nl80211_policy_table, so a rule changed here changes for all of them.
constexpr auto policy_table = make_policy();

// Meaningful just for commands whose flags ask for a wiphy, netdev or wdev, since the pre hook
// stores the device only then. nl80211_set_wiphy asks for none of these and finds its device
// itself.
cfg80211_registered_device* rdev_of(genl_info* info)
{
    return static_cast<cfg80211_registered_device*>(info->user_ptr[0]);
}

// Finds an interface by network interface index, by 64-bit wdev id, or by whichever matches first
// when both are given. Failure comes back as an error pointer, never null: -EINVAL when neither
// attribute is present and -ENODEV when nothing matches.
wireless_dev* __cfg80211_wdev_from_attrs(nlattr** attrs)
{
    bool have_ifidx = attrs[NL80211_ATTR_IFINDEX];
    bool have_wdev_id = attrs[NL80211_ATTR_WDEV];
    u64 wdev_id_v = 0;
    int wiphy_idx = -1;
    int ifidx = -1;

    // The caller's cfg80211_mutex protects the device list during the walk and keeps the result
    // usable after return, because the per-device guard below is released on the way out.
    assert_cfg80211_lock();
    if (!have_ifidx && !have_wdev_id)
        return (wireless_dev*)ERR_PTR(-EINVAL);
    if (have_ifidx)
        ifidx = nla_get_u32(attrs[NL80211_ATTR_IFINDEX]);
    if (have_wdev_id) {
        wdev_id_v = nla_get_u64(attrs[NL80211_ATTR_WDEV]);
        // The high half of the id is the device index and the low half the interface's number
        // within that device. For example 0x0000000200000005 means interface 5 on device 2.
        wiphy_idx = wdev_id_v >> 32;
    }

    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list)) {
        // When a wdev id is given, devices with another index are skipped altogether, so an
        // interface index sent along with it is matched on that one device too.
        if (have_wdev_id && rdev->wiphy_idx != wiphy_idx)
            continue;
        mutex_guard g(&rdev->devlist_mtx);
        for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
            // Interfaces without a network device have no index and can be reached through the
            // wdev id alone, hence the null test.
            if (have_ifidx && wdev->netdev && wdev->netdev->ifindex == ifidx)
                return wdev;
            if (have_wdev_id && wdev->identifier == (u32)wdev_id_v)
                return wdev;
        }
    }
    return (wireless_dev*)ERR_PTR(-ENODEV);
}

// Takes the locks and resolves the object that the command's flags ask for. On success the locks
// stay held for the handler and nl80211_post_doit drops them; on failure everything taken here is
// released before returning.
int nl80211_pre_doit(genl_ops* ops, sk_buff*, genl_info* info)
{
    // rtnl is the outermost lock, so it has to be taken before cfg80211_mutex. Taking it later
    // could deadlock against paths that already hold rtnl.
    bool rtnl = ops->internal_flags & NL80211_FLAG_NEED_RTNL;
    if (rtnl)
        rtnl_lock();

    if (ops->internal_flags & NL80211_FLAG_NEED_WIPHY) {
        mutex_lock(&cfg80211_mutex);
        cfg80211_registered_device* rdev = __cfg80211_rdev_from_attrs(info->attrs);
        if (IS_ERR(rdev)) {
            mutex_unlock(&cfg80211_mutex);
            if (rtnl)
                rtnl_unlock();
            return PTR_ERR(rdev);
        }
        info->user_ptr[0] = rdev;
        // The device lock is taken before the global one is let go. With a gap between the two,
        // the device could disappear after the lookup and before it is locked.
        mutex_lock(&rdev->mtx);
        mutex_unlock(&cfg80211_mutex);
        return 0;
    }
    // Commands with no lookup flag leave here with at most rtnl held and no device stored, which
    // is why the post hook tests user_ptr[0] before unlocking.
    if (!(ops->internal_flags & (NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_NEED_WDEV)))
        return 0;

    mutex_lock(&cfg80211_mutex);
    wireless_dev* wdev = __cfg80211_wdev_from_attrs(info->attrs);
    int err = 0;
    if (IS_ERR(wdev)) {
        err = PTR_ERR(wdev);
        goto fail;
    }
    {
        net_device* dev = wdev->netdev;
        cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
        // The flag decides what user_ptr[1] points to: a net_device for NEED_NETDEV, otherwise a
        // wireless_dev. Handlers and the post hook cast according to the same flags, so a row's
        // flags and its handler must change together.
        if (ops->internal_flags & NL80211_FLAG_NEED_NETDEV) {
            // A wdev id can name an interface that has no network device, and a command that needs
            // one cannot run on it.
            if (!dev) {
                err = -EINVAL;
                goto fail;
            }
            info->user_ptr[1] = dev;
        } else {
            info->user_ptr[1] = wdev;
        }
        if (dev) {
            // This test comes before dev_hold, so the failure path has no reference to give back.
            if ((ops->internal_flags & NL80211_FLAG_CHECK_NETDEV_UP) && !netif_running(dev)) {
                info->user_ptr[1] = nullptr;
                err = -ENETDOWN;
                goto fail;
            }
            // Keeps the network device alive while the handler runs. nl80211_post_doit drops this
            // reference.
            dev_hold(dev);
        } else if (ops->internal_flags & NL80211_FLAG_CHECK_NETDEV_UP) {
            // With no network device there is no running state to query, so p2p_started plays the
            // part of being up.
            if (!wdev->p2p_started) {
                info->user_ptr[1] = nullptr;
                err = -ENETDOWN;
                goto fail;
            }
        }
        // Same hand-over as in the wiphy case: the device is locked first, then the global mutex
        // is released.
        mutex_lock(&rdev->mtx);
        mutex_unlock(&cfg80211_mutex);
        info->user_ptr[0] = rdev;
    }
    return 0;

// Reached before the device lock or a reference is taken, so just the global mutex and rtnl need
// releasing. Clearing user_ptr[1] leaves no pointer behind to an object that is no longer
// protected.
fail:
    info->user_ptr[1] = nullptr;
    mutex_unlock(&cfg80211_mutex);
    if (rtnl)
        rtnl_unlock();
    return err;
}

// Undoes nl80211_pre_doit from the inside out: device lock, interface reference, then rtnl. A
// handler may set user_ptr[1] to null to skip the reference step, as nl80211_del_interface does.
void nl80211_post_doit(genl_ops* ops, sk_buff*, genl_info* info)
{
    if (info->user_ptr[0])
        mutex_unlock(&rdev_of(info)->mtx);
    if (info->user_ptr[1]) {
        // Tests the flag that told the pre hook what to store. Reading the pointer as the other
        // type would drop a reference on the wrong memory.
        if (ops->internal_flags & NL80211_FLAG_NEED_WDEV) {
            wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
            // The pre hook took a reference just when a network device existed, so the put depends
            // on the same condition.
            if (wdev->netdev)
                dev_put(wdev->netdev);
        } else {
            dev_put(static_cast<net_device*>(info->user_ptr[1]));
        }
    }
    if (ops->internal_flags & NL80211_FLAG_NEED_RTNL)
        rtnl_unlock();
}

// Writes a set of interface types as a nest of flags whose attribute numbers are the bit
// positions. A mask of 0x0006 gives flags 1 and 2. On failure the nest stays open, which works
// because nl80211_send_wiphy then cancels the whole message.
int nl80211_put_iftypes(sk_buff* msg, u32 attr, u16 ifmodes)
{
    nlattr* nl_modes = nla_nest_start(msg, attr);
    if (!nl_modes)
        return -ENOBUFS;
    // The loop ends when no bits are left, so an empty mask produces an empty nest rather than no
    // attribute.
    for (int i = 0; ifmodes; i++, ifmodes >>= 1)
        if ((ifmodes & 1) && nla_put_flag(msg, i))
            return -ENOBUFS;
    nla_nest_end(msg, nl_modes);
    return 0;
}

// Describes which interfaces may exist side by side. Combinations and their limits are numbered
// from 1, and each limit gives a maximum count together with the set of types that share it.
int nl80211_put_iface_combinations(wiphy* wiphy, sk_buff* msg)
{
    nlattr* nl_combis = nla_nest_start(msg, NL80211_ATTR_INTERFACE_COMBINATIONS);
    if (!nl_combis)
        return -ENOBUFS;
    for (int i = 0; i < wiphy->n_iface_combinations; i++) {
        const iface_combination* c = &wiphy->iface_combinations[i];
        nlattr* nl_combi = nla_nest_start(msg, i + 1);
        if (!nl_combi)
            return -ENOBUFS;
        nlattr* nl_limits = nla_nest_start(msg, 1);
        if (!nl_limits)
            return -ENOBUFS;
        for (int j = 0; j < c->n_limits; j++) {
            nlattr* nl_limit = nla_nest_start(msg, j + 1);
            if (!nl_limit)
                return -ENOBUFS;
            if (nla_put_u32(msg, 1, c->limits[j].max))
                return -ENOBUFS;
            if (nl80211_put_iftypes(msg, 2, c->limits[j].types))
                return -ENOBUFS;
            nla_nest_end(msg, nl_limit);
        }
        nla_nest_end(msg, nl_limits);
        if (c->beacon_int_infra_match && nla_put_flag(msg, 3))
            return -ENOBUFS;
        // The two totals apply to the whole combination, unlike the per-limit maximum written in
        // the inner loop, so they go directly into the combination's nest.
        if (nla_put_u32(msg, 4, c->num_different_channels) || nla_put_u32(msg, 2, c->max_interfaces))
            return -ENOBUFS;
        nla_nest_end(msg, nl_combi);
    }
    nla_nest_end(msg, nl_combis);
    return 0;
}

// Lists, for each interface type, the management frame subtypes it can send or receive. A type
// with none still gets an empty nest, so the reader sees an entry for all types.
int put_frame_types(sk_buff* msg, int attr, const ieee80211_txrx_stypes* mgmt, bool tx)
{
    nlattr* nl_ifs = nla_nest_start(msg, attr);
    if (!nl_ifs)
        return -ENOBUFS;
    for (int ift = 0; ift < NUM_NL80211_IFTYPES; ift++) {
        nlattr* nl_ftypes = nla_nest_start(msg, ift);
        if (!nl_ftypes)
            return -ENOBUFS;
        u16 stypes = tx ? mgmt[ift].tx : mgmt[ift].rx;
        int i = 0;
        while (stypes) {
            // Turns a bit position into a frame control value by moving the subtype to bits 4 to
            // 7. Bit 13 becomes 0xd0, with the management frame type merged in.
            if ((stypes & 1) && nla_put_u16(msg, NL80211_ATTR_FRAME_TYPE, (i << 4) | IEEE80211_FTYPE_MGMT))
                return -ENOBUFS;
            stypes >>= 1;
            i++;
        }
        nla_nest_end(msg, nl_ftypes);
    }
    nla_nest_end(msg, nl_ifs);
    return 0;
}

// Sends a full device description to the config group. Port and sequence are 0 because the message
// answers no request. The buffer is freed here just when building fails; after the multicast it
// belongs to netlink.
int dev_rename_event_put(cfg80211_registered_device* rdev)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    if (nl80211_send_wiphy(msg, 0, 0, 0, rdev) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    genlmsg_multicast_group(msg, nl80211_config_mcgrp.id, GFP_KERNEL);
    return 0;
}

// Runs when a netlink socket is released and drops what its port had registered on all devices:
// management frame registrations, beacon reports and connection ownership. Without it, later
// events would go to a port that no longer exists, or to a new owner of the same number.
int nl80211_netlink_notify(notifier_block*, unsigned long state, void* _notify)
{
    auto* notify = static_cast<netlink_notify*>(_notify);
    if (state != NETLINK_URELEASE)
        return NOTIFY_DONE;
    // The device and interface lists are walked under RCU instead of cfg80211_mutex, so nothing in
    // this section may sleep. The beacon list has its own spinlock.
    rcu_read_lock();
    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list)) {
        for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list))
            cfg80211_mlme_unregister_socket(wdev, notify->portid);
        spin_lock_bh(&rdev->beacon_registrations_lock);
        for (beacon_registration* reg :
             list_entries(&rdev->beacon_registrations, &beacon_registration::list)) {
            if (reg->nlportid == (u32)notify->portid) {
                list_del(&reg->list);
                kfree(reg);
                // The loop must stop here because the entry holding the link to the next one has
                // just been freed. At most one beacon registration per device is removed for a
                // port.
                break;
            }
        }
        spin_unlock_bh(&rdev->beacon_registrations_lock);
        cfg80211_release_conn_owner_port(rdev, (u32)notify->portid);
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

notifier_block nl80211_netlink_notifier = {.notifier_call = nl80211_netlink_notify};

// Short names that keep the command table readable. They are the internal flags that
// nl80211_pre_doit and nl80211_post_doit act on.
constexpr u8 WIPHY = NL80211_FLAG_NEED_WIPHY, NETDEV = NL80211_FLAG_NEED_NETDEV, RTNL = NL80211_FLAG_NEED_RTNL,
             UP = NL80211_FLAG_CHECK_NETDEV_UP, WDEV = NL80211_FLAG_NEED_WDEV;

// Builds one command row. The admin argument becomes GENL_ADMIN_PERM, which makes generic netlink
// demand the network administration capability, and all rows share the same attribute policy.
constexpr genl_ops op(u8 cmd, bool admin, u8 iflags, int (*doit)(sk_buff*, genl_info*),
                      int (*dumpit)(sk_buff*, netlink_callback*) = nullptr)
{
    return {cmd, iflags, admin ? (unsigned)GENL_ADMIN_PERM : 0u, policy_table.p, doit, dumpit, nullptr, {}};
}

// The third column is the locking contract: a handler may rely on exactly the locks and user_ptr
// contents its flags ask for. UP refuses interfaces that are down, and rows with 0 get neither
// lock nor lookup. A null handler marks a command that can only be dumped. The flags cover direct
// requests; the dump callbacks lock for themselves.
genl_ops nl80211_ops[] = {
    op(1, false, WIPHY, nl80211_get_wiphy, nl80211_dump_wiphy),
    op(2, true, RTNL, nl80211_set_wiphy),
    op(5, false, WDEV, nl80211_get_interface, nl80211_dump_interface),
    op(6, true, NETDEV | RTNL, nl80211_set_interface),
    op(7, true, WIPHY | RTNL, nl80211_new_interface),
    op(8, true, RTNL | WDEV, nl80211_del_interface),
    op(9, true, NETDEV | RTNL | UP, nl80211_get_key),
    op(10, true, NETDEV | RTNL | UP, nl80211_set_key),
    op(11, true, NETDEV | RTNL | UP, nl80211_new_key),
    op(12, true, NETDEV | RTNL | UP, nl80211_del_key),
    op(14, true, NETDEV | RTNL | UP, nl80211_set_beacon),
    op(15, true, NETDEV | RTNL | UP, nl80211_start_ap),
    op(16, true, NETDEV | RTNL | UP, nl80211_stop_ap),
    op(17, false, NETDEV | RTNL, nl80211_get_station, nl80211_dump_station),
    op(18, true, NETDEV | RTNL | UP, nl80211_set_station),
    op(19, true, NETDEV | RTNL | UP, nl80211_new_station),
    op(20, true, NETDEV | RTNL | UP, nl80211_del_station),
    op(21, true, NETDEV | RTNL | UP, nl80211_get_mpath, nl80211_dump_mpath),
    op(22, true, NETDEV | RTNL | UP, nl80211_set_mpath),
    op(23, true, NETDEV | RTNL | UP, nl80211_new_mpath),
    op(24, true, NETDEV | RTNL | UP, nl80211_del_mpath),
    op(25, true, NETDEV | RTNL | UP, nl80211_set_bss),
    op(31, false, 0, nl80211_get_reg),
    op(26, true, 0, nl80211_set_reg),
    op(27, true, 0, nl80211_req_set_reg),
    op(28, false, NETDEV | RTNL | UP, nl80211_get_mesh_config),
    op(29, true, NETDEV | RTNL | UP, nl80211_update_mesh_config),
    op(33, true, RTNL | UP | WDEV, nl80211_trigger_scan),
    op(32, false, 0, nullptr, nl80211_dump_scan),
    op(75, true, NETDEV | RTNL | UP, nl80211_start_sched_scan),
    op(76, true, NETDEV | RTNL | UP, nl80211_stop_sched_scan),
    op(37, true, NETDEV | RTNL | UP, nl80211_authenticate),
    op(38, true, NETDEV | RTNL | UP, nl80211_associate),
    op(39, true, NETDEV | RTNL | UP, nl80211_deauthenticate),
    op(40, true, NETDEV | RTNL | UP, nl80211_disassociate),
    op(43, true, NETDEV | RTNL | UP, nl80211_join_ibss),
    op(44, true, NETDEV | RTNL | UP, nl80211_leave_ibss),
    op(46, true, NETDEV | RTNL | UP, nl80211_connect),
    op(48, true, NETDEV | RTNL | UP, nl80211_disconnect),
    op(49, true, WIPHY | RTNL, nl80211_wiphy_netns),
    op(50, false, 0, nullptr, nl80211_dump_survey),
    op(52, true, NETDEV | RTNL | UP, nl80211_setdel_pmksa),
    op(53, true, NETDEV | RTNL | UP, nl80211_setdel_pmksa),
    op(54, true, NETDEV | RTNL | UP, nl80211_flush_pmksa),
    op(55, true, RTNL | UP | WDEV, nl80211_remain_on_channel),
    op(56, true, RTNL | UP | WDEV, nl80211_cancel_remain_on_channel),
    op(57, true, NETDEV | RTNL, nl80211_set_tx_bitrate_mask),
    op(58, true, RTNL | WDEV, nl80211_register_mgmt),
    op(59, true, RTNL | UP | WDEV, nl80211_tx_mgmt),
    op(67, true, RTNL | UP | WDEV, nl80211_tx_mgmt_cancel_wait),
    op(61, true, NETDEV | RTNL, nl80211_set_power_save),
    op(62, false, NETDEV | RTNL, nl80211_get_power_save),
    op(63, true, NETDEV | RTNL, nl80211_set_cqm),
    op(65, true, NETDEV | RTNL, nl80211_set_channel),
    op(66, true, NETDEV | RTNL, nl80211_set_wds_peer),
    op(68, true, NETDEV | RTNL | UP, nl80211_join_mesh),
    op(69, true, NETDEV | RTNL | UP, nl80211_leave_mesh),
    op(79, true, NETDEV | RTNL | UP, nl80211_set_rekey_data),
    op(82, true, NETDEV | RTNL | UP, nl80211_tdls_mgmt),
    op(81, true, NETDEV | RTNL | UP, nl80211_tdls_oper),
    op(83, true, NETDEV | RTNL, nl80211_register_unexpected_frame),
    op(84, true, NETDEV | RTNL | UP, nl80211_probe_client),
    op(85, true, WIPHY | RTNL, nl80211_register_beacons),
    op(87, true, NETDEV | RTNL, nl80211_set_noack_map),
    op(89, true, RTNL | WDEV, nl80211_start_p2p_device),
    op(90, true, RTNL | UP | WDEV, nl80211_stop_p2p_device),
    op(92, true, NETDEV | RTNL, nl80211_set_mcast_rate),
    op(93, true, NETDEV | RTNL, nl80211_set_mac_acl),
    op(94, true, NETDEV | RTNL | UP, nl80211_start_radar_detection),
    op(127, true, NETDEV | RTNL | UP, nl80211_external_auth),
};
// Breaks the build when a row is added or lost by accident. A deliberate change to the table has
// to change this number too.
static_assert(sizeof(nl80211_ops) / sizeof(nl80211_ops[0]) == 70);

// Nests what the device offers per band: HT and VHT abilities, channels and bitrates. The band
// number is the attribute type, so absent bands leave gaps and a reader must not count positions.
int nl80211_send_wiphy_bands(sk_buff* msg, wiphy* w)
{
    nlattr* nl_bands = nla_nest_start(msg, NL80211_ATTR_WIPHY_BANDS);
    if (!nl_bands)
        return -ENOBUFS;
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = w->bands[band];
        if (!sband)
            continue;
        nlattr* nl_band = nla_nest_start(msg, band);
        if (!nl_band)
            return -ENOBUFS;
        // The capability fields go out just when the band supports HT, so their absence tells
        // userspace that HT is not available. The VHT block below works the same way.
        if (sband->ht_cap.ht_supported &&
            (nla_put(msg, NL80211_BAND_ATTR_HT_MCS_SET, sizeof(sband->ht_cap.mcs), &sband->ht_cap.mcs) ||
             nla_put_u16(msg, NL80211_BAND_ATTR_HT_CAPA, sband->ht_cap.cap) ||
             nla_put_u8(msg, NL80211_BAND_ATTR_HT_AMPDU_FACTOR, sband->ht_cap.ampdu_factor) ||
             nla_put_u8(msg, NL80211_BAND_ATTR_HT_AMPDU_DENSITY, sband->ht_cap.ampdu_density)))
            return -ENOBUFS;
        if (sband->vht_cap.vht_supported &&
            (nla_put(msg, NL80211_BAND_ATTR_VHT_MCS_SET, sizeof(sband->vht_cap.vht_mcs), &sband->vht_cap.vht_mcs) ||
             nla_put_u32(msg, NL80211_BAND_ATTR_VHT_CAPA, sband->vht_cap.cap)))
            return -ENOBUFS;

        nlattr* nl_freqs = nla_nest_start(msg, NL80211_BAND_ATTR_FREQS);
        if (!nl_freqs)
            return -ENOBUFS;
        for (int i = 0; i < sband->n_channels; i++) {
            // Channels and rates are numbered from 0 by their place in the driver's arrays.
            nlattr* nl_freq = nla_nest_start(msg, i);
            if (!nl_freq)
                return -ENOBUFS;
            if (nl80211_msg_put_channel(msg, &sband->channels[i]))
                return -ENOBUFS;
            nla_nest_end(msg, nl_freq);
        }
        nla_nest_end(msg, nl_freqs);

        nlattr* nl_rates = nla_nest_start(msg, NL80211_BAND_ATTR_RATES);
        if (!nl_rates)
            return -ENOBUFS;
        for (int i = 0; i < sband->n_bitrates; i++) {
            nlattr* nl_rate = nla_nest_start(msg, i);
            if (!nl_rate)
                return -ENOBUFS;
            wiphy_rate* rate = &sband->bitrates[i];
            if (nla_put_u32(msg, 1, rate->bitrate))
                return -ENOBUFS;
            // A flag attribute carries no value: its presence alone says that the rate also works
            // with a short preamble.
            if ((rate->flags & IEEE80211_RATE_SHORT_PREAMBLE) && nla_put_flag(msg, 2))
                return -ENOBUFS;
            nla_nest_end(msg, nl_rate);
        }
        nla_nest_end(msg, nl_rates);
        nla_nest_end(msg, nl_band);
    }
    nla_nest_end(msg, nl_bands);
    return 0;
}

// Tells userspace which commands are worth trying, derived from the callbacks the driver filled in
// and, for some, from a capability flag as well.
int nl80211_send_wiphy_cmds(sk_buff* msg, cfg80211_registered_device* dev)
{
    const cfg80211_ops* o = dev->ops;
    u32 f = dev->wiphy.flags;
    // Pairs a condition with the command it announces. The order of the rows sets the order in the
    // message.
    struct row {
        bool cond;
        u32 cmd;
    };
    const row rows[] = {
        {!!o->add_virtual_intf, NL80211_CMD_NEW_INTERFACE},
        {!!o->change_virtual_intf, NL80211_CMD_SET_INTERFACE},
        {!!o->add_key, NL80211_CMD_NEW_KEY},
        {!!o->start_ap, NL80211_CMD_START_AP},
        {!!o->add_station, NL80211_CMD_NEW_STATION},
        {!!o->add_mpath, NL80211_CMD_NEW_MPATH},
        {!!o->update_mesh_config, NL80211_CMD_SET_MESH_CONFIG},
        {!!o->change_bss, NL80211_CMD_SET_BSS},
        {!!o->auth, NL80211_CMD_AUTHENTICATE},
        {!!o->assoc, NL80211_CMD_ASSOCIATE},
        {!!o->deauth, NL80211_CMD_DEAUTHENTICATE},
        {!!o->disassoc, NL80211_CMD_DISASSOCIATE},
        {!!o->join_ibss, NL80211_CMD_JOIN_IBSS},
        {!!o->join_mesh, NL80211_CMD_JOIN_MESH},
        {!!o->set_pmksa, NL80211_CMD_SET_PMKSA},
        {!!o->del_pmksa, NL80211_CMD_DEL_PMKSA},
        {!!o->flush_pmksa, NL80211_CMD_FLUSH_PMKSA},
        {o->remain_on_channel && (f & WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL), NL80211_CMD_REMAIN_ON_CHANNEL},
        {!!o->set_bitrate_mask, NL80211_CMD_SET_TX_BITRATE_MASK},
        {!!o->mgmt_tx, NL80211_CMD_FRAME},
        {!!o->mgmt_tx_cancel_wait, NL80211_CMD_FRAME_WAIT_CANCEL},
        {!!(f & WIPHY_FLAG_NETNS_OK), NL80211_CMD_SET_WIPHY_NETNS},
        {o->set_monitor_channel || o->start_ap || o->join_mesh, NL80211_CMD_SET_CHANNEL},
        {!!o->set_wds_peer, NL80211_CMD_SET_WDS_PEER},
        {o->tdls_mgmt && (f & WIPHY_FLAG_SUPPORTS_TDLS), NL80211_CMD_TDLS_MGMT},
        {o->tdls_oper && (f & WIPHY_FLAG_SUPPORTS_TDLS), NL80211_CMD_TDLS_OPER},
        {o->sched_scan_start && (f & WIPHY_FLAG_SUPPORTS_SCHED_SCAN), NL80211_CMD_START_SCHED_SCAN},
        {!!o->probe_client, NL80211_CMD_PROBE_CLIENT},
        {!!o->set_noack_map, NL80211_CMD_SET_NOACK_MAP},
        {!!(f & WIPHY_FLAG_REPORTS_OBSS), NL80211_CMD_REGISTER_BEACONS},
        {!!o->start_p2p_device, NL80211_CMD_START_P2P_DEVICE},
        {!!o->set_mcast_rate, NL80211_CMD_SET_MCAST_RATE},
        {o->connect || o->auth, NL80211_CMD_CONNECT},
        {o->disconnect || o->deauth, NL80211_CMD_DISCONNECT},
    };
    nlattr* nl_cmds = nla_nest_start(msg, NL80211_ATTR_SUPPORTED_COMMANDS);
    if (!nl_cmds)
        return -ENOBUFS;
    int i = 0;
    for (const row& r : rows)
        if (r.cond && nla_put_u32(msg, ++i, r.cmd))
            return -ENOBUFS;
    nla_nest_end(msg, nl_cmds);
    return 0;
}

// Decides whether an interface of the given type may switch 4-address mode on or off. The netdev
// may be null for an interface that does not exist yet, in which case there is no bridge
// membership to check.
int cfg80211_check_4addr(cfg80211_registered_device* rdev, net_device* netdev, int iftype, bool use_4addr)
{
    if (!use_4addr) {
        // An interface that is a bridge port must keep 4-address frames, because a bridge forwards
        // frames for stations other than the interface itself.
        if (netdev && (netdev->priv_flags & PRIV_BRIDGE_PORT))
            return -EBUSY;
        return 0;
    }
    // Switching the mode on needs a device flag that matches the type, one for AP VLANs and
    // another for stations. Other types fall through to -EOPNOTSUPP.
    switch (iftype) {
    case NL80211_IFTYPE_AP_VLAN:
        if (rdev->wiphy.flags & WIPHY_FLAG_4ADDR_AP)
            return 0;
        break;
    case NL80211_IFTYPE_STATION:
        if (rdev->wiphy.flags & WIPHY_FLAG_4ADDR_STATION)
            return 0;
        break;
    default:
        break;
    }
    return -EOPNOTSUPP;
}

// Turns nested flag attributes into a bit mask in which attribute n sets bit n, so attributes 2
// and 5 give 0x24. A missing attribute is an error here, and nl80211_new_interface uses that to
// pass no flags to the driver.
int parse_monitor_flags(nlattr* nla, u32* mntrflags)
{
    // Attribute numbers start at 1, so slot 0 is a placeholder and both arrays need six entries
    // for five flags.
    static const nla_policy mntr_flags_policy[6] = {{}, FLAG, FLAG, FLAG, FLAG, FLAG};
    nlattr* flags[6];
    if (!nla)
        return -EINVAL;
    *mntrflags = 0;
    if (nla_parse_nested(flags, 5, nla, mntr_flags_policy))
        return -EINVAL;
    for (int flag = 1; flag <= 5; flag++)
        if (flags[flag])
            *mntrflags |= 1u << flag;
    return 0;
}

// Applies the channel in the request according to the interface type: it is stored for an access
// point, and handed on for mesh and monitor. A null wdev means the device as a whole and is
// treated as monitor. The caller must hold the device's mtx.
int __nl80211_set_channel(cfg80211_registered_device* rdev, wireless_dev* wdev, genl_info* info)
{
    int iftype = wdev ? wdev->iftype : NL80211_IFTYPE_MONITOR;
    switch (iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_MESH_POINT:
    case NL80211_IFTYPE_MONITOR:
        break;
    // Types whose channel follows from their connection are turned away before the attributes are
    // parsed, so they get -EOPNOTSUPP even when the channel itself is malformed.
    default:
        return -EOPNOTSUPP;
    }

    cfg80211_chandef chandef;
    int result = nl80211_parse_chandef(rdev, info, &chandef);
    if (result)
        return result;

    // Held until return, so the beacon check and the preset store happen as one step with respect
    // to other holders of devlist_mtx, and the mesh and monitor helpers run under it.
    mutex_guard g(&rdev->devlist_mtx);
    switch (iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        // A non-zero beacon interval means the access point is already beaconing, and its channel
        // cannot be replaced through this path.
        if (wdev->beacon_interval)
            return -EBUSY;
        if (!cfg80211_reg_can_beacon(&rdev->wiphy, &chandef))
            return -EINVAL;
        // Nothing is sent to the driver at this point; the channel is just remembered in the
        // interface.
        wdev->preset_chandef = chandef;
        return 0;
    case NL80211_IFTYPE_MESH_POINT:
        return cfg80211_set_mesh_channel(rdev, wdev, &chandef);
    case NL80211_IFTYPE_MONITOR:
        return cfg80211_set_monitor_channel(rdev, &chandef);
    default:
        return -EINVAL;
    }
}

}  // namespace

const nla_policy* nl80211_policy_table(void) { return policy_table.p; }

// netlink_unicast returns the number of bytes delivered, while handlers must return 0 on success,
// so a positive result is flattened and errors pass through. The buffer is used up in either case
// and must not be freed by the caller.
int genlmsg_reply(sk_buff* skb, genl_info* info)
{
    int err = netlink_unicast(init_net.genl_sock, skb, info->snd_portid, NL_NONBLOCK);
    return err > 0 ? 0 : err;
}

// Records the group in the buffer's control block before broadcasting. Port 0 excludes no
// listener, and since delivery is not reported, events are best effort.
void genlmsg_multicast_group(sk_buff* msg, u32 group, gfp_t gfp)
{
    NETLINK_CB(msg).dst_group = group;
    netlink_broadcast(init_net.genl_sock, msg, 0, group, gfp);
}

// For events rather than replies: the send does not block and its result is dropped, so a listener
// with a full queue just misses the message.
void genlmsg_send_unicast(sk_buff* msg, u32 portid) { netlink_unicast(init_net.genl_sock, msg, portid, NL_NONBLOCK); }

// Checks that a buffer is an exact chain of information elements, each an id byte, a length byte
// and that many data bytes. The bytes 00 03 61 62 63 pass; with 04 as the length they fail,
// because three bytes remain.
bool is_valid_ie_attr(const nlattr* attr)
{
    // These attributes are optional, so a missing one counts as valid. An empty one passes as
    // well, since the loop does not run.
    if (!attr)
        return true;
    const u8* pos = static_cast<const u8*>(nla_data(attr));
    int len = nla_len(attr);
    while (len) {
        // The header needs two bytes. This has to be checked before pos[1] is read and before len
        // is reduced, or len could go negative and the loop would run on.
        if (len < 2)
            return false;
        len -= 2;
        u8 elemlen = pos[1];
        if (elemlen > len)
            return false;
        len -= elemlen;
        pos += 2 + elemlen;
    }
    return true;
}

// Finds the device from up to three attributes, which must agree where they resolve: two that lead
// to different devices give -EINVAL. The result is an error pointer on failure, never null. The
// caller holds cfg80211_mutex and must keep it until it has locked the device.
cfg80211_registered_device* __cfg80211_rdev_from_attrs(nlattr** attrs)
{
    cfg80211_registered_device* rdev = nullptr;
    assert_cfg80211_lock();

    if (!attrs[NL80211_ATTR_WIPHY] && !attrs[NL80211_ATTR_IFINDEX] && !attrs[NL80211_ATTR_WDEV])
        return (cfg80211_registered_device*)ERR_PTR(-EINVAL);

    // An unknown index leaves rdev null without failing at once, so another attribute can still
    // name the device.
    if (attrs[NL80211_ATTR_WIPHY])
        rdev = cfg80211_rdev_by_wiphy_idx(nla_get_u32(attrs[NL80211_ATTR_WIPHY]));

    if (attrs[NL80211_ATTR_WDEV]) {
        u64 id = nla_get_u64(attrs[NL80211_ATTR_WDEV]);
        cfg80211_registered_device* tmp = cfg80211_rdev_by_wiphy_idx(id >> 32);
        // If the device half of the id is unknown, the attribute is ignored. If the device exists,
        // the interface must exist on it too.
        if (tmp) {
            bool found = false;
            {
                mutex_guard g(&tmp->devlist_mtx);
                for (wireless_dev* wdev : list_entries(&tmp->wdev_list, &wireless_dev::list)) {
                    if (wdev->identifier != (u32)id)
                        continue;
                    found = true;
                    break;
                }
            }
            // A missing interface clears the candidate. That conflicts with a device already found
            // by index and gives -EINVAL; otherwise the search goes on with no candidate.
            if (!found)
                tmp = nullptr;
            if (rdev && tmp != rdev)
                return (cfg80211_registered_device*)ERR_PTR(-EINVAL);
            rdev = tmp;
        }
    }

    if (attrs[NL80211_ATTR_IFINDEX]) {
        int ifindex = nla_get_u32(attrs[NL80211_ATTR_IFINDEX]);
        // Takes a reference that is needed just while ieee80211_ptr is read, and both branches
        // below give it back. An index that matches nothing is ignored, like an unknown device
        // index.
        net_device* netdev = dev_get_by_index(&init_net, ifindex);
        if (netdev) {
            if (netdev->ieee80211_ptr) {
                cfg80211_registered_device* tmp =
                    wiphy_to_dev(static_cast<wireless_dev*>(netdev->ieee80211_ptr)->wiphy);
                dev_put(netdev);
                if (rdev && tmp != rdev)
                    return (cfg80211_registered_device*)ERR_PTR(-EINVAL);
                rdev = tmp;
            } else {
                // The index names a real network device that is not wireless, which is an error
                // even when another attribute has already found a device.
                dev_put(netdev);
                return (cfg80211_registered_device*)ERR_PTR(-EINVAL);
            }
        }
    }

    // Reached when attributes were present but none resolved, which is distinct from the -EINVAL
    // for sending none of them.
    if (!rdev)
        return (cfg80211_registered_device*)ERR_PTR(-ENODEV);
    return rdev;
}

// Common start of dumps that work on one interface. The first call parses the request and saves
// the interface index in cb->args[0]; later calls find it there and skip the parsing. On success
// rtnl and the device lock are held and the caller must end with nl80211_finish_netdev_dump. On
// failure nothing stays locked.
int nl80211_prepare_netdev_dump(sk_buff* skb, netlink_callback* cb, cfg80211_registered_device** rdev,
                                net_device** dev)
{
    int ifidx = cb->args[0];
    if (!ifidx) {
        int hdrlen = GENL_HDRLEN + nl80211_fam.hdrsize;
        // The length is checked before the header size is subtracted from it further down, because
        // nlmsg_len is unsigned and a short message would wrap to a huge attribute length.
        if (cb->nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
            return -EINVAL;
        // Attributes start after the netlink header plus the aligned generic header. The dump path
        // does not supply parsed attributes, so they are located by hand.
        int off = NLMSG_HDRLEN + NLMSG_ALIGN(hdrlen);
        int err = nla_parse(nl80211_fam.attrbuf, nl80211_fam.maxattr,
                            reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(cb->nlh) + off),
                            cb->nlh->nlmsg_len - off, policy_table.p);
        if (err)
            return err;
        if (!nl80211_fam.attrbuf[NL80211_ATTR_IFINDEX])
            return -EINVAL;
        ifidx = nla_get_u32(nl80211_fam.attrbuf[NL80211_ATTR_IFINDEX]);
        // Index 0 is refused because 0 in cb->args[0] means that the request has not been parsed
        // yet.
        if (!ifidx)
            return -EINVAL;
        cb->args[0] = ifidx;
    }
    (void)skb;

    // The interface is looked up again on each call, since locks are dropped between dump calls
    // and it may have been removed in the meantime.
    rtnl_lock();
    *dev = __dev_get_by_index(&init_net, ifidx);
    if (!*dev) {
        rtnl_unlock();
        return -ENODEV;
    }
    *rdev = cfg80211_get_dev_from_ifindex(&init_net, ifidx);
    // The lookup hands the device back locked, so this error path releases rtnl alone, while the
    // finish function releases both.
    if (IS_ERR(*rdev)) {
        int err = PTR_ERR(*rdev);
        rtnl_unlock();
        return err;
    }
    return 0;
}

// Releases in the reverse order of nl80211_prepare_netdev_dump. Call it just after that function
// has succeeded.
void nl80211_finish_netdev_dump(cfg80211_registered_device* rdev)
{
    cfg80211_unlock_rdev(rdev);
    rtnl_unlock();
}

// Writes one channel into a nest opened by the caller. Restrictions are flags that appear only
// when they apply, so a channel without them carries just its frequency and power.
int nl80211_msg_put_channel(sk_buff* msg, wiphy_channel* chan)
{
    if (nla_put_u32(msg, NL80211_FREQUENCY_ATTR_FREQ, chan->center_freq))
        return -ENOBUFS;
    if ((chan->flags & IEEE80211_CHAN_DISABLED) && nla_put_flag(msg, NL80211_FREQUENCY_ATTR_DISABLED))
        return -ENOBUFS;
    if ((chan->flags & IEEE80211_CHAN_PASSIVE_SCAN) && nla_put_flag(msg, NL80211_FREQUENCY_ATTR_PASSIVE_SCAN))
        return -ENOBUFS;
    if ((chan->flags & IEEE80211_CHAN_NO_IBSS) && nla_put_flag(msg, NL80211_FREQUENCY_ATTR_NO_IBSS))
        return -ENOBUFS;
    if ((chan->flags & IEEE80211_CHAN_RADAR) && nla_put_flag(msg, NL80211_FREQUENCY_ATTR_RADAR))
        return -ENOBUFS;
    // The stored limit is in dBm and the attribute is in hundredths of that, so 20 is sent as
    // 2000.
    if (nla_put_u32(msg, NL80211_FREQUENCY_ATTR_MAX_TX_POWER, chan->max_power * 100))
        return -ENOBUFS;
    return 0;
}

// Describes a channel in two forms: the older channel type where it can express the width, and the
// width with its centre frequencies in all cases.
int nl80211_send_chandef(sk_buff* msg, cfg80211_chandef* chandef)
{
    WARN_ON(!cfg80211_chandef_valid(chandef));
    if (nla_put_u32(msg, NL80211_ATTR_WIPHY_FREQ, chandef->chan->center_freq))
        return -ENOBUFS;
    switch (chandef->width) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20:
    // Wider channels have no matching channel type, so that attribute is left out for them rather
    // than filled with something misleading.
    case NL80211_CHAN_WIDTH_40: {
        u32 t = NL80211_CHAN_NO_HT;
        if (chandef->width == NL80211_CHAN_WIDTH_20)
            t = NL80211_CHAN_HT20;
        else if (chandef->width == NL80211_CHAN_WIDTH_40)
            t = chandef->chan->center_freq < chandef->center_freq1 ? NL80211_CHAN_HT40PLUS : NL80211_CHAN_HT40MINUS;
        if (nla_put_u32(msg, NL80211_ATTR_WIPHY_CHANNEL_TYPE, t))
            return -ENOBUFS;
        break;
    }
    default:
        break;
    }
    if (nla_put_u32(msg, NL80211_ATTR_CHANNEL_WIDTH, chandef->width))
        return -ENOBUFS;
    if (nla_put_u32(msg, NL80211_ATTR_CENTER_FREQ1, chandef->center_freq1))
        return -ENOBUFS;
    // A zero second centre means the channel has one segment, so the attribute is omitted.
    if (chandef->center_freq2 && nla_put_u32(msg, NL80211_ATTR_CENTER_FREQ2, chandef->center_freq2))
        return -ENOBUFS;
    return 0;
}

// Builds the full description of a device, used for replies, dumps and rename events. Any
// attribute that does not fit cancels the message back to its start, so earlier entries in a dump
// buffer stay intact. A missing header gives -1, a full message -EMSGSIZE, and callers just test
// for a negative value in most places.
int nl80211_send_wiphy(sk_buff* msg, u32 portid, u32 seq, int flags, cfg80211_registered_device* dev)
{
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, NL80211_CMD_NEW_WIPHY);
    if (!hdr)
        return -1;
    wiphy* w = &dev->wiphy;
    const char* name = dev_name(&w->dev);

    if (nla_put_u32(msg, NL80211_ATTR_WIPHY, dev->wiphy_idx) || nla_put_string(msg, NL80211_ATTR_WIPHY_NAME, name) ||
        nla_put_u32(msg, NL80211_ATTR_GENERATION, cfg80211_rdev_list_generation) ||
        nla_put_u8(msg, NL80211_ATTR_WIPHY_RETRY_SHORT, w->retry_short) ||
        nla_put_u8(msg, NL80211_ATTR_WIPHY_RETRY_LONG, w->retry_long) ||
        nla_put_u32(msg, NL80211_ATTR_WIPHY_FRAG_THRESHOLD, w->frag_threshold) ||
        nla_put_u32(msg, NL80211_ATTR_WIPHY_RTS_THRESHOLD, w->rts_threshold) ||
        nla_put_u8(msg, NL80211_ATTR_WIPHY_COVERAGE_CLASS, w->coverage_class) ||
        nla_put_u8(msg, NL80211_ATTR_MAX_NUM_SCAN_SSIDS, w->max_scan_ssids) ||
        nla_put_u8(msg, NL80211_ATTR_MAX_NUM_SCHED_SCAN_SSIDS, w->max_sched_scan_ssids) ||
        nla_put_u16(msg, NL80211_ATTR_MAX_SCAN_IE_LEN, w->max_scan_ie_len) ||
        nla_put_u16(msg, NL80211_ATTR_MAX_SCHED_SCAN_IE_LEN, w->max_sched_scan_ie_len) ||
        nla_put_u8(msg, NL80211_ATTR_MAX_MATCH_SETS, w->max_match_sets))
        goto nla_put_failure;

    // Each flag is written just when the capability is set, and && keeps nla_put_flag from running
    // otherwise.
    if (((w->flags & WIPHY_FLAG_IBSS_RSN) && nla_put_flag(msg, NL80211_ATTR_SUPPORT_IBSS_RSN)) ||
        ((w->flags & WIPHY_FLAG_MESH_AUTH) && nla_put_flag(msg, NL80211_ATTR_SUPPORT_MESH_AUTH)) ||
        ((w->flags & WIPHY_FLAG_AP_UAPSD) && nla_put_flag(msg, NL80211_ATTR_SUPPORT_AP_UAPSD)) ||
        ((w->flags & WIPHY_FLAG_SUPPORTS_FW_ROAM) && nla_put_flag(msg, NL80211_ATTR_ROAM_SUPPORT)) ||
        ((w->flags & WIPHY_FLAG_SUPPORTS_TDLS) && nla_put_flag(msg, NL80211_ATTR_TDLS_SUPPORT)) ||
        ((w->flags & WIPHY_FLAG_TDLS_EXTERNAL_SETUP) && nla_put_flag(msg, NL80211_ATTR_TDLS_EXTERNAL_SETUP)))
        goto nla_put_failure;

    if (nla_put(msg, NL80211_ATTR_CIPHER_SUITES, sizeof(u32) * w->n_cipher_suites, w->cipher_suites))
        goto nla_put_failure;
    if (nla_put_u8(msg, NL80211_ATTR_MAX_NUM_PMKIDS, w->max_num_pmkids))
        goto nla_put_failure;
    if ((w->flags & WIPHY_FLAG_CONTROL_PORT_PROTOCOL) && nla_put_flag(msg, NL80211_ATTR_CONTROL_PORT_ETHERTYPE))
        goto nla_put_failure;
    if (nla_put_u32(msg, NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX, w->available_antennas_tx) ||
        nla_put_u32(msg, NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX, w->available_antennas_rx))
        goto nla_put_failure;
    if ((w->flags & WIPHY_FLAG_AP_PROBE_RESP_OFFLOAD) &&
        nla_put_u32(msg, NL80211_ATTR_PROBE_RESP_OFFLOAD, w->probe_resp_offload))
        goto nla_put_failure;
    if ((w->available_antennas_tx || w->available_antennas_rx) && dev->ops->get_antenna) {
        u32 tx_ant = 0, rx_ant = 0;
        // When the driver cannot report its current antennas, the two attributes are left out and
        // the description still succeeds.
        if (dev->ops->get_antenna(w, &tx_ant, &rx_ant) == 0) {
            if (nla_put_u32(msg, NL80211_ATTR_WIPHY_ANTENNA_TX, tx_ant) ||
                nla_put_u32(msg, NL80211_ATTR_WIPHY_ANTENNA_RX, rx_ant))
                goto nla_put_failure;
        }
    }
    if (nl80211_put_iftypes(msg, NL80211_ATTR_SUPPORTED_IFTYPES, w->interface_modes))
        goto nla_put_failure;
    if (nl80211_send_wiphy_bands(msg, w))
        goto nla_put_failure;
    if (nl80211_send_wiphy_cmds(msg, dev))
        goto nla_put_failure;
    // The duration limit is sent under the same two conditions that announce the command in
    // nl80211_send_wiphy_cmds, so the two should stay in step.
    if (dev->ops->remain_on_channel && (w->flags & WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL) &&
        nla_put_u32(msg, NL80211_ATTR_MAX_REMAIN_ON_CHANNEL_DURATION, w->max_remain_on_channel_duration))
        goto nla_put_failure;
    if ((w->flags & WIPHY_FLAG_OFFCHAN_TX) && nla_put_flag(msg, NL80211_ATTR_OFFCHANNEL_TX_OK))
        goto nla_put_failure;
    if (w->mgmt_stypes) {
        if (put_frame_types(msg, NL80211_ATTR_TX_FRAME_TYPES, w->mgmt_stypes, true) ||
            put_frame_types(msg, NL80211_ATTR_RX_FRAME_TYPES, w->mgmt_stypes, false))
            goto nla_put_failure;
    }
    if (nl80211_put_iftypes(msg, NL80211_ATTR_SOFTWARE_IFTYPES, w->software_iftypes))
        goto nla_put_failure;
    if (nl80211_put_iface_combinations(w, msg))
        goto nla_put_failure;
    if ((w->flags & WIPHY_FLAG_HAVE_AP_SME) && nla_put_u32(msg, NL80211_ATTR_DEVICE_AP_SME, w->ap_sme_capa))
        goto nla_put_failure;
    if (nla_put_u32(msg, NL80211_ATTR_FEATURE_FLAGS, w->features))
        goto nla_put_failure;
    if (w->ht_capa_mod_mask && nla_put(msg, NL80211_ATTR_HT_CAPABILITY_MASK, 26, w->ht_capa_mod_mask))
        goto nla_put_failure;
    if ((w->flags & WIPHY_FLAG_HAVE_AP_SME) && w->max_acl_mac_addrs &&
        nla_put_u32(msg, NL80211_ATTR_MAC_ACL_MAX, w->max_acl_mac_addrs))
        goto nla_put_failure;
    return genlmsg_end(msg, hdr);

nla_put_failure:
    // Trims the message back to where this header began, leaving messages already in the buffer in
    // place.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Describes one interface for replies and dumps. It follows the same failure rules as
// nl80211_send_wiphy.
int nl80211_send_iface(sk_buff* msg, u32 portid, u32 seq, int flags, cfg80211_registered_device* rdev,
                       wireless_dev* wdev)
{
    net_device* dev = wdev->netdev;
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, NL80211_CMD_NEW_INTERFACE);
    if (!hdr)
        return -1;
    // An interface without a network device has no index or name, and readers then identify it by
    // the wdev id written below.
    if (dev && (nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) ||
                nla_put_string(msg, NL80211_ATTR_IFNAME, dev->name)))
        goto nla_put_failure;
    if (nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx) || nla_put_u32(msg, NL80211_ATTR_IFTYPE, wdev->iftype) ||
        nla_put_u64(msg, NL80211_ATTR_WDEV, wdev_id(wdev)) ||
        nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, wdev_address(wdev)) ||
        nla_put_u32(msg, NL80211_ATTR_GENERATION, rdev->devlist_generation ^ (cfg80211_rdev_list_generation << 2)))
        goto nla_put_failure;
    if (rdev->ops->get_channel) {
        cfg80211_chandef chandef;
        // A driver error means that no channel is known, and the attributes are left out. Failure
        // to fit a known channel does cancel the message.
        if (rdev->ops->get_channel(&rdev->wiphy, wdev, &chandef) == 0 && nl80211_send_chandef(msg, &chandef))
            goto nla_put_failure;
    }
    if (wdev->ssid_len && nla_put(msg, NL80211_ATTR_SSID, wdev->ssid_len, wdev->ssid))
        goto nla_put_failure;
    return genlmsg_end(msg, hdr);

nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Reads the channel from a request in either the old or the new form and checks it against the
// device. On error the structure may be partly filled, so callers must not use it.
int nl80211_parse_chandef(cfg80211_registered_device* rdev, genl_info* info, cfg80211_chandef* chandef)
{
    if (!info->attrs[NL80211_ATTR_WIPHY_FREQ])
        return -EINVAL;
    u32 control_freq = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_FREQ]);
    chandef->chan = ieee80211_get_channel(&rdev->wiphy, control_freq);
    // These defaults describe a plain 20 MHz channel without HT, centred on the control frequency,
    // which is the result when the request gives nothing but a frequency.
    chandef->width = NL80211_CHAN_WIDTH_20_NOHT;
    chandef->center_freq1 = control_freq;
    chandef->center_freq2 = 0;
    if (!chandef->chan || (chandef->chan->flags & IEEE80211_CHAN_DISABLED))
        return -EINVAL;

    // When both forms are present, the older channel type wins and the width attributes are
    // ignored.
    if (info->attrs[NL80211_ATTR_WIPHY_CHANNEL_TYPE]) {
        u32 chantype = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_CHANNEL_TYPE]);
        if (chantype > NL80211_CHAN_HT40PLUS)
            return -EINVAL;
        cfg80211_chandef_create(chandef, chandef->chan, chantype);
    } else if (info->attrs[NL80211_ATTR_CHANNEL_WIDTH]) {
        chandef->width = nla_get_u32(info->attrs[NL80211_ATTR_CHANNEL_WIDTH]);
        // A request may give a width without a centre. The control frequency then stays as the
        // centre, and the validity check below decides whether that fits the width.
        if (info->attrs[NL80211_ATTR_CENTER_FREQ1])
            chandef->center_freq1 = nla_get_u32(info->attrs[NL80211_ATTR_CENTER_FREQ1]);
        if (info->attrs[NL80211_ATTR_CENTER_FREQ2])
            chandef->center_freq2 = nla_get_u32(info->attrs[NL80211_ATTR_CENTER_FREQ2]);
    }
    // Consistency is checked first, because the usability test needs a well-formed description to
    // work out which channels are covered.
    if (!cfg80211_chandef_valid(chandef))
        return -EINVAL;
    if (!cfg80211_chandef_usable(&rdev->wiphy, chandef, IEEE80211_CHAN_DISABLED))
        return -EINVAL;
    return 0;
}

// Looks for one rate in all bands and stores its index plus one where it is found. Other entries
// are not touched, so the caller must zero the array, and 0 then means the band does not have the
// rate. It returns true if at least one band matched.
bool nl80211_parse_mcast_rate(cfg80211_registered_device* rdev, int mcast_rate[IEEE80211_NUM_BANDS], int rateval)
{
    bool found = false;
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = rdev->wiphy.bands[band];
        if (!sband)
            continue;
        for (int i = 0; i < sband->n_bitrates; i++) {
            if (sband->bitrates[i].bitrate == rateval) {
                mcast_rate[band] = i + 1;
                found = true;
                break;
            }
        }
    }
    return found;
}

// The rename has already taken effect, so a failed announcement is not reported to the caller.
extern "C" void nl80211_notify_dev_rename(cfg80211_registered_device* rdev) { dev_rename_event_put(rdev); }

// The pre hook has found and locked the device. A description that does not fit is reported as
// -ENOBUFS, whatever the builder returned.
NL80211_HANDLER(nl80211_get_wiphy)
{
    (void)skb;
    cfg80211_registered_device* dev = rdev_of(info);
    sk_buff* msg = nlmsg_new_exact(NL80211_WIPHY_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    if (nl80211_send_wiphy(msg, info->snd_portid, info->snd_seq, 0, dev) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}

// Sends as many devices as fit and stores in cb->args[0] how many are done. The next call skips
// that many, and a call that adds nothing returns length 0, which ends the dump.
NL80211_DUMPER(nl80211_dump_wiphy)
{
    int idx = 0;
    int start = cb->args[0];
    mutex_guard g(&cfg80211_mutex);
    for (cfg80211_registered_device* dev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list)) {
        if (++idx <= start)
            continue;
        int ret = nl80211_send_wiphy(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI_FLAG, dev);
        if (ret < 0) {
            // One device description may need more than the default
            // buffer: ask for a bigger one and try again.
            if ((ret == -ENOBUFS || ret == -EMSGSIZE) && !skb->len && cb->min_dump_alloc < 4096) {
                cb->min_dump_alloc = 4096;
                return 1;
            }
            // The device that failed has already been counted. If the third one does not fit, idx
            // goes back from 3 to 2 and the next call starts with the third.
            idx--;
            break;
        }
    }
    cb->args[0] = idx;
    return skb->len;
}

// Applies several independent settings in a fixed order and stops at the first error. Settings
// applied before the error stay in place; just the group of wiphy parameters at the end is rolled
// back. The command has no lookup flag because renaming needs cfg80211_mutex, which the pre hook
// would already have released.
NL80211_HANDLER(nl80211_set_wiphy)
{
    (void)skb;
    cfg80211_registered_device* rdev;
    net_device* netdev = nullptr;
    wireless_dev* wdev = nullptr;
    int result = 0, rem_txq_params = 0;
    nlattr* nl_txq_params;
    u32 changed;
    u8 retry_short = 0, retry_long = 0;
    u32 frag_threshold = 0, rts_threshold = 0;
    u8 coverage_class = 0;

    mutex_lock(&cfg80211_mutex);
    // An interface index is tried first because some settings need the interface itself. The
    // reference taken here is held until bad_res.
    if (info->attrs[NL80211_ATTR_IFINDEX]) {
        int ifindex = nla_get_u32(info->attrs[NL80211_ATTR_IFINDEX]);
        netdev = dev_get_by_index(&init_net, ifindex);
        if (netdev && netdev->ieee80211_ptr) {
            wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
            rdev = wiphy_to_dev(wdev->wiphy);
        } else {
            if (netdev)
                dev_put(netdev);
            netdev = nullptr;
        }
    }
    // Without a usable wireless interface the general lookup takes over, and the settings below
    // then apply to the device as a whole with wdev null.
    if (!netdev) {
        rdev = __cfg80211_rdev_from_attrs(info->attrs);
        if (IS_ERR(rdev)) {
            mutex_unlock(&cfg80211_mutex);
            return PTR_ERR(rdev);
        }
        wdev = nullptr;
        netdev = nullptr;
        result = 0;
    }
    // Locked while the global mutex is still held, so the device cannot go away in between. The
    // global mutex stays held until after the rename.
    mutex_lock(&rdev->mtx);

    if (info->attrs[NL80211_ATTR_WIPHY_NAME])
        result = cfg80211_dev_rename(rdev, static_cast<char*>(nla_data(info->attrs[NL80211_ATTR_WIPHY_NAME])));
    // The remaining settings concern this device alone, so its own lock is enough and other
    // devices need not wait for the driver calls.
    mutex_unlock(&cfg80211_mutex);
    if (result)
        goto bad_res;

    if (info->attrs[NL80211_ATTR_WIPHY_TXQ_PARAMS]) {
        static const nla_policy txq_params_policy[6] = {{}, U8, U16, U16, U16, U8};
        if (!rdev->ops->set_txq_params) {
            result = -EOPNOTSUPP;
            goto bad_res;
        }
        // A non-null netdev implies a non-null wdev, so the order of these tests is what permits
        // reading wdev->iftype.
        if (!netdev || (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)) {
            result = -EINVAL;
            goto bad_res;
        }
        if (!netif_running(netdev)) {
            result = -ENETDOWN;
            goto bad_res;
        }
        nla_for_each_nested(nl_txq_params, info->attrs[NL80211_ATTR_WIPHY_TXQ_PARAMS], rem_txq_params)
        {
            nlattr* tb[6];
            nla_parse(tb, 5, static_cast<nlattr*>(nla_data(nl_txq_params)), nla_len(nl_txq_params),
                      txq_params_policy);
            // All five values are required for each queue, because the structure passed to the
            // driver is filled from them without defaults.
            if (!tb[1] || !tb[2] || !tb[3] || !tb[4] || !tb[5]) {
                result = -EINVAL;
                goto bad_res;
            }
            ieee80211_txq_params txq_params;
            txq_params.ac = nla_get_u8(tb[1]);
            txq_params.txop = nla_get_u16(tb[2]);
            txq_params.cwmin = nla_get_u16(tb[3]);
            txq_params.cwmax = nla_get_u16(tb[4]);
            txq_params.aifs = nla_get_u8(tb[5]);
            // There are four access categories, numbered 0 to 3. The policy limits just the size
            // of the attribute, so the value is checked here.
            if (txq_params.ac > 3) {
                result = -EINVAL;
                goto bad_res;
            }
            result = rdev->ops->set_txq_params(&rdev->wiphy, netdev, &txq_params);
            if (result)
                goto bad_res;
        }
    }

    if (info->attrs[NL80211_ATTR_WIPHY_FREQ]) {
        // Interface types that cannot set a channel of their own leave this null, and
        // __nl80211_set_channel then sets the device's monitor channel instead of refusing.
        wireless_dev* cw = nullptr;
        if (wdev && (wdev->iftype == NL80211_IFTYPE_AP || wdev->iftype == NL80211_IFTYPE_MONITOR ||
                     wdev->iftype == NL80211_IFTYPE_MESH_POINT || wdev->iftype == NL80211_IFTYPE_P2P_GO))
            cw = wdev;
        result = __nl80211_set_channel(rdev, cw, info);
        if (result)
            goto bad_res;
    }

    if (info->attrs[NL80211_ATTR_WIPHY_TX_POWER_SETTING]) {
        wireless_dev* txp_wdev = wdev;
        // Devices without per-interface power control get a null interface, so the setting applies
        // to the whole device.
        if (!(rdev->wiphy.features & NL80211_FEATURE_VIF_TXPOWER))
            txp_wdev = nullptr;
        if (!rdev->ops->set_tx_power) {
            result = -EOPNOTSUPP;
            goto bad_res;
        }
        int type = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_TX_POWER_SETTING]);
        // Automatic mode needs no level, while the other modes do. The level is in the same
        // hundredths of a dBm as the channel limits.
        if (!info->attrs[NL80211_ATTR_WIPHY_TX_POWER_LEVEL] && type != NL80211_TX_POWER_AUTOMATIC) {
            result = -EINVAL;
            goto bad_res;
        }
        int mbm = 0;
        if (type != NL80211_TX_POWER_AUTOMATIC)
            mbm = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_TX_POWER_LEVEL]);
        result = rdev->ops->set_tx_power(&rdev->wiphy, txp_wdev, type, mbm);
        if (result)
            goto bad_res;
    }

    // Both masks are needed together; a request with one of them skips this step.
    if (info->attrs[NL80211_ATTR_WIPHY_ANTENNA_TX] && info->attrs[NL80211_ATTR_WIPHY_ANTENNA_RX]) {
        if ((!rdev->wiphy.available_antennas_tx && !rdev->wiphy.available_antennas_rx) || !rdev->ops->set_antenna) {
            result = -EOPNOTSUPP;
            goto bad_res;
        }
        u32 tx_ant = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_ANTENNA_TX]);
        u32 rx_ant = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_ANTENNA_RX]);
        // All ones means every antenna the device has.
        if ((~tx_ant && (tx_ant & ~rdev->wiphy.available_antennas_tx)) ||
            (~rx_ant && (rx_ant & ~rdev->wiphy.available_antennas_rx))) {
            result = -EINVAL;
            goto bad_res;
        }
        // Reduces the all-ones value to the real antennas. With 0x3 available, 0xffffffff becomes
        // 0x3, 0x1 stays as it is, and 0x4 has already been refused above.
        tx_ant &= rdev->wiphy.available_antennas_tx;
        rx_ant &= rdev->wiphy.available_antennas_rx;
        result = rdev->ops->set_antenna(&rdev->wiphy, tx_ant, rx_ant);
        if (result)
            goto bad_res;
    }

    // The parameters are first collected and checked, then applied together, so a bad value in a
    // later attribute leaves all of them unchanged.
    changed = 0;
    if (info->attrs[NL80211_ATTR_WIPHY_RETRY_SHORT]) {
        retry_short = nla_get_u8(info->attrs[NL80211_ATTR_WIPHY_RETRY_SHORT]);
        if (retry_short == 0) {
            result = -EINVAL;
            goto bad_res;
        }
        changed |= WIPHY_PARAM_RETRY_SHORT;
    }
    if (info->attrs[NL80211_ATTR_WIPHY_RETRY_LONG]) {
        retry_long = nla_get_u8(info->attrs[NL80211_ATTR_WIPHY_RETRY_LONG]);
        if (retry_long == 0) {
            result = -EINVAL;
            goto bad_res;
        }
        changed |= WIPHY_PARAM_RETRY_LONG;
    }
    if (info->attrs[NL80211_ATTR_WIPHY_FRAG_THRESHOLD]) {
        frag_threshold = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_FRAG_THRESHOLD]);
        if (frag_threshold < 256) {
            result = -EINVAL;
            goto bad_res;
        }
        // Thresholds are rounded down to an even number, so 501 becomes 500. All ones means
        // fragmentation is off and has to stay exactly as it is.
        if (frag_threshold != (u32)-1)
            frag_threshold &= ~0x1u;
        changed |= WIPHY_PARAM_FRAG_THRESHOLD;
    }
    if (info->attrs[NL80211_ATTR_WIPHY_RTS_THRESHOLD]) {
        rts_threshold = nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_RTS_THRESHOLD]);
        changed |= WIPHY_PARAM_RTS_THRESHOLD;
    }
    if (info->attrs[NL80211_ATTR_WIPHY_COVERAGE_CLASS]) {
        coverage_class = nla_get_u8(info->attrs[NL80211_ATTR_WIPHY_COVERAGE_CLASS]);
        changed |= WIPHY_PARAM_COVERAGE_CLASS;
    }

    if (changed) {
        if (!rdev->ops->set_wiphy_params) {
            result = -EOPNOTSUPP;
            goto bad_res;
        }
        // The driver callback receives just a mask of what changed and reads the new values from
        // the wiphy, so they must be stored before the call. The old ones are kept for the case
        // that it fails.
        u8 old_retry_short = rdev->wiphy.retry_short;
        u8 old_retry_long = rdev->wiphy.retry_long;
        u32 old_frag_threshold = rdev->wiphy.frag_threshold;
        u32 old_rts_threshold = rdev->wiphy.rts_threshold;
        u8 old_coverage_class = rdev->wiphy.coverage_class;
        if (changed & WIPHY_PARAM_RETRY_SHORT)
            rdev->wiphy.retry_short = retry_short;
        if (changed & WIPHY_PARAM_RETRY_LONG)
            rdev->wiphy.retry_long = retry_long;
        if (changed & WIPHY_PARAM_FRAG_THRESHOLD)
            rdev->wiphy.frag_threshold = frag_threshold;
        if (changed & WIPHY_PARAM_RTS_THRESHOLD)
            rdev->wiphy.rts_threshold = rts_threshold;
        if (changed & WIPHY_PARAM_COVERAGE_CLASS)
            rdev->wiphy.coverage_class = coverage_class;
        result = rdev->ops->set_wiphy_params(&rdev->wiphy, changed);
        if (result) {
            // Restoring all five is harmless for those that did not change and keeps later device
            // descriptions in line with what the driver really uses.
            rdev->wiphy.retry_short = old_retry_short;
            rdev->wiphy.retry_long = old_retry_long;
            rdev->wiphy.frag_threshold = old_frag_threshold;
            rdev->wiphy.rts_threshold = old_rts_threshold;
            rdev->wiphy.coverage_class = old_coverage_class;
        }
    }

// Shared by success and failure. Both lookups arrive here with the device lock held, and netdev is
// non-null just when a reference was taken.
bad_res:
    mutex_unlock(&rdev->mtx);
    if (netdev)
        dev_put(netdev);
    return result;
}

NL80211_HANDLER(nl80211_get_interface)
{
    (void)skb;
    cfg80211_registered_device* dev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    if (nl80211_send_iface(msg, info->snd_portid, info->snd_seq, 0, dev, wdev) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}

// Walks two nested lists and saves a position in each: the device in cb->args[0] and the interface
// within it in cb->args[1]. If the third interface of the second device does not fit, 1 and 2 are
// saved and the next call starts right there.
NL80211_DUMPER(nl80211_dump_interface)
{
    int wp_idx = 0;
    int if_idx = 0;
    int wp_start = cb->args[0];
    int if_start = cb->args[1];

    mutex_lock(&cfg80211_mutex);
    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list)) {
        if (wp_idx < wp_start) {
            wp_idx++;
            continue;
        }
        if_idx = 0;
        mutex_lock(&rdev->devlist_mtx);
        for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
            if (if_idx < if_start) {
                if_idx++;
                continue;
            }
            if (nl80211_send_iface(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI_FLAG, rdev,
                                   wdev) < 0) {
                // Jumping out bypasses the unlock after the loop, so it is done here. Neither
                // counter has moved past the interface that failed.
                mutex_unlock(&rdev->devlist_mtx);
                goto out;
            }
            if_idx++;
        }
        mutex_unlock(&rdev->devlist_mtx);
        // The saved interface position applies just to the device where the last call stopped.
        // Without this reset the first interfaces of later devices would be skipped.
        if_start = 0;
        wp_idx++;
    }
out:
    mutex_unlock(&cfg80211_mutex);
    cb->args[0] = wp_idx;
    cb->args[1] = if_idx;
    return skb->len;
}

// Changes the type, mesh id, 4-address mode or monitor flags of an interface. The driver is
// involved just when change is set, so a request that names the current type and nothing else
// succeeds without any effect.
NL80211_HANDLER(nl80211_set_interface)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = static_cast<net_device*>(info->user_ptr[1]);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    vif_params params = {};
    int otype = wdev->iftype, ntype = otype;
    u32 _flags, *flags = nullptr;
    bool change = false;
    int err;

    // -1 means the request does not mention 4-address mode, which keeps it apart from an explicit
    // 0 that switches it off.
    params.use_4addr = -1;
    if (info->attrs[NL80211_ATTR_IFTYPE]) {
        ntype = nla_get_u32(info->attrs[NL80211_ATTR_IFTYPE]);
        if (otype != ntype)
            change = true;
        if (ntype > NL80211_IFTYPE_MAX)
            return -EINVAL;
    }

    if (info->attrs[NL80211_ATTR_MESH_ID]) {
        if (ntype != NL80211_IFTYPE_MESH_POINT)
            return -EINVAL;
        // The mesh id can be replaced just while the interface is down.
        if (netif_running(dev))
            return -EBUSY;
        mutex_lock(&wdev->mtx);
        wdev->mesh_id_up_len = nla_len(info->attrs[NL80211_ATTR_MESH_ID]);
        // The mesh id shares storage with the SSID, and the separate length records how much of it
        // is in use. The interface's mtx keeps the pair consistent.
        memcpy(wdev->ssid, nla_data(info->attrs[NL80211_ATTR_MESH_ID]), wdev->mesh_id_up_len);
        mutex_unlock(&wdev->mtx);
    }

    if (info->attrs[NL80211_ATTR_4ADDR]) {
        params.use_4addr = !!nla_get_u8(info->attrs[NL80211_ATTR_4ADDR]);
        change = true;
        // Checked against the new type rather than the current one, so a single request can change
        // the type and switch on a mode that the old type does not allow.
        err = cfg80211_check_4addr(rdev, dev, ntype, params.use_4addr);
        if (err)
            return err;
    } else {
        params.use_4addr = -1;
    }

    if (info->attrs[NL80211_ATTR_MNTR_FLAGS]) {
        if (ntype != NL80211_IFTYPE_MONITOR)
            return -EINVAL;
        err = parse_monitor_flags(info->attrs[NL80211_ATTR_MNTR_FLAGS], &_flags);
        if (err)
            return err;
        flags = &_flags;
        // Monitor flags count as a change even when the type stays the same, since the driver
        // still has to learn about them.
        change = true;
    }

    err = change ? cfg80211_change_iface(rdev, dev, ntype, flags, &params) : 0;
    // Recorded just after the change has succeeded, so a refusal by the driver leaves the old mode
    // on record.
    if (!err && params.use_4addr != -1)
        wdev->use_4addr = params.use_4addr;
    return err;
}

// Creates an interface through the driver and answers with its description. Attributes that matter
// just for some types are ignored for the others.
NL80211_HANDLER(nl80211_new_interface)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    vif_params params = {};
    int type = NL80211_IFTYPE_UNSPECIFIED;
    u32 flags;
    int err;

    if (!info->attrs[NL80211_ATTR_IFNAME])
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_IFTYPE]) {
        type = nla_get_u32(info->attrs[NL80211_ATTR_IFTYPE]);
        if (type > NL80211_IFTYPE_MAX)
            return -EINVAL;
    }
    // interface_modes has one bit per type, so type 2 needs bit 0x4. A request without a type is
    // tested as NL80211_IFTYPE_UNSPECIFIED.
    if (!rdev->ops->add_virtual_intf || !(rdev->wiphy.interface_modes & (1 << type)))
        return -EOPNOTSUPP;

    if (type == NL80211_IFTYPE_P2P_DEVICE && info->attrs[NL80211_ATTR_MAC]) {
        nla_memcpy(params.macaddr, info->attrs[NL80211_ATTR_MAC], ETH_ALEN);
        if (!is_valid_ether_addr(params.macaddr))
            return -EADDRNOTAVAIL;
    }

    if (info->attrs[NL80211_ATTR_4ADDR]) {
        params.use_4addr = !!nla_get_u8(info->attrs[NL80211_ATTR_4ADDR]);
        // No network device exists yet, so null is passed and just the abilities of the device are
        // checked.
        err = cfg80211_check_4addr(rdev, nullptr, type, params.use_4addr);
        if (err)
            return err;
    }

    // The reply is allocated before the interface is created, so running out of memory here fails
    // while nothing has to be undone.
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;

    // For types other than monitor a null attribute is passed on purpose: the parser then returns
    // an error, and the driver receives a null pointer instead of unset flags.
    err = parse_monitor_flags(type == NL80211_IFTYPE_MONITOR ? info->attrs[NL80211_ATTR_MNTR_FLAGS] : nullptr, &flags);
    wireless_dev* wdev = rdev->ops->add_virtual_intf(&rdev->wiphy, static_cast<char*>(nla_data(info->attrs[NL80211_ATTR_IFNAME])),
                                                     type, err ? nullptr : &flags, &params);
    if (IS_ERR(wdev)) {
        nlmsg_free(msg);
        return PTR_ERR(wdev);
    }

    switch (type) {
    case NL80211_IFTYPE_MESH_POINT:
        // The mesh id is optional at creation and can be set later through nl80211_set_interface
        // while the interface is down.
        if (!info->attrs[NL80211_ATTR_MESH_ID])
            break;
        mutex_lock(&wdev->mtx);
        wdev->mesh_id_up_len = nla_len(info->attrs[NL80211_ATTR_MESH_ID]);
        memcpy(wdev->ssid, nla_data(info->attrs[NL80211_ATTR_MESH_ID]), wdev->mesh_id_up_len);
        mutex_unlock(&wdev->mtx);
        break;
    case NL80211_IFTYPE_P2P_DEVICE:
        // No network-device notifier sees this interface: link it here.
        mutex_init(&wdev->mtx);
        INIT_LIST_HEAD(&wdev->event_list);
        spin_lock_init(&wdev->event_lock);
        INIT_LIST_HEAD(&wdev->mgmt_registrations);
        spin_lock_init(&wdev->mgmt_registrations_lock);
        mutex_lock(&rdev->devlist_mtx);
        // Numbers count upwards per device, and this one becomes the low half of the wdev id. It
        // must be set before the interface is put on the list, where lookups compare it.
        wdev->identifier = ++rdev->wdev_id;
        // The RCU form is needed because nl80211_netlink_notify walks this list without
        // devlist_mtx. All fields it may touch are initialised above.
        list_add_rcu(&wdev->list, &rdev->wdev_list);
        // Makes dumps that overlap with this change show a different generation.
        rdev->devlist_generation++;
        mutex_unlock(&rdev->devlist_mtx);
        break;
    default:
        break;
    }

    if (nl80211_send_iface(msg, info->snd_portid, info->snd_seq, 0, rdev, wdev) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}

// Deletion is left to the driver, which is called with rtnl and the device's mtx held.
NL80211_HANDLER(nl80211_del_interface)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->del_virtual_intf)
        return -EOPNOTSUPP;
    // The post hook must not touch an interface without network device
    // that is gone once the driver returns.
    if (!wdev->netdev)
        info->user_ptr[1] = nullptr;
    return rdev->ops->del_virtual_intf(&rdev->wiphy, wdev);
}

NL80211_HANDLER(nl80211_wiphy_netns)
{
    (void)skb;
    if (!info->attrs[NL80211_ATTR_PID])
        return -EINVAL;
    net* n = get_net_ns_by_pid(nla_get_u32(info->attrs[NL80211_ATTR_PID]));
    if (IS_ERR(n))
        return PTR_ERR(n);
    // There is a single namespace: nothing moves.
    return 0;
}

// Switches power saving on or off and remembers the state in the interface, where
// nl80211_get_power_save reads it.
NL80211_HANDLER(nl80211_set_power_save)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = static_cast<net_device*>(info->user_ptr[1]);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[NL80211_ATTR_PS_STATE])
        return -EINVAL;
    u8 ps_state = nla_get_u32(info->attrs[NL80211_ATTR_PS_STATE]);
    if (ps_state != NL80211_PS_DISABLED && ps_state != NL80211_PS_ENABLED)
        return -EINVAL;
    if (!rdev->ops->set_power_mgmt)
        return -EOPNOTSUPP;
    bool state = ps_state == NL80211_PS_ENABLED;
    // Asking for the current state succeeds without bothering the driver.
    if (state == wdev->ps)
        return 0;
    int err = rdev->ops->set_power_mgmt(wdev->wiphy, dev, state, wdev->ps_timeout);
    // Stored just on success, so the remembered state keeps matching the driver.
    if (!err)
        wdev->ps = state;
    return err;
}

// Reports the remembered state rather than asking the driver. The presence of the set callback is
// used as the sign that power saving is supported at all.
NL80211_HANDLER(nl80211_get_power_save)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = static_cast<net_device*>(info->user_ptr[1]);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->set_power_mgmt)
        return -EOPNOTSUPP;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, NL80211_CMD_GET_POWER_SAVE);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_PS_STATE, wdev->ps ? NL80211_PS_ENABLED : NL80211_PS_DISABLED)) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

// Passes the interface whatever its type, so unsuitable types get -EOPNOTSUPP here, whereas
// nl80211_set_wiphy turns them into a request for the monitor channel.
NL80211_HANDLER(nl80211_set_channel)
{
    (void)skb;
    net_device* netdev = static_cast<net_device*>(info->user_ptr[1]);
    return __nl80211_set_channel(rdev_of(info), static_cast<wireless_dev*>(netdev->ieee80211_ptr), info);
}

// The peer can be set just on a WDS interface that is down. The running test comes first, so an
// interface that is up gives -EBUSY even when its type is wrong.
NL80211_HANDLER(nl80211_set_wds_peer)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = static_cast<net_device*>(info->user_ptr[1]);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[NL80211_ATTR_MAC])
        return -EINVAL;
    if (netif_running(dev))
        return -EBUSY;
    if (!rdev->ops->set_wds_peer)
        return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_WDS)
        return -EOPNOTSUPP;
    return rdev->ops->set_wds_peer(wdev->wiphy, dev, static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC])));
}

NL80211_HANDLER(nl80211_set_noack_map)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!info->attrs[NL80211_ATTR_NOACK_MAP])
        return -EINVAL;
    if (!rdev->ops->set_noack_map)
        return -EOPNOTSUPP;
    return rdev->ops->set_noack_map(&rdev->wiphy, dev, nla_get_u16(info->attrs[NL80211_ATTR_NOACK_MAP]));
}

// Brings up an interface that has no network device and therefore cannot be opened in the usual
// way. The steps stand in for an open: check the combination rules, call the driver, mark it
// started and count it.
NL80211_HANDLER(nl80211_start_p2p_device)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->start_p2p_device)
        return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_P2P_DEVICE)
        return -EOPNOTSUPP;
    // Starting twice is not an error, and the early return keeps opencount from being raised a
    // second time.
    if (wdev->p2p_started)
        return 0;
    mutex_lock(&rdev->devlist_mtx);
    int err = cfg80211_can_add_interface(rdev, wdev->iftype);
    // The list lock is needed for the combination check and again for the counter, but not across
    // the driver call in between. The device's mtx stays held throughout.
    mutex_unlock(&rdev->devlist_mtx);
    if (err)
        return err;
    err = rdev->ops->start_p2p_device(&rdev->wiphy, wdev);
    if (err)
        return err;
    // Set just after the driver has succeeded. From here on nl80211_pre_doit lets commands that
    // require an interface to be up reach this one.
    wdev->p2p_started = true;
    mutex_lock(&rdev->devlist_mtx);
    rdev->opencount++;
    mutex_unlock(&rdev->devlist_mtx);
    return 0;
}

// The command's UP flag makes the pre hook answer -ENETDOWN for a device that is not started, so
// this code sees started ones. The shared helper does the stopping and is called with
// sched_scan_mtx held.
NL80211_HANDLER(nl80211_stop_p2p_device)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (wdev->iftype != NL80211_IFTYPE_P2P_DEVICE)
        return -EOPNOTSUPP;
    if (!rdev->ops->stop_p2p_device)
        return -EOPNOTSUPP;
    mutex_lock(&rdev->sched_scan_mtx);
    cfg80211_stop_p2p_device(rdev, wdev);
    mutex_unlock(&rdev->sched_scan_mtx);
    return 0;
}

// Sets the multicast rate for ad-hoc and mesh interfaces. The driver gets one index per band,
// counted from 1, with 0 where the band lacks the rate.
NL80211_HANDLER(nl80211_set_mcast_rate)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = static_cast<net_device*>(info->user_ptr[1]);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    int nla_rate[IEEE80211_NUM_BANDS] = {};
    if (wdev->iftype != NL80211_IFTYPE_ADHOC && wdev->iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    if (!rdev->ops->set_mcast_rate)
        return -EOPNOTSUPP;
    if (!info->attrs[NL80211_ATTR_MCAST_RATE])
        return -EINVAL;
    if (!nl80211_parse_mcast_rate(rdev, nla_rate, nla_get_u32(info->attrs[NL80211_ATTR_MCAST_RATE])))
        return -EINVAL;
    return rdev->ops->set_mcast_rate(&rdev->wiphy, dev, nla_rate);
}

// Builds a mask of permitted rates per band and hands it to the driver. Bands the request does not
// name keep everything enabled, and a named band must end up with at least one usable rate.
NL80211_HANDLER(nl80211_set_tx_bitrate_mask)
{
    (void)skb;
    static const nla_policy nl80211_txattr_policy[3] = {{}, binary(32), binary(77)};
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = static_cast<net_device*>(info->user_ptr[1]);
    bitrate_mask mask;
    nlattr* tx_rates;
    int rem;

    if (!info->attrs[NL80211_ATTR_TX_RATES])
        return -EINVAL;
    if (!rdev->ops->set_bitrate_mask)
        return -EOPNOTSUPP;

    memset(&mask, 0, sizeof(mask));
    for (int i = 0; i < IEEE80211_NUM_BANDS; i++) {
        wiphy_band* sband = rdev->wiphy.bands[i];
        if (!sband)
            continue;
        // One bit per rate, so 12 rates give 0xfff. The case of 32 or more is separate because
        // shifting a 32-bit value by 32 is undefined in C++.
        mask.control[i].legacy = sband->n_bitrates >= 32 ? 0xffffffffu : (1u << sband->n_bitrates) - 1;
        memcpy(mask.control[i].mcs, sband->ht_cap.mcs.rx_mask, sizeof(mask.control[i].mcs));
    }

    nla_for_each_nested(tx_rates, info->attrs[NL80211_ATTR_TX_RATES], rem)
    {
        int band = nla_type(tx_rates);
        // The band comes from the attribute number, which no policy checks, so it must be tested
        // before it is used as an index.
        if (band < 0 || band >= IEEE80211_NUM_BANDS)
            return -EINVAL;
        wiphy_band* sband = rdev->wiphy.bands[band];
        if (!sband)
            return -EINVAL;
        nlattr* tb[3];
        nla_parse(tb, 2, static_cast<nlattr*>(nla_data(tx_rates)), nla_len(tx_rates), nl80211_txattr_policy);
        if (tb[1]) {
            const u8* rates = static_cast<const u8*>(nla_data(tb[1]));
            int n = nla_len(tb[1]);
            u32 m = 0;
            bool bad = false;
            for (int i = 0; i < n; i++) {
                // Rates arrive in units of 500 kb/s with the top bit as a marker, while the table
                // uses 100 kb/s. The byte 0x82 becomes 2, then 10, which is 1 Mb/s.
                int rate = (rates[i] & 0x7f) * 5;
                int ridx;
                for (ridx = 0; ridx < sband->n_bitrates; ridx++)
                    if (sband->bitrates[ridx].bitrate == rate)
                        break;
                // One unknown rate spoils the list: the mask becomes 0 and the request is refused
                // below, rather than the rate being dropped quietly.
                if (ridx == sband->n_bitrates) {
                    bad = true;
                    break;
                }
                m |= 1u << ridx;
            }
            mask.control[band].legacy = bad ? 0 : m;
            // An empty list is allowed and means no legacy rates at all. The check at the end of
            // the loop then requires an MCS rate instead.
            if (n && !mask.control[band].legacy)
                return -EINVAL;
        }
        if (tb[2]) {
            const u8* rates = static_cast<const u8*>(nla_data(tb[2]));
            int n = nla_len(tb[2]);
            // The list replaces the default of all supported MCS rates, so the mask starts from
            // nothing.
            memset(mask.control[band].mcs, 0, sizeof(mask.control[band].mcs));
            for (int i = 0; i < n; i++) {
                // Splits an MCS index into a byte and a bit: MCS 9 is byte 1, bit value 0x02. The
                // byte is checked against the mask length before it is used.
                int ridx = rates[i] / 8, rbit = 1 << (rates[i] % 8);
                if (ridx >= IEEE80211_HT_MCS_MASK_LEN)
                    return -EINVAL;
                if (!(sband->ht_cap.mcs.rx_mask[ridx] & rbit))
                    return -EINVAL;
                mask.control[band].mcs[ridx] |= rbit;
            }
        }
        // A band with no legacy rates can still transmit with HT if the device supports it and at
        // least one MCS rate remains.
        if (mask.control[band].legacy == 0) {
            if (!sband->ht_cap.ht_supported)
                return -EINVAL;
            bool any = false;
            for (int i = 0; i < IEEE80211_HT_MCS_MASK_LEN; i++)
                if (mask.control[band].mcs[i])
                    any = true;
            if (!any)
                return -EINVAL;
        }
    }
    // The null peer means that the mask applies to the whole interface rather than to one station.
    return rdev->ops->set_bitrate_mask(&rdev->wiphy, dev, nullptr, &mask);
}

extern "C" {

// Registers the family, then its groups, then the socket notifier. Any failure after the first
// step goes through err_out, where unregistering the family takes its groups with it.
int __init nl80211_init(void)
{
    // The hooks are set before registration because requests may arrive as soon as the family is
    // visible, and handlers depend on the locks and pointers the pre hook sets up.
    nl80211_fam.pre_doit = nl80211_pre_doit;
    nl80211_fam.post_doit = nl80211_post_doit;
    int err = genl_register_family_with_ops(&nl80211_fam, nl80211_ops, sizeof(nl80211_ops) / sizeof(nl80211_ops[0]));
    if (err)
        return err;
    genl_multicast_group* groups[] = {&nl80211_config_mcgrp, &nl80211_scan_mcgrp, &nl80211_regulatory_mcgrp,
                                      &nl80211_mlme_mcgrp};
    for (genl_multicast_group* g : groups) {
        err = genl_register_mc_group(&nl80211_fam, g);
        if (err)
            goto err_out;
    }
    err = netlink_register_notifier(&nl80211_netlink_notifier);
    if (err)
        goto err_out;
    return 0;
err_out:
    genl_unregister_family(&nl80211_fam);
    return err;
}

// Undoes nl80211_init in reverse, so the notifier is gone before the family it serves.
void nl80211_exit(void)
{
    netlink_unregister_notifier(&nl80211_netlink_notifier);
    genl_unregister_family(&nl80211_fam);
}
}
