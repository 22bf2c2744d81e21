// The HID profile's control socket: protocol 6 of the Bluetooth family,
// carrying no data, answering the requests that add, delete, list and
// describe HID sessions; /proc/net/hidp.
#include "hidp.h"

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/module.h>
#include <drelm/net.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>

namespace {

constinit bt_sock_list hidp_sk_list = {.lock = __RW_LOCK_UNLOCKED(hidp_sk_list.lock)};

constinit proto hidp_proto = {
    .obj_size = sizeof(bt_sock),
    .owner = THIS_MODULE,
    .name = "HIDP",
};

int hidp_sock_release(socket* sockp)
{
    sock* sk = sockp->sk;
    if (!sk)
        return 0;
    bt_sock_unlink(&hidp_sk_list, sk);
    sock_orphan(sk);
    sock_put(sk);
    return 0;
}

int hidp_conn_add(void* argp)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    hidp_connadd_req ca;
    if (copy_from_user(&ca, argp, sizeof(ca)))
        return -EFAULT;
    int err;
    socket* csock = sockfd_lookup(ca.ctrl_sock, &err);
    if (!csock)
        return err;
    socket* isock = sockfd_lookup(ca.intr_sock, &err);
    if (!isock) {
        fput(csock->file);
        return err;
    }
    // The session reads both as L2CAP sockets: anything else is refused.
    bool l2cap = csock->sk && isock->sk && csock->sk->sk_family == PF_BLUETOOTH &&
                 isock->sk->sk_family == PF_BLUETOOTH && csock->sk->sk_protocol == BTPROTO_L2CAP &&
                 isock->sk->sk_protocol == BTPROTO_L2CAP;
    if (!l2cap || csock->sk->sk_state != BT_CONNECTED || isock->sk->sk_state != BT_CONNECTED) {
        fput(csock->file);
        fput(isock->file);
        return -EBADFD;
    }
    err = hidp_add_connection(&ca, csock, isock);
    if (err) {
        fput(csock->file);
        fput(isock->file);
        return err;
    }
    if (copy_to_user(argp, &ca, sizeof(ca)))
        return -EFAULT;
    return 0;
}

int hidp_sock_ioctl(socket* sockp, unsigned int cmd, unsigned long arg)
{
    (void)sockp;
    void* argp = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case HIDPCONNADD:
        return hidp_conn_add(argp);
    case HIDPCONNDEL: {
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        hidp_conndel_req cd;
        if (copy_from_user(&cd, argp, sizeof(cd)))
            return -EFAULT;
        return hidp_del_connection(&cd);
    }
    case HIDPGETCONNLIST: {
        hidp_connlist_req cl;
        if (copy_from_user(&cl, argp, sizeof(cl)))
            return -EFAULT;
        if (cl.cnum == 0)
            return -EINVAL;
        int err = hidp_get_connlist(&cl);
        if (!err && copy_to_user(argp, &cl, sizeof(cl)))
            return -EFAULT;
        return err;
    }
    case HIDPGETCONNINFO: {
        hidp_conninfo ci;
        if (copy_from_user(&ci, argp, sizeof(ci)))
            return -EFAULT;
        int err = hidp_get_conninfo(&ci);
        if (!err && copy_to_user(argp, &ci, sizeof(ci)))
            return -EFAULT;
        return err;
    }
    default:
        return -EINVAL;
    }
}

const proto_ops hidp_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = THIS_MODULE,
    .release = hidp_sock_release,
    .bind = sock_no_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = sock_no_getname,
    .poll = sock_no_poll,
    .ioctl = hidp_sock_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = sock_no_sendmsg,
    .recvmsg = sock_no_recvmsg,
    .mmap = sock_no_mmap,
};

int hidp_sock_create(net* n, socket* sockp, int protocol, int)
{
    if (sockp->type != SOCK_RAW)
        return -ESOCKTNOSUPPORT;
    sock* sk = sk_alloc(n, PF_BLUETOOTH, GFP_ATOMIC, &hidp_proto);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sockp, sk);
    sockp->ops = &hidp_sock_ops;
    sockp->state = SS_UNCONNECTED;
    sock_reset_flag(sk, SOCK_ZAPPED);
    sk->sk_protocol = protocol;
    sk->sk_state = BT_OPEN;
    bt_sock_link(&hidp_sk_list, sk);
    return 0;
}

const net_proto_family hidp_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = hidp_sock_create,
    .owner = THIS_MODULE,
};

} // namespace

extern "C" {

int hidp_init_sockets(void)
{
    int err = proto_register(&hidp_proto, 0);
    if (err < 0)
        return err;
    err = bt_sock_register(BTPROTO_HIDP, &hidp_sock_family_ops);
    if (err < 0) {
        BT_ERR("Can't register HIDP socket\n");
    } else {
        err = bt_procfs_init(THIS_MODULE, &init_net, "hidp", &hidp_sk_list, nullptr);
        if (err < 0) {
            BT_ERR("Failed to create HIDP proc file\n");
            bt_sock_unregister(BTPROTO_HIDP);
        }
    }
    if (err < 0) {
        BT_ERR("Can't register HIDP socket\n");
        proto_unregister(&hidp_proto);
        return err;
    }
    BT_INFO("HIDP socket layer initialized\n");
    return 0;
}

void hidp_cleanup_sockets(void)
{
    bt_procfs_cleanup(&init_net, "hidp");
    if (bt_sock_unregister(BTPROTO_HIDP) < 0)
        BT_ERR("Can't unregister HIDP socket\n");
    proto_unregister(&hidp_proto);
}

} // extern "C"
