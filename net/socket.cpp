// Socket objects and the socket filesystem: the family table, creation and
// release of sockets, their binding to files, the socket file operations,
// the in-kernel socket calls and asynchronous-I/O signalling.  The system
// calls are in syscalls.cpp.
#include <drelm/netfilter.h>
#include <drelm/splice.h>
#include "socket_internal.h"

#include <drelm/aio.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/mount.h>
#include <drelm/mutex.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/path.h>
#include <drelm/percpu.h>
#include <drelm/pid.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/signal.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/splice.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace {

// Backs each socket with an inode of a private pseudo filesystem, so that a descriptor can hold it
// and iput can free it. Creation runs from __sock_create through sock_alloc to the family's
// create, which fills in sock->ops; later operations mostly go through that table. sock_alloc_file
// ties a socket to a file whose f_private points back at it, and the file operations start from
// there, while in-kernel callers pass the socket directly. sock_init must have mounted the
// filesystem before sock_alloc runs. Shared state is the family table, a per-CPU socket count and
// three ioctl hooks, each with its own mutex.
constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

// Socket and inode share one allocation, so SOCKET_I and SOCK_INODE can turn either into the other
// by offset alone, and such a socket lives exactly as long as its inode.
struct socket_alloc {
    socket sock;
    inode vfs_inode;
};

kmem_cache* sock_inode_cachep;
vfsmount* sock_mnt;

// Taken by writers of net_families only; __sock_create reads the table under RCU and pins the
// family's module before leaving the read section.
DEFINE_SPINLOCK(net_family_lock);
const net_proto_family* net_families[NPROTO];

// A socket may be released on another CPU than the one that counted it, so a single CPU's value
// can go negative. Only the sum has a meaning: 3 on one CPU and -1 on another are 2 sockets.
DEFINE_PER_CPU(int, sockets_in_use);

DEFINE_MUTEX(br_ioctl_mutex);
// Null until brioctl_set installs a function. The mutex is held across the call as well as the
// change, so a hook cannot be replaced while it runs. The two hooks below work the same way.
int (*br_ioctl_hook)(net*, unsigned int, void*);
DEFINE_MUTEX(vlan_ioctl_mutex);
int (*vlan_ioctl_hook)(net*, void*);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*dlci_ioctl_hook)(unsigned int, void*);

inode* sock_alloc_inode(super_block*)
{
    auto* ei = static_cast<socket_alloc*>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    // Allocated apart from the inode because it has to outlive it by an RCU grace period.
    auto* wq = static_cast<socket_wq*>(kmalloc(sizeof(socket_wq), GFP_KERNEL));
    if (!wq) {
        kmem_cache_free(sock_inode_cachep, ei);
        return nullptr;
    }
    init_waitqueue_head(&wq->wait);
    wq->fasync_list = nullptr;
    RCU_INIT_POINTER(ei->sock.wq, wq);

    // Set on every allocation, because init_once runs only when the slab object is first
    // constructed and a recycled object still holds the values of its last socket.
    ei->sock.state = SS_UNCONNECTED;
    ei->sock.flags = 0;
    ei->sock.ops = nullptr;
    ei->sock.sk = nullptr;
    ei->sock.file = nullptr;
    return &ei->vfs_inode;
}

void wq_free_rcu(rcu_head* head) { kfree(container_of(head, socket_wq, rcu)); }

void sock_destroy_inode(inode* i)
{
    socket_alloc* ei = container_of(i, socket_alloc, vfs_inode);
    // sock_wake_async may still be walking this under rcu_read_lock, so the free waits for such
    // readers; the inode itself goes at once.
    call_rcu(&ei->sock.wq->rcu, wq_free_rcu);
    kmem_cache_free(sock_inode_cachep, ei);
}

void init_once(void* foo)
{
    auto* ei = static_cast<socket_alloc*>(foo);
    inode_init_once(&ei->vfs_inode);
}

