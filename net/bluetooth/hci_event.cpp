// The controller's events: command completions and statuses with the
// set-up sequence, discovery results, link set-up and teardown, pairing
// and security, transmit credits, and LE events.  Every event is checked
// against its length before its fields are read: a short event is dropped.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/mgmt.h>
#include "hci_internal.h"

#include <drelm/errno.h>
#include <drelm/slab.h>

namespace {

void hci_setup_event_mask(hci_dev* hdev)
{
    u8 events[8] = {0xff, 0xff, 0xfb, 0xff, 0x00, 0x00, 0x00, 0x00};
    if (hdev->hci_ver < 2)
        return;
    if (lmp_bredr_capable(hdev)) {
        events[4] |= 0x07;
        events[5] |= 0x18;
    }
    if (lmp_inq_rssi_capable(hdev))
        events[4] |= 0x02;
    if (lmp_sniffsubr_capable(hdev))
        events[5] |= 0x20;
    if (lmp_pause_enc_capable(hdev))
        events[5] |= 0x80;
    if (lmp_ext_inq_capable(hdev))
        events[5] |= 0x40;
    if (lmp_no_flush_capable(hdev))
        events[7] |= 0x01;
    if (lmp_lsto_capable(hdev))
        events[6] |= 0x80;
    if (lmp_ssp_capable(hdev)) {
        events[6] |= 0x3f;
        events[7] |= 0x1c;
    }
    if (lmp_le_capable(hdev))
        events[7] |= 0x20;
    hci_send_cmd(hdev, HCI_OP_SET_EVENT_MASK, sizeof(events), events);
    if (lmp_le_capable(hdev)) {
        u8 le_events[8] = {0x1f};
        hci_send_cmd(hdev, HCI_OP_LE_SET_EVENT_MASK, sizeof(le_events), le_events);
    }
}

void hci_setup(hci_dev* hdev)
{
    if (hdev->dev_type != HCI_BREDR)
        return;
    hci_send_cmd(hdev, HCI_OP_READ_BD_ADDR, 0, nullptr);
    if (lmp_bredr_capable(hdev)) {
        hci_send_cmd(hdev, HCI_OP_READ_BUFFER_SIZE, 0, nullptr);
        hci_send_cmd(hdev, HCI_OP_READ_CLASS_OF_DEV, 0, nullptr);
        hci_send_cmd(hdev, HCI_OP_READ_LOCAL_NAME, 0, nullptr);
        hci_send_cmd(hdev, HCI_OP_READ_VOICE_SETTING, 0, nullptr);
        u8 flt_type = 0;
        hci_send_cmd(hdev, HCI_OP_SET_EVENT_FLT, 1, &flt_type);
        __le16 param = cpu_to_le16(0x7d00);
        hci_send_cmd(hdev, HCI_OP_WRITE_CA_TIMEOUT, 2, &param);
        hci_cp_delete_stored_link_key cp = {};
        cp.delete_all = 1;
        hci_send_cmd(hdev, HCI_OP_DELETE_STORED_LINK_KEY, sizeof(cp), &cp);
    }
    if (lmp_le_capable(hdev)) {
        hci_send_cmd(hdev, HCI_OP_LE_READ_BUFFER_SIZE, 0, nullptr);
        hci_send_cmd(hdev, HCI_OP_LE_READ_LOCAL_FEATURES, 0, nullptr);
        hci_send_cmd(hdev, HCI_OP_LE_READ_ADV_TX_POWER, 0, nullptr);
        hci_send_cmd(hdev, HCI_OP_LE_READ_WHITE_LIST_SIZE, 0, nullptr);
        hci_send_cmd(hdev, HCI_OP_LE_READ_SUPPORTED_STATES, 0, nullptr);
    }
    hci_setup_event_mask(hdev);
    if (hdev->hci_ver > 1)
        hci_send_cmd(hdev, HCI_OP_READ_LOCAL_COMMANDS, 0, nullptr);
    if (lmp_ssp_capable(hdev)) {
        if (test_bit(HCI_SSP_ENABLED, &hdev->dev_flags)) {
            u8 mode = 0x01;
            hci_send_cmd(hdev, HCI_OP_WRITE_SSP_MODE, 1, &mode);
        } else {
            hci_cp_write_eir cp = {};
            memset(hdev->eir, 0, sizeof(hdev->eir));
            hci_send_cmd(hdev, HCI_OP_WRITE_EIR, sizeof(cp), &cp);
        }
    }
    if (lmp_inq_rssi_capable(hdev)) {
        u8 mode = lmp_ext_inq_capable(hdev) ? 0x02 : 0x01;
        hci_send_cmd(hdev, HCI_OP_WRITE_INQUIRY_MODE, 1, &mode);
    }
    if (lmp_inq_tx_pwr_capable(hdev))
        hci_send_cmd(hdev, HCI_OP_READ_INQ_RSP_TX_POWER, 0, nullptr);
    if (lmp_ext_feat_capable(hdev)) {
        hci_cp_read_local_ext_features cp = {1};
        hci_send_cmd(hdev, HCI_OP_READ_LOCAL_EXT_FEATURES, sizeof(cp), &cp);
    }
    if (test_bit(HCI_LINK_SECURITY, &hdev->dev_flags)) {
        u8 enable = 1;
        hci_send_cmd(hdev, HCI_OP_WRITE_AUTH_ENABLE, 1, &enable);
    }
}

void hci_setup_link_policy(hci_dev* hdev)
{
    u16 link_policy = 0;
    if (lmp_rswitch_capable(hdev))
        link_policy |= HCI_LP_RSWITCH;
    if (lmp_hold_capable(hdev))
        link_policy |= HCI_LP_HOLD;
    if (lmp_sniff_capable(hdev))
        link_policy |= HCI_LP_SNIFF;
    if (lmp_park_capable(hdev))
        link_policy |= HCI_LP_PARK;
    hci_cp_write_def_link_policy cp = {cpu_to_le16(link_policy)};
    hci_send_cmd(hdev, HCI_OP_WRITE_DEF_LINK_POLICY, sizeof(cp), &cp);
}

void hci_set_le_support(hci_dev* hdev)
{
    hci_cp_write_le_host_supported cp = {};
    if (test_bit(HCI_LE_ENABLED, &hdev->dev_flags)) {
        cp.le = 1;
        cp.simul = !!lmp_le_br_capable(hdev);
    }
    if (cp.le != !!lmp_host_le_capable(hdev))
        hci_send_cmd(hdev, HCI_OP_WRITE_LE_HOST_SUPPORTED, sizeof(cp), &cp);
}

// Command Complete: the return parameters follow the 3-byte header; rp is
// the parameter block (status first) and len its length.
void cc_read_local_features(hci_dev* hdev, u8* rp, unsigned len)
{
    if (len < sizeof(hci_rp_read_local_features) || rp[0])
        return;
    memcpy(hdev->features, rp + 1, 8);
    if (hdev->features[0] & LMP_3SLOT)
        hdev->pkt_type |= (HCI_DM3 | HCI_DH3);
    if (hdev->features[0] & LMP_5SLOT)
        hdev->pkt_type |= (HCI_DM5 | HCI_DH5);
    if (hdev->features[1] & LMP_HV2) {
        hdev->pkt_type |= (HCI_HV2);
        hdev->esco_type |= (ESCO_HV2);
    }
    if (hdev->features[1] & LMP_HV3) {
        hdev->pkt_type |= (HCI_HV3);
        hdev->esco_type |= (ESCO_HV3);
    }
    if (lmp_esco_capable(hdev))
        hdev->esco_type |= (ESCO_EV3);
    if (hdev->features[4] & LMP_EV4)
        hdev->esco_type |= (ESCO_EV4);
    if (hdev->features[4] & LMP_EV5)
        hdev->esco_type |= (ESCO_EV5);
    if (hdev->features[5] & LMP_EDR_ESCO_2M)
        hdev->esco_type |= (ESCO_2EV3);
    if (hdev->features[5] & LMP_EDR_ESCO_3M)
        hdev->esco_type |= (ESCO_3EV3);
    if (hdev->features[5] & LMP_EDR_3S_ESCO)
        hdev->esco_type |= (ESCO_2EV5 | ESCO_3EV5);
}

// A name request is over, with the name or (name null) without: discovery
// moves on to the next name, and an outgoing link that waited for the
// name goes on to authenticate.
void remote_name_done(hci_dev* hdev, const bdaddr_t* bdaddr, const u8* name, u8 name_len)
{
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, bdaddr);
    if (test_bit(HCI_MGMT, &hdev->dev_flags))
        hci_check_pending_name(hdev, conn, bdaddr, name, name_len);
    if (conn)
        hci_conn_auth_if_needed(hdev, conn);
    hci_dev_unlock(hdev);
}

