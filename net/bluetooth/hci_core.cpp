// Controllers: allocation, registration and the list of them, bringing a
// controller up through its initialisation request and down again, the
// automatic power-on with its 2-second auto-off, the radio kill switch and
// the controller requests that HCI sockets pass on.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>
#include "hci_internal.h"

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/idr.h>
#include <drelm/rfkill.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/uaccess.h>

extern "C" {
// Holds the registered controllers. hci_dev_list_lock guards it: hci_dev_get walks it for reading,
// while registration and unregistration change it as writers.
LIST_HEAD(hci_dev_list);
constinit rwlock_t hci_dev_list_lock = __RW_LOCK_UNLOCKED(hci_dev_list_lock);
}

namespace {

LIST_HEAD(hci_cb_list);
constinit rwlock_t hci_cb_list_lock = __RW_LOCK_UNLOCKED(hci_cb_list_lock);
// Hands out the controller numbers. A number stays taken from hci_register_dev until the end of
// hci_unregister_dev, then may be given to a new controller.
constinit DEFINE_IDA(hci_index_ida);

void hci_reset_req(hci_dev* hdev, unsigned long)
{
    set_bit(HCI_RESET, &hdev->flags);
    hci_send_cmd(hdev, HCI_OP_RESET, 0, nullptr);
}

void bredr_init(hci_dev* hdev)
{
    hdev->flow_ctl_mode = HCI_FLOW_CTL_MODE_PACKET_BASED;
    hci_send_cmd(hdev, HCI_OP_READ_LOCAL_FEATURES, 0, nullptr);
    hci_send_cmd(hdev, HCI_OP_READ_LOCAL_VERSION, 0, nullptr);
}

// Block-based flow control counts data blocks instead of packets, which is why this path also asks
// the controller for its data block size.
void amp_init(hci_dev* hdev)
{
    hdev->flow_ctl_mode = HCI_FLOW_CTL_MODE_BLOCK_BASED;
    hci_send_cmd(hdev, HCI_OP_READ_LOCAL_VERSION, 0, nullptr);
    hci_send_cmd(hdev, HCI_OP_READ_LOCAL_AMP_INFO, 0, nullptr);
    hci_send_cmd(hdev, HCI_OP_READ_DATA_BLOCK_SIZE, 0, nullptr);
}

// Runs as the request that hci_dev_open passes to __hci_request. It only queues commands; the
// waiting for their outcome is done by __hci_request, under req_lock.
void hci_init_req(hci_dev* hdev, unsigned long)
{
    // Vendor commands the transport wants out first.
    while (sk_buff* skb = skb_dequeue(&hdev->driver_init)) {
        bt_cb(skb)->pkt_type = HCI_COMMAND_PKT;
        skb_set_hci_dev(skb, hdev);
        skb_queue_tail(&hdev->cmd_q, skb);
        // Queuing for each command does no harm, as queue_work does nothing while the work is
        // still pending.
        queue_work(hdev->workqueue, &hdev->cmd_work);
    }
    skb_queue_purge(&hdev->driver_init);

    // A controller with this quirk is reset by hci_dev_do_close instead, so each controller gets
    // its reset at one end of the up period or the other.
    if (!test_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks))
        hci_reset_req(hdev, 0);

    switch (hdev->dev_type) {
    case HCI_BREDR:
        bredr_init(hdev);
        break;
    case HCI_AMP:
        amp_init(hdev);
        break;
    default:
        BT_ERR("Unknown device type %d\n", hdev->dev_type);
        break;
    }
}

void inquiry_cache_flush(hci_dev* hdev) { hci_inquiry_cache_flush(hdev); }

