// The "user" and "logon" key kinds: opaque byte strings from user programs
// or kernel users.  "user" keys can be read back; "logon" keys cannot, and
// their descriptions are a prefix, a colon and the rest.
#include "internal.h"
#include <keys/user-type.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/seq_file.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

constexpr size_t USER_KEY_MAX = 32767;

// Gives null once user_revoke has cleared the pointer, so code that can run after a revoke has to
// test for it.
user_key_payload* payload_of(const key* k) { return static_cast<user_key_payload*>(k->payload.data); }

// The header and the bytes share one block, so a single free releases both. The caller owns the
// block until it is published in the key; null means there was no memory.
user_key_payload* make_payload(const key_prep* prep)
{
    auto* upayload = static_cast<user_key_payload*>(kmalloc(sizeof(user_key_payload) + prep->data_len, GFP_KERNEL));
    if (upayload) {
        upayload->datalen = prep->data_len;
        memcpy(upayload->data, prep->data, prep->data_len);
    }
    return upayload;
}

}  // namespace

extern "C" {

int user_instantiate(key* k, key_prep* prep)
{
    if (prep->data_len == 0 || prep->data_len > USER_KEY_MAX || !prep->data)
        return -EINVAL;

    int ret = key_payload_reserve(k, prep->data_len);
    if (ret < 0)
        return ret;

    user_key_payload* upayload = make_payload(prep);
    if (!upayload)
        return -ENOMEM;

    // The pointer is published after the block is filled, so an RCU reader that sees it also sees
    // the length and bytes.
    rcu_assign_pointer(k->payload.data, upayload);
    return 0;
}

// An updated key no longer expires.
int user_update(key* k, key_prep* prep)
{
    if (prep->data_len == 0 || prep->data_len > USER_KEY_MAX || !prep->data)
        return -EINVAL;

    // Allocated before the reservation is changed, so running out of memory leaves the key's quota
    // and old payload alone.
    user_key_payload* upayload = make_payload(prep);
    if (!upayload)
        return -ENOMEM;

    // zap is whichever block loses: the new one if the reservation fails, the old one once the new
    // one has taken its place.
    user_key_payload* zap = upayload;
    int ret = key_payload_reserve(k, prep->data_len);
    if (ret == 0) {
        zap = payload_of(k);
        rcu_assign_pointer(k->payload.data, upayload);
        k->expiry = 0;
    }

    // An RCU reader may still be using the old block, so its release waits for a grace period.
    // After a revoke there is no old block.
    if (zap)
        kfree_rcu(zap, rcu);
    return ret;
}

int user_match(const key* k, const void* description)
{
    return strcmp(k->description, static_cast<const char*>(description)) == 0;
}

// Gives the quota back and clears the pointer, so that a later user_destroy frees nothing a second
// time.
void user_revoke(key* k)
{
    user_key_payload* upayload = payload_of(k);

    key_payload_reserve(k, 0);
    if (upayload) {
        rcu_assign_pointer(k->payload.data, nullptr);
        kfree_rcu(upayload, rcu);
    }
}

// After a revoke the pointer is null, which kfree accepts.
void user_destroy(key* k) { kfree(payload_of(k)); }

void user_describe(const key* k, seq_file* m)
{
    seq_puts(m, k->description);
    if (key_is_instantiated(k))
        seq_printf(m, ": %u", k->data_len);
}

// Returns the full payload length even when the buffer is null or too short, so a caller can learn
// the size first. With 10 bytes stored and a buflen of 4, it copies 4 and returns 10.
long user_read(const key* k, char* buffer, size_t buflen)
{
    user_key_payload* upayload = payload_of(k);
    long ret = upayload->datalen;

    if (buffer && buflen > 0) {
        if (buflen > upayload->datalen)
            buflen = upayload->datalen;
        if (copy_to_user(buffer, upayload->data, buflen) != 0)
            ret = -EFAULT;
    }
    return ret;
}

// The first colon must exist and not be the first character: "a:b" passes, "ab" and ":b" give
// -EINVAL.
static int logon_vet_description(const char* desc)
{
    const char* p = strchr(desc, ':');
    if (!p || p == desc)
        return -EINVAL;
    return 0;
}

key_type key_type_user = {
    .name = "user",
    .instantiate = user_instantiate,
    .update = user_update,
    .match = user_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
};

key_type key_type_logon = {
    .name = "logon",
    .vet_description = logon_vet_description,
    .instantiate = user_instantiate,
    .update = user_update,
    .match = user_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
};

}  // extern "C"

EXPORT_SYMBOL_GPL(key_type_user);
EXPORT_SYMBOL_GPL(key_type_logon);
EXPORT_SYMBOL_GPL(user_instantiate);
EXPORT_SYMBOL_GPL(user_update);
EXPORT_SYMBOL_GPL(user_match);
EXPORT_SYMBOL_GPL(user_revoke);
EXPORT_SYMBOL_GPL(user_destroy);
EXPORT_SYMBOL_GPL(user_describe);
EXPORT_SYMBOL(user_read);
