// The keyrings a task reaches keys through (thread, process, session, and
// per user the user and user-session keyrings), made on demand; key
// lookup by serial with possession; and replacing the parent's session
// keyring.
#include "internal.h"
#include <drelm/bitops.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kmod.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/task_work.h>
#include <drelm/user_namespace.h>

namespace {

DEFINE_MUTEX(key_user_keyring_mutex);
DEFINE_MUTEX(key_session_mutex);

constexpr key_perm_t USER_KEYRING_PERM = 0x1f3f0000;

int install_thread_keyring(void)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;

    int ret = install_thread_keyring_to_cred(nw);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

// 0 when another task got there first (-EEXIST): the caller looks again.
int install_process_keyring(void)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;

    int ret = install_process_keyring_to_cred(nw);
    if (ret < 0) {
        abort_creds(nw);
        return ret != -EEXIST ? ret : 0;
    }
    return commit_creds(nw);
}

int install_session_keyring(key* keyring)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;

    int ret = install_session_keyring_to_cred(nw, keyring);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

int lookup_user_key_possessed(const key* k, const void* target) { return k == target; }

// Folds one keyring's search result into the running choice: a key ends
// the search; -ENOKEY (a negative key) beats -EAGAIN (nothing found),
// which beats any other error.
bool fold_search_result(key_ref_t key_ref, key_ref_t* ret, key_ref_t* err, bool first)
{
    if (!IS_ERR(key_ref))
        return true;
    switch (PTR_ERR(key_ref)) {
    case -EAGAIN:
        if (!first && *ret)
            break;
        [[fallthrough]];
    case -ENOKEY:
        *ret = key_ref;
        break;
    default:
        *err = key_ref;
        break;
    }
    return false;
}

void key_change_session_keyring(callback_head* twork)
{
    const cred* old = current_cred();
    cred* nw = container_of(twork, cred, cred_rcu);

    if (unlikely(current->task_flags & TSKF_EXITING)) {
        put_cred(nw);
        return;
    }

    nw->real_uid = old->real_uid;
    nw->eff_uid = old->eff_uid;
    nw->saved_uid = old->saved_uid;
    nw->fs_uid = old->fs_uid;
    nw->real_gid = old->real_gid;
    nw->eff_gid = old->eff_gid;
    nw->saved_gid = old->saved_gid;
    nw->fs_gid = old->fs_gid;
    nw->user_rec = get_uid(old->user_rec);
    nw->user_ns_ref = &init_user_ns;
    nw->group_list = get_group_info(old->group_list);

    nw->secure_bits = old->secure_bits;
    nw->caps_inheritable = old->caps_inheritable;
    nw->caps_permitted = old->caps_permitted;
    nw->caps_effective = old->caps_effective;
    nw->caps_bounding = old->caps_bounding;

    nw->default_keyring = old->default_keyring;
    nw->thread_keyring_ref = key_get(old->thread_keyring_ref);
    nw->process_keyring_ref = key_get(old->process_keyring_ref);

    commit_creds(nw);
}

bool thread_group_empty(const task_struct* p) { return list_empty(&p->group_threads); }

}  // namespace

