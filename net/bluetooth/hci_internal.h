// What the files of the controller core share among themselves.
#pragma once

#include <net/bluetooth/hci_core.h>

// The engine's work items and command timer.
void hci_rx_work(work_struct* work);
void hci_cmd_work(work_struct* work);
void hci_tx_work(work_struct* work);
void hci_cmd_timeout(unsigned long arg);
void hci_req_cancel(hci_dev* hdev, int err);

// The tables' LE scan work.
void le_scan_disable_work(work_struct* work);
void le_scan_work(work_struct* work);

// The management protocol's service-cache work.
void service_cache_off(work_struct* work);

// Callbacks registered by modules.
extern "C" {
void hci_cb_security(hci_conn* conn, u8 status, u8 encrypt);
void hci_cb_key_change(hci_conn* conn, u8 status);
void hci_cb_role_switch(hci_conn* conn, u8 status, u8 role);
}
