// Device events: the action and the object's path with KEY=value variables,
// broadcast to the listeners of the kernel-object-event netlink protocol
// and, when one is configured, handed to the helper program.
#include "kobject_uevent_internal.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/skbuff.h>
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <drelm/kmod.h>

// The helper is waited for only until it has been started.
#define UMH_WAIT_EXEC 1

// One counter for all namespaces, raised under uevent_sock_mutex before use: after 41, the next
// event carries SEQNUM=42.
u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "";

// Optional listener inside the kernel. It is called with uevent_sock_mutex held, so sending an
// event from it would deadlock, and the datagram is freed as soon as it returns, so it must copy
// what it wants to keep.
void (*uevent_kernel_listener)(const char* datagram, size_t len, kobject* kobj);

// One event socket per network namespace.
struct uevent_sock {
    list_head list;
    sock* sk;
};

static LIST_HEAD(uevent_sock_list);
// Serialises the sequence numbering and the broadcasting, so that
// datagrams leave in sequence-number order.
static DEFINE_MUTEX(uevent_sock_mutex);

// Indexed by kobject_action, so the order must follow that enumeration; the assertion below checks
// only the number of entries.
static constexpr const char* kobject_actions[] = {
    "add", "remove", "change", "move", "online", "offline",
};
static_assert(ARRAY_SIZE(kobject_actions) == KOBJ_MAX);

// Accepts an action word with at most one trailing newline or NUL. For "add\n" with count 4, three
// characters are compared and the table entry must end right there. "on" matches the start of
// "online" but is refused, because that entry goes on with "l".
extern "C" int kobject_action_type(const char* buf, size_t count, kobject_action* type)
{
    if (count == 0)
        return -EINVAL;
    size_t count_first = count;
    if (buf[count - 1] == '\n' || buf[count - 1] == '\0')
        count_first--;
    if (count_first == 0)
        return -EINVAL;

    for (int action = 0; action < KOBJ_MAX; action++) {
        if (strncmp(kobject_actions[action], buf, count_first) != 0)
            continue;
        if (kobject_actions[action][count_first] != '\0')
            continue;
        *type = (kobject_action)action;
        return 0;
    }
    return -EINVAL;
}

// Objects with namespace operations reach only the sockets of their own
// namespace.
static int kobj_bcast_filter(sock* dsk, sk_buff*, void* data)
{
    kobject* kobj = static_cast<kobject*>(data);
    const kobj_ns_type_operations* ops = kobj_ns_ops(kobj);
    if (ops) {
        const void* sock_ns = kobj_ns_netlink(ops->type, dsk);
        const void* ns = kobj->ktype->namespace_(kobj);
        // A nonzero result makes the broadcast skip this socket.
        return sock_ns != ns;
    }
    return 0;
}

// True keeps the event from the helper program, which is started only for objects of the initial
// namespace or of none.
static bool kobj_usermode_filter(kobject* kobj)
{
    const kobj_ns_type_operations* ops = kobj_ns_ops(kobj);
    if (ops) {
        // init_ns receives the object's namespace and ns the initial one.
        const void* init_ns = kobj->ktype->namespace_(kobj);
        const void* ns = ops->initial_ns();
        return ns != init_ns;
    }
    return false;
}

// Lays out "add@/block/sda", a NUL, then each variable with its own NUL, and returns the total
// size. The destination must hold both strings, the variables and 2 more bytes for the "@" and the
// first NUL: here the variables start at 3 + 10 + 2 = 15.
extern "C" size_t uevent_format_datagram(char* dst, const char* action, const char* devpath,
                                         const kobj_uevent_env* env)
{
    size_t len = sprintf(dst, "%s@%s", action, devpath) + 1;
    for (int i = 0; i < env->envp_idx; i++) {
        size_t n = strlen(env->envp[i]) + 1;
        memcpy(dst + len, env->envp[i], n);
        len += n;
    }
    return len;
}