void hci_cc_complete(hci_dev* hdev, u16 opcode, u8* rp, unsigned len)
{
    u8 status = len ? rp[0] : 0;
    switch (opcode) {
    case HCI_OP_NOP:
        // Only announces credits: no request waits for it.
        return;
    case HCI_OP_LE_LTK_REPLY:
    case HCI_OP_LE_LTK_NEG_REPLY:
        if (status)
            return;
        break;
    case HCI_OP_INQUIRY_CANCEL:
        if (status) {
            hci_dev_lock(hdev);
            mgmt_stop_discovery_failed(hdev, status);
            hci_dev_unlock(hdev);
            return;
        }
        clear_bit(HCI_INQUIRY, &hdev->flags);
        hci_dev_lock(hdev);
        hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
        hci_dev_unlock(hdev);
        hci_req_complete(hdev, opcode, status);
        hci_conn_check_pending(hdev);
        return;
    case HCI_OP_PERIODIC_INQ:
        if (!status)
            set_bit(HCI_PERIODIC_INQ, &hdev->dev_flags);
        break;
    case HCI_OP_EXIT_PERIODIC_INQ:
        if (!status) {
            clear_bit(HCI_PERIODIC_INQ, &hdev->dev_flags);
            hci_conn_check_pending(hdev);
        }
        return;
    case HCI_OP_RESET:
        clear_bit(HCI_RESET, &hdev->flags);
        // Reset clears everything but the stored settings.
        hdev->dev_flags &= ~((1ul << HCI_LE_SCAN) | (1ul << HCI_PERIODIC_INQ) | (1ul << HCI_PENDING_CLASS));
        hdev->discovery.state = DISCOVERY_STOPPED;
        hdev->inq_tx_power = HCI_TX_POWER_INVALID;
        hdev->adv_tx_power = HCI_TX_POWER_INVALID;
        memset(hdev->adv_data, 0, sizeof(hdev->adv_data));
        hdev->adv_data_len = 0;
        break;
    case HCI_OP_WRITE_LOCAL_NAME: {
        void* sent = hci_sent_cmd_data(hdev, opcode);
        if (!sent)
            return;
        hci_dev_lock(hdev);
        if (test_bit(HCI_MGMT, &hdev->dev_flags))
            mgmt_set_local_name_complete(hdev, static_cast<u8*>(sent), status);
        else if (!status)
            memcpy(hdev->dev_name, sent, HCI_MAX_NAME_LENGTH);
        hci_dev_unlock(hdev);
        if (!status && !test_bit(HCI_INIT, &hdev->flags))
            hci_update_ad(hdev);
        break;
    }
    case HCI_OP_READ_LOCAL_NAME:
        if (len >= sizeof(hci_rp_read_local_name) && !status &&
            (test_bit(HCI_SETUP, &hdev->dev_flags) || !test_bit(HCI_MGMT, &hdev->dev_flags)))
            memcpy(hdev->dev_name, rp + 1, HCI_MAX_NAME_LENGTH);
        break;
    case HCI_OP_WRITE_AUTH_ENABLE: {
        auto* sent = static_cast<u8*>(hci_sent_cmd_data(hdev, opcode));
        if (!sent)
            return;
        if (!status) {
            if (*sent == 1)
                set_bit(HCI_AUTH, &hdev->flags);
            else
                clear_bit(HCI_AUTH, &hdev->flags);
        }
        if (test_bit(HCI_MGMT, &hdev->dev_flags))
            mgmt_auth_enable_complete(hdev, status);
        break;
    }
    case HCI_OP_WRITE_ENCRYPT_MODE: {
        auto* sent = static_cast<u8*>(hci_sent_cmd_data(hdev, opcode));
        if (!sent)
            return;
        if (!status) {
            if (*sent)
                set_bit(HCI_ENCRYPT, &hdev->flags);
            else
                clear_bit(HCI_ENCRYPT, &hdev->flags);
        }
        break;
    }
    case HCI_OP_WRITE_SCAN_ENABLE: {
        auto* sent = static_cast<u8*>(hci_sent_cmd_data(hdev, opcode));
        if (!sent)
            return;
        u8 param = *sent;
        hci_dev_lock(hdev);
        if (status) {
            mgmt_write_scan_failed(hdev, param, status);
            hdev->discov_timeout = 0;
        } else {
            bool old_pscan = test_and_clear_bit(HCI_PSCAN, &hdev->flags);
            bool old_iscan = test_and_clear_bit(HCI_ISCAN, &hdev->flags);
            if (param & SCAN_INQUIRY) {
                set_bit(HCI_ISCAN, &hdev->flags);
                if (!old_iscan)
                    mgmt_discoverable(hdev, 1);
                if (hdev->discov_timeout > 0)
                    queue_delayed_work(hdev->workqueue, &hdev->discov_off,
                                       msecs_to_jiffies(hdev->discov_timeout * 1000));
            } else if (old_iscan) {
                mgmt_discoverable(hdev, 0);
            }
            if (param & SCAN_PAGE) {
                set_bit(HCI_PSCAN, &hdev->flags);
                if (!old_pscan)
                    mgmt_connectable(hdev, 1);
            } else if (old_pscan) {
                mgmt_connectable(hdev, 0);
            }
        }
        hci_dev_unlock(hdev);
        break;
    }
    case HCI_OP_READ_CLASS_OF_DEV:
        if (len >= sizeof(hci_rp_read_class_of_dev) && !status)
            memcpy(hdev->dev_class, rp + 1, 3);
        break;
    case HCI_OP_WRITE_CLASS_OF_DEV: {
        auto* sent = static_cast<u8*>(hci_sent_cmd_data(hdev, opcode));
        if (!sent)
            return;
        hci_dev_lock(hdev);
        if (!status)
            memcpy(hdev->dev_class, sent, 3);
        if (test_bit(HCI_MGMT, &hdev->dev_flags))
            mgmt_set_class_of_dev_complete(hdev, sent, status);
        hci_dev_unlock(hdev);
        break;
    }
    case HCI_OP_READ_VOICE_SETTING:
        if (len >= sizeof(hci_rp_read_voice_setting) && !status) {
            u16 setting = get_unaligned_le16(rp + 1);
            if (hdev->voice_setting != setting) {
                hdev->voice_setting = setting;
                if (hdev->notify)
                    hdev->notify(hdev, HCI_NOTIFY_VOICE_SETTING);
            }
        }
        break;
    case HCI_OP_WRITE_VOICE_SETTING: {
        auto* sent = static_cast<u8*>(hci_sent_cmd_data(hdev, opcode));
        if (!status && sent) {
            u16 setting = get_unaligned_le16(sent);
            if (hdev->voice_setting != setting) {
                hdev->voice_setting = setting;
                if (hdev->notify)
                    hdev->notify(hdev, HCI_NOTIFY_VOICE_SETTING);
            }
        }
        break;
    }
    case HCI_OP_WRITE_SSP_MODE: {
        auto* sent = static_cast<u8*>(hci_sent_cmd_data(hdev, opcode));
        if (!sent)
            return;
        if (test_bit(HCI_MGMT, &hdev->dev_flags))
            mgmt_ssp_enable_complete(hdev, *sent, status);
        else if (!status) {
            if (*sent)
                set_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
            else
                clear_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
        }
        break;
    }
    case HCI_OP_READ_LOCAL_VERSION: {
        if (len < sizeof(hci_rp_read_local_version) || status)
            return;
        auto* r = reinterpret_cast<hci_rp_read_local_version*>(rp);
        hdev->hci_ver = r->hci_ver;
        hdev->hci_rev = le16_to_cpu(r->hci_rev);
        hdev->lmp_ver = r->lmp_ver;
        hdev->manufacturer = le16_to_cpu(r->manufacturer);
        hdev->lmp_subver = le16_to_cpu(r->lmp_subver);
        if (test_bit(HCI_INIT, &hdev->flags))
            hci_setup(hdev);
        break;
    }
    case HCI_OP_READ_LOCAL_COMMANDS:
        if (len >= sizeof(hci_rp_read_local_commands) && !status) {
            memcpy(hdev->commands, rp + 1, sizeof(hdev->commands));
            if (test_bit(HCI_INIT, &hdev->flags) && (hdev->commands[5] & 0x10))
                hci_setup_link_policy(hdev);
        }
        break;
    case HCI_OP_READ_LOCAL_FEATURES:
        cc_read_local_features(hdev, rp, len);
        break;
    case HCI_OP_READ_LOCAL_EXT_FEATURES:
        if (len >= sizeof(hci_rp_read_local_ext_features) && !status) {
            auto* r = reinterpret_cast<hci_rp_read_local_ext_features*>(rp);
            if (r->page == 0)
                memcpy(hdev->features, r->features, 8);
            else if (r->page == 1)
                memcpy(hdev->host_features, r->features, 8);
            if (test_bit(HCI_INIT, &hdev->flags) && lmp_le_capable(hdev))
                hci_set_le_support(hdev);
        }
        break;
    case HCI_OP_READ_FLOW_CONTROL_MODE:
        if (len >= sizeof(hci_rp_read_flow_control_mode) && !status)
            hdev->flow_ctl_mode = rp[1];
        break;
    case HCI_OP_READ_BUFFER_SIZE: {
        if (len < sizeof(hci_rp_read_buffer_size) || status)
            return;
        auto* r = reinterpret_cast<hci_rp_read_buffer_size*>(rp);
        hdev->acl_mtu = le16_to_cpu(r->acl_mtu);
        hdev->sco_mtu = r->sco_mtu;
        hdev->acl_pkts = le16_to_cpu(r->acl_max_pkt);
        hdev->sco_pkts = le16_to_cpu(r->sco_max_pkt);
        if (test_bit(HCI_QUIRK_FIXUP_BUFFER_SIZE, &hdev->quirks)) {
            hdev->sco_mtu = 64;
            hdev->sco_pkts = 8;
        }
        hdev->acl_cnt = hdev->acl_pkts;
        hdev->sco_cnt = hdev->sco_pkts;
        break;
    }
    case HCI_OP_READ_BD_ADDR:
        if (len >= sizeof(hci_rp_read_bd_addr) && !status)
            bacpy(&hdev->bdaddr, reinterpret_cast<bdaddr_t*>(rp + 1));
        break;
    case HCI_OP_READ_DATA_BLOCK_SIZE: {
        if (len < sizeof(hci_rp_read_data_block_size) || status)
            return;
        auto* r = reinterpret_cast<hci_rp_read_data_block_size*>(rp);
        hdev->block_mtu = le16_to_cpu(r->max_acl_len);
        hdev->block_len = le16_to_cpu(r->block_len);
        hdev->num_blocks = le16_to_cpu(r->num_blocks);
        hdev->block_cnt = hdev->num_blocks;
        break;
    }
    case HCI_OP_READ_LOCAL_AMP_INFO:
        hci_cc_read_local_amp_info(hdev, rp, len);
        break;
    case HCI_OP_READ_LOCAL_AMP_ASSOC:
        hci_cc_read_local_amp_assoc(hdev, rp, len);
        break;
    case HCI_OP_WRITE_REMOTE_AMP_ASSOC:
        hci_cc_write_remote_amp_assoc(hdev, rp, len);
        break;
    case HCI_OP_READ_INQ_RSP_TX_POWER:
        if (len >= sizeof(hci_rp_read_inq_rsp_tx_power) && !status)
            hdev->inq_tx_power = (s8)rp[1];
        break;
    case HCI_OP_PIN_CODE_REPLY:
    case HCI_OP_PIN_CODE_NEG_REPLY: {
        if (len < sizeof(hci_rp_pin_code_reply))
            break;
        auto* r = reinterpret_cast<hci_rp_pin_code_reply*>(rp);
        hci_dev_lock(hdev);
        if (test_bit(HCI_MGMT, &hdev->dev_flags)) {
            if (opcode == HCI_OP_PIN_CODE_REPLY)
                mgmt_pin_code_reply_complete(hdev, &r->bdaddr, status);
            else
                mgmt_pin_code_neg_reply_complete(hdev, &r->bdaddr, status);
        }
        if (opcode == HCI_OP_PIN_CODE_REPLY && !status) {
            auto* cp = static_cast<hci_cp_pin_code_reply*>(hci_sent_cmd_data(hdev, opcode));
            if (cp)
                if (hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &cp->bdaddr))
                    conn->pin_length = cp->pin_len;
        }
        hci_dev_unlock(hdev);
        break;
    }
    case HCI_OP_USER_CONFIRM_REPLY:
    case HCI_OP_USER_CONFIRM_NEG_REPLY:
    case HCI_OP_USER_PASSKEY_REPLY:
    case HCI_OP_USER_PASSKEY_NEG_REPLY: {
        if (len < sizeof(hci_rp_user_confirm_reply))
            break;
        auto* r = reinterpret_cast<hci_rp_user_confirm_reply*>(rp);
        hci_dev_lock(hdev);
        if (test_bit(HCI_MGMT, &hdev->dev_flags)) {
            if (opcode == HCI_OP_USER_CONFIRM_REPLY)
                mgmt_user_confirm_reply_complete(hdev, &r->bdaddr, ACL_LINK, 0, status);
            else if (opcode == HCI_OP_USER_CONFIRM_NEG_REPLY)
                mgmt_user_confirm_neg_reply_complete(hdev, &r->bdaddr, ACL_LINK, 0, status);
            else if (opcode == HCI_OP_USER_PASSKEY_REPLY)
                mgmt_user_passkey_reply_complete(hdev, &r->bdaddr, ACL_LINK, 0, status);
            else
                mgmt_user_passkey_neg_reply_complete(hdev, &r->bdaddr, ACL_LINK, 0, status);
        }
        hci_dev_unlock(hdev);
        break;
    }
    case HCI_OP_READ_LOCAL_OOB_DATA:
        if (len >= sizeof(hci_rp_read_local_oob_data)) {
            hci_dev_lock(hdev);
            mgmt_read_local_oob_data_reply_complete(hdev, rp + 1, rp + 17, status);
            hci_dev_unlock(hdev);
        }
        break;
    case HCI_OP_LE_READ_BUFFER_SIZE:
        if (len >= sizeof(hci_rp_le_read_buffer_size) && !status) {
            auto* r = reinterpret_cast<hci_rp_le_read_buffer_size*>(rp);
            hdev->le_mtu = le16_to_cpu(r->le_mtu);
            hdev->le_pkts = r->le_max_pkt;
            hdev->le_cnt = hdev->le_pkts;
        }
        break;
    case HCI_OP_LE_READ_LOCAL_FEATURES:
        if (len >= sizeof(hci_rp_le_read_local_features) && !status)
            memcpy(hdev->le_features, rp + 1, 8);
        break;
    case HCI_OP_LE_READ_ADV_TX_POWER:
        if (len >= sizeof(hci_rp_le_read_adv_tx_power) && !status) {
            hdev->adv_tx_power = (s8)rp[1];
            if (!test_bit(HCI_INIT, &hdev->flags))
                hci_update_ad(hdev);
        }
        break;
    case HCI_OP_LE_SET_SCAN_PARAM:
        // A scan that cannot be set up ends the discovery that wanted it.
        if (status) {
            hci_dev_lock(hdev);
            mgmt_start_discovery_failed(hdev, status);
            hci_dev_unlock(hdev);
        }
        break;
    case HCI_OP_LE_SET_ADV_ENABLE: {
        auto* sent = static_cast<u8*>(hci_sent_cmd_data(hdev, opcode));
        if (!sent)
            return;
        hci_dev_lock(hdev);
        if (!status) {
            if (*sent)
                set_bit(HCI_LE_PERIPHERAL, &hdev->dev_flags);
            else
                clear_bit(HCI_LE_PERIPHERAL, &hdev->dev_flags);
        }
        hci_dev_unlock(hdev);
        // The flags element says whether we are discoverable.
        if (!test_bit(HCI_INIT, &hdev->flags))
            hci_update_ad(hdev);
        break;
    }
    case HCI_OP_LE_SET_SCAN_ENABLE: {
        auto* cp = static_cast<hci_cp_le_set_scan_enable*>(hci_sent_cmd_data(hdev, opcode));
        if (!cp)
            return;
        if (cp->enable == 1) {
            if (status) {
                hci_dev_lock(hdev);
                mgmt_start_discovery_failed(hdev, status);
                hci_dev_unlock(hdev);
                return;
            }
            set_bit(HCI_LE_SCAN, &hdev->dev_flags);
            hci_dev_lock(hdev);
            hci_discovery_set_state(hdev, DISCOVERY_FINDING);
            hci_dev_unlock(hdev);
        } else if (cp->enable == 0) {
            if (status) {
                hci_dev_lock(hdev);
                mgmt_stop_discovery_failed(hdev, status);
                hci_dev_unlock(hdev);
                return;
            }
            clear_bit(HCI_LE_SCAN, &hdev->dev_flags);
            if (hdev->discovery.type == DISCOV_TYPE_INTERLEAVED && hdev->discovery.state == DISCOVERY_FINDING) {
                mgmt_interleaved_discovery(hdev);
            } else {
                hci_dev_lock(hdev);
                hci_discovery_set_state(hdev, DISCOVERY_STOPPED);
                hci_dev_unlock(hdev);
            }
        }
        break;
    }
    case HCI_OP_LE_READ_WHITE_LIST_SIZE:
        if (len >= sizeof(hci_rp_le_read_white_list_size) && !status)
            hdev->le_white_list_size = rp[1];
        break;
    case HCI_OP_LE_READ_SUPPORTED_STATES:
        if (len >= sizeof(hci_rp_le_read_supported_states) && !status)
            memcpy(hdev->le_states, rp + 1, 8);
        break;
    case HCI_OP_WRITE_LE_HOST_SUPPORTED: {
        auto* sent = static_cast<hci_cp_write_le_host_supported*>(hci_sent_cmd_data(hdev, opcode));
        if (!sent)
            return;
        if (!status) {
            if (sent->le)
                hdev->host_features[0] |= LMP_HOST_LE;
            else
                hdev->host_features[0] &= ~LMP_HOST_LE;
            if (sent->simul)
                hdev->host_features[0] |= LMP_HOST_LE_BREDR;
            else
                hdev->host_features[0] &= ~LMP_HOST_LE_BREDR;
        }
        if (test_bit(HCI_MGMT, &hdev->dev_flags) && !test_bit(HCI_INIT, &hdev->flags))
            mgmt_le_enable_complete(hdev, sent->le, status);
        break;
    }
    case HCI_OP_WRITE_DEF_LINK_POLICY: {
        auto* sent = hci_sent_cmd_data(hdev, opcode);
        if (!status && sent)
            hdev->link_policy = get_unaligned_le16(sent);
        break;
    }
    case HCI_OP_ROLE_DISCOVERY:
        if (len >= sizeof(hci_rp_role_discovery) && !status) {
            auto* r = reinterpret_cast<hci_rp_role_discovery*>(rp);
            hci_dev_lock(hdev);
            if (hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(r->handle))) {
                if (r->role)
                    conn->link_mode &= ~HCI_LM_MASTER;
                else
                    conn->link_mode |= HCI_LM_MASTER;
            }
            hci_dev_unlock(hdev);
        }
        break;
    default:
        break;
    }
    hci_req_complete(hdev, opcode, status);
}

