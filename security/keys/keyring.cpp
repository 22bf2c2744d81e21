// Keyrings: keys whose payload is a list of counted links to other keys.
// Readers walk the lists without locks; writers replace a list by a copy
// under the keyring's semaphore and free the old one after a grace period.
// Named keyrings are also kept in a table by name.
#include "internal.h"
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/seq_file.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

constexpr int KEYRING_NAME_HASH_SIZE = 32;

// The token of a link in preparation whose quota must be given back if
// the link is not made.
constexpr unsigned long KEY_LINK_FIXQUOTA = 1;

// A list's del_key when no slot of it is given up.
constexpr unsigned short NO_DEL_KEY = 0xffff;

list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
DEFINE_RWLOCK(keyring_name_lock);

// Held while a keyring is linked into a keyring, so that two such links
// cannot race into a cycle.
DECLARE_RWSEM(keyring_serialise_link_sem);

int keyring_hash(const char* desc)
{
    unsigned bucket = 0;
    for (; *desc; desc++)
        bucket += (unsigned char)*desc;
    return bucket & (KEYRING_NAME_HASH_SIZE - 1);
}

keyring_list* keyring_list_of(const key* keyring) { return static_cast<keyring_list*>(keyring->payload.data); }

keyring_list* keyring_list_rcu(const key* keyring)
{
    return static_cast<keyring_list*>(rcu_dereference(keyring->payload.data));
}

void keyring_publish_name(key* keyring)
{
    if (keyring->description) {
        int bucket = keyring_hash(keyring->description);

        write_lock(&keyring_name_lock);
        if (!keyring_name_hash[bucket].next)
            INIT_LIST_HEAD(&keyring_name_hash[bucket]);
        list_add_tail(&keyring->type_words.link, &keyring_name_hash[bucket]);
        write_unlock(&keyring_name_lock);
    }
}

int keyring_instantiate(key* keyring, key_prep* prep)
{
    if (prep->data_len != 0)
        return -EINVAL;
    keyring_publish_name(keyring);
    return 0;
}

int keyring_match(const key* keyring, const void* description)
{
    return keyring->description && strcmp(keyring->description, static_cast<const char*>(description)) == 0;
}

void keyring_clear_rcu_disposal(rcu_head* rcu)
{
    keyring_list* klist = container_of(rcu, keyring_list, rcu);
    for (int loop = klist->nkeys - 1; loop >= 0; loop--)
        key_put(klist->keys[loop]);
    kfree(klist);
}

// An old list after an unlink or a growth: only the key it gave up (if
// any) loses its link.
void keyring_unlink_rcu_disposal(rcu_head* rcu)
{
    keyring_list* klist = container_of(rcu, keyring_list, rcu);
    if (klist->del_key != NO_DEL_KEY)
        key_put(klist->keys[klist->del_key]);
    kfree(klist);
}

void keyring_destroy(key* keyring)
{
    if (keyring->description) {
        write_lock(&keyring_name_lock);
        if (keyring->type_words.link.next && !list_empty(&keyring->type_words.link))
            list_del(&keyring->type_words.link);
        write_unlock(&keyring_name_lock);
    }

    keyring_list* klist = keyring_list_of(keyring);
    if (klist) {
        for (int loop = klist->nkeys - 1; loop >= 0; loop--)
            key_put(klist->keys[loop]);
        kfree(klist);
    }
}

void keyring_describe(const key* keyring, seq_file* m)
{
    if (keyring->description)
        seq_puts(m, keyring->description);
    else
        seq_puts(m, "[anon]");

    if (key_is_instantiated(keyring)) {
        rcu_read_lock();
        keyring_list* klist = keyring_list_rcu(keyring);
        if (klist)
            seq_printf(m, ": %u/%u", klist->nkeys, klist->max_keys);
        else
            seq_puts(m, ": empty");
        rcu_read_unlock();
    }
}

// The serials of the linked keys, in list order; the last one is cut short
// when the buffer ends inside it.
long keyring_read(const key* keyring, char* buffer, size_t buflen)
{
    keyring_list* klist = keyring_list_of(keyring);
    if (!klist)
        return 0;

    size_t qty = klist->nkeys * sizeof(key_serial_t);
    if (buffer && buflen > 0) {
        if (buflen > qty)
            buflen = qty;
        for (int loop = 0; loop < klist->nkeys; loop++) {
            key* k = klist->keys[loop];
            size_t tmp = sizeof(key_serial_t);
            if (tmp > buflen)
                tmp = buflen;
            if (copy_to_user(buffer, &k->serial, tmp) != 0)
                return -EFAULT;
            buflen -= tmp;
            if (buflen == 0)
                break;
            buffer += tmp;
        }
    }
    return qty;
}

