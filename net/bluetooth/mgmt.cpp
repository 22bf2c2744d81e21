// The management protocol on the HCI control channel: frame dispatch,
// replies and events, pending commands, the settings word, the information
// commands, power and modes, class and name, connections, discovery,
// blocking, and the events the controller core and the event decoder send.
#include <net/bluetooth/mgmt.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

#include <drelm/errno.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/net.h>
#include <drelm/unaligned.h>

extern "C" {
// Gates the high-speed setting: get_supported_settings lists it and set_hs accepts it just while
// this is true.
bool enable_hs = false;
}
#undef MODULE_PARAM_PREFIX
// The prefix is set by hand so that the parameter is called bluetooth.enable_hs whatever object
// this code is linked into. With mode 0644 root can change it at run time, so the supported
// settings can change between two reads.
#define MODULE_PARAM_PREFIX "bluetooth."
module_param(enable_hs, bool, 0644);

namespace {

// read_version sends these two as three bytes, the revision low byte first: 01 03 00.
constexpr u8 MGMT_VERSION = 1;
constexpr u16 MGMT_REVISION = 3;

// Indexed by the controller's status code; mgmt_status does the lookup and its bounds check. An
// entry inserted or dropped in the middle shifts the meaning of the codes after it.
constexpr u8 mgmt_status_table[] = {
    MGMT_STATUS_SUCCESS,        MGMT_STATUS_UNKNOWN_COMMAND, MGMT_STATUS_NOT_CONNECTED, MGMT_STATUS_FAILED,
    MGMT_STATUS_CONNECT_FAILED, MGMT_STATUS_AUTH_FAILED,     MGMT_STATUS_NOT_PAIRED,    MGMT_STATUS_NO_RESOURCES,
    MGMT_STATUS_TIMEOUT,        MGMT_STATUS_NO_RESOURCES,    MGMT_STATUS_NO_RESOURCES,  MGMT_STATUS_ALREADY_CONNECTED,
    MGMT_STATUS_BUSY,           MGMT_STATUS_NO_RESOURCES,    MGMT_STATUS_REJECTED,      MGMT_STATUS_REJECTED,
    MGMT_STATUS_TIMEOUT,        MGMT_STATUS_NOT_SUPPORTED,   MGMT_STATUS_INVALID_PARAMS, MGMT_STATUS_DISCONNECTED,
    MGMT_STATUS_NO_RESOURCES,   MGMT_STATUS_DISCONNECTED,    MGMT_STATUS_DISCONNECTED,  MGMT_STATUS_BUSY,
    MGMT_STATUS_REJECTED,       MGMT_STATUS_FAILED,          MGMT_STATUS_NOT_SUPPORTED, MGMT_STATUS_REJECTED,
    MGMT_STATUS_REJECTED,       MGMT_STATUS_REJECTED,        MGMT_STATUS_INVALID_PARAMS, MGMT_STATUS_FAILED,
    MGMT_STATUS_NOT_SUPPORTED,  MGMT_STATUS_FAILED,          MGMT_STATUS_TIMEOUT,       MGMT_STATUS_FAILED,
    MGMT_STATUS_FAILED,         MGMT_STATUS_REJECTED,        MGMT_STATUS_FAILED,        MGMT_STATUS_NOT_SUPPORTED,
    MGMT_STATUS_TIMEOUT,        MGMT_STATUS_NOT_SUPPORTED,   MGMT_STATUS_FAILED,        MGMT_STATUS_INVALID_PARAMS,
    MGMT_STATUS_REJECTED,       MGMT_STATUS_NOT_SUPPORTED,   MGMT_STATUS_REJECTED,      MGMT_STATUS_INVALID_PARAMS,
    MGMT_STATUS_BUSY,           MGMT_STATUS_FAILED,          MGMT_STATUS_FAILED,        MGMT_STATUS_INVALID_PARAMS,
    MGMT_STATUS_NOT_SUPPORTED,  MGMT_STATUS_BUSY,            MGMT_STATUS_REJECTED,      MGMT_STATUS_BUSY,
    MGMT_STATUS_INVALID_PARAMS, MGMT_STATUS_TIMEOUT,         MGMT_STATUS_AUTH_FAILED,   MGMT_STATUS_CONNECT_FAILED,
    MGMT_STATUS_CONNECT_FAILED,
};
// The last valid index is 60 (0x3c). The entries are single bytes, so sizeof is also the entry
// count that mgmt_status compares with.
static_assert(sizeof(mgmt_status_table) == 61);

} // namespace

// A controller that came up by itself and still has HCI_AUTO_OFF set counts as off here, although
// HCI_UP is set. set_powered clears that flag when user space decides about the power, and from
// then on the same controller counts as powered.
bool hdev_powered(hci_dev* hdev)
{
    return test_bit(HCI_UP, &hdev->flags) && !test_bit(HCI_AUTO_OFF, &hdev->dev_flags);
}

// Codes past the table become the general failure: 0x08 gives MGMT_STATUS_TIMEOUT, 0x3d gives
// MGMT_STATUS_FAILED.
u8 mgmt_status(u8 hci_status)
{
    return hci_status < sizeof(mgmt_status_table) ? mgmt_status_table[hci_status] : MGMT_STATUS_FAILED;
}

// Turns the kernel's link type and address type into the single address type of the protocol.
// addr_type matters for LE links alone, where 0 is public and other values are random; ACL, SCO
// and eSCO links all give BDADDR_BREDR.
u8 link_to_bdaddr(u8 link_type, u8 addr_type)
{
    if (link_type == LE_LINK)
        return addr_type == 0 ? BDADDR_LE_PUBLIC : BDADDR_LE_RANDOM;
    return BDADDR_BREDR;
}

// Sends an event to the control sockets except skip_sk, which is usually the requester that
// already got a reply; nullptr skips nobody. A null hdev gives an event that belongs to no
// controller. The allocation may sleep, so this must not be called from atomic context.
int mgmt_event(u16 event, hci_dev* hdev, const void* data, u16 data_len, sock* skip_sk)
{
    sk_buff* skb = alloc_skb(sizeof(mgmt_hdr) + data_len, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    auto* hdr = static_cast<mgmt_hdr*>(skb_put(skb, sizeof(mgmt_hdr)));
    hdr->opcode = cpu_to_le16(event);
    hdr->index = cpu_to_le16(hdev ? hdev->id : MGMT_INDEX_NONE);
    hdr->len = cpu_to_le16(data_len);
    // Events without a body pass null data together with length 0. A null pointer with another
    // length would announce bytes in the header that are not in the buffer.
    if (data)
        memcpy(skb_put(skb, data_len), data, data_len);
    __net_timestamp(skb);
    hci_send_to_control(skb, skip_sk);
    // The buffer still belongs to this function after the send, so its reference is dropped here.
    kfree_skb(skb);
    return 0;
}

// Builds the 8-byte body shared by events that report an address and a status: six address bytes,
// the address type, the status. The status is sent as given, so a controller code has to go
// through mgmt_status first, as mgmt_connect_failed does.
int addr_status_event(u16 event, hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type,
                             u8 status)
{
    u8 ev[8];
    bacpy(reinterpret_cast<bdaddr_t*>(ev), bdaddr);
    ev[6] = link_to_bdaddr(link_type, addr_type);
    ev[7] = status;
    return mgmt_event(event, hdev, ev, sizeof(ev), nullptr);
}

namespace {

// Puts one frame on the receive queue of a single socket, unlike mgmt_event, which addresses them
// together. cmd_status and cmd_complete both end here. body must be a valid pointer, since it is
// copied without a test.
int queue_reply(sock* sk, u16 index, u16 event, const void* body, u16 body_len)
{
    sk_buff* skb = alloc_skb(sizeof(mgmt_hdr) + body_len, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    auto* hdr = static_cast<mgmt_hdr*>(skb_put(skb, sizeof(mgmt_hdr)));
    hdr->opcode = cpu_to_le16(event);
    hdr->index = cpu_to_le16(index);
    hdr->len = cpu_to_le16(body_len);
    memcpy(skb_put(skb, body_len), body, body_len);
    // Once queued, the buffer belongs to the socket. When queueing fails, for example because the
    // receive buffer is full, it is still ours and has to be freed.
    int err = sock_queue_rcv_skb(sk, skb);
    if (err < 0)
        kfree_skb(skb);
    return err;
}

} // namespace

// The short answer, used mostly for refusals: the opcode in little endian and the status, with no
// parameters. For opcode 5 the body is 05 00 and the status byte. The return value tells whether
// the answer was queued, not whether the command succeeded.
int cmd_status(sock* sk, u16 index, u16 cmd, u8 status)
{
    u8 body[3];
    put_unaligned_le16(cmd, body);
    body[2] = status;
    return queue_reply(sk, index, MGMT_EV_CMD_STATUS, body, sizeof(body));
}

// The long answer: the same three bytes as in cmd_status, followed by rp_len bytes of result. It
// is also used for failures whose answer must still name the device or the discovery type. A null
// rp sends rp_len zero bytes, which with length 0 means no result at all.
int cmd_complete(sock* sk, u16 index, u16 cmd, u8 status, const void* rp, size_t rp_len)
{
    // Allocated because results vary in size, up to the whole controller list or the 280-byte info
    // record. queue_reply copies the body, so it is freed here whatever the outcome.
    u8* body = static_cast<u8*>(kmalloc(3 + rp_len, GFP_KERNEL));
    if (!body)
        return -ENOMEM;
    put_unaligned_le16(cmd, body);
    body[2] = status;
    if (rp)
        memcpy(body + 3, rp, rp_len);
    else
        memset(body + 3, 0, rp_len);
    int err = queue_reply(sk, index, MGMT_EV_CMD_COMPLETE, body, 3 + rp_len);
    kfree(body);
    return err;
}

namespace {

// What the controller could do, derived from its feature bits and enable_hs, whatever is switched
// on at the moment. Powered and pairable are offered for any controller.
u32 get_supported_settings(hci_dev* hdev)
{
    u32 settings = MGMT_SETTING_POWERED | MGMT_SETTING_PAIRABLE;
    if (lmp_ssp_capable(hdev))
        settings |= MGMT_SETTING_SSP;
    if (lmp_bredr_capable(hdev))
        settings |= MGMT_SETTING_CONNECTABLE | MGMT_SETTING_FAST_CONNECTABLE | MGMT_SETTING_DISCOVERABLE |
                    MGMT_SETTING_BREDR | MGMT_SETTING_LINK_SECURITY;
    if (enable_hs)
        settings |= MGMT_SETTING_HS;
    if (lmp_le_capable(hdev))
        settings |= MGMT_SETTING_LE;
    return settings;
}

// The settings word as it stands now, read from the flags. It goes into replies and into the
// new-settings event, so a flag has to be changed before the word is built or the old state is
// reported.
u32 get_current_settings(hci_dev* hdev)
{
    u32 settings = 0;
    if (hdev_powered(hdev))
        settings |= MGMT_SETTING_POWERED;
    if (test_bit(HCI_CONNECTABLE, &hdev->dev_flags))
        settings |= MGMT_SETTING_CONNECTABLE;
    if (test_bit(HCI_DISCOVERABLE, &hdev->dev_flags))
        settings |= MGMT_SETTING_DISCOVERABLE;
    if (test_bit(HCI_PAIRABLE, &hdev->dev_flags))
        settings |= MGMT_SETTING_PAIRABLE;
    // BR/EDR has no flag of its own here: a capable controller is reported as having it on.
    if (lmp_bredr_capable(hdev))
        settings |= MGMT_SETTING_BREDR;
    if (test_bit(HCI_LE_ENABLED, &hdev->dev_flags))
        settings |= MGMT_SETTING_LE;
    if (test_bit(HCI_LINK_SECURITY, &hdev->dev_flags))
        settings |= MGMT_SETTING_LINK_SECURITY;
    if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags))
        settings |= MGMT_SETTING_SSP;
    if (test_bit(HCI_HS_ENABLED, &hdev->dev_flags))
        settings |= MGMT_SETTING_HS;
    return settings;
}

} // namespace

