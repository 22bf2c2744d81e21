// Socket family 31: the protocol table, socket creation, the common head of
// Bluetooth sockets with their lists and accept queues, the generic receive,
// poll, ioctl and wait helpers the protocols share, /proc/net listings and
// the start-up order of the whole stack.
#include <net/bluetooth/bluetooth.h>

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/net.h>
#include <drelm/poll.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sockios.h>
#include <drelm/termios.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>

// Creates sockets through a table of protocols and gives those protocols the parts their sockets
// share. bt_sock_create finds the entry that bt_sock_register stored and runs its create hook. A
// child socket waits on its listener's accept queue, put there by bt_accept_enqueue and taken out
// by bt_accept_dequeue, which grafts it to the accepting socket. The wait loops drop the socket
// lock while they sleep and test their condition again on waking. bt_init undoes the steps already
// done when a later one fails.
#define VERSION "2.16"

namespace {

// Indexed by protocol number; a null entry means that no handler is registered. Entries change
// only under the write side of bt_proto_lock.
constinit const net_proto_family* bt_proto[BT_MAX_PROTO] = {};
constinit rwlock_t bt_proto_lock = __RW_LOCK_UNLOCKED(bt_proto_lock);

int bt_sock_create(net* n, socket* sockp, int proto, int kern)
{
    if (n != &init_net)
        return -EAFNOSUPPORT;
    // The cast folds both range checks into one: -1 becomes a huge unsigned value and is refused
    // just as BT_MAX_PROTO is.
    if ((unsigned)proto >= BT_MAX_PROTO)
        return -EINVAL;
    // This look without the lock only decides whether to load a module, which can sleep and so
    // must not happen under bt_proto_lock. The entry is read again below, since loading may have
    // failed.
    if (!bt_proto[proto])
        request_module("bt-proto-%d", proto);

    int err = -EPROTONOSUPPORT;
    read_lock(&bt_proto_lock);
    // The module reference keeps the owner loaded while its create hook runs. With no entry, or an
    // owner that is being unloaded, err stays -EPROTONOSUPPORT.
    if (bt_proto[proto] && try_module_get(bt_proto[proto]->owner)) {
        err = bt_proto[proto]->create(n, sockp, proto, kern);
        if (!err)
            bt_sock_reclassify_lock(sockp->sk, proto);
        module_put(bt_proto[proto]->owner);
    }
    read_unlock(&bt_proto_lock);
    return err;
}

const net_proto_family bt_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = bt_sock_create,
    .owner = THIS_MODULE,
};

// Links sk and the user's socket in both directions and moves sk to that socket's wait queue, so
// that wakeups on sk reach its sleepers. The callback lock is taken with bottom halves off because
// socket callbacks also run there.
void bt_sock_graft(sock* sk, socket* parent)
{
    write_lock_bh(&sk->sk_callback_lock);
    sk->sk_wq = parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
    write_unlock_bh(&sk->sk_callback_lock);
}

// Sleeps until data, an error or the end of the receive side; the socket
// lock is dropped meanwhile.  Returns the time left.
long bt_sock_data_wait(sock* sk, long timeo)
{
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(sk_sleep(sk), &wait);
    for (;;) {
        // The state is set before the conditions are tested: a wakeup that comes between the test
        // and schedule_timeout then makes the sleep return at once instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current) || !timeo)
            break;
        set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
        // Whoever queues data or shuts the socket down may need the socket lock, so it is not held
        // over the sleep; everything is tested again once it is back.
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(sk), &wait);
    return timeo;
}

// A child counts as ready once connected, or already in BT_CONNECT2 when the listener defers
// setup. Child states are read without the children's locks, so the answer is a hint;
// bt_accept_dequeue looks again under each lock.
unsigned int bt_accept_poll(sock* parent)
{
    list_head *p, *n;
    list_for_each_safe(p, n, &bt_sk(parent)->accept_q) {
        sock* sk = &list_entry(p, bt_sock, accept_q)->sk;
        if (sk->sk_state == BT_CONNECTED ||
            (test_bit(BT_SK_DEFER_SETUP, &bt_sk(parent)->flags) && sk->sk_state == BT_CONNECT2))
            return POLLIN | POLLRDNORM;
    }
    return 0;
}