const super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};

char* sockfs_dname(dentry* d, char* buffer, int buflen)
{
    // The name is made up on demand from the inode number: inode 4711 reads as "socket:[4711]".
    return dynamic_dname(d, buffer, buflen, "socket:[%lu]", d->d_inode->i_ino);
}

const dentry_operations sockfs_dentry_operations = {
    .d_dname = sockfs_dname,
};

constexpr char XATTR_SOCKPROTONAME[] = "system.sockprotoname";

ssize_t sockfs_getxattr(dentry* d, const char* name, void* value, size_t size)
{
    if (strcmp(name, XATTR_SOCKPROTONAME) != 0)
        return -ENODATA;
    const char* proto_name = reinterpret_cast<const char*>(d->d_name.name);
    // The dentry's name is the protocol name given by sock_alloc_file. The size counts the
    // terminating NUL, so "TCP" takes 4 bytes; a null value only asks for that size, and a shorter
    // buffer gets -ERANGE.
    size_t proto_size = strlen(proto_name) + 1;
    if (value) {
        if (proto_size > size)
            return -ERANGE;
        memcpy(value, proto_name, proto_size);
    }
    return proto_size;
}

ssize_t sockfs_listxattr(dentry*, char* buffer, size_t size)
{
    // sizeof includes the terminating NUL that separates names in an attribute list, 21 bytes
    // here.
    size_t len = sizeof(XATTR_SOCKPROTONAME);
    if (buffer) {
        if (size < len)
            return -ERANGE;
        memcpy(buffer, XATTR_SOCKPROTONAME, len);
    }
    return len;
}

const inode_operations sockfs_inode_ops = {
    .getxattr = sockfs_getxattr,
    .listxattr = sockfs_listxattr,
};

dentry* sockfs_mount(file_system_type* fs_type, int, const char*, void*)
{
    return mount_pseudo(fs_type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}

file_system_type sock_fs_type = {
    .name = "sockfs",
    .mount = sockfs_mount,
    .kill_sb = kill_anon_super,
};

// A socket gets its file from sock_alloc_file, never from open, so an attempt to open one again
// through its inode ends here.
int sock_no_open(inode*, file*) { return -ENXIO; }

// The per-call record of a transfer: on the stack for synchronous control
// blocks, allocated for the others.
void sock_iocb_destructor(kiocb* iocb) { kfree(iocb->ki_private); }

sock_iocb* alloc_sock_iocb(kiocb* iocb, sock_iocb* siocb)
{
    // An asynchronous request can outlive the caller's stack frame, so the record passed in is
    // ignored and a heap copy takes its place, freed by the destructor along with the control
    // block.
    if (!is_sync_kiocb(iocb)) {
        siocb = static_cast<sock_iocb*>(kmalloc(sizeof(*siocb), GFP_KERNEL));
        if (!siocb)
            return nullptr;
        iocb->ki_destructor = sock_iocb_destructor;
    }
    siocb->kiocb = iocb;
    iocb->ki_private = siocb;
    return siocb;
}

ssize_t do_sock_read(msghdr* msg, kiocb* iocb, file* f, const iovec* iov, unsigned long nr_segs)
{
    socket* sock = static_cast<socket*>(f->f_private);
    size_t size = iov_length(iov, nr_segs);

    // A plain read has nowhere to return a sender address or control data, so both are left out of
    // the message.
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_iov = const_cast<iovec*>(iov);
    msg->msg_iovlen = nr_segs;
    msg->msg_flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;

    sock_iocb* si = static_cast<sock_iocb*>(iocb->ki_private);
    si->sock = sock;
    si->scm = nullptr;
    si->msg = msg;
    si->size = size;
    return sock->ops->recvmsg(iocb, sock, msg, size, msg->msg_flags);
}

ssize_t sock_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    sock_iocb siocb;
    // Sockets have no file position, so any explicit offset is refused.
    if (pos != 0)
        return -ESPIPE;
    // An empty read returns here and neither blocks nor consumes a datagram. sock_aio_write has no
    // such shortcut: an empty write does reach the protocol's sendmsg.
    if (iocb->ki_left == 0 && iov_length(iov, nr_segs) == 0)
        return 0;
    sock_iocb* x = alloc_sock_iocb(iocb, &siocb);
    if (!x)
        return -ENOMEM;
    return do_sock_read(&x->async_msg, iocb, iocb->ki_filp, iov, nr_segs);
}

