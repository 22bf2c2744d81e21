// Management pairing and keys: pair, cancel and unpair, the PIN,
// confirmation and passkey answers relayed to the controller, the IO
// capability, loading stored link and long-term keys, out-of-band data,
// and the events that report pairing progress and new keys.
#include <net/bluetooth/mgmt.h>
#include <net/bluetooth/smp.h>

#include "hci_internal.h"
#include "mgmt_internal.h"

#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/unaligned.h>

namespace {

struct mgmt_cp_pair_device {
    mgmt_addr_info addr;
    u8 io_cap;
} __attribute__((packed));
static_assert(sizeof(mgmt_cp_pair_device) == 8);

struct mgmt_cp_unpair_device {
    mgmt_addr_info addr;
    u8 disconnect;
} __attribute__((packed));
static_assert(sizeof(mgmt_cp_unpair_device) == 8);

struct mgmt_cp_pin_code_reply {
    mgmt_addr_info addr;
    u8 pin_len;
    u8 pin_code[16];
} __attribute__((packed));
static_assert(sizeof(mgmt_cp_pin_code_reply) == 24);

struct mgmt_cp_user_passkey_reply {
    mgmt_addr_info addr;
    __le32 passkey;
} __attribute__((packed));
static_assert(sizeof(mgmt_cp_user_passkey_reply) == 11);

struct mgmt_link_key_info {
    mgmt_addr_info addr;
    u8 type;
    u8 val[16];
    u8 pin_len;
} __attribute__((packed));
static_assert(sizeof(mgmt_link_key_info) == 25);

struct mgmt_ltk_info {
    mgmt_addr_info addr;
    u8 authenticated;
    u8 master;
    u8 enc_size;
    __le16 ediv;
    u8 rand[8];
    u8 val[16];
} __attribute__((packed));
static_assert(sizeof(mgmt_ltk_info) == 36 && offsetof(mgmt_ltk_info, ediv) == 10);

struct mgmt_cp_add_remote_oob_data {
    mgmt_addr_info addr;
    u8 hash[16];
    u8 randomizer[16];
} __attribute__((packed));
static_assert(sizeof(mgmt_cp_add_remote_oob_data) == 39);

constexpr u8 IO_CAP_NO_INPUT_OUTPUT = 0x03;
// LE address types as the controller and the key store number them.
constexpr u8 LE_ADDR_PUBLIC = 0x00, LE_ADDR_RANDOM = 0x01;

pending_cmd* find_pairing(hci_conn* conn)
{
    for (pending_cmd* cmd : list_entries(&conn->hdev->mgmt_pending, &pending_cmd::list))
        if (cmd->opcode == MGMT_OP_PAIR_DEVICE && cmd->user_data == conn)
            return cmd;
    return nullptr;
}

void pairing_complete(pending_cmd* cmd, u8 status)
{
    auto* conn = static_cast<hci_conn*>(cmd->user_data);
    mgmt_addr_info rp;
    bacpy(&rp.bdaddr, &conn->dst);
    rp.type = link_to_bdaddr(conn->type, conn->dst_type);
    cmd_complete(cmd->sk, cmd->index, MGMT_OP_PAIR_DEVICE, status, &rp, sizeof(rp));
    conn->connect_cfm_cb = nullptr;
    conn->security_cfm_cb = nullptr;
    conn->disconn_cfm_cb = nullptr;
    hci_conn_use_put(conn);
    mgmt_pending_remove(cmd);
}

void pairing_complete_cb(hci_conn* conn, u8 status)
{
    if (pending_cmd* cmd = find_pairing(conn))
        pairing_complete(cmd, mgmt_status(status));
}

void le_connect_complete_cb(hci_conn* conn, u8 status)
{
    if (!status)
        return;
    if (pending_cmd* cmd = find_pairing(conn))
        pairing_complete(cmd, mgmt_status(status));
}

// The answer of the daemon to a pairing question, relayed to the
// controller.
int user_pairing_resp(sock* sk, hci_dev* hdev, const mgmt_addr_info* addr, u16 mgmt_op, u16 hci_op, __le32 passkey)
{
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        err = cmd_status(sk, hdev->id, mgmt_op, MGMT_STATUS_NOT_POWERED);
        hci_dev_unlock(hdev);
        return err;
    }
    hci_conn* conn = hci_conn_find_by_addr(hdev, addr->type == BDADDR_BREDR ? ACL_LINK : LE_LINK, &addr->bdaddr);
    if (!conn) {
        err = cmd_status(sk, hdev->id, mgmt_op, MGMT_STATUS_NOT_CONNECTED);
        hci_dev_unlock(hdev);
        return err;
    }
    if (addr->type != BDADDR_BREDR) {
        // LE answers belong to the Security Manager; nothing stays pending.
        u8 status = smp_user_confirm_reply(conn, mgmt_op, passkey) ? MGMT_STATUS_FAILED : MGMT_STATUS_SUCCESS;
        err = cmd_status(sk, hdev->id, mgmt_op, status);
        hci_dev_unlock(hdev);
        return err;
    }
    pending_cmd* cmd = mgmt_pending_add(sk, mgmt_op, hdev, &addr->bdaddr, sizeof(addr->bdaddr));
    if (!cmd) {
        hci_dev_unlock(hdev);
        return -ENOMEM;
    }
    if (hci_op == HCI_OP_USER_PASSKEY_REPLY) {
        hci_cp_user_passkey_reply cp;
        bacpy(&cp.bdaddr, &addr->bdaddr);
        cp.passkey = passkey;
        err = hci_send_cmd(hdev, hci_op, sizeof(cp), &cp);
    } else {
        err = hci_send_cmd(hdev, hci_op, sizeof(addr->bdaddr), &addr->bdaddr);
    }
    if (err < 0)
        mgmt_pending_remove(cmd);
    hci_dev_unlock(hdev);
    return err;
}

