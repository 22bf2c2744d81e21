// Scanning and the BSS table: entries built from beacons and probe
// responses, ordered in a tree by identity and listed in arrival order,
// with hidden-SSID grouping, expiry, scan completion and scheduled scans.
#include "core.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <net/regulatory.h>

namespace {

constexpr unsigned long IEEE80211_SCAN_RESULT_EXPIRE = 30 * HZ;

enum bss_compare_mode {
    BSS_CMP_REGULAR,
    BSS_CMP_HIDE_ZLEN,
    BSS_CMP_HIDE_NUL,
};

void free_ies(const bss_ie_block* ies)
{
    if (ies)
        kfree_rcu(const_cast<bss_ie_block*>(ies), rcu_head);
}

void bss_free(cfg80211_bss_entry* bss)
{
    if (WARN_ON(atomic_read(&bss->hold)))
        return;
    // A grouped probe response shares its beacon entry's block.
    if (!bss->pub.hidden_beacon_bss)
        free_ies(bss->pub.beacon_ies);
    free_ies(bss->pub.proberesp_ies);
    if (!list_empty(&bss->hidden_list))
        list_del(&bss->hidden_list);
    kfree(bss);
}

void bss_ref_get(cfg80211_bss_entry* bss)
{
    bss->refcount++;
    if (bss->pub.hidden_beacon_bss)
        bss_from_pub(bss->pub.hidden_beacon_bss)->refcount++;
}

void bss_ref_put(cfg80211_bss_entry* bss)
{
    if (bss->pub.hidden_beacon_bss) {
        cfg80211_bss_entry* hbss = bss_from_pub(bss->pub.hidden_beacon_bss);
        if (--hbss->refcount == 0)
            bss_free(hbss);
    }
    if (--bss->refcount == 0)
        bss_free(bss);
}

bool __cfg80211_unlink_bss(cfg80211_registered_device* dev, cfg80211_bss_entry* bss)
{
    if (!list_empty(&bss->hidden_list)) {
        // A beacon with grouped probe responses stays.
        if (!bss->pub.hidden_beacon_bss)
            return false;
        list_del_init(&bss->hidden_list);
    }
    list_del_init(&bss->list);
    if (!RB_EMPTY_NODE(&bss->rbn))
        rb_erase(&bss->rbn, &dev->bss_tree);
    bss_ref_put(bss);
    return true;
}

int cmp_bytes(const u8* a, const u8* b, int n) { return memcmp(a, b, n); }

const u8* ies_find(const bss_ie_block* ies, u8 eid)
{
    return ies ? cfg80211_find_ie(eid, ies->data, ies->len) : nullptr;
}

int cmp_bss(cfg80211_bss* a, cfg80211_bss* b, int mode)
{
    if (a->channel != b->channel)
        return b->channel->center_freq - a->channel->center_freq;

    const bss_ie_block* a_ies = rcu_access_pointer(a->ies);
    if (!a_ies)
        return -1;
    const bss_ie_block* b_ies = rcu_access_pointer(b->ies);
    if (!b_ies)
        return 1;

    if (!(a->capability & (WLAN_CAPABILITY_ESS | WLAN_CAPABILITY_IBSS))) {
        const u8* ie1 = ies_find(a_ies, WLAN_EID_MESH_ID);
        const u8* ie2 = ies_find(b_ies, WLAN_EID_MESH_ID);
        if (ie1 && ie2) {
            int mesh_id_cmp;
            if (ie1[1] == ie2[1])
                mesh_id_cmp = cmp_bytes(ie1 + 2, ie2 + 2, ie1[1]);
            else
                mesh_id_cmp = ie2[1] - ie1[1];
            ie1 = ies_find(a_ies, WLAN_EID_MESH_CONFIG);
            ie2 = ies_find(b_ies, WLAN_EID_MESH_CONFIG);
            if (ie1 && ie2) {
                if (mesh_id_cmp)
                    return mesh_id_cmp;
                if (ie1[1] != ie2[1])
                    return ie2[1] - ie1[1];
                return cmp_bytes(ie1 + 2, ie2 + 2, ie1[1]);
            }
        }
    }

    int r = cmp_bytes(a->bssid, b->bssid, ETH_ALEN);
    if (r)
        return r;

    const u8* ie1 = ies_find(a_ies, WLAN_EID_SSID);
    const u8* ie2 = ies_find(b_ies, WLAN_EID_SSID);
    if (!ie1 && !ie2)
        return 0;
    if (!ie1)
        return -1;
    if (!ie2)
        return 1;

    switch (mode) {
    case BSS_CMP_HIDE_ZLEN:
        // Equal exactly when B's SSID is empty.
        return ie2[1];
    case BSS_CMP_HIDE_NUL:
        if (ie1[1] != ie2[1])
            return ie2[1] - ie1[1];
        for (int i = 0; i < ie2[1]; i++)
            if (ie2[i + 2])
                return -1;
        return 0;
    case BSS_CMP_REGULAR:
    default:
        if (ie1[1] != ie2[1])
            return ie2[1] - ie1[1];
        return cmp_bytes(ie1 + 2, ie2 + 2, ie1[1]);
    }
}

bool is_bss(cfg80211_bss* a, const u8* bssid, const u8* ssid, size_t ssid_len)
{
    if (bssid && !ether_addr_equal(a->bssid, bssid))
        return false;
    if (!ssid)
        return true;
    const bss_ie_block* ies = rcu_access_pointer(a->ies);
    if (!ies)
        return false;
    const u8* ssidie = cfg80211_find_ie(WLAN_EID_SSID, ies->data, ies->len);
    if (!ssidie)
        return false;
    if (ssidie[1] != ssid_len)
        return false;
    return memcmp(ssidie + 2, ssid, ssid_len) == 0;
}

void rb_insert_bss(cfg80211_registered_device* dev, cfg80211_bss_entry* bss)
{
    rb_node** p = &dev->bss_tree.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        cfg80211_bss_entry* tbss = rb_entry(parent, cfg80211_bss_entry, rbn);
        int cmp = cmp_bss(&bss->pub, &tbss->pub, BSS_CMP_REGULAR);
        if (WARN_ON(!cmp)) {
            // Keeping the entry on the list only is all that can be done.
            RB_CLEAR_NODE(&bss->rbn);
            return;
        }
        p = cmp < 0 ? &(*p)->rb_left : &(*p)->rb_right;
    }
    rb_link_node(&bss->rbn, parent, p);
    rb_insert_color(&bss->rbn, &dev->bss_tree);
}

