// The socket system calls, the socketcall multiplexer, the address copies
// between user and kernel, and the batched multi-message calls.
#include "socket_internal.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace {

// The light descriptor lookup of the calls: the file reference is only
// taken when the descriptor table is shared.
socket* sockfd_lookup_light(int fd, int* err, int* fput_needed)
{
    // The lookup goes from descriptor to file and from file to socket. On success the light
    // reference stays held, and the caller must drop it through fput_light with the same
    // fput_needed. On failure nothing is held and err carries the negative code.
    file* f = fget_light(fd, fput_needed);
    *err = -EBADF;
    if (!f)
        return nullptr;
    socket* sock = sock_from_file(f, err);
    if (sock)
        return sock;
    // The file is open but yields no socket. The caller gets null and will release nothing, so the
    // reference from fget_light is dropped here.
    fput_light(f, *fput_needed);
    return nullptr;
}

// The destination of an earlier successful send within one __sys_sendmmsg call. ___sys_sendmsg
// compares the next message's address with it and takes sock_sendmsg_nosec on a match.
struct used_address {
    sockaddr_storage name;
    unsigned int name_len;
};

// A vector of up to UIO_FASTIOV entries lives on the caller's stack.
iovec* iovec_array(const msghdr* m, iovec* fast, int* err)
{
    // The count comes from the user, so it is bounded before it enters the size product below. A
    // null result comes with err set: -EMSGSIZE here, -ENOMEM when the allocation fails.
    if (m->msg_iovlen > UIO_MAXIOV) {
        *err = -EMSGSIZE;
        return nullptr;
    }
    if (m->msg_iovlen <= UIO_FASTIOV)
        return fast;
    // Callers compare the returned pointer with their own stack array to learn whether a kfree is
    // due.
    auto* iov = static_cast<iovec*>(kmalloc(m->msg_iovlen * sizeof(iovec), GFP_KERNEL));
    if (!iov)
        *err = -ENOMEM;
    return iov;
}

// The shared body of sendmsg and sendmmsg. It returns the bytes sent or a negative error, and
// works on msg_sys, the kernel copy of the header, so that one user header is read once. used is
// null for a single send.
long ___sys_sendmsg(socket* sock, msghdr* umsg, msghdr* msg_sys, unsigned int flags, used_address* used)
{
    sockaddr_storage address;
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    // Room for one control header and 20 bytes of data without an allocation. The alignment is
    // needed because the bytes are read as a cmsghdr.
    unsigned char ctl[sizeof(cmsghdr) + 20] __attribute__((aligned(sizeof(long))));
    unsigned char* ctl_buf = ctl;
    int err, ctl_len, total_len;

    if (copy_from_user(msg_sys, umsg, sizeof(msghdr)))
        return -EFAULT;

    iov = iovec_array(msg_sys, iovstack, &err);
    if (!iov)
        return err;

    err = verify_iovec(msg_sys, iov, &address, VERIFY_READ);
    if (err < 0)
        goto out_freeiov;
    total_len = err;

    err = -ENOBUFS;
    // ctl_len is an int, so a larger length would turn negative in the assignment below. It is
    // refused with -ENOBUFS, the code a failed sock_kmalloc gives as well.
    if (msg_sys->msg_controllen > INT_MAX)
        goto out_freeiov;
    ctl_len = msg_sys->msg_controllen;
    if (ctl_len) {
        if (ctl_len > static_cast<int>(sizeof(ctl))) {
            // sock_kmalloc charges the buffer to the socket, so it goes back through sock_kfree_s
            // with the same ctl_len, not through kfree.
            ctl_buf = static_cast<unsigned char*>(sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL));
            if (!ctl_buf)
                goto out_freeiov;
        }
        err = -EFAULT;
        if (copy_from_user(ctl_buf, msg_sys->msg_control, ctl_len))
            goto out_freectl;
        // From here on the header points at the kernel's copy, so a later change to the user's
        // buffer has no effect on this send.
        msg_sys->msg_control = ctl_buf;
    }
    msg_sys->msg_flags = flags;

    // A descriptor in non-blocking mode makes the call act as if the caller had passed
    // MSG_DONTWAIT.
    if (sock->file->f_flags & O_NONBLOCK)
        msg_sys->msg_flags |= MSG_DONTWAIT;
    // The lengths are compared first, so memcmp runs over name_len bytes only when both addresses
    // have that length. __sys_sendmmsg starts name_len at UINT_MAX, which keeps its first message
    // from matching.
    if (used && used->name_len == static_cast<unsigned int>(msg_sys->msg_namelen) &&
        !memcmp(&used->name, msg_sys->msg_name, used->name_len)) {
        err = sock_sendmsg_nosec(sock, msg_sys, total_len);
        goto out_freectl;
    }
    err = sock_sendmsg(sock, msg_sys, total_len);
    // The address is remembered only after sock_sendmsg accepted it, so a refused destination
    // never opens the shorter path for the next message.
    if (used && err >= 0) {
        used->name_len = msg_sys->msg_namelen;
        if (msg_sys->msg_name)
            memcpy(&used->name, msg_sys->msg_name, used->name_len);
    }

