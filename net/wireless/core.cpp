// The wireless device registry: wiphys are allocated, checked, registered
// and removed here, tied to a kill switch each, and their interfaces are
// followed through the network-device notifier.  Queued connection events
// are delivered to the interfaces by each device's event work.
#include "core.h"

#include <net/regulatory.h>

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/moduleparam.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/wait.h>
#include <net/net_namespace.h>

#undef MODULE_PARAM_PREFIX
// Parameters below appear under this prefix whatever name the build gives the object, so the
// switch is cfg80211.cfg80211_disable_40mhz_24ghz.
#define MODULE_PARAM_PREFIX "cfg80211."

extern "C" {
// Guards the device list, its generation count and the index counter. Where RTNL is needed as
// well, RTNL is taken first, as the namespace exit does.
DEFINE_MUTEX(cfg80211_mutex);
// Changed under cfg80211_mutex with the RCU list calls, and removal waits for a grace period
// before the device goes on being torn down.
LIST_HEAD(cfg80211_rdev_list);
// Bumped when a device joins the list and when wiphy_unregister takes it off, so comparing two
// readings shows whether the list changed in between.
int cfg80211_rdev_list_generation;
// Ordered, so event work and interface clean-up from all devices run one at a time.
workqueue_struct* cfg80211_wq;
}

namespace {

// Next index to hand out, under cfg80211_mutex. Indexes are not given back when a wiphy is freed.
constinit int wiphy_counter = 0;
// Read only while a wiphy registers. Writing the parameter later leaves devices that are already
// registered as they are.
constinit bool cfg80211_disable_40mhz_24ghz = false;
module_param(cfg80211_disable_40mhz_24ghz, bool, 0644);

const device_type wiphy_type = {.name = "wlan", .groups = nullptr, .uevent = nullptr, .devnode = nullptr,
                                .release = nullptr, .pm = nullptr};

// Takes down every interface of the device when the switch blocks. Unblocking does nothing here:
// interfaces stay down until somebody opens them again.
int cfg80211_rfkill_set_block(void* data, bool blocked)
{
    auto* rdev = static_cast<cfg80211_registered_device*>(data);
    if (!blocked)
        return 0;
    rtnl_lock();
    mutex_lock(&rdev->devlist_mtx);
    for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
        if (wdev->netdev) {
            // Closing runs the notifier under devlist_mtx. For a station that notifier takes
            // sched_scan_mtx itself, so that lock must not be held across this call.
            dev_close(wdev->netdev);
            continue;
        }
        // P2P devices have no network device to close.
        mutex_lock(&rdev->sched_scan_mtx);
        cfg80211_stop_p2p_device(rdev, wdev);
        mutex_unlock(&rdev->sched_scan_mtx);
    }
    mutex_unlock(&rdev->devlist_mtx);
    rtnl_unlock();
    return 0;
}

// Reads the switch state when it runs, not when it was queued, so several quick changes collapse
// into one pass over the latest state. An unblocked result ends without action.
void cfg80211_rfkill_sync_work(work_struct* work)
{
    auto* rdev = container_of(work, cfg80211_registered_device, rfkill_sync);
    cfg80211_rfkill_set_block(rdev, rfkill_blocked(rdev->rfkill));
}

// Needs no check for a missing operation, because wiphy_rfkill_start_polling installs this hook
// only when the driver has one.
void cfg80211_rfkill_poll(rfkill*, void* data)
{
    auto* rdev = static_cast<cfg80211_registered_device*>(data);
    rdev->ops->rfkill_poll(&rdev->wiphy);
}

// Takes RTNL before the device lock; cfg80211_process_rdev_events asserts RTNL and adds
// devlist_mtx and each interface's own mutex inside.
void cfg80211_event_work(work_struct* work)
{
    auto* rdev = container_of(work, cfg80211_registered_device, event_work);
    rtnl_lock();
    cfg80211_lock_rdev(rdev);
    cfg80211_process_rdev_events(rdev);
    cfg80211_unlock_rdev(rdev);
    rtnl_unlock();
}

// Second half of taking an interface down, queued by the DOWN event. That event can arrive with
// devlist_mtx already held, as from the kill switch, so the open count has to be dropped from here
// instead.
void wdev_cleanup_work(work_struct* work)
{
    wireless_dev* wdev = container_of(work, wireless_dev, cleanup_work);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);

    mutex_lock(&rdev->sched_scan_mtx);
    // Scans should be over once the interface is down. One that still belongs to it is reported
    // and ended as aborted.
    if (WARN_ON(rdev->scan_req && rdev->scan_req->wdev == wdev)) {
        rdev->scan_req->aborted = true;
        ___cfg80211_scan_done(rdev, false);
    }
    if (WARN_ON(rdev->sched_scan_req && rdev->sched_scan_req->dev == wdev->netdev))
        __cfg80211_stop_sched_scan(rdev, false);
    mutex_unlock(&rdev->sched_scan_mtx);

    mutex_lock(&rdev->devlist_mtx);
    // Matches the increment in the UP event. wiphy_unregister sleeps until this count is zero,
    // hence the wake-up that follows.
    rdev->opencount--;
    mutex_unlock(&rdev->devlist_mtx);
    wake_up(&rdev->dev_wait);
    // Drops the reference the DOWN event took. Nothing after this may touch wdev or its network
    // device.
    dev_put(wdev->netdev);
}