ssize_t do_sock_write(msghdr* msg, kiocb* iocb, file* f, const iovec* iov, unsigned long nr_segs)
{
    socket* sock = static_cast<socket*>(f->f_private);
    size_t size = iov_length(iov, nr_segs);

    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_iov = const_cast<iovec*>(iov);
    msg->msg_iovlen = nr_segs;
    msg->msg_flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    // write() has no flags argument, so each write on a record-preserving socket is made to end
    // its record here.
    if (sock->type == SOCK_SEQPACKET)
        msg->msg_flags |= MSG_EOR;

    sock_iocb* si = static_cast<sock_iocb*>(iocb->ki_private);
    si->sock = sock;
    si->scm = nullptr;
    si->msg = msg;
    si->size = size;
    return sock->ops->sendmsg(iocb, sock, msg, size);
}

ssize_t sock_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    sock_iocb siocb;
    if (pos != 0)
        return -ESPIPE;
    sock_iocb* x = alloc_sock_iocb(iocb, &siocb);
    if (!x)
        return -ENOMEM;
    return do_sock_write(&x->async_msg, iocb, iocb->ki_filp, iov, nr_segs);
}

unsigned int sock_poll(file* f, poll_table* wait)
{
    socket* sock = static_cast<socket*>(f->f_private);
    return sock->ops->poll(f, sock, wait);
}

int sock_mmap(file* f, vm_area_struct* vma)
{
    socket* sock = static_cast<socket*>(f->f_private);
    return sock->ops->mmap(f, sock, vma);
}

int sock_close(inode* i, file*)
{
    if (!i) {
        printk(KERN_DEBUG "%s: NULL inode\n", __func__);
        return 0;
    }
    sock_release(SOCKET_I(i));
    return 0;
}

ssize_t sock_sendpage(file* f, page* pg, int offset, size_t size, loff_t*, int more)
{
    socket* sock = static_cast<socket*>(f->f_private);
    int flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    flags |= more;
    return kernel_sendpage(sock, pg, offset, size, flags);
}

