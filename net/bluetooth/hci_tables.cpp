// What a controller remembers: the inquiry cache and its name-resolution
// order, the discovery state, link keys with their persistence rule, LE
// long-term keys, remote out-of-band data, blocked devices and service
// UUIDs; the inquiry request, the LE advertising data and the LE scan.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include "hci_internal.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/uaccess.h>

namespace {

constexpr unsigned long INQUIRY_CACHE_AGE_MAX = 30 * HZ;

template <typename T>
void free_all(list_head* head, list_head T::*member)
{
    for (T* e : list_entries(head, member)) {
        list_del(&(e->*member));
        kfree(e);
    }
}

void hci_inq_req(hci_dev* hdev, unsigned long opt)
{
    auto* ir = reinterpret_cast<hci_inquiry_req*>(opt);
    if (test_bit(HCI_INQUIRY, &hdev->flags))
        return;
    hci_cp_inquiry cp;
    memcpy(&cp.lap, &ir->lap, 3);
    cp.length = ir->length;
    cp.num_rsp = ir->num_rsp;
    hci_send_cmd(hdev, HCI_OP_INQUIRY, sizeof(cp), &cp);
}

int inquiry_cache_dump(hci_dev* hdev, int num, u8* buf)
{
    auto* info = reinterpret_cast<inquiry_info*>(buf);
    int copied = 0;
    for (inquiry_entry* e : list_entries(&hdev->discovery.all, &inquiry_entry::all)) {
        if (copied >= num)
            break;
        inquiry_data* data = &e->data;
        bacpy(&info->bdaddr, &data->bdaddr);
        info->pscan_rep_mode = data->pscan_rep_mode;
        info->pscan_period_mode = data->pscan_period_mode;
        info->pscan_mode = data->pscan_mode;
        memcpy(info->dev_class, data->dev_class, 3);
        info->clock_offset = data->clock_offset;
        info++;
        copied++;
    }
    return copied;
}

bool hci_persistent_key(hci_dev*, hci_conn* conn, u8 key_type, u8 old_key_type)
{
    if (key_type < 0x03)
        return true;
    if (key_type == HCI_LK_DEBUG_COMBINATION)
        return false;
    if (key_type == HCI_LK_CHANGED_COMBINATION && old_key_type == 0xff)
        return false;
    if (!conn)
        return true;
    if (conn->auth_type > 0x01 && conn->remote_auth > 0x01)
        return true;
    if (conn->auth_type == 0x02 || conn->auth_type == 0x03)
        return true;
    if (conn->remote_auth == 0x02 || conn->remote_auth == 0x03)
        return true;
    return false;
}

void le_scan_param_req(hci_dev* hdev, unsigned long)
{
    hci_cp_le_set_scan_param cp = {};
    cp.type = hdev->le_scan_params.type;
    cp.interval = cpu_to_le16(hdev->le_scan_params.interval);
    cp.window = cpu_to_le16(hdev->le_scan_params.window);
    hci_send_cmd(hdev, HCI_OP_LE_SET_SCAN_PARAM, sizeof(cp), &cp);
}

void le_scan_enable_req(hci_dev* hdev, unsigned long)
{
    hci_cp_le_set_scan_enable cp = {1, 1};
    hci_send_cmd(hdev, HCI_OP_LE_SET_SCAN_ENABLE, sizeof(cp), &cp);
}

u8 create_ad(hci_dev* hdev, u8* ptr)
{
    u8 ad_len = 0, flags = 0;
    if (test_bit(HCI_LE_PERIPHERAL, &hdev->dev_flags))
        flags |= 0x02;
    if (!lmp_bredr_capable(hdev))
        flags |= 0x04;
    if (lmp_le_br_capable(hdev))
        flags |= 0x08;
    if (lmp_host_le_br_capable(hdev))
        flags |= 0x10;
    if (flags) {
        ptr[0] = 2;
        ptr[1] = 0x01;
        ptr[2] = flags;
        ad_len += 3;
        ptr += 3;
    }
    if (hdev->adv_tx_power != HCI_TX_POWER_INVALID) {
        ptr[0] = 2;
        ptr[1] = 0x0a;
        ptr[2] = (u8)hdev->adv_tx_power;
        ad_len += 3;
        ptr += 3;
    }
    size_t name_len = strnlen((const char*)hdev->dev_name, HCI_MAX_NAME_LENGTH);
    if (name_len > 0) {
        size_t max_len = HCI_MAX_AD_LENGTH - ad_len - 2;
        if (name_len > max_len) {
            name_len = max_len;
            ptr[1] = 0x08;
        } else {
            ptr[1] = 0x09;
        }
        ptr[0] = name_len + 1;
        memcpy(ptr + 2, hdev->dev_name, name_len);
        ad_len += name_len + 2;
    }
    return ad_len;
}

} // namespace

