// The key-retention service: keys and keyrings that the kernel and user
// programs keep small authenticated items in, their kinds and the
// per-user quota records.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/rbtree.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>
#include <asm/atomic.h>

// Flag bits of key::flags.
#define KEYF_INSTANTIATED 0
#define KEYF_DEAD 1
#define KEYF_REVOKED 2
#define KEYF_IN_QUOTA 3
#define KEYF_USER_CONSTRUCT 4
#define KEYF_NEGATIVE 5
#define KEYF_ROOT_CAN_CLEAR 6
#define KEYF_INVALIDATED 7

extern "C" {
struct key_type;
struct key_user;
struct seq_file;
struct task_struct;
struct cred;

typedef s32 key_serial_t;
typedef u32 key_perm_t;

struct key {
    atomic_t usage;
    key_serial_t serial;
    union {
        rb_node serial_node;
        list_head gc_link;
    };
    key_type* type;
    rw_semaphore sem;
    key_user* user;
    s32 expiry;
    s32 last_used;
    uid_t uid;
    gid_t gid;
    key_perm_t perm;
    u16 quota_len;
    u16 data_len;
    unsigned long flags;
    char* description;
    unsigned long type_words[2];
    union {
        unsigned long value;
        void* data;
    } payload;
};

// What the kind's operations see of a payload being attached.
struct key_prep {
    char* description;
    unsigned long type_words[2];
    void* payload;
    const void* data;
    size_t data_len;
    size_t quota_len;
};

struct key_type {
    const char* name;
    size_t default_len;
    int (*vet_description)(const char* description);
    int (*pre_parse)(key_prep* prep);
    void (*free_pre_parse)(key_prep* prep);
    int (*instantiate)(key* k, key_prep* prep);
    int (*update)(key* k, key_prep* prep);
    int (*match)(const key* k, const void* desc);
    void (*revoke)(key* k);
    void (*destroy)(key* k);
    void (*describe)(const key* k, seq_file* p);
    long (*read)(const key* k, char* buffer, size_t buflen);
    int (*construct_actor)(void* cons, const char* op, void* aux);
    list_head link;
};
static_assert(sizeof(key_type) == 15 * sizeof(void*));

struct key_user {
    rb_node node;
    mutex cons_lock;
    spinlock_t lock;
    atomic_t usage;
    atomic_t key_count;
    atomic_t instantiated_count;
    uid_t uid;
    int quota_keys;
    int quota_bytes;
};

extern key_type key_type_dead;
extern key_user root_key_user;
extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;

void key_init(void);
int register_key_type(key_type* ktype);
void unregister_key_type(key_type* ktype);
key* key_get(key* k);
void key_put(key* k);
void key_fsuid_changed(task_struct* tsk);
void key_fsgid_changed(task_struct* tsk);
}
