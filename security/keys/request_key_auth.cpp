// Authorisation keys: the token through which the program constructing a
// requested key may instantiate that one key, and through which it sees
// the requester's keyrings.  Its description is the target's serial in
// hexadecimal; reading it gives the callout data.
#include "internal.h"
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

request_key_auth* rka_of(const key* k) { return static_cast<request_key_auth*>(k->payload.data); }

int request_key_auth_instantiate(key* k, key_prep* prep)
{
    k->payload.data = const_cast<void*>(prep->data);
    return 0;
}

void request_key_auth_describe(const key* k, seq_file* m)
{
    seq_puts(m, "key:");
    seq_puts(m, k->description);
    if (key_is_instantiated(k))
        seq_printf(m, " pid:%d ci:%zu", rka_of(k)->pid, rka_of(k)->callout_len);
}

long request_key_auth_read(const key* k, char* buffer, size_t buflen)
{
    request_key_auth* rka = rka_of(k);
    size_t datalen = rka->callout_len;
    long ret = datalen;

    if (buffer && buflen > 0) {
        if (buflen > datalen)
            buflen = datalen;
        if (copy_to_user(buffer, rka->callout_info, buflen) != 0)
            ret = -EFAULT;
    }
    return ret;
}

// Once revoked the key no longer carries the requester's credentials.
void request_key_auth_revoke(key* k)
{
    request_key_auth* rka = rka_of(k);
    if (rka && rka->cred) {
        put_cred(rka->cred);
        rka->cred = nullptr;
    }
}

void request_key_auth_destroy(key* k)
{
    request_key_auth* rka = rka_of(k);
    if (!rka)
        return;
    if (rka->cred) {
        put_cred(rka->cred);
        rka->cred = nullptr;
    }
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    kfree(rka->callout_info);
    kfree(rka);
}

// Authorisation keys are found by target serial, never by name.
int key_get_instantiation_authkey_match(const key* k, const void* id)
{
    request_key_auth* rka = rka_of(k);
    return rka && rka->target_key->serial == (key_serial_t)(unsigned long)id;
}

}  // namespace

extern "C" {

key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .default_len = sizeof(request_key_auth),
    .instantiate = request_key_auth_instantiate,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
};

key* request_key_auth_new(key* target, const void* callout_info, size_t callout_len, key* dest_keyring)
{
    const cred* c = current_cred();
    char desc[20];
    key* authkey;
    int ret;

    request_key_auth* rka = static_cast<request_key_auth*>(kzalloc(sizeof(*rka), GFP_KERNEL));
    if (!rka)
        return ERR_PTR(-ENOMEM);
    rka->callout_info = kmalloc(callout_len, GFP_KERNEL);
    if (!rka->callout_info) {
        kfree(rka);
        return ERR_PTR(-ENOMEM);
    }

    // A program that services a request and requests in turn passes on
    // the first requester's context.
    if (c->request_auth_key) {
        key* irkey = c->request_auth_key;
        down_read(&irkey->sem);
        if (key_flag(irkey, KEYF_REVOKED)) {
            up_read(&irkey->sem);
            kfree(rka->callout_info);
            kfree(rka);
            return ERR_PTR(-EKEYREVOKED);
        }
        request_key_auth* irka = rka_of(irkey);
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
        up_read(&irkey->sem);
    } else {
        rka->cred = get_cred(c);
        rka->pid = current->tid;
    }

    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);
    memcpy(rka->callout_info, callout_info, callout_len);
    rka->callout_len = callout_len;

    sprintf(desc, "%x", target->serial);
    authkey = key_alloc(&key_type_request_key_auth, desc, c->fs_uid, c->fs_gid, c,
                        KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA);
    if (IS_ERR(authkey)) {
        ret = PTR_ERR(authkey);
        goto error_alloc;
    }

    ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        key_revoke(authkey);
        key_put(authkey);
        goto error_alloc;
    }
    return authkey;

error_alloc:
    put_cred(rka->cred);
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    kfree(rka->callout_info);
    kfree(rka);
    return ERR_PTR(ret);
}

key* key_get_instantiation_authkey(key_serial_t target_id)
{
    key_ref_t key_ref = search_process_keyrings(&key_type_request_key_auth, (void*)(unsigned long)target_id,
                                                key_get_instantiation_authkey_match, current_cred());
    if (IS_ERR(key_ref)) {
        if (PTR_ERR(key_ref) == -EAGAIN)
            return ERR_PTR(-ENOKEY);
        return ERR_CAST(key_ref);
    }

    key* authkey = key_ref_to_ptr(key_ref);
    if (key_flag(authkey, KEYF_REVOKED)) {
        key_put(authkey);
        return ERR_PTR(-EKEYREVOKED);
    }
    return authkey;
}

}  // extern "C"