cfg80211_bss_entry* rb_find_bss(cfg80211_registered_device* dev, cfg80211_bss_entry* res, int mode)
{
    rb_node* n = dev->bss_tree.rb_node;
    while (n) {
        cfg80211_bss_entry* bss = rb_entry(n, cfg80211_bss_entry, rbn);
        int r = cmp_bss(&res->pub, &bss->pub, mode);
        if (r == 0)
            return bss;
        n = r < 0 ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

bool cfg80211_combine_bsses(cfg80211_registered_device* dev, cfg80211_bss_entry* new_bss)
{
    const bss_ie_block* ies = rcu_access_pointer(new_bss->pub.beacon_ies);
    const u8* ie = cfg80211_find_ie(WLAN_EID_SSID, ies->data, ies->len);
    if (!ie)
        return false;
    int ssidlen = ie[1];
    for (int i = 0; i < ssidlen; i++)
        if (ie[i + 2])
            return true;

    // The beacon hides its SSID: group the probe responses of the same BSS.
    for (cfg80211_bss_entry* bss : list_entries(&dev->bss_list, &cfg80211_bss_entry::list)) {
        if (!ether_addr_equal(bss->pub.bssid, new_bss->pub.bssid))
            continue;
        if (bss->pub.channel != new_bss->pub.channel)
            continue;
        if (rcu_access_pointer(bss->pub.beacon_ies))
            continue;
        const bss_ie_block* bies = rcu_access_pointer(bss->pub.ies);
        if (!bies)
            continue;
        const u8* bie = cfg80211_find_ie(WLAN_EID_SSID, bies->data, bies->len);
        if (!bie)
            continue;
        if (ssidlen && bie[1] != ssidlen)
            continue;
        if (WARN_ON_ONCE(bss->pub.hidden_beacon_bss))
            continue;
        if (WARN_ON_ONCE(!list_empty(&bss->hidden_list)))
            list_del(&bss->hidden_list);
        list_add(&bss->hidden_list, &new_bss->hidden_list);
        bss->pub.hidden_beacon_bss = &new_bss->pub;
        new_bss->refcount += bss->refcount;
        rcu_assign_pointer(bss->pub.beacon_ies, new_bss->pub.beacon_ies);
    }
    return true;
}

cfg80211_bss_entry* cfg80211_bss_update(cfg80211_registered_device* dev, cfg80211_bss_entry* tmp)
{
    if (WARN_ON(!tmp->pub.channel))
        return nullptr;
    tmp->ts = jiffies;

    spin_lock_bh(&dev->bss_lock);
    if (WARN_ON(!rcu_access_pointer(tmp->pub.ies))) {
        spin_unlock_bh(&dev->bss_lock);
        return nullptr;
    }

    cfg80211_bss_entry* found = rb_find_bss(dev, tmp, BSS_CMP_REGULAR);
    if (found) {
        if (rcu_access_pointer(tmp->pub.proberesp_ies)) {
            const bss_ie_block* old = rcu_access_pointer(found->pub.proberesp_ies);
            rcu_assign_pointer(found->pub.proberesp_ies, tmp->pub.proberesp_ies);
            rcu_assign_pointer(found->pub.ies, tmp->pub.proberesp_ies);
            free_ies(old);
        } else if (rcu_access_pointer(tmp->pub.beacon_ies)) {
            if (found->pub.hidden_beacon_bss && !list_empty(&found->hidden_list)) {
                // The access point now shows its SSID in beacons; the
                // grouped probe-response entry keeps the shared block.
                free_ies(tmp->pub.beacon_ies);
                spin_unlock_bh(&dev->bss_lock);
                return nullptr;
            }
            const bss_ie_block* old = rcu_access_pointer(found->pub.beacon_ies);
            rcu_assign_pointer(found->pub.beacon_ies, tmp->pub.beacon_ies);
            if (rcu_access_pointer(found->pub.ies) == old)
                rcu_assign_pointer(found->pub.ies, tmp->pub.beacon_ies);
            for (cfg80211_bss_entry* bss : list_entries(&found->hidden_list, &cfg80211_bss_entry::hidden_list)) {
                const bss_ie_block* ies = rcu_access_pointer(bss->pub.beacon_ies);
                if (WARN_ON(ies != old))
                    continue;
                rcu_assign_pointer(bss->pub.beacon_ies, tmp->pub.beacon_ies);
            }
            free_ies(old);
        }
        found->pub.beacon_interval = tmp->pub.beacon_interval;
        found->pub.signal = tmp->pub.signal;
        found->pub.capability = tmp->pub.capability;
        found->ts = tmp->ts;
    } else {
        cfg80211_bss_entry* n = (cfg80211_bss_entry*)kzalloc(sizeof(cfg80211_bss_entry) + dev->wiphy.bss_priv_size, GFP_ATOMIC);
        if (!n) {
            free_ies(tmp->pub.beacon_ies);
            free_ies(tmp->pub.proberesp_ies);
            spin_unlock_bh(&dev->bss_lock);
            return nullptr;
        }
        memcpy(n, tmp, sizeof(cfg80211_bss_entry));
        n->refcount = 1;
        INIT_LIST_HEAD(&n->hidden_list);
        INIT_LIST_HEAD(&n->list);

        if (rcu_access_pointer(tmp->pub.proberesp_ies)) {
            cfg80211_bss_entry* hidden = rb_find_bss(dev, tmp, BSS_CMP_HIDE_ZLEN);
            if (!hidden)
                hidden = rb_find_bss(dev, tmp, BSS_CMP_HIDE_NUL);
            if (hidden) {
                n->pub.hidden_beacon_bss = &hidden->pub;
                list_add(&n->hidden_list, &hidden->hidden_list);
                hidden->refcount++;
                rcu_assign_pointer(n->pub.beacon_ies, hidden->pub.beacon_ies);
            }
        } else {
            // A beacon hiding its SSID collects the probe responses.
            cfg80211_combine_bsses(dev, n);
        }

        list_add_tail(&n->list, &dev->bss_list);
        rb_insert_bss(dev, n);
        found = n;
    }

    dev->bss_generation++;
    bss_ref_get(found);
    spin_unlock_bh(&dev->bss_lock);
    return found;
}

wiphy_channel* cfg80211_get_bss_channel(wiphy* wiphy, const u8* ie, size_t ielen,
                                            wiphy_channel* channel)
{
    int channel_number = -1;
    const u8* tmp = cfg80211_find_ie(WLAN_EID_DS_PARAMS, ie, ielen);
    if (tmp && tmp[1] == 1) {
        channel_number = tmp[2];
    } else {
        tmp = cfg80211_find_ie(WLAN_EID_HT_OPERATION, ie, ielen);
        if (tmp && tmp[1] >= 22)
            channel_number = tmp[2];
    }
    if (channel_number < 0)
        return channel;
    u32 freq = ieee80211_channel_to_frequency(channel_number, channel->band);
    channel = ieee80211_get_channel(wiphy, freq);
    if (!channel)
        return nullptr;
    if (channel->flags & IEEE80211_CHAN_DISABLED)
        return nullptr;
    return channel;
}

bool signal_invalid(wiphy* wiphy, s32 signal)
{
    return wiphy->signal_type == CFG80211_SIGNAL_TYPE_UNSPEC && (signal < 0 || signal > 100);
}

cfg80211_bss* finish_inform(wiphy* wiphy, cfg80211_bss_entry* tmp, gfp_t gfp)
{
    cfg80211_bss_entry* res = cfg80211_bss_update(wiphy_to_dev(wiphy), tmp);
    if (!res)
        return nullptr;
    if (res->pub.capability & WLAN_CAPABILITY_ESS)
        regulatory_hint_found_beacon(wiphy, res->pub.channel, gfp);
    return &res->pub;
}

}  // namespace

extern "C" {

const u8* cfg80211_find_ie(u8 eid, const u8* ies, int len)
{
    while (len > 2 && ies[0] != eid) {
        len -= ies[1] + 2;
        ies += ies[1] + 2;
    }
    if (len < 2)
        return nullptr;
    if (len < 2 + ies[1])
        return nullptr;
    return ies;
}

const u8* cfg80211_find_vendor_ie(unsigned int oui, u8 oui_type, const u8* ies, int len)
{
    const u8* end = ies + len;
    while (ies < end) {
        ies = cfg80211_find_ie(WLAN_EID_VENDOR_SPECIFIC, ies, end - ies);
        if (!ies)
            return nullptr;
        const u8* next = ies + 2 + ies[1];
        if (ies[1] >= 6) {
            unsigned int ie_oui = ies[2] << 16 | ies[3] << 8 | ies[4];
            if (ie_oui == oui && ies[5] == oui_type)
                return ies;
        }
        ies = next;
    }
    return nullptr;
}

const u8* ieee80211_bss_get_ie(cfg80211_bss* bss, u8 ie)
{
    const bss_ie_block* ies = rcu_dereference(bss->ies);
    if (!ies)
        return nullptr;
    return cfg80211_find_ie(ie, ies->data, ies->len);
}

void ___cfg80211_scan_done(cfg80211_registered_device* rdev, bool leak)
{
    scan_request* request = rdev->scan_req;
    if (!request)
        return;
    wireless_dev* wdev = request->wdev;

    // The connection manager hears first.
    if (wdev->netdev)
        cfg80211_sme_scan_done(wdev->netdev);

    if (request->aborted) {
        nl80211_send_scan_aborted(rdev, wdev);
    } else {
        if (request->flags & NL80211_SCAN_FLAG_FLUSH) {
            spin_lock_bh(&rdev->bss_lock);
            __cfg80211_bss_expire(rdev, request->scan_start);
            spin_unlock_bh(&rdev->bss_lock);
        }
        nl80211_send_scan_done(rdev, wdev);
    }

    if (wdev->netdev && !request->aborted) {
        iwreq_data wrqu;
        memset(&wrqu, 0, sizeof(wrqu));
        wireless_send_event(wdev->netdev, SIOCGIWSCAN, &wrqu, nullptr);
    }
    if (wdev->netdev)
        dev_put(wdev->netdev);

    rdev->scan_req = nullptr;
    if (!leak)
        kfree(request);
}

void __cfg80211_scan_done(work_struct* wk)
{
    auto* rdev = container_of(wk, cfg80211_registered_device, scan_done_wk);
    mutex_guard g(&rdev->sched_scan_mtx);
    ___cfg80211_scan_done(rdev, false);
}

void cfg80211_scan_done(scan_request* request, bool aborted)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(request->wiphy);
    WARN_ON(request != rdev->scan_req);
    request->aborted = aborted;
    queue_work(cfg80211_wq, &rdev->scan_done_wk);
}

void __cfg80211_sched_scan_results(work_struct* wk)
{
    auto* rdev = container_of(wk, cfg80211_registered_device, sched_scan_results_wk);
    mutex_guard g(&rdev->sched_scan_mtx);
    sched_scan_request* request = rdev->sched_scan_req;
    if (!request)
        return;
    if (request->flags & NL80211_SCAN_FLAG_FLUSH) {
        spin_lock_bh(&rdev->bss_lock);
        __cfg80211_bss_expire(rdev, request->scan_start);
        spin_unlock_bh(&rdev->bss_lock);
        request->scan_start = jiffies + msecs_to_jiffies(request->interval);
    }
    nl80211_send_sched_scan_results(rdev, request->dev);
}

void cfg80211_sched_scan_results(wiphy* wiphy)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);
    if (rdev->sched_scan_req)
        queue_work(cfg80211_wq, &rdev->sched_scan_results_wk);
}