// Answers the newest pending reply command of an opcode with the
// controller's status and the address.
int reply_complete(hci_dev* hdev, u16 opcode, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status)
{
    pending_cmd* cmd = mgmt_pending_find(opcode, hdev);
    if (!cmd)
        return -ENOENT;
    mgmt_addr_info rp;
    bacpy(&rp.bdaddr, bdaddr);
    rp.type = link_to_bdaddr(link_type, addr_type);
    int err = cmd_complete(cmd->sk, hdev->id, opcode, mgmt_status(status), &rp, sizeof(rp));
    mgmt_pending_remove(cmd);
    return err;
}

} // namespace

int set_io_capability(sock* sk, hci_dev* hdev, void* data, u16)
{
    hci_dev_lock(hdev);
    hdev->io_capability = *static_cast<u8*>(data);
    hci_dev_unlock(hdev);
    return cmd_complete(sk, hdev->id, MGMT_OP_SET_IO_CAPABILITY, 0, nullptr, 0);
}

int pair_device(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* cp = static_cast<mgmt_cp_pair_device*>(data);
    mgmt_addr_info rp = cp->addr;
    if (cp->addr.type > BDADDR_LE_RANDOM)
        return cmd_complete(sk, hdev->id, MGMT_OP_PAIR_DEVICE, MGMT_STATUS_INVALID_PARAMS, &rp, sizeof(rp));
    hci_dev_lock(hdev);
    int err = 0;
    if (!hdev_powered(hdev)) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_PAIR_DEVICE, MGMT_STATUS_NOT_POWERED, &rp, sizeof(rp));
        hci_dev_unlock(hdev);
        return err;
    }
    // Dedicated bonding, with protection against a man in the middle
    // unless our side can neither show nor take anything.
    u8 auth_type = cp->io_cap == IO_CAP_NO_INPUT_OUTPUT ? HCI_AT_DEDICATED_BONDING : HCI_AT_DEDICATED_BONDING_MITM;
    hci_conn* conn = cp->addr.type == BDADDR_BREDR
                         ? hci_connect(hdev, ACL_LINK, &cp->addr.bdaddr, cp->addr.type, BT_SECURITY_MEDIUM, auth_type)
                         : hci_connect(hdev, LE_LINK, &cp->addr.bdaddr, cp->addr.type, BT_SECURITY_MEDIUM, auth_type);
    if (IS_ERR(conn)) {
        u8 status = PTR_ERR(conn) == -EBUSY ? MGMT_STATUS_BUSY : MGMT_STATUS_CONNECT_FAILED;
        err = cmd_complete(sk, hdev->id, MGMT_OP_PAIR_DEVICE, status, &rp, sizeof(rp));
        hci_dev_unlock(hdev);
        return err;
    }
    if (conn->connect_cfm_cb) {
        hci_conn_use_put(conn);
        err = cmd_complete(sk, hdev->id, MGMT_OP_PAIR_DEVICE, MGMT_STATUS_BUSY, &rp, sizeof(rp));
        hci_dev_unlock(hdev);
        return err;
    }
    pending_cmd* cmd = mgmt_pending_add(sk, MGMT_OP_PAIR_DEVICE, hdev, data, len);
    if (!cmd) {
        hci_conn_use_put(conn);
        hci_dev_unlock(hdev);
        return -ENOMEM;
    }
    conn->connect_cfm_cb = cp->addr.type == BDADDR_BREDR ? pairing_complete_cb : le_connect_complete_cb;
    conn->security_cfm_cb = pairing_complete_cb;
    conn->disconn_cfm_cb = pairing_complete_cb;
    conn->io_capability = cp->io_cap;
    cmd->user_data = conn;
    if (conn->state == BT_CONNECTED && hci_conn_security(conn, BT_SECURITY_MEDIUM, auth_type))
        pairing_complete(cmd, 0);
    hci_dev_unlock(hdev);
    return 0;
}

