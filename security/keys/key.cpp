// Keys: allocation under the owner's quota, serial numbers, instantiation
// (positive or negative), update, revocation, invalidation and expiry, the
// registry of key kinds and the per-user accounting records.
#include "internal.h"
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>

extern "C" {
int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 200;
int key_quota_root_maxbytes = 20000;

// Root's quota record, the first node of the user tree.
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
DEFINE_MUTEX(key_construction_mutex);
}

namespace {

LIST_HEAD(key_types_list);
DECLARE_RWSEM(key_types_sem);

void key_limits(uid_t uid, unsigned int* maxkeys, unsigned int* maxbytes)
{
    *maxkeys = uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
    *maxbytes = uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
}

// A serial that is at least 3 and unique among live keys.
void key_alloc_serial(key* k)
{
    rb_node *parent, **p;
    key* xkey;

    do {
        get_random_bytes(&k->serial, sizeof(k->serial));
        k->serial >>= 1;
    } while (k->serial < 3);

    spin_lock(&key_serial_lock);

attempt_insertion:
    parent = nullptr;
    p = &key_serial_tree.rb_node;

    while (*p) {
        parent = *p;
        xkey = rb_entry(parent, key, serial_node);
        if (k->serial < xkey->serial)
            p = &(*p)->rb_left;
        else if (k->serial > xkey->serial)
            p = &(*p)->rb_right;
        else
            goto serial_exists;
    }

    rb_link_node(&k->serial_node, parent, p);
    rb_insert_color(&k->serial_node, &key_serial_tree);
    spin_unlock(&key_serial_lock);
    return;

    // Step past the taken serials that follow this one.
serial_exists:
    for (;;) {
        // Past the largest serial the count wraps round to 3.
        k->serial = (key_serial_t)((u32)k->serial + 1);
        if (k->serial < 3) {
            k->serial = 3;
            goto attempt_insertion;
        }

        parent = rb_next(parent);
        if (!parent)
            goto attempt_insertion;

        xkey = rb_entry(parent, key, serial_node);
        if (k->serial < xkey->serial)
            goto attempt_insertion;
    }
}

// Attaches a prepared payload; the caller holds the link (if any) begun.
int __key_instantiate_and_link(key* k, key_prep* prep, key* keyring, key* authkey, unsigned long* prealloc)
{
    int ret = -EBUSY;
    bool awaken = false;

    mutex_lock(&key_construction_mutex);

    if (!key_flag(k, KEYF_INSTANTIATED)) {
        ret = k->type->instantiate(k, prep);
        if (ret == 0) {
            atomic_inc(&k->user->instantiated_count);
            set_bit(KEYF_INSTANTIATED, &k->flags);
            if (test_and_clear_bit(KEYF_USER_CONSTRUCT, &k->flags))
                awaken = true;
            if (keyring)
                __key_link(keyring, k, prealloc);
            if (authkey)
                key_revoke(authkey);
        }
    }

    mutex_unlock(&key_construction_mutex);

    if (awaken)
        wake_up_bit(&k->flags, KEYF_USER_CONSTRUCT);
    return ret;
}

key_ref_t __key_update(key_ref_t key_ref, key_prep* prep)
{
    key* k = key_ref_to_ptr(key_ref);

    int ret = key_permission(key_ref, KEY_WRITE);
    if (ret < 0)
        goto error;

    ret = -EEXIST;
    if (!k->type->update)
        goto error;

    down_write(&k->sem);
    ret = k->type->update(k, prep);
    if (ret == 0)
        clear_bit(KEYF_NEGATIVE, &k->flags);
    up_write(&k->sem);

    if (ret < 0)
        goto error;
    return key_ref;

error:
    key_put(k);
    return ERR_PTR(ret);
}

void prep_init(key_prep* prep, const key_type* type, const void* data, size_t datalen)
{
    memset(prep, 0, sizeof(*prep));
    prep->data = data;
    prep->data_len = datalen;
    prep->quota_len = type->default_len;
}

}  // namespace

