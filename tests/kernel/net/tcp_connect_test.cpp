// Active opens between kernel sockets over loopback: addresses connect
// refuses, and the choice of a local port when the range is all but
// used up.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/socket.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

sockaddr_in sin_of(u32 host_addr, u16 port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(host_addr);
    return sa;
}

socket* tcp_socket()
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    rtnl_unlock();
    socket* so;
    return sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0 ? nullptr : so;
}

int connect_to(socket* so, u32 host_addr, u16 port, int len = sizeof(sockaddr_in))
{
    sockaddr_in sa = sin_of(host_addr, port);
    return kernel_connect(so, reinterpret_cast<sockaddr*>(&sa), len, O_NONBLOCK);
}

int bind_to(socket* so, u16 port)
{
    sockaddr_in sa = sin_of(0x7f000001, port);
    return kernel_bind(so, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

u16 port_of(socket* so) { return ntohs(inet_sk(so->sk)->inet_sport); }

}  // namespace

KTEST_STAGE(KTEST_LATE, tcp_connect, refused_addresses)
{
    const struct {
        u32 addr;
        int len;
        int err;
    } cases[] = {
        {0x7f000001, sizeof(sockaddr_in) - 1, -EINVAL},
        {0xe0000001, sizeof(sockaddr_in), -ENETUNREACH},  // multicast
        {0xffffffff, sizeof(sockaddr_in), -ENETUNREACH},  // broadcast
    };
    for (const auto& c : cases) {
        socket* so = tcp_socket();
        KASSERT_TRUE(so != nullptr);
        KEXPECT_EQ(connect_to(so, c.addr, 9, c.len), c.err);
        KEXPECT_EQ(so->sk->sk_state, TCP_CLOSE);
        KEXPECT_EQ(inet_sk(so->sk)->inet_sport, 0);
        sock_release(so);
    }
}

// A range of one port: a port held by bind is never taken by connect,
// which then finds none; once free, connect takes it and bind with port 0
// finds none.
KTEST_STAGE(KTEST_LATE, tcp_connect, one_port_range)
{
    socket* listener = tcp_socket();
    KASSERT_TRUE(listener != nullptr);
    KASSERT_EQ(bind_to(listener, 0), 0);
    KASSERT_EQ(kernel_listen(listener, 4), 0);
    u16 lport = port_of(listener);

    int saved[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    const u16 P = 47301;
    sysctl_local_port_range[0] = sysctl_local_port_range[1] = P;

    socket* holder = tcp_socket();
    socket* client = tcp_socket();
    KASSERT_TRUE(holder && client);
    KEXPECT_EQ(bind_to(holder, P), 0);
    KEXPECT_EQ(connect_to(client, 0x7f000001, lport), -EADDRNOTAVAIL);
    sock_release(holder);
    sock_release(client);

    client = tcp_socket();
    socket* other = tcp_socket();
    KASSERT_TRUE(client && other);
    int err = connect_to(client, 0x7f000001, lport);
    KEXPECT_TRUE(err == 0 || err == -EINPROGRESS);
    KEXPECT_EQ(port_of(client), P);
    KEXPECT_EQ(bind_to(other, 0), -EADDRINUSE);

    sysctl_local_port_range[0] = saved[0];
    sysctl_local_port_range[1] = saved[1];
    sock_release(other);
    sock_release(client);
    sock_release(listener);
}