// Success falls through here too, with the byte count in err. The labels undo in reverse order:
// first the control buffer, then the vector.
out_freectl:
    if (ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, ctl_len);
out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

long ___sys_recvmsg(socket* sock, msghdr* umsg, msghdr* msg_sys, unsigned int flags, int nosec)
{
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    sockaddr_storage addr;
    int err, total_len, len;

    if (copy_from_user(msg_sys, umsg, sizeof(msghdr)))
        return -EFAULT;
    // The user's name pointer is saved before verify_iovec is handed the header and the kernel's
    // addr buffer. uaddr_len points into the user's header, so move_addr_to_user reads the room
    // from there and stores the length there.
    void* uaddr = msg_sys->msg_name;
    int* uaddr_len = &umsg->msg_namelen;

    iov = iovec_array(msg_sys, iovstack, &err);
    if (!iov)
        return err;

    err = verify_iovec(msg_sys, iov, &addr, VERIFY_WRITE);
    if (err < 0)
        goto out_freeiov;
    total_len = err;

    {
        // The start of the control area. The receive path advances msg_control as it writes, and
        // the difference is reported as the length used: from 0x1000 to 0x1018 gives 24.
        auto cmsg_ptr = reinterpret_cast<unsigned long>(msg_sys->msg_control);
        // msg_flags is reported back to the user, so of the request flags only the close-on-exec
        // bit is placed in it. The others travel in the flags argument.
        msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;

        if (sock->file->f_flags & O_NONBLOCK)
            flags |= MSG_DONTWAIT;
        err = (nosec ? sock_recvmsg_nosec : sock_recvmsg)(sock, msg_sys, total_len, flags);
        if (err < 0)
            goto out_freeiov;
        // The copies below reuse err, so the byte count is kept aside and restored at the end.
        len = err;

        // The message has been received by now. A fault in one of the copies below replaces the
        // byte count with an error.
        if (uaddr) {
            err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, uaddr_len);
            if (err < 0)
                goto out_freeiov;
        }
        err = put_user(msg_sys->msg_flags, &umsg->msg_flags);
        if (err)
            goto out_freeiov;
        err = put_user(static_cast<size_t>(reinterpret_cast<unsigned long>(msg_sys->msg_control) - cmsg_ptr),
                       &umsg->msg_controllen);
        if (err)
            goto out_freeiov;
        err = len;
    }

out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

}  // namespace

extern "C" {

int move_addr_to_kernel(void* uaddr, int ulen, sockaddr_storage* kaddr)
{
    // The sign is tested as well as the size, because a negative length would become a huge
    // unsigned count in copy_from_user.
    if (ulen < 0 || ulen > static_cast<int>(sizeof(sockaddr_storage)))
        return -EINVAL;
    // A zero length succeeds and leaves kaddr untouched.
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, ulen))
        return -EFAULT;
    return 0;
}

// ulen works both ways: on entry it holds the caller's room, on return the full address length.
// With room for 16 bytes and an address of 110, 16 bytes are copied and 110 is stored.
int move_addr_to_user(sockaddr_storage* kaddr, int klen, void* uaddr, int* ulen)
{
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len > klen)
        len = klen;
    if (len < 0)
        return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, len))
        return -EFAULT;
    // The full length tells the caller how much the address needed.
    return put_user(klen, ulen) ? -EFAULT : 0;
}

long sys_socket(int family, int type, int protocol)
{
    socket* sock;
    // The type argument also carries flags in the bits outside SOCK_TYPE_MASK. SOCK_STREAM |
    // SOCK_CLOEXEC splits into the type SOCK_STREAM and the flag SOCK_CLOEXEC; a bit that is
    // neither is refused.
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    type &= SOCK_TYPE_MASK;

    int retval = sock_create(family, type, protocol, &sock);
    if (retval < 0)
        return retval;
    // On success the new file owns the socket. On failure it still belongs to this call, which has
    // to release it.
    retval = sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
    if (retval < 0)
        sock_release(sock);
    return retval;
}