void cfg80211_sched_scan_stopped(wiphy* wiphy)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);
    mutex_guard g(&rdev->sched_scan_mtx);
    __cfg80211_stop_sched_scan(rdev, true);
}

int __cfg80211_stop_sched_scan(cfg80211_registered_device* rdev, bool driver_initiated)
{
    if (!rdev->sched_scan_req)
        return -ENOENT;
    net_device* dev = rdev->sched_scan_req->dev;
    if (!driver_initiated) {
        int err = rdev->ops->sched_scan_stop(&rdev->wiphy, dev);
        if (err)
            return err;
    }
    nl80211_send_sched_scan(rdev, dev, 78);
    kfree(rdev->sched_scan_req);
    rdev->sched_scan_req = nullptr;
    return 0;
}

void cfg80211_bss_age(cfg80211_registered_device* dev, unsigned long age_secs)
{
    unsigned long age_jiffies = msecs_to_jiffies(age_secs * MSEC_PER_SEC);
    spin_lock_bh(&dev->bss_lock);
    for (cfg80211_bss_entry* bss : list_entries(&dev->bss_list, &cfg80211_bss_entry::list))
        bss->ts -= age_jiffies;
    spin_unlock_bh(&dev->bss_lock);
}

void __cfg80211_bss_expire(cfg80211_registered_device* dev, unsigned long expire_time)
{
    bool expired = false;
    list_head* pos = dev->bss_list.next;
    while (pos != &dev->bss_list) {
        cfg80211_bss_entry* bss = list_entry(pos, cfg80211_bss_entry, list);
        pos = pos->next;
        if (atomic_read(&bss->hold))
            continue;
        if (!time_after(expire_time, bss->ts))
            continue;
        if (__cfg80211_unlink_bss(dev, bss))
            expired = true;
    }
    if (expired)
        dev->bss_generation++;
}