void keyring_revoke(key* keyring)
{
    keyring_list* klist = keyring_list_of(keyring);

    key_payload_reserve(keyring, 0);
    if (klist) {
        rcu_assign_pointer(keyring->payload.data, nullptr);
        call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
    }
}

// Whether linking keyring B into A would close a cycle, or nest keyrings
// deeper than searches go.
int keyring_detect_cycle(key* A, key* B)
{
    struct {
        keyring_list* keylist;
        int kix;
    } stack[KEYRING_SEARCH_MAX_DEPTH];
    keyring_list* keylist;
    key* subtree = B;
    int sp = 0, kix, ret;

    if (A == B)
        return -EDEADLK;

    rcu_read_lock();

descend:
    if (key_flag(subtree, KEYF_REVOKED))
        goto not_this_keyring;
    keylist = keyring_list_rcu(subtree);
    if (!keylist)
        goto not_this_keyring;
    kix = 0;

ascend:
    for (; kix < keylist->nkeys; kix++) {
        key* k = rcu_dereference(keylist->keys[kix]);
        if (k == A) {
            ret = -EDEADLK;
            goto out;
        }
        if (k->type == &key_type_keyring) {
            if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
                ret = -ELOOP;
                goto out;
            }
            stack[sp].keylist = keylist;
            stack[sp].kix = kix;
            sp++;
            subtree = k;
            goto descend;
        }
    }

not_this_keyring:
    if (sp > 0) {
        sp--;
        keylist = stack[sp].keylist;
        kix = stack[sp].kix + 1;
        goto ascend;
    }
    ret = 0;

out:
    rcu_read_unlock();
    return ret;
}

}  // namespace