// Must be called where sleeping is allowed, since it allocates with GFP_KERNEL and takes a mutex.
// An event that is suppressed, filtered out or left without a subsystem counts as success; an
// object with no kset at or above it gets -EINVAL.
extern "C" int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[])
{
    kobj_uevent_env* env;
    const char* action_string = kobject_actions[action];
    const char* devpath = nullptr;
    const char* subsystem;
    kobject* top_kobj;
    kset* ks;
    const kset_uevent_ops* uevent_ops;
    int i = 0;
    int retval = 0;

    // The first kset found upwards speaks for the object.
    top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;

    ks = top_kobj->kset;
    uevent_ops = ks->uevent_ops;

    if (kobj->uevent_suppress)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(ks, kobj))
        return 0;

    if (uevent_ops && uevent_ops->name)
        subsystem = uevent_ops->name(ks, kobj);
    else
        subsystem = kobject_name(&ks->kobj);
    if (!subsystem)
        return 0;

    env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;

    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        // A failed allocation is reported this way too, since kobject_get_path does not tell it
        // from an unnamed object.
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;

    if (envp_ext) {
        for (i = 0; envp_ext[i]; i++) {
            retval = add_uevent_var(env, "%s", envp_ext[i]);
            if (retval)
                goto exit;
        }
    }

    // The kset may add its own variables here. An error cancels the event before any state bit is
    // set or a sequence number is used.
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(ks, kobj, env);
        if (retval)
            goto exit;
    }

    // The release of the object sends a missing "remove" by these bits.
    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    mutex_lock(&uevent_sock_mutex);
    // Added last among the broadcast variables, because the number may be taken only under the
    // mutex.
    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
    if (retval) {
        mutex_unlock(&uevent_sock_mutex);
        goto exit;
    }

    // Served before the sockets and regardless of whether any has listeners. If the allocation
    // fails, only this listener misses the event.
    if (uevent_kernel_listener) {
        size_t size = strlen(action_string) + strlen(devpath) + 2 + env->buflen;
        char* datagram = static_cast<char*>(kmalloc(size, GFP_KERNEL));
        if (datagram) {
            size_t len = uevent_format_datagram(datagram, action_string, devpath, env);
            uevent_kernel_listener(datagram, len, kobj);
            kfree(datagram);
        }
    }

    for (uevent_sock* ue_sk : list_entries(&uevent_sock_list, &uevent_sock::list)) {
        sock* uevent_sock = ue_sk->sk;

        // Nobody listens: no datagram is built, the number is spent all
        // the same.
        if (!netlink_has_listeners(uevent_sock, 1))
            continue;

        size_t len = strlen(action_string) + strlen(devpath) + 2;
        sk_buff* skb = alloc_skb(len + env->buflen, GFP_KERNEL);
        if (!skb) {
            retval = -ENOMEM;
            // One failed allocation does not stop delivery to the remaining namespaces.
            continue;
        }
        char* scratch = static_cast<char*>(skb_put(skb, len + env->buflen));
        uevent_format_datagram(scratch, action_string, devpath, env);

        NETLINK_CB(skb).dst_group = 1;
        retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL, kobj_bcast_filter, kobj);
        // Nobody received it, or a receiver's queue was full: not an error.
        if (retval == -ENOBUFS || retval == -ESRCH)
            retval = 0;
    }
    mutex_unlock(&uevent_sock_mutex);

    // Runs outside the mutex, so starting the program does not hold up other events.
    if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
        char* argv[3];
        argv[0] = uevent_helper;
        argv[1] = const_cast<char*>(subsystem);
        argv[2] = nullptr;
        // HOME and PATH are added after the broadcast, so only the helper sees them.
        retval = add_uevent_var(env, "HOME=/");
        if (retval)
            goto exit;
        retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (retval)
            goto exit;
        // This result replaces that of the broadcast. Waiting until the program has been started
        // matters, because env, which holds its environment strings, is freed right below.
        retval = call_usermodehelper(argv[0], argv, env->envp, UMH_WAIT_EXEC);
    }

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

extern "C" int kobject_uevent(kobject* kobj, kobject_action action)
{
    return kobject_uevent_env(kobj, action, nullptr);
}

// Appends one "KEY=value" string to the shared buffer and points the next envp slot at it. The
// slots point into env itself, so a plain copy of the structure would still refer to the original.
// A failure leaves both the index and the used length as they were.
extern "C" int add_uevent_var(kobj_uevent_env* env, const char* format, ...)
{
    if (env->envp_idx >= UEVENT_NUM_ENVP) {
        warn_slowpath_fmt("lib/kobject_uevent.cpp", 351, KERN_ERR "%s: too many keys\n", __func__);
        return -ENOMEM;
    }

    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
    va_end(args);

    // vsnprintf returns the length it wanted, without the NUL. With 10 bytes left, 9 characters
    // fit, while 10 give len == 10 and are refused.
    if (len >= (int)(sizeof(env->buf) - env->buflen)) {
        warn_slowpath_fmt("lib/kobject_uevent.cpp", 362, KERN_ERR "%s: buffer size too small\n", __func__);
        return -ENOMEM;
    }

    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    // The NUL is counted, so "ACTION=add" moves the position on by 11 and the next string starts
    // behind it.
    env->buflen += len + 1;
    return 0;
}

// One event socket per network namespace: protocol 15 with one multicast
// group that unprivileged sockets may join; messages from user space are
// ignored.
static int uevent_net_init(net* n)
{
    uevent_sock* ue_sk = static_cast<uevent_sock*>(kzalloc(sizeof(*ue_sk), GFP_KERNEL));
    if (!ue_sk)
        return -ENOMEM;

    netlink_kernel_cfg cfg = {.groups = 1, .flags = NL_CFG_F_NONROOT_RECV};
    ue_sk->sk = __netlink_kernel_create(n, NETLINK_KOBJECT_UEVENT, nullptr, &cfg);
    if (!ue_sk->sk) {
        printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    // The entry is listed only once its socket exists, so a broadcast never meets one without a
    // socket.
    mutex_lock(&uevent_sock_mutex);
    list_add_tail(&ue_sk->list, &uevent_sock_list);
    mutex_unlock(&uevent_sock_mutex);
    return 0;
}

// Unlinking under the mutex waits for a running broadcast to finish and hides the socket from
// later ones; only then is it released.
static void uevent_net_exit(net* n)
{
    uevent_sock* found = nullptr;

    mutex_lock(&uevent_sock_mutex);
    for (uevent_sock* ue_sk : list_entries(&uevent_sock_list, &uevent_sock::list)) {
        if (sock_net(ue_sk->sk) == n) {
            found = ue_sk;
            list_del(&ue_sk->list);
            break;
        }
    }
    mutex_unlock(&uevent_sock_mutex);
    if (!found)
        return;
    netlink_kernel_release(found->sk);
    kfree(found);
}

static pernet_operations uevent_net_ops = {
    .init = uevent_net_init,
    .exit = uevent_net_exit,
};

// Registration runs the init callback for the namespaces that already exist and for each one
// created later. Until then the list is empty, and events are numbered but reach no socket.
static int __init kobject_uevent_init(void) { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(kobject_uevent_init);
