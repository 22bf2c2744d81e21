// Socket-level options, time-outs and receive time stamps.
#include <net/dst.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/socket.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>
#include <net/filter.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

constexpr long HZ_TICKS = 1000;

int sock_set_timeout(long* timeo_p, char* optval, int optlen)
{
    timeval tv;
    if (optlen < static_cast<int>(sizeof(tv)))
        return -EINVAL;
    if (copy_from_user(&tv, optval, sizeof(tv)))
        return -EFAULT;
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
        return -EDOM;

    if (tv.tv_sec < 0) {
        static int warned;
        *timeo_p = 0;
        if (warned < 10 && net_ratelimit()) {
            warned++;
            printk(KERN_INFO "sock: %s: `%s' (pid %d) tries to set negative timeout\n", __func__, current->exe_name,
                   task_pid_nr(current));
        }
        return 0;
    }
    *timeo_p = MAX_SCHEDULE_TIMEOUT;
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        return 0;
    if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ_TICKS - 1))
        *timeo_p = tv.tv_sec * HZ_TICKS + (tv.tv_usec + (1000000 / HZ_TICKS - 1)) / (1000000 / HZ_TICKS);
    return 0;
}

void sock_warn_obsolete_bsdism(const char* name)
{
    static int warned;
    static char warncomm[TASK_COMM_LEN];
    if (strcmp(warncomm, current->exe_name) && warned < 5) {
        strcpy(warncomm, current->exe_name);
        printk(KERN_WARNING "sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
        warned++;
    }
}

int sock_setbindtodevice(sock* sk, char* optval, int optlen)
{
    char devname[IFNAMSIZ];
    int index;

    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (optlen < 0)
        return -EINVAL;
    if (optlen > IFNAMSIZ - 1)
        optlen = IFNAMSIZ - 1;
    memset(devname, 0, sizeof(devname));
    if (copy_from_user(devname, optval, optlen))
        return -EFAULT;

    index = 0;
    if (devname[0] != '\0') {
        net_device* dev = dev_get_by_name_rcu(sock_net(sk), devname);
        if (!dev)
            return -ENODEV;
        index = dev->ifindex;
    }

    lock_sock(sk);
    sk->sk_bound_dev_if = index;
    sk_dst_reset(sk);
    release_sock(sk);
    return 0;
}

int sock_getbindtodevice(sock* sk, char* optval, int* optlen, int len)
{
    char devname[IFNAMSIZ];
    if (sk->sk_bound_dev_if == 0) {
        len = 0;
        goto zero;
    }
    if (len < IFNAMSIZ)
        return -EINVAL;
    {
        net_device* dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
        if (!dev)
            return -ENODEV;
        strcpy(devname, dev->name);
    }
    len = strlen(devname) + 1;
    if (copy_to_user(optval, devname, len))
        return -EFAULT;
zero:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

void sock_disable_one(sock* sk, int flag)
{
    if (sock_flag(sk, static_cast<sock_flags>(flag))) {
        sock_reset_flag(sk, static_cast<sock_flags>(flag));
        if (!(sk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE))))
            net_disable_timestamp();
    }
}

}  // namespace

extern "C" {

void sock_enable_timestamp(sock* sk, int flag)
{
    if (!sock_flag(sk, static_cast<sock_flags>(flag))) {
        unsigned long previous_flags = sk->sk_flags;
        sock_set_flag(sk, static_cast<sock_flags>(flag));
        // The first stamping flag of this sock turns stamping on.
        if (!(previous_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE))))
            net_enable_timestamp();
    }
}

void sock_disable_timestamp(sock* sk, unsigned long flags)
{
    if (sk->sk_flags & flags) {
        sk->sk_flags &= ~flags;
        if (!(sk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE))))
            net_disable_timestamp();
    }
}

void cred_to_ucred(pid* p, const cred* c, ucred* uc)
{
    uc->pid = pid_vnr(p);
    uc->uid = static_cast<u32>(-1);
    uc->gid = static_cast<u32>(-1);
    if (c) {
        uc->uid = high_uid_to_uid(c->eff_uid);
        uc->gid = high_uid_to_uid(c->eff_gid);
    }
}

