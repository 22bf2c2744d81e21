// The controller requests programs make through HCI sockets: down, reset,
// statistics reset, the set commands, the device list and the device
// information record.
#include <net/bluetooth/hci_core.h>

#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/uaccess.h>

namespace {

// The request functions here run as callbacks of hci_request or __hci_request and only queue a
// command. The option is cut to the width of the parameter, so 0x0102 would send 0x02.
void hci_scan_req(hci_dev* hdev, unsigned long opt)
{
    u8 scan = opt;
    hci_send_cmd(hdev, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
}

void hci_auth_req(hci_dev* hdev, unsigned long opt)
{
    u8 auth = opt;
    hci_send_cmd(hdev, HCI_OP_WRITE_AUTH_ENABLE, 1, &auth);
}

void hci_encrypt_req(hci_dev* hdev, unsigned long opt)
{
    u8 encrypt = opt;
    hci_send_cmd(hdev, HCI_OP_WRITE_ENCRYPT_MODE, 1, &encrypt);
}

void hci_linkpol_req(hci_dev* hdev, unsigned long opt)
{
    // Only the low 16 bits of the option are used, converted to the little-endian order of HCI
    // parameters.
    __le16 policy = cpu_to_le16(opt);
    hci_send_cmd(hdev, HCI_OP_WRITE_DEF_LINK_POLICY, 2, &policy);
}

void hci_reset_req(hci_dev* hdev, unsigned long)
{
    set_bit(HCI_RESET, &hdev->flags);
    hci_send_cmd(hdev, HCI_OP_RESET, 0, nullptr);
}

// A program that looks at a controller keeps it: the automatic power-off
// is called off.
void claim(hci_dev* hdev, bool sync)
{
    // Clearing the bit and cancelling the work go together, and only the caller that finds the bit
    // set cancels. The sync form waits for a running power-off and may sleep, so hci_get_dev_list,
    // which holds a spinning lock, passes false.
    if (test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags)) {
        if (sync)
            cancel_delayed_work_sync(&hdev->power_off);
        else
            cancel_delayed_work(&hdev->power_off);
    }
    // Without management no other program would switch pairing on, so the older interface makes
    // the controller pairable by itself.
    if (!test_bit(HCI_MGMT, &hdev->dev_flags))
        set_bit(HCI_PAIRABLE, &hdev->dev_flags);
}

} // namespace

extern "C" {

int hci_dev_close(u16 dev)
{
    hci_dev* hdev = hci_dev_get(dev);
    if (!hdev)
        return -ENODEV;
    // An explicit close replaces the automatic power-off, which would otherwise still be scheduled
    // for a controller already down.
    if (test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags))
        cancel_delayed_work(&hdev->power_off);
    int err = hci_dev_do_close(hdev);
    hci_dev_put(hdev);
    return err;
}

int hci_dev_reset(u16 dev)
{
    hci_dev* hdev = hci_dev_get(dev);
    if (!hdev)
        return -ENODEV;
    // The request lock keeps other requests away for the whole reset. The wait can be broken by a
    // fatal signal, and then the reference must be given back too.
    if (mutex_lock_killable(&hdev->req_lock)) {
        hci_dev_put(hdev);
        return -EINTR;
    }
    int ret = 0;
    // A controller that is down has nothing to reset, and the call succeeds without doing
    // anything.
    if (test_bit(HCI_UP, &hdev->flags)) {
        // Queued packets go first, because they belong to the links that the flush below removes.
        skb_queue_purge(&hdev->rx_q);
        skb_queue_purge(&hdev->cmd_q);
        hci_dev_lock(hdev);
        hci_inquiry_cache_flush(hdev);
        hci_conn_hash_flush(hdev);
        hci_dev_unlock(hdev);
        if (hdev->flush)
            hdev->flush(hdev);
        // One command credit lets the reset command go out even if an earlier command never
        // returned its own. The data credits drop to zero, as the packets they covered are gone.
        atomic_set(&hdev->cmd_cnt, 1);
        hdev->acl_cnt = 0;
        hdev->sco_cnt = 0;
        hdev->le_cnt = 0;
        // A raw controller is driven by a program, so no command is sent for it. The underscored
        // call is used because req_lock is already held.
        if (!test_bit(HCI_RAW, &hdev->flags))
            ret = __hci_request(hdev, hci_reset_req, 0, HCI_INIT_TIMEOUT);
    }
    mutex_unlock(&hdev->req_lock);
    hci_dev_put(hdev);
    return ret;
}

int hci_dev_reset_stat(u16 dev)
{
    hci_dev* hdev = hci_dev_get(dev);
    if (!hdev)
        return -ENODEV;
    memset(&hdev->stat, 0, sizeof(hdev->stat));
    hci_dev_put(hdev);
    return 0;
}