// Remembers a command whose answer must wait for the controller. It copies the parameters and
// takes a reference on the socket, so both outlive the request buffer and a closed descriptor. The
// caller holds the controller lock. Null means out of memory or a controller being unregistered,
// and the caller then has nothing to undo.
pending_cmd* mgmt_pending_add(sock* sk, u16 opcode, hci_dev* hdev, const void* data, u16 len)
{
    // Unregistration answers what is pending once, under the controller
    // lock the caller holds: after that nothing may be added.
    if (test_bit(HCI_UNREGISTER, &hdev->dev_flags))
        return nullptr;
    auto* cmd = static_cast<pending_cmd*>(kzalloc(sizeof(pending_cmd), GFP_KERNEL));
    if (!cmd)
        return nullptr;
    cmd->opcode = opcode;
    cmd->index = hdev->id;
    // At least one byte is requested, so that a null result means failure even for a command
    // without parameters.
    cmd->param = kmalloc(len ? len : 1, GFP_KERNEL);
    if (!cmd->param) {
        kfree(cmd);
        return nullptr;
    }
    if (data)
        memcpy(cmd->param, data, len);
    cmd->sk = sk;
    sock_hold(sk);
    // New entries go to the head, so mgmt_pending_find meets the latest one first.
    list_add(&cmd->list, &hdev->mgmt_pending);
    return cmd;
}

// Releases the socket reference and the memory, but does not unlink: the entry must already be off
// the list, as after list_del in settings_rsp_all. A caller that still needs the socket must take
// its own reference beforehand.
void mgmt_pending_free(pending_cmd* cmd)
{
    sock_put(cmd->sk);
    kfree(cmd->param);
    kfree(cmd);
}

// Unlinks and frees in one step. The entry and its param are gone afterwards, so anything needed
// from them has to be used before this call.
void mgmt_pending_remove(pending_cmd* cmd)
{
    list_del(&cmd->list);
    mgmt_pending_free(cmd);
}

// The pointer is valid while the controller lock is held and the entry is not removed. Handlers
// also use this as a busy test, refusing a second command of the same kind while one waits.
pending_cmd* mgmt_pending_find(u16 opcode, hci_dev* hdev)
{
    for (pending_cmd* cmd : list_entries(&hdev->mgmt_pending, &pending_cmd::list))
        if (cmd->opcode == opcode)
            return cmd;
    return nullptr;
}

