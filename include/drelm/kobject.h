// Kernel objects: the named, reference-counted nodes of the /sys tree, the
// sets that group them, their types, and the device events announced for
// them.
#pragma once

#include <drelm/compiler.h>
#include <drelm/kref.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/sysfs.h>
#include <drelm/types.h>

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048

extern "C" {
struct kset;
struct kobj_type;
struct sock;

struct kobject {
    const char* name;
    list_head entry;  // on the kset's member list
    kobject* parent;
    kset* kset;
    kobj_type* ktype;
    sysfs_dirent* sd;
    kref kref;
    u8 state_initialized : 1;
    u8 state_in_sysfs : 1;
    u8 state_add_uevent_sent : 1;
    u8 state_remove_uevent_sent : 1;
    u8 uevent_suppress : 1;
};
static_assert(sizeof(kobject) == 36, "the module image fixes the kobject's size");

// The kinds of namespace that can separate the names of a directory's
// children.
enum kobj_ns_type {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET = 1,
    KOBJ_NS_TYPES = 2,
};

struct kobj_ns_type_operations {
    kobj_ns_type type;
    void* (*grab_current_ns)(void);
    const void* (*netlink_ns)(sock* sk);
    const void* (*initial_ns)(void);
    void (*drop_ns)(void* ns);
};

struct kobj_type {
    void (*release)(kobject* kobj);
    const sysfs_ops* sysfs_ops;
    attribute** default_attrs;
    const kobj_ns_type_operations* (*child_ns_type)(kobject* kobj);
    const void* (*namespace_)(kobject* kobj);
};

// Event environment under construction: the strings live one after the
// other in buf, envp points at each.  One slot more than the variables
// allowed keeps the array terminated for a helper program even when it is
// full.
struct kobj_uevent_env {
    char* envp[UEVENT_NUM_ENVP + 1];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_ops {
    int (*const filter)(kset* kset, kobject* kobj);
    const char* (*const name)(kset* kset, kobject* kobj);
    int (*const uevent)(kset* kset, kobject* kobj, kobj_uevent_env* env);
};

struct kobj_attribute {
    attribute attr;
    ssize_t (*show)(kobject* kobj, kobj_attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, kobj_attribute* attr, const char* buf, size_t count);
};

struct kset {
    list_head list;
    spinlock_t list_lock;
    kobject kobj;
    const kset_uevent_ops* uevent_ops;
};

enum kobject_action {
    KOBJ_ADD = 0,
    KOBJ_REMOVE = 1,
    KOBJ_CHANGE = 2,
    KOBJ_MOVE = 3,
    KOBJ_ONLINE = 4,
    KOBJ_OFFLINE = 5,
    KOBJ_MAX
};

extern const sysfs_ops kobj_sysfs_ops;
extern kobj_type dynamic_kobj_ktype;
extern kobj_type kset_ktype;

// /sys/kernel, /sys/firmware and the others made at start-up.
extern kobject* kernel_kobj;
extern kobject* firmware_kobj;

extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
extern u64 uevent_seqnum;

__printf(2, 3) int kobject_set_name(kobject* kobj, const char* fmt, ...);
int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list vargs);
void kobject_init(kobject* kobj, kobj_type* ktype);
__printf(3, 4) int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...);
__printf(4, 5) int kobject_init_and_add(kobject* kobj, kobj_type* ktype, kobject* parent,
                                        const char* fmt, ...);
void kobject_del(kobject* kobj);
kobject* kobject_create(void);
kobject* kobject_create_and_add(const char* name, kobject* parent);
int kobject_rename(kobject* kobj, const char* new_name);
int kobject_move(kobject* kobj, kobject* new_parent);
kobject* kobject_get(kobject* kobj);
void kobject_put(kobject* kobj);
char* kobject_get_path(kobject* kobj, gfp_t flag);

void kset_init(kset* k);
int kset_register(kset* k);
void kset_unregister(kset* k);
kset* kset_create_and_add(const char* name, const kset_uevent_ops* u, kobject* parent_kobj);
kobject* kset_find_obj(kset* k, const char* name);

int kobj_ns_type_register(const kobj_ns_type_operations* ops);
int kobj_ns_type_registered(kobj_ns_type type);
const kobj_ns_type_operations* kobj_child_ns_ops(kobject* parent);
const kobj_ns_type_operations* kobj_ns_ops(kobject* kobj);
void* kobj_ns_grab_current(kobj_ns_type type);
const void* kobj_ns_netlink(kobj_ns_type type, sock* sk);
const void* kobj_ns_initial(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void* ns);

int kobject_uevent(kobject* kobj, kobject_action action);
int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp[]);
__printf(2, 3) int add_uevent_var(kobj_uevent_env* env, const char* format, ...);
int kobject_action_type(const char* buf, size_t count, kobject_action* type);
}

static inline const char* kobject_name(const kobject* kobj) { return kobj->name; }

static inline kset* to_kset(kobject* kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }

static inline kset* kset_get(kset* k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }

static inline void kset_put(kset* k) { kobject_put(&k->kobj); }

static inline kobj_type* get_ktype(kobject* kobj) { return kobj->ktype; }