extern "C" {

int key_task_permission(const key_ref_t key_ref, const cred* c, key_perm_t perm)
{
    key* k = key_ref_to_ptr(key_ref);
    key_perm_t kperm;

    if (k->uid == c->fs_uid) {
        kperm = k->perm >> 16;
    } else if (k->gid != (gid_t)-1 && (k->perm & KEY_GRP_ALL) &&
               (k->gid == c->fs_gid || groups_search(c->group_list, k->gid))) {
        kperm = k->perm >> 8;
    } else {
        kperm = k->perm;
    }

    if (is_key_possessed(key_ref))
        kperm |= k->perm >> 24;

    kperm = kperm & perm & KEY_NEED_ALL;
    return kperm == perm ? 0 : -EACCES;
}

int key_validate(const key* k)
{
    if (key_flag(k, KEYF_INVALIDATED))
        return -ENOKEY;
    if (key_flag(k, KEYF_REVOKED) || key_flag(k, KEYF_DEAD))
        return -EKEYREVOKED;
    if (k->expiry && key_now() >= k->expiry)
        return -EKEYEXPIRED;
    return 0;
}

int install_user_keyrings(void)
{
    const cred* c = current_cred();
    user_struct* user = c->user_rec;
    key *uid_keyring, *session_keyring;
    char buf[20];
    int ret = 0;

    if (user->uid_keyring_ref && user->default_session_keyring_ref)
        return 0;

    mutex_lock(&key_user_keyring_mutex);

    if (!user->uid_keyring_ref) {
        uid_t uid = user->user_id;

        // Found by name (another record of the same uid may have made it)
        // or made now.
        sprintf(buf, "_uid.%u", uid);
        uid_keyring = find_keyring_by_name(buf, true);
        if (IS_ERR(uid_keyring)) {
            uid_keyring = keyring_alloc(buf, uid, (gid_t)-1, c, USER_KEYRING_PERM, KEY_ALLOC_IN_QUOTA, nullptr);
            if (IS_ERR(uid_keyring)) {
                ret = PTR_ERR(uid_keyring);
                goto error;
            }
        }

        sprintf(buf, "_uid_ses.%u", uid);
        session_keyring = find_keyring_by_name(buf, true);
        if (IS_ERR(session_keyring)) {
            session_keyring =
                keyring_alloc(buf, uid, (gid_t)-1, c, USER_KEYRING_PERM, KEY_ALLOC_IN_QUOTA, nullptr);
            if (IS_ERR(session_keyring)) {
                ret = PTR_ERR(session_keyring);
                goto error_release;
            }

            ret = key_link(session_keyring, uid_keyring);
            if (ret < 0)
                goto error_release_both;
        }

        user->uid_keyring_ref = uid_keyring;
        user->default_session_keyring_ref = session_keyring;
    }

    mutex_unlock(&key_user_keyring_mutex);
    return 0;

error_release_both:
    key_put(session_keyring);
error_release:
    key_put(uid_keyring);
error:
    mutex_unlock(&key_user_keyring_mutex);
    return ret;
}

int install_thread_keyring_to_cred(cred* nw)
{
    key* keyring = keyring_alloc("_tid", nw->real_uid, nw->real_gid, nw, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring))
        return PTR_ERR(keyring);

    nw->thread_keyring_ref = keyring;
    return 0;
}

int install_process_keyring_to_cred(cred* nw)
{
    if (nw->process_keyring_ref)
        return -EEXIST;

    key* keyring = keyring_alloc("_pid", nw->real_uid, nw->real_gid, nw, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring))
        return PTR_ERR(keyring);

    nw->process_keyring_ref = keyring;
    return 0;
}

int install_session_keyring_to_cred(cred* c, key* keyring)
{
    if (!keyring) {
        unsigned long flags = c->session_keyring_ref ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", c->real_uid, c->real_gid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                                flags, nullptr);
        if (IS_ERR(keyring))
            return PTR_ERR(keyring);
    } else {
        key_get(keyring);
    }

    key* old = c->session_keyring_ref;
    rcu_assign_pointer(c->session_keyring_ref, keyring);
    if (old)
        key_put(old);
    return 0;
}

// A change of the filesystem ids makes them the thread keyring's owner
// and group.
void key_fsuid_changed(task_struct* tsk)
{
    const cred* c = tsk->subject_cred;
    key* k = c->thread_keyring_ref;
    if (k) {
        down_write(&k->sem);
        k->uid = c->fs_uid;
        up_write(&k->sem);
    }
}

void key_fsgid_changed(task_struct* tsk)
{
    const cred* c = tsk->subject_cred;
    key* k = c->thread_keyring_ref;
    if (k) {
        down_write(&k->sem);
        k->gid = c->fs_gid;
        up_write(&k->sem);
    }
}

