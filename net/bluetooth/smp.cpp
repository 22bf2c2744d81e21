// The LE Security Manager until pairing over LE is built: Security Manager
// PDUs are dropped and an LE link never reaches more than low security.
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/smp.h>

extern "C" {

int smp_conn_security(hci_conn* hcon, u8 sec_level) { return sec_level <= hcon->sec_level; }

int smp_sig_channel(l2cap_conn*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int smp_distribute_keys(l2cap_conn*, u8) { return 0; }

void smp_chan_destroy(l2cap_conn* conn) { conn->smp_chan = nullptr; }

} // extern "C"
