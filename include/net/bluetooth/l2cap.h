// L2CAP as the links see it: what the controller core hands it.
#pragma once

#include <net/bluetooth/hci_core.h>

extern "C" {
void l2cap_recv_acldata(hci_conn* hcon, sk_buff* skb, u16 flags);
void l2cap_connect_cfm(hci_conn* hcon, u8 status);
void l2cap_disconn_cfm(hci_conn* hcon, u8 reason);
int l2cap_disconn_ind(hci_conn* hcon);
int l2cap_connect_ind(hci_dev* hdev, const bdaddr_t* bdaddr);
int l2cap_security_cfm(hci_conn* hcon, u8 status, u8 encrypt);
}