ssize_t sock_splice_read(file* f, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags)
{
    socket* sock = static_cast<socket*>(f->f_private);
    // Unlike sendpage, which has a generic fallback in kernel_sendpage, splice reading works only
    // where the protocol supplies it.
    if (unlikely(!sock->ops->splice_read))
        return -EINVAL;
    return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

int sock_fasync(int fd, file* filp, int on)
{
    socket* sock = static_cast<socket*>(filp->f_private);
    struct sock* sk = sock->sk;
    socket_wq* wq;

    if (!sk)
        return -EINVAL;
    // The lock keeps the list and SOCK_FASYNC in step. Without it, one descriptor leaving while
    // another joins could clear the flag with an entry still on the list.
    lock_sock(sk);
    wq = sock->wq;
    fasync_helper(fd, filp, on, &wq->fasync_list);
    if (!wq->fasync_list)
        sock_reset_flag(sk, SOCK_FASYNC);
    else
        sock_set_flag(sk, SOCK_FASYNC);
    release_sock(sk);
    return 0;
}

// The device ioctls belong to the device layer.
long sock_dev_ioctl(net* n, unsigned int cmd, void* argp)
{
    return dev_ioctl(n, cmd, argp);
}

constexpr unsigned int SIOCDEVPRIVATE = 0x89F0, SIOCIWFIRST = 0x8B00, SIOCIWLAST = 0x8BFF;
constexpr unsigned int FIOSETOWN = 0x8004667C, SIOCSPGRP = 0x80047308, FIOGETOWN = 0x4004667B,
                       SIOCGPGRP = 0x40047309;
constexpr unsigned int SIOCGIFBR = 0x8940, SIOCSIFBR = 0x8941, SIOCBRADDBR = 0x89A0, SIOCBRDELBR = 0x89A1;
constexpr unsigned int SIOCGIFVLAN = 0x8982, SIOCSIFVLAN = 0x8983, SIOCADDDLCI = 0x8980, SIOCDELDLCI = 0x8981;

long sock_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    socket* sock = static_cast<socket*>(f->f_private);
    void* argp = reinterpret_cast<void*>(arg);
    net* n = &init_net;
    int pid, err;

    // Both ranges bypass the protocol's own ioctl. The first holds 16 commands, 0x89F0 to 0x89FF.
    if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
        return sock_dev_ioctl(n, cmd, argp);

    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP:
        if (get_user(pid, static_cast<int*>(argp)))
            return -EFAULT;
        rcu_read_lock();
        // The sign selects the kind of owner: 42 is process 42, -42 is process group 42. The RCU
        // section keeps the pid found by find_vpid valid until __f_setown has finished with it.
        err = __f_setown(f, find_vpid(pid < 0 ? -pid : pid), pid < 0 ? PIDTYPE_PGID : PIDTYPE_PID, 1);
        rcu_read_unlock();
        return err;
    case FIOGETOWN:
    case SIOCGPGRP: {
        // Owner and owner type are read under one lock so that they belong together. A group is
        // reported as a negative number, matching what FIOSETOWN accepts; no owner gives 0.
        read_lock(&f->f_owner.fo_lock);
        pid = f->f_owner.fo_pid ? pid_vnr(f->f_owner.fo_pid) : 0;
        if (f->f_owner.fo_pid_type != PIDTYPE_PID)
            pid = -pid;
        read_unlock(&f->f_owner.fo_lock);
        return put_user(pid, static_cast<int*>(argp)) ? -EFAULT : 0;
    }
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR:
        err = -ENOPKG;
        // This unlocked test only decides whether to try loading the module; the one under the
        // mutex counts. The mutex must not be held over request_module, since a module installing
        // its hook through brioctl_set needs it. If there is still no hook, -ENOPKG stands.
        if (!br_ioctl_hook)
            request_module("bridge");
        mutex_lock(&br_ioctl_mutex);
        if (br_ioctl_hook)
            err = br_ioctl_hook(n, cmd, argp);
        mutex_unlock(&br_ioctl_mutex);
        return err;
    case SIOCGIFVLAN:
    case SIOCSIFVLAN:
        err = -ENOPKG;
        if (!vlan_ioctl_hook)
            request_module("8021q");
        mutex_lock(&vlan_ioctl_mutex);
        if (vlan_ioctl_hook)
            err = vlan_ioctl_hook(n, argp);
        mutex_unlock(&vlan_ioctl_mutex);
        return err;
    case SIOCADDDLCI:
    case SIOCDELDLCI:
        err = -ENOPKG;
        if (!dlci_ioctl_hook)
            request_module("dlci");
        mutex_lock(&dlci_ioctl_mutex);
        if (dlci_ioctl_hook)
            err = dlci_ioctl_hook(cmd, argp);
        mutex_unlock(&dlci_ioctl_mutex);
        return err;
    default:
        err = sock->ops->ioctl(sock, cmd, arg);
        // Only -ENOIOCTLCMD, "not my command", passes the request on to the device layer; any
        // other result from the protocol is final.
        if (err == -ENOIOCTLCMD)
            err = sock_dev_ioctl(n, cmd, argp);
        return err;
    }
}