namespace {

// The usual answer of the mode commands: success with the settings word after the change. The flag
// must therefore be settled before this is called.
int send_settings_rsp(sock* sk, u16 opcode, hci_dev* hdev)
{
    __le32 settings = cpu_to_le32(get_current_settings(hdev));
    return cmd_complete(sk, hdev->id, opcode, 0, &settings, sizeof(settings));
}

// Tells the other control sockets that the settings changed. skip is the requester, which already
// has the same word in its reply.
int new_settings(hci_dev* hdev, sock* skip)
{
    __le32 ev = cpu_to_le32(get_current_settings(hdev));
    return mgmt_event(MGMT_EV_NEW_SETTINGS, hdev, &ev, sizeof(ev), skip);
}

// Answers every pending command of an opcode with the settings; the first
// requester is skipped by the event that follows.
sock* settings_rsp_all(u16 opcode, hci_dev* hdev)
{
    // The returned socket carries a reference of its own, which the caller drops with sock_put
    // after sending the event. Null means that nobody was waiting, and then the event goes to
    // everyone.
    sock* first = nullptr;
    mgmt_pending_foreach(opcode, hdev, [&](pending_cmd* cmd) {
        send_settings_rsp(cmd->sk, cmd->opcode, hdev);
        list_del(&cmd->list);
        if (!first) {
            // The reference must be taken before mgmt_pending_free drops the one held by the
            // command, or the socket could vanish while the caller still uses it.
            first = cmd->sk;
            sock_hold(first);
        }
        mgmt_pending_free(cmd);
    });
    return first;
}

// Refuses the pending commands of an opcode with one status and removes them. Opcode 0 belongs to
// no command, its table slot being empty; mgmt_powered and mgmt_cancel_pending pass it to sweep
// whatever is pending.
void cmd_status_all(u16 opcode, hci_dev* hdev, u8 status)
{
    mgmt_pending_foreach(opcode, hdev, [&](pending_cmd* cmd) {
        cmd_status(cmd->sk, cmd->index, cmd->opcode, status);
        mgmt_pending_remove(cmd);
    });
}

int read_version(sock* sk, hci_dev*, void*, u16)
{
    u8 rp[3] = {MGMT_VERSION, (u8)(MGMT_REVISION & 0xff), (u8)(MGMT_REVISION >> 8)};
    return cmd_complete(sk, MGMT_INDEX_NONE, MGMT_OP_READ_VERSION, 0, rp, sizeof(rp));
}

constexpr u16 mgmt_commands[] = {
    MGMT_OP_READ_INDEX_LIST, MGMT_OP_READ_INFO, MGMT_OP_SET_POWERED, MGMT_OP_SET_DISCOVERABLE,
    MGMT_OP_SET_CONNECTABLE, MGMT_OP_SET_FAST_CONNECTABLE, MGMT_OP_SET_PAIRABLE, MGMT_OP_SET_LINK_SECURITY,
    MGMT_OP_SET_SSP, MGMT_OP_SET_HS, MGMT_OP_SET_LE, MGMT_OP_SET_DEV_CLASS, MGMT_OP_SET_LOCAL_NAME,
    MGMT_OP_ADD_UUID, MGMT_OP_REMOVE_UUID, MGMT_OP_LOAD_LINK_KEYS, MGMT_OP_LOAD_LONG_TERM_KEYS,
    MGMT_OP_DISCONNECT, MGMT_OP_GET_CONNECTIONS, MGMT_OP_PIN_CODE_REPLY, MGMT_OP_PIN_CODE_NEG_REPLY,
    MGMT_OP_SET_IO_CAPABILITY, MGMT_OP_PAIR_DEVICE, MGMT_OP_CANCEL_PAIR_DEVICE, MGMT_OP_UNPAIR_DEVICE,
    MGMT_OP_USER_CONFIRM_REPLY, MGMT_OP_USER_CONFIRM_NEG_REPLY, MGMT_OP_USER_PASSKEY_REPLY,
    MGMT_OP_USER_PASSKEY_NEG_REPLY, MGMT_OP_READ_LOCAL_OOB_DATA, MGMT_OP_ADD_REMOTE_OOB_DATA,
    MGMT_OP_REMOVE_REMOTE_OOB_DATA, MGMT_OP_START_DISCOVERY, MGMT_OP_STOP_DISCOVERY, MGMT_OP_CONFIRM_NAME,
    MGMT_OP_BLOCK_DEVICE, MGMT_OP_UNBLOCK_DEVICE, MGMT_OP_SET_DEVICE_ID,
};
// READ_VERSION and READ_COMMANDS are not listed, which leaves 38 of the 40 commands in the handler
// table. num_commands in read_commands has to follow when the list grows.
static_assert(sizeof(mgmt_commands) / 2 == 38);

int read_commands(sock* sk, hci_dev*, void*, u16)
{
    constexpr u16 num_commands = 38, num_events = 21;
    // Two counts of two bytes, then two bytes for each code: 4 + (38 + 21) * 2 = 122. Both loops
    // below must write exactly as many codes as announced, or they leave a gap or run past the
    // buffer.
    size_t rp_size = 4 + (num_commands + num_events) * 2;
    u8* rp = static_cast<u8*>(kmalloc(rp_size, GFP_KERNEL));
    if (!rp)
        return -ENOMEM;
    put_unaligned_le16(num_commands, rp);
    put_unaligned_le16(num_events, rp + 2);
    u8* p = rp + 4;
    for (u16 op : mgmt_commands) {
        put_unaligned_le16(op, p);
        p += 2;
    }
    // The event codes are consecutive, so the range replaces a table. An event added after the
    // last one needs a new end here and a higher num_events.
    for (u16 ev = MGMT_EV_CONTROLLER_ERROR; ev <= MGMT_EV_PASSKEY_NOTIFY; ev++) {
        put_unaligned_le16(ev, p);
        p += 2;
    }
    int err = cmd_complete(sk, MGMT_INDEX_NONE, MGMT_OP_READ_COMMANDS, 0, rp, rp_size);
    kfree(rp);
    return err;
}

// Walks the controller list twice under one read lock: once to size the buffer, once to fill it.
int read_index_list(sock* sk, hci_dev*, void*, u16)
{
    read_lock(&hci_dev_list_lock);
    // This is an upper bound, since controllers still in setup are counted here but left out
    // below. With three BR/EDR controllers, one of them in setup, 8 bytes are allocated and 6 are
    // sent.
    int count = 0;
    for (hci_dev* d : list_entries(&hci_dev_list, &hci_dev::list))
        if (d->dev_type == HCI_BREDR)
            count++;
    size_t rp_len = 2 + count * 2;
    // The list lock is a spinning lock, so the allocation must not sleep.
    u8* rp = static_cast<u8*>(kmalloc(rp_len, GFP_ATOMIC));
    if (!rp) {
        read_unlock(&hci_dev_list_lock);
        return -ENOMEM;
    }
    count = 0;
    for (hci_dev* d : list_entries(&hci_dev_list, &hci_dev::list)) {
        if (test_bit(HCI_SETUP, &d->dev_flags) || d->dev_type != HCI_BREDR)
            continue;
        put_unaligned_le16(d->id, rp + 2 + count * 2);
        count++;
    }
    // The count of the second pass goes out, and the reply length is computed from it too, so the
    // unused tail of the buffer is not sent.
    put_unaligned_le16(count, rp);
    // The lock is dropped before the reply, because cmd_complete allocates with GFP_KERNEL and may
    // sleep.
    read_unlock(&hci_dev_list_lock);
    int err = cmd_complete(sk, MGMT_INDEX_NONE, MGMT_OP_READ_INDEX_LIST, 0, rp, 2 + count * 2);
    kfree(rp);
    return err;
}

// Sent to user space as it is, so the layout is fixed and packed. The fields before the names take
// 6 + 1 + 2 + 4 + 4 + 3 = 20 bytes and the two names 260, the same 260 that set_local_name
// receives.
struct mgmt_rp_read_info {
    bdaddr_t bdaddr;
    u8 version;
    __le16 manufacturer;
    __le32 supported_settings;
    __le32 current_settings;
    u8 dev_class[3];
    u8 name[HCI_MAX_NAME_LENGTH + 1];
    u8 short_name[HCI_MAX_SHORT_NAME_LENGTH + 1];
} __attribute__((packed));
static_assert(sizeof(mgmt_rp_read_info) == 280);

int read_controller_info(sock* sk, hci_dev* hdev, void*, u16)
{
    // Zeroed first, so bytes that no copy below reaches go out as 0.
    mgmt_rp_read_info rp = {};
    // Held over the copies so that names, class and settings belong to the same moment. The record
    // is on the stack, so the reply can be sent after the unlock.
    hci_dev_lock(hdev);
    bacpy(&rp.bdaddr, &hdev->bdaddr);
    rp.version = hdev->hci_ver;
    rp.manufacturer = cpu_to_le16(hdev->manufacturer);
    rp.supported_settings = cpu_to_le32(get_supported_settings(hdev));
    rp.current_settings = cpu_to_le32(get_current_settings(hdev));
    memcpy(rp.dev_class, hdev->dev_class, 3);
    memcpy(rp.name, hdev->dev_name, sizeof(hdev->dev_name));
    memcpy(rp.short_name, hdev->short_name, sizeof(hdev->short_name));
    hci_dev_unlock(hdev);
    return cmd_complete(sk, hdev->id, MGMT_OP_READ_INFO, 0, &rp, sizeof(rp));
}

// Switches the controller on or off. Unless the state is already right, the command is kept
// pending and the power work does the job; mgmt_powered, mgmt_power_settled or
// mgmt_power_on_failed answers it later.
int set_powered(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    u8 val = *static_cast<u8*>(data);
    if (val != 0x00 && val != 0x01)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_POWERED, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    int err;
    // Any power command ends the automatic mode, so the scheduled automatic power-off must not
    // fire any more. From here hdev_powered reports a controller that is up as powered, which is
    // why the old flag value is kept in a local.
    bool automatic = test_and_clear_bit(HCI_AUTO_OFF, &hdev->dev_flags);
    if (automatic)
        cancel_delayed_work(&hdev->power_off);
    if (automatic && val && test_bit(HCI_UP, &hdev->flags)) {
        // Already up from the automatic power-on: the daemon keeps it.
        mgmt_pending_add(sk, MGMT_OP_SET_POWERED, hdev, data, len);
        // This answers the command just added and sends the controller the settings made while it
        // counted as off.
        err = mgmt_powered(hdev, 1);
    } else if (!automatic && !!val == hdev_powered(hdev)) {
        // The state is already the requested one, so the reply goes out at once. An automatic
        // power-on may still be in progress, so that case is kept out of this shortcut.
        err = send_settings_rsp(sk, MGMT_OP_SET_POWERED, hdev);
    } else if (mgmt_pending_find(MGMT_OP_SET_POWERED, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_POWERED, MGMT_STATUS_BUSY);
    } else if (!mgmt_pending_add(sk, MGMT_OP_SET_POWERED, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        // The answer waits for the power work, which runs after an
        // automatic power-on still in progress (the power works run one at
        // a time); one that failed left the controller off. A power-off
        // answered at once would have settings made meanwhile taken for
        // settings of a controller that is off, never reaching the one
        // that stays up.
        if (val)
            queue_work(hdev->req_workqueue, &hdev->power_on);
        else
            queue_delayed_work(hdev->req_workqueue, &hdev->power_off, 0);
        err = 0;
    }
    hci_dev_unlock(hdev);
    return err;
}

// Settles a mode flag that needs no controller command.
int set_flag_only(sock* sk, hci_dev* hdev, u16 opcode, int flag, u8 val)
{
    // The atomic operations return the old bit, so changed is true just when the flag really
    // flipped. Setting a flag that is already set gives a reply but no event.
    bool changed = val ? !test_and_set_bit(flag, &hdev->dev_flags) : test_and_clear_bit(flag, &hdev->dev_flags);
    int err = send_settings_rsp(sk, opcode, hdev);
    // The event goes to the other sockets, and not at all if the requester could not be answered.
    if (err >= 0 && changed)
        err = new_settings(hdev, sk);
    return err;
}

// The pattern of the mode commands: with the power off just the flag changes and mgmt_powered
// passes it on later; with the power on the command waits until mgmt_ssp_enable_complete reports
// the controller's result.
int set_ssp(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    u8 val = *static_cast<u8*>(data);
    if (!lmp_ssp_capable(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_SSP, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_SSP, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        err = set_flag_only(sk, hdev, MGMT_OP_SET_SSP, HCI_SSP_ENABLED, val);
    } else if (mgmt_pending_find(MGMT_OP_SET_SSP, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_SSP, MGMT_STATUS_BUSY);
    } else if (val == test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
        err = send_settings_rsp(sk, MGMT_OP_SET_SSP, hdev);
    } else if (!mgmt_pending_add(sk, MGMT_OP_SET_SSP, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        err = hci_send_cmd(hdev, HCI_OP_WRITE_SSP_MODE, sizeof(val), &val);
        // If the command could not be sent, no completion will come to answer the entry, so it is
        // removed and the error goes back to the sender directly.
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_SET_SSP, hdev));
    }
    hci_dev_unlock(hdev);
    return err;
}

// Works like set_ssp, with mgmt_auth_enable_complete as the step that answers.
int set_link_security(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    u8 val = *static_cast<u8*>(data);
    if (!lmp_bredr_capable(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_LINK_SECURITY, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_LINK_SECURITY, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        err = set_flag_only(sk, hdev, MGMT_OP_SET_LINK_SECURITY, HCI_LINK_SECURITY, val);
    } else if (mgmt_pending_find(MGMT_OP_SET_LINK_SECURITY, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_LINK_SECURITY, MGMT_STATUS_BUSY);
    } else if (val == test_bit(HCI_AUTH, &hdev->flags)) {
        err = send_settings_rsp(sk, MGMT_OP_SET_LINK_SECURITY, hdev);
    } else if (!mgmt_pending_add(sk, MGMT_OP_SET_LINK_SECURITY, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        err = hci_send_cmd(hdev, HCI_OP_WRITE_AUTH_ENABLE, sizeof(val), &val);
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_SET_LINK_SECURITY, hdev));
    }
    hci_dev_unlock(hdev);
    return err;
}

// Interlaced page scan every 160 ms, or the standard scan every 1.28 s;
// nothing of it is kept as a setting.
int set_fast_connectable(sock* sk, hci_dev* hdev, void* data, u16)
{
    u8 val = *static_cast<u8*>(data);
    if (!lmp_bredr_capable(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_FAST_CONNECTABLE, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_FAST_CONNECTABLE, MGMT_STATUS_INVALID_PARAMS);
    if (!hdev_powered(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_FAST_CONNECTABLE, MGMT_STATUS_NOT_POWERED);
    // Page scan parameters have no use while page scan is off, so connectable is a precondition.
    if (!test_bit(HCI_CONNECTABLE, &hdev->dev_flags))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_FAST_CONNECTABLE, MGMT_STATUS_REJECTED);
    hci_dev_lock(hdev);
    hci_cp_write_page_scan_activity acp;
    u8 type = val ? PAGE_SCAN_TYPE_INTERLACED : PAGE_SCAN_TYPE_STANDARD;
    // The unit is a slot of 0.625 ms: 0x0100 is 256 slots or 160 ms, 0x0800 is 2048 slots or 1.28
    // s. The window of 0x0012 is 18 slots, 11.25 ms, in both modes.
    acp.interval = cpu_to_le16(val ? 0x0100 : 0x0800);
    acp.window = cpu_to_le16(0x0012);
    int err = hci_send_cmd(hdev, HCI_OP_WRITE_PAGE_SCAN_ACTIVITY, sizeof(acp), &acp);
    if (err >= 0)
        err = hci_send_cmd(hdev, HCI_OP_WRITE_PAGE_SCAN_TYPE, sizeof(type), &type);
    // The answer reports that both commands were sent; it does not wait for the controller, so
    // nothing is kept pending.
    if (err < 0)
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_FAST_CONNECTABLE, MGMT_STATUS_FAILED);
    else
        err = cmd_complete(sk, hdev->id, MGMT_OP_SET_FAST_CONNECTABLE, 0, nullptr, 0);
    hci_dev_unlock(hdev);
    return err;
}

// Nothing is sent to the controller: the setting is one flag, changed atomically, and the reply
// carries the new word.
int set_hs(sock* sk, hci_dev* hdev, void* data, u16)
{
    u8 val = *static_cast<u8*>(data);
    if (!enable_hs)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_HS, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_HS, MGMT_STATUS_INVALID_PARAMS);
    if (val)
        set_bit(HCI_HS_ENABLED, &hdev->dev_flags);
    else
        clear_bit(HCI_HS_ENABLED, &hdev->dev_flags);
    return send_settings_rsp(sk, MGMT_OP_SET_HS, hdev);
}

// Like set_ssp, but the comparison uses the LE host state that the controller reports;
// mgmt_le_enable_complete answers the pending command.
int set_le(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    u8 val = *static_cast<u8*>(data);
    if (!lmp_le_capable(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_LE, MGMT_STATUS_NOT_SUPPORTED);
    if (val > 1)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_LE, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    int err;
    // When the host state already matches, the flag alone is brought in line, which also covers a
    // flag that had drifted from the controller.
    if (!hdev_powered(hdev) || val == lmp_host_le_capable(hdev)) {
        err = set_flag_only(sk, hdev, MGMT_OP_SET_LE, HCI_LE_ENABLED, val);
    } else if (mgmt_pending_find(MGMT_OP_SET_LE, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_LE, MGMT_STATUS_BUSY);
    } else if (!mgmt_pending_add(sk, MGMT_OP_SET_LE, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        // Switching off sends both fields as 0. Switching on also asks for simultaneous LE and
        // BR/EDR if the controller supports it.
        hci_cp_write_le_host_supported cp = {};
        if (val) {
            cp.le = 1;
            cp.simul = lmp_le_br_capable(hdev);
        }
        err = hci_send_cmd(hdev, HCI_OP_WRITE_LE_HOST_SUPPORTED, sizeof(cp), &cp);
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_SET_LE, hdev));
    }
    hci_dev_unlock(hdev);
    return err;
}

// The parameters are the mode and a 16-bit timeout in seconds, little endian: 01 3c 00 means
// discoverable for 60 seconds, and 0 means no time limit.
int set_discoverable(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* cp = static_cast<u8*>(data);
    u8 val = cp[0];
    u16 timeout = get_unaligned_le16(cp + 1);
    if (!lmp_bredr_capable(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_DISCOVERABLE, MGMT_STATUS_NOT_SUPPORTED);
    if (val != 0x00 && val != 0x01)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_DISCOVERABLE, MGMT_STATUS_INVALID_PARAMS);
    // A timeout makes sense just for switching on.
    if (!val && timeout)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_DISCOVERABLE, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    int err;
    // The timer runs against a live controller, so a timeout is refused with the power off,
    // whereas a plain change of the flag is still accepted further down.
    if (!hdev_powered(hdev) && timeout) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_DISCOVERABLE, MGMT_STATUS_NOT_POWERED);
    } else if (mgmt_pending_find(MGMT_OP_SET_DISCOVERABLE, hdev) || mgmt_pending_find(MGMT_OP_SET_CONNECTABLE, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_DISCOVERABLE, MGMT_STATUS_BUSY);
    } else if (!test_bit(HCI_CONNECTABLE, &hdev->dev_flags)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_DISCOVERABLE, MGMT_STATUS_REJECTED);
    } else if (!hdev_powered(hdev)) {
        err = set_flag_only(sk, hdev, MGMT_OP_SET_DISCOVERABLE, HCI_DISCOVERABLE, val);
    } else if (!!val == test_bit(HCI_DISCOVERABLE, &hdev->dev_flags)) {
        // The mode stays, so just the timer changes: the old one is stopped, and a new one starts
        // if a timeout was given. Repeating the command with 60 therefore starts the 60 seconds
        // afresh, and with 0 removes the limit.
        if (hdev->discov_timeout > 0) {
            cancel_delayed_work(&hdev->discov_off);
            hdev->discov_timeout = 0;
        }
        if (val && timeout > 0) {
            hdev->discov_timeout = timeout;
            queue_delayed_work(hdev->workqueue, &hdev->discov_off, msecs_to_jiffies(timeout * 1000));
        }
        err = send_settings_rsp(sk, MGMT_OP_SET_DISCOVERABLE, hdev);
    } else if (!mgmt_pending_add(sk, MGMT_OP_SET_DISCOVERABLE, hdev, data, 3)) {
        err = -ENOMEM;
    } else {
        // The scan byte replaces the old value as a whole. Page scan has to be repeated in it, or
        // changing discoverable would also make the controller unconnectable.
        u8 scan = SCAN_PAGE | (val ? SCAN_INQUIRY : 0);
        if (!val)
            cancel_delayed_work(&hdev->discov_off);
        err = hci_send_cmd(hdev, HCI_OP_WRITE_SCAN_ENABLE, sizeof(scan), &scan);
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_SET_DISCOVERABLE, hdev));
        // Just recorded here; the timer is not started in this branch, because the mode is not in
        // effect until the controller has confirmed it.
        if (val)
            hdev->discov_timeout = timeout;
    }
    hci_dev_unlock(hdev);
    return err;
}