int cancel_pair_device(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* addr = static_cast<mgmt_addr_info*>(data);
    hci_dev_lock(hdev);
    int err;
    pending_cmd* cmd = nullptr;
    if (!hdev_powered(hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_CANCEL_PAIR_DEVICE, MGMT_STATUS_NOT_POWERED);
    } else if (!(cmd = mgmt_pending_find(MGMT_OP_PAIR_DEVICE, hdev)) ||
               bacmp(&addr->bdaddr, &static_cast<hci_conn*>(cmd->user_data)->dst) != 0) {
        err = cmd_status(sk, hdev->id, MGMT_OP_CANCEL_PAIR_DEVICE, MGMT_STATUS_INVALID_PARAMS);
    } else {
        pairing_complete(cmd, MGMT_STATUS_CANCELLED);
        err = cmd_complete(sk, hdev->id, MGMT_OP_CANCEL_PAIR_DEVICE, 0, addr, sizeof(*addr));
    }
    hci_dev_unlock(hdev);
    return err;
}

int unpair_device(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* cp = static_cast<mgmt_cp_unpair_device*>(data);
    mgmt_addr_info rp = cp->addr;
    if (cp->addr.type > BDADDR_LE_RANDOM || cp->disconnect > 1)
        return cmd_complete(sk, hdev->id, MGMT_OP_UNPAIR_DEVICE, MGMT_STATUS_INVALID_PARAMS, &rp, sizeof(rp));
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_UNPAIR_DEVICE, MGMT_STATUS_NOT_POWERED, &rp, sizeof(rp));
        hci_dev_unlock(hdev);
        return err;
    }
    int removed = cp->addr.type == BDADDR_BREDR ? hci_remove_link_key(hdev, &cp->addr.bdaddr)
                                                : hci_remove_ltk(hdev, &cp->addr.bdaddr);
    if (removed < 0) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_UNPAIR_DEVICE, MGMT_STATUS_NOT_PAIRED, &rp, sizeof(rp));
        hci_dev_unlock(hdev);
        return err;
    }
    hci_conn* conn = nullptr;
    if (cp->disconnect)
        conn = hci_conn_find_by_addr(hdev, cp->addr.type == BDADDR_BREDR ? ACL_LINK : LE_LINK, &cp->addr.bdaddr);
    if (!conn) {
        err = cmd_complete(sk, hdev->id, MGMT_OP_UNPAIR_DEVICE, 0, &rp, sizeof(rp));
        mgmt_event(MGMT_EV_DEVICE_UNPAIRED, hdev, &cp->addr, sizeof(cp->addr), sk);
        hci_dev_unlock(hdev);
        return err;
    }
    pending_cmd* cmd = mgmt_pending_add(sk, MGMT_OP_UNPAIR_DEVICE, hdev, cp, len);
    if (!cmd) {
        hci_dev_unlock(hdev);
        return -ENOMEM;
    }
    hci_cp_disconnect dc;
    dc.handle = cpu_to_le16(conn->handle);
    dc.reason = HCI_ERROR_REMOTE_USER_TERM;
    err = hci_send_cmd(hdev, HCI_OP_DISCONNECT, sizeof(dc), &dc);
    if (err < 0)
        mgmt_pending_remove(cmd);
    hci_dev_unlock(hdev);
    return err;
}

