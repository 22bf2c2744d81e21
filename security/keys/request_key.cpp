// Requesting keys that the caller's keyrings do not hold: an uninstantiated
// key is made and "/sbin/request-key" is asked to fill it, proving its
// right through an authorisation key in a session keyring of its own;
// requesters wait until the key is instantiated, rejected or given up.
#include "internal.h"
#include <drelm/bitops.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kmod.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/wait.h>

namespace {

int key_wait_bit(void*)
{
    schedule();
    return 0;
}

int key_wait_bit_intr(void*)
{
    schedule();
    return signal_pending(current) ? -ERESTARTSYS : 0;
}

// Runs the program with the "_req" keyring as its session keyring, and
// waits for it to exit.
int call_usermodehelper_keys(char* path, char** argv, char** envp, key* session_keyring, int wait)
{
    return call_usermodehelper_fns(path, argv, envp, wait, umh_keys_init, umh_keys_cleanup,
                                   key_get(session_keyring));
}

// The numbers reach the program as separate arguments: no shell sees them.
int call_sbin_request_key(key_construction* cons, const char* op, void*)
{
    const cred* c = current_cred();
    key *k = cons->key, *authkey = cons->authkey, *keyring, *session;
    char *argv[9], *envp[3];
    char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12], desc[20];
    key_serial_t prkey, sskey;
    int ret, i;

    ret = install_user_keyrings();
    if (ret < 0)
        goto error_alloc;

    sprintf(desc, "_req.%u", k->serial);
    c = get_cred(current_cred());
    keyring = keyring_alloc(desc, c->fs_uid, c->fs_gid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                            KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    put_cred(c);
    if (IS_ERR(keyring)) {
        ret = PTR_ERR(keyring);
        goto error_alloc;
    }

    ret = key_link(keyring, authkey);
    if (ret < 0)
        goto error_link;

    sprintf(uid_str, "%d", c->fs_uid);
    sprintf(gid_str, "%d", c->fs_gid);
    sprintf(key_str, "%d", k->serial);
    sprintf(keyring_str[0], "%d", c->thread_keyring_ref ? c->thread_keyring_ref->serial : 0);

    prkey = c->process_keyring_ref ? c->process_keyring_ref->serial : 0;
    sprintf(keyring_str[1], "%d", prkey);

    rcu_read_lock();
    session = static_cast<key*>(rcu_dereference(c->session_keyring_ref));
    if (!session)
        session = c->user_rec->default_session_keyring_ref;
    sskey = session->serial;
    rcu_read_unlock();
    sprintf(keyring_str[2], "%d", sskey);

    i = 0;
    envp[i++] = const_cast<char*>("HOME=/");
    envp[i++] = const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    envp[i] = nullptr;

    i = 0;
    argv[i++] = const_cast<char*>("/sbin/request-key");
    argv[i++] = const_cast<char*>(op);
    argv[i++] = key_str;
    argv[i++] = uid_str;
    argv[i++] = gid_str;
    argv[i++] = keyring_str[0];
    argv[i++] = keyring_str[1];
    argv[i++] = keyring_str[2];
    argv[i] = nullptr;

    ret = call_usermodehelper_keys(argv[0], argv, envp, keyring, UMH_WAIT_PROC);
    if (ret >= 0) {
        // Whatever the exit status: what counts is the key.
        if (key_flag(k, KEYF_USER_CONSTRUCT) || key_validate(k) < 0)
            ret = -ENOKEY;
        else
            ret = 0;
    }

error_link:
    key_put(keyring);
error_alloc:
    complete_request_key(cons, ret);
    return ret;
}

int construct_key(key* k, const void* callout_info, size_t callout_len, void* aux, key* dest_keyring)
{
    key_construction* cons = static_cast<key_construction*>(kmalloc(sizeof(*cons), GFP_KERNEL));
    if (!cons)
        return -ENOMEM;

    key* authkey = request_key_auth_new(k, callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey)) {
        kfree(cons);
        return PTR_ERR(authkey);
    }

    cons->authkey = key_get(authkey);
    cons->key = key_get(k);

    auto actor = k->type->construct_actor ? k->type->construct_actor : call_sbin_request_key;
    int ret = actor(cons, "create", aux);