// With the power off the flags change at once; otherwise the scan mode is written and
// mgmt_connectable answers when the result is in.
int set_connectable(sock* sk, hci_dev* hdev, void* data, u16)
{
    u8 val = *static_cast<u8*>(data);
    if (!lmp_bredr_capable(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_CONNECTABLE, MGMT_STATUS_NOT_SUPPORTED);
    if (val != 0x00 && val != 0x01)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_CONNECTABLE, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        bool changed = false;
        if (!!val != test_bit(HCI_CONNECTABLE, &hdev->dev_flags))
            changed = true;
        // Switching off also clears discoverable, which may not be on without connectable.
        // Switching on leaves it as it is.
        if (val) {
            set_bit(HCI_CONNECTABLE, &hdev->dev_flags);
        } else {
            clear_bit(HCI_CONNECTABLE, &hdev->dev_flags);
            clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
        }
        err = send_settings_rsp(sk, MGMT_OP_SET_CONNECTABLE, hdev);
        if (err >= 0 && changed)
            err = new_settings(hdev, sk);
    } else if (mgmt_pending_find(MGMT_OP_SET_DISCOVERABLE, hdev) || mgmt_pending_find(MGMT_OP_SET_CONNECTABLE, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_CONNECTABLE, MGMT_STATUS_BUSY);
    } else if (!!val == test_bit(HCI_PSCAN, &hdev->flags)) {
        err = send_settings_rsp(sk, MGMT_OP_SET_CONNECTABLE, hdev);
    } else if (!mgmt_pending_add(sk, MGMT_OP_SET_CONNECTABLE, hdev, data, 1)) {
        err = -ENOMEM;
    } else {
        // Writing 0 stops inquiry scan along with page scan, so a running discoverable timer has
        // nothing left to end and is cancelled.
        u8 scan = val ? SCAN_PAGE : 0;
        if (!val && hdev->discov_timeout > 0)
            cancel_delayed_work(&hdev->discov_off);
        err = hci_send_cmd(hdev, HCI_OP_WRITE_SCAN_ENABLE, sizeof(scan), &scan);
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_SET_CONNECTABLE, hdev));
    }
    hci_dev_unlock(hdev);
    return err;
}

// Pairable is a rule of the host alone, so powered and unpowered controllers take the same path
// and the reply is immediate.
int set_pairable(sock* sk, hci_dev* hdev, void* data, u16)
{
    u8 val = *static_cast<u8*>(data);
    if (val != 0x00 && val != 0x01)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_PAIRABLE, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    int err = set_flag_only(sk, hdev, MGMT_OP_SET_PAIRABLE, HCI_PAIRABLE, val);
    hci_dev_unlock(hdev);
    return err;
}

// The Bluetooth base UUID, least significant byte first, without its
// 32-bit value.
constexpr u8 bluetooth_base_uuid[12] = {0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};

// Tells the shortest form of a UUID given as 16 bytes, least significant first. Bytes 0 to 11 must
// equal the base; bytes 12 to 15 then hold the value. 0x0000110b gives 16, 0x00012345 gives 32,
// any other base gives 128.
u8 get_uuid_size(const u8* uuid)
{
    if (memcmp(uuid, bluetooth_base_uuid, sizeof(bluetooth_base_uuid)))
        return 128;
    u32 val = get_unaligned_le32(uuid + 12);
    return val > 0xffff ? 32 : 16;
}

// The service byte of the device class: the hints of the registered UUIDs combined bit by bit, 0
// with none registered. Removing one UUID keeps a bit that another still sets.
u8 get_service_classes(hci_dev* hdev)
{
    u8 val = 0;
    for (bt_uuid* u : list_entries(&hdev->uuids, &bt_uuid::list))
        val |= u->svc_hint;
    return val;
}

// One list of UUIDs of a size into the EIR data at ptr with `room` bytes
// left; returns the bytes used.
size_t eir_uuid_list(hci_dev* hdev, u8* ptr, size_t room, u8 size, u8 complete_type)
{
    // 2, 4 or 16 bytes. The short forms are read from offset 12 of the stored UUID, where the
    // value follows the base.
    const size_t value_len = size / 8;
    u8* field = nullptr;
    size_t used = 0;
    for (bt_uuid* u : list_entries(&hdev->uuids, &bt_uuid::list)) {
        if (u->size != size)
            continue;
        if (size == 16) {
            u16 v = get_unaligned_le16(&u->uuid[12]);
            if (v < 0x1100 || v == 0x1200)
                continue;
        }
        // The header is written at the first match, so a size without UUIDs takes no space at all.
        if (!field) {
            field = ptr;
            // The length byte counts the type byte but not itself. Two 16-bit UUIDs give a length
            // of 1 + 2 + 2 = 5 and a return value of 6.
            field[0] = 1;
            field[1] = complete_type;
            used = 2;
        }
        // The type one below the complete one marks a shortened list, so a reader knows that more
        // UUIDs exist than are shown. The values already written stay.
        if (used + value_len > room) {
            field[1] = complete_type - 1;
            break;
        }
        memcpy(ptr + used, size == 128 ? u->uuid : &u->uuid[12], value_len);
        used += value_len;
        field[0] += value_len;
    }
    return used;
}

// Fills the extended inquiry data with fields of length, type and value, in the order name, power,
// device id, UUID lists. data must be HCI_MAX_EIR_LENGTH bytes and zeroed by the caller, since the
// unused tail is not written and a zero length ends the data.
void create_eir(hci_dev* hdev, u8* data)
{
    u8* ptr = data;
    // strnlen stops at the end of the array, so a name that fills it without a terminator is still
    // measured correctly.
    size_t name_len = strnlen(reinterpret_cast<const char*>(hdev->dev_name), sizeof(hdev->dev_name));
    if (name_len > 0) {
        // Long names are cut to 48 bytes and marked as shortened, which leaves space for the
        // UUIDs. The three fields before the lists take at most 50 + 3 + 10 = 63 bytes.
        if (name_len > 48) {
            name_len = 48;
            ptr[1] = EIR_NAME_SHORT;
        } else {
            ptr[1] = EIR_NAME_COMPLETE;
        }
        ptr[0] = name_len + 1;
        memcpy(ptr + 2, hdev->dev_name, name_len);
        ptr += name_len + 2;
    }
    // The value 127 leaves the power field out.
    if (hdev->inq_tx_power != 127) {
        ptr[0] = 2;
        ptr[1] = EIR_TX_POWER;
        ptr[2] = (u8)hdev->inq_tx_power;
        ptr += 3;
    }
    // Source 0, which set_device_id accepts, leaves the field out. The length 9 is the type byte
    // plus four 16-bit numbers.
    if (hdev->devid_source > 0) {
        ptr[0] = 9;
        ptr[1] = EIR_DEVICE_ID;
        put_unaligned_le16(hdev->devid_source, ptr + 2);
        put_unaligned_le16(hdev->devid_vendor, ptr + 4);
        put_unaligned_le16(hdev->devid_product, ptr + 6);
        put_unaligned_le16(hdev->devid_version, ptr + 8);
        ptr += 10;
    }
    size_t left = HCI_MAX_EIR_LENGTH - (ptr - data);
    // Each limit is the two header bytes plus one value: 2 + 2, 2 + 4 and 2 + 16. With less space
    // eir_uuid_list would write a header without any UUID behind it.
    if (left >= 4) {
        size_t n = eir_uuid_list(hdev, ptr, left, 16, EIR_UUID16_ALL);
        ptr += n;
        left -= n;
    }
    if (left >= 6) {
        size_t n = eir_uuid_list(hdev, ptr, left, 32, EIR_UUID32_ALL);
        ptr += n;
        left -= n;
    }
    if (left >= 18)
        eir_uuid_list(hdev, ptr, left, 128, EIR_UUID128_ALL);
}

// Rebuilds the inquiry data and sends it if it differs from the last copy. Returns 0 without
// sending while the power is off, SSP is off, the controller lacks the feature, or the service
// cache holds updates back; callers may therefore call it after any change.
int update_eir(hci_dev* hdev)
{
    if (!hdev_powered(hdev) || !lmp_ext_inq_capable(hdev) || !test_bit(HCI_SSP_ENABLED, &hdev->dev_flags) ||
        test_bit(HCI_SERVICE_CACHE, &hdev->dev_flags))
        return 0;
    hci_cp_write_eir cp = {};
    create_eir(hdev, cp.data);
    if (!memcmp(cp.data, hdev->eir, sizeof(cp.data)))
        return 0;
    // The copy is what the next call compares with, which spares the controller a write of
    // identical data.
    memcpy(hdev->eir, cp.data, sizeof(cp.data));
    return hci_send_cmd(hdev, HCI_OP_WRITE_EIR, sizeof(cp), &cp);
}

// Used when SSP goes off. The stored copy is zeroed as well, so update_eir sees a difference and
// writes the data again once SSP is back on.
void clear_eir(hci_dev* hdev)
{
    if (!lmp_ext_inq_capable(hdev))
        return;
    memset(hdev->eir, 0, sizeof(hdev->eir));
    hci_cp_write_eir cp = {};
    hci_send_cmd(hdev, HCI_OP_WRITE_EIR, sizeof(cp), &cp);
}

// Sends the class if it differs from the one in hdev->dev_class. 0 can mean sent or nothing to do;
// HCI_PENDING_CLASS tells the two apart for class_answer.
int update_class(hci_dev* hdev)
{
    if (!hdev_powered(hdev) || test_bit(HCI_SERVICE_CACHE, &hdev->dev_flags))
        return 0;
    // The order on the wire is least significant byte first: minor, major, service classes.
    u8 cod[3] = {hdev->minor_class, hdev->major_class, get_service_classes(hdev)};
    if (!memcmp(cod, hdev->dev_class, 3))
        return 0;
    int err = hci_send_cmd(hdev, HCI_OP_WRITE_CLASS_OF_DEV, sizeof(cod), cod);
    // Stays set until mgmt_set_class_of_dev_complete. Meanwhile the commands that would change the
    // class again are answered as busy.
    if (err == 0)
        set_bit(HCI_PENDING_CLASS, &hdev->dev_flags);
    return err;
}

// name must have as many readable bytes as the field of the command, not just a terminated string;
// hdev->dev_name and the name in the set_local_name request both do.
int update_name(hci_dev* hdev, const u8* name)
{
    hci_cp_write_local_name cp;
    memcpy(cp.name, name, sizeof(cp.name));
    return hci_send_cmd(hdev, HCI_OP_WRITE_LOCAL_NAME, sizeof(cp), &cp);
}

// Answers a class-changing command: with the class unless it is still
// being written.
int class_answer(sock* sk, hci_dev* hdev, u16 opcode, const void* data, u16 len)
{
    if (!test_bit(HCI_PENDING_CLASS, &hdev->dev_flags))
        return cmd_complete(sk, hdev->id, opcode, 0, hdev->dev_class, 3);
    // mgmt_set_class_of_dev_complete answers this entry with the class once the controller has
    // replied.
    if (!mgmt_pending_add(sk, opcode, hdev, data, len))
        return -ENOMEM;
    return 0;
}

// Sets the major and minor class; the service byte comes from the registered UUIDs. The values are
// kept even with the power off, and mgmt_powered writes them later through update_class.
int set_dev_class(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* cp = static_cast<u8*>(data);
    u8 major = cp[0], minor = cp[1];
    if (!lmp_bredr_capable(hdev))
        return cmd_status(sk, hdev->id, MGMT_OP_SET_DEV_CLASS, MGMT_STATUS_NOT_SUPPORTED);
    hci_dev_lock(hdev);
    int err;
    if (test_bit(HCI_PENDING_CLASS, &hdev->dev_flags)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_DEV_CLASS, MGMT_STATUS_BUSY);
        goto unlock;
    }
    // The two low bits of the minor byte are the format type, and the three high bits of the major
    // byte already belong to the service classes. Minor 0x0c is accepted, 0x0d is refused.
    if ((minor & 0x03) != 0 || (major & 0xe0) != 0) {
        err = cmd_status(sk, hdev->id, MGMT_OP_SET_DEV_CLASS, MGMT_STATUS_INVALID_PARAMS);
        goto unlock;
    }
    hdev->major_class = major;
    hdev->minor_class = minor;
    if (!hdev_powered(hdev)) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_SET_DEV_CLASS, 0, hdev->dev_class, 3);
        goto unlock;
    }
    // A class command ends the waiting time of the cache. The flag is cleared first, both because
    // update_eir and update_class do nothing while it is set and because the delayed work then
    // returns early if it still runs.
    if (test_and_clear_bit(HCI_SERVICE_CACHE, &hdev->dev_flags)) {
        // The cache's work takes the lock itself.
        hci_dev_unlock(hdev);
        cancel_delayed_work_sync(&hdev->service_cache);
        hci_dev_lock(hdev);
        update_eir(hdev);
    }
    err = update_class(hdev);
    if (err >= 0)
        err = class_answer(sk, hdev, MGMT_OP_SET_DEV_CLASS, data, len);