extern "C" {

key_type key_type_keyring = {
    .name = "keyring",
    .default_len = sizeof(keyring_list),
    .instantiate = keyring_instantiate,
    .match = keyring_match,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
};

key* keyring_alloc(const char* description, uid_t uid, gid_t gid, const cred* c, key_perm_t perm,
                   unsigned long flags, key* dest)
{
    key* keyring = key_alloc(&key_type_keyring, description, uid, gid, c, perm, flags);
    if (!IS_ERR(keyring)) {
        int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
        if (ret < 0) {
            key_put(keyring);
            keyring = ERR_PTR(ret);
        }
    }
    return keyring;
}

key_ref_t keyring_search_aux(key_ref_t keyring_ref, const cred* c, key_type* type, const void* description,
                             key_match_func_t match, bool no_state_check)
{
    struct {
        key* keyring;
        keyring_list* keylist;
        int kix;
    } stack[KEYRING_SEARCH_MAX_DEPTH];

    keyring_list* keylist;
    key *keyring = key_ref_to_ptr(keyring_ref), *k;
    key_ref_t key_ref;
    bool possessed = is_key_possessed(keyring_ref);
    s32 now;
    long err;
    int sp, nkeys, kix;

    err = key_task_permission(keyring_ref, c, KEY_SEARCH);
    if (err < 0)
        return ERR_PTR(err);

    if (keyring->type != &key_type_keyring)
        return ERR_PTR(-ENOTDIR);

    rcu_read_lock();

    now = key_now();
    err = -EAGAIN;
    sp = 0;

    // The top keyring may itself be what is wanted.
    key_ref = ERR_PTR(-EAGAIN);
    if (keyring->type == type && match(keyring, description)) {
        k = keyring;
        if (no_state_check)
            goto found;
        if (key_flag(keyring, KEYF_REVOKED))
            goto error_2;
        if (k->expiry && now >= k->expiry)
            goto error_2;
        key_ref = ERR_PTR(k->type_words.reject_error);
        if (key_flag(keyring, KEYF_NEGATIVE))
            goto error_2;
        goto found;
    }

    // Otherwise it must be fit to be searched.
    key_ref = ERR_PTR(-EAGAIN);
    if (key_flag(keyring, KEYF_INVALIDATED) || key_flag(keyring, KEYF_REVOKED) || key_flag(keyring, KEYF_NEGATIVE) ||
        (keyring->expiry && now >= keyring->expiry))
        goto error_2;

descend:
    if (key_flag(keyring, KEYF_INVALIDATED) || key_flag(keyring, KEYF_REVOKED))
        goto not_this_keyring;
    keylist = keyring_list_rcu(keyring);
    if (!keylist)
        goto not_this_keyring;

    // The keys of this keyring first.
    nkeys = keylist->nkeys;
    smp_rmb();
    for (kix = 0; kix < nkeys; kix++) {
        k = rcu_dereference(keylist->keys[kix]);

        if (k->type != type)
            continue;
        if (!no_state_check) {
            if (key_flag(k, KEYF_INVALIDATED) || key_flag(k, KEYF_REVOKED))
                continue;
            if (k->expiry && now >= k->expiry)
                continue;
        }
        if (!match(k, description))
            continue;
        if (key_task_permission(make_key_ref(k, possessed), c, KEY_SEARCH) < 0)
            continue;
        if (no_state_check)
            goto found;
        // A negative key gives its error unless something better turns up.
        if (key_flag(k, KEYF_NEGATIVE)) {
            err = k->type_words.reject_error;
            continue;
        }
        goto found;
    }

    // Then the keyrings it links to.
    kix = 0;
ascend:
    nkeys = keylist->nkeys;
    smp_rmb();
    for (; kix < nkeys; kix++) {
        k = rcu_dereference(keylist->keys[kix]);
        if (k->type != &key_type_keyring)
            continue;
        if (sp >= KEYRING_SEARCH_MAX_DEPTH)
            continue;
        if (key_task_permission(make_key_ref(k, possessed), c, KEY_SEARCH) < 0)
            continue;

        stack[sp].keyring = keyring;
        stack[sp].keylist = keylist;
        stack[sp].kix = kix;
        sp++;

        keyring = k;
        goto descend;
    }

not_this_keyring:
    if (sp > 0) {
        sp--;
        keyring = stack[sp].keyring;
        keylist = stack[sp].keylist;
        kix = stack[sp].kix + 1;
        goto ascend;
    }

    key_ref = ERR_PTR(err);
    goto error_2;

found:
    atomic_inc(&k->usage);
    k->last_used = now;
    keyring->last_used = now;
    while (sp > 0)
        stack[--sp].keyring->last_used = now;
    key_ref = make_key_ref(k, possessed);

error_2:
    rcu_read_unlock();
    return key_ref;
}

key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description)
{
    if (!type->match)
        return ERR_PTR(-ENOKEY);
    return keyring_search_aux(keyring, current_cred(), type, description, type->match, false);
}

key_ref_t __keyring_search_one(key_ref_t keyring_ref, const key_type* ktype, const char* description,
                               key_perm_t perm)
{
    key* keyring = key_ref_to_ptr(keyring_ref);
    bool possessed = is_key_possessed(keyring_ref);

    rcu_read_lock();
    keyring_list* klist = keyring_list_rcu(keyring);
    if (klist) {
        int nkeys = klist->nkeys;
        smp_rmb();
        for (int loop = 0; loop < nkeys; loop++) {
            key* k = rcu_dereference(klist->keys[loop]);
            if (k->type == ktype && (!k->type->match || k->type->match(k, description)) &&
                key_permission(make_key_ref(k, possessed), perm) == 0 && !key_flag(k, KEYF_INVALIDATED) &&
                !key_flag(k, KEYF_REVOKED)) {
                atomic_inc(&k->usage);
                keyring->last_used = k->last_used = key_now();
                rcu_read_unlock();
                return make_key_ref(k, possessed);
            }
        }
    }
    rcu_read_unlock();
    return ERR_PTR(-ENOKEY);
}

key* find_keyring_by_name(const char* name, bool skip_perm_check)
{
    if (!name)
        return ERR_PTR(-EINVAL);

    int bucket = keyring_hash(name);
    key* found = nullptr;

    read_lock(&keyring_name_lock);
    if (keyring_name_hash[bucket].next) {
        list_head* head = &keyring_name_hash[bucket];
        for (list_head* pos = head->next; pos != head; pos = pos->next) {
            key* keyring = container_of(pos, key, type_words.link);
            if (key_flag(keyring, KEYF_REVOKED))
                continue;
            if (strcmp(keyring->description, name) != 0)
                continue;
            if (!skip_perm_check && key_permission(make_key_ref(keyring, false), KEY_SEARCH) < 0)
                continue;
            // A keyring whose last reference is gone belongs to the collector.
            if (!atomic_inc_not_zero(&keyring->usage))
                continue;
            keyring->last_used = key_now();
            found = keyring;
            break;
        }
    }
    read_unlock(&keyring_name_lock);
    return found ? found : ERR_PTR(-ENOKEY);
}