void unpair_device_complete_all(hci_dev* hdev)
{
    mgmt_pending_foreach(MGMT_OP_UNPAIR_DEVICE, hdev, [&](pending_cmd* cmd) {
        auto* cp = static_cast<mgmt_cp_unpair_device*>(cmd->param);
        mgmt_event(MGMT_EV_DEVICE_UNPAIRED, hdev, &cp->addr, sizeof(cp->addr), cmd->sk);
        cmd_complete(cmd->sk, cmd->index, MGMT_OP_UNPAIR_DEVICE, 0, &cp->addr, sizeof(cp->addr));
        mgmt_pending_remove(cmd);
    });
}

void pairing_flush(hci_dev* hdev, u8 status)
{
    mgmt_pending_foreach(MGMT_OP_PAIR_DEVICE, hdev, [&](pending_cmd* cmd) { pairing_complete(cmd, status); });
}

int pin_code_reply(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* cp = static_cast<mgmt_cp_pin_code_reply*>(data);
    hci_dev_lock(hdev);
    int err;
    hci_conn* conn = nullptr;
    if (!hdev_powered(hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_PIN_CODE_REPLY, MGMT_STATUS_NOT_POWERED);
    } else if (!(conn = hci_conn_find_by_addr(hdev, ACL_LINK, &cp->addr.bdaddr))) {
        err = cmd_status(sk, hdev->id, MGMT_OP_PIN_CODE_REPLY, MGMT_STATUS_NOT_CONNECTED);
    } else if (conn->pending_sec_level == BT_SECURITY_HIGH && cp->pin_len != 16) {
        BT_ERR("PIN code is not 16 bytes long\n");
        pending_cmd* neg = mgmt_pending_add(sk, MGMT_OP_PIN_CODE_NEG_REPLY, hdev, &cp->addr, sizeof(cp->addr));
        if (!neg) {
            err = -ENOMEM;
        } else if ((err = hci_send_cmd(hdev, HCI_OP_PIN_CODE_NEG_REPLY, sizeof(cp->addr.bdaddr),
                                       &cp->addr.bdaddr)) < 0) {
            mgmt_pending_remove(neg);
        } else {
            err = cmd_status(sk, hdev->id, MGMT_OP_PIN_CODE_REPLY, MGMT_STATUS_INVALID_PARAMS);
        }
    } else {
        pending_cmd* cmd = mgmt_pending_add(sk, MGMT_OP_PIN_CODE_REPLY, hdev, cp, sizeof(*cp));
        if (!cmd) {
            err = -ENOMEM;
        } else {
            hci_cp_pin_code_reply reply;
            bacpy(&reply.bdaddr, &cp->addr.bdaddr);
            reply.pin_len = cp->pin_len;
            memcpy(reply.pin_code, cp->pin_code, sizeof(reply.pin_code));
            err = hci_send_cmd(hdev, HCI_OP_PIN_CODE_REPLY, sizeof(reply), &reply);
            if (err < 0)
                mgmt_pending_remove(cmd);
        }
    }
    hci_dev_unlock(hdev);
    return err;
}

int pin_code_neg_reply(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* addr = static_cast<mgmt_addr_info*>(data);
    return user_pairing_resp(sk, hdev, addr, MGMT_OP_PIN_CODE_NEG_REPLY, HCI_OP_PIN_CODE_NEG_REPLY, 0);
}

int user_confirm_reply(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    if (len != sizeof(mgmt_addr_info))
        return cmd_status(sk, hdev->id, MGMT_OP_USER_CONFIRM_REPLY, MGMT_STATUS_INVALID_PARAMS);
    return user_pairing_resp(sk, hdev, static_cast<mgmt_addr_info*>(data), MGMT_OP_USER_CONFIRM_REPLY,
                             HCI_OP_USER_CONFIRM_REPLY, 0);
}