void cfg80211_bss_expire(cfg80211_registered_device* dev)
{
    __cfg80211_bss_expire(dev, jiffies - IEEE80211_SCAN_RESULT_EXPIRE);
}

cfg80211_bss* cfg80211_get_bss(wiphy* wiphy, wiphy_channel* channel, const u8* bssid, const u8* ssid,
                               size_t ssid_len, u16 capa_mask, u16 capa_val)
{
    cfg80211_registered_device* dev = wiphy_to_dev(wiphy);
    cfg80211_bss_entry* res = nullptr;
    unsigned long now = jiffies;

    spin_lock_bh(&dev->bss_lock);
    for (cfg80211_bss_entry* bss : list_entries(&dev->bss_list, &cfg80211_bss_entry::list)) {
        if ((bss->pub.capability & capa_mask) != capa_val)
            continue;
        if (channel && bss->pub.channel != channel)
            continue;
        // Stale entries count only while an interface holds them.
        if (!atomic_read(&bss->hold) && time_after(now, bss->ts + IEEE80211_SCAN_RESULT_EXPIRE))
            continue;
        if (is_bss(&bss->pub, bssid, ssid, ssid_len)) {
            res = bss;
            bss_ref_get(res);
            break;
        }
    }
    spin_unlock_bh(&dev->bss_lock);
    return res ? &res->pub : nullptr;
}