int hci_dev_cmd(unsigned int cmd, void* arg)
{
    hci_dev_req dr;
    if (copy_from_user(&dr, arg, sizeof(dr)))
        return -EFAULT;
    hci_dev* hdev = hci_dev_get(dr.dev_id);
    if (!hdev)
        return -ENODEV;
    int err = 0;
    switch (cmd) {
    case HCISETAUTH:
        err = hci_request(hdev, hci_auth_req, dr.dev_opt, HCI_INIT_TIMEOUT);
        break;
    case HCISETENCRYPT:
        if (!lmp_encrypt_capable(hdev)) {
            err = -EOPNOTSUPP;
            break;
        }
        // Encryption needs authentication, so that is switched on first with the same option
        // value; if it fails, the encryption command is not sent.
        if (!test_bit(HCI_AUTH, &hdev->flags)) {
            err = hci_request(hdev, hci_auth_req, dr.dev_opt, HCI_INIT_TIMEOUT);
            if (err)
                break;
        }
        err = hci_request(hdev, hci_encrypt_req, dr.dev_opt, HCI_INIT_TIMEOUT);
        break;
    case HCISETSCAN:
        err = hci_request(hdev, hci_scan_req, dr.dev_opt, HCI_INIT_TIMEOUT);
        break;
    case HCISETLINKPOL:
        err = hci_request(hdev, hci_linkpol_req, dr.dev_opt, HCI_INIT_TIMEOUT);
        break;
    case HCISETLINKMODE:
        hdev->link_mode = ((u16)dr.dev_opt) & (HCI_LM_MASTER | HCI_LM_ACCEPT);
        break;
    case HCISETPTYPE:
        hdev->pkt_type = (u16)dr.dev_opt;
        break;
    case HCISETACLMTU:
        // The option packs two numbers, the packet size in the upper half and the packet count in
        // the lower: 0x03fd0008 sets 1021 bytes and 8 packets.
        hdev->acl_mtu = dr.dev_opt >> 16;
        hdev->acl_pkts = dr.dev_opt & 0xffff;
        break;
    case HCISETSCOMTU:
        hdev->sco_mtu = dr.dev_opt >> 16;
        hdev->sco_pkts = dr.dev_opt & 0xffff;
        break;
    default:
        err = -EINVAL;
        break;
    }
    hci_dev_put(hdev);
    return err;
}

int hci_get_dev_list(void* arg)
{
    u16 dev_num;
    if (get_user(dev_num, (u16*)arg))
        return -EFAULT;
    // Bounds the allocation by a size the program chooses: entries of 8 bytes allow at most 1024.
    // Zero is refused as well, because the loop below writes an entry before it compares the
    // count.
    if (!dev_num || dev_num > (4096 * 2) / sizeof(hci_dev_req))
        return -EINVAL;
    size_t size = sizeof(hci_dev_list_req) + dev_num * sizeof(hci_dev_req);
    // Allocated before the list lock is taken, since this may sleep. The zeroed memory also keeps
    // old kernel data out of any padding copied to the program.
    auto* dl = static_cast<hci_dev_list_req*>(kzalloc(size, GFP_KERNEL));
    if (!dl)
        return -ENOMEM;
    hci_dev_req* dr = dl->dev_req;
    int n = 0;
    read_lock(&hci_dev_list_lock);
    for (hci_dev* hdev : list_entries(&hci_dev_list, &hci_dev::list)) {
        claim(hdev, false);
        dr[n].dev_id = hdev->id;
        dr[n].dev_opt = hdev->flags;
        if (++n >= dev_num)
            break;
    }
    read_unlock(&hci_dev_list_lock);
    dl->dev_num = n;
    // Shrinks the copy to the entries filled: a program with room for 16 gets two back if two
    // controllers exist, and dev_num says so.
    size = sizeof(*dl) + n * sizeof(*dr);
    int err = copy_to_user(arg, dl, size);
    kfree(dl);
    return err ? -EFAULT : 0;
}

int hci_get_dev_info(void* arg)
{
    hci_dev_info di;
    if (copy_from_user(&di, arg, sizeof(di)))
        return -EFAULT;
    hci_dev* hdev = hci_dev_get(di.dev_id);
    if (!hdev)
        return -ENODEV;
    claim(hdev, true);

    strcpy(di.name, hdev->name);
    di.bdaddr = hdev->bdaddr;
    // The bus goes in the low four bits and the device type above them: bus 1 with type 1 gives
    // 0x11.
    di.type = (hdev->bus & 0x0f) | (hdev->dev_type << 4);
    di.flags = hdev->flags;
    di.pkt_type = hdev->pkt_type;
    // A controller without BR/EDR has no ACL or SCO buffers of that kind, so its LE buffers are
    // shown in the ACL fields and SCO reads zero.
    if (lmp_bredr_capable(hdev)) {
        di.acl_mtu = hdev->acl_mtu;
        di.acl_pkts = hdev->acl_pkts;
        di.sco_mtu = hdev->sco_mtu;
        di.sco_pkts = hdev->sco_pkts;
    } else {
        di.acl_mtu = hdev->le_mtu;
        di.acl_pkts = hdev->le_pkts;
        di.sco_mtu = 0;
        di.sco_pkts = 0;
    }
    di.link_policy = hdev->link_policy;
    di.link_mode = hdev->link_mode;
    memcpy(&di.stat, &hdev->stat, sizeof(di.stat));
    memcpy(&di.features, &hdev->features, sizeof(di.features));

    int err = copy_to_user(arg, &di, sizeof(di)) ? -EFAULT : 0;
    hci_dev_put(hdev);
    return err;
}

} // extern "C"