// /proc/net listings.
struct bt_seq_state {
    bt_sock_list* l;
};

// The list lock taken here stays held until bt_seq_stop, so the show step must not sleep. Position
// 0 gives SEQ_START_TOKEN, which stands for the header line.
void* bt_seq_start(seq_file* seq, loff_t* pos)
{
    auto* s = static_cast<bt_seq_state*>(seq->seq_private);
    read_lock(&s->l->lock);
    return seq_hlist_start_head(&s->l->head, *pos);
}

void* bt_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* s = static_cast<bt_seq_state*>(seq->seq_private);
    return seq_hlist_next(v, &s->l->head, pos);
}

// seq_file calls stop after start even when start found no entry, so the unlock needs no
// condition.
void bt_seq_stop(seq_file* seq, void*)
{
    auto* s = static_cast<bt_seq_state*>(seq->seq_private);
    read_unlock(&s->l->lock);
}

int bt_seq_show(seq_file* seq, void* v)
{
    auto* s = static_cast<bt_seq_state*>(seq->seq_private);
    bt_sock_list* l = s->l;
    // The token is not a list node and has to be dealt with before hlist_entry turns v into a
    // socket. The custom hook is called for the header too and must make the same distinction.
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk               RefCnt Rmem   Wmem   User   Inode  Src Dst Parent");
        if (l->custom_seq_show) {
            seq_putc(seq, ' ');
            l->custom_seq_show(seq, v);
        }
        seq_putc(seq, '\n');
        return 0;
    }
    sock* sk = hlist_entry(static_cast<hlist_node*>(v), sock, sk_node);
    bt_sock* bt = bt_sk(sk);
    seq_printf(seq, "%pK %-6d %-6u %-6u %-6u %-6lu %pMR %pMR %-6lu", sk, atomic_read(&sk->sk_refcnt),
               sk_rmem_alloc_get(sk), sk_wmem_alloc_get(sk), sock_i_uid(sk), sock_i_ino(sk), &bt->src, &bt->dst,
               bt->parent ? sock_i_ino(bt->parent) : 0ul);
    if (l->custom_seq_show) {
        seq_putc(seq, ' ');
        l->custom_seq_show(seq, v);
    }
    seq_putc(seq, '\n');
    return 0;
}

const seq_operations bt_seq_ops = {
    .start = bt_seq_start,
    .stop = bt_seq_stop,
    .next = bt_seq_next,
    .show = bt_seq_show,
};

// The private state is allocated along with the seq_file and freed by seq_release_private, which
// bt_procfs_init sets as the release hook.
int bt_seq_open(inode* ino, file* f)
{
    auto* s = static_cast<bt_seq_state*>(__seq_open_private(f, &bt_seq_ops, sizeof(bt_seq_state)));
    if (!s)
        return -ENOMEM;
    s->l = static_cast<bt_sock_list*>(PDE(ino)->data);
    return 0;
}

} // namespace