// Command Status: the command was taken (or refused) and its real result
// comes with a later event; a refusal undoes what waited for it.
void hci_cs(hci_dev* hdev, u16 opcode, u8 status)
{
    switch (opcode) {
    case HCI_OP_INQUIRY:
        if (status) {
            hci_req_complete(hdev, opcode, status);
            hci_conn_check_pending(hdev);
            hci_dev_lock(hdev);
            if (test_bit(HCI_MGMT, &hdev->dev_flags))
                mgmt_start_discovery_failed(hdev, status);
            hci_dev_unlock(hdev);
            return;
        }
        set_bit(HCI_INQUIRY, &hdev->flags);
        hci_dev_lock(hdev);
        hci_discovery_set_state(hdev, DISCOVERY_FINDING);
        hci_dev_unlock(hdev);
        return;
    case HCI_OP_CREATE_CONN: {
        auto* cp = static_cast<hci_cp_create_conn*>(hci_sent_cmd_data(hdev, opcode));
        if (!cp)
            return;
        hci_dev_lock(hdev);
        hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &cp->bdaddr);
        if (status) {
            if (conn && conn->state == BT_CONNECT) {
                if (status != 0x0c || conn->attempt > 2) {
                    conn->state = BT_CLOSED;
                    hci_proto_connect_cfm(conn, status);
                    hci_conn_del(conn);
                } else {
                    conn->state = BT_CONNECT2;
                }
            }
        } else if (!conn) {
            conn = hci_conn_add(hdev, ACL_LINK, &cp->bdaddr);
            if (conn) {
                conn->out = true;
                conn->link_mode |= HCI_LM_MASTER;
            } else {
                BT_ERR("No memory for new connection\n");
            }
        }
        hci_dev_unlock(hdev);
        return;
    }
    case HCI_OP_ADD_SCO:
    case HCI_OP_SETUP_SYNC_CONN: {
        if (!status)
            return;
        auto* h = static_cast<__le16*>(hci_sent_cmd_data(hdev, opcode));
        if (!h)
            return;
        hci_dev_lock(hdev);
        hci_conn* acl = hci_conn_find_by_handle(hdev, le16_to_cpu(get_unaligned_le16(h)));
        if (acl) {
            if (hci_conn* sco = acl->link) {
                sco->state = BT_CLOSED;
                hci_proto_connect_cfm(sco, status);
                hci_conn_del(sco);
            }
        }
        hci_dev_unlock(hdev);
        return;
    }
    case HCI_OP_AUTH_REQUESTED:
    case HCI_OP_SET_CONN_ENCRYPT:
    case HCI_OP_READ_REMOTE_FEATURES:
    case HCI_OP_READ_REMOTE_EXT_FEATURES: {
        if (!status)
            return;
        auto* h = hci_sent_cmd_data(hdev, opcode);
        if (!h)
            return;
        hci_dev_lock(hdev);
        hci_conn* conn = hci_conn_find_by_handle(hdev, get_unaligned_le16(h));
        if (conn && conn->state == BT_CONFIG) {
            hci_proto_connect_cfm(conn, status);
            hci_conn_use_put(conn);
        }
        hci_dev_unlock(hdev);
        return;
    }
    case HCI_OP_DISCONNECT: {
        if (!status)
            return;
        auto* cp = static_cast<hci_cp_disconnect*>(hci_sent_cmd_data(hdev, opcode));
        if (!cp)
            return;
        hci_dev_lock(hdev);
        if (hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(cp->handle)))
            mgmt_disconnect_failed(hdev, &conn->dst, conn->type, conn->dst_type, status);
        hci_dev_unlock(hdev);
        return;
    }
    case HCI_OP_LE_CREATE_CONN: {
        auto* cp = static_cast<hci_cp_le_create_conn*>(hci_sent_cmd_data(hdev, opcode));
        if (!cp || !status)
            return;
        hci_dev_lock(hdev);
        if (hci_conn* conn = hci_conn_find_by_addr(hdev, LE_LINK, &cp->peer_addr)) {
            if (conn->state == BT_CONNECT) {
                conn->state = BT_CLOSED;
                mgmt_connect_failed(hdev, &conn->dst, conn->type, conn->dst_type, status);
                hci_proto_connect_cfm(conn, status);
                hci_conn_del(conn);
            }
        }
        hci_dev_unlock(hdev);
        return;
    }
    case HCI_OP_CREATE_PHY_LINK:
        hci_cs_create_phylink(hdev, status);
        return;
    case HCI_OP_ACCEPT_PHY_LINK:
        hci_cs_accept_phylink(hdev, status);
        return;
    case HCI_OP_REMOTE_NAME_REQ: {
        if (!status)
            return;
        auto* cp = static_cast<hci_cp_remote_name_req*>(hci_sent_cmd_data(hdev, opcode));
        if (cp)
            remote_name_done(hdev, &cp->bdaddr, nullptr, 0);
        return;
    }
    default:
        return;
    }
}