int __key_link_begin(key* keyring, const key_type* type, const char* description, unsigned long* prealloc_out)
{
    keyring_list *klist, *nklist;
    unsigned long prealloc;
    int lru, ret;

    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;

    down_write(&keyring->sem);

    ret = -EKEYREVOKED;
    if (key_flag(keyring, KEYF_REVOKED))
        goto error_krsem;

    if (type == &key_type_keyring)
        down_write(&keyring_serialise_link_sem);

    klist = keyring_list_of(keyring);

    // A key of the same kind and description is replaced in place;
    // remember the least recently used slot meanwhile.
    lru = klist && klist->nkeys ? klist->nkeys - 1 : 0;
    if (klist && klist->nkeys > 0) {
        s32 lowest_lru = 0x7fffffff;
        for (int loop = klist->nkeys - 1; loop >= 0; loop--) {
            key* k = klist->keys[loop];
            if (k->type == type && strcmp(k->description, description) == 0) {
                klist->del_key = loop;
                prealloc = 0;
                goto done;
            }
            if (k->last_used < lowest_lru) {
                lowest_lru = k->last_used;
                lru = loop;
            }
        }
    }

    // A full keyring gives up its least recently used link.
    if (klist && klist->nkeys == klist->max_keys && klist->max_keys >= MAX_KEYRING_LINKS) {
        klist->del_key = lru;
        prealloc = 0;
        goto done;
    }

    ret = key_payload_reserve(keyring, keyring->data_len + KEYQUOTA_LINK_BYTES);
    if (ret < 0)
        goto error_sem;

    if (klist && klist->nkeys < klist->max_keys) {
        klist->del_key = klist->nkeys;
        prealloc = KEY_LINK_FIXQUOTA;
    } else {
        unsigned int max = 4;
        if (klist) {
            max += klist->max_keys;
            if (max > MAX_KEYRING_LINKS)
                max = MAX_KEYRING_LINKS;
        }

        ret = -ENOMEM;
        nklist = static_cast<keyring_list*>(kmalloc(sizeof(*klist) + sizeof(key*) * max, GFP_KERNEL));
        if (!nklist)
            goto error_quota;

        nklist->max_keys = max;
        if (klist) {
            memcpy(nklist->keys, klist->keys, sizeof(key*) * klist->nkeys);
            nklist->del_key = klist->nkeys;
            nklist->nkeys = klist->nkeys + 1;
            klist->del_key = NO_DEL_KEY;
        } else {
            nklist->nkeys = 1;
            nklist->del_key = 0;
        }
        nklist->keys[nklist->del_key] = nullptr;
        prealloc = (unsigned long)nklist | KEY_LINK_FIXQUOTA;
    }

done:
    *prealloc_out = prealloc;
    return 0;

error_quota:
    key_payload_reserve(keyring, keyring->data_len - KEYQUOTA_LINK_BYTES);
error_sem:
    if (type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);
error_krsem:
    up_write(&keyring->sem);
    return ret;
}

int __key_link_check_live_key(key* keyring, key* k)
{
    if (k->type == &key_type_keyring)
        return keyring_detect_cycle(keyring, k);
    return 0;
}

void __key_link(key* keyring, key* k, unsigned long* prealloc_io)
{
    unsigned long prealloc = *prealloc_io;
    keyring_list* nklist = reinterpret_cast<keyring_list*>(prealloc & ~KEY_LINK_FIXQUOTA);
    keyring_list* klist = keyring_list_of(keyring);

    *prealloc_io = 0;

    atomic_inc(&k->usage);
    keyring->last_used = k->last_used = key_now();

    if (nklist) {
        rcu_assign_pointer(nklist->keys[nklist->del_key], k);
        rcu_assign_pointer(keyring->payload.data, nklist);
        if (klist)
            call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
    } else if (klist->del_key < klist->nkeys) {
        // The collector's grace period protects readers of the old key.
        key* discard = klist->keys[klist->del_key];
        rcu_assign_pointer(klist->keys[klist->del_key], k);
        key_put(discard);
    } else {
        rcu_assign_pointer(klist->keys[klist->del_key], k);
        smp_wmb();
        klist->nkeys++;
    }
}