extern "C" {

key_user* key_user_lookup(uid_t uid)
{
    key_user *candidate = nullptr, *user;
    rb_node *parent, **p;

try_again:
    parent = nullptr;
    p = &key_user_tree.rb_node;
    spin_lock(&key_user_lock);

    while (*p) {
        parent = *p;
        user = rb_entry(parent, key_user, node);
        if (uid < user->uid)
            p = &(*p)->rb_left;
        else if (uid > user->uid)
            p = &(*p)->rb_right;
        else
            goto found;
    }

    // Not there: allocate outside the lock and look again.
    if (!candidate) {
        spin_unlock(&key_user_lock);
        candidate = static_cast<key_user*>(kmalloc(sizeof(key_user), GFP_KERNEL));
        if (unlikely(!candidate))
            return nullptr;
        goto try_again;
    }

    atomic_set(&candidate->usage, 1);
    atomic_set(&candidate->key_count, 0);
    atomic_set(&candidate->instantiated_count, 0);
    candidate->uid = uid;
    candidate->quota_keys = 0;
    candidate->quota_bytes = 0;
    spin_lock_init(&candidate->lock);
    mutex_init(&candidate->cons_lock);

    rb_link_node(&candidate->node, parent, p);
    rb_insert_color(&candidate->node, &key_user_tree);
    spin_unlock(&key_user_lock);
    return candidate;

found:
    atomic_inc(&user->usage);
    spin_unlock(&key_user_lock);
    kfree(candidate);
    return user;
}

void key_user_put(key_user* user)
{
    if (atomic_dec_and_lock(&user->usage, &key_user_lock)) {
        rb_erase(&user->node, &key_user_tree);
        spin_unlock(&key_user_lock);
        kfree(user);
    }
}

key* key_alloc(key_type* type, const char* desc, uid_t uid, gid_t gid, const cred*, key_perm_t perm,
               unsigned long flags)
{
    key_user* user;
    key* k;
    size_t desclen, quotalen;
    int ret;

    if (!desc || !*desc)
        return ERR_PTR(-EINVAL);

    if (type->vet_description) {
        ret = type->vet_description(desc);
        if (ret < 0)
            return ERR_PTR(ret);
    }

    desclen = strlen(desc) + 1;
    quotalen = desclen + type->default_len;

    user = key_user_lookup(uid);
    if (!user)
        return ERR_PTR(-ENOMEM);

    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        unsigned int maxkeys, maxbytes;
        key_limits(uid, &maxkeys, &maxbytes);

        spin_lock(&user->lock);
        if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
            if ((unsigned int)user->quota_keys + 1 >= maxkeys ||
                (unsigned int)user->quota_bytes + quotalen >= maxbytes ||
                (unsigned int)user->quota_bytes + quotalen < (unsigned int)user->quota_bytes) {
                spin_unlock(&user->lock);
                key_user_put(user);
                return ERR_PTR(-EDQUOT);
            }
        }
        user->quota_keys++;
        user->quota_bytes += quotalen;
        spin_unlock(&user->lock);
    }

    k = static_cast<key*>(kmem_cache_alloc(key_jar, GFP_KERNEL));
    if (!k)
        goto no_memory;

    k->description = static_cast<char*>(kmemdup(desc, desclen, GFP_KERNEL));
    if (!k->description) {
        kmem_cache_free(key_jar, k);
        goto no_memory;
    }

    atomic_set(&k->usage, 1);
    init_rwsem(&k->sem);
    k->type = type;
    k->user = user;
    k->quota_len = quotalen;
    k->data_len = type->default_len;
    k->uid = uid;
    k->gid = gid;
    k->perm = perm;
    k->flags = 0;
    k->expiry = 0;
    k->last_used = 0;
    k->payload.data = nullptr;
    memset(&k->type_words, 0, sizeof(k->type_words));
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
        k->flags |= 1ul << KEYF_IN_QUOTA;

    atomic_inc(&user->key_count);
    key_alloc_serial(k);
    return k;

no_memory:
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        spin_lock(&user->lock);
        user->quota_keys--;
        user->quota_bytes -= quotalen;
        spin_unlock(&user->lock);
    }
    key_user_put(user);
    return ERR_PTR(-ENOMEM);
}

int key_payload_reserve(key* k, size_t datalen)
{
    int delta = (int)datalen - k->data_len;
    int ret = 0;

    if (delta != 0 && key_flag(k, KEYF_IN_QUOTA)) {
        unsigned int maxkeys, maxbytes;
        key_limits(k->user->uid, &maxkeys, &maxbytes);

        spin_lock(&k->user->lock);
        if (delta > 0 && ((unsigned int)k->user->quota_bytes + delta >= maxbytes ||
                          (unsigned int)k->user->quota_bytes + delta < (unsigned int)k->user->quota_bytes)) {
            ret = -EDQUOT;
        } else {
            k->user->quota_bytes += delta;
            k->quota_len += delta;
        }
        spin_unlock(&k->user->lock);
    }

    if (ret == 0)
        k->data_len = datalen;
    return ret;
}