int __init sock_init(void)
{
    int err = net_sysctl_init();
    if (err)
        return err;

    skb_init();
    netfilter_init();

    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
    if (!sock_inode_cachep)
        return -ENOMEM;

    // The inode cache must exist by now, because mounting allocates the root inode through
    // sock_alloc_inode.
    err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) {
        err = PTR_ERR(sock_mnt);
        unregister_filesystem(&sock_fs_type);
        return err;
    }
    return 0;
}
core_initcall(sock_init);

}  // namespace

extern "C" {

// A socket's node in a filesystem names no socket of its own: opening it is
// refused, while it can still be looked at and opened as a path.
const file_operations bad_sock_fops = {
    .owner = THIS_MODULE,
    .llseek = noop_llseek,
    .open = sock_no_open,
};

// The address of this table doubles as the type test in sock_from_file: a file is a socket exactly
// when its f_op points here.
const file_operations socket_file_ops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .aio_read = sock_aio_read,
    .aio_write = sock_aio_write,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

// Plain pointer arithmetic with no check: the inode must come from sock_alloc_inode, or the result
// points into unrelated memory.
socket* SOCKET_I(inode* i) { return &container_of(i, socket_alloc, vfs_inode)->sock; }

inode* SOCK_INODE(socket* sock) { return &container_of(sock, socket_alloc, sock)->vfs_inode; }

int sock_register(const net_proto_family* ops)
{
    int err;
    if (ops->family >= NPROTO) {
        printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    spin_lock(&net_family_lock);
    // The first registration of a family wins; a second gets -EEXIST and leaves the table as it
    // was.
    if (net_families[ops->family]) {
        err = -EEXIST;
    } else {
        // Orders the family's fields before the pointer, so a lockless reader that sees the entry
        // also sees its contents.
        rcu_assign_pointer(net_families[ops->family], ops);
        err = 0;
    }
    spin_unlock(&net_family_lock);
    printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
    return err;
}

void sock_unregister(int family)
{
    BUG_ON(family < 0 || family >= NPROTO);
    spin_lock(&net_family_lock);
    RCU_INIT_POINTER(net_families[family], nullptr);
    spin_unlock(&net_family_lock);
    // Once this returns, no __sock_create can still be between reading the old entry and pinning
    // its module, so the caller may let the family's code go.
    synchronize_rcu();
    printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}

// Returns a socket with no ops, no sk and no file. The caller sets the type and owns the single
// inode reference, which sock_release gives back.
socket* sock_alloc(void)
{
    inode* i = new_inode_pseudo(sock_mnt->mnt_sb);
    if (!i)
        return nullptr;
    socket* sock = SOCKET_I(i);

    i->i_ino = get_next_ino();
    i->i_mode = S_IFSOCK | S_IRWXUGO;
    i->i_uid = current_fsuid();
    i->i_gid = current_fsgid();
    i->i_op = &sockfs_inode_ops;

    unsigned long flags;
    local_irq_save(flags);
    this_cpu_add(sockets_in_use, 1);
    local_irq_restore(flags);
    return sock;
}

void sock_release(socket* sock)
{
    if (sock->ops) {
        // The owner is fetched before ops is cleared, and the module is put only after release has
        // returned, because release is code inside that module.
        module* owner = sock->ops->owner;
        sock->ops->release(sock);
        sock->ops = nullptr;
        module_put(owner);
    }

    if (sock->wq->fasync_list)
        printk(KERN_ERR "%s: fasync list not empty!\n", __func__);

    // Such a socket does not sit in a sockfs inode and was not counted by sock_alloc, so neither
    // the counter nor iput may be touched.
    if (test_bit(SOCK_EXTERNALLY_ALLOCATED, &sock->flags))
        return;

    unsigned long flags;
    local_irq_save(flags);
    this_cpu_sub(sockets_in_use, 1);
    local_irq_restore(flags);
    // Without a file the inode reference is still the creator's and is dropped here. With one, the
    // dentry holds it and drops it when the file goes away; an iput here would be one too many.
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

void socket_seq_show(seq_file* seq)
{
    int counter = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        counter += per_cpu(sockets_in_use, cpu);
    // The CPUs are read one after another without a lock, so sockets created and released
    // meanwhile can push the sum below zero.
    if (counter < 0)
        counter = 0;
    seq_printf(seq, "sockets: used %d\n", counter);
}

// Names the file after the protocol unless the caller gives a name. On failure it returns an error
// pointer and the socket still belongs to the caller, who must release it.
file* sock_alloc_file(socket* sock, int flags, const char* dname)
{
    if (!dname)
        dname = sock->sk ? sock->sk->sk_prot_creator->name : "";

    qstr name = {.hash = 0, .len = static_cast<u32>(strlen(dname)),
                 .name = reinterpret_cast<const unsigned char*>(dname)};
    path p;
    p.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
    if (unlikely(!p.dentry))
        return static_cast<file*>(ERR_PTR(-ENOMEM));
    p.mnt = mntget(sock_mnt);

    d_instantiate(p.dentry, SOCK_INODE(sock));
    SOCK_INODE(sock)->i_fop = &socket_file_ops;

    file* f = alloc_file(&p, FMODE_READ | FMODE_WRITE, &socket_file_ops);
    if (unlikely(IS_ERR(f))) {
        // The dentry took the caller's inode reference; give it back.
        ihold(p.dentry->d_inode);
        path_put(&p);
        return f;
    }

    sock->file = f;
    // Of the caller's flags only O_NONBLOCK belongs to the file; close-on-exec is a property of
    // the descriptor and is handled where that is reserved.
    f->f_flags = O_RDWR | (flags & O_NONBLOCK);
    f->f_private = sock;
    return f;
}

// The descriptor is reserved first and installed last: after fd_install other threads can use or
// close it, so no step that can fail may follow. On error the socket is not released here.
int sock_map_fd(socket* sock, int flags)
{
    int fd = get_unused_fd_flags(flags);
    if (unlikely(fd < 0))
        return fd;
    file* newfile = sock_alloc_file(sock, flags, nullptr);
    if (likely(!IS_ERR(newfile))) {
        fd_install(fd, newfile);
        return fd;
    }
    put_unused_fd(fd);
    return PTR_ERR(newfile);
}

// Writes *err only on failure, so callers must test the returned pointer and not the error.
socket* sock_from_file(file* f, int* err)
{
    if (f->f_op == &socket_file_ops)
        return static_cast<socket*>(f->f_private);
    *err = -ENOTSOCK;
    return nullptr;
}

// Success leaves a reference on the file, which keeps the socket alive; the caller drops it with
// fput on sock->file.
socket* sockfd_lookup(int fd, int* err)
{
    file* f = fget(fd);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    socket* sock = sock_from_file(f, err);
    if (!sock)
        fput(f);
    return sock;
}

int __sock_create(net* n, int family, int type, int protocol, socket** res, int kern)
{
    int err;
    socket* sock;
    const net_proto_family* pf;

    if (family < 0 || family >= NPROTO)
        return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX)
        return -EINVAL;

    if (family == PF_INET && type == SOCK_PACKET) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->exe_name);
        }
        // Rewritten before the table lookup, so from here on the call behaves as if PF_PACKET had
        // been asked for, including which module gets loaded.
        family = PF_PACKET;
    }

    sock = sock_alloc();
    if (!sock) {
        if (net_ratelimit())
            printk(KERN_WARNING "socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = type;

    // Loading a module sleeps, which is not allowed inside the RCU section below. This is only a
    // peek at the pointer; the entry is read again afterwards.
    if (!rcu_access_pointer(net_families[family]))
        request_module("net-pf-%d", family);

    rcu_read_lock();
    pf = rcu_dereference(net_families[family]);
    err = -EAFNOSUPPORT;
    // The module reference is taken before the read section ends, which keeps the family's code in
    // place while create runs and may sleep.
    if (!pf || !try_module_get(pf->owner)) {
        rcu_read_unlock();
        goto out_release;
    }
    rcu_read_unlock();

    err = pf->create(n, sock, protocol, kern);
    if (err < 0)
        goto out_module_put;

    // This reference lasts as long as the socket and is put by sock_release. The one on the family
    // covers only the create call and is put just below.
    if (!try_module_get(sock->ops->owner))
        goto out_module_busy;

    module_put(pf->owner);
    *res = sock;
    return 0;

out_module_busy:
    err = -EAFNOSUPPORT;
out_module_put:
    // With ops null, sock_release skips the protocol's release and the module_put for an owner
    // reference that was not obtained.
    sock->ops = nullptr;
    module_put(pf->owner);
out_release:
    sock_release(sock);
    return err;
}

int sock_create(int family, int type, int protocol, socket** res)
{
    return __sock_create(current_net(), family, type, protocol, res, 0);
}

int sock_create_kern(int family, int type, int protocol, socket** res)
{
    return __sock_create(&init_net, family, type, protocol, res, 1);
}

// Makes a bare socket for callers that supply the protocol side themselves, as kernel_accept does.
// No family is looked up and ops stays null.
int sock_create_lite(int family, int type, int protocol, socket** res)
{
    (void)family, (void)protocol;
    socket* sock = sock_alloc();
    if (!sock) {
        *res = nullptr;
        return -ENOMEM;
    }
    sock->type = type;
    *res = sock;
    return 0;
}

static int __sock_sendmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size)
{
    sock_iocb* si = static_cast<sock_iocb*>(iocb->ki_private);
    si->sock = sock;
    si->scm = nullptr;
    si->msg = msg;
    si->size = size;
    return sock->ops->sendmsg(iocb, sock, msg, size);
}