void hci_cmd_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_cmd_complete>(skb);
    if (!ev)
        return;
    u16 opcode = le16_to_cpu(ev->opcode);
    u8 ncmd = ev->ncmd;
    skb_pull(skb, sizeof(*ev));
    hci_cc_complete(hdev, opcode, skb->data, skb->len);
    // Without a credit back the watchdog stays armed: a controller that
    // never gives one would otherwise stop the command queue for good.
    if (opcode != HCI_OP_NOP && ncmd)
        del_timer(&hdev->cmd_timer);
    if (ncmd && !test_bit(HCI_RESET, &hdev->flags)) {
        atomic_set(&hdev->cmd_cnt, 1);
        if (!skb_queue_empty(&hdev->cmd_q))
            queue_work(hdev->workqueue, &hdev->cmd_work);
    }
}

void hci_cmd_status_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_cmd_status>(skb);
    if (!ev)
        return;
    u16 opcode = le16_to_cpu(ev->opcode);
    u8 status = ev->status, ncmd = ev->ncmd;
    hci_cs(hdev, opcode, status);
    // Commands answered only by their status end their request here when
    // they fail; a successful one waits for its completion event.
    if (status)
        hci_req_complete(hdev, opcode, status);
    if (opcode != HCI_OP_NOP && ncmd)
        del_timer(&hdev->cmd_timer);
    if (ncmd && !test_bit(HCI_RESET, &hdev->flags)) {
        atomic_set(&hdev->cmd_cnt, 1);
        if (!skb_queue_empty(&hdev->cmd_q))
            queue_work(hdev->workqueue, &hdev->cmd_work);
    }
}