// A set powered waits for the power work it queued. The open and the close
// answer it when they change the controller's state; when they do not (the
// power-on failed or found the controller up, the close found it down) the
// work answers it here, so that it never waits for ever and a later one is
// not refused as busy. Unregistration answers every waiting command itself.
void hci_power_on(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, power_on);
    int err = hci_dev_open(hdev->id);
    // Already up counts as success here: if a user opened the controller before this work ran, the
    // set-up must still be finished and announced below.
    if (err < 0 && err != -EALREADY) {
        if (!test_bit(HCI_UNREGISTER, &hdev->dev_flags)) {
            hci_dev_lock(hdev);
            mgmt_power_on_failed(hdev);
            hci_dev_unlock(hdev);
        }
        // HCI_SETUP stays set after a failed open, so a later run of this work that succeeds still
        // announces the controller.
        return;
    }
    if (test_bit(HCI_AUTO_OFF, &hdev->dev_flags))
        queue_delayed_work(hdev->req_workqueue, &hdev->power_off, msecs_to_jiffies(HCI_AUTO_OFF_TIMEOUT));
    // Clearing the bit in the same step as testing it makes the announcement happen once; later
    // power-ons find it clear and skip it.
    if (test_and_clear_bit(HCI_SETUP, &hdev->dev_flags))
        mgmt_index_added(hdev);
    hci_dev_lock(hdev);
    mgmt_power_settled(hdev);
    hci_dev_unlock(hdev);
}

void hci_power_off(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, power_off.work);
    hci_dev_do_close(hdev);
    if (!test_bit(HCI_UNREGISTER, &hdev->dev_flags)) {
        hci_dev_lock(hdev);
        mgmt_power_settled(hdev);
        hci_dev_unlock(hdev);
    }
}

void hci_discov_off(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, discov_off.work);
    // Page scan without inquiry scan: the controller still accepts connections but no longer
    // answers devices that search for it.
    u8 scan = SCAN_PAGE;
    hci_dev_lock(hdev);
    hci_send_cmd(hdev, HCI_OP_WRITE_SCAN_ENABLE, sizeof(scan), &scan);
    hdev->discov_timeout = 0;
    hci_dev_unlock(hdev);
}

// Blocking closes the controller at once. Unblocking does not bring it up again; it only lets a
// later hci_dev_open get past its rfkill check.
int hci_rfkill_set_block(void* data, bool blocked)
{
    auto* hdev = static_cast<hci_dev*>(data);
    if (blocked)
        hci_dev_do_close(hdev);
    return 0;
}

const rfkill_ops hci_rfkill_ops = {
    .set_block = hci_rfkill_set_block,
};

} // namespace


extern "C" {

// Looks a controller up by number and returns it with a reference held, which the caller must drop
// with hci_dev_put. Returns null for a negative or unknown number.
hci_dev* hci_dev_get(int index)
{
    if (index < 0)
        return nullptr;
    hci_dev* found = nullptr;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* d : list_entries(&hci_dev_list, &hci_dev::list)) {
        if (d->id == index) {
            // The reference is taken under the list lock, because unregistration could otherwise
            // unlink the controller and drop its reference between the match and the hold.
            found = hci_dev_hold(d);
            break;
        }
    }
    read_unlock(&hci_dev_list_lock);
    return found;
}

// The record starts zeroed, so only fields whose initial value is not zero, and the locks, lists,
// queues, works and timer, need setting here. Registration is a separate step; until then
// hci_dev_get cannot find the controller.
hci_dev* hci_alloc_dev(void)
{
    auto* hdev = static_cast<hci_dev*>(kzalloc(sizeof(hci_dev), GFP_KERNEL));
    if (!hdev)
        return nullptr;
    hdev->pkt_type = (HCI_DM1 | HCI_DH1 | HCI_HV1);
    hdev->esco_type = (ESCO_HV1);
    hdev->link_mode = (HCI_LM_ACCEPT);
    hdev->io_capability = 0x03;
    hdev->inq_tx_power = HCI_TX_POWER_INVALID;
    hdev->adv_tx_power = HCI_TX_POWER_INVALID;
    hdev->sniff_max_interval = 800;
    hdev->sniff_min_interval = 80;

    mutex_init(&hdev->lock);
    mutex_init(&hdev->req_lock);

    INIT_LIST_HEAD(&hdev->mgmt_pending);
    INIT_LIST_HEAD(&hdev->blacklist);
    INIT_LIST_HEAD(&hdev->uuids);
    INIT_LIST_HEAD(&hdev->link_keys);
    INIT_LIST_HEAD(&hdev->long_term_keys);
    INIT_LIST_HEAD(&hdev->remote_oob_data);

    INIT_WORK(&hdev->rx_work, hci_rx_work);
    INIT_WORK(&hdev->cmd_work, hci_cmd_work);
    INIT_WORK(&hdev->tx_work, hci_tx_work);
    INIT_WORK(&hdev->power_on, hci_power_on);
    INIT_WORK(&hdev->le_scan, le_scan_work);

    INIT_DELAYED_WORK(&hdev->power_off, hci_power_off);
    INIT_DELAYED_WORK(&hdev->discov_off, hci_discov_off);
    INIT_DELAYED_WORK(&hdev->le_scan_disable, le_scan_disable_work);
    INIT_DELAYED_WORK(&hdev->service_cache, service_cache_off);

    skb_queue_head_init(&hdev->driver_init);
    skb_queue_head_init(&hdev->rx_q);
    skb_queue_head_init(&hdev->cmd_q);
    skb_queue_head_init(&hdev->raw_q);

    init_waitqueue_head(&hdev->req_wait_q);
    setup_timer(&hdev->cmd_timer, hci_cmd_timeout, (unsigned long)hdev);

    hci_init_sysfs(hdev);
    INIT_LIST_HEAD(&hdev->discovery.all);
    INIT_LIST_HEAD(&hdev->discovery.unknown);
    INIT_LIST_HEAD(&hdev->discovery.resolve);
    hdev->discovery.state = DISCOVERY_STOPPED;
    hci_conn_hash_init(hdev);
    return hdev;
}