int sock_sendmsg(socket* sock, msghdr* msg, size_t size)
{
    kiocb iocb;
    sock_iocb siocb;
    init_sync_kiocb(&iocb, nullptr);
    iocb.ki_private = &siocb;
    int ret = __sock_sendmsg(&iocb, sock, msg, size);
    // The control block and its record live on this stack, so a queued request must complete
    // before the function returns.
    if (ret == -EIOCBQUEUED)
        ret = wait_on_sync_kiocb(&iocb);
    return ret;
}

int sock_sendmsg_nosec(socket* sock, msghdr* msg, size_t size) { return sock_sendmsg(sock, msg, size); }

static int __sock_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags)
{
    sock_iocb* si = static_cast<sock_iocb*>(iocb->ki_private);
    si->sock = sock;
    si->scm = nullptr;
    si->msg = msg;
    si->size = size;
    return sock->ops->recvmsg(iocb, sock, msg, size, flags);
}

int sock_recvmsg(socket* sock, msghdr* msg, size_t size, int flags)
{
    kiocb iocb;
    sock_iocb siocb;
    init_sync_kiocb(&iocb, nullptr);
    iocb.ki_private = &siocb;
    int ret = __sock_recvmsg(&iocb, sock, msg, size, flags);
    if (ret == -EIOCBQUEUED)
        ret = wait_on_sync_kiocb(&iocb);
    return ret;
}