    // A failed actor must have ended the construction, revoking the
    // authorisation.
    WARN_ON(ret < 0 && !key_flag(authkey, KEYF_REVOKED));
    key_put(authkey);
    return ret;
}

// The destination of a requested key that the request names no keyring
// for, following the caller's default (with a reference).
void construct_get_dest_keyring(key** dest_out)
{
    key* dest_keyring = *dest_out;
    const cred* c = current_cred();

    if (dest_keyring) {
        key_get(dest_keyring);
        return;
    }

    switch (c->default_keyring) {
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        if (c->request_auth_key) {
            key* authkey = c->request_auth_key;
            down_read(&authkey->sem);
            request_key_auth* rka = static_cast<request_key_auth*>(authkey->payload.data);
            if (!key_flag(authkey, KEYF_REVOKED))
                dest_keyring = key_get(rka->dest_keyring);
            up_read(&authkey->sem);
            if (dest_keyring)
                break;
        }
        [[fallthrough]];
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        dest_keyring = key_get(c->thread_keyring_ref);
        if (dest_keyring)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        dest_keyring = key_get(c->process_keyring_ref);
        if (dest_keyring)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
        rcu_read_lock();
        dest_keyring = key_get(static_cast<key*>(rcu_dereference(c->session_keyring_ref)));
        rcu_read_unlock();
        if (dest_keyring)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
        dest_keyring = key_get(c->user_rec->default_session_keyring_ref);
        break;
    case KEY_REQKEY_DEFL_USER_KEYRING:
        dest_keyring = key_get(c->user_rec->uid_keyring_ref);
        break;
    default:
        BUG();
    }

    *dest_out = dest_keyring;
}

// Makes the key to be constructed, unless someone else's request made it
// meanwhile: then that key is returned with -EINPROGRESS.
int construct_alloc_key(key_type* type, const char* description, key* dest_keyring, unsigned long flags,
                        key_user* user, key** key_out)
{
    const cred* c = current_cred();
    unsigned long prealloc = 0;
    key_ref_t key_ref;
    key* k;
    int ret;

    *key_out = nullptr;
    mutex_lock(&user->cons_lock);

    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
    perm |= KEY_USR_VIEW;
    if (type->read)
        perm |= KEY_POS_READ;
    if (type == &key_type_keyring || type->update)
        perm |= KEY_POS_WRITE;

    k = key_alloc(type, description, c->fs_uid, c->fs_gid, c, perm, flags);
    if (IS_ERR(k)) {
        mutex_unlock(&user->cons_lock);
        return PTR_ERR(k);
    }

    set_bit(KEYF_USER_CONSTRUCT, &k->flags);

    if (dest_keyring) {
        ret = __key_link_begin(dest_keyring, type, description, &prealloc);
        if (ret < 0) {
            mutex_unlock(&user->cons_lock);
            key_put(k);
            return ret;
        }
    }

    // Another search under the mutex: a late requester finds the key the
    // first one made and waits for it.
    mutex_lock(&key_construction_mutex);

    key_ref = search_process_keyrings(type, description, type->match, c);
    if (!IS_ERR(key_ref)) {
        key_put(k);
        mutex_unlock(&key_construction_mutex);
        k = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            ret = __key_link_check_live_key(dest_keyring, k);
            if (ret == 0)
                __key_link(dest_keyring, k, &prealloc);
            __key_link_end(dest_keyring, type, prealloc);
            if (ret < 0) {
                mutex_unlock(&user->cons_lock);
                key_put(k);
                return ret;
            }
        }
        mutex_unlock(&user->cons_lock);
        *key_out = k;
        return -EINPROGRESS;
    }

    if (dest_keyring)
        __key_link(dest_keyring, k, &prealloc);

    mutex_unlock(&key_construction_mutex);
    if (dest_keyring)
        __key_link_end(dest_keyring, type, prealloc);
    mutex_unlock(&user->cons_lock);
    *key_out = k;
    return 0;
}