key_ref_t search_my_process_keyrings(key_type* type, const void* description, key_match_func_t match,
                                     bool no_state_check, const cred* c)
{
    key_ref_t key_ref, ret = nullptr, err = ERR_PTR(-EAGAIN);

    if (c->thread_keyring_ref) {
        key_ref = keyring_search_aux(make_key_ref(c->thread_keyring_ref, true), c, type, description, match,
                                     no_state_check);
        if (fold_search_result(key_ref, &ret, &err, true))
            return key_ref;
    }

    if (c->process_keyring_ref) {
        key_ref = keyring_search_aux(make_key_ref(c->process_keyring_ref, true), c, type, description, match,
                                     no_state_check);
        if (fold_search_result(key_ref, &ret, &err, false))
            return key_ref;
    }

    if (c->session_keyring_ref) {
        rcu_read_lock();
        key* session = static_cast<key*>(rcu_dereference(c->session_keyring_ref));
        key_ref = keyring_search_aux(make_key_ref(session, true), c, type, description, match, no_state_check);
        rcu_read_unlock();
        if (fold_search_result(key_ref, &ret, &err, false))
            return key_ref;
    } else if (c->user_rec->default_session_keyring_ref) {
        key_ref = keyring_search_aux(make_key_ref(c->user_rec->default_session_keyring_ref, true), c, type,
                                     description, match, no_state_check);
        if (fold_search_result(key_ref, &ret, &err, false))
            return key_ref;
    }

    return ret ? ret : err;
}