void hci_inquiry_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    u8 status = skb->len ? skb->data[0] : 0;
    hci_req_complete(hdev, HCI_OP_INQUIRY, status);
    hci_conn_check_pending(hdev);
    if (!test_and_clear_bit(HCI_INQUIRY, &hdev->flags))
        return;
    if (!test_bit(HCI_MGMT, &hdev->dev_flags))
        return;
    hci_dev_lock(hdev);
    // The inquiry is over: the names still needed are asked for one by one.
    if (hdev->discovery.state == DISCOVERY_FINDING)
        hci_discovery_set_state(hdev, hci_resolve_next_name(hdev) ? DISCOVERY_RESOLVING : DISCOVERY_STOPPED);
    hci_dev_unlock(hdev);
}

void hci_conn_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_conn_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_addr(hdev, ev->link_type, &ev->bdaddr);
    if (!conn) {
        if (ev->link_type != SCO_LINK)
            goto unlock;
        conn = hci_conn_find_by_addr(hdev, ESCO_LINK, &ev->bdaddr);
        if (!conn)
            goto unlock;
        conn->type = SCO_LINK;
    }
    // A link already complete is not set up again by a repeated event.
    if (!ev->status && device_is_registered(&conn->dev))
        goto unlock;
    if (!ev->status) {
        conn->handle = le16_to_cpu(ev->handle);
        if (conn->type == ACL_LINK) {
            conn->state = BT_CONFIG;
            hci_conn_use_get(conn);
            if (!conn->out && !hci_conn_ssp_enabled(conn) && !hci_find_link_key(hdev, &ev->bdaddr))
                conn->disc_timeout = HCI_PAIRING_TIMEOUT;
            else
                conn->disc_timeout = HCI_DISCONN_TIMEOUT;
        } else {
            conn->state = BT_CONNECTED;
        }
        hci_conn_hold_device(conn);
        hci_conn_add_sysfs(conn);
        if (test_bit(HCI_AUTH, &hdev->flags))
            conn->link_mode |= HCI_LM_AUTH;
        if (test_bit(HCI_ENCRYPT, &hdev->flags))
            conn->link_mode |= HCI_LM_ENCRYPT;

        if (conn->type == ACL_LINK) {
            hci_cp_read_remote_features cp;
            cp.handle = ev->handle;
            hci_send_cmd(hdev, HCI_OP_READ_REMOTE_FEATURES, sizeof(cp), &cp);
        }
        if (!conn->out && hdev->hci_ver < 3) {
            hci_cp_change_conn_ptype cp;
            cp.handle = ev->handle;
            cp.pkt_type = cpu_to_le16(conn->pkt_type);
            hci_send_cmd(hdev, HCI_OP_CHANGE_CONN_PTYPE, sizeof(cp), &cp);
        }
    } else {
        conn->state = BT_CLOSED;
        if (conn->type == ACL_LINK)
            mgmt_connect_failed(hdev, &ev->bdaddr, conn->type, conn->dst_type, ev->status);
    }
    if (conn->type == ACL_LINK)
        hci_sco_setup(conn, ev->status);
    if (ev->status) {
        hci_proto_connect_cfm(conn, ev->status);
        hci_conn_del(conn);
    } else if (ev->link_type != ACL_LINK) {
        hci_proto_connect_cfm(conn, ev->status);
    }
unlock:
    hci_dev_unlock(hdev);
    hci_conn_check_pending(hdev);
}

void hci_conn_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_conn_request>(skb);
    if (!ev)
        return;
    int mask = hdev->link_mode;
    u8 flags = 0;
    mask |= hci_proto_connect_ind(hdev, &ev->bdaddr, ev->link_type, &flags);
    // A link of a kind no protocol here carries is refused rather than
    // given a record nothing would ever use.
    bool known = ev->link_type == ACL_LINK || ev->link_type == SCO_LINK || ev->link_type == ESCO_LINK;
    if (known && (mask & HCI_LM_ACCEPT) && !hci_blacklist_lookup(hdev, &ev->bdaddr)) {
        hci_dev_lock(hdev);
        if (inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &ev->bdaddr))
            memcpy(ie->data.dev_class, ev->dev_class, 3);
        hci_conn* conn = hci_conn_find_by_addr(hdev, ev->link_type, &ev->bdaddr);
        if (!conn) {
            conn = hci_conn_add(hdev, ev->link_type, &ev->bdaddr);
            if (!conn) {
                BT_ERR("No memory for new connection\n");
                hci_dev_unlock(hdev);
                return;
            }
        }
        memcpy(conn->dev_class, ev->dev_class, 3);

        if (ev->link_type == ACL_LINK || !(flags & HCI_PROTO_DEFER)) {
            hci_conn_accept(conn, mask);
            conn->state = BT_CONNECT;
        } else {
            // The upper layer accepts it later, through hci_conn_accept.
            // The socket that takes the link holds it; the hold here only
            // spans the confirmation, so a link nobody took is let go.
            conn->state = BT_CONNECT2;
            hci_conn_use_get(conn);
            hci_proto_connect_cfm(conn, 0);
            hci_conn_use_put(conn);
        }
        hci_dev_unlock(hdev);
    } else {
        hci_cp_reject_conn_req cp;
        bacpy(&cp.bdaddr, &ev->bdaddr);
        cp.reason = HCI_ERROR_REJ_BAD_ADDR;
        hci_send_cmd(hdev, HCI_OP_REJECT_CONN_REQ, sizeof(cp), &cp);
    }
}

// The reasons management tells apart: unknown 0, timeout 1, local host 2,
// remote 3.
u8 mgmt_disconnect_reason(u8 hci_reason)
{
    switch (hci_reason) {
    case HCI_ERROR_CONNECTION_TIMEOUT:
        return 1;
    case HCI_ERROR_REMOTE_USER_TERM:
    case HCI_ERROR_REMOTE_LOW_RESOURCES:
    case HCI_ERROR_REMOTE_POWER_OFF:
        return 3;
    case HCI_ERROR_LOCAL_HOST_TERM:
        return 2;
    default:
        return 0;
    }
}

void hci_disconn_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_disconn_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (!conn)
        goto unlock;
    if (ev->status == 0)
        conn->state = BT_CLOSED;
    if (test_and_clear_bit(HCI_CONN_MGMT_CONNECTED, &conn->flags) &&
        (conn->type == ACL_LINK || conn->type == LE_LINK)) {
        if (ev->status)
            mgmt_disconnect_failed(hdev, &conn->dst, conn->type, conn->dst_type, ev->status);
        else
            mgmt_device_disconnected(hdev, &conn->dst, conn->type, conn->dst_type, mgmt_disconnect_reason(ev->reason));
    }
    if (ev->status == 0) {
        if (conn->type == ACL_LINK && conn->flush_key)
            hci_remove_link_key(hdev, &conn->dst);
        hci_proto_disconn_cfm(conn, ev->reason);
        hci_conn_del(conn);
    }
unlock:
    hci_dev_unlock(hdev);
}