// Pairs of operations a driver must fill together.
struct op_pair {
    size_t first;
    // Offsets that must be set when first is set; 0 marks an unused slot.
    size_t others[3];
};

#define OPO(m) offsetof(cfg80211_ops, m)
// In the auth row, a driver that fills auth and assoc but not deauth or disassoc gets two
// warnings. One that leaves auth empty gets none from that row.
constexpr op_pair op_pairs[] = {
    {OPO(add_key), {OPO(del_key), OPO(set_default_key), 0}},
    {OPO(auth), {OPO(assoc), OPO(deauth), OPO(disassoc)}},
    {OPO(connect), {OPO(disconnect), 0, 0}},
    {OPO(join_ibss), {OPO(leave_ibss), 0, 0}},
    {OPO(add_virtual_intf), {OPO(del_virtual_intf), 0, 0}},
    {OPO(add_station), {OPO(del_station), 0, 0}},
    {OPO(add_mpath), {OPO(del_mpath), 0, 0}},
    {OPO(join_mesh), {OPO(leave_mesh), 0, 0}},
};
#undef OPO

// Looks at the operation slot at a byte offset as a plain pointer, which lets one loop test
// members of different function types.
bool op_set(const cfg80211_ops* ops, size_t off) { return *(void* const*)((const char*)ops + off) != nullptr; }

// Only warns: wiphy_new carries on with the table as given.
void warn_half_filled_ops(const cfg80211_ops* ops)
{
    for (const op_pair& p : op_pairs) {
        if (!op_set(ops, p.first))
            continue;
        for (size_t o : p.others)
            if (o)
                WARN_ON(!op_set(ops, o));
    }
}

// Checks that the interface combinations a driver advertises can be met and do not contradict each
// other. The first bad one fails registration with -EINVAL; a wiphy with no combinations passes.
int check_combinations(wiphy* wiphy)
{
    for (int i = 0; i < wiphy->n_iface_combinations; i++) {
        const iface_combination* c = &wiphy->iface_combinations[i];
        u16 all_iftypes = 0;
        // A combination for a single interface says nothing new, unless it is there to state radar
        // detection widths.
        if (WARN_ON(c->max_interfaces < 2 && !c->radar_detect_widths))
            return -EINVAL;
        if (WARN_ON(!c->num_different_channels))
            return -EINVAL;
        if (WARN_ON(c->num_different_channels > 10))
            return -EINVAL;
        // Radar detection is accepted only for combinations that stay on one channel.
        if (WARN_ON(c->radar_detect_widths && c->num_different_channels > 1))
            return -EINVAL;
        if (WARN_ON(!c->n_limits))
            return -EINVAL;
        int cnt = 0;
        for (int j = 0; j < c->n_limits; j++) {
            u16 types = c->limits[j].types;
            // A type may appear in one limit only. With limits {station, AP} and {station}, the
            // second finds the station bit already in all_iftypes and fails.
            if (WARN_ON(all_iftypes & types))
                return -EINVAL;
            all_iftypes |= types;
            if (WARN_ON(!c->limits[j].max))
                return -EINVAL;
            // Software interface types are not counted against combinations, so a limit must not
            // name them.
            if (WARN_ON(wiphy->software_iftypes & types))
                return -EINVAL;
            if (WARN_ON((types & (1 << NL80211_IFTYPE_P2P_DEVICE)) && c->limits[j].max > 1))
                return -EINVAL;
            cnt += c->limits[j].max;
            // Each type in the limit must also be in interface_modes; one stray bit makes the
            // masked value differ from types.
            if (WARN_ON((wiphy->interface_modes & types) != types))
                return -EINVAL;
        }
        // The limits together must be able to reach the promised total. Limits of 1 and 2 give cnt
        // 3, so max_interfaces 3 passes and 4 fails.
        if (WARN_ON(cnt < c->max_interfaces))
            return -EINVAL;
    }
    return 0;
}

// True when the new name belongs to another index. For device 0, "phy3" gives n = 3 and canon "3",
// a clash; "phy03" also gives 3, but "3" differs from "03", so it is allowed, as is "phy3a".
bool strict_phy_name_clash(cfg80211_registered_device* rdev, const char* newname)
{
    // "phy" followed by a plain decimal number names the device of that
    // index only.
    if (strncmp(newname, "phy", 3))
        return false;
    const char* p = newname + 3;
    if (*p < '0' || *p > '9')
        return false;
    long long n = 0;
    const char* q = p;
    while (*q >= '0' && *q <= '9') {
        n = n * 10 + (*q - '0');
        // Indexes are ints, so a larger number cannot name a device. Testing after each digit also
        // keeps n from overflowing on a long name.
        if (n > 0x7fffffff)
            return false;
        q++;
    }
    if (*q)
        return false;
    if (n == rdev->wiphy_idx)
        return false;
    char canon[16];
    snprintf(canon, sizeof(canon), "%lld", n);
    return !strcmp(canon, p);
}

