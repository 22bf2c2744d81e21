// The "dns_resolver" key kind: the answer a resolver program gives for a
// host name, with an optional DNS error number in place of an answer, and
// the private keyring ".dns_resolver" that caches the answers under the
// credentials every query runs with.
#define MODULE_PARAM_PREFIX "dns_resolver."
#include "internal.h"
#include <keys/dns_resolver-type.h>
#include <keys/user-type.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/moduleparam.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr unsigned long DNS_ERRORNO_MAX = 511;
constexpr char DNS_ERRORNO_OPTION[] = "dnserror";

// The error number an answer may carry, kept in the key's first type word.
long stored_error(const key* k) { return (long)k->type_words.x[0]; }

}  // namespace

extern "C" {

constinit const cred* dns_resolver_cache = nullptr;
constinit unsigned int dns_resolver_debug = 0;

// Data: the answer, then "#name=value" options, then one NUL.
static int dns_resolver_instantiate(key* k, key_prep* prep)
{
    const char* data = static_cast<const char*>(prep->data);
    size_t datalen = prep->data_len;

    kenter("%%%d,%s,'%*.*s',%zu", key_serial(k), k->description, (int)datalen, (int)datalen, data, datalen);

    if (datalen <= 1 || !data || data[datalen - 1] != '\0')
        return -EINVAL;
    datalen--;

    const char* end = data + datalen;
    const char* opt = static_cast<const char*>(memchr(data, '#', datalen));
    size_t result_len;
    if (!opt) {
        kdebug("no options");
        result_len = datalen;
    } else {
        result_len = opt - data;
        opt++;
        kdebug("options: '%s'", opt);
        do {
            const char* next_opt = static_cast<const char*>(memchr(opt, '#', end - opt));
            if (!next_opt)
                next_opt = end;
            size_t opt_len = next_opt - opt;
            if (!opt_len) {
                printk(KERN_WARNING "Empty option to dns_resolver key %d\n", key_serial(k));
                return -EINVAL;
            }

            const char* eq = static_cast<const char*>(memchr(opt, '=', opt_len));
            size_t opt_nlen = eq ? (size_t)(eq - opt) : opt_len;
            const char* optval = eq ? eq + 1 : next_opt;
            size_t opt_vlen = next_opt - optval;
            kdebug("option '%*.*s' val '%*.*s'", (int)opt_nlen, (int)opt_nlen, opt, (int)opt_vlen, (int)opt_vlen,
                   optval);

            bool good = false;
            if (eq && opt_vlen > 0 && opt_nlen == sizeof(DNS_ERRORNO_OPTION) - 1 &&
                memcmp(opt, DNS_ERRORNO_OPTION, opt_nlen) == 0) {
                kdebug("dns error number option");
                // The value runs to the end of the data: it must be the
                // last option.
                unsigned long derrno;
                if (kstrtoul(optval, 10, &derrno) == 0 && derrno >= 1 && derrno <= DNS_ERRORNO_MAX) {
                    kdebug("dns error no. = %lu", derrno);
                    prep->type_words[0] = -derrno;
                    good = true;
                }
            }
            if (!good) {
                printk(KERN_WARNING "Option '%*.*s' to dns_resolver key %d: bad/missing value\n", (int)opt_nlen,
                       (int)opt_nlen, opt, key_serial(k));
                return -EINVAL;
            }
            opt = next_opt + 1;
        } while (opt < end);
    }

    // An error number stands instead of an answer.
    if (prep->type_words[0]) {
        k->type_words.x[0] = prep->type_words[0];
        kleave(" = 0 [h_error %ld]", stored_error(k));
        return 0;
    }

    kdebug("store result");
    if (key_payload_reserve(k, result_len) < 0)
        return -EINVAL;

    auto* upayload = static_cast<user_key_payload*>(kmalloc(sizeof(user_key_payload) + result_len + 1, GFP_KERNEL));
    if (!upayload) {
        kleave(" = -ENOMEM");
        return -ENOMEM;
    }
    upayload->datalen = result_len;
    memcpy(upayload->data, data, result_len);
    upayload->data[result_len] = '\0';
    rcu_assign_pointer(k->payload.data, upayload);
    kleave(" = 0");
    return 0;
}

// Equal ignoring case, or equal once one trailing dot is dropped from each.
static int dns_resolver_match(const key* k, const void* description)
{
    const char* src = k->description;
    const char* dsp = static_cast<const char*>(description);
    kenter("%s,%s", src, dsp);

    int ret = 0;
    if (src && dsp) {
        if (strcasecmp(src, dsp) == 0) {
            ret = 1;
        } else {
            size_t slen = strlen(src);
            size_t dlen = strlen(dsp);
            if (slen > 0 && src[slen - 1] == '.')
                slen--;
            if (dlen > 0 && dsp[dlen - 1] == '.')
                dlen--;
            ret = slen == dlen && strncasecmp(src, dsp, slen) == 0;
        }
    }
    kleave(" = %d", ret);
    return ret;
}

static void dns_resolver_describe(const key* k, seq_file* m)
{
    seq_puts(m, k->description);
    if (key_is_instantiated(k)) {
        long err = stored_error(k);
        if (err)
            seq_printf(m, ": %ld", err);
        else
            seq_printf(m, ": %u", k->data_len);
    }
}

static long dns_resolver_read(const key* k, char* buffer, size_t buflen)
{
    long err = stored_error(k);
    if (err)
        return err;
    return user_read(k, buffer, buflen);
}

key_type key_type_dns_resolver = {
    .name = "dns_resolver",
    .instantiate = dns_resolver_instantiate,
    .match = dns_resolver_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = dns_resolver_describe,
    .read = dns_resolver_read,
};

}  // extern "C"

module_param_named(debug, dns_resolver_debug, uint, 0644);

namespace {

int __init init_dns_resolver(void)
{
    cred* c = prepare_kernel_cred(nullptr);
    if (!c)
        return -ENOMEM;

    key* keyring = keyring_alloc(".dns_resolver", 0, 0, c,
                                 (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
                                 KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(keyring)) {
        put_cred(c);
        return PTR_ERR(keyring);
    }

    int ret = register_key_type(&key_type_dns_resolver);
    if (ret < 0) {
        key_put(keyring);
        put_cred(c);
        return ret;
    }

    // An administrator may empty the cache.
    set_bit(KEYF_ROOT_CAN_CLEAR, &keyring->flags);
    c->thread_keyring_ref = keyring;
    c->default_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
    dns_resolver_cache = c;

    kdebug("DNS resolver keyring: %d\n", key_serial(keyring));
    return 0;
}

void __exit exit_dns_resolver(void)
{
    key_revoke(dns_resolver_cache->thread_keyring_ref);
    unregister_key_type(&key_type_dns_resolver);
    put_cred(dns_resolver_cache);
}

}  // namespace

module_init(init_dns_resolver);
module_exit(exit_dns_resolver);

EXPORT_SYMBOL(key_type_dns_resolver);
