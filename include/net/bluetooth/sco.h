// SCO as the links see it: what the controller core hands it.
#pragma once

#include <net/bluetooth/hci_core.h>

extern "C" {
void sco_recv_scodata(hci_conn* hcon, sk_buff* skb);
void sco_connect_cfm(hci_conn* hcon, u8 status);
void sco_disconn_cfm(hci_conn* hcon, u8 reason);
int sco_connect_ind(hci_dev* hdev, const bdaddr_t* bdaddr, u8* flags);
}
