// What the key service's files share: key references with the possession
// bit, keyring payloads, the global trees and locks, the authorisation
// record of a key request, and the collector's entry points.
#pragma once

#include <drelm/key.h>
#include <drelm/cred.h>
#include <drelm/dec_and_lock.h>
#include <asm/page.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/sched.h>
#include <drelm/timekeeping.h>
#include <drelm/workqueue.h>

// A key reference: a key pointer whose bit 0 says that the caller reached
// it through its own keyrings (possesses it).
struct key_reference;
typedef key_reference* key_ref_t;

static inline key_ref_t make_key_ref(const key* k, bool possession)
{
    return reinterpret_cast<key_ref_t>((unsigned long)k | possession);
}
static inline key* key_ref_to_ptr(const key_ref_t key_ref)
{
    return reinterpret_cast<key*>((unsigned long)key_ref & ~1ul);
}
static inline bool is_key_possessed(const key_ref_t key_ref) { return (unsigned long)key_ref & 1ul; }

// A keyring's payload: counted links to other keys, replaced by copies
// under the keyring's semaphore and freed after a grace period.
struct keyring_list {
    rcu_head rcu;
    unsigned short max_keys;
    unsigned short nkeys;
    unsigned short del_key;
    key* keys[];
};
static_assert(sizeof(keyring_list) == 16);

// The payload of an authorisation key.
struct request_key_auth {
    key* target_key;
    key* dest_keyring;
    const cred* cred;
    void* callout_info;
    size_t callout_len;
    pid_t pid;
};
static_assert(sizeof(request_key_auth) == 24);

constexpr unsigned int KEYQUOTA_LINK_BYTES = 4;
constexpr unsigned int MAX_KEYRING_LINKS = (PAGE_SIZE - sizeof(keyring_list)) / sizeof(key*);
static_assert(MAX_KEYRING_LINKS == 1020);
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;
constexpr unsigned int KEY_NEGATIVE_TIMEOUT = 60;

typedef int (*key_match_func_t)(const key* k, const void* desc);

extern "C" {
extern kmem_cache* key_jar;
extern rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern mutex key_construction_mutex;
extern key_type key_type_request_key_auth;
extern work_struct key_gc_work;

struct subprocess_info;
// The session keyring a request-key helper starts with, and its release.
int umh_keys_init(subprocess_info* info, cred* nw);
void umh_keys_cleanup(subprocess_info* info);

key_user* key_user_lookup(uid_t uid);
void key_user_put(key_user* user);
key_type* key_type_lookup(const char* type);
void key_type_put(key_type* ktype);
key* key_lookup(key_serial_t id);
key_ref_t key_create_or_update(key_ref_t keyring, const char* type, const char* description, const void* payload,
                               size_t plen, key_perm_t perm, unsigned long flags);
int key_update(key_ref_t key_ref, const void* payload, size_t plen);

int __key_link_begin(key* keyring, const key_type* type, const char* description, unsigned long* prealloc);
int __key_link_check_live_key(key* keyring, key* k);
void __key_link(key* keyring, key* k, unsigned long* prealloc);
void __key_link_end(key* keyring, key_type* type, unsigned long prealloc);
key_ref_t __keyring_search_one(key_ref_t keyring_ref, const key_type* type, const char* description,
                               key_perm_t perm);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, const cred* c, key_type* type, const void* description,
                             key_match_func_t match, bool no_state_check);
key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description);
key* find_keyring_by_name(const char* name, bool skip_perm_check);
void keyring_gc(key* keyring, s32 limit);

key_ref_t search_my_process_keyrings(key_type* type, const void* description, key_match_func_t match,
                                     bool no_state_check, const cred* c);
key_ref_t search_process_keyrings(key_type* type, const void* description, key_match_func_t match,
                                  const cred* c);
int install_user_keyrings(void);
int install_process_keyring_to_cred(cred* nw);
int install_session_keyring_to_cred(cred* c, key* keyring);
long join_session_keyring(const char* name);
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, key_perm_t perm);
long keyctl_session_to_parent(void);

int key_task_permission(const key_ref_t key_ref, const cred* c, key_perm_t perm);

key* request_key_and_link(key_type* type, const char* description, const void* callout_info,
                          size_t callout_len, void* aux, key* dest_keyring, unsigned long flags);
key* request_key_auth_new(key* target, const void* callout_info, size_t callout_len, key* dest_keyring);
key* key_get_instantiation_authkey(key_serial_t target_id);
long keyctl_set_reqkey_keyring(int reqkey_defl);

void key_schedule_gc(s32 gc_at);
void key_schedule_gc_links(void);
void key_gc_keytype(key_type* ktype);
}

// Lookup flags of lookup_user_key.
constexpr unsigned long KEY_LOOKUP_CREATE = 0x01;
constexpr unsigned long KEY_LOOKUP_PARTIAL = 0x02;
constexpr unsigned long KEY_LOOKUP_FOR_UNLINK = 0x04;

static inline int key_permission(const key_ref_t key_ref, key_perm_t perm)
{
    return key_task_permission(key_ref, current_cred(), perm);
}

static inline void key_ref_put(key_ref_t key_ref) { key_put(key_ref_to_ptr(key_ref)); }

static inline s32 key_now(void) { return (s32)current_kernel_time().tv_sec; }

static inline bool key_flag(const key* k, int bit) { return k->flags & (1ul << bit); }

// Whether a link to the key is to be removed: the key's kind went away, it
// was invalidated, or it expired at or before the limit.
static inline bool key_is_dead(const key* k, s32 limit)
{
    return key_flag(k, KEYF_DEAD) || key_flag(k, KEYF_INVALIDATED) || (k->expiry > 0 && k->expiry <= limit);
}
