// The one IPC namespace and its default limits.
#include <drelm/ipc_namespace.h>
#include <drelm/user_namespace.h>

#define IPC_ID_TABLE_INIT(name)                                                       \
    {0, 0, 65535, __RWSEM_INITIALIZER(name.rw_mutex), IDR_INIT(name.id_slots)}

extern "C" {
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
}
