// The LE Security Manager as links and L2CAP see it.
#pragma once

#include <net/bluetooth/hci_core.h>

struct l2cap_conn;

extern "C" {
int smp_conn_security(hci_conn* hcon, u8 sec_level);
int smp_sig_channel(l2cap_conn* conn, sk_buff* skb);
int smp_distribute_keys(l2cap_conn* conn, u8 force);
void smp_chan_destroy(l2cap_conn* conn);
}