void hci_free_dev(hci_dev* hdev)
{
    // Only hci_init_req takes commands off this queue, so a controller that never ran its
    // initialisation, a raw one for instance, still has them here.
    skb_queue_purge(&hdev->driver_init);
    // The record goes with the last reference of its device.
    put_device(&hdev->dev);
}

// Returns the controller's number, zero or more, or a negative error. The driver must have set
// open, close and dev_type beforehand. The first power-on is only queued, so the controller is
// usually not yet up on return.
int hci_register_dev(hci_dev* hdev)
{
    if (!hdev->open || !hdev->close)
        return -EINVAL;
    int id;
    switch (hdev->dev_type) {
    case HCI_BREDR:
        id = ida_simple_get(&hci_index_ida, 0, 0, GFP_KERNEL);
        break;
    case HCI_AMP:
        // AMP numbers start at 1, which keeps 0 for a BR/EDR controller. With no controllers
        // present, an AMP registered first becomes hci1 and a BR/EDR one registered next gets the
        // lowest free number, hci0.
        id = ida_simple_get(&hci_index_ida, 1, 0, GFP_KERNEL);
        break;
    default:
        return -EINVAL;
    }
    if (id < 0)
        return id;

    snprintf(hdev->name, sizeof(hdev->name), "hci%d", id);
    hdev->id = id;

    write_lock(&hci_dev_list_lock);
    list_add(&hdev->list, &hci_dev_list);
    write_unlock(&hci_dev_list_lock);

    int error = -ENOMEM;
    hdev->workqueue = alloc_workqueue("%s", WQ_HIGHPRI | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, hdev->name);
    if (!hdev->workqueue)
        goto err;
    // A second queue is needed because each runs one work at a time: power_on sits in
    // __hci_request on this one while cmd_work must run on the other to send the commands it waits
    // for.
    hdev->req_workqueue = alloc_workqueue("%s", WQ_HIGHPRI | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, hdev->name);
    if (!hdev->req_workqueue) {
        destroy_workqueue(hdev->workqueue);
        goto err;
    }

    error = hci_add_sysfs(hdev);
    if (error < 0)
        goto err_wqueue;

    hdev->rfkill = rfkill_alloc(hdev->name, &hdev->dev, RFKILL_TYPE_BLUETOOTH, &hci_rfkill_ops, hdev);
    // The kill switch is optional. If it cannot be allocated or registered, the pointer stays
    // null, registration goes on, and the open and unregistration skip their rfkill steps.
    if (hdev->rfkill) {
        if (rfkill_register(hdev->rfkill) < 0) {
            rfkill_destroy(hdev->rfkill);
            hdev->rfkill = nullptr;
        }
    }

    // Both bits must be set before power_on is queued, as hci_power_on tests them to decide
    // whether to arm the auto-off and announce the controller.
    set_bit(HCI_SETUP, &hdev->dev_flags);
    if (hdev->dev_type != HCI_AMP)
        set_bit(HCI_AUTO_OFF, &hdev->dev_flags);

    hci_sock_dev_event(hdev, HCI_DEV_REG);
    // This reference belongs to the registration and is dropped near the end of
    // hci_unregister_dev.
    hci_dev_hold(hdev);
    queue_work(hdev->req_workqueue, &hdev->power_on);
    return id;

err_wqueue:
    destroy_workqueue(hdev->workqueue);
    destroy_workqueue(hdev->req_workqueue);
err:
    ida_simple_remove(&hci_index_ida, hdev->id);
    write_lock(&hci_dev_list_lock);
    list_del(&hdev->list);
    write_unlock(&hci_dev_list_lock);
    return error;
}