void le_scan_disable_work(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, le_scan_disable.work);
    hci_cp_le_set_scan_enable cp = {0, 0};
    hci_send_cmd(hdev, HCI_OP_LE_SET_SCAN_ENABLE, sizeof(cp), &cp);
}

void le_scan_work(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, le_scan);
    if (test_bit(HCI_LE_SCAN, &hdev->dev_flags))
        return;
    mutex_lock(&hdev->req_lock);
    int err = __hci_request(hdev, le_scan_param_req, 0, 3000);
    if (!err)
        err = __hci_request(hdev, le_scan_enable_req, 0, 3000);
    mutex_unlock(&hdev->req_lock);
    if (err)
        return;
    queue_delayed_work(hdev->workqueue, &hdev->le_scan_disable, msecs_to_jiffies(hdev->le_scan_params.timeout));
}

extern "C" {

bool hci_discovery_active(hci_dev* hdev)
{
    switch (hdev->discovery.state) {
    case DISCOVERY_FINDING:
    case DISCOVERY_RESOLVING:
        return true;
    default:
        return false;
    }
}

void hci_discovery_set_state(hci_dev* hdev, int state)
{
    if (hdev->discovery.state == state)
        return;
    switch (state) {
    case DISCOVERY_STOPPED:
        if (hdev->discovery.state != DISCOVERY_STARTING)
            mgmt_discovering(hdev, 0);
        break;
    case DISCOVERY_FINDING:
        mgmt_discovering(hdev, 1);
        break;
    default:
        break;
    }
    hdev->discovery.state = state;
}

void hci_inquiry_cache_flush(hci_dev* hdev)
{
    discovery_state* cache = &hdev->discovery;
    list_head *p, *n;
    list_for_each_safe(p, n, &cache->all) {
        list_del(p);
        kfree(list_entry(p, inquiry_entry, all));
    }
    INIT_LIST_HEAD(&cache->unknown);
    INIT_LIST_HEAD(&cache->resolve);
}

inquiry_entry* hci_inquiry_cache_lookup(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    for (inquiry_entry* e : list_entries(&hdev->discovery.all, &inquiry_entry::all))
        if (!bacmp(&e->data.bdaddr, bdaddr))
            return e;
    return nullptr;
}

inquiry_entry* hci_inquiry_cache_lookup_unknown(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    for (inquiry_entry* e : list_entries(&hdev->discovery.unknown, &inquiry_entry::list))
        if (!bacmp(&e->data.bdaddr, bdaddr))
            return e;
    return nullptr;
}

inquiry_entry* hci_inquiry_cache_lookup_resolve(hci_dev* hdev, const bdaddr_t* bdaddr, int state)
{
    for (inquiry_entry* e : list_entries(&hdev->discovery.resolve, &inquiry_entry::list)) {
        if (!bacmp(bdaddr, BDADDR_ANY) && e->name_state == state)
            return e;
        if (!bacmp(&e->data.bdaddr, bdaddr))
            return e;
    }
    return nullptr;
}

void hci_inquiry_cache_update_resolve(hci_dev* hdev, inquiry_entry* ie)
{
    list_head* pos = &hdev->discovery.resolve;
    list_del(&ie->list);
    for (inquiry_entry* p : list_entries(&hdev->discovery.resolve, &inquiry_entry::list)) {
        if (p->name_state != NAME_PENDING && abs(p->data.rssi) >= abs(ie->data.rssi))
            break;
        pos = &p->list;
    }
    list_add(&ie->list, pos);
}

bool hci_inquiry_cache_update(hci_dev* hdev, inquiry_data* data, bool name_known, bool* ssp)
{
    discovery_state* cache = &hdev->discovery;
    hci_remove_remote_oob_data(hdev, &data->bdaddr);
    if (ssp)
        *ssp = data->ssp_mode;

    inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &data->bdaddr);
    if (ie) {
        if (ie->data.ssp_mode && ssp)
            *ssp = true;
        if (ie->name_state == NAME_NEEDED && data->rssi != ie->data.rssi) {
            ie->data.rssi = data->rssi;
            hci_inquiry_cache_update_resolve(hdev, ie);
        }
    } else {
        ie = static_cast<inquiry_entry*>(kzalloc(sizeof(*ie), GFP_ATOMIC));
        if (!ie)
            return false;
        list_add(&ie->all, &cache->all);
        if (name_known) {
            ie->name_state = NAME_KNOWN;
            INIT_LIST_HEAD(&ie->list);
        } else {
            ie->name_state = NAME_NOT_KNOWN;
            list_add(&ie->list, &cache->unknown);
        }
    }

    if (name_known && ie->name_state != NAME_KNOWN && ie->name_state != NAME_PENDING) {
        ie->name_state = NAME_KNOWN;
        list_del_init(&ie->list);
    }
    memcpy(&ie->data, data, sizeof(*data));
    ie->timestamp = jiffies;
    cache->timestamp = jiffies;
    return ie->name_state != NAME_NOT_KNOWN;
}