void __key_link_end(key* keyring, key_type* type, unsigned long prealloc)
{
    if (type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);

    if (prealloc) {
        if (prealloc & KEY_LINK_FIXQUOTA)
            key_payload_reserve(keyring, keyring->data_len - KEYQUOTA_LINK_BYTES);
        kfree(reinterpret_cast<keyring_list*>(prealloc & ~KEY_LINK_FIXQUOTA));
    }
    up_write(&keyring->sem);
}

int key_link(key* keyring, key* k)
{
    unsigned long prealloc;

    int ret = __key_link_begin(keyring, k->type, k->description, &prealloc);
    if (ret == 0) {
        ret = __key_link_check_live_key(keyring, k);
        if (ret == 0)
            __key_link(keyring, k, &prealloc);
        __key_link_end(keyring, k->type, prealloc);
    }
    return ret;
}

int key_unlink(key* keyring, key* k)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;

    down_write(&keyring->sem);

    keyring_list* klist = keyring_list_of(keyring);
    int loop = -1;
    if (klist) {
        for (int i = 0; i < klist->nkeys; i++) {
            if (klist->keys[i] == k) {
                loop = i;
                break;
            }
        }
    }
    if (loop < 0) {
        up_write(&keyring->sem);
        return -ENOENT;
    }

    keyring_list* nklist =
        static_cast<keyring_list*>(kmalloc(sizeof(*klist) + sizeof(key*) * klist->max_keys, GFP_KERNEL));
    if (!nklist) {
        up_write(&keyring->sem);
        return -ENOMEM;
    }

    nklist->max_keys = klist->max_keys;
    nklist->nkeys = klist->nkeys - 1;
    if (loop > 0)
        memcpy(&nklist->keys[0], &klist->keys[0], loop * sizeof(key*));
    if (loop < nklist->nkeys)
        memcpy(&nklist->keys[loop], &klist->keys[loop + 1], (nklist->nkeys - loop) * sizeof(key*));

    key_payload_reserve(keyring, keyring->data_len - KEYQUOTA_LINK_BYTES);
    rcu_assign_pointer(keyring->payload.data, nklist);
    up_write(&keyring->sem);

    klist->del_key = loop;
    call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
    return 0;
}

int keyring_clear(key* keyring)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;

    down_write(&keyring->sem);
    keyring_list* klist = keyring_list_of(keyring);
    if (klist) {
        key_payload_reserve(keyring, sizeof(keyring_list));
        rcu_assign_pointer(keyring->payload.data, nullptr);
    }
    up_write(&keyring->sem);

    if (klist)
        call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
    return 0;
}

void keyring_gc(key* keyring, s32 limit)
{
    keyring_list *klist, *nw;
    int loop, keep, max;

    down_write(&keyring->sem);

    klist = keyring_list_of(keyring);
    if (!klist)
        goto out;

    keep = 0;
    for (loop = klist->nkeys - 1; loop >= 0; loop--)
        if (!key_is_dead(klist->keys[loop], limit))
            keep++;
    if (keep == klist->nkeys)
        goto out;

    max = ALIGN(keep, 4);
    nw = static_cast<keyring_list*>(kmalloc(sizeof(keyring_list) + max * sizeof(key*), GFP_KERNEL));
    if (!nw)
        goto out;
    nw->max_keys = max;
    nw->nkeys = 0;
    nw->del_key = 0;

    // Expired keys may be updated back to life meanwhile: count again.
    keep = 0;
    for (loop = klist->nkeys - 1; loop >= 0; loop--) {
        key* k = klist->keys[loop];
        if (!key_is_dead(k, limit)) {
            if (keep >= max) {
                nw->nkeys = keep;
                keyring_clear_rcu_disposal(&nw->rcu);
                goto out;
            }
            nw->keys[keep++] = key_get(k);
        }
    }
    nw->nkeys = keep;

    key_payload_reserve(keyring, sizeof(keyring_list) + KEYQUOTA_LINK_BYTES * keep);
    if (keep == 0) {
        rcu_assign_pointer(keyring->payload.data, nullptr);
        kfree(nw);
    } else {
        rcu_assign_pointer(keyring->payload.data, nw);
    }

    up_write(&keyring->sem);
    call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
    return;

out:
    up_write(&keyring->sem);
}

}  // extern "C"