void hci_unregister_dev(hci_dev* hdev)
{
    // From here on hci_dev_open refuses with -ENODEV once it has req_lock, and the power works
    // leave the management replies to this function.
    set_bit(HCI_UNREGISTER, &hdev->dev_flags);
    // Ordered before the close's cancel looks for a pending request.
    smp_mb();
    // Saved now because the hci_dev_put below may free the record, while the number is released
    // only after it. Releasing it last keeps a new controller from taking the same name while this
    // one's sysfs entry still exists.
    int id = hdev->id;

    write_lock(&hci_dev_list_lock);
    list_del(&hdev->list);
    write_unlock(&hci_dev_list_lock);

    hci_dev_do_close(hdev);

    for (int i = 0; i < NUM_REASSEMBLY; i++)
        kfree_skb(hdev->reassembly[i]);

    // Waits for a power-on that is still running, so it can no longer touch the controller or its
    // queues when they are torn down below.
    cancel_work_sync(&hdev->power_on);

    hci_dev_lock(hdev);
    // A client may name a controller before its set-up is over, whether or
    // not it ever ends, and one of any type: whatever it still waits for is
    // answered. Only an announced controller is announced gone.
    mgmt_cancel_pending(hdev);
    if (!test_bit(HCI_INIT, &hdev->flags) && !test_bit(HCI_SETUP, &hdev->dev_flags))
        mgmt_index_removed(hdev);
    hci_dev_unlock(hdev);

    // The pending management commands were all answered above.
    BUG_ON(!list_empty(&hdev->mgmt_pending));

    hci_sock_dev_event(hdev, HCI_DEV_UNREG);

    if (hdev->rfkill) {
        rfkill_unregister(hdev->rfkill);
        rfkill_destroy(hdev->rfkill);
    }

    hci_del_sysfs(hdev);

    destroy_workqueue(hdev->workqueue);
    destroy_workqueue(hdev->req_workqueue);

    hci_dev_lock(hdev);
    hci_blacklist_clear(hdev);
    hci_uuids_clear(hdev);
    hci_link_keys_clear(hdev);
    hci_smp_ltks_clear(hdev);
    hci_remote_oob_data_clear(hdev);
    hci_dev_unlock(hdev);

    hci_dev_put(hdev);
    ida_simple_remove(&hci_index_ida, id);
}

int hci_suspend_dev(hci_dev* hdev)
{
    hci_sock_dev_event(hdev, HCI_DEV_SUSPEND);
    return 0;
}

int hci_resume_dev(hci_dev* hdev)
{
    hci_sock_dev_event(hdev, HCI_DEV_RESUME);
    return 0;
}