unlock:
    hci_dev_unlock(hdev);
    return err;
}

// The parameters are 16 bytes of UUID and one byte of service class hint. The UUID joins the list
// first, since both the class and the inquiry data are computed from that list.
int add_uuid(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* cp = static_cast<u8*>(data);
    hci_dev_lock(hdev);
    int err;
    if (test_bit(HCI_PENDING_CLASS, &hdev->dev_flags)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_ADD_UUID, MGMT_STATUS_BUSY);
        goto unlock;
    }
    {
        // The block keeps u out of the way of the earlier jump to unlock: C++ does not allow a
        // goto past an initialised variable into its scope.
        auto* u = static_cast<bt_uuid*>(kmalloc(sizeof(bt_uuid), GFP_KERNEL));
        if (!u) {
            err = -ENOMEM;
            goto unlock;
        }
        memcpy(u->uuid, cp, 16);
        u->svc_hint = cp[16];
        u->size = get_uuid_size(cp);
        // Added at the end, so the UUIDs appear in the inquiry data in the order of registration.
        // The same UUID can be in the list more than once.
        list_add_tail(&u->list, &hdev->uuids);
    }
    err = update_class(hdev);
    if (err >= 0)
        err = update_eir(hdev);
    if (err >= 0)
        err = class_answer(sk, hdev, MGMT_OP_ADD_UUID, data, len);
unlock:
    hci_dev_unlock(hdev);
    return err;
}

// An all-zero UUID clears the whole list; another one removes its matching entries, and an unknown
// one is refused.
int remove_uuid(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* cp = static_cast<u8*>(data);
    static constexpr u8 any[16] = {};
    hci_dev_lock(hdev);
    int err;
    if (test_bit(HCI_PENDING_CLASS, &hdev->dev_flags)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_REMOVE_UUID, MGMT_STATUS_BUSY);
        goto unlock;
    }
    if (!memcmp(cp, any, 16)) {
        hci_uuids_clear(hdev);
        // Just the call that sets the flag starts the two-second timer. Until service_cache_off
        // runs, UUIDs being added change the list but send nothing, and this command is answered
        // at once with the present class.
        if (hdev_powered(hdev) && !test_and_set_bit(HCI_SERVICE_CACHE, &hdev->dev_flags)) {
            // A daemon re-registering its services gets one update at the end.
            queue_delayed_work(hdev->workqueue, &hdev->service_cache, msecs_to_jiffies(2000));
            err = cmd_complete(sk, hdev->id, MGMT_OP_REMOVE_UUID, 0, hdev->dev_class, 3);
            goto unlock;
        }
    } else {
        int found = 0;
        for (bt_uuid* u : list_entries(&hdev->uuids, &bt_uuid::list)) {
            // The walk goes on after a hit, since add_uuid accepts duplicates and they all have to
            // go.
            if (memcmp(u->uuid, cp, 16))
                continue;
            list_del(&u->list);
            kfree(u);
            found++;
        }
        if (!found) {
            err = cmd_status(sk, hdev->id, MGMT_OP_REMOVE_UUID, MGMT_STATUS_INVALID_PARAMS);
            goto unlock;
        }
    }
    err = update_class(hdev);
    if (err >= 0)
        err = update_eir(hdev);
    if (err >= 0)
        err = class_answer(sk, hdev, MGMT_OP_REMOVE_UUID, data, len);
unlock:
    hci_dev_unlock(hdev);
    return err;
}

// Four 16-bit numbers: source, vendor, product, version. Source 0 removes the field from the
// inquiry data, 1 and 2 name the registry of the vendor number, and higher values are refused.
int set_device_id(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* cp = static_cast<u8*>(data);
    u16 source = get_unaligned_le16(cp);
    if (source > 0x0002)
        return cmd_status(sk, hdev->id, MGMT_OP_SET_DEVICE_ID, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    hdev->devid_source = source;
    hdev->devid_vendor = get_unaligned_le16(cp + 2);
    hdev->devid_product = get_unaligned_le16(cp + 4);
    hdev->devid_version = get_unaligned_le16(cp + 6);
    int err = cmd_complete(sk, hdev->id, MGMT_OP_SET_DEVICE_ID, 0, nullptr, 0);
    // The inquiry data follows after the reply. It is sent just if the controller is in a state
    // for it, and its result does not change the answer.
    update_eir(hdev);
    hci_dev_unlock(hdev);
    return err;
}

// The request holds the full name in 249 bytes and then the short name in 11, together 260. The
// short name stays in the host and is stored at once, while the full name goes to a powered
// controller first.
int set_local_name(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* cp = static_cast<u8*>(data);
    hci_dev_lock(hdev);
    memcpy(hdev->short_name, cp + HCI_MAX_NAME_LENGTH + 1, sizeof(hdev->short_name));
    int err;
    if (!hdev_powered(hdev)) {
        memcpy(hdev->dev_name, cp, sizeof(hdev->dev_name));
        // With the power off the reply is the request itself, since it has the same layout as the
        // event. mgmt_powered writes the name to the controller later.
        err = cmd_complete(sk, hdev->id, MGMT_OP_SET_LOCAL_NAME, 0, data, len);
        if (err >= 0)
            err = mgmt_event(MGMT_EV_LOCAL_NAME_CHANGED, hdev, data, len, sk);
    } else if (!mgmt_pending_add(sk, MGMT_OP_SET_LOCAL_NAME, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        // hdev->dev_name is left alone here; mgmt_set_local_name_complete stores the name and
        // answers.
        err = update_name(hdev, cp);
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_SET_LOCAL_NAME, hdev));
    }
    hci_dev_unlock(hdev);
    return err;
}

// Lists the devices already reported as connected through mgmt_device_connected's side of the
// protocol, two bytes of count followed by address records.
int get_connections(sock* sk, hci_dev* hdev, void*, u16)
{
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_GET_CONNECTIONS, MGMT_STATUS_NOT_POWERED);
        hci_dev_unlock(hdev);
        return err;
    }
    int count = 0;
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list))
        if (test_bit(HCI_CONN_MGMT_CONNECTED, &c->flags))
            count++;
    // Sized from the first count, which includes audio links. The second pass may use less, and
    // the lock held throughout keeps it from needing more.
    size_t rp_len = 2 + count * sizeof(mgmt_addr_info);
    u8* rp = static_cast<u8*>(kmalloc(rp_len, GFP_KERNEL));
    if (!rp) {
        hci_dev_unlock(hdev);
        return -ENOMEM;
    }
    int i = 0;
    for (hci_conn* c : list_entries(&hdev->conn_hash.list, &hci_conn::list)) {
        if (!test_bit(HCI_CONN_MGMT_CONNECTED, &c->flags))
            continue;
        auto* a = reinterpret_cast<mgmt_addr_info*>(rp + 2 + i * sizeof(mgmt_addr_info));
        bacpy(&a->bdaddr, &c->dst);
        a->type = link_to_bdaddr(c->type, c->dst_type);
        // Audio links run beside an ACL link to the same device and are not listed. The index does
        // not advance, so the next record overwrites the one just written.
        if (c->type == SCO_LINK || c->type == ESCO_LINK)
            continue;
        i++;
    }
    put_unaligned_le16(i, rp);
    err = cmd_complete(sk, hdev->id, MGMT_OP_GET_CONNECTIONS, 0, rp, 2 + i * sizeof(mgmt_addr_info));
    kfree(rp);
    hci_dev_unlock(hdev);
    return err;
}

// Ends the link to one device. Refusals use cmd_complete so that the answer names the device;
// success is answered by mgmt_device_disconnected and a refusal of the controller by
// mgmt_disconnect_failed.
int disconnect(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* cp = static_cast<mgmt_addr_info*>(data);
    mgmt_addr_info rp = *cp;
    if (cp->type > BDADDR_LE_RANDOM)
        return cmd_complete(sk, hdev->id, MGMT_OP_DISCONNECT, MGMT_STATUS_INVALID_PARAMS, &rp, sizeof(rp));
    hci_dev_lock(hdev);
    int err;
    // Both LE address types share the LE link lookup, so the type in the request decides just
    // between ACL and LE.
    hci_conn* conn = cp->type == BDADDR_BREDR ? hci_conn_find_by_addr(hdev, ACL_LINK, &cp->bdaddr)
                                              : hci_conn_find_by_addr(hdev, LE_LINK, &cp->bdaddr);
    if (!test_bit(HCI_UP, &hdev->flags)) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_DISCONNECT, MGMT_STATUS_NOT_POWERED, &rp, sizeof(rp));
    } else if (mgmt_pending_find(MGMT_OP_DISCONNECT, hdev)) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_DISCONNECT, MGMT_STATUS_BUSY, &rp, sizeof(rp));
    } else if (!conn || conn->state == BT_OPEN || conn->state == BT_CLOSED) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_DISCONNECT, MGMT_STATUS_NOT_CONNECTED, &rp, sizeof(rp));
    } else if (!mgmt_pending_add(sk, MGMT_OP_DISCONNECT, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        hci_cp_disconnect dc;
        dc.handle = cpu_to_le16(conn->handle);
        dc.reason = HCI_ERROR_REMOTE_USER_TERM;
        err = hci_send_cmd(hdev, HCI_OP_DISCONNECT, sizeof(dc), &dc);
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_DISCONNECT, hdev));
    }
    hci_dev_unlock(hdev);
    return err;
}

// Starts an inquiry, an LE scan, or both in turn. The command stays pending until mgmt_discovering
// or mgmt_start_discovery_failed answers it.
int start_discovery(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    u8 type = *static_cast<u8*>(data);
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_START_DISCOVERY, MGMT_STATUS_NOT_POWERED);
    } else if (test_bit(HCI_PERIODIC_INQ, &hdev->dev_flags)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_START_DISCOVERY, MGMT_STATUS_BUSY);
    } else if (hdev->discovery.state != DISCOVERY_STOPPED) {
        err = cmd_status(sk, hdev->id, MGMT_OP_START_DISCOVERY, MGMT_STATUS_BUSY);
    } else if (!mgmt_pending_add(sk, MGMT_OP_START_DISCOVERY, hdev, data, len)) {
        err = -ENOMEM;
    } else {
        // Kept for later: stop_discovery compares its parameter with it, and the replies and the
        // discovering event report it.
        hdev->discovery.type = type;
        // Two kinds of failure are kept apart: refused holds a status for the requester, while a
        // negative err means that a command could not be sent and is returned as it is.
        u8 refused = 0;
        err = 0;
        switch (type) {
        case DISCOV_TYPE_BREDR:
            if (lmp_bredr_capable(hdev))
                err = hci_do_inquiry(hdev, INQUIRY_LEN_BREDR);
            else
                refused = MGMT_STATUS_NOT_SUPPORTED;
            break;
        case DISCOV_TYPE_LE:
            if (lmp_host_le_capable(hdev))
                err = hci_le_scan(hdev, LE_SCAN_ACTIVE, LE_SCAN_INT, LE_SCAN_WIN, LE_SCAN_TIMEOUT_LE_ONLY);
            else
                refused = MGMT_STATUS_NOT_SUPPORTED;
            break;
        // The LE scan comes first with its own, shared-time timeout; the inquiry is the second
        // half and starts in mgmt_interleaved_discovery.
        case DISCOV_TYPE_INTERLEAVED:
            if (lmp_host_le_capable(hdev) && lmp_bredr_capable(hdev))
                err = hci_le_scan(hdev, LE_SCAN_ACTIVE, LE_SCAN_INT, LE_SCAN_WIN, LE_SCAN_TIMEOUT_BREDR_LE);
            else
                refused = MGMT_STATUS_NOT_SUPPORTED;
            break;
        default:
            refused = MGMT_STATUS_INVALID_PARAMS;
            break;
        }
        // The pending entry was added before the type was examined, so each failing path has to
        // take it back, or the next attempt would find a stale command.
        if (refused) {
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_START_DISCOVERY, hdev));
            err = cmd_status(sk, hdev->id, MGMT_OP_START_DISCOVERY, refused);
        } else if (err < 0) {
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_START_DISCOVERY, hdev));
        } else {
            hci_discovery_set_state(hdev, DISCOVERY_STARTING);
        }
    }
    hci_dev_unlock(hdev);
    return err;
}