int sock_setsockopt(socket* sock, [[maybe_unused]] int level, int optname, char* optval, unsigned int optlen)
{
    struct sock* sk = sock->sk;
    int val, valbool, ret = 0;
    linger ling;

    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, optlen);
    if (optlen < sizeof(int))
        return -EINVAL;
    if (get_user(val, reinterpret_cast<int*>(optval)))
        return -EFAULT;
    valbool = val ? 1 : 0;

    lock_sock(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = valbool;
        break;
    case SO_REUSEPORT:
        sk->sk_reuseport = valbool;
        break;
    case SO_TYPE:
    case SO_PROTOCOL:
    case SO_DOMAIN:
    case SO_ERROR:
        ret = -ENOPROTOOPT;
        break;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        break;
    case SO_BROADCAST:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        break;
    case SO_SNDBUF:
        val = min_t(u32, val, sysctl_wmem_max);
    set_sndbuf:
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        sk->sk_sndbuf = max_t(u32, val * 2, SOCK_MIN_SNDBUF);
        sk->sk_write_space(sk);
        break;
    case SO_SNDBUFFORCE:
        if (!capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        goto set_sndbuf;
    case SO_RCVBUF:
        val = min_t(u32, val, sysctl_rmem_max);
    set_rcvbuf:
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = max_t(u32, val * 2, SOCK_MIN_RCVBUF);
        break;
    case SO_RCVBUFFORCE:
        if (!capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        goto set_rcvbuf;
    case SO_KEEPALIVE:
        if (sk->sk_protocol == 6 && sk->sk_type == SOCK_STREAM)
            tcp_set_keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_OOBINLINE:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        break;
    case SO_NO_CHECK:
        sk->sk_no_check = valbool;
        break;
    case SO_PRIORITY:
        if ((val >= 0 && val <= 6) || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            sk->sk_priority = val;
        else
            ret = -EPERM;
        break;
    case SO_LINGER:
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_user(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            if (static_cast<unsigned int>(ling.l_linger) >= MAX_SCHEDULE_TIMEOUT / HZ_TICKS)
                sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT;
            else
                sk->sk_lingertime = static_cast<unsigned int>(ling.l_linger) * HZ_TICKS;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("setsockopt");
        break;
    case SO_PASSCRED:
        if (valbool)
            set_bit(SOCK_PASSCRED, &sock->flags);
        else
            clear_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
        if (valbool) {
            if (optname == SO_TIMESTAMP)
                sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
            else
                sock_set_flag(sk, SOCK_RCVTSTAMPNS);
            sock_set_flag(sk, SOCK_RCVTSTAMP);
            sock_enable_timestamp(sk, SOCK_TIMESTAMP);
        } else {
            sock_reset_flag(sk, SOCK_RCVTSTAMP);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        }
        break;
    case SO_TIMESTAMPING:
        if (val & ~SOF_TIMESTAMPING_MASK) {
            ret = -EINVAL;
            break;
        }
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE, val & SOF_TIMESTAMPING_TX_HARDWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE, val & SOF_TIMESTAMPING_TX_SOFTWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE, val & SOF_TIMESTAMPING_RX_HARDWARE);
        if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
            sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        else
            sock_disable_one(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_SOFTWARE, val & SOF_TIMESTAMPING_SOFTWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE, val & SOF_TIMESTAMPING_SYS_HARDWARE);
        sock_valbool_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE, val & SOF_TIMESTAMPING_RAW_HARDWARE);
        break;
    case SO_RCVLOWAT:
        if (val < 0)
            val = INT_MAX;
        sk->sk_rcvlowat = val ? val : 1;
        break;
    case SO_RCVTIMEO:
        ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen);
        break;
    case SO_SNDTIMEO:
        ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen);
        break;
    case SO_ATTACH_FILTER:
        ret = -EINVAL;
        if (optlen == sizeof(sock_fprog)) {
            sock_fprog fprog;
            ret = -EFAULT;
            if (copy_from_user(&fprog, optval, sizeof(fprog)))
                break;
            ret = sk_attach_filter(&fprog, sk);
        }
        break;
    case SO_DETACH_FILTER:
        ret = sk_detach_filter(sk);
        break;
    case SO_LOCK_FILTER:
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_PASSSEC:
        if (valbool)
            set_bit(SOCK_PASSSEC, &sock->flags);
        else
            clear_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_MARK:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        else
            sk->sk_mark = val;
        break;
    case SO_RXQ_OVFL:
        sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
        break;
    case SO_WIFI_STATUS:
        sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
        break;
    case SO_PEEK_OFF:
        if (sock->ops->set_peek_off)
            sock->ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    case SO_NOFCS:
        sock_valbool_flag(sk, SOCK_NOFCS, valbool);
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return ret;
}