void hci_auth_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_auth_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (!conn)
        goto unlock;
    if (!ev->status) {
        if (!hci_conn_ssp_enabled(conn) && test_bit(HCI_CONN_REAUTH_PEND, &conn->flags)) {
            BT_INFO("re-auth of legacy device is not possible.\n");
        } else {
            conn->link_mode |= HCI_LM_AUTH;
            conn->sec_level = conn->pending_sec_level;
        }
    } else {
        mgmt_auth_failed(hdev, &conn->dst, conn->type, conn->dst_type, ev->status);
    }
    clear_bit(HCI_CONN_AUTH_PEND, &conn->flags);
    clear_bit(HCI_CONN_REAUTH_PEND, &conn->flags);

    if (conn->state == BT_CONFIG) {
        if (!ev->status && hci_conn_ssp_enabled(conn)) {
            hci_cp_set_conn_encrypt cp;
            cp.handle = ev->handle;
            cp.encrypt = 0x01;
            hci_send_cmd(hdev, HCI_OP_SET_CONN_ENCRYPT, sizeof(cp), &cp);
        } else {
            conn->state = BT_CONNECTED;
            hci_proto_connect_cfm(conn, ev->status);
            hci_conn_use_put(conn);
        }
    } else {
        hci_auth_cfm(conn, ev->status);
        hci_conn_use_get(conn);
        conn->disc_timeout = HCI_DISCONN_TIMEOUT;
        hci_conn_use_put(conn);
    }
    if (test_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags)) {
        if (!ev->status) {
            hci_cp_set_conn_encrypt cp;
            cp.handle = ev->handle;
            cp.encrypt = 0x01;
            hci_send_cmd(hdev, HCI_OP_SET_CONN_ENCRYPT, sizeof(cp), &cp);
        } else {
            clear_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags);
            hci_encrypt_cfm(conn, ev->status, 0x00);
        }
    }
unlock:
    hci_dev_unlock(hdev);
}

void hci_remote_name_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_remote_name>(skb);
    if (!ev)
        return;
    hci_conn_check_pending(hdev);
    if (ev->status)
        remote_name_done(hdev, &ev->bdaddr, nullptr, 0);
    else
        remote_name_done(hdev, &ev->bdaddr, ev->name, strnlen((char*)ev->name, HCI_MAX_NAME_LENGTH));
}

void hci_encrypt_change_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_encrypt_change>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (conn) {
        if (!ev->status) {
            if (ev->encrypt) {
                conn->link_mode |= HCI_LM_AUTH;
                conn->link_mode |= HCI_LM_ENCRYPT;
                conn->sec_level = conn->pending_sec_level;
            } else {
                conn->link_mode &= ~HCI_LM_ENCRYPT;
            }
        }
        clear_bit(HCI_CONN_ENCRYPT_PEND, &conn->flags);
        if (ev->status && conn->state == BT_CONNECTED) {
            hci_acl_disconn(conn, HCI_ERROR_AUTH_FAILURE);
            hci_conn_use_put(conn);
        } else if (conn->state == BT_CONFIG) {
            if (!ev->status)
                conn->state = BT_CONNECTED;
            hci_proto_connect_cfm(conn, ev->status);
            hci_conn_use_put(conn);
        } else {
            hci_encrypt_cfm(conn, ev->status, ev->encrypt);
        }
    }
    hci_dev_unlock(hdev);
}

void hci_remote_features_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_remote_features>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    if (!conn)
        goto unlock;
    if (!ev->status)
        memcpy(conn->features, ev->features, 8);
    if (conn->state != BT_CONFIG)
        goto unlock;
    if (!ev->status && lmp_ssp_capable(hdev) && (conn->features[6] & LMP_SIMPLE_PAIR) &&
        lmp_ext_feat_capable(hdev)) {
        hci_cp_read_remote_ext_features cp;
        cp.handle = ev->handle;
        cp.page = 0x01;
        hci_send_cmd(hdev, HCI_OP_READ_REMOTE_EXT_FEATURES, sizeof(cp), &cp);
        goto unlock;
    }
    hci_conn_features_done(hdev, conn, ev->status);
unlock:
    hci_dev_unlock(hdev);
}

void hci_num_comp_pkts_evt(hci_dev* hdev, sk_buff* skb)
{
    if (hdev->flow_ctl_mode != HCI_FLOW_CTL_MODE_PACKET_BASED) {
        BT_ERR("Wrong event for mode %d\n", hdev->flow_ctl_mode);
        return;
    }
    if (!skb->len)
        return;
    int num_hndl = skb->data[0];
    if (skb->len < 1 + num_hndl * sizeof(hci_comp_pkts_info)) {
        BT_DBG("bad parameters");
        return;
    }
    auto* info = reinterpret_cast<hci_comp_pkts_info*>(skb->data + 1);
    for (int i = 0; i < num_hndl; i++, info++) {
        u16 handle = le16_to_cpu(info->handle);
        u16 count = le16_to_cpu(info->count);
        hci_conn* conn = hci_conn_find_by_handle(hdev, handle);
        if (!conn)
            continue;
        conn->sent -= count < conn->sent ? count : conn->sent;
        switch (conn->type) {
        case ACL_LINK:
            hdev->acl_cnt += count;
            if (hdev->acl_cnt > hdev->acl_pkts)
                hdev->acl_cnt = hdev->acl_pkts;
            break;
        case LE_LINK:
            if (hdev->le_pkts) {
                hdev->le_cnt += count;
                if (hdev->le_cnt > hdev->le_pkts)
                    hdev->le_cnt = hdev->le_pkts;
            } else {
                hdev->acl_cnt += count;
                if (hdev->acl_cnt > hdev->acl_pkts)
                    hdev->acl_cnt = hdev->acl_pkts;
            }
            break;
        case SCO_LINK:
            hdev->sco_cnt += count;
            if (hdev->sco_cnt > hdev->sco_pkts)
                hdev->sco_cnt = hdev->sco_pkts;
            break;
        default:
            BT_ERR("Unknown type %d conn %p\n", conn->type, conn);
            break;
        }
    }
    queue_work(hdev->workqueue, &hdev->tx_work);
}

// Credits of block-based flow control: (handle, packets, blocks) entries.
void hci_num_comp_blocks_evt(hci_dev* hdev, sk_buff* skb)
{
    if (hdev->flow_ctl_mode != HCI_FLOW_CTL_MODE_BLOCK_BASED) {
        BT_ERR("Wrong event for mode %d\n", hdev->flow_ctl_mode);
        return;
    }
    if (skb->len < 3)
        return;
    unsigned num_hndl = skb->data[2];
    if (skb->len < 3 + num_hndl * sizeof(hci_comp_blocks_info))
        return;
    auto* info = reinterpret_cast<hci_comp_blocks_info*>(skb->data + 3);
    for (unsigned i = 0; i < num_hndl; i++, info++) {
        u16 handle = le16_to_cpu(info->handle);
        u16 blocks = le16_to_cpu(info->blocks);
        hci_conn* conn = nullptr;
        switch (hdev->dev_type) {
        case HCI_BREDR:
            conn = hci_conn_find_by_handle(hdev, handle);
            break;
        case HCI_AMP:
            if (hci_chan* chan = hci_chan_lookup_handle(hdev, handle))
                conn = chan->conn;
            break;
        default:
            BT_ERR("%s unknown dev_type %d\n", hdev->name, hdev->dev_type);
            break;
        }
        if (!conn)
            continue;
        conn->sent -= blocks < conn->sent ? blocks : conn->sent;
        switch (conn->type) {
        case ACL_LINK:
        case AMP_LINK:
            hdev->block_cnt += blocks;
            if (hdev->block_cnt > hdev->num_blocks)
                hdev->block_cnt = hdev->num_blocks;
            break;
        default:
            BT_ERR("Unknown type %d conn %p\n", conn->type, conn);
            break;
        }
    }
    queue_work(hdev->workqueue, &hdev->tx_work);
}

void hci_mode_change_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_mode_change>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    if (hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle))) {
        conn->mode = ev->mode;
        conn->interval = le16_to_cpu(ev->interval);
        if (!test_and_clear_bit(HCI_CONN_MODE_CHANGE_PEND, &conn->flags)) {
            if (conn->mode == 0)
                set_bit(HCI_CONN_POWER_SAVE, &conn->flags);
            else
                clear_bit(HCI_CONN_POWER_SAVE, &conn->flags);
        }
        if (test_and_clear_bit(HCI_CONN_SCO_SETUP_PEND, &conn->flags))
            hci_sco_setup(conn, ev->status);
    }
    hci_dev_unlock(hdev);
}

void hci_pin_code_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_pin_code_req>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr);
    if (conn && conn->state == BT_CONNECTED) {
        hci_conn_use_get(conn);
        conn->disc_timeout = HCI_PAIRING_TIMEOUT;
        hci_conn_use_put(conn);
    }
    if (!test_bit(HCI_PAIRABLE, &hdev->dev_flags))
        hci_send_cmd(hdev, HCI_OP_PIN_CODE_NEG_REPLY, sizeof(ev->bdaddr), &ev->bdaddr);
    else if (test_bit(HCI_MGMT, &hdev->dev_flags))
        mgmt_pin_code_request(hdev, &ev->bdaddr, conn && conn->pending_sec_level == BT_SECURITY_HIGH);
    hci_dev_unlock(hdev);
}