int sock_recvmsg_nosec(socket* sock, msghdr* msg, size_t size, int flags)
{
    return sock_recvmsg(sock, msg, size, flags);
}

int kernel_sendmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t size)
{
    mm_segment_t oldfs = get_fs();
    // Protocols copy through the user-access routines, which would reject kernel addresses under
    // the normal limit. The old limit must be restored on the way out. The cast below relies on
    // kvec and iovec having the same layout.
    set_fs(KERNEL_DS);
    msg->msg_iov = reinterpret_cast<iovec*>(vec);
    msg->msg_iovlen = num;
    int result = sock_sendmsg(sock, msg, size);
    set_fs(oldfs);
    return result;
}

int kernel_recvmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t size, int flags)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    msg->msg_iov = reinterpret_cast<iovec*>(vec);
    msg->msg_iovlen = num;
    int result = sock_recvmsg(sock, msg, size, flags);
    set_fs(oldfs);
    return result;
}

int kernel_bind(socket* sock, sockaddr* addr, int addrlen) { return sock->ops->bind(sock, addr, addrlen); }

int kernel_listen(socket* sock, int backlog) { return sock->ops->listen(sock, backlog); }

int kernel_accept(socket* sock, socket** newsock, int flags)
{
    struct sock* sk = sock->sk;
    int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
    if (err < 0)
        return err;
    err = sock->ops->accept(sock, *newsock, flags);
    if (err < 0) {
        // ops is still null at this point, so this only drops the inode and leaves the module
        // count alone.
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    // Cannot fail, unlike try_module_get: the listening socket already pins the same module.
    // sock_release of the new socket balances it.
    __module_get((*newsock)->ops->owner);
    return err;
}

int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags)
{
    return sock->ops->connect(sock, addr, addrlen, flags);
}