int user_confirm_neg_reply(sock* sk, hci_dev* hdev, void* data, u16)
{
    return user_pairing_resp(sk, hdev, static_cast<mgmt_addr_info*>(data), MGMT_OP_USER_CONFIRM_NEG_REPLY,
                             HCI_OP_USER_CONFIRM_NEG_REPLY, 0);
}

int user_passkey_reply(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* cp = static_cast<mgmt_cp_user_passkey_reply*>(data);
    return user_pairing_resp(sk, hdev, &cp->addr, MGMT_OP_USER_PASSKEY_REPLY, HCI_OP_USER_PASSKEY_REPLY,
                             cp->passkey);
}

int user_passkey_neg_reply(sock* sk, hci_dev* hdev, void* data, u16)
{
    return user_pairing_resp(sk, hdev, static_cast<mgmt_addr_info*>(data), MGMT_OP_USER_PASSKEY_NEG_REPLY,
                             HCI_OP_USER_PASSKEY_NEG_REPLY, 0);
}

int load_link_keys(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* p = static_cast<u8*>(data);
    u8 debug_keys = p[0];
    u16 key_count = get_unaligned_le16(p + 1);
    // Counted in 32 bits: a count whose records pass 65535 bytes can never
    // match the length of a frame.
    u32 expected = 3 + u32(key_count) * sizeof(mgmt_link_key_info);
    if (expected != len) {
        BT_ERR("%s: expected %u bytes, got %u bytes\n", __func__, expected, unsigned(len));
        return cmd_status(sk, hdev->id, MGMT_OP_LOAD_LINK_KEYS, MGMT_STATUS_INVALID_PARAMS);
    }
    auto* keys = reinterpret_cast<mgmt_link_key_info*>(p + 3);
    if (debug_keys > 1)
        return cmd_status(sk, hdev->id, MGMT_OP_LOAD_LINK_KEYS, MGMT_STATUS_INVALID_PARAMS);
    for (u16 i = 0; i < key_count; i++)
        if (keys[i].addr.type != BDADDR_BREDR)
            return cmd_status(sk, hdev->id, MGMT_OP_LOAD_LINK_KEYS, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    hci_link_keys_clear(hdev);
    set_bit(HCI_LINK_KEYS, &hdev->dev_flags);
    if (debug_keys)
        set_bit(HCI_DEBUG_KEYS, &hdev->dev_flags);
    else
        clear_bit(HCI_DEBUG_KEYS, &hdev->dev_flags);
    for (u16 i = 0; i < key_count; i++)
        hci_add_link_key(hdev, nullptr, 0, &keys[i].addr.bdaddr, keys[i].val, keys[i].type, keys[i].pin_len);
    cmd_complete(sk, hdev->id, MGMT_OP_LOAD_LINK_KEYS, 0, nullptr, 0);
    hci_dev_unlock(hdev);
    return 0;
}

int load_long_term_keys(sock* sk, hci_dev* hdev, void* data, u16 len)
{
    auto* p = static_cast<u8*>(data);
    u16 key_count = get_unaligned_le16(p);
    u32 expected = 2 + u32(key_count) * sizeof(mgmt_ltk_info);
    if (expected != len) {
        BT_ERR("load_keys: expected %u bytes, got %u bytes\n", expected, unsigned(len));
        return cmd_status(sk, hdev->id, MGMT_OP_LOAD_LONG_TERM_KEYS, MGMT_STATUS_INVALID_PARAMS);
    }
    auto* keys = reinterpret_cast<mgmt_ltk_info*>(p + 2);
    for (u16 i = 0; i < key_count; i++)
        if (keys[i].authenticated > 1 || keys[i].master > 1 ||
            (keys[i].addr.type != BDADDR_LE_PUBLIC && keys[i].addr.type != BDADDR_LE_RANDOM))
            return cmd_status(sk, hdev->id, MGMT_OP_LOAD_LONG_TERM_KEYS, MGMT_STATUS_INVALID_PARAMS);
    hci_dev_lock(hdev);
    hci_smp_ltks_clear(hdev);
    for (u16 i = 0; i < key_count; i++) {
        const mgmt_ltk_info& k = keys[i];
        u8 addr_type = k.addr.type == BDADDR_LE_PUBLIC ? LE_ADDR_PUBLIC : LE_ADDR_RANDOM;
        hci_add_ltk(hdev, &k.addr.bdaddr, addr_type, k.master ? HCI_SMP_LTK : HCI_SMP_LTK_SLAVE, 0,
                    k.authenticated, k.val, k.enc_size, k.ediv, k.rand);
    }
    cmd_complete(sk, hdev->id, MGMT_OP_LOAD_LONG_TERM_KEYS, 0, nullptr, 0);
    hci_dev_unlock(hdev);
    return 0;
}

int read_local_oob_data(sock* sk, hci_dev* hdev, void*, u16)
{
    hci_dev_lock(hdev);
    int err;
    if (!hdev_powered(hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_READ_LOCAL_OOB_DATA, MGMT_STATUS_NOT_POWERED);
    } else if (!lmp_ssp_capable(hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_READ_LOCAL_OOB_DATA, MGMT_STATUS_NOT_SUPPORTED);
    } else if (mgmt_pending_find(MGMT_OP_READ_LOCAL_OOB_DATA, hdev)) {
        err = cmd_status(sk, hdev->id, MGMT_OP_READ_LOCAL_OOB_DATA, MGMT_STATUS_BUSY);
    } else if (pending_cmd* cmd = mgmt_pending_add(sk, MGMT_OP_READ_LOCAL_OOB_DATA, hdev, nullptr, 0); !cmd) {
        err = -ENOMEM;
    } else {
        err = hci_send_cmd(hdev, HCI_OP_READ_LOCAL_OOB_DATA, 0, nullptr);
        if (err < 0)
            mgmt_pending_remove(cmd);
    }
    hci_dev_unlock(hdev);
    return err;
}

int add_remote_oob_data(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* cp = static_cast<mgmt_cp_add_remote_oob_data*>(data);
    hci_dev_lock(hdev);
    u8 status = hci_add_remote_oob_data(hdev, &cp->addr.bdaddr, cp->hash, cp->randomizer) < 0 ? MGMT_STATUS_FAILED : 0;
    int err = cmd_complete(sk, hdev->id, MGMT_OP_ADD_REMOTE_OOB_DATA, status, &cp->addr, sizeof(cp->addr));
    hci_dev_unlock(hdev);
    return err;
}

int remove_remote_oob_data(sock* sk, hci_dev* hdev, void* data, u16)
{
    auto* addr = static_cast<mgmt_addr_info*>(data);
    hci_dev_lock(hdev);
    u8 status = hci_remove_remote_oob_data(hdev, &addr->bdaddr) < 0 ? MGMT_STATUS_INVALID_PARAMS : 0;
    int err = cmd_complete(sk, hdev->id, MGMT_OP_REMOVE_REMOTE_OOB_DATA, status, addr, sizeof(*addr));
    hci_dev_unlock(hdev);
    return err;
}

extern "C" {

int mgmt_new_link_key(hci_dev* hdev, link_key* key, bool persistent)
{
    struct {
        u8 store_hint;
        mgmt_link_key_info key;
    } __attribute__((packed)) ev = {};
    static_assert(sizeof(ev) == 26);
    ev.store_hint = persistent;
    bacpy(&ev.key.addr.bdaddr, &key->bdaddr);
    ev.key.addr.type = BDADDR_BREDR;
    ev.key.type = key->type;
    memcpy(ev.key.val, key->val, 16);
    ev.key.pin_len = key->pin_len;
    return mgmt_event(MGMT_EV_NEW_LINK_KEY, hdev, &ev, sizeof(ev), nullptr);
}

int mgmt_new_ltk(hci_dev* hdev, smp_ltk* key, u8 persistent)
{
    struct {
        u8 store_hint;
        mgmt_ltk_info key;
    } __attribute__((packed)) ev = {};
    static_assert(sizeof(ev) == 37);
    ev.store_hint = persistent;
    bacpy(&ev.key.addr.bdaddr, &key->bdaddr);
    ev.key.addr.type = link_to_bdaddr(LE_LINK, key->bdaddr_type);
    ev.key.authenticated = key->authenticated;
    ev.key.enc_size = key->enc_size;
    ev.key.ediv = key->ediv;
    ev.key.master = key->type == HCI_SMP_LTK;
    memcpy(ev.key.rand, key->rand, sizeof(key->rand));
    memcpy(ev.key.val, key->val, sizeof(key->val));
    return mgmt_event(MGMT_EV_NEW_LONG_TERM_KEY, hdev, &ev, sizeof(ev), nullptr);
}

int mgmt_pin_code_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 secure)
{
    return addr_status_event(MGMT_EV_PIN_CODE_REQUEST, hdev, bdaddr, ACL_LINK, 0, secure);
}

int mgmt_pin_code_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 status)
{
    return reply_complete(hdev, MGMT_OP_PIN_CODE_REPLY, bdaddr, ACL_LINK, 0, status);
}