// Brings a controller up, holding req_lock throughout so that opens and closes take turns. Returns
// 0, or a negative error: -ENODEV when unknown or leaving, -ERFKILL when blocked, -EALREADY when
// up, -EIO when the driver's open fails, or the error of the initialisation request.
int hci_dev_open(u16 dev)
{
    hci_dev* hdev = hci_dev_get(dev);
    if (!hdev)
        return -ENODEV;
    // Another process's set-up may hold the lock for its whole time-out: a
    // fatal signal ends the wait for it (the power-on work gets none).
    if (mutex_lock_killable(&hdev->req_lock)) {
        // This path cannot use the done label, which would unlock a mutex that was never taken.
        hci_dev_put(hdev);
        return -EINTR;
    }
    int ret = 0;

    if (test_bit(HCI_UNREGISTER, &hdev->dev_flags)) {
        ret = -ENODEV;
        goto done;
    }
    if (hdev->rfkill && rfkill_blocked(hdev->rfkill)) {
        ret = -ERFKILL;
        goto done;
    }
    if (test_bit(HCI_UP, &hdev->flags)) {
        ret = -EALREADY;
        goto done;
    }
    if (test_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks))
        set_bit(HCI_RAW, &hdev->flags);
    // Without high speed an AMP controller is only reachable raw.
    if (hdev->dev_type != HCI_BREDR && !enable_hs)
        set_bit(HCI_RAW, &hdev->flags);

    if (hdev->open(hdev)) {
        ret = -EIO;
        goto done;
    }

    // Raw controllers skip initialisation altogether, so ret stays 0 and they come up directly
    // after the driver's open.
    if (!test_bit(HCI_RAW, &hdev->flags)) {
        atomic_set(&hdev->cmd_cnt, 1);
        set_bit(HCI_INIT, &hdev->flags);
        hdev->init_last_cmd = 0;
        ret = __hci_request(hdev, hci_init_req, 0, HCI_INIT_TIMEOUT);
        clear_bit(HCI_INIT, &hdev->flags);
    }

    if (!ret) {
        // Being up holds a reference of its own, separate from the one hci_dev_get took.
        // hci_dev_do_close drops it after clearing HCI_UP.
        hci_dev_hold(hdev);
        set_bit(HCI_UP, &hdev->flags);
        hci_sock_dev_event(hdev, HCI_DEV_UP);
        hci_update_ad(hdev);
        // During set-up the management side has not been told of this controller yet; hci_power_on
        // announces it afterwards with mgmt_index_added.
        if (!test_bit(HCI_SETUP, &hdev->dev_flags) && mgmt_valid_hdev(hdev)) {
            hci_dev_lock(hdev);
            mgmt_powered(hdev, 1);
            hci_dev_unlock(hdev);
        }
    } else {
        // The works are flushed before the queues are purged, so that none is still handling a
        // packet when the driver is closed.
        flush_work(&hdev->tx_work);
        flush_work(&hdev->cmd_work);
        flush_work(&hdev->rx_work);
        skb_queue_purge(&hdev->cmd_q);
        skb_queue_purge(&hdev->rx_q);
        if (hdev->flush)
            hdev->flush(hdev);
        if (hdev->sent_cmd) {
            kfree_skb(hdev->sent_cmd);
            hdev->sent_cmd = nullptr;
        }
        hdev->close(hdev);
        hdev->flags = 0;
    }

done:
    mutex_unlock(&hdev->req_lock);
    hci_dev_put(hdev);
    return ret;
}