int sock_getsockopt(socket* sock, [[maybe_unused]] int level, int optname, char* optval, int* optlen)
{
    struct sock* sk = sock->sk;
    union {
        int val;
        linger ling;
        timeval tm;
    } v;
    int lv = sizeof(int);
    int len;

    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    memset(&v, 0, sizeof(v));

    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_DONTROUTE:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_SNDBUF:
        v.val = sk->sk_sndbuf;
        break;
    case SO_RCVBUF:
        v.val = sk->sk_rcvbuf;
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_REUSEPORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_KEEPALIVE:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_TYPE:
        v.val = sk->sk_type;
        break;
    case SO_PROTOCOL:
        v.val = sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
        break;
    case SO_OOBINLINE:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NO_CHECK:
        v.val = sk->sk_no_check;
        break;
    case SO_PRIORITY:
        v.val = sk->sk_priority;
        break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = sk->sk_lingertime / HZ_TICKS;
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("getsockopt");
        break;
    case SO_TIMESTAMP:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPNS:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPING:
        v.val = 0;
        if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE))
            v.val |= SOF_TIMESTAMPING_TX_HARDWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE))
            v.val |= SOF_TIMESTAMPING_TX_SOFTWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE))
            v.val |= SOF_TIMESTAMPING_RX_HARDWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE))
            v.val |= SOF_TIMESTAMPING_RX_SOFTWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE))
            v.val |= SOF_TIMESTAMPING_SOFTWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE))
            v.val |= SOF_TIMESTAMPING_SYS_HARDWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE))
            v.val |= SOF_TIMESTAMPING_RAW_HARDWARE;
        break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
        long t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
        lv = sizeof(timeval);
        if (t == MAX_SCHEDULE_TIMEOUT) {
            v.tm.tv_sec = 0;
            v.tm.tv_usec = 0;
        } else {
            v.tm.tv_sec = t / HZ_TICKS;
            v.tm.tv_usec = ((t % HZ_TICKS) * 1000000) / HZ_TICKS;
        }
        break;
    }
    case SO_RCVLOWAT:
        v.val = sk->sk_rcvlowat;
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_PASSCRED:
        v.val = test_bit(SOCK_PASSCRED, &sock->flags) ? 1 : 0;
        break;
    case SO_PEERCRED: {
        ucred peercred;
        if (len > static_cast<int>(sizeof(peercred)))
            len = sizeof(peercred);
        cred_to_ucred(sk->sk_peer_pid, sk->sk_peer_cred, &peercred);
        if (copy_to_user(optval, &peercred, len))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEERNAME: {
        char address[128];
        if (sock->ops->getname(sock, reinterpret_cast<sockaddr*>(address), &lv, 2))
            return -ENOTCONN;
        if (lv < len)
            return -EINVAL;
        if (copy_to_user(optval, address, len))
            return -EFAULT;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_PASSSEC:
        v.val = test_bit(SOCK_PASSSEC, &sock->flags) ? 1 : 0;
        break;
    case SO_MARK:
        v.val = sk->sk_mark;
        break;
    case SO_RXQ_OVFL:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    case SO_WIFI_STATUS:
        v.val = sock_flag(sk, SOCK_WIFI_STATUS);
        break;
    case SO_PEEK_OFF:
        if (!sock->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = sk->sk_peek_off;
        break;
    case SO_NOFCS:
        v.val = sock_flag(sk, SOCK_NOFCS);
        break;
    case SO_BINDTODEVICE:
        return sock_getbindtodevice(sk, optval, optlen, len);
    case SO_GET_FILTER: {
        // The length counts instructions here, not bytes.
        len = sk_get_filter(sk, reinterpret_cast<sock_filter*>(optval), len);
        if (len < 0)
            return len;
        goto lenout;
    }
    case SO_LOCK_FILTER:
        v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
        break;
    default:
        return -ENOPROTOOPT;
    }

    if (len > lv)
        len = lv;
    if (copy_to_user(optval, &v, len))
        return -EFAULT;
lenout:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

int sock_get_timestamp(sock* sk, timeval* userstamp)
{
    if (!sock_flag(sk, SOCK_TIMESTAMP))
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    timeval tv = ktime_to_timeval(sk->sk_stamp);
    if (tv.tv_sec == -1)
        return -ENOENT;
    if (tv.tv_sec == 0) {
        sk->sk_stamp = ktime_get_real();
        tv = ktime_to_timeval(sk->sk_stamp);
    }
    return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

int sock_get_timestampns(sock* sk, timespec* userstamp)
{
    if (!sock_flag(sk, SOCK_TIMESTAMP))
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    timespec ts = ktime_to_timespec(sk->sk_stamp);
    if (ts.tv_sec == -1)
        return -ENOENT;
    if (ts.tv_sec == 0) {
        sk->sk_stamp = ktime_get_real();
        ts = ktime_to_timespec(sk->sk_stamp);
    }
    return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

int sock_tx_timestamp(sock* sk, u8* tx_flags)
{
    *tx_flags = 0;
    if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE))
        *tx_flags |= SKBTX_HW_TSTAMP;
    if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE))
        *tx_flags |= SKBTX_SW_TSTAMP;
    if (sock_flag(sk, SOCK_WIFI_STATUS))
        *tx_flags |= SKBTX_WIFI_STATUS;
    return 0;
}