void hci_link_key_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_link_key_req>(skb);
    if (!ev || !test_bit(HCI_LINK_KEYS, &hdev->dev_flags))
        return;
    hci_dev_lock(hdev);
    link_key* key = hci_find_link_key(hdev, &ev->bdaddr);
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr);
    if (key && !test_bit(HCI_DEBUG_KEYS, &hdev->dev_flags) && key->type == HCI_LK_DEBUG_COMBINATION)
        key = nullptr;
    if (key && conn) {
        if (key->type == HCI_LK_UNAUTH_COMBINATION && conn->auth_type != 0xff && (conn->auth_type & 0x01))
            key = nullptr;
        else if (key->type == HCI_LK_COMBINATION && key->pin_len < 16 &&
                 conn->pending_sec_level == BT_SECURITY_HIGH)
            key = nullptr;
        else {
            conn->key_type = key->type;
            conn->pin_length = key->pin_len;
        }
    }
    if (key) {
        hci_cp_link_key_reply cp;
        bacpy(&cp.bdaddr, &ev->bdaddr);
        memcpy(cp.link_key, key->val, 16);
        hci_send_cmd(hdev, HCI_OP_LINK_KEY_REPLY, sizeof(cp), &cp);
    } else {
        hci_send_cmd(hdev, HCI_OP_LINK_KEY_NEG_REPLY, 6, &ev->bdaddr);
    }
    hci_dev_unlock(hdev);
}

void hci_link_key_notify_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_link_key_notify>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    u8 pin_len = 0;
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr);
    if (conn) {
        hci_conn_use_get(conn);
        conn->disc_timeout = HCI_DISCONN_TIMEOUT;
        pin_len = conn->pin_length;
        if (ev->key_type != HCI_LK_CHANGED_COMBINATION)
            conn->key_type = ev->key_type;
        hci_conn_use_put(conn);
    }
    if (test_bit(HCI_LINK_KEYS, &hdev->dev_flags))
        hci_add_link_key(hdev, conn, 1, &ev->bdaddr, ev->link_key, ev->key_type, pin_len);
    hci_dev_unlock(hdev);
}

void hci_io_capa_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_io_capa_request>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr);
    if (conn) {
        hci_conn_use_get(conn);
        if (!test_bit(HCI_MGMT, &hdev->dev_flags)) {
            // Nobody to ask: the controller's own time-out ends the pairing.
        } else if (test_bit(HCI_PAIRABLE, &hdev->dev_flags) || (conn->remote_auth & ~0x01) == HCI_AT_NO_BONDING) {
            hci_cp_io_capability_reply cp;
            bacpy(&cp.bdaddr, &ev->bdaddr);
            cp.capability = conn->io_capability == 0x04 ? 0x01 : conn->io_capability;
            conn->auth_type = hci_get_auth_req(conn);
            cp.authentication = conn->auth_type;
            // Our out-of-band data counts when we started the link or the
            // peer has some of its own.
            cp.oob_data = (conn->out || test_bit(HCI_CONN_REMOTE_OOB, &conn->flags)) &&
                                  hci_find_remote_oob_data(hdev, &conn->dst)
                              ? 0x01
                              : 0x00;
            hci_send_cmd(hdev, HCI_OP_IO_CAPABILITY_REPLY, sizeof(cp), &cp);
        } else {
            hci_cp_io_capability_neg_reply cp;
            bacpy(&cp.bdaddr, &ev->bdaddr);
            cp.reason = HCI_ERROR_PAIRING_NOT_ALLOWED;
            hci_send_cmd(hdev, HCI_OP_IO_CAPABILITY_NEG_REPLY, sizeof(cp), &cp);
        }
    }
    hci_dev_unlock(hdev);
}

void hci_io_capa_reply_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_io_capa_reply>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    if (hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr)) {
        conn->remote_cap = ev->capability;
        conn->remote_auth = ev->authentication;
        if (ev->oob_data)
            set_bit(HCI_CONN_REMOTE_OOB, &conn->flags);
    }
    hci_dev_unlock(hdev);
}

void hci_user_confirm_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_user_confirm_req>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    if (!test_bit(HCI_MGMT, &hdev->dev_flags)) {
        hci_dev_unlock(hdev);
        return;
    }
    hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr);
    if (conn) {
        int loc_mitm = conn->auth_type & 0x01, rem_mitm = conn->remote_auth & 0x01;
        // Without a yes or no to give, this side has nobody to ask.
        bool can_answer = conn->io_capability != HCI_IO_DISPLAY_ONLY && conn->io_capability != HCI_IO_NO_INPUT_OUTPUT;
        // Man-in-the-middle protection asked by one side that the other
        // cannot give: refuse, unless we are bonding on purpose.
        if (!conn->connect_cfm_cb && loc_mitm && conn->remote_cap == HCI_IO_NO_INPUT_OUTPUT) {
            hci_send_cmd(hdev, HCI_OP_USER_CONFIRM_NEG_REPLY, sizeof(ev->bdaddr), &ev->bdaddr);
            hci_dev_unlock(hdev);
            return;
        }
        if (!can_answer || ((!loc_mitm || conn->remote_cap == HCI_IO_NO_INPUT_OUTPUT) && !rem_mitm)) {
            // Neither side can have protection, or this side has nobody to
            // ask: confirm by ourselves, after the configured delay if any.
            // A pairing the peer started goes to the user first where there
            // is one; without input, the pairable setting (checked at the IO
            // capability request) is this side's only say.
            if (!test_bit(HCI_CONN_AUTH_PEND, &conn->flags) && can_answer) {
                mgmt_user_confirm_request(hdev, &ev->bdaddr, ACL_LINK, 0, ev->passkey, 1);
            } else if (hdev->auto_accept_delay > 0) {
                mod_timer(&conn->auto_accept_timer, jiffies + msecs_to_jiffies(hdev->auto_accept_delay));
            } else {
                hci_send_cmd(hdev, HCI_OP_USER_CONFIRM_REPLY, sizeof(ev->bdaddr), &ev->bdaddr);
            }
            hci_dev_unlock(hdev);
            return;
        }
    }
    mgmt_user_confirm_request(hdev, &ev->bdaddr, ACL_LINK, 0, ev->passkey, 0);
    hci_dev_unlock(hdev);
}

void hci_user_passkey_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_user_passkey_req>(skb);
    if (ev && test_bit(HCI_MGMT, &hdev->dev_flags))
        mgmt_user_passkey_request(hdev, &ev->bdaddr, ACL_LINK, 0);
}

void hci_simple_pair_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_simple_pair_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    if (hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr)) {
        if (!test_bit(HCI_CONN_AUTH_PEND, &conn->flags) && ev->status)
            mgmt_auth_failed(hdev, &conn->dst, conn->type, conn->dst_type, ev->status);
        hci_conn_use_put(conn);
    }
    hci_dev_unlock(hdev);
}

void hci_le_conn_complete_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_le_conn_complete>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_state(hdev, LE_LINK, BT_CONNECT);
    if (!conn) {
        // A repeated completion names a handle a link already has: that
        // link stays as it is rather than getting a twin.
        if (!ev->status && hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle))) {
            hci_dev_unlock(hdev);
            return;
        }
        conn = hci_conn_add(hdev, LE_LINK, &ev->bdaddr);
        if (!conn) {
            BT_ERR("No memory for new connection\n");
            hci_dev_unlock(hdev);
            return;
        }
        conn->dst_type = ev->bdaddr_type;
        if (ev->role == 0) {
            conn->out = true;
            conn->link_mode |= HCI_LM_MASTER;
        }
    }
    if (ev->status) {
        mgmt_connect_failed(hdev, &conn->dst, conn->type, conn->dst_type, ev->status);
        hci_proto_connect_cfm(conn, ev->status);
        conn->state = BT_CLOSED;
        hci_conn_del(conn);
    } else {
        if (!test_and_set_bit(HCI_CONN_MGMT_CONNECTED, &conn->flags))
            mgmt_device_connected(hdev, &ev->bdaddr, conn->type, conn->dst_type, 0, nullptr, 0, nullptr);
        conn->sec_level = BT_SECURITY_LOW;
        conn->handle = le16_to_cpu(ev->handle);
        conn->state = BT_CONNECTED;
        hci_conn_hold_device(conn);
        hci_conn_add_sysfs(conn);
        hci_proto_connect_cfm(conn, ev->status);
    }
    hci_dev_unlock(hdev);
}