// The steps are ordered so that each can be undone: create and join both sockets, reserve two
// numbers, make two files, and only then install them. Until fd_install no other thread can reach
// either end.
long sys_socketpair(int family, int type, int protocol, int* usockvec)
{
    socket *sock1, *sock2;
    int fd1, fd2, err;
    file *newfile1, *newfile2;
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    flags &= O_CLOEXEC | O_NONBLOCK;

    err = sock_create(family, type, protocol, &sock1);
    if (err < 0)
        return err;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0)
        goto out_release_1;
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0)
        goto out_release_both;

    fd1 = get_unused_fd_flags(flags);
    if (unlikely(fd1 < 0)) {
        err = fd1;
        goto out_release_both;
    }
    fd2 = get_unused_fd_flags(flags);
    if (unlikely(fd2 < 0)) {
        err = fd2;
        // A reserved number without a file is handed back with put_unused_fd; there is nothing to
        // close yet.
        put_unused_fd(fd1);
        goto out_release_both;
    }
    newfile1 = sock_alloc_file(sock1, flags, nullptr);
    if (unlikely(IS_ERR(newfile1))) {
        err = PTR_ERR(newfile1);
        put_unused_fd(fd1);
        put_unused_fd(fd2);
        goto out_release_both;
    }
    newfile2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(newfile2)) {
        err = PTR_ERR(newfile2);
        // Dropping the first file releases the first socket.
        fput(newfile1);
        put_unused_fd(fd1);
        put_unused_fd(fd2);
        // The second socket has no file, so it is released directly. Jumping to out_release_both
        // would release the first socket a second time, after fput has done so.
        sock_release(sock2);
        return err;
    }

    // From here on other threads may use the descriptors. A failed copy below must therefore close
    // them like any open file, and can no longer take back numbers and files one by one.
    fd_install(fd1, newfile1);
    fd_install(fd2, newfile2);
    if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1])) {
        sys_close(fd2);
        sys_close(fd1);
        return -EFAULT;
    }
    return 0;

out_release_both:
    sock_release(sock2);
out_release_1:
    sock_release(sock1);
    return err;
}