void __sock_recv_timestamp(msghdr* msg, sock* sk, sk_buff* skb)
{
    int need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
    timespec ts[3];
    int empty = 1;
    skb_shared_hwtstamps* shhwtstamps = skb_hwtstamps(skb);

    if (need_software_tstamp && skb->tstamp.tv64 == 0)
        __net_timestamp(skb);

    if (need_software_tstamp) {
        if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
            timeval tv = ktime_to_timeval(skb->tstamp);
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
        } else {
            timespec t = ktime_to_timespec(skb->tstamp);
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(t), &t);
        }
    }

    memset(ts, 0, sizeof(ts));
    if (skb->tstamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) {
        ts[0] = ktime_to_timespec(skb->tstamp);
        empty = 0;
    }
    if (shhwtstamps) {
        if (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE) && shhwtstamps->syststamp.tv64) {
            ts[1] = ktime_to_timespec(shhwtstamps->syststamp);
            empty = 0;
        }
        if (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp.tv64) {
            ts[2] = ktime_to_timespec(shhwtstamps->hwtstamp);
            empty = 0;
        }
    }
    if (!empty)
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), &ts);
}

void __sock_recv_wifi_status(msghdr* msg, sock* sk, sk_buff* skb)
{
    if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
        return;
    int ack = skb->wifi_acked;
    put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}

void __sock_recv_ts_and_drops(msghdr* msg, sock* sk, sk_buff* skb)
{
    skb_shared_hwtstamps* hw = skb_hwtstamps(skb);
    bool wants = sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
                 (skb->tstamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) ||
                 (hw && hw->hwtstamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) ||
                 (hw && hw->syststamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE));
    if (wants)
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk->sk_stamp = skb->tstamp;
    __sock_recv_wifi_status(msg, sk, skb);
    if (sock_flag(sk, SOCK_RXQ_OVFL) && skb->mark)
        put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(u32), &skb->mark);
}

}  // extern "C"