key_ref_t search_process_keyrings(key_type* type, const void* description, key_match_func_t match, const cred* c)
{
    key_ref_t key_ref, ret = ERR_PTR(-EACCES), err;

    key_ref = search_my_process_keyrings(type, description, match, false, c);
    if (!IS_ERR(key_ref))
        return key_ref;
    err = key_ref;

    // A program servicing a request also sees what the requester sees,
    // while its authorisation holds; authorisation keys themselves are
    // not reached that way.
    if (c->request_auth_key && c == current_cred() && type != &key_type_request_key_auth) {
        key* authkey = c->request_auth_key;
        down_read(&authkey->sem);
        if (key_validate(authkey) == 0) {
            request_key_auth* rka = static_cast<request_key_auth*>(authkey->payload.data);
            key_ref = search_process_keyrings(type, description, match, rka->cred);
            up_read(&authkey->sem);
            if (!IS_ERR(key_ref))
                return key_ref;
            ret = key_ref;
        } else {
            up_read(&authkey->sem);
        }
    }

    if (PTR_ERR(err) == -ENOKEY || PTR_ERR(ret) == -ENOKEY)
        return ERR_PTR(-ENOKEY);
    if (PTR_ERR(err) == -EACCES)
        return ret;
    return err;
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_perm_t perm)
{
    const cred* c;
    key* k;
    key_ref_t key_ref, skey_ref;
    int ret;

try_again:
    c = get_cred(current_cred());
    key_ref = ERR_PTR(-ENOKEY);

    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
        if (!c->thread_keyring_ref) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_thread_keyring();
            if (ret < 0) {
                key_ref = ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        }
        k = key_get(c->thread_keyring_ref);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_PROCESS_KEYRING:
        if (!c->process_keyring_ref) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_process_keyring();
            if (ret < 0) {
                key_ref = ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        }
        k = key_get(c->process_keyring_ref);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_SESSION_KEYRING:
        if (!c->session_keyring_ref) {
            // A session keyring is always there once looked for.
            ret = install_user_keyrings();
            if (ret < 0)
                goto error;
            if (lflags & KEY_LOOKUP_CREATE)
                ret = join_session_keyring(nullptr);
            else
                ret = install_session_keyring(c->user_rec->default_session_keyring_ref);
            if (ret < 0)
                goto error;
            goto reget_creds;
        } else if (c->session_keyring_ref == c->user_rec->default_session_keyring_ref &&
                   (lflags & KEY_LOOKUP_CREATE)) {
            ret = join_session_keyring(nullptr);
            if (ret < 0)
                goto error;
            goto reget_creds;
        }
        rcu_read_lock();
        k = key_get(static_cast<key*>(rcu_dereference(c->session_keyring_ref)));
        rcu_read_unlock();
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_USER_KEYRING:
        if (!c->user_rec->uid_keyring_ref) {
            ret = install_user_keyrings();
            if (ret < 0)
                goto error;
        }
        k = key_get(c->user_rec->uid_keyring_ref);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_USER_SESSION_KEYRING:
        if (!c->user_rec->default_session_keyring_ref) {
            ret = install_user_keyrings();
            if (ret < 0)
                goto error;
        }
        k = key_get(c->user_rec->default_session_keyring_ref);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_GROUP_KEYRING:
        key_ref = ERR_PTR(-EINVAL);
        goto error;

    case KEY_SPEC_REQKEY_AUTH_KEY:
        k = c->request_auth_key;
        if (!k)
            goto error;
        key_get(k);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_REQUESTOR_KEYRING: {
        if (!c->request_auth_key)
            goto error;

        down_read(&c->request_auth_key->sem);
        if (key_flag(c->request_auth_key, KEYF_REVOKED)) {
            key_ref = ERR_PTR(-EKEYREVOKED);
            k = nullptr;
        } else {
            request_key_auth* rka = static_cast<request_key_auth*>(c->request_auth_key->payload.data);
            k = key_get(rka->dest_keyring);
        }
        up_read(&c->request_auth_key->sem);
        if (!k)
            goto error;
        key_ref = make_key_ref(k, true);
        break;
    }

    default:
        key_ref = ERR_PTR(-EINVAL);
        if (id < 1)
            goto error;

        k = key_lookup(id);
        if (IS_ERR(k)) {
            key_ref = ERR_CAST(k);
            goto error;
        }
        key_ref = make_key_ref(k, false);

        // Possessed when the caller's own keyrings reach it.
        skey_ref = search_process_keyrings(k->type, k, lookup_user_key_possessed, c);
        if (!IS_ERR(skey_ref)) {
            key_put(k);
            key_ref = skey_ref;
        }
        break;
    }

    // Unlinking only concerns the keyring: no checks on the key.
    if (lflags & KEY_LOOKUP_FOR_UNLINK)
        goto error;

    if (!(lflags & KEY_LOOKUP_PARTIAL)) {
        ret = wait_for_key_construction(k, true);
        if (ret == -ERESTARTSYS || (ret < 0 && perm))
            goto invalid_key;
    } else if (perm) {
        ret = key_validate(k);
        if (ret < 0)
            goto invalid_key;
    }

    ret = -EIO;
    if (!(lflags & KEY_LOOKUP_PARTIAL) && !key_flag(k, KEYF_INSTANTIATED))
        goto invalid_key;

    ret = key_task_permission(key_ref, c, perm);
    if (ret < 0)
        goto invalid_key;

    k->last_used = key_now();

error:
    put_cred(c);
    return key_ref;

invalid_key:
    key_ref_put(key_ref);
    key_ref = ERR_PTR(ret);
    goto error;

    // Installing a keyring committed new credentials: look at those.
reget_creds:
    put_cred(c);
    goto try_again;
}