// Follows the life of each wireless interface. Devices without ieee80211_ptr are ignored; PRE_UP
// is the one event whose answer can refuse the change.
int cfg80211_netdev_notifier_call(notifier_block*, unsigned long state, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!wdev)
        return NOTIFY_DONE;
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    WARN_ON(wdev->iftype == NL80211_IFTYPE_UNSPECIFIED);

    switch (state) {
    case NETDEV_EVENT_POST_INIT:
        dev->dev.type = &wiphy_type;
        break;
    case NETDEV_EVENT_REGISTER:
        // The locks and lists inside wdev are set up before it goes on the device list, where
        // other code can find it.
        mutex_init(&wdev->mtx);
        INIT_WORK(&wdev->cleanup_work, wdev_cleanup_work);
        INIT_LIST_HEAD(&wdev->event_list);
        spin_lock_init(&wdev->event_lock);
        INIT_LIST_HEAD(&wdev->mgmt_registrations);
        spin_lock_init(&wdev->mgmt_registrations_lock);

        mutex_lock(&rdev->devlist_mtx);
        // The counter starts zeroed and is raised first, so the first id is 1, not 0.
        wdev->identifier = ++rdev->wdev_id;
        list_add_rcu(&wdev->list, &rdev->wdev_list);
        rdev->devlist_generation++;
        // Keeps a single interface from being moved to another namespace by itself.
        // cfg80211_switch_netns lifts the flag briefly to move the whole device.
        dev->features |= NETIF_F_NETNS_LOCAL;
        // A missing symlink is only logged; the interface works without it.
        if (sysfs_create_link(&dev->dev.kobj, &rdev->wiphy.dev.kobj, "phy80211"))
            pr_err("cfg80211: failed to add phy80211 symlink to netdev!\n");
        wdev->netdev = dev;
        wdev->sme_state = CFG80211_SME_IDLE;
        mutex_unlock(&rdev->devlist_mtx);
        // Key index 0 is a real key, so -1 stands for no default key.
        wdev->wext.default_key = -1;
        wdev->wext.default_mgmt_key = -1;
        wdev->wext.connect.auth_type = NL80211_AUTHTYPE_AUTOMATIC;
        wdev->ps = !!(rdev->wiphy.flags & WIPHY_FLAG_PS_ON_BY_DEFAULT);
        wdev->ps_timeout = -1;
        netdev_set_default_ethtool_ops(dev, &cfg80211_ethtool_ops);
        // Ordinary client frames have no room for a separate source address behind the client, so
        // such interfaces may not be bridged unless they use four-address frames.
        if ((wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT ||
             wdev->iftype == NL80211_IFTYPE_ADHOC) &&
            !wdev->use_4addr)
            dev->priv_flags |= PRIV_DONT_BRIDGE;
        break;
    // Sent while the interface is still up, so the link can be left in an orderly way before the
    // device stops.
    case NETDEV_EVENT_GOING_DOWN:
        switch (wdev->iftype) {
        case NL80211_IFTYPE_ADHOC:
            cfg80211_leave_ibss(rdev, dev, true);
            break;
        case NL80211_IFTYPE_P2P_CLIENT:
        case NL80211_IFTYPE_STATION:
            // Released before wdev->mtx is taken. Where both are held, as in the UP event,
            // sched_scan_mtx is the outer one.
            mutex_lock(&rdev->sched_scan_mtx);
            __cfg80211_stop_sched_scan(rdev, false);
            mutex_unlock(&rdev->sched_scan_mtx);
            mutex_lock(&wdev->mtx);
            kfree(wdev->wext.ie);
            // Cleared along with the length so that a later connect or a second free does not see
            // the old buffer.
            wdev->wext.ie = nullptr;
            wdev->wext.ie_len = 0;
            wdev->wext.connect.auth_type = NL80211_AUTHTYPE_AUTOMATIC;
            __cfg80211_disconnect(rdev, dev, WLAN_REASON_DEAUTH_LEAVING, true);
            cfg80211_mlme_down(rdev, dev);
            mutex_unlock(&wdev->mtx);
            break;
        case NL80211_IFTYPE_MESH_POINT:
            cfg80211_leave_mesh(rdev, dev);
            break;
        case NL80211_IFTYPE_AP:
            cfg80211_stop_ap(rdev, dev);
            break;
        default:
            break;
        }
        wdev->beacon_interval = 0;
        break;
    case NETDEV_EVENT_DOWN:
        cfg80211_update_iface_num(rdev, wdev->iftype, -1);
        // The clean-up runs later and uses the device, so it needs a reference of its own;
        // wdev_cleanup_work or a quick UP gives it back.
        dev_hold(dev);
        queue_work(cfg80211_wq, &wdev->cleanup_work);
        break;
    // The cancel has to come before any lock below is taken: it waits for running clean-up work,
    // and that work needs both sched_scan_mtx and devlist_mtx.
    case NETDEV_EVENT_UP:
        // A quick up after a down: do what the clean-up would have done.
        if (cancel_work_sync(&wdev->cleanup_work)) {
            mutex_lock(&rdev->devlist_mtx);
            // Reached only when the queued work was stopped before it ran. If it had run, the
            // count and the reference would already have been dropped, and doing it again would
            // unbalance both.
            rdev->opencount--;
            mutex_unlock(&rdev->devlist_mtx);
            dev_put(dev);
        }
        cfg80211_update_iface_num(rdev, wdev->iftype, 1);
        // Lock order here is device, devlist_mtx, sched_scan_mtx, then the interface's mutex; a
        // different nesting elsewhere could deadlock against it.
        cfg80211_lock_rdev(rdev);
        mutex_lock(&rdev->devlist_mtx);
        mutex_lock(&rdev->sched_scan_mtx);
        mutex_lock(&wdev->mtx);
        switch (wdev->iftype) {
        case NL80211_IFTYPE_ADHOC:
            cfg80211_ibss_wext_join(rdev, wdev);
            break;
        case NL80211_IFTYPE_STATION:
            cfg80211_mgd_wext_connect(rdev, wdev);
            break;
        default:
            break;
        }
        mutex_unlock(&wdev->mtx);
        mutex_unlock(&rdev->sched_scan_mtx);
        // Counts open interfaces and holds wiphy_unregister back until they are gone.
        rdev->opencount++;
        mutex_unlock(&rdev->devlist_mtx);
        cfg80211_unlock_rdev(rdev);
        // Runs after the locks are released. If the driver refuses the setting, ps is turned off
        // to match what the hardware does.
        if ((wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT) &&
            rdev->ops->set_power_mgmt &&
            rdev->ops->set_power_mgmt(wdev->wiphy, dev, wdev->ps, wdev->ps_timeout))
            wdev->ps = false;
        break;
    case NETDEV_EVENT_UNREGISTER:
        // The event may come more than once; an interface already taken off
        // the list is left alone.
        mutex_lock(&rdev->devlist_mtx);
        if (!list_empty(&wdev->list)) {
            sysfs_remove_link(&dev->dev.kobj, "phy80211");
            list_del_rcu(&wdev->list);
            rdev->devlist_generation++;
            cfg80211_mlme_purge_registrations(wdev);
            kfree(wdev->wext.keys);
            wdev->wext.keys = nullptr;
        }
        mutex_unlock(&rdev->devlist_mtx);
        // Readers may still stand on the removed entry. Pointing it at itself before they leave
        // would trap them in an endless walk.
        synchronize_rcu();
        // list_del_rcu leaves the entry's next pointer in place, so only this reset makes the
        // list_empty test above recognise a repeated event.
        INIT_LIST_HEAD(&wdev->list);
        // The interface is off the list and event work no longer reaches it, so remaining events
        // are delivered and freed here.
        cfg80211_process_wdev_events(wdev);
        break;
    // Last chance to refuse: an error returned here makes opening the interface fail with that
    // code.
    case NETDEV_EVENT_PRE_UP:
        if (!(wdev->wiphy->interface_modes & (1 << wdev->iftype)))
            return notifier_from_errno(-EOPNOTSUPP);
        if (rfkill_blocked(rdev->rfkill))
            return notifier_from_errno(-ERFKILL);
        {
            // Held so that the set of interfaces cannot change while the combination check looks
            // at it.
            mutex_lock(&rdev->devlist_mtx);
            int ret = cfg80211_can_add_interface(rdev, wdev->iftype);
            mutex_unlock(&rdev->devlist_mtx);
            if (ret)
                return notifier_from_errno(ret);
        }
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block cfg80211_netdev_notifier = {.notifier_call = cfg80211_netdev_notifier_call};

void cfg80211_pernet_exit(net* net)
{
    rtnl_lock();
    mutex_lock(&cfg80211_mutex);
    // Every device lives in the one namespace there is.
    (void)net;
    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list))
        WARN_ON(cfg80211_switch_netns(rdev, &init_net));
    mutex_unlock(&cfg80211_mutex);
    rtnl_unlock();
}