int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey)
{
    key_prep prep;
    unsigned long prealloc = 0;
    int ret;

    prep_init(&prep, k->type, data, datalen);
    if (k->type->pre_parse) {
        ret = k->type->pre_parse(&prep);
        if (ret < 0)
            return ret;
    }

    if (keyring) {
        ret = __key_link_begin(keyring, k->type, k->description, &prealloc);
        if (ret < 0)
            goto error_free_preparse;
    }

    ret = __key_instantiate_and_link(k, &prep, keyring, authkey, &prealloc);

    if (keyring)
        __key_link_end(keyring, k->type, prealloc);

error_free_preparse:
    if (k->type->pre_parse)
        k->type->free_pre_parse(&prep);
    return ret;
}

int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring, key* authkey)
{
    unsigned long prealloc = 0;
    bool awaken = false;
    int ret = -EBUSY, link_ret = 0;

    if (keyring)
        link_ret = __key_link_begin(keyring, k->type, k->description, &prealloc);

    mutex_lock(&key_construction_mutex);

    if (!key_flag(k, KEYF_INSTANTIATED)) {
        atomic_inc(&k->user->instantiated_count);
        k->type_words.reject_error = -(int)error;
        smp_wmb();
        set_bit(KEYF_NEGATIVE, &k->flags);
        set_bit(KEYF_INSTANTIATED, &k->flags);
        k->expiry = key_now() + timeout;
        key_schedule_gc(k->expiry + key_gc_delay);

        if (test_and_clear_bit(KEYF_USER_CONSTRUCT, &k->flags))
            awaken = true;

        ret = 0;
        if (keyring && link_ret == 0)
            __key_link(keyring, k, &prealloc);
        if (authkey)
            key_revoke(authkey);
    }

    mutex_unlock(&key_construction_mutex);

    if (keyring && link_ret == 0)
        __key_link_end(keyring, k->type, prealloc);

    if (awaken)
        wake_up_bit(&k->flags, KEYF_USER_CONSTRUCT);

    return ret == 0 ? link_ret : ret;
}

int key_update(key_ref_t key_ref, const void* payload, size_t plen)
{
    key* k = key_ref_to_ptr(key_ref);
    key_prep prep;

    int ret = key_permission(key_ref, KEY_WRITE);
    if (ret < 0)
        return ret;

    if (!k->type->update)
        return -EOPNOTSUPP;

    prep_init(&prep, k->type, payload, plen);
    if (k->type->pre_parse) {
        ret = k->type->pre_parse(&prep);
        if (ret < 0)
            return ret;
    }

    down_write(&k->sem);
    ret = k->type->update(k, &prep);
    if (ret == 0)
        clear_bit(KEYF_NEGATIVE, &k->flags);
    up_write(&k->sem);

    if (k->type->pre_parse)
        k->type->free_pre_parse(&prep);
    return ret;
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char* type, const char* description,
                               const void* payload, size_t plen, key_perm_t perm, unsigned long flags)
{
    unsigned long prealloc = 0;
    key_prep prep;
    const cred* c = current_cred();
    key *keyring, *k;
    key_ref_t key_ref;
    int ret;

    key_type* ktype = key_type_lookup(type);
    if (IS_ERR(ktype))
        return ERR_PTR(-ENODEV);

    key_ref = ERR_PTR(-EINVAL);
    if (!ktype->match || !ktype->instantiate || (!description && !ktype->pre_parse))
        goto error_put_type;

    keyring = key_ref_to_ptr(keyring_ref);
    key_ref = ERR_PTR(-ENOTDIR);
    if (keyring->type != &key_type_keyring)
        goto error_put_type;

    prep_init(&prep, ktype, payload, plen);
    if (ktype->pre_parse) {
        ret = ktype->pre_parse(&prep);
        if (ret < 0) {
            key_ref = ERR_PTR(ret);
            goto error_put_type;
        }
        if (!description)
            description = prep.description;
        key_ref = ERR_PTR(-EINVAL);
        if (!description)
            goto error_free_prep;
    }

    ret = __key_link_begin(keyring, ktype, description, &prealloc);
    if (ret < 0) {
        key_ref = ERR_PTR(ret);
        goto error_free_prep;
    }

    ret = key_permission(keyring_ref, KEY_WRITE);
    if (ret < 0) {
        key_ref = ERR_PTR(ret);
        goto error_link_end;
    }

    // A kind that can update replaces the payload of a key already there.
    if (ktype->update) {
        key_ref = __keyring_search_one(keyring_ref, ktype, description, 0);
        if (!IS_ERR(key_ref)) {
            __key_link_end(keyring, ktype, prealloc);
            key_ref = __key_update(key_ref, &prep);
            goto error_free_prep;
        }
    }

    if (perm == KEY_PERM_UNDEF) {
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
        perm |= KEY_USR_VIEW;
        if (ktype->read)
            perm |= KEY_POS_READ;
        if (ktype == &key_type_keyring || ktype->update)
            perm |= KEY_POS_WRITE;
    }

    k = key_alloc(ktype, description, c->fs_uid, c->fs_gid, c, perm, flags);
    if (IS_ERR(k)) {
        key_ref = ERR_CAST(k);
        goto error_link_end;
    }

    ret = __key_instantiate_and_link(k, &prep, keyring, nullptr, &prealloc);
    if (ret < 0) {
        key_put(k);
        key_ref = ERR_PTR(ret);
        goto error_link_end;
    }

    key_ref = make_key_ref(k, is_key_possessed(keyring_ref));

error_link_end:
    __key_link_end(keyring, ktype, prealloc);
error_free_prep:
    if (ktype->pre_parse)
        ktype->free_pre_parse(&prep);
error_put_type:
    key_type_put(ktype);
    return key_ref;
}

