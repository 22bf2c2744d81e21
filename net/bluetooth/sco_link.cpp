// SCO's side of the links until its sockets are built: SCO data has no
// socket to go to and is dropped, and incoming SCO links are refused.
#include <net/bluetooth/sco.h>

#include <drelm/errno.h>

extern "C" {

void sco_recv_scodata(hci_conn* hcon, sk_buff* skb)
{
    hcon->hdev->stat.err_rx++;
    kfree_skb(skb);
}
void sco_connect_cfm(hci_conn*, u8) {}
void sco_disconn_cfm(hci_conn*, u8) {}
int sco_connect_ind(hci_dev*, const bdaddr_t*) { return 0; }
int sco_init(void) { return 0; }
void sco_exit(void) {}

} // extern "C"