extern "C" {

const bdaddr_t bdaddr_any_value = {{0, 0, 0, 0, 0, 0}};
const bdaddr_t bdaddr_local_value = {{0, 0, 0, 0xff, 0xff, 0xff}};

// The table keeps the pointer itself, so ops must stay valid until bt_sock_unregister. A second
// registration gets -EEXIST and leaves the first in place.
int bt_sock_register(int proto, const net_proto_family* ops)
{
    if ((unsigned)proto >= BT_MAX_PROTO)
        return -EINVAL;
    int err = 0;
    write_lock(&bt_proto_lock);
    if (bt_proto[proto])
        err = -EEXIST;
    else
        bt_proto[proto] = ops;
    write_unlock(&bt_proto_lock);
    return err;
}

// Taking the write lock waits for any bt_sock_create inside the read lock, so no create hook
// entered through this slot is still running on return.
int bt_sock_unregister(int proto)
{
    if ((unsigned)proto >= BT_MAX_PROTO)
        return -EINVAL;
    int err = 0;
    write_lock(&bt_proto_lock);
    if (!bt_proto[proto])
        err = -ENOENT;
    else
        bt_proto[proto] = nullptr;
    write_unlock(&bt_proto_lock);
    return err;
}

// Resets the owner and the wait queue of the socket lock, so it may only run on a socket that
// nobody has locked or waits for, such as one fresh from its create hook.
void bt_sock_reclassify_lock(sock* sk, int)
{
    sk->sk_lock.owned = 0;
    init_waitqueue_head(&sk->sk_lock.wq);
}

void bt_sock_link(bt_sock_list* l, sock* sk)
{
    write_lock(&l->lock);
    sk_add_node(sk, &l->head);
    write_unlock(&l->lock);
}

void bt_sock_unlink(bt_sock_list* l, sock* sk)
{
    write_lock(&l->lock);
    // An unhashed node is skipped, so unlinking twice does no harm. The warning checks that the
    // reference the list gives up is not the last one, since the caller is still using sk.
    if (!hlist_unhashed(&sk->sk_node)) {
        WARN_ON(atomic_read(&sk->sk_refcnt) <= 1);
        sk_del_node_init(sk);
    }
    write_unlock(&l->lock);
}

// The queue keeps its own reference on the child until bt_accept_unlink. List, parent pointer and
// backlog count change together and no lock is taken here, so the caller must keep others off the
// parent's queue.
void bt_accept_enqueue(sock* parent, sock* sk)
{
    sock_hold(sk);
    list_add_tail(&bt_sk(sk)->accept_q, &bt_sk(parent)->accept_q);
    bt_sk(sk)->parent = parent;
    parent->sk_ack_backlog++;
}

void bt_accept_unlink(sock* sk)
{
    list_del_init(&bt_sk(sk)->accept_q);
    bt_sk(sk)->parent->sk_ack_backlog--;
    bt_sk(sk)->parent = nullptr;
    // This may free the child, so it comes last; a caller that goes on using sk needs a reference
    // of its own.
    sock_put(sk);
}

// Returns the first child fit to hand over: a connected one, or one in any state but closed if
// newsock is null or setup is deferred. With neither exception, a queue of closed, configuring and
// connected children loses the first, keeps the second and yields the third.
sock* bt_accept_dequeue(sock* parent, socket* newsock)
{
    list_head *p, *n;
    list_for_each_safe(p, n, &bt_sk(parent)->accept_q) {
        sock* sk = &list_entry(p, bt_sock, accept_q)->sk;
        lock_sock(sk);
        if (sk->sk_state == BT_CLOSED) {
            // Unlocked before the unlink, which may drop the last reference and free the lock with
            // the socket.
            release_sock(sk);
            bt_accept_unlink(sk);
            continue;
        }
        if (sk->sk_state == BT_CONNECTED || !newsock || test_bit(BT_SK_DEFER_SETUP, &bt_sk(parent)->flags)) {
            // The queue's reference goes with the unlink: an accepting
            // caller's comes from the graft below, so keep one across it; a
            // closing listener, whose child the link's end may free
            // meanwhile, keeps it and puts it when done.
            sock_hold(sk);
            bt_accept_unlink(sk);
            if (newsock)
                bt_sock_graft(sk, newsock);
            release_sock(sk);
            if (newsock)
                __sock_put(sk);
            return sk;
        }
        release_sock(sk);
    }
    return nullptr;
}

// Hands over one frame per call. A 100-byte frame read into 60 bytes gives 60 and sets MSG_TRUNC,
// and the other 40 are lost unless MSG_PEEK left the frame queued.
int bt_sock_recvmsg(kiocb*, socket* sockp, msghdr* msg, size_t len, int flags)
{
    int noblock = flags & MSG_DONTWAIT;
    sock* sk = sockp->sk;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    msg->msg_namelen = 0;
    int err = 0;
    // Frames that came in before the channel went down are still the
    // reader's: the error recorded with the disconnection waits for them.
    sk_buff* skb = flags & MSG_PEEK ? nullptr : skb_dequeue(&sk->sk_receive_queue);
    if (!skb)
        skb = skb_recv_datagram(sk, flags, noblock, &err);
    if (!skb) {
        // With nothing left to read, a shut receive side counts as end of file and returns 0,
        // whatever err holds.
        if (sk->sk_shutdown & RCV_SHUTDOWN)
            return 0;
        return err;
    }
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err == 0)
        sock_recv_ts_and_drops(msg, sk, skb);
    skb_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

int bt_sock_stream_recvmsg(kiocb*, socket* sockp, msghdr* msg, size_t size, int flags)
{
    sock* sk = sockp->sk;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    msg->msg_namelen = 0;
    int err = 0;
    size_t copied = 0;
    lock_sock(sk);
    // The least number of bytes to wait for: with size 100 and a low-water mark of 1, a plain read
    // may return after the first byte, while MSG_WAITALL asks for all 100.
    int target = (flags & MSG_WAITALL) ? (int)size : ((int)size < sk->sk_rcvlowat ? (int)size : sk->sk_rcvlowat);
    if (target < 1)
        target = 1;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

    while (size) {
        sk_buff* skb = skb_dequeue(&sk->sk_receive_queue);
        if (!skb) {
            // Bytes already copied win over errors: the return at the end reports err only when
            // copied is 0, so -EAGAIN or a signal never hides data taken off the queue.
            if ((int)copied >= target)
                break;
            err = sock_error(sk);
            if (err)
                break;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            err = -EAGAIN;
            if (!timeo)
                break;
            timeo = bt_sock_data_wait(sk, timeo);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            continue;
        }

        size_t chunk = skb->len < size ? skb->len : size;
        if (skb_copy_datagram_iovec(skb, 0, msg->msg_iov, chunk)) {
            // The frame goes back to the head so that neither data nor order is lost. -EFAULT
            // travels in copied, and only if no earlier frame was delivered.
            skb_queue_head(&sk->sk_receive_queue, skb);
            if (!copied)
                copied = (size_t)-EFAULT;
            break;
        }
        copied += chunk;
        size -= chunk;
        sock_recv_ts_and_drops(msg, sk, skb);

        if (!(flags & MSG_PEEK)) {
            // Takes the bytes just read off the linear part, then off the fragments. With 10
            // linear bytes, fragments of 20 and 30 and a chunk of 25, the head loses 10 and the
            // first fragment 15; skb->len falls from 60 to 35 and data_len from 50 to 35. Pulling
            // from a fragment does not touch the parent's counters, hence the subtractions by
            // hand.
            int skb_len = skb_headlen(skb);
            if ((int)chunk <= skb_len) {
                __skb_pull(skb, chunk);
            } else {
                __skb_pull(skb, skb_len);
                chunk -= skb_len;
                sk_buff* frag;
                skb_walk_frags(skb, frag) {
                    if (chunk <= frag->len) {
                        skb->len -= chunk;
                        skb->data_len -= chunk;
                        __skb_pull(frag, chunk);
                        break;
                    } else if (frag->len) {
                        // A used-up fragment stays in the chain with length 0, and later reads
                        // step over it.
                        chunk -= frag->len;
                        skb->len -= frag->len;
                        skb->data_len -= frag->len;
                        __skb_pull(frag, frag->len);
                    }
                }
            }
            // Bytes remain only when the reader's buffer is full; the rest must be first in line
            // for the next read.
            if (skb->len) {
                skb_queue_head(&sk->sk_receive_queue, skb);
                break;
            }
            kfree_skb(skb);
        } else {
            // Going round again would fetch the same frame, so a peek covers at most one frame.
            skb_queue_head(&sk->sk_receive_queue, skb);
            break;
        }
    }
out:
    release_sock(sk);
    return copied ? (int)copied : err;
}

unsigned int bt_sock_poll(file* f, socket* sockp, poll_table_struct* wait)
{
    sock* sk = sockp->sk;
    poll_wait(f, sk_sleep(sk), wait);
    // A listener has no data of its own; it is readable when a child can be accepted.
    if (sk->sk_state == BT_LISTEN)
        return bt_accept_poll(sk);

    unsigned int mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sk_state == BT_CLOSED)
        mask |= POLLHUP;
    // Returns before the write test, so a socket still connecting is never reported writable.
    if (sk->sk_state == BT_CONNECT || sk->sk_state == BT_CONNECT2 || sk->sk_state == BT_CONFIG)
        return mask;
    if (!test_bit(BT_SK_SUSPEND, &bt_sk(sk)->flags) && sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

int bt_sock_ioctl(socket* sockp, unsigned int cmd, unsigned long arg)
{
    sock* sk = sockp->sk;
    switch (cmd) {
    case TIOCOUTQ: {
        if (sk->sk_state == BT_LISTEN)
            return -EINVAL;
        // Reports the room left in the send buffer: 300 bytes charged against a limit of 1000 give
        // 700, and an overfull buffer gives 0.
        long amount = sk->sk_sndbuf - sk_wmem_alloc_get(sk);
        if (amount < 0)
            amount = 0;
        return put_user((int)amount, (int*)arg);
    }
    case TIOCINQ: {
        if (sk->sk_state == BT_LISTEN)
            return -EINVAL;
        // The lock keeps a reader that holds it from freeing the frame before its length is read.
        // Only the first frame is counted.
        lock_sock(sk);
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        long amount = skb ? skb->len : 0;
        release_sock(sk);
        return put_user((int)amount, (int*)arg);
    }
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, (timeval*)arg);
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, (timespec*)arg);
    default:
        return -ENOIOCTLCMD;
    }
}