void key_revoke(key* k)
{
    down_write(&k->sem);
    if (!test_and_set_bit(KEYF_REVOKED, &k->flags) && k->type->revoke)
        k->type->revoke(k);

    // The collector removes its links once the grace period is over.
    s32 now = key_now();
    if (k->expiry == 0 || k->expiry > now) {
        k->expiry = now;
        key_schedule_gc(k->expiry + key_gc_delay);
    }
    up_write(&k->sem);
}

void key_invalidate(key* k)
{
    if (!key_flag(k, KEYF_INVALIDATED)) {
        down_write(&k->sem);
        if (!test_and_set_bit(KEYF_INVALIDATED, &k->flags))
            key_schedule_gc_links();
        up_write(&k->sem);
    }
}

void key_set_timeout(key* k, unsigned timeout)
{
    s32 expiry = 0;

    down_write(&k->sem);
    if (timeout > 0)
        expiry = key_now() + timeout;
    k->expiry = expiry;
    key_schedule_gc(k->expiry + key_gc_delay);
    up_write(&k->sem);
}

key* key_get(key* k)
{
    if (k)
        atomic_inc(&k->usage);
    return k;
}

// The last reference hands the key to the collector, which takes it out
// of the serial tree and frees it after a grace period.
void key_put(key* k)
{
    if (k && atomic_dec_and_test(&k->usage))
        schedule_work(&key_gc_work);
}

key* key_lookup(key_serial_t id)
{
    key* k = nullptr;

    spin_lock(&key_serial_lock);
    for (rb_node* n = key_serial_tree.rb_node; n;) {
        key* x = rb_entry(n, key, serial_node);
        if (id < x->serial) {
            n = n->rb_left;
        } else if (id > x->serial) {
            n = n->rb_right;
        } else {
            k = x;
            break;
        }
    }
    // A key with no references left is already the collector's.
    if (k && !atomic_inc_not_zero(&k->usage))
        k = nullptr;
    spin_unlock(&key_serial_lock);

    return k ? k : ERR_PTR(-ENOKEY);
}

key_type* key_type_lookup(const char* type)
{
    down_read(&key_types_sem);
    for (key_type* ktype : list_entries(&key_types_list, &key_type::link)) {
        if (strcmp(ktype->name, type) == 0)
            return ktype;
    }
    up_read(&key_types_sem);
    return ERR_PTR(-ENOKEY);
}

void key_type_put(key_type*) { up_read(&key_types_sem); }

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

// The kind leaves the registry; the collector then makes every key of it
// dead, unlinks and strips them while we wait.
void unregister_key_type(key_type* ktype)
{
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    downgrade_write(&key_types_sem);
    key_gc_keytype(ktype);
    printk(KERN_NOTICE "Key type %s unregistered\n", ktype->name);
    up_read(&key_types_sem);
}

void __init key_init(void)
{
    key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

    list_add_tail(&key_type_keyring.link, &key_types_list);
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);

    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}

}  // extern "C"