pernet_operations cfg80211_pernet_ops = {.exit = cfg80211_pernet_exit};

}  // namespace

extern "C" {

// The caller must hold cfg80211_mutex, and should keep it while using the result, since removal
// takes the same lock. Returns null for an unknown index.
cfg80211_registered_device* cfg80211_rdev_by_wiphy_idx(int wiphy_idx)
{
    assert_cfg80211_lock();
    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list))
        if (rdev->wiphy_idx == wiphy_idx)
            return rdev;
    return nullptr;
}

// A null wiphy gives -1, which no device can have because wiphy_new refuses negative indexes.
int get_wiphy_idx(wiphy* wiphy) { return wiphy ? wiphy_to_dev(wiphy)->wiphy_idx : -1; }

wiphy* wiphy_idx_to_wiphy(int wiphy_idx)
{
    assert_cfg80211_lock();
    cfg80211_registered_device* rdev = cfg80211_rdev_by_wiphy_idx(wiphy_idx);
    return rdev ? &rdev->wiphy : nullptr;
}

// On success the device comes back locked and the caller must unlock it. Failure is an error
// pointer, not null, both for an unknown index and for a device that is not wireless.
cfg80211_registered_device* cfg80211_get_dev_from_ifindex(net* net, int ifindex)
{
    mutex_guard g(&cfg80211_mutex);
    net_device* dev = dev_get_by_index(net, ifindex);
    if (!dev)
        return (cfg80211_registered_device*)ERR_PTR(-ENODEV);
    cfg80211_registered_device* rdev;
    if (dev->ieee80211_ptr) {
        rdev = wiphy_to_dev(static_cast<wireless_dev*>(dev->ieee80211_ptr)->wiphy);
        // Locked while cfg80211_mutex still keeps the device registered. Afterwards
        // wiphy_unregister has to wait for this lock, so the network device reference can be
        // dropped.
        cfg80211_lock_rdev(rdev);
    } else {
        rdev = (cfg80211_registered_device*)ERR_PTR(-ENODEV);
    }
    dev_put(dev);
    return rdev;
}