key* construct_key_and_link(key_type* type, const char* description, const void* callout_info,
                            size_t callout_len, void* aux, key* dest_keyring, unsigned long flags)
{
    key* k;
    int ret;

    key_user* user = key_user_lookup(current_fsuid());
    if (!user)
        return ERR_PTR(-ENOMEM);

    construct_get_dest_keyring(&dest_keyring);

    ret = construct_alloc_key(type, description, dest_keyring, flags, user, &k);
    key_user_put(user);

    if (ret == 0) {
        ret = construct_key(k, callout_info, callout_len, aux, dest_keyring);
        if (ret < 0) {
            // A failed construction leaves a negative key for a while, so
            // that repeated requests fail fast.
            key_reject_and_link(k, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, nullptr);
            key_put(k);
            key_put(dest_keyring);
            return ERR_PTR(ret);
        }
    } else if (ret != -EINPROGRESS) {
        key_put(dest_keyring);
        return ERR_PTR(ret);
    }

    key_put(dest_keyring);
    return k;
}

}  // namespace

extern "C" {

void complete_request_key(key_construction* cons, int error)
{
    if (error < 0)
        key_reject_and_link(cons->key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, cons->authkey);
    else
        key_revoke(cons->authkey);

    key_put(cons->key);
    key_put(cons->authkey);
    kfree(cons);
}

int wait_for_key_construction(key* k, bool intr)
{
    int ret = out_of_line_wait_on_bit(&k->flags, KEYF_USER_CONSTRUCT, intr ? key_wait_bit_intr : key_wait_bit,
                                      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret < 0)
        return ret;
    if (key_flag(k, KEYF_NEGATIVE)) {
        smp_rmb();
        return k->type_words.reject_error;
    }
    return key_validate(k);
}

key* request_key_and_link(key_type* type, const char* description, const void* callout_info,
                          size_t callout_len, void* aux, key* dest_keyring, unsigned long flags)
{
    key_ref_t key_ref = search_process_keyrings(type, description, type->match, current_cred());
    if (!IS_ERR(key_ref)) {
        key* k = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            construct_get_dest_keyring(&dest_keyring);
            int ret = key_link(dest_keyring, k);
            key_put(dest_keyring);
            if (ret < 0) {
                key_put(k);
                return ERR_PTR(ret);
            }
        }
        return k;
    }

    if (PTR_ERR(key_ref) != -EAGAIN)
        return ERR_CAST(key_ref);

    // Nothing found, but the keyrings were searchable: ask user space if
    // there is something to ask with.
    if (!callout_info)
        return ERR_PTR(-ENOKEY);

    return construct_key_and_link(type, description, callout_info, callout_len, aux, dest_keyring, flags);
}

key* request_key(key_type* type, const char* description, const char* callout_info)
{
    size_t callout_len = callout_info ? strlen(callout_info) : 0;

    key* k = request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr,
                                  KEY_ALLOC_IN_QUOTA);
    if (!IS_ERR(k)) {
        int ret = wait_for_key_construction(k, false);
        if (ret < 0) {
            key_put(k);
            return ERR_PTR(ret);
        }
    }
    return k;
}

key* request_key_with_auxdata(key_type* type, const char* description, const void* callout_info,
                              size_t callout_len, void* aux)
{
    key* k = request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
    if (!IS_ERR(k)) {
        int ret = wait_for_key_construction(k, false);
        if (ret < 0) {
            key_put(k);
            return ERR_PTR(ret);
        }
    }
    return k;
}

key* request_key_async(key_type* type, const char* description, const void* callout_info, size_t callout_len)
{
    return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr,
                                KEY_ALLOC_IN_QUOTA);
}

key* request_key_async_with_auxdata(key_type* type, const char* description, const void* callout_info,
                                    size_t callout_len, void* aux)
{
    return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
    int old_setting = current_cred()->default_keyring;
    int ret;

    if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
        return old_setting;

    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;

    switch (reqkey_defl) {
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        if (!nw->thread_keyring_ref) {
            ret = install_thread_keyring_to_cred(nw);
            if (ret < 0)
                goto error;
        }
        break;
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        ret = install_process_keyring_to_cred(nw);
        if (ret < 0 && ret != -EEXIST)
            goto error;
        break;
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_USER_KEYRING:
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        break;
    default:
        ret = -EINVAL;
        goto error;
    }

    nw->default_keyring = reqkey_defl;
    commit_creds(nw);
    return old_setting;

error:
    abort_creds(nw);
    return ret;
}

}  // extern "C"