// What has to be cancelled depends on the phase: inquiry or scan while finding, a name request
// while resolving. The type must match the one that was started, and the replies carry it back.
int stop_discovery(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    u8 type = *static_cast<u8*>(data);
    hci_dev_lock(hdev);
    int err;
    if (!hci_discovery_active(hdev)) {
        u8 rp = type;
        err = cmd_complete(sk, hdev->id, MGMT_OP_STOP_DISCOVERY, MGMT_STATUS_REJECTED, &rp, 1);
    } else if (hdev->discovery.type != type) {
        u8 rp = type;
        err = cmd_complete(sk, hdev->id, MGMT_OP_STOP_DISCOVERY, MGMT_STATUS_INVALID_PARAMS, &rp, 1);
    } else if (!mgmt_pending_add(sk, MGMT_OP_STOP_DISCOVERY, hdev, data, len)) {
        err = -ENOMEM;
    } else if (hdev->discovery.state == DISCOVERY_FINDING) {
        // HCI_INQUIRY tells which half is running, so interleaved discovery is stopped correctly
        // in either.
        err = test_bit(HCI_INQUIRY, &hdev->flags) ? hci_cancel_inquiry(hdev) : hci_cancel_le_scan(hdev);
        if (err < 0)
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_STOP_DISCOVERY, hdev));
        else
            hci_discovery_set_state(hdev, DISCOVERY_STOPPING);
    } else {
        // Resolving: the name request under way is cancelled; with none
        // out, discovery ends here.
        inquiry_entry* e = hci_inquiry_cache_lookup_resolve(hdev, BDADDR_ANY, NAME_PENDING);
        if (!e) {
            mgmt_pending_remove(mgmt_pending_find(MGMT_OP_STOP_DISCOVERY, hdev));
            u8 rp = type;
            err = cmd_complete(sk, hdev->id, MGMT_OP_STOP_DISCOVERY, 0, &rp, 1);
            hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
        } else {
            err = hci_send_cmd(hdev, HCI_OP_REMOTE_NAME_REQ_CANCEL, sizeof(e->data.bdaddr), &e->data.bdaddr);
            if (err < 0)
                mgmt_pending_remove(mgmt_pending_find(MGMT_OP_STOP_DISCOVERY, hdev));
            else
                hci_discovery_set_state(hdev, DISCOVERY_STOPPING);
        }
    }
    hci_dev_unlock(hdev);
    return err;
}

// User space says whether it already knows the name of a device that was reported with the confirm
// flag of mgmt_device_found. This decides whether a name request is made later.
int confirm_name(sock* sk, hci_dev* hdev, void* data, u16)
{
    struct cp_confirm_name {
        mgmt_addr_info addr;
        u8 name_known;
    } __attribute__((packed));
    static_assert(sizeof(cp_confirm_name) == 8);
    auto* cp = static_cast<cp_confirm_name*>(data);
    hci_dev_lock(hdev);
    int err;
    if (!hci_discovery_active(hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_CONFIRM_NAME, MGMT_STATUS_FAILED);
    } else if (inquiry_entry* e = hci_inquiry_cache_lookup_unknown(hdev, &cp->addr.bdaddr); !e) {
        err = cmd_status(sk, hdev->id, MGMT_OP_CONFIRM_NAME, MGMT_STATUS_INVALID_PARAMS);
    } else {
        if (cp->name_known) {
            e->name_state = NAME_KNOWN;
            // A known name needs no request, so the entry leaves its list; the init form leaves
            // the node valid for a later list operation.
            list_del_init(&e->list);
        } else {
            e->name_state = NAME_NEEDED;
            hci_inquiry_cache_update_resolve(hdev, e);
        }
        err = cmd_complete(sk, hdev->id, MGMT_OP_CONFIRM_NAME, 0, &cp->addr, sizeof(cp->addr));
    }
    hci_dev_unlock(hdev);
    return err;
}

// The block list does the work. A failure to add, whatever its reason, is reported as
// MGMT_STATUS_FAILED, and the reply repeats the address record in both cases.
int block_device(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* cp = static_cast<mgmt_addr_info*>(data);
    if (cp->type > BDADDR_LE_RANDOM)
        return cmd_complete(sk, hdev->id, MGMT_OP_BLOCK_DEVICE, MGMT_STATUS_INVALID_PARAMS, cp, sizeof(*cp));
    hci_dev_lock(hdev);
    u8 status = hci_blacklist_add(hdev, &cp->bdaddr, cp->type) < 0 ? MGMT_STATUS_FAILED : 0;
    int err = cmd_complete(sk, hdev->id, MGMT_OP_BLOCK_DEVICE, status, cp, sizeof(*cp));
    hci_dev_unlock(hdev);
    return err;
}

int unblock_device(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* cp = static_cast<mgmt_addr_info*>(data);
    if (cp->type > BDADDR_LE_RANDOM)
        return cmd_complete(sk, hdev->id, MGMT_OP_UNBLOCK_DEVICE, MGMT_STATUS_INVALID_PARAMS, cp, sizeof(*cp));
    hci_dev_lock(hdev);
    // A failed removal is reported as invalid parameters, where block_device reports a general
    // failure.
    u8 status = hci_blacklist_del(hdev, &cp->bdaddr, cp->type) < 0 ? MGMT_STATUS_INVALID_PARAMS : 0;
    int err = cmd_complete(sk, hdev->id, MGMT_OP_UNBLOCK_DEVICE, status, cp, sizeof(*cp));
    hci_dev_unlock(hdev);
    return err;
}

// One table row. data_len is the exact parameter length, or the minimum if var_len is set;
// mgmt_control checks it first, so handlers can read that many bytes without a test of their own.
struct mgmt_handler {
    int (*func)(sock* sk, hci_dev* hdev, void* data, u16 len);
    bool var_len;
    // For variable commands this covers the fixed start alone; the handler itself has to check the
    // rest against len.
    size_t data_len;
};

// Indexed by opcode; commands without a handler here answer "unknown
// command".
constexpr mgmt_handler mgmt_handlers[] = {
    {nullptr, false, 0},
    {read_version, false, 0},
    {read_commands, false, 0},
    {read_index_list, false, 0},
    {read_controller_info, false, 0},
    {set_powered, false, 1},
    {set_discoverable, false, 3},
    {set_connectable, false, 1},
    {set_fast_connectable, false, 1},
    {set_pairable, false, 1},
    {set_link_security, false, 1},
    {set_ssp, false, 1},
    {set_hs, false, 1},
    {set_le, false, 1},
    {set_dev_class, false, 2},
    {set_local_name, false, 260},
    {add_uuid, false, 17},
    {remove_uuid, false, 16},
    {load_link_keys, true, 3},
    {load_long_term_keys, true, 2},
    {disconnect, false, 7},
    {get_connections, false, 0},
    {pin_code_reply, false, 24},
    {pin_code_neg_reply, false, 7},
    {set_io_capability, false, 1},
    {pair_device, false, 8},
    {cancel_pair_device, false, 7},
    {unpair_device, false, 8},
    {user_confirm_reply, false, 7},
    {user_confirm_neg_reply, false, 7},
    {user_passkey_reply, false, 11},
    {user_passkey_neg_reply, false, 7},
    {read_local_oob_data, false, 0},
    {add_remote_oob_data, false, 39},
    {remove_remote_oob_data, false, 7},
    {start_discovery, false, 1},
    {stop_discovery, false, 1},
    {confirm_name, false, 8},
    {block_device, false, 7},
    {unblock_device, false, 7},
    {set_device_id, false, 8},
};
// Slot 0 is empty and the 40 commands follow. A row in the wrong place would run another command's
// handler, so new ones go at the position of their opcode.
static_assert(sizeof(mgmt_handlers) / sizeof(mgmt_handlers[0]) == 41);

} // namespace

// Delayed work that ends the two seconds begun by remove_uuid: the collected UUID changes reach
// the controller in one update.
void service_cache_off(work_struct* work)
{
    hci_dev* hdev = container_of(work, hci_dev, service_cache.work);
    // The flag decides who does the update: if set_dev_class has cleared it, there is nothing left
    // to do. It also has to be clear before the two calls below, which return early while it is
    // set.
    if (!test_and_clear_bit(HCI_SERVICE_CACHE, &hdev->dev_flags))
        return;
    hci_dev_lock(hdev);
    update_eir(hdev);
    update_class(hdev);
    hci_dev_unlock(hdev);
}