cfg80211_bss* cfg80211_inform_bss(wiphy* wiphy, wiphy_channel* channel, const u8* bssid, u64 tsf,
                                  u16 capability, u16 beacon_interval, const u8* ie, size_t ielen, s32 signal,
                                  gfp_t gfp)
{
    if (WARN_ON(!wiphy))
        return nullptr;
    if (WARN_ON(signal_invalid(wiphy, signal)))
        return nullptr;
    channel = cfg80211_get_bss_channel(wiphy, ie, ielen, channel);
    if (!channel)
        return nullptr;

    cfg80211_bss_entry tmp = {};
    memcpy(tmp.pub.bssid, bssid, ETH_ALEN);
    tmp.pub.channel = channel;
    tmp.pub.signal = signal;
    tmp.pub.beacon_interval = beacon_interval;
    tmp.pub.capability = capability;

    bss_ie_block* ies = (bss_ie_block*)kmalloc(sizeof(bss_ie_block) + ielen, gfp);
    if (!ies)
        return nullptr;
    ies->len = ielen;
    ies->tsf = tsf;
    memcpy(ies->data, ie, ielen);
    // The data may come from either kind of frame; a beacon block never
    // displaces probe-response data.
    rcu_assign_pointer(tmp.pub.beacon_ies, ies);
    rcu_assign_pointer(tmp.pub.ies, ies);
    return finish_inform(wiphy, &tmp, gfp);
}