int hci_inquiry(void* arg)
{
    hci_inquiry_req ir;
    if (copy_from_user(&ir, arg, sizeof(ir)))
        return -EFAULT;
    hci_dev* hdev = hci_dev_get(ir.dev_id);
    if (!hdev)
        return -ENODEV;
    int err = 0;
    bool do_inquiry = false;
    hci_dev_lock(hdev);
    if (time_after(jiffies, (unsigned long)hdev->discovery.timestamp + INQUIRY_CACHE_AGE_MAX) ||
        list_empty(&hdev->discovery.all) || (ir.flags & IREQ_CACHE_FLUSH)) {
        hci_inquiry_cache_flush(hdev);
        do_inquiry = true;
    }
    hci_dev_unlock(hdev);

    u32 timeo = ir.length * 2000;
    if (do_inquiry) {
        err = hci_request(hdev, hci_inq_req, (unsigned long)&ir, timeo);
        if (err < 0) {
            hci_dev_put(hdev);
            return err;
        }
    }

    int max_rsp = ir.num_rsp == 0 ? 255 : ir.num_rsp;
    u8* buf = static_cast<u8*>(kmalloc(sizeof(inquiry_info) * max_rsp, GFP_KERNEL));
    if (!buf) {
        hci_dev_put(hdev);
        return -ENOMEM;
    }
    hci_dev_lock(hdev);
    ir.num_rsp = inquiry_cache_dump(hdev, max_rsp, buf);
    hci_dev_unlock(hdev);

    u8* ptr = static_cast<u8*>(arg);
    if (copy_to_user(ptr, &ir, sizeof(ir)) ||
        copy_to_user(ptr + sizeof(ir), buf, sizeof(inquiry_info) * ir.num_rsp))
        err = -EFAULT;
    kfree(buf);
    hci_dev_put(hdev);
    return err;
}

int hci_do_inquiry(hci_dev* hdev, u8 length)
{
    if (test_bit(HCI_INQUIRY, &hdev->flags))
        return -EINPROGRESS;
    hci_inquiry_cache_flush(hdev);
    hci_cp_inquiry cp = {};
    cp.lap[0] = 0x33;
    cp.lap[1] = 0x8b;
    cp.lap[2] = 0x9e;
    cp.length = length;
    return hci_send_cmd(hdev, HCI_OP_INQUIRY, sizeof(cp), &cp);
}

int hci_cancel_inquiry(hci_dev* hdev)
{
    if (!test_bit(HCI_INQUIRY, &hdev->flags))
        return -EALREADY;
    return hci_send_cmd(hdev, HCI_OP_INQUIRY_CANCEL, 0, nullptr);
}

bdaddr_list* hci_blacklist_lookup(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    for (bdaddr_list* b : list_entries(&hdev->blacklist, &bdaddr_list::list))
        if (!bacmp(bdaddr, &b->bdaddr))
            return b;
    return nullptr;
}