int cfg80211_dev_rename(cfg80211_registered_device* rdev, char* newname)
{
    assert_cfg80211_lock();
    if (strict_phy_name_clash(rdev, newname))
        return -EINVAL;
    // Tested before the search for duplicates, which would otherwise find this device itself and
    // fail. No notification is sent, as nothing changed.
    if (!strcmp(newname, dev_name(&rdev->wiphy.dev)))
        return 0;
    for (cfg80211_registered_device* r : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list))
        if (!strcmp(newname, dev_name(&r->wiphy.dev)))
            return -EINVAL;
    int result = device_rename(&rdev->wiphy.dev, newname);
    if (result)
        return result;
    nl80211_notify_dev_rename(rdev);
    return 0;
}

// Moves all network interfaces of a device or none: after a failure those already moved are
// brought back and the first error is returned.
int cfg80211_switch_netns(cfg80211_registered_device* rdev, net* net)
{
    if (!(rdev->wiphy.flags & WIPHY_FLAG_NETNS_OK))
        return -EOPNOTSUPP;

    int err = 0;
    wireless_dev* failed = nullptr;
    for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
        if (!wdev->netdev)
            continue;
        // The flag would block the move, so it is off for the length of the call and set again on
        // success and on failure.
        wdev->netdev->features &= ~NETIF_F_NETNS_LOCAL;
        err = dev_change_net_namespace(wdev->netdev, net, "wlan%d");
        if (err) {
            wdev->netdev->features |= NETIF_F_NETNS_LOCAL;
            failed = wdev;
            break;
        }
        wdev->netdev->features |= NETIF_F_NETNS_LOCAL;
    }
    if (err) {
        // Move the ones already moved back, newest first.
        net = &init_net;
        // With walk order a, b, c and a failure at c, this starts at b, goes on to a and stops at
        // the list head. c itself never moved.
        list_head* pos = failed->list.prev;
        for (; pos != &rdev->wdev_list; pos = pos->prev) {
            wireless_dev* wdev = list_entry(pos, wireless_dev, list);
            if (!wdev->netdev)
                continue;
            wdev->netdev->features &= ~NETIF_F_NETNS_LOCAL;
            int e = dev_change_net_namespace(wdev->netdev, net, "wlan%d");
            WARN_ON(e);
            wdev->netdev->features |= NETIF_F_NETNS_LOCAL;
        }
        return err;
    }
    err = device_rename(&rdev->wiphy.dev, dev_name(&rdev->wiphy.dev));
    WARN_ON(err);
    return 0;
}

// Called with devlist_mtx and sched_scan_mtx held, which cover opencount and scan_req.
void cfg80211_stop_p2p_device(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_P2P_DEVICE))
        return;
    // Makes repeated calls harmless: the driver is not stopped twice and opencount drops once per
    // start.
    if (!wdev->p2p_started)
        return;
    rdev->ops->stop_p2p_device(&rdev->wiphy, wdev);
    wdev->p2p_started = false;
    rdev->opencount--;

    if (rdev->scan_req && rdev->scan_req->wdev == wdev) {
        // Busy means the driver has reported its scan as done and the work is still queued or
        // running, so the request can be freed. Otherwise the driver may still hold it, which
        // calls for the warning below.
        bool busy = work_busy(&rdev->scan_done_wk);
        rdev->scan_req->aborted = true;
        // A driver that failed to cancel its scan may still use the
        // request: complete it without freeing it.
        ___cfg80211_scan_done(rdev, !busy);
        WARN_ON(!busy);
    }
}

// For interfaces without a network device only, hence the early return; the others leave through
// the UNREGISTER event. The caller holds RTNL.
void cfg80211_unregister_wdev(wireless_dev* wdev)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    ASSERT_RTNL();
    if (WARN_ON(wdev->netdev))
        return;
    mutex_lock(&rdev->devlist_mtx);
    mutex_lock(&rdev->sched_scan_mtx);
    list_del_rcu(&wdev->list);
    rdev->devlist_generation++;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_P2P_DEVICE:
        cfg80211_stop_p2p_device(rdev, wdev);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    mutex_unlock(&rdev->sched_scan_mtx);
    mutex_unlock(&rdev->devlist_mtx);
}

// num is +1 or -1 from the UP and DOWN events. Monitors count in both totals: one station and one
// monitor up give 2 and 1.
void cfg80211_update_iface_num(cfg80211_registered_device* rdev, int iftype, int num)
{
    ASSERT_RTNL();
    rdev->num_running_ifaces += num;
    if (iftype == NL80211_IFTYPE_MONITOR)
        rdev->num_running_monitor_ifaces += num;
}