// The last argument of getname picks the end: 0 for the local address, 1 for the peer's.
int kernel_getsockname(socket* sock, sockaddr* addr, int* addrlen) { return sock->ops->getname(sock, addr, addrlen, 0); }

int kernel_getpeername(socket* sock, sockaddr* addr, int* addrlen) { return sock->ops->getname(sock, addr, addrlen, 1); }

int kernel_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err;
    // SOL_SOCKET options belong to the socket layer itself; every other level is left to the
    // protocol.
    if (level == SOL_SOCKET)
        err = sock_getsockopt(sock, level, optname, optval, optlen);
    else
        err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}

int kernel_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err;
    if (level == SOL_SOCKET)
        err = sock_setsockopt(sock, level, optname, optval, optlen);
    else
        err = sock->ops->setsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}

int kernel_sendpage(socket* sock, page* pg, int offset, size_t size, int flags)
{
    if (sock->ops->sendpage)
        return sock->ops->sendpage(sock, pg, offset, size, flags);
    return sock_no_sendpage(sock, pg, offset, size, flags);
}

int kernel_sock_ioctl(socket* sock, int cmd, unsigned long arg)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = sock->ops->ioctl(sock, cmd, arg);
    set_fs(oldfs);
    return err;
}

int kernel_sock_shutdown(socket* sock, int how) { return sock->ops->shutdown(sock, how); }

int sock_wake_async(socket* sock, int how, int band)
{
    // -1 tells the caller that nobody could be signalled: no socket, no wait queue or an empty
    // list.
    if (!sock)
        return -1;
    rcu_read_lock();
    socket_wq* wq = rcu_dereference(sock->wq);
    if (!wq || !wq->fasync_list) {
        rcu_read_unlock();
        return -1;
    }
    switch (how) {
    case SOCK_WAKE_WAITD:
        // A set bit means that a reader is already waiting for this data, so SIGIO would be
        // superfluous.
        if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
            break;
        goto call_kill;
    case SOCK_WAKE_SPACE:
        // Clearing the bit gives one signal per shortage: the first wake after it was set sends
        // SIGIO, and a second finds it clear and sends nothing.
        if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
            break;
        [[fallthrough]];
    case SOCK_WAKE_IO:
    call_kill:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    }
    rcu_read_unlock();
    return 0;
}

// Passing null removes the hook. Since sock_ioctl calls it with the mutex held, no call to the old
// function is still running when this returns, and a module can then unload.
void brioctl_set(int (*hook)(net*, unsigned int, void*))
{
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}

void vlan_ioctl_set(int (*hook)(net*, void*))
{
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}

void dlci_ioctl_set(int (*hook)(unsigned int, void*))
{
    mutex_lock(&dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
    mutex_unlock(&dlci_ioctl_mutex);
}

}  // extern "C"