extern "C" {

// Entry point for a frame written to a control socket: copy, check the header, find the
// controller, check opcode and length, run the handler. A malformed frame gives an error code,
// while a well-formed but unacceptable command gets a status reply.
int mgmt_control(sock* sk, msghdr* msg, size_t msglen)
{
    if (msglen < sizeof(mgmt_hdr))
        return -EINVAL;
    u8* buf = static_cast<u8*>(kmalloc(msglen, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int err;
    hci_dev* hdev = nullptr;
    if (memcpy_fromiovec(buf, msg->msg_iov, msglen)) {
        kfree(buf);
        return -EFAULT;
    }
    auto* hdr = reinterpret_cast<mgmt_hdr*>(buf);
    u16 opcode = le16_to_cpu(hdr->opcode);
    u16 index = le16_to_cpu(hdr->index);
    u16 len = le16_to_cpu(hdr->len);
    // The length in the header must match the bytes received exactly, so the handlers can rely on
    // len.
    if (len != msglen - sizeof(*hdr)) {
        kfree(buf);
        return -EINVAL;
    }
    // Declared ahead of the first jump to done, as a goto may not pass over an initialised
    // variable.
    const mgmt_handler* handler = nullptr;
    if (index != MGMT_INDEX_NONE) {
        // Takes a reference, which is dropped at done on each path, including the one where the
        // controller is being unregistered.
        hdev = hci_dev_get(index);
        if (!hdev || test_bit(HCI_UNREGISTER, &hdev->dev_flags)) {
            err = cmd_status(sk, index, opcode, MGMT_STATUS_INVALID_INDEX);
            goto done;
        }
    }
    if (opcode >= sizeof(mgmt_handlers) / sizeof(mgmt_handlers[0]) || !mgmt_handlers[opcode].func) {
        err = cmd_status(sk, index, opcode, MGMT_STATUS_UNKNOWN_COMMAND);
        goto done;
    }
    // Opcodes below MGMT_OP_READ_INFO concern the whole system and must come without an index; the
    // others need one. Handlers can therefore use hdev without a null test from READ_INFO on.
    if ((hdev && opcode < MGMT_OP_READ_INFO) || (!hdev && opcode >= MGMT_OP_READ_INFO)) {
        err = cmd_status(sk, index, opcode, MGMT_STATUS_INVALID_INDEX);
        goto done;
    }
    handler = &mgmt_handlers[opcode];
    if ((handler->var_len && len < handler->data_len) || (!handler->var_len && len != handler->data_len)) {
        err = cmd_status(sk, index, opcode, MGMT_STATUS_INVALID_PARAMS);
        goto done;
    }
    // True for the first accepted command to a controller. It moves the controller to management
    // control once, so later commands do not reset the pairable setting again.
    if (hdev && !test_and_set_bit(HCI_MGMT, &hdev->dev_flags)) {
        clear_bit(HCI_PAIRABLE, &hdev->dev_flags);
        // Under management nobody but the kernel answers the controller's
        // key requests: without an answer, whatever waits for a key (a
        // pairing, a link asked to be secure) waits for ever. Keys loaded
        // later replace the ones kept until then.
        set_bit(HCI_LINK_KEYS, &hdev->dev_flags);
    }
    // The parameters lie directly behind the header in buf, which is freed below. Whatever has to
    // last longer must be copied, as mgmt_pending_add does.
    err = handler->func(sk, hdev, buf + sizeof(*hdr), len);
    // A controller that began to go away after we found it is answered as a
    // missing one: its command could not be kept pending.
    if (err < 0 && hdev && test_bit(HCI_UNREGISTER, &hdev->dev_flags))
        err = cmd_status(sk, index, opcode, MGMT_STATUS_INVALID_INDEX);
    // A handled command reports the whole message as written, even if the handler answered with a
    // refusal.
    if (err >= 0)
        err = msglen;
done:
    if (hdev)
        hci_dev_put(hdev);
    kfree(buf);
    return err;
}

bool mgmt_valid_hdev(hci_dev* hdev) { return hdev->dev_type == HCI_BREDR; }

// Announces a new controller; the event has no body because the index is in the header. Other
// device types are not part of this protocol and give -ENOTSUPP.
int mgmt_index_added(hci_dev* hdev)
{
    if (!mgmt_valid_hdev(hdev))
        return -ENOTSUPP;
    return mgmt_event(MGMT_EV_INDEX_ADDED, hdev, nullptr, 0, nullptr);
}

// Pairings are flushed while their commands are still on the list; the sweep afterwards answers
// and frees what remains.
void mgmt_cancel_pending(hci_dev* hdev)
{
    pairing_flush(hdev, MGMT_STATUS_INVALID_INDEX);
    cmd_status_all(0, hdev, MGMT_STATUS_INVALID_INDEX);
}

// Waiting commands are answered before the removal is announced, so a requester hears about its
// command first.
int mgmt_index_removed(hci_dev* hdev)
{
    if (!mgmt_valid_hdev(hdev))
        return -ENOTSUPP;
    mgmt_cancel_pending(hdev);
    return mgmt_event(MGMT_EV_INDEX_REMOVED, hdev, nullptr, 0, nullptr);
}

// Called when the power state has changed. It answers the waiting power commands, passes stored
// settings to the controller or drops what waited for it, and then announces the settings. Without
// management in use it does nothing. The caller holds the controller lock, as set_powered does.
int mgmt_powered(hci_dev* hdev, u8 powered)
{
    if (!test_bit(HCI_MGMT, &hdev->dev_flags))
        return 0;
    // Answered first, so that the sweep in the power-off branch below does not refuse the very
    // command that switched the controller off.
    sock* first = settings_rsp_all(MGMT_OP_SET_POWERED, hdev);
    if (powered) {
        // The settings made while the controller was off go to it now.
        if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags) && !lmp_host_ssp_capable(hdev)) {
            u8 ssp = 1;
            hci_send_cmd(hdev, HCI_OP_WRITE_SSP_MODE, 1, &ssp);
        }
        if (test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) {
            hci_cp_write_le_host_supported cp = {1, (u8)lmp_le_br_capable(hdev)};
            // Sent if LE is not yet on in the controller, or if its simultaneous mode differs from
            // what it is capable of.
            if (!lmp_host_le_capable(hdev) || cp.simul != lmp_host_le_br_capable(hdev))
                hci_send_cmd(hdev, HCI_OP_WRITE_LE_HOST_SUPPORTED, sizeof(cp), &cp);
        }
        u8 link_sec = test_bit(HCI_LINK_SECURITY, &hdev->dev_flags);
        // Unlike SSP, this is written in both directions: a controller left with authentication on
        // is switched back if the setting is off.
        if (link_sec != test_bit(HCI_AUTH, &hdev->flags))
            hci_send_cmd(hdev, HCI_OP_WRITE_AUTH_ENABLE, sizeof(link_sec), &link_sec);
        if (lmp_bredr_capable(hdev)) {
            u8 scan = 0;
            if (test_bit(HCI_CONNECTABLE, &hdev->dev_flags))
                scan |= SCAN_PAGE;
            if (test_bit(HCI_DISCOVERABLE, &hdev->dev_flags))
                scan |= SCAN_INQUIRY;
            // With neither flag set nothing is written.
            if (scan)
                hci_send_cmd(hdev, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
            update_class(hdev);
            update_name(hdev, hdev->dev_name);
            update_eir(hdev);
        }
    } else {
        // Whatever waited for the controller will not get it now.
        pairing_flush(hdev, MGMT_STATUS_NOT_POWERED);
        cmd_status_all(0, hdev, MGMT_STATUS_NOT_POWERED);
        static constexpr u8 zero_class[3] = {};
        // A controller without power has no class, so listeners are told that it is zero, unless
        // it was zero before.
        if (memcmp(hdev->dev_class, zero_class, 3))
            mgmt_event(MGMT_EV_CLASS_OF_DEV_CHANGED, hdev, zero_class, 3, nullptr);
    }
    int err = new_settings(hdev, first);
    if (first)
        sock_put(first);
    return err;
}

// Answers a waiting power-on with a failure. The first parameter byte is the requested state, so a
// waiting power-off is left in place.
void mgmt_power_on_failed(hci_dev* hdev)
{
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_SET_POWERED, hdev);
    if (cmd && *static_cast<u8*>(cmd->param)) {
        cmd_status(cmd->sk, hdev->id, MGMT_OP_SET_POWERED, MGMT_STATUS_FAILED);
        mgmt_pending_remove(cmd);
    }
}

// Answers a waiting power command if the controller has reached the state it asked for; otherwise
// the command keeps waiting. The comparison works because set_powered admits just 0 and 1.
void mgmt_power_settled(hci_dev* hdev)
{
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_SET_POWERED, hdev);
    bool powered = hdev_powered(hdev);
    if (cmd && *static_cast<u8*>(cmd->param) == powered)
        mgmt_powered(hdev, powered);
}

// Takes over the discoverable state. The flag changes before the replies are built, since they
// read it; the event follows just for a real change and spares the first requester.
int mgmt_discoverable(hci_dev* hdev, u8 discoverable)
{
    bool changed = discoverable ? !test_and_set_bit(HCI_DISCOVERABLE, &hdev->dev_flags)
                                : test_and_clear_bit(HCI_DISCOVERABLE, &hdev->dev_flags);
    sock* first = settings_rsp_all(MGMT_OP_SET_DISCOVERABLE, hdev);
    if (changed)
        new_settings(hdev, first);
    if (first)
        sock_put(first);
    return 0;
}

// The counterpart of mgmt_discoverable for page scan, with the same order: flag, replies, event,
// release of the socket.
int mgmt_connectable(hci_dev* hdev, u8 connectable)
{
    bool changed = connectable ? !test_and_set_bit(HCI_CONNECTABLE, &hdev->dev_flags)
                               : test_and_clear_bit(HCI_CONNECTABLE, &hdev->dev_flags);
    sock* first = settings_rsp_all(MGMT_OP_SET_CONNECTABLE, hdev);
    if (changed)
        new_settings(hdev, first);
    if (first)
        sock_put(first);
    return 0;
}

// The bits of the scan byte tell which commands could have caused the write. Discoverable writes
// both bits, so a failure with both set refuses waiting commands of either kind.
int mgmt_write_scan_failed(hci_dev* hdev, u8 scan, u8 status)
{
    u8 mgmt_err = mgmt_status(status);
    if (scan & SCAN_PAGE)
        cmd_status_all(MGMT_OP_SET_CONNECTABLE, hdev, mgmt_err);
    if (scan & SCAN_INQUIRY)
        cmd_status_all(MGMT_OP_SET_DISCOVERABLE, hdev, mgmt_err);
    return 0;
}

// Reports a new connection. The body is address 6, type 1, flags 4, data length 2, which puts the
// data at offset 13; name and class follow there as length, type and value fields.
int mgmt_device_connected(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 flags,
                          const u8* name, u8 name_len, const u8* dev_class)
{
    u8 buf[512];
    u16 eir_len = 0;
    bacpy(reinterpret_cast<bdaddr_t*>(buf), bdaddr);
    buf[6] = link_to_bdaddr(link_type, addr_type);
    put_unaligned_le32(flags, buf + 7);
    u8* eir = buf + 13;
    // A name of 4 bytes takes 6 and a class 5, so eir_len is 11 and the event body 24 bytes. Type
    // 0x09 is the complete name, 0x0d the device class.
    if (name_len > 0) {
        eir[eir_len++] = name_len + 1;
        eir[eir_len++] = 0x09;
        memcpy(eir + eir_len, name, name_len);
        eir_len += name_len;
    }
    // A class of zero is treated like a missing one and is not sent.
    if (dev_class && memcmp(dev_class, "\0\0\0", 3) != 0) {
        eir[eir_len++] = 4;
        eir[eir_len++] = 0x0d;
        memcpy(eir + eir_len, dev_class, 3);
        eir_len += 3;
    }
    put_unaligned_le16(eir_len, buf + 11);
    return mgmt_event(MGMT_EV_DEVICE_CONNECTED, hdev, buf, 13 + eir_len, nullptr);
}

// Answers the waiting disconnect command, then reports the lost link to the others, then completes
// unpair commands that waited for the link to end.
int mgmt_device_disconnected(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 reason)
{
    u8 ev[8];
    bacpy(reinterpret_cast<bdaddr_t*>(ev), bdaddr);
    ev[6] = link_to_bdaddr(link_type, addr_type);
    ev[7] = reason;
    sock* sk = nullptr;
    mgmt_pending_foreach(MGMT_OP_DISCONNECT, hdev, [&](pending_cmd* cmd) {
        // The reply repeats the address record from the request, which was saved as the parameters
        // of the pending command.
        cmd_complete(cmd->sk, cmd->index, MGMT_OP_DISCONNECT, 0, cmd->param, sizeof(mgmt_addr_info));
        if (!sk) {
            sk = cmd->sk;
            // The event below needs the socket after the command and its reference are gone.
            sock_hold(sk);
        }
        mgmt_pending_remove(cmd);
    });
    int err = mgmt_event(MGMT_EV_DEVICE_DISCONNECTED, hdev, ev, sizeof(ev), sk);
    if (sk)
        sock_put(sk);
    unpair_device_complete_all(hdev);
    return err;
}

// The unpair commands are completed in any case; -ENOENT then means just that no disconnect
// command was waiting for this result.
int mgmt_disconnect_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status)
{
    unpair_device_complete_all(hdev);
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_DISCONNECT, hdev);
    if (!cmd)
        return -ENOENT;
    mgmt_addr_info rp;
    bacpy(&rp.bdaddr, bdaddr);
    rp.type = link_to_bdaddr(link_type, addr_type);
    int err = cmd_complete(cmd->sk, cmd->index, MGMT_OP_DISCONNECT, mgmt_status(status), &rp, sizeof(rp));
    mgmt_pending_remove(cmd);
    return err;
}

int mgmt_connect_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status)
{
    return addr_status_event(MGMT_EV_CONNECT_FAILED, hdev, bdaddr, link_type, addr_type, mgmt_status(status));
}




// HCI_AUTH already shows the controller's new state, and the setting is made to follow it. On
// failure the setting stays and the waiting commands are refused.
int mgmt_auth_enable_complete(hci_dev* hdev, u8 status)
{
    if (status) {
        cmd_status_all(MGMT_OP_SET_LINK_SECURITY, hdev, mgmt_status(status));
        return 0;
    }
    bool changed = test_bit(HCI_AUTH, &hdev->flags) ? !test_and_set_bit(HCI_LINK_SECURITY, &hdev->dev_flags)
                                                    : test_and_clear_bit(HCI_LINK_SECURITY, &hdev->dev_flags);
    sock* first = settings_rsp_all(MGMT_OP_SET_LINK_SECURITY, hdev);
    if (changed)
        new_settings(hdev, first);
    if (first)
        sock_put(first);
    return 0;
}