void hci_le_adv_report_evt(hci_dev* hdev, sk_buff* skb)
{
    if (!skb->len)
        return;
    u8 num_reports = skb->data[0];
    unsigned off = 1;
    while (num_reports--) {
        if (off + sizeof(hci_ev_le_advertising_info) > skb->len)
            return;
        auto* ev = reinterpret_cast<hci_ev_le_advertising_info*>(skb->data + off);
        if (off + sizeof(*ev) + ev->length + 1 > skb->len)
            return;
        s8 rssi = (s8)ev->data[ev->length];
        mgmt_device_found(hdev, &ev->bdaddr, LE_LINK, ev->bdaddr_type, nullptr, rssi, 0, 1, ev->data, ev->length);
        off += sizeof(*ev) + ev->length + 1;
    }
}

void hci_le_ltk_request_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_le_ltk_req>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_find_by_handle(hdev, le16_to_cpu(ev->handle));
    smp_ltk* ltk = conn ? hci_find_ltk(hdev, ev->ediv, reinterpret_cast<const u8*>(&ev->random)) : nullptr;
    if (!ltk) {
        hci_cp_le_ltk_neg_reply neg;
        neg.handle = ev->handle;
        hci_send_cmd(hdev, HCI_OP_LE_LTK_NEG_REPLY, sizeof(neg), &neg);
        hci_dev_unlock(hdev);
        return;
    }
    hci_cp_le_ltk_reply cp;
    memcpy(cp.ltk, ltk->val, sizeof(ltk->val));
    cp.handle = cpu_to_le16(conn->handle);
    if (ltk->authenticated)
        conn->sec_level = BT_SECURITY_HIGH;
    hci_send_cmd(hdev, HCI_OP_LE_LTK_REPLY, sizeof(cp), &cp);
    // A short-term key serves one encryption; long-term keys stay.
    if (!(ltk->type & (HCI_SMP_LTK & ~HCI_SMP_STK))) {
        list_del(&ltk->list);
        kfree(ltk);
    }
    hci_dev_unlock(hdev);
}

void hci_le_meta_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* le_ev = ev_data<hci_ev_le_meta>(skb);
    if (!le_ev)
        return;
    u8 sub = le_ev->subevent;
    skb_pull(skb, sizeof(*le_ev));
    switch (sub) {
    case HCI_EV_LE_CONN_COMPLETE:
        hci_le_conn_complete_evt(hdev, skb);
        break;
    case HCI_EV_LE_ADVERTISING_REPORT:
        hci_le_adv_report_evt(hdev, skb);
        break;
    case HCI_EV_LE_LTK_REQ:
        hci_le_ltk_request_evt(hdev, skb);
        break;
    default:
        break;
    }
}

void hci_role_change_evt(hci_dev* hdev, sk_buff* skb)
{
    auto* ev = ev_data<hci_ev_role_change>(skb);
    if (!ev)
        return;
    hci_dev_lock(hdev);
    if (hci_conn* conn = hci_conn_find_by_addr(hdev, ACL_LINK, &ev->bdaddr)) {
        if (!ev->status) {
            if (ev->role)
                conn->link_mode &= ~HCI_LM_MASTER;
            else
                conn->link_mode |= HCI_LM_MASTER;
        }
        clear_bit(HCI_CONN_RSWITCH_PEND, &conn->flags);
        hci_role_switch_cfm(conn, ev->status, ev->role);
    }
    hci_dev_unlock(hdev);
}

struct event_handler {
    u8 code;
    void (*fn)(hci_dev*, sk_buff*);
};

constexpr event_handler event_handlers[] = {
    {HCI_EV_INQUIRY_COMPLETE, hci_inquiry_complete_evt},
    {HCI_EV_INQUIRY_RESULT, hci_inquiry_result_evt},
    {HCI_EV_CONN_COMPLETE, hci_conn_complete_evt},
    {HCI_EV_CONN_REQUEST, hci_conn_request_evt},
    {HCI_EV_DISCONN_COMPLETE, hci_disconn_complete_evt},
    {HCI_EV_AUTH_COMPLETE, hci_auth_complete_evt},
    {HCI_EV_REMOTE_NAME, hci_remote_name_evt},
    {HCI_EV_ENCRYPT_CHANGE, hci_encrypt_change_evt},
    {HCI_EV_REMOTE_FEATURES, hci_remote_features_evt},
    {HCI_EV_CMD_COMPLETE, hci_cmd_complete_evt},
    {HCI_EV_CMD_STATUS, hci_cmd_status_evt},
    {HCI_EV_ROLE_CHANGE, hci_role_change_evt},
    {HCI_EV_NUM_COMP_PKTS, hci_num_comp_pkts_evt},
    {HCI_EV_MODE_CHANGE, hci_mode_change_evt},
    {HCI_EV_PIN_CODE_REQ, hci_pin_code_request_evt},
    {HCI_EV_LINK_KEY_REQ, hci_link_key_request_evt},
    {HCI_EV_LINK_KEY_NOTIFY, hci_link_key_notify_evt},
    {HCI_EV_IO_CAPA_REQUEST, hci_io_capa_request_evt},
    {HCI_EV_IO_CAPA_REPLY, hci_io_capa_reply_evt},
    {HCI_EV_USER_CONFIRM_REQUEST, hci_user_confirm_request_evt},
    {HCI_EV_USER_PASSKEY_REQUEST, hci_user_passkey_request_evt},
    {HCI_EV_SIMPLE_PAIR_COMPLETE, hci_simple_pair_complete_evt},
    {HCI_EV_LE_META, hci_le_meta_evt},
    {HCI_EV_REMOTE_EXT_FEATURES, hci_remote_ext_features_evt},
    {HCI_EV_SYNC_CONN_COMPLETE, hci_sync_conn_complete_evt},
    {HCI_EV_INQUIRY_RESULT_WITH_RSSI, hci_inquiry_result_with_rssi_evt},
    {HCI_EV_EXTENDED_INQUIRY_RESULT, hci_extended_inquiry_result_evt},
    {HCI_EV_USER_PASSKEY_NOTIFY, hci_user_passkey_notify_evt},
    {HCI_EV_KEYPRESS_NOTIFY, hci_keypress_notify_evt},
    {HCI_EV_CHANGE_LINK_KEY_COMPLETE, hci_change_link_key_complete_evt},
    {HCI_EV_KEY_REFRESH_COMPLETE, hci_key_refresh_complete_evt},
    {HCI_EV_CLOCK_OFFSET, hci_clock_offset_evt},
    {HCI_EV_PKT_TYPE_CHANGE, hci_pkt_type_change_evt},
    {HCI_EV_PSCAN_REP_MODE, hci_pscan_rep_mode_evt},
    {HCI_EV_REMOTE_OOB_DATA_REQUEST, hci_remote_oob_data_request_evt},
    {HCI_EV_REMOTE_HOST_FEATURES, hci_remote_host_features_evt},
    {HCI_EV_PHY_LINK_COMPLETE, hci_phy_link_complete_evt},
    {HCI_EV_CHANNEL_SELECTED, hci_chan_selected_evt},
    {HCI_EV_DISCONN_PHY_LINK_COMPLETE, hci_disconn_phylink_complete_evt},
    {HCI_EV_LOGICAL_LINK_COMPLETE, hci_loglink_complete_evt},
    {HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE, hci_disconn_loglink_complete_evt},
    {HCI_EV_NUM_COMP_BLOCKS, hci_num_comp_blocks_evt},
};

} // namespace

extern "C" void hci_event_packet(hci_dev* hdev, sk_buff* skb)
{
    if (skb->len < HCI_EVENT_HDR_SIZE) {
        kfree_skb(skb);
        return;
    }
    hci_event_hdr* hdr = hci_event_hdr_of(skb);
    u8 event = hdr->evt;
    // Parameters announced past the end of the packet are not trusted.
    if (hdr->plen > skb->len - HCI_EVENT_HDR_SIZE) {
        hdev->stat.err_rx++;
        kfree_skb(skb);
        return;
    }
    skb_pull(skb, HCI_EVENT_HDR_SIZE);
    for (const event_handler& h : event_handlers) {
        if (h.code == event) {
            h.fn(hdev, skb);
            break;
        }
    }
    kfree_skb(skb);
    hdev->stat.evt_rx++;
}