// Allocates the device with the driver's private area directly behind it, all zeroed, and returns
// the wiphy inside it. Null means failure. Nothing is visible to others until wiphy_register.
wiphy* wiphy_new(const cfg80211_ops* ops, int sizeof_priv)
{
    warn_half_filled_ops(ops);

    size_t alloc_size = sizeof(cfg80211_registered_device) + sizeof_priv;
    auto* rdev = (cfg80211_registered_device*)kzalloc(alloc_size, GFP_KERNEL);
    if (!rdev)
        return nullptr;
    rdev->ops = ops;

    mutex_lock(&cfg80211_mutex);
    rdev->wiphy_idx = wiphy_counter++;
    // A negative index would collide with the -1 that means none. Putting the counter back keeps
    // it negative, so later calls fail as well.
    if (unlikely(rdev->wiphy_idx < 0)) {
        wiphy_counter--;
        mutex_unlock(&cfg80211_mutex);
        kfree(rdev);
        return nullptr;
    }
    mutex_unlock(&cfg80211_mutex);

    // Set before rfkill_alloc below, which takes the switch's name from it.
    dev_set_name(&rdev->wiphy.dev, "phy%d", rdev->wiphy_idx);
    mutex_init(&rdev->mtx);
    mutex_init(&rdev->devlist_mtx);
    mutex_init(&rdev->sched_scan_mtx);
    INIT_LIST_HEAD(&rdev->wdev_list);
    INIT_LIST_HEAD(&rdev->beacon_registrations);
    spin_lock_init(&rdev->beacon_registrations_lock);
    spin_lock_init(&rdev->bss_lock);
    INIT_LIST_HEAD(&rdev->bss_list);
    rdev->bss_tree = RB_ROOT;
    INIT_WORK(&rdev->scan_done_wk, __cfg80211_scan_done);
    INIT_WORK(&rdev->sched_scan_results_wk, __cfg80211_sched_scan_results);
    INIT_DELAYED_WORK(&rdev->dfs_update_channels_wk, cfg80211_dfs_channels_update_work);
    rdev->wiphy.wext = &cfg80211_wext_handler;

    device_initialize(&rdev->wiphy.dev);
    rdev->wiphy.dev.dev_class = &ieee80211_class;
    rdev->wiphy.dev.platform_data = rdev;

    // A default the driver can clear before registering; each interface copies it into ps when it
    // appears.
    rdev->wiphy.flags |= WIPHY_FLAG_PS_ON_BY_DEFAULT;

    rdev->rfkill_ops.set_block = cfg80211_rfkill_set_block;
    rdev->rfkill = rfkill_alloc(dev_name(&rdev->wiphy.dev), &rdev->wiphy.dev, RFKILL_TYPE_WLAN,
                                &rdev->rfkill_ops, rdev);
    if (!rdev->rfkill) {
        kfree(rdev);
        return nullptr;
    }

    INIT_WORK(&rdev->rfkill_sync, cfg80211_rfkill_sync_work);
    INIT_WORK(&rdev->conn_work, cfg80211_conn_work);
    INIT_WORK(&rdev->event_work, cfg80211_event_work);
    init_waitqueue_head(&rdev->dev_wait);

    rdev->wiphy.retry_short = 7;
    rdev->wiphy.retry_long = 4;
    // The largest value means no threshold, so fragmentation and RTS start switched off.
    rdev->wiphy.frag_threshold = (u32)-1;
    rdev->wiphy.rts_threshold = (u32)-1;
    rdev->wiphy.coverage_class = 0;
    rdev->wiphy.features = NL80211_FEATURE_SCAN_FLUSH;
    return &rdev->wiphy;
}

