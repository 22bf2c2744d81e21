// L2CAP's side of the links until its channels are built: ACL data has no
// channel to go to and is dropped, incoming links are accepted with the
// controller's own link mode, and a link going idle is closed as the
// remote user ending it.
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/sco.h>
#include <net/bluetooth/smp.h>

#include <drelm/errno.h>

extern "C" {

void l2cap_recv_acldata(hci_conn* hcon, sk_buff* skb, u16)
{
    hcon->hdev->stat.err_rx++;
    kfree_skb(skb);
}

void l2cap_connect_cfm(hci_conn*, u8) {}
void l2cap_disconn_cfm(hci_conn*, u8) {}
int l2cap_disconn_ind(hci_conn*) { return HCI_ERROR_REMOTE_USER_TERM; }
int l2cap_connect_ind(hci_dev*, const bdaddr_t*) { return 0; }
int l2cap_security_cfm(hci_conn*, u8, u8) { return 0; }
int l2cap_init(void) { return 0; }
void l2cap_exit(void) {}


// Without the Security Manager an LE link never reaches more than low.
int smp_conn_security(hci_conn* hcon, u8 sec_level) { return sec_level <= hcon->sec_level; }

} // extern "C"