long join_session_keyring(const char* name)
{
    const cred* old = current_cred();
    key* keyring;
    long ret, serial;

    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;

    if (!name) {
        ret = install_session_keyring_to_cred(nw, nullptr);
        if (ret < 0)
            goto error;

        serial = nw->session_keyring_ref->serial;
        ret = commit_creds(nw);
        if (ret == 0)
            ret = serial;
        return ret;
    }

    mutex_lock(&key_session_mutex);

    // The session keyring held already is joined without looking it up:
    // a named keyring gives its owner no search right without possession.
    if (nw->session_keyring_ref && nw->session_keyring_ref->description &&
        !key_flag(nw->session_keyring_ref, KEYF_REVOKED) && strcmp(nw->session_keyring_ref->description, name) == 0) {
        ret = 0;
        goto error2;
    }

    keyring = find_keyring_by_name(name, false);
    if (PTR_ERR(keyring) == -ENOKEY) {
        keyring = keyring_alloc(name, old->real_uid, old->real_gid, old,
                                KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK, KEY_ALLOC_IN_QUOTA,
                                nullptr);
        if (IS_ERR(keyring)) {
            ret = PTR_ERR(keyring);
            goto error2;
        }
    } else if (IS_ERR(keyring)) {
        ret = PTR_ERR(keyring);
        goto error2;
    } else if (keyring == nw->session_keyring_ref) {
        key_put(keyring);
        ret = 0;
        goto error2;
    }

    ret = install_session_keyring_to_cred(nw, keyring);
    if (ret < 0) {
        key_put(keyring);
        goto error2;
    }

    commit_creds(nw);
    mutex_unlock(&key_session_mutex);

    ret = keyring->serial;
    key_put(keyring);
    return ret;

error2:
    mutex_unlock(&key_session_mutex);
error:
    abort_creds(nw);
    return ret;
}

long keyctl_session_to_parent(void)
{
    task_struct *me, *parent;
    const cred *mycred, *pcred;
    callback_head *newwork, *oldwork;
    key_ref_t keyring_r;
    cred* c;
    long ret;

    keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_LINK);
    if (IS_ERR(keyring_r))
        return PTR_ERR(keyring_r);

    // The parent's new credentials are made here, so that it cannot fail
    // for want of memory when it installs them.
    c = cred_alloc_blank();
    if (!c) {
        key_ref_put(keyring_r);
        return -ENOMEM;
    }
    newwork = &c->cred_rcu;
    c->session_keyring_ref = key_ref_to_ptr(keyring_r);
    newwork->func = key_change_session_keyring;

    me = current;
    rcu_read_lock();
    write_lock_irq(&tasklist_lock);

    ret = -EPERM;
    oldwork = nullptr;
    parent = me->birth_parent;

    // Not init, not a kernel thread, and a single thread.
    if (parent->group_tid <= 1 || !parent->addr_space)
        goto unlock;
    if (!thread_group_empty(parent))
        goto unlock;

    mycred = current_cred();
    pcred = parent->object_cred;
    if (mycred == pcred || mycred->session_keyring_ref == pcred->session_keyring_ref) {
        ret = 0;
        goto unlock;
    }

    // The parent must be ours in every id and not set-id.
    if (pcred->real_uid != mycred->eff_uid || pcred->eff_uid != mycred->eff_uid ||
        pcred->saved_uid != mycred->eff_uid || pcred->real_gid != mycred->eff_gid ||
        pcred->eff_gid != mycred->eff_gid || pcred->saved_gid != mycred->eff_gid)
        goto unlock;

    if ((pcred->session_keyring_ref && pcred->session_keyring_ref->uid != mycred->eff_uid) ||
        mycred->session_keyring_ref->uid != mycred->eff_uid)
        goto unlock;

    oldwork = task_work_cancel(parent, key_change_session_keyring);

    ret = task_work_add(parent, newwork, true);
    if (!ret)
        newwork = nullptr;

unlock:
    write_unlock_irq(&tasklist_lock);
    rcu_read_unlock();
    if (oldwork)
        put_cred(container_of(oldwork, cred, cred_rcu));
    if (newwork)
        put_cred(c);
    return ret;
}

// The request-key program's session keyring is installed as it starts,
// and the reference handed over with it dropped when the start-up record
// goes.
int umh_keys_init(subprocess_info* info, cred* nw)
{
    key* keyring = static_cast<key*>(info->data);
    return install_session_keyring_to_cred(nw, keyring);
}

void umh_keys_cleanup(subprocess_info* info)
{
    key* keyring = static_cast<key*>(info->data);
    key_put(keyring);
}

}  // extern "C"