// Checks what the driver filled in, then makes the device visible. Some fields are corrected in
// place, so the wiphy may be changed even when an error is returned.
int wiphy_register(wiphy* wiphy)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);

    if (WARN_ON(wiphy->ap_sme_capa && !(wiphy->flags & WIPHY_FLAG_HAVE_AP_SME)))
        return -EINVAL;
    if (WARN_ON(wiphy->addresses && !wiphy->n_addresses))
        return -EINVAL;
    // A permanent address set by the driver must equal the first list entry, because that entry is
    // copied over it below.
    if (WARN_ON(wiphy->addresses && !is_zero_ether_addr(wiphy->perm_addr) &&
                memcmp(wiphy->perm_addr, wiphy->addresses[0], ETH_ALEN)))
        return -EINVAL;
    if (WARN_ON(wiphy->max_acl_mac_addrs &&
                (!(wiphy->flags & WIPHY_FLAG_HAVE_AP_SME) || !rdev->ops->set_mac_acl)))
        return -EINVAL;
    if (wiphy->addresses)
        memcpy(wiphy->perm_addr, wiphy->addresses[0], ETH_ALEN);

    WARN_ON(!wiphy->interface_modes);
    // Unknown type bits are reported and masked off instead of failing the registration.
    if (WARN_ON(wiphy->interface_modes & ~NL80211_IFTYPE_VALID_MASK))
        wiphy->interface_modes &= NL80211_IFTYPE_VALID_MASK;

    int res = check_combinations(wiphy);
    if (res)
        return res;

    bool have_band = false;
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wiphy->bands[band];
        if (!sband)
            continue;
        sband->band = band;
        if (WARN_ON(!sband->n_channels))
            return -EINVAL;
        // The 60 GHz band has no legacy bitrates, so only the other bands must list some.
        if (WARN_ON(band != IEEE80211_BAND_60GHZ && !sband->n_bitrates))
            return -EINVAL;
        if (cfg80211_disable_40mhz_24ghz && band == IEEE80211_BAND_2GHZ && sband->ht_cap.ht_supported) {
            sband->ht_cap.cap &= ~IEEE80211_HT_CAP_SUP_WIDTH_20_40;
            sband->ht_cap.cap &= ~IEEE80211_HT_CAP_SGI_40;
        }
        // The rate masks of scans are 32 bits wide.
        if (WARN_ON(sband->n_bitrates > 32))
            return -EINVAL;
        for (int i = 0; i < sband->n_channels; i++) {
            // Keeps the driver's own flags and power limit, as the working values may be tightened
            // later by regulatory rules.
            sband->channels[i].orig_flags = sband->channels[i].flags;
            sband->channels[i].orig_mag = 0x7fffffff;
            sband->channels[i].orig_mpwr = sband->channels[i].max_power;
            sband->channels[i].band = band;
        }
        have_band = true;
    }
    // A wiphy on which nothing can be tuned is refused.
    if (!have_band) {
        WARN_ON(1);
        return -EINVAL;
    }

    ieee80211_set_bitrate_flags(wiphy);

    // Held from device_add to the list insertion, so lookups under this mutex find either no
    // device or one with its regulatory state set up.
    mutex_lock(&cfg80211_mutex);
    res = device_add(&rdev->wiphy.dev);
    if (res) {
        mutex_unlock(&cfg80211_mutex);
        return res;
    }
    wiphy_regulatory_register(wiphy);
    list_add_rcu(&rdev->list, &cfg80211_rdev_list);
    cfg80211_rdev_list_generation++;

    if (wiphy->flags & WIPHY_FLAG_CUSTOM_REGULATORY) {
        regulatory_request request = {};
        request.wiphy_idx = get_wiphy_idx(wiphy);
        request.initiator = NL80211_REGDOM_SET_BY_DRIVER;
        request.alpha2[0] = '9';
        request.alpha2[1] = '9';
        nl80211_send_reg_change_event(&request);
    }
    mutex_unlock(&cfg80211_mutex);

    // Called after cfg80211_mutex is released: the switch's block handler takes RTNL, and RTNL
    // must not be waited for inside that mutex.
    res = rfkill_register(rdev->rfkill);
    if (res) {
        device_del(&rdev->wiphy.dev);
        mutex_lock(&cfg80211_mutex);
        list_del_rcu(&rdev->list);
        wiphy_regulatory_deregister(wiphy);
        mutex_unlock(&cfg80211_mutex);
        return res;
    }

    rtnl_lock();
    // Set last, under RTNL, once nothing can fail any more.
    rdev->wiphy.registered = true;
    rtnl_unlock();
    return 0;
}

void wiphy_rfkill_start_polling(wiphy* wiphy)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);
    if (!rdev->ops->rfkill_poll)
        return;
    rdev->rfkill_ops.poll = cfg80211_rfkill_poll;
    rfkill_resume_polling(rdev->rfkill);
}

void wiphy_rfkill_stop_polling(wiphy* wiphy)
{
    rfkill_pause_polling(wiphy_to_dev(wiphy)->rfkill);
}

// Takes the device out of use in stages: mark it unregistered, drop the switch, wait for open
// interfaces, unlist it, then settle its work. The driver must have removed its interfaces, and
// wiphy_free still has to follow.
void wiphy_unregister(wiphy* wiphy)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);

    rtnl_lock();
    rdev->wiphy.registered = false;
    rtnl_unlock();

    rfkill_unregister(rdev->rfkill);

    mutex_lock(&cfg80211_mutex);
    // The condition is evaluated again at each wake-up from wdev_cleanup_work. That work does not
    // need cfg80211_mutex, so waiting with it held does not block the clean-up.
    wait_event(rdev->dev_wait, ({
                   int __count;
                   mutex_lock(&rdev->devlist_mtx);
                   __count = rdev->opencount;
                   mutex_unlock(&rdev->devlist_mtx);
                   __count == 0;
               }));

    mutex_lock(&rdev->devlist_mtx);
    // An interface left on the list would keep pointing at a device about to go away, so this
    // stops hard.
    BUG_ON(!list_empty(&rdev->wdev_list));
    mutex_unlock(&rdev->devlist_mtx);

    list_del_rcu(&rdev->list);
    synchronize_rcu();

    // A request that is still running on the device finishes first.
    cfg80211_lock_rdev(rdev);
    cfg80211_unlock_rdev(rdev);

    wiphy_regulatory_deregister(wiphy);
    cfg80211_rdev_list_generation++;
    device_del(&rdev->wiphy.dev);
    mutex_unlock(&cfg80211_mutex);

    // Scan completion and events are flushed so that queued ones are still handled; connection,
    // radar channel and switch work is merely cancelled.
    flush_work(&rdev->scan_done_wk);
    cancel_work_sync(&rdev->conn_work);
    flush_work(&rdev->event_work);
    cancel_delayed_work_sync(&rdev->dfs_update_channels_wk);
    cancel_work_sync(&rdev->rfkill_sync);
}

// Releases what the device still owns, then the allocation that also holds the wiphy and the
// driver's private area, so neither may be used afterwards.
void cfg80211_dev_free(cfg80211_registered_device* rdev)
{
    rfkill_destroy(rdev->rfkill);
    while (!list_empty(&rdev->beacon_registrations)) {
        auto* reg = list_first_entry(&rdev->beacon_registrations, beacon_registration, list);
        list_del(&reg->list);
        kfree(reg);
    }
    while (!list_empty(&rdev->bss_list)) {
        auto* scan = list_first_entry(&rdev->bss_list, cfg80211_bss_entry, list);
        list_del_init(&scan->list);
        cfg80211_put_bss(&rdev->wiphy, &scan->pub);
    }
    kfree(rdev);
}