int hci_blacklist_clear(hci_dev* hdev)
{
    free_all(&hdev->blacklist, &bdaddr_list::list);
    return 0;
}

int hci_blacklist_add(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type)
{
    if (!bacmp(bdaddr, BDADDR_ANY))
        return -EBADF;
    if (hci_blacklist_lookup(hdev, bdaddr))
        return -EEXIST;
    auto* entry = static_cast<bdaddr_list*>(kzalloc(sizeof(bdaddr_list), GFP_KERNEL));
    if (!entry)
        return -ENOMEM;
    bacpy(&entry->bdaddr, bdaddr);
    list_add(&entry->list, &hdev->blacklist);
    return mgmt_device_blocked(hdev, bdaddr, type);
}

int hci_blacklist_del(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type)
{
    if (!bacmp(bdaddr, BDADDR_ANY))
        return hci_blacklist_clear(hdev);
    bdaddr_list* entry = hci_blacklist_lookup(hdev, bdaddr);
    if (!entry)
        return -ENOENT;
    list_del(&entry->list);
    kfree(entry);
    return mgmt_device_unblocked(hdev, bdaddr, type);
}

int hci_uuids_clear(hci_dev* hdev)
{
    free_all(&hdev->uuids, &bt_uuid::list);
    return 0;
}

int hci_link_keys_clear(hci_dev* hdev)
{
    free_all(&hdev->link_keys, &link_key::list);
    return 0;
}

int hci_smp_ltks_clear(hci_dev* hdev)
{
    free_all(&hdev->long_term_keys, &smp_ltk::list);
    return 0;
}

int hci_remote_oob_data_clear(hci_dev* hdev)
{
    free_all(&hdev->remote_oob_data, &oob_data::list);
    return 0;
}

link_key* hci_find_link_key(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    for (link_key* k : list_entries(&hdev->link_keys, &link_key::list))
        if (!bacmp(bdaddr, &k->bdaddr))
            return k;
    return nullptr;
}

int hci_add_link_key(hci_dev* hdev, hci_conn* conn, int new_key, const bdaddr_t* bdaddr, const u8* val, u8 type,
                     u8 pin_len)
{
    u8 old_key_type;
    link_key* key = hci_find_link_key(hdev, bdaddr);
    if (key) {
        old_key_type = key->type;
    } else {
        old_key_type = conn ? conn->key_type : 0xff;
        key = static_cast<link_key*>(kzalloc(sizeof(*key), GFP_ATOMIC));
        if (!key)
            return -ENOMEM;
        list_add(&key->list, &hdev->link_keys);
    }

    // Some controllers report a changed combination key for the first
    // pairing of a legacy device; it is a combination key.
    if (type == HCI_LK_CHANGED_COMBINATION && (!conn || conn->remote_auth == 0xff) && old_key_type == 0xff) {
        type = HCI_LK_COMBINATION;
        if (conn)
            conn->key_type = type;
    }

    bacpy(&key->bdaddr, bdaddr);
    memcpy(key->val, val, 16);
    key->pin_len = pin_len;
    key->type = type == HCI_LK_CHANGED_COMBINATION ? old_key_type : type;

    if (!new_key)
        return 0;
    bool persistent = hci_persistent_key(hdev, conn, type, old_key_type);
    mgmt_new_link_key(hdev, key, persistent);
    if (conn)
        conn->flush_key = !persistent;
    return 0;
}

int hci_remove_link_key(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    link_key* key = hci_find_link_key(hdev, bdaddr);
    if (!key)
        return -ENOENT;
    list_del(&key->list);
    kfree(key);
    return 0;
}

smp_ltk* hci_find_ltk(hci_dev* hdev, __le16 ediv, const u8 rand[8])
{
    for (smp_ltk* k : list_entries(&hdev->long_term_keys, &smp_ltk::list)) {
        if (k->ediv != ediv || memcmp(rand, k->rand, sizeof(k->rand)))
            continue;
        return k;
    }
    return nullptr;
}

smp_ltk* hci_find_ltk_by_addr(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type)
{
    for (smp_ltk* k : list_entries(&hdev->long_term_keys, &smp_ltk::list))
        if (addr_type == k->bdaddr_type && bacmp(bdaddr, &k->bdaddr) == 0)
            return k;
    return nullptr;
}