bool bt_caller_leaving(void)
{
    return fatal_signal_pending(current) || (current->task_flags & TSKF_EXITING);
}

// Called with the socket lock held and returns with it held. Gives 0 once the state is reached,
// -EINPROGRESS when no time is left, or the signal's or the socket's error.
int bt_sock_wait_state(sock* sk, int state, unsigned long timeo)
{
    DECLARE_WAITQUEUE(wait, current);
    int err = 0;
    add_wait_queue(sk_sleep(sk), &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    while (sk->sk_state != state) {
        if (!timeo) {
            err = -EINPROGRESS;
            break;
        }
        if (signal_pending(current) || bt_caller_leaving()) {
            err = sock_intr_errno(timeo);
            break;
        }
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        set_current_state(TASK_INTERRUPTIBLE);
        err = sock_error(sk);
        if (err)
            break;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(sk), &wait);
    return err;
}

sk_buff* bt_skb_send_alloc(sock* sk, unsigned long len, int nb, int* err)
{
    // The extra room becomes headroom, where lower layers can put their headers without moving the
    // payload.
    sk_buff* skb = sock_alloc_send_skb(sk, len + BT_SKB_RESERVE, nb, err);
    if (skb) {
        skb_reserve(skb, BT_SKB_RESERVE);
        bt_cb(skb)->incoming = 0;
        return skb;
    }
    if (!*err)
        *err = -EAGAIN;
    if (*err == -EAGAIN || *err == -EPIPE)
        return nullptr;
    *err = *err ? *err : -ECOMM;
    return nullptr;
}

// The file operations live inside the list object, which must therefore outlast the proc entry.
// They are filled in first because the file can be opened as soon as it exists.
int bt_procfs_init(module* owner, net* n, const char* name, bt_sock_list* l, int (*seq_show)(seq_file*, void*))
{
    l->custom_seq_show = seq_show;
    l->fops.owner = owner;
    l->fops.open = bt_seq_open;
    l->fops.read = seq_read;
    l->fops.llseek = seq_lseek;
    l->fops.release = seq_release_private;
    if (!proc_create_data(name, 0, n->proc_net, &l->fops, l))
        return -ENOMEM;
    return 0;
}

void bt_procfs_cleanup(net* n, const char* name) { remove_proc_entry(name, n->proc_net); }

} // extern "C"

namespace {

int __init bt_init(void)
{
    BT_INFO("Core ver %s\n", VERSION);
    int err = bt_sysfs_init();
    if (err < 0)
        return err;
    err = sock_register(&bt_sock_family_ops);
    if (err < 0) {
        bt_sysfs_cleanup();
        return err;
    }
    BT_INFO("HCI device and connection manager initialized\n");
    err = hci_sock_init();
    if (err < 0)
        goto error;
    err = l2cap_init();
    if (err < 0)
        goto sock_err;
    err = sco_init();
    if (err < 0) {
        l2cap_exit();
        goto sock_err;
    }
    return 0;
// The labels undo the steps in reverse order; a failing sco_init first takes L2CAP down itself and
// then joins them.
sock_err:
    hci_sock_cleanup();
error:
    sock_unregister(PF_BLUETOOTH);
    bt_sysfs_cleanup();
    return err;
}

} // namespace

subsys_initcall(bt_init);
