// dns_query: a host name resolved through a "dns_resolver" key request,
// run under the resolver's own credentials so that the answer is cached
// in its keyring and a repeated query is answered from there.
#include "internal.h"
#include <keys/dns_resolver-type.h>
#include <keys/user-type.h>
#include <drelm/dns_resolver.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// The key's read lock and reference, held for the routine's length.
struct [[nodiscard]] held_key {
    key* k;
    explicit held_key(key* rkey) : k(rkey) { down_read(&k->sem); }
    held_key(const held_key&) = delete;
    held_key& operator=(const held_key&) = delete;
    ~held_key()
    {
        up_read(&k->sem);
        key_put(k);
    }
};

}  // namespace

extern "C" {

int dns_query(const char* type, const char* name, size_t namelen, const char* options, char** result,
              time_t* expiry)
{
    kenter("%s,%*.*s,%zu,%s", type, (int)namelen, (int)namelen, name, namelen, options);

    if (!name || namelen < 3 || !result)
        return -EINVAL;

    // "type:name", or the name alone.
    size_t typelen = 0;
    if (type) {
        typelen = strlen(type);
        if (typelen < 1)
            return -EINVAL;
        typelen++;
    }
    size_t desclen = typelen + namelen + 1;
    char* desc = static_cast<char*>(kmalloc(desclen, GFP_KERNEL));
    if (!desc)
        return -ENOMEM;
    char* p = desc;
    if (type) {
        memcpy(p, type, typelen - 1);
        p += typelen - 1;
        *p++ = ':';
    }
    memcpy(p, name, namelen);
    p[namelen] = '\0';

    if (!options)
        options = "";
    kdebug("call request_key(,%s,%s)", desc, options);

    const cred* saved = override_creds(dns_resolver_cache);
    key* rkey = request_key(&key_type_dns_resolver, desc, options);
    revert_creds(saved);
    kfree(desc);
    if (IS_ERR(rkey)) {
        kleave(" = %ld", PTR_ERR(rkey));
        return PTR_ERR(rkey);
    }

    held_key held(rkey);
    rkey->perm |= KEY_USR_VIEW;

    int ret = key_validate(rkey);
    if (ret < 0)
        return ret;

    // A DNS error number from the answer.
    ret = (long)rkey->type_words.x[0];
    if (ret)
        return ret;

    auto* upayload = static_cast<user_key_payload*>(rkey->payload.data);
    size_t len = upayload->datalen;
    *result = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!*result)
        return -ENOMEM;
    memcpy(*result, upayload->data, len + 1);
    if (expiry)
        *expiry = rkey->expiry;

    kleave(" = %zu", len);
    return len;
}

}  // extern "C"

EXPORT_SYMBOL(dns_query);