int mgmt_pin_code_neg_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 status)
{
    return reply_complete(hdev, MGMT_OP_PIN_CODE_NEG_REPLY, bdaddr, ACL_LINK, 0, status);
}

int mgmt_user_confirm_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, __le32 value,
                              u8 confirm_hint)
{
    u8 ev[12];
    bacpy(reinterpret_cast<bdaddr_t*>(ev), bdaddr);
    ev[6] = link_to_bdaddr(link_type, addr_type);
    ev[7] = confirm_hint;
    put_unaligned_le32(value, ev + 8);
    return mgmt_event(MGMT_EV_USER_CONFIRM_REQUEST, hdev, ev, sizeof(ev), nullptr);
}

int mgmt_user_confirm_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status)
{
    return reply_complete(hdev, MGMT_OP_USER_CONFIRM_REPLY, bdaddr, link_type, addr_type, status);
}

int mgmt_user_confirm_neg_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type,
                                         u8 status)
{
    return reply_complete(hdev, MGMT_OP_USER_CONFIRM_NEG_REPLY, bdaddr, link_type, addr_type, status);
}

int mgmt_user_passkey_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type)
{
    u8 ev[7];
    bacpy(reinterpret_cast<bdaddr_t*>(ev), bdaddr);
    ev[6] = link_to_bdaddr(link_type, addr_type);
    return mgmt_event(MGMT_EV_USER_PASSKEY_REQUEST, hdev, ev, sizeof(ev), nullptr);
}