// Takes a controller down and returns 0 even if it was already down. It is reached from the
// power-off work, the kill switch and unregistration, and it sleeps.
int hci_dev_do_close(hci_dev* hdev)
{
    cancel_work_sync(&hdev->le_scan);
    // Not the waiting variant: hci_power_off itself calls this function, and waiting there for its
    // own work to end would deadlock.
    cancel_delayed_work(&hdev->power_off);

    // Done before taking req_lock, because an open waiting for its initialisation holds that lock.
    // Cancelling the request first ends that wait early instead of letting it run to its time-out.
    hci_req_cancel(hdev, ENODEV);
    mutex_lock(&hdev->req_lock);

    // Testing and clearing in one step lets only one close do the teardown. The early return drops
    // no reference, since only a successful open takes the one for being up.
    if (!test_and_clear_bit(HCI_UP, &hdev->flags)) {
        del_timer_sync(&hdev->cmd_timer);
        mutex_unlock(&hdev->req_lock);
        return 0;
    }

    // cmd_work is left out here and flushed further down, because the reset request below still
    // needs it to send its command.
    flush_work(&hdev->tx_work);
    flush_work(&hdev->rx_work);

    if (hdev->discov_timeout > 0) {
        cancel_delayed_work(&hdev->discov_off);
        hdev->discov_timeout = 0;
        clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
    }
    if (test_and_clear_bit(HCI_SERVICE_CACHE, &hdev->dev_flags))
        cancel_delayed_work(&hdev->service_cache);
    cancel_delayed_work_sync(&hdev->le_scan_disable);

    hci_dev_lock(hdev);
    inquiry_cache_flush(hdev);
    hci_conn_hash_flush(hdev);
    hci_dev_unlock(hdev);

    hci_sock_dev_event(hdev, HCI_DEV_DOWN);

    if (hdev->flush)
        hdev->flush(hdev);

    skb_queue_purge(&hdev->cmd_q);
    atomic_set(&hdev->cmd_cnt, 1);
    if (!test_bit(HCI_RAW, &hdev->flags) && test_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks)) {
        set_bit(HCI_INIT, &hdev->flags);
        __hci_request(hdev, hci_reset_req, 0, HCI_CMD_TIMEOUT);
        clear_bit(HCI_INIT, &hdev->flags);
    }

    flush_work(&hdev->cmd_work);

    skb_queue_purge(&hdev->rx_q);
    skb_queue_purge(&hdev->cmd_q);
    skb_queue_purge(&hdev->raw_q);

    if (hdev->sent_cmd) {
        // The timer is stopped, and a running hci_cmd_timeout waited for, before the command it
        // was timing is freed.
        del_timer_sync(&hdev->cmd_timer);
        kfree_skb(hdev->sent_cmd);
        hdev->sent_cmd = nullptr;
    }

    hdev->close(hdev);

    // If HCI_AUTO_OFF is still set, the controller was up only through the automatic power-on, so
    // no power change is reported. The bit is cleared either way, so later closes do report.
    if (!test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags) && mgmt_valid_hdev(hdev)) {
        hci_dev_lock(hdev);
        mgmt_powered(hdev, 0);
        hci_dev_unlock(hdev);
    }

    // Clears HCI_RAW too; the next open works it out again from the quirks and the device type.
    // dev_flags is a separate word and keeps its bits.
    hdev->flags = 0;
    hdev->amp_status = 0;
    memset(hdev->eir, 0, sizeof(hdev->eir));
    memset(hdev->dev_class, 0, sizeof(hdev->dev_class));

    mutex_unlock(&hdev->req_lock);
    hci_dev_put(hdev);
    return 0;
}

// The list links the caller's own structure, so it must stay valid until hci_unregister_cb
// returns.
int hci_register_cb(hci_cb* cb)
{
    write_lock(&hci_cb_list_lock);
    list_add(&cb->list, &hci_cb_list);
    write_unlock(&hci_cb_list_lock);
    return 0;
}

int hci_unregister_cb(hci_cb* cb)
{
    // Taking the lock as writer waits until no walker is inside a callback, so none of this
    // entry's functions is running once it is unlinked.
    write_lock(&hci_cb_list_lock);
    list_del(&cb->list);
    write_unlock(&hci_cb_list_lock);
    return 0;
}

// The callbacks modules registered, told of security, key and role changes.
void hci_cb_security(hci_conn* conn, u8 status, u8 encrypt)
{
    // The callbacks run with this spinning lock held, so they must not sleep, nor register or
    // unregister a callback, which would wait for ever for the write lock. A module may leave out
    // any it does not want, hence the null test.
    read_lock(&hci_cb_list_lock);
    for (hci_cb* cb : list_entries(&hci_cb_list, &hci_cb::list))
        if (cb->security_cfm)
            cb->security_cfm(conn, status, encrypt);
    read_unlock(&hci_cb_list_lock);
}

void hci_cb_key_change(hci_conn* conn, u8 status)
{
    read_lock(&hci_cb_list_lock);
    for (hci_cb* cb : list_entries(&hci_cb_list, &hci_cb::list))
        if (cb->key_change_cfm)
            cb->key_change_cfm(conn, status);
    read_unlock(&hci_cb_list_lock);
}

void hci_cb_role_switch(hci_conn* conn, u8 status, u8 role)
{
    read_lock(&hci_cb_list_lock);
    for (hci_cb* cb : list_entries(&hci_cb_list, &hci_cb::list))
        if (cb->role_switch_cfm)
            cb->role_switch_cfm(conn, status, role);
    read_unlock(&hci_cb_list_lock);
}

} // extern "C"