int hci_add_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 type, int new_key, u8 authenticated,
                const u8 tk[16], u8 enc_size, __le16 ediv, const u8 rand[8])
{
    if (!(type & HCI_SMP_STK) && !(type & HCI_SMP_LTK))
        return 0;
    smp_ltk* key = hci_find_ltk_by_addr(hdev, bdaddr, addr_type);
    if (!key) {
        key = static_cast<smp_ltk*>(kzalloc(sizeof(*key), GFP_ATOMIC));
        if (!key)
            return -ENOMEM;
        list_add(&key->list, &hdev->long_term_keys);
    }
    bacpy(&key->bdaddr, bdaddr);
    key->bdaddr_type = addr_type;
    memcpy(key->val, tk, sizeof(key->val));
    key->authenticated = authenticated;
    key->ediv = ediv;
    key->enc_size = enc_size;
    key->type = type;
    memcpy(key->rand, rand, sizeof(key->rand));
    if (new_key)
        mgmt_new_ltk(hdev, key, 1);
    return 0;
}

int hci_remove_ltk(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    list_head *p, *n;
    list_for_each_safe(p, n, &hdev->long_term_keys) {
        smp_ltk* k = list_entry(p, smp_ltk, list);
        if (bacmp(bdaddr, &k->bdaddr))
            continue;
        list_del(p);
        kfree(k);
    }
    return 0;
}

oob_data* hci_find_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    for (oob_data* d : list_entries(&hdev->remote_oob_data, &oob_data::list))
        if (bacmp(bdaddr, &d->bdaddr) == 0)
            return d;
    return nullptr;
}

int hci_remove_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr)
{
    oob_data* data = hci_find_remote_oob_data(hdev, bdaddr);
    if (!data)
        return -ENOENT;
    list_del(&data->list);
    kfree(data);
    return 0;
}

int hci_add_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, const u8* hash, const u8* randomizer)
{
    oob_data* data = hci_find_remote_oob_data(hdev, bdaddr);
    if (!data) {
        data = static_cast<oob_data*>(kmalloc(sizeof(*data), GFP_ATOMIC));
        if (!data)
            return -ENOMEM;
        bacpy(&data->bdaddr, bdaddr);
        list_add(&data->list, &hdev->remote_oob_data);
    }
    memcpy(data->hash, hash, sizeof(data->hash));
    memcpy(data->randomizer, randomizer, sizeof(data->randomizer));
    return 0;
}

int hci_update_ad(hci_dev* hdev)
{
    hci_dev_lock(hdev);
    int err = 0;
    if (lmp_le_capable(hdev)) {
        hci_cp_le_set_adv_data cp = {};
        u8 len = create_ad(hdev, cp.data);
        if (hdev->adv_data_len != len || memcmp(cp.data, hdev->adv_data, len)) {
            memcpy(hdev->adv_data, cp.data, sizeof(cp.data));
            hdev->adv_data_len = len;
            cp.length = len;
            err = hci_send_cmd(hdev, HCI_OP_LE_SET_ADV_DATA, sizeof(cp), &cp);
        }
    }
    hci_dev_unlock(hdev);
    return err;
}

int hci_le_scan(hci_dev* hdev, u8 type, u16 interval, u16 window, int timeout)
{
    if (test_bit(HCI_LE_PERIPHERAL, &hdev->dev_flags))
        return -ENOTSUPP;
    if (work_busy(&hdev->le_scan))
        return -EINPROGRESS;
    hdev->le_scan_params.type = type;
    hdev->le_scan_params.interval = interval;
    hdev->le_scan_params.window = window;
    hdev->le_scan_params.timeout = timeout;
    queue_work(system_long_wq, &hdev->le_scan);
    return 0;
}

int hci_cancel_le_scan(hci_dev* hdev)
{
    if (!test_bit(HCI_LE_SCAN, &hdev->dev_flags))
        return -EALREADY;
    if (cancel_delayed_work(&hdev->le_scan_disable)) {
        hci_cp_le_set_scan_enable cp = {0, 0};
        hci_send_cmd(hdev, HCI_OP_LE_SET_SCAN_ENABLE, sizeof(cp), &cp);
    }
    return 0;
}

} // extern "C"