// Called with the result of writing the SSP mode, whether set_ssp or mgmt_powered sent it.
int mgmt_ssp_enable_complete(hci_dev* hdev, u8 enable, u8 status)
{
    if (status) {
        // An enable can fail for a flag set while the power was off. The flag is taken back and
        // everyone is told, as no single requester is responsible.
        if (enable && test_and_clear_bit(HCI_SSP_ENABLED, &hdev->dev_flags))
            new_settings(hdev, nullptr);
        cmd_status_all(MGMT_OP_SET_SSP, hdev, mgmt_status(status));
        return 0;
    }
    bool changed = enable ? !test_and_set_bit(HCI_SSP_ENABLED, &hdev->dev_flags)
                          : test_and_clear_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
    sock* first = settings_rsp_all(MGMT_OP_SET_SSP, hdev);
    if (changed)
        new_settings(hdev, first);
    if (first)
        sock_put(first);
    // Extended inquiry data goes with SSP: it is written when the mode is on and cleared when it
    // is off. The flag has to be settled first, because update_eir tests it.
    if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags))
        update_eir(hdev);
    else
        clear_eir(hdev);
    return 0;
}

// Ends the busy time begun by update_class and answers the commands that class_answer left
// waiting, whichever of the three they were.
int mgmt_set_class_of_dev_complete(hci_dev* hdev, const u8* dev_class, u8 status)
{
    // Cleared on failure as well, or later class commands would be refused as busy for good.
    clear_bit(HCI_PENDING_CLASS, &hdev->dev_flags);
    sock* first = nullptr;
    static constexpr u16 class_ops[] = {MGMT_OP_SET_DEV_CLASS, MGMT_OP_ADD_UUID, MGMT_OP_REMOVE_UUID};
    for (u16 op : class_ops) {
        mgmt_pending_foreach(op, hdev, [&](pending_cmd* cmd) {
            // The replies carry the class stored in hdev, while the event below carries the one
            // passed in.
            cmd_complete(cmd->sk, cmd->index, cmd->opcode, mgmt_status(status), hdev->dev_class, 3);
            list_del(&cmd->list);
            if (!first) {
                first = cmd->sk;
                sock_hold(first);
            }
            mgmt_pending_free(cmd);
        });
    }
    int err = 0;
    // Goes to every control socket, the requesters included, and just on success.
    if (!status)
        err = mgmt_event(MGMT_EV_CLASS_OF_DEV_CHANGED, hdev, dev_class, 3, nullptr);
    if (first)
        sock_put(first);
    return err;
}

int mgmt_set_local_name_complete(hci_dev* hdev, const u8* name, u8 status)
{
    bool changed = false;
    if (memcmp(name, hdev->dev_name, HCI_MAX_NAME_LENGTH)) {
        memcpy(hdev->dev_name, name, HCI_MAX_NAME_LENGTH);
        changed = true;
    }
    // The layout of the request in set_local_name: 249 bytes of full name, then 11 of short name.
    // Both copies leave out the last byte, which stays 0 as terminator.
    u8 ev[HCI_MAX_NAME_LENGTH + 1 + HCI_MAX_SHORT_NAME_LENGTH + 1] = {};
    memcpy(ev, name, HCI_MAX_NAME_LENGTH);
    memcpy(ev + HCI_MAX_NAME_LENGTH + 1, hdev->short_name, HCI_MAX_SHORT_NAME_LENGTH);
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_SET_LOCAL_NAME, hdev);
    if (cmd) {
        // A requested name is announced even if the stored one already equals it, since the short
        // name may be new.
        changed = true;
        if (status) {
            cmd_status(cmd->sk, hdev->id, MGMT_OP_SET_LOCAL_NAME, mgmt_status(status));
            mgmt_pending_remove(cmd);
            return 0;
        }
        int err = cmd_complete(cmd->sk, hdev->id, MGMT_OP_SET_LOCAL_NAME, 0, ev, sizeof(ev));
        if (err < 0) {
            mgmt_pending_remove(cmd);
            return err;
        }
    }
    int err = 0;
    if (changed)
        err = mgmt_event(MGMT_EV_LOCAL_NAME_CHANGED, hdev, ev, sizeof(ev), cmd ? cmd->sk : nullptr);
    // During controller initialisation the inquiry data is not touched.
    if (!test_bit(HCI_INIT, &hdev->flags))
        update_eir(hdev);
    // Removed last, because the event above still uses the socket held by this entry.
    if (cmd)
        mgmt_pending_remove(cmd);
    return err;
}

// The same steps as mgmt_ssp_enable_complete, without the inquiry data: a failed enable takes the
// flag back, a success settles it and answers.
int mgmt_le_enable_complete(hci_dev* hdev, u8 enable, u8 status)
{
    if (status) {
        if (enable && test_and_clear_bit(HCI_LE_ENABLED, &hdev->dev_flags))
            new_settings(hdev, nullptr);
        cmd_status_all(MGMT_OP_SET_LE, hdev, mgmt_status(status));
        return 0;
    }
    bool changed = enable ? !test_and_set_bit(HCI_LE_ENABLED, &hdev->dev_flags)
                          : test_and_clear_bit(HCI_LE_ENABLED, &hdev->dev_flags);
    sock* first = settings_rsp_all(MGMT_OP_SET_LE, hdev);
    if (changed)
        new_settings(hdev, first);
    if (first)
        sock_put(first);
    return 0;
}

// Reports a device seen by inquiry or scan. The body is address 6, type 1, signal strength 1,
// flags 4, data length 2, so the data begins at offset 14.
int mgmt_device_found(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, const u8* dev_class,
                      s8 rssi, u8 cfm_name, u8 ssp, const u8* eir, u16 eir_len)
{
    // Room for the record, the data and a class field.
    u8 buf[512] = {};
    // The 5 bytes are the class field that may be appended, so eir_len may be at most 512 - 14 - 5
    // = 493.
    if (14 + eir_len + 5 > sizeof(buf))
        return -EINVAL;
    bacpy(reinterpret_cast<bdaddr_t*>(buf), bdaddr);
    buf[6] = link_to_bdaddr(link_type, addr_type);
    buf[7] = (u8)rssi;
    // Bit 0 asks user space to answer with confirm_name; bit 1 marks a device without SSP.
    u32 flags = (cfm_name ? 0x1 : 0) | (!ssp ? 0x2 : 0);
    put_unaligned_le32(flags, buf + 8);
    u8* e = buf + 14;
    if (eir_len > 0)
        memcpy(e, eir, eir_len);
    bool has_class = false;
    // Steps from field to field: with 02 0a 04 04 0d and three class bytes it goes from offset 0
    // to 3 and finds type 0x0d. A zero length or a field reaching past the end stops it, so broken
    // data is not read beyond eir_len.
    for (unsigned off = 0; off + 1 < eir_len && e[off] && off + e[off] + 1 <= eir_len;) {
        if (e[off + 1] == 0x0d)
            has_class = true;
        off += e[off] + 1;
    }
    // The class from the inquiry result is added just if the device did not send one itself, which
    // avoids a duplicate field.
    if (dev_class && !has_class) {
        e[eir_len++] = 4;
        e[eir_len++] = 0x0d;
        memcpy(e + eir_len, dev_class, 3);
        eir_len += 3;
    }
    put_unaligned_le16(eir_len, buf + 12);
    return mgmt_event(MGMT_EV_DEVICE_FOUND, hdev, buf, 14 + eir_len, nullptr);
}

// A resolved name is sent as another device-found event whose data is a single name field.
// name_len may be at most HCI_MAX_NAME_LENGTH, the space reserved in buf.
int mgmt_remote_name(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, s8 rssi, const u8* name,
                     u8 name_len)
{
    u8 buf[14 + HCI_MAX_NAME_LENGTH + 2] = {};
    bacpy(reinterpret_cast<bdaddr_t*>(buf), bdaddr);
    buf[6] = link_to_bdaddr(link_type, addr_type);
    // The signed value keeps its bit pattern: -60 is sent as 0xc4.
    buf[7] = (u8)rssi;
    u8* e = buf + 14;
    e[0] = name_len + 1;
    e[1] = 0x09;
    memcpy(e + 2, name, name_len);
    put_unaligned_le16(name_len + 2, buf + 12);
    return mgmt_event(MGMT_EV_DEVICE_FOUND, hdev, buf, 14 + name_len + 2, nullptr);
}

// Second half of interleaved discovery, the inquiry after the LE scan. It takes the controller
// lock itself, so the caller must not hold it. If the inquiry cannot be sent, discovery ends here.
int mgmt_interleaved_discovery(hci_dev* hdev)
{
    hci_dev_lock(hdev);
    int err = hci_do_inquiry(hdev, INQUIRY_LEN_BREDR_LE);
    if (err < 0)
        hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
    hci_dev_unlock(hdev);
    return err;
}

// The state returns to stopped even if no command is waiting, so a new discovery can start;
// -ENOENT just reports that nobody had to be answered.
int mgmt_start_discovery_failed(hci_dev* hdev, u8 status)
{
    hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_START_DISCOVERY, hdev);
    if (!cmd)
        return -ENOENT;
    u8 type = hdev->discovery.type;
    int err = cmd_complete(cmd->sk, hdev->id, cmd->opcode, mgmt_status(status), &type, 1);
    mgmt_pending_remove(cmd);
    return err;
}

// Unlike a failed start, this leaves the discovery state alone and just refuses the waiting
// command.
int mgmt_stop_discovery_failed(hci_dev* hdev, u8 status)
{
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_STOP_DISCOVERY, hdev);
    if (!cmd)
        return -ENOENT;
    u8 type = hdev->discovery.type;
    int err = cmd_complete(cmd->sk, hdev->id, cmd->opcode, mgmt_status(status), &type, 1);
    mgmt_pending_remove(cmd);
    return err;
}

// Called when discovery has begun or ended. It answers the matching start or stop command, and
// then sends the event to everyone, the requester included.
int mgmt_discovering(hci_dev* hdev, u8 discovering)
{
    pending_cmd* cmd = discovering ? mgmt_pending_find(MGMT_OP_START_DISCOVERY, hdev)
                                   : mgmt_pending_find(MGMT_OP_STOP_DISCOVERY, hdev);
    if (cmd) {
        u8 type = hdev->discovery.type;
        cmd_complete(cmd->sk, hdev->id, cmd->opcode, 0, &type, 1);
        mgmt_pending_remove(cmd);
    }
    u8 ev[2] = {(u8)hdev->discovery.type, discovering};
    return mgmt_event(MGMT_EV_DISCOVERING, hdev, ev, sizeof(ev), nullptr);
}

// The type is already in the protocol's form, so it does not pass through link_to_bdaddr.
int mgmt_device_blocked(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type)
{
    u8 ev[7];
    bacpy(reinterpret_cast<bdaddr_t*>(ev), bdaddr);
    ev[6] = type;
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_BLOCK_DEVICE, hdev);
    return mgmt_event(MGMT_EV_DEVICE_BLOCKED, hdev, ev, sizeof(ev), cmd ? cmd->sk : nullptr);
}

int mgmt_device_unblocked(hci_dev* hdev, const bdaddr_t* bdaddr, u8 type)
{
    u8 ev[7];
    bacpy(reinterpret_cast<bdaddr_t*>(ev), bdaddr);
    ev[6] = type;
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_UNBLOCK_DEVICE, hdev);
    return mgmt_event(MGMT_EV_DEVICE_UNBLOCKED, hdev, ev, sizeof(ev), cmd ? cmd->sk : nullptr);
}

void mgmt_reenable_advertising(hci_dev*) {}

} // extern "C"
