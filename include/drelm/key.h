// The key-retention service: keys and keyrings that the kernel and user
// programs keep small authenticated items in, their kinds and the
// per-user quota records.
#pragma once

#include <drelm/types.h>
#include <drelm/err.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/rbtree.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>
#include <asm/atomic.h>

// Flag bits of key::flags (bit numbers).
#define KEYF_INSTANTIATED 0
#define KEYF_DEAD 1
#define KEYF_REVOKED 2
#define KEYF_IN_QUOTA 3
#define KEYF_USER_CONSTRUCT 4
#define KEYF_NEGATIVE 5
#define KEYF_ROOT_CAN_CLEAR 6
#define KEYF_INVALIDATED 7

// Permission bits: one byte each for the possessor, the owner, the group
// and everyone else.
#define KEY_POS_VIEW 0x01000000
#define KEY_POS_READ 0x02000000
#define KEY_POS_WRITE 0x04000000
#define KEY_POS_SEARCH 0x08000000
#define KEY_POS_LINK 0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_POS_ALL 0x3f000000

#define KEY_USR_VIEW 0x00010000
#define KEY_USR_READ 0x00020000
#define KEY_USR_WRITE 0x00040000
#define KEY_USR_SEARCH 0x00080000
#define KEY_USR_LINK 0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_USR_ALL 0x003f0000

#define KEY_GRP_ALL 0x00003f00
#define KEY_OTH_ALL 0x0000003f

// The permission a caller asks for (the bits of one byte).
#define KEY_VIEW 0x01
#define KEY_READ 0x02
#define KEY_WRITE 0x04
#define KEY_SEARCH 0x08
#define KEY_LINK 0x10
#define KEY_SETATTR 0x20
#define KEY_NEED_ALL 0x3f

// A mask the caller did not give.
#define KEY_PERM_UNDEF 0xffffffff

// Allocation flags.
#define KEY_ALLOC_IN_QUOTA 0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA 0x0002

// Serial numbers that name the caller's own keyrings.
#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_USER_KEYRING -4
#define KEY_SPEC_USER_SESSION_KEYRING -5
#define KEY_SPEC_GROUP_KEYRING -6
#define KEY_SPEC_REQKEY_AUTH_KEY -7
#define KEY_SPEC_REQUESTOR_KEYRING -8

// Where requested keys go when the request names no keyring.
#define KEY_REQKEY_DEFL_NO_CHANGE -1
#define KEY_REQKEY_DEFL_DEFAULT 0
#define KEY_REQKEY_DEFL_THREAD_KEYRING 1
#define KEY_REQKEY_DEFL_PROCESS_KEYRING 2
#define KEY_REQKEY_DEFL_SESSION_KEYRING 3
#define KEY_REQKEY_DEFL_USER_KEYRING 4
#define KEY_REQKEY_DEFL_USER_SESSION_KEYRING 5
#define KEY_REQKEY_DEFL_GROUP_KEYRING 6
#define KEY_REQKEY_DEFL_REQUESTOR_KEYRING 7

extern "C" {
struct key_type;
struct key_user;
struct seq_file;
struct task_struct;
struct cred;
struct ctl_table;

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
    // A keyring's link in the named-keyring table; a negative key's error.
    union {
        list_head link;
        unsigned long x[2];
        int reject_error;
    } type_words;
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

// A running construction: the key and the authorisation to fill it.
struct key_construction {
    struct key* key;
    struct key* authkey;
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
    int (*construct_actor)(key_construction* cons, const char* op, void* aux);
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

extern key_type key_type_keyring;
extern key_type key_type_dead;
extern key_type key_type_user;
extern key_type key_type_logon;
extern key_user root_key_user;
extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;
extern int key_gc_delay;
extern ctl_table key_sysctls[];

void key_init(void);
int register_key_type(key_type* ktype);
void unregister_key_type(key_type* ktype);
key* key_get(key* k);
void key_put(key* k);
key* key_alloc(key_type* type, const char* desc, uid_t uid, gid_t gid, const cred* c, key_perm_t perm,
               unsigned long flags);
int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey);
int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring, key* authkey);
int key_payload_reserve(key* k, size_t datalen);
void key_revoke(key* k);
void key_invalidate(key* k);
void key_set_timeout(key* k, unsigned timeout);
int key_validate(const key* k);
int key_link(key* keyring, key* k);
int key_unlink(key* keyring, key* k);
int keyring_clear(key* keyring);
key* keyring_alloc(const char* description, uid_t uid, gid_t gid, const cred* c, key_perm_t perm,
                   unsigned long flags, key* dest);

key* request_key(key_type* type, const char* description, const char* callout_info);
key* request_key_with_auxdata(key_type* type, const char* description, const void* callout_info,
                              size_t callout_len, void* aux);
key* request_key_async(key_type* type, const char* description, const void* callout_info, size_t callout_len);
key* request_key_async_with_auxdata(key_type* type, const char* description, const void* callout_info,
                                    size_t callout_len, void* aux);
int wait_for_key_construction(key* k, bool intr);
void complete_request_key(key_construction* cons, int error);

int install_thread_keyring_to_cred(cred* nw);
void key_fsuid_changed(task_struct* tsk);
void key_fsgid_changed(task_struct* tsk);

long sys_add_key(const char* _type, const char* _description, const void* _payload, size_t plen,
                 key_serial_t ringid);
long sys_request_key(const char* _type, const char* _description, const char* _callout_info,
                     key_serial_t destringid);
long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
}

static inline key_serial_t key_serial(const key* k) { return k ? k->serial : 0; }
static inline bool key_is_instantiated(const key* k)
{
    return (k->flags & (1ul << KEYF_INSTANTIATED)) && !(k->flags & (1ul << KEYF_NEGATIVE));
}
