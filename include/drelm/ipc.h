// System V IPC objects: the header every message queue, semaphore array
// and shared-memory segment starts with, the identifier tables, the
// permission checks, and the user layouts of permission records.
#pragma once

#include <drelm/types.h>
#include <drelm/ipc_namespace.h>
#include <drelm/spinlock.h>
#include <drelm/rcupdate.h>

// Common commands and flags.
constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_LIMITS = 3;
constexpr int IPC_VERSION64 = 0x100;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;
constexpr int IPC_PRIVATE = 0;

// Objects of one kind are indexed 0..32767; ids are seq * 32768 + index.
constexpr int IPCMNI = 32768;
constexpr int SEQ_MULTIPLIER = IPCMNI;

// The header at the start of every object record.
struct ipc_obj {
    spinlock_t obj_lock;
    bool removed;
    int id;
    int key;
    uid_t uid;
    gid_t gid;
    uid_t cuid;
    gid_t cgid;
    unsigned short mode;
    unsigned short seq;
    void* security;
};

// The user layouts of a permission record.
struct ipc_perm_v64 {
    int key;
    unsigned int uid, gid, cuid, cgid;
    unsigned int mode;
    unsigned short seq;
    unsigned short pad1;
    unsigned int unused1, unused2;
};
static_assert(sizeof(ipc_perm_v64) == 36);

struct ipc_perm_old {
    int key;
    unsigned int uid, gid, cuid, cgid;
    unsigned int mode;
    unsigned short seq;
};
static_assert(sizeof(ipc_perm_old) == 28 && offsetof(ipc_perm_old, seq) == 24);

// What ipcget is asked and how one kind creates and checks its objects.
struct ipc_params {
    int key;
    int flg;
    unsigned long size;  // a segment's size or an array's semaphore count
};

struct ipc_ops {
    int (*getnew)(ipc_namespace* ns, ipc_params* params);
    int (*associate)(ipc_obj* obj, int flg);
    int (*more_checks)(ipc_obj* obj, ipc_params* params);
};

struct seq_file;

struct file;
extern "C" {
// Whether an attach file is of a huge-page segment (none exist here).
bool is_file_shm_hugepages(const file* f);
void ipc_init_ids(ipc_id_table* ids);
int ipcget(ipc_namespace* ns, ipc_id_table* ids, const ipc_ops* ops, ipc_params* params);
int ipc_addid(ipc_id_table* ids, ipc_obj* obj, int limit);
void ipc_rmid(ipc_id_table* ids, ipc_obj* obj);
ipc_obj* ipc_lock(ipc_id_table* ids, int id);
ipc_obj* ipc_lock_check(ipc_id_table* ids, int id);
int ipc_get_maxid(ipc_id_table* ids);
int ipcperms(ipc_namespace* ns, ipc_obj* obj, short flag);
ipc_obj* ipcctl_pre_down(ipc_namespace* ns, ipc_id_table* ids, int id, int cmd, ipc_perm_v64* perm,
                         int extra_perm);
int ipc_update_perm(ipc_perm_v64* in, ipc_obj* out);
void kernel_to_ipc64_perm(ipc_obj* in, ipc_perm_v64* out);
void ipc64_perm_to_ipc_perm(ipc_perm_v64* in, ipc_perm_old* out);
int ipc_parse_version(int* cmd);

// Records freed after a grace period, and temporary buffers.
void* ipc_rcu_alloc(int size);
int ipc_rcu_getref(void* ptr);
void ipc_rcu_putref(void* ptr);
void* ipc_alloc(int size);
void ipc_free(void* ptr, int size);

void ipc_init_proc_interface(const char* path, const char* header, int ids,
                             int (*show)(seq_file*, void*));

// Message-queue limit follows the memory size.
void recompute_msgmni(ipc_namespace* ns);
int register_ipcns_notifier(ipc_namespace* ns);
int cond_register_ipcns_notifier(ipc_namespace* ns);
void unregister_ipcns_notifier(ipc_namespace* ns);
int ipcns_notify(unsigned long action);

// The kinds.
void sem_init(void);
void msg_init(void);
void shm_init(void);
void shm_destroy_orphaned(ipc_namespace* ns);

long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void* ptr, long fifth);
long sys_msgget(int key, int msgflg);
long sys_msgsnd(int msqid, void* msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, void* msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, void* buf);
long sys_semget(int key, int nsems, int semflg);
long sys_semtimedop(int semid, void* tsops, unsigned nsops, const void* timeout);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_shmget(int key, size_t size, int shmflg);
long do_shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr, unsigned long shmlba);
long sys_shmdt(char* shmaddr);
long sys_shmctl(int shmid, int cmd, void* buf);
}

static inline int ipcid_to_idx(int id) { return id % SEQ_MULTIPLIER; }
static inline int ipcid_to_seqx(int id) { return id / SEQ_MULTIPLIER; }
static inline void ipc_lock_object(ipc_obj* obj) { spin_lock(&obj->obj_lock); }
static inline void ipc_unlock_object(ipc_obj* obj) { spin_unlock(&obj->obj_lock); }
static inline void ipc_unlock(ipc_obj* obj)
{
    spin_unlock(&obj->obj_lock);
    rcu_read_unlock();
}
