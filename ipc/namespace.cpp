// The one IPC namespace: its limits, the message-queue limit that follows
// the memory size, start-up of the three kinds, and the multiplexing call
// through which user programs reach them.
#include <drelm/ipc.h>
#include <drelm/user_namespace.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/sysinfo.h>
#include <asm/uaccess.h>

// Sets up the single IPC namespace and routes the numbered sys_ipc call to the separate semaphore,
// message and shared-memory calls. The limits start as constants in init_ipc_ns; recompute_msgmni
// then replaces the queue limit with one based on memory, at start-up and again when the notifier
// chain reports one of the accepted actions. Initialisation has two stages: a pure_initcall
// prepares the shared-memory id table, and a later device_initcall starts the three kinds and
// joins the chain.
#define IPC_ID_TABLE_INIT(name)                                                       \
    {0, 0, 65535, __RWSEM_INITIALIZER(name.rw_mutex), IDR_INIT(name.id_slots)}

namespace {

// The number of namespaces; this system has exactly one.
constexpr int nr_ipc_ns = 1;
constexpr int MIN_MSGMNI = 16;
// One thirty-second of low memory may be filled by full queues.
constexpr int MSG_MEM_SCALE = 32;

BLOCKING_NOTIFIER_HEAD(ipcns_chain);

int ipcns_callback(notifier_block* self, unsigned long action, void*)
{
    // Other actions are ignored but still answered with NOTIFY_OK, so the rest of the chain runs.
    if (action >= 1 && action <= 3) {
        ipc_namespace* ns = container_of(self, ipc_namespace, mem_notifier);
        recompute_msgmni(ns);
    }
    return NOTIFY_OK;
}

}  // namespace

extern "C" {

// The entries of ids are positional and must follow the values of the IPC_*_IDS indexes. In
// sem_limits, slot 0 limits semaphores per array, 1 semaphores in total, 2 operations per call and
// 3 the number of arrays.
ipc_namespace init_ipc_ns = {
    .count = ATOMIC_INIT(1),
    .ids = {IPC_ID_TABLE_INIT(init_ipc_ns.ids[IPC_SEM_IDS]), IPC_ID_TABLE_INIT(init_ipc_ns.ids[IPC_MSG_IDS]),
            IPC_ID_TABLE_INIT(init_ipc_ns.ids[IPC_SHM_IDS])},
    .sem_limits = {SEMMSL, SEMMNS, SEMOPM, SEMMNI},
    .msg_max_size = MSGMAX,
    .msg_queue_bytes = MSGMNB,
    .msg_auto_scale = 1,
    .shm_max_size = SHMMAX,
    .shm_max_pages = SHMALL,
    .shm_max_segments = SHMMNI,
    .user_ns = &init_user_ns,
};

void recompute_msgmni(ipc_namespace* ns)
{
    struct sysinfo i;
    si_meminfo(&i);
    // Counts how many full queues fit into the permitted share of low memory. If MSGMNB were
    // 16384, 512 MiB of low memory would give 16 MiB and so 1024 queues. The result is then held
    // between MIN_MSGMNI and IPCMNI.
    unsigned long allowed = ((i.totalram - i.totalhigh) / MSG_MEM_SCALE * i.mem_unit) / MSGMNB;
    allowed /= nr_ipc_ns;
    if (allowed < MIN_MSGMNI)
        ns->msg_max_queues = MIN_MSGMNI;
    else if (allowed > IPCMNI / nr_ipc_ns)
        ns->msg_max_queues = IPCMNI / nr_ipc_ns;
    else
        ns->msg_max_queues = (int)allowed;
}

int register_ipcns_notifier(ipc_namespace* ns)
{
    ns->mem_notifier = {};
    ns->mem_notifier.notifier_call = ipcns_callback;
    ns->mem_notifier.priority = 0;
    int rc = blocking_notifier_chain_register(&ipcns_chain, &ns->mem_notifier);
    // The flag records that the limit follows memory, so it is set only once the registration has
    // worked.
    if (!rc)
        ns->msg_auto_scale = 1;
    return rc;
}

int cond_register_ipcns_notifier(ipc_namespace* ns)
{
    ns->mem_notifier = {};
    ns->mem_notifier.notifier_call = ipcns_callback;
    ns->mem_notifier.priority = 0;
    int rc = blocking_notifier_chain_cond_register(&ipcns_chain, &ns->mem_notifier);
    if (!rc)
        ns->msg_auto_scale = 1;
    return rc;
}

void unregister_ipcns_notifier(ipc_namespace* ns)
{
    blocking_notifier_chain_unregister(&ipcns_chain, &ns->mem_notifier);
    ns->msg_auto_scale = 0;
}

int ipcns_notify(unsigned long action)
{
    return blocking_notifier_call_chain(&ipcns_chain, action, nullptr);
}

long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void* ptr, long fifth)
{
    // The upper 16 bits carry a calling version and the lower 16 the operation: 0x1000c is version
    // 1 of operation 12.
    int version = call >> 16;
    call &= 0xffff;

    switch (call) {
    case 1:
        return sys_semtimedop(first, ptr, second, nullptr);
    case 2:
        return sys_semget(first, second, third);
    case 3: {
        if (!ptr)
            return -EINVAL;
        // The last argument of semctl arrives indirectly here: ptr points to it, and its value is
        // fetched before the call.
        unsigned long arg;
        if (get_user(arg, static_cast<unsigned long*>(ptr)))
            return -EFAULT;
        return sys_semctl(first, second, third, arg);
    }
    case 4:
        return sys_semtimedop(first, ptr, second, reinterpret_cast<const void*>(fifth));
    case 11:
        return sys_msgsnd(first, ptr, second, third);
    case 12:
        // Version 0 packs the buffer address and the message type into a small user structure;
        // other versions pass them as ptr and fifth.
        if (version == 0) {
            struct ipc_kludge {
                void* msgp;
                long msgtyp;
            } tmp;
            if (!ptr)
                return -EINVAL;
            if (copy_from_user(&tmp, ptr, sizeof tmp))
                return -EFAULT;
            return sys_msgrcv(first, tmp.msgp, second, tmp.msgtyp, third);
        }
        return sys_msgrcv(first, ptr, second, fifth, third);
    case 13:
        return sys_msgget(first, second);
    case 14:
        return sys_msgctl(first, second, ptr);
    case 21: {
        if (version == 1)
            return -EINVAL;
        // The attach address cannot be the return value, which carries the error code, so it is
        // stored at the user address in third.
        unsigned long raddr;
        long ret = do_shmat(first, static_cast<char*>(ptr), second, &raddr, 0x40000);
        if (ret)
            return ret;
        return put_user(raddr, reinterpret_cast<unsigned long*>(third)) ? -EFAULT : 0;
    }
    case 22:
        return sys_shmdt(static_cast<char*>(ptr));
    case 23:
        return sys_shmget(first, second, third);
    case 24:
        return sys_shmctl(first, second, ptr);
    default:
        return -ENOSYS;
    }
}

}  // extern "C"

static int __init ipc_ns_init(void)
{
    // Only the shared-memory table is prepared this early; sem_init and msg_init prepare their own
    // in ipc_init.
    ipc_init_ids(&init_ipc_ns.ids[IPC_SHM_IDS]);
    return 0;
}
pure_initcall(ipc_ns_init);

static int __init ipc_init(void)
{
    sem_init();
    msg_init();
    shm_init();
    register_ipcns_notifier(&init_ipc_ns);
    return 0;
}
device_initcall(ipc_init);
