// Keys and their kinds: the key records' cache, the registry of kinds and
// the per-user quota records, with root's record at the root of the tree.
#include <drelm/key.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

extern "C" {
int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 200;
int key_quota_root_maxbytes = 20000;

// The kind of keys whose own kind went away; it has no operations.
key_type key_type_dead = {.name = "dead"};

// Root's quota record: it starts out owning the two keyrings made for
// uid 0 at start-up.
key_user root_key_user = {
    .cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
    .lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
    .usage = ATOMIC_INIT(3),
    .key_count = ATOMIC_INIT(2),
    .instantiated_count = ATOMIC_INIT(2),
    .uid = 0,
};

kmem_cache* key_jar;
rb_root key_serial_tree;
DEFINE_SPINLOCK(key_serial_lock);
rb_root key_user_tree;
DEFINE_SPINLOCK(key_user_lock);
LIST_HEAD(key_types_list);
DECLARE_RWSEM(key_types_sem);
DEFINE_MUTEX(key_construction_mutex);
}

extern "C" {

int register_key_type(key_type* ktype)
{
    int ret = 0;

    down_write(&key_types_sem);
    for (key_type* p : list_entries(&key_types_list, &key_type::link)) {
        if (strcmp(p->name, ktype->name) == 0) {
            ret = -EEXIST;
            goto out;
        }
    }
    list_add(&ktype->link, &key_types_list);
    printk(KERN_NOTICE "Key type %s registered\n", ktype->name);
out:
    up_write(&key_types_sem);
    return ret;
}

key* key_get(key* k)
{
    if (k)
        atomic_inc(&k->usage);
    return k;
}

void key_put(key* k)
{
    if (!k)
        return;
    // The last reference hands the key to the collector, which takes it
    // out of the serial tree and frees it (key_schedule_gc once the
    // collector exists); the key stays in the tree until then.
    atomic_dec(&k->usage);
}

void __init key_init(void)
{
    key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

    // The kinds in their order of registration; "keyring", "user" and
    // "logon" join with their own code.
    list_add_tail(&key_type_dead.link, &key_types_list);

    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}

}  // extern "C"