// Drops a reference; the memory stays until the last holder of the device lets go.
void wiphy_free(wiphy* wiphy) { put_device(&wiphy->dev); }

void wiphy_rfkill_set_hw_state(wiphy* wiphy, bool blocked)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);
    // The return value is the resulting blocked state. Closing interfaces sleeps, so it is left to
    // work and not done in the driver's call.
    if (rfkill_set_hw_state(rdev->rfkill, blocked))
        schedule_work(&rdev->rfkill_sync);
}

// Takes over the event, which is freed after delivery. The interrupt-safe lock lets callers that
// cannot sleep use it.
void cfg80211_queue_wdev_event(wireless_dev* wdev, wdev_event* ev, unsigned long)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    {
        spin_lock_irqsave_guard g(&wdev->event_lock);
        list_add_tail(&ev->list, &wdev->event_list);
    }
    // One work item serves the whole device. If it is already pending this adds nothing, since it
    // empties every interface's list when it runs.
    queue_work(cfg80211_wq, &rdev->event_work);
}

// Delivers events in the order they were queued until the list is empty, including those added
// meanwhile.
void cfg80211_process_wdev_events(wireless_dev* wdev)
{
    for (;;) {
        wdev_event* ev;
        {
            spin_lock_irqsave_guard g(&wdev->event_lock);
            if (list_empty(&wdev->event_list))
                return;
            ev = list_first_entry(&wdev->event_list, wdev_event, list);
            // Only the removal is done under the spinlock; the handlers run under wdev->mtx, which
            // may sleep.
            list_del(&ev->list);
        }

        mutex_lock(&wdev->mtx);
        switch (ev->type) {
        case EVENT_CONNECT_RESULT: {
            // An all-zero address means the event carries no BSSID, which is passed on as null.
            const u8* bssid = is_zero_ether_addr(ev->cr.bssid) ? nullptr : ev->cr.bssid;
            __cfg80211_connect_result(wdev->netdev, bssid, ev->cr.req_ie, ev->cr.req_ie_len, ev->cr.resp_ie,
                                      ev->cr.resp_ie_len, ev->cr.status, ev->cr.status == WLAN_STATUS_SUCCESS,
                                      nullptr);
            break;
        }
        case EVENT_ROAMED:
            __cfg80211_roamed(wdev, ev->rm.bss, ev->rm.req_ie, ev->rm.req_ie_len, ev->rm.resp_ie,
                              ev->rm.resp_ie_len);
            break;
        case EVENT_DISCONNECTED:
            __cfg80211_disconnected(wdev->netdev, ev->dc.ie, ev->dc.ie_len, ev->dc.reason, true);
            break;
        case EVENT_IBSS_JOINED:
            __cfg80211_ibss_joined(wdev->netdev, ev->ij.bssid);
            break;
        default:
            break;
        }
        mutex_unlock(&wdev->mtx);
        kfree(ev);
    }
}

// The caller holds RTNL. devlist_mtx keeps the interface list still during the walk, so the
// handlers must not take it again.
void cfg80211_process_rdev_events(cfg80211_registered_device* rdev)
{
    ASSERT_RTNL();
    mutex_guard g(&rdev->devlist_mtx);
    for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list))
        cfg80211_process_wdev_events(wdev);
}

// Brings the parts up in order; on failure the labels fall through and undo just the finished
// steps, newest first. If regulatory_init fails, for example, nl80211, the notifier, sysfs and the
// namespace hooks are undone.
static int __init cfg80211_init(void)
{
    int err = register_pernet_device(&cfg80211_pernet_ops);
    if (err)
        return err;
    err = wiphy_sysfs_init();
    if (err)
        goto out_fail_sysfs;
    err = register_netdevice_notifier(&cfg80211_netdev_notifier);
    if (err)
        goto out_fail_notifier;
    err = nl80211_init();
    if (err)
        goto out_fail_nl80211;
    err = regulatory_init();
    if (err)
        goto out_fail_reg;
    cfg80211_wq = alloc_ordered_workqueue("cfg80211", WQ_MEM_RECLAIM);
    if (!cfg80211_wq) {
        err = -ENOMEM;
        goto out_fail_wq;
    }
    return 0;

out_fail_wq:
    regulatory_exit();
out_fail_reg:
    nl80211_exit();
out_fail_nl80211:
    unregister_netdevice_notifier(&cfg80211_netdev_notifier);
out_fail_notifier:
    wiphy_sysfs_exit();
out_fail_sysfs:
    unregister_pernet_device(&cfg80211_pernet_ops);
    return err;
}
// Runs ahead of ordinary driver initialisation, so built-in drivers find the registry ready.
subsys_initcall(cfg80211_init);

static void cfg80211_exit(void)
{
    nl80211_exit();
    unregister_netdevice_notifier(&cfg80211_netdev_notifier);
    wiphy_sysfs_exit();
    regulatory_exit();
    unregister_pernet_device(&cfg80211_pernet_ops);
    // Destroyed last, after the notifier that queues clean-up work has been unregistered.
    destroy_workqueue(cfg80211_wq);
}
module_exit(cfg80211_exit);

}  // extern "C"