cfg80211_bss* cfg80211_inform_bss_frame(wiphy* wiphy, wiphy_channel* channel, ieee80211_mgmt* mgmt,
                                        size_t len, s32 signal, gfp_t gfp)
{
    // Beacons and probe responses share one body layout, so the fields are
    // read through the probe-response view whichever kind arrived.
    constexpr size_t ie_offset = offsetof(ieee80211_mgmt, u.probe_resp.variable);
    static_assert(ie_offset == 36 && offsetof(ieee80211_mgmt, u.beacon.variable) == ie_offset);
    static_assert(offsetof(ieee80211_mgmt, u.probe_resp.timestamp) == 24 &&
                  offsetof(ieee80211_mgmt, u.beacon.timestamp) == 24);
    static_assert(offsetof(ieee80211_mgmt, u.probe_resp.beacon_int) == 32 &&
                  offsetof(ieee80211_mgmt, u.beacon.beacon_int) == 32);
    static_assert(offsetof(ieee80211_mgmt, u.probe_resp.capab_info) == 34 &&
                  offsetof(ieee80211_mgmt, u.beacon.capab_info) == 34);
    if (WARN_ON(!mgmt))
        return nullptr;
    if (WARN_ON(!wiphy))
        return nullptr;
    if (WARN_ON(signal_invalid(wiphy, signal)))
        return nullptr;
    if (WARN_ON(len < ie_offset))
        return nullptr;

    const u8* ie = mgmt->u.probe_resp.variable;
    size_t ielen = len - ie_offset;
    channel = cfg80211_get_bss_channel(wiphy, ie, ielen, channel);
    if (!channel)
        return nullptr;

    bss_ie_block* ies = (bss_ie_block*)kmalloc(sizeof(bss_ie_block) + ielen, gfp);
    if (!ies)
        return nullptr;
    ies->len = ielen;
    ies->tsf = le64_to_cpu(mgmt->u.probe_resp.timestamp);
    memcpy(ies->data, ie, ielen);

    cfg80211_bss_entry tmp = {};
    if (ieee80211_is_probe_resp(le16_to_cpu(mgmt->frame_control)))
        rcu_assign_pointer(tmp.pub.proberesp_ies, ies);
    else
        rcu_assign_pointer(tmp.pub.beacon_ies, ies);
    rcu_assign_pointer(tmp.pub.ies, ies);
    memcpy(tmp.pub.bssid, mgmt->bssid, ETH_ALEN);
    tmp.pub.channel = channel;
    tmp.pub.signal = signal;
    tmp.pub.beacon_interval = le16_to_cpu(mgmt->u.probe_resp.beacon_int);
    tmp.pub.capability = le16_to_cpu(mgmt->u.probe_resp.capab_info);
    return finish_inform(wiphy, &tmp, gfp);
}

void cfg80211_ref_bss(wiphy* wiphy, cfg80211_bss* pub)
{
    if (!pub)
        return;
    cfg80211_registered_device* dev = wiphy_to_dev(wiphy);
    spin_lock_bh(&dev->bss_lock);
    bss_ref_get(bss_from_pub(pub));
    spin_unlock_bh(&dev->bss_lock);
}

void cfg80211_put_bss(wiphy* wiphy, cfg80211_bss* pub)
{
    if (!pub)
        return;
    cfg80211_registered_device* dev = wiphy_to_dev(wiphy);
    spin_lock_bh(&dev->bss_lock);
    bss_ref_put(bss_from_pub(pub));
    spin_unlock_bh(&dev->bss_lock);
}

void cfg80211_unlink_bss(wiphy* wiphy, cfg80211_bss* pub)
{
    if (WARN_ON(!pub))
        return;
    cfg80211_registered_device* dev = wiphy_to_dev(wiphy);
    cfg80211_bss_entry* bss = bss_from_pub(pub);
    spin_lock_bh(&dev->bss_lock);
    if (!list_empty(&bss->list) && __cfg80211_unlink_bss(dev, bss))
        dev->bss_generation++;
    spin_unlock_bh(&dev->bss_lock);
}

}  // extern "C"