int mgmt_user_passkey_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status)
{
    return reply_complete(hdev, MGMT_OP_USER_PASSKEY_REPLY, bdaddr, link_type, addr_type, status);
}

int mgmt_user_passkey_neg_reply_complete(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type,
                                         u8 status)
{
    return reply_complete(hdev, MGMT_OP_USER_PASSKEY_NEG_REPLY, bdaddr, link_type, addr_type, status);
}

int mgmt_user_passkey_notify(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 passkey,
                             u8 entered)
{
    u8 ev[12];
    bacpy(reinterpret_cast<bdaddr_t*>(ev), bdaddr);
    ev[6] = link_to_bdaddr(link_type, addr_type);
    put_unaligned_le32(passkey, ev + 7);
    ev[11] = entered;
    return mgmt_event(MGMT_EV_PASSKEY_NOTIFY, hdev, ev, sizeof(ev), nullptr);
}

int mgmt_auth_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status)
{
    return addr_status_event(MGMT_EV_AUTH_FAILED, hdev, bdaddr, link_type, addr_type, mgmt_status(status));
}

int mgmt_read_local_oob_data_reply_complete(hci_dev* hdev, const u8* hash, const u8* randomizer, u8 status)
{
    pending_cmd* cmd = mgmt_pending_find(MGMT_OP_READ_LOCAL_OOB_DATA, hdev);
    if (!cmd)
        return -ENOENT;
    int err;
    if (status) {
        err = cmd_status(cmd->sk, hdev->id, MGMT_OP_READ_LOCAL_OOB_DATA, mgmt_status(status));
    } else {
        u8 rp[32];
        memcpy(rp, hash, 16);
        memcpy(rp + 16, randomizer, 16);
        err = cmd_complete(cmd->sk, hdev->id, MGMT_OP_READ_LOCAL_OOB_DATA, 0, rp, sizeof(rp));
    }
    mgmt_pending_remove(cmd);
    return err;
}

} // extern "C"