long sys_bind(int fd, sockaddr* umyaddr, int addrlen)
{
    sockaddr_storage address;
    int err, fput_needed;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = move_addr_to_kernel(umyaddr, addrlen, &address);
    // move_addr_to_kernel has checked addrlen, so the protocol is given a length of at most
    // sizeof(sockaddr_storage).
    if (err >= 0)
        err = sock->ops->bind(sock, reinterpret_cast<sockaddr*>(&address), addrlen);
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_listen(int fd, int backlog)
{
    int err, fput_needed;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    int somaxconn = sock_net(sock->sk)->core.sysctl_somaxconn;
    // The comparison is unsigned so that a negative backlog is also replaced by the limit: -1
    // becomes 4294967295, which exceeds a limit of 128.
    if (static_cast<unsigned int>(backlog) > static_cast<unsigned int>(somaxconn))
        backlog = somaxconn;
    err = sock->ops->listen(sock, backlog);
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_accept4(int fd, sockaddr* upeer_sockaddr, int* upeer_addrlen, int flags)
{
    socket *sock, *newsock;
    file* newfile;
    int err, len, newfd, fput_needed;
    sockaddr_storage address;

    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;

    sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;

    err = -ENFILE;
    newsock = sock_alloc();
    if (!newsock)
        goto out_put;
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    // The new socket shares the listener's operations. Releasing a socket drops a reference on the
    // module that owns them, so one is taken here.
    __module_get(newsock->ops->owner);

    // The number and the file are obtained before the protocol's accept, so that running out of
    // either cannot cost a connection already taken off the queue.
    newfd = get_unused_fd_flags(flags);
    if (unlikely(newfd < 0)) {
        err = newfd;
        sock_release(newsock);
        goto out_put;
    }
    newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
    if (unlikely(IS_ERR(newfile))) {
        err = PTR_ERR(newfile);
        put_unused_fd(newfd);
        sock_release(newsock);
        goto out_put;
    }

    // The listener's file flags decide whether this wait blocks. The flags argument applies to the
    // new descriptor alone.
    err = sock->ops->accept(sock, newsock, sock->file->f_flags);
    if (err < 0)
        goto out_fd;

    if (upeer_sockaddr) {
        // The nonzero last argument asks for the other end's name. If it cannot be had, the call
        // reports -ECONNABORTED.
        if (newsock->ops->getname(newsock, reinterpret_cast<sockaddr*>(&address), &len, 2) < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }

    // Installed last, when nothing can fail any more; before that the reserved number leads to no
    // file.
    fd_install(newfd, newfile);
    err = newfd;
out_put:
    fput_light(sock->file, fput_needed);
    return err;
// The file owns newsock by now, so dropping the file releases the socket too, and no separate
// sock_release follows.
out_fd:
    fput(newfile);
    put_unused_fd(newfd);
    goto out_put;
}

long sys_accept(int fd, sockaddr* upeer_sockaddr, int* upeer_addrlen)
{
    return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

long sys_connect(int fd, sockaddr* uservaddr, int addrlen)
{
    sockaddr_storage address;
    int err, fput_needed;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = move_addr_to_kernel(uservaddr, addrlen, &address);
    // The file's flags go along so that the protocol can see O_NONBLOCK; unix_stream_connect
    // derives its timeout from it.
    if (err >= 0)
        err = sock->ops->connect(sock, reinterpret_cast<sockaddr*>(&address), addrlen, sock->file->f_flags);
    fput_light(sock->file, fput_needed);
    return err;
}

// The common part of getsockname and getpeername: peer 0 asks for the socket's own name, 1 for the
// other end's. The name goes through a kernel buffer, and move_addr_to_user trims it to the
// caller's room.
static long getname_common(int fd, sockaddr* usockaddr, int* usockaddr_len, int peer)
{
    sockaddr_storage address;
    int len, err, fput_needed;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = sock->ops->getname(sock, reinterpret_cast<sockaddr*>(&address), &len, peer);
    if (!err)
        err = move_addr_to_user(&address, len, usockaddr, usockaddr_len);
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_getsockname(int fd, sockaddr* usockaddr, int* usockaddr_len)
{
    return getname_common(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, sockaddr* usockaddr, int* usockaddr_len)
{
    return getname_common(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(int fd, void* buff, size_t len, unsigned int flags, sockaddr* addr, int addr_len)
{
    sockaddr_storage address;
    msghdr msg;
    iovec iov;
    int err, fput_needed;

    // The result is returned through an int, so a longer request is cut to INT_MAX instead of
    // refused. The caller sees the shortened count.
    if (len > INT_MAX)
        len = INT_MAX;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;

    // The flat buffer is wrapped as a vector of one entry. msg is not zeroed, so each field the
    // send path may read has to be set by hand.
    iov.iov_base = buff;
    iov.iov_len = len;
    msg.msg_name = nullptr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    msg.msg_namelen = 0;
    if (addr) {
        err = move_addr_to_kernel(addr, addr_len, &address);
        if (err < 0)
            goto out_put;
        msg.msg_name = &address;
        msg.msg_namelen = addr_len;
    }
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    err = sock_sendmsg(sock, &msg, len);
out_put:
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_send(int fd, void* buff, size_t len, unsigned int flags)
{
    return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

long sys_recvfrom(int fd, void* ubuf, size_t size, unsigned int flags, sockaddr* addr, int* addr_len)
{
    iovec iov;
    msghdr msg;
    sockaddr_storage address;
    int err, err2, fput_needed;

    if (size > INT_MAX)
        size = INT_MAX;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;

    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    msg.msg_iovlen = 1;
    msg.msg_iov = &iov;
    iov.iov_len = size;
    iov.iov_base = ubuf;
    msg.msg_name = &address;
    msg.msg_namelen = sizeof(address);
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &msg, size, flags);

    // The second error variable keeps the byte count intact unless copying the address fails.
    if (err >= 0 && addr) {
        err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_recv(int fd, void* ubuf, size_t size, unsigned int flags)
{
    return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

long sys_setsockopt(int fd, int level, int optname, char* optval, int optlen)
{
    int err, fput_needed;
    // Tested before the lookup, while there is no file reference to drop.
    if (optlen < 0)
        return -EINVAL;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    // Options at the SOL_SOCKET level are handled by the generic layer; other levels go to the
    // protocol's own handler.
    if (level == SOL_SOCKET)
        err = sock_setsockopt(sock, level, optname, optval, optlen);
    else
        err = sock->ops->setsockopt(sock, level, optname, optval, optlen);
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_getsockopt(int fd, int level, int optname, char* optval, int* optlen)
{
    int err, fput_needed;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    if (level == SOL_SOCKET)
        err = sock_getsockopt(sock, level, optname, optval, optlen);
    else
        err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_shutdown(int fd, int how)
{
    int err, fput_needed;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = sock->ops->shutdown(sock, how);
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_sendmsg(int fd, msghdr* msg, unsigned int flags)
{
    int fput_needed, err;
    msghdr msg_sys;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr);
    fput_light(sock->file, fput_needed);
    return err;
}

long __sys_sendmmsg(int fd, mmsghdr* mmsg, unsigned int vlen, unsigned int flags)
{
    int fput_needed, err, datagrams = 0;
    msghdr msg_sys;
    used_address used;

    // A longer batch is shortened, not refused. The return value tells the caller where to resume.
    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    if (vlen == 0) {
        fput_light(sock->file, fput_needed);
        return 0;
    }

    // No real address has this length, so the first message takes the full sock_sendmsg path.
    used.name_len = UINT_MAX;
    mmsghdr* entry = mmsg;
    err = 0;
    while (datagrams < static_cast<int>(vlen)) {
        err = ___sys_sendmsg(sock, &entry->msg_hdr, &msg_sys, flags, &used);
        if (err < 0)
            break;
        // A message counts only once its length has been stored in the user's entry. A fault here
        // ends the batch with this message sent but not counted.
        err = put_user(static_cast<unsigned int>(err), &entry->msg_len);
        ++entry;
        if (err)
            break;
        ++datagrams;
    }
    fput_light(sock->file, fput_needed);
    // An error is returned only when nothing was counted. If the third message fails, the result
    // is 2 and its error is not reported.
    return datagrams != 0 ? datagrams : err;
}

long sys_sendmmsg(int fd, mmsghdr* mmsg, unsigned int vlen, unsigned int flags)
{
    return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

long sys_recvmsg(int fd, msghdr* msg, unsigned int flags)
{
    int fput_needed, err;
    msghdr msg_sys;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
    fput_light(sock->file, fput_needed);
    return err;
}

static long __sys_recvmmsg(int fd, mmsghdr* mmsg, unsigned int vlen, unsigned int flags, timespec* timeout)
{
    int fput_needed, err, datagrams = 0;
    msghdr msg_sys;
    timespec end_time = {};

    if (timeout) {
        if (!timespec_valid(timeout))
            return -EINVAL;
        // The relative timeout becomes an end time, so that time spent inside the receives counts
        // too. A start of 10.7 s plus 0.6 s gives 1300000000 ns, which carries into 11 s and
        // 300000000 ns.
        ktime_get_ts(&end_time);
        end_time.tv_sec += timeout->tv_sec;
        end_time.tv_nsec += timeout->tv_nsec;
        if (end_time.tv_nsec >= 1000000000) {
            end_time.tv_sec++;
            end_time.tv_nsec -= 1000000000;
        }
    }

    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;

    // An error left on the socket, possibly by an earlier batch (see the end of this function), is
    // reported before anything is received.
    err = sock_error(sock->sk);
    if (err)
        goto out_put;

    {
        mmsghdr* entry = mmsg;
        while (datagrams < static_cast<int>(vlen)) {
            err = ___sys_recvmsg(sock, &entry->msg_hdr, &msg_sys, flags & ~MSG_WAITFORONE, datagrams);
            if (err < 0)
                break;
            err = put_user(static_cast<unsigned int>(err), &entry->msg_len);
            ++entry;
            if (err)
                break;
            ++datagrams;

            // With one message in hand, the later receives must not block.
            if (flags & MSG_WAITFORONE)
                flags |= MSG_DONTWAIT;

            // The clock is looked at after a message has arrived, not while a receive waits. The
            // time left is written to timeout for the caller, and an overrun is stored as zero.
            if (timeout) {
                timespec now;
                ktime_get_ts(&now);
                *timeout = timespec_sub(end_time, now);
                if (timeout->tv_sec < 0) {
                    timeout->tv_sec = timeout->tv_nsec = 0;
                    break;
                }
                if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
                    break;
            }
            // Urgent data ends the batch so that the caller can act on it at once.
            if (msg_sys.msg_flags & MSG_OOB)
                break;
        }
    }

out_put:
    fput_light(sock->file, fput_needed);
    if (err == 0)
        return datagrams;
    // Messages already received take precedence over the error: -EAGAIN after three messages
    // returns 3.
    if (datagrams != 0) {
        // The error goes to the next call or the error option.
        if (err != -EAGAIN)
            sock->sk->sk_err = -err;
        return datagrams;
    }
    return err;
}

long sys_recvmmsg(int fd, mmsghdr* mmsg, unsigned int vlen, unsigned int flags, timespec* timeout)
{
    timespec timeout_sys;
    if (!timeout)
        return __sys_recvmmsg(fd, mmsg, vlen, flags, nullptr);
    if (copy_from_user(&timeout_sys, timeout, sizeof(timeout_sys)))
        return -EFAULT;
    // The work is done on a kernel copy of the timeout. The time left is written back only when at
    // least one message arrived.
    long datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
    if (datagrams > 0 && copy_to_user(timeout, &timeout_sys, sizeof(timeout_sys)))
        datagrams = -EFAULT;
    return datagrams;
}

long sys_socketcall(int call, unsigned long* args)
{
    // The argument bytes to fetch, indexed by call number. Entry 4 is 2 * 4 = 8 bytes, the two
    // words sys_listen takes; the largest entries are 6 * 4 and match the six slots of a. A new
    // call needs an entry here, a case below and a wider range check.
    static constexpr unsigned char nargs[21] = {0,  3 * 4, 3 * 4, 3 * 4, 2 * 4, 3 * 4, 3 * 4,
                                                3 * 4, 4 * 4, 4 * 4, 4 * 4, 6 * 4, 6 * 4, 2 * 4,
                                                5 * 4, 5 * 4, 3 * 4, 3 * 4, 4 * 4, 5 * 4, 4 * 4};
    unsigned long a[6];

    // This test guards the index into nargs. It also means that the default case below is reached
    // by call 20 alone.
    if (call < 1 || call > 20)
        return -EINVAL;
    if (copy_from_user(a, args, nargs[call]))
        return -EFAULT;
    // No call takes fewer than two arguments, so these two are always fetched. The higher slots
    // stay unset for short calls, and a case may read only as many as its nargs entry covers.
    unsigned long a0 = a[0], a1 = a[1];
    auto p = [](unsigned long v) { return reinterpret_cast<void*>(v); };

    switch (call) {
    case 1:
        return sys_socket(a0, a1, a[2]);
    case 2:
        return sys_bind(a0, static_cast<sockaddr*>(p(a1)), a[2]);
    case 3:
        return sys_connect(a0, static_cast<sockaddr*>(p(a1)), a[2]);
    case 4:
        return sys_listen(a0, a1);
    case 5:
        return sys_accept4(a0, static_cast<sockaddr*>(p(a1)), static_cast<int*>(p(a[2])), 0);
    case 6:
        return sys_getsockname(a0, static_cast<sockaddr*>(p(a1)), static_cast<int*>(p(a[2])));
    case 7:
        return sys_getpeername(a0, static_cast<sockaddr*>(p(a1)), static_cast<int*>(p(a[2])));
    case 8:
        return sys_socketpair(a0, a1, a[2], static_cast<int*>(p(a[3])));
    case 9:
        return sys_sendto(a0, p(a1), a[2], a[3], nullptr, 0);
    case 10:
        return sys_recvfrom(a0, p(a1), a[2], a[3], nullptr, nullptr);
    case 11:
        return sys_sendto(a0, p(a1), a[2], a[3], static_cast<sockaddr*>(p(a[4])), a[5]);
    case 12:
        return sys_recvfrom(a0, p(a1), a[2], a[3], static_cast<sockaddr*>(p(a[4])), static_cast<int*>(p(a[5])));
    case 13:
        return sys_shutdown(a0, a1);
    case 14:
        return sys_setsockopt(a0, a1, a[2], static_cast<char*>(p(a[3])), a[4]);
    case 15:
        return sys_getsockopt(a0, a1, a[2], static_cast<char*>(p(a[3])), static_cast<int*>(p(a[4])));
    case 16:
        return sys_sendmsg(a0, static_cast<msghdr*>(p(a1)), a[2]);
    case 17:
        return sys_recvmsg(a0, static_cast<msghdr*>(p(a1)), a[2]);
    case 18:
        return sys_accept4(a0, static_cast<sockaddr*>(p(a1)), static_cast<int*>(p(a[2])), a[3]);
    case 19:
        return sys_recvmmsg(a0, static_cast<mmsghdr*>(p(a1)), a[2], a[3], static_cast<timespec*>(p(a[4])));
    default:
        return __sys_sendmmsg(a0, static_cast<mmsghdr*>(p(a1)), a[2], a[3]);
    }
}

}  // extern "C"
